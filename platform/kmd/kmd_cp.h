// The GPU's command front end as the model runs it: walks a command list's
// queue-command instructions in order against one queue's descriptor memory
// (the TCM holding the command area), moves bytes between that memory and
// GPU memory, copies GPU memory, keeps the render-enable condition, and
// hands emitted job chains to their channels.  A malformed instruction or
// an address outside mapped GPU memory stops the walk with a fault; the
// owner faults the queue.
//
// Emitted jobs run on their channel (kmd_cp_jobs.cpp).
//
// Instruction words are decoded through the same definitions the driver
// encodes them with (umd/desc/cq_format.h).
#ifndef PLATFORM_KMD_KMD_CP_H
#define PLATFORM_KMD_KMD_CP_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <deque>
#include <set>
#include <vector>

namespace Kmd {

// How the command processor reaches GPU memory: the bytes at a GPU address
// when the whole range is mapped, else null.
struct CpMemory {
    void* user = nullptr;
    uint8_t* (*bytes)(void* user, uint64_t address, uint64_t size) = nullptr;
};

// Descriptor memory: the 16-bit bit pointers of SetDesc reach 8 KiB.
constexpr uint32_t CP_TCM_BYTES = 8192;
constexpr uint32_t CP_CHANNELS = 8;
// The emits of a channel and the jobs run that are kept for inspection: the
// latest ones, between half this many and this many once it was reached, so
// that a queue that runs for ever does not grow.
constexpr size_t CP_HISTORY_CAPACITY = 1024;

template <typename T>
void KeepInHistory(std::vector<T>& history, const T& entry)
{
    // The older half goes at once: an entry costs one move on average, and
    // the storage, once taken, is never outgrown.
    if (history.size() >= CP_HISTORY_CAPACITY) {
        history.erase(history.begin(), history.begin() + CP_HISTORY_CAPACITY / 2);
    }
    history.push_back(entry);
}

enum CpFault : uint32_t {
    CP_FAULT_NONE = 0,
    CP_FAULT_BAD_LIST = 1,         // the list itself is not in mapped memory
    CP_FAULT_TRUNCATED = 2,        // an instruction runs past the end of the list
    CP_FAULT_UNKNOWN_OPCODE = 3,   // an opcode the front end does not have, or OpCode1 set
    CP_FAULT_BAD_FORM = 4,         // a payload count that does not fit the instruction
    CP_FAULT_BAD_BITS = 5,         // a bit field outside one 64-bit word of the TCM
    CP_FAULT_BAD_TCM_RANGE = 6,    // a copy past the end of the TCM
    CP_FAULT_BAD_ADDRESS = 7,      // a GPU address outside mapped memory
    CP_FAULT_BAD_JOB = 8,          // a job descriptor the job units cannot read
};

struct CpEmit {
    uint64_t address = 0;
    bool chainEnd = false;
};

// A job handed to a channel, as read from its header, and what running it
// did.
struct CpJob {
    uint32_t channel = 0;
    uint64_t address = 0;
    bool chainEnd = false;
    uint64_t sequence = 0;         // emission order over all channels
    uint32_t type = 0;
    uint32_t index = 0;
    uint32_t dependency1 = 0;
    uint32_t dependency2 = 0;
    bool barrier = false;
    bool suppressPrefetch = false;
    uint32_t fcpCommand = UINT32_MAX;   // FCP command type run with the job, if any
    uint32_t cacheFlushFlags = 0;
    uint64_t value = 0;                 // what a set-value job wrote; a tiling job's
                                        // heap; a rendering job's frame buffer
};

class CommandProcessor {
public:
    CommandProcessor() { m_tcm.fill(0); }

    // Runs `words` instruction words at a GPU address.  False once a fault
    // stopped the walk; later runs do nothing until Reset.
    bool Run(uint64_t address, uint32_t words, const CpMemory& memory);
    void Reset();

    CpFault Fault() const { return m_fault; }
    // Offset in words of the instruction that faulted, within its list.
    uint32_t FaultWord() const { return m_faultWord; }
    const uint8_t* Tcm() const { return m_tcm.data(); }
    // The latest emits of a channel, oldest first (CP_HISTORY_CAPACITY).
    const std::vector<CpEmit>& Emits(uint32_t channel) const { return m_emits[channel % CP_CHANNELS]; }
    uint32_t LastBarrierFlags() const { return m_barrierFlags; }
    // The latest jobs run, in the order they completed (CP_HISTORY_CAPACITY),
    // and jobs still waiting for the jobs they depend on.
    const std::vector<CpJob>& Jobs() const { return m_jobs; }
    size_t PendingJobs() const;
    // Whether a channel still has jobs emitted and not completed.
    bool ChannelBusy(uint32_t channel) const { return !m_pending[channel % CP_CHANNELS].empty(); }
    bool AnyChannelBusy() const { return PendingJobs() != 0; }
    // A held channel starts none of its jobs, as if its first job were
    // still running; releasing it runs what became ready.  False once a
    // job faulted on the way.
    bool HoldChannel(uint32_t channel, bool held, const CpMemory& memory);
    uint32_t RenderFlagMode() const { return m_renderMode; }
    uint64_t RenderSemAddress() const { return m_renderSem; }
    uint64_t RenderSemPayload() const { return m_renderPayload; }
    // Rendering is on unless a condition is set whose 32-bit value says
    // otherwise: mode 4 renders when the value is not 0, mode 5 when it is.
    bool RenderEnabled(const CpMemory& memory) const;

private:
    bool Step(const uint32_t* p, uint32_t left, uint32_t& length, const CpMemory& memory);
    bool SetDescField(uint32_t a, uint32_t b, uint32_t c);
    bool CopyBits(uint32_t a, uint32_t b);
    bool LdSt(const uint32_t* p, const CpMemory& memory);
    bool M2M(const uint32_t* p, const CpMemory& memory);
    bool Fail(CpFault fault);
    bool EmitJob(uint32_t channel, uint64_t address, bool chainEnd, const CpMemory& memory);
    bool Ready(const CpJob& job) const;
    bool Schedule(const CpMemory& memory);
    bool Execute(CpJob& job, const CpMemory& memory);
    bool RunFcp(CpJob& job, const uint8_t* header, const CpMemory& memory);

    std::array<uint8_t, CP_TCM_BYTES> m_tcm;
    std::vector<CpEmit> m_emits[CP_CHANNELS];
    CpFault m_fault = CP_FAULT_NONE;
    uint32_t m_faultWord = 0;
    uint32_t m_barrierFlags = 0;
    uint32_t m_renderMode = 1;
    uint64_t m_renderSem = 0;
    uint64_t m_renderPayload = 0;
    std::deque<CpJob> m_pending[CP_CHANNELS];
    bool m_held[CP_CHANNELS] = {};
    std::vector<CpJob> m_jobs;
    std::set<uint32_t> m_completedIndices;
    uint64_t m_nextSequence = 0;
};

}  // namespace Kmd

#endif
