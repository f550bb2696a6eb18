// Vocabulary shared by the device-memory and command-memory allocators and
// the objects they make: memory-type numbers, their classes, and the
// optional information a caller gives with a device allocation.
#ifndef UMD_MMNGR_DEV_MEM_TYPES_H
#define UMD_MMNGR_DEV_MEM_TYPES_H

#include <cstdint>

namespace Core {

class HostMemAllocator;

// Memory-type number: 0-27 device memory, 28 the kernel interface's
// semaphore blocks, 29 imported memory, 30-43 command memory.
using DevMemTypes = uint32_t;

// Every memory type, by what it is.  "CPU-written" memory is mapped for
// CPU writes only; "same address" memory is mapped where the GPU sees it.
//
// Device memory.  vkAllocateMemory's indexes 0-4 select COHERENT, CACHED,
// LARGE_PAGE, LAZY and PROTECTED.
constexpr DevMemTypes DEV_MEM_TYPE_COHERENT = 0;           // CPU-visible, coherent
constexpr DevMemTypes DEV_MEM_TYPE_CACHED = 1;             // CPU-visible, CPU-cached
constexpr DevMemTypes DEV_MEM_TYPE_CACHED_ALT = 2;         // CACHED's row again; nothing asks for it
constexpr DevMemTypes DEV_MEM_TYPE_LARGE_PAGE = 3;         // CPU-visible, in 2 MiB regions
constexpr DevMemTypes DEV_MEM_TYPE_INTERNAL = 4;           // the driver's records, CPU-cached, same address
constexpr DevMemTypes DEV_MEM_TYPE_SHADER_CODE = 5;        // shader instructions
constexpr DevMemTypes DEV_MEM_TYPE_INTERNAL_COHERENT = 6;  // the driver's tables and counters
constexpr DevMemTypes DEV_MEM_TYPE_INTERNAL_UNCACHED = 7;  // what the GPU writes for the CPU, same address
constexpr DevMemTypes DEV_MEM_TYPE_INTERNAL_GPU_ONLY = 8;  // never mapped for the CPU: thread storage
constexpr DevMemTypes DEV_MEM_TYPE_COHERENT_ALT = 9;       // COHERENT's row again; nothing asks for it
constexpr DevMemTypes DEV_MEM_TYPE_UNCACHED = 10;          // CPU-visible, not cached
constexpr DevMemTypes DEV_MEM_TYPE_GPU_WRITTEN = 11;       // buffers the GPU fills for the CPU
constexpr DevMemTypes DEV_MEM_TYPE_LAZY = 12;              // growable, backed on first use
constexpr DevMemTypes DEV_MEM_TYPE_GROWABLE = 13;
constexpr DevMemTypes DEV_MEM_TYPE_SPARSE = 14;            // whole regions: sparse reservations
constexpr DevMemTypes DEV_MEM_TYPE_SPARSE_ALT = 15;
constexpr DevMemTypes DEV_MEM_TYPE_REPLAY = 16;            // placed at a capture-replay address
constexpr DevMemTypes DEV_MEM_TYPE_PROTECTED = 17;
// The system-cache variants; each row below names its ordinary type.
constexpr DevMemTypes DEV_MEM_TYPE_SC_INTERNAL = 18;
constexpr DevMemTypes DEV_MEM_TYPE_SC_SHADER_CODE = 19;
constexpr DevMemTypes DEV_MEM_TYPE_SC_INTERNAL_COHERENT = 20;
constexpr DevMemTypes DEV_MEM_TYPE_SC_INTERNAL_GPU_ONLY = 21;
constexpr DevMemTypes DEV_MEM_TYPE_SC_COHERENT = 22;
constexpr DevMemTypes DEV_MEM_TYPE_SC_CACHED = 23;
constexpr DevMemTypes DEV_MEM_TYPE_SC_COHERENT_ALT = 24;
constexpr DevMemTypes DEV_MEM_TYPE_SC_CACHED_ALT = 25;
constexpr DevMemTypes DEV_MEM_TYPE_SC_LAZY = 26;
constexpr DevMemTypes DEV_MEM_TYPE_SC_LAZY_ALT = 27;
constexpr DevMemTypes DEV_MEM_TYPE_DEVICE_COUNT = 28;
// No device-memory row: the kernel interface's semaphore blocks, and
// imported memory.
constexpr DevMemTypes DEV_MEM_TYPE_SEMAPHORE = 28;
constexpr DevMemTypes DEV_MEM_TYPE_EXTERNAL = 29;
// Command memory.  Chains hand out bump-pointer blocks, heaps handles.
constexpr DevMemTypes DEV_MEM_TYPE_CMD_SMALL = 30;         // small-page chain, CPU-written
constexpr DevMemTypes DEV_MEM_TYPE_CMD_SAME_VA = 31;       // small-page chain, CPU-cached, same address
constexpr DevMemTypes DEV_MEM_TYPE_CMD_LIST = 32;          // chain, CPU-written: command lists
constexpr DevMemTypes DEV_MEM_TYPE_CMD_STATE = 33;         // chain, CPU-cached, same address: state blocks
constexpr DevMemTypes DEV_MEM_TYPE_CMD_STORAGE = 34;       // heap, never mapped: thread storage
constexpr DevMemTypes DEV_MEM_TYPE_CMD_GPU_BUFFER = 35;    // heap, never mapped: buffers only the GPU reads
constexpr DevMemTypes DEV_MEM_TYPE_CMD_MAPPED = 36;        // heap, CPU-visible
constexpr DevMemTypes DEV_MEM_TYPE_CMD_PROTECTED = 37;     // heap, protected
constexpr DevMemTypes DEV_MEM_TYPE_CMD_GROWABLE = 38;
constexpr DevMemTypes DEV_MEM_TYPE_CMD_SC_SMALL = 39;
constexpr DevMemTypes DEV_MEM_TYPE_CMD_SC_SAME_VA = 40;
constexpr DevMemTypes DEV_MEM_TYPE_CMD_SC_STORAGE = 41;
constexpr DevMemTypes DEV_MEM_TYPE_CMD_SC_GPU_BUFFER = 42;
constexpr DevMemTypes DEV_MEM_TYPE_CMD_SC_GROWABLE = 43;
constexpr DevMemTypes DEV_MEM_TYPE_CMD_FIRST = DEV_MEM_TYPE_CMD_SMALL;
constexpr DevMemTypes DEV_MEM_TYPE_CMD_COUNT = 14;

// The types vkAllocateMemory's memory type indexes select.
constexpr DevMemTypes DEV_MEM_TYPE_OF_INDEX[] = {DEV_MEM_TYPE_COHERENT, DEV_MEM_TYPE_CACHED, DEV_MEM_TYPE_LARGE_PAGE,
                                                 DEV_MEM_TYPE_LAZY, DEV_MEM_TYPE_PROTECTED};
constexpr uint32_t DEV_MEM_TYPE_INDEX_COUNT = sizeof(DEV_MEM_TYPE_OF_INDEX) / sizeof(DEV_MEM_TYPE_OF_INDEX[0]);

// The memory-type-bits bit of the index that selects type t; a type no
// index selects answers index 0's.
constexpr uint32_t DevMemTypeIndexBit(DevMemTypes t)
{
    for (uint32_t i = 0; i < DEV_MEM_TYPE_INDEX_COUNT; ++i) {
        if (DEV_MEM_TYPE_OF_INDEX[i] == t) {
            return 1U << i;
        }
    }
    return 1U;
}

// Classes of memory types: each type's row in the table below holds the
// classes it belongs to, and every class question about a type is answered
// from that row.
enum DevMemClass : uint16_t {
    DEV_MEM_CLASS_GROWABLE = 1u << 0,
    DEV_MEM_CLASS_SPARSE = 1u << 1,
    DEV_MEM_CLASS_REPLAY = 1u << 2,
    DEV_MEM_CLASS_PROTECTED = 1u << 3,
    DEV_MEM_CLASS_EXTERNAL = 1u << 4,
    DEV_MEM_CLASS_INTERNAL_SC = 1u << 5,
    DEV_MEM_CLASS_RESOURCE_SC = 1u << 6,
    DEV_MEM_CLASS_CMD_SC = 1u << 7,
    // The device-memory allocator's own coherent types.
    DEV_MEM_CLASS_COHERENT = 1u << 8,
    // Application memory whose backing is made on first use.
    DEV_MEM_CLASS_DEFERRED = 1u << 9,
    // Command memory served by a chain or a heap allocator (the growable
    // command types are growable).
    DEV_MEM_CLASS_CMD_CHAIN = 1u << 10,
    DEV_MEM_CLASS_CMD_HEAP = 1u << 11,
    // Regions the region context never hoards.
    DEV_MEM_CLASS_UNHOARDED = 1u << 12,
    // Command types whose small regions are cut from shared bulk regions.
    DEV_MEM_CLASS_SMALL_PAGE = 1u << 13,
};

constexpr uint16_t DEV_MEM_CLASS_SYS_CACHE =
    DEV_MEM_CLASS_INTERNAL_SC | DEV_MEM_CLASS_RESOURCE_SC | DEV_MEM_CLASS_CMD_SC;

// One row per memory type, in type order: its classes and, for a
// system-cache type, the ordinary type it is a variant of (every other type
// names itself).
struct DevMemTypeRow {
    DevMemTypes type;
    uint16_t classes;
    DevMemTypes ordinaryType;
};

constexpr DevMemTypes DEV_MEM_TYPE_TOTAL = 44;

constexpr DevMemTypeRow DEV_MEM_TYPE_ROWS[DEV_MEM_TYPE_TOTAL] = {
    {DEV_MEM_TYPE_COHERENT, DEV_MEM_CLASS_COHERENT | DEV_MEM_CLASS_DEFERRED, DEV_MEM_TYPE_COHERENT},
    {DEV_MEM_TYPE_CACHED, DEV_MEM_CLASS_DEFERRED, DEV_MEM_TYPE_CACHED},
    {DEV_MEM_TYPE_CACHED_ALT, 0, DEV_MEM_TYPE_CACHED_ALT},
    {DEV_MEM_TYPE_LARGE_PAGE, DEV_MEM_CLASS_DEFERRED, DEV_MEM_TYPE_LARGE_PAGE},
    {DEV_MEM_TYPE_INTERNAL, 0, DEV_MEM_TYPE_INTERNAL},
    {DEV_MEM_TYPE_SHADER_CODE, 0, DEV_MEM_TYPE_SHADER_CODE},
    {DEV_MEM_TYPE_INTERNAL_COHERENT, DEV_MEM_CLASS_COHERENT, DEV_MEM_TYPE_INTERNAL_COHERENT},
    {DEV_MEM_TYPE_INTERNAL_UNCACHED, 0, DEV_MEM_TYPE_INTERNAL_UNCACHED},
    {DEV_MEM_TYPE_INTERNAL_GPU_ONLY, 0, DEV_MEM_TYPE_INTERNAL_GPU_ONLY},
    {DEV_MEM_TYPE_COHERENT_ALT, 0, DEV_MEM_TYPE_COHERENT_ALT},
    {DEV_MEM_TYPE_UNCACHED, 0, DEV_MEM_TYPE_UNCACHED},
    {DEV_MEM_TYPE_GPU_WRITTEN, 0, DEV_MEM_TYPE_GPU_WRITTEN},
    {DEV_MEM_TYPE_LAZY, DEV_MEM_CLASS_GROWABLE | DEV_MEM_CLASS_DEFERRED, DEV_MEM_TYPE_LAZY},
    {DEV_MEM_TYPE_GROWABLE, DEV_MEM_CLASS_GROWABLE, DEV_MEM_TYPE_GROWABLE},
    {DEV_MEM_TYPE_SPARSE, DEV_MEM_CLASS_SPARSE | DEV_MEM_CLASS_UNHOARDED, DEV_MEM_TYPE_SPARSE},
    {DEV_MEM_TYPE_SPARSE_ALT, DEV_MEM_CLASS_SPARSE | DEV_MEM_CLASS_UNHOARDED, DEV_MEM_TYPE_SPARSE_ALT},
    {DEV_MEM_TYPE_REPLAY, DEV_MEM_CLASS_REPLAY | DEV_MEM_CLASS_UNHOARDED, DEV_MEM_TYPE_REPLAY},
    {DEV_MEM_TYPE_PROTECTED, DEV_MEM_CLASS_PROTECTED | DEV_MEM_CLASS_UNHOARDED, DEV_MEM_TYPE_PROTECTED},
    {DEV_MEM_TYPE_SC_INTERNAL, DEV_MEM_CLASS_INTERNAL_SC, DEV_MEM_TYPE_INTERNAL},
    {DEV_MEM_TYPE_SC_SHADER_CODE, DEV_MEM_CLASS_INTERNAL_SC, DEV_MEM_TYPE_SHADER_CODE},
    {DEV_MEM_TYPE_SC_INTERNAL_COHERENT, DEV_MEM_CLASS_INTERNAL_SC, DEV_MEM_TYPE_INTERNAL_COHERENT},
    {DEV_MEM_TYPE_SC_INTERNAL_GPU_ONLY, DEV_MEM_CLASS_INTERNAL_SC, DEV_MEM_TYPE_INTERNAL_GPU_ONLY},
    {DEV_MEM_TYPE_SC_COHERENT, DEV_MEM_CLASS_RESOURCE_SC, DEV_MEM_TYPE_COHERENT},
    {DEV_MEM_TYPE_SC_CACHED, DEV_MEM_CLASS_RESOURCE_SC, DEV_MEM_TYPE_CACHED},
    {DEV_MEM_TYPE_SC_COHERENT_ALT, DEV_MEM_CLASS_RESOURCE_SC, DEV_MEM_TYPE_COHERENT},
    {DEV_MEM_TYPE_SC_CACHED_ALT, DEV_MEM_CLASS_RESOURCE_SC, DEV_MEM_TYPE_CACHED},
    {DEV_MEM_TYPE_SC_LAZY, DEV_MEM_CLASS_RESOURCE_SC | DEV_MEM_CLASS_GROWABLE, DEV_MEM_TYPE_LAZY},
    {DEV_MEM_TYPE_SC_LAZY_ALT, DEV_MEM_CLASS_RESOURCE_SC | DEV_MEM_CLASS_GROWABLE, DEV_MEM_TYPE_LAZY},
    {DEV_MEM_TYPE_SEMAPHORE, 0, DEV_MEM_TYPE_SEMAPHORE},
    {DEV_MEM_TYPE_EXTERNAL, DEV_MEM_CLASS_EXTERNAL | DEV_MEM_CLASS_UNHOARDED, DEV_MEM_TYPE_EXTERNAL},
    {DEV_MEM_TYPE_CMD_SMALL, DEV_MEM_CLASS_CMD_CHAIN | DEV_MEM_CLASS_SMALL_PAGE, DEV_MEM_TYPE_CMD_SMALL},
    {DEV_MEM_TYPE_CMD_SAME_VA, DEV_MEM_CLASS_CMD_CHAIN | DEV_MEM_CLASS_SMALL_PAGE, DEV_MEM_TYPE_CMD_SAME_VA},
    {DEV_MEM_TYPE_CMD_LIST, DEV_MEM_CLASS_CMD_CHAIN, DEV_MEM_TYPE_CMD_LIST},
    {DEV_MEM_TYPE_CMD_STATE, DEV_MEM_CLASS_CMD_CHAIN, DEV_MEM_TYPE_CMD_STATE},
    {DEV_MEM_TYPE_CMD_STORAGE, DEV_MEM_CLASS_CMD_HEAP, DEV_MEM_TYPE_CMD_STORAGE},
    {DEV_MEM_TYPE_CMD_GPU_BUFFER, DEV_MEM_CLASS_CMD_HEAP, DEV_MEM_TYPE_CMD_GPU_BUFFER},
    {DEV_MEM_TYPE_CMD_MAPPED, DEV_MEM_CLASS_CMD_HEAP, DEV_MEM_TYPE_CMD_MAPPED},
    {DEV_MEM_TYPE_CMD_PROTECTED, DEV_MEM_CLASS_CMD_HEAP | DEV_MEM_CLASS_PROTECTED | DEV_MEM_CLASS_UNHOARDED,
     DEV_MEM_TYPE_CMD_PROTECTED},
    {DEV_MEM_TYPE_CMD_GROWABLE, DEV_MEM_CLASS_GROWABLE, DEV_MEM_TYPE_CMD_GROWABLE},
    {DEV_MEM_TYPE_CMD_SC_SMALL, DEV_MEM_CLASS_CMD_SC | DEV_MEM_CLASS_CMD_CHAIN, DEV_MEM_TYPE_CMD_SMALL},
    {DEV_MEM_TYPE_CMD_SC_SAME_VA, DEV_MEM_CLASS_CMD_SC | DEV_MEM_CLASS_CMD_CHAIN, DEV_MEM_TYPE_CMD_SAME_VA},
    {DEV_MEM_TYPE_CMD_SC_STORAGE, DEV_MEM_CLASS_CMD_SC | DEV_MEM_CLASS_CMD_HEAP, DEV_MEM_TYPE_CMD_STORAGE},
    {DEV_MEM_TYPE_CMD_SC_GPU_BUFFER, DEV_MEM_CLASS_CMD_SC | DEV_MEM_CLASS_CMD_HEAP, DEV_MEM_TYPE_CMD_GPU_BUFFER},
    {DEV_MEM_TYPE_CMD_SC_GROWABLE, DEV_MEM_CLASS_CMD_SC | DEV_MEM_CLASS_GROWABLE, DEV_MEM_TYPE_CMD_GROWABLE},
};

constexpr bool DevMemTypeRowsInOrder()
{
    for (DevMemTypes t = 0; t < DEV_MEM_TYPE_TOTAL; ++t) {
        if (DEV_MEM_TYPE_ROWS[t].type != t) {
            return false;
        }
    }
    return true;
}
static_assert(DevMemTypeRowsInOrder());

// The classes of type t; none for a number past the table.
inline uint16_t DevMemTypeClasses(DevMemTypes t)
{
    return t < DEV_MEM_TYPE_TOTAL ? DEV_MEM_TYPE_ROWS[t].classes : 0;
}
// True when t belongs to any of the given classes.
inline bool IsMemTypeOfClass(DevMemTypes t, uint16_t classes)
{
    return (DevMemTypeClasses(t) & classes) != 0;
}
// The ordinary type of a system-cache type; any other number unchanged.
inline DevMemTypes DevMemOrdinaryType(DevMemTypes t)
{
    return t < DEV_MEM_TYPE_TOTAL ? DEV_MEM_TYPE_ROWS[t].ordinaryType : t;
}

inline bool IsGrowableMemType(DevMemTypes t)
{
    return IsMemTypeOfClass(t, DEV_MEM_CLASS_GROWABLE);
}
inline bool IsSparseMemType(DevMemTypes t)
{
    return IsMemTypeOfClass(t, DEV_MEM_CLASS_SPARSE);
}
inline bool IsReplayMemType(DevMemTypes t)
{
    return IsMemTypeOfClass(t, DEV_MEM_CLASS_REPLAY);
}
inline bool IsProtectedMemType(DevMemTypes t)
{
    return IsMemTypeOfClass(t, DEV_MEM_CLASS_PROTECTED);
}
inline bool IsExternalMemType(DevMemTypes t)
{
    return IsMemTypeOfClass(t, DEV_MEM_CLASS_EXTERNAL);
}
// Memory counted in the histogram under the caller's usage; imported
// memory has its own fixed usage.
inline bool IsHistogramCountedMemType(DevMemTypes t)
{
    return !IsMemTypeOfClass(t, DEV_MEM_CLASS_GROWABLE | DEV_MEM_CLASS_SPARSE | DEV_MEM_CLASS_PROTECTED |
                                    DEV_MEM_CLASS_EXTERNAL);
}

// Optional information of a device allocation; callers zero-fill it.
struct DevMemAllocInfo {
    uint8_t replay;
    uint8_t sysCache;
    uint32_t usageType;
    // Placement of a replay allocation; the system-cache calls read its
    // upper 32 bits as the resource kind.
    uint64_t replayAddress;
    uint32_t pgid0;
    uint32_t pgid1;
    HostMemAllocator* hostAllocator;
};

// The allocation information of memory the GPU reaches through the
// system cache; the other fields stay zero.
inline DevMemAllocInfo SysCacheInfo()
{
    DevMemAllocInfo info = {};
    info.sysCache = 1;
    return info;
}

enum DevMemAttrOper : uint32_t {
    DEV_MEM_ATTR_SET = 0,
    DEV_MEM_ATTR_CLEAR = 1,
};

}  // namespace Core

#endif
