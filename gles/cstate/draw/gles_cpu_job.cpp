// CPU jobs on the job dispatcher: one executor per driver context hands
// ready jobs to free work clients; each context queues its jobs on its own
// queue and counts them until the dispatcher has cleaned them up, so that
// a context is never torn down under a job it submitted.
#include "gles/base/gles_status.h"
#include "gles/cstate/draw/gles_cpu_job.h"

#include <stdlib.h>

#include "gles/base/cctx_context.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "umd/utils/core/layout.h"

namespace {

// Queue mode of the context's job queue: jobs start in any order, as
// their waits allow.
constexpr uint32_t kQueueOutOfOrder = CMAR_QUEUE_OUT_OF_ORDER;

// Also serves half-built jobs, which is why each member is tested before it is released. The
// memory goes last, since the members are read from it. Once called, the pointer is dead.
void Free(gles_cpu_job* job)
{
    if (job->waits != nullptr) {
        cmar_event_list_release(job->waits);
    }
    if (job->event != nullptr) {
        // An event still queued belongs to a job that was never submitted, so nothing else would
        // finish it; completing it keeps a waiter from hanging. An event with a failure or any
        // later status keeps what it has.
        if (cmar_event_status(job->event) == CMAR_EVENT_QUEUED) {
            cmar_event_set_status(job->event, CMAR_EVENT_COMPLETE);
        }
        cmar_event_release(job->event);
    }
    if (job->result != nullptr) {
        cmar_event_list_release(job->result);
    }
    free(job);
}

// Runs on the work client that Dispatch started. The returned job is what Cleanup receives as its
// result, so the job must not be freed here.
void* RunOnWorker(void* argument)
{
    auto* job = static_cast<gles_cpu_job*>(argument);
    // Read before the run: an event at or below CMAR_EVENT_COMPLETE is already settled, perhaps as
    // failed, and the outcome of the run must not overwrite that.
    const int32_t before = cmar_event_status(job->event);
    const int status = job->run(job, job->event);
    if (before > CMAR_EVENT_COMPLETE) {
        cmar_event_set_status(job->event, status == 0 ? CMAR_EVENT_COMPLETE : cmar_event_failure_of(status));
    }
    return job;
}

int ExecutorInit(cctx_context*, void**, cmar_executor*)
{
    return 0;
}

void ExecutorTerm(void*, cmar_executor*)
{
}

// Hands ready jobs to free work clients; 1 asks the server thread to come
// back when a client is free.
int Dispatch(cmar_executor* executor, cutils_list* pending)
{
    while (pending->first != nullptr) {
        // The client is acquired before a job is popped, so that when none is free the job stays
        // on the list. With three pending jobs and two free clients, two are started, 1 is
        // returned and the third waits for the next call.
        cmar_client* client = cmar_client_acquire(executor);
        if (client == nullptr) {
            return 1;
        }
        cmar_job* queued = CONTAINER_OF(cutils_list_pop_front(pending), cmar_job, link);
        auto* job = static_cast<gles_cpu_job*>(cmar_job_payload(queued));
        // Cleanup gets nothing but the job back, so the queue entry and the client are stored in
        // it, and this has to happen before the client starts.
        job->job = queued;
        job->slot = client;
        cmar_event_mark_running(queued);
        cmar_client_start(client, RunOnWorker, job, job->flag);
    }
    return 0;
}

// Ends a job that has run: gives its client back, records a failure for the context, completes the
// queue entry and frees the job. Owner and status are copied out first because they are needed
// around or after Free.
void Cleanup(cmar_executor*, void* result)
{
    auto* job = static_cast<gles_cpu_job*>(result);
    gles_cpu_job_state* owner = job->owner;
    cmar_client_release(job->slot);
    const int32_t status = cmar_event_status(job->event);
    if (status < CMAR_EVENT_COMPLETE) {
        __atomic_store_n(&owner->failed, 1, __ATOMIC_RELEASE);
    }
    cmar_job_complete(job->job, status);
    Free(job);
    // The count drops only after the last use of the job, because at zero gles_queue_module_term
    // may go on to destroy this state. Broadcasting under the mutex holds the woken waiter back
    // until the unlock.
    pthread_mutex_lock(&owner->mutex);
    if (--owner->outstanding == 0) {
        pthread_cond_broadcast(&owner->idle);
    }
    pthread_mutex_unlock(&owner->mutex);
}

// The driver context's executor, made by the first context that needs it.
cmar_executor* Executor(cctx_context* device)
{
    static const cmar_executor_ops ops = {ExecutorInit, ExecutorTerm, Dispatch, Cleanup, nullptr, nullptr};
    cctx_gl_device& gl = device->gl;
    if (gl.mutex_ready != 0) {
        pthread_mutex_lock(&gl.mutex);
    }
    // Tested under the lock, where there is one, so that two contexts do not both register. A
    // failed registration leaves null, and the next call tries again.
    if (gl.cpu_job_executor == nullptr) {
        gl.cpu_job_executor = cmar_register_executor_ops(device, &ops, nullptr);
    }
    auto* executor = static_cast<cmar_executor*>(gl.cpu_job_executor);
    if (gl.mutex_ready != 0) {
        pthread_mutex_unlock(&gl.mutex);
    }
    return executor;
}

struct WaitTarget {
    cmar_event_list* waits;
    cmar_event* self;
};

// Visitor for the tracker walks in gles_cpu_job_add_dependencies. Skips entries that need no wait:
// those without an event, finished ones, and the job's own event, on which it would wait forever.
// Returns 2 when the list cannot take the event.
int32_t AddWait(cdeps_entry* entry, void* data, int32_t)
{
    auto* target = static_cast<WaitTarget*>(data);
    if (entry->event == nullptr || entry->event == target->self || cdeps_event_complete(entry->event) != 0) {
        return 0;
    }
    return cmar_event_list_add(target->waits, entry->event, CMAR_WAIT_ORDER) != 0 ? 2 : 0;
}

}  // namespace

// The size covers the caller's whole job, which must begin with a gles_cpu_job; anything smaller
// is refused. The memory is zeroed, so optional members such as abort and result start as null.
// Returns null on failure, with nothing left allocated.
gles_cpu_job* gles_cpu_job_create(gles_context* context, uint64_t size, gles_cpu_job_run_fn run, uint8_t flag)
{
    if (size < sizeof(gles_cpu_job)) {
        return nullptr;
    }
    cmar_event* event = cmar_event_create(context->driver_context);
    if (event == nullptr) {
        return nullptr;
    }
    auto* job = static_cast<gles_cpu_job*>(calloc(1, size));
    if (job == nullptr) {
        cmar_event_set_status(event, CMAR_EVENT_COMPLETE);
        cmar_event_release(event);
        return nullptr;
    }
    job->event = event;
    job->waits = cmar_event_list_create(context->driver_context);
    if (job->waits == nullptr) {
        Free(job);
        return nullptr;
    }
    job->run = run;
    job->flag = flag;
    job->owner = &context->cpu_jobs;
    return job;
}

// For a job the dispatcher does not hold; a submitted one is freed by Cleanup. The abort hook runs
// first, while the job is still whole.
void gles_cpu_job_destroy(gles_cpu_job* job)
{
    if (job->abort != nullptr) {
        job->abort(job);
    }
    Free(job);
}

// Makes the job wait for the writers of what it reads and for every access to what it writes, then
// enters its event in both trackers so later work waits for it. Either tracker may be null. If
// both are the same, the second walk meets the reader just added, and AddWait skips it as the
// job's own event.
int gles_cpu_job_add_dependencies(cdeps_tracker* source, cdeps_tracker* destination, gles_cpu_job* job)
{
    WaitTarget target{job->waits, job->event};
    int status = 0;
    if (source != nullptr) {
        status = cdeps_flush_writers(source, nullptr);
        if (status == 0 && cdeps_tracker_visit_writers(source, AddWait, &target) != 0) {
            status = 2;
        }
        if (status == 0) {
            status = cdeps_add_reader(source, job->event, nullptr, CDEPS_ACCESS_OUTSIDE);
        }
    }
    if (status == 0 && destination != nullptr) {
        status = cdeps_flush_accessors(destination, nullptr);
        if (status == 0 && cdeps_tracker_visit_all(destination, AddWait, &target) != 0) {
            status = 2;
        }
        if (status == 0) {
            // The old entries can go because the job waits for them: whoever waits for the new
            // writer is ordered behind them too.
            cdeps_tracker_clear(destination);
            status = cdeps_add_writer(destination, job->event, nullptr, CDEPS_ACCESS_OUTSIDE);
        }
    }
    if (status != 0) {
        // The waits stay with the job: undoing its ordering needs them.
        cmar_event_set_status(job->event, cmar_event_failure_of(status));
    }
    return status;
}

// Must run before the job is destroyed, as it uses its waits and event. The destination tracker
// may already have been cleared, so the earlier work is waited for here on the CPU; otherwise
// later users would no longer be ordered behind it.
void gles_cpu_job_undo_dependencies(cdeps_tracker* source, cdeps_tracker* destination, gles_cpu_job* job)
{
    if (job->waits != nullptr) {
        const uint32_t count = cmar_event_list_count(job->waits);
        const cmar_event_list_entry* entries = cmar_event_list_entries(job->waits);
        for (uint32_t i = 0; i < count; ++i) {
            cmar_event* event = entries[i].event;
            (void)cmar_events_wait(1, &event);
        }
    }
    if (source != nullptr) {
        cdeps_tracker_forget_event(source, job->event);
    }
    if (destination != nullptr) {
        cdeps_tracker_forget_event(destination, job->event);
    }
}

// The output tells who owns the job afterwards: at 0 the caller still has it, at 1 the dispatcher
// does, even if the return value reports a failed flush.
int gles_cpu_job_submit(gles_context* context, gles_cpu_job* job, int* submitted_out)
{
    *submitted_out = 0;
    gles_cpu_job_state& state = context->cpu_jobs;
    cmar_executor* executor = Executor(context->driver_context);
    if (executor == nullptr || state.queue == nullptr || job->waits == nullptr) {
        cmar_event_set_status(job->event, CMAR_EVENT_FAILED);
        return GLES_STATUS_FAILED;
    }
    cmar_event* event = job->event;
    // This extra reference keeps the event usable below, after the job and its own reference may
    // be gone.
    cmar_event_retain(event);
    // The job may run and be freed as soon as it is queued: the counter
    // is raised first and the status set while nothing else can.
    pthread_mutex_lock(&state.mutex);
    ++state.outstanding;
    pthread_mutex_unlock(&state.mutex);
    cmar_event_set_status(event, CMAR_EVENT_SUBMITTED);
    int status = cmar_job_submit(state.queue, executor, job, job->waits, nullptr, nullptr, nullptr);
    if (status != 0) {
        pthread_mutex_lock(&state.mutex);
        --state.outstanding;
        pthread_mutex_unlock(&state.mutex);
        cmar_event_set_status(event, cmar_event_failure_of(status));
        cmar_event_release(event);
        return status;
    }
    *submitted_out = 1;
    // From here on the job itself must not be touched; a flush failure is recorded through the
    // retained event alone.
    status = cmar_queue_flush(state.queue);
    if (status != 0) {
        cmar_event_set_status(event, cmar_event_failure_of(status));
    }
    cmar_event_release(event);
    return status;
}

void gles_cpu_jobs_wait(gles_context* context)
{
    gles_cpu_job_state& state = context->cpu_jobs;
    if (state.ready == 0) {
        return;
    }
    pthread_mutex_lock(&state.mutex);
    // Tested in a loop because a condition wait can wake without cause and another job may have
    // been counted meanwhile.
    while (state.outstanding != 0) {
        pthread_cond_wait(&state.idle, &state.mutex);
    }
    pthread_mutex_unlock(&state.mutex);
}

// Turns failures noted by Cleanup into a GL error on the context. The exchange reads and clears
// the flag in one step, so three failed jobs since the last call give one error, and a failure
// arriving later is kept for the next call.
void gles_cpu_jobs_report_failure(gles_context* context)
{
    if (__atomic_exchange_n(&context->cpu_jobs.failed, 0, __ATOMIC_ACQ_REL) != 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    }
}

int gles_queue_module_init(gles_context* context)
{
    gles_cpu_job_state& state = context->cpu_jobs;
    if (pthread_mutex_init(&state.mutex, nullptr) != 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    if (pthread_cond_init(&state.idle, nullptr) != 0) {
        pthread_mutex_destroy(&state.mutex);
        return GLES_STATUS_NO_MEMORY;
    }
    state.outstanding = 0;
    state.failed = 0;
    // Set before the steps that can still fail, since gles_queue_module_term does nothing while it
    // is 0 and those steps rely on it to clean up.
    state.ready = 1;
    if (Executor(context->driver_context) == nullptr) {
        gles_queue_module_term(context);
        return GLES_STATUS_NO_MEMORY;
    }
    state.queue = cmar_queue_create(context->driver_context, kQueueOutOfOrder, nullptr);
    if (state.queue == nullptr) {
        gles_queue_module_term(context);
        return GLES_STATUS_NO_MEMORY;
    }
    cmar_queue_set_priority(state.queue, static_cast<uint8_t>(gles_context_priority(context)));
    return 0;
}

// Does nothing if the module is not ready, so a second call is harmless. The wait comes first,
// because Cleanup still uses the mutex and condition of this state for each outstanding job.
void gles_queue_module_term(gles_context* context)
{
    gles_cpu_job_state& state = context->cpu_jobs;
    if (state.ready == 0) {
        return;
    }
    gles_cpu_jobs_wait(context);
    if (state.queue != nullptr) {
        cmar_queue_release(state.queue);
        state.queue = nullptr;
    }
    pthread_cond_destroy(&state.idle);
    pthread_mutex_destroy(&state.mutex);
    state.ready = 0;
}
