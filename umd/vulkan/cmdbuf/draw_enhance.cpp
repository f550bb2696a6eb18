/*
 * Collects what recording learns about each draw and turns it into settings of the subpass's frame
 * descriptors. Build passes a draw through the optimiser units and then counts it;
 * RegisterFbdCallback rebuilds the config from those counters and from the render-pass instance,
 * and hands the instance a callback. When the instance runs it, ConfigureFbd lets the units write
 * the descriptor and restarts the counters for the next subpass. A secondary's results travel by
 * value, out through GetEnhancedState and into the primary through SecCommandProc.
 */
#include "umd/vulkan/cmdbuf/draw_enhance.h"

#include <type_traits>

#include <vulkan/vulkan_core.h>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/renderpass/render_pass_instance.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

template <typename Impl>
void DrawEnhanceCommon<Impl>::ProcessTransferDstImage(const PipelineBarrierInfo& barrier)
{
    // A barrier without image barriers may leave the array null, so the count is not looked at in
    // that case.
    if (barrier.imageBarriers == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < barrier.imageBarrierCount; ++i) {
        const VkImageMemoryBarrier& b = barrier.imageBarriers[i];
        if (b.newLayout != VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL || b.image == VK_NULL_HANDLE) {
            continue;
        }
        Image* image = ApiObjectCast<Image*>(b.image);
        // Only an image that InitReuseBufferHandle marked as used can have a coarse-Z buffer to
        // distrust. The transfer may replace the depth contents, so a later LOAD pass must not
        // take the old buffer as matching them.
        if (image != nullptr && image->GetEnhanceInfo<bool>(ENHANCE_FLAG_CZ_BUFFER_USED, 0, 0)) {
            image->SetEnhanceInfo<bool>(ENHANCE_FLAG_CZ_BUFFER_REUSABLE, false);
        }
    }
}

// Returns the units and counters to their empty state for a new recording, but keeps
// m_stateBundleMode. Dropping the pool pointer and the pending flag turns a callback that still
// runs afterwards into a no-op in ConfigureFbd.
template <typename Impl>
void DrawEnhanceCommon<Impl>::Reset()
{
    m_coarseZ.ResetCzState();
    m_coarseZ.ResetCzBufferMap();
    m_drawDiscard.ResetDzState();
    m_partialClear.Reset();
    m_ldStOp.Reset();
    m_overDraw.ResetOverDrawState();
    m_visibilityBuffer.ResetState();
    m_binInfo = {};
    m_lastCzMask = 0;
    m_configInfo = {};
    m_fbdMemory = nullptr;
    m_fbdPool = nullptr;
    m_fbdPending = false;
}

// Folds an executed secondary into this command buffer as if its draws had been recorded here, so
// counts add up and lastCount becomes the secondary's.
template <typename Impl>
void DrawEnhanceCommon<Impl>::SecCommandProc(StateBundle*, const EnhancedState& s, CommandMemAllocator*)
{
    m_coarseZ.MergeCommandBuffer(s.coarseZ);
    m_drawDiscard.MergeCommandBuffer(s.drawDiscard);
    m_overDraw.MergeCommandBuffer(s.overDraw);
    m_partialClear.MergeCommandBuffer(s.partialClear);
    m_binInfo.drawCount += s.binInfo.drawCount;
    m_binInfo.lastInstanceCount += s.binInfo.lastInstanceCount;
    m_binInfo.lastCount = s.binInfo.lastCount;
    m_visibilityBuffer.MergeCommandBuffer(s.visibilityBuffer);
    // The limit is tested before the addition: a total equal to the limit still takes one more
    // count, and only a total above it stays frozen.
    if (m_binInfo.totalCount <= BIN_COUNT_LIMIT) {
        m_binInfo.totalCount += s.binInfo.totalCount;
    }
    m_binInfo.anyIndirect |= s.binInfo.anyIndirect;
    m_ldStOp.Update(s.ldStOp);
}

template <typename Impl>
EnhancedState DrawEnhanceCommon<Impl>::GetEnhancedState() const
{
    // The values fill EnhancedState by position, so their order must follow its fields; nullptr is
    // the reserved one.
    return {m_coarseZ.GetCzState(),
            m_drawDiscard.GetDzState(),
            m_overDraw.GetOverDrawState(),
            m_visibilityBuffer.GetVbState(),
            m_ldStOp.GetLdStOpInfo(),
            m_binInfo,
            nullptr,
            m_stateBundleMode,
            m_partialClear.GetPartialClearInfo()};
}

template <typename Impl>
void DrawEnhanceCommon<Impl>::Build(const DrawEnhanceBuildInfo& info)
{
    // Coarse-Z goes first because draw discard is built from the test and update enables that this
    // draw leaves in the coarse-Z state.
    m_coarseZ.PerJudgeOpForStateBundle(info.preJudged, info.perDraw);
    m_coarseZ.BuildPerDrawCz(info.preJudged, info.perDraw);
    const bool test = m_coarseZ.CzStateGetBczTestEnable();
    const bool update = m_coarseZ.CzStateGetBczUpdateEnable();
    const bool eligible = info.preJudged.drawDiscardEligible != 0;
    m_drawDiscard.BuildPerDrawDz(test, update, eligible);
    m_overDraw.BuildPerDraw();
    m_visibilityBuffer.BuildPerDraw();
    AssignBinInfo(info);
}

// Counts one draw; DrawCallMergeProc also calls it for the repeats of a draw. A direct draw of 36
// vertices and 2 instances sets the last counts to 36 and 2 and adds 36 to the total, not 72.
template <typename Impl>
void DrawEnhanceCommon<Impl>::AssignBinInfo(const DrawEnhanceBuildInfo& info)
{
    m_binInfo.lastCount = info.count;
    // The instance count of an indirect draw lies in a buffer and is unknown while recording, so 0
    // is stored.
    m_binInfo.lastInstanceCount = info.indirect ? 0 : info.instanceCount;
    if (m_binInfo.totalCount <= BIN_COUNT_LIMIT) {
        m_binInfo.totalCount += info.count;
    }
    ++m_binInfo.drawCount;
    m_binInfo.anyIndirect |= info.indirect ? 1 : 0;
}

template <typename Impl>
void DrawEnhanceCommon<Impl>::InitReuseBufferHandle(const RenderPassInstance& instance)
{
    const uint32_t s = instance.GetSubpassIndex();
    const RenderingInfo& rendering = instance.GetRenderingInfo();
    m_configInfo.maxColorBpp = rendering.GetMaxColorBppInSubpass(s);
    const uint32_t a = rendering.GetDepthStencilAttachmentInSubpass(s);
    const ImageViewVector& views = instance.GetImageViews();
    // Without a usable depth attachment the image and reuse handle keep the defaults that
    // RegisterFbdCallback has just set; the colour size above is already stored.
    if (!IsAttachmentIndexValid(a) || a >= views.Size() || views[a] == nullptr) {
        return;
    }
    ImageView* view = views[a];
    m_configInfo.depthImage = const_cast<Image*>(view->GetImage());
    const uint32_t loadOp = rendering.GetAttachmentDescription(a).loadOp;
    // Loaded contents qualify only in subpass 0 and only while the reusable flag stands, whereas a
    // clear qualifies in whichever subpass has the attachment. Other load operations leave the
    // handle at its default.
    if (s == 0 && loadOp == VK_ATTACHMENT_LOAD_OP_LOAD &&
        view->GetEnhanceInfo<bool>(ENHANCE_FLAG_CZ_BUFFER_REUSABLE)) {
        m_configInfo.reuseHandle = CZ_REUSE_LOADED;
    } else if (loadOp == VK_ATTACHMENT_LOAD_OP_CLEAR) {
        m_configInfo.reuseHandle = CZ_REUSE_CLEARED;
    }
    // This mark is what lets ProcessTransferDstImage find the image later and withdraw its
    // reusable flag.
    view->SetEnhanceInfo<bool>(ENHANCE_FLAG_CZ_BUFFER_USED, true);
}

template <typename Impl>
template <typename Encoder>
ErrorCode DrawEnhanceCommon<Impl>::RegisterFbdCallback(Encoder&, CommandMemAllocator* memory, CommandListPool& pool,
                                                       RenderPassInstance& instance, StateBundle&)
{
    // Must come before InitReuseBufferHandle, which fills only some fields and relies on the rest
    // being at their defaults.
    m_configInfo = {};
    m_configInfo.stateBundleMode = m_stateBundleMode ? 1 : 0;
    m_configInfo.insideLocalGroup = instance.IsInsideLocalGroup() ? 1 : 0;
    m_configInfo.headSubpass = instance.IsHeadSubpassInLocalGroup() ? 1 : 0;
    m_configInfo.tailSubpass = instance.IsTailSubpassInLocalGroup() ? 1 : 0;
    m_configInfo.resumeOrSuspend = instance.GetResumeOrSuspend() ? 1 : 0;
    m_configInfo.binInfo = m_binInfo;
    InitReuseBufferHandle(instance);
    const RenderingInfo& rendering = instance.GetRenderingInfo();
    m_visibilityBuffer.CreateDummyRenderArea(memory, rendering.GetNumColorAttachmentsInSubpass(instance.GetSubpassIndex()),
                                             m_configInfo.resumeOrSuspend != 0);
    m_fbdMemory = memory;
    m_fbdPool = &pool;
    // The instance keeps the registrations of all its subpasses and runs
    // each on every frame descriptor: only the first run after a
    // registration configures.
    m_fbdPending = true;
    // The registration carries a raw pointer to this object, so the object must stay alive at the
    // same address for as long as the instance may run its callbacks.
    const ErrorCode result = instance.RegisterFbdCallback({&DrawEnhanceCommon::FbdCallback, this});
    if (result != EC_SUCCESS) {
        // Nothing will configure this subpass's frame descriptors; a later
        // subpass's registration must not take its place.
        m_fbdPending = false;
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "draw enhancement cannot register its frame-descriptor callback");
    }
    return EC_SUCCESS;
}

template <typename Impl>
ErrorCode DrawEnhanceCommon<Impl>::FbdCallback(void* user, GpuFbd* fbd)
{
    return static_cast<DrawEnhanceCommon*>(user)->ConfigureFbd(fbd);
}

template <typename Impl>
ErrorCode DrawEnhanceCommon<Impl>::ConfigureFbd(GpuFbd* fbd)
{
    // Repeated runs of older registrations end here with success, so they do not stop the
    // instance's other callbacks.
    if (!m_fbdPending || m_fbdPool == nullptr) {
        return EC_SUCCESS;
    }
    // Cleared before the units run, so a failed attempt is not repeated on the next frame
    // descriptor.
    m_fbdPending = false;
    CommandListPool& pool = *m_fbdPool;
    // The units work on the same descriptor in a fixed order, and the first error skips those that
    // remain. On failure the bin counters and load/store information are left as they were.
    ErrorCode result = m_coarseZ.BuildAndSetCzBuffer(m_fbdMemory, pool, fbd, m_configInfo, m_binInfo);
    if (result == EC_SUCCESS) {
        result = m_drawDiscard.BuildAndSetDzBuffer(m_fbdMemory, pool, fbd, m_configInfo);
    }
    if (result == EC_SUCCESS) {
        result = m_visibilityBuffer.CheckAndConfigFbd(m_fbdMemory, fbd, m_configInfo, m_binInfo);
    }
    if (result == EC_SUCCESS) {
        result = OneBinInternal::CheckAndConfigFbd(fbd, m_configInfo, m_binInfo);
    }
    if (result == EC_SUCCESS) {
        result = m_partialClear.CheckAndConfigFbd(fbd);
    }
    if (result == EC_SUCCESS) {
        result = m_overDraw.BuildAndSetOverDrawBuffer(m_fbdMemory, pool, fbd, m_configInfo);
    }
    if (result != EC_SUCCESS) {
        return result;
    }
    if (m_fbdMemory != nullptr) {
        (void)GetImpl().FlushCache(*m_fbdMemory, pool);
    }
    // This also zeroes the last coarse-Z mask, so the next draw with a nonzero mask encodes its
    // enable bits again.
    ResetBinInfo();
    m_ldStOp.Reset();
    return EC_SUCCESS;
}

template <typename Impl>
void DrawEnhanceCommon<Impl>::HandlePreEmitJobs(CommandListPool& firstPool, CommandListPool& secondPool,
                                                CommandMemAllocator& memory, GpuTjd* tiler, HandlePreEmitInfo info,
                                                uint64_t& result)
{
    m_visibilityBuffer.ConfigBinningJob(secondPool, memory, tiler, info);
    m_binSort.CheckAndConfig(firstPool, memory, tiler, info, result);
}

// Gathers the answer in 64 bits and converts it at the end; a flag without a case, such as
// DRAW_ENHANCE_BIN_SORT, yields 0 or false.
template <typename Impl>
template <typename T>
T DrawEnhanceCommon<Impl>::GetEnhanceInfo(uint32_t flag) const
{
    uint64_t value = 0;
    switch (flag) {
        case DRAW_ENHANCE_WRITE_BACK_MASK:
            value = m_ldStOp.GetWriteBackMask();
            break;
        case DRAW_ENHANCE_DEPTH_STENCIL_READ_BACK:
            value = m_ldStOp.GetDepthStencilReadBackEnable() ? 1 : 0;
            break;
        case DRAW_ENHANCE_STATE_BUNDLE_MODE:
            value = m_stateBundleMode ? 1 : 0;
            break;
        case DRAW_ENHANCE_DUMMY_FRAME_BUFFER:
            value = m_visibilityBuffer.GetDummyFrameBufferAddr();
            break;
        default:
            break;
    }
    if constexpr (std::is_same_v<T, bool>) {
        return value != 0;
    } else {
        // The unsigned int form keeps the low 32 bits only: 0x100000000 becomes 0, while the bool
        // form gives true. Ask for the dummy frame buffer address with a 64-bit type.
        return static_cast<T>(value);
    }
}

// Instantiating the class does not instantiate its member templates, so each encoder or result
// type in use needs its own line below, or callers in other sources fail to link.
template class DrawEnhanceCommon<DrawEnhanceInternal>;
template ErrorCode DrawEnhanceCommon<DrawEnhanceInternal>::RegisterFbdCallback<PayloadEncoder<1, CommandListPool>>(
    PayloadEncoder<1, CommandListPool>&, CommandMemAllocator*, CommandListPool&, RenderPassInstance&, StateBundle&);
template bool DrawEnhanceCommon<DrawEnhanceInternal>::GetEnhanceInfo<bool>(uint32_t) const;
template unsigned int DrawEnhanceCommon<DrawEnhanceInternal>::GetEnhanceInfo<unsigned int>(uint32_t) const;
template unsigned long DrawEnhanceCommon<DrawEnhanceInternal>::GetEnhanceInfo<unsigned long>(uint32_t) const;

}  // namespace Core
