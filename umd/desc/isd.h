// The interpolation-setup descriptor (1600 bits at bit 1888 of the
// pipeline-state object, state bit 22880 for recorded pipeline state) and
// its normal-attribute elements: what the fragment front end prepares
// before the fragment stage starts.  The descriptor starts 32 modulo 64, so
// its writes take the boundary-testing path and NormalVgprAddr, which
// crosses descriptor bit 32, is always written in two parts.
#ifndef UMD_DESC_ISD_H
#define UMD_DESC_ISD_H

#include <cstdint>

#include "umd/desc/desc_setters.h"

// One-bit flags: 0 off, 1 on (the resolve and load enables take plain
// unsigned values).
enum GpuIsdWInPeb : uint32_t {};
// Flags without enumerators are still distinct types: a W flag cannot be passed where a Z flag is
// wanted, and a plain integer does not convert by itself. Values are made with braces, as in
// GpuIsdZInPeb{1U}.
enum GpuIsdZInPeb : uint32_t {};
enum GpuIsdPidInPeb : uint32_t {};
enum GpuIsdPointCoordInPeb : uint32_t {};
enum GpuIsdSingleInstWarpEnable : uint32_t {};
enum GpuIsdBypassEnable : uint32_t {};
enum GpuIsdSampleShading : uint32_t {};
// The codes are the base-2 logarithm of the sample count, so 4 samples are stored as 2.
enum GpuIsdMsaaMode : uint32_t { GPU_ISD_MSAA_1X = 0, GPU_ISD_MSAA_2X = 1, GPU_ISD_MSAA_4X = 2 };

// NadInterpolationMode in nad_builder.cpp works these out as bare numbers and casts the result, so
// renumbering them here would silently change what it returns.
enum GpuNadInterpolationMode : uint32_t {
    GPU_NAD_INTERPOLATION_FLAT = 0,
    GPU_NAD_INTERPOLATION_LINEAR = 1,
    GPU_NAD_INTERPOLATION_PERSPECTIVE = 2,
    GPU_NAD_INTERPOLATION_MODE3 = 3,
};
enum GpuNadInterpolationLocation : uint32_t {
    GPU_NAD_LOCATION_CENTER = 0,
    GPU_NAD_LOCATION_CENTROID = 1,
    GPU_NAD_LOCATION_SAMPLE = 2,
    GPU_NAD_LOCATION_SPECIAL = 3,
};
// 0 no wait station; 1-3 the element's wait-station class.
enum GpuNadWaitStationFlag : uint32_t {};
// 0 selects half-size registers and 1 full-size ones. When NadBuilder weighs merging unrelated
// inputs, three components at 0 end halfway through a register, so nothing is joined behind them.
enum GpuNadTargetVgprSize : uint32_t {};
enum GpuNadInsertRcpW : uint32_t {};

namespace DescLayout::Isd {
using NumPrefetchAttr = Field<0, 4>;
using NumNormalAttr = Field<4, 6>;
using NumPebComp = Field<10, 8>;
using PrefetchVgprAddr = Field<18, 8>;
using NormalVgprAddr = Field<26, 8, 8, unsigned long>;
using ResolveEnable = Field<34, 1>;
using LoadTileEnable = Field<35, 1>;
using LoadAttachmentEnable = Field<36, 1>;
using WInPeb = Field<37, 1, 1, GpuIsdWInPeb>;
using ZInPeb = Field<38, 1, 1, GpuIsdZInPeb>;
using PidInPeb = Field<39, 1, 1, GpuIsdPidInPeb>;
using PointCoordInPeb = Field<40, 1, 1, GpuIsdPointCoordInPeb>;
using SingleInstWarpEnable = Field<41, 1, 1, GpuIsdSingleInstWarpEnable>;
using BypassEnable = Field<43, 1, 1, GpuIsdBypassEnable>;
using SampleShading = Field<44, 1, 1, GpuIsdSampleShading>;
using MsaaMode = Field<45, 3, 3, GpuIsdMsaaMode>;
using SampleMask = Field<48, 16>;

using PfdArray = SubArray<64, 64>;
using NadArray = SubArray<576, 32>;
constexpr unsigned PFD_COUNT = 8;
// Sizes NadBuilder's element array and bounds its Add. A full count of 32 needs the six bits of
// NumNormalAttr, since five stop at 31.
constexpr unsigned NAD_COUNT = 32;
// 64 bits of leading fields, then 8 * 64 and 32 * 32 bits of elements: 64 + 512 + 1024 = 1600. A
// change to either element count has to be carried over here.
constexpr unsigned BITS = 1600;

// Wraps one field as a group so that groups can nest. The groups below cover runs of bits without
// holes: 0-9 for AttrCounts, 37-41 for PebContents, 45-63 for Samples.
template <typename F>
using One = Core::MergeDesc<F>;
using AttrCounts = Core::MergeDesc<One<NumPrefetchAttr>, One<NumNormalAttr>>;
using PebContents = Core::MergeDesc<One<WInPeb>, One<ZInPeb>, One<PidInPeb>, One<PointCoordInPeb>,
                                    One<SingleInstWarpEnable>>;
using SampleShadingGroup = Core::MergeDesc<One<SampleShading>>;
using Samples = Core::MergeDesc<One<MsaaMode>, One<SampleMask>>;

// Positions come from the field types, so a moved field needs no edit here, but a new one needs
// its own row. The two element arrays have no row.
inline constexpr FieldRow kFields[] = {
    Row<NumPrefetchAttr>("NumPrefetchAttr"),
    Row<NumNormalAttr>("NumNormalAttr"),
    Row<NumPebComp>("NumPebComp"),
    Row<PrefetchVgprAddr>("PrefetchVgprAddr"),
    Row<NormalVgprAddr>("NormalVgprAddr"),
    Row<ResolveEnable>("ResolveEnable"),
    Row<LoadTileEnable>("LoadTileEnable"),
    Row<LoadAttachmentEnable>("LoadAttachmentEnable"),
    Row<WInPeb>("WInPeb"),
    Row<ZInPeb>("ZInPeb"),
    Row<PidInPeb>("PidInPeb"),
    Row<PointCoordInPeb>("PointCoordInPeb"),
    Row<SingleInstWarpEnable>("SingleInstWarpEnable"),
    Row<BypassEnable>("BypassEnable"),
    Row<SampleShading>("SampleShading"),
    Row<MsaaMode>("MsaaMode"),
    Row<SampleMask>("SampleMask"),
};
}  // namespace DescLayout::Isd

namespace DescLayout::Nad {
// 128 marks an element without an attribute slot of its own.
using AttrIndex = Field<0, 8>;
// The component count, stored minus one.
using ElementSize = Field<8, 2, 2, unsigned int, Conv::MinusOne>;
using InterpolationMode = Field<12, 2, 2, GpuNadInterpolationMode>;
using InterpolationLocation = Field<14, 2, 2, GpuNadInterpolationLocation>;
using WaitStationFlag = Field<16, 2, 2, GpuNadWaitStationFlag>;
using SubWaitStationId = Field<18, 4>;
using TargetVgprSize = Field<22, 1, 1, GpuNadTargetVgprSize>;
using InsertRcpW = Field<23, 1, 1, GpuNadInsertRcpW>;

// Has to equal the element stride given to Isd::NadArray, or neighbouring elements would overlap
// or leave gaps.
constexpr unsigned BITS = 32;
// Positions are relative to the element: InterpolationLocation at bit 14 of element 3 lands on
// descriptor bit 576 + 3 * 32 + 14 = 686.
inline constexpr FieldRow kFields[] = {
    Row<AttrIndex>("AttrIndex"),
    Row<ElementSize>("ElementSize"),
    Row<InterpolationMode>("InterpolationMode"),
    Row<InterpolationLocation>("InterpolationLocation"),
    Row<WaitStationFlag>("WaitStationFlag"),
    Row<SubWaitStationId>("SubWaitStationId"),
    Row<TargetVgprSize>("TargetVgprSize"),
    Row<InsertRcpW>("InsertRcpW"),
};
}  // namespace DescLayout::Nad

// Pastes the field name into both the setter name and the layout type: NumPebComp yields
// GpuIsdSetNumPebCompEncode over DescLayout::Isd::NumPebComp. The first argument must therefore be
// spelled exactly like the alias above.
#define KREL_ISD_ENCODE(Field, T) KREL_DESC_ENCODE(GpuIsdSet##Field##Encode, DescLayout::Isd::Field, T)
KREL_ISD_ENCODE(NumPrefetchAttr, unsigned int)
KREL_ISD_ENCODE(NumNormalAttr, unsigned int)
KREL_ISD_ENCODE(NumPebComp, unsigned int)
KREL_ISD_ENCODE(PrefetchVgprAddr, unsigned int)
KREL_ISD_ENCODE(NormalVgprAddr, unsigned long)
KREL_ISD_ENCODE(ResolveEnable, unsigned int)
KREL_ISD_ENCODE(LoadTileEnable, unsigned int)
KREL_ISD_ENCODE(LoadAttachmentEnable, unsigned int)
KREL_ISD_ENCODE(WInPeb, GpuIsdWInPeb)
KREL_ISD_ENCODE(ZInPeb, GpuIsdZInPeb)
KREL_ISD_ENCODE(PidInPeb, GpuIsdPidInPeb)
KREL_ISD_ENCODE(PointCoordInPeb, GpuIsdPointCoordInPeb)
KREL_ISD_ENCODE(SingleInstWarpEnable, GpuIsdSingleInstWarpEnable)
KREL_ISD_ENCODE(BypassEnable, GpuIsdBypassEnable)
KREL_ISD_ENCODE(SampleShading, GpuIsdSampleShading)
KREL_ISD_ENCODE(MsaaMode, GpuIsdMsaaMode)
KREL_ISD_ENCODE(SampleMask, unsigned int)
#undef KREL_ISD_ENCODE

#define KREL_NAD_ENCODE(Field, T) KREL_DESC_ENCODE(GpuNadSet##Field##Encode, DescLayout::Nad::Field, T)
KREL_NAD_ENCODE(AttrIndex, unsigned short)
KREL_NAD_ENCODE(ElementSize, unsigned short)
KREL_NAD_ENCODE(InterpolationMode, GpuNadInterpolationMode)
KREL_NAD_ENCODE(InterpolationLocation, GpuNadInterpolationLocation)
KREL_NAD_ENCODE(WaitStationFlag, GpuNadWaitStationFlag)
KREL_NAD_ENCODE(SubWaitStationId, unsigned short)
KREL_NAD_ENCODE(TargetVgprSize, GpuNadTargetVgprSize)
KREL_NAD_ENCODE(InsertRcpW, GpuNadInsertRcpW)
#undef KREL_NAD_ENCODE

inline unsigned GpuIsdGetPfdArrayElemOffset(unsigned index, unsigned isdBase)
{
    // The result is an absolute bit position: index 2 at base 1888 gives 1888 + 64 + 2 * 64 =
    // 2080. The caller keeps index below PFD_COUNT.
    return EncUtil::GetOffset<DescLayout::Isd::PfdArray>(index, isdBase);
}

inline unsigned GpuIsdGetNadArrayElemOffset(unsigned index, unsigned isdBase)
{
    // Element 1 at base 1888 starts at 1888 + 576 + 32 = 2496. NadBuilder::Write passes this on as
    // the base for the element's field setters.
    return EncUtil::GetOffset<DescLayout::Isd::NadArray>(index, isdBase);
}

#endif
