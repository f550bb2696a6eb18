// The geometry emulation's per-draw buffers, internal uniforms, compute
// passes and the FCP and DMA jobs that patch them on the GPU.
#include "umd/vulkan/cmdbuf/geometry_emulation.h"

#include "umd/utils/core/bits.h"

namespace Core {

namespace {

// a x b, or GS_BUFFER_TOO_LARGE once the product leaves 64 bits.
uint64_t SaturatingMul(uint64_t a, uint64_t b)
{
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? GS_BUFFER_TOO_LARGE : product;
}

// (elements x elementBytes + extra) rounded up to the buffer alignment;
// GS_BUFFER_TOO_LARGE when the size would not fit 32 bits.
uint64_t BufferBytes(uint64_t elements, uint64_t elementBytes, uint64_t extra)
{
    const uint64_t bytes = SaturatingMul(elements, elementBytes);
    if (bytes > UINT32_MAX - extra - GS_BUFFER_ALIGNMENT) {
        return GS_BUFFER_TOO_LARGE;
    }
    return Utils::Pow2U64RoundUp(bytes + extra, GS_BUFFER_ALIGNMENT);
}

}  // namespace

uint64_t GetGsPrimitiveCount(uint32_t topology, uint32_t count, uint32_t instances, uint32_t patchControlPoints,
                             const GeometryShader::Info& info)
{
    return InternalUniform::GetInputPrimitiveCount(topology, count, instances, patchControlPoints,
                                                   InternalUniform::GsVerticesPerInputPrimitive(info.inputPrimitive));
}

GsBufferSizes GetGsBufferSizes(uint64_t primitives, const GeometryShader::Info& info)
{
    const uint64_t vertices = InternalUniform::GsVerticesPerInputPrimitive(info.inputPrimitive);
    // One index per input vertex and a terminating one.
    const uint64_t indices = primitives == GS_BUFFER_TOO_LARGE ? primitives : SaturatingMul(primitives, vertices);
    const uint64_t outputs =
        SaturatingMul(SaturatingMul(primitives, info.maxOutputVertices), info.invocations);
    GsBufferSizes sizes;
    sizes.primitiveIndex =
        indices == GS_BUFFER_TOO_LARGE ? indices : BufferBytes(indices + 1, GS_PRIMITIVE_INDEX_BYTES, 0);
    sizes.outputVertex = BufferBytes(outputs, info.outputStride, GS_COUNT_WORD_BYTES);
    sizes.outputIndex = BufferBytes(outputs, GS_OUTPUT_INDEX_BYTES, GS_COUNT_WORD_BYTES);
    return sizes;
}

}  // namespace Core
