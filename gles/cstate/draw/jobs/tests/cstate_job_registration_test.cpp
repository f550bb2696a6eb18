/*
 * Checks how finished jobs are entered into a draw record. One test adds cache flush and barrier
 * jobs and compares their 64 bytes exactly; the other splits one tessellation job into two pass
 * jobs and checks the copies, their kinds and their dependencies. Both carve the job memory from
 * the primary arena list. The record holds pointers to that memory, so the arenas must outlive it.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>

#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_job_registration.h"
#include "gles/cstate/tests/cstate_desc_arena_fixture.h"

namespace {

class CstateJobRegistration : public cstate_test::DescArena {
protected:
    struct RecordStorage {
        alignas(8) uint8_t bytes[cstate_draw_record_storage_size(64)];
    };
    void SetUp() override
    {
        DescArena::SetUp();
        // A fatal failure in the base SetUp does not stop this function by itself.
        ASSERT_FALSE(HasFatalFailure());
        state = std::make_unique<cstate_draw_state>();
        state->desc_arenas = &arenas;
        storage = std::make_unique<RecordStorage>();
        // The record lives inside the storage buffer; initialising it again there drops the
        // earlier jobs.
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        ASSERT_NE(nullptr, record);
    }
    const uint8_t* Job(uint32_t i) const
    {
        return static_cast<const uint8_t*>(record->jobs[i].job);
    }
    std::unique_ptr<cstate_draw_state> state;
    std::unique_ptr<RecordStorage> storage;
    cstate_draw_record* record = nullptr;
};

// The exact header and flag bytes of both flush kinds.
TEST_F(CstateJobRegistration, FlushJobBytes)
{
    // The flush helper takes the record first and the barrier helper the state first.
    ASSERT_EQ(0, cstate_add_cache_flush_job(record, state.get(), 0, 0));
    ASSERT_EQ(0, cstate_add_cache_flush_job(record, state.get(), 1, 1));
    ASSERT_EQ(0, cstate_add_barrier_job(state.get(), record, 1));
    ASSERT_EQ(0, cstate_add_barrier_job(state.get(), record, 0));
    struct Expect {
        uint8_t byte32, byte33, second_flag;
    };
    // Rows follow the four calls above. The last argument of the barrier call shows up both in
    // byte 33 and as the entry's second flag, while a cache flush leaves that flag at 0.
    const Expect expect[] = {{0x21, 0x06, 0}, {0x31, 0x12, 0}, {0x61, 0x10, 1}, {0x61, 0x04, 0}};
    ASSERT_EQ(4u, record->job_count);
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const uint8_t* job = Job(i);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(job) % 64);
        EXPECT_TRUE(Inside(&primary, job));
        // The whole job is compared, so bytes other than these four must be zero.
        uint8_t expected[64] = {};
        expected[16] = 0x04;
        expected[17] = 0x01;
        expected[32] = expect[i].byte32;
        expected[33] = expect[i].byte33;
        EXPECT_EQ(0, memcmp(expected, job, sizeof(expected)));
        EXPECT_EQ(5u, record->jobs[i].record_kind);
        EXPECT_EQ(expect[i].second_flag, record->jobs[i].second_flag);
        EXPECT_EQ(0, record->jobs[i].first_flag);
    }
    // The index of the latest barrier, entry 3; the earlier one at entry 2 is replaced.
    EXPECT_EQ(3, record->barrier_job);

    state->desc_arenas = nullptr;
    // Without arenas both helpers return 1 and add no entry.
    EXPECT_EQ(1, cstate_add_barrier_job(state.get(), record, 0));
    EXPECT_EQ(1, cstate_add_cache_flush_job(record, state.get(), 0, 0));
    EXPECT_EQ(4u, record->job_count);
}

TEST_F(CstateJobRegistration, TessellationPasses)
{
    cstate_bjd bjd{};
    gles_block_store(bjd, CSTATE_BJD_VERTEX_COUNT, 33);
    gles_block_store(bjd, CSTATE_BJD_OUTPUT_INDEX_ENABLE, 1);
    // Pass 3 and the enabled index output are values the copies must change, so an unmodified copy
    // would fail.
    gles_block_store(bjd, CSTATE_BJD_PROCESSING_PASS, 3);
    cstate_job_registration info{};
    info.record_kind = 3;
    info.size_1 = 64;
    info.size_2 = 128;
    info.first_flag = 1;
    for (uint8_t app_draw : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(int{app_draw});
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        cstate_job_registration before{};
        before.record_kind = 0;
        const int32_t earlier = cstate_draw_record_add_job(record, &before, &bjd);
        // The earlier job has index 0 and becomes what the first pass may wait for.
        record->last_job = earlier;
        cstate_job_request request{};
        request.app_draw = app_draw;
        ASSERT_EQ(0, cstate_add_tess_pass_jobs(record, &request, &bjd, &info, &primary));
        ASSERT_EQ(3u, record->job_count);
        for (uint32_t pass = 1; pass <= 2; ++pass) {
            SCOPED_TRACE(pass);
            const cstate_job_entry& entry = record->jobs[pass];
            // Pass 1 is entered as kind 6 and pass 2 as kind 7, whatever kind the passed
            // registration names.
            EXPECT_EQ(5 + pass, entry.record_kind);
            EXPECT_EQ(1, entry.first_flag);
            const auto* copy = static_cast<const cstate_bjd*>(entry.job);
            // Each pass needs its own descriptor, since the pass number is stored inside it.
            EXPECT_NE(&bjd, copy);
            EXPECT_EQ(pass, gles_block_load(*copy, CSTATE_BJD_PROCESSING_PASS));
            EXPECT_EQ(0u, gles_block_load(*copy, CSTATE_BJD_OUTPUT_INDEX_ENABLE));
            EXPECT_EQ(33u, gles_block_load(*copy, CSTATE_BJD_VERTEX_COUNT));
            // Without app_draw the passes chain onto what came before: pass 1 waits for job 0 and
            // pass 2 for job 1. With it, neither waits.
            EXPECT_EQ(app_draw != 0 ? -1 : static_cast<int32_t>(pass - 1), entry.first_dependency);
        }
        // The last pass is recorded in both cases, even when the passes have no dependencies.
        EXPECT_EQ(2, record->last_job);
        // The original keeps its own pass.
        EXPECT_EQ(3u, gles_block_load(bjd, CSTATE_BJD_PROCESSING_PASS));
    }
}

}  // namespace
