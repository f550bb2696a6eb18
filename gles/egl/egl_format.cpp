// Pixel-format word functions of the colour buffers and their two fixed
// tables.
#include <stddef.h>

#include <array>

#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_drm_words.h"
#include "gles/cobj/cobj_format.h"
#include "umd/desc/gpu_view_format.h"

namespace {

constexpr uint64_t ID_MASK = COBJ_FORMAT_ID_MASK << COBJ_FORMAT_ID_SHIFT;
// Swizzle, id, layout code and compressed flag: what tells window formats
// apart.
constexpr uint64_t WINDOW_MASK =
    0xFFFull | ID_MASK | (COBJ_FORMAT_LAYOUT_MASK << COBJ_FORMAT_LAYOUT_SHIFT) | COBJ_FORMAT_VRLC_BIT;

constexpr uint64_t with_id(uint64_t word, uint64_t id)
{
    return (word & ~ID_MASK) | (id << COBJ_FORMAT_ID_SHIFT);
}

// Window and shared-buffer formats: the words the DRM, GBM and surface
// tables build from the shared DRM rows for the fourccs below, the
// compressed words of the compressible ones in both tiled layouts, and
// the sRGB form (id 43) of every linear R8G8B8A8 word.  The id-44 compressed word
// is what an AR24 buffer with the compressed modifier looks up to, which
// is how the Vulkan driver shares its B8G8R8A8 swapchain images; leaving
// it out would refuse those buffers with a protocol error.  Window words of
// ids 40, 42 and 97 and of the YUV ids are not in those tables and are
// left out until the surfaces' format table names them.
constexpr uint32_t kWindowFourccs[] = {
    DRM_FORMAT_ABGR4444, DRM_FORMAT_ARGB4444, DRM_FORMAT_BGRA4444, DRM_FORMAT_RGBA4444, DRM_FORMAT_RGB565,
    DRM_FORMAT_BGR565,   DRM_FORMAT_ABGR1555, DRM_FORMAT_ARGB1555, DRM_FORMAT_BGRA5551, DRM_FORMAT_RGBA5551,
    DRM_FORMAT_R8,       DRM_FORMAT_XBGR8888, DRM_FORMAT_RGB888,   DRM_FORMAT_BGR888,   DRM_FORMAT_ABGR8888,
    DRM_FORMAT_BGRA8888, DRM_FORMAT_RGBA8888, DRM_FORMAT_BGRX8888, DRM_FORMAT_RGBX8888, DRM_FORMAT_XRGB8888,
    DRM_FORMAT_ARGB8888, DRM_FORMAT_ABGR2101010,
};
constexpr uint32_t kCompressedWindowFourccs[] = {
    DRM_FORMAT_XBGR8888, DRM_FORMAT_RGB888, DRM_FORMAT_ABGR8888, DRM_FORMAT_ARGB8888, DRM_FORMAT_ABGR2101010,
};
constexpr uint64_t kSrgbWindowId = 43;
constexpr uint64_t kWindowRgba8Id = 37;
// Each fourcc gives its import and its surface word, each compressible
// one two compressed words, and one more for R8 colour buffers.
constexpr size_t kWindowRows = 2 * std::size(kWindowFourccs) + 2 * std::size(kCompressedWindowFourccs) + 1;

constexpr uint64_t with_layout(uint64_t word, uint64_t layout)
{
    return (word & ~(COBJ_FORMAT_LAYOUT_MASK << COBJ_FORMAT_LAYOUT_SHIFT)) | layout << COBJ_FORMAT_LAYOUT_SHIFT;
}

// Rows appear more than once where two tables give a fourcc one word;
// only membership counts.
constexpr std::array<uint64_t, 2 * kWindowRows> BuildWindowFormats()
{
    std::array<uint64_t, 2 * kWindowRows> rows{};
    size_t n = 0;
    for (uint32_t fourcc : kWindowFourccs) {
        rows[n++] = egl_drm_rgb_word(fourcc, false) & WINDOW_MASK;
        rows[n++] = egl_drm_surface_word(fourcc) & WINDOW_MASK;
    }
    for (uint32_t fourcc : kCompressedWindowFourccs) {
        const uint64_t word = egl_drm_rgb_word(fourcc, true) & WINDOW_MASK;
        rows[n++] = word;
        rows[n++] = with_layout(word, COBJ_LAYOUT_TILED_64);
    }
    rows[n++] = EGL_FORMAT_WORD_NO_WINDOW;
    for (size_t i = 0, end = n; i < end; ++i) {
        const bool linear = ((rows[i] >> COBJ_FORMAT_LAYOUT_SHIFT) & COBJ_FORMAT_LAYOUT_MASK) == COBJ_LAYOUT_LINEAR;
        if (linear && ((rows[i] >> COBJ_FORMAT_ID_SHIFT) & COBJ_FORMAT_ID_MASK) == kWindowRgba8Id) {
            rows[n++] = with_id(rows[i], kSrgbWindowId);
        }
    }
    // Unused rows repeat the first.
    for (; n < rows.size(); ++n) {
        rows[n] = rows[0];
    }
    return rows;
}

constexpr std::array<uint64_t, 2 * kWindowRows> g_window_formats = BuildWindowFormats();

struct rgba_row {
    uint64_t word;
    uint32_t sizes[4];
};

// Channel sizes by word.  Derived rows: the id-23 (no alpha) and id-64
// words of the format tables, and the R8 word that reports no colour
// channels.  YUV words and the word of id 55 join when the surfaces'
// format table names them.
const rgba_row g_rgba_sizes[] = {
    {0x17A88, {8, 8, 8, 0}},     {0x17A0A, {8, 8, 8, 0}},        {0x203017A88, {8, 8, 8, 0}},
    {0x203017A0A, {8, 8, 8, 0}}, {0x40688, {10, 10, 10, 2}},     {0x203040688, {10, 10, 10, 2}},
    {EGL_FORMAT_WORD_NO_WINDOW, {0, 0, 0, 0}},
};

} // namespace

void egl_format_to_srgb(uint64_t* word, int apply)
{
    if (!apply || cobj_format_is_yuv(word)) {
        return;
    }
    cobj_format_desc channels;
    cobj_format_describe(word, &channels);
    for (const cobj_format_channel& channel : channels.channel) {
        if (channel.bit_width != 0 && (channel.bit_width != 8 || channel.channel_type != COBJ_CHANNEL_UNORM)) {
            return;
        }
    }
    switch (cobj_format_id(*word)) {
    case 37:
        *word = with_id(*word, 43);
        break;
    case 23:
        *word = with_id(*word, 29);
        break;
    case 44:
        *word = with_id(*word, 50);
        break;
    default:
        break;
    }
}

uint32_t egl_format_bits_per_pixel(uint64_t word)
{
    const cobj_format plain = word & ~COBJ_FORMAT_VRLC_BIT;
    if (cobj_format_is_yuv(&plain)) {
        return 0;
    }
    // A padded texel takes the whole unit its bits round up to, as the
    // CPU copies store it (XBGR8888 read as three bytes takes four).
    if ((plain & COBJ_FORMAT_PADDED_BIT) != 0) {
        return cobj_format_plane_bits_pow2(plain, 0);
    }
    return cobj_format_plane_bits(plain, 0);
}

uint32_t egl_format_plane_count(uint64_t word)
{
    return cobj_format_plane_count(word);
}

int egl_format_rgba_sizes(uint64_t word, uint32_t sizes[4])
{
    // YUV words give the size of their samples as colour and no alpha,
    // whatever their layout.
    if (cobj_format_is_yuv(&word)) {
        const uint32_t bits = Gpu::GetViewFormatLayout(cobj_format_id(word)).componentBits[0];
        sizes[0] = sizes[1] = sizes[2] = bits;
        sizes[3] = 0;
        return 1;
    }
    for (const auto& row : g_rgba_sizes) {
        if (row.word == word) {
            for (uint32_t c = 0; c < 4; ++c) {
                sizes[c] = row.sizes[c];
            }
            return 1;
        }
    }
    return 0;
}

uint64_t egl_format_is_window_format(uint64_t word)
{
    for (uint64_t row : g_window_formats) {
        if (row == (word & WINDOW_MASK)) {
            return word;
        }
    }
    return 0;
}
