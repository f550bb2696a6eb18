// The depth-bias descriptor (96 bits at bit 512 of the dynamic-state
// descriptor) and the blend-constant descriptors (64 bits each, one per
// colour attachment, from bit 704 of it), with the number encodings their
// writers produce, and the unconverted blend constants of the
// miscellaneous command area.
#ifndef UMD_DESC_DRD_DBD_H
#define UMD_DESC_DRD_DBD_H

#include <array>
#include <cstdint>

#include "umd/desc/desc_setters.h"
#include "umd/desc/gpu_constants.h"
#include "umd/desc/internal_uniform.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/dyd.h"
#include "umd/utils/core/gpu_float.h"
#include "umd/utils/core/utils_math.h"

namespace DescLayout::Drd {
// IEEE-754 single-precision patterns, subnormals flushed to 0.
using DepthBiasConstFactor = Field<0, 32>;
using DepthBiasClamp = Field<32, 32>;
using DepthBiasSlopeFactor = Field<64, 32>;
using ConstClamp = Core::MergeDesc<DepthBiasConstFactor, DepthBiasClamp>;

constexpr unsigned BITS = 96;
// Every writer addresses the descriptor at its place in the descriptor
// state: the dynamic-state descriptor's bit 512.
constexpr unsigned STATE_BASE_BIT = Dyd::STATE_BASE_BIT + Dyd::DRD_OFFSET;
inline constexpr FieldRow kFields[] = {
    Row<DepthBiasConstFactor>("DepthBiasConstFactor"),
    Row<DepthBiasClamp>("DepthBiasClamp"),
    Row<DepthBiasSlopeFactor>("DepthBiasSlopeFactor"),
};
}  // namespace DescLayout::Drd

namespace DescLayout::Dbd {
// Blend constants 0-3 converted to the attachment's format.
using BlendConstR = Field<0, 16>;
using BlendConstG = Field<16, 16>;
using BlendConstB = Field<32, 16>;
using BlendConstA = Field<48, 16>;
using Rgba = Core::MergeDesc<BlendConstR, BlendConstG, BlendConstB, BlendConstA>;

constexpr unsigned BITS = 64;
inline constexpr FieldRow kFields[] = {
    Row<BlendConstR>("BlendConstR"),
    Row<BlendConstG>("BlendConstG"),
    Row<BlendConstB>("BlendConstB"),
    Row<BlendConstA>("BlendConstA"),
};
}  // namespace DescLayout::Dbd

// The four blend constants as plain floats in the miscellaneous command
// area (bytes 32-47), written as two 64-bit pairs.
namespace DescLayout::MiscBlend {
using Constants01 = Core::InternalUniform::BlendConstants01;
using Constants23 = Core::InternalUniform::BlendConstants23;
constexpr unsigned STATE_BASE_BIT = Core::InternalUniform::COMMAND_AREA_BASE_BIT;
}  // namespace DescLayout::MiscBlend

KREL_DESC_ENCODE(GpuDrdSetDepthBiasConstFactorEncode, DescLayout::Drd::DepthBiasConstFactor, unsigned int)
KREL_DESC_ENCODE(GpuDrdSetDepthBiasSlopeFactorEncode, DescLayout::Drd::DepthBiasSlopeFactor, unsigned int)
KREL_DESC_ENCODE(GpuDbdSetBlendConstREncode, DescLayout::Dbd::BlendConstR, unsigned int)
KREL_DESC_ENCODE(GpuDbdSetBlendConstGEncode, DescLayout::Dbd::BlendConstG, unsigned int)
KREL_DESC_ENCODE(GpuDbdSetBlendConstBEncode, DescLayout::Dbd::BlendConstB, unsigned int)
KREL_DESC_ENCODE(GpuDbdSetBlendConstAEncode, DescLayout::Dbd::BlendConstA, unsigned int)

namespace Gpu {

// Vulkan's D16_UNORM: its depth-bias constant is scaled by 256.
constexpr uint32_t DEPTH_BIAS_D16_FORMAT = 124;

// A depth-bias value as stored: its single-precision pattern with a
// subnormal flushed to 0.
inline unsigned int DepthBiasBits(float value)
{
    return Utils::GpuFloat_1_8_23_FlushSubnormal(F32ToU32(value));
}

// The constant factor for a depth attachment of the given Vulkan format.
inline unsigned int DepthBiasConstBits(float constant, uint32_t depthFormat)
{
    return DepthBiasBits(depthFormat == DEPTH_BIAS_D16_FORMAT ? constant * 256.0F : constant);
}

// The 16-bit float formats of one to four channels and the packed 11-11-10
// float format take half-precision blend constants.
inline bool BlendConstIsHalf(ViewFormat format)
{
    switch (static_cast<uint32_t>(format)) {
    case 76:
    case 83:
    case 90:
    case 97:
    case 122:
        return true;
    default:
        return false;
    }
}

// One blend constant converted to an attachment's format: a half-float
// pattern for the half formats, otherwise a 10-bit (tile-buffer format 1)
// or 8-bit unorm value left-aligned in 16 bits.
inline unsigned int BlendConstChannel(float c, ViewFormat format, uint32_t internalBufferFormat)
{
    if (BlendConstIsHalf(format)) {
        return InnerF32ToF16(c);
    }
    return Utils::FloatToGpuUnorm(c, internalBufferFormat == 1 ? 10U : 8U);
}

// The Dbd value of four blend constants for an attachment.
inline unsigned long PackBlendConstants(const float constants[4], ViewFormat format, uint32_t internalBufferFormat)
{
    return DescLayout::Dbd::Rgba::Pack(BlendConstChannel(constants[0], format, internalBufferFormat),
                                       BlendConstChannel(constants[1], format, internalBufferFormat),
                                       BlendConstChannel(constants[2], format, internalBufferFormat),
                                       BlendConstChannel(constants[3], format, internalBufferFormat));
}

// The two prebuilt float-pair instructions of a pipeline with static blend
// constants: bytes 32-39 of the miscellaneous area in slot 0, 40-47 in
// slot 3.
inline std::array<unsigned int, 6> BuildMiscBlendConstPayload(const float constants[4])
{
    using Encoder = Core::PayloadEncoder<1, Core::CommandPayloads>;
    using namespace DescLayout::MiscBlend;
    std::array<unsigned int, 6> words{};
    EncUtil::SetDesc<Encoder, 0, STATE_BASE_BIT, Core::MergeDesc<Constants01>>(
        words, Constants01::Pack(constants[0], constants[1]));
    EncUtil::SetDesc<Encoder, 3, STATE_BASE_BIT, Core::MergeDesc<Constants23>>(
        words, Constants23::Pack(constants[2], constants[3]));
    return words;
}

}  // namespace Gpu

// A full depth-bias update: constant and clamp as one 64-bit write at the
// descriptor's base, then the slope factor alone.
template <typename E>
inline void GpuDrdWriteDepthBias(E& encoder, float constant, float clamp, float slope, uint32_t depthFormat,
                                 unsigned drdBase = DescLayout::Drd::STATE_BASE_BIT)
{
    const unsigned long packed =
        DescLayout::Drd::ConstClamp::Pack(Gpu::DepthBiasConstBits(constant, depthFormat), Gpu::DepthBiasBits(clamp));
    EncUtil::SetDesc<DescLayout::Drd::ConstClamp, E, unsigned long>(encoder, packed, drdBase);
    GpuDrdSetDepthBiasSlopeFactorEncode(encoder, Gpu::DepthBiasBits(slope), drdBase);
}

// The constant factor alone, scaled for a bound pipeline's depth format;
// clamp and slope keep their values.
template <typename E>
inline void GpuDrdWriteDepthBiasConstant(E& encoder, float constant, uint32_t depthFormat,
                                         unsigned drdBase = DescLayout::Drd::STATE_BASE_BIT)
{
    GpuDrdSetDepthBiasConstFactorEncode(encoder, Gpu::DepthBiasConstBits(constant, depthFormat), drdBase);
}

// One attachment's blend constants as one 64-bit write at its Dbd element.
template <typename E>
inline void GpuDbdWriteBlendConstants(E& encoder, unsigned long packed, unsigned dbdBase)
{
    EncUtil::SetDesc<DescLayout::Dbd::Rgba, E, unsigned long>(encoder, packed, dbdBase);
}

// The unconverted constants into the miscellaneous area: two float pairs.
template <typename E>
inline void GpuMiscWriteBlendConstants(E& encoder, const float constants[4])
{
    using namespace DescLayout::MiscBlend;
    EncUtil::SetDesc<Constants01, E, unsigned long>(encoder, Constants01::Pack(constants[0], constants[1]),
                                                     STATE_BASE_BIT);
    EncUtil::SetDesc<Constants23, E, unsigned long>(encoder, Constants23::Pack(constants[2], constants[3]),
                                                     STATE_BASE_BIT);
}

// The channels one by one, as direct writers with ready-made 16-bit
// channel values do.
template <typename E>
inline void GpuDbdWriteChannels(E& encoder, const uint16_t channels[4], unsigned dbdBase)
{
    GpuDbdSetBlendConstREncode(encoder, channels[0], dbdBase);
    GpuDbdSetBlendConstGEncode(encoder, channels[1], dbdBase);
    GpuDbdSetBlendConstBEncode(encoder, channels[2], dbdBase);
    GpuDbdSetBlendConstAEncode(encoder, channels[3], dbdBase);
}

#endif
