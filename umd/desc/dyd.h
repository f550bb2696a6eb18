// The dynamic-state descriptor (152 bytes, 160 in memory) and the viewport
// descriptor that is its first part: the per-draw state Vulkan lets an
// application change without a new pipeline.  The stencil (Ddd), depth-bias
// (Drd) and blend-constant (Dbd) parts are embedded layouts of their own;
// here they are only placed.
#ifndef UMD_DESC_DYD_H
#define UMD_DESC_DYD_H

#include <cstddef>
#include <cstdint>

#include "umd/desc/desc_setters.h"

// Shading-rate code of a draw by fragment width x height.
enum GpuDydVrsDrawValue : uint32_t {
    GPU_DYD_VRS_1X1 = 5,
    GPU_DYD_VRS_2X1 = 6,
    GPU_DYD_VRS_1X2 = 7,
    GPU_DYD_VRS_2X2 = 8,
    GPU_DYD_VRS_4X2 = 9,
    GPU_DYD_VRS_2X4 = 10,
    GPU_DYD_VRS_4X4 = 11,
};
enum GpuDydVrsDrawValueEnable : uint32_t {};
enum GpuDydVrsMergeMode : uint32_t {};
enum GpuDydVrsDrawImageEnable : uint32_t {};

// Floats are given as their single-precision bits (denormals flushed by the
// writer); coordinates as signed pixels; the scissor maxima as the
// exclusive edge, stored minus one.
namespace DescLayout::Vpd {
using XOffset = Field<0, 32>;
using YOffset = Field<32, 32>;
using ZOffset = Field<64, 32>;
using MinX = Field<96, 32, 32, int>;
using MinY = Field<128, 32, 32, int>;
using MaxX = Field<160, 32, 32, int>;
using MaxY = Field<192, 32, 32, int>;
using MinZ = Field<224, 32>;
using MaxZ = Field<256, 32>;
using ScissorMinX = Field<288, 16>;
using ScissorMinY = Field<304, 16>;
using ScissorMaxX = Field<320, 16, 16, unsigned int, Conv::MinusOne>;
using ScissorMaxY = Field<336, 16, 16, unsigned int, Conv::MinusOne>;

using Offsets = Core::MergeDesc<XOffset, YOffset>;
using ZOffsetMinX = Core::MergeDesc<ZOffset, MinX>;
using MinYMaxX = Core::MergeDesc<MinY, MaxX>;
using MaxYMinZ = Core::MergeDesc<MaxY, MinZ>;
using ScissorMin = Core::MergeDesc<ScissorMinX, ScissorMinY>;
using ScissorMax = Core::MergeDesc<ScissorMaxX, ScissorMaxY>;

constexpr unsigned BYTES = 44;
inline constexpr FieldRow kFields[] = {
    Row<XOffset>("XOffset"),         Row<YOffset>("YOffset"),         Row<ZOffset>("ZOffset"),
    Row<MinX>("MinX"),               Row<MinY>("MinY"),               Row<MaxX>("MaxX"),
    Row<MaxY>("MaxY"),               Row<MinZ>("MinZ"),               Row<MaxZ>("MaxZ"),
    Row<ScissorMinX>("ScissorMinX"), Row<ScissorMinY>("ScissorMinY"), Row<ScissorMaxX>("ScissorMaxX"),
    Row<ScissorMaxY>("ScissorMaxY"),
};
}  // namespace DescLayout::Vpd

namespace DescLayout::Dyd {
using Vpd0 = Sub<0>;
using SampleLocation = Field<384, 32>;
using LineWidth = Field<416, 32>;
using MinDepthBound = Field<448, 32>;
using MaxDepthBound = Field<480, 32>;
using Drd = Sub<512>;
using ZScaleBypass = Field<608, 16>;
using VrsDrawValue = Field<624, 4, 4, GpuDydVrsDrawValue>;
using VrsDrawValueEnable = Field<628, 1, 1, GpuDydVrsDrawValueEnable>;
using VrsMergeMode = Field<629, 3, 3, GpuDydVrsMergeMode>;
// A write clears the reserved bits up to the end of its byte.
using VrsDrawImageEnable = Field<632, 1, 8, GpuDydVrsDrawImageEnable>;
using Ddd = Sub<640>;
using DbdArray = SubArray<704, 64>;

using DepthBounds = Core::MergeDesc<MinDepthBound, MaxDepthBound>;

// The depth-bias part has no accessor: its writers place it here.
constexpr unsigned DRD_OFFSET = Drd::offset;
constexpr unsigned DBD_COUNT = 8;
// Where queue-command instructions find the descriptor in a command area,
// and where a transfer's binning command area holds it.
constexpr unsigned STATE_BASE_BIT = 4096;
constexpr unsigned BINNING_AREA_BASE_BIT = 2048;

// Memory copies are this long; the fields end at byte 152.
constexpr unsigned BYTES = 160;
inline constexpr FieldRow kFields[] = {
    Row<SampleLocation>("SampleLocation"),
    Row<LineWidth>("LineWidth"),
    Row<MinDepthBound>("MinDepthBound"),
    Row<MaxDepthBound>("MaxDepthBound"),
    Row<ZScaleBypass>("ZScaleBypass"),
    Row<VrsDrawValue>("VrsDrawValue"),
    Row<VrsDrawValueEnable>("VrsDrawValueEnable"),
    Row<VrsMergeMode>("VrsMergeMode"),
    Row<VrsDrawImageEnable>("VrsDrawImageEnable"),
};
}  // namespace DescLayout::Dyd

// The record as the viewport fields lie in memory: nine 32-bit words, then
// the four scissor halves.
struct GpuVpd {
    uint32_t x_offset;
    uint32_t y_offset;
    uint32_t z_offset;
    int32_t min_x;
    int32_t min_y;
    int32_t max_x;
    int32_t max_y;
    uint32_t min_z;
    uint32_t max_z;
    uint16_t scissor_min_x;
    uint16_t scissor_min_y;
    uint16_t scissor_max_x;
    uint16_t scissor_max_y;
};
static_assert(sizeof(GpuVpd) == DescLayout::Vpd::BYTES);
static_assert(offsetof(GpuVpd, min_x) * 8 == DescLayout::Vpd::MinX::offset);
static_assert(offsetof(GpuVpd, max_z) * 8 == DescLayout::Vpd::MaxZ::offset);
static_assert(offsetof(GpuVpd, scissor_min_x) * 8 == DescLayout::Vpd::ScissorMinX::offset);
static_assert(offsetof(GpuVpd, scissor_max_y) * 8 == DescLayout::Vpd::ScissorMaxY::offset);
struct GpuDyd {
    uint8_t bytes[DescLayout::Dyd::BYTES];
};

#define KREL_VPD_ENCODE(Field, T) KREL_DESC_ENCODE(GpuVpdSet##Field##Encode, DescLayout::Vpd::Field, T)
KREL_VPD_ENCODE(XOffset, unsigned int)
KREL_VPD_ENCODE(YOffset, unsigned int)
KREL_VPD_ENCODE(ZOffset, unsigned int)
KREL_VPD_ENCODE(MinX, int)
KREL_VPD_ENCODE(MinY, int)
KREL_VPD_ENCODE(MaxX, int)
KREL_VPD_ENCODE(MaxY, int)
KREL_VPD_ENCODE(MinZ, unsigned int)
KREL_VPD_ENCODE(MaxZ, unsigned int)
KREL_VPD_ENCODE(ScissorMinX, unsigned int)
KREL_VPD_ENCODE(ScissorMinY, unsigned int)
KREL_VPD_ENCODE(ScissorMaxX, unsigned int)
KREL_VPD_ENCODE(ScissorMaxY, unsigned int)
#undef KREL_VPD_ENCODE

#define KREL_VPD_RECORD_SET(Field, T) \
    KREL_DESC_RECORD_SET(GpuVpdSet##Field, GpuVpd, DescLayout::Vpd::Field, T)
KREL_VPD_RECORD_SET(XOffset, unsigned int)
KREL_VPD_RECORD_SET(YOffset, unsigned int)
KREL_VPD_RECORD_SET(ZOffset, unsigned int)
KREL_VPD_RECORD_SET(MinX, int)
KREL_VPD_RECORD_SET(MinY, int)
KREL_VPD_RECORD_SET(MaxX, int)
KREL_VPD_RECORD_SET(MaxY, int)
KREL_VPD_RECORD_SET(MinZ, unsigned int)
KREL_VPD_RECORD_SET(MaxZ, unsigned int)
KREL_VPD_RECORD_SET(ScissorMinX, unsigned int)
KREL_VPD_RECORD_SET(ScissorMinY, unsigned int)
KREL_VPD_RECORD_SET(ScissorMaxX, unsigned int)
KREL_VPD_RECORD_SET(ScissorMaxY, unsigned int)
#undef KREL_VPD_RECORD_SET

KREL_DESC_ENCODE(GpuDydSetLineWidthEncode, DescLayout::Dyd::LineWidth, unsigned int)
KREL_DESC_ENCODE(GpuDydSetSampleLocationEncode, DescLayout::Dyd::SampleLocation, unsigned int)
KREL_DESC_ENCODE(GpuDydSetZScaleBypassEncode, DescLayout::Dyd::ZScaleBypass, unsigned int)
KREL_DESC_ENCODE(GpuDydSetVrsDrawValueEncode, DescLayout::Dyd::VrsDrawValue, GpuDydVrsDrawValue)

inline unsigned GpuDydGetVpd0Offset(unsigned base)
{
    return EncUtil::GetOffset<DescLayout::Dyd::Vpd0>(base);
}

// The viewport is the record's first part.
inline GpuVpd* GpuDydGetVpd0(GpuDyd* record)
{
    return reinterpret_cast<GpuVpd*>(record);
}

inline unsigned GpuDydGetDddOffset(unsigned base)
{
    return EncUtil::GetOffset<DescLayout::Dyd::Ddd>(base);
}

inline unsigned GpuDydGetDbdArrayElemOffset(unsigned index, unsigned base)
{
    return EncUtil::GetOffset<DescLayout::Dyd::DbdArray>(index, base);
}

#endif
