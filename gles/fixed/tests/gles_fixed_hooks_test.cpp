// The context reaches GLES1 fixed function only through the hooks the GL
// entry layer registers: without them no ES1 context is made, while ES2
// contexts, which hold no fixed-function state, do not need them.
#include "gles/cstate/state/gles_fixed_hooks.h"

#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/tests/gles_state_fixture.h"
#include "gles/fixed/gles_fixed.h"

namespace {

class GlesFixedHooks : public GlesStateTest {
protected:
    void TearDown() override
    {
        gles_fixed_hooks_register(&gles_fixed_layer_hooks);
        GlesStateTest::TearDown();
    }
};

TEST_F(GlesFixedHooks, AnEs1ContextNeedsTheLayer)
{
    ASSERT_EQ(&gles_fixed_layer_hooks, gles_fixed_hooks_register(nullptr))
        << "the library registers the layer when it is loaded";
    EXPECT_EQ(nullptr, gles_context_create(device, nullptr, 1, 1, 0, 0, 0, 0, 0));
    EXPECT_NE(nullptr, Create(2));

    EXPECT_EQ(nullptr, gles_fixed_hooks_register(&gles_fixed_layer_hooks));
    gles_context* es1 = Create(1);
    ASSERT_NE(nullptr, es1);
    EXPECT_NE(nullptr, gles_fixed_state_get(es1));
}

TEST_F(GlesFixedHooks, TheContextsCapabilitiesReachTheLayer)
{
    gles_context* c = Create(1);
    ASSERT_NE(nullptr, c);
    const gles_fixed_state* state = gles_fixed_state_get(c);
    ASSERT_NE(nullptr, state);
    gles1_enable(c, GL_LIGHTING);
    EXPECT_NE(0u, state->flags & kGlesFixedLighting);
    EXPECT_EQ(GL_TRUE, gles1_is_enabled(c, GL_LIGHTING));
    gles1_disable(c, GL_LIGHTING);
    EXPECT_EQ(0u, state->flags & kGlesFixedLighting);
    EXPECT_EQ(GL_FALSE, gles1_is_enabled(c, GL_LIGHTING));
}

}  // namespace
