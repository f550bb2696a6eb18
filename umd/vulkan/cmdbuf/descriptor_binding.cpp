// Descriptor sets, dynamic offsets and push constants: set addresses go into
// the kind's bindless block of the command area, dynamic offsets into the
// bound record until the next job writes them to memory, push constants
// into the command buffer's 256-byte store.
#include <algorithm>

#include "umd/desc/command_area_dirty.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/draw_services_placeholder.h"

namespace Core {

namespace {

// Per kind: the bindless block's bit, the dirty bits a new layout raises
// and the dirty bits new dynamic offsets raise when they are written.
struct KindBinding {
    unsigned bindlessBit;
    uint32_t layoutBits;
    uint32_t dynOffsetBits;
};
constexpr KindBinding KIND_BINDING[PIPELINE_KIND_RECORDS] = {
    {2048, CommandAreaDirty::DRAW_TABLES, CommandAreaDirty::DRAW_BINDLESS},
    {6656, CommandAreaDirty::COMP_BINDLESS, CommandAreaDirty::COMP_BINDLESS},
    {7936, CommandAreaDirty::RAY_TRACING, CommandAreaDirty::RAY_TRACING},
    {10752, CommandAreaDirty::SUBPASS_SHADING, CommandAreaDirty::SUBPASS_SHADING_BINDLESS},
    {10752, CommandAreaDirty::SUBPASS_SHADING, CommandAreaDirty::SUBPASS_SHADING_BINDLESS},
};

// The bindless block has room for the base addresses of sets 0-6 before
// its dynamic-offset fields; the device reports 6 bound sets.
constexpr uint64_t MAX_BOUND_SETS = 6;
constexpr uint32_t SET_BASE_STRIDE_BITS = 32;
constexpr uint32_t PUSH_CONSTANT_RESOURCE_BIT = 1U << 14;
constexpr uint32_t GLES_RESOURCE_SETS = 0x60;

// The GLES resource bit of a stage (0 vertex, 4 fragment) and descriptor
// type (0, 1, 2 and 4); others have none.
uint32_t GlesResourceBit(uint32_t shaderKind, uint32_t type)
{
    static constexpr int32_t VERTEX[5] = {6, 4, 2, -1, 0};
    static constexpr int32_t FRAGMENT[5] = {7, 5, 3, -1, 1};
    if (type > 4) {
        return 0;
    }
    int32_t t = -1;
    if (shaderKind == SHADER_KIND_VERTEX) {
        t = VERTEX[type];
    } else if (shaderKind == SHADER_KIND_FRAGMENT) {
        t = FRAGMENT[type];
    }
    return t < 0 ? 0 : 1U << (t + 5);
}

}  // namespace

void CommandBufferInternal::BindDescriptorSets(PipelineBindPoint bindPoint, const PipelineLayout* layout,
                                               uint32_t firstSet, uint32_t setCount, DescriptorSet* const* sets,
                                               uint32_t dynamicOffsetCount, const uint32_t* dynamicOffsets)
{
    BindDescriptorSetsInternal(bindPoint, layout, firstSet, setCount, sets, dynamicOffsetCount, dynamicOffsets);
}

void CommandBufferInternal::BindDescriptorSetsInternal(PipelineBindPoint bindPoint, const PipelineLayout* layout,
                                                       uint32_t firstSet, uint32_t setCount,
                                                       DescriptorSet* const* sets, uint32_t dynamicOffsetCount,
                                                       const uint32_t* dynamicOffsets)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    const PipelineKind kind = BindPointToKind(bindPoint);
    if (kind == PIPELINE_KIND_NONE) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Get invalid pipeline bind point when called BindDescriptorSets.");
        m_errorState = EC_FAILURE;
        return;
    }
    // Set fields past the sixth would land on the dynamic-offset fields of
    // the block.
    if (layout == nullptr || (setCount != 0 && sets == nullptr) ||
        static_cast<uint64_t>(firstSet) + setCount > MAX_BOUND_SETS) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "BindDescriptorSets: sets %u..%u with layout %p are out of range.", firstSet,
                       firstSet + setCount, static_cast<const void*>(layout));
        m_errorState = EC_FAILURE;
        return;
    }
    const KindBinding& binding = KIND_BINDING[kind];
    BoundPipelineInfo& record = PipelineRecord(kind);
    if (layout != record.layout) {
        m_mainEncoder.BeginSetDesc(setCount + 2);
        EncUtil::SetDesc<DescLayout::Bindless::DynOffsetTbSetBases>(m_mainEncoder, layout->GetPackedDynOffsetTb(),
                                                                    binding.bindlessBit);
        EncUtil::SetDesc<DescLayout::Bindless::DynOffsetTbEntryCount>(
            m_mainEncoder, std::max<uint32_t>(1, layout->GetDynCount()), binding.bindlessBit);
        record.layout = layout;
        m_resourceState.commandAreaDirtyMask |= binding.layoutBits;
    } else {
        m_mainEncoder.BeginSetDesc(setCount);
    }
    uint32_t reported = 0;
    uint64_t next = 0;   // the next entry of dynamicOffsets
    for (uint32_t i = 0; i < setCount; ++i) {
        const uint32_t n = firstSet + i;
        const unsigned field = binding.bindlessBit + SET_BASE_STRIDE_BITS * n;
        const DescriptorSet* set = sets[i];
        bool rejected = false;
        if (set == nullptr) {
            m_mainEncoder.SetDesc(field, SET_BASE_STRIDE_BITS, 0U);
        } else {
            const uint64_t address = set->GetAddress();
            if (address != record.setAddresses[n]) {
                record.setChangedMask |= 1U << n;
                record.setAddresses[n] = address;
            }
            m_mainEncoder.SetDesc(field, SET_BASE_STRIDE_BITS, ToLo32Bit(address));
            const uint32_t d = set->GetDynCount();
            if (dynamicOffsets != nullptr && d != 0) {
                const uint32_t f = layout->GetDynOffsetBase(n);
                const uint64_t first = next;
                next += d;
                if (4ULL * f > DYNAMIC_OFFSET_BYTES) {
                    m_errorState = EC_FAILURE;
                    rejected = true;
                } else if (first + d > dynamicOffsetCount) {
                    // The application gave fewer offsets than the sets
                    // hold: nothing is read past its array.
                    KREL_LOG_ERROR(LOG_MODULE_CORE, "BindDescriptorSets: set %u needs dynamic offsets %lu..%lu of %u.",
                                   n, static_cast<unsigned long>(first), static_cast<unsigned long>(next),
                                   dynamicOffsetCount);
                    m_errorState = EC_FAILURE;
                    rejected = true;
                } else if (memcpy_s(record.dynamicOffsets.data() + f, DYNAMIC_OFFSET_BYTES - 4ULL * f,
                                    dynamicOffsets + first, 4ULL * d) != SECUREC_EOK) {
                    m_errorState = EC_RESERVED_4;
                    rejected = true;
                } else {
                    record.dynOffsetDirtyBits |= binding.dynOffsetBits;
                }
            }
        }
        if (!rejected) {
            DrawServices::UpdateBoundDescSet(*this, n, set);
            reported |= 1U << n;
        }
    }
    m_mainEncoder.EndSetDesc();
    if (kind == PIPELINE_KIND_GRAPHICS) {
        m_resourceState.resourceChangeMask |= reported;
    }
}

void CommandBufferInternal::BindDescriptorSets(PipelineBindPoint bindPoint, uint32_t count,
                                               DescriptorSet* const* sets)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    const PipelineKind kind = BindPointToKind(bindPoint);
    if (kind == PIPELINE_KIND_NONE) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Get invalid pipeline bind point when called BindDescriptorSets.");
        m_errorState = EC_FAILURE;
        return;
    }
    if (count != 0 && sets == nullptr) {
        m_errorState = EC_FAILURE;
        return;
    }
    BoundPipelineInfo& record = PipelineRecord(kind);
    uint32_t mask = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const DescriptorSet* set = sets[i];
        if (set == nullptr || set->GetLayout() == nullptr) {
            continue;
        }
        const DescriptorSetLayout& layout = *set->GetLayout();
        const uint32_t k = layout.GetShaderKind();
        const DescriptorType t = layout.GetDescriptorType();
        if (t == 1) {
            record.m_textureSetExpanded = set->HasExpandedForm();
        }
        const uint32_t s = GetSetIndex(k, t);
        if (s < GLES_SET_SLOTS && set->GetAddress() != record.setAddresses[s]) {
            record.setAddresses[s] = set->GetAddress();
            GlesSetState& slot = m_glesSetStateArray[s];
            slot.previousCount = slot.count;
            // The count is kept in a byte: a larger set must stay larger
            // than 16 rather than wrap to a small (or empty) one.
            slot.count = static_cast<uint8_t>(std::min<uint32_t>(layout.GetPerTypeCount(t, 0), UINT8_MAX));
            slot.dirty = 1;
            mask |= GlesResourceBit(k, t);
        }
        m_drawCallMerger.CheckDescriptorSet(*set);
    }
    if (kind == PIPELINE_KIND_GRAPHICS) {
        m_resourceState.resourceChangeMask |= mask & GLES_RESOURCE_SETS;
        record.m_resourceDirtyMask |= mask;
    }
}

void CommandBufferInternal::PushConstants(uint32_t offset, uint32_t size, const void* values)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    m_resourceState.resourceChangeMask |= PUSH_CONSTANT_RESOURCE_BIT;
    m_resourceState.pushConstantChanged = 1;
    if (values == nullptr) {
        return;
    }
    // Offset and end are checked in 64 bits: a range past the store is
    // refused whole, and one that starts inside it clears the store from
    // its offset on, as an overlong bounded copy does.
    if (offset >= PUSH_CONSTANT_BYTES) {
        m_errorState = EC_RESERVED_4;
        return;
    }
    if (static_cast<uint64_t>(offset) + size > PUSH_CONSTANT_BYTES) {
        (void)memset_s(m_pushConstants.data() + offset, PUSH_CONSTANT_BYTES - offset, 0, PUSH_CONSTANT_BYTES - offset);
        m_errorState = EC_RESERVED_4;
        return;
    }
    (void)memcpy_s(m_pushConstants.data() + offset, PUSH_CONSTANT_BYTES - offset, values, size);
}

void CommandBufferInternal::FlushDynamicOffsets(PipelineKind kind, unsigned bindlessBit)
{
    BoundPipelineInfo& record = PipelineRecord(kind);
    if (record.dynOffsetDirtyBits == 0) {
        return;
    }
    const uint64_t table = m_cmdMemAllocator->AllocSameVa(DYNAMIC_OFFSET_BYTES, 32, DEV_MEM_TYPE_CMD_SAME_VA);
    if (table == 0) {
        m_errorState = EC_OUT_OF_DEVICE_MEMORY;
        return;
    }
    const uint32_t bytes = record.layout != nullptr && record.layout->GetDynCount() == 1 ? 4 : DYNAMIC_OFFSET_BYTES;
    (void)memcpy_s(reinterpret_cast<void*>(table), DYNAMIC_OFFSET_BYTES, record.dynamicOffsets.data(), bytes);
    EncUtil::SetDesc<DescLayout::Bindless::DynOffsetTbBaseAddr>(m_mainEncoder, static_cast<unsigned>(table / 16),
                                                                bindlessBit);
    m_resourceState.commandAreaDirtyMask |= record.dynOffsetDirtyBits;
    record.dynOffsetDirtyBits = 0;
}

}  // namespace Core
