/*
 * GoogleTest cases that check how bound buffers, uniform values and draw-state records are turned
 * into descriptor table entries. Most tests build small input lists by hand, run one fill or build
 * step, then read the packed bit fields back and compare them with worked-out values. Destinations
 * are often prefilled with a pattern, so a write outside the intended fields or entries shows up
 * as a mismatch. The tests that use the arena fixture take descriptor memory from its primary
 * chunk list, and pass an empty chunk list to force the out-of-memory result.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/pso/cstate_stage_resources.h"
#include "gles/cstate/tests/cstate_desc_arena_fixture.h"

namespace {

// Joins the two address fields of an entry into one 64-bit value. The high part is widened before
// the shift, because shifting a 32-bit value by 32 is undefined in C++.
uint64_t Address(const cstate_usharp& e)
{
    return gles_block_load(e, CSTATE_USHARP_ADDRESS_LOW) |
           static_cast<uint64_t>(gles_block_load(e, CSTATE_USHARP_ADDRESS_HIGH)) << 32;
}
// The size is split differently from the address: the high field starts at bit 16. A size of
// 0x40000000 is therefore held as 0x4000 in the high field and 0 in the low one.
uint64_t Size(const cstate_usharp& e)
{
    return gles_block_load(e, CSTATE_USHARP_SIZE_LOW) |
           static_cast<uint64_t>(gles_block_load(e, CSTATE_USHARP_SIZE_HIGH)) << 16;
}
uint64_t Address(const cstate_csharp& e)
{
    return gles_block_load(e, CSTATE_CSHARP_ADDRESS_LOW) |
           static_cast<uint64_t>(gles_block_load(e, CSTATE_CSHARP_ADDRESS_HIGH)) << 32;
}

TEST(CstateStageResources, CsharpReferenceInTheBindingDescriptor)
{
    cstate_sbd sbd;
    // A non-zero fill lets the test tell a field that was left alone from one that was cleared.
    memset(&sbd, 0x5A, sizeof(sbd));
    const cstate_sbd before = sbd;
    // Address 0 means there is no table: the descriptor stays byte for byte the same, and the
    // count of 3 is ignored too.
    cstate_sbd_set_csharp(0, 3, &sbd);
    EXPECT_EQ(0, memcmp(&before, &sbd, sizeof(sbd)));

    cstate_sbd_set_csharp(4096, 3, &sbd);
    // The address is stored divided by 16, so 4096 becomes 256, and the count is stored minus one,
    // so 3 becomes 2.
    EXPECT_EQ(256u, gles_block_load(sbd, CSTATE_SBD_CSHARP_ADDR));
    EXPECT_EQ(2u, gles_block_load(sbd, CSTATE_SBD_CSHARP_COUNT));
    // The neighbouring table references stay.
    EXPECT_EQ(gles_block_load(before, CSTATE_SBD_USHARP_ADDR), gles_block_load(sbd, CSTATE_SBD_USHARP_ADDR));
    EXPECT_EQ(gles_block_load(before, CSTATE_SBD_SSHARP_COUNT), gles_block_load(sbd, CSTATE_SBD_SSHARP_COUNT));

    // Only the low 32 address bits are held, in 16-byte units.
    cstate_sbd_set_csharp(0x1234567890ull, 16, &sbd);
    // The low 32 bits of 0x1234567890 are 0x34567890, and dividing by 16 drops the last hex digit,
    // giving 0x3456789.
    EXPECT_EQ(0x3456789u, gles_block_load(sbd, CSTATE_SBD_CSHARP_ADDR));
    EXPECT_EQ(15u, gles_block_load(sbd, CSTATE_SBD_CSHARP_COUNT));
}

TEST(CstateStageResources, StorageEntriesFollowTheBoundBuffersAndCapTheSize)
{
    const cstate_buffer_binding storage[4] = {
        {0x100000, 64},
        {0x200000, 0xC0000000u},  // 3 GiB
        {0, 0},
        {0x400000, 0x40000000u},
    };
    const cstate_buffer_bindings bindings{nullptr, 0, storage, 4};
    // Each item starts with the binding point it reads, the table entry it fills and the size to
    // use when nothing is bound. The items are out of entry order on purpose: binding 1 goes to
    // entry 0 and binding 0 to entry 2. Binding 3 is named only by the unused item, so 0x400000
    // must not turn up in the table.
    const cstate_storage_item items[] = {
        {1, 0, 16, 4, 0},
        {0, 2, 0, 0, 0},
        {2, 1, 200, 8, 0},  // nothing bound: its fixed size
        {3, CSTATE_ENTRY_UNUSED, 0, 0, 0},
        {9, 3, 48, 0, 0},  // beyond the binding points: nothing bound
    };
    const cstate_storage_items list{5, items};
    cstate_usharp table[5];
    memset(table, 0, sizeof(table));
    // Bit 79 is set in one entry that gets filled and in one that no item names, while entries 1
    // to 3 start with it clear. This shows that the fill preserves either value.
    gles_block_store(table[4], CSTATE_USHARP_BIT79, 1);
    gles_block_store(table[0], CSTATE_USHARP_BIT79, 1);
    cstate_fill_storage_buffer_entries(&bindings, &list, table);

    struct Expect {
        uint64_t address;
        uint64_t size;
    };
    // Indexed by table entry, not by item. Entry 0 takes the 3 GiB buffer, whose size is cut to
    // 0x40000000 (1 GiB). Entries 1 and 3 have no buffer, so they get address 0 with their items'
    // own sizes, 200 and 48.
    const Expect expected[4] = {{0x200000, 0x40000000}, {0, 200}, {0x100000, 64}, {0, 48}};
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].address, Address(table[i]));
        EXPECT_EQ(expected[i].size, Size(table[i]));
        EXPECT_EQ(CSTATE_USHARP_VIEW_BUFFER, gles_block_load(table[i], CSTATE_USHARP_VIEW_TYPE));
        EXPECT_EQ(0u, gles_block_load(table[i], CSTATE_USHARP_VIEW_FORMAT));
        EXPECT_EQ(0u, gles_block_load(table[i], CSTATE_USHARP_VIEW_IMAGE_LAYOUT));
    }
    // Bit 79 is kept as it was; the unused item wrote nothing.
    EXPECT_EQ(1u, gles_block_load(table[0], CSTATE_USHARP_BIT79));
    EXPECT_EQ(0u, gles_block_load(table[1], CSTATE_USHARP_BIT79));
    const cstate_usharp zero{};
    // Only the upper 16 bytes of the unfilled entry are compared with zero, since bit 79 lies in
    // byte 9 and was set above.
    EXPECT_EQ(0, memcmp(&zero.bytes[32 - 16], &table[4].bytes[32 - 16], 16));
    // Exact bytes of the 3 GiB entry (bit 79 set before).
    const uint8_t bytes[16] = {0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x04, 0x80, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00};
    EXPECT_EQ(0, memcmp(bytes, table[0].bytes, 16));
}

TEST(CstateStageResources, StorageItemsSortByEntryIndex)
{
    const cstate_storage_item items[] = {{0, 7, 0, 0, 0}, {0, CSTATE_ENTRY_UNUSED, 0, 0, 0}, {0, 0, 0, 0, 0},
                                         {0, 3, 0, 0, 0}};
    // The comparator receives pointers to array elements, as qsort requires, and those elements
    // are themselves item pointers. Sorting therefore reorders the pointers and leaves the items
    // in place.
    const cstate_storage_item* order[] = {&items[0], &items[1], &items[2], &items[3]};
    qsort(order, 4, sizeof(order[0]), cstate_compare_storage_items);
    EXPECT_EQ(&items[2], order[0]);
    EXPECT_EQ(&items[3], order[1]);
    EXPECT_EQ(&items[0], order[2]);
    // An unused item sorts after every real entry index, so consumers meet the real entries first.
    EXPECT_EQ(&items[1], order[3]);
    EXPECT_EQ(0, cstate_compare_storage_items(&order[0], &order[0]));
}

TEST(CstateStageResources, UniformCopiesMoveEachValueAndSkipUnknownUniforms)
{
    uint8_t data[64];
    // Distinct values from 1 to 64 make a copy from a wrong offset visible, and none of them
    // equals the 0xEE fill used for the block.
    for (uint32_t i = 0; i < sizeof(data); ++i) {
        data[i] = static_cast<uint8_t>(i + 1);
    }
    // The third number of each record is where the uniform's value starts in data: 8 for uniform 0
    // and 32 for uniform 1.
    const uint32_t records[2][3] = {{0, 0, 8}, {0, 0, 32}};
    const cstate_uniform_storage storage{data, 2, records};
    // A copy names the uniform, an offset within its value, the destination offset in the block
    // and a byte count. The third copy reads from 8 + 4 = 12 and writes 12 bytes at block offset
    // 8. Uniform 5 is past the two records, so block bytes 4 to 7 must keep their fill.
    const cstate_uniform_copy copies[] = {
        {0, 0, 0, 0, 4, 0},    // data[8..12)
        {5, 0, 0, 4, 4, 0},    // no such uniform: skipped
        {0, 4, 0, 8, 12, 0},   // data[12..24)
        {1, 0, 0, 20, 16, 0},  // data[32..48)
        {1, 16, 0, 36, 3, 0},  // data[48..51)
        {0, 0, 0, 40, 2, 0},   // back to uniform 0: data[8..10)
    };
    const cstate_uniform_copy_list list{6, copies};
    uint8_t block[48];
    memset(block, 0xEE, sizeof(block));
    cstate_write_uniform_block(&storage, &list, block);
    uint8_t expected[48];
    memset(expected, 0xEE, sizeof(expected));
    memcpy(expected + 0, data + 8, 4);
    memcpy(expected + 8, data + 12, 12);
    memcpy(expected + 20, data + 32, 16);
    memcpy(expected + 36, data + 48, 3);
    memcpy(expected + 40, data + 8, 2);
    EXPECT_EQ(0, memcmp(expected, block, sizeof(block)));

    // Nothing to copy: the block stays as it is.
    const cstate_uniform_storage none{data, 0, records};
    memset(block, 0xEE, sizeof(block));
    // With a uniform count of 0 each copy names an unknown uniform, and a null list has no copies,
    // so both calls must leave the block alone.
    cstate_write_uniform_block(&none, &list, block);
    cstate_write_uniform_block(&storage, nullptr, block);
    uint8_t untouched[48];
    memset(untouched, 0xEE, sizeof(untouched));
    EXPECT_EQ(0, memcmp(untouched, block, sizeof(block)));
}

TEST(CstateStageResources, RuntimeArrayLengthsGoToConsecutiveUniforms)
{
    const cstate_buffer_binding storage[3] = {{0x9000, 100}, {0, 0}, {0xA000, 64}};
    const cstate_buffer_bindings bindings{nullptr, 0, storage, 3};
    struct Case {
        uint32_t start, stride;
        uint32_t elements;
    };
    // The count is the whole strides that fit after the start: (100 - 4) / 16 gives 6 and 100 / 3
    // gives 33. A start at or past the end gives 0, so the subtraction must not wrap around.
    const Case cases[] = {{4, 16, 6}, {200, 16, 0}, {100, 16, 0}, {0, 3, 33}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        EXPECT_EQ(c.elements, cstate_storage_element_count(&storage[0], c.start, c.stride));
    }
    EXPECT_EQ(0u, cstate_storage_element_count(&storage[1], 0, 4));
    EXPECT_EQ(0u, cstate_storage_element_count(nullptr, 0, 4));
    // A zero stride gives 0 elements instead of a division by zero.
    EXPECT_EQ(0u, cstate_storage_element_count(&storage[0], 0, 0));

    // Items in entry order: entry 1 (binding 0), entry 2 (unbound), entry 5
    // (binding 2); an unused item and one without a stride store nothing.
    const cstate_storage_item items[] = {
        {2, 5, 0, 8, 0}, {0, 1, 4, 16, 0}, {1, 2, 0, 4, 0}, {0, CSTATE_ENTRY_UNUSED, 0, 4, 0}, {0, 0, 0, 0, 0},
    };
    const cstate_storage_items list{5, items};
    struct Stored {
        uint32_t uniform;
        cstate_runtime_size value;
    };
    std::vector<Stored> stored;
    // The lambda captures nothing so that it can be passed as a plain callback; the vector travels
    // through the user pointer. A failed ASSERT here returns from the lambda only, not from the
    // test.
    const auto store = [](void* user, uint32_t uniform, const void* value, uint32_t bytes) {
        ASSERT_EQ(sizeof(cstate_runtime_size), bytes);
        Stored s{uniform, {}};
        memcpy(&s.value, value, bytes);
        static_cast<std::vector<Stored>*>(user)->push_back(s);
    };
    // Uniform numbers are 40 plus an item's position after sorting by entry. The item without a
    // stride sorts first and uses up 40 although nothing is stored for it, so the first stored
    // value lands at 41.
    ASSERT_EQ(CSTATE_RESOURCES_OK, cstate_write_runtime_sizes(&bindings, &list, 40, store, &stored));
    ASSERT_EQ(3u, stored.size());
    // Sorted: entry 0 (no stride), 1, 2, 5, unused last.
    EXPECT_EQ(41u, stored[0].uniform);
    EXPECT_EQ(0x9000u, stored[0].value.address);
    EXPECT_EQ(6u, stored[0].value.elements);
    EXPECT_EQ(42u, stored[1].uniform);
    // An unbound buffer still gets its value stored, with address and element count both 0.
    EXPECT_EQ(0u, stored[1].value.address);
    EXPECT_EQ(0u, stored[1].value.elements);
    EXPECT_EQ(43u, stored[2].uniform);
    EXPECT_EQ(0xA000u, stored[2].value.address);
    EXPECT_EQ(8u, stored[2].value.elements);
    EXPECT_EQ(0u, stored[2].value.zero);

    // One item over the limit must be refused before the first store, so the callback leaves no
    // partial results.
    std::vector<cstate_storage_item> many(CSTATE_RUNTIME_SIZE_ITEMS + 1, cstate_storage_item{0, 0, 0, 4, 0});
    const cstate_storage_items too_many{static_cast<uint32_t>(many.size()), many.data()};
    stored.clear();
    EXPECT_EQ(CSTATE_RESOURCES_TOO_MANY, cstate_write_runtime_sizes(&bindings, &too_many, 0, store, &stored));
    EXPECT_TRUE(stored.empty());
}

using CstateStageResourceArena = cstate_test::DescArena;

TEST_F(CstateStageResourceArena, UnboundUniformBlocksShareOnePlaceholder)
{
    const cstate_buffer_binding uniform[3] = {{0x10000, 20}, {0, 0}, {0x20000, 64}};
    const cstate_buffer_bindings bindings{uniform, 3, nullptr, 0};
    // These items put the table entry first and the binding point second, the reverse of the
    // storage items. Entry 1 names an unbound binding and entry 3 names binding 40, beyond the
    // three given, so both need the placeholder.
    const cstate_uniform_block_item items[] = {
        {0, 0, 0}, {1, 1, 0}, {CSTATE_ENTRY_UNUSED, 2, 0}, {2, 2, 0}, {3, 40, 0},
    };
    const cstate_uniform_block_list list{5, items};
    cstate_csharp table[4];
    // Starting from all ones proves that the dynamic-offset fields checked below are really
    // cleared by the fill.
    memset(table, 0xFF, sizeof(table));
    ASSERT_EQ(CSTATE_RESOURCES_OK, cstate_fill_uniform_block_entries(&bindings, &primary, &list, table));

    EXPECT_EQ(0x10000u, Address(table[0]));
    EXPECT_EQ(32u, gles_block_load(table[0], CSTATE_CSHARP_SIZE));  // 20 rounded up
    EXPECT_EQ(0x20000u, Address(table[2]));
    EXPECT_EQ(64u, gles_block_load(table[2], CSTATE_CSHARP_SIZE));
    const uint64_t placeholder = Address(table[1]);
    EXPECT_NE(0u, placeholder);
    EXPECT_EQ(0u, placeholder % 32);
    EXPECT_EQ(placeholder, Address(table[3]));
    EXPECT_EQ(16u, gles_block_load(table[1], CSTATE_CSHARP_SIZE));
    EXPECT_EQ(16u, gles_block_load(table[3], CSTATE_CSHARP_SIZE));
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0u, gles_block_load(table[i], CSTATE_CSHARP_DYN_OFFSET_ENABLE));
        EXPECT_EQ(0u, gles_block_load(table[i], CSTATE_CSHARP_DYN_OFFSET_SET_TB_INDEX));
        // Bits past the dynamic-offset fields are not the step's.
        EXPECT_EQ(0xFFu, table[i].bytes[15]);
    }

    // A second call carves its own placeholder.
    cstate_csharp again[4];
    // The first placeholder is not reused across calls, so each call that needs one takes more
    // arena memory.
    ASSERT_EQ(CSTATE_RESOURCES_OK, cstate_fill_uniform_block_entries(&bindings, &primary, &list, again));
    EXPECT_NE(placeholder, Address(again[1]));
}

TEST_F(CstateStageResourceArena, UniformBlockErrors)
{
    const cstate_buffer_bindings bindings{nullptr, 0, nullptr, 0};
    // A non-zero count with a null item pointer is reported as a bad list instead of being read.
    const cstate_uniform_block_list broken{2, nullptr};
    cstate_csharp table[2]{};
    EXPECT_EQ(CSTATE_RESOURCES_BAD_LIST, cstate_fill_uniform_block_entries(&bindings, &primary, &broken, table));

    // Binding 0 does not exist in the empty bindings, so this item needs a placeholder, which the
    // empty chunk list cannot supply.
    const cstate_uniform_block_item items[] = {{0, 0, 0}};
    const cstate_uniform_block_list list{1, items};
    cmem_chunk_list empty{};
    EXPECT_EQ(CSTATE_RESOURCES_NO_MEMORY, cstate_fill_uniform_block_entries(&bindings, &empty, &list, table));
    // An empty list needs no memory.
    const cstate_uniform_block_list nothing{0, nullptr};
    EXPECT_EQ(CSTATE_RESOURCES_OK, cstate_fill_uniform_block_entries(&bindings, &empty, &nothing, table));
}

TEST_F(CstateStageResourceArena, TessellationTableOrdersBuffersByPresenceBit)
{
    static cstate_draw_state state;
    // A static object keeps its contents when the test is repeated in one process, so it is reset
    // on each run.
    state = cstate_draw_state{};
    // The byte array is accessed as buffer records below, hence the explicit alignment.
    alignas(8) uint8_t side[CSTATE_SIDE_RECORD_SIZE] = {};
    auto* records = reinterpret_cast<cstate_tess_buffer*>(side);
    records[0] = {0x1000, 100, 4};          // bit 1
    records[1] = {0x2000, 200, 4};          // bit 4
    records[2] = {0, 0, 0};                 // bit 0x20: never allocated
    records[3] = {0x4000, 0x80000000u, 4};  // bit 2
    records[4] = {0x5000, 500, 4};          // bit 8
    records[5] = {0x6000, 600, 4};          // bit 0x10
    state.side_record = side;

    uint64_t table = 0;
    uint32_t count = 0;
    ASSERT_EQ(CSTATE_RESOURCES_OK, cstate_build_tess_buffer_table(&state, &primary, &table, &count));
    // The never allocated buffer still counts: it keeps its slot as an entry with address and size
    // 0, so the later positions stay fixed.
    EXPECT_EQ(6u, count);
    ASSERT_NE(0u, table);
    EXPECT_EQ(0u, table % 32);
    const auto* entries = reinterpret_cast<const cstate_usharp*>(table);
    // In rising bit order 1, 2, 4, 8, 0x10, 0x20 the records come out as 0, 3, 1, 4, 5, 2. Record
    // 3 moves to slot 1, and its size of 0x80000000 is cut to 0x40000000.
    const uint64_t addresses[6] = {0x1000, 0x4000, 0x2000, 0x5000, 0x6000, 0};
    const uint64_t sizes[6] = {100, 0x40000000, 200, 500, 600, 0};
    for (uint32_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(addresses[k], Address(entries[k]));
        EXPECT_EQ(sizes[k], Size(entries[k]));
        EXPECT_EQ(CSTATE_USHARP_VIEW_BUFFER, gles_block_load(entries[k], CSTATE_USHARP_VIEW_TYPE));
    }

    cmem_chunk_list empty{};
    EXPECT_EQ(CSTATE_RESOURCES_NO_MEMORY, cstate_build_tess_buffer_table(&state, &empty, &table, &count));
}

TEST_F(CstateStageResourceArena, GeometryBufferTableIsOneCappedEntry)
{
    static cstate_draw_state state;
    state = cstate_draw_state{};
    // The entry is expected to take the first address and the size after it; 0x8000000 must not
    // appear in the entry.
    cstate_geometry_indices geometry{0x7000000, 960, 0, 0x8000000, 0, 0, 0, 0, 0};
    state.geometry_record = reinterpret_cast<uint8_t*>(&geometry);
    uint64_t table = 0;
    uint32_t count = 0;
    ASSERT_EQ(CSTATE_RESOURCES_OK, cstate_build_geometry_buffer_table(&state, &primary, &table, &count));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(0u, table % 32);
    auto* entry = reinterpret_cast<const cstate_usharp*>(table);
    EXPECT_EQ(0x7000000u, Address(*entry));
    EXPECT_EQ(960u, Size(*entry));
    EXPECT_EQ(CSTATE_USHARP_VIEW_BUFFER, gles_block_load(*entry, CSTATE_USHARP_VIEW_TYPE));
    EXPECT_EQ(0u, gles_block_load(*entry, CSTATE_USHARP_BIT79));
    // The entry's last 16 bytes stay zero.
    const uint8_t zero[16] = {};
    EXPECT_EQ(0, memcmp(zero, entry->bytes + 16, 16));

    // Without a geometry record the build still succeeds and yields a table, whose entry has
    // address 0.
    state.geometry_record = nullptr;
    ASSERT_EQ(CSTATE_RESOURCES_OK, cstate_build_geometry_buffer_table(&state, &primary, &table, &count));
    EXPECT_EQ(0u, Address(*reinterpret_cast<const cstate_usharp*>(table)));
    cmem_chunk_list empty{};
    EXPECT_EQ(CSTATE_RESOURCES_NO_MEMORY, cstate_build_geometry_buffer_table(&state, &empty, &table, &count));
}

}  // namespace
