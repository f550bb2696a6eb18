// Vertex fetch records of the pipeline-state object: the vertex input
// buffer descriptor (one 64-bit record per fetched attribute), the
// per-slot target-size word and the per-slot vertex-buffer mapping word.
// A slot index 0-15 is the common key of the three.
#ifndef UMD_DESC_VIB_H
#define UMD_DESC_VIB_H

#include <cstdint>

#include "umd/desc/desc_setters.h"
#include "umd/desc/payload_encoder.h"

// Fetch format codes; families run UNORM, SNORM, USCALED, SSCALED, UINT,
// SINT, SFLOAT.  Only the codes the driver names itself are listed.
enum GpuVibFormat : uint32_t {
    GPU_VIB_FORMAT_NONE = 0,
    GPU_VIB_FORMAT_R16_UINT = 34,
    GPU_VIB_FORMAT_R16_SINT = 35,
    GPU_VIB_FORMAT_R16_SFLOAT = 36,
    GPU_VIB_FORMAT_R32_UINT = 62,
    GPU_VIB_FORMAT_R32_SINT = 63,
    GPU_VIB_FORMAT_R32_SFLOAT = 64,
    GPU_VIB_FORMAT_R32G32_SFLOAT = 72,
    GPU_VIB_FORMAT_R32G32B32_SFLOAT = 80,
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
