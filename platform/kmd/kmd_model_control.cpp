// Test controls of the emulated kernel.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_gles_event.h"
#include "platform/kmd/kmd_model.h"
#include "platform/kmd/kmd_model_state.h"

using Kmd::M;

namespace {

// The keys of the model's map, under its lock: the first `max` into `out`,
// and the whole count as the answer, so that a caller can size its array.
template <typename Map, typename Key>
size_t CopyKeys(const Map& map, Key* out, size_t max)
{
    // The caller passes a reference to the map before the lock is held; its entries are read only
    // from here on. With 5 keys and a `max` of 3, out[0] to out[2] are filled and the answer is 5.
    std::lock_guard<std::mutex> guard(M().lock);
    size_t n = 0;
    for (const auto& entry : map) {
        if (n < max) {
            out[n] = entry.first;
        }
        ++n;
    }
    return n;
}

}  // namespace

extern "C" {

// Disarms the injected command and mmap failures. Open log scopes are left alone and keep their
// counts.
void KmdModelResetLog(void)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    m.failures.Clear();
    m.mmapFailures = 0;
    m.mmapSkips = 0;
}

void KmdModelReset(void)
{
    // Both resets come before the guard: KmdModelResetLog takes the model's lock itself, and a
    // std::mutex must not be locked twice by one thread.
    KmdModelResetLog();
    KmdDrmResetLog();
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    m.glesJobHook = nullptr;
    m.glesJobHookUser = nullptr;
    m.reportedAttrClear = 0;
    for (auto& entry : m.queues) {
        entry.second.cp->SetJobHook(nullptr, nullptr);
        if (entry.second.executor != nullptr && entry.second.executor->paused) {
            entry.second.executor->paused = false;
            // Work published while the queue was held would otherwise lie there until the next
            // kick.
            Kmd::KickExecutor(entry.second);
        }
    }
}

void KmdModelFailCommand(uint32_t cmd, int times, int err)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    m.failures.Arm(cmd, times, err);
}

void KmdModelClearReportedAttributes(uint64_t mask)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    m.reportedAttrClear = mask;
}

void KmdModelFailMmap(int times)
{
    KmdModelFailMmapAfter(0, times);
}

// Both counters are overwritten, not added to, so a second call replaces whatever the first had
// left.
void KmdModelFailMmapAfter(int skip, int times)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    m.mmapSkips = skip;
    m.mmapFailures = times;
}

uint64_t KmdModelLogScopeOpen(int fd)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    const uint64_t id = m.nextLogScope++;
    // Indexing creates the scope. Every negative fd is stored as -1, so there is a single value to
    // test for.
    m.logScopes[id].fd = fd < 0 ? -1 : fd;
    return id;
}

void KmdModelLogScopeClose(uint64_t scope)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    m.logScopes.erase(scope);
}

size_t KmdModelLogScopeCount(uint64_t scope, uint32_t cmd)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    auto s = m.logScopes.find(scope);
    if (s == m.logScopes.end()) {
        return 0;
    }
    auto it = s->second.log.commands.find(cmd);
    return it == s->second.log.commands.end() ? 0 : it->second.count;
}

// Copies the shorter of the caller's buffer and the kept record, and still answers 1 when the
// record was cut. A closed scope, a command not logged in it or a null `out` answers 0 and writes
// nothing.
int KmdModelLogScopeLastRecord(uint64_t scope, uint32_t cmd, void* out, size_t size)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    auto s = m.logScopes.find(scope);
    if (s == m.logScopes.end()) {
        return 0;
    }
    auto it = s->second.log.commands.find(cmd);
    if (it == s->second.log.commands.end() || out == nullptr) {
        return 0;
    }
    size_t n = size < it->second.last.size() ? size : it->second.last.size();
    memcpy(out, it->second.last.data(), n);
    return 1;
}

int KmdModelLogScopeRecent(uint64_t scope, size_t n, uint32_t* cmd, uint32_t* firstWord)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    auto s = m.logScopes.find(scope);
    if (s == m.logScopes.end()) {
        return 0;
    }
    const Kmd::CommandLog& log = s->second.log;
    // Also turns away an empty log, which would make the modulo below divide by zero.
    if (n >= log.recent.size()) {
        return 0;
    }
    const size_t size = log.recent.size();
    // `n` counts back from the newest entry, which sits just before recentNext. With size 4 and
    // recentNext 1, n = 0 gives (1 + 4 - 1 - 0) % 4 = 0 and n = 3 gives slot 1, the oldest. Adding
    // the size first keeps the unsigned sum from dropping below zero.
    const auto& entry = log.recent[(log.recentNext + size - 1 - n) % size];
    *cmd = entry.first;
    *firstWord = entry.second;
    return 1;
}

void* KmdModelWindow(int64_t* users)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    if (users != nullptr) {
        *users = m.windowUsers;
    }
    return m.window;
}

size_t KmdModelAllocationCount(void)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    return m.allocations.size();
}

int KmdModelReadGpu(uint64_t address, void* out, size_t size)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    // A null `out` or a size of 0 takes the same way out as an address the model cannot resolve:
    // answer 0, nothing copied.
    const uint8_t* bytes = out != nullptr && size != 0 ? Kmd::DevicePtr(m, address, size) : nullptr;
    if (bytes == nullptr) {
        return 0;
    }
    memcpy(out, bytes, size);
    return 1;
}

size_t KmdModelAllocations(uint64_t* out, size_t max)
{
    return CopyKeys(M().allocations, out, max);
}

size_t KmdModelOpenDevices(int* out, size_t max)
{
    return CopyKeys(M().contexts, out, max);
}

// Puts a queue into the faulted state or takes it out again. While the word is nonzero RunRing and
// RunWorkQueue run nothing for this queue, and the owner gets the same device error record as for
// a fault found in the ring. Writing 0 also resets the command processor, but does not kick the
// executor: work already published waits for the next kick.
int KmdModelSetQueueFault(uint32_t queueId, uint32_t value)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.queues.find(queueId);
    if (it == m.queues.end()) {
        return 0;
    }
    Kmd::Store<uint32_t>(Kmd::AreaView(m, it->second.kernelPage), Kmd::CQ_KPAGE_FAULT, value);
    if (value != 0) {
        Kmd::CountFault();
        Kmd::PostRecord(m, it->second.ownerFd, Kmd::COMPLETION_KIND_DEVICE_ERROR, Kmd::COMPLETION_TOKEN_DEVICE);
    } else {
        it->second.cp->Reset();
    }
    return 1;
}

// Gives the indices as they stand in the driver page, not reduced to the ring's size as
// KmdModelDumpRing and RunRing do before using them.
int KmdModelQueueIndices(uint32_t queueId, uint32_t* readIndex, uint32_t* writeIndex)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.queues.find(queueId);
    if (it == m.queues.end()) {
        return 0;
    }
    const uint8_t* page = Kmd::AreaView(m, it->second.driverPage);
    *readIndex = Kmd::Load<uint32_t>(page, Kmd::CQ_PAGE_READ_INDEX);
    *writeIndex = Kmd::Load<uint32_t>(page, Kmd::CQ_PAGE_WRITE_INDEX);
    return 1;
}

// An unknown queue answers 0, just like one that has consumed nothing.
uint64_t KmdModelQueueConsumed(uint32_t queueId)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.queues.find(queueId);
    return it == m.queues.end() ? 0 : it->second.consumed;
}

int KmdModelPauseQueue(uint32_t queueId, int paused)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.queues.find(queueId);
    if (it == m.queues.end() || it->second.executor == nullptr) {
        return 0;
    }
    it->second.executor->paused = paused != 0;
    // Released, it runs what was published meanwhile; held, the kick only
    // completes a pass, so that a pump does not wait for it.
    Kmd::KickExecutor(it->second);
    return 1;
}

// Copies the entries not yet consumed, oldest first, without moving any index. The answer is the
// whole pending count, which may exceed `maxEntries`; a null `out` asks for the count and entry
// size alone. The buffer must have room for maxEntries times the entry size of the chosen ring.
size_t KmdModelDumpRing(uint32_t queueId, uint32_t ring, void* out, size_t maxEntries, uint32_t* entryBytes)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.queues.find(queueId);
    if (it == m.queues.end()) {
        return 0;
    }
    const Kmd::HwQueue& q = it->second;
    const uint8_t* entries = nullptr;
    uint32_t first = 0;
    uint32_t end = 0;
    uint32_t count = 0;
    uint32_t size = 0;
    if (ring == KMD_RING_COMMAND) {
        const uint8_t* page = Kmd::AreaView(m, q.driverPage);
        entries = Kmd::AreaView(m, q.ring);
        if (page == nullptr || entries == nullptr) {
            return 0;
        }
        count = Kmd::CQ_RING_ENTRIES;
        size = Kmd::CMD_RING_SIZE / Kmd::CQ_RING_ENTRIES;
        first = Kmd::Load<uint32_t>(page, Kmd::CQ_PAGE_READ_INDEX) % count;
        end = Kmd::Load<uint32_t>(page, Kmd::CQ_PAGE_WRITE_INDEX) % count;
    } else if (ring == KMD_RING_WORK) {
        auto ctx = m.contexts.find(q.ownerFd);
        if (ctx == m.contexts.end()) {
            return 0;
        }
        // A queue without a work queue has workSq at UINT32_MAX, an id not expected in the map,
        // and so ends with 0 here.
        auto sq = ctx->second.softQueues.find(q.workSq);
        if (sq == ctx->second.softQueues.end() || sq->second.count == 0) {
            return 0;
        }
        const Kmd::SoftQueue& work = sq->second;
        const uint8_t* ctrl = Kmd::AreaView(m, work.ctrlOffset);
        const uint8_t* user = Kmd::AreaView(m, work.userOffset);
        entries = Kmd::AreaView(m, work.entriesOffset);
        if (ctrl == nullptr || user == nullptr || entries == nullptr) {
            return 0;
        }
        count = work.count;
        size = work.entrySize;
        // The mask does the work of a modulo because SoftQueueCreateCmd admits only powers of two.
        // The consumer index lives in the control page, the producer index in the user page.
        first = Kmd::Load<uint32_t>(ctrl, Kmd::SQ_CTRL_CONSUMER) & (count - 1);
        end = Kmd::Load<uint32_t>(user, Kmd::SQ_USER_PRODUCER) & (count - 1);
    } else {
        return 0;
    }
    if (entryBytes != nullptr) {
        *entryBytes = size;
    }
    // Adding the count first handles a wrapped ring: with count 8, first 6 and end 2 this is (2 +
    // 8 - 6) % 8 = 4, the slots 6, 7, 0 and 1. Equal indices mean empty, so at most count - 1
    // entries can be pending.
    const size_t pending = (end + count - first) % count;
    auto* dst = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < pending && i < maxEntries && dst != nullptr; ++i) {
        memcpy(dst + i * size, entries + static_cast<uint64_t>((first + i) % count) * size, size);
    }
    return pending;
}

int KmdModelPostRecord(int fd, uint32_t kind, uint32_t token)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.contexts.find(fd);
    if (it == m.contexts.end()) {
        return 0;
    }
    // Stands for a record the kernel has already queued: whatever queue is
    // registered, it is there to read.
    it->second.records.push_back(Kmd::CompletionRecord{kind, token, 0});
    Kmd::WakeFd(fd);
    return 1;
}

int KmdModelSignal(uint64_t semAddress, uint64_t value, uint32_t token)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    // Probed beforehand so that an address the model cannot resolve is reported as 0 instead of
    // going on to SetWord.
    if (Kmd::DevicePtr(m, semAddress, sizeof(uint64_t)) == nullptr) {
        return 0;
    }
    Kmd::SetWord(m, semAddress, value, token, -1);
    return 1;
}

void KmdModelPump(void)
{
    auto& m = M();
    // A unique_lock and not a guard, because SettleExecutors is handed the lock object itself.
    std::unique_lock<std::mutex> lock(m.lock);
    Kmd::SettleExecutors(m, lock);
}

void KmdModelSetGpuWord(uint32_t word0)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    // DriverInfo answers with this word from the next query on. KmdModelReset does not put the
    // earlier one back.
    m.gpuWord0 = word0;
}

}  // extern "C"

size_t KmdModelEventAttachments(void)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    return Kmd::GlesEventAttachments();
}


void KmdModelGetTotals(KmdModelTotals* out)
{
    if (out == nullptr) {
        return;
    }
    // The totals are atomics and are read without the model's lock. Each load stands alone, so
    // while queues run the three numbers need not belong to the same moment.
    const Kmd::Totals& t = Kmd::ProcessTotals();
    out->jobs = t.jobs.load(std::memory_order_relaxed);
    out->pointers = t.pointers.load(std::memory_order_relaxed);
    out->faults = t.faults.load(std::memory_order_relaxed);
}

namespace {

// Prints the totals at exit when KREL_KMD_SUMMARY asks for it: the one way
// a run of an unmodified client (vkcube, a GL demo) shows what the device
// checked of its work.
struct ExitSummary {
    ~ExitSummary()
    {
        const char* on = getenv("KREL_KMD_SUMMARY");
        // Only the exact value "1" turns the summary on; unset, "0" or "true" print nothing.
        if (on == nullptr || strcmp(on, "1") != 0) {
            return;
        }
        KmdModelTotals t{};
        KmdModelGetTotals(&t);
        fprintf(stderr, "emulated device: %llu jobs run, %llu pointers followed and checked, %llu faults\n",
                static_cast<unsigned long long>(t.jobs), static_cast<unsigned long long>(t.pointers),
                static_cast<unsigned long long>(t.faults));
    }
} g_exitSummary;

}  // namespace
