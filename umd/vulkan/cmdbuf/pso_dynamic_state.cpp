// The PSO states of extended dynamic state: the setters keep their values
// in the command buffer's record, and a draw makes the command processor
// load the variant's PSO into the command area, patch the dynamic fields
// there and store the image to fresh command memory.  Recording never
// touches the PSO bytes on the CPU.
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/dcd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/draw_services_placeholder.h"
#include "umd/vulkan/pipeline/coarse_z_judge.h"
#include "umd/vulkan/pipeline/pso_dynamic_encoders.h"

namespace Core {

namespace {

// Byte offset of the PSO image within the command area. The load and the store in
// CreateNewPsoForDynState share it, so the image is stored from the same place it was loaded to.
constexpr uint32_t PSO_AREA_BYTE = 2624;
// 660 bytes are 165 words of 32 bits. The load, the allocation and the store must agree on this
// size, or part of the image would be lost or overrun.
constexpr uint32_t PSO_IMAGE_BYTES = 660;
constexpr uint32_t PSO_IMAGE_ALIGNMENT = 64;

bool Dynamic(uint32_t mask, VkDynamicState state) { return DynamicState::IsStateDynamic(mask, state); }

// What the draw-time depth-stencil placement reads of the record.
DynamicDepthStencilValues DepthStencilValuesOf(const Dynstate& d)
{
    DynamicDepthStencilValues v;
    v.cullMode = d.cullMode;
    v.depthTestEnable = d.depthTestEnable ? 1 : 0;
    v.depthWriteEnable = d.depthWriteEnable ? 1 : 0;
    v.depthBoundsTestEnable = d.depthBoundsTestEnable ? 1 : 0;
    v.stencilTestEnable = d.stencilTestEnable ? 1 : 0;
    v.depthCompareOp = d.depthCompareOp;
    v.front = PipelineStencilOps{d.front.failOp, d.front.passOp, d.front.depthFailOp, d.front.compareOp};
    v.back = PipelineStencilOps{d.back.failOp, d.back.passOp, d.back.depthFailOp, d.back.compareOp};
    return v;
}

bool PointsRasterized(const Dynstate& d)
{
    // Triangles drawn in point polygon mode reach the rasterizer as points too, so testing the
    // primitive class alone would miss them.
    return d.primitiveClass == PRIMITIVE_POINTS ||
           (d.primitiveClass == PRIMITIVE_TRIANGLES && d.polygonMode == POLYGON_MODE_POINT);
}

// A pipeline's static PSO state as one record.
Dynstate PipelineDynstate(const PipelineInfo& info)
{
    Dynstate d;
    d.cullMode = info.cullMode;
    d.frontFace = info.frontFace;
    d.topology = info.iaTopology;
    d.depthTestEnable = info.dsState.depthTestEnable != 0;
    d.depthWriteEnable = info.dsState.depthWriteEnable != 0;
    d.depthBoundsTestEnable = info.dsState.depthBoundsTestEnable != 0;
    d.stencilTestEnable = info.dsState.stencilTestEnable != 0;
    d.rasterizerDiscardEnable = info.rasterizerDiscard != 0;
    d.primitiveRestartEnable = info.iaPrimitiveRestart != 0;
    d.depthCompareOp = info.dsState.depthCompareOp;
    const PipelineStencilState& stencil = info.dsState.stencilOps;
    d.stencilFaceMask = stencil.faceMask;
    d.front = {stencil.front.failOp, stencil.front.passOp, stencil.front.depthFailOp, stencil.front.compareOp};
    d.back = {stencil.back.failOp, stencil.back.passOp, stencil.back.depthFailOp, stencil.back.compareOp};
    // Strides and attribute bindings are copied together because UpdateVibStride later needs both:
    // the stride of each binding and the binding each attribute reads from.
    for (uint32_t i = 0; i < VERTEX_BINDINGS; ++i) {
        d.bindingStrides[i] = info.bindingStride[i];
        d.attributeBindings[i] = info.attributeBinding[i];
    }
    d.primitiveClass = info.dynState.primitiveType;
    d.pointSizeWritten = info.dynState.pointSizeWritten != 0;
    d.hasDepth = info.dynState.hasDepth != 0;
    d.hasStencil = info.dynState.hasStencil != 0;
    d.binningNoPosition = info.dynState.binningNoPosition != 0;
    d.polygonMode = info.dynState.polygonMode;
    d.stageMask = info.dynState.stageMask;
    d.sampleMask = info.dynState.sampleMask;
    d.lineWidth = info.lineWidth;
    return d;
}

}  // namespace

ErrorCode CommandBufferInternal::SetDynstatePreProcess(bool rebuild)
{
    // The check comes first so that a failure leaves the record untouched. Whatever error it finds
    // is returned as out of host memory; the setters here test only for success.
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_dynamic.rebuildPending = rebuild;
    // The pending copy replaces the whole record, so it must run before the calling setter stores
    // its value. Without a source pipeline the record starts from the default state.
    if (m_dynamic.copyPending) {
        // The first setter after a static pipeline starts from its values.
        m_dynamic.dynstate = m_dynamic.copySource != nullptr ? PipelineDynstate(*m_dynamic.copySource)
                                                             : *DynamicState::GetDefaultDynState();
        // Cleared so the copy happens once. With SetCullMode followed by SetFrontFace, the first
        // call copies and stores the cull mode; a second copy would wipe that cull mode out.
        m_dynamic.copyPending = false;
    }
    return EC_SUCCESS;
}

// Like the setters below, this records the value and marks a rebuild; no command is encoded until
// BuildDynamicState runs for a draw. If the pre-process step fails, the value is dropped.
void CommandBufferInternal::SetCullMode(uint32_t cullMode)
{
    if (SetDynstatePreProcess(true) == EC_SUCCESS) {
        m_dynamic.dynstate.cullMode = cullMode;
    }
}

void CommandBufferInternal::SetFrontFace(uint32_t frontFace)
{
    if (SetDynstatePreProcess(true) == EC_SUCCESS) {
        m_dynamic.dynstate.frontFace = frontFace;
    }
}

// The topology is stored as given. At the draw it survives RefreshDynstateFromPipeline only if the
// bound pipeline leaves topology dynamic, and in that case the fragment stage's attribute indices
// are patched as well.
void CommandBufferInternal::SetPrimitiveTopology(uint32_t topology)
{
    if (SetDynstatePreProcess(true) == EC_SUCCESS) {
        m_dynamic.dynstate.topology = topology;
    }
}

void CommandBufferInternal::SetDepthTestEnable(bool enable)
{
    if (SetDynstatePreProcess(true) == EC_SUCCESS) {
        m_dynamic.dynstate.depthTestEnable = enable;
    }
}

void CommandBufferInternal::SetDepthWriteEnable(bool enable)
{
    if (SetDynstatePreProcess(true) == EC_SUCCESS) {
        m_dynamic.dynstate.depthWriteEnable = enable;
    }
}

void CommandBufferInternal::SetDepthBoundsTestEnable(bool enable)
{
    if (SetDynstatePreProcess(true) == EC_SUCCESS) {
        m_dynamic.dynstate.depthBoundsTestEnable = enable;
    }
}

// Turns the test on or off without touching the stencil operations, which SetStencilOp keeps
// separately in the same record.
void CommandBufferInternal::SetStencilTestEnable(bool enable)
{
    if (SetDynstatePreProcess(true) == EC_SUCCESS) {
        m_dynamic.dynstate.stencilTestEnable = enable;
    }
}

void CommandBufferInternal::SetRasterizerDiscardEnable(bool enable)
{
    if (SetDynstatePreProcess(true) == EC_SUCCESS) {
        m_dynamic.dynstate.rasterizerDiscardEnable = enable;
    }
}

void CommandBufferInternal::SetDepthBiasEnable(bool enable)
{
    if (SetDynstatePreProcess(true) == EC_SUCCESS) {
        m_dynamic.dynstate.depthBiasEnable = enable;
    }
}

void CommandBufferInternal::SetPrimitiveRestartEnable(bool enable)
{
    if (SetDynstatePreProcess(true) == EC_SUCCESS) {
        m_dynamic.dynstate.primitiveRestartEnable = enable;
    }
}

// Also feeds the depth-stencil placement: DepthStencilValuesOf hands this operation to
// SetDsdByDynState when the pipeline's depth-stencil states are dynamic.
void CommandBufferInternal::SetDepthCompareOp(uint32_t op)
{
    if (SetDynstatePreProcess(true) == EC_SUCCESS) {
        m_dynamic.dynstate.depthCompareOp = op;
    }
}

// The faces accumulate: front then back leaves both faces' values in use.
void CommandBufferInternal::SetStencilOp(uint32_t faceMask, uint32_t failOp, uint32_t passOp, uint32_t depthFailOp,
                                         uint32_t compareOp)
{
    if (SetDynstatePreProcess(true) != EC_SUCCESS) {
        return;
    }
    Dynstate& d = m_dynamic.dynstate;
    // Bits are only added here, so a face stays in the mask until the record is replaced by a
    // pending copy or by a pipeline whose stencil operations are static.
    d.stencilFaceMask |= faceMask;
    const DynstateStencilOps ops{failOp, passOp, depthFailOp, compareOp};
    // The two tests are independent: a mask with both bits gives both faces the same operations,
    // while a single bit leaves the other face's earlier operations alone.
    if ((faceMask & STENCIL_FACE_FRONT) != 0) {
        d.front = ops;
    }
    if ((faceMask & STENCIL_FACE_BACK) != 0) {
        d.back = ops;
    }
}

// Fields of states the pipeline leaves dynamic keep the command buffer's
// values; everything else is the pipeline's.
void CommandBufferInternal::RefreshDynstateFromPipeline(const PipelineInfo& info)
{
    const uint32_t mask = m_dynamic.pipelineDynStateMask;
    const Dynstate pipeline = PipelineDynstate(info);
    Dynstate& d = m_dynamic.dynstate;
    // The snapshot must be taken before the next line overwrites the record. For example, with a
    // dynamic cull mode and a static front face, the cull mode comes back from this copy and the
    // front face stays the pipeline's.
    const Dynstate set = d;
    d = pipeline;
    if (Dynamic(mask, VK_DYNAMIC_STATE_CULL_MODE)) {
        d.cullMode = set.cullMode;
    }
    if (Dynamic(mask, VK_DYNAMIC_STATE_FRONT_FACE)) {
        d.frontFace = set.frontFace;
    }
    if (Dynamic(mask, VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY)) {
        d.topology = set.topology;
    }
    if (Dynamic(mask, VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE)) {
        d.depthTestEnable = set.depthTestEnable;
    }
    if (Dynamic(mask, VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE)) {
        d.depthWriteEnable = set.depthWriteEnable;
    }
    if (Dynamic(mask, VK_DYNAMIC_STATE_DEPTH_BOUNDS_TEST_ENABLE)) {
        d.depthBoundsTestEnable = set.depthBoundsTestEnable;
    }
    if (Dynamic(mask, VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE)) {
        d.stencilTestEnable = set.stencilTestEnable;
    }
    if (Dynamic(mask, VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE)) {
        d.rasterizerDiscardEnable = set.rasterizerDiscardEnable;
    }
    if (Dynamic(mask, VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE)) {
        d.depthBiasEnable = set.depthBiasEnable;
    }
    if (Dynamic(mask, VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE)) {
        d.primitiveRestartEnable = set.primitiveRestartEnable;
    }
    if (Dynamic(mask, VK_DYNAMIC_STATE_DEPTH_COMPARE_OP)) {
        d.depthCompareOp = set.depthCompareOp;
    }
    // The face mask and both faces' operations form one Vulkan dynamic state, so they are restored
    // together; mixing them would pair one source's mask with the other's operations.
    if (Dynamic(mask, VK_DYNAMIC_STATE_STENCIL_OP)) {
        d.stencilFaceMask = set.stencilFaceMask;
        d.front = set.front;
        d.back = set.back;
    }
    // Only the strides are dynamic. The attribute bindings stay the pipeline's, since they belong
    // to its vertex layout.
    if (Dynamic(mask, VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE)) {
        for (uint32_t i = 0; i < VERTEX_BINDINGS; ++i) {
            d.bindingStrides[i] = set.bindingStrides[i];
        }
    }
    if (Dynamic(mask, VK_DYNAMIC_STATE_LINE_WIDTH)) {
        // The dynamic line width is held beside the record, not in it, so it is read from
        // m_dynamic and not from the snapshot.
        d.lineWidth = m_dynamic.lineWidth;
    }
}

// Records the commands that build a patched PSO and returns the address of its new image, or 0 on
// failure. The order is fixed: refresh the record, load the image, patch it, store it, with a
// barrier after the load and after the store.
uint64_t CommandBufferInternal::CreateNewPsoForDynState(uint32_t variant)
{
    // A draw can arrive with the copy still pending when no setter has run since it was requested,
    // so the same copy as in SetDynstatePreProcess is made here.
    if (m_dynamic.copyPending) {
        m_dynamic.dynstate = m_dynamic.copySource != nullptr ? PipelineDynstate(*m_dynamic.copySource)
                                                             : *DynamicState::GetDefaultDynState();
        m_dynamic.copyPending = false;
    }
    const BoundPipelineInfo& record = BoundRecord(PIPELINE_KIND_GRAPHICS);
    if (record.pipeline == nullptr || record.program == nullptr) {
        return 0;
    }
    // Must come before the binning flag is set below, because it replaces the whole record, that
    // flag included.
    RefreshDynstateFromPipeline(record.pipeline->GetInfo());
    // Whether binning sees a position depends on the draw's variant, not
    // on the pipeline.
    m_dynamic.dynstate.binningNoPosition = record.program->IsBinningNotOutputPosition(variant);
    const uint64_t source = record.program->GetVariantInfo(variant).psoAddress;
    // Every variant of a created pipeline has its state image in the
    // program's pipeline memory.  A program made without a device (test
    // fixtures) has host images with no GPU address: loading from address
    // 0 would lose the device, so the command area keeps the image the
    // pipeline's bind wrote there.
    if (source != 0) {
        m_mainEncoder.LoadFromMem(source, PSO_AREA_BYTE, PSO_IMAGE_BYTES);
        // The patches must land after the loaded bytes. Without this wait the load could overwrite
        // fields already patched.
        m_mainEncoder.Barrier(CQ::BARRIER_AFTER_LOAD);
    }
    const uint32_t mask = m_dynamic.pipelineDynStateMask;
    Dynstate& d = m_dynamic.dynstate;
    // The patches from here to EndSetDesc write into the command area's image, so the store must
    // stay after the closing call.
    m_mainEncoder.BeginSetDesc(0);
    BuildPsoForDraw(m_mainEncoder, mask, d, m_resourceState.commandAreaDirtyMask);
    if (Dynamic(mask, VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE)) {
        if (const VertexShader* vertex = record.program->GetGraphicShader<VertexShader>(); vertex != nullptr) {
            vertex->UpdateVibStride(m_mainEncoder, d.bindingStrides, d.attributeBindings, variant);
        }
    }
    if (Dynamic(mask, VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY)) {
        if (const FragmentShader* fragment = record.program->GetGraphicShader<FragmentShader>(); fragment != nullptr) {
            fragment->PatchAttrIndex(m_mainEncoder, PointsRasterized(d), variant);
        }
    }
    // The command buffer's own pre-judged record (copied at bind) takes the
    // draw's verdicts: the pipeline may be recorded by other threads.
    if (DynamicState::IsZsModeDynamicState(mask)) {
        record.pipeline->SetDsdByDynState(m_mainEncoder, variant, DepthStencilValuesOf(d), m_preJudgedDrawInfo);
        m_preJudgedChanged = true;
    }
    // This check and its neighbours are independent: a pipeline may match several, and one match
    // is enough to flag the pre-judged record as changed.
    if (DynamicState::IsCoarseZDynamicState(mask)) {
        CheckCzConstraintPipelineForDynamicState(d, m_preJudgedDrawInfo);
        m_preJudgedChanged = true;
    }
    if (DynamicState::IsOverDrawDynamicState(mask)) {
        DrawServices::CheckOverDrawConstraintPipelineForDynamicState(m_preJudgedDrawInfo);
        m_preJudgedChanged = true;
    }
    m_mainEncoder.EndSetDesc();
    DevMemAllocInfo info = SysCacheInfo();
    // Each rebuild gets its own memory, so draws recorded earlier keep pointing at the image made
    // for them.
    const uint64_t pso = m_cmdMemAllocator->AllocSameVa(PSO_IMAGE_BYTES, PSO_IMAGE_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA,
                                                        &info);
    // The load and patches are already recorded by now, but without a destination there is nothing
    // to point the draw at; BuildDynamicState turns the 0 into an error.
    if (pso == 0) {
        return 0;
    }
    const std::array<uint32_t, 4> store = CQ::LdStWords(pso, PSO_AREA_BYTE, PSO_IMAGE_BYTES, false);
    m_mainPool.PutWords(store.data(), 4);
    // Makes later commands wait until the image has been written, since the draw reads its PSO
    // from that memory.
    m_mainEncoder.Barrier(CQ::BARRIER_AFTER_STORE);
    return pso;
}

void CommandBufferInternal::BuildDynamicState(uint32_t variant)
{
    // With no dynamic PSO state there is nothing to patch, so the PSO pointer, the last address
    // and the pending flag are left as they are.
    if (DynamicState::IsStateStaticForPso(m_dynamic.pipelineDynStateMask)) {
        return;
    }
    // Two draws after one setter call build once: the first takes the rebuild path and saves its
    // address, and the second reuses that address if no rebuild was requested in between.
    const uint64_t pso = m_dynamic.rebuildPending ? CreateNewPsoForDynState(variant) : m_dynamic.lastPsoAddress;
    if (pso == 0) {
        // Drawing on with the previous PSO would draw with stale state:
        // like every other command-memory failure it ends the recording.
        m_errorState = EC_OUT_OF_DEVICE_MEMORY;
        return;
    }
    m_mainEncoder.BeginSetDesc(1);
    // The descriptor field takes just the low 32 bits of the address: 0x123456780 would be written
    // as 0x23456780.
    GpuDcdSetPsoPtrEncode(m_mainEncoder, ToLo32Bit(pso), CommandAreaBit::DCD);
    m_mainEncoder.EndSetDesc();
    // Marks the draw part of the command area as changed, since its PSO pointer has just been
    // written, even when the address is a reused one.
    m_resourceState.commandAreaDirtyMask |= CommandAreaDirty::DRAW;
    m_dynamic.lastPsoAddress = pso;
    // Cleared only once a valid address has been encoded; the failure return above leaves the
    // rebuild pending.
    m_dynamic.rebuildPending = false;
}

}  // namespace Core
