// Frame flush: closing a frame manager's frame, submitting its work,
// handing the stored contents to their instances and picking the event
// that completes with the work.  A flush runs two phases over a request so
// that the dependency tracker can prepare several managers and commit them
// later in its own order.
#ifndef GLES_CFRAME_CFRAME_FLUSH_H
#define GLES_CFRAME_CFRAME_FLUSH_H

#include <stdint.h>

#include "gles/cframe/cframe_manager.h"

struct cframe_flush_request {
    cframe_manager* manager;
    cmar_event** out_event;
    cmar_event* event;
    uint8_t end_frame;
    uint8_t release;
    uint8_t invalidate_only;
    uint8_t release_requested;
    uint8_t update_state;
    uint8_t store;
    uint8_t reload;
    uint8_t work_found;
    uint8_t flush_queue;
    uint8_t list_dropped;
    uint8_t fallback_release;
    uint8_t fallback_reload;
};

// The wait step of the in-flight throttle.
#define CFRAME_THROTTLE_POLL_US 500u

void cframe_flush_request_init(cframe_flush_request* request, cframe_manager* manager, cmar_event** out_event,
                               uint8_t end_frame, uint8_t release, uint8_t store, uint8_t invalidate_only);
cframe_flush_request* cframe_flush_request_alloc(void);
void cframe_flush_request_free(cframe_flush_request* request);
int cframe_flush_prepare(cframe_flush_request* request);
int cframe_flush_commit(cframe_flush_request* request);
int cframe_flush_run_request(cframe_manager* manager, cframe_flush_request* request, cframe_flush_hook_fn hook,
                             void* hook_data);
int cframe_flush_with_signal_hook(cframe_manager* manager, cmar_event** out_event, uint8_t end_frame, uint8_t release,
                                  cframe_flush_hook_fn hook, void* hook_data);
int cframe_flush_release_events(cframe_manager* manager);
void cframe_flush_discarded(cframe_manager* manager);

int cframe_submit_slot_with_hook(cframe_manager* manager, uint32_t slot, const cframe_job_desc* job,
                                 cmar_event** out_event, uint32_t flags);
int cframe_release_pending_event(cframe_manager* manager);
int cframe_submit_slot2_empty(cframe_manager* manager);
int cframe_submit_render_list(cframe_manager* manager, cframe_pass_list* list, uint8_t invalidate_only);
int cframe_flush_submit_list(cframe_manager* manager, cframe_pass_list* list, uint8_t invalidate_only);
// Ends event slot `slot` of the open render list without submitting it.
void cframe_manager_retire_event(cframe_manager* manager, uint32_t slot);
// The callback that gives an ended render list's in-flight count back,
// whatever the list's final status.
void cframe_inflight_done(cmar_event* event, int32_t status, void* frame);

int cframe_manager_has_pending_work(cframe_manager* manager);
int cframe_manager_flush_allowed(cframe_manager* manager, int when_flushed);
cmar_event* cframe_manager_get_last_event(cframe_manager* manager);
uint8_t cframe_manager_get_fresh_frame(cframe_manager* manager);
void cframe_manager_set_fresh_frame(cframe_manager* manager, uint8_t value);
void cframe_manager_set_draw_hint(cframe_manager* manager, uint32_t value);
uint32_t cframe_frame_in_flight(cframe_frame* frame);

// Stores.
void cframe_apply_pending_clear(cframe_manager* manager);
int cframe_flush_layer_snapshots(cframe_manager* manager);

// Pass list.
int cframe_pass_list_add(cframe_pass_list* list, uint32_t kind, uint8_t flag, void* job);
// Files a job with its count, flags and dependencies (positions in its own
// sub-list); *position (when given) receives its position.  0 or 2.
int cframe_pass_list_add_job(cframe_pass_list* list, const cframe_draw_job* entry, uint32_t* position);
// The sub-list a kind files into: 0, 2 and 5 go to 4 when the second flag
// is set, else to 0; 3 to 0; 4 to 1; 6 to 2; 7 to 3; others to 6.
uint32_t cframe_pass_sublist_of(uint32_t kind, uint8_t flag);
uint32_t cframe_pass_sublist_count(const cframe_pass_list* list, uint32_t sub);
void cframe_pass_list_discard(cframe_pass_list* list);
void cframe_pass_list_reset(cframe_pass_list* list);
void cframe_pass_list_reset_compute(cframe_pass_list* list);
void cframe_pass_sublist_reset(cframe_pass_sublist* sub);
void cframe_pass_list_term(cframe_pass_list* list);
int cframe_append_closing_pass(cframe_manager* manager);
// 1 when every attachment with views was bound to be kept.
int cframe_attachments_all_kept(const cframe_attachment_set* set);
int cframe_prepare_layer_descriptors(cframe_manager* manager);

// Builds and submits the pass list's job chains through the pass builder
// (cframe_layer_jobs.h).
int cframe_submit_pass_list(cframe_manager* manager, cframe_pass_list* list, uint8_t invalidate_only,
                            uint8_t compute);

// What the flush calls that tests observe or make fail.
struct cframe_flush_test_hooks {
    // Called with each request the commit phase starts.
    void (*commit)(const cframe_flush_request* request);
    // Replaces the registration of the in-flight callback.
    int (*add_inflight_callback)(cmar_event* event, cmar_event_callback function, void* data);
    // Called before each wait step of the in-flight throttle.
    void (*throttle_wait)(cframe_manager* manager, uint32_t in_flight);
};
void cframe_flush_set_test_hooks(const cframe_flush_test_hooks* hooks);

#endif
