// The shading-rate image descriptor (24 bytes) that follows a frame-buffer
// descriptor when a pass reads a shading-rate image: where the image lies,
// its strides and its size (each held minus one) and its texel layout.
#ifndef UMD_DESC_SRD_H
#define UMD_DESC_SRD_H

#include <cstdint>

#include "umd/desc/desc_field.h"

namespace DescLayout::Srd {
using VrsImageBaseAddr = Field<0, 64, 64, unsigned long>;
using VrsImageRowStride = Field<64, 32>;
using VrsImageSurfaceStride = Field<96, 32>;
using VrsImageWidth = Field<128, 16, 16, unsigned int, Conv::MinusOne>;
using VrsImageHeight = Field<144, 16, 16, unsigned int, Conv::MinusOne>;
using VrsImageDepth = Field<160, 8, 8, unsigned int, Conv::MinusOne>;
using VrsImageLayout = Field<168, 1>;

constexpr unsigned BYTES = 24;
inline constexpr FieldRow kFields[] = {
    Row<VrsImageBaseAddr>("VrsImageBaseAddr"),   Row<VrsImageRowStride>("VrsImageRowStride"),
    Row<VrsImageSurfaceStride>("VrsImageSurfaceStride"), Row<VrsImageWidth>("VrsImageWidth"),
    Row<VrsImageHeight>("VrsImageHeight"),       Row<VrsImageDepth>("VrsImageDepth"),
    Row<VrsImageLayout>("VrsImageLayout"),
};
}  // namespace DescLayout::Srd

#endif
