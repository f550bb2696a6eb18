#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "umd/mmngr/memory_backend.h"
#include "umd/mmngr/memory_hoard.h"
#include "umd/mmngr/mmngr_singleton.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/osup/osup.h"

namespace Mmngr {

namespace {

constexpr uint64_t ARENA_BYTES = HOST_ARENA_PAGES * PAGE_SIZE;
static_assert((ARENA_BYTES & (ARENA_BYTES - 1)) == 0, "arenas are aligned to their size");
// Threads take runs from one of a few arena lists each, so that threads
// allocating at once rarely wait on one another's list.
constexpr uint32_t ARENA_SHARDS = 8;

// Bookkeeping of one arena, in its own first page: which pages are free
// and, for the first page of each run handed out, the run's length.
struct HostArena {
    HostArena* next;
    HostArena* prev;
    uint32_t usedPages;
    uint32_t shard;
    // No free run of this many pages or more is left: a search for one
    // fails at once until a free gives the arena pages back.
    uint32_t noRunOf;
    // While no run of the arena is handed out: the age pass it was emptied
    // in (see AgeEmptyArenas).
    uint32_t emptiedIn;
    uint64_t freeMap[HOST_ARENA_PAGES / 64];
    // Free pages that may still be resident (freed since the last trim).
    uint64_t dirtyMap[HOST_ARENA_PAGES / 64];
    uint16_t runPages[HOST_ARENA_PAGES];

    uint64_t Base() const { return reinterpret_cast<uint64_t>(this); }
    bool IsFree(uint64_t page) const { return (freeMap[page / 64] >> (page % 64) & 1) != 0; }
    // Calls fn(word, mask) for each word of a page bitmap that the pages
    // [first, first + pages) touch, mask holding their bits: a chunk's run
    // is dozens of pages, and a page at a time was most of a region's cost.
    template <typename Fn>
    static void ForEachWord(uint64_t first, uint64_t pages, Fn&& fn)
    {
        const uint64_t end = first + pages;
        while (first < end) {
            const uint64_t low = first % 64;
            const uint64_t n = end - first < 64 - low ? end - first : 64 - low;
            fn(first / 64, (n == 64 ? ~0ULL : (1ULL << n) - 1) << low);
            first += n;
        }
    }
    void Mark(uint64_t first, uint64_t pages, bool free)
    {
        ForEachWord(first, pages, [&](uint64_t w, uint64_t mask) {
            freeMap[w] = free ? freeMap[w] | mask : freeMap[w] & ~mask;
        });
    }
    void MarkDirty(uint64_t first, uint64_t pages, bool dirty)
    {
        ForEachWord(first, pages, [&](uint64_t w, uint64_t mask) {
            dirtyMap[w] = dirty ? dirtyMap[w] | mask : dirtyMap[w] & ~mask;
        });
    }
    // Clears the dirty marks of the pages; returns how many were set.
    uint64_t TakeDirty(uint64_t first, uint64_t pages)
    {
        uint64_t taken = 0;
        ForEachWord(first, pages, [&](uint64_t w, uint64_t mask) {
            taken += PopCountU64(dirtyMap[w] & mask);
            dirtyMap[w] &= ~mask;
        });
        return taken;
    }
    bool IsDirty(uint64_t page) const { return (dirtyMap[page / 64] >> (page % 64) & 1) != 0; }
    // Gives the resident free pages back to the system; their contents are
    // nobody's.  Returns the pages advised.
    uint64_t Trim()
    {
        uint64_t trimmed = 0;
        uint64_t p = 1;
        while (p < HOST_ARENA_PAGES) {
            if (dirtyMap[p / 64] == 0) {
                p = (p / 64 + 1) * 64;
                continue;
            }
            if (!IsDirty(p)) {
                ++p;
                continue;
            }
            uint64_t start = p;
            while (p < HOST_ARENA_PAGES && IsDirty(p)) {
                ++p;
            }
            (void)madvise(reinterpret_cast<void*>(Base() + start * PAGE_SIZE), (p - start) * PAGE_SIZE,
                          MADV_DONTNEED);
            MarkDirty(start, p - start, false);
            trimmed += p - start;
        }
        return trimmed;
    }
    // First page of the lowest free run of n pages, or 0 (page 0 is the
    // bookkeeping's).
    uint64_t FindRun(uint64_t n) const
    {
        uint64_t start = 0;
        uint64_t run = 0;
        uint64_t p = 1;
        while (p < HOST_ARENA_PAGES) {
            uint64_t bits = freeMap[p / 64] >> (p % 64);
            if (bits == 0) {
                p = (p / 64 + 1) * 64;
                run = 0;
                continue;
            }
            if ((bits & 1) == 0) {
                p += CtzU64(bits);
                run = 0;
                continue;
            }
            // The free pages from p on in this word, at once (the bits
            // shifted in above the word's end read as taken).
            uint64_t ones = CtzU64(~bits);
            if (run == 0) {
                start = p;
            }
            run += ones;
            p += ones;
            if (run >= n) {
                return start;
            }
        }
        return 0;
    }
};
static_assert(sizeof(HostArena) <= PAGE_SIZE, "an arena's bookkeeping fits in its first page");

// Constant-initialised and trivially destroyed: regions may be freed into
// it by other objects' destructors at unload, in any order.
struct alignas(64) HostArenaList {
    std::mutex mutex;
    HostArena* head = nullptr;
    uint32_t count = 0;
    uint64_t pagesInUse = 0;
    // Free pages of the list's arenas that may still be resident.
    uint64_t dirtyPages = 0;
    // Arenas of the list with no run handed out, still mapped.
    uint32_t emptyCount = 0;
};
HostArenaList g_arenas[ARENA_SHARDS];
std::atomic<uint32_t> g_nextShard{0};
// An emptied arena stays mapped, its pages resident, for the runs taken
// next: a program that frees much of its memory and soon allocates as much
// again (a frame, a batch of objects) would otherwise give back and take
// arenas again, with a TLB shoot-down on every CPU and every page faulted
// in and zeroed again.  Kept arenas go back after two age passes of the
// purge thread (a tenth to a fifth of a second), all at once when the host
// context goes idle, and those beyond the bound a busy program's hoards
// keep too at the purge thread's next pass (ReleaseArenasBeyondBound), not
// in the free that emptied them: a program ending its threads or freeing
// its last blocks had each of those threads wait on its unmappings in turn,
// every one holding the address space's lock against the page faults of
// all the others (an arena given back now keeps its addresses, see
// RetiredArenas, but the lock is the same).
constexpr uint32_t KEPT_ARENAS_MAX = static_cast<uint32_t>(PURGE_PROMPT_BYTES / ARENA_BYTES);
std::atomic<uint32_t> g_keptArenas{0};
std::atomic<uint32_t> g_agePass{0};
std::atomic<bool> g_holdKept{false};
std::atomic<bool> g_holdAged{false};
std::atomic<bool> g_holdRetired{false};
// Walks that may give arenas or addresses back, under way: a hold returns
// only once those that began before it have ended, or a trim that read no
// hold would still unmap the addresses a test had just made and held.
std::atomic<uint32_t> g_givingBack{0};

// Counts a giving-back walk for the holds; false, counting nothing, while
// the hold it heeds is set.
bool BeginGivingBack(bool heedAged)
{
    g_givingBack.fetch_add(1, std::memory_order_seq_cst);
    if (g_holdKept.load(std::memory_order_seq_cst) || (heedAged && g_holdAged.load(std::memory_order_seq_cst))) {
        g_givingBack.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    return true;
}

void EndGivingBack()
{
    g_givingBack.fetch_sub(1, std::memory_order_seq_cst);
}

struct GivingBack {
    bool begun;
    explicit GivingBack(bool heedAged) : begun(BeginGivingBack(heedAged)) {}
    ~GivingBack()
    {
        if (begun) {
            EndGivingBack();
        }
    }
};

// One bit per arena-sized window of the user address space, set while an
// arena lives there, so that a free finds its arena from the address alone
// and tells it from a mapping of its own.  The bitmap is a lazily faulted
// mapping: only the pages covering windows in use ever get memory.
constexpr uint64_t ADDRESS_BITS = 47;
constexpr uint64_t ARENA_WINDOWS = (1ULL << ADDRESS_BITS) / ARENA_BYTES;
std::atomic<std::atomic<uint64_t>*> g_arenaBits{nullptr};

void ReleaseArenasAtUnload(void*)
{
    HostMemBackend::ReleaseAtUnload();
}

std::atomic<uint64_t>* ArenaBits()
{
    std::atomic<uint64_t>* bits = g_arenaBits.load(std::memory_order_acquire);
    if (bits != nullptr) {
        return bits;
    }
    void* mem = mmap(nullptr, ARENA_WINDOWS / 8, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (mem == MAP_FAILED) {
        return nullptr;
    }
    auto* fresh = static_cast<std::atomic<uint64_t>*>(mem);
    if (!g_arenaBits.compare_exchange_strong(bits, fresh, std::memory_order_acq_rel)) {
        munmap(mem, ARENA_WINDOWS / 8);
        return bits;
    }
    // Once for each load of the library: what the backend mapped goes back
    // with it (see ReleaseArenasAtUnload).
    static std::once_flag registered;
    std::call_once(registered, [] { (void)OsupRegisterUnloadCallback(ReleaseArenasAtUnload, nullptr); });
    return fresh;
}

// The arena holding addr, or null when addr lies in none.
HostArena* ArenaOf(uint64_t addr)
{
    std::atomic<uint64_t>* bits = g_arenaBits.load(std::memory_order_acquire);
    uint64_t window = addr / ARENA_BYTES;
    if (bits == nullptr || window >= ARENA_WINDOWS ||
        (bits[window / 64].load(std::memory_order_acquire) >> (window % 64) & 1) == 0) {
        return nullptr;
    }
    return reinterpret_cast<HostArena*>(window * ARENA_BYTES);
}

void MarkArena(uint64_t base, bool live)
{
    std::atomic<uint64_t>* bits = g_arenaBits.load(std::memory_order_acquire);
    uint64_t window = base / ARENA_BYTES;
    if (live) {
        bits[window / 64].fetch_or(1ULL << (window % 64), std::memory_order_release);
    } else {
        bits[window / 64].fetch_and(~(1ULL << (window % 64)), std::memory_order_release);
    }
}

void* MapPages(uint64_t pages)
{
    void* mem = mmap(nullptr, pages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mem == MAP_FAILED ? nullptr : mem;
}

// Arena mappings given back whose addresses stay mapped, their pages
// returned to the system, for the next arenas.  Mapping an arena took three
// system calls that hold the address space's lock for writing (the mapping
// and the two trims to its alignment) and unmapping it a fourth, and each
// made the page faults of all the process's other threads wait: a threaded
// program whose memory rises and falls in waves spent most of its waits
// there.  Giving the pages back takes the lock for reading only.  Beyond
// the bound (1 GiB of addresses held past what is in use) arenas are
// unmapped, and so are all of them once the host context goes idle
// (TrimArenas): the addresses count against the system's commit limit and
// the process's address-space limit, and an idle program should hold
// none of them.
constexpr uint32_t RETIRED_ARENAS_MAX = 256;
struct RetiredArenas {
    std::mutex mutex;
    uint32_t count = 0;
    void* arenas[RETIRED_ARENAS_MAX] = {};
};
RetiredArenas g_retired;

// Keeps the address of an arena whose pages read as zero for the next
// arena; false when the bound is reached (the caller unmaps it).
bool RetireArenaAddress(void* arena)
{
    std::lock_guard<std::mutex> lock(g_retired.mutex);
    if (g_retired.count >= RETIRED_ARENAS_MAX) {
        return false;
    }
    g_retired.arenas[g_retired.count++] = arena;
    return true;
}

// Gives the pages of an arena no list holds back to the system.
void ReleaseArenaMapping(void* arena)
{
    if (madvise(arena, ARENA_BYTES, MADV_DONTNEED) != 0 || !RetireArenaAddress(arena)) {
        munmap(arena, ARENA_BYTES);
    }
}

// Arenas mapped so far: sets how many the next mapping brings.
std::atomic<uint32_t> g_arenasMapped{0};
// At most this many arenas come from one mapping (32 MiB of addresses).
constexpr uint32_t ARENA_MAP_BATCH = 8;

// An arena mapping aligned to its size, its pages reading as zero, or null.
// A new mapping brings as many arenas as have been mapped so far, up to
// ARENA_MAP_BATCH, the rest kept with the retired ones: a program that
// needed a few arenas is likely to need as many again, and the trims to the
// alignment are paid once for them all.
void* MapArena()
{
    if (ArenaBits() == nullptr) {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_retired.mutex);
        if (g_retired.count != 0) {
            return g_retired.arenas[--g_retired.count];
        }
    }
    const uint32_t mapped = g_arenasMapped.load(std::memory_order_relaxed);
    const uint64_t batch = mapped == 0 ? 1 : mapped < ARENA_MAP_BATCH ? mapped : ARENA_MAP_BATCH;
    auto* mem = static_cast<uint8_t*>(MapPages((batch + 1) * HOST_ARENA_PAGES));
    if (mem == nullptr) {
        return nullptr;
    }
    const uint64_t raw = reinterpret_cast<uint64_t>(mem);
    const uint64_t end = raw + (batch + 1) * ARENA_BYTES;
    const uint64_t base = (raw + ARENA_BYTES - 1) & ~(ARENA_BYTES - 1);
    // One arena more than the batch when the mapping happens to be aligned.
    const uint64_t top = base + (end - base) / ARENA_BYTES * ARENA_BYTES;
    if (base > raw) {
        munmap(mem, base - raw);
    }
    if (end > top) {
        munmap(reinterpret_cast<void*>(top), end - top);
    }
    if ((top - 1) / ARENA_BYTES >= ARENA_WINDOWS) {
        munmap(reinterpret_cast<void*>(base), top - base);
        return nullptr;
    }
    g_arenasMapped.fetch_add(static_cast<uint32_t>((top - base) / ARENA_BYTES), std::memory_order_relaxed);
    uint64_t next = base + ARENA_BYTES;
    while (next < top && RetireArenaAddress(reinterpret_cast<void*>(next))) {
        next += ARENA_BYTES;
    }
    if (next < top) {
        munmap(reinterpret_cast<void*>(next), top - next);
    }
    return reinterpret_cast<void*>(base);
}

// Takes an arena out of its list (the list's lock held); the caller gives
// it back once the lock is dropped.
void UnlinkArena(HostArenaList& list, HostArena* arena)
{
    if (arena->prev != nullptr) {
        arena->prev->next = arena->next;
    } else {
        list.head = arena->next;
    }
    if (arena->next != nullptr) {
        arena->next->prev = arena->prev;
    }
    --list.count;
    for (uint64_t word : arena->dirtyMap) {
        list.dirtyPages -= PopCountU64(word);
    }
    MarkArena(arena->Base(), false);
}

uint32_t ThreadShard()
{
    static thread_local uint32_t shard = g_nextShard.fetch_add(1, std::memory_order_relaxed) % ARENA_SHARDS;
    return shard;
}

uint64_t TakeArenaRun(uint64_t pages)
{
    uint32_t shard = ThreadShard();
    HostArenaList& list = g_arenas[shard];
    std::lock_guard<std::mutex> lock(list.mutex);
    HostArena* arena = list.head;
    uint64_t first = 0;
    for (; arena != nullptr; arena = arena->next) {
        if (HOST_ARENA_PAGES - 1 - arena->usedPages < pages || pages >= arena->noRunOf) {
            continue;
        }
        if ((first = arena->FindRun(pages)) != 0) {
            break;
        }
        arena->noRunOf = static_cast<uint32_t>(pages);
    }
    if (arena == nullptr) {
        void* mem = MapArena();
        if (mem == nullptr) {
            return 0;
        }
        arena = new (mem) HostArena();
        arena->shard = shard;
        arena->noRunOf = HOST_ARENA_PAGES;
        arena->Mark(1, HOST_ARENA_PAGES - 1, true);
        arena->next = list.head;
        if (list.head != nullptr) {
            list.head->prev = arena;
        }
        list.head = arena;
        ++list.count;
        MarkArena(arena->Base(), true);
        first = 1;
    } else if (arena->usedPages == 0) {
        --list.emptyCount;
        g_keptArenas.fetch_sub(1, std::memory_order_relaxed);
    }
    arena->Mark(first, pages, false);
    list.dirtyPages -= arena->TakeDirty(first, pages);
    arena->runPages[first] = static_cast<uint16_t>(pages);
    arena->usedPages += static_cast<uint32_t>(pages);
    list.pagesInUse += pages;
    return arena->Base() + first * PAGE_SIZE;
}

// False when addr lies in no arena.
bool GiveArenaRun(uint64_t addr)
{
    // A run being freed keeps its arena alive and in its list, so the
    // arena's first page and its shard are safe to read before the lock.
    HostArena* arena = ArenaOf(addr);
    if (arena == nullptr) {
        return false;
    }
    HostArenaList& list = g_arenas[arena->shard];
    std::lock_guard<std::mutex> lock(list.mutex);
    uint64_t page = (addr - arena->Base()) / PAGE_SIZE;
    uint64_t pages = page == 0 ? 0 : arena->runPages[page];
    if (pages == 0 || addr % PAGE_SIZE != 0 || arena->IsFree(page)) {
        return true;  // not a run handed out: nothing to give back
    }
    arena->runPages[page] = 0;
    // The arena stays mapped while any run of it lives: its freed
    // pages stay resident, marked dirty, for the next run to take
    // without faulting them in again, until TrimArenas gives them back.
    arena->Mark(page, pages, true);
    arena->MarkDirty(page, pages, true);
    arena->noRunOf = HOST_ARENA_PAGES;
    list.dirtyPages += pages;
    arena->usedPages -= static_cast<uint32_t>(pages);
    list.pagesInUse -= pages;
    if (arena->usedPages == 0) {
        arena->emptiedIn = g_agePass.load(std::memory_order_relaxed);
        ++list.emptyCount;
        // Sequentially consistent, as the purge thread's last pass is: a
        // freeing thread that then reads the thread still running knows
        // that pass sees this arena (see MemoryRegionPurge::RunsPasses).
        g_keptArenas.fetch_add(1, std::memory_order_seq_cst);
    }
    return true;
}

}  // namespace

ErrorCode HostMemBackend::AllocMemory(uint8_t properties, uint64_t flags, uint64_t committedPages,
                                      uint64_t reservedPages, BackendAddr& addr)
{
    (void)properties;
    (void)flags;
    (void)reservedPages;
    uint64_t base = 0;
    if (committedPages != 0 && committedPages <= HOST_ARENA_MAX_RUN) {
        base = TakeArenaRun(committedPages);
    } else if (committedPages != 0 && committedPages <= ~0ULL / PAGE_SIZE) {
        base = reinterpret_cast<uint64_t>(MapPages(committedPages));
    }
    if (base == 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    addr.baseAddr = base;
    addr.auxAddr = 0;
    return EC_SUCCESS;
}

void HostMemBackend::FreeMemory(uint64_t baseAddr, uint64_t reservedPages)
{
    if (baseAddr != 0 && !GiveArenaRun(baseAddr)) {
        munmap(reinterpret_cast<void*>(baseAddr), reservedPages * PAGE_SIZE);
    }
}

namespace {

// Gives back the list's empty arenas that keep(arena) lets go, once the
// list's lock is dropped; returns their resident free pages, and adds how
// many went to *released when given.  The caller has begun giving back
// (BeginGivingBack).
template <typename Keep>
uint64_t ReleaseEmptyArenas(HostArenaList& list, Keep&& keep, uint32_t* released = nullptr)
{
    uint64_t pages = 0;
    HostArena* release = nullptr;
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        if (list.emptyCount == 0) {
            return 0;
        }
        HostArena* next = nullptr;
        for (HostArena* arena = list.head; arena != nullptr; arena = next) {
            next = arena->next;
            if (arena->usedPages != 0 || keep(*arena)) {
                continue;
            }
            for (uint64_t word : arena->dirtyMap) {
                pages += PopCountU64(word);
            }
            UnlinkArena(list, arena);
            --list.emptyCount;
            g_keptArenas.fetch_sub(1, std::memory_order_relaxed);
            arena->next = release;
            release = arena;
        }
    }
    while (release != nullptr) {
        HostArena* arena = release;
        release = arena->next;
        ReleaseArenaMapping(arena);
        if (released != nullptr) {
            ++*released;
        }
    }
    return pages;
}

}  // namespace

namespace {

// Unmaps the arenas whose addresses wait for the next ones, those side by
// side in one call (TrimArenas alone calls it, having heeded the holds).
void UnmapRetiredArenas(bool evenWhenHeld = false)
{
    if (!evenWhenHeld && g_holdRetired.load(std::memory_order_acquire)) {
        return;
    }
    uint64_t arenas[RETIRED_ARENAS_MAX];
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> lock(g_retired.mutex);
        for (; n < g_retired.count; ++n) {
            arenas[n] = reinterpret_cast<uint64_t>(g_retired.arenas[n]);
        }
        g_retired.count = 0;
    }
    std::sort(arenas, arenas + n);
    for (uint32_t i = 0; i < n;) {
        uint32_t j = i + 1;
        while (j < n && arenas[j] == arenas[j - 1] + ARENA_BYTES) {
            ++j;
        }
        munmap(reinterpret_cast<void*>(arenas[i]), (j - i) * ARENA_BYTES);
        i = j;
    }
}

}  // namespace

// The library's unload: the backend's mappings are process-wide statics
// that the next load of the library would never see again, so a process
// that loads and unloads the driver over and over (a tool that enumerates
// devices) kept each load's arenas and address bitmap until its address
// space ran out.  The hook runs after the static objects' destructors, when
// the driver's threads are stopped: every arena with no run handed out,
// every retired address and, once no arena is left, the bitmap go back.
// An arena still holding a run stays, with the bitmap that finds it: at
// process exit an application thread may still be inside the driver with
// memory of it, and must find that memory where it was.
void HostMemBackend::ReleaseAtUnload()
{
    HostArena* release = nullptr;
    bool arenasLeft = false;
    // Every list's lock at once: no arena is made, marked or emptied while
    // the lists are taken apart and the bitmap is let go.
    for (HostArenaList& list : g_arenas) {
        list.mutex.lock();
    }
    for (HostArenaList& list : g_arenas) {
        HostArena* next = nullptr;
        for (HostArena* arena = list.head; arena != nullptr; arena = next) {
            next = arena->next;
            if (arena->usedPages != 0) {
                arenasLeft = true;
                continue;
            }
            UnlinkArena(list, arena);
            --list.emptyCount;
            g_keptArenas.fetch_sub(1, std::memory_order_relaxed);
            arena->next = release;
            release = arena;
        }
    }
    std::atomic<uint64_t>* bits = arenasLeft ? nullptr : g_arenaBits.exchange(nullptr, std::memory_order_acq_rel);
    if (bits != nullptr) {
        munmap(bits, ARENA_WINDOWS / 8);
    }
    for (HostArenaList& list : g_arenas) {
        list.mutex.unlock();
    }
    while (release != nullptr) {
        HostArena* arena = release;
        release = arena->next;
        munmap(arena, ARENA_BYTES);
    }
    UnmapRetiredArenas(true);
}

uint64_t HostMemBackend::TrimArenas()
{
    uint64_t trimmed = 0;
    GivingBack walk(true);
    if (!walk.begun) {
        return 0;
    }
    for (HostArenaList& list : g_arenas) {
        trimmed += ReleaseEmptyArenas(list, [](const HostArena&) { return false; });
        std::lock_guard<std::mutex> lock(list.mutex);
        if (list.dirtyPages == 0) {
            continue;
        }
        for (HostArena* arena = list.head; arena != nullptr; arena = arena->next) {
            trimmed += arena->Trim();
        }
        list.dirtyPages = 0;
    }
    UnmapRetiredArenas();
    return trimmed;
}

uint32_t HostMemBackend::AgeEmptyArenas()
{
    const uint32_t pass = g_agePass.fetch_add(1, std::memory_order_relaxed);
    uint32_t released = 0;
    if (g_keptArenas.load(std::memory_order_relaxed) == 0) {
        return 0;
    }
    GivingBack walk(true);
    if (!walk.begun) {
        return 0;
    }
    // An arena emptied since the last pass (or during this one) stays.
    auto emptiedThisPass = [pass](const HostArena& arena) {
        return static_cast<int32_t>(pass - arena.emptiedIn) <= 0;
    };
    for (HostArenaList& list : g_arenas) {
        (void)ReleaseEmptyArenas(list, emptiedThisPass, &released);
    }
    return released;
}

uint32_t HostMemBackend::ReleaseArenasBeyondBound()
{
    uint32_t released = 0;
    // Each list gives up empty arenas until the count is within the bound
    // again; the count falls with every arena unlinked.
    auto withinBound = [](const HostArena&) { return !KeptArenasBeyondBound(); };
    GivingBack walk(false);
    if (!walk.begun) {
        return 0;
    }
    for (HostArenaList& list : g_arenas) {
        if (!KeptArenasBeyondBound()) {
            break;
        }
        (void)ReleaseEmptyArenas(list, withinBound, &released);
    }
    return released;
}

bool HostMemBackend::KeptArenasBeyondBound()
{
    return g_keptArenas.load(std::memory_order_seq_cst) > KEPT_ARENAS_MAX;
}

uint32_t HostMemBackend::GetKeptArenaCount()
{
    return g_keptArenas.load(std::memory_order_relaxed);
}

uint32_t HostMemBackend::GetRetiredArenaCount()
{
    std::lock_guard<std::mutex> lock(g_retired.mutex);
    return g_retired.count;
}

namespace {
// Sets a hold; once set, waits for the walks that began before it.
void SetHold(std::atomic<bool>& flag, bool hold)
{
    flag.store(hold, std::memory_order_seq_cst);
    while (hold && g_givingBack.load(std::memory_order_seq_cst) != 0) {
        sched_yield();
    }
}
}  // namespace

void HostMemBackend::HoldKeptArenas(bool hold)
{
    SetHold(g_holdKept, hold);
}

void HostMemBackend::HoldAgedArenas(bool hold)
{
    SetHold(g_holdAged, hold);
}

void HostMemBackend::HoldRetiredArenas(bool hold)
{
    SetHold(g_holdRetired, hold);
}

bool HostMemBackend::InListedArena(uint64_t addr)
{
    return ArenaOf(addr) != nullptr;
}

bool HostMemBackend::InKeptArena(uint64_t addr)
{
    // Every list's lock: an arena is listed and unlisted under its own
    // list's lock, and its bookkeeping is only safe to read while listed.
    for (HostArenaList& list : g_arenas) {
        list.mutex.lock();
    }
    const HostArena* arena = ArenaOf(addr);
    const bool kept = arena != nullptr && arena->usedPages == 0;
    for (HostArenaList& list : g_arenas) {
        list.mutex.unlock();
    }
    return kept;
}

uint64_t HostMemBackend::GetArenaDirtyPages()
{
    uint64_t pages = 0;
    for (HostArenaList& list : g_arenas) {
        std::lock_guard<std::mutex> lock(list.mutex);
        pages += list.dirtyPages;
    }
    return pages;
}

void HostMemBackend::TrimCHeap()
{
#ifdef __GLIBC__
    (void)malloc_trim(0);
#endif
}

uint32_t HostMemBackend::GetArenaCount()
{
    uint32_t count = 0;
    for (HostArenaList& list : g_arenas) {
        std::lock_guard<std::mutex> lock(list.mutex);
        count += list.count - list.emptyCount;
    }
    return count;
}

uint64_t HostMemBackend::GetArenaPagesInUse()
{
    uint64_t pages = 0;
    for (HostArenaList& list : g_arenas) {
        std::lock_guard<std::mutex> lock(list.mutex);
        pages += list.pagesInUse;
    }
    return pages;
}

HostMemBackend* GetHostMemBackend()
{
    return GetSingletonInstance<HostMemBackend>();
}

namespace {
RegisterType& GetRegisterTable()
{
    static RegisterType table;
    return table;
}
}  // namespace

std::mutex& GetRegisterMutex()
{
    return GetRegisterTable().mutex;
}

std::unordered_map<void*, void*>& GetRegisterPtrMap()
{
    return GetRegisterTable().ptrMap;
}

std::unordered_map<void*, PointerFunction>& GetRegisterHookMap()
{
    return GetRegisterTable().hookMap;
}

void Register(void* key, void* registry, const PointerFunction& hooks)
{
    RegisterType& table = GetRegisterTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.ptrMap.emplace(key, registry);
    table.hookMap.emplace(key, hooks);
}

}  // namespace Mmngr
