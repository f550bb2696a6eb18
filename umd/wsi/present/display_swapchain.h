// The direct-display half of a swapchain.  Its images are allocated on the
// instance's card node and each made a KMS frame buffer once; the first
// present sets the CRTC's mode on it, every later one flips to it and waits
// for the flip's event on the page-flip thread.  The image a completed
// flip replaced is no longer scanned out and goes back to the free images.
#ifndef UMD_WSI_PRESENT_DISPLAY_SWAPCHAIN_H
#define UMD_WSI_PRESENT_DISPLAY_SWAPCHAIN_H

#include <sys/select.h>
#include <xf86drm.h>

#include <atomic>
#include <cstdint>

#include "umd/wsi/drm_display.h"
#include "umd/wsi/present/display_surface.h"
#include "umd/wsi/present/swapchain.h"

namespace Wsi {

constexpr uint32_t DRM_NO_FRAME_BUFFER = 0xFFFFFFFFu;
constexpr int DRM_EVENT_CONTEXT_VERSION_USED = 4;
// How long one select for a flip's event lasts.
constexpr long PAGE_FLIP_SELECT_SECONDS = 1;

class DisplaySwapchain : public Swapchain<DisplaySwapchain> {
public:
    DisplaySwapchain(Core::HostMemAllocator& allocator, Core::Device& device)
        : Swapchain<DisplaySwapchain>(allocator, device)
    {
    }
    ~DisplaySwapchain() { Teardown(); }

    // What the display can serve, refused before anything is made: FIFO
    // only (2 for another present mode).
    static ErrorCode CheckPresentMode(const VkSwapchainCreateInfoKHR* createInfo);
    bool CheckCreateInfo(const VkSwapchainCreateInfoKHR* createInfo);
    ErrorCode InitSwapchainImpl(const VkSwapchainCreateInfoKHR* createInfo);
    bool SupportVrlc(VkFormat format) { return DisplaySurface::SupportVrlc(format); }
    ErrorCode ShareBufferWithServerImpl(uint32_t index, int fd);
    ErrorCode PresentImageImpl(uint8_t index);
    ErrorCode TryToWaitFreeImageImpl(uint64_t*) { return EC_SUCCESS; }
    void FreePlatformResImpl();

    // Another swapchain's page-flip thread may read this one's event off
    // the shared card node, hence the atomic.
    void SetPresentImageDone(bool done) { m_presentDone.store(done, std::memory_order_release); }
    bool GetPresentImageDone() const { return m_presentDone.load(std::memory_order_acquire); }
    // The number a flip's event carries back instead of the swapchain
    // itself: the event can outlive a swapchain that stopped waiting for it.
    uint64_t AwaitFlip();
    void WithdrawFlip();
    // Marks the owner of a flip done; a withdrawn number has no owner.
    static void CompleteFlip(uint64_t number);
    // The page-flip thread's wait for an event ends when the swapchain
    // stops, so destruction never waits on a flip that never completes.
    bool IsStopping() { return GetSwapchainStatus(SWAPCHAIN_STOPPING); }

private:
    DisplaySurface* SurfaceObject() const
    {
        return m_surface != nullptr ? static_cast<DisplaySurface*>(m_surface->object) : nullptr;
    }
    DrmInstance* Instance() const;
    // The image now scanned out; the one it replaced goes back free.
    void ShowImage(uint32_t index);

    std::atomic<bool> m_presentDone{false};
    uint64_t m_flipNumber = 0;
    DisplaySwapchain* m_nextAwaiting = nullptr;
    bool m_crtcSet = false;
    uint32_t* m_frameBuffers = nullptr;
    uint32_t m_scanout = INVALID_IMAGE_INDEX;
};

void PageFlipEvent(int fd, unsigned int sequence, unsigned int seconds, unsigned int microseconds, void* userData);
ErrorCode CheckPresentImageStatus(int fd, fd_set* fds, timeval* timeout, drmEventContext* context,
                                  DisplaySwapchain* swapchain);

}  // namespace Wsi

#endif
