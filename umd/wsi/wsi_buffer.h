// What images read of a window-system buffer (a Core::DrmBuffer: a dma-buf
// with its layout, strides and optional VRLC compression), and the buffer
// of a swapchain's image.  The swapchains lie above the resources that ask
// for their buffers, so they register the lookup here when the library is
// loaded.
#ifndef UMD_WSI_WSI_BUFFER_H
#define UMD_WSI_WSI_BUFFER_H

#include <cstdint>

#include "umd/mmngr/graphic_buffer_allocator.h"

namespace Wsi {

class Buffer {
public:
    static bool GetVrlcFlag(uint64_t buffer) { return Of(buffer).vrlcFlag; }
    static uint64_t GetMemorySize(uint64_t buffer) { return Of(buffer).memorySize; }
    static uint64_t GetModifier(uint64_t buffer) { return Of(buffer).modifier; }
    static uint32_t GetDrmFormat(uint64_t buffer) { return Of(buffer).drmFormat; }
    static int32_t GetBufferFd(uint64_t buffer) { return Of(buffer).bufferFd; }
    static uint32_t GetImageLayout(uint64_t buffer) { return Of(buffer).imageLayout; }
    static uint32_t GetLinearStride(uint64_t buffer) { return Of(buffer).linearStride; }
    static uint32_t GetVrlcHeaderStride(uint64_t buffer) { return Of(buffer).vrlcHeaderStride; }
    static uint32_t GetLinearSize(uint64_t buffer) { return Of(buffer).linearSize; }
    static uint32_t GetVrlcHeaderSize(uint64_t buffer) { return Of(buffer).vrlcHeaderSize; }
    static uint32_t GetVrlcHeaderOffset(uint64_t buffer) { return Of(buffer).vrlcHeaderOffset; }
    static uint32_t GetVrlcPayloadStride(uint64_t buffer) { return Of(buffer).vrlcPayloadStride; }
    static uint32_t GetVrlcPayloadSize(uint64_t buffer) { return Of(buffer).vrlcPayloadSize; }
    static uint32_t GetVrlcPayloadOffset(uint64_t buffer) { return Of(buffer).vrlcPayloadOffset; }

    static uint64_t Handle(const Core::DrmBuffer* buffer) { return reinterpret_cast<uint64_t>(buffer); }

private:
    static const Core::DrmBuffer& Of(uint64_t buffer) { return *reinterpret_cast<const Core::DrmBuffer*>(buffer); }
};

// The buffer of image imageIndex of a swapchain handle, or null.
using SwapchainBufferLookup = const Core::DrmBuffer* (*)(uint64_t swapchain, uint32_t imageIndex);

// Installed once by the swapchain code at load (tests may install their
// own); null removes it.
void RegisterSwapchainBufferLookup(SwapchainBufferLookup lookup);

// The buffer of the swapchain's image, written into drmBuffer; drmBuffer
// stays as it was when there is none (or no lookup is registered).
void GetSwapchainImageMemoryHandle(uint64_t swapchain, uint64_t& drmBuffer, uint32_t imageIndex);

}  // namespace Wsi

#endif
