// Host waits on fences and semaphores: sleeping in ppoll on eventfds that
// msync callbacks write, with one time budget per wait.
#ifndef UMD_VULKAN_DEVICE_HOST_WAIT_H
#define UMD_VULKAN_DEVICE_HOST_WAIT_H

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "umd/vulkan/common/error_code.h"

namespace Core::HostWait {

// The system calls a timed poll makes; tests replace them.
struct PollOps {
    int (*poll)(struct pollfd* entries, nfds_t count, const struct timespec* timeout, const sigset_t* mask);
    uint64_t (*now)();   // nanoseconds on a clock that never steps
};

// ppoll, and CLOCK_MONOTONIC: a step of the wall clock neither ends a wait
// early nor stretches it.
const PollOps& SystemPollOps();

// Polls for at most the remaining budget (nanoseconds), which it lowers by
// the time spent, so that every poll of one wait shares the caller's
// time-out.  An interrupted poll resumes with what is left.  0 without
// polling once the budget is spent; otherwise the poll's result.
int TimedPoll(struct pollfd* entries, nfds_t count, uint64_t& remaining, const PollOps& ops = SystemPollOps());

// One timed poll of a wait, turned into the wait's outcome: EC_SUCCESS when
// a descriptor is ready; EC_TIMEOUT once the budget is spent, after
// timedOut(); EC_FAILURE when the poll failed, after failed(result, errno).
// The callbacks log the failure in the words of the object waited on.
template <typename TimedOut, typename Failed>
ErrorCode PollOrFail(struct pollfd* entries, nfds_t count, uint64_t& remaining, const PollOps& ops,
                     TimedOut&& timedOut, Failed&& failed)
{
    const int result = TimedPoll(entries, count, remaining, ops);
    if (result == 0) {
        timedOut();
        return EC_TIMEOUT;
    }
    if (result < 0) {
        failed(result, errno);
        return EC_FAILURE;
    }
    return EC_SUCCESS;
}

// Makes an eventfd readable (adds 1); false when fewer than 8 bytes went in.
bool Wake(int fd);
// Takes the count of a non-blocking eventfd, so that the next poll sleeps.
void Drain(int fd);

}  // namespace Core::HostWait

#endif
