// The pending-error record and the message table.  Only the first error
// waits for glGetError; every one goes to the debug output.
#include "gles/cstate/state/gles_error.h"

#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_debug.h"

namespace {

// Bounds the scan in Length, so the length handed to gles_debug_emit never exceeds 1024 and its
// cast to int32_t cannot overflow.
constexpr uint32_t kMaxDebugLength = 1024;

// Expands the same rows, in the same order, as the gles_message_id enum, so an id indexes its own
// text directly.
const char* const kMessages[GLES_MESSAGE_COUNT] = {
#define GLES_MESSAGE_ROW(name, text) text,
#include "gles/cstate/state/gles_messages.inc"
#undef GLES_MESSAGE_ROW
};

uint32_t Length(const char* text)
{
    uint32_t n = 0;
    while (text[n] != '\0' && n < kMaxDebugLength) {
        ++n;
    }
    return n;
}

void Record(gles_context* context, uint32_t kind, gles_message_id message)
{
    // Keeps the first error until gles_get_error clears it: an INVALID_ENUM followed by an
    // INVALID_VALUE leaves kind 1 pending, while both still reach gles_debug_emit below.
    if (context->error_kind == GLES_ERROR_NONE) {
        context->error_kind = kind;
        context->error_message = message;
    }
    const char* text = gles_message_text(message);
    gles_debug_emit(context, GLES_DEBUG_SOURCE_API, GLES_DEBUG_TYPE_ERROR, message, GLES_DEBUG_SEVERITY_HIGH,
                    static_cast<int32_t>(Length(text)), text);
}

}  // namespace

void gles_set_error(gles_context* context, uint32_t kind, gles_message_id message)
{
    Record(context, kind, message);
}

void gles_set_internal_error(gles_context* context, int status)
{
    switch (status) {
    case GLES_STATUS_OK:
        Record(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_NO_ERROR);
        return;
    case GLES_STATUS_GPU_MEMORY:
        Record(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_GPU_MEMORY);
        return;
    case GLES_STATUS_NO_MEMORY:
        Record(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return;
    case GLES_STATUS_FAILED:
        // A context the completion of its work marked lost already has its
        // reset noted, guilty or innocent.
        if (gles_context_is_lost(context) == 0) {
            gles_context_mark_lost(context);
        }
        // Asks again because the mark call above reports no result here; only a context that now
        // reads as lost gets the lost error, otherwise the failure is recorded as out of memory.
        if (gles_context_is_lost(context) != 0) {
            Record(context, GLES_ERROR_CONTEXT_LOST, GLES_MESSAGE_CONTEXT_LOST);
        } else {
            Record(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_EXECUTION_FAILED);
        }
        return;
    default:
        Record(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_EXECUTION_FAILED);
        return;
    }
}

uint32_t gles_get_error(gles_context* context)
{
    const uint32_t kind = context->error_kind;
    // Returns early because adding the base to kind 0 would give 0x4FF instead of 0. Kind 1
    // becomes 0x500 and kind 8 becomes 0x507.
    if (kind == GLES_ERROR_NONE) {
        return 0;
    }
    context->error_kind = GLES_ERROR_NONE;
    context->error_message = GLES_MESSAGE_NO_ERROR;
    return kind + GLES_ERROR_CODE_BASE;
}

gles_error_pair gles_error_save(const gles_context* context)
{
    return {context->error_kind, context->error_message};
}

// Overwrites the pending pair directly, bypassing the first-error rule and the debug output, so
// restoring a saved GLES_ERROR_NONE discards whatever was recorded since the save.
void gles_error_restore(gles_context* context, uint32_t kind, gles_message_id message)
{
    context->error_kind = kind;
    context->error_message = message;
}

const char* gles_message_text(gles_message_id message)
{
    return kMessages[message];
}

bool gles_name_array_given(gles_context* context, int32_t n, const uint32_t* names, gles_message_id null_message)
{
    // Tested before the array, so a negative count with a null array records only the count error.
    // A count of 0 accepts a null array and returns false without an error.
    if (n < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_N_NEGATIVE);
        return false;
    }
    if (n != 0 && names == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, null_message);
        return false;
    }
    return n != 0;
}
