/*
 * Tracks asynchronous work as reference-counted events whose status counts down towards 0 for
 * complete, or below 0 for failure, and runs the callbacks registered for each stage. A status
 * change happens under the event mutex, which also covers moving the reached callback lists out of
 * the event. Those callbacks then run outside the mutex, either on the calling thread or from a
 * queue that cmar_deliver_callbacks drains. Waiting covers the event's sync object and then, off
 * the server thread, that queue. Event lists, signal sets and callback lists are counted and
 * destroyed in the same way.
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/cmar/cmar.h"
#include "umd/utils/core/layout.h"

namespace {

// Initial capacity requested for an event list; callback lists request 1 instead. Both pass
// kArrayStep when they grow.
constexpr uint64_t kEventListCapacity = 6;
constexpr uint64_t kArrayStep = 1024;

// Decides by address alone: a record that lies inside the event's own array did not come from
// calloc and must not reach free().
bool is_inline(const cmar_event* event, const cmar_callback_record* record)
{
    return record >= &event->inline_records[0] && record < &event->inline_records[CMAR_INLINE_CALLBACKS];
}

// Empties the list in order, unlinking each record before its callback runs. The event must stay
// referenced by the caller throughout, because a callback may drop its own reference and the
// inline check still reads the event afterwards.
void deliver_list(cmar_event* event, cutils_list* list, int32_t status)
{
    while (cutils_list_node* node = cutils_list_pop_front(list)) {
        cmar_callback_record* record = CONTAINER_OF(node, cmar_callback_record, link);
        record->function(record->first, status, record->user_data);
        if (!is_inline(event, record)) {
            free(record);
        }
    }
}

// Receives the address of the destroy field, not of the event, and steps back to the enclosing
// object. Callbacks still registered are discarded without being called; only their heap records
// need freeing.
void cmar_event_destroy(void* self)
{
    cmar_event* event = CONTAINER_OF(static_cast<char*>(self), cmar_event, destroy);
    for (cutils_list& list : event->callbacks) {
        while (cutils_list_node* node = cutils_list_pop_front(&list)) {
            cmar_callback_record* record = CONTAINER_OF(node, cmar_callback_record, link);
            if (!is_inline(event, record)) {
                free(record);
            }
        }
    }
    osu_sync_object_term(&event->sync);
    pthread_mutex_destroy(&event->mutex);
    // Drops the reference taken by cmar_event_forward. This can destroy the target and so continue
    // down a chain of forwards; a null forward is accepted by the release.
    cmar_event_release(event->forward);
    cmem_slab_free(event);
}

// Builds an event holding one reference, which belongs to the caller. Each failure undoes the
// steps that succeeded before it, in reverse order, so a null result leaves nothing allocated.
cmar_event* event_make(cctx_context* context, cmar_job* job, uint8_t user)
{
    cmar_context* dispatcher = cmar_context_of(context);
    if (dispatcher == nullptr) {
        return nullptr;
    }
    void* memory = cmem_slab_alloc(&dispatcher->event_slab);
    if (memory == nullptr) {
        return nullptr;
    }
    cmar_event* event = static_cast<cmar_event*>(memory);
    // Zeroing is relied on later: null list heads mean no callbacks or waiters, a null forward
    // means no target, and a null delivery owner marks that slot as free.
    memset(event, 0, sizeof(*event));
    if (osu_sync_object_init(&event->sync) != 0) {
        cmem_slab_free(memory);
        return nullptr;
    }
    if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
        osu_sync_object_term(&event->sync);
        cmem_slab_free(memory);
        return nullptr;
    }
    event->owner = context;
    event->job = job;
    event->destroy = cmar_event_destroy;
    event->reference_count = 1;
    event->status = CMAR_EVENT_QUEUED;
    event->pending_status = CMAR_EVENT_PENDING_NONE;
    event->user = user;
    return event;
}

// The waiter links popped at a terminal status release their jobs.
void release_waiters(cmar_event* event, int32_t status, int direct)
{
    while (cutils_list_node* node = cutils_list_pop_front(&event->waiters)) {
        cmar_dep_link* link = CONTAINER_OF(node, cmar_dep_link, link);
        node->next = nullptr;
        node->prev = nullptr;
        // The failure flag is stored before the dependency is released, so a job that this release
        // sets going can already see it. With status -5, a link flagged CMAR_WAIT_PROPAGATE marks
        // its job failed; a link with another flag only releases it.
        if (status < 0 && link->flag == CMAR_WAIT_PROPAGATE) {
            __atomic_store_n(&link->job->failed, 1, __ATOMIC_RELEASE);
        }
        cmar_job_release_dependency(link->job, direct);
    }
}

// Carries what a status change took out of the event, so that callbacks and job retirement can
// happen after the mutex is unlocked. Entry i of statuses is the value passed to the callbacks in
// entry i of lists.
struct detached {
    cutils_list lists[3];  // SUBMITTED, RUNNING, COMPLETE
    int32_t statuses[3];
    cmar_job* retired;  // its dependencies are retired once the mutex is free
};

// Stores the status and detaches the lists it reaches; the event mutex is
// held.  Returns false when no callbacks run (a status above 2).
bool store_status(cmar_event* event, int32_t status, int direct, detached* out)
{
    memset(out, 0, sizeof(*out));
    event->status = status;
    // A terminal status gives up the job pointer exactly once: a second terminal call finds it
    // null and retires nothing. Waiting jobs are released here, while the mutex is still held.
    if (status <= 0) {
        out->retired = event->job;
        event->job = nullptr;
        release_waiters(event, status, direct);
    }
    if (status > CMAR_EVENT_SUBMITTED) {
        return false;
    }
    // Reaching a stage also takes the lists of the stages before it. Status 1 moves two lists,
    // delivered with 2 and 1; status -5 moves all three, delivered with 2, 1 and -5. Clearing the
    // event's copy keeps a later change from delivering the same records again.
    out->lists[0] = event->callbacks[CMAR_EVENT_SUBMITTED];
    event->callbacks[CMAR_EVENT_SUBMITTED] = {};
    out->statuses[0] = CMAR_EVENT_SUBMITTED;
    if (status <= CMAR_EVENT_RUNNING) {
        out->lists[1] = event->callbacks[CMAR_EVENT_RUNNING];
        event->callbacks[CMAR_EVENT_RUNNING] = {};
        out->statuses[1] = CMAR_EVENT_RUNNING;
    }
    if (status <= CMAR_EVENT_COMPLETE) {
        out->lists[2] = event->callbacks[CMAR_EVENT_COMPLETE];
        event->callbacks[CMAR_EVENT_COMPLETE] = {};
        // Completion callbacks get the real outcome instead of a fixed 0, so they can tell an
        // error from success.
        out->statuses[2] = status;
    }
    return true;
}

// Hands the detached lists to the server thread as delivery requests.
void queue_deliveries(cmar_event* event, detached* lists)
{
    cmar_context* dispatcher = cmar_context_of(event->owner);
    cmar_delivery* requests[3] = {};
    // Slots are claimed under the event mutex and the requests are filled and queued under the
    // callback mutex. The two locks are taken one after the other, not nested.
    pthread_mutex_lock(&event->mutex);
    uint32_t next = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        if (lists->lists[i].first == nullptr) {
            continue;
        }
        // A slot with an owner is still in use by an earlier delivery. If slot 0 is busy and two
        // lists are non-empty, they take slots 1 and 2 when those are free.
        while (next < CMAR_INLINE_DELIVERIES && event->deliveries[next].owner != nullptr) {
            ++next;
        }
        // Three lists at most, and a request is freed before its list could
        // be detached again: one is always free.
        requests[i] = &event->deliveries[next];
        requests[i]->owner = event;
        ++next;
    }
    pthread_mutex_unlock(&event->mutex);
    pthread_mutex_lock(&dispatcher->callback_mutex);
    for (uint32_t i = 0; i < 3; ++i) {
        if (requests[i] == nullptr) {
            continue;
        }
        // Each request is embedded in the event, so the event needs one reference per queued
        // request; cmar_deliver_callbacks drops it after the callbacks have run.
        cmar_event_retain(event);
        requests[i]->records = lists->lists[i];
        requests[i]->status = lists->statuses[i];
        // The first request on an empty queue closes the delivered object, so waiters block until
        // the queue has been drained. Doing this under the callback mutex keeps it ordered against
        // the signal in cmar_deliver_callbacks.
        if (dispatcher->callback_queue.first == nullptr) {
            osu_sync_object_reset(&dispatcher->delivered);
        }
        cutils_list_push_back(&dispatcher->callback_queue, &requests[i]->link);
    }
    pthread_mutex_unlock(&dispatcher->callback_mutex);
}

bool any_list(const detached& lists)
{
    return lists.lists[0].first != nullptr || lists.lists[1].first != nullptr || lists.lists[2].first != nullptr;
}

// Waits until the whole callback queue of the dispatcher is drained, not just this event's share.
// The server thread must skip this, since it would be waiting for deliveries that it has to make
// itself.
void wait_delivered(cmar_event* event)
{
    cmar_context* dispatcher = cmar_context_of(event->owner);
    if (dispatcher != nullptr && !cmar_is_server_thread(dispatcher)) {
        osu_sync_object_wait(&dispatcher->delivered);
    }
}

}  // namespace

// Reads a clock that is not tied to wall time, so values are only meaningful as differences. For
// example, 2 s and 5 ns give 2000000005.
uint64_t cmar_raw_clock_ns(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

cmar_event* cmar_event_create(cctx_context* context)
{
    return event_make(context, nullptr, 1);
}

cmar_event* cmar_event_create_for_job(cctx_context* context, cmar_job* job)
{
    return event_make(context, job, 0);
}

void cmar_event_retain(cmar_event* event)
{
    __atomic_add_fetch(&event->reference_count, 1, __ATOMIC_ACQ_REL);
}

// Accepts null. The acquire-release decrement makes the other holders' earlier writes visible to
// the thread that drops the last reference and runs the destroy function.
void cmar_event_release(cmar_event* event)
{
    if (event != nullptr && __atomic_sub_fetch(&event->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        event->destroy(&event->destroy);
    }
}

// Registers a callback for one of the stages SUBMITTED, RUNNING or COMPLETE; a failure is not a
// stage of its own but arrives through COMPLETE. The first argument is handed to the callback as
// given, with no reference taken on it.
int cmar_event_add_callback_data(cmar_event* event, cmar_callback_fn function, void* first, void* user_data,
                                 int32_t status)
{
    if (event == nullptr) {
        return GLES_STATUS_BAD_OBJECT;
    }
    if (status < CMAR_EVENT_COMPLETE || status > CMAR_EVENT_SUBMITTED) {
        return GLES_STATUS_FAILED;
    }
    pthread_mutex_lock(&event->mutex);
    const int32_t current = event->status;
    // Lower numbers are later stages, so a stage at or above the current status has already been
    // reached. The callback then runs at once on this thread, after unlocking, because it may call
    // functions that lock the same mutex. If the event ended with -5, a COMPLETE callback gets -5,
    // while a SUBMITTED one gets 2.
    if (status >= current) {
        pthread_mutex_unlock(&event->mutex);
        // A COMPLETE callback registered late sees how the event ended, so
        // a failure is never reported as success.
        function(first, status == CMAR_EVENT_COMPLETE ? current : status, user_data);
        return 0;
    }
    cmar_callback_record* record = nullptr;
    // Inline records are used up first and are not handed back after delivery, so once they are
    // gone each further registration allocates.
    if (event->inline_used < CMAR_INLINE_CALLBACKS) {
        record = &event->inline_records[event->inline_used++];
    } else {
        record = static_cast<cmar_callback_record*>(calloc(1, sizeof(cmar_callback_record)));
        if (record == nullptr) {
            pthread_mutex_unlock(&event->mutex);
            return GLES_STATUS_NO_MEMORY;
        }
    }
    record->function = function;
    record->first = first;
    record->user_data = user_data;
    cutils_list_push_back(&event->callbacks[status], &record->link);
    pthread_mutex_unlock(&event->mutex);
    return 0;
}

int cmar_event_add_callback(cmar_event* event, cmar_event_callback function, void* user_data, int32_t status)
{
    return cmar_event_add_callback_data(event, reinterpret_cast<cmar_callback_fn>(function), event, user_data,
                                        status);
}

// Meant for failures only: any status except GPU memory exhaustion, even 0, turns into
// CMAR_EVENT_FAILED.
int32_t cmar_event_failure_of(int status)
{
    return status == GLES_STATUS_GPU_MEMORY ? CMAR_EVENT_OUT_OF_GPU_MEMORY : CMAR_EVENT_FAILED;
}

// Applies a status and runs the reached callbacks on the calling thread, before the sync object is
// signalled, so a waiter wakes only after they have returned. The extra reference keeps the event
// valid if a callback drops the last other one.
int cmar_event_set_status(cmar_event* event, int32_t status)
{
    cmar_context* dispatcher = cmar_context_of(event->owner);
    const bool direct_mode = dispatcher != nullptr && cmar_direct_mode(dispatcher);
    detached lists;
    cmar_event_retain(event);
    pthread_mutex_lock(&event->mutex);
    const bool deliver = store_status(event, status, direct_mode ? 0 : 1, &lists);
    pthread_mutex_unlock(&event->mutex);
    // Must follow the unlock; the job pointer was taken out of the event under the mutex, so no
    // other status change can retire it too.
    if (lists.retired != nullptr) {
        cmar_job_retire_dependencies(lists.retired);
    }
    if (deliver) {
        for (uint32_t i = 0; i < 3; ++i) {
            deliver_list(event, &lists.lists[i], lists.statuses[i]);
        }
        if (status <= 0) {
            osu_sync_object_signal(&event->sync);
        }
    }
    if (direct_mode && !cmar_is_server_thread(dispatcher)) {
        cmar_process_deferred(event->owner);
    }
    cmar_event_release(event);
    return 0;
}

// Like cmar_event_set_status, but the caller chooses where callbacks run: with defer 0 on this
// thread, otherwise through the delivery queue. A status above SUBMITTED is stored and nothing
// else follows.
int cmar_event_update_status(cmar_event* event, int32_t status, int defer, int direct)
{
    detached lists;
    cmar_event_retain(event);
    pthread_mutex_lock(&event->mutex);
    const bool deliver = store_status(event, status, direct, &lists);
    pthread_mutex_unlock(&event->mutex);
    if (lists.retired != nullptr) {
        cmar_job_retire_dependencies(lists.retired);
    }
    if (!deliver) {
        cmar_event_release(event);
        return 0;
    }
    if (defer == 0) {
        for (uint32_t i = 0; i < 3; ++i) {
            deliver_list(event, &lists.lists[i], lists.statuses[i]);
        }
    } else if (any_list(lists)) {
        queue_deliveries(event, &lists);
    }
    // Deferred requests are queued before this signal. A thread woken here therefore finds the
    // delivered object already reset and goes on to wait for the callbacks.
    if (status <= 0) {
        osu_sync_object_signal(&event->sync);
    }
    cmar_event_release(event);
    return 0;
}

// Status changes for events may only move forward here. A value of 1 or more is stored directly,
// while a terminal one is posted as a message and the event stays unfinished until that is
// handled.
int cmar_event_set_user_status(cmar_event* event, int32_t status)
{
    pthread_mutex_lock(&event->mutex);
    // Refuses once a terminal status is pending or reached, and refuses going back: an event at 1
    // rejects 2 but accepts 1 again.
    if (event->pending_status < 1 || event->status < 1 || event->status < status) {
        pthread_mutex_unlock(&event->mutex);
        return GLES_STATUS_FAILED;
    }
    if (status >= 1) {
        event->status = status;
        pthread_mutex_unlock(&event->mutex);
        return 0;
    }
    // The message carries a raw pointer, so it needs its own reference; if posting fails, that
    // reference is dropped again here.
    cmar_event_retain(event);
    const uint64_t payload[5] = {reinterpret_cast<uint64_t>(event), 0, 0, 0, 0};
    const int result = cmar_post(cmar_context_of(event->owner), CMAR_MSG_USER_STATUS, payload, 1);
    if (result != 0) {
        pthread_mutex_unlock(&event->mutex);
        cmar_event_release(event);
        return result;
    }
    // Set only after the post succeeded, yet before the mutex is unlocked. A reader that takes the
    // mutex cannot see the message sent without the pending status, and a failed post leaves the
    // event open for another try.
    event->pending_status = status;
    pthread_mutex_unlock(&event->mutex);
    return 0;
}

void cmar_event_mark_running(cmar_job* job)
{
    cmar_event* event = job->event;
    detached lists;
    // The third list is not filled below but is still read by any_list and queue_deliveries, so it
    // has to start out empty.
    memset(&lists, 0, sizeof(lists));
    pthread_mutex_lock(&event->mutex);
    event->status = CMAR_EVENT_RUNNING;
    lists.lists[0] = event->callbacks[CMAR_EVENT_SUBMITTED];
    event->callbacks[CMAR_EVENT_SUBMITTED] = {};
    lists.statuses[0] = CMAR_EVENT_SUBMITTED;
    lists.lists[1] = event->callbacks[CMAR_EVENT_RUNNING];
    event->callbacks[CMAR_EVENT_RUNNING] = {};
    lists.statuses[1] = CMAR_EVENT_RUNNING;
    pthread_mutex_unlock(&event->mutex);
    // Callbacks are always queued from here and never run on the thread that marks the job as
    // running.
    if (any_list(lists)) {
        queue_deliveries(event, &lists);
    }
}

// Replaces the forward target; the event owns one reference to it. The target must not be null,
// since it is retained without a check.
int cmar_event_forward(cmar_event* event, cmar_event* target)
{
    cmar_event_retain(target);
    pthread_mutex_lock(&event->mutex);
    cmar_event* previous = event->forward;
    event->forward = target;
    pthread_mutex_unlock(&event->mutex);
    // Released outside the mutex because this may be the last reference and so run the destroy
    // function of the old target. Null is fine on the first call.
    cmar_event_release(previous);
    return 0;
}

int32_t cmar_event_status(cmar_event* event)
{
    pthread_mutex_lock(&event->mutex);
    const int32_t status = event->status;
    pthread_mutex_unlock(&event->mutex);
    return status;
}

// An event counts as pending only while it has neither reached a terminal status nor accepted one
// through cmar_event_set_user_status.
int cmar_event_is_pending(cmar_event* event)
{
    pthread_mutex_lock(&event->mutex);
    const int pending = event->status > 0 && event->pending_status > 0 ? 1 : 0;
    pthread_mutex_unlock(&event->mutex);
    return pending;
}

// The order of the two waits matters: deferred callbacks are queued before the event is signalled,
// so checking the delivered object first could miss them.
int32_t cmar_event_wait(cmar_event* event)
{
    osu_sync_object_wait(&event->sync);
    wait_delivered(event);
    return cmar_event_status(event);
}

// Returns GLES_STATUS_FAILED without touching the output status if either wait does not succeed.
// The status pointer may be null.
int cmar_event_wait_timeout(cmar_event* event, int32_t* status, uint64_t timeout_ns)
{
    if (osu_sync_object_timed_wait(&event->sync, timeout_ns) != 0) {
        return GLES_STATUS_FAILED;
    }
    cmar_context* dispatcher = cmar_context_of(event->owner);
    if (dispatcher != nullptr && !cmar_is_server_thread(dispatcher) &&
        osu_sync_object_timed_wait(&dispatcher->delivered, timeout_ns) != 0) {
        return GLES_STATUS_FAILED;
    }
    const int32_t value = cmar_event_status(event);
    if (value > 0) {
        cdbg_report_plain("Event status(%d) should be less than or equal to CMAR_EVENT_COMPLETE.", value);
    }
    if (status != nullptr) {
        *status = value;
    }
    return 0;
}

// Waits for each event and returns the most negative status, or 0 if none failed or count is 0.
// Statuses 0, -5 and -14 give -14. Testing before decrementing lets the unsigned index run down to
// 0 without wrapping.
int32_t cmar_events_wait(uint32_t count, cmar_event* const* events)
{
    int32_t lowest = 0;
    for (uint32_t i = count; i-- > 0;) {
        const int32_t status = cmar_event_wait(events[i]);
        if (status < lowest) {
            lowest = status;
        }
    }
    return lowest;
}

uint64_t* cmar_event_profiling_times(cmar_event* event)
{
    return event->times;
}

// Takes the whole queue at once and runs it without the callback mutex, so callbacks can cause new
// requests to be queued. The loop then looks again until it finds nothing.
void cmar_deliver_callbacks(cctx_context* context)
{
    cmar_context* dispatcher = cmar_context_of(context);
    for (;;) {
        pthread_mutex_lock(&dispatcher->callback_mutex);
        cutils_list queue = dispatcher->callback_queue;
        dispatcher->callback_queue = {};
        // Reached only when the previous batch has finished and no request was added meanwhile.
        // Signalling under the mutex keeps a request queued at the same moment from having its
        // reset overwritten.
        if (queue.first == nullptr) {
            osu_sync_object_signal(&dispatcher->delivered);
            pthread_mutex_unlock(&dispatcher->callback_mutex);
            return;
        }
        pthread_mutex_unlock(&dispatcher->callback_mutex);
        while (cutils_list_node* node = cutils_list_pop_front(&queue)) {
            cmar_delivery* request = CONTAINER_OF(node, cmar_delivery, link);
            cmar_event* event = request->owner;
            const int32_t status = request->status;
            deliver_list(event, &request->records, status);
            if (status < 1) {
                osu_sync_object_signal(&event->sync);
            }
            // Clearing the owner makes the slot free for queue_deliveries, which searches under
            // this mutex. The reference is released last because the request and the mutex both
            // live inside the event.
            pthread_mutex_lock(&event->mutex);
            request->owner = nullptr;
            pthread_mutex_unlock(&event->mutex);
            cmar_event_release(event);
        }
    }
}

// ---- event lists --------------------------------------------------------------

namespace {

void event_list_destroy(void* self)
{
    cmar_event_list* list = CONTAINER_OF(static_cast<char*>(self), cmar_event_list, destroy);
    cmar_event_list_clear(list);
    cutils_array_term(&list->entries);
    free(list);
}

cmar_event_list_entry* entries_of(const cmar_event_list* list)
{
    return static_cast<cmar_event_list_entry*>(list->entries.storage);
}

}  // namespace

// The caller gets the only reference. A null context is allowed and leaves the list without a
// dispatcher.
cmar_event_list* cmar_event_list_create(cctx_context* context)
{
    cmar_event_list* list = static_cast<cmar_event_list*>(calloc(1, sizeof(cmar_event_list)));
    if (list == nullptr) {
        return nullptr;
    }
    if (cutils_array_init(&list->entries, list, sizeof(cmar_event_list_entry), kEventListCapacity) != 0) {
        free(list);
        return nullptr;
    }
    list->destroy = event_list_destroy;
    list->reference_count = 1;
    list->dispatcher = context != nullptr ? cmar_context_of(context) : nullptr;
    return list;
}

// Adds an event and takes a reference to it. Null events are stored as entries too, without a
// reference.
int cmar_event_list_add(cmar_event_list* list, cmar_event* event, uint8_t flag)
{
    cutils_array* array = &list->entries;
    if (array->count != 0) {
        cmar_event_list_entry* last = &entries_of(list)[array->count - 1];
        // Only the last entry is compared, so adding A, A gives one entry but A, B, A gives three.
        // Merging can strengthen the flag to CMAR_WAIT_PROPAGATE but does not weaken it.
        if (last->event == event) {
            if (flag == CMAR_WAIT_PROPAGATE) {
                last->flag = CMAR_WAIT_PROPAGATE;
            }
            return 0;
        }
    }
    if (array->count == array->capacity) {
        const int result = cutils_array_grow(array, sizeof(cmar_event_list_entry), array->count + 1, kArrayStep);
        if (result != 0) {
            return GLES_STATUS_NO_MEMORY;
        }
    }
    entries_of(list)[array->count++] = {event, flag};
    if (event != nullptr) {
        cmar_event_retain(event);
    }
    return 0;
}

// Goes through the normal add, so a repeat at the seam is merged: A followed by the list A, B
// becomes A, B. On failure the entries already added stay in the list.
int cmar_event_list_append(cmar_event_list* list, const cmar_event_list* other)
{
    for (uint64_t i = 0; i < other->entries.count; ++i) {
        const cmar_event_list_entry& entry = entries_of(other)[i];
        const int result = cmar_event_list_add(list, entry.event, entry.flag);
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

// Drops the reference of each entry, with null entries tolerated by the release, and keeps the
// storage for reuse.
void cmar_event_list_clear(cmar_event_list* list)
{
    for (uint64_t i = 0; i < list->entries.count; ++i) {
        cmar_event_release(entries_of(list)[i].event);
    }
    list->entries.count = 0;
}

void cmar_event_list_release(cmar_event_list* list)
{
    if (list != nullptr && __atomic_sub_fetch(&list->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        list->destroy(&list->destroy);
    }
}

uint32_t cmar_event_list_count(const cmar_event_list* list)
{
    return static_cast<uint32_t>(list->entries.count);
}

// The array still belongs to the list, and its events are kept alive only by the list's
// references. Clearing or growing the list ends the validity of what was read.
const cmar_event_list_entry* cmar_event_list_entries(const cmar_event_list* list)
{
    return entries_of(list);
}

// ---- signal sets ----------------------------------------------------------------

namespace {

// Frees the set alone; the pointers in its slots are not owned and are left as they are.
void signal_set_destroy(void* self)
{
    free(CONTAINER_OF(static_cast<char*>(self), cmar_signal_set, destroy));
}

}  // namespace

cmar_signal_set* cmar_signal_set_create(void)
{
    cmar_signal_set* set = static_cast<cmar_signal_set*>(calloc(1, sizeof(cmar_signal_set)));
    if (set != nullptr) {
        set->destroy = signal_set_destroy;
        set->reference_count = 1;
    }
    return set;
}

// Overwrites whatever the slot held. A slot at or past CMAR_SIGNAL_SLOTS is refused and the set
// stays unchanged.
int cmar_signal_set_store(cmar_signal_set* set, uint32_t slot, void* pointer)
{
    if (slot >= CMAR_SIGNAL_SLOTS) {
        return GLES_STATUS_FAILED;
    }
    set->slots[slot] = pointer;
    return 0;
}

void cmar_signal_set_clear(cmar_signal_set* set)
{
    memset(set->slots, 0, sizeof(set->slots));
}

void cmar_signal_set_release(cmar_signal_set* set)
{
    if (set != nullptr && __atomic_sub_fetch(&set->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        set->destroy(&set->destroy);
    }
}

// ---- callback lists -------------------------------------------------------------

namespace {

void callback_list_destroy(void* self)
{
    cmar_callback_list* list = CONTAINER_OF(static_cast<char*>(self), cmar_callback_list, destroy);
    cutils_array_term(&list->entries);
    free(list);
}

}  // namespace

cmar_callback_list* cmar_callback_list_create(cctx_context* context)
{
    cmar_callback_list* list = static_cast<cmar_callback_list*>(calloc(1, sizeof(cmar_callback_list)));
    if (list == nullptr) {
        return nullptr;
    }
    if (cutils_array_init(&list->entries, list, sizeof(cmar_callback_entry), 1) != 0) {
        free(list);
        return nullptr;
    }
    list->destroy = callback_list_destroy;
    list->reference_count = 1;
    list->context = context;
    return list;
}

// Stores the callback without running or binding it; cmar_callback_list_register later attaches it
// to an event. The user data is kept as a bare pointer that must outlive that use.
int cmar_callback_list_add(cmar_callback_list* list, uint32_t when, cmar_callback_fn function, void* user_data)
{
    cutils_array* array = &list->entries;
    if (array->count == array->capacity &&
        cutils_array_grow(array, sizeof(cmar_callback_entry), array->count + 1, kArrayStep) != 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    static_cast<cmar_callback_entry*>(array->storage)[array->count++] = {function, when, user_data};
    return 0;
}

void cmar_callback_list_clear(cmar_callback_list* list)
{
    list->entries.count = 0;
}

void cmar_callback_list_release(cmar_callback_list* list)
{
    if (list != nullptr && __atomic_sub_fetch(&list->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        list->destroy(&list->destroy);
    }
}

// Attaches each stored callback to the event, leaving the list itself unchanged so it can serve
// further events. A callback whose stage has already been reached runs during this call. On an
// error, those registered earlier remain on the event.
int cmar_callback_list_register(cmar_event* event, const cmar_callback_list* list)
{
    if (list == nullptr) {
        return 0;
    }
    const cmar_callback_entry* entries = static_cast<const cmar_callback_entry*>(list->entries.storage);
    for (uint64_t i = 0; i < list->entries.count; ++i) {
        // A when value of 0 maps to SUBMITTED and 1 to RUNNING; any other value, such as 7, falls
        // to COMPLETE.
        const int32_t status = entries[i].when == 0   ? CMAR_EVENT_SUBMITTED
                               : entries[i].when == 1 ? CMAR_EVENT_RUNNING
                                                      : CMAR_EVENT_COMPLETE;
        const int result = cmar_event_add_callback_data(event, entries[i].function, event, entries[i].user_data,
                                                        status);
        if (result != 0) {
            return result;
        }
    }
    return 0;
}
