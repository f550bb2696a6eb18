/*
 * Decides whether formats may be copied into each other or multisampled, and computes how upload
 * data lies in client memory. The copy check describes both format words and compares them channel
 * by channel. The layout functions start from ShapeOf, which turns a format row into element and
 * block sizes, and go on to BlockRowBytes for compressed rows or PlainRowBytes for plain ones.
 * Sizes are worked out in 64 bits, so that a value past a narrower limit can be seen and refused.
 * No state is kept between calls.
 */
#include "gles/cstate/objects/texture/gles_format_checks.h"

#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_strings.h"
#include "umd/utils/core/bits.h"

namespace {

bool Present(const cobj_format_channel& channel)
{
    return channel.bit_width != 0;
}

// Flags are not compared, so two words that differ just in flags count as the same here and are
// left to the flag test that ends the copy check.
bool SameIdAndSelectors(const cobj_format& a, const cobj_format& b)
{
    if (cobj_format_id(a) != cobj_format_id(b)) {
        return false;
    }
    for (uint32_t c = 0; c < 4; ++c) {
        if (cobj_swizzle.get[c](&a) != cobj_swizzle.get[c](&b)) {
            return false;
        }
    }
    return true;
}

bool Fail(gles_context* context, gles_message_id message)
{
    gles_set_error(context, GLES_ERROR_INVALID_OPERATION, message);
    return false;
}

int Refuse(gles_context* context, gles_message_id message)
{
    Fail(context, message);
    return 0;
}

}  // namespace

int gles_copy_tex_check_formats(gles_context* context, cobj_format source, cobj_format destination, int relaxed)
{
    cobj_format_desc s;
    cobj_format_desc d;
    cobj_format_describe(&source, &s);
    cobj_format_describe(&destination, &d);
    // Channel widths matter outside ES 1 and when the caller has not passed relaxed; channel types
    // must agree in either case.
    const bool check_widths = relaxed == 0 && context->api_version != GLES_API_ES1;
    auto compare = [&](uint32_t c) {
        if (s.channel[c].channel_type != d.channel[c].channel_type) {
            return Fail(context, GLES_MESSAGE_COPY_TEX_DATA_TYPES);
        }
        if (check_widths && s.channel[c].bit_width != d.channel[c].bit_width) {
            return Fail(context, GLES_MESSAGE_COPY_TEX_CHANNEL_SIZES);
        }
        return true;
    };
    // One channel replicated with alpha one: a luminance texture filled
    // from a source that has only red.
    auto replicated = [&]() {
        // Selector 0 in the first three places means that red, green and blue are all read from
        // stored channel 0.
        const uint32_t want[4] = {0, 0, 0, COBJ_SELECT_ONE};
        for (uint32_t c = 0; c < 4; ++c) {
            if (cobj_swizzle.get[c](&destination) != want[c]) {
                return Fail(context, GLES_MESSAGE_COPY_TEX_MISSING_CHANNEL);
            }
        }
        return true;
    };
    // A 10:10:10:2 read buffer copies only into its own format.
    if (!SameIdAndSelectors(source, destination) && s.channel[0].bit_width == 10 && s.channel[1].bit_width == 10 &&
        s.channel[2].bit_width == 10 && s.channel[3].bit_width == 2 && s.channel[0].channel_type == COBJ_CHANNEL_UNORM) {
        return Refuse(context, GLES_MESSAGE_COPY_TEX_DATA_TYPES);
    }
    // Channel 0 is settled before the others because replication cannot stand in for it:
    // replication itself reads that channel.
    if (Present(d.channel[0]) && !Present(s.channel[0])) {
        return Refuse(context, GLES_MESSAGE_COPY_TEX_MISSING_CHANNEL);
    }
    if (Present(s.channel[0]) && Present(d.channel[0]) && !compare(0)) {
        return 0;
    }
    bool channels_ok = true;
    bool done = false;
    // Green, then blue. A channel that just the source has is dropped without a test. The first
    // channel the source lacks ends the loop, because replicated() judges the whole destination at
    // once: with a red-only source and a destination storing green, c = 1 decides and blue is not
    // visited.
    for (uint32_t c = 1; c < 3 && !done; ++c) {
        if (Present(s.channel[c]) && Present(d.channel[c])) {
            channels_ok = compare(c);
            done = !channels_ok;
        } else if (!Present(s.channel[c]) && Present(d.channel[c])) {
            channels_ok = replicated();
            done = true;
        }
    }
    if (!channels_ok) {
        return 0;
    }
    // When replication accepted the pair, alpha is already known to read as one, so its stored
    // bits need no test.
    if (!done) {
        if (Present(s.channel[3]) && Present(d.channel[3])) {
            if (!compare(3)) {
                return 0;
            }
        } else if (!Present(s.channel[3]) && Present(d.channel[3])) {
            // The source has no alpha to give. That is acceptable when the destination reads alpha
            // as a constant and not from its stored bits.
            const uint32_t alpha = cobj_swizzle.get[3](&destination);
            if (alpha != COBJ_SELECT_ZERO && alpha != COBJ_SELECT_ONE) {
                return Refuse(context, GLES_MESSAGE_COPY_TEX_MISSING_CHANNEL);
            }
        }
    }
    if (cobj_format_flags(&source) != cobj_format_flags(&destination)) {
        return Refuse(context, GLES_MESSAGE_COPY_TEX_SRGB);
    }
    return 1;
}

int gles_renderbuffer_check_samples(gles_context* context, uint32_t row, int32_t* samples)
{
    if (*samples < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SAMPLES_NEGATIVE);
        return 0;
    }
    if (*samples == 0 || static_cast<uint32_t>(*samples) > gles_max_samples()) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_SAMPLES);
        return 0;
    }
    // The bound is tested before the table is read. This refusal records no error, unlike the two
    // above, so a caller cannot rely on one being set.
    if (row >= GLES_FORMAT_ROWS || (gles_format_table[row].flags & GLES_FORMAT_MULTISAMPLE) == 0) {
        return 0;
    }
    *samples = gles_round_samples(*samples);
    return 1;
}

namespace {

constexpr uint64_t kU32Max = 0xFFFFFFFFull;
// A row of compressed blocks whose bit count reaches this does not fit a
// signed 32-bit pitch in bits.
constexpr uint64_t kMaxRowBits = 0x7FFFFFFFull;
// Row pitches of plain rows stay below this so that their bit count fits.
constexpr uint64_t kMaxRowBytes = 1ull << 28;

// An element is a whole block for a compressed row and one texel for a plain row.
struct ClientShape {
    cobj_format word;
    uint64_t element_bits;
    uint64_t element_bytes;
    cobj_size block;
    bool compressed;
};

ClientShape ShapeOf(gles_context* context, uint32_t row)
{
    ClientShape s{};
    s.word = gles_format_gpu_format(context, row, 1, COBJ_LAYOUT_LINEAR, 0);
    s.element_bits = cobj_format_tile_bits(s.word, 0, nullptr, 0);
    s.element_bytes = s.element_bits / 8;
    cobj_format_block_size(s.word, 0, &s.block);
    s.compressed = row < GLES_FORMAT_ROWS && (gles_format_table[row].flags & GLES_FORMAT_COMPRESSED) != 0;
    return s;
}

uint64_t DivCeil(uint64_t a, uint32_t b)
{
    return Utils::DivCeil<uint64_t>(a, b);
}

// Bytes of one row of compressed blocks across width texels, or nothing
// when the row does not fit.
bool BlockRowBytes(const ClientShape& s, uint32_t width, uint64_t* out)
{
    *out = s.element_bytes * DivCeil(width, s.block.width);
    // The longest row that passes is 268435455 bytes. With 16-byte blocks 4 texels wide, a width
    // of 10 takes 3 blocks, or 48 bytes.
    return *out <= kU32Max && *out * 8 < kMaxRowBits;
}

// The row pitch of plain rows: row length texels rounded up to the
// alignment.
bool PlainRowBytes(const ClientShape& s, const gles_pixel_store& unpack, uint64_t* out)
{
    // An alignment of zero or less counts as 1, which also keeps the division below from dividing
    // by zero.
    const uint64_t alignment = unpack.alignment > 0 ? static_cast<uint64_t>(unpack.alignment) : 1;
    // Three-byte texels with a row length of 5 give 15 bytes, which an alignment of 4 raises to
    // 16.
    const uint64_t bytes = s.element_bytes * static_cast<uint32_t>(unpack.row_length);
    if (bytes > kU32Max) {
        return false;
    }
    *out = (bytes + alignment - 1) / alignment * alignment;
    return *out < kMaxRowBytes;
}

bool Product(uint64_t a, uint64_t b, uint64_t* out)
{
    *out = a * b;  // both at most 32 bits: exact in 64
    // The factors are tested as well as the result, since a factor above 32 bits could wrap the
    // product to a small value.
    return a <= kU32Max && b <= kU32Max && *out <= kU32Max;
}

bool Sum(uint64_t a, uint64_t b, uint64_t* out)
{
    *out = a + b;
    return *out <= kU32Max;
}

}  // namespace

// The layout is cleared first and filled after the last check, so a failure leaves it zeroed.
int gles_format_upload_prepare(gles_context* context, gles_upload_layout* out, uint32_t row, const cobj_size* size,
                               const gles_pixel_store* unpack)
{
    *out = gles_upload_layout{};
    const ClientShape s = ShapeOf(context, row);
    const bool empty = size->width == 0 || size->height == 0 || size->depth == 0;
    // Compressed data is taken as tightly packed: the unpack state is not read, and a partial
    // block at an edge counts as a whole one.
    if (s.compressed) {
        uint64_t r = 0;
        if (!BlockRowBytes(s, size->width, &r)) {
            return GLES_STATUS_FAILED;
        }
        out->x_step_bits = static_cast<uint32_t>(s.element_bits & ~7ull);
        out->row_pitch_bits = static_cast<uint32_t>(r * 8);
        out->image_stride = r * DivCeil(size->height, s.block.height);
        out->bytes_spanned = DivCeil(size->depth, s.block.depth) * out->image_stride;
        out->format = s.word;
        return GLES_STATUS_OK;
    }
    uint64_t t = 0;
    if (!PlainRowBytes(s, *unpack, &t)) {
        return GLES_STATUS_FAILED;
    }
    const uint64_t ih = static_cast<uint32_t>(unpack->image_height);
    uint64_t skip_pixels = 0;
    uint64_t skip_images = 0;
    uint64_t skip_rows = 0;
    uint64_t skip_bytes = 0;
    uint64_t offset = 0;
    uint64_t stride = 0;
    // Skipped images are turned into rows first. With 4-byte texels, a pitch of 40, image height 5
    // and skips of 2 pixels, 3 rows and 1 image, the offset is 8 + 40 * (5 + 3) = 328 bytes.
    if (!Product(s.element_bytes, static_cast<uint32_t>(unpack->skip_pixels), &skip_pixels) ||
        !Product(ih, static_cast<uint32_t>(unpack->skip_images), &skip_images) ||
        !Sum(skip_images, static_cast<uint32_t>(unpack->skip_rows), &skip_rows) ||
        !Product(t, skip_rows, &skip_bytes) || !Sum(skip_pixels, skip_bytes, &offset) || !Product(t, ih, &stride)) {
        return GLES_STATUS_FAILED;
    }
    uint64_t spanned = 0;
    // An empty size spans nothing, and must stay out of this branch because it subtracts one from
    // height and depth.
    if (!empty) {
        uint64_t first_row = 0;
        uint64_t images = 0;
        uint64_t rows = 0;
        uint64_t rest = 0;
        // The last row counts just its own texels, without padding. An 8 x 4 x 2 upload with the
        // pitch and image height above spans 32 + 40 * (5 + 3) = 352 bytes.
        if (!Product(s.element_bytes, size->width, &first_row) || !Product(ih, size->depth - 1, &images) ||
            !Sum(images, size->height - 1, &rows) || !Product(t, rows, &rest) || !Sum(first_row, rest, &spanned)) {
            return GLES_STATUS_FAILED;
        }
    }
    out->offset = offset;
    out->x_step_bits = static_cast<uint32_t>(s.element_bits & ~7ull);
    out->row_pitch_bits = static_cast<uint32_t>(t * 8);
    out->image_stride = stride;
    out->bytes_spanned = spanned;
    out->format = s.word;
    return GLES_STATUS_OK;
}

// Handles plain rows too. An empty image also gives 0, so the recorded error is what marks a
// failure.
uint64_t gles_format_upload_prepare_compressed(gles_context* context, uint32_t row, const gles_pixel_store* unpack)
{
    const ClientShape s = ShapeOf(context, row);
    const uint64_t ih = static_cast<uint32_t>(unpack->image_height);
    uint64_t size = 0;
    bool fits = false;
    if (s.compressed) {
        uint64_t r = 0;
        fits = BlockRowBytes(s, static_cast<uint32_t>(unpack->row_length), &r);
        size = r * DivCeil(ih, s.block.height);
    } else {
        uint64_t t = 0;
        fits = PlainRowBytes(s, *unpack, &t) && Product(t, ih, &size);
    }
    if (!fits) {
        gles_set_internal_error(context, GLES_STATUS_FAILED);
        return 0;
    }
    return size;
}

uint64_t gles_format_upload_layout(gles_context* context, uint32_t row, uint32_t width, uint32_t height,
                                   uint32_t depth)
{
    const ClientShape s = ShapeOf(context, row);
    uint64_t r = 0;
    if (!BlockRowBytes(s, width, &r)) {
        return 0;
    }
    // With 8-byte blocks of 4 x 4 texels, 10 x 10 x 1 texels take 3 * 8 * 3 = 72 bytes.
    return r * DivCeil(height, s.block.height) * DivCeil(depth, s.block.depth);
}
