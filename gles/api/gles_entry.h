// The sequence in front of every GL command and the API gates it uses.
#ifndef GLES_API_GLES_ENTRY_H
#define GLES_API_GLES_ENTRY_H

#include <stdint.h>

struct gles_context;

enum gles_api_gate_kind : uint32_t {
    GLES_GATE_NONE = 0,  // runs on a lost context too (error and reset queries)
    GLES_GATE_BOTH = 1,  // both API kinds: the lost test only
    GLES_GATE_ES2 = 2,   // lost test, then ES2/3 contexts only
    GLES_GATE_ES1 = 3,   // ES1 contexts only
};

// What a refusing gate returns.
inline constexpr int GLES_GATE_REFUSED_LOST = 8;     // GL_CONTEXT_LOST recorded
inline constexpr int GLES_GATE_REFUSED_VERSION = 3;  // the version mismatch recorded

// Records GL_INVALID_OPERATION with GLES_MESSAGE_VERSION_MISMATCH on a
// context, if any.
void gles_error_api_version_mismatch(gles_context* context);
// 0 to proceed; 8 after recording GL_CONTEXT_LOST; 3 after the version
// mismatch of an ES1 context.
int gles2_api_gate(gles_context* context);

// The entry points' row of the GL context's module table: no state.
int gles_entry_module_init(gles_context* context);
void gles_entry_module_term(gles_context* context);

#endif
