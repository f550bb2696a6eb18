// CMAR, the job dispatcher of libzentgl: events whose status counts down
// from queued to complete, queues that batch jobs and retire them in order,
// jobs with their dependencies, executors that run them (the GPU executor
// submits command records to the command queues), and the per-context
// server thread with its worker threads and message pool.
#ifndef GLES_CFRAME_CMAR_H
#define GLES_CFRAME_CMAR_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#include "gles/base/base_kmd.h"
#include "gles/base/cmem.h"
#include "gles/base/cq.h"
#include "gles/base/cutils.h"
#include "gles/base/cutils_bits.h"
#include "gles/base/osu.h"

struct cctx_context;
struct cmar_job;
struct cmar_queue;
struct cmar_executor;
struct cmar_context;

// Event statuses; below 0 a failure.
enum : int32_t {
    CMAR_EVENT_QUEUED = 3,
    CMAR_EVENT_SUBMITTED = 2,
    CMAR_EVENT_RUNNING = 1,
    CMAR_EVENT_COMPLETE = 0,
    // A job that could not be submitted, or whose render list ran short of
    // memory; the GL side reads it as host memory running out.
    CMAR_EVENT_FAILED = -1,
    // A job whose GPU memory ran out.
    CMAR_EVENT_OUT_OF_GPU_MEMORY = -2,
    CMAR_EVENT_DEPENDENCY_FAILED = -3,
    CMAR_EVENT_UNKNOWN_KIND = -4,
    // What every outstanding job completes with once the device is lost.
    CMAR_EVENT_DEVICE_LOST = -5,
    CMAR_EVENT_PENDING_NONE = 4,
};

// How a device loss ended a GPU job: the job a faulted queue was running,
// or one that only had work on the device with it.
enum : uint8_t {
    CMAR_LOSS_NONE = 0,
    CMAR_LOSS_AT_FAULT = 1,
    CMAR_LOSS_BYSTANDER = 2,
};

// Event-list flags: 1 fails the waiting job when the event fails; 2 marks
// an internal wait that only orders.
enum : uint8_t {
    CMAR_WAIT_ORDER = 0,
    CMAR_WAIT_PROPAGATE = 1,
    CMAR_WAIT_INTERNAL = 2,
};

#define CMAR_INLINE_CALLBACKS 4u
#define CMAR_INLINE_DELIVERIES 3u
#define CMAR_SIGNAL_SLOTS 8u
#define CMAR_NOTIFY_SLOTS 7u
#define CMAR_INLINE_LINKS 47u
#define CMAR_MESSAGE_POOL 128u
// Posts of batches and user statuses leave this many pooled messages for
// completions and the stop message.
#define CMAR_MESSAGE_RESERVE 36u
#define CMAR_MAX_CLIENTS 3u
#define CMAR_KERNEL_EVENTS_PER_READ 32u
#define CMAR_RETRY_MS 500
#define CMAR_COMMAND_NO_QUEUE_FAIL 0x80000010u
#define CMAR_SLOT3_SAME_EXECUTOR_CPU_WAIT 526u
#define CMAR_SLOT4_NO_QUEUE_FAIL 524u
#define CMAR_QUEUE_OUT_OF_ORDER 1u
#define CMAR_QUEUE_PROFILING 2u

typedef void (*cmar_callback_fn)(void* first, int32_t status, void* user_data);

struct cmar_callback_record {
    cutils_list_node link;
    cmar_callback_fn function;
    void* first;
    void* user_data;
};

struct cmar_event;

struct cmar_delivery {
    cutils_list_node link;
    cutils_list records;
    int32_t status;
    cmar_event* owner;  // null while free
};

struct cmar_event {
    cutils_list_node link;
    cctx_context* owner;
    cmar_job* job;
    void (*destroy)(void* self);
    int32_t reference_count;  // atomic
    osu_sync_object sync;
    cutils_list callbacks[3];  // indexed by status 0..2
    pthread_mutex_t mutex;
    cutils_list waiters;
    int32_t status;
    int32_t pending_status;
    uint8_t user;
    uint8_t inline_used;
    cmar_callback_record inline_records[CMAR_INLINE_CALLBACKS];
    cmar_delivery deliveries[CMAR_INLINE_DELIVERIES];
    uint64_t times[4];  // queued, submitted, started, ended
    cmar_event* forward;
    uint32_t frame_number;
};

struct cmar_event_list_entry {
    cmar_event* event;
    uint8_t flag;
};

struct cmar_event_list {
    void (*destroy)(void* self);
    int32_t reference_count;  // atomic
    cmar_context* dispatcher;
    cutils_array entries;
};

struct cmar_signal_set {
    void (*destroy)(void* self);
    int32_t reference_count;  // atomic
    void* slots[CMAR_SIGNAL_SLOTS];
};

struct cmar_callback_entry {
    cmar_callback_fn function;
    uint32_t when;
    void* user_data;
};

struct cmar_callback_list {
    void (*destroy)(void* self);
    int32_t reference_count;  // atomic
    cctx_context* context;
    cutils_array entries;
};

// Messages.
enum : uint32_t {
    CMAR_MSG_BATCH = 0,
    CMAR_MSG_COMPLETE = 1,
    CMAR_MSG_JOB_READY = 2,
    CMAR_MSG_CLIENT_IDLE = 3,
    CMAR_MSG_USER_STATUS = 4,
    CMAR_MSG_STOP = 5,
};

struct cmar_message {
    cutils_list_node link;
    uint32_t type;
    uint64_t payload[5];
};

// Dependencies.
struct cmar_dep_block;

struct cmar_dep_link {
    cutils_list_node link;  // in the waited event's waiter list
    cmar_dep_block* block;
    cmar_job* job;
    cmar_event* event;
    uint8_t flag;
};

struct cmar_dep_block {
    cmar_dep_block* next;
    uint8_t heap;
    uint16_t count;
    cmar_dep_link* links;
};

// The payload of a GPU job.
struct cmar_gpu_payload {
    uint32_t kind;  // 0 command records, 1 native fence operation
    uint32_t high_priority;
    cq_queue* queue;
    cq_command* commands;
    uint32_t command_count;
    uint32_t wait_flags;
    cq_event* event;
    const uint64_t* const* start_marker;
    const uint64_t* const* end_marker;
    cq_event* fence_source;
    void** slot_arrays[2];  // the job's own slots, then an extra array
    uint32_t slot_array_count;
    cmem_linear_mark* sync_start;
    cmem_linear_mark* sync_end;
    const uint64_t* calibration[2];  // {CPU ns, GPU timestamp}
    // The job chain the commands run, when known: logged when the job faults.
    uint64_t chain;
    // How far a run got before it asked for a retry: 1 the completion
    // callback is registered, 2 the kernel has the dependency list, 3 the
    // commands are on the queue.  A retry resumes there, so that nothing
    // is registered or submitted twice.
    uint8_t run_step;
    // How a device loss ended the job (CMAR_LOSS_*), set when its token
    // completes during the loss.
    uint8_t loss;
};

// Slot-2 fence operation record.
struct cmar_fence_op {
    base_fence* fence;
    uint8_t operation;  // 1 signal a new fence, 2 wait on an imported one
    cmar_gpu_payload payload;
};

// Slot 3 to 6 records: C-allocated, taken over by the job and freed when
// it completes.  Each ends in the area where the executor's payload lives;
// the highest slot present gives the job its payload.
struct cmar_code_record {  // slot 3
    void* data;
    uint16_t code;
    cmar_gpu_payload payload;
};
struct cmar_slot4_record {
    uint16_t code;
    cmar_gpu_payload payload;
};
struct cmar_slot5_record {
    uint64_t words[5];
    cmar_gpu_payload payload;
};
struct cmar_value_record {  // slot 6
    uint32_t value;
    cmar_gpu_payload payload;
};
// The codes the code-carrying submissions store in slot 3; no executor of
// this driver reads them.
#define CMAR_SUBMIT_CODE_FIRST 517u
#define CMAR_SUBMIT_CODE_LAST 519u

struct cmar_job {
    cutils_list_node link;
    struct cmar_batch* batch;
    cmar_event* event;
    cmar_executor* executor;
    void* payload;
    pthread_mutex_t mutex;
    int32_t pending;  // atomic
    cmar_dep_block* blocks;
    cmar_message message;
    uint32_t command;
    cmar_queue* queue;
    uint8_t kind;
    uint8_t failed;
    uint8_t pooled;
    uint8_t direct_payload;
    uint8_t fence_signal;
    uint8_t made_ready;
    cmar_dep_block inline_block;
    cmar_dep_link inline_links[CMAR_INLINE_LINKS];
    void* slots[CMAR_SIGNAL_SLOTS];
    cmar_gpu_payload gpu;
    cq_command gpu_command;
};

struct cmar_batch {
    cutils_list_node link;
    cmar_queue* queue;
    cutils_list events;
    pthread_mutex_t mutex;
    cmem_linear_mark* block;
    struct cmem_chunk_set* chunk_lists[7];
    uint64_t fill_address;
    uint32_t fill_size;
};

struct cmar_queue {
    void (*destroy_outer)(void* self);
    int32_t outer_count;  // atomic
    void (*destroy_inner)(void* self);
    int32_t inner_count;  // atomic
    cctx_context* context;
    uint8_t state;
    uint8_t priority;
    uint32_t mode;
    cmar_batch* batch;
    cmem_linear_mark* block;
    cmem_linear linear;
    pthread_mutex_t mutex;
    cutils_list in_flight;
    void* owner;
    cmar_event* last_event;
    uint32_t failed;  // atomic
};

// Executors.
typedef int (*cmar_executor_init_fn)(cctx_context* context, void** user_data, cmar_executor* executor);
typedef void (*cmar_executor_term_fn)(void* user_data, cmar_executor* executor);
typedef int (*cmar_executor_run_fn)(cmar_executor* executor, cutils_list* pending);
typedef void (*cmar_executor_complete_fn)(cmar_executor* executor, void* result);
typedef int (*cmar_executor_batch_fn)(cmar_executor* executor, cmar_batch* batch, cmar_job* job);
typedef int (*cmar_executor_accept_fn)(cmar_executor* executor, cmar_job* job);
typedef void* (*cmar_payload_map_fn)(void* payload);

struct cmar_executor_ops {
    cmar_executor_init_fn init;
    cmar_executor_term_fn term;
    cmar_executor_run_fn run;
    cmar_executor_complete_fn complete;
    cmar_executor_batch_fn batch;
    cmar_executor_accept_fn profiling_accept;
};

struct cmar_executor {
    cmar_executor* next;
    cctx_context* context;
    void* user_data;
    cmar_executor_run_fn run;
    cmar_executor_complete_fn complete;
    cmar_executor_term_fn term;
    cmar_executor_batch_fn batch;
    cmar_executor_accept_fn profiling_accept;
    cmar_payload_map_fn map_first;
    cmar_payload_map_fn map_second;
    void* owner;
    cutils_list pending;
};

// Worker threads.
struct cmar_client_pool;

struct cmar_client {
    cmar_client_pool* owner;
    cmar_executor* executor;
    pthread_t thread;
    uint32_t index;
    sem_t semaphore;
    void* (*work)(void* argument);
    void* argument;
    uint32_t requested_hint;
    uint32_t applied_hint;
    cmar_message message;
    uint8_t started;
};

struct cmar_client_pool {
    uint32_t count;
    uint32_t free_mask;  // atomic
    cmar_client* clients;
};

typedef void (*cmar_notify_fn)(void* record);

// The dispatcher context of one driver context.
struct cmar_context {
    cctx_context* context;
    uint8_t stop;
    cmar_executor* executors;
    pthread_mutex_t executor_mutex;
    cmem_slab event_slab;
    cmem_slab job_slab;
    pthread_t server;
    uint8_t server_started;  // atomic once the server runs
    uint8_t direct_mode;  // atomic
    int fd_inbox;
    int fd_wake;
    int fd_callbacks;
    cutils_list inbox;
    pthread_mutex_t inbox_mutex;
    // Set (under the inbox mutex) by the post that owes the server a write
    // of the inbox eventfd, cleared when the server takes the inbox.
    uint8_t inbox_signalled;
    cutils_list deferred;
    pthread_mutex_t deferred_mutex;
    cutils_list free_messages;
    uint32_t free_count;
    sem_t pool_semaphore;
    uint32_t allocated_count;
    pthread_mutex_t pool_mutex;
    pthread_mutex_t processing_mutex;
    cutils_array scratch;
    int32_t outstanding;  // atomic
    cmar_notify_fn notify[CMAR_NOTIFY_SLOTS * 3];
    cutils_list callback_queue;
    pthread_mutex_t callback_mutex;
    osu_sync_object delivered;
    cmar_client_pool clients;
    cmar_executor* gpu;
    uint8_t leaving;
    uint8_t stopping;  // atomic: the server thread has taken the stop message
    // While a device loss is handled: the token of the job a faulted queue
    // was running (0 none), so that its job alone reports the fault as its
    // own; the pool mutex guards it.
    uint32_t guilty_token;
};

// Test hooks: a CPU count to use instead of the machine's, and a forced
// direct-processing mode, so both paths can be tested on any machine.
struct cmar_test_hooks {
    long (*cpu_count)(void);
    int force_direct_mode;
};
void cmar_set_test_hooks(const cmar_test_hooks* hooks);

// Module.
int cmar_module_init(cctx_context* context);
void cmar_module_term(cctx_context* context);
cmar_context* cmar_context_of(cctx_context* context);
void cmar_stop_server_thread(cctx_context* context);

// Events.
cmar_event* cmar_event_create(cctx_context* context);
cmar_event* cmar_event_create_for_job(cctx_context* context, cmar_job* job);
void cmar_event_retain(cmar_event* event);
void cmar_event_release(cmar_event* event);
typedef void (*cmar_event_callback)(cmar_event* event, int32_t status, void* data);
int cmar_event_add_callback(cmar_event* event, cmar_event_callback function, void* user_data, int32_t status);
int cmar_event_add_callback_data(cmar_event* event, cmar_callback_fn function, void* first, void* user_data,
                                 int32_t status);
int cmar_event_set_status(cmar_event* event, int32_t status);
// The failed status of an event whose job ended with a nonzero GL status:
// out of GPU memory for GLES_STATUS_GPU_MEMORY, else failed.
int32_t cmar_event_failure_of(int status);
int cmar_event_update_status(cmar_event* event, int32_t status, int defer, int direct);
int cmar_event_set_user_status(cmar_event* event, int32_t status);
void cmar_event_mark_running(cmar_job* job);
int cmar_event_forward(cmar_event* event, cmar_event* target);
int32_t cmar_event_wait(cmar_event* event);
int cmar_event_wait_timeout(cmar_event* event, int32_t* status, uint64_t timeout_ns);
int32_t cmar_events_wait(uint32_t count, cmar_event* const* events);
uint64_t* cmar_event_profiling_times(cmar_event* event);
int32_t cmar_event_status(cmar_event* event);
// 1 while the event has neither completed nor had its pending status
// settled, read together under the event's mutex.
int cmar_event_is_pending(cmar_event* event);
void cmar_deliver_callbacks(cctx_context* context);

// Event lists and signal sets.
cmar_event_list* cmar_event_list_create(cctx_context* context);
int cmar_event_list_add(cmar_event_list* list, cmar_event* event, uint8_t flag);
int cmar_event_list_append(cmar_event_list* list, const cmar_event_list* other);
void cmar_event_list_clear(cmar_event_list* list);
void cmar_event_list_release(cmar_event_list* list);
uint32_t cmar_event_list_count(const cmar_event_list* list);
const cmar_event_list_entry* cmar_event_list_entries(const cmar_event_list* list);

cmar_signal_set* cmar_signal_set_create(void);
int cmar_signal_set_store(cmar_signal_set* set, uint32_t slot, void* pointer);
void cmar_signal_set_clear(cmar_signal_set* set);
void cmar_signal_set_release(cmar_signal_set* set);

// Callback lists.
cmar_callback_list* cmar_callback_list_create(cctx_context* context);
int cmar_callback_list_add(cmar_callback_list* list, uint32_t when, cmar_callback_fn function, void* user_data);
void cmar_callback_list_clear(cmar_callback_list* list);
void cmar_callback_list_release(cmar_callback_list* list);
int cmar_callback_list_register(cmar_event* event, const cmar_callback_list* list);

// Queues.
cmar_queue* cmar_queue_create(cctx_context* context, uint32_t mode, void* owner);
void cmar_queue_retain(cmar_queue* queue);
void cmar_queue_release(cmar_queue* queue);
int cmar_queue_flush(cmar_queue* queue);
int cmar_queue_flush_direct(cmar_queue* queue, int direct);
int32_t cmar_queue_finish(cmar_queue* queue);
int cmar_queue_set_priority(cmar_queue* queue, uint8_t priority);
void* cmar_queue_alloc(cmar_queue* queue, uint64_t size);
uint32_t cmar_queue_failed(cmar_queue* queue);
void cmar_queue_set_state(cmar_queue* queue, uint8_t state);
int cmar_queue_enqueue_job(cmar_queue* queue, cmar_job* job, cmar_executor* executor, void* payload,
                           cmar_event** out_event);
void cmar_queue_retire(cmar_queue* queue);
void cmar_batch_handle(cmar_context* dispatcher, cmar_batch* batch);

// Jobs.
int cmar_job_submit(cmar_queue* queue, cmar_executor* executor, void* payload, const cmar_event_list* waits,
                    const cmar_callback_list* callbacks, const cmar_signal_set* signals, cmar_event** out_event);
// cmar_job_submit with the wait list given as entries {event, flag}.
int cmar_job_submit_events(cmar_queue* queue, cmar_executor* executor, void* payload, uint32_t wait_count,
                           const cmar_event_list_entry* waits, const cmar_callback_list* callbacks,
                           const cmar_signal_set* signals, cmar_event** out_event);
// A job carrying data and one of the codes 517 to 519 in slot 3 (3 for
// any other code).
int cmar_job_submit_code(cmar_queue* queue, cmar_executor* executor, const cmar_callback_list* callbacks,
                         const cmar_event_list* waits, void* data, uint16_t code, cmar_event** out_event);
// A job carrying five caller words in slot 5, or one value in slot 6.
int cmar_job_submit_slot5(cmar_queue* queue, cmar_executor* executor, const cmar_callback_list* callbacks,
                          const cmar_event_list* waits, const uint64_t words[5], cmar_event** out_event);
int cmar_job_submit_value(cmar_queue* queue, cmar_executor* executor, const cmar_callback_list* callbacks,
                          const cmar_event_list* waits, uint32_t value, cmar_event** out_event);
// A GPU job that waits on the GPU for a command-queue event (after the
// wait event, when given, has finished) and then signals its own; the
// command-queue event is held until the job completes.
int cmar_enqueue_wait_cq_event(cmar_executor* executor, cmar_queue* queue, cq_event* cq_wait, cmar_event* wait,
                               cmar_event** out_event);
int cmar_queue_enqueue(cmar_queue* queue, cmar_executor* executor, uint32_t count, cmar_event* const* events,
                       const cmar_callback_list* callbacks, cmar_event** out_event, uint8_t flag);
int cmar_enqueue_barrier(cmar_queue* queue, uint32_t count, cmar_event* const* events,
                         const cmar_callback_list* callbacks, cmar_event** out_event);
int cmar_enqueue_marker(cmar_queue* queue, uint32_t count, cmar_event* const* events,
                        const cmar_callback_list* callbacks, cmar_event** out_event);
int cmar_job_add_dependencies(cmar_job* job, uint32_t count, cmar_event* const* events, uint8_t flag);
void cmar_job_release_dependency(cmar_job* job, int direct);
void cmar_job_release_dependency_here(cmar_job* job);
void cmar_job_retire_dependencies(cmar_job* job);
void cmar_job_drop_dependencies(cmar_job* job);
void cmar_job_collapse_dependencies(cmar_job* job);
void cmar_job_complete(cmar_job* job, int32_t status);
void cmar_event_complete_job(cmar_event* event, int32_t status);
// A CPU executor took the job: with 0 its event goes RUNNING and the job
// completes later through the executor's complete operation; any other
// status is a launch that failed and completes the job at once.
void cmar_job_launched(cmar_job* job, int32_t status);
void* cmar_job_payload(cmar_job* job);
void* cmar_job_payload_alt(cmar_job* job);
// 1 when the job carries a fence record (slot 2) and runs on it.
int cmar_job_is_fence_job(const cmar_job* job);
// 1 when the job's slot-3 code keeps its dependants on the same GPU
// executor waiting on the CPU side until it completes.
inline int cmar_job_keeps_cpu_wait(const cmar_job* job)
{
    const cmar_code_record* record = static_cast<const cmar_code_record*>(job->slots[3]);
    return record != nullptr && record->code == CMAR_SLOT3_SAME_EXECUTOR_CPU_WAIT ? 1 : 0;
}
void cmar_job_ready(cmar_context* dispatcher, cmar_job* job);

// Dispatcher messages and threads.
int cmar_post(cmar_context* dispatcher, uint32_t type, const uint64_t* payload, int direct);
int cmar_post_locked(cmar_context* dispatcher, uint32_t type, const uint64_t* payload, int direct);
int cmar_post_wait(cmar_context* dispatcher, uint32_t type, const uint64_t* payload, int direct);
void cmar_message_free(cmar_context* dispatcher, cmar_message* message);
void cmar_process_deferred(cctx_context* context);
int cmar_is_server_thread(const cmar_context* dispatcher);
int cmar_direct_mode(const cmar_context* dispatcher);
cmar_client* cmar_client_acquire(cmar_executor* executor);
void cmar_client_start(cmar_client* client, void* (*function)(void*), void* argument, uint32_t hint);
void cmar_client_release(cmar_client* client);
// The same three under the names the CPU executors of other modules use.
inline cmar_client* cmar_client_thread_take(cmar_executor* executor)
{
    return cmar_client_acquire(executor);
}
inline void cmar_client_thread_post(cmar_client* client, void* (*function)(void*), void* argument, uint32_t hint)
{
    cmar_client_start(client, function, argument, hint);
}
inline void cmar_client_thread_release(cmar_client* client)
{
    cmar_client_release(client);
}
void cmar_set_notify_callback(cctx_context* context, uint32_t slot, uint32_t index, cmar_notify_fn function);
void cmar_notify(cctx_context* context, void* const* slots, uint32_t index);
uint32_t cmar_message_pool_free(cctx_context* context);
uint32_t cmar_message_pool_allocated(cctx_context* context);
uint32_t cmar_client_count(cctx_context* context);
int32_t cmar_outstanding_jobs(cctx_context* context);

// Executors.
cmar_executor* cmar_executor_create(cctx_context* context, cmar_executor_init_fn init, cmar_executor_term_fn term,
                                    cmar_executor_run_fn run, cmar_executor_complete_fn complete,
                                    cmar_executor_batch_fn batch, cmar_executor_accept_fn accept,
                                    cmar_payload_map_fn first, cmar_payload_map_fn second, void* owner);
// What other modules register their executors with: init, term, run
// (dispatch), complete (cleanup), then the optional operations.
inline cmar_executor* cmar_executor_register(cctx_context* context, cmar_executor_init_fn init,
                                             cmar_executor_term_fn term, cmar_executor_run_fn run,
                                             cmar_executor_complete_fn complete, cmar_executor_batch_fn batch,
                                             cmar_executor_accept_fn accept, cmar_payload_map_fn first,
                                             cmar_payload_map_fn second, void* owner)
{
    return cmar_executor_create(context, init, term, run, complete, batch, accept, first, second, owner);
}
cmar_executor* cmar_register_executor_ops(cctx_context* context, const cmar_executor_ops* ops, void* owner);
void cmar_executor_destroy(cmar_executor* executor);
void* cmar_executor_user_data(cmar_executor* executor);
cctx_context* cmar_executor_context(cmar_executor* executor);
cmar_executor* cmar_gpu_executor(cctx_context* context);
// Registers the context's GPU executor (module start).
int cmar_gpu_executor_register(cctx_context* context);
int cmar_gpu_payload_init(cctx_context* context, cmar_gpu_payload* payload, cq_command* command,
                          uint32_t high_priority);
// The payload of a job that waits on the GPU for cq_wait and then signals
// its own command-queue event.
int cmar_gpu_payload_init_wait(cctx_context* context, cmar_gpu_payload* payload, cq_event* cq_wait,
                               uint32_t high_priority);
void cmar_gpu_cq_done(void* event);
// Drops what a GPU job still pending in its executor holds when the device
// ends it without a run: its command-queue event was never queued, so its
// token never fires. Takes the pool mutex: the caller must not hold it.
void cmar_gpu_drop_pending(cmar_job* job);
uint64_t cmar_gpu_frequency(uint64_t c0, uint64_t g0, uint64_t c1, uint64_t g1);
uint64_t cmar_gpu_to_cpu_time(uint64_t value, uint64_t c0, uint64_t g0, uint64_t frequency);

uint64_t cmar_raw_clock_ns(void);

#endif
