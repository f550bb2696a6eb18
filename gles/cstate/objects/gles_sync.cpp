// Fence syncs.  Completion callbacks run on the dispatcher's threads (or at
// once on the registering thread): they touch only the record, its gate
// and their own event, through atomics and the gate's semaphore.  The
// pending-event list, the queue and the server-wait event belong to the
// thread that has the context current.
#include "gles/cstate/objects/gles_sync.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "gles/base/cctx.h"
#include "gles/base/osu.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/state/gles_shared_use.h"
#include "gles/cstate/objects/texture/gles_upload.h"

namespace {

// Turns the work a context has recorded so far into one event that the CPU or later GPU work can
// wait for. Unfinished events gather in the pending list; creating a fence flushes, joins the list
// into one event, hooks SignalCallback to it and restarts the list with an event that covers it.
// Server waits are chained into the gate's single server-wait event, which the ordering functions
// hand to frame managers, uploads and resources. Reference counts keep record, gate and slab alive
// until the callback has run. GL commands find records by name, EGL callers hold pointers.
constexpr uint64_t kPendingInitialCapacity = 64;
constexpr uint64_t kPendingGrowStep = 1024;

// Time-outs are measured on the monotonic clock so that setting the wall clock neither stretches
// nor cuts them. 2 s and 5 ns give 2000000005.
uint64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

bool EventPending(cmar_event* event)
{
    return cmar_event_is_pending(event) != 0;
}

cmar_event** Pending(gles_sync_state& state)
{
    return static_cast<cmar_event**>(state.pending_events.storage);
}

gles_sync_state& State(gles_context* context)
{
    return context->syncs;
}

// The table belongs to the share group, so a sync made in one context is found from the others in
// the group.
gles_name_table* SyncNames(gles_context* context)
{
    return &context->share_group->objects[GLES_SHARE_SYNCS].names;
}

// Gates.
void GateDestroy(gles_sync_gate* gate)
{
    // The gate owns a reference to this event, which may therefore live on after the context's
    // sync state has ended, until the last fence lets go of the gate.
    if (gate->server_wait_event != nullptr) {
        cmar_event_release(gate->server_wait_event);
    }
    sem_destroy(&gate->idle);
    free(gate);
}

void GateRetain(gles_sync_gate* gate)
{
    __atomic_add_fetch(&gate->ref_count, 1, __ATOMIC_ACQ_REL);
}

// The context's sync state holds one reference and each fence record another, so a callback that
// runs after gles_sync_module_term still finds the gate it has to lower.
void GateRelease(gles_sync_gate* gate)
{
    if (gate != nullptr && __atomic_sub_fetch(&gate->ref_count, 1, __ATOMIC_ACQ_REL) == 0) {
        gate->destroy(gate);
    }
}

// The first outstanding fence takes the gate; the last one gives it back.
void GateRaise(gles_sync_gate* gate)
{
    // With three fences outstanding the count is 3 and the semaphore 0; only the third GateLower
    // posts it. The count reaches 0 shortly before that post, so a raise falling between the two
    // waits here until the post arrives.
    if (__atomic_add_fetch(&gate->outstanding, 1, __ATOMIC_ACQ_REL) == 1) {
        osu_sem_wait(&gate->idle);
    }
}

void GateLower(gles_sync_gate* gate)
{
    if (__atomic_sub_fetch(&gate->outstanding, 1, __ATOMIC_ACQ_REL) == 0) {
        sem_post(&gate->idle);
    }
}

// Slab holders.
void SlabDestroy(gles_sync_slab* holder)
{
    cmem_slab_term(&holder->slab);
    free(holder);
}

// The share group holds one reference and each fence record one, so the slab's memory lasts as
// long as a record lives in it.
void SlabRelease(gles_sync_slab* holder)
{
    if (holder != nullptr && __atomic_sub_fetch(&holder->ref_count, 1, __ATOMIC_ACQ_REL) == 0) {
        holder->destroy(holder);
    }
}

void FenceDestroy(gles_fence_sync* record)
{
    // Null when creation failed before the fence got its event.
    if (record->event != nullptr) {
        cmar_event_release(record->event);
    }
    free(record->label);
    // Both pointers are copied out because the record's memory is gone after cmem_slab_free. The
    // slab holder is released last, since that may destroy the slab the record was allocated from.
    gles_sync_gate* gate = record->gate;
    gles_sync_slab* holder = record->slab;
    cmem_slab_free(record);
    GateRelease(gate);
    SlabRelease(holder);
}

void SignalCallback(cmar_event*, int32_t, void* data)
{
    auto* record = static_cast<gles_fence_sync*>(data);
    // The order matters: the flag is set before the gate is lowered, so a thread let through by
    // gles_sync_finish finds the fence signalled. The release comes last, as it may free the
    // record from which the gate is read.
    __atomic_store_n(&record->signalled, 1, __ATOMIC_RELEASE);
    GateLower(record->gate);
    gles_fence_sync_release(record);
}

// The merge job of an implicit-external fence has started: its own event
// completes now.
void SubmittedCallback(void*, int32_t, void* data)
{
    // The pointer carries the callback's own reference, taken in MergeEvents, and it is dropped
    // here once the status is set.
    auto* event = static_cast<cmar_event*>(data);
    cmar_event_set_status(event, CMAR_EVENT_COMPLETE);
    cmar_event_release(event);
}

void ReleasePending(gles_sync_state& state)
{
    cmar_event** events = Pending(state);
    for (uint64_t i = state.pending_events.count; i-- > 0;) {
        cmar_event_release(events[i]);
    }
    // Only the count is reset; the storage stays for the events of the next fence.
    state.pending_events.count = 0;
}

// One dependency-only job on the context's queue that completes when all
// the pending events have; a failed one fails it.  *out is the fence's
// event; *cover (with a reference) is the job's completion, which the next
// fence has to cover: for the implicit-external condition the fence's own
// event completes as soon as the job runs, before the work it merges.
int MergeEvents(gles_context* context, gles_sync_state& state, uint32_t condition, cmar_event** out,
                cmar_event** cover)
{
    cmar_executor* executor = static_cast<cmar_executor*>(cctx_get_cmar_context(context->driver_context));
    const uint32_t count = static_cast<uint32_t>(state.pending_events.count);
    cmar_callback_list* callbacks = nullptr;
    cmar_event* signalled = nullptr;
    if (condition == GLES_FENCE_IMPLICIT_EXTERNAL) {
        callbacks = cmar_callback_list_create(context->driver_context);
        signalled = callbacks != nullptr ? cmar_event_create(context->driver_context) : nullptr;
        if (signalled == nullptr) {
            cmar_callback_list_release(callbacks);
            return GLES_STATUS_NO_MEMORY;
        }
        // One reference for the fence, one for the callback.
        cmar_event_retain(signalled);
        if (cmar_callback_list_add(callbacks, 1, SubmittedCallback, signalled) != 0) {
            // Both references are still held here because the callback was not added, so both are
            // dropped.
            cmar_event_release(signalled);
            cmar_event_release(signalled);
            cmar_callback_list_release(callbacks);
            return GLES_STATUS_NO_MEMORY;
        }
    }
    cmar_event* job_event = nullptr;
    int status = cmar_queue_enqueue(state.sync_queue, executor, count, Pending(state), callbacks, &job_event,
                                    CMAR_WAIT_PROPAGATE);
    cmar_callback_list_release(callbacks);
    // The job has to be flushed as well as enqueued, since the fence's event depends on its being
    // submitted.
    if (status == 0) {
        status = cmar_queue_flush(state.sync_queue);
    }
    if (status != 0) {
        if (job_event != nullptr) {
            cmar_event_release(job_event);
        }
        if (signalled != nullptr) {
            // The callback never got its reference when the job failed
            // to queue; once queued, it runs and drops it.
            if (job_event == nullptr) {
                cmar_event_release(signalled);
            }
            cmar_event_release(signalled);
        }
        return status;
    }
    if (signalled != nullptr) {
        *cover = job_event;
        *out = signalled;
    } else {
        // The job's event serves as both results here, so it needs a second reference: the fence
        // and the caller each release their own.
        cmar_event_retain(job_event);
        *cover = job_event;
        *out = job_event;
    }
    return 0;
}

// Takes no lock itself. The list gets a reference of its own, so the caller keeps the one it came
// with, and an event that is no longer pending is not added, as there is nothing left to wait for.
int TrackEventLocked(gles_sync_state& state, cmar_event* event)
{
    if (!EventPending(event)) {
        return 0;
    }
    cutils_array& list = state.pending_events;
    cmar_event** events = Pending(state);
    for (uint64_t i = 0; i < list.count;) {
        // An event already in the list is not added twice; its one reference is enough.
        if (events[i] == event) {
            return 0;
        }
        if (EventPending(events[i])) {
            ++i;
            continue;
        }
        // Finished entries are dropped on the way. The last entry fills the gap and i stays put so
        // that it is examined too: with a finished in [a, b, c], the list becomes [c, b] and c is
        // looked at next. Order is lost, which does not matter because a fence waits for all of
        // them.
        cmar_event_release(events[i]);
        events[i] = events[list.count - 1];
        list.count -= 1;
    }
    if (list.count == list.capacity) {
        // Doubling keeps long runs of flushes without a fence cheap.
        const uint64_t wanted = list.capacity * 2 > list.count + 1 ? list.capacity * 2 : list.count + 1;
        if (cutils_array_grow(&list, sizeof(cmar_event*), wanted, kPendingGrowStep) != 0) {
            return GLES_STATUS_NO_MEMORY;
        }
        // Growing may have moved the storage, so the pointer is read again.
        events = Pending(state);
    }
    cmar_event_retain(event);
    events[list.count++] = event;
    return 0;
}

// Takes the server-wait event when it is still pending; drops it (and
// gives none) once it has completed or failed.
cmar_event* PendingServerWait(gles_context* context)
{
    // The result is borrowed: the reference stays with the gate, and callers must not release it.
    gles_sync_gate* gate = State(context).gate;
    if (gate == nullptr || gate->server_wait_event == nullptr) {
        return nullptr;
    }
    if (EventPending(gate->server_wait_event)) {
        return gate->server_wait_event;
    }
    cmar_event_release(gate->server_wait_event);
    gate->server_wait_event = nullptr;
    return nullptr;
}

// A sync handle names a record when it fits in 32 bits, is not 0 and the
// share group's table maps it.  The caller holds the table's mutex.
gles_fence_sync* Lookup(gles_context* context, GLsync sync)
{
    const uintptr_t handle = reinterpret_cast<uintptr_t>(sync);
    if (handle == 0 || handle > 0xFFFFFFFFu) {
        return nullptr;
    }
    return static_cast<gles_fence_sync*>(gles_name_table_object(SyncNames(context), static_cast<uint32_t>(handle)));
}

// The record of a sync name under the table mutex; null, with the mutex
// released and GL_INVALID_VALUE recorded, for a name that is no sync.
gles_fence_sync* LockedLookup(gles_context* context, gles_name_table* table, GLsync sync)
{
    // On success the mutex is still held on return, so the caller has to unlock it on every path
    // of its own.
    pthread_mutex_lock(&table->mutex);
    gles_fence_sync* record = Lookup(context, sync);
    if (record == nullptr) {
        pthread_mutex_unlock(&table->mutex);
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_SYNC);
    }
    return record;
}

void ReleaseNamed(void* object, void*)
{
    // Drops the reference that the table entry stood for. A record whose callback is still due
    // survives until that has run.
    if (object != nullptr) {
        gles_fence_sync_release(static_cast<gles_fence_sync*>(object));
    }
}

}  // namespace

int gles_sync_module_init(gles_context* context)
{
    gles_sync_state& state = State(context);
    // Clears ready, which is set again only as the last step. gles_sync_module_term does nothing
    // while it is 0, so each failure below has to undo the earlier steps itself.
    memset(&state, 0, sizeof(state));
    state.sync_queue = cmar_queue_create(context->driver_context, 1, nullptr);
    if (state.sync_queue == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cmar_queue_set_priority(state.sync_queue, static_cast<uint8_t>(gles_context_priority(context)));
    if (cutils_array_init(&state.pending_events, context, sizeof(cmar_event*), kPendingInitialCapacity) != 0) {
        cmar_queue_release(state.sync_queue);
        state.sync_queue = nullptr;
        return GLES_STATUS_NO_MEMORY;
    }
    auto* gate = static_cast<gles_sync_gate*>(calloc(1, sizeof(gles_sync_gate)));
    if (gate == nullptr) {
        cutils_array_term(&state.pending_events);
        cmar_queue_release(state.sync_queue);
        state.sync_queue = nullptr;
        return GLES_STATUS_NO_MEMORY;
    }
    // The semaphore starts at 1, meaning no fence is outstanding, so gles_sync_finish passes
    // through a new gate at once.
    if (sem_init(&gate->idle, 0, 1) != 0) {
        free(gate);
        cutils_array_term(&state.pending_events);
        cmar_queue_release(state.sync_queue);
        state.sync_queue = nullptr;
        return GLES_STATUS_FAILED;
    }
    gate->destroy = GateDestroy;
    gate->ref_count = 1;
    state.gate = gate;
    state.ready = 1;
    return 0;
}

void gles_sync_module_term(gles_context* context)
{
    gles_sync_state& state = State(context);
    if (state.ready == 0) {
        return;
    }
    // The references go before the array that stores them, as cutils_array_term is given no way to
    // release events.
    ReleasePending(state);
    cutils_array_term(&state.pending_events);
    // Gives up only the context's reference; fences that are still outstanding keep the gate for
    // their callbacks.
    GateRelease(state.gate);
    state.gate = nullptr;
    cmar_queue_release(state.sync_queue);
    state.sync_queue = nullptr;
    state.ready = 0;
}

int gles_sync_share_init(gles_context* context, gles_share_group* group)
{
    const int status = gles_name_table_init(&group->objects[GLES_SHARE_SYNCS].names);
    if (status != 0) {
        return status;
    }
    // The holder is allocated apart from the group because fence records may outlive the group,
    // and the last of them then destroys the slab.
    auto* holder = static_cast<gles_sync_slab*>(calloc(1, sizeof(gles_sync_slab)));
    if (holder == nullptr) {
        gles_name_table_term(&group->objects[GLES_SHARE_SYNCS].names);
        return GLES_STATUS_NO_MEMORY;
    }
    const int slab_status = cmem_slab_init(&holder->slab, context->driver_context, sizeof(gles_fence_sync), 0);
    if (slab_status != 0) {
        free(holder);
        gles_name_table_term(&group->objects[GLES_SHARE_SYNCS].names);
        return slab_status;
    }
    holder->destroy = SlabDestroy;
    holder->ref_count = 1;
    group->sync_slab = holder;
    return 0;
}

void gles_sync_share_term(gles_share_group* group)
{
    // The group's reference may go before the records are released, since every record holds one
    // of its own and the slab lasts until the last of them is destroyed.
    SlabRelease(group->sync_slab);
    group->sync_slab = nullptr;
    gles_name_table* table = &group->objects[GLES_SHARE_SYNCS].names;
    gles_name_table_for_each(table, ReleaseNamed, nullptr);
    gles_name_table_term(table);
}

int gles_sync_track_event(gles_context* context, cmar_event* event)
{
    return TrackEventLocked(State(context), event);
}

int gles_sync_track_frame(gles_context* context, cframe_manager* manager)
{
    cframe_frame* frame = manager != nullptr ? cframe_manager_current_frame(manager) : nullptr;
    cmar_event* event = nullptr;
    if (frame != nullptr) {
        cframe_get_event(frame, cframe_manager_is_compute(manager) != 0 ? 1u : CFRAME_SLOT_RENDER, &event);
    }
    // A null manager, a manager without a current frame and a frame without an event all end here,
    // with the memory status.
    if (event == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    const int status = TrackEventLocked(State(context), event);
    // This is the reference cframe_get_event gave; the list has taken its own if it kept the
    // event.
    cmar_event_release(event);
    return status;
}

uint32_t gles_sync_pending_count(const gles_context* context)
{
    return static_cast<uint32_t>(context->syncs.pending_events.count);
}

gles_fence_sync* gles_fence_sync_create(gles_context* context, uint32_t condition, uint8_t finishing)
{
    gles_sync_state& state = State(context);
    gles_sync_slab* holder = context->share_group->sync_slab;
    auto* record = static_cast<gles_fence_sync*>(cmem_slab_alloc(&holder->slab));
    if (record == nullptr) {
        return nullptr;
    }
    memset(record, 0, sizeof(*record));
    record->destroy = FenceDestroy;
    record->ref_count = 2;  // the caller's and the completion callback's
    // The slab and gate references are taken before anything below can fail, so FenceDestroy can
    // release both on every path.
    __atomic_add_fetch(&holder->ref_count, 1, __ATOMIC_ACQ_REL);
    record->slab = holder;
    record->condition = condition;
    GateRetain(state.gate);
    record->gate = state.gate;

    // Capture the open work of the draw framebuffer (and of the
    // window-system one when it has rendering of its own).  A frame the
    // flush below leaves alone, such as one whose only draws were dropped
    // after the framebuffer was selected, is not waited for: its render
    // list would never be submitted, so its event would never complete.
    gles_framebuffer_state& fbs = context->framebuffers;
    gles_framebuffer* bound = fbs.draw_framebuffer;
    gles_framebuffer* window = fbs.default_draw_framebuffer;
    int status = 0;
    if (bound != window) {
        if (fbs.default_frame_has_rendering != 0) {
            fbs.flush_default = 1;
        }
        if (bound != nullptr && bound->dirty == 0 && bound->frame_manager != nullptr) {
            if (gles_frame_flush_submits(bound->frame_manager) != 0) {
                status = gles_sync_track_frame(context, bound->frame_manager);
            }
            fbs.flush_default = 1;
        }
    } else if (fbs.default_frame_has_rendering != 0 && window != nullptr &&
               gles_frame_flush_submits(window->frame_manager) != 0) {
        status = gles_sync_track_frame(context, window->frame_manager);
        fbs.flush_default = 1;
    }
    if (status == 0) {
        // An unfinished server wait joins the list so that the fence does not complete before the
        // event the context was told to wait for.
        cmar_event* server_wait = PendingServerWait(context);
        if (server_wait != nullptr) {
            status = TrackEventLocked(state, server_wait);
        }
    }
    // The flush comes after the open frame's event has been captured and before the list is
    // counted, so events it adds are included.
    if (status == 0) {
        status = gles_flush_framebuffers(context, 1, finishing);
    }
    cmar_event* cover = nullptr;
    if (status == 0) {
        // With no pending event the fence gets one that is already complete. A single event is
        // shared directly, and several are merged. A single one that is still pending is merged
        // too for the implicit-external condition, because that fence has to complete when the job
        // starts and not when the work ends.
        const uint64_t count = state.pending_events.count;
        cmar_event* only = count == 1 ? Pending(state)[0] : nullptr;
        if (count == 0) {
            record->event = cmar_event_create(context->driver_context);
            if (record->event == nullptr) {
                status = GLES_STATUS_NO_MEMORY;
            } else {
                cmar_event_set_status(record->event, CMAR_EVENT_COMPLETE);
            }
        } else if (only != nullptr && (condition != GLES_FENCE_IMPLICIT_EXTERNAL || !EventPending(only))) {
            cmar_event_retain(only);
            record->event = only;
        } else {
            status = MergeEvents(context, state, condition, &record->event, &cover);
        }
    }
    // Without a merge job the fence's own event is what the next fence has to cover. It is
    // retained so that cover can be released below in either case.
    if (status == 0 && cover == nullptr) {
        cmar_event_retain(record->event);
        cover = record->event;
    }
    if (status != 0) {
        // Two releases, the caller's and the callback's, because the callback was never
        // registered. Together they destroy the record.
        gles_fence_sync_release(record);
        gles_fence_sync_release(record);
        return nullptr;
    }
    // Raised before the callback is registered, since the callback may run inside
    // cmar_event_add_callback and lower the gate; the other order would lower it first.
    GateRaise(state.gate);
    if (cmar_event_add_callback(record->event, SignalCallback, record, CMAR_EVENT_COMPLETE) != 0) {
        GateLower(state.gate);
        cmar_event_release(cover);
        gles_fence_sync_release(record);
        gles_fence_sync_release(record);
        return nullptr;
    }
    // From here on cover stands for everything in the list, so five pending events shrink to one
    // at most. The fence keeps its own reference to its event.
    ReleasePending(state);
    // The next fence covers this one.
    const int tracked = TrackEventLocked(state, cover);
    cmar_event_release(cover);
    // Only the caller's reference is dropped here. The callback is registered by now and drops the
    // other one itself.
    if (tracked != 0) {
        gles_fence_sync_release(record);
        return nullptr;
    }
    if (window != nullptr && window == bound) {
        fbs.default_frame_has_rendering = 0;
    }
    return record;
}

void gles_fence_sync_retain(gles_fence_sync* record)
{
    __atomic_add_fetch(&record->ref_count, 1, __ATOMIC_ACQ_REL);
}

// Null is accepted. The last release may come from SignalCallback, so the record can be destroyed
// on a dispatcher thread.
void gles_fence_sync_release(gles_fence_sync* record)
{
    if (record != nullptr && __atomic_sub_fetch(&record->ref_count, 1, __ATOMIC_ACQ_REL) == 0) {
        record->destroy(record);
    }
}

int gles_fence_sync_client_wait(gles_context* context, gles_fence_sync* record,
                                const gles_sync_wait_request* request)
{
    // The acquire load pairs with the release store in SignalCallback.
    if (__atomic_load_n(&record->signalled, __ATOMIC_ACQUIRE) != 0) {
        return GLES_SYNC_ALREADY_SIGNALED;
    }
    // Comes before the test for a zero time-out, so a caller that only polls but asks for a flush
    // still gets its work submitted.
    if (request->flush == 1 && context != nullptr &&
        gles_flush_framebuffers(context, 1, static_cast<int>(request->finishing)) != 0) {
        return GLES_SYNC_WAIT_FAILED;
    }
    if (request->timeout_ns == 0 && request->wait_forever == 0) {
        return GLES_SYNC_TIMEOUT_EXPIRED;
    }
    // The context's managers rest while it waits: another context may
    // flush them meanwhile.
    const gles_shared_use_pause resting(context);
    int32_t final_status = 0;
    if (request->wait_forever != 0) {
        // Without a time limit the call's own result is taken as the final status and judged at
        // the end like a timed one.
        final_status = cmar_events_wait(1, &record->event);
    } else {
        const uint64_t timeout = request->timeout_ns < kGlesSyncMaxWaitNs ? request->timeout_ns : kGlesSyncMaxWaitNs;
        const uint64_t start = MonotonicNs();
        for (;;) {
            // Each round waits only for what is left: with a time-out of 5 ms and a wake-up after
            // 2 ms that brought no final status, the next wait gets 3 ms.
            const uint64_t elapsed = MonotonicNs() - start;
            if (elapsed >= timeout) {
                return GLES_SYNC_TIMEOUT_EXPIRED;
            }
            const int result = cmar_event_wait_timeout(record->event, &final_status, timeout - elapsed);
            // This one status is read as the time running out; every other nonzero result is a
            // failed wait.
            if (result == GLES_STATUS_FAILED) {
                return GLES_SYNC_TIMEOUT_EXPIRED;
            }
            if (result != 0) {
                return GLES_SYNC_WAIT_FAILED;
            }
            // A wake-up without a final status waits out the rest.
            if (final_status <= CMAR_EVENT_COMPLETE) {
                break;
            }
        }
    }
    // The event's own status decides: the completion callback that sets
    // `signalled` may not have run yet when the wait wakes.
    return final_status == CMAR_EVENT_COMPLETE ? GLES_SYNC_CONDITION_SATISFIED : GLES_SYNC_WAIT_FAILED;
}

int gles_wait_sync_dependency(gles_context* context, cmar_event* event)
{
    if (!EventPending(event)) {
        return 0;
    }
    gles_sync_state& state = State(context);
    gles_sync_gate* gate = state.gate;
    // The new job waits for the event and for the earlier server wait, so one slot in the gate
    // covers them all. After waits on A and then B, the first job covers A and the second covers
    // the first job and B.
    cmar_event* waits[2] = {event, gate->server_wait_event};
    const uint32_t count = gate->server_wait_event != nullptr ? 2u : 1u;
    cmar_executor* executor = static_cast<cmar_executor*>(cctx_get_cmar_context(context->driver_context));
    cmar_event* done = nullptr;
    int status = cmar_queue_enqueue(state.sync_queue, executor, count, waits, nullptr, &done, CMAR_WAIT_PROPAGATE);
    if (status != 0) {
        return status;
    }
    if (gate->server_wait_event != nullptr) {
        // The new job covers the earlier wait, so the gate's reference to it is no longer needed.
        cmar_event_release(gate->server_wait_event);
    }
    // The gate takes over the reference the enqueue gave. That happens before the flush, so the
    // event has an owner even when the flush fails.
    gate->server_wait_event = done;
    status = cmar_queue_flush(state.sync_queue);
    if (status != 0) {
        return status;
    }
    gles_framebuffer* bound = context->framebuffers.draw_framebuffer;
    // Only the bound draw framebuffer's manager is told here; others get the wait through
    // gles_sync_order_frame_manager.
    if (bound != nullptr && bound->frame_manager != nullptr) {
        // Looked up again because the job may have completed since it was flushed, in which case
        // there is nothing left to order.
        cmar_event* pending = PendingServerWait(context);
        if (pending != nullptr) {
            status = cframe_manager_wait_event(bound->frame_manager, pending);
            if (status != 0) {
                return status;
            }
        }
    }
    // Arms slot 0 for gles_sync_order_upload, which clears it once the upload's managers have been
    // made to wait.
    state.upload_wait[0] = 1;
    return 0;
}

int gles_fence_sync_server_wait(gles_context* context, gles_fence_sync* record, uint8_t finishing)
{
    if (__atomic_load_n(&record->signalled, __ATOMIC_ACQUIRE) != 0) {
        return 0;
    }
    // The context's own earlier work is flushed before the dependency is added, so the wait
    // applies to what is recorded afterwards.
    const int status = gles_flush_framebuffers(context, 1, finishing);
    if (status != 0) {
        return status;
    }
    return gles_wait_sync_dependency(context, record->event);
}

int gles_fence_sync_get_status(const gles_fence_sync* record)
{
    return __atomic_load_n(&record->signalled, __ATOMIC_ACQUIRE);
}

// Returns the record's own pointer without a reference; a caller that keeps it beyond the record's
// life must retain it.
cmar_event* gles_fence_sync_get_event(const gles_fence_sync* record)
{
    return record->event;
}

int gles_sync_order_resource(gles_context* context, cdeps_tracker* tracker)
{
    cmar_event* pending = PendingServerWait(context);
    if (pending == nullptr) {
        return 0;
    }
    if (tracker->state == CDEPS_STATE_UNDEFINED) {
        cdeps_tracker_set_state(tracker, CDEPS_STATE_DEFINED);
    }
    // The server wait is entered as a writer from outside, so that later uses of the resource
    // through the tracker are ordered after it.
    return cdeps_add_writer(tracker, pending, nullptr, CDEPS_ACCESS_OUTSIDE);
}

// The event still belongs to the gate. The next server wait may replace and release it, so it has
// to be retained to be kept longer.
cmar_event* gles_sync_server_wait_event(gles_context* context)
{
    return PendingServerWait(context);
}

int gles_sync_order_frame_manager(gles_context* context, cframe_manager* manager)
{
    cmar_event* pending = PendingServerWait(context);
    if (pending == nullptr) {
        return 0;
    }
    return cframe_manager_wait_event(manager, pending);
}

int gles_sync_order_upload(gles_context* context, gles_upload_object* upload, uint32_t slot)
{
    gles_sync_state& state = State(context);
    cmar_event* pending = PendingServerWait(context);
    if (pending == nullptr || slot >= sizeof(state.upload_wait) || state.upload_wait[slot] == 0) {
        return 0;
    }
    // Conversions run on the object's main frame manager and batched
    // copies on its transfer one: both wait.
    cframe_manager* managers[] = {upload->main_manager, upload->transfer_manager};
    for (cframe_manager* manager : managers) {
        if (manager != nullptr) {
            const int status = cframe_manager_wait_event(manager, pending);
            if (status != 0) {
                return status;
            }
        }
    }
    // Cleared only after every manager has accepted the wait. When one fails the slot stays armed,
    // and the next call tries again.
    state.upload_wait[slot] = 0;
    return 0;
}

int gles_sync_finish(gles_context* context)
{
    gles_sync_state& state = State(context);
    if (state.gate == nullptr) {
        return 0;
    }
    // Taking the semaphore blocks until the last outstanding fence has lowered the gate. It is
    // posted back at once, or the next GateRaise would block for good.
    osu_sem_wait(&state.gate->idle);
    sem_post(&state.gate->idle);
    // A server wait made after the last fence is covered by no fence, so it is waited for
    // separately.
    cmar_event* server_wait = state.gate->server_wait_event;
    if (server_wait != nullptr && cmar_events_wait(1, &server_wait) < 0) {
        return GLES_STATUS_FAILED;
    }
    return 0;
}

// GL commands.  Each holds the sync table's mutex from its first look at
// the table; a client wait lets go of it before it blocks.
GLsync gles_fence_sync_cmd(gles_context* context, GLenum condition, GLbitfield flags, GLuint)
{
    if (condition != GL_SYNC_GPU_COMMANDS_COMPLETE) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_SYNC_CONDITION);
        return nullptr;
    }
    if (flags != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_SYNC_FLAGS);
        return nullptr;
    }
    gles_name_table* table = SyncNames(context);
    pthread_mutex_lock(&table->mutex);
    uint32_t name = 0;
    gles_fence_sync* record = nullptr;
    // The name is reserved before the fence is created, so running out of names costs no flush.
    // The mutex is held throughout, and no other thread can look the name up before its record is
    // in place.
    bool ok = gles_name_table_gen(table, 1, &name) != 0;
    if (ok) {
        record = gles_fence_sync_create(context, GLES_FENCE_PRIOR_COMMANDS, 1);
        ok = record != nullptr && gles_name_table_insert(table, name, record) != 0;
        if (!ok) {
            gles_name_table_delete(table, name);
        }
    }
    pthread_mutex_unlock(&table->mutex);
    if (!ok) {
        // Null when the name or the fence could not be made, which the release ignores. When only
        // the insertion failed, this drops the caller's reference and the callback drops its own
        // later.
        gles_fence_sync_release(record);
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return nullptr;
    }
    // The handle is the name itself turned into a pointer, so name 7 becomes the handle 0x7 and
    // Lookup turns it back.
    return reinterpret_cast<GLsync>(static_cast<uintptr_t>(name));
}

void gles_delete_sync(gles_context* context, GLsync sync)
{
    // Deleting a null sync is silently ignored, as GL requires, where LockedLookup would record an
    // error.
    if (sync == nullptr) {
        return;
    }
    gles_name_table* table = SyncNames(context);
    gles_fence_sync* record = LockedLookup(context, table, sync);
    if (record == nullptr) {
        return;
    }
    // Drops the table's reference. The record lives on while its callback is due or a client wait
    // holds it. The mutex keeps other threads from finding the name between the release and its
    // deletion.
    gles_fence_sync_release(record);
    gles_name_table_delete(table, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sync)));
    pthread_mutex_unlock(&table->mutex);
}

GLenum gles_client_wait_sync(gles_context* context, GLsync sync, GLbitfield flags, GLuint64 timeout, GLuint)
{
    gles_name_table* table = SyncNames(context);
    gles_fence_sync* record = LockedLookup(context, table, sync);
    if (record == nullptr) {
        return GL_WAIT_FAILED;
    }
    // The flush bit is 1, so only 0 and 1 pass, and the flags can serve directly as the request's
    // flush field.
    if (flags > GL_SYNC_FLUSH_COMMANDS_BIT) {
        pthread_mutex_unlock(&table->mutex);
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_SYNC_FLAGS);
        return GL_WAIT_FAILED;
    }
    // Retained before the mutex is let go, because another thread may delete the sync while this
    // one is blocked.
    gles_fence_sync_retain(record);
    pthread_mutex_unlock(&table->mutex);
    // The leading 0 turns off the endless wait, so even the largest GL time-out is cut to
    // kGlesSyncMaxWaitNs.
    const gles_sync_wait_request request = {0, timeout, flags, 1};
    const int result = gles_fence_sync_client_wait(context, record, &request);
    gles_fence_sync_release(record);
    switch (result) {
    case GLES_SYNC_ALREADY_SIGNALED:
        return GL_ALREADY_SIGNALED;
    case GLES_SYNC_TIMEOUT_EXPIRED:
        return GL_TIMEOUT_EXPIRED;
    case GLES_SYNC_CONDITION_SATISFIED:
        return GL_CONDITION_SATISFIED;
    default:
        return GL_WAIT_FAILED;
    }
}

void gles_wait_sync(gles_context* context, GLsync sync, GLbitfield flags, GLuint64 timeout, GLuint)
{
    gles_name_table* table = SyncNames(context);
    gles_fence_sync* record = LockedLookup(context, table, sync);
    if (record == nullptr) {
        return;
    }
    if (flags != 0) {
        pthread_mutex_unlock(&table->mutex);
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_SYNC_FLAGS);
        return;
    }
    if (timeout != GL_TIMEOUT_IGNORED) {
        pthread_mutex_unlock(&table->mutex);
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_SYNC_TIMEOUT);
        return;
    }
    // The mutex stays held through the server wait. gles_delete_sync needs the same mutex, so the
    // record cannot lose the table's reference meanwhile and no extra one is taken.
    const int status = gles_fence_sync_server_wait(context, record, 1);
    pthread_mutex_unlock(&table->mutex);
    if (status != 0) {
        gles_set_internal_error(context, status);
    }
}

void gles_get_synciv(gles_context* context, GLsync sync, GLenum pname, GLsizei bufSize, GLsizei* length,
                     GLint* values)
{
    gles_name_table* table = SyncNames(context);
    pthread_mutex_lock(&table->mutex);
    // Uses Lookup rather than LockedLookup because a negative bufSize takes the same error path,
    // and there the mutex has to be released for both.
    gles_fence_sync* record = Lookup(context, sync);
    if (record == nullptr || bufSize < 0) {
        pthread_mutex_unlock(&table->mutex);
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_SYNC);
        return;
    }
    GLint value = 0;
    switch (pname) {
    case GL_OBJECT_TYPE:
        value = record->kind == 0 ? GL_SYNC_FENCE : 0;
        break;
    case GL_SYNC_CONDITION:
        value = record->condition == GLES_FENCE_PRIOR_COMMANDS ? GL_SYNC_GPU_COMMANDS_COMPLETE : 0;
        break;
    case GL_SYNC_STATUS:
        value = gles_fence_sync_get_status(record) != 0 ? GL_SIGNALED : GL_UNSIGNALED;
        break;
    case GL_SYNC_FLAGS:
        value = 0;
        break;
    default:
        pthread_mutex_unlock(&table->mutex);
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    // The answer is in a local by now, so the record is no longer needed while the caller's memory
    // is written.
    pthread_mutex_unlock(&table->mutex);
    if (length != nullptr) {
        *length = 1;
    }
    // With a bufSize of 0 the length still reports 1, but no value is written.
    if (bufSize != 0 && values != nullptr) {
        values[0] = value;
    }
}

GLboolean gles_is_sync(gles_context* context, GLsync sync)
{
    gles_name_table* table = SyncNames(context);
    pthread_mutex_lock(&table->mutex);
    // An unknown handle is simply answered with false; unlike the other sync commands this records
    // no error.
    const bool valid = Lookup(context, sync) != nullptr;
    pthread_mutex_unlock(&table->mutex);
    return valid ? GL_TRUE : GL_FALSE;
}

void gles_sync_set_label(gles_context* context, GLuint name, char* label, gles_label_store_fn store)
{
    gles_name_table* table = SyncNames(context);
    pthread_mutex_lock(&table->mutex);
    auto* record = name != 0 ? static_cast<gles_fence_sync*>(gles_name_table_object(table, name)) : nullptr;
    // The label's address holds only under the mutex, and the store function gets null for an
    // unknown name. FenceDestroy passes the label to free, so what is stored there must come from
    // malloc.
    store(context, record != nullptr ? &record->label : nullptr, label);
    pthread_mutex_unlock(&table->mutex);
}

void gles_sync_get_label(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length, GLchar* buf,
                         gles_label_copy_fn copy)
{
    gles_name_table* table = SyncNames(context);
    pthread_mutex_lock(&table->mutex);
    auto* record = name != 0 ? static_cast<gles_fence_sync*>(gles_name_table_object(table, name)) : nullptr;
    // The copy is made under the mutex so that the label cannot be replaced or freed while it is
    // read.
    copy(context, record != nullptr ? &record->label : nullptr, buf_size, length, buf);
    pthread_mutex_unlock(&table->mutex);
}

// EGL fences.
gles_fence_sync* gles_egl_fence_create(gles_context* context, int implicit_external, uint32_t)
{
    if (context == nullptr) {
        return nullptr;
    }
    // An EGL fence gets no name in the table. The caller owns the one reference and ends it with
    // gles_fence_sync_release. The last argument, finishing, is 0 here and 1 for GL fences.
    return gles_fence_sync_create(context, implicit_external != 0 ? GLES_FENCE_IMPLICIT_EXTERNAL
                                                                  : GLES_FENCE_PRIOR_COMMANDS,
                                  0);
}

int gles_egl_fence_client_wait(gles_context* context, gles_fence_sync* record, const gles_fence_wait* wait)
{
    // The fields are, in order, the endless wait, the time-out in nanoseconds, the flush request
    // and finishing. Unlike the GL command, this can ask for a wait without a limit.
    const gles_sync_wait_request request = {wait->wait_forever, wait->timeout_ns, wait->flush, 0};
    return gles_fence_sync_client_wait(context, record, &request);
}

int gles_egl_fence_server_wait(gles_context* context, gles_fence_sync* record, uint32_t)
{
    return gles_fence_sync_server_wait(context, record, 0);
}

int gles_egl_fence_get_status(gles_fence_sync* record)
{
    return gles_fence_sync_get_status(record) != 0 ? 1 : 0;
}
