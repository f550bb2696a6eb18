#include <malloc.h>
#include <sys/mman.h>

#include <mutex>

#include "umd/mmngr/memory_backend.h"
#include "umd/mmngr/mmngr_singleton.h"
#include "umd/utils/core/bits.h"

namespace Mmngr {

namespace {

// Bookkeeping of one arena, in its own first page: which pages are free
// and, for the first page of each run handed out, the run's length.
struct HostArena {
    HostArena* next;
    uint32_t usedPages;
    uint64_t freeMap[HOST_ARENA_PAGES / 64];
    // Free pages that may still be resident (freed since the last trim).
    uint64_t dirtyMap[HOST_ARENA_PAGES / 64];
    uint16_t runPages[HOST_ARENA_PAGES];

    uint64_t Base() const { return reinterpret_cast<uint64_t>(this); }
    bool Holds(uint64_t addr) const { return addr > Base() && addr < Base() + HOST_ARENA_PAGES * PAGE_SIZE; }
    bool IsFree(uint64_t page) const { return (freeMap[page / 64] >> (page % 64) & 1) != 0; }
    void Mark(uint64_t first, uint64_t pages, bool free)
    {
        for (uint64_t p = first; p < first + pages; ++p) {
            if (free) {
                freeMap[p / 64] |= 1ULL << (p % 64);
            } else {
                freeMap[p / 64] &= ~(1ULL << (p % 64));
            }
        }
    }
    void MarkDirty(uint64_t first, uint64_t pages, bool dirty)
    {
        for (uint64_t p = first; p < first + pages; ++p) {
            if (dirty) {
                dirtyMap[p / 64] |= 1ULL << (p % 64);
            } else {
                dirtyMap[p / 64] &= ~(1ULL << (p % 64));
            }
        }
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
            if (run == 0) {
                start = p;
            }
            ++p;
            if (++run == n) {
                return start;
            }
        }
        return 0;
    }
};
static_assert(sizeof(HostArena) <= PAGE_SIZE, "an arena's bookkeeping fits in its first page");

// Constant-initialised and trivially destroyed: regions may be freed into
// it by other objects' destructors at unload, in any order.
struct HostArenaList {
    std::mutex mutex;
    HostArena* head = nullptr;
    uint32_t count = 0;
    uint64_t pagesInUse = 0;
    // Free pages of all arenas that may still be resident.
    uint64_t dirtyPages = 0;
};
HostArenaList g_arenas;

void* MapPages(uint64_t pages)
{
    void* mem = mmap(nullptr, pages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mem == MAP_FAILED ? nullptr : mem;
}

uint64_t TakeArenaRun(uint64_t pages)
{
    std::lock_guard<std::mutex> lock(g_arenas.mutex);
    HostArena* arena = g_arenas.head;
    uint64_t first = 0;
    for (; arena != nullptr; arena = arena->next) {
        if (HOST_ARENA_PAGES - 1 - arena->usedPages >= pages && (first = arena->FindRun(pages)) != 0) {
            break;
        }
    }
    if (arena == nullptr) {
        void* mem = MapPages(HOST_ARENA_PAGES);
        if (mem == nullptr) {
            return 0;
        }
        arena = new (mem) HostArena();
        arena->Mark(1, HOST_ARENA_PAGES - 1, true);
        arena->next = g_arenas.head;
        g_arenas.head = arena;
        ++g_arenas.count;
        first = 1;
    }
    arena->Mark(first, pages, false);
    for (uint64_t p = first; p < first + pages; ++p) {
        if (arena->IsDirty(p)) {
            arena->MarkDirty(p, 1, false);
            --g_arenas.dirtyPages;
        }
    }
    arena->runPages[first] = static_cast<uint16_t>(pages);
    arena->usedPages += static_cast<uint32_t>(pages);
    g_arenas.pagesInUse += pages;
    return arena->Base() + first * PAGE_SIZE;
}

// False when addr lies in no arena.
bool GiveArenaRun(uint64_t addr)
{
    HostArena* empty = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_arenas.mutex);
        HostArena** link = &g_arenas.head;
        while (*link != nullptr && !(*link)->Holds(addr)) {
            link = &(*link)->next;
        }
        HostArena* arena = *link;
        if (arena == nullptr) {
            return false;
        }
        uint64_t page = (addr - arena->Base()) / PAGE_SIZE;
        uint64_t pages = arena->runPages[page];
        if (pages == 0 || addr % PAGE_SIZE != 0 || arena->IsFree(page)) {
            return true;  // not a run handed out: nothing to give back
        }
        arena->runPages[page] = 0;
        // The arena stays mapped while any run of it lives: its freed
        // pages stay resident, marked dirty, for the next run to take
        // without faulting them in again, until TrimArenas gives them back.
        arena->Mark(page, pages, true);
        arena->MarkDirty(page, pages, true);
        g_arenas.dirtyPages += pages;
        arena->usedPages -= static_cast<uint32_t>(pages);
        g_arenas.pagesInUse -= pages;
        if (arena->usedPages == 0) {
            *link = arena->next;
            --g_arenas.count;
            for (uint64_t word : arena->dirtyMap) {
                g_arenas.dirtyPages -= PopCountU64(word);
            }
            empty = arena;
        }
    }
    if (empty != nullptr) {
        munmap(empty, HOST_ARENA_PAGES * PAGE_SIZE);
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

uint64_t HostMemBackend::TrimArenas()
{
    std::lock_guard<std::mutex> lock(g_arenas.mutex);
    if (g_arenas.dirtyPages == 0) {
        return 0;
    }
    uint64_t trimmed = 0;
    for (HostArena* arena = g_arenas.head; arena != nullptr; arena = arena->next) {
        trimmed += arena->Trim();
    }
    g_arenas.dirtyPages = 0;
    return trimmed;
}

void HostMemBackend::TrimCHeap()
{
#ifdef __GLIBC__
    (void)malloc_trim(0);
#endif
}

uint64_t HostMemBackend::GetArenaDirtyPages()
{
    std::lock_guard<std::mutex> lock(g_arenas.mutex);
    return g_arenas.dirtyPages;
}

uint32_t HostMemBackend::GetArenaCount()
{
    std::lock_guard<std::mutex> lock(g_arenas.mutex);
    return g_arenas.count;
}

uint64_t HostMemBackend::GetArenaPagesInUse()
{
    std::lock_guard<std::mutex> lock(g_arenas.mutex);
    return g_arenas.pagesInUse;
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
