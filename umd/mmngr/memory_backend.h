// The sources of memory regions: kernel memory through the base context's
// memory commands, and process memory as anonymous mappings.  The region
// context reads each backend's fixed capabilities before an optional step.
#ifndef UMD_MMNGR_MEMORY_BACKEND_H
#define UMD_MMNGR_MEMORY_BACKEND_H

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "umd/mmngr/mmngr_types.h"

namespace Base {
class BaseContext;
class BaseMemory;
}

namespace Mmngr {

struct BackendAddr {
    uint64_t baseAddr = 0;
    uint64_t auxAddr = 0;
};

// Source of the memory descriptors behind protected allocations; this
// system has none to give, so protected allocations fail.
class ProtectMemBackend {
public:
    uint32_t GetMemoryType() const { return 0; }
    int* AllocMemory(uint64_t& size, uint32_t& count)
    {
        (void)size;
        count = 0;
        return nullptr;
    }
    void FreeMemory(int* descriptors, uint32_t count)
    {
        (void)descriptors;
        (void)count;
    }
};

class DevMemBackend {
public:
    static constexpr bool SUPPORT_GROWABLE = true;
    static constexpr bool SUPPORT_BYPASS = true;
    static constexpr bool SUPPORT_MAP = true;
    static constexpr bool SUPPORT_IMPORT = true;
    static constexpr bool SUPPORT_CACHE_MAINTENANCE = true;
    static constexpr uint32_t COHERENCE_UNIT_LOG2 = 6;
    static constexpr bool IS_HOST_CONTEXT = false;
    static constexpr bool IS_DEVICE_CONTEXT = true;

    // A memory-command object (a kernel context's memory side) carries out
    // every operation; the context it belongs to, when there is one, is only
    // handed on: the memory manager sits below the contexts.
    explicit DevMemBackend(Base::BaseMemory* memory, Base::BaseContext* context = nullptr)
        : m_memory(memory), m_context(context)
    {
    }

    // Non-zero result = failure; on success addr holds the delivered pair.
    ErrorCode AllocMemory(uint8_t properties, uint64_t flags, uint64_t committedPages, uint64_t reservedPages,
                          BackendAddr& addr);
    void FreeMemory(uint64_t baseAddr, uint64_t reservedPages);
    ErrorCode ImportMemory(const int* descriptors, uint32_t count, uint64_t flags, uint64_t pages,
                           BackendAddr& addr);
    void* MapMemory(uint64_t gpuAddr, uint64_t pages, uint64_t mapFlags);
    ErrorCode UnmapMemory(void* cpuAddr, uint64_t pages);
    // Physical pages behind the region at baseAddr.
    ErrorCode QueryPhyPages(uint64_t baseAddr, uint64_t& pages);
    void SyncMemory(uint64_t cpuAddr, uint64_t size, uint64_t operation);
    ErrorCode BindSparseMemory(uint64_t sparse, uint64_t backing, uint64_t pages);
    ErrorCode UnbindSparseMemory(uint64_t gpuAddr, uint64_t pages);
    ErrorCode ChangeMemoryAttribute(uint64_t gpuAddr, uint64_t attribute);
    ErrorCode ChangePGIDAttribute(uint32_t first, uint32_t second);
    // The attribute flags the kernel keeps for the allocation at gpuAddr,
    // asked for with `requested`: the kernel may keep others than the ones
    // asked for, and its word decides, among others, whether the CPU caches
    // need maintenance.  The requested flags when the kernel does not
    // answer.  The kernel answers alike for every allocation of one set of
    // flags, so KernelFlags asks about each set once; an import's answer
    // depends on the buffer, so ImportedKernelFlags asks every time.
    uint64_t KernelFlags(uint64_t requested, uint64_t gpuAddr);
    uint64_t ImportedKernelFlags(uint64_t requested, uint64_t gpuAddr) const;
    Base::BaseContext* GetBaseContext() const { return m_context; }
    Base::BaseMemory* GetBaseMemory() const { return m_memory; }
    ProtectMemBackend& GetProtectBackend() { return m_protect; }

private:
    // The kernel's flags for the allocation at gpuAddr; false, flags
    // untouched, when it does not answer.
    bool AskKernelFlags(uint64_t gpuAddr, uint64_t& flags) const;
    // The memory types use a few sets of flags; past this many, the kernel
    // is asked at every allocation of a new set.
    static constexpr uint32_t KERNEL_FLAGS_KEPT = 32;
    struct KernelFlagsEntry {
        uint64_t requested;
        uint64_t kept;
    };

    Base::BaseMemory* m_memory;
    Base::BaseContext* m_context;
    ProtectMemBackend m_protect;
    std::mutex m_kernelFlagsLock;
    uint32_t m_kernelFlagsCount = 0;
    KernelFlagsEntry m_kernelFlags[KERNEL_FLAGS_KEPT] = {};
};

// Pages of one host arena mapping (the first holds its bookkeeping) and the
// longest run taken from arenas.
constexpr uint64_t HOST_ARENA_PAGES = 1024;
constexpr uint64_t HOST_ARENA_MAX_RUN = 256;

class HostMemBackend {
public:
    static constexpr bool SUPPORT_GROWABLE = false;
    static constexpr bool SUPPORT_BYPASS = false;
    static constexpr bool SUPPORT_MAP = false;
    static constexpr bool SUPPORT_IMPORT = false;
    static constexpr bool SUPPORT_CACHE_MAINTENANCE = false;
    static constexpr uint32_t COHERENCE_UNIT_LOG2 = 0;
    static constexpr bool IS_HOST_CONTEXT = true;
    static constexpr bool IS_DEVICE_CONTEXT = false;

    // committedPages pages of private read-write memory.  Runs of up to
    // HOST_ARENA_MAX_RUN pages are carved out of larger shared mappings
    // (arenas), each given back whole some time after its last run is freed
    // (see AgeEmptyArenas), its pages to the system and its addresses kept
    // for the next arena until the host context goes idle (see
    // TrimArenas) or a bound is passed: a mapping per small region would
    // cost a system call each way, and an unmap in a threaded process a TLB
    // shoot-down on every CPU.  Larger runs get a mapping of their own.  The
    // arena state is process-wide and outlives the backend object, as
    // regions are freed into it during teardown.
    ErrorCode AllocMemory(uint8_t properties, uint64_t flags, uint64_t committedPages, uint64_t reservedPages,
                          BackendAddr& addr);
    void FreeMemory(uint64_t baseAddr, uint64_t reservedPages);
    // Gives the system back the arenas' free pages that are still resident
    // (a freed run keeps its pages for the next run until then); returns
    // the pages given back.  Emptied arenas are given back, and the
    // addresses of arenas given back before are unmapped.  The purge thread
    // calls it once its context is idle.
    static uint64_t TrimArenas();
    // The library's unload (an unload hook runs it, after the static
    // objects are gone): every arena with no run handed out, every address
    // kept for the next arenas and, once no arena is left, the address
    // bitmap go back to the system.  Arenas still holding runs stay where
    // they are (at process exit a thread may still use them).
    static void ReleaseAtUnload();
    // One age pass (the host context's purge runs one per pass): gives back
    // the emptied arenas kept since before the last pass; returns how many.
    static uint32_t AgeEmptyArenas();
    // Gives back emptied arenas until those kept are within the bound
    // (PURGE_PROMPT_BYTES of them); returns how many.  A free that goes
    // beyond the bound leaves the excess resident: the host context's purge
    // thread runs this when it wakes and at the start of every pass, and
    // the context's frees run it themselves while no such thread runs.
    static uint32_t ReleaseArenasBeyondBound();
    static bool KeptArenasBeyondBound();
    // Emptied arenas kept, their pages resident, for the next runs.
    static uint32_t GetKeptArenaCount();
    // Arenas given back whose addresses wait for the next arenas (for
    // tests).
    static uint32_t GetRetiredArenaCount();
    // For tests: while held, neither age passes nor trims nor the bound
    // give back a kept arena or any page, and no trim unmaps the addresses
    // of arenas given back (the purge thread of a host context may run
    // them all at any time).  Setting a hold waits for the walks that
    // began before it.
    static void HoldKeptArenas(bool hold);
    // For tests: as HoldKeptArenas, but emptied arenas beyond the bound
    // still go back, so that a test can tell that way from the others.
    static void HoldAgedArenas(bool hold);
    // For tests: while held, no trim unmaps the addresses of arenas given
    // back; arenas are given back as before.  Setting it waits as
    // HoldKeptArenas does.
    static void HoldRetiredArenas(bool hold);
    // Whether addr lies in an arena of the lists, kept or holding runs (for
    // tests).
    static bool InListedArena(uint64_t addr);
    // Whether addr lies in a kept arena: listed, with no run handed out
    // (for tests).
    static bool InKeptArena(uint64_t addr);
    static uint64_t GetArenaDirtyPages();
    // Has the C heap give back the free pages of all its arenas, which the
    // host context's own records leave behind when they are freed (see the
    // purge's idle pass).
    static void TrimCHeap();
    // Arenas holding runs at present, and pages handed out of them (for
    // tests).
    static uint32_t GetArenaCount();
    static uint64_t GetArenaPagesInUse();
    ErrorCode ImportMemory(const int*, uint32_t, uint64_t, uint64_t, BackendAddr&) { return EC_FAILURE; }
    void* MapMemory(uint64_t, uint64_t, uint64_t) { return nullptr; }
    ErrorCode UnmapMemory(void*, uint64_t) { return EC_FAILURE; }
    ErrorCode QueryPhyPages(uint64_t, uint64_t&) { return EC_FAILURE; }
    void SyncMemory(uint64_t, uint64_t, uint64_t) {}
    ErrorCode BindSparseMemory(uint64_t, uint64_t, uint64_t) { return EC_FAILURE; }
    ErrorCode UnbindSparseMemory(uint64_t, uint64_t) { return EC_FAILURE; }
    ErrorCode ChangeMemoryAttribute(uint64_t, uint64_t) { return EC_FAILURE; }
    ErrorCode ChangePGIDAttribute(uint32_t, uint32_t) { return EC_FAILURE; }
    Base::BaseContext* GetBaseContext() const { return nullptr; }
};

// The process's host backend; null when it cannot be created.
HostMemBackend* GetHostMemBackend();

// Entry points of a memory registry, in the registry's order; each takes
// the registry first.
struct PointerFunction {
    void (*createAllocator)(void*, uint64_t, void**) = nullptr;
    void (*destroyAllocator)(void*, uint64_t) = nullptr;
    void (*allocateMemory)(void*, uint64_t, uint64_t, uint64_t) = nullptr;
    void (*freeMemory)(void*, uint64_t, uint64_t) = nullptr;
    void (*mapMemory)(void*, uint64_t, uint64_t) = nullptr;
    void (*unmapMemory)(void*, uint64_t, uint64_t, int32_t) = nullptr;
    void (*printRecords)(void*) = nullptr;
};

struct RegisterType {
    std::mutex mutex;
    std::unordered_map<void*, void*> ptrMap;
    std::unordered_map<void*, PointerFunction> hookMap;
    ~RegisterType()
    {
        hookMap.clear();
        ptrMap.clear();
    }
};

std::mutex& GetRegisterMutex();
std::unordered_map<void*, void*>& GetRegisterPtrMap();
std::unordered_map<void*, PointerFunction>& GetRegisterHookMap();
// Records key -> registry and key -> hooks; an existing key keeps its entries.
void Register(void* key, void* registry, const PointerFunction& hooks);

}  // namespace Mmngr

#endif
