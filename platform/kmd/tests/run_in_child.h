// Tests that load the shipped drivers leave them loaded, with their threads
// and process-wide contexts still joined to the emulated GPU window: such a
// test runs its body in a process of its own, so that the tests after it
// find the emulated kernel as they would alone.
#ifndef PLATFORM_KMD_TESTS_RUN_IN_CHILD_H
#define PLATFORM_KMD_TESTS_RUN_IN_CHILD_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace KmdTests {

// Set in the process that RunInChild starts.
constexpr const char* kChildVariable = "KREL_KMD_TESTS_CHILD";

inline bool InChild() { return getenv(kChildVariable) != nullptr; }

// Runs one test of this binary in a process of its own, with extra
// environment variables; its exit status, -1 when it did not exit.  The
// process's id goes to *pid when asked for.
inline int RunInChild(const char* test, const std::vector<std::pair<std::string, std::string>>& environment,
                      pid_t* pid = nullptr)
{
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        setenv(kChildVariable, "1", 1);
        for (const auto& variable : environment) {
            setenv(variable.first.c_str(), variable.second.c_str(), 1);
        }
        const std::string filter = std::string("--gtest_filter=") + test;
        execl("/proc/self/exe", "krel_kmd_tests", filter.c_str(), nullptr);
        _exit(127);
    }
    if (pid != nullptr) {
        *pid = child;
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Runs the current test again in a process of its own; its exit status.
inline int RerunInChild()
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    return RunInChild(name.c_str(), {});
}

}  // namespace KmdTests

// The first statement of a test whose body runs in a process of its own.
#define KMD_TEST_IN_OWN_PROCESS()                                                   \
    if (!KmdTests::InChild()) {                                                     \
        EXPECT_EQ(KmdTests::RerunInChild(), 0) << "the run in its own process failed"; \
        return;                                                                     \
    }

#endif
