#include "umd/utils/testsupport/reference_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "umd/utils/testsupport/thread_scan.h"

namespace TestSupport {
namespace {

constexpr int kSkipExit = 77;
constexpr int kAttempts = 3;

bool WriteAll(int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A child forked from a many-threaded process can stop for good on a lock
// another thread held at the fork (the loader's, the allocator's): each
// read waits a bounded time, and the caller kills a child that did not
// answer and forks again.
constexpr int kChildAnswerMs = 60 * 1000;

bool ReadAll(int fd, void* data, size_t size)
{
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, kChildAnswerMs) != 1) {
            return false;
        }
        const ssize_t n = read(fd, p, size);
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The only other thread of a test process is commonly the shader
// compiler's load-time warm-up, which ends a moment after the load.
void AwaitSingleThread()
{
    constexpr int kChecks = 6000;
    for (int i = 0; i < kChecks; ++i) {
        size_t threads = 0;
        VisitThreads(
            [&threads](int, const char*) {
                ++threads;
                return true;
            },
            false);
        if (threads <= 1) {
            return;
        }
        const timespec tick{0, 10L * 1000 * 1000};
        (void)nanosleep(&tick, nullptr);
    }
}

// The child ends by _exit, which drops what stdio still buffers: the
// messages of the child's test failures must be out first.
[[noreturn]] void Leave(int status)
{
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

[[noreturn]] void Child(const ReferenceWork& work, size_t items, int fd)
{
    const std::string reason = work.open();
    if (!reason.empty()) {
        const uint64_t size = reason.size();
        WriteAll(fd, &size, sizeof size);
        WriteAll(fd, reason.data(), reason.size());
        Leave(kSkipExit);
    }
    for (size_t i = 0; i < items; ++i) {
        const std::vector<uint8_t> answer = work.run(i);
        const uint64_t size = answer.size();
        if (!WriteAll(fd, &size, sizeof size) || !WriteAll(fd, answer.data(), answer.size())) {
            Leave(2);
        }
    }
    work.close();
    Leave(0);
}

// One fork; `killed` tells that the child had to be killed.
std::vector<std::vector<uint8_t>> Once(const ReferenceWork& work, size_t items, const std::string& name,
                                       std::string& why, bool& killed)
{
    killed = false;
    int fds[2];
    if (pipe(fds) != 0) {
        why = "no pipe";
        return {};
    }
    AwaitSingleThread();
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        Child(work, items, fds[1]);
    }
    close(fds[1]);
    std::vector<std::vector<uint8_t>> answers;
    bool complete = child > 0;
    for (size_t i = 0; complete && i < items; ++i) {
        uint64_t size = 0;
        complete = ReadAll(fds[0], &size, sizeof size);
        std::vector<uint8_t> data(complete ? size : 0);
        complete = complete && ReadAll(fds[0], data.data(), data.size());
        answers.push_back(std::move(data));
    }
    close(fds[0]);
    int status = 0;
    if (child > 0) {
        if (!complete) {
            killed = kill(child, SIGKILL) == 0;
        }
        waitpid(child, &status, 0);
        killed = killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipExit) {
        why = answers.empty() ? name + " cannot be used" : std::string(answers[0].begin(), answers[0].end());
        return {};
    }
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "the " + name + " process ended with status " + std::to_string(status);
        return {};
    }
    return answers;
}

}  // namespace

std::vector<std::vector<uint8_t>> RunInReferenceProcess(const ReferenceWork& work, size_t items,
                                                        const std::string& name, std::string& why)
{
    std::vector<std::vector<uint8_t>> answers;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        why.clear();
        bool killed = false;
        answers = Once(work, items, name, why, killed);
        if (!killed) {
            break;
        }
    }
    return answers;
}

}  // namespace TestSupport
