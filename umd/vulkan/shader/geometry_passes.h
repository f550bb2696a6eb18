// The pieces of the geometry stage that the draw emulation runs it with:
// the compute stage descriptor of each emulation pass, the strip topology
// and primitive class the emitted vertices are drawn with, and the fetch
// format the binning and rendering programs read an emitted output with.
#ifndef UMD_VULKAN_SHADER_GEOMETRY_PASSES_H
#define UMD_VULKAN_SHADER_GEOMETRY_PASSES_H

#include <cstdint>
#include <cstring>
#include <iterator>

#include "platform/compiler/cmpbe_api.h"
#include "umd/desc/cjd.h"
#include "umd/desc/enc_util.h"
#include "umd/desc/internal_uniform_writers.h"
#include "umd/desc/pso.h"
#include "umd/desc/stage_desc.h"
#include "umd/desc/vib.h"
#include "umd/mmngr/dev_mem_types.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/stage/build_records.h"
#include "umd/vulkan/shader/stage/descriptor_setters.h"
#include "umd/vulkan/shader/stage/instruction_buffer.h"
#include "umd/vulkan/shader/stage/pipeline_memory_allocator.h"
#include "umd/vulkan/shader/stage/stage_records.h"
#include "umd/vulkan/shader/stage/stage_uniforms.h"
#include "umd/vulkan/shader/tess_control_shader.h"

namespace Core {

// The three compute passes the emulation runs before binning.
enum CsPass : uint32_t {
    CS_PASS_CS2 = 0,
    CS_PASS_CS3 = 1,
    CS_PASS_CS4 = 2,
};

// The internal uniforms the emulation writes into a pass's mapped data,
// and the source offset each is found at in the passes' slices.
enum GsUniformType : uint32_t {
    GS_UNIFORM_TYPE_0 = 0,
    GS_UNIFORM_TYPE_1 = 1,
    GS_UNIFORM_TYPE_2 = 2,
    GS_UNIFORM_TYPE_3 = 3,
};
constexpr uint32_t GS_UNIFORM_KEYS[] = {64, 444, 428, 450};
// No slice carries the uniform: the emulation skips its write.
constexpr uint32_t GS_UNIFORM_ABSENT = 0xFFFFFFFF;

constexpr uint32_t GetGsUniformKey(GsUniformType type)
{
    return type < std::size(GS_UNIFORM_KEYS) ? GS_UNIFORM_KEYS[type] : GS_UNIFORM_ABSENT;
}

// The mapped offset of the first slice of a pass that reads the uniform
// at `key`; with `unsetOnly` (the geometry program's own pass) slices of a
// descriptor set are passed over, as only set-less data is the driver's.
inline uint32_t FindGsUniformInSlices(const EbinInfo& info, uint32_t key, bool unsetOnly)
{
    if (key == GS_UNIFORM_ABSENT || info.rmuSlices == nullptr) {
        return GS_UNIFORM_ABSENT;
    }
    for (uint32_t i = 0; i < info.rmuSliceCount; ++i) {
        const RmuSlice& slice = info.rmuSlices[i];
        if (unsetOnly && slice.GetSet() != -1) {
            continue;
        }
        if (slice.sourceOffset == key) {
            return slice.rmuOffset;
        }
    }
    return GS_UNIFORM_ABSENT;
}

// Output primitive codes of the compiler's geometry record.
constexpr uint32_t GS_OUTPUT_LINE_STRIP = 2;
constexpr uint32_t GS_OUTPUT_TRIANGLE_STRIP = 3;

// Pso topology values the emitted strips are drawn with.
constexpr uint32_t GS_TOPOLOGY_POINT_LIST = 0;
constexpr uint32_t GS_TOPOLOGY_LINE_STRIP = 2;
constexpr uint32_t GS_TOPOLOGY_TRIANGLE_STRIP = 4;

// Usage type of the compute stage descriptors in pipeline memory.
constexpr uint32_t GS_PASS_CSD_USAGE = 3;
// Pass code lies on 64-byte boundaries like every emulated stage's.
constexpr uint32_t GS_PASS_CODE_ALIGNMENT = 64;

// Only the low byte of the compiler's primitive codes counts.
constexpr uint32_t GetGsTopology(uint32_t outputPrimitive)
{
    switch (outputPrimitive & 0xFF) {
        case GS_OUTPUT_LINE_STRIP:
            return GS_TOPOLOGY_LINE_STRIP;
        case GS_OUTPUT_TRIANGLE_STRIP:
            return GS_TOPOLOGY_TRIANGLE_STRIP;
        default:
            return GS_TOPOLOGY_POINT_LIST;
    }
}

// 0 points, 1 lines, 2 triangles.
constexpr uint32_t GetGsPrimitiveClass(uint32_t outputPrimitive)
{
    switch (outputPrimitive & 0xFF) {
        case GS_OUTPUT_LINE_STRIP:
            return 1;
        case GS_OUTPUT_TRIANGLE_STRIP:
            return 2;
        default:
            return 0;
    }
}

// The fetch format of an emitted output of base type 1 (float), 2 (signed)
// or 3 (unsigned) with 0-4 components, at width kind 2 (32-bit) or 1
// (16-bit).  Anything outside those tables, which the compiler does not
// emit for a geometry output, reads as the unknown format rather than
// indexing past them.
constexpr GpuVibFormat GetGsVibFormat(uint32_t baseType, uint32_t components, uint32_t widthKind)
{
    constexpr uint32_t MAX_COMPONENTS = 4;
    constexpr GpuVibFormat WIDE[3][MAX_COMPONENTS + 1] = {
        {GPU_VIB_FORMAT_UNKNOWN, GpuVibFormat(64), GpuVibFormat(72), GpuVibFormat(80), GpuVibFormat(88)},
        {GPU_VIB_FORMAT_UNKNOWN, GpuVibFormat(63), GpuVibFormat(71), GpuVibFormat(79), GpuVibFormat(87)},
        {GPU_VIB_FORMAT_UNKNOWN, GpuVibFormat(62), GpuVibFormat(70), GpuVibFormat(78), GpuVibFormat(86)},
    };
    constexpr GpuVibFormat NARROW[3][MAX_COMPONENTS + 1] = {
        {GPU_VIB_FORMAT_UNKNOWN, GpuVibFormat(36), GpuVibFormat(43), GpuVibFormat(50), GpuVibFormat(57)},
        {GPU_VIB_FORMAT_UNKNOWN, GpuVibFormat(35), GpuVibFormat(42), GpuVibFormat(49), GpuVibFormat(56)},
        {GPU_VIB_FORMAT_UNKNOWN, GpuVibFormat(34), GpuVibFormat(41), GpuVibFormat(48), GpuVibFormat(55)},
    };
    if (baseType < 1 || baseType > 3 || components > MAX_COMPONENTS) {
        return GPU_VIB_FORMAT_UNKNOWN;
    }
    if (widthKind == 2) {
        return WIDE[baseType - 1][components];
    }
    if (widthKind == 1) {
        return NARROW[baseType - 1][components];
    }
    return GPU_VIB_FORMAT_UNKNOWN;
}

// Marks the program as one whose draws run the geometry emulation: the
// set-up word of the internal uniform block tells the programs, the
// program flag tells the draw.
template <typename Enc>
void SetGsStageMarker(Enc& programEncoder, uint32_t& programFlags)
{
    uint32_t dirty = 0;
    InternalUniform::WriteGsSetup(programEncoder, dirty);
    programFlags |= PROGRAM_FLAG_EMULATED_STAGE;
}

// A geometry program replaces the vertex and tessellation stages the
// pipeline state might still carry from a program it was separate from:
// every enable and input those stages set is written back to 0, one field
// at a time so that the stage's own fields around them stay as they are.
template <typename Enc>
void ClearGsStageBooleans(Enc& encoder)
{
    using namespace DescLayout;
    constexpr unsigned pso = Pso::STATE_BASE_BIT;
    EncUtil::SetDesc<Pso::TcsEnable>(encoder, GpuPsoTcsEnable{0}, pso);
    EncUtil::SetDesc<Pso::TesEnable>(encoder, GpuPsoTesEnable{0}, pso);
    EncUtil::SetDesc<Pso::FsEnable>(encoder, GpuPsoFsEnable{0}, pso);

    constexpr unsigned bvsd = Bvsd::STATE_BASE_BIT;
    EncUtil::SetDesc<Bvsd::InputVid>(encoder, GpuBvsdInputVid{0}, bvsd);
    EncUtil::SetDesc<Bvsd::InputIid>(encoder, GpuBvsdInputIid{0}, bvsd);
    EncUtil::SetDesc<Bvsd::OutputPointSize>(encoder, GpuBvsdOutputPointSize{0}, bvsd);
    EncUtil::SetDesc<Bvsd::OutputArrayIndex>(encoder, GpuBvsdOutputArrayIndex{0}, bvsd);
    EncUtil::SetDesc<Bvsd::OutputCullDistance>(encoder, GpuBvsdOutputCullDistance{0}, bvsd);
    EncUtil::SetDesc<Bvsd::CullDistanceCount>(encoder, 0U, bvsd);
    EncUtil::SetDesc<Bvsd::MultiViewMask>(encoder, 0U, bvsd);
    EncUtil::SetDesc<Bvsd::InputDrawId>(encoder, GpuBvsdInputDrawId{0}, bvsd);
    EncUtil::SetDesc<Bvsd::OutputIntermediateData>(encoder, GpuBvsdOutputIntermediateData{0}, bvsd);

    EncUtil::SetDesc<Tcsd::TcsOn>(encoder, GpuTcsdTcsOn{0}, Tcsd::STATE_BASE_BIT);
    EncUtil::SetDesc<Tesd::TesOn>(encoder, GpuTesdTesOn{0}, Tesd::STATE_BASE_BIT);
    EncUtil::SetDesc<Tess::TessOn>(encoder, GpuTessTessOn{0}, Tess::STATE_BASE_BIT);

    constexpr unsigned vsd = Vsd::STATE_BASE_BIT;
    EncUtil::SetDesc<Vsd::InputVid>(encoder, GpuVsdInputVid{0}, vsd);
    EncUtil::SetDesc<Vsd::InputIid>(encoder, GpuVsdInputIid{0}, vsd);
    EncUtil::SetDesc<Vsd::OutputPointSize>(encoder, GpuVsdOutputPointSize{0}, vsd);
    EncUtil::SetDesc<Vsd::InputDrawId>(encoder, GpuVsdInputDrawId{0}, vsd);
    ClearBooleanFieldImpVs(encoder);

    constexpr unsigned avsd = Avsd::STATE_BASE_BIT;
    EncUtil::SetDesc<Avsd::VsOn>(encoder, GpuAvsdVsOn{0}, avsd);
    EncUtil::SetDesc<Avsd::InputVid>(encoder, GpuAvsdInputVid{0}, avsd);
    EncUtil::SetDesc<Avsd::InputIid>(encoder, GpuAvsdInputIid{0}, avsd);
    EncUtil::SetDesc<Avsd::InputDrawId>(encoder, GpuAvsdInputDrawId{0}, avsd);
}

// Builds the compute stage descriptor of one emulation pass in pipeline
// memory and places the pass's code; `out` names the descriptor's CPU
// image, which the emulation copies into each job.  A failed allocation
// gives the allocator's reason (1 for exhausted device memory); a pass
// without code has nothing to run and gives 1 too.  `out` stays null when
// the descriptor itself could not be placed.
template <typename DevMem>
ErrorCode BuildPassCsd(GpuCsd*& out, const cmpbe_chunk_EBIN& executable, PipelineMemoryAllocatorBase<DevMem>& memory)
{
    out = nullptr;
    ErrorCode error = EC_SUCCESS;
    DeviceMemory* block =
        memory.Alloc(DescLayout::Csd::BYTES, DescLayout::Csd::ALIGNMENT, DEV_MEM_TYPE_INTERNAL, GS_PASS_CSD_USAGE, error);
    if (block == nullptr || block->GetCpuAddr() == 0) {
        return error != EC_SUCCESS ? error : EC_OUT_OF_DEVICE_MEMORY;
    }
    auto* csd = reinterpret_cast<GpuCsd*>(block->GetCpuAddr());
    std::memset(csd, 0, sizeof(GpuCsd));
    out = csd;

    const bool wide = (executable.flags & EBIN_FLAG_WIDE_WARPS) != 0;
    GpuCsdSetCsOn(csd, GpuCsdCsOn{1});
    GpuCsdSetSimdMode(csd, GpuCsdSimdMode{wide ? 1U : 0U});
    GpuCsdSetTotalSize(csd, GetTotalSize(executable.total_size, wide));
    GpuCsdSetIbPartition(csd, GpuCsdIbPartition{DescLayout::Csd::IB_PARTITION});
    GpuCsdSetInputLocalIndex(csd, GpuCsdInputLocalIndex{1});
    GpuCsdSetIbCount(csd, GetIbCount(executable.code_size, SHADER_STAGE_COMPUTE));
    GpuCsdSetDynamicProgramControlLevel(csd, GpuCsdDynamicProgramControlLevel{GetDynamicProgramControlLevel(executable)});

    const uint64_t code = executable.code == nullptr || executable.code_size == 0
                              ? 0
                              : CreateInstBuffer(memory, executable.code_size, executable.code, executable.code_size,
                                                 GS_PASS_CODE_ALIGNMENT, error);
    if (code == 0) {
        return error != EC_SUCCESS ? error : EC_OUT_OF_DEVICE_MEMORY;
    }
    GpuCsdSetPc(csd, code);
    return EC_SUCCESS;
}

}  // namespace Core

#endif
