// Tile modes, coarse-Z geometry and buffers, and the tile table's extent and
// header.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "gles/cframe/jobs/cframe_chains.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cframe/tests/dispatch_fixture.h"

namespace layers_test {

using cframe_test::Dispatcher;

// With every other count at 1, going from 1 to 2 to 4 samples takes the mode from 7 to 6 to 5, so
// each doubling costs one step. Five targets also land on 5, which covers a count that is no power
// of two, and the heaviest row reaches mode 0.
TEST(TileMode, HalvesUntilTheTileBufferHoldsIt)
{
    const uint32_t cases[][5] = {
        // samples, targets, words per pixel, extra, mode
        {1, 1, 1, 1, 7}, {4, 1, 1, 1, 5}, {1, 8, 4, 1, 3}, {2, 1, 1, 1, 6}, {1, 5, 1, 1, 5}, {16, 8, 4, 8, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c[0] << "," << c[1] << "," << c[2] << "," << c[3]);
        EXPECT_EQ(c[4], cframe_pick_tile_mode(c[0], c[1], c[2], c[3]));
    }
    // Mode 7 is the largest tile, 128 x 64 pixels. Mode 8 is past the range and must give 0 for
    // both sides rather than a larger tile.
    EXPECT_EQ(128u, cframe_tile_width(7));
    EXPECT_EQ(64u, cframe_tile_height(7));
    EXPECT_EQ(0u, cframe_tile_width(8));
    EXPECT_EQ(0u, cframe_tile_height(8));
}

// The sizes follow from rounding each side up to 128 pixels and giving each row one byte per 32
// pixels. For 1920 x 1080 in mode 0 the pitch is 1920 / 32 = 60 and the height 1152. Mode 1
// doubles the height first (2160 becomes 2176), and mode 2 doubles the width as well, for a pitch
// of 120. A single pixel still takes a whole 128 x 128 block, while an empty area takes nothing.
TEST(CoarseZ, PitchAndSizeOfTheArea)
{
    const uint32_t cases[][5] = {
        // width, height, target mode, pitch, size
        {1920, 1080, 0, 60, 60 * 1152},
        {1920, 1080, 2, 120, 120 * 2176},
        {1920, 1080, 1, 60, 60 * 2176},
        {1, 1, 0, 4, 4 * 128},
        {0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c[0] << "x" << c[1] << " mode " << c[2]);
        const cframe_cz_layout layout = cframe_cz_layout_for(c[0], c[1], c[2]);
        EXPECT_EQ(c[3], layout.pitch);
        EXPECT_EQ(c[4], layout.size);
    }
}

// Builds the 16 bytes that the extent code reads. x and y are the last pixel covered, not the
// size, so 63 stands for 64 pixels or 8 tiles. The bytes not written here stay 0, which the table
// needs at byte 4.
std::vector<uint8_t> Viewport(uint16_t x, uint16_t y, uint8_t mode)
{
    std::vector<uint8_t> bytes(16, 0);
    memcpy(&bytes[0], &x, 2);
    memcpy(&bytes[2], &y, 2);
    // The same corner is stored a second time, because the extent is refused when the two copies
    // differ.
    memcpy(&bytes[8], &x, 2);
    memcpy(&bytes[10], &y, 2);
    bytes[13] = mode;
    return bytes;
}

// Tiles are 8 x 8 pixels, and a partly covered tile counts whole. Viewport(72, 16) is 73 x 17
// pixels, so 10 x 3 tiles, and the odd 3 goes up to 4 for a total of 40. The result is the count
// for one layer, while the upper limit applies to all layers together: 32 x 16 = 512 passes and 33
// x 16 = 528 gives 0. Seven tiles across give 0 although 8 would pass, so that check comes before
// the rounding.
TEST(TileTable, BuiltOnlyForSmallTileCounts)
{
    const struct {
        const char* name;
        std::vector<uint8_t> viewport;
        uint32_t layers;
        uint32_t tiles;
    } cases[] = {
        {"8 x 2 tiles, one layer", Viewport(63, 15, 0), 1, 16},
        {"64 layers make 1024", Viewport(63, 15, 0), 64, 0},
        {"7 tiles across", Viewport(55, 15, 0), 1, 0},
        {"one tile down", Viewport(63, 7, 0), 1, 0},
        {"odd counts round up", Viewport(72, 16, 0), 1, 10 * 4},
        {"32 layers of 16", Viewport(63, 15, 0), 32, 16},
        {"33 layers of 16", Viewport(63, 15, 0), 33, 0},
        {"mode above 7", Viewport(63, 15, 8), 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.tiles, cframe_tile_table_extent(c.viewport.data(), c.layers).tiles);
    }
    // Starting from a viewport that is accepted, one changed byte is enough to refuse it: first a
    // nonzero byte 4, then a second x of 62 against the first of 63.
    std::vector<uint8_t> offset = Viewport(63, 15, 0);
    offset[4] = 1;
    EXPECT_EQ(0u, cframe_tile_table_extent(offset.data(), 1).tiles);
    std::vector<uint8_t> unequal = Viewport(63, 15, 0);
    unequal[8] = 62;
    EXPECT_EQ(0u, cframe_tile_table_extent(unequal.data(), 1).tiles);

    // The product of the two arguments decides: it must be above 8 and at most 512. 3 x 171 = 513
    // just misses, and 2 x 256 = 512 just fits.
    const uint32_t bounds[][3] = {{1, 8, 0}, {1, 9, 1}, {1, 512, 1}, {1, 513, 0}, {3, 171, 0}, {2, 256, 1}};
    for (const auto& b : bounds) {
        EXPECT_EQ(static_cast<int>(b[2]), cframe_tile_table_wanted(b[0], b[1])) << b[0] << " x " << b[1];
    }
}

// Checks the header byte for byte, with values stored low byte first. The addresses are chosen so
// that their bytes differ, which makes a swapped or shifted byte show up in the comparison.
TEST(TileTable, HeaderBytes)
{
    const cframe_tile_extent extent = {8, 2, 16};
    uint8_t header[CFRAME_TILE_TABLE_HEADER_BYTES];
    // The pattern makes any byte that the fill leaves unwritten differ from the expected bytes,
    // including those that have to be 0.
    memset(header, 0xEE, sizeof(header));
    // The header's own address and the payload's are passed as plain numbers that are never
    // dereferenced here. The first is stored as 0x1234567820 and the second as 0xABCDEF0080, six
    // bytes each. F appears as 0x0180 at byte 6 and doubled, 768 or 0x0300, at byte 30.
    cframe_tile_table_fill_header(header, 0x1234567800ull, 0xABCDEF0000ull, 3, &extent);
    // F = (16 x 8 x 3 + 15) & ~15 = 384; the payload moves by (16 x 8 + 127) & ~127 = 128.
    const uint8_t expected[CFRAME_TILE_TABLE_HEADER_BYTES] = {
        0, 0, 16, 0, 1, 0, 0x80, 0x01,                         // 0..7
        0, 0, 0, 0, 0, 0, 0, 0,                                // 8..15
        0x20, 0x78, 0x56, 0x34, 0x12, 0x00, 0x20, 0x00,        // header + 32, flags
        0x80, 0x00, 0xEF, 0xCD, 0xAB, 0x00, 0x00, 0x03,        // payload + 128, F x 2
        3, 0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0};                   // layers, tx, ty
    EXPECT_EQ(0, memcmp(expected, header, sizeof(header)));
}

// Resizing a layer set clears the bits past the new count and, when asked,
// sets the bits it adds, whatever word they fall in; the bits it keeps are
// left as they were.
TEST(LayerBits, ResizeClearsPastTheCountAndSetsOnlyTheAddedBits)
{
    struct Case {
        const char* what;
        uint32_t start_count;
        uint32_t start_words[CFRAME_LAYER_WORDS];
        uint32_t count;
        int set_new;
        uint32_t words[CFRAME_LAYER_WORDS];
    };
    // Growing from 30 to 70 sets bits 30 and 31, so 0x15555555 becomes 0xD5555555, then all of
    // word 1 and bits 64 to 69, which are 0x3F. Shrinking from 70 to 33 leaves just bit 32, the
    // lowest of word 1. Asking for 1000 stops at 256, so bits 250 to 255 are added, the top six of
    // word 7.
    const Case cases[] = {
        {"grow from empty across a word", 0, {}, 40, 1, {0xFFFFFFFFu, 0xFFu}},
        {"grow keeps the kept bits", 30, {0x15555555u}, 70, 1, {0xD5555555u, 0xFFFFFFFFu, 0x3Fu}},
        {"grow without setting", 3, {0x5u}, 64, 0, {0x5u, 0}},
        {"shrink inside a word", 70, {0xFFFFFFFFu, 0xFFFFFFFFu, 0x3Fu}, 33, 1, {0xFFFFFFFFu, 0x1u}},
        {"shrink to a word boundary", 64, {0xFFFFFFFFu, 0x80000001u}, 32, 0, {0xFFFFFFFFu}},
        {"shrink to nothing", 5, {0x1Fu}, 0, 1, {}},
        {"past the largest count", 250, {0xF0F0F0F0u}, 1000, 1, {0xF0F0F0F0u, 0, 0, 0, 0, 0, 0, 0xFC000000u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cframe_layer_bits bits{};
        // The starting words are copied in directly, so a fault in the resize cannot hide in the
        // way the start was built.
        memcpy(bits.words, c.start_words, sizeof(bits.words));
        bits.bit_count = c.start_count;
        cframe_layer_bits_resize(&bits, c.count, c.set_new);
        // The stored count is capped too, so later code can use it as a bound for the words.
        EXPECT_EQ(c.count < CFRAME_MAX_LAYERS ? c.count : CFRAME_MAX_LAYERS, bits.bit_count);
        for (uint32_t w = 0; w < CFRAME_LAYER_WORDS; ++w) {
            EXPECT_EQ(c.words[w], bits.words[w]) << "word " << w;
        }
    }
    // A fill gives every bit below the count the same value, unlike a resize, which leaves the
    // kept ones alone. The earlier fill of 37 also shows that bits 35 and 36 do not survive the
    // smaller count: word 1 ends as 0x7, bits 32 to 34.
    cframe_layer_bits bits{};
    cframe_layer_bits_fill(&bits, 37, 1);
    cframe_layer_bits_fill(&bits, 35, 0);
    EXPECT_EQ(0u, bits.words[0] | bits.words[1]) << "a fill of 0 clears the kept bits too";
    cframe_layer_bits_fill(&bits, 35, 1);
    EXPECT_EQ(0xFFFFFFFFu, bits.words[0]);
    EXPECT_EQ(0x7u, bits.words[1]);
}

// Gives each test a manager with one colour target. Tests call Make themselves because the
// target's size is part of what they check.
class Layers : public Dispatcher {
protected:
    void TearDown() override
    {
        // The manager was created from the fixture's context, so it goes before the base class
        // tears down. Tests that destroy their managers in a loop leave null here.
        cframe_manager_destroy(manager);
        Dispatcher::TearDown();
    }
    // The target's object is a static int with no reference count, so retaining and releasing it
    // has nothing to do.
    static void Retain(void*) {}
    static void Release(void*) {}
    // Overwrites the manager field, so a test that calls this again must first destroy the
    // previous manager. The ASSERT macros leave by a plain return, which requires a void function,
    // and so the result is handed over through the field.
    void Make(uint32_t width, uint32_t height)
    {
        manager = cframe_manager_create(context, 0, 4);
        ASSERT_NE(nullptr, manager);
        // Static, so its address stays valid after Make returns, for as long as the manager refers
        // to it.
        static int object = 0;
        const cframe_render_target target = {&object, Retain, Release, nullptr, width, height, 0, 0, nullptr};
        ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &target, 1, 0));
    }
    // Owned by the test until it is destroyed. A test that destroys it early sets it back to null
    // so that TearDown does not destroy it twice.
    cframe_manager* manager = nullptr;
};

// No layer brings a coarse-Z buffer here, so the set-up has to supply one. Functions 3 and 1 give
// direction 0 and a buffer of 0xFF bytes, while 6 and 4 give direction 1 and zeros.
TEST_F(Layers, FallbackCoarseZBufferIsFilledByCompareDirection)
{
    const struct {
        uint32_t func;
        uint32_t direction;
        uint8_t fill;
    } cases[] = {{3, 0, 0xFF}, {1, 0, 0xFF}, {6, 1, 0}, {4, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.func);
        Make(1920, 1080);
        manager->cz_state.cz_enable = 1;
        manager->cz_state.cz_func = c.func;
        ASSERT_EQ(0, cframe_manager_setup_layers(manager));
        const cframe_layer_record& layer0 = manager->layer_records[0];
        EXPECT_EQ(1u, layer0.cz_enabled);
        EXPECT_EQ(c.direction, layer0.cz_direction);
        EXPECT_EQ(60u, layer0.cz_pitch);
        // 60 bytes a row times 1152 rows, the same layout as the mode 0 case of the size test.
        EXPECT_EQ(69120u, layer0.cz_size);
        ASSERT_NE(0u, layer0.cz_address);
        EXPECT_EQ(0u, layer0.cz_address % CFRAME_CZ_ALIGNMENT);
        // The buffer's GPU address is also readable by the CPU, so the first and last bytes can be
        // checked to show that the fill covers the full 69120 bytes.
        const auto* buffer = reinterpret_cast<const uint8_t*>(layer0.cz_address);
        EXPECT_EQ(c.fill, buffer[0]);
        EXPECT_EQ(c.fill, buffer[69119]);
        // Layers without their own share the one buffer of the frame.
        const uint64_t first = layer0.cz_address;
        ASSERT_EQ(0, cframe_manager_setup_layers(manager));
        EXPECT_EQ(first, manager->layer_records[0].cz_address);
        // Each case needs a fresh manager, since the buffer made for one compare direction would
        // otherwise be found again by the next.
        cframe_manager_destroy(manager);
        manager = nullptr;
    }
}

// The first set-up runs with coarse Z off. The second has it enabled but with one_bin set, which
// overrides the request.
TEST_F(Layers, NoCoarseZWithoutEnableOrInOneBin)
{
    Make(64, 64);
    EXPECT_EQ(0, cframe_manager_setup_layers(manager));
    EXPECT_EQ(0u, manager->layer_records[0].cz_enabled);
    manager->cz_state.cz_enable = 1;
    manager->cz_state.cz_func = 3;
    manager->one_bin = 1;
    EXPECT_EQ(0, cframe_manager_setup_layers(manager));
    EXPECT_EQ(0u, manager->layer_records[0].cz_enabled);
    // The set-up writes the refusal back into the manager's state, function 255 and enable 0, so
    // code that reads cz_state afterwards agrees with the layer records.
    EXPECT_EQ(255u, manager->cz_state.cz_func);
    EXPECT_EQ(0, manager->cz_state.cz_enable);
}

// A 0 x 0 target has a coarse-Z size of 0, so there is nothing to allocate. The set-up reports 2
// and leaves both the layer's address and the manager's at 0.
TEST_F(Layers, ZeroAreaHasNoCoarseZBuffer)
{
    Make(0, 0);
    manager->cz_state.cz_enable = 1;
    manager->cz_state.cz_func = 3;
    EXPECT_EQ(2, cframe_manager_setup_layers(manager));
    EXPECT_EQ(0u, manager->layer_records[0].cz_address);
    EXPECT_EQ(0u, manager->cz_buffer_address);
}

// The zero-sized target with coarse Z on makes the layer set-up fail, and prepare_submit passes
// its status 2 on. The fresh mark must survive that, or the next attempt would skip giving the
// layer its region.
TEST_F(Layers, PrepareSubmitKeepsTheFreshLayersWhenTheSetUpFails)
{
    Make(0, 0);
    manager->cz_state.cz_enable = 1;
    manager->cz_state.cz_func = 3;
    cframe_layer_bits_resize(&manager->layer_used, 1, 1);
    EXPECT_EQ(2, cframe_manager_prepare_submit(manager));
    EXPECT_EQ(1, cframe_layer_bits_test(&manager->layer_refresh, 0)) << "the layer still takes a fresh region";
    manager->cz_state.cz_enable = 0;
    // Shrinking to nothing and growing back without setting clears the layer's used bit, since a
    // resize to the same count would keep it.
    cframe_layer_bits_resize(&manager->layer_used, 0, 0);
    cframe_layer_bits_resize(&manager->layer_used, 1, 0);
    EXPECT_EQ(0, cframe_manager_prepare_submit(manager));
    EXPECT_EQ(1, cframe_layer_bits_test(&manager->layer_refresh, 0)) << "a layer without work stays fresh";
}

// Each layer that the render list used and that starts afresh takes its
// region of the list's tiler-heap chunk and is no longer fresh; a layer
// without work keeps its turn.  Before the list has taken its chunk, the
// tiler chain that takes it gives those layers their region; a region
// taken is not taken again while the layer holds it.
TEST_F(Layers, UsedLayersTakeTheRenderListsHeapRegionOnce)
{
    Make(64, 64);
    ASSERT_EQ(0, cframe_manager_set_layer_count(manager, 3));
    cframe_layer_bits_fill(&manager->layer_used, 3, 0);
    // 0x5 marks layers 0 and 2 as used and leaves layer 1 without work, which is why the expected
    // refresh bits are 0, 1, 0.
    manager->layer_used.words[0] |= 0x5u;
    ASSERT_EQ(0, cframe_manager_prepare_submit(manager));
    const int refresh[3] = {0, 1, 0};
    for (uint32_t layer = 0; layer < 3; ++layer) {
        SCOPED_TRACE(layer);
        EXPECT_EQ(0u, manager->layer_records[layer].heap_region) << "the list has no chunk yet";
        EXPECT_EQ(refresh[layer], cframe_layer_bits_test(&manager->layer_refresh, layer));
    }
    // Making the heap context is what takes the list's chunk, so the regions still at 0 are filled
    // in here and not by another prepare_submit.
    ASSERT_NE(nullptr, cframe_make_heap_context(manager));
    cframe_gpu_range range = {};
    ASSERT_EQ(0, cframe_render_list_scratch_range(manager->frame, &range));
    ASSERT_NE(0u, range.start);
    // Both used layers share one region, which begins 128 bytes into the chunk. Layer 1 had no
    // work and stays at 0.
    const uint64_t region[3] = {range.start + 128, 0, range.start + 128};
    for (uint32_t layer = 0; layer < 3; ++layer) {
        EXPECT_EQ(region[layer], manager->layer_records[layer].heap_region) << layer;
    }

    // With the chunk taken, fresh layers take their region at once.
    cframe_layer_bits_fill(&manager->layer_refresh, 3, 1);
    for (uint32_t layer = 0; layer < 3; ++layer) {
        manager->layer_records[layer].heap_region = 0;
    }
    ASSERT_EQ(0, cframe_manager_prepare_submit(manager));
    for (uint32_t layer = 0; layer < 3; ++layer) {
        EXPECT_EQ(region[layer], manager->layer_records[layer].heap_region) << layer;
    }
    // The value 1 is a marker that no region would have. Layer 0 is no longer fresh, so
    // prepare_submit must leave the marker in place.
    manager->layer_records[0].heap_region = 1;
    ASSERT_EQ(0, cframe_manager_prepare_submit(manager));
    EXPECT_EQ(1u, manager->layer_records[0].heap_region);
}

// Reads a job's 8-byte link to the next job, where 0 means that none follows. Copying the bytes
// avoids any demand on the alignment of the field.
uint64_t Next(const uint8_t* job)
{
    uint64_t next;
    memcpy(&next, job + CFRAME_JOB_NEXT_OFFSET, sizeof(next));
    return next;
}

// Compares the whole header, so the bytes not set below must be 0 even though the memory comes
// from the frame. The address must be a multiple of the header's size.
TEST_F(Layers, NewJobHeaderCarriesTheFrameJobBits)
{
    Make(64, 64);
    uint8_t* header = nullptr;
    ASSERT_EQ(0, cframe_new_job_header(manager->frame, &header));
    ASSERT_NE(nullptr, header);
    EXPECT_EQ(0u, reinterpret_cast<uint64_t>(header) % CFRAME_JOB_HEADER_BYTES);
    uint8_t expected[CFRAME_JOB_HEADER_BYTES] = {};
    expected[16] = 4;
    expected[17] = 1;
    expected[32] = 0x2D;
    expected[33] = 6;
    EXPECT_EQ(0, memcmp(expected, header, sizeof(expected)));
    uint8_t* second = nullptr;
    ASSERT_EQ(0, cframe_new_job_header(manager->frame, &second));
    EXPECT_NE(header, second);
    EXPECT_EQ(0, memcmp(expected, header, sizeof(expected))) << "a later header leaves the first alone";
}

TEST_F(Layers, JobPairsLinkIntoTheChain)
{
    Make(64, 64);
    uint8_t* first = nullptr;
    ASSERT_EQ(0, cframe_new_job_header(manager->frame, &first));
    // The chain is entered as if three jobs were already in it and index 7 were the next free one,
    // so the pair must take 7 and 8.
    cframe_job_chain chain = {first, 7, 3, nullptr, 0, nullptr, 0};
    cframe_render_jobs jobs = {};
    ASSERT_EQ(0, cframe_manager_insert_job_pair(manager, &chain, &jobs));
    const uint8_t* a = reinterpret_cast<const uint8_t*>(Next(first));
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0u, reinterpret_cast<uint64_t>(a) % CFRAME_JOB_HEADER_BYTES);
    // The two jobs of a pair lie in one block, B directly after A, so B is found by adding the
    // size of A. A's link must hold the same address.
    const uint8_t* b = a + CFRAME_JOB_HEADER_BYTES;
    uint8_t expect_a[CFRAME_JOB_HEADER_BYTES] = {};
    expect_a[16] = 4;
    expect_a[17] = 1;
    expect_a[18] = 7;
    const uint64_t b_address = reinterpret_cast<uint64_t>(b);
    memcpy(expect_a + CFRAME_JOB_NEXT_OFFSET, &b_address, sizeof(b_address));
    expect_a[32] = 0x0C;
    expect_a[33] = 4;
    EXPECT_EQ(0, memcmp(expect_a, a, sizeof(expect_a)));
    uint8_t expect_b[CFRAME_JOB_PAIR_BYTES - CFRAME_JOB_HEADER_BYTES] = {};
    // Apart from its index, B is all zeros: it is a placeholder that gets its contents later, when
    // the tile table turns it into the bin sort.
    expect_b[18] = 8;
    EXPECT_EQ(0, memcmp(expect_b, b, sizeof(expect_b)));
    EXPECT_EQ(b, chain.last_job);
    // A pair moves both counters by two: the next index from 7 to 9 and the count from 3 to 5.
    EXPECT_EQ(9u, chain.next_index);
    EXPECT_EQ(5u, chain.job_count);
    EXPECT_EQ(b, jobs.tiler_payload);

    // A second pair follows the first's B; an empty chain starts with A.
    ASSERT_EQ(0, cframe_manager_insert_job_pair(manager, &chain, &jobs));
    const auto* a2 = reinterpret_cast<const uint8_t*>(Next(b));
    ASSERT_NE(nullptr, a2);
    EXPECT_EQ(9u, a2[18]);
    EXPECT_EQ(10u, a2[CFRAME_JOB_HEADER_BYTES + 18]);
    EXPECT_EQ(a2 + CFRAME_JOB_HEADER_BYTES, jobs.tiler_payload);
    EXPECT_EQ(7u, chain.job_count);
    // With no last job there is no link to write, and the indices start at 0, so B gets 1 and the
    // next free index is 2.
    cframe_job_chain empty = {nullptr, 0, 0, nullptr, 0, nullptr, 0};
    ASSERT_EQ(0, cframe_manager_insert_job_pair(manager, &empty, &jobs));
    EXPECT_EQ(2u, empty.job_count);
    EXPECT_EQ(2u, empty.next_index);
    EXPECT_EQ(1u, empty.last_job[18]);
}

// Only a busy render list gets a job pair: more than 2999 primitives in its
// work-ring slot or a hierarchy bit a draw asked for (the frame's own 256
// does not count), and neither an armed preserved tile buffer nor a list
// that must stay whole.  The pair's second job becomes the list's payload.
TEST_F(Layers, OnlyABusyRenderListGetsAJobPair)
{
    // Preserve state 1 is a request and does not stop the pair, while 2 is armed and does, even
    // when the primitives and the draw's bit both ask for one.
    const struct {
        const char* name;
        uint64_t primitives;
        uint32_t draw_flags;
        uint32_t preserve;
        uint8_t pinned;
        bool pair;
    } cases[] = {
        {"2999 primitives", 2999, 0, 0, 0, false},
        {"3000 primitives", 3000, 0, 0, 0, true},
        {"a draw's hierarchy bit", 0, 0x04, 0, 0, true},
        {"armed preserve state", 3000, 0x04, 2, 0, false},
        {"requested preserve state", 3000, 0, 1, 0, true},
        {"a list that stays whole", 3000, 0x04, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(64, 64);
        cframe_frame* frame = manager->frame;
        EXPECT_EQ(256u, frame->hierarchy_flags);
        uint8_t* first = nullptr;
        ASSERT_EQ(0, cframe_new_job_header(frame, &first));
        cframe_job_chain chain = {first, 2, 1, first, 0, nullptr, 0};
        // This first call has to come before the case's values are set, because frame->current,
        // which holds the pinned field, does not exist until a list is open.
        ASSERT_EQ(0, cframe_insert_job_pair_if_busy(manager, &chain)) << "opens a render list when none is";
        ASSERT_NE(nullptr, frame->current);
        EXPECT_EQ(1u, chain.job_count) << "an idle list needs no pair";
        frame->work_history[frame->work_index] = c.primitives;
        frame->hierarchy_flags |= c.draw_flags;
        manager->preserve_state = c.preserve;
        frame->current->pinned = c.pinned;
        ASSERT_EQ(0, cframe_insert_job_pair_if_busy(manager, &chain));
        // The chain starts with one job, so a pair brings the count to 3.
        EXPECT_EQ(c.pair ? 3u : 1u, chain.job_count);
        if (c.pair) {
            EXPECT_EQ(chain.last_job, frame->current->tiler_payload);
            EXPECT_EQ(reinterpret_cast<uint8_t*>(Next(first)) + CFRAME_JOB_HEADER_BYTES, chain.last_job);
        } else {
            // A refusal must leave no trace: no payload on the list and no link from the first
            // job.
            EXPECT_EQ(nullptr, frame->current->tiler_payload);
            EXPECT_EQ(0u, Next(first));
        }
        manager->preserve_state = 0;
        cframe_manager_destroy(manager);
        manager = nullptr;
    }
}

// What the tile table asked of the draw path's descriptor fetch.
struct Fetched {
    int calls = 0;
    uint32_t kind = 0;
    uint32_t input[3] = {};
    cframe_descriptor_slots slots = {};
    // Set by the test before the call and returned by RecordFetch, unlike the other members, which
    // the call fills in.
    int status = 0;
};
// The fetch callback has no argument through which a test could pass its own data, so the record
// is global. Each case resets it.
Fetched g_fetched;

// Stands in for the real fetch. It copies the input and slots because the pointers may not outlive
// the call, and it ignores the cache. The input is read as three words whatever the kind.
int RecordFetch(cstate_descriptor_cache*, uint32_t kind, const void* input, const cframe_descriptor_slots* slots)
{
    g_fetched.calls += 1;
    g_fetched.kind = kind;
    memcpy(g_fetched.input, input, sizeof(g_fetched.input));
    g_fetched.slots = *slots;
    return g_fetched.status;
}

uint32_t Low32(const uint8_t* at)
{
    uint32_t value = 0;
    memcpy(&value, at, sizeof(value));
    return value;
}

// A render job over the whole target of a busy list reads the tile table
// of its layer as its tile map: the table is made once per list (L x 64
// bytes of maps, then the header naming L, tiles across and down), the
// list's payload job becomes the bin sort over it (barrier, no prefetch,
// type 0, its package table at word 12) and the preserved tile buffer is
// committed.  A job with a tile map of its own, a list without payload or
// without the draw path's fetch, or a failed fetch change nothing or
// report it.
TEST_F(Layers, ATileTableMapsEachLayersRenderJobAndMakesThePayloadItsSort)
{
    // Registering returns the function that was in place. It is kept so that it can be put back at
    // the end, while each case registers its own choice.
    const cframe_descriptor_fetch_fn previous = cframe_descriptor_fetch_register(RecordFetch);
    struct Case {
        const char* name;
        bool payload;
        bool fetch;
        bool own_map;
        int fetch_status;
        int status;
        bool table;
    };
    // In the last case the table is made before the fetch fails, so it is still expected, together
    // with the fetch's status 2.
    const Case cases[] = {
        {"a busy list", true, true, false, 0, 0, true},
        {"no payload", false, true, false, 0, 0, false},
        {"no fetch", true, false, false, 0, 0, false},
        {"a map of its own", true, true, true, 0, 0, false},
        {"a fetch that fails", true, true, false, 2, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_fetched = {};
        g_fetched.status = c.fetch_status;
        cframe_descriptor_fetch_register(c.fetch ? RecordFetch : nullptr);
        Make(64, 16);
        ASSERT_EQ(0, cframe_manager_set_layer_count(manager, 3));
        cframe_frame* frame = manager->frame;
        ASSERT_EQ(0, cframe_frame_open_render_list(frame));
        cframe_render_list* list = frame->current;
        static int cache = 0;
        // The address of a static int is enough as a cache, since RecordFetch never looks at it.
        list->descriptor_cache = reinterpret_cast<cstate_descriptor_cache*>(&cache);
        uint8_t* first = nullptr;
        ASSERT_EQ(0, cframe_new_job_header(frame, &first));
        cframe_job_chain chain = {first, 2, 1, first, 0, nullptr, 0};
        cframe_render_jobs jobs = {};
        if (c.payload) {
            ASSERT_EQ(0, cframe_manager_insert_job_pair(manager, &chain, &jobs));
            // Puts the list in the state that cframe_insert_job_pair_if_busy leaves it in when it
            // adds a pair. Without it the table has no job to turn into its sort.
            list->tiler_payload = jobs.tiler_payload;
        }
        // 8 x 2 tiles of 8 x 8 over the whole 64 x 16 target, three layers.
        uint8_t* fbd = cframe_frame_job_memory(frame, CFRAME_JOB_HEADER_BYTES);
        ASSERT_NE(nullptr, fbd);
        const std::vector<uint8_t> viewport = Viewport(63, 15, 0);
        memcpy(fbd, viewport.data(), viewport.size());
        uint8_t* jobs_of_layers[2] = {};
        for (uint8_t*& job : jobs_of_layers) {
            ASSERT_EQ(0, cframe_new_job_header(frame, &job));
            // A job keeps just the low 32 bits of the descriptor's address at byte 40, so the
            // upper half must come from the job's own address. The two therefore have to lie in
            // the same 4 GB range.
            ASSERT_EQ(reinterpret_cast<uint64_t>(job) >> 32, reinterpret_cast<uint64_t>(fbd) >> 32);
            const uint32_t low = static_cast<uint32_t>(reinterpret_cast<uint64_t>(fbd));
            memcpy(job + 40, &low, sizeof(low));
        }
        // The layer number starts at bit 1 of this byte, so layer 2 is stored as 4.
        jobs_of_layers[1][50] = 2 << 1;  // layer 2
        if (c.own_map) {
            // The top bit of byte 39 says that the job already has a tile map.
            jobs_of_layers[0][39] |= 0x80;
        }
        manager->preserve_state = 2;
        // With all refresh bits cleared, the one found set for layer 2 afterwards must come from
        // building the table.
        cframe_layer_bits_fill(&manager->layer_refresh, manager->layer_count, 0);
        EXPECT_EQ(c.status, cframe_manager_build_tile_table(manager, jobs_of_layers[0], 0));
        if (!c.table) {
            EXPECT_EQ(nullptr, list->tile_table);
            // The unchanged cases must stop before the fetch. The job's map address stays 0, the
            // kept tile buffer stays armed at 2, and the flag bit is as the case set it.
            EXPECT_EQ(0, g_fetched.calls);
            EXPECT_EQ(2u, manager->preserve_state);
            EXPECT_EQ(c.own_map ? 0x80 : 0, jobs_of_layers[0][39] & 0x80);
            EXPECT_EQ(0u, Low32(jobs_of_layers[0] + 44));
            manager->preserve_state = 0;
            cframe_manager_destroy(manager);
            manager = nullptr;
            continue;
        }
        uint8_t* table = list->tile_table;
        ASSERT_NE(nullptr, table);
        EXPECT_EQ(0u, reinterpret_cast<uint64_t>(table) % CFRAME_TILE_TABLE_ENTRY_BYTES);
        // The header follows the maps of the three layers, 3 x 64 = 192 bytes into the table.
        const uint8_t* header = table + 3 * CFRAME_TILE_TABLE_ENTRY_BYTES;
        EXPECT_EQ(3u, Low32(header + 32));
        EXPECT_EQ(8u, Low32(header + 36));
        EXPECT_EQ(2u, Low32(header + 40));
        EXPECT_EQ(0x80, jobs_of_layers[0][39] & 0x80);
        EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uint64_t>(table)), Low32(jobs_of_layers[0] + 44));
        EXPECT_EQ(3u, manager->preserve_state) << "the kept tile buffer is committed";
        EXPECT_NE(0, cframe_layer_bits_test(&manager->layer_refresh, 2));
        // The payload: the bin sort of {L, tx, ty} from the table's header.
        ASSERT_EQ(1, g_fetched.calls);
        EXPECT_EQ(CFRAME_DESCRIPTOR_BIN_SORT, g_fetched.kind);
        EXPECT_EQ(3u, g_fetched.input[0]);
        EXPECT_EQ(8u, g_fetched.input[1]);
        EXPECT_EQ(2u, g_fetched.input[2]);
        uint8_t* sort = jobs.tiler_payload;
        EXPECT_EQ(sort, g_fetched.slots.fcp);
        ASSERT_NE(nullptr, g_fetched.slots.cmd);
        EXPECT_EQ(0u, reinterpret_cast<uint64_t>(g_fetched.slots.cmd) % 16);
        // The command's input and output slots are neighbours, 16 bytes apart, in memory aligned
        // to 16.
        EXPECT_EQ(g_fetched.slots.cmd + 16, g_fetched.slots.out_cmd);
        EXPECT_EQ(reinterpret_cast<uint64_t>(header) + 16, g_fetched.slots.package_table);
        EXPECT_EQ(reinterpret_cast<uint64_t>(table), g_fetched.slots.output);
        EXPECT_EQ(0u, sort[16]) << "a job of type 0";
        EXPECT_EQ(0x09, sort[17] & 0x09) << "barrier and no prefetch";
        EXPECT_EQ(1, sort[0] & 1) << "its command enabled";
        // The package table's address is written after a successful fetch. When the fetch fails
        // the word stays 0, although the job's type and flags have already been changed.
        EXPECT_EQ(c.status == 0 ? static_cast<uint32_t>(reinterpret_cast<uint64_t>(header)) : 0u, Low32(sort + 12));
        if (c.status == 0) {
            // The list's later layer jobs read their own layer's map.
            ASSERT_EQ(0, cframe_manager_build_tile_table(manager, jobs_of_layers[1], 0));
            EXPECT_EQ(1, g_fetched.calls) << "one table a list";
            EXPECT_EQ(0x80, jobs_of_layers[1][39] & 0x80);
            // Layer 2 reads its map 2 x 64 = 128 bytes into the same table, with no second fetch.
            EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uint64_t>(table + 2 * CFRAME_TILE_TABLE_ENTRY_BYTES)),
                      Low32(jobs_of_layers[1] + 44));
        }
        manager->preserve_state = 0;
        cframe_manager_destroy(manager);
        manager = nullptr;
    }
    // The registration is shared by the whole process, so the earlier function goes back for the
    // tests that run after this one.
    cframe_descriptor_fetch_register(previous);
}

}  // namespace layers_test
