/*
 * Hands out descriptor sets from the slots of one host array and accounts for the descriptors they
 * use. An allocation pops a slot number, lets the set initialise itself in that slot, compares its
 * counts with what remains and then subtracts them. A free adds the counts back, leaves the device
 * memory with the slot and pushes the number again. The in-use flag of a slot ties the two
 * together: it is set last on allocation and tested before a free changes anything, so a repeated
 * free touches neither the counters nor the stack.
 */
#include "umd/vulkan/resource/descriptor_pool.h"

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

// ---- index allocator ----------------------------------------------------------------

ErrorCode IndexAllocator::Init(const HostMemAllocator& allocator, uint32_t size)
{
    Term(allocator);
    if (size == 0) {
        Reset();
        return EC_SUCCESS;
    }
    m_indices = allocator.NewArray<uint32_t>(size);
    if (m_indices == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_size = size;
    Reset();
    return EC_SUCCESS;
}

void IndexAllocator::Term(const HostMemAllocator& allocator)
{
    if (m_indices != nullptr) {
        allocator.DeleteArray(m_indices, m_size);
        m_indices = nullptr;
    }
    m_size = 0;
    m_allocated = 0;
}

void IndexAllocator::Reset()
{
    for (uint32_t i = 0; i < m_size; ++i) {
        m_indices[i] = i;
    }
    m_allocated = 0;
}

uint32_t IndexAllocator::Allocate()
{
    if (m_allocated >= m_size) {
        return NO_INDEX;
    }
    return m_indices[m_allocated++];
}

void IndexAllocator::Free(uint32_t index)
{
    // With nothing handed out there is no place below the count to give the
    // number back to.
    if (index >= m_size) {
        return;
    }
    if (m_allocated == 0) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Index %u freed while none is handed out.", index);
        return;
    }
    // The number goes to the top of the free part. With 0, 1 and 2 handed out from a size of 3,
    // freeing 0 writes entry 2 and drops the count to 2, so the next Allocate returns 0. A number
    // must not be freed twice, which the pool ensures with m_inUse.
    m_indices[--m_allocated] = index;
}

// ---- pool -------------------------------------------------------------------------

DescriptorPoolCommon::DescriptorPoolCommon(const DevMemAllocator* devMemAllocator, const HostMemAllocator& allocator)
    : m_allocator(allocator), m_devMemAllocator(devMemAllocator)
{
}

DescriptorPoolCommon::~DescriptorPoolCommon()
{
    // Sets still in use give their memory back with the pool, and so do
    // the blocks freed sets left in their slots.
    Reset();
    for (uint32_t i = 0; i < m_maxSets; ++i) {
        m_sets[i].FreeMemHandle();
    }
    if (m_sets != nullptr) {
        m_allocator.DeleteArray(m_sets, m_maxSets);
        m_sets = nullptr;
    }
    m_indexAllocator.Term(m_allocator);
    if (m_inUse != nullptr) {
        m_allocator.DeleteArray(m_inUse, m_maxSets);
        m_inUse = nullptr;
    }
}

ErrorCode DescriptorPoolCommon::Init(const DescriptorPoolCreateInfo* info)
{
    const uint32_t maxSets = info->maxSets;
    if (maxSets != 0) {
        m_sets = m_allocator.NewArray<DescriptorSet>(maxSets);
        if (m_sets == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    // Set only once the array exists: the destructor walks m_maxSets slots, so a failed first
    // allocation must leave it at 0.
    m_maxSets = maxSets;
    if (m_indexAllocator.Init(m_allocator, maxSets) != EC_SUCCESS) {
        m_allocator.DeleteArray(m_sets, m_maxSets);
        m_sets = nullptr;
        m_maxSets = 0;
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (maxSets != 0) {
        m_inUse = m_allocator.NewArray<bool>(maxSets, false);
        if (m_inUse == nullptr) {
            m_allocator.DeleteArray(m_sets, m_maxSets);
            m_sets = nullptr;
            m_indexAllocator.Term(m_allocator);
            m_maxSets = 0;
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    for (uint32_t i = 0; i < info->poolSizeCount && info->poolSizes != nullptr; ++i) {
        const DescriptorPoolSize& size = info->poolSizes[i];
        if (size.type >= DESCRIPTOR_INDEX_COUNT) {
            continue;
        }
        // Entries of the same type add up: sizes of 4 and 6 give a capacity of 10.
        m_capacity[size.type] += size.count;
        // Every inline uniform block size names the same binding maximum.
        if (size.type == DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK) {
            m_inlineBlockBindings = info->maxInlineUniformBlockBindings;
            m_remainingInlineBlockBindings = info->maxInlineUniformBlockBindings;
        }
    }
    for (uint32_t i = 0; i < DESCRIPTOR_INDEX_COUNT; ++i) {
        m_remaining[i] = m_capacity[i];
    }
    return EC_SUCCESS;
}

DescriptorSet* DescriptorPoolCommon::AllocateDescriptorSet(const DescriptorSetLayout& layout, uint32_t variableCount)
{
    const uint32_t slot = m_indexAllocator.Allocate();
    if (slot == NO_INDEX) {
        return nullptr;
    }
    DescriptorSet& set = m_sets[slot];
    if (set.Init(layout, *m_devMemAllocator, &m_allocator, variableCount) == EC_SUCCESS) {
        // The set's counts are known only after its Init, so the check follows the allocation of
        // its memory. A set that does not fit leaves that memory in the slot, and the slot number
        // goes back below.
        if (set.CapacityFits(m_remaining, m_remainingInlineBlockBindings)) {
            set.CapacityReduce(m_remaining, m_remainingInlineBlockBindings);
            set.HoldLayout();
            m_inUse[slot] = true;
            return &set;
        }
        set.KeepMemHandle();
    }
    m_indexAllocator.Free(slot);
    return nullptr;
}

uint32_t DescriptorPoolCommon::GetSlot(const DescriptorSet& set) const
{
    if (m_sets == nullptr || &set < m_sets || &set >= m_sets + m_maxSets) {
        return NO_INDEX;
    }
    return static_cast<uint32_t>(&set - m_sets);
}

void DescriptorPoolCommon::FreeDescriptorSet(DescriptorSet& set)
{
    const uint32_t slot = GetSlot(set);
    if (slot == NO_INDEX || !m_inUse[slot]) {
        return;
    }
    // The counts must be given back first: KeepMemHandle zeroes the set's own counts, and
    // restoring after it would add nothing.
    set.CapacityRestore(m_remaining, m_remainingInlineBlockBindings);
    // The set's block stays in its slot for the slot's next set (it goes
    // back with the pool).
    if (m_devMemAllocator != nullptr) {
        set.KeepMemHandle();
    }
    set.ReleaseLayout();
    m_indexAllocator.Free(slot);
    m_inUse[slot] = false;
}

void DescriptorPoolCommon::Reset()
{
    for (uint32_t i = 0; i < m_maxSets; ++i) {
        FreeDescriptorSet(m_sets[i]);
    }
    // The frees above push numbers in slot order, so the last slot freed would come out first.
    // This restores the order 0, 1, 2 and so on.
    m_indexAllocator.Reset();
    for (uint32_t i = 0; i < DESCRIPTOR_INDEX_COUNT; ++i) {
        m_remaining[i] = m_capacity[i];
    }
    m_remainingInlineBlockBindings = m_inlineBlockBindings;
}

}  // namespace Core
