// Bookkeeping a region context keeps over its regions: the region slabs
// (every live region by slot), the hoards (released regions waiting to be
// reused, by memory type and size class, plus bulks of small pages), and
// the purge list and purge object that give hoarded regions back.
#ifndef UMD_MMNGR_MEMORY_HOARD_H
#define UMD_MMNGR_MEMORY_HOARD_H

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "umd/mmngr/memory_region.h"
#include "umd/mmngr/mmngr_container.h"
#include "umd/utils/containers/dlist.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/osup/osup.h"

namespace Mmngr {

struct HoardInfo {
    uint64_t memType;
    uint32_t sizeClass;
    int32_t hoardSlot;    // -1: a whole bulk given up by a small-page hoard
    uint32_t regionSlot;
};

constexpr uint32_t HOARD_SIZE_CLASSES = 21;
constexpr uint32_t HOARD_SMALL_PAGE_LISTS = 16;
constexpr uint64_t SMALL_PAGE_LIMIT = 65536;
// A small-page hoard gives up wholly free bulks beyond this many.
constexpr uint64_t SMALL_PAGE_BULKS_KEPT = 1000;

// Largest hoarded size that may serve a request of n bytes.
uint64_t HoardTolerance(uint64_t n);
// Size class of a committed size: 0 up to 4 KiB, then one per power of two,
// 20 for everything above 2 GiB.
uint32_t HoardSizeClass(uint64_t size);

class MemoryRegionSlabs {
public:
    using Container = MmngrLLContainer<MemoryRegion*, 1024>;

    MemoryRegionSlabs() : m_slabs(1024) {}

    ErrorCode PutMemoryRegion(MemoryRegion* region);
    template <typename Test>
    ErrorCode GetOneMemoryRegion(Test&& test)
    {
        return m_slabs.SearchForValidSlot(test);
    }
    bool ReleaseMemoryRegionSlot(MemoryRegion* region);
    MemoryRegion*& GetMemoryRegion(uint32_t slot) { return m_slabs[slot]; }
    uint32_t GetCapacity() const { return m_slabs.GetCapacity(); }

private:
    Container m_slabs;
};

class SmallPageHoard {
public:
    using List = Utils::Dlist<Utils::ListHelper<MemoryRegionBulk, Utils::DlistLink, offsetof(MemoryRegionBulk, link)>>;

    MemoryRegion* GetOne();
    void PutOne(MemoryRegion* region, HoardInfo& info);
    void PutFreshBulk(MemoryRegionBulk* bulk);
    template <typename Callback>
    uint64_t GetAllAndFree(Callback&& callback)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        uint64_t bytes = 0;
        while (m_list.count != 0) {
            MemoryRegionBulk& bulk = m_list.Front();
            m_list.Erase(bulk.link);
            bytes += bulk.ReleaseMasterRegion(callback);
        }
        return bytes;
    }
    // Unlinks every bulk without touching the bulks' regions.
    void Drop();
    uint64_t GetBulkCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_list.count;
    }

private:
    std::mutex m_mutex;
    List m_list;
};

class MemoryRegionHoard {
public:
    using SizeClassArray = MmngrLLArray<unsigned int, 64>;

    MemoryRegion* GetFromHoard(MemoryRegionSlabs& slabs, uint64_t committed, uint64_t reserved, bool smallPages);
    MemoryRegion* GetSmallPages(MemoryRegionSlabs& slabs, uint64_t committed, uint64_t reserved);
    MemoryRegion* GetFromHoardCommon(MemoryRegionSlabs& slabs, uint64_t committed, uint64_t reserved);
    // The region a purge record names, if it is still hoarded there; taking
    // it empties its hoard slot.
    MemoryRegion* GetFromHoard(MemoryRegionSlabs& slabs, const HoardInfo& info);

    ErrorCode PutIntoHoard(MemoryRegion* region, HoardInfo& info, bool smallPages);
    ErrorCode PutSmallPages(MemoryRegion* region, HoardInfo& info);
    ErrorCode PutIntoHoardCommon(MemoryRegion* region, HoardInfo& info);
    void PutIntoHoard(MemoryRegionBulk* bulk);

    template <typename Callback>
    uint64_t ReleaseHoardCommon(MemoryRegionSlabs& slabs, Callback&& callback)
    {
        uint64_t bytes = 0;
        for (SizeClassArray& array : m_sizeClasses) {
            array.SearchAllValidSlotAndFree([&](unsigned int& slot) {
                MemoryRegion* region = slabs.GetMemoryRegion(slot);
                if (region != nullptr) {
                    bytes += region->committedSize;
                    callback(region);
                }
            });
        }
        return bytes;
    }
    template <typename Callback>
    uint64_t ReleaseSmallPages(Callback&& callback)
    {
        uint64_t bytes = 0;
        for (SmallPageHoard& h : m_smallPages) {
            bytes += h.GetAllAndFree(callback);
        }
        return bytes;
    }
    void DropSmallPages();

    SmallPageHoard& GetSmallPageHoard(uint32_t k) { return m_smallPages[k]; }
    SizeClassArray& GetSizeClassArray(uint32_t k) { return m_sizeClasses[k]; }

private:
    SmallPageHoard m_smallPages[HOARD_SMALL_PAGE_LISTS];
    SizeClassArray m_sizeClasses[HOARD_SIZE_CLASSES];
};

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Multi-producer queue of purge records behind a placeholder node; only the
// purge thread consumes it.
template <typename T>
class MmngrLLPurgelist {
public:
    struct Node {
        T record;
        std::atomic<Node*> next;
        Node* retiredNext;
    };

    MmngrLLPurgelist() = default;
    ~MmngrLLPurgelist() { Destroy(); }
    MmngrLLPurgelist(const MmngrLLPurgelist&) = delete;
    MmngrLLPurgelist& operator=(const MmngrLLPurgelist&) = delete;

    ErrorCode Init(const T& record);
    ErrorCode AtomicPushBack(const T& record);
    void Destroy();

    // Removes records the callback calls stale; never the last node.
    template <typename Callback>
    void RefreshNodes(Callback&& callback);
    // Removes records from the front while the callback accepts them.
    template <typename Callback>
    void ReleaseNodes(Callback&& callback, bool keepLast);

    Node* GetHead() const { return m_head; }
    Node* GetTail() const { return TailPtr(m_tail.load(std::memory_order_acquire)); }
    // Records in the list (the consumer's view).
    uint64_t CountRecords() const;

private:
    Node* NewNode(const T& record);
    void Retire(Node* node);
    void FreeRetired();

    // Marks the last node while the consumer takes it out: appenders cannot
    // link behind it and wait for the tail to move back to the placeholder.
    static Node* Sealed() { return reinterpret_cast<Node*>(static_cast<uintptr_t>(1)); }

    // The tail carries a change count in its top 16 bits: the placeholder
    // becomes the tail again whenever the list empties, and a stale append
    // must not take that for the tail it read earlier.
    static constexpr uint64_t TAIL_PTR_MASK = (1ULL << 48) - 1;
    static Node* TailPtr(uint64_t value) { return reinterpret_cast<Node*>(value & TAIL_PTR_MASK); }
    static uint64_t NextTail(uint64_t old, Node* node)
    {
        return ((old & ~TAIL_PTR_MASK) + (1ULL << 48)) | reinterpret_cast<uint64_t>(node);
    }

    Node* m_head = nullptr;
    std::atomic<uint64_t> m_tail{0};
    // Appenders may still read a node that has left the list: removed nodes
    // wait here until no append is in flight.
    std::atomic<uint32_t> m_appending{0};
    Node* m_retired = nullptr;
    // Nodes that have safely left the list serve the next appends, linked
    // through retiredNext: a region goes into a hoard and out again many
    // times while the purge thread removes its stale records, and a node
    // malloc'd on the releasing thread and freed on the purge thread costs
    // the C heap's cross-thread path twice per round.  Bounded; the rest
    // are freed.
    static constexpr uint32_t SPARE_NODES_MAX = 65536;
    std::mutex m_spareMutex;
    Node* m_spare = nullptr;
    uint32_t m_spareCount = 0;
};

class MemoryRegionPurge {
public:
    MemoryRegionPurge(MemoryRegionHoard* hoards, MemoryRegionSlabs* slabs) : m_hoards(hoards), m_slabs(slabs) {}
    ~MemoryRegionPurge();

    void Init(const std::function<void(MemoryRegion*)>& callback, bool isHost);
    void Term();
    void SetActiveStatus();

    void MemoryPurgeStart();
    void MemoryPurgeStop();
    void PurgeThreadSignal();
    uint32_t MemoryPurgeHandle();
    void PurgeHandlePolicy(bool recentlyActive);
    void PurgeRegion(uint64_t target, bool keepLast);
    void PurgeRefreshNode();

    void SetPurgeableSize(MemoryRegion& region, uint64_t size);
    void SetCommittedSize(MemoryRegion& region, uint64_t size);
    void UpdateTotalRegion(uint64_t bytes);
    void DecreaseTotalRegion(uint64_t bytes);
    uint32_t GetActiveStatus() const { return m_activeStatus.load(std::memory_order_seq_cst); }
    void SubActiveStatus(uint32_t value) { m_activeStatus.fetch_sub(value, std::memory_order_seq_cst); }

    uint64_t GetPurgeableTotal() const { return m_purgeable.load(std::memory_order_acquire); }
    uint64_t GetTotalRegion() const { return m_totalRegion.load(std::memory_order_acquire); }
    bool IsThreadRunning() const { return m_threadRunning; }
    MmngrLLPurgelist<HoardInfo>& GetPurgeList() { return m_list; }

    // Consecutive passes (of any purge thread) that found their context
    // inactive, saturating at 3.
    static std::atomic<uint32_t> inactivePasses;

private:
    static void* PurgeThreadEntry(void* arg);
    static void StopThreadOf(void* self);
    void PurgeThread();
    bool StopRequested();
    void StopAndJoinThread();

    MmngrLLPurgelist<HoardInfo> m_list;
    pthread_t m_thread{};
    bool m_threadRunning = false;
    OsupDriverThread m_threadRecord{};
    sem_t m_sem;
    std::atomic<uint8_t> m_signalPending{0};
    // Start and stop are serialised; m_initialised turns 1 only once
    // everything the purge uses exists.
    std::mutex m_lifeMutex;
    std::atomic<uint8_t> m_initialised{0};
    std::atomic<uint64_t> m_purgeable{0};
    std::atomic<uint64_t> m_totalRegion{0};
    OsupSyncObject m_stopEvent;
    MemoryRegionHoard* m_hoards;
    MemoryRegionSlabs* m_slabs;
    std::atomic<uint32_t> m_activeStatus{0};
    std::function<void(MemoryRegion*)> m_release;
    uint8_t m_isHost = 0;
};

// ---- purge list -------------------------------------------------------------

template <typename T>
typename MmngrLLPurgelist<T>::Node* MmngrLLPurgelist<T>::NewNode(const T& record)
{
    void* mem = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_spareMutex);
        if (m_spare != nullptr) {
            mem = m_spare;
            m_spare = m_spare->retiredNext;
            --m_spareCount;
        }
    }
    if (mem == nullptr) {
        mem = malloc(sizeof(Node));
    }
    if (mem == nullptr) {
        return nullptr;
    }
    Node* node = static_cast<Node*>(mem);
    new (&node->record) T(record);
    new (&node->next) std::atomic<Node*>(nullptr);
    node->retiredNext = nullptr;
    return node;
}

template <typename T>
ErrorCode MmngrLLPurgelist<T>::Init(const T& record)
{
    Node* node = NewNode(record);
    if (node == nullptr) {
        return MMNGR_OUT_OF_HOST_MEMORY;
    }
    m_head = node;
    m_tail.store(reinterpret_cast<uint64_t>(node), std::memory_order_release);
    return MMNGR_SUCCESS;
}

template <typename T>
void MmngrLLPurgelist<T>::Destroy()
{
    Node* node = m_head;
    while (node != nullptr) {
        Node* next = node->next.load(std::memory_order_acquire);
        free(node);
        node = next;
    }
    m_head = nullptr;
    m_tail.store(0, std::memory_order_release);
    while (m_retired != nullptr) {
        Node* next = m_retired->retiredNext;
        free(m_retired);
        m_retired = next;
    }
    std::lock_guard<std::mutex> guard(m_spareMutex);
    while (m_spare != nullptr) {
        Node* next = m_spare->retiredNext;
        free(m_spare);
        m_spare = next;
    }
    m_spareCount = 0;
}

template <typename T>
uint64_t MmngrLLPurgelist<T>::CountRecords() const
{
    uint64_t n = 0;
    if (m_head == nullptr) {
        return 0;
    }
    for (Node* node = m_head->next.load(std::memory_order_acquire); node != nullptr;
         node = node->next.load(std::memory_order_acquire)) {
        ++n;
    }
    return n;
}

template <typename T>
void MmngrLLPurgelist<T>::Retire(Node* node)
{
    node->retiredNext = m_retired;
    m_retired = node;
}

template <typename T>
void MmngrLLPurgelist<T>::FreeRetired()
{
    // Every node retired so far left the list before this load; with no
    // append in flight nobody can still hold one.
    if (m_appending.load(std::memory_order_seq_cst) != 0 || m_retired == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_spareMutex);
        while (m_retired != nullptr && m_spareCount < SPARE_NODES_MAX) {
            Node* next = m_retired->retiredNext;
            m_retired->retiredNext = m_spare;
            m_spare = m_retired;
            ++m_spareCount;
            m_retired = next;
        }
    }
    while (m_retired != nullptr) {
        Node* next = m_retired->retiredNext;
        free(m_retired);
        m_retired = next;
    }
}

template <typename T>
template <typename Callback>
void MmngrLLPurgelist<T>::RefreshNodes(Callback&& callback)
{
    Node* node = m_head;
    if (node == nullptr) {
        return;
    }
    for (;;) {
        Node* next = node->next.load(std::memory_order_acquire);
        if (next == nullptr || next == GetTail()) {
            break;
        }
        if (callback(next->record)) {
            node->next.store(next->next.load(std::memory_order_acquire), std::memory_order_release);
            Retire(next);
        } else {
            node = next;
        }
    }
    FreeRetired();
}

template <typename T>
ErrorCode MmngrLLPurgelist<T>::AtomicPushBack(const T& record)
{
    Node* node = NewNode(record);
    if (node == nullptr) {
        return MMNGR_OUT_OF_HOST_MEMORY;
    }
    m_appending.fetch_add(1, std::memory_order_seq_cst);
    ErrorCode result = MMNGR_SUCCESS;
    for (;;) {
        uint64_t tailValue = m_tail.load(std::memory_order_acquire);
        Node* tail = TailPtr(tailValue);
        if (tail == nullptr) {
            KREL_LOG_WARN(LOG_MODULE_MMNGR, "Update the null tail node of purge list.\n");
            free(node);
            result = MMNGR_FAILURE;
            break;
        }
        Node* next = tail->next.load(std::memory_order_acquire);
        if (next == Sealed()) {
            continue;  // the consumer is moving the tail back to the placeholder
        }
        if (next != nullptr) {
            // The appender that linked next swings the tail itself in a
            // moment; helping at once makes its swing fail (and log), so
            // give it a short while first.
            bool moved = false;
            for (int spin = 0; spin < 64 && !moved; ++spin) {
                CpuRelax();
                moved = m_tail.load(std::memory_order_acquire) != tailValue;
            }
            if (!moved) {
                (void)m_tail.compare_exchange_strong(tailValue, NextTail(tailValue, next),
                                                     std::memory_order_acq_rel);
            }
            continue;
        }
        Node* expected = nullptr;
        if (tail->next.compare_exchange_strong(expected, node, std::memory_order_acq_rel)) {
            if (!m_tail.compare_exchange_strong(tailValue, NextTail(tailValue, node), std::memory_order_acq_rel)) {
                KREL_LOG_WARN(LOG_MODULE_MMNGR, "Update the tail node of purge list fail.\n");
            }
            break;
        }
    }
    m_appending.fetch_sub(1, std::memory_order_seq_cst);
    return result;
}

template <typename T>
template <typename Callback>
void MmngrLLPurgelist<T>::ReleaseNodes(Callback&& callback, bool keepLast)
{
    if (m_head == nullptr) {
        return;
    }
    Node* first = m_head->next.load(std::memory_order_acquire);
    if (first == nullptr) {
        return;
    }
    Node* second = first->next.load(std::memory_order_acquire);
    uint64_t tailValue = m_tail.load(std::memory_order_acquire);
    if (second == nullptr && first == TailPtr(tailValue)) {
        if (keepLast || !callback(first->record)) {
            return;
        }
        // Seal the record so that no append links behind it while it goes.
        Node* expected = nullptr;
        if (first->next.compare_exchange_strong(expected, Sealed(), std::memory_order_acq_rel)) {
            // The placeholder must read empty before it becomes the tail
            // again, or an append would advance the tail onto the record.
            m_head->next.store(nullptr, std::memory_order_release);
            if (!m_tail.compare_exchange_strong(tailValue, NextTail(tailValue, m_head), std::memory_order_acq_rel)) {
                KREL_LOG_WARN(LOG_MODULE_MMNGR, "Delete the tail node of purge list fail.\n");
            }
            Retire(first);
        } else {
            // An append got in first: the record is no longer the last one.
            m_head->next.store(expected, std::memory_order_release);
            Retire(first);
        }
        FreeRetired();
        return;
    }
    while (second != nullptr && first != GetTail() && callback(first->record)) {
        Retire(first);
        first = second;
        second = first->next.load(std::memory_order_acquire);
    }
    m_head->next.store(first, std::memory_order_release);
    FreeRetired();
}

}  // namespace Mmngr

#endif
