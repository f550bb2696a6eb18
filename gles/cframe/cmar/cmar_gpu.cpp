/*
 * Runs GPU jobs on command queues and creates the executors that jobs run on.
 * cmar_gpu_payload_init gives a job a command-queue event; cmar_gpu_run hangs cmar_gpu_cq_done on
 * that event, submits waits and commands or makes a kernel fence request, and wakes dependants on
 * the same executor early. When the event fires, cmar_gpu_cq_done posts a completion message,
 * whose result cmar_gpu_complete turns into timestamps, a final status and dropped references. A
 * job that cannot proceed goes back to the front of the pending list, and payload->run_step
 * records how far it got. The context's scratch array carries the unfinished waits from
 * collect_waits to the submitting functions, so it is valid only until the next collection.
 */
#include <stdlib.h>
#include <string.h>

#include "gles/base/base_kmd.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/cframe/cmar/cmar.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/utils/core/layout.h"

namespace {

// Command-queue events of GPU jobs take a token (bit 0) and wait form 8.
constexpr int32_t kJobEventFlags = 9;
constexpr uint32_t kFaultBit = 0x80000000u;
constexpr uint64_t kNanosecondsPerSecond = 1000000000ull;

// Fills the batch slot when the creator passes no callback, so the executor's pointer is always
// set.
int default_batch(cmar_executor*, cmar_batch*, cmar_job*)
{
    return 0;
}

int default_accept(cmar_executor*, cmar_job*)
{
    return 1;
}

// Default for both payload maps: an executor created without them sees the payload pointer
// unchanged.
void* identity(void* payload)
{
    return payload;
}

// Callback form of a release. The argument is the event whose reference ends, which is either the
// job's own event (cmar_gpu_payload_init) or one it waits for (submit_waits).
void drop_cq_event(void* event)
{
    cq_event_release(static_cast<cq_event*>(event));
}

// Valid only for the GPU executor, whose user_data was filled by cmar_gpu_init; other executors
// may keep something else there.
cq_context* cq_of(cmar_executor* executor)
{
    return static_cast<cq_context*>(executor->user_data);
}

// The status of a job the GPU could not run: the queue's error word with
// bit 31 set (never 0, so never success).
int32_t fault_status(const cmar_gpu_payload* payload)
{
    uint32_t word = 0;
    // The payload may be null and the queue may not be chosen yet when cmar_gpu_run fails a job
    // early; the result is then the bare fault bit.
    if (payload != nullptr && payload->queue != nullptr && payload->queue->status != nullptr) {
        memcpy(&word, payload->queue->status, sizeof(word));
    }
    // An error word of 0x5 gives 0x80000005, which is negative as int32_t, so collect_waits sees a
    // failed event.
    return static_cast<int32_t>(kFaultBit | word);
}

// Callback for base_chain_walk, called for a faulting job's chain. The type sits in the upper
// seven bits of header byte 16, so a byte of 0x09 prints type 4; the 16-bit index starts at byte
// 18 and is copied out to avoid an aliased or misaligned read.
void log_job(void*, uint64_t address, const uint8_t* header)
{
    uint16_t index = 0;
    memcpy(&index, header + 18, sizeof(index));
    CDBG_ERROR(CDBG_MODULE_CMAR, "Faulting job chain: job 0x%llx type %u index %u",
               static_cast<unsigned long long>(address), static_cast<unsigned>(header[16] >> 1),
               static_cast<unsigned>(index));
}

// The front, not the back, so that a retry takes this job before the ones queued behind it and
// submission order holds.
void put_back(cmar_executor* executor, cmar_job* job)
{
    cutils_list_push_front(&executor->pending, &job->link);
}

bool device_lost(const cmar_executor* executor)
{
    return __atomic_load_n(&executor->context->device_lost, __ATOMIC_ACQUIRE) != 0;
}

// Releases the dependants of this job that run on the same executor: the
// GPU queue orders them after this job.
void release_same_executor(cmar_executor* executor, cmar_job* job)
{
    // Dependants of such a job stay on the waiter list and are not released early here.
    if (cmar_job_keeps_cpu_wait(job) != 0) {
        return;
    }
    cmar_event* event = job->event;
    cutils_list released = {};
    pthread_mutex_lock(&event->mutex);
    cutils_list_node* node = event->waiters.first;
    while (node != nullptr) {
        // Read before the node is unlinked, because its own next pointer is cleared below.
        cutils_list_node* next = node->next;
        cmar_dep_link* link = CONTAINER_OF(node, cmar_dep_link, link);
        // Waiters on other executors stay linked: the order of this GPU queue guarantees them
        // nothing, so they need the event itself.
        if (__atomic_load_n(&link->job->executor, __ATOMIC_ACQUIRE) == executor) {
            cutils_list_remove(&event->waiters, node);
            node->next = nullptr;
            node->prev = nullptr;
            cmar_job_release_dependency_here(link->job);
        }
        node = next;
    }
    pthread_mutex_unlock(&event->mutex);
    (void)released;
}

// Reports progress to each recorded slot array: index 0 once the work has been submitted, index 1
// once the job is marked running.
void notify_all(cmar_executor* executor, const cmar_gpu_payload* payload, uint32_t index)
{
    for (uint32_t i = 0; i < payload->slot_array_count; ++i) {
        cmar_notify(executor->context, payload->slot_arrays[i], index);
    }
}

// Collects the links whose waited event has not finished; -1 when a
// flag-1 dependency failed, -2 when the scratch array cannot grow.
int collect_waits(cmar_context* d, cmar_job* job)
{
    // Shared by the whole context and reused for each job, so emptying it first keeps the previous
    // job's links out of this job's waits.
    cutils_array* scratch = &d->scratch;
    scratch->count = 0;
    for (cmar_dep_block* block = job->blocks; block != nullptr; block = block->next) {
        for (uint16_t i = 0; i < block->count; ++i) {
            cmar_dep_link* link = &block->links[i];
            cmar_event* event = link->event;
            if (event == nullptr) {
                continue;
            }
            pthread_mutex_lock(&event->mutex);
            const int32_t status = event->status;
            const int32_t pending = event->pending_status;
            pthread_mutex_unlock(&event->mutex);
            // A failed event counts as finished unless the link asks for propagation; only then
            // does this job fail too.
            if (status < 0 || pending < 0) {
                if (link->flag == CMAR_WAIT_PROPAGATE) {
                    job->failed = 1;
                    scratch->count = 0;
                    return -1;
                }
                continue;
            }
            // A zero in either field means the event has finished. Status 1 with pending 0 is
            // skipped, while status 1 with pending 1 still needs a wait.
            if (status > 0 && pending > 0) {
                if (scratch->count == scratch->capacity &&
                    cutils_array_grow(scratch, sizeof(cmar_dep_link*), scratch->count + 1, 1024) != 0) {
                    scratch->count = 0;
                    return -2;
                }
                static_cast<cmar_dep_link**>(scratch->storage)[scratch->count++] = link;
            }
        }
    }
    cmar_dep_link** links = static_cast<cmar_dep_link**>(scratch->storage);
    // Sorting by event address, highest first, puts links to the same event side by side, so
    // submit_waits can drop duplicates by looking at the previous one. Events at 0x10, 0x20, 0x10
    // become 0x20, 0x10, 0x10 and lead to two waits.
    if (scratch->count > 1) {
        qsort(links, scratch->count, sizeof(cmar_dep_link*), [](const void* a, const void* b) {
            const uintptr_t x = reinterpret_cast<uintptr_t>((*static_cast<cmar_dep_link* const*>(a))->event);
            const uintptr_t y = reinterpret_cast<uintptr_t>((*static_cast<cmar_dep_link* const*>(b))->event);
            return x < y ? 1 : (x > y ? -1 : 0);
        });
    }
    return 0;
}

// Completes the job through its own token without running it.
void complete_through_token(cmar_context* d, cmar_gpu_payload* payload)
{
    // The pool mutex must be held here because the event's callbacks, cmar_gpu_cq_done among them,
    // run under it.
    pthread_mutex_lock(&d->pool_mutex);
    cq_context_slot_query(d->context, payload->event->token);
    pthread_mutex_unlock(&d->pool_mutex);
}

// Drops what a run took for a job that ends without reaching the GPU.
void undo_run(cmar_gpu_payload* payload)
{
    // Reverses the retain and the callback that cmar_gpu_run adds at run_step 0, so it is valid
    // only after that step. The creation reference is left alone.
    cq_event_remove_callback(payload->event, cmar_gpu_cq_done);
    cq_event_release(payload->event);
}

// Drops the command-queue event of a job that ends without reaching the
// GPU: a command job's event ends through its own token callbacks, a fence
// job's through its creation reference.
void drop_unrun_event(cmar_context* d, cmar_gpu_payload* payload)
{
    if (payload == nullptr || payload->event == nullptr) {
        return;
    }
    // A command job's creation reference belongs to the drop_cq_event callback set in
    // cmar_gpu_payload_init, and a wait job's command records to a free callback. Firing the token
    // runs both; a direct release would bypass them.
    if (payload->kind == 0) {
        pthread_mutex_lock(&d->pool_mutex);
        cq_context_slot_query(d->context, payload->event->token);
        pthread_mutex_unlock(&d->pool_mutex);
    } else {
        cq_event_release(payload->event);
    }
    // With the pointer cleared, a second call does nothing and a later run treats the job as one
    // that cannot start.
    payload->event = nullptr;
}

// Gives the event the GPU can wait on, or null when the waited job is gone, has no executor yet or
// has no payload. The pointer is borrowed: a caller that keeps it takes its own reference.
cq_event* waited_cq_event(const cmar_dep_link* link)
{
    cmar_job* waited = link->event->job;
    if (waited == nullptr || waited->executor == nullptr) {
        return nullptr;
    }
    const cmar_gpu_payload* payload = static_cast<const cmar_gpu_payload*>(cmar_job_payload(waited));
    return payload != nullptr ? payload->event : nullptr;
}

// Submits GPU-side waits for the collected links; 1 asks for a retry.
int submit_waits(cmar_context* d, cmar_gpu_payload* payload)
{
    cmar_dep_link** links = static_cast<cmar_dep_link**>(d->scratch.storage);
    const cmar_event* previous = nullptr;
    for (uint64_t i = 0; i < d->scratch.count; ++i) {
        // Relies on the sort in collect_waits: equal events are neighbours, so one comparison is
        // enough.
        if (links[i]->event == previous) {
            continue;
        }
        previous = links[i]->event;
        cq_event* waited = waited_cq_event(links[i]);
        if (waited == nullptr) {
            continue;
        }
        // The waited event must outlive the GPU's wait on it, so a reference is tied to this job's
        // event and dropped when that fires. Both steps come before the submission, which could
        // otherwise refer to an event already released.
        cq_event_retain(waited);
        if (cq_event_add_callback(payload->event, drop_cq_event, waited) != 0) {
            cq_event_release(waited);
            return 1;
        }
        if (cq_queue_submit_wait(payload->queue, payload->wait_flags, waited) != 0) {
            cq_event_remove_callback(payload->event, drop_cq_event);
            cq_event_release(waited);
            return 1;
        }
    }
    return 0;
}

// The callback of a bracketing signal's event: its token is given back
// when the command-queue context tracks tokens, then the event goes.
void bracket_done(void* event)
{
    cq_event* own = static_cast<cq_event*>(event);
    if (own->cq != nullptr && __atomic_load_n(&own->cq->active, __ATOMIC_ACQUIRE) != 0) {
        // The token is read out of the event, so it has to be given back before the release, which
        // may end the event.
        cq_token_release(own->cq, own->token);
    }
    cq_event_release(own);
}

// Submits a signal with the value on a new event of its own; 1 asks for a
// retry.
int submit_bracket(cmar_executor* executor, cq_queue* queue, uint32_t value)
{
    cq_event* event = cq_event_create(executor->context, kJobEventFlags);
    if (event == nullptr) {
        return 1;
    }
    // The event is its own callback argument: once both calls succeed, its creation reference
    // belongs to bracket_done and nothing else here releases it.
    if (cq_event_add_callback(event, bracket_done, event) != 0 || cq_queue_submit_signal(queue, event, value) != 0) {
        cq_event_release(event);
        return 1;
    }
    return 0;
}

// A job whose dependency list carries a non-zero flag word has its
// commands bracketed by two signals, values 0 and 1.
int gpu_run_commands(cmar_executor* executor, cmar_context* d, cmar_job* job, cmar_gpu_payload* payload,
                     bool bracket)
{
    // Below step 3 the commands are not queued yet. At step 3 they are, and a call only has to
    // repeat the kick.
    if (payload->run_step < 3) {
        // A retry after a failure here submits the waits and the opening
        // signal again: waiting twice for one event, or signalling an
        // extra event of its own, changes nothing.
        if (submit_waits(d, payload) != 0 || (bracket && submit_bracket(executor, payload->queue, 0) != 0) ||
            cq_queue_submit(payload->queue, payload->commands, payload->command_count) != 0) {
            return 1;
        }
        // Set before the closing signal and the kick, so that a failure of either cannot lead to
        // the commands being queued twice.
        payload->run_step = 3;
        if (bracket && submit_bracket(executor, payload->queue, 1) != 0) {
            // The commands are queued: a retry must not queue them again,
            // and the closing signal cannot be had; the job ends as its
            // commands do.
            CDBG_ERROR(CDBG_MODULE_CMAR, "No closing signal for a bracketed GPU job");
        }
        // Dependants on this executor are let go as soon as the commands are queued, not when they
        // finish: what they submit lands behind this job.
        release_same_executor(executor, job);
        notify_all(executor, payload, 0);
    }
    if (cq_queue_kick(payload->queue) != 0) {
        return 1;
    }
    // The job counts as running only after a successful kick; on a failed one it is put back with
    // its status unchanged.
    cmar_event_update_status(job->event, CMAR_EVENT_RUNNING, 1, 0);
    notify_all(executor, payload, 1);
    return 0;
}

// Fence operations: a kernel request that fails fails the job, so nothing
// waits for a fence that will never come.
void gpu_run_fence(cmar_executor* executor, cmar_context* d, cmar_job* job, cmar_gpu_payload* payload)
{
    // The fence operation travels in slot 2: operation 1 has the kernel produce a sync file
    // descriptor, operation 2 has it wait for one.
    cmar_fence_op* op = static_cast<cmar_fence_op*>(job->slots[2]);
    const cq_event* own = payload->event;
    int result = 0;
    if (op != nullptr && op->operation == 1) {
        Kmd::FenceTrigger request = {};
        // Stays at this value when there is no unfinished dependency with a command-queue event to
        // name in the request.
        request.otherToken = UINT32_MAX;
        if (d->scratch.count != 0) {
            cq_event* source = waited_cq_event(static_cast<cmar_dep_link**>(d->scratch.storage)[0]);
            if (source != nullptr) {
                // The request names this event's slot and value, so a reference is kept in
                // fence_source until cmar_gpu_complete, or the failure path below, drops it.
                cq_event_retain(source);
                payload->fence_source = source;
                request.otherToken = source->token;
                request.semAddress = source->slot;
                request.target = source->value;
            }
        }
        request.token = own->token;
        request.flag = static_cast<uint8_t>(op->fence != nullptr ? op->fence->armed : 0);
        uint32_t fd = 0;
        result = base_msync_trigger(executor->context, &request, &fd);
        if (result == 0) {
            if (op->fence != nullptr) {
                op->fence->fd = static_cast<int>(fd);
            }
            // The token is registered only after the kernel has accepted the request; a refused
            // one leaves no trace in the command-queue context.
            cq_token_set(cq_of(executor), own->token, own->slot, own->value, 1);
        }
    } else if (op != nullptr && op->operation == 2) {
        Kmd::FenceWait request = {};
        request.semAddress = own->slot;
        request.target = own->value;
        request.token = own->token;
        request.syncFd = op->fence != nullptr ? op->fence->fd : -1;
        result = base_msync_wait(executor->context, &request);
        if (result == 0) {
            cq_token_set(cq_of(executor), own->token, own->slot, own->value, 2);
        }
    }
    // Two references end here: undo_run drops the one taken by the run, and the later release
    // drops the one from creation. undo_run also removes cmar_gpu_cq_done, so the job is completed
    // once, by the call below.
    if (result != 0) {
        undo_run(payload);
        if (payload->fence_source != nullptr) {
            cq_event_release(payload->fence_source);
            payload->fence_source = nullptr;
        }
        cq_event_release(payload->event);
        payload->event = nullptr;
        cmar_job_complete(job, fault_status(payload));
        return;
    }
    release_same_executor(executor, job);
    notify_all(executor, payload, 0);
    cmar_event_update_status(job->event, CMAR_EVENT_RUNNING, 1, 0);
    notify_all(executor, payload, 1);
}

// Takes jobs in order; a return of 1 means the current job was put back and needs another run.
// run_step lets that run resume: 0 means nothing is taken, 1 the completion callback is in place,
// 2 the dependency list has been dealt with, 3 the commands are queued.
int cmar_gpu_run(cmar_executor* executor, cutils_list* pending)
{
    cmar_context* d = cmar_context_of(executor->context);
    cq_context* cq = cq_of(executor);
    while (cutils_list_node* node = cutils_list_pop_front(pending)) {
        cmar_job* job = CONTAINER_OF(node, cmar_job, link);
        cmar_gpu_payload* payload = static_cast<cmar_gpu_payload*>(cmar_job_payload(job));
        if (device_lost(executor) || payload == nullptr || payload->event == nullptr) {
            // Nothing can run it any more (or it never had a way to end):
            // it fails now rather than waiting for ever.
            const int32_t status = device_lost(executor) ? CMAR_EVENT_DEVICE_LOST : fault_status(payload);
            drop_unrun_event(d, payload);
            cmar_job_complete(job, status);
            continue;
        }
        // Chosen once and kept across retries, so that waits from an earlier attempt and the
        // commands of a later one land on the same queue.
        if (payload->queue == nullptr) {
            payload->queue = cq_queue_select(executor->context, payload->high_priority);
        }
        if (payload->queue == nullptr || cq_queues_lost(cq) != 0) {
            put_back(executor, job);
            return 1;
        }
        if (payload->run_step == 3) {
            // Queued by an earlier run whose kick failed: only the kick is
            // left.
            if (payload->kind != 0 || gpu_run_commands(executor, d, job, payload, false) != 0) {
                put_back(executor, job);
                return 1;
            }
            continue;
        }
        if (payload->run_step == 0) {
            payload->loss = CMAR_LOSS_NONE;
            // The run's own reference keeps the event alive until cmar_gpu_complete has read its
            // token; undo_run drops it if the job ends earlier.
            cq_event_retain(payload->event);
            if (cq_event_add_callback(payload->event, cmar_gpu_cq_done, job->event) != 0) {
                put_back(executor, job);
                cq_event_release(payload->event);
                return 1;
            }
            // Advanced only after both the retain and the callback, so a retry neither takes a
            // second reference nor registers the callback twice.
            payload->run_step = 1;
        }
        const int collected = collect_waits(d, job);
        if (collected != 0) {
            // After a failed dependency the token is fired by hand: cmar_gpu_cq_done posts the
            // completion, and job->failed makes cmar_gpu_complete report a fault. When the scratch
            // array could not grow, the run is undone and the job completed directly.
            if (collected == -1) {
                complete_through_token(d, payload);
            } else {
                undo_run(payload);
                const int32_t status = fault_status(payload);
                drop_unrun_event(d, payload);
                cmar_job_complete(job, status);
            }
            return 0;
        }
        // A payload with no arrays recorded gets the job's own slots as its single array, so
        // notify_all has something to report to.
        if (payload->slot_array_count == 0) {
            payload->slot_arrays[0] = job->slots;
            payload->slot_array_count = 1;
        }
        bool bracket = false;
        if (job->slots[0] != nullptr) {
            const uint32_t* list = static_cast<const uint32_t*>(job->slots[0]);
            bracket = list[0] != 0;
        }
        // Word 0 of the list is the bracket flag, word 1 the count, and the addresses begin at
        // word 2. A list starting 1, 3 brackets the job and passes three entries found 8 bytes in.
        // Step 2 marks the list as handed over, so a retry does not submit it again.
        if (job->slots[0] != nullptr && payload->run_step < 2) {
            const uint32_t* list = static_cast<const uint32_t*>(job->slots[0]);
            struct {
                uint32_t token;
                uint32_t count;
                const void* addresses;
            } deps = {payload->event->token, list[1], list + 2};
            if (base_job_deps_submit(executor->context, &deps) != 0) {
                put_back(executor, job);
                // The callback and reference are taken back, so run_step returns to 0 and the next
                // run adds them again.
                undo_run(payload);
                payload->run_step = 0;
                return 1;
            }
        }
        payload->run_step = 2;
        if (payload->kind == 0) {
            if (gpu_run_commands(executor, d, job, payload, bracket) != 0) {
                put_back(executor, job);
                return 1;
            }
        } else if (payload->kind == 1) {
            // Needs no retry: it either starts the job or completes it with a failure.
            gpu_run_fence(executor, d, job, payload);
        } else {
            put_back(executor, job);
            return 1;
        }
    }
    return 0;
}

// Finishes a job whose token has fired. The result points to a pointer to the job's event, the
// layout that cmar_gpu_cq_done builds.
void cmar_gpu_complete(cmar_executor* executor, void* result)
{
    cmar_event* event = *static_cast<cmar_event**>(result);
    cmar_job* job = event->job;
    if (job == nullptr) {
        return;
    }
    cmar_gpu_payload* payload = static_cast<cmar_gpu_payload*>(cmar_job_payload(job));
    if ((payload->start_marker != nullptr || payload->end_marker != nullptr) && payload->sync_start != nullptr &&
        payload->calibration[0] != nullptr && payload->calibration[1] != nullptr) {
        // The ranges are synchronised before the calibration pairs and markers are read, so the
        // CPU sees what the GPU wrote. Each pair holds the CPU time first and the GPU counter
        // second.
        cmem_chunk_sync_ranges(payload->sync_start, payload->sync_end);
        const uint64_t c0 = payload->calibration[0][0];
        const uint64_t g0 = payload->calibration[0][1];
        const uint64_t c1 = payload->calibration[1][0];
        const uint64_t g1 = payload->calibration[1][1];
        const uint64_t frequency = cmar_gpu_frequency(c0, g0, c1, g1);
        const uint64_t* markers[2] = {payload->start_marker != nullptr ? *payload->start_marker : nullptr,
                                      payload->end_marker != nullptr ? *payload->end_marker : nullptr};
        for (uint32_t i = 0; i < 2; ++i) {
            // A missing marker counts as 0 and ends as time 0, because any usable calibration has
            // a GPU start above 0. Start goes to times[2], end to times[3].
            const uint64_t value = markers[i] != nullptr ? *markers[i] : 0;
            event->times[2 + i] = cmar_gpu_to_cpu_time(value, c0, g0, frequency);
        }
    }
    cq_context* cq = cq_of(executor);
    const bool faulted = cq_token_is_current(cq, payload->event->token) != 0 || payload->loss == CMAR_LOSS_AT_FAULT;
    const bool lost = payload->loss == CMAR_LOSS_BYSTANDER;
    // The job that faulted carries the queue's error word (it tells who
    // caused the reset); every other job the loss ended reads lost.  The
    // device may take work again by now: what the loss did to this job was
    // noted when its token completed.
    const int32_t status =
        faulted || job->failed != 0 ? fault_status(payload) : (lost ? CMAR_EVENT_DEVICE_LOST : 0);
    if (faulted && payload->chain != 0) {
        base_chain_walk(executor->context, payload->chain, log_job, nullptr);
    }
    if (payload->fence_source != nullptr) {
        cq_event_release(payload->fence_source);
        payload->fence_source = nullptr;
    }
    cq_event* own = payload->event;
    // Jobs of these kinds have no callback that drops the creation reference, so it ends here; the
    // release after this block drops the run's reference for every kind.
    if (payload->kind == 1 || payload->kind == 2) {
        payload->event = nullptr;
        cq_event_release(own);
    }
    cq_event_release(own);
    cmar_event_complete_job(event, status);
    // Comes after the fault test above, which compares against the current token. Nothing from
    // here on reads the job or its payload, since the job has been completed.
    if (faulted) {
        cmar_context* d = cmar_context_of(executor->context);
        pthread_mutex_lock(&d->pool_mutex);
        cq_token_advance(cq);
        pthread_mutex_unlock(&d->pool_mutex);
    }
}

int cmar_gpu_init(cctx_context* context, void** user_data, cmar_executor*)
{
    *user_data = cq_context_acquire(context);
    return *user_data != nullptr ? 0 : GLES_STATUS_FAILED;
}

// Gives back what cmar_gpu_init acquired.
void cmar_gpu_term(void* user_data, cmar_executor*)
{
    if (user_data != nullptr) {
        cq_context_release(static_cast<cq_context*>(user_data));
    }
}

// The entries are positional and must follow the member order of cmar_executor_ops.
const cmar_executor_ops kGpuOps = {cmar_gpu_init,     cmar_gpu_term, cmar_gpu_run,
                                   cmar_gpu_complete, default_batch, default_accept};

}  // namespace

cmar_executor* cmar_executor_create(cctx_context* context, cmar_executor_init_fn init, cmar_executor_term_fn term,
                                    cmar_executor_run_fn run, cmar_executor_complete_fn complete,
                                    cmar_executor_batch_fn batch, cmar_executor_accept_fn accept,
                                    cmar_payload_map_fn first, cmar_payload_map_fn second, void* owner)
{
    cmar_context* d = cmar_context_of(context);
    if (d == nullptr) {
        return nullptr;
    }
    // Zeroed memory leaves user_data null until init stores something there.
    cmar_executor* executor = static_cast<cmar_executor*>(calloc(1, sizeof(cmar_executor)));
    if (executor == nullptr) {
        return nullptr;
    }
    executor->context = context;
    executor->run = run;
    executor->complete = complete;
    executor->term = term;
    executor->batch = batch != nullptr ? batch : default_batch;
    executor->profiling_accept = accept != nullptr ? accept : default_accept;
    executor->map_first = first != nullptr ? first : identity;
    executor->map_second = second != nullptr ? second : identity;
    executor->owner = owner;
    // Runs with the callbacks and defaults already in place, but before the executor is on the
    // list. A failing init has to clean up after itself, as term is not called for it.
    if (init != nullptr && init(context, &executor->user_data, executor) != 0) {
        free(executor);
        return nullptr;
    }
    // Linked last, so a walk of the context's list never meets an executor whose init has not
    // succeeded.
    pthread_mutex_lock(&d->executor_mutex);
    executor->next = d->executors;
    d->executors = executor;
    pthread_mutex_unlock(&d->executor_mutex);
    return executor;
}

// Creates an executor from a table of callbacks. Tables carry no payload maps, so both become
// identity.
cmar_executor* cmar_register_executor_ops(cctx_context* context, const cmar_executor_ops* ops, void* owner)
{
    if (context == nullptr || ops == nullptr) {
        return nullptr;
    }
    return cmar_executor_create(context, ops->init, ops->term, ops->run, ops->complete, ops->batch,
                                ops->profiling_accept, nullptr, nullptr, owner);
}

// Ends the executor's private data, then its memory. It does not touch the context's list, so the
// caller must make sure that nobody reaches the executor through it afterwards.
void cmar_executor_destroy(cmar_executor* executor)
{
    if (executor->term != nullptr) {
        executor->term(executor->user_data, executor);
    }
    free(executor);
}

// Returns the owner given at creation, not the user_data field, which holds what init stored.
void* cmar_executor_user_data(cmar_executor* executor)
{
    return executor->owner;
}

cctx_context* cmar_executor_context(cmar_executor* executor)
{
    return executor->context;
}

cmar_executor* cmar_gpu_executor(cctx_context* context)
{
    cmar_context* d = cmar_context_of(context);
    return d != nullptr ? d->gpu : nullptr;
}

int cmar_gpu_executor_register(cctx_context* context)
{
    cmar_context* d = cmar_context_of(context);
    d->gpu = cmar_register_executor_ops(context, &kGpuOps, context);
    if (d->gpu == nullptr) {
        return GLES_STATUS_FAILED;
    }
    // The same pointer is kept in two places, and this one is set only when registration
    // succeeded.
    context->cq_executor = d->gpu;
    return 0;
}

// Prepares a command job: the command is turned into the signal that ends it. The payload keeps
// the pointer, not a copy, so the command must stay valid through retries of the run. Zeroing the
// payload sets kind and run_step to 0, and on failure its event stays null.
int cmar_gpu_payload_init(cctx_context* context, cmar_gpu_payload* payload, cq_command* command,
                          uint32_t high_priority)
{
    memset(payload, 0, sizeof(*payload));
    payload->high_priority = high_priority;
    cq_event* event = cq_event_create(context, kJobEventFlags);
    if (event == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CMAR, "No command-queue event for a GPU job");
        return GLES_STATUS_NO_MEMORY;
    }
    // The creation reference is handed to drop_cq_event, so the event releases itself when it
    // fires.
    if (cq_cmd_signal_event(command, CQ_PIPE_NONE, event) != 0 || cq_event_add_callback(event, drop_cq_event, event) != 0) {
        CDBG_ERROR(CDBG_MODULE_CMAR, "No command-queue event for a GPU job");
        cq_event_release(event);
        return GLES_STATUS_NO_MEMORY;
    }
    payload->event = event;
    payload->commands = command;
    payload->command_count = 1;
    return 0;
}

int cmar_gpu_payload_init_wait(cctx_context* context, cmar_gpu_payload* payload, cq_event* cq_wait,
                               uint32_t high_priority)
{
    cq_command* commands = static_cast<cq_command*>(calloc(2, sizeof(cq_command)));
    if (commands == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CMAR, "No command records for a GPU wait job");
        return GLES_STATUS_NO_MEMORY;
    }
    // The signal goes into the second record and the wait into the first, so the GPU passes the
    // wait before it signals the job's end. Both are submitted as one array of two commands.
    if (cmar_gpu_payload_init(context, payload, &commands[1], high_priority) != 0) {
        free(commands);
        return GLES_STATUS_NO_MEMORY;
    }
    // The records live until the job's own event has fired.
    if (cq_cmd_wait_event(&commands[0], payload->wait_flags, cq_wait) != 0 ||
        cq_event_add_callback(payload->event, free, commands) != 0) {
        CDBG_ERROR(CDBG_MODULE_CMAR, "No command records for a GPU wait job");
        cq_event_release(payload->event);
        free(commands);
        // Clears the pointers to the event and records just given up, leaving a payload that holds
        // nothing.
        memset(payload, 0, sizeof(*payload));
        return GLES_STATUS_NO_MEMORY;
    }
    payload->commands = commands;
    payload->command_count = 2;
    return 0;
}

// Drops what a job not yet on the GPU still holds. Steps 1 and 2 own the run's reference and
// callback, which go first; with cmar_gpu_cq_done removed, firing the token posts no completion.
// The job itself is not completed here.
void cmar_gpu_drop_pending(cmar_job* job)
{
    cmar_gpu_payload* payload = static_cast<cmar_gpu_payload*>(cmar_job_payload(job));
    if (payload == nullptr || payload->event == nullptr || payload->run_step == 3) {
        // Queued by a run whose kick failed: its token is in use and fires
        // with the others the loss ends.
        return;
    }
    if (payload->run_step != 0) {
        undo_run(payload);
        payload->run_step = 0;
    }
    drop_unrun_event(cmar_context_of(job->event->owner), payload);
}

// Fires when the job's token completes; the argument is the job's event, not the command-queue
// one. It only notes the loss and posts a message, leaving the real work to cmar_gpu_complete.
void cmar_gpu_cq_done(void* event)
{
    cmar_event* job_event = static_cast<cmar_event*>(event);
    cmar_job* job = job_event->job;
    if (job == nullptr) {
        return;
    }
    cmar_context* d = cmar_context_of(job_event->owner);
    // Runs with the pool mutex held, which also guards the loss's note.
    if (__atomic_load_n(&d->context->device_lost, __ATOMIC_ACQUIRE) != 0) {
        auto* gpu = static_cast<cmar_gpu_payload*>(cmar_job_payload(job));
        if (gpu != nullptr && gpu->event != nullptr) {
            // A guilty token of 0 blames nobody. With guilty token 7, the job with token 7 is
            // noted as at fault and one with token 5 as a bystander.
            gpu->loss = d->guilty_token != 0 && gpu->event->token == d->guilty_token ? CMAR_LOSS_AT_FAULT
                                                                                     : CMAR_LOSS_BYSTANDER;
        }
    }
    // Word 0 names the executor and word 1 points at word 2, which holds the job's event; that is
    // the pointer to a pointer cmar_gpu_complete expects.
    uint64_t payload[5] = {reinterpret_cast<uint64_t>(job->executor), 0, reinterpret_cast<uint64_t>(job_event), 0, 0};
    payload[1] = reinterpret_cast<uint64_t>(&payload[2]);
    cmar_post_locked(d, CMAR_MSG_COMPLETE, payload, 1);
}

// Derives GPU ticks per second from two pairs of CPU nanoseconds and GPU ticks. If 48,000 ticks
// pass in 2,000,000 ns, the result is 24,000,000. A zero sample, or a clock that did not advance,
// gives 0, which cmar_gpu_to_cpu_time reads as no calibration.
uint64_t cmar_gpu_frequency(uint64_t c0, uint64_t g0, uint64_t c1, uint64_t g1)
{
    if (c0 == 0 || g0 == 0 || c1 == 0 || g1 == 0 || c1 <= c0 || g1 <= g0) {
        return 0;
    }
    // The product needs 128 bits: in 64 it would overflow beyond about 18.4 billion ticks.
    const unsigned __int128 ticks = static_cast<unsigned __int128>(g1 - g0) * kNanosecondsPerSecond;
    const unsigned __int128 frequency = ticks / (c1 - c0);
    return frequency > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(frequency);
}

// Maps a GPU counter value to CPU nanoseconds, counting from the first calibration pair. With g0
// 100, c0 1,000 and frequency 24,000,000, a value of 24,100 is 1,000,000 ns after the start and
// yields 1,001,000.
uint64_t cmar_gpu_to_cpu_time(uint64_t value, uint64_t c0, uint64_t g0, uint64_t frequency)
{
    // Values from before the first sample cannot be placed and give 0, which also avoids an
    // unsigned wrap in the subtraction.
    if (frequency == 0 || value < g0) {
        return 0;
    }
    const unsigned __int128 elapsed = static_cast<unsigned __int128>(value - g0) * kNanosecondsPerSecond / frequency;
    const unsigned __int128 time = elapsed + c0;
    // Clamped rather than truncated, so an oversized result cannot wrap round to a small time.
    return time > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(time);
}
