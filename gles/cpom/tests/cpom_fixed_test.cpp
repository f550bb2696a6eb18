// The fixed-function vertex layout of a state key.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "gles/cpom/cpom_fixed.h"
#include "gles/cpom/cpom_module.h"

namespace {

TEST(CpomFixed, VertexLayoutPlacesTheKeysEntries)
{
    constexpr uint32_t A = CPOM_FIXED_ENTRY_ABSENT;
    struct Case {
        uint32_t key[2];
        uint32_t total;
        std::vector<std::pair<uint32_t, uint32_t>> placed;  // {entry, offset} of the present entries
        uint32_t kind;
    };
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
                EXPECT_EQ(record.entries[i].word, A) << i;
            }
        }
        std::sort(placed.begin(), placed.end(), [](auto a, auto b) { return a.second < b.second; });
        auto expected = c.placed;
        std::sort(expected.begin(), expected.end(), [](auto a, auto b) { return a.second < b.second; });
        EXPECT_EQ(placed, expected) << c.key[0] << " " << c.key[1];
        cpom_fixed_vertex_layout_free(&record);
    }
    cpom_test_fail_allocations(0, 1);
    cpom_fixed_vertex_layout_record record = {};
    const uint32_t key[2] = {0, 0};
    EXPECT_EQ(cpom_fixed_vertex_layout(nullptr, &record, key), 2);
    cpom_test_fail_allocations(0, 0);
}

}  // namespace
