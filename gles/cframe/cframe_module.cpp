/*
 * Builds, serves and tears down the state that the frames of one context share. Init allocates a
 * zeroed state, hangs it on the context and runs a table of init and term pairs, which all find
 * the state through that context pointer. While the module runs, frames draw ids from it, take and
 * return hand-off slots, and count themselves as live. Term runs the table again for teardown,
 * where it blocks until the last live frame is gone, and only then frees the state.
 */
#include "gles/cframe/cframe_module.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "gles/base/base_kmd.h"
#include "gles/base/base_mem_bits.h"
#include "gles/base/cctx.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/osu.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_manager.h"
#include "umd/utils/core/layout.h"

namespace {

constexpr uint64_t kSlabFlags = CMEM_FLAG_NO_CHANNEL;
// Tiler heaps: GPU read-write memory in the frame channel, spans of 32 KiB.
constexpr uint8_t kTilerMemorySpanLog2 = 15;
constexpr uint64_t kTilerMemoryFlags = 0x1802000000Cull;
constexpr uint64_t kDefaultHeapFlags = 7;
// Module end waits this long for the last frame before it says so and
// waits on without a limit.
constexpr uint64_t kLiveFramesPatienceNs = 300000000000ull;

cframe_module_state* state_of(cctx_context* context)
{
    return context->cframe;
}

void* host_allocate(void*, size_t size)
{
    return malloc(size);
}

void host_free(void* pointer)
{
    free(pointer);
}

// The table's rows report success as nonzero while the call below reports it as 0, hence the
// comparison; the other init rows here that wrap such calls do the same.
int tiler_slab_init(cctx_context* context)
{
    return cmem_slab_init(&state_of(context)->tiler_slab, context, sizeof(cframe_tiler_heap), kSlabFlags) == 0;
}

void tiler_slab_term(cctx_context* context)
{
    cmem_slab_term(&state_of(context)->tiler_slab);
}

int tiler_memory_init(cctx_context* context)
{
    return cmem_heap_init(&state_of(context)->tiler_memory, context, kTilerMemorySpanLog2, kTilerMemoryFlags) == 0;
}

void tiler_memory_term(cctx_context* context)
{
    cmem_heap_term(&state_of(context)->tiler_memory);
}

// Counter buffers are read by the CPU at the address the GPU writes.
int counter_memory_init(cctx_context* context)
{
    constexpr uint64_t kFlags = kTilerMemoryFlags | CMEM_FLAG_CPU_READ | CMEM_FLAG_CPU_WRITE | CMEM_FLAG_SAME_ADDRESS;
    return cmem_heap_init(&state_of(context)->counter_memory, context, kTilerMemorySpanLog2, kFlags) == 0;
}

void counter_memory_term(cctx_context* context)
{
    cmem_heap_term(&state_of(context)->counter_memory);
}

int handle_slab_init(cctx_context* context)
{
    return cmem_slab_init(&state_of(context)->handle_slab, context, sizeof(cframe_manager_handle), kSlabFlags) == 0;
}

void handle_slab_term(cctx_context* context)
{
    cmem_slab_term(&state_of(context)->handle_slab);
}

int heap_slab_init(cctx_context* context)
{
    return cmem_slab_init(&state_of(context)->heap_slab, context, sizeof(cframe_heap), kSlabFlags) == 0;
}

void heap_slab_term(cctx_context* context)
{
    cmem_slab_term(&state_of(context)->heap_slab);
}

int tiler_lock_init(cctx_context* context)
{
    return pthread_mutex_init(&state_of(context)->tiler_heap_lock, nullptr) == 0;
}

void tiler_lock_term(cctx_context* context)
{
    pthread_mutex_destroy(&state_of(context)->tiler_heap_lock);
}

int submit_slots_init(cctx_context* context)
{
    // The 0 shares the semaphore among the threads of this process only, and the count starts with
    // all 60 slots free.
    return sem_init(&state_of(context)->submit_slots, 0, CFRAME_SUBMIT_SLOTS) == 0;
}

void submit_slots_term(cctx_context* context)
{
    sem_destroy(&state_of(context)->submit_slots);
}

int tiler_slots_init(cctx_context* context)
{
    return sem_init(&state_of(context)->tiler_slots, 0, CFRAME_TILER_SLOTS) == 0;
}

void tiler_slots_term(cctx_context* context)
{
    sem_destroy(&state_of(context)->tiler_slots);
}

int heap_cache_lock_init(cctx_context* context)
{
    return pthread_mutex_init(&state_of(context)->heap_cache_lock, nullptr) == 0;
}

void heap_cache_lock_term(cctx_context* context)
{
    pthread_mutex_destroy(&state_of(context)->heap_cache_lock);
}

int default_heap_init(cctx_context* context)
{
    cframe_heap* heap = &state_of(context)->default_heap;
    const base_mem_request request = {CFRAME_DEFAULT_HEAP_PAGES, CFRAME_DEFAULT_HEAP_PAGES, 0, 0, kDefaultHeapFlags};
    heap->context = context;
    heap->address = base_mem_alloc(context, &request);
    heap->virtual_size = CFRAME_DEFAULT_HEAP_PAGES * Utils::PAGE_SIZE;
    // An address of 0 means the allocation failed, which fails the row and with it the module's
    // init.
    return heap->address != 0;
}

// What the frames left behind: the default heap, the shared tiler heap (it
// lives on while a frame holds it) and every cached heap.
void default_heap_term(cctx_context* context)
{
    cframe_module_state* state = state_of(context);
    base_mem_free(context, state->default_heap.address, CFRAME_DEFAULT_HEAP_PAGES);
    state->default_heap.address = 0;
    // The shared heap is absent if no frame ever needed one. Only the module's own reference is
    // dropped here, and the pointer is cleared so that nobody picks the heap up again.
    if (state->tiler_heap != nullptr) {
        cframe_tiler_heap_release(state->tiler_heap);
        state->tiler_heap = nullptr;
    }
    cframe_heap_cache_empty(state);
}

// Runs on whichever thread drops the count to zero, and wakes the wait in live_frames_term.
void live_frames_signal(cframe_module_state* state)
{
    osu_sync_object_signal(&state->live_frames_done);
}

int live_frames_init(cctx_context* context)
{
    cframe_module_state* state = state_of(context);
    // The module holds one count itself, so the count cannot reach zero between frames: one frame
    // takes it to 2 and back to 1, and only the drop at module end makes it 0.
    state->live_frames = 1;
    state->live_frames_zero = live_frames_signal;
    return osu_sync_object_init(&state->live_frames_done) == 0;
}

// Gives up the module's own count, then waits for the frames' counts to go. With no frame alive,
// the drop itself signals and the wait finds the object already signalled. The object may be
// destroyed only after a completed wait, because the last frame to go still signals it.
void live_frames_term(cctx_context* context)
{
    cframe_module_state* state = state_of(context);
    cframe_live_frames_drop(context);
    if (osu_sync_object_timed_wait(&state->live_frames_done, kLiveFramesPatienceNs) != 0) {
        CDBG_ERROR(CDBG_MODULE_CFRAME, "Frames still alive after 300 s at module end; waiting on");
        osu_sync_object_wait(&state->live_frames_done);
    }
    osu_sync_object_term(&state->live_frames_done);
}

// Each row pairs an init with the term that undoes it. The slabs, heaps and locks stand ahead of
// the default heap, whose term also gives back the shared tiler heap and the cached heaps.
const cctx_submodule_entry kRows[] = {
    {tiler_slab_init, tiler_slab_term},
    {tiler_memory_init, tiler_memory_term},
    {counter_memory_init, counter_memory_term},
    {heap_slab_init, heap_slab_term},
    {handle_slab_init, handle_slab_term},
    {tiler_lock_init, tiler_lock_term},
    {submit_slots_init, submit_slots_term},
    {tiler_slots_init, tiler_slots_term},
    {heap_cache_lock_init, heap_cache_lock_term},
    {default_heap_init, default_heap_term},
    {live_frames_init, live_frames_term},
    {cframe_builtin_store_init, cframe_builtin_store_term},
};
constexpr uint32_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

}  // namespace

int cframe_module_init(cctx_context* context)
{
    // Zeroed memory matters: the frame id counter, the cached heap count, the pending-work counter
    // and the device options get no other initial value here.
    cframe_module_state* state = static_cast<cframe_module_state*>(calloc(1, sizeof(cframe_module_state)));
    if (state == nullptr) {
        return 0;
    }
    state->allocator = {state, host_allocate, host_free};
    // Must precede the table run, since the rows reach the state through this pointer.
    context->cframe = state;
    if (cctx_modules_init(context, kRows, kRowCount) == 0) {
        // Cleared before the free, so that a later cframe_module_term sees no module and returns.
        context->cframe = nullptr;
        free(state);
        return 0;
    }
    return 1;
}

void cframe_module_term(cctx_context* context)
{
    cframe_module_state* state = state_of(context);
    if (state == nullptr) {
        return;
    }
    cctx_modules_term(context, kRows, kRowCount);
    context->cframe = nullptr;
    free(state);
}

// Accepts a null context and may return null; the other accessors here use state_of directly and
// need a live module.
cframe_module_state* cframe_module_of(cctx_context* context)
{
    return context != nullptr ? state_of(context) : nullptr;
}

// The result points into the module state, so it lives as long as the module and is not the
// caller's to free.
cframe_allocator* cframe_module_allocator(cctx_context* context)
{
    return &state_of(context)->allocator;
}

// Returns the value after the increment, so the first id is 1 and concurrent callers get different
// ids. The counter is 32 bits wide and wraps to 0 after 0xFFFFFFFF.
uint32_t cframe_frame_counter_next(cctx_context* context)
{
    return __atomic_add_fetch(&state_of(context)->frame_id_counter, 1, __ATOMIC_ACQ_REL);
}

void cframe_clear_pending_counters(cctx_context* context)
{
    cframe_module_state* state = cframe_module_of(context);
    if (state != nullptr) {
        __atomic_store_n(&state->pending_work, 0, __ATOMIC_RELEASE);
    }
}

// Pair each call with one cframe_live_frames_drop, and call it while the module still holds its
// own count: once zero has been reached, module end no longer waits.
void cframe_live_frames_add(cctx_context* context)
{
    __atomic_add_fetch(&state_of(context)->live_frames, 1, __ATOMIC_ACQ_REL);
}

void cframe_live_frames_drop(cctx_context* context)
{
    cframe_module_state* state = state_of(context);
    // Exactly one caller sees the count become zero, and the acquire-release order lets it see
    // what the other threads wrote before their drops.
    if (__atomic_sub_fetch(&state->live_frames, 1, __ATOMIC_ACQ_REL) == 0) {
        state->live_frames_zero(state);
    }
}

// Blocks until the slots are free. Submit slots are taken before tiler slots by every caller, so
// two callers cannot each hold what the other waits for; a caller waiting for a tiler slot keeps
// its submit slot meanwhile.
void cframe_device_throttle_acquire(cctx_context* context, uint32_t with_tiler)
{
    cframe_module_state* state = state_of(context);
    osu_sem_wait(&state->submit_slots);
    if (with_tiler != 0) {
        osu_sem_wait(&state->tiler_slots);
    }
}

// Needs the same with_tiler value as the matching acquire, or the tiler slot count drifts from its
// 4. Posting never blocks, so any thread may release.
void cframe_device_throttle_release(cctx_context* context, uint32_t with_tiler)
{
    cframe_module_state* state = state_of(context);
    if (with_tiler != 0) {
        sem_post(&state->tiler_slots);
    }
    sem_post(&state->submit_slots);
}
