// The command front end of the GLES driver's command queues in the kernel
// model: it executes the 32-byte queue commands (semaphore signal, wait,
// barrier) of one ring from the read index up to the published write index.
#ifndef PLATFORM_KMD_KMD_GLES_QUEUE_H
#define PLATFORM_KMD_KMD_GLES_QUEUE_H

#include <stdint.h>

#include <array>

#include "platform/kmd/kmd_cp.h"
#include "platform/uapi/gles_queue_command.h"
#include "platform/uapi/gles_queue_record.h"

namespace Kmd {

// A job a jump command's run list ran: its address, type, index, slot and
// the records it named (for a render job its frame-buffer descriptor and
// render-target descriptors; for a counter job its buffer; for a binning
// or compute job what the job units read through its pointers).
struct GlesChainJob {
    uint64_t address = 0;
    uint32_t type = 0;
    uint32_t index = 0;
    uint32_t slot = 0;
    uint64_t value = 0;  // render job: the frame-buffer descriptor
    uint32_t fcpCommand = UINT32_MAX;  // FCP command type run with the job, if any
    uint32_t fcpProgram = UINT32_MAX;  // the built-in program an FCP program ran
    std::array<uint32_t, 3> groups{};  // a compute job's workgroup counts
    uint32_t followedCount = 0;
    std::array<CpFollowed, CP_FOLLOWED_MAX> followed{};
};

// What the front end needs of the model: access to semaphore words and the
// report of a signal (the word's new value and the token it completes, 0
// for none), GPU memory for run lists, jobs and the records they name,
// and the record of each job run.
struct GlesRingHost {
    void* model;
    int ownerFd;
    uint8_t* (*word)(void* model, uint64_t address);
    void (*signal)(void* model, int ownerFd, uint64_t address, uint64_t value, uint32_t token);
    uint8_t* (*bytes)(void* model, uint64_t address, uint64_t size);
    void (*ran)(void* model, const GlesChainJob& job);
    // The queue's command processor: its job units read what a binning,
    // compute or FCP job names, and keep the fault a bad record made.
    CommandProcessor* units;
};

// Runs the ring's commands from readIndex to writeIndex; a wait whose word
// has not reached its value stops the ring there.  A jump runs its run
// list's jobs as far as their effect is memory and checks every record
// they name, through every pointer of a binning or compute job; a
// malformed entry, an unknown job type or a record outside mapped memory
// stops the ring at the jump with *fault set.  Returns the
// new read index and adds the commands executed to *consumed.
uint32_t GlesRunRing(const uint8_t* ring, uint32_t readIndex, uint32_t writeIndex, const GlesRingHost& host,
                     uint64_t* consumed, bool* fault);
// Runs one run list (the jump's address and length in 32-bit words);
// false when it faults.
bool GlesRunList(uint64_t address, uint32_t words, const GlesRingHost& host);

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
