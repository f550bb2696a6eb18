// Transfer entry points: buffer copies, updates and fills, image copies,
// blits, resolves and clears.  A call whose
// handles or pointers are null, or whose count or size is 0, is dropped
// without touching the command buffer; everything else is one transfer
// command of the command buffer.  The structure-based copies take their
// regions into a temporary array of the version-1 records, whose layout
// the command buffer reads.
#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/fast_array.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/transfer/transfer_routing.h"

namespace {

using BufferCopyArray = Utils::FastArray<Core::BufferCopy, Core::HostMemAllocator, 8>;
using ImageCopyArray = Utils::FastArray<Core::ImageCopy, Core::HostMemAllocator, 8>;
using AttachmentClearArray = Utils::FastArray<Core::AttachmentClear, Core::HostMemAllocator, 8>;
using ImageBlitArray = Utils::FastArray<Core::ImageBlit, Core::HostMemAllocator, 8>;
using ImageResolveArray = Utils::FastArray<Core::ImageResolve, Core::HostMemAllocator, 8>;
using BufferImageCopyArray = Utils::FastArray<Core::BufferImageCopy, Core::HostMemAllocator, 8>;

// The entry points with plain parameters cast first and test the resulting pointer; the
// structure-based ones test the raw handle first and cast afterwards.
Core::CommandBuffer* Cb(VkCommandBuffer commandBuffer)
{
    return Core::ApiObjectCast<Core::CommandBuffer*>(commandBuffer);
}

Core::Buffer* Buf(VkBuffer buffer)
{
    return Core::ApiObjectCast<Core::Buffer*>(buffer);
}

Core::Image* Img(VkImage image)
{
    return Core::ApiObjectCast<Core::Image*>(image);
}

// The order of the tests matters: info has to be known non-null before its members are read. Once
// this returns true, the caller may use both buffers and read regionCount entries of pRegions
// without further tests. The contents of the regions are not examined.
bool CopyInfoUsable(VkCommandBuffer commandBuffer, const VkCopyBufferInfo2* info)
{
    return commandBuffer != VK_NULL_HANDLE && info != nullptr && info->srcBuffer != VK_NULL_HANDLE &&
           info->dstBuffer != VK_NULL_HANDLE && info->regionCount != 0 && info->pRegions != nullptr;
}

// The same guarantee as CopyInfoUsable, for two images. Sample counts are not compared here; the
// copy does that itself through SameSamples.
bool CopyImageInfoUsable(VkCommandBuffer commandBuffer, const VkCopyImageInfo2* info)
{
    return commandBuffer != VK_NULL_HANDLE && info != nullptr && info->srcImage != VK_NULL_HANDLE &&
           info->dstImage != VK_NULL_HANDLE && info->regionCount != 0 && info->pRegions != nullptr;
}

// The source is a buffer and the destination an image. The reverse direction has its own test
// below, because the members of its structure are named the other way round.
bool CopyBufferToImageInfoUsable(VkCommandBuffer commandBuffer, const VkCopyBufferToImageInfo2* info)
{
    return commandBuffer != VK_NULL_HANDLE && info != nullptr && info->srcBuffer != VK_NULL_HANDLE &&
           info->dstImage != VK_NULL_HANDLE && info->regionCount != 0 && info->pRegions != nullptr;
}

bool CopyImageToBufferInfoUsable(VkCommandBuffer commandBuffer, const VkCopyImageToBufferInfo2* info)
{
    return commandBuffer != VK_NULL_HANDLE && info != nullptr && info->srcImage != VK_NULL_HANDLE &&
           info->dstBuffer != VK_NULL_HANDLE && info->regionCount != 0 && info->pRegions != nullptr;
}

// The tests of the structure-based blits and resolves.
template <typename Info>
bool ImageInfoUsable(VkCommandBuffer commandBuffer, const Info* info)
{
    // One template serves both VkBlitImageInfo2 and VkResolveImageInfo2, because they use the same
    // names for the members read here. Another structure can use it if it has srcImage, dstImage,
    // regionCount and pRegions.
    return commandBuffer != VK_NULL_HANDLE && info != nullptr && info->srcImage != VK_NULL_HANDLE &&
           info->dstImage != VK_NULL_HANDLE && info->regionCount != 0 && info->pRegions != nullptr;
}

// The "2" forms' regions in the form the copies take; a refused array
// fails the recording.
bool TakeBufferImageRegions(Core::CommandBuffer& cb, uint32_t count, const VkBufferImageCopy2* in,
                            BufferImageCopyArray& out)
{
    // The array must be allocated before its elements are written. The entry points return void,
    // so a failure cannot be handed to the application there; it is left on the command buffer
    // instead, and the false result tells the caller to record nothing.
    if (!out.Alloc(count)) {
        cb.SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const VkBufferImageCopy2& region = in[i];
        // The fields are filled by position, so their order must follow the record.
        // bufferRowLength and bufferImageHeight are both uint32_t, and swapping them would still
        // compile. The region's sType and pNext have no place in the record and are dropped.
        out[i] = Core::BufferImageCopy{region.bufferOffset,     region.bufferRowLength, region.bufferImageHeight,
                                       region.imageSubresource, region.imageOffset,     region.imageExtent};
    }
    return true;
}

// Copies between images of different sample counts are refused: the copy
// program reads sample for sample.
bool SameSamples(const Core::Image& src, const Core::Image& dst)
{
    // Only equality counts: 4 to 4 passes, while 1 to 4 and 4 to 1 are both refused. A refusal is
    // logged and the copy is skipped, but the command buffer is not put into an error state.
    if (src.GetSamples() == dst.GetSamples()) {
        return true;
    }
    KREL_LOG_ERROR(LOG_MODULE_VK, "src image sampleCount = %u, dest image sampleCount = %u", src.GetSamples(),
                   dst.GetSamples());
    return false;
}

}  // namespace

extern "C" {

VKAPI_ATTR void VKAPI_CALL vkCmdCopyBuffer(VkCommandBuffer commandBuffer, VkBuffer srcBuffer, VkBuffer dstBuffer,
                                           uint32_t regionCount, const VkBufferCopy* pRegions)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Buffer* src = Buf(srcBuffer);
    Core::Buffer* dst = Buf(dstBuffer);
    // A copy with nothing to do ends here as quietly as one with a null argument, so no error
    // state is set.
    if (cb == nullptr || src == nullptr || dst == nullptr || regionCount == 0 || pRegions == nullptr) {
        return;
    }
    // The regions are read in place without a conversion. This holds only while Core::BufferCopy
    // has the layout of VkBufferCopy: source offset, destination offset and size, in that order.
    // Adding or moving a field there would call for a copy loop here like the one in
    // vkCmdCopyBuffer2KHR.
    Core::CopyBuffer(*cb, *src, *dst, regionCount, reinterpret_cast<const Core::BufferCopy*>(pRegions));
}

VKAPI_ATTR void VKAPI_CALL vkCmdCopyBuffer2KHR(VkCommandBuffer commandBuffer, const VkCopyBufferInfo2* pCopyBufferInfo)
{
    if (!CopyInfoUsable(commandBuffer, pCopyBufferInfo)) {
        return;
    }
    // The casts need no null test of their own, since CopyInfoUsable has already refused null
    // handles.
    Core::CommandBuffer* cb = Cb(commandBuffer);
    const VkCopyBufferInfo2& info = *pCopyBufferInfo;
    // The array uses the command buffer's own allocator and goes out of scope when this function
    // returns, so CopyBuffer must be finished with the regions by then.
    BufferCopyArray regions(cb->GetHostMemAllocator());
    if (!regions.Alloc(info.regionCount)) {
        cb->SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return;
    }
    // Neither the info's chain nor a region's is read.
    for (uint32_t i = 0; i < info.regionCount; ++i) {
        const VkBufferCopy2& region = info.pRegions[i];
        // Filled by position with three values of the same type, so the compiler would not notice
        // a wrong order.
        regions[i] = Core::BufferCopy{region.srcOffset, region.dstOffset, region.size};
    }
    Core::CopyBuffer(*cb, *Buf(info.srcBuffer), *Buf(info.dstBuffer), info.regionCount, regions.Data());
}

VKAPI_ATTR void VKAPI_CALL vkCmdCopyBuffer2(VkCommandBuffer commandBuffer, const VkCopyBufferInfo2* pCopyBufferInfo)
{
    if (!CopyInfoUsable(commandBuffer, pCopyBufferInfo)) {
        return;
    }
    // Forwarding keeps the conversion in one place: a change to how regions are taken belongs in
    // the KHR form and then applies to both names.
    vkCmdCopyBuffer2KHR(commandBuffer, pCopyBufferInfo);
}

VKAPI_ATTR void VKAPI_CALL vkCmdUpdateBuffer(VkCommandBuffer commandBuffer, VkBuffer dstBuffer, VkDeviceSize dstOffset,
                                             VkDeviceSize dataSize, const void* pData)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Buffer* dst = Buf(dstBuffer);
    if (cb == nullptr || dst == nullptr || dataSize == 0 || pData == nullptr) {
        return;
    }
    // The size is capped at the limit: a call with 4 bytes more than MAX_UPDATE_BUFFER_SIZE
    // records exactly MAX_UPDATE_BUFFER_SIZE bytes from the start of pData, and the last 4 are not
    // recorded.
    const VkDeviceSize size = dataSize < Core::MAX_UPDATE_BUFFER_SIZE ? dataSize : Core::MAX_UPDATE_BUFFER_SIZE;
    Core::UpdateBuffer(*cb, *dst, dstOffset, size, pData);
}

// VK_WHOLE_SIZE reaches the command buffer unchanged.
VKAPI_ATTR void VKAPI_CALL vkCmdFillBuffer(VkCommandBuffer commandBuffer, VkBuffer dstBuffer, VkDeviceSize dstOffset,
                                           VkDeviceSize size, uint32_t data)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Buffer* dst = Buf(dstBuffer);
    // Only a size of exactly 0 is dropped. VK_WHOLE_SIZE has all bits set, so it passes this test.
    if (cb == nullptr || dst == nullptr || size == 0) {
        return;
    }
    Core::FillBuffer(*cb, *dst, dstOffset, size, data);
}

// The layouts are not used.
VKAPI_ATTR void VKAPI_CALL vkCmdCopyImage(VkCommandBuffer commandBuffer, VkImage srcImage, VkImageLayout,
                                          VkImage dstImage, VkImageLayout, uint32_t regionCount,
                                          const VkImageCopy* pRegions)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Image* src = Img(srcImage);
    Core::Image* dst = Img(dstImage);
    // SameSamples has to come last, because it is given references to both images; the tests
    // before it end the condition early when either pointer is null.
    if (cb == nullptr || src == nullptr || dst == nullptr || regionCount == 0 || pRegions == nullptr ||
        !SameSamples(*src, *dst)) {
        return;
    }
    Core::CopyImage(*cb, *src, *dst, regionCount, pRegions);
}

VKAPI_ATTR void VKAPI_CALL vkCmdCopyImage2KHR(VkCommandBuffer commandBuffer, const VkCopyImageInfo2* pCopyImageInfo)
{
    if (!CopyImageInfoUsable(commandBuffer, pCopyImageInfo)) {
        return;
    }
    Core::CommandBuffer* cb = Cb(commandBuffer);
    const VkCopyImageInfo2& info = *pCopyImageInfo;
    Core::Image* src = Img(info.srcImage);
    Core::Image* dst = Img(info.dstImage);
    // Tested before the region array is allocated, so a refused copy costs no memory and cannot
    // fail the recording for lack of it.
    if (!SameSamples(*src, *dst)) {
        return;
    }
    ImageCopyArray regions(cb->GetHostMemAllocator());
    if (!regions.Alloc(info.regionCount)) {
        // Running out of memory fails the recording, unlike the sample count mismatch above, which
        // only skips this one copy.
        cb->SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return;
    }
    for (uint32_t i = 0; i < info.regionCount; ++i) {
        const VkImageCopy2& region = info.pRegions[i];
        // Both subresources share one type and both offsets another, so a source and destination
        // mixed up here would compile and copy the wrong way round. The order is source
        // subresource and offset, destination subresource and offset, then extent.
        regions[i] = Core::ImageCopy{region.srcSubresource, region.srcOffset, region.dstSubresource, region.dstOffset,
                                     region.extent};
    }
    Core::CopyImage(*cb, *src, *dst, info.regionCount, regions.Data());
}

VKAPI_ATTR void VKAPI_CALL vkCmdCopyImage2(VkCommandBuffer commandBuffer, const VkCopyImageInfo2* pCopyImageInfo)
{
    if (!CopyImageInfoUsable(commandBuffer, pCopyImageInfo)) {
        return;
    }
    vkCmdCopyImage2KHR(commandBuffer, pCopyImageInfo);
}

// The layout is not used.
VKAPI_ATTR void VKAPI_CALL vkCmdCopyBufferToImage(VkCommandBuffer commandBuffer, VkBuffer srcBuffer, VkImage dstImage,
                                                  VkImageLayout, uint32_t regionCount,
                                                  const VkBufferImageCopy* pRegions)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Buffer* src = Buf(srcBuffer);
    Core::Image* dst = Img(dstImage);
    if (cb == nullptr || src == nullptr || dst == nullptr || regionCount == 0 || pRegions == nullptr) {
        return;
    }
    // The application's regions go on as they are; only the structure-based form has to build an
    // array first.
    Core::CopyBufferToImage(*cb, *src, *dst, regionCount, pRegions);
}

VKAPI_ATTR void VKAPI_CALL vkCmdCopyBufferToImage2KHR(VkCommandBuffer commandBuffer,
                                                      const VkCopyBufferToImageInfo2* pCopyBufferToImageInfo)
{
    if (!CopyBufferToImageInfoUsable(commandBuffer, pCopyBufferToImageInfo)) {
        return;
    }
    Core::CommandBuffer* cb = Cb(commandBuffer);
    const VkCopyBufferToImageInfo2& info = *pCopyBufferToImageInfo;
    BufferImageCopyArray regions(cb->GetHostMemAllocator());
    // The helper has already set the error state when it returns false, so returning is all that
    // is left to do.
    if (!TakeBufferImageRegions(*cb, info.regionCount, info.pRegions, regions)) {
        return;
    }
    Core::CopyBufferToImage(*cb, *Buf(info.srcBuffer), *Img(info.dstImage), info.regionCount, regions.Data());
}

VKAPI_ATTR void VKAPI_CALL vkCmdCopyBufferToImage2(VkCommandBuffer commandBuffer,
                                                   const VkCopyBufferToImageInfo2* pCopyBufferToImageInfo)
{
    if (!CopyBufferToImageInfoUsable(commandBuffer, pCopyBufferToImageInfo)) {
        return;
    }
    // The region conversion lives in the KHR form, which both names share.
    vkCmdCopyBufferToImage2KHR(commandBuffer, pCopyBufferToImageInfo);
}

// The layout is not used.
VKAPI_ATTR void VKAPI_CALL vkCmdCopyImageToBuffer(VkCommandBuffer commandBuffer, VkImage srcImage, VkImageLayout,
                                                  VkBuffer dstBuffer, uint32_t regionCount,
                                                  const VkBufferImageCopy* pRegions)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Image* src = Img(srcImage);
    Core::Buffer* dst = Buf(dstBuffer);
    if (cb == nullptr || src == nullptr || dst == nullptr || regionCount == 0 || pRegions == nullptr) {
        return;
    }
    // The image comes first and the buffer second, the reverse of CopyBufferToImage, while the
    // region records have the same form in both directions.
    Core::CopyImageToBuffer(*cb, *src, *dst, regionCount, pRegions);
}

VKAPI_ATTR void VKAPI_CALL vkCmdCopyImageToBuffer2KHR(VkCommandBuffer commandBuffer,
                                                      const VkCopyImageToBufferInfo2* pCopyImageToBufferInfo)
{
    if (!CopyImageToBufferInfoUsable(commandBuffer, pCopyImageToBufferInfo)) {
        return;
    }
    Core::CommandBuffer* cb = Cb(commandBuffer);
    const VkCopyImageToBufferInfo2& info = *pCopyImageToBufferInfo;
    BufferImageCopyArray regions(cb->GetHostMemAllocator());
    // Uses the same conversion as the buffer-to-image copy, since a VkBufferImageCopy2 names its
    // buffer and image sides without saying which one is the source.
    if (!TakeBufferImageRegions(*cb, info.regionCount, info.pRegions, regions)) {
        return;
    }
    Core::CopyImageToBuffer(*cb, *Img(info.srcImage), *Buf(info.dstBuffer), info.regionCount, regions.Data());
}

VKAPI_ATTR void VKAPI_CALL vkCmdCopyImageToBuffer2(VkCommandBuffer commandBuffer,
                                                   const VkCopyImageToBufferInfo2* pCopyImageToBufferInfo)
{
    if (!CopyImageToBufferInfoUsable(commandBuffer, pCopyImageToBufferInfo)) {
        return;
    }
    vkCmdCopyImageToBuffer2KHR(commandBuffer, pCopyImageToBufferInfo);
}

VKAPI_ATTR void VKAPI_CALL vkCmdClearColorImage(VkCommandBuffer commandBuffer, VkImage image, VkImageLayout imageLayout,
                                                const VkClearColorValue* pColor, uint32_t rangeCount,
                                                const VkImageSubresourceRange* pRanges)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Image* target = Img(image);
    if (cb == nullptr || target == nullptr || pColor == nullptr || rangeCount == 0 || pRanges == nullptr) {
        return;
    }
    // The colour is carried as four raw 32-bit words, so float, signed and unsigned colours all
    // keep their bits. A red of 1.0f, for example, travels as 0x3F800000. Nothing is converted to
    // the image's format here.
    Core::ClearValue value = {};
    for (uint32_t i = 0; i < 4; ++i) {
        value.uint32[i] = pColor->uint32[i];
    }
    // Unlike the copy entry points, the clears hand the image layout on.
    Core::ClearImage(*cb, *target, imageLayout, value, rangeCount, pRanges);
}

VKAPI_ATTR void VKAPI_CALL vkCmdClearDepthStencilImage(VkCommandBuffer commandBuffer, VkImage image,
                                                       VkImageLayout imageLayout,
                                                       const VkClearDepthStencilValue* pDepthStencil,
                                                       uint32_t rangeCount, const VkImageSubresourceRange* pRanges)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Image* target = Img(image);
    if (cb == nullptr || target == nullptr || pDepthStencil == nullptr || rangeCount == 0 || pRanges == nullptr) {
        return;
    }
    Core::ClearValue value = {};
    // Depth goes into word 0 as a float and stencil into word 1 as an integer, the places they
    // have in VkClearValue. Depth 1.0 with stencil 255 gives the words 0x3F800000, 0x000000FF, 0,
    // 0. ClearAttachments gets its values in the same arrangement, so the two paths must stay
    // alike.
    value.float32[0] = pDepthStencil->depth;
    value.uint32[1] = pDepthStencil->stencil;
    Core::ClearImage(*cb, *target, imageLayout, value, rangeCount, pRanges);
}

VKAPI_ATTR void VKAPI_CALL vkCmdClearAttachments(VkCommandBuffer commandBuffer, uint32_t attachmentCount,
                                                 const VkClearAttachment* pAttachments, uint32_t rectCount,
                                                 const VkClearRect* pRects)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    // Both lists must be non-empty: attachments without rectangles, or rectangles without
    // attachments, clear nothing.
    if (cb == nullptr || pAttachments == nullptr || attachmentCount == 0 || pRects == nullptr || rectCount == 0) {
        return;
    }
    // Write masks and flag stay 0: the whole attachment is written.
    AttachmentClearArray clears(cb->GetHostMemAllocator());
    if (!clears.Alloc(attachmentCount)) {
        cb->SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return;
    }
    for (uint32_t i = 0; i < attachmentCount; ++i) {
        const VkClearAttachment& from = pAttachments[i];
        Core::AttachmentClear& to = clears[i];
        // Each record is reset before it is filled, so the fields not assigned below are zero
        // whatever the array held after its allocation.
        to = {};
        to.aspectMask = from.aspectMask;
        to.colorAttachment = from.colorAttachment;
        for (uint32_t c = 0; c < 4; ++c) {
            // VkClearValue is a union, so copying the four colour words also carries a depth and
            // stencil value: depth is the float in word 0 and stencil is word 1. This is why the
            // aspect mask need not be tested here.
            to.clearValue.uint32[c] = from.clearValue.color.uint32[c];
        }
    }
    // Only the attachments are converted. The rectangles are read in place, so ClearRect has to
    // keep the layout of VkClearRect.
    Core::ClearAttachments(*cb, attachmentCount, clears.Data(), rectCount, reinterpret_cast<const ClearRect*>(pRects));
}

VKAPI_ATTR void VKAPI_CALL vkCmdBlitImage(VkCommandBuffer commandBuffer, VkImage srcImage, VkImageLayout srcImageLayout,
                                          VkImage dstImage, VkImageLayout dstImageLayout, uint32_t regionCount,
                                          const VkImageBlit* pRegions, VkFilter filter)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Image* src = Img(srcImage);
    Core::Image* dst = Img(dstImage);
    if (cb == nullptr || src == nullptr || dst == nullptr || regionCount == 0 || pRegions == nullptr) {
        return;
    }
    // Both layouts and the filter are passed on, and sample counts are not compared as they are
    // for image copies.
    Core::BlitImage(*cb, *src, srcImageLayout, *dst, dstImageLayout, regionCount, pRegions, filter);
}

VKAPI_ATTR void VKAPI_CALL vkCmdBlitImage2KHR(VkCommandBuffer commandBuffer, const VkBlitImageInfo2* pBlitImageInfo)
{
    if (!ImageInfoUsable(commandBuffer, pBlitImageInfo)) {
        return;
    }
    Core::CommandBuffer* cb = Cb(commandBuffer);
    const VkBlitImageInfo2& info = *pBlitImageInfo;
    ImageBlitArray regions(cb->GetHostMemAllocator());
    // The array needs one record for each region, and all of them are filled before the single
    // BlitImage call.
    if (!regions.Alloc(info.regionCount)) {
        cb->SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return;
    }
    for (uint32_t i = 0; i < info.regionCount; ++i) {
        const VkImageBlit2& region = info.pRegions[i];
        // Each offset pair is copied element by element, because a C++ array member cannot be
        // initialised from another array. The two corners must keep their order, since Vulkan
        // reads a mirrored blit from it: source x running from 64 to 0 against destination x from
        // 0 to 64 flips the picture.
        regions[i] = Core::ImageBlit{region.srcSubresource,
                                     {region.srcOffsets[0], region.srcOffsets[1]},
                                     region.dstSubresource,
                                     {region.dstOffsets[0], region.dstOffsets[1]}};
    }
    // Layouts and filter are single values for the whole call, so they come from the info and not
    // from the regions.
    Core::BlitImage(*cb, *Img(info.srcImage), info.srcImageLayout, *Img(info.dstImage), info.dstImageLayout,
                    info.regionCount, regions.Data(), info.filter);
}

VKAPI_ATTR void VKAPI_CALL vkCmdBlitImage2(VkCommandBuffer commandBuffer, const VkBlitImageInfo2* pBlitImageInfo)
{
    if (!ImageInfoUsable(commandBuffer, pBlitImageInfo)) {
        return;
    }
    vkCmdBlitImage2KHR(commandBuffer, pBlitImageInfo);
}

VKAPI_ATTR void VKAPI_CALL vkCmdResolveImage(VkCommandBuffer commandBuffer, VkImage srcImage,
                                             VkImageLayout srcImageLayout, VkImage dstImage,
                                             VkImageLayout dstImageLayout, uint32_t regionCount,
                                             const VkImageResolve* pRegions)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Image* src = Img(srcImage);
    Core::Image* dst = Img(dstImage);
    if (cb == nullptr || src == nullptr || dst == nullptr || regionCount == 0 || pRegions == nullptr) {
        return;
    }
    // There is no SameSamples test here, because a resolve goes from a multisampled image to a
    // single-sampled one and the counts differ by design.
    Core::ResolveImage(*cb, *src, srcImageLayout, *dst, dstImageLayout, regionCount, pRegions);
}

VKAPI_ATTR void VKAPI_CALL vkCmdResolveImage2KHR(VkCommandBuffer commandBuffer,
                                                 const VkResolveImageInfo2* pResolveImageInfo)
{
    if (!ImageInfoUsable(commandBuffer, pResolveImageInfo)) {
        return;
    }
    Core::CommandBuffer* cb = Cb(commandBuffer);
    const VkResolveImageInfo2& info = *pResolveImageInfo;
    ImageResolveArray regions(cb->GetHostMemAllocator());
    // An allocation failure is recorded on the command buffer and no part of the resolve is
    // recorded.
    if (!regions.Alloc(info.regionCount)) {
        cb->SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return;
    }
    for (uint32_t i = 0; i < info.regionCount; ++i) {
        const VkImageResolve2& region = info.pRegions[i];
        // The same field order as in the image copy: source subresource and offset, destination
        // subresource and offset, then extent. It is filled by position, so it must follow the
        // record exactly.
        regions[i] = Core::ImageResolve{region.srcSubresource, region.srcOffset, region.dstSubresource,
                                        region.dstOffset, region.extent};
    }
    Core::ResolveImage(*cb, *Img(info.srcImage), info.srcImageLayout, *Img(info.dstImage), info.dstImageLayout,
                       info.regionCount, regions.Data());
}

VKAPI_ATTR void VKAPI_CALL vkCmdResolveImage2(VkCommandBuffer commandBuffer,
                                              const VkResolveImageInfo2* pResolveImageInfo)
{
    if (!ImageInfoUsable(commandBuffer, pResolveImageInfo)) {
        return;
    }
    // As with the other pairs, the KHR form does the conversion and the recording.
    vkCmdResolveImage2KHR(commandBuffer, pResolveImageInfo);
}

}  // extern "C"
