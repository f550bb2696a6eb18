// A client that returns from main with its GLES context and pbuffer still
// current leaves the display to the library's unload, which terminates it
// after the process-wide driver context has stopped its job dispatch.  The
// process must end all the same, with or without GPU work queued.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gles/egl/tests/run_program.h"
#include "umd/utils/testsupport/environment.h"

namespace {

// Far longer than the client needs on a loaded machine; only a hang
// reaches it.
constexpr int kExitBoundMs = 60000;

TEST(EglProcessExit, AClientEndsWhetherOrNotItTerminatesItsCurrentDisplay)
{
    const std::string program = TestSupport::BinaryDir() + "/tools/zentgl_exit_client";
    const std::vector<std::vector<std::string>> cases = {
        {"--terminate"},
        {"--work", "--terminate"},
        {},
        {"--work"},
    };
    for (const std::vector<std::string>& flags : cases) {
        std::vector<std::string> arguments = {program};
        arguments.insert(arguments.end(), flags.begin(), flags.end());
        std::string label;
        for (const std::string& flag : flags) {
            label += flag + " ";
        }
        SCOPED_TRACE(label.empty() ? "no clean-up" : label);
        EXPECT_EQ(egl_test::RunProgram(arguments, egl_test::CurrentEnvironment(), kExitBoundMs), 0);
    }
}

}  // namespace
