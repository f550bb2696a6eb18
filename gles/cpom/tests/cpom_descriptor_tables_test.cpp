// The fragment stage's sampler slot table.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "gles/cpom/install/cpom_descriptor_tables.h"
#include "gles/cpom/cpom_module.h"

namespace descriptor_tables_test {

// A raw image of the slot table: the capacity word at byte 0, the count of used records at byte 4,
// and the records from CPOM_SAMPLER_SLOT_HEAD on. The vector starts zeroed, so a new table has no
// used records.
struct Table {
    std::vector<uint8_t> bytes;
    explicit Table(uint32_t capacity) : bytes(CPOM_SAMPLER_SLOT_HEAD + capacity * CPOM_SAMPLER_SLOT_RECORD)
    {
        memcpy(bytes.data(), &capacity, 4);
    }
    uint32_t Used() const
    {
        uint32_t used;
        memcpy(&used, bytes.data() + 4, 4);
        return used;
    }
};

TEST(CpomSamplerSlots, PlainSamplersTakeSlotsOnceAndNeverPastTheTable)
{
    // The numbering starts at 3 so that a slot number cannot be mistaken for a record index. Keys
    // 10 and 11 take 3 and 4 and fill both records; key 10 again finds its own record and gets 3
    // back without advancing next.
    Table table(2);
    uint32_t next = 3;
    uint32_t slot = 0;
    ASSERT_EQ(cpom_sampler_slot_alloc(10, nullptr, nullptr, table.bytes.data(), &next, 0, &slot), GLES_STATUS_OK);
    EXPECT_EQ(slot, 3u);
    ASSERT_EQ(cpom_sampler_slot_alloc(11, nullptr, nullptr, table.bytes.data(), &next, 0, &slot), GLES_STATUS_OK);
    EXPECT_EQ(slot, 4u);
    ASSERT_EQ(cpom_sampler_slot_alloc(10, nullptr, nullptr, table.bytes.data(), &next, 0, &slot), GLES_STATUS_OK);
    EXPECT_EQ(slot, 3u);
    // The refused call for a third key must leave no trace: the table bytes stay as they were and
    // next stays at 5.
    const std::vector<uint8_t> before = table.bytes;
    EXPECT_EQ(cpom_sampler_slot_alloc(12, nullptr, nullptr, table.bytes.data(), &next, 0, &slot), GLES_STATUS_FAILED);
    EXPECT_EQ(table.bytes, before);
    EXPECT_EQ(next, 5u);
}

TEST(CpomSamplerSlots, PackedSamplerGivesItsPlanesSlotsFirst)
{
    // Plane keys 0xA, 0xB, 0xC in bytes 5, 4, 3 (b0 & 3 = 2, b7 selects by
    // count); the sampler's own key is 7 in its fragment stage word.
    uint8_t extra[16] = {0x02, 0x10, 0, 0xC1, 0xB2, 0xA3, 0x55, 0x40, 1, 2, 3, 4, 5, 6, 7, 8};
    cpom_type_node node = {};
    node.stage_words[5] = 7;
    node.extra_list = extra;
    cpom_type_node* nodes[] = {&node};
    const cpom_symbol_ptrs second = {1, 1, nodes};
    const cpom_symbol_ptrs first = {0, 0, nullptr};

    // The sampler needs four records, one for each plane and one for itself. With room for three
    // the call must fail with no record counted and no slot taken, instead of keeping the planes
    // it could place.
    for (uint32_t capacity : {4u, 3u}) {
        SCOPED_TRACE(capacity);
        Table table(capacity);
        uint32_t next = 0;
        uint32_t slot = 0;
        const int rc = cpom_sampler_slot_alloc(7, &first, &second, table.bytes.data(), &next, 1, &slot);
        if (capacity == 3) {
            EXPECT_EQ(rc, GLES_STATUS_FAILED);
            EXPECT_EQ(table.Used(), 0u);
            EXPECT_EQ(next, 0u);
            continue;
        }
        ASSERT_EQ(rc, GLES_STATUS_OK);
        EXPECT_EQ(slot, 3u);
        ASSERT_EQ(table.Used(), 4u);
        const uint32_t keys[3] = {0xA, 0xB, 0xC};
        for (uint32_t i = 0; i < 3; ++i) {
            const cpom_sampler_slot r = cpom_sampler_slot_record(table.bytes.data(), i);
            EXPECT_EQ(r.kind, CPOM_SAMPLER_SLOT_PLAIN);
            EXPECT_EQ(r.slot, i);
            EXPECT_EQ(r.key, keys[i]);
        }
        const cpom_sampler_slot own = cpom_sampler_slot_record(table.bytes.data(), 3);
        EXPECT_EQ(own.kind, CPOM_SAMPLER_SLOT_PACKED);
        EXPECT_EQ(own.key, 7u);
        // Plane nibbles now hold slots 0, 1, 2 (bytes 5, 4, 3).
        uint8_t packed[8];
        // Each plane byte keeps its low nibble while its high nibble changes from key to slot:
        // 0xA3 becomes 0x03, 0xB2 becomes 0x12 and 0xC1 becomes 0x21.
        memcpy(packed, &own.packed, 8);
        EXPECT_EQ(packed[5], 0x03);
        EXPECT_EQ(packed[4], 0x12);
        EXPECT_EQ(packed[3], 0x21);
        EXPECT_EQ(packed[6], 0x55);
        // Bytes 8 to 15 of the extra list come through unchanged, read here as one little-endian
        // word.
        EXPECT_EQ(own.second, 0x0807060504030201ull);
    }
    // A packed sampler without a node is refused.
    Table table(4);
    uint32_t next = 0;
    uint32_t slot = 0;
    EXPECT_EQ(cpom_sampler_slot_alloc(9, &first, &second, table.bytes.data(), &next, 1, &slot), GLES_STATUS_FAILED);
}

}  // namespace descriptor_tables_test
