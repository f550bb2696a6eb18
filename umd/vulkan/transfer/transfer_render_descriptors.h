// The render descriptors of a transfer that renders (a clear, blit,
// resolve or format conversion): a one-slice frame of its own, written
// into one render command area with the field writers subpasses use.
// Every target is cleared and stored, the frame covers the transfer
// region, and an optional frame shader runs before the frame (after it
// for a YUV target).
#ifndef UMD_VULKAN_TRANSFER_TRANSFER_RENDER_DESCRIPTORS_H
#define UMD_VULKAN_TRANSFER_TRANSFER_RENDER_DESCRIPTORS_H

#include <cstdint>

#include "umd/vulkan/cmdbuf/subpass_recorder.h"
#include "umd/vulkan/renderpass/renderpass_constraint.h"

namespace Core {

// Writes the frame-buffer descriptor, the render-target descriptors (or
// the depth/stencil fields) and the rendering job of the info's area.
template <typename Encoder>
void DisposeOfImage(Encoder& encoder, const TransferImageViewInfo& info);

// Writes the area's tiling job and records the DMA job that patches the
// heap address into it and into the area's frame buffer; the DMA job goes
// to the binning channel whatever the sub-queue.
template <typename Encoder>
ErrorCode DisposeOfTilingJob(Encoder& encoder, CommandListPool& pool, CommandMemAllocator& memory,
                             CommandAreaRender* area, const JitMem& jit, uint32_t jobIndex, uint32_t subQueueId);

}  // namespace Core

#endif
