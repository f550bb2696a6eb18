/*
 * Keeps one process-wide lookup callback in an atomic, so it can be swapped on one thread while
 * another resolves an image's buffer.
 */
#include "umd/wsi/wsi_buffer.h"

#include <atomic>

namespace Wsi {

namespace {

std::atomic<SwapchainBufferLookup> g_lookup{nullptr};

}  // namespace

void RegisterSwapchainBufferLookup(SwapchainBufferLookup lookup)
{
    g_lookup.store(lookup, std::memory_order_release);
}

void GetSwapchainImageMemoryHandle(uint64_t swapchain, uint64_t& drmBuffer, uint32_t imageIndex)
{
    // Loaded once into a local, so the null check and the call use the same pointer even if null
    // is registered in between.
    const SwapchainBufferLookup lookup = g_lookup.load(std::memory_order_acquire);
    if (swapchain == 0 || lookup == nullptr) {
        return;
    }
    const Core::DrmBuffer* buffer = lookup(swapchain, imageIndex);
    if (buffer != nullptr) {
        drmBuffer = reinterpret_cast<uint64_t>(buffer);
    }
}

}  // namespace Wsi
