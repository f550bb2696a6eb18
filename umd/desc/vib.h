// Vertex fetch records of the pipeline-state object: the vertex input
// buffer descriptor (one 64-bit record per fetched attribute), the
// per-slot target-size word and the per-slot vertex-buffer mapping word.
// A slot index 0-15 is the common key of the three.
#ifndef UMD_DESC_VIB_H
#define UMD_DESC_VIB_H

#include <cstdint>

#include "umd/desc/desc_setters.h"
#include "umd/desc/payload_encoder.h"

// Fetch format codes, in families of one component layout in the order
// UNORM, SNORM, USCALED, SSCALED, UINT, SINT, SFLOAT.  The B8G8R8A8 and
// packed A8B8G8R8 layouts fetch with the R8G8B8A8 codes and A2B10G10R10
// with the A2R10G10B10 ones.  The 32-bit scaled codes are reached only
// through the integer/scaled swap: no Vulkan format maps to them.
enum GpuVibFormat : uint32_t {
    GPU_VIB_FORMAT_NONE = 0,
    GPU_VIB_FORMAT_R8_UNORM = 1,
    GPU_VIB_FORMAT_R8_SNORM = 2,
    GPU_VIB_FORMAT_R8_USCALED = 3,
    GPU_VIB_FORMAT_R8_SSCALED = 4,
    GPU_VIB_FORMAT_R8_UINT = 5,
    GPU_VIB_FORMAT_R8_SINT = 6,
    GPU_VIB_FORMAT_R8G8_UNORM = 7,
    GPU_VIB_FORMAT_R8G8_SNORM = 8,
    GPU_VIB_FORMAT_R8G8_USCALED = 9,
    GPU_VIB_FORMAT_R8G8_SSCALED = 10,
    GPU_VIB_FORMAT_R8G8_UINT = 11,
    GPU_VIB_FORMAT_R8G8_SINT = 12,
    GPU_VIB_FORMAT_R8G8B8_UNORM = 13,
    GPU_VIB_FORMAT_R8G8B8_SNORM = 14,
    GPU_VIB_FORMAT_R8G8B8_USCALED = 15,
    GPU_VIB_FORMAT_R8G8B8_SSCALED = 16,
    GPU_VIB_FORMAT_R8G8B8_UINT = 17,
    GPU_VIB_FORMAT_R8G8B8_SINT = 18,
    GPU_VIB_FORMAT_R8G8B8A8_UNORM = 19,
    GPU_VIB_FORMAT_R8G8B8A8_SNORM = 20,
    GPU_VIB_FORMAT_R8G8B8A8_USCALED = 21,
    GPU_VIB_FORMAT_R8G8B8A8_SSCALED = 22,
    GPU_VIB_FORMAT_R8G8B8A8_UINT = 23,
    GPU_VIB_FORMAT_R8G8B8A8_SINT = 24,
    GPU_VIB_FORMAT_A2R10G10B10_UNORM = 26,
    GPU_VIB_FORMAT_A2R10G10B10_SNORM = 27,
    GPU_VIB_FORMAT_A2R10G10B10_USCALED = 28,
    GPU_VIB_FORMAT_A2R10G10B10_SSCALED = 29,
    GPU_VIB_FORMAT_A2R10G10B10_UINT = 91,
    GPU_VIB_FORMAT_A2R10G10B10_SINT = 90,
    GPU_VIB_FORMAT_R16_UNORM = 30,
    GPU_VIB_FORMAT_R16_SNORM = 31,
    GPU_VIB_FORMAT_R16_USCALED = 32,
    GPU_VIB_FORMAT_R16_SSCALED = 33,
    GPU_VIB_FORMAT_R16_UINT = 34,
    GPU_VIB_FORMAT_R16_SINT = 35,
    GPU_VIB_FORMAT_R16_SFLOAT = 36,
    GPU_VIB_FORMAT_R16G16_UNORM = 37,
    GPU_VIB_FORMAT_R16G16_SNORM = 38,
    GPU_VIB_FORMAT_R16G16_USCALED = 39,
    GPU_VIB_FORMAT_R16G16_SSCALED = 40,
    GPU_VIB_FORMAT_R16G16_UINT = 41,
    GPU_VIB_FORMAT_R16G16_SINT = 42,
    GPU_VIB_FORMAT_R16G16_SFLOAT = 43,
    GPU_VIB_FORMAT_R16G16B16_UNORM = 44,
    GPU_VIB_FORMAT_R16G16B16_SNORM = 45,
    GPU_VIB_FORMAT_R16G16B16_USCALED = 46,
    GPU_VIB_FORMAT_R16G16B16_SSCALED = 47,
    GPU_VIB_FORMAT_R16G16B16_UINT = 48,
    GPU_VIB_FORMAT_R16G16B16_SINT = 49,
    GPU_VIB_FORMAT_R16G16B16_SFLOAT = 50,
    GPU_VIB_FORMAT_R16G16B16A16_UNORM = 51,
    GPU_VIB_FORMAT_R16G16B16A16_SNORM = 52,
    GPU_VIB_FORMAT_R16G16B16A16_USCALED = 53,
    GPU_VIB_FORMAT_R16G16B16A16_SSCALED = 54,
    GPU_VIB_FORMAT_R16G16B16A16_UINT = 55,
    GPU_VIB_FORMAT_R16G16B16A16_SINT = 56,
    GPU_VIB_FORMAT_R16G16B16A16_SFLOAT = 57,
    GPU_VIB_FORMAT_R32_USCALED = 60,
    GPU_VIB_FORMAT_R32_SSCALED = 61,
    GPU_VIB_FORMAT_R32_UINT = 62,
    GPU_VIB_FORMAT_R32_SINT = 63,
    GPU_VIB_FORMAT_R32_SFLOAT = 64,
    GPU_VIB_FORMAT_R32G32_USCALED = 68,
    GPU_VIB_FORMAT_R32G32_SSCALED = 69,
    GPU_VIB_FORMAT_R32G32_UINT = 70,
    GPU_VIB_FORMAT_R32G32_SINT = 71,
    GPU_VIB_FORMAT_R32G32_SFLOAT = 72,
    GPU_VIB_FORMAT_R32G32B32_USCALED = 76,
    GPU_VIB_FORMAT_R32G32B32_SSCALED = 77,
    GPU_VIB_FORMAT_R32G32B32_UINT = 78,
    GPU_VIB_FORMAT_R32G32B32_SINT = 79,
    GPU_VIB_FORMAT_R32G32B32_SFLOAT = 80,
    GPU_VIB_FORMAT_R32G32B32A32_USCALED = 84,
    GPU_VIB_FORMAT_R32G32B32A32_SSCALED = 85,
    GPU_VIB_FORMAT_R32G32B32A32_UINT = 86,
    GPU_VIB_FORMAT_R32G32B32A32_SINT = 87,
    GPU_VIB_FORMAT_R32G32B32A32_SFLOAT = 88,
    GPU_VIB_FORMAT_B10G11R11_UFLOAT = 92,
    // An internal pass that finds no fitting code.
    GPU_VIB_FORMAT_UNKNOWN = 121,
};
// 1: the next slot reads the same binding right behind this attribute.
enum GpuVibConsecutive : uint32_t {};

namespace DescLayout::Vib {
using Stride = Field<0, 12>;
using Offset = Field<12, 12>;
using Format = Field<24, 7, 7, GpuVibFormat>;
using Consecutive = Field<31, 1, 1, GpuVibConsecutive>;
using Divisor = Field<32, 32>;

// Written packed, never field by field: the whole record, the low word
// (the divisor kept), or the stride alone (draw-time dynamic stride).
using Record = Core::MergeDesc<Stride, Offset, Format, Consecutive, Divisor>;
using LowWord = Core::MergeDesc<Stride, Offset, Format, Consecutive>;
using StrideOnly = Core::MergeDesc<Stride>;

constexpr unsigned BITS = 64;
inline constexpr FieldRow kFields[] = {
    Row<Stride>("Stride"), Row<Offset>("Offset"),   Row<Format>("Format"),
    Row<Consecutive>("Consecutive"), Row<Divisor>("Divisor"),
};
}  // namespace DescLayout::Vib

// The code a reconciled input takes instead: USCALED and UINT, SSCALED and
// SINT of one family swap; every other code below 92 maps to itself.
// Codes from 92 up are returned unchanged.
constexpr GpuVibFormat GpuVibSwapIntegerScaled(GpuVibFormat code)
{
    constexpr uint8_t PAIRS[][2] = {
        {3, 5},   {4, 6},   {9, 11},  {10, 12}, {15, 17}, {16, 18}, {21, 23}, {22, 24}, {28, 91},
        {29, 90}, {32, 34}, {33, 35}, {39, 41}, {40, 42}, {46, 48}, {47, 49}, {53, 55}, {54, 56},
        {60, 62}, {61, 63}, {68, 70}, {69, 71}, {76, 78}, {77, 79}, {84, 86}, {85, 87},
    };
    for (const auto& pair : PAIRS) {
        if (code == pair[0]) {
            return static_cast<GpuVibFormat>(pair[1]);
        }
        if (code == pair[1]) {
            return static_cast<GpuVibFormat>(pair[0]);
        }
    }
    return code;
}

// Fetch format of an output the geometry stage wrote: base type 1 float,
// 2 signed, 3 unsigned; 1-4 components; precision 2 for 32 bits, 1 for 16.
// Anything else has no code.
constexpr GpuVibFormat GpuVibGeometryOutputFormat(uint32_t baseType, uint32_t components, uint32_t precision)
{
    // Rows float, signed, unsigned; columns 1-4 components.
    constexpr uint8_t BITS32[3][4] = {{64, 72, 80, 88}, {63, 71, 79, 87}, {62, 70, 78, 86}};
    constexpr uint8_t BITS16[3][4] = {{36, 43, 50, 57}, {35, 42, 49, 56}, {34, 41, 48, 55}};
    if (baseType < 1 || baseType > 3 || components < 1 || components > 4 || (precision != 1 && precision != 2)) {
        return GPU_VIB_FORMAT_UNKNOWN;
    }
    const auto& table = precision == 2 ? BITS32 : BITS16;
    return static_cast<GpuVibFormat>(table[baseType - 1][components - 1]);
}

// Fetch format of a tessellation-evaluation output of 1-4 32-bit
// components: a single component is the integer primitive ID, wider ones
// are floats; every other count falls back to one unsigned component.
constexpr GpuVibFormat GpuVibTessOutputFormat(uint32_t components)
{
    switch (components) {
        case 2:
            return GPU_VIB_FORMAT_R32G32_SFLOAT;
        case 3:
            return GPU_VIB_FORMAT_R32G32B32_SFLOAT;
        case 4:
            return GPU_VIB_FORMAT_R32G32B32A32_SFLOAT;
        default:
            return GPU_VIB_FORMAT_R32_UINT;
    }
}

// Sixteen 2-bit fields: the component count (1-4) of the shader input that
// slot i feeds, stored minus one.
namespace DescLayout::Vts {
template <unsigned I>
using VibTargetSize = Field<2 * I, 2, 2, unsigned int, Conv::MinusOne>;
constexpr unsigned BITS = 32;
}  // namespace DescLayout::Vts

// Sixteen 4-bit fields: the vertex-buffer binding that slot i reads.
namespace DescLayout::Vbm {
template <unsigned I>
using VibVb = Field<4 * I, 4>;
constexpr unsigned BITS = 64;
}  // namespace DescLayout::Vbm

#define KREL_VTS_VBM_SETTERS(I)                                                                   \
    KREL_DESC_ENCODE(GpuVtsSetVib##I##TargetSizeEncode, DescLayout::Vts::VibTargetSize<I>, unsigned int) \
    KREL_DESC_ENCODE(GpuVbmSetVib##I##VbEncode, DescLayout::Vbm::VibVb<I>, unsigned int)
KREL_VTS_VBM_SETTERS(0)
KREL_VTS_VBM_SETTERS(1)
KREL_VTS_VBM_SETTERS(2)
KREL_VTS_VBM_SETTERS(3)
KREL_VTS_VBM_SETTERS(4)
KREL_VTS_VBM_SETTERS(5)
KREL_VTS_VBM_SETTERS(6)
KREL_VTS_VBM_SETTERS(7)
KREL_VTS_VBM_SETTERS(8)
KREL_VTS_VBM_SETTERS(9)
KREL_VTS_VBM_SETTERS(10)
KREL_VTS_VBM_SETTERS(11)
KREL_VTS_VBM_SETTERS(12)
KREL_VTS_VBM_SETTERS(13)
KREL_VTS_VBM_SETTERS(14)
KREL_VTS_VBM_SETTERS(15)
#undef KREL_VTS_VBM_SETTERS

namespace Core {

using VibScratchEncoder = PayloadEncoder<2, CommandPayloads>;
using VibSlotSetter = void (*)(VibScratchEncoder&, unsigned int, unsigned int);

namespace VibDetail {
#define KREL_VIB_SLOT_ROW(P, S) &P##0##S<VibScratchEncoder>, &P##1##S<VibScratchEncoder>, \
    &P##2##S<VibScratchEncoder>, &P##3##S<VibScratchEncoder>, &P##4##S<VibScratchEncoder>, \
    &P##5##S<VibScratchEncoder>, &P##6##S<VibScratchEncoder>, &P##7##S<VibScratchEncoder>, \
    &P##8##S<VibScratchEncoder>, &P##9##S<VibScratchEncoder>, &P##10##S<VibScratchEncoder>, \
    &P##11##S<VibScratchEncoder>, &P##12##S<VibScratchEncoder>, &P##13##S<VibScratchEncoder>, \
    &P##14##S<VibScratchEncoder>, &P##15##S<VibScratchEncoder>
inline constexpr VibSlotSetter kVtsSetters[16] = {KREL_VIB_SLOT_ROW(GpuVtsSetVib, TargetSizeEncode)};
inline constexpr VibSlotSetter kVbmSetters[16] = {KREL_VIB_SLOT_ROW(GpuVbmSetVib, VbEncode)};
#undef KREL_VIB_SLOT_ROW
}  // namespace VibDetail

// The slot index must be below 16: callers number at most 16 slots.
inline void SetVts(VibScratchEncoder& encoder, unsigned int index, unsigned int value, unsigned int base)
{
    VibDetail::kVtsSetters[index](encoder, value, base);
}

inline void SetVbm(VibScratchEncoder& encoder, unsigned int index, unsigned int value, unsigned int base)
{
    VibDetail::kVbmSetters[index](encoder, value, base);
}

}  // namespace Core

#endif
