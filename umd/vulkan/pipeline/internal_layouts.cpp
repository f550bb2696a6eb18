/*
 * Builds the descriptor set layouts and pipeline layouts that internal programs bind through,
 * takes them apart again, and fills in the render-target description of an internal draw. Each
 * layout maker adds its set layouts to a LayoutParts record in set order and passes the outcome to
 * Finish, which returns a complete layout or null with the partial work undone. Set layouts are
 * deleted separately from the pipeline layout, so DestroyPipelineLayout gathers them from the
 * layout before it lets the layout go. GetSubpassInfo stands apart from this and only computes a
 * value.
 */
#include "umd/vulkan/pipeline/internal_layouts.h"

#include <vulkan/vulkan_core.h>

#include "umd/utils/core/bits.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {
namespace ShaderGenerator {

namespace {

constexpr uint32_t COLOR_SLOT_BITS = 0xFF;
constexpr uint32_t BUILD_BINNING_BINDINGS = 5;

// A set layout made one of the two ways; the maker's record of what it
// made so far.
struct LayoutParts {
    const HostMemAllocator& allocator;
    // The index is the set number in the finished layout, and the first `count` entries are
    // non-null. One record can take at most MAX_PIPELINE_LAYOUT_SETS sets.
    const DescriptorSetLayout* sets[MAX_PIPELINE_LAYOUT_SETS] = {};
    uint32_t count = 0;

    explicit LayoutParts(const HostMemAllocator& host) : allocator(host) {}

    bool AddInternal(DescriptorTypeIndex type, uint32_t bindings)
    {
        DescriptorSetLayout* set = allocator.NewObject<DescriptorSetLayout>();
        if (set == nullptr) {
            return false;
        }
        // Recorded before it is initialised, so that Finish also deletes a set whose InitInternal
        // fails.
        sets[count++] = set;
        return set->InitInternal(type, bindings, allocator) == EC_SUCCESS;
    }

    bool Add(const DescriptorSetLayoutCreateInfo& info)
    {
        DescriptorSetLayout* set = allocator.NewObject<DescriptorSetLayout>();
        if (set == nullptr) {
            return false;
        }
        sets[count++] = set;
        return set->Init(&info, allocator) == EC_SUCCESS;
    }

    // The layout over the sets made, or null with every set deleted.
    PipelineLayout* Finish(bool madeAll)
    {
        // A failed Add leaves `layout` null here, so control falls through to the deletion loop
        // without a pipeline layout ever being made.
        PipelineLayout* layout = madeAll ? PipelineLayout::New(allocator, allocator) : nullptr;
        const PipelineLayoutCreateInfo info = {0, count, sets, 0, nullptr};
        if (layout != nullptr && layout->Init(&info) == EC_SUCCESS) {
            return layout;
        }
        if (layout != nullptr) {
            // Released ahead of the set layouts, because Init was given pointers to them.
            layout->ReleaseRefCount();
        }
        for (uint32_t i = 0; i < count; ++i) {
            allocator.DeleteObject(const_cast<DescriptorSetLayout*>(sets[i]));
        }
        return nullptr;
    }
};

}  // namespace

PipelineLayout* CreatePipelineLayout(const HostMemAllocator& allocator, uint32_t n)
{
    LayoutParts parts(allocator);
    // The && stops at the first failure, and the order of the calls fixes the set numbers: images
    // become set 0, the sampler set 1.
    const bool made =
        parts.AddInternal(DESCRIPTOR_INDEX_SAMPLED_IMAGE, n) && parts.AddInternal(DESCRIPTOR_INDEX_SAMPLER, 1);
    return parts.Finish(made);
}

PipelineLayout* CreatePipelineLayout(const HostMemAllocator& allocator)
{
    LayoutParts parts(allocator);
    const bool made = parts.AddInternal(DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER, 1) &&
                      parts.AddInternal(DESCRIPTOR_INDEX_SAMPLER, 1) &&
                      parts.AddInternal(DESCRIPTOR_INDEX_STORAGE_BUFFER, 1);
    return parts.Finish(made);
}

PipelineLayout* CreatePipelineLayoutForYuv(const HostMemAllocator& allocator, const Sampler* sampler)
{
    // Refused before anything is allocated, so there is nothing to undo; otherwise the immutable
    // sampler array would hold a null.
    if (sampler == nullptr) {
        return nullptr;
    }
    // `info` points to `binding`, which points to this array, so all three must stay alive until
    // parts.Add returns.
    const Sampler* const immutable[] = {sampler};
    const DescriptorSetLayoutBindingInfo binding = {0, DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER, 1,
                                                    VK_SHADER_STAGE_FRAGMENT_BIT, immutable};
    const DescriptorSetLayoutCreateInfo info = {VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT, 1,
                                                &binding, nullptr};
    LayoutParts parts(allocator);
    return parts.Finish(parts.Add(info));
}

PipelineLayout* CreatePipelineLayoutForBuildBinning(const HostMemAllocator& allocator)
{
    // BUILD_BINNING_BINDINGS sizes this table and is also the binding count in `info`, so a new
    // row needs the constant raised with it.
    static constexpr DescriptorSetLayoutBindingInfo BINDINGS[BUILD_BINNING_BINDINGS] = {
        {0, DESCRIPTOR_INDEX_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, DESCRIPTOR_INDEX_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {2, DESCRIPTOR_INDEX_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {3, DESCRIPTOR_INDEX_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {4, DESCRIPTOR_INDEX_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
    };
    const DescriptorSetLayoutCreateInfo info = {0, BUILD_BINNING_BINDINGS, BINDINGS, nullptr};
    LayoutParts parts(allocator);
    return parts.Finish(parts.Add(info));
}

void DestroyPipelineLayout(PipelineLayout* layout, const HostMemAllocator& allocator)
{
    if (layout == nullptr) {
        return;
    }
    // A set layout may stand in more than one set: each is deleted once.
    const DescriptorSetLayout* held[MAX_PIPELINE_LAYOUT_SETS] = {};
    uint32_t count = 0;
    // The set layouts are read out first, since the layout may no longer exist after
    // ReleaseRefCount. With sets A, B, A the loop holds A and B, and count ends at 2.
    for (uint32_t set = 0; set < MAX_PIPELINE_LAYOUT_SETS; ++set) {
        const DescriptorSetLayout* setLayout = layout->GetHeldSetLayout(set);
        // An empty slot counts as already seen, which keeps null out of `held`.
        bool seen = setLayout == nullptr;
        for (uint32_t i = 0; !seen && i < count; ++i) {
            seen = held[i] == setLayout;
        }
        if (!seen) {
            held[count++] = setLayout;
        }
    }
    layout->ReleaseRefCount();
    for (uint32_t i = 0; i < count; ++i) {
        allocator.DeleteObject(const_cast<DescriptorSetLayout*>(held[i]));
    }
}

SubpassInfo GetSubpassInfo(uint32_t activeMask, const Format* colorFormats, uint32_t formatCount, Format dsFormat,
                           uint32_t viewMask)
{
    SubpassInfo info{};
    const uint32_t colors = activeMask & COLOR_SLOT_BITS;
    // Slots below the highest rendered one count even when their bit is
    // clear.
    const uint32_t highest = Utils::GetBitNum(colors);
    // Capped at formatCount so that the copy loop below does not read past the caller's
    // colorFormats.
    info.colorAttachmentCount = highest < formatCount ? highest : formatCount;
    info.depthStencilFormat = dsFormat;
    // With no depth/stencil format the component queries are skipped and both flags keep their
    // initial values.
    if (dsFormat != 0) {
        info.hasDepth = FormatQuery::HasDepthComponent(dsFormat);
        info.hasStencil = FormatQuery::HasStencilComponent(dsFormat);
    }
    for (uint32_t i = 0; i < info.colorAttachmentCount; ++i) {
        info.colorFormats[i] = colorFormats[i];
    }
    info.viewMask = viewMask;
    for (uint32_t i = 0; i < MAX_COLOR_ATTACHMENTS; ++i) {
        // The map goes by the mask alone, without regard to formatCount. For activeMask 0b101,
        // entries 0 and 2 map to themselves and entry 1 becomes SUBPASS_MAP_UNUSED.
        info.attachmentMap.colorOutputMap[i] = (activeMask & (1U << i)) != 0 ? static_cast<uint8_t>(i) : SUBPASS_MAP_UNUSED;
    }
    return info;
}

}  // namespace ShaderGenerator
}  // namespace Core
