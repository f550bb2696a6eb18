// Pipeline layouts: for each descriptor set, where every binding's
// descriptors lie in set memory and which driver-side records the shader
// compiler must know of, plus the numbering of the dynamic buffer
// descriptors over all sets.  Everything a pipeline layout answers is copied
// from its set layouts when it is made, so the set layouts may be destroyed
// while it lives; the set-layout references it keeps are for the driver's
// own layouts, which it owns.
#ifndef UMD_VULKAN_RESOURCE_PIPELINE_LAYOUT_H
#define UMD_VULKAN_RESOURCE_PIPELINE_LAYOUT_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/common/ref_count_obj.h"

namespace Core {

class DescriptorSetLayout;

// The device reports this many bound descriptor sets.
constexpr uint32_t MAX_PIPELINE_LAYOUT_SETS = 6;
// Bits of one set's dynamic-offset base in the packed table.
constexpr uint32_t PACKED_DYN_OFFSET_BITS = 4;

struct PushConstantRange {
    uint32_t stageFlags;
    uint32_t offset;
    uint32_t size;
};

struct PipelineLayoutCreateInfo {
    uint32_t flags;
    uint32_t setLayoutCount;
    const DescriptorSetLayout* const* setLayouts;
    // Carried as the application gave them; push constants always go to the
    // command buffer's 256-byte block, so the layout does not keep them.
    uint32_t pushConstantRangeCount;
    const PushConstantRange* pushConstantRanges;
};

// What one set of the layout tells the compiler. The arrays are one host
// block of 9 × bindingEntryCount words (see InitPipelineLayoutSet).
struct PipelineLayoutSetInfo {
    uint32_t* bindingMemoryLocations;
    uint32_t* separateLocations;
    uint32_t* canUpdateAfterBinds;
    uint32_t* regionIndexs;
    uint32_t textureExtraLocation;
    uint32_t imageExtraLocation;
    uint32_t defaultSamplerLocation;
    uint32_t* yuvSamplerPlaneNums;
    uint32_t* yuvSamplerSwizzles;  // four per binding entry: R G B A
    uint32_t bindingEntryCount;
};

class PipelineLayoutCommon {
public:
    explicit PipelineLayoutCommon(const HostMemAllocator& allocator);
    ~PipelineLayoutCommon();
    PipelineLayoutCommon(const PipelineLayoutCommon&) = delete;
    PipelineLayoutCommon& operator=(const PipelineLayoutCommon&) = delete;

    // 0; 2 when a set's arrays cannot be allocated (the sets before it stay
    // filled for the destructor) or when a set's dynamic-offset base does
    // not fit the packed table; 3 for more than six sets.
    ErrorCode Init(const PipelineLayoutCreateInfo* info);
    ErrorCode InitPipelineLayoutSet(const DescriptorSetLayout* layout, uint32_t set, uint32_t entryCount);

    uint32_t GetSetLayoutBindingCount(uint32_t set) const { return Set(set).bindingEntryCount; }
    const uint32_t* GetSetLayoutBindingMemoryLocations(uint32_t set) const { return Set(set).bindingMemoryLocations; }
    const uint32_t* GetSetLayoutSeparateLocations(uint32_t set) const { return Set(set).separateLocations; }
    const uint32_t* GetCanUpdateAfterBinds(uint32_t set) const { return Set(set).canUpdateAfterBinds; }
    const uint32_t* GetSetLayoutRegionIndexs(uint32_t set) const { return Set(set).regionIndexs; }
    const uint32_t* GetSetLayoutYuvSamplerPlaneNums(uint32_t set) const { return Set(set).yuvSamplerPlaneNums; }
    const uint32_t* GetSetLayoutYuvSamplerSwizzles(uint32_t set) const { return Set(set).yuvSamplerSwizzles; }
    uint32_t GetSetLayoutDefaultSamplerLocations(uint32_t set) const { return Set(set).defaultSamplerLocation; }
    uint32_t GetSetLayoutTextureExtraLocation(uint32_t set) const { return Set(set).textureExtraLocation; }
    uint32_t GetSetLayoutImageExtraLocation(uint32_t set) const { return Set(set).imageExtraLocation; }

    uint32_t GetSetLayoutCount() const { return m_setLayoutCount; }
    // Null for a set without bindings, and for any set of an application's
    // layout once the application destroyed that set layout: read it only
    // on layouts the driver made and owns.
    const DescriptorSetLayout* GetDescriptorSetLayout(uint32_t set) const
    {
        return set < MAX_PIPELINE_LAYOUT_SETS ? m_setLayouts[set] : nullptr;
    }
    // Every set layout the create info named, with bindings or without:
    // for an owner that deletes the set layouts it handed over with the
    // layout (GetDescriptorSetLayout leaves the empty ones out).
    const DescriptorSetLayout* GetHeldSetLayout(uint32_t set) const
    {
        return set < MAX_PIPELINE_LAYOUT_SETS ? m_heldSetLayouts[set] : nullptr;
    }
    uint32_t GetDynCount() const { return m_dynCount; }
    uint32_t GetDynOffsetBase(uint32_t set) const { return set < MAX_PIPELINE_LAYOUT_SETS ? m_dynOffsetBase[set] : 0; }
    uint64_t GetPackedDynOffsetTb() const { return m_packedDynOffsetTb; }

private:
    // A set index past the sixth reads as a set without bindings.
    const PipelineLayoutSetInfo& Set(uint32_t set) const
    {
        static constexpr PipelineLayoutSetInfo NONE{};
        return set < MAX_PIPELINE_LAYOUT_SETS ? m_sets[set] : NONE;
    }

    HostMemAllocator m_allocator;
    PipelineLayoutSetInfo m_sets[MAX_PIPELINE_LAYOUT_SETS];
    uint32_t m_setLayoutCount = 0;
    const DescriptorSetLayout* m_setLayouts[MAX_PIPELINE_LAYOUT_SETS] = {};
    const DescriptorSetLayout* m_heldSetLayouts[MAX_PIPELINE_LAYOUT_SETS] = {};
    uint32_t m_dynCount = 0;
    uint32_t m_dynOffsetBase[MAX_PIPELINE_LAYOUT_SETS] = {};
    uint64_t m_packedDynOffsetTb = 0;
};

// The object behind a VkPipelineLayout handle: made with
// RefCountObj<PipelineLayout>::New and given back with ReleaseRefCount.
class PipelineLayout : public PipelineLayoutCommon, public RefCountObj<PipelineLayout> {
public:
    explicit PipelineLayout(const HostMemAllocator& allocator) : PipelineLayoutCommon(allocator) {}
};

}  // namespace Core

#endif
