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
#include <atomic>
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

// A 32-bit pointer field names memory in the 4 GiB window of the record
// that holds it.
inline uint64_t InWindowOf(uint64_t holder, uint64_t low)
{
    return (holder & ~0xFFFFFFFFULL) | (low & 0xFFFFFFFFULL);
}

// A 32-bit pointer field of a record at `holder`: 0 stays null.
inline uint64_t Pointer32(uint64_t holder, uint64_t low)
{
    return low == 0 ? 0 : InWindowOf(holder, low);
}

// Descriptor memory: the 16-bit bit pointers of SetDesc reach 8 KiB.
constexpr uint32_t CP_TCM_BYTES = 8192;
constexpr uint32_t CP_CHANNELS = 8;
// The emits of a channel and the jobs run that are kept for inspection: the
// latest ones, between half this many and this many once it was reached, so
// that a queue that runs for ever does not grow.
constexpr size_t CP_HISTORY_CAPACITY = 1024;

// The process's totals behind KmdModelGetTotals: atomics of their own,
// outside the model's lock, since the executors count as they run.
struct Totals {
    std::atomic<uint64_t> jobs{0};
    std::atomic<uint64_t> pointers{0};
    std::atomic<uint64_t> faults{0};
};
Totals& ProcessTotals();
inline void CountJob(uint32_t followed)
{
    ProcessTotals().jobs.fetch_add(1, std::memory_order_relaxed);
    ProcessTotals().pointers.fetch_add(followed, std::memory_order_relaxed);
}
inline void CountFault() { ProcessTotals().faults.fetch_add(1, std::memory_order_relaxed); }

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
    CP_FAULT_BAD_POINTER = 9,      // a record a job's units read is not in mapped memory
                                   // whole (FaultPointer says which)
    CP_FAULT_LOST_DEPENDENCY = 10, // a job waits on an index its chain never emitted
    CP_FAULT_BAD_LIST_SHAPE = 11,  // a submitted list is not whole 32-byte units ending
                                   // with an Emit (zero padding aside)
};

// The records the job units read through a binning or compute job's
// pointers.
enum CpPointer : uint32_t {
    CP_POINTER_NONE = 0,
    CP_POINTER_DCD = 1,                  // binning: the draw-call descriptor
    CP_POINTER_PSO = 2,                  // its pipeline-state object
    CP_POINTER_DYD = 3,                  // its dynamic state
    CP_POINTER_BINNING_VERTEX_BUFFERS = 4,    // its vertex-buffer tables, as many
    CP_POINTER_RENDERING_VERTEX_BUFFERS = 5,  // entries as the Pso's slots name
    CP_POINTER_SHADER_BINDINGS = 6,      // its per-stage shader-binding descriptors
    CP_POINTER_RMU = 7,                  // resource-mapping block (binning and compute)
    CP_POINTER_BINDLESS = 8,             // bindless block (binning and compute)
    CP_POINTER_TSD = 9,                  // thread storage (binning and compute)
    CP_POINTER_CSD = 10,                 // compute: the compute shader descriptor
    CP_POINTER_FCP_COMMAND = 11,         // FCP program: its command record
    CP_POINTER_FCP_CSHARP = 12,          // its constant-buffer entries
    CP_POINTER_FCP_PACKAGES = 13,        // its package commands
    CP_POINTER_FCP_OUTPUT = 14,          // its output commands
    CP_POINTER_FCP_INPUT = 15,           // what a package reads of an entry's buffer
    CP_POINTER_FCP_DESTINATION = 16,     // where an output command writes
    CP_POINTER_FBD = 17,                 // GLES render job: its frame-buffer descriptor header
    CP_POINTER_RTD = 18,                 // its render-target descriptors, as many as the header names
    CP_POINTER_COUNTER_BUFFER = 19,      // GLES counter job: the buffer it wrote
    CP_POINTER_BINNING_VERTEX_PROGRAM = 20,   // the Pso's binning vertex program
    CP_POINTER_VERTEX_PROGRAM = 21,           // its rendering vertex program
    CP_POINTER_SBD_TABLE = 22,           // a descriptor table a stage's shader-binding descriptor names
    CP_POINTER_FRAGMENT_PROGRAM = 23,         // the fragment program, where the Fsd runs one
    CP_POINTER_INTERPOLATION = 24,            // its interpolation set-up with the elements in use
    CP_POINTER_RMU_TABLE = 25,           // a stage's resource-mapping table the block names
    CP_POINTER_THREAD_STORAGE = 26,      // the thread-local storage block a Tsd names
    CP_POINTER_WORKGROUP_STORAGE = 27,   // the workgroup-local storage block a Tsd names
    CP_POINTER_FRAME_SHADER_DCD = 28,    // render job: a frame shader's draw-call descriptor
};

// The records the shader stages write for a draw: the pipeline-state
// pointer comes with the program's bind payloads, the vertex programs'
// code addresses with the vertex stage's descriptors (followed where the
// Pso says the program runs), the vertex-buffer table pointers with the
// vertex stage's input update (as many entries as the Pso's slots name),
// and, where the Fsd runs a fragment program, its code address and the
// interpolation set-up whose element counts must fit its arrays.  All are
// followed.
constexpr bool CP_FOLLOW_SHADER_STAGE_POINTERS = true;
constexpr bool CP_FOLLOW_VERTEX_BUFFER_TABLES = true;
// Whether every table a resource-mapping block names is followed.
constexpr bool CP_FOLLOW_RMU_TABLES = true;
// What a vertex program's code address must at least name: one
// instruction word.
constexpr uint64_t CP_PROGRAM_MIN_BYTES = 4;

// One record a job's units read: what it is, where and how many bytes.
struct CpFollowed {
    CpPointer what = CP_POINTER_NONE;
    uint64_t address = 0;
    uint64_t bytes = 0;
};
constexpr size_t CP_FOLLOWED_MAX = 24;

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
    uint32_t fcpProgram = UINT32_MAX;   // the built-in program an FCP program job ran
    uint32_t cacheFlushFlags = 0;
    uint64_t value = 0;                 // what a set-value job wrote; a tiling job's
                                        // heap; a rendering job's frame buffer
    // What the job units read through a binning or compute job's pointers.
    std::array<CpFollowed, CP_FOLLOWED_MAX> followed{};
    uint32_t followedCount = 0;
    // A compute job's workgroup counts, as its dimensions word gives them
    // when it ran.
    std::array<uint32_t, 3> groups{};
    // Emitted while the render-enable condition failed: the job completed
    // without running (its index counts as done for the jobs after it).
    bool skipped = false;
};

class CommandProcessor {
public:
    CommandProcessor() { m_tcm.fill(0); }

    // Runs `words` instruction words at a GPU address.  False once a fault
    // stopped the walk; later runs do nothing until Reset.
    bool Run(uint64_t address, uint32_t words, const CpMemory& memory);
    // A list the driver submitted as a job-chain entry: it must be a whole
    // number of 8-word units whose last instruction before the zero
    // padding is an Emit, or the queue faults before running any of it.
    bool RunSubmitted(uint64_t address, uint32_t words, const CpMemory& memory);
    void Reset();
    // Reads what one job another front end runs (a GLES run list's entry)
    // names, as the job units would when it starts: the FCP command its
    // header carries (DMA copies and buffer clears take effect) and a
    // binning or compute job's records, which land in job.followed.  The
    // job is neither scheduled nor kept among Jobs().  False once it
    // faulted (Fault and FaultPointer say why).
    bool WalkJob(CpJob& job, const CpMemory& memory);

    CpFault Fault() const { return m_fault; }
    // Offset in words of the instruction that faulted, within its list.
    uint32_t FaultWord() const { return m_faultWord; }
    // The record a CP_FAULT_BAD_POINTER fault could not read.
    CpPointer FaultPointer() const { return m_faultPointer; }
    // The latest fault and its record, kept through Reset: the queue reset
    // that recovers from a fault clears Fault before a test can look.
    CpFault LastFault() const { return m_lastFault; }
    CpPointer LastFaultPointer() const { return m_lastFaultPointer; }
    // Whether the pointers of CP_FOLLOW_SHADER_STAGE_POINTERS are followed.
    // Both the state pointer and the vertex-buffer tables.
    void FollowShaderStagePointers(bool on)
    {
        m_followShaderStage = on;
        m_followVertexBuffers = on;
    }
    void FollowRmuTables(bool on) { m_followRmuTables = on; }
    // A test's hook, run on each emitted job (its type, UINT32_MAX when
    // its header is not in mapped memory) before its header is read: it
    // may change the job's records in memory as a damaged job would have
    // them.
    using JobHook = void (*)(void* user, uint32_t type, uint64_t address);
    void SetJobHook(JobHook hook, void* user)
    {
        m_jobHook = hook;
        m_jobHookUser = user;
    }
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
    // The front end reads it as each job is emitted: jobs emitted while it
    // is off are skipped.
    bool RenderEnabled(const CpMemory& memory) const;

private:
    bool Step(const uint32_t* p, uint32_t left, uint32_t& length, const CpMemory& memory);
    bool SetDescField(uint32_t a, uint32_t b, uint32_t c);
    bool CopyBits(uint32_t a, uint32_t b);
    bool LdSt(const uint32_t* p, const CpMemory& memory);
    bool M2M(const uint32_t* p, const CpMemory& memory);
    bool Fail(CpFault fault, CpPointer pointer = CP_POINTER_NONE);
    bool EmitJob(uint32_t channel, uint64_t address, bool chainEnd, const CpMemory& memory);
    bool Ready(const CpJob& job) const;
    bool Schedule(const CpMemory& memory);
    bool Execute(CpJob& job, const CpMemory& memory);
    bool RunFcp(CpJob& job, const uint8_t* header, const CpMemory& memory);
    bool RunProgram(CpJob& job, const uint8_t* header, const CpMemory& memory);
    bool Follow(CpJob& job, CpPointer what, uint64_t address, uint64_t bytes, const CpMemory& memory,
                const uint8_t** out = nullptr);
    // The resource-mapping block and every table it names.
    bool FollowRmu(CpJob& job, uint64_t address, const CpMemory& memory);
    bool FollowBinning(CpJob& job, const uint8_t* bjd, const CpMemory& memory);
    // An ordinary binning job's primitive counts, where its query is on.
    bool CountPrimitives(const CpJob& job, const uint8_t* bjd, const CpMemory& memory);
    bool FollowFragment(CpJob& job, const uint8_t* pso, uint64_t psoAddress, const CpMemory& memory);
    // A frame buffer's pre-frame and post-frame draws, where it runs them:
    // each draw-call descriptor and the records it names.
    bool FollowFrameShaders(CpJob& job, uint64_t fbd, const CpMemory& memory);
    bool FollowFrameShaderDraw(CpJob& job, uint64_t dcdAddress, const CpMemory& memory);
    bool FollowCompute(CpJob& job, const uint8_t* cjd, const CpMemory& memory);
    // The texture, sampler, constant-buffer and storage tables of the
    // shader-binding descriptor at `sbd` (held at GPU address `holder`):
    // each that is not the null table must lie whole in mapped memory.
    // They are checked, not recorded among the job's followed records.
    bool CheckShaderBindings(const uint8_t* sbd, uint64_t holder, const CpMemory& memory);
    // The thread-local and workgroup-local storage blocks the Tsd `tsd`
    // names: each that has a base must lie whole in mapped memory, as
    // large as its size code says.  Checked, not recorded.
    bool CheckThreadStorage(const uint8_t* tsd, const CpMemory& memory);
    bool CloseChain();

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
    // The indices the current chain emitted and those its jobs wait on.
    std::set<uint32_t> m_chainIndices;
    std::set<uint32_t> m_chainDependencies;
    uint64_t m_nextSequence = 0;
    CpPointer m_faultPointer = CP_POINTER_NONE;
    CpFault m_lastFault = CP_FAULT_NONE;
    CpPointer m_lastFaultPointer = CP_POINTER_NONE;
    bool m_followShaderStage = CP_FOLLOW_SHADER_STAGE_POINTERS;
    bool m_followVertexBuffers = CP_FOLLOW_VERTEX_BUFFER_TABLES;
    bool m_followRmuTables = CP_FOLLOW_RMU_TABLES;
    JobHook m_jobHook = nullptr;
    void* m_jobHookUser = nullptr;
};

}  // namespace Kmd

#endif
