// The job builder every transfer operation owns: the operation describes
// one draw or dispatch (the build record, its parameter block, the work
// groups), obtains its internal program, and has the builder emit the
// jobs into the operation's command lists.  Built on the recording
// thread's stack with its operation and dropped with it; everything it
// emits lives in the command buffer's command memory.
#ifndef UMD_VULKAN_TRANSFER_TRANSFER_BUILDER_H
#define UMD_VULKAN_TRANSFER_TRANSFER_BUILDER_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/pipeline/blend_state.h"
#include "umd/vulkan/cmdbuf/subpass_recorder.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/renderpass/transfer_view_info.h"
#include "umd/vulkan/transfer/transfer_build_info.h"
#include "umd/vulkan/transfer/transfer_mode.h"

namespace Core {

class BufferView;
class ImageView;
struct TransferFormat;
class CommandListPool;
class CommandMemAllocator;
class Device;
class Program;

// The heap a transfer's tiling job sorts its one draw into.
constexpr uint32_t TRANSFER_JIT_HEAP_BYTES = 0x80000;
// The pipeline choices of one transfer draw, as a fresh record has them.
struct TransferPipelineInfo {
    uint32_t texCoordComponents = 2;  // 0 none, 2 or 3
    uint32_t sampleCount = 1;
    uint32_t topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    uint32_t colorWriteMasks[TRANSFER_COLOR_SLOTS] = {};  // 0 stands for all four components
    uint32_t colorAttachmentCount = 0;  // 0: no colour-blend state
    bool depthEnable = false;           // depth test and write
    bool stencilEnable = false;
    bool srgbWrite = true;
};

// The pipeline of a draw into one colour target (or depth-stencil):
// a write mask of 0 keeps the colour-blend state out.
inline TransferPipelineInfo SingleTargetPipeline(uint32_t writeMask, uint32_t samples, bool depthStencil)
{
    TransferPipelineInfo pipeline;
    pipeline.sampleCount = samples;
    if (writeMask != 0) {
        pipeline.colorWriteMasks[0] = writeMask;
        pipeline.colorAttachmentCount = 1;
    }
    pipeline.depthEnable = depthStencil;
    return pipeline;
}

class TransferBuilderInternal {
public:
    TransferBuilderInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                            CommandListPool& pool, const char* label, uint32_t subQueueId);
    // A builder whose paths that need a command list report 5.
    TransferBuilderInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                            const char* label, uint32_t subQueueId);
    ~TransferBuilderInternal();
    TransferBuilderInternal(const TransferBuilderInternal&) = delete;
    TransferBuilderInternal& operator=(const TransferBuilderInternal&) = delete;

    // The graphics state the internal programs of the draws are built
    // against: a strip of four-float positions (binding 0) and two-float
    // texture coordinates (binding 1), no culling, one sample, no blend or
    // depth-stencil state until UpdateGraphicsPipelineCreateInfo asks.
    const GraphicsPipelineCreateInfo& GetGraphicsPipelineCreateInfo() const { return m_pipelineCreateInfo; }
    void UpdateGraphicsPipelineCreateInfo(const TransferPipelineInfo& info);

    // A fresh record of a draw from an image view (kind 1) in `format`: a
    // depth/stencil format takes the depth slot for aspect 2, the stencil
    // slot for aspect 4 and, for aspect 6, the depth slot (the stencil slot
    // too only for D32_SFLOAT_S8_UINT, whose aspects lie apart) with both
    // bits in the mask; another aspect leaves mask and slots empty.  A
    // colour format takes slot 0.
    void ConstructImageToImageInfo(ImageView& src, Format format, uint32_t aspect, bool isProtected,
                                   bool nearestFilter, bool normCoords);
    // ConstructImageToImageInfo for the source side of an image transfer
    // in its shader format and aspect, flagged when that format stands in
    // for the image's own or the source is decompressed first.
    void ConstructSourceSideInfo(ImageView& src, const TransferFormat& side, bool isProtected, bool nearestFilter);
    // A fresh record of a draw from a buffer's texel view (kind 2);
    // `swizzleRToA` reads the red channel as alpha.
    void ConstructBufferToImageInfo(BufferView& view, bool swizzleRToA, bool isProtected, FrameShaderType type);
    void SetBinningPrefetch(bool prefetch) { m_buildInfo.binningPrefetch = prefetch; }
    // A fresh record of a readback draw (kind 1) of the masked, present
    // views; a protected view makes the draw protected.
    void ConstructReadbackInfo(ImageView* const (&views)[TRANSFER_VIEW_SLOTS], uint32_t mask, uint32_t samples);
    // A fresh record of an attachment clear (kind 3).
    void ConstructClearAttachmentInfo(uint32_t attachmentMask, uint32_t stencilReference, uint32_t stencilWriteMask);
    // A fresh record of a pipeline-barrier draw (kind 4) with the draw's
    // barrier flag, for the pass's sample count.
    void ConstructPipelineBarrierInfo(uint32_t samples);
    // A fresh record of a YUV image clear (kind 7) written out by its
    // post-frame shader.
    void ConstructClearYuvImageInfo();
    // The current record becomes a Y'CbCr conversion (kind 8) that samples
    // through `sampler`; nothing else of it changes.
    void UpdateConvertYuvImageInfo(const Sampler* sampler)
    {
        m_buildInfo.kind = TRANSFER_KIND_CONVERT_YUV_IMAGE;
        m_buildInfo.yuvSampler = const_cast<Sampler*>(sampler);
    }
    void SetFrameShaderType(FrameShaderType type) { m_buildInfo.frameShaderType = type; }
    void SetFakeFormatForTransferBuilderInfo(Format format) { m_buildInfo.imageInfo.fakeFormat = format; }
    void SetDecompressedFlag(bool decompressed) { m_buildInfo.imageInfo.decompressed = decompressed; }
    void SetSrgbSkipDecode(bool skip) { m_buildInfo.srgbSkipDecode = skip; }
    // A pre-frame load in mode 1 reads normalised texture coordinates.
    void SetPreFrameTexcoordMode(uint32_t mode)
    {
        m_viewInfo.preFrameTexcoordMode = mode;
        m_buildInfo.normCoords = mode == 1;
    }
    // A draw of one layer of `count`; fewer than two layers draw no
    // instance.
    void SetMultiLayerInfo(uint32_t index, uint32_t count);
    void SetRenderEnable(bool enable) { m_renderEnable = enable; }
    bool GetRenderEnable() const { return m_renderEnable; }
    bool HasCommandListPool() const { return m_cmdListPool != nullptr; }
    // The clear colours of the record's colour slots as the blend constant
    // colour, in the 16-bit form of each slot's fragment output: half
    // floats, the low halves of integers or 16-bit unorm; other outputs keep
    // what the slot held.
    void SetBlendConstColor(const Format (&formats)[TRANSFER_COLOR_SLOTS],
                            const ClearValue (&colors)[TRANSFER_COLOR_SLOTS]);

    // The quad's positions: four (x, y, 0, 1) corners in strip order,
    // (x0, y0), (x1 + 1, y0), (x0, y1 + 1), (x1 + 1, y1 + 1).
    void ConstructVertexCoordsInfo(const Range2D& range, uint32_t components);
    // `count` positions of four floats at `coords`, which must stay valid
    // until the draw is built.
    void ConstructVertexCoordsInfo(uint32_t count, const float* coords) { m_vertexCoords = {count, coords}; }
    // The quad's texture coordinates over the same corners.  With 3
    // components each corner is (u, v, depth), where along each axis a
    // range with x0 < x1 runs from x0 to x1 + 1 and any other from x0 + 1
    // to x1; other counts give the corners' (u, v) of the positions.
    void ConstructTextureCoordsInfo(const Range2D& range, uint32_t components, float depth);
    // Four corners of `components` floats at `coords`, which must stay
    // valid until the draw is built.
    void ConstructTextureCoordsInfo(uint32_t components, const float* coords) { m_texCoords = {components, coords}; }
    const CoordinateInfo& GetVertexCoords() const { return m_vertexCoords; }
    const CoordinateInfo& GetTextureCoords() const { return m_texCoords; }

    // The render target of the draw: a cleared record with the view, its
    // region, the readback request and the view's clear value; 2 when the
    // clear value cannot be kept.
    ErrorCode ConstructRenderImageInfo(ImageView& view, const TransferRegion& region, bool needReadback,
                                       const ClearValue& clear, uint32_t viewCount);
    // Several targets in one draw: the first `count` of `views` (a slot
    // may be empty), each cleared with `clear`, and the views the tiles
    // read back first (all ten copied when given) under `readbackMask`.
    ErrorCode ConstructRenderImageInfo(ImageView* const (&views)[TransferImageViewInfo::RENDER_VIEWS],
                                       const TransferRegion& region, bool needReadback, const ClearValue& clear,
                                       uint32_t count, ImageView* const (*readbackViews)[TRANSFER_VIEW_SLOTS],
                                       uint32_t readbackMask);
    const TransferImageViewInfo& GetViewInfo() const { return m_viewInfo; }
    void SetDitheringEnabledForRenderImageInfo(bool enable) { m_viewInfo.ditheringEnabled = enable; }
    void SetNeedPatchComponentMapping(bool patch) { m_viewInfo.needPatchComponentMapping = patch; }
    void SetOneBinEnableForRenderImageInfo() { m_viewInfo.oneBinEnable = true; }
    void SetCompressModeForRenderImageInfo(CompressMode mode) { m_viewInfo.compressMode = mode; }
    void SetFakeFormatForRenderImageInfo(Format format) { m_viewInfo.fakeFormat = format; }

    // A zeroed render command area for the target's views, which later
    // descriptor writes go to; null when command memory is exhausted.
    CommandAreaRender* PrepareRenderCmdArea();
    // A render area with its frame-buffer, render-target and rendering-job
    // descriptors, behind the given frame-shader area (or none); null when
    // command memory is exhausted.
    CommandAreaRender* BuildRendering(FrameShaderCommandArea* frameShaderArea);
    // Emits the area's rendering job on the rendering channel; with
    // flushFirst the rendering-only chain's cache flush goes first and the
    // job does not end the chain.  Nothing for a null area.
    void EmitTransferFrameShaderCommand(CommandAreaRender* area, bool flushFirst);
    // A rendering job alone, ending the chain: 1 when command memory is
    // exhausted, 5 without a command-list pool.
    ErrorCode BuildRendering();
    // A rendering job behind a pre-frame draw that loads the sources
    // straight into the tiles (no program), or behind a frame-shader draw of
    // `program`; emitted as EmitTransferFrameShaderCommand does.  1 when an
    // area cannot be built, 5 without a command-list pool.
    ErrorCode BuildRenderingWithPreFrame(bool flushFirst);
    ErrorCode BuildRenderingWithFrameShader(const Program& program, bool flushFirst);
    // The binning draw of the record and coordinates, emitted on the
    // binning channel without ending the chain: 1 when its area cannot be
    // built, 5 without a command-list pool.
    ErrorCode BuildBinning(const Program& program);
    // The same draw built but not emitted, its area's address in
    // `binningArea`; needs no pool.
    ErrorCode BuildBinning(const Program& program, uint64_t& binningArea);
    // One draw through the tiles: tiling, the readback of the target when
    // the target asks for one, binning, then rendering in a list of its
    // own (see EmitTransferRenderingCommand).  1 when a step before the
    // rendering list fails, else that step's code.
    ErrorCode BuildBinningAndRendering(const Program& program);
    // The readback draws of the render target on the binning channel; 5
    // without a pool, 1 when they cannot be built.
    ErrorCode BuildReadbackBinning();
    // The first half of a binning-and-rendering draw: a new list on the
    // binning channel and a render area whose tiling job sorts into a heap
    // of its own (the job that patches the heap address in is recorded);
    // null when anything fails.
    CommandAreaRender* BuildTilingAndRendering();
    // 0; 5 without a pool; 1 without command memory; or the tiling job's
    // failure, logged.
    ErrorCode BuildTiling(CommandAreaRender* area);
    // The tiling job on the binning channel, its heap allocated before the
    // list runs.
    void EmitTransferTilingCommand(CommandAreaRender* area);
    // The binning chain's cache flush ends the binning list, binning syncs
    // to rendering, and a new list on the rendering channel runs the
    // rendering job, after which the heap is released.  5 without an area
    // or a pool; the code of a failed new list.
    ErrorCode EmitTransferRenderingCommand(CommandAreaRender* area);
    // The record of the tiling job's heap, of TRANSFER_JIT_HEAP_BYTES;
    // null, logged, when command memory is exhausted.
    JitMem* AllocatorJitMem();

    // A fresh record of a buffer copy (kind 5) or fill (kind 6).
    void ConstructCopyBufferInfo(BufferView& src, BufferView& dst, bool isProtected);
    void ConstructFillBufferInfo(BufferView& dst, bool isProtected);
    void SetProtectedInfo() { m_buildInfo.isProtected = true; }
    void SetWorkGroupCountX(uint32_t count) { m_buildInfo.bufferInfo.workGroupCountX = count; }
    // The operation's parameter block, read when a job is built; null for
    // none.
    void SetShaderGeneratorBufInfo(void* block) { m_shaderGeneratorBuf = block; }

    // One dispatch of the program on a new command list of the compute
    // channel, ending the chain: 5 without a command-list pool, 1 when its
    // area cannot be built, or the code of a failed new list (logged).
    ErrorCode BuildCompute(const Program& program);

    const TransferBuildInfo& GetBuildInfo() const { return m_buildInfo; }
    const void* GetShaderGeneratorBuf() const { return m_shaderGeneratorBuf; }
    uint32_t GetSubQueueId() const { return m_subQueueId; }

private:
    void InitGraphicsPipelineCreateInfo();
    // The rendering job behind a frame-shader area built just now (1 for
    // none), emitted as EmitTransferFrameShaderCommand does.
    ErrorCode BuildRenderingBehind(FrameShaderCommandArea* frameShader, bool flushFirst);

    const Device* m_device;
    HostMemAllocator* m_hostAllocator;
    CommandMemAllocator* m_cmdMemAllocator;
    CommandListPool* m_cmdListPool;
    const char* m_label;
    GraphicsPipelineCreateInfo m_pipelineCreateInfo{};
    VertexInputBindingDescription m_bindings[2]{};
    VertexInputAttributeDescription m_attributes[2]{};
    PipelineVertexInputStateCreateInfo m_vertexInput{};
    PipelineInputAssemblyStateCreateInfo m_inputAssembly{};
    PipelineRasterizationStateCreateInfo m_rasterization{};
    PipelineMultisampleStateCreateInfo m_multisample{};
    PipelineColorBlendAttachmentState m_blendAttachments[TRANSFER_COLOR_SLOTS]{};
    PipelineColorBlendStateCreateInfo m_colorBlend{};
    PipelineDepthStencilStateCreateInfo m_depthStencil{};
    TransferBuildInfo m_buildInfo;
    TransferImageViewInfo m_viewInfo;
    AreaEncoder m_encoder;
    CoordinateInfo m_vertexCoords{};
    float m_vertexStorage[16] = {};
    CoordinateInfo m_texCoords{};
    float m_texStorage[12] = {};
    void* m_shaderGeneratorBuf = nullptr;
    TransferMode m_mode;
    // Why the last render-area step that answered null failed.
    ErrorCode m_areaFailure = EC_SUCCESS;
    uint32_t m_subQueueId;
    bool m_renderEnable = false;
};

}  // namespace Core

#endif
