/*
 * Records a render subpass into a command list pool as a binning part and a rendering part, which
 * meet in command areas, one per slice, holding the job and frame descriptors. BeginSubpass
 * allocates the areas, opens the binning list and emits the tiling job; EndSubpass opens the
 * rendering list, fills in the descriptors, emits the rendering jobs and then records resolves and
 * outgoing barriers. Both halves rely on m_start, the place of the binning list, and m_jitMem, the
 * heap record. A rendering may be suspended and resumed over the same or copied areas. Members of
 * a local group share the head's binning list and leave rendering to the tail.
 */
#include "umd/vulkan/cmdbuf/subpass_recorder.h"

#include "umd/desc/jdh.h"
#include "umd/desc/rjd_tjd.h"
#include "umd/desc/sync_channel.h"
#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdlist/cache_flush_job.h"
#include "umd/vulkan/cmdbuf/crc_handler.h"
#include "umd/vulkan/cmdbuf/draw_enhance.h"
#include "umd/vulkan/draw/enhance/enhance_job_builder.h"
#include "umd/vulkan/renderpass/jobs/readback_instance.h"
#include "umd/vulkan/renderpass/jobs/resolve_instance.h"
#include "umd/vulkan/renderpass/jobs/result_dump.h"
#include "umd/vulkan/cmdlist/dma_jobs.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/renderpass/damage_region.h"
#include "umd/vulkan/renderpass/pixel_local_operation.h"
#include "umd/vulkan/resource/image_enhance.h"

namespace Core {

namespace {

constexpr uint32_t JIT_RECORD_ALIGNMENT = 64;
constexpr uint32_t NO_JIT_SLOT = 0xFFFFFFFF;
// Only views 0 to 7 count. A mask of 0x100 is cut to zero by ViewMaskOf, and zero means that the
// subpass has no multiview.
constexpr uint32_t VIEW_MASK_BITS = 0xFF;
// Two views (0 and 1) rendered by one pass.
constexpr uint32_t VR_VIEW_MASK = 3;
constexpr uint64_t SHADING_RATE_DESCRIPTOR_BYTES = 24;
// The queue-command barrier between the descriptors and the rendering jobs.
constexpr unsigned RENDERING_BARRIER_FLAGS = 4;
constexpr uint64_t FRAME_START_JOB_BYTES = 64;
constexpr uint32_t FRAME_START_COPY_JOB_INDEX = 6;
// The descriptor setters take positions in bits from the start of the area, so the byte offset is
// multiplied by 8: an offset of 128 bytes, for instance, would be bit 1024. The tiling job is
// encoded at bit 0 of the same area.
constexpr unsigned RJD_BIT = CommandAreaRender::RENDERING_JOB_OFFSET * 8;

const Subpass& CurrentSubpass(const RenderPassInstanceInternal& instance)
{
    return instance.GetRenderingInfo().GetSubpass(instance.GetSubpassIndex());
}

uint32_t ViewMaskOf(const RenderPassInstanceInternal& instance)
{
    return CurrentSubpass(instance).multiviewInfo.viewMask & VIEW_MASK_BITS;
}

// Resuming and suspending are independent flags. The middle part of a rendering split in three has
// both set, so callers must test each one and not take one as the opposite of the other.
bool IsResuming(const RenderPassInstanceInternal& instance)
{
    return (instance.GetFlags() & VK_RENDERING_RESUMING_BIT) != 0;
}

bool IsSuspending(const RenderPassInstanceInternal& instance)
{
    return (instance.GetFlags() & VK_RENDERING_SUSPENDING_BIT) != 0;
}

// A local group's members other than the head add no list and no barrier
// of their own, and those other than the tail emit no rendering jobs.
bool IsNonHeadGroupMember(const RenderPassInstanceInternal& instance)
{
    const uint8_t order = CurrentSubpass(instance).localOperationOrder;
    return order != LOCAL_ORDER_NONE && order != LOCAL_ORDER_HEAD;
}

// A subpass outside a group is neither a non-head nor a non-tail member. It therefore takes the
// head's path in BeginSubpass and the tail's path in EndSubpass.
bool IsNonTailGroupMember(const RenderPassInstanceInternal& instance)
{
    const uint8_t order = CurrentSubpass(instance).localOperationOrder;
    return order != LOCAL_ORDER_NONE && order != LOCAL_ORDER_TAIL;
}

bool IsGroupMember(const RenderPassInstanceInternal& instance)
{
    return CurrentSubpass(instance).localOperationOrder != LOCAL_ORDER_NONE;
}

// Subpasses of the current one's group (1 outside a group).
uint32_t GroupSize(const RenderPassInstanceInternal& instance)
{
    if (!IsGroupMember(instance)) {
        return 1;
    }
    const uint32_t size =
        instance.GetRenderingInfo().GetCommon().GetSubpassAmountInLocalGroup(instance.GetSubpassIndex());
    // A size of zero is raised to one so that loops over the group still visit the current
    // subpass, and so that tail + 1 - size in WrapUpGroup does not pass the tail.
    return size == 0 ? 1 : size;
}

}  // namespace

// One table for every recorder: an instance calls it with its recorder as
// the user pointer, so building a command buffer writes no table.
constinit const SubpassWork SubpassRecorder::WORK = {
    [](void* user, RenderPassInstanceInternal& instance, CommandListPool& pool, CommandMemAllocator& memory,
       HostMemAllocator& host) { return static_cast<SubpassRecorder*>(user)->BeginSubpass(instance, pool, memory, host); },
    [](void* user, RenderPassInstanceInternal& instance, CommandListPool& pool, CommandMemAllocator& memory,
       HostMemAllocator& host, EmitCallbackInfo& emit) {
        // The entries are matched to the fields of SubpassWork by position alone. The cast of the
        // user pointer is unchecked, so an instance that uses this table must carry a
        // SubpassRecorder as its user; GroupSuperbin depends on the same pairing.
        return static_cast<SubpassRecorder*>(user)->EndSubpass(instance, pool, memory, host, emit);
    },
    [](void*, RenderPassInstanceInternal& instance, CommandListPool& pool) { InvalidateTjd(instance, pool); },
    [](void* user, RenderPassInstanceInternal& instance, CommandListPool& pool) {
        return static_cast<SubpassRecorder*>(user)->InitiateFrameStart(instance, pool);
    },
    [](void* user, RenderPassInstanceInternal& instance, CommandListPool& pool, CommandMemAllocator& memory,
       uint64_t slot) { return static_cast<SubpassRecorder*>(user)->PatchFrameStartJit(instance, pool, memory, slot); },
    [](void* user) { static_cast<SubpassRecorder*>(user)->Cleanup(); },
    nullptr,
    [](void*, CommandListPool& pool, uint32_t srcMask, uint32_t dstMask) {
        // The final false goes with masks given in sync channels, as in the SYNC_CHANNEL_ calls
        // further down. The calls that pass the stage masks of a dependency leave that argument
        // out.
        SyncManager::PipelineStageSync(pool, srcMask, dstMask, false);
    },
    [](void*, CommandListPool& pool, CommandMemAllocator& memory, HostMemAllocator& host, const Device* device,
       const AttachmentCopy& copy) { return RecordAttachmentCopy(pool, memory, host, device, copy); },
    [](void*, CommandListPool& pool, CommandMemAllocator& memory, const RenderingHandle& source,
       const RenderingHandle& destination) {
        return PatchRenderingHandleInternal(pool, memory, source, destination);
    },
    [](void*, const RenderPassInstanceInternal& instance, CommandListPool& pool, CommandMemAllocator& memory,
       HostMemAllocator& host) { ResultDumpDfx::CopyImageToBuffer(instance, pool, memory, host); },
};

// Drops the heap record and the list position of the last subpass. The superbin is left as it is,
// so its storage can serve a later group.
void SubpassRecorder::Cleanup()
{
    m_jitMem = nullptr;
    m_start.Clear();
}

// Meant for recordings that fail: a successful EndSubpass calls only the instance's own Cleanup.
// The superbin is emptied but stays constructed, so the next group head can fill it without
// another Init.
void SubpassRecorder::CleanupAll(RenderPassInstanceInternal& instance, HostMemAllocator& host)
{
    instance.Cleanup(host);
    if (m_superbin.has_value()) {
        m_superbin->Cleanup();
    }
    instance.DestroyFakeImageViews(host);
}

// ---- slices ---------------------------------------------------------------------

bool SubpassRecorder::ComputeMultiviewVrEnableInSubpass(const RenderPassInstanceInternal& instance)
{
    // VR draws both views with one rendering job and needs exactly views 0 and 1. A mask of 3
    // passes, while 1, 5 or 7 fall back to one slice per view.
    if (ViewMaskOf(instance) != VR_VIEW_MASK) {
        return false;
    }
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableVr)) {
        KREL_LOG_INFO(LOG_MODULE_CORE, "VR is forced to be disabled");
        return false;
    }
    uint32_t mask = 0;
    uint32_t colorLoadOps = 0;
    uint32_t depthStencilLoadOps = 0;
    const ReadBackInfoInSubpass info = {instance.GetSubpassIndex(), 0, instance.GetDepthStencilReadback()};
    // A single attachment that has to be read back is enough to turn VR off. The masks are there
    // only because the query needs somewhere to write them.
    return instance.GetRenderingInfo().GetNumReadbackRtInSubpass(info, mask, colorLoadOps, depthStencilLoadOps) == 0;
}

// The count depends on m_vrEnabled, so VR must be decided before the first call. Six layers
// without multiview give 6 slices, views {0, 2} give 2, and views {0, 1} with VR give 1.
uint32_t SubpassRecorder::GetNumSlices(const RenderPassInstanceInternal& instance)
{
    if (ViewMaskOf(instance) == 0) {
        return instance.GetRenderingInfo().GetFrameBufferNumLayers();
    }
    if (instance.GetVrEnabled()) {
        return 1;
    }
    return static_cast<uint32_t>(CurrentSubpass(instance).multiviewInfo.views.Size());
}

// Maps the index of a command area to the layer it renders. With views {1, 3} and no VR, slice 0
// goes to layer 1 and slice 1 to layer 3. With VR, without multiview, or past the end of the
// views, the slice number is the layer.
uint32_t SubpassRecorder::GetLayerId(const RenderPassInstanceInternal& instance, uint32_t slice)
{
    const Utils::Vector<uint8_t>& views = CurrentSubpass(instance).multiviewInfo.views;
    if (ViewMaskOf(instance) != 0 && !instance.GetVrEnabled() && slice < views.Size()) {
        return views[slice];
    }
    return slice;
}

bool SubpassRecorder::IsAttachmentShadingRateEnabled(const RenderPassInstanceInternal& instance)
{
    const ShadingRateInfo& info = CurrentSubpass(instance).shadingRateInfo;
    // Both a texel size and an attachment are needed. If either is missing, the area gets no room
    // for the shading rate descriptor and the rendering job is written with its shading rate image
    // off.
    return info.texelSize != 0 && info.attachment != ATTACHMENT_UNUSED;
}

uint64_t SubpassRecorder::GetCommandAreaRenderSize(const RenderPassInstanceInternal& instance)
{
    // The size is worked out again wherever an area is encoded instead of being stored. The number
    // of render targets and the shading rate state must therefore stay the same from BeginSubpass
    // to the emission of the rendering jobs, or the encoder would be given a size other than the
    // allocated one.
    return CommandAreaRender::GetCommandAreaRenderSize(
        GetNumRenderTargets(instance), IsAttachmentShadingRateEnabled(instance) ? SHADING_RATE_DESCRIPTOR_BYTES : 0);
}

uint64_t SubpassRecorder::GetAreaStride(uint64_t areaSize, uint32_t slices)
{
    return CommandAreaRender::GetAreaStride(areaSize, slices);
}

// Takes one block for all slices and stores a pointer to each slice's part in
// m_renderCommandAreas. A new rendering gets its own block. A resumed one reuses the suspended
// block when the instance still knows it; otherwise it gets a new block, noted in m_resumeHandle.
// When the rendering suspends, the block is passed on through m_suspendHandle.
ErrorCode SubpassRecorder::AllocateRenderCommandAreas(RenderPassInstanceInternal& instance, CommandMemAllocator& memory)
{
    const uint32_t count = GetNumSlices(instance);
    const uint64_t stride = GetAreaStride(GetCommandAreaRenderSize(instance), count);
    CommandAreaRender* areas = nullptr;
    if (count == 0) {
        // A frame buffer without layers has no slice to hold the subpass's
        // jobs: refused like an area that cannot be had, where the tiling
        // job would otherwise be written through an area that is not there.
    } else if (!IsResuming(instance)) {
        areas = CallocCommandAreaRender(memory, stride * count);
    } else if (instance.m_suspendHandle.area != nullptr) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Rendering has resuming flag in same commandbuffer.");
        // The suspended part has already written the tiling job and the descriptors here, which is
        // why later steps skip their configuration when resuming. The reuse relies on both parts
        // having the same stride and slice count.
        areas = instance.m_suspendHandle.area;
    } else {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Rendering has resuming flag in different commandbuffer.");
        areas = CallocCommandAreaRender(memory, stride * count);
        if (areas != nullptr) {
            // These areas stay unconfigured by this recording. The handle tells where they are, so
            // that the suspended part's contents can be copied in by a patch such as
            // PatchRenderingHandleInternal.
            instance.m_resumeHandle = {areas, static_cast<uint32_t>(stride), count};
        }
    }
    if (areas == nullptr) {
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Memory allocation for render command area failed in BeginSubpass.");
    }
    for (uint32_t i = 0; i < count; ++i) {
        // The slices lie one stride apart in the block: with a stride of 1024 bytes, slice 2
        // starts at byte 2048.
        CommandAreaRender* area =
            reinterpret_cast<CommandAreaRender*>(reinterpret_cast<uint8_t*>(areas) + stride * i);
        if (!instance.m_renderCommandAreas.PushBack(area)) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "Push back render command area failed in BeginSubpass.");
        }
    }
    if (IsSuspending(instance)) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Rendering has suspending flag.");
        // A part that both resumes and suspends hands on the areas it took over, so the next part
        // finds the same descriptors.
        instance.m_suspendHandle = {areas, static_cast<uint32_t>(stride), count};
    } else {
        // The handle is cleared when the rendering ends here. Otherwise a later resume would take
        // the areas of a finished rendering for its own.
        instance.m_suspendHandle = {};
    }
    return EC_SUCCESS;
}

// ---- begin and end ----------------------------------------------------------------

void SubpassRecorder::SyncFromExternal(const RenderPassInstanceInternal& instance, CommandListPool& pool)
{
    // The range is the current subpass, or the whole group from its head,
    // whose binning shares the head's list.  Every external dependency into
    // a subpass must hold before its binning starts: the one barrier per
    // subpass waits for the stages of all of them, not only of the first.
    const RenderingInfo& info = instance.GetRenderingInfo();
    const uint32_t first = instance.GetSubpassIndex();
    const uint32_t size = GroupSize(instance);
    for (uint32_t k = 0; k < size; ++k) {
        const Subpass& subpass = info.GetSubpass(first + k);
        bool any = false;
        uint64_t srcStages = 0;
        uint64_t dstStages = 0;
        for (uint64_t i = 0; i < subpass.incomingDependencies.Size(); ++i) {
            const DependencyInfo& dependency = subpass.incomingDependencies[i];
            // Dependencies between subpasses of the pass are left out here, because SyncTo issues
            // the outgoing ones when the source subpass ends.
            if (dependency.subpass == SUBPASS_EXTERNAL) {
                srcStages |= dependency.srcStageMask;
                dstStages |= dependency.dstStageMask;
                any = true;
            }
        }
        // The flag, and not the masks, decides: a subpass without an external dependency gets no
        // barrier, while one whose external dependency has empty masks still does.
        if (any) {
            SyncManager::PipelineStageSync(pool, srcStages, dstStages);
        }
    }
}

void SubpassRecorder::SyncTo(const RenderPassInstanceInternal& instance, CommandListPool& pool)
{
    // From the tail down to the head of its group: the members' work ends
    // with the tail's rendering jobs.
    const RenderingInfo& info = instance.GetRenderingInfo();
    const uint32_t last = instance.GetSubpassIndex();
    const uint32_t size = GroupSize(instance);
    // The second condition keeps last - k from wrapping below zero. With last = 1 and a size of 3,
    // the loop visits subpasses 1 and 0 and stops.
    for (uint32_t k = 0; k < size && k <= last; ++k) {
        const Subpass& subpass = info.GetSubpass(last - k);
        for (uint64_t i = 0; i < subpass.outgoingDependencies.Size(); ++i) {
            const DependencyInfo& dependency = subpass.outgoingDependencies[i];
            SyncManager::PipelineStageSync(pool, dependency.srcStageMask, dependency.dstStageMask);
        }
    }
}

// Finds the group's superbin from an instance alone, so static methods can use it too. The user
// pointer is taken for a SubpassRecorder only after the table's address has been compared with
// WORK. The superbin belongs to the recorder, which is how members with their own instances reach
// the one their head reserved. Null means no group, another kind of recorder or nothing reserved.
Superbin* SubpassRecorder::GroupSuperbin(const RenderPassInstanceInternal& instance)
{
    if (!IsGroupMember(instance) || instance.m_subpassWork != &WORK || instance.m_subpassUser == nullptr) {
        return nullptr;
    }
    std::optional<Superbin>& superbin = static_cast<SubpassRecorder*>(instance.m_subpassUser)->m_superbin;
    return superbin.has_value() ? &*superbin : nullptr;
}

// The result tells BeginSubpass whether the list is already settled. True means a member behind
// the head: it stays in the head's list with no barrier of its own, and m_start keeps the head's
// position. False means that the caller must issue the external barriers and open a new binning
// list.
bool SubpassRecorder::ApplyPixelLocalOperationInBeginSubpass(const RenderPassInstanceInternal& instance,
                                                             CommandListPool& pool, CommandMemAllocator& memory)
{
    if (!IsNonHeadGroupMember(instance)) {
        return false;
    }
    // The tiler starts this member's bins behind the earlier members' in
    // the head's list.
    const CacheFlushEmitInfo flush{Gpu::EMIT_CHANNEL_BINNING, false, ""};
    if (CacheFlushJobBuilder::Emit(flush, pool, memory, 0, GpuCfdInvalidateTilerCache{1}, GpuCfdCleanTilerCache{1},
                                   GpuCfdBinningEnable{1}) != EC_SUCCESS) {
        // The boolean result cannot carry an error, so the failure is kept in the pool and
        // recording goes on.
        pool.SetError();
    }
    return true;
}

// Called by the head before any member is recorded, so the group's needs are gathered by looking
// ahead over all its subpasses. The widest color size wins: members with 32, 64 and 32 bits give
// 64. The sample count is the head's, so the members are expected to share it.
ErrorCode SubpassRecorder::ReserveGroupSummary(const RenderPassInstanceInternal& instance, HostMemAllocator& host)
{
    if (!m_superbin.has_value()) {
        m_superbin.emplace(host);
        const ErrorCode result = m_superbin->Init();
        if (result != EC_SUCCESS) {
            // A superbin whose Init failed must not remain, because the next head would see a
            // value and skip Init.
            m_superbin.reset();
            return result;
        }
    }
    Superbin& superbin = *m_superbin;
    // The superbin is reused from group to group, so what an earlier group left has to go before
    // this one is gathered.
    superbin.Cleanup();
    const RenderingInfo& info = instance.GetRenderingInfo();
    const uint32_t head = instance.GetSubpassIndex();
    const uint32_t size = GroupSize(instance);
    uint32_t maxColorBpp = 0;
    uint32_t depthStencilFormat = 0;
    for (uint32_t k = 0; k < size; ++k) {
        const uint32_t member = head + k;
        const uint32_t bpp = info.GetMaxColorBppInSubpass(member);
        maxColorBpp = bpp > maxColorBpp ? bpp : maxColorBpp;
        // Zero means that no format has been found yet, so the first member with a depth-stencil
        // format decides for the group.
        if (depthStencilFormat == 0) {
            depthStencilFormat = info.GetDepthStencilAttachmentFormatInSubpass(member);
        }
        const uint32_t count = info.GetNumColorAttachmentsInSubpass(member);
        for (uint32_t location = 0; location < count; ++location) {
            const uint32_t slot = info.GetOutputAttachmentIndexInSubpass(location, member);
            // A color location may be unused. It has no output slot to register.
            if (IsAttachmentIndexValid(slot)) {
                superbin.UpdateOutputAttachmentIndex(slot);
            }
        }
    }
    // m_start must already hold the head's binning list, so BeginSubpass opens that list before it
    // reserves the summary.
    superbin.ReserveSummary(size, info.GetSampleCountInSubpass(head), depthStencilFormat, m_start, maxColorBpp, head);
    return EC_SUCCESS;
}

// Called for the tail, when all members have put their runs into the superbin. A missing superbin
// is an error here, since the members' work could not be joined to any rendering job.
ErrorCode SubpassRecorder::WrapUpGroup(const RenderPassInstanceInternal& instance, CommandListPool& pool)
{
    Superbin* superbin = GroupSuperbin(instance);
    if (superbin == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "A local group ends without the superbin its head reserved.");
    }
    const uint32_t tail = instance.GetSubpassIndex();
    const uint32_t size = GroupSize(instance);
    const SubpassVector* subpasses = instance.GetRenderingInfo().GetSubpasses();
    const uint32_t dependency =
        subpasses == nullptr ? 0 : PixelLocalOperation::GetSubpassDenendencyInLocalGroup(*subpasses, tail, size);
    superbin->SetSubpassDependency(dependency);
    // The wrap-up is given the rendering job of the tail's first slice, or null if the tail has no
    // areas.
    GpuRjd* rjd = instance.m_renderCommandAreas.Empty()
                      ? nullptr
                      : reinterpret_cast<GpuRjd*>(instance.m_renderCommandAreas[0]->bytes +
                                                  CommandAreaRender::RENDERING_JOB_OFFSET);
    superbin->WrapUp(&pool, rjd);
    // The head's index is rebuilt from the tail and the size: a tail at 4 with a size of 3 is
    // logged as [2, 4].
    KREL_LOG_INFO(LOG_MODULE_CORE, "superbin built successfully for subpasses [%u, %u]", tail + 1 - size, tail);
    return EC_SUCCESS;
}

// Each failure releases the instance's state through CleanupAll before it returns, so the caller
// must not go on to EndSubpass with that instance.
ErrorCode SubpassRecorder::BeginSubpass(RenderPassInstanceInternal& instance, CommandListPool& pool,
                                        CommandMemAllocator& memory, HostMemAllocator& host)
{
    // VR has to be settled first, because the allocation that follows asks GetNumSlices how many
    // areas to make: views 0 and 1 need two areas without VR and one with it.
    if (ComputeMultiviewVrEnableInSubpass(instance)) {
        instance.m_vrEnabled = true;
    }
    ErrorCode result = AllocateRenderCommandAreas(instance, memory);
    if (result != EC_SUCCESS) {
        CleanupAll(instance, host);
        return result;
    }
    if (!ApplyPixelLocalOperationInBeginSubpass(instance, pool, memory)) {
        SyncFromExternal(instance, pool);
        // The position is kept for later. FinializeSubpass attaches the heap allocation to this
        // list after the rendering list has become the current one, and EndSubpass can splice the
        // amending pool in at this place.
        result = pool.PrepareNewCommandList(m_start, Gpu::EMIT_CHANNEL_BINNING);
        if (result != EC_SUCCESS) {
            CleanupAll(instance, host);
            return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Commandlist preparation failed in BeginSubpass.");
        }
        if (CurrentSubpass(instance).localOperationOrder == LOCAL_ORDER_HEAD) {
            result = ReserveGroupSummary(instance, host);
            if (result != EC_SUCCESS) {
                CleanupAll(instance, host);
                return result;
            }
        }
    }
    const Subpass& subpass = CurrentSubpass(instance);
    // Subpass shading and ray tracing get areas and a list, but no tiling job, no heap record and
    // no readback in the binning list.
    if (subpass.HasSubpassShading() || subpass.HasRayTracingSubpass()) {
        instance.m_containsRenderNodeTree = false;
        return EC_SUCCESS;
    }
    AreaEncoder encoder(&pool, instance.m_renderCommandAreas[0], GetCommandAreaRenderSize(instance), 0);
    // A resumed rendering goes on with the heap and the tiling job of the part that suspended. It
    // allocates no record and writes no tiling fields, but still emits the job from its own areas.
    if (!IsResuming(instance)) {
        if (AllocateJitMem(memory) != EC_SUCCESS) {
            CleanupAll(instance, host);
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        result = ConfigTjd(instance, encoder, pool, memory, host, TILING_JOB_INDEX);
        if (result != EC_SUCCESS) {
            CleanupAll(instance, host);
            return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Config Tjd failed in BeginSubpass.");
        }
    }
    // For a new rendering this must follow ConfigTjd, which has put the copy of the heap address
    // on the same channel. The tiler would otherwise start without a heap address.
    EmitTjd(instance, encoder);
    result = ReadbackWithBinningJob(instance, pool, memory, host);
    if (result != EC_SUCCESS) {
        CleanupAll(instance, host);
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "ReadBack binning job failed in beginSubpass.");
    }
    instance.m_containsRenderNodeTree = false;
    return EC_SUCCESS;
}

ErrorCode SubpassRecorder::ReadbackWithBinningJob(RenderPassInstanceInternal& instance, CommandListPool& pool,
                                                  CommandMemAllocator& memory, HostMemAllocator& host)
{
    const RenderingInfo& info = instance.GetRenderingInfo();
    const uint32_t subpass = instance.GetSubpassIndex();
    uint32_t mask = 0;
    const ReadBackInfoInSubpass query = {subpass, 0, instance.GetDepthStencilReadback()};
    // Besides the count, the query stores the color and depth-stencil load-op masks in the
    // instance, so it has a lasting effect even when nothing is to be read back.
    if (info.GetNumReadbackRtInSubpass(query, mask, instance.m_colorLoadOpMask, instance.m_depthStencilLoadOpMask) ==
        0) {
        return EC_SUCCESS;
    }
    const Subpass& s = CurrentSubpass(instance);
    const uint32_t colorCount = static_cast<uint32_t>(s.colorAttachments.attachments.Size());
    ReadbackInstanceInternal readback(host, mask, &instance.GetImageViews(),
                                      colorCount == 0 ? nullptr : s.colorAttachments.attachments.Begin(), colorCount,
                                      s.depthStencilAttachment, info.GetSampleCountInSubpass(subpass), 0);
    // Compressed surfaces are handled in whole blocks, so the area is widened to block edges. If a
    // block were 16 pixels wide, x from 5 to 20 would grow to 0 to 31.
    const Range2D area = ImageBlockCompress::EnlargeToVrlcBlockBoundary(instance.GetBoundBox());
    readback.SetRenderArea(area);
    uint32_t resolveMask = 0;
    const uint32_t resolves = info.GetCommon().GetNumResolveRtInSubpass(subpass, 0, resolveMask,
                                                                        instance.GetImageViews());
    // The upper bounds are inclusive: x1 = 1919 covers a width of 1920, because 1919 + 1 reaches
    // it. The comparison is not an equality, since the widening above can push the area past the
    // edge of the frame buffer.
    const bool full = area.x0 == 0 && area.y0 == 0 && area.x1 + 1 >= info.GetFrameBufferWidth() &&
                      area.y1 + 1 >= info.GetFrameBufferHeight();
    // The mode depends on whether the subpass has no resolves and on whether the whole frame
    // buffer is covered. It has to be determined before the readback is asked if it needs a
    // binning job.
    readback.DetermineReadbackMode(resolves == 0, full);
    if (!readback.NeedBinningJobReadback()) {
        return EC_SUCCESS;
    }
    const uint32_t viewMask = ViewMaskOf(instance);
    // With multiview the view mask selects the layers, so a single layer is passed. Without it,
    // the readback has to cover every layer of the frame buffer.
    const uint32_t layers = viewMask != 0 ? 1 : info.GetFrameBufferNumLayers();
    return readback.ConfigBinningJobReadback(memory, host, info.GetDevice(), pool, viewMask, layers);
}

// Every subpass comes through here, but a group member before the tail only writes its descriptors
// into the superbin. The pre-emit callback, the rendering list, the resolves and the outgoing
// barriers wait for the tail, or happen at once for a subpass outside a group.
ErrorCode SubpassRecorder::EndSubpass(RenderPassInstanceInternal& instance, CommandListPool& pool,
                                      CommandMemAllocator& memory, HostMemAllocator& host, EmitCallbackInfo& emit)
{
    Superbin* superbin = GroupSuperbin(instance);
    // The position is read before FinializeSubpass runs, because the wrap-up in there empties the
    // superbin.
    const CommandListPool::Position position = superbin != nullptr ? superbin->GetCmdListPosition() : m_start;
    if (!IsNonTailGroupMember(instance) && !IsResuming(instance) && !instance.m_renderCommandAreas.Empty()) {
        CrcInfo crc = CrcInfoOf(instance, instance.m_renderCommandAreas[0]);
        CrcHandler::HandleDeferringCrc(memory, pool, instance.GetImageViews(), crc);
    }
    HandleDrawEnhancePreEmitJobs(instance, pool, memory, emit);
    if (!IsNonTailGroupMember(instance)) {
        // The callback runs while the binning list is still current, so what it records comes
        // ahead of the barrier and the rendering list.
        if (emit.preEmit != nullptr) {
            (void)emit.preEmit(pool, memory, emit.user);
        }
        // Rendering reads what the tiler has written, so the rendering channel must wait for the
        // binning channel. Without binning jobs there is nothing to wait for.
        if (instance.GetHasBinningJobs()) {
            SyncManager::PipelineStageSync(pool, SYNC_CHANNEL_BINNING, SYNC_CHANNEL_RENDERING, false);
        }
        const ErrorCode result = pool.PrepareNewCommandList(Gpu::EMIT_CHANNEL_RENDER);
        if (result != EC_SUCCESS) {
            CleanupAll(instance, host);
            return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Commandlist preparation failed in EndSubpass.");
        }
    }
    ErrorCode result = ConfigAndEmitRenderingJobs(instance, pool, memory, host);
    if (result != EC_SUCCESS) {
        CleanupAll(instance, host);
        return result;
    }
    if (!IsNonTailGroupMember(instance)) {
        result = FinializeSubpass(instance, pool, memory, host, emit);
        // There is no CleanupAll here, because FinializeSubpass has already called it on each of
        // its failures.
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    // The amending commands belong at the start of the binning list and not at the end of the
    // pool, which is why the position was saved above. Without a valid position they are not
    // spliced.
    if (emit.extra != nullptr && emit.extra->amendingPool != nullptr && position.IsValid()) {
        pool.Splice(position, *emit.extra->amendingPool);
    }
    instance.Cleanup(host);
    return EC_SUCCESS;
}

void SubpassRecorder::HandleDrawEnhancePreEmitJobs(RenderPassInstanceInternal& instance, CommandListPool& pool,
                                                   CommandMemAllocator& memory, const EmitCallbackInfo& emit)
{
    // Zero tells ConfigRenderingJobs that there are no sorted bins. It is set before the early
    // return so that the value of an earlier subpass cannot reach this one's rendering jobs.
    instance.m_sortedBinArray = 0;
    if (m_drawEnhance == nullptr || instance.m_renderCommandAreas.Empty()) {
        return;
    }
    // A subpass-shading or ray-tracing subpass has no tiling job, and a
    // resumed rendering's tiling job belongs to the part that suspended.
    const Subpass& subpass = CurrentSubpass(instance);
    const bool tiling = !subpass.HasSubpassShading() && !subpass.HasRayTracingSubpass() && !IsResuming(instance);
    auto* tiler = tiling ? reinterpret_cast<GpuTjd*>(GetTilingEmitAddress(instance.m_renderCommandAreas[0])) : nullptr;
    const bool binSort = emit.extra != nullptr && emit.extra->binSort;
    const HandlePreEmitInfo info = {GetNumSlices(instance), GetEffectiveTileSize(instance), instance.GetBoundBox(),
                                    binSort};
    // Without a deferring pool from the caller, the deferred jobs go into the current pool as
    // well.
    CommandListPool* deferring = emit.extra != nullptr ? emit.extra->deferringPool : nullptr;
    uint64_t sortedBins = 0;
    // This has to come before ConfigAndEmitRenderingJobs, because the address it gives back is
    // written into each slice's rendering job.
    m_drawEnhance->HandlePreEmitJobs(pool, deferring != nullptr ? *deferring : pool, memory, tiler, info, sortedBins);
    instance.m_sortedBinArray = sortedBins;
}

// Runs once the rendering jobs are emitted, for a group's tail or a subpass outside a group. The
// order matters: the heap is tied to the lists while the rendering list is open, the resolves
// follow when it is closed, and the outgoing barriers come last so that later work waits for the
// resolves too.
ErrorCode SubpassRecorder::FinializeSubpass(RenderPassInstanceInternal& instance, CommandListPool& pool,
                                            CommandMemAllocator& memory, HostMemAllocator& host,
                                            EmitCallbackInfo& emit)
{
    if (IsGroupMember(instance)) {
        // The members' JIT blocks reach the head's binning list and the
        // tail's rendering list through the wrap-up.
        const ErrorCode result = WrapUpGroup(instance, pool);
        if (result != EC_SUCCESS) {
            CleanupAll(instance, host);
            return result;
        }
    } else if (instance.GetHasBinningJobs()) {
        // The heap is allocated before the binning list runs and released
        // after the rendering list.
        if (!IsResuming(instance) && m_jitMem != nullptr && m_start.IsValid()) {
            // m_start still refers to the binning list, although the rendering list is the current
            // one by now. The allocation has to go there, ahead of the tiler's use of the heap.
            if (!m_start->AppendJitMem(m_jitMem, JIT_MEM_ALLOC_BEFORE)) {
                KREL_LOG_ERROR(LOG_MODULE_CORE, "command list cannot take another JIT memory requirement");
                pool.SetError();
            }
        }
        // The last part of a resumed rendering has no record of its own:
        // its null entry tells the queue to release the heap the first part
        // allocated, once the rendering jobs have run.
        if (IsResuming(instance) && !IsSuspending(instance)) {
            pool.AppendJitMem(nullptr, JIT_MEM_FREE_AFTER_RESUMED);
        } else if (!IsSuspending(instance) && m_jitMem != nullptr) {
            pool.AppendJitMem(m_jitMem, JIT_MEM_FREE_AFTER);
        }
    } else {
        // Nothing was binned: the tiling job runs as a null job and no heap
        // is needed.
        InvalidateTjd(instance, pool);
    }
    // The list is still open at this point, so the callback can add to the rendering list.
    if (emit.postEmit != nullptr) {
        PostEmitCallbackProc(instance, pool, memory, emit);
    }
    pool.EndCommandList(false);
    // A suspended rendering is not finished, so its attachments cannot be resolved yet. The part
    // that ends it does so.
    if (!IsSuspending(instance)) {
        const ErrorCode result = ResolveWithSeparateJob(instance, pool, memory, host);
        if (result != EC_SUCCESS) {
            CleanupAll(instance, host);
            return result;
        }
    }
    SyncTo(instance, pool);
    return EC_SUCCESS;
}

// Only the tail gets here for a group, so the loop goes back to the head and resolves for all
// members. Outside a group it covers just the current subpass.
ErrorCode SubpassRecorder::ResolveWithSeparateJob(const RenderPassInstanceInternal& instance, CommandListPool& pool,
                                                  CommandMemAllocator& memory, HostMemAllocator& host)
{
    const RenderingInfo& info = instance.GetRenderingInfo();
    const uint32_t current = instance.GetSubpassIndex();
    const Superbin* superbin = GroupSuperbin(instance);
    // The wrap-up has emptied the superbin; the head index stays.
    const uint32_t head = superbin != nullptr && superbin->GetHeadSubpassIdx() <= current
                              ? superbin->GetHeadSubpassIdx()
                              : current;
    // Shared by all slices of all subpasses in the loop, so that one barrier serves every separate
    // resolve.
    bool synced = false;
    for (uint32_t i = head; i <= current; ++i) {
        uint32_t mask = 0;
        if (info.GetCommon().GetNumResolveRtInSubpass(i, 0, mask, instance.GetImageViews()) == 0) {
            continue;
        }
        const MultiviewInfo& multiview = info.GetSubpass(i).multiviewInfo;
        // With VR one rendering job draws both views, yet their layers are still visited one by
        // one here. A view mask of 3 gives two slices whether VR is on or off.
        const uint32_t slices = multiview.viewMask != 0 ? static_cast<uint32_t>(multiview.views.Size())
                                                        : info.GetFrameBufferNumLayers();
        for (uint32_t j = 0; j < slices; ++j) {
            const ErrorCode result = ResolveSliceWithSeparateJob(instance, pool, memory, host, i, j, synced);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
    }
    return EC_SUCCESS;
}

ErrorCode SubpassRecorder::ResolveSliceWithSeparateJob(const RenderPassInstanceInternal& instance,
                                                       CommandListPool& pool, CommandMemAllocator& memory,
                                                       HostMemAllocator& host, uint32_t subpass, uint32_t slice,
                                                       bool& synced)
{
    const RenderingInfo& info = instance.GetRenderingInfo();
    const Subpass& s = info.GetSubpass(subpass);
    const Utils::Vector<uint32_t>& resolves = s.resolveAttachments.attachments;
    const uint32_t colorCount = static_cast<uint32_t>(s.colorAttachments.attachments.Size());
    const uint32_t* colors = colorCount == 0 ? nullptr : s.colorAttachments.attachments.Begin();
    // The resolve attachments are looked up by color location. A list shorter than the color list
    // is therefore passed as null instead of being read past its end.
    ResolveInstanceInternal resolve(&instance.GetImageViews(), colors, colorCount,
                                    resolves.Size() < colorCount ? nullptr : resolves.Begin(),
                                    s.depthStencilAttachment, s.depthStencilResolveAttachment,
                                    info.GetSampleCountInSubpass(instance.GetSubpassIndex()));
    resolve.SetRenderArea(instance.GetBoundBox());
    uint32_t mask = 0;
    (void)info.GetCommon().GetNumResolveRtInSubpass(subpass, slice, mask, instance.GetImageViews());
    (void)resolve.Analyze(mask, instance.GetVrEnabled(), s.localOperationOrder != LOCAL_ORDER_NONE);
    // The answer depends on the Analyze call above, so the two must stay in this order.
    if (!resolve.NeedSeparateResolve()) {
        return EC_SUCCESS;
    }
    // The resolve jobs read what the rendering jobs wrote and have to wait for them. The first
    // slice that really needs a job issues the barrier, and the flag spares the slices after it;
    // if no slice needs a job, there is no barrier.
    if (!synced) {
        SyncManager::PipelineStageSync(pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING, false);
        synced = true;
    }
    const Utils::Vector<uint8_t>& views = CurrentSubpass(instance).multiviewInfo.views;
    const uint32_t layer =
        s.multiviewInfo.viewMask != 0 && !instance.GetVrEnabled() && slice < views.Size() ? views[slice] : slice;
    return resolve.ConfigSeparateResolve(pool, memory, layer, info.GetDevice(), host);
}

// While a rendering is suspended, the callback's commands are held back in the post-emit pool. The
// resuming part records its own callback and then appends what was held back. A part that does
// both only adds to the held-back pool. If there is no such pool, the commands go straight into
// the current one.
void SubpassRecorder::PostEmitCallbackProc(const RenderPassInstanceInternal& instance, CommandListPool& pool,
                                           CommandMemAllocator& memory, EmitCallbackInfo& emit)
{
    CommandListPool* postEmitPool = emit.extra != nullptr ? emit.extra->postEmitPool : nullptr;
    if (IsSuspending(instance) && postEmitPool != nullptr) {
        (void)emit.postEmit(*postEmitPool, memory, emit.user);
        return;
    }
    (void)emit.postEmit(pool, memory, emit.user);
    if (IsResuming(instance) && postEmitPool != nullptr && !postEmitPool->Empty()) {
        pool.Splice(pool.EndPosition(), *postEmitPool);
    }
}

// ---- tiler job, JIT memory and frame start -------------------------------------------

ErrorCode SubpassRecorder::AllocateJitMem(CommandMemAllocator& memory)
{
    // The record is written through a plain pointer here and read by a DMA job in
    // EmitHeapAddressPatch at the same numeric address, so the memory must have one address for
    // both sides.
    const uint64_t address = memory.AllocSameVa(JIT_RECORD_BYTES, JIT_RECORD_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA);
    if (address == 0) {
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Memory allocation for heap jit mem failed in BeginSubpass.");
    }
    m_jitMem = reinterpret_cast<JitMem*>(address);
    // The heap itself does not exist while commands are recorded. The address stays zero until the
    // heap is allocated, and the size is a default that UpdateHeapSize can still change.
    m_jitMem->address = 0;
    m_jitMem->size = JIT_RECORDED_HEAP_SIZE;
    m_jitMem->backupIndex = NO_JIT_SLOT;
    return EC_SUCCESS;
}

void SubpassRecorder::ConfigTilingJob(AreaEncoder& encoder, unsigned bit, const CommandAreaRender* area,
                                      const JitMem& jit, uint32_t jobIndex)
{
    const unsigned jdh = GpuTjdGetTilingJdhOffset(bit);
    GpuJdhSetJobTypeEncode(encoder, GPU_JDH_JOB_TYPE_TILING, jdh);
    GpuJdhSetJobIndexEncode(encoder, jobIndex, jdh);
    GpuJdhSetJobBarrierEncode(encoder, GPU_JDH_JOB_BARRIER_SET, jdh);
    GpuTjdSetFbdPtrEncode(encoder, GetFrameBufferAddress(area), bit);
    // The tiler is told of less than the record asks for, since HEAP_RESERVED_BYTES are kept back.
    // The record's size must not fall below that reserve. UpdateHeapSize has to apply the same
    // subtraction.
    GpuTjdSetHeapSizeEncode(encoder, jit.size - HEAP_RESERVED_BYTES, bit);
}

// The record must exist already, as it is dereferenced here. The tiling job is written only into
// the first area, but the heap address has to reach the frame buffer descriptor of every slice.
ErrorCode SubpassRecorder::ConfigTjd(RenderPassInstanceInternal& instance, AreaEncoder& encoder,
                                     CommandListPool& pool, CommandMemAllocator& memory, HostMemAllocator& host,
                                     uint32_t jobIndex)
{
    ConfigTilingJob(encoder, 0, instance.m_renderCommandAreas[0], *m_jitMem, jobIndex);
    return EmitHeapAddressPatch(pool, memory, *m_jitMem, instance.m_renderCommandAreas.Data(),
                                instance.m_renderCommandAreas.Size(), host, "");
}

// The heap address is known only when the heap is allocated, so it cannot be written into the
// descriptors now. A DMA job copies it from the record at run time, once into the tiling job of
// the first area and once into each frame buffer descriptor: three areas make four copies. With no
// areas there is nothing to do, which counts as success.
ErrorCode SubpassRecorder::EmitHeapAddressPatch(CommandListPool& pool, CommandMemAllocator& memory,
                                                const JitMem& jit, CommandAreaRender* const* areas, uint64_t count,
                                                HostMemAllocator& host, const char* name)
{
    Utils::Vector<BufferCopy> regions(host);
    // Room for all regions is reserved up front, so the results of the PushBack calls below can be
    // ignored.
    if (count == 0 || !regions.Reserve(count + 1)) {
        return count == 0 ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
    }
    const uint64_t source = reinterpret_cast<uint64_t>(&jit.address);
    (void)regions.PushBack(BufferCopy{source, GetTilingEmitAddress(areas[0]) + TJD_HEAP_ADDRESS_OFFSET,
                                      sizeof(jit.address)});
    for (uint64_t i = 0; i < count; ++i) {
        (void)regions.PushBack(
            BufferCopy{source, GetFrameBufferAddress(areas[i]) + FBD_HEAP_ADDRESS_OFFSET, sizeof(jit.address)});
    }
    // Ahead of the tiling job on the binning channel, after everything
    // emitted before it.
    const JobEmitInfo emit = {Gpu::EMIT_CHANNEL_BINNING, 0, 0, false, true, true};
    return Fcp::Dma(0, 0, static_cast<uint32_t>(regions.Size()), regions.Data(), name).Emit(memory, pool, emit);
}

// A subpass has one tiling job, in the first slice's area, however many slices are rendered. The
// areas must not be empty.
void SubpassRecorder::EmitTjd(const RenderPassInstanceInternal& instance, AreaEncoder& encoder)
{
    encoder.Emit(Gpu::EMIT_CHANNEL_BINNING, GetTilingEmitAddress(instance.GetRenderCommandAreas()[0]), false, "",
                 false);
}

// The job may already be in the binning list. It is not removed from there; its type in the area
// is overwritten instead, so that it does nothing when it is reached.
void SubpassRecorder::InvalidateTjd(const RenderPassInstanceInternal& instance, CommandListPool& pool)
{
    if (instance.GetRenderCommandAreas().Empty()) {
        return;
    }
    AreaEncoder encoder(&pool, instance.GetRenderCommandAreas()[0], GetCommandAreaRenderSize(instance), 0);
    GpuJdhSetJobTypeEncode(encoder, GPU_JDH_JOB_TYPE_NULL, GpuTjdGetTilingJdhOffset(0));
}

// Must run after ConfigRenderingJobs, because the size is chosen from the tile size and one-bin
// flag in the first frame buffer descriptor. One bin takes JIT_ONE_BIN_HEAP_SIZE, a 64x64 tile
// takes JIT_SMALL_TILE_HEAP_SIZE, and a tile size not listed here keeps the default. An instance
// that asks to keep its heap size always gets the default.
void SubpassRecorder::UpdateHeapSize(const RenderPassInstanceInternal& instance)
{
    if (m_jitMem == nullptr || instance.GetRenderCommandAreas().Empty()) {
        return;
    }
    CommandAreaRender* area = instance.GetRenderCommandAreas()[0];
    uint64_t size = JIT_RECORDED_HEAP_SIZE;
    if (!instance.GetKeepHeapSize()) {
        const GpuFbd* fbd = reinterpret_cast<const GpuFbd*>(area->bytes + CommandAreaRender::FRAME_BUFFER_OFFSET);
        const uint32_t tile = GpuFbdGetEffectiveTileSize(fbd);
        if (GpuFbdGetOneBinEnable(fbd) != 0) {
            size = JIT_ONE_BIN_HEAP_SIZE;
        } else if (tile == GPU_FBD_TILE_64X32 || tile == GPU_FBD_TILE_64X64 || tile == GPU_FBD_TILE_128X64) {
            size = JIT_SMALL_TILE_HEAP_SIZE;
        }
    }
    m_jitMem->size = static_cast<uint32_t>(size);
    // The tiling job must not be told of more heap than the queue will
    // allocate for the record, or the tiler writes past the heap's end.
    AreaEncoder encoder(nullptr, area, GetCommandAreaRenderSize(instance), 0);
    // Only a field in memory changes and nothing is emitted, so this encoder needs no pool.
    GpuTjdSetHeapSizeEncode(encoder, m_jitMem->size - HEAP_RESERVED_BYTES, 0);
}

ErrorCode SubpassRecorder::InitiateFrameStart(RenderPassInstanceInternal& instance, CommandListPool& pool)
{
    if (instance.GetRenderCommandAreas().Empty()) {
        return EC_SUCCESS;
    }
    // The encoder has no area, because EmitTjd passes the address of the tiling job itself and
    // writes no field.
    AreaEncoder encoder(&pool, nullptr, 0, 0);
    EmitTjd(instance, encoder);
    return EC_SUCCESS;
}

// Copies the first area's tiling job into the slot. The copy is made by a DMA job on the binning
// channel, so the slot receives the job as it stands when the copy runs and not as it is during
// recording. A zero slot or an instance without areas is no error; nothing is copied.
ErrorCode SubpassRecorder::PatchFrameStartJit(RenderPassInstanceInternal& instance, CommandListPool& pool,
                                              CommandMemAllocator& memory, uint64_t slot)
{
    if (slot == 0 || instance.GetRenderCommandAreas().Empty()) {
        return EC_SUCCESS;
    }
    const JobEmitInfo emit = {Gpu::EMIT_CHANNEL_BINNING, FRAME_START_COPY_JOB_INDEX, 0, false, true, true};
    return Fcp::Dma(slot, GetTilingEmitAddress(instance.GetRenderCommandAreas()[0]), FRAME_START_JOB_BYTES, "")
        .Emit(memory, pool, emit);
}

// ---- suspended and resumed rendering ------------------------------------------------

ErrorCode SubpassRecorder::PatchRenderingHandleInternal(CommandListPool& pool, CommandMemAllocator& memory,
                                                        const RenderingHandle& source,
                                                        const RenderingHandle& destination)
{
    // An empty handle on either side means that there is nothing to carry over, which counts as
    // success.
    if (source.area == nullptr || destination.area == nullptr) {
        return EC_SUCCESS;
    }
    // A resuming part with more slices than the suspended one would render
    // slices nobody configured: the recording fails rather than copy from
    // past the suspended areas or leave those jobs empty.
    if (destination.count > source.count) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "A resumed rendering has %u slices, more than the %u it resumes.", destination.count,
                       source.count);
    }
    SyncParam param;
    param.srcMask = SyncManager::VulkanStageMaskToSyncChannelMask(VK_PIPELINE_STAGE_VERTEX_SHADER_BIT, false);
    param.dstMask = SyncManager::VulkanStageMaskToSyncChannelMask(VK_PIPELINE_STAGE_VERTEX_SHADER_BIT, true);
    ErrorCode result = pool.PrepareSyncCommandList(param);
    if (result != EC_SUCCESS) {
        return result;
    }
    // The resuming part may have fewer slices than the suspended one. With 2 against 3, only the
    // first two are copied.
    const uint32_t count = destination.count;
    const uint8_t* from = reinterpret_cast<const uint8_t*>(source.area);
    const uint8_t* to = reinterpret_cast<const uint8_t*>(destination.area);
    const JobEmitInfo emit = {Gpu::EMIT_CHANNEL_BINNING, 0, 0, false, true, false};
    for (uint32_t i = 0; i < count; ++i) {
        // Each side steps by its own stride, as the two blocks were allocated separately. With
        // strides of 1024 and 2048, slice 1 is read at byte 1024 and written at byte 2048.
        const uint64_t src = reinterpret_cast<uint64_t>(from + static_cast<uint64_t>(i) * source.stride);
        const uint64_t dst = reinterpret_cast<uint64_t>(to + static_cast<uint64_t>(i) * destination.stride);
        result = Fcp::Dma(dst, src, RESUME_PATCH_BYTES, "dma").Emit(memory, pool, emit);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    const CacheFlushEmitInfo flush{Gpu::EMIT_CHANNEL_BINNING, true, "binning-only flush job"};
    // The copied descriptors have to be visible to the jobs that read them next. Written data is
    // cleaned out of the L2 cache and stale entries are invalidated, since a job could otherwise
    // still see the old contents of the areas.
    result = CacheFlushJobBuilder::Emit(flush, pool, memory, 0, GpuCfdInvalidateGpcrwCache{1},
                                        GpuCfdInvalidateGpcroCache{1}, GpuCfdCleanL2Rw{1}, GpuCfdCleanL2Bypass{1},
                                        GpuCfdBinningEnable{1}, GpuCfdInvalidateL2Rw{1}, GpuCfdInvalidateL2Ro{1});
    if (result != EC_SUCCESS) {
        return result;
    }
    // The closing barrier gets a sync list behind the copies. It holds back all channels until the
    // copies and the flush on the binning channel are done.
    result = pool.PrepareSyncCommandList(param);
    if (result != EC_SUCCESS) {
        return result;
    }
    SyncManager::PipelineStageSync(pool, SYNC_CHANNEL_BINNING, SYNC_CHANNEL_ALL, false);
    return EC_SUCCESS;
}

// ---- rendering jobs -------------------------------------------------------------------

ErrorCode SubpassRecorder::ConfigAndEmitRenderingJobs(RenderPassInstanceInternal& instance, CommandListPool& pool,
                                                      CommandMemAllocator& memory, HostMemAllocator& host)
{
    // No area is set yet. ConfigRenderingJobs and EmitRenderingJobs set the area of each slice in
    // turn.
    AreaEncoder encoder(&pool, nullptr, 0, 0);
    // The part that suspended has already written the descriptors, rendering jobs and heap size,
    // so a resumed rendering goes straight to emission.
    if (!IsResuming(instance)) {
        const ErrorCode result = ConfigRenderingJobs(instance, encoder, memory, host);
        if (result != EC_SUCCESS) {
            return result;
        }
        // This has to follow ConfigRenderingJobs, because CrcInfoOf takes the width and height
        // from each slice's frame buffer descriptor.
        for (uint64_t s = 0; s < instance.m_renderCommandAreas.Size(); ++s) {
            CrcInfo crc = CrcInfoOf(instance, instance.m_renderCommandAreas[s]);
            CrcHandler::ConfigCrc(memory, &pool, instance.GetImageViews(), crc);
        }
        UpdateHeapSize(instance);
        // HandleConstraints: no hardware constraint needs a patch here.
        encoder.Barrier(RENDERING_BARRIER_FLAGS);
    }
    // Members before the tail stop here. Their descriptors are registered in the superbin, and the
    // tail's jobs do the rendering.
    if (IsNonTailGroupMember(instance)) {
        return EC_SUCCESS;
    }
    // Targets the descriptors had to write raw are decompressed before the
    // rendering and compressed again after it.
    const Device* device = instance.GetRenderingInfo().GetDevice();
    // The enhance builder needs a device. Without one, the jobs are emitted with no decompression
    // or recompression around them.
    if (device == nullptr) {
        return IsSuspending(instance) ? EC_SUCCESS : EmitRenderingJobs(instance, encoder);
    }
    EnhanceJobBuilder enhance(*device, pool, memory, host, instance.GetImageViews());
    const uint32_t subpass = instance.GetSubpassIndex();
    // A suspended rendering has its jobs configured but not emitted. The part that ends the
    // rendering emits them from the same or the copied areas.
    if (!IsSuspending(instance)) {
        ErrorCode result = enhance.BuildDecompress(instance.GetRenderingInfo(), subpass);
        if (result != EC_SUCCESS) {
            return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Build decompress failed.");
        }
        result = EmitRenderingJobs(instance, encoder);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return enhance.BuildRecompress(instance.GetRenderingInfo(), subpass);
}

// Fills each slice's area from the targets up to the job: render target descriptors, shading rate
// descriptor, frame buffer descriptor, then the rendering job. ConfigRjd reads the bounding box
// and tile size back from the frame buffer descriptor, so the job has to come last. A failure in
// one slice ends the loop and leaves the later slices unconfigured.
ErrorCode SubpassRecorder::ConfigRenderingJobs(RenderPassInstanceInternal& instance, AreaEncoder& encoder,
                                               CommandMemAllocator& memory, HostMemAllocator& host)
{
    const uint32_t n = GetNumRenderTargets(instance);
    const uint64_t size = GetCommandAreaRenderSize(instance);
    const bool shadingRate = IsAttachmentShadingRateEnabled(instance);
    const uint32_t tileCode = GetEffectiveTileSize(instance);
    for (uint64_t s = 0; s < instance.m_renderCommandAreas.Size(); ++s) {
        const uint32_t slice = static_cast<uint32_t>(s);
        CommandAreaRender* area = instance.m_renderCommandAreas[s];
        encoder.SetCmdArea(area, size, 0);
        ConfigRtds(instance, encoder, slice);
        if (shadingRate) {
            // The shading rate descriptor's place depends on the number of render targets, so n
            // must be the count the area was sized for.
            ConfigSrd(instance, encoder, GetSrdOffset(n));
        }
        ErrorCode result = ConfigFbd(instance, encoder, memory, host, slice);
        if (result != EC_SUCCESS) {
            return result;
        }
        GpuFbd* fbd = reinterpret_cast<GpuFbd*>(area->bytes + CommandAreaRender::FRAME_BUFFER_OFFSET);
        // The callbacks run once per subpass and see the first slice's descriptor, after ConfigFbd
        // has filled it.
        if (s == 0) {
            result = instance.InvokeFbdCallbacks(fbd);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
        if (IsGroupMember(instance)) {
            Superbin* superbin = GroupSuperbin(instance);
            if (superbin == nullptr) {
                return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                               "A local group member has no superbin to join.");
            }
            const RenderingInfo& info = instance.GetRenderingInfo();
            const AttachmentVector* attachments = info.GetAttachments();
            const uint64_t inputMap = attachments == nullptr ? 0
                                                             : Superbin::CalculateInputAttachmentMap(
                                                                   CurrentSubpass(instance), *attachments);
            // BeginSubpass gives each member a new record and overwrites m_jitMem with it. The
            // record is therefore handed to the superbin here, before the next member begins.
            JitMem* jit = static_cast<SubpassRecorder*>(instance.m_subpassUser)->m_jitMem;
            result = superbin->ReserveInEachRun(inputMap, fbd, jit);
            if (result != EC_SUCCESS) {
                return result;
            }
            // Only the tail's rendering jobs start the run.
            if (CurrentSubpass(instance).localOperationOrder != LOCAL_ORDER_TAIL) {
                continue;
            }
        }
        DamageRegion::TemInfo tem = {};
        bool temEnabled = false;
        // Without damage rectangles tem stays zeroed, and the job is written with that feature
        // off.
        if (!instance.GetDamageRects().Empty()) {
            temEnabled = DamageRegion::DisposeTemConfig(memory, instance.GetRenderingInfo(), instance.GetDamageRects(),
                                                        tileCode, tem);
        }
        // Each layer has its own stretch of the array, counted by layer and not by slice: with
        // views {1, 3}, slice 1 starts at 3 * BIN_SORT_SCRATCH_PER_SLICE. A zero base must stay
        // zero, because ConfigRjd takes any other value as sorting switched on. The product is
        // formed in 64 bits.
        const uint64_t sortedBins =
            instance.m_sortedBinArray == 0
                ? 0
                : instance.m_sortedBinArray + uint64_t{BIN_SORT_SCRATCH_PER_SLICE} * GetLayerId(instance, slice);
        const RjdConfigInfo job = {instance.m_renderingJobIndex,
                                   GetLayerId(instance, slice),
                                   n,
                                   GetFrameBufferAddress(area),
                                   instance.m_vrEnabled,
                                   shadingRate,
                                   sortedBins,
                                   temEnabled,
                                   tem.rowPitch,
                                   reinterpret_cast<uint64_t>(tem.mask)};
        ConfigRjd(encoder, RJD_BIT, job);
        // The index goes up only for jobs that are written, so the slices of one instance get
        // consecutive indices. Group members before the tail use none.
        ++instance.m_renderingJobIndex;
    }
    return EC_SUCCESS;
}

// The result holds pointers to the instance's rendering info and bounding box, so it must not
// outlive the instance.
CrcInfo SubpassRecorder::CrcInfoOf(const RenderPassInstanceInternal& instance, CommandAreaRender* area)
{
    const GpuFbd* fbd = reinterpret_cast<const GpuFbd*>(area->bytes + CommandAreaRender::FRAME_BUFFER_OFFSET);
    return {reinterpret_cast<uint64_t>(area->bytes + CommandAreaRender::RENDER_TARGET_OFFSET),
            &instance.GetRenderingInfo(),
            instance.GetSubpassIndex(),
            &instance.GetBoundBox(),
            GpuFbdGetWidth(fbd),
            GpuFbdGetHeight(fbd),
            instance.GetWriteBackMask()};
}

// The VRLC fields of the targets the subpass writes: compressed where the
// surface is, else raw.
void SubpassRecorder::EnhanceTargets(const RenderPassInstanceInternal& instance, CommandAreaRender* area)
{
    const RenderingInfo& info = instance.GetRenderingInfo();
    const uint32_t subpass = instance.GetSubpassIndex();
    const uint32_t samples = info.GetSampleCountInSubpass(subpass);
    const uint32_t count = info.GetNumColorAttachmentsInSubpass(subpass);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t attachment = info.GetColorAttachmentInSubpass(i, subpass);
        // An unused location is skipped, but i still advances, so each descriptor stays at its
        // color location. Attachments {4, unused, 7} touch descriptors 0 and 2.
        if (!IsAttachmentIndexValid(attachment)) {
            continue;
        }
        GpuRtd* rtd = reinterpret_cast<GpuRtd*>(area->bytes + CommandAreaRender::RENDER_TARGET_OFFSET +
                                                CommandAreaRender::RENDER_TARGET_BYTES * i);
        ImageBlockCompress::EnhanceRtd(rtd, instance.GetImageView(attachment), samples, i, false);
    }
    const uint32_t depth = info.GetDepthStencilAttachmentInSubpass(subpass);
    ImageView* view = IsAttachmentIndexValid(depth) ? instance.GetImageView(depth) : nullptr;
    // The depth-stencil target has no render target descriptor. Its compression fields are in the
    // frame buffer descriptor, and they are left alone when the subpass has no such target.
    if (view != nullptr) {
        ImageBlockCompress::EnhanceFbd(
            reinterpret_cast<GpuFbd*>(area->bytes + CommandAreaRender::FRAME_BUFFER_OFFSET), *view, false);
    }
}

// The frame buffer descriptor is read through its address as ordinary memory, so it must be
// complete before this call and readable from the host.
void SubpassRecorder::ConfigRjd(AreaEncoder& encoder, unsigned bit, const RjdConfigInfo& info)
{
    // The job covers the frame's bounding box in whole tiles.
    const GpuFbd* fbd = reinterpret_cast<const GpuFbd*>(info.fbd);
    const Gpu::TileDimensions tile = Gpu::FbdTileDimensions(GpuFbdGetEffectiveTileSize(fbd));
    const unsigned jdh = GpuRjdGetRenderJdhOffset(bit);
    GpuJdhSetJobTypeEncode(encoder, GPU_JDH_JOB_TYPE_RENDER, jdh);
    GpuJdhSetJobIndexEncode(encoder, info.jobIndex, jdh);
    // Pixel bounds become tile indices by integer division, and the maximum is inclusive. With
    // 32x32 tiles, a box from 0 to 1919 by 0 to 1079 gives tiles 0 to 59 across and 0 to 33 down.
    GpuRjdSetBoundMinXEncode(encoder, GpuFbdGetBboxMinX(fbd) / tile.width, bit);
    GpuRjdSetBoundMinYEncode(encoder, GpuFbdGetBboxMinY(fbd) / tile.height, bit);
    GpuRjdSetBoundMaxXEncode(encoder, GpuFbdGetBboxMaxX(fbd) / tile.width, bit);
    GpuRjdSetBoundMaxYEncode(encoder, GpuFbdGetBboxMaxY(fbd) / tile.height, bit);
    GpuRjdSetRtNumberEncode(encoder, static_cast<GpuRjdRtNumber>(info.rtNumber), bit);
    GpuRjdSetLayerIdEncode(encoder, info.layerId, bit);
    GpuRjdSetVrEnableEncode(encoder, static_cast<GpuRjdVrEnable>(info.vrEnable ? 1 : 0), bit);
    GpuRjdSetVrsImageBoundEncode(encoder, static_cast<GpuRjdVrsImageBound>(info.vrsImageBound ? 1 : 0), bit);
    GpuRjdSetFbdPtrEncode(encoder, static_cast<unsigned int>(info.fbd), bit);
    // The enable flag and the pointer are written together, so sorting is never switched on
    // without an array.
    if (info.sortedBinArray != 0) {
        GpuRjdSetBinSortingEnableEncode(encoder, static_cast<GpuRjdBinSortingEnable>(1), bit);
        GpuRjdSetSortedBinArrayPtrEncode(encoder, info.sortedBinArray, bit);
    }
    GpuRjdSetTemEnableFlagEncode(encoder, static_cast<GpuRjdTemEnableFlag>(info.temEnable ? 1 : 0), bit);
    GpuRjdSetTemRowStrideEncode(encoder, info.temRowStride, bit);
    GpuRjdSetTemPtrEncode(encoder, static_cast<unsigned int>(info.temPtr), bit);
}

ErrorCode SubpassRecorder::EmitRenderingJobs(const RenderPassInstanceInternal& instance, AreaEncoder& encoder)
{
    const Range2D& area = instance.GetBoundBox();
    const RenderingInfo& info = instance.GetRenderingInfo();
    if (area.x0 == area.x1 || area.y0 == area.y1 || info.GetFrameBufferWidth() == 0 ||
        info.GetFrameBufferHeight() == 0) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Current renderpass has invalid renderArea or frameBuffer size.");
        // The jobs are still emitted below, but as null jobs. The rendering list keeps its usual
        // sequence while nothing is drawn.
        InvalidateRjd(instance, encoder);
    }
    const uint64_t size = GetCommandAreaRenderSize(instance);
    for (uint64_t s = 0; s < instance.GetRenderCommandAreas().Size(); ++s) {
        CommandAreaRender* slice = instance.GetRenderCommandAreas()[s];
        encoder.SetCmdArea(slice, size, 0);
        encoder.Emit(Gpu::EMIT_CHANNEL_RENDER, GetRenderingEmitAddress(slice), false, "", false);
    }
    return EC_SUCCESS;
}

// The rendering counterpart of InvalidateTjd. It goes through all the areas, since each slice has
// a rendering job of its own, and it changes only the job type. The encoder is left on the last
// area, so the caller has to set the area again before it goes on.
void SubpassRecorder::InvalidateRjd(const RenderPassInstanceInternal& instance, AreaEncoder& encoder)
{
    const uint64_t size = GetCommandAreaRenderSize(instance);
    for (uint64_t s = 0; s < instance.GetRenderCommandAreas().Size(); ++s) {
        encoder.SetCmdArea(instance.GetRenderCommandAreas()[s], size, 0);
        GpuJdhSetJobTypeEncode(encoder, GPU_JDH_JOB_TYPE_NULL, GpuRjdGetRenderJdhOffset(RJD_BIT));
    }
}

}  // namespace Core
