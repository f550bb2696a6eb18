// The object behind a VkSemaphore, binary or timeline.  Its value is the
// 64-bit word of its payload msync, which the queues write and wait on;
// host waiters sleep on eventfds that every signal writes.
#ifndef UMD_VULKAN_DEVICE_SEMAPHORE_H
#define UMD_VULKAN_DEVICE_SEMAPHORE_H

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include <vulkan/vulkan_core.h>

#include "umd/base/base_context.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/list.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/host_wait.h"

namespace Core {

class Semaphore;

enum SemaphoreType : uint32_t {
    SEMAPHORE_TYPE_BINARY = 0,
    SEMAPHORE_TYPE_TIMELINE = 1,
    SEMAPHORE_TYPE_HTS_BINARY = 0x80000000,
    SEMAPHORE_TYPE_HTS_TIMELINE = 0x80000001,
    SEMAPHORE_TYPE_NONE = 0xFFFFFFFF,   // before Init
};

inline bool IsNativeSemaphoreType(SemaphoreType type)
{
    return type != SEMAPHORE_TYPE_HTS_BINARY && type != SEMAPHORE_TYPE_HTS_TIMELINE && type != SEMAPHORE_TYPE_NONE;
}

enum FdImportedSource : uint32_t {
    FD_IMPORTED_BY_APP = 0,
    FD_NOT_IMPORTED = 2,
};

struct SemaphoreInitInfo {
    SemaphoreType type;
    uint64_t initialValue;
    uint32_t exportHandleTypes;   // 0 or VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT
};

struct SemaphoreWaitInfo {
    bool waitAny;
    uint32_t count;
    Semaphore** semaphores;
    uint64_t* values;
};

using SemaphoreCallback = void (*)(void* data);

// A callback registered while the semaphore has no msync to carry it.
struct SemaphorePendingCallback {
    SemaphoreCallback fn;
    void* data;
};
using PendingCallbackList = Utils::List<SemaphorePendingCallback>;

// The host waiters of one semaphore: their eventfds and the lock that
// orders them against signals.  Shared by the semaphore and the signal
// callbacks still on their way, so that a callback that runs after the
// semaphore has gone finds it alive.
struct HostWaitHub {
    std::mutex lock;
    Utils::List<int> fds;
    std::atomic<int32_t> refs;

    explicit HostWaitHub(const HostMemAllocator& allocator) : fds(allocator), refs(1) {}
    // Writes every waiter's eventfd; call under the lock.
    void WakeAll();
    static HostWaitHub* Make();
    void Ref() { refs.fetch_add(1); }
    void Unref();
};

struct DeviceSignalCallbackInfo {
    HostWaitHub* hub;            // holds a reference
    uint64_t* address;           // null: write nothing
    Base::Msync* wordOwner;      // the payload msync behind address, referenced while the record lives
    uint64_t value;
    Base::BaseContext* context;
    Base::Msync* msync;
    bool closeDescriptor;
    bool freeMsync;
};

struct TempResetCallBackInfo {
    Base::BaseContext* context;
    Base::Msync* checkpoint;     // may be null
    Base::Msync* reset;
    Base::Msync* formerExternal; // may be null
};

struct ExportSemCallBackInfo {
    Base::BaseContext* context;
    Base::Msync* msync;
};

// What preparing a device wait or signal changes on the host side of a
// semaphore, kept so that an attempt whose entries are taken back leaves
// the semaphore as it found it.
struct SemaphoreHostState {
    bool pending;
    bool imported;
    FdImportedSource importSource;
    Base::Msync* external;
    uint64_t signalEpoch;
};

class SemaphoreInternal {
public:
    SemaphoreInternal(Base::BaseContext* context, HostMemAllocator* allocator);
    ~SemaphoreInternal();
    SemaphoreInternal(const SemaphoreInternal&) = delete;
    SemaphoreInternal& operator=(const SemaphoreInternal&) = delete;

    ErrorCode InitImpl(const SemaphoreInitInfo& info);

    SemaphoreType GetType() const { return m_type; }
    Base::Msync* GetMsync() const { return m_msync; }
    HostMemAllocator* GetHostMemAllocator() const { return m_allocator; }
    uint32_t GetMsyncToken() const { return 0; }
    bool IsExportable() const { return m_exportHandleTypes != 0; }
    Base::Msync* GetExternalMsync() const { return m_external; }
    bool IsSignalPending() const { return m_pending; }
    // A submission that signals the semaphore (value, for a timeline one) is
    // kept for later by a queue: a binary wait queued meanwhile by another
    // queue would find no payload, and a timeline value it owes is dropped
    // with it by a loss.
    void NoteDeferredSignal(uint64_t value);
    void ClearDeferredSignal();
    // Binary signals kept for later, by every queue together.
    uint32_t DeferredSignalCount() const { return m_deferredSignals.load(std::memory_order_acquire); }
    bool IsImported() const { return m_imported; }
    SemaphoreHostState SaveHostState();
    void RestoreHostState(const SemaphoreHostState& state);

    // Queue side.
    ErrorCode DeviceSignal(Base::TriQueue& queue, uint64_t value);
    ErrorCode DeviceSignal(uint64_t stageMask, Base::TriQueue& queue);
    ErrorCode DeviceWait(Base::TriQueue& queue, uint64_t stageMask, uint64_t value);
    ErrorCode DeviceWait(Base::TriQueue& queue, uint64_t stageMask);
    ErrorCode WqSignal(Base::TriQueue& queue, uint64_t value);
    ErrorCode WqWait(Base::TriQueue& queue, uint64_t value);
    // The binary reset protocol: the payload returns to unsignalled once
    // every channel of the mask has passed its wait.
    ErrorCode Reset(Base::TriQueue& queue, uint32_t channelMask, Base::Msync* checkpoint);
    // A reset whose entries the queue refused after its callback was
    // registered.
    void AbandonReset(Base::TriQueue& queue, Base::Msync* reset, TempResetCallBackInfo* info, ErrorCode result);

    bool IsSignaled(const uint64_t* value);
    bool GpuFaultHappened() const;
    // A timeline value owed by a device signal queued before the device was
    // lost (and by none queued since): the loss dropped it, and a wait that
    // found the counter below it can end only in device loss.
    bool SignalDropped(uint64_t value);
    bool SignalDroppedLocked(uint64_t value, uint64_t epoch) const;
    // A binary signal queued before a loss that has not written its payload
    // never will: the loss dropped it.
    bool BinarySignalDropped(Base::Msync& awaited);
    // A submission that was to signal the timeline value was refused for
    // the loss: the value reads as dropped, and its waiters are woken.  A
    // device wait already queued for it would hold its queue for good: the
    // device is lost for it, which releases every queue.
    void DropSignal(uint64_t value);
    ErrorCode RecoverError();
    ErrorCode RegisterCallback(SemaphoreCallback fn, void* data, bool front);
    // Takes a callback back off the pending list: false when it is not
    // there (never registered, or moved onto an msync already).
    bool UnregisterCallback(SemaphoreCallback fn, void* data);
    // A device-signal callback that writes no word and closes no
    // descriptor: it only wakes host waiters (who check again) and frees
    // its msync, so running it early does no harm.
    static bool IsWakeOnlyCallback(Base::MsyncCallbackFunc fn, void* arg);
    ErrorCode RegisterDeviceSignalCb(uint64_t* address, uint64_t value, Base::Msync* msync, bool closeDescriptor,
                                     bool freeMsync);

    // Host side.
    ErrorCode HostSignal(uint64_t value);
    ErrorCode HostSignal();
    void HostSignalInternal();
    static ErrorCode HostWait(uint64_t timeoutNs, const SemaphoreWaitInfo& info,
                              const HostWait::PollOps& ops = HostWait::SystemPollOps());
    ErrorCode GetPayloadValue(uint64_t* value);
    ErrorCode ExportFd(int* fd, VkExternalSemaphoreHandleTypeFlagBits type);
    ErrorCode ImportFd(int fd, uint32_t flags, VkExternalSemaphoreHandleTypeFlagBits type, FdImportedSource source);
    bool NeedPollImportedFd();
    int GetImportedFd() const;
    void ResetBinarySemaphore();

    std::mutex& GetHostWaitLock() { return m_hub->lock; }
    bool AppendHostWaitFd(int& fd);
    void EraseHostWaitFd(int fd);
    size_t HostWaitFdCount();
    // A fresh eventfd in entry, written by every signal until released.
    bool RegisterHostWaitFd(struct pollfd& entry);

protected:
    ErrorCode DeviceSignal(Base::TriQueue& queue, uint64_t value, uint32_t channelMask);
    ErrorCode DeviceSignalBinary(Base::TriQueue& queue, uint32_t channelMask);
    ErrorCode DeviceSignalTimeline(Base::TriQueue& queue, uint64_t value, uint32_t channelMask);
    ErrorCode DeviceWaitBinary(Base::TriQueue& queue, uint32_t channelMask);
    ErrorCode AddPendingCallbacks(Base::Msync* msync);
    // Hands the pending callbacks to the msync that reports the signal
    // being queued; with none (or one that reported already) they run now.
    void MovePendingCallbacks(Base::Msync* msync);
    uint64_t Word() const;
    void DropExternal();
    Base::Msync* FreshMsync(Base::TriQueue* queue);
    // Takes back a timeline signal of value whose entry was not queued.
    void AbandonTimelineSignal(Base::TriQueue& queue, ErrorCode result, uint64_t value);
    // A device signal of value was queued at loss epoch epoch: owed until
    // the counter gets there.
    void NoteOwedSignal(uint64_t value, uint64_t epoch);

    static ErrorCode HostWaitAll(const SemaphoreWaitInfo& info, struct pollfd* entries, uint64_t& remaining,
                                 const HostWait::PollOps& ops);
    static ErrorCode HostWaitAny(const SemaphoreWaitInfo& info, struct pollfd* entries, uint64_t& remaining,
                                 const HostWait::PollOps& ops);
    static void ReleaseFds(const SemaphoreWaitInfo& info, struct pollfd* entries, uint32_t count);

    // Creation record (kept by the common layer).
    Base::BaseContext* m_context;
    HostMemAllocator* m_allocator;
    ApiMode m_apiMode = ApiMode::VULKAN;
    uint64_t m_initialValue = 0;
    SemaphoreType m_type = SEMAPHORE_TYPE_NONE;
    uint32_t m_exportHandleTypes = 0;

    // Written by the submitting thread, read by host waiters.
    std::atomic<Base::TriQueue*> m_lastQueue{nullptr};
    bool m_pending = false;
    // The loss epoch read before the pending binary signal was queued, or
    // kNoDeviceSignal when no queue of ours queued it (an import).
    static constexpr uint64_t kNoDeviceSignal = ~0ULL;
    uint64_t m_signalEpoch = kNoDeviceSignal;
    bool m_imported = false;
    FdImportedSource m_importSource = FD_NOT_IMPORTED;
    Base::Msync* m_msync = nullptr;
    Base::Msync* m_external = nullptr;
    Base::Msync* m_timelineSignal = nullptr;
    DeviceSignalCallbackInfo* m_signalRecord = nullptr;   // the timeline signal's record while it is queued
    TempResetCallBackInfo* m_resetRecord = nullptr;       // the record of the last reset that dropped m_external,
                                                          // valid only within the attempt that queued it
    HostWaitHub* m_hub = nullptr;
    PendingCallbackList m_pendingCallbacks;
    // Owed timeline signals, under the host-wait lock: the highest value
    // queued at loss epoch m_owedEpoch, and the highest value owed by
    // signals queued before a later loss.
    uint64_t m_owedValue = 0;
    uint64_t m_owedEpoch = 0;
    uint64_t m_droppedValue = 0;
    // The highest value a device wait queued at loss epoch m_waitEpoch
    // waits for, under the host-wait lock: a ring reset after a loss drops
    // the waits queued before it.
    uint64_t m_queuedWaitValue = 0;
    uint64_t m_waitEpoch = 0;
    // Orders the save and restore of concurrent submission attempts.
    std::mutex m_stateMutex;
    std::atomic<uint32_t> m_deferredSignals{0};   // binary signals kept, by any queue
};

// The host state of the semaphores one submission attempt touches: saved
// before the attempt, put back when its entries are taken back whole.
class SemaphoreStateSave {
public:
    explicit SemaphoreStateSave(HostMemAllocator* allocator) : m_allocator(allocator) {}
    ~SemaphoreStateSave();
    SemaphoreStateSave(const SemaphoreStateSave&) = delete;
    SemaphoreStateSave& operator=(const SemaphoreStateSave&) = delete;

    // Room for count semaphores; false when there is no memory for it.  A
    // submission's usual handful fits inline and takes no host memory.
    bool Reserve(uint32_t count);
    // Saves a semaphore's state once; null and repeated ones are skipped.
    void Add(Semaphore* semaphore);
    void Restore();

private:
    struct Entry {
        SemaphoreInternal* semaphore;
        SemaphoreHostState state;
    };
    static constexpr uint32_t kInlineEntries = 16;

    HostMemAllocator* m_allocator;
    Entry* m_entries = nullptr;   // m_inline, or an array from m_allocator
    uint32_t m_capacity = 0;
    uint32_t m_count = 0;
    Entry m_inline[kInlineEntries];
};

// Registers each pending callback on msync in order and empties the list;
// 2 at the first refusal (the list is emptied all the same).
ErrorCode AddCallbacksToMsync(Base::Msync* msync, PendingCallbackList* list);

template <typename Impl>
class SemaphoreCommon : public Impl {
public:
    SemaphoreCommon(Base::BaseContext* context, HostMemAllocator* allocator) : Impl(context, allocator) {}
    ErrorCode Init(const SemaphoreInitInfo& info);
};

// The place of a hardware-timeline semaphore, which this GPU does not have.
class SemaphoreHtsInternal {
public:
    explicit SemaphoreHtsInternal(Base::BaseContext* context) : m_context(context) {}
    ErrorCode InitHts(SemaphoreInitInfo&) { return EC_EXTENSION_NOT_PRESENT; }

private:
    Base::BaseContext* m_context;
};

// What a VkSemaphore points at.
class Semaphore {
public:
    Semaphore(Base::BaseContext* context, HostMemAllocator* allocator) : m_common(context, allocator), m_hts(context) {}

    ErrorCode Init(const SemaphoreInitInfo& info) { return m_common.Init(info); }
    SemaphoreType GetType() const { return m_common.GetType(); }
    Base::Msync* GetMsync() const { return m_common.GetMsync(); }
    HostMemAllocator* GetHostMemAllocator() const { return m_common.GetHostMemAllocator(); }
    uint32_t GetMsyncToken() const { return m_common.GetMsyncToken(); }
    ErrorCode DeviceSignal(Base::TriQueue& queue, uint64_t value) { return m_common.DeviceSignal(queue, value); }
    ErrorCode DeviceSignal(uint64_t stageMask, Base::TriQueue& queue) { return m_common.DeviceSignal(stageMask, queue); }
    ErrorCode DeviceWait(Base::TriQueue& queue, uint64_t stageMask, uint64_t value)
    {
        return m_common.DeviceWait(queue, stageMask, value);
    }
    ErrorCode DeviceWait(Base::TriQueue& queue, uint64_t stageMask) { return m_common.DeviceWait(queue, stageMask); }
    ErrorCode WqSignal(Base::TriQueue& queue, uint64_t value) { return m_common.WqSignal(queue, value); }
    ErrorCode WqWait(Base::TriQueue& queue, uint64_t value) { return m_common.WqWait(queue, value); }
    bool IsSignaled(const uint64_t* value) { return m_common.IsSignaled(value); }
    bool GpuFaultHappened() const { return m_common.GpuFaultHappened(); }
    ErrorCode RecoverError() { return m_common.RecoverError(); }
    ErrorCode RegisterCallback(SemaphoreCallback fn, void* data, bool front)
    {
        return m_common.RegisterCallback(fn, data, front);
    }
    bool UnregisterCallback(SemaphoreCallback fn, void* data) { return m_common.UnregisterCallback(fn, data); }
    ErrorCode HostSignal(uint64_t value) { return m_common.HostSignal(value); }
    ErrorCode HostSignal() { return m_common.HostSignal(); }
    void HostSignalInternal() { m_common.HostSignalInternal(); }
    static ErrorCode HostWait(uint64_t timeoutNs, const SemaphoreWaitInfo& info)
    {
        return SemaphoreInternal::HostWait(timeoutNs, info);
    }
    ErrorCode GetPayloadValue(uint64_t* value) { return m_common.GetPayloadValue(value); }
    ErrorCode ExportFd(int* fd, VkExternalSemaphoreHandleTypeFlagBits type) { return m_common.ExportFd(fd, type); }
    ErrorCode ImportFd(int fd, uint32_t flags, VkExternalSemaphoreHandleTypeFlagBits type, FdImportedSource source)
    {
        return m_common.ImportFd(fd, flags, type, source);
    }
    bool NeedPollImportedFd() { return m_common.NeedPollImportedFd(); }
    void NoteDeferredSignal(uint64_t value) { m_common.NoteDeferredSignal(value); }
    void ClearDeferredSignal() { m_common.ClearDeferredSignal(); }
    uint32_t DeferredSignalCount() const { return m_common.DeferredSignalCount(); }
    void DropSignal(uint64_t value) { m_common.DropSignal(value); }
    int GetImportedFd() const { return m_common.GetImportedFd(); }
    void ResetBinarySemaphore() { m_common.ResetBinarySemaphore(); }
    SemaphoreInternal& GetInternal() { return m_common; }

private:
    SemaphoreCommon<SemaphoreInternal> m_common;
    SemaphoreHtsInternal m_hts;
};

}  // namespace Core

#endif
