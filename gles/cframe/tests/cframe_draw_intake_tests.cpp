// A GL draw record joining its frame: its job entries land in the job
// lists of their record kinds with the barrier job first and their
// dependencies kept, the written attachment is tracked, and the frame
// keeps the storage sizes and trivial-test flags the draws hand it.
#include <string.h>

#include <gtest/gtest.h>

#include "gles/cframe/jobs/cframe_chains.h"
#include "gles/cframe/cframe_draw_intake.h"
#include "gles/cframe/builtin/cframe_pass_draw.h"
#include "gles/cframe/tests/frame_builder.h"
#include "platform/uapi/gles_job_chain.h"
#include "umd/desc/bjd.h"
#include "umd/desc/cjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/tsd.h"

namespace cframe_test {
namespace {

constexpr uint32_t kKindAuxiliary = 0;
constexpr uint32_t kKindCompute = 2;
constexpr uint32_t kKindDraw = 3;
constexpr uint32_t kKindBarrier = 5;

// A draw record as the draw path leaves it: job entries, no layer entries.
struct GlDraw {
    cstate_draw_record record;
    alignas(64) uint8_t jobs[4][64];
    GlDraw()
    {
        cstate_draw_record_init(&record, nullptr, 0);
        memset(jobs, 0, sizeof(jobs));
        record.rect = {0, 0, CFRAME_RECT_FULL, CFRAME_RECT_FULL};
        record.jobs = record.fixed_jobs;
        record.job_capacity = CSTATE_DRAW_RECORD_FIXED_JOBS;
        record.barrier_job = -1;
    }
    int32_t Add(uint32_t kind, uint32_t job_type, int32_t depends_on = -1, uint8_t second_flag = 0)
    {
        const uint32_t i = record.job_count++;
        Kmd::GlesCmdPut(jobs[i], Kmd::GLES_JOB_TYPE, job_type);
        record.jobs[i] = {kind, 1, jobs[i], depends_on, -1, 0, second_flag};
        return static_cast<int32_t>(i);
    }
};

class DrawIntake : public FrameBuilder {
protected:
    // Objects kept in a slot of the open render list.
    uint32_t Kept(cframe_manager* manager, uint32_t slot)
    {
        uint32_t count = 0;
        for (cframe_resource_block* block = manager->frame->current->resources[slot].first; block != nullptr;
             block = block->next) {
            count += block->count;
        }
        return count;
    }
};

// A draw's barrier job goes ahead of its other jobs, each job files into the
// list of its kind, and a dependency on a job of the same list becomes that
// job's index once the list is a chain.
TEST_F(DrawIntake, JobsJoinTheirListsBarrierFirstWithTheirDependencies)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    BindColour(manager, 64, 32);
    cdeps_tracker* target = manager->attachments.colour[0].view.tracker;
    ASSERT_NE(nullptr, target);

    GlDraw draw;
    const int32_t folding = draw.Add(kKindAuxiliary, Kmd::GLES_JOB_COMPUTE);
    const int32_t binning = draw.Add(kKindDraw, Kmd::GLES_JOB_BINNING, folding);
    draw.record.barrier_job = draw.Add(kKindBarrier, Kmd::GLES_JOB_CACHE_FLUSH);
    const int32_t late = draw.Add(kKindAuxiliary, Kmd::GLES_JOB_COMPUTE, binning, 1);
    draw.record.access_mask = CFRAME_COLOUR_BITS(0) | CFRAME_DEPTH_BIT;  // no depth is bound
    draw.record.max_size_2 = 96;
    draw.record.max_size_3 = 32;
    ASSERT_EQ(0, cframe_manager_add_job(manager, &draw.record));

    const cframe_pass_sublist& main = manager->pass_list.sub[CFRAME_CHAIN_MAIN];
    ASSERT_EQ(3u, main.count);
    EXPECT_EQ(draw.jobs[draw.record.barrier_job], main.entries[0].job);
    EXPECT_EQ(draw.jobs[folding], main.entries[1].job);
    EXPECT_EQ(draw.jobs[binning], main.entries[2].job);
    EXPECT_EQ(1, main.entries[2].dependency[0]) << "the folding job's position";
    const cframe_pass_sublist& late_list = manager->pass_list.sub[CFRAME_CHAIN_LATE];
    ASSERT_EQ(1u, late_list.count);
    EXPECT_EQ(draw.jobs[late], late_list.entries[0].job);
    EXPECT_EQ(CFRAME_DEPENDENCY_NONE, late_list.entries[0].dependency[0]) << "another chain cannot be named";

    // What the flush makes of the lists.
    cframe_job_chains chains;
    cframe_job_chains_init(&chains, manager->frame);
    for (uint32_t e = 0; e < main.count; ++e) {
        cframe_job_chains_add_draw(&chains, main.entries, main.count, e);
    }
    EXPECT_EQ(1u, Kmd::GlesCmdGet(draw.jobs[draw.record.barrier_job], Kmd::GLES_JOB_INDEX));
    EXPECT_EQ(2u, Kmd::GlesCmdGet(draw.jobs[folding], Kmd::GLES_JOB_INDEX));
    EXPECT_EQ(3u, Kmd::GlesCmdGet(draw.jobs[binning], Kmd::GLES_JOB_INDEX));
    EXPECT_EQ(2u, Kmd::GlesCmdGet(draw.jobs[binning], Kmd::GLES_JOB_DEPENDENCY1));

    // The frame: its written attachment tracked against the render list,
    // only bound components written, and the storage the jobs ask for.
    EXPECT_EQ(CFRAME_COLOUR_BITS(0), draw.record.write_mask);
    EXPECT_EQ(CFRAME_COLOUR_BITS(0), manager->attachments.dirty_mask);
    EXPECT_EQ(2, target->state);
    EXPECT_EQ(1u, target->writer_count);
    EXPECT_EQ(1u, manager->has_work);
    EXPECT_EQ(1u, manager->frame_draw_count);
    EXPECT_EQ(96u, manager->thread_storage_size);
    EXPECT_EQ(32u, manager->workgroup_storage_size);
    EXPECT_EQ(nullptr, draw.record.entries) << "the record keeps no pointer to the call's entries";

    // A second draw's smaller sizes leave the frame's; its jobs follow.
    GlDraw second;
    second.Add(kKindDraw, Kmd::GLES_JOB_BINNING);
    second.record.access_mask = CFRAME_COLOUR_BITS(0);
    second.record.max_size_2 = 16;
    ASSERT_EQ(0, cframe_manager_add_job(manager, &second.record));
    EXPECT_EQ(4u, main.count);
    EXPECT_EQ(96u, manager->thread_storage_size);
    EXPECT_EQ(1u, target->writer_count) << "the attachment is tracked once per frame";
}

// The frame's thread storage reaches the thread-storage descriptor of a
// binning job (through its draw-call descriptor) and of a compute job
// before any chain runs them; a kind-5 entry's render job keeps its words
// even where a compute job would name its descriptor.  A larger request
// takes a larger block for the jobs that follow, one past the largest
// size code is refused before the draw joins.
TEST_F(DrawIntake, ThreadStorageReachesBinningAndComputeJobsOnly)
{
    namespace Bjd = DescLayout::Bjd;
    namespace Cjd = DescLayout::Cjd;
    namespace Dcd = DescLayout::Dcd;
    namespace Tsd = DescLayout::Tsd;
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    BindColour(manager, 64, 32);
    ASSERT_EQ(1, cframe_frame_ensure_render_list(manager));
    // Descriptors in the frame's memory, where a 32-bit pointer names them.
    auto carve = [&](uint32_t bytes) {
        uint8_t* record = cframe_frame_job_memory(manager->frame, bytes);
        if (record != nullptr) {
            memset(record, 0, bytes);
        }
        return record;
    };
    auto low = [](const uint8_t* record) { return static_cast<uint32_t>(reinterpret_cast<uint64_t>(record)); };
    struct Jobs {
        uint8_t* binning;
        uint8_t* draw_tsd;
        uint8_t* compute;
        uint8_t* compute_tsd;
    };
    auto make = [&](Jobs* jobs) {
        jobs->binning = carve(Bjd::BYTES);
        uint8_t* dcd = carve(Dcd::BYTES);
        jobs->draw_tsd = carve(Tsd::BYTES);
        jobs->compute = carve(Cjd::BYTES);
        jobs->compute_tsd = carve(Tsd::BYTES);
        ASSERT_TRUE(jobs->binning && dcd && jobs->draw_tsd && jobs->compute && jobs->compute_tsd);
        Kmd::GlesCmdPut(jobs->binning, Kmd::GLES_JOB_TYPE, Kmd::GLES_JOB_BINNING);
        DescLayout::Store<Bjd::DcdPtr>(jobs->binning, low(dcd));
        DescLayout::Store<Dcd::TsdPtr>(dcd, low(jobs->draw_tsd));
        Kmd::GlesCmdPut(jobs->compute, Kmd::GLES_JOB_TYPE, Kmd::GLES_JOB_COMPUTE);
        DescLayout::Store<Cjd::TsdPtr>(jobs->compute, low(jobs->compute_tsd));
        // What the program packed into the first word stays.
        DescLayout::Store<Tsd::MaxVtcgtcLineUsage>(jobs->draw_tsd, 1u);
    };
    Jobs first{};
    make(&first);
    uint8_t* render = carve(64);
    uint8_t* render_tsd = carve(Tsd::BYTES);
    ASSERT_TRUE(render && render_tsd);
    Kmd::GlesCmdPut(render, Kmd::GLES_JOB_TYPE, Kmd::GLES_JOB_RENDER);
    const uint32_t named = low(render_tsd);
    memcpy(render + 52, &named, sizeof(named));

    GlDraw draw;
    draw.Add(kKindDraw, Kmd::GLES_JOB_BINNING);
    draw.Add(kKindAuxiliary, Kmd::GLES_JOB_COMPUTE);
    draw.Add(kKindBarrier, Kmd::GLES_JOB_RENDER);
    draw.record.jobs[0].job = first.binning;
    draw.record.jobs[1].job = first.compute;
    draw.record.jobs[2].job = render;
    draw.record.access_mask = CFRAME_COLOUR_BITS(0);
    draw.record.max_size_2 = 40000;  // two 32 KiB units: code 1
    ASSERT_EQ(0, cframe_manager_add_job(manager, &draw.record));
    const uint64_t base = DescLayout::Load<Tsd::TlsBasePtr>(first.draw_tsd);
    EXPECT_NE(0u, base);
    EXPECT_EQ(0u, base % 4096u);
    EXPECT_EQ(1u, DescLayout::Load<Tsd::TlsSize>(first.draw_tsd));
    EXPECT_EQ(1u, DescLayout::Load<Tsd::MaxVtcgtcLineUsage>(first.draw_tsd));
    EXPECT_EQ(base, DescLayout::Load<Tsd::TlsBasePtr>(first.compute_tsd));
    EXPECT_EQ(1u, DescLayout::Load<Tsd::TlsSize>(first.compute_tsd));
    const uint8_t zero[Tsd::BYTES] = {};
    EXPECT_EQ(0, memcmp(zero, render_tsd, Tsd::BYTES)) << "a render job names no thread storage";

    Jobs second{};
    make(&second);
    GlDraw larger;
    larger.Add(kKindDraw, Kmd::GLES_JOB_BINNING);
    larger.Add(kKindAuxiliary, Kmd::GLES_JOB_COMPUTE);
    larger.record.jobs[0].job = second.binning;
    larger.record.jobs[1].job = second.compute;
    larger.record.access_mask = CFRAME_COLOUR_BITS(0);
    larger.record.max_size_2 = 100000;
    ASSERT_EQ(0, cframe_manager_add_job(manager, &larger.record));
    EXPECT_EQ(2u, DescLayout::Load<Tsd::TlsSize>(second.draw_tsd));
    EXPECT_EQ(2u, DescLayout::Load<Tsd::TlsSize>(second.compute_tsd));
    EXPECT_NE(base, DescLayout::Load<Tsd::TlsBasePtr>(second.compute_tsd));
    EXPECT_EQ(base, DescLayout::Load<Tsd::TlsBasePtr>(first.compute_tsd)) << "earlier jobs keep the block they fit";

    const uint32_t count = manager->pass_list.sub[CFRAME_CHAIN_MAIN].count;
    GlDraw huge;
    huge.Add(kKindDraw, Kmd::GLES_JOB_BINNING);
    huge.record.access_mask = CFRAME_COLOUR_BITS(0);
    huge.record.max_size_2 = 0xFFFFFFFFu;
    EXPECT_EQ(3, cframe_manager_add_job(manager, &huge.record));
    EXPECT_EQ(count, manager->pass_list.sub[CFRAME_CHAIN_MAIN].count);
    EXPECT_EQ(100000u, manager->thread_storage_size);
}

// Past the four entries the record holds itself, and with no colour output
// the colour target is not written.
TEST_F(DrawIntake, ManyJobsAndNoColourOutput)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    BindColour(manager, 64, 32);
    struct Storage {
        GlDraw draw;
        alignas(64) uint8_t jobs[20][64];
    };
    auto storage = std::make_unique<Storage>();
    memset(storage->jobs, 0, sizeof(storage->jobs));
    cstate_draw_record& record = storage->draw.record;
    cstate_job_entry all[20] = {};
    record.jobs = all;
    record.job_capacity = 20;
    for (uint32_t i = 0; i < 20; ++i) {
        Kmd::GlesCmdPut(storage->jobs[i], Kmd::GLES_JOB_TYPE, Kmd::GLES_JOB_COMPUTE);
        all[i] = {kKindAuxiliary, 1, storage->jobs[i], i == 0 ? -1 : static_cast<int32_t>(i - 1), -1, 0, 0};
    }
    record.job_count = 20;
    record.access_mask = CFRAME_COLOUR_BITS(0);
    record.no_color_output = 1;
    ASSERT_EQ(0, cframe_manager_add_job(manager, &record));
    const cframe_pass_sublist& main = manager->pass_list.sub[CFRAME_CHAIN_MAIN];
    ASSERT_EQ(20u, main.count);
    for (uint32_t i = 1; i < 20; ++i) {
        EXPECT_EQ(static_cast<int32_t>(i - 1), main.entries[i].dependency[0]);
    }
    EXPECT_EQ(0u, record.write_mask);
    EXPECT_EQ(0u, manager->attachments.dirty_mask);
}

// Compute work has no render area: its jobs and kept objects join the
// compute frame as they are.
TEST_F(DrawIntake, ADispatchJoinsTheComputeFrame)
{
    cframe_manager* manager = Make(CFRAME_MANAGER_COMPUTE);
    ASSERT_NE(nullptr, manager);
    GlDraw dispatch;
    dispatch.record.barrier_job = dispatch.Add(kKindBarrier, Kmd::GLES_JOB_CACHE_FLUSH);
    dispatch.Add(kKindCompute, Kmd::GLES_JOB_COMPUTE);
    dispatch.record.access_mask = CFRAME_WORK_BARRIER;
    // The frame releases what it keeps when the fixture destroys the
    // manager, after this body has returned.
    static cframe_refcounted kept;
    kept = {[](void*) {}, 1000};
    cframe_refcounted* objects[3] = {&kept, nullptr, &kept};
    ASSERT_EQ(0, cframe_manager_add_waits(manager, objects, 3));
    ASSERT_EQ(0, cframe_manager_add_job(manager, &dispatch.record));
    const cframe_pass_sublist& main = manager->pass_list.sub[CFRAME_CHAIN_MAIN];
    ASSERT_EQ(2u, main.count);
    EXPECT_EQ(dispatch.jobs[0], main.entries[0].job);
    EXPECT_EQ(1u, manager->has_work);
    EXPECT_EQ(1u, manager->has_barrier_work);
    EXPECT_EQ(2u, Kept(manager, CFRAME_SLOT_KEEP)) << "null objects are skipped";
}

// What the intake refuses, and that a refused draw leaves the frame alone.
TEST_F(DrawIntake, RefusalsLeaveTheFrameUntouched)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    BindColour(manager, 64, 32);
    cframe_refcounted kept = {[](void*) {}, 1000};
    cframe_refcounted* objects[1] = {&kept};
    const cframe_draw_resource past_slots = {reinterpret_cast<cobj_surface_instance*>(&kept), nullptr, 5};
    const cframe_draw_resource no_instance = {nullptr, nullptr, 2};
    GlDraw draw;
    draw.Add(kKindDraw, Kmd::GLES_JOB_BINNING);
    struct Case {
        const char* name;
        int (*call)(cframe_manager*, GlDraw*, const cframe_draw_resource*, cframe_refcounted* const*);
        cframe_manager* manager;
        const cframe_draw_resource* entry;
        int status;
    };
    const Case cases[] = {
        {"writes without manager",
         [](cframe_manager* m, GlDraw*, const cframe_draw_resource* e, cframe_refcounted* const*) {
             return cframe_manager_add_writes(m, e, 1);
         },
         nullptr, &no_instance, 3},
        {"reads without manager",
         [](cframe_manager* m, GlDraw*, const cframe_draw_resource* e, cframe_refcounted* const*) {
             return cframe_manager_add_reads(m, e, 1);
         },
         nullptr, &no_instance, 3},
        {"waits without manager",
         [](cframe_manager* m, GlDraw*, const cframe_draw_resource*, cframe_refcounted* const* o) {
             return cframe_manager_add_waits(m, o, 1);
         },
         nullptr, nullptr, 3},
        {"job without manager",
         [](cframe_manager* m, GlDraw* d, const cframe_draw_resource*, cframe_refcounted* const*) {
             return cframe_manager_add_job(m, &d->record);
         },
         nullptr, nullptr, 3},
        {"a slot past the render list's",
         [](cframe_manager* m, GlDraw*, const cframe_draw_resource* e, cframe_refcounted* const*) {
             return cframe_manager_add_writes(m, e, 1);
         },
         manager, &past_slots, 3},
        {"a read without instance",
         [](cframe_manager* m, GlDraw*, const cframe_draw_resource* e, cframe_refcounted* const*) {
             return cframe_manager_add_reads(m, e, 1);
         },
         manager, &no_instance, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, c.call(c.manager, &draw, c.entry, objects));
    }
    // Outside the render area.
    draw.record.rect = {0, 0, 100, 8};
    draw.record.access_mask = CFRAME_COLOUR_BITS(0);
    EXPECT_EQ(3, cframe_manager_add_job(manager, &draw.record));
    EXPECT_EQ(0u, manager->pass_list.sub[CFRAME_CHAIN_MAIN].count);
    EXPECT_EQ(0u, manager->has_work);
}

// The frame's trivial-test flags: ANDed per draw, back to 1 with a new
// frame; the draw flag stays once set; null managers are ignored.
TEST_F(DrawIntake, FrameFlagsFromTheDraws)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    EXPECT_EQ(1u, cframe_manager_depth_trivial(manager));
    EXPECT_EQ(1u, cframe_manager_stencil_trivial(manager));
    cframe_manager_and_depth_trivial(manager, 1);
    cframe_manager_and_stencil_trivial(manager, 0);
    cframe_manager_and_depth_trivial(manager, 0);
    cframe_manager_and_depth_trivial(manager, 1);
    EXPECT_EQ(0u, cframe_manager_depth_trivial(manager));
    EXPECT_EQ(0u, cframe_manager_stencil_trivial(manager));
    cframe_manager_note_draw_flag(manager, 1);
    cframe_manager_note_draw_flag(manager, 0);
    cframe_manager_set_flush_after_draw(manager, 1);
    cframe_manager_reset_frame_state(manager);
    EXPECT_EQ(1u, cframe_manager_depth_trivial(manager));
    EXPECT_EQ(1u, cframe_manager_stencil_trivial(manager));
    EXPECT_EQ(1u, cframe_manager_draw_flag(manager)) << "sticky";
    EXPECT_EQ(1u, cframe_manager_flush_after_draw(manager));

    cframe_manager_and_depth_trivial(nullptr, 0);
    cframe_manager_note_draw_flag(nullptr, 1);
    cframe_manager_set_flush_after_draw(nullptr, 1);
    cframe_manager_reset_attachment(nullptr, CFRAME_ATTACHMENT_COLOUR);
    EXPECT_EQ(0u, cframe_manager_flush_after_draw(nullptr));
}

// The frame's own draw records take the jobs the draw path builds into
// them: a pass draw record starts with no job and no barrier job and room
// for the jobs of a clear of eight targets, and its jobs become its layer
// entries with their dependencies as positions among them; a filing that
// does not fit is refused whole.
TEST_F(DrawIntake, PassDrawRecordsFileTheirJobsAsLayerEntries)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    cstate_draw_record* draw = cframe_pass_draw_record(manager, 3);
    ASSERT_NE(nullptr, draw);
    EXPECT_EQ(-2, draw->last_job);
    EXPECT_EQ(-1, draw->barrier_job);
    EXPECT_EQ(static_cast<uint32_t>(CSTATE_FRAME_VALUE_NONE), draw->frame_value);
    ASSERT_EQ(CFRAME_PASS_DRAW_JOBS, draw->job_capacity);
    ASSERT_GE(draw->entry_capacity, 3u);

    alignas(64) static uint8_t jobs[3][64];
    // As the draw path registers them: job 1 waits for job 0, job 2 for
    // jobs 1 and 0.
    const int32_t waits[3][2] = {{-1, -1}, {0, -1}, {1, 0}};
    for (uint32_t i = 0; i < 3; ++i) {
        draw->jobs[draw->job_count++] = {kKindDraw, 1, jobs[i], waits[i][0], waits[i][1], 0, 1};
    }
    // The first job is filed on its own, the two after it later: their
    // waits name the entries of the jobs they wait for.
    draw->job_count = 1;
    ASSERT_EQ(0, cframe_draw_file_jobs(draw, 0));
    draw->job_count = 3;
    ASSERT_EQ(0, cframe_draw_file_jobs(draw, 1));
    const struct {
        void* job;
        uint32_t links[2];
    } expected[] = {
        {jobs[0], {~0u, ~0u}},
        {jobs[1], {0, ~0u}},
        {jobs[2], {1, 0}},
    };
    ASSERT_EQ(3u, draw->layer_entry_count);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const cstate_draw_layer_entry& entry = draw->entries[i];
        EXPECT_EQ(expected[i].job, entry.job);
        EXPECT_EQ(kKindDraw, entry.pass_kind);
        EXPECT_EQ(1u, entry.flag);
        EXPECT_EQ(expected[i].links[0], entry.link[0]);
        EXPECT_EQ(expected[i].links[1], entry.link[1]);
    }

    cstate_draw_layer_entry one[1];
    cstate_draw_record small;
    cstate_draw_record_init(&small, one, 1);
    ASSERT_EQ(CSTATE_DRAW_RECORD_FIXED_JOBS, small.job_capacity);
    small.jobs[small.job_count++] = {kKindDraw, 1, jobs[0], -1, -1, 0, 0};
    small.jobs[small.job_count++] = {kKindDraw, 1, jobs[1], 0, -1, 0, 0};
    EXPECT_EQ(1, cframe_draw_file_jobs(&small, 0));
    EXPECT_EQ(0u, small.layer_entry_count);
}

}  // namespace
}  // namespace cframe_test
