// The object behind a VkFence: a one-shot signal from a queue, the host or
// an imported sync file.  Its payload is one msync, taken when a signal is
// attached and given back at reset; host waiters sleep on the fence's
// eventfd, which a callback on the msync writes.
#ifndef UMD_VULKAN_DEVICE_FENCE_H
#define UMD_VULKAN_DEVICE_FENCE_H

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include <vulkan/vulkan_core.h>

#include "umd/base/base_context.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/host_wait.h"

namespace Core {

class Device;

// Frees an msync of an exported payload once it signals, then itself.
struct ExportFenceCallBackInfo {
    Base::BaseContext* context;
    Base::Msync* msync;
    HostMemAllocator* allocator;
};

// The waiters' wake-up descriptor once a callback on the payload is armed
// to write it: the fence and every armed callback hold a reference, and
// the last to let go closes the descriptor.  A payload that signals after
// the fence was reset, exported or destroyed thus writes a descriptor of
// its own, never one the process has given to something else.
struct FenceWakeLink {
    std::atomic<uint32_t> refs{0};
    int fd = -1;
};

class FenceInternal {
public:
    FenceInternal() = default;
    ~FenceInternal();
    FenceInternal(const FenceInternal&) = delete;
    FenceInternal& operator=(const FenceInternal&) = delete;

    ErrorCode InitImpl(Base::BaseContext& context, HostMemAllocator& allocator, const VkFenceCreateInfo& info);

    // 0 once the payload has signalled (an imported one as soon as its word
    // arrived), else 15.  Never waits.
    ErrorCode GetStatus();
    // What a wait with no time to wait answers: the status, but 13 for a
    // payload a loss completed.
    ErrorCode GetWaitStatus();
    ErrorCode Reset();
    // Signal from the queue's assemble channel; an armed fence is left alone.
    ErrorCode DeviceSignal(Base::TriQueue& queue);
    // The device signal that also stands for the hand-over after a
    // work-queue wait on gate: the payload's word is written once every
    // channel has passed, and the kernel's report of it signals the fence
    // and frees gate.  Any other result leaves gate the caller's and the
    // fence as it was (an armed fence refuses it).
    ErrorCode DeviceSignalAfterChannels(Base::TriQueue& queue, Base::Msync& gate);
    // Signal from the work queue.
    ErrorCode WqSignal(Base::TriQueue& queue);
    // Signal at once from the host.
    void HostSignalInternal();
    // The same with a payload of the msync flags given, when it needs one;
    // false when none could be had.
    bool HostSignalWith(uint32_t flags);
    // The submission that was to signal it from queue will never be queued
    // (a loss came first): it completes for its waiters, who hear of the
    // loss through the queue.  Without memory for a payload it completes
    // all the same, as dropped work with none.
    void CompleteDropped(Base::TriQueue& queue);

    // Waits for all or any of the fences for at most timeoutNs: 0, 14 on
    // time-out, 3 when a poll fails, 2 for a null fence or no memory, 13
    // when a fence signalled by a faulted queue completes.
    static ErrorCode WaitForFences(uint32_t count, const VkFence* fences, uint32_t waitAll, uint64_t timeoutNs,
                                   const HostWait::PollOps& ops = HostWait::SystemPollOps());

    // Takes the payload away as a sync-file descriptor (-1 when it has
    // signalled already); 2 without an armed payload.  A fence whose
    // submission a queue still keeps has no payload yet: the export first
    // waits, bounded as a wait for the queue to go idle, until that
    // submission is queued or dropped.  An export that fails for want of
    // memory leaves the fence holding its payload as before the call.
    ErrorCode ExportFd(VkExternalFenceHandleTypeFlagBits type, int* fd);
    // The queue (a QueueInternal) that keeps the submission signalling the
    // fence, or null; written under that queue's list lock.
    void NoteKept(const void* queue) { m_keptBy.store(queue, std::memory_order_release); }
    // Replaces the payload with a sync file's (-1: one that has signalled).
    ErrorCode ImportFd(int fd, uint32_t flags, VkExternalFenceHandleTypeFlagBits type);

    Base::Msync* GetMsync() const { return m_msync; }
    int GetWakeFd() const { return m_wakeFd; }
    bool IsArmed() const { return m_armed.load(std::memory_order_acquire); }

private:
    // What arming a wait's wake-up found.
    enum class WakeUp : uint8_t {
        Armed,       // a callback writes the descriptor once the payload signals
        Signalled,   // the payload has signalled already
    };
    // Registers the wake-up callback on the payload once.  Under
    // m_wakeMutex, in the same hold that took the payload up, so that it is
    // still the fence's: an export or reset on another thread afterwards is
    // what the waits' later looks at the fence find.
    WakeUp ArmWakeUpLocked(Base::Msync* payload);
    // Before the fence lets go of its payload: takes back a wake-up
    // callback that has not run, so that the descriptor stays the fence's
    // and does not wait for a payload that may never signal.
    void DisarmWakeUp();
    // payload is still the fence's: its wake-up descriptor is still open
    // and nobody else's.
    bool Holds(Base::Msync* payload);
    void DropPayload();
    // Forgets the payload, then gives it back.
    void ReleasePayload();
    // The payload has gone (given back or exported): what the waits read.
    void ForgetPayload();
    // Gives the fence a payload and its wake-up descriptor, under the lock
    // the waits read them with, and wakes the waits that found it without
    // one.
    // kOwnWakeFd for wakeFd: the descriptor the fence keeps from its last
    // payload, or a new one it keeps from now on.
    void Publish(Base::Msync* msync, int wakeFd, bool imported);
    static constexpr int kOwnWakeFd = -2;
    // Whatever descriptor the fence has when the payload goes in.
    static constexpr int kKeptWakeFd = -3;
    // Under m_wakeMutex.
    void DrainStateFd();
    // Under m_wakeMutex.
    ErrorCode StatusLocked();
    // Under m_wakeMutex: the fence lets go of its wake-up descriptor and
    // returns it for the caller to close, or -1 when a callback still to
    // run holds it and closes it.
    int LetGoWakeFd();
    // Under m_wakeMutex, once the payload has signalled and gone: the
    // fence keeps its descriptor for the next payload, drained now where no
    // wake-up callback still holds it, else marked stale, for the next
    // payload to drain once the callback has let go (or to replace).
    // Returns the descriptor to close (-1: none).
    int KeepWakeFd();
    // Under m_wakeMutex: the fence has a descriptor and no wake-up
    // callback still to run holds it.
    bool WakeFdUnheld() const;
    void CloseWakeFd();
    bool Signalled() { return Signalled(m_msync); }
    static bool Signalled(Base::Msync* payload) { return payload->IsSet() && payload->SyncSignaled(); }
    // An imported payload is complete once set; the fence's own once the
    // kernel has reported it too.
    static bool Completed(Base::Msync* payload, bool imported)
    {
        return payload->IsSet() && (imported || payload->SyncSignaled());
    }
    // The device was lost while a wait that began at loss epoch epoch ran:
    // the fence's queue reads lost, or the context's loss flow has run
    // since (a fault on any queue forces every queue's work complete).
    bool LostSince(uint64_t epoch) const { return QueueLost() || m_context->LossEpoch() != epoch; }
    // The fence's queue has not been reset since the device was lost: a
    // payload that reads signalled may have been forced complete.
    // A fence completed for dropped work reads lost until it is reset.
    bool QueueLost() const
    {
        const Base::TriQueue* queue = m_queue.load(std::memory_order_acquire);
        return m_dropped.load(std::memory_order_acquire) || (queue != nullptr && queue->IsLost());
    }
    // Brings the fence's queue back (if it still needs it) and answers 13.
    ErrorCode RecoverLost();
    // The same for a wait that found payload completed by the loss: every
    // later wait on that payload answers the loss too, as the queue it
    // resets no longer tells.
    ErrorCode RecoverLost(Base::Msync* payload);
    // payload was completed by a loss, not by its work: forced, or found
    // so by an earlier wait.
    bool LostPayload(const Base::Msync* payload) const
    {
        return payload->Forced() || m_lostPayload.load(std::memory_order_acquire) == payload;
    }

    // True when the fences (all of them, or any) have signalled, with no
    // loss for the wait to report: the wait then needs no poll set.  False
    // sends it the full way, which tells everything else.
    static bool SignalledAlready(uint32_t count, const VkFence* fences, bool all);
    // payloads[i] is the payload fence i had when the wait looked (null:
    // none), which the wait holds a reference on: a reset on another
    // thread may take it from the fence meanwhile.
    // Sets again when a payload had not signalled but was taken away on
    // another thread (with the descriptor, closed or even reused since,
    // whatever the poll said): the caller then looks at the fences anew.
    static ErrorCode WaitAll(FenceInternal** fences, Base::Msync* const* payloads, struct pollfd* entries,
                             uint32_t count, uint64_t& remaining, uint64_t epoch, const HostWait::PollOps& ops,
                             bool& again);
    // Sets again when only fences without a payload were woken (they have
    // one now), or ones whose payload was taken away before it signalled:
    // the caller then looks at the fences anew.
    static ErrorCode WaitAny(FenceInternal** fences, Base::Msync* const* payloads, const bool* imported,
                             struct pollfd* entries, uint32_t count, uint64_t& remaining, uint64_t epoch,
                             const HostWait::PollOps& ops, bool& again);

    Base::BaseContext* m_context = nullptr;
    HostMemAllocator m_allocator;
    Base::Msync* m_msync = nullptr;
    // Written by the loss's completion of a kept submission on whichever
    // thread drops it, beside the application's own resets.
    std::atomic<bool> m_armed{false};
    bool m_imported = false;
    // Read by waits on other threads while the next signal writes it.
    std::atomic<Base::TriQueue*> m_queue{nullptr};
    int m_wakeFd = -1;
    // One wake-up callback per payload serves every waiter: the eventfd is
    // never read, so once written it wakes all of them.
    std::mutex m_wakeMutex;
    bool m_wakeArmed = false;
    // Kept from one payload to the next while no callback holds it, so
    // that arming a wait neither allocates nor duplicates the descriptor;
    // shared: m_wakeFd is the link's.
    FenceWakeLink* m_link = nullptr;
    bool m_linkShared = false;
    // Kept by a reset while a wake-up callback still held it: it may have
    // been written since, and is drained before it serves a payload again.
    bool m_wakeFdStale = false;
    // Written when the fence gets a payload, for the waits that found it
    // without one; drained when the payload goes.  Made by the first such
    // wait, as few fences are ever waited for before they are submitted.
    int m_stateFd = -1;
    std::atomic<const void*> m_keptBy{nullptr};
    // Completed because a queue dropped the work that was to signal it: the
    // payload reads set, but the work never ran.  Set without a payload,
    // when the drop could not have one, it alone tells the fence complete.
    std::atomic<bool> m_dropped{false};
    // The payload a wait answered the loss for; forgotten with the payload.
    std::atomic<const Base::Msync*> m_lostPayload{nullptr};
    // Under m_wakeMutex.
    bool DroppedBare() const { return m_msync == nullptr && m_dropped.load(std::memory_order_acquire); }
};

template <typename Impl>
class FenceCommon : public Impl {
public:
    ErrorCode Init(Base::BaseContext& context, HostMemAllocator& allocator, const VkFenceCreateInfo& info);
    uint32_t GetExportHandleTypes() const { return m_exportHandleTypes; }

private:
    uint32_t m_exportHandleTypes = 0;
};

// What a VkFence points at.
class Fence {
public:
    ErrorCode Init(const Device& device, HostMemAllocator& allocator, const VkFenceCreateInfo& info);
    ErrorCode Init(Base::BaseContext& context, HostMemAllocator& allocator, const VkFenceCreateInfo& info)
    {
        return m_common.Init(context, allocator, info);
    }
    ErrorCode GetStatus() { return m_common.GetStatus(); }
    ErrorCode GetWaitStatus() { return m_common.GetWaitStatus(); }
    ErrorCode Reset() { return m_common.Reset(); }
    ErrorCode DeviceSignal(Base::TriQueue& queue) { return m_common.DeviceSignal(queue); }
    ErrorCode DeviceSignalAfterChannels(Base::TriQueue& queue, Base::Msync& gate)
    {
        return m_common.DeviceSignalAfterChannels(queue, gate);
    }
    ErrorCode WqSignal(Base::TriQueue& queue) { return m_common.WqSignal(queue); }
    void HostSignalInternal() { m_common.HostSignalInternal(); }
    void CompleteDropped(Base::TriQueue& queue) { m_common.CompleteDropped(queue); }
    static ErrorCode WaitForFences(uint32_t count, const VkFence* fences, uint32_t waitAll, uint64_t timeoutNs)
    {
        return FenceInternal::WaitForFences(count, fences, waitAll, timeoutNs);
    }
    ErrorCode ExportFd(VkExternalFenceHandleTypeFlagBits type, int* fd) { return m_common.ExportFd(type, fd); }
    void NoteKept(const void* queue) { m_common.NoteKept(queue); }
    ErrorCode ImportFd(int fd, uint32_t flags, VkExternalFenceHandleTypeFlagBits type)
    {
        return m_common.ImportFd(fd, flags, type);
    }
    Base::Msync* GetMsync() const { return m_common.GetMsync(); }
    uint32_t GetExportHandleTypes() const { return m_common.GetExportHandleTypes(); }
    FenceInternal& GetInternal() { return m_common; }

private:
    FenceCommon<FenceInternal> m_common;
};

}  // namespace Core

#endif
