// General per-channel conversion between any two uncompressed, non-YUV
// formats: a plan per channel fixed before the loop (the channel
// conversions both drivers share, over the GL float encodings), then
// read, convert and pack texel by texel.
#include "gles/base/stdlibp_float.h"
#include "gles/cobj/cobj_cpu.h"
#include "umd/pixel/channel_convert.h"

namespace {

// DescOf casts a format's channel type straight to the shared ChannelKind, so the two numberings
// must agree value by value; a kind renumbered on one side has to stop the build here, or channels
// would be converted as the wrong kind.
static_assert(COBJ_CHANNEL_UINT == static_cast<int>(Gpu::Pixel::ChannelKind::Uint) &&
              COBJ_CHANNEL_UNORM == static_cast<int>(Gpu::Pixel::ChannelKind::Unorm) &&
              COBJ_CHANNEL_SINT == static_cast<int>(Gpu::Pixel::ChannelKind::Sint) &&
              COBJ_CHANNEL_SNORM == static_cast<int>(Gpu::Pixel::ChannelKind::Snorm) &&
              COBJ_CHANNEL_FLOAT == static_cast<int>(Gpu::Pixel::ChannelKind::Float) &&
              COBJ_CHANNEL_ZERO == static_cast<int>(Gpu::Pixel::ChannelKind::Zero) &&
              COBJ_CHANNEL_ONE == static_cast<int>(Gpu::Pixel::ChannelKind::One) &&
              COBJ_CHANNEL_NONE == static_cast<int>(Gpu::Pixel::ChannelKind::Undefined));

Gpu::Pixel::ChannelDesc DescOf(const cobj_format_channel& channel)
{
    return {static_cast<Gpu::Pixel::ChannelKind>(channel.channel_type), static_cast<uint8_t>(channel.bit_width), 0};
}

// The GL driver's own float encodings.
uint32_t ToSingle(uint32_t bits, uint32_t width)
{
    // The encoding sits in the low 16 bits. Any width but 10 and 11 is read as a half float, so a
    // 32-bit float must not be passed in: the cast would cut it.
    const uint16_t narrow = static_cast<uint16_t>(bits);
    switch (width) {
    case 10:
        return base_uf10_to_f32(&narrow);
    case 11:
        return base_uf11_to_f32(&narrow);
    default:
        return base_f16_to_f32(&narrow);
    }
}

// The reverse of ToSingle, with the same choice by width. The mask keeps bits above the 16-bit
// encoding out of the packed channel.
uint32_t FromSingle(uint32_t single, uint32_t width)
{
    switch (width) {
    case 10:
        return base_f32_to_uf10(&single) & 0xFFFF;
    case 11:
        return base_f32_to_uf11(&single) & 0xFFFF;
    default:
        return base_f32_to_f16(&single) & 0xFFFF;
    }
}

constexpr Gpu::Pixel::FloatCodec kFloatCodec = {ToSingle, FromSingle};

}  // namespace

uint32_t cobj_float_recode(uint32_t value, uint32_t from, uint32_t to, int clamp)
{
    return Gpu::Pixel::RecodeFloat(value, from, to, clamp != 0, kFloatCodec);
}

// Both accessors and all four channel plans are settled before the first write, so a failing
// status from here leaves the destination untouched.
int cobj_convert_general(const cobj_cpu_image* destination, const uint32_t destination_origin[3],
                         const cobj_cpu_image* source, const cobj_copy_region* region)
{
    const cobj_box source_box{region->x, region->y, region->z, region->width, region->height, region->depth};
    const cobj_box destination_box{destination_origin[0], destination_origin[1], destination_origin[2],
                                   region->width, region->height, region->depth};
    cobj_texel_access s;
    cobj_texel_access d;
    // The destination accessor is set up only after the source one succeeds, and the first failing
    // status is returned as it is.
    int status = cobj_texel_access_init(&s, source, &source_box);
    if (status == COBJ_CPU_OK) {
        status = cobj_texel_access_init(&d, destination, &destination_box);
    }
    if (status != COBJ_CPU_OK) {
        return status;
    }
    // Depth and stencil formats carry the padded flag: a float depth is
    // clamped to [0, 1] whatever width it comes from.
    const bool padded = (destination->format & COBJ_FORMAT_PADDED_BIT) != 0;
    Gpu::Pixel::ChannelConversion plan[4];
    for (uint32_t c = 0; c < 4; ++c) {
        // Only channel 0 of a padded destination asks for the clamp; the other three convert
        // without it.
        if (!Gpu::Pixel::ChooseChannelConversion(plan[c], DescOf(s.desc.channel[c]), DescOf(d.desc.channel[c]),
                                                 padded && c == 0)) {
            return COBJ_CPU_NOT_APPLICABLE;
        }
    }
    // This test follows the planning, so an empty region between formats that cannot be converted
    // still reports COBJ_CPU_NOT_APPLICABLE. A destination with a null format succeeds with
    // nothing written.
    if (region->width == 0 || region->height == 0 || region->depth == 0 || d.null_format != 0) {
        return COBJ_CPU_OK;
    }
    // The destination iterator alone ends the loop. Both boxes have the same size, so the source
    // keeps pace texel for texel.
    while (d.it.address != nullptr) {
        uint32_t in[4];
        cobj_texel_read(&s, in);
        uint32_t out[4];
        for (uint32_t c = 0; c < 4; ++c) {
            out[c] = Gpu::Pixel::ApplyChannelConversion(plan[c], in[c], kFloatCodec);
        }
        cobj_texel_write(&d, out);
        // A source with a null format has no position to advance; it is read again for each
        // destination texel.
        if (s.null_format == 0) {
            cobj_tile_iterator_step(&s.it);
        }
        cobj_tile_iterator_step(&d.it);
    }
    return COBJ_CPU_OK;
}
