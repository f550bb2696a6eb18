// The internal uniform block of a command area: driver constants that the
// internal and emulation shaders read.  Fields are record members at byte
// offsets from the block's start; adjacent 32-bit fields are written as one
// 64-bit pair, the first in the low half.
#ifndef UMD_DESC_INTERNAL_UNIFORM_H
#define UMD_DESC_INTERNAL_UNIFORM_H

#include <cstdint>

#include "umd/desc/desc_field.h"

namespace Core::InternalUniform {

using Private::FieldInfo;

// The block in a command area (byte 1920) and in a compute command area
// (byte 248).
constexpr unsigned COMMAND_AREA_BASE_BIT = 15360;
constexpr unsigned COMPUTE_AREA_BASE_BIT = 1984;
// The block's bytes, wherever it is kept.
constexpr unsigned BLOCK_BYTES = 538;

template <unsigned N>
using FloatPair = MergeDesc<FieldInfo<float&, N>, FieldInfo<float&, N + 4>>;
template <unsigned N>
using UintPair = MergeDesc<FieldInfo<unsigned int&, N>, FieldInfo<unsigned int&, N + 4>>;

using ViewportHalfExtent = FloatPair<0>;    // width x 0.5, height x 0.5
using ViewportDepthRange = FloatPair<8>;    // maxDepth - minDepth (1.0 when equal), 0
using GsPipelineFloats2 = FloatPair<16>;    // geometry emulation: the rest of its eight floats
using GsPipelineFloats3 = FloatPair<24>;
using BlendConstants01 = FloatPair<32>;
using BlendConstants23 = FloatPair<40>;
using ConstOne1024 = FloatPair<48>;         // 1.0, 1024.0
using WorkgroupCountXY = UintPair<64>;
using WorkgroupCountZ = FieldInfo<unsigned int&, 72>;
using ConstOneZero = FloatPair<100>;        // 1.0, 0.0
using ConstZeroOne = FloatPair<108>;        // 0.0, 1.0
using GsValue144 = FieldInfo<unsigned int, 144>;
using GsValue148 = FieldInfo<unsigned int, 148>;
template <unsigned I>
using SamplePosition = FloatPair<152 + 8 * I>;   // (x, y) of sample I, I < 4
using DrawParams0 = UintPair<224>;          // direct: 0, base vertex; indirect: kind, stride
using DrawParams1 = UintPair<232>;          // direct: first instance, 0; indirect: record address
using StageSetup = FieldInfo<unsigned int, 252>;
using GsValue324 = FieldInfo<unsigned int, 324>;
using GsSetup = FieldInfo<unsigned int, 352>;
using GsReciprocal = FieldInfo<float, 356>;
using GsAddr360 = FieldInfo<unsigned long, 360>;
using GsValue376 = FieldInfo<unsigned int, 376>;
using GsAddr384 = FieldInfo<unsigned long, 384>;
using GsAddr392 = FieldInfo<unsigned long, 392>;
using GsValue400 = FieldInfo<unsigned int, 400>;
using GsInfo404 = FieldInfo<unsigned int, 404>;
using GsInfo408 = FieldInfo<unsigned int, 408>;
using GsScratch0 = FieldInfo<unsigned long, 412>;
using GsScratch1 = FieldInfo<unsigned long, 420>;
using GsValue432 = FieldInfo<unsigned int, 432>;
using GsDataRecord = FieldInfo<unsigned long, 436>;
using GsValue458 = FieldInfo<unsigned int, 458>;

// The sample-location word of the command area, written at base bit 0.
using SampleLocationWord = FieldInfo<unsigned int, 2496>;

// Input primitives of a draw of n vertices (or indices) for a topology
// numbered as Vulkan's, times the instance count: what the geometry
// emulation sizes its scratch buffers by.  A patch list counts patches
// scaled by 0x6000 over the vertices of one geometry input primitive;
// value 11 counts like a point list; anything else gives 0.
constexpr uint64_t GetInputPrimitiveCount(uint32_t topology, uint32_t n, uint32_t instances, uint32_t patchSize,
                                          uint32_t verticesPerGsInput)
{
    uint64_t count = 0;
    switch (topology) {
        case 0:
        case 11:
            count = n;
            break;
        case 1:
            count = n / 2;
            break;
        case 2:
            count = n == 0 ? 0 : n - 1;
            break;
        case 3:
            count = n / 3;
            break;
        case 4:
        case 5:
            count = n < 2 ? 0 : n - 2;
            break;
        case 6:
            count = n / 4;
            break;
        case 7:
            count = n < 3 ? 0 : n - 3;
            break;
        case 8:
            count = n / 6;
            break;
        case 9:
            count = n < 4 ? 0 : (n - 4) / 2;
            break;
        case 10:
            count = patchSize == 0 || verticesPerGsInput == 0
                        ? 0
                        : static_cast<uint64_t>(n / patchSize) * 0x6000 / verticesPerGsInput;
            break;
        default:
            count = 0;
            break;
    }
    return count * instances;
}

}  // namespace Core::InternalUniform

#endif
