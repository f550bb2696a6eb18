// Vocabulary shared by the device-memory and command-memory allocators and
// the objects they make: memory-type numbers, their classes, and the
// optional information a caller gives with a device allocation.
#ifndef UMD_MMNGR_DEV_MEM_TYPES_H
#define UMD_MMNGR_DEV_MEM_TYPES_H

#include <cstdint>

namespace Core {

class HostMemAllocator;

// The device's API mode; also the histogram channel of its memory.
using ApiMode = uint32_t;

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

inline bool IsGrowableMemType(DevMemTypes t)
{
    return t == 12 || t == 13 || t == 26 || t == 27 || t == 38 || t == 43;
}
inline bool IsSparseMemType(DevMemTypes t)
{
    return t == 14 || t == 15;
}
inline bool IsReplayMemType(DevMemTypes t)
{
    return t == DEV_MEM_TYPE_REPLAY;
}
inline bool IsProtectedMemType(DevMemTypes t)
{
    return t == 17 || t == 37;
}
inline bool IsExternalMemType(DevMemTypes t)
{
    return t == DEV_MEM_TYPE_EXTERNAL;
}
// Memory counted in the histogram under the caller's usage; imported
// memory has its own fixed usage.
inline bool IsHistogramCountedMemType(DevMemTypes t)
{
    return !IsGrowableMemType(t) && !IsSparseMemType(t) && !IsProtectedMemType(t) && !IsExternalMemType(t);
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
