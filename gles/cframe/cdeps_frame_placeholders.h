// PLACEHOLDER frame managers and frame flushes, as far as the dependency
// tracker reaches them.  Frame managers are built later; until then a
// manager is a bare record with the handle trackers keep, and each call the
// tracker makes into it is recorded so that tests can read what it was
// asked.  A flush request is never run: its commit records it and fails.
#ifndef GLES_CFRAME_CDEPS_FRAME_PLACEHOLDERS_H
#define GLES_CFRAME_CDEPS_FRAME_PLACEHOLDERS_H

#include <stdint.h>

struct cctx_context;
struct cmar_event;
struct cframe_manager;

// What trackers keep of a frame manager: it outlives the manager, whose
// pointer in it is cleared when the manager dies.
struct cframe_manager_handle {
    void (*destroy)(void* self);
    int32_t reference_count;  // atomic
    cframe_manager* manager;  // atomic
};

struct cframe_manager {
    cframe_manager_handle* handle;
    // Whether the pass list holds a pass of kind 8 or 9.
    uint8_t redraw_pass;
    uint8_t tracker_stats;
};

void cframe_manager_handle_retain(cframe_manager_handle* handle);
void cframe_manager_handle_release(cframe_manager_handle* handle);
cframe_manager_handle* cframe_manager_get_handle(cframe_manager* manager);
// 1 when the manager's pass list holds a pass of kind 8 or 9.
int cframe_manager_has_redraw_pass(cframe_manager* manager);
void cframe_manager_preserve_commit(cframe_manager* manager);
void cframe_manager_set_tracker_stats(cframe_manager* manager);

struct cframe_flush_request {
    cframe_manager* manager;
    cmar_event** out_event;
    uint8_t release;
    uint8_t end_frame;
    uint8_t store;
    uint8_t invalidate_only;
};

cframe_flush_request* cframe_flush_request_alloc(void);
void cframe_flush_request_init(cframe_flush_request* request, cframe_manager* manager, cmar_event** out_event,
                               uint8_t release, uint8_t end_frame, uint8_t store, uint8_t invalidate_only);
int cframe_flush_prepare(cframe_flush_request* request);
int cframe_flush_commit(cframe_flush_request* request);
void cframe_flush_request_free(cframe_flush_request* request);

// A bare manager for the callers that exist before frame managers do.
cframe_manager* cframe_manager_placeholder_create(void);
void cframe_manager_placeholder_destroy(cframe_manager* manager);

// What the placeholders were asked, in order.
enum cframe_placeholder_call : uint32_t {
    CFRAME_CALL_PRESERVE_COMMIT = 1,
    CFRAME_CALL_TRACKER_STATS = 2,
    CFRAME_CALL_FLUSH_COMMIT = 3,
};
struct cframe_placeholder_record {
    cframe_placeholder_call call;
    cframe_manager* manager;
    uint8_t end_frame;
    uint8_t store;
    uint8_t invalidate_only;
};
uint32_t cframe_placeholder_record_count(void);
// 0 and the record, or 3 past the end.
int cframe_placeholder_record_get(uint32_t index, cframe_placeholder_record* out);
void cframe_placeholder_records_reset(void);

#endif
