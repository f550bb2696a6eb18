/*
 * Puts a swapchain's images on a display through KMS: every image gets a frame buffer at creation,
 * the first present sets the CRTC's mode, and later ones queue page flips. A flip is tracked by
 * number through one process-wide list: AwaitFlip enters the swapchain, the kernel's event carries
 * the number to PageFlipEvent, and CompleteFlip raises the flag that CheckPresentImageStatus waits
 * on. Paths that give up on a flip call WithdrawFlip, so a late event finds no owner.
 * InitSwapchainImpl has to run before ShareBufferWithServerImpl, which needs its card node and
 * frame buffer array.
 */
#include "umd/wsi/present/display_swapchain.h"

#include <errno.h>
#include <libdrm/drm.h>
#include <libdrm/drm_mode.h>

#include <mutex>

#include "platform/seam/kmd_seam.h"
#include "umd/vulkan/device/physical_device.h"
#include "umd/wsi/drm_kms.h"
#include "umd/wsi/wsi_buffer.h"

namespace Wsi {

namespace {

// Swapchains whose flip may still complete, each under its flip's number.
std::mutex g_awaitingLock;
// Head of a list linked through m_nextAwaiting. It holds bare pointers, so a swapchain must leave
// it before it is destroyed.
DisplaySwapchain* g_awaiting = nullptr;
// Starts at 1, which leaves 0 in m_flipNumber to mean that no flip is awaited.
uint64_t g_nextFlipNumber = 1;

}  // namespace

// The swapchain must not be listed already: linking the head a second time would make it its own
// successor, and the walks below would never end.
uint64_t DisplaySwapchain::AwaitFlip()
{
    std::lock_guard<std::mutex> lock(g_awaitingLock);
    m_flipNumber = g_nextFlipNumber++;
    m_nextAwaiting = g_awaiting;
    g_awaiting = this;
    return m_flipNumber;
}

// Walking the addresses of the links lets the head and a later entry be unlinked the same way. A
// swapchain that is not listed passes through unharmed, so tear-down can call this
// unconditionally.
void DisplaySwapchain::WithdrawFlip()
{
    std::lock_guard<std::mutex> lock(g_awaitingLock);
    for (DisplaySwapchain** link = &g_awaiting; *link != nullptr; link = &(*link)->m_nextAwaiting) {
        if (*link == this) {
            *link = m_nextAwaiting;
            break;
        }
    }
    m_nextAwaiting = nullptr;
    m_flipNumber = 0;
}

// Any swapchain's thread may get here with another's event: if A's thread reads flip 7, which B
// awaits, B is marked done and A goes on waiting. A number that is not listed changes nothing.
void DisplaySwapchain::CompleteFlip(uint64_t number)
{
    std::lock_guard<std::mutex> lock(g_awaitingLock);
    for (DisplaySwapchain** link = &g_awaiting; *link != nullptr; link = &(*link)->m_nextAwaiting) {
        DisplaySwapchain* owner = *link;
        if (owner->m_flipNumber == number) {
            *link = owner->m_nextAwaiting;
            owner->m_nextAwaiting = nullptr;
            owner->m_flipNumber = 0;
            // Done under the lock, so the owner cannot get through WithdrawFlip, and on to its
            // destruction, between being found and being marked.
            owner->SetPresentImageDone(true);
            return;
        }
    }
}

ErrorCode DisplaySwapchain::CheckPresentMode(const VkSwapchainCreateInfoKHR* createInfo)
{
    if (createInfo->presentMode != VK_PRESENT_MODE_FIFO_KHR) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[display_wsi] present mode %u is not supported.",
                       static_cast<uint32_t>(createInfo->presentMode));
    }
    return EC_SUCCESS;
}

bool DisplaySwapchain::CheckCreateInfo(const VkSwapchainCreateInfoKHR* createInfo)
{
    const DisplaySurface* surface = SurfaceObject();
    const DrmDisplayMode* mode = surface != nullptr ? surface->GetDisplayMode() : nullptr;
    if (mode == nullptr) {
        return false;
    }
    VkExtent2D extent{};
    mode->GetResolution(extent);
    // The extent must equal the mode's exactly: a 1920x1080 mode refuses 1920x1079. Two images are
    // the least that works, since the one on screen stays held until another replaces it.
    return createInfo->imageExtent.width == extent.width && createInfo->imageExtent.height == extent.height &&
           DisplaySurface::IsSupportedFormat(createInfo->imageFormat) &&
           createInfo->imageColorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR &&
           createInfo->presentMode == VK_PRESENT_MODE_FIFO_KHR &&
           createInfo->compositeAlpha == VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR &&
           createInfo->preTransform == VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR && createInfo->minImageCount >= 2 &&
           createInfo->imageArrayLayers == 1;
}

DrmInstance* DisplaySwapchain::Instance() const
{
    Core::PhysicalDevice* physical = m_device.GetPhysicalDev();
    return physical != nullptr ? static_cast<DrmInstance*>(physical->GetWsiData()) : nullptr;
}

ErrorCode DisplaySwapchain::InitSwapchainImpl(const VkSwapchainCreateInfoKHR* createInfo)
{
    DrmInstance* instance = Instance();
    if (instance == nullptr || !instance->IsAvaliable()) {
        return EC_INITIALIZATION_FAILED;
    }
    // Borrowed: the instance closes its card node, never the swapchain.
    m_ownsAllocFd = false;
    // InitSwapchain creates the buffer allocator on this descriptor right after this method
    // returns, so it must be set here.
    SetAllocFd(instance->GetDrmFd());
    const uint64_t count = createInfo->minImageCount;
    m_frameBuffers = static_cast<uint32_t*>(m_allocator.Allocate(count * sizeof(uint32_t), 4));
    if (m_frameBuffers == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Zero marks a slot without a frame buffer, so FreePlatformResImpl can clean up after a
    // creation that failed part way.
    for (uint64_t i = 0; i < count; ++i) {
        m_frameBuffers[i] = 0;
    }
    return EC_SUCCESS;
}

// Turns the image's dma-buf into a GEM handle on the card node, wraps that in a frame buffer and
// drops the handle again.
ErrorCode DisplaySwapchain::ShareBufferWithServerImpl(uint32_t index, int fd)
{
    const uint64_t buffer = Buffer::Handle(m_images->GetDrmBufferPtr(index));
    const uint32_t stride = Buffer::GetVrlcFlag(buffer) ? Buffer::GetVrlcPayloadStride(buffer)
                                                        : Buffer::GetLinearStride(buffer);
    const uint32_t format = Buffer::GetDrmFormat(buffer);
    drm_prime_handle prime{};
    prime.fd = fd;
    if (KmsIoctl(m_allocFd, DRM_IOCTL_PRIME_FD_TO_HANDLE, &prime) != 0) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[display_wsi] import buffer failed the errno = %d", errno);
    }
    // Only the first of the four plane slots is used, as the pixels lie in a single plane starting
    // at offset 0.
    const uint32_t handles[4] = {prime.handle, 0, 0, 0};
    const uint32_t pitches[4] = {stride, 0, 0, 0};
    const uint32_t offsets[4] = {0, 0, 0, 0};
    if (KmsAddFB2(m_allocFd, m_width, m_height, format, handles, pitches, offsets, &m_frameBuffers[index], 0) != 0) {
        // Presenting this image then fails.
        KREL_LOG_ERROR(LOG_MODULE_WSI, "[display_wsi] drmModeAddFB2 failed the errno = %d", errno);
        // Not returning here lets the handle below still be closed; tear-down skips slots with
        // this mark.
        m_frameBuffers[index] = DRM_NO_FRAME_BUFFER;
    }
    // The frame buffer holds its own reference to the buffer, so the handle is no longer needed.
    drm_gem_close close{};
    close.handle = prime.handle;
    if (KmsIoctl(m_allocFd, DRM_IOCTL_GEM_CLOSE, &close) != 0) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[display_wsi] close buffer handle failed the errno = %d", errno);
    }
    return EC_SUCCESS;
}

// Call only once the image is really on screen. With image 0 showing and 1 just flipped in, 1
// becomes held, 0 is released and m_scanout becomes 1. Showing the same image again releases
// nothing, nor does the first image, which replaces none.
void DisplaySwapchain::ShowImage(uint32_t index)
{
    m_images->SetImageStatus(index, PRESENT_IMAGE_HELD);
    if (m_scanout != INVALID_IMAGE_INDEX && m_scanout != index) {
        m_images->ReleaseImage(m_scanout);
    }
    m_scanout = index;
}

// Runs on the page-flip thread. On an error the caller releases the image, so the failing paths
// leave m_scanout and the image's status alone.
ErrorCode DisplaySwapchain::PresentImageImpl(uint8_t index)
{
    DisplaySurface* surface = SurfaceObject();
    DrmDisplayMode* mode = surface != nullptr ? surface->GetDisplayMode() : nullptr;
    DrmInstance* instance = Instance();
    if (surface == nullptr || mode == nullptr || instance == nullptr) {
        return EC_INITIALIZATION_FAILED;
    }
    const int fd = instance->GetDrmFd();
    const uint32_t crtc = instance->GetCrtcId();
    // A page flip needs a CRTC that is already running, so the first image goes up with a mode
    // set, which asks for no event and needs no wait.
    if (!m_crtcSet) {
        uint32_t connector = mode->GetConnectorId();
        drmModeModeInfo info = mode->GetDrmMode();
        if (KmsSetCrtc(fd, crtc, m_frameBuffers[index], 0, 0, &connector, 1, &info) != 0) {
            return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                           "[display_wsi] drmModeSetCrtc present image failed.");
        }
        // Set only after success, so a failed mode set is tried again with the next image.
        m_crtcSet = true;
        ShowImage(index);
        SetPresentImageDone(false);
        return EC_SUCCESS;
    }
    drmEventContext context{};
    context.version = DRM_EVENT_CONTEXT_VERSION_USED;
    context.page_flip_handler = &PageFlipEvent;
    // Listed before the flip is queued, because another swapchain's thread may read the event
    // before KmsPageFlip even returns.
    const uint64_t number = AwaitFlip();
    if (KmsPageFlip(fd, crtc, m_frameBuffers[index], DRM_MODE_PAGE_FLIP_EVENT,
                    reinterpret_cast<void*>(static_cast<uintptr_t>(number))) != 0) {
        WithdrawFlip();
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[display_wsi] drmModePageFlip failed the errno = %d", errno);
    }
    fd_set fds;
    timeval timeout{};
    const ErrorCode result = CheckPresentImageStatus(fd, &fds, &timeout, &context, this);
    if (result != EC_SUCCESS) {
        WithdrawFlip();
        return result;
    }
    ShowImage(index);
    // Lowered for the next flip, whose wait would otherwise end at once on this one's flag.
    SetPresentImageDone(false);
    return EC_SUCCESS;
}

// Teardown calls this after the page-flip thread has stopped, so no present can still be reading
// the array.
void DisplaySwapchain::FreePlatformResImpl()
{
    WithdrawFlip();
    if (m_frameBuffers == nullptr) {
        return;
    }
    DrmInstance* instance = Instance();
    for (uint32_t i = 0; i < m_imageCount; ++i) {
        // The kernel would keep them until the instance closes its node.
        if (instance != nullptr && m_frameBuffers[i] != 0 && m_frameBuffers[i] != DRM_NO_FRAME_BUFFER &&
            KmsRmFB(instance->GetDrmFd(), m_frameBuffers[i]) != 0) {
            KREL_LOG_ERROR(LOG_MODULE_WSI, "[display_wsi] drmModeRmFB failed the errno = %d", errno);
        }
        m_frameBuffers[i] = DRM_NO_FRAME_BUFFER;
    }
    m_allocator.Free(m_frameBuffers);
    m_frameBuffers = nullptr;
}

// The user data is a flip number in pointer form and must never be dereferenced.
void PageFlipEvent(int, unsigned int, unsigned int, unsigned int, void* userData)
{
    DisplaySwapchain::CompleteFlip(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userData)));
}

ErrorCode CheckPresentImageStatus(int fd, fd_set* fds, timeval* timeout, drmEventContext* context,
                                  DisplaySwapchain* swapchain)
{
    // The flag ends the wait, not select's result, since another thread may have read this flip's
    // event.
    while (!swapchain->GetPresentImageDone()) {
        if (swapchain->IsStopping()) {
            return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                           "[display_wsi] swapchain stopped while a page flip was pending.");
        }
        // select overwrites the set and may change the timeout, so both are filled again on every
        // round.
        FD_ZERO(fds);
        FD_SET(fd, fds);
        timeout->tv_sec = PAGE_FLIP_SELECT_SECONDS;
        timeout->tv_usec = 0;
        const int ready = KmdSelect(fd + 1, fds, nullptr, nullptr, timeout);
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                           "[display_wsi] select() failed with errno = %d", errno);
        }
        // Zero means a second passed without an event; the loop then looks at the flag and the
        // stop status again.
        if (ready > 0) {
            (void)drmHandleEvent(fd, context);
        }
    }
    return EC_SUCCESS;
}

}  // namespace Wsi
