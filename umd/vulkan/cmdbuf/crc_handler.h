// The valid flags of the images' tile-CRC buffers.  A flag reads 1 only
// while the CRCs match the pixels; every event that may change the pixels
// without the CRCs (a layout transition out of a CRC-valid layout, a
// transfer into the image) records a small set-value job that writes 0.
#ifndef UMD_VULKAN_CMDBUF_CRC_HANDLER_H
#define UMD_VULKAN_CMDBUF_CRC_HANDLER_H

#include <cstdint>

#include "umd/desc/payload_encoder.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/cmdbuf/barrier_info.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"

namespace Core {

class Image;
class ImageView;
class RenderingInfo;
struct Range2D;

// What the render-pass recording tells the handler of one subpass.
struct CrcInfo {
    uint64_t rtdAddress;   // render-target descriptor 0; slot i is 64 bytes further per slot
    const RenderingInfo* renderingInfo;
    uint32_t subpass;
    const Range2D* renderArea;
    uint32_t frameBufferWidth;
    uint32_t frameBufferHeight;
    uint32_t storeOpSelector;
};

constexpr uint32_t NO_CRC_ATTACHMENT = 0xFFFFFFFF;

constexpr uint32_t CRC_FLAG_INVALID = 0;
constexpr uint32_t CRC_FLAG_VALID = 1;
// Flag writes of passes and barriers go on the compute channel; transfers
// write theirs on channel 0.
constexpr uint32_t CRC_FLAG_CHANNEL = 4;
constexpr uint32_t CRC_TRANSFER_CHANNEL = 0;

class CrcHandler {
public:
    static bool CrcValidWithLayout(uint32_t layout);

    // Records a set-value job that writes value to the flag; a flag address
    // of 0 (an image without CRCs) records nothing.  A job that cannot be
    // had is logged and dropped: recording goes on.
    template <typename Encoder>
    static void WriteCrcFlag(CommandMemAllocator& memory, Encoder& encoder, uint64_t flagAddress, uint32_t channel,
                             uint32_t value);

    static void InvalidCrcInLayoutTransition(CommandMemAllocator& memory, CommandListPool& pool,
                                             PayloadEncoder<1, CommandListPool>& encoder,
                                             const PipelineBarrierInfo& barrier);
    static void InvalidCrcWithImage(CommandMemAllocator& memory, CommandListPool& pool, const Image& image,
                                    uint32_t mipLevel, uint32_t channel);
    template <typename Encoder>
    static void InvalidCrcWithImageView(CommandMemAllocator& memory, Encoder& encoder, const ImageView& view,
                                        uint32_t channel);

    using Views = Utils::Vector<ImageView*>;
    // Before the jobs of a subpass: invalidate what the pass may change
    // without updating the CRCs, and have the GPU set up the render
    // targets' CRC words from the flags.
    static void HandleDeferringCrc(CommandMemAllocator& memory, CommandListPool& pool, const Views& views,
                                   CrcInfo& info);
    static void InvalidCrcBeforeRenderPass(CommandMemAllocator& memory, CommandListPool& pool, const Views& views,
                                           bool wholeArea, CrcInfo& info);
    static void ConfigReadWrite(CommandMemAllocator& memory, CommandListPool& pool, const Views& views,
                                bool wholeArea, CrcInfo& info);
    // After the render targets are configured: point them at the CRC
    // planes, and mark the planes valid after a whole-area pass with
    // clean-tile writes.
    static void ConfigCrc(CommandMemAllocator& memory, CommandListPool* pool, const Views& views, CrcInfo& info);
    static uint32_t GetInvalidCrcAttachment(const Views& views, uint32_t slot, bool wholeArea, const CrcInfo& info);
    static bool IsWholeArea(const CrcInfo& info);
};

}  // namespace Core

#endif
