// The draw record's jobs and dependencies, prepare-draw's frame tracking,
// and the draw state's references and capture room.
#include <stdint.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "gles/cpom/cpom_pipeline.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/draw/gles_draw_ops.h"

namespace {

// Raw room for a record and 64 jobs. The 8-byte alignment gives the placement test a known
// starting point for its skews.
struct Storage {
    alignas(8) uint8_t bytes[cstate_draw_record_storage_size(64)];
};

TEST(CstateDrawRecord, PlacedAlignedAndFresh)
{
    auto storage = std::make_unique<Storage>();
    // A start that is off by 4 is rounded up to the next 8-byte boundary, so skew 4 puts the
    // record at offset 8. The size passed in shrinks by the skew to keep the end of the storage
    // the same.
    for (size_t skew : {size_t{0}, size_t{4}}) {
        SCOPED_TRACE(skew);
        cstate_draw_record* record = cstate_draw_record_init(storage->bytes + skew, sizeof(storage->bytes) - skew);
        ASSERT_NE(nullptr, record);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(storage->bytes) + (skew == 0 ? 0 : 8),
                  reinterpret_cast<uintptr_t>(record));
        // The two fields use different markers: -2 for no last job yet and -1 for no barrier job.
        EXPECT_EQ(-2, record->last_job);
        EXPECT_EQ(-1, record->barrier_job);
        EXPECT_EQ(255u, record->frame_value);
        EXPECT_EQ(0xFFFFu, record->rect.x1);
        EXPECT_EQ(0xFFFFu, record->rect.y1);
        EXPECT_EQ(0u, record->job_count);
    }
    // One byte less than the record itself is refused with null, even though the storage is
    // aligned.
    EXPECT_EQ(nullptr, cstate_draw_record_init(storage->bytes, sizeof(cstate_draw_record) - 1));
}

TEST(CstateDrawRecord, JobsKeepTheLargestSizes)
{
    auto storage = std::make_unique<Storage>();
    cstate_draw_record* record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
    ASSERT_NE(nullptr, record);
    int jobs[2] = {};
    // The values are the record kind, three sizes and two flags. Each job is larger in a different
    // size, so the maxima 16, 64 and 4 must be taken field by field and match neither job as a
    // whole.
    const cstate_job_registration a{2, 16, 32, 0, 1, 0};
    const cstate_job_registration b{5, 8, 64, 4, 0, 1};
    EXPECT_EQ(0, cstate_draw_record_add_job(record, &a, &jobs[0]));
    uint32_t third = 0;
    // Returns the index of the new job, here 1, and hands the third size back through the last
    // argument.
    EXPECT_EQ(1, cstate_draw_record_add_job_sizes(record, &b, &jobs[1], &third));
    EXPECT_EQ(4u, third);
    EXPECT_EQ(16u, record->max_size_1);
    EXPECT_EQ(64u, record->max_size_2);
    EXPECT_EQ(4u, record->max_size_3);
    const cstate_job_entry* second = cstate_draw_record_job(record, 1);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(5u, second->record_kind);
    EXPECT_EQ(1u, second->count);
    EXPECT_EQ(&jobs[1], second->job);
    EXPECT_EQ(-1, second->first_dependency);
    EXPECT_EQ(1, second->second_flag);
}

// Entries past the fixed ones live in the storage behind the record; a
// full record refuses the next job.
TEST(CstateDrawRecord, FullRecordRefuses)
{
    auto storage = std::make_unique<Storage>();
    cstate_draw_record* record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
    ASSERT_NE(nullptr, record);
    const cstate_job_registration info{0, 1, 1, 1, 0, 0};
    int32_t last = -1;
    for (uint32_t i = 0; i < record->job_capacity; ++i) {
        last = cstate_draw_record_add_job(record, &info, nullptr);
    }
    // The capacity follows from the storage given, so the test asks for at least 64 and uses the
    // record's own number elsewhere. The last accepted job has index capacity - 1.
    EXPECT_GE(record->job_capacity, 64u);
    EXPECT_EQ(static_cast<int32_t>(record->job_capacity) - 1, last);
    EXPECT_EQ(-1, cstate_draw_record_add_job(record, &info, nullptr));
    // The end of the last possible entry must still lie inside the storage; otherwise filling the
    // record would write past it.
    EXPECT_LE(reinterpret_cast<uint8_t*>(record->jobs + record->job_capacity), storage->bytes + sizeof(storage->bytes));
}

TEST(CstateDrawRecord, DependenciesAreDistinctAndAtMostTwo)
{
    auto storage = std::make_unique<Storage>();
    cstate_draw_record* record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
    ASSERT_NE(nullptr, record);
    const cstate_job_registration info{0, 0, 0, 0, 0, 0};
    cstate_draw_record_add_job(record, &info, nullptr);
    // Traced in order: -1 is skipped, 2 takes the first slot, the second 2 is a duplicate, 5 takes
    // the second slot and 7 finds no slot left and is dropped. The indices are not checked against
    // the job count, as job 0 is the only one here.
    for (int32_t other : {-1, 2, 2, 5, 7}) {
        cstate_draw_record_add_dependency(record, 0, other);
    }
    const cstate_job_entry* entry = cstate_draw_record_job(record, 0);
    EXPECT_EQ(2, entry->first_dependency);
    EXPECT_EQ(5, entry->second_dependency);
}

// Only job indices become dependencies: neither -1 ("none") nor the -2 a
// fresh record's last_job holds takes a slot.
TEST(CstateDrawRecord, OnlyJobIndicesBecomeDependencies)
{
    const struct {
        const char* name;
        std::vector<int32_t> others;
        int32_t first;
        int32_t second;
    } cases[] = {
        {"none", {-1}, -1, -1},
        {"no job yet", {-2}, -1, -1},
        {"other negatives", {-3, INT32_MIN}, -1, -1},
        {"a job", {1}, 1, -1},
        {"a duplicate", {1, 1}, 1, -1},
        {"no job yet keeps both slots free", {-2, 1, -2, 0}, 1, 0},
        {"a fresh record's last job", {}, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto storage = std::make_unique<Storage>();
        cstate_draw_record* record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        ASSERT_NE(nullptr, record);
        const cstate_job_registration info{0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 3; ++i) {
            cstate_draw_record_add_job(record, &info, nullptr);
        }
        // Done for each row before its own values, which is why the last row can have an empty
        // list. A last_job still at -2 must leave both slots free for what follows.
        cstate_draw_record_add_dependency(record, 2, record->last_job);
        for (int32_t other : c.others) {
            cstate_draw_record_add_dependency(record, 2, other);
        }
        const cstate_job_entry* entry = cstate_draw_record_job(record, 2);
        EXPECT_EQ(c.first, entry->first_dependency);
        EXPECT_EQ(c.second, entry->second_dependency);
    }
}

// Kinds of the requests that reached build_job, in order. The hook captures nothing and so reports
// through this global, which the test clears before use.
std::vector<uint32_t> g_built;

// Takes the current operations and replaces two of them, so the rest behave as before. The table
// is static because its address is registered and must stay valid until the test registers null.
const gles_draw_ops& Recording()
{
    static gles_draw_ops ops = gles_draw_ops_current();
    ops.build_job = [](cstate_draw_state*, const cstate_job_request* request, cstate_draw_record*) {
        g_built.push_back(request->kind);
        return 0;
    };
    ops.pipeline_stage_word = [](const cstate_draw_state*) { return 0xF0u; };
    return ops;
}

// The caches reset at the first prepare of a frame only; a kind past the
// four builds nothing.
TEST(CstateDrawRecord, PrepareResetsOncePerFrame)
{
    gles_draw_ops_register(&Recording());
    g_built.clear();
    auto state = std::make_unique<cstate_draw_state>();
    cstate_draw_state_init(nullptr, state.get());
    // The state holds a pointer to this array, so changing frame[1] from 7 to 8 further down is
    // enough to start a new frame.
    uint32_t frame[2] = {1, 7};
    state->frame = frame;
    auto storage = std::make_unique<Storage>();
    cstate_draw_record* record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
    cstate_job_request request{};
    request.stage_select = 0x3C;
    int block = 0;
    EXPECT_EQ(0, cstate_prepare_draw(state.get(), &request, record));
    // The selected stages are masked with those the pipeline has: 0x3C & 0xF0 = 0x30.
    EXPECT_EQ(0x30u, state->stage_mask);
    EXPECT_EQ(1, state->program_changed);
    // These values differ from what a reset leaves behind, so the next two calls show whether a
    // reset took place: none in the same frame, one after the frame number changes.
    state->program_changed = 0;
    state->cached_block_a = &block;
    state->group_dirty[2] = 0;
    EXPECT_EQ(0, cstate_prepare_draw(state.get(), &request, record));
    EXPECT_EQ(&block, state->cached_block_a) << "same frame: kept";
    EXPECT_EQ(0, state->program_changed);
    frame[1] = 8;
    EXPECT_EQ(0, cstate_prepare_draw(state.get(), &request, record));
    EXPECT_EQ(nullptr, state->cached_block_a);
    EXPECT_EQ(CSTATE_GROUP_ALL, state->group_dirty[2]);
    // The GL paths select no stages: the draw runs every stage the
    // pipeline has.
    request.stage_select = 0;
    EXPECT_EQ(0, cstate_prepare_draw(state.get(), &request, record));
    EXPECT_EQ(0xF0u, state->stage_mask);
    request.kind = 4;
    EXPECT_EQ(0, cstate_prepare_draw(state.get(), &request, record));
    // Four calls used kind 0 and each built one job. The fifth, with kind 4, returned 0 as well
    // but added nothing.
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0}), g_built);
    cstate_draw_state_term(state.get());
    // The registration is global, so it is undone here to keep the recording hooks out of later
    // tests.
    gles_draw_ops_register(nullptr);
}

// The header has to stay the first member, because Destroy gets a pointer to it and casts that
// back to the whole object.
struct Counted {
    cstate_refcounted header;
    int destroyed;
};

void Destroy(cstate_refcounted* self)
{
    reinterpret_cast<Counted*>(self)->destroyed++;
}

TEST(CstateDrawState, ReferencesAndDirtyMasks)
{
    auto state = std::make_unique<cstate_draw_state>();
    cstate_draw_state_init(nullptr, state.get());
    EXPECT_EQ(1u, state->target_count);
    EXPECT_EQ(255u, state->target_mask);
    EXPECT_EQ(1.0f, state->line_width);
    EXPECT_EQ(nullptr, state->side_record) << "no context, no side record";
    // A pipeline without stages: binding one reads its fragment stage.
    cpom_pipeline pipeline{};
    // This one reference stands for the test's own hold on the pipeline. Binding raises the count
    // to 2, and ending the state must bring it back to 1 without destroying the stack object.
    pipeline.header.reference_count = 1;
    auto* shared = reinterpret_cast<cstate_refcounted*>(&pipeline.header);
    cstate_set_program(state.get(), shared);
    EXPECT_EQ(2, pipeline.header.reference_count);
    EXPECT_EQ(7u, state->dirty);
    // The marks left by the first bind are cleared so that any mark made by binding the same
    // pipeline again would be seen.
    state->dirty = 0;
    state->program_changed = 0;
    state->group_dirty[0] = 0;
    cstate_set_program(state.get(), shared);
    EXPECT_EQ(0u, state->dirty) << "binding the same pipeline changes nothing";
    EXPECT_EQ(0, state->program_changed);
    EXPECT_EQ(0, state->group_dirty[0]);
    // The count starts at 0, so the slot holds the only reference, and binding null in its place
    // must call Destroy once.
    Counted resource{{Destroy, 0}, 0};
    cstate_bind_resource(state.get(), 3, &resource.header);
    cstate_bind_resource(state.get(), 3, nullptr);
    EXPECT_EQ(1, resource.destroyed) << "the slot held the last reference";
    cstate_binding_record first{nullptr};
    cstate_binding_record second{nullptr};
    cstate_link_binding(state.get(), 9, &first);
    EXPECT_EQ(state.get(), first.owner);
    // Linking a second record to the same slot must clear the first one's owner, so that a
    // replaced record no longer points at the state.
    cstate_link_binding(state.get(), 9, &second);
    EXPECT_EQ(nullptr, first.owner);
    EXPECT_EQ(state.get(), second.owner);
    cstate_draw_state_term(state.get());
    EXPECT_EQ(1, pipeline.header.reference_count) << "the state let its reference go";
}

TEST(CstateDrawState, CaptureRoom)
{
    auto state = std::make_unique<cstate_draw_state>();
    cstate_draw_state_init(nullptr, state.get());
    cstate_xfb_streams streams;
    cstate_xfb_streams_init(&streams);
    cstate_xfb_set_buffer(&streams, 0, 0x1000, 100);
    streams.buffers[0].used = 60;
    state->xfb_streams = &streams;
    const cstate_xfb_layout one{1, {16}, {0}};
    // Buffer 0 has 100 - 60 = 40 bytes left, while 3 times the stride of 16 needs 48. The
    // shortfall does not refuse the draw; it switches the state to the slow path.
    EXPECT_EQ(1, cstate_xfb_has_room(state.get(), &one, 3)) << "short of room: counted, still drawn";
    EXPECT_EQ(1, state->xfb_slow_path);
    const cstate_xfb_layout two{2, {16, 16}, {0, 0}};
    EXPECT_EQ(0, cstate_xfb_has_room(state.get(), &two, 1)) << "buffer 1 is not bound";
    // The reset puts the used amount back to 0, here from 60.
    cstate_xfb_counters_reset(&streams);
    EXPECT_EQ(0u, streams.buffers[0].used);
    state->xfb_streams = nullptr;
    // The last list marks entries that need no buffer. With no streams at all, such a layout still
    // passes, while the same layout without the mark is refused.
    const cstate_xfb_layout unbuffered{1, {16}, {1}};
    EXPECT_EQ(1, cstate_xfb_has_room(state.get(), &unbuffered, 3));
    EXPECT_EQ(0, cstate_xfb_has_room(state.get(), &one, 3));
    cstate_draw_state_term(state.get());
}

}  // namespace

namespace {

// A repeat of the last entry is dropped; any other entry is kept.
TEST(GlesDrawResources, RepeatsOfTheLastEntryAreDropped)
{
    auto call = std::make_unique<gles_draw_call>();
    int a = 0;
    int b = 0;
    gles_draw_resource_list_push(call.get(), 1, GLES_DRAW_LIST_READS, &a, nullptr);
    gles_draw_resource_list_push(call.get(), 1, GLES_DRAW_LIST_READS, &a, nullptr);
    EXPECT_EQ(1u, call->read_count);
    gles_draw_resource_list_push(call.get(), 3, GLES_DRAW_LIST_READS, &a, nullptr);
    EXPECT_EQ(2u, call->read_count) << "another access kind";
    gles_draw_resource_list_push(call.get(), 1, GLES_DRAW_LIST_WRITES, &a, nullptr);
    gles_draw_resource_list_push(call.get(), 1, GLES_DRAW_LIST_WRITES, &b, nullptr);
    // Only the most recent entry is compared, so a, b, a gives three writes even though the first
    // and third are the same.
    gles_draw_resource_list_push(call.get(), 1, GLES_DRAW_LIST_WRITES, &a, nullptr);
    EXPECT_EQ(3u, call->write_count);
    EXPECT_EQ(&a, call->writes[2].resource);
    // List number 2 is neither the read nor the write list, so the push leaves both counts as they
    // were.
    gles_draw_resource_list_push(call.get(), 1, 2, &b, nullptr);
    EXPECT_EQ(2u, call->read_count);
    EXPECT_EQ(3u, call->write_count);
}

}  // namespace
