// The default EGL display is a Wayland display: the tests that use it
// connect to a compositor that lives as long as the test process.
#include <gtest/gtest.h>

#include "umd/utils/testsupport/wayland_compositor.h"

namespace {

testing::Environment* const g_default_compositor =
    testing::AddGlobalTestEnvironment(new TestSupport::DefaultWaylandCompositor);

}  // namespace
