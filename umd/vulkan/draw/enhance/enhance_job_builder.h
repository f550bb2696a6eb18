// The jobs VRLC-compressed attachments need around a render pass: those a
// pass had to write raw are decompressed before it and compressed again
// after it; and when a pass starts, the attachments it does not load but
// covers only in part of their blocks are read back first, and cleared by
// a job where the frame's own clear cannot do it.
#ifndef UMD_VULKAN_DRAW_ENHANCE_ENHANCE_JOB_BUILDER_H
#define UMD_VULKAN_DRAW_ENHANCE_ENHANCE_JOB_BUILDER_H

#include <cstdint>

#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/utils/core/clear_rect.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/renderpass/attachment_clear_record.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/renderpass/transfer_view_info.h"
#include "umd/vulkan/resource/image_enhance.h"

namespace Core {

class Device;
class ImageView;
class RenderingInfo;

// Attachment slots of the jobs: colour slots 0 to 7, then the depth and the
// stencil aspect of the depth-stencil attachment.
constexpr uint32_t ENHANCE_DEPTH_SLOT = 8;
constexpr uint32_t ENHANCE_STENCIL_SLOT = 9;

// Clearing one aspect of D24_UNORM_S8_UINT while the other must keep its
// contents takes a clear job: the frame clears both aspects of the
// interleaved texels or neither.
bool NeedBinningforClear(const AttachmentInfo& description, uint32_t slot);

class EnhanceJobBuilder {
public:
    EnhanceJobBuilder(const Device& device, CommandListPool& pool, CommandMemAllocator& memory,
                      HostMemAllocator& host, const Utils::Vector<ImageView*>& views)
        : m_device(device), m_pool(pool), m_memory(memory), m_host(host), m_views(views)
    {
    }
    // One decompression per image whose reverse flag asks for it, between
    // two synchronisations; nothing at all when no image asks.
    ErrorCode BuildDecompress(const RenderingInfo& info, uint32_t subpass);
    // The same for the recompression after the pass.
    ErrorCode BuildRecompress(const RenderingInfo& info, uint32_t subpass);
    // At the start of a subpass (nothing for a resuming rendering): the
    // readback of every layer, counted as one job, then the clear job,
    // counted when it recorded one.
    ErrorCode BuildReadbackAndClearAttachment(const RenderingInfo& info, uint32_t subpass, uint32_t renderingFlags,
                                              Range2D renderArea, const Utils::Vector<ClearValue>& clearValues,
                                              uint32_t& jobCount);
    // The view of each slot's attachment; slots without one stay as given.
    ErrorCode GetImageViews(const RenderingInfo& info, uint32_t subpass,
                            ImageView* (&views)[TRANSFER_VIEW_SLOTS]) const;
    // The slots to read back and to clear over the render area, with one
    // attachment clear and one rectangle per cleared slot.
    ErrorCode GetReadbackRtMaskAndClearRtMask(const RenderingInfo& info, uint32_t subpass, Range2D renderArea,
                                              const Utils::Vector<ClearValue>& clearValues, uint32_t& readbackMask,
                                              uint32_t& clearMask, Utils::Vector<AttachmentClear>& clears,
                                              Utils::Vector<ClearRect>& rects) const;

private:
    struct Walk {
        bool anyJob;
        bool synchronised;
    };
    ErrorCode BuildReverse(const RenderingInfo& info, uint32_t subpass, uint8_t flag);
    ErrorCode Visit(uint32_t attachment, uint8_t flag, Walk& walk);
    ImageView* ViewOf(uint32_t attachment) const;
    // One slot's share of the masks; 2 when a clear cannot be kept.
    ErrorCode DecideSlot(const RenderingInfo& info, uint32_t subpass, uint32_t slot, uint32_t attachment,
                         const Range2D& renderArea, const Utils::Vector<ClearValue>& clearValues,
                         uint32_t& readbackMask, uint32_t& clearMask, Utils::Vector<AttachmentClear>& clears,
                         Utils::Vector<ClearRect>& rects) const;

    const Device& m_device;
    CommandListPool& m_pool;
    CommandMemAllocator& m_memory;
    HostMemAllocator& m_host;
    const Utils::Vector<ImageView*>& m_views;
};

}  // namespace Core

#endif
