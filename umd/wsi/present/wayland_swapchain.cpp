/*
 * Shows swapchain images on a Wayland surface by passing their buffers to the compositor as file
 * descriptors. Set-up binds the compositor's globals on a temporary event queue, opens and
 * authenticates the DRM device the compositor names, then moves the bound objects to two lasting
 * queues. The surface queue carries frame callbacks, which pace FIFO presents; the sharing queue
 * carries buffer releases, which make images free again for an acquire. Listeners run in the
 * thread that dispatches their queue, and the image states are what presenting and acquiring
 * share.
 */
#include "umd/wsi/present/wayland_swapchain.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <xf86drm.h>
#include <libdrm/drm.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include <wayland-client-protocol.h>

#include "platform/seam/kmd_seam.h"
#include "umd/utils/secure/securec.h"
#include "umd/wsi/wsi_buffer.h"

namespace Wsi {

// ---- the buffer-sharing protocol, as this client describes it ------------------

namespace {

// One entry for each of the eight arguments of "niiuuuuh". Only the first, the new object, has an
// interface; plain integers and the descriptor take null.
const wl_interface* const kCreateBufferTypes[] = {
    &wl_buffer_interface, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
const wl_interface* const kNoTypes[] = {nullptr};

// A request's position here is its opcode on the wire, so the order must agree with the
// ORVANTA_BUFFER_SHARING_ request constants. The signature of create_buffer reads: new wl_buffer,
// width, height, stride, format, upper and lower half of the modifier, descriptor.
const wl_message kBufferSharingRequests[] = {
    {"create_buffer", "niiuuuuh", const_cast<const wl_interface**>(kCreateBufferTypes)},
    {"auth", "u", const_cast<const wl_interface**>(kNoTypes)},
};
const wl_message kBufferSharingEvents[] = {
    {"alloc_device", "s", const_cast<const wl_interface**>(kNoTypes)},
};

// libwayland reads a listener as an array of function pointers indexed by event opcode, so this
// may hold nothing but handlers, in the order of kBufferSharingEvents.
struct BufferSharingListener {
    void (*allocDevice)(void* data, orvanta_buffer_sharing* sharing, const char* device);
};

const wl_registry_listener kRegistryListener = {RegistryHandle, RegistryRemoveHandler};
const BufferSharingListener kBufferSharingListener = {AllocDeviceHandle};
const wl_buffer_listener kBufferListener = {BufferRelease};
const wl_callback_listener kFrameListener = {FrameNotify};

wl_proxy* Proxy(void* object)
{
    return static_cast<wl_proxy*>(object);
}

int DrmOpen(const char* busId)
{
    // The emulated device's nodes are opened by path through the seam.
    if (KmdSeamEmulated()) {
        return KmdOpen(busId, O_RDWR | O_CLOEXEC);
    }
    // With no driver name given, libdrm finds the device by its bus id alone.
    return drmOpen(nullptr, busId);
}

bool IsRenderNode(int fd)
{
    // The seam is asked first; a negative type means it has no answer, and libdrm then inspects
    // the descriptor.
    int type = KmdDrmNodeType(fd);
    if (type < 0) {
        type = drmGetNodeTypeFromFd(fd);
    }
    return type == DRM_NODE_RENDER;
}

int DrmGetMagic(int fd, uint32_t* magic)
{
    drm_auth auth = {};
    if (KmdIoctl(fd, DRM_IOCTL_GET_MAGIC, &auth) != 0) {
        return -1;
    }
    *magic = auth.magic;
    return 0;
}

}  // namespace

// The 2 and the 1 are the lengths of the request and event tables and must change with them.
const wl_interface g_orvantaBufferSharingInterface = {
    "orvanta_buffer_sharing", static_cast<int>(ORVANTA_BUFFER_SHARING_VERSION), 2, kBufferSharingRequests, 1,
    kBufferSharingEvents,
};

// ---- holders ---------------------------------------------------------------------

WaylandClient::~WaylandClient()
{
    // Both are borrowed, so only the pointers are dropped. The null tests below let a client be
    // destroyed whose set-up stopped part way.
    m_display = nullptr;
    m_surface = nullptr;
    // Proxies go before the queue they deliver to.
    if (m_registry != nullptr) {
        wl_proxy_destroy(Proxy(m_registry));
        m_registry = nullptr;
    }
    // A wrapper needs its own destroy function; wl_proxy_destroy aborts the process when given
    // one.
    if (m_wrapper != nullptr) {
        wl_proxy_wrapper_destroy(m_wrapper);
        m_wrapper = nullptr;
    }
    if (m_queue != nullptr) {
        wl_event_queue_destroy(m_queue);
        m_queue = nullptr;
    }
}

namespace {

// The globals a swapchain binds, as a registry announces them.
struct SwapchainGlobals {
    bool sharing = false;
    bool compositor = false;
};

// Applies the same test as RegistryHandle does before binding: the sharing global counts only at
// the exact protocol version, wl_compositor at any.
void ProbeGlobal(void* data, wl_registry*, uint32_t, const char* interface, uint32_t version)
{
    auto* seen = static_cast<SwapchainGlobals*>(data);
    if (strcmp(interface, "orvanta_buffer_sharing") == 0 && version == ORVANTA_BUFFER_SHARING_VERSION) {
        seen->sharing = true;
    } else if (strcmp(interface, "wl_compositor") == 0) {
        seen->compositor = true;
    }
}

// Must exist although it does nothing: libwayland aborts when an event arrives for a null listener
// entry.
void ProbeGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kProbeListener = {ProbeGlobal, ProbeGlobalRemove};

}  // namespace

// Nothing is cached: each call with a display builds a client and blocks for one roundtrip. The
// compositor announces its existing globals when the registry is made, so they have all arrived
// once the roundtrip returns.
bool CompositorTakesSwapchains(wl_display* display)
{
    if (display == nullptr) {
        return false;
    }
    // On a queue of its own, so that the application's queues see nothing
    // of the probe.
    WaylandClient client(display, nullptr);
    if (client.SetUpClient() != EC_SUCCESS) {
        return false;
    }
    // A local is enough for the listener's data, since only the roundtrip below dispatches the
    // private queue.
    SwapchainGlobals seen;
    wl_registry_add_listener(client.GetDisplayRegistry(), &kProbeListener, &seen);
    if (wl_display_roundtrip_queue(display, client.GetDisplayEventQueue()) < 0) {
        return false;
    }
    return seen.sharing && seen.compositor;
}

ErrorCode WaylandClient::SetUpClient()
{
    m_queue = wl_display_create_queue(m_display);
    if (m_queue == nullptr) {
        return LogFail(EC_INITIALIZATION_FAILED, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[wayland] create event queue failed.");
    }
    // A new proxy inherits the queue of the object it is made from. Creating the registry through
    // a wrapper puts it on m_queue from the start; moving it there afterwards would let another
    // thread dispatch its first events from the default queue.
    m_wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(m_display));
    if (m_wrapper == nullptr) {
        return LogFail(EC_INITIALIZATION_FAILED, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[wayland] create proxy wrapper failed.");
    }
    wl_proxy_set_queue(Proxy(m_wrapper), m_queue);
    m_registry = wl_display_get_registry(m_wrapper);
    if (m_registry == nullptr) {
        return LogFail(EC_INITIALIZATION_FAILED, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[wayland] create display registry failed.");
    }
    return EC_SUCCESS;
}

// Each pointer is cleared once released, so a second call does nothing. The queue goes last
// because the proxies are attached to it.
void WaylandBufferShareObj::Destory()
{
    if (sharing != nullptr) {
        wl_proxy_destroy(Proxy(sharing));
        sharing = nullptr;
    }
    if (wrapper != nullptr) {
        wl_proxy_wrapper_destroy(wrapper);
        wrapper = nullptr;
    }
    if (queue != nullptr) {
        wl_event_queue_destroy(queue);
        queue = nullptr;
    }
}

void WaylandSurfaceObj::Destory()
{
    // Still set when the last FIFO frame was never reported done. FrameNotify clears the pointer
    // when it destroys the callback, which keeps it from being destroyed twice.
    if (frameCallback != nullptr) {
        wl_proxy_destroy(Proxy(frameCallback));
        frameCallback = nullptr;
    }
    if (wrapper != nullptr) {
        wl_proxy_wrapper_destroy(wrapper);
        wrapper = nullptr;
    }
    if (queue != nullptr) {
        wl_event_queue_destroy(queue);
        queue = nullptr;
    }
}

// ---- listeners ---------------------------------------------------------------------

void RegistryHandle(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version)
{
    auto* swapchain = static_cast<WaylandSwapchain*>(data);
    if (strcmp(interface, "orvanta_buffer_sharing") == 0) {
        KREL_LOG_DEBUG(LOG_MODULE_WSI, "[wayland] register orvanta_buffer_sharing.");
        // A newer version is refused like an older one. The handle is then not set, and
        // InitWaylandDisplay fails unless another announcement has set it.
        if (version != ORVANTA_BUFFER_SHARING_VERSION) {
            KREL_LOG_ERROR(LOG_MODULE_WSI, "[wayland] protocol version incompatibile[%d][%d].",
                           static_cast<int>(ORVANTA_BUFFER_SHARING_VERSION), static_cast<int>(version));
            return;
        }
        auto* sharing = static_cast<orvanta_buffer_sharing*>(
            wl_registry_bind(registry, name, &g_orvantaBufferSharingInterface, version));
        if (sharing == nullptr) {
            KREL_LOG_ERROR(LOG_MODULE_WSI, "[wayland] get nill orvanta buffer sharing handle.");
            return;
        }
        swapchain->SetBufferSharingHandle(sharing);
        // The new proxy sits on the registry's queue, which is being dispatched right now, so the
        // listener is in place before alloc_device can be delivered.
        wl_proxy_add_listener(Proxy(sharing), reinterpret_cast<void (**)(void)>(
                                                  const_cast<BufferSharingListener*>(&kBufferSharingListener)),
                              swapchain);
    } else if (strcmp(interface, "wl_compositor") == 0) {
        KREL_LOG_DEBUG(LOG_MODULE_WSI, "[wayland] register wl_compositor.");
        auto* compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface,
                                                                         version));
        if (compositor == nullptr) {
            KREL_LOG_ERROR(LOG_MODULE_WSI, "[wayland] get nill wl_compositer handle.");
            return;
        }
        swapchain->SetWlCompositor(compositor);
    }
}

void RegistryRemoveHandler(void*, wl_registry*, uint32_t) {}

void AllocDeviceHandle(void* data, orvanta_buffer_sharing*, const char* device)
{
    auto* swapchain = static_cast<WaylandSwapchain*>(data);
    // An event handler cannot return an error. A failed open leaves the descriptor as it was, and
    // DrmFdAuth fails if that is still negative.
    const int fd = device != nullptr ? DrmOpen(device) : -1;
    if (fd < 0) {
        KREL_LOG_ERROR(LOG_MODULE_WSI, "[wayland] call drmOpen failed.");
        return;
    }
    swapchain->SetDeviceFd(fd);
    KREL_LOG_DEBUG(LOG_MODULE_WSI, "[wayland] step1. get server alloc event.");
}

void BufferRelease(void* data, wl_buffer*)
{
    // The record is the element of m_buffers that ShareBufferWithServerImpl registered for this
    // wl_buffer.
    const auto* record = static_cast<const WaylandBufferRecord*>(data);
    KREL_LOG_DEBUG(LOG_MODULE_WSI, "[wayland] release wl_buffer %u.", record->index);
    // A release of a buffer the compositor does not hold would count an
    // image free twice.
    if (record->images->GetImageStatus(record->index) != PRESENT_IMAGE_HELD) {
        return;
    }
    // Stamped before the release: once the image is free it can be acquired and presented again
    // under the same index.
    record->images->RecordEndPresentTimeStamp(record->index);
    record->images->ReleaseImage(record->index);
}

// Ends the wait of the next FIFO present. A wl_callback fires once, so its proxy is finished with
// here.
void FrameNotify(void* data, wl_callback* callback, uint32_t)
{
    auto* swapchain = static_cast<WaylandSwapchain*>(data);
    swapchain->SetLastFrameDone(true);
    wl_proxy_destroy(Proxy(callback));
    swapchain->SetFrameCallback(nullptr);
}

ErrorCode GetPollEvent(wl_display* display, uint64_t timeout)
{
    pollfd fd{wl_display_get_fd(display), POLLIN, 0};
    // Nanoseconds become whole milliseconds, rounded down: 1500000 gives 1, and 999999 gives 0,
    // which makes poll return at once. The cap at INT_MAX keeps a huge time-out from turning
    // negative, which poll would take as no limit.
    const uint64_t ms = std::min<uint64_t>(timeout / 1000000, INT_MAX);
    int ready;
    do {
        ready = poll(&fd, 1, static_cast<int>(ms));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        KREL_LOG_WARN(LOG_MODULE_WSI, "[DispatchQueue] poll fd timeout(%llu).",
                      static_cast<unsigned long long>(timeout));
        return EC_TIMEOUT;
    }
    // Anything beside POLLIN counts as failure, for instance the POLLHUP of a closed connection,
    // even when data could still be read.
    if (ready < 0 || fd.revents != POLLIN) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[DispatchQueue] poll fd failed.");
    }
    return EC_SUCCESS;
}

// ---- swapchain -------------------------------------------------------------------------

void WaylandSwapchain::SetBufferSharingHandle(orvanta_buffer_sharing* sharing)
{
    // A second announcement replaces the first binding.
    if (m_bufferSharing.sharing != nullptr) {
        wl_proxy_destroy(Proxy(m_bufferSharing.sharing));
    }
    m_bufferSharing.sharing = sharing;
}

void WaylandSwapchain::SetWlCompositor(wl_compositor* compositor)
{
    if (m_compositor != nullptr) {
        wl_proxy_destroy(Proxy(m_compositor));
    }
    m_compositor = compositor;
}

void WaylandSwapchain::SetDeviceFd(int fd)
{
    // A second device named replaces the first, which is closed.
    if (m_allocFd >= 0 && m_allocFd != fd) {
        // Reached only for a different descriptor, so that setting the same one twice does not
        // close it while it is in use.
        KmdClose(m_allocFd);
    }
    SetAllocFd(fd);
}

// The format test shares its table with the surface query, but the two present modes are spelt out
// here and must follow kWaylandPresentModes if that changes.
bool WaylandSwapchain::CheckCreateInfo(const VkSwapchainCreateInfoKHR* createInfo)
{
    if (createInfo->imageExtent.width == 0 || createInfo->imageExtent.height == 0 ||
        (createInfo->presentMode != VK_PRESENT_MODE_FIFO_KHR && createInfo->presentMode != VK_PRESENT_MODE_MAILBOX_KHR)) {
        return false;
    }
    if (!WaylandSurface::IsSupportedFormat(createInfo->imageFormat)) {
        KREL_LOG_ERROR(LOG_MODULE_WSI, "[wayland] Unsupported vkformat %u.",
                       static_cast<uint32_t>(createInfo->imageFormat));
        return false;
    }
    return true;
}

ErrorCode WaylandSwapchain::InitSwapchainImpl(const VkSwapchainCreateInfoKHR* createInfo)
{
    m_display = SurfaceObject().GetWaylandDisplay();
    m_wlSurface = SurfaceObject().GetWaylandSurface();
    const ErrorCode result = InitWaylandDisplay();
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[wayland] init wayland display failed.");
    }
    // The opaque region tells the compositor it need not draw what lies behind the surface. It is
    // pending state until the commit, and the compositor copies it, so the region can be destroyed
    // at once. Without a region only this hint is lost.
    if (createInfo->compositeAlpha == VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR) {
        wl_region* region = wl_compositor_create_region(m_compositor);
        if (region != nullptr) {
            wl_region_add(region, 0, 0, static_cast<int32_t>(m_width), static_cast<int32_t>(m_height));
            wl_surface_set_opaque_region(m_surfaceObj.wrapper, region);
            wl_surface_commit(m_surfaceObj.wrapper);
            wl_region_destroy(region);
        }
    }
    // The records are zeroed below because FreePlatformResImpl recognises the buffers it must
    // destroy by a non-null pointer, and not every image need have been shared by then.
    m_buffers = m_allocator.NewArray<WaylandBufferRecord>(m_imageCount);
    if (m_buffers == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    (void)memset_sOptAsm(m_buffers, sizeof(WaylandBufferRecord) * m_imageCount, 0,
                         sizeof(WaylandBufferRecord) * m_imageCount);
    return EC_SUCCESS;
}

ErrorCode WaylandSwapchain::InitWaylandDisplay()
{
    m_client = m_allocator.NewObject<WaylandClient>(m_display, m_wlSurface);
    if (m_client == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[wayland] alloc wayland client failed.");
    }
    if (m_client->SetUpClient() != EC_SUCCESS) {
        return EC_INITIALIZATION_FAILED;
    }
    wl_event_queue* queue = m_client->GetDisplayEventQueue();
    wl_registry_add_listener(m_client->GetDisplayRegistry(), &kRegistryListener, this);
    // Set-up takes three roundtrips, in this order. The first delivers the globals, and
    // RegistryHandle binds them. The second carries the binding to the compositor and brings back
    // alloc_device, which opens the device; its result is not tested, as DrmFdAuth notices a
    // missing descriptor. The third has the compositor handle the auth request before any buffer
    // is created.
    if (wl_display_roundtrip_queue(m_display, queue) < 0 || m_bufferSharing.sharing == nullptr ||
        m_compositor == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[wayland] register protocol failed.");
    }
    (void)wl_display_roundtrip_queue(m_display, queue);
    if (DrmFdAuth() != EC_SUCCESS) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[wayland] process drm fd auth failed.");
    }
    (void)wl_display_roundtrip_queue(m_display, queue);
    KREL_LOG_DEBUG(LOG_MODULE_WSI, "[wayland] Get drm fd %d successfully.", m_allocFd);
    if (PrepareAdditionalData() != EC_SUCCESS) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[wayland] prepare additional data failed.");
    }
    // The set-up queue may go only now that PrepareAdditionalData has moved the bound globals off
    // it. On the failure returns above m_client stays set, and FreePlatformResImpl deletes it.
    m_allocator.DeleteObject(m_client);
    m_client = nullptr;
    return EC_SUCCESS;
}

ErrorCode WaylandSwapchain::DrmFdAuth()
{
    if (m_allocFd < 0) {
        return LogFail(EC_INITIALIZATION_FAILED, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[wayland] haven't got avaliable drm fd.");
    }
    // A render node needs no authentication, and the kernel refuses the
    // magic requests on it.
    if (IsRenderNode(m_allocFd)) {
        return EC_SUCCESS;
    }
    uint32_t magic = 0;
    if (DrmGetMagic(m_allocFd, &magic) != 0) {
        return LogFail(EC_INITIALIZATION_FAILED, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[wayland] get drm magic number failed.");
    }
    // The protocol has no event that answers this request, so success means only that it was
    // queued; the caller's next roundtrip sends it.
    wl_proxy_marshal(Proxy(m_bufferSharing.sharing), ORVANTA_BUFFER_SHARING_AUTH, magic);
    KREL_LOG_DEBUG(LOG_MODULE_WSI, "[wayland] step2. send magic number %u to auth.", magic);
    return EC_SUCCESS;
}

ErrorCode WaylandSwapchain::PrepareAdditionalData()
{
    m_surfaceObj.queue = wl_display_create_queue(m_display);
    m_surfaceObj.wrapper = static_cast<wl_surface*>(wl_proxy_create_wrapper(m_wlSurface));
    if (m_surfaceObj.queue == nullptr || m_surfaceObj.wrapper == nullptr) {
        return LogFail(EC_INITIALIZATION_FAILED, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[wayland] create surface queue failed.");
    }
    // Objects made through a wrapper inherit its queue: frame callbacks land on the surface queue,
    // and wl_buffer releases on the sharing queue set up below. A present and an acquire can thus
    // wait in different threads without running each other's listeners, and the application's own
    // wl_surface keeps its queue.
    wl_proxy_set_queue(Proxy(m_surfaceObj.wrapper), m_surfaceObj.queue);
    m_bufferSharing.queue = wl_display_create_queue(m_display);
    m_bufferSharing.wrapper = static_cast<orvanta_buffer_sharing*>(wl_proxy_create_wrapper(m_bufferSharing.sharing));
    if (m_bufferSharing.queue == nullptr || m_bufferSharing.wrapper == nullptr) {
        return LogFail(EC_INITIALIZATION_FAILED, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[wayland] create orvanta buffer sharing queue failed.");
    }
    wl_proxy_set_queue(Proxy(m_bufferSharing.wrapper), m_bufferSharing.queue);
    // The bound globals leave the set-up queue, which is destroyed next:
    // their events must land on a queue that outlives them.
    wl_proxy_set_queue(Proxy(m_bufferSharing.sharing), m_bufferSharing.queue);
    wl_proxy_set_queue(Proxy(m_compositor), m_surfaceObj.queue);
    KREL_LOG_DEBUG(LOG_MODULE_WSI, "[wayland] Create surface and buffer data succeed.");
    return EC_SUCCESS;
}

ErrorCode WaylandSwapchain::ShareBufferWithServerImpl(uint32_t index, int fd)
{
    // Stride, format and modifier are read from image 0 whatever the index, so all images of a
    // swapchain must be allocated alike.
    const Core::DrmBuffer* first = m_images->GetDrmBufferPtr(0);
    const uint64_t handle = Buffer::Handle(first);
    const uint32_t stride = Buffer::GetVrlcFlag(handle) ? Buffer::GetVrlcPayloadStride(handle)
                                                        : Buffer::GetLinearStride(handle);
    const uint64_t modifier = Buffer::GetModifier(handle);
    // The null stands in the place of the new object's id. The 64-bit modifier travels as two
    // words: 0x0100000000000002 is sent as 0x01000000 and 0x00000002. libwayland duplicates the
    // descriptor while marshalling, so fd stays the caller's to close.
    auto* buffer = reinterpret_cast<wl_buffer*>(wl_proxy_marshal_constructor(
        Proxy(m_bufferSharing.wrapper), ORVANTA_BUFFER_SHARING_CREATE_BUFFER, &wl_buffer_interface, nullptr,
        static_cast<int32_t>(m_width), static_cast<int32_t>(m_height), stride, Buffer::GetDrmFormat(handle),
        static_cast<uint32_t>(modifier >> 32), static_cast<uint32_t>(modifier & 0xFFFFFFFFu), fd));
    if (buffer == nullptr) {
        return LogFail(EC_INITIALIZATION_FAILED, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[wayland] orvanta buffer sharing create buffer(%u) request proc failed.", index);
    }
    WaylandBufferRecord& record = m_buffers[index];
    record.buffer = buffer;
    record.index = index;
    record.images = m_images;
    // The listener keeps a pointer into m_buffers, so the array must outlive the wl_buffer;
    // FreePlatformResImpl destroys them in that order.
    wl_buffer_add_listener(buffer, &kBufferListener, &record);
    return EC_SUCCESS;
}

ErrorCode WaylandSwapchain::PresentImageImpl(uint8_t index)
{
    // FIFO: the previous present's frame must be done.  Waited for in
    // pieces, so that a swapchain being destroyed never waits on a
    // compositor that stopped drawing the surface.
    while (!m_lastFrameDone) {
        if (m_destroying.load(std::memory_order_acquire)) {
            return EC_FAILURE;
        }
        // FrameNotify runs inside this call and ends the loop. A time-out is no error here: it
        // only leads back to the m_destroying test. Both failure returns leave the image's status
        // untouched.
        const ErrorCode result = DispatchQueue(m_display, m_surfaceObj.queue, WAYLAND_WAIT_CHUNK_NS);
        if (result != EC_SUCCESS && result != EC_TIMEOUT) {
            return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_WSI, "[Wayland] get present image event failed.");
        }
    }
    // Held before the commit: a compositor may release the buffer as soon
    // as it has it.
    m_images->SetImageStatus(index, PRESENT_IMAGE_HELD);
    wl_surface_attach(m_surfaceObj.wrapper, m_buffers[index].buffer, 0, 0);
    wl_surface_damage(m_surfaceObj.wrapper, 0, 0, WAYLAND_DAMAGE_ALL, WAYLAND_DAMAGE_ALL);
    if (m_presentMode == VK_PRESENT_MODE_FIFO_KHR) {
        // Must come before the commit, because a frame callback belongs to the commit that follows
        // it. Only this branch clears m_lastFrameDone, so a mailbox present does not start a wait
        // for the next one.
        wl_callback* callback = wl_surface_frame(m_surfaceObj.wrapper);
        wl_callback_add_listener(callback, &kFrameListener, this);
        m_lastFrameDone = false;
        m_surfaceObj.frameCallback = callback;
    }
    // Attach, damage and frame request take effect together here. The flush then sends them, as
    // libwayland otherwise keeps requests in its buffer.
    wl_surface_commit(m_surfaceObj.wrapper);
    (void)wl_display_flush(m_display);
    return EC_SUCCESS;
}

// Returns success whether or not an image came back, and sets any non-zero time-out to 0 because
// the waiting has been done here. The caller has to look for a free image itself.
ErrorCode WaylandSwapchain::TryToWaitFreeImageImpl(uint64_t* timeout)
{
    if (*timeout == 0) {
        return EC_SUCCESS;
    }
    if (*timeout == UINT64_MAX) {
        (void)WaitFreeImageForever();
    } else {
        // Woken by events of other queues, the wait goes on for the time
        // left; the first piece is the whole time-out.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(
                                                                   std::min<uint64_t>(*timeout, INT64_MAX / 2));
        // The deadline above is capped at half of INT64_MAX so that adding it to the current time
        // cannot overflow the signed clock value.
        uint64_t remaining = *timeout;
        while (remaining > 0 && m_images->GetImageCount(PRESENT_IMAGE_FREE) == 0) {
            const ErrorCode result = DispatchQueue(m_display, m_bufferSharing.queue, remaining);
            if (result != EC_SUCCESS) {
                break;
            }
            // With a time-out of 5000000 ns and a wake-up after 2 ms that freed nothing, 3000000
            // ns remain for the next piece. A passed deadline gives 0 and ends the loop.
            const auto left = deadline - std::chrono::steady_clock::now();
            remaining = left.count() > 0 ? static_cast<uint64_t>(
                                               std::chrono::duration_cast<std::chrono::nanoseconds>(left).count())
                                         : 0;
        }
    }
    *timeout = 0;
    return EC_SUCCESS;
}

ErrorCode WaylandSwapchain::WaitFreeImageForever()
{
    // Another thread's read may already have put releases on this queue, so these are handled
    // before any wait on the socket.
    if (wl_display_dispatch_queue_pending(m_display, m_bufferSharing.queue) < 0) {
        return EC_FAILURE;
    }
    // In pieces: an image may also come back without any Wayland event (a
    // frame the page-flip thread dropped).
    while (m_images->GetImageCount(PRESENT_IMAGE_FREE) == 0) {
        const ErrorCode result = DispatchQueue(m_display, m_bufferSharing.queue, WAYLAND_WAIT_CHUNK_NS);
        if (result != EC_SUCCESS && result != EC_TIMEOUT) {
            return EC_FAILURE;
        }
    }
    return EC_SUCCESS;
}

// Runs one step of libwayland's protocol for reading from several threads. Success means that
// events were handled or read, not that one the caller waits for was among them, so callers test
// their own condition again.
ErrorCode WaylandSwapchain::DispatchQueue(wl_display* display, wl_event_queue* queue, uint64_t timeout)
{
    if (wl_display_get_error(display) != 0) {
        return EC_FAILURE;
    }
    // Fails when the queue already holds events. They are dispatched at once without touching the
    // socket, since polling could sleep although the awaited event is here.
    if (wl_display_prepare_read_queue(display, queue) != 0) {
        if (wl_display_dispatch_queue_pending(display, queue) < 0) {
            return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                           "[DispatchQueue] dispatch queue pending events failed.");
        }
        return EC_SUCCESS;
    }
    // EAGAIN means the socket's send buffer is full; waiting for incoming events can still go on.
    // From the successful prepare onwards each path must read or cancel, or other threads reading
    // this display would block.
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[DispatchQueue] flush requests failed.");
    }
    const ErrorCode polled = GetPollEvent(display, timeout);
    if (polled != EC_SUCCESS) {
        wl_display_cancel_read(display);
        return polled;
    }
    // Gives up the announced read even when it fails, so no cancel follows. It sorts incoming
    // events to all queues, and the next call dispatches only this one.
    if (wl_display_read_events(display) < 0) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[DispatchQueue] read events failed.");
    }
    if (wl_display_dispatch_queue_pending(display, queue) < 0) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[DispatchQueue] last dispatch queue pending events failed.");
    }
    return EC_SUCCESS;
}

void WaylandSwapchain::FreePlatformResImpl()
{
    // Kept in a local for the flush at the end; the connection itself is the application's and
    // stays open.
    wl_display* display = m_display;
    m_display = nullptr;
    m_wlSurface = nullptr;
    if (m_client != nullptr) {
        m_allocator.DeleteObject(m_client);
        m_client = nullptr;
    }
    if (m_buffers != nullptr) {
        for (uint32_t i = 0; i < m_imageCount; ++i) {
            if (m_buffers[i].buffer != nullptr) {
                // Destroyed before both the record its listener points to and the sharing queue it
                // delivers to.
                wl_buffer_destroy(m_buffers[i].buffer);
                m_buffers[i].buffer = nullptr;
            }
        }
        m_allocator.DeleteArray(m_buffers, m_imageCount);
        m_buffers = nullptr;
    }
    m_surfaceObj.Destory();
    if (m_compositor != nullptr) {
        wl_proxy_destroy(Proxy(m_compositor));
        m_compositor = nullptr;
    }
    m_bufferSharing.Destory();
    // The destroy requests above are only buffered until this flush sends them to the compositor.
    if (display != nullptr) {
        (void)wl_display_flush(display);
    }
    if (m_allocFd >= 0) {
        KmdClose(m_allocFd);
        m_allocFd = -1;
    }
}

}  // namespace Wsi
