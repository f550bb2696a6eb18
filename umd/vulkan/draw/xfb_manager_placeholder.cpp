#include "umd/vulkan/draw/xfb_manager_placeholder.h"

#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/draw/draw_commands.h"

namespace Core::XfbManager {

void BindXfbBuffers(CommandBufferInternal& commandBuffer, const BindXfbBufferInfo& info)
{
    if (info.bindingCount == 0 || info.buffers == nullptr) {
        return;
    }
    if (info.firstBinding >= MAX_XFB_BINDINGS || info.bindingCount > MAX_XFB_BINDINGS - info.firstBinding) {
        commandBuffer.SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return;
    }
    XfbState::Binding bindings[MAX_XFB_BINDINGS];
    for (uint32_t i = 0; i < info.bindingCount; ++i) {
        const Buffer* buffer = info.buffers[i];
        const uint64_t offset = info.offsets != nullptr ? info.offsets[i] : 0;
        if (buffer == nullptr || offset % 4 != 0 || offset > UINT64_MAX - buffer->GetAddress() ||
            offset > buffer->GetSize()) {
            commandBuffer.SetErrorState(EC_OUT_OF_HOST_MEMORY);
            return;
        }
        const uint64_t left = buffer->GetSize() - offset;
        const uint64_t size = info.sizes == nullptr || info.sizes[i] == VK_WHOLE_SIZE ? left : info.sizes[i];
        if (size > left) {
            commandBuffer.SetErrorState(EC_OUT_OF_HOST_MEMORY);
            return;
        }
        bindings[i] = {buffer->GetAddress() + offset, size};
    }
    XfbState& state = commandBuffer.GetXfbState();
    for (uint32_t i = 0; i < info.bindingCount; ++i) {
        state.bindings[info.firstBinding + i] = bindings[i];
    }
}

// PLACEHOLDER (transform feedback): begin and end only mark the state;
// the counter-buffer copies and the query result memory come with the
// transform-feedback work.
void BeginXfbBuffers(CommandBufferInternal& commandBuffer, const BeginXfbBufferInfo&)
{
    commandBuffer.GetXfbState().active = true;
}

void EndXfbBuffers(CommandBufferInternal& commandBuffer, const BeginXfbBufferInfo&)
{
    commandBuffer.GetXfbState().active = false;
}

// PLACEHOLDER (transform feedback): where the command buffer keeps the
// remaining-buffer record is fixed by the transform-feedback work.
void CopyXfbRemainingBuffer(CommandBufferInternal&, uint64_t, bool) {}

void CreateXfbQuery(CommandBufferInternal& commandBuffer)
{
    CommandMemAllocator* memory = commandBuffer.GetCommandMemAllocator();
    const uint64_t query = memory == nullptr ? 0 : memory->AllocSameVa(XFB_QUERY_BYTES, 8, DEV_MEM_TYPE_CMD_SAME_VA);
    if (query == 0) {
        commandBuffer.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return;
    }
    (void)memset_s(reinterpret_cast<void*>(query), XFB_QUERY_BYTES, 0, XFB_QUERY_BYTES);
    commandBuffer.GetXfbState().queryAddress = query;
}

// PLACEHOLDER (transform feedback): the stream counters the query reads
// (primitives written and needed) come with the transform-feedback work;
// until then the query is finished as one that saw no draws.
ErrorCode BeginXfbQuery(CommandBufferInternal& commandBuffer, bool)
{
    commandBuffer.GetQueryInfo().flags[QUERY_XFB] = true;
    return EC_SUCCESS;
}

ErrorCode EndXfbQuery(CommandBufferInternal& commandBuffer, QueryPool& pool, uint32_t index, bool inRenderPass)
{
    QueryInfo& queries = commandBuffer.GetQueryInfo();
    queries.flags[QUERY_XFB] = false;
    Query* query = pool.GetQueryAt(index);
    if (inRenderPass) {
        return queries.xfb.PushBack(query) ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
    }
    const ErrorCode built =
        query->BuildNoDrawsJob(*commandBuffer.GetCommandListPool(), *commandBuffer.GetCommandMemAllocator(), 0);
    if (built != EC_SUCCESS) {
        return built;
    }
    return BuildSingleQuerySync(commandBuffer, query);
}

// PLACEHOLDER (transform feedback): the limit depends on the primitive
// counting of the transform-feedback work; nothing is written yet.
void SetMaxXfPrimitiveOnCpu(CommandBufferInternal&, uint32_t, uint32_t, uint32_t) {}

// PLACEHOLDER (transform feedback): the buffer-offset patches around the
// job come with the transform-feedback work; until then the job is emitted
// as any other draw's, so the draw is never lost.
void ProcessXfb(CommandBufferInternal& commandBuffer, uint64_t jobAddress, uint32_t)
{
    commandBuffer.SetVertexJobBarrier(false);
    commandBuffer.GetMainEncoder().EmitFastCheck(Gpu::EMIT_CHANNEL_BINNING, jobAddress, false, "", true);
}

}  // namespace Core::XfbManager
