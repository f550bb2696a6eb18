// Draws whose program has stages the GPU cannot run by itself
// (tessellation control and evaluation, geometry) are recorded here by
// emulation: the vertex work runs in extra binning passes and the geometry
// work in compute jobs that FCP and DMA jobs patch on the GPU.  The class
// has only static operations; its state lives in the command buffer it is
// given.
#ifndef UMD_VULKAN_CMDBUF_ADVANCED_DRAW_MANAGER_H
#define UMD_VULKAN_CMDBUF_ADVANCED_DRAW_MANAGER_H

#include <cstdint>

#include "umd/desc/bjd.h"
#include "umd/desc/cjd.h"
#include "umd/desc/cq_format.h"
#include "umd/desc/pso.h"
#include "umd/desc/resource_desc.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/cmdbuf/draw_services_placeholder.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/cmdbuf/recording_state.h"
#include "umd/vulkan/shader/geometry_passes.h"
#include "umd/vulkan/shader/geometry_shader.h"

namespace Core {

class Buffer;
class CommandBufferInternal;
class Pipeline;
class Program;
struct BeginXfbBufferInfo;

// Emits stored third tessellation passes with their transform-feedback
// work.  That work belongs to the draw layer above recording, which hands
// its emitter over when the entry points make a device; a flush that needs
// it before then fails the recording.
using TsXfbEmitter = void (*)(CommandBufferInternal& cb, const Utils::Vector<JobInfo>& jobs,
                              const Utils::Vector<uint64_t>& rmuAddresses);
void RegisterTsXfbEmitter(TsXfbEmitter emitter);

// One geometry draw: zero-initialised on the draw's stack, filled by the
// buffer preparation and copied whole into the geometry-patch FCP job.
struct GsData {
    uint32_t m_fcpInputSize = 0;
    uint64_t m_fcpInput = 0;
    uint32_t m_fcpOutputSize = 0;
    uint64_t m_fcpOutput = 0;
    uint32_t m_countQuerySize = 0;
    uint64_t m_countQuery = 0;
    uint64_t m_primitiveIndexBuffer = 0;
    uint64_t m_outputIndexBuffer = 0;
    uint32_t m_outputIndexBufferSize = 0;
    uint64_t m_outputVertexBuffer = 0;
    uint32_t m_outputVertexBufferSize = 0;
    GpuCjd* m_cs2Job = nullptr;
    const char* m_cs2JobName = "";
    GpuCjd* m_cs3Job = nullptr;
    const char* m_cs3JobName = "";
    GpuCjd* m_cs4Job = nullptr;
    const char* m_cs4JobName = "";
    GpuBjd* m_postBinningJob = nullptr;
};

class AdvancedDrawManager {
public:
    // Built on the stack at the start of every emulated draw and handed by
    // reference to each of its steps.
    struct DrawParam {
        BoundPipelineInfo* m_programState = nullptr;
        const Program* m_program = nullptr;
        // The draw's internal-buffer storage descriptors, 32 bytes each;
        // null until built and when the program lists none.
        GpuUsharp* m_internalBuffers = nullptr;
        ResourceInfo m_resourceInfo{};
        Pipeline* m_pipeline = nullptr;
    };

    // ---- dispatch and recording hooks
    static void DrawAdvanced(CommandBufferInternal& cb, const DrawInfo& info);
    static void DrawAdvancedIndirect(CommandBufferInternal& cb, const Buffer& buffer, const DrawIndirectInfo& info);
    static void DrawAdvancedBindProc(CommandBufferInternal& cb, bool emulated);
    static void DrawAdvancedBindProcInner(CommandBufferInternal& cb, bool emulated);
    static void DrawAdvancedEndSubpassProc(CommandBufferInternal& cb);
    static void EndXfbBuffers(CommandBufferInternal& cb, const BeginXfbBufferInfo& info);
    static void ResetTsInfo(CommandBufferInternal& cb);
    static void UpdateTsState(CommandBufferInternal& cb);
    static void FlushTs(CommandBufferInternal& cb, bool force);
    // A command inside the subpass whose effect is ordered against the
    // draws (a clear, a query end, a barrier, a timestamp) sends the
    // waiting tessellation passes out before it records anything.
    static void FlushTsBeforeCommand(CommandBufferInternal& cb);
    static ErrorCode BuildAdvancedCfd(CommandBufferInternal& cb, const char* name, Gpu::EmitChannel channel,
                                      bool chainEnd);
    // The cache flushes between emulation jobs differ only in these bits.
    struct EmulationCfdFlags {
        uint32_t cleanTilerCache;
        uint32_t invalidateL2Rw;
        uint32_t cleanL2Bypass;
    };
    static ErrorCode EmitEmulationCfd(CommandBufferInternal& cb, const char* name, Gpu::EmitChannel channel,
                                      bool chainEnd, const EmulationCfdFlags& flags);
    // The draw's parameters over the bound graphics pipeline, before any
    // of its tables are built.
    static DrawParam MakeDrawParam(CommandBufferInternal& cb);
    // Stores the binning descriptor as it stands in the area when the list
    // runs into the pass job at `block`.
    static void StoreBjd(CommandBufferInternal& cb, uint64_t block);
    // The blocks of tessellation passes 2 and 3; the code is recorded when
    // command memory runs out.
    static ErrorCode AllocTsPassJobs(CommandBufferInternal& cb, uint64_t& pass2, uint64_t& pass3);

    // ---- tessellation emulation
    static void DrawOnlyTs(CommandBufferInternal& cb, const DrawInfo& info);
    static void DrawIndirectOnlyTs(CommandBufferInternal& cb, const Buffer& buffer, const DrawIndirectInfo& info);
    static ErrorCode BuildInterfaceBuffer(CommandBufferInternal& cb, uint32_t patchCount, DrawParam& param);
    static ErrorCode BuildTsRenderingVbsharp(CommandBufferInternal& cb, DrawParam& param);
    static ErrorCode BuildAdvancedSbd(CommandBufferInternal& cb, DrawParam& param);
    static ErrorCode BuildAdvancedRmu(CommandBufferInternal& cb, DrawParam& param);
    static void BuildTsPass1(CommandBufferInternal& cb, const DrawInfo& info, DrawParam& param);
    static void BuildIndirectTsPass1(CommandBufferInternal& cb, const Buffer& buffer, const DrawIndirectInfo& info,
                                     DrawParam& param);
    static void BuildTsPass1CommonSuffix(CommandBufferInternal& cb, DrawParam& param, GpuBjdIndexType indexType,
                                         uint32_t baseBit);
    static ErrorCode StoreTsPass1(CommandBufferInternal& cb);
    static ErrorCode BuildTsPass2And3(CommandBufferInternal& cb);

    // ---- geometry emulation: buffers, compute passes and patch jobs
    static ErrorCode PrepareGsData(CommandBufferInternal& cb, const GeometryShader::Info& gsInfo,
                                   const DrawInfo* info, DrawParam& param, GsData& data);
    static ErrorCode PrepareGsFcpData(CommandBufferInternal& cb, const GeometryShader::Info& gsInfo,
                                      uint32_t instanceCount, GsData& data);
    static ErrorCode ProcessGsInternalUniform(CommandBufferInternal& cb, const DrawInfo* info, DrawParam& param,
                                              GsData& data);
    // Used with the main target-1 encoder (Vulkan) and a target-2 encoder
    // over the draw's internal-uniform block (GLES).
    template <typename Encoder>
    static ErrorCode InitGsInternalUniform(CommandBufferInternal& cb, DrawParam& param, const DrawInfo* info,
                                           GsData& data, Encoder& encoder);
    static ErrorCode InitGeomCjd(CommandBufferInternal& cb, GpuCjd*& job, const GpuCsd* csd,
                                 const GeometryShader::Info& gsInfo, CsPass pass);
    static ErrorCode BuildGeomCs2Job(CommandBufferInternal& cb, const GeometryShader::Info& gsInfo,
                                     DrawParam& param, GsData& data);
    static ErrorCode BuildGeomCs3Job(CommandBufferInternal& cb, const GeometryShader::Info& gsInfo,
                                     DrawParam& param, GsData& data);
    static ErrorCode BuildGeomCs4Job(CommandBufferInternal& cb, const GeometryShader::Info& gsInfo,
                                     DrawParam& param, GsData& data);
    static ErrorCode BuildInternalUniformAndRmuOfGeomCs2(CommandBufferInternal& cb, DrawParam& param, GpuCjd* job);
    static ErrorCode BuildInternalUniformAndRmuOfGeomCs3(CommandBufferInternal& cb, DrawParam& param, GpuCjd* job);
    static ErrorCode BuildInternalUniformAndRmuOfGeomCs4(CommandBufferInternal& cb, DrawParam& param, GpuCjd* job);
    static void EmitCsJobs(CommandBufferInternal& cb, bool hasOutputTable, GsData& data);
    static ErrorCode BuildComputeCfd(CommandBufferInternal& cb, const char* name, Gpu::EmitChannel channel,
                                     bool chainEnd, bool invalidateL2Rw);
    static ErrorCode EmitDmaJobsForGeomCs2(CommandBufferInternal& cb, DrawParam& param, GsData& data);
    static ErrorCode EmitDmaJobsForGeomCs3(CommandBufferInternal& cb, DrawParam& param, GsData& data);
    static ErrorCode EmitDmaJobsForGeomCs4(CommandBufferInternal& cb, DrawParam& param, GsData& data);
    static ErrorCode EmitSplitMdiDmaJob(CommandBufferInternal& cb, const Buffer& buffer,
                                        const DrawIndirectInfo& info, GsData& data);

    // ---- geometry emulation: binning jobs and draw flow
    static void DrawGs(CommandBufferInternal& cb, const DrawInfo& info, bool tessellation);
    static void DrawIndirectGs(CommandBufferInternal& cb, const Buffer& buffer, const DrawIndirectInfo& info,
                               bool tessellation);
    static void BuildPreBinningJob(CommandBufferInternal& cb, const DrawInfo& info);
    static void BuildIndirectPreBinningJob(CommandBufferInternal& cb, const Buffer& buffer,
                                           const DrawIndirectInfo& info);
    static void BuildPreBinningJobCommon(CommandBufferInternal& cb, DrawParam& param, bool tessellation,
                                         GsData& data);
    static void SetPsoForGSPreBinning(CommandBufferInternal& cb, const GpuPso* pso, uint32_t baseBit);
    static ErrorCode BuildPostBinningJob(CommandBufferInternal& cb, const DrawInfo* info, DrawParam& param,
                                         GpuRmu* postRmu, GsData& data);
    static void StorePostBinningJob(CommandBufferInternal& cb, GpuBjd*& job);
    static ErrorCode BuildPostBjdRmu(CommandBufferInternal& cb, DrawParam& param, GpuRmu* postRmu);
    static ErrorCode PostBinningJobPostProc(CommandBufferInternal& cb, const GeometryShader::Info& gsInfo,
                                           GsData& data);
};

}  // namespace Core

#endif
