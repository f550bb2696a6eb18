// The pixel-format word of an RGB fourcc, built from its shared DRM row:
// the view format as the id, the row's channels as the selectors, the
// padded flag when a texel takes more memory than the view format reads,
// and for the compressed modifier the VRLC flag with 32x4 blocks.  GBM's
// format table and the dma-buf table build every word they hold here, so
// a buffer reads alike through either.
#ifndef GLES_EGL_EGL_DRM_WORDS_H
#define GLES_EGL_EGL_DRM_WORDS_H

#include <stdint.h>

#include "gles/cobj/cobj_format.h"
#include "platform/uapi/drm_formats.h"
#include "umd/desc/gpu_view_format.h"

// Layout 3 (32x4 blocks) with the VRLC flag: the compressed modifier.
constexpr uint64_t EGL_DRM_COMPRESSED_BITS = COBJ_FORMAT_VRLC_BIT | uint64_t{COBJ_LAYOUT_TILED_32X4} << COBJ_FORMAT_LAYOUT_SHIFT;

// 0 for a fourcc without a shared row and for the Y'CbCr rows, whose words
// the dma-buf import builds with their colour space.
constexpr uint64_t egl_drm_rgb_word(uint32_t fourcc, bool compressed)
{
    const DrmFormats::Row row = DrmFormats::RowOf(fourcc);
    const Gpu::ViewFormatLayout& layout = Gpu::GetViewFormatLayout(row.viewFormat);
    if (!layout.IsFormat() || layout.chroma != Gpu::CHROMA_NONE) {
        return 0;
    }
    uint64_t word = uint64_t{row.viewFormat} << COBJ_FORMAT_ID_SHIFT;
    for (uint32_t c = 0; c < 4; ++c) {
        word |= uint64_t{row.channels[c]} << (3 * c);
    }
    if (row.bitsPerTexel > layout.plane[0].bits) {
        word |= COBJ_FORMAT_PADDED_BIT;
    }
    return compressed ? word | EGL_DRM_COMPRESSED_BITS : word;
}

// The word a window surface of an RGB fourcc renders through.  A surface
// writes whole 32-bit texels, so the two X formats render as R8G8B8A8
// with their row's channels and alpha one: XR24 not as the B8G8R8A8 and
// XB24 not as the padded R8G8B8 their buffers are read as when imported.
// Every other fourcc renders through its import word.
constexpr uint64_t egl_drm_surface_word(uint32_t fourcc)
{
    uint64_t word = egl_drm_rgb_word(fourcc, false);
    if (fourcc == DRM_FORMAT_XRGB8888 || fourcc == DRM_FORMAT_XBGR8888) {
        word &= ~((COBJ_FORMAT_ID_MASK << COBJ_FORMAT_ID_SHIFT) | COBJ_FORMAT_PADDED_BIT);
        word |= uint64_t{DrmFormats::VIEW_R8G8B8A8} << COBJ_FORMAT_ID_SHIFT;
    }
    return word;
}

#endif
