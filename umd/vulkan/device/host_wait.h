// Host waits on fences and semaphores: sleeping in ppoll on eventfds that
// msync callbacks write, with one time budget per wait.
#ifndef UMD_VULKAN_DEVICE_HOST_WAIT_H
#define UMD_VULKAN_DEVICE_HOST_WAIT_H

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cstdint>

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

// Makes an eventfd readable (adds 1); false when fewer than 8 bytes went in.
bool Wake(int fd);
// Takes the count of a non-blocking eventfd, so that the next poll sleeps.
void Drain(int fd);

}  // namespace Core::HostWait

#endif
