/*
 * Checks the pieces that compute and geometry job blocks are made of. The dispatch tests pack
 * local sizes and group counts into a compute job descriptor and read back the split positions,
 * the packed dimensions and the task split. The thread storage tests start from all-ones
 * descriptors to show which fields a helper writes and which it leaves alone. The arena tests
 * carve whole blocks and check their alignment, zeroing, internal pointers and size.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_job_blocks.h"
#include "gles/cstate/tests/cstate_cjd_reading.h"
#include "gles/cstate/tests/cstate_desc_arena_fixture.h"

namespace {

using cstate_test::JobDimensions;

// Sets just the two fields these tests vary; the rest stays zero.
cstate_csd Csd(uint32_t total_size, uint32_t level)
{
    cstate_csd csd{};
    gles_block_store(csd, CSTATE_CSD_TOTAL_SIZE, total_size);
    gles_block_store(csd, CSTATE_CSD_DYNAMIC_PROGRAM_CONTROL_LEVEL, level);
    return csd;
}

TEST(CstateDispatchDimensions, PacksSplitsDimensionsAndLastInvocation)
{
    struct Case {
        uint32_t local[3];
        uint32_t groups[3];
        // Each split is the bit where the next field starts. Local sizes are packed from bit 0 and
        // group counts from bit 13.
        uint32_t splits[5];  // WorkgroupY, WorkgroupZ, JobX, JobY, JobZ
        uint32_t end_invocation;
        uint64_t dimensions;
    };
    // First row: 8 and 8 need 3 bits each, giving splits 3 and 6. 100 groups need 7 bits, so Y
    // starts at 13 + 7 = 20, and one group in Y needs none, so Z starts at 20 too. The values are
    // stored minus one, hence 63 and 99.
    const Case cases[] = {
        {{8, 8, 1}, {100, 1, 1}, {3, 6, 13, 20, 20}, 63, 63ull | 99ull << 13},
        // Sizes that are not powers of two round their field up.
        {{5, 3, 2}, {3, 5, 7}, {3, 5, 13, 15, 18}, 4 | 2 << 3 | 1 << 5, (4 | 2 << 3 | 1 << 5) | 2ull << 13 | 4ull << 15 | 6ull << 18},
        {{1, 1, 1}, {1, 1, 1}, {0, 0, 13, 13, 13}, 0, 0},
        // The largest counts reach the top of the 61-bit field.
        {{1024, 1, 1}, {65535, 65535, 1}, {10, 10, 13, 29, 45}, 1023, 1023ull | 65534ull << 13 | 65534ull << 29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.local[0] << "x" << c.local[1] << "x" << c.local[2] << " groups "
                                        << c.groups[0] << "x" << c.groups[1] << "x" << c.groups[2]);
        cstate_cjd cjd{};
        const cstate_csd csd = Csd(15, 0);
        const cstate_dispatch_info info{4, 4, 0};
        ASSERT_EQ(0, cstate_set_dispatch_dimensions(&cjd, &csd, c.local, c.groups, &info));
        EXPECT_EQ(c.splits[0], gles_block_load(cjd, CSTATE_CJD_WORKGROUP_YSPLIT));
        EXPECT_EQ(c.splits[1], gles_block_load(cjd, CSTATE_CJD_WORKGROUP_ZSPLIT));
        EXPECT_EQ(c.splits[2], gles_block_load(cjd, CSTATE_CJD_JOB_XSPLIT));
        EXPECT_EQ(c.splits[3], gles_block_load(cjd, CSTATE_CJD_JOB_YSPLIT));
        EXPECT_EQ(c.splits[4], gles_block_load(cjd, CSTATE_CJD_JOB_ZSPLIT));
        EXPECT_EQ(c.end_invocation, gles_block_load(cjd, CSTATE_CJD_END_INVOCATION_ID));
        EXPECT_EQ(c.dimensions, JobDimensions(cjd));
    }
}

TEST(CstateDispatchDimensions, TaskSplitFollowsWarpBudgetAndGroupCount)
{
    struct Case {
        uint32_t total_size;
        uint32_t level;
        uint32_t warps;
        uint32_t properties;
        uint32_t groups_x;
        // Equals 13 plus the bits needed for m, the tasks' group count, rounded up: m = 8 gives
        // 16, m = 5 also gives 16, m = 4 gives 15, and the cap of 32 gives 18.
        uint32_t split;
    };
    const Case cases[] = {
        // cap min(8 * 4, 64) = 32, per 8: two groups on p = 4 make n = 1.
        {15, 0, 4, 4, 2, 13},
        // n = 1024 / 16 = 64, m = 8.
        {15, 0, 4, 4, 1024, 16},
        // p = 0 takes the group count itself: n = 5, m = 5.
        {15, 0, 4, 0, 5, 16},
        // Level 9 allows 4 warps: per = 4.
        {0, 9, 1, 1, 4096, 15},
        // Levels past the table behave as level 9.
        {0, 12, 1, 1, 4096, 15},
        {0, 15, 1, 1, 4096, 15},
        // The per-core count is capped at 32 tasks.
        {0, 0, 1, 0, 1u << 20, 18},
        // One warp budget smaller than the group's warps: per = 0.
        {63, 0, 16, 0, 100, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "total " << c.total_size << " level " << c.level << " w " << c.warps
                                        << " p " << c.properties << " x " << c.groups_x);
        cstate_cjd cjd{};
        const cstate_csd csd = Csd(c.total_size, c.level);
        // The local size stays at 64 and only X has more than one group, so the split depends on
        // the table's columns alone.
        const uint32_t local[3] = {64, 1, 1};
        const uint32_t groups[3] = {c.groups_x, 1, 1};
        const cstate_dispatch_info info{c.warps, c.properties, 0};
        ASSERT_EQ(0, cstate_set_dispatch_dimensions(&cjd, &csd, local, groups, &info));
        EXPECT_EQ(c.split, gles_block_load(cjd, CSTATE_CJD_JOB_TASK_SPLIT));
    }
}

TEST(CstateDispatchDimensions, RefusesGroupCountsBeyond32BitsAndKeepsCallerFields)
{
    cstate_cjd cjd{};
    // Two fields the caller owns are preset, so that both the refusal and the later success can be
    // checked for leaving them alone.
    gles_block_store(cjd, CSTATE_CJD_GLOBAL_OFFSET_ID, 5);
    gles_block_store(cjd, CSTATE_CJD_WORKGROUP_ID_MODE, 1);
    const cstate_cjd before = cjd;
    const cstate_csd csd = Csd(0, 0);
    const uint32_t local[3] = {1, 1, 1};
    // The product is 2^33. In 32-bit arithmetic it would wrap to 0 and pass, so the check has to
    // use a wider type.
    const uint32_t groups[3] = {65536, 65536, 2};
    const cstate_dispatch_info info{1, 0, 0};
    EXPECT_EQ(CSTATE_DISPATCH_REFUSED, cstate_set_dispatch_dimensions(&cjd, &csd, local, groups, &info));
    // A refusal must come before the first write: the descriptor is still identical byte for byte.
    EXPECT_EQ(0, memcmp(&before, &cjd, sizeof(cjd)));

    // 65535 * 65535 = 4294836225, just under 2^32, so this count is accepted.
    const uint32_t fits[3] = {65535, 65535, 1};
    EXPECT_EQ(0, cstate_set_dispatch_dimensions(&cjd, &csd, local, fits, &info));
    EXPECT_EQ(5u, gles_block_load(cjd, CSTATE_CJD_GLOBAL_OFFSET_ID));
    EXPECT_EQ(1u, gles_block_load(cjd, CSTATE_CJD_WORKGROUP_ID_MODE));
}

TEST(CstateThreadStorage, WorkgroupLocalSlotsBySize)
{
    struct Case {
        uint32_t size;
        uint32_t slots;
        uint32_t max_sm;
    };
    // The slot counts follow 8192 / size - 1, capped at 31: 256 gives 31, 300 gives 27 - 1 = 26,
    // and 4096 gives 1. From 8192 upwards none is left, and size 0 also clears the second field.
    const Case cases[] = {
        {256, 31, 1}, {300, 26, 1}, {8192, 0, 1}, {8193, 0, 1}, {0, 0, 0}, {1, 31, 1}, {4096, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        cstate_tsd tsd;
        // With all bits set beforehand, a field the helper writes can be told from one it skips.
        memset(&tsd, 0xFF, sizeof(tsd));
        cstate_set_wls_slots(&tsd, c.size);
        EXPECT_EQ(c.slots, gles_block_load(tsd, CSTATE_TSD_WLS_SLOTS));
        EXPECT_EQ(c.max_sm, gles_block_load(tsd, CSTATE_TSD_MAX_SM_IN_LSC));
        EXPECT_EQ(0u, gles_block_load(tsd, CSTATE_TSD_BINNING_SINGLE_INST_WARP_ENABLE));
        EXPECT_EQ(0u, gles_block_load(tsd, CSTATE_TSD_RENDERING_SINGLE_INST_WARP_ENABLE));
        // The scale and the base pointers are the caller's.
        EXPECT_EQ(0x1Fu, gles_block_load(tsd, CSTATE_TSD_WLS_SIZE_SCALE));
        EXPECT_EQ(0xFFFFFFFFu, gles_block_load(tsd, CSTATE_TSD_WLS_BASE_LOW));
        EXPECT_EQ(0xFFFFFFFFu, gles_block_load(tsd, CSTATE_TSD_TLS_BASE_HIGH));
    }
}

TEST(CstateThreadStorage, InternalResetClearsTheSharingFieldsOnly)
{
    cstate_tsd tsd;
    memset(&tsd, 0xFF, sizeof(tsd));
    cstate_reset_internal_thread_storage(&tsd);
    // Walks the whole field table, so a field the reset touches by mistake fails under its own
    // name.
    for (const auto& row : CSTATE_TSD_FIELDS) {
        SCOPED_TRACE(row.name);
        const gles_block_field<cstate_tsd> f = row.field;
        // Width 32 is handled apart, because shifting a 32-bit value by 32 is undefined.
        uint32_t expected = f.width == 32 ? 0xFFFFFFFFu : (1u << f.width) - 1;
        // Fields are recognised by their first bit, which is enough to tell them apart within one
        // descriptor.
        const bool cleared = f.first == CSTATE_TSD_BINNING_SINGLE_INST_WARP_ENABLE.first ||
                             f.first == CSTATE_TSD_LOCAL_ATOMIC_ENABLE.first ||
                             f.first == CSTATE_TSD_RENDERING_SINGLE_INST_WARP_ENABLE.first ||
                             f.first == CSTATE_TSD_MAX_FREE_LINE_USAGE.first ||
                             f.first == CSTATE_TSD_SINGLE_GPC.first || f.first == CSTATE_TSD_WLS_SLOTS.first ||
                             f.first == CSTATE_TSD_MAX_SM_IN_LSC.first;
        if (cleared) {
            // The one field that is set to a value instead of being cleared or kept.
            expected = 0;
        } else if (f.first == CSTATE_TSD_MAX_VTCGTC_LINE_USAGE.first) {
            expected = 1;
        }
        EXPECT_EQ(expected, gles_block_load(tsd, f));
    }
}

class CstateJobBlockArena : public cstate_test::DescArena {
protected:
    // Descriptor pointers hold only the low 32 bits of an address.
    static uint32_t Low(const void* p)
    {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
    }
    // Takes the start of one 768-byte record and expects its pointers to lead to parts at fixed
    // offsets inside that same record, so it works for the second and third record as well.
    static void ExpectWired(const uint8_t* record)
    {
        const auto& cjd = *reinterpret_cast<const cstate_cjd*>(record);
        EXPECT_EQ(Low(record + 96), gles_block_load(cjd, CSTATE_CJD_CSD_PTR));
        EXPECT_EQ(Low(record + 128), gles_block_load(cjd, CSTATE_CJD_TSD_PTR));
        EXPECT_EQ(Low(record + 384), gles_block_load(cjd, CSTATE_CJD_RMU_PTR));
        EXPECT_EQ(Low(record + 512), gles_block_load(cjd, CSTATE_CJD_BINDLESS_PTR));
    }
};

TEST_F(CstateJobBlockArena, ComputeBlockIsAlignedZeroedWiredAndTakesTheSelectedArena)
{
    static cstate_draw_state state;
    // The object is static, so it's reset here in case the test runs more than once in a process.
    state = cstate_draw_state{};
    // An odd carve first, so the block's alignment is its own doing.
    ASSERT_NE(nullptr, cstate_desc_carve(&primary, 8, 0));
    memset(cstate_desc_carve(&primary, 600, 0), 0xAB, 600);

    uint8_t* block = cstate_alloc_compute_job_block(&state, &arenas);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % 256);
    ExpectWired(block);
    EXPECT_EQ(block + 384, state.current_rmu);
    for (uint32_t i = 0; i < CSTATE_COMPUTE_BLOCK_SIZE; ++i) {
        // Bytes 48 to 71 are left out because the pointers checked by ExpectWired live there and
        // are not zero.
        if (i < 48 || i >= 72) {
            ASSERT_EQ(0, block[i]) << "byte " << i;
        }
    }

    // 0 selected the primary list above; 1 selects the alternate one.
    state.arena_select = 1;
    uint8_t* other = cstate_alloc_compute_job_block(&state, &arenas);
    ASSERT_NE(nullptr, other);
    EXPECT_TRUE(Inside(&alternate, other));
    EXPECT_TRUE(Inside(&primary, block));
    // Follows the newest block, so the earlier block's address is lost from the state after a
    // second allocation.
    EXPECT_EQ(other + 384, state.current_rmu);
}

TEST_F(CstateJobBlockArena, GeometryBlockHoldsOneOrThreeWiredRecords)
{
    for (uint32_t mode : {1u, 2u, 3u}) {
        SCOPED_TRACE(mode);
        uint32_t stride = 0;
        uint8_t* block = cstate_alloc_geometry_job_block(&primary, mode, &stride);
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(768u, stride);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % 256);
        // Mode 2 gets three records just like mode 3; only mode 1 gets a single one.
        const uint32_t records = mode == 1 ? 1 : 3;
        for (uint32_t r = 0; r < records; ++r) {
            ExpectWired(block + r * 768);
        }
        const cmem_chunk* chunk = Newest(&primary);
        // Nothing is carved behind the records: the chunk's use ends exactly 768 bytes past the
        // block's start for mode 1 and 2304 for the others.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) - chunk->region->address + records * 768, chunk->used);
    }
}

TEST_F(CstateJobBlockArena, CarveFailsWithoutCurrentSet)
{
    // A zeroed list has no current chunk to carve from.
    cmem_chunk_list empty{};
    EXPECT_EQ(nullptr, cstate_desc_carve(&empty, 16, 4));
    EXPECT_EQ(nullptr, cstate_desc_carve(nullptr, 16, 4));
    // A size this close to the 64-bit limit would wrap once an offset is added and then look small
    // enough to fit.
    EXPECT_EQ(nullptr, cstate_desc_carve(&primary, UINT64_MAX - 8, 8));
}

}  // namespace
