/*
 * Carries out the internal part of a render-pass instance, mostly by forwarding to the SubpassWork
 * table together with the stored user pointer. Without a table these calls succeed and record
 * nothing. Separately, irregular colour views are replaced by fakes and later recovered, two steps
 * tied together by the fake and replaced view maps. Frame-buffer descriptor callbacks and the
 * other per-subpass state last until Cleanup.
 */
#include "umd/vulkan/renderpass/render_pass_instance.h"

#include <algorithm>

#include "umd/utils/core/ext_struct.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/renderpass/pixel_local_operation.h"
#include "umd/vulkan/renderpass/render_pass_instance_common.h"
#include "umd/vulkan/renderpass/yuv_output.h"
#include "umd/vulkan/renderpass/renderpass_constraint.h"
#include "umd/vulkan/resource/framebuffer.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

// Generates the common part's members in this translation unit, from the definitions in
// render_pass_instance_common.h. The internal class must be complete at this point, because the
// common part casts itself to it.
template class RenderPassInstanceCommon<RenderPassInstanceInternal>;

// ---- internal part ---------------------------------------------------------------

RenderPassInstanceInternal::RenderPassInstanceInternal(HostMemAllocator& allocator)
    : Common(allocator), m_renderCommandAreas(allocator), m_fbdCallbacks(allocator), m_fakeImageViews(allocator),
      m_replacedImageViews(allocator)
{
}

ErrorCode RenderPassInstanceInternal::InitImpl()
{
    // Every command buffer holds an instance, but only render passes with
    // irregular colour views ever fill the two maps: their buckets come with
    // the first insertion (which reports its own failure), so allocating and
    // freeing buffers costs no bucket arrays.
    return EC_SUCCESS;
}

ErrorCode RenderPassInstanceInternal::BeginSubpass(CommandListPool& pool, CommandMemAllocator& memory,
                                                   HostMemAllocator& host)
{
    if (m_subpassWork != nullptr) {
        return m_subpassWork->beginSubpass(m_subpassUser, *this, pool, memory, host);
    }
    // The flag is cleared here only when there is no table. With one, beginSubpass receives the
    // instance and this function leaves the flag alone.
    m_containsRenderNodeTree = false;
    return EC_SUCCESS;
}

ErrorCode RenderPassInstanceInternal::EndSubpass(CommandListPool& pool, CommandMemAllocator& memory,
                                                 HostMemAllocator& host, EmitCallbackInfo& emit)
{
    if (m_subpassWork != nullptr) {
        return m_subpassWork->endSubpass(m_subpassUser, *this, pool, memory, host, emit);
    }
    // Only the path without a table cleans up here, so that callbacks registered for this subpass
    // do not run for the next one. With a table, the result of endSubpass is returned directly.
    Cleanup(host);
    return EC_SUCCESS;
}

void RenderPassInstanceInternal::EndSubpassSuffix(CommandListPool& pool, CommandMemAllocator& memory,
                                                  HostMemAllocator& host)
{
    if (m_subpassWork != nullptr && m_subpassWork->endSubpassSuffix != nullptr) {
        m_subpassWork->endSubpassSuffix(m_subpassUser, *this, pool, memory, host);
    }
}

ErrorCode RenderPassInstanceInternal::Retreat(CommandListPool& pool, CommandMemAllocator& memory,
                                              HostMemAllocator& host, EmitCallback callback, const void* user)
{
    // Nothing was binned and nothing renders: the tiling job must not run
    // without the heap that only a finished subpass requests.
    if (m_subpassWork != nullptr) {
        // This comes before Cleanup, which runs the table's cleanup hook and so may release state
        // that the hook called here works with.
        m_subpassWork->invalidateTilingJob(m_subpassUser, *this, pool);
    }
    // The callback's result is not passed on, and the function returns EC_SUCCESS on every path.
    if (callback != nullptr) {
        (void)callback(pool, memory, user);
    }
    Cleanup(host);
    // The pass is abandoned, so the fakes are dropped without being copied back.
    DestroyFakeImageViews(host);
    m_active = false;
    return EC_SUCCESS;
}

ErrorCode RenderPassInstanceInternal::ReplaceIrregularImageViews(CommandListPool& pool, CommandMemAllocator& memory,
                                                                 HostMemAllocator& host)
{
    // A lone irregular target renders as it is (it sizes the frame); one
    // among several, or inside a local group, cannot.
    Utils::Vector<uint32_t> candidates(host);
    // Gathers colour attachment indices over the whole pass, not just the current subpass. With
    // colours {0} in a subpass outside a local group and {1, 2} in the next, the candidates are 1
    // and 2. An index used by several such subpasses is listed once for each of them, and unused
    // references are not filtered out.
    const uint32_t count = GetNumSubpasses();
    for (uint32_t s = 0; s < count; ++s) {
        const Subpass& subpass = m_renderingInfo.GetSubpass(s);
        const Utils::Vector<uint32_t>& colors = subpass.colorAttachments.attachments;
        if (colors.Size() <= 1 && !PixelLocalOperation::IsInsideLocalGroup(subpass)) {
            continue;
        }
        for (uint64_t i = 0; i < colors.Size(); ++i) {
            if (!candidates.PushBack(colors[i])) {
                return EC_OUT_OF_HOST_MEMORY;
            }
        }
    }
    if (candidates.Empty()) {
        return EC_SUCCESS;
    }
    // The structure points at the local candidates vector and at members of this instance, so it
    // is valid only for the duration of the call.
    ColorAttachmentImageViewInfo info = {&m_renderArea, &candidates, this, &m_fakeImageViews, &m_replacedImageViews};
    return RenderpassConstraint::ReplaceIrregularImageViews(pool, memory, host, m_renderingInfo.GetDevice(), info);
}

ErrorCode RenderPassInstanceInternal::RecoverIrregularImageViews(CommandListPool& pool, CommandMemAllocator& memory,
                                                                 HostMemAllocator& host)
{
    Utils::Vector<uint32_t> colors(host);
    // The index can be NO_SUBPASS or lie past the last subpass. With three subpasses, index 2
    // gathers colours, while 3 leaves the list empty and the recovery below still runs.
    if (m_subpassIndex < GetNumSubpasses()) {
        const Utils::Vector<uint32_t>& current = m_renderingInfo.GetSubpass(m_subpassIndex).colorAttachments.attachments;
        for (uint64_t i = 0; i < current.Size(); ++i) {
            if (!colors.PushBack(current[i])) {
                // The fakes are destroyed on this early exit too, so no path out of the function
                // keeps them.
                DestroyFakeImageViews(host);
                return EC_OUT_OF_HOST_MEMORY;
            }
        }
    }
    ColorAttachmentImageViewInfo info = {&m_renderArea, &colors, this, &m_fakeImageViews, &m_replacedImageViews};
    const ErrorCode result =
        RenderpassConstraint::RecoverIrregularImageViews(pool, memory, host, m_renderingInfo.GetDevice(), info);
    // This has to follow the recovery, which copies out of the fakes. The result is held in a
    // local so that they are destroyed even when the recovery fails.
    DestroyFakeImageViews(host);
    return result;
}

void RenderPassInstanceInternal::DestroyFakeImageViews(HostMemAllocator& host)
{
    // The view vector goes along with both maps because the fakes take the place of the original
    // views inside it.
    RenderpassConstraint::DestroyFakeImageViews(host, m_imageViews, m_fakeImageViews, m_replacedImageViews);
}

void RenderPassInstanceInternal::RecordPipelineStageSync(CommandListPool& pool, uint32_t srcMask, uint32_t dstMask)
{
    if (m_subpassWork != nullptr && m_subpassWork->pipelineStageSync != nullptr) {
        m_subpassWork->pipelineStageSync(m_subpassUser, pool, srcMask, dstMask);
    }
}

ErrorCode RenderPassInstanceInternal::RecordViewCopy(CommandListPool& pool, CommandMemAllocator& memory,
                                                     HostMemAllocator& host, const Device* device,
                                                     const ImageView& source, const ImageView& destination,
                                                     const Range2D& area)
{
    // Success here can also mean that nothing was copied, because the hook is optional.
    if (m_subpassWork == nullptr || m_subpassWork->copyImageView == nullptr) {
        return EC_SUCCESS;
    }
    // Only the base mip level and base array layer of each view take part. The one area applies to
    // both source and destination.
    const AttachmentCopy copy = {source.GetImage(),
                                 destination.GetImage(),
                                 source.GetBaseMipLevel(),
                                 source.GetBaseArrayLayer(),
                                 destination.GetBaseMipLevel(),
                                 destination.GetBaseArrayLayer(),
                                 area};
    return m_subpassWork->copyImageView(m_subpassUser, pool, memory, host, device, copy);
}

void RenderPassInstanceInternal::Cleanup(HostMemAllocator&)
{
    // A callback has to be registered again after this if it is to run for a later subpass.
    m_fbdCallbacks.Clear();
    m_renderCommandAreas.Clear();
    m_sortedBinArray = 0;
    m_vrEnabled = false;
    if (m_subpassWork != nullptr && m_subpassWork->cleanup != nullptr) {
        // This hook gets only the user pointer, not the instance, so whatever it releases must be
        // reachable from there.
        m_subpassWork->cleanup(m_subpassUser);
    }
}

ErrorCode RenderPassInstanceInternal::InitiateFrameStart(CommandListPool& pool)
{
    if (m_subpassWork == nullptr) {
        return EC_SUCCESS;
    }
    // A table must provide this function, since only the table itself is tested. The same holds
    // for beginSubpass, endSubpass, invalidateTilingJob and patchFrameStartJit.
    return m_subpassWork->initiateFrameStart(m_subpassUser, *this, pool);
}

ErrorCode RenderPassInstanceInternal::PatchFrameStartJit(CommandListPool& pool, CommandMemAllocator& memory,
                                                         const uint64_t& slot)
{
    // A zero slot means that the secondary never reserved one through the InitiateFrameStart
    // overload that takes a slot, so there is nothing to fill.
    if (slot == 0 || m_subpassWork == nullptr) {
        return EC_SUCCESS;
    }
    return m_subpassWork->patchFrameStartJit(m_subpassUser, *this, pool, memory, slot);
}

ErrorCode RenderPassInstanceInternal::PatchRenderingHandle(CommandListPool& pool, CommandMemAllocator& memory,
                                                           const RenderingHandle& saved)
{
    if (saved.area == nullptr) {
        return EC_SUCCESS;
    }
    // The saved areas of the suspended rendering are the source, and this instance's own resume
    // areas are the destination.
    return PatchRenderingHandleInternal(pool, memory, saved, m_resumeHandle);
}

ErrorCode RenderPassInstanceInternal::PatchRenderingHandleInternal(CommandListPool& pool, CommandMemAllocator& memory,
                                                                   const RenderingHandle& source,
                                                                   const RenderingHandle& destination)
{
    // Both handles need an area, since a null area marks an empty handle. The source is tested
    // again because this function is public and can be called without going through
    // PatchRenderingHandle.
    if (source.area == nullptr || destination.area == nullptr || m_subpassWork == nullptr ||
        m_subpassWork->patchRenderingHandle == nullptr) {
        return EC_SUCCESS;
    }
    return m_subpassWork->patchRenderingHandle(m_subpassUser, pool, memory, source, destination);
}

ErrorCode RenderPassInstanceInternal::RegisterFbdCallback(const FbdCallback& callback)
{
    // The user pointer is kept as it is, so what it points to must stay alive for as long as the
    // callback can still be invoked.
    return m_fbdCallbacks.PushBack(callback) ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
}

ErrorCode RenderPassInstanceInternal::InvokeFbdCallbacks(GpuFbd* fbd) const
{
    for (uint64_t i = 0; i < m_fbdCallbacks.Size(); ++i) {
        const ErrorCode result = m_fbdCallbacks[i].function(m_fbdCallbacks[i].user, fbd);
        if (result != EC_SUCCESS) {
            // If the second of three callbacks fails, the third does not run, and whatever the
            // first wrote to the descriptor stays there.
            return result;
        }
    }
    return EC_SUCCESS;
}

}  // namespace Core
