// The transfers that recording starts from inside a render pass (the copy
// of an attachment into or out of its fake, the barrier draws of layered
// and multiview subpasses) are built by the transfer layer above this one.
// That layer hands its operations over through this table when the entry
// points make a device; a recording that needs one before then fails.
#ifndef UMD_VULKAN_RENDERPASS_JOBS_TRANSFER_HOOKS_H
#define UMD_VULKAN_RENDERPASS_JOBS_TRANSFER_HOOKS_H

#include <vulkan/vulkan_core.h>

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/core/clear_rect.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/renderpass/attachment_clear_record.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/renderpass/transfer_view_info.h"
#include "umd/vulkan/resource/image_enhance.h"

namespace Core {

class Buffer;
class CommandListPool;
class CommandMemAllocator;
class Device;
class Image;
class ImageView;
class Program;
struct CommandAreaFrameShader;
struct RenderTargetState;

struct TransferHooks {
    // One region, without synchronisation.
    ErrorCode (*copyImage)(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                           CommandListPool& pool, const Image& src, const Image& dst, const VkImageCopy& region);
    ErrorCode (*pipelineBarrier)(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                                 CommandListPool& pool, uint32_t samples, uint32_t viewMask, uint32_t layerCount);
    // The device's prebuilt barrier draw for a sample count, 0 when none.
    uint64_t (*pipelineBarrierDummyDraw)(const Device& device, uint32_t samples);
    // The whole image rewritten plain (flag 1) or compressed (flag 2).
    ErrorCode (*reverseImage)(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                              CommandListPool& pool, const Image& image, uint8_t flag);
    // The stored contents of the masked attachment slots read back over an
    // area, for each frame-buffer layer below layerCount, by one readback.
    // The area ends on x1 and y1, as a readback draw's rectangle does.
    ErrorCode (*readbackAttachments)(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                                     CommandListPool& pool, const Range2D& area,
                                     ImageView* (&views)[TRANSFER_VIEW_SLOTS], uint32_t mask, uint32_t samples,
                                     uint32_t viewMask, uint32_t layerCount);
    // Attachment clears of the current subpass, clear i over rectangle i;
    // `recorded` tells whether a job came of them.
    ErrorCode (*clearAttachments)(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                                  CommandListPool& pool, const RenderTargetState& state, uint32_t count,
                                  const AttachmentClear* clears, const ClearRect* rects, uint32_t viewMask,
                                  bool& recorded);
    // Resolve i of `count` from sources[i] into targets[i] over the area of
    // one layer, for the aspect, by one resolve transfer without syncs.  The
    // area ends on x1 and y1, as a resolve region's rectangle does.
    ErrorCode (*resolveAttachments)(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                                    CommandListPool& pool, const ImageView* const* sources,
                                    const ImageView* const* targets, uint32_t count, const Range2D& area,
                                    uint32_t layer, uint32_t aspect);
    // One region of an image converted into a buffer as texels of
    // bufferFormat, without syncs.
    ErrorCode (*convertImageToBuffer)(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                                      CommandListPool& pool, const Image& image, const VkBufferImageCopy& region,
                                      const Buffer& buffer, uint32_t bufferFormat);
    // The post-frame program that averages, in the tile, the samples of
    // each colour location i of `mask` (its resolve view's format in
    // formats[i]) into tile slot tileSlots[i]; built once per device.
    ErrorCode (*resolvePostFrameProgram)(const Device& device, const uint32_t (&formats)[MAX_COLOR_REFERENCES],
                                         uint32_t mask, uint32_t samples,
                                         const uint32_t (&tileSlots)[MAX_COLOR_REFERENCES],
                                         const Program*& program);
    // The YUV frame shaders of a frame-shader area over a render area: the
    // pre-frame draw reading the view's planes into the tile through a
    // Y'CbCr sampler, and the post-frame draw converting the tile into
    // them.
    ErrorCode (*yuvPreFrameShader)(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                                   ImageView& view, CommandAreaFrameShader* area, const Range2D& range);
    ErrorCode (*yuvPostFrameShader)(const Device& device, ImageView& view, CommandAreaFrameShader* area,
                                    const Range2D& range);
};

// A render area ends before x1 and y1, the rectangles of the readback and
// resolve operations above end on them: the rectangle covering exactly the
// area, false for an empty area.
bool InclusiveArea(const Range2D& area, Range2D& out);

// Process-wide: every device's recording uses the same operations.
void RegisterTransferHooks(const TransferHooks* hooks);
// Null until registered.
const TransferHooks* GetTransferHooks();

namespace Transfer {
// The dummy draw an in-pass barrier emits for a sample count: one each for
// 1, 2 and 4 samples (3 takes that of 4), none above 4, when the device has
// none or before the transfer layer registered its operations.
uint64_t GetPipelineBarrierDummyDraw(const Device& device, uint32_t sampleCount);
}  // namespace Transfer

}  // namespace Core

#endif
