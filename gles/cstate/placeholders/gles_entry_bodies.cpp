// PLACEHOLDER: see gles_entry_bodies.h.
#include "gles/cstate/placeholders/gles_entry_bodies.h"

#include "gles/cstate/placeholders/gles_placeholder.h"

// The bodies read only the arguments their outputs need.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define GLES_ENTRY_BODY(ret, name, params, kind, answer, outputs) \
    ret name params                                               \
    {                                                             \
        GLES_PLACEHOLDER_BODY(ret, kind, answer, outputs);        \
    }
#include "gles/cstate/placeholders/gles_entry_bodies.inc"
#undef GLES_ENTRY_BODY
#pragma GCC diagnostic pop
