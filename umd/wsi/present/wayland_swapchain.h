// The Wayland half of a swapchain.  Every image is a DRM buffer allocated
// by the driver on the device the compositor names, shared once as a
// dma-buf through the driver's buffer-sharing protocol and afterwards
// attached to the application's wl_surface by reference.  Frame callbacks
// are dispatched on a queue of the page-flip thread, buffer releases on a
// queue of the thread that waits for a free image.
#ifndef UMD_WSI_PRESENT_WAYLAND_SWAPCHAIN_H
#define UMD_WSI_PRESENT_WAYLAND_SWAPCHAIN_H

#include <cstdint>

#include <wayland-client-core.h>

#include "umd/wsi/present/swapchain.h"
#include "umd/wsi/present/wayland_surface.h"

struct orvanta_buffer_sharing;
struct wl_buffer;
struct wl_callback;
struct wl_compositor;
struct wl_registry;

namespace Wsi {

// The version of the buffer-sharing protocol this client speaks; a
// compositor that advertises another one is not used.
constexpr uint32_t ORVANTA_BUFFER_SHARING_VERSION = 5;
constexpr uint32_t ORVANTA_BUFFER_SHARING_CREATE_BUFFER = 0;
constexpr uint32_t ORVANTA_BUFFER_SHARING_AUTH = 1;
extern const wl_interface g_orvantaBufferSharingInterface;

// Damage that covers the whole surface whatever its size.
constexpr int32_t WAYLAND_DAMAGE_ALL = 2147483647;

// How long one piece of a wait for a Wayland event lasts at most, so that
// a wait with no limit still looks again at what it waits for.
constexpr uint64_t WAYLAND_WAIT_CHUNK_NS = 100ULL * 1000 * 1000;

// The connection used only while the swapchain is set up.
class WaylandClient {
public:
    WaylandClient(wl_display* display, wl_surface* surface) : m_display(display), m_surface(surface) {}
    ~WaylandClient();
    WaylandClient(const WaylandClient&) = delete;
    WaylandClient& operator=(const WaylandClient&) = delete;

    ErrorCode SetUpClient();
    wl_registry* GetDisplayRegistry() const { return m_registry; }
    wl_event_queue* GetDisplayEventQueue() const { return m_queue; }

private:
    wl_display* m_display;
    wl_surface* m_surface;
    wl_event_queue* m_queue = nullptr;
    wl_display* m_wrapper = nullptr;
    wl_registry* m_registry = nullptr;
};

// Whether the compositor behind the display serves what a swapchain needs:
// the driver's buffer-sharing protocol in the version it speaks, and
// wl_compositor.  A compositor without them (any but the driver's own)
// takes no swapchain of this driver.
bool CompositorTakesSwapchains(wl_display* display);

struct WaylandBufferShareObj {
    wl_event_queue* queue = nullptr;
    orvanta_buffer_sharing* sharing = nullptr;
    orvanta_buffer_sharing* wrapper = nullptr;
    void Destory();
};

struct WaylandSurfaceObj {
    wl_event_queue* queue = nullptr;
    wl_surface* wrapper = nullptr;
    wl_callback* frameCallback = nullptr;
    void Destory();
};

struct WaylandBufferRecord {
    wl_buffer* buffer;
    SwapchainImage* images;
    uint32_t index;
};

class WaylandSwapchain : public Swapchain<WaylandSwapchain> {
public:
    WaylandSwapchain(Core::HostMemAllocator& allocator, Core::Device& device)
        : Swapchain<WaylandSwapchain>(allocator, device)
    {
    }
    ~WaylandSwapchain() { Teardown(); }

    bool CheckCreateInfo(const VkSwapchainCreateInfoKHR* createInfo);
    ErrorCode InitSwapchainImpl(const VkSwapchainCreateInfoKHR* createInfo);
    bool SupportVrlc(VkFormat format) { return WaylandSurface::SupportVrlc(format); }
    ErrorCode ShareBufferWithServerImpl(uint32_t index, int fd);
    ErrorCode PresentImageImpl(uint8_t index);
    ErrorCode TryToWaitFreeImageImpl(uint64_t* timeout);
    void FreePlatformResImpl();

    void SetLastFrameDone(bool done) { m_lastFrameDone = done; }
    void SetFrameCallback(wl_callback* callback) { m_surfaceObj.frameCallback = callback; }
    void SetBufferSharingHandle(orvanta_buffer_sharing* sharing);
    void SetWlCompositor(wl_compositor* compositor);
    void SetDeviceFd(int fd);
    int GetAllocFd() const { return m_allocFd; }

private:
    ErrorCode InitWaylandDisplay();
    ErrorCode DrmFdAuth();
    ErrorCode PrepareAdditionalData();
    ErrorCode WaitFreeImageForever();
    ErrorCode DispatchQueue(wl_display* display, wl_event_queue* queue, uint64_t timeout);
    WaylandSurface& SurfaceObject() { return *static_cast<WaylandSurface*>(m_surface->object); }

    wl_display* m_display = nullptr;
    wl_surface* m_wlSurface = nullptr;
    WaylandClient* m_client = nullptr;
    WaylandBufferShareObj m_bufferSharing;
    WaylandSurfaceObj m_surfaceObj;
    wl_compositor* m_compositor = nullptr;
    bool m_lastFrameDone = true;
    WaylandBufferRecord* m_buffers = nullptr;
};

// Listener callbacks.
void RegistryHandle(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
void RegistryRemoveHandler(void* data, wl_registry* registry, uint32_t name);
void AllocDeviceHandle(void* data, orvanta_buffer_sharing* sharing, const char* device);
void BufferRelease(void* data, wl_buffer* buffer);
void FrameNotify(void* data, wl_callback* callback, uint32_t time);

// Waits for the display's descriptor to become readable: 0, 14 when the
// time-out passed, 3 on a failure.
ErrorCode GetPollEvent(wl_display* display, uint64_t timeout);

}  // namespace Wsi

#endif
