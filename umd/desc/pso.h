// The pipeline-state object: 660 bytes that tell the GPU, for every draw,
// which stages run, how vertices are fetched for the binning and the
// rendering pass, the topology, and the embedded stage and fixed-function
// descriptors of the bound pipeline.  In the descriptor state it starts at
// bit 20992; memory images are written through an encoder told that their
// first bit is 20992, so both use the same absolute bits.  Frame-shader
// areas hold theirs at bit 1024 of their own block.
#ifndef UMD_DESC_PSO_H
#define UMD_DESC_PSO_H

#include <cstdint>

#include "umd/desc/bsd.h"
#include "umd/desc/desc_setters.h"
#include "umd/desc/isd.h"
#include "umd/desc/vib.h"

// One-bit flags: 0 off, 1 on.
enum GpuPsoBinningDisable : uint32_t {};
enum GpuPsoRenderingDisable : uint32_t {};
enum GpuPsoPrimRestartEnable : uint32_t {};
enum GpuPsoTcsEnable : uint32_t {};
enum GpuPsoTesEnable : uint32_t {};
enum GpuPsoVsEnable : uint32_t {};
enum GpuPsoFsEnable : uint32_t {};
enum GpuPsoFcsEnable : uint32_t {};
// Numbered as the Vulkan primitive topologies.
enum GpuPsoTopology : uint32_t {
    GPU_PSO_TOPOLOGY_POINT_LIST = 0,
    GPU_PSO_TOPOLOGY_LINE_LIST = 1,
    GPU_PSO_TOPOLOGY_LINE_STRIP = 2,
    GPU_PSO_TOPOLOGY_TRIANGLE_LIST = 3,
    GPU_PSO_TOPOLOGY_TRIANGLE_STRIP = 4,
    GPU_PSO_TOPOLOGY_TRIANGLE_FAN = 5,
    GPU_PSO_TOPOLOGY_LINE_LIST_WITH_ADJACENCY = 6,
    GPU_PSO_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY = 7,
    GPU_PSO_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY = 8,
    GPU_PSO_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY = 9,
    GPU_PSO_TOPOLOGY_PATCH_LIST = 10,
};

namespace DescLayout::Pso {
// Binning vertex-input header.
using NumBinningVib = Field<0, 5>;
using NumBinningAvib = Field<5, 5>;
using BinningAvibBase = Field<10, 5, 6>;
// Crosses the first 64-bit word: always two 32-bit writes.
using BinningVbMapping = Field<32, 64, 64, unsigned long>;
using BinningVibTargetSize = Field<96, 32>;
// Pipeline flags.
using BinningDisable = Field<1504, 1, 1, GpuPsoBinningDisable>;
using RenderingDisable = Field<1505, 1, 1, GpuPsoRenderingDisable>;
using PrimRestartEnable = Field<1506, 1, 1, GpuPsoPrimRestartEnable>;
using Topology = Field<1507, 4, 4, GpuPsoTopology>;
using TcsEnable = Field<1511, 1, 1, GpuPsoTcsEnable>;
using TesEnable = Field<1512, 1, 1, GpuPsoTesEnable>;
using NumVp = Field<1513, 5, 7>;
// Stage enables and the rendering VIB count.
using VsEnable = Field<1760, 1, 1, GpuPsoVsEnable>;
using FsEnable = Field<1761, 1, 1, GpuPsoFsEnable>;
using FcsEnable = Field<1762, 1, 6, GpuPsoFcsEnable>;
using NumRenderingVib = Field<1768, 5, 8>;
// Rendering vertex-input words.
using RenderingVbMapping = Field<4128, 64, 64, unsigned long>;
using RenderingVibTargetSize = Field<4192, 32>;
// Bit i + 1 stands for output attribute i of the rendering vertex stage.
using RvsPerspProtectMask = Field<5248, 32>;

using BinningVibArray = SubArray<128, 64>;
using Bvsd = Sub<1152>;
using Tcsd = Sub<1248>;
using Tesd = Sub<1344>;
using Avsd = Sub<1440>;
using Tess = Sub<1536>;
using Rsd = Sub<1568>;
using Dsd = Sub<1696>;
using Fsd = Sub<1792>;
using Isd = Sub<1888>;
using Vsd = Sub<3488>;
using Fcsd = Sub<3552>;
using BsdArray = SubArray<3616, 64>;
using RenderingVibArray = SubArray<4224, 64>;

template <typename F>
using One = Core::MergeDesc<F>;
using TessEnables = Core::MergeDesc<One<TcsEnable>, One<TesEnable>>;
using FsEnableGroup = One<FsEnable>;
using BinningDisableGroup = One<BinningDisable>;
using RvsPerspProtectMaskGroup = One<RvsPerspProtectMask>;

constexpr unsigned BYTES = 660;
constexpr unsigned BITS = BYTES * 8;
// Recorded pipeline state lives here in the descriptor state.
constexpr unsigned STATE_BASE_BIT = 20992;
// The Pso of a frame-shader or transfer block, 128 bytes in.
constexpr unsigned AREA_BASE_BIT = 1024;
constexpr unsigned VIB_COUNT = 16;

static_assert(STATE_BASE_BIT % 64 == 0, "every Pso base is a multiple of 64");
static_assert(RenderingVibArray::offset + VIB_COUNT * RenderingVibArray::stride == RvsPerspProtectMask::offset);
static_assert(RvsPerspProtectMask::offset + RvsPerspProtectMask::width == BITS);
static_assert(Isd::offset + DescLayout::Isd::BITS == Vsd::offset);
static_assert(BsdArray::offset + DescLayout::Bsd::COUNT * BsdArray::stride == RenderingVbMapping::offset);

inline constexpr FieldRow kFields[] = {
    Row<NumBinningVib>("NumBinningVib"),
    Row<NumBinningAvib>("NumBinningAvib"),
    Row<BinningAvibBase>("BinningAvibBase"),
    Row<BinningVbMapping>("BinningVbMapping"),
    Row<BinningVibTargetSize>("BinningVibTargetSize"),
    Row<BinningDisable>("BinningDisable"),
    Row<RenderingDisable>("RenderingDisable"),
    Row<PrimRestartEnable>("PrimRestartEnable"),
    Row<Topology>("Topology"),
    Row<TcsEnable>("TcsEnable"),
    Row<TesEnable>("TesEnable"),
    Row<NumVp>("NumVp"),
    Row<VsEnable>("VsEnable"),
    Row<FsEnable>("FsEnable"),
    Row<FcsEnable>("FcsEnable"),
    Row<NumRenderingVib>("NumRenderingVib"),
    Row<RenderingVbMapping>("RenderingVbMapping"),
    Row<RenderingVibTargetSize>("RenderingVibTargetSize"),
    Row<RvsPerspProtectMask>("RvsPerspProtectMask"),
};
}  // namespace DescLayout::Pso

struct GpuPso {
    uint8_t bytes[DescLayout::Pso::BYTES];
};

#define KREL_PSO_ENCODE(Field, T) KREL_DESC_ENCODE(GpuPsoSet##Field##Encode, DescLayout::Pso::Field, T)
KREL_PSO_ENCODE(NumBinningVib, unsigned int)
KREL_PSO_ENCODE(NumBinningAvib, unsigned int)
KREL_PSO_ENCODE(BinningAvibBase, unsigned int)
KREL_PSO_ENCODE(BinningDisable, GpuPsoBinningDisable)
KREL_PSO_ENCODE(RenderingDisable, GpuPsoRenderingDisable)
KREL_PSO_ENCODE(PrimRestartEnable, GpuPsoPrimRestartEnable)
KREL_PSO_ENCODE(Topology, GpuPsoTopology)
KREL_PSO_ENCODE(TcsEnable, GpuPsoTcsEnable)
KREL_PSO_ENCODE(TesEnable, GpuPsoTesEnable)
KREL_PSO_ENCODE(NumVp, unsigned int)
KREL_PSO_ENCODE(VsEnable, GpuPsoVsEnable)
KREL_PSO_ENCODE(FsEnable, GpuPsoFsEnable)
KREL_PSO_ENCODE(FcsEnable, GpuPsoFcsEnable)
KREL_PSO_ENCODE(NumRenderingVib, unsigned int)
KREL_PSO_ENCODE(BinningVbMapping, unsigned long)
KREL_PSO_ENCODE(RenderingVbMapping, unsigned long)
KREL_PSO_ENCODE(BinningVibTargetSize, unsigned int)
KREL_PSO_ENCODE(RenderingVibTargetSize, unsigned int)
#undef KREL_PSO_ENCODE

#define KREL_PSO_RECORD(Field, T)                                                       \
    KREL_DESC_RECORD_SET(GpuPsoSet##Field, GpuPso, DescLayout::Pso::Field, T)           \
    KREL_DESC_RECORD_GET(GpuPsoGet##Field, GpuPso, DescLayout::Pso::Field)
KREL_PSO_RECORD(Topology, GpuPsoTopology)
KREL_PSO_RECORD(PrimRestartEnable, GpuPsoPrimRestartEnable)
KREL_PSO_RECORD(RenderingDisable, GpuPsoRenderingDisable)
KREL_PSO_RECORD(NumVp, unsigned int)
#undef KREL_PSO_RECORD

inline unsigned GpuPsoGetBinningVibArrayElemOffset(unsigned index, unsigned base)
{
    return EncUtil::GetOffset<DescLayout::Pso::BinningVibArray>(index, base);
}

inline unsigned GpuPsoGetRenderingVibArrayElemOffset(unsigned index, unsigned base)
{
    return EncUtil::GetOffset<DescLayout::Pso::RenderingVibArray>(index, base);
}

inline unsigned GpuPsoGetBsdArrayElemOffset(unsigned index, unsigned base)
{
    return EncUtil::GetOffset<DescLayout::Pso::BsdArray>(index, base);
}

// Every blend element from the pipeline's attachment count up to the last:
// no blending, no constant colour, no sRGB blending.
template <typename E>
inline void GpuPsoResetBsdFrom(E& encoder, uint32_t attachmentCount, unsigned base)
{
    for (uint32_t i = attachmentCount; i < DescLayout::Bsd::COUNT; ++i) {
        GpuBsdReset(encoder, GpuPsoGetBsdArrayElemOffset(i, base));
    }
}

inline unsigned GpuPsoGetTessOffset(unsigned base)
{
    return EncUtil::GetOffset<DescLayout::Pso::Tess>(base);
}

inline unsigned GpuPsoGetRsdOffset(unsigned base)
{
    return EncUtil::GetOffset<DescLayout::Pso::Rsd>(base);
}

inline unsigned GpuPsoGetDsdOffset(unsigned base)
{
    return EncUtil::GetOffset<DescLayout::Pso::Dsd>(base);
}

inline unsigned GpuPsoGetFsdOffset(unsigned base)
{
    return EncUtil::GetOffset<DescLayout::Pso::Fsd>(base);
}

inline unsigned GpuPsoGetIsdOffset(unsigned base)
{
    return EncUtil::GetOffset<DescLayout::Pso::Isd>(base);
}

inline unsigned GpuPsoGetVsdOffset(unsigned base)
{
    return EncUtil::GetOffset<DescLayout::Pso::Vsd>(base);
}

#endif
