// The start every GL draw test shares: an ES 3.2 context over a 64 × 32
// RGBA8 surface with depth 24 and stencil 8, current for the entry points
// with the viewport its first make-current would set.
#ifndef GLES_API_TESTS_GLES_DRAW_FIXTURE_H
#define GLES_API_TESTS_GLES_DRAW_FIXTURE_H

#include "gles/api/gles_entry_rows.h"
#include "gles/api/tests/gles_test_current.h"
#include "gles/cstate/tests/gles_state_fixture.h"

class GlesCurrentDrawTest : public GlesStateTest {
protected:
    // Call after the test's draw operations are registered.
    void MakeCurrentContext()
    {
        context = Create(3);
        ASSERT_NE(nullptr, context);
        Surface(context, {8, 8, 8, 8, 24, 8});
        GlesTestCurrent::context = context;
        gles_entry_glViewport<GlesTestCurrent>(0, 0, 64, 32);
    }
    void TearDown() override
    {
        GlesTestCurrent::context = nullptr;
        GlesStateTest::TearDown();
    }
    gles_context* context = nullptr;
};

#endif
