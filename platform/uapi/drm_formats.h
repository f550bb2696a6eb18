// The DRM pixel formats the drivers exchange buffers in, and the hardware
// view format each one's texels are read as.  Both drivers map their own
// format names onto these rows: the GBM and dma-buf tables of libzentgl add
// their pixel-format words' swizzles and layouts, the Vulkan driver names
// the fourcc its display and exported images declare.  One row per fourcc,
// so an image one driver exports is read through the same view format by
// the other.
#ifndef PLATFORM_UAPI_DRM_FORMATS_H
#define PLATFORM_UAPI_DRM_FORMATS_H

#include <libdrm/drm_fourcc.h>
#include <stdint.h>

namespace DrmFormats {

struct Row {
    uint32_t fourcc;
    uint16_t viewFormat;  // the hardware view format of one texel
    // What one texel of plane 0 takes in memory, padding included: a
    // linear buffer's rows are at least width times this, whichever
    // library made or reads them.  More than the view format's own bits
    // means each texel is followed by padding the view format does not
    // read (its alpha, if asked for, reads one).
    uint16_t bitsPerTexel;
};

// View format codes named here (the Vulkan numbers of the same layouts).
constexpr uint16_t VIEW_R4G4B4A4 = 2;
constexpr uint16_t VIEW_B4G4R4A4 = 3;
constexpr uint16_t VIEW_R5G6B5 = 4;
constexpr uint16_t VIEW_B5G6R5 = 5;
constexpr uint16_t VIEW_R5G5B5A1 = 6;
constexpr uint16_t VIEW_B5G5R5A1 = 7;
constexpr uint16_t VIEW_R8 = 9;
constexpr uint16_t VIEW_R8G8 = 16;
constexpr uint16_t VIEW_R8G8B8 = 23;
constexpr uint16_t VIEW_R8G8B8A8 = 37;
constexpr uint16_t VIEW_B8G8R8A8 = 44;
constexpr uint16_t VIEW_A2R10G10B10 = 58;
constexpr uint16_t VIEW_A2B10G10R10 = 64;
// YUV layouts of 8-bit samples: packed 4:2:2 (Y0 U Y1 V and U Y0 V Y1),
// then luma with chroma planes: three planes 4:2:0, two 4:2:0, three
// 4:2:2, two 4:2:2, three 4:4:4.  A format with V before U is read
// through the same view format, its chroma order swapped.
constexpr uint16_t VIEW_G8B8G8R8_422 = 200;
constexpr uint16_t VIEW_B8G8R8G8_422 = 201;
constexpr uint16_t VIEW_Y8_U8_V8_420 = 202;
constexpr uint16_t VIEW_Y8_UV8_420 = 203;
constexpr uint16_t VIEW_Y8_U8_V8_422 = 204;
constexpr uint16_t VIEW_Y8_UV8_422 = 205;
constexpr uint16_t VIEW_Y8_U8_V8_444 = 206;

inline constexpr Row ROWS[] = {
    {DRM_FORMAT_R8, VIEW_R8, 8},
    {DRM_FORMAT_RG88, VIEW_R8G8, 16},
    {DRM_FORMAT_GR88, VIEW_R8G8, 16},
    {DRM_FORMAT_ABGR4444, VIEW_R4G4B4A4, 16},
    {DRM_FORMAT_RGBA4444, VIEW_R4G4B4A4, 16},
    {DRM_FORMAT_BGRA4444, VIEW_R4G4B4A4, 16},
    {DRM_FORMAT_ARGB4444, VIEW_B4G4R4A4, 16},
    {DRM_FORMAT_ABGR1555, VIEW_R5G5B5A1, 16},
    {DRM_FORMAT_RGBA5551, VIEW_R5G5B5A1, 16},
    {DRM_FORMAT_BGRA5551, VIEW_R5G5B5A1, 16},
    {DRM_FORMAT_ARGB1555, VIEW_B5G5R5A1, 16},
    {DRM_FORMAT_RGB565, VIEW_R5G6B5, 16},
    {DRM_FORMAT_BGR565, VIEW_B5G6R5, 16},
    {DRM_FORMAT_XRGB8888, VIEW_B8G8R8A8, 32},
    {DRM_FORMAT_XBGR8888, VIEW_R8G8B8, 32},  // each texel followed by a byte of padding
    {DRM_FORMAT_RGBX8888, VIEW_R8G8B8A8, 32},
    {DRM_FORMAT_BGRX8888, VIEW_R8G8B8A8, 32},
    {DRM_FORMAT_ARGB8888, VIEW_B8G8R8A8, 32},
    {DRM_FORMAT_ABGR8888, VIEW_R8G8B8A8, 32},
    {DRM_FORMAT_RGBA8888, VIEW_R8G8B8A8, 32},
    {DRM_FORMAT_BGRA8888, VIEW_R8G8B8A8, 32},
    {DRM_FORMAT_RGB888, VIEW_R8G8B8, 24},
    {DRM_FORMAT_BGR888, VIEW_R8G8B8, 24},
    {DRM_FORMAT_ABGR2101010, VIEW_A2B10G10R10, 32},
    {DRM_FORMAT_ARGB2101010, VIEW_A2R10G10B10, 32},
    {DRM_FORMAT_YUYV, VIEW_G8B8G8R8_422, 16},
    {DRM_FORMAT_UYVY, VIEW_B8G8R8G8_422, 16},
    {DRM_FORMAT_YVU420, VIEW_Y8_U8_V8_420, 8},
    {DRM_FORMAT_NV12, VIEW_Y8_UV8_420, 8},
    {DRM_FORMAT_NV21, VIEW_Y8_UV8_420, 8},
    {DRM_FORMAT_YUV422, VIEW_Y8_U8_V8_422, 8},
    {DRM_FORMAT_NV16, VIEW_Y8_UV8_422, 8},
    {DRM_FORMAT_YUV444, VIEW_Y8_U8_V8_444, 8},
};

// The view format a fourcc's texels are read as; 0 (no format) for a
// fourcc the drivers do not exchange.
constexpr uint16_t ViewFormatOf(uint32_t fourcc)
{
    for (const Row& row : ROWS) {
        if (row.fourcc == fourcc) {
            return row.viewFormat;
        }
    }
    return 0;
}

// The bits one texel of plane 0 takes in memory; 0 for a fourcc the
// drivers do not exchange.
constexpr uint16_t BitsPerTexelOf(uint32_t fourcc)
{
    for (const Row& row : ROWS) {
        if (row.fourcc == fourcc) {
            return row.bitsPerTexel;
        }
    }
    return 0;
}

}  // namespace DrmFormats

#endif
