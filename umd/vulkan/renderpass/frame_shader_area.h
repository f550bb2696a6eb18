// The draws a frame buffer runs on every tile outside the application's
// draws: a pre-frame draw before them (tile readback) and a post-frame draw
// after them (shader resolve, YUV conversion).  Both live in one
// frame-shader area of command memory whose records name each other by
// address; the frame buffer finds the draws through that area.
#ifndef UMD_VULKAN_RENDERPASS_FRAME_SHADER_AREA_H
#define UMD_VULKAN_RENDERPASS_FRAME_SHADER_AREA_H

#include <cstdint>

#include "umd/desc/payload_encoder.h"
#include "umd/vulkan/renderpass/damage_region.h"
#include "umd/vulkan/resource/image_enhance.h"

namespace Core {

// Writes straight into an area's bytes, at bit offsets from its start.
using FrameShaderEncoder = PayloadEncoder<2, void>;

namespace FrameShaderDraw {

inline uint64_t AddressOf(const CommandAreaFrameShader* area)
{
    return reinterpret_cast<uint64_t>(area);
}
inline uint8_t* BytesOf(CommandAreaFrameShader* area)
{
    return reinterpret_cast<uint8_t*>(area);
}
// An encoder over the area's fixed records and `textures` texture
// descriptors.
inline FrameShaderEncoder EncoderOf(CommandAreaFrameShader* area, uint32_t textures)
{
    return FrameShaderEncoder(nullptr, BytesOf(area),
                              static_cast<unsigned long>(GetCommandAreaFrameShaderSize(textures)), 0);
}

// The draw-call descriptor at byte `dcdByte` of the area (the pre-frame or
// the post-frame slot): its pipeline state at `pso`, viewport 0 of the
// area's dynamic-state record over `range` with depth 0 to 1 and an
// unbounded scissor, and the area's descriptor table, resource-mapping,
// bindless and thread-storage records.
void Write(CommandAreaFrameShader* area, uint32_t dcdByte, uint64_t pso, const Range2D& range);

}  // namespace FrameShaderDraw
}  // namespace Core

#endif
