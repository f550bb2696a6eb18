#include "umd/mmngr/memory_hoard.h"

#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <mutex>

#include "umd/mmngr/memory_backend.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/mmngr/mmngr_tls.h"
#include "umd/utils/core/bits.h"

namespace Mmngr {

namespace {
constexpr uint64_t PURGE_WAIT_NS = 100000000ULL;
constexpr uint64_t PURGE_ACTIVE_SLACK = 0x1000000ULL;
constexpr uint32_t PURGE_INACTIVE_LIMIT = 3;

// Each thread fills and searches the size-class arrays from a group of
// slots of its own: a heap's chunks come and go with its own thread, so a
// thread mostly finds its own regions where it left them, in a line no other
// thread writes, and its purge records name the same slot and region again,
// which appends none (NoteRecord).  A new thread takes the group the fewest
// live threads call home, and gives it back at its exit; threads beyond the
// number of groups share them.
constexpr uint32_t HOME_GROUPS = MemoryRegionHoard::SizeClassArray::GROUPS;
constexpr uint32_t NO_HOME = ~0U;
std::atomic<uint32_t> g_homeThreads[HOME_GROUPS];
// Where ties start, so that groups left equally empty are handed out in
// turn.
std::atomic<uint32_t> g_nextHomeGroup{0};
__thread uint32_t t_homeGroup = NO_HOME;

// A thread-specific key's destructor.  The thread keeps its group for
// whatever its exit still puts into a hoard; it is only no longer counted.
void LeaveHomeGroup(void*)
{
    uint32_t home = t_homeGroup;
    if (home < HOME_GROUPS) {
        g_homeThreads[home].fetch_sub(1, std::memory_order_relaxed);
    }
}

__attribute__((init_priority(101))) MmngrThreadExitKey g_homeKey(LeaveHomeGroup);

// Threads choose one at a time, so that threads starting together do not
// all see the same group emptiest.
std::mutex g_homeChoice;

__attribute__((noinline)) uint32_t ChooseHomeGroup()
{
    std::lock_guard<std::mutex> lock(g_homeChoice);
    uint32_t first = g_nextHomeGroup.fetch_add(1, std::memory_order_relaxed);
    uint32_t home = first % HOME_GROUPS;
    uint32_t fewest = g_homeThreads[home].load(std::memory_order_relaxed);
    for (uint32_t k = 1; k < HOME_GROUPS && fewest != 0; ++k) {
        uint32_t g = (first + k) % HOME_GROUPS;
        uint32_t n = g_homeThreads[g].load(std::memory_order_relaxed);
        if (n < fewest) {
            fewest = n;
            home = g;
        }
    }
    // Counted only when the exit can take it off again.
    if (g_homeKey.Set(reinterpret_cast<void*>(uintptr_t{1}))) {
        g_homeThreads[home].fetch_add(1, std::memory_order_relaxed);
    }
    t_homeGroup = home;
    return home;
}

inline uint32_t HomeGroup()
{
    uint32_t home = t_homeGroup;
    return home != NO_HOME ? home : ChooseHomeGroup();
}
}  // namespace

uint64_t HoardTolerance(uint64_t n)
{
    if (n <= 32768) {
        return 2 * n;
    }
    if (n <= 2097152) {
        return n + n / 2;
    }
    return n + (3 * n) / 20;
}

uint32_t HoardSizeClass(uint64_t size)
{
    uint32_t ceilLog2 = Utils::Pow2U64CeilLog2(size);
    if (ceilLog2 < 12) {
        return 0;
    }
    return std::min<uint32_t>(ceilLog2 - 12, HOARD_SIZE_CLASSES - 1);
}

// ---- region slabs -------------------------------------------------------------

ErrorCode MemoryRegionSlabs::PutMemoryRegion(MemoryRegion* region)
{
    return m_slabs.SearchForFreeSlot([region](uint32_t index, MemoryRegion*& slot) {
        region->slabSlot = static_cast<int32_t>(index);
        slot = region;
    });
}

bool MemoryRegionSlabs::ReleaseMemoryRegionSlot(MemoryRegion* region)
{
    if (region->slabSlot < 0) {
        return false;
    }
    return m_slabs.ReleaseSlot(static_cast<uint32_t>(region->slabSlot));
}

// ---- small-page hoards ------------------------------------------------------

MemoryRegion* SmallPageHoard::GetOne()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_list.count == 0) {
        return nullptr;
    }
    MemoryRegionBulk& bulk = m_list.Front();
    MemoryRegion* region = bulk.GetSubRegion();
    if (bulk.IsEmpty() && m_list.count > 1) {
        m_list.Erase(bulk.link);
        m_list.PushBack(bulk.link);
    }
    return region;
}

void SmallPageHoard::PutOne(MemoryRegion* region, HoardInfo& info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    MemoryRegionBulk* bulk = MemoryRegionBulk::FromOwnerWord(region->ownerWord);
    bulk->PutSubRegion(region);
    m_list.Erase(bulk->link);
    if (bulk->IsFull() && m_list.count > SMALL_PAGE_BULKS_KEPT) {
        info.hoardSlot = -1;
        info.sizeClass = bulk->GetPageCnt() - 1;
        info.regionSlot = static_cast<uint32_t>(bulk->GetMasterRegion()->slabSlot);
        return;
    }
    m_list.PushFront(bulk->link);
}

void SmallPageHoard::PutFreshBulk(MemoryRegionBulk* bulk)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_list.PushFront(bulk->link);
}

void SmallPageHoard::Drop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_list.Clear();
}

// ---- hoards -----------------------------------------------------------------

MemoryRegion* MemoryRegionHoard::GetFromHoard(MemoryRegionSlabs& slabs, uint64_t committed, uint64_t reserved,
                                              bool smallPages)
{
    if (smallPages && Utils::Pow2U64RoundUp(reserved, PAGE_SIZE) <= SMALL_PAGE_LIMIT) {
        return GetSmallPages(slabs, committed, reserved);
    }
    return GetFromHoardCommon(slabs, committed, reserved);
}

MemoryRegion* MemoryRegionHoard::GetSmallPages(MemoryRegionSlabs& slabs, uint64_t committed, uint64_t reserved)
{
    uint64_t c = Utils::Pow2U64RoundUp(reserved, PAGE_SIZE);
    uint64_t d = HoardTolerance(c);
    uint64_t last = std::min<uint64_t>(d / PAGE_SIZE - 1, HOARD_SMALL_PAGE_LISTS - 1);
    for (uint64_t k = c / PAGE_SIZE - 1; k <= last; ++k) {
        MemoryRegion* region = m_smallPages[k].GetOne();
        if (region != nullptr) {
            return region;
        }
    }
    if (d <= SMALL_PAGE_LIMIT) {
        return nullptr;
    }
    return GetFromHoardCommon(slabs, committed, reserved);
}

MemoryRegion* MemoryRegionHoard::GetFromHoardCommon(MemoryRegionSlabs& slabs, uint64_t committed, uint64_t reserved)
{
    uint32_t k = HoardSizeClass(committed);
    uint64_t tolC = HoardTolerance(committed);
    uint64_t tolR = HoardTolerance(reserved);
    MemoryRegion* found = nullptr;
    auto fits = [&](unsigned int& slot) {
        MemoryRegion* region = slabs.GetMemoryRegion(slot);
        if (region == nullptr || region->committedSize < committed || region->committedSize > tolC ||
            region->reservedSize < reserved || region->reservedSize > tolR) {
            return false;
        }
        found = region;
        return true;
    };
    uint32_t home = HomeGroup();
    for (uint32_t i = k; i <= k + 1 && i < HOARD_SIZE_CLASSES; ++i) {
        if (m_sizeClasses[i].SearchForValidSlot(fits, home) != 2) {
            return found;
        }
    }
    return nullptr;
}

MemoryRegion* MemoryRegionHoard::GetFromHoard(MemoryRegionSlabs& slabs, const HoardInfo& info)
{
    if (info.hoardSlot < 0) {
        if (info.regionSlot >= slabs.GetCapacity()) {
            return nullptr;
        }
        return slabs.GetMemoryRegion(info.regionSlot);
    }
    if (info.sizeClass >= HOARD_SIZE_CLASSES || info.hoardSlot >= 64) {
        return nullptr;
    }
    if (!m_sizeClasses[info.sizeClass].IsSlotToBeReleased(static_cast<uint32_t>(info.hoardSlot), info.regionSlot)) {
        return nullptr;
    }
    return slabs.GetMemoryRegion(info.regionSlot);
}

ErrorCode MemoryRegionHoard::PutIntoHoard(MemoryRegion* region, HoardInfo& info, bool smallPages)
{
    if (smallPages && Utils::Pow2U64RoundUp(region->reservedSize, PAGE_SIZE) <= SMALL_PAGE_LIMIT) {
        return PutSmallPages(region, info);
    }
    return PutIntoHoardCommon(region, info);
}

ErrorCode MemoryRegionHoard::PutSmallPages(MemoryRegion* region, HoardInfo& info)
{
    m_smallPages[Utils::Pow2U64RoundUp(region->reservedSize, PAGE_SIZE) / PAGE_SIZE - 1].PutOne(region, info);
    return EC_SUCCESS;
}

ErrorCode MemoryRegionHoard::PutIntoHoardCommon(MemoryRegion* region, HoardInfo& info)
{
    uint32_t k = HoardSizeClass(region->committedSize);
    info.sizeClass = k;
    uint32_t regionSlot = static_cast<uint32_t>(region->slabSlot);
    int r = m_sizeClasses[k].SearchForFreeSlot(
        [&](uint32_t index, unsigned int& slot) {
            slot = regionSlot;
            info.hoardSlot = static_cast<int32_t>(index);
            info.regionSlot = regionSlot;
        },
        HomeGroup());
    return r == 2 ? EC_FAILURE : EC_SUCCESS;
}

uint32_t MemoryRegionHoard::ThreadFirstSlot()
{
    return HomeGroup() * SizeClassArray::GROUP;
}

void MemoryRegionHoard::PutIntoHoard(MemoryRegionBulk* bulk)
{
    m_smallPages[bulk->GetPageCnt() - 1].PutFreshBulk(bulk);
}

void MemoryRegionHoard::DropSmallPages()
{
    for (SmallPageHoard& h : m_smallPages) {
        h.Drop();
    }
}

MemoryRegionHoard::~MemoryRegionHoard()
{
    for (std::atomic<std::atomic<uint64_t>*>& tags : m_recordTags) {
        free(tags.exchange(nullptr, std::memory_order_acq_rel));
    }
}

std::atomic<uint64_t>* MemoryRegionHoard::GetRecordTags(uint32_t sizeClass, bool create)
{
    std::atomic<uint64_t>* tags = m_recordTags[sizeClass].load(std::memory_order_acquire);
    if (tags != nullptr || !create) {
        return tags;
    }
    constexpr uint32_t words = 64 * RECORD_TAG_WAYS;
    void* mem = aligned_alloc(64, sizeof(std::atomic<uint64_t>) * words);
    if (mem == nullptr) {
        return nullptr;
    }
    std::atomic<uint64_t>* fresh = static_cast<std::atomic<uint64_t>*>(mem);
    for (uint32_t i = 0; i < words; ++i) {
        new (&fresh[i]) std::atomic<uint64_t>(0);
    }
    if (!m_recordTags[sizeClass].compare_exchange_strong(tags, fresh, std::memory_order_acq_rel)) {
        free(mem);
        return tags;
    }
    return fresh;
}

std::atomic<uint64_t>* MemoryRegionHoard::RecordTagWord(const HoardInfo& info, bool create)
{
    if (info.hoardSlot < 0 || info.hoardSlot >= 64 || info.sizeClass >= HOARD_SIZE_CLASSES) {
        return nullptr;
    }
    std::atomic<uint64_t>* tags = GetRecordTags(info.sizeClass, create);
    if (tags == nullptr) {
        return nullptr;
    }
    return &tags[static_cast<uint32_t>(info.hoardSlot) * RECORD_TAG_WAYS + info.regionSlot % RECORD_TAG_WAYS];
}

namespace {
constexpr uint64_t RECORD_WAITS = 1;
constexpr uint64_t RECORD_GENERATION_MASK = 0xFFFFFFFEULL;
bool TagNames(uint64_t tag, uint32_t regionSlot)
{
    return (tag >> 32) == regionSlot;
}
}  // namespace

bool MemoryRegionHoard::NoteRecord(const HoardInfo& info, uint64_t& tag)
{
    tag = 0;
    std::atomic<uint64_t>* word = RecordTagWord(info, true);
    if (word == nullptr) {
        return true;
    }
    // The region is in its slot before the word is read, and the purge
    // thread clears the waiting bit before it looks at the slot
    // (DropRecord): one of the two sees the other.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint64_t seen = word->load(std::memory_order_acquire);
    for (;;) {
        if (TagNames(seen, info.regionSlot) && (seen & RECORD_WAITS) != 0) {
            return false;
        }
        uint64_t next = (static_cast<uint64_t>(info.regionSlot) << 32) |
                        ((seen + 2) & RECORD_GENERATION_MASK) | RECORD_WAITS;
        if (word->compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
            tag = next;
            return true;
        }
    }
}

void MemoryRegionHoard::ForgetRecord(const HoardInfo& info, uint64_t tag)
{
    std::atomic<uint64_t>* word = tag != 0 ? RecordTagWord(info, false) : nullptr;
    if (word != nullptr) {
        (void)word->compare_exchange_strong(tag, tag & ~RECORD_WAITS, std::memory_order_acq_rel);
    }
}

bool MemoryRegionHoard::DropRecord(const HoardInfo& info, uint64_t tag)
{
    std::atomic<uint64_t>* word = tag != 0 ? RecordTagWord(info, false) : nullptr;
    if (word == nullptr) {
        return true;
    }
    uint64_t expected = tag;
    bool waiting = word->compare_exchange_strong(expected, tag & ~RECORD_WAITS, std::memory_order_acq_rel);
    // The region may have come back into the slot meanwhile, its owner
    // finding this record waiting.  Then it stays, waiting again, unless
    // the owner appended one of its own after all.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!m_sizeClasses[info.sizeClass].SlotHolds(static_cast<uint32_t>(info.hoardSlot), info.regionSlot)) {
        return true;
    }
    if (waiting) {
        expected = tag & ~RECORD_WAITS;
        if (word->compare_exchange_strong(expected, tag, std::memory_order_acq_rel)) {
            return false;
        }
    }
    // The word has moved on.  A later record of this region waits in its
    // place: this one can go.  Otherwise a region that had left the slot
    // took the word over late, after the owner of this one found it
    // waiting and appended none: it stays, uncounted.
    return TagNames(expected, info.regionSlot) && (expected & RECORD_WAITS) != 0;
}

uint64_t MemoryRegionHoard::GetRecordTag(uint32_t sizeClass, uint32_t slot, uint32_t regionSlot)
{
    HoardInfo info{0, sizeClass, static_cast<int32_t>(slot), regionSlot};
    std::atomic<uint64_t>* word = RecordTagWord(info, false);
    uint64_t tag = word != nullptr ? word->load(std::memory_order_acquire) : 0;
    return TagNames(tag, regionSlot) && (tag & RECORD_WAITS) != 0 ? tag : 0;
}

// ---- purge ------------------------------------------------------------------

std::atomic<uint32_t> MemoryRegionPurge::inactivePasses{0};

MemoryRegionPurge::~MemoryRegionPurge()
{
    Term();
}

void MemoryRegionPurge::Init(const std::function<void(MemoryRegion*)>& callback, bool isHost)
{
    // Every thread that races to start the purge waits here until the list,
    // semaphore and stop event exist: a loser that went on at once could
    // push into a list not yet made or post a semaphore about to be reset.
    std::lock_guard<std::mutex> lock(m_lifeMutex);
    if (m_initialised.load(std::memory_order_acquire) != 0) {
        return;
    }
    m_isHost = isHost ? 1 : 0;
    m_release = callback;
    (void)m_list.Init(HoardInfo{0, 0, 0, 0});
    sem_init(&m_sem, 0, 0);
    (void)OsupSyncObjectInit(&m_stopEvent);
    m_initialised.store(1, std::memory_order_release);
    MemoryPurgeStart();
}

void MemoryRegionPurge::Term()
{
    std::lock_guard<std::mutex> lock(m_lifeMutex);
    uint8_t expected = 1;
    if (!m_initialised.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        return;
    }
    MemoryPurgeStop();
    OsupSyncObjectTerm(&m_stopEvent);
    sem_destroy(&m_sem);
    m_list.Destroy();
}

void MemoryRegionPurge::SetActiveStatus()
{
    if (m_activeStatus.load(std::memory_order_seq_cst) == 0) {
        m_activeStatus.store(1, std::memory_order_seq_cst);
    }
}

namespace {
// Forks of the process so far, as its child counts them.
std::atomic<uint32_t> g_forks{0};
void CountFork()
{
    g_forks.fetch_add(1, std::memory_order_relaxed);
}
std::once_flag g_forkHandler;
}  // namespace

bool MemoryRegionPurge::RunsPasses() const
{
    return m_runsPasses.load(std::memory_order_seq_cst) &&
           m_runsInFork.load(std::memory_order_relaxed) == g_forks.load(std::memory_order_relaxed);
}

void MemoryRegionPurge::MemoryPurgeStart()
{
    std::call_once(g_forkHandler, [] { (void)pthread_atfork(nullptr, nullptr, CountFork); });
    m_runsInFork.store(g_forks.load(std::memory_order_relaxed), std::memory_order_relaxed);
    OsupSyncObjectClear(&m_stopEvent);
    m_signalPending.store(0, std::memory_order_release);
    m_runsPasses.store(true, std::memory_order_seq_cst);
    m_threadRunning = pthread_create(&m_thread, nullptr, PurgeThreadEntry, this) == 0;
    if (!m_threadRunning) {
        // A free that read it set meanwhile left its excess to a thread
        // that never came.
        m_runsPasses.store(false, std::memory_order_seq_cst);
        if (m_isHost != 0) {
            (void)HostMemBackend::ReleaseArenasBeyondBound();
        }
    } else {
        OsupDriverThreadAdd(&m_threadRecord, StopThreadOf, this);
        PurgeThreadSignal();
    }
}

void MemoryRegionPurge::StopThreadOf(void* self)
{
    static_cast<MemoryRegionPurge*>(self)->StopAndJoinThread();
}

void MemoryRegionPurge::StopAndJoinThread()
{
    OsupSyncObjectSetAndBroadcast(&m_stopEvent);
    sem_post(&m_sem);
    pthread_join(m_thread, nullptr);
}

void MemoryRegionPurge::MemoryPurgeStop()
{
    if (!m_threadRunning) {
        return;
    }
    // Not listed any more: stopped already, before the process's static
    // objects were torn down.
    if (OsupDriverThreadRemove(&m_threadRecord)) {
        StopAndJoinThread();
    }
    m_threadRunning = false;
    ContextMemoryHistogram* histogram = PeekContextMemoryHistogram();
    if (histogram != nullptr && ContextMemoryHistogram::isTerminated.load(std::memory_order_acquire) != 1) {
        histogram->HistogramHoardSet(0, 0, this, m_isHost != 0);
    }
}

void MemoryRegionPurge::PurgeThreadSignal()
{
    // Regions made directly (not acquired) can be released before the purge
    // exists; its semaphore is not there to post yet.
    if (m_initialised.load(std::memory_order_acquire) == 0) {
        return;
    }
    // A pass already requested is not requested again: reading first keeps
    // the line shared among the many threads that signal between passes.
    if (m_signalPending.load(std::memory_order_acquire) != 0) {
        return;
    }
    uint8_t expected = 0;
    if (m_signalPending.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        sem_post(&m_sem);
    }
}

void* MemoryRegionPurge::PurgeThreadEntry(void* arg)
{
    static_cast<MemoryRegionPurge*>(arg)->PurgeThread();
    return nullptr;
}

bool MemoryRegionPurge::StopRequested()
{
    pthread_mutex_lock(&m_stopEvent.mutex);
    bool set = m_stopEvent.signalled;
    pthread_mutex_unlock(&m_stopEvent.mutex);
    return set;
}

void MemoryRegionPurge::PurgeThread()
{
    (void)MmngrTls::GetAllocatorTlsIndex();
    (void)OsupThreadSetname("memory-purge");
    for (;;) {
        while (sem_wait(&m_sem) != 0 && errno == EINTR) {
        }
        // Emptied arenas beyond their bound go back at once, and again at
        // the start of every pass; only what that leaves ages.
        if (m_isHost != 0) {
            (void)HostMemBackend::ReleaseArenasBeyondBound();
        }
        if (GetPurgeableTotal() <= PURGE_PROMPT_BYTES) {
            (void)OsupSyncObjectTimedwait(&m_stopEvent, PURGE_WAIT_NS);
        }
        // The wait may return early without the event; only the flag counts.
        if (StopRequested()) {
            break;
        }
        uint8_t expected = 1;
        if (!m_signalPending.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
            continue;
        }
        uint32_t active = MemoryPurgeHandle();
        SubActiveStatus(active);
        // Kept arenas age only while passes run.
        if (active != 0 || GetPurgeableTotal() != 0 ||
            (m_isHost != 0 && HostMemBackend::GetKeptArenaCount() != 0)) {
            PurgeThreadSignal();
        }
        uint64_t total = GetTotalRegion();
        uint64_t purgeable = GetPurgeableTotal();
        ContextMemoryHistogram* histogram = PeekContextMemoryHistogram();
        if (histogram != nullptr && ContextMemoryHistogram::isTerminated.load(std::memory_order_acquire) != 1) {
            histogram->HistogramHoardSet(total, purgeable, this, m_isHost != 0);
        }
    }
    // From here on the threads that empty arenas beyond the bound give
    // them back themselves; what they left before is given back here.
    m_runsPasses.store(false, std::memory_order_seq_cst);
    if (m_isHost != 0) {
        (void)HostMemBackend::ReleaseArenasBeyondBound();
    }
}

uint32_t MemoryRegionPurge::MemoryPurgeHandle()
{
    uint32_t active = GetActiveStatus();
    uint32_t passes = 0;
    if (active == 1) {
        inactivePasses.store(0, std::memory_order_relaxed);
    } else {
        passes = inactivePasses.load(std::memory_order_relaxed);
        if (passes < PURGE_INACTIVE_LIMIT) {
            ++passes;
            inactivePasses.store(passes, std::memory_order_relaxed);
        }
    }
    PurgeHandlePolicy(passes < PURGE_INACTIVE_LIMIT);
    return active;
}

void MemoryRegionPurge::PurgeHandlePolicy(bool recentlyActive)
{
    uint64_t p = GetPurgeableTotal();
    uint64_t c = GetTotalRegion();
    if (m_isHost != 0) {
        (void)HostMemBackend::ReleaseArenasBeyondBound();
        (void)HostMemBackend::AgeEmptyArenas();
    }
    if (recentlyActive) {
        if (p > PURGE_PROMPT_BYTES) {
            PurgeRegion(p - PURGE_PROMPT_BYTES, true);
            PurgeRefreshNode();
        } else if (p < c / 8 + PURGE_ACTIVE_SLACK) {
            PurgeRefreshNode();
        } else {
            PurgeRegion((p - c / 8) / 16, true);
            // The release walk ends at its target, and a busy context puts
            // regions into its hoards and takes them out again far faster
            // than one target's worth of records per pass: without this the
            // stale records behind the target would pile up for as long as
            // the context stays busy.
            PurgeRefreshNode();
        }
    } else {
        // Idle for three passes: everything hoarded goes back, so that a
        // program that has freed its memory holds none of it a few passes
        // later (a quarter per pass left an eighth of it after a second).
        const uint64_t held = GetTotalRegion();
        PurgeRegion(std::max<uint64_t>(p, PAGE_SIZE), false);
        // The records' spare nodes go too: the next busy spell makes what
        // it needs again.
        const bool recordsFreed = m_list.ReleaseSpares() != 0 || GetTotalRegion() != held;
        if (m_isHost != 0) {
            (void)HostMemBackend::TrimArenas();
            // The host context's region records and purge nodes come from
            // the C heap of whichever thread made them, and the C heap keeps
            // the free pages of a thread's arena resident (up to its trim
            // threshold, 128 KiB, and every page below a live block) long
            // after that thread has gone.  Once they are freed, have it
            // give those pages back too; only after a pass freed records, so
            // that an idle program is not walked over and over.
            if (recordsFreed) {
                HostMemBackend::TrimCHeap();
                m_cHeapTrims.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
}

void MemoryRegionPurge::PurgeRegion(uint64_t target, bool keepLast)
{
    uint64_t released = 0;
    m_list.ReleaseNodes(
        [&](HoardInfo& info, uint64_t tag) {
            if (released >= target) {
                return false;
            }
            if (info.memType < Core::DEV_MEM_TYPE_TOTAL) {
                MemoryRegionHoard& hoard = m_hoards[info.memType];
                MemoryRegion* region = hoard.GetFromHoard(*m_slabs, info);
                if (region != nullptr) {
                    released += region->purgeableSize;
                    m_release(region);
                }
                if (tag != 0 && !hoard.DropRecord(info, tag)) {
                    return false;
                }
            }
            return true;
        },
        keepLast);
}

void MemoryRegionPurge::PurgeRefreshNode()
{
    m_list.RefreshNodes([&](HoardInfo& info, uint64_t tag) {
        // Bulk records name no hoard slot; they stay for a release pass.
        if (info.hoardSlot < 0) {
            return false;
        }
        if (info.memType >= Core::DEV_MEM_TYPE_TOTAL || info.sizeClass >= HOARD_SIZE_CLASSES || info.hoardSlot >= 64) {
            return true;
        }
        MemoryRegionHoard& hoard = m_hoards[info.memType];
        if (hoard.GetSizeClassArray(info.sizeClass).SlotHolds(static_cast<uint32_t>(info.hoardSlot), info.regionSlot)) {
            return false;
        }
        return tag == 0 || hoard.DropRecord(info, tag);
    });
}

void MemoryRegionPurge::SetPurgeableSize(MemoryRegion& region, uint64_t size)
{
    uint64_t old = region.purgeableSize;
    if (size > old) {
        m_totals.Local().purgeableAdded.fetch_add(size - old, std::memory_order_acq_rel);
    } else if (size < old) {
        m_totals.Local().purgeableRemoved.fetch_add(old - size, std::memory_order_acq_rel);
    }
    region.purgeableSize = size;
}

void MemoryRegionPurge::SetCommittedSize(MemoryRegion& region, uint64_t size)
{
    uint64_t old = region.committedSize;
    if (size > old) {
        m_totals.Local().regionAdded.fetch_add(size - old, std::memory_order_acq_rel);
    } else if (size < old) {
        m_totals.Local().regionRemoved.fetch_add(old - size, std::memory_order_acq_rel);
    }
    region.committedSize = size;
}

void MemoryRegionPurge::UpdateTotalRegion(uint64_t bytes)
{
    m_totals.Local().regionAdded.fetch_add(bytes, std::memory_order_acq_rel);
    // A pass already requested makes the sum moot.
    if (m_signalPending.load(std::memory_order_acquire) == 0 && GetPurgeableTotal() != 0) {
        PurgeThreadSignal();
    }
}

void MemoryRegionPurge::DecreaseTotalRegion(uint64_t bytes)
{
    m_totals.Local().regionRemoved.fetch_add(bytes, std::memory_order_acq_rel);
}

}  // namespace Mmngr
