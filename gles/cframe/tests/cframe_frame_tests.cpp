// Frames and render lists on the real dispatcher: jobs of the test
// executor submitted from render lists, and what their completion frees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/jobs/cframe_layer_passes.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cframe/tests/dispatch_fixture.h"

namespace {

using cframe_test::Dispatcher;

// A reference-counted object that counts its destruction.
struct Counted {
    cframe_refcounted header;
    int* destroyed;
};

void CountedDestroy(void* self)
{
    ++*static_cast<Counted*>(self)->destroyed;
}

class FrameTest : public Dispatcher {
protected:
    void SetUp() override
    {
        Dispatcher::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(0, cframe_frame_create(context, &frame, 4, 0));
    }
    void TearDown() override
    {
        cframe_set_test_hooks(nullptr);
        if (frame != nullptr) {
            cframe_frame_release(frame);
        }
        Dispatcher::TearDown();
    }
    std::vector<Counted> Objects(size_t n)
    {
        std::vector<Counted> objects(n);
        for (Counted& object : objects) {
            object.header = {CountedDestroy, 1};
            object.destroyed = &destroyed;
        }
        return objects;
    }
    cmar_event* SubmitJob(uint32_t index, uint32_t flags = 0)
    {
        const cframe_job_desc job = {tests.executor(), nullptr, nullptr};
        cmar_event* event = nullptr;
        EXPECT_EQ(0, cframe_render_list_submit_job(frame, index, &job, &event, flags));
        return event;
    }
    // Completes the n-th job the test executor was handed.
    void Finish(size_t n, int32_t status)
    {
        ASSERT_TRUE(tests.WaitHeld(n + 1));
        tests.Complete(tests.Held(n), status);
    }
    static uint32_t Blocks(const cframe_resource_list& list)
    {
        uint32_t count = 0;
        for (const cframe_resource_block* block = list.first; block != nullptr; block = block->next) {
            ++count;
        }
        return count;
    }

    cframe_frame* frame = nullptr;
    int destroyed = 0;
};

TEST_F(FrameTest, NineListsVisitTheWorkHistoryInTurn)
{
    std::vector<uint32_t> slots;
    for (int i = 0; i < 9; ++i) {
        frame->work_history[(frame->work_index + 1) % CFRAME_WORK_HISTORY] = 77;
        ASSERT_EQ(0, cframe_frame_open_render_list(frame));
        slots.push_back(frame->work_index);
        EXPECT_EQ(0u, frame->work_history[frame->work_index]);
        cframe_frame_close_render_list(frame);
    }
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 0, 1}), slots);
}

TEST_F(FrameTest, ResourceBlocksHoldSixtyOneReferences)
{
    std::vector<Counted> objects = Objects(62 + 65);
    ASSERT_EQ(1, cframe_frame_try_open_render_list(frame));
    cframe_render_list* list = frame->current;
    // 62 single appends: 61 and 1.
    for (int i = 0; i < 62; ++i) {
        ASSERT_EQ(0, cframe_render_list_add_resource(frame, &objects[i].header, 4));
    }
    EXPECT_EQ(2u, Blocks(list->resources[4]));
    EXPECT_EQ(61u, list->resources[4].first->count);
    EXPECT_EQ(1u, list->resources[4].last->count);
    // Ten at once do not split: 55 in the tail, so a new block takes them.
    std::vector<cframe_refcounted*> batch;
    for (int i = 62; i < 62 + 65; ++i) {
        batch.push_back(&objects[i].header);
    }
    ASSERT_EQ(0, cframe_render_list_add_resources(frame, batch.data(), 55, 3));
    ASSERT_EQ(0, cframe_render_list_add_resources(frame, batch.data() + 55, 10, 3));
    EXPECT_EQ(2u, Blocks(list->resources[3]));
    EXPECT_EQ(10u, list->resources[3].last->count);
    for (const Counted& object : objects) {
        EXPECT_EQ(2, object.header.reference_count);
    }
    // Closing releases lists 0..3 now and list 4 at completion (no job).
    cframe_frame_close_render_list(frame);
    for (const Counted& object : objects) {
        EXPECT_EQ(1, object.header.reference_count);
    }
    EXPECT_EQ(0, destroyed);
}

// Resources of a job's index go with the job; those of index 4 stay until
// the list completes, after its last job.
TEST_F(FrameTest, CompletionReleasesEveryKeptReference)
{
    std::vector<Counted> objects = Objects(70);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(0, cframe_render_list_add_resource(frame, &objects[i].header, 0));
    }
    for (int i = 5; i < 70; ++i) {
        ASSERT_EQ(0, cframe_render_list_add_resource(frame, &objects[i].header, 4));
    }
    cmar_event* job = SubmitJob(0);
    ASSERT_NE(nullptr, job);
    cmar_event* completion = frame->current->completion;
    cmar_event_retain(completion);
    cframe_frame_close_render_list(frame);
    for (const Counted& object : objects) {
        EXPECT_EQ(2, object.header.reference_count);
    }
    Finish(0, 0);
    EXPECT_EQ(0, WaitBounded(job));
    EXPECT_EQ(0, WaitBounded(completion));
    for (const Counted& object : objects) {
        EXPECT_EQ(1, object.header.reference_count);
    }
    cmar_event_release(completion);
    cmar_event_release(job);
}

// A Dz buffer made in a render list's memory is filled with the empty
// draw-discard pattern once, before the first job submitted after it runs.
TEST_F(FrameTest, ADzBufferStartsEmptyBeforeTheListsNextJobRuns)
{
    ASSERT_NE(0, cframe_frame_try_open_render_list(frame));
    cframe_layer_passes passes;
    ASSERT_EQ(0, cframe_layer_passes_init(&passes, context, nullptr, 0));
    ASSERT_EQ(0, cframe_layer_passes_resize(&passes, 1));
    uint8_t fbd[128] = {};
    cframe_dz_request request = {1, 1, 0, 0, 0, 0, 0};
    ASSERT_EQ(0, cframe_pass_setup_dz_buffer(frame, &request, &passes, 64, 64, fbd));
    ASSERT_NE(0u, request.aux_buffer_address);
    // One row of 128 samples, 128 rows, 16 bytes for each.
    ASSERT_EQ(2048u, request.aux_buffer_size);
    auto* words = reinterpret_cast<uint64_t*>(request.aux_buffer_address);
    const size_t count = request.aux_buffer_size / sizeof(uint64_t);
    std::fill(words, words + count, 0);
    cmar_event* first = SubmitJob(0);
    ASSERT_NE(nullptr, first);
    ASSERT_EQ(0, cmar_queue_flush(frame->queue));
    ASSERT_TRUE(tests.WaitHeld(1));
    EXPECT_EQ(static_cast<std::ptrdiff_t>(count), std::count(words, words + count, 0x7FFF7FFF7FFF7FFFull));

    // The list's next batch does not fill it again: the frame's draws own
    // it.  The queue runs its jobs in order, so the second is handed out
    // once the first is done.
    std::fill(words, words + count, 0);
    cmar_event* second = SubmitJob(0);
    ASSERT_NE(nullptr, second);
    ASSERT_EQ(0, cmar_queue_flush(frame->queue));
    Finish(0, 0);
    ASSERT_TRUE(tests.WaitHeld(2));
    EXPECT_EQ(static_cast<std::ptrdiff_t>(count), std::count(words, words + count, 0ull));
    Finish(1, 0);
    EXPECT_EQ(0, WaitBounded(first));
    EXPECT_EQ(0, WaitBounded(second));
    cmar_event_release(first);
    cmar_event_release(second);
    cframe_layer_passes_term(&passes);
}

TEST_F(FrameTest, IndexEventEndsWithTheJobThatConsumesIt)
{
    cmar_event* index_event = cframe_render_list_index_event(frame, 1);
    ASSERT_NE(nullptr, index_event);
    cmar_event_retain(index_event);
    const uint64_t serial = frame->current->serial;
    cmar_event* kept = SubmitJob(1, CFRAME_SUBMIT_KEEP_INDEX);
    EXPECT_EQ(CMAR_EVENT_QUEUED, cmar_event_status(index_event));
    EXPECT_EQ(serial, frame->current->serial);
    cmar_event* consumer = SubmitJob(1);
    EXPECT_NE(serial, frame->current->serial);
    ASSERT_EQ(0, cframe_frame_flush_queue(frame));
    Finish(0, 0);
    Finish(1, -9);
    EXPECT_EQ(-9, WaitBounded(consumer));
    EXPECT_EQ(-9, WaitBounded(index_event));
    cframe_frame_close_render_list(frame);
    for (cmar_event* event : {index_event, kept, consumer}) {
        cmar_event_release(event);
    }
}

TEST_F(FrameTest, ListCompletesWithItsLastJobsFailure)
{
    cmar_event* job = SubmitJob(0);
    cmar_event* completion = frame->current->completion;
    cmar_event_retain(completion);
    cframe_frame_close_render_list(frame);
    Finish(0, -6);
    EXPECT_EQ(-6, WaitBounded(completion));
    cmar_event_release(completion);
    cmar_event_release(job);
}

TEST_F(FrameTest, IndexTwoCompletesAfterBothEvents)
{
    const struct {
        bool first;
        bool second;
    } cases[] = {{false, false}, {true, false}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << c.second);
        cmar_event* index_event = cframe_render_list_index_event(frame, 2);
        cmar_event_retain(index_event);
        cmar_event* a = c.first ? cmar_event_create(context) : nullptr;
        cmar_event* b = c.second ? cmar_event_create(context) : nullptr;
        ASSERT_EQ(0, cframe_render_list_complete_index2_after(frame, a, b));
        for (cmar_event* e : {a, b}) {
            if (e != nullptr) {
                EXPECT_EQ(CMAR_EVENT_SUBMITTED, cmar_event_status(index_event));
                ASSERT_EQ(0, cmar_event_set_status(e, 0));
            }
        }
        EXPECT_EQ(0, WaitBounded(index_event));
        cmar_event_release(a);
        cmar_event_release(b);
        cmar_event_release(index_event);
        cframe_frame_close_render_list(frame);
    }
}

TEST_F(FrameTest, FrameWithoutBlocksGetsNone)
{
    cframe_frame* plain = nullptr;
    ASSERT_EQ(0, cframe_frame_create(context, &plain, 1, CFRAME_FLAG_NO_BLOCKS));
    EXPECT_EQ(nullptr, cframe_render_list_alloc_block(plain, 256, 0));
    cframe_frame_release(plain);
}

// Scratch memory sets come round the frame's ring: a set keeps the heap
// of its entry while a list uses it, gives it back to the context's heap
// cache when the last one is done (remembering how much was used), and
// makes the next list wait for the work that used it last.
TEST_F(FrameTest, MemorySetsComeRoundTheRingAndKeepTheLastUse)
{
    cframe_module_state* module = cframe_module_of(context);
    cframe_frame* ring = nullptr;
    ASSERT_EQ(0, cframe_frame_create(context, &ring, 1, 0));
    const uint32_t cached = module->heap_cache_count;

    cframe_memory_set* set = cframe_render_list_memory_set(ring);
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(set, cframe_render_list_memory_set(ring));
    cframe_memory_set_entry* entry = &set->entries[0];
    ASSERT_NE(nullptr, entry->block);
    EXPECT_EQ(1u, entry->users);
    EXPECT_EQ(CFRAME_MEMORY_SET_FULL, set->size_mark);
    cframe_gpu_range range = {};
    ASSERT_EQ(0, cframe_render_list_scratch_range(ring, &range));
    EXPECT_EQ(entry->block->address & ~0xFFFull, range.start);
    EXPECT_EQ(uint64_t{CFRAME_FRAME_HEAP_PAGES} * 4096, range.end - range.start);
    const cframe_job_desc desc = {tests.executor(), nullptr, nullptr};
    cmar_event* first = nullptr;
    ASSERT_EQ(0, cframe_render_list_submit_job(ring, 0, &desc, &first, 0));
    cframe_frame_close_render_list(ring);
    EXPECT_EQ(first, set->last_use);
    Finish(0, 0);
    EXPECT_EQ(0, WaitBounded(first));
    // The list is done: its heap went back to the cache, its use became the
    // next size hint.
    EXPECT_EQ(nullptr, entry->block);
    EXPECT_EQ(0u, entry->users);
    EXPECT_GE(entry->size_hint, 1u);
    EXPECT_EQ(cached + 1, module->heap_cache_count);

    // The next list takes the same set, a heap from the cache, and waits
    // for the first list's job.
    EXPECT_EQ(set, cframe_render_list_memory_set(ring));
    EXPECT_EQ(cached, module->heap_cache_count);
    cmar_event* second = nullptr;
    ASSERT_EQ(0, cframe_render_list_submit_job(ring, 0, &desc, &second, 0));
    const cmar_dep_block* links = second->job->blocks;
    ASSERT_NE(nullptr, links);
    ASSERT_EQ(1u, links->count);
    EXPECT_EQ(first, links->links[0].event);
    EXPECT_EQ(CMAR_WAIT_INTERNAL, links->links[0].flag);
    cframe_frame_close_render_list(ring);
    Finish(1, 0);
    EXPECT_EQ(0, WaitBounded(second));

    // A set whose size mark fell is replaced; the new one inherits the last
    // use.
    set->size_mark = 0;
    cframe_memory_set* renewed = cframe_render_list_memory_set(ring);
    ASSERT_NE(nullptr, renewed);
    EXPECT_EQ(renewed, ring->ring[0]);
    EXPECT_EQ(second, renewed->last_use);
    cframe_frame_close_render_list(ring);
    cframe_frame_release(ring);
    EXPECT_EQ(cached + 1, module->heap_cache_count);
    cmar_event_release(first);
    cmar_event_release(second);
}

int RefuseRegistration(cmar_event*, cmar_callback_fn, void*, void*, int32_t)
{
    return GLES_STATUS_NO_MEMORY;
}
int RefuseFlush(cmar_queue*)
{
    return GLES_STATUS_NO_MEMORY;
}

// When a completion can neither be registered nor waited for (the queue
// cannot be flushed), the list and the abandoned index event complete with
// -1 at once, so waiters wake; but the job is still queued and runs at a
// later flush, so what it uses stays referenced.
TEST_F(FrameTest, UnregisterableCompletionEndsWithFailure)
{
    std::vector<Counted> objects = Objects(3);
    for (Counted& object : objects) {
        ASSERT_EQ(0, cframe_render_list_add_resource(frame, &object.header, 4));
    }
    cmar_event* job = SubmitJob(0);
    cmar_event* completion = frame->current->completion;
    cmar_event_retain(completion);
    cmar_event* index_event = cframe_render_list_index_event(frame, 3);
    cmar_event_retain(index_event);
    static const cframe_test_hooks refuse = {RefuseRegistration, RefuseFlush};
    cframe_set_test_hooks(&refuse);
    cframe_render_list_abandon_index(frame, 3, job);
    EXPECT_EQ(-1, cmar_event_status(index_event));
    cframe_frame_close_render_list(frame);
    EXPECT_EQ(-1, WaitBounded(completion));
    for (const Counted& object : objects) {
        EXPECT_EQ(2, object.header.reference_count) << "released while the job may still run";
    }
    cframe_set_test_hooks(nullptr);
    ASSERT_EQ(0, cframe_frame_flush_queue(frame));
    Finish(0, 0);
    EXPECT_EQ(0, WaitBounded(job));
    for (cmar_event* event : {job, completion, index_event}) {
        cmar_event_release(event);
    }
}

}  // namespace

// Frame arenas grow by chunks: allocations well past one chunk all
// succeed, do not overlap and are writable; a request larger than a chunk
// gets a chunk of its own. Releasing the frame frees every chunk (the leak
// check of the sanitised build catches one that is not chained to it).
TEST_F(FrameTest, ArenaTakesNewChunksWhenTheCurrentOneIsFull)
{
    constexpr uint64_t kChunk = uint64_t{1} << 16;
    const struct {
        uint32_t use;
        uint64_t size;
        uint32_t count;
    } cases[] = {
        {0, 4000, 80},       // about five chunks of job memory
        {5, 24, 8000},       // many small records across chunks
        {9, kChunk + 8, 3},  // each larger than a whole chunk
        {3, kChunk - 8, 4},  // each nearly filling a chunk
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "use " << c.use << " size " << c.size);
        std::vector<std::pair<uint8_t*, uint64_t>> blocks;
        for (uint32_t i = 0; i < c.count; ++i) {
            auto* block = static_cast<uint8_t*>(cframe_frame_arena_alloc(frame, c.use, c.size));
            ASSERT_NE(nullptr, block) << "allocation " << i;
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % 8);
            memset(block, static_cast<int>(i & 0xFF), c.size);
            blocks.emplace_back(block, i);
        }
        for (const auto& [block, i] : blocks) {
            EXPECT_EQ(static_cast<uint8_t>(i & 0xFF), block[0]);
            EXPECT_EQ(static_cast<uint8_t>(i & 0xFF), block[c.size - 1]) << "overwritten by a later allocation";
        }
        std::sort(blocks.begin(), blocks.end());
        for (size_t i = 1; i < blocks.size(); ++i) {
            EXPECT_LE(blocks[i - 1].first + c.size, blocks[i].first);
        }
    }
    EXPECT_EQ(nullptr, cframe_frame_arena_alloc(frame, CFRAME_ARENA_USES, 8));
}

// The two pools hand out frame memory at the asked alignment, with the GPU
// address equal to the CPU one; their identity follows the frame's memory
// epoch, which a new render list advances.
TEST_F(FrameTest, PoolsCarveAlignedFrameMemoryUnderTheFramesIdentity)
{
    struct Case {
        uint32_t pool;
        uint64_t size;
        uint32_t alignment;
    } cases[] = {{CFRAME_POOL_A, 6, 64}, {CFRAME_POOL_A, 100, 64}, {CFRAME_POOL_B, 3, 1},
                 {CFRAME_POOL_B, 256, 16}, {CFRAME_POOL_B, 1 << 20, 1}};
    std::vector<std::pair<uint64_t, uint64_t>> blocks;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pool << " " << c.size << " " << c.alignment);
        uint64_t gpu = 0;
        void* block = cframe_pool_alloc(&frame->pools[c.pool], c.size, c.alignment, &gpu);
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(reinterpret_cast<uint64_t>(block), gpu);
        EXPECT_EQ(0u, gpu % c.alignment);
        memset(block, 0xA5, c.size);
        blocks.emplace_back(gpu, gpu + c.size);
    }
    std::sort(blocks.begin(), blocks.end());
    for (size_t i = 1; i < blocks.size(); ++i) {
        EXPECT_LE(blocks[i - 1].second, blocks[i].first) << "blocks never overlap";
    }
    uint64_t gpu = 0;
    for (uint32_t alignment : {0u, 3u, 48u}) {
        EXPECT_EQ(nullptr, cframe_pool_alloc(&frame->pools[CFRAME_POOL_A], 8, alignment, &gpu)) << alignment;
    }
    EXPECT_EQ(nullptr, cframe_pool_alloc(nullptr, 8, 1, &gpu));

    uint32_t before[2] = {};
    cframe_pool_identity(&frame->pools[CFRAME_POOL_B], before);
    EXPECT_EQ(frame->memory.epoch, before[0]);
    EXPECT_EQ(frame->memory.generation, before[1]);
    ASSERT_EQ(0, cframe_frame_open_render_list(frame));
    cframe_frame_close_render_list(frame);
    uint32_t after[2] = {};
    cframe_pool_identity(&frame->pools[CFRAME_POOL_B], after);
    EXPECT_NE(before[0], after[0]);
    EXPECT_EQ(frame->memory.epoch, after[0]);
    EXPECT_EQ(before[1], after[1]);
    uint32_t none[2] = {7, 7};
    cframe_pool_identity(nullptr, none);
    EXPECT_EQ(0u, none[0]);
    EXPECT_EQ(0u, none[1]);
}

// A pass's object set holds one reference to each input until it is
// released, directly or as the callback of the event its work completes.
TEST_F(FrameTest, AnObjectSetHoldsItsInputsUntilTheirEventCompletes)
{
    std::vector<Counted> objects = Objects(3);
    cframe_object_set set;
    for (cframe_refcounted*& slot : set.objects) {
        slot = reinterpret_cast<cframe_refcounted*>(&set);  // garbage the clear must overwrite
    }
    cframe_object_set_clear(&set);
    for (const cframe_refcounted* slot : set.objects) {
        EXPECT_EQ(nullptr, slot);
    }
    const uint32_t indexes[] = {0, 4, CFRAME_OBJECT_SET_SIZE - 1};
    for (size_t i = 0; i < objects.size(); ++i) {
        cframe_object_set_put(&set, &objects[i].header, indexes[i]);
        EXPECT_EQ(2, objects[i].header.reference_count);
    }
    cmar_event* done = cmar_event_create(context);
    ASSERT_NE(nullptr, done);
    ASSERT_EQ(0, cmar_event_add_callback(done, cframe_object_set_release_cb, &set, CMAR_EVENT_COMPLETE));
    for (const Counted& object : objects) {
        EXPECT_EQ(2, object.header.reference_count) << "held while the work runs";
    }
    ASSERT_EQ(0, cmar_event_set_status(done, 0));
    for (const Counted& object : objects) {
        EXPECT_EQ(1, object.header.reference_count);
    }
    for (const cframe_refcounted* slot : set.objects) {
        EXPECT_EQ(nullptr, slot);
    }
    EXPECT_EQ(0, destroyed);
    // A second release finds nothing to drop; the last reference goes with
    // the set when it held it.
    cframe_object_set_release(&set);
    EXPECT_EQ(1, objects[0].header.reference_count);
    cframe_object_set_put(&set, &objects[0].header, 2);
    for (Counted& object : objects) {
        object.header.reference_count -= 1;  // the test gives its own references up
    }
    cframe_object_set_release(&set);
    EXPECT_EQ(1, destroyed);
    cmar_event_release(done);
}
