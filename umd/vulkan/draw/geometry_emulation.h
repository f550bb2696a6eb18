// The sizes of the per-draw buffers of the geometry emulation.  The
// pre-binning pass writes one index per input vertex (plus a terminator)
// into the primitive index buffer; the compute passes write up to the
// stage's maximum output vertices per invocation of every input primitive
// into the output buffers.  An indirect draw's counts are only known on
// the GPU, so its buffers are sized for as many primitives as the most
// demanding one holds at the largest size one DMA command can address.
#ifndef UMD_VULKAN_DRAW_GEOMETRY_EMULATION_H
#define UMD_VULKAN_DRAW_GEOMETRY_EMULATION_H

#include <cstdint>

#include "umd/desc/internal_uniform_writers.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/shader/geometry_shader.h"

namespace Core {

// The three sized buffers of one geometry draw, in bytes.  A size that
// does not fit the draw record's 32-bit size fields is reported as
// GS_BUFFER_TOO_LARGE: no allocation of the GPU window could hold it.
struct GsBufferSizes {
    uint64_t primitiveIndex = 0;
    uint64_t outputVertex = 0;
    uint64_t outputIndex = 0;
};

constexpr uint32_t GS_BUFFER_ALIGNMENT = 4096;
constexpr uint64_t GS_BUFFER_TOO_LARGE = UINT64_MAX;
// Bytes of one entry of the output index buffer.
constexpr uint32_t GS_OUTPUT_INDEX_BYTES = 8;
// Bytes of a primitive index.
constexpr uint32_t GS_PRIMITIVE_INDEX_BYTES = 4;
// The count word that leads the output buffers and ends the index buffer.
constexpr uint32_t GS_COUNT_WORD_BYTES = 4;

// Input primitives of a direct draw of `count` vertices (or indices) and
// `instances` instances for a topology numbered as Vulkan's, with the
// patch size of a patch list and the geometry stage's input primitive.
uint64_t GetGsPrimitiveCount(uint32_t topology, uint32_t count, uint32_t instances, uint32_t patchControlPoints,
                             const GeometryShader::Info& info);

// The buffers of a direct draw of `primitives` input primitives.
GsBufferSizes GetGsBufferSizes(uint64_t primitives, const GeometryShader::Info& info);

// The input primitives an indirect draw's buffers are sized for: as many
// as the most demanding of them (the two output buffers, the primitive
// index buffer and the scratch buffers) holds at the largest size one DMA
// command can address.  More would overflow that buffer, so the others
// need no room beyond them.
uint64_t GetIndirectGsPrimitiveBound(const GeometryShader::Info& info);

// The buffers of an indirect draw: those of a direct draw of that many
// primitives, none larger than the cap.
GsBufferSizes GetIndirectGsBufferSizes(const GeometryShader::Info& info);

// Every patch of the emulation moves one 32-bit word.
constexpr uint32_t GS_PATCH_BYTES = 4;

// One patch: a DMA job on the binning channel with the binning counter's
// index, barrier set and prefetch suppressed; with `advance` the counter
// moves on when the job was emitted.  0, or 1 when command memory is
// exhausted (nothing emitted, nothing recorded).
ErrorCode EmitGsPatchDma(CommandBufferInternal& cb, uint64_t dst, uint64_t src, bool advance);

// The FCP job that derives the compute passes' work-group counts and
// uniforms from the pre-binning pass's count and the input record, on the
// binning channel.  It takes the binning counter's index for a direct draw
// and the compute counter's for an indirect one; neither advances.  0, 1
// when command memory is exhausted (nothing emitted).
ErrorCode EmitGsPatchJob(CommandBufferInternal& cb, const GsData& data, bool indirect);

}  // namespace Core

#endif
