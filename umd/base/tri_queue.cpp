/*
 * Runs GPU command queues shared with the kernel driver, each pairing a ring of command entries
 * with a soft queue of work entries. GetEntry reserves slots by moving a local write index, the
 * caller fills them, and Dispatch hands over the work entries, then publishes the index on the
 * shared driver page and notifies the kernel. TakeBackEntries withdraws what was not yet
 * published, and RecoverError empties both halves after a GPU loss. Queues from one
 * TriQueueCreater share a completion queue, which is created with the first of them and freed with
 * the last.
 */
#include "umd/base/tri_queue.h"

#include "umd/base/base_accounting.h"
#include "umd/basedev/base_device.h"
#include "umd/basedev/base_memory.h"
#include "umd/base/msync_manager.h"
#include "umd/base/soft_queue.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

namespace Base {

namespace {
// Indices wrap by masking instead of modulo, which works only while the entry count is a power of
// two.
constexpr uint32_t kRingMask = Kmd::CQ_RING_ENTRIES - 1;
constexpr uint64_t kRingPages = Kmd::CMD_RING_SIZE / Utils::PAGE_SIZE;
constexpr uint64_t kKernelMemFlags = 0x33;
constexpr uint64_t kReadWrite = 3;
constexpr uint64_t kReadOnly = 1;
constexpr uint32_t kCompletionEntries = 4096;

// The five areas of the hardware ring memory: offset and slot size; each
// area holds four slots.
struct RingArea {
    uint32_t offset;
    uint32_t slotSize;
};
// The areas lie back to back: 4 * 0x20050 = 0x80140, where the second one starts. The assert below
// checks only the end of the last area, so a changed slot size also means moving every later
// offset by hand.
constexpr RingArea kRingAreas[5] = {
    {0x0, 0x20050}, {0x80140, 0x2050}, {0x88280, 0x450}, {0x893C0, 0x450}, {0x8A500, 0x10050},
};
static_assert(kRingAreas[4].offset + 4 * kRingAreas[4].slotSize == CQ_HW_RING_BYTES);
// Each row on the driver page holds an 8-byte area address and, at byte 8, a 4-byte slot size. The
// second area's row thus starts 16 bytes into the table, with its slot size at byte 24.
constexpr uint32_t kAreaRowBytes = 16;
}  // namespace

// ---- command-queue half -------------------------------------------------------------

CqCtxBase::CqCtxBase(BaseDevice*& device, BaseMemory*& memory) : m_cqDevice(device), m_cqMemory(memory) {}

// The acquire load keeps later accesses to freed slots from moving ahead of the index that freed
// them. The driver page must be mapped, as nothing here checks it.
uint32_t CqCtxBase::ReadIndex() const
{
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(m_driverPage + Kmd::CQ_PAGE_READ_INDEX),
                           __ATOMIC_ACQUIRE) &
           kRingMask;
}

// Release order makes writes done earlier, such as filled command entries, visible to a reader
// that sees the new value with an acquire load.
void CqCtxBase::PageStore32(uint32_t offset, uint32_t value)
{
    __atomic_store_n(reinterpret_cast<uint32_t*>(m_driverPage + offset), value, __ATOMIC_RELEASE);
}

void CqCtxBase::PageStore64(uint32_t offset, uint64_t value)
{
    __atomic_store_n(reinterpret_cast<uint64_t*>(m_driverPage + offset), value, __ATOMIC_RELEASE);
}

// Needs the driver page mapped, with the ring address already stored on it and m_priority set;
// TriQueue::Init does all this first. On failure it gives back its own allocations, but not the
// page or the ring.
bool CqCtxBase::Init()
{
    if (m_cqMemory == nullptr || m_driverPage == nullptr) {
        return false;
    }
    BaseMemoryAttribute ctxAttr = {BASE_MEM_MODE_MAP, kKernelMemFlags, CQ_WRITE_CTX_PAGES, CQ_WRITE_CTX_PAGES, 0};
    BaseMemoryAddress ctxAddr = {0, 0};
    // Both allocations are fresh from the kernel, which hands memory out
    // zero-filled: writing zeros again would only fault in all their pages.
    if (m_cqMemory->AllocMemory(ctxAttr, ctxAddr) == 0) {
        m_writeCtx = reinterpret_cast<uint8_t*>(ctxAddr.cpuAddress);
        KernelMemAdd(CQ_WRITE_CTX_BYTES);
    }
    BaseMemoryAttribute ringAttr = {BASE_MEM_MODE_MAP, kKernelMemFlags, CQ_HW_RING_PAGES, CQ_HW_RING_PAGES, 0};
    BaseMemoryAddress ringAddr = {0, 0};
    if (m_cqMemory->AllocMemory(ringAttr, ringAddr) == 0) {
        m_hwRing = reinterpret_cast<uint8_t*>(ringAddr.cpuAddress);
        KernelMemAdd(CQ_HW_RING_BYTES);
    }
    // The two allocations are tried independently and judged together here. Destroy skips a null
    // pointer, so it frees and uncounts just the one that succeeded.
    if (m_writeCtx == nullptr || m_hwRing == nullptr) {
        Destroy();
        return false;
    }
    PageStore64(Kmd::CQ_PAGE_WRITE_CTX, reinterpret_cast<uint64_t>(m_writeCtx));
    PageStore32(Kmd::CQ_PAGE_COUNT, Kmd::CQ_RING_ENTRIES);
    PageStore32(Kmd::CQ_PAGE_WRITE_INDEX, 0);
    PageStore32(Kmd::CQ_PAGE_READ_INDEX, 0);
    PageStore32(Kmd::CQ_PAGE_PRIORITY, m_priority);
    for (uint32_t i = 0; i < 5; ++i) {
        PageStore64(Kmd::CQ_PAGE_AREAS + i * kAreaRowBytes, reinterpret_cast<uint64_t>(m_hwRing) + kRingAreas[i].offset);
        PageStore32(Kmd::CQ_PAGE_AREAS + i * kAreaRowBytes + 8, kRingAreas[i].slotSize);
    }
    // The ring address is read back from the page, where TriQueue::Init put it. m_entries only
    // borrows that mapping, so Destroy clears the pointer without freeing it.
    m_entries = reinterpret_cast<Gpu::CqCmdQEntry*>(
        *reinterpret_cast<const uint64_t*>(m_driverPage + Kmd::CQ_PAGE_RING));
    StoreWriteIndex(0);
    StoreDispatchedIndex(0);
    return true;
}

// Can be called again or after a partial Init, because each pointer is cleared once its memory is
// released. The accounting is reduced even when the memory object is gone.
void CqCtxBase::Destroy()
{
    if (m_writeCtx != nullptr) {
        KernelMemSub(CQ_WRITE_CTX_BYTES);
        if (m_cqMemory != nullptr) {
            m_cqMemory->FreeMemory(reinterpret_cast<uint64_t>(m_writeCtx), CQ_WRITE_CTX_PAGES);
        }
        m_writeCtx = nullptr;
    }
    m_entries = nullptr;
    if (m_hwRing != nullptr) {
        KernelMemSub(CQ_HW_RING_BYTES);
        if (m_cqMemory != nullptr) {
            m_cqMemory->FreeMemory(reinterpret_cast<uint64_t>(m_hwRing), CQ_HW_RING_PAGES);
        }
        m_hwRing = nullptr;
    }
}

bool CqCtxBase::AllocCmdEntry(Gpu::CqCmdQEntry*& entry)
{
    // The ring is full when advancing the write index would make it equal the read index, since
    // equal indices mean empty. With write index 4095 and read index 0, (4095 + 1) & 4095 is 0, so
    // no slot is given.
    if (m_entries == nullptr || ReadIndex() == ((m_writeIndex + 1) & kRingMask)) {
        return false;
    }
    entry = &m_entries[m_writeIndex];
    StoreWriteIndex((m_writeIndex + 1) & kRingMask);
    return true;
}

// The unsigned subtraction wraps correctly under the mask: read 2 and write 4094 give (2 - 4094 -
// 1) & 4095 = 3, namely slots 4094, 4095 and 0. The result is a snapshot that the next allocation
// or kernel progress changes, and it is 0 before Init.
uint32_t TriQueue::FreeCmdEntries() const
{
    return m_entries == nullptr ? 0 : (ReadIndex() - __atomic_load_n(&m_writeIndex, __ATOMIC_RELAXED) - 1) & kRingMask;
}

// Reserves all n entries or none, leaving the write index alone on failure. A request for zero
// succeeds even without a ring or an output array.
bool CqCtxBase::AllocCmdEntries(Gpu::CqCmdQEntry** entries, unsigned n)
{
    if (n == 0) {
        return true;
    }
    if (m_entries == nullptr || entries == nullptr) {
        return false;
    }
    // One entry always stays free: at most 4095 can be outstanding.
    uint32_t readIndex = ReadIndex();
    uint32_t freeEntries = (readIndex - m_writeIndex - 1) & kRingMask;
    if (n > freeEntries) {
        return false;
    }
    for (unsigned i = 0; i < n; ++i) {
        // Pointers are handed out one by one because a run may wrap: three entries from index 4094
        // are slots 4094, 4095 and 0, not one contiguous block.
        entries[i] = &m_entries[(m_writeIndex + i) & kRingMask];
    }
    StoreWriteIndex((m_writeIndex + n) & kRingMask);
    return true;
}

// Returns 0 on success and 1 on failure, the opposite sense of the work half's Dispatch, which
// TriQueue::Dispatch tests as true on success.
uint32_t CqCtxBase::Dispatch()
{
    if (m_cqDevice == nullptr) {
        return 1;
    }
    Kmd::QueueId record = {m_queueId};
    return m_cqDevice->BaseIoctlDevice(Kmd::CMD_QUEUE_DISPATCH, &record) != 0 ? 1 : 0;
}

void CqCtxBase::RecoverCqError()
{
    // The kernel stops the queue and rewinds both indices first: a queue
    // reset because another one faulted may still be running, and must not
    // run what is cleared below, nor move its read index after it.
    if (m_cqDevice != nullptr) {
        Kmd::QueueId record = {m_queueId};
        (void)m_cqDevice->BaseIoctlDevice(Kmd::CMD_QUEUE_RECOVER, &record);
    }
    // With read and write index both at 0 the ring counts as empty again, so (0 - 0 - 1) & 4095 =
    // 4095 entries are free.
    StoreWriteIndex(0);
    StoreDispatchedIndex(0);
    // Without this, a dispatch at index 0 would look as if the kernel had already been told, and
    // be skipped.
    m_indexHanded = false;
    if (m_driverPage != nullptr) {
        PageStore32(Kmd::CQ_PAGE_WRITE_INDEX, 0);
        PageStore32(Kmd::CQ_PAGE_READ_INDEX, 0);
    }
    if (m_writeCtx != nullptr) {
        (void)memset_s(m_writeCtx, CQ_WRITE_CTX_BYTES, 0, CQ_WRITE_CTX_BYTES);
    }
    if (m_hwRing != nullptr) {
        (void)memset_s(m_hwRing, CQ_HW_RING_BYTES, 0, CQ_HW_RING_BYTES);
    }
    if (m_entries != nullptr) {
        (void)memset_s(m_entries, Kmd::CMD_RING_SIZE, 0, Kmd::CMD_RING_SIZE);
    }
    KREL_LOG_WARN(LOG_MODULE_BASE, "%s clear qid=%u error finish.", "RecoverCqError", m_queueId);
}

void CqCtxBase::GetSWCtx(uint32_t& id, uint64_t& page) const
{
    id = m_queueId;
    page = reinterpret_cast<uint64_t>(m_driverPage);
}

void CqCtxBase::GetCqCmdQEntries(uint64_t& buffer, uint32_t& writeIndex) const
{
    buffer = reinterpret_cast<uint64_t>(m_entries);
    writeIndex = m_writeIndex;
}

void CqCtxBase::GetEntryLenAndGetIdx(uint32_t& readIndex, uint32_t& count) const
{
    readIndex = m_driverPage != nullptr ? ReadIndex() : 0;
    count = Kmd::CQ_RING_ENTRIES;
}

// ---- the triple ------------------------------------------------------------------

TriQueue::TriQueue(BaseDevice*& device, BaseMemory*& memory, SoftQCreate*& softQCreator)
    : CqCtx(device, memory), m_device(device), m_softQCreator(softQCreator), m_memory(memory)
{
}

TriQueue::~TriQueue() = default;

// Each pointer is cleared after its unmap, so this also serves a mapping that succeeded only in
// part, and a second call does nothing.
void TriQueue::UnmapKernelAreas()
{
    if (m_memory == nullptr) {
        return;
    }
    if (m_ring != nullptr) {
        (void)m_memory->UnmapMemory(m_ring, kRingPages);
        m_ring = nullptr;
    }
    if (m_driverPage != nullptr) {
        (void)m_memory->UnmapMemory(m_driverPage, 1);
        m_driverPage = nullptr;
    }
    if (m_kernelPage != nullptr) {
        (void)m_memory->UnmapMemory(const_cast<uint8_t*>(m_kernelPage), 1);
        m_kernelPage = nullptr;
    }
}

// Builds in order: work soft queue, kernel queue, mappings, then the two halves. A failing step
// releases what came before it, so the caller must not call Destroy after an error.
ErrorCode TriQueue::Init(cq_priority priority, unsigned flags)
{
    if (m_device == nullptr || m_memory == nullptr || m_softQCreator == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    m_workQueue = m_softQCreator->NewSoftQ(Kmd::SOFTQ_DIR_TO_KERNEL, Kmd::WQ_ENTRY_BYTES, Kmd::WQ_ENTRY_COUNT,
                                           SOFTQ_READ_MODE_ENTRIES);
    if (m_workQueue == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    Kmd::QueueCreate record;
    (void)memset_s(&record, sizeof(record), 0, sizeof(record));
    record.in.priority = priority;
    record.in.flags = flags;
    // The kernel queue is created with the id of the work queue, which is why the soft queue has
    // to exist first and is freed last.
    record.in.workSoftQueueId = m_workQueue->GetId();
    record.in.ringSize = Kmd::CMD_RING_SIZE;
    if (m_device->BaseIoctlDevice(Kmd::CMD_QUEUE_CREATE, &record) != 0) {
        StateDestroy(BASE_TRIQ_INIT_WORK_QUEUE);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    uint64_t driverPageOffset = record.out.driverPageOffset;
    uint64_t kernelPageOffset = record.out.kernelPageOffset;
    uint64_t ringOffset = record.out.ringOffset;
    m_queueId = record.out.queueId;
    // Counts the ring that came with the kernel queue. Every later exit that destroys that queue
    // must subtract the same size once.
    KernelMemAdd(Kmd::CMD_RING_SIZE);

    // The ring is new with the kernel queue and comes zero-filled.
    m_ring = static_cast<Gpu::CqCmdQEntry*>(m_memory->MapMemory(ringOffset, kRingPages, kReadWrite));
    m_driverPage = static_cast<uint8_t*>(m_memory->MapMemory(driverPageOffset, 1, kReadWrite));
    m_kernelPage = static_cast<const uint8_t*>(m_memory->MapMemory(kernelPageOffset, 1, kReadOnly));
    if (m_ring == nullptr || m_driverPage == nullptr || m_kernelPage == nullptr) {
        UnmapKernelAreas();
        KREL_LOG_WARN(LOG_MODULE_BASE, "Alloc memory mmap FAIL. err = %d", 0);
        // The kernel queue, its accounting and the work queue are of no use
        // without the mappings.
        KernelMemSub(Kmd::CMD_RING_SIZE);
        Kmd::QueueId destroy = {m_queueId};
        (void)m_device->BaseIoctlDevice(Kmd::CMD_QUEUE_DESTROY, &destroy);
        StateDestroy(BASE_TRIQ_INIT_WORK_QUEUE);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // The priority and the ring address must be in place before CqCtx::Init, which copies the one
    // to the driver page and reads the other from it.
    m_priority = priority;
    m_flags = flags;
    PageStore64(Kmd::CQ_PAGE_RING, reinterpret_cast<uint64_t>(m_ring));
    if (!CqCtx::Init() || !WqCtx::Init()) {
        StateDestroy(BASE_TRIQ_INIT_KERNEL_QUEUE);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    return EC_SUCCESS;
}

// Call once, and only after a successful Init: the teardown subtracts the ring size from the
// accounting without checking whether that was done before.
void TriQueue::Destroy()
{
    if (m_device != nullptr) {
        StateDestroy(BASE_TRIQ_INIT_DONE);
    }
}

// The state names how far setup got, and teardown runs backwards from there.
// BASE_TRIQ_INIT_WORK_QUEUE releases just the soft queue, BASE_TRIQ_INIT_KERNEL_QUEUE also the
// kernel queue, mappings and command half, and BASE_TRIQ_INIT_DONE starts with the work half.
void TriQueue::StateDestroy(BaseTriqInitState state)
{
    switch (state) {
        case BASE_TRIQ_INIT_NONE:
            return;
        case BASE_TRIQ_INIT_DONE:
            WqCtx::Destroy();
            [[fallthrough]];
        case BASE_TRIQ_INIT_KERNEL_QUEUE: {
            KernelMemSub(Kmd::CMD_RING_SIZE);
            if (m_device != nullptr) {
                // The kernel queue goes before the mappings and buffers, because the driver page
                // gave it their addresses.
                Kmd::QueueId record = {m_queueId};
                (void)m_device->BaseIoctlDevice(Kmd::CMD_QUEUE_DESTROY, &record);
            }
            UnmapKernelAreas();
            CqCtx::Destroy();
            break;
        }
        case BASE_TRIQ_INIT_HALVES:
            CqCtx::Destroy();
            break;
        case BASE_TRIQ_INIT_WORK_QUEUE:
            break;
    }
    if (m_softQCreator != nullptr && m_workQueue != nullptr) {
        m_softQCreator->FreeSoftQ(m_workQueue);
    }
    m_workQueue = nullptr;
}

namespace {
// One slot serves all queues in the process: a new hook replaces the previous one, and null turns
// the call off.
std::atomic<TriQueue::UnlockHook> g_unlockHook{nullptr};
}  // namespace

void TriQueue::SetUnlockHook(UnlockHook hook)
{
    g_unlockHook.store(hook);
}

bool TriQueue::Lock()
{
    m_mutex.lock();
    return true;
}

void TriQueue::Unlock()
{
    m_mutex.unlock();
    // The hook runs after the mutex is released, so it may lock the queue again, but another
    // thread may already hold it by then.
    if (const UnlockHook hook = g_unlockHook.load(std::memory_order_acquire)) {
        hook(this);
    }
}

void TriQueue::AttachLossSource(MsyncManager* manager)
{
    m_lossSource = manager;
    // The epoch returned on attaching is the starting point for this queue, so recovery later
    // reports its progress from there.
    if (manager != nullptr) {
        m_recoveredEpoch.store(manager->AttachQueue(), std::memory_order_release);
    }
}

void TriQueue::DetachLossSource()
{
    if (m_lossSource != nullptr) {
        m_lossSource->DetachQueue(m_recoveredEpoch.load(std::memory_order_acquire));
        m_lossSource = nullptr;
    }
}

uint32_t TriQueue::GetEntry(Gpu::CqCmdQEntry** entries, unsigned n)
{
    if (IsLost()) {
        return TRIQ_GPU_FAULT;
    }
    if (AllocCmdEntries(entries, n)) {
        return TRIQ_SUCCESS;
    }
    // A loss can arrive between the first check and the failed allocation. Checking again reports
    // it as a fault instead of a full ring, which a caller might wait on in vain.
    return IsLost() ? TRIQ_GPU_FAULT : TRIQ_FULL;
}

uint32_t TriQueue::GetEntry(wq_work_entry*& entry)
{
    if (IsLost()) {
        return TRIQ_GPU_FAULT;
    }
    entry = AllocWorkEntry();
    if (entry != nullptr) {
        return TRIQ_SUCCESS;
    }
    return IsLost() ? TRIQ_GPU_FAULT : TRIQ_FULL;
}

// Reserves one entry in each half, or none. On failure cmdEntry may already point at a slot that
// was given back, so use it only after TRIQ_SUCCESS.
uint32_t TriQueue::GetEntry(Gpu::CqCmdQEntry*& cmdEntry, wq_work_entry*& workEntry)
{
    if (IsLost()) {
        return TRIQ_GPU_FAULT;
    }
    if (!AllocCmdEntry(cmdEntry)) {
        return IsLost() ? TRIQ_GPU_FAULT : TRIQ_FULL;
    }
    workEntry = AllocWorkEntry();
    if (workEntry == nullptr) {
        // Give the command entry back: nothing was published yet.
        StoreWriteIndex((m_writeIndex - 1) & kRingMask);
        return IsLost() ? TRIQ_GPU_FAULT : TRIQ_FULL;
    }
    return TRIQ_SUCCESS;
}

uint32_t TriQueue::Dispatch()
{
    if (IsLost()) {
        return LogFail(TRIQ_GPU_FAULT, LOG_LEVEL_WARNING, LOG_MODULE_BASE, "%s gpu fault happend.", "Dispatch");
    }
    // Counts attempts, not successes. TakeBackEntries compares it with the mark to learn whether a
    // dispatch was tried since.
    ++m_dispatches;
    // Work entries reach the kernel before the command entries that need them.
    if (WqCtx::Dispatch()) {
        // Nothing new was added and the kernel has confirmed this index, so the call is saved.
        // After a failed call at index 10, m_indexHanded is false and the next dispatch repeats 10
        // even without new entries.
        if (m_indexHanded && m_dispatchedIndex == m_writeIndex) {
            return TRIQ_SUCCESS;
        }
        PageStore32(Kmd::CQ_PAGE_WRITE_INDEX, m_writeIndex);
        // Recorded before the kernel call, because the index is already visible on the page. Even
        // if the call fails, TakeBackEntries must no longer withdraw these entries.
        StoreDispatchedIndex(m_writeIndex);
        // Until the kernel confirms, the next dispatch hands the index again.
        m_indexHanded = false;
        if (CqCtx::Dispatch() == 0) {
            m_indexHanded = true;
            return TRIQ_SUCCESS;
        }
    }
    return IsLost() ? TRIQ_GPU_FAULT : TRIQ_FAILURE;
}

bool TriQueue::RecoverError()
{
    // Takes the mutex itself, so a thread that holds Lock() must not call this: std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!IsLost()) {
        return false;
    }
    const uint64_t from = m_recoveredEpoch.load(std::memory_order_acquire);
    // The target epoch is read before anything is cleared. A loss counted during the clearing is
    // then not marked as recovered.
    const uint64_t to = m_lossSource != nullptr ? m_lossSource->LossEpoch() : from;
    // The command half first: its kernel command stops the queue, so that
    // one reset while it was still running moves no index afterwards.
    RecoverCqError();
    RecoverWqError();
    m_recoveredEpoch.store(to, std::memory_order_release);
    if (m_lossSource != nullptr) {
        m_lossSource->QueueRecovered(from, to);
    }
    return true;
}

// Rewinds to the mark if no dispatch was tried since, otherwise only to the last published index.
// With the mark at 100 and the write index at 103, slots 100 to 102 are withdrawn and the result
// is true; had a dispatch published 102, only slot 102 goes and the result is false.
bool TriQueue::TakeBackEntries(const EntryMark& mark, EntryVisitor visit, void* arg)
{
    const bool whole = mark.dispatches == m_dispatches;
    const uint32_t to = whole ? mark.cqWriteIndex : m_dispatchedIndex;
    for (uint32_t i = to; i != m_writeIndex; i = (i + 1) & kRingMask) {
        if (m_entries != nullptr) {
            if (visit != nullptr) {
                // The visitor sees the entry before it is zeroed, its last chance to release what
                // the entry refers to.
                visit(m_entries[i], arg);
            }
            (void)memset_s(&m_entries[i], sizeof(m_entries[i]), 0, sizeof(m_entries[i]));
        }
    }
    StoreWriteIndex(to);
    DropUndispatchedWork();
    return whole;
}

void TriQueue::RegisterResubmitInfo(void* proc, void* queue)
{
    if (m_softQCreator != nullptr) {
        m_softQCreator->RegisterResubmitInfo(proc, queue);
    }
}

void TriQueue::UnregisterResubmitInfo(void* queue)
{
    if (m_softQCreator != nullptr) {
        m_softQCreator->UnregisterResubmitInfo(queue);
    }
}

// ---- creator ------------------------------------------------------------------------

TriQueueCreater::TriQueueCreater(BaseMemory*& memory, BaseDevice*& device, SoftQCreate*& softQCreator,
                                 MsyncManager*& msyncManager, const Core::HostMemAllocator& hostAllocator)
    : m_tqMemory(memory),
      m_tqDevice(device),
      m_tqSoftQCreator(softQCreator),
      m_tqMsyncManager(msyncManager),
      m_tqHostAllocator(hostAllocator)
{
}

void TriQueueCreater::FreeCompletionQueue()
{
    if (m_completionQueue != nullptr && m_tqSoftQCreator != nullptr) {
        m_tqSoftQCreator->FreeSoftQ(m_completionQueue);
    }
    m_completionQueue = nullptr;
}

TriQueue* TriQueueCreater::AllocTriQueue(cq_priority priority, unsigned flags)
{
    if (m_tqDevice == nullptr || m_tqSoftQCreator == nullptr) {
        return nullptr;
    }
    // The completion queue is created on demand and must be registered with the kernel before any
    // triple is built. If registering fails it is freed again, so the next call starts afresh.
    if (m_completionQueue == nullptr) {
        m_completionQueue = m_tqSoftQCreator->NewSoftQ(Kmd::SOFTQ_DIR_TO_DRIVER, sizeof(Kmd::CompletionRecord),
                                                       kCompletionEntries, &MsyncManager::MsyncDoCallBack,
                                                       m_tqMsyncManager, SOFTQ_READ_MODE_DEVICE);
        if (m_completionQueue == nullptr) {
            return nullptr;
        }
        Kmd::CompletionQueueRegister record = {m_completionQueue->GetId()};
        if (m_tqDevice->BaseIoctlDevice(Kmd::CMD_COMPLETION_REGISTER, &record) != 0) {
            FreeCompletionQueue();
            return nullptr;
        }
        m_tqSoftQCreator->SetDrainHook(&MsyncManager::CompletionReadPhase, m_tqMsyncManager);
        m_liveQueues.store(0);
    }
    TriQueue* triple = m_tqHostAllocator.NewObject<TriQueue>(m_tqDevice, m_tqMemory, m_tqSoftQCreator);
    if (triple != nullptr && triple->Init(priority, flags) == 0) {
        triple->AttachLossSource(m_tqMsyncManager);
        m_liveQueues.fetch_add(1);
        return triple;
    }
    // Init has already undone its own work, so the object is deleted without Destroy, which would
    // subtract the ring size a second time.
    m_tqHostAllocator.DeleteObject(triple);
    // With no live triple, the completion queue was serving only this failed attempt, so it goes
    // too.
    if (m_liveQueues.load() == 0) {
        FreeCompletionQueue();
    }
    return nullptr;
}

void TriQueueCreater::FreeTriQueue(TriQueue* triple)
{
    if (triple == nullptr) {
        return;
    }
    // Destroy does not detach, so it is done here, while the object still holds the recovered
    // epoch that DetachQueue is given.
    triple->DetachLossSource();
    triple->Destroy();
    m_tqHostAllocator.DeleteObject(triple);
    // fetch_sub returns the count before the subtraction, so 1 means this was the last triple.
    if (m_liveQueues.fetch_sub(1) == 1) {
        FreeCompletionQueue();
    }
}

}  // namespace Base
