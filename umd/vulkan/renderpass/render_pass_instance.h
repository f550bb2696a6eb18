// The render-pass instance: the recording state of the one render pass or
// dynamic rendering a command buffer records at a time.  Every command
// buffer owns one, reuses it for every pass and resets it with itself.
//
// One object seen through three classes, none with virtual functions: the
// front (RenderPassInstance) other subsystems hold, the common part
// (RenderPassInstanceCommon) with the instance state, its preparation and
// the sequencing of begin, next subpass and end, and the internal part
// (RenderPassInstanceInternal) that turns each subpass into GPU work.
//
// A subpass's GPU work (its binning and rendering lists, jobs and
// descriptors) is written through the command-list pool, which belongs to
// command-buffer recording above this folder: the command buffer hands its
// instance a SubpassWork table whose functions do that work.  An instance
// without one (driven by a test for its begin checks alone) records no GPU
// work for its subpasses.
#ifndef UMD_VULKAN_RENDERPASS_RENDER_PASS_INSTANCE_H
#define UMD_VULKAN_RENDERPASS_RENDER_PASS_INSTANCE_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/desc/payload_encoder.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/unordered_map.h"
#include "umd/utils/containers/vector.h"
#include "umd/utils/core/clear_rect.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/renderpass/damage_region.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/renderpass/render_target_state.h"
#include "umd/vulkan/renderpass/rendering_info.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_enhance.h"

struct GpuFbd;

namespace Core {

class CommandListPool;
class Device;
class Framebuffer;
class ImageView;
class RenderPass;


class Image;

// One colour-aspect copy between two images over an area.
struct AttachmentCopy {
    const Image* source;
    const Image* destination;
    uint32_t sourceMip;
    uint32_t sourceLayer;
    uint32_t destinationMip;
    uint32_t destinationLayer;
    Range2D area;
};

// The render command areas a suspending rendering leaves for the part that
// resumes it: the first slice's area, the bytes from one slice's area to
// the next, and the number of slices.  Empty while the area is null.
struct RenderingHandle {
    CommandAreaRender* area;
    uint32_t stride;
    uint32_t count;
};

// Run on every frame-buffer descriptor the instance configures.
struct FbdCallback {
    ErrorCode (*function)(void* user, GpuFbd* fbd);
    void* user;
};

// What the command buffer hands over at every subpass end.
struct RenderPassState {
    uint32_t sampleCount;
    bool hasBinningJobs;
    uint32_t writeBackMask;
    bool depthStencilReadback;
    bool keepHeapSize;
    bool forceVulkan;
};

using EmitCallback = VkResult (*)(CommandListPool& pool, CommandMemAllocator& memory, const void* user);

struct ExtraEmitInfo {
    CommandListPool* amendingPool;
    CommandListPool* deferringPool;
    CommandListPool* postEmitPool;
    bool binSort;
    uint64_t dummyFrameBuffer;
};

// The callbacks a subpass end runs around its rendering jobs.
struct EmitCallbackInfo {
    EmitCallback preEmit;
    EmitCallback postEmit;
    const void* user;
    ExtraEmitInfo* extra;
};

using ClearValueVector = Utils::Vector<ClearValue>;

class RenderPassInstanceInternal;

// The subpass work of command-buffer recording, called with its user
// pointer: begin and end of a subpass, the frame-start job and its copy
// into a secondary's slot, and the release of the state a subpass keeps.
struct SubpassWork {
    ErrorCode (*beginSubpass)(void* user, RenderPassInstanceInternal& instance, CommandListPool& pool,
                              CommandMemAllocator& memory, HostMemAllocator& host);
    ErrorCode (*endSubpass)(void* user, RenderPassInstanceInternal& instance, CommandListPool& pool,
                            CommandMemAllocator& memory, HostMemAllocator& host, EmitCallbackInfo& emit);
    // An abandoned subpass's tiling job becomes a null job.
    void (*invalidateTilingJob)(void* user, RenderPassInstanceInternal& instance, CommandListPool& pool);
    ErrorCode (*initiateFrameStart)(void* user, RenderPassInstanceInternal& instance, CommandListPool& pool);
    ErrorCode (*patchFrameStartJit)(void* user, RenderPassInstanceInternal& instance, CommandListPool& pool,
                                    CommandMemAllocator& memory, uint64_t slot);
    void (*cleanup)(void* user);
    void* user;
    // A barrier between sync channels (source and destination masks), and
    // a copy of one view into another over an area; both may be null.
    void (*pipelineStageSync)(void* user, CommandListPool& pool, uint32_t srcMask, uint32_t dstMask);
    ErrorCode (*copyImageView)(void* user, CommandListPool& pool, CommandMemAllocator& memory,
                               HostMemAllocator& host, const Device* device, const AttachmentCopy& copy);
    // Copies the jobs of a suspended rendering's areas into the areas a
    // resuming rendering recorded elsewhere; may be null.
    ErrorCode (*patchRenderingHandle)(void* user, CommandListPool& pool, CommandMemAllocator& memory,
                                      const RenderingHandle& source, const RenderingHandle& destination);
    // Run once a pass has ended through its last subpass (not when it is
    // abandoned): the result dump's copies.  May be null.
    void (*endSubpassSuffix)(void* user, const RenderPassInstanceInternal& instance, CommandListPool& pool,
                             CommandMemAllocator& memory, HostMemAllocator& host);
};

// Subpass index of an instance that records no pass.
constexpr uint32_t NO_SUBPASS = 0xFFFFFFFF;
// Rendering jobs of a pass are numbered from here.
constexpr uint32_t RENDERING_JOB_INDEX_START = 10;
// A reference to an attachment slot without an image view.
constexpr uint32_t NO_ATTACHMENT_SLOT = 0xFFFFFFFF;

template <typename Impl>
class RenderPassInstanceCommon {
public:
    using RenderingHandle = Core::RenderingHandle;

    explicit RenderPassInstanceCommon(HostMemAllocator& allocator);
    RenderPassInstanceCommon(const RenderPassInstanceCommon&) = delete;
    RenderPassInstanceCommon& operator=(const RenderPassInstanceCommon&) = delete;

    Impl& GetImpl() { return static_cast<Impl&>(*this); }
    const Impl& GetImpl() const { return static_cast<const Impl&>(*this); }

    // Second construction phase: 2 when a map cannot be prepared.
    ErrorCode Init();
    ErrorCode Begin(const VkRenderPassBeginInfo* info, CommandListPool& pool, CommandMemAllocator& memory,
                    HostMemAllocator& host);
    ErrorCode BeginRendering(const SinglePassRenderingInfo& info, CommandListPool& pool, CommandMemAllocator& memory,
                             HostMemAllocator& host, const Device& device, const RenderingHandle* handle);
    // The subpass index grows by one whether or not ending the subpass
    // succeeded.
    ErrorCode Next(const RenderPassState& state, CommandListPool& pool, CommandMemAllocator& memory,
                   HostMemAllocator& host, EmitCallbackInfo& emit);
    // The instance is idle afterwards whatever the result.
    ErrorCode End(const RenderPassState& state, CommandListPool& pool, CommandMemAllocator& memory,
                  HostMemAllocator& host, EmitCallbackInfo& emit);
    void PostEnd(CommandListPool& pool, CommandMemAllocator& memory, HostMemAllocator& host);
    void Reset(HostMemAllocator& host);
    // Abandons the pass: no rendering jobs; the callback runs in their place.
    ErrorCode Retreat(CommandListPool& pool, CommandMemAllocator& memory, HostMemAllocator& host,
                      EmitCallback callback, const void* user);
    void UnpackRenderPassState(const RenderPassState& state);
    void UnpackRenderPassStateImpl(const RenderPassState& state);

    uint32_t GetSubpassIndex() const { return m_subpassIndex; }
    uint32_t GetNumSubpasses() const { return m_renderingInfo.GetCommon().GetSubpassCount(); }
    const ImageViewVector& GetImageViews() const { return m_imageViews; }
    ImageView* GetImageView(uint32_t index) const
    {
        return index < m_imageViews.Size() ? m_imageViews[index] : nullptr;
    }
    const ClearValueVector& GetClearValues() const { return m_clearValues; }
    const Range2D& GetBoundBox() const { return m_renderArea; }
    const RenderingInfo& GetRenderingInfo() const { return m_renderingInfo; }
    uint32_t GetFlags() const { return m_renderingFlags; }
    bool GetResumeOrSuspend() const
    {
        return (m_renderingFlags & (VK_RENDERING_SUSPENDING_BIT | VK_RENDERING_RESUMING_BIT)) != 0;
    }
    const RenderingHandle& GetRenderingHandle() const { return m_suspendHandle; }
    bool HasRenderingHandle() const { return m_suspendHandle.area != nullptr; }
    bool NeedPatchRenderingHandle() const { return m_resumeHandle.area != nullptr; }
    const RenderingHandle& GetResumeHandle() const { return m_resumeHandle; }
    bool HasEndRenderpass() const { return !m_active; }
    bool HasRenderingAction() const;
    bool HasSelfDependency() const;
    uint32_t GetAttachmentSampleCount() const;
    uint32_t GetSampleCount() const;
    bool IsInsideLocalGroup() const;
    bool IsHeadSubpassInLocalGroup() const;
    bool IsTailSubpassInLocalGroup() const;
    bool WorkGroupMaskFeatureEnabled() const;
    void PopulateBoundBox(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) { m_renderArea.Construct(x0, y0, x1, y1); }
    void ClearRenderingInfo();

    uint32_t GetWriteBackMask() const { return m_writeBackMask; }
    bool GetDepthStencilReadback() const { return m_depthStencilReadback; }
    bool GetHasBinningJobs() const { return m_hasBinningJobs; }
    bool GetKeepHeapSize() const { return m_keepHeapSize; }
    bool GetForceVulkan() const { return m_forceVulkan; }
    ApiMode GetApiMode() const { return m_apiMode; }
    uint8_t GetDitheringRequest() const { return m_ditheringRequest; }
    uint32_t GetFramebufferId() const { return m_framebufferId; }
    uint32_t GetRenderingJobIndex() const { return m_renderingJobIndex; }
    uint32_t GetColorLoadOpMask() const { return m_colorLoadOpMask; }
    uint32_t GetDepthStencilLoadOpMask() const { return m_depthStencilLoadOpMask; }
    const DamageRectVector& GetDamageRects() const { return m_damageRects; }
    const AttachmentVector& GetDynamicAttachments() const { return m_dynamicAttachments; }
    const SubpassVector& GetDynamicSubpasses() const { return m_dynamicSubpasses; }

    // Preparation of a begin: rendering info, render area, damage region,
    // clear values and attachments.  A failure leaves the instance idle.
    ErrorCode Prepare(const VkRenderPassBeginInfo* info, CommandListPool& pool, CommandMemAllocator& memory,
                      HostMemAllocator& host);
    ErrorCode Prepare(const SinglePassRenderingInfo& info, CommandListPool& pool, CommandMemAllocator& memory,
                      HostMemAllocator& host, const Device& device);
    void SetRenderingInfo(const RenderPass* renderPass, const Framebuffer* framebuffer);
    ErrorCode SetRenderingInfo(const SinglePassRenderingInfo& info, HostMemAllocator& host, const Device& device);
    ErrorCode ReserveAttachments(const VkRenderPassBeginInfo* info);

    // The one-subpass equivalent of a dynamic rendering: a colour slot per
    // colour attachment, each followed by its resolve slot when anything
    // resolves, then the depth-stencil slot and its resolve slot.
    ErrorCode InitializeDynamic(const SinglePassRenderingInfo& info, HostMemAllocator& host);
    ErrorCode TranslateColorAttachment(const RenderingAttachmentInfo& attachment, uint32_t viewSlots,
                                       uint32_t& counter, Utils::Vector<AttachmentReference>& colorRefs,
                                       Utils::Vector<AttachmentReference>& resolveRefs, uint32_t samples,
                                       bool needsResolve, ApiMode apiMode, HostMemAllocator& host);
    ErrorCode SetColorAttachment(const RenderingAttachmentInfo& attachment, uint32_t slot, uint32_t viewSlots,
                                 uint32_t samples, ApiMode apiMode);
    ErrorCode SetResolveColorAttachment(const RenderingAttachmentInfo& attachment, uint32_t slot,
                                        uint32_t viewSlots);
    ErrorCode TranslateDepthStencilAttachment(const RenderingAttachmentInfo* depth,
                                              const RenderingAttachmentInfo* stencil, uint32_t viewSlots,
                                              uint32_t& counter, AttachmentReference& reference,
                                              uint32_t& resolveIndex, HostMemAllocator& host);
    ErrorCode SetDepthStencilAttachment(const RenderingAttachmentInfo* depth, const RenderingAttachmentInfo* stencil,
                                        uint32_t slot, uint32_t viewSlots);
    ErrorCode SetResolveDepthStencilAttachment(const RenderingAttachmentInfo* depth,
                                               const RenderingAttachmentInfo* stencil, uint32_t slot,
                                               uint32_t viewSlots);
    void ConstructFrameBuffer(const VkRect2D& renderArea, uint32_t layers);
    ErrorCode ConstructSubpasses(const SinglePassRenderingInfo& info,
                                 const Utils::Vector<AttachmentReference>& colorRefs,
                                 const Utils::Vector<AttachmentReference>& resolveRefs,
                                 const AttachmentReference& depthStencilRef, uint32_t depthStencilResolve,
                                 HostMemAllocator& host);

protected:
    // Run by PostEnd and Retreat: the instance forgets the pass (subpass,
    // load masks, views, clear values, damage and opaque rectangles) so
    // that it can begin another; the rendering job index carries on.
    void Empty();

    HostMemAllocator* m_allocator;
    ImageViewVector m_imageViews;
    ClearValueVector m_clearValues;
    Range2D m_renderArea = {};
    uint32_t m_subpassIndex = NO_SUBPASS;
    uint32_t m_renderingJobIndex = RENDERING_JOB_INDEX_START;
    bool m_active = false;
    uint32_t m_sampleCount = 0;
    bool m_hasBinningJobs = false;
    uint32_t m_colorLoadOpMask = 0;
    uint32_t m_depthStencilLoadOpMask = 0;
    uint32_t m_writeBackMask = 0xFFFFFFFF;
    bool m_depthStencilReadback = true;
    ApiMode m_apiMode = ApiMode::VULKAN;
    uint32_t m_renderingFlags = 0;
    RenderingHandle m_suspendHandle = {};
    RenderingHandle m_resumeHandle = {};
    uint8_t m_ditheringRequest = 0;
    bool m_keepHeapSize = false;
    bool m_forceVulkan = false;
    DamageRectVector m_damageRects;
    // The group queries read the model's marks; the superbin of the group
    // in progress belongs to the subpass recorder, which owns the command
    // lists its jobs are placed on.
    RenderingInfo m_renderingInfo;
    AttachmentVector m_dynamicAttachments;
    SubpassVector m_dynamicSubpasses;
    uint32_t m_framebufferId = 0;
    Utils::Vector<Rect2D> m_opaqueRects;
    bool m_workGroupMask = false;
};

class RenderPassInstanceInternal : public RenderPassInstanceCommon<RenderPassInstanceInternal> {
public:
    using Common = RenderPassInstanceCommon<RenderPassInstanceInternal>;

    explicit RenderPassInstanceInternal(HostMemAllocator& allocator);

    ErrorCode InitImpl();

    ErrorCode BeginSubpass(CommandListPool& pool, CommandMemAllocator& memory, HostMemAllocator& host);
    ErrorCode EndSubpass(CommandListPool& pool, CommandMemAllocator& memory, HostMemAllocator& host,
                         EmitCallbackInfo& emit);
    void EndSubpassSuffix(CommandListPool& pool, CommandMemAllocator& memory, HostMemAllocator& host);
    // Internal's part of abandoning a pass; the front's Retreat is Common's.
    ErrorCode Retreat(CommandListPool& pool, CommandMemAllocator& memory, HostMemAllocator& host,
                      EmitCallback callback, const void* user);
    // Irregular colour views of subpasses with several colour targets or
    // inside a local group are rendered through regular fakes from here to
    // PostEnd, which copies them back; a reset drops them without a copy.
    ErrorCode ReplaceIrregularImageViews(CommandListPool& pool, CommandMemAllocator& memory, HostMemAllocator& host);
    ErrorCode RecoverIrregularImageViews(CommandListPool& pool, CommandMemAllocator& memory, HostMemAllocator& host);
    void DestroyFakeImageViews(HostMemAllocator& host);
    const Utils::UnorderedMap<uint32_t, ImageView*>& GetFakeImageViews() const { return m_fakeImageViews; }
    const Utils::UnorderedMap<uint32_t, ImageView*>& GetReplacedImageViews() const { return m_replacedImageViews; }
    // Through the subpass work: nothing without one.
    void RecordPipelineStageSync(CommandListPool& pool, uint32_t srcMask, uint32_t dstMask);
    ErrorCode RecordViewCopy(CommandListPool& pool, CommandMemAllocator& memory, HostMemAllocator& host,
                             const Device* device, const ImageView& source, const ImageView& destination,
                             const Range2D& area);
    void Cleanup(HostMemAllocator& host);
    void UnpackRenderPassStateImpl(const RenderPassState& state) { Common::UnpackRenderPassStateImpl(state); }
    void SetContainsRenderNodeTree(bool value) { m_containsRenderNodeTree = value; }
    bool GetContainsRenderNodeTree() const { return m_containsRenderNodeTree; }

    // Emits the pass's frame-start job into the pool.
    ErrorCode InitiateFrameStart(CommandListPool& pool);
    // A secondary recorded inside a render pass emits a slot of its own,
    // taken once per recording, which the executing primary fills: 1 when
    // no command memory is left for it.
    template <typename Pool>
    ErrorCode InitiateFrameStart(Pool& pool, CommandMemAllocator& memory, uint64_t& slot);
    // Copies the pass's frame-start job into a secondary's slot before the
    // secondary's work runs; nothing for a secondary without a slot.
    ErrorCode PatchFrameStartJit(CommandListPool& pool, CommandMemAllocator& memory, const uint64_t& slot);
    // Joins the resumed rendering to the suspended one that left `saved`;
    // nothing when `saved` is empty.
    ErrorCode PatchRenderingHandle(CommandListPool& pool, CommandMemAllocator& memory, const RenderingHandle& saved);
    ErrorCode PatchRenderingHandleInternal(CommandListPool& pool, CommandMemAllocator& memory,
                                           const RenderingHandle& source, const RenderingHandle& destination);

    // 2, with nothing registered, when the callback cannot be kept.
    ErrorCode RegisterFbdCallback(const FbdCallback& callback);
    uint64_t GetFbdCallbackCount() const { return m_fbdCallbacks.Size(); }
    // Runs the callbacks on one frame-buffer descriptor, in registration
    // order, up to the first that fails: its result, or 0.
    ErrorCode InvokeFbdCallbacks(GpuFbd* fbd) const;

    // The table is kept by address and must outlive the instance's use.
    // Its functions get the table's own user pointer, or `user` when one
    // table serves many instances.
    void SetSubpassWork(const SubpassWork* work)
    {
        m_subpassWork = work;
        m_subpassUser = work != nullptr ? work->user : nullptr;
    }
    void SetSubpassWork(const SubpassWork* work, void* user)
    {
        m_subpassWork = work;
        m_subpassUser = user;
    }

    // The subpass's render command areas, one per slice.
    const Utils::Vector<CommandAreaRender*>& GetRenderCommandAreas() const { return m_renderCommandAreas; }
    bool GetVrEnabled() const { return m_vrEnabled; }
    uint64_t GetSortedBinArray() const { return m_sortedBinArray; }

private:
    // The subpass work reads and fills the per-subpass state below.
    friend class SubpassRecorder;
    // The constraint module swaps views in and out of the view vector.
    friend class RenderpassConstraintInternal;

    static constexpr uint32_t FRAME_START_JOB_BYTES = 64;
    static constexpr uint32_t FRAME_START_JOB_ALIGNMENT = 64;

    const SubpassWork* m_subpassWork = nullptr;
    void* m_subpassUser = nullptr;
    Utils::Vector<CommandAreaRender*> m_renderCommandAreas;
    Utils::Vector<FbdCallback> m_fbdCallbacks;
    Utils::UnorderedMap<uint32_t, ImageView*> m_fakeImageViews;
    Utils::UnorderedMap<uint32_t, ImageView*> m_replacedImageViews;
    uint64_t m_sortedBinArray = 0;
    bool m_vrEnabled = false;
    bool m_containsRenderNodeTree = false;
};

template <typename Pool>
ErrorCode RenderPassInstanceInternal::InitiateFrameStart(Pool& pool, CommandMemAllocator& memory, uint64_t& slot)
{
    if (slot == 0) {
        // Only the GPU writes the slot (the executing primary's copy of its
        // tiling job), and the failure is the caller's to report.
        slot = memory.AllocGpuMem(FRAME_START_JOB_BYTES, FRAME_START_JOB_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA);
        if (slot == 0) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
    }
    CQ::EmitInternal(pool, Gpu::EMIT_CHANNEL_BINNING, slot, false, "frame start");
    return EC_SUCCESS;
}

// The front: every operation forwards to the common or the internal part.
class RenderPassInstance {
public:
    using RenderingHandle = Core::RenderingHandle;

    explicit RenderPassInstance(HostMemAllocator& allocator) : m_internal(allocator) {}
    RenderPassInstance(const RenderPassInstance&) = delete;
    RenderPassInstance& operator=(const RenderPassInstance&) = delete;

    RenderPassInstanceInternal& GetImpl() { return m_internal; }
    const RenderPassInstanceInternal& GetImpl() const { return m_internal; }

    ErrorCode Init() { return m_internal.Init(); }
    void Reset(HostMemAllocator& host) { m_internal.Reset(host); }
    ErrorCode Begin(const VkRenderPassBeginInfo* info, CommandListPool& pool, CommandMemAllocator& memory,
                    HostMemAllocator& host)
    {
        return m_internal.Begin(info, pool, memory, host);
    }
    ErrorCode BeginRendering(const SinglePassRenderingInfo& info, CommandListPool& pool, CommandMemAllocator& memory,
                             HostMemAllocator& host, const Device& device, const RenderingHandle* handle)
    {
        return m_internal.BeginRendering(info, pool, memory, host, device, handle);
    }
    ErrorCode Next(const RenderPassState& state, CommandListPool& pool, CommandMemAllocator& memory,
                   HostMemAllocator& host, EmitCallbackInfo& emit)
    {
        return m_internal.Next(state, pool, memory, host, emit);
    }
    ErrorCode End(const RenderPassState& state, CommandListPool& pool, CommandMemAllocator& memory,
                  HostMemAllocator& host, EmitCallbackInfo& emit)
    {
        return m_internal.End(state, pool, memory, host, emit);
    }
    ErrorCode Retreat(CommandListPool& pool, CommandMemAllocator& memory, HostMemAllocator& host,
                      EmitCallback callback, const void* user)
    {
        return m_internal.Common::Retreat(pool, memory, host, callback, user);
    }

    uint32_t GetSubpassIndex() const { return m_internal.GetSubpassIndex(); }
    uint32_t GetNumSubpasses() const { return m_internal.GetNumSubpasses(); }
    const ImageViewVector& GetImageViews() const { return m_internal.GetImageViews(); }
    const ClearValueVector& GetClearValues() const { return m_internal.GetClearValues(); }
    const Range2D& GetBoundBox() const { return m_internal.GetBoundBox(); }
    const RenderingInfo& GetRenderingInfo() const { return m_internal.GetRenderingInfo(); }
    uint32_t GetFlags() const { return m_internal.GetFlags(); }
    bool GetResumeOrSuspend() const { return m_internal.GetResumeOrSuspend(); }
    bool HasEndRenderpass() const { return m_internal.HasEndRenderpass(); }
    bool HasRenderingAction() const { return m_internal.HasRenderingAction(); }
    bool IsInsideLocalGroup() const { return m_internal.IsInsideLocalGroup(); }
    bool IsHeadSubpassInLocalGroup() const { return m_internal.IsHeadSubpassInLocalGroup(); }
    bool IsTailSubpassInLocalGroup() const { return m_internal.IsTailSubpassInLocalGroup(); }
    void SetContainsRenderNodeTree(bool value) { m_internal.SetContainsRenderNodeTree(value); }

    const RenderingHandle& GetRenderingHandle() const { return m_internal.GetRenderingHandle(); }
    bool HasRenderingHandle() const { return m_internal.HasRenderingHandle(); }
    bool NeedPatchRenderingHandle() const { return m_internal.NeedPatchRenderingHandle(); }
    const RenderingHandle& GetResumeHandle() const { return m_internal.GetResumeHandle(); }
    ErrorCode PatchRenderingHandle(CommandListPool& pool, CommandMemAllocator& memory, const RenderingHandle& saved)
    {
        return m_internal.PatchRenderingHandle(pool, memory, saved);
    }
    ErrorCode InitiateFrameStart(CommandListPool& pool) { return m_internal.InitiateFrameStart(pool); }
    template <typename Pool>
    ErrorCode InitiateFrameStart(Pool& pool, CommandMemAllocator& memory, uint64_t& slot)
    {
        return m_internal.InitiateFrameStart(pool, memory, slot);
    }
    ErrorCode PatchFrameStartJit(CommandListPool& pool, CommandMemAllocator& memory, const uint64_t& slot)
    {
        return m_internal.PatchFrameStartJit(pool, memory, slot);
    }
    ErrorCode RegisterFbdCallback(const FbdCallback& callback) { return m_internal.RegisterFbdCallback(callback); }
    uint64_t GetFbdCallbackCount() const { return m_internal.GetFbdCallbackCount(); }
    ErrorCode RunFbdCallbacks(GpuFbd* fbd) const { return m_internal.InvokeFbdCallbacks(fbd); }

private:
    RenderPassInstanceInternal m_internal;
};

}  // namespace Core

#endif
