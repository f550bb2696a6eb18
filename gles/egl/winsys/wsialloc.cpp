/*
 * Allocates window-system buffers from a DRM device, either linear or in the compressed
 * header-and-body layout, and hands each one back as a file descriptor. Both allocation calls
 * validate through check_request and create memory through gem_export; the compressed path first
 * computes its two planes and afterwards fills the header through a temporary mapping. No state is
 * kept between calls: the allocator is just the device descriptor number, so wsialloc_init must
 * come first and the device must stay open while it is used. Results are 0 or a negative value,
 * and the output descriptor and stride are written only on success.
 */
#include "gles/egl/winsys/wsialloc.h"

#include <errno.h>
#include <fcntl.h>
#include <libdrm/drm_fourcc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "gles/base/base_drm.h"
#include "gles/base/cdbg.h"
#include "gles/egl/egl_color_buffer.h"
#include "platform/uapi/drm_formats.h"
#include "platform/uapi/drm_gem_abi.h"
#include "platform/uapi/vrlc_layout.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"

namespace {

constexpr uint32_t kLinearRowAlign = 512;
// DRM_RDWR is what lets wsialloc_vrlc_header_init map the exported descriptor for writing;
// DRM_CLOEXEC keeps it from being inherited across exec.
constexpr int kPrimeFlags = DRM_CLOEXEC | DRM_RDWR;

// The formats this allocator makes buffers in, all single-plane; what a
// pixel takes is the fourcc's texel size in the shared DRM rows, which
// GBM, the servers and the Vulkan driver measure the same buffers with.
constexpr uint32_t kFormats[] = {
    DRM_FORMAT_XRGB8888, DRM_FORMAT_XBGR8888, DRM_FORMAT_RGBX8888, DRM_FORMAT_BGRX8888,
    DRM_FORMAT_ARGB8888, DRM_FORMAT_ABGR8888, DRM_FORMAT_RGBA8888, DRM_FORMAT_BGRA8888,
    DRM_FORMAT_RGB565,   DRM_FORMAT_RGBA4444, DRM_FORMAT_ABGR2101010,
};
// Zero bits is how wsialloc_format_bpp says "not supported", so a listed format without a row
// would be refused at run time; this turns that into a build error.
static_assert([] {
    for (uint32_t fourcc : kFormats) {
        if (DrmFormats::BitsPerTexelOf(fourcc) == 0) {
            return false;
        }
    }
    return true;
}(), "every allocator format has a shared DRM row");

// Returns the code it logs, so a caller can log and return in one expression.
int wsi_fail(int result, const char* text)
{
    CDBG_ERROR(CDBG_MODULE_WSIALLOC, "%s (error=%d)", text, result);
    return result;
}

// The checks both allocations share; -22 on any failure, each logged.
int check_request(const wsialloc_allocator* allocator, const void* stride, const void* fd, uint64_t size,
                  uint32_t fourcc)
{
    int result = 0;
    // The three pointer checks record the failure and carry on, so one bad call logs each of them;
    // the later checks return at once. The null test must stay first because it guards the
    // dereference.
    if (allocator == nullptr || *allocator < 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wsialloc_alloc: allocator is invalid");
        result = -EINVAL;
    }
    if (stride == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wsialloc_alloc: strides is nullptr");
        result = -EINVAL;
    }
    if (fd == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wsialloc_alloc: buffer_fds is nullptr");
        result = -EINVAL;
    }
    // For 1920x1080 the packed size is 0x0000043800000780: the low half gives 0x780 = 1920, the
    // high half 0x438 = 1080.
    uint32_t width = static_cast<uint32_t>(size);
    uint32_t height = static_cast<uint32_t>(size >> 32);
    if (width == 0 || height == 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wsialloc_alloc: pixel size is 0");
        return -EINVAL;
    }
    // This bound also keeps the 32-bit row arithmetic from wrapping: at 4 bytes per pixel the
    // widest row is 8192 * 4 = 32768 bytes.
    if (width > WSIALLOC_MAX_EXTENT || height > WSIALLOC_MAX_EXTENT) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wsialloc_alloc: pixel size too large");
        return -EINVAL;
    }
    if (result != 0) {
        return result;
    }
    if (wsialloc_format_bpp(fourcc) == 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "fourcc format invalid");
        return -EINVAL;
    }
    return 0;
}

// A failure is only logged, since the caller is already returning an error of its own.
void close_gem(int device, uint32_t handle)
{
    struct drm_gem_close close_req = {handle, 0};
    if (base_drm_ioctl(device, DRM_IOCTL_GEM_CLOSE, &close_req) != 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wsi drm close gem failed");
    }
}

// Creates a GEM object of `bytes`, exports it and closes the handle, so the
// descriptor alone owns the buffer.  `close_result` is what a failed GEM
// close gives (the two allocations differ).
int gem_export(int device, uint64_t bytes, int close_result, int32_t* fd)
{
    ZentGemCreate create = {bytes, WSIALLOC_GEM_FLAGS, 0};
    if (base_drm_ioctl(device, DRM_IOCTL_ZENT_GEM_CREATE, &create) != 0) {
        // A request that fails without saying why is still a failure: there
        // is no handle to go on with.
        int result = errno != 0 ? -errno : -1;
        // The error was taken from errno before this point because logging may overwrite errno.
        wsi_fail(result, "Couldn't allocate buffer with DRM_IOCTL_ZENT_GEM_CREATE.");
        CDBG_ERROR(CDBG_MODULE_EGL, "wsi drm create dumb failed");
        return result;
    }
    struct drm_prime_handle prime = {create.handle, static_cast<uint32_t>(kPrimeFlags), -1};
    if (base_drm_ioctl(device, DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime) != 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wsi drm prime handle to fd failed");
        close_gem(device, create.handle);
        return -1;
    }
    // The exported descriptor holds its own reference to the buffer, so closing the handle does
    // not free the memory. If the close fails, the descriptor is dropped too and the caller's fd
    // stays untouched.
    struct drm_gem_close close_req = {create.handle, 0};
    if (base_drm_ioctl(device, DRM_IOCTL_GEM_CLOSE, &close_req) != 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wsi drm close gem failed");
        if (close(prime.fd) != 0) {
            CDBG_ERROR(CDBG_MODULE_EGL, "wsi drm close prime fd failed");
        }
        return close_result;
    }
    *fd = prime.fd;
    return 0;
}

// Rounds a row up to 512 bytes: 100 pixels of 4 bytes are 400 bytes and become 512, while 1920
// pixels are 7680 bytes, already 15 * 512, and stay as they are.
uint32_t linear_stride_bytes(uint32_t width, uint32_t bytes_per_pixel)
{
    return Utils::Pow2U32RoundUp(width * bytes_per_pixel, kLinearRowAlign);
}

}  // namespace

uint32_t wsialloc_format_bpp(uint32_t fourcc)
{
    fourcc &= ~DRM_FORMAT_BIG_ENDIAN;
    for (uint32_t row : kFormats) {
        if (row == fourcc) {
            return DrmFormats::BitsPerTexelOf(row);
        }
    }
    return 0;
}

// Stores the number without duplicating it, so the caller still owns the descriptor and
// wsialloc_term does not close it.
int wsialloc_init(int fd, wsialloc_allocator* out)
{
    if (fd < 0 || out == nullptr) {
        return -EINVAL;
    }
    *out = fd;
    return 0;
}

int wsialloc_term(const wsialloc_allocator* allocator)
{
    if (allocator == nullptr || *allocator < 0) {
        return -EINVAL;
    }
    return 0;
}

int wsialloc_alloc(const wsialloc_allocator* allocator, uint32_t fourcc, uint64_t size, uint32_t* stride,
                   int32_t* fd)
{
    int result = check_request(allocator, stride, fd, size, fourcc);
    if (result != 0) {
        return result;
    }
    uint32_t width = static_cast<uint32_t>(size);
    uint32_t height = static_cast<uint32_t>(size >> 32);
    uint32_t bpp = wsialloc_format_bpp(fourcc);
    uint32_t bytes = bpp / 8;
    uint32_t pixels = 0;
    if (bpp == 8 || bpp == 16 || bpp == 32) {
        pixels = linear_stride_bytes(width, bytes) / bytes;
    } else {
        pixels = Utils::Pow2U32RoundUp(width, kLinearRowAlign);
    }
    uint32_t stride_bytes = bytes * pixels;
    int32_t out_fd = -1;
    // A 100x50 buffer at 32 bits per pixel has a stride of 512 and asks for 50 * 512 = 25600
    // bytes. The -1 is the result if the GEM handle cannot be closed.
    result = gem_export(static_cast<int>(*allocator), static_cast<uint64_t>(height) * stride_bytes, -1, &out_fd);
    if (result != 0) {
        return result;
    }
    *fd = out_fd;
    *stride = stride_bytes;
    return 0;
}

// The body is given whole pages, so that the buffer is all the header and
// body pages it maps; the planes stay where every driver places them.  A
// layout whose strides or sizes would not fit the 32-bit plane fields is
// refused rather than wrapped.
int wsialloc_vrlc_layout(uint32_t, uint32_t width, uint32_t height, wsialloc_layout* out)
{
    const DrmFormats::VrlcLayout vrlc = DrmFormats::VrlcLayoutOf(width, height);
    const uint64_t body_size = Utils::Pow2U64RoundUp(vrlc.payloadSize, Utils::PAGE_SIZE);
    *out = wsialloc_layout{};
    // The body is tested again after rounding, because a payload that just fits 32 bits can pass
    // the limit once padded to a page. On refusal the layout is left all zero.
    if (!vrlc.FitsU32() || body_size > UINT32_MAX) {
        return -EINVAL;
    }
    out->strides[0] = static_cast<uint32_t>(vrlc.headerStride);
    out->offsets[0] = vrlc.headerOffset;
    out->sizes[0] = vrlc.headerSize;
    out->strides[1] = static_cast<uint32_t>(vrlc.payloadStride);
    out->offsets[1] = vrlc.payloadOffset;
    out->sizes[1] = body_size;
    out->plane_count = 2;
    // Both extents are whole multiples of the block size by construction, which
    // wsialloc_vrlc_header_init checks again.
    out->aligned_width = static_cast<uint32_t>(vrlc.columns * DrmFormats::VRLC_BLOCK_WIDTH);
    out->aligned_height = static_cast<uint32_t>(vrlc.blockRows * DrmFormats::VRLC_BLOCK_HEIGHT);
    out->block_count = static_cast<uint32_t>(vrlc.columns * vrlc.blockRows);
    return 0;
}

// Header and body live in one buffer, so both planes carry the same descriptor and differ by
// offset. The descriptor is copied as a number, not duplicated; unused planes get -1.
void wsialloc_vrlc_plane_desc(const wsialloc_layout* layout, int32_t fd, egl_plane_import* out)
{
    *out = egl_plane_import{};
    for (uint32_t p = 0; p < 4; ++p) {
        if (p < layout->plane_count) {
            out->offset[p] = static_cast<int32_t>(layout->offsets[p]);
            out->stride[p] = static_cast<int32_t>(layout->strides[p]);
            out->handle[p] = fd;
            out->kind[p] = 2;
            out->size[p] = static_cast<int32_t>(layout->sizes[p]);
        } else {
            out->handle[p] = -1;
        }
    }
    out->shared_handle = 1;
}

// Every failure closes the descriptor: the caller has nothing it could do
// with a buffer whose header was never written.
int wsialloc_vrlc_header_init(int32_t fd, const wsialloc_layout* layout)
{
    if (layout->sizes[1] == 0) {
        wsi_fail(-1, "buffer size is smaller than expected,headerSize");
        close(fd);
        return -EINVAL;
    }
    if (layout->aligned_width % DrmFormats::VRLC_BLOCK_WIDTH != 0 ||
        layout->aligned_height % DrmFormats::VRLC_BLOCK_HEIGHT != 0 ||
        layout->sizes[0] % Utils::PAGE_SIZE != 0) {
        close(fd);
        return -EINVAL;
    }
    size_t bytes = static_cast<size_t>(layout->sizes[0] + layout->sizes[1]);
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        // errno is saved before the logging and the close below can change it; if that close fails
        // as well, its error is returned instead.
        int result = -errno;
        wsi_fail(static_cast<int>(reinterpret_cast<intptr_t>(mapped)), "vrlc buffer fd mmap failed");
        if (close(fd) != 0) {
            return -errno;
        }
        return result;
    }
    uint32_t* words = static_cast<uint32_t*>(mapped);
    // Only the header is written, one 32-bit word at a time, so a 4096-byte header takes 1024
    // writes; the body keeps whatever the allocation gave it.
    for (uint64_t i = 0; i < layout->sizes[0] / sizeof(uint32_t); ++i) {
        words[i] = WSIALLOC_VRLC_HEADER_WORD;
    }
    if (munmap(mapped, bytes) != 0) {
        int result = -errno;
        wsi_fail(-1, "vrlc buffer fd munmap failed");
        close(fd);
        return result;
    }
    return 0;
}

int wsialloc_alloc_vrlc(const wsialloc_allocator* allocator, uint64_t size, wsialloc_request* request,
                        wsialloc_layout* layout)
{
    // A null request is passed on as null pointers, which check_request rejects before it looks at
    // the placeholder fourcc of 0.
    int result = check_request(allocator, request == nullptr ? nullptr : &request->stride,
                               request == nullptr ? nullptr : &request->fd, size,
                               request == nullptr ? 0 : request->fourcc);
    if (result != 0) {
        return result;
    }
    if (layout == nullptr) {
        return -EINVAL;
    }
    uint32_t width = static_cast<uint32_t>(size);
    uint32_t height = static_cast<uint32_t>(size >> 32);
    result = wsialloc_vrlc_layout(request->fourcc, width, height, layout);
    if (result != 0) {
        return result;
    }
    int32_t fd = -1;
    result = gem_export(static_cast<int>(*allocator), layout->sizes[0] + layout->sizes[1], -EIO, &fd);
    if (result != 0) {
        return result;
    }
    // On failure the descriptor has already been closed by this call, so closing it here again
    // could hit an unrelated descriptor that reused the number.
    result = wsialloc_vrlc_header_init(fd, layout);
    if (result != 0) {
        return wsi_fail(result, "vrlc header init failed.");
    }
    request->fd = fd;
    // This is the stride a linear buffer of the same width would have; the strides of the
    // compressed planes are in the layout.
    request->stride = linear_stride_bytes(width, wsialloc_format_bpp(request->fourcc) / 8);
    return 0;
}
