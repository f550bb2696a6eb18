// A GL draw of an ES 3.2 context on the emulated device reaching its frame:
// the draw path's frame intake is the frame manager's own, while the
// layers not built yet (program, vertex streams, descriptor builders)
// answer from a recording set whose builder registers two jobs.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cutils.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/jobs/cframe_chains.h"
#include "gles/cframe/cframe_draw_intake.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cstate/draw/jobs/cstate_coarse_z.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/tests/gles_state_fixture.h"
#include "platform/uapi/gles_job_chain.h"

namespace gles_draw_intake_test {
namespace {

struct Recorder {
    alignas(64) uint8_t jobs[2][64];
    uint8_t tile_flag = 0;
    uint8_t frame_bytes[6] = {};
    uint32_t bad_writes = 0;
    cdeps_tracker* written = nullptr;
    std::vector<uint64_t> loads;
};
Recorder* g_recorder = nullptr;

// The draw's work as the builders leave it: a folding job and the draw's
// binning job waiting for it.
int BuildTwoJobs(cstate_draw_state*, const cstate_job_request*, cstate_draw_record* record)
{
    Recorder& r = *g_recorder;
    memset(r.jobs, 0, sizeof(r.jobs));
    Kmd::GlesCmdPut(r.jobs[0], Kmd::GLES_JOB_TYPE, Kmd::GLES_JOB_COMPUTE);
    Kmd::GlesCmdPut(r.jobs[1], Kmd::GLES_JOB_TYPE, Kmd::GLES_JOB_BINNING);
    const cstate_job_registration folding = {0, 0, 0, 0, 0, 0};
    const cstate_job_registration binning = {3, 0, 48, 0, 0, 0};
    const int32_t first = cstate_draw_record_add_job(record, &folding, r.jobs[0]);
    const int32_t draw = cstate_draw_record_add_job(record, &binning, r.jobs[1]);
    cstate_draw_record_add_dependency(record, draw, first);
    record->tile_flag = r.tile_flag;
    memcpy(record->frame_bytes, r.frame_bytes, sizeof(r.frame_bytes));
    return 0;
}

const gles_draw_ops& Recording()
{
    static gles_draw_ops ops = [] {
        gles_draw_ops o = gles_draw_ops_current();
        o.current_program_view = [](gles_context*, gles_program_view* view) {
            *view = {};
            view->has_vertex = 1;
            view->declared_views = 1;
        };
        o.program_check_vertex_stage = [](gles_context*, const gles_program_view*) { return 1; };
        o.prepare_program = [](gles_context*, gles_draw_call*) { return 1; };
        o.prepare_array_vertices = [](gles_context*, gles_draw_call* call, uint32_t, uint32_t, uint32_t, uint8_t*, int) {
            // A resource the frame cannot take: no render-list slot 7.
            static int resource = 0;
            for (uint32_t i = 0; i < g_recorder->bad_writes; ++i) {
                gles_draw_resource_list_push(call, 7, GLES_DRAW_LIST_WRITES, &resource, g_recorder->written);
            }
            return 1;
        };
        o.draw_check_texture_feedback = [](gles_context*, gles_draw_call*, int) { return 1; };
        o.buffer_use_in_draw = [](gles_context_buffer*, gles_draw_call*, uint32_t, uint32_t) { return 1; };
        o.prepare_builtin_uniforms = [](gles_context*, gles_draw_call*, const gles_program_view*, uint32_t) {
            return 1;
        };
        o.build_job = BuildTwoJobs;
        return o;
    }();
    return ops;
}

// Pass building is not built yet: the frame's tile-state loads are
// recorded, and its chains go to an executor that completes every job at
// once instead of to the device (whose jobs would lack their descriptors).
int RecordLoad(cframe_manager*, uint32_t, const cframe_target_description*, uint64_t mask, uint8_t*)
{
    g_recorder->loads.push_back(mask);
    return 0;
}
cctx_context* g_device = nullptr;
cmar_executor* g_executor = nullptr;
int RunAndComplete(cmar_executor* executor, cutils_list* pending)
{
    while (cutils_list_node* node = cutils_list_pop_front(pending)) {
        cmar_job* job = reinterpret_cast<cmar_job*>(node);
        cmar_job_launched(job, 0);
        const uint64_t payload[5] = {reinterpret_cast<uint64_t>(executor), reinterpret_cast<uint64_t>(job), 0, 0, 0};
        cmar_post(cmar_context_of(g_device), CMAR_MSG_COMPLETE, payload, 1);
    }
    return 0;
}
const cmar_executor_ops kCompleting = {
    [](cctx_context*, void**, cmar_executor*) { return 0; }, nullptr, RunAndComplete,
    [](cmar_executor*, void* job) { cmar_job_complete(static_cast<cmar_job*>(job), 0); }, nullptr, nullptr};
int SubmitNow(cframe_manager* manager, uint32_t slot, void* payload)
{
    const cframe_job_desc job = {g_executor, payload, nullptr};
    return cframe_submit_slot_with_hook(manager, slot, &job, nullptr, 0);
}
const cframe_pass_builder kPasses = {
    nullptr,
    [](cframe_manager* manager, cframe_pass_list* list, uint8_t, uint8_t) {
        return list->sub[0].count == 0 && list->sub[1].count == 0 ? 0 : SubmitNow(manager, 1, nullptr);
    },
    [](cframe_manager* manager, uint8_t* chain, uint32_t slot, uint32_t) { return SubmitNow(manager, slot, chain); },
    nullptr,
    RecordLoad,
    nullptr,
    nullptr};

class GlesDrawIntake : public GlesStateTest {
protected:
    void SetUp() override
    {
        GlesStateTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        recorder = std::make_unique<Recorder>();
        g_recorder = recorder.get();
        gles_draw_ops_register(&Recording());
        g_device = device;
        g_executor = cmar_register_executor_ops(device, &kCompleting, nullptr);
        ASSERT_NE(nullptr, g_executor);
        previous_passes = cframe_set_pass_builder(&kPasses);
        passes_installed = true;
        context = Create(3);
        ASSERT_NE(nullptr, context);
        Surface(context, {8, 8, 8, 8, 0, 0});
        ASSERT_FALSE(HasFatalFailure());
        manager = frames.back();
        // The window's colour buffer, with the tracker of its contents.
        const cobj_size size = {64, 32, 1};
        colour = cobj_surface_create(device, 0x200F, &size, static_cast<cobj_format>(37) << COBJ_FORMAT_ID_SHIFT, 0);
        ASSERT_NE(nullptr, colour);
        ASSERT_EQ(0, cdeps_tracker_init(&tracker, device));
        ASSERT_EQ(0, cdeps_tracker_init(&written, device));
        cobj_surface_instance* instance = cobj_surface_get_instance(colour);
        const cframe_render_target target = {
            instance, [](void* i) { cobj_surface_instance_retain(static_cast<cobj_surface_instance*>(i)); },
            [](void* i) { cobj_surface_instance_release(static_cast<cobj_surface_instance*>(i)); }, &tracker, 64,
            32, cobj_surface_get_format(colour), 1, colour};
        ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &target, 1, 0));
        cobj_surface_instance_release(instance);
        gles_viewport(context, 0, 0, 64, 32);
    }
    void TearDown() override
    {
        // The frames hold events the trackers name: they go first, the
        // trackers and surface before the driver context.
        for (gles_context* c : contexts) {
            gles_context_destroy(c);
        }
        contexts.clear();
        for (cframe_manager* frame : frames) {
            cframe_manager_destroy(frame);
        }
        frames.clear();
        cdeps_tracker_term(&tracker);
        cdeps_tracker_term(&written);
        if (colour != nullptr) {
            cobj_surface_release(colour);
        }
        GlesStateTest::TearDown();
        gles_draw_ops_register(nullptr);
        // The draw path's own builder, installed when the library loaded,
        // comes back only when this test replaced it: a set-up that failed
        // before must not leave the binary without it.
        if (passes_installed) {
            cframe_set_pass_builder(previous_passes);
        }
        g_recorder = nullptr;
    }
    const cframe_pass_builder* previous_passes = nullptr;
    bool passes_installed = false;
    void DrawTriangle()
    {
        gles_draw_submit(context, {.mode = GL_TRIANGLES, .count = 3, .instances = 1});
    }
    std::unique_ptr<Recorder> recorder;
    gles_context* context = nullptr;
    cframe_manager* manager = nullptr;
    cobj_surface* colour = nullptr;
    cdeps_tracker tracker{};
    cdeps_tracker written{};
};

// The committed record's jobs are in the frame's main job list in their
// order, the binning job's wait on the folding job turns into its index
// once the list is a chain, and the colour buffer the draw writes is
// tracked as written by the frame.
TEST_F(GlesDrawIntake, ACommittedDrawJoinsTheCurrentFrame)
{
    DrawTriangle();
    EXPECT_EQ(GLES_ERROR_NONE, TakeError(context).kind);
    const cframe_pass_sublist& main = manager->pass_list.sub[CFRAME_CHAIN_MAIN];
    ASSERT_EQ(2u, main.count);
    EXPECT_EQ(recorder->jobs[0], main.entries[0].job);
    EXPECT_EQ(recorder->jobs[1], main.entries[1].job);
    EXPECT_EQ(0, main.entries[1].dependency[0]);
    cframe_job_chains chains;
    cframe_job_chains_init(&chains, manager->frame);
    for (uint32_t e = 0; e < main.count; ++e) {
        cframe_job_chains_add_draw(&chains, main.entries, main.count, e);
    }
    EXPECT_EQ(1u, Kmd::GlesCmdGet(recorder->jobs[1], Kmd::GLES_JOB_DEPENDENCY1));

    EXPECT_EQ(CFRAME_COLOUR_BITS(0), manager->attachments.dirty_mask);
    EXPECT_EQ(std::vector<uint64_t>{CFRAME_COLOUR_BITS(0)}, recorder->loads)
        << "the draw keeps what it does not cover: the frame loads the target first";
    EXPECT_EQ(2, tracker.state);
    EXPECT_EQ(1u, tracker.writer_count);
    EXPECT_EQ(1u, manager->has_work);
    EXPECT_EQ(48u, manager->thread_storage_size);
    EXPECT_EQ(1u, cframe_manager_depth_trivial(manager)) << "no depth test";

    // A depth-tested draw makes the frame's depth test non-trivial; its
    // jobs follow the first draw's.
    gles2_enable(context, GL_DEPTH_TEST);
    gles_depth_func(context, GL_LESS);
    DrawTriangle();
    EXPECT_EQ(GLES_ERROR_NONE, TakeError(context).kind);
    EXPECT_EQ(4u, main.count);
    EXPECT_EQ(0u, cframe_manager_depth_trivial(manager));
    EXPECT_EQ(1u, tracker.writer_count);
    EXPECT_EQ(1u, recorder->loads.size()) << "loaded once per frame";

    // A frame that asks for a flush after the next draw gets it once.
    cframe_manager_set_flush_after_draw(manager, 1);
    DrawTriangle();
    EXPECT_EQ(GLES_ERROR_NONE, TakeError(context).kind);
    EXPECT_EQ(0u, cframe_manager_flush_after_draw(manager));
    EXPECT_EQ(0u, main.count) << "the frame went out with the draw";
    EXPECT_EQ(1u, cframe_manager_depth_trivial(manager)) << "a new frame";
}

// A frame asks for a Dz buffer once its draws used draw discard and
// updated the coarse depth buffer, in any order; the setting that turns
// draw discard off keeps the request clear.
TEST_F(GlesDrawIntake, DrawsThatDiscardAndUpdateCoarseDepthRequestADzBuffer)
{
    const struct {
        uint8_t disabled;
        uint8_t first[2];  // discarded, updated
        uint8_t second[2];
        uint8_t expected[2];
    } cases[] = {
        {0, {0, 0}, {0, 0}, {0, 0}},
        {0, {1, 0}, {0, 0}, {1, 0}},
        {0, {1, 0}, {0, 1}, {1, 1}},
        {0, {0, 1}, {1, 0}, {1, 1}},
        {1, {1, 1}, {1, 1}, {0, 0}},
    };
    const uint8_t setting = device->settings.zent_disable_dz;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "disabled " << int(c.disabled) << ", first " << int(c.first[0])
                                        << int(c.first[1]) << ", second " << int(c.second[0]) << int(c.second[1]));
        manager->dz.cz_aux_a = 0;
        manager->dz.cz_aux_b = 0;
        device->settings.zent_disable_dz = c.disabled;
        for (const uint8_t* draw : {c.first, c.second}) {
            recorder->frame_bytes[CSTATE_CZ_FRAME_DISCARDED] = draw[0];
            recorder->frame_bytes[CSTATE_CZ_FRAME_UPDATED] = draw[1];
            DrawTriangle();
            EXPECT_EQ(GLES_ERROR_NONE, TakeError(context).kind);
        }
        EXPECT_EQ(c.expected[0], manager->dz.cz_aux_a);
        EXPECT_EQ(c.expected[1], manager->dz.cz_aux_b);
    }
    device->settings.zent_disable_dz = setting;
}

// A frame that passed its memory bound while holding work it cannot drop
// goes out right after the draw that found it full, so an application that
// never flushes does not grow it without end.
TEST_F(GlesDrawIntake, AFrameThatOutgrowsItsMemoryBoundIsFlushedAfterTheDraw)
{
    const cframe_pass_sublist& main = manager->pass_list.sub[CFRAME_CHAIN_MAIN];
    DrawTriangle();
    EXPECT_EQ(GLES_ERROR_NONE, TakeError(context).kind);
    ASSERT_EQ(2u, main.count) << "below the bound the frame keeps its draws";
    const uint64_t bound = manager->memory_threshold;
    manager->memory_threshold = 1;
    DrawTriangle();
    EXPECT_EQ(GLES_ERROR_NONE, TakeError(context).kind);
    EXPECT_EQ(0u, main.count) << "the frame went out with the draw";
    EXPECT_EQ(0u, cframe_manager_flush_after_draw(manager));
    EXPECT_EQ(2, tracker.state) << "the target holds what the frame drew";
    manager->memory_threshold = bound;
    DrawTriangle();
    EXPECT_EQ(GLES_ERROR_NONE, TakeError(context).kind);
    EXPECT_EQ(2u, main.count) << "the next frame collects its draws again";
}

// Colour writes masked off: the frame is not told the target is written.
TEST_F(GlesDrawIntake, MaskedColourWritesLeaveTheTargetUnwritten)
{
    gles_color_mask(context, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    DrawTriangle();
    EXPECT_EQ(GLES_ERROR_NONE, TakeError(context).kind);
    EXPECT_EQ(2u, manager->pass_list.sub[CFRAME_CHAIN_MAIN].count);
    EXPECT_EQ(0u, manager->attachments.dirty_mask);
    EXPECT_EQ(0u, tracker.writer_count);
}

// A draw whose resources the frame refuses records GL_OUT_OF_MEMORY, adds
// no job, forgets what it wrote, and its tile flag still counts.
TEST_F(GlesDrawIntake, ARefusedDrawLeavesNoJobButItsTileFlag)
{
    // Written by earlier work of the frame.
    ASSERT_EQ(0, cframe_manager_record_access(manager, &written, cframe_slot_event(manager->frame, CFRAME_SLOT_RENDER),
                                              1));
    ASSERT_EQ(1u, written.writer_count);
    recorder->written = &written;
    recorder->bad_writes = 1;
    recorder->tile_flag = 1;
    DrawTriangle();
    EXPECT_EQ(GLES_ERROR_OUT_OF_MEMORY, TakeError(context).kind);
    EXPECT_EQ(0u, manager->pass_list.sub[CFRAME_CHAIN_MAIN].count);
    EXPECT_EQ(0u, manager->has_work);
    EXPECT_EQ(1u, cframe_manager_draw_flag(manager));
    EXPECT_EQ(0u, written.writer_count) << "the written resource's tracker is cleared";

    recorder->bad_writes = 0;
    recorder->tile_flag = 0;
    DrawTriangle();
    EXPECT_EQ(GLES_ERROR_NONE, TakeError(context).kind);
    EXPECT_EQ(2u, manager->pass_list.sub[CFRAME_CHAIN_MAIN].count);
    EXPECT_EQ(1u, cframe_manager_draw_flag(manager)) << "sticky";
}

}  // namespace
}  // namespace gles_draw_intake_test
