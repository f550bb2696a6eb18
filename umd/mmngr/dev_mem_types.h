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

constexpr DevMemTypes DEV_MEM_TYPE_DEVICE_COUNT = 28;
constexpr DevMemTypes DEV_MEM_TYPE_LAZY = 12;
constexpr DevMemTypes DEV_MEM_TYPE_REPLAY = 16;
constexpr DevMemTypes DEV_MEM_TYPE_PROTECTED = 17;
constexpr DevMemTypes DEV_MEM_TYPE_NONE = 28;
constexpr DevMemTypes DEV_MEM_TYPE_EXTERNAL = 29;
constexpr DevMemTypes DEV_MEM_TYPE_CMD_FIRST = 30;
constexpr DevMemTypes DEV_MEM_TYPE_CMD_COUNT = 14;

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

// One row per memory type: its classes and, for a system-cache type, the
// ordinary type it is a variant of (every other type names itself).
struct DevMemTypeRow {
    uint16_t classes;
    uint8_t ordinaryType;
};

constexpr DevMemTypes DEV_MEM_TYPE_TOTAL = 44;

constexpr DevMemTypeRow DEV_MEM_TYPE_ROWS[DEV_MEM_TYPE_TOTAL] = {
    /*  0 */ {DEV_MEM_CLASS_COHERENT | DEV_MEM_CLASS_DEFERRED, 0},
    /*  1 */ {DEV_MEM_CLASS_DEFERRED, 1},
    /*  2 */ {0, 2},
    /*  3 */ {DEV_MEM_CLASS_DEFERRED, 3},
    /*  4 */ {0, 4},
    /*  5 */ {0, 5},
    /*  6 */ {DEV_MEM_CLASS_COHERENT, 6},
    /*  7 */ {0, 7},
    /*  8 */ {0, 8},
    /*  9 */ {0, 9},
    /* 10 */ {0, 10},
    /* 11 */ {0, 11},
    /* 12 */ {DEV_MEM_CLASS_GROWABLE | DEV_MEM_CLASS_DEFERRED, 12},
    /* 13 */ {DEV_MEM_CLASS_GROWABLE, 13},
    /* 14 */ {DEV_MEM_CLASS_SPARSE | DEV_MEM_CLASS_UNHOARDED, 14},
    /* 15 */ {DEV_MEM_CLASS_SPARSE | DEV_MEM_CLASS_UNHOARDED, 15},
    /* 16 */ {DEV_MEM_CLASS_REPLAY | DEV_MEM_CLASS_UNHOARDED, 16},
    /* 17 */ {DEV_MEM_CLASS_PROTECTED | DEV_MEM_CLASS_UNHOARDED, 17},
    /* 18 */ {DEV_MEM_CLASS_INTERNAL_SC, 4},
    /* 19 */ {DEV_MEM_CLASS_INTERNAL_SC, 5},
    /* 20 */ {DEV_MEM_CLASS_INTERNAL_SC, 6},
    /* 21 */ {DEV_MEM_CLASS_INTERNAL_SC, 8},
    /* 22 */ {DEV_MEM_CLASS_RESOURCE_SC, 0},
    /* 23 */ {DEV_MEM_CLASS_RESOURCE_SC, 1},
    /* 24 */ {DEV_MEM_CLASS_RESOURCE_SC, 0},
    /* 25 */ {DEV_MEM_CLASS_RESOURCE_SC, 1},
    /* 26 */ {DEV_MEM_CLASS_RESOURCE_SC | DEV_MEM_CLASS_GROWABLE, 12},
    /* 27 */ {DEV_MEM_CLASS_RESOURCE_SC | DEV_MEM_CLASS_GROWABLE, 12},
    /* 28 */ {0, 28},
    /* 29 */ {DEV_MEM_CLASS_EXTERNAL | DEV_MEM_CLASS_UNHOARDED, 29},
    /* 30 */ {DEV_MEM_CLASS_CMD_CHAIN | DEV_MEM_CLASS_SMALL_PAGE, 30},
    /* 31 */ {DEV_MEM_CLASS_CMD_CHAIN | DEV_MEM_CLASS_SMALL_PAGE, 31},
    /* 32 */ {DEV_MEM_CLASS_CMD_CHAIN, 32},
    /* 33 */ {DEV_MEM_CLASS_CMD_CHAIN, 33},
    /* 34 */ {DEV_MEM_CLASS_CMD_HEAP, 34},
    /* 35 */ {DEV_MEM_CLASS_CMD_HEAP, 35},
    /* 36 */ {DEV_MEM_CLASS_CMD_HEAP, 36},
    /* 37 */ {DEV_MEM_CLASS_CMD_HEAP | DEV_MEM_CLASS_PROTECTED | DEV_MEM_CLASS_UNHOARDED, 37},
    /* 38 */ {DEV_MEM_CLASS_GROWABLE, 38},
    /* 39 */ {DEV_MEM_CLASS_CMD_SC | DEV_MEM_CLASS_CMD_CHAIN, 30},
    /* 40 */ {DEV_MEM_CLASS_CMD_SC | DEV_MEM_CLASS_CMD_CHAIN, 31},
    /* 41 */ {DEV_MEM_CLASS_CMD_SC | DEV_MEM_CLASS_CMD_HEAP, 34},
    /* 42 */ {DEV_MEM_CLASS_CMD_SC | DEV_MEM_CLASS_CMD_HEAP, 35},
    /* 43 */ {DEV_MEM_CLASS_CMD_SC | DEV_MEM_CLASS_GROWABLE, 38},
};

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

enum DevMemAttrOper : uint32_t {
    DEV_MEM_ATTR_SET = 0,
    DEV_MEM_ATTR_CLEAR = 1,
};

}  // namespace Core

#endif
