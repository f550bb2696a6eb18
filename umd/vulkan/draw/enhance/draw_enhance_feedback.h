// The feedback-loop detector of a command buffer: it finds textures that a
// subpass samples through its bound descriptor sets while it writes the
// same images as attachments, marks those attachments' images and warns.
// It runs only for applications whose device grants attribute 1.
#ifndef UMD_VULKAN_DRAW_ENHANCE_DRAW_ENHANCE_FEEDBACK_H
#define UMD_VULKAN_DRAW_ENHANCE_DRAW_ENHANCE_FEEDBACK_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/unordered_map.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/renderpass/render_pass_instance.h"
#include "umd/vulkan/shader/stage/stage_textures.h"

namespace Core {

class DescriptorSet;
class Device;
class ImageView;
class Program;

// The per-application attribute that turns detection on.
constexpr uint32_t ATTRIBUTE_FEEDBACK_LOOP_DETECTION = 1;
// Entries of the attachment table: eight colour attachments with their
// resolves and the depth-stencil attachment; the ninth pair's resolve has
// no slot, and a table that fills all slots matches nothing.
constexpr uint32_t FEEDBACK_ATTACHMENT_SLOTS = 17;
constexpr uint32_t FEEDBACK_MATCHING_LIMIT = 16;
constexpr uint32_t FEEDBACK_SETS = 6;
constexpr uint32_t FEEDBACK_DEPTH_TARGET = 8;

class FeedbackLoopDetectorInternal {
public:
    FeedbackLoopDetectorInternal(const Device& device, const HostMemAllocator& allocator);
    explicit FeedbackLoopDetectorInternal(bool enabled, const HostMemAllocator& allocator);
    FeedbackLoopDetectorInternal(const FeedbackLoopDetectorInternal&) = delete;
    FeedbackLoopDetectorInternal& operator=(const FeedbackLoopDetectorInternal&) = delete;

    void SetProgram(const Program& program);
    // The textures the bound fragment program samples; tests give them
    // directly.
    void SetTextureUsage(const TextureUsageInfo* begin, const TextureUsageInfo* end);
    void UpdateBoundDescSet(uint32_t index, const DescriptorSet* set);
    void Prepare(const RenderPassInstance& instance);
    // A secondary command buffer that continues `subpass` of a render pass
    // over a framebuffer's attachments.
    void Prepare(const RenderPass& renderPass, uint32_t subpass, const ImageViewVector& attachments);
    // Info: the rendering information of an instance, or anything that
    // answers the same attachment questions.
    template <typename Info>
    void PrepareInternal(const Info& info, uint32_t subpass, const ImageViewVector& views);
    void AddTextures();
    void AddTexturesFast();
    void AddTexturesSlow();
    void MergeFrom(const FeedbackLoopDetectorInternal& secondary);
    void Check(uint32_t writeBackMask, const RenderPassInstance& instance);
    void CheckInternal(uint32_t writeBackMask, uint32_t subpass);
    void Clear();

    uint32_t GetHitMask() const { return m_hitMask; }
    uint32_t GetPendingSets() const { return m_pendingSets; }
    uint32_t GetAttachmentCount() const { return m_attachmentCount; }

private:
    struct Entry {
        ImageView* view;
        uint32_t renderTarget;
    };
    // false: the index is valid but past the views (its resolve is skipped too).
    bool Record(uint32_t index, uint32_t renderTarget, const ImageViewVector& views);
    template <typename Match>
    void Walk(Match match);

    Utils::UnorderedMap<unsigned long, unsigned int> m_sampledViews;
    uint32_t m_hitMask = 0;
    Entry m_entries[FEEDBACK_ATTACHMENT_SLOTS] = {};
    bool m_fastPath = false;
    const TextureUsageInfo* m_usageBegin = nullptr;
    const TextureUsageInfo* m_usageEnd = nullptr;
    uint32_t m_attachmentCount = 0;
    uint32_t m_pendingSets = 0xFFFFFFFFU;
    const DescriptorSet* m_sets[FEEDBACK_SETS] = {};
    uint64_t m_addresses[FEEDBACK_ATTACHMENT_SLOTS] = {};
    bool m_enabled = false;
};

// ---- templates -------------------------------------------------------------------

template <typename Info>
void FeedbackLoopDetectorInternal::PrepareInternal(const Info& info, uint32_t subpass, const ImageViewVector& views)
{
    if (!m_enabled) {
        return;
    }
    if (views.Size() == 0) {
        m_fastPath = false;
        return;
    }
    m_fastPath = true;
    m_attachmentCount = 0;
    m_hitMask = 0;
    const uint32_t colours = info.GetNumColorAttachmentsInSubpass(subpass);
    for (uint32_t i = 0; i < colours; ++i) {
        if (Record(info.GetColorAttachmentInSubpass(i, subpass), i, views)) {
            (void)Record(info.GetResolveAttachmentInSubpass(i, subpass), i, views);
        }
    }
    if (Record(info.GetDepthStencilAttachmentInSubpass(subpass), FEEDBACK_DEPTH_TARGET, views)) {
        (void)Record(info.GetDepthStencilResolveAttachmentInSubpass(subpass), FEEDBACK_DEPTH_TARGET, views);
    }
}

}  // namespace Core

#endif
