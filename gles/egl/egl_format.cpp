// Pixel-format word functions of the colour buffers and their two fixed
// tables.
#include <stddef.h>

#include "gles/egl/egl_color_buffer.h"
#include "gles/cobj/cobj_format.h"

namespace {

constexpr uint64_t ID_MASK = 0x1FFull << 12;
// The YUV ids from here on are the 10-bit forms of the ids ten below.
constexpr uint32_t kFirstWideYuvId = 210;
// Swizzle, id, layout code and compressed flag: what tells window formats
// apart.
constexpr uint64_t WINDOW_MASK = 0xFFFull | ID_MASK | (0xFull << 24) | COBJ_FORMAT_VRLC_BIT;

uint64_t with_id(uint64_t word, uint64_t id)
{
    return (word & ~ID_MASK) | (id << 12);
}

// Window and shared-buffer formats.  Derived from the pixel-format words of
// the DRM, GBM and surface format tables for format ids 2-6, 8, 9, 23, 37,
// 44 and 64, the sRGB forms of the id-37 words (id 43), and the layout-3
// compressed words of ids 23, 37, 44 and 64 with their layout-4 forms.  The
// id-44 compressed word is what an AR24 buffer with the compressed modifier
// looks up to, which is how the Vulkan driver shares its B8G8R8A8 swapchain
// images; leaving it out would refuse those buffers with a protocol error.  Window
// words of ids 40, 42 and 97 and of the YUV ids are not in those tables
// and are left out until the surfaces' format table names them.
const uint64_t g_window_formats[] = {
    // 16-bit
    0x2688, 0x360A, 0x20D1, 0x2053, 0x4A0A, 0x5A88, 0x8688, 0x860A, 0x60D1, 0x6053,
    // R8
    0x9B20, EGL_FORMAT_WORD_NO_WINDOW,
    // 8888 without alpha
    0x17A88, 0x17A0A, 0x203017A88, 0x203017A0A, 0x204017A88, 0x204017A0A,
    // 8888
    0x25688, 0x250D1, 0x25053, 0x25AD1, 0x25A53, 0x25A0A, 0x25A88, 0x203025688, 0x204025688,
    0x2B688, 0x2B0D1, 0x2B053, 0x2BAD1, 0x2BA53, 0x2BA0A, 0x2BA88,
    0x2C60A, 0x20302C60A, 0x20402C60A, 0x2CA0A,
    // 1010102
    0x40688, 0x203040688, 0x204040688,
};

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
        const uint32_t bits = cobj_format_id(word) >= kFirstWideYuvId ? 10 : 8;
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
