// General per-channel conversion between any two uncompressed, non-YUV
// formats: a plan per channel fixed before the loop, then read, convert
// and pack texel by texel.
#include <math.h>
#include <string.h>

#include "gles/base/stdlibp_float.h"
#include "gles/cobj/cobj_cpu.h"

namespace {

enum Kind : uint32_t {
    kUnsignedClamp = 0,
    kSignedNarrow = 1,
    kUnormRescale = 2,
    kUnormToFloat = 3,
    kFloatToUnorm = 4,
    kFloatRecode = 5,
    kConstant = 6,
    kUnchanged = 7,
    kNoPlan = 8,
};

struct ChannelPlan {
    uint32_t kind;
    uint8_t clamp;
    uint8_t source_width;
    uint8_t destination_width;
    uint8_t integer_form;
    double scale;
    uint64_t multiplier;
    uint32_t shift;
    uint32_t constant;
};

uint64_t AllOnes(uint32_t bits)
{
    return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
}

uint32_t MaxOf(uint32_t bits)
{
    return bits >= 32 ? 0xFFFFFFFFu : static_cast<uint32_t>((uint64_t{1} << bits) - 1);
}

double FromBits(uint64_t bits)
{
    double d;
    memcpy(&d, &bits, sizeof(d));
    return d;
}

float FloatOf(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

uint32_t BitsOf(float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    return bits;
}

uint32_t FloatOne(uint32_t width)
{
    switch (width) {
    case 10:
        return 0x1E0;  // exponent 15, mantissa 0 in 5:5
    case 11:
        return 0x3C0;  // exponent 15, mantissa 0 in 5:6
    case 16:
        return 0x3C00;
    case 32:
        return 0x3F800000;
    default:
        return 0xFFFFFFFFu;
    }
}

uint32_t OneFor(int32_t type, uint32_t t)
{
    switch (type) {
    case COBJ_CHANNEL_UINT:
    case COBJ_CHANNEL_SINT:
        return 1;
    case COBJ_CHANNEL_UNORM:
        return MaxOf(t);
    case COBJ_CHANNEL_SNORM:
        return t == 0 ? 0 : MaxOf(t - 1);
    case COBJ_CHANNEL_FLOAT:
        return FloatOne(t);
    default:
        return 0xFFFFFFFFu;
    }
}

ChannelPlan PlanFor(const cobj_format_channel& s, const cobj_format_channel& t, bool padded_red)
{
    ChannelPlan p{};
    p.source_width = s.bit_width;
    p.destination_width = t.bit_width;
    const uint32_t sw = s.bit_width;
    const uint32_t tw = t.bit_width;
    if (t.channel_type == COBJ_CHANNEL_ZERO || t.channel_type == COBJ_CHANNEL_ONE) {
        p.kind = kUnchanged;
        return p;
    }
    if (s.channel_type == t.channel_type && sw == tw) {
        if (padded_red && t.channel_type == COBJ_CHANNEL_FLOAT) {
            p.kind = kFloatRecode;
            p.clamp = 1;
        } else {
            p.kind = kUnchanged;
        }
        return p;
    }
    switch (s.channel_type) {
    case COBJ_CHANNEL_UINT:
        p.kind = t.channel_type == COBJ_CHANNEL_UINT ? kUnsignedClamp : kNoPlan;
        return p;
    case COBJ_CHANNEL_SINT:
        p.kind = t.channel_type == COBJ_CHANNEL_SINT ? kSignedNarrow : kNoPlan;
        return p;
    case COBJ_CHANNEL_UNORM:
        if (t.channel_type == COBJ_CHANNEL_UNORM) {
            p.kind = kUnormRescale;
            const uint64_t smax = AllOnes(sw);
            const uint64_t tmax = tw >= 32 ? 0xFFFFFFFFull : AllOnes(tw);
            if (sw == tw) {
                p.integer_form = 1;
                p.multiplier = 1;
                return p;
            }
            const uint32_t r = sw > 0 ? tw % sw : 0;
            const uint32_t w = r == 0 ? 0 : 2 * sw - r;
            const uint32_t effective = tw + w;
            if (effective < 64 || (effective == 64 && smax <= 1)) {
                p.integer_form = 1;
                p.shift = w;
                p.multiplier = smax == 0 ? 0 : static_cast<uint64_t>(((static_cast<unsigned __int128>(tmax) << w) +
                                                                      smax - 1) /
                                                                     smax);
            } else {
                p.scale = smax == 0 ? 0.0 : static_cast<double>(tmax) / static_cast<double>(smax);
            }
        } else if (t.channel_type == COBJ_CHANNEL_FLOAT) {
            p.kind = kUnormToFloat;
            p.scale = sw > 31 ? FromBits(0x3DF0000000100000ull) : 1.0 / static_cast<double>(AllOnes(sw));
        } else {
            p.kind = kNoPlan;
        }
        return p;
    case COBJ_CHANNEL_FLOAT:
        if (t.channel_type == COBJ_CHANNEL_UNORM) {
            p.kind = kFloatToUnorm;
            p.scale = tw > 31 ? 4294967295.0 : static_cast<double>(AllOnes(tw));
        } else if (t.channel_type == COBJ_CHANNEL_FLOAT) {
            p.kind = kFloatRecode;
        } else {
            p.kind = kNoPlan;
        }
        return p;
    case COBJ_CHANNEL_ZERO:
        p.kind = kConstant;
        p.constant = 0;
        return p;
    case COBJ_CHANNEL_ONE:
        p.kind = kConstant;
        p.constant = OneFor(t.channel_type, tw);
        return p;
    default:
        p.kind = kNoPlan;
        return p;
    }
}

// The float bits narrowed to an encoding of the width; other widths keep
// the 32-bit bits.
uint32_t NarrowBits(uint32_t bits, uint32_t width)
{
    switch (width) {
    case 10:
        return base_f32_to_uf10(&bits) & 0xFFFF;
    case 11:
        return base_f32_to_uf11(&bits) & 0xFFFF;
    case 16:
        return base_f32_to_f16(&bits) & 0xFFFF;
    default:
        return bits;
    }
}

uint32_t Convert(const ChannelPlan& p, uint32_t v)
{
    const uint32_t t = p.destination_width;
    switch (p.kind) {
    case kUnsignedClamp:
        return t < 32 && v > MaxOf(t) ? MaxOf(t) : v;
    case kSignedNarrow: {
        const uint32_t s = p.source_width;
        int64_t value = s >= 32 ? static_cast<int32_t>(v)
                                : static_cast<int64_t>(v & MaxOf(s)) - ((v >> (s - 1)) & 1 ? (int64_t{1} << s) : 0);
        const int64_t hi = t == 0 ? 0 : (int64_t{1} << (t - 1)) - 1;
        const int64_t lo = t == 0 ? 0 : -(int64_t{1} << (t - 1));
        value = value > hi ? hi : (value < lo ? lo : value);
        return static_cast<uint32_t>(static_cast<uint64_t>(value) & MaxOf(t));
    }
    case kUnormRescale:
        if (p.integer_form != 0) {
            return static_cast<uint32_t>((static_cast<unsigned __int128>(v) * p.multiplier) >> p.shift);
        }
        return static_cast<uint32_t>(static_cast<double>(v) * p.scale);
    case kUnormToFloat:
        return NarrowBits(BitsOf(static_cast<float>(static_cast<double>(v) * p.scale)), t);
    case kFloatToUnorm: {
        const uint32_t bits = cobj_float_recode(v, p.source_width, 32, 1);
        if (base_float_is_nan(&bits) != 0) {
            return 0;
        }
        return static_cast<uint32_t>(floor(static_cast<double>(FloatOf(bits)) * p.scale + 0.5));
    }
    case kFloatRecode:
        return cobj_float_recode(v, p.source_width, t, p.clamp);
    case kConstant:
        return p.constant;
    default:
        return v;
    }
}

}  // namespace

uint32_t cobj_float_recode(uint32_t value, uint32_t from, uint32_t to, int clamp)
{
    uint32_t bits;
    const uint16_t narrow = static_cast<uint16_t>(value);
    switch (from) {
    case 10:
        bits = base_uf10_to_f32(&narrow);
        break;
    case 11:
        bits = base_uf11_to_f32(&narrow);
        break;
    case 16:
        bits = base_f16_to_f32(&narrow);
        break;
    case 32:
        bits = value;
        break;
    default:
        bits = 0;
        clamp = 0;
        break;
    }
    if (clamp != 0 && base_float_is_nan(&bits) == 0) {
        if ((bits >> 31) != 0) {
            bits = 0;
        } else if (((bits >> 23) & 0xFF) > 126) {
            bits = 0x3F800000;
        }
    }
    return to == 10 || to == 11 || to == 16 || to == 32 ? NarrowBits(bits, to) : value;
}

int cobj_convert_general(const cobj_cpu_image* destination, const uint32_t destination_origin[3],
                         const cobj_cpu_image* source, const cobj_copy_region* region)
{
    const cobj_box source_box{region->x, region->y, region->z, region->width, region->height, region->depth};
    const cobj_box destination_box{destination_origin[0], destination_origin[1], destination_origin[2],
                                   region->width, region->height, region->depth};
    cobj_texel_access s;
    cobj_texel_access d;
    int status = cobj_texel_access_init(&s, source, &source_box);
    if (status == COBJ_CPU_OK) {
        status = cobj_texel_access_init(&d, destination, &destination_box);
    }
    if (status != COBJ_CPU_OK) {
        return status;
    }
    const bool padded = (destination->format & COBJ_FORMAT_PADDED_BIT) != 0;
    ChannelPlan plan[4];
    for (uint32_t c = 0; c < 4; ++c) {
        plan[c] = PlanFor(s.desc.channel[c], d.desc.channel[c], padded && c == 0);
        if (plan[c].kind == kNoPlan) {
            return COBJ_CPU_NOT_APPLICABLE;
        }
    }
    if (region->width == 0 || region->height == 0 || region->depth == 0 || d.null_format != 0) {
        return COBJ_CPU_OK;
    }
    while (d.it.address != nullptr) {
        uint32_t in[4];
        cobj_texel_read(&s, in);
        uint32_t out[4];
        for (uint32_t c = 0; c < 4; ++c) {
            out[c] = Convert(plan[c], in[c]);
        }
        cobj_texel_write(&d, out);
        if (s.null_format == 0) {
            cobj_tile_iterator_step(&s.it);
        }
        cobj_tile_iterator_step(&d.it);
    }
    return COBJ_CPU_OK;
}
