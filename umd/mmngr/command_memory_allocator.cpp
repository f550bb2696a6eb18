/*
 * Serves a command buffer's memory from a table of slots, one per command memory type, each backed
 * by a chain, heap or growable allocator on a shared region context. The table is completed by the
 * system-cache policy's rows at load; Init then only classifies the slots, and CreateSlot builds a
 * slot's allocator from its row. Each allocation sets the slot's bit in m_usedSlots, and that mask
 * is what Reset and SyncUsedChains walk. Reset empties the used allocators but keeps them for the
 * next recording, while Destroy tears them down. Init has to come before the first allocation.
 */
#include "umd/mmngr/command_memory_allocator.h"

#include <new>

#include "umd/mmngr/mem_sync.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

namespace Core {

namespace {

using Mmngr::AllocatorParam;
using Mmngr::MemoryInfo;

constexpr uint8_t HEAP = Mmngr::ALLOCATOR_HEAP;
constexpr uint8_t CHAIN = Mmngr::ALLOCATOR_CHAIN;
constexpr uint8_t GROWABLE = Mmngr::ALLOCATOR_GROWABLE;
// Tested against a row's attribute flags: 0xb7 and 0x37 contain this bit, 0xb2 does not.
constexpr uint64_t FLAG_CPU_CACHED = 0x4;

// Rows: kind, index, {type, kernel properties, kernel attribute flags}, map
// mode (unused here), heap granule or minimum segment order.  Rows 39-43
// are the policy's, copied in at load.
AllocatorParam g_cmdAllocatorParam[DEV_MEM_TYPE_CMD_COUNT] = {
    {CHAIN, 0, MemoryInfo{DEV_MEM_TYPE_CMD_SMALL, 3, 0xb2}, 6, 15, 0},
    {CHAIN, 0, MemoryInfo{DEV_MEM_TYPE_CMD_SAME_VA, 3, 0xb7}, 7, 15, 0},
    {CHAIN, 0, MemoryInfo{DEV_MEM_TYPE_CMD_LIST, 3, 0xb2}, 6, 12, 0},
    {CHAIN, 0, MemoryInfo{DEV_MEM_TYPE_CMD_STATE, 3, 0x37}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_CMD_STORAGE, 2, 0xb0}, 0, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_CMD_GPU_BUFFER, 2, 0x30}, 0, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_CMD_MAPPED, 2, 0x33}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_CMD_PROTECTED, 2, 0x2b0}, 0, 12, 0},
    {GROWABLE, 0, MemoryInfo{DEV_MEM_TYPE_CMD_GROWABLE, 2, 0x1b0}, 0, 0, 0},
};

// The initialiser exists for its side effect, running the patch during static initialisation. It
// stands below the table so that the table's own initialisation comes first and cannot overwrite
// the copied rows.
const bool g_cmdAllocatorParamPatched = (PatchCmdAllocatorParam(), true);

}  // namespace

// Mentioning the flag here does not run the patch; it only keeps the constant referenced. The rows
// are shared by every allocator object, so callers get them as const.
const Mmngr::AllocatorParam* GetCmdAllocatorParam()
{
    (void)g_cmdAllocatorParamPatched;
    return g_cmdAllocatorParam;
}

void PatchCmdAllocatorParam()
{
    constexpr uint32_t first = DEV_MEM_TYPE_CMD_SC_SMALL - DEV_MEM_TYPE_CMD_FIRST;
    // The capacity given to memcpy_s runs from the first policy row to the end of the table, so a
    // policy list that is too long is refused instead of being written past the end.
    constexpr uint32_t rows = DEV_MEM_TYPE_CMD_COUNT - first;
    (void)memcpy_s(&g_cmdAllocatorParam[first], rows * sizeof(AllocatorParam),
                   SysCachePolicyInternal::GetCmdSysCacheAllocatorParam(),
                   SysCachePolicyInternal::GetCmdSysCacheAllocatorCount() * sizeof(AllocatorParam));
}

// The region context arrives as an integer and is turned back into a pointer. Nothing here frees
// it, and every allocator made later is constructed on it. The API mode has no effect in this
// constructor.
CommandMemAllocatorCommon::CommandMemAllocatorCommon(uint64_t regionContext, ApiMode apiMode,
                                                     const HostMemAllocator& host)
    : m_subAllocators(), m_regionContext(reinterpret_cast<Context*>(regionContext)), m_host(host), m_allocators()
{
    (void)apiMode;
}

CommandMemAllocatorCommon::~CommandMemAllocatorCommon()
{
    Destroy();
}

// Makes no allocator and so has no failure path; it fills in the masks and reset kinds that the
// allocation, sync and reset paths rely on.
ErrorCode CommandMemAllocatorCommon::Init()
{
    const AllocatorParam* rows = GetCmdAllocatorParam();
    // The reset kind of each slot by its type (the chain and heap classes
    // include the system-cache types the policy gives those algorithms),
    // and the chains whose memory the CPU caches.
    m_syncSlots = CREATION_FAILED;
    m_chainSlots = 0;
    for (uint32_t i = 0; i < SLOT_COUNT; ++i) {
        DevMemTypes type = rows[i].memInfo.memType;
        // The subtraction is unsigned: a type below the first command type wraps to a huge value,
        // so the single compare below rejects types off either end.
        uint32_t slot = type - DEV_MEM_TYPE_CMD_FIRST;
        if (slot >= SLOT_COUNT) {
            continue;
        }
        // This kind comes from the type's class, while CreateAllocator builds by the row's kind.
        // The two must agree for every row, because Reset and AllocGpuMem cast the stored pointer
        // by this value. A type of no class gets 0xff, which Reset skips and AllocGpuMem answers
        // with 0.
        m_resetKinds[slot] = IsChainType(type)      ? CHAIN
                             : IsHeapType(type)     ? HEAP
                             : IsGrowableMemType(type) ? GROWABLE
                                                       : 0xff;
        if (rows[i].kind == CHAIN) {
            m_chainSlots |= 1U << slot;
            if (!IsMemCoherent(type, rows[i].memInfo.flags)) {
                m_syncSlots |= 1U << slot;
            }
        }
    }
    // Nothing is made yet, so nothing needs a reset.
    m_usedSlots = 0;
    m_initialised = true;
    return EC_SUCCESS;
}

// Can run twice, as when an explicit call is followed by the destructor: DestroyAllocator clears
// each pointer, so the second pass finds nothing. Afterwards CreateSlot refuses until Init is
// called again.
void CommandMemAllocatorCommon::Destroy()
{
    const AllocatorParam* rows = GetCmdAllocatorParam();
    for (uint32_t i = 0; i < SLOT_COUNT; ++i) {
        DestroyAllocator(rows[i]);
    }
    m_initialised = false;
}

// The index must be below SLOT_COUNT and its slot still empty, since the row is read without a
// check and CreateAllocator overwrites the stored pointer. A call before Init returns null without
// recording a failure.
void* CommandMemAllocatorCommon::CreateSlot(uint32_t index)
{
    if (!m_initialised) {
        return nullptr;
    }
    const AllocatorParam& row = GetCmdAllocatorParam()[index];
    // The row is found by index but the allocator is stored by type, so a row that does not sit at
    // its own type's position is treated as a failed creation.
    void* allocator = row.memInfo.memType - DEV_MEM_TYPE_CMD_FIRST == index ? CreateAllocator(row) : nullptr;
    if (allocator == nullptr) {
        // The failure shares the mask with the used slots, so it stays on record until the next
        // Reset or Init clears the mask.
        m_usedSlots |= CREATION_FAILED;
    }
    return allocator;
}

void* CommandMemAllocatorCommon::CreateAllocator(const AllocatorParam& row)
{
    uint32_t index = row.memInfo.memType - DEV_MEM_TYPE_CMD_FIRST;
    if (index >= SLOT_COUNT) {
        return nullptr;
    }
    void* allocator = nullptr;
    switch (row.kind) {
        case HEAP:
            allocator = CreateHeapAllocator(row);
            break;
        case CHAIN:
            allocator = CreateChainAllocator(index, row);
            break;
        case GROWABLE:
            allocator = CreateGrowableAllocator(row);
            break;
        default:
            break;
    }
    m_allocators[index] = allocator;
    return allocator;
}

// The object is built in place in host memory, so giving it up takes an explicit destructor call
// and a free; DeinitAllocator does both when Init fails.
void* CommandMemAllocatorCommon::CreateHeapAllocator(const AllocatorParam& row)
{
    void* storage = m_host.Allocate(sizeof(Heap), alignof(Heap));
    if (storage == nullptr) {
        return nullptr;
    }
    Heap* heap = new (storage) Heap(m_regionContext, -1, false);
    if (heap->Init(row.memInfo.memType, row.memInfo.properties, row.memInfo.flags, static_cast<uint32_t>(row.order)) !=
        EC_SUCCESS) {
        DeinitAllocator<HEAP>(heap);
        return nullptr;
    }
    return heap;
}

void* CommandMemAllocatorCommon::CreateChainAllocator(uint32_t index, const AllocatorParam& row)
{
    void* storage = m_host.Allocate(sizeof(Chain), alignof(Chain));
    if (storage == nullptr) {
        return nullptr;
    }
    Chain* chain = new (storage) Chain(m_regionContext);
    // The chain is tied to its slot's entry in m_subAllocators. AllocSameVa and AllocGpuMem pass
    // the same entry to AllocateCommon, so the index must be that of the slot the chain is stored
    // in.
    if (chain->Init(row.memInfo, static_cast<uint32_t>(row.order), true, &m_subAllocators[index]) !=
        EC_SUCCESS) {
        DeinitAllocator<CHAIN>(chain);
        return nullptr;
    }
    return chain;
}

void* CommandMemAllocatorCommon::CreateGrowableAllocator(const AllocatorParam& row)
{
    void* storage = m_host.Allocate(sizeof(Growable), alignof(Growable));
    if (storage == nullptr) {
        return nullptr;
    }
    Growable* growable = new (storage) Growable(m_regionContext, -1);
    if (growable->Init(row.memInfo.memType, row.memInfo.properties, row.memInfo.flags) != EC_SUCCESS) {
        DeinitAllocator<GROWABLE>(growable);
        return nullptr;
    }
    return growable;
}

// The pointer is untyped, so Kind alone selects the destructor and must match the class the
// storage was built as. The pointer must not be null.
template <uint8_t Kind>
void CommandMemAllocatorCommon::DeinitAllocator(void* allocator)
{
    if constexpr (Kind == HEAP) {
        static_cast<Heap*>(allocator)->~Heap();
    } else if constexpr (Kind == CHAIN) {
        static_cast<Chain*>(allocator)->~Chain();
    } else if constexpr (Kind == GROWABLE) {
        static_cast<Growable*>(allocator)->~Growable();
    }
    m_host.Free(allocator);
}

// The template's body is in this file, so these instantiations let code that sees only the
// declaration link against the three kinds.
template void CommandMemAllocatorCommon::DeinitAllocator<HEAP>(void*);
template void CommandMemAllocatorCommon::DeinitAllocator<CHAIN>(void*);
template void CommandMemAllocatorCommon::DeinitAllocator<GROWABLE>(void*);

// Reset and Terminate must come before DeinitAllocator, which ends the object and frees its
// storage. An empty slot is skipped, so slots that were never used cost nothing.
void CommandMemAllocatorCommon::DestroyAllocator(const AllocatorParam& row)
{
    uint32_t index = row.memInfo.memType - DEV_MEM_TYPE_CMD_FIRST;
    if (index >= SLOT_COUNT || m_allocators[index] == nullptr) {
        return;
    }
    void* allocator = m_allocators[index];
    switch (row.kind) {
        case HEAP:
            static_cast<Heap*>(allocator)->Reset();
            static_cast<Heap*>(allocator)->Terminate();
            DeinitAllocator<HEAP>(allocator);
            break;
        case CHAIN:
            static_cast<Chain*>(allocator)->Reset();
            static_cast<Chain*>(allocator)->Terminate();
            DeinitAllocator<CHAIN>(allocator);
            break;
        case GROWABLE:
            static_cast<Growable*>(allocator)->Reset();
            static_cast<Growable*>(allocator)->Terminate();
            DeinitAllocator<GROWABLE>(allocator);
            break;
        default:
            break;
    }
    m_allocators[index] = nullptr;
}

bool CommandMemAllocatorCommon::IsChainType(DevMemTypes type) const
{
    return IsMemTypeOfClass(type, DEV_MEM_CLASS_CMD_CHAIN);
}

bool CommandMemAllocatorCommon::IsHeapType(DevMemTypes type) const
{
    return IsMemTypeOfClass(type, DEV_MEM_CLASS_CMD_HEAP);
}

void CommandMemAllocatorCommon::Reset()
{
    // Every begin of a used command buffer comes here: only the slots
    // handed out since the last reset hold anything (a chain reset puts its
    // segments back once, a heap and a growable allocator return their
    // chunks), and their kinds were classified once, at Init.
    uint32_t used = m_usedSlots;
    m_usedSlots = 0;
    // Takes the lowest set bit each round: a mask of 0b1010 visits slot 1, then slot 3. Slots
    // therefore come before the CREATION_FAILED bit, and leaving the loop there skips none of
    // them.
    for (; used != 0; used &= used - 1) {
        uint32_t i = CtzU64(used);
        if (i >= SLOT_COUNT) {
            break;  // CREATION_FAILED, forgotten with the rest
        }
        void* allocator = m_allocators[i];
        if (allocator == nullptr) {
            continue;
        }
        switch (m_resetKinds[i]) {
            case CHAIN:
                static_cast<Chain*>(allocator)->Reset();
                break;
            case HEAP:
                static_cast<Heap*>(allocator)->Reset();
                break;
            case GROWABLE:
                static_cast<Growable*>(allocator)->Reset();
                break;
            default:
                break;
        }
    }
}

// Memory the CPU does not cache needs no sync; cached memory needs one unless the policy calls its
// type coherent. Flags 0xb2 & 0x4 give 0, so coherent at once, while 0xb7 & 0x4 give 4 and leave
// it to the policy.
bool CommandMemAllocatorCommon::IsMemCoherent(DevMemTypes type, uint64_t flags)
{
    return (flags & FLAG_CPU_CACHED) == 0 || SysCachePolicyInternal::IsMemTypeCoherent(type);
}

// The result says nothing about the syncs themselves: it is false when an allocator could not be
// created, which lets a caller learn here of an earlier failure.
bool CommandMemAllocatorCommon::SyncUsedChains(uint8_t direction)
{
    // Init puts CREATION_FAILED into m_syncSlots too, so it must be masked out or its bit number
    // would index past the slots. The remaining bits belong to rows of kind CHAIN, which makes the
    // cast below valid.
    for (uint32_t mask = m_syncSlots & m_usedSlots & ~CREATION_FAILED; mask != 0; mask &= mask - 1) {
        void* allocator = m_allocators[CtzU64(mask)];
        if (allocator != nullptr) {
            static_cast<Chain*>(allocator)->SyncMem(direction);
        }
    }
    return !CreationFailed();
}

uint32_t CommandMemAllocatorCommon::GrowableAllocate(Mmngr::MemoryHandle& handle, uint8_t index, uint64_t size,
                                                     uint32_t alignment)
{
    (void)alignment;
    if (index >= SLOT_COUNT || GetCmdAllocatorParam()[index].kind != GROWABLE) {
        return EC_FAILURE;
    }
    void* growable = SlotAllocator(index);
    if (growable == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Marked before the attempt, so the next Reset visits the allocator even if this allocation
    // fails.
    m_usedSlots |= 1U << index;
    return static_cast<Growable*>(growable)->Allocate(handle, size, size);
}

// Serves chain slots only; a type without a slot, a slot of another kind or a missing allocator
// gives address 0.
uint64_t CommandMemAllocatorCommon::AllocSameVa(uint64_t size, uint32_t alignment, DevMemTypes type,
                                                const DevMemAllocInfo* info)
{
    int32_t slot = SlotOf(type, info);
    // The slot kinds are the table's, noted at Init.
    if (slot < 0 || (m_chainSlots & (1U << slot)) == 0) {
        return 0;
    }
    void* chain = SlotAllocator(static_cast<uint32_t>(slot));
    if (chain == nullptr) {
        return 0;
    }
    m_usedSlots |= 1U << slot;
    // The chain takes its alignment as a power-of-two exponent: 256 becomes order 8.
    uint32_t order = Utils::Pow2U32CeilLog2(alignment);
    // A bump within the current segment, else once more from a new segment.
    return static_cast<Chain*>(chain)->GetImpl()->AllocateCommon(size, order, m_subAllocators[slot]);
}

// Returns the GPU address, or 0 on any failure. Chains return an address directly, whereas heaps
// and growable allocators fill a handle of which only the address is kept.
uint64_t CommandMemAllocatorCommon::AllocGpuMem(uint64_t size, uint32_t alignment, DevMemTypes type,
                                                const DevMemAllocInfo* info)
{
    int32_t slot = SlotOf(type, info);
    if (slot < 0) {
        return 0;
    }
    void* allocator = SlotAllocator(static_cast<uint32_t>(slot));
    if (allocator == nullptr) {
        return 0;
    }
    m_usedSlots |= 1U << slot;
    // The slot's kind by its type, classified once at Init.
    const uint8_t kind = m_resetKinds[slot];
    if (kind == CHAIN) {
        uint32_t order = Utils::Pow2U32CeilLog2(alignment);
        return static_cast<Chain*>(allocator)->GetImpl()->AllocateCommon(size, order, m_subAllocators[slot]);
    }
    Mmngr::MemoryHandle handle;
    if (kind == HEAP) {
        if (static_cast<Heap*>(allocator)->Allocate(handle, size, Utils::Pow2U32CeilLog2(alignment)) !=
            EC_SUCCESS) {
            return 0;
        }
        return handle.gpuAddr;
    }
    if (kind == GROWABLE) {
        // GrowableAllocate looks the slot up again and checks the kind in its row; setting the
        // used bit a second time changes nothing.
        if (GrowableAllocate(handle, static_cast<uint8_t>(slot), size, alignment) != EC_SUCCESS) {
            return 0;
        }
        return handle.gpuAddr;
    }
    return 0;
}

void* CommandMemAllocatorCommon::Map(uint64_t address, uint64_t offset, uint64_t size, uint64_t mapFlags)
{
    return m_regionContext->MapMemoryRegion(address, offset, size, mapFlags);
}

void CommandMemAllocatorCommon::Unmap(void* address, uint64_t size)
{
    m_regionContext->UnMapMemoryRegion(address, size);
}

void CommandMemAllocatorCommon::SyncToGpu(uint64_t address, uint64_t offset, uint64_t size)
{
    uint64_t start = 0;
    // Without this check a wrapped sum would sync unrelated memory: 0xFFFFFFFFFFFFF000 plus 0x2000
    // would start at 0x1000. The caller gets no error, only the log line.
    if (__builtin_add_overflow(address, offset, &start)) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "The sum of offset and cpu address for syncing to gpu exceeds U64_MAX.");
        return;
    }
    m_regionContext->SyncMemory(start, size, Mmngr::SYNC_TO_MEM);
}

// The counterpart of SyncToGpu for reading back what the GPU wrote, with the same overflow rule.
void CommandMemAllocatorCommon::SyncToCpu(uint64_t address, uint64_t offset, uint64_t size)
{
    uint64_t start = 0;
    if (__builtin_add_overflow(address, offset, &start)) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "The sum of offset and cpu address for syncing to cpu exceeds U64_MAX.");
        return;
    }
    m_regionContext->SyncMemory(start, size, Mmngr::SYNC_TO_CPU);
}

}  // namespace Core
