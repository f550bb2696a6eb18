// The common part of the render-pass instance, written once for whatever
// internal part it is instantiated with: render_pass_instance.cpp
// instantiates it for RenderPassInstanceInternal, and a test may
// instantiate it over an internal part of its own to reach the sequencing
// alone.
#ifndef UMD_VULKAN_RENDERPASS_RENDER_PASS_INSTANCE_COMMON_H
#define UMD_VULKAN_RENDERPASS_RENDER_PASS_INSTANCE_COMMON_H

#include <algorithm>
#include <cstdint>

#include "umd/utils/core/ext_struct.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/renderpass/pixel_local_operation.h"
#include "umd/vulkan/renderpass/prerotation_manager.h"
#include "umd/vulkan/renderpass/render_pass_instance.h"
#include "umd/vulkan/renderpass/yuv_output.h"
#include "umd/vulkan/renderpass/renderpass_constraint.h"
#include "umd/vulkan/resource/framebuffer.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

// Carries one render pass or dynamic rendering from its begin through its subpasses to its end.
// Begin and BeginRendering each run a Prepare that gathers views, clear values, render area and
// frame buffer size, then start the first subpass through the internal part; Next moves to the
// following subpass, and End closes the last one and empties the instance. A dynamic rendering is
// translated into the attachment and subpass lists a render pass object would supply, with a
// single subpass, so Next and End serve both kinds. Attachment number is the shared key: views,
// clear values and dynamic descriptions must stay parallel under it.
KREL_EXT_STRUCT_TYPE(VkDeviceGroupRenderPassBeginInfo, VK_STRUCTURE_TYPE_DEVICE_GROUP_RENDER_PASS_BEGIN_INFO);
// Pairing a struct with its structure type is what lets FindExtStruct<T> pick it off a pNext
// chain; a new extension struct needs such a line before the templates below can look it up.
KREL_EXT_STRUCT_TYPE(VkRenderPassDamageRegionBeginInfo, VK_STRUCTURE_TYPE_RENDER_PASS_DAMAGE_REGION_BEGIN_INFO);
KREL_EXT_STRUCT_TYPE(VkRenderPassAttachmentBeginInfo, VK_STRUCTURE_TYPE_RENDER_PASS_ATTACHMENT_BEGIN_INFO);
// Looked up only for renderings whose API mode is not GLES; a GLES rendering brings its
// shading-rate view directly in SinglePassRenderingInfo.
KREL_EXT_STRUCT_TYPE(VkRenderingFragmentShadingRateAttachmentInfoKHR,
                     VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_SHADING_RATE_ATTACHMENT_INFO_KHR);

namespace RenderPassInstanceDetail {

// The two limits belong together: the largest offset is one less than the largest extent, so
// CheckRenderAreaDynamic can subtract an accepted offset from the extent without wrapping and
// still has at least one pixel left (8192 - 8191 = 1).
inline constexpr uint32_t MAX_RENDER_AREA_EXTENT = 8192;
inline constexpr uint32_t MAX_RENDER_AREA_OFFSET = 8191;
// A slot without an image view has no sample count.
inline constexpr uint32_t SAMPLES_NONE = VK_SAMPLE_COUNT_FLAG_BITS_MAX_ENUM;
// Shading-rate texels that are not a supported square are this size.
inline constexpr uint32_t DEFAULT_SHADING_RATE_TEXEL = 8;

// The first device render area of a device-group begin, when there is one.
inline VkRect2D RenderAreaOf(const void* chain, const VkRect2D& own)
{
    // Only entry 0 of the device areas is used and further entries are ignored. A group struct
    // with a count of zero counts as absent, so the begin's own area applies.
    const auto* group = FindExtStruct<VkDeviceGroupRenderPassBeginInfo>(chain);
    if (group != nullptr && group->deviceRenderAreaCount != 0 && group->pDeviceRenderAreas != nullptr) {
        return group->pDeviceRenderAreas[0];
    }
    return own;
}

// A negative offset is refused (2); an offset past the framebuffer renders
// nothing; the extent is limited to the largest frame buffer.
inline ErrorCode CheckRenderArea(VkRect2D& area, uint32_t width, uint32_t height)
{
    // The sign has to be tested before the casts below: -1 cast to uint32_t becomes 4294967295 and
    // would pass for an offset beyond the framebuffer, giving an empty area instead of an error.
    if (area.offset.x < 0 || area.offset.y < 0) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // An offset equal to the size is already outside: in a framebuffer 1920 wide, x = 1919 is kept
    // and x = 1920 empties the area. This is a success, so the begin carries on with a zero area
    // and only a warning is logged.
    if (static_cast<uint32_t>(area.offset.x) >= width || static_cast<uint32_t>(area.offset.y) >= height) {
        area = VkRect2D{};
        KREL_LOG_WARN(LOG_MODULE_CORE, "Wrong offset and all parameters of renderarea are set to 0.");
        return EC_SUCCESS;
    }
    // Each extent is limited on its own, whatever the offset is; the dynamic variant below
    // subtracts the offset from the limit first.
    area.extent.width = std::min(area.extent.width, MAX_RENDER_AREA_EXTENT);
    area.extent.height = std::min(area.extent.height, MAX_RENDER_AREA_EXTENT);
    return EC_SUCCESS;
}

// A dynamic rendering has no framebuffer: the area is limited to the
// largest frame buffer from its offset on.
inline ErrorCode CheckRenderAreaDynamic(VkRect2D& area)
{
    if (area.offset.x < 0 || area.offset.y < 0) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const uint32_t x = static_cast<uint32_t>(area.offset.x);
    const uint32_t y = static_cast<uint32_t>(area.offset.y);
    if (x > MAX_RENDER_AREA_OFFSET || y > MAX_RENDER_AREA_OFFSET) {
        area = VkRect2D{};
        KREL_LOG_WARN(LOG_MODULE_CORE, "Wrong offset and all parameters of renderarea are set to 0.");
        return EC_SUCCESS;
    }
    // The limit applies to the far edge. With x = 192 and a width of 8192 the width becomes 8000,
    // so the area ends at 8192; with x = 8191 at most one column is left.
    area.extent.width = std::min(area.extent.width, MAX_RENDER_AREA_EXTENT - x);
    area.extent.height = std::min(area.extent.height, MAX_RENDER_AREA_EXTENT - y);
    return EC_SUCCESS;
}

// Whether a pass reads or keeps the attachment's contents, so that its
// view bounds the frame buffer.
inline bool AreContentsUsed(const AttachmentInfo& attachment)
{
    // Each aspect counts only if the format has it. A depth-only format with stencilStoreOp STORE
    // is not held to be used for that reason, while a combined format whose depth is discarded but
    // whose stencil is stored is. For a colour format the stencil operations are not looked at.
    if (FormatQuery::IsDepthStencilFormat(attachment.format)) {
        const bool depth = FormatQuery::HasDepthComponent(attachment.format) &&
                           (attachment.loadOp == ATTACHMENT_LOAD_OP_LOAD ||
                            attachment.storeOp == ATTACHMENT_STORE_OP_STORE);
        const bool stencil = FormatQuery::HasStencilComponent(attachment.format) &&
                             (attachment.stencilLoadOp == ATTACHMENT_LOAD_OP_LOAD ||
                              attachment.stencilStoreOp == ATTACHMENT_STORE_OP_STORE);
        return depth || stencil;
    }
    return attachment.loadOp == ATTACHMENT_LOAD_OP_LOAD || attachment.storeOp == ATTACHMENT_STORE_OP_STORE;
}

// Copies the clear value as four raw 32-bit words, so the bits arrive unchanged whether the
// application wrote floats, integers or a depth and stencil pair. No conversion to the
// attachment's format happens here. The size assertion stops the build if the two unions ever
// differ in size.
inline ClearValue ClearValueOf(const VkClearValue& value)
{
    static_assert(sizeof(ClearValue) == sizeof(VkClearValue));
    ClearValue out;
    out.uint32[0] = value.color.uint32[0];
    out.uint32[1] = value.color.uint32[1];
    out.uint32[2] = value.color.uint32[2];
    out.uint32[3] = value.color.uint32[3];
    return out;
}

}  // namespace RenderPassInstanceDetail

// ---- lifecycle -------------------------------------------------------------------

template <typename Impl>
RenderPassInstanceCommon<Impl>::RenderPassInstanceCommon(HostMemAllocator& allocator)
    : m_allocator(&allocator), m_imageViews(allocator), m_clearValues(allocator), m_damageRects(allocator),
      m_dynamicAttachments(allocator), m_dynamicSubpasses(allocator), m_opaqueRects(allocator)
{
}

template <typename Impl>
ErrorCode RenderPassInstanceCommon<Impl>::Init()
{
    // The superbin's registry is prepared by the recorder that first meets
    // a local group.
    return GetImpl().InitImpl();
}

template <typename Impl>
ErrorCode RenderPassInstanceCommon<Impl>::Begin(const VkRenderPassBeginInfo* info, CommandListPool& pool,
                                                CommandMemAllocator& memory, HostMemAllocator& host)
{
    // Everything that can be refused is checked before the sequencing state is touched. If Prepare
    // fails, m_active and m_subpassIndex keep their earlier values, but members Prepare has
    // already filled are not rolled back.
    const ErrorCode prepared = Prepare(info, pool, memory, host);
    if (prepared != EC_SUCCESS) {
        return prepared;
    }
    m_renderingFlags = 0;
    m_renderingJobIndex = RENDERING_JOB_INDEX_START;
    m_subpassIndex = 0;
    m_colorLoadOpMask = 0;
    m_depthStencilLoadOpMask = 0;
    m_active = true;
    // The first subpass begins with index 0, empty load-operation masks and m_active already set.
    // A failure here is returned with m_active still true, unlike a failure in Prepare.
    return GetImpl().BeginSubpass(pool, memory, host);
}

template <typename Impl>
ErrorCode RenderPassInstanceCommon<Impl>::BeginRendering(const SinglePassRenderingInfo& info, CommandListPool& pool,
                                                         CommandMemAllocator& memory, HostMemAllocator& host,
                                                         const Device& device, const RenderingHandle* handle)
{
    // Selects the Prepare overload for dynamic rendering, which builds the attachment and subpass
    // lists itself. As in Begin, a failure returns before the instance is marked active.
    const ErrorCode prepared = Prepare(info, pool, memory, host, device);
    if (prepared != EC_SUCCESS) {
        return prepared;
    }
    m_renderingFlags = info.flags;
    m_renderingJobIndex = RENDERING_JOB_INDEX_START;
    m_subpassIndex = 0;
    m_colorLoadOpMask = 0;
    m_depthStencilLoadOpMask = 0;
    m_active = true;
    m_framebufferId = info.framebufferId;
    // Without a handle the stored m_suspendHandle is left alone rather than cleared; Reset is
    // where it goes back to its empty value.
    if (handle != nullptr) {
        // The suspended part was recorded by another command buffer: the
        // resumed part reuses its render command areas.
        m_suspendHandle = *handle;
    }
    return GetImpl().BeginSubpass(pool, memory, host);
}

template <typename Impl>
ErrorCode RenderPassInstanceCommon<Impl>::Next(const RenderPassState& state, CommandListPool& pool,
                                               CommandMemAllocator& memory, HostMemAllocator& host,
                                               EmitCallbackInfo& emit)
{
    // The recorded state is unpacked before EndSubpass so that sample count, write-back mask and
    // the other members describe the subpass being ended, not the one before it.
    UnpackRenderPassState(state);
    const ErrorCode ended = GetImpl().EndSubpass(pool, memory, host, emit);
    // The index moves on and the masks are zeroed even when ending the subpass failed, so after an
    // error the instance already points at the next subpass although BeginSubpass was not run for
    // it. BeginSubpass relies on finding the new index in place.
    ++m_subpassIndex;
    m_colorLoadOpMask = 0;
    m_depthStencilLoadOpMask = 0;
    if (ended != EC_SUCCESS) {
        return ended;
    }
    return GetImpl().BeginSubpass(pool, memory, host);
}

template <typename Impl>
ErrorCode RenderPassInstanceCommon<Impl>::End(const RenderPassState& state, CommandListPool& pool,
                                              CommandMemAllocator& memory, HostMemAllocator& host,
                                              EmitCallbackInfo& emit)
{
    UnpackRenderPassState(state);
    // The result is kept instead of returned at once: the suffix and PostEnd have to run even
    // after a failed EndSubpass, or the replaced image views would not be recovered and the
    // instance would stay active. The caller still receives the EndSubpass error.
    const ErrorCode ended = GetImpl().EndSubpass(pool, memory, host, emit);
    GetImpl().EndSubpassSuffix(pool, memory, host);
    PostEnd(pool, memory, host);
    return ended;
}

template <typename Impl>
void RenderPassInstanceCommon<Impl>::PostEnd(CommandListPool& pool, CommandMemAllocator& memory,
                                             HostMemAllocator& host)
{
    // Undoes the ReplaceIrregularImageViews call made in Prepare. It has to come before Empty,
    // which clears m_imageViews. A failure is only logged, so the instance is emptied in either
    // case.
    if (GetImpl().RecoverIrregularImageViews(pool, memory, host) != EC_SUCCESS) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Recover the irregular image views failed in EndRenderpass.");
    }
    Empty();
}

// Returns the instance to the state of having no pass, dropping the per-pass lists. It is narrower
// than Reset: render area, sample count, write-back settings and the suspend and resume handles
// survive it, so they can still be read after End.
template <typename Impl>
void RenderPassInstanceCommon<Impl>::Empty()
{
    m_subpassIndex = NO_SUBPASS;
    m_colorLoadOpMask = 0;
    m_depthStencilLoadOpMask = 0;
    ClearRenderingInfo();
    m_active = false;
    m_imageViews.Clear();
    m_clearValues.Clear();
    m_damageRects.Clear();
    m_workGroupMask = false;
    m_opaqueRects.Clear();
}

// Abandons the current pass through the internal part and then empties the instance. The internal
// part's result is deliberately discarded by the cast, so a caller cannot learn from the return
// value whether that step succeeded.
template <typename Impl>
ErrorCode RenderPassInstanceCommon<Impl>::Retreat(CommandListPool& pool, CommandMemAllocator& memory,
                                                  HostMemAllocator& host, EmitCallback callback, const void* user)
{
    (void)GetImpl().Retreat(pool, memory, host, callback, user);
    Empty();
    return EC_SUCCESS;
}

// Goes further than Empty: it also restores the defaults of values that otherwise outlive a pass,
// such as a full write-back mask, depth-stencil read-back on and empty suspend and resume handles.
// The internal part then destroys its fake image views and cleans up with the given allocator; the
// shared lists are already empty by that time.
template <typename Impl>
void RenderPassInstanceCommon<Impl>::Reset(HostMemAllocator& host)
{
    m_renderingJobIndex = RENDERING_JOB_INDEX_START;
    m_subpassIndex = NO_SUBPASS;
    m_active = false;
    ClearRenderingInfo();
    m_imageViews.Clear();
    m_clearValues.Clear();
    m_renderArea = {};
    m_sampleCount = 0;
    m_hasBinningJobs = false;
    m_colorLoadOpMask = 0;
    m_depthStencilLoadOpMask = 0;
    m_writeBackMask = 0xFFFFFFFF;
    m_depthStencilReadback = true;
    m_damageRects.Clear();
    m_suspendHandle = {};
    m_resumeHandle = {};
    GetImpl().DestroyFakeImageViews(host);
    GetImpl().Cleanup(host);
}

// Dispatches through GetImpl(), so an UnpackRenderPassStateImpl declared by the internal part is
// the one that runs; the version below is the common behaviour.
template <typename Impl>
void RenderPassInstanceCommon<Impl>::UnpackRenderPassState(const RenderPassState& state)
{
    GetImpl().UnpackRenderPassStateImpl(state);
}

template <typename Impl>
void RenderPassInstanceCommon<Impl>::UnpackRenderPassStateImpl(const RenderPassState& state)
{
    m_sampleCount = state.sampleCount;
    m_hasBinningJobs = state.hasBinningJobs;
    // The test is whether any clear value is held, not whether an attachment really uses a clear
    // operation. A render pass begun with clear values takes the else branch, and so does a
    // dynamic rendering with at least one attachment, since it stores one clear value per slot.
    // The recorded mask and read-back flag count only when the list is empty.
    if (m_clearValues.Empty()) {
        m_writeBackMask = state.writeBackMask;
        m_depthStencilReadback = state.depthStencilReadback;
    } else {
        // Cleared attachments are always written back and read back.
        m_writeBackMask = 0xFFFFFFFF;
        m_depthStencilReadback = true;
    }
    m_keepHeapSize = state.keepHeapSize;
    m_forceVulkan = state.forceVulkan;
}

// The dynamic attachment and subpass lists are cleared together with m_renderingInfo, which was
// given them in SetRenderingInfo. Clearing one without the other would leave the two describing
// different passes.
template <typename Impl>
void RenderPassInstanceCommon<Impl>::ClearRenderingInfo()
{
    m_renderingInfo.ClearRenderingInfo();
    m_dynamicAttachments.Clear();
    m_dynamicSubpasses.Clear();
}

// ---- accessors -------------------------------------------------------------------

template <typename Impl>
bool RenderPassInstanceCommon<Impl>::HasRenderingAction() const
{
    // Between passes the index does not name a subpass, so the range has to be checked before the
    // rendering info is asked for one. The answer is then true when the subpass clears or resolves
    // something, which is work to be done even if nothing is drawn in it.
    if (m_subpassIndex >= GetNumSubpasses()) {
        return false;
    }
    const ComputedSubpassInfo computed = m_renderingInfo.GetComputedSubpassInfoInSubpass(m_subpassIndex);
    return m_renderingInfo.HasAttachmentToClearInSubpass(m_subpassIndex) || computed.hasColorResolve != 0 ||
           computed.hasDepthStencilResolve != 0;
}

template <typename Impl>
bool RenderPassInstanceCommon<Impl>::HasSelfDependency() const
{
    return m_subpassIndex < GetNumSubpasses() && m_renderingInfo.HasSelfDependencyInSubpass(m_subpassIndex);
}

template <typename Impl>
uint32_t RenderPassInstanceCommon<Impl>::GetAttachmentSampleCount() const
{
    // Zero means that no subpass is current or that the current one gives no count; GetSampleCount
    // treats both the same way.
    return m_subpassIndex < GetNumSubpasses() ? m_renderingInfo.GetSampleCountInSubpass(m_subpassIndex) : 0;
}

template <typename Impl>
uint32_t RenderPassInstanceCommon<Impl>::GetSampleCount() const
{
    // The attachments decide when they have a count. Otherwise, as in a subpass without
    // attachments, the value last unpacked from the recorded RenderPassState is used. For example,
    // an attachment count of 0 with a recorded count of 4 gives 4. After Reset and before any
    // unpacking the fallback is 0.
    const uint32_t attachments = GetAttachmentSampleCount();
    return attachments != 0 ? attachments : m_sampleCount;
}

template <typename Impl>
bool RenderPassInstanceCommon<Impl>::IsInsideLocalGroup() const
{
    // The range check comes first in this and the two following queries because GetSubpass must
    // not be called with an index outside the list; with no current subpass the answer is false.
    return m_subpassIndex < GetNumSubpasses() &&
           PixelLocalOperation::IsInsideLocalGroup(m_renderingInfo.GetSubpass(m_subpassIndex));
}

template <typename Impl>
bool RenderPassInstanceCommon<Impl>::IsHeadSubpassInLocalGroup() const
{
    return m_subpassIndex < GetNumSubpasses() &&
           PixelLocalOperation::IsHeadSubpassInLocalGroup(m_renderingInfo.GetSubpass(m_subpassIndex));
}

template <typename Impl>
bool RenderPassInstanceCommon<Impl>::IsTailSubpassInLocalGroup() const
{
    return m_subpassIndex < GetNumSubpasses() &&
           PixelLocalOperation::IsTailSubpassInLocalGroup(m_renderingInfo.GetSubpass(m_subpassIndex));
}

template <typename Impl>
bool RenderPassInstanceCommon<Impl>::WorkGroupMaskFeatureEnabled() const
{
    // Needs both the flag, which Empty clears with each finished pass, and a current subpass that
    // has subpass shading. The flag alone therefore says nothing about the subpass being recorded.
    return m_workGroupMask && m_subpassIndex < GetNumSubpasses() &&
           m_renderingInfo.GetSubpass(m_subpassIndex).HasSubpassShading();
}

// ---- preparation of a begin ------------------------------------------------------

template <typename Impl>
ErrorCode RenderPassInstanceCommon<Impl>::Prepare(const VkRenderPassBeginInfo* info, CommandListPool& pool,
                                                  CommandMemAllocator& memory, HostMemAllocator& host)
{
    // A null info yields two null pointers, so the single test below refuses it along with a begin
    // that lacks a render pass or framebuffer. After that test info can be dereferenced freely.
    const RenderPass* renderPass = info != nullptr ? ApiObjectCast<RenderPass*>(info->renderPass) : nullptr;
    const Framebuffer* framebuffer = info != nullptr ? ApiObjectCast<Framebuffer*>(info->framebuffer) : nullptr;
    if (renderPass == nullptr || framebuffer == nullptr) {
        // The command buffer refuses these before; nothing to begin.
        return EC_RESERVED_5;
    }
    SetRenderingInfo(renderPass, framebuffer);
    m_apiMode = ApiMode::VULKAN;

    // The order of these steps matters. The offset must be known not to be negative before the
    // damage-region and prerotation steps take the area, and the edges are computed last so that
    // they follow whatever those steps leave in it.
    VkRect2D area = RenderPassInstanceDetail::RenderAreaOf(info->pNext, info->renderArea);
    ErrorCode result =
        RenderPassInstanceDetail::CheckRenderArea(area, framebuffer->GetWidth(), framebuffer->GetHeight());
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Invalid renderarea in renderpass.");
    }
    result = DamageRegion::ReplaceDamageRenderArea(FindExtStruct<VkRenderPassDamageRegionBeginInfo>(info->pNext),
                                                   framebuffer, area, m_damageRects);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Damage region is failed in BeginRenderpass.");
    }
    PrerotationManager::SetPrerotationRenderArea(area, framebuffer);
    const uint32_t x = static_cast<uint32_t>(area.offset.x);
    const uint32_t y = static_cast<uint32_t>(area.offset.y);
    // Construct takes two corners, not a corner and a size: offset (16, 32) with extent 100x50
    // becomes 16, 32, 116, 82.
    m_renderArea.Construct(x, y, x + area.extent.width, y + area.extent.height);

    // Values are kept in the order given, since Vulkan numbers them by attachment. Holding any at
    // all also matters later: it makes UnpackRenderPassStateImpl force full write-back and
    // read-back.
    if (info->pClearValues != nullptr && info->clearValueCount != 0) {
        m_clearValues.Clear();
        if (!m_clearValues.Reserve(info->clearValueCount)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        for (uint32_t i = 0; i < info->clearValueCount; ++i) {
            if (!m_clearValues.PushBack(RenderPassInstanceDetail::ClearValueOf(info->pClearValues[i]))) {
                return EC_OUT_OF_HOST_MEMORY;
            }
        }
    }
    result = ReserveAttachments(info);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Subpasses refer to attachments by number, so there must be a view for each attachment of the
    // render pass. This also catches an imageless framebuffer begun without views, which
    // ReserveAttachments lets through. More views than attachments are accepted.
    if (m_imageViews.Size() < renderPass->GetAttachments().Size()) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "The size of imageviews is smaller than the size of attahcments.");
    }
    // Runs once m_imageViews is complete and before the YUV check, which therefore judges the
    // views as they will be used. PostEnd makes the matching recovery call.
    result = GetImpl().ReplaceIrregularImageViews(pool, memory, host);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Replace the irregular image views failed in BeginRenderpass.");
    }
    if (!Yuv::FulfillOutputRequirements(m_renderingInfo.GetSubpasses(), m_imageViews)) {
        return LogFail(EC_FEATURE_NOT_PRESENT, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "The YUV output requirements are not fulfilled.");
    }
    return EC_SUCCESS;
}

template <typename Impl>
ErrorCode RenderPassInstanceCommon<Impl>::Prepare(const SinglePassRenderingInfo& info, CommandListPool& pool,
                                                  CommandMemAllocator& memory, HostMemAllocator& host,
                                                  const Device& device)
{
    // Must be set before SetRenderingInfo, because ConstructSubpasses, reached from there, copies
    // m_apiMode into the subpass description.
    m_apiMode = info.apiMode;
    ErrorCode result = SetRenderingInfo(info, host, device);
    if (result != EC_SUCCESS) {
        return result;
    }
    VkRect2D area = RenderPassInstanceDetail::RenderAreaOf(info.pNext, info.renderArea);
    result = RenderPassInstanceDetail::CheckRenderAreaDynamic(area);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Invalid renderarea in rendering.");
    }
    Rect2D damageArea = ToRect2D(area);
    // Damage is measured against the frame buffer size that ConstructFrameBuffer stored during
    // SetRenderingInfo, so that call has to come first. The area goes through Rect2D and back
    // because this overload works on that type, and the converted result replaces the original
    // area.
    result = DamageRegion::ReplaceDamageRenderArea(info.pDamageRegion, m_renderingInfo.GetFrameBufferWidth(),
                                                   m_renderingInfo.GetFrameBufferHeight(), damageArea, m_damageRects);
    area = ToVkRect2D(damageArea);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Damage region is failed in rendering.");
    }
    const uint32_t x = static_cast<uint32_t>(area.offset.x);
    const uint32_t y = static_cast<uint32_t>(area.offset.y);
    m_renderArea.Construct(x, y, x + area.extent.width, y + area.extent.height);
    result = GetImpl().ReplaceIrregularImageViews(pool, memory, host);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Replace the irregular image views failed in BeginRendering.");
    }
    if (!Yuv::FulfillOutputRequirements(m_renderingInfo.GetSubpasses(), m_imageViews)) {
        return LogFail(EC_FEATURE_NOT_PRESENT, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "The YUV output requirements are not fulfilled.");
    }
    return EC_SUCCESS;
}

// Takes attachments and subpasses from the render pass and the size from the framebuffer, then
// shrinks the size to the smallest view whose contents matter. For a 1920x1080 framebuffer with a
// stored 1280x720 colour view the result is 1280x720; if that view were cleared and discarded it
// would stay 1920x1080.
template <typename Impl>
void RenderPassInstanceCommon<Impl>::SetRenderingInfo(const RenderPass* renderPass, const Framebuffer* framebuffer)
{
    m_renderingInfo.SetAttachments(renderPass->GetAttachments());
    m_renderingInfo.SetSubpasses(renderPass->GetSubpasses());
    m_renderingInfo.SetLocalGroupSizeDict(renderPass->GetLocalGroupSizeDict());
    m_renderingInfo.SetDevices(framebuffer->GetDevice());
    uint32_t width = framebuffer->GetWidth();
    uint32_t height = framebuffer->GetHeight();
    const ImageViewVector& views = framebuffer->GetAttachments();
    const AttachmentVector& attachments = renderPass->GetAttachments();
    // A view smaller than the framebuffer bounds what can be loaded or
    // stored; a view only cleared and discarded does not.
    auto bound = [&](uint32_t index) {
        // The index is tested against both lists before either is read, which also filters out
        // references that name no attachment. Visiting an attachment again from another subpass is
        // harmless, as taking the minimum twice changes nothing.
        if (!IsAttachmentIndexValid(index) || index >= views.Size() || index >= attachments.Size() ||
            views[index] == nullptr || !RenderPassInstanceDetail::AreContentsUsed(attachments[index])) {
            return;
        }
        width = std::min(width, views[index]->GetWidth());
        height = std::min(height, views[index]->GetHeight());
    };
    // An imageless framebuffer has no views of its own to measure, so its declared size is used as
    // it is; views supplied at the begin are not consulted here.
    if (!views.Empty()) {
        const SubpassVector& subpasses = renderPass->GetSubpasses();
        for (uint64_t s = 0; s < subpasses.Size(); ++s) {
            const Subpass& subpass = subpasses[s];
            for (uint64_t i = 0; i < subpass.colorAttachments.attachments.Size(); ++i) {
                bound(subpass.colorAttachments.attachments[i]);
            }
            for (uint64_t i = 0; i < subpass.resolveAttachments.attachments.Size(); ++i) {
                bound(subpass.resolveAttachments.attachments[i]);
            }
            bound(subpass.depthStencilAttachment);
            bound(subpass.depthStencilResolveAttachment);
        }
    }
    m_renderingInfo.SetFrameBuffer(width, height, framebuffer->GetNumLayers());
}

template <typename Impl>
ErrorCode RenderPassInstanceCommon<Impl>::ReserveAttachments(const VkRenderPassBeginInfo* info)
{
    const Framebuffer* framebuffer = ApiObjectCast<Framebuffer*>(info->framebuffer);
    const ImageViewVector& views = framebuffer->GetAttachments();
    // The framebuffer's own views take precedence, and a chained attachment list is then not read.
    // The pointers are copied into m_imageViews, so later changes to that list do not touch the
    // framebuffer's.
    if (!views.Empty()) {
        m_imageViews.Clear();
        return m_imageViews.Assign(views.Begin(), views.End()) ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
    }
    // An imageless framebuffer takes its views from the begin.
    const auto* given = FindExtStruct<VkRenderPassAttachmentBeginInfo>(info->pNext);
    // Missing views are not an error at this point: a render pass without attachments needs none.
    // Prepare compares the counts afterwards and refuses the begin if views are lacking.
    if (given == nullptr || given->attachmentCount == 0 || given->pAttachments == nullptr) {
        return EC_SUCCESS;
    }
    m_imageViews.Clear();
    for (uint32_t i = 0; i < given->attachmentCount; ++i) {
        // A render pass, unlike a dynamic rendering, renders every
        // attachment through its view: a view of none is refused as the
        // framebuffer refuses one.
        ImageView* view = ApiObjectCast<ImageView*>(given->pAttachments[i]);
        if (view == nullptr) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "Imageview(%u) of the attachment begin info is nullptr in renderpass.", i);
        }
        if (!m_imageViews.PushBack(view)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    return EC_SUCCESS;
}

// ---- dynamic rendering -----------------------------------------------------------

template <typename Impl>
ErrorCode RenderPassInstanceCommon<Impl>::SetRenderingInfo(const SinglePassRenderingInfo& info,
                                                           HostMemAllocator& host, const Device& device)
{
    // The lists have to be completely built before they are passed to m_renderingInfo. The frame
    // buffer size is not set here, because InitializeDynamic has already stored it there.
    const ErrorCode result = InitializeDynamic(info, host);
    if (result != EC_SUCCESS) {
        return result;
    }
    m_renderingInfo.SetAttachments(m_dynamicAttachments);
    m_renderingInfo.SetSubpasses(m_dynamicSubpasses);
    m_renderingInfo.SetDevices(device);
    return EC_SUCCESS;
}

// Builds the attachment list and the single subpass from the rendering info. Slots are handed out
// in order, each colour attachment first, followed by its resolve target if it gets one, and
// depth-stencil last. Any failure returns at once and leaves partly filled lists, which is why the
// next call starts by clearing them.
template <typename Impl>
ErrorCode RenderPassInstanceCommon<Impl>::InitializeDynamic(const SinglePassRenderingInfo& info,
                                                            HostMemAllocator& host)
{
    const bool hasDepth = info.pDepthAttachment != nullptr;
    const bool hasStencil = info.pStencilAttachment != nullptr;
    m_ditheringRequest = info.ditheringRequest;
    // A null array counts as no colour attachments, and a count above MAX_COLOR_REFERENCES is cut
    // down to it. The capacity below allows for the worst case: three colours plus depth-stencil
    // reserve 2 * (3 + 1) = 8 slots.
    const uint32_t colorCount =
        info.pColorAttachments != nullptr ? std::min(info.colorAttachmentCount, MAX_COLOR_REFERENCES) : 0;
    // Every attachment may need a second slot for its resolve target.
    const uint64_t capacity = 2ULL * (colorCount + ((hasDepth || hasStencil) ? 1 : 0));
    // Slots are numbered from 0 whatever a failed begin left behind.
    m_dynamicAttachments.Clear();
    m_dynamicSubpasses.Clear();
    m_imageViews.Clear();
    m_clearValues.Clear();
    if (!m_dynamicAttachments.Reserve(capacity) || !m_imageViews.Reserve(capacity) ||
        !m_clearValues.Reserve(capacity)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // First and last uses are tracked per view. A multiview rendering gets room for every possible
    // view, not just those set in the mask, so a view number can index the list directly.
    const uint32_t viewSlots = info.viewMask != 0 ? MAX_VIEWS : 1;

    // One flag covers all colours because the resolve references must run parallel to the colour
    // references. If only the first of two non-GLES colours resolves, the slots are 0 for the
    // first, 1 for its target, 2 for the second and 3 for an unused target; colorRefs names 0 and
    // 2, resolveRefs names 1 and NO_ATTACHMENT_SLOT.
    bool needsResolve = false;
    for (uint32_t i = 0; i < colorCount; ++i) {
        const RenderingAttachmentInfo& color = info.pColorAttachments[i];
        if (info.apiMode != ApiMode::GLES) {
            needsResolve = needsResolve || (color.imageView != nullptr && color.resolveImageView != nullptr);
        } else {
            // GLES names no resolve view. A resolve is implied when the rendering is multisampled
            // but the image is not: a sample count of 4 on a single-sampled view needs one, while
            // 4 on a view with 4 samples does not.
            needsResolve = needsResolve ||
                           (info.sampleCount > 1 && color.imageView != nullptr && color.imageView->GetSamples() < 2);
        }
    }
    const uint32_t samples = info.sampleCount != 0 ? info.sampleCount : 1;

    // These two lists are gone when this method returns, so the pointers to them in the subpass
    // description are good only during ConstructSubpasses.
    Utils::Vector<AttachmentReference> colorRefs(*m_allocator);
    Utils::Vector<AttachmentReference> resolveRefs(*m_allocator);
    // The number of the next free slot. It must equal the sizes of m_dynamicAttachments,
    // m_imageViews and m_clearValues whenever an attachment has been fully translated; each slot
    // adds one entry to all three.
    uint32_t counter = 0;
    for (uint32_t i = 0; i < colorCount; ++i) {
        const ErrorCode result = TranslateColorAttachment(info.pColorAttachments[i], viewSlots, counter, colorRefs,
                                                          resolveRefs, samples, needsResolve, info.apiMode, host);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    AttachmentReference depthStencilRef = {NO_ATTACHMENT_SLOT, 0};
    uint32_t depthStencilResolve = NO_ATTACHMENT_SLOT;
    if (hasDepth || hasStencil) {
        const ErrorCode result = TranslateDepthStencilAttachment(info.pDepthAttachment, info.pStencilAttachment,
                                                                 viewSlots, counter, depthStencilRef,
                                                                 depthStencilResolve, host);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    ConstructFrameBuffer(info.renderArea, info.layerCount);
    return ConstructSubpasses(info, colorRefs, resolveRefs, depthStencilRef, depthStencilResolve, host);
}

template <typename Impl>
ErrorCode RenderPassInstanceCommon<Impl>::TranslateColorAttachment(
    const RenderingAttachmentInfo& attachment, uint32_t viewSlots, uint32_t& counter,
    Utils::Vector<AttachmentReference>& colorRefs, Utils::Vector<AttachmentReference>& resolveRefs, uint32_t samples,
    bool needsResolve, ApiMode apiMode, HostMemAllocator& host)
{
    (void)host;
    // The slot must exist before SetColorAttachment runs, as that indexes m_dynamicAttachments
    // with the counter.
    if (!m_dynamicAttachments.EmplaceBack(*m_allocator)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode result = SetColorAttachment(attachment, counter, viewSlots, samples, apiMode);
    if (result != EC_SUCCESS) {
        return result;
    }
    // An attachment without a view still takes up a slot and a reference, with NO_ATTACHMENT_SLOT
    // as its number. Dropping it would shift the later colours to lower positions than the shaders
    // write to.
    const AttachmentReference color = {attachment.imageView != nullptr ? counter : NO_ATTACHMENT_SLOT,
                                       attachment.imageLayout};
    if (!colorRefs.PushBack(color) || !m_clearValues.PushBack(attachment.clearValue)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    ++counter;
    if (!needsResolve) {
        return EC_SUCCESS;
    }
    // Colour and resolve share one slot here, so the counter has advanced by one only. The
    // non-GLES path below uses a second slot for the target.
    if (apiMode == ApiMode::GLES) {
        // Rendered multisampled and resolved into its own image.
        return resolveRefs.PushBack(color) ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
    }
    if (!m_dynamicAttachments.EmplaceBack(*m_allocator)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    result = SetResolveColorAttachment(attachment, counter, viewSlots);
    if (result != EC_SUCCESS) {
        return result;
    }
    // The target's slot is filled even when this colour does not resolve, and only the reference
    // says whether it is used. The clear value is stored again merely to keep the lists parallel,
    // since a resolve target is not loaded or cleared.
    const bool resolved = attachment.imageView != nullptr && attachment.resolveImageView != nullptr;
    const AttachmentReference resolve = {resolved ? counter : NO_ATTACHMENT_SLOT, attachment.resolveImageLayout};
    if (!resolveRefs.PushBack(resolve) || !m_clearValues.PushBack(attachment.clearValue)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    ++counter;
    return EC_SUCCESS;
}

namespace RenderPassInstanceDetail {

// The description every slot starts from: nothing loaded or stored for the
// stencil aspect, no sample count until a view gives one, and first and
// last uses still unset in every view.
inline bool StartSlot(AttachmentInfo& slot, uint32_t viewSlots, uint32_t layout)
{
    // Leaves loadOp and storeOp unset: every caller has to assign both after this succeeds.
    slot.flags = 0;
    slot.format = 0;
    slot.samples = SAMPLES_NONE;
    slot.stencilLoadOp = ATTACHMENT_LOAD_OP_DONT_CARE;
    slot.stencilStoreOp = ATTACHMENT_STORE_OP_DONT_CARE;
    slot.depthAspectAbsent = 0;
    slot.stencilAspectAbsent = 0;
    slot.srgbClear = 0;
    // Both layouts are the one the attachment is rendered in, so the description itself asks for
    // no layout change at either end of the rendering.
    slot.initialLayout = layout;
    slot.finalLayout = layout;
    // Either list can fail to get memory; the callers turn false into EC_OUT_OF_HOST_MEMORY.
    return slot.firstUse.Assign(viewSlots, ATTACHMENT_UNUSED) && slot.lastUse.Assign(viewSlots, 0u);
}

}  // namespace RenderPassInstanceDetail

template <typename Impl>
ErrorCode RenderPassInstanceCommon<Impl>::SetColorAttachment(const RenderingAttachmentInfo& attachment, uint32_t slot,
                                                             uint32_t viewSlots, uint32_t samples, ApiMode apiMode)
{
    AttachmentInfo& description = m_dynamicAttachments[slot];
    if (!RenderPassInstanceDetail::StartSlot(description, viewSlots, attachment.imageLayout)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    description.loadOp = attachment.loadOp;
    description.storeOp = attachment.storeOp;
    if (attachment.imageView != nullptr) {
        description.format = attachment.imageView->GetFormat();
        // In GLES the image may have fewer samples than the rendering, so the rendering's count is
        // recorded. With a count of 4 and a single-sampled view the slot says 4; for other modes
        // the view's own count is used. Without a view the slot keeps SAMPLES_NONE and format 0.
        description.samples =
            apiMode == ApiMode::GLES ? samples : attachment.imageView->GetSamples();
        description.srgbClear = attachment.renderTargetFlag;
    }
    // A null view is stored too, because position in m_imageViews is what ties a view to its slot.
    return m_imageViews.PushBack(attachment.imageView) ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
}

template <typename Impl>
ErrorCode RenderPassInstanceCommon<Impl>::SetResolveColorAttachment(const RenderingAttachmentInfo& attachment,
                                                                    uint32_t slot, uint32_t viewSlots)
{
    AttachmentInfo& description = m_dynamicAttachments[slot];
    if (!RenderPassInstanceDetail::StartSlot(description, viewSlots, attachment.resolveImageLayout)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // The resolve overwrites the target, so its old contents need not be loaded, but the result
    // has to be stored or it would be lost.
    description.loadOp = ATTACHMENT_LOAD_OP_DONT_CARE;
    description.storeOp = ATTACHMENT_STORE_OP_STORE;
    if (attachment.resolveImageView != nullptr) {
        description.format = attachment.resolveImageView->GetFormat();
        description.samples = attachment.resolveImageView->GetSamples();
        description.srgbClear = attachment.renderTargetFlag;
    }
    return m_imageViews.PushBack(attachment.resolveImageView) ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
}

// Gives depth and stencil one common slot, plus a second for the resolve target when a resolve
// mode is set. At least one of the two pointers must be non-null, which InitializeDynamic ensures.
// If both are given, view, layout and resolve mode are read from the depth one.
template <typename Impl>
ErrorCode RenderPassInstanceCommon<Impl>::TranslateDepthStencilAttachment(
    const RenderingAttachmentInfo* depth, const RenderingAttachmentInfo* stencil, uint32_t viewSlots,
    uint32_t& counter, AttachmentReference& reference, uint32_t& resolveIndex, HostMemAllocator& host)
{
    (void)host;
    const RenderingAttachmentInfo& a = depth != nullptr ? *depth : *stencil;
    if (!m_dynamicAttachments.EmplaceBack(*m_allocator) || !m_clearValues.PushBack(a.clearValue)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode result = SetDepthStencilAttachment(depth, stencil, counter, viewSlots);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Without a view the slot is still counted, but the reference names none, and
    // ConstructSubpasses then passes no depth-stencil attachment to the subpass.
    reference = {a.imageView != nullptr ? counter : NO_ATTACHMENT_SLOT, a.imageLayout};
    ++counter;
    resolveIndex = NO_ATTACHMENT_SLOT;
    // Mode 0 means no resolve, so no second slot is taken and resolveIndex stays
    // NO_ATTACHMENT_SLOT.
    if (a.resolveMode == 0) {
        return EC_SUCCESS;
    }
    if (!m_dynamicAttachments.EmplaceBack(*m_allocator) || !m_clearValues.PushBack(a.clearValue)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    result = SetResolveDepthStencilAttachment(depth, stencil, counter, viewSlots);
    if (result != EC_SUCCESS) {
        return result;
    }
    resolveIndex = a.imageView != nullptr ? counter : NO_ATTACHMENT_SLOT;
    ++counter;
    return EC_SUCCESS;
}

template <typename Impl>
ErrorCode RenderPassInstanceCommon<Impl>::SetDepthStencilAttachment(const RenderingAttachmentInfo* depth,
                                                                    const RenderingAttachmentInfo* stencil,
                                                                    uint32_t slot, uint32_t viewSlots)
{
    const RenderingAttachmentInfo& a = depth != nullptr ? *depth : *stencil;
    AttachmentInfo& description = m_dynamicAttachments[slot];
    if (!RenderPassInstanceDetail::StartSlot(description, viewSlots, a.imageLayout)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Each aspect takes its operations from its own attachment, and a missing one gets DONT_CARE.
    // The absent flags record that separately, because the format alone cannot: a stencil-only
    // rendering into a combined format has depthAspectAbsent 1 and stencilAspectAbsent 0.
    description.loadOp = depth != nullptr ? depth->loadOp : ATTACHMENT_LOAD_OP_DONT_CARE;
    description.storeOp = depth != nullptr ? depth->storeOp : ATTACHMENT_STORE_OP_DONT_CARE;
    description.stencilLoadOp = stencil != nullptr ? stencil->loadOp : ATTACHMENT_LOAD_OP_DONT_CARE;
    description.stencilStoreOp = stencil != nullptr ? stencil->storeOp : ATTACHMENT_STORE_OP_DONT_CARE;
    description.depthAspectAbsent = depth == nullptr ? 1 : 0;
    description.stencilAspectAbsent = stencil == nullptr ? 1 : 0;
    if (a.imageView != nullptr) {
        description.format = a.imageView->GetFormat();
        description.samples = a.imageView->GetSamples();
    }
    return m_imageViews.PushBack(a.imageView) ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
}

template <typename Impl>
ErrorCode RenderPassInstanceCommon<Impl>::SetResolveDepthStencilAttachment(const RenderingAttachmentInfo* depth,
                                                                           const RenderingAttachmentInfo* stencil,
                                                                           uint32_t slot, uint32_t viewSlots)
{
    const RenderingAttachmentInfo& a = depth != nullptr ? *depth : *stencil;
    AttachmentInfo& description = m_dynamicAttachments[slot];
    if (!RenderPassInstanceDetail::StartSlot(description, viewSlots, a.resolveImageLayout)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Both aspects are marked as stored whether or not both were given; the absent flags below
    // tell which of them is really part of the rendering.
    description.loadOp = ATTACHMENT_LOAD_OP_DONT_CARE;
    description.storeOp = ATTACHMENT_STORE_OP_STORE;
    description.stencilLoadOp = ATTACHMENT_LOAD_OP_DONT_CARE;
    description.stencilStoreOp = ATTACHMENT_STORE_OP_STORE;
    description.depthAspectAbsent = depth == nullptr ? 1 : 0;
    description.stencilAspectAbsent = stencil == nullptr ? 1 : 0;
    if (a.resolveImageView != nullptr) {
        description.format = a.resolveImageView->GetFormat();
        description.samples = a.resolveImageView->GetSamples();
    }
    return m_imageViews.PushBack(a.resolveImageView) ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
}

template <typename Impl>
void RenderPassInstanceCommon<Impl>::ConstructFrameBuffer(const VkRect2D& renderArea, uint32_t layers)
{
    // From the rendering's own area, before any check or device-group area.
    // An extent past the 32-bit range saturates: a wrapped sum would give a
    // frame buffer smaller than the area rendered into it.
    auto end = [](int32_t offset, uint32_t extent) {
        // Adding in 64 bits keeps the carry: offset 100 and extent 1820 give 1920, while offset 16
        // and extent UINT32_MAX give UINT32_MAX where a 32-bit sum would wrap to 15. A negative
        // offset turns into a huge value here, but Prepare refuses it afterwards in
        // CheckRenderAreaDynamic.
        const uint64_t sum = static_cast<uint64_t>(static_cast<uint32_t>(offset)) + extent;
        return static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
    };
    m_renderingInfo.SetFrameBuffer(end(renderArea.offset.x, renderArea.extent.width),
                                   end(renderArea.offset.y, renderArea.extent.height), layers);
}

// Describes the whole rendering as subpass 0, the only one a dynamic rendering has, and attaches a
// shading-rate view if one is given. It needs every attachment slot translated beforehand, because
// the subpass is initialised against m_dynamicAttachments.
template <typename Impl>
ErrorCode RenderPassInstanceCommon<Impl>::ConstructSubpasses(const SinglePassRenderingInfo& info,
                                                             const Utils::Vector<AttachmentReference>& colorRefs,
                                                             const Utils::Vector<AttachmentReference>& resolveRefs,
                                                             const AttachmentReference& depthStencilRef,
                                                             uint32_t depthStencilResolve, HostMemAllocator& host)
{
    (void)host;
    if (!m_dynamicSubpasses.Reserve(1) || !m_dynamicSubpasses.EmplaceBack(*m_allocator)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    SubpassDescription description = {};
    description.colorAttachmentCount = static_cast<uint32_t>(colorRefs.Size());
    description.pColorAttachments = colorRefs.Data();
    // A null pointer says that no colour resolves. Otherwise the list has exactly one entry per
    // colour, which matters because the description carries only the colour count.
    description.pResolveAttachments = resolveRefs.Empty() ? nullptr : resolveRefs.Data();
    description.pDepthStencilAttachment =
        depthStencilRef.attachment != NO_ATTACHMENT_SLOT ? &depthStencilRef : nullptr;
    description.apiMode = m_apiMode;
    Subpass& subpass = m_dynamicSubpasses[0];
    const ErrorCode result =
        subpass.Initialize(*m_allocator, description, info.viewMask, depthStencilResolve, m_dynamicAttachments);
    if (result != EC_SUCCESS) {
        return result;
    }
    ImageView* shadingRateView = nullptr;
    uint32_t texelWidth = 0;
    uint32_t texelHeight = 0;
    if (info.apiMode == ApiMode::GLES) {
        if (info.pShadingRateAttachment != nullptr) {
            shadingRateView = info.pShadingRateAttachment->imageView;
            texelWidth = info.pShadingRateAttachment->texelWidth;
            texelHeight = info.pShadingRateAttachment->texelHeight;
        }
    } else {
        // A chained struct with a null view handle is treated as if it were not there, so no
        // shading rate is recorded.
        const auto* chained = FindExtStruct<VkRenderingFragmentShadingRateAttachmentInfoKHR>(info.pNext);
        if (chained != nullptr && chained->imageView != VK_NULL_HANDLE) {
            shadingRateView = ApiObjectCast<ImageView*>(chained->imageView);
            texelWidth = chained->shadingRateAttachmentTexelSize.width;
            texelHeight = chained->shadingRateAttachmentTexelSize.height;
        }
    }
    if (shadingRateView != nullptr) {
        // A texel size is kept only if it is square and supported by the GPU. A size of 16x8 is
        // not square and so becomes 8, and a square size the GPU does not support becomes 8 as
        // well.
        const uint32_t texel = texelWidth == texelHeight && Gpu::IsShadingRateSupportedSize(texelWidth)
                                   ? texelWidth
                                   : RenderPassInstanceDetail::DEFAULT_SHADING_RATE_TEXEL;
        subpass.RecordFragmentShadingRateAttachmentInfo(ShadingRateInfo{0, texel, shadingRateView});
    }
    return EC_SUCCESS;
}

}  // namespace Core

#endif
