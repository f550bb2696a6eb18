// Work-queue synchronisation: taking work entries with retries, waits and
// signals between the command queue, the work queue and msyncs, draining the
// work queue, and the handshakes that allocate just-in-time memory before a
// command list runs and free it after.
#ifndef UMD_VULKAN_DEVICE_WQ_SYNC_H
#define UMD_VULKAN_DEVICE_WQ_SYNC_H

#include <unistd.h>

#include <cstdint>

#include "umd/base/msync.h"
#include "umd/base/tri_queue.h"
#include "umd/base/wq_ctx.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/cq_entries.h"

namespace Core {

// A just-in-time memory record in command memory (same CPU and GPU
// address): the work queue delivers the allocation through the first word.
struct JitMem {
    uint64_t address;
    uint32_t size;
    uint32_t backupIndex;   // all bits set until a backup slot is taken
};

enum : uint32_t {
    JIT_MEM_ALLOC_BEFORE = 1,   // allocated before the list runs
    JIT_MEM_FREE_AFTER = 2,     // released after the list
};

// The queue's 2048 eight-byte backup slots and the running index.  A slot
// stays taken from its allocation until its release is queued, so the
// index never hands out a slot whose memory the work queue may still use.
class JitBackupSlots {
public:
    static constexpr uint32_t kSlots = 2048;

    void Init(uint64_t* slots)
    {
        m_slots = slots;
        m_index = 0;
        for (uint64_t& word : m_inUse) {
            word = 0;
        }
    }
    uint64_t* Slots() const { return m_slots; }
    uint32_t Index() const { return m_index; }
    void SetIndex(uint32_t index) { m_index = index % kSlots; }
    // The next free slot from the running index (advancing past it), or
    // false when every slot is taken.
    bool Take(uint32_t& slot);
    void Release(uint32_t slot);
    bool InUse(uint32_t slot) const { return slot < kSlots && (m_inUse[slot / 64] >> (slot % 64) & 1U) != 0; }

private:
    uint64_t* m_slots = nullptr;
    uint32_t m_index = 0;
    uint64_t m_inUse[kSlots / 64] = {};
};

// What a later release needs of the last list that allocated just-in-time
// memory, copied when it allocates: by the time a list releases "the last
// allocation" (often in a later submission) the allocating command buffer
// may have been reset or freed, and its list and records with it.  Reads
// like a command list's table of just-in-time records.
class JitListSnapshot {
public:
    static constexpr uint32_t kEntries = 4;
    struct Info {
        const JitMem* mem;
        uint32_t requirement;
    };

    JitListSnapshot() = default;
    // Holds pointers into itself.
    JitListSnapshot(const JitListSnapshot&) = delete;
    JitListSnapshot& operator=(const JitListSnapshot&) = delete;

    template <typename List>
    void Take(const List& list)
    {
        m_count = 0;
        for (uint32_t i = 0; i < list.GetJitMemCount() && m_count < kEntries; ++i) {
            const auto& info = list.GetJitMemInfo(i);
            const JitMem* source = reinterpret_cast<const JitMem*>(info.mem);
            if (source != nullptr) {
                m_mems[m_count] = *source;
            }
            m_infos[m_count] = {source != nullptr ? &m_mems[m_count] : nullptr, info.requirement};
            ++m_count;
        }
        m_mask = list.GetJitMemMask();
        m_taken = true;
    }
    bool Taken() const { return m_taken; }
    uint32_t GetJitMemCount() const { return m_count; }
    const Info& GetJitMemInfo(uint32_t i) const { return m_infos[i < kEntries ? i : 0]; }
    uint32_t GetJitMemMask() const { return m_mask; }

private:
    JitMem m_mems[kEntries] = {};
    Info m_infos[kEntries] = {};
    uint32_t m_count = 0;
    uint32_t m_mask = 0;
    bool m_taken = false;
};

// The work entries one JIT operation has taken.
struct WqWorkList {
    wq_work_entry* entries[2] = {};
    uint32_t count = 0;
};

namespace WqSync {

constexpr uint64_t kWqIdleTimeoutNs = 600000000000ULL;

// Takes one work entry: a full work queue is dispatched once and polled
// every millisecond.  13 once the queue reports a GPU fault, else 2.
template <typename Q>
ErrorCode GetEntry(Q& queue, wq_work_entry*& entry, uint32_t attempts = CqEntry::kReserveAttempts)
{
    uint32_t result = queue.GetEntry(entry);
    if (result == Base::TRIQ_SUCCESS) {
        return EC_SUCCESS;
    }
    if (queue.IsLost()) {
        return LogFail(EC_DEVICE_LOST, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE,
                       "Get a WQ entry not success, device lost.");
    }
    KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Get a WQ entry not success, dispatch triQueue and try again.");
    if (queue.Dispatch() != 0) {
        return queue.IsLost() ? EC_DEVICE_LOST : EC_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        result = queue.GetEntry(entry);
        if (result == Base::TRIQ_SUCCESS || result == Base::TRIQ_GPU_FAULT) {
            break;
        }
        (void)usleep(CqEntry::kReservePollUs);
        if (queue.IsLost()) {
            return LogFail(EC_DEVICE_LOST, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE,
                           "Get a WQ entry not success, device lost.");
        }
    }
    if (result == Base::TRIQ_SUCCESS) {
        return EC_SUCCESS;
    }
    return LogFail(result == Base::TRIQ_GPU_FAULT ? EC_DEVICE_LOST : EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING,
                   LOG_MODULE_VK_QUEUE, "Cannot get a WQ entry still after dispatch triQueue.");
}


// Slot setters refused (false) give 2.
inline ErrorCode Slot(bool accepted)
{
    return accepted ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
}

// Writes the slots of one entry as a whole: each write(staged) goes to a
// copy, and the entry takes the copy only once every write was accepted.
// A refused slot leaves the entry as it was taken, one that does nothing,
// rather than half of an operation (a take of a semaphore that nothing
// gives back).
template <typename... Writes>
bool FillEntry(wq_work_entry* entry, Writes&&... writes)
{
    if (entry == nullptr) {
        return false;
    }
    wq_work_entry staged;
    if (memcpy_s(&staged, sizeof(staged), entry, sizeof(*entry)) != 0) {
        return false;
    }
    if (!(writes(&staged) && ...)) {
        return false;
    }
    return memcpy_s(entry, sizeof(*entry), &staged, sizeof(staged)) == 0;
}

// The command queue's assemble channel waits until the work queue has set
// msync to its target value.
ErrorCode WaitWq(Base::TriQueue& queue, Base::Msync& msync);
// The work queue waits for msync to reach value, optionally signals other
// (slot 2), then passes a barrier in a second entry.
ErrorCode WqWaitMsync(Base::TriQueue& queue, Base::Msync& msync, uint64_t value, bool notify, Base::Msync& other);
ErrorCode WqSignalMsync(Base::TriQueue& queue, Base::Msync& msync, uint64_t value, bool notify);
// Drains the work queue and waits at most timeoutNs: 14 on a time-out, so
// that the caller keeps memory the work queue may still use.
ErrorCode WaitWqIdle(Base::TriQueue& queue, Base::Msync& msync, uint64_t timeoutNs = kWqIdleTimeoutNs);

// Gives back the backup slots taken for the first `end` table entries when
// their allocation is not queued after all.
template <typename List>
void ReleaseTaken(const List& list, uint32_t end, JitBackupSlots& backup)
{
    for (uint32_t i = 0; i < end && i < list.GetJitMemCount(); ++i) {
        const auto& info = list.GetJitMemInfo(i);
        if (info.requirement == JIT_MEM_ALLOC_BEFORE && info.mem != nullptr) {
            JitMem* mem = reinterpret_cast<JitMem*>(info.mem);
            backup.Release(mem->backupIndex);
            mem->backupIndex = UINT32_MAX;
        }
    }
}

// The work-queue half of the allocation handshake: the list's memories
// allocated before it runs, each given a backup slot.
template <typename List>
ErrorCode SetWqAllocJitMemory(const List& list, Base::TriQueue& queue, Base::Msync& msync, WqWorkList& work,
                              JitBackupSlots& backup)
{
    work.count = 0;
    ErrorCode result = GetEntry(queue, work.entries[0]);
    if (result != EC_SUCCESS) {
        return result;
    }
    work.count = 1;
    uint64_t records[4] = {};
    uint64_t slots[4] = {};
    uint32_t sizes[4] = {};
    unsigned n = 0;
    for (uint32_t i = 0; i < list.GetJitMemCount() && n < 4; ++i) {
        const auto& info = list.GetJitMemInfo(i);
        if (info.requirement != JIT_MEM_ALLOC_BEFORE || info.mem == nullptr) {
            continue;
        }
        uint32_t slot = 0;
        if (!backup.Take(slot)) {
            ReleaseTaken(list, i, backup);
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                           "SetWqAllocJitMemory fail: no free backup slot, index=%u", i);
        }
        JitMem* mem = reinterpret_cast<JitMem*>(info.mem);
        records[n] = reinterpret_cast<uint64_t>(mem);
        slots[n] = reinterpret_cast<uint64_t>(&backup.Slots()[slot]);
        sizes[n] = mem->size;
        mem->backupIndex = slot;
        ++n;
    }
    result = Slot(Base::WqCtx::SetWqAllocJitMemory(work.entries[0], 0, records, slots, sizes, n));
    if (result != EC_SUCCESS) {
        ReleaseTaken(list, list.GetJitMemCount(), backup);
        return result;
    }
    return Slot(Base::WqCtx::SetWqSetSemaphore(work.entries[0], 1, msync, msync.GetTarget()));
}

// The work-queue half of the release: after first, the memories of
// requirement R go back by their backup slots and second is signalled.
template <uint32_t R, typename List>
ErrorCode SetWqFreeJitMemory(const List& list, Base::TriQueue& queue, Base::Msync& first, Base::Msync& second,
                             WqWorkList& work, JitBackupSlots& backup)
{
    work.count = 0;
    ErrorCode result = GetEntry(queue, work.entries[0]);
    if (result != EC_SUCCESS) {
        return result;
    }
    work.count = 1;
    uint64_t slots[4] = {};
    uint32_t released[4] = {};
    unsigned n = 0;
    for (uint32_t i = 0; i < list.GetJitMemCount() && n < 4; ++i) {
        const auto& info = list.GetJitMemInfo(i);
        if (info.requirement != R) {
            continue;
        }
        if (info.mem == nullptr) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "SetWqFreeJitMemory fail: jitMemInfo.mem is nullptr, index=%u", i);
            continue;
        }
        const JitMem* mem = reinterpret_cast<const JitMem*>(info.mem);
        if (mem->backupIndex >= JitBackupSlots::kSlots) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "SetWqFreeJitMemory fail: backupIdx is invalid, index=%u, backupIdx=%u", i,
                          mem->backupIndex);
            continue;
        }
        released[n] = mem->backupIndex;
        slots[n++] = reinterpret_cast<uint64_t>(&backup.Slots()[mem->backupIndex]);
    }
    // As a whole: second's notification without the wait for first would
    // free first under the command ring's set of it.
    const bool filled = FillEntry(
        work.entries[0],
        [&](wq_work_entry* e) { return Base::WqCtx::SetWqWaitSemaphore(e, 0, first, first.GetTarget()); },
        [&](wq_work_entry* e) { return Base::WqCtx::SetWqSetSemaphoreAndNotify(e, 1, second, second.GetTarget()); },
        [&](wq_work_entry* e) { return Base::WqCtx::SetWqFreeJitMemory(e, 2, slots, n); });
    if (!filled) {
        return Slot(false);
    }
    // The work queue runs in order: an allocation queued after this release
    // may take the slots again.
    for (unsigned i = 0; i < n; ++i) {
        backup.Release(released[i]);
    }
    return EC_SUCCESS;
}

// Allocation handshake: channel 0 waits for the work queue to allocate the
// list's memories and set msync, then signals msync's token.
template <typename List>
ErrorCode JitMemAllocSync(const List& list, Base::TriQueue& queue, Base::Msync& msync, JitBackupSlots& backup)
{
    Gpu::CqCmdQEntry* entry = nullptr;
    ErrorCode result = CqEntry::Reserve(queue, &entry, 1);
    if (result != EC_SUCCESS) {
        return result;
    }
    CqEntry::FillWait(entry, true, 1, msync.GetSemAddress(), msync.GetTarget(), Gpu::CQ_SEM_OP_GE);
    result = CqEntry::Reserve(queue, &entry, 1);
    if (result != EC_SUCCESS) {
        return result;
    }
    CqEntry::SetFields fields;
    fields.subChannelFlag = true;
    fields.subChannel = 1;
    fields.address = msync.GetSemAddress();
    fields.value = msync.GetTarget();
    fields.mode = Gpu::CQ_SET_WRITE;
    fields.notify = true;
    fields.token = msync.GetToken();
    CqEntry::FillSet(entry, fields);
    WqWorkList work;
    return SetWqAllocJitMemory(list, queue, msync, work, backup);
}

// Release handshake: channel 1 signals first when the list is done; the
// work queue then frees the memories and signals second.
template <typename List>
ErrorCode JitMemFreeSync(const List& list, Base::TriQueue& queue, Base::Msync& first, Base::Msync& second,
                         JitBackupSlots& backup)
{
    Gpu::CqCmdQEntry* entry = nullptr;
    ErrorCode result = CqEntry::Reserve(queue, &entry, 1);
    if (result != EC_SUCCESS) {
        return result;
    }
    CqEntry::SetFields fields;
    fields.subChannelFlag = true;
    fields.subChannel = 0;
    fields.address = first.GetSemAddress();
    fields.value = first.GetTarget();
    fields.mode = Gpu::CQ_SET_WRITE;
    fields.notify = true;
    fields.token = first.GetToken();
    CqEntry::FillSet(entry, fields);
    WqWorkList work;
    if ((list.GetJitMemMask() & (1U << JIT_MEM_FREE_AFTER)) != 0) {
        return SetWqFreeJitMemory<JIT_MEM_FREE_AFTER>(list, queue, first, second, work, backup);
    }
    return SetWqFreeJitMemory<JIT_MEM_ALLOC_BEFORE>(list, queue, first, second, work, backup);
}

}  // namespace WqSync

}  // namespace Core

#endif
