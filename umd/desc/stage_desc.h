// The shader-stage descriptors of a pipeline-state object that the state
// translators write besides the fragment stage (fsd.h): the binning vertex
// stage (96 bits at Pso bit 1152), the tessellation-control stage (96
// bits at Pso bit 1248, 32 modulo 64) and the rendering vertex stage (64
// bits at Pso bit 3488).
#ifndef UMD_DESC_STAGE_DESC_H
#define UMD_DESC_STAGE_DESC_H

#include <cstdint>

#include "umd/desc/desc_setters.h"
#include "umd/desc/fsd.h"
#include "umd/desc/pso.h"

// One-bit flags and codes of the stage descriptors: 0 off, 1 on.
enum GpuBvsdVsOn : uint32_t {};
// An enum per stage and field, with no named values, makes each code its own type. An integer
// needs an explicit cast to become one, and a GpuVsdInputVid does not convert to a
// GpuBvsdInputVid, so mixing up two stages' setters fails to compile. The fixed uint32_t base lets
// the type hold any 32-bit value; the width limit comes from the field, not from the enum.
enum GpuBvsdInputVid : uint32_t {};
enum GpuBvsdInputIid : uint32_t {};
enum GpuBvsdOutputPointSize : uint32_t {};
// Sits at bit 15 of the binning descriptor. The rendering and additional vertex descriptors use
// bit 15 for InputDrawId, so a packed low word must not be copied from one layout to the other.
enum GpuBvsdOutputArrayIndex : uint32_t {};
// The flag is bit 16 and the number of distances is a separate field, CullDistanceCount, in bits
// 17 to 20. That count is stored as it is, not minus one, so 0 is a valid value.
enum GpuBvsdOutputCullDistance : uint32_t {};
// Bit 29 here, but bit 15 in the rendering and additional vertex descriptors.
enum GpuBvsdInputDrawId : uint32_t {};
// One bit wide in a two-bit slot: the value is bit 30, and a write also clears bit 31.
enum GpuBvsdOutputIntermediateData : uint32_t {};
// Not a flag: a four-bit code, 0 to 15, in bits 60 to 63. It directly follows IbCount (bits 52 to
// 59), which is why IbCountAndLevel can write both together as one 12-bit group.
enum GpuBvsdDynamicProgramControlLevel : uint32_t {};
enum GpuVsdVsOn : uint32_t {};
enum GpuVsdInputVid : uint32_t {};
enum GpuVsdInputIid : uint32_t {};
// Bit 14, as in the binning descriptor. The array index, cull distance and multi-view fields that
// follow it there have no counterpart in this layout.
enum GpuVsdOutputPointSize : uint32_t {};
enum GpuVsdInputDrawId : uint32_t {};
// The same four-bit code as in the binning stage, but in bits 28 to 31, because this descriptor is
// one word shorter and keeps its Pc in bits 32 to 63.
enum GpuVsdDynamicProgramControlLevel : uint32_t {};
enum GpuTcsdTcsOn : uint32_t {};
// Bit 1 in this descriptor, but bit 2 in the tessellation evaluation descriptor, where TesMode
// takes bit 1.
enum GpuTcsdInputPid : uint32_t {};
// Bit 23, directly above PatchConstSize (bits 18 to 22). Bit 24 has no field, and NumIcps starts
// at bit 25.
enum GpuTcsdTcsMode : uint32_t {};
enum GpuTcsdDynamicProgramControlLevel : uint32_t {};

namespace DescLayout::Bvsd {
using VsOn = Field<0, 1, 1, GpuBvsdVsOn>;
using InputVid = Field<1, 1, 1, GpuBvsdInputVid>;
using InputIid = Field<2, 1, 1, GpuBvsdInputIid>;
using TotalSize = Field<3, 6, 6, unsigned int, Conv::MinusOne>;
using OutputSize = Field<9, 5, 5, unsigned int, Conv::MinusOne>;
using OutputPointSize = Field<14, 1, 1, GpuBvsdOutputPointSize>;
using OutputArrayIndex = Field<15, 1, 1, GpuBvsdOutputArrayIndex>;
using OutputCullDistance = Field<16, 1, 1, GpuBvsdOutputCullDistance>;
using CullDistanceCount = Field<17, 4>;
using MultiViewMask = Field<21, 6>;
using InputDrawId = Field<29, 1, 1, GpuBvsdInputDrawId>;
using OutputIntermediateData = Field<30, 1, 2, GpuBvsdOutputIntermediateData>;
using IbCount = Field<52, 8>;
using DynamicProgramControlLevel = Field<60, 4, 4, GpuBvsdDynamicProgramControlLevel>;
using Pc = Field<64, 32>;

// Field offsets count from the start of the descriptor, so this base has to be added to reach a
// bit of the descriptor state. For example, Pc is descriptor bit 64, which is Pso bit 1152 + 64 =
// 1216.
constexpr unsigned STATE_BASE_BIT = Pso::STATE_BASE_BIT + Pso::Bvsd::offset;
// One row per field of this layout; a field added above needs its row here too. Sizes are held
// minus one: VsOn 1, InputVid 1, TotalSize 8 and OutputSize 4 give 1 + 2 + (7 << 3) + (3 << 9) =
// 0x63B in the low word. A size of 0 therefore has no encoding. Bits 27, 28 and 32 to 51 have no
// field.
inline constexpr FieldRow kFields[] = {
    Row<VsOn>("VsOn"), Row<InputVid>("InputVid"), Row<InputIid>("InputIid"), Row<TotalSize>("TotalSize"),
    Row<OutputSize>("OutputSize"), Row<OutputPointSize>("OutputPointSize"),
    Row<OutputArrayIndex>("OutputArrayIndex"), Row<OutputCullDistance>("OutputCullDistance"),
    Row<CullDistanceCount>("CullDistanceCount"), Row<MultiViewMask>("MultiViewMask"),
    Row<InputDrawId>("InputDrawId"), Row<OutputIntermediateData>("OutputIntermediateData"),
    Row<IbCount>("IbCount"), Row<DynamicProgramControlLevel>("DynamicProgramControlLevel"), Row<Pc>("Pc"),
};
}  // namespace DescLayout::Bvsd

// The rendering vertex stage (64 bits at Pso bit 3488).
namespace DescLayout::Vsd {
using VsOn = Field<0, 1, 1, GpuVsdVsOn>;
using InputVid = Field<1, 1, 1, GpuVsdInputVid>;
using InputIid = Field<2, 1, 1, GpuVsdInputIid>;
using TotalSize = Field<3, 6, 6, unsigned int, Conv::MinusOne>;
using OutputSize = Field<9, 5, 5, unsigned int, Conv::MinusOne>;
using OutputPointSize = Field<14, 1, 1, GpuVsdOutputPointSize>;
using InputDrawId = Field<15, 1, 1, GpuVsdInputDrawId>;
using IbCount = Field<20, 8>;
using DynamicProgramControlLevel = Field<28, 4, 4, GpuVsdDynamicProgramControlLevel>;
using Pc = Field<32, 32>;

// Pso bit 3488 is 32 modulo 64, so the two words of this descriptor lie in different 64-bit units
// of the Pso: Pc starts the next one, at Pso bit 3520. The descriptor ends at bit 3552, where the
// frame compute stage begins.
constexpr unsigned STATE_BASE_BIT = Pso::STATE_BASE_BIT + Pso::Vsd::offset;
// TotalSize covers 1 to 64 (stored 0 to 63) and OutputSize 1 to 32 (stored 0 to 31), while IbCount
// is stored unchanged and may be 0. Bits 16 to 19 have no field.
inline constexpr FieldRow kFields[] = {
    Row<VsOn>("VsOn"), Row<InputVid>("InputVid"), Row<InputIid>("InputIid"), Row<TotalSize>("TotalSize"),
    Row<OutputSize>("OutputSize"), Row<OutputPointSize>("OutputPointSize"), Row<InputDrawId>("InputDrawId"),
    Row<IbCount>("IbCount"), Row<DynamicProgramControlLevel>("DynamicProgramControlLevel"), Row<Pc>("Pc"),
};
}  // namespace DescLayout::Vsd

// The additional vertex program's descriptor (64 bits of a 96-bit slot at
// Pso bit 1440); its inputs follow the binning program's in the binning
// vertex-input array.
enum GpuAvsdVsOn : uint32_t {};
// Bits 0 to 2 match the other two vertex descriptors. They are contiguous, so the Enables group
// writes VsOn, InputVid and InputIid in one go.
enum GpuAvsdInputVid : uint32_t {};
enum GpuAvsdInputIid : uint32_t {};
// Bit 15, as in the rendering vertex stage. It is not next to the other input flags, hence its own
// group, InputDrawIdGroup, beside Enables.
enum GpuAvsdInputDrawId : uint32_t {};
enum GpuAvsdDynamicProgramControlLevel : uint32_t {};

namespace DescLayout::Avsd {
using VsOn = Field<0, 1, 1, GpuAvsdVsOn>;
using InputVid = Field<1, 1, 1, GpuAvsdInputVid>;
using InputIid = Field<2, 1, 1, GpuAvsdInputIid>;
using TotalSize = Field<3, 6, 6, unsigned int, Conv::MinusOne>;
using OutputSize = Field<9, 5, 5, unsigned int, Conv::MinusOne>;
using InputDrawId = Field<15, 1, 1, GpuAvsdInputDrawId>;
using IbCount = Field<20, 8>;
using DynamicProgramControlLevel = Field<28, 4, 4, GpuAvsdDynamicProgramControlLevel>;
using Pc = Field<32, 32>;

// The slot starts where the tessellation evaluation descriptor ends (1344 + 96 = 1440) and runs to
// bit 1536, where the tessellator word begins. The fields fill only the first 64 of its 96 bits.
constexpr unsigned STATE_BASE_BIT = Pso::STATE_BASE_BIT + Pso::Avsd::offset;
// The layout is that of the rendering vertex stage without OutputPointSize: bit 14 has no field
// here, and the later fields keep their positions instead of moving down.
inline constexpr FieldRow kFields[] = {
    Row<VsOn>("VsOn"), Row<InputVid>("InputVid"), Row<InputIid>("InputIid"), Row<TotalSize>("TotalSize"),
    Row<OutputSize>("OutputSize"), Row<InputDrawId>("InputDrawId"), Row<IbCount>("IbCount"),
    Row<DynamicProgramControlLevel>("DynamicProgramControlLevel"), Row<Pc>("Pc"),
};
}  // namespace DescLayout::Avsd

namespace DescLayout::Tcsd {
using TcsOn = Field<0, 1, 1, GpuTcsdTcsOn>;
using InputPid = Field<1, 1, 1, GpuTcsdInputPid>;
using TotalSize = Field<2, 6, 6, unsigned int, Conv::MinusOne>;
using OcpSize = Field<8, 5, 5, unsigned int, Conv::MinusOne>;
using NumOcps = Field<13, 5, 5, unsigned int, Conv::MinusOne>;
using PatchConstSize = Field<18, 5, 5, unsigned int, Conv::MinusOne>;
using TcsMode = Field<23, 1, 1, GpuTcsdTcsMode>;
using NumIcps = Field<25, 5, 7, unsigned int, Conv::MinusOne>;
using IbCount = Field<52, 8>;
using DynamicProgramControlLevel = Field<60, 4, 4, GpuTcsdDynamicProgramControlLevel>;
using Pc = Field<64, 32>;

// Three 32-bit words: the flags and sizes, then IbCount and the control level in the upper 12 bits
// of the second word, then Pc. Bits 32 to 51 have no field.
constexpr unsigned BITS = 96;
// Follows the binning vertex stage directly (1152 + 96 = 1248) and ends at bit 1344, where the
// evaluation stage starts. Changing the size of one of these descriptors would make it overlap its
// neighbour or leave a gap.
constexpr unsigned STATE_BASE_BIT = Pso::STATE_BASE_BIT + Pso::Tcsd::offset;
// All five sizes and counts with a minus-one conversion take the real number. With TcsOn 1,
// TotalSize 4, OcpSize 2, NumOcps 3, PatchConstSize 1 and NumIcps 3, the low word is 1 + (3 << 2)
// + (1 << 8) + (2 << 13) + (2 << 25) = 0x0400410D. PatchConstSize 1 is stored as 0, so the field
// cannot express an empty size. NumIcps has five value bits in a seven-bit slot, so writing it
// also clears bits 30 and 31.
inline constexpr FieldRow kFields[] = {
    Row<TcsOn>("TcsOn"), Row<InputPid>("InputPid"), Row<TotalSize>("TotalSize"), Row<OcpSize>("OcpSize"),
    Row<NumOcps>("NumOcps"), Row<PatchConstSize>("PatchConstSize"), Row<TcsMode>("TcsMode"),
    Row<NumIcps>("NumIcps"), Row<IbCount>("IbCount"),
    Row<DynamicProgramControlLevel>("DynamicProgramControlLevel"), Row<Pc>("Pc"),
};
}  // namespace DescLayout::Tcsd

// The tessellation evaluation stage (96 bits at Pso bit 1344).
enum GpuTesdTesOn : uint32_t {};
enum GpuTesdTesMode : uint32_t {};
enum GpuTesdInputPid : uint32_t {};
// Bit 4; bit 3 between it and InputPid has no field.
enum GpuTesdTessCoordDimension : uint32_t {};
// Bit 17, one higher than in the binning vertex stage, with its count in bits 18 to 21. Bit 16 has
// no field here.
enum GpuTesdOutputCullDistance : uint32_t {};
// The value is bit 22; its slot is two bits wide, so a write also clears bit 23.
enum GpuTesdOutputPointSize : uint32_t {};
enum GpuTesdDynamicProgramControlLevel : uint32_t {};

namespace DescLayout::Tesd {
using TesOn = Field<0, 1, 1, GpuTesdTesOn>;
using TesMode = Field<1, 1, 1, GpuTesdTesMode>;
using InputPid = Field<2, 1, 1, GpuTesdInputPid>;
using TessCoordDimension = Field<4, 1, 1, GpuTesdTessCoordDimension>;
using TotalSize = Field<5, 6, 6, unsigned int, Conv::MinusOne>;
using OutputSize = Field<11, 5, 5, unsigned int, Conv::MinusOne>;
using OutputCullDistance = Field<17, 1, 1, GpuTesdOutputCullDistance>;
using CullDistanceCount = Field<18, 4>;
using OutputPointSize = Field<22, 1, 2, GpuTesdOutputPointSize>;
using IbCount = Field<52, 8>;
using DynamicProgramControlLevel = Field<60, 4, 4, GpuTesdDynamicProgramControlLevel>;
using Pc = Field<64, 32>;

constexpr unsigned BITS = 96;
// Pso bit 1344 is a multiple of 64, unlike the control stage's 1248, so the first two words here
// share one 64-bit unit of the Pso and Pc begins the next.
constexpr unsigned STATE_BASE_BIT = Pso::STATE_BASE_BIT + Pso::Tesd::offset;
// TotalSize starts at bit 5 here, against bit 3 in the vertex stages and bit 2 in the control
// stage, so a packed size cannot be reused between stages without shifting it again.
inline constexpr FieldRow kFields[] = {
    Row<TesOn>("TesOn"), Row<TesMode>("TesMode"), Row<InputPid>("InputPid"),
    Row<TessCoordDimension>("TessCoordDimension"), Row<TotalSize>("TotalSize"), Row<OutputSize>("OutputSize"),
    Row<OutputCullDistance>("OutputCullDistance"), Row<CullDistanceCount>("CullDistanceCount"),
    Row<OutputPointSize>("OutputPointSize"), Row<IbCount>("IbCount"),
    Row<DynamicProgramControlLevel>("DynamicProgramControlLevel"), Row<Pc>("Pc"),
};
}  // namespace DescLayout::Tesd

// The fixed-function tessellator (32 bits at Pso bit 1536).  Its domain
// codes: 2 isolines, 1 quads, 0 triangles; its spacing codes: 0 equal, 1
// fractional even, 2 fractional odd.
enum GpuTessTessOn : uint32_t {};
// Two bits wide, so code 3 would fit but is not one of the three domains listed above.
enum GpuTessPatchTopology : uint32_t {};
enum GpuTessVertexOrder : uint32_t {};
enum GpuTessPointMode : uint32_t {};
// Also two bits with three listed codes, 0 to 2.
enum GpuTessSpacing : uint32_t {};
namespace DescLayout::Tess {
using TessOn = Field<0, 1, 1, GpuTessTessOn>;
using PatchTopology = Field<1, 2, 2, GpuTessPatchTopology>;
using VertexOrder = Field<3, 1, 1, GpuTessVertexOrder>;
using PointMode = Field<4, 1, 1, GpuTessPointMode>;
using Spacing = Field<5, 2, 2, GpuTessSpacing>;
// Patches handled together: a value of 1 to 32 in a nine-bit slot.
using PatchNum = Field<7, 5, 9, unsigned int, Conv::MinusOne>;

constexpr unsigned BITS = 32;
// Directly after the additional vertex program's 96-bit slot: 1440 + 96 = 1536.
constexpr unsigned STATE_BASE_BIT = Pso::STATE_BASE_BIT + Pso::Tess::offset;
// Quads (1) with fractional odd spacing (2), 32 patches and the stage on give 1 + (1 << 1) + (2 <<
// 5) + (31 << 7) = 0xFC3. The PatchNum slot ends at bit 15, so its write clears bits 12 to 15; the
// upper half of the word has no field.
inline constexpr FieldRow kFields[] = {
    Row<TessOn>("TessOn"), Row<PatchTopology>("PatchTopology"), Row<VertexOrder>("VertexOrder"),
    Row<PointMode>("PointMode"), Row<Spacing>("Spacing"), Row<PatchNum>("PatchNum"),
};
}  // namespace DescLayout::Tess

// The frame compute stage of subpass shading (64 bits at Pso bit 3552).
enum GpuFcsdFcsOn : uint32_t {};
enum GpuFcsdSimdMode : uint32_t {};
// Bit 8, separate from the size code in bit 9. The separate bit matters because code 0 is itself a
// size (first dimension 8), so a zero there does not mean that no size was given.
enum GpuFcsdEnableFcsWorkGroupSize : uint32_t {};
enum GpuFcsdFcsWorkGroupSize : uint32_t {};
// A single bit, bit 10, in a six-bit slot: a write also clears bits 11 to 15.
enum GpuFcsdSubtileMask : uint32_t {};
enum GpuFcsdDynamicProgramControlLevel : uint32_t {};

namespace DescLayout::Fcsd {
using FcsOn = Field<0, 1, 1, GpuFcsdFcsOn>;
using SimdMode = Field<1, 1, 1, GpuFcsdSimdMode>;
using TotalSize = Field<2, 6, 6, unsigned int, Conv::MinusOne>;
using EnableFcsWorkGroupSize = Field<8, 1, 1, GpuFcsdEnableFcsWorkGroupSize>;
// 0: the work group's first dimension is 8.
using FcsWorkGroupSize = Field<9, 1, 1, GpuFcsdFcsWorkGroupSize>;
using SubtileMask = Field<10, 1, 6, GpuFcsdSubtileMask>;
using IbCount = Field<20, 8>;
using DynamicProgramControlLevel = Field<28, 4, 4, GpuFcsdDynamicProgramControlLevel>;
using Pc = Field<32, 32, 32, unsigned long, Conv::LowBits>;

// Directly after the rendering vertex stage (3488 + 64 = 3552), and likewise 32 modulo 64, so Pc
// falls in the next 64-bit unit.
constexpr unsigned STATE_BASE_BIT = Pso::STATE_BASE_BIT + Pso::Fcsd::offset;
// Unlike in the other stages, Pc takes an unsigned long and goes through the LowBits conversion
// into its 32-bit slot. TotalSize starts at bit 2, since only FcsOn and SimdMode come before it.
inline constexpr FieldRow kFields[] = {
    Row<FcsOn>("FcsOn"), Row<SimdMode>("SimdMode"), Row<TotalSize>("TotalSize"),
    Row<EnableFcsWorkGroupSize>("EnableFcsWorkGroupSize"), Row<FcsWorkGroupSize>("FcsWorkGroupSize"),
    Row<SubtileMask>("SubtileMask"), Row<IbCount>("IbCount"),
    Row<DynamicProgramControlLevel>("DynamicProgramControlLevel"), Row<Pc>("Pc"),
};
}  // namespace DescLayout::Fcsd

// The groups in which the vertex stage writes the vertex descriptors: one
// SetDesc each, at the first member's bit.
namespace DescLayout::Bvsd {
using VsOnGroup = Core::MergeDesc<VsOn>;
using TotalSizeGroup = Core::MergeDesc<TotalSize>;
using IbCountAndLevel = Core::MergeDesc<IbCount, DynamicProgramControlLevel>;
using PcGroup = Core::MergeDesc<Pc>;
using InputEnables = Core::MergeDesc<InputVid, InputIid>;
using OutputEnables = Core::MergeDesc<OutputPointSize, OutputArrayIndex, OutputCullDistance, CullDistanceCount,
                                      MultiViewMask, InputDrawId, OutputIntermediateData>;
using OutputSizeGroup = Core::MergeDesc<OutputSize>;
using MultiViewMaskGroup = Core::MergeDesc<MultiViewMask>;
}  // namespace DescLayout::Bvsd

namespace DescLayout::Vsd {
using VsOnGroup = Core::MergeDesc<VsOn>;
using TotalSizeGroup = Core::MergeDesc<TotalSize>;
using IbCountAndLevel = Core::MergeDesc<IbCount, DynamicProgramControlLevel>;
using InputEnables = Core::MergeDesc<InputVid, InputIid>;
using OutputEnables = Core::MergeDesc<OutputPointSize, InputDrawId>;
}  // namespace DescLayout::Vsd

namespace DescLayout::Avsd {
using Enables = Core::MergeDesc<VsOn, InputVid, InputIid>;
using InputDrawIdGroup = Core::MergeDesc<InputDrawId>;
}  // namespace DescLayout::Avsd

// D serves both as part of the function name and as the namespace under DescLayout, so the two
// must be spelled alike: (Bvsd, VsOn, GpuBvsdVsOn) defines GpuBvsdSetVsOnEncode for
// DescLayout::Bvsd::VsOn. T repeats the value type given in the field's alias and has to be kept
// in step with it.
#define KREL_STAGE_DESC_ENCODE(D, F, T) KREL_DESC_ENCODE(Gpu##D##Set##F##Encode, DescLayout::D::F, T)
// One setter per field, for writing it on its own; the merged groups above cover fields written
// together. Callers pass real sizes and counts, since the minus-one conversion belongs to the
// field: subtracting one beforehand would store a value one too small. The frame compute setters
// after this list are spelled out in full but follow the same naming pattern.
KREL_STAGE_DESC_ENCODE(Bvsd, VsOn, GpuBvsdVsOn)
KREL_STAGE_DESC_ENCODE(Bvsd, InputVid, GpuBvsdInputVid)
KREL_STAGE_DESC_ENCODE(Bvsd, InputIid, GpuBvsdInputIid)
KREL_STAGE_DESC_ENCODE(Bvsd, TotalSize, unsigned int)
KREL_STAGE_DESC_ENCODE(Bvsd, OutputSize, unsigned int)
KREL_STAGE_DESC_ENCODE(Bvsd, OutputPointSize, GpuBvsdOutputPointSize)
KREL_STAGE_DESC_ENCODE(Bvsd, OutputArrayIndex, GpuBvsdOutputArrayIndex)
KREL_STAGE_DESC_ENCODE(Bvsd, OutputCullDistance, GpuBvsdOutputCullDistance)
KREL_STAGE_DESC_ENCODE(Bvsd, CullDistanceCount, unsigned int)
KREL_STAGE_DESC_ENCODE(Bvsd, MultiViewMask, unsigned int)
KREL_STAGE_DESC_ENCODE(Bvsd, InputDrawId, GpuBvsdInputDrawId)
KREL_STAGE_DESC_ENCODE(Bvsd, OutputIntermediateData, GpuBvsdOutputIntermediateData)
KREL_STAGE_DESC_ENCODE(Bvsd, IbCount, unsigned int)
KREL_STAGE_DESC_ENCODE(Bvsd, DynamicProgramControlLevel, GpuBvsdDynamicProgramControlLevel)
KREL_STAGE_DESC_ENCODE(Bvsd, Pc, unsigned int)
KREL_STAGE_DESC_ENCODE(Vsd, VsOn, GpuVsdVsOn)
KREL_STAGE_DESC_ENCODE(Vsd, InputVid, GpuVsdInputVid)
KREL_STAGE_DESC_ENCODE(Vsd, InputIid, GpuVsdInputIid)
KREL_STAGE_DESC_ENCODE(Vsd, TotalSize, unsigned int)
KREL_STAGE_DESC_ENCODE(Vsd, OutputSize, unsigned int)
KREL_STAGE_DESC_ENCODE(Vsd, OutputPointSize, GpuVsdOutputPointSize)
KREL_STAGE_DESC_ENCODE(Vsd, InputDrawId, GpuVsdInputDrawId)
KREL_STAGE_DESC_ENCODE(Vsd, IbCount, unsigned int)
KREL_STAGE_DESC_ENCODE(Vsd, DynamicProgramControlLevel, GpuVsdDynamicProgramControlLevel)
KREL_STAGE_DESC_ENCODE(Vsd, Pc, unsigned int)
KREL_STAGE_DESC_ENCODE(Avsd, VsOn, GpuAvsdVsOn)
KREL_STAGE_DESC_ENCODE(Avsd, InputVid, GpuAvsdInputVid)
KREL_STAGE_DESC_ENCODE(Avsd, InputIid, GpuAvsdInputIid)
KREL_STAGE_DESC_ENCODE(Avsd, TotalSize, unsigned int)
KREL_STAGE_DESC_ENCODE(Avsd, OutputSize, unsigned int)
KREL_STAGE_DESC_ENCODE(Avsd, InputDrawId, GpuAvsdInputDrawId)
KREL_STAGE_DESC_ENCODE(Avsd, IbCount, unsigned int)
KREL_STAGE_DESC_ENCODE(Avsd, DynamicProgramControlLevel, GpuAvsdDynamicProgramControlLevel)
KREL_STAGE_DESC_ENCODE(Avsd, Pc, unsigned int)
KREL_STAGE_DESC_ENCODE(Tcsd, TcsOn, GpuTcsdTcsOn)
KREL_STAGE_DESC_ENCODE(Tcsd, InputPid, GpuTcsdInputPid)
KREL_STAGE_DESC_ENCODE(Tcsd, TotalSize, unsigned int)
KREL_STAGE_DESC_ENCODE(Tcsd, OcpSize, unsigned int)
KREL_STAGE_DESC_ENCODE(Tcsd, NumOcps, unsigned int)
KREL_STAGE_DESC_ENCODE(Tcsd, PatchConstSize, unsigned int)
KREL_STAGE_DESC_ENCODE(Tcsd, TcsMode, GpuTcsdTcsMode)
KREL_STAGE_DESC_ENCODE(Tcsd, NumIcps, unsigned int)
KREL_STAGE_DESC_ENCODE(Tcsd, IbCount, unsigned int)
KREL_STAGE_DESC_ENCODE(Tcsd, DynamicProgramControlLevel, GpuTcsdDynamicProgramControlLevel)
KREL_STAGE_DESC_ENCODE(Tcsd, Pc, unsigned int)
KREL_STAGE_DESC_ENCODE(Tesd, TesOn, GpuTesdTesOn)
KREL_STAGE_DESC_ENCODE(Tesd, TesMode, GpuTesdTesMode)
KREL_STAGE_DESC_ENCODE(Tesd, InputPid, GpuTesdInputPid)
KREL_STAGE_DESC_ENCODE(Tesd, TessCoordDimension, GpuTesdTessCoordDimension)
KREL_STAGE_DESC_ENCODE(Tesd, TotalSize, unsigned int)
KREL_STAGE_DESC_ENCODE(Tesd, OutputSize, unsigned int)
KREL_STAGE_DESC_ENCODE(Tesd, OutputCullDistance, GpuTesdOutputCullDistance)
KREL_STAGE_DESC_ENCODE(Tesd, CullDistanceCount, unsigned int)
KREL_STAGE_DESC_ENCODE(Tesd, OutputPointSize, GpuTesdOutputPointSize)
KREL_STAGE_DESC_ENCODE(Tesd, IbCount, unsigned int)
KREL_STAGE_DESC_ENCODE(Tesd, DynamicProgramControlLevel, GpuTesdDynamicProgramControlLevel)
KREL_STAGE_DESC_ENCODE(Tesd, Pc, unsigned int)
KREL_STAGE_DESC_ENCODE(Tess, TessOn, GpuTessTessOn)
KREL_STAGE_DESC_ENCODE(Tess, PatchTopology, GpuTessPatchTopology)
KREL_STAGE_DESC_ENCODE(Tess, VertexOrder, GpuTessVertexOrder)
KREL_STAGE_DESC_ENCODE(Tess, PointMode, GpuTessPointMode)
KREL_STAGE_DESC_ENCODE(Tess, Spacing, GpuTessSpacing)
KREL_STAGE_DESC_ENCODE(Tess, PatchNum, unsigned int)
#undef KREL_STAGE_DESC_ENCODE

KREL_DESC_ENCODE(GpuFcsdSetFcsOnEncode, DescLayout::Fcsd::FcsOn, GpuFcsdFcsOn)
KREL_DESC_ENCODE(GpuFcsdSetSimdModeEncode, DescLayout::Fcsd::SimdMode, GpuFcsdSimdMode)
KREL_DESC_ENCODE(GpuFcsdSetTotalSizeEncode, DescLayout::Fcsd::TotalSize, unsigned int)
KREL_DESC_ENCODE(GpuFcsdSetEnableFcsWorkGroupSizeEncode, DescLayout::Fcsd::EnableFcsWorkGroupSize,
                 GpuFcsdEnableFcsWorkGroupSize)
KREL_DESC_ENCODE(GpuFcsdSetFcsWorkGroupSizeEncode, DescLayout::Fcsd::FcsWorkGroupSize, GpuFcsdFcsWorkGroupSize)
KREL_DESC_ENCODE(GpuFcsdSetSubtileMaskEncode, DescLayout::Fcsd::SubtileMask, GpuFcsdSubtileMask)
KREL_DESC_ENCODE(GpuFcsdSetIbCountEncode, DescLayout::Fcsd::IbCount, unsigned int)
KREL_DESC_ENCODE(GpuFcsdSetDynamicProgramControlLevelEncode, DescLayout::Fcsd::DynamicProgramControlLevel,
                 GpuFcsdDynamicProgramControlLevel)
KREL_DESC_ENCODE(GpuFcsdSetPcEncode, DescLayout::Fcsd::Pc, unsigned long)

#endif
