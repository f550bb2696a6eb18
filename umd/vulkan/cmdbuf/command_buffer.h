// Command buffers: the object vkCmd* calls record into.  Four command-list
// pools hold the recording (the queue submits the main one; amending,
// deferring and resume lists are folded into it), command memory is
// borrowed from the command pool, and the first failure of a recording is
// kept and reported by End.
#ifndef UMD_VULKAN_CMDBUF_COMMAND_BUFFER_H
#define UMD_VULKAN_CMDBUF_COMMAND_BUFFER_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/desc/command_area_dirty.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/resource_desc.h"
#include "umd/mmngr/dev_mem_types.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/cmdbuf/barrier_info.h"
#include "umd/vulkan/cmdbuf/command_area.h"
#include "umd/vulkan/cmdbuf/command_buffer_device_data.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/cmdbuf/command_pool.h"
#include "umd/vulkan/cmdbuf/draw_call_merger.h"
#include "umd/vulkan/draw/enhance/draw_enhance_feedback.h"
#include "umd/vulkan/cmdbuf/draw_services_placeholder.h"
#include "umd/vulkan/query/query_info.h"
#include "umd/vulkan/query/query_pool.h"
#include "umd/vulkan/renderpass/render_pass_instance.h"
#include "umd/vulkan/cmdbuf/recording_state.h"
#include "umd/vulkan/cmdbuf/subpass_recorder.h"
#include "umd/vulkan/device/cl_profiling.h"
#include "umd/vulkan/renderpass/render_target_state.h"

namespace Core {

class Device;
class DevMemAllocator;
class DeviceMemory;
class RenderPass;
class Framebuffer;
class Event;
class Image;
class PipelineTable;
class DescriptorSetTable;
class RenderNodeTree;
class TreeRenderer;

struct CommandBufferAllocateInfo {
    CommandPool* commandPool = nullptr;
    bool primary = true;
};

struct RenderPassInheritanceInfo {
    RenderPass* renderPass = nullptr;
    uint32_t subpass = 0;
    Framebuffer* framebuffer = nullptr;
};

struct CommandBufferBeginInfo {
    CommandMemAllocator* cmdMemAllocator = nullptr;
    uint32_t usageFlags = 0;
    const RenderPassInheritanceInfo* renderPassInheritance = nullptr;
    const RenderTargetInfo* renderingInheritance = nullptr;
    uint64_t stateImageAddress = 0;
};

enum CommandBufferState : uint32_t {
    COMMAND_BUFFER_STATE_INITIAL = 0,
    COMMAND_BUFFER_STATE_RECORDING = 1,
    COMMAND_BUFFER_STATE_EXECUTABLE = 2,
    COMMAND_BUFFER_STATE_INVALID = 4,
};

constexpr uint32_t JOB_INDEX_CHANNELS = 5;
constexpr uint32_t JOB_INDEX_START = 10;
constexpr uint32_t USAGE_RENDER_PASS_CONTINUE = VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT;
constexpr uint32_t USAGE_SIMULTANEOUS_USE = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
constexpr uint32_t SEC_LIST_DEFERRED_SUBMIT = 2;

// The recording state the lifecycle itself sets or reads; the per-kind
// pipeline records, dynamic values, push-constant store and thread-storage
// state are members of their own beside it.  The members before the
// job-index counters are the part a partial reset clears.
struct ResourceState {
    // Bits of CommandAreaDirty (umd/desc/command_area_dirty.h).
    uint32_t commandAreaDirtyMask;
    uint32_t resourceChangeMask;
    uint32_t pushConstantChanged;
    uint32_t jobIndex[JOB_INDEX_CHANNELS];
    bool inRenderPass;
    uint32_t sampleCount;
    bool xfbExternedMode;
    bool dummyDrawPending;
    uint64_t frameStartSlot;
    // Render-pass commands: the force-Vulkan source of pipeline binding in
    // the GLES flavour, active conditional rendering (its SetRenderEnable
    // mode and predicate address), a subpass-shading flush for the end of
    // the subpass, and the graphics binding counter.
    bool forceVulkanSource;
    bool conditionalRendering;
    uint32_t conditionalRenderMode;
    uint64_t conditionalPredicate;
    bool subpassShadingFlush;
    uint32_t graphicsBindingCounter;
};

class CommandBuffer;
class CommandBufferInternal;

template <typename Impl>
class CommandBufferCommon {
public:
    CommandBufferCommon(const Device& device, HostMemAllocator& allocator, ApiMode apiMode);
    ~CommandBufferCommon();
    CommandBufferCommon(const CommandBufferCommon&) = delete;
    CommandBufferCommon& operator=(const CommandBufferCommon&) = delete;

    Impl& GetImpl() { return static_cast<Impl&>(*this); }
    const Impl& GetImpl() const { return static_cast<const Impl&>(*this); }

    ErrorCode Init(const CommandBufferAllocateInfo& info);
    ErrorCode Begin(const CommandBufferBeginInfo& info);
    ErrorCode End();
    void Reset(uint32_t flags);
    void SetErrorState(ErrorCode code) { m_errorState = code; }
    ErrorCode GetErrorState() const { return m_errorState; }
    ErrorCode PreCheckForCommandBuffer();

    // Dispatch fronts (dispatch.cpp).
    void Dispatch(uint32_t baseX, uint32_t baseY, uint32_t baseZ, uint32_t countX, uint32_t countY, uint32_t countZ);
    void Dispatch(const uint32_t (&globalOffset)[3], const uint32_t (&globalSize)[3], const uint32_t (&localSize)[3],
                  const ClProfilingParam& profiling);
    void DispatchIndirect(const Buffer& buffer, uint64_t offset);
    void DrawCluster(uint32_t x, uint32_t y, uint32_t z);
    void DrawClusterIndirect(const Buffer& buffer, uint64_t offset);

    // Barrier and event fronts (barrier_recording.cpp).
    void PipelineBarrier(uint32_t dependencyFlags, PipelineBarrierInfo& info);
    void WaitEvents(VkEvent_T* const* events, uint32_t count, const PipelineBarrierInfo& info, uint32_t mode);
    void SyncToMem(uint8_t mode);

    bool IsPrimary() const { return m_primary; }
    bool IsProtected() const { return m_protectedMode; }
    uint32_t GetUsageFlags() const { return m_usageFlags; }
    uint32_t GetRecordState() const { return m_recordState; }
    CommandListPool* GetCommandListPool() { return &m_mainPool; }
    CommandMemAllocator* GetCommandMemAllocator() const { return m_cmdMemAllocator; }
    HostMemAllocator& GetHostMemAllocator() { return *m_hostAllocator; }
    const Device& GetDevice() const { return *m_device; }
    ApiMode GetApiMode() const { return m_apiMode; }

protected:
    // Takes over the other buffer's recording: its lists and its command
    // memory, which the other no longer holds.
    CommandBufferCommon(CommandBufferCommon&& other);
    void ReleaseCommandMemory();

    ApiMode m_apiMode;
    HostMemAllocator* m_hostAllocator;
    CommandMemAllocator* m_cmdMemAllocator = nullptr;
    const Device* m_device;
    CommandListPool m_mainPool;
    CommandListPool m_amendingPool;
    CommandListPool m_deferringPool;
    uint32_t m_recordState = COMMAND_BUFFER_STATE_INITIAL;
    ErrorCode m_errorState = EC_SUCCESS;
    bool m_primary = true;
    bool m_protectedMode = false;
    CommandPool* m_commandPool = nullptr;
    uint32_t m_usageFlags = 0;
    bool m_externalCmdMemAllocator = false;
    // Set by every recording operation (through its pre-check) and by the
    // mutable accessors of the recording records; clear only while those
    // records hold exactly what a begin writes into them, so that begin
    // and end of a buffer that recorded nothing skip rewriting them.
    bool m_recordingTouched = true;
    // Set at an end when the recording wrote nothing and changed nothing a
    // reset clears (see EndImpl); the reset and the begin after it then
    // skip clearing what is still clear.  Cleared at that begin.
    bool m_blankRecording = false;

private:
    // The device's null job is looked up once for all the buffer's pools.
    CommandBufferCommon(const Device& device, HostMemAllocator& allocator, ApiMode apiMode, uint64_t nullJob);
};

class CommandBufferInternal : public CommandBufferCommon<CommandBufferInternal> {
public:
    using Common = CommandBufferCommon<CommandBufferInternal>;

    CommandBufferInternal(const Device& device, HostMemAllocator& allocator, ApiMode apiMode);
    CommandBufferInternal(CommandBufferInternal&& other);
    ~CommandBufferInternal();

    ErrorCode InitImpl()
    {
        const ErrorCode result = m_renderPassInstance.Init();
        return result != EC_SUCCESS ? result : InitScratchRecord();
    }
    ErrorCode BeginImpl(const CommandBufferBeginInfo& info);
    void EndImpl();
    // The main pool's deferred opening (see BeginImpl).
    static void OpenFirstList(void* buffer);
    void OpenFirstList();
    void WriteBeginWords();
    void ResetImpl(uint32_t flags);
    // For a freed buffer its pool keeps, before its releasing reset: gives
    // back what only the buffer's destruction gave back (list objects,
    // sync objects, folded-in pools, the tree renderer).
    void ReleaseForReuse();
    template <bool Partial>
    ErrorCode ResetState();
    DrawCallMerger& GetDrawCallMerger() { return m_drawCallMerger; }
    StateBundle& GetStateBundle() { return m_stateBundle; }
    DrawEnhanceInternal& GetDrawEnhance() { return m_drawEnhance.Get(); }
    const DrawEnhanceInternal& GetDrawEnhance() const { return m_drawEnhance.Get(); }
    FeedbackLoopDetectorInternal& GetFeedbackLoop() { return m_feedbackLoop; }

    void ExecuteCommands(uint32_t count, CommandBuffer* const* secondaries);

    // Render passes and dynamic renderings (render_pass_commands.cpp).
    void BeginRenderPass(const VkRenderPassBeginInfo* info);
    void BeginRendering(const SinglePassRenderingInfo& info);
    void NextSubpass(uint32_t contents);
    // Ends every subpass left, then the pass.
    void EndRenderPass();
    void EndRendering() { EndRender(); }
    void EndRender();
    void TransferToRenderPassState(RenderPassState& state) const;
    void DummyDrawIfNeeded();
    // Fills a CallBackEmitInfo from this buffer's state.
    void CreateCallBackEmitInfo(void* info);

    // Render-node trees (tree_renderer.cpp): drawn by the buffer's tree
    // renderer, made on first use.
    void RenderTrees(const PipelineTable& pipelines, const DescriptorSetTable& descriptorSets,
                     RenderNodeTree* const* trees, uint32_t count);
    TreeRenderer* GetTreeRenderer() const { return m_treeRenderer; }

    // At submission: records into pool the commands that join this buffer's
    // resumed rendering to the one `suspending` left suspended.
    ErrorCode ResumeRenderPass(CommandListPool& pool, CommandMemAllocator& memory, CommandBuffer& suspending);

    bool InRenderPass() const { return m_resourceState.inRenderPass; }
    bool HasBinningJobs() const { return m_resourceState.jobIndex[Gpu::EMIT_CHANNEL_BINNING] != JOB_INDEX_START; }
    bool NeedResumeRenderPass() const { return m_resumingRenderPass != nullptr; }
    bool HasSuspendingRenderPass() const { return m_suspendingRenderPass != nullptr; }
    RenderPassInstance& GetRenderPassInstance() { return m_renderPassInstance; }
    RenderPassInstance* GetResumingRenderPass() const { return m_resumingRenderPass; }
    RenderPassInstance* GetSuspendingRenderPass() const { return m_suspendingRenderPass; }
    QueryInfo& GetQueryInfo() { return m_queryInfo; }
    // Emits the frame-start job: the pass's own, or for a secondary that
    // continues a render pass a slot of its own that the primary fills.
    ErrorCode FrameStart();
    const ResourceState& GetResourceState() const { return m_resourceState; }
    uint32_t& JobIndex(uint32_t channel) { return m_resourceState.jobIndex[channel % JOB_INDEX_CHANNELS]; }
    CommandListPool& GetAmendingPool() { return m_amendingPool; }
    CommandListPool& GetDeferringPool() { return m_deferringPool; }
    CommandListPool& GetResumePool() { return m_resumePool; }
    PayloadEncoder<1, CommandListPool>& GetMainEncoder() { return m_mainEncoder; }
    uint64_t GetStateImageAddress() const { return m_stateImageAddress; }

    // Stores the area's root and its changed sub-areas to fresh command
    // memory, rewrites the pointers to the new copies through the main
    // encoder's open group and lists the stores in infos: the root's
    // address, or 0 when command memory ran out.
    uint64_t UpdateDesc(const CommandAreaDesc& area, StoreToMemInfos& infos);
    // The same update with the pointer fields left in `pointers` (in the
    // order the encoder form writes them) for a caller that writes its
    // group's words at once; they are filled on failure too, as far as the
    // update got.
    struct AreaPointers {
        std::array<uint32_t, 12> words{};
        uint32_t fields = 0;
    };
    uint64_t UpdateDesc(const CommandAreaDesc& area, StoreToMemInfos& infos, AreaPointers& pointers);
    uint32_t& CommandAreaDirtyMask() { return m_resourceState.commandAreaDirtyMask; }
    uint32_t& ResourceChangeMask() { return m_resourceState.resourceChangeMask; }

    // The device's shared records, made by its device-data callbacks.
    template <uint32_t Slot>
    static ErrorCode InitDeviceData(const Device& device, DevMemAllocator& allocator, HostMemAllocator& hostAllocator,
                                    unsigned index, void*& out);
    template <uint32_t Slot>
    static ErrorCode InitDeferredDeviceData(const Device& device, DevMemAllocator& allocator,
                                            HostMemAllocator& hostAllocator, unsigned index, void*& record);
    template <uint32_t Slot>
    static void DeInitDeviceData(const Device& device, DevMemAllocator& allocator, HostMemAllocator& hostAllocator,
                                 void* record);

    // The jobs in them: 0 (or null) when the device has none.
    static const CommandBufferDeviceData* GetCommandAreaData(const Device& device);
    const CommandBufferDeviceData* GetCommandAreaData() const { return GetCommandAreaData(*m_device); }
    static uint64_t GetNullJob(const Device& device);
    uint64_t GetNullJob() const { return GetNullJob(*m_device); }
    // The dummy draw job for the sample count: 1, 2 and 4 samples have one
    // each (3 takes that of 4), larger counts none.
    static uint64_t GetDummyDrawJob(const Device& device, uint32_t samples);
    uint64_t GetDummyDrawJob(uint32_t samples) const { return GetDummyDrawJob(*m_device, samples); }
    static uint64_t GetCacheFlushJobForBinningRenderingChain(const Device& device)
    {
        return GetCacheFlushJob(device, CACHE_FLUSH_BINNING_RENDERING_CHAIN);
    }
    static uint64_t GetCacheFlushJobForRenderingOnlyChain(const Device& device)
    {
        return GetCacheFlushJob(device, CACHE_FLUSH_RENDERING_ONLY_CHAIN);
    }
    static uint64_t GetCacheFlushJobForBinningOnlyChain(const Device& device)
    {
        return GetCacheFlushJob(device, CACHE_FLUSH_BINNING_ONLY_CHAIN);
    }
    uint64_t GetCacheFlushJobForBinningOnlyChain() const { return GetCacheFlushJobForBinningOnlyChain(*m_device); }
    // The storage buffers jobs may share; an entry of zeros when the device
    // could not have it.
    static const StorageBufferEntry* GetPreAllocatedTlsBuffer(const Device& device);
    static const StorageBufferEntry* GetPreAllocatedWlsBuffer(const Device& device);
    const StorageBufferEntry* GetPreAllocatedTlsBuffer() const { return GetPreAllocatedTlsBuffer(*m_device); }
    const StorageBufferEntry* GetPreAllocatedWlsBuffer() const { return GetPreAllocatedWlsBuffer(*m_device); }

private:
    void BeginRenderCommonSuffix();
    ErrorCode BuildReadbackAndClearAttachment();
    static uint64_t GetCacheFlushJob(const Device& device, uint32_t job);
    void CommandAreaInit();
    void AppendPointers(const std::array<uint32_t, 12>& words, uint32_t fields);
    ErrorCode BuildSecCommandList(uint32_t count, CommandBuffer* const* secondaries, bool& anyBinningJobs,
                                  bool& needSimultaneousUse);
    ErrorCode ResumeRenderPassForSecCmdBuffer(CommandBuffer* secondary);
    ErrorCode PatchFrameStartJit(uint32_t count, CommandBuffer* const* secondaries);
    ErrorCode SecCommandQueryProc(QueryInfo& primaryInfo) const;

    ResourceState m_resourceState;
    PayloadEncoder<1, CommandListPool> m_mainEncoder;
    PayloadEncoder<1, CommandListPool> m_amendingEncoder;
    PayloadEncoder<1, CommandListPool> m_deferringEncoder;
    DrawCallMerger m_drawCallMerger{*this};
    StateBundle m_stateBundle{m_mainEncoder};
    DrawEnhance m_drawEnhance{*m_hostAllocator};
    FeedbackLoopDetectorInternal m_feedbackLoop{*m_device, *m_hostAllocator};
    CommandListPool m_resumePool;
    Utils::Vector<CommandListPool*> m_ownedPools;
    uint64_t m_stateImageAddress = 0;
    RenderPassInstance m_renderPassInstance;
    // Writes the GPU work of the instance's subpasses.
    SubpassRecorder m_subpassRecorder;
    // The first dynamic rendering of the buffer whose handle is patched when
    // it is submitted (or executed), and the last one that left a handle.
    RenderPassInstance* m_resumingRenderPass = nullptr;
    RenderPassInstance* m_suspendingRenderPass = nullptr;
    QueryInfo m_queryInfo;
    // The current subpass's render targets.
    RenderTargetState m_renderTargetState = {};
    // Per-buffer feature flags that executed secondaries pass on to the
    // primary; their writers give them their meaning.
    bool m_featureFlags[4] = {};
    // Lives from the buffer's first RenderTrees to its destruction.
    TreeRenderer* m_treeRenderer = nullptr;

    // The device-data slots the device gave the two records.
    static uint32_t m_deviceDataIndex;
    static uint32_t m_deviceDataIndexTls;

#include "umd/vulkan/cmdbuf/recording_members.inc"
};

template <>
ErrorCode CommandBufferInternal::InitDeviceData<0>(const Device&, DevMemAllocator&, HostMemAllocator&, unsigned,
                                                   void*&);
template <>
ErrorCode CommandBufferInternal::InitDeviceData<1>(const Device&, DevMemAllocator&, HostMemAllocator&, unsigned,
                                                   void*&);
template <>
ErrorCode CommandBufferInternal::InitDeferredDeviceData<0>(const Device&, DevMemAllocator&, HostMemAllocator&,
                                                           unsigned, void*&);
template <>
ErrorCode CommandBufferInternal::InitDeferredDeviceData<1>(const Device&, DevMemAllocator&, HostMemAllocator&,
                                                           unsigned, void*&);
template <>
void CommandBufferInternal::DeInitDeviceData<0>(const Device&, DevMemAllocator&, HostMemAllocator&, void*);
template <>
void CommandBufferInternal::DeInitDeviceData<1>(const Device&, DevMemAllocator&, HostMemAllocator&, void*);

// The front the entry points hold: forwards every call.
class alignas(64) CommandBuffer {
public:
    CommandBuffer(const Device& device, HostMemAllocator& allocator, ApiMode apiMode)
        : m_internal(device, allocator, apiMode)
    {
    }
    CommandBuffer(CommandBuffer&& other) : m_internal(static_cast<CommandBufferInternal&&>(other.m_internal)) {}

    ErrorCode Init(const CommandBufferAllocateInfo& info) { return m_internal.Init(info); }
    ErrorCode Begin(const CommandBufferBeginInfo& info) { return m_internal.Begin(info); }
    ErrorCode End() { return m_internal.End(); }
    void Reset(uint32_t flags) { m_internal.Reset(flags); }
    void SetErrorState(ErrorCode code) { m_internal.SetErrorState(code); }
    ErrorCode GetErrorState() const { return m_internal.GetErrorState(); }
    bool IsPrimary() const { return m_internal.IsPrimary(); }
    bool IsProtected() const { return m_internal.IsProtected(); }
    bool NeedResumeRenderPass() const { return m_internal.NeedResumeRenderPass(); }
    bool HasSuspendingRenderPass() const { return m_internal.HasSuspendingRenderPass(); }
    HostMemAllocator& GetHostMemAllocator() { return m_internal.GetHostMemAllocator(); }
    CommandListPool* GetCommandListPool() { return m_internal.GetCommandListPool(); }
    void ExecuteCommands(uint32_t count, CommandBuffer* const* secondaries)
    {
        m_internal.ExecuteCommands(count, secondaries);
    }
    ErrorCode ResumeRenderPass(CommandListPool& pool, CommandMemAllocator& memory, CommandBuffer& suspending)
    {
        return m_internal.ResumeRenderPass(pool, memory, suspending);
    }
    CommandBufferInternal& GetImpl() { return m_internal; }
    void BeginRenderPass(const VkRenderPassBeginInfo* info) { m_internal.BeginRenderPass(info); }
    void BeginRendering(const SinglePassRenderingInfo& info) { m_internal.BeginRendering(info); }
    void NextSubpass(uint32_t contents) { m_internal.NextSubpass(contents); }
    void EndRenderPass() { m_internal.EndRenderPass(); }
    void EndRendering() { m_internal.EndRendering(); }
    // The buffer's place in its pool's list (see CommandPoolCommon), so
    // that adding and removing one costs the same in a pool of thousands.
    uint64_t GetPoolSlot() const { return m_poolSlot; }
    void SetPoolSlot(uint64_t slot) { m_poolSlot = slot; }

#include "umd/vulkan/cmdbuf/recording_front.inc"

private:
    CommandBufferInternal m_internal;
    uint64_t m_poolSlot = UINT64_MAX;
};

// Every member of a command buffer has its value from the constructors,
// so its 8 KB are not cleared first: each element of every
// vkAllocateCommandBuffers call would write them twice.
template <>
inline constexpr bool CLEAR_STORAGE_BEFORE_BUILD<CommandBuffer> = false;

}  // namespace Core

#endif
