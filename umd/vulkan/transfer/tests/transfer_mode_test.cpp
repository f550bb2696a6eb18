// The command areas of transfer draws on the emulated device, read back
// field by field: binning areas (job, draw-call, dynamic-state and
// vertex-buffer descriptors, layers, clears and barrier draws), the
// descriptor-table binding of a binning prefetch, the thread-storage blocks
// and the prebuilt barrier draws of the device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "umd/vulkan/shader/tests/shader_test_access.h"
#include "umd/desc/bjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/ddd.h"
#include "umd/desc/drd_dbd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/fsd.h"
#include "umd/desc/isd.h"
#include "umd/desc/pfd.h"
#include "umd/desc/pso.h"
#include "umd/desc/dyd.h"
#include "umd/desc/enc_util.h"
#include "umd/desc/gpu_constants.h"
#include "umd/desc/jdh.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/rmu.h"
#include "umd/desc/sbd.h"
#include "umd/desc/tsd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/mmngr/device_memory.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/dummy_program.h"
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"
#include "umd/vulkan/device/device.h"
#include "umd/desc/cjd.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/cmdbuf/tests/pass_recording_fixture.h"
#include "umd/vulkan/resource/buffer_view.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/vulkan/resource/sampler.h"
#include "umd/vulkan/resource/tests/image_info.h"
#include "umd/vulkan/shader/compute_shader.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/shader/vertex_shader.h"
#include "umd/vulkan/transfer/transfer_barrier.h"
#include "umd/vulkan/transfer/transfer_device_data.h"
#include "umd/vulkan/transfer/tests/transfer_mode_fixture.h"
#include "umd/vulkan/transfer/tests/transfer_recording_fixture.h"
#include "umd/vulkan/transfer/transfer_mode.h"

namespace {

using TransferModeTests::Area;
using TransferModeTests::AreaField;
using TransferModeTests::kBarrierQuad;
using TransferModeTests::kTexCoords;
using TransferModeTests::LowHalf;

// The bases do the work: Info() gives a one-sample build info of a kind, and Binning() runs a
// temporary TransferMode over the recording's command memory allocator. That TransferMode is gone
// when Binning() returns, so the tests rely on the area living in the allocator's memory, not in
// the builder. A failed build comes back as address 0, hence the ASSERT_NE before an area is read;
// reading fields from address 0 would crash the test.
class TransferModeTest : public TransferModeTests::TransferModeRecording<PassRecording<TransferRecordingTest>> {
protected:
    // SetUp calls this once, after the base fixture's own SetUp, and then builds the dummy barrier
    // program on the result. Device() therefore has to be usable by the end of the base SetUp.
    Core::Device* TestDevice() override { return &Device(); }

    // A view of one aspect of a bound 8 x 8 image, freed at TearDown.
    Core::ImageView* View(VkFormat format, VkImageAspectFlags aspect)
    {
        Core::ImageViewCreateInfo view = {};
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = format;
        // One mip level and one array layer, both from index 0. The aspect is the caller's choice
        // because a D32S8 source is read through two views of this kind, depth in slot 8 and
        // stencil in slot 9.
        view.subresourceRange = {aspect, 0, 1, 0, 1};
        return Passes().MakeAttachment(ImageInfo(VK_IMAGE_TYPE_2D, format, 8, 8), view).view;
    }
};

TEST_F(TransferModeTest, ABinningAreaOfFourPositions)
{
    Core::TransferBuildInfo info = Info(Core::TRANSFER_KIND_PIPELINE_BARRIER);
    // The flag is set by hand because the kind alone does not turn the barrier on: with the same
    // kind and the flag off, the draw-call descriptor holds 0 (see the "barrier flag off" case
    // further down).
    info.pipelineBarrierEnable = true;
    const uint64_t area = Binning(info);
    ASSERT_NE(area, 0u);
    // The positions end the area: (4 + 59) x 16 = 1,008 bytes.
    EXPECT_EQ(Area::POSITIONS + sizeof(kBarrierQuad), 1008u);
    // Four positions of four floats are 4 x 4 x 4 = 64 bytes, the same 64 that the position
    // buffer's size field must hold below. They start at byte 59 x 16 = 944 of the area.
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(area + Area::POSITIONS), kBarrierQuad, sizeof(kBarrierQuad)), 0);

    using namespace DescLayout;
    EXPECT_EQ(AreaField<Jdh::JobType>(area, 0), GPU_JDH_JOB_TYPE_BINNING);
    EXPECT_EQ(AreaField<Jdh::JobIndex>(area, 0), 4u);
    // Values are widened to 64 bits so that pointers, counts and raw float bits share one table.
    // Pointer rows compare with LowHalf because those fields hold 32 bits, while the vertex buffer
    // address is compared whole. 0x3F800000 is the bit pattern of 1.0f, so MaxZ and LineWidth are
    // checked as bits and not as numbers.
    struct Row {
        const char* name;
        uint64_t value, expected;
    } rows[] = {
        {"DrawCount", AreaField<Bjd::DrawCount>(area, 0), 1},
        {"VertexCount", AreaField<Bjd::VertexCount>(area, 0), 4},
        {"InstanceCount", AreaField<Bjd::InstanceCount>(area, 0), 1},
        {"FirstInstance", AreaField<Bjd::FirstInstance>(area, 0), 0},
        {"CompressInstanceId", AreaField<Bjd::CompressInstanceId>(area, 0), 0},
        {"ProvokingVertex", AreaField<Bjd::ProvokingVertex>(area, 0), 1},
        {"DcdPtr", AreaField<Bjd::DcdPtr>(area, 0), LowHalf(area + Area::DCD)},
        {"DydPtr", AreaField<Dcd::DydPtr>(area, Area::DCD), LowHalf(area + Area::DYD)},
        {"DescrTblPtr", AreaField<Dcd::DescrTblPtr>(area, Area::DCD), LowHalf(area + Area::DSC)},
        {"BinningVtxBufStPtr", AreaField<Dcd::BinningVtxBufStPtr>(area, Area::DCD), LowHalf(area + Area::POSITION_BUFFER)},
        {"RenderingVtxBufStPtr", AreaField<Dcd::RenderingVtxBufStPtr>(area, Area::DCD), LowHalf(area + Area::POSITION_BUFFER)},
        {"RmuPtr", AreaField<Dcd::RmuPtr>(area, Area::DCD), LowHalf(area + Area::RMU)},
        {"BindlessPtr", AreaField<Dcd::BindlessPtr>(area, Area::DCD), LowHalf(area + Area::BINDLESS)},
        {"TsdPtr", AreaField<Dcd::TsdPtr>(area, Area::DCD), LowHalf(area + Area::TSD)},
        {"PsoPtr", AreaField<Dcd::PsoPtr>(area, Area::DCD), LowHalf(m_program->GetVariantInfo(0).psoAddress)},
        {"PipelineBarrierEnable", AreaField<Dcd::PipelineBarrierEnable>(area, Area::DCD), 1},
        {"positions address", AreaField<Vbsharp::Address>(area, Area::POSITION_BUFFER), area + Area::POSITIONS},
        {"positions size", AreaField<Vbsharp::Size>(area, Area::POSITION_BUFFER), 64},
        {"texture coordinates size", AreaField<Vbsharp::Size>(area, Area::TEXCOORD_BUFFER), 0},
        // The transfer viewport: 0 to 0x20000, depth 0 to 1, scissor to 0xFFFF.
        {"MinX", AreaField<Vpd::MinX>(area, Area::DYD), 0},
        {"MaxX", AreaField<Vpd::MaxX>(area, Area::DYD), 0x20000},
        {"MaxY", AreaField<Vpd::MaxY>(area, Area::DYD), 0x20000},
        {"MaxZ", AreaField<Vpd::MaxZ>(area, Area::DYD), 0x3F800000},
        // Scissor maxima and table counts are held minus one.
        {"ScissorMaxX", AreaField<Vpd::ScissorMaxX>(area, Area::DYD), 0xFFFE},
        {"ScissorMaxY", AreaField<Vpd::ScissorMaxY>(area, Area::DYD), 0xFFFE},
        {"SampleLocation", AreaField<Dyd::SampleLocation>(area, Area::DYD), Gpu::GetDefaultSampleLocation(1, false)},
        {"LineWidth", AreaField<Dyd::LineWidth>(area, Area::DYD), 0x3F800000},
    };
    // EXPECT and not ASSERT, so one wrong field does not hide the others; the row's name tells
    // which one failed.
    for (const Row& r : rows) {
        EXPECT_EQ(r.value, r.expected) << r.name;
    }
    // The stencil masks of every binning draw are all ones.
    const uint32_t ddd = GpuDydGetDddOffset(0) / 8;
    // The Gpu...Offset helpers count in bits, the area's offsets in bytes. The division by 8 above
    // is what lets the two be added; without it the read would land far behind the record.
    EXPECT_EQ(AreaField<Ddd::StencilFrontWriteMask>(area, Area::DYD + ddd), 0xFFu);
    EXPECT_EQ(AreaField<Ddd::StencilBackCmprMask>(area, Area::DYD + ddd), 0xFFu);
}

// The dynamic-state record of a binning draw, whole: every byte is that of
// a record built field by field from zero (viewport, scissor, the sample
// locations of the draw's count, line width, stencil masks), whatever
// counts the areas before it had; 8 samples, which the locations table
// lacks, take its fallback.
TEST_F(TransferModeTest, TheDynamicStateRecordOfEachSampleCountWhole)
{
    using namespace DescLayout;
    // Counts go up, go down and repeat, so a value left over from the previous area would show: 2
    // follows 4 and later 8, 1 follows 2, and the last 4 follows another 4.
    const uint32_t order[] = {1, 4, 2, 1, 8, 2, 4, 4};
    for (const uint32_t samples : order) {
        SCOPED_TRACE(samples);
        Core::TransferBuildInfo info = Info(Core::TRANSFER_KIND_PIPELINE_BARRIER);
        info.pipelineBarrierEnable = true;
        info.sampleCount = samples;
        const uint64_t area = Binning(info);
        ASSERT_NE(area, 0u);

        // Value-initialised, so each bit not set below is zero. The memcmp then also covers fields
        // that no line here names, and a stray write by the builder anywhere in the record fails
        // the test.
        GpuDyd expected{};
        GpuVpd* vpd = GpuDydGetVpd0(&expected);
        GpuVpdSetMaxX(vpd, 0x20000);
        GpuVpdSetMaxY(vpd, 0x20000);
        GpuVpdSetMaxZ(vpd, 0x3F800000U);
        // The setter does the minus-one encoding: the 0xFFFF passed here is stored as the 0xFFFE
        // that the four-position test reads back. Store, used for the other fields below, gets the
        // stored value itself.
        GpuVpdSetScissorMaxX(vpd, 0xFFFFU);
        GpuVpdSetScissorMaxY(vpd, 0xFFFFU);
        Store<Dyd::SampleLocation>(&expected, Gpu::GetDefaultSampleLocation(samples, false));
        Store<Dyd::LineWidth>(&expected, 0x3F800000U);
        uint8_t* ddd = expected.bytes + GpuDydGetDddOffset(0) / 8;
        Store<Ddd::StencilFrontCmprMask>(ddd, 0xFFU);
        Store<Ddd::StencilBackCmprMask>(ddd, 0xFFU);
        Store<Ddd::StencilFrontWriteMask>(ddd, 0xFFU);
        Store<Ddd::StencilBackWriteMask>(ddd, 0xFFU);
        EXPECT_EQ(memcmp(reinterpret_cast<const void*>(area + Area::DYD), &expected, sizeof(expected)), 0);
        // The memcmp alone could not pin the fallback, since the expected record takes its
        // locations from the same lookup with the same count. For 8 samples this line compares
        // with the one-sample locations instead, so the lookup must give the same value for 8 as
        // for 1.
        EXPECT_EQ(AreaField<Dyd::SampleLocation>(area, Area::DYD),
                  samples == 8 ? Gpu::GetDefaultSampleLocation(1, false) : Gpu::GetDefaultSampleLocation(samples, false));
    }
}

TEST_F(TransferModeTest, LayersAndTheBarrierFlag)
{
    // A layer index of -1 with one layer is the plain draw, starting at instance 0. A chosen layer
    // still draws a single instance, but it starts at the layer's number: layer 2 of 6 gives
    // FirstInstance 2 and InstanceCount 1, with CompressInstanceId and DrawInstance both set. The
    // last case differs from the first in the barrier flag alone.
    struct Case {
        const char* name;
        uint32_t layerCount;
        int32_t layer;
        bool barrier;
        uint64_t firstInstance, compressInstanceId, drawInstance, barrierEnable;
    } cases[] = {
        {"one layer", 1, -1, true, 0, 0, 0, 1},
        {"layer 2 of 6", 6, 2, true, 2, 1, 1, 1},
        {"barrier flag off", 1, -1, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::TransferBuildInfo info = Info(Core::TRANSFER_KIND_PIPELINE_BARRIER);
        info.pipelineBarrierEnable = c.barrier;
        info.multiLayer.layerCount = c.layerCount;
        info.multiLayer.layerIndex = c.layer;
        const uint64_t area = Binning(info);
        ASSERT_NE(area, 0u);
        EXPECT_EQ(AreaField<DescLayout::Bjd::FirstInstance>(area, 0), c.firstInstance);
        EXPECT_EQ(AreaField<DescLayout::Bjd::InstanceCount>(area, 0), 1u);
        EXPECT_EQ(AreaField<DescLayout::Bjd::CompressInstanceId>(area, 0), c.compressInstanceId);
        EXPECT_EQ(AreaField<DescLayout::Bjd::DrawInstance>(area, 0), c.drawInstance);
        EXPECT_EQ(AreaField<DescLayout::Dcd::PipelineBarrierEnable>(area, Area::DCD), c.barrierEnable);
    }
}

TEST_F(TransferModeTest, AnAttachmentClearWritesTheBlendConstantsOfItsAttachmentsOnly)
{
    Core::TransferBuildInfo info = Info(Core::TRANSFER_KIND_CLEAR_ATTACHMENT);
    // Bits 0, 3 and 9 are set, yet constants are expected in colour slots 0 and 3 only. Bit 9 must
    // not leak into a colour slot.
    info.clearInfo.attachmentMask = (1U << 0) | (1U << 3) | (1U << 9);
    info.clearInfo.stencilReference = 0x5A;
    // Chosen to differ from the 0xFF that each binning draw writes, so the check at the end can
    // tell that this mask was not taken.
    info.clearInfo.stencilWriteMask = 0x0F;
    info.clearInfo.hasBlendConstColor = true;
    for (uint32_t i = 0; i < Core::TRANSFER_COLOR_SLOTS; ++i) {
        for (uint32_t c = 0; c < 4; ++c) {
            // Each slot and component gets its own value, so a swapped slot or channel is noticed:
            // slot 3 holds 0x4000 for red and 0x4003 for alpha. Slots outside the mask are filled
            // too; the zeros read back from them show that the mask was applied, not that the
            // input was empty.
            info.clearInfo.blendConstColor[i][c] = static_cast<uint16_t>(0x1000 * (i + 1) + c);
        }
    }
    const uint64_t area = Binning(info);
    ASSERT_NE(area, 0u);
    for (uint32_t i = 0; i < Core::TRANSFER_COLOR_SLOTS; ++i) {
        SCOPED_TRACE(i);
        // Blend constants live in the dynamic-state record, one blend descriptor per colour slot.
        // The element offset comes in bits and is turned into bytes before it is added to the
        // record's place in the area.
        const uint32_t dbd = Area::DYD + GpuDydGetDbdArrayElemOffset(i, 0) / 8;
        const bool written = i == 0 || i == 3;
        EXPECT_EQ(AreaField<DescLayout::Dbd::BlendConstR>(area, dbd), written ? 0x1000u * (i + 1) : 0u);
        EXPECT_EQ(AreaField<DescLayout::Dbd::BlendConstA>(area, dbd), written ? 0x1000u * (i + 1) + 3 : 0u);
    }
    // The reference is the clear's; a Vulkan device keeps the write masks.
    const uint32_t ddd = Area::DYD + GpuDydGetDddOffset(0) / 8;
    EXPECT_EQ(AreaField<DescLayout::Ddd::StencilFrontReference>(area, ddd), 0x5Au);
    EXPECT_EQ(AreaField<DescLayout::Ddd::StencilBackReference>(area, ddd), 0x5Au);
    EXPECT_EQ(AreaField<DescLayout::Ddd::StencilFrontWriteMask>(area, ddd), 0xFFu);
    EXPECT_EQ(AreaField<DescLayout::Ddd::StencilBackWriteMask>(area, ddd), 0xFFu);
}

TEST_F(TransferModeTest, TextureCoordinatesFitThreeEntries)
{
    // A prefetch draw with no view binds through the descriptor table, so
    // the coordinates are all that can fail.
    Core::TransferBuildInfo info = Info(Core::TRANSFER_KIND_IMAGE_TO_IMAGE);
    info.binningPrefetch = true;
    // Three entries of four floats are 48 bytes, which is all the room there is. kTexCoords has a
    // fourth entry, so the size of 48 read back below also shows that the count decides how much
    // is bound, not the array behind the pointer.
    const uint64_t area = Binning(info, {3, kTexCoords});
    ASSERT_NE(area, 0u);
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(area + Area::TEXCOORDS), kTexCoords, 48), 0);
    EXPECT_EQ(AreaField<DescLayout::Vbsharp::Address>(area, Area::TEXCOORD_BUFFER), area + Area::TEXCOORDS);
    EXPECT_EQ(AreaField<DescLayout::Vbsharp::Size>(area, Area::TEXCOORD_BUFFER), 48u);
    // The positions' descriptor right behind the coordinates' is intact.
    EXPECT_EQ(AreaField<DescLayout::Vbsharp::Address>(area, Area::POSITION_BUFFER), area + Area::POSITIONS);

    TestSupport::LogLines log;
    // Four entries would need 64 bytes where 48 fit. The build must give no area at all, and log
    // the reason exactly once, rather than bind a shortened copy. The log capture starts just
    // before this call, so earlier messages do not count.
    EXPECT_EQ(Binning(info, {4, kTexCoords}), 0u);
    EXPECT_EQ(log.Count("CORE", "ERROR", "Memory copy for texture coords failed."), 1);
}

// Both aspects of a D32S8 source would need two texture descriptors; the
// area has room for one, right before the positions' vertex buffer.
// A binning draw's resource-mapping table is filled while its area is
// built: a slice of URT entry 2 reads the static block (three floats 1.0,
// then zeros), one of entry 1 the caller's block, and the binning stage's
// descriptor names the table in 32-byte counts and 16-byte address units.
// A program without table words leaves the descriptor zero.
TEST_F(TransferModeTest, TheBinningStageTableIsCopiedWhenTheAreaIsBuilt)
{
    namespace R = DescLayout::Rmu;
    const uint16_t noSet = 0xFFFF;
    uint32_t caller[4] = {0x11111111U, 0x22222222U, 0x33333333U, 0x44444444U};
    // After the key, a slice holds the source byte, the table byte and the size in bytes. The
    // second slice takes 8 bytes from caller byte 4 and puts them at table byte 16. Table bytes 24
    // to 47 belong to no slice and must read as zero. The shader keeps only a pointer to this
    // vector, so it has to outlive both builds.
    const std::vector<Core::RmuSlice> slices = {
        {Core::RmuSlice::MakeKey(noSet, 2), 0, 0, 16},  // static bytes 0-15 to table bytes 0-15
        {Core::RmuSlice::MakeKey(noSet, 1), 4, 16, 8},  // caller words 1-2 to table bytes 16-23
        {Core::RmuSlice::MakeKey(noSet, 2), 520, 48, 16},  // the static block's tail: zeros
    };
    Core::VertexShader vertex;
    // 16 words of 4 bytes make a 64-byte table, that is two 32-byte units, which the descriptor
    // holds as 1.
    Core::ShaderTestAccess::Ebin(vertex).registerCount = 16;
    Core::ShaderTestAccess::Ebin(vertex).rmuSlices = slices.data();
    Core::ShaderTestAccess::Ebin(vertex).rmuSliceCount = static_cast<uint32_t>(slices.size());
    Core::Program program(m_host);
    program.kind = Core::PIPELINE_KIND_GRAPHICS;
    // The program has a vertex stage and nothing else, so only the binning half of the mapping
    // descriptor may be filled; the Fs count and address are expected to stay zero.
    program.graphicStages.vertex = &vertex;
    const Core::TransferBuildInfo info = Info(Core::TRANSFER_KIND_PIPELINE_BARRIER);
    // Binning() cannot be used here, as it passes the fixture's own program and a null caller
    // block. One TransferMode serves both builds of this test.
    Core::TransferMode mode(*m_dev, m_host, *Impl().GetCommandMemAllocator());

    const uint64_t area =
        reinterpret_cast<uint64_t>(mode.BuildBinning(info, program, {4, kBarrierQuad}, {0, nullptr}, caller));
    ASSERT_NE(area, 0u);
    // The caller's block is read now, not when the GPU runs.
    caller[1] = caller[2] = 0;
    EXPECT_EQ(AreaField<R::BvsCsRtRmuCount>(area, Area::RMU), 1u);  // 2, held minus one
    // The address keeps the low 32 bits; the table lies in the area's 4 GiB.
    const uint64_t low = AreaField<R::BvsCsRtRmuAddr>(area, Area::RMU) << 4;
    // Checked before use: with a zero field the address put together below would be the bare start
    // of the 4 GiB range, and the memcmp would read whatever is there, or crash.
    ASSERT_NE(low, 0u);
    const uint64_t table = (area & ~0xFFFFFFFFULL) | low;
    EXPECT_EQ(table % 32, 0u);
    EXPECT_EQ(AreaField<R::FsRmuCount>(area, Area::RMU), 0u);
    EXPECT_EQ(AreaField<R::FsRmuAddr>(area, Area::RMU), 0u);
    const float one = 1.0f;
    uint32_t oneBits = 0;
    memcpy(&oneBits, &one, sizeof(oneBits));
    // Words 0 to 2 are the static block's 1.0 values, word 3 its zero, words 4 and 5 the caller's
    // words 1 and 2. The initialiser leaves words 6 to 15 zero: 6 to 11 are covered by no slice,
    // and 12 to 15 are the static tail. The caller's words still show their old values although
    // the array was cleared after the build.
    const uint32_t expected[16] = {oneBits, oneBits, oneBits, 0, 0x22222222U, 0x33333333U};
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(table), expected, sizeof(expected)), 0);

    // The slices stay attached and only the word count drops to zero, so the count alone decides
    // whether a table is made. The whole descriptor must then be zero, not just its address.
    Core::ShaderTestAccess::Ebin(vertex).registerCount = 0;
    const uint64_t bare =
        reinterpret_cast<uint64_t>(mode.BuildBinning(info, program, {4, kBarrierQuad}, {0, nullptr}, caller));
    ASSERT_NE(bare, 0u);
    const std::vector<uint8_t> zeros(sizeof(Core::GpuRmu), 0);
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(bare + Area::RMU), zeros.data(), zeros.size()), 0);
}

TEST_F(TransferModeTest, ABinningPrefetchBindsOneViewAndNeverWritesPastItsSlot)
{
    Core::TransferBuildInfo info = Info(Core::TRANSFER_KIND_IMAGE_TO_IMAGE);
    info.binningPrefetch = true;
    info.imageInfo.views[8] = View(VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT);
    info.imageInfo.views[9] = View(VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT);
    // 0x300 is bits 8 and 9, so both views set above are asked for in one pass. The area has one
    // texture slot, and the position buffer's descriptor follows it, so a second texture would
    // overwrite the vertex input. The build has to refuse.
    info.imageInfo.renderTargetMask = 0x300;
    {
        TestSupport::LogLines log;
        EXPECT_EQ(Binning(info, {3, kTexCoords}), 0u);
        EXPECT_EQ(log.Count("CORE", "ERROR", "a binning prefetch reads one view, not 2: draw one pass per aspect"), 1);
    }

    // One aspect per pass fits.
    const uint32_t sbd = Area::DSC + DescLayout::Dsc::FS_SBD / 8;
    for (uint32_t mask : {0x100U, 0x200U}) {
        SCOPED_TRACE(mask);
        // Both views stay in the info and only the mask changes: 0x100 picks the depth view in
        // slot 8, 0x200 the stencil view in slot 9. Views that are present but masked out must not
        // count towards the limit.
        info.imageInfo.renderTargetMask = mask;
        const uint64_t area = Binning(info, {3, kTexCoords});
        ASSERT_NE(area, 0u);
        // The table keeps texture addresses in 16-byte units, hence the shift by 4 after cutting
        // the address to its low 32 bits.
        EXPECT_EQ(AreaField<DescLayout::Sbd::TsharpAddr>(area, sbd), LowHalf(area + Area::TEXTURE) >> 4);
        EXPECT_EQ(AreaField<DescLayout::Sbd::TsharpCount>(area, sbd), 0u);  // 1, held minus one
        const std::vector<uint8_t> zeros(32, 0);
        // Only a non-zero slot is required, which shows that some descriptor was written there;
        // its content is not compared. The two checks below make sure the write ended before the
        // position buffer.
        EXPECT_NE(memcmp(reinterpret_cast<const void*>(area + Area::TEXTURE), zeros.data(), zeros.size()), 0);
        EXPECT_EQ(AreaField<DescLayout::Vbsharp::Address>(area, Area::POSITION_BUFFER), area + Area::POSITIONS);
        EXPECT_EQ(AreaField<DescLayout::Vbsharp::Size>(area, Area::POSITION_BUFFER), 64u);
    }

    // The table writer itself stops at the count it is given.
    Core::TransferMode mode(*m_dev, m_host, *Impl().GetCommandMemAllocator());
    Core::TransferBuildInfo barrier = Info(Core::TRANSFER_KIND_PIPELINE_BARRIER);
    const uint64_t area =
        reinterpret_cast<uint64_t>(mode.BuildBinning(barrier, *m_program, {4, kBarrierQuad}, {0, nullptr}, nullptr));
    ASSERT_NE(area, 0u);
    // A snapshot of the 64 bytes behind the texture slot, taken before the direct call below. The
    // barrier area only serves as real memory with known content in that place.
    std::vector<uint8_t> behind(reinterpret_cast<const uint8_t*>(area + Area::POSITION_BUFFER),
                                reinterpret_cast<const uint8_t*>(area + Area::POSITION_BUFFER) + 64);
    info.imageInfo.renderTargetMask = 0x300;
    // The mask names two views but the count passed is 1, and the count must win. The table's
    // place is handed over in bits, the texture slot as a plain pointer.
    mode.BuildDscTsharp(EncUtil::ToBits(Area::DSC), reinterpret_cast<GpuTsharp*>(area + Area::TEXTURE), 1,
                        info.imageInfo, 0xFFFFFFFFU);
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(area + Area::POSITION_BUFFER), behind.data(), behind.size()), 0);
}

// The bypass draw loads its sources into the tiles through the prefetch
// stage: one prefetch descriptor and one texture per present, masked view.
TEST_F(TransferModeTest, BypassDrawsPrefetchEachSourceIntoItsBuffer)
{
    using F = Core::FrameShaderCommandArea;
    // Expected fields of one prefetch descriptor. In the cases below, destination 1 is used for
    // colour slot 0, 2 for depth and 3 for stencil. The name hides nothing, since the descriptor's
    // own type is spelled DescLayout::Pfd.
    struct Pfd {
        uint64_t destination, writeMask, vgpr;
    };
    struct Case {
        const char* name;
        VkFormat format;
        bool depthStencil;
        uint32_t mask;
        uint32_t outputSize, textures;
        std::vector<Pfd> pfds;
        // D32S8 needs two views and so two textures and two prefetches, with an output size of 2 +
        // 2 = 4. D24S8 keeps the same mask 0x300 but fills slot 8 only: the absent view in slot 9
        // is skipped, which leaves one texture, one prefetch and a size of 2.
        uint64_t lzEndPipe;
    } cases[] = {
        {"RGBA8", VK_FORMAT_R8G8B8A8_UNORM, false, 0x1, 4, 1, {{1, 15, 0}}, 0},
        {"RGBA32F", VK_FORMAT_R32G32B32A32_SFLOAT, false, 0x1, 8, 1, {{1, 15, 1}}, 0},
        {"RGBA16 UNORM", VK_FORMAT_R16G16B16A16_UNORM, false, 0x1, 4, 1, {{1, 15, 1}}, 0},
        {"D32S8 in slots 8 and 9", VK_FORMAT_D32_SFLOAT_S8_UINT, true, 0x300, 4, 2, {{2, 1, 1}, {3, 1, 1}}, 1},
        {"D24S8 in slot 8 only", VK_FORMAT_D24_UNORM_S8_UINT, true, 0x300, 2, 1, {{2, 1, 1}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::TransferBuildInfo info = Info(Core::TRANSFER_KIND_IMAGE_TO_IMAGE);
        info.imageInfo.renderTargetMask = c.mask;
        if (c.depthStencil) {
            info.imageInfo.views[8] = View(c.format, VK_IMAGE_ASPECT_DEPTH_BIT);
            if (c.format == VK_FORMAT_D32_SFLOAT_S8_UINT) {
                info.imageInfo.views[9] = View(c.format, VK_IMAGE_ASPECT_STENCIL_BIT);
            }
        } else {
            info.imageInfo.views[0] = View(c.format, VK_IMAGE_ASPECT_COLOR_BIT);
        }
        Core::TransferImageViewInfo target(m_host);
        target.renderViews[0] = info.imageInfo.views[0];
        // Kept as a named object because the output size and the texture count are read from it
        // after BuildBypass has worked them out.
        Core::TransferMode mode(*m_dev, m_host, *Impl().GetCommandMemAllocator());
        const uint64_t area = reinterpret_cast<uint64_t>(mode.BuildBypass(info, target));
        ASSERT_NE(area, 0u);
        EXPECT_EQ(mode.GetFsOutputSize(), c.outputSize);
        EXPECT_EQ(mode.GetTextureCount(), c.textures);
        // Each texture adds 32 bytes to a fixed part of 43 x 32: one texture gives 1,408 bytes,
        // two give 1,440.
        EXPECT_EQ(F::GetSize(mode.GetTextureCount()), (c.textures + 43) * 32);
        // Unlike a binning area, whose pipeline state pointer leads to the program's variant, a
        // bypass area carries its own pipeline state and points into itself.
        EXPECT_EQ(AreaField<DescLayout::Dcd::PsoPtr>(area, F::DCD), LowHalf(area + F::PSO));
        EXPECT_EQ(AreaField<DescLayout::Dcd::DydPtr>(area, F::DCD), LowHalf(area + F::DYD));
        EXPECT_EQ(AreaField<DescLayout::Dcd::DescrTblPtr>(area, F::DCD), LowHalf(area + F::DSC));
        const uint32_t sbd = F::DSC + DescLayout::Dsc::FS_SBD / 8;
        EXPECT_EQ(AreaField<DescLayout::Sbd::TsharpAddr>(area, sbd), LowHalf(area + F::TEXTURES) >> 4);
        EXPECT_EQ(AreaField<DescLayout::Sbd::TsharpCount>(area, sbd), c.textures - 1);  // held minus one
        // The pipeline-state helpers take and return bit offsets, so the area's byte offset goes
        // in through ToBits and the result is divided by 8 for each read.
        const uint32_t isd = GpuPsoGetIsdOffset(EncUtil::ToBits(F::PSO));
        EXPECT_EQ(AreaField<DescLayout::Isd::NumPrefetchAttr>(area, isd / 8), c.pfds.size());
        for (uint32_t e = 0; e < c.pfds.size(); ++e) {
            SCOPED_TRACE(e);
            const uint32_t pfd = GpuIsdGetPfdArrayElemOffset(e, isd);
            // AreaField can only start at a whole byte. If the descriptor began inside one, the
            // division by 8 would round down and the reads below would check the wrong bits.
            ASSERT_EQ(pfd % 8, 0u);
            EXPECT_EQ(AreaField<DescLayout::Pfd::AttrIndex>(area, pfd / 8), 127u);
            EXPECT_EQ(AreaField<DescLayout::Pfd::SampleOp>(area, pfd / 8), 3u);
            // Prefetch e reads texture e, so the two lists must be written in the same order and
            // without gaps for missing views.
            EXPECT_EQ(AreaField<DescLayout::Pfd::Tsharp>(area, pfd / 8), e);
            EXPECT_EQ(AreaField<DescLayout::Pfd::BypassDestination>(area, pfd / 8), c.pfds[e].destination);
            EXPECT_EQ(AreaField<DescLayout::Pfd::WriteMask>(area, pfd / 8), c.pfds[e].writeMask);
            EXPECT_EQ(AreaField<DescLayout::Pfd::TargetVgprSize>(area, pfd / 8), c.pfds[e].vgpr);
        }
        const uint32_t dsd = GpuPsoGetDsdOffset(EncUtil::ToBits(F::PSO));
        // The output size is kept twice, here and in the fragment shader descriptor below, and
        // both must agree with what GetFsOutputSize reports.
        EXPECT_EQ(AreaField<DescLayout::Dsd::FsOutputSize>(area, dsd / 8), c.outputSize);
        EXPECT_EQ(AreaField<DescLayout::Dsd::LzEndPipe>(area, dsd / 8), c.lzEndPipe);
        EXPECT_EQ(AreaField<DescLayout::Dsd::ODepthEnable>(area, dsd / 8), c.depthStencil ? 1u : 0u);
        EXPECT_EQ(AreaField<DescLayout::Dsd::OStencilEnable>(area, dsd / 8), c.depthStencil ? 1u : 0u);
        const uint32_t fsd = GpuPsoGetFsdOffset(EncUtil::ToBits(F::PSO));
        EXPECT_EQ(AreaField<DescLayout::Fsd::OutputSize>(area, fsd / 8), c.outputSize);
        // Only the low eight bits reach this field. For the mask 0x300 it is therefore 0, and
        // depth and stencil are announced by the ODepthEnable and OStencilEnable bits instead.
        EXPECT_EQ(AreaField<DescLayout::Fsd::RtMask>(area, fsd / 8), c.mask & 0xFFu);
    }
}

// A colour target with a packed depth-stencil view: 4 for the colour,
// 2 + 2 for depth and stencil, less 2 because one D24S8 view holds both.
TEST_F(TransferModeTest, AColourAndPackedDepthStencilReadbackOutputsSix)
{
    using F = Core::FrameShaderCommandArea;
    Core::TransferBuildInfo info = Info(Core::TRANSFER_KIND_IMAGE_TO_IMAGE);
    // Bits 0, 8 and 9: colour, depth and stencil are all wanted, while slot 9 is given no view
    // because the packed view in slot 8 serves both aspects.
    info.imageInfo.renderTargetMask = 0x301;
    info.imageInfo.views[0] = View(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT);
    info.imageInfo.views[8] = View(VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT);
    Core::TransferImageViewInfo target(m_host);
    target.renderViews[0] = info.imageInfo.views[0];
    Core::TransferMode mode(*m_dev, m_host, *Impl().GetCommandMemAllocator());
    const uint64_t area = reinterpret_cast<uint64_t>(mode.BuildBypass(info, target));
    ASSERT_NE(area, 0u);
    EXPECT_EQ(mode.GetFsOutputSize(), 6u);
    const uint32_t fsd = GpuPsoGetFsdOffset(EncUtil::ToBits(F::PSO));
    const uint32_t dsd = GpuPsoGetDsdOffset(EncUtil::ToBits(F::PSO));
    EXPECT_EQ(AreaField<DescLayout::Fsd::OutputSize>(area, fsd / 8), 6u);
    EXPECT_EQ(AreaField<DescLayout::Dsd::FsOutputSize>(area, dsd / 8), 6u);
    // The slot keeps the colour bits of the mask.
    EXPECT_EQ(AreaField<DescLayout::Fsd::RtMask>(area, fsd / 8), 0x01u);
}

TEST_F(TransferModeTest, ABinningPrefetchTakesTheDefaultSamplerUnpatched)
{
    struct Case {
        bool nearest, normalized;
        // All four combinations are covered. The expected filter is 0 for nearest and 1 otherwise;
        // the coordinate flag is the inverse of the request, so normalized true reads back as 0.
        uint64_t minFilter, unnormalized;
    } cases[] = {{true, false, 0, 1}, {false, true, 1, 0}, {true, true, 0, 0}, {false, false, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "nearest " << c.nearest << ", normalized " << c.normalized);
        Core::TransferBuildInfo info = Info(Core::TRANSFER_KIND_IMAGE_TO_IMAGE);
        info.binningPrefetch = true;
        info.nearestFilter = c.nearest;
        info.normCoords = c.normalized;
        // Asking to skip sRGB decoding would call for a sampler with its override set. On this
        // path the request must change nothing: the shared sampler is bound by its own address,
        // its override stays 0, and the area's sampler slot stays empty.
        info.srgbSkipDecode = true;
        const uint64_t area = Binning(info, {3, kTexCoords});
        ASSERT_NE(area, 0u);
        const GpuSsharp* shared = Core::SamplerInternal::GetDefaultSampler(*m_dev, c.nearest, c.normalized);
        ASSERT_NE(shared, nullptr);
        const uint32_t sbd = Area::DSC + DescLayout::Dsc::FS_SBD / 8;
        EXPECT_EQ(AreaField<DescLayout::Sbd::SsharpAddr>(area, sbd), LowHalf(reinterpret_cast<uint64_t>(shared)) >> 4);
        EXPECT_EQ(AreaField<DescLayout::Sbd::SsharpCount>(area, sbd), 0u);  // 1, held minus one
        EXPECT_EQ(GpuSsharpGetMinFilter(shared), c.minFilter);
        EXPECT_EQ(GpuSsharpGetUnnormalizedCoords(shared), c.unnormalized);
        EXPECT_EQ(GpuSsharpGetSrgbOverride(shared), 0u);
        // No slot of the area holds a sampler copy.
        const std::vector<uint8_t> zeros(32, 0);
        EXPECT_EQ(memcmp(reinterpret_cast<const void*>(area + Area::SAMPLER), zeros.data(), zeros.size()), 0);
    }
}

TEST_F(TransferModeTest, ThreadStorageBlocksAreMadeAtTheirFirstUse)
{
    const auto* record = static_cast<const Core::TransferTlsRecord*>(
        m_dev->GetData(static_cast<uint32_t>(Core::TransferInternal::m_deviceDataIndexTls)));
    ASSERT_NE(record, nullptr);
    // Holds only as long as nothing during device creation or SetUp has asked for the normal
    // block. An earlier GetPreAllocateTls(false) on this device would break the test here.
    EXPECT_EQ(record->normal.tlsMemory, nullptr);

    // Both start at 1, a value that fails the checks below, so a call that left its outputs
    // untouched would be noticed.
    uint64_t base = 1;
    uint32_t size = 1;
    Core::Transfer::GetPreAllocateTls(*m_dev, false, base, size);
    ASSERT_NE(record->normal.tlsMemory, nullptr);
    EXPECT_EQ(base, record->normal.tlsMemory->GetGpuAddr());
    EXPECT_EQ(base % 256, 0u);
    EXPECT_EQ(size, 4u);
    // The size handed out is an encoded value and not a byte count: 4 stands for 0x80000 bytes, or
    // 512 KiB, which must equal the size of the memory behind it.
    EXPECT_EQ(Gpu::GetTotalTlsSize(size), 0x80000u);
    EXPECT_EQ(record->normal.tlsMemory->GetSize(), 0x80000u);
    // Without protected memory the protected block stays zero.
    Core::Transfer::GetPreAllocateTls(*m_dev, true, base, size);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(record->protectedBlock.tlsMemory, nullptr);
}

TEST_F(TransferModeTest, ThePrebuiltBarrierDrawOfEachSampleCount)
{
    const auto* record = static_cast<const Core::TransferBarrierRecord*>(
        m_dev->GetData(static_cast<uint32_t>(Core::TransferInternal::m_deviceDataIndex)));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->dummyDraws[0], 0u);
    struct Case {
        uint32_t samples;
        int entry;  // -1: none
    } cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, -1}, {8, -1}, {64, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        const uint64_t draw = Core::Transfer::GetPipelineBarrierDummyDraw(*m_dev, c.samples);
        EXPECT_EQ(draw, c.entry < 0 ? 0u : record->dummyDraws[c.entry]);
    }
    for (uint32_t i = 0; i < Core::TRANSFER_DUMMY_DRAWS; ++i) {
        SCOPED_TRACE(i);
        const uint64_t draw = record->dummyDraws[i];
        ASSERT_NE(draw, 0u);
        EXPECT_EQ(AreaField<DescLayout::Jdh::JobType>(draw, 0), GPU_JDH_JOB_TYPE_BINNING);
        EXPECT_EQ(AreaField<DescLayout::Dcd::PipelineBarrierEnable>(draw, Area::DCD), 1u);
        EXPECT_EQ(AreaField<DescLayout::Bjd::FirstInstance>(draw, 0), 0u);
        // Entry i belongs to 1 << i samples, so entries 0, 1 and 2 carry the locations of 1, 2 and
        // 4 samples.
        EXPECT_EQ(AreaField<DescLayout::Dyd::SampleLocation>(draw, Area::DYD), Gpu::GetDefaultSampleLocation(1U << i, false));
        EXPECT_EQ(memcmp(reinterpret_cast<const void*>(draw + Area::POSITIONS), kBarrierQuad, sizeof(kBarrierQuad)), 0);
    }
    EXPECT_NE(record->dummyDraws[0], record->dummyDraws[2]);
}

// The barrier draws' command memory keeps its chain records in the host
// memory the device data is given (the application's callbacks), as every
// other command-memory allocator does, and gives them all back.
TEST_F(TransferModeTest, TheBarrierDrawsCommandMemoryTakesTheDeviceDatasHostMemory)
{
    // Counts only what goes through this allocator. The record the device already made for itself
    // is not included, so the count starts at 0.
    TestSupport::HostAllocator counted;
    Core::HostMemAllocator host = counted.Allocator();
    Core::DevMemAllocator* devMem = m_dev->GetDevMemAllocator();
    ASSERT_NE(devMem, nullptr);
    const auto slot = static_cast<unsigned>(Core::TransferInternal::m_deviceDataIndex);
    void* data = nullptr;
    // The first of two steps: it makes the record and hands it out through data. The deferred step
    // then adds the command memory and the draws, and DeInitDeviceData takes the same pointer to
    // free the lot.
    ASSERT_EQ(Core::TransferInternal::InitDeviceData<0>(*m_dev, *devMem, host, slot, data), 0u);
    ASSERT_EQ(counted.Live(), 1) << "the record";
    ASSERT_EQ(Core::TransferInternal::InitDeferredDeviceData<0>(*m_dev, *devMem, host, slot, data), 0u);
    // The record and the command-memory allocator account for two blocks, so anything above two
    // must be the chain records. If those came from another host allocator, the count would stop
    // at 2.
    EXPECT_GT(counted.Live(), 2) << "beside the record and the allocator, the chains' records";
    Core::TransferInternal::DeInitDeviceData<0>(*m_dev, *devMem, host, data);
    EXPECT_EQ(counted.Live(), 0);
}

TEST_F(TransferModeTest, LayeredBarrierDrawsAreEmittedOnePerLayer)
{
    Core::CommandListPool& pool = *Impl().GetCommandListPool();
    Core::CommandMemAllocator& memory = *Impl().GetCommandMemAllocator();
    const size_t before = Recorded().size();
    struct Case {
        const char* name;
        uint32_t viewMask, layers;
        // Mask 0x40 is bit 6, a seventh view, one past views 0 to 5. It must fail before anything
        // is emitted, although its layer count of 1 would be valid by itself. Zero layers is a
        // success with no work.
        ErrorCode result;
        size_t emits;
    } cases[] = {
        {"no layers", 0, 0, EC_SUCCESS, 0},
        {"a view mask past the device's six views", 0x40, 1, EC_FAILURE, 0},
        {"three layers", 0, 3, EC_SUCCESS, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Marks the end of what is recorded so far, so each case looks only at its own commands
        // and not at those of the cases before it.
        const size_t start = Recorded().size();
        EXPECT_EQ(Core::TransferType::PipelineBarrier(*m_dev, m_host, memory, pool).Build(1, c.viewMask, c.layers),
                  c.result);
        std::vector<uint64_t> emitted;
        const std::vector<Instruction> list = Recorded();
        for (size_t i = start; i < list.size(); ++i) {
            if (list[i].opCode == Core::CQ::Cmd::Emit::opCode) {
                // The emit command carries a 48-bit address: the second word has the low 32 bits,
                // the low half of the third word has bits 32 to 47. Words 0x2000 and 0x1 give
                // 0x100002000. The upper half of the third word is masked off so that it cannot
                // end up in the address.
                emitted.push_back(list[i].words[1] | static_cast<uint64_t>(list[i].words[2] & 0xFFFFU) << 32);
                EXPECT_EQ(Core::CQ::GetField<Core::CQ::Cmd::Header::SubChannelType>(list[i].words[0]), 1u);
            }
        }
        ASSERT_EQ(emitted.size(), c.emits);
        for (uint32_t layer = 0; layer < emitted.size(); ++layer) {
            // Each layer has an area of its own, emitted in layer order: the third draw starts at
            // instance 2. If one area were reused and rewritten, all the addresses would show the
            // last layer's number.
            EXPECT_EQ(AreaField<DescLayout::Bjd::FirstInstance>(emitted[layer], 0), layer);
            EXPECT_EQ(AreaField<DescLayout::Dcd::PipelineBarrierEnable>(emitted[layer], Area::DCD), 1u);
        }
    }
    EXPECT_GT(Recorded().size(), before);
}

}  // namespace
