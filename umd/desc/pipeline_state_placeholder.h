// PLACEHOLDER until the pipeline-state and interpolation-setup descriptors
// are built: only the members by which the fixed-function descriptors
// (raster state, depth-stencil, pixel fetch) are placed.  The dynamic-state
// descriptor that places depth bias, blend constants, dynamic stencil and
// sample locations is dyd.h.  The full
// layouts replace this file and keep these names and positions.
#ifndef UMD_DESC_PIPELINE_STATE_PLACEHOLDER_H
#define UMD_DESC_PIPELINE_STATE_PLACEHOLDER_H

#include <cstdint>

#include "umd/desc/desc_setters.h"
#include "umd/desc/dyd.h"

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

inline unsigned GpuIsdGetPfdArrayElemOffset(unsigned index, unsigned isdBase)
{
    return EncUtil::GetOffset<DescLayout::Isd::PfdArray>(index, isdBase);
}

#endif
