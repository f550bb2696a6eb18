// PLACEHOLDER frame flushes, as far as the dependency tracker reaches them.
// Frame flush is built later: a flush request is never run, its commit
// records it and fails, so that the tracker records no access that would
// depend on it.
#ifndef GLES_CFRAME_CDEPS_FRAME_PLACEHOLDERS_H
#define GLES_CFRAME_CDEPS_FRAME_PLACEHOLDERS_H

#include <stdint.h>

#include "gles/cframe/cframe_manager.h"

struct cmar_event;

// 1 when the manager's pass list holds a pass of kind 8 or 9.
int cframe_manager_has_redraw_pass(cframe_manager* manager);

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

// What the placeholders were asked, in order.
enum cframe_placeholder_call : uint32_t {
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
