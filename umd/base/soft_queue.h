// Soft queues: rings of fixed-size entries shared with the kernel through a
// read-only control page, a user control page and an entry area; and the
// context's completion thread, which waits on the device node and hands the
// completion records to their queue's callback.
#ifndef UMD_BASE_SOFT_QUEUE_H
#define UMD_BASE_SOFT_QUEUE_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/osup/osup.h"

namespace Base {

class BaseDevice;
class BaseMemory;

using SoftQCallback = bool (*)(void* argument, void* entry);
// idlePoll: the poll read nothing (rings also drain without a notification
// to read); otherwise it read what the kernel posted.
using ResubmitProc = void (*)(void* queue, bool idlePoll);

constexpr unsigned SOFTQ_READ_MODE_ENTRIES = 0;
constexpr unsigned SOFTQ_READ_MODE_DEVICE = 1;

class SoftQ {
public:
    SoftQ(BaseDevice*& device, BaseMemory*& memory);

    bool Init(unsigned direction, unsigned entrySize, unsigned count, unsigned readMode);
    void Term();
    bool RegisterCallback(SoftQCallback fn, void* arg);
    uint32_t GetId() const { return m_id; }
    uint32_t GetDirect() const { return m_direction; }
    uint32_t GetSize() const { return m_size; }
    uint32_t GetEntryCount() const { return m_count; }

    void* AllocEntry();
    bool Flush(bool notify);
    void RecoverSqError();
    // Drops the entries taken but not yet published (by Flush): a producer
    // that failed halfway gives them back instead of leaving them for the
    // next flush.
    void DropUnpublished();
    // True when the pass left nothing unread (device mode: the read did
    // not fill its buffer).
    bool DoCallBack();
    bool JobDoneDoCallBack();

private:
    static constexpr unsigned kRecordBytes = 12;
    static constexpr unsigned kReadBytes = 384;
    static constexpr unsigned kMaxEntriesPerWake = 256;

    uint32_t CtrlWord(uint32_t offset) const;

    uint32_t m_id = 0;
    uint32_t m_direction = 0;
    uint8_t* m_ctrl = nullptr;
    uint32_t* m_userCtrl = nullptr;
    uint8_t* m_entries = nullptr;
    std::mutex m_mutex;
    uint32_t m_producer = 0;
    // Entries were taken since the kernel was last told: a notification
    // with nothing new only wakes the kernel's queue for no work.
    bool m_unnotified = false;
    uint32_t m_readMode = 0;
    uint32_t m_size = 0;
    SoftQCallback m_callback = nullptr;
    void* m_callbackArg = nullptr;
    BaseDevice*& m_device;
    BaseMemory*& m_memory;
    // Kept from Init so that the index arithmetic never depends on what the
    // kernel page says later.
    uint32_t m_entrySize = 0;
    uint32_t m_count = 0;
};

class SoftQCreate {
public:
    // Queue objects come from the host allocator given, or from the
    // driver's default one.
    SoftQCreate(BaseDevice*& device, BaseMemory*& memory,
                const Core::HostMemAllocator& hostAllocator = Core::HostMemAllocator());
    virtual ~SoftQCreate();

    SoftQ* NewSoftQ(unsigned direction, unsigned entrySize, unsigned count, unsigned readMode);
    SoftQ* NewSoftQ(unsigned direction, unsigned entrySize, unsigned count, SoftQCallback fn, void* arg,
                    unsigned readMode);
    void FreeSoftQ(SoftQ* queue);
    bool SoftQHandlerCreate(unsigned direction);
    void SoftQHandler();

    void RegisterResubmitInfo(void* proc, void* queue);
    void UnregisterResubmitInfo(void* queue);
    void BaseTryResubmit(bool idlePoll = false);
    // Told by the completion thread when a read pass begins (drained
    // false) and when one left nothing unread (drained true), so that what
    // the kernel posted before a mark is known to be delivered.
    // Set once per creator (a later call repeats the same pair): the
    // completion thread reads the pair as two words.
    using DrainHook = void (*)(void* arg, bool drained);
    void SetDrainHook(DrainHook hook, void* arg);

    // Stops a completion thread still running while the device is there to
    // wake it: owners normally stop it by freeing their last queue.
    void StopCompletionThread();

    bool IsHandlerRunning() const { return m_running.load(); }
    bool IsHandlerJoinable() const { return m_threadJoinable; }

private:
    static constexpr uint32_t kTableSize = 8;
    static void* HandlerEntry(void* self);
    static void StopHandlerOf(void* self);
    void WakeHandler();
    void JoinHandler();
    // Clears the running flag, wakes the thread's poll, joins it and tells
    // the kernel it is gone.
    void StopHandler();

    BaseDevice*& m_sqDevice;
    BaseMemory*& m_sqMemory;
    Core::HostMemAllocator m_sqHostAllocator;
    std::mutex m_tableMutex;
    SoftQ* m_table[kTableSize] = {};
    pthread_t m_thread{};
    bool m_threadJoinable = false;
    OsupDriverThread m_threadRecord{};
    std::atomic<bool> m_running{false};
    std::mutex m_resubmitMutex;
    void* m_resubmitQueues[kTableSize] = {};
    ResubmitProc m_resubmitProc = nullptr;
    std::atomic<DrainHook> m_drainHook{nullptr};
    std::atomic<void*> m_drainArg{nullptr};
    void CallDrainHook(bool drained);
};

}  // namespace Base

#endif
