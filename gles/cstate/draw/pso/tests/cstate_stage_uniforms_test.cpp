#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "gles/cstate/draw/pso/cstate_stage_uniforms.h"

namespace {

TEST(CstateStageUniforms, GroupsOfTheResourceMappingBlock)
{
    struct Case {
        uint32_t slot;
        // Count bytes and address words written (the block's byte offsets).
        uint32_t counts[2];
        uint32_t addresses[2];
        uint32_t written;
    };
    // Count bytes: 0 binning vertex/compute, 1 tess control, 2 tess
    // evaluation, 4 vertex, 5 fragment; address words at 8 + 4 * group.
    const Case cases[] = {
        {0, {0}, {8}, 1}, {4, {0}, {8}, 1},  {6, {0}, {8}, 1},         {8, {0}, {8}, 1},
        {9, {0}, {8}, 1}, {7, {4}, {24}, 1}, {1, {4, 0}, {24, 8}, 2},  {2, {1}, {12}, 1},
        {3, {2}, {16}, 1}, {5, {5}, {28}, 1},
    };
    for (const Case& c : cases) {
        alignas(8) uint8_t rmu[36];
        memset(rmu, 0xF0, sizeof(rmu));
        uint8_t expected[36];
        memcpy(expected, rmu, sizeof(rmu));
        cstate_record_stage_uniforms(rmu, c.slot, 0x12345600u, 4);
        for (uint32_t i = 0; i < c.written; ++i) {
            // The count minus one in 7 bits, the slot's top bit kept.
            expected[c.counts[i]] = 0x80 | 3;
            // 0x1234560 in 28 bits, the top four bits kept.
            const uint8_t address[4] = {0x60, 0x45, 0x23, 0xF1};
            memcpy(expected + c.addresses[i], address, 4);
        }
        EXPECT_EQ(0, memcmp(expected, rmu, sizeof(rmu))) << "slot " << c.slot;
    }
}

TEST(CstateStageUniforms, ReadBackAndNothingForZeroOrUnknown)
{
    alignas(8) uint8_t rmu[36] = {};
    const uint64_t window = reinterpret_cast<uintptr_t>(rmu) & ~uint64_t{0xFFFFFFFF};
    cstate_record_stage_uniforms(rmu, 5, window | 0xABCDE00u, 128);
    const cstate_stage_uniform_ref fragment = cstate_stage_uniform_block(rmu, 5);
    EXPECT_EQ(window | 0xABCDE00u, fragment.address);
    EXPECT_EQ(128u, fragment.size_count);
    EXPECT_EQ(0u, cstate_stage_uniform_block(rmu, 1).address);

    uint8_t before[36];
    memcpy(before, rmu, sizeof(rmu));
    cstate_record_stage_uniforms(rmu, 3, 0, 4);
    cstate_record_stage_uniforms(rmu, 10, 0x1000, 4);
    EXPECT_EQ(0, memcmp(before, rmu, sizeof(rmu)));
    EXPECT_EQ(0u, cstate_stage_uniform_block(rmu, 10).size_count);
}

}  // namespace
