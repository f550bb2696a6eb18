// PLACEHOLDER (window-system integration): what images read of a
// window-system buffer (a Core::DrmBuffer: a dma-buf with its layout,
// strides and optional VRLC compression) and of a swapchain's images.  The
// window system lies beside the resources, so until its swapchains exist
// the buffer is reached directly through its record, and a swapchain
// handle names a SwapchainImages stand-in.
#ifndef UMD_VULKAN_RESOURCE_PRESENT_BUFFER_H
#define UMD_VULKAN_RESOURCE_PRESENT_BUFFER_H

#include <cstdint>

#include "umd/mmngr/graphic_buffer_allocator.h"

namespace Wsi {

class Buffer {
public:
    static int32_t GetBufferFd(uint64_t buffer) { return Of(buffer).bufferFd; }
    static uint64_t GetMemorySize(uint64_t buffer) { return Of(buffer).memorySize; }
    static uint32_t GetImageLayout(uint64_t buffer) { return Of(buffer).imageLayout; }
    static uint32_t GetLinearStride(uint64_t buffer) { return Of(buffer).linearStride; }
    static bool GetVrlcFlag(uint64_t buffer) { return Of(buffer).vrlcFlag; }
    static uint32_t GetVrlcHeaderStride(uint64_t buffer) { return Of(buffer).vrlcHeaderStride; }
    static uint32_t GetVrlcHeaderOffset(uint64_t buffer) { return Of(buffer).vrlcHeaderOffset; }
    static uint32_t GetVrlcPayloadStride(uint64_t buffer) { return Of(buffer).vrlcPayloadStride; }
    static uint32_t GetVrlcPayloadOffset(uint64_t buffer) { return Of(buffer).vrlcPayloadOffset; }
    static uint32_t GetVrlcPayloadSize(uint64_t buffer) { return Of(buffer).vrlcPayloadSize; }

private:
    static const Core::DrmBuffer& Of(uint64_t buffer) { return *reinterpret_cast<const Core::DrmBuffer*>(buffer); }
};

// The stand-in swapchain: the buffer of each of its images.
struct SwapchainImages {
    uint32_t count;
    const Core::DrmBuffer* const* buffers;
};

// The buffer of the swapchain's image, written into buffer; buffer stays
// as it was when there is none.
inline void GetSwapchainImageMemoryHandle(uint64_t swapchain, uint64_t& buffer, uint32_t imageIndex)
{
    const auto* images = reinterpret_cast<const SwapchainImages*>(swapchain);
    if (images == nullptr || imageIndex >= images->count || images->buffers[imageIndex] == nullptr) {
        return;
    }
    buffer = reinterpret_cast<uint64_t>(images->buffers[imageIndex]);
}

}  // namespace Wsi

#endif
