// The command front end of the GLES driver's command queues in the kernel
// model: it executes the 32-byte queue commands (semaphore signal, wait,
// barrier) of one ring from the read index up to the published write index.
#ifndef PLATFORM_KMD_KMD_GLES_QUEUE_H
#define PLATFORM_KMD_KMD_GLES_QUEUE_H

#include <stdint.h>

#include "platform/uapi/gles_queue_command.h"
#include "platform/uapi/gles_queue_record.h"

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

// What a queue record needs of the model: the bytes at a GPU address
// (null when it names nothing mapped) and the report of a signal.
struct GlesRecordHost {
    void* model;
    int ownerFd;
    uint8_t* (*bytes)(void* model, uint64_t address, uint64_t size);
    void (*signal)(void* model, int ownerFd, uint64_t address, uint64_t value, uint32_t token);
};

enum class GlesRecordResult {
    DONE,     // the record took effect
    WAITING,  // a wait whose word has not reached its value
    FAULT,    // the descriptor or the record names no mapped memory, or an unknown kind
};

// Runs the record a 12-byte descriptor names: a timestamp record gets the
// GPU time in its value, a fill writes its value at its address, a signal
// does so and reports its token, a wait compares the word at its address.
GlesRecordResult GlesRunRecord(const uint8_t* descriptor, const GlesRecordHost& host, uint64_t timestamp);

}  // namespace Kmd

#endif
