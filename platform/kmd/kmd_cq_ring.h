// The command front end of the Vulkan driver's command rings in the kernel
// model: it executes the 32-byte command-queue entries of one ring in order
// (job chains, semaphore sets and waits, wait-for-idle), reading them
// through the same field table the driver fills them with.
#ifndef PLATFORM_KMD_KMD_CQ_RING_H
#define PLATFORM_KMD_KMD_CQ_RING_H

#include <stdint.h>

#include <map>

namespace Kmd {

// What the front end needs of the model.
struct CqRingHost {
    void* model;
    int ownerFd;
    // The 8 bytes at a GPU address, or null when unmapped.
    uint8_t* (*word)(void* model, uint64_t address);
    // Writes value to the word (when write) and reports token (0: none).
    void (*signal)(void* model, int ownerFd, uint64_t address, uint64_t value, uint32_t token, bool write);
    // Runs the command list a job-chain entry points at; false when the
    // command processor faulted.
    bool (*runChain)(void* model, const uint8_t* entry);
    // Whether jobs emitted on a channel (by its sub-channel number, which
    // is its emit channel) have yet to complete; any channel for UINT32_MAX.
    bool (*channelBusy)(void* model, uint32_t subChannel);
};

// A conditional group write: members arrived so far per semaphore word.
using CqGroupArrivals = std::map<uint64_t, uint32_t>;

enum CqRingStop : uint32_t {
    CQ_RING_DRAINED = 0,   // read index reached the write index
    CQ_RING_WAITING = 1,   // a wait has not come true yet
    CQ_RING_FAULT = 2,     // a malformed entry or a faulting job chain
};

// Runs entries from readIndex to writeIndex (4096-entry ring); *readIndex
// advances past every entry executed and *consumed counts them.
CqRingStop CqRunRing(const uint8_t* ring, uint32_t* readIndex, uint32_t writeIndex, const CqRingHost& host,
                     CqGroupArrivals& groups, uint64_t* consumed);

}  // namespace Kmd

#endif
