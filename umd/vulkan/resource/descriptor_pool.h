// Descriptor pools: a fixed array of set slots handed out from a stack of
// free slot numbers, and per-type descriptor counters that every set takes
// from and gives back.  Set memory comes from the device's allocator, one
// block per set; a freed set leaves its block in its slot for the slot's
// next set, and the blocks go back when the pool is destroyed.
#ifndef UMD_VULKAN_RESOURCE_DESCRIPTOR_POOL_H
#define UMD_VULKAN_RESOURCE_DESCRIPTOR_POOL_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/resource/descriptor_set.h"

namespace Core {

class DevMemAllocator;

struct DescriptorPoolSize {
    DescriptorTypeIndex type;
    uint32_t count;
};

struct DescriptorPoolCreateInfo {
    uint32_t flags;
    uint32_t maxSets;
    uint32_t poolSizeCount;
    const DescriptorPoolSize* poolSizes;
    uint32_t maxInlineUniformBlockBindings;
};

// Free slot numbers: entries below the allocated count are handed out, the
// next one is handed out first, and a freed number is the next one out.
class IndexAllocator {
public:
    IndexAllocator() = default;
    IndexAllocator(const IndexAllocator&) = delete;
    IndexAllocator& operator=(const IndexAllocator&) = delete;

    // Frees an earlier array first.  ErrorCode 0, or 2.
    ErrorCode Init(const HostMemAllocator& allocator, uint32_t size);
    void Term(const HostMemAllocator& allocator);
    void Reset();
    // 0xFFFFFFFF when every number is out.
    uint32_t Allocate();
    void Free(uint32_t index);
    uint32_t GetAllocatedCount() const { return m_allocated; }

private:
    uint32_t m_size = 0;
    uint32_t* m_indices = nullptr;
    uint32_t m_allocated = 0;
};

class DescriptorPoolCommon {
public:
    DescriptorPoolCommon(const DevMemAllocator* devMemAllocator, const HostMemAllocator& allocator);
    ~DescriptorPoolCommon();
    DescriptorPoolCommon(const DescriptorPoolCommon&) = delete;
    DescriptorPoolCommon& operator=(const DescriptorPoolCommon&) = delete;

    // ErrorCode 0, or 2 when host memory runs out.
    ErrorCode Init(const DescriptorPoolCreateInfo* info);
    // Null when no slot is free, the set's memory cannot be had or the
    // remaining capacity does not cover the set; the counters are unchanged
    // then.
    DescriptorSet* AllocateDescriptorSet(const DescriptorSetLayout& layout, uint32_t variableCount);
    // A set whose slot is not in use is ignored.
    void FreeDescriptorSet(DescriptorSet& set);
    void Reset();

    const uint32_t (&GetRemaining() const)[DESCRIPTOR_INDEX_COUNT] { return m_remaining; }
    uint32_t GetRemainingInlineUniformBlockBindings() const { return m_remainingInlineBlockBindings; }
    uint32_t GetMaxSets() const { return m_maxSets; }
    // The slot number of a set of this pool, or 0xFFFFFFFF.
    uint32_t GetSlot(const DescriptorSet& set) const;

private:
    HostMemAllocator m_allocator;
    const DevMemAllocator* m_devMemAllocator;
    DescriptorSet* m_sets = nullptr;
    bool* m_inUse = nullptr;
    uint32_t m_maxSets = 0;
    IndexAllocator m_indexAllocator;
    uint32_t m_remaining[DESCRIPTOR_INDEX_COUNT] = {};
    uint32_t m_capacity[DESCRIPTOR_INDEX_COUNT] = {};
    uint32_t m_inlineBlockBindings = 0;
    uint32_t m_remainingInlineBlockBindings = 0;
};

class DescriptorPool : public DescriptorPoolCommon {
public:
    using DescriptorPoolCommon::DescriptorPoolCommon;
};

}  // namespace Core

#endif
