/*
 * Converts a subpass's VRLC-compressed attachments in the direction given by a flag bit, using the
 * registered transfer hooks. BuildDecompress and BuildRecompress differ only in that bit;
 * BuildReverse walks the attachment slots and Visit handles one slot. A Walk carried through the
 * visits makes the first job open with a synchronisation and tells BuildReverse whether a closing
 * one is due.
 */
#include "umd/vulkan/cmdbuf/enhance_job_builder.h"

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/transfer_hooks.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/renderpass/rendering_info.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

namespace {

constexpr uint32_t SYNC_RENDERING = 2;

}  // namespace

ErrorCode EnhanceJobBuilder::BuildDecompress(const RenderingInfo& info, uint32_t subpass)
{
    return BuildReverse(info, subpass, VRLC_REVERSE_DECOMPRESS);
}

ErrorCode EnhanceJobBuilder::BuildRecompress(const RenderingInfo& info, uint32_t subpass)
{
    return BuildReverse(info, subpass, VRLC_REVERSE_RECOMPRESS);
}

ErrorCode EnhanceJobBuilder::Visit(uint32_t attachment, uint8_t flag, Walk& walk)
{
    // Unused slots and slots without a view or image count as success, so BuildReverse can pass
    // indices on unchecked.
    if (!IsAttachmentIndexValid(attachment) || attachment >= m_views.Size() || m_views[attachment] == nullptr ||
        m_views[attachment]->GetImage() == nullptr) {
        return EC_SUCCESS;
    }
    ImageView& view = *m_views[attachment];
    const uint8_t reverse = view.GetEnhanceInfo<uint8_t>(ENHANCE_FLAG_VRLC_REVERSE);
    if ((reverse & flag) == 0) {
        return EC_SUCCESS;
    }
    walk.anyJob = true;
    // Issued only once an image asks for work, so a subpass without any records no
    // synchronisation.
    if (!walk.synchronised) {
        SyncManager::PipelineStageSync(m_pool, SYNC_RENDERING, SYNC_RENDERING, false);
        walk.synchronised = true;
    }
    // Checked after the flag, so missing hooks are an error only when a conversion is really
    // needed.
    const TransferHooks* hooks = GetTransferHooks();
    if (hooks == nullptr || hooks->reverseImage == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Reverse of a compressed attachment without transfers.");
    }
    const ErrorCode result = hooks->reverseImage(m_device, m_host, m_memory, m_pool, *view.GetImage(), flag);
    // The request bit is still set on this path, since it is cleared only after a successful
    // conversion. Clearing touches this direction's bit alone and leaves a pending request for the
    // other one.
    if (result != EC_SUCCESS) {
        return result;
    }
    // An image several slots name is converted once.
    view.SetEnhanceInfo<uint8_t>(ENHANCE_FLAG_VRLC_REVERSE, static_cast<uint8_t>(reverse & ~flag));
    return EC_SUCCESS;
}

ErrorCode EnhanceJobBuilder::BuildReverse(const RenderingInfo& info, uint32_t subpass, uint8_t flag)
{
    Walk walk = {false, false};
    const uint32_t colours = info.GetNumColorAttachmentsInSubpass(subpass);
    // The attachments first, then the resolves of those that have one; the
    // depth-stencil attachment once, for both its aspects.
    for (uint32_t i = 0; i < colours; ++i) {
        const ErrorCode result = Visit(info.GetColorAttachmentInSubpass(i, subpass), flag, walk);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    const uint32_t depth = info.GetDepthStencilAttachmentInSubpass(subpass);
    ErrorCode result = Visit(depth, flag, walk);
    if (result != EC_SUCCESS) {
        return result;
    }
    for (uint32_t i = 0; i < colours; ++i) {
        const uint32_t colour = info.GetColorAttachmentInSubpass(i, subpass);
        const uint32_t resolve = info.GetResolveAttachmentInSubpass(i, subpass);
        // A resolve counts only together with its source: an unused colour slot skips its resolve
        // even if that index is valid.
        if (IsAttachmentIndexValid(colour) && IsAttachmentIndexValid(resolve)) {
            result = Visit(resolve, flag, walk);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
    }
    const uint32_t depthResolve = info.GetDepthStencilResolveAttachmentInSubpass(subpass);
    if (IsAttachmentIndexValid(depth) && IsAttachmentIndexValid(depthResolve)) {
        result = Visit(depthResolve, flag, walk);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    // Makes later rendering wait for the conversions; a failure above returns before reaching it.
    if (walk.anyJob) {
        SyncManager::PipelineStageSync(m_pool, SYNC_RENDERING, SYNC_RENDERING, false);
    }
    return EC_SUCCESS;
}

}  // namespace Core
