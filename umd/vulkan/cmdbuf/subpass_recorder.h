// The GPU work of one subpass of a render-pass instance, written into the
// command buffer's command lists.
//
// A tile-based GPU runs a subpass in two phases: binning on channel 1 (the
// tiling job, then the draws' binning jobs sort primitives into the bins of
// a tiler heap) and rendering on channel 0 (one rendering job per slice
// shades the frame buffer tile by tile).  A slice is one frame-buffer layer
// or one view; each owns a render command area holding its tiling job,
// rendering job, frame-buffer, render-target and shading-rate descriptors.
//
// The tiler heap is not allocated while recording: the subpass records a
// small JIT record and the queue allocates the heap when it submits the
// binning list, writing the heap's address into the record.  A DMA job
// ahead of the tiling job copies that address into the tiling job and into
// every frame-buffer descriptor of the subpass when the GPU runs the chain.
//
// The render-pass instance keeps the subpass's areas and flags; this
// recorder keeps what only recording knows: the position of the binning
// list and the JIT record.  The command buffer owns one recorder beside its
// instance and hands the instance the recorder's SubpassWork table.
//
// Members of a local group are recorded as one superbin: the head opens
// the binning list, later members flush the tiler cache instead, every
// member configures its own descriptors and the tail strings their frame
// buffers into one ring and emits the rendering jobs.
//
// Attachments a subpass loads come back into the tile through a pre-frame
// draw, and multisampled attachments reach their resolve views through the
// tile write-back, a post-frame draw, a second tile pass or a resolve job
// after the rendering.
#ifndef UMD_VULKAN_CMDBUF_SUBPASS_RECORDER_H
#define UMD_VULKAN_CMDBUF_SUBPASS_RECORDER_H

#include <cstdint>
#include <optional>

#include "umd/desc/fbd.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/rjd_tjd.h"
#include "umd/desc/rtd.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/cmdbuf/crc_handler.h"
#include "umd/vulkan/renderpass/jobs/superbin.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/device/wq_sync.h"
#include "umd/vulkan/renderpass/render_pass_instance.h"

namespace Core {

using AreaEncoder = PayloadEncoder<2, CommandListPool>;

// JIT requirement of a resumed rendering's list: release after it.
constexpr uint32_t JIT_MEM_FREE_AFTER_RESUMED = 3;

// The input of ConfigFbdFrame.
struct FbdConfigInfo {
    uint32_t width;
    uint32_t height;
    uint32_t colorWords;
    uint32_t depthStencilFactor;
    uint32_t rtNumber;
    uint32_t samples;
    uint32_t numLayers;
    const Range2D* area;
    uint64_t fbd;
    uint32_t effectiveTileSize;
    bool multiViewEnable;
    bool vrEnable;
    bool oneBinEnable;
    ApiMode apiMode;
};

// The input of ConfigFbdDepthStencil.
struct DepthStencilConfigInfo {
    const ImageView* view;
    AttachmentStoreOp depthStoreOp;
    AttachmentStoreOp stencilStoreOp;
    AttachmentLoadOp depthLoadOp;
    AttachmentLoadOp stencilLoadOp;
    const ClearValueVector* clearValues;
    uint32_t attachment;
};

// The input of ConfigFbdVrs.
struct VrsConfigInfo {
    uint32_t texelSize;
    bool enable;
    bool bound;
};

// The input of ConfigRtd.
struct RtdConfigInfo {
    const ImageView* view;
    AttachmentStoreOp storeOp;
    AttachmentLoadOp loadOp;
    uint32_t outputAttachmentId;
    uint32_t releaseSubpass;
    uint32_t attachment;   // NO_ATTACHMENT_SLOT for an unused location
    const ClearValueVector* clearValues;
    uint32_t aspect;
    bool ditheringRequest;
    bool srgbClear;
};

// The input of the rendering-job writer.
struct RjdConfigInfo {
    uint32_t jobIndex;
    uint32_t layerId;
    uint32_t rtNumber;
    uint64_t fbd;              // its bounding box and tile size bound the job
    bool vrEnable;
    bool vrsImageBound;
    uint64_t sortedBinArray;   // 0: no bin sorting
    bool temEnable;
    uint32_t temRowStride;
    uint64_t temPtr;
};

class DrawEnhanceInternal;

class SubpassRecorder {
public:
    // The JIT record as recorded, before the queue allocates its heap.
    static constexpr uint64_t JIT_RECORDED_HEAP_SIZE = 0x8000000;
    static constexpr uint64_t JIT_SMALL_TILE_HEAP_SIZE = 0x2000000;
    static constexpr uint64_t JIT_ONE_BIN_HEAP_SIZE = 0x80000;
    static constexpr uint32_t JIT_RECORD_BYTES = 64;
    // The tiler keeps this much of its heap for itself.
    static constexpr uint32_t HEAP_RESERVED_BYTES = 128;
    // Bytes of the tiling job and of a frame-buffer descriptor that receive
    // the heap address, from their descriptors' layouts.
    static constexpr uint64_t TJD_HEAP_ADDRESS_OFFSET = DescLayout::Tjd::HeapAddress::offset / 8;
    static constexpr uint64_t FBD_HEAP_ADDRESS_OFFSET = DescLayout::Fbd::HeapPtr::offset / 8;
    static constexpr uint32_t TILING_JOB_INDEX = 2;
    // A slice's tiling job and rendering job, copied whole from a
    // suspended rendering into the one that resumes it.
    static constexpr uint64_t RESUME_PATCH_BYTES = 128;

    SubpassRecorder() = default;
    SubpassRecorder(const SubpassRecorder&) = delete;
    SubpassRecorder& operator=(const SubpassRecorder&) = delete;

    // The table of the recorders' work; its functions take the recorder as
    // their user pointer (the table's own is null).
    static const SubpassWork* GetWork() { return &WORK; }
    // Makes this recorder write the instance's subpasses.
    void Serve(RenderPassInstanceInternal& instance) { instance.SetSubpassWork(&WORK, this); }
    // The draw enhancement whose jobs go in front of each subpass's
    // rendering; without one a subpass gets none.
    void SetDrawEnhance(DrawEnhanceInternal* enhance) { m_drawEnhance = enhance; }
    JitMem* GetJitMem() const { return m_jitMem; }

    ErrorCode BeginSubpass(RenderPassInstanceInternal& instance, CommandListPool& pool, CommandMemAllocator& memory,
                           HostMemAllocator& host);
    ErrorCode EndSubpass(RenderPassInstanceInternal& instance, CommandListPool& pool, CommandMemAllocator& memory,
                         HostMemAllocator& host, EmitCallbackInfo& emit);
    ErrorCode FinializeSubpass(RenderPassInstanceInternal& instance, CommandListPool& pool,
                               CommandMemAllocator& memory, HostMemAllocator& host, EmitCallbackInfo& emit);
    // Re-emits the tiling job of the subpass on the binning channel.
    ErrorCode InitiateFrameStart(RenderPassInstanceInternal& instance, CommandListPool& pool);
    // Copies the subpass's tiling job into a secondary's frame-start slot.
    ErrorCode PatchFrameStartJit(RenderPassInstanceInternal& instance, CommandListPool& pool,
                                 CommandMemAllocator& memory, uint64_t slot);
    void Cleanup();
    // Makes the jobs of a resuming rendering's own areas those of the
    // suspended rendering's areas, ahead of the resumed binning work.
    static ErrorCode PatchRenderingHandleInternal(CommandListPool& pool, CommandMemAllocator& memory,
                                                  const RenderingHandle& source, const RenderingHandle& destination);

    // ---- slices and areas ----
    static bool ComputeMultiviewVrEnableInSubpass(const RenderPassInstanceInternal& instance);
    static uint32_t GetNumSlices(const RenderPassInstanceInternal& instance);
    static uint32_t GetLayerId(const RenderPassInstanceInternal& instance, uint32_t slice);
    static uint32_t GetNumRenderTargets(const RenderPassInstanceInternal& instance);
    static bool IsAttachmentShadingRateEnabled(const RenderPassInstanceInternal& instance);
    static uint64_t GetCommandAreaRenderSize(const RenderPassInstanceInternal& instance);
    // The bytes from one slice's area to the next: areas of several slices
    // each start 128-byte aligned.
    static uint64_t GetAreaStride(uint64_t areaSize, uint32_t slices);
    static ErrorCode AllocateRenderCommandAreas(RenderPassInstanceInternal& instance, CommandMemAllocator& memory);

    // ---- tiler job and JIT memory ----
    ErrorCode AllocateJitMem(CommandMemAllocator& memory);
    static void ConfigTilingJob(AreaEncoder& encoder, unsigned bit, const CommandAreaRender* area, const JitMem& jit,
                                uint32_t jobIndex);
    static ErrorCode EmitHeapAddressPatch(CommandListPool& pool, CommandMemAllocator& memory, const JitMem& jit,
                                          CommandAreaRender* const* areas, uint64_t count, HostMemAllocator& host,
                                          const char* name);
    void UpdateHeapSize(const RenderPassInstanceInternal& instance);
    // The subpass's tiling job becomes a null job.
    static void InvalidateTjd(const RenderPassInstanceInternal& instance, CommandListPool& pool);

    // ---- rendering jobs ----
    static ErrorCode ConfigRenderingJobs(RenderPassInstanceInternal& instance, AreaEncoder& encoder,
                                         CommandMemAllocator& memory, HostMemAllocator& host);
    static ErrorCode EmitRenderingJobs(const RenderPassInstanceInternal& instance, AreaEncoder& encoder);
    static void InvalidateRjd(const RenderPassInstanceInternal& instance, AreaEncoder& encoder);
    static void ConfigRjd(AreaEncoder& encoder, unsigned bit, const RjdConfigInfo& info);

    // ---- descriptors of a slice ----
    static ErrorCode ConfigFbd(RenderPassInstanceInternal& instance, AreaEncoder& encoder,
                               CommandMemAllocator& memory, HostMemAllocator& host, uint32_t slice);
    static void ConfigRtds(const RenderPassInstanceInternal& instance, AreaEncoder& encoder, uint32_t slice);
    static void EnhanceTargets(const RenderPassInstanceInternal& instance, CommandAreaRender* area);
    static CrcInfo CrcInfoOf(const RenderPassInstanceInternal& instance, CommandAreaRender* area);
    static void ConfigSrd(const RenderPassInstanceInternal& instance, AreaEncoder& encoder, unsigned bit);
    static void ConfigFbdFrame(AreaEncoder& encoder, unsigned bit, const FbdConfigInfo& info);
    static void ConfigFbdDepthStencil(AreaEncoder& encoder, unsigned bit, const DepthStencilConfigInfo& info);
    static void ConfigFbdVrs(AreaEncoder& encoder, unsigned bit, const VrsConfigInfo& info);
    static void ConfigRtd(AreaEncoder& encoder, unsigned bit, const RtdConfigInfo& info);
    static uint32_t GetEffectiveTileSize(const RenderPassInstanceInternal& instance);
    static uint32_t ComputeEffectiveTileSize(uint32_t rtNumber, uint32_t samples, uint32_t colorWords,
                                             uint32_t depthStencilFactor);
    static uint32_t ConvertDepthClearValue(float depth, GpuFbdDepthInternalFormat format);
    // The copy of an attachment into or out of its fake, as a transfer.
    static ErrorCode RecordAttachmentCopy(CommandListPool& pool, CommandMemAllocator& memory, HostMemAllocator& host,
                                          const Device* device, const AttachmentCopy& copy);

private:
    ErrorCode ConfigTjd(RenderPassInstanceInternal& instance, AreaEncoder& encoder, CommandListPool& pool,
                        CommandMemAllocator& memory, HostMemAllocator& host, uint32_t jobIndex);
    static void EmitTjd(const RenderPassInstanceInternal& instance, AreaEncoder& encoder);
    ErrorCode ConfigAndEmitRenderingJobs(RenderPassInstanceInternal& instance, CommandListPool& pool,
                                         CommandMemAllocator& memory, HostMemAllocator& host);
    static void SyncFromExternal(const RenderPassInstanceInternal& instance, CommandListPool& pool);
    static void SyncTo(const RenderPassInstanceInternal& instance, CommandListPool& pool);
    static void PostEmitCallbackProc(const RenderPassInstanceInternal& instance, CommandListPool& pool,
                                     CommandMemAllocator& memory, EmitCallbackInfo& emit);
    // The pre-frame (readback) and post-frame (resolve) draws of one slice
    // and the frame-buffer fields that run them.
    static ErrorCode ConfigFrameShaders(RenderPassInstanceInternal& instance, AreaEncoder& encoder, unsigned fbdBit,
                                        uint32_t slice, CommandMemAllocator& memory, HostMemAllocator& host);
    // The resolves done in the frame: natively, by a post-frame shader (its
    // area in `area`, else null) or by a second tile pass.
    static ErrorCode InitiateResolve(const RenderPassInstanceInternal& instance, uint32_t storeMask,
                                     CommandMemAllocator& memory, HostMemAllocator& host,
                                     CommandAreaFrameShader*& area, uint32_t slice);
    // The readback of `targets` targets before the frame, in a new area.
    static ErrorCode InitiateReadback(const RenderPassInstanceInternal& instance, uint32_t targets,
                                      uint32_t readbackMask, CommandMemAllocator& memory, HostMemAllocator& host,
                                      uint32_t slice, bool noResolve, CommandAreaFrameShader*& area);
    static void PatchFrameShaders(const RenderPassInstanceInternal& instance, AreaEncoder& encoder, unsigned fbdBit,
                                  const CommandAreaFrameShader* readbackArea,
                                  const CommandAreaFrameShader* resolveArea, uint32_t slice);
    static void PatchDepthCleanTileWriteEnable(const RenderPassInstanceInternal& instance, AreaEncoder& encoder,
                                               unsigned fbdBit, uint32_t slice);
    void CleanupAll(RenderPassInstanceInternal& instance, HostMemAllocator& host);

    // ---- local groups ----
    // The superbin of the group the instance is recording, or null outside
    // a group (or for an instance this recorder does not serve).
    static Superbin* GroupSuperbin(const RenderPassInstanceInternal& instance);
    // A member after the head flushes the tiler cache in place of opening
    // a binning list of its own; true when it did.
    static bool ApplyPixelLocalOperationInBeginSubpass(const RenderPassInstanceInternal& instance,
                                                       CommandListPool& pool, CommandMemAllocator& memory);
    // The resolves the subpass (or its whole group, at the tail) cannot do
    // in the tile, as resolve jobs after the rendering jobs: subpasses
    // ascending from the group's head, slices ascending, one barrier in
    // front of the first.
    static ErrorCode ResolveWithSeparateJob(const RenderPassInstanceInternal& instance, CommandListPool& pool,
                                            CommandMemAllocator& memory, HostMemAllocator& host);
    static ErrorCode ResolveSliceWithSeparateJob(const RenderPassInstanceInternal& instance, CommandListPool& pool,
                                                 CommandMemAllocator& memory, HostMemAllocator& host,
                                                 uint32_t subpass, uint32_t slice, bool& synced);
    // More readback targets than the bypass frame shader fetches: the
    // colour targets come back by a readback draw before the draws.
    static ErrorCode ReadbackWithBinningJob(RenderPassInstanceInternal& instance, CommandListPool& pool,
                                            CommandMemAllocator& memory, HostMemAllocator& host);
    ErrorCode ReserveGroupSummary(const RenderPassInstanceInternal& instance, HostMemAllocator& host);
    ErrorCode WrapUpGroup(const RenderPassInstanceInternal& instance, CommandListPool& pool);
    // The draw enhancement's jobs ahead of the rendering jobs (bin sorting
    // after the binning work), and the sorted-bin array they leave.
    void HandleDrawEnhancePreEmitJobs(RenderPassInstanceInternal& instance, CommandListPool& pool,
                                      CommandMemAllocator& memory, const EmitCallbackInfo& emit);

    static const SubpassWork WORK;
    // The binning list the subpass opened: the JIT allocation goes on it
    // and the amended work is spliced in front of it.
    CommandListPool::Position m_start;
    JitMem* m_jitMem = nullptr;
    // Made with the allocator of the first group the recorder meets.
    std::optional<Superbin> m_superbin;
    DrawEnhanceInternal* m_drawEnhance = nullptr;
};

}  // namespace Core

#endif
