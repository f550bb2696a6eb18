/*
 * Encodes one frame-shader draw into command memory: first the viewport, then the draw record
 * whose pointers tie the area's other records together.
 */
#include "umd/vulkan/renderpass/frame_shader_area.h"

#include "umd/desc/dcd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/enc_util.h"
#include "umd/utils/core/gpu_float.h"

namespace Core {
namespace FrameShaderDraw {

namespace {

// The scissor's largest corner: the frame buffer's bounding box clips.
constexpr unsigned SCISSOR_UNBOUNDED = 0xFFFF;

}  // namespace

void Write(CommandAreaFrameShader* area, uint32_t dcdByte, uint64_t pso, const Range2D& range)
{
    using A = CommandAreaFrameShader;
    // Zero textures size the encoder for the fixed records alone, which is enough because no
    // texture descriptor is written here.
    FrameShaderEncoder encoder = EncoderOf(area, 0);
    const uint64_t base = AddressOf(area);
    const unsigned vpd = GpuDydGetVpd0Offset(EncUtil::ToBits(A::DYD));
    // The area has one dynamic-state record for both draw slots, so a second call replaces the
    // range set by the first.
    GpuVpdSetMinXEncode(encoder, static_cast<int>(range.x0), vpd);
    GpuVpdSetMinYEncode(encoder, static_cast<int>(range.y0), vpd);
    GpuVpdSetMaxXEncode(encoder, static_cast<int>(range.x1), vpd);
    GpuVpdSetMaxYEncode(encoder, static_cast<int>(range.y1), vpd);
    GpuVpdSetMinZEncode(encoder, Utils::F32ToGpuFloat_1_8_23(0.0F), vpd);
    GpuVpdSetMaxZEncode(encoder, Utils::F32ToGpuFloat_1_8_23(1.0F), vpd);
    GpuVpdSetScissorMaxXEncode(encoder, SCISSOR_UNBOUNDED, vpd);
    GpuVpdSetScissorMaxYEncode(encoder, SCISSOR_UNBOUNDED, vpd);
    const unsigned dcd = EncUtil::ToBits(dcdByte);
    GpuDcdSetPsoPtrEncode(encoder, pso, dcd);
    // These pointers are absolute, so an area copied elsewhere would still name the records of the
    // old one.
    GpuDcdSetDydPtrEncode(encoder, base + A::DYD, dcd);
    GpuDcdSetDescrTblPtrEncode(encoder, base + A::DSC, dcd);
    GpuDcdSetRmuPtrEncode(encoder, base + A::RMU, dcd);
    GpuDcdSetBindlessPtrEncode(encoder, base + A::BINDLESS, dcd);
    GpuDcdSetTsdPtrEncode(encoder, base + A::TSD, dcd);
}

}  // namespace FrameShaderDraw
}  // namespace Core
