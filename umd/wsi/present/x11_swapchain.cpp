#include "umd/wsi/present/x11_swapchain.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

// The library's header declares C functions without saying so.
extern "C" {
#include <X11/xshmfence.h>
}
#include <xcb/dri3.h>
#include <xcb/present.h>
#include <xcb/shm.h>
#include <xcb/sync.h>

#include "platform/seam/kmd_seam.h"
#include "umd/mmngr/graphic_buffer_allocator.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/wsi/wsi_buffer.h"

namespace Wsi {

namespace {

const char* const X11_RENDER_NODE = "/dev/dri/renderD128";
constexpr uint32_t X11_MIN_IMAGE_COUNT = 2;
// PutImage's fixed part, in bytes, kept out of the room for pixel rows.
constexpr uint64_t PUT_IMAGE_REQUEST_HEADER = 64;

bool HasExtension(xcb_connection_t* connection, xcb_extension_t* extension)
{
    const xcb_query_extension_reply_t* reply = xcb_get_extension_data(connection, extension);
    return reply != nullptr && reply->present != 0;
}

// One row of the image into one row of the server's pixmap format.  Where
// the widths differ (R5G6B5 pixels take 32 bits in the buffer layout, and
// some servers keep depth 24 in 24 bits) each pixel keeps its low-order
// bytes, which hold its value in the host's byte order.
void ConvertRow(uint8_t* destination, const uint8_t* source, uint32_t width, const X11CopyFormat& format)
{
    const size_t from = format.sourceBitsPerPixel / 8;
    const size_t to = format.bitsPerPixel / 8;
    if (from == to) {
        (void)memcpy_s(destination, format.stride, source, std::min<size_t>(width * to, format.sourceStride));
        return;
    }
    const size_t kept = std::min(from, to);
    for (uint32_t x = 0; x < width; ++x) {
        (void)memcpy_s(destination + x * to, to, source + x * from, kept);
    }
}

}  // namespace

// ---- create-info check and set-up ---------------------------------------------------

bool X11Swapchain::CheckCreateInfo(const VkSwapchainCreateInfoKHR* createInfo)
{
    auto* handle = Core::ApiObjectCast<WsiHandle*>(createInfo->surface);
    auto& surface = *static_cast<X11Surface*>(handle->object);
    const VkPresentModeKHR* modes = nullptr;
    uint32_t modeCount = 0;
    (void)surface.GetPresentModeImpl(&modes, &modeCount);
    if (std::find(modes, modes + modeCount, createInfo->presentMode) == modes + modeCount) {
        KREL_LOG_ERROR(LOG_MODULE_WSI, "[X11 swapchain] Check create info failed, present mode %u is not supported.",
                       static_cast<uint32_t>(createInfo->presentMode));
        return false;
    }
    const bool srgb = createInfo->imageColorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    if (!srgb) {
        KREL_LOG_ERROR(LOG_MODULE_WSI, "[X11 swapchain] color space is %u, not srgb nonlinerar.",
                       static_cast<uint32_t>(createInfo->imageColorSpace));
    }
    if (!srgb || !surface.SupportFormat(createInfo->imageFormat)) {
        KREL_LOG_ERROR(LOG_MODULE_WSI, "[X11 swapchain] Check create info failed, format is not supported.");
        return false;
    }
    if (createInfo->minImageCount < X11_MIN_IMAGE_COUNT) {
        KREL_LOG_ERROR(LOG_MODULE_WSI, "[X11 swapchain] Check create info failed, image count is less than %u.",
                       X11_MIN_IMAGE_COUNT);
        return false;
    }
    if (createInfo->imageArrayLayers != 1) {
        KREL_LOG_ERROR(LOG_MODULE_WSI, "[X11 swapchain] Check create info failed, image array layrers must be 1.");
        return false;
    }
    return true;
}

ErrorCode X11Swapchain::InitSwapchainImpl(const VkSwapchainCreateInfoKHR*)
{
    const ErrorCode resources = SurfaceObject().GetPlatformResources(&m_connection, &m_window);
    if (resources != EC_SUCCESS) {
        return LogFail(resources, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[X11 swapchain] Get platform resource failed.");
    }
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, m_window), nullptr);
    if (geometry == nullptr) {
        return LogFail(EC_SURFACE_LOST, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[X11 swapchain] Get xcb depth failed.");
    }
    m_depth = geometry->depth;
    free(geometry);
    m_presentEventId = xcb_generate_id(m_connection);
    xcb_present_select_input(m_connection, m_presentEventId, m_window, X11_PRESENT_EVENT_MASK);
    m_specialEvent = xcb_register_for_special_xge(m_connection, &xcb_present_id, m_presentEventId, nullptr);
    if (m_specialEvent == nullptr) {
        return LogFail(EC_SURFACE_LOST, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[X11 swapchain] Register present event failed.");
    }
    // Close-on-exec: the application's children must not inherit the node.
    const int fd = KmdOpen(X11_RENDER_NODE, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        UnregisterPresentEvents();
        return LogFail(EC_INITIALIZATION_FAILED, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[X11 swapchain] Open allocate device failed.");
    }
    SetAllocFd(fd);
    m_imageRecords = m_allocator.NewArray<X11ImageDate>(m_imageCount);
    if (m_imageRecords == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_WSI,
                       "[X11 swapchain] Create x11 image data failed.");
    }
    m_dri3 = HasExtension(m_connection, &xcb_dri3_id);
    return m_dri3 ? EC_SUCCESS : PrepareCopy();
}

ErrorCode X11Swapchain::PrepareCopy()
{
    KREL_LOG_INFO(LOG_MODULE_WSI, "[X11 swapchain] The server has no DRI3, images are copied to it.");
    const xcb_format_t* found = nullptr;
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    for (xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(setup); it.rem != 0; xcb_format_next(&it)) {
        if (it.data->depth == m_depth) {
            found = it.data;
            break;
        }
    }
    if (found == nullptr || found->bits_per_pixel < 8 || found->bits_per_pixel % 8 != 0 || found->scanline_pad < 8) {
        return LogFail(EC_SURFACE_LOST, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[X11 swapchain] The server has no pixmap format of depth %u.", m_depth);
    }
    m_copy.bitsPerPixel = found->bits_per_pixel;
    const uint64_t rowBits = static_cast<uint64_t>(m_width) * found->bits_per_pixel;
    const uint64_t stride = Utils::Pow2U64RoundUp((rowBits + 7) / 8, found->scanline_pad / 8u);
    if (stride > UINT32_MAX) {
        return LogFail(EC_INITIALIZATION_FAILED, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[X11 swapchain] Row of %u pixels too long to copy.", m_width);
    }
    m_copy.stride = static_cast<uint32_t>(stride);
    m_copy.sourceBitsPerPixel = Core::GetLinearBitsPerPixel(static_cast<uint32_t>(m_format));
    m_shm = HasExtension(m_connection, &xcb_shm_id);
    m_gc = xcb_generate_id(m_connection);
    xcb_create_gc(m_connection, m_gc, m_window, 0, nullptr);
    return EC_SUCCESS;
}

// ---- sharing the images ------------------------------------------------------------------

ErrorCode X11Swapchain::ShareBufferWithServerImpl(uint32_t index, int fd)
{
    return m_dri3 ? ShareByDri3(index, fd) : ShareByCopy(index, fd);
}

ErrorCode X11Swapchain::ShareByDri3(uint32_t index, int fd)
{
    X11ImageDate& record = m_imageRecords[index];
    record.pixmap = xcb_generate_id(m_connection);
    const uint8_t bitsPerPixel =
        static_cast<uint8_t>(Core::FormatQuery::GetBitsPerPixel(static_cast<Core::Format>(m_format)));
    const uint64_t handle = Buffer::Handle(m_images->GetDrmBufferPtr(index));
    const bool vrlc = Buffer::GetVrlcFlag(handle);
    const uint32_t stride = vrlc ? Buffer::GetVrlcPayloadStride(handle) : Buffer::GetLinearStride(handle);
    const uint64_t modifier = Buffer::GetModifier(handle);
    const uint64_t size = Buffer::GetMemorySize(handle);
    const auto width = static_cast<uint16_t>(m_width);
    const auto height = static_cast<uint16_t>(m_height);
    // The request hands its descriptor to the server; the image set keeps
    // its own.  Close-on-exec until it is sent, like every descriptor here.
    int32_t shared = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (shared < 0) {
        return LogFail(EC_SURFACE_LOST, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[X11 swapchain] Dup buffer fd failed.");
    }
    xcb_void_cookie_t cookie{};
    if (vrlc) {
        cookie = xcb_dri3_pixmap_from_buffers_checked(m_connection, record.pixmap, m_window, 1, width, height, stride, 0,
                                                   0, 0, 0, 0, 0, 0, m_depth, bitsPerPixel, modifier, &shared);
    } else {
        cookie = xcb_dri3_pixmap_from_buffer_checked(m_connection, record.pixmap, m_window, static_cast<uint32_t>(size),
                                                  width, height, static_cast<uint16_t>(stride), m_depth, bitsPerPixel,
                                                  shared);
    }
    xcb_discard_reply(m_connection, cookie.sequence);
    const int fenceFd = xshmfence_alloc_shm();
    if (fenceFd < 0) {
        return LogFail(EC_SURFACE_LOST, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[X11 swapchain] Alloc shm fence failed.");
    }
    record.fence = xshmfence_map_shm(fenceFd);
    if (record.fence == nullptr) {
        close(fenceFd);
        return LogFail(EC_SURFACE_LOST, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[X11 swapchain] Map shm fence failed.");
    }
    record.syncFence = xcb_generate_id(m_connection);
    xcb_dri3_fence_from_fd(m_connection, record.pixmap, record.syncFence, 0, fenceFd);
    // The image is free until its first present.
    xshmfence_trigger(record.fence);
    return EC_SUCCESS;
}

ErrorCode X11Swapchain::ShareByCopy(uint32_t index, int fd)
{
    X11ImageDate& record = m_imageRecords[index];
    const uint64_t handle = Buffer::Handle(m_images->GetDrmBufferPtr(index));
    const uint64_t size = Buffer::GetMemorySize(handle);
    m_copy.sourceStride = Buffer::GetLinearStride(handle);
    const uint64_t rowBytes = (static_cast<uint64_t>(m_width) * m_copy.sourceBitsPerPixel + 7) / 8;
    if (m_height == 0 || rowBytes > m_copy.sourceStride ||
        static_cast<uint64_t>(m_copy.sourceStride) * (m_height - 1) + rowBytes > size) {
        return LogFail(EC_SURFACE_LOST, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[X11 swapchain] Buffer %u is smaller than its image.", index);
    }
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        return LogFail(EC_SURFACE_LOST, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[X11 swapchain] Map buffer %u failed.",
                       index);
    }
    record.mapped = static_cast<const uint8_t*>(mapped);
    record.mappedSize = size;
    record.pixmap = xcb_generate_id(m_connection);
    xcb_create_pixmap(m_connection, m_depth, record.pixmap, m_window, static_cast<uint16_t>(m_width),
                      static_cast<uint16_t>(m_height));
    const uint64_t copySize = static_cast<uint64_t>(m_copy.stride) * m_height;
    if (m_shm) {
        const int segmentFd = memfd_create("krel-x11-copy", MFD_CLOEXEC);
        if (segmentFd >= 0 && ftruncate(segmentFd, static_cast<off_t>(copySize)) == 0) {
            void* data = mmap(nullptr, copySize, PROT_READ | PROT_WRITE, MAP_SHARED, segmentFd, 0);
            if (data != MAP_FAILED) {
                record.shmData = static_cast<uint8_t*>(data);
                record.shmSize = copySize;
                record.shmSegment = xcb_generate_id(m_connection);
                // The request takes the descriptor; a server that cannot
                // use it leaves the copy to PutImage.
                const int shared = fcntl(segmentFd, F_DUPFD_CLOEXEC, 0);
                xcb_generic_error_t* error =
                    shared < 0 ? nullptr
                               : xcb_request_check(m_connection, xcb_shm_attach_fd_checked(
                                                                     m_connection, record.shmSegment, shared, 1));
                if (shared < 0 || error != nullptr) {
                    free(error);
                    munmap(record.shmData, record.shmSize);
                    record.shmData = nullptr;
                    record.shmSegment = 0;
                }
            }
        }
        if (segmentFd >= 0) {
            close(segmentFd);
        }
        if (record.shmData == nullptr) {
            KREL_LOG_WARN(LOG_MODULE_WSI, "[X11 swapchain] Shared memory of image %u unavailable, using PutImage.",
                          index);
        }
    }
    if (record.shmData == nullptr && m_staging == nullptr) {
        const uint64_t room = static_cast<uint64_t>(xcb_get_maximum_request_length(m_connection)) * 4;
        const uint64_t rows = std::max<uint64_t>(
            1, std::min<uint64_t>(m_height, room > PUT_IMAGE_REQUEST_HEADER
                                                ? (room - PUT_IMAGE_REQUEST_HEADER) / m_copy.stride
                                                : 1));
        m_stagingSize = rows * m_copy.stride;
        m_staging = static_cast<uint8_t*>(m_allocator.Allocate(m_stagingSize, 8));
        if (m_staging == nullptr) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                           "[X11 swapchain] Alloc copy rows failed.");
        }
    }
    return EC_SUCCESS;
}

void X11Swapchain::CopyToServer(uint32_t index)
{
    const X11ImageDate& record = m_imageRecords[index];
    const auto width = static_cast<uint16_t>(m_width);
    if (record.shmData != nullptr) {
        for (uint32_t y = 0; y < m_height; ++y) {
            ConvertRow(record.shmData + static_cast<size_t>(y) * m_copy.stride,
                       record.mapped + static_cast<size_t>(y) * m_copy.sourceStride, m_width, m_copy);
        }
        xcb_shm_put_image(m_connection, record.pixmap, m_gc, width, static_cast<uint16_t>(m_height), 0, 0, width,
                          static_cast<uint16_t>(m_height), 0, 0, m_depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0,
                          record.shmSegment, 0);
        return;
    }
    const uint32_t band = static_cast<uint32_t>(m_stagingSize / m_copy.stride);
    for (uint32_t top = 0; top < m_height; top += band) {
        const uint32_t rows = std::min(band, m_height - top);
        for (uint32_t y = 0; y < rows; ++y) {
            ConvertRow(m_staging + static_cast<size_t>(y) * m_copy.stride,
                       record.mapped + static_cast<size_t>(top + y) * m_copy.sourceStride, m_width, m_copy);
        }
        xcb_put_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, record.pixmap, m_gc, width,
                      static_cast<uint16_t>(rows), 0, static_cast<int16_t>(top), 0, m_depth, rows * m_copy.stride,
                      m_staging);
    }
}

// ---- presenting ----------------------------------------------------------------------------

ErrorCode X11Swapchain::PresentImageImpl(uint8_t index)
{
    ++m_presentsInFlight;
    ++m_serial;
    PollEvent();
    const uint32_t targetMsc = m_presentMode == VK_PRESENT_MODE_FIFO_KHR ? m_lastMsc + 1 : 0;
    X11ImageDate& record = m_imageRecords[index];
    if (record.fence != nullptr) {
        xshmfence_reset(record.fence);
    }
    if (!m_dri3) {
        CopyToServer(index);
    }
    (void)xcb_present_pixmap(m_connection, m_window, record.pixmap, m_serial, 0, 0, 0, 0, 0, 0, record.syncFence, 0,
                             targetMsc, 0, 0, 0, nullptr);
    xcb_flush(m_connection);
    m_images->SetImageStatus(index, PRESENT_IMAGE_HELD);
    WaitForLastFrameFinish(targetMsc);
    return EC_SUCCESS;
}

void X11Swapchain::PollEvent()
{
    xcb_flush(m_connection);
    while (xcb_generic_event_t* event = xcb_poll_for_special_event(m_connection, m_specialEvent)) {
        const ErrorCode result = ProcEvent(event);
        free(event);
        if (result != EC_SUCCESS) {
            SetStickyError(result);
        }
    }
}

void X11Swapchain::WaitForLastFrameFinish(uint32_t targetMsc)
{
    xcb_flush(m_connection);
    while (targetMsc > m_lastMsc || m_presentsInFlight >= m_imageCount) {
        xcb_generic_event_t* event = PollX11SpecialEvent();
        if (event == nullptr) {
            SetStickyError(EC_SURFACE_LOST);
            return;
        }
        const ErrorCode result = ProcEvent(event);
        free(event);
        if (result != EC_SUCCESS) {
            SetStickyError(result);
        }
    }
}

xcb_generic_event_t* X11Swapchain::PollX11SpecialEvent()
{
    xcb_generic_event_t* event = xcb_poll_for_special_event(m_connection, m_specialEvent);
    if (event != nullptr) {
        return event;
    }
    pollfd fd{xcb_get_file_descriptor(m_connection), POLLIN, 0};
    uint32_t attempts = 0;
    // Each wait is short and the destroy flag is read between them, so a
    // swapchain being destroyed never waits on a server that went quiet.
    while (!m_destroying.load(std::memory_order_acquire)) {
        ++attempts;
        const int ready = poll(&fd, 1, X11_EVENT_POLL_MS);
        if ((ready < 0 && errno != EINTR) || attempts % X11_WINDOW_CHECK_EVERY == 0) {
            if (CheckWindowHasError()) {
                return nullptr;
            }
        }
        event = xcb_poll_for_special_event(m_connection, m_specialEvent);
        if (event != nullptr) {
            return event;
        }
    }
    return nullptr;
}

bool X11Swapchain::CheckWindowHasError()
{
    // A broken connection answers nothing, which would look healthy.
    const int broken = xcb_connection_has_error(m_connection);
    if (broken != 0) {
        KREL_LOG_ERROR(LOG_MODULE_WSI, "[X11] Window status is abnormal, error code is %d.", broken);
        return true;
    }
    xcb_generic_error_t* error = nullptr;
    xcb_get_window_attributes_reply_t* reply =
        xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, m_window), &error);
    free(reply);
    if (error == nullptr) {
        return false;
    }
    KREL_LOG_ERROR(LOG_MODULE_WSI, "[X11] Window status is abnormal, error code is %d.", error->error_code);
    free(error);
    return true;
}

ErrorCode X11Swapchain::ProcEvent(void* event)
{
    const auto* generic = static_cast<const xcb_present_generic_event_t*>(event);
    switch (generic->evtype) {
        case XCB_PRESENT_CONFIGURE_NOTIFY: {
            const auto* configure = static_cast<const xcb_present_configure_notify_event_t*>(event);
            if (configure->width != m_width || configure->height != m_height) {
                return EC_OUT_OF_DATE;
            }
            return EC_SUCCESS;
        }
        case XCB_PRESENT_COMPLETE_NOTIFY: {
            const auto* complete = static_cast<const xcb_present_complete_notify_event_t*>(event);
            if (complete->kind == XCB_PRESENT_COMPLETE_KIND_PIXMAP) {
                m_lastMsc = static_cast<uint32_t>(complete->msc);
            }
            return EC_SUCCESS;
        }
        case XCB_PRESENT_IDLE_NOTIFY: {
            const auto* idle = static_cast<const xcb_present_idle_notify_event_t*>(event);
            for (uint32_t i = 0; i < m_imageCount; ++i) {
                if (m_imageRecords[i].pixmap != idle->pixmap || m_images->GetImageStatus(i) != PRESENT_IMAGE_HELD) {
                    continue;
                }
                if (m_imageRecords[i].fence != nullptr) {
                    xshmfence_await(m_imageRecords[i].fence);
                }
                m_images->RecordEndPresentTimeStamp(i);
                m_images->ReleaseImage(i);
                --m_presentsInFlight;
            }
            return EC_SUCCESS;
        }
        default:
            return EC_SUCCESS;
    }
}

ErrorCode X11Swapchain::TryToWaitFreeImageImpl(uint64_t* timeout)
{
    const uint32_t error = GetStickyError();
    bool replaced = false;
    if (m_replacingLink != nullptr) {
        std::lock_guard<std::mutex> lock(m_replacingLink->lock);
        replaced = m_replacingLink->newSwapchain != nullptr;
    }
    if (error != EC_SUCCESS || (m_destroying.load(std::memory_order_acquire) && !replaced)) {
        *timeout = 0;
    }
    return static_cast<ErrorCode>(error);
}

// ---- teardown --------------------------------------------------------------------------------

void X11Swapchain::UnregisterPresentEvents()
{
    if (m_specialEvent == nullptr) {
        return;
    }
    xcb_unregister_for_special_event(m_connection, m_specialEvent);
    m_specialEvent = nullptr;
    xcb_discard_reply(m_connection,
                      xcb_present_select_input_checked(m_connection, m_presentEventId, m_window, 0).sequence);
}

void X11Swapchain::FreePlatformResImpl()
{
    if (m_connection == nullptr) {
        return;
    }
    UnregisterPresentEvents();
    if (m_allocFd >= 0) {
        KmdClose(m_allocFd);
        m_allocFd = -1;
    }
    if (m_imageRecords != nullptr) {
        for (uint32_t i = 0; i < m_imageCount; ++i) {
            X11ImageDate& record = m_imageRecords[i];
            if (record.fence != nullptr) {
                (void)xcb_sync_destroy_fence(m_connection, record.syncFence);
                xshmfence_unmap_shm(record.fence);
                record.fence = nullptr;
            }
            if (record.shmData != nullptr) {
                (void)xcb_shm_detach(m_connection, record.shmSegment);
                munmap(record.shmData, record.shmSize);
                record.shmData = nullptr;
            }
            if (record.mapped != nullptr) {
                munmap(const_cast<uint8_t*>(record.mapped), record.mappedSize);
                record.mapped = nullptr;
            }
            if (record.pixmap != 0) {
                (void)xcb_free_pixmap(m_connection, record.pixmap);
            }
        }
        m_allocator.DeleteArray(m_imageRecords, m_imageCount);
        m_imageRecords = nullptr;
    }
    if (m_gc != 0) {
        (void)xcb_free_gc(m_connection, m_gc);
        m_gc = 0;
    }
    if (m_staging != nullptr) {
        m_allocator.Free(m_staging);
        m_staging = nullptr;
    }
    xcb_flush(m_connection);
    m_connection = nullptr;
}

}  // namespace Wsi
