/*
 * Gathers from the compiler's symbols what a stage must know of its samplers and textures, and
 * tests the bound descriptors against it for a draw. FillPureSamplerInfo and
 * BuildAdvancedTextureFilterInfo allocate their result and clear the output first, so a failure
 * hands out nothing; LoadTextureUsageInfos appends to the caller's vector. The filter information
 * holds flat set slots and descriptor indices, which CanUseAf later turns into addresses within
 * the bound descriptor memory. Update-after-bind bindings yield no record, because their
 * descriptors may still change after they are bound.
 */
#include "umd/vulkan/shader/stage/stage_textures.h"

#include <algorithm>
#include <tuple>

#include "umd/desc/gpu_constants.h"
#include "umd/desc/resource_desc.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/vulkan/shader/stage/chunk_records.h"

namespace Core {
namespace {

constexpr uint32_t REUSE_BY_VARIANT = 3;
// Outside GLES this bit of sampler_ref picks the list and the other 31 bits are the index:
// 0x80000002 is entry 2 of the samplers, 2 is entry 2 of the images.
constexpr uint32_t SAMPLER_REF_FROM_SAMPLERS = 1U << 31;
// Bits 5 to 10 of filterFlags; if any is set, CanUseAf refuses samplers with unnormalized
// coordinates in Vulkan mode.
constexpr uint32_t FILTER_FLAGS_UNSCALED_SENSITIVE = 0x7E0;
constexpr uint32_t TSHARP_BYTES = 32;
constexpr uint32_t SSHARP_BYTES = 16;

// Zero is handled apart because __builtin_clz is undefined for it.
uint32_t BitLength(uint32_t value)
{
    return value == 0 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(value));
}

// The innermost element type of a symbol's arrays and the product of their
// lengths.
const cmpbe_chunk_type& Innermost(const cmpbe_chunk_type& type, uint64_t& elements)
{
    // An array of 2 by 3 textures gives 6 elements, a type without arrays gives 1 and is returned
    // itself, and a zero length anywhere makes the product 0.
    const cmpbe_chunk_type* at = &type;
    elements = 1;
    while (at->array != nullptr && at->array->element != nullptr) {
        elements *= at->array->length;
        at = at->array->element;
    }
    return *at;
}

// Checks the set against the layout's count before asking for it, so callers may pass a symbol's
// set unchecked and test for null.
const DescriptorSetLayout* SetLayoutOf(const PipelineLayout* layout, uint32_t set)
{
    return layout == nullptr || set >= layout->GetSetLayoutCount() ? nullptr : layout->GetDescriptorSetLayout(set);
}

// A binding out of range answers false, so callers check the range themselves where it matters.
bool UpdatesAfterBind(const DescriptorSetLayout& setLayout, uint32_t binding)
{
    return binding < setLayout.GetBindingEntryCount() && setLayout.IsBindingCanUpdateAfterBind(binding);
}

}  // namespace

ErrorCode FillPureSamplerInfo(const HostMemAllocator& allocator, const cmpbe_chunk_SSYM& pureSamplers,
                              PureSamplerInfo*& out)
{
    out = nullptr;
    if (pureSamplers.count == 0 || pureSamplers.symbols == nullptr) {
        return EC_SUCCESS;
    }
    // Header and entries share one allocation: 3 samplers take 16 * 3 + 8 = 56 bytes.
    const uint64_t bytes = PureSamplerInfo::GetSize(pureSamplers.count);
    auto* info = static_cast<PureSamplerInfo*>(allocator.Allocate(bytes, 8));
    if (info == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    (void)memset_s(info, bytes, 0, bytes);
    info->count = pureSamplers.count;
    for (uint32_t i = 0; i < pureSamplers.count; ++i) {
        const cmpbe_chunk_SYMB& symbol = pureSamplers.symbols[i];
        PureSamplerInfo::Entry& entry = info->Entries()[i];
        entry.location = symbol.location;
        const cmpbe_chunk_initial_value* value = symbol.initial_value;
        // Widened to 64 bits so that a large word count cannot wrap and pass the limit. Two words
        // fill the 8 bytes, three make 12 and fail; a symbol without an initial value keeps the
        // zeroed state.
        const uint64_t stateBytes = value == nullptr ? 0 : 4ULL * value->word_count;
        if (stateBytes > PureSamplerInfo::DATA_BYTES ||
            (stateBytes != 0 && (value->words == nullptr ||
                                 memcpy_s(entry.samplerData, sizeof(entry.samplerData), value->words, stateBytes) != 0))) {
            allocator.Free(info);
            return EC_CONSTANT_DATA_OVERFLOW;
        }
        // The state goes to the start of a zeroed descriptor because the accessor that extracts
        // the mode works on a whole GpuSsharp.
        GpuSsharp ssharp{};
        (void)memcpy_s(ssharp.bytes, sizeof(ssharp.bytes), entry.samplerData, sizeof(entry.samplerData));
        entry.ssharpMode = static_cast<uint32_t>(GpuSsharpGetSsharpMode(&ssharp));
    }
    out = info;
    return EC_SUCCESS;
}

// The list has gaps, so a range test would not do: 44 and 46 are texture kinds, 45 is not.
bool IsTextureKind(uint32_t baseKind)
{
    for (const ImageSamplerKind kind : TEXTURE_IMAGE_SAMPLER_KINDS) {
        if (kind == baseKind) {
            return true;
        }
    }
    return false;
}

// Symbols that do not qualify are skipped without an error; only a failed append makes the call
// fail.
ErrorCode LoadTextureUsageInfos(const cmpbe_chunk_SSYM& images, const PipelineLayout* layout,
                                TextureUsageVector& out)
{
    if (layout == nullptr) {
        return EC_SUCCESS;
    }
    for (uint32_t i = 0; i < images.count && images.symbols != nullptr; ++i) {
        const cmpbe_chunk_SYMB& symbol = images.symbols[i];
        if (!IsValidSymb(symbol)) {
            continue;
        }
        uint64_t elements = 1;
        const cmpbe_chunk_type& element = Innermost(symbol.type, elements);
        // The combined bit is masked for the lookup only; it is read again below to find the
        // separate binding.
        if (element.base == nullptr || !IsTextureKind(element.base->kind & ~CMPBE_BASE_KIND_COMBINED)) {
            continue;
        }
        const uint32_t set = symbol.set;
        const uint32_t binding = symbol.binding;
        // Must precede the update-after-bind lookup, which indexes by binding. A texture array of
        // nonzero length gives one record for its binding, not one per element.
        if (elements == 0 || set >= layout->GetSetLayoutCount() || binding >= layout->GetSetLayoutBindingCount(set)) {
            continue;
        }
        const uint32_t* updateAfterBind = layout->GetCanUpdateAfterBinds(set);
        if (updateAfterBind != nullptr && updateAfterBind[binding] != 0) {
            continue;
        }
        TextureUsageInfo record;
        record.set = static_cast<int32_t>(set);
        record.binding = static_cast<int32_t>(binding);
        if (element.base->hint != nullptr && element.base->hint->valid == 1) {
            record.hasHint = 1;
            record.hint = element.base->hint->hint;
        }
        const DescriptorSetLayout* setLayout = SetLayoutOf(layout, set);
        if ((element.base->kind & CMPBE_BASE_KIND_COMBINED) != 0 && setLayout != nullptr &&
            binding < setLayout->GetBindingEntryCount()) {
            record.separateBinding = static_cast<int32_t>(setLayout->GetCombineSeparateBindingIndex(binding));
        }
        if (!out.PushBack(record)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    // Sorts the whole vector, including records it held before the call. For equal set and
    // binding, -1 (no separate binding) comes first.
    std::sort(out.Begin(), out.End(), [](const TextureUsageInfo& a, const TextureUsageInfo& b) {
        return std::tie(a.set, a.binding, a.separateBinding) < std::tie(b.set, b.binding, b.separateBinding);
    });
    return EC_SUCCESS;
}

// GLES takes the sampler's place straight from the symbol's location, the other modes resolve it
// through the pipeline layout. Success with a null `out` means the stage has no usable filter, so
// callers must test both.
ErrorCode BuildAdvancedTextureFilterInfo(const HostMemAllocator& allocator, ShaderKind kind, ApiMode mode,
                                         const cmpbe_chunk_CMMN& common, const cmpbe_chunk_CATF* catf,
                                         const PipelineLayout* layout, AdvancedTextureFilterInfo*& out)
{
    out = nullptr;
    if (catf == nullptr) {
        return EC_SUCCESS;
    }
    AdvancedTextureFilterInfo info;
    info.param0 = catf->param0;
    info.param1 = catf->param1;
    info.reuseMode = catf->reuse_mode;
    info.checkTexture = catf->check_texture;
    info.filterFlags = catf->filter_flags;
    // Turns a mask into the number of components it reaches: 0x7 gives 3, and 0x4 gives 3 as well,
    // since only the highest set bit counts.
    info.formatNeed = BitLength(catf->format_need);
    if (mode == ApiMode::GLES) {
        // The reuse mode decides which list sampler_ref indexes. Sampler and texture then share
        // one location and differ only in their set slot.
        const cmpbe_chunk_SSYM& list = catf->reuse_mode == REUSE_BY_VARIANT ? common.samplers : common.pure_samplers;
        if (catf->sampler_ref >= list.count || list.symbols == nullptr) {
            return EC_FAILURE;
        }
        info.samplerSet = GetSetIndex(kind, DESCRIPTOR_TYPE_SAMPLER);
        info.textureSet = GetSetIndex(kind, DESCRIPTOR_TYPE_TEXTURE);
        info.samplerIndex = list.symbols[catf->sampler_ref].location;
        info.textureIndex = info.samplerIndex;
    } else {
        const bool fromSamplers = (catf->sampler_ref & SAMPLER_REF_FROM_SAMPLERS) != 0;
        const cmpbe_chunk_SSYM& samplerList = fromSamplers ? common.samplers : common.images;
        const uint32_t q = catf->sampler_ref & ~SAMPLER_REF_FROM_SAMPLERS;
        // Both references are checked before either is used, the texture's against the images
        // whichever list the sampler comes from.
        if (q >= samplerList.count || samplerList.symbols == nullptr || catf->texture_index >= common.images.count ||
            common.images.symbols == nullptr) {
            return EC_FAILURE;
        }
        const cmpbe_chunk_SYMB& sampler = samplerList.symbols[q];
        const DescriptorSetLayout* samplerLayout = SetLayoutOf(layout, sampler.set);
        if (samplerLayout == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        if (sampler.binding >= samplerLayout->GetBindingEntryCount()) {
            return EC_FAILURE;
        }
        const DescriptorTypeIndex type = samplerLayout->GetBindingType(sampler.binding);
        // The layout must agree with the list the symbol came from: a separate sampler for the
        // sampler list, a combined one for the image list. Otherwise the stage goes on without a
        // filter.
        const DescriptorTypeIndex wanted = fromSamplers ? DESCRIPTOR_INDEX_SAMPLER : DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER;
        if (type != wanted) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "Is sampler %u, not supported descriptor type index: %u",
                          fromSamplers ? 1U : 0U, static_cast<uint32_t>(type));
            return EC_SUCCESS;
        }
        if (UpdatesAfterBind(*samplerLayout, sampler.binding)) {
            return EC_SUCCESS;
        }
        const cmpbe_chunk_SYMB& texture = common.images.symbols[catf->texture_index];
        const DescriptorSetLayout* textureLayout = SetLayoutOf(layout, texture.set);
        if (textureLayout == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        if (texture.binding >= textureLayout->GetBindingEntryCount()) {
            return EC_FAILURE;
        }
        if (UpdatesAfterBind(*textureLayout, texture.binding)) {
            return EC_SUCCESS;
        }
        info.samplerSet = sampler.set;
        // The index counts descriptors, not bytes: a delta of 2 on memory index 5 gives 7, which
        // CanUseAf reads at byte 7 * 16 = 112. Textures work alike with 32-byte steps.
        info.samplerIndex = catf->sampler_delta + (fromSamplers
                                                       ? samplerLayout->GetBindingMemoryIndex(sampler.binding)
                                                       : samplerLayout->GetCombineSeparateLocation(sampler.binding));
        info.textureSet = texture.set;
        info.textureIndex = catf->texture_delta + textureLayout->GetBindingMemoryIndex(texture.binding);
    }
    out = allocator.NewObject<AdvancedTextureFilterInfo>(info);
    return out == nullptr ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

// Tests run from the sampler to the texture, and in the variant mode whatever cannot be checked
// counts as a refusal.
bool CanUseAf(const void* const (&descriptors)[AF_DESCRIPTOR_SLOTS], const AdvancedTextureFilterInfo& filter,
              ApiMode mode)
{
    // The other reuse modes do not depend on the bound state, so no descriptor is read.
    if (filter.reuseMode != REUSE_BY_VARIANT) {
        return true;
    }
    // The slot is range-checked before it indexes the array, and an unbound set refuses the
    // variant.
    if (filter.samplerSet >= AF_DESCRIPTOR_SLOTS || descriptors[filter.samplerSet] == nullptr) {
        return false;
    }
    const auto* sampler = reinterpret_cast<const GpuSsharp*>(static_cast<const uint8_t*>(descriptors[filter.samplerSet]) +
                                                             uint64_t{filter.samplerIndex} * SSHARP_BYTES);
    if (GpuSsharpGetAnisotropyEnable(sampler) != 0) {
        return false;
    }
    if (mode == ApiMode::VULKAN && (filter.filterFlags & FILTER_FLAGS_UNSCALED_SENSITIVE) != 0 &&
        GpuSsharpGetUnnormalizedCoords(sampler) != 0) {
        return false;
    }
    // The texture fields are used only when this is exactly 1, so textures may be unbound
    // otherwise.
    if (filter.checkTexture != 1) {
        return true;
    }
    if (filter.textureSet >= AF_DESCRIPTOR_SLOTS || descriptors[filter.textureSet] == nullptr) {
        return false;
    }
    const auto* texture = reinterpret_cast<const GpuTsharp*>(static_cast<const uint8_t*>(descriptors[filter.textureSet]) +
                                                             uint64_t{filter.textureIndex} * TSHARP_BYTES);
    if (GpuTsharpGetDefaultCompSwiz(texture) == GPU_TSHARP_DEFAULT_COMP_SWIZ_OFF) {
        return false;
    }
    const Gpu::ViewFormatInfo* format = Gpu::GetGpuViewFormatInfo(GpuTsharpGetViewFormat(texture));
    // A need of 3 is met by formats of three or more components; a view format without information
    // is refused.
    return format != nullptr && format->components >= filter.formatNeed;
}

}  // namespace Core
