/*
 * Implements the ring queues shared with the kernel and the thread that serves the ones the kernel
 * fills. A to-kernel queue is written by AllocEntry and published by Flush. A to-driver queue is
 * listed in a table, and the completion thread polls the device, walks that table and hands each
 * record to the queue's callback, then runs the resubmit procedure over the registered queues. The
 * table mutex covers a whole callback pass and the resubmit mutex a whole resubmit run, so
 * removing a queue from either waits for the run in progress. The thread starts with the first
 * to-driver queue and stops when the table empties.
 */
#include "umd/base/soft_queue.h"

#include "umd/base/base_accounting.h"
#include "umd/basedev/base_device.h"
#include "umd/basedev/base_memory.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/mmngr/mmngr_tls.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

namespace Base {

namespace {
constexpr uint64_t kReadOnly = 1;
constexpr uint64_t kReadWrite = 3;
// Longest the completion thread waits on the device before it looks at its
// stop flag again, so that a stop never depends on one wake-up arriving.
constexpr int kHandlerRecheckMs = 100;

// A partly filled last page counts as a whole one. Init and Term both size the entry mapping
// through here, so the unmap covers exactly what was mapped.
uint64_t PagesFor(uint64_t bytes)
{
    return Utils::DivCeil(bytes, Utils::PAGE_SIZE);
}
}  // namespace

// ---- one queue -------------------------------------------------------------------

SoftQ::SoftQ(BaseDevice*& device, BaseMemory*& memory) : m_device(device), m_memory(memory) {}

// The acquire load pairs with the index being advanced on the other side: entry contents written
// before the index moved are visible once the new index is read. m_ctrl must be mapped.
uint32_t SoftQ::CtrlWord(uint32_t offset) const
{
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(m_ctrl + offset), __ATOMIC_ACQUIRE);
}

// Builds the queue in a fixed order, because the control page mapped first holds the offsets of
// the user page and of the entries. The members are set only once all three mappings exist, so a
// failed Init leaves the object as it was and the caller just deletes it. An object that still has
// mappings is refused.
bool SoftQ::Init(unsigned direction, unsigned entrySize, unsigned count, unsigned readMode)
{
    if (m_ctrl != nullptr || m_userCtrl != nullptr) {
        return false;
    }
    if (m_device == nullptr || m_memory == nullptr) {
        return false;
    }
    Kmd::SoftQueueCreate record;
    (void)memset_s(&record, sizeof(record), 0, sizeof(record));
    record.in.direction = direction;
    record.in.entrySize = entrySize;
    record.in.entryCount = count;
    if (m_device->BaseIoctlDevice(Kmd::CMD_SOFTQ_CREATE, &record) != 0) {
        return false;
    }
    uint64_t size = static_cast<uint64_t>(entrySize) * count;
    // Counted before the mappings are made, so each failure path below subtracts the same size
    // again. After success the subtraction is left to FreeSoftQ.
    KernelMemAdd(size);
    auto* ctrl = static_cast<uint8_t*>(m_memory->MapMemory(record.out.ctrlOffset, 1, kReadOnly));
    if (ctrl == nullptr) {
        KREL_LOG_WARN(LOG_MODULE_BASE, "Alloc ctrl_addr mmap FAIL. err = %d", 0);
        KernelMemSub(size);
        return false;
    }
    uint64_t userOffset = *reinterpret_cast<const uint64_t*>(ctrl + Kmd::SQ_CTRL_USER_OFFSET);
    auto* user = static_cast<uint32_t*>(m_memory->MapMemory(userOffset, 1, kReadWrite));
    if (user == nullptr) {
        (void)m_memory->UnmapMemory(ctrl, 1);
        KREL_LOG_WARN(LOG_MODULE_BASE, "Alloc user_ctrl_addr mmap FAIL. err = %d", 0);
        KernelMemSub(size);
        return false;
    }
    uint64_t entriesOffset = *reinterpret_cast<const uint64_t*>(ctrl + Kmd::SQ_CTRL_ENTRIES_OFFSET);
    auto* entries = static_cast<uint8_t*>(m_memory->MapMemory(entriesOffset, PagesFor(size), kReadWrite));
    if (entries == nullptr) {
        (void)m_memory->UnmapMemory(user, 1);
        (void)m_memory->UnmapMemory(ctrl, 1);
        KREL_LOG_WARN(LOG_MODULE_BASE, "Alloc queue_base mmap FAIL. err = %d", 0);
        KernelMemSub(size);
        return false;
    }
    // Word 0 is the producer index this side publishes for a to-kernel queue, word 1 the consumer
    // index it publishes for a to-driver queue. Both start at entry 0, matching m_producer.
    user[0] = 0;
    user[1] = 0;
    // The entry area is new with the queue and comes zero-filled from the
    // kernel; writing it here would only fault in every page of it.
    m_ctrl = ctrl;
    m_userCtrl = user;
    m_entries = entries;
    m_id = CtrlWord(Kmd::SQ_CTRL_ID);
    m_size = static_cast<uint32_t>(size);
    m_direction = direction;
    m_readMode = readMode;
    m_entrySize = entrySize;
    m_count = count;
    m_producer = 0;
    return true;
}

// Each pointer is cleared after its unmap, so a second call does nothing and the methods that test
// these pointers return early. m_size is kept on purpose: it sizes the unmap here, and FreeSoftQ
// still needs it for the accounting afterwards.
void SoftQ::Term()
{
    if (m_memory == nullptr) {
        return;
    }
    if (m_entries != nullptr) {
        (void)m_memory->UnmapMemory(m_entries, PagesFor(m_size));
        m_entries = nullptr;
    }
    if (m_ctrl != nullptr) {
        (void)m_memory->UnmapMemory(m_ctrl, 1);
        m_ctrl = nullptr;
    }
    if (m_userCtrl != nullptr) {
        (void)m_memory->UnmapMemory(m_userCtrl, 1);
        m_userCtrl = nullptr;
    }
}

bool SoftQ::RegisterCallback(SoftQCallback fn, void* arg)
{
    if (fn == nullptr || m_direction != Kmd::SOFTQ_DIR_TO_DRIVER) {
        return false;
    }
    m_callback = fn;
    m_callbackArg = arg;
    return true;
}

// Reserves the next entry for the caller to fill; the kernel learns of it only when Flush
// publishes the producer index, so the entry must be complete by then. Returns null when the ring
// is full.
void* SoftQ::AllocEntry()
{
    if (m_direction != Kmd::SOFTQ_DIR_TO_KERNEL || m_entries == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    // The mask needs a count that is a power of two. One entry stays unused so that full and empty
    // differ: with 8 entries, producer 7 and consumer 0, next is 0, which equals the consumer, and
    // the ring is full at 7 entries.
    uint32_t next = (m_producer + 1) & (m_count - 1);
    if (next == CtrlWord(Kmd::SQ_CTRL_CONSUMER)) {
        return nullptr;
    }
    void* entry = m_entries + static_cast<uint64_t>(m_producer) * m_entrySize;
    m_producer = next;
    m_unnotified = true;
    return entry;
}

bool SoftQ::Flush(bool notify)
{
    if (m_direction != Kmd::SOFTQ_DIR_TO_KERNEL || m_userCtrl == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    // The release store makes the entries' contents visible before the index that covers them.
    __atomic_store_n(&m_userCtrl[0], m_producer, __ATOMIC_RELEASE);
    // The notify call is skipped when nothing was reserved since the last successful one. Without
    // notify the entries are published but m_unnotified stays set, so a later Flush with notify
    // still tells the kernel.
    if (!notify || !m_unnotified) {
        return true;
    }
    Kmd::SoftQueueNotify record = {m_id};
    if (m_device == nullptr || m_device->BaseIoctlDevice(Kmd::CMD_SOFTQ_NOTIFY, &record) != 0) {
        return false;
    }
    // Cleared only after the call succeeded, so a failed notify is tried again by the next Flush
    // that asks for one.
    m_unnotified = false;
    return true;
}

// Puts this side's index back to entry 0, dropping whatever was pending. For a to-kernel queue
// m_unnotified is set as well, so the next notifying Flush reaches the kernel even if no new entry
// was reserved.
void SoftQ::RecoverSqError()
{
    if (m_userCtrl == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_direction == Kmd::SOFTQ_DIR_TO_KERNEL) {
        m_producer = 0;
        m_unnotified = true;
        __atomic_store_n(&m_userCtrl[0], 0u, __ATOMIC_RELEASE);
    } else if (m_direction == Kmd::SOFTQ_DIR_TO_DRIVER) {
        __atomic_store_n(&m_userCtrl[1], 0u, __ATOMIC_RELEASE);
    }
}

// Takes back entries reserved but not flushed by returning to the last published index: with 5
// published and m_producer at 7, entries 5 and 6 are handed out again. Pointers to them from
// AllocEntry must no longer be used.
void SoftQ::DropUnpublished()
{
    if (m_direction != Kmd::SOFTQ_DIR_TO_KERNEL || m_userCtrl == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_producer = __atomic_load_n(&m_userCtrl[0], __ATOMIC_ACQUIRE) & (m_count - 1);
}

// Reads completion records from the device instead of a mapped ring, one buffer per call. The
// result tells the thread whether the device was emptied.
bool SoftQ::JobDoneDoCallBack()
{
    if (m_device == nullptr || m_callback == nullptr) {
        return true;
    }
    alignas(4) uint8_t buffer[kReadBytes];
    (void)memset_s(buffer, sizeof(buffer), 0, sizeof(buffer));
    unsigned got = m_device->BaseReadDevice(buffer, sizeof(buffer));
    // A result larger than the buffer cannot be a byte count, so it is treated as no records.
    if (got > sizeof(buffer)) {
        got = 0;
    }
    // Only whole records are delivered; a shorter tail is ignored.
    for (unsigned offset = 0; offset + kRecordBytes <= got; offset += kRecordBytes) {
        (void)m_callback(m_callbackArg, buffer + offset);
    }
    // A full buffer may mean more records are waiting, so only a short read counts as drained.
    return got < sizeof(buffer);
}

// Delivers the entries between the consumer and producer indices, up to kMaxEntriesPerWake so that
// one busy queue cannot hold up the others in the pass. With 8 entries, index 6 and producer 1, it
// handles 6, 7 and 0, then stores 1. Reaching the limit returns false even if the ring is now
// empty; the next pass settles it.
bool SoftQ::DoCallBack()
{
    if (m_readMode == SOFTQ_READ_MODE_DEVICE) {
        return JobDoneDoCallBack();
    }
    if (m_callback == nullptr || m_userCtrl == nullptr) {
        return true;
    }
    uint32_t mask = m_count - 1;
    uint32_t index = __atomic_load_n(&m_userCtrl[1], __ATOMIC_ACQUIRE) & mask;
    unsigned handled = 0;
    while (index != (CtrlWord(Kmd::SQ_CTRL_PRODUCER) & mask) && handled < kMaxEntriesPerWake) {
        (void)m_callback(m_callbackArg, m_entries + static_cast<uint64_t>(index) * m_entrySize);
        index = (index + 1) & mask;
        ++handled;
    }
    // Published after the callbacks have run, so an entry is not given back for reuse while a
    // callback still reads it.
    __atomic_store_n(&m_userCtrl[1], index, __ATOMIC_RELEASE);
    return handled < kMaxEntriesPerWake;
}

// ---- creator and completion thread -----------------------------------------------------

SoftQCreate::SoftQCreate(BaseDevice*& device, BaseMemory*& memory, const Core::HostMemAllocator& hostAllocator)
    : m_sqDevice(device), m_sqMemory(memory), m_sqHostAllocator(hostAllocator)
{
}

SoftQCreate::~SoftQCreate()
{
    // Normally stopped with the last queue; a thread still running would sit
    // in poll, so it is woken before the join.
    if (m_threadJoinable) {
        m_running.store(false);
        WakeHandler();
    }
    JoinHandler();
}

void SoftQCreate::WakeHandler()
{
    // A lost wake only delays the stop: the handler re-checks its flag after
    // every bounded wait on the device.
    if (m_sqDevice != nullptr) {
        Kmd::HandlerControl wake = {Kmd::HANDLER_WAKE};
        (void)m_sqDevice->BaseIoctlDevice(Kmd::CMD_HANDLER_CONTROL, &wake);
    }
}

void SoftQCreate::JoinHandler()
{
    if (m_threadJoinable) {
        // Not listed any more: stopped already, before the process's static
        // objects were torn down.
        if (OsupDriverThreadRemove(&m_threadRecord)) {
            pthread_join(m_thread, nullptr);
        }
        m_threadJoinable = false;
    }
}

// Runs through the driver's thread list when the process tears down. It leaves m_threadJoinable
// set, since JoinHandler then finds the record no longer listed and skips a second join.
void SoftQCreate::StopHandlerOf(void* self)
{
    SoftQCreate* creator = static_cast<SoftQCreate*>(self);
    creator->m_running.store(false);
    creator->WakeHandler();
    pthread_join(creator->m_thread, nullptr);
}

SoftQ* SoftQCreate::NewSoftQ(unsigned direction, unsigned entrySize, unsigned count, unsigned readMode)
{
    SoftQ* queue = m_sqHostAllocator.NewObject<SoftQ>(m_sqDevice, m_sqMemory);
    if (queue == nullptr) {
        return nullptr;
    }
    if (!queue->Init(direction, entrySize, count, readMode)) {
        m_sqHostAllocator.DeleteObject(queue);
        return nullptr;
    }
    return queue;
}

// Creates a to-driver queue served by the completion thread; RegisterCallback rejects the other
// direction. The thread may already be running before the queue enters the table, which is
// harmless because it skips empty slots.
SoftQ* SoftQCreate::NewSoftQ(unsigned direction, unsigned entrySize, unsigned count, SoftQCallback fn, void* arg,
                             unsigned readMode)
{
    SoftQ* queue = NewSoftQ(direction, entrySize, count, readMode);
    if (queue == nullptr) {
        return nullptr;
    }
    if (queue->RegisterCallback(fn, arg) && SoftQHandlerCreate(queue->GetDirect()) && queue->GetId() < kTableSize) {
        std::lock_guard<std::mutex> guard(m_tableMutex);
        m_table[queue->GetId()] = queue;
        return queue;
    }
    // The queue is not in the table yet, so FreeSoftQ takes its unlisted path, which does not stop
    // the thread. That is why the check follows here.
    FreeSoftQ(queue);
    // A thread started for this queue alone would wait on the device with
    // nothing to read, and nothing would ever stop it again.
    bool tableEmpty = true;
    {
        std::lock_guard<std::mutex> guard(m_tableMutex);
        for (SoftQ* other : m_table) {
            tableEmpty = tableEmpty && other == nullptr;
        }
    }
    if (tableEmpty && m_threadJoinable) {
        StopHandler();
    }
    return nullptr;
}

// Stops the thread but leaves the queues in the table. As m_running is then false, creating
// another to-driver queue starts a new thread that serves them again.
void SoftQCreate::StopCompletionThread()
{
    if (m_threadJoinable) {
        StopHandler();
    }
}

// The flag is cleared before the wake, so the woken thread sees it and leaves its loop. The kernel
// is told of the join only once the thread is really gone. Must not be called with m_tableMutex
// held: the thread may need it to finish its pass, and the join would wait forever.
void SoftQCreate::StopHandler()
{
    m_running.store(false);
    WakeHandler();
    JoinHandler();
    if (m_sqDevice != nullptr) {
        Kmd::HandlerControl joined = {Kmd::HANDLER_JOINED};
        (void)m_sqDevice->BaseIoctlDevice(Kmd::CMD_HANDLER_CONTROL, &joined);
    }
}

void SoftQCreate::FreeSoftQ(SoftQ* queue)
{
    if (queue == nullptr) {
        return;
    }
    bool othersLeft = false;
    {
        std::lock_guard<std::mutex> guard(m_tableMutex);
        uint32_t id = queue->GetId();
        // Queues made without a callback are not listed, and the pointer comparison keeps a
        // different queue in that slot from being removed. No pass can reach such a queue, so it
        // is torn down at once.
        if (id >= kTableSize || m_table[id] != queue) {
            queue->Term();
            KernelMemSub(queue->GetSize());
            m_sqHostAllocator.DeleteObject(queue);
            return;
        }
        m_table[id] = nullptr;
        for (SoftQ* other : m_table) {
            othersLeft = othersLeft || other != nullptr;
        }
    }
    // The slot was cleared under the lock, so no callback pass is still using this queue and its
    // mappings can go.
    queue->Term();
    if (!othersLeft) {
        StopHandler();
    }
    KernelMemSub(queue->GetSize());
    m_sqHostAllocator.DeleteObject(queue);
}

bool SoftQCreate::SoftQHandlerCreate(unsigned direction)
{
    if (direction != Kmd::SOFTQ_DIR_TO_DRIVER || m_running.load()) {
        return true;
    }
    // A thread that stopped but was not joined yet is joined first.
    JoinHandler();
    // Set before the thread exists, because the handler's loop tests it first and would otherwise
    // exit at once.
    m_running.store(true);
    if (pthread_create(&m_thread, nullptr, &SoftQCreate::HandlerEntry, this) != 0) {
        m_running.store(false);
        return false;
    }
    m_threadJoinable = true;
    OsupDriverThreadAdd(&m_threadRecord, StopHandlerOf, this);
    return true;
}

void* SoftQCreate::HandlerEntry(void* self)
{
    static_cast<SoftQCreate*>(self)->SoftQHandler();
    return nullptr;
}

void SoftQCreate::SoftQHandler()
{
    // Callbacks allocate and free host memory: the thread needs its slot.
    (void)Mmngr::MmngrTls::GetAllocatorTlsIndex();
    while (m_running.load() && m_sqDevice != nullptr) {
        // Marks the start of a read pass, before the poll. The matching call with true is made
        // only when nothing is left to read, so the hook can tell which records were posted before
        // its mark.
        CallDrainHook(false);
        if (m_sqDevice->BasePollDevice(kHandlerRecheckMs) != 0 || !m_running.load()) {
            // Nothing was readable: all posted before the mark is read.
            CallDrainHook(true);
            if (m_running.load()) {
                BaseTryResubmit(true);
            }
            continue;
        }
        // One hold of the table for the whole pass: callbacks never create
        // or free soft queues, so a free waits for the pass at most.
        bool drained = true;
        {
            std::lock_guard<std::mutex> guard(m_tableMutex);
            for (SoftQ* queue : m_table) {
                if (queue != nullptr) {
                    drained = queue->DoCallBack() && drained;
                }
            }
        }
        if (drained) {
            CallDrainHook(true);
        }
        BaseTryResubmit();
    }
}

void SoftQCreate::SetDrainHook(DrainHook hook, void* arg)
{
    // The argument first: a pass that sees the hook sees its argument.
    std::lock_guard<std::mutex> guard(m_resubmitMutex);
    m_drainArg.store(arg, std::memory_order_relaxed);
    m_drainHook.store(hook, std::memory_order_release);
}

void SoftQCreate::CallDrainHook(bool drained)
{
    // Read twice a pass: without the resubmit lock, which the resubmit
    // procedures hold for their whole run.
    const DrainHook hook = m_drainHook.load(std::memory_order_acquire);
    if (hook != nullptr) {
        hook(m_drainArg.load(std::memory_order_relaxed), drained);
    }
}

// One procedure serves all registered queues, so the latest registration replaces it. A queue met
// again before the first empty slot is not added twice.
void SoftQCreate::RegisterResubmitInfo(void* proc, void* queue)
{
    std::lock_guard<std::mutex> guard(m_resubmitMutex);
    m_resubmitProc = reinterpret_cast<ResubmitProc>(proc);
    for (void*& slot : m_resubmitQueues) {
        if (slot == queue) {
            return;
        }
        if (slot == nullptr) {
            slot = queue;
            return;
        }
    }
}

// Waits for a resubmit run in progress, so once this returns the procedure is no longer working on
// the queue. The emptied slot is skipped by later runs.
void SoftQCreate::UnregisterResubmitInfo(void* queue)
{
    std::lock_guard<std::mutex> guard(m_resubmitMutex);
    for (void*& slot : m_resubmitQueues) {
        if (slot == queue) {
            slot = nullptr;
            return;
        }
    }
}

// Holds the lock while the procedure runs, so that procedure must not register or unregister a
// queue or set the drain hook: the mutex is not recursive and the thread would block on itself.
// idlePoll is passed on unchanged and is true after a poll that found nothing readable.
void SoftQCreate::BaseTryResubmit(bool idlePoll)
{
    std::lock_guard<std::mutex> guard(m_resubmitMutex);
    if (m_resubmitProc == nullptr) {
        return;
    }
    for (void* queue : m_resubmitQueues) {
        if (queue != nullptr) {
            m_resubmitProc(queue, idlePoll);
        }
    }
}

}  // namespace Base
