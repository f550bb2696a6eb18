/*
 * Supplies the constant allocator parameters for system-cache memory types and picks the allocator
 * kind of a command type. The two tables are handed out as bare pointers to their first row, while
 * their lengths are separate constants in the header. The kind lookup asks the type classes and
 * does not read the tables, so a changed kind has to be changed in both.
 */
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
// Carried by the last six device rows; the first four and all command rows have SC alone.
constexpr uint64_t SCR = SYS_CACHE_FLAG | SYS_CACHE_RESOURCE_FLAG;

// Rows of the device types 18-27, in type order: kind, index, {type,
// properties, flags}, map mode, order, element size.
const AllocatorParam DEV_SYS_CACHE_ROWS[10] = {
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_SC_INTERNAL, 3, 0xb7 | SC}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_SC_SHADER_CODE, 3, 0xd7 | SC}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_SC_INTERNAL_COHERENT, 3, 0xb3 | SC}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_SC_INTERNAL_GPU_ONLY, 2, 0xb0 | SC}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_SC_COHERENT, 2, 0xb3 | SCR}, 3, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_SC_CACHED, 2, 0xb7 | SCR}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_SC_COHERENT_ALT, 2, 0xb3 | SCR}, 3, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_SC_CACHED_ALT, 2, 0xb7 | SCR}, 7, 12, 0},
    {GROWABLE, 0, MemoryInfo{DEV_MEM_TYPE_SC_LAZY, 2, 0x1b0 | SCR}, 0, 0, 0},
    {GROWABLE, 0, MemoryInfo{DEV_MEM_TYPE_SC_LAZY_ALT, 2, 0x1b0 | SCR}, 0, 0, 0},
};

// Rows of the command types 39-43, in type order.
const AllocatorParam CMD_SYS_CACHE_ROWS[5] = {
    {CHAIN, 0, MemoryInfo{DEV_MEM_TYPE_CMD_SC_SMALL, 3, 0xb0 | SC}, 7, 12, 0},
    {CHAIN, 0, MemoryInfo{DEV_MEM_TYPE_CMD_SC_SAME_VA, 3, 0xb7 | SC}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_CMD_SC_STORAGE, 2, 0xb0 | SC}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_CMD_SC_GPU_BUFFER, 2, 0x30 | SC}, 7, 12, 0},
    {GROWABLE, 0, MemoryInfo{DEV_MEM_TYPE_CMD_SC_GROWABLE, 2, 0x1b0 | SC}, 0, 0, 0},
};

}  // namespace

// The outer test comes first, so a type outside the command system-cache class gets GROWABLE even
// if it belongs to the chain or heap class.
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

// Rows have static storage, so the caller frees nothing. Type 26 is row 26 - 18 = 8, a growable
// one.
const Mmngr::AllocatorParam* SysCachePolicyInternal::GetDevSysCacheAllocatorParam()
{
    return DEV_SYS_CACHE_ROWS;
}

// Type 41 is row 41 - 39 = 2. Adding a row also means raising the count of 5 in the header.
const Mmngr::AllocatorParam* SysCachePolicyInternal::GetCmdSysCacheAllocatorParam()
{
    return CMD_SYS_CACHE_ROWS;
}

}  // namespace Core
