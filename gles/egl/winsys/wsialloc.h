// The DRM buffer allocator of the window-system back ends: buffers are GEM
// objects of the DRM device, exported as dma-buf descriptors whose holder
// is their only owner.  Two layouts: linear (rows padded to 512 bytes) and
// the compressed header-and-body layout named by VRLC_MODIFIER.
#ifndef GLES_EGL_WINSYS_WSIALLOC_H
#define GLES_EGL_WINSYS_WSIALLOC_H

#include <stdint.h>

#include "platform/uapi/drm_formats.h"

struct egl_plane_import;

constexpr uint64_t VRLC_MODIFIER = DrmFormats::MODIFIER_VRLC;
// Every 32-bit word of a fresh compressed buffer's header.
#define WSIALLOC_VRLC_HEADER_WORD 0x00006060u
#define WSIALLOC_MAX_EXTENT 8192u
#define WSIALLOC_GEM_FLAGS 5u

// The DRM descriptor the allocator was opened on, sign-extended.
typedef int64_t wsialloc_allocator;

struct wsialloc_request {
    uint32_t fourcc;
    uint32_t stride;  // out: bytes
    int32_t fd;       // out: preset to -1 by callers
};

struct wsialloc_layout {
    uint64_t offsets[4];
    uint32_t strides[4];
    uint64_t sizes[4];
    uint32_t plane_count;
    uint32_t aligned_width;
    uint32_t aligned_height;
    uint32_t block_count;
};

// Width in bits 31..0, height in bits 63..32.
constexpr uint64_t wsialloc_size(uint32_t width, uint32_t height)
{
    return static_cast<uint64_t>(height) << 32 | width;
}

int wsialloc_init(int fd, wsialloc_allocator* out);
int wsialloc_term(const wsialloc_allocator* allocator);
int wsialloc_alloc(const wsialloc_allocator* allocator, uint32_t fourcc, uint64_t size, uint32_t* stride,
                   int32_t* fd);
int wsialloc_alloc_vrlc(const wsialloc_allocator* allocator, uint64_t size, wsialloc_request* request,
                        wsialloc_layout* layout);
int wsialloc_vrlc_layout(uint32_t fourcc, uint32_t width, uint32_t height, wsialloc_layout* out);
void wsialloc_vrlc_plane_desc(const wsialloc_layout* layout, int32_t fd, egl_plane_import* out);
int wsialloc_vrlc_header_init(int32_t fd, const wsialloc_layout* layout);
// Bits per pixel of an allocatable fourcc (bit 31 ignored), 0 for others.
uint32_t wsialloc_format_bpp(uint32_t fourcc);

#endif
