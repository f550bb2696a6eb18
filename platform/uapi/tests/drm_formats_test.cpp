// The DRM formats the drivers exchange buffers in, against the view
// formats the GBM table and the Vulkan display formats read them as.
#include <libdrm/drm_fourcc.h>

#include <gtest/gtest.h>

#include "platform/uapi/drm_formats.h"

namespace {

TEST(DrmFormats, EachFourccReadsAsItsViewFormat)
{
    const struct {
        const char* name;
        uint32_t fourcc;
        uint32_t viewFormat;
        uint32_t bitsPerTexel;
    } cases[] = {
        {"R8", DRM_FORMAT_R8, 9, 8},
        {"RG88", DRM_FORMAT_RG88, 16, 16},
        {"AB12", DRM_FORMAT_ABGR4444, 2, 16},
        {"AR12", DRM_FORMAT_ARGB4444, 3, 16},
        // Alpha in bit 15: the texel is A1R5G5B5's, five-bit components
        // from the lowest bits up and the one-bit alpha last.
        {"AR15", DRM_FORMAT_ARGB1555, 8, 16},
        {"XR15", DRM_FORMAT_XRGB1555, 8, 16},
        {"AB15", DRM_FORMAT_ABGR1555, 8, 16},
        {"BA15", DRM_FORMAT_BGRA5551, 6, 16},
        // R in bits 11-15, as VK_FORMAT_R5G6B5_UNORM_PACK16; BG16 is its
        // mirror B5G6R5.
        {"RG16", DRM_FORMAT_RGB565, 4, 16},
        {"BG16", DRM_FORMAT_BGR565, 5, 16},
        {"XR24", DRM_FORMAT_XRGB8888, 44, 32},
        // XB24 is read as three bytes followed by a byte of padding; BG24
        // has none.
        {"XB24", DRM_FORMAT_XBGR8888, 23, 32},
        {"AR24", DRM_FORMAT_ARGB8888, 44, 32},
        {"AB24", DRM_FORMAT_ABGR8888, 37, 32},
        {"BA24", DRM_FORMAT_BGRA8888, 37, 32},
        {"BG24", DRM_FORMAT_BGR888, 23, 24},
        {"AB30", DRM_FORMAT_ABGR2101010, 64, 32},
        {"AR30", DRM_FORMAT_ARGB2101010, 58, 32},
        // The YUV formats GL imports: V-before-U orders share their U-first
        // twin's view format.
        {"YUYV", DRM_FORMAT_YUYV, 200, 16},
        {"UYVY", DRM_FORMAT_UYVY, 201, 16},
        {"YV12", DRM_FORMAT_YVU420, 202, 8},
        {"NV12", DRM_FORMAT_NV12, 203, 8},
        {"NV21", DRM_FORMAT_NV21, 203, 8},
        {"YU16", DRM_FORMAT_YUV422, 204, 8},
        {"NV16", DRM_FORMAT_NV16, 205, 8},
        {"YU24", DRM_FORMAT_YUV444, 206, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DrmFormats::ViewFormatOf(c.fourcc), c.viewFormat);
        EXPECT_EQ(DrmFormats::BitsPerTexelOf(c.fourcc), c.bitsPerTexel);
    }
    for (uint32_t absent : {0u, DRM_FORMAT_P010, DRM_FORMAT_ABGR16161616F}) {
        EXPECT_EQ(DrmFormats::ViewFormatOf(absent), 0u) << absent;
        EXPECT_EQ(DrmFormats::BitsPerTexelOf(absent), 0u) << absent;
    }
}

TEST(DrmFormats, OneRowPerFourcc)
{
    for (const DrmFormats::Row& row : DrmFormats::ROWS) {
        uint32_t rows = 0;
        for (const DrmFormats::Row& other : DrmFormats::ROWS) {
            rows += other.fourcc == row.fourcc ? 1 : 0;
        }
        EXPECT_EQ(rows, 1u) << row.fourcc;
        EXPECT_NE(row.viewFormat, 0u) << row.fourcc;
        EXPECT_NE(row.bitsPerTexel, 0u) << row.fourcc;
    }
}

}  // namespace
