// Transfer commands: which builder records each one.  Plain buffer copies,
// updates and fills of unprotected buffers become one small FCP job of the
// command buffer's own; everything else goes to the transfer builders, each
// made on the stack for one operation.  The builder's result becomes the
// command buffer's error state.
//
// Every command takes the command buffer first and reaches it only through
// what the command buffer offers.
#ifndef UMD_VULKAN_TRANSFER_TRANSFER_ROUTING_H
#define UMD_VULKAN_TRANSFER_TRANSFER_ROUTING_H

#include <cstdint>

#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/transfer/image_blit.h"
#include "umd/vulkan/transfer/transfer_types.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

class Buffer;
class Image;
struct TransferHooks;

// The operations the command buffers start from inside a render pass; the
// entry points register them when they make a device.
const TransferHooks& RecordingTransferHooks();

// ---- the transfer commands
void CopyBuffer(CommandBuffer& commandBuffer, const Buffer& src, const Buffer& dst, uint32_t regionCount,
                const BufferCopy* regions);
void UpdateBuffer(CommandBuffer& commandBuffer, const Buffer& dst, uint64_t offset, uint64_t size, const void* data);
void FillBuffer(CommandBuffer& commandBuffer, const Buffer& dst, uint64_t offset, uint64_t size, uint32_t data);
void CopyImage(CommandBuffer& commandBuffer, const Image& src, const Image& dst, uint32_t regionCount,
               const ImageCopy* regions);
void CopyBufferToImage(CommandBuffer& commandBuffer, const Buffer& src, const Image& dst, uint32_t regionCount,
                       const BufferImageCopy* regions);
void CopyImageToBuffer(CommandBuffer& commandBuffer, const Image& src, const Buffer& dst, uint32_t regionCount,
                       const BufferImageCopy* regions);
void ClearImage(CommandBuffer& commandBuffer, const Image& image, ImageLayout layout, ClearValue value,
                uint32_t rangeCount, const ImageSubresourceRange* ranges);
void ResolveImage(CommandBuffer& commandBuffer, const Image& src, ImageLayout srcLayout, const Image& dst,
                  ImageLayout dstLayout, uint32_t regionCount, const ImageResolve* regions);
void BlitImage(CommandBuffer& commandBuffer, const Image& src, ImageLayout srcLayout, const Image& dst,
               ImageLayout dstLayout, uint32_t regionCount, const ImageBlit* regions, Filter filter);
void ClearAttachments(CommandBuffer& commandBuffer, uint32_t count, const AttachmentClear* clears, uint32_t rectCount,
                      const ClearRect* rects);
void ConvertImage(CommandBuffer& commandBuffer, const Image& src, const Image& dst, const ImageCopyInfo& info,
                  const float (&matrix)[16], const float (&offsets)[12]);
void ConvertYuvImage(CommandBuffer& commandBuffer, const Image& src, const Image& dst, const ImageCopy& region,
                     const YuvImageConvertInfo& info);
void ConvertBufferToImage(CommandBuffer& commandBuffer, const Image& image, const BufferImageCopy& region,
                          const Buffer& buffer, const ConvertExtraInfo& info);
void ConvertImageToBuffer(CommandBuffer& commandBuffer, const Image& image, const BufferImageCopy& region,
                          const Buffer& buffer, const ConvertExtraInfo& info);
void GenMipmap(CommandBuffer& commandBuffer, const Image& image, uint32_t count, const ImageGenMipmap* infos);

// ---- the FCP jobs of the command buffer's own: each emitted on the
// transfer channel under the channel's next job index.
ErrorCode CopyBufferImpl(CommandBufferInternal& commandBuffer, uint64_t srcAddress, uint64_t dstAddress,
                         uint32_t regionCount, const BufferCopy* regions);
ErrorCode CopyBufferImpl(CommandBufferInternal& commandBuffer, const void* data, uint64_t dstAddress, uint32_t size);
ErrorCode CopyBufferInternal(CommandBufferInternal& commandBuffer, uint64_t srcAddress, uint64_t dstAddress,
                             uint32_t regionCount, const BufferCopy* regions);
// The data goes through fresh command memory.
ErrorCode CopyBufferInternal(CommandBufferInternal& commandBuffer, const void* data, uint64_t dstAddress,
                             uint32_t size);
ErrorCode FillBufferImpl(CommandBufferInternal& commandBuffer, uint64_t dstAddress, uint32_t size, uint32_t data);
ErrorCode ClearAttachmentsImpl(CommandBufferInternal& commandBuffer, uint32_t count, const AttachmentClear* clears,
                               uint32_t rectCount, const ClearRect* rects);
// The per-target blit of a GLES framebuffer blit: the result goes into the
// recording error.
void BlitAttachment(CommandBufferInternal& commandBuffer, const Image& src, const Image* intermediate,
                    const Image* (&targets)[BLIT_TARGET_SLOTS], ImageBlitExtra& extra);

}  // namespace Core

#endif
