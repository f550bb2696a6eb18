// Fence syncs: one record serves GL sync objects and EGL fence syncs.  A
// fence puts nothing into the command stream; it carries one event that
// completes when the work the context flushed before it has completed.
// The context keeps the events of that work, a gate that glFinish waits on
// while a fence it made is outstanding, a queue of its own for dependency
// jobs, and the event of its latest server wait that its later work is
// ordered after.
#ifndef GLES_CSTATE_OBJECTS_GLES_SYNC_H
#define GLES_CSTATE_OBJECTS_GLES_SYNC_H

#include <GLES3/gl32.h>
#include <semaphore.h>
#include <stdint.h>

#include "gles/base/cmem.h"
#include "gles/base/cutils_bits.h"
#include "gles/cstate/state/gles_names.h"

struct cdeps_tracker;
struct cframe_manager;
struct cmar_event;
struct cmar_queue;
struct gles_context;
struct gles_share_group;
struct gles_fence_wait;

// The gate of one context: held while a fence it made is outstanding.
struct gles_sync_gate {
    void (*destroy)(gles_sync_gate* gate);
    int32_t ref_count;    // atomic; one for the context, one per fence
    int32_t outstanding;  // atomic
    sem_t idle;           // value 0 while outstanding is above 0
    cmar_event* server_wait_event;
};

// The holder of a share group's record slab.
struct gles_sync_slab {
    void (*destroy)(gles_sync_slab* holder);
    int32_t ref_count;  // atomic; one for the share group, one per record
    cmem_slab slab;
};

enum gles_fence_condition : uint32_t {
    GLES_FENCE_PRIOR_COMMANDS = 0,
    // Signalled once the job merging the prior work runs (EGL only).
    GLES_FENCE_IMPLICIT_EXTERNAL = 1,
};

struct gles_fence_sync {
    void (*destroy)(gles_fence_sync* record);
    int32_t ref_count;  // atomic
    uint8_t signalled;  // atomic; set once by the completion callback
    cmar_event* event;
    uint32_t kind;  // 0: fence
    uint32_t condition;  // gles_fence_condition
    gles_sync_gate* gate;
    gles_sync_slab* slab;
    char* label;
};

// The per-context sync state.
struct gles_sync_state {
    cutils_array pending_events;  // of cmar_event*
    gles_sync_gate* gate;
    cmar_queue* sync_queue;
    uint8_t upload_wait[1];
    uint8_t ready;
};

// What a client wait may do.
struct gles_sync_wait_request {
    uint32_t wait_forever;
    uint64_t timeout_ns;
    uint32_t flush;
    uint32_t finishing;
};

enum gles_sync_wait_result : int {
    GLES_SYNC_ALREADY_SIGNALED = 0,
    GLES_SYNC_TIMEOUT_EXPIRED = 1,
    GLES_SYNC_CONDITION_SATISFIED = 2,
    GLES_SYNC_WAIT_FAILED = 3,
};

// The longest a client wait blocks: 24 hours, in nanoseconds.
inline constexpr uint64_t kGlesSyncMaxWaitNs = 86400000000000ull;

// Module and share group.
int gles_sync_module_init(gles_context* context);
void gles_sync_module_term(gles_context* context);
int gles_sync_share_init(gles_context* context, gles_share_group* group);
void gles_sync_share_term(gles_share_group* group);

// Fences.
gles_fence_sync* gles_fence_sync_create(gles_context* context, uint32_t condition, uint8_t finishing);
void gles_fence_sync_retain(gles_fence_sync* record);
void gles_fence_sync_release(gles_fence_sync* record);
int gles_fence_sync_client_wait(gles_context* context, gles_fence_sync* record,
                                const gles_sync_wait_request* request);
int gles_fence_sync_server_wait(gles_context* context, gles_fence_sync* record, uint8_t finishing);
int gles_wait_sync_dependency(gles_context* context, cmar_event* event);
int gles_fence_sync_get_status(const gles_fence_sync* record);
cmar_event* gles_fence_sync_get_event(const gles_fence_sync* record);

// Per-context services for the framebuffer, buffer and upload paths.
int gles_sync_track_event(gles_context* context, cmar_event* event);
int gles_sync_track_frame(gles_context* context, cframe_manager* manager);
int gles_sync_order_resource(gles_context* context, cdeps_tracker* tracker);
// The context's server-side wait that later GPU work must follow, or null.
cmar_event* gles_sync_server_wait_event(gles_context* context);
int gles_sync_order_frame_manager(gles_context* context, cframe_manager* manager);
// Orders the upload object's next work after a pending server wait, once
// per server wait and consumer slot; the slot stays marked when queueing
// fails, so the next upload tries again.
struct gles_upload_object;
int gles_sync_order_upload(gles_context* context, gles_upload_object* upload, uint32_t slot);
int gles_sync_finish(gles_context* context);
// Events of flushed work the next fence covers (tests read it).
uint32_t gles_sync_pending_count(const gles_context* context);

// GL command bodies.
GLsync gles_fence_sync_cmd(gles_context* context, GLenum condition, GLbitfield flags, GLuint flush_mode);
void gles_delete_sync(gles_context* context, GLsync sync);
GLenum gles_client_wait_sync(gles_context* context, GLsync sync, GLbitfield flags, GLuint64 timeout,
                             GLuint flush_mode);
void gles_wait_sync(gles_context* context, GLsync sync, GLbitfield flags, GLuint64 timeout, GLuint flush_mode);
void gles_get_synciv(gles_context* context, GLsync sync, GLenum pname, GLsizei bufSize, GLsizei* length,
                     GLint* values);
// Labels of fence syncs, by the name a GLsync handle carries (0 for none).
void gles_sync_set_label(gles_context* context, GLuint name, char* label, gles_label_store_fn store);
void gles_sync_get_label(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length, GLchar* buf,
                         gles_label_copy_fn copy);
GLboolean gles_is_sync(gles_context* context, GLsync sync);

// The EGL fence operations over these records.
gles_fence_sync* gles_egl_fence_create(gles_context* context, int implicit_external, uint32_t reserved);
int gles_egl_fence_client_wait(gles_context* context, gles_fence_sync* record, const gles_fence_wait* wait);
int gles_egl_fence_server_wait(gles_context* context, gles_fence_sync* record, uint32_t reserved);
int gles_egl_fence_get_status(gles_fence_sync* record);

#endif
