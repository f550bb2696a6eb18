// Descriptor-set layouts: a binding table indexed by binding number (plus
// one sampler entry per combined image sampler) and the byte plan of every
// set made from the layout (SetLayout): where each descriptor class's
// region, extra records, extra descriptors and inline uniform data lie.
// A layout never changes after its initialisation; every offset query is
// arithmetic on fields computed then.
#ifndef UMD_VULKAN_RESOURCE_DESCRIPTOR_SET_LAYOUT_H
#define UMD_VULKAN_RESOURCE_DESCRIPTOR_SET_LAYOUT_H

#include <cstdint>

#include "umd/mmngr/dev_mem_types.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/common/ref_count_obj.h"
#include "umd/vulkan/resource/descriptor_types.h"

namespace Core {

class Sampler;
// A program's fixed samplers: a u32 entry count, then 16-byte entries.
struct PureSamplerInfo;

constexpr uint32_t NO_INDEX = 0xFFFFFFFFu;
// Shader kinds are numbered as the shader folder's ShaderKind; layouts keep
// the number, so that both headers can meet in one file.
constexpr uint32_t SHADER_KIND_NONE = 14;

// Per-class descriptor sizes and extra records.
class DescriptorSetLayoutBase {
public:
    static DescriptorType ConvertDescrType(DescriptorTypeIndex type);
    static bool HasExtraDescriptor(DescriptorType type);
    // expanded: the descriptors' extended form (64-byte textures).
    static uint32_t GetDescriptorSize(DescriptorType type, bool expanded);
    static uint32_t GetExtraDescriptorSize(DescriptorType type);
    static uint32_t GetExtraDescriptorAlignment(DescriptorType type);
    // The class whose region carries the extra descriptors (the pointers
    // to the extra areas); also known as GetUsedStoreExtraType.
    static constexpr DescriptorType GetExtraType() { return DESCRIPTOR_TYPE_UNIFORM; }
    static constexpr uint32_t GetAddressAlignment() { return 128; }
};

class DescriptorSetLayoutBinding {
public:
    DescriptorTypeIndex GetType() const { return m_type; }
    void SetType(DescriptorTypeIndex type) { m_type = type; }
    uint32_t GetBindingCount() const { return m_bindingCount; }
    void SetBindingCount(uint32_t count) { m_bindingCount = count; }
    uint32_t GetRegionLocation() const { return m_regionLocation; }
    void SetRegionLocation(uint32_t location) { m_regionLocation = location; }
    uint32_t GetSeparateBindingIndex() const { return m_separateBindingIndex; }
    void SetSeparateBindingIndex(uint32_t index) { m_separateBindingIndex = index; }
    uint32_t GetDynOffsetIndex() const { return m_dynOffsetIndex; }
    void SetDynOffsetIndex(uint32_t index) { m_dynOffsetIndex = index; }
    bool GetCanUpdateAfterBindFlag() const { return m_canUpdateAfterBind; }
    void SetCanUpdateAfterBindFlag(bool flag) { m_canUpdateAfterBind = flag; }
    const Sampler* const* GetImmutableSampler() const { return m_immutableSamplers; }
    uint32_t GetImmuSamplerCount() const { return m_immutableSamplerCount; }
    uint32_t GetInlineUniformBlockoffset() const { return m_inlineUniformBlockOffset; }
    void SetInlineUniformBlockoffset(uint32_t offset) { m_inlineUniformBlockOffset = offset; }
    uint32_t GetPlaneCount() const { return m_planeCount; }
    void SetPlaneCount(uint32_t count) { m_planeCount = count; }
    uint32_t GetPlaneIndex() const { return m_planeIndex; }
    void SetPlaneIndex(uint32_t index) { m_planeIndex = index; }
    const uint32_t (&GetYuvComponents() const)[4] { return m_yuvComponents; }
    bool IsDynamic() const
    {
        return m_type == DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC || m_type == DESCRIPTOR_INDEX_STORAGE_BUFFER_DYNAMIC;
    }

private:
    friend class DescriptorSetLayout;

    DescriptorTypeIndex m_type = DESCRIPTOR_INDEX_INVALID;
    uint32_t m_bindingCount = 0;
    uint32_t m_regionLocation = 0;
    uint32_t m_separateBindingIndex = NO_INDEX;
    uint32_t m_dynOffsetIndex = 0;
    bool m_canUpdateAfterBind = false;
    const Sampler** m_immutableSamplers = nullptr;
    uint32_t m_immutableSamplerCount = 0;
    uint32_t m_inlineUniformBlockOffset = NO_INDEX;
    uint32_t m_planeCount = 1;
    uint32_t m_planeIndex = NO_INDEX;
    // VK_COMPONENT_SWIZZLE_R, G, B, A written out.
    uint32_t m_yuvComponents[4] = {3, 4, 5, 6};
    // Element 0's offset in set memory and the bytes from one element to
    // the next, for the binding's own type in the plain form: worked out
    // once the layout's plan is built, so that a write finds its slot
    // without going through the class tables.
    uint32_t m_memoryOffset = 0;
    uint32_t m_elementBytes = 0;
    // The same for the binding's extra records, in a layout without a
    // variable count (whose extra area then never moves).
    uint32_t m_extraOffset = 0;
    uint32_t m_extraElementBytes = 0;
};

// The region plan of one layout.
class SetLayout {
public:
    struct ClassRecord {
        uint32_t baseMemoryOffset;  // the region offset
        uint32_t baseIndex;
        uint32_t extraOffset;
        uint32_t extraSize;
        uint32_t extraIndex;        // the extra location: a constant-buffer index
        uint32_t count;
        uint8_t variable;           // isVariable
    };

    SetLayout();
    void Init(ApiMode apiMode);
    // Nothing is added while the class holds the variable binding; classes
    // above 4 are ignored.
    void AddPerTypeCount(DescriptorType type, uint32_t count);
    void SetVariableDescriptor(DescriptorType type, uint32_t maxCount, bool inlineUniformBlock);
    void SetPerTypeVariableYuvNum(uint32_t planes) { m_variablePlaneCount = planes; }
    void SetBindlessMode(bool on) { m_bindlessMode = on; }

    void Build();
    void InsertDefaultSampler();
    // Places the class region at the running end, as it is.
    void BuildBaseDescriptor(DescriptorType type);

    bool ExistPerTypeDescriptor(DescriptorType type) const;
    DescriptorType GetVariableDescriptorType() const;
    bool IsVariableInlineUniformBlock() const { return m_variableIsInlineUniformBlock != 0; }
    uint32_t GetVariableDescriptorSize(uint32_t variableCount) const;
    uint32_t GetVariableDescriptorExtraSize(uint32_t variableCount) const;
    uint32_t GetVariableIubSize(uint32_t variableCount) const;
    uint32_t GetExtraDescriptorAlignment(uint32_t variableCount) const;
    uint32_t GetExtraMemoryOffset(uint32_t variableCount) const;
    uint32_t GetExtraMemorySize(uint32_t variableCount) const;
    // iubSize NO_INDEX: the descriptor area alone.
    uint32_t GetMemorySize(uint32_t variableCount, uint32_t iubSize) const;
    uint32_t GetMemorySizeInternal(uint32_t variableCount, uint32_t iubSize) const;
    uint32_t GetIubMemoryOffset(uint32_t variableCount) const;
    uint32_t GetBindingExtraMemoryOffset(const DescriptorSetLayoutBinding& binding, DescriptorType type,
                                         uint32_t variableCount, uint32_t element) const;
    uint32_t GetPerTypeCount(DescriptorType type, uint32_t variableCount) const;
    uint32_t GetPerTypeFixedCount(DescriptorType type) const { return type < DESCRIPTOR_TYPE_COUNT ? m_classes[type].count : 0; }
    uint32_t GetPerTypeBaseIndex(DescriptorType type) const;
    uint32_t GetPerTypeBaseMemoryOffset(DescriptorType type) const;
    uint32_t GetExtraOffset(DescriptorType type) const;
    uint32_t GetExtraSize(DescriptorType type, uint32_t variableCount) const;
    uint32_t GetExtraIndex(DescriptorType type) const;
    uint32_t GetDefaultSamplerLocation() const { return m_classes[DESCRIPTOR_TYPE_SAMPLER].baseIndex; }
    uint32_t GetTextureExtraLocation() const { return m_classes[DESCRIPTOR_TYPE_TEXTURE].extraIndex; }
    uint32_t GetImageExtraLocation() const { return m_classes[DESCRIPTOR_TYPE_IMAGE].extraIndex; }
    uint32_t GetTotal() const { return m_total; }
    uint32_t GetExtraTotal() const { return m_extraTotal; }
    uint32_t GetVariableCount() const { return m_variableCount; }
    uint32_t GetVariablePlaneCount() const { return m_variablePlaneCount; }
    bool IsBindlessMode() const { return m_bindlessMode != 0; }
    ApiMode GetApiMode() const { return m_apiMode; }

private:
    void BuildPerTypeLayout(DescriptorType type, uint32_t& extraCounter, bool assignLocation);
    void BuildUsedExtraType(DescriptorType type, uint32_t& extraCounter);
    void BuildNonUsedExtraType(DescriptorType type, uint32_t& extraCounter, bool assignLocation);
    void BuildExtraDescriptor(DescriptorType type, uint32_t& extraCounter, bool assignLocation);

    ClassRecord m_classes[DESCRIPTOR_TYPE_COUNT];
    uint32_t m_total = 0;               // descriptor area size
    uint32_t m_extraTotal = 0;          // extra area size
    uint32_t m_variableCount = 0;       // the variable binding's declared maximum
    uint32_t m_variablePlaneCount = 1;  // variable YUV number: descriptors per element
    uint8_t m_variableIsInlineUniformBlock = 0;
    uint8_t m_bindlessMode = 0;
    ApiMode m_apiMode = ApiMode::VULKAN;
};

struct DescriptorSetLayoutBindingInfo {
    uint32_t binding;
    DescriptorTypeIndex type;
    uint32_t descriptorCount;
    uint32_t stageFlags;
    const Sampler* const* immutableSamplers;
};

// One flags word per create-info binding: bit 0 update-after-bind, bit 3
// variable descriptor count, as in Vulkan.
struct DescriptorSetLayoutBindingFlagsCreateInfo {
    uint32_t count;
    const uint32_t* flags;
};

struct DescriptorSetLayoutCreateInfo {
    uint32_t flags;
    uint32_t bindingCount;
    const DescriptorSetLayoutBindingInfo* bindings;
    const DescriptorSetLayoutBindingFlagsCreateInfo* bindingFlags;
};

// What a program says of the layout it builds.
struct CreateLayoutInfo {
    DescriptorType type;
    uint32_t shaderKind;
    ApiMode apiMode;
};

// An application's layout is made with RefCountObj<DescriptorSetLayout>::New:
// its handle holds one reference and every set allocated from it another,
// since Vulkan lets the layout be destroyed while its sets are still bound,
// copied from and freed.  The driver's own layouts are plain objects.
class DescriptorSetLayout : public RefCountObj<DescriptorSetLayout> {
public:
    DescriptorSetLayout() = default;
    // Releases the immutable sampler copies and the binding table.
    ~DescriptorSetLayout();
    DescriptorSetLayout(const DescriptorSetLayout&) = delete;
    DescriptorSetLayout& operator=(const DescriptorSetLayout&) = delete;

    // Each returns an ErrorCode: 0, or 2 when host memory runs out.
    ErrorCode Init(const DescriptorSetLayoutCreateInfo* info, const HostMemAllocator& allocator);
    ErrorCode InitInternal(DescriptorTypeIndex type, uint32_t count, const HostMemAllocator& allocator);
    ErrorCode InitInternal(const CreateLayoutInfo& info, const DescriptorSetLayoutBinding* bindings,
                           uint32_t bindingCount, const HostMemAllocator& allocator, const PureSamplerInfo* pure);

    uint32_t GetBindingEntryCount() const { return m_entryCount; }
    // A set of this layout may leave its writes in the CPU's cache until it
    // is bound: no binding of an application layout that allows updates
    // after binding or while pending.  Internal layouts clean at once.
    bool CleansAtBind() const { return m_cleanAtBind; }
    const DescriptorSetLayoutBinding& GetBinding(uint32_t binding) const { return m_bindings[binding]; }
    uint32_t GetBindingCount(uint32_t binding, uint32_t variableCount) const
    {
        if (variableCount != NO_INDEX && binding == m_variableBinding) {
            return variableCount;
        }
        return m_bindings[binding].GetBindingCount();
    }
    DescriptorTypeIndex GetBindingType(uint32_t binding) const { return m_bindings[binding].GetType(); }
    uint32_t GetBindingRegionLocation(uint32_t binding) const { return m_bindings[binding].GetRegionLocation(); }
    uint32_t GetBindingMemoryIndex(uint32_t binding) const;
    uint32_t GetCombineSeparateBindingIndex(uint32_t binding) const
    {
        return m_bindings[binding].GetSeparateBindingIndex();
    }
    uint32_t GetCombineSeparateLocation(uint32_t binding) const;
    bool IsBindingCanUpdateAfterBind(uint32_t binding) const { return m_bindings[binding].GetCanUpdateAfterBindFlag(); }
    const Sampler* const* GetBindingImmutableSampler(uint32_t binding) const
    {
        return m_bindings[binding].GetImmutableSampler();
    }
    uint32_t GetBindingImmuSamplerCount(uint32_t binding) const { return m_bindings[binding].GetImmuSamplerCount(); }
    uint32_t GetBindingPlaneCount(uint32_t binding) const { return m_bindings[binding].GetPlaneCount(); }
    uint32_t GetPlaneIndex(uint32_t binding) const { return m_bindings[binding].GetPlaneIndex(); }
    const uint32_t (&GetBindingCompents(uint32_t binding) const)[4] { return m_bindings[binding].GetYuvComponents(); }
    uint32_t GetYuvConversionPlaneCount(uint32_t binding) const;
    uint32_t GetBindingBaseMemoryOffset(DescriptorTypeIndex type, uint32_t binding, uint32_t element,
                                        bool expanded) const
    {
        const DescriptorSetLayoutBinding& entry = m_bindings[binding];
        if (m_bindingOffsetsReady && type == entry.m_type && !expanded) {
            return entry.m_memoryOffset + element * entry.m_elementBytes;
        }
        return ClassMemoryOffset(type, entry, element, expanded);
    }
    uint32_t GetBindingExtraMemoryOffset(DescriptorTypeIndex type, uint32_t binding, uint32_t variableCount,
                                         uint32_t element) const
    {
        const DescriptorSetLayoutBinding& entry = m_bindings[binding];
        if (m_fixedPlanReady && type == entry.m_type) {
            return entry.m_extraOffset + element * entry.m_extraElementBytes;
        }
        return ClassExtraMemoryOffset(type, entry, variableCount, element);
    }
    uint32_t GetBindingInlineUniformBlockoffset(uint32_t binding, uint32_t variableCount) const;
    uint32_t GetExtraMemoryHeadOffset(uint32_t variableCount) const { return m_setLayout.GetExtraMemoryOffset(variableCount); }
    uint32_t GetExtraDescriptorIndex(DescriptorTypeIndex type, uint32_t variableCount) const;
    uint32_t GetExtraOffset(DescriptorTypeIndex type) const;
    uint32_t GetExtraSize(DescriptorTypeIndex type, uint32_t variableCount) const
    {
        if (m_fixedPlanReady && type < FIXED_EXTRA_TYPES) {
            return m_fixedExtraSizes[type];
        }
        return ClassExtraSize(type, variableCount);
    }
    uint32_t GetExtraMemorySize(uint32_t variableCount) const { return m_setLayout.GetExtraMemorySize(variableCount); }
    uint32_t GetMemorySize(uint32_t& variableCount, bool expanded) const;
    // The extra descriptors every set of a layout without a variable-count
    // binding starts with: slot `index`, describing `size` bytes at `offset`
    // in the set.  Null (count 0) for a layout with a variable count, whose
    // sets each work theirs out.
    struct ExtraDescriptorPlan {
        uint32_t index;
        uint32_t offset;
        uint32_t size;
    };
    const ExtraDescriptorPlan* GetFixedExtraPlan(uint32_t& count) const
    {
        count = m_fixedExtraCount;
        return m_fixedPlanReady ? m_fixedExtras : nullptr;
    }
    void GetDescriptorCountInfo(uint32_t (&counts)[DESCRIPTOR_INDEX_COUNT], uint32_t& inlineBlocks,
                                uint32_t variableCount) const;
    uint32_t GetDynamicOffsetIndex(uint32_t binding, uint32_t element, uint32_t variableCount) const;
    uint32_t GetDynCount() const { return m_dynCount; }
    uint32_t GetPerTypeCount(DescriptorType type, uint32_t variableCount) const
    {
        return m_setLayout.GetPerTypeCount(type, variableCount);
    }
    uint32_t GetDefaultSamplerLocation() const { return m_setLayout.GetDefaultSamplerLocation(); }
    uint32_t GetTextureExtraLocation() const { return m_setLayout.GetTextureExtraLocation(); }
    uint32_t GetImageExtraLocation() const { return m_setLayout.GetImageExtraLocation(); }
    uint32_t GetVariableBinding() const { return m_variableBinding; }
    uint32_t GetInlineUniformBlockSize() const { return m_inlineUniformBlockSize; }
    uint32_t GetInlineUniformBlockCount() const { return m_inlineUniformBlockCount; }
    DescriptorType GetDescriptorType() const { return m_descriptorType; }
    uint32_t GetShaderKind() const { return m_shaderKind; }
    ApiMode GetApiMode() const { return m_apiMode; }
    const PureSamplerInfo* GetPureSamplerInfo() const { return m_pureSamplerInfo; }
    bool IsBindlessMode() const { return m_setLayout.IsBindlessMode(); }
    const SetLayout& GetSetLayout() const { return m_setLayout; }
    DescriptorSetLayout* GetImpl() { return this; }

private:
    ErrorCode AllocateBindings(uint32_t count);
    ErrorCode SetBinding(const DescriptorSetLayoutCreateInfo& info, uint32_t index, uint32_t& nextSeparate);
    void SetBindingBaseInfo(DescriptorSetLayoutBinding& entry, DescriptorTypeIndex type, uint32_t count);
    ErrorCode CopyImmutableSamplers(DescriptorSetLayoutBinding& entry, const Sampler* const* samplers,
                                    uint32_t count);
    void SetBindingForMultiPlane(DescriptorSetLayoutBinding& texture, const DescriptorSetLayoutBinding& sampler);
    void VariableDescriptorProc(const DescriptorSetLayoutBindingInfo& binding);
    void UpdateDynamicOffsetIndex();
    // The offset of an element of `entry` as a descriptor of `type`'s class.
    uint32_t ClassMemoryOffset(DescriptorTypeIndex type, const DescriptorSetLayoutBinding& entry, uint32_t element,
                               bool expanded) const;
    uint32_t ClassExtraMemoryOffset(DescriptorTypeIndex type, const DescriptorSetLayoutBinding& entry,
                                    uint32_t variableCount, uint32_t element) const;
    uint32_t ClassExtraSize(DescriptorTypeIndex type, uint32_t variableCount) const;
    // Every set of a layout without a variable count has the same size and
    // the same extra descriptors: work them out once, when the layout is
    // made, rather than at every allocation.
    void BuildFixedPlan();

    HostMemAllocator m_allocator;
    DescriptorSetLayoutBinding* m_bindings = nullptr;
    uint32_t m_entryCount = 0;
    uint32_t m_perTypeCounts[DESCRIPTOR_INDEX_COUNT] = {};
    uint32_t m_variableBinding = NO_INDEX;
    bool m_cleanAtBind = false;
    uint32_t m_dynCount = 0;
    uint32_t m_inlineUniformBlockSize = 0;
    uint32_t m_inlineUniformBlockCount = 0;
    SetLayout m_setLayout;
    DescriptorType m_descriptorType = DESCRIPTOR_TYPE_NONE;
    uint32_t m_shaderKind = SHADER_KIND_NONE;
    const PureSamplerInfo* m_pureSamplerInfo = nullptr;
    ApiMode m_apiMode = ApiMode::VULKAN;
    bool m_fixedPlanReady = false;
    bool m_bindingOffsetsReady = false;
    uint32_t m_fixedMemorySize = 0;
    uint32_t m_fixedExtraCount = 0;
    static constexpr uint32_t FIXED_EXTRA_TYPES = DESCRIPTOR_INDEX_ACCELERATION_STRUCTURE + 1;
    ExtraDescriptorPlan m_fixedExtras[FIXED_EXTRA_TYPES] = {};
    // Each type's extra bytes in every set of a layout with a fixed plan:
    // a write asks for them per descriptor.
    uint32_t m_fixedExtraSizes[FIXED_EXTRA_TYPES] = {};
};

}  // namespace Core

#endif
