// What each kind of GL entry gives back, and what it gives back when it
// does nothing (no current context, or a refused command).
#ifndef GLES_API_GLES_ENTRY_RESULTS_H
#define GLES_API_GLES_ENTRY_RESULTS_H

#include <stdint.h>

#define GLES_RESULT_TYPE_VOID void
#define GLES_RESULT_TYPE_VALUE uint32_t
#define GLES_RESULT_TYPE_POINTER const void*
#define GLES_RESULT_TYPE_LOCATION int32_t

#define GLES_NO_EFFECT_VOID
#define GLES_NO_EFFECT_VALUE 0u
#define GLES_NO_EFFECT_POINTER nullptr
#define GLES_NO_EFFECT_LOCATION (-1)

#endif
