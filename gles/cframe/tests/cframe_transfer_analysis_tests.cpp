// Frame analysis and sizing, the transfer chain, and the shading-rate
// image state of a frame manager.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "gles/base/cctx_context.h"
#include "gles/cframe/cframe_analysis.h"
#include "gles/cframe/jobs/cframe_chains.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_shading_rate.h"
#include "gles/cframe/transfer/cframe_transfer.h"
#include "gles/cframe/tests/frame_builder.h"
#include "platform/uapi/gles_job_chain.h"
#include "umd/desc/bjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "umd/desc/stage_desc.h"

namespace {

using cframe_test::FrameBuilder;

// The two bytes checked hold a level count per axis, matching the base-two logarithm of the tile
// count after scaling, rounded up. A 64 x 64 frame has 4 x 4 tiles of 16 pixels, hence 2 and 2. In
// the third case 120 / 8 = 15 needs 4 bits, and 68 / 16 rounds up to 5 and needs 3. In the last,
// 120 / 32 and 68 / 32 round up to 4 and 3, and both need 2.
TEST(TileSizing, HierarchyBytes)
{
    struct Case {
        uint32_t width, height, work, use_tiles;
        uint8_t x, y;
    } cases[] = {
        {16, 16, 1000, 0, 0, 0},     // one tile each way
        {64, 64, 5, 0, 2, 2},        // too little work to scale: 4 x 4 tiles
        {1920, 1080, 1000, 0, 4, 3}, // 120 x 68 tiles, g = 7: 15 x 5
        {1920, 1080, 0, 1, 2, 2},    // by the 8160 tiles, g = 10: 4 x 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " work " << c.work);
        uint8_t record[CFRAME_TILE_LAYOUT_BYTES];
        // The record is filled with a pattern first, so that the check of byte 35 below can tell a
        // byte left alone from one that was written as zero.
        memset(record, 0xEE, sizeof(record));
        cframe_tile_hierarchy_size(record, c.width, c.height, c.work, c.use_tiles);
        EXPECT_EQ(c.x, record[CFRAME_TILE_LAYOUT_HIERARCHY_X]);
        EXPECT_EQ(c.y, record[CFRAME_TILE_LAYOUT_HIERARCHY_Y]);
        EXPECT_EQ(0xEE, record[35]);
    }
}

// Tiles here are 8 pixels wide and high, and the tile count of each axis is rounded up to a
// multiple of 8. A width of 65 gives 9 tiles, rounded to 16, so 65 x 1 yields 16 x 8 = 128. A
// height of 1080 gives 135 tiles, rounded to 136.
TEST(TileSizing, EightByEightCountRoundsEachWayToEight)
{
    struct Case {
        uint32_t width, height;
        uint64_t tiles;
    } cases[] = {{1, 1, 64}, {64, 64, 64}, {65, 1, 128}, {1920, 1080, 240u * 136u}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.tiles, cframe_tile_count_8x8(c.width, c.height)) << c.width << "x" << c.height;
    }
}

// Binning jobs with their draw-call, pipeline-state and dynamic-state
// descriptors in one block, so that the 32-bit pointers find them.
class OneBinFrame {
public:
    static constexpr uint32_t kJobBytes = 192;
    static constexpr uint32_t kDcdBytes = 64;
    static constexpr uint32_t kPsoBytes = 704;
    static constexpr uint32_t kDydBytes = 192;
    static constexpr uint32_t kLine = 64;

    // The two spare lines cover the worst case of placement: up to 63 bytes lost to alignment plus
    // the 64 skipped on purpose make 127, which fits in 128. The vector zero-fills the block, so a
    // descriptor field not written here reads as zero.
    explicit OneBinFrame(uint32_t jobs)
        : count_(jobs), block_(jobs * (kJobBytes + kDcdBytes) + kPsoBytes + kDydBytes + 2 * kLine)
    {
        // One line in: an allocator may hand out a block at a 4 GiB
        // boundary (ThreadSanitizer's does), and a descriptor whose address
        // has a zero low half reads as no pointer at all.
        uint8_t* base = Aligned(block_.data()) + kLine;
        pso_ = base;
        dyd_ = pso_ + kPsoBytes;
        // Offsets are in bits and nest: the rasteriser state sits inside the pipeline state, so
        // its own offset is added to that of the field.
        DescLayout::PutBits(pso_, DescLayout::Pso::Rsd::offset + DescLayout::Rsd::PrimitiveType::offset, 2,
                            GPU_RSD_PRIMITIVE_TRIANGLES);
        SetViewport(64, 64);
        for (uint32_t i = 0; i < jobs; ++i) {
            // Each job and its draw-call descriptor take 192 + 64 = 256 bytes, laid out back to
            // back after the shared state. Every part is a multiple of 64 bytes long, so aligning
            // the base aligns all of them.
            uint8_t* job = dyd_ + kDydBytes + i * (kJobBytes + kDcdBytes);
            uint8_t* dcd = job + kJobBytes;
            Kmd::GlesCmdPut(job, Kmd::GLES_JOB_TYPE, Kmd::GLES_JOB_BINNING);
            // Just the low half of an address is stored, here and in the two pointers below. A
            // reader has to supply the high half itself, so the whole block must share one, which
            // is what SameWindow() checks before a scan.
            DescLayout::PutBits(job, DescLayout::Bjd::DcdPtr::offset, 32, Low(dcd));
            DescLayout::PutBits(dcd, DescLayout::Dcd::PsoPtr::offset, 32, Low(pso_));
            DescLayout::PutBits(dcd, DescLayout::Dcd::DydPtr::offset, 32, Low(dyd_));
            // All five enable bits start set, and with the neighbour written next DcdBits() reads
            // 0x3F. A scan that clears them is then visible as 0x20.
            DescLayout::PutBits(dcd, DescLayout::Dcd::CzEnable::offset, 5, 0x1F);
            DescLayout::PutBits(dcd, 294, 1, 1);  // a neighbour the analysis keeps
            jobs_.push_back(job);
            dcds_.push_back(dcd);
        }
    }
    // The end compared is one past the last byte, so a block that ends exactly on a 4 GiB boundary
    // is also reported as straddling. That skips a test needlessly at worst.
    bool SameWindow() const
    {
        const uint64_t first = reinterpret_cast<uintptr_t>(block_.data());
        return (first >> 32) == ((first + block_.size()) >> 32);
    }
    // An instance count of 0 stands for a plain draw, not for an empty one: in the cases below, 31
    // vertices with 0 instances are still over the limit.
    void Draws(uint32_t job, uint32_t vertices, uint32_t instances)
    {
        DescLayout::PutBits(jobs_[job], DescLayout::Bjd::VertexCount::offset, 32, vertices);
        DescLayout::PutBits(jobs_[job], DescLayout::Bjd::InstanceCount::offset, 32, instances);
    }
    // Scissor and viewport are set together and describe the same area, but by different
    // conventions: the scissor maximum is the last pixel inside, the viewport maximum is the full
    // extent. For a width of 64 these are 63 and 64. The dynamic state is shared, so a call
    // changes the area of every job in the frame.
    void SetViewport(uint32_t width, uint32_t height)
    {
        namespace Vpd = DescLayout::Vpd;
        DescLayout::PutBits(dyd_, Vpd::ScissorMinX::offset, 16, 0);
        DescLayout::PutBits(dyd_, Vpd::ScissorMaxX::offset, 16, width - 1);
        DescLayout::PutBits(dyd_, Vpd::ScissorMinY::offset, 16, 0);
        DescLayout::PutBits(dyd_, Vpd::ScissorMaxY::offset, 16, height - 1);
        DescLayout::PutBits(dyd_, Vpd::MinX::offset, 32, 0);
        DescLayout::PutBits(dyd_, Vpd::MaxX::offset, 32, width);
        DescLayout::PutBits(dyd_, Vpd::MinY::offset, 32, 0);
        DescLayout::PutBits(dyd_, Vpd::MaxY::offset, 32, height);
    }
    // The pipeline state is shared too, so this turns the depth test on for all jobs at once,
    // whereas Indirect() marks a single job.
    void DepthTest() { DescLayout::PutBits(pso_, DescLayout::Pso::Dsd::offset, 1, 1); }
    void Indirect(uint32_t job) { DescLayout::PutBits(jobs_[job], DescLayout::Bjd::MdiType::offset, 3, 1); }
    // Reads bits 289 to 294: the five enable bits in the low part and the neighbour, bit 294, as
    // 0x20.
    uint64_t DcdBits(uint32_t job) const { return DescLayout::GetBits(dcds_[job], 289, 6); }
    uint8_t* const* Jobs() const { return jobs_.data(); }
    uint8_t* Job(uint32_t i) const { return jobs_[i]; }
    uint32_t Count() const { return count_; }

private:
    static uint8_t* Aligned(uint8_t* p) { return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t{63}); }
    static uint32_t Low(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
    uint32_t count_;
    // The pointers below all lead into this storage, so it must not be resized or reassigned once
    // the constructor has run.
    std::vector<uint8_t> block_;
    uint8_t* pso_;
    uint8_t* dyd_;
    std::vector<uint8_t*> jobs_;
    std::vector<uint8_t*> dcds_;
};

// The limits shown are five jobs and 30 vertices per job, with vertices multiplied by instances: 2
// x 15 = 30 passes and 2 x 16 = 32 does not. A frame without vertices, with a depth test or with
// an indirect draw is refused whatever its size.
TEST(OneBin, FiveSmallFullScreenDrawsYesSixNo)
{
    // The smallest area a draw may cover and still count as full screen. The frames here keep the
    // constructor's 64 x 64 viewport, 4096 against 2048, so the area never decides these cases.
    constexpr uint64_t kHalfOf64x64 = 64 * 64 / 2;
    struct Case {
        const char* what;
        uint32_t jobs;
        uint32_t vertices;
        uint32_t instances;
        int depth_test;
        int indirect;
        int yes;
    } cases[] = {
        {"five draws of 30 vertices", 5, 30, 0, 0, 0, 1},
        {"six draws of 3 vertices", 6, 3, 0, 0, 0, 0},
        {"five draws of 31 vertices", 5, 31, 0, 0, 0, 0},
        {"instances multiply: 2 x 15 each", 5, 15, 2, 0, 0, 1},
        {"instances multiply: 2 x 16 each", 5, 16, 2, 0, 0, 0},
        {"no vertices at all", 2, 0, 0, 0, 0, 0},
        {"depth test on", 1, 3, 0, 1, 0, 0},
        {"an indirect draw", 1, 3, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new frame is built for every case because a successful scan edits the descriptors,
        // which would leave the next case without its 0x3F starting value.
        OneBinFrame frame(c.jobs);
        // The skip returns from the test function, so it ends the remaining cases as well as this
        // one.
        if (!frame.SameWindow()) {
            GTEST_SKIP() << "the block straddles a 4 GiB window";
        }
        for (uint32_t i = 0; i < c.jobs; ++i) {
            frame.Draws(i, c.vertices, c.instances);
        }
        if (c.depth_test != 0) {
            frame.DepthTest();
        }
        if (c.indirect != 0) {
            frame.Indirect(0);
        }
        // The scan both answers and edits. On a refusal the descriptors must come back untouched,
        // since the frame is then still binned in the ordinary way and needs its enable bits.
        EXPECT_EQ(c.yes, cframe_one_bin_scan(frame.Jobs(), frame.Count(), kHalfOf64x64));
        for (uint32_t i = 0; i < c.jobs; ++i) {
            // Coarse-Z and draw discard go only when the frame is one bin;
            // the bit beyond them stays.
            EXPECT_EQ(c.yes != 0 ? 0x20u : 0x3Fu, frame.DcdBits(i)) << i;
        }
    }
}

TEST(OneBin, ASmallViewportOrScissorIsNotTheWholeFrame)
{
    OneBinFrame frame(1);
    if (!frame.SameWindow()) {
        GTEST_SKIP() << "the block straddles a 4 GiB window";
    }
    frame.Draws(0, 3, 0);
    // The bound is inclusive: 64 x 31 = 1984 is below 2048 and refused, while 64 x 32 = 2048
    // reaches it and passes.
    frame.SetViewport(64, 31);  // 64 x 31 < half of 64 x 64
    EXPECT_EQ(0, cframe_one_bin_scan(frame.Jobs(), 1, 2048));
    frame.SetViewport(64, 32);
    EXPECT_EQ(1, cframe_one_bin_scan(frame.Jobs(), 1, 2048));
}

TEST(LayerArrays, ResizeKeepsZeroFillsAndClearsTheSecondOnly)
{
    // A zeroed struct is a valid empty pair of arrays, so the first resize needs no separate
    // initialisation.
    cframe_layer_arrays arrays = {};
    ASSERT_EQ(0, cframe_layer_arrays_resize(&arrays, 0, 3));
    EXPECT_EQ(3u, arrays.count);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(0u, arrays.first[i]);
        EXPECT_EQ(0u, arrays.second[i]);
        // The two arrays get different values, so that a copy taken from the wrong array or the
        // wrong index shows after the next resize.
        arrays.first[i] = 10 + i;
        arrays.second[i] = 20 + i;
    }
    // Growing from 3 to 5 must carry indices 0 to 2 over in both arrays and zero the new indices 3
    // and 4.
    ASSERT_EQ(0, cframe_layer_arrays_resize(&arrays, 0, 5));
    EXPECT_EQ(12u, arrays.first[2]);
    EXPECT_EQ(22u, arrays.second[2]);
    EXPECT_EQ(0u, arrays.first[4]);
    EXPECT_EQ(0u, arrays.second[3]);
    // Shrinking lowers the count and keeps the leading entries. The clear that follows then zeroes
    // the second array while the first keeps its values.
    ASSERT_EQ(0, cframe_layer_arrays_resize(&arrays, 0, 2));
    EXPECT_EQ(2u, arrays.count);
    EXPECT_EQ(11u, arrays.first[1]);
    cframe_layer_arrays_clear(&arrays);
    EXPECT_EQ(10u, arrays.first[0]);
    EXPECT_EQ(0u, arrays.second[0]);
    EXPECT_EQ(0u, arrays.second[1]);
    cframe_layer_arrays_free(&arrays);
    EXPECT_EQ(nullptr, arrays.first);
    EXPECT_EQ(nullptr, arrays.second);

    // The clear may touch bytes 64 to 95 alone. The record is longer than that on both sides, so a
    // write that starts early or runs over hits the 0x77 pattern.
    uint8_t record[112];
    memset(record, 0x77, sizeof(record));
    cframe_layer_pair_clear(record);
    for (uint32_t i = 0; i < sizeof(record); ++i) {
        EXPECT_EQ(i >= 64 && i < 96 ? 0 : 0x77, record[i]) << i;
    }
}

// A shading-rate image the tests describe.
struct RateImage {
    int describable = 1;
};
// Stands in for the hook that describes an image. A nonzero status means there is no description,
// and the output is then left unwritten, so a caller has to look at the status first.
int DescribeRateImage(void* image, cframe_shading_rate_image* out)
{
    if (static_cast<RateImage*>(image)->describable == 0) {
        return 3;
    }
    *out = {0x0000123456789A00ull, 64, 4096, 240, 135, 1, 1};
    return 0;
}
int NoContents(void*, cobj_surface_instance**, cdeps_tracker**)
{
    return 3;
}
const cframe_shading_rate_image_ops kRateImageOps = {DescribeRateImage, NoContents};

class ShadingRate : public FrameBuilder {
protected:
    // The hooks are set without naming a manager, so they outlast the test's own objects.
    // TearDown() takes them out again so that they do not reach tests of other fixtures.
    void SetUp() override
    {
        FrameBuilder::SetUp();
        cframe_shading_rate_set_image_ops(&kRateImageOps);
    }
    void TearDown() override
    {
        cframe_shading_rate_set_image_ops(nullptr);
        FrameBuilder::TearDown();
    }
};

TEST_F(ShadingRate, PreparedDescriptorBytesAndTheRenderJobFlag)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    RateImage image;
    cframe_shading_rate_bind(&manager->shading_rate, &image, 16);
    EXPECT_EQ(16, manager->shading_rate.region_size);

    // Bound, but no draw used shading rates: nothing is described and the
    // render job's bit stays clear, its neighbours kept.
    alignas(64) uint8_t job[64];
    memset(job, 0, sizeof(job));
    // 0xFB has every bit set but 0x04, the one the job flag owns. Finding 0xFB again shows both
    // that the flag stayed clear and that the other seven bits were kept.
    job[51] = 0xFB;
    cframe_shading_rate_prepare(manager);
    cframe_shading_rate_job_flag(manager, job);
    EXPECT_EQ(0xFB, job[51]);
    const uint8_t zero[CFRAME_SRD_BYTES] = {};
    EXPECT_EQ(0, memcmp(zero, manager->shading_rate.srd, CFRAME_SRD_BYTES));

    // Use is sticky within a frame: one draw with shading rates is enough to need the image, so a
    // later draw without them must not take the mark away.
    cframe_shading_rate_mark_used(manager, 1);
    cframe_shading_rate_mark_used(manager, 0);  // never cleared by a later draw
    cframe_shading_rate_prepare(manager);
    // Fields are little-endian, and width and height are stored less one: 240 becomes 239, or
    // 0xEF, and 135 becomes 134, or 0x86. The strides are stored as they are, 64 as 0x40 and 4096
    // as 0x1000.
    const uint8_t expected[CFRAME_SRD_BYTES] = {0x00, 0x9A, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00,  // address
                                                0x40, 0x00, 0x00, 0x00,                          // row stride
                                                0x00, 0x10, 0x00, 0x00,                          // surface stride
                                                0xEF, 0x00, 0x86, 0x00,                          // 239, 134
                                                0x00, 0x01, 0x00, 0x00};                         // depth 0, layout 1
    EXPECT_EQ(0, memcmp(expected, manager->shading_rate.srd, CFRAME_SRD_BYTES));
    job[51] = 0x00;
    cframe_shading_rate_job_flag(manager, job);
    EXPECT_EQ(0x04, job[51]);

    // Unbinding keeps the pointer, clears the bound byte and the bytes; a
    // later prepare does nothing.
    cframe_shading_rate_bind(&manager->shading_rate, nullptr, 0);
    EXPECT_EQ(&image, manager->shading_rate.image);
    EXPECT_EQ(0, manager->shading_rate.bound);
    cframe_shading_rate_prepare(manager);
    EXPECT_EQ(0, memcmp(zero, manager->shading_rate.srd, CFRAME_SRD_BYTES));
    // The byte still holds 0x04 from the earlier call, so this shows that the flag function clears
    // the bit as well as setting it. A job record that is reused does not keep a stale flag.
    cframe_shading_rate_job_flag(manager, job);
    EXPECT_EQ(0x00, job[51]);

    // An image that cannot be described unbinds itself.
    image.describable = 0;
    // The mark left by the earlier draws still stands, and without it prepare would not ask the
    // image for its description and the failure would go unnoticed.
    cframe_shading_rate_bind(&manager->shading_rate, &image, 8);
    cframe_shading_rate_prepare(manager);
    EXPECT_EQ(0, manager->shading_rate.bound);

    // A frame reset forgets the draws' use.
    cframe_manager_reset_frame_state(manager);
    EXPECT_EQ(0, manager->shading_rate.used);
}

class Transfers : public FrameBuilder {};
// Kept at namespace scope because the case table further down stores a pointer to it as its
// override layer.
constexpr uint32_t kFive = 5;
// Real frame descriptors, so that the emulated device runs the chain.
class RealTransfers : public FrameBuilder {
protected:
    void SetUp() override
    {
        FrameBuilder::SetUp();
        // Must follow the base SetUp(), which installs the recording builder that this call
        // removes.
        cframe_set_pass_builder(nullptr);
    }
};

TEST_F(RealTransfers, ChainIsFullAfterTheEighthTransferAndFlushesAlone)
{
    cframe_manager* manager = Make(CFRAME_MANAGER_UPLOAD);
    ASSERT_NE(nullptr, manager);
    BindColour(manager, 16, 16);

    // A pointer that is not null and never dereferenced. Flushing an empty chain has to succeed
    // and overwrite it with null, so the check below cannot pass merely because nothing was
    // written.
    cmar_event* event = reinterpret_cast<cmar_event*>(0x1);
    EXPECT_EQ(0, cframe_flush_transfer_frame(manager, &event));
    EXPECT_EQ(nullptr, event);

    for (uint32_t i = 1; i <= 8; ++i) {
        SCOPED_TRACE(i);
        // The pair applies to the job added next and is cleared straight after it, so that one
        // transfer's values do not carry over to another.
        cframe_manager_set_transfer_pair(manager, i, i + 1);
        ASSERT_EQ(0, cframe_add_transfer_job(manager, nullptr, nullptr, i));
        cframe_manager_clear_transfer_pair(manager);
        // A transfer adds two jobs, a fragment job and a cache flush, so the eighth brings the
        // count to 16 and the chain reports itself full.
        EXPECT_EQ(2 * i, manager->transfer.job_count);
        EXPECT_EQ(i == 8 ? 1 : 0, cframe_transfer_chain_full(manager));
        EXPECT_EQ(0u, manager->transfer.pair[0]);
    }
    // Fragment job, then its cache flush, each with the barrier bit, in
    // index order.
    uint32_t index = 1;
    for (const uint8_t* job = manager->transfer.first_job; job != nullptr; job = cframe_job_next(job), ++index) {
        SCOPED_TRACE(index);
        const bool flush = index % 2 == 0;
        EXPECT_EQ(flush ? Kmd::GLES_JOB_CACHE_FLUSH : Kmd::GLES_JOB_RENDER, cframe_job_get_field(job, Kmd::GLES_JOB_TYPE));
        EXPECT_EQ(index, cframe_job_get_field(job, Kmd::GLES_JOB_INDEX));
        EXPECT_EQ(1u, cframe_job_get_field(job, Kmd::GLES_JOB_BARRIER));
        EXPECT_EQ(0u, cframe_job_get_field(job, Kmd::GLES_JOB_SUPPRESS_PREFETCH));
        if (flush) {
            EXPECT_EQ(115, job[Kmd::GLES_JOB_PAYLOAD_OFFSET]);
            EXPECT_EQ(10, job[Kmd::GLES_JOB_PAYLOAD_OFFSET + 1]);
        }
    }
    // The index starts at 1 and is advanced once per job, so 17 at the end means that 16 jobs were
    // linked, in agreement with the counter.
    EXPECT_EQ(17u, index);

    ASSERT_EQ(0, cframe_flush_transfer_frame(manager, &event));
    ASSERT_NE(nullptr, event);
    // The wait comes before the release, because the event is the test's means of knowing that the
    // chain ran to its end without an error.
    EXPECT_EQ(0, WaitBounded(event));
    cmar_event_release(event);
    EXPECT_EQ(0u, manager->transfer.job_count);
    EXPECT_EQ(nullptr, manager->transfer.first_job);
    // The counter stands at 1 after two flush calls: the empty flush at the start submitted
    // nothing and was not counted.
    EXPECT_EQ(1u, manager->transfer.flush_counter);
    EXPECT_EQ(0, cframe_transfer_chain_full(manager));
}

// The recording builder, with the slice each pass draw's description gives
// its target noted first.
class SourceDraws : public FrameBuilder {
protected:
    // The base class installs its recording builder first. Passing null takes it out and returns
    // it, so that it can be copied, have two hooks replaced and be installed again in that form.
    // The other hooks keep recording as before. The replacements are static functions without a
    // context argument, so they find the fixture through seen_.
    void SetUp() override
    {
        FrameBuilder::SetUp();
        recording_ = cframe_set_pass_builder(nullptr);
        builder_ = *recording_;
        builder_.builtin_program = Program;
        builder_.prepare_draw = Prepare;
        cframe_set_pass_builder(&builder_);
        seen_ = this;
    }
    void TearDown() override
    {
        seen_ = nullptr;
        FrameBuilder::TearDown();
    }
    // Adds up all the sublists, so a test can tell that a draw was filed without depending on
    // which sublist received it.
    static uint32_t Filed(const cframe_manager* manager)
    {
        uint32_t filed = 0;
        for (const cframe_pass_sublist& sub : manager->pass_list.sub) {
            filed += sub.count;
        }
        return filed;
    }
    uint32_t PassDraws()
    {
        uint32_t count = 0;
        for (const cframe_test::BuilderCall& call : Calls()) {
            count += call.what == "pass draw" ? 1u : 0u;
        }
        return count;
    }
    // The starting values match no case, so a draw that never reached Prepare() cannot pass for
    // one into slice 0.
    uint32_t slice = ~0u;
    cframe_rect rect = {};
    uint32_t kind = ~0u;

private:
    // As the draw path's: no built-in text writes depth and stencil at once.
    static void* Program(cframe_manager* manager, uint32_t kind, uint32_t index, uint32_t sample, uint32_t samples)
    {
        return kind == CFRAME_PASS_DEPTH_STENCIL ? nullptr
                                                 : seen_->recording_->builtin_program(manager, kind, index, sample,
                                                                                      samples);
    }
    static int Prepare(cframe_manager* manager, void* program, const cframe_pass_draw* pass, cstate_draw_record* draw)
    {
        // A colour pass uses its own index as the slot, and a stencil pass has a slot apart. Any
        // other kind falls through to the depth slot.
        const uint32_t slot = pass->kind == CFRAME_PASS_COLOUR    ? pass->index
                              : pass->kind == CFRAME_PASS_STENCIL ? CFRAME_SLOT_STENCIL
                                                                  : CFRAME_SLOT_DEPTH;
        // The slice has to be noted here, during set-up, because an override is in force only for
        // that time and the view has its bound slice back when the call returns. The call is then
        // passed on, so the draw is still recorded.
        seen_->slice = pass->description->slots[slot].slice;
        seen_->rect = pass->rect;
        seen_->kind = pass->kind;
        return seen_->recording_->prepare_draw(manager, program, pass, draw);
    }
    static SourceDraws* seen_;
    const cframe_pass_builder* recording_ = nullptr;
    cframe_pass_builder builder_ = {};
};
SourceDraws* SourceDraws::seen_ = nullptr;

// An instance draw that does not replace the target draws the source into
// it at the source's own size, sampled texel for texel, into the layer's
// slice (the override's while one is given), and files the draw into the
// frame; where the source does not reach the target keeps its contents.
TEST_F(SourceDraws, AnInstanceDrawSamplesTheSourceIntoTheTargetsSlice)
{
    // The last column is what the draw must keep. A source of 8 in a target of 16 leaves pixels
    // uncovered, so contents are kept. A source of 16 covers a single-layer target, so nothing is.
    // In the two-layer case it covers one layer only, and the contents are kept although the size
    // matches.
    const struct {
        const char* name;
        uint32_t kind;
        uint32_t format;
        uint32_t layers;
        uint32_t layer;
        uint32_t source_size;
        const uint32_t* override_layer;
        uint32_t override_flag;
        uint32_t slice;
        uint64_t kept;
    } cases[] = {
        {"part of colour 0", CFRAME_ATTACHMENT_COLOUR, 37, 1, 0, 8, nullptr, 0, 0, CFRAME_COLOUR_BITS(0)},
        {"whole colour 0 into slice 5", CFRAME_ATTACHMENT_COLOUR, 37, 1, 0, 16, &kFive, 1, 5, 0},
        {"override without a value: slice 0", CFRAME_ATTACHMENT_COLOUR, 37, 2, 1, 8, nullptr, 1, 0,
         CFRAME_COLOUR_BITS(0)},
        {"layer 1 of two, into slice 5", CFRAME_ATTACHMENT_COLOUR, 37, 2, 1, 16, &kFive, 1, 5,
         CFRAME_COLOUR_BITS(0)},
        {"part of depth", CFRAME_ATTACHMENT_DEPTH, 124, 1, 0, 8, nullptr, 0, 0, CFRAME_DEPTH_BIT},
        {"whole depth", CFRAME_ATTACHMENT_DEPTH, 124, 1, 0, 16, nullptr, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cframe_manager* manager = Make(CFRAME_MANAGER_UPLOAD);
        ASSERT_NE(nullptr, manager);
        std::vector<cobj_surface*> targets;
        for (uint32_t i = 0; i < c.layers; ++i) {
            targets.push_back(Surface(Format(c.format), 16, 16));
        }
        BindLayers(manager, c.kind, targets, 16, 16);
        ASSERT_EQ(c.layers, manager->layer_count);
        cframe_attachment_entry* entry = c.kind == CFRAME_ATTACHMENT_DEPTH ? &manager->attachments.depth
                                                                           : &manager->attachments.colour[0];
        cframe_attachment_view* view = cframe_entry_view(entry, c.layer);
        ASSERT_NE(nullptr, view);
        // Taken before the draw, to compare with the view afterwards and show that an override
        // changes it only for a time.
        const uint32_t bound_slice = view->view_index;
        const uint64_t written = c.kind == CFRAME_ATTACHMENT_DEPTH ? CFRAME_DEPTH_BIT : CFRAME_COLOUR_BITS(0);
        cobj_surface_instance* source =
            cobj_surface_get_instance(Surface(Format(c.format), c.source_size, c.source_size));
        ASSERT_NE(nullptr, source);
        ClearCalls();
        const uint32_t filed = Filed(manager);
        ASSERT_EQ(0, cframe_add_instance_draw(manager, c.kind, 0, c.layer, source, Tracker(), c.override_layer,
                                              c.override_flag));
        ASSERT_EQ(1u, PassDraws());
        EXPECT_EQ(c.layer, Calls()[0].layer);
        EXPECT_EQ(written, Calls()[0].mask);
        EXPECT_EQ(c.kind, kind);
        EXPECT_EQ(source, pass_source) << "the draw samples the source";
        const float s = static_cast<float>(c.source_size);
        // The corners are x, y pairs in strip order: top left, bottom left, top right, bottom
        // right, in texels of the source. For a source of 8 they are 0 0, 0 8, 8 0 and 8 8.
        const float corners[8] = {0, 0, 0, s, s, 0, s, s};
        EXPECT_EQ(8u, pass_corner_count);
        EXPECT_EQ(0, memcmp(corners, pass_corners, sizeof(corners)));
        EXPECT_EQ(c.source_size, rect.x1);
        EXPECT_EQ(c.source_size, rect.y1);
        EXPECT_EQ(c.slice, slice) << "the target's slice while the draw was set up";
        EXPECT_EQ(bound_slice, view->view_index) << "the bound slice is given back";
        EXPECT_EQ(filed + 1, Filed(manager)) << "the draw is in the frame";
        EXPECT_EQ(written, manager->attachments.dirty_mask & written);
        EXPECT_EQ(c.kept, manager->attachments.read_mask & written) << "what the draw leaves is kept";
        EXPECT_NE(source, entry->view.acquired) << "the target keeps its own instance";
        cobj_surface_instance_release(source);
    }
}

// Instance draws that cannot draw their source record nothing: no source
// (nothing to size the draw by or sample), a layer the target does not
// have, and depth with stencil, which no built-in program draws at once
// (the pass's own status).
TEST_F(SourceDraws, InstanceDrawsThatCannotDrawRecordNothing)
{
    cframe_manager* manager = Make(CFRAME_MANAGER_UPLOAD);
    ASSERT_NE(nullptr, manager);
    BindColour(manager, 16, 16);
    const uint32_t selectors[4] = {0, 1, 2, 3};
    Bind(manager, CFRAME_ATTACHMENT_DEPTH_STENCIL, 0, Surface(cobj_format_make(129, selectors, 4, 0), 16, 16), 16,
         16);
    cobj_surface_instance* small = cobj_surface_get_instance(Surface(Format(37), 8, 8));
    cobj_surface_instance* packed = cobj_surface_get_instance(Surface(cobj_format_make(129, selectors, 4, 0), 8, 8));
    ASSERT_NE(nullptr, small);
    ASSERT_NE(nullptr, packed);
    const uint64_t dirty = manager->attachments.dirty_mask;
    const uint32_t filed = Filed(manager);
    // Every case passes this pointer, so whether an override applies depends on the flag alone.
    const uint32_t layer = 0;
    const struct {
        const char* name;
        uint32_t kind;
        uint32_t layer;
        cobj_surface_instance* source;
        uint32_t override_flag;
        int status;
    } cases[] = {
        {"no source", CFRAME_ATTACHMENT_COLOUR, 0, nullptr, 0, 3},
        {"no source, with the override", CFRAME_ATTACHMENT_COLOUR, 0, nullptr, 1, 3},
        {"layer 1 of a one-layer target", CFRAME_ATTACHMENT_COLOUR, 1, small, 1, 3},
        {"depth and stencil", CFRAME_ATTACHMENT_DEPTH_STENCIL, 0, packed, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearCalls();
        EXPECT_EQ(c.status, cframe_add_instance_draw(manager, c.kind, 0, c.layer, c.source, Tracker(), &layer,
                                                     c.override_flag));
        EXPECT_EQ(0u, PassDraws());
        EXPECT_EQ(filed, Filed(manager));
        EXPECT_EQ(dirty, manager->attachments.dirty_mask);
        EXPECT_EQ(0u, manager->frame_draw_count);
    }
    cobj_surface_instance_release(small);
    cobj_surface_instance_release(packed);
}

// A transfer's fragment job copies its source: while the job is built the
// source is the preload source of colour 0 in the layer's pass (which the
// pre-frame draw loads into the tile buffer and the store writes into the
// target), the frame reads it, and the pass holds nothing afterwards.
cobj_surface_instance* g_built_with = nullptr;
// The fill hook below captures nothing, so it reaches the manager and hands back what it saw
// through these two globals.
cframe_manager* g_transfer_manager = nullptr;
TEST_F(Transfers, ATransferJobLoadsItsSourceAsColourZero)
{
    cframe_manager* manager = Make(CFRAME_MANAGER_UPLOAD);
    ASSERT_NE(nullptr, manager);
    BindColour(manager, 16, 16);
    cobj_surface_instance* source = cobj_surface_get_instance(Surface(Format(37), 16, 16));
    ASSERT_NE(nullptr, source);
    cdeps_tracker* tracker = Tracker();
    g_transfer_manager = manager;
    g_built_with = nullptr;
    // The hook runs while the job's descriptors are being filled, the one moment when the source
    // is visible in the pass. Looking after the call would find it already taken out, as the later
    // checks expect.
    descriptor_fill = [](uint8_t*, uint32_t layer) {
        cframe_layer_pass* pass = cframe_layer_passes_get_raw(&g_transfer_manager->layer_passes, layer);
        g_built_with = pass != nullptr ? pass->state.sources[0] : nullptr;
    };
    ASSERT_EQ(0, cframe_add_transfer_job(manager, source, tracker, 0));
    // The hook is removed before the manager global is cleared, so that no later job calls it with
    // a null manager.
    descriptor_fill = nullptr;
    EXPECT_EQ(source, g_built_with) << "the job was built loading the source";
    cframe_layer_pass* pass = cframe_layer_passes_get_raw(&manager->layer_passes, 0);
    ASSERT_NE(nullptr, pass);
    EXPECT_EQ(nullptr, pass->state.sources[0]) << "the pass keeps no source past its job";
    EXPECT_EQ(nullptr, manager->transfer.setup_source);
    EXPECT_NE(nullptr, tracker->readers) << "the frame's read of the source is recorded";
    EXPECT_EQ(2u, manager->transfer.job_count);
    g_transfer_manager = nullptr;
    cobj_surface_instance_release(source);
}

// In contrast to the instance draws above, a colour source that covers the whole single-layer
// target, with no slice override, is not drawn into it. The attachment takes over the source
// instance itself, and its colour bits are marked in the unread mask.
TEST_F(Transfers, AFullCoverColourUploadReplacesTheTargetInstance)
{
    cframe_manager* manager = Make(CFRAME_MANAGER_UPLOAD);
    ASSERT_NE(nullptr, manager);
    BindColour(manager, 16, 16);
    cobj_surface* upload = Surface(Format(37), 16, 16);
    cobj_surface_instance* source = cobj_surface_get_instance(upload);
    EXPECT_EQ(0, cframe_add_instance_draw(manager, CFRAME_ATTACHMENT_COLOUR, 0, 0, source, nullptr, nullptr, 0));
    EXPECT_EQ(source, manager->attachments.colour[0].view.acquired);
    EXPECT_NE(0u, manager->unread_mask & CFRAME_COLOUR_BITS(0));
    cobj_surface_instance_release(source);
}

}  // namespace

namespace {

class OneBinManager : public FrameBuilder {};

// Five draws of three vertices over a 64 x 64 target meet the one-bin limits, so the setting is
// the only thing that changes between the two detections.
TEST_F(OneBinManager, DetectionReadsThePendingMainChainAndTheSetting)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    BindColour(manager, 64, 64);
    OneBinFrame frame(5);
    if (!frame.SameWindow()) {
        GTEST_SKIP() << "the block straddles a 4 GiB window";
    }
    for (uint32_t i = 0; i < frame.Count(); ++i) {
        frame.Draws(i, 3, 0);
        ASSERT_EQ(0, cframe_pass_list_add(&manager->pass_list, 3, 0, frame.Job(i)));
    }
    cframe_detect_one_bin_frame(manager, 0);
    EXPECT_EQ(1, manager->one_bin);
    // Five jobs are pending, so the single-draw check must say no even though the frame fits in
    // one bin: the two answers are independent.
    cframe_main_chain_single_draw_check(manager);
    EXPECT_EQ(0, manager->single_draw);

    context->settings.zent_one_bin_disable = 1;
    // Detection has to write its result each time. The flag is still 1 from the first call, and
    // leaving early without storing 0 would keep that stale answer.
    cframe_detect_one_bin_frame(manager, 0);
    EXPECT_EQ(0, manager->one_bin);
    context->settings.zent_one_bin_disable = 0;
    // The jobs are the test's: the frame must not submit them.
    cframe_pass_sublist_reset(&manager->pass_list.sub[0]);
}

}  // namespace
