// What a GL entry gives back when it does nothing (no current context, a
// refused command, or a body not built yet): nothing, 0 of its type, a
// null pointer, or -1 for the four location queries.
#ifndef GLES_API_GLES_ENTRY_RESULTS_H
#define GLES_API_GLES_ENTRY_RESULTS_H

enum gles_result_kind {
    GLES_RESULT_VOID,
    GLES_RESULT_VALUE,
    GLES_RESULT_POINTER,
    GLES_RESULT_LOCATION,
};

#endif
