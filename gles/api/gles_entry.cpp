// The entry sequence is the hot path of every GL call: loads, compares and
// one store before the body.
#include "gles/api/gles_entry.h"

#include "gles/api/gles_entry_policy.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"

void gles_error_api_version_mismatch(gles_context* context)
{
    if (context != nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_VERSION_MISMATCH);
    }
}

int gles2_api_gate(gles_context* context)
{
    if (gles_entry_context_lost(context)) {
        gles_set_error(context, GLES_ERROR_CONTEXT_LOST, GLES_MESSAGE_CONTEXT_LOST);
        return GLES_GATE_REFUSED_LOST;
    }
    if (context->api_version == GLES_API_ES1) {
        gles_error_api_version_mismatch(context);
        return GLES_GATE_REFUSED_VERSION;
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
