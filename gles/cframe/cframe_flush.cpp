// Flushing a frame manager.  A frame with nothing recorded has nothing to
// submit: the flush hands back the completion of the work queued before it
// and starts a fresh frame.  Building and submitting recorded work is the
// flush request's, which cannot run yet.
#include "gles/cframe/cdeps_frame_placeholders.h"
#include "gles/cframe/cframe_manager.h"

namespace {

bool nothing_to_submit(const cframe_manager* manager)
{
    return manager->has_work == 0 && manager->attachments.dirty_mask == 0 && manager->pending_clear_mask == 0 &&
           manager->has_barrier_work == 0 && manager->has_side_work == 0 && manager->has_keep_work == 0;
}

}  // namespace

int cframe_flush(cframe_manager* manager, cmar_event** out_event, uint8_t end_frame, uint8_t release)
{
    if (out_event != nullptr) {
        *out_event = nullptr;
    }
    if (!nothing_to_submit(manager)) {
        cframe_flush_request request{};
        cframe_flush_request_init(&request, manager, out_event, release, end_frame, 0, 0);
        int status = cframe_flush_prepare(&request);
        if (status == 0) {
            status = cframe_flush_commit(&request);
        }
        cframe_manager_reset_frame_state(manager);
        return status;
    }
    if (out_event != nullptr) {
        if (manager->last_event != nullptr) {
            cmar_event_retain(manager->last_event);
            *out_event = manager->last_event;
        } else if ((*out_event = cframe_manager_fence(manager)) == nullptr) {
            return 2;
        }
    }
    if (end_frame != 0) {
        cframe_manager_reset_frame_state(manager);
    }
    return 0;
}
