/*
 * Turns submissions into jobs, each paired with an event, and gathers them in the queue's open
 * batch until a flush posts that batch to the dispatcher. Handling the batch drops each job's
 * starting hold; once its pending count is 0, a job goes to its executor's list or completes at
 * once. Completion then retires finished events from the front of the in-flight batches, which is
 * also what lets jobs of kinds 3 and 4 proceed. A queue has two counts: the outer one for its
 * users, the inner one for batches and memory blocks that may outlive them. A job left in the open
 * batch does not start before a flush.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/cmem_chunk.h"
#include "gles/cframe/cmar/cmar.h"
#include "umd/utils/core/layout.h"

namespace {

// GPU-visible memory of the queues' linear allocators: channel 12.
constexpr uint64_t kQueueMemoryFlags = CMEM_FLAG_CHANNEL(12) | 0xF;
constexpr uint8_t kQueueBlockExponent = 16;

// Runs when the inner count reaches 0. The argument is the address of the destroy_inner field, not
// of the queue, so the queue is recovered from the field's offset. Every batch holds an inner
// reference until it is retired, so no batch can still be using the linear allocator here.
void cmar_queue_destroy(void* self)
{
    cmar_queue* queue = CONTAINER_OF(static_cast<char*>(self), cmar_queue, destroy_inner);
    pthread_mutex_destroy(&queue->mutex);
    cmar_event_release(queue->last_event);
    cmem_linear_reset(&queue->linear);
    cmem_linear_term(&queue->linear);
    free(queue);
}

// Drops a reference held by a batch, by a flushed memory block or by the group of outer users. The
// caller must not touch the queue afterwards unless it knows of another reference, since this call
// may free it.
void queue_inner_release(cmar_queue* queue)
{
    if (__atomic_sub_fetch(&queue->inner_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        queue->destroy_inner(&queue->destroy_inner);
    }
}

void queue_inner_retain(cmar_queue* queue)
{
    __atomic_add_fetch(&queue->inner_count, 1, __ATOMIC_ACQ_REL);
}

// Hands the current batch over; the queue mutex is held.
int flush_locked(cmar_queue* queue, int direct)
{
    cmar_batch* batch = queue->batch;
    // A batch can be open yet empty, for example when adding a dependency failed right after the
    // batch was created. Such a batch stays on the queue for the next job, and so does any open
    // memory block.
    if (batch == nullptr || batch->events.first == nullptr) {
        return 0;
    }
    cmem_linear_mark* block = queue->block;
    // The block and its queue reference must be in place before the post, because the receiver may
    // handle and retire the batch as soon as the message is out, and retiring frees the block and
    // drops that reference.
    batch->block = block;
    if (block != nullptr) {
        queue_inner_retain(queue);
    }
    const uint64_t payload[5] = {reinterpret_cast<uint64_t>(batch), 0, 0, 0, 0};
    const int result = cmar_post(cmar_context_of(queue->context), CMAR_MSG_BATCH, payload, direct);
    // A refused post leaves batch and block on the queue as they were, so a later flush can try
    // again with the same jobs.
    if (result != 0) {
        batch->block = nullptr;
        if (block != nullptr) {
            queue_inner_release(queue);
        }
        return result;
    }
    // From here the batch belongs to the receiver. Clearing both fields makes the next enqueue
    // open a new batch and the next allocation open a new block.
    queue->batch = nullptr;
    queue->block = nullptr;
    return 0;
}

// Runs when the last user lets go. Work still in the open batch is flushed rather than dropped,
// then the one inner reference that stood for all users is released. The queue itself lives on
// until its in-flight batches have retired.
void cmar_queue_destroy_outer(void* self)
{
    cmar_queue* queue = CONTAINER_OF(static_cast<char*>(self), cmar_queue, destroy_outer);
    pthread_mutex_lock(&queue->mutex);
    flush_locked(queue, 1);
    pthread_mutex_unlock(&queue->mutex);
    queue_inner_release(queue);
}

// Takes an outer reference only while at least one exists, so a queue whose outer teardown has
// begun is not revived. A failed exchange reloads count, so the loop tests the fresh value: if it
// drops from 1 to 0 meanwhile, the result is false.
bool queue_take_outer(cmar_queue* queue)
{
    int32_t count = __atomic_load_n(&queue->outer_count, __ATOMIC_ACQUIRE);
    while (count != 0) {
        if (__atomic_compare_exchange_n(&queue->outer_count, &count, count + 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            return true;
        }
    }
    return false;
}

// Gets a cleared job from the dispatcher's slab, or null when memory or the mutex cannot be had.
// Clearing matters beyond the plain fields: link visitors tell unfilled inline links by their null
// event.
cmar_job* job_take(cmar_context* dispatcher, uint8_t kind)
{
    void* memory = cmem_slab_alloc(&dispatcher->job_slab);
    if (memory == nullptr) {
        return nullptr;
    }
    cmar_job* job = static_cast<cmar_job*>(memory);
    memset(job, 0, sizeof(*job));
    if (pthread_mutex_init(&job->mutex, nullptr) != 0) {
        cmem_slab_free(memory);
        return nullptr;
    }
    // This first count is the job's own hold, dropped when its batch is handled. With two
    // unfinished dependencies pending is 3, so the job cannot become ready before the flush even
    // if both events finish early.
    job->pending = 1;
    job->pooled = 1;
    job->kind = kind;
    return job;
}

void job_give_back(cmar_job* job)
{
    cmem_slab_free(job);
}

// Undoes a job whose submission failed after it was taken; the slot
// records it took over go with it.
void job_abandon(cmar_job* job)
{
    // Dropping the dependencies comes first: it unhooks the job's links from other events and
    // destroys the job mutex, both of which live in the memory given back below.
    cmar_job_drop_dependencies(job);
    // The fence record in slot 2 is not freed, here or on completion; it stays with whoever
    // supplied it.
    for (uint32_t slot = 3; slot <= 6; ++slot) {
        free(job->slots[slot]);
    }
    job_give_back(job);
}

// Copies the record pointers, not the records, so job and set share them afterwards. It must run
// before dependencies are added, because fence_signal decides how waits on GPU events are
// registered.
void copy_slots(cmar_job* job, const cmar_signal_set* signals)
{
    if (signals == nullptr) {
        return;
    }
    memcpy(job->slots, signals->slots, sizeof(job->slots));
    // With a slot 3 record the payload is handed out as it stands, without the executor's mapping
    // functions.
    if (job->slots[3] != nullptr) {
        job->direct_payload = 1;
    }
    const cmar_fence_op* fence = static_cast<const cmar_fence_op*>(job->slots[2]);
    if (fence != nullptr && fence->operation == 1) {
        job->fence_signal = 1;
    }
}

cmar_fence_op* fence_of(const cmar_job* job)
{
    return static_cast<cmar_fence_op*>(job->slots[2]);
}

// The payload area of each slot record present is cleared and the highest
// one becomes the job's payload; a fence record that does gets the
// command-queue event its operation works with.
int prepare_slots(cmar_job* job)
{
    cmar_gpu_payload* const areas[] = {
        job->slots[2] != nullptr ? &fence_of(job)->payload : nullptr,
        job->slots[3] != nullptr ? &static_cast<cmar_code_record*>(job->slots[3])->payload : nullptr,
        job->slots[4] != nullptr ? &static_cast<cmar_slot4_record*>(job->slots[4])->payload : nullptr,
        job->slots[5] != nullptr ? &static_cast<cmar_slot5_record*>(job->slots[5])->payload : nullptr,
        job->slots[6] != nullptr ? &static_cast<cmar_value_record*>(job->slots[6])->payload : nullptr,
    };
    // Runs from slot 2 up to slot 6, so the last area found wins. With records in slots 2 and 5
    // the payload ends up as the slot 5 area, the job does not count as a fence job and no
    // command-queue event is created.
    for (cmar_gpu_payload* area : areas) {
        if (area != nullptr) {
            memset(area, 0, sizeof(*area));
            job->payload = area;
        }
    }
    if (cmar_job_is_fence_job(job) == 0) {
        return 0;
    }
    cmar_fence_op* fence = fence_of(job);
    // Needs job->event to be set already, as the owner context is read from it.
    fence->payload.event = cq_event_create(job->event->owner, 0);
    if (fence->payload.event == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    fence->payload.kind = 1;
    return 0;
}

// Undoes prepare_slots for a job that is not enqueued after all.
void unprepare_slots(cmar_job* job)
{
    if (cmar_job_is_fence_job(job) != 0 && fence_of(job)->payload.event != nullptr) {
        cq_event_release(fence_of(job)->payload.event);
        fence_of(job)->payload.event = nullptr;
    }
}

// Adds the entries one by one because each carries its own flag; entries without an event are
// skipped. After a failure the earlier waits remain registered, and job_abandon unhooks them.
int add_waits(cmar_job* job, uint32_t count, const cmar_event_list_entry* entries)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].event == nullptr) {
            continue;
        }
        const int result = cmar_job_add_dependencies(job, 1, &entries[i].event, entries[i].flag);
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

// Holds an outer reference across the enqueue so that a concurrent last release cannot start the
// teardown in the middle of it. When no user is left the job is not enqueued and the caller still
// owns it.
int enqueue_with_outer(cmar_queue* queue, cmar_job* job, cmar_executor* executor, void* payload,
                       cmar_event** out_event)
{
    if (!queue_take_outer(queue)) {
        return GLES_STATUS_FAILED;
    }
    const int result = cmar_queue_enqueue_job(queue, job, executor, payload, out_event);
    cmar_queue_release(queue);
    return result;
}

// Registers the callbacks on an enqueued job's event and hands the event
// over; a registration that fails finishes the queue and is reported.
int finish_submission(cmar_queue* queue, cmar_event* event, const cmar_callback_list* callbacks,
                      cmar_event** out_event)
{
    const int result = cmar_callback_list_register(event, callbacks);
    // The job is already enqueued and cannot be withdrawn, so the queue is drained instead. The
    // caller receives the event even when an error is returned, and has to release it in that case
    // too.
    if (result != 0) {
        cmar_queue_finish(queue);
    }
    if (out_event != nullptr) {
        *out_event = event;
    } else {
        cmar_event_release(event);
    }
    return result;
}

// Shared path of barriers and markers, which have no executor and no payload. Their effect comes
// entirely from the kind: which earlier work they wait for and whether later jobs wait for them.
int submit_simple(cmar_queue* queue, uint8_t kind, uint32_t count, cmar_event* const* events, uint8_t flag,
                  const cmar_callback_list* callbacks, cmar_event** out_event)
{
    cmar_context* dispatcher = cmar_context_of(queue->context);
    cmar_job* job = job_take(dispatcher, kind);
    if (job == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    int result = count != 0 ? cmar_job_add_dependencies(job, count, events, flag) : 0;
    cmar_event* event = nullptr;
    if (result == 0) {
        result = enqueue_with_outer(queue, job, nullptr, nullptr, &event);
    }
    if (result != 0) {
        job_abandon(job);
        return result;
    }
    return finish_submission(queue, event, callbacks, out_event);
}

// Finds room for count adjoining links, or returns null when the heap allocation fails. A request
// is never split: if it does not fit in what is left of the inline links, all of it goes to a heap
// block of its own.
cmar_dep_link* reserve_links(cmar_job* job, uint32_t count)
{
    pthread_mutex_lock(&job->mutex);
    cmar_dep_block* inline_block = &job->inline_block;
    cmar_dep_link* links = nullptr;
    if (inline_block->count + count <= CMAR_INLINE_LINKS) {
        // The inline block joins the job's block list on first use, which a count of 0 marks.
        // Linking it again on a later call would make the list point back into itself.
        if (inline_block->count == 0) {
            inline_block->links = job->inline_links;
            inline_block->heap = 0;
            inline_block->next = job->blocks;
            job->blocks = inline_block;
        }
        links = &job->inline_links[inline_block->count];
        inline_block->count = static_cast<uint16_t>(inline_block->count + count);
        for (uint32_t i = 0; i < count; ++i) {
            links[i].block = inline_block;
        }
    } else {
        // Header and links share one allocation, with the links right behind the header, so a
        // single free releases both. The zero fill leaves event null in links that are not filled
        // in yet.
        cmar_dep_block* block =
            static_cast<cmar_dep_block*>(calloc(1, sizeof(cmar_dep_block) + count * sizeof(cmar_dep_link)));
        if (block != nullptr) {
            block->heap = 1;
            block->count = static_cast<uint16_t>(count);
            block->links = reinterpret_cast<cmar_dep_link*>(block + 1);
            block->next = job->blocks;
            job->blocks = block;
            links = block->links;
            for (uint32_t i = 0; i < count; ++i) {
                links[i].block = block;
            }
        }
    }
    pthread_mutex_unlock(&job->mutex);
    return links;
}

// Reads event->job, so the event must be kept from losing its job meanwhile;
// cmar_job_add_dependencies calls this with the event's mutex held.
bool runs_on_gpu(const cmar_event* event)
{
    const cmar_job* job = event->job;
    return job != nullptr && job->executor != nullptr &&
           job->executor == cmar_gpu_executor(job->executor->context);
}

// Visits every reserved link, newest block first, and takes no lock itself. A visitor must expect
// links whose event is null and must not free blocks, since the walk still reads them.
template <typename Visit>
void for_each_link(cmar_job* job, Visit visit)
{
    for (cmar_dep_block* block = job->blocks; block != nullptr; block = block->next) {
        for (uint16_t i = 0; i < block->count; ++i) {
            visit(&block->links[i]);
        }
    }
}

void free_blocks(cmar_job* job)
{
    cmar_dep_block* block = job->blocks;
    while (block != nullptr) {
        cmar_dep_block* next = block->next;
        // The inline block is part of the job and cannot be freed. Setting its count to 0 marks it
        // as unlinked, so that reserve_links would link it afresh.
        if (block->heap != 0) {
            free(block);
        } else {
            block->count = 0;
        }
        block = next;
    }
    job->blocks = nullptr;
}

}  // namespace

// ---- queues ------------------------------------------------------------------------

cmar_queue* cmar_queue_create(cctx_context* context, uint32_t mode, void* owner)
{
    // Other queue functions use the context's dispatcher without testing it, so a queue is not
    // created for a context that has none.
    if (context == nullptr || cmar_context_of(context) == nullptr) {
        return nullptr;
    }
    cmar_queue* queue = static_cast<cmar_queue*>(calloc(1, sizeof(cmar_queue)));
    if (queue == nullptr) {
        return nullptr;
    }
    if (cmem_linear_init(&queue->linear, context, kQueueBlockExponent, kQueueMemoryFlags) != 0) {
        free(queue);
        return nullptr;
    }
    if (pthread_mutex_init(&queue->mutex, nullptr) != 0) {
        cmem_linear_term(&queue->linear);
        free(queue);
        return nullptr;
    }
    queue->destroy_outer = cmar_queue_destroy_outer;
    // Both counts start at 1: the outer one belongs to the caller, the inner one stands for all
    // outer users together and is dropped by destroy_outer.
    queue->outer_count = 1;
    queue->destroy_inner = cmar_queue_destroy;
    queue->inner_count = 1;
    queue->context = context;
    queue->state = 1;
    queue->mode = mode;
    queue->owner = owner;
    return queue;
}

void cmar_queue_retain(cmar_queue* queue)
{
    if (queue != nullptr) {
        __atomic_add_fetch(&queue->outer_count, 1, __ATOMIC_ACQ_REL);
    }
}

void cmar_queue_release(cmar_queue* queue)
{
    if (queue != nullptr && __atomic_sub_fetch(&queue->outer_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        queue->destroy_outer(&queue->destroy_outer);
    }
}

// In direct mode the batch is posted with direct 0 and the calling thread then processes the
// deferred work itself, unless it is the server thread. The queue mutex is released first, because
// work run from there may need to lock the queue again.
int cmar_queue_flush(cmar_queue* queue)
{
    cmar_context* dispatcher = cmar_context_of(queue->context);
    const int direct_mode = cmar_direct_mode(dispatcher);
    pthread_mutex_lock(&queue->mutex);
    const int result = flush_locked(queue, direct_mode ? 0 : 1);
    pthread_mutex_unlock(&queue->mutex);
    if (direct_mode && !cmar_is_server_thread(dispatcher)) {
        cmar_process_deferred(queue->context);
    }
    return result;
}

int cmar_queue_flush_direct(cmar_queue* queue, int direct)
{
    cmar_context* dispatcher = cmar_context_of(queue->context);
    pthread_mutex_lock(&queue->mutex);
    const int result = flush_locked(queue, direct);
    pthread_mutex_unlock(&queue->mutex);
    if (direct == 0 && !cmar_is_server_thread(dispatcher)) {
        cmar_process_deferred(queue->context);
    }
    return result;
}

// Waits until everything enqueued before the call is done, using a kind 3 job that becomes ready
// when it reaches the front of the in-flight work. Errors come back negated, otherwise the result
// is what the event wait returned. The caller must keep the queue alive, as no outer reference is
// taken.
int32_t cmar_queue_finish(cmar_queue* queue)
{
    cmar_context* dispatcher = cmar_context_of(queue->context);
    cmar_job* job = job_take(dispatcher, 3);
    if (job == nullptr) {
        return -GLES_STATUS_NO_MEMORY;
    }
    cmar_event* event = nullptr;
    int result = cmar_queue_enqueue_job(queue, job, nullptr, nullptr, &event);
    if (result != 0) {
        job_abandon(job);
        return -result;
    }
    int32_t status = -GLES_STATUS_FAILED;
    // The wait makes sense only after a successful flush: a job still sitting in the open batch
    // would never complete.
    if (cmar_queue_flush_direct(queue, cmar_direct_mode(dispatcher) ? 0 : 1) == 0) {
        status = cmar_event_wait(event);
    }
    cmar_event_release(event);
    return status;
}

// Priority 1 also affects the dispatcher, and so every queue of the same context: its server
// thread is asked to run real-time and direct mode is switched on. Returning to another priority
// changes the queue's field alone. The result is 0 even when the system refuses.
int cmar_queue_set_priority(cmar_queue* queue, uint8_t priority)
{
    queue->priority = priority;
    if (priority != 1) {
        return 0;
    }
    cmar_context* dispatcher = cmar_context_of(queue->context);
    struct sched_param parameter = {};
    parameter.sched_priority = 99;
    // On Linux 99 is the highest round-robin priority, and asking for it normally needs a
    // privilege, so a refusal is an expected outcome. It leaves direct mode unchanged and is
    // logged once per process, not once per queue.
    const int result = pthread_setschedparam(dispatcher->server, SCHED_RR, &parameter);
    if (result == 0 || result == EOPNOTSUPP) {
        __atomic_store_n(&dispatcher->direct_mode, 1, __ATOMIC_RELEASE);
    } else {
        static int logged = 0;
        if (__atomic_exchange_n(&logged, 1, __ATOMIC_ACQ_REL) == 0) {
            CDBG_ERROR(CDBG_MODULE_CMAR,
                        "Real-time priority for the job dispatcher refused (error %d); jobs are processed by its "
                        "server thread alone",
                        result);
        }
    }
    return 0;
}

// Allocations made between two flushes share one block. The next flush with jobs attaches that
// block to its batch, and the memory is gone once that batch retires, so it must not be used
// beyond the jobs flushed with it.
void* cmar_queue_alloc(cmar_queue* queue, uint64_t size)
{
    pthread_mutex_lock(&queue->mutex);
    const bool opened = queue->block == nullptr;
    if (opened) {
        queue->block = cmem_linear_alloc_block(&queue->linear);
    }
    void* memory = queue->block != nullptr ? cmem_linear_alloc(&queue->linear, size) : nullptr;
    // Only a block opened by this very call is given back on failure. A block that was already
    // open may hold earlier allocations for jobs waiting in the batch.
    if (memory == nullptr && opened && queue->block != nullptr) {
        cmem_linear_free(queue->block);
        queue->block = nullptr;
    }
    pthread_mutex_unlock(&queue->mutex);
    return memory;
}

uint32_t cmar_queue_failed(cmar_queue* queue)
{
    return __atomic_load_n(&queue->failed, __ATOMIC_ACQUIRE);
}

void cmar_queue_set_state(cmar_queue* queue, uint8_t state)
{
    queue->state = state;
}

// Gives the job its event, payload and place in the open batch. On failure the job is detached
// from its event again and stays the caller's to abandon; on success the job must no longer be
// touched as if it were private. A non-null out_event receives a reference of its own.
int cmar_queue_enqueue_job(cmar_queue* queue, cmar_job* job, cmar_executor* executor, void* payload,
                           cmar_event** out_event)
{
    cmar_event* event = cmar_event_create_for_job(queue->context, job);
    if (event == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    if (out_event != nullptr) {
        cmar_event_retain(event);
        *out_event = event;
    }
    job->event = event;
    // The job already waits on other events, whose completion reads its
    // executor from the server thread.
    __atomic_store_n(&job->executor, executor, __ATOMIC_RELEASE);
    job->queue = queue;
    // A payload the job already has takes precedence over the argument, and prepare_slots may then
    // replace either with the area of a slot record.
    if (job->payload == nullptr) {
        job->payload = payload;
    }
    int result = prepare_slots(job);
    auto fail = [&](int code) {
        if (out_event != nullptr) {
            cmar_event_release(*out_event);
            *out_event = nullptr;
        }
        // Both directions of the link are cut before the release, so an event that someone still
        // holds does not lead back to a job about to return to the slab.
        job->event = nullptr;
        event->job = nullptr;
        cmar_event_release(event);
        return code;
    };
    if (result != 0) {
        return fail(result);
    }
    auto fail_prepared = [&](int code) {
        unprepare_slots(job);
        return fail(code);
    };
    pthread_mutex_lock(&queue->mutex);
    if (queue->batch == nullptr) {
        cmar_batch* batch = static_cast<cmar_batch*>(calloc(1, sizeof(cmar_batch)));
        if (batch == nullptr || pthread_mutex_init(&batch->mutex, nullptr) != 0) {
            free(batch);
            pthread_mutex_unlock(&queue->mutex);
            return fail_prepared(GLES_STATUS_NO_MEMORY);
        }
        batch->queue = queue;
        // The batch keeps the queue's inner part alive until it retires, even if every user has
        // released the queue by then.
        queue_inner_retain(queue);
        queue->batch = batch;
    }
    const bool in_order = (queue->mode & CMAR_QUEUE_OUT_OF_ORDER) == 0;
    // On an in-order queue last_event is the previous job, so jobs form a chain. On an
    // out-of-order queue it is the latest job of kind 2 or 3, and kinds 0 to 2 wait for it. Kinds
    // 3 and 4 need no such link there, as they become ready through their position in the batches.
    if ((in_order || job->kind <= 2) && queue->last_event != nullptr) {
        result = cmar_job_add_dependencies(job, 1, &queue->last_event, CMAR_WAIT_PROPAGATE);
        if (result != 0) {
            pthread_mutex_unlock(&queue->mutex);
            return fail_prepared(result);
        }
    }
    if ((queue->mode & CMAR_QUEUE_PROFILING) != 0) {
        event->times[0] = cmar_raw_clock_ns();
    }
    // A nonzero result from the executor's batch call keeps the event off the batch's list.
    // Otherwise the list takes its own reference, which cmar_queue_retire drops.
    if (executor == nullptr || executor->batch(executor, queue->batch, job) == 0) {
        cmar_batch* batch = queue->batch;
        job->batch = batch;
        cmar_event_retain(event);
        pthread_mutex_lock(&batch->mutex);
        cutils_list_push_back(&batch->events, &event->link);
        pthread_mutex_unlock(&batch->mutex);
    }
    // An out-of-order queue with jobs A (kind 0), B (kind 2) and C (kind 0) keeps B here: C waits
    // for B but not for A, unless B itself was told to wait for A.
    if (in_order || job->kind == 2 || job->kind == 3) {
        cmar_event_retain(event);
        // The new event is stored before the old one is released, so last_event never names an
        // event whose reference is already gone. The dependency link added above holds a separate
        // reference.
        cmar_event* previous = queue->last_event;
        queue->last_event = event;
        cmar_event_release(previous);
    }
    pthread_mutex_unlock(&queue->mutex);
    return 0;
}

// Receives a flushed batch: does its memory work, queues it as in flight and lets its jobs go. The
// in-flight list is used without a lock, so this must not overlap with another handling or
// retiring of the same queue.
void cmar_batch_handle(cmar_context* dispatcher, cmar_batch* batch)
{
    (void)dispatcher;
    if (batch->fill_address != 0 && batch->fill_size >= 8) {
        uint64_t* words = reinterpret_cast<uint64_t*>(batch->fill_address);
        // Only whole 8-byte words are written: a fill_size of 20 gives two words and leaves the
        // last 4 bytes alone.
        for (uint32_t i = 0; i < batch->fill_size / 8; ++i) {
            words[i] = 0x7FFF7FFF7FFF7FFFull;
        }
    }
    static const uint8_t kCleanOrder[7] = {0, 1, 2, 4, 5, 3, 6};
    // The lists are cleaned before any job of the batch loses its hold, so none of them can be
    // launched ahead of this step. List 3 is deliberately out of numerical order, after 4 and 5.
    for (uint8_t index : kCleanOrder) {
        if (batch->chunk_lists[index] != nullptr) {
            cmem_chunk_list_cache_clean_chunks(batch->chunk_lists[index]);
        }
    }
    cmar_queue* queue = batch->queue;
    // The batch must be in flight before its jobs are released, because a completing job calls
    // cmar_queue_retire, which looks for its event there.
    cutils_list_push_back(&queue->in_flight, &batch->link);
    for (cutils_list_node* node = batch->events.first; node != nullptr; node = node->next) {
        cmar_event* event = CONTAINER_OF(node, cmar_event, link);
        cmar_job* job = event->job;
        cmar_event_update_status(event, CMAR_EVENT_SUBMITTED, 1, 0);
        if ((queue->mode & CMAR_QUEUE_PROFILING) != 0) {
            event->times[1] = cmar_raw_clock_ns();
        }
        if (job != nullptr) {
            // Collapsing comes while the job's own hold still counts. A job with two collapsible
            // waits goes from 3 to 1 here and reaches 0 with the release below, so it is posted
            // once, after all its links have been looked at.
            cmar_job_collapse_dependencies(job);
            cmar_job_release_dependency(job, 0);
        }
    }
    // Needed even if no job has completed: a job of kind 3 or 4 at the front is made ready by this
    // call and by nothing in the loop above.
    cmar_queue_retire(queue);
}

// Removes finished events strictly from the front and stops at the first unfinished one. Take A
// (kind 0), M (kind 3), B: while A runs nothing moves; A's completion calls this again, removes A
// and posts M; M's completion then removes M and looks at B. The caller must keep other
// retirements of the same queue from running meanwhile.
void cmar_queue_retire(cmar_queue* queue)
{
    uint32_t retired = 0;
    while (cutils_list_node* batch_node = queue->in_flight.first) {
        cmar_batch* batch = CONTAINER_OF(batch_node, cmar_batch, link);
        bool blocked = false;
        for (;;) {
            pthread_mutex_lock(&batch->mutex);
            cutils_list_node* node = batch->events.first;
            pthread_mutex_unlock(&batch->mutex);
            if (node == nullptr) {
                break;
            }
            cmar_event* event = CONTAINER_OF(node, cmar_event, link);
            pthread_mutex_lock(&event->mutex);
            const bool unfinished = event->pending_status > 0 && event->status > 0;
            cmar_job* job = event->job;
            pthread_mutex_unlock(&event->mutex);
            if (unfinished) {
                // Everything ahead in the queue's batches has retired, which is the condition
                // kinds 3 and 4 wait for, so the pending count is not consulted. made_ready stops
                // a later pass from posting the same job twice.
                if (job != nullptr && job->kind >= 3 && job->kind <= 4 && job->made_ready == 0) {
                    if (job->kind == 4 && (queue->mode & CMAR_QUEUE_PROFILING) != 0) {
                        event->times[2] = cmar_raw_clock_ns();
                    }
                    job->made_ready = 1;
                    const uint64_t payload[5] = {reinterpret_cast<uint64_t>(job), 0, 0, 0, 0};
                    cmar_post(cmar_context_of(queue->context), CMAR_MSG_JOB_READY, payload, 0);
                }
                blocked = true;
                break;
            }
            pthread_mutex_lock(&batch->mutex);
            cutils_list_remove(&batch->events, node);
            pthread_mutex_unlock(&batch->mutex);
            cmar_event_release(event);
        }
        if (blocked) {
            break;
        }
        cutils_list_remove(&queue->in_flight, batch_node);
        // The block can go now that every event of the batch is finished. The reference dropped
        // with it is the one taken at flush; the batch's own reference still keeps the queue alive
        // for the loop.
        if (batch->block != nullptr) {
            cmem_linear_free(batch->block);
            queue_inner_release(queue);
        }
        pthread_mutex_destroy(&batch->mutex);
        free(batch);
        ++retired;
    }
    // One inner reference per retired batch, dropped after the loop because the loop condition
    // reads the queue and the last of these calls may free it.
    for (uint32_t i = 0; i < retired; ++i) {
        queue_inner_release(queue);
    }
}

// ---- jobs ------------------------------------------------------------------------------

int cmar_job_submit(cmar_queue* queue, cmar_executor* executor, void* payload, const cmar_event_list* waits,
                    const cmar_callback_list* callbacks, const cmar_signal_set* signals, cmar_event** out_event)
{
    return cmar_job_submit_events(queue, executor, payload, waits != nullptr ? cmar_event_list_count(waits) : 0,
                                  waits != nullptr ? cmar_event_list_entries(waits) : nullptr, callbacks, signals,
                                  out_event);
}

// A job with an executor is kind 0 and gets launched; without one it is kind 1 and completes as
// soon as its waits are over. The records in slots 3 to 6 are consumed whether or not the call
// succeeds, so the caller must not use them afterwards; the set itself stays the caller's.
int cmar_job_submit_events(cmar_queue* queue, cmar_executor* executor, void* payload, uint32_t wait_count,
                           const cmar_event_list_entry* waits, const cmar_callback_list* callbacks,
                           const cmar_signal_set* signals, cmar_event** out_event)
{
    cmar_context* dispatcher = cmar_context_of(queue->context);
    cmar_job* job = job_take(dispatcher, executor != nullptr ? 0 : 1);
    if (job == nullptr) {
        // The slot records were handed over with the set: they go too.
        for (uint32_t slot = 3; signals != nullptr && slot <= 6; ++slot) {
            free(signals->slots[slot]);
        }
        return GLES_STATUS_NO_MEMORY;
    }
    // Must precede add_waits, which depends on the fence_signal flag set here. From this point
    // job_abandon frees the records.
    copy_slots(job, signals);
    int result = add_waits(job, wait_count, waits);
    cmar_event* event = nullptr;
    if (result == 0) {
        result = enqueue_with_outer(queue, job, executor, payload, &event);
    }
    if (result != 0) {
        job_abandon(job);
        return result;
    }
    return finish_submission(queue, event, callbacks, out_event);
}

namespace {

// Submits a job carrying one C-allocated slot record, which the job takes
// over (and frees, also when the submission fails).
int submit_with_record(cmar_queue* queue, cmar_executor* executor, const cmar_callback_list* callbacks,
                       const cmar_event_list* waits, uint32_t slot, void* record, cmar_event** out_event)
{
    // The callers pass on their allocation unchecked, so a failed one is reported here for all of
    // them.
    if (record == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cmar_signal_set* signals = cmar_signal_set_create();
    // No job has taken the record yet, so it has to be freed by hand on this path alone.
    if (signals == nullptr) {
        free(record);
        return GLES_STATUS_NO_MEMORY;
    }
    cmar_signal_set_store(signals, slot, record);
    const int result = cmar_job_submit_events(queue, executor, nullptr,
                                              waits != nullptr ? cmar_event_list_count(waits) : 0,
                                              waits != nullptr ? cmar_event_list_entries(waits) : nullptr,
                                              callbacks, signals, out_event);
    cmar_signal_set_release(signals);
    return result;
}

}  // namespace

// The code is checked against its inclusive range before anything is allocated. The data pointer
// is stored as given and must stay valid for as long as the job may use it.
int cmar_job_submit_code(cmar_queue* queue, cmar_executor* executor, const cmar_callback_list* callbacks,
                         const cmar_event_list* waits, void* data, uint16_t code, cmar_event** out_event)
{
    if (code < CMAR_SUBMIT_CODE_FIRST || code > CMAR_SUBMIT_CODE_LAST) {
        return GLES_STATUS_FAILED;
    }
    cmar_code_record* record = static_cast<cmar_code_record*>(calloc(1, sizeof(cmar_code_record)));
    if (record != nullptr) {
        record->data = data;
        record->code = code;
    }
    return submit_with_record(queue, executor, callbacks, waits, 3, record, out_event);
}

// The five words are copied into the record, so the caller's array may go out of scope once this
// returns.
int cmar_job_submit_slot5(cmar_queue* queue, cmar_executor* executor, const cmar_callback_list* callbacks,
                          const cmar_event_list* waits, const uint64_t words[5], cmar_event** out_event)
{
    cmar_slot5_record* record = static_cast<cmar_slot5_record*>(calloc(1, sizeof(cmar_slot5_record)));
    if (record != nullptr) {
        memcpy(record->words, words, sizeof(record->words));
    }
    return submit_with_record(queue, executor, callbacks, waits, 5, record, out_event);
}

int cmar_job_submit_value(cmar_queue* queue, cmar_executor* executor, const cmar_callback_list* callbacks,
                          const cmar_event_list* waits, uint32_t value, cmar_event** out_event)
{
    cmar_value_record* record = static_cast<cmar_value_record*>(calloc(1, sizeof(cmar_value_record)));
    if (record != nullptr) {
        record->value = value;
    }
    return submit_with_record(queue, executor, callbacks, waits, 6, record, out_event);
}

// Enqueues a job that waits for the given events, with a GPU payload kept inside the job when the
// executor is the dispatcher's GPU one. With any other executor, or none, the job is kind 1: it
// completes when its waits are over and does not enter an executor's pending list.
int cmar_queue_enqueue(cmar_queue* queue, cmar_executor* executor, uint32_t count, cmar_event* const* events,
                       const cmar_callback_list* callbacks, cmar_event** out_event, uint8_t flag)
{
    cmar_context* dispatcher = cmar_context_of(queue->context);
    const bool gpu = executor != nullptr && executor == dispatcher->gpu;
    cmar_job* job = job_take(dispatcher, gpu ? 0 : 1);
    if (job == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    int result = count != 0 ? cmar_job_add_dependencies(job, count, events, flag) : 0;
    if (result == 0 && gpu) {
        job->direct_payload = 1;
        // A job without a command-queue event could never complete: the
        // enqueue fails instead.
        result = cmar_gpu_payload_init(queue->context, &job->gpu, &job->gpu_command, queue->priority == 1);
        job->payload = &job->gpu;
    }
    cmar_event* event = nullptr;
    if (result == 0) {
        result = enqueue_with_outer(queue, job, executor, job->payload, &event);
        // Reached only after the payload was initialised, so there is a command-queue event to
        // release. If the initialisation itself failed, the outer test has already skipped this.
        if (result != 0 && gpu) {
            cq_event_release(job->gpu.event);
        }
    }
    if (result != 0) {
        job_abandon(job);
        return result;
    }
    return finish_submission(queue, event, callbacks, out_event);
}

namespace {

// Drops the two references cmar_enqueue_wait_cq_event set aside for the job's lifetime. It is run
// as the completion callback, or by hand when that callback could not be registered.
void release_wait_job(void* event, int32_t, void* cq_wait)
{
    cmar_event_release(static_cast<cmar_event*>(event));
    cq_event_release(static_cast<cq_event*>(cq_wait));
}

}  // namespace

// Enqueues a job whose payload waits on cq_wait, optionally after another event. The command-queue
// event is kept alive until the job completes, so the caller may release its own reference after a
// successful return.
int cmar_enqueue_wait_cq_event(cmar_executor* executor, cmar_queue* queue, cq_event* cq_wait, cmar_event* wait,
                               cmar_event** out_event)
{
    if (cq_wait == nullptr) {
        return GLES_STATUS_BAD_OBJECT;
    }
    cmar_context* dispatcher = cmar_context_of(queue->context);
    cmar_job* job = job_take(dispatcher, executor != nullptr ? 0 : 1);
    if (job == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    int result = wait != nullptr ? cmar_job_add_dependencies(job, 1, &wait, CMAR_WAIT_INTERNAL) : 0;
    if (result == 0 && executor != nullptr) {
        job->direct_payload = 1;
        result = cmar_gpu_payload_init_wait(queue->context, &job->gpu, cq_wait, queue->priority == 1);
        job->payload = &job->gpu;
    }
    cmar_event* event = nullptr;
    if (result == 0) {
        result = enqueue_with_outer(queue, job, executor, job->payload, &event);
        if (result != 0 && executor != nullptr) {
            // The event never fires: its callback would have freed them.
            cq_event_release(job->gpu.event);
            free(job->gpu.commands);
        }
    }
    if (result != 0) {
        job_abandon(job);
        return result;
    }
    // Our event reference and one on cq_wait go when the job completes.
    cq_event_retain(cq_wait);
    // The reference obtained from the enqueue is reserved for the callback, so a caller who wants
    // the event needs one more. It is taken before registering, since the callback may drop the
    // first one at any time after that.
    if (out_event != nullptr) {
        cmar_event_retain(event);
    }
    result = cmar_event_add_callback_data(event, release_wait_job, event, cq_wait, CMAR_EVENT_COMPLETE);
    if (result != 0) {
        // Drains the queue first, because the job may still be waiting on cq_wait, and then does
        // the callback's work directly. Here out_event is left unwritten, so the reference meant
        // for the caller is dropped as well.
        cmar_queue_finish(queue);
        release_wait_job(event, 0, cq_wait);
        if (out_event != nullptr) {
            cmar_event_release(event);
        }
        return result;
    }
    if (out_event != nullptr) {
        *out_event = event;
    }
    return 0;
}

// With events the job is kind 2 and waits for those and for last_event; without events it is kind
// 3 and waits for all that is ahead of it in the queue's batches. Both kinds become last_event,
// which makes later jobs of kinds 0 to 2 wait for them.
int cmar_enqueue_barrier(cmar_queue* queue, uint32_t count, cmar_event* const* events,
                         const cmar_callback_list* callbacks, cmar_event** out_event)
{
    return submit_simple(queue, count != 0 ? 2 : 3, count, events, CMAR_WAIT_PROPAGATE, callbacks, out_event);
}

// Waits like a barrier, as kind 1 with events and kind 4 without, but on an out-of-order queue
// neither kind becomes last_event, so later jobs are not held back.
int cmar_enqueue_marker(cmar_queue* queue, uint32_t count, cmar_event* const* events,
                        const cmar_callback_list* callbacks, cmar_event** out_event)
{
    return submit_simple(queue, count != 0 ? 1 : 4, count, events, CMAR_WAIT_PROPAGATE, callbacks, out_event);
}

// Links the job to each event and counts those still unfinished. The job must not have lost its
// own hold yet, otherwise pending could reach 0 between two additions. Links to finished events
// are kept too, each with its reference, but add nothing to the count.
int cmar_job_add_dependencies(cmar_job* job, uint32_t count, cmar_event* const* events, uint8_t flag)
{
    if (count == 0) {
        return 0;
    }
    cmar_dep_link* links = reserve_links(job, count);
    if (links == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        cmar_event* event = events[i];
        // An event may hand its role to another; the wait goes to the end of that chain, whose
        // status is the one that counts.
        while (event->forward != nullptr) {
            event = event->forward;
        }
        cmar_event_retain(event);
        cmar_dep_link* link = &links[i];
        link->job = job;
        link->event = event;
        link->flag = flag;
        link->link = {};
        pthread_mutex_lock(&event->mutex);
        // The status test and the insertion belong in one hold of the mutex. If the event finished
        // in between, the job would be waiting for a wake-up that had already passed.
        if (event->status > 0) {
            if (job->fence_signal != 0 && runs_on_gpu(event)) {
                // The GPU orders them: kept, not counted.
            } else {
                cutils_list_push_back(&event->waiters, &link->link);
                __atomic_add_fetch(&job->pending, 1, __ATOMIC_ACQ_REL);
            }
        } else if (event->status < 0 && flag == CMAR_WAIT_PROPAGATE) {
            // The event has already failed, so no later notification will tell the job; the
            // failure is recorded now and turns into the job's status when it completes. Other
            // flags let the job go on regardless.
            job->failed = 1;
        }
        pthread_mutex_unlock(&event->mutex);
    }
    return 0;
}

// Drops one hold and posts the job as ready when it was the last. Kinds 3 and 4 are left out
// because cmar_queue_retire posts them by queue position; posting them here as well would complete
// them twice.
void cmar_job_release_dependency(cmar_job* job, int direct)
{
    if (__atomic_sub_fetch(&job->pending, 1, __ATOMIC_ACQ_REL) == 0 && job->kind < 3) {
        const uint64_t payload[5] = {reinterpret_cast<uint64_t>(job), 0, 0, 0, 0};
        cmar_post(cmar_context_of(job->event->owner), CMAR_MSG_JOB_READY, payload, direct);
    }
}

// Acts on the last hold directly instead of posting a message. For kinds 0 to 2 outstanding is
// raised first, since completion lowers it again. Kinds 3 and 4 are left to cmar_queue_retire.
void cmar_job_release_dependency_here(cmar_job* job)
{
    if (__atomic_sub_fetch(&job->pending, 1, __ATOMIC_ACQ_REL) != 0) {
        return;
    }
    cmar_context* dispatcher = cmar_context_of(job->event->owner);
    if (job->kind == 0) {
        __atomic_add_fetch(&dispatcher->outstanding, 1, __ATOMIC_ACQ_REL);
        cutils_list_push_back(&job->executor->pending, &job->link);
    } else if (job->kind <= 2) {
        __atomic_add_fetch(&dispatcher->outstanding, 1, __ATOMIC_ACQ_REL);
        cmar_job_complete(job, 0);
    }
}

// Ends the dependency side of a job that has run its course, including its mutex and its event
// reference. Links are not unhooked from the waiter lists, so every awaited event must have let go
// of them before.
void cmar_job_retire_dependencies(cmar_job* job)
{
    pthread_mutex_lock(&job->mutex);
    for_each_link(job, [](cmar_dep_link* link) {
        cmar_event_release(link->event);
        link->event = nullptr;
    });
    free_blocks(job);
    pthread_mutex_unlock(&job->mutex);
    pthread_mutex_destroy(&job->mutex);
    cmar_event* event = job->event;
    cmar_event_release(event);
}

// Counterpart for a job that is discarded without being enqueued: its links may still sit in the
// waiter lists of live events and must be taken out before the memory is reused. job->event is not
// released, because a failed enqueue has already done that.
void cmar_job_drop_dependencies(cmar_job* job)
{
    for_each_link(job, [job](cmar_dep_link* link) {
        cmar_event* event = link->event;
        if (event == nullptr) {
            return;
        }
        pthread_mutex_lock(&event->mutex);
        // Not every link was queued: finished events and GPU waits of a fence job are linked but
        // absent from the waiter list and from the count. Pending is lowered directly, as
        // cmar_job_release_dependency could post the job being discarded.
        if (event->status > 0 && cutils_list_contains(&event->waiters, &link->link)) {
            cutils_list_remove(&event->waiters, &link->link);
            __atomic_sub_fetch(&job->pending, 1, __ATOMIC_ACQ_REL);
        }
        pthread_mutex_unlock(&event->mutex);
        cmar_event_release(event);
        link->event = nullptr;
    });
    free_blocks(job);
    pthread_mutex_destroy(&job->mutex);
}

// Stops a GPU job from waiting on the CPU side for events whose jobs are already running on the
// same executor. The links keep their event references; merely the wake-up and its count are given
// up.
void cmar_job_collapse_dependencies(cmar_job* job)
{
    cmar_context* dispatcher = cmar_context_of(job->event->owner);
    if (job->executor == nullptr || job->executor != dispatcher->gpu) {
        return;
    }
    for_each_link(job, [job](cmar_dep_link* link) {
        cmar_event* event = link->event;
        if (event == nullptr) {
            return;
        }
        pthread_mutex_lock(&event->mutex);
        const cmar_job* waited = event->job;
        const bool collapse = event->user == 0 && waited != nullptr && event->status == CMAR_EVENT_RUNNING &&
                              waited->executor == job->executor &&
                              cmar_job_keeps_cpu_wait(waited) == 0;
        bool linked = false;
        // Whoever takes the link off the list owes the job one release. If the link is already
        // gone, someone else has that duty, and lowering the count here too would make the job
        // ready too early.
        if (collapse && cutils_list_contains(&event->waiters, &link->link)) {
            cutils_list_remove(&event->waiters, &link->link);
            linked = true;
        }
        pthread_mutex_unlock(&event->mutex);
        // Done after the event's mutex is released, since dropping the last hold posts a message.
        if (linked) {
            cmar_job_release_dependency(job, 0);
        }
    });
}

// Publishes the final status, frees the slot records and the job, then retires what has become
// finished. outstanding must have been raised for this job before, as cmar_job_ready does. The job
// is gone when this returns.
void cmar_job_complete(cmar_job* job, int32_t status)
{
    if (job->failed != 0 && status == 0) {
        status = CMAR_EVENT_DEPENDENCY_FAILED;
    }
    cmar_context* dispatcher = cmar_context_of(job->event->owner);
    __atomic_sub_fetch(&dispatcher->outstanding, 1, __ATOMIC_ACQ_REL);
    // Copied out now because the queue is still needed after the job has been given back.
    cmar_queue* queue = job->queue;
    const uint32_t command = job->command;
    const cmar_slot4_record* slot4 = static_cast<const cmar_slot4_record*>(job->slots[4]);
    const bool slot4_exempt = slot4 != nullptr && slot4->code == CMAR_SLOT4_NO_QUEUE_FAIL;
    // Marked before the status wakes anyone: a waiter that sees the job
    // fail also sees its queue failed.
    if (status < 0 && command != CMAR_COMMAND_NO_QUEUE_FAIL && !slot4_exempt && queue != nullptr) {
        __atomic_store_n(&queue->failed, 1, __ATOMIC_RELEASE);
    }
    cmar_event_update_status(job->event, status, 1, 0);
    for (uint32_t slot = 3; slot <= 6; ++slot) {
        free(job->slots[slot]);
        job->slots[slot] = nullptr;
    }
    job_give_back(job);
    if (queue != nullptr) {
        // Comes after the status update, so the finished event can leave the front of its batch
        // and a following job of kind 3 or 4 can be made ready.
        cmar_queue_retire(queue);
    }
}

void cmar_event_complete_job(cmar_event* event, int32_t status)
{
    cmar_job* job = event->job;
    if (job != nullptr) {
        cmar_job_complete(job, status);
    }
}

// Takes the result of a launch attempt. A started job is merely marked running and still needs a
// later completion; a failed launch completes it here with the error.
void cmar_job_launched(cmar_job* job, int32_t status)
{
    if (status == 0) {
        cmar_event_mark_running(job);
    } else {
        cmar_job_complete(job, status);
    }
}

// Returns the payload mapped by the executor, unless it is stored directly in the job or a record,
// or there is no executor to map it.
void* cmar_job_payload(cmar_job* job)
{
    return job->direct_payload != 0 || job->executor == nullptr ? job->payload : job->executor->map_first(job->payload);
}

void* cmar_job_payload_alt(cmar_job* job)
{
    return job->direct_payload != 0 || job->executor == nullptr ? job->payload
                                                                : job->executor->map_second(job->payload);
}

// A slot 2 record alone is not enough: the payload must be that record's own area, which it is not
// when a higher slot took over. The answer is therefore meaningful only after prepare_slots.
int cmar_job_is_fence_job(const cmar_job* job)
{
    return job->slots[2] != nullptr && job->payload == &fence_of(job)->payload ? 1 : 0;
}

// Handles the ready message. Raising outstanding here pairs with the decrement in
// cmar_job_complete, which kinds 1 to 4 reach at once and kind 0 reaches after its launch or
// straight away on a failed dependency.
void cmar_job_ready(cmar_context* dispatcher, cmar_job* job)
{
    __atomic_add_fetch(&dispatcher->outstanding, 1, __ATOMIC_ACQ_REL);
    switch (job->kind) {
    case 0:
        // A CPU job whose flag-1 dependency failed is never launched; the
        // GPU executor ends such a job through its token itself.
        if (job->failed != 0 && job->executor != dispatcher->gpu) {
            cmar_job_complete(job, CMAR_EVENT_DEPENDENCY_FAILED);
        } else {
            cutils_list_push_back(&job->executor->pending, &job->link);
        }
        break;
    case 1:
    case 2:
    case 3:
        cmar_job_complete(job, 0);
        break;
    case 4:
        if (job->queue != nullptr && (job->queue->mode & CMAR_QUEUE_PROFILING) != 0) {
            // Last of the time stamps taken for kind 4; times[2] was set when cmar_queue_retire
            // found the job at the front, as such a job is not launched by an executor.
            job->event->times[3] = cmar_raw_clock_ns();
        }
        cmar_job_complete(job, 0);
        break;
    default:
        // A kind outside 0 to 4 still completes, with an error status, so that anyone waiting on
        // its event is released.
        cmar_job_complete(job, CMAR_EVENT_UNKNOWN_KIND);
        break;
    }
}
