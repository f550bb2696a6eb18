/*
 * Flattens a list of descriptor set layouts into per-set tables and one numbering of dynamic
 * buffers. Init walks the sets in order, has InitPipelineLayoutSet copy each non-empty one into a
 * single host block, and carries a running dynamic count from set to set as the next base. The
 * blocks belong to this object and are released in its destructor, also after an Init that failed
 * halfway.
 */
#include "umd/vulkan/resource/pipeline_layout.h"

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {
namespace {

// Words per binding entry in a set's block: memory location, region index,
// update-after-bind flag, separate location, plane count, four swizzles.
constexpr uint32_t WORDS_PER_ENTRY = 9;
constexpr uint32_t SWIZZLES_PER_ENTRY = 4;
// Four bits give a mask of 15, the largest base the packed table can hold.
constexpr uint32_t PACKED_DYN_OFFSET_MASK = (1U << PACKED_DYN_OFFSET_BITS) - 1;

PipelineLayoutSetInfo EmptySet()
{
    PipelineLayoutSetInfo set{};
    set.textureExtraLocation = NO_INDEX;
    set.imageExtraLocation = NO_INDEX;
    return set;
}

}  // namespace

// The set records have no initializers of their own, so they are filled here; otherwise the
// destructor would test indeterminate pointers if Init never ran.
PipelineLayoutCommon::PipelineLayoutCommon(const HostMemAllocator& allocator) : m_allocator(allocator)
{
    for (PipelineLayoutSetInfo& set : m_sets) {
        set = EmptySet();
    }
}

PipelineLayoutCommon::~PipelineLayoutCommon()
{
    for (PipelineLayoutSetInfo& set : m_sets) {
        // The block starts with the memory locations.
        if (set.bindingMemoryLocations != nullptr) {
            // The other array pointers lie inside this same block, so one free releases them all.
            m_allocator.Free(set.bindingMemoryLocations);
        }
        set = EmptySet();
    }
}

// Expects a freshly constructed object: the records are reset without freeing their blocks, and
// bits are only ever added to the packed table.
ErrorCode PipelineLayoutCommon::Init(const PipelineLayoutCreateInfo* info)
{
    // Sets skipped below read 0 for their extra locations, not all-ones.
    for (PipelineLayoutSetInfo& set : m_sets) {
        set = PipelineLayoutSetInfo{};
    }
    if (info == nullptr) {
        return EC_SUCCESS;
    }
    if (info->setLayoutCount > MAX_PIPELINE_LAYOUT_SETS || (info->setLayoutCount != 0 && info->setLayouts == nullptr)) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Pipeline layout of %u set layouts refused.",
                       info->setLayoutCount);
    }
    m_setLayoutCount = info->setLayoutCount;
    // Held before any set can fail, so an owner finds all of them.
    for (uint32_t i = 0; i < info->setLayoutCount; ++i) {
        m_heldSetLayouts[i] = info->setLayouts[i];
    }
    uint32_t running = 0;
    for (uint32_t i = 0; i < info->setLayoutCount; ++i) {
        const DescriptorSetLayout* layout = info->setLayouts[i];
        const uint32_t entries = layout == nullptr ? 0 : layout->GetBindingEntryCount();
        // An empty set keeps a null layout, base 0 and a zeroed record, and does not advance the
        // running count.
        if (entries == 0) {
            continue;
        }
        // The packed table holds four bits per base: a larger base would
        // point the GPU at another set's dynamic offsets. The device's
        // dynamic-buffer limits keep valid layouts well below it.
        if (i != 0 && running > PACKED_DYN_OFFSET_MASK) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                           "Dynamic offset base %u of set %u does not fit the packed table.", running, i);
        }
        const ErrorCode result = InitPipelineLayoutSet(layout, i, entries);
        if (result != EC_SUCCESS) {
            return result;
        }
        m_setLayouts[i] = layout;
        m_dynOffsetBase[i] = running;
        // Set 0 always starts at 0 and has no field; set 1 takes bits 0 to 3, set 2 bits 4 to 7,
        // and so on. Sets with 3, 2 and 1 dynamic buffers get bases 0, 3 and 5, which pack to
        // 0x53, and a total of 6.
        if (i != 0) {
            const uint32_t shift = PACKED_DYN_OFFSET_BITS * (i - 1);
            m_packedDynOffsetTb |= static_cast<uint64_t>(running & PACKED_DYN_OFFSET_MASK) << shift;
        }
        running += layout->GetDynCount();
    }
    m_dynCount = running;
    return EC_SUCCESS;
}

ErrorCode PipelineLayoutCommon::InitPipelineLayoutSet(const DescriptorSetLayout* layout, uint32_t set,
                                                      uint32_t entryCount)
{
    if (layout == nullptr || set >= MAX_PIPELINE_LAYOUT_SETS) {
        return EC_FAILURE;
    }
    // Widened to 64 bits before multiplying, so a large entry count cannot wrap into a small
    // allocation.
    const uint64_t words = static_cast<uint64_t>(WORDS_PER_ENTRY) * entryCount;
    auto* block = static_cast<uint32_t*>(m_allocator.Allocate(words * sizeof(uint32_t), alignof(uint32_t)));
    if (block == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    (void)memset_s(block, words * sizeof(uint32_t), 0xFF, words * sizeof(uint32_t));
    // The arrays follow one another in the block. For 3 entries it has 27 words: memory locations
    // at 0, region indexes at 3, update flags at 6, separate locations at 9, plane counts at 12
    // and swizzles from 15 to 26.
    const uint32_t n = entryCount;
    PipelineLayoutSetInfo& record = m_sets[set];
    record.bindingMemoryLocations = block;
    record.regionIndexs = block + n;
    record.canUpdateAfterBinds = block + 2 * n;
    record.separateLocations = block + 3 * n;
    record.yuvSamplerPlaneNums = block + 4 * n;
    record.yuvSamplerSwizzles = block + 5 * n;
    record.defaultSamplerLocation = layout->GetDefaultSamplerLocation();
    record.textureExtraLocation = layout->GetTextureExtraLocation();
    record.imageExtraLocation = layout->GetImageExtraLocation();
    record.bindingEntryCount = n;
    for (uint32_t b = 0; b < n; ++b) {
        // An entry with no descriptors keeps the all-ones fill in each of its nine words, which
        // tells it apart from a real location 0.
        if (layout->GetBindingCount(b, NO_INDEX) == 0) {
            continue;
        }
        record.bindingMemoryLocations[b] = layout->GetBindingMemoryIndex(b);
        record.regionIndexs[b] = layout->GetBindingRegionLocation(b);
        record.canUpdateAfterBinds[b] = layout->IsBindingCanUpdateAfterBind(b) ? 1 : 0;
        record.separateLocations[b] = layout->GetCombineSeparateLocation(b);
        record.yuvSamplerPlaneNums[b] = layout->GetYuvConversionPlaneCount(b);
        const uint32_t (&components)[4] = layout->GetBindingCompents(b);
        // Swizzles are grouped by entry, so component 1 of entry 2 lands at index 9 of the swizzle
        // array.
        for (uint32_t c = 0; c < SWIZZLES_PER_ENTRY; ++c) {
            record.yuvSamplerSwizzles[SWIZZLES_PER_ENTRY * b + c] = ResourcesConstraint::ConvertSwizzleToHalSwizzle(c, components[c]);
        }
    }
    return EC_SUCCESS;
}

}  // namespace Core
