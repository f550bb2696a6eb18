// The fixed-function vertex layout of a state key.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "gles/cpom/cpom_fixed.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/symbols/cpom_uniform.h"

namespace {

// Each key is laid out and the entries marked present are gathered as index and offset pairs, then
// compared as a whole with the case's list, so an extra, missing or misplaced entry fails alike.
TEST(CpomFixed, VertexLayoutPlacesTheKeysEntries)
{
    constexpr uint32_t A = CPOM_FIXED_ENTRY_ABSENT;
    struct Case {
        uint32_t key[2];
        uint32_t total;
        std::vector<std::pair<uint32_t, uint32_t>> placed;  // {entry, offset} of the present entries
        uint32_t kind;
    };
    // Offsets run without gaps. In the fourth case entries 11 and 12 take 8 bytes each, 3 and 5
    // take 16 each from offset 16, and 0 and 1 take 2 each from 48, which ends at 52, the total.
    const Case cases[] = {
        {{0, 1}, 24, {{10, 0}, {2, 8}}, 2},
        {{0, 0}, 8, {{10, 0}}, 2},
        {{0x100, 1}, 32, {{11, 0}, {12, 8}, {2, 16}}, 2},
        {{0x100 | 0x4000 | 0x8000, 0x0A}, 16 + 32 + 4, {{11, 0}, {12, 8}, {3, 16}, {5, 32}, {0, 48}, {1, 50}}, 2},
        {{0x2000, 0x80}, 24, {{10, 0}, {9, 8}}, 3},
    };
    for (const Case& c : cases) {
        cpom_fixed_vertex_layout_record record = {};
        ASSERT_EQ(cpom_fixed_vertex_layout(nullptr, &record, c.key), 0);
        EXPECT_EQ(record.count, 17u);
        EXPECT_EQ(record.total, c.total) << c.key[0] << " " << c.key[1];
        EXPECT_EQ(record.kind, c.kind);
        EXPECT_EQ(record.stride, 16u);
        EXPECT_EQ(record.mode, c.kind == 3 ? 2u : 0u);
        std::vector<std::pair<uint32_t, uint32_t>> placed;
        for (uint32_t i = 0; i < 17; ++i) {
            if (record.entries[i].word == CPOM_FIXED_ENTRY_PRESENT) {
                placed.emplace_back(i, record.entries[i].offset);
            } else if (i == 13) {
                EXPECT_EQ(record.entries[i].word, 0x179A2000u);
            } else if (i != 14 || c.kind != 3) {
                // Entry 14 may hold another word when the kind is 3, but not the present one,
                // since that would add it to the placed list.
                EXPECT_EQ(record.entries[i].word, A) << i;
            }
        }
        // Entries are gathered by index while the cases list them by offset. Offsets within a case
        // differ, so sorting by them gives one order.
        std::sort(placed.begin(), placed.end(), [](auto a, auto b) { return a.second < b.second; });
        auto expected = c.placed;
        std::sort(expected.begin(), expected.end(), [](auto a, auto b) { return a.second < b.second; });
        EXPECT_EQ(placed, expected) << c.key[0] << " " << c.key[1];
        cpom_binary_buffer_free(&record);
    }
    // The first allocation fails, and the layout must report 2.
    cpom_test_fail_allocations(0, 1);
    cpom_fixed_vertex_layout_record record = {};
    const uint32_t key[2] = {0, 0};
    EXPECT_EQ(cpom_fixed_vertex_layout(nullptr, &record, key), 2);
    cpom_test_fail_allocations(0, 0);
}

// The placeholders form one array, vertex entries from index 0 and fragment entries from 8, so
// unit 3 owns placeholders 3 and 11.
TEST(CpomFixed, SamplerRecordsReachBothStagesPlaceholders)
{
    cpom_uniform* records = nullptr;
    cpom_opaque_entry* placeholders = nullptr;
    ASSERT_EQ(cpom_fixed_sampler_records_create(nullptr, &records, &placeholders), GLES_STATUS_OK);
    for (uint32_t i = 0; i < CPOM_FIXED_SAMPLER_UNITS; ++i) {
        const cpom_uniform& r = records[i];
        EXPECT_EQ(r.entries[1], &placeholders[i]) << i;
        EXPECT_EQ(r.entries[5], &placeholders[8 + i]) << i;
        EXPECT_EQ(r.stage_mask, 0x22) << i;
        // Read as octal digits from the low end: 1, 5, then 6 to finish. The mask 0x22 has the
        // same bits 1 and 5.
        EXPECT_EQ(r.stage_list, 0651u) << i;  // vertex, fragment, end
        EXPECT_EQ(r.extra_mask, 0) << i;
        EXPECT_EQ(r.kind, static_cast<uint32_t>(CPOM_UNIFORM_OPAQUE)) << i;
        EXPECT_EQ(r.location, static_cast<int32_t>(i)) << i;
        for (const cpom_opaque_entry* e : {&placeholders[i], &placeholders[8 + i]}) {
            EXPECT_EQ(e->slot, i);
            EXPECT_EQ(e->group, 0xFFFF);
            EXPECT_EQ(e->sampler_type, 0u);
        }
    }
    cpom_free(records);
    cpom_free(placeholders);

    // Either allocation failing keeps nothing.
    for (uint32_t skip = 0; skip < 2; ++skip) {
        // With skip 0 the first allocation fails; with skip 1 the first succeeds and the second
        // fails, so the one already made must not be handed out.
        cpom_test_fail_allocations(skip, 1);
        // The pointers still hold freed addresses from above, so they are cleared before the null
        // checks below.
        records = nullptr;
        placeholders = nullptr;
        EXPECT_EQ(cpom_fixed_sampler_records_create(nullptr, &records, &placeholders), GLES_STATUS_NO_MEMORY);
        cpom_test_fail_allocations(0, 0);
        EXPECT_EQ(records, nullptr);
        EXPECT_EQ(placeholders, nullptr);
    }
}

}  // namespace
