/*
 * Records the extra jobs that the compressed attachments of one subpass need: converting images
 * whose view carries a reverse flag, and reading back or clearing attachments by draws. The
 * reverse path visits the subpass's attachments and their resolves, and drops the flag from a view
 * once its image is converted. The readback path first decides slot by slot, gathering two slot
 * masks and paired lists of clears and rectangles, then hands these to the transfer hooks,
 * readback before clear. A colour attachment's slot is its index in the subpass; depth and stencil
 * have a slot each but share one view.
 */
#include "umd/vulkan/draw/enhance/enhance_job_builder.h"

#include <algorithm>

#include "umd/desc/sync_channel.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/renderpass/render_target_state.h"
#include "umd/vulkan/renderpass/rendering_info.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

namespace {

constexpr uint32_t LOAD_OP_LOAD = VK_ATTACHMENT_LOAD_OP_LOAD;
constexpr uint32_t LOAD_OP_CLEAR = VK_ATTACHMENT_LOAD_OP_CLEAR;
constexpr uint32_t LOAD_OP_DONT_CARE = VK_ATTACHMENT_LOAD_OP_DONT_CARE;

uint32_t AspectOfSlot(uint32_t slot)
{
    // Slots other than the stencil and depth ones count as colour.
    if (slot == ENHANCE_STENCIL_SLOT) {
        return VK_IMAGE_ASPECT_STENCIL_BIT;
    }
    return slot == ENHANCE_DEPTH_SLOT ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

// The other aspect's contents must survive: the rendering leaves that
// aspect out (so must not touch it), or neither clears it nor lets it be
// undefined.
bool OtherAspectKept(bool absent, uint32_t loadOp)
{
    // Only the two load ops that discard contents fail the test, so a LOAD counts as kept.
    return absent || (loadOp != LOAD_OP_DONT_CARE && loadOp != LOAD_OP_CLEAR);
}

}  // namespace

// Tells whether a clear must be drawn because it hits one aspect of a packed depth-stencil format
// while the other has to survive. With depth CLEAR and stencil LOAD the depth slot gives true and
// the stencil slot false; with both CLEAR neither slot does. Compression plays no part here, and
// colour slots give false.
bool NeedBinningforClear(const AttachmentInfo& description, uint32_t slot)
{
    if (description.format != VK_FORMAT_D24_UNORM_S8_UINT) {
        return false;
    }
    if (slot == ENHANCE_DEPTH_SLOT) {
        return description.loadOp == LOAD_OP_CLEAR &&
               OtherAspectKept(description.stencilAspectAbsent != 0, description.stencilLoadOp);
    }
    if (slot == ENHANCE_STENCIL_SLOT) {
        return description.stencilLoadOp == LOAD_OP_CLEAR &&
               OtherAspectKept(description.depthAspectAbsent != 0, description.loadOp);
    }
    return false;
}

ErrorCode EnhanceJobBuilder::BuildDecompress(const RenderingInfo& info, uint32_t subpass)
{
    return BuildReverse(info, subpass, VRLC_REVERSE_DECOMPRESS);
}

ErrorCode EnhanceJobBuilder::BuildRecompress(const RenderingInfo& info, uint32_t subpass)
{
    return BuildReverse(info, subpass, VRLC_REVERSE_RECOMPRESS);
}

// Converts the image of one attachment if its view has the given flag set. Unused or out-of-range
// indices and missing views or images count as success, so callers can pass what the subpass names
// without checking. The walk carries state from visit to visit: whether the leading sync is
// recorded, and whether a trailing one is due.
ErrorCode EnhanceJobBuilder::Visit(uint32_t attachment, uint8_t flag, Walk& walk)
{
    if (!IsAttachmentIndexValid(attachment) || attachment >= m_views.Size() || m_views[attachment] == nullptr ||
        m_views[attachment]->GetImage() == nullptr) {
        return EC_SUCCESS;
    }
    ImageView& view = *m_views[attachment];
    const uint8_t reverse = view.GetEnhanceInfo<uint8_t>(ENHANCE_FLAG_VRLC_REVERSE);
    // The flags are a bit set: only the requested direction is tested and later removed, so a
    // pending flag of the other direction stays.
    if ((reverse & flag) == 0) {
        return EC_SUCCESS;
    }
    walk.anyJob = true;
    // One sync ahead of the first conversion puts it after earlier rendering; later visits of the
    // same walk add none.
    if (!walk.synchronised) {
        SyncManager::PipelineStageSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING, false);
        walk.synchronised = true;
    }
    const TransferHooks* hooks = GetTransferHooks();
    if (hooks == nullptr || hooks->reverseImage == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Reverse of a compressed attachment without transfers.");
    }
    const ErrorCode result = hooks->reverseImage(m_device, m_host, m_memory, m_pool, *view.GetImage(), flag);
    // The flag is still set on this path, so the view goes on saying that its image needs
    // converting.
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
        // A resolve target counts only when its source attachment is in use, so a resolve paired
        // with an unused colour index is passed over.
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
    // Later rendering must wait for the conversions. A subpass with nothing to convert records no
    // sync at all.
    if (walk.anyJob) {
        SyncManager::PipelineStageSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING, false);
    }
    return EC_SUCCESS;
}

// Gives null for an unused or out-of-range index. The stored entry may be null as well, so callers
// must test the result either way.
ImageView* EnhanceJobBuilder::ViewOf(uint32_t attachment) const
{
    if (!IsAttachmentIndexValid(attachment) || attachment >= m_views.Size()) {
        return nullptr;
    }
    return m_views[attachment];
}

// Writes only the slots that have a view and leaves the others as they were, so the caller must
// pass an array already set to null.
ErrorCode EnhanceJobBuilder::GetImageViews(const RenderingInfo& info, uint32_t subpass,
                                           ImageView* (&views)[TRANSFER_VIEW_SLOTS]) const
{
    const uint32_t colours = info.GetNumColorAttachmentsInSubpass(subpass);
    // Stopping at the depth slot keeps a colour view from landing in the depth or stencil entry.
    for (uint32_t i = 0; i < colours && i < ENHANCE_DEPTH_SLOT; ++i) {
        ImageView* view = ViewOf(info.GetColorAttachmentInSubpass(i, subpass));
        if (view != nullptr) {
            views[i] = view;
        }
    }
    ImageView* depth = ViewOf(info.GetDepthStencilAttachmentInSubpass(subpass));
    if (depth != nullptr) {
        views[ENHANCE_DEPTH_SLOT] = depth;
        // The stencil entry is filled even for a format without stencil; DecideSlot keeps such a
        // slot out of both masks.
        views[ENHANCE_STENCIL_SLOT] = depth;
    }
    return EC_SUCCESS;
}

// Decides for one slot between readback, clear, both or neither. In a compressed view whose blocks
// the area cuts, CLEAR sets both bits and DONT_CARE only the readback bit. When the area is
// aligned, a CLEAR sets nothing here unless NeedBinningforClear asks for it, and then only the
// clear bit.
ErrorCode EnhanceJobBuilder::DecideSlot(const RenderingInfo& info, uint32_t subpass, uint32_t slot,
                                        uint32_t attachment, const Range2D& renderArea,
                                        const Utils::Vector<ClearValue>& clearValues, uint32_t& readbackMask,
                                        uint32_t& clearMask, Utils::Vector<AttachmentClear>& clears,
                                        Utils::Vector<ClearRect>& rects) const
{
    // Load ops apply where an attachment is first used; acting on them in a later subpass would
    // wipe what earlier ones drew.
    if (!IsAttachmentIndexValid(attachment) || !info.IsAttachmentFirstUsedInAnyView(attachment, subpass)) {
        return EC_SUCCESS;
    }
    const ImageView* view = ViewOf(attachment);
    if (view == nullptr || view->GetImage() == nullptr) {
        return EC_SUCCESS;
    }
    // The stencil slot is tried for every depth-stencil attachment, and a depth-only format has no
    // stencil load op to honour.
    if (slot == ENHANCE_STENCIL_SLOT && !FormatQuery::HasStencilComponent(view->GetFormat())) {
        return EC_SUCCESS;
    }
    const AttachmentInfo& description = info.GetAttachmentDescription(attachment);
    const uint32_t load = slot == ENHANCE_STENCIL_SLOT ? description.stencilLoadOp : description.loadOp;
    const uint32_t aspect = AspectOfSlot(slot);
    const bool enabled = view->GetEnhanceInfo<bool>(ENHANCE_FLAG_VRLC_ENABLE);
    const bool aligned = view->GetEnhanceInfo(ENHANCE_FLAG_VRLC_BLOCK_ALIGNED, aspect, renderArea);
    // The blocks the area cuts through are written whole: what the pass
    // does not draw of them must be in the tile first.
    if (load != LOAD_OP_LOAD && enabled && !aligned) {
        readbackMask |= 1U << slot;
    }
    const bool clearJob = (load == LOAD_OP_CLEAR && enabled && !aligned) || NeedBinningforClear(description, slot);
    // Clear values are indexed by attachment, not by slot. Without a value no clear is kept, but a
    // readback bit set above remains.
    if (!clearJob || attachment >= clearValues.Size()) {
        return EC_SUCCESS;
    }
    const uint32_t viewMask = info.GetSubpassMultiviewViewMaskInSubpass(subpass);
    AttachmentClear clear = {};
    clear.aspectMask = aspect;
    clear.colorAttachment = slot;
    clear.clearValue = clearValues[attachment];
    // Frame-buffer layers from 0 up to the frame's own: the clear draws
    // into the pass's layers, which start at the view's base layer already,
    // and a view may hold more layers than the frame renders.
    const uint32_t frameLayers = info.GetFrameBufferNumLayers() != 0 ? info.GetFrameBufferNumLayers() : 1;
    ClearRect rect = {};
    rect.rect.offset = {static_cast<int32_t>(renderArea.x0), static_cast<int32_t>(renderArea.y0)};
    // The area's maxima are exclusive, so x0 = 16 and x1 = 80 give a width of 64.
    rect.rect.extent = {renderArea.x1 - renderArea.x0, renderArea.y1 - renderArea.y0};
    rect.baseArrayLayer = 0;
    // Under multiview the view mask picks the layers, and Vulkan wants a layer count of 1.
    // Otherwise a view of 6 layers in a frame of 2 clears 2.
    rect.layerCount = viewMask != 0 ? 1 : std::min(view->GetLayerCount(), frameLayers);
    // Both lists grow together, since the clear hook gets one count and pairs entry i of each.
    if (!clears.PushBack(clear) || !rects.PushBack(rect)) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Keep the clear of attachment %u failed.", attachment);
    }
    clearMask |= 1U << slot;
    return EC_SUCCESS;
}

// Runs DecideSlot over the subpass's slots. The masks and lists are only added to, so they must
// come in zero and empty.
ErrorCode EnhanceJobBuilder::GetReadbackRtMaskAndClearRtMask(const RenderingInfo& info, uint32_t subpass,
                                                             Range2D renderArea,
                                                             const Utils::Vector<ClearValue>& clearValues,
                                                             uint32_t& readbackMask, uint32_t& clearMask,
                                                             Utils::Vector<AttachmentClear>& clears,
                                                             Utils::Vector<ClearRect>& rects) const
{
    const uint32_t colours = info.GetNumColorAttachmentsInSubpass(subpass);
    for (uint32_t i = 0; i < colours && i < ENHANCE_DEPTH_SLOT; ++i) {
        const ErrorCode result = DecideSlot(info, subpass, i, info.GetColorAttachmentInSubpass(i, subpass), renderArea,
                                            clearValues, readbackMask, clearMask, clears, rects);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    const uint32_t depth = info.GetDepthStencilAttachmentInSubpass(subpass);
    // Both slots name the same attachment, but each follows its own load op and gets its own
    // clear.
    for (uint32_t slot : {ENHANCE_DEPTH_SLOT, ENHANCE_STENCIL_SLOT}) {
        const ErrorCode result =
            DecideSlot(info, subpass, slot, depth, renderArea, clearValues, readbackMask, clearMask, clears, rects);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

// Records the readback and the clears that the subpass needs, and adds one to jobCount for each of
// the two that was recorded. The readback must come first: it covers whole blocks, including the
// area to be cleared, and would otherwise put old contents over the cleared pixels.
ErrorCode EnhanceJobBuilder::BuildReadbackAndClearAttachment(const RenderingInfo& info, uint32_t subpass,
                                                             uint32_t renderingFlags, Range2D renderArea,
                                                             const Utils::Vector<ClearValue>& clearValues,
                                                             uint32_t& jobCount)
{
    ImageView* views[TRANSFER_VIEW_SLOTS] = {};
    (void)GetImageViews(info, subpass, views);
    // A resumed rendering continues the tiles its suspended part left.
    if ((renderingFlags & VK_RENDERING_RESUMING_BIT) != 0) {
        return EC_SUCCESS;
    }
    uint32_t readbackMask = 0;
    uint32_t clearMask = 0;
    Utils::Vector<AttachmentClear> clears(m_host);
    Utils::Vector<ClearRect> rects(m_host);
    ErrorCode result = GetReadbackRtMaskAndClearRtMask(info, subpass, renderArea, clearValues, readbackMask,
                                                       clearMask, clears, rects);
    if (result != EC_SUCCESS || (readbackMask == 0 && clearMask == 0)) {
        return result;
    }
    const TransferHooks* hooks = GetTransferHooks();
    // Both hooks are required even if only one mask is set, so a failure shows before anything is
    // recorded.
    if (hooks == nullptr || hooks->readbackAttachments == nullptr || hooks->clearAttachments == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Readback or clear of a compressed attachment without transfers.");
    }
    // The readback draw ends on the area's far corner, which the render
    // area leaves out.
    Range2D readbackArea{};
    // The area grows to whole blocks before its maxima are made inclusive. If InclusiveArea
    // returns false the readback is skipped, and the clears still go ahead.
    if (readbackMask != 0 &&
        InclusiveArea(ImageBlockCompress::EnlargeToVrlcBlockBoundary(renderArea), readbackArea)) {
        result = hooks->readbackAttachments(m_device, m_host, m_memory, m_pool, readbackArea, views, readbackMask,
                                            info.GetSampleCountInSubpass(subpass),
                                            info.GetSubpassMultiviewViewMaskInSubpass(subpass),
                                            info.GetFrameBufferNumLayers());
        if (result != EC_SUCCESS) {
            return result;
        }
        ++jobCount;
    }
    if (clearMask == 0) {
        return EC_SUCCESS;
    }
    RenderTargetState state = {};
    SetRenderTargetState(info, subpass, state, renderingFlags != 0);
    bool recorded = false;
    result = hooks->clearAttachments(m_device, m_host, m_memory, m_pool, state, static_cast<uint32_t>(clears.Size()),
                                     clears.Data(), rects.Data(), state.viewMask, recorded);
    // The hook can succeed without recording anything, and such a call must not count as a job.
    if (result == EC_SUCCESS && recorded) {
        ++jobCount;
    }
    return result;
}

}  // namespace Core
