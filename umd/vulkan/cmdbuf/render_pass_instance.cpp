/*
 * Keeps the render-pass state of a command buffer and returns it to its starting values between
 * uses. Init prepares the two view maps, and Reset empties them together with the callback list
 * and zeroes the scalar fields. Callbacks gathered by RegisterFbdCallback stay in the list until
 * Reset, and RunFbdCallbacks plays them back on a descriptor. The frame-start slot is held by the
 * caller, not by the instance, so Reset leaves it alone.
 */
#include "umd/vulkan/cmdbuf/render_pass_instance.h"

#include "umd/desc/cq_format.h"
#include "umd/desc/payload_encoder.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/command_list_pool.h"

namespace Core {

namespace {

constexpr uint32_t FRAME_START_JOB_BYTES = 64;
constexpr uint32_t FRAME_START_JOB_ALIGNMENT = 64;
constexpr DevMemTypes FRAME_START_JOB_MEMORY_TYPE = 31;
constexpr uint64_t VIEW_MAP_BUCKETS = 10;

}  // namespace

RenderPassInstance::RenderPassInstance(HostMemAllocator& allocator)
    : m_fbdCallbacks(allocator), m_imageViews(allocator), m_resolveViews(allocator)
{
}

ErrorCode RenderPassInstance::Init()
{
    // The second map is not set up when the first one fails, so after an error neither map should
    // be relied on.
    if (!m_imageViews.Init(VIEW_MAP_BUCKETS) || !m_resolveViews.Init(VIEW_MAP_BUCKETS)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return EC_SUCCESS;
}

void RenderPassInstance::Reset(HostMemAllocator&)
{
    m_fbdCallbacks.Clear();
    m_imageViews.Clear();
    m_resolveViews.Clear();
    m_renderingHandle = {};
    m_frameStartJob = 0;
    m_subpassCount = 0;
    m_needPatchRenderingHandle = false;
}

ErrorCode RenderPassInstance::InitiateFrameStart(CommandListPool&)
{
    // PLACEHOLDER (render passes): the pass's tiling job comes with the
    // render-pass instance.
    return EC_SUCCESS;
}

ErrorCode RenderPassInstance::InitiateFrameStart(CommandListPool& pool, CommandMemAllocator& memory, uint64_t& slot)
{
    // Zero means that no slot has been taken yet. A later call with the same variable skips the
    // allocation and emits the same address again. A failed allocation leaves the slot at zero and
    // returns before the emit, so a null job address does not reach the pool and the next call
    // tries again.
    if (slot == 0) {
        slot = memory.AllocSameVa(FRAME_START_JOB_BYTES, FRAME_START_JOB_ALIGNMENT, FRAME_START_JOB_MEMORY_TYPE);
        if (slot == 0) {
            return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                           "Allocate frame start slot failed.");
        }
    }
    CQ::EmitInternal(pool, Gpu::EMIT_CHANNEL_BINNING, slot, false, "frame start");
    return EC_SUCCESS;
}

ErrorCode RenderPassInstance::PatchFrameStartJit(CommandListPool&, CommandMemAllocator&, const uint64_t& slot)
{
    if (slot == 0 || m_frameStartJob == 0) {
        return EC_SUCCESS;
    }
    // PLACEHOLDER (render passes): no instance owns a frame-start job until
    // the render-pass instance exists, so there is never a copy to record.
    return EC_SUCCESS;
}

ErrorCode RenderPassInstance::PatchRenderingHandle(CommandListPool& pool, CommandMemAllocator& memory,
                                                   const RenderingHandle& saved)
{
    if (saved.words[0] == 0) {
        return EC_SUCCESS;
    }
    return PatchRenderingHandleInternal(pool, memory, saved, m_renderingHandle);
}

ErrorCode RenderPassInstance::PatchRenderingHandleInternal(CommandListPool&, CommandMemAllocator&,
                                                           const RenderingHandle&, const RenderingHandle&)
{
    // PLACEHOLDER (render passes): the copy of the saved handle and the
    // syncs before the resumed work come with suspended and resumed
    // rendering.
    return EC_SUCCESS;
}

ErrorCode RenderPassInstance::RegisterFbdCallback(const FbdCallback& callback)
{
    // The list keeps the raw user pointer, so whatever it points to must outlive the entry, which
    // lasts until Reset.
    return m_fbdCallbacks.PushBack(callback) ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
}

// A failing callback ends the run, but the changes earlier callbacks made to the descriptor
// remain. An empty list gives EC_SUCCESS.
ErrorCode RenderPassInstance::RunFbdCallbacks(GpuFbd* fbd) const
{
    for (uint64_t i = 0; i < m_fbdCallbacks.Size(); ++i) {
        const ErrorCode result = m_fbdCallbacks[i].function(m_fbdCallbacks[i].user, fbd);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

}  // namespace Core
