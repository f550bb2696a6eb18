// Runs a program of the build as a child process and waits a bounded time
// for it to end, for tests of what a whole process does (start-up against
// a compositor, exit through the library's unload).
#ifndef GLES_EGL_TESTS_RUN_PROGRAM_H
#define GLES_EGL_TESTS_RUN_PROGRAM_H

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace egl_test {

// Runs `arguments` (the program's path first) with `environment` as its
// whole environment and gives its exit status; -1 when it could not start,
// died of a signal, or had not ended within `timeout_ms` (then it is
// killed, so that a hung program fails its test instead of hanging it).
inline int RunProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                      int timeout_ms)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (argv[0] == nullptr || posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return -1;
    }
    const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    int ready = 0;
    if (exited >= 0) {
        pollfd wait = {exited, POLLIN, 0};
        do {
            ready = poll(&wait, 1, timeout_ms);
        } while (ready < 0 && errno == EINTR);
        close(exited);
    }
    if (ready <= 0) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ready > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The test process's environment, to hand on to a child.
inline std::vector<std::string> CurrentEnvironment()
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    return environment;
}

}  // namespace egl_test

#endif  // GLES_EGL_TESTS_RUN_PROGRAM_H
