// PLACEHOLDER until the pipeline-state, dynamic-state and interpolation-setup
// descriptors are built: only the members by which the fixed-function
// descriptors (raster state, depth-stencil, depth bias, blend constants,
// dynamic stencil, pixel fetch, sample locations) are placed.  The full
// layouts replace this file and keep these names and positions.
#ifndef UMD_DESC_PIPELINE_STATE_PLACEHOLDER_H
#define UMD_DESC_PIPELINE_STATE_PLACEHOLDER_H

#include <cstdint>

#include "umd/desc/desc_setters.h"

// The dynamic-state descriptor.
namespace DescLayout::Dyd {
// Default sample positions, in the format of the custom sample-location word.
using SampleLocation = Field<384, 32>;
using Ddd = Sub<640>;
using DbdArray = SubArray<704, 64>;
// The depth-bias descriptor has no member: its writers place it here.
constexpr unsigned DRD_OFFSET = 512;
// Where queue-command instructions find the descriptor in the descriptor
// state, and where a transfer's binning command area holds it.
constexpr unsigned STATE_BASE_BIT = 4096;
constexpr unsigned BINNING_AREA_BASE_BIT = 2048;
constexpr unsigned DBD_COUNT = 8;
}  // namespace DescLayout::Dyd

// The pipeline-state object (660 bytes, always on a 64-bit boundary).
namespace DescLayout::Pso {
using Rsd = Sub<1568>;
using Dsd = Sub<1696>;
using Fsd = Sub<1792>;
using Isd = Sub<1888>;
constexpr unsigned BYTES = 660;
// Recorded pipeline state lives here in the descriptor state.
constexpr unsigned STATE_BASE_BIT = 20992;
}  // namespace DescLayout::Pso

// The interpolation-setup descriptor.
namespace DescLayout::Isd {
// Number of pixel-fetch descriptors in use.
using NumPrefetchAttr = Field<0, 4>;
using PfdArray = SubArray<64, 64>;
constexpr unsigned PFD_COUNT = 8;
}  // namespace DescLayout::Isd

struct GpuPso {
    uint8_t bytes[DescLayout::Pso::BYTES];
};

inline unsigned GpuPsoGetRsdOffset(unsigned psoBase)
{
    return EncUtil::GetOffset<DescLayout::Pso::Rsd>(psoBase);
}

inline unsigned GpuPsoGetDsdOffset(unsigned psoBase)
{
    return EncUtil::GetOffset<DescLayout::Pso::Dsd>(psoBase);
}

inline unsigned GpuDydGetDddOffset(unsigned dydBase)
{
    return EncUtil::GetOffset<DescLayout::Dyd::Ddd>(dydBase);
}

inline unsigned GpuDydGetDbdArrayElemOffset(unsigned index, unsigned dydBase)
{
    return EncUtil::GetOffset<DescLayout::Dyd::DbdArray>(index, dydBase);
}

inline unsigned GpuIsdGetPfdArrayElemOffset(unsigned index, unsigned isdBase)
{
    return EncUtil::GetOffset<DescLayout::Isd::PfdArray>(index, isdBase);
}

#endif
