// Surfaces, mappings and texture containers on a driver context over the
// emulated kernel device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gles/base/base_kmd.h"
#include "gles/base/tests/kmd_fixture.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cobj/cobj_texture.h"
#include "gles/cobj/tests/cobj_cpu_model.h"

namespace {

// Surface, MakeLevel and the buffer tests all pass this one value, so their allocations ask for
// the same heap. One heap test derives the header flags from it with + and another with |, and the
// two agree only while the COBJ_HEAP_HEADER_FLAG bit is clear here.
constexpr uint64_t kSurfaceHeapFlags = 0x200F;

// The default id 37 takes 4 bytes per texel, and the offset arithmetic in the tests below depends
// on that. Only the layout usually varies. The completeness cases pass id 44 for a format the
// check rejects, and build id 43 by hand for the sRGB container.
cobj_format Rgba8(uint32_t layout = 0, uint32_t id = 37)
{
    const uint32_t identity[4] = {0, 1, 2, 3};
    return cobj_format_make(id, identity, 16, layout);
}

// Brings up the three modules the tests need on top of the emulated context and gives them two
// helpers. Surface returns a reference that the test has to release itself, and ReadPlane returns
// a private copy of a plane's bytes. The inherited context has to exist before the first module
// starts and has to outlive the last one.
class CobjSurface : public zentgl_test::EmulatedContext {
protected:
    void SetUp() override
    {
        EmulatedContext::SetUp();
        // The success values differ: base and cobj report 1, while cmem is only required to be
        // nonzero. An ASSERT that fails here makes gtest skip the test body, so no test runs on a
        // half-started context.
        ASSERT_EQ(1, base_module_init(context));
        ASSERT_NE(0, cmem_module_init(context));
        ASSERT_EQ(1, cobj_module_init(context));
    }
    void TearDown() override
    {
        // Modules end in the reverse of their start order, cobj before cmem before base, and the
        // emulated context goes last because each term call still takes it as an argument.
        cobj_module_term(context);
        cmem_module_term(context);
        base_module_term(context);
        EmulatedContext::TearDown();
    }
    // Creates a surface with one layer unless told otherwise. The result can be null on failure,
    // so tests that use it straight away assert on it first. The caller owns the reference and
    // gives it back with cobj_surface_release.
    cobj_surface* Surface(uint32_t width, uint32_t height, cobj_format format, uint32_t layers = 1)
    {
        const cobj_size size{width, height, layers};
        return cobj_surface_create(context, kSurfaceHeapFlags, &size, format, 0);
    }
    // Maps exactly the plane's own range, from its offset for its size, and copies it out, so
    // index 0 of the result is the plane's first byte and not the start of the allocation. It uses
    // EXPECT and an empty return because gtest's ASSERT macros need a function returning void.
    std::vector<uint8_t> ReadPlane(cobj_surface_instance* instance, uint32_t plane)
    {
        cobj_plane& p = cobj_surface_instance_body(instance)->planes[plane];
        cobj_memory_copy* map = nullptr;
        const cobj_memory_range range{&p.memory, static_cast<int64_t>(p.offset), static_cast<int64_t>(p.size)};
        EXPECT_EQ(0, cobj_memory_copy_create(&map, instance, &range));
        if (map == nullptr) {
            return {};
        }
        // The bytes are copied while the mapping is still held, since the release on the next line
        // ends the right to use mapping.cpu.
        std::vector<uint8_t> bytes(map->mapping.cpu, map->mapping.cpu + map->mapping.size);
        cobj_memory_copy_release(map);
        return bytes;
    }
};

// Taking an instance swaps a fresh one into the surface and clears is_current on the old one. The
// test forces the version counter to its limit first, then follows both instances through a
// refresh and the releases.
TEST_F(CobjSurface, TakeRenamesAndTheVersionCounterWrapsToOne)
{
    cobj_surface* surface = Surface(16, 16, Rgba8());
    ASSERT_NE(nullptr, surface);
    cobj_surface_instance* first = cobj_surface_get_instance(surface);
    EXPECT_EQ(1, first->version);
    // With the counter at all ones a plain increment would give 0. A version of 0 stands for
    // unversioned contents, which compare unequal even to themselves, so the counter has to step
    // over it and hand out 1.
    surface->version = 0xFFFFFFFFu;
    cobj_surface_instance* fresh = nullptr;
    ASSERT_EQ(0, cobj_surface_take_instance(surface, &fresh));
    ASSERT_NE(nullptr, fresh);
    EXPECT_NE(first, fresh);
    EXPECT_EQ(1, fresh->version);
    EXPECT_EQ(1u, surface->version);
    EXPECT_EQ(0u, first->is_current);
    EXPECT_EQ(1u, fresh->is_current);
    // The caller's old reference keeps the renamed instance alive.
    cobj_surface_instance* refreshed = cobj_surface_refresh_instance(surface, first);
    EXPECT_EQ(fresh, refreshed);
    // Three references are given back: the refreshed one, the one from the take and the surface's
    // own. The variable first is not released separately, because its reference was handed to the
    // refresh call, which returned the current instance in exchange.
    cobj_surface_instance_release(refreshed);
    cobj_surface_instance_release(fresh);
    cobj_surface_release(surface);
}

// A surface that merely wraps an existing instance cannot make a new one. Taking from it has to
// fail with 3, clear the output pointer and leave the wrapped instance in place.
TEST_F(CobjSurface, TakeWithoutRegenerateKeepsTheCurrentInstance)
{
    cobj_surface* surface = Surface(8, 8, Rgba8());
    ASSERT_NE(nullptr, surface);
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    cobj_surface* wrapped = cobj_surface_wrap_instance(context, instance);
    // The output starts as a valid pointer so that the null check below proves the failing call
    // wrote to it. Starting from null would pass even if the call left it alone.
    cobj_surface_instance* out = instance;
    EXPECT_EQ(3, cobj_surface_take_instance(wrapped, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(instance, wrapped->instance);
    cobj_surface_release(wrapped);
    cobj_surface_instance_release(instance);
    cobj_surface_release(surface);
}

TEST_F(CobjSurface, VrlcHeaderPlaneIsAHundredTwentyEighthFilledWith0x60)
{
    cobj_surface* surface = Surface(256, 256, Rgba8(2) | COBJ_FORMAT_VRLC_BIT);
    ASSERT_NE(nullptr, surface);
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    // Plane 0 is the header and plane 1 the payload, in that order. One header byte stands for 128
    // payload bytes, so a payload of 262144 bytes (256 x 256 texels of 4 bytes) gives a header of
    // 2048.
    EXPECT_EQ(body->planes[1].size / 128, body->planes[0].size);
    const std::vector<uint8_t> header = ReadPlane(instance, 0);
    ASSERT_EQ(body->planes[0].size, header.size());
    for (uint8_t byte : header) {
        ASSERT_EQ(0x60, byte);
    }
    // The header comes from the heap of the flags plus the header flag.
    cmem_heap* payload_heap = nullptr;
    cmem_heap* header_heap = nullptr;
    ASSERT_EQ(0, cobj_heap_for_flags(&payload_heap, context, kSurfaceHeapFlags));
    ASSERT_EQ(0, cobj_heap_for_flags(&header_heap, context, kSurfaceHeapFlags + COBJ_HEAP_HEADER_FLAG));
    EXPECT_NE(payload_heap, header_heap);
    EXPECT_EQ(payload_heap, instance->plane_heap);
    EXPECT_EQ(header_heap, instance->header_heap);
    // The fill is a recorded write of every channel.
    EXPECT_EQ(0xF0, body->clear_state);
    cobj_surface_instance_release(instance);
    cobj_surface_release(surface);
}

// Follows clear_state through a run of writes. The low four bits mark the channels known to hold
// the recorded clear value, one bit per channel. The high four bits are set after each recorded
// write here, whether or not the write was a clear.
TEST_F(CobjSurface, RecordedWritesKeepTheClearStateOfUntouchedChannels)
{
    cobj_surface* surface = Surface(4, 4, Rgba8());
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    const int32_t values[4] = {7, 8, 9, 10};
    // An empty channel mask matches whatever the values are, since there is nothing to compare.
    // Asking for channel 0 fails because nothing has been cleared on this new surface yet.
    EXPECT_EQ(1, cobj_surface_instance_clear_matches(instance, 0, values));
    EXPECT_EQ(0, cobj_surface_instance_clear_matches(instance, 1, values));
    // In the three descriptors of this test the second field is the mask of channels the write
    // touches and the fourth the mask of those it clears: 15 and 15 here, 1 and 1 for red, 2 and 0
    // for the green store.
    cobj_write_desc clear_all{0, 15, 15, 15, 0, {7, 8, 9, 10}};
    cobj_version_pair before{};
    cobj_version_pair after{};
    cobj_surface_instance_record_write(instance, &clear_all, &before, &after);
    // The pair returned as after has to be exactly one access later than before, so a caller can
    // tell from the two pairs that only its own write came between them.
    EXPECT_EQ(before.access_count + 1, after.access_count);
    EXPECT_EQ(0xFF, cobj_surface_instance_body(instance)->clear_state);
    // Clears channel 0 alone, to 3. The zeros given for the other channels must be ignored: the
    // record has to become {3, 8, 9, 10} and all four low bits stay set, because channels 1 to 3
    // still hold their earlier clear values.
    cobj_write_desc red{0, 1, 15, 1, 0, {3, 0, 0, 0}};
    cobj_surface_instance_record_write(instance, &red, &before, &after);
    EXPECT_EQ(0xFF, cobj_surface_instance_body(instance)->clear_state);
    const int32_t now[4] = {3, 8, 9, 10};
    EXPECT_EQ(1, cobj_surface_instance_clear_matches(instance, 15, now));
    // An ordinary store to channel 1 makes its value unknown, so just its low bit drops: 0xFF
    // without 0x02 is 0xFD. The high bits stay, since the channel still has contents.
    cobj_write_desc store_green{0, 2, 15, 0, 0, {}};
    cobj_surface_instance_record_write(instance, &store_green, &before, &after);
    EXPECT_EQ(0xFD, cobj_surface_instance_body(instance)->clear_state);
    EXPECT_EQ(0, cobj_surface_instance_clear_matches(instance, 2, now));
    // A null descriptor stands for a write about which nothing is known. It drops the clear record
    // of all four channels at once, leaving 0xF0.
    cobj_surface_instance_record_write(instance, nullptr, &before, &after);
    EXPECT_EQ(0xF0, cobj_surface_instance_body(instance)->clear_state);
    // Two pairs with version 0 must not count as the same contents, even when it is the very same
    // pair, because unversioned contents may have changed without being counted. A versioned pair
    // does equal itself.
    const cobj_version_pair unversioned{0, 0};
    EXPECT_EQ(0, cobj_surface_instance_equal(&unversioned, &unversioned));
    EXPECT_EQ(1, cobj_surface_instance_equal(&after, &after));
    cobj_surface_instance_release(instance);
    cobj_surface_release(surface);
}

// The first half checks mapped buffer ranges, where size decides, and the second half checks whole
// surface instances, where the planes have to correspond. A refused copy returns 3 and must leave
// the destination as it was.
TEST_F(CobjSurface, CopiesRefuseSmallerOrDifferentlyPlanedDestinations)
{
    cobj_surface* big = cobj_buffer_create(context, kSurfaceHeapFlags, 4096, 6);
    cobj_surface* small = cobj_buffer_create(context, kSurfaceHeapFlags, 4096, 6);
    ASSERT_NE(nullptr, big);
    ASSERT_NE(nullptr, small);
    cobj_buffer_instance* from = reinterpret_cast<cobj_buffer_instance*>(big->instance);
    cobj_buffer_instance* to = reinterpret_cast<cobj_buffer_instance*>(small->instance);
    cobj_memory_copy* src = nullptr;
    cobj_memory_copy* dst = nullptr;
    // Both buffers are 4096 bytes, so the ranges and not the allocations make the destination too
    // small: 100 bytes would go into 99. The two fill patterns below differ so that even one
    // copied byte would show.
    const cobj_memory_range src_range{&from->memory, 0, 100};
    const cobj_memory_range dst_range{&to->memory, 0, 99};
    ASSERT_EQ(0, cobj_memory_copy_create(&src, big->instance, &src_range));
    ASSERT_EQ(0, cobj_memory_copy_create(&dst, small->instance, &dst_range));
    memset(src->mapping.cpu, 0x5A, 100);
    memset(dst->mapping.cpu, 0x11, 99);
    EXPECT_EQ(3, cobj_buffer_copy(src, dst));
    for (uint32_t i = 0; i < 99; ++i) {
        ASSERT_EQ(0x11, dst->mapping.cpu[i]);
    }
    // The written mark has to stay 0 after a refusal, or the owner would be treated as changed
    // although no byte moved. Copying a record onto itself is accepted and returns 0.
    EXPECT_EQ(0, dst->written);
    EXPECT_EQ(0, cobj_buffer_copy(src, src));
    cobj_memory_copy_release(dst);
    cobj_memory_copy_release(src);
    cobj_surface_release(small);
    cobj_surface_release(big);

    cobj_surface* rgba = Surface(8, 8, Rgba8());
    const uint32_t yuv_selectors[4] = {0, 1, 2, 3};
    cobj_surface* nv12 = Surface(8, 8, cobj_format_make(203, yuv_selectors, 16, 0));
    ASSERT_NE(nullptr, nv12);
    EXPECT_EQ(0, cobj_surface_instance_copy(rgba->instance, rgba->instance));
    // The format with id 203 has a different set of planes from RGBA8, so the copy is refused
    // although both surfaces are 8 x 8. A null instance gets the same result 3, whereas copying an
    // instance onto itself succeeds.
    EXPECT_EQ(3, cobj_surface_instance_copy(nv12->instance, rgba->instance));
    EXPECT_EQ(3, cobj_surface_instance_copy(nullptr, rgba->instance));
    cobj_surface_release(nv12);
    cobj_surface_release(rgba);
}

// A renamed buffer takes every byte of the old store except the range its
// writer is about to fill; the skipped bytes keep what the fresh store
// held.  A skipped range running past the end (a length of all ones
// included, which must not wrap round to the start) skips to the end.  The
// store spans several of the pieces the copy moves at a time, and ranges
// start and end on either side of a piece's edge.
TEST_F(CobjSurface, RegionCopiesSkipOnlyTheWrittenRange)
{
    // 196648 bytes: three whole pieces of 65536 and a tail of 40. The tail makes the last piece a
    // short one, so the end of the store does not fall on a piece's edge.
    constexpr uint64_t kSize = 3 * 65536 + 40;
    // The first pair is passed to the copy as offset and length. The second pair is the half-open
    // range expected to stay untouched, already clamped to the store. For example {9, all ones}
    // would wrap to an end of 8 if added in 64 bits, but must skip from 9 to the end. An offset
    // past the end skips nothing.
    struct Case {
        uint64_t offset;
        uint64_t length;
        uint64_t skip_begin;
        uint64_t skip_end;
    } const cases[] = {
        {100, 4000, 100, 4100},           {0, 7, 0, 7},
        {kSize - 3, 3, kSize - 3, kSize}, {1234, 0, 1234, 1234},
        {0, kSize, 0, kSize},             {9, ~0ull, 9, kSize},
        {kSize - 1, ~0ull - 2, kSize - 1, kSize}, {kSize + 5, 8, kSize, kSize},
        {65530, 20, 65530, 65550},        {65536, 65536, 65536, 131072},
    };
    cobj_surface* old_store = cobj_buffer_create(context, kSurfaceHeapFlags, kSize, 6);
    cobj_surface* fresh = cobj_buffer_create(context, kSurfaceHeapFlags, kSize, 6);
    ASSERT_NE(nullptr, old_store);
    ASSERT_NE(nullptr, fresh);
    // An offset and size of -1 map the buffer's whole memory. The lambda uses EXPECT since it
    // returns a value, so each caller asserts on the pointer before using it.
    auto map = [](cobj_surface* surface) {
        cobj_memory_copy* record = nullptr;
        const cobj_memory_range whole{&reinterpret_cast<cobj_buffer_instance*>(surface->instance)->memory, -1, -1};
        EXPECT_EQ(0, cobj_memory_copy_create(&record, surface->instance, &whole));
        return record;
    };
    cobj_memory_copy* src = map(old_store);
    ASSERT_NE(nullptr, src);
    // Neighbouring bytes differ by 7 modulo 256, so data that lands one or a few bytes off its
    // place does not match what is expected there.
    for (uint64_t i = 0; i < kSize; ++i) {
        src->mapping.cpu[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // The bytes were stored through the raw pointer, so the test has to set the written mark
    // itself before the release. cobj_buffer_write sets the same field on its own, as a later test
    // checks.
    src->written = 1;
    cobj_memory_copy_release(src);
    // Each case first refills the whole destination with 0xEE, since the previous case left
    // pattern bytes there. Without this, a byte that the copy missed could still hold the right
    // value from an earlier round.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "skip {" << c.offset << ", " << c.length << "}");
        cobj_memory_copy* dst = map(fresh);
        ASSERT_NE(nullptr, dst);
        memset(dst->mapping.cpu, 0xEE, kSize);
        dst->written = 1;
        cobj_memory_copy_release(dst);
        const cobj_byte_range skip{c.offset, c.length};
        ASSERT_EQ(0, cobj_surface_instance_copy_region(old_store->instance, fresh->instance, &skip));
        dst = map(fresh);
        ASSERT_NE(nullptr, dst);
        std::vector<uint8_t> expected(kSize);
        for (uint64_t i = 0; i < kSize; ++i) {
            const bool skipped = i >= c.skip_begin && i < c.skip_end;
            expected[i] = skipped ? 0xEE : static_cast<uint8_t>(i * 7 + 1);
        }
        EXPECT_EQ(expected, std::vector<uint8_t>(dst->mapping.cpu, dst->mapping.cpu + kSize));
        cobj_memory_copy_release(dst);
    }
    cobj_surface* other_size = cobj_buffer_create(context, kSurfaceHeapFlags, kSize - 8, 6);
    ASSERT_NE(nullptr, other_size);
    const cobj_byte_range skip{0, 4};
    // The region copy needs stores of the same size. A destination 8 bytes shorter is refused with
    // 3, although the skipped range {0, 4} lies within both.
    EXPECT_EQ(3, cobj_surface_instance_copy_region(old_store->instance, other_size->instance, &skip));
    cobj_surface_release(other_size);
    cobj_surface_release(fresh);
    cobj_surface_release(old_store);
}

// A copy that stops at a plane leaves the destination's contents unknown:
// none of its channels may then be taken to hold the source's clear value,
// or store elimination would trust bytes that were never copied.  A copy
// that succeeds carries the clear record over.
TEST_F(CobjSurface, AFailedPlaneCopyLeavesNoClearRecord)
{
    cobj_surface* source = Surface(64, 64, Rgba8());
    cobj_surface* fits = Surface(64, 64, Rgba8());
    cobj_surface* smaller = Surface(8, 8, Rgba8());
    ASSERT_NE(nullptr, source);
    ASSERT_NE(nullptr, fits);
    ASSERT_NE(nullptr, smaller);
    // Gives the source a full clear record of {1, 2, 3, 4}. Without it the failing copy below
    // would have no record to pass on by mistake and the test would prove nothing.
    cobj_write_desc clear_all{0, 15, 15, 15, 0, {1, 2, 3, 4}};
    cobj_version_pair before{};
    cobj_version_pair after{};
    cobj_surface_instance_record_write(source->instance, &clear_all, &before, &after);
    const int32_t values[4] = {1, 2, 3, 4};
    ASSERT_EQ(1, cobj_surface_instance_clear_matches(source->instance, 15, values));

    // A 64 x 64 plane cannot go into an 8 x 8 one. Only the low four bits of clear_state are
    // checked afterwards, because the rule is about the clear record and not about whether the
    // contents count as defined.
    EXPECT_NE(0, cobj_surface_instance_copy_data(source->instance, smaller->instance));
    EXPECT_EQ(0, cobj_surface_instance_clear_matches(smaller->instance, 1, values));
    EXPECT_EQ(0, cobj_surface_instance_body(smaller->instance)->clear_state & 0xF);

    // The opposite case: when the copy succeeds, the destination holds the same texels, so it may
    // claim the same clear values in all four channels and ends at 0xFF.
    EXPECT_EQ(0, cobj_surface_instance_copy_data(source->instance, fits->instance));
    EXPECT_EQ(1, cobj_surface_instance_clear_matches(fits->instance, 15, values));
    EXPECT_EQ(0xFF, cobj_surface_instance_body(fits->instance)->clear_state);
    cobj_surface_release(smaller);
    cobj_surface_release(fits);
    cobj_surface_release(source);
}

// A write longer than a mapping above the largest single copy would go out
// in chunks that each fit their own room: it is refused before a byte is
// written, and the refusal is reported to the caller.  The mapping is a
// record over a small buffer that only claims the large size, so any chunk
// copied would run off its end.
TEST_F(CobjSurface, AWriteLongerThanALargeMappingWritesNothing)
{
    cobj_surface* buffer = cobj_buffer_create(context, kSurfaceHeapFlags, 4096, 6);
    ASSERT_NE(nullptr, buffer);
    std::vector<uint8_t> room(64, 0x11);
    const std::vector<uint8_t> source(64, 0x5A);
    // The record is built on the stack and not by cobj_memory_copy_create, so it must not be
    // released as one. Only the owner and the mapping are filled in and the rest is zero.
    cobj_memory_copy record{};
    record.owner = buffer->instance;
    record.mapping.cpu = room.data();
    // The mapping claims 2 GiB and the write below asks for 4 GiB, while both vectors hold just 64
    // bytes. The refusal therefore has to come before the source is read or the destination is
    // written.
    record.mapping.size = 0x80000000ull;
    cobj_version_pair before{};
    cobj_surface_instance_get_version(buffer->instance, &before);
    testing::internal::CaptureStderr();
    EXPECT_NE(0, cobj_buffer_write(&record, source.data(), 0x100000000ull));
    const std::string log = testing::internal::GetCapturedStderr();
    // The log text is compared literally, including the two spaces and the line break after the
    // prefix. Changing the message in the write path means changing it here.
    EXPECT_NE(std::string::npos, log.find("SECUREC:  \nfill_dst_contents third memcpy_sp failed\n")) << log;
    EXPECT_EQ(std::vector<uint8_t>(64, 0x11), room);
    EXPECT_EQ(1, record.written) << "the write is recorded on the owner all the same";
    cobj_version_pair after{};
    cobj_surface_instance_get_version(buffer->instance, &after);
    // The access count moves on by one only if the instance is versioned. With version 0 there is
    // no count to advance, so the expected increase is 0.
    EXPECT_EQ(before.access_count + (before.version != 0 ? 1u : 0u), after.access_count);
    cobj_surface_release(buffer);
}

// A write longer than a small mapping is refused whole and the caller
// hears of it: glBufferData reports the failed copy as out of memory.
TEST_F(CobjSurface, AWriteLongerThanASmallMappingFails)
{
    cobj_surface* buffer = cobj_buffer_create(context, kSurfaceHeapFlags, 4096, 6);
    ASSERT_NE(nullptr, buffer);
    std::vector<uint8_t> room(64, 0x11);
    const std::vector<uint8_t> source(65, 0x5A);
    cobj_memory_copy record{};
    record.owner = buffer->instance;
    record.mapping.cpu = room.data();
    record.mapping.size = room.size();
    testing::internal::CaptureStderr();
    EXPECT_NE(0, cobj_buffer_write(&record, source.data(), source.size()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::vector<uint8_t>(64, 0x11), room);
    // The same record takes a write of exactly 64 bytes after refusing 65. This shows that the
    // limit includes the full size, and that a refused write does not leave the record unusable.
    EXPECT_EQ(0, cobj_buffer_write(&record, source.data(), room.size()));
    EXPECT_EQ(std::vector<uint8_t>(64, 0x5A), room);
    cobj_surface_release(buffer);
}

// A box maps whole tiles from its first to its last row: a marker written
// at the start of the box's mapping lands where the plane layout puts the
// box's first tile.
TEST_F(CobjSurface, BoxMappingsCoverTheTilesOfTheBox)
{
    // Layout 1 is the more telling case. A 2 x 1 texel box at (17, 33) lies in one 16 x 16 tile,
    // column 1 and row 2, so its mapping covers that whole tile of 1024 bytes and not just 8 bytes
    // of texels.
    const struct {
        const char* name;
        uint32_t layout;
        uint32_t size;
        cobj_box box;
        uint32_t tile_bytes;  // bytes of one tile
        uint32_t tile_w;
        uint32_t tile_h;
    } cases[] = {
        {"linear", 0, 8, {2, 3, 0, 4, 2, 1}, 4, 1, 1},
        {"16 x 16 tiles", 1, 40, {17, 33, 0, 2, 1, 1}, 1024, 16, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cobj_surface* surface = Surface(c.size, c.size, Rgba8(c.layout));
        ASSERT_NE(nullptr, surface);
        cobj_surface_instance* instance = surface->instance;
        const cobj_plane& plane = cobj_surface_instance_body(instance)->planes[0];
        const uint64_t s = static_cast<uint64_t>(plane.row_stride);
        const uint64_t x0 = c.box.x / c.tile_w;
        const uint64_t y0 = c.box.y / c.tile_h;
        // Rounds the box's end up to whole tiles and subtracts the first tile. For the tiled case,
        // (17 + 2 + 15) / 16 - 1 = 1 tile across and (33 + 1 + 15) / 16 - 2 = 1 down. The linear
        // case has 1 x 1 tiles, so w and h are simply the box's 4 and 2.
        const uint64_t w = (c.box.x + c.box.width + c.tile_w - 1) / c.tile_w - x0;
        const uint64_t h = (c.box.y + c.box.height + c.tile_h - 1) / c.tile_h - y0;
        const uint64_t tiles = (c.size + c.tile_w - 1) / c.tile_w;

        cobj_memory_copy* whole = nullptr;
        ASSERT_EQ(0, cobj_plane_map_whole(&whole, instance, 0));
        // The last row counts only its used tiles and not a full stride, so there are tiles - 1
        // strides plus one row of tiles. Size 40 needs 3 tiles of 1024 bytes, which gives 3072
        // bytes plus two strides. The box mapping below follows the same rule.
        EXPECT_EQ(c.tile_bytes * tiles + (tiles - 1) * s, whole->mapping.size);
        memset(whole->mapping.cpu, 0, whole->mapping.size);
        cobj_memory_copy* box = nullptr;
        ASSERT_EQ(0, cobj_plane_map_box(&box, instance, 0, &c.box));
        EXPECT_EQ(c.tile_bytes * w + (h - 1) * s, box->mapping.size);
        // Marks both ends of the box's mapping. The whole-plane mapping stays open meanwhile, and
        // finding the markers through it shows that both mappings reach the same memory and that
        // the box ends exactly where its size says.
        box->mapping.cpu[0] = 0xA5;
        box->mapping.cpu[box->mapping.size - 1] = 0x5A;
        cobj_memory_copy_mark_written(box);
        cobj_memory_copy_release(box);
        const uint64_t first = y0 * s + x0 * c.tile_bytes;
        EXPECT_EQ(0xA5, whole->mapping.cpu[first]);
        EXPECT_EQ(0x5A, whole->mapping.cpu[first + c.tile_bytes * w + (h - 1) * s - 1]);
        cobj_memory_copy_release(whole);

        const cobj_box empty{0, 0, 0, 0, 1, 1};
        // Starts as a pointer that is not null so that the refusal has to clear it. The address is
        // never followed, it only has to differ from null. The box itself is empty because its
        // width is 0.
        cobj_memory_copy* none = reinterpret_cast<cobj_memory_copy*>(this);
        EXPECT_EQ(3, cobj_plane_map_box(&none, instance, 0, &empty));
        EXPECT_EQ(nullptr, none);
        EXPECT_EQ(3, cobj_plane_map_whole(&none, instance, 1)) << "a plane without memory";
        cobj_surface_release(surface);
    }
}

// Where texel (x, y) of an RGBA8 surface lives in its plane: row by row
// for linear surfaces, by blocks and tiles for layout 2.
uint64_t SurfaceTexelOffset(uint32_t layout, uint32_t w, uint32_t h, const cobj_plane& plane, uint32_t x, uint32_t y)
{
    // The stride is stored signed and cast to unsigned here, so this helper fits only planes whose
    // rows run forward. The width and height matter only to the tiled model, and the factor 4 ties
    // the linear branch to RGBA8.
    const uint64_t pitch = static_cast<uint64_t>(plane.row_stride);
    return layout == COBJ_LAYOUT_LINEAR ? y * pitch + x * 4 : CobjCpuModel::ModelOffset(w, h, pitch, x, y);
}

// Builds a view of one layer, the first one. The instance pointer is passed on without an extra
// reference, so the surface behind it has to live as long as the view is used.
cobj_surface_view View(cobj_surface_instance* instance, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    return cobj_surface_view{instance, {x, y, 0}, {w, h, 1}, 0};
}

// Each layout takes three copies: an upload into a view, a read back, and a copy to a linear
// surface. The expected position of each texel is computed here and not taken from the copy code,
// so an error shared by upload and read cannot cancel itself out.
TEST_F(CobjSurface, ViewCopiesPlaceTexelsWhereTheLayoutPutsThem)
{
    using CobjCpuModel::TexelValue;
    const struct {
        const char* name;
        uint32_t layout;
        uint32_t size;
        uint32_t vx, vy;  // the view's origin
    } cases[] = {
        {"linear", COBJ_LAYOUT_LINEAR, 100, 10, 7},
        // Across the first tile's right and bottom edges.
        {"64 x 64 tiles", COBJ_LAYOUT_ADAPTIVE_64, 256, 40, 30},
        {"16 x 16 blocks", COBJ_LAYOUT_ADAPTIVE_64, 48, 5, 3},
    };
    // A 40 x 40 view fits all three surfaces at their origins. With 64 x 64 tiles it covers x from
    // 40 to 79 and y from 30 to 69, crossing the edge at 64 both ways. In the 48-texel surface it
    // ends at 45 and 43.
    const uint32_t vw = 40, vh = 40;
    std::vector<uint32_t> client(vw * vh);
    for (uint32_t y = 0; y < vh; ++y) {
        for (uint32_t x = 0; x < vw; ++x) {
            client[y * vw + x] = TexelValue(x, y);
        }
    }
    // The steps of a client image are given in bits: 32 from texel to texel and 40 * 32 = 1280, or
    // 160 bytes, from row to row, with no padding between rows.
    const cobj_cpu_image memory = CobjCpuModel::ImageOf(client.data(), Rgba8(), 32, vw * 32, vw, vh);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t vx = c.vx, vy = c.vy;
        cobj_surface* surface = Surface(c.size, c.size, Rgba8(c.layout));
        ASSERT_NE(nullptr, surface);
        cobj_surface_instance* instance = surface->instance;
        const cobj_plane& plane = cobj_surface_instance_body(instance)->planes[0];
        cobj_memory_copy* whole = nullptr;
        const cobj_memory_range all{&cobj_surface_instance_body(instance)->planes[0].memory,
                                    static_cast<int64_t>(plane.offset), static_cast<int64_t>(plane.size)};
        ASSERT_EQ(0, cobj_memory_copy_create(&whole, instance, &all));
        // Fills the plane with 0xEE before the upload. The expected image starts from the same
        // byte, so comparing the whole plane also finds writes outside the view, such as into the
        // padding at the end of a row.
        memset(whole->mapping.cpu, 0xEE, whole->mapping.size);
        cobj_memory_copy_mark_written(whole);
        cobj_memory_copy_release(whole);

        const cobj_surface_view view = View(instance, vx, vy, vw, vh);
        ASSERT_EQ(0, cobj_surface_view_copy_from_memory(&view, &memory));
        const std::vector<uint8_t> bytes = ReadPlane(instance, 0);
        std::vector<uint8_t> want(bytes.size(), 0xEE);
        for (uint32_t y = 0; y < vh; ++y) {
            for (uint32_t x = 0; x < vw; ++x) {
                const uint32_t v = TexelValue(x, y);
                memcpy(&want[SurfaceTexelOffset(c.layout, c.size, c.size, plane, vx + x, vy + y)], &v, 4);
            }
        }
        EXPECT_EQ(want, bytes) << "texels outside the view keep their bytes";

        std::vector<uint32_t> back(client.size(), 0);
        const cobj_cpu_image out = CobjCpuModel::ImageOf(back.data(), Rgba8(), 32, vw * 32, vw, vh);
        ASSERT_EQ(0, cobj_surface_view_copy_to_memory(&out, &view));
        EXPECT_EQ(client, back);

        // Surface to surface: the view lands at (3, 5) of a linear surface.
        cobj_surface* other = Surface(64, 64, Rgba8());
        ASSERT_NE(nullptr, other);
        const cobj_surface_view target = View(other->instance, 3, 5, vw, vh);
        // The view copies take the destination first and the source second. The instance copies
        // above, such as cobj_surface_instance_copy_region, take the source first.
        ASSERT_EQ(0, cobj_surface_view_copy(&target, &view));
        const std::vector<uint8_t> copied = ReadPlane(other->instance, 0);
        const cobj_plane& other_plane = cobj_surface_instance_body(other->instance)->planes[0];
        // Samples 4 rows (0, 13, 26 and 39) and 14 columns (0, 3 up to 39). The steps are chosen
        // such that the first and last row and column are all among them.
        for (uint32_t y = 0; y < vh; y += 13) {
            for (uint32_t x = 0; x < vw; x += 3) {
                uint32_t v = 0;
                memcpy(&v, &copied[SurfaceTexelOffset(0, 64, 64, other_plane, 3 + x, 5 + y)], 4);
                EXPECT_EQ(TexelValue(x, y), v) << "texel " << x << "," << y;
            }
        }
        cobj_surface_release(other);
        cobj_surface_release(surface);
    }
}

// A copy between two tiled surfaces goes unit by unit through the tiled
// addressing, uploads and reads through the block walker and the plane's
// row pitch: both must find every texel in the same place.
TEST_F(CobjSurface, TiledToTiledCopiesAgreeWithUploadsAndReads)
{
    using CobjCpuModel::TexelValue;
    // The sizes give different tile grids: 128 is 2 x 2 full tiles of 64, 48 is 3 x 3 blocks of
    // 16, and 40 in 16 x 16 tiles needs 3 x 3 tiles of which the last column and row are only half
    // used.
    const struct {
        const char* name;
        uint32_t layout;
        uint32_t size;
    } cases[] = {
        {"64 x 64 tiles", COBJ_LAYOUT_ADAPTIVE_64, 128},
        {"16 x 16 blocks of a small adaptive surface", COBJ_LAYOUT_ADAPTIVE_64, 48},
        {"16 x 16 tiles", COBJ_LAYOUT_TILED_16, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t n = c.size;
        std::vector<uint32_t> client(n * n);
        for (uint32_t y = 0; y < n; ++y) {
            for (uint32_t x = 0; x < n; ++x) {
                client[y * n + x] = TexelValue(x, y);
            }
        }
        const cobj_cpu_image memory = CobjCpuModel::ImageOf(client.data(), Rgba8(), 32, n * 32, n, n);
        cobj_surface* a = Surface(n, n, Rgba8(c.layout));
        cobj_surface* b = Surface(n, n, Rgba8(c.layout));
        ASSERT_NE(nullptr, a);
        ASSERT_NE(nullptr, b);
        const cobj_surface_view va = View(a->instance, 0, 0, n, n);
        const cobj_surface_view vb = View(b->instance, 0, 0, n, n);
        ASSERT_EQ(0, cobj_surface_view_copy_from_memory(&va, &memory));
        ASSERT_EQ(0, cobj_surface_view_copy(&vb, &va));
        std::vector<uint32_t> back(client.size(), 0);
        const cobj_cpu_image out = CobjCpuModel::ImageOf(back.data(), Rgba8(), 32, n * 32, n, n);
        ASSERT_EQ(0, cobj_surface_view_copy_to_memory(&out, &vb));
        EXPECT_TRUE(client == back);
        cobj_surface_release(b);
        cobj_surface_release(a);
    }
}

// Covers the refusals of the view copies and the empty copy, which succeeds without writing. The
// surface is compared with its first contents only after all the cases, so a stray write by one of
// them shows at the end.
TEST_F(CobjSurface, ViewCopiesRefuseBadRegionsAndWriteNothing)
{
    cobj_surface* surface = Surface(32, 32, Rgba8());
    cobj_surface* other = Surface(16, 16, Rgba8());
    ASSERT_NE(nullptr, surface);
    ASSERT_NE(nullptr, other);
    cobj_surface_instance* instance = surface->instance;
    const std::vector<uint8_t> before = ReadPlane(instance, 0);
    std::vector<uint32_t> client(32 * 32, 0x12345678u);
    const cobj_cpu_image memory = CobjCpuModel::ImageOf(client.data(), Rgba8(), 32, 32 * 32, 32, 32);
    // The numbers sit just past the limits: 20 + 13 = 33 in a width of 32, layer 1 of a surface
    // with only layer 0, and 14 + 4 = 18 in a source of 16. The extents case is inside both
    // surfaces and differs only in height, 4 against 5.
    const struct {
        const char* name;
        cobj_surface_view destination;
        cobj_surface_view source;
        int result;
        bool destination_bad;  // the upload into the destination fails alike
    } copies[] = {
        {"past the right edge", View(instance, 20, 0, 13, 4), View(other->instance, 0, 0, 13, 4), COBJ_CPU_OUTSIDE,
         true},
        {"past the last layer", {instance, {0, 0, 1}, {4, 4, 1}, 0}, View(other->instance, 0, 0, 4, 4),
         COBJ_CPU_OUTSIDE, true},
        {"source outside", View(instance, 0, 0, 4, 4), View(other->instance, 14, 0, 4, 4), COBJ_CPU_OUTSIDE, false},
        {"extents differ", View(instance, 0, 0, 4, 4), View(other->instance, 0, 0, 4, 5), COBJ_CPU_EXTENTS_DIFFER,
         false},
        {"empty", View(instance, 0, 0, 0, 4), View(other->instance, 0, 0, 0, 4), COBJ_CPU_OK, true},
    };
    for (const auto& c : copies) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, cobj_surface_view_copy(&c.destination, &c.source));
        // The upload is tried only where it must give the same result as the copy. In the other
        // cases the destination view is good, so the upload would succeed, write 0x12345678 and
        // break the comparison with the earlier contents.
        if (c.destination_bad) {
            EXPECT_EQ(c.result, cobj_surface_view_copy_from_memory(&c.destination, &memory));
        }
    }
    EXPECT_EQ(before, ReadPlane(instance, 0));
    const cobj_surface_view outside = View(instance, 0, 30, 4, 4);
    EXPECT_EQ(COBJ_CPU_OUTSIDE, cobj_surface_view_copy_to_memory(&memory, &outside));

    // A row step wider than 32 signed bits can express is refused before
    // anything is mapped.
    cobj_plane planes[4] = {};
    planes[0] = cobj_surface_instance_body(instance)->planes[0];
    // A stride of 2^28 bytes is 2^31 bits, one more than a signed 32-bit value can hold. The plane
    // borrows the real surface's memory, and the refusal has to come before that memory is reached
    // at such a distance.
    planes[0].row_stride = 1 << 28;
    const cobj_wrap_desc desc{32, 32, 1, planes, 0, 0, 1, nullptr, nullptr};
    cobj_surface* wide = cobj_surface_wrap_memory(context, &desc, Rgba8(), 0);
    ASSERT_NE(nullptr, wide);
    // The view is two rows high on purpose. A box within a single row of units gets a row step of
    // 0, as the opened-box test shows, and the wide stride would not come into play.
    const cobj_surface_view rows = View(wide->instance, 0, 0, 4, 2);
    EXPECT_EQ(COBJ_CPU_MAPPING_TOO_LARGE, cobj_surface_view_copy_to_memory(&memory, &rows));
    const cobj_plane_request request{wide->instance, {0, 0, 0, 4, 2, 1}, 0};
    cobj_cpu_image image{};
    // Set to a pointer that is not null so that the check below proves the failing call cleared
    // it. The same bad stride is reported as GLES_STATUS_ROW_STEP_TOO_WIDE here but as
    // COBJ_CPU_MAPPING_TOO_LARGE by the view copy.
    cobj_memory_copy* mapping = reinterpret_cast<cobj_memory_copy*>(this);
    EXPECT_EQ(GLES_STATUS_ROW_STEP_TOO_WIDE, cobj_plane_open_cpu_image(&request, &image, &mapping));
    EXPECT_EQ(nullptr, mapping);
    cobj_surface_release(wide);
    cobj_surface_release(other);
    cobj_surface_release(surface);
}

// An upload whose view ends at the edge of a compressed surface copies
// the last, partial block whole; the unwidened 6 x 6 region is no whole
// number of 4 x 4 blocks and would be refused.
TEST_F(CobjSurface, UploadsToACompressedEdgeCopyWholeBlocks)
{
    const uint32_t rgb1[4] = {0, 1, 2, 5};
    const cobj_format etc2 = cobj_format_make(147, rgb1, 16, COBJ_LAYOUT_LINEAR);
    cobj_surface* surface = Surface(10, 10, etc2);
    ASSERT_NE(nullptr, surface);
    const cobj_plane& plane = cobj_surface_instance_body(surface->instance)->planes[0];
    // Two by two 8-byte blocks, each byte naming its block.
    std::vector<uint8_t> client(4 * 8);
    for (uint32_t i = 0; i < client.size(); ++i) {
        client[i] = static_cast<uint8_t>(0x10 * (i / 8 + 1) + i % 8);
    }
    // The client image steps by blocks: 64 bits per 8-byte block and 128 bits per row of two. Its
    // extent is 8 x 8 texels, larger than the 6 x 6 view, because the partial edge blocks are
    // supplied whole.
    const cobj_cpu_image memory = CobjCpuModel::ImageOf(client.data(), etc2, 64, 2 * 64, 8, 8);
    const cobj_surface_view view = View(surface->instance, 4, 4, 6, 6);
    ASSERT_EQ(COBJ_CPU_OK, cobj_surface_view_copy_from_memory(&view, &memory));
    const std::vector<uint8_t> bytes = ReadPlane(surface->instance, 0);
    for (uint32_t by = 0; by < 2; ++by) {
        for (uint32_t bx = 0; bx < 2; ++bx) {
            // The view starts at texel (4, 4), which is block (1, 1), hence the 1 added to both
            // indices. Client block 3, holding bytes 0x40 to 0x47, therefore has to land in block
            // (2, 2), of which the 10 x 10 surface uses only 2 x 2 texels.
            const uint64_t at = (1 + by) * static_cast<uint64_t>(plane.row_stride) + (1 + bx) * 8;
            const std::vector<uint8_t> got(bytes.begin() + static_cast<int64_t>(at),
                                           bytes.begin() + static_cast<int64_t>(at + 8));
            const std::vector<uint8_t> want(client.begin() + (by * 2 + bx) * 8, client.begin() + (by * 2 + bx + 1) * 8);
            EXPECT_EQ(want, got) << "block " << bx << "," << by;
        }
    }
    cobj_surface_release(surface);
}

TEST_F(CobjSurface, OpenedBoxStartsAtTheUnitHoldingIt)
{
    // For the 64 x 64 tiles the box starts at (70, 60), so its unit is 70 / 64 = 1 across and 60 /
    // 64 = 0 down. Its last row is 67, which lies in tile row 1, so it spans two rows of units.
    // One step across is 64 * 64 * 32 bits, or 16384 bytes.
    const struct {
        const char* name;
        uint32_t layout;
        uint32_t size;
        cobj_box box;
        int32_t x_step_bits;
        uint32_t origin[2];  // in units
        bool rows;           // the box spans two rows of units
    } cases[] = {
        {"linear", COBJ_LAYOUT_LINEAR, 40, {5, 6, 0, 3, 2, 1}, 32, {5, 6}, true},
        {"linear single row", COBJ_LAYOUT_LINEAR, 40, {5, 6, 0, 3, 1, 1}, 32, {5, 6}, false},
        {"16 x 16 tiles", COBJ_LAYOUT_TILED_16, 40, {17, 33, 0, 2, 1, 1}, 16 * 16 * 32, {1, 2}, false},
        {"64 x 64 tiles", COBJ_LAYOUT_ADAPTIVE_64, 128, {70, 60, 0, 2, 8, 1}, 64 * 64 * 32, {1, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cobj_surface* surface = Surface(c.size, c.size, Rgba8(c.layout));
        ASSERT_NE(nullptr, surface);
        const cobj_plane& plane = cobj_surface_instance_body(surface->instance)->planes[0];
        const cobj_plane_request request{surface->instance, c.box, 0};
        cobj_cpu_image image{};
        cobj_memory_copy* mapping = nullptr;
        ASSERT_EQ(0, cobj_plane_open_cpu_image(&request, &image, &mapping));
        EXPECT_EQ(c.x_step_bits, image.x_step_bits);
        EXPECT_EQ(static_cast<uint64_t>(c.x_step_bits / 8), image.x_step_bytes);
        // A box inside one row of units has no second row to step to, so its row step is 0 and not
        // the plane's stride. This also applies to tiled surfaces, where the box at (17, 33) stays
        // in one row of tiles.
        EXPECT_EQ(c.rows ? plane.row_stride * 8 : 0, image.y_step_bits);
        EXPECT_EQ(c.origin[0], image.origin[0]);
        EXPECT_EQ(c.origin[1], image.origin[1]);
        EXPECT_EQ(Rgba8(c.layout), image.format);
        EXPECT_EQ(reinterpret_cast<uint64_t>(mapping->mapping.cpu), image.base) << "no lead for positive strides";
        // The base is the unit that holds the box's start.
        *reinterpret_cast<uint8_t*>(image.base) = 0xA5;
        cobj_memory_copy_mark_written(mapping);
        cobj_memory_copy_release(mapping);
        const std::vector<uint8_t> bytes = ReadPlane(surface->instance, 0);
        const uint64_t unit_bytes = static_cast<uint64_t>(c.x_step_bits / 8);
        // The marker went in through image.base, and here it is looked up by the plane's own
        // arithmetic: tile row times stride plus tile column times unit size. This ties the
        // reported origin and the base address together.
        EXPECT_EQ(0xA5, bytes[c.origin[1] * static_cast<uint64_t>(plane.row_stride) + c.origin[0] * unit_bytes]);
        cobj_surface_release(surface);
    }
}

TEST_F(CobjSurface, BlockScaleCountsLayoutUnits)
{
    cobj_surface* small = Surface(48, 128, Rgba8());
    cobj_surface* big = Surface(64, 64, Rgba8());
    ASSERT_NE(nullptr, small);
    ASSERT_NE(nullptr, big);
    // The layout comes from the format argument and not from the surface, both of which are
    // linear. Results round down: 200 / 64 gives 3 and 200 / 16 gives 12. The adaptive layout
    // divides by 64 on the 64 x 64 surface but by 16 on the one 48 wide, although that one is 128
    // high.
    const struct {
        cobj_surface* surface;
        uint32_t layout;
        uint32_t value;
        uint32_t scaled;
    } cases[] = {
        {big, COBJ_LAYOUT_ADAPTIVE_64, 200, 3},   {small, COBJ_LAYOUT_ADAPTIVE_64, 200, 12},
        {big, COBJ_LAYOUT_TILED_16, 200, 12},     {big, COBJ_LAYOUT_TILED_32X4, 200, 50},
        {big, COBJ_LAYOUT_TILED_64, 200, 50},     {big, COBJ_LAYOUT_LINEAR, 200, 200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.scaled, cobj_surface_instance_block_scale(c.surface->instance, Rgba8(c.layout), c.value))
            << "layout " << c.layout << " width " << cobj_surface_instance_body(c.surface->instance)->width;
    }
    cobj_surface_release(small);
    cobj_surface_release(big);
}

// Planes are laid out as the tiled addressing walks them: rows of a
// power-of-two count of tiles, and layers whose count is a power of two.
// A 100 x 40 plane of 4-byte texels in 16 x 16 tiles has 8 tiles per row
// (1 KiB each) and 4 tile rows, so a 32 KiB layer.
TEST_F(CobjSurface, PlanesFollowTheTiledAddressing)
{
    // More of the rounding: three layers take the room of four, 4 * 32768 bytes. A surface 48 wide
    // needs 3 tiles per row but gets 4, hence 4096 bytes. The linear row of 100 * 4 = 400 bytes
    // becomes 512, and 40 such rows make 20480. A single layer reports a layer stride of 0.
    const struct {
        const char* name;
        uint32_t width, height, layers, layout;
        int32_t row_stride;
        int64_t layer_stride;
        uint64_t size;
    } cases[] = {
        {"16x16 tiles", 100, 40, 1, COBJ_LAYOUT_TILED_16, 8192, 0, 32768},
        {"three layers", 100, 40, 3, COBJ_LAYOUT_TILED_16, 8192, 32768, 4 * 32768},
        {"64x64 tiles", 128, 64, 1, COBJ_LAYOUT_ADAPTIVE_64, 2 * 16384, 0, 32768},
        // Below 64 texels 16 x 16 tiles, 4 x 4 of them: rows of 4 KiB.
        {"below 64, 16x16 tiles", 48, 48, 1, COBJ_LAYOUT_ADAPTIVE_64, 4096, 0, 16384},
        {"linear", 100, 40, 1, COBJ_LAYOUT_LINEAR, 512, 0, 20480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cobj_surface* surface = Surface(c.width, c.height, Rgba8(c.layout), c.layers);
        ASSERT_NE(nullptr, surface);
        const cobj_plane& plane = cobj_surface_instance_body(surface->instance)->planes[0];
        EXPECT_EQ(c.row_stride, plane.row_stride);
        EXPECT_EQ(c.layer_stride, plane.layer_stride);
        EXPECT_EQ(c.size, plane.size);
        EXPECT_EQ(0u, plane.origin);
        cobj_surface_release(surface);
    }
}

// Asking twice with the same flags returns the same heap, and one more flag bit gives another. The
// header test above relies on this when it looks up the two heaps by flags and compares pointers
// with those the instance holds.
TEST_F(CobjSurface, SameFlagsShareAHeap)
{
    cmem_heap* a = nullptr;
    cmem_heap* b = nullptr;
    cmem_heap* c = nullptr;
    ASSERT_EQ(0, cobj_heap_for_flags(&a, context, kSurfaceHeapFlags));
    ASSERT_EQ(0, cobj_heap_for_flags(&b, context, kSurfaceHeapFlags));
    ASSERT_EQ(0, cobj_heap_for_flags(&c, context, kSurfaceHeapFlags | COBJ_HEAP_HEADER_FLAG));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

// Inherits the module setup and the Surface helper, so texture tests can build their levels on the
// same context.
class CobjTexture : public CobjSurface {
protected:
    // Creates an empty container: the description gives size, format and level count, but no
    // surface is attached to any level yet. On failure it records an error and returns what the
    // create call left in the pointer, so the caller has to check it or rely on the creation
    // working.
    cobj_texture* Texture(uint32_t w, uint32_t h, uint32_t levels, cobj_format format, uint8_t dims = 2)
    {
        cobj_texture* texture = nullptr;
        const cobj_texture_desc desc{{w, h, 1}, format, levels, 1};
        EXPECT_EQ(0, cobj_texture_create(&texture, context, dims, &desc));
        return texture;
    }
};

// One completeness case: a complete texture is damaged in one way and the check has to return
// exactly the expected bit mask, so a case also fails if a bit too many is reported. The lambdas
// capture nothing, because they have to convert to a plain function pointer, and get all they need
// as arguments.
struct CheckCase {
    const char* name;
    uint32_t expected;
    // Changes a complete two-level 16x16 texture so that the check fails.
    void (*spoil)(cobj_texture* texture, cobj_surface* level0, cobj_surface* level1, cctx_context* context);
};

// A free function and not a fixture method, because the case lambdas that call it have no access
// to the fixture and only receive the context. It makes a square surface of one layer, and the
// caller releases it.
cobj_surface* MakeLevel(cctx_context* context, uint32_t size, cobj_format format)
{
    const cobj_size extent{size, size, 1};
    return cobj_surface_create(context, kSurfaceHeapFlags, &extent, format, 0);
}

TEST_F(CobjTexture, CompletenessCheckReportsTheDocumentedBits)
{
    const CheckCase cases[] = {
        {"complete", 0, [](cobj_texture*, cobj_surface*, cobj_surface*, cctx_context*) {}},
        {"more levels than the size has", 64,
         [](cobj_texture* t, cobj_surface*, cobj_surface*, cctx_context*) { cobj_texture_set_lod_range(t, 0, 5 * 64); }},
        {"level extent differs", 2,
         [](cobj_texture* t, cobj_surface*, cobj_surface*, cctx_context*) {
             // Reads the view back, shrinks its width from 8 to 4 and stores it again.
             // cobj_texture_get_view hands out a reference in view.instance, which is why this
             // case releases it and those using cobj_surface_view_init do not.
             cobj_surface_view view{};
             cobj_texture_get_view(t, 1, &view);
             view.extent[0] = 4;
             cobj_texture_set_view(t, 1, &view);
             cobj_surface_instance_release(view.instance);
         }},
        {"level origin differs", 4,
         [](cobj_texture* t, cobj_surface*, cobj_surface*, cctx_context* context) {
             // The view takes the right half of a 16-texel surface: 8 + 8 = 16 stays inside and
             // the extent is the 8 x 8 that level 1 needs. Only the origin is wrong, so no bit but
             // 4 may appear. The container keeps the instance alive after the surface is released.
             cobj_surface* wide = MakeLevel(context, 16, Rgba8());
             cobj_surface_view view{};
             cobj_surface_view_init(&view, wide->instance);
             view.origin[0] = 8;
             view.extent[0] = 8;
             view.extent[1] = 8;
             cobj_texture_set_view(t, 1, &view);
             cobj_surface_release(wide);
         }},
        {"layout differs", 8,
         [](cobj_texture* t, cobj_surface*, cobj_surface*, cctx_context* context) {
             cobj_surface* tiled = MakeLevel(context, 8, Rgba8(1));
             cobj_texture_set_level_surface(t, 1, tiled);
             cobj_surface_release(tiled);
         }},
        {"format incompatible", 16,
         [](cobj_texture* t, cobj_surface*, cobj_surface*, cctx_context* context) {
             cobj_surface* other = MakeLevel(context, 8, Rgba8(0, 44));
             cobj_texture_set_level_surface(t, 1, other);
             cobj_surface_release(other);
         }},
        {"view outside the instance, expected extent", 32,
         [](cobj_texture* t, cobj_surface*, cobj_surface*, cctx_context* context) {
             // The view claims the 8 x 8 that level 1 should have, over an instance of only 4 x 4.
             // The extent is as expected, so the check reports just the 32 for reaching outside.
             cobj_surface* small = MakeLevel(context, 4, Rgba8());
             cobj_surface_view view{};
             cobj_surface_view_init(&view, small->instance);
             view.extent[0] = 8;
             view.extent[1] = 8;
             cobj_texture_set_view(t, 1, &view);
             cobj_surface_release(small);
         }},
        {"view outside the instance, other extent", 34,
         [](cobj_texture* t, cobj_surface*, cobj_surface*, cctx_context* context) {
             // A 6 x 6 view is wrong twice: it reaches past the 4 x 4 instance, which gives 32,
             // and it is not the 8 x 8 expected of level 1, which adds 2.
             cobj_surface* small = MakeLevel(context, 4, Rgba8());
             cobj_surface_view view{};
             cobj_surface_view_init(&view, small->instance);
             view.extent[0] = 6;
             view.extent[1] = 6;
             cobj_texture_set_view(t, 1, &view);
             cobj_surface_release(small);
         }},
        // sRGB-ness belongs to the id, so a linear level under an sRGB
        // container is always of another id as well.
        {"sRGB container, linear level", 128 | 16,
         [](cobj_texture* t, cobj_surface*, cobj_surface*, cctx_context*) {
             const uint32_t identity[4] = {0, 1, 2, 3};
             cobj_texture_set_format(t, cobj_format_make(43, identity, 16, 0));
         }},
    };
    // Each case gets a fresh complete texture of 16 x 16 and 8 x 8 levels with the range 0 to 64,
    // which covers both levels, so the damage of one case does not reach the next. The first case
    // damages nothing and proves that this starting point reports 0.
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        cobj_texture* texture = Texture(16, 16, 2, Rgba8());
        cobj_surface* level0 = MakeLevel(context, 16, Rgba8());
        cobj_surface* level1 = MakeLevel(context, 8, Rgba8());
        cobj_texture_set_level_surface(texture, 0, level0);
        cobj_texture_set_level_surface(texture, 1, level1);
        cobj_texture_set_lod_range(texture, 0, 64);
        c.spoil(texture, level0, level1, context);
        EXPECT_EQ(c.expected, cobj_texture_check(texture));
        cobj_texture_release(texture);
        cobj_surface_release(level1);
        cobj_surface_release(level0);
    }
}

// An instance has room for one filler allocation per level up to 31, and
// the container keeps its level count in a byte: a container of more
// levels is refused rather than built over them.
TEST_F(CobjTexture, MoreLevelsThanAnInstanceHoldsAreRefused)
{
    for (uint32_t levels : {32u, 256u}) {
        SCOPED_TRACE(levels);
        cobj_texture* texture = reinterpret_cast<cobj_texture*>(this);
        // A width of 2^30 has 31 levels, from 2^30 down to 1, so 31 is the largest count that the
        // size itself allows. The other refused count, 256, would become 0 if stored in a byte
        // without a check.
        const cobj_texture_desc desc{{1u << 30, 1, 1}, Rgba8(), levels, 1};
        EXPECT_EQ(3, cobj_texture_create(&texture, context, COBJ_DIMS_2D, &desc));
        EXPECT_EQ(nullptr, texture);
    }
    cobj_texture* most = Texture(1u << 30, 1, 31, Rgba8());
    ASSERT_NE(nullptr, most);
    EXPECT_EQ(31u, most->level_count);
    cobj_texture_release(most);
}

TEST_F(CobjTexture, OneTexelTwoLevelsIsIncomplete)
{
    // A 1 x 1 texture has a single level, but the range up to 64 asks for a second. The result is
    // the same bit 64 as in the table above, here without any surface attached to a level.
    cobj_texture* texture = Texture(1, 1, 2, Rgba8());
    cobj_texture_set_lod_range(texture, 0, 64);
    EXPECT_EQ(64u, cobj_texture_check(texture));
    cobj_texture_release(texture);
}

// Builds an instance from a container with no level surface, so the descriptor's address field is
// 0 while its type, format and size fields are still filled in. It then checks when a swizzle
// change makes the container build its instance again.
TEST_F(CobjTexture, EmptyContainerBuildsADescriptorAtAddressZero)
{
    const uint32_t selectors[4] = {4, 4, 4, 5};
    cobj_texture* texture = Texture(1, 1, 1, cobj_format_make(256, selectors, 16, 0), COBJ_DIMS_2D);
    cobj_surface_instance* instance = cobj_texture_get_instance(texture);
    ASSERT_NE(nullptr, instance);
    // The braces passed to cobj_texture_descriptor_field give the 64-bit word, the first bit and
    // the number of bits. For example {1, 16, 14} reads 14 bits from bit 16 of the second word,
    // which hold the width less one.
    const uint64_t* d = cobj_texture_instance_of(instance)->descriptors[0];
    EXPECT_EQ(0u, cobj_texture_descriptor_field(d, {0, 0, 48}));
    EXPECT_EQ(COBJ_TEXTURE_TYPE_2D, cobj_texture_descriptor_field(d, {1, 0, 3}));
    EXPECT_EQ(23u, cobj_texture_descriptor_field(d, {1, 3, 8}));  // hardware code of id 256
    EXPECT_EQ(0u, cobj_texture_descriptor_field(d, {1, 16, 14}));  // width - 1
    EXPECT_EQ(1u, cobj_texture_descriptor_field(d, {1, 62, 1}));   // opaque element
    EXPECT_EQ(1u, cobj_texture_descriptor_field(d, {1, 63, 1}));   // identity swizzle
    // The same swizzle keeps the instance; another one drops it.
    const int32_t identity[4] = {0, 1, 2, 3};
    cobj_texture_set_swizzle(texture, identity);
    cobj_surface_instance* same = cobj_texture_get_instance(texture);
    EXPECT_EQ(instance, same);
    // Swaps channels 0 and 2. The old instance stops being current as soon as the swizzle is set,
    // not when the next one is asked for. It can still be read afterwards because the test holds a
    // reference to it.
    const int32_t swapped[4] = {2, 1, 0, 3};
    cobj_texture_set_swizzle(texture, swapped);
    EXPECT_EQ(0u, instance->is_current);
    cobj_surface_instance* rebuilt = cobj_texture_get_instance(texture);
    EXPECT_NE(instance, rebuilt);
    EXPECT_EQ(0u, cobj_texture_descriptor_field(cobj_texture_instance_of(rebuilt)->descriptors[0], {1, 63, 1}));
    cobj_surface_instance_release(rebuilt);
    cobj_surface_instance_release(same);
    cobj_surface_instance_release(instance);
    cobj_texture_release(texture);
}

}  // namespace

namespace {

// At file scope because the release callback is a lambda without captures, passed as a plain
// function pointer, and its argument is not used here. The test sets it to 0 before wrapping.
int g_wrap_releases = 0;

TEST_F(CobjSurface, WrappedMemoryKeepsTheCallersPlanes)
{
    // The wrapped surface has no memory of its own and uses the plane of this one, so the owner is
    // released last, after the wrapper is gone and its callback has been counted.
    cobj_surface* owner = Surface(16, 16, Rgba8());
    cobj_plane planes[4] = {};
    planes[0] = cobj_surface_instance_body(owner->instance)->planes[0];
    g_wrap_releases = 0;
    const cobj_wrap_desc desc{16, 16, 1, planes, 0, 0, 1, [](void*) { ++g_wrap_releases; }, nullptr};
    cobj_surface* wrapped = cobj_surface_wrap_memory(context, &desc, Rgba8(), 0);
    ASSERT_NE(nullptr, wrapped);
    EXPECT_EQ(0, wrapped->instance->version) << "defined contents are unversioned";
    EXPECT_EQ(0xF0, cobj_surface_instance_body(wrapped->instance)->clear_state);
    EXPECT_EQ(planes[0].memory.address, cobj_surface_instance_body(wrapped->instance)->planes[0].memory.address);
    // Like a wrapped instance, wrapped memory cannot be replaced by a fresh allocation, so the
    // take fails with 3. A null output pointer is accepted on this path.
    EXPECT_EQ(3, cobj_surface_take_instance(wrapped, nullptr));
    cobj_surface_release(wrapped);
    EXPECT_EQ(1, g_wrap_releases);
    cobj_surface_release(owner);
}

TEST_F(CobjSurface, ImageStorageCarvesInstancesOneAfterAnother)
{
    // Surfaces made for storage get their memory later, from a shared image. The order matters:
    // each instance is added so that the image can total the sizes, then the image allocates once,
    // and only then is each instance assigned its part of the block.
    cobj_storage_request request{{32, 32, 1}, {}};
    cobj_surface* level0 = cobj_surface_create_for_storage(context, kSurfaceHeapFlags, &request, Rgba8(), 0);
    request.extent = {16, 16, 1};
    cobj_surface* level1 = cobj_surface_create_for_storage(context, kSurfaceHeapFlags, &request, Rgba8(), 0);
    ASSERT_NE(nullptr, level1);
    EXPECT_EQ(1, cobj_surface_get_state_byte(level0));
    cobj_image* empty = cobj_image_create(context);
    // An image without instances has a total of 0, and allocating it succeeds without making a
    // block. A caller thus cannot take the result 0 as proof that there is memory.
    EXPECT_EQ(0, cobj_image_alloc(context, kSurfaceHeapFlags, empty)) << "nothing to allocate";
    EXPECT_EQ(nullptr, empty->planes[0].memory.block);
    cobj_image_release(empty);

    cobj_image* image = cobj_image_create(context);
    cobj_image_add_instance(image, level0->instance);
    cobj_image_add_instance(image, level1->instance);
    const cobj_surface_body* b0 = cobj_surface_instance_body(level0->instance);
    const cobj_surface_body* b1 = cobj_surface_instance_body(level1->instance);
    EXPECT_EQ(b0->planes[0].size + b1->planes[0].size, image->planes[0].data_total);
    ASSERT_EQ(0, cobj_image_alloc(context, kSurfaceHeapFlags, image));
    cobj_image_assign(level0->instance, image);
    cobj_image_assign(level1->instance, image);
    // Both levels share the image's address and differ only in offset: level 0 starts at 0 and
    // level 1 directly at the end of level 0. Code that reads a level therefore has to add the
    // plane's offset to the address.
    EXPECT_EQ(0u, b0->planes[0].offset);
    EXPECT_EQ(b0->planes[0].size, b1->planes[0].offset);
    EXPECT_EQ(image->planes[0].memory.address, b1->planes[0].memory.address);
    cobj_image_release(image);  // the instances hold it now
    cobj_surface_release(level1);
    cobj_surface_release(level0);
}

TEST_F(CobjTexture, StorageImageDescriptorBytes)
{
    cobj_surface* surface = Surface(128, 64, Rgba8());
    cobj_texture* texture = Texture(128, 64, 1, Rgba8());
    cobj_surface_view view{};
    cobj_surface_view_init(&view, surface->instance);
    uint8_t bytes[COBJ_IMAGE_DESCRIPTOR_BYTES];
    // The buffer is filled with 0xCD and compared in full, so a byte that the writer leaves out
    // shows up as a difference and does not pass as zero.
    memset(bytes, 0xCD, sizeof(bytes));
    cobj_image_descriptor_write(texture, &view, bytes, 0, 0);
    const cobj_plane& plane = cobj_surface_instance_body(surface->instance)->planes[0];
    uint64_t expected[4] = {};
    expected[0] = plane.memory.address + plane.offset + plane.origin;
    // Shifts are written as bit positions in the whole descriptor less the 64 of the first word.
    // Width and height are stored less one: 127 from bit 80 and 63 from bit 94, which directly
    // follows the 14 bits of the width.
    expected[1] = 1ull | (127ull << (80 - 64)) | (63ull << (94 - 64));
    // The stride is counted in 4-byte texels and starts at bit 119, so only 9 bits fit in the
    // second word. Bits beyond those continue in the third word, hence the shift right by 128 -
    // 119 = 9. A stride of 512 bytes gives 128, which fits in the second word entirely.
    const uint64_t stride_elements = static_cast<uint64_t>(plane.row_stride) / 4;
    expected[1] |= stride_elements << (119 - 64);
    expected[2] = stride_elements >> (128 - 119);
    uint8_t expected_bytes[COBJ_IMAGE_DESCRIPTOR_BYTES];
    memcpy(expected_bytes, expected, sizeof(expected_bytes));
    EXPECT_EQ(0, memcmp(expected_bytes, bytes, sizeof(bytes)));
    cobj_texture_release(texture);
    cobj_surface_release(surface);
}

TEST_F(CobjTexture, TexelBuffersOfWideRgbUseTheR32Codes)
{
    // A texel buffer with id 106 is described by single components: 100 texels of three make 300
    // elements, stored less one as 299. The 100 expected in the format field is a hardware code
    // and only happens to equal the texel count.
    const uint32_t identity[4] = {0, 1, 2, 5};
    cobj_texture* texture = Texture(100, 1, 1, cobj_format_make(106, identity, 16, 0), COBJ_DIMS_1D);
    cobj_texture_set_buffer(texture, 1);
    cobj_surface_instance* instance = cobj_texture_get_instance(texture);
    const uint64_t* d = cobj_texture_instance_of(instance)->descriptors[0];
    EXPECT_EQ(COBJ_TEXTURE_TYPE_BUFFER, cobj_texture_descriptor_field(d, {1, 0, 3}));
    EXPECT_EQ(100u, cobj_texture_descriptor_field(d, {1, 3, 8}));
    EXPECT_EQ(299u, cobj_texture_descriptor_field(d, {1, 16, 14}));
    cobj_surface_instance_release(instance);
    cobj_texture_release(texture);
}

TEST_F(CobjTexture, LevelsBelowTheirNominalSizeGetFillersInTheAlias)
{
    // 200 rows where 256 are nominal, 100 where 128 are.
    cobj_texture* texture = Texture(200, 200, 2, Rgba8());
    // The two levels come from separate surfaces, while the descriptor holds a single address. The
    // texture instance therefore maps both into one alias range, with fillers for the space
    // between a level's real and nominal size.
    cobj_surface* level0 = MakeLevel(context, 200, Rgba8());
    cobj_surface* level1 = MakeLevel(context, 100, Rgba8());
    cobj_texture_set_level_surface(texture, 0, level0);
    cobj_texture_set_level_surface(texture, 1, level1);
    cobj_texture_set_lod_range(texture, 0, 64);
    cobj_surface_instance* instance = cobj_texture_get_instance(texture);
    ASSERT_NE(nullptr, instance);
    cobj_texture_instance* built = cobj_texture_instance_of(instance);
    ASSERT_NE(nullptr, built->planes[0].alias.record) << "two levels in separate allocations are aliased";
    for (uint32_t level = 0; level < 2; ++level) {
        EXPECT_NE(0u, built->filler_size[level]) << level;
        EXPECT_NE(nullptr, built->filler[level].block) << level;
    }
    // The address field is 48 bits wide, so the alias address is masked to its low 48 bits before
    // comparing.
    EXPECT_EQ(built->planes[0].alias.address & ((1ull << 48) - 1),
              cobj_texture_descriptor_field(built->descriptors[0], {0, 0, 48}));
    // The level count is stored less one, so 1 means two levels. The next test reads the same
    // field.
    EXPECT_EQ(1u, cobj_texture_descriptor_field(built->descriptors[0], {1, 55, 4}));
    cobj_surface_instance_release(instance);
    cobj_texture_release(texture);
    cobj_surface_release(level1);
    cobj_surface_release(level0);
}

}  // namespace

namespace {

// Both level slots point at the same storage surface, which describes two levels in one piece of
// storage. With levels-as-array set, the instance uses slot 0's plane directly, so no alias is
// needed, unlike in the filler test above.
TEST_F(CobjTexture, LevelsAsArrayUseSlotZerosPlanesWithoutAlias)
{
    cobj_storage_request request{{32, 32, 1}, {}};
    request.storage.base_level = 0;
    request.storage.level_count = 2;
    request.storage.layer_count = 1;
    request.storage.face_count = 1;
    request.storage.size[0] = 32;
    request.storage.size[1] = 32;
    request.storage.size[2] = 1;
    cobj_surface* storage = cobj_surface_create_for_storage(context, kSurfaceHeapFlags, &request, Rgba8(), 0);
    ASSERT_NE(nullptr, storage);
    cobj_texture* texture = Texture(32, 32, 2, Rgba8());
    cobj_texture_set_level_surface(texture, 0, storage);
    cobj_texture_set_level_surface(texture, 1, storage);
    cobj_texture_set_lod_range(texture, 0, 64);
    // The return value tells whether the setting changed: 1 the first time, and 0 when the same
    // value is set again.
    EXPECT_EQ(1, cobj_texture_set_levels_as_array(texture, 1));
    EXPECT_EQ(0, cobj_texture_set_levels_as_array(texture, 1));
    cobj_surface_instance* instance = cobj_texture_get_instance(texture);
    ASSERT_NE(nullptr, instance);
    cobj_texture_instance* built = cobj_texture_instance_of(instance);
    // Compares pointers, not contents: the built instance refers to the plane inside the storage
    // surface and keeps no copy of it.
    EXPECT_EQ(&cobj_surface_instance_body(storage->instance)->planes[0], built->planes[0].plane);
    EXPECT_EQ(nullptr, built->planes[0].alias.record);
    const uint64_t* d = built->descriptors[0];
    EXPECT_EQ(31u, cobj_texture_descriptor_field(d, {1, 16, 14}));
    EXPECT_EQ(1u, cobj_texture_descriptor_field(d, {1, 55, 4})) << "two levels";
    EXPECT_EQ(1u, cobj_texture_descriptor_field(d, {2, 26, 4})) << "the container's LOD range";
    cobj_surface_instance_release(instance);
    cobj_texture_release(texture);
    cobj_surface_release(storage);
}

}  // namespace

namespace {

// Both extra buffers hang off the surface's instance. The test never releases them on their own,
// it only releases the surface.
TEST_F(CobjSurface, CrcAndCoarseZBuffersAreSizedAndFilled)
{
    cobj_surface* surface = Surface(64, 64, Rgba8());
    cobj_surface_instance* instance = surface->instance;
    cobj_crc_buffer* crc = nullptr;
    ASSERT_EQ(0, cobj_surface_instance_get_aux(instance, 32, &crc));
    ASSERT_NE(nullptr, crc);
    // Pitch ((64 + 127) * 8 & ~1023) / 128, over (64 + 63) & ~63 rows.
    EXPECT_EQ(8u, crc->row_pitch);
    EXPECT_EQ(512u, crc->size);
    cobj_crc_buffer* again = nullptr;
    ASSERT_EQ(0, cobj_surface_instance_get_aux(instance, 32, &again));
    EXPECT_EQ(crc, again) << "made once";
    cobj_crc_buffer* none = nullptr;
    EXPECT_EQ(3, cobj_surface_instance_get_aux(nullptr, 32, &none));

    // Asks for 256 bytes, each set to 0xA5. The buffer is mapped through its own memory with -1,
    // -1, since it is not part of the surface's planes and ReadPlane cannot reach it.
    ASSERT_EQ(0, cobj_surface_cz_buffer_resize(instance, 256, 0xA5));
    cobj_cz_buffer* cz = cobj_surface_instance_body(instance)->cz_buffer;
    ASSERT_NE(nullptr, cz->memory.block);
    cobj_memory_copy* map = nullptr;
    const cobj_memory_range whole{&cz->memory, -1, -1};
    ASSERT_EQ(0, cobj_memory_copy_create(&map, instance, &whole));
    for (uint64_t i = 0; i < 256; ++i) {
        ASSERT_EQ(0xA5, map->mapping.cpu[i]) << i;
    }
    cobj_memory_copy_release(map);
    cobj_surface_release(surface);
}

}  // namespace
