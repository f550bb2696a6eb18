// Transform feedback and subpass shading.  The transform-feedback commands
// only package their arguments for the transform-feedback manager.  A
// subpass-shading command is recorded like a small draw: the bound
// program's tables go into the subpass-shading command area, its changed
// sub-areas are stored to memory, and the stored draw-call descriptor
// becomes the pre-frame shader of every frame buffer the render pass
// configures afterwards.
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/dcd.h"
#include "umd/desc/fbd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/draw_services_placeholder.h"
#include "umd/vulkan/cmdbuf/sbd_builder.h"
#include "umd/vulkan/draw/draw_commands.h"
#include "umd/vulkan/draw/xfb_manager.h"

namespace Core {

namespace {

constexpr unsigned SS_BINDLESS_BIT = 10752;

// Makes the stored subpass-shading draw-call descriptor the pre-frame
// shader of a frame buffer.
ErrorCode SubpassShadingFbdCallback(void* user, GpuFbd* fbd)
{
    GpuFbdSetFrameShaderDcdPtr(fbd, reinterpret_cast<uint64_t>(user));
    GpuFbdSetPreFrame(fbd, GPU_FBD_PRE_FRAME_SHADER);
    GpuFbdSetJobMode(fbd, GPU_FBD_JOB_MODE_SUBPASS_SHADING);
    GpuFbdSetHeapPtr(fbd, 0);
    GpuFbdSetPostFrame(fbd, GPU_FBD_POST_FRAME_NONE);
    GpuFbdSetNoDepth(fbd, static_cast<GpuFbdNoDepth>(1));
    GpuFbdSetCzEnable(fbd, static_cast<GpuFbdCzEnable>(0));
    GpuFbdSetLdAttachmentEnable(fbd, static_cast<GpuFbdLdAttachmentEnable>(1));
    GpuFbdSetPreFrameTexcoordMode(fbd, static_cast<GpuFbdPreFrameTexcoordMode>(0));
    GpuFbdSetMsaaMode(fbd, GPU_FBD_MSAA_1X);
    return EC_SUCCESS;
}

}  // namespace

// ---- transform feedback -----------------------------------------------------------

void BindXfbBuffers(CommandBufferInternal& cb, uint32_t first, uint32_t count, Buffer* const* buffers,
                    const uint64_t* offsets, const uint64_t* sizes)
{
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    XfbManager::BindXfbBuffers(cb, BindXfbBufferInfo{first, count, buffers, offsets, sizes});
}

void BeginXfbBuffers(CommandBufferInternal& cb, uint32_t first, uint32_t count, Buffer* const* buffers,
                     const uint64_t* offsets)
{
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // No merged draw spans a begin/end pair.
    cb.GetDrawCallMerger().DisableMergeDraw();
    XfbManager::BeginXfbBuffers(cb, BeginXfbBufferInfo{first, count, buffers, offsets});
}

void EndXfbBuffers(CommandBufferInternal& cb, uint32_t first, uint32_t count, Buffer* const* buffers,
                   const uint64_t* offsets)
{
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    AdvancedDrawManager::EndXfbBuffers(cb, BeginXfbBufferInfo{first, count, buffers, offsets});
    cb.GetDrawCallMerger().EnableMergeDraw();
}

void DrawIndirectByteCount(CommandBufferInternal& cb, uint32_t instanceCount, uint32_t firstInstance,
                           const Buffer& counterBuffer, uint64_t counterBufferOffset, uint32_t counterOffset,
                           uint32_t vertexStride)
{
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // A stride of 0 would leave the count unlimited; a counter past the
    // buffer would be read from memory the buffer does not own.
    constexpr uint64_t COUNTER_BYTES = 4;
    if (vertexStride == 0 || counterBufferOffset > counterBuffer.GetSize() ||
        counterBuffer.GetSize() - counterBufferOffset < COUNTER_BYTES) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Invalid parameter.");
        return;
    }
    if (cb.GetPipelineInfo(PIPELINE_KIND_GRAPHICS).program == nullptr) {
        return;
    }
    // A draw still held for merging goes out ahead of the jobs that count.
    cb.GetDrawCallMerger().CompleteMergeDraw();
    const ByteCountDrawInfo info{instanceCount, firstInstance, counterBuffer.GetAddress() + counterBufferOffset,
                                counterOffset, vertexStride};
    const uint64_t record = XfbManager::BuildByteCountRecord(cb, info);
    if (record == 0) {
        return;
    }
    Buffer records;
    records.BindBufferMemoryInternal(record, uint32_t{sizeof(VkDrawIndirectCommand)});
    DrawIndirect(cb, records, 0, 1, uint32_t{sizeof(VkDrawIndirectCommand)}, false, nullptr, 0);
}

void CopyXfbRemainingBuffer(CommandBufferInternal& cb, uint64_t address, bool toRecord)
{
    XfbManager::CopyXfbRemainingBuffer(cb, address, toRecord);
}

void CreateXfbQuery(CommandBufferInternal& cb)
{
    XfbManager::CreateXfbQuery(cb);
}

// ---- subpass shading --------------------------------------------------------------

// A failure on the way is kept as the error End reports: a later success
// never replaces it, and a command that could not build its tables records
// no frame shader that would read them.
void SubpassShading(CommandBufferInternal& cb)
{
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    BoundPipelineInfo& record = cb.GetPipelineInfo(PIPELINE_KIND_SUBPASS_SHADING);
    if (record.program == nullptr) {
        return;
    }
    const Program& program = *record.program;
    const uint32_t variant = program.GetVariant(record.setAddresses.data());
    if (variant != record.variant) {
        cb.BindPipelineInternal(PIPELINE_KIND_SUBPASS_SHADING, program, variant);
    }
    uint32_t& dirty = cb.CommandAreaDirtyMask();
    dirty |= CommandAreaDirty::SSDCD;
    if (cb.BuildUrt(PIPELINE_KIND_SUBPASS_SHADING) != EC_SUCCESS) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return;
    }

    cb.GetMainEncoder().BeginSetDesc(0);
    DevMemAllocInfo info = SysCacheInfo();
    const uint64_t rmu = cb.GetCommandMemAllocator()->AllocSameVa(RMU_BYTES, 32, DEV_MEM_TYPE_CMD_SAME_VA, &info);
    if (rmu == 0) {
        cb.GetMainEncoder().EndSetDesc();
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return;
    }
    // Each table starts from the previous one of the same program.
    if (record.currentRmu != nullptr) {
        (void)memcpy_s(reinterpret_cast<void*>(rmu), RMU_BYTES, record.currentRmu, RMU_BYTES);
    } else {
        (void)memset_s(reinterpret_cast<void*>(rmu), RMU_BYTES, 0, RMU_BYTES);
    }
    record.currentRmu = reinterpret_cast<GpuRmu*>(rmu);
    GpuDcdSetRmuPtrEncode(cb.GetMainEncoder(), ToLo32Bit(rmu), CommandAreaBit::SSDCD);
    GpuDcdSetPsoPtrEncode(cb.GetMainEncoder(), ToLo32Bit(program.GetVariantInfo(record.variant).psoAddress),
                          CommandAreaBit::SSDCD);
    ResourceInfo resources = cb.CreateResourceInfo(PIPELINE_KIND_SUBPASS_SHADING, Gpu::CQ_SUB_CHANNEL_2);
    const ErrorCode built = program.BuildSbd<PIPELINE_KIND_SUBPASS_SHADING>(
        cb.GetMainEncoder(), *cb.GetCommandMemAllocator(), dirty, resources);
    if (built != EC_SUCCESS) {
        cb.SetErrorState(built);
        cb.GetMainEncoder().EndSetDesc();
        return;
    }
    cb.FlushDynamicOffsets(PIPELINE_KIND_SUBPASS_SHADING, SS_BINDLESS_BIT);
    StoreToMemInfos stores;
    const uint64_t stored = cb.UpdateDesc(SSCA_AREA, stores);
    if (stored == 0) {
        cb.GetMainEncoder().EndSetDesc();
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return;
    }
    cb.GetMainEncoder().EndSetDesc();
    if (const ErrorCode tables = cb.BuildRmu<PIPELINE_KIND_SUBPASS_SHADING>(*record.currentRmu, program, resources);
        tables != EC_SUCCESS) {
        cb.SetErrorState(tables);
        return;
    }
    // A frame shader the render pass would never run is the buffer's error.
    const ErrorCode registered = cb.GetRenderPassInstance().RegisterFbdCallback(
        FbdCallback{&SubpassShadingFbdCallback, reinterpret_cast<void*>(stored)});
    if (registered != EC_SUCCESS) {
        cb.SetErrorState(registered);
        return;
    }
    for (uint32_t i = 0; i < stores.count; ++i) {
        const StoreToMemInfos::Entry& entry = stores.entries[i];
        const std::array<uint32_t, 4> words = CQ::LdStWords(entry.address, entry.offset, entry.size, false);
        cb.GetCommandListPool()->PutWords(words.data(), 4);
    }
    if (stores.count != 0) {
        cb.GetMainEncoder().Barrier(CQ::BARRIER_AFTER_STORE);
    }
    ++cb.JobIndex(Gpu::EMIT_CHANNEL_BINNING);
}

}  // namespace Core
