// The GBM format table row by row: each fourcc, with and without a
// modifier, finds the pixel-format word the table fixes, built from the
// view format the fourcc's shared DRM row names.
#include <libdrm/drm_fourcc.h>

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "gles/cobj/cobj_cpu.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_drm_words.h"
#include "gles/egl/egl_setup.h"
#include "gles/egl/winsys/gbm_internal.h"
#include "platform/uapi/drm_formats.h"

namespace {

constexpr uint64_t kVrlcModifier = 0x0900000000000002ull;

TEST(GbmFormatTable, EveryRowGivesItsWord)
{
    const struct {
        const char* name;
        uint32_t fourcc;
        bool modifier;
        uint64_t word;
    } rows[] = {
        {"R8", 0x20203852, false, 0x9B20},           {"RG88", 0x38384752, false, 0x10B01},
        {"GR88", 0x38385247, false, 0x10B08},        {"AB12", 0x32314241, false, 0x2688},
        {"RA12", 0x32314152, false, 0x2053},         {"BA12", 0x32314142, false, 0x20D1},
        {"AB15", 0x35314241, false, 0x8688},         {"RA15", 0x35314152, false, 0x6053},
        {"BA15", 0x35314142, false, 0x60D1},         {"RG16", 0x36314752, false, 0x4A0A},
        {"BG16", 0x36314742, false, 0x5A88},         {"AR15", 0x35315241, false, 0x860A},
        {"AR12", 0x32315241, false, 0x360A},         {"XR24", 0x34325258, false, 0x2CA0A},
        {"XB24", 0x34324258, false, 0x100017A88},    {"XB24", 0x34324258, true, 0x303017A88},
        {"RX24", 0x34325852, false, 0x25A53},        {"BX24", 0x34325842, false, 0x25AD1},
        {"AR24", 0x34325241, false, 0x2C60A},        {"AB24", 0x34324241, false, 0x25688},
        {"AB24", 0x34324241, true, 0x203025688},     {"RA24", 0x34324152, false, 0x25053},
        {"BA24", 0x34324142, false, 0x250D1},        {"RG24", 0x34324752, false, 0x17A0A},
        {"RG24", 0x34324752, true, 0x203017A0A},     {"BG24", 0x34324742, false, 0x17A88},
        {"BG24", 0x34324742, true, 0x203017A88},     {"AB30", 0x30334241, false, 0x40688},
        {"AB30", 0x30334241, true, 0x203040688},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(gbm_format_lookup(r.fourcc, r.modifier ? kVrlcModifier : 0), r.word) << "modifier " << r.modifier;
    }
    // A fourcc outside the table, and a modifier row the table lacks.
    EXPECT_EQ(gbm_format_lookup(DRM_FORMAT_ARGB2101010, 0), 0u);
    EXPECT_EQ(gbm_format_lookup(DRM_FORMAT_R8, kVrlcModifier), 0u);
}

// A surface renders through its fourcc's import word, but for the two X
// formats, which render whole R8G8B8A8 texels with alpha one.
TEST(GbmFormatTable, SurfaceWordsAreTheImportWordsButForTheXFormats)
{
    const struct {
        const char* name;
        uint32_t fourcc;
        uint64_t word;  // 0: the import word
    } rows[] = {
        {"XR24", DRM_FORMAT_XRGB8888, 0x25A0A}, {"XB24", DRM_FORMAT_XBGR8888, 0x25A88},
        {"RX24", DRM_FORMAT_RGBX8888, 0},       {"BX24", DRM_FORMAT_BGRX8888, 0},
        {"AR24", DRM_FORMAT_ARGB8888, 0},       {"AB24", DRM_FORMAT_ABGR8888, 0},
        {"RA24", DRM_FORMAT_RGBA8888, 0},       {"BA24", DRM_FORMAT_BGRA8888, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const uint64_t import = egl_drm_rgb_word(r.fourcc, false);
        ASSERT_NE(import, 0u);
        EXPECT_EQ(egl_drm_surface_word(r.fourcc), r.word != 0 ? r.word : import);
        if (r.word != 0) {
            EXPECT_NE(import, r.word);
        }
    }
}

// Two texels of a linear buffer, in the byte order their fourcc defines,
// read through the word each table gives the fourcc at the texel size the
// importers check strides with, and converted on the CPU to R8G8B8A8: GBM
// buffers and the buffers clients share through the dma-buf table must
// read the same colours, and the X byte of the padded formats is never
// their alpha.
TEST(DrmFormatWords, BothTablesReadTheFourccsBytes)
{
    const struct {
        const char* name;
        uint32_t fourcc;
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> rgba;
    } cases[] = {
        {"XR24", DRM_FORMAT_XRGB8888, {0x10, 0x20, 0x30, 0x00, 0x40, 0x50, 0x60, 0x00},
         {0x30, 0x20, 0x10, 0xFF, 0x60, 0x50, 0x40, 0xFF}},
        {"XB24", DRM_FORMAT_XBGR8888, {0x30, 0x20, 0x10, 0x00, 0x60, 0x50, 0x40, 0x00},
         {0x30, 0x20, 0x10, 0xFF, 0x60, 0x50, 0x40, 0xFF}},
        {"RX24", DRM_FORMAT_RGBX8888, {0x00, 0x10, 0x20, 0x30, 0x00, 0x40, 0x50, 0x60},
         {0x30, 0x20, 0x10, 0xFF, 0x60, 0x50, 0x40, 0xFF}},
        {"BX24", DRM_FORMAT_BGRX8888, {0x00, 0x30, 0x20, 0x10, 0x00, 0x60, 0x50, 0x40},
         {0x30, 0x20, 0x10, 0xFF, 0x60, 0x50, 0x40, 0xFF}},
        {"AR24", DRM_FORMAT_ARGB8888, {0x10, 0x20, 0x30, 0x80, 0x40, 0x50, 0x60, 0x90},
         {0x30, 0x20, 0x10, 0x80, 0x60, 0x50, 0x40, 0x90}},
        {"AB24", DRM_FORMAT_ABGR8888, {0x30, 0x20, 0x10, 0x80, 0x60, 0x50, 0x40, 0x90},
         {0x30, 0x20, 0x10, 0x80, 0x60, 0x50, 0x40, 0x90}},
        {"RG24", DRM_FORMAT_RGB888, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60},
         {0x30, 0x20, 0x10, 0xFF, 0x60, 0x50, 0x40, 0xFF}},
        {"BG24", DRM_FORMAT_BGR888, {0x30, 0x20, 0x10, 0x60, 0x50, 0x40},
         {0x30, 0x20, 0x10, 0xFF, 0x60, 0x50, 0x40, 0xFF}},
        {"RG88", DRM_FORMAT_RG88, {0x20, 0x30, 0x50, 0x60}, {0x30, 0x20, 0x00, 0xFF, 0x60, 0x50, 0x00, 0xFF}},
        {"GR88", DRM_FORMAT_GR88, {0x30, 0x20, 0x60, 0x50}, {0x30, 0x20, 0x00, 0xFF, 0x60, 0x50, 0x00, 0xFF}},
        // 16-bit texels, little-endian: a full red texel (half alpha where
        // there is alpha), then full green with a little blue and no alpha.
        {"RG16", DRM_FORMAT_RGB565, {0x00, 0xF8, 0xE0, 0x07}, {0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF}},
        {"BG16", DRM_FORMAT_BGR565, {0x1F, 0x00, 0xE0, 0x07}, {0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF}},
        {"AB12", DRM_FORMAT_ABGR4444, {0x0F, 0x80, 0xF0, 0x03}, {0xFF, 0x00, 0x00, 0x88, 0x00, 0xFF, 0x33, 0x00}},
        {"RA12", DRM_FORMAT_RGBA4444, {0x08, 0xF0, 0x30, 0x0F}, {0xFF, 0x00, 0x00, 0x88, 0x00, 0xFF, 0x33, 0x00}},
        {"BA12", DRM_FORMAT_BGRA4444, {0xF8, 0x00, 0x00, 0x3F}, {0xFF, 0x00, 0x00, 0x88, 0x00, 0xFF, 0x33, 0x00}},
        {"AR12", DRM_FORMAT_ARGB4444, {0x00, 0x8F, 0xF3, 0x00}, {0xFF, 0x00, 0x00, 0x88, 0x00, 0xFF, 0x33, 0x00}},
        // 5-5-5-1: alpha in the top bit (AB15, AR15) or in bit 0 (RA15, BA15).
        {"AB15", DRM_FORMAT_ABGR1555, {0x1F, 0x80, 0xE0, 0x03}, {0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00}},
        {"AR15", DRM_FORMAT_ARGB1555, {0x00, 0xFC, 0xE0, 0x03}, {0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00}},
        {"RA15", DRM_FORMAT_RGBA5551, {0x01, 0xF8, 0xC0, 0x07}, {0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00}},
        {"BA15", DRM_FORMAT_BGRA5551, {0x3F, 0x00, 0xC0, 0x07}, {0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00}},
    };
    const cobj_format rgba8 = 0x25688;
    const uint32_t zero[3] = {0, 0, 0};
    const cobj_copy_region two{0, 0, 0, 2, 1, 1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const struct {
            const char* table;
            uint64_t word;
        } words[] = {
            {"GBM", gbm_format_lookup(c.fourcc, 0)},
            {"dma-buf", egl_drm_format_to_pixel_format(c.fourcc, 0)},
        };
        for (const auto& w : words) {
            if (w.word == 0) {
                continue;
            }
            SCOPED_TRACE(w.table);
            const uint32_t bits = egl_format_bits_per_pixel(w.word);
            EXPECT_EQ(bits, DrmFormats::BitsPerTexelOf(c.fourcc));
            ASSERT_EQ(c.bytes.size(), 2 * bits / 8);
            cobj_cpu_image source{};
            source.base = reinterpret_cast<uint64_t>(c.bytes.data());
            source.x_step_bits = static_cast<int32_t>(bits);
            source.x_step_bytes = bits / 8;
            source.y_step_bits = static_cast<int32_t>(2 * bits);
            source.format = w.word;
            source.extent[0] = 2;
            source.extent[1] = 1;
            source.extent[2] = 1;
            std::vector<uint8_t> out(8, 0xEE);
            cobj_cpu_image destination = source;
            destination.base = reinterpret_cast<uint64_t>(out.data());
            destination.x_step_bits = 32;
            destination.x_step_bytes = 4;
            destination.y_step_bits = 64;
            destination.format = rgba8;
            ASSERT_EQ(0, cobj_cpu_copy(&destination, zero, &source, &two));
            EXPECT_EQ(out, c.rgba);
        }
    }
}

// Every row of both tables takes the texel size the fourcc's shared row
// gives, and the padded flag says exactly when that is more than its view
// format reads.  The format word has no field above bit 39.  Where both
// tables have a fourcc, they give it the same word.
TEST(DrmFormatWords, TexelSizesComeFromTheSharedRows)
{
    for (const DrmFormats::Row& row : DrmFormats::ROWS) {
        SCOPED_TRACE(row.fourcc);
        for (uint64_t modifier : {uint64_t{0}, kVrlcModifier}) {
            for (uint64_t word : {gbm_format_lookup(row.fourcc, modifier),
                                  egl_drm_format_to_pixel_format(row.fourcc, modifier)}) {
                if (word == 0 || cobj_format_is_yuv(&word)) {
                    continue;
                }
                EXPECT_EQ(word >> 40, 0u) << std::hex << word;
                EXPECT_EQ(egl_format_bits_per_pixel(word), row.bitsPerTexel) << std::hex << word;
                const bool padded = (word & COBJ_FORMAT_PADDED_BIT) != 0;
                EXPECT_EQ(padded, cobj_format_plane_bits(word, 0) < row.bitsPerTexel) << std::hex << word;
            }
            // Where both tables have the fourcc, they give it one word.
            const uint64_t gbm = gbm_format_lookup(row.fourcc, modifier);
            const uint64_t dma_buf = egl_drm_format_to_pixel_format(row.fourcc, modifier);
            if (gbm != 0 && dma_buf != 0) {
                EXPECT_EQ(gbm, dma_buf) << std::hex << gbm << " against " << dma_buf;
            }
        }
    }
}

}  // namespace
