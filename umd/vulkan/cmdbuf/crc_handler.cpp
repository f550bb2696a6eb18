/*
 * Ties the tile CRCs of colour images to a valid flag per mip level, by recording jobs that run
 * later on the GPU and by filling CRC fields of render-target descriptors. For a subpass,
 * GetCrcAttachment picks which attachment of a colour slot owns the CRCs; HandleDeferringCrc then
 * leaves the descriptor setup to a GPU job that is given the flag, while ConfigCrc writes the
 * descriptor from the CPU and may record the flag as valid. Barriers and the image and view
 * helpers only ever clear flags. The handler keeps no state of its own between calls: what
 * persists is in the flags and descriptors, and an address of 0 stands for no flag throughout.
 */
#include "umd/vulkan/cmdbuf/crc_handler.h"

#include "umd/desc/jdh.h"
#include "umd/desc/svd_cfd.h"
#include "umd/desc/sync_channel.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/cmdlist/fcp_operations.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/renderpass/rendering_info.h"
#include "umd/desc/rtd.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

namespace {

constexpr uint32_t SVD_BYTES = 64;
constexpr uint32_t SVD_ALIGNMENT = 64;
constexpr uint32_t LAYOUT_PRESENT_SRC = 1000001002;
// These two match Vulkan's external and foreign queue families, the owners outside this device's
// own queues.
constexpr uint32_t QUEUE_FAMILY_EXTERNAL = 0xFFFFFFFE;
constexpr uint32_t QUEUE_FAMILY_FOREIGN = 0xFFFFFFFD;
constexpr uint64_t RTD_BYTES = 64;
constexpr uint32_t CRC_FLAG_JOB_INDEX = 10;

// The choice made for one colour slot: the attachment whose flag is used, or NO_CRC_ATTACHMENT,
// and whether that flag is only to be cleared instead of the descriptor being set up.
struct CrcAttachment {
    uint32_t index;
    bool invalidateOnly;
};

// The CRC tile: always 512 bytes of pixel data.
Range2D CrcTile(uint32_t bitsPerPixel)
{
    // x1 and y1 serve as the tile's width and height because x0 and y0 are 0. For instance, 8 bits
    // give 32 x 16 x 1 byte and 128 bits give 8 x 4 x 16 bytes, both 512; the default suits 32
    // bits with 16 x 8 x 4.
    switch (bitsPerPixel) {
        case 8:
            return {0, 0, 32, 16};
        case 16:
            return {0, 0, 16, 16};
        case 64:
            return {0, 0, 8, 8};
        case 128:
            return {0, 0, 8, 4};
        default:
            return {0, 0, 16, 8};
    }
}

// A tile that the area covers only in part would get pixels its CRC does not describe, so all four
// edges must fall on tile borders. At 32 bits per pixel an area from 0,0 to 1920,1080 passes, as
// 1920 = 120 x 16 and 1080 = 135 x 8, while a right edge of 100 fails with a remainder of 4.
bool IsTileAligned(const Range2D& area, uint32_t format)
{
    const Range2D tile = CrcTile(FormatQuery::GetBitsPerClump(format, 0, false));
    return area.x0 % tile.x1 == 0 && area.y0 % tile.y1 == 0 && area.x1 % tile.x1 == 0 && area.y1 % tile.y1 == 0;
}

const ImageView* ViewOf(const CrcHandler::Views& views, uint32_t index)
{
    // An unused attachment's index or one past the framebuffer's views becomes null here, so
    // callers need a single null test.
    return index < views.Size() ? views[index] : nullptr;
}

// Only the view's base mip level counts. A missing view or image gives 0, which callers and
// WriteCrcFlag treat as nothing to do.
uint64_t FlagOf(const ImageView* view)
{
    return view == nullptr || view->GetImage() == nullptr
               ? 0
               : view->GetImage()->GetEnhanceInfo<uint64_t>(ENHANCE_FLAG_CRC_BUFFER_ADDRESS, view->GetBaseMipLevel(), 0);
}

// Decides by which of the slot's two images reaches memory. Only the colour stored: the colour
// attachment. Only the resolve written: the resolve attachment. Both written: the resolve
// attachment with invalidateOnly, unless the GLES case below applies. An attachment with format 0
// is never chosen. The order of the tests matters, since the GLES case would otherwise be caught
// by the last one.
CrcAttachment GetCrcAttachment(const CrcHandler::Views& views, uint32_t slot, const CrcInfo& info)
{
    const RenderingInfo& rendering = *info.renderingInfo;
    const uint32_t resolve = rendering.GetResolveAttachmentInSubpass(slot, info.subpass);
    const uint32_t colour = rendering.GetColorAttachmentInSubpass(slot, info.subpass);
    const bool resolveValid = IsAttachmentIndexValid(resolve);
    const bool colourValid = IsAttachmentIndexValid(colour);
    // A resolve attachment counts only if the subpass also allows this slot to be resolved;
    // otherwise the slot is treated as having none.
    const bool resolveUsable =
        resolveValid && rendering.GetSubpass(info.subpass).AllowColorAttachmentToResolve(slot);
    const uint32_t rf = resolveValid ? rendering.GetAttachmentDescription(resolve).format : 0;
    const bool store =
        colourValid &&
        rendering.GetAttachmentStoreOpInSubpass(info.subpass, colour, 0, info.storeOpSelector) == ATTACHMENT_STORE_OP_STORE;
    const uint32_t cf = colourValid ? rendering.GetAttachmentDescription(colour).format : 0;
    if (store && !resolveUsable && cf != 0) {
        return {colour, false};
    }
    if (resolveUsable && !store && rf != 0) {
        return {resolve, false};
    }
    // On a GLES view, colour and resolve may be the same attachment. There is then just one image
    // to describe, so its CRCs can be set up even though the colour is stored too.
    const ImageView* resolveView = ViewOf(views, resolve);
    if (resolveUsable && rf != 0 && resolveView != nullptr && resolveView->GetApiMode() == ApiMode::GLES &&
        resolve == colour) {
        return {resolve, false};
    }
    if (resolveUsable && store && rf != 0 && cf != 0) {
        return {resolve, true};
    }
    return {NO_CRC_ATTACHMENT, false};
}

// Going from COLOR_ATTACHMENT_OPTIMAL to TRANSFER_DST_OPTIMAL returns true by the first test;
// going from SHADER_READ_ONLY_OPTIMAL to COLOR_ATTACHMENT_OPTIMAL returns false unless the image
// is handed to an external or foreign queue family.
bool NeedsInvalidation(const VkImageMemoryBarrier& barrier, const Image& image)
{
    const bool oldValid = CrcHandler::CrcValidWithLayout(barrier.oldLayout);
    const bool newValid = CrcHandler::CrcValidWithLayout(barrier.newLayout);
    if (oldValid && !newValid) {
        return true;
    }
    // UNDEFINED is not a CRC-valid layout itself, so the first test misses it and it needs its
    // own.
    if (!image.IsExternalBuffer() && barrier.oldLayout == VK_IMAGE_LAYOUT_UNDEFINED && !newValid) {
        return true;
    }
    // A new owner outside the device may write pixels without touching the CRCs, so the layouts do
    // not matter here.
    return barrier.srcQueueFamilyIndex != barrier.dstQueueFamilyIndex &&
           (barrier.dstQueueFamilyIndex == QUEUE_FAMILY_EXTERNAL || barrier.dstQueueFamilyIndex == QUEUE_FAMILY_FOREIGN);
}

}  // namespace

bool CrcHandler::IsWholeArea(const CrcInfo& info)
{
    const Range2D& area = *info.renderArea;
    // An area larger than the framebuffer still counts as whole, hence >= rather than equality.
    return area.x0 == 0 && area.y0 == 0 && area.x1 >= info.frameBufferWidth && area.y1 >= info.frameBufferHeight;
}

// Looks at subpass 0 only and names at most one attachment per slot, the resolve attachment before
// the colour one. An attachment qualifies if it enters the pass in a layout without valid CRCs but
// is used in one with them, as its flag may be stale, or if a partial render area cuts through its
// tiles.
uint32_t CrcHandler::GetInvalidCrcAttachment(const Views& views, uint32_t slot, bool wholeArea, const CrcInfo& info)
{
    const RenderingInfo& rendering = *info.renderingInfo;
    const uint32_t resolve = rendering.GetResolveAttachmentInSubpass(slot, 0);
    if (IsAttachmentIndexValid(resolve)) {
        if (!CrcValidWithLayout(rendering.GetAttachmentDescription(resolve).initialLayout) &&
            CrcValidWithLayout(rendering.GetResolveAttachmentLayoutInSubpass(slot, 0))) {
            return resolve;
        }
        if (!wholeArea && (resolve >= views.Size() ||
                           !IsTileAligned(*info.renderArea, rendering.GetAttachmentDescription(resolve).format))) {
            return resolve;
        }
    }
    const uint32_t colour = rendering.GetColorAttachmentInSubpass(slot, 0);
    if (!IsAttachmentIndexValid(colour)) {
        return NO_CRC_ATTACHMENT;
    }
    if (!CrcValidWithLayout(rendering.GetAttachmentDescription(colour).initialLayout) &&
        CrcValidWithLayout(rendering.GetColorAttachmentLayoutInSubpass(slot, 0))) {
        return colour;
    }
    // A whole-area pass leaves no tile partly covered, so alignment is not tested; this also
    // spares framebuffers whose size is not a multiple of the tile.
    if (wholeArea) {
        return NO_CRC_ATTACHMENT;
    }
    if (colour >= views.Size() || !IsTileAligned(*info.renderArea, rendering.GetAttachmentDescription(colour).format)) {
        return colour;
    }
    return NO_CRC_ATTACHMENT;
}

void CrcHandler::InvalidCrcBeforeRenderPass(CommandMemAllocator& memory, CommandListPool& pool, const Views& views,
                                            bool wholeArea, CrcInfo& info)
{
    // The check concerns the state in which attachments enter the pass, so it is done once, with
    // the first subpass.
    if (info.subpass != 0) {
        return;
    }
    PayloadEncoder<2, CommandListPool> encoder(&pool, nullptr, 0, 0);
    const uint32_t count = info.renderingInfo->GetNumColorAttachmentsInSubpass(0);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t a = GetInvalidCrcAttachment(views, i, wholeArea, info);
        if (a == NO_CRC_ATTACHMENT) {
            continue;
        }
        if (a >= views.Size()) {
            break;
        }
        WriteCrcFlag(memory, encoder, FlagOf(views[a]), CRC_FLAG_CHANNEL, CRC_FLAG_INVALID);
    }
}

// Gives each usable slot a GPU job with the addresses of its descriptor and its flag, so that the
// flag's value is looked at when the job runs and not while recording.
void CrcHandler::ConfigReadWrite(CommandMemAllocator& memory, CommandListPool& pool, const Views& views,
                                 bool wholeArea, CrcInfo& info)
{
    PayloadEncoder<2, CommandListPool> encoder(&pool, nullptr, 0, 0);
    const uint32_t count = info.renderingInfo->GetNumColorAttachmentsInSubpass(info.subpass);
    for (uint32_t i = 0; i < count; ++i) {
        const CrcAttachment a = GetCrcAttachment(views, i, info);
        if (a.index == NO_CRC_ATTACHMENT || a.index >= views.Size()) {
            continue;
        }
        const uint64_t flag = FlagOf(views[a.index]);
        if (flag == 0) {
            continue;
        }
        if (a.invalidateOnly) {
            WriteCrcFlag(memory, encoder, flag, CRC_FLAG_CHANNEL, CRC_FLAG_INVALID);
            continue;
        }
        JobEmitInfo emit;
        emit.channel = static_cast<int32_t>(CRC_FLAG_CHANNEL);
        emit.jobIndex = CRC_FLAG_JOB_INDEX;
        // Descriptors lie 64 bytes apart by slot number, not by attachment index: slot 2 uses
        // rtdAddress + 128.
        Fcp::CrcFlag job(wholeArea, info.rtdAddress + RTD_BYTES * i, flag);
        // A job that cannot be had leaves the flag as it was: the GPU then
        // keeps the descriptor's own CRC words.
        if (job.Emit(memory, pool, emit) != EC_SUCCESS) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "ConfigReadWrite fail: crc flag job alloc failed.");
        }
    }
}

void CrcHandler::HandleDeferringCrc(CommandMemAllocator& memory, CommandListPool& pool, const Views& views,
                                    CrcInfo& info)
{
    const bool whole = IsWholeArea(info);
    // The clearing writes must be recorded before the jobs that use the flags, or those would go
    // by flags that this pass is about to make stale.
    InvalidCrcBeforeRenderPass(memory, pool, views, whole, info);
    ConfigReadWrite(memory, pool, views, whole, info);
}

// Writes descriptors through rtdAddress as a CPU pointer, so they must be mapped at that address
// and already configured: the clean-tile bit is read back from them.
void CrcHandler::ConfigCrc(CommandMemAllocator& memory, CommandListPool* pool, const Views& views, CrcInfo& info)
{
    bool whole = IsWholeArea(info);
    PayloadEncoder<2, CommandListPool> encoder(pool, nullptr, 0, 0);
    const uint32_t count = info.renderingInfo->GetNumColorAttachmentsInSubpass(info.subpass);
    for (uint32_t i = 0; i < count; ++i) {
        const CrcAttachment a = GetCrcAttachment(views, i, info);
        if (a.index == NO_CRC_ATTACHMENT || a.index >= views.Size() || views[a.index] == nullptr) {
            continue;
        }
        const uint64_t flag = FlagOf(views[a.index]);
        if (flag == 0) {
            continue;
        }
        if (a.invalidateOnly) {
            WriteCrcFlag(memory, encoder, flag, CRC_FLAG_CHANNEL, CRC_FLAG_INVALID);
            continue;
        }
        // A nonzero flag address means that FlagOf found both a view and an image, so the image
        // can be dereferenced.
        const Image& image = *views[a.index]->GetImage();
        const uint32_t mip = views[a.index]->GetBaseMipLevel();
        GpuRtd* rtd = reinterpret_cast<GpuRtd*>(info.rtdAddress + RTD_BYTES * i);
        // The flag sits at the start of the CRC buffer and the CRC data CRC_DATA_OFFSET bytes
        // after it.
        GpuRtdSetCrcAddress(rtd, flag + CRC_DATA_OFFSET);
        GpuRtdSetCrcRowStride(rtd, image.GetEnhanceInfo<uint64_t>(ENHANCE_FLAG_CRC_BUFFER_ROW_STRIDE, mip, 0));
        GpuRtdSetCrcSurfaceStride(rtd, image.GetEnhanceInfo<uint64_t>(ENHANCE_FLAG_CRC_BUFFER_SURFACE_STRIDE, mip, 0));
        // Without clean-tile writes the GPU does not fill every CRC: no
        // later slot of the pass may call its plane valid either.
        whole = whole && GpuRtdGetColorCleanTileWriteEnable(rtd) == 1;
        // When the pass is not whole the flag keeps its value, because CRCs outside the area were
        // not renewed and cannot be declared valid.
        if (whole) {
            WriteCrcFlag(memory, encoder, flag, CRC_FLAG_CHANNEL, CRC_FLAG_VALID);
        }
    }
}

// Any layout not listed, GENERAL, UNDEFINED and TRANSFER_DST_OPTIMAL among them, counts as one in
// which pixels may change without their CRCs.
bool CrcHandler::CrcValidWithLayout(uint32_t layout)
{
    return layout == VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL || layout == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL ||
           layout == VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL || layout == LAYOUT_PRESENT_SRC;
}

// Each call takes a fresh 64-byte job from the command memory. The allocation has the same address
// for CPU and GPU, so the job is filled through a pointer and emitted by that same value.
template <typename Encoder>
void CrcHandler::WriteCrcFlag(CommandMemAllocator& memory, Encoder& encoder, uint64_t flagAddress, uint32_t channel,
                              uint32_t value)
{
    if (flagAddress == 0) {
        return;
    }
    DevMemAllocInfo info = SysCacheInfo();
    const uint64_t job = memory.AllocSameVa(SVD_BYTES, SVD_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA, &info);
    if (job == 0) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "WriteCrcFlag fail: svd alloc failed.\n");
        return;
    }
    (void)memset_s(reinterpret_cast<void*>(job), SVD_BYTES, 0, SVD_BYTES);
    // The job was zeroed first, so fields not set below read 0 whatever the memory held before.
    GpuSvd* svd = reinterpret_cast<GpuSvd*>(job);
    GpuJdh* header = GpuSvdGetSetValueJdh(svd);
    GpuJdhSetJobBarrier(header, GPU_JDH_JOB_BARRIER_SET);
    GpuJdhSetJobType(header, GPU_JDH_JOB_TYPE_SET_VALUE);
    GpuSvdSetWritePointer(svd, flagAddress);
    GpuSvdSetValueDescriptor(svd, GPU_SVD_VALUE_IMMEDIATE);
    GpuSvdSetImmediateValue(svd, value);
    encoder.Emit(static_cast<int32_t>(channel), job, false, "");
}

// The template's body is visible only here, so callers elsewhere can link only against the encoder
// types instantiated below; a new one needs its own line.
template void CrcHandler::WriteCrcFlag(CommandMemAllocator&, PayloadEncoder<1, CommandListPool>&, uint64_t, uint32_t,
                                       uint32_t);
template void CrcHandler::WriteCrcFlag(CommandMemAllocator&, PayloadEncoder<2, CommandListPool>&, uint64_t, uint32_t,
                                       uint32_t);

// Clears the flags of images whose barrier takes them out of CRC-valid use. If no image qualifies,
// neither a sync nor a job is recorded.
void CrcHandler::InvalidCrcInLayoutTransition(CommandMemAllocator& memory, CommandListPool& pool,
                                              PayloadEncoder<1, CommandListPool>& encoder,
                                              const PipelineBarrierInfo& barrier)
{
    if (barrier.imageBarrierCount != 0 && barrier.imageBarriers == nullptr) {
        return;
    }
    bool synchronised = false;
    for (uint32_t i = 0; i < barrier.imageBarrierCount; ++i) {
        const VkImageMemoryBarrier& b = barrier.imageBarriers[i];
        if (b.oldLayout == b.newLayout || b.image == VK_NULL_HANDLE) {
            continue;
        }
        const Image* image = ApiObjectCast<Image*>(b.image);
        if (image == nullptr || !image->GetEnhanceInfo<bool>(ENHANCE_FLAG_CRC_ENABLE, 0, 0) ||
            !NeedsInvalidation(b, *image)) {
            continue;
        }
        // The source stages belong to the whole barrier and not to one image, so a single sync
        // ahead of the first flag write covers the images that follow.
        if (!synchronised) {
            SyncManager::PipelineStageSync(pool, SyncManager::VulkanStageMaskToSyncChannelMask(barrier.srcStageMask,
                                                                                                false),
                                           SYNC_CHANNEL_FCP, false);
            synchronised = true;
        }
        // The barrier's subresource range is not consulted: an image with 11 mip levels gets up to
        // 11 writes even if the barrier names one level.
        for (uint32_t mip = 0; mip < image->GetMipLevels(); ++mip) {
            WriteCrcFlag(memory, encoder, image->GetEnhanceInfo<uint64_t>(ENHANCE_FLAG_CRC_BUFFER_ADDRESS, mip, 0),
                         CRC_FLAG_CHANNEL, CRC_FLAG_INVALID);
        }
    }
}

// Clears a single mip level; a caller that changes several must call once for each. The channel is
// the caller's choice, so that the write can go with the work that changes the pixels.
void CrcHandler::InvalidCrcWithImage(CommandMemAllocator& memory, CommandListPool& pool, const Image& image,
                                     uint32_t mipLevel, uint32_t channel)
{
    PayloadEncoder<2, CommandListPool> encoder(&pool, nullptr, 0, 0);
    WriteCrcFlag(memory, encoder, image.GetEnhanceInfo<uint64_t>(ENHANCE_FLAG_CRC_BUFFER_ADDRESS, mipLevel, 0),
                 channel, CRC_FLAG_INVALID);
}

// Uses the caller's encoder instead of making one, and clears only the view's base mip level.
template <typename Encoder>
void CrcHandler::InvalidCrcWithImageView(CommandMemAllocator& memory, Encoder& encoder, const ImageView& view,
                                         uint32_t channel)
{
    const Image* image = view.GetImage();
    if (image == nullptr) {
        return;
    }
    WriteCrcFlag(memory, encoder,
                 image->GetEnhanceInfo<uint64_t>(ENHANCE_FLAG_CRC_BUFFER_ADDRESS, view.GetBaseMipLevel(), 0), channel,
                 CRC_FLAG_INVALID);
}

template void CrcHandler::InvalidCrcWithImageView(CommandMemAllocator&, PayloadEncoder<2, CommandListPool>&,
                                                  const ImageView&, uint32_t);

}  // namespace Core
