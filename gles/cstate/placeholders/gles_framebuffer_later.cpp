// PLACEHOLDER: see gles_framebuffer_later.h.
#include "gles/cstate/placeholders/gles_framebuffer_later.h"

#include "gles/cstate/state/gles_error.h"
#include "gles/base/cdbg.h"
#include "gles/cframe/cframe_manager.h"

namespace {

// Answers for a frame manager's render-target state from a small process-wide table, or from the
// manager's own attachments when the table has no entry for it. OverrideOf is the lookup that the
// override, the reader and the depth kind setter share. The table has no lock, so a call that
// changes it must not overlap another.
struct Override {
    cframe_manager* manager;
    gles_frame_target_state state;
};
// A null manager marks a free place, which is how all four start.
Override g_overrides[4];

gles_frame_target_state* OverrideOf(cframe_manager* manager)
{
    for (Override& entry : g_overrides) {
        // Without the null test a null manager would match a free place.
        if (entry.manager == manager && manager != nullptr) {
            return &entry.state;
        }
    }
    return nullptr;
}

}  // namespace

int gles_frame_target_state_override(cframe_manager* manager, const gles_frame_target_state* state)
{
    gles_frame_target_state* held = OverrideOf(manager);
    if (state == nullptr) {
        for (Override& entry : g_overrides) {
            if (entry.manager == manager) {
                entry = Override{};
            }
        }
        return 0;
    }
    // A manager that already has a place keeps it, so it never takes two.
    if (held == nullptr) {
        for (Override& entry : g_overrides) {
            if (entry.manager == nullptr) {
                entry.manager = manager;
                held = &entry.state;
                break;
            }
        }
    }
    if (held == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    *held = *state;
    return 0;
}

void gles_frame_target_state_read(cframe_manager* manager, gles_frame_target_state* out)
{
    // A held state is the whole answer; the manager then serves only as a key and is not read.
    if (const gles_frame_target_state* held = OverrideOf(manager)) {
        *out = *held;
        return;
    }
    const cframe_attachment_set& set = manager->attachments;
    *out = gles_frame_target_state{};
    out->sample_mode = set.target_mode;
    out->colour_count = set.colour_count;
    out->depth_entries = set.depth.view_count;
    // Two depth views, for example, give depth_entries 2 and depth_bound 1.
    out->depth_bound = set.depth.view_count != 0 ? 1 : 0;
}

int gles_frame_target_set_depth_kind(cframe_manager* manager, uint32_t kind)
{
    if (gles_frame_target_state* held = OverrideOf(manager)) {
        held->depth_kind = kind;
        return 0;
    }
    static int logged = 0;
    // Only the first failure in the process is logged, but every one returns the error.
    if (__atomic_exchange_n(&logged, 1, __ATOMIC_RELAXED) == 0) {
        CDBG_ERROR(CDBG_MODULE_GLES, "frame managers keep no depth kind code yet: a switched depth-stencil copy fails");
    }
    return GLES_STATUS_FAILED;
}
