#include "umd/mmngr/syscache_policy.h"

#include "umd/mmngr/mmngr_pool.h"

namespace Core {

namespace {

using Mmngr::AllocatorParam;
using Mmngr::MemoryInfo;

constexpr uint8_t HEAP = Mmngr::ALLOCATOR_HEAP;
constexpr uint8_t CHAIN = Mmngr::ALLOCATOR_CHAIN;
constexpr uint8_t GROWABLE = Mmngr::ALLOCATOR_GROWABLE;
constexpr uint64_t SC = SYS_CACHE_FLAG;
constexpr uint64_t SCR = SYS_CACHE_FLAG | SYS_CACHE_RESOURCE_FLAG;

// Rows of the device types 18-27, in type order: kind, index, {type,
// properties, flags}, map mode, order, element size.
const AllocatorParam DEV_SYS_CACHE_ROWS[10] = {
    {HEAP, 0, MemoryInfo{18, 3, 0xb7 | SC}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{19, 3, 0xd7 | SC}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{20, 3, 0xb3 | SC}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{21, 2, 0xb0 | SC}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{22, 2, 0xb3 | SCR}, 3, 12, 0},
    {HEAP, 0, MemoryInfo{23, 2, 0xb7 | SCR}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{24, 2, 0xb3 | SCR}, 3, 12, 0},
    {HEAP, 0, MemoryInfo{25, 2, 0xb7 | SCR}, 7, 12, 0},
    {GROWABLE, 0, MemoryInfo{26, 2, 0x1b0 | SCR}, 0, 0, 0},
    {GROWABLE, 0, MemoryInfo{27, 2, 0x1b0 | SCR}, 0, 0, 0},
};

// Rows of the command types 39-43, in type order.
const AllocatorParam CMD_SYS_CACHE_ROWS[5] = {
    {CHAIN, 0, MemoryInfo{39, 3, 0xb0 | SC}, 7, 12, 0},
    {CHAIN, 0, MemoryInfo{40, 3, 0xb7 | SC}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{41, 2, 0xb0 | SC}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{42, 2, 0x30 | SC}, 7, 12, 0},
    {GROWABLE, 0, MemoryInfo{43, 2, 0x1b0 | SC}, 0, 0, 0},
};

}  // namespace

uint8_t SysCachePolicyInternal::GetCmdSysCacheTypeAllocatorAlgo(DevMemTypes t)
{
    if (IsCmdSysCacheMemType(t)) {
        if (IsMemTypeOfClass(t, DEV_MEM_CLASS_CMD_CHAIN)) {
            return CHAIN;
        }
        if (IsMemTypeOfClass(t, DEV_MEM_CLASS_CMD_HEAP)) {
            return HEAP;
        }
    }
    return GROWABLE;
}

DevMemTypes SysCachePolicyInternal::GetOrigNonScMemType(DevMemTypes t)
{
    return DevMemOrdinaryType(t);
}

const Mmngr::AllocatorParam* SysCachePolicyInternal::GetDevSysCacheAllocatorParam()
{
    return DEV_SYS_CACHE_ROWS;
}

const Mmngr::AllocatorParam* SysCachePolicyInternal::GetCmdSysCacheAllocatorParam()
{
    return CMD_SYS_CACHE_ROWS;
}

}  // namespace Core
