// The two binning passes around a geometry draw's compute work: the
// pre-binning pass, which assembles the application's primitives and writes
// their indices and count, and the post-binning pass, which bins what the
// geometry stage emitted as an indexed draw with its own resource-mapping
// table.
#include <array>
#include <cstring>

#include "umd/desc/bjd.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/cq_format.h"
#include "umd/desc/dcd.h"
#include "umd/desc/fcp_program.h"
#include "umd/desc/pso.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdbuf/command_area.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/draw/geometry_emulation.h"
#include "umd/vulkan/cmdbuf/rmu_builder.h"
#include "umd/vulkan/draw/draw_commands.h"
#include "umd/vulkan/draw/xfb_manager.h"
#include "umd/vulkan/pipeline/dynamic_state.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/shader/program_front.h"

namespace Core {

namespace {

// Records the binning work of a draw with a geometry stage by encoding fields into the command
// buffer's current BJD and DCD areas, storing those to command memory and emitting the stored
// copy. The post-binning job is encoded and stored first, because the pre-binning pass then reuses
// the same areas. Its vertex count is written into the stored copy on the GPU, and
// PostBinningJobPostProc emits it last. GsData carries the buffer and job addresses between the
// steps; failures end up in the command buffer's error state.
constexpr unsigned BJD = CommandAreaBit::BJD;
constexpr unsigned DCD = CommandAreaBit::DCD;
// A pipeline-state object and the stored copy of a binning descriptor.
constexpr uint32_t PSO_BYTES = VARIANT_PSO_BYTES;
constexpr uint32_t PSO_ALIGNMENT = 64;
constexpr uint32_t VBSHARP_ALIGNMENT = 32;
// Where the FCP job leaves the output table's vertex count, and where the
// post-binning job keeps it.
constexpr uint64_t FCP_OUTPUT_VERTEX_COUNT =
    DescLayout::FcpProgram::GeometryPass::ByteOf<DescLayout::FcpProgram::GeometryPass::Output::VertexCount>();
// The layout gives the offset in bits, while the copy into the stored job needs a byte address: a
// field at bit 256 would lie at byte 32. The division is exact only as long as the field starts on
// a byte boundary.
constexpr uint64_t BJD_VERTEX_COUNT_BYTE = DescLayout::Bjd::VertexCount::offset / 8;

// The descriptor pointer fields filled through this take 32 bits, so 0x123456780 is encoded as
// 0x23456780 and the upper half is lost to the field.
uint32_t Low32(uint64_t address)
{
    return static_cast<uint32_t>(address);
}

GpuBjdIndexType IndexTypeOf(CommandBufferInternal& cb, bool indexed)
{
    // The cast does no translation, so the type kept in the index buffer binding must already use
    // the numbering of GpuBjdIndexType.
    return indexed ? static_cast<GpuBjdIndexType>(cb.GetIndexBuffer().type) : GPU_BJD_INDEX_NONE;
}

// The bound index buffer's range for an indexed draw, none for another.
void WriteIndexBuffer(PayloadEncoder<1, CommandListPool>& encoder, CommandBufferInternal& cb, bool indexed)
{
    const IndexBufferBinding& index = cb.GetIndexBuffer();
    // A draw without indices writes zeros instead of skipping the fields, because the area keeps
    // what an earlier job encoded and would otherwise still name that job's buffer.
    GpuBjdSetIndexBufferAddrEncode(encoder, indexed ? static_cast<unsigned long>(index.address) : 0UL, BJD);
    GpuBjdSetIndexBufferSizeEncode(encoder, indexed ? index.size : 0U, BJD);
}

// The current binning area stored to fresh memory: the job's address, or 0
// when command memory ran out.
uint64_t StoreBinningArea(CommandBufferInternal& cb)
{
    StoreToMemInfos stores;
    cb.GetMainEncoder().BeginSetDesc(0);
    const uint64_t job = cb.UpdateDesc(BCA_AREA, stores);
    cb.GetMainEncoder().EndSetDesc();
    // The copies gathered in stores are carried out only when there is a destination. Callers must
    // test for 0: BuildPreBinningJobCommon does so itself, while StorePostBinningJob passes it on
    // as a null job that the draw checks.
    if (job != 0) {
        StoreCommandAreas(cb, stores);
    }
    return job;
}

// The address of the internal buffer of `entry` in the draw's table, 0
// when the program has none of that kind.
uint64_t InternalBufferAddress(const AdvancedDrawManager::DrawParam& param, uint32_t entry)
{
    if (param.m_internalBuffers == nullptr || param.m_program == nullptr) {
        return 0;
    }
    const InternalBufferInfo& buffers = param.m_program->GetInfo().internalBuffers;
    const uint32_t slot = buffers.entries[entry].slot;
    // A slot at or past usedCount marks a kind of buffer the program does not use: with usedCount
    // 2, slots 0 and 1 have an address and slot 2 gives 0. The entry itself is not range-checked,
    // so it must be a valid index into entries.
    return slot >= buffers.usedCount ? 0 : GpuUsharpGetAddress(&param.m_internalBuffers[slot]);
}

}  // namespace

// Encodes only the parameters of the draw call and emits nothing; BuildPreBinningJobCommon must
// follow to add the state, store the area and emit the job.
void AdvancedDrawManager::BuildPreBinningJob(CommandBufferInternal& cb, const DrawInfo& info)
{
    PayloadEncoder<1, CommandListPool>& encoder = cb.GetMainEncoder();
    encoder.BeginSetDesc(12);
    GpuBjdSetDrawCountIndirectEnableEncode(encoder, GpuBjdDrawCountIndirectEnable{0}, BJD);
    GpuBjdSetDrawCountEncode(encoder, 1U, BJD);
    GpuBjdSetMdiTypeEncode(encoder, GPU_BJD_MDI_DIRECT, BJD);
    // A negative offset keeps its two's complement bits, so -4 is encoded as 0xFFFFFFFC. A draw
    // without indices leaves the field alone; BuildPostBinningJob, which runs earlier in the draw,
    // encodes 0 there.
    if (info.indexed) {
        GpuBjdSetVertexOffsetEncode(encoder, static_cast<unsigned>(info.vertexOffset), BJD);
    }
    WriteIndexBuffer(encoder, cb, info.indexed);
    GpuBjdSetVertexCountEncode(encoder, info.count, BJD);
    GpuBjdSetFirstIndexEncode(encoder, info.first, BJD);
    GpuBjdSetInstanceCountEncode(encoder, info.instanceCount, BJD);
    GpuBjdSetFirstInstanceEncode(encoder, info.firstInstance, BJD);
    GpuBjdSetIndexTypeEncode(encoder, IndexTypeOf(cb, info.indexed), BJD);
    encoder.EndSetDesc();
}

// The indirect counterpart of BuildPreBinningJob, with the same need for BuildPreBinningJobCommon
// afterwards. The draw count is known while recording, but the parameters of the single draws lie
// in the buffer.
void AdvancedDrawManager::BuildIndirectPreBinningJob(CommandBufferInternal& cb, const Buffer& buffer,
                                                     const DrawIndirectInfo& info)
{
    PayloadEncoder<1, CommandListPool>& encoder = cb.GetMainEncoder();
    encoder.BeginSetDesc(12);
    GpuBjdSetDrawCountIndirectEnableEncode(encoder, GpuBjdDrawCountIndirectEnable{0}, BJD);
    GpuBjdSetDrawCountEncode(encoder, info.drawCount, BJD);
    GpuBjdSetMdiTypeEncode(encoder, info.indexed ? GPU_BJD_MDI_INDIRECT_INDEXED : GPU_BJD_MDI_INDIRECT, BJD);
    // Draw i has its record at this address plus i times the stride: with an offset of 64 and a
    // stride of 20, the third record starts 104 bytes into the buffer.
    GpuBjdSetMdiBufferEncode(encoder, static_cast<unsigned long>(buffer.GetAddress() + info.offset), BJD);
    GpuBjdSetMdiStrideEncode(encoder, info.stride, BJD);
    WriteIndexBuffer(encoder, cb, info.indexed);
    // The counts and first values come from the indirect records, so zeros replace whatever an
    // earlier direct job left in these fields.
    GpuBjdSetVertexCountEncode(encoder, 0U, BJD);
    GpuBjdSetFirstIndexEncode(encoder, 0U, BJD);
    GpuBjdSetInstanceCountEncode(encoder, 0U, BJD);
    GpuBjdSetFirstInstanceEncode(encoder, 0U, BJD);
    GpuBjdSetIndexTypeEncode(encoder, IndexTypeOf(cb, info.indexed), BJD);
    encoder.EndSetDesc();
}

void AdvancedDrawManager::SetPsoForGSPreBinning(CommandBufferInternal& cb, const GpuPso* pso, uint32_t baseBit)
{
    const DynamicValues& dynamic = cb.GetDynamicValues();
    // With neither topology nor primitive restart dynamic, the program's own object can be used as
    // it is, which saves an allocation and a copy per draw.
    if (!DynamicState::IsPrebinningDynamicState(dynamic.pipelineDynStateMask)) {
        GpuDcdSetPsoPtrEncode(cb.GetMainEncoder(), Low32(reinterpret_cast<uint64_t>(pso)), baseBit);
        return;
    }
    // Topology or primitive restart is dynamic: the pass reads a copy with
    // the command buffer's values.  Without memory for the copy the pointer
    // stays as it was.
    const uint64_t copy =
        cb.GetCommandMemAllocator()->AllocSameVa(PSO_BYTES, PSO_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA);
    if (copy == 0 || pso == nullptr) {
        return;
    }
    (void)memcpy_s(reinterpret_cast<void*>(copy), PSO_BYTES, pso, PSO_BYTES);
    // This second encoder writes into the copy, not into the command areas. The program's object
    // stays unchanged, so other draws that use it do not pick up this command buffer's dynamic
    // values.
    PayloadEncoder<2, CommandListPool> encoder(cb.GetCommandListPool(), reinterpret_cast<void*>(copy), PSO_BYTES,
                                               DescLayout::Pso::STATE_BASE_BIT);
    DynamicState::BuildPsoForPreBinning(encoder, dynamic.pipelineDynStateMask, dynamic.dynstate);
    GpuDcdSetPsoPtrEncode(cb.GetMainEncoder(), Low32(copy), baseBit);
}

// Completes the job begun by BuildPreBinningJob or BuildIndirectPreBinningJob, then stores and
// emits it. Without tessellation that one job assembles the primitives; with it the job becomes
// the first of three passes. Nothing is returned, so the caller has to look at the command
// buffer's error state before recording the compute passes.
void AdvancedDrawManager::BuildPreBinningJobCommon(CommandBufferInternal& cb, DrawParam& param, bool tessellation,
                                                   GsData& data)
{
    PayloadEncoder<1, CommandListPool>& encoder = cb.GetMainEncoder();
    BoundPipelineInfo& state = cb.GetPipelineInfo(PIPELINE_KIND_GRAPHICS);
    const bool drawInstance = param.m_pipeline != nullptr && param.m_pipeline->GetInfo().drawInstance != 0;
    encoder.BeginSetDesc(0);
    if (cb.GetApiMode() == ApiMode::GLES) {
        GpuDcdSetPsoPtrEncode(encoder, Low32(cb.m_preBinningPsoCopy), DCD);
    } else if (param.m_program != nullptr) {
        SetPsoForGSPreBinning(cb, reinterpret_cast<const GpuPso*>(param.m_program->GetPreBinningPso()), DCD);
    }
    GpuDcdSetTsdPtrEncode(encoder, Low32(reinterpret_cast<uint64_t>(state.tsd)), DCD);
    GpuBjdSetProcessingPassEncode(encoder, tessellation ? GPU_BJD_PASS_TESS_FIRST : GPU_BJD_PASS_GEOMETRY_PRE, BJD);
    // Primitive indices and their count must come from the pass that assembles the final
    // primitives. That is this job without tessellation, but the third pass with it, so here the
    // outputs are switched off and their pointers zeroed for tessellation.
    GpuBjdSetOutputIndexEnableEncode(encoder, GpuBjdOutputIndexEnable{tessellation ? 0U : 1U}, BJD);
    GpuBjdSetPrimitivesQueryEnableEncode(encoder, GpuBjdPrimitivesQueryEnable{tessellation ? 0U : 1U}, BJD);
    GpuBjdSetPrimitivesQueryResultPtrEncode(encoder, tessellation ? 0U : Low32(data.m_countQuery), BJD);
    GpuBjdSetInternalIndexBufferPtrEncode(
        encoder, tessellation ? 0UL : static_cast<unsigned long>(data.m_primitiveIndexBuffer), BJD);
    if (tessellation) {
        GpuBjdSetLevelFactorBufferPtrEncode(
            encoder, static_cast<unsigned long>(InternalBufferAddress(param, INTERNAL_BUFFER_TESS_LEVELS)), BJD);
    }
    GpuBjdSetBtcAllocWarpBurstEncode(encoder, tessellation ? GPU_BJD_WARP_BURST_TESS : GPU_BJD_WARP_BURST_NONE,
                                     BJD);
    GpuBjdSetBtcAllocPatchBurstEncode(encoder, tessellation ? GPU_BJD_PATCH_BURST_TESS : GPU_BJD_PATCH_BURST_NONE,
                                      BJD);
    GpuBjdSetDrawInstanceEncode(encoder, GpuBjdDrawInstance{drawInstance ? 1U : 0U}, BJD);
    GpuBjdSetTransformFeedbackEnableEncode(encoder, GpuBjdTransformFeedbackEnable{0}, BJD);
    // The index has to be encoded before the area is stored, since it is part of the stored job.
    // The post-increment gives this job the old value: a counter at 5 puts 5 in the job and stands
    // at 6 for the next.
    GpuJdhSetJobIndexEncode(encoder, cb.JobIndex(Gpu::EMIT_CHANNEL_BINNING)++, GpuBjdGetBinJdhOffset(BJD));
    encoder.EndSetDesc();
    cb.CommandAreaDirtyMask() |= CommandAreaDirty::BJD | CommandAreaDirty::DCD;

    const uint64_t job = StoreBinningArea(cb);
    if (job == 0) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return;
    }
    encoder.Emit(Gpu::EMIT_CHANNEL_BINNING, job, false, "");
    if (!tessellation) {
        return;
    }
    // With tessellation the stored job is pass 1; passes 2 and 3 follow,
    // and pass 3 assembles the primitives the geometry stage reads.
    ErrorCode result = BuildAdvancedCfd(cb, "", Gpu::EMIT_CHANNEL_BINNING, false);
    if (result != EC_SUCCESS) {
        cb.SetErrorState(result);
        return;
    }
    uint64_t pass2 = 0;
    uint64_t pass3 = 0;
    if (AllocTsPassJobs(cb, pass2, pass3) != EC_SUCCESS) {
        return;
    }
    encoder.SetDescHeaderCount(2);
    // Pass 2 differs from pass 1 only in its pass type and job index; the other fields carry over
    // from the shared area, including the disabled index output. The header count above matches
    // these two encodes, as the 6 below matches those of pass 3.
    GpuBjdSetProcessingPassEncode(encoder, GPU_BJD_PASS_TESS_SECOND, BJD);
    GpuJdhSetJobIndexEncode(encoder, cb.JobIndex(Gpu::EMIT_CHANNEL_BINNING)++, GpuBjdGetBinJdhOffset(BJD));
    // Pass 2 must be stored before the encodes below, which change the same area for pass 3 and
    // would otherwise turn on its index output and primitive count too.
    StoreBjd(cb, pass2);
    encoder.SetDescHeaderCount(6);
    // Switches on what pass 1 left off, so the tessellated primitives go to the same index buffer
    // and count address that the plain pre-binning job uses. The later compute passes can
    // therefore read their input the same way in both cases.
    GpuBjdSetOutputIndexEnableEncode(encoder, GpuBjdOutputIndexEnable{1}, BJD);
    GpuBjdSetPrimitivesQueryEnableEncode(encoder, GpuBjdPrimitivesQueryEnable{1}, BJD);
    GpuBjdSetPrimitivesQueryResultPtrEncode(encoder, Low32(data.m_countQuery), BJD);
    GpuBjdSetInternalIndexBufferPtrEncode(encoder, static_cast<unsigned long>(data.m_primitiveIndexBuffer), BJD);
    GpuBjdSetProcessingPassEncode(encoder, GPU_BJD_PASS_TESS_THIRD, BJD);
    GpuJdhSetJobIndexEncode(encoder, cb.JobIndex(Gpu::EMIT_CHANNEL_BINNING)++, GpuBjdGetBinJdhOffset(BJD));
    StoreBjd(cb, pass3);
    encoder.Emit(Gpu::EMIT_CHANNEL_BINNING, pass2, false, "");
    result = BuildAdvancedCfd(cb, "", Gpu::EMIT_CHANNEL_BINNING, false);
    if (result != EC_SUCCESS) {
        cb.SetErrorState(result);
        return;
    }
    encoder.Emit(Gpu::EMIT_CHANNEL_BINNING, pass3, false, "");
}

// Encodes the draw of the geometry stage's output into the current areas. It neither stores nor
// emits, so StorePostBinningJob has to run before anything else encodes into those areas. The
// vertex count is not set here, as it depends on GPU work that has yet to run.
ErrorCode AdvancedDrawManager::BuildPostBinningJob(CommandBufferInternal& cb, const DrawInfo*, DrawParam& param,
                                                   GpuRmu* postRmu, GsData& data)
{
    PayloadEncoder<1, CommandListPool>& encoder = cb.GetMainEncoder();
    encoder.BeginSetDesc(0);
    uint64_t pso = 0;
    if (cb.GetApiMode() == ApiMode::GLES) {
        pso = cb.m_psoMemory;
    } else if (!DynamicState::IsStateStaticForPso(cb.GetDynamicValues().pipelineDynStateMask)) {
        pso = cb.GetDynamicValues().lastPsoAddress;
    } else if (param.m_program != nullptr) {
        pso = param.m_program->GetVariantInfo(0).psoAddress;
    }
    GpuDcdSetPsoPtrEncode(encoder, Low32(pso), DCD);

    const DevMemAllocInfo sysCache = SysCacheInfo();
    const uint64_t vbsharp = cb.GetCommandMemAllocator()->AllocSameVa(GPU_VBSHARP_BYTES, VBSHARP_ALIGNMENT,
                                                                      DEV_MEM_TYPE_CMD_SAME_VA, &sysCache);
    if (vbsharp == 0) {
        // The descriptor section opened at the top has to be closed on this early exit too, or the
        // encoder would be left inside it.
        encoder.EndSetDesc();
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    auto* vertices = reinterpret_cast<GpuVbsharp*>(vbsharp);
    (void)memset_s(vertices, GPU_VBSHARP_BYTES, 0, GPU_VBSHARP_BYTES);
    GpuVbsharpSetAddress(vertices, data.m_outputVertexBuffer);
    GpuVbsharpSetSize(vertices, data.m_outputVertexBufferSize);
    // Binning and rendering share one descriptor because both read the vertices the geometry stage
    // wrote; the application's vertex buffers were input to the earlier passes only.
    GpuDcdSetBinningVtxBufStPtrEncode(encoder, Low32(vbsharp), DCD);
    GpuDcdSetRenderingVtxBufStPtrEncode(encoder, Low32(vbsharp), DCD);
    GpuDcdSetRmuPtrEncode(encoder, Low32(reinterpret_cast<uint64_t>(postRmu)), DCD);
    // The area now points at the geometry output instead of the bound vertex buffers. The mark
    // keeps a later draw from taking the vertex pointers as still up to date.
    cb.CommandAreaDirtyMask() |= CommandAreaDirty::VERTEX_BINDINGS;

    GpuBjdSetFirstIndexEncode(encoder, 0U, BJD);
    GpuBjdSetVertexOffsetEncode(encoder, 0U, BJD);
    // One instance is enough: DrawGs already multiplies the instance count into the patch count of
    // the compute work. Six vertices in patches of 3 with 4 instances make 8 patches, whose output
    // is drawn once.
    GpuBjdSetInstanceCountEncode(encoder, 1U, BJD);
    GpuBjdSetFirstInstanceEncode(encoder, 0U, BJD);
    GpuBjdSetDrawCountIndirectEnableEncode(encoder, GpuBjdDrawCountIndirectEnable{0}, BJD);
    GpuBjdSetDrawCountEncode(encoder, 1U, BJD);
    GpuBjdSetMdiTypeEncode(encoder, GPU_BJD_MDI_DIRECT, BJD);
    GpuBjdSetIndexBufferAddrEncode(encoder, static_cast<unsigned long>(data.m_outputIndexBuffer), BJD);
    GpuBjdSetIndexBufferSizeEncode(encoder, data.m_outputIndexBufferSize, BJD);
    GpuBjdSetDrawInstanceEncode(encoder, GpuBjdDrawInstance{0}, BJD);
    // The emitted indices are 32 bits wide whatever type the application's index buffer has.
    GpuBjdSetIndexTypeEncode(encoder, GPU_BJD_INDEX_UINT32, BJD);
    // The area may still hold the pre-binning settings of an earlier geometry draw, so the index
    // output, query and internal index buffer are reset explicitly.
    GpuBjdSetOutputIndexEnableEncode(encoder, GpuBjdOutputIndexEnable{0}, BJD);
    GpuBjdSetPrimitivesQueryEnableEncode(encoder, GpuBjdPrimitivesQueryEnable{0}, BJD);
    GpuBjdSetPrimitivesQueryResultPtrEncode(encoder, 0U, BJD);
    GpuBjdSetInternalIndexBufferPtrEncode(encoder, 0UL, BJD);
    GpuBjdSetProcessingPassEncode(encoder, GPU_BJD_PASS_GEOMETRY_POST, BJD);
    GpuBjdSetBtcAllocWarpBurstEncode(encoder, GPU_BJD_WARP_BURST_NONE, BJD);
    GpuBjdSetBtcAllocPatchBurstEncode(encoder, GPU_BJD_PATCH_BURST_NONE, BJD);
    XfbManager::SetBjdForXfb(cb, XFB_TYPE_GEOMETRY);

    const QueryInfo& queries = cb.GetQueryInfo();
    // This must come after the reset above, which would undo it. Under GLES the query counts the
    // primitives of this job, those the geometry stage emitted, rather than the ones fed into it.
    if (cb.GetApiMode() == ApiMode::GLES && queries.flags[QUERY_PRIMITIVES_GENERATED]) {
        GpuBjdSetPrimitivesQueryEnableEncode(encoder, GpuBjdPrimitivesQueryEnable{1}, BJD);
        GpuBjdSetPrimitivesQueryResultPtrEncode(encoder, Low32(queries.resultAddress), BJD);
    }
    GpuJdhSetJobIndexEncode(encoder, cb.JobIndex(Gpu::EMIT_CHANNEL_BINNING)++, GpuBjdGetBinJdhOffset(BJD));
    encoder.EndSetDesc();
    cb.CommandAreaDirtyMask() |= CommandAreaDirty::BJD | CommandAreaDirty::DCD;
    return EC_SUCCESS;
}

void AdvancedDrawManager::StorePostBinningJob(CommandBufferInternal& cb, GpuBjd*& job)
{
    // A failed store yields address 0 and so a null job. No error is recorded here; DrawGs and
    // DrawIndirectGs test the pointer and set the out-of-memory code.
    job = reinterpret_cast<GpuBjd*>(StoreBinningArea(cb));
}

// Fills the table the post-binning job's DCD already points to, which works because the job refers
// to it by address. The first failing part stops the ones after it, and its code is both recorded
// and returned.
ErrorCode AdvancedDrawManager::BuildPostBjdRmu(CommandBufferInternal& cb, DrawParam& param, GpuRmu* postRmu)
{
    const GeometryShader* stage =
        param.m_program != nullptr ? param.m_program->GetGraphicShader<GeometryShader>() : nullptr;
    if (stage == nullptr || postRmu == nullptr) {
        cb.SetErrorState(EC_FAILURE);
        return EC_FAILURE;
    }
    CommandMemAllocator& memory = *cb.GetCommandMemAllocator();
    ErrorCode result = BuildCbvsRmu(*stage, *postRmu, cb.GetMainEncoder(), param.m_resourceInfo, memory);
    if (result == EC_SUCCESS) {
        result = BuildCrvsRmu(*stage, *postRmu, cb.GetMainEncoder(), param.m_resourceInfo, memory);
    }
    // The program cannot be null here, since the stage checked above came from it. A fragment
    // shader is optional, and without one its part of the table is left as it was.
    const FragmentShader* fragment = param.m_program->GetGraphicShader<FragmentShader>();
    if (result == EC_SUCCESS && fragment != nullptr) {
        result = BuildFragmentRmu(*fragment, *postRmu, cb.GetMainEncoder(), param.m_resourceInfo, memory,
                                  cb.GetConstFoldingMergeInfo());
    }
    if (result != EC_SUCCESS) {
        cb.SetErrorState(result);
    }
    return result;
}

ErrorCode AdvancedDrawManager::PostBinningJobPostProc(CommandBufferInternal& cb, const GeometryShader::Info& gsInfo,
                                                      GsData& data)
{
    // A draw that lost its stored job or its FCP output has nothing to bin.
    if (data.m_postBinningJob == nullptr || data.m_fcpOutput == 0) {
        cb.SetErrorState(EC_FAILURE);
        return EC_FAILURE;
    }
    const uint64_t job = reinterpret_cast<uint64_t>(data.m_postBinningJob);
    // For a static stage the count is copied by DMA from the FCP job's output into the stored job,
    // and this must be queued before the job is emitted. For other stages RecordGeometrySteps
    // records further compute passes with their own DMA jobs, so no copy is made here.
    if (gsInfo.isStatic != 0) {
        const ErrorCode result =
            EmitGsPatchDma(cb, job + BJD_VERTEX_COUNT_BYTE, data.m_fcpOutput + FCP_OUTPUT_VERTEX_COUNT, false);
        if (result != EC_SUCCESS) {
            cb.SetErrorState(result);
            return result;
        }
    }
    XfbState& xfb = cb.GetXfbState();
    // A pause keeps the capture active but lets nothing through: the job
    // then runs with its capacity emptied, as without a capture.  A draw
    // whose stage has no output slots (no table) has nothing to capture.
    const bool slots = xfb.rmuAddress != 0;
    // ProcessXfb is handed the job only when a capture is active, not paused and has output slots.
    // A pause with slots first empties the remaining capacity and then emits the job below;
    // without slots it is emitted directly.
    if (xfb.active && !cb.GetXfbPause() && slots) {
        XfbManager::ProcessXfb(cb, job, XFB_TYPE_GEOMETRY);
    } else {
        if (cb.GetXfbPause() && slots) {
            XfbManager::ClearXfbRemainingCapacity(cb);
        }
        cb.GetMainEncoder().Emit(Gpu::EMIT_CHANNEL_BINNING, job, false, "");
        const ErrorCode result = BuildAdvancedCfd(cb, "", Gpu::EMIT_CHANNEL_BINNING, false);
        if (result != EC_SUCCESS) {
            cb.SetErrorState(result);
        }
    }
    // The geometry stage's table held this draw's output slots only; the
    // draws after it capture through their own tables again.
    xfb.rmuAddress = 0;
    return EC_SUCCESS;
}

}  // namespace Core
