#include "umd/vulkan/renderpass/render_pass_instance.h"

#include <algorithm>

#include "umd/utils/core/ext_struct.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/renderpass/pixel_local_operation.h"
#include "umd/vulkan/renderpass/render_pass_instance_placeholders.h"
#include "umd/vulkan/resource/framebuffer.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

#include "umd/vulkan/renderpass/render_pass_instance_common.inc"

template class RenderPassInstanceCommon<RenderPassInstanceInternal>;

namespace {

constexpr uint64_t FAKE_VIEW_MAP_BUCKETS = 10;

}  // namespace

// ---- internal part ---------------------------------------------------------------

RenderPassInstanceInternal::RenderPassInstanceInternal(HostMemAllocator& allocator)
    : Common(allocator), m_renderCommandAreas(allocator), m_fbdCallbacks(allocator), m_fakeImageViews(allocator),
      m_fakeResolveViews(allocator)
{
}

ErrorCode RenderPassInstanceInternal::InitImpl()
{
    if (!m_fakeImageViews.Init(FAKE_VIEW_MAP_BUCKETS) || !m_fakeResolveViews.Init(FAKE_VIEW_MAP_BUCKETS)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return EC_SUCCESS;
}

ErrorCode RenderPassInstanceInternal::BeginSubpass(CommandListPool&, CommandMemAllocator&, HostMemAllocator&)
{
    // PLACEHOLDER (subpass begin): the binning list, render command areas,
    // tiler heap and tiling job of the subpass.  The subpass state a new
    // subpass starts from is all there is to set.
    m_containsRenderNodeTree = false;
    return EC_SUCCESS;
}

ErrorCode RenderPassInstanceInternal::EndSubpass(CommandListPool&, CommandMemAllocator&, HostMemAllocator& host,
                                                 EmitCallbackInfo&)
{
    // PLACEHOLDER (subpass end): the rendering list and its jobs, the
    // callbacks around them and the subpass's finalisation.  What the
    // subpass kept is released as the end of a subpass releases it.
    Cleanup(host);
    return EC_SUCCESS;
}

void RenderPassInstanceInternal::EndSubpassSuffix(CommandListPool&, CommandMemAllocator&, HostMemAllocator&)
{
    // PLACEHOLDER (result dump): the dump is switched off by default, so
    // an ended pass copies nothing.
}

ErrorCode RenderPassInstanceInternal::Retreat(CommandListPool& pool, CommandMemAllocator& memory,
                                              HostMemAllocator& host, EmitCallback callback, const void* user)
{
    // PLACEHOLDER (suspended and resumed rendering): no tiling job exists
    // to invalidate yet; the callback still runs in the place of the
    // rendering jobs.
    if (callback != nullptr) {
        (void)callback(pool, memory, user);
    }
    Cleanup(host);
    DestroyFakeImageViews(host);
    m_active = false;
    return EC_SUCCESS;
}

ErrorCode RenderPassInstanceInternal::ReplaceIrregularImageViews(CommandListPool&, CommandMemAllocator&,
                                                                 HostMemAllocator&)
{
    // PLACEHOLDER (irregular image views): no view is substituted.
    return EC_SUCCESS;
}

ErrorCode RenderPassInstanceInternal::RecoverIrregularImageViews(CommandListPool&, CommandMemAllocator&,
                                                                 HostMemAllocator&)
{
    // PLACEHOLDER (irregular image views): nothing was substituted.
    return EC_SUCCESS;
}

void RenderPassInstanceInternal::DestroyFakeImageViews(HostMemAllocator&)
{
    m_fakeImageViews.Clear();
    m_fakeResolveViews.Clear();
}

void RenderPassInstanceInternal::Cleanup(HostMemAllocator&)
{
    m_fbdCallbacks.Clear();
    m_renderCommandAreas.Clear();
    m_sortedBinArray = 0;
    m_vrEnabled = false;
}

ErrorCode RenderPassInstanceInternal::InitiateFrameStart(CommandListPool&)
{
    // PLACEHOLDER (tiler job and frame start): the pass's frame-start job
    // comes with the tiling job of a subpass.
    return EC_SUCCESS;
}

ErrorCode RenderPassInstanceInternal::PatchFrameStartJit(CommandListPool&, CommandMemAllocator&,
                                                         const uint64_t& slot)
{
    if (slot == 0 || m_frameStartJob == 0) {
        return EC_SUCCESS;
    }
    // PLACEHOLDER (tiler job and frame start): no pass owns a frame-start
    // job yet, so there is never a copy to record.
    return EC_SUCCESS;
}

ErrorCode RenderPassInstanceInternal::PatchRenderingHandle(CommandListPool&, CommandMemAllocator&,
                                                           const RenderingHandle& saved)
{
    if (saved.area == nullptr) {
        return EC_SUCCESS;
    }
    // PLACEHOLDER (suspended and resumed rendering): the copy of the saved
    // areas and the syncs before the resumed work.
    return EC_SUCCESS;
}

ErrorCode RenderPassInstanceInternal::RegisterFbdCallback(const FbdCallback& callback)
{
    return m_fbdCallbacks.PushBack(callback) ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
}

ErrorCode RenderPassInstanceInternal::InvokeFbdCallbacks(GpuFbd* fbd) const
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
