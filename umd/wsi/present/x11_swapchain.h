// The X11 half of a swapchain.  Every image is a linear DRM buffer on the
// render node.  A server with DRI3 imports it once as a pixmap, with a
// shared-memory fence the server triggers when it no longer reads the
// pixmap; a server without DRI3 (Xvfb) gets one pixmap per image that the
// page-flip thread fills from the image's mapped memory before each
// present, through shared memory when the server has it, else PutImage.
// Both present with PresentPixmap and read Present events (configure,
// complete, idle) on the page-flip thread.
#ifndef UMD_WSI_PRESENT_X11_SWAPCHAIN_H
#define UMD_WSI_PRESENT_X11_SWAPCHAIN_H

#include <atomic>
#include <cstdint>

#include <xcb/xcb.h>

#include "umd/wsi/present/swapchain.h"
#include "umd/wsi/present/x11_surface.h"

struct xshmfence;

namespace Wsi {

// Present events the swapchain selects: configure, complete and idle.
constexpr uint32_t X11_PRESENT_EVENT_MASK = 7;
// One wait for a Present event lasts this long; every tenth the window is
// checked.
constexpr int X11_EVENT_POLL_MS = 1;
constexpr uint32_t X11_WINDOW_CHECK_EVERY = 10;

struct X11ImageDate {
    uint32_t pixmap = 0;
    xshmfence* fence = nullptr;
    uint32_t syncFence = 0;
    // Without DRI3: the image's memory mapped for reading, and the shared
    // segment the server reads the copy from (0 without shared memory).
    const uint8_t* mapped = nullptr;
    uint64_t mappedSize = 0;
    uint32_t shmSegment = 0;
    uint8_t* shmData = nullptr;
    uint64_t shmSize = 0;
};

// How the server takes pixels of the window's depth without DRI3.
struct X11CopyFormat {
    uint32_t bitsPerPixel = 0;  // of the server's pixmaps of that depth
    uint32_t stride = 0;        // bytes of one server row, padded
    uint32_t sourceBitsPerPixel = 0;
    uint32_t sourceStride = 0;
};

class X11Swapchain : public Swapchain<X11Swapchain> {
public:
    X11Swapchain(Core::HostMemAllocator& allocator, Core::Device& device) : Swapchain<X11Swapchain>(allocator, device)
    {
    }
    ~X11Swapchain() { Teardown(); }

    bool CheckCreateInfo(const VkSwapchainCreateInfoKHR* createInfo);
    ErrorCode InitSwapchainImpl(const VkSwapchainCreateInfoKHR* createInfo);
    bool SupportVrlc(VkFormat format) { return X11Surface::SupportVrlc(format); }
    ErrorCode ShareBufferWithServerImpl(uint32_t index, int fd);
    ErrorCode PresentImageImpl(uint8_t index);
    ErrorCode TryToWaitFreeImageImpl(uint64_t* timeout);
    void FreePlatformResImpl();

    ErrorCode ProcEvent(void* event);
    void PollEvent();
    xcb_generic_event_t* PollX11SpecialEvent();
    bool CheckWindowHasError();
    void WaitForLastFrameFinish(uint32_t targetMsc);

    uint32_t GetStickyError() const { return m_error.load(std::memory_order_acquire); }

private:
    X11Surface& SurfaceObject() { return *static_cast<X11Surface*>(m_surface->object); }
    void SetStickyError(ErrorCode code) { m_error.store(code, std::memory_order_release); }
    ErrorCode ShareByDri3(uint32_t index, int fd);
    ErrorCode ShareByCopy(uint32_t index, int fd);
    ErrorCode PrepareCopy();
    void CopyToServer(uint32_t index);
    void UnregisterPresentEvents();

    xcb_connection_t* m_connection = nullptr;
    uint32_t m_window = 0;
    uint8_t m_depth = 0;
    uint32_t m_presentEventId = 0;
    xcb_special_event_t* m_specialEvent = nullptr;
    uint32_t m_presentsInFlight = 0;
    uint32_t m_serial = 0;
    uint32_t m_lastMsc = 0;
    X11ImageDate* m_imageRecords = nullptr;
    std::atomic<uint32_t> m_error{EC_SUCCESS};
    // The fallback without DRI3.
    bool m_dri3 = false;
    bool m_shm = false;
    uint32_t m_gc = 0;
    X11CopyFormat m_copy;
    uint8_t* m_staging = nullptr;
    uint64_t m_stagingSize = 0;
};

}  // namespace Wsi

#endif
