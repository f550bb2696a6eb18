/*
 * Manages the memory and lifetime of one frame's GPU work. Work collects in a render list that is
 * opened on first use and laid out in the frame's own main chunk; submitted jobs take over the
 * resources filed under their index, and closing the list hands it the frame's current chunks and
 * gives the frame fresh ones. Completion callbacks then undo everything in order: resources,
 * scratch heaps, throttle slots, chunks. Lists and jobs each hold a reference to the frame, so it
 * outlives its work. A small ring of memory sets reuses scratch heap sizes between lists.
 */
#include "gles/cframe/cframe_frame.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cframe_module.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"
#include "umd/utils/secure/securec.h"

namespace {

// Frame memory is counted in the frame channel; chunks are 64 KiB at least.
constexpr uint64_t kFrameChannel = CMEM_FLAG_CHANNEL(3);
constexpr uint32_t kChunkExponent = 16;
constexpr uint64_t kFlaggedExtra = 0x10000001000ull;
constexpr uint64_t kOptionalExtra = 0x400ull;
constexpr uint64_t kListFlags[CFRAME_FLAGGED_LISTS] = {0xF, 0x2000000F, 0x20000017, 0x2000000F, 0x2000000F, 0xF, 0xF};
// Memory use -> flagged list, without and with the optional lists.
constexpr uint32_t kArenaLists[2][CFRAME_ARENA_USES] = {
    {CFRAME_LIST_B, CFRAME_LIST_E, CFRAME_LIST_B, CFRAME_LIST_E, CFRAME_LIST_B, CFRAME_LIST_C, CFRAME_LIST_D,
     CFRAME_LIST_B, CFRAME_LIST_B, CFRAME_LIST_A},
    {CFRAME_LIST_F, CFRAME_LIST_G, CFRAME_LIST_B, CFRAME_LIST_E, CFRAME_LIST_B, CFRAME_LIST_C, CFRAME_LIST_D,
     CFRAME_LIST_B, CFRAME_LIST_B, CFRAME_LIST_A},
};
// Chunk handover order at close: main, A, D, C, E, B, then F and G.
constexpr uint32_t kHandoverOrder[1 + CFRAME_FLAGGED_LISTS] = {CFRAME_LIST_MAIN, CFRAME_LIST_A, CFRAME_LIST_D,
                                                               CFRAME_LIST_C,    CFRAME_LIST_E, CFRAME_LIST_B,
                                                               CFRAME_LIST_F,    CFRAME_LIST_G};
// Indexed by list id, so the entries must stand in id order with main last. The frame's current
// chunks and a list's retired chunks share this layout, which lets the handover at close move a
// chunk between the two by id alone.
constexpr cmem_chunk_set* cframe_chunk_set::*kChunkSlots[1 + CFRAME_FLAGGED_LISTS] = {
    &cframe_chunk_set::a, &cframe_chunk_set::b, &cframe_chunk_set::c, &cframe_chunk_set::d,
    &cframe_chunk_set::e, &cframe_chunk_set::f, &cframe_chunk_set::g, &cframe_chunk_set::main,
};
// Release order of retired chunks at destroy: D, C, A, E, B, F, G, then main.
constexpr uint32_t kReleaseOrder[CFRAME_FLAGGED_LISTS] = {CFRAME_LIST_D, CFRAME_LIST_C, CFRAME_LIST_A, CFRAME_LIST_E,
                                                          CFRAME_LIST_B, CFRAME_LIST_F, CFRAME_LIST_G};
// Chunk lists a flushed batch cleans: A, C, D, E, B, F, G.
constexpr uint32_t kBatchLists[CFRAME_FLAGGED_LISTS] = {CFRAME_LIST_A, CFRAME_LIST_C, CFRAME_LIST_D, CFRAME_LIST_E,
                                                        CFRAME_LIST_B, CFRAME_LIST_F, CFRAME_LIST_G};

uint64_t g_serial = 0;  // atomic, process-wide

// Returns the value after the addition, so the first serial is 1 and a zeroed list never carries
// one that was handed out.
uint64_t next_serial()
{
    return __atomic_add_fetch(&g_serial, 1, __ATOMIC_ACQ_REL);
}

// Only the pointer is kept, so the hooks must stay valid for as long as they are installed. Null,
// or a null member, selects the real call.
const cframe_test_hooks* g_hooks = nullptr;  // atomic

// Frame memory shares its address between the CPU and the GPU.
void* pool_alloc(cframe_pool* pool, uint64_t size, uint32_t alignment, uint64_t* gpu_address)
{
    // A failed allocation gives null and also a GPU address of 0, because the address is taken
    // from the block pointer itself.
    void* block = cframe_frame_arena_alloc_aligned(pool->frame, pool->use, size, alignment);
    *gpu_address = reinterpret_cast<uint64_t>(block);
    return block;
}

// Returns 0 when the callback is registered. Any other result means the function will not be
// called by the event, and the caller must see to it that it still runs.
int add_callback(cmar_event* event, cmar_callback_fn function, void* first, void* user_data)
{
    const cframe_test_hooks* hooks = __atomic_load_n(&g_hooks, __ATOMIC_ACQUIRE);
    if (hooks != nullptr && hooks->add_callback != nullptr) {
        return hooks->add_callback(event, function, first, user_data, CMAR_EVENT_COMPLETE);
    }
    return cmar_event_add_callback_data(event, function, first, user_data, CMAR_EVENT_COMPLETE);
}

int flush_queue(cmar_queue* queue)
{
    const cframe_test_hooks* hooks = __atomic_load_n(&g_hooks, __ATOMIC_ACQUIRE);
    if (hooks != nullptr && hooks->flush != nullptr) {
        return hooks->flush(queue);
    }
    return cmar_queue_flush(queue);
}

void render_list_fail_unfinished(cframe_render_list* list);

// Runs function when event completes.  When it cannot be registered, the
// queue is flushed and the event waited for; when even the flush fails,
// the function runs now with a failure, so that its waiters wake and what
// it would release is released.
void when_complete(cmar_queue* queue, cmar_event* event, cmar_callback_fn function, void* user_data)
{
    if (add_callback(event, function, event, user_data) == 0) {
        return;
    }
    if (flush_queue(queue) == 0) {
        function(event, cmar_event_wait(event), user_data);
    } else {
        function(event, CMAR_EVENT_FAILED, user_data);
    }
}

// F and G exist only on frames with the optional lists; the other ids, main included, are present
// on every frame. Loops over list ids ask this before they touch a chunk.
bool has_list(const cframe_frame* frame, uint32_t id)
{
    return (id != CFRAME_LIST_F && id != CFRAME_LIST_G) || frame->optional_lists != 0;
}

bool optional_lists_of(const cctx_context* context)
{
    // The device generation decides: GPUs of major revision below 2 keep
    // the CPU-cached frame lists F and G.
    return context->base.props.major_revision < 2;
}

// The thread that brings the count to zero destroys the object. The acquire-release decrement
// makes writes done by earlier holders visible to it first.
void object_release(cframe_refcounted* object)
{
    if (__atomic_sub_fetch(&object->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        object->destroy(object);
    }
}

// Drops the references but frees no blocks, since these lie in the frame's main chunk and go with
// it. The list is left empty, so a second call on it does nothing; the close and the completion of
// a render list rely on that.
void resources_release(cframe_resource_list* list)
{
    for (cframe_resource_block* block = list->first; block != nullptr; block = block->next) {
        for (uint32_t i = block->count; i-- > 0;) {
            object_release(block->entries[i]);
        }
        block->count = 0;
    }
    list->first = nullptr;
    list->last = nullptr;
}

// Appends a zeroed block from the main chunk to the list. Null leaves the list as it was.
cframe_resource_block* resource_block_new(cframe_frame* frame, cframe_resource_list* list)
{
    void* memory = cmem_chunk_bump_alloc(&frame->main, sizeof(cframe_resource_block));
    if (memory == nullptr) {
        return nullptr;
    }
    cframe_resource_block* block = static_cast<cframe_resource_block*>(memory);
    memset(block, 0, sizeof(*block));
    block->prev = list->last;
    if (list->last != nullptr) {
        list->last->next = block;
    } else {
        list->first = block;
    }
    list->last = block;
    return block;
}

// Takes null, which is what unused ring slots hold. The reference keeps the set itself alive; the
// heaps inside are kept by the separate user count of each entry.
void memory_set_release(cframe_memory_set* set)
{
    if (set != nullptr && __atomic_sub_fetch(&set->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        set->destroy(set);
    }
}

// Drops one user of each entry; a heap nobody uses any more goes back to
// the context's heap cache.
void memory_set_drop_user(cframe_memory_set* set)
{
    for (uint32_t i = 0; i < set->entry_count; ++i) {
        cframe_memory_set_entry* entry = &set->entries[i];
        pthread_mutex_lock(&entry->mutex);
        cframe_heap* unused = nullptr;
        // The heap is detached under the lock but handed to the cache after it, so the entry's
        // mutex is not held during the cache call. The next list to take this set finds no block
        // and fetches a new one.
        if (entry->block != nullptr && --entry->users == 0) {
            unused = entry->block;
            entry->block = nullptr;
        }
        pthread_mutex_unlock(&entry->mutex);
        if (unused != nullptr) {
            cframe_heap_cache_put(unused);
        }
    }
}

// What the list's work leaves of its set: the heaps' used sizes become the
// next size hints, and the list's user and reference go.
void memory_set_done(cframe_memory_set* set)
{
    // The hints must be read before the user is dropped, because dropping the last user takes the
    // heap out of the entry. For example, a heap that ends with 12 committed pages leaves a hint
    // of 12 (if that is below CFRAME_MEMORY_SET_FULL, the cap), and the next heap for the entry is
    // requested with 12 pages.
    for (uint32_t i = 0; i < set->entry_count; ++i) {
        cframe_memory_set_entry* entry = &set->entries[i];
        pthread_mutex_lock(&entry->mutex);
        if (entry->block != nullptr) {
            const uint64_t used = cframe_heap_committed_pages(entry->block);
            entry->size_hint = static_cast<uint32_t>(used < CFRAME_MEMORY_SET_FULL ? used : CFRAME_MEMORY_SET_FULL);
        }
        pthread_mutex_unlock(&entry->mutex);
    }
    memory_set_drop_user(set);
    memory_set_release(set);
}

// Whether the work of the list wrote past the end of one of its blocks.
bool blocks_overflowed(const cframe_render_list* list)
{
    // The acquire load pairs with the release store in cframe_render_list_alloc_block, so a
    // completion callback on another thread sees fully linked blocks.
    for (cframe_memory_block* block = __atomic_load_n(&list->blocks, __ATOMIC_ACQUIRE); block != nullptr;
         block = block->next) {
        if (cframe_memory_block_overflowed(block) != 0) {
            return true;
        }
    }
    return false;
}

// Returns the current render list, opening one when there is none. Most entry points go through
// here, so a mere query for an event list or memory set can open a list; null means that opening
// failed.
cframe_render_list* open_list(cframe_frame* frame)
{
    if (frame->current != nullptr) {
        return frame->current;
    }
    return cframe_frame_open_render_list(frame) == 0 ? frame->current : nullptr;
}

}  // namespace

// Runs when the last reference goes. No render list can be open or unfinished then, as each holds
// a frame reference until cframe_render_list_done. Only the frame's own chunks, block pool, ring
// and queue remain to be given back.
void cframe_frame_destroy(void* self)
{
    // The function is handed the address of the destroy member, not of the frame, and steps back
    // from there to the start of the structure. Callers must therefore pass &frame->destroy.
    cframe_frame* frame = CONTAINER_OF(static_cast<char*>(self), cframe_frame, destroy);
    cmar_event_release(frame->last_closed);
    for (uint32_t i = 0; i < frame->ring_length; ++i) {
        memory_set_release(frame->ring[i]);
    }
    free(frame->ring);
    cframe_memory_blocks_term(&frame->block_pool);
    for (uint32_t i = 0; i < CFRAME_FLAGGED_LISTS; ++i) {
        if (i < CFRAME_LIST_F || frame->optional_lists != 0) {
            cmem_chunk_list_term2(&frame->lists[i]);
        }
    }
    cmem_chunk_list_term(&frame->main);
    cmar_queue_release(frame->queue);
    cctx_context* context = frame->context;
    free(frame);
    // Last: the module's end may go on once the count reaches zero.
    cframe_live_frames_drop(context);
}

// Runs once the open or closing side and all submitted jobs have dropped their references, so no
// job record in the retired chunks is used any more. Like the frame's destroy, it receives the
// address of its own member.
void cframe_render_list_destroy(void* self)
{
    cframe_render_list* list = CONTAINER_OF(static_cast<char*>(self), cframe_render_list, destroy);
    cmar_event_release(list->last_job_event);
    cframe_memory_block* block = list->blocks;
    while (block != nullptr) {
        cframe_memory_block* next = block->next;
        cframe_memory_block_free(block);
        block = next;
    }
    list->blocks = nullptr;
    for (uint32_t id : kReleaseOrder) {
        // Tests the list's own copy of the optional flag, not the frame's. Slots that the close
        // did not fill are still null from the zeroed list.
        if ((id != CFRAME_LIST_F && id != CFRAME_LIST_G) || list->retired.optional_lists != 0) {
            cmem_chunk_release2(list->retired.*kChunkSlots[id]);
        }
    }
    // The list itself lies in the retired main chunk: released last.
    cmem_chunk_release(list->retired.main);
}

// What a submitted job gives back when it completes.
struct cframe_job_record {
    cframe_resource_list resources;
    cmar_event* index_event;
    cframe_render_list* list;
    cframe_frame* frame;
};

// The index-2 event waiting for two events.
struct cframe_index_join {
    cmar_event* event;
    void (*destroy)(void* self);
    int32_t reference_count;  // atomic
    int32_t status;           // atomic: the lowest status the two ended with
};

namespace {

// One part of the join has ended. A negative status is stored and a successful part never
// overwrites it, so one failure fails the joined event. The last part to arrive sets the event's
// status, drops the join's reference to it and frees the join.
void join_drop(cframe_index_join* join, int32_t status)
{
    if (status < 0) {
        __atomic_store_n(&join->status, status, __ATOMIC_RELEASE);
    }
    if (__atomic_sub_fetch(&join->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        cmar_event_set_status(join->event, __atomic_load_n(&join->status, __ATOMIC_ACQUIRE));
        cmar_event_release(join->event);
        free(join);
    }
}

void join_event_done(void*, int32_t status, void* join)
{
    // A registration that could only be waited for ends still positive
    // when the event did not finish: that part never completes the join.
    if (status <= 0) {
        join_drop(static_cast<cframe_index_join*>(join), status);
    }
}

// Passes the status on and drops the event reference that cframe_render_list_abandon_index took
// out of the list.
void index_event_done(void*, int32_t status, void* index_event)
{
    cmar_event* event = static_cast<cmar_event*>(index_event);
    cmar_event_set_status(event, status);
    cmar_event_release(event);
}

// Forgets what was gathered for an index that gets no job: its resource references, signals and
// waits. The index event is left alone, because someone may already wait for it; the callers
// complete it.
void drop_index(cframe_render_list* list, uint32_t index)
{
    resources_release(&list->resources[index]);
    cmar_signal_set_release(list->signal_sets[index]);
    list->signal_sets[index] = nullptr;
    cmar_event_list_release(list->event_lists[index]);
    list->event_lists[index] = nullptr;
}

}  // namespace

cmem_chunk_set** cframe_chunk_set_slot(cframe_chunk_set* set, uint32_t list)
{
    return list <= CFRAME_LIST_MAIN ? &(set->*kChunkSlots[list]) : nullptr;
}

void cframe_set_test_hooks(const cframe_test_hooks* hooks)
{
    __atomic_store_n(&g_hooks, hooks, __ATOMIC_RELEASE);
}

// Builds the frame in stages and undoes them on failure. Every failure after the module check is
// reported as GLES_STATUS_NO_MEMORY, whatever the failing step returned, and *out stays null. On
// success the caller owns the one reference and ends it with cframe_frame_release.
int cframe_frame_create(cctx_context* context, cframe_frame** out, uint32_t ring_length, uint32_t flags)
{
    *out = nullptr;
    if (cframe_module_of(context) == nullptr) {
        return GLES_STATUS_FAILED;  // frames belong to the frame module of their context
    }
    cframe_frame* frame = static_cast<cframe_frame*>(calloc(1, sizeof(cframe_frame)));
    if (frame == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    frame->context = context;
    frame->ring_length = ring_length;
    frame->memory.generation = cframe_frame_counter_next(context);
    frame->memory.epoch = 1;
    frame->layer_buffer_flags[0] = 1;
    frame->layer_buffer_flags[1] = 1;
    frame->optional_lists = optional_lists_of(context) ? 1 : 0;
    frame->chunks.optional_lists = frame->optional_lists;
    for (uint32_t use = 0; use < CFRAME_ARENA_USES; ++use) {
        const uint32_t id = kArenaLists[frame->optional_lists][use];
        // The arena keeps the address of the frame's chunk slot, not the chunk, so it follows
        // along when a close puts a fresh chunk into the slot.
        frame->arenas.uses[use] = {&frame->lists[id], cframe_chunk_set_slot(&frame->chunks, id)};
    }
    uint32_t made = 0;
    int result = 0;
    for (; made < CFRAME_FLAGGED_LISTS; ++made) {
        if (made >= CFRAME_LIST_F && frame->optional_lists == 0) {
            continue;
        }
        // For entry 1 this gives 0x2000000F | 0x10000001000 = 0x1002000100F, plus the frame
        // channel. F and G add 0x400 to theirs.
        const uint64_t list_flags = kListFlags[made] | kFlaggedExtra | kFrameChannel |
                                    (made >= CFRAME_LIST_F ? kOptionalExtra : 0);
        result = cmem_chunk_list_init_flagged(&frame->lists[made], context, kChunkExponent, list_flags,
                                              cframe_chunk_set_slot(&frame->chunks, made));
        if (result != 0) {
            // made stays at the list that failed, so the cleanup below ends exactly the lists
            // before it. When the loop runs through, made covers all of them and a later failure
            // ends them all.
            break;
        }
    }
    if (result == 0) {
        result = cmem_chunk_list_init(&frame->main, context, kChunkExponent, kFrameChannel, &frame->chunks.main);
        if (result == 0) {
            result = cframe_memory_blocks_init(&frame->block_pool, context, frame);
            if (result != 0) {
                cmem_chunk_list_term(&frame->main);
            }
        }
    }
    if (result == 0) {
        // A ring length of 0 still allocates one slot, so that a null ring can only mean a lack of
        // memory. cframe_frame_next_memory_set checks the length itself and never uses that slot.
        frame->ring = static_cast<cframe_memory_set**>(calloc(ring_length != 0 ? ring_length : 1, sizeof(void*)));
        frame->queue = cmar_queue_create(context, CMAR_QUEUE_OUT_OF_ORDER, frame);
        if (frame->ring == nullptr || frame->queue == nullptr) {
            cmar_queue_release(frame->queue);
            free(frame->ring);
            cframe_memory_blocks_term(&frame->block_pool);
            cmem_chunk_list_term(&frame->main);
            result = GLES_STATUS_NO_MEMORY;
        }
    }
    if (result != 0) {
        for (uint32_t i = 0; i < made; ++i) {
            if (i < CFRAME_LIST_F || frame->optional_lists != 0) {
                cmem_chunk_list_term2(&frame->lists[i]);
            }
        }
        free(frame);
        return GLES_STATUS_NO_MEMORY;
    }
    frame->destroy = cframe_frame_destroy;
    frame->reference_count = 1;
    frame->executor = static_cast<cmar_executor*>(cctx_get_cmar_context(context));
    frame->context_id = context->creation_flags;
    frame->flags = flags;
    // Counted only once nothing can fail any more. The matching drop is in cframe_frame_destroy,
    // which the failure paths above do not run.
    cframe_live_frames_add(context);
    frame->marks[0] = CFRAME_MARK_FIRST;
    frame->marks[1] = CFRAME_MARK_SECOND;
    frame->hierarchy_flags = 256;
    const uint32_t pool_arenas[CFRAME_POOLS] = {CFRAME_POOL_A_ARENA, CFRAME_POOL_B_ARENA};
    for (uint32_t i = 0; i < CFRAME_POOLS; ++i) {
        frame->pools[i] = cframe_pool{pool_alloc, &frame->memory, frame, pool_arenas[i]};
    }
    *out = frame;
    return 0;
}

void cframe_frame_retain(cframe_frame* frame)
{
    __atomic_add_fetch(&frame->reference_count, 1, __ATOMIC_ACQ_REL);
}

// For the frame's owner. An open render list holds a reference to the frame, so without the close
// here the count could never reach zero. Unfinished work still holds its own references, and the
// frame may therefore live on until the last completion callback.
void cframe_frame_release(cframe_frame* frame)
{
    if (frame == nullptr) {
        return;
    }
    cmar_event_release(frame->external);
    frame->external = nullptr;
    cframe_frame_close_render_list(frame);
    if (__atomic_sub_fetch(&frame->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        frame->destroy(&frame->destroy);
    }
}

// Gives back a reference held by a job or a closed list. Unlike cframe_frame_release it must not
// close the current list: it runs from completion callbacks while the owner may be recording the
// next one.
void cframe_frame_drop(cframe_frame* frame)
{
    if (__atomic_sub_fetch(&frame->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        frame->destroy(&frame->destroy);
    }
}

// Places a new list in the current main chunk and makes it current. The chunk is handed to the
// list at close, so the list lives in memory that it owns itself. On failure the frame's current
// list is unchanged, and the few bytes taken stay unused in the chunk.
int cframe_frame_open_render_list(cframe_frame* frame)
{
    void* memory = cmem_chunk_bump_alloc(&frame->main, sizeof(cframe_render_list));
    if (memory == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cframe_render_list* list = static_cast<cframe_render_list*>(memory);
    memset(list, 0, sizeof(*list));
    list->completion = cmar_event_create(frame->context);
    if (list->completion == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    list->frame = frame;
    // Given back at the end of cframe_render_list_done, not when the list closes.
    cframe_frame_retain(frame);
    list->context = frame->context;
    list->reference_count = 1;
    list->destroy = cframe_render_list_destroy;
    list->retired.optional_lists = frame->optional_lists;
    list->serial = next_serial();
    frame->current = list;
    // Moves to the next history slot and clears it for the new list; after the last slot it starts
    // again at 0.
    frame->work_index = (frame->work_index + 1) % CFRAME_WORK_HISTORY;
    frame->work_history[frame->work_index] = 0;
    return 0;
}

int cframe_frame_try_open_render_list(cframe_frame* frame)
{
    return open_list(frame) != nullptr ? 1 : 0;
}

// Ends recording: flushes the queue, swaps the frame's chunks for fresh ones, settles index events
// that no job took, and arranges for cframe_render_list_done to run after the last job. That
// function may run before this one returns, so neither list nor anything inside it may be touched
// after the final step.
void cframe_frame_close_render_list(cframe_frame* frame)
{
    cframe_render_list* list = frame->current;
    if (list == nullptr) {
        if ((frame->flags & CFRAME_FLAG_NO_BLOCKS) != 0) {
            // Such frames hand off no render lists of their own; they only
            // wait until the device has room for one more.
            cframe_device_throttle_acquire(frame->context, 0);
            cframe_device_throttle_release(frame->context, 0);
        }
        frame->memory.epoch += 1;
        frame->marks[0] = CFRAME_MARK_FIRST;
        frame->marks[1] = CFRAME_MARK_SECOND;
        return;
    }
    // The next list to get this memory set waits for last_use before its jobs run, since both
    // write to the same scratch heap. A list that submitted nothing leaves null here.
    if (list->memory_set != nullptr) {
        cmar_event_release(list->memory_set->last_use);
        list->memory_set->last_use = list->last_job_event;
        if (list->last_job_event != nullptr) {
            cmar_event_retain(list->last_job_event);
        }
    }
    // The flush comes before the chunk swap, because the pending batch refers to the frame's
    // current chunks, set in cframe_render_list_submit_job.
    flush_queue(frame->queue);
    for (uint32_t id : kHandoverOrder) {
        if (!has_list(frame, id)) {
            continue;
        }
        const bool main = id == CFRAME_LIST_MAIN;
        cmem_chunk_list* chunks = main ? &frame->main : &frame->lists[id];
        cmem_chunk_set* previous = frame->chunks.*kChunkSlots[id];
        cmem_chunk_set* fresh = main ? cmem_chunk_list_new_chunk(chunks) : cmem_chunk_list_new_chunk2(chunks);
        // Stops at the first list that gets no fresh chunk. That list and those after it in the
        // order keep their current chunk, and their retired slots stay null, so a chunk is never
        // owned by both the frame and the list.
        if (fresh == nullptr) {
            break;
        }
        frame->chunks.*kChunkSlots[id] = fresh;
        list->retired.*kChunkSlots[id] = previous;
    }
    frame->memory.epoch += 1;
    for (uint32_t index = 0; index < CFRAME_INDEXES; ++index) {
        cmar_event_list_release(list->event_lists[index]);
        list->event_lists[index] = nullptr;
        cmar_signal_set_release(list->signal_sets[index]);
        list->signal_sets[index] = nullptr;
    }
    // Events still here belong to indexes that had no job submitted to take them. They are
    // completed now, otherwise their waiters would never wake.
    for (cmar_event*& event : list->index_events) {
        if (event != nullptr) {
            cmar_event_set_status(event, CMAR_EVENT_COMPLETE);
            cmar_event_release(event);
            event = nullptr;
        }
    }
    cmar_event_set_status(list->completion, CMAR_EVENT_SUBMITTED);
    for (uint32_t index = 0; index < 4; ++index) {
        resources_release(&list->resources[index]);
    }
    // last_closed needs a reference of its own, as the list's reference ends in
    // cframe_render_list_done, possibly within this call.
    cmar_event_retain(list->completion);
    cmar_event_release(frame->last_closed);
    frame->last_closed = list->completion;
    frame->memory.epoch += 1;
    // Cleared before the completion is arranged, because the list may be destroyed as soon as its
    // callback runs.
    frame->current = nullptr;
    frame->marks[0] = CFRAME_MARK_FIRST;
    frame->marks[1] = CFRAME_MARK_SECOND;
    if (list->last_job_event != nullptr) {
        cmar_event_forward(list->completion, list->last_job_event);
        cmar_event* last = list->last_job_event;
        // Each job waits for the one before it, so the last job's end is the end of the whole
        // list. Without a callback the queue is flushed and the end waited for on this thread;
        // when even the flush fails, the job may still run later and the list must not be torn
        // down normally.
        if (add_callback(last, cframe_render_list_done, last, list) != 0) {
            if (flush_queue(frame->queue) == 0) {
                cframe_render_list_done(last, cmar_event_wait(last), list);
            } else {
                render_list_fail_unfinished(list);
            }
        }
    } else {
        // A list without jobs has nothing to wait for and is finished here, on the calling thread.
        cframe_render_list_done(nullptr, CMAR_EVENT_COMPLETE, list);
    }
}

// Forgets the entries without dropping any references. It suits a set that holds no references or
// whose references have moved elsewhere; otherwise use cframe_object_set_release.
void cframe_object_set_clear(cframe_object_set* set)
{
    for (cframe_refcounted*& object : set->objects) {
        object = nullptr;
    }
}

// Takes a reference to the object for the set. An index outside the set is ignored and takes none,
// and null leaves the slot empty. An object already in the slot is not released, hence the
// assertion.
void cframe_object_set_put(cframe_object_set* set, cframe_refcounted* object, uint32_t index)
{
    if (index >= CFRAME_OBJECT_SET_SIZE) {
        return;
    }
    assert(set->objects[index] == nullptr);  // the index is expected to be empty
    if (object != nullptr) {
        __atomic_add_fetch(&object->reference_count, 1, __ATOMIC_ACQ_REL);
    }
    set->objects[index] = object;
}

void cframe_object_set_release(cframe_object_set* set)
{
    for (cframe_refcounted*& object : set->objects) {
        if (object != nullptr) {
            object_release(object);
            object = nullptr;
        }
    }
}

// Releases the set whatever the status, so failed work does not keep its objects. The set must
// stay in place until the event ends.
void cframe_object_set_release_cb(cmar_event* /*event*/, int32_t /*status*/, void* data)
{
    cframe_object_set_release(static_cast<cframe_object_set*>(data));
}

void cframe_frame_set_rate_hint(cframe_frame* frame, uint32_t hint)
{
    frame->rate_hint = hint;
}

int cframe_frame_flush_queue(cframe_frame* frame)
{
    return flush_queue(frame->queue);
}

// Sums main, A, B, E, F and G. C and D are left out, so the result is not the frame's total
// memory. Only the current chunks count; those already handed to closed lists do not.
uint64_t cframe_frame_memory_used(cframe_frame* frame)
{
    uint64_t used = cmem_chunk_list_used_size(frame->chunks.main);
    const uint32_t lists[] = {CFRAME_LIST_A, CFRAME_LIST_B, CFRAME_LIST_E, CFRAME_LIST_F, CFRAME_LIST_G};
    for (uint32_t id : lists) {
        if (has_list(frame, id)) {
            used += cmem_chunk_list_used_size(frame->chunks.*kChunkSlots[id]);
        }
    }
    return used;
}

void* cframe_frame_arena_alloc(cframe_frame* frame, uint32_t use, uint64_t size)
{
    return use < CFRAME_ARENA_USES ? cmem_chunk_bump_alloc(frame->arenas.uses[use].list, size) : nullptr;
}

void* cframe_frame_arena_alloc_aligned(cframe_frame* frame, uint32_t use, uint64_t size, uint32_t alignment)
{
    // The mask test accepts powers of two only, and the size check keeps the sum below from
    // wrapping round to a tiny allocation.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || size > UINT64_MAX - alignment) {
        return nullptr;
    }
    // The extra alignment - 1 bytes make room for rounding up. With size 100 and alignment 64 it
    // asks for 163 bytes; if they start at 0x1010, the result is 0x1040, and the block ends at
    // 0x10A4, inside the 0x10B3 that was allocated.
    void* raw = cframe_frame_arena_alloc(frame, use, size + alignment - 1);
    if (raw == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void*>(Utils::Pow2U64RoundUp(reinterpret_cast<uint64_t>(raw), alignment));
}

uint8_t* cframe_frame_arena_alloc_zeroed(cframe_frame* frame, uint32_t use, uint64_t size, uint32_t alignment)
{
    auto* block = static_cast<uint8_t*>(cframe_frame_arena_alloc_aligned(frame, use, size, alignment));
    if (block != nullptr) {
        memset(block, 0, size);
    }
    return block;
}

void* cframe_pool_alloc(cframe_pool* pool, uint64_t size, uint32_t alignment, uint64_t* gpu_address)
{
    if (pool == nullptr || pool->alloc == nullptr) {
        return nullptr;
    }
    return pool->alloc(pool, size, alignment, gpu_address);
}

// Writes two zeros when there is no pool or it has no identity, so out is always set.
void cframe_pool_identity(const cframe_pool* pool, uint32_t out[2])
{
    out[0] = 0;
    out[1] = 0;
    if (pool != nullptr && pool->identity != nullptr) {
        memcpy_s(out, 2 * sizeof(uint32_t), pool->identity, 2 * sizeof(uint32_t));
    }
}

int cframe_render_list_add_resource(cframe_frame* frame, cframe_refcounted* object, uint32_t index)
{
    return cframe_render_list_add_resources(frame, &object, 1, index);
}

// Keeps the objects alive until the next job of this index completes, or until the list closes if
// no job takes them. Either all objects are referenced or, on failure, none.
int cframe_render_list_add_resources(cframe_frame* frame, cframe_refcounted* const* objects, uint32_t count,
                                     uint32_t index)
{
    cframe_render_list* list = open_list(frame);
    if (list == nullptr || index >= CFRAME_INDEXES || count > CFRAME_RESOURCES_PER_BLOCK) {
        return list == nullptr ? GLES_STATUS_NO_MEMORY : GLES_STATUS_FAILED;
    }
    cframe_resource_list* resources = &list->resources[index];
    cframe_resource_block* block = resources->last;
    // One call's objects never straddle two blocks. With 3 entries free and 5 objects to add, a
    // new block is started and the 3 stay unused, which is why count may not exceed one block.
    if (block == nullptr || block->count + count > CFRAME_RESOURCES_PER_BLOCK) {
        block = resource_block_new(frame, resources);
        if (block == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        __atomic_add_fetch(&objects[i]->reference_count, 1, __ATOMIC_ACQ_REL);
        block->entries[block->count++] = objects[i];
    }
    return 0;
}

// The event list is created on first request and belongs to the render list. Submission empties it
// and keeps it for the next job; abandoning the index or closing the list releases it.
cmar_event_list* cframe_render_list_event_list(cframe_frame* frame, uint32_t index)
{
    cframe_render_list* list = open_list(frame);
    if (list == nullptr || index >= CFRAME_INDEXES) {
        return nullptr;
    }
    if (list->event_lists[index] == nullptr) {
        list->event_lists[index] = cmar_event_list_create(frame->context);
    }
    return list->event_lists[index];
}

cmar_signal_set* cframe_render_list_signal_set(cframe_frame* frame, uint32_t index)
{
    cframe_render_list* list = open_list(frame);
    if (list == nullptr || index >= CFRAME_INDEXES) {
        return nullptr;
    }
    if (list->signal_sets[index] == nullptr) {
        list->signal_sets[index] = cmar_signal_set_create();
    }
    return list->signal_sets[index];
}

// Any missing event list is reported as GLES_STATUS_NO_MEMORY, an index out of range included.
int cframe_render_list_add_dependency(cframe_frame* frame, uint32_t index, cmar_event* event)
{
    cmar_event_list* events = cframe_render_list_event_list(frame, index);
    return events != nullptr ? cmar_event_list_add(events, event, CMAR_WAIT_INTERNAL) : GLES_STATUS_NO_MEMORY;
}

// Lets the tracker add the waits that a read or write needs to this index's event list, so that
// the next job submitted there waits for them. Without a tracker nothing is added and the call
// succeeds.
int cframe_render_list_track_resource(cframe_frame* frame, cdeps_tracker* tracker, cframe_manager* manager,
                                      uint32_t writer, uint32_t index, cmar_event* event, uint32_t option)
{
    cmar_event_list* events = cframe_render_list_event_list(frame, index);
    if (events == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    if (tracker == nullptr) {
        return 0;
    }
    if (index == 1) {
        cdeps_tracker_note_depth_use(tracker, manager, event, writer != 0 ? 1 : 0);
    }
    const int32_t kind = static_cast<int32_t>(option);
    return writer != 0 ? cdeps_write_with_flush(tracker, events, event, manager, kind)
                       : cdeps_read_with_flush(tracker, events, event, manager, kind);
}

// The returned event is borrowed: the render list keeps the reference until a job takes it over. A
// caller that needs it for longer must retain it. Waiters can use it before the job exists, since
// submission forwards it to the job's event.
cmar_event* cframe_render_list_index_event(cframe_frame* frame, uint32_t index)
{
    cframe_render_list* list = open_list(frame);
    if (list == nullptr || index >= CFRAME_INDEX_EVENTS) {
        return nullptr;
    }
    if (list->index_events[index] == nullptr) {
        list->index_events[index] = cmar_event_create(frame->context);
    }
    return list->index_events[index];
}

// Borrowed as well, and null when no list is open or nothing has been submitted to it. Unlike most
// of its neighbours, this does not open a list.
cmar_event* cframe_render_list_last_job_event(cframe_frame* frame)
{
    return frame->current != nullptr ? frame->current->last_job_event : nullptr;
}

cframe_memory_set* cframe_memory_set_create(void)
{
    cframe_memory_set* set = static_cast<cframe_memory_set*>(calloc(1, sizeof(cframe_memory_set)));
    if (set == nullptr) {
        return nullptr;
    }
    if (pthread_mutex_init(&set->entries[0].mutex, nullptr) != 0) {
        free(set);
        return nullptr;
    }
    set->destroy = cframe_memory_set_destroy;
    set->reference_count = 1;
    // Only the first entry has an initialized mutex, so the count may not grow without preparing
    // further ones.
    set->entry_count = 1;
    return set;
}

void cframe_memory_set_destroy(void* self)
{
    cframe_memory_set* set = static_cast<cframe_memory_set*>(self);
    memory_set_drop_user(set);
    for (uint32_t i = 0; i < set->entry_count; ++i) {
        pthread_mutex_destroy(&set->entries[i].mutex);
    }
    cmar_event_release(set->last_use);
    free(set);
}

// Hands out the ring's sets in turn, with one reference and one user per entry for the caller.
// With a ring of 3, the fourth list gets the first list's set again and its jobs wait for that
// set's last_use. Null means no ring, no memory or no heap; the ring position then stays, so the
// next attempt tries the same slot.
cframe_memory_set* cframe_frame_next_memory_set(cframe_frame* frame)
{
    if (frame->ring_length == 0) {
        return nullptr;
    }
    cframe_memory_set** slot = &frame->ring[frame->ring_index];
    // A size_mark below CFRAME_MEMORY_SET_FULL means that the set is to be replaced. A new set
    // starts at 0 and is marked full further down, so an untouched set is reused on the next
    // round.
    if (*slot == nullptr || (*slot)->size_mark < CFRAME_MEMORY_SET_FULL) {
        cframe_memory_set* fresh = cframe_memory_set_create();
        if (fresh == nullptr) {
            return nullptr;
        }
        // The work that last used the slot's memory stays waited for.
        if (*slot != nullptr && (*slot)->last_use != nullptr) {
            fresh->last_use = (*slot)->last_use;
            cmar_event_retain(fresh->last_use);
        }
        memory_set_release(*slot);
        *slot = fresh;
    }
    cframe_memory_set* set = *slot;
    __atomic_add_fetch(&set->reference_count, 1, __ATOMIC_ACQ_REL);
    for (uint32_t i = 0; i < set->entry_count; ++i) {
        cframe_memory_set_entry* entry = &set->entries[i];
        pthread_mutex_lock(&entry->mutex);
        // While an earlier list still uses the heap, it is shared and only the user count grows.
        // It is fetched anew once the last user has returned it to the cache.
        if (entry->block != nullptr) {
            ++entry->users;
        } else {
            // An entry without a hint starts with 1 page, and a hint above the cap is cut to the
            // cap. Frames with any flag set ask for 1 page whatever the hint says.
            uint32_t pages = entry->size_hint == 0 ? 1 : entry->size_hint;
            if (pages > CFRAME_MEMORY_SET_FULL || frame->flags != 0) {
                pages = frame->flags != 0 ? 1 : CFRAME_MEMORY_SET_FULL;
            }
            entry->block = cframe_heap_cache_get(frame->context, pages, CFRAME_FRAME_HEAP_PAGES);
            entry->users = entry->block != nullptr ? 1 : 0;
        }
        const bool failed = entry->block == nullptr;
        pthread_mutex_unlock(&entry->mutex);
        if (failed) {
            set->size_mark = CFRAME_MEMORY_SET_FULL;
            // The users taken so far go again (only those: the entries
            // from this one on were not counted).
            const uint32_t count = set->entry_count;
            set->entry_count = i;
            memory_set_drop_user(set);
            set->entry_count = count;
            memory_set_release(set);
            return nullptr;
        }
    }
    set->size_mark = CFRAME_MEMORY_SET_FULL;
    frame->ring_index = (frame->ring_index + 1) % frame->ring_length;
    return set;
}

cframe_memory_set* cframe_render_list_memory_set(cframe_frame* frame)
{
    cframe_render_list* list = open_list(frame);
    if (list == nullptr) {
        return nullptr;
    }
    // The list holds one user and one reference on its set, and both must go before it takes
    // another. Otherwise the list keeps the same set for all its jobs.
    if (list->memory_set != nullptr && list->memory_set->size_mark < CFRAME_MEMORY_SET_FULL) {
        memory_set_drop_user(list->memory_set);
        memory_set_release(list->memory_set);
        list->memory_set = nullptr;
    }
    if (list->memory_set == nullptr) {
        list->memory_set = cframe_frame_next_memory_set(frame);
    }
    return list->memory_set;
}

int cframe_render_list_scratch_range(cframe_frame* frame, cframe_gpu_range* out)
{
    *out = {};
    cframe_memory_set* set = cframe_render_list_memory_set(frame);
    if (set == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    const cframe_heap* heap = set->entries[0].block;
    // The start is rounded down to a page: with 4 KiB pages, address 0x12345678 gives 0x12345000.
    // The heap cannot vanish while it is read here, because the list counts as its user until it
    // is done.
    out->start = heap->address & ~static_cast<uint64_t>(Utils::PAGE_SIZE - 1);
    out->end = out->start + heap->virtual_size;
    return 0;
}

int cframe_frame_layer_heap_region(cframe_frame* frame, cframe_gpu_range* out, uint32_t layer)
{
    (void)layer;
    *out = {};
    cframe_render_list* list = open_list(frame);
    if (list == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // Success with an empty range means that the list has no usable scratch memory yet. This check
    // also keeps the call below from creating a set, so asking for the region never allocates a
    // heap.
    if (list->memory_set == nullptr || list->memory_set->size_mark < CFRAME_MEMORY_SET_FULL) {
        return 0;
    }
    return cframe_render_list_scratch_range(frame, out);
}

cframe_memory_block* cframe_render_list_alloc_block(cframe_frame* frame, uint64_t size, uint32_t large)
{
    // Frames flagged CFRAME_FLAG_NO_BLOCKS always get null, without a list being opened.
    cframe_render_list* list = (frame->flags & CFRAME_FLAG_NO_BLOCKS) == 0 ? open_list(frame) : nullptr;
    if (list == nullptr) {
        return nullptr;
    }
    cframe_memory_block* block = cframe_memory_block_alloc(&frame->block_pool, size, large);
    if (block != nullptr) {
        block->next = list->blocks;
        // The link to the older blocks is set before the new head is published, so a completion
        // callback walking the blocks at the same time never meets a half-linked one. The list
        // frees them in cframe_render_list_destroy.
        __atomic_store_n(&list->blocks, block, __ATOMIC_RELEASE);
    }
    return block;
}

int cframe_render_list_hold_slots(cframe_frame* frame, uint32_t with_tiler)
{
    cframe_render_list* list = open_list(frame);
    if (list == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // Frames without blocks only wait for room when they close (above).
    if (list->in_flight == 0 && (frame->flags & CFRAME_FLAG_NO_BLOCKS) == 0) {
        cframe_device_throttle_acquire(frame->context, with_tiler);
        list->in_flight = static_cast<uint8_t>(CFRAME_IN_FLIGHT_SLOT | (with_tiler != 0 ? CFRAME_IN_FLIGHT_TILER : 0));
    }
    return 0;
}

void cframe_render_list_clear_mark(cframe_frame* frame)
{
    if (frame->current != nullptr) {
        frame->current->mark = 0;
    }
}

void cframe_render_list_release(cframe_render_list* list)
{
    if (__atomic_sub_fetch(&list->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        list->destroy(&list->destroy);
    }
}

// Submits one job for an index and moves what was gathered there into a record that
// cframe_job_done gives back. Once the record exists, failure also goes through cframe_job_done,
// so resources and references are returned and an index event that was taken ends as failed.
int cframe_render_list_submit_job(cframe_frame* frame, uint32_t index, const cframe_job_desc* job,
                                  cmar_event** out_event, uint32_t flags)
{
    cframe_render_list* list = open_list(frame);
    if (list == nullptr || index >= CFRAME_INDEXES) {
        return list == nullptr ? GLES_STATUS_NO_MEMORY : GLES_STATUS_FAILED;
    }
    // The record lies in the main chunk that the list will own, and it holds a list reference, so
    // it stays valid until its callback has run.
    void* memory = cmem_chunk_bump_alloc(&frame->main, sizeof(cframe_job_record));
    if (memory == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cframe_job_record* record = static_cast<cframe_job_record*>(memory);
    memset(record, 0, sizeof(*record));
    // With CFRAME_SUBMIT_KEEP_INDEX the resources and the index event stay in the list for a later
    // job of the same index. Otherwise both move to this job, and the next user of the index
    // starts with a new event.
    if ((flags & CFRAME_SUBMIT_KEEP_INDEX) == 0) {
        if (index < CFRAME_INDEX_EVENTS && list->index_events[index] != nullptr) {
            record->index_event = list->index_events[index];
            list->index_events[index] = nullptr;
            cmar_event_set_status(record->index_event, CMAR_EVENT_SUBMITTED);
            list->serial = next_serial();
        }
        record->resources = list->resources[index];
        list->resources[index] = {};
    }
    __atomic_add_fetch(&list->reference_count, 1, __ATOMIC_ACQ_REL);
    record->list = list;
    cframe_frame_retain(frame);
    record->frame = frame;

    cmar_event_list* waits = cframe_render_list_event_list(frame, index);
    cmar_signal_set* signals = cframe_render_list_signal_set(frame, index);
    int result = waits != nullptr && signals != nullptr ? 0 : GLES_STATUS_NO_MEMORY;
    // The queue is created out of order, so this wait is what makes the jobs of a list run one
    // after the other. The close depends on it when it treats the last job's end as the end of the
    // list.
    if (result == 0 && list->last_job_event != nullptr) {
        result = cmar_event_list_add(waits, list->last_job_event, CMAR_WAIT_PROPAGATE);
    }
    if (result == 0 && frame->external != nullptr) {
        result = cmar_event_list_add(waits, frame->external, CMAR_WAIT_PROPAGATE);
    }
    if (result == 0 && list->memory_set != nullptr && list->memory_set->last_use != nullptr) {
        result = cmar_event_list_add(waits, list->memory_set->last_use, CMAR_WAIT_INTERNAL);
    }
    cmar_event* event = nullptr;
    if (result == 0) {
        cmar_executor* executor = (flags & CFRAME_SUBMIT_NO_JOBS) != 0 ? nullptr
                                   : job->executor != nullptr             ? job->executor
                                                                          : frame->executor;
        result = cmar_job_submit(frame->queue, executor, job->payload, waits, job->callbacks, signals, &event);
        // The job has its waits and signals now. Both sets are emptied for reuse, or the next job
        // of this index would inherit them.
        cmar_event_list_clear(waits);
        cmar_signal_set_clear(signals);
    }
    // The batch is shared through the queue, so it is filled under the queue's mutex. Position i
    // follows kBatchLists and not the list id: position 1 holds list C. The absent lists F and G
    // are skipped.
    pthread_mutex_lock(&frame->queue->mutex);
    if (frame->queue->batch != nullptr) {
        for (uint32_t i = 0; i < CFRAME_FLAGGED_LISTS; ++i) {
            const uint32_t id = kBatchLists[i];
            if (has_list(frame, id)) {
                frame->queue->batch->chunk_lists[i] = frame->chunks.*kChunkSlots[id];
            }
        }
        // The fill range goes to one batch only and is then cleared. After a failed submission it
        // stays in the list for the next job.
        if (result == 0 && list->fill_size != 0) {
            frame->queue->batch->fill_address = list->fill_address;
            frame->queue->batch->fill_size = list->fill_size;
            list->fill_address = 0;
            list->fill_size = 0;
        }
    }
    pthread_mutex_unlock(&frame->queue->mutex);
    if (result != 0) {
        cmar_event_release(event);
        cframe_job_done(nullptr, CMAR_EVENT_FAILED, record);
        return result;
    }
    // From here on waiters of the index event follow the job itself.
    if (record->index_event != nullptr) {
        cmar_event_forward(record->index_event, event);
    }
    // The callback may run at once on this thread and the record may be gone afterwards, so it is
    // not used below. The event remains valid through the reference that submission returned.
    when_complete(frame->queue, event, cframe_job_done, record);
    // The caller gets a reference of its own. The one from submission moves to last_job_event,
    // replacing the previous job's.
    if (out_event != nullptr) {
        cmar_event_retain(event);
        *out_event = event;
    }
    cmar_event_release(list->last_job_event);
    list->last_job_event = event;
    return 0;
}

void cframe_job_done(void*, int32_t status, void* data)
{
    cframe_job_record* record = static_cast<cframe_job_record*>(data);
    resources_release(&record->resources);
    // Work that ran to its end still counts as failed when it overflowed a block. All blocks of
    // the list are checked, so an overflow caused by one job also fails later jobs of the same
    // list.
    if (status == CMAR_EVENT_COMPLETE && record->list != nullptr && blocks_overflowed(record->list)) {
        status = CMAR_EVENT_FAILED;
    }
    if (record->index_event != nullptr) {
        cmar_event_set_status(record->index_event, status);
        cmar_event_release(record->index_event);
        record->index_event = nullptr;
    }
    // The frame is read before the list is released, since that release may free the main chunk in
    // which the record lies. The frame goes last because the chunks being released came from its
    // lists.
    cframe_frame* frame = record->frame;
    cframe_render_list_release(record->list);
    cframe_frame_drop(frame);
}

namespace {

// A closed list whose end can be neither heard of nor waited for: its
// job is still queued and may run at a later flush, so what the job uses
// (its resources and scratch memory) stays where it is, for good; its
// waiters and the throttle hear of the failure now.
void render_list_fail_unfinished(cframe_render_list* list)
{
    CDBG_ERROR(CDBG_MODULE_CFRAME, "A render list could not be flushed; its memory is kept");
    for (cframe_resource_list& resources : list->resources) {
        resources = {};
    }
    // With the pointer cleared, cframe_render_list_done skips the set, and its heaps keep this
    // list's user and never return to the cache.
    list->memory_set = nullptr;
    // The list's own chunks and blocks hold the job's commands.
    __atomic_add_fetch(&list->reference_count, 1, __ATOMIC_ACQ_REL);
    cframe_render_list_done(nullptr, CMAR_EVENT_FAILED, list);
}

}  // namespace

// Ends a closed list: returns resources, scratch memory and throttle slots, then sets the
// completion status and drops the list's references. It must run once per list, either from the
// last job's event or directly from the close.
void cframe_render_list_done(void*, int32_t status, void* data)
{
    cframe_render_list* list = static_cast<cframe_render_list*>(data);
    for (cframe_resource_list& resources : list->resources) {
        resources_release(&resources);
    }
    if (list->memory_set != nullptr) {
        memory_set_done(list->memory_set);
        list->memory_set = nullptr;
    }
    if (status == CMAR_EVENT_COMPLETE && blocks_overflowed(list)) {
        status = CMAR_EVENT_FAILED;
    }
    cframe_frame* frame = list->frame;
    // A failed list gives its slots back too, so no thread waits for ever
    // on slots that only completions post; and they are back before anyone
    // waiting for the list sees it end.
    if ((frame->flags & CFRAME_FLAG_NO_BLOCKS) == 0 && list->in_flight != 0) {
        cframe_device_throttle_release(list->context, list->in_flight & CFRAME_IN_FLIGHT_TILER);
    }
    cmar_event_set_status(list->completion, status);
    // The completion is saved first, because the list may be destroyed by the next line and its
    // destroy does not release this event. The frame is dropped last, after the list has given its
    // chunks and blocks back.
    cmar_event* completion = list->completion;
    cframe_render_list_release(list);
    cmar_event_release(completion);
    cframe_frame_drop(frame);
}

// Ends an index without submitting a job for it. A waiting index event then follows the given
// event, or completes at once when there is none. Nothing happens when no list is open.
void cframe_render_list_abandon_index(cframe_frame* frame, uint32_t index, cmar_event* event)
{
    cframe_render_list* list = frame->current;
    if (list == nullptr || index >= CFRAME_INDEXES) {
        return;
    }
    drop_index(list, index);
    if (index >= CFRAME_INDEX_EVENTS || list->index_events[index] == nullptr) {
        return;
    }
    cmar_event* index_event = list->index_events[index];
    list->index_events[index] = nullptr;
    cmar_event_set_status(index_event, CMAR_EVENT_SUBMITTED);
    if (event != nullptr) {
        when_complete(frame->queue, event, index_event_done, index_event);
    } else {
        cmar_event_set_status(index_event, CMAR_EVENT_COMPLETE);
        cmar_event_release(index_event);
    }
}

// Ends index 2 without a job and completes its event only after both given events have ended. A
// null event counts as already complete, so two nulls complete it before the call returns.
int cframe_render_list_complete_index2_after(cframe_frame* frame, cmar_event* first, cmar_event* second)
{
    cframe_render_list* list = frame->current;
    if (list == nullptr) {
        return 0;
    }
    drop_index(list, 2);
    cmar_event* index_event = list->index_events[2];
    if (index_event == nullptr) {
        return 0;
    }
    cframe_index_join* join = static_cast<cframe_index_join*>(calloc(1, sizeof(cframe_index_join)));
    // The index event has not been taken out of the list yet, so a later submission or the close
    // still settles it.
    if (join == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    join->event = index_event;
    // One count for each of the two events, set before either is registered, so the first to end
    // cannot free the join while the second is still being added.
    join->reference_count = 2;
    list->index_events[2] = nullptr;
    cmar_event_set_status(index_event, CMAR_EVENT_SUBMITTED);
    cmar_event* events[2] = {first, second};
    for (cmar_event* event : events) {
        if (event == nullptr) {
            join_drop(join, CMAR_EVENT_COMPLETE);
        } else {
            when_complete(frame->queue, event, join_event_done, join);
        }
    }
    return 0;
}
