// The raster-state descriptor: 128 bits at bit 1568 of the pipeline-state
// object (state bit 22560 for recorded pipeline state), just before the
// depth-stencil descriptor: polygon mode, culling and winding, depth clip
// and bias enable, sample count and mask, primitive class, point size
// source, line anti-aliasing, provoking vertex, read-back marker, scissor
// mode, small-triangle setting, PEB component count and varying masks.
#ifndef UMD_DESC_RSD_H
#define UMD_DESC_RSD_H

#include <array>
#include <cstdint>

#include "umd/desc/desc_setters.h"
#include "umd/desc/dsd.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/pso.h"

enum GpuRsdPolygonMode : uint32_t { GPU_RSD_POLYGON_FILL = 0, GPU_RSD_POLYGON_LINE = 1, GPU_RSD_POLYGON_POINT = 2 };
enum GpuRsdCullMode : uint32_t { GPU_RSD_CULL_NONE = 0, GPU_RSD_CULL_FRONT = 1, GPU_RSD_CULL_BACK = 2 };
enum GpuRsdFrontFace : uint32_t { GPU_RSD_FRONT_FACE_CCW = 0, GPU_RSD_FRONT_FACE_CW = 1 };
enum GpuRsdMsaaMode : uint32_t { GPU_RSD_MSAA_1X = 0, GPU_RSD_MSAA_2X = 1, GPU_RSD_MSAA_4X = 2 };
enum GpuRsdPrimitiveType : uint32_t { GPU_RSD_PRIMITIVE_POINTS = 0, GPU_RSD_PRIMITIVE_LINES = 1, GPU_RSD_PRIMITIVE_TRIANGLES = 2 };
// The only provoking-vertex code the driver writes.
enum GpuRsdProvokingVertex : uint32_t { GPU_RSD_PROVOKING_VERTEX_DEFAULT = 1 };
// One-bit flags: 0 off, 1 on.
enum GpuRsdDepthClipping : uint32_t {};
enum GpuRsdDepthBiasEnable : uint32_t {};
enum GpuRsdInputPointSize : uint32_t {};
enum GpuRsdAalineEnable : uint32_t {};

namespace DescLayout::Rsd {
using PolygonMode = Field<0, 2, 2, GpuRsdPolygonMode>;
using CullMode = Field<2, 2, 2, GpuRsdCullMode>;
using FrontFace = Field<4, 1, 1, GpuRsdFrontFace>;
using DepthClipping = Field<5, 1, 1, GpuRsdDepthClipping>;
using DepthBiasEnable = Field<6, 1, 1, GpuRsdDepthBiasEnable>;
using MsaaMode = Field<7, 3, 3, GpuRsdMsaaMode>;
using PrimitiveType = Field<10, 2, 2, GpuRsdPrimitiveType>;
using InputPointSize = Field<12, 1, 1, GpuRsdInputPointSize>;
using AalineEnable = Field<13, 1, 1, GpuRsdAalineEnable>;
using ReadBackDraw = Field<14, 1>;
using ProvokingVertex = Field<15, 1, 1, GpuRsdProvokingVertex>;
using SampleMask = Field<16, 16>;
using SmallTriangleSize = Field<32, 16>;
using NumPebComp = Field<48, 8>;
using RvsFlatAttrMask = Field<64, 32>;
using RvsPerspAttrMask = Field<96, 32>;
// In-memory only: no layout type writes it.
constexpr unsigned SCISSOR_MODE_BIT = 56;

template <typename F>
using One = Core::MergeDesc<F>;

using RasterGroup = Core::MergeDesc<One<PolygonMode>, One<CullMode>, One<FrontFace>, One<DepthClipping>,
                                    One<DepthBiasEnable>>;
using PolygonCullGroup = Core::MergeDesc<One<PolygonMode>, One<CullMode>>;

constexpr unsigned BYTES = 16;
constexpr unsigned STATE_BASE_BIT = Pso::STATE_BASE_BIT + Pso::Rsd::offset;
// Where the descriptor begins inside an in-memory Pso.
constexpr unsigned PSO_BYTE = Pso::Rsd::offset / 8;
// The small-triangle setting every writer writes.
constexpr unsigned SMALL_TRIANGLE_SIZE_DEFAULT = 1;

inline constexpr FieldRow kFields[] = {
    Row<PolygonMode>("PolygonMode"),       Row<CullMode>("CullMode"),
    Row<FrontFace>("FrontFace"),           Row<DepthClipping>("DepthClipping"),
    Row<DepthBiasEnable>("DepthBiasEnable"), Row<MsaaMode>("MsaaMode"),
    Row<PrimitiveType>("PrimitiveType"),   Row<InputPointSize>("InputPointSize"),
    Row<AalineEnable>("AalineEnable"),     Row<ReadBackDraw>("ReadBackDraw"),
    Row<ProvokingVertex>("ProvokingVertex"), Row<SampleMask>("SampleMask"),
    Row<SmallTriangleSize>("SmallTriangleSize"), Row<NumPebComp>("NumPebComp"),
    Row<RvsFlatAttrMask>("RvsFlatAttrMask"), Row<RvsPerspAttrMask>("RvsPerspAttrMask"),
};
}  // namespace DescLayout::Rsd

// The descriptor inside a Pso in GPU-visible memory.
struct GpuRsd {
    uint8_t bytes[DescLayout::Rsd::BYTES];
};

inline GpuRsd* GpuPsoGetRsd(GpuPso* pso)
{
    return reinterpret_cast<GpuRsd*>(pso->bytes + DescLayout::Rsd::PSO_BYTE);
}

// Sets the scissor-mode bit (bit 0 of the descriptor's byte 7) and keeps
// the other bits of that byte.
inline void GpuRsdSetScissorMode(GpuRsd* rsd, unsigned int value)
{
    DescLayout::PutBits(rsd, DescLayout::Rsd::SCISSOR_MODE_BIT, 1, value & 1U);
}

#define KREL_RSD_ENCODE(Field, T) KREL_DESC_ENCODE(GpuRsdSet##Field##Encode, DescLayout::Rsd::Field, T)
KREL_RSD_ENCODE(PolygonMode, GpuRsdPolygonMode)
KREL_RSD_ENCODE(CullMode, GpuRsdCullMode)
KREL_RSD_ENCODE(FrontFace, GpuRsdFrontFace)
KREL_RSD_ENCODE(DepthClipping, GpuRsdDepthClipping)
KREL_RSD_ENCODE(DepthBiasEnable, GpuRsdDepthBiasEnable)
KREL_RSD_ENCODE(MsaaMode, GpuRsdMsaaMode)
KREL_RSD_ENCODE(PrimitiveType, GpuRsdPrimitiveType)
KREL_RSD_ENCODE(InputPointSize, GpuRsdInputPointSize)
KREL_RSD_ENCODE(AalineEnable, GpuRsdAalineEnable)
KREL_RSD_ENCODE(ReadBackDraw, unsigned int)
KREL_RSD_ENCODE(ProvokingVertex, GpuRsdProvokingVertex)
KREL_RSD_ENCODE(SampleMask, unsigned int)
KREL_RSD_ENCODE(SmallTriangleSize, unsigned int)
KREL_RSD_ENCODE(NumPebComp, unsigned int)
KREL_RSD_ENCODE(RvsFlatAttrMask, unsigned int)
KREL_RSD_ENCODE(RvsPerspAttrMask, unsigned int)
#undef KREL_RSD_ENCODE

namespace Gpu {

// The rasterisation state of a pipeline.  Depth clipping and depth-bias
// enable are kept equal in the raster-state and depth-stencil descriptors.
struct RsdRasterState {
    GpuRsdPolygonMode polygonMode;
    GpuRsdCullMode cullMode;
    GpuRsdFrontFace frontFace;
    uint32_t depthClipping;
    uint32_t depthBiasEnable;
    uint32_t aalineEnable;
    GpuRsdProvokingVertex provokingVertex;
    uint32_t smallTriangleSize;
};

inline unsigned int PackRsdRaster(GpuRsdPolygonMode polygonMode, GpuRsdCullMode cullMode, GpuRsdFrontFace frontFace,
                                  uint32_t depthClipping, uint32_t depthBiasEnable)
{
    return DescLayout::Rsd::RasterGroup::Pack(polygonMode, cullMode, frontFace, GpuRsdDepthClipping{depthClipping},
                                              GpuRsdDepthBiasEnable{depthBiasEnable});
}

template <unsigned Slot, unsigned Base, typename Group, size_t N>
inline void SetStateSlot(std::array<unsigned int, N>& words, typename Group::ValueType packed)
{
    EncUtil::SetDesc<Core::PayloadEncoder<1, Core::CommandPayloads>, Slot, Base, Core::MergeDesc<Group>>(words,
                                                                                                         packed);
}

// The 18-word rasterisation batch: the seven-bit group, AalineEnable,
// ProvokingVertex and SmallTriangleSize of the raster-state descriptor, then
// the depth-stencil descriptor's DepthClipping and DepthBiasEnable twins.
inline std::array<unsigned int, 18> BuildRsdRasterPayload(const RsdRasterState& s)
{
    using namespace DescLayout::Rsd;
    namespace Dsd = DescLayout::Dsd;
    constexpr unsigned rsd = STATE_BASE_BIT;
    constexpr unsigned dsd = Dsd::STATE_BASE_BIT;
    std::array<unsigned int, 18> words{};
    SetStateSlot<0, rsd, RasterGroup>(
        words, PackRsdRaster(s.polygonMode, s.cullMode, s.frontFace, s.depthClipping, s.depthBiasEnable));
    SetStateSlot<3, rsd, One<AalineEnable>>(words, One<AalineEnable>::Pack(GpuRsdAalineEnable{s.aalineEnable}));
    SetStateSlot<6, rsd, One<ProvokingVertex>>(words, One<ProvokingVertex>::Pack(s.provokingVertex));
    SetStateSlot<9, rsd, One<SmallTriangleSize>>(words, One<SmallTriangleSize>::Pack(s.smallTriangleSize));
    SetStateSlot<12, dsd, Dsd::One<Dsd::DepthClipping>>(
        words, Dsd::One<Dsd::DepthClipping>::Pack(GpuDsdDepthClipping{s.depthClipping}));
    SetStateSlot<15, dsd, Dsd::One<Dsd::DepthBiasEnable>>(
        words, Dsd::One<Dsd::DepthBiasEnable>::Pack(GpuDsdDepthBiasEnable{s.depthBiasEnable}));
    return words;
}

// The 6-word topology batch: the four-bit polygon/cull group and
// InputPointSize.
inline std::array<unsigned int, 6> BuildRsdTopologyPayload(GpuRsdPolygonMode polygonMode, GpuRsdCullMode cullMode,
                                                           GpuRsdInputPointSize inputPointSize)
{
    using namespace DescLayout::Rsd;
    std::array<unsigned int, 6> words{};
    SetStateSlot<0, STATE_BASE_BIT, PolygonCullGroup>(words, PolygonCullGroup::Pack(polygonMode, cullMode));
    SetStateSlot<3, STATE_BASE_BIT, One<InputPointSize>>(words, One<InputPointSize>::Pack(inputPointSize));
    return words;
}

// Slots 0 and 3 of the 9-word multisample batch (slot 6: the
// interpolation-setup descriptor's twins).
inline void SetRsdMultisampleSlots(std::array<unsigned int, 9>& words, GpuRsdMsaaMode msaaMode, unsigned int sampleMask)
{
    using namespace DescLayout::Rsd;
    SetStateSlot<0, STATE_BASE_BIT, One<MsaaMode>>(words, One<MsaaMode>::Pack(msaaMode));
    SetStateSlot<3, STATE_BASE_BIT, One<SampleMask>>(words, One<SampleMask>::Pack(sampleMask));
}

// A varying mask field from a mask of varying slots: slot i is bit i + 1,
// bit 0 stays clear.
inline unsigned int RsdVaryingMask(uint32_t slotMask)
{
    return slotMask << 1;
}

// Slots 0 and 3 of the varying batches (24 words in the fragment-output
// batch, 9 in the linking one): the flat and perspective masks.
template <size_t N>
    requires(N == 24 || N == 9)
inline void SetRsdVaryingSlots(std::array<unsigned int, N>& words, unsigned int flatMask, unsigned int perspMask)
{
    using namespace DescLayout::Rsd;
    SetStateSlot<0, STATE_BASE_BIT, One<RvsFlatAttrMask>>(words, One<RvsFlatAttrMask>::Pack(flatMask));
    SetStateSlot<3, STATE_BASE_BIT, One<RvsPerspAttrMask>>(words, One<RvsPerspAttrMask>::Pack(perspMask));
}

}  // namespace Gpu

#endif
