// The entry sequence is the hot path of every GL call: loads, compares and
// one store before the body.
#include "gles/api/gles_entry.h"

#include "gles/base/cctx_context.h"
#include "gles/cstate/gles_context.h"
#include "gles/cstate/gles_error.h"

namespace {

constexpr uint32_t kErrorInvalidOperation = 3;
constexpr uint32_t kErrorContextLost = 8;
constexpr int kRefusedLost = 8;
constexpr int kRefusedVersion = 3;
// Application identification asks for texture uploads to be flushed
// before the commands that read or replace textures.
constexpr uint32_t kAppFlagFlushUploads = 0x10000;

// Reads the robust-access byte first: only robust contexts look further.
bool IsLost(const gles_context* context)
{
    if (context->robust_access == 0) {
        return false;
    }
    return gles_context_is_lost(context) != 0;
}

} // namespace

void gles_error_api_version_mismatch(gles_context* context)
{
    if (context != nullptr) {
        gles_set_error(context, kErrorInvalidOperation, kGlesMessageVersionMismatch);
    }
}

int gles2_api_gate(gles_context* context)
{
    if (IsLost(context)) {
        gles_set_error(context, kErrorContextLost, kGlesMessageContextLost);
        return kRefusedLost;
    }
    if (context->api_version == GLES_API_ES1) {
        gles_error_api_version_mismatch(context);
        return kRefusedVersion;
    }
    return 0;
}

int gles_entry_sequence(gles_context* context, uint32_t api_id, uint32_t merge_id, gles_api_gate_kind gate,
                        int upload_flush)
{
    if (context->merged_count != 0 && context->merged_api_id != static_cast<int32_t>(merge_id)) {
        gles_draw_flush_merged(context);
    }
    context->current_api_id = api_id;
    if (upload_flush != 0 && context->driver_context != nullptr &&
        (context->driver_context->application_flags & kAppFlagFlushUploads) != 0) {
        gles_flush_pending_uploads(context);
    }
    switch (gate) {
    case GLES_GATE_NONE:
        return 0;
    case GLES_GATE_BOTH:
        if (IsLost(context)) {
            gles_set_error(context, kErrorContextLost, kGlesMessageContextLost);
            return kRefusedLost;
        }
        return 0;
    case GLES_GATE_ES2:
        return gles2_api_gate(context);
    case GLES_GATE_ES1:
        if (context->api_version == GLES_API_ES2) {
            gles_error_api_version_mismatch(context);
            return kRefusedVersion;
        }
        return 0;
    }
    return 0;
}

int gles_entry_module_init(gles_context*)
{
    return 0;
}

void gles_entry_module_term(gles_context*)
{
}
