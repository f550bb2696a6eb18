/*
 * Picks stage records out of an already parsed compiled root and turns folded constants into
 * floats. Variant flags and variant numbers are mapped both ways by two functions that must change
 * together. The constant conversion copies the raw value out by type and width, and sends 16-bit
 * floats through a table built at compile time. Unknown or null input gives null, a default
 * variant or 0.0f instead of an error, and no state is kept between calls.
 */
#include "gles/cpom/cpom_binary_load.h"

#include <string.h>

#include "gles/cpom/cpom_executable.h"
#include "gles/cpom/cpom_shader.h"

namespace {

// Added to a binary16 value, indexed by its sign and exponent bits: a
// non-negative sum shifted left by 13 is the binary32 pattern; a negative
// one marks zero, subnormals, infinities and NaNs.
constexpr uint32_t HALF_NORMAL_POSITIVE = 0x1C000;
// The half's sign bit 0x8000 has to reach 0x40000, which the shift by 13 moves to bit 31, so this
// is the positive bias plus 0x38000. For -1.0, 0xBC00 + 0x54000 = 0x5FC00, which shifts to
// 0xBF800000.
constexpr uint32_t HALF_NORMAL_NEGATIVE = 0x54000;
// Only bit 31 of the special entries is tested; half_to_float then rebuilds the value from the
// half and ignores the sum.
constexpr uint32_t HALF_SPECIAL_ZERO = 0x80000000u;
constexpr uint32_t HALF_SPECIAL_TOP = 0x80038000u;
constexpr uint32_t HALF_SPECIAL_NEGATIVE_TOP = 0x80070000u;

constexpr uint32_t half_bias(uint32_t index)
{
    if (index == 0) {
        return HALF_SPECIAL_ZERO;
    }
    // 31 holds positive infinity and NaNs, 32 negative zero and negative subnormals.
    if (index == 31 || index == 32) {
        return HALF_SPECIAL_TOP;
    }
    if (index == 63) {
        return HALF_SPECIAL_NEGATIVE_TOP;
    }
    return index < 32 ? HALF_NORMAL_POSITIVE : HALF_NORMAL_NEGATIVE;
}

struct half_table {
    uint32_t bias[64];
    constexpr half_table() : bias()
    {
        for (uint32_t i = 0; i < 64; ++i) {
            bias[i] = half_bias(i);
        }
    }
};
constexpr half_table HALF_TABLE;

float bits_to_float(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

float half_to_float(uint16_t half)
{
    // For 1.0 the half is 0x3C00 and the index 15, so the sum is 0x1FC00 and the shifted pattern
    // 0x3F800000.
    const uint32_t sum = HALF_TABLE.bias[half >> 10] + half;
    if ((sum & 0x80000000u) == 0) {
        return bits_to_float(sum << 13);
    }
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000) << 16;
    const uint32_t exponent = (half >> 10) & 0x1F;
    const uint32_t mantissa = half & 0x3FF;
    if (exponent == 0x1F) {
        // Setting the top mantissa bit makes a NaN quiet: 0x7C01 becomes 0x7FC02000, while
        // infinity, 0x7C00, becomes 0x7F800000.
        const uint32_t quiet = mantissa != 0 ? 0x400000u : 0;
        return bits_to_float(sign | 0x7F800000u | quiet | (mantissa << 13));
    }
    // Zero or subnormal: mantissa × 2^-24, exact in binary32.
    const float magnitude = static_cast<float>(mantissa) * bits_to_float(0x33800000u);
    // Negating a zero magnitude gives -0.0, so 0x8000 keeps its sign.
    return sign != 0 ? -magnitude : magnitude;
}

template <typename T>
T read_value(const void* value)
{
    T v;
    // The copy lets a constant sit at any alignment in the binary.
    memcpy(&v, value, sizeof(T));
    return v;
}

}  // namespace

const cmpbe_chunk_CMMN* cpom_stage_chunk(const cmpbe_chunk_DBS2* root, uint32_t stage)
{
    if (root == nullptr) {
        return nullptr;
    }
    switch (stage) {
    case CPOM_STAGE_COMPUTE:
        return root->compute != nullptr ? &root->compute->common : nullptr;
    case CPOM_STAGE_VERTEX:
        // The vertex record holds a pointer to its common part, which may itself be null; compute,
        // tessellation and fragment embed theirs.
        return root->vertex != nullptr ? root->vertex->common : nullptr;
    case CPOM_STAGE_TESS_CONTROL:
        return root->tess_control != nullptr ? &root->tess_control->common : nullptr;
    case CPOM_STAGE_TESS_EVAL:
        return root->tess_eval != nullptr ? &root->tess_eval->common : nullptr;
    case CPOM_STAGE_GEOMETRY:
        return root->geometry != nullptr ? reinterpret_cast<const cmpbe_chunk_CMMN*>(root->geometry->parts[0])
                                         : nullptr;
    case CPOM_STAGE_FRAGMENT:
        return root->fragment != nullptr ? &root->fragment->common : nullptr;
    default:
        return nullptr;
    }
}

uint32_t cpom_variant_index(uint32_t flags)
{
    // Compares the whole value, so a combination of flags falls through to 0.
    switch (flags) {
    case CPOM_VARIANT_VERTEX_AUX:
        return 4;
    case CPOM_VARIANT_VERTEX_XFB:
        return 2;
    case CPOM_VARIANT_VERTEX_BINNING:
        return 1;
    case CPOM_VARIANT_VERTEX_RENDER_B:
        return 3;
    default:
        return 0;
    }
}

uint32_t cpom_variant_flags_of(uint32_t n)
{
    static constexpr uint32_t FLAGS[] = {CPOM_VARIANT_VERTEX_BINNING, CPOM_VARIANT_VERTEX_XFB,
                                         CPOM_VARIANT_VERTEX_RENDER_B, CPOM_VARIANT_VERTEX_AUX};
    // The table order mirrors cpom_variant_index: 3 gives CPOM_VARIANT_VERTEX_RENDER_B, which maps
    // back to 3.
    return n >= 1 && n <= 4 ? FLAGS[n - 1] : CPOM_VARIANT_VERTEX_RENDER;
}

float cpom_constant_to_float(const void* value, uint32_t type, uint32_t width)
{
    if (value == nullptr) {
        return 0.0f;
    }
    switch (type) {
    case CPOM_CONSTANT_FLOAT:
        if (width == CPOM_WIDTH_16) {
            return half_to_float(read_value<uint16_t>(value));
        }
        return width == CPOM_WIDTH_32 ? read_value<float>(value) : 0.0f;
    case CPOM_CONSTANT_SIGNED:
        switch (width) {
        case CPOM_WIDTH_8:
            return static_cast<float>(read_value<int8_t>(value));
        case CPOM_WIDTH_16:
            return static_cast<float>(read_value<int16_t>(value));
        case CPOM_WIDTH_32:
        case CPOM_WIDTH_64:
            return static_cast<float>(read_value<int32_t>(value));  // little-endian: the low 32 bits
        default:
            return 0.0f;
        }
    case CPOM_CONSTANT_UNSIGNED:
        switch (width) {
        case CPOM_WIDTH_8:
            return static_cast<float>(read_value<uint8_t>(value));
        case CPOM_WIDTH_16:
            return static_cast<float>(read_value<uint16_t>(value));
        case CPOM_WIDTH_32:
        case CPOM_WIDTH_64:
            return static_cast<float>(read_value<uint32_t>(value));
        default:
            return 0.0f;
        }
    case CPOM_CONSTANT_BOOLEAN:
        switch (width) {
        case CPOM_WIDTH_8:
            return read_value<uint8_t>(value) != 0 ? 1.0f : 0.0f;
        case CPOM_WIDTH_16:
            return read_value<uint16_t>(value) != 0 ? 1.0f : 0.0f;
        case CPOM_WIDTH_32:
            return read_value<uint32_t>(value) != 0 ? 1.0f : 0.0f;
        // Tested over all 64 bits, unlike the integers above: 0x100000000 is true here but 0.0f as
        // an integer.
        case CPOM_WIDTH_64:
            return read_value<uint64_t>(value) != 0 ? 1.0f : 0.0f;
        default:
            return 0.0f;
        }
    default:
        return 0.0f;
    }
}
