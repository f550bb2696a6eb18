/*
 * Makes the kernel's mode-setting requests and turns the answers into libdrm's records. KmsIoctl
 * carries all of them and handles interrupted calls. Resources and connectors have arrays of
 * unknown length, so each is asked for twice, once for the counts and once to fill memory of that
 * size, and again if the counts grew in between. The remaining requests need one call with a
 * zeroed record. A returned record and its arrays share one block, so its arrays must not be freed
 * or kept on their own.
 */
#include "umd/wsi/drm_kms.h"

#include <errno.h>
#include <libdrm/drm.h>
#include <libdrm/drm_mode.h>

#include "platform/seam/kmd_seam.h"
#include "umd/utils/secure/securec.h"

namespace Wsi {

namespace {

// The kernel writes its modes straight into an array of drmModeModeInfo, and KmsSetCrtc copies one
// back as bytes, so a difference in size would shift the fields.
static_assert(sizeof(drmModeModeInfo) == sizeof(drm_mode_modeinfo), "libdrm's mode is the kernel's");

// The arrays may grow between the count and the fill (a hot-plug): the
// pair of requests is repeated a few times, as libdrm does.
constexpr int KMS_FILL_ATTEMPTS = 4;

// The kernel's records hold addresses as 64-bit integers whatever the pointer size; a null pointer
// becomes 0.
uint64_t Ptr(const void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// One block holding the record and its arrays, so one Free releases all.
template <typename T>
T* AllocateWithArrays(const Core::HostMemAllocator& allocator, uint64_t arrayBytes)
{
    // Aligned for 64-bit elements, because a connector's property values directly follow its
    // record.
    void* memory = allocator.Allocate(sizeof(T) + arrayBytes, alignof(uint64_t));
    if (memory != nullptr) {
        (void)memset_s(memory, sizeof(T) + arrayBytes, 0, sizeof(T) + arrayBytes);
    }
    return static_cast<T*>(memory);
}

}  // namespace

int KmsIoctl(int fd, unsigned long request, void* record)
{
    int result;
    do {
        // The value of errno means something only after a result of -1, so the result is tested
        // first. The number of repeats has no limit, and other errors go back to the caller with
        // errno as it was set.
        result = KmdIoctl(fd, request, record);
    } while (result == -1 && (errno == EINTR || errno == EAGAIN));
    return result;
}

drmModeRes* KmsGetResources(int fd, const Core::HostMemAllocator& allocator)
{
    for (int attempt = 0; attempt < KMS_FILL_ATTEMPTS; ++attempt) {
        // Zero counts and null pointers make the first request return only the lengths.
        drm_mode_card_res counts{};
        if (KmsIoctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &counts) != 0) {
            return nullptr;
        }
        // Widening the first count makes the whole sum 64-bit, so large counts can't wrap and give
        // too small a block.
        const uint64_t ids = static_cast<uint64_t>(counts.count_fbs) + counts.count_crtcs + counts.count_connectors +
                             counts.count_encoders;
        auto* res = AllocateWithArrays<drmModeRes>(allocator, ids * sizeof(uint32_t));
        if (res == nullptr) {
            return nullptr;
        }
        // The ids start right after the record and lie end to end. With 0 framebuffers, 3 CRTCs, 2
        // connectors and 4 encoders there are 9 ids in 36 bytes: the CRTCs start at index 0, the
        // connectors at 3 and the encoders at 5.
        auto* array = reinterpret_cast<uint32_t*>(res + 1);
        res->fbs = array;
        res->crtcs = res->fbs + counts.count_fbs;
        res->connectors = res->crtcs + counts.count_crtcs;
        res->encoders = res->connectors + counts.count_connectors;
        // The copied counts now tell the kernel how much room each array has; it replaces them
        // with the current lengths.
        drm_mode_card_res fill = counts;
        fill.fb_id_ptr = Ptr(res->fbs);
        fill.crtc_id_ptr = Ptr(res->crtcs);
        fill.connector_id_ptr = Ptr(res->connectors);
        fill.encoder_id_ptr = Ptr(res->encoders);
        if (KmsIoctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &fill) != 0) {
            allocator.Free(res);
            return nullptr;
        }
        // A larger count means that an array was too short and its contents can't be relied on, so
        // the block is dropped and both requests are made again. Smaller counts are fine, as the
        // record takes its lengths from the second answer.
        if (fill.count_fbs > counts.count_fbs || fill.count_crtcs > counts.count_crtcs ||
            fill.count_connectors > counts.count_connectors || fill.count_encoders > counts.count_encoders) {
            allocator.Free(res);
            continue;
        }
        res->count_fbs = static_cast<int>(fill.count_fbs);
        res->count_crtcs = static_cast<int>(fill.count_crtcs);
        res->count_connectors = static_cast<int>(fill.count_connectors);
        res->count_encoders = static_cast<int>(fill.count_encoders);
        res->min_width = fill.min_width;
        res->max_width = fill.max_width;
        res->min_height = fill.min_height;
        res->max_height = fill.max_height;
        return res;
    }
    // The lists grew on each attempt. The error is set by hand because the last request itself
    // succeeded.
    errno = EAGAIN;
    return nullptr;
}

void KmsFreeResources(drmModeRes* resources, const Core::HostMemAllocator& allocator)
{
    if (resources != nullptr) {
        allocator.Free(resources);
    }
}

// Works as KmsGetResources does, with a count request, one block and a fill request, but for
// arrays of different element sizes.
drmModeConnector* KmsGetConnector(int fd, uint32_t connectorId, const Core::HostMemAllocator& allocator)
{
    for (int attempt = 0; attempt < KMS_FILL_ATTEMPTS; ++attempt) {
        drm_mode_get_connector counts{};
        counts.connector_id = connectorId;
        if (KmsIoctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &counts) != 0) {
            return nullptr;
        }
        // A property takes 12 bytes, 8 for its value and 4 for its id. With 2 properties, 3 modes
        // of 68 bytes and 1 encoder this is 24 + 204 + 4 = 232 bytes.
        const uint64_t bytes = static_cast<uint64_t>(counts.count_props) * (sizeof(uint64_t) + sizeof(uint32_t)) +
                               static_cast<uint64_t>(counts.count_modes) * sizeof(drmModeModeInfo) +
                               static_cast<uint64_t>(counts.count_encoders) * sizeof(uint32_t);
        auto* conn = AllocateWithArrays<drmModeConnector>(allocator, bytes);
        if (conn == nullptr) {
            return nullptr;
        }
        // The widest elements first, so every array stays aligned.
        auto* values = reinterpret_cast<uint64_t*>(conn + 1);
        // In that example the values start at byte 0, the modes at 16, the property ids at 220 and
        // the encoder ids at 228.
        auto* modes = reinterpret_cast<drmModeModeInfo*>(values + counts.count_props);
        auto* props = reinterpret_cast<uint32_t*>(modes + counts.count_modes);
        auto* encoders = props + counts.count_props;
        drm_mode_get_connector fill = counts;
        fill.prop_values_ptr = Ptr(values);
        fill.modes_ptr = Ptr(modes);
        fill.props_ptr = Ptr(props);
        fill.encoders_ptr = Ptr(encoders);
        if (KmsIoctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &fill) != 0) {
            allocator.Free(conn);
            return nullptr;
        }
        // As with the resources, growth in one array is enough to discard the block and start
        // again.
        if (fill.count_props > counts.count_props || fill.count_modes > counts.count_modes ||
            fill.count_encoders > counts.count_encoders) {
            allocator.Free(conn);
            continue;
        }
        conn->connector_id = fill.connector_id;
        conn->encoder_id = fill.encoder_id;
        conn->connection = static_cast<drmModeConnection>(fill.connection);
        conn->mmWidth = fill.mm_width;
        conn->mmHeight = fill.mm_height;
        conn->subpixel = static_cast<drmModeSubPixel>(fill.subpixel);
        conn->connector_type = fill.connector_type;
        conn->connector_type_id = fill.connector_type_id;
        conn->count_props = static_cast<int>(fill.count_props);
        conn->props = props;
        conn->prop_values = values;
        conn->count_modes = static_cast<int>(fill.count_modes);
        conn->modes = modes;
        conn->count_encoders = static_cast<int>(fill.count_encoders);
        conn->encoders = encoders;
        return conn;
    }
    errno = EAGAIN;
    return nullptr;
}

void KmsFreeConnector(drmModeConnector* connector, const Core::HostMemAllocator& allocator)
{
    if (connector != nullptr) {
        allocator.Free(connector);
    }
}

// An encoder has no arrays, so one request gives the full answer and nothing is allocated unless
// it succeeds.
drmModeEncoder* KmsGetEncoder(int fd, uint32_t encoderId, const Core::HostMemAllocator& allocator)
{
    drm_mode_get_encoder req{};
    req.encoder_id = encoderId;
    if (KmsIoctl(fd, DRM_IOCTL_MODE_GETENCODER, &req) != 0) {
        return nullptr;
    }
    auto* encoder = AllocateWithArrays<drmModeEncoder>(allocator, 0);
    if (encoder == nullptr) {
        return nullptr;
    }
    encoder->encoder_id = req.encoder_id;
    encoder->encoder_type = req.encoder_type;
    encoder->crtc_id = req.crtc_id;
    encoder->possible_crtcs = req.possible_crtcs;
    encoder->possible_clones = req.possible_clones;
    return encoder;
}

void KmsFreeEncoder(drmModeEncoder* encoder, const Core::HostMemAllocator& allocator)
{
    if (encoder != nullptr) {
        allocator.Free(encoder);
    }
}

int KmsAddFB2(int fd, uint32_t width, uint32_t height, uint32_t pixelFormat, const uint32_t handles[4],
              const uint32_t pitches[4], const uint32_t offsets[4], uint32_t* fbId, uint32_t flags)
{
    drm_mode_fb_cmd2 req{};
    req.width = width;
    req.height = height;
    req.pixel_format = pixelFormat;
    req.flags = flags;
    // All four entries are read from each array, so the caller must pass full arrays even for a
    // format with fewer planes, with zeros in the unused entries.
    for (int plane = 0; plane < 4; ++plane) {
        req.handles[plane] = handles[plane];
        req.pitches[plane] = pitches[plane];
        req.offsets[plane] = offsets[plane];
    }
    if (KmsIoctl(fd, DRM_IOCTL_MODE_ADDFB2, &req) != 0) {
        return -1;
    }
    *fbId = req.fb_id;
    return 0;
}

int KmsRmFB(int fd, uint32_t fbId)
{
    // The request takes a pointer to the id, and the by-value parameter lives long enough for the
    // call.
    return KmsIoctl(fd, DRM_IOCTL_MODE_RMFB, &fbId);
}

int KmsSetCrtc(int fd, uint32_t crtcId, uint32_t fbId, uint32_t x, uint32_t y, uint32_t* connectors, int count,
               drmModeModeInfo* mode)
{
    drm_mode_crtc req{};
    req.x = x;
    req.y = y;
    req.crtc_id = crtcId;
    req.fb_id = fbId;
    req.set_connectors_ptr = Ptr(connectors);
    req.count_connectors = static_cast<uint32_t>(count);
    // Without a mode, mode_valid stays 0 from the zeroed record, which is how a CRTC is switched
    // off when no framebuffer or connectors are given.
    if (mode != nullptr) {
        (void)memcpy_s(&req.mode, sizeof(req.mode), mode, sizeof(*mode));
        req.mode_valid = 1;
    }
    return KmsIoctl(fd, DRM_IOCTL_MODE_SETCRTC, &req);
}

int KmsPageFlip(int fd, uint32_t crtcId, uint32_t fbId, uint32_t flags, void* userData)
{
    drm_mode_crtc_page_flip req{};
    req.crtc_id = crtcId;
    req.fb_id = fbId;
    req.flags = flags;
    // The kernel hands this value back unchanged in the flip event, if the flags ask for one, so
    // what it points to must live until that event is read.
    req.user_data = Ptr(userData);
    return KmsIoctl(fd, DRM_IOCTL_MODE_PAGE_FLIP, &req);
}

}  // namespace Wsi
