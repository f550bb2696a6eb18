// The entry points of GL API tests called straight, on a context the test
// names rather than the thread's current EGL one.
#ifndef GLES_API_TESTS_GLES_TEST_CURRENT_H
#define GLES_API_TESTS_GLES_TEST_CURRENT_H

#include "gles/api/gles_entry_policy.h"

struct gles_context;

struct GlesTestCurrent : GlesDirect {
    static inline gles_context* context = nullptr;
    static gles_context* current()
    {
        return context;
    }
};

#endif
