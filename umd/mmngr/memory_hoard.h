// Bookkeeping a region context keeps over its regions: the region slabs
// (every live region by slot), the hoards (released regions waiting to be
// reused, by memory type and size class, plus bulks of small pages), and
// the purge list and purge object that give hoarded regions back.
#ifndef UMD_MMNGR_MEMORY_HOARD_H
#define UMD_MMNGR_MEMORY_HOARD_H

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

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

// Hoarded bytes beyond which a pass runs at once, without the batching
// wait, and gives back everything above this bound even while the context
// is busy: what a program has freed stays resident for a bounded amount,
// not for as long as it keeps allocating.
constexpr uint64_t PURGE_PROMPT_BYTES = 0x10000000ULL;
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
    using SizeClassArray = MmngrLLLineArray<unsigned int, 64>;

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

    // The first slot of the calling thread's own group of each size class,
    // where its fills and searches start.
    static uint32_t ThreadFirstSlot();

    SmallPageHoard& GetSmallPageHoard(uint32_t k) { return m_smallPages[k]; }
    SizeClassArray& GetSizeClassArray(uint32_t k) { return m_sizeClasses[k]; }

    // Purge records of regions in size-class slots.  A region that goes
    // into a hoard slot and out again many times between two purge passes
    // would leave a record each time, all naming the same region in the
    // same slot; the oldest of them already serves it (the release walk
    // reaches it first and releases the region through it whenever the
    // region is there), so a record is appended only when one naming that
    // region in that slot is known to wait.  Each slot knows such records
    // through RECORD_TAG_WAYS words, one per region slot modulo their
    // number, all in one cache line: a word holds the region slot, a
    // generation and a bit set while the record it was last given to
    // waits.  A region that finds its word given to another region takes
    // it over (that region is not in the slot, so its record is stale and
    // goes uncounted); the record then keeps the tag it was appended with,
    // and only a record whose tag is still in its word counts.
    //
    // After the region is in its slot: whether to append a record (false
    // when one is known to wait); tag receives what the record is to carry
    // (0: none).
    bool NoteRecord(const HoardInfo& info, uint64_t& tag);
    // The tagged record could not be appended after all.
    void ForgetRecord(const HoardInfo& info, uint64_t tag);
    // The purge thread is about to remove a record with this tag; false
    // when it must stay instead, because its region is back in the slot and
    // its owner may have relied on this record.
    bool DropRecord(const HoardInfo& info, uint64_t tag);
    // The tag of the record known to wait for a region in a slot, 0 for none.
    uint64_t GetRecordTag(uint32_t sizeClass, uint32_t slot, uint32_t regionSlot);
    // Every hoard tags its records, a device context's as much as the host
    // context's: an application that allocates and frees device memory in
    // a loop puts the same region into the same slot once per cycle.  The
    // words of a size class are made with its first record, so a hoard
    // pays only for the classes it uses.
    static constexpr uint32_t RECORD_TAG_WAYS = 8;

    MemoryRegionHoard() = default;
    ~MemoryRegionHoard();
    MemoryRegionHoard(const MemoryRegionHoard&) = delete;
    MemoryRegionHoard& operator=(const MemoryRegionHoard&) = delete;

private:
    // Per slot, RECORD_TAG_WAYS words: the region slot in the high half,
    // then 31 bits of generation and the waiting bit.
    std::atomic<uint64_t>* GetRecordTags(uint32_t sizeClass, bool create);
    std::atomic<uint64_t>* RecordTagWord(const HoardInfo& info, bool create);

    SmallPageHoard m_smallPages[HOARD_SMALL_PAGE_LISTS];
    SizeClassArray m_sizeClasses[HOARD_SIZE_CLASSES];
    // Made on a class's first record.
    std::atomic<std::atomic<uint64_t>*> m_recordTags[HOARD_SIZE_CLASSES] = {};
};

// Multi-producer queue of purge records behind a placeholder node; only the
// purge thread consumes it.
//
// An append swaps itself in as the tail and then links the node it
// replaced to itself: one exchange that never fails, where a
// compare-and-set of the tail's link and then of the tail would retry under
// every concurrent append.  Until the link is written the records behind it
// are not visible yet, so the consumer stops at a node whose link is still
// null and never removes it; a node it removes has had its one link written
// and no appender touches it again, so removed nodes can serve the next
// appends at once.
template <typename T>
class MmngrLLPurgelist {
public:
    struct Node {
        T record;
        std::atomic<Node*> next;
        Node* spareNext;
        uint32_t shard;  // the spare shard it goes back to
        uint64_t tag;  // given by its appender, read back by the walks' callbacks
    };

    MmngrLLPurgelist() = default;
    ~MmngrLLPurgelist() { Destroy(); }
    MmngrLLPurgelist(const MmngrLLPurgelist&) = delete;
    MmngrLLPurgelist& operator=(const MmngrLLPurgelist&) = delete;

    ErrorCode Init(const T& record);
    ErrorCode AtomicPushBack(const T& record, uint64_t tag = 0);
    void Destroy();

    // The walks' callbacks take the record, or the record and the tag it
    // was appended with.
    // Removes records the callback calls stale; never the last node.
    template <typename Callback>
    void RefreshNodes(Callback&& callback);
    // Removes records from the front while the callback accepts them.
    template <typename Callback>
    void ReleaseNodes(Callback&& callback, bool keepLast);

    Node* GetHead() const { return m_head; }
    Node* GetTail() const { return m_tail.load(std::memory_order_acquire); }
    // Records in the list (the consumer's view).
    uint64_t CountRecords() const;
    // Frees every spare node.  The spares are C-heap blocks of whichever
    // thread appended first; kept after their context went idle, they pin
    // that thread's C-heap arena long after it has freed everything.
    // Returns the nodes freed.
    uint64_t ReleaseSpares();
    // Spare nodes kept for the next appends, over all shards.
    uint64_t CountSpares();
    // The C-heap bytes of this list's nodes, in the list and spare: what
    // its context holds for its purge records, apart from every other
    // context of the process.
    uint64_t HeapBytes() const { return m_heapNodes.load(std::memory_order_relaxed) * sizeof(Node); }

private:
    template <typename Callback>
    static bool Call(Callback& callback, Node* node)
    {
        if constexpr (std::is_invocable_v<Callback&, T&, uint64_t>) {
            return callback(node->record, node->tag);
        } else {
            return callback(node->record);
        }
    }
    Node* NewNode(const T& record);
    Node* TakeSpare();
    // Gives removed nodes (linked through spareNext) back to the spare
    // shards they came from.
    void Recycle(Node* chain);
    void FreeChain(Node* chain);
    void FreeNode(Node* node);

    Node* m_head = nullptr;
    std::atomic<uint64_t> m_heapNodes{0};
    std::atomic<Node*> m_tail{nullptr};
    // Nodes that have left the list serve the next appends: a region goes
    // into a hoard and out again many times while the purge thread removes
    // its stale records, and a node malloc'd on the releasing thread and
    // freed on the purge thread costs the C heap's cross-thread path twice
    // per round.  They are kept per processor, so that appends on different
    // processors take them without sharing a lock or a cache line; bounded
    // in all, the rest are freed.  A node goes back to the shard of the
    // processor that appended it, where the next append there finds it.
    static constexpr uint32_t SPARE_NODES_MAX = 65536;
    // The bound is shared among the shards processors can reach.
    static uint32_t SparePerShard()
    {
        long cpus = sysconf(_SC_NPROCESSORS_CONF);
        uint32_t used = cpus < 1 ? 1 : cpus > MMNGR_SHARDS ? MMNGR_SHARDS : static_cast<uint32_t>(cpus);
        return SPARE_NODES_MAX / used;
    }
    const uint32_t m_sparePerShard = SparePerShard();
    struct SpareShard {
        std::mutex mutex;
        Node* nodes = nullptr;
        uint32_t count = 0;
    };
    MmngrShards<SpareShard> m_spares;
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

    uint64_t GetPurgeableTotal() const { return SumTotals(&Totals::purgeableAdded, &Totals::purgeableRemoved); }
    uint64_t GetTotalRegion() const { return SumTotals(&Totals::regionAdded, &Totals::regionRemoved); }
    bool IsThreadRunning() const { return m_threadRunning; }
    // Whether a purge thread is running passes in this process, any of
    // which will see what the caller did before asking (its last one runs
    // after it stops answering true).
    bool RunsPasses() const;
    MmngrLLPurgelist<HoardInfo>& GetPurgeList() { return m_list; }
    // Idle passes of a host context that had the C heap trimmed.
    uint64_t GetCHeapTrims() const { return m_cHeapTrims.load(std::memory_order_relaxed); }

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
    std::atomic<bool> m_runsPasses{false};
    // The process's fork count when the thread started: a forked child has
    // no thread of its parent's.
    std::atomic<uint32_t> m_runsInFork{0};
    OsupDriverThread m_threadRecord{};
    sem_t m_sem;
    std::atomic<uint8_t> m_signalPending{0};
    // Start and stop are serialised; m_initialised turns 1 only once
    // everything the purge uses exists.
    std::mutex m_lifeMutex;
    std::atomic<uint8_t> m_initialised{0};
    std::atomic<uint64_t> m_cHeapTrims{0};
    // The purgeable total and the total region size move on every hoard
    // put and take, from every thread, and are read by the purge pass:
    // each processor's copy counts the bytes added and removed there.
    // Every byte removed was added before (a region's purgeable size
    // returns to 0 only after it was set, its committed size leaves the
    // total only after it entered), and a reader sums the removals before
    // the additions, so a sum taken while others move it is never below 0.
    struct Totals {
        std::atomic<uint64_t> purgeableAdded{0};
        std::atomic<uint64_t> purgeableRemoved{0};
        std::atomic<uint64_t> regionAdded{0};
        std::atomic<uint64_t> regionRemoved{0};
    };
    using TotalsCounter = std::atomic<uint64_t> Totals::*;
    uint64_t SumTotals(TotalsCounter added, TotalsCounter removed) const
    {
        uint64_t out = 0;
        for (uint32_t i = 0; i < MMNGR_SHARDS; ++i) {
            out += (m_totals[i].*removed).load(std::memory_order_acquire);
        }
        uint64_t in = 0;
        for (uint32_t i = 0; i < MMNGR_SHARDS; ++i) {
            in += (m_totals[i].*added).load(std::memory_order_acquire);
        }
        return in - out;
    }
    MmngrShards<Totals> m_totals;
    OsupSyncObject m_stopEvent;
    MemoryRegionHoard* m_hoards;
    MemoryRegionSlabs* m_slabs;
    std::atomic<uint32_t> m_activeStatus{0};
    std::function<void(MemoryRegion*)> m_release;
    uint8_t m_isHost = 0;
};

// ---- purge list -------------------------------------------------------------

template <typename T>
typename MmngrLLPurgelist<T>::Node* MmngrLLPurgelist<T>::TakeSpare()
{
    // Only the processor's own shard: looking through the others would
    // touch their lines on every append once the spares run short.
    uint32_t local = MmngrShardIndex();
    SpareShard& shard = m_spares[local];
    std::lock_guard<std::mutex> guard(shard.mutex);
    Node* node = shard.nodes;
    if (node != nullptr) {
        shard.nodes = node->spareNext;
        --shard.count;
        node->shard = local;
    }
    return node;
}

template <typename T>
typename MmngrLLPurgelist<T>::Node* MmngrLLPurgelist<T>::NewNode(const T& record)
{
    Node* node = TakeSpare();
    if (node == nullptr) {
        void* mem = malloc(sizeof(Node));
        if (mem == nullptr) {
            return nullptr;
        }
        m_heapNodes.fetch_add(1, std::memory_order_relaxed);
        node = static_cast<Node*>(mem);
        node->shard = MmngrShardIndex();
    }
    new (&node->record) T(record);
    new (&node->next) std::atomic<Node*>(nullptr);
    node->spareNext = nullptr;
    node->tag = 0;
    return node;
}

template <typename T>
void MmngrLLPurgelist<T>::Recycle(Node* chain)
{
    // Sorted by shard first, so that each shard's lock is taken once.
    Node* byShard[MMNGR_SHARDS] = {};
    while (chain != nullptr) {
        Node* next = chain->spareNext;
        uint32_t k = chain->shard % MMNGR_SHARDS;
        chain->spareNext = byShard[k];
        byShard[k] = chain;
        chain = next;
    }
    for (uint32_t k = 0; k < MMNGR_SHARDS; ++k) {
        Node* nodes = byShard[k];
        if (nodes == nullptr) {
            continue;
        }
        SpareShard& shard = m_spares[k];
        {
            std::lock_guard<std::mutex> guard(shard.mutex);
            while (nodes != nullptr && shard.count < m_sparePerShard) {
                Node* next = nodes->spareNext;
                nodes->spareNext = shard.nodes;
                shard.nodes = nodes;
                ++shard.count;
                nodes = next;
            }
        }
        FreeChain(nodes);
    }
}

template <typename T>
void MmngrLLPurgelist<T>::FreeNode(Node* node)
{
    m_heapNodes.fetch_sub(1, std::memory_order_relaxed);
    free(node);
}

template <typename T>
void MmngrLLPurgelist<T>::FreeChain(Node* chain)
{
    while (chain != nullptr) {
        Node* next = chain->spareNext;
        FreeNode(chain);
        chain = next;
    }
}

template <typename T>
ErrorCode MmngrLLPurgelist<T>::Init(const T& record)
{
    Node* node = NewNode(record);
    if (node == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_head = node;
    m_tail.store(node, std::memory_order_release);
    return EC_SUCCESS;
}

template <typename T>
void MmngrLLPurgelist<T>::Destroy()
{
    Node* node = m_head;
    while (node != nullptr) {
        Node* next = node->next.load(std::memory_order_acquire);
        FreeNode(node);
        node = next;
    }
    m_head = nullptr;
    m_tail.store(nullptr, std::memory_order_release);
    for (uint32_t i = 0; i < MMNGR_SHARDS; ++i) {
        SpareShard& shard = m_spares[i];
        std::lock_guard<std::mutex> guard(shard.mutex);
        FreeChain(shard.nodes);
        shard.nodes = nullptr;
        shard.count = 0;
    }
}

template <typename T>
uint64_t MmngrLLPurgelist<T>::ReleaseSpares()
{
    uint64_t freed = 0;
    for (uint32_t i = 0; i < MMNGR_SHARDS; ++i) {
        SpareShard& shard = m_spares[i];
        Node* nodes = nullptr;
        {
            std::lock_guard<std::mutex> guard(shard.mutex);
            nodes = shard.nodes;
            freed += shard.count;
            shard.nodes = nullptr;
            shard.count = 0;
        }
        FreeChain(nodes);
    }
    return freed;
}

template <typename T>
uint64_t MmngrLLPurgelist<T>::CountSpares()
{
    uint64_t n = 0;
    for (uint32_t i = 0; i < MMNGR_SHARDS; ++i) {
        SpareShard& shard = m_spares[i];
        std::lock_guard<std::mutex> guard(shard.mutex);
        n += shard.count;
    }
    return n;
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
ErrorCode MmngrLLPurgelist<T>::AtomicPushBack(const T& record, uint64_t tag)
{
    if (m_tail.load(std::memory_order_acquire) == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_MMNGR,
                       "Update the null tail node of purge list.\n");
    }
    Node* node = NewNode(record);
    if (node == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    node->tag = tag;
    Node* prev = m_tail.exchange(node, std::memory_order_acq_rel);
    if (prev == nullptr) {
        // Only a list torn down under a running append gets here.
        m_tail.store(nullptr, std::memory_order_release);
        FreeNode(node);
        KREL_LOG_WARN(LOG_MODULE_MMNGR, "Update the null tail node of purge list.\n");
        return EC_FAILURE;
    }
    prev->next.store(node, std::memory_order_release);
    return EC_SUCCESS;
}

template <typename T>
template <typename Callback>
void MmngrLLPurgelist<T>::RefreshNodes(Callback&& callback)
{
    Node* node = m_head;
    if (node == nullptr) {
        return;
    }
    Node* removed = nullptr;
    for (;;) {
        Node* next = node->next.load(std::memory_order_acquire);
        if (next == nullptr) {
            break;
        }
        // A node whose link is not written yet is the last one, or an
        // append is about to write it: it stays.
        Node* after = next->next.load(std::memory_order_acquire);
        if (after == nullptr) {
            break;
        }
        if (Call(callback, next)) {
            node->next.store(after, std::memory_order_release);
            next->spareNext = removed;
            removed = next;
        } else {
            node = next;
        }
    }
    Recycle(removed);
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
    if (second == nullptr && first == m_tail.load(std::memory_order_acquire)) {
        if (keepLast || !Call(callback, first)) {
            return;
        }
        // No append can link to the placeholder while the record is the
        // tail, so it reads empty before the tail moves back to it.
        m_head->next.store(nullptr, std::memory_order_release);
        Node* expected = first;
        if (!m_tail.compare_exchange_strong(expected, m_head, std::memory_order_acq_rel)) {
            KREL_LOG_WARN(LOG_MODULE_MMNGR, "Delete the tail node of purge list fail.\n");
            // An append took the tail from the record and is about to link
            // behind it: the record goes once its successor is visible.
            while ((second = first->next.load(std::memory_order_acquire)) == nullptr) {
                std::this_thread::yield();
            }
            m_head->next.store(second, std::memory_order_release);
        }
        first->spareNext = nullptr;
        Recycle(first);
        return;
    }
    Node* removed = nullptr;
    while (second != nullptr && Call(callback, first)) {
        first->spareNext = removed;
        removed = first;
        first = second;
        second = first->next.load(std::memory_order_acquire);
    }
    m_head->next.store(first, std::memory_order_release);
    Recycle(removed);
}

}  // namespace Mmngr

#endif
