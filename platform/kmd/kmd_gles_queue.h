// The command front end of the GLES driver's command queues in the kernel
// model: it executes the 32-byte queue commands (semaphore signal, wait,
// barrier) of one ring from the read index up to the published write index.
#ifndef PLATFORM_KMD_KMD_GLES_QUEUE_H
#define PLATFORM_KMD_KMD_GLES_QUEUE_H

#include <stdint.h>

#include "platform/uapi/gles_queue_command.h"

namespace Kmd {

// What the front end needs of the model: access to semaphore words and the
// report of a signal (the word's new value and the token it completes, 0
// for none).
struct GlesRingHost {
    void* model;
    int ownerFd;
    uint8_t* (*word)(void* model, uint64_t address);
    void (*signal)(void* model, int ownerFd, uint64_t address, uint64_t value, uint32_t token);
};

// Runs the ring's commands from readIndex to writeIndex; a wait whose word
// has not reached its value stops the ring there.  Returns the new read
// index and adds the commands executed to *consumed.
uint32_t GlesRunRing(const uint8_t* ring, uint32_t readIndex, uint32_t writeIndex, const GlesRingHost& host,
                     uint64_t* consumed);

}  // namespace Kmd

#endif
