/*
 * Finds attachments that shaders also sample, by comparing plane addresses, and marks their image
 * views. Programs supply the texture bindings in use and descriptor sets supply the addresses
 * behind them; AddTextures combines the two. On the fast path addresses are compared with the
 * recorded attachments at once and set bits in a hit mask, otherwise they are collected in a map
 * that MergeFrom later compares with another detector's attachments. Check then acts on the hits,
 * so it must come after the textures are added or merged and before Clear.
 */
#include "umd/vulkan/draw/enhance/draw_enhance_feedback.h"

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/resource/descriptor_set.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/shader/fragment_shader.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/shader/program_front.h"

namespace Core {

namespace {

constexpr uint64_t SAMPLED_VIEW_BUCKETS = 1024;
// The plane whose address the detector compares.
constexpr unsigned ADDRESS_PLANE = 1;

}  // namespace

FeedbackLoopDetectorInternal::FeedbackLoopDetectorInternal(const Device& device, const HostMemAllocator& allocator)
    : FeedbackLoopDetectorInternal(device.IsAttributeEnable(ATTRIBUTE_FEEDBACK_LOOP_DETECTION), allocator)
{
}

FeedbackLoopDetectorInternal::FeedbackLoopDetectorInternal(bool enabled, const HostMemAllocator& allocator)
    : m_sampledViews(allocator), m_enabled(enabled)
{
    if (m_enabled) {
        // Without the room the map grows on first use.
        (void)m_sampledViews.Init(SAMPLED_VIEW_BUCKETS);
    }
}

void FeedbackLoopDetectorInternal::SetProgram(const Program& program)
{
    if (!m_enabled) {
        return;
    }
    const FragmentShader* fs = program.GetGraphicShader<FragmentShader>();
    // An empty list must take this branch too, since &usage[0] below needs at least one element.
    if (fs == nullptr || fs->GetTextureUsageInfos().Size() == 0) {
        SetTextureUsage(nullptr, nullptr);
        return;
    }
    const TextureUsageVector& usage = fs->GetTextureUsageInfos();
    SetTextureUsage(&usage[0], &usage[0] + usage.Size());
}

// Keeps only the two pointers, so the array must stay alive and unmoved until the next call or
// Clear. Marking all sets pending makes the next walk read sets that were already scanned for the
// previous program, as the new one may use other bindings in them.
void FeedbackLoopDetectorInternal::SetTextureUsage(const TextureUsageInfo* begin, const TextureUsageInfo* end)
{
    if (!m_enabled) {
        return;
    }
    m_usageBegin = begin;
    m_usageEnd = end;
    m_pendingSets = 0xFFFFFFFFU;
}

void FeedbackLoopDetectorInternal::UpdateBoundDescSet(uint32_t index, const DescriptorSet* set)
{
    if (!m_enabled || index >= FEEDBACK_SETS) {
        return;
    }
    // The set is held by raw pointer and read only when textures are added, so it must outlive
    // that step.
    m_sets[index] = set;
    m_pendingSets |= 1U << index;
}

void FeedbackLoopDetectorInternal::Prepare(const RenderPassInstance& instance)
{
    if (!m_enabled) {
        return;
    }
    PrepareInternal(instance.GetRenderingInfo(), instance.GetSubpassIndex(), instance.GetImageViews());
}

void FeedbackLoopDetectorInternal::Prepare(const RenderPass& renderPass, uint32_t subpass,
                                           const ImageViewVector& attachments)
{
    if (!m_enabled) {
        return;
    }
    if (subpass >= renderPass.GetSubpassNumber()) {
        // No such subpass: its attachments are unknown.
        m_fastPath = false;
        return;
    }
    PrepareInternal(renderPass, subpass, attachments);
}

// Returns false only for a valid index beyond the view list; an unused attachment counts as
// success and takes no slot. A null view does take a slot, with address 0, which never matches
// because Walk drops zero addresses.
bool FeedbackLoopDetectorInternal::Record(uint32_t index, uint32_t renderTarget, const ImageViewVector& views)
{
    if (!IsAttachmentIndexValid(index)) {
        return true;
    }
    if (index >= views.Size()) {
        return false;
    }
    // Past the last slot nothing more is recorded; the full table then
    // matches nothing.
    if (m_attachmentCount >= FEEDBACK_ATTACHMENT_SLOTS) {
        return true;
    }
    ImageView* view = views[index];
    m_entries[m_attachmentCount] = {view, renderTarget};
    m_addresses[m_attachmentCount] = view != nullptr ? view->GetImageAddress(ADDRESS_PLANE) : 0;
    ++m_attachmentCount;
    return true;
}

// Passes match the address of each usage whose set is pending, until match returns false, then
// clears the bits of the sets it reached. With pending bits 0b101 and usages in sets 0, 1 and 2,
// sets 0 and 2 are read and set 1 is skipped; a second walk reads nothing until a set is bound
// again or the usage changes.
template <typename Match>
void FeedbackLoopDetectorInternal::Walk(Match match)
{
    uint32_t scanned = 0;
    for (const TextureUsageInfo* u = m_usageBegin; u != nullptr && u != m_usageEnd; ++u) {
        const uint32_t s = static_cast<uint32_t>(u->set);
        // The bound of 32 keeps the shift within the mask's width; larger set numbers go on to the
        // FEEDBACK_SETS test, which ends the walk.
        if (s < 32 && (m_pendingSets & (1U << s)) == 0) {
            continue;
        }
        if (s < 32) {
            scanned |= 1U << s;
        }
        if (s >= FEEDBACK_SETS) {
            break;
        }
        const DescriptorSet* set = m_sets[s];
        const uint64_t address =
            set != nullptr && u->binding >= 0 ? set->GetBindingImageViewAddress(static_cast<uint32_t>(u->binding)) : 0;
        if (address == 0) {
            continue;
        }
        if (!match(address)) {
            break;
        }
    }
    m_pendingSets &= ~scanned;
}

void FeedbackLoopDetectorInternal::AddTextures()
{
    if (!m_enabled) {
        return;
    }
    if (m_fastPath) {
        AddTexturesFast();
    } else {
        AddTexturesSlow();
    }
}

void FeedbackLoopDetectorInternal::AddTexturesFast()
{
    Walk([this](uint64_t address) {
        if (m_attachmentCount > FEEDBACK_MATCHING_LIMIT) {
            return false;
        }
        for (uint32_t i = 0; i < m_attachmentCount; ++i) {
            if (m_addresses[i] == address) {
                m_hitMask |= 1U << i;
            }
        }
        return true;
    });
}

void FeedbackLoopDetectorInternal::AddTexturesSlow()
{
    // Only the key matters: MergeFrom reads the address and ignores the stored 0.
    Walk([this](uint64_t address) {
        (void)m_sampledViews.Emplace(address, 0U);
        return true;
    });
}

void FeedbackLoopDetectorInternal::MergeFrom(const FeedbackLoopDetectorInternal& secondary)
{
    if (!m_enabled) {
        return;
    }
    // Hit bits are slot numbers, so this OR is meaningful only if both detectors recorded the same
    // attachments in the same order.
    m_hitMask |= secondary.m_hitMask;
    if (secondary.m_sampledViews.Empty() || m_attachmentCount > FEEDBACK_MATCHING_LIMIT) {
        return;
    }
    for (auto it = secondary.m_sampledViews.Begin(); it != secondary.m_sampledViews.End(); ++it) {
        for (uint32_t i = 0; i < m_attachmentCount; ++i) {
            if (m_addresses[i] == it->first) {
                m_hitMask |= 1U << i;
            }
        }
    }
}

void FeedbackLoopDetectorInternal::Check(uint32_t writeBackMask, const RenderPassInstance& instance)
{
    if (!m_enabled || m_hitMask == 0) {
        return;
    }
    CheckInternal(writeBackMask, instance.GetSubpassIndex());
}

void FeedbackLoopDetectorInternal::CheckInternal(uint32_t writeBackMask, uint32_t subpass)
{
    for (uint32_t i = 0; i < m_attachmentCount; ++i) {
        const Entry& e = m_entries[i];
        // The two masks are indexed differently: hits by slot, write-backs by render target. An
        // entry in slot 0 for render target 3 needs bit 0 of the hit mask and bit 3 of
        // writeBackMask.
        if ((m_hitMask & (1U << i)) == 0 || (writeBackMask & (1U << e.renderTarget)) == 0 || e.view == nullptr) {
            continue;
        }
        e.view->SetEnhanceInfo<bool>(ENHANCE_FLAG_VRLC_FEEDBACK, true);
        KREL_LOG_WARN(LOG_MODULE_CORE, "[Feedback Loop] addr = %lx, subpass = %u, RT = %u, format = %u, width = %u, height = %u",
                      m_addresses[i], subpass, e.renderTarget, e.view->GetFormat(), e.view->GetWidth(),
                      e.view->GetHeight());
    }
}

void FeedbackLoopDetectorInternal::Clear()
{
    m_sampledViews.Clear();
    for (const DescriptorSet*& set : m_sets) {
        set = nullptr;
    }
    m_hitMask = 0;
    m_fastPath = false;
    // The zero count is enough to retire old entries and addresses, since the loops over them stop
    // at it.
    m_attachmentCount = 0;
    m_pendingSets = 0xFFFFFFFFU;
    m_usageBegin = nullptr;
    m_usageEnd = nullptr;
}

}  // namespace Core
