// Tessellation by emulation: a draw of a vertex, tessellation-control,
// tessellation-evaluation and fragment program becomes three binning jobs
// made from one binning descriptor, told apart by their processing pass.
// The passes hand their data on through internal buffers allocated per
// draw.  The jobs are stored, not emitted: the advanced draw manager emits
// the passes of up to three draws pass by pass.  The internal buffers, the
// draw's resource-mapping table and binding tables are shared with the
// geometry emulation.
#include <algorithm>
#include <array>

#include "umd/desc/bindless.h"
#include "umd/desc/bjd.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/dcd.h"
#include "umd/desc/fcp.h"
#include "umd/desc/internal_uniform_writers.h"
#include "umd/desc/jdh.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/sbd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdbuf/command_area_init.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/draw/draw_commands.h"
#include "umd/vulkan/draw/xfb_manager.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/resource/buffer.h"

namespace Core {

namespace {

// An indirect draw's patch count is unknown while recording.
constexpr uint32_t TS_PATCH_COUNT_UNKNOWN = UINT32_MAX;
constexpr uint64_t TS_INTERNAL_BUFFER_MAX_BYTES = 0x8000000;
constexpr uint32_t TS_INTERNAL_BUFFER_ALIGNMENT = 4096;
constexpr uint32_t TS_DESCRIPTOR_ALIGNMENT = 32;
// The internal buffers with fixed roles.
constexpr uint32_t TS_BUFFER_TCS_PATCH = 2;
constexpr uint32_t TS_BUFFER_LEVEL_FACTOR = 3;
constexpr uint32_t TS_BUFFER_RENDERING_VERTICES = 4;
constexpr unsigned TS_BINDLESS_BIT = 2048;
// Binding-table writes of the internal-buffer table: the binning-vertex,
// control, evaluation and vertex stages.
constexpr unsigned TS_TABLE_WRITES = 4;

// The pipeline's element count of each internal buffer; the first is the
// patch control-point count.  A draw without tessellation counts each
// vertex as a patch of its own: its vertex outputs still need a record
// per vertex.
uint32_t TsElementCount(const PipelineInfo& info, uint32_t entry)
{
    const std::array<uint32_t, INTERNAL_BUFFER_TYPE_COUNT> counts = {
        std::max(info.patchControlPoints, 1U), info.programInfoWord, info.constructionWords[0],
        info.constructionWords[1], info.constructionWords[2], info.constructionWords[3]};
    return counts[entry % INTERNAL_BUFFER_TYPE_COUNT];
}

uint32_t TsPatchControlPoints(const AdvancedDrawManager::DrawParam& param)
{
    if (param.m_program == nullptr || param.m_pipeline == nullptr ||
        (param.m_program->GetInfo().stageMask & PROGRAM_STAGE_TESS_CONTROL) == 0) {
        return 0;
    }
    return param.m_pipeline->GetInfo().patchControlPoints;
}

// The descriptor of an internal buffer in the draw's table, null when the
// draw has no table or the buffer no slot in it.
const GpuUsharp* TsBufferDescriptor(const AdvancedDrawManager::DrawParam& param, uint32_t entry)
{
    if (param.m_internalBuffers == nullptr || param.m_program == nullptr) {
        return nullptr;
    }
    const InternalBufferInfo& buffers = param.m_program->GetInfo().internalBuffers;
    const uint32_t slot = buffers.entries[entry].slot;
    return IsBufferNotUsed(slot) || slot >= buffers.usedCount ? nullptr : &param.m_internalBuffers[slot];
}

// Bytes of one internal buffer: room for every element the draw's patches
// write.  An entry's element size (`total`) already counts its records in
// bytes, its unit (`size`) folded in, so the unit is no divisor: dividing
// by it would leave a quarter of the room the passes write.  An entry
// without a unit holds nothing.  Sized in 64 bits: a large draw must reach
// the cap, not wrap round to a buffer too small for it.
uint32_t TsInternalBufferBytes(uint32_t patchCount, uint32_t count, uint32_t unit, uint32_t elementSize)
{
    if (unit == 0) {
        return 0;
    }
    const uint64_t bytes = static_cast<uint64_t>(patchCount) * count * elementSize;
    return static_cast<uint32_t>(std::min(bytes, TS_INTERNAL_BUFFER_MAX_BYTES));
}

// The patches an indirect draw's buffers are sized for.  Its count is only
// known on the GPU, and no buffer grows past the cap, so the draws the
// emulation serves are those whose patches fit the most demanding buffer
// at the cap; every other buffer needs room for that many patches only.
// Sizing each at the cap would take up to six times 128 MiB of the 4 GiB
// window for one draw and serve no draw more.
uint32_t TsIndirectPatchCount(const InternalBufferInfo& buffers, const PipelineInfo* pipeline)
{
    uint64_t patches = TS_PATCH_COUNT_UNKNOWN - 1;
    for (uint32_t i = 0; i < INTERNAL_BUFFER_TYPE_COUNT; ++i) {
        const InternalBufferInfo::Entry& entry = buffers.entries[i];
        const uint32_t count = pipeline != nullptr ? TsElementCount(*pipeline, i) : 0;
        if (IsBufferNotUsed(entry.slot) || count == 0 || entry.size == 0 || entry.total == 0) {
            continue;  // no room for any draw: not a bound
        }
        // p x count x element size <= cap
        //   <=>  p <= floor(floor(cap / element size) / count)
        patches = std::min(patches, TS_INTERNAL_BUFFER_MAX_BYTES / entry.total / count);
    }
    // An element larger than the cap bounds nothing below one patch: that
    // buffer takes the cap, as for a direct draw.
    return static_cast<uint32_t>(std::max<uint64_t>(patches, 1));
}

// The GLES flavour reads the tessellation figures from the draw's own
// internal-uniform block.  3 when the draw has none to write them into.
ErrorCode TsWriteGlesUniforms(const AdvancedDrawManager::DrawParam& param, uint32_t patchControlPoints)
{
    if (param.m_resourceInfo.scratchBlock == 0) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "No internal uniform block for the tessellated draw.");
    }
    PayloadEncoder<2, void> encoder(nullptr, reinterpret_cast<void*>(param.m_resourceInfo.scratchBlock),
                                    InternalUniform::BLOCK_BYTES, InternalUniform::COMMAND_AREA_BASE_BIT);
    const ProgramInfo& program = param.m_program->GetInfo();
    uint32_t dirty = 0;
    InternalUniform::WriteTcsInternalUniform(encoder, program.tessOutputVertices,
                                             program.internalBuffers.entries[TS_BUFFER_TCS_PATCH].total, dirty);
    InternalUniform::WritePatchControlPoints(encoder, patchControlPoints);
    // What the floats stand for is fixed where the pipeline is made; they
    // are copied as they are.
    const float* f = param.m_pipeline->GetInfo().tessUniformValues;
    using namespace InternalUniform;
    constexpr unsigned B = COMMAND_AREA_BASE_BIT;
    EncUtil::SetDesc<ViewportHalfExtent>(encoder, ViewportHalfExtent::Pack(f[0], f[1]), B);
    EncUtil::SetDesc<ViewportDepthRange>(encoder, ViewportDepthRange::Pack(f[2], f[3]), B);
    EncUtil::SetDesc<GsPipelineFloats2>(encoder, GsPipelineFloats2::Pack(f[4], f[5]), B);
    EncUtil::SetDesc<GsPipelineFloats3>(encoder, GsPipelineFloats3::Pack(f[6], f[7]), B);
    return EC_SUCCESS;
}

// The table the third pass writes its output through: the one this draw's
// own table build left as the output stage's (the batch goes out after
// later draws have built theirs).  A paused capture writes nothing: the
// pass gets none, and its vertex capacity is emptied now.
uint64_t TsCaptureTable(CommandBufferInternal& cb)
{
    if (cb.GetXfbPause()) {
        XfbManager::ClearXfbRemainingCapacity(cb);
        return 0;
    }
    return cb.GetVertexRmuTable();
}

}  // namespace

// ---- the draws ------------------------------------------------------------------------------

void AdvancedDrawManager::DrawOnlyTs(CommandBufferInternal& cb, const DrawInfo& info)
{
    if (!DrawCommonPrefix(cb)) {
        return;
    }
    DrawParam param = MakeDrawParam(cb);
    const uint32_t n = TsPatchControlPoints(param);
    if (n == 0 || info.count < n) {
        return;
    }
    // Patch counts beyond 32 bits size every buffer at its cap anyway.
    const uint64_t patches = static_cast<uint64_t>(info.count / n) * info.instanceCount;
    const uint32_t patchCount = static_cast<uint32_t>(std::min<uint64_t>(patches, TS_PATCH_COUNT_UNKNOWN - 1));
    if (BuildInterfaceBuffer(cb, patchCount, param) != EC_SUCCESS ||
        BuildTsRenderingVbsharp(cb, param) != EC_SUCCESS) {
        return;
    }
    if (cb.GetApiMode() == ApiMode::GLES) {
        const ErrorCode result = TsWriteGlesUniforms(param, n);
        if (result != EC_SUCCESS) {
            cb.SetErrorState(result);
            return;
        }
    }
    if (BuildAdvancedSbd(cb, param) != EC_SUCCESS || BuildAdvancedRmu(cb, param) != EC_SUCCESS) {
        return;
    }
    BuildTsPass1(cb, info, param);
    if (StoreTsPass1(cb) != EC_SUCCESS || BuildTsPass2And3(cb) != EC_SUCCESS) {
        return;
    }
    UpdateTsState(cb);
    FlushTs(cb, false);
}

void AdvancedDrawManager::DrawIndirectOnlyTs(CommandBufferInternal& cb, const Buffer& buffer,
                                             const DrawIndirectInfo& info)
{
    if (!DrawCommonPrefix(cb)) {
        return;
    }
    DrawParam param = MakeDrawParam(cb);
    if (BuildInterfaceBuffer(cb, TS_PATCH_COUNT_UNKNOWN, param) != EC_SUCCESS ||
        BuildTsRenderingVbsharp(cb, param) != EC_SUCCESS) {
        return;
    }
    if (cb.GetApiMode() == ApiMode::GLES) {
        const ErrorCode result = TsWriteGlesUniforms(param, TsPatchControlPoints(param));
        if (result != EC_SUCCESS) {
            cb.SetErrorState(result);
            return;
        }
    }
    if (BuildAdvancedSbd(cb, param) != EC_SUCCESS || BuildAdvancedRmu(cb, param) != EC_SUCCESS) {
        return;
    }
    BuildIndirectTsPass1(cb, buffer, info, param);
    if (StoreTsPass1(cb) != EC_SUCCESS || BuildTsPass2And3(cb) != EC_SUCCESS) {
        return;
    }
    UpdateTsState(cb);
    FlushTs(cb, false);
}

// ---- the draw's buffers and tables ----------------------------------------------------------

ErrorCode AdvancedDrawManager::BuildInterfaceBuffer(CommandBufferInternal& cb, uint32_t patchCount, DrawParam& param)
{
    const InternalBufferInfo& buffers = param.m_program->GetInfo().internalBuffers;
    if (buffers.usedCount == 0) {
        param.m_internalBuffers = nullptr;
        return EC_SUCCESS;
    }
    CommandMemAllocator& memory = *cb.GetCommandMemAllocator();
    const DevMemAllocInfo sysCache = SysCacheInfo();
    const uint32_t tableBytes = buffers.usedCount * GPU_USHARP_BYTES;
    const uint64_t tableAddress =
        memory.AllocSameVa(tableBytes, TS_DESCRIPTOR_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA, &sysCache);
    if (tableAddress == 0) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    (void)memset_s(reinterpret_cast<void*>(tableAddress), tableBytes, 0, tableBytes);
    GpuUsharp* table = reinterpret_cast<GpuUsharp*>(tableAddress);
    const PipelineInfo* pipeline = param.m_pipeline != nullptr ? &param.m_pipeline->GetInfo() : nullptr;
    if (patchCount == TS_PATCH_COUNT_UNKNOWN) {
        patchCount = TsIndirectPatchCount(buffers, pipeline);
    }
    for (uint32_t i = 0; i < INTERNAL_BUFFER_TYPE_COUNT; ++i) {
        const InternalBufferInfo::Entry& entry = buffers.entries[i];
        if (IsBufferNotUsed(entry.slot)) {
            continue;
        }
        if (entry.slot >= buffers.usedCount) {
            // The table has no room for it: the passes would read past it.
            const ErrorCode result = LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                                             "Internal buffer slot %u is beyond the %u the program uses.",
                                             entry.slot, buffers.usedCount);
            cb.SetErrorState(result);
            return result;
        }
        const uint32_t count = pipeline != nullptr ? TsElementCount(*pipeline, i) : 0;
        const uint32_t bytes = TsInternalBufferBytes(patchCount, count, entry.size, entry.total);
        if (bytes == 0) {
            continue;
        }
        const uint64_t address =
            memory.AllocGpuMem(bytes, TS_INTERNAL_BUFFER_ALIGNMENT, DEV_MEM_TYPE_CMD_GROWABLE, nullptr);
        if (address == 0) {
            cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        GpuUsharp* descriptor = &table[entry.slot];
        GpuUsharpSetAddress(descriptor, address);
        GpuUsharpSetSize(descriptor, bytes);
        GpuUsharpSetViewFormat(descriptor, Gpu::ViewFormat{0});
        GpuUsharpSetViewImageLayout(descriptor, Gpu::ViewImageLayout{0});
        GpuUsharpSetViewType(descriptor, GPU_USHARP_VIEW_TYPE_BUFFER);
    }
    PayloadEncoder<1, CommandListPool>& encoder = cb.GetMainEncoder();
    const unsigned field = static_cast<unsigned>(tableAddress >> 4);
    encoder.SetDescHeaderCount(TS_TABLE_WRITES);
    GpuSbdSetUsharpAddrEncode(encoder, field, GpuDscGetBvsSbdOffset(DescLayout::Dsc::AREA_BIT));
    GpuSbdSetUsharpAddrEncode(encoder, field, GpuDscGetTcsSbdOffset(DescLayout::Dsc::AREA_BIT));
    GpuSbdSetUsharpAddrEncode(encoder, field, GpuDscGetTesSbdOffset(DescLayout::Dsc::AREA_BIT));
    GpuSbdSetUsharpAddrEncode(encoder, field, GpuDscGetVsSbdOffset(DescLayout::Dsc::AREA_BIT));
    cb.CommandAreaDirtyMask() |= CommandAreaDirty::DRAW_SBD;
    param.m_internalBuffers = table;
    return EC_SUCCESS;
}

ErrorCode AdvancedDrawManager::BuildTsRenderingVbsharp(CommandBufferInternal& cb, DrawParam& param)
{
    const DevMemAllocInfo sysCache = SysCacheInfo();
    const uint64_t address = cb.GetCommandMemAllocator()->AllocSameVa(GPU_VBSHARP_BYTES, TS_DESCRIPTOR_ALIGNMENT,
                                                                     DEV_MEM_TYPE_CMD_SAME_VA, &sysCache);
    if (address == 0) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    GpuVbsharp* vbsharp = reinterpret_cast<GpuVbsharp*>(address);
    (void)memset_s(vbsharp, GPU_VBSHARP_BYTES, 0, GPU_VBSHARP_BYTES);
    if (const GpuUsharp* source = TsBufferDescriptor(param, TS_BUFFER_RENDERING_VERTICES); source != nullptr) {
        GpuVbsharpSetAddress(vbsharp, GpuUsharpGetAddress(source));
        GpuVbsharpSetSize(vbsharp, GpuUsharpGetSize(source));
    }
    cb.GetMainEncoder().SetDescHeaderCount(1);
    GpuDcdSetRenderingVtxBufStPtrEncode(cb.GetMainEncoder(), static_cast<unsigned long>(address), CommandAreaBit::DCD);
    return EC_SUCCESS;
}

ErrorCode AdvancedDrawManager::BuildAdvancedRmu(CommandBufferInternal& cb, DrawParam& param)
{
    BoundPipelineInfo& state = cb.GetPipelineInfo(PIPELINE_KIND_GRAPHICS);
    const DevMemAllocInfo sysCache = SysCacheInfo();
    const uint64_t address =
        cb.GetCommandMemAllocator()->AllocSameVa(RMU_BYTES, RMU_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA,
                                                 &sysCache);
    if (address == 0) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // The table starts as the last draw's, so the build rewrites only what
    // changed.
    GpuRmu* rmu = reinterpret_cast<GpuRmu*>(address);
    if (state.currentRmu != nullptr) {
        (void)memcpy_s(rmu, RMU_BYTES, state.currentRmu, RMU_BYTES);
    } else {
        (void)memset_s(rmu, RMU_BYTES, 0, RMU_BYTES);
    }
    state.currentRmu = rmu;
    const ErrorCode result = cb.BuildRmu<PIPELINE_KIND_NONE>(*rmu, *param.m_program, param.m_resourceInfo);
    if (result != EC_SUCCESS) {
        cb.SetErrorState(result);
        return result;
    }
    cb.GetMainEncoder().SetDescHeaderCount(1);
    GpuDcdSetRmuPtrEncode(cb.GetMainEncoder(), static_cast<unsigned long>(address), CommandAreaBit::DCD);
    cb.CommandAreaDirtyMask() |= CommandAreaDirty::DRAW;
    return EC_SUCCESS;
}

ErrorCode AdvancedDrawManager::BuildAdvancedSbd(CommandBufferInternal& cb, DrawParam& param)
{
    BoundPipelineInfo& state = cb.GetPipelineInfo(PIPELINE_KIND_GRAPHICS);
    const uint32_t usedSets = param.m_program->GetInfo().descriptorSetMask;
    uint32_t& dirty = cb.CommandAreaDirtyMask();
    if ((usedSets & state.setChangedMask) != 0) {
        dirty |= CommandAreaDirty::DRAW_TABLES;
        state.setChangedMask &= ~usedSets;
    }
    PayloadEncoder<1, CommandListPool>& encoder = cb.GetMainEncoder();
    encoder.BeginSetDesc(0);
    cb.FlushDynamicOffsets(PIPELINE_KIND_GRAPHICS, TS_BINDLESS_BIT);
    const ErrorCode result = param.m_program->BuildSbd<PIPELINE_KIND_NONE>(encoder, *cb.GetCommandMemAllocator(),
                                                                          dirty, param.m_resourceInfo);
    if (result != EC_SUCCESS) {
        cb.SetErrorState(result);
    }
    encoder.EndSetDesc();
    return result;
}

// ---- the three passes -----------------------------------------------------------------------

void AdvancedDrawManager::BuildTsPass1(CommandBufferInternal& cb, const DrawInfo& info, DrawParam& param)
{
    using namespace DescLayout::Bjd;
    PayloadEncoder<1, CommandListPool>& encoder = cb.GetMainEncoder();
    constexpr unsigned B = CommandAreaBit::BJD;
    encoder.BeginSetDesc(0);
    GpuBjdSetDrawCountIndirectEnableEncode(encoder, GpuBjdDrawCountIndirectEnable{0}, B);
    GpuBjdSetDrawCountEncode(encoder, 1U, B);
    GpuBjdSetMdiTypeEncode(encoder, GPU_BJD_MDI_DIRECT, B);
    if (info.indexed) {
        GpuBjdSetVertexOffsetEncode(encoder, static_cast<unsigned>(info.vertexOffset), B);
    }
    EncUtil::SetDesc<VertexCountFirstIndex>(encoder, VertexCountFirstIndex::Pack(info.count, info.first), B);
    EncUtil::SetDesc<Instances>(encoder, Instances::Pack(info.instanceCount, info.firstInstance), B);
    const GpuBjdIndexType indexType =
        info.indexed ? static_cast<GpuBjdIndexType>(cb.GetIndexBuffer().type) : GPU_BJD_INDEX_NONE;
    BuildTsPass1CommonSuffix(cb, param, indexType, 0);
}

void AdvancedDrawManager::BuildIndirectTsPass1(CommandBufferInternal& cb, const Buffer& buffer,
                                               const DrawIndirectInfo& info, DrawParam& param)
{
    using namespace DescLayout::Bjd;
    PayloadEncoder<1, CommandListPool>& encoder = cb.GetMainEncoder();
    constexpr unsigned B = CommandAreaBit::BJD;
    encoder.BeginSetDesc(0);
    GpuBjdSetDrawCountIndirectEnableEncode(encoder, GpuBjdDrawCountIndirectEnable{0}, B);
    GpuBjdSetDrawCountEncode(encoder, info.drawCount, B);
    GpuBjdSetMdiTypeEncode(encoder, info.indexed ? GPU_BJD_MDI_INDIRECT_INDEXED : GPU_BJD_MDI_INDIRECT, B);
    GpuBjdSetMdiBufferEncode(encoder, static_cast<unsigned long>(buffer.GetAddress() + info.offset), B);
    GpuBjdSetMdiStrideEncode(encoder, info.stride, B);
    GpuBjdSetFirstIndexEncode(encoder, 0U, B);
    const GpuBjdIndexType indexType =
        info.indexed ? static_cast<GpuBjdIndexType>(cb.GetIndexBuffer().type) : GPU_BJD_INDEX_NONE;
    BuildTsPass1CommonSuffix(cb, param, indexType, 0);
}

void AdvancedDrawManager::BuildTsPass1CommonSuffix(CommandBufferInternal& cb, DrawParam& param,
                                                   GpuBjdIndexType indexType, uint32_t baseBit)
{
    PayloadEncoder<1, CommandListPool>& encoder = cb.GetMainEncoder();
    const GpuUsharp* levels = TsBufferDescriptor(param, TS_BUFFER_LEVEL_FACTOR);
    const unsigned long levelAddress = levels != nullptr ? GpuUsharpGetAddress(levels) : 0;
    GpuBjdSetIndexTypeEncode(encoder, indexType, baseBit);
    GpuBjdSetProcessingPassEncode(encoder, GPU_BJD_PASS_TESS_FIRST, baseBit);
    GpuBjdSetLevelFactorBufferPtrEncode(encoder, levelAddress, baseBit);
    GpuBjdSetBtcAllocWarpBurstEncode(encoder, GPU_BJD_WARP_BURST_TESS, baseBit);
    GpuBjdSetBtcAllocPatchBurstEncode(encoder, GPU_BJD_PATCH_BURST_TESS, baseBit);
    GpuJdhSetJobIndexEncode(encoder, cb.JobIndex(Gpu::EMIT_CHANNEL_BINNING)++, GpuBjdGetBinJdhOffset(baseBit));
    encoder.EndSetDesc();
    cb.CommandAreaDirtyMask() |= CommandAreaDirty::BJD;
}

ErrorCode AdvancedDrawManager::StoreTsPass1(CommandBufferInternal& cb)
{
    StoreToMemInfos stores;
    cb.GetMainEncoder().BeginSetDesc(0);
    const uint64_t job = cb.UpdateDesc(BCA_AREA, stores);
    cb.GetMainEncoder().EndSetDesc();
    if (job == 0) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    StoreCommandAreas(cb, stores);
    if (!cb.m_tsPass1Jobs.PushBack(JobInfo{reinterpret_cast<GpuJdh*>(job), ""})) {
        cb.SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return EC_OUT_OF_HOST_MEMORY;
    }
    return EC_SUCCESS;
}

ErrorCode AdvancedDrawManager::BuildTsPass2And3(CommandBufferInternal& cb)
{
    uint64_t pass2 = 0;
    uint64_t pass3 = 0;
    const ErrorCode allocated = AllocTsPassJobs(cb, pass2, pass3);
    if (allocated != EC_SUCCESS) {
        return allocated;
    }
    PayloadEncoder<1, CommandListPool>& encoder = cb.GetMainEncoder();
    constexpr unsigned B = CommandAreaBit::BJD;
    // Pass 2 runs no FCP commands of its own: pass 1 ran them.
    encoder.SetDescHeaderCount(3);
    EncUtil::SetDesc<DescLayout::Fcp::FcpCmdEnable>(encoder, GPU_FCP_CMD_DISABLED, GpuJdhGetFcpCmdStOffset(B));
    GpuBjdSetProcessingPassEncode(encoder, GPU_BJD_PASS_TESS_SECOND, B);
    GpuJdhSetJobIndexEncode(encoder, cb.JobIndex(Gpu::EMIT_CHANNEL_BINNING)++, GpuBjdGetBinJdhOffset(B));
    StoreBjd(cb, pass2);
    encoder.SetDescHeaderCount(2);
    GpuBjdSetProcessingPassEncode(encoder, GPU_BJD_PASS_TESS_THIRD, B);
    GpuJdhSetJobIndexEncode(encoder, cb.JobIndex(Gpu::EMIT_CHANNEL_BINNING)++, GpuBjdGetBinJdhOffset(B));
    XfbManager::SetBjdForXfb(cb, XFB_TYPE_TESSELLATION);
    StoreBjd(cb, pass3);
    bool appended = cb.m_tsPass2Jobs.PushBack(JobInfo{reinterpret_cast<GpuJdh*>(pass2), ""}) &&
                    cb.m_tsPass3Jobs.PushBack(JobInfo{reinterpret_cast<GpuJdh*>(pass3), ""});
    if (appended && cb.GetXfbState().active) {
        appended = cb.m_tsXfbRmuAddrs.PushBack(TsCaptureTable(cb));
    }
    if (!appended) {
        cb.SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return EC_OUT_OF_HOST_MEMORY;
    }
    return EC_SUCCESS;
}

}  // namespace Core
