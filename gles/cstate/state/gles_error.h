// GL errors: the first error kept for glGetError, every failure reported
// to the debug output with a message id, the internal status codes mapped
// to GL errors, and the 320-text message table.
#ifndef GLES_CSTATE_STATE_GLES_ERROR_H
#define GLES_CSTATE_STATE_GLES_ERROR_H

#include <stdint.h>

#include "gles/base/gles_status.h"

struct gles_context;

enum gles_error_kind : uint32_t {
    GLES_ERROR_NONE = 0,
    GLES_ERROR_INVALID_ENUM = 1,
    GLES_ERROR_INVALID_VALUE = 2,
    GLES_ERROR_INVALID_OPERATION = 3,
    GLES_ERROR_STACK_OVERFLOW = 4,
    GLES_ERROR_STACK_UNDERFLOW = 5,
    GLES_ERROR_OUT_OF_MEMORY = 6,
    GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION = 7,
    GLES_ERROR_CONTEXT_LOST = 8,
};
// The GL code of a kind is the kind plus this.
#define GLES_ERROR_CODE_BASE 0x4FFu

// A message id: the index of its text in the message table and the debug
// message id of the failure.  The ids, names and texts are the rows of
// gles_messages.inc.
enum gles_message_id : uint32_t {
#define GLES_MESSAGE_ROW(name, text) GLES_MESSAGE_##name,
#include "gles/cstate/state/gles_messages.inc"
#undef GLES_MESSAGE_ROW
};

inline constexpr uint32_t GLES_MESSAGE_COUNT = 0
#define GLES_MESSAGE_ROW(name, text) +1
#include "gles/cstate/state/gles_messages.inc"
#undef GLES_MESSAGE_ROW
    ;
static_assert(GLES_MESSAGE_COUNT == 320u, "the message table has 320 rows");

void gles_set_error(gles_context* context, uint32_t kind, gles_message_id message);
// The name array of the glGen*/glDelete* commands: false when there is
// nothing to do (n of 0) or after recording GL_INVALID_VALUE for a
// negative count or a missing array.
bool gles_name_array_given(gles_context* context, int32_t n, const uint32_t* names, gles_message_id null_message);
void gles_set_internal_error(gles_context* context, int status);
// The glGetError body: the pending GL error, cleared; 0 when none.
uint32_t gles_get_error(gles_context* context);

struct gles_error_pair {
    uint32_t kind;
    gles_message_id message;
};
gles_error_pair gles_error_save(const gles_context* context);
void gles_error_restore(gles_context* context, uint32_t kind, gles_message_id message);

// Callers pass only ids below GLES_MESSAGE_COUNT.
const char* gles_message_text(gles_message_id message);

#endif
