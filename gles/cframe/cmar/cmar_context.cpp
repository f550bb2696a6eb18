/*
 * Runs the dispatcher of one context: a server thread, up to three workers and the messages that
 * join them. A post puts its message in the inbox, which wakes the server through an eventfd, or
 * in the deferred list, which a calling thread works off itself in cmar_process_deferred. Both
 * paths handle messages and then run the executors under the processing mutex, so only one thread
 * at a time does so. Workers run an executor's function and post its result back as a completion.
 * Locks nest in one order: processing mutex, then pool mutex, then the inbox or deferred mutex.
 */
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "gles/base/base_kmd.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/osu.h"
#include "gles/cframe/cmar/cmar.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/utils/core/layout.h"

namespace {

// Event and job slab items live in host memory, counted in no channel.
constexpr uint64_t kSlabFlags = CMEM_FLAG_NO_CHANNEL;
constexpr uint64_t kScratchCapacity = 48;
// Bounds the retries in write_eventfd, which then gives up without a report.
constexpr int kEventfdWriteAttempts = 11;

// The timeout of the server's next poll: -1 blocks until a descriptor is ready, while
// CMAR_RETRY_MS makes the server run the executors again after 500 ms even if nothing woke it.
int g_poll_timeout_ms = -1;  // atomic, process-wide

// Only the pointer is kept, so the hooks must stay valid for as long as a module start may read
// them.
const cmar_test_hooks* g_hooks = nullptr;  // atomic

long cpu_count()
{
    const cmar_test_hooks* hooks = __atomic_load_n(&g_hooks, __ATOMIC_ACQUIRE);
    return hooks != nullptr && hooks->cpu_count != nullptr ? hooks->cpu_count() : osu_cpu_count();
}

// Sets the descriptor to -1 afterwards, so a second call does nothing; a descriptor that was never
// made must hold -1, not 0, to be skipped.
void close_fd(int* fd, const char* message)
{
    if (*fd >= 0 && close(*fd) != 0) {
        CDBG_ERROR(CDBG_MODULE_CMAR, message, errno);
    }
    *fd = -1;
}

void write_eventfd(int fd)
{
    const uint64_t one = 1;
    for (int i = 0; i < kEventfdWriteAttempts; ++i) {
        if (write(fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) {
            return;
        }
    }
}

// The read returns the whole count and resets it to zero, so several writes before it make a
// single wake. The descriptors are non-blocking, so with a count of zero this returns false
// instead of waiting.
bool read_eventfd(int fd)
{
    uint64_t value = 0;
    return read(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value));
}

cmar_message* message_of(cutils_list_node* node)
{
    return CONTAINER_OF(node, cmar_message, link);
}

// Takes the message for a post; the pool mutex is held.
cmar_message* message_get(cmar_context* d, uint32_t type, const uint64_t* payload)
{
    // These two messages are embedded in the job or worker itself, so posting them needs no memory
    // and cannot fail for lack of it. It also means that a job or worker can be in one message
    // list only once at a time.
    if (type == CMAR_MSG_JOB_READY) {
        return &reinterpret_cast<cmar_job*>(payload[0])->message;
    }
    if (type == CMAR_MSG_CLIENT_IDLE) {
        return &reinterpret_cast<cmar_client*>(payload[0])->message;
    }
    if (type == CMAR_MSG_BATCH || type == CMAR_MSG_USER_STATUS) {
        // With 128 pooled messages and a reserve of 36, batches and user statuses can take 92 from
        // a full pool; further ones are allocated, so they do not use up what completions need.
        if (d->free_count > CMAR_MESSAGE_RESERVE && sem_trywait(&d->pool_semaphore) == 0) {
            // The count and the semaphore change together under the pool mutex, since
            // cmar_post_wait sleeps on the semaphore but decides by the count.
            --d->free_count;
            return message_of(cutils_list_pop_front(&d->free_messages));
        }
        cmar_message* message = static_cast<cmar_message*>(calloc(1, sizeof(cmar_message)));
        if (message != nullptr) {
            ++d->allocated_count;
        }
        return message;
    }
    // Completions and the stop message come from the pool alone and get null when it is empty.
    // Posters that must not lose such a message therefore go through cmar_post_wait.
    cutils_list_node* node = cutils_list_pop_front(&d->free_messages);
    if (node == nullptr) {
        return nullptr;
    }
    // The semaphore counts the free list; a take without it keeps it honest.
    sem_trywait(&d->pool_semaphore);
    --d->free_count;
    return message_of(node);
}

// Queues a message; the pool mutex is held. `signal` is set when the
// message went to the inbox and the caller must wake the server with
// `signal_inbox` (after letting go of its mutexes, so that the woken server
// does not block at once on a mutex the poster still holds).
int post_locked(cmar_context* d, uint32_t type, const uint64_t* payload, int direct, bool* signal)
{
    *signal = false;
    cmar_message* message = message_get(d, type, payload);
    if (message == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    message->type = type;
    memcpy(message->payload, payload, sizeof(message->payload));
    // A completion may carry its result inside the payload, with word 1 pointing at word 2 of the
    // caller's array. After the copy that pointer must lead to the message's own word 2, because
    // the caller's array may be gone when the server reads it.
    if (type == CMAR_MSG_COMPLETE && payload[1] == reinterpret_cast<uint64_t>(&payload[2])) {
        message->payload[1] = reinterpret_cast<uint64_t>(&message->payload[2]);
    }
    // A batch or ready job posted off the server thread without direct set to 1 goes to the
    // deferred list and wakes nobody, so it stays there until some thread calls
    // cmar_process_deferred. All other posts go to the inbox.
    if (direct == 1 || cmar_is_server_thread(d) || (type != CMAR_MSG_BATCH && type != CMAR_MSG_JOB_READY)) {
        pthread_mutex_lock(&d->inbox_mutex);
        cutils_list_push_back(&d->inbox, &message->link);
        // While a wake is owed and the server has not taken the inbox, that
        // wake's take includes this message: no second write.
        if (d->inbox_signalled == 0) {
            d->inbox_signalled = 1;
            *signal = true;
        }
        pthread_mutex_unlock(&d->inbox_mutex);
    } else {
        pthread_mutex_lock(&d->deferred_mutex);
        cutils_list_push_back(&d->deferred, &message->link);
        pthread_mutex_unlock(&d->deferred_mutex);
    }
    return 0;
}

// Writes the wake that a post owes the server. When the write fails the
// messages stay queued and the next post writes again.
int signal_inbox(cmar_context* d)
{
    const uint64_t one = 1;
    if (write(d->fd_inbox, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) {
        return 0;
    }
    pthread_mutex_lock(&d->inbox_mutex);
    d->inbox_signalled = 0;
    pthread_mutex_unlock(&d->inbox_mutex);
    // The failure concerns the wake alone: the message is already in the inbox, so a caller must
    // not post it a second time.
    return GLES_STATUS_FAILED;
}

// What the server loop remembers between turns: stopping is set once the stop message is taken,
// and leaving means the exit no longer waits for outstanding jobs or an empty inbox.
struct server_state {
    bool stopping;
    bool leaving;
};

// Both callers hold the processing mutex and pass a list they have already detached, so handlers
// can post new messages meanwhile. The state is null on the deferred path, which carries only
// batches and ready jobs and so never a stop.
void process_list(cmar_context* d, cutils_list* list, server_state* state)
{
    while (cutils_list_node* node = cutils_list_pop_front(list)) {
        cmar_message* message = message_of(node);
        const uint64_t* p = message->payload;
        switch (message->type) {
        case CMAR_MSG_BATCH:
            cmar_batch_handle(d, reinterpret_cast<cmar_batch*>(p[0]));
            cmar_message_free(d, message);
            break;
        case CMAR_MSG_COMPLETE: {
            cmar_executor* executor = reinterpret_cast<cmar_executor*>(p[0]);
            // The message is freed only after this call, because the result may point into its
            // payload.
            executor->complete(executor, reinterpret_cast<void*>(p[1]));
            cmar_message_free(d, message);
            break;
        }
        // The message is part of the job, so there is nothing to give back to the pool.
        case CMAR_MSG_JOB_READY:
            cmar_job_ready(d, reinterpret_cast<cmar_job*>(p[0]));
            break;
        case CMAR_MSG_CLIENT_IDLE: {
            const cmar_client* client = reinterpret_cast<const cmar_client*>(p[0]);
            // Marks the worker free for cmar_client_acquire; worker 2, for example, sets bit value
            // 4. The release half of the operation makes the fields cleared by cmar_client_release
            // visible to the next taker.
            __atomic_or_fetch(&d->clients.free_mask, 1u << client->index, __ATOMIC_ACQ_REL);
            break;
        }
        case CMAR_MSG_USER_STATUS: {
            cmar_event* event = reinterpret_cast<cmar_event*>(p[0]);
            // The message carries only the event; the status to apply is read from it here, under
            // its mutex. The reference that came with the message is dropped after the last use of
            // the event.
            pthread_mutex_lock(&event->mutex);
            const int32_t pending = event->pending_status;
            pthread_mutex_unlock(&event->mutex);
            cmar_event_update_status(event, pending, 1, 0);
            cmar_event_release(event);
            cmar_message_free(d, message);
            break;
        }
        case CMAR_MSG_STOP:
            if (state != nullptr) {
                state->stopping = true;
                // Seen from outside: the server has taken the stop and
                // serves on until nothing is outstanding.
                __atomic_store_n(&d->stopping, 1, __ATOMIC_RELEASE);
            }
            cmar_message_free(d, message);
            break;
        default:
            cmar_message_free(d, message);
            break;
        }
    }
}

// Runs every executor with ready jobs; true when one asked for a retry.
bool run_executors(cmar_context* d)
{
    bool retry = false;
    pthread_mutex_lock(&d->executor_mutex);
    cmar_executor* first = d->executors;
    pthread_mutex_unlock(&d->executor_mutex);
    // The walk starts from a head read under the lock, so an executor registered at the head
    // meanwhile is first visited in the next run.
    for (cmar_executor* executor = first; executor != nullptr; executor = executor->next) {
        // An executor with no pending jobs is not called. One that asks for a retry does not keep
        // those after it from running.
        if (executor->pending.first != nullptr && executor->run(executor, &executor->pending) != 0) {
            retry = true;
        }
    }
    return retry;
}

// Completes every job the device can no longer run; the processing mutex
// is held.
void fail_jobs_locked(cmar_context* d, int32_t status)
{
    cctx_context* context = d->context;
    pthread_mutex_lock(&d->pool_mutex);
    cq_context* cq = &context->cq;
    // Starts at 1 because token 0 stands for no token, as in guilty_token.
    for (uint32_t token = 1; token < CQ_TOKEN_COUNT; ++token) {
        if (cq->slots[token].used) {
            cq_token_clear(cq, token);
            cq_token_run(cq, token);
        }
    }
    // Must be released before the pending jobs are walked, as cmar_gpu_drop_pending takes this
    // mutex itself.
    pthread_mutex_unlock(&d->pool_mutex);
    // Executors are registered at the head of the list: the head is read
    // under its lock, as the runs read it.
    pthread_mutex_lock(&d->executor_mutex);
    cmar_executor* first = d->executors;
    pthread_mutex_unlock(&d->executor_mutex);
    for (cmar_executor* executor = first; executor != nullptr; executor = executor->next) {
        // Pops from the live list until it is empty, so a job that reaches this executor while
        // others are being completed ends with the same status.
        while (cutils_list_node* node = cutils_list_pop_front(&executor->pending)) {
            cmar_job* job = CONTAINER_OF(node, cmar_job, link);
            if (executor == d->gpu) {
                cmar_gpu_drop_pending(job);
            }
            cmar_job_complete(job, status);
        }
    }
}

// Notes the records that matter once a loss has failed every job: the
// kernel leaving.  Signals read here belong to tokens the loss completed
// already, and a token may be handed out again once its job ended.
void drop_stale_records_locked(cmar_context* d, server_state* state)
{
    Kmd::CompletionRecord records[CMAR_KERNEL_EVENTS_PER_READ];
    for (;;) {
        const size_t count = base_event_read(d->context, records, CMAR_KERNEL_EVENTS_PER_READ);
        for (size_t i = 0; i < count; ++i) {
            if (records[i].kind == 4) {
                state->leaving = true;
            }
        }
        // A short read means the kernel had no more records: 70 waiting records come as 32, 32 and
        // 6, while exactly 64 take a third read that returns none.
        if (count < CMAR_KERNEL_EVENTS_PER_READ) {
            return;
        }
    }
}

// A device loss: every job the device held or was given fails (the job a
// faulted queue was running as the one at fault), then both queues are
// recovered and the device takes work again, so that contexts that had no
// work in flight, and contexts made later, go on drawing.
void handle_device_loss(cmar_context* d, server_state* state)
{
    cctx_context* context = d->context;
    // Held through the whole recovery, so that no thread in cmar_process_deferred runs executors
    // on queues that are being reset.
    pthread_mutex_lock(&d->processing_mutex);
    pthread_mutex_lock(&d->pool_mutex);
    d->guilty_token = 0;
    // The first lost queue names the guilty token and later ones do not replace it. This has to
    // come before the reset, while the queue can still tell what it was running.
    for (cq_queue* queue : context->cq.queues) {
        if (queue != nullptr && d->guilty_token == 0 && cq_queue_is_lost(queue) != 0) {
            d->guilty_token = cq_queue_running_token(queue);
        }
    }
    __atomic_store_n(&context->device_lost, 1, __ATOMIC_RELEASE);
    cq_context_reset(context, Kmd::COMPLETION_KIND_DEVICE_ERROR);
    // The token the reset fired completed its job already.
    if (context->cq.current < CQ_TOKEN_COUNT) {
        cq_token_clear(&context->cq, context->cq.current);
    }
    // fail_jobs_locked takes the pool mutex itself, so it is let go here and taken again for the
    // recovery of the queues.
    pthread_mutex_unlock(&d->pool_mutex);
    fail_jobs_locked(d, CMAR_EVENT_DEVICE_LOST);
    pthread_mutex_lock(&d->pool_mutex);
    for (cq_queue* queue : context->cq.queues) {
        cq_queue_reset_one(queue);
    }
    drop_stale_records_locked(d, state);
    d->guilty_token = 0;
    // Cleared last, once the jobs have failed, the queues are reset and the old records are
    // drained, so that the flag covers every step of the recovery.
    __atomic_store_n(&context->device_lost, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&d->pool_mutex);
    pthread_mutex_unlock(&d->processing_mutex);
}

// Turns kernel records into job completions. The caller must hold neither the pool mutex nor the
// processing mutex, since this takes the first and handle_device_loss takes both.
void read_kernel_events(cmar_context* d, server_state* state)
{
    cctx_context* context = d->context;
    Kmd::CompletionRecord records[CMAR_KERNEL_EVENTS_PER_READ];
    bool lost_now = false;
    pthread_mutex_lock(&d->pool_mutex);
    // With no pooled message free nothing is read, and the records wait for a later turn of the
    // loop.
    if (d->free_count != 0) {
        // A completion post finds no message once the pool is empty, so no more records are read
        // than messages are free: with 10 free at most 10 are read, with 128 free the limit is 32.
        const size_t want = d->free_count < CMAR_KERNEL_EVENTS_PER_READ ? d->free_count : CMAR_KERNEL_EVENTS_PER_READ;
        const size_t count = base_event_read(context, records, want);
        // Completions read with the loss report ran before it: they end
        // their jobs as they would have; the loss ends the rest.
        for (size_t i = 0; i < count; ++i) {
            if (records[i].kind == Kmd::COMPLETION_KIND_SIGNAL) {
                cq_context_slot_query(context, records[i].token);
            } else if (records[i].kind == 4) {
                state->leaving = true;
                // Records after this one in the same read are dropped, but a device error seen
                // before it is still handled below.
                break;
            } else if (records[i].kind == Kmd::COMPLETION_KIND_DEVICE_ERROR) {
                lost_now = true;
            }
        }
    }
    pthread_mutex_unlock(&d->pool_mutex);
    // Handled only after the pool mutex is released, because the loss takes the processing mutex
    // first and the pool mutex inside it; the reverse order could deadlock with a thread that is
    // processing messages.
    if (lost_now) {
        handle_device_loss(d, state);
    }
}

bool all_clients_idle(cmar_context* d)
{
    // One bit for each worker, so three workers give 7. The test for 32 avoids a shift by the full
    // width of the type, which C++ leaves undefined.
    const uint32_t all = d->clients.count >= 32 ? ~0u : (1u << d->clients.count) - 1u;
    return (__atomic_load_n(&d->clients.free_mask, __ATOMIC_ACQUIRE) & all) == all;
}

// Each turn polls, works off the inbox, runs the executors, delivers callbacks, reads kernel
// records and last tests whether to exit. Returning ends the thread, which cmar_stop_server_thread
// joins.
void* cmar_server_main(void* argument)
{
    cmar_context* d = static_cast<cmar_context*>(argument);
    prctl(PR_SET_NAME, "gpu-work-server", 0, 0, 0);
    cq_thread_delivers_completions(1);
    server_state state = {false, false};
    for (;;) {
        // The order matters below: index 0 is the device, 1 the inbox, 2 the retry wake and 3 the
        // callback wake.
        struct pollfd fds[4] = {
            {base_device_fd(d->context), POLLIN, 0},
            {d->fd_inbox, POLLIN, 0},
            {d->fd_wake, POLLIN, 0},
            {d->fd_callbacks, POLLIN, 0},
        };
        const int timeout = __atomic_load_n(&g_poll_timeout_ms, __ATOMIC_ACQUIRE);
        const int polled = poll(fds, 4, timeout);
        bool exit_check = false;
        // An interrupted poll is simply repeated. Any other error leaves nothing to wait on, so
        // the exit test runs even without a stop message.
        if (polled < 0 && errno != EINTR) {
            CDBG_ERROR(CDBG_MODULE_CMAR, "Error polling for CMAR events, error no %d", errno);
            state.leaving = true;
            exit_check = true;
        }
        if (polled >= 0) {
            const bool inbox = (fds[1].revents & POLLIN) != 0;
            const bool wake = (fds[2].revents & POLLIN) != 0;
            // A timeout of 0 or more means an executor asked for a retry earlier, so the executors
            // run now even if the poll just timed out.
            if (inbox || wake || timeout >= 0) {
                pthread_mutex_lock(&d->processing_mutex);
                if (inbox) {
                    pthread_mutex_lock(&d->inbox_mutex);
                    cutils_list taken = {};
                    // The whole list is detached in one step and handled after the inbox mutex is
                    // released; handlers post messages of their own, which need that mutex.
                    if (read_eventfd(d->fd_inbox)) {
                        taken = d->inbox;
                        d->inbox = {};
                        // Messages pushed from now on need a wake of their own.
                        d->inbox_signalled = 0;
                    }
                    pthread_mutex_unlock(&d->inbox_mutex);
                    process_list(d, &taken, &state);
                }
                if (wake) {
                    // This wake carries no message: a thread in cmar_process_deferred had an
                    // executor ask for a retry and leaves it to the server. The read only resets
                    // the count, and the run below does the work.
                    read_eventfd(d->fd_wake);
                }
                const bool retry = run_executors(d);
                __atomic_store_n(&g_poll_timeout_ms, retry ? CMAR_RETRY_MS : -1, __ATOMIC_RELEASE);
                pthread_mutex_unlock(&d->processing_mutex);
                // Runs after the processing mutex is released; a callback that reached
                // cmar_process_deferred would otherwise block on a mutex its own thread holds.
                cmar_deliver_callbacks(d->context);
            }
            if ((fds[0].revents & POLLIN) != 0) {
                read_kernel_events(d, &state);
            }
            if ((fds[3].revents & POLLIN) != 0) {
                read_eventfd(d->fd_callbacks);
                cmar_deliver_callbacks(d->context);
            }
        }
        // A kernel that is leaving does not end the loop by itself: the flag only shortens the
        // exit test, which is reached after a stop message or a failed poll.
        if (!state.stopping && !exit_check) {
            continue;
        }
        pthread_mutex_lock(&d->processing_mutex);
        if (!state.leaving) {
            pthread_mutex_lock(&d->inbox_mutex);
            const bool inbox_busy = d->inbox.first != nullptr;
            pthread_mutex_unlock(&d->inbox_mutex);
            // On an ordinary stop the server goes on serving until no job is outstanding and the
            // inbox is empty, as jobs still running need it for their completions.
            if (__atomic_load_n(&d->outstanding, __ATOMIC_ACQUIRE) > 0 || inbox_busy) {
                pthread_mutex_unlock(&d->processing_mutex);
                continue;
            }
        }
        if (all_clients_idle(d)) {
            pthread_mutex_unlock(&d->processing_mutex);
            cmar_deliver_callbacks(d->context);
            return reinterpret_cast<void*>(1);
        }
        // A worker is still busy, so the loop goes on. Its release posts an idle message that
        // wakes the poll, and the test then runs again without looking at outstanding jobs.
        state.leaving = true;
        state.stopping = true;
        pthread_mutex_unlock(&d->processing_mutex);
    }
}

// Each post of the semaphore is one piece of work; a null function tells the thread to end.
void* cmar_client_main(void* argument)
{
    cmar_client* client = static_cast<cmar_client*>(argument);
    prctl(PR_SET_NAME, "gpu-work-client", 0, 0, 0);
    for (;;) {
        osu_sem_wait(&client->semaphore);
        if (client->work == nullptr) {
            return nullptr;
        }
        // The hint is applied only when it differs from the one the thread already has, which
        // saves the call for runs of similar work.
        if (client->requested_hint != client->applied_hint) {
            osu_thread_apply_hint();
            client->applied_hint = client->requested_hint;
        }
        void* result = client->work(client->argument);
        // The executor is read after the work has run, so cmar_client_release, which clears it,
        // must not be called before this completion is posted.
        const uint64_t payload[5] = {reinterpret_cast<uint64_t>(client->executor), reinterpret_cast<uint64_t>(result),
                                     0, 0, 0};
        cmar_context* d = cmar_context_of(client->executor->context);
        // Waits for a pooled message instead of failing, because a lost completion would leave its
        // job outstanding for good.
        cmar_post_wait(d, CMAR_MSG_COMPLETE, payload, 0);
    }
}

// Ends the workers one by one. Those that never started are skipped, which lets a half-finished
// module start use this too, and each semaphore is destroyed only after the join, when its thread
// can no longer wait on it.
void stop_clients(cmar_context* d)
{
    for (uint32_t i = d->clients.count; i-- > 0;) {
        cmar_client* client = &d->clients.clients[i];
        if (client->started == 0) {
            continue;
        }
        client->work = nullptr;
        sem_post(&client->semaphore);
        pthread_join(client->thread, nullptr);
        sem_destroy(&client->semaphore);
        client->started = 0;
    }
}

void free_messages(cmar_context* d)
{
    while (cutils_list_node* node = cutils_list_pop_front(&d->free_messages)) {
        free(message_of(node));
    }
}

// Undo ladder of module start; `reached` is the last step done.
enum init_step {
    STEP_NONE,
    STEP_SLABS,
    STEP_CLIENT_POOL,
    STEP_EXECUTOR_MUTEX,
    STEP_MESSAGES,
    STEP_POOL_SYNC,
    STEP_QUEUES,
    STEP_CLIENTS,
    STEP_SERVER,
};

// Tears down in the reverse order of set-up, doing each block whose step is at or below the one
// reached. With STEP_MESSAGES, for example, it frees the messages, the executor mutex, the worker
// array and the slabs, and leaves the pool semaphore and mutex alone.
void undo(cmar_context* d, init_step reached)
{
    if (reached >= STEP_SERVER && d->server_started != 0) {
        cmar_stop_server_thread(d->context);
    }
    // The workers go before the mutexes and descriptors below, since a worker finishing its work
    // still posts a completion through them.
    if (reached >= STEP_CLIENTS) {
        stop_clients(d);
    }
    if (reached >= STEP_QUEUES) {
        osu_sync_object_term(&d->delivered);
        pthread_mutex_destroy(&d->callback_mutex);
        close_fd(&d->fd_callbacks, "Failed to close fd to wake backend thread (error %d)");
        close_fd(&d->fd_wake, "Failed to close fd to wake backend thread (error %d)");
        pthread_mutex_destroy(&d->deferred_mutex);
        close_fd(&d->fd_inbox, "Failed to close render list fd for CMAR signal (error %d)");
        pthread_mutex_destroy(&d->inbox_mutex);
        pthread_mutex_destroy(&d->processing_mutex);
        cutils_array_term(&d->scratch);
    }
    if (reached >= STEP_POOL_SYNC) {
        sem_destroy(&d->pool_semaphore);
        pthread_mutex_destroy(&d->pool_mutex);
    }
    if (reached >= STEP_MESSAGES) {
        free_messages(d);
    }
    if (reached >= STEP_EXECUTOR_MUTEX) {
        pthread_mutex_destroy(&d->executor_mutex);
    }
    if (reached >= STEP_CLIENT_POOL) {
        free(d->clients.clients);
        d->clients.clients = nullptr;
    }
    if (reached >= STEP_SLABS) {
        cmem_slab_term(&d->job_slab);
        cmem_slab_term(&d->event_slab);
    }
}

// Starts with a count of zero and is non-blocking, so draining a descriptor cannot stall the
// server.
int make_eventfd(int* fd)
{
    *fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return *fd >= 0 ? 0 : GLES_STATUS_FAILED;
}

// Returns the step to undo from on failure, and STEP_NONE on success. When the scratch array fails
// nothing of this step exists yet, so the step before it is returned.
init_step init_queues(cmar_context* d)
{
    // Zeroed memory would name descriptor 0, which close_fd would then close; -1 marks a
    // descriptor not made.
    d->fd_inbox = d->fd_wake = d->fd_callbacks = -1;
    if (cutils_array_init(&d->scratch, d, sizeof(cmar_dep_link*), kScratchCapacity) != 0) {
        return STEP_POOL_SYNC;
    }
    // The chain stops at the first failure, so nothing after it is made.
    bool ok = pthread_mutex_init(&d->processing_mutex, nullptr) == 0;
    ok = ok && pthread_mutex_init(&d->inbox_mutex, nullptr) == 0;
    ok = ok && make_eventfd(&d->fd_inbox) == 0;
    ok = ok && pthread_mutex_init(&d->deferred_mutex, nullptr) == 0;
    ok = ok && make_eventfd(&d->fd_wake) == 0;
    ok = ok && make_eventfd(&d->fd_callbacks) == 0;
    ok = ok && pthread_mutex_init(&d->callback_mutex, nullptr) == 0;
    ok = ok && osu_sync_object_init(&d->delivered) == 0;
    if (!ok) {
        // Partial set-up: the ladder's step tears down each member, and
        // members never made are zero or -1, which the calls tolerate.
        return STEP_QUEUES;
    }
    osu_sync_object_signal(&d->delivered);
    return STEP_NONE;
}

}  // namespace

// The hooks are read only while a module starts, so a change affects contexts started later and
// not those already running.
void cmar_set_test_hooks(const cmar_test_hooks* hooks)
{
    __atomic_store_n(&g_hooks, hooks, __ATOMIC_RELEASE);
}

// Null before the module has started, after it has ended and for a null context.
cmar_context* cmar_context_of(cctx_context* context)
{
    return context != nullptr ? context->cmar : nullptr;
}

// Returns 1 on success and 0 on failure, unlike the other calls here, where 0 is success. After a
// failure everything made so far is undone and the context has no dispatcher.
int cmar_module_init(cctx_context* context)
{
    // The zeroed memory matters: the lists start out empty, and the flags and pointers that the
    // undo ladder tests start out unset.
    cmar_context* d = static_cast<cmar_context*>(calloc(1, sizeof(cmar_context)));
    if (d == nullptr) {
        return 0;
    }
    d->context = context;
    if (cmem_slab_init(&d->event_slab, context, sizeof(cmar_event), kSlabFlags) != 0) {
        free(d);
        return 0;
    }
    if (cmem_slab_init(&d->job_slab, context, sizeof(cmar_job), kSlabFlags) != 0) {
        cmem_slab_term(&d->event_slab);
        free(d);
        return 0;
    }
    init_step reached = STEP_SLABS;
    // Captures by reference, so it undoes from whatever step has been reached at the time of the
    // call.
    auto fail = [&]() {
        undo(d, reached);
        free(d);
        return 0;
    };
    const long cpus = cpu_count();
    if (cpus <= 0) {
        return fail();
    }
    // One worker for each CPU up to three: two CPUs give two workers, eight give three.
    d->clients.count = cpus < static_cast<long>(CMAR_MAX_CLIENTS) ? static_cast<uint32_t>(cpus) : CMAR_MAX_CLIENTS;
    d->clients.clients = static_cast<cmar_client*>(calloc(d->clients.count, sizeof(cmar_client)));
    if (d->clients.clients == nullptr) {
        return fail();
    }
    reached = STEP_CLIENT_POOL;
    if (pthread_mutex_init(&d->executor_mutex, nullptr) != 0) {
        return fail();
    }
    reached = STEP_EXECUTOR_MUTEX;
    for (uint32_t i = 0; i < CMAR_MESSAGE_POOL; ++i) {
        cmar_message* message = static_cast<cmar_message*>(calloc(1, sizeof(cmar_message)));
        if (message == nullptr) {
            // Set although the pool is incomplete, so that the messages already in the list are
            // freed.
            reached = STEP_MESSAGES;
            return fail();
        }
        cutils_list_push_back(&d->free_messages, &message->link);
    }
    d->free_count = CMAR_MESSAGE_POOL;
    d->allocated_count = CMAR_MESSAGE_POOL;
    reached = STEP_MESSAGES;
    if (pthread_mutex_init(&d->pool_mutex, nullptr) != 0) {
        return fail();
    }
    if (sem_init(&d->pool_semaphore, 0, CMAR_MESSAGE_POOL) != 0) {
        // Destroyed by hand, because STEP_POOL_SYNC covers the mutex and the semaphore together
        // and has not been reached.
        pthread_mutex_destroy(&d->pool_mutex);
        return fail();
    }
    reached = STEP_POOL_SYNC;
    const init_step queues = init_queues(d);
    if (queues != STEP_NONE) {
        reached = queues;
        return fail();
    }
    reached = STEP_QUEUES;
    // Set before any thread starts, as workers find the dispatcher through the context when they
    // post, and the executor registration below is given only the context.
    context->cmar = d;
    d->clients.free_mask = d->clients.count >= 32 ? ~0u : (1u << d->clients.count) - 1u;
    // Set before the loop so that a failure halfway stops the workers already running; the started
    // flag tells them apart from the rest.
    reached = STEP_CLIENTS;
    for (uint32_t i = 0; i < d->clients.count; ++i) {
        cmar_client* client = &d->clients.clients[i];
        client->owner = &d->clients;
        client->index = i;
        if (sem_init(&client->semaphore, 0, 0) != 0) {
            context->cmar = nullptr;
            return fail();
        }
        if (pthread_create(&client->thread, nullptr, cmar_client_main, client) != 0) {
            // The worker is not marked started, so stop_clients would skip its semaphore.
            sem_destroy(&client->semaphore);
            context->cmar = nullptr;
            return fail();
        }
        client->started = 1;
    }
    __atomic_store_n(&d->direct_mode, 0, __ATOMIC_RELEASE);
    const cmar_test_hooks* hooks = __atomic_load_n(&g_hooks, __ATOMIC_ACQUIRE);
    if (hooks != nullptr && hooks->force_direct_mode != 0) {
        d->direct_mode = 1;
    }
    if (pthread_create(&d->server, nullptr, cmar_server_main, d) != 0) {
        context->cmar = nullptr;
        return fail();
    }
    d->server_started = 1;
    reached = STEP_SERVER;
    if (cmar_gpu_executor_register(context) != 0) {
        // Has to come before the context's pointer is cleared, because the stop finds the
        // dispatcher through it. It also clears server_started, so the undo does not try a second
        // stop.
        cmar_stop_server_thread(context);
        context->cmar = nullptr;
        return fail();
    }
    return 1;
}

// Blocks until the server has left, which on an ordinary stop means until no job is outstanding.
// It must not be called on the server thread, which cannot join itself. Repeated calls return at
// once.
void cmar_stop_server_thread(cctx_context* context)
{
    cmar_context* d = cmar_context_of(context);
    if (d == nullptr || d->server_started == 0 || d->stop != 0) {
        return;
    }
    d->stop = 1;
    const uint64_t payload[5] = {};
    cmar_post_wait(d, CMAR_MSG_STOP, payload, 1);
    pthread_join(d->server, nullptr);
    // Cleared only after the join, so cmar_is_server_thread keeps answering correctly on the
    // server while it finishes its last jobs.
    __atomic_store_n(&d->server_started, 0, __ATOMIC_RELEASE);
}

void cmar_module_term(cctx_context* context)
{
    cmar_context* d = cmar_context_of(context);
    if (d == nullptr) {
        return;
    }
    cmar_stop_server_thread(context);
    // Executors go once nothing can run them any more.
    cmar_executor* executor = d->executors;
    d->executors = nullptr;
    while (executor != nullptr) {
        cmar_executor* next = executor->next;
        cmar_executor_destroy(executor);
        executor = next;
    }
    d->gpu = nullptr;
    // Starts below STEP_SERVER because the server has already been stopped above.
    undo(d, STEP_CLIENTS);
    // Messages posted after the server left (none when every job ended).
    cutils_list* lists[2] = {&d->inbox, &d->deferred};
    for (cutils_list* list : lists) {
        while (cutils_list_node* node = cutils_list_pop_front(list)) {
            cmar_message* message = message_of(node);
            if (message->type != CMAR_MSG_JOB_READY && message->type != CMAR_MSG_CLIENT_IDLE) {
                free(message);
            }
        }
    }
    context->cmar = nullptr;
    free(d);
}

// Does not wait for a pooled message, so a completion or stop posted while the pool is empty fails
// with GLES_STATUS_NO_MEMORY. The wake is written only after the pool mutex is released.
int cmar_post(cmar_context* d, uint32_t type, const uint64_t* payload, int direct)
{
    bool signal = false;
    pthread_mutex_lock(&d->pool_mutex);
    const int result = post_locked(d, type, payload, direct, &signal);
    pthread_mutex_unlock(&d->pool_mutex);
    return signal ? signal_inbox(d) : result;
}

// For callers that already hold the pool mutex. It cannot wait for a free message, since returning
// one needs that same mutex.
int cmar_post_locked(cmar_context* d, uint32_t type, const uint64_t* payload, int direct)
{
    bool signal = false;
    const int result = post_locked(d, type, payload, direct, &signal);
    return signal ? signal_inbox(d) : result;
}

// Sleeps until the pool has a message and then posts. The caller must not hold the pool mutex:
// cmar_message_free needs it to return a message. The count is checked again after each wake, as
// another post may have taken the message first.
int cmar_post_wait(cmar_context* d, uint32_t type, const uint64_t* payload, int direct)
{
    pthread_mutex_lock(&d->pool_mutex);
    while (d->free_count == 0) {
        pthread_mutex_unlock(&d->pool_mutex);
        osu_sem_wait(&d->pool_semaphore);
        // The wait took a count that the take below takes again.
        sem_post(&d->pool_semaphore);
        pthread_mutex_lock(&d->pool_mutex);
    }
    bool signal = false;
    const int result = post_locked(d, type, payload, direct, &signal);
    pthread_mutex_unlock(&d->pool_mutex);
    return signal ? signal_inbox(d) : result;
}

void cmar_message_free(cmar_context* d, cmar_message* message)
{
    if (message->type == CMAR_MSG_JOB_READY || message->type == CMAR_MSG_CLIENT_IDLE) {
        return;
    }
    pthread_mutex_lock(&d->pool_mutex);
    // Shrinks the total back to 128 after a burst: with 130 allocated, the next two messages
    // returned are freed and the one after goes back to the pool. It need not be the extra ones
    // that go, since all are allocated alike.
    if (d->allocated_count <= CMAR_MESSAGE_POOL) {
        cutils_list_push_front(&d->free_messages, &message->link);
        ++d->free_count;
        sem_post(&d->pool_semaphore);
    } else {
        free(message);
        --d->allocated_count;
    }
    pthread_mutex_unlock(&d->pool_mutex);
}

// Works off the deferred batches and ready jobs on the calling thread. The caller must not hold
// the processing mutex and the context must have a dispatcher, as neither is checked.
void cmar_process_deferred(cctx_context* context)
{
    cmar_context* d = cmar_context_of(context);
    pthread_mutex_lock(&d->deferred_mutex);
    const bool empty = d->deferred.first == nullptr;
    pthread_mutex_unlock(&d->deferred_mutex);
    // The early return spares callers with nothing deferred from waiting for the processing mutex,
    // which the server may hold for a whole run.
    if (empty) {
        return;
    }
    pthread_mutex_lock(&d->processing_mutex);
    // Handling messages and running executors can defer more messages, so the loop goes on until a
    // take comes back empty.
    for (;;) {
        pthread_mutex_lock(&d->deferred_mutex);
        cutils_list taken = d->deferred;
        d->deferred = {};
        pthread_mutex_unlock(&d->deferred_mutex);
        if (taken.first == nullptr) {
            break;
        }
        process_list(d, &taken, nullptr);
        if (run_executors(d)) {
            // Only the server polls with a timeout, so the retry is left to it: the wake makes it
            // run the executors and set the timeout if they still ask.
            write_eventfd(d->fd_wake);
        }
    }
    pthread_mutex_lock(&d->callback_mutex);
    const bool callbacks = d->callback_queue.first != nullptr;
    pthread_mutex_unlock(&d->callback_mutex);
    // Queued callbacks are left to the server as well, since this thread still holds the
    // processing mutex.
    if (callbacks) {
        write_eventfd(d->fd_callbacks);
    }
    pthread_mutex_unlock(&d->processing_mutex);
}

int cmar_is_server_thread(const cmar_context* d)
{
    // Waiters ask this while another thread may be stopping the server.
    return __atomic_load_n(&d->server_started, __ATOMIC_ACQUIRE) != 0 && pthread_equal(pthread_self(), d->server) != 0;
}

int cmar_direct_mode(const cmar_context* d)
{
    return __atomic_load_n(&d->direct_mode, __ATOMIC_ACQUIRE);
}

// Returns null when no worker is free. The mask is read and cleared in two steps, so calls for one
// context must come one at a time, as they do from an executor's run under the processing mutex.
cmar_client* cmar_client_acquire(cmar_executor* executor)
{
    cmar_context* d = cmar_context_of(executor->context);
    if (d == nullptr || d->clients.clients == nullptr) {
        return nullptr;
    }
    const uint32_t mask = __atomic_load_n(&d->clients.free_mask, __ATOMIC_ACQUIRE);
    if (mask == 0) {
        return nullptr;
    }
    // Takes the highest free worker: a mask of 5 has 29 leading zeros, which gives index 2 and
    // leaves a mask of 1. The zero test above is needed because the builtin is undefined for 0.
    const uint32_t index = 31u - static_cast<uint32_t>(__builtin_clz(mask));
    __atomic_and_fetch(&d->clients.free_mask, ~(1u << index), __ATOMIC_ACQ_REL);
    cmar_client* client = &d->clients.clients[index];
    client->executor = executor;
    return client;
}

// The fields must be set before the semaphore is posted, as the worker reads them once it wakes.
// The semaphore counts, so a start made before the worker is back at its wait is not lost.
void cmar_client_start(cmar_client* client, void* (*function)(void*), void* argument, uint32_t hint)
{
    client->work = function;
    client->argument = argument;
    client->requested_hint = hint;
    sem_post(&client->semaphore);
}

// The worker becomes free only when the server handles the idle message, not on return. The
// message is embedded in the worker, so each acquire allows one release, and the caller must not
// touch the worker afterwards.
void cmar_client_release(cmar_client* client)
{
    cmar_context* d = cmar_context_of(client->executor->context);
    client->executor = nullptr;
    client->work = nullptr;
    client->argument = nullptr;
    const uint64_t payload[5] = {reinterpret_cast<uint64_t>(client), 0, 0, 0, 0};
    cmar_post(d, CMAR_MSG_CLIENT_IDLE, payload, 1);
}

void cmar_set_notify_callback(cctx_context* context, uint32_t slot, uint32_t index, cmar_notify_fn function)
{
    cmar_context* d = cmar_context_of(context);
    if (d == nullptr || slot >= CMAR_NOTIFY_SLOTS || index >= 3) {
        return;
    }
    pthread_mutex_lock(&d->executor_mutex);
    // Three entries for each slot: slot 2 with index 1 is entry 7.
    d->notify[slot * 3 + index] = function;
    pthread_mutex_unlock(&d->executor_mutex);
}

// Calls the registered function for each non-null slot, looking at the first seven only. The index
// is not checked here and must be 0 to 2.
void cmar_notify(cctx_context* context, void* const* slots, uint32_t index)
{
    cmar_context* d = cmar_context_of(context);
    for (uint32_t slot = 0; slot < CMAR_NOTIFY_SLOTS; ++slot) {
        if (slots[slot] == nullptr) {
            continue;
        }
        pthread_mutex_lock(&d->executor_mutex);
        cmar_notify_fn function = d->notify[slot * 3 + index];
        // Released before the call, so that the function may itself register callbacks.
        pthread_mutex_unlock(&d->executor_mutex);
        if (function != nullptr) {
            function(slots[slot]);
        }
    }
}

namespace {

// Reads one pool counter under its mutex; the value may already have changed when the caller sees
// it.
uint32_t pool_read(cctx_context* context, uint32_t cmar_context::*member)
{
    cmar_context* d = cmar_context_of(context);
    pthread_mutex_lock(&d->pool_mutex);
    const uint32_t value = d->*member;
    pthread_mutex_unlock(&d->pool_mutex);
    return value;
}

}  // namespace

uint32_t cmar_message_pool_free(cctx_context* context)
{
    return pool_read(context, &cmar_context::free_count);
}

// Goes above 128 while messages allocated beyond the pool are in use.
uint32_t cmar_message_pool_allocated(cctx_context* context)
{
    return pool_read(context, &cmar_context::allocated_count);
}

uint32_t cmar_client_count(cctx_context* context)
{
    cmar_context* d = cmar_context_of(context);
    return d != nullptr ? d->clients.count : 0;
}

// Needs a context with a dispatcher, whereas cmar_client_count answers 0 without one.
int32_t cmar_outstanding_jobs(cctx_context* context)
{
    return __atomic_load_n(&cmar_context_of(context)->outstanding, __ATOMIC_ACQUIRE);
}
