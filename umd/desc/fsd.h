// The fragment-stage descriptor: 96 bits at bit 1792 of the pipeline-state
// object (state bit 22784 for recorded pipeline state): whether the
// fragment stage runs and as what (frame shader, per-sample), its sizes,
// render-target mask, attribute wait stations and code address.
#ifndef UMD_DESC_FSD_H
#define UMD_DESC_FSD_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "umd/desc/desc_setters.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/pso.h"

// One-bit flags: 0 off, 1 on.
enum GpuFsdFsOn : uint32_t {};
enum GpuFsdFrameShader : uint32_t {};
enum GpuFsdSampleShading : uint32_t {};
enum GpuFsdInputDstClr : uint32_t {};
enum GpuFsdLodHelpPixelModeEnable : uint32_t {};
enum GpuFsdLodHelpPixelMode : uint32_t {};
enum GpuFsdSimdMode : uint32_t {};

namespace DescLayout::Fsd {
using FsOn = Field<0, 1, 1, GpuFsdFsOn>;
using FrameShader = Field<1, 1, 1, GpuFsdFrameShader>;
using SampleShading = Field<2, 1, 1, GpuFsdSampleShading>;
using InputDstClr = Field<3, 1, 1, GpuFsdInputDstClr>;
// The stage's total size, stored minus one.
using TotalSize = Field<4, 6, 6, unsigned int, Conv::MinusOne>;
using OutputSize = Field<10, 7>;
using LodHelpPixelModeEnable = Field<17, 1, 1, GpuFsdLodHelpPixelModeEnable>;
using LodHelpPixelMode = Field<18, 1, 1, GpuFsdLodHelpPixelMode>;
using AllowPfOnlyVirtualRelease = Field<19, 1>;
using RtMask = Field<20, 8>;
// Its writes also clear the reserved bits 29-31.
using SimdMode = Field<28, 1, 4, GpuFsdSimdMode>;
using NumWs1Attr = Field<32, 5>;
using NumWs2Attr = Field<37, 5>;
// Its writes also clear reserved bit 47.
using NumWs3Attr = Field<42, 5, 6>;
// The single-field form its writers use: the slot's six bits carry the
// count, so counts up to 63 survive without being taken for overflows.
using NumWs3AttrSlot = Field<42, 6>;
using IbCount = Field<52, 8>;
// Written only as a merged word of its own.
using DynamicProgramControlLevel = Field<60, 4>;
using Pc = Field<64, 32>;

template <typename F>
using One = Core::MergeDesc<F>;
using LodHelpPixel = Core::MergeDesc<One<LodHelpPixelModeEnable>, One<LodHelpPixelMode>>;

constexpr unsigned BITS = 96;
constexpr unsigned BYTES = BITS / 8;
constexpr unsigned STATE_BASE_BIT = Pso::STATE_BASE_BIT + Pso::Fsd::offset;
static_assert(Pso::Fsd::offset + BITS <= Pso::Isd::offset, "the Isd follows the Fsd");

inline constexpr FieldRow kFields[] = {
    Row<FsOn>("FsOn"),
    Row<FrameShader>("FrameShader"),
    Row<SampleShading>("SampleShading"),
    Row<InputDstClr>("InputDstClr"),
    Row<TotalSize>("TotalSize"),
    Row<OutputSize>("OutputSize"),
    Row<LodHelpPixelModeEnable>("LodHelpPixelModeEnable"),
    Row<LodHelpPixelMode>("LodHelpPixelMode"),
    Row<AllowPfOnlyVirtualRelease>("AllowPfOnlyVirtualRelease"),
    Row<RtMask>("RtMask"),
    Row<SimdMode>("SimdMode"),
    Row<NumWs1Attr>("NumWs1Attr"),
    Row<NumWs2Attr>("NumWs2Attr"),
    Row<NumWs3Attr>("NumWs3Attr"),
    Row<IbCount>("IbCount"),
    Row<DynamicProgramControlLevel>("DynamicProgramControlLevel"),
    Row<Pc>("Pc"),
};
}  // namespace DescLayout::Fsd

#define KREL_FSD_ENCODE(Field, T) KREL_DESC_ENCODE(GpuFsdSet##Field##Encode, DescLayout::Fsd::Field, T)
KREL_FSD_ENCODE(FsOn, GpuFsdFsOn)
KREL_FSD_ENCODE(FrameShader, GpuFsdFrameShader)
KREL_FSD_ENCODE(SampleShading, GpuFsdSampleShading)
KREL_FSD_ENCODE(InputDstClr, GpuFsdInputDstClr)
KREL_FSD_ENCODE(TotalSize, unsigned int)
KREL_FSD_ENCODE(OutputSize, unsigned int)
KREL_FSD_ENCODE(LodHelpPixelModeEnable, GpuFsdLodHelpPixelModeEnable)
KREL_FSD_ENCODE(LodHelpPixelMode, GpuFsdLodHelpPixelMode)
KREL_FSD_ENCODE(AllowPfOnlyVirtualRelease, unsigned int)
KREL_FSD_ENCODE(RtMask, unsigned int)
KREL_FSD_ENCODE(SimdMode, GpuFsdSimdMode)
KREL_FSD_ENCODE(NumWs1Attr, unsigned int)
KREL_FSD_ENCODE(NumWs2Attr, unsigned int)
KREL_DESC_ENCODE(GpuFsdSetNumWs3AttrEncode, DescLayout::Fsd::NumWs3AttrSlot, unsigned int)
KREL_FSD_ENCODE(IbCount, unsigned int)
KREL_FSD_ENCODE(Pc, unsigned int)
#undef KREL_FSD_ENCODE

namespace Gpu {

// ---- prebuilt instruction slots ----------------------------------------------
// The fragment stage's set-up writes its merged words as arrays of SetDesc
// triples; a slot is the index of its triple's first word.

template <unsigned Slot, typename Group, size_t N>
inline void SetFsdSlot(std::array<unsigned int, N>& words, typename Group::ValueType packed)
{
    EncUtil::SetDesc<Core::PayloadEncoder<1, Core::CommandPayloads>, Slot, DescLayout::Fsd::STATE_BASE_BIT,
                     Core::MergeDesc<Group>>(words, packed);
}

// The stage switch, its per-pixel output size and its render-target mask.
inline std::array<unsigned int, 9> BuildFsdOutputPayload(unsigned int outputSize, unsigned int rtMask)
{
    using namespace DescLayout::Fsd;
    std::array<unsigned int, 9> words{};
    SetFsdSlot<0, One<FsOn>>(words, One<FsOn>::Pack(GpuFsdFsOn{1}));
    SetFsdSlot<3, One<OutputSize>>(words, One<OutputSize>::Pack(outputSize));
    SetFsdSlot<6, One<RtMask>>(words, One<RtMask>::Pack(rtMask));
    return words;
}

// The warp width and the dynamic program control level.  Only bit 0 of the
// mode survives the merge; the write still covers the mode's four bits.
inline std::array<unsigned int, 6> BuildFsdProgramPayload(bool wide, unsigned int controlLevel)
{
    using namespace DescLayout::Fsd;
    std::array<unsigned int, 6> words{};
    SetFsdSlot<0, One<SimdMode>>(words, One<SimdMode>::Pack(GpuFsdSimdMode{wide ? 1U : 0U}));
    SetFsdSlot<3, One<DynamicProgramControlLevel>>(words, One<DynamicProgramControlLevel>::Pack(controlLevel));
    return words;
}

inline std::array<unsigned int, 3> BuildFsdLodHelpPixelPayload(bool enable, bool mode)
{
    using namespace DescLayout::Fsd;
    std::array<unsigned int, 3> words{};
    SetFsdSlot<0, LodHelpPixel>(words, LodHelpPixel::Pack(GpuFsdLodHelpPixelModeEnable{enable ? 1U : 0U},
                                                          GpuFsdLodHelpPixelMode{mode ? 1U : 0U}));
    return words;
}

// Slot 3 of the 6-word output-size patch (slot 0: the Dsd's FsOutputSize).
inline void SetFsdOutputSizeSlot(std::array<unsigned int, 6>& words, unsigned int size)
{
    using namespace DescLayout::Fsd;
    SetFsdSlot<3, One<OutputSize>>(words, One<OutputSize>::Pack(size));
}

}  // namespace Gpu

#endif
