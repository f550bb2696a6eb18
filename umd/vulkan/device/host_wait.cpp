/*
 * Puts a host thread to sleep on file descriptors and lets another thread end that sleep.
 * TimedPoll charges each poll against the caller's budget until it has a result or the budget is
 * gone. Wake and Drain raise and clear the eventfd that such a poll watches.
 */
#include "umd/vulkan/device/host_wait.h"

#include <errno.h>
#include <unistd.h>

namespace Core::HostWait {

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ULL;

uint64_t MonotonicNow()
{
    struct timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * kNsPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

const PollOps& SystemPollOps()
{
    static const PollOps ops = {&ppoll, &MonotonicNow};
    return ops;
}

int TimedPoll(struct pollfd* entries, nfds_t count, uint64_t& remaining, const PollOps& ops)
{
    for (;;) {
        if (remaining == 0) {
            return 0;
        }
        const struct timespec timeout = {static_cast<time_t>(remaining / kNsPerSecond),
                                         static_cast<long>(remaining % kNsPerSecond)};
        const uint64_t start = ops.now();
        const int result = ops.poll(entries, count, &timeout, nullptr);
        // Saved at once, because the clock call that follows may overwrite errno, which callers
        // read after a negative result.
        const int error = errno;
        const uint64_t elapsed = ops.now() - start;
        // A poll can overrun its time-out: with 5 ns left and 8 elapsed, plain subtraction would
        // wrap to a huge budget.
        remaining = remaining > elapsed ? remaining - elapsed : 0;
        if (result < 0 && error == EINTR) {
            continue;
        }
        errno = error;
        return result;
    }
}

bool Wake(int fd)
{
    const uint64_t one = 1;
    return write(fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one));
}

void Drain(int fd)
{
    uint64_t count = 0;
    (void)!read(fd, &count, sizeof(count));
}

}  // namespace Core::HostWait
