// A draw whose program has a geometry stage, with or without tessellation:
// the per-draw buffers, the post-binning job stored first (the compute
// passes write its vertex count), the pre-binning pass, the compute passes
// with the FCP and DMA jobs that size and feed them, and at last the
// post-binning job.
//
// Every step that fails ends the draw with its code in the command buffer's
// error state: a draw whose patch, flush or buffer is missing would bin
// what its compute passes never wrote.
#include <cstdint>

#include "umd/desc/command_area_dirty.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/draw/geometry_emulation.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/draw/draw_commands.h"
#include "umd/vulkan/draw/xfb_manager.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/shader/program_front.h"

namespace Core {

namespace {

// An indirect draw's patch count is unknown while recording.
constexpr uint32_t PATCH_COUNT_UNKNOWN = UINT32_MAX;

// Records a failed step's code and tells the draw to stop.
bool Stop(CommandBufferInternal& cb, ErrorCode result)
{
    if (result != EC_SUCCESS) {
        cb.SetErrorState(result);
        return true;
    }
    return false;
}

// The post-binning job's resource-mapping table: a copy of the current one
// that becomes current, zeroed for a direct draw.  Null when command memory
// ran out (recorded).
GpuRmu* MakePostBinningRmu(CommandBufferInternal& cb, bool zero)
{
    BoundPipelineInfo& state = cb.GetPipelineInfo(PIPELINE_KIND_GRAPHICS);
    DevMemAllocInfo info = SysCacheInfo();
    const uint64_t address =
        cb.GetCommandMemAllocator()->AllocSameVa(RMU_BYTES, RMU_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA, &info);
    if (address == 0) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return nullptr;
    }
    auto* rmu = reinterpret_cast<GpuRmu*>(address);
    if (state.currentRmu != nullptr && !zero) {
        (void)memcpy_s(rmu, RMU_BYTES, state.currentRmu, RMU_BYTES);
    } else {
        (void)memset_s(rmu, RMU_BYTES, 0, RMU_BYTES);
    }
    state.currentRmu = rmu;
    return rmu;
}

// The stage the draw runs, or null (recorded) for a program without one.
const GeometryShader* GeometryStage(CommandBufferInternal& cb)
{
    const Program* program = cb.GetProgramState(PIPELINE_KIND_GRAPHICS).program;
    const GeometryShader* stage = program != nullptr ? program->GetGraphicShader<GeometryShader>() : nullptr;
    if (stage == nullptr) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Geometry draw without a geometry stage.");
        cb.SetErrorState(EC_FAILURE);
    }
    return stage;
}

// The steps both forms share once the post-binning job is stored and the
// uniforms written: tables, pre-binning pass, compute passes and their
// patches, and the post-binning job.
void RecordGeometrySteps(CommandBufferInternal& cb, AdvancedDrawManager::DrawParam& param, const DrawInfo* direct,
                         const Buffer* buffer, const DrawIndirectInfo* indirect, bool tessellation,
                         const GeometryShader::Info& gsInfo, GpuRmu* postRmu, GsData& data);

}  // namespace

void AdvancedDrawManager::DrawGs(CommandBufferInternal& cb, const DrawInfo& info, bool tessellation)
{
    // A program without the stage it names records nothing at all.
    const GeometryShader* stage = GeometryStage(cb);
    if (stage == nullptr || !DrawCommonPrefix(cb)) {
        return;
    }
    DrawParam param = MakeDrawParam(cb);
    uint32_t n = 1;
    if (tessellation) {
        n = param.m_pipeline != nullptr ? param.m_pipeline->GetInfo().patchControlPoints : 0;
        if (n == 0 || info.count < n) {
            return;
        }
    }
    const GeometryShader::Info& gsInfo = stage->GetInfo();
    GsData data;
    // The records the FCP job reads are not recorded when they fail; the
    // draw records that it stopped.
    if (Stop(cb, PrepareGsData(cb, gsInfo, &info, param, data))) {
        return;
    }
    GpuRmu* postRmu = MakePostBinningRmu(cb, true);
    if (postRmu == nullptr || BuildAdvancedSbd(cb, param) != EC_SUCCESS ||
        BuildPostBinningJob(cb, &info, param, postRmu, data) != EC_SUCCESS) {
        return;
    }
    StorePostBinningJob(cb, data.m_postBinningJob);
    if (data.m_postBinningJob == nullptr) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return;
    }
    if (ProcessGsInternalUniform(cb, &info, param, data) != EC_SUCCESS || !DrawCommonPrefix(cb)) {
        return;
    }
    const uint64_t patches = static_cast<uint64_t>(info.count / n) * info.instanceCount;
    const uint32_t patchCount = patches >= PATCH_COUNT_UNKNOWN ? PATCH_COUNT_UNKNOWN - 1 : static_cast<uint32_t>(patches);
    if (BuildInterfaceBuffer(cb, patchCount, param) != EC_SUCCESS) {
        return;
    }
    RecordGeometrySteps(cb, param, &info, nullptr, nullptr, tessellation, gsInfo, postRmu, data);
}

void AdvancedDrawManager::DrawIndirectGs(CommandBufferInternal& cb, const Buffer& buffer,
                                         const DrawIndirectInfo& info, bool tessellation)
{
    const GeometryShader* stage = GeometryStage(cb);
    if (stage == nullptr || !DrawCommonPrefix(cb)) {
        return;
    }
    DrawParam param = MakeDrawParam(cb);
    const GeometryShader::Info& gsInfo = stage->GetInfo();
    GsData data;
    if (Stop(cb, PrepareGsData(cb, gsInfo, nullptr, param, data))) {
        return;
    }
    GpuRmu* postRmu = MakePostBinningRmu(cb, false);
    if (postRmu == nullptr || BuildAdvancedSbd(cb, param) != EC_SUCCESS ||
        BuildPostBinningJob(cb, nullptr, param, postRmu, data) != EC_SUCCESS) {
        return;
    }
    StorePostBinningJob(cb, data.m_postBinningJob);
    if (data.m_postBinningJob == nullptr) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return;
    }
    if (ProcessGsInternalUniform(cb, nullptr, param, data) != EC_SUCCESS || !DrawCommonPrefix(cb)) {
        return;
    }
    if (BuildInterfaceBuffer(cb, PATCH_COUNT_UNKNOWN, param) != EC_SUCCESS) {
        return;
    }
    RecordGeometrySteps(cb, param, nullptr, &buffer, &info, tessellation, gsInfo, postRmu, data);
}

namespace {

void RecordGeometrySteps(CommandBufferInternal& cb, AdvancedDrawManager::DrawParam& param, const DrawInfo* direct,
                         const Buffer* buffer, const DrawIndirectInfo* indirect, bool tessellation,
                         const GeometryShader::Info& gsInfo, GpuRmu* postRmu, GsData& data)
{
    using M = AdvancedDrawManager;
    const bool outputTable = gsInfo.isStatic != 0;
    if (M::BuildPostBjdRmu(cb, param, postRmu) != EC_SUCCESS || M::BuildAdvancedRmu(cb, param) != EC_SUCCESS) {
        return;
    }
    // A capture is patched through the table of the stage's binning part;
    // without one its patches would write through the bare window base.
    if (cb.GetXfbState().active && GpuRmuGetBvsCsRtRmuAddr(postRmu) == 0) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Geometry draw has no table for its transform feedback.");
        cb.SetErrorState(EC_FAILURE);
        return;
    }
    // A stage without output slots names no table for later captures.
    const GeometryShader* stage = param.m_program->GetGraphicShader<GeometryShader>();
    if (stage != nullptr && stage->m_bvsEbinInfo.registerCount != 0) {
        XfbManager::SaveRmuAddrForGSXfb(cb, *postRmu);
    } else {
        cb.GetXfbState().rmuAddress = 0;
    }
    if (direct != nullptr) {
        M::BuildPreBinningJob(cb, *direct);
    } else {
        M::BuildIndirectPreBinningJob(cb, *buffer, *indirect);
    }
    M::BuildPreBinningJobCommon(cb, param, tessellation, data);
    // A pre-binning pass that was not recorded counts nothing for the
    // passes after it.
    if (cb.GetErrorState() != EC_SUCCESS) {
        return;
    }
    if (!outputTable && (M::BuildGeomCs2Job(cb, gsInfo, param, data) != EC_SUCCESS ||
                         M::BuildGeomCs3Job(cb, gsInfo, param, data) != EC_SUCCESS)) {
        return;
    }
    if (M::BuildGeomCs4Job(cb, gsInfo, param, data) != EC_SUCCESS) {
        return;
    }
    if (indirect != nullptr && !tessellation && Stop(cb, M::EmitSplitMdiDmaJob(cb, *buffer, *indirect, data))) {
        return;
    }
    if (Stop(cb, M::BuildComputeCfd(cb, "", Gpu::EMIT_CHANNEL_BINNING, true, false)) ||
        Stop(cb, EmitGsPatchJob(cb, data, indirect != nullptr))) {
        return;
    }
    if (!outputTable && (Stop(cb, M::EmitDmaJobsForGeomCs2(cb, param, data)) ||
                         Stop(cb, M::EmitDmaJobsForGeomCs3(cb, param, data)))) {
        return;
    }
    if (Stop(cb, M::EmitDmaJobsForGeomCs4(cb, param, data)) ||
        Stop(cb, M::BuildComputeCfd(cb, "", Gpu::EMIT_CHANNEL_BINNING, true, false))) {
        return;
    }
    CommandListPool& pool = *cb.GetCommandListPool();
    SyncManager::PipelineStageSync(pool, SYNC_CHANNEL_BINNING, SYNC_CHANNEL_COMPUTE, false);
    M::EmitCsJobs(cb, outputTable, data);
    SyncManager::PipelineStageSync(pool, SYNC_CHANNEL_COMPUTE, SYNC_CHANNEL_BINNING, false);
    if (cb.FrameStart() != EC_SUCCESS) {
        if (direct != nullptr) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "Render start failed.");
        } else {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "frame start failed.");
        }
        return;
    }
    (void)M::PostBinningJobPostProc(cb, gsInfo, data);
}

}  // namespace

}  // namespace Core
