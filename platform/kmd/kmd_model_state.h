// The emulated kernel's state and the helpers its command families share.
// Everything here is used under the model's lock.
#ifndef PLATFORM_KMD_KMD_MODEL_STATE_H
#define PLATFORM_KMD_KMD_MODEL_STATE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/kmd/kmd_gles_queue.h"
#include "platform/kmd/kmd_cq_ring.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_failures.h"
#include "platform/kmd/kmd_gles_event.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"

namespace Kmd {

constexpr uint64_t PAGE = Utils::PAGE_SIZE;
constexpr uint64_t AREA_OFFSET_BASE = 0x10000000;
constexpr uint64_t AREA_OFFSET_LIMIT = 0xF0000000;
constexpr uint32_t MAX_SOFTQ_BYTES = 16u << 20;
constexpr uint32_t MAX_ALIAS_ENTRIES = 256;
constexpr uint64_t ALIAS_EMPTY_ENTRY = 0x4000;   // an alias slot that names no memory
constexpr uint64_t MAX_PROFILE_BYTES = 1u << 20;
constexpr uint32_t MAX_TIMELINE_BYTES = 1u << 20;
constexpr size_t COMMAND_LOG_CAPACITY = 4096;

inline uint64_t RoundUpPages(uint64_t bytes) { return Utils::DivCeil(bytes, PAGE); }

// The attribute bits that give the CPU access to memory at its GPU address.
constexpr uint64_t MEM_ATTR_CPU_READ = 0x1;
constexpr uint64_t MEM_ATTR_CPU_WRITE = 0x2;

// A kernel-provided area (control pages, entry areas, context pages, rings,
// the semaphore area): pages of the model's area memfd at the area's mmap
// offset less AREA_OFFSET_BASE.
struct Area {
    uint64_t size = 0;
    int ownerFd = -1;
};

// One piece of backing of a GPU range: pages of a memfd.
struct Piece {
    int memfd = -1;       // owned by the allocation
    uint64_t fileOffset = 0;
    uint64_t pages = 0;
};

struct Allocation {
    uint64_t gpu = 0;
    uint64_t mode = 0;
    uint64_t attr = 0;
    uint64_t physPages = 0;
    uint64_t virtPages = 0;
    std::vector<Piece> pieces;   // consecutive, covering virtPages
    uint8_t* view = nullptr;     // the model's own view of single-piece memory
    // New memory gets its view when the model first reaches into it: most
    // memory is never touched by the "GPU", and a real kernel maps nothing
    // into the process for memory it allocates.
    bool lazyView = false;
    bool imported = false;
    dev_t importDev = 0;
    ino_t importIno = 0;
    int refs = 1;
    uint32_t cpuMaps = 0;        // live driver mappings of the range
    int cpuProt = 0;             // the access they share
    // The access the memory has at its GPU address without any driver
    // mapping: a driver mapping widens it while it lives and never takes it
    // away, as a real mapping at its own address would not.
    int baseProt = 0;
};

struct SoftQueue {
    uint32_t id = 0;
    uint32_t direction = 0;
    uint32_t entrySize = 0;
    uint32_t count = 0;
    uint64_t ctrlOffset = 0;
    uint64_t userOffset = 0;
    uint64_t entriesOffset = 0;
    // Work queues: the entry a wait stalled and its first slot still to
    // run, so that the slots before the wait are not run twice.
    uint32_t resumeEntry = 0;
    uint32_t resumeSlot = 0;
};

// The thread that runs one hardware queue's work, as the GPU's front end
// would: woken by a dispatch, and re-checking a stalled wait on a short poll
// so that a host write of the awaited word releases it on its own.
struct Executor {
    std::condition_variable wake;
    bool kicked = false;
    bool stop = false;
    bool paused = false;   // a test holds the queue: published work waits
    // The last run left published work it could not run (a wait not yet
    // true, a fault): only such an executor has anything to look at again
    // when another command comes in.
    bool stalled = false;
    uint64_t passes = 0;   // completed runs over the queue
    std::thread thread;
};

struct HwQueue {
    uint32_t id = 0;
    int ownerFd = -1;
    uint32_t workSq = 0;
    uint64_t driverPage = 0;
    uint64_t kernelPage = 0;
    uint64_t ring = 0;
    uint64_t consumed = 0;
    // A GLES command ring's write index as the last dispatch found it: the
    // executor runs no further.  The driver moves the index through its own
    // mapping of the page, so the index alone orders nothing the driver
    // wrote before it for this process's other threads; the dispatch, taken
    // under the model's lock, does.
    uint32_t dispatchedWrite = 0;
    std::shared_ptr<Executor> executor;
    // The queue's command front end and its descriptor memory.
    std::shared_ptr<CommandProcessor> cp = std::make_shared<CommandProcessor>();
    // Conditional group writes still waiting for members.
    CqGroupArrivals groups;
};

// A sync file handed out by a fence trigger: readable once the word reaches
// the target.  The model keeps its own duplicate so a descriptor the driver
// closed (and the system reused) is never written.
struct SyncFile {
    uint64_t semAddress = 0;
    uint64_t target = 0;
    int fd = -1;
    // A chained trigger's own msync: its token is reported to its context
    // when the file fires, so that msync signals (and is freed) with it.
    uint32_t token = 0;
    int ownerFd = -1;
};

// A sync file imported for an msync object: when it becomes readable the
// word is set to the target and the token reported.
struct FenceImportWait {
    uint64_t semAddress = 0;
    uint64_t target = 0;
    uint32_t token = 0;
    int fd = -1;
    int ownerFd = -1;
};

struct Context {
    std::deque<CompletionRecord> records;
    std::map<uint32_t, SoftQueue> softQueues;
    uint64_t semArea = 0;
    uint32_t completionQueue = UINT32_MAX;
    // Set once the context registered a completion queue: from then on it
    // receives records only while one is registered.  (The GLES layer reads
    // the event stream of the node without registering one.)
    bool completionQueueUsed = false;
    bool configured = false;
};

struct CommandRecord {
    uint32_t count = 0;
    std::vector<uint8_t> last;
};

// What one scope of the command log saw: per command word its count and
// last record, and the last COMMAND_LOG_CAPACITY commands, a ring once full
// (recentNext is its oldest entry): the ring's storage is taken once, so a
// scope over a process that sends commands for ever does not grow.
struct CommandLog {
    std::map<uint32_t, CommandRecord> commands;
    std::vector<std::pair<uint32_t, uint32_t>> recent;
    size_t recentNext = 0;

    void Add(uint32_t cmd, const uint8_t* rec, size_t size);
};

// A test's view of the command log: the commands of one descriptor (any
// descriptor: fd -1) from the scope's opening on.  A descriptor's scope
// stops counting when the descriptor closes, as a later open may be given
// the same number.
struct LogScope {
    int fd = -1;
    bool counting = true;
    CommandLog log;
};

constexpr size_t GLES_JOBS_KEPT = 1024;

struct Model {
    std::mutex lock;
    std::atomic<int> fdCount{0};
    std::map<int, Context> contexts;
    std::map<uint64_t, Area> areas;              // by mmap offset
    // Every area lives in one memfd, which the model sees through one view
    // of its own.  A real kernel makes and frees a queue's pages without
    // mapping them into the process; one mapping per area made the model
    // pay an mmap and a munmap (with its TLB shootdown) for each.  The memfd
    // and view are made with the first area and go once no area and no
    // driver view of one is left.
    int areaFd = -1;
    uint8_t* areaBase = nullptr;
    // Ranges of dropped areas whose pages may still hold their bytes: an
    // area made over them is zeroed there first, as the kernel hands out
    // zeroed pages.
    std::map<uint64_t, uint64_t> areaDirty;      // mmap offset -> bytes
    std::map<uintptr_t, std::pair<uint64_t, uint64_t>> areaViews;   // driver view -> {offset, length}
    std::map<uint64_t, Allocation> allocations;  // by GPU address
    std::set<uint64_t> jitMemory;                // allocated by work-queue JIT operations
    std::map<uint32_t, HwQueue> queues;
    std::vector<SyncFile> syncFiles;
    std::vector<FenceImportWait> fenceImports;
    uint32_t nextQueueId = 1;
    uint8_t* window = nullptr;
    int64_t windowUsers = 0;
    // A window whose last user has left but not yet unmapped it: a context
    // joining meanwhile gets a window of its own instead of this one.
    uint8_t* closingWindow = nullptr;
    std::map<uint64_t, uint64_t> windowFree;     // free ranges: start -> pages
    // The open scopes of the command log; no scope, no log kept.
    std::map<uint64_t, LogScope> logScopes;
    uint64_t nextLogScope = 1;
    FailureTable<uint32_t> failures;
    int mmapFailures = 0;
    int mmapSkips = 0;
    uint64_t reportedAttrClear = 0;
    std::vector<uint8_t> profileText;
    uint32_t gpuWord0 = 0x10001000;   // product 0x1000, r1p0, status 0: a GPU both drivers accept
    std::condition_variable passDone;               // an executor finished a run
    // Bumped by every step the model takes on its own: a word written, a
    // work-queue slot or ring entry run.  A pump has settled once a whole
    // round of runs leaves it unchanged.
    uint64_t progress = 0;
    std::vector<std::shared_ptr<Executor>> stopping;   // to be joined without the lock
    bool watcherRunning = false;
    pid_t pid = 0;                                   // the process the threads belong to
    // The jobs GLES run lists ran, the latest GLES_JOBS_KEPT, and how many
    // ran in all.
    std::deque<GlesChainJob> glesJobs;
    uint64_t glesJobTotal = 0;
    KmdModelGlesJobHook glesJobHook = nullptr;
    void* glesJobHookUser = nullptr;
};

// Executor notifications caused under the model's lock by a thread inside
// a scope are kept and given once the thread has let go of the lock: an
// executor woken while the lock is still held would only block on it at
// once.  (A completion record's descriptor write is not kept: the record
// must be announced as soon as it is queued.)  The scope is made before
// the lock is taken, so that it gives what is left after the lock was
// released; Flush gives them earlier, and must be called without the lock.
// Outside any scope they are given at once.
class WakeScope {
public:
    WakeScope();
    ~WakeScope();
    WakeScope(const WakeScope&) = delete;
    WakeScope& operator=(const WakeScope&) = delete;
    bool Pending() const { return !m_kicks.empty(); }
    void Flush();
    // The scope of the calling thread, or null.
    static WakeScope* Current();
    void Kick(const std::shared_ptr<Executor>& executor) { m_kicks.push_back(executor); }

private:
    WakeScope* m_outer;
    std::vector<std::shared_ptr<Executor>> m_kicks;
};

// The one model of the process (never destroyed: library unload hooks still
// send commands after the process's static destructors ran).
Model& M();

// Record copies that fail with EFAULT on a bad pointer, as in a kernel.
bool CopyIn(void* dst, const void* src, size_t size);
bool CopyOut(void* dst, const void* src, size_t size);
void WakeFd(int fd);
void DrainFd(int fd);

// Kernel areas, by mmap offset.
uint64_t NewArea(Model& m, uint64_t size, int ownerFd);
void DropArea(Model& m, uint64_t offset);
// Lets the area memfd and its view go once no area and no driver view of one
// is left.
void CloseAreaFileIfUnused(Model& m);
uint8_t* AreaView(Model& m, uint64_t offset);

template <typename T>
T Load(const uint8_t* base, uint32_t offset)
{
    T value;
    __atomic_load(reinterpret_cast<const T*>(base + offset), &value, __ATOMIC_ACQUIRE);
    return value;
}

template <typename T>
void Store(uint8_t* base, uint32_t offset, T value)
{
    __atomic_store(reinterpret_cast<T*>(base + offset), &value, __ATOMIC_RELEASE);
}

// The address window and the memory in it.
void* ReserveWindow();
bool InWindow(const Model& m, uint64_t address, uint64_t bytes);
void Rereserve(uint64_t address, uint64_t bytes);
uint64_t TakeRange(Model& m, uint64_t pages, uint64_t requested);
void GiveRange(Model& m, uint64_t start, uint64_t pages);
Allocation* FindAllocation(Model& m, uint64_t address);
bool MapPieces(const Allocation& a, uint64_t firstPage, uint64_t pages, int prot);
void ReleaseAllocation(Model& m, uint64_t gpu);
int NewMemory(Model& m, uint64_t mode, uint64_t attr, uint64_t phys, uint64_t virt, uint64_t requested,
              uint64_t* gpuOut);
uint8_t* DevicePtr(Model& m, uint64_t address, uint64_t bytes);

// Completion records, semaphore words and sync files.
void PostRecord(Model& m, int fd, uint32_t kind, uint32_t token);
void SetWord(Model& m, uint64_t semAddress, uint64_t value, uint32_t token, int ownerFd);
bool WordReached(Model& m, uint64_t semAddress, uint64_t target);
void FireSyncFiles(Model& m);
int NewSyncFile(Model& m, uint64_t semAddress, uint64_t target, int* fdOut, uint32_t token = 0, int ownerFd = -1);
GlesEventHost EventHost(Model& m);
// Runs what became runnable on the caller's side (imported fences, sync
// files, GLES event attachments) and wakes every stalled executor.
void Pump(Model& m);
// The imported fences, sync files and GLES attachments alone.
void PumpWaits(Model& m);
bool WaitsPending(Model& m);

// Executors: started and stopped with their hardware queue; stopped ones are
// joined by ReapExecutors, which must be called without the model's lock.
// Once, when the model is made: see kmd_model_executor.cpp.
void RegisterForkHandlers();
void StartExecutor(Model& m, HwQueue& q);
void StopExecutor(Model& m, HwQueue& q);
void KickExecutor(HwQueue& q);
// Kicks the executors whose last run was left waiting: a command may have
// made their wait come true.  An idle executor has nothing to look at until
// its own queue is dispatched.
void KickStalledExecutors(Model& m);
void ReapExecutors(Model& m);
// Runs a watcher over sync files and imported fences while any is pending.
void EnsureWatcher(Model& m);
// Kicks every executor and waits (bounded) until each has run once since.
void SettleExecutors(Model& m, std::unique_lock<std::mutex>& lock);

// Soft queues and hardware queues.
void DropSoftQueue(Model& m, Context& ctx, uint32_t id);
void ReleaseUnmappedSoftQueue(Model& m, uint64_t ctrlOffset);
void DropQueue(Model& m, uint32_t id);
HwQueue* OwnQueue(Model& m, int fd, uint32_t id);
void RunWorkQueue(Model& m, int ownerFd, SoftQueue& q);
void RunRing(Model& m, HwQueue& q);
// A GLES run-list job as KmdModelGlesJobs reports it.
KmdModelJob GlesJobReport(const GlesChainJob& job);
// Runs one command-ring entry: a job-chain entry through the queue's command
// processor.  False when the front end faulted.
bool RunCommandEntry(Model& m, HwQueue& q, const uint8_t* entry);

// Counts a command that descriptor fd sent in every scope that watches it.
void LogCommand(Model& m, int fd, uint32_t cmd, const uint8_t* rec, size_t size);
// A descriptor closes: the scopes of that descriptor stop counting.
void EndLogScopes(Model& m, int fd);

}  // namespace Kmd

#endif
