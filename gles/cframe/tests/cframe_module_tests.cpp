// The frame module of a driver context on the emulated device: the heap
// cache read back through the kernel, the shared tiler heap, frame memory
// blocks, the hand-off slots and the module's end with a frame alive.
#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "gles/base/base_kmd.h"
#include "gles/base/cctx_context.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/cframe_module.h"
#include "gles/cframe/tests/dispatch_fixture.h"

namespace {

using cframe_test::Dispatcher;

constexpr uint32_t kPages = 8192;  // virtual size of the test heaps

class FrameModule : public Dispatcher {
protected:
    cframe_module_state* State() { return cframe_module_of(context); }
    cframe_heap* Get(uint32_t commit, uint32_t virtual_pages = kPages)
    {
        cframe_heap* heap = cframe_heap_cache_get(context, commit, virtual_pages);
        EXPECT_NE(nullptr, heap);
        return heap;
    }
    // What the kernel says is committed.
    uint64_t Committed(const cframe_heap* heap)
    {
        uint64_t pages = 0;
        EXPECT_EQ(0, base_mem_query(context, heap->address, &pages));
        return pages;
    }
    int SemValue(sem_t* semaphore)
    {
        int value = -1;
        sem_getvalue(semaphore, &value);
        return value;
    }
};

// Bytes and allocations of every memory channel of the context.
std::pair<int64_t, int64_t> ChannelUsage(cctx_context* context)
{
    int64_t allocations = 0;
    int64_t bytes = 0;
    for (const cutils_mem_counter& counter : context->channels) {
        for (const cutils_mem_bucket& bucket : counter.buckets) {
            allocations += __atomic_load_n(&bucket.allocations, __ATOMIC_ACQUIRE);
            bytes += __atomic_load_n(&bucket.bytes, __ATOMIC_ACQUIRE);
        }
    }
    return {allocations, bytes};
}

TEST_F(FrameModule, DefaultHeapForNoCommitIsNeverCached)
{
    cframe_heap* heap = Get(0);
    EXPECT_EQ(&State()->default_heap, heap);
    EXPECT_EQ(0x20000u, heap->virtual_size);
    EXPECT_EQ(32u, Committed(heap));
    EXPECT_EQ(0u, cframe_heap_committed_pages(heap));
    const size_t live = KmdModelAllocationCount();
    cframe_heap_cache_put(heap);
    EXPECT_EQ(0u, State()->heap_cache_count);
    EXPECT_EQ(live, KmdModelAllocationCount());
}

// A returned heap of c committed pages keeps c - min(c/16 or 128, c - 128).
TEST_F(FrameModule, ReturnedHeapsShrinkGradually)
{
    const struct {
        uint32_t committed;
        uint64_t kept;
    } cases[] = {
        {5000, 4688}, {2064, 1935}, {2063, 1935}, {1000, 872}, {129, 128}, {128, 128}, {100, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.committed);
        cframe_heap* heap = Get(c.committed);
        ASSERT_NE(nullptr, heap);
        EXPECT_EQ(c.committed, Committed(heap));
        cframe_heap_cache_put(heap);
        EXPECT_EQ(c.kept, Committed(heap));
        EXPECT_EQ(c.kept, heap->committed_pages);
        EXPECT_EQ(c.kept, cframe_heap_committed_pages(heap));
        // Take it out again so that the next case finds an empty cache.
        EXPECT_EQ(heap, Get(static_cast<uint32_t>(c.kept)));
        cframe_heap_cache_put(heap);
        cframe_heap_cache_empty(State());
    }
}

TEST_F(FrameModule, CacheHandsOutTheClosestCommittedSize)
{
    cframe_heap* small = Get(100);
    cframe_heap* large = Get(428);  // shrinks to 300 when returned
    cframe_heap* other = Get(180, kPages / 2);
    cframe_heap_cache_put(other);
    cframe_heap_cache_put(small);
    cframe_heap_cache_put(large);  // now the most recently returned
    ASSERT_EQ(300u, large->committed_pages);
    ASSERT_EQ(3u, State()->heap_cache_count);

    // 180: 80 from the small one, 120 from the large one; the heap of
    // another virtual size is never considered.
    EXPECT_EQ(small, Get(180));
    cframe_heap_cache_put(small);  // the most recently returned now
    // 200: both 100 away; the most recently returned wins.
    EXPECT_EQ(small, Get(200));
    cframe_heap_cache_put(small);
    EXPECT_EQ(large, Get(300));
    cframe_heap_cache_put(large);  // shrinks to 172, most recent
    ASSERT_EQ(172u, large->committed_pages);
    EXPECT_EQ(large, Get(136));  // both 36 away
    cframe_heap_cache_put(large);

    // The always-new setting bypasses the cache.
    context->settings.zent_cframe_always_new_heap = 1;
    cframe_heap* fresh = Get(300);
    EXPECT_NE(large, fresh);
    EXPECT_NE(small, fresh);
    context->settings.zent_cframe_always_new_heap = 0;
    cframe_heap_cache_put(fresh);
}

TEST_F(FrameModule, FortySixthReturnedHeapIsFreed)
{
    std::vector<cframe_heap*> heaps;
    for (uint32_t i = 0; i < CFRAME_HEAP_CACHE_LIMIT + 1; ++i) {
        heaps.push_back(Get(1, 4));
        ASSERT_NE(nullptr, heaps.back());
    }
    for (uint32_t i = 0; i < CFRAME_HEAP_CACHE_LIMIT; ++i) {
        cframe_heap_cache_put(heaps[i]);
    }
    EXPECT_EQ(CFRAME_HEAP_CACHE_LIMIT, State()->heap_cache_count);
    const size_t live = KmdModelAllocationCount();
    const uint64_t last = heaps.back()->address;
    cframe_heap_cache_put(heaps.back());
    EXPECT_EQ(CFRAME_HEAP_CACHE_LIMIT, State()->heap_cache_count);
    EXPECT_EQ(live - 1, KmdModelAllocationCount());
    uint64_t pages = 0;
    EXPECT_NE(0, base_mem_query(context, last, &pages));
}

// The shared heap only grows: each request is met by the current heap when
// it is large enough, otherwise by a new one covering both.
TEST_F(FrameModule, TilerHeapSizesAndEntries)
{
    const struct {
        uint32_t size_log2;
        uint32_t entries;
        uint32_t got_log2;
        uint32_t got_entries;
        uint32_t entry_log2;
        uint32_t words[2];
        bool same_as_before;
    } cases[] = {
        {0, 0, 0, 0, 0, {0, 0x1F}, false},   // 32 KiB
        {1, 0, 2, 0, 0, {0, 0x1F}, false},   // exponent 1 becomes 2: 128 KiB
        {2, 0, 2, 0, 0, {0, 0x1F}, true},    // the current heap
        {2, 1, 2, 16, 4, {0, 6}, false},     // at least 16 entries
        {3, 20, 3, 32, 5, {0, 6}, false},    // 20 entries: 32
        {0, 0, 3, 32, 5, {0, 6}, true},      // never smaller
    };
    std::vector<cframe_tiler_heap*> held;
    cframe_tiler_heap* before = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size_log2 << "/" << c.entries);
        cframe_tiler_heap* heap = cframe_tiler_heap_get(context, c.size_log2, c.entries);
        ASSERT_NE(nullptr, heap);
        held.push_back(heap);
        EXPECT_EQ(c.same_as_before, heap == before);
        EXPECT_EQ(State()->tiler_heap, heap);
        EXPECT_EQ(c.got_log2, heap->size_log2);
        EXPECT_EQ(c.got_entries, heap->entry_count);
        EXPECT_EQ(c.entry_log2, heap->entry_log2);
        EXPECT_EQ(c.words[0], heap->descriptor_words[0]);
        EXPECT_EQ(c.words[1], heap->descriptor_words[1]);
        const uint64_t body = 0x8000ull << c.got_log2;
        EXPECT_GE(cmem_handle_size(&heap->memory), body + 256ull * c.got_entries);
        EXPECT_EQ(0u, heap->memory.address % 4096);
        EXPECT_EQ(c.got_entries != 0 ? heap->memory.address + body : 0, heap->entry_area);
        before = heap;
    }
    // The module holds the current heap; replaced ones live on with their
    // holders only.
    EXPECT_EQ(1 + 2, State()->tiler_heap->refcount);  // the module's, and held twice
    EXPECT_EQ(1, held[0]->refcount);
    for (cframe_tiler_heap* heap : held) {
        cframe_tiler_heap_release(heap);
    }
}

// An oversize request fails and the device keeps the heap it has.
TEST_F(FrameModule, OversizeTilerRequestKeepsTheCurrentHeap)
{
    cframe_tiler_heap* current = cframe_tiler_heap_get(context, 2, 0);
    ASSERT_NE(nullptr, current);
    EXPECT_EQ(nullptr, cframe_tiler_heap_get(context, 17, 0));
    EXPECT_EQ(current, State()->tiler_heap);
    EXPECT_EQ(2, current->refcount);
    cframe_tiler_heap* again = cframe_tiler_heap_get(context, 0, 0);
    EXPECT_EQ(current, again);
    cframe_tiler_heap_release(again);
    cframe_tiler_heap_release(current);
}

TEST_F(FrameModule, FrameMemoryBlocksCarryTheirHeader)
{
    cframe_frame* frame = nullptr;
    ASSERT_EQ(0, cframe_frame_create(context, &frame, 1, 0));
    const struct {
        uint64_t size;
        uint32_t large;
    } cases[] = {{4096, 0}, {100, 0}, {CFRAME_MEMORY_BLOCK_MAX, 0}, {CFRAME_MEMORY_BLOCK_MAX, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << "/" << c.large);
        cframe_memory_block* block = cframe_render_list_alloc_block(frame, c.size, c.large);
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(block, frame->current->blocks);
        cframe_memory_block_header header;
        memcpy(&header, reinterpret_cast<const void*>(block->memory.address), sizeof(header));
        EXPECT_EQ(block->memory.address, header.address);
        EXPECT_EQ(c.size, header.size);
        EXPECT_EQ(64u, header.fill);
        EXPECT_EQ(0, cframe_memory_block_overflowed(block));
    }
    // Past the largest block nothing is taken: the request is refused.
    const size_t live = KmdModelAllocationCount();
    EXPECT_EQ(nullptr, cframe_render_list_alloc_block(frame, 1ull << 30, 1));
    EXPECT_EQ(nullptr, cframe_render_list_alloc_block(frame, CFRAME_MEMORY_BLOCK_MAX + 1, 0));
    EXPECT_EQ(live, KmdModelAllocationCount());
    cframe_frame_release(frame);
}

// A block whose fill offset the work moved past its size fails the index
// event of the job that completes and the render list itself.
TEST_F(FrameModule, OverflowedBlockFailsItsRenderList)
{
    const struct {
        uint32_t past_end;
        int32_t status;
    } cases[] = {{0, 0}, {1, -1}};
    size_t jobs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.past_end);
        cframe_frame* frame = nullptr;
        ASSERT_EQ(0, cframe_frame_create(context, &frame, 1, 0));
        cframe_memory_block* block = cframe_render_list_alloc_block(frame, 4096, 0);
        ASSERT_NE(nullptr, block);
        cmar_event* index_event = cframe_render_list_index_event(frame, 0);
        cmar_event_retain(index_event);
        cmar_event* completion = frame->current->completion;
        cmar_event_retain(completion);
        const cframe_job_desc job = {tests.executor(), nullptr, nullptr};
        cmar_event* event = nullptr;
        ASSERT_EQ(0, cframe_render_list_submit_job(frame, 0, &job, &event, 0));
        cframe_frame_close_render_list(frame);
        // What the GPU work leaves in the header.
        const uint32_t fill = 4096 + c.past_end;
        memcpy(reinterpret_cast<uint8_t*>(block->memory.address) + 12, &fill, sizeof(fill));
        ASSERT_TRUE(tests.WaitHeld(jobs + 1));
        tests.Complete(tests.Held(jobs++), 0);
        EXPECT_EQ(0, WaitBounded(event));
        EXPECT_EQ(c.status, WaitBounded(index_event));
        EXPECT_EQ(c.status, WaitBounded(completion));
        for (cmar_event* e : {event, index_event, completion}) {
            cmar_event_release(e);
        }
        cframe_frame_release(frame);
    }
}

// The hand-off slots a render list holds come back when it completes,
// also when it failed, so no flushing thread waits for them for ever.
TEST_F(FrameModule, RenderListGivesItsSlotsBackWhateverItsStatus)
{
    const struct {
        int32_t status;
        uint32_t with_tiler;
    } cases[] = {{0, 0}, {0, 1}, {-6, 0}, {-6, 1}};
    size_t jobs = 0;
    cframe_frame* frame = nullptr;
    ASSERT_EQ(0, cframe_frame_create(context, &frame, 1, 0));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << "/" << c.with_tiler);
        ASSERT_EQ(0, cframe_render_list_hold_slots(frame, c.with_tiler));
        EXPECT_EQ(59, SemValue(&State()->submit_slots));
        EXPECT_EQ(c.with_tiler != 0 ? 3 : 4, SemValue(&State()->tiler_slots));
        const cframe_job_desc job = {tests.executor(), nullptr, nullptr};
        cmar_event* event = nullptr;
        ASSERT_EQ(0, cframe_render_list_submit_job(frame, 1, &job, &event, 0));
        cmar_event* completion = frame->current->completion;
        cmar_event_retain(completion);
        cframe_frame_close_render_list(frame);
        ASSERT_TRUE(tests.WaitHeld(jobs + 1));
        tests.Complete(tests.Held(jobs++), c.status);
        EXPECT_EQ(c.status, WaitBounded(completion));
        EXPECT_EQ(60, SemValue(&State()->submit_slots));
        EXPECT_EQ(4, SemValue(&State()->tiler_slots));
        cmar_event_release(completion);
        cmar_event_release(event);
    }
    cframe_frame_release(frame);
}

// The module's end waits for the last frame, then leaves nothing behind:
// the memory channels and the kernel's allocations are as before the
// module started.
class ModuleEnd : public FrameModule {
protected:
    // What a frame of the test does with the module's memory; the frame is
    // left alive for the caller.
    cframe_frame* Work()
    {
        cframe_frame* frame = nullptr;
        EXPECT_EQ(0, cframe_frame_create(context, &frame, 1, 0));
        EXPECT_NE(nullptr, cframe_render_list_alloc_block(frame, 4096, 0));
        EXPECT_NE(nullptr, cframe_render_list_alloc_block(frame, 1 << 20, 1));
        cframe_tiler_heap* tiler = cframe_tiler_heap_get(context, 1, 20);
        EXPECT_NE(nullptr, tiler);
        cframe_tiler_heap_release(tiler);
        cframe_heap_cache_put(Get(200));
        return frame;
    }
    // Usage once the memory manager has given back what it keeps for reuse.
    std::pair<int64_t, int64_t> Usage()
    {
        cmem_trim_regions(&context->memory.manager, UINT64_MAX);
        return ChannelUsage(context);
    }
};

TEST_F(ModuleEnd, WithALiveFrameWaitsThenFreesEverything)
{
    // The dispatcher's own records grow with a frame's first work and stay:
    // one round first, so that what is measured is the module's.
    cframe_frame_release(Work());
    cframe_module_term(context);
    const std::pair<int64_t, int64_t> usage = Usage();
    const size_t allocations = KmdModelAllocationCount();
    ASSERT_EQ(1, cframe_module_init(context));
    cframe_module_state* state = State();
    cframe_frame* frame = Work();

    std::atomic<bool> ended{false};
    std::thread ender([&] {
        cframe_module_term(context);
        ended = true;
    });
    // The end has given up the module's own count: only the frame's is left.
    const auto deadline = std::chrono::steady_clock::now() + cframe_test::kBound;
    while (__atomic_load_n(&state->live_frames, __ATOMIC_ACQUIRE) != 1 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(1u, __atomic_load_n(&state->live_frames, __ATOMIC_ACQUIRE));
    EXPECT_FALSE(ended.load());
    cframe_frame_release(frame);
    ender.join();
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(nullptr, context->cframe);
    EXPECT_EQ(usage, Usage());
    EXPECT_EQ(allocations, KmdModelAllocationCount());
    ASSERT_EQ(1, cframe_module_init(context));
}

}  // namespace
