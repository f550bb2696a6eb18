// Test-side control of the in-process kernel model: inject failures and GPU
// faults, post completion records, signal semaphore words, and read back
// what the driver sent.
#ifndef PLATFORM_KMD_KMD_MODEL_H
#define PLATFORM_KMD_KMD_MODEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Forgets injected failures (not the device state).
void KmdModelResetLog(void);
// Returns the whole emulated kernel, device node and render node alike, to
// what a test may assume at its start: no injected failure and empty
// render-node command log.  What open descriptors hold stays theirs.  Tests call this
// one between tests; a new test control adds its reset here.
void KmdModelReset(void);

// The next `times` commands with this word fail with errno `err`
// (times < 0: until cleared with times 0).
void KmdModelFailCommand(uint32_t cmd, int times, int err);
// The next `times` mappings of the device fail with ENOMEM.
void KmdModelFailMmap(int times);
// As KmdModelFailMmap, after `skip` mappings that succeed.
void KmdModelFailMmapAfter(int skip, int times);
// The memory query reports every allocation's attribute flags with the
// bits of `mask` cleared, as a kernel that keeps other attributes than the
// ones asked for would (0: as asked, the default).  KmdModelReset clears it.
void KmdModelClearReportedAttributes(uint64_t mask);

// What the emulated device did in this process, across every device and
// both drivers: the jobs its queues ran, the records their units read
// through the jobs' pointers (each checked against mapped GPU memory), and
// the queue faults it raised.  KmdModelReset leaves them alone.  With
// KREL_KMD_SUMMARY=1 in the environment the model prints them to standard
// error when the process exits, so that a run of a real client shows what
// was checked.
typedef struct KmdModelTotals {
    uint64_t jobs;
    uint64_t pointers;
    uint64_t faults;
} KmdModelTotals;
void KmdModelGetTotals(KmdModelTotals* out);

// The command log is read through scopes, so that a test counts its own
// work only, and not what a device of another test, or a thread one left
// running, sends meanwhile.  A scope sees the commands that descriptor fd
// sends from its opening on (every descriptor's: fd -1); a descriptor's
// scope stops counting when the descriptor closes.  Commands are logged
// when received, failed ones included.  KmdCommandLog
// (kmd_command_log.h) opens and closes one around a test.
uint64_t KmdModelLogScopeOpen(int fd);
void KmdModelLogScopeClose(uint64_t scope);
// How often a command word was received in the scope.
size_t KmdModelLogScopeCount(uint64_t scope, uint32_t cmd);
// Copies the bytes of the scope's last record with this word; false when
// none was seen.  At most `size` bytes are copied.
int KmdModelLogScopeLastRecord(uint64_t scope, uint32_t cmd, void* out, size_t size);
// The scope's n-th most recent command word (0 = latest) and the first u32
// of its record; false past the end of the log.
int KmdModelLogScopeRecent(uint64_t scope, size_t n, uint32_t* cmd, uint32_t* firstWord);

// The process's address window and its count of users.
void* KmdModelWindow(int64_t* users);
// Number of live memory allocations and imports.
size_t KmdModelAllocationCount(void);
// Copies `size` bytes of GPU memory at `address` into `out` as the device
// sees them, memory the CPU may not read included; false when the range
// names nothing the device knows.
int KmdModelReadGpu(uint64_t address, void* out, size_t size);
// The GPU addresses of the live allocations, lowest first: at most `max`
// into `out`; returns how many there are.
size_t KmdModelAllocations(uint64_t* out, size_t max);
// The open descriptors of the device node, lowest first: at most `max` into
// `out`; returns how many there are.
size_t KmdModelOpenDevices(int* out, size_t max);

// Raises (value 1) or drops a hardware queue's fault flag; raising also
// sends the owning context the device-error completion record.
int KmdModelSetQueueFault(uint32_t queueId, uint32_t value);
// Read and write indices the model sees in a queue's driver page.
int KmdModelQueueIndices(uint32_t queueId, uint32_t* readIndex, uint32_t* writeIndex);
// Number of ring entries the model consumed on a queue since creation.
uint64_t KmdModelQueueConsumed(uint32_t queueId);
// Holds (paused 1) or releases (0) a hardware queue's executor: while held
// it runs neither the work queue nor the command ring, so what the driver
// dispatches stays published and unrun.  KmdModelReset releases every
// queue.  False for an unknown queue.
int KmdModelPauseQueue(uint32_t queueId, int paused);
// The rings of a hardware queue.
enum KmdModelRing { KMD_RING_COMMAND = 0, KMD_RING_WORK = 1 };
// Copies the entries of a queue's ring that are published but not yet run,
// oldest first: at most maxEntries into out (each *entryBytes long: 32 for
// the command ring, the work queue's entry size for the work ring).
// Returns how many there are; 0 for an unknown queue or ring, or a queue
// without that ring.
size_t KmdModelDumpRing(uint32_t queueId, uint32_t ring, void* out, size_t maxEntries, uint32_t* entryBytes);

// The command processor of a hardware queue: its descriptor memory (the
// TCM, 8 KiB), its fault (0 none; the Kmd::CpFault values), the emits seen
// per channel and the jobs run, in completion order: all of them until
// 1024 are reached, then the latest ones (between 512 and 1024).  The
// counts returned are those kept; at most max entries are copied, oldest
// first.
// A job's followed pointers: each record the job units read through a
// binning or compute job's pointers, or an FCP program job's command data
// (what: a Kmd::CpPointer value), in the order they followed them.
typedef struct KmdModelPointer {
    uint32_t what;
    uint64_t address;
    uint64_t bytes;
} KmdModelPointer;
#define KMD_MODEL_JOB_POINTERS 24
typedef struct KmdModelJob {
    uint64_t address;
    uint64_t value;             // what a set-value job wrote; the heap a tiling job
                                // sorted into; the frame buffer a rendering job drew
    uint32_t channel;
    uint32_t type;
    uint32_t index;
    uint32_t fcpCommand;        // FCP command type run with the job, 0xFFFFFFFF none
    uint32_t cacheFlushFlags;
    uint32_t followedCount;
    KmdModelPointer followed[KMD_MODEL_JOB_POINTERS];
    uint32_t fcpProgram;        // the built-in program an FCP program job ran
                                // (its program type), 0xFFFFFFFF none
    uint32_t groups[3];         // a compute job's workgroup counts when it ran
    uint32_t skipped;           // 1: emitted while the render-enable condition
                                // failed, completed without running
} KmdModelJob;
int KmdModelQueueTcm(uint32_t queueId, uint32_t offset, void* out, size_t size);
uint32_t KmdModelQueueCpFault(uint32_t queueId);
// The latest fault of a queue's command processor, kept through the queue
// resets by which the driver recovers from it (which clear the fault
// above), and in *pointer, when not null, the record (a Kmd::CpPointer
// value) whose pointer made it, else 0.
uint32_t KmdModelQueueLastCpFault(uint32_t queueId, uint32_t* pointer);
// Runs hook(user, job type, job address) on each job a hardware queue's
// command processor emits, before it reads the job's header, on the
// queue's executor with the model's lock held: a test damages a job's
// records in GPU memory there.
// A null hook removes it; KmdModelReset removes every hook.  False for an
// unknown queue.
typedef void (*KmdModelJobHook)(void* user, uint32_t type, uint64_t address);
int KmdModelSetJobHook(uint32_t queueId, KmdModelJobHook hook, void* user);
size_t KmdModelQueueEmits(uint32_t queueId, uint32_t channel, uint64_t* addresses, int* chainEnds, size_t max);
size_t KmdModelQueueJobs(uint32_t queueId, KmdModelJob* out, size_t max);
// The jobs the run lists of GLES command queues ran (jump commands), all
// queues together in the order they ran: the total ever run, and the
// latest ones kept (at most 1024) copied to out, oldest first, up to max.
// Each names its frame-buffer and render-target descriptors (render jobs),
// its counter buffer (counter jobs) or what the job units read through a
// binning or compute job's pointers as followed pointers; channel is the
// run entry's slot.  A GLES queue's fault on a record a job names is its
// KmdModelQueueLastCpFault.
uint64_t KmdModelGlesJobs(KmdModelJob* out, size_t max, size_t* kept);
// Runs hook(user, job) on each job a GLES queue's run list runs, as
// KmdModelGlesJobs reports it, on the queue's executor with the model's
// lock held and before the queue signals anything after the job: the
// records the job names are still the driver's, so a test copies what it
// checks of them there (after the job's end the driver may free them).
// The hook must not call the model.  A null hook removes it;
// KmdModelReset removes it.
typedef void (*KmdModelGlesJobHook)(void* user, const KmdModelJob* job);
void KmdModelSetGlesJobHook(KmdModelGlesJobHook hook, void* user);
// Holds (held 1) or releases (0) one channel of a queue's command
// processor: a held channel starts none of its jobs, so semaphore sets on
// it and wait-for-idle entries wait as behind a long job.  Releasing runs
// what became ready; the ring goes on at the next pump.  False for an
// unknown queue or channel.
int KmdModelHoldChannel(uint32_t queueId, uint32_t channel, int held);

// Appends a completion record {kind, token} for the device descriptor fd.
int KmdModelPostRecord(int fd, uint32_t kind, uint32_t token);
// Writes a semaphore word as the GPU would, posts {1, token} to every open
// context when token is non-zero, and fires the sync files it satisfies.
int KmdModelSignal(uint64_t semAddress, uint64_t value, uint32_t token);
// Runs the pending fence imports and sync files and wakes every queue's
// executor, round after round, until a round in which each executor ran its
// queue and nothing moved: what the queues can do without outside input is
// done (bounded: it gives up after a few seconds of work that keeps moving).
void KmdModelPump(void);
// The first word of the driver-information answer (product, revision and
// status of the GPU) for devices queried from now on.
void KmdModelSetGpuWord(uint32_t word0);
// Sync files attached to GLES events that the model keeps until detached.
size_t KmdModelEventAttachments(void);

#ifdef __cplusplus
}
#endif

#endif
