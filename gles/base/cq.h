// CQ: the command queues through which job dispatch hands work to the
// GPU's command-queue front end without a kernel call per job.  Each driver
// context owns one cq_context: two kernel queues (kinds 0 and 1) with
// 4096-entry rings of 32-byte commands shared with the kernel, completion
// tokens 1..4095, a semaphore area of 8-byte slots that signal and wait
// commands act on, and reference-counted events.
#ifndef GLES_BASE_CQ_H
#define GLES_BASE_CQ_H

#include <pthread.h>
#include <stdint.h>

#include "gles/base/cmem.h"
#include "gles/base/cutils.h"
#include "gles/base/osu.h"
#include "platform/uapi/gles_queue_command.h"
#include "platform/uapi/gles_queue_record.h"

struct cctx_context;

#define CQ_TOKEN_COUNT 4096u
#define CQ_RING_SLOTS Kmd::GLES_RING_ENTRIES
#define CQ_RING_BYTES 0x20000u
#define CQ_SEM_AREA_BYTES 0x40000u
#define CQ_SEM_SLOT_COUNT 8192u
#define CQ_SEM_FREE_PATTERN 0x55aa55aaaa55aa55ull
#define CQ_SEM_VALUE_BASE 0x3230303730383133ull
#define CQ_SMALL_BUFFER_BYTES 8192u
#define CQ_LARGE_BUFFER_BYTES 570944u
#define CQ_PIPE_NONE 5u

// Control page offsets.
#define CQ_CTRL_SMALL_BUFFER 0u
#define CQ_CTRL_RING 8u
#define CQ_CTRL_ENTRIES 16u
#define CQ_CTRL_WRITE_INDEX 20u
#define CQ_CTRL_READ_INDEX 24u
#define CQ_CTRL_KIND 28u
#define CQ_CTRL_REGIONS 64u


enum {
    CQ_OK = GLES_STATUS_OK,
    CQ_FAILED = GLES_STATUS_FAILED,
    CQ_BAD = GLES_STATUS_BAD_OBJECT,
};

typedef void (*cq_callback)(void* user_data);

struct cq_callback_node {
    cutils_list_node link;
    cq_callback callback;
    void* user_data;
};

struct cq_stack {
    pthread_mutex_t mutex;
    uint32_t capacity;
    uint32_t count;
    uint64_t* items;
};

struct cq_token_table;

struct cq_token_slot {
    void (*release)(cq_token_slot* slot);
    int32_t refs;  // atomic
    cutils_list callbacks;  // most recently added first
    uint32_t index;
    cq_token_table* table;
};

struct cq_token_table {
    uint32_t slot_count;
    cq_stack free;
    cq_token_slot* slots;
};

struct cq_sem_area {
    cq_stack free;
    uint32_t value_serial;  // atomic
    uint8_t* cpu;
    uint32_t size;
    uint32_t slot_count;
    cctx_context* context;
};

struct cq_slot {
    uint8_t used;
    uint64_t target;
    uint64_t value;
    uint32_t kind;  // 0 submission, 1 export, 2 attach
};

struct cq_context;

struct cq_queue {
    cq_context* owner;
    pthread_mutex_t mutex;
    uint32_t ring_entries;
    uint32_t write_index;
    uint32_t queue_id;
    uint8_t* control;
    uint8_t* ring;
    uint8_t* small_buffer;
    uint8_t* large_buffer;
    cctx_context* context;
    cmem_handle small_handle;
    cmem_handle large_handle;
    const uint8_t* status;
    uint32_t reset_state;
};

struct cq_context {
    int32_t state;
    int32_t refs;  // atomic
    cmem_heap heap;
    cmem_handle_slab record_slab;
    cq_token_table tokens;
    cq_sem_area sem;
    uint32_t event_serial;  // atomic
    cq_queue* queues[2];
    const uint8_t* status_page;
    uint8_t active;  // atomic: the device-loss reader clears it beside the submitters
    uint32_t current;
    cq_slot slots[CQ_TOKEN_COUNT];
    uint32_t token_waits;  // atomic: tries made while no token was free
};

// One ring command; its fields are those of Kmd::GLES_CMD_*.
struct cq_command {
    uint8_t bytes[Kmd::GLES_CMD_BYTES];
};

struct cq_event {
    cctx_context* context;
    cq_context* cq;
    void (*destroy)(cq_event* event);
    int32_t refs;  // atomic
    cmem_slab_handle records[2];
    int32_t flags;
    uint32_t serial;
    int32_t fd;
    osu_sync_object sync;
    uint32_t token;
    uint64_t slot;
    uint64_t value;
    cutils_list callbacks;  // most recently added first
};

// Stacks.
int cq_stack_init(cq_stack* stack, uint32_t capacity);
void cq_stack_term(cq_stack* stack);
int cq_stack_push(cq_stack* stack, uint64_t item);
int cq_stack_pop(cq_stack* stack, uint64_t* item);

// Context.
cq_context* cq_context_acquire(cctx_context* context);
void cq_context_release(cq_context* cq);
int cq_queues_lost(const cq_context* cq);
cq_queue* cq_queue_select(cctx_context* context, uint32_t kind);
void cq_context_reset(cctx_context* context, uint32_t state);
// The token of the job at the queue's read position: the first completing
// signal the consumer has not passed (0 none).  Read before a reset clears
// the ring, it names the job a fault of this queue stopped.
uint32_t cq_queue_running_token(cq_queue* queue);

// Tokens.
void cq_token_set(cq_context* cq, uint32_t token, uint64_t target, uint64_t value, uint32_t kind);
int cq_token_is_current(const cq_context* cq, uint32_t token);
void cq_token_clear(cq_context* cq, uint32_t token);
int cq_token_advance(cq_context* cq);
int cq_token_release(cq_context* cq, uint32_t token);
int cq_token_complete(cctx_context* context, uint32_t token);
// A completion the kernel reported for token: the slot's value reaches its
// target, the slot is freed and the token's callbacks run.
int cq_context_slot_query(cctx_context* context, uint32_t token);
int cq_token_run(cq_context* cq, uint32_t token);
int32_t cq_token_alloc(cq_token_table* table);
void cq_token_put(cq_token_table* table, uint32_t token);
int cq_token_add_callback(cq_token_table* table, uint32_t token, cq_callback callback, void* user_data,
                          cctx_context* context);
int cq_token_table_run(cq_token_table* table, uint32_t token);

// Semaphore slots.
int cq_sem_slot_alloc(cq_sem_area* area, uint64_t* address, uint64_t* value);
int cq_sem_slot_free(cq_sem_area* area, uint64_t address);

// Queues and commands.
cq_queue* cq_queue_create(cctx_context* context, uint32_t kind);
void cq_queue_free(cq_queue* queue);
int cq_queue_submit(cq_queue* queue, const cq_command* commands, uint32_t count);
int cq_queue_kick(cq_queue* queue);
uint64_t cq_queue_value(const uint64_t* const* record);
int cq_cmd_signal_event(cq_command* command, uint32_t pipe, const cq_event* event);
int cq_cmd_wait_event(cq_command* command, uint32_t pipe, const cq_event* event);
int cq_cmd_signal_kernel(cq_command* command, const cq_event* event);
void cq_cmd_barrier(cq_command* command);
int cq_queue_signal_event(cq_queue* queue, uint32_t pipe, const cq_event* event);
int cq_queue_submit_wait(cq_queue* queue, uint32_t pipe, const cq_event* event);
int cq_queue_submit_signal(cq_queue* queue, const cq_event* event, uint32_t value);
int cq_queue_is_lost(const cq_queue* queue);
cq_queue* cq_queue_by_index(cctx_context* context, uint32_t index);
void cq_queue_set_kind(cq_queue* queue, uint32_t kind);
int cq_queue_reset_one(cq_queue* queue);
int cq_queue_drain(cq_queue* queue);

// Events.
cq_event* cq_event_create(cctx_context* context, int32_t flags);
void cq_event_retain(cq_event* event);
void cq_event_release(cq_event* event);
void cq_event_release_checked(cq_event* event);
int cq_event_add_callback(cq_event* event, cq_callback callback, void* user_data);
void cq_event_remove_callback(cq_event* event, cq_callback callback);
void cq_event_signal(cq_event* event);
void cq_event_wait(cq_event* event);
int cq_event_timed_wait(cq_event* event, uint64_t timeout_ns);
// Marks the calling thread as the one that reads and delivers the
// completions which give tokens back: a token-taking create on it never
// waits on in-flight work, which only it could retire.
void cq_thread_delivers_completions(int delivers);
int cq_event_poll_fd(cq_event* event, int timeout_ms);
int cq_event_fd_attach(cq_event* event, int fd);
int cq_event_fd_export(cq_event* event, int* fd);

// GPU records (64 bytes, from the context's record slab) and the 12-byte
// descriptors that name them; their layout is Kmd::GLES_RECORD_* and
// Kmd::GLES_DESC_*.
int cq_ts_record_create(cctx_context* context, cmem_slab_handle* record);
void cq_ts_record_free(cmem_slab_handle* record);
void cq_desc_fill20(uint8_t* record, uint64_t value, uint64_t address, uint32_t token);
int cq_desc_signal_event(uint8_t* descriptor, cmem_slab_handle* record, const cq_event* event);
int cq_desc_wait_event(uint8_t* descriptor, cmem_slab_handle* record, const cq_event* event);

#endif
