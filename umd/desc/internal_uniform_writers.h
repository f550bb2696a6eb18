// The writers of the internal uniform block: what pipeline set-up, draws,
// dispatches and the geometry emulation store in the block's words, given
// as plain values so that the command buffer, the pipelines and the
// emulation share one definition of each word's content.  Every writer is
// a template over the payload encoder: instructions into a command list or
// a pipeline's payload, or direct writes into a memory copy of the block.
#ifndef UMD_DESC_INTERNAL_UNIFORM_WRITERS_H
#define UMD_DESC_INTERNAL_UNIFORM_WRITERS_H

#include <algorithm>
#include <array>
#include <cstdint>

#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/enc_util.h"
#include "umd/desc/gpu_constants.h"
#include "umd/desc/internal_uniform.h"
#include "umd/desc/payload_encoder.h"

namespace Core::InternalUniform {

// Scratch buffers of an indirect geometry draw: the draw's size is unknown.
constexpr uint64_t GS_INDIRECT_SCRATCH_BYTES = 0x8000000;
// Bytes of one output vertex in each scratch buffer.
constexpr uint64_t GS_SCRATCH_BYTES_PER_VERTEX = 4;
constexpr uint32_t GS_RECORD_STRIDE_BASE = 256;
constexpr uint64_t GS_FCP_DATA_OFFSET = 56;

template <typename Word, typename E, typename V>
inline void SetWord(E& encoder, V value, unsigned base)
{
    EncUtil::SetDesc<MergeDesc<Word>, E>(encoder, value, base);
}

// Vertices of one geometry input primitive from the record's primitive
// code: 2 lines, 3 lines with adjacency, 4 triangles, 6 triangles with
// adjacency, anything else points.
constexpr uint32_t GsVerticesPerInputPrimitive(uint32_t primitiveCode)
{
    switch (primitiveCode) {
        case 2:
            return 2;
        case 3:
            return 4;
        case 4:
            return 3;
        case 6:
            return 6;
        default:
            return 1;
    }
}

// ---- pipeline set-up ----------------------------------------------------------

// The tessellation-control stage's words at pipeline creation: output
// control points, the valid flag of word 458 and the link step's value.
template <typename E>
inline void WriteTcsInternalUniform(E& encoder, uint32_t outputControlPoints, uint32_t linkValue, uint32_t& mask)
{
    SetWord<GsValue148>(encoder, outputControlPoints, COMMAND_AREA_BASE_BIT);
    SetWord<GsValue458>(encoder, 1U, COMMAND_AREA_BASE_BIT);
    SetWord<GsValue324>(encoder, linkValue, COMMAND_AREA_BASE_BIT);
    mask |= CommandAreaDirty::INTERNAL_UNIFORM;
}

// Input control points per patch, written with the tessellation set-up.
template <typename E>
inline void WritePatchControlPoints(E& encoder, uint32_t controlPoints)
{
    SetWord<GsValue144>(encoder, controlPoints, COMMAND_AREA_BASE_BIT);
}

template <typename E>
inline void WriteGsSetup(E& encoder, uint32_t& mask)
{
    SetWord<GsSetup>(encoder, 1U, COMMAND_AREA_BASE_BIT);
    mask |= CommandAreaDirty::INTERNAL_UNIFORM;
}

template <typename E>
inline void WriteWarpsPerWorkgroup(E& encoder, uint32_t warps)
{
    SetWord<StageSetup>(encoder, warps, COMMAND_AREA_BASE_BIT);
}

constexpr unsigned SAMPLE_POSITION_PAYLOAD_WORDS = 12;

// The standard positions of a sample count as the pipeline's four-triple
// payload (words 152-180); unused samples are 0, and a count without a
// table takes the one-sample positions with the fallback warning.
inline std::array<unsigned int, SAMPLE_POSITION_PAYLOAD_WORDS> BuildSamplePositionPayload(uint32_t samples)
{
    using E = PayloadEncoder<1, CommandPayloads>;
    constexpr unsigned B = COMMAND_AREA_BASE_BIT;
    const Gpu::SamplePositions p = Gpu::GetStandardSamplePositions(samples);
    std::array<unsigned int, SAMPLE_POSITION_PAYLOAD_WORDS> words{};
    EncUtil::SetDesc<E, 0, B, SamplePosition<0>>(words, SamplePosition<0>::Pack(p.xy[0][0], p.xy[0][1]));
    EncUtil::SetDesc<E, 3, B, SamplePosition<1>>(words, SamplePosition<1>::Pack(p.xy[1][0], p.xy[1][1]));
    EncUtil::SetDesc<E, 6, B, SamplePosition<2>>(words, SamplePosition<2>::Pack(p.xy[2][0], p.xy[2][1]));
    EncUtil::SetDesc<E, 9, B, SamplePosition<3>>(words, SamplePosition<3>::Pack(p.xy[3][0], p.xy[3][1]));
    return words;
}

// ---- draws and dispatches -------------------------------------------------------

enum DrawKind : uint32_t { DRAW_DIRECT = 0, DRAW_INDIRECT = 1, DRAW_INDEXED_INDIRECT = 2 };

struct DrawParameters {
    DrawKind kind = DRAW_DIRECT;
    // Direct: the first vertex, or the vertex offset of an indexed draw.
    uint32_t firstVertex = 0;
    uint32_t firstInstance = 0;
    // Indirect: the command stride and the first command's address.
    uint32_t stride = 0;
    uint64_t address = 0;
};

constexpr unsigned DRAW_PARAMETER_PAYLOAD_WORDS = 6;

// The two triples a draw whose vertex stage reads its draw parameters
// writes.
inline std::array<unsigned int, DRAW_PARAMETER_PAYLOAD_WORDS> BuildDrawParameterPayload(const DrawParameters& d)
{
    using E = PayloadEncoder<1, CommandPayloads>;
    constexpr unsigned B = COMMAND_AREA_BASE_BIT;
    std::array<unsigned int, DRAW_PARAMETER_PAYLOAD_WORDS> words{};
    if (d.kind == DRAW_DIRECT) {
        EncUtil::SetDesc<E, 0, B, DrawParams0>(words, DrawParams0::Pack(0U, d.firstVertex));
        EncUtil::SetDesc<E, 3, B, DrawParams1>(words, DrawParams1::Pack(d.firstInstance, 0U));
    } else {
        EncUtil::SetDesc<E, 0, B, DrawParams0>(words, DrawParams0::Pack(static_cast<uint32_t>(d.kind), d.stride));
        EncUtil::SetDesc<E, 3, B, MergeDesc<FieldInfo<unsigned long, 232>>>(words, d.address);
    }
    return words;
}

template <typename E>
inline void WriteDrawParameters(E& encoder, const DrawParameters& d, uint32_t& dirty)
{
    encoder.BeginSetDesc(2);
    encoder.AppendPayload(BuildDrawParameterPayload(d));
    encoder.EndSetDesc();
    dirty |= CommandAreaDirty::INTERNAL_UNIFORM;
}

struct DispatchParameters {
    uint32_t groups[3] = {};
    bool indirect = false;
};

// Work-group counts of a direct dispatch of a compute shader of internal
// kind 0, at the block of a command area or of a compute command area.
// Returns 0: nothing here can fail.
template <typename E>
inline uint32_t BuildInternalComputeUniform(E& encoder, const DispatchParameters& d, uint32_t internalKind,
                                            unsigned base)
{
    if (internalKind != 0 || d.indirect) {
        return 0;
    }
    encoder.BeginSetDesc(2);
    EncUtil::SetDesc<WorkgroupCountXY, E>(encoder, WorkgroupCountXY::Pack(d.groups[0], d.groups[1]), base);
    SetWord<WorkgroupCountZ>(encoder, d.groups[2], base);
    encoder.EndSetDesc();
    return 0;
}

// ---- geometry emulation ---------------------------------------------------------

// What the geometry emulation knows of one draw.
struct GsDrawUniforms {
    // The GLES flavour adds the tessellation words and the pipeline's
    // eight floats.
    bool gles = false;
    bool hasTessellation = false;
    uint32_t outputControlPoints = 0;   // word 148
    uint32_t tcsLinkValue = 0;          // word 324
    uint32_t patchControlPoints = 0;    // word 144, and the patch size of a patch list
    float pipelineFloats[8] = {};
    // The buffers prepared for the draw.
    uint64_t inputIndexBuffer = 0;      // word 360
    uint64_t outputVertexBuffer = 0;    // word 384
    uint64_t outputRecordBuffer = 0;    // word 392
    // The geometry record.
    uint32_t outputVertexSize = 0;
    uint16_t outputVertexCount = 0;
    uint32_t inputPrimitiveCode = 0;
    bool hasPassData = false;
    uint32_t passDataFirstWord = 0;
    uint32_t passDataValue = 0;
    uint64_t fcpDataAddress = 0;
    // The draw: the topology the pipeline recorded (a dynamic topology is
    // not consulted here), vertex or index count and instances.
    bool indirect = false;
    // The input primitives an indirect draw's buffers are sized for; 0
    // gives its scratch buffers the cap.
    uint64_t indirectPrimitives = 0;
    uint32_t topology = 0;
    uint32_t vertexCount = 0;
    uint32_t instanceCount = 0;
};

// The bytes of each of the two scratch buffers of a draw without pass
// data: room for every output vertex of every input primitive.
inline uint64_t GsScratchBytes(const GsDrawUniforms& u)
{
    if (u.indirect) {
        return u.indirectPrimitives == 0
                   ? GS_INDIRECT_SCRATCH_BYTES
                   : std::min<uint64_t>(u.indirectPrimitives * u.outputVertexCount * GS_SCRATCH_BYTES_PER_VERTEX,
                                        GS_INDIRECT_SCRATCH_BYTES);
    }
    const uint64_t primitives =
        GetInputPrimitiveCount(u.topology, u.vertexCount, u.instanceCount, u.patchControlPoints,
                               GsVerticesPerInputPrimitive(u.inputPrimitiveCode));
    return primitives * u.outputVertexCount * GS_SCRATCH_BYTES_PER_VERTEX;
}

// Writes the geometry emulation's words of one draw in one SetDesc group.
// allocate(bytes) returns the GPU address of a scratch buffer (4 KiB
// aligned, command memory) or 0.  A draw that needs no scratch bytes gets
// no buffer and writes 0.  A failed allocation still writes its word, 0,
// and makes the result DESC_OUT_OF_DEVICE_MEMORY.
template <typename E, typename Allocate>
inline DescErrorCode WriteGsInternalUniform(E& encoder, const GsDrawUniforms& u, Allocate&& allocate,
                                            uint32_t& dirty)
{
    constexpr unsigned B = COMMAND_AREA_BASE_BIT;
    DescErrorCode result = DESC_SUCCESS;
    const unsigned tessWrites = u.gles ? (u.hasTessellation ? 4U : 1U) + 4U : 0U;
    encoder.BeginSetDesc(7U + tessWrites + (u.hasPassData ? 2U : 3U));
    if (u.gles) {
        if (u.hasTessellation) {
            SetWord<GsValue148>(encoder, u.outputControlPoints, B);
            SetWord<GsValue458>(encoder, 1U, B);
            SetWord<GsValue324>(encoder, u.tcsLinkValue, B);
            SetWord<GsValue144>(encoder, u.patchControlPoints, B);
        } else {
            SetWord<GsValue458>(encoder, 0U, B);
        }
    }
    SetWord<GsAddr360>(encoder, u.inputIndexBuffer, B);
    SetWord<GsAddr384>(encoder, u.outputVertexBuffer, B);
    SetWord<GsAddr392>(encoder, u.outputRecordBuffer, B);
    SetWord<GsValue400>(encoder, u.outputVertexSize, B);
    // A record without output vertices (invalid) reads 0, not infinity.
    const float reciprocal = u.outputVertexCount == 0 ? 0.0F : 1.0F / static_cast<float>(u.outputVertexCount);
    SetWord<GsReciprocal>(encoder, reciprocal, B);
    SetWord<GsValue376>(encoder, 4 * GsVerticesPerInputPrimitive(u.inputPrimitiveCode), B);
    SetWord<GsValue432>(encoder, GS_RECORD_STRIDE_BASE, B);
    if (u.gles) {
        EncUtil::SetDesc<ViewportHalfExtent, E>(encoder, ViewportHalfExtent::Pack(u.pipelineFloats[0], u.pipelineFloats[1]), B);
        EncUtil::SetDesc<ViewportDepthRange, E>(encoder, ViewportDepthRange::Pack(u.pipelineFloats[2], u.pipelineFloats[3]), B);
        EncUtil::SetDesc<GsPipelineFloats2, E>(encoder, GsPipelineFloats2::Pack(u.pipelineFloats[4], u.pipelineFloats[5]), B);
        EncUtil::SetDesc<GsPipelineFloats3, E>(encoder, GsPipelineFloats3::Pack(u.pipelineFloats[6], u.pipelineFloats[7]), B);
    }
    if (u.hasPassData) {
        SetWord<GsInfo404>(encoder, u.passDataFirstWord, B);
        SetWord<GsInfo408>(encoder, u.passDataValue, B);
    } else {
        SetWord<GsDataRecord>(encoder, u.fcpDataAddress + GS_FCP_DATA_OFFSET, B);
        const uint64_t bytes = GsScratchBytes(u);
        uint64_t scratch[2] = {0, 0};
        for (uint64_t& address : scratch) {
            if (bytes == 0) {
                continue;
            }
            address = allocate(bytes);
            if (address == 0) {
                result = DESC_OUT_OF_DEVICE_MEMORY;
            }
        }
        SetWord<GsScratch0>(encoder, scratch[0], B);
        SetWord<GsScratch1>(encoder, scratch[1], B);
    }
    encoder.EndSetDesc();
    dirty |= CommandAreaDirty::INTERNAL_UNIFORM;
    return result;
}

}  // namespace Core::InternalUniform

#endif
