/*
 * Turns one transfer into GPU jobs. The Construct and Set methods fill shared members (the build
 * record, the view info and the coordinates), and the Build methods read them to create command
 * areas and emit those on the binning, compute or render channel. Starting a new kind of transfer
 * resets the build record, so setters such as SetMultiLayerInfo have to run after it and before
 * the Build call. A full draw goes tiling job, optional readback, binning, then a sync and the
 * rendering job. A builder made without a command list pool can fill its members and create a
 * binning area, but the paths that emit jobs refuse to run.
 */
#include "umd/vulkan/transfer/transfer_builder.h"

#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/core/gpu_float.h"
#include "umd/utils/core/utils_math.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/wq_sync.h"
#include "umd/vulkan/transfer/readback.h"
#include "umd/vulkan/transfer/transfer_format.h"
#include "umd/vulkan/transfer/transfer_render_descriptors.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

namespace {

constexpr uint32_t ASPECT_DEPTH = VK_IMAGE_ASPECT_DEPTH_BIT;
constexpr uint32_t ASPECT_STENCIL = VK_IMAGE_ASPECT_STENCIL_BIT;
constexpr uint32_t ASPECT_DEPTH_STENCIL = ASPECT_DEPTH | ASPECT_STENCIL;
constexpr uint32_t POSITION_BYTES = 16;  // four floats
constexpr uint32_t ALL_COMPONENTS = 0xF;
// Fragment output formats whose blend constant the clear colour can be.
constexpr uint32_t FS_OUTPUT_HALF_FLOAT = 1;
constexpr uint32_t FS_OUTPUT_INT16 = 4;
constexpr uint32_t FS_OUTPUT_UINT16 = 5;
constexpr uint32_t FS_OUTPUT_UNORM16 = 6;

float F(uint32_t value)
{
    return static_cast<float>(value);
}

// The two coordinates of one axis of a texture range.
void AxisEnds(uint32_t first, uint32_t last, float& from, float& to)
{
    // Range ends are inclusive, so the far edge is one past the larger value: 0 and 15 give 0 to
    // 16. A reversed pair mirrors the axis: 15 and 0 give 16 to 0. Equal ends take the second
    // branch, so 5 and 5 give 6 to 5, still one texel wide.
    if (first < last) {
        from = F(first);
        to = F(last + 1);
    } else {
        from = F(first + 1);
        to = F(last);
    }
}

}  // namespace

TransferBuilderInternal::TransferBuilderInternal(const Device& device, HostMemAllocator& allocator,
                                                 CommandMemAllocator& memory, CommandListPool& pool,
                                                 const char* label, uint32_t subQueueId)
    : m_device(&device), m_hostAllocator(&allocator), m_cmdMemAllocator(&memory), m_cmdListPool(&pool),
      m_label(label), m_viewInfo(allocator), m_encoder(&pool, nullptr, 0, 0), m_mode(device, allocator, memory),
      m_subQueueId(subQueueId)
{
    InitGraphicsPipelineCreateInfo();
    TransferBuildInfo::Construct(m_buildInfo);
}

// With no pool the encoder has no command lists to emit into, which is why the methods that emit
// test m_cmdListPool before they do any work.
TransferBuilderInternal::TransferBuilderInternal(const Device& device, HostMemAllocator& allocator,
                                                 CommandMemAllocator& memory, const char* label,
                                                 uint32_t subQueueId)
    : m_device(&device), m_hostAllocator(&allocator), m_cmdMemAllocator(&memory), m_cmdListPool(nullptr),
      m_label(label), m_viewInfo(allocator), m_encoder(nullptr, nullptr, 0, 0), m_mode(device, allocator, memory),
      m_subQueueId(subQueueId)
{
    InitGraphicsPipelineCreateInfo();
    TransferBuildInfo::Construct(m_buildInfo);
}

// Sets the pipeline state that holds for every transfer and links the sub-states together. The
// create info stores pointers into this object, so it is valid only while the builder stays alive
// at the same address.
void TransferBuilderInternal::InitGraphicsPipelineCreateInfo()
{
    m_bindings[0] = {0, POSITION_BYTES, 0, 0};
    // Texture coordinates start as two floats, a stride of 8 bytes;
    // UpdateGraphicsPipelineCreateInfo widens them when a transfer needs three.
    m_bindings[1] = {1, 2 * sizeof(float), 0, 0};
    m_attributes[0] = {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0};
    m_attributes[1] = {1, 1, VK_FORMAT_R32G32_SFLOAT, 0};
    m_vertexInput = {2, m_bindings, 2, m_attributes};
    m_inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    m_rasterization.polygonMode = VK_POLYGON_MODE_FILL;
    m_rasterization.cullMode = VK_CULL_MODE_NONE;
    m_rasterization.lineWidth = 1.0f;
    m_multisample.rasterizationSamples = 1;
    m_colorBlend.attachments = m_blendAttachments;
    m_pipelineCreateInfo.pVertexInputState = &m_vertexInput;
    m_pipelineCreateInfo.pInputAssemblyState = &m_inputAssembly;
    m_pipelineCreateInfo.pRasterizationState = &m_rasterization;
    m_pipelineCreateInfo.pMultisampleState = &m_multisample;
}

// Adapts the shared pipeline state to one pipeline. Colour blend and depth-stencil state are
// switched on and off through their pointers, so both pointers are written on every call;
// otherwise a depth pipeline built earlier would leave its state attached to a later colour one.
void TransferBuilderInternal::UpdateGraphicsPipelineCreateInfo(const TransferPipelineInfo& info)
{
    if (info.texCoordComponents == 0) {
        // Lowering the counts is enough to drop the texture coordinates: binding 1 and attribute 1
        // keep their contents for a later call that raises the counts again.
        m_vertexInput.bindingCount = 1;
        m_vertexInput.attributeCount = 1;
    } else {
        m_vertexInput.bindingCount = 2;
        m_vertexInput.attributeCount = 2;
        // Any other count keeps what the last call set.
        if (info.texCoordComponents == 2 || info.texCoordComponents == 3) {
            // Stride and format have to change together: two components give 8 bytes with R32G32,
            // three give 12 bytes with R32G32B32.
            m_bindings[1].stride = info.texCoordComponents * sizeof(float);
            m_attributes[1].format =
                info.texCoordComponents == 2 ? VK_FORMAT_R32G32_SFLOAT : VK_FORMAT_R32G32B32_SFLOAT;
        }
    }
    m_inputAssembly.topology = info.topology;
    m_multisample.rasterizationSamples = info.sampleCount;
    m_multisample.sampleShadingEnable = 1;

    if (info.colorAttachmentCount == 0) {
        m_pipelineCreateInfo.pColorBlendState = nullptr;
    } else {
        // The clamp bounds the writes into m_blendAttachments: a count of 10 sets up 8 attachments
        // and ignores the rest.
        const uint32_t count =
            info.colorAttachmentCount < TRANSFER_COLOR_SLOTS ? info.colorAttachmentCount : TRANSFER_COLOR_SLOTS;
        m_colorBlend.attachmentCount = count;
        m_colorBlend.rasterizationSamples = static_cast<uint8_t>(info.sampleCount);
        m_colorBlend.converted = info.srgbWrite ? 1 : 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t mask = info.colorWriteMasks[i];
            // A zero mask is read as not given and becomes 0xF, so an attachment that writes no
            // component cannot be requested through this field.
            m_blendAttachments[i].colorWriteMask = mask == 0 ? ALL_COMPONENTS : mask;
        }
        m_pipelineCreateInfo.pColorBlendState = &m_colorBlend;
    }

    if (!info.depthEnable && !info.stencilEnable) {
        // Clearing the pointer is what disables both tests; the fields of m_depthStencil may still
        // hold values from an earlier call.
        m_pipelineCreateInfo.pDepthStencilState = nullptr;
        return;
    }
    // Vulkan writes depth only while the depth test is enabled, so a transfer that writes depth
    // turns the test on and lets it pass with ALWAYS.
    m_depthStencil.depthTestEnable = info.depthEnable ? 1 : 0;
    m_depthStencil.depthWriteEnable = info.depthEnable ? 1 : 0;
    m_depthStencil.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    m_depthStencil.depthBoundsTestEnable = 0;
    m_depthStencil.stencilTestEnable = info.stencilEnable ? 1 : 0;
    // REPLACE for all three outcomes, with full 8-bit masks, stores the stencil reference whatever
    // the depth and stencil tests decide.
    const PipelineStencilOpState face{VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_REPLACE,
                                      VK_COMPARE_OP_ALWAYS, 0xFF, 0xFF, 0};
    m_depthStencil.front = face;
    m_depthStencil.back = face;
    m_pipelineCreateInfo.pDepthStencilState = &m_depthStencil;
}

// Drops references without releasing what they point at: the command areas come from the command
// memory allocator, and the jobs emitted from them still need that memory after the builder is
// gone.
TransferBuilderInternal::~TransferBuilderInternal()
{
    TransferBuildInfo::Construct(m_buildInfo);
    m_shaderGeneratorBuf = nullptr;
    m_viewInfo.Clear();
}

// Describes a target with a single view. Only slot 0 receives a view, while viewCount is stored as
// given and later sizes the render command area. The view info is cleared first because it is
// reused, and an old clear value would otherwise stay ahead of the new one in the list.
ErrorCode TransferBuilderInternal::ConstructRenderImageInfo(ImageView& view, const TransferRegion& region,
                                                           bool needReadback, const ClearValue& clear,
                                                           uint32_t viewCount)
{
    m_viewInfo.Clear();
    m_viewInfo.renderViewCount = viewCount;
    m_viewInfo.renderViews[0] = &view;
    m_viewInfo.region = region;
    m_viewInfo.needReadback = needReadback;
    return m_viewInfo.clearValues.PushBack(clear) ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
}

ErrorCode TransferBuilderInternal::ConstructRenderImageInfo(
    ImageView* const (&views)[TransferImageViewInfo::RENDER_VIEWS], const TransferRegion& region, bool needReadback,
    const ClearValue& clear, uint32_t count, ImageView* const (*readbackViews)[TRANSFER_VIEW_SLOTS],
    uint32_t readbackMask)
{
    m_viewInfo.Clear();
    // Keeps the loops below inside the view arrays; views beyond RENDER_VIEWS are ignored.
    count = count < TransferImageViewInfo::RENDER_VIEWS ? count : TransferImageViewInfo::RENDER_VIEWS;
    m_viewInfo.renderViewCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        m_viewInfo.renderViews[i] = views[i];
    }
    m_viewInfo.region = region;
    m_viewInfo.needReadback = needReadback;
    m_viewInfo.readbackMask = readbackMask;
    // The same clear value is repeated once per view, so entry i of the list belongs to view i and
    // its length equals renderViewCount.
    for (uint32_t i = 0; i < count; ++i) {
        if (!m_viewInfo.clearValues.PushBack(clear)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    // A null readbackViews leaves the slots as Clear left them, whatever readbackMask says.
    if (readbackViews != nullptr) {
        for (uint32_t i = 0; i < TRANSFER_VIEW_SLOTS; ++i) {
            m_viewInfo.readbackViews[i] = (*readbackViews)[i];
        }
    }
    return EC_SUCCESS;
}

// Sizes the area from renderViewCount, so ConstructRenderImageInfo has to run first. Since the
// result is a pointer, the reason for a failure goes into m_areaFailure, which callers return when
// they get null.
CommandAreaRender* TransferBuilderInternal::PrepareRenderCmdArea()
{
    const uint64_t size = CommandAreaRender::GetCommandAreaRenderSize(m_viewInfo.renderViewCount, 0);
    CommandAreaRender* area = CallocCommandAreaRender(*m_cmdMemAllocator, size);
    if (area == nullptr) {
        m_areaFailure = m_cmdMemAllocator->AllocationError();
        return nullptr;
    }
    // The encoder must know the area before DisposeOfTilingJob or DisposeOfImage is called, since
    // both are handed this encoder to work with.
    m_encoder.SetCmdArea(area, size, 0);
    return area;
}

// Fills a render command area but emits nothing, leaving the caller to choose how the job is
// queued. A null frameShaderArea means rendering without a frame shader.
CommandAreaRender* TransferBuilderInternal::BuildRendering(FrameShaderCommandArea* frameShaderArea)
{
    CommandAreaRender* area = PrepareRenderCmdArea();
    if (area == nullptr) {
        return nullptr;
    }
    m_viewInfo.renderArea = area;
    m_viewInfo.frameShaderArea = frameShaderArea;
    m_viewInfo.renderJobIndex = TRANSFER_JOB_INDEX;
    DisposeOfImage(m_encoder, m_viewInfo);
    return area;
}

// Returns silently when the area or the pool is null, so the callers test both beforehand to be
// able to report an error. With flushFirst the cache flush job goes ahead of the rendering job,
// and the flag passed with the rendering job is true only when no flush precedes it.
void TransferBuilderInternal::EmitTransferFrameShaderCommand(CommandAreaRender* area, bool flushFirst)
{
    if (area == nullptr || m_cmdListPool == nullptr) {
        return;
    }
    if (flushFirst) {
        m_encoder.Emit(Gpu::EMIT_CHANNEL_RENDER, CommandBufferInternal::GetCacheFlushJobForRenderingOnlyChain(*m_device),
                       false, "Cfd for Transfer");
    }
    m_encoder.Emit(Gpu::EMIT_CHANNEL_RENDER, GetRenderingEmitAddress(area), !flushFirst, m_label);
}

ErrorCode TransferBuilderInternal::BuildRendering()
{
    if (m_cmdListPool == nullptr) {
        return EC_TRANSFER_NO_POOL;
    }
    CommandAreaRender* area = BuildRendering(nullptr);
    if (area == nullptr) {
        return m_areaFailure;
    }
    EmitTransferFrameShaderCommand(area, false);
    return EC_SUCCESS;
}

// Receives the result of a frame-shader build directly, so null here means that build failed and
// m_mode holds the reason. A failure of the render area is reported from m_areaFailure instead.
ErrorCode TransferBuilderInternal::BuildRenderingBehind(FrameShaderCommandArea* frameShader, bool flushFirst)
{
    if (frameShader == nullptr) {
        return m_mode.GetFailure();
    }
    CommandAreaRender* area = BuildRendering(frameShader);
    if (area == nullptr) {
        return m_areaFailure;
    }
    EmitTransferFrameShaderCommand(area, flushFirst);
    return EC_SUCCESS;
}

ErrorCode TransferBuilderInternal::BuildRenderingWithPreFrame(bool flushFirst)
{
    // Tested before the frame shader is built, because BuildRenderingBehind runs only after its
    // argument has been evaluated and would otherwise get an area that nothing can emit.
    if (m_cmdListPool == nullptr) {
        return EC_TRANSFER_NO_POOL;
    }
    return BuildRenderingBehind(m_mode.BuildBypass(m_buildInfo, m_viewInfo), flushFirst);
}

ErrorCode TransferBuilderInternal::BuildRenderingWithFrameShader(const Program& program, bool flushFirst)
{
    if (m_cmdListPool == nullptr) {
        return EC_TRANSFER_NO_POOL;
    }
    return BuildRenderingBehind(m_mode.BuildNonBypass(m_buildInfo, program, m_shaderGeneratorBuf), flushFirst);
}

// Hands back the job's address instead of emitting it, so this overload also works without a pool.
// The address is that of the job descriptor at offset BJD inside the area, not of the area itself.
// On failure binningArea is left untouched.
ErrorCode TransferBuilderInternal::BuildBinning(const Program& program, uint64_t& binningArea)
{
    BinningCommandArea* area =
        m_mode.BuildBinning(m_buildInfo, program, m_vertexCoords, m_texCoords, m_shaderGeneratorBuf);
    if (area == nullptr) {
        return m_mode.GetFailure();
    }
    binningArea = reinterpret_cast<uint64_t>(area) + BinningCommandArea::BJD;
    return EC_SUCCESS;
}

ErrorCode TransferBuilderInternal::BuildBinning(const Program& program)
{
    if (m_cmdListPool == nullptr) {
        return EC_TRANSFER_NO_POOL;
    }
    uint64_t area = 0;
    const ErrorCode result = BuildBinning(program, area);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Goes into the current binning command list; this method opens none, and in a full draw
    // BuildTilingAndRendering has already done so. This is also the one binning emit that passes
    // m_renderEnable.
    m_encoder.Emit(Gpu::EMIT_CHANNEL_BINNING, area, false, m_label, m_renderEnable);
    return EC_SUCCESS;
}

// Runs a complete draw through all its stages. On the binning channel the order is tiling job,
// readback draw, then the transfer's own draw, so that the readback comes beneath what the
// transfer draws. The rendering job comes last because it consumes what those jobs produce.
ErrorCode TransferBuilderInternal::BuildBinningAndRendering(const Program& program)
{
    CommandAreaRender* area = BuildTilingAndRendering();
    if (area == nullptr) {
        return m_areaFailure;
    }
    EmitTransferTilingCommand(area);
    // Each step's own result reaches the command buffer.
    if (m_viewInfo.needReadback) {
        const ErrorCode readback = BuildReadbackBinning();
        if (readback != EC_SUCCESS) {
            return readback;
        }
    }
    const ErrorCode binning = BuildBinning(program);
    if (binning != EC_SUCCESS) {
        return binning;
    }
    return EmitTransferRenderingCommand(area);
}

// Has two routes. Under GLES with a nonzero readbackMask, the multi-view Build gets the whole set
// of views and its result is returned as is, with no emit here. Otherwise a single-view Build
// returns an address, and this method emits it.
ErrorCode TransferBuilderInternal::BuildReadbackBinning()
{
    if (m_cmdListPool == nullptr) {
        return EC_TRANSFER_NO_POOL;
    }
    TransferType::Readback readback(*m_device, *m_hostAllocator, *m_cmdMemAllocator, *m_cmdListPool, m_subQueueId);
    const Range2D& range = m_viewInfo.region.range;
    if (m_device->GetApiMode() == ApiMode::GLES && m_viewInfo.readbackMask != 0) {
        const uint32_t mask = m_viewInfo.readbackMask;
        ImageView* const* views = m_viewInfo.readbackViews;
        // The sample count comes from the depth view if it is both in the mask and present, else
        // from the stencil view under the same test, else from the first render view. With none of
        // them it is 1.
        const ImageView* sampled = (mask & RENDER_TARGET_DEPTH) != 0 && views[TRANSFER_DEPTH_SLOT] != nullptr
                                       ? views[TRANSFER_DEPTH_SLOT]
                                   : (mask & RENDER_TARGET_STENCIL) != 0 && views[TRANSFER_STENCIL_SLOT] != nullptr
                                       ? views[TRANSFER_STENCIL_SLOT]
                                       : m_viewInfo.renderViews[0];
        const uint32_t samples = sampled != nullptr ? sampled->GetSamples() : 1;
        return readback.Build(range, m_viewInfo.readbackViews, mask, samples, 0, 0xFFFFFFFFU, 0);
    }
    ImageView* target = m_viewInfo.renderViews[0];
    if (target == nullptr) {
        return EC_FAILURE;
    }
    // A fakeFormat of 0 means no override, and the format is then derived from the target's own
    // format and aspect.
    const Format format =
        m_viewInfo.fakeFormat != 0 ? m_viewInfo.fakeFormat : GetFormatForAspect(target->GetFormat(), target->GetAspect());
    uint64_t area = 0;
    const ErrorCode built = readback.Build(range, *target, format, area);
    if (built != EC_SUCCESS) {
        return built;
    }
    // Success with a zero address still counts as a failure, so no job is emitted at address 0.
    if (area == 0) {
        return EC_FAILURE;
    }
    m_encoder.Emit(Gpu::EMIT_CHANNEL_BINNING, area, false, m_label);
    return EC_SUCCESS;
}

// Prepares everything a full draw needs before its first emit: the render area, a new binning
// command list, the tiling job and the image descriptors. Null means failure at one of these
// steps, with the code in m_areaFailure.
CommandAreaRender* TransferBuilderInternal::BuildTilingAndRendering()
{
    if (m_cmdListPool == nullptr) {
        m_areaFailure = EC_TRANSFER_NO_POOL;
        return nullptr;
    }
    CommandAreaRender* area = PrepareRenderCmdArea();
    if (area == nullptr) {
        return nullptr;
    }
    m_areaFailure = m_cmdListPool->PrepareNewCommandList(Gpu::EMIT_CHANNEL_BINNING);
    if (m_areaFailure != EC_SUCCESS) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Prepare new command list fail.");
        return nullptr;
    }
    m_areaFailure = BuildTiling(area);
    if (m_areaFailure != EC_SUCCESS) {
        return nullptr;
    }
    // BuildTiling has already stored jitMem in the view info, so the record is complete by the
    // time DisposeOfImage receives it.
    m_viewInfo.renderArea = area;
    m_viewInfo.renderJobIndex = TRANSFER_JOB_INDEX;
    DisposeOfImage(m_encoder, m_viewInfo);
    return area;
}

ErrorCode TransferBuilderInternal::BuildTiling(CommandAreaRender* area)
{
    if (m_cmdListPool == nullptr) {
        return EC_TRANSFER_NO_POOL;
    }
    JitMem* jit = AllocatorJitMem();
    if (jit == nullptr) {
        return m_cmdMemAllocator->AllocationError();
    }
    const ErrorCode result = DisposeOfTilingJob(m_encoder, *m_cmdListPool, *m_cmdMemAllocator, area, *jit,
                                                SubpassRecorder::TILING_JOB_INDEX, m_subQueueId);
    if (result != EC_SUCCESS) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Dispose of tiling job failed in Transfer.");
        return result;
    }
    // Stored only once the tiling job exists; the tiling and rendering emits later read it from
    // here to append the matching allocate and free entries.
    m_viewInfo.jitMem = jit;
    return EC_SUCCESS;
}

void TransferBuilderInternal::EmitTransferTilingCommand(CommandAreaRender* area)
{
    if (area == nullptr || m_cmdListPool == nullptr) {
        return;
    }
    // The allocate entry has to precede the tiling job, which needs the heap when it runs. Its
    // partner, JIT_MEM_FREE_AFTER, is appended after the rendering job, so the heap lives across
    // both stages.
    m_cmdListPool->AppendJitMem(m_viewInfo.jitMem, JIT_MEM_ALLOC_BEFORE);
    m_encoder.Emit(Gpu::EMIT_CHANNEL_BINNING, GetTilingEmitAddress(area), false, m_label);
}

// Closes the binning side and starts rendering. The flush job ends the binning work and the sync
// then makes the rendering channel wait for the binning channel; emitting the rendering job before
// that sync would let it read unfinished binning results.
ErrorCode TransferBuilderInternal::EmitTransferRenderingCommand(CommandAreaRender* area)
{
    if (area == nullptr || m_cmdListPool == nullptr) {
        return EC_TRANSFER_NO_POOL;
    }
    m_encoder.Emit(Gpu::EMIT_CHANNEL_BINNING,
                   CommandBufferInternal::GetCacheFlushJobForBinningRenderingChain(*m_device), true, m_label);
    SyncManager::PipelineStageSync(*m_cmdListPool, SyncManager::GetSyncChannelMask(m_subQueueId, SYNC_CHANNEL_BINNING),
                                   SyncManager::GetSyncChannelMask(m_subQueueId, SYNC_CHANNEL_RENDERING), false);
    const ErrorCode result = m_cmdListPool->PrepareNewCommandList(Gpu::EMIT_CHANNEL_RENDER);
    if (result != EC_SUCCESS) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Prepare new command list fail.");
        return result;
    }
    m_encoder.Emit(Gpu::EMIT_CHANNEL_RENDER, GetRenderingEmitAddress(area), true, m_label);
    m_cmdListPool->AppendJitMem(m_viewInfo.jitMem, JIT_MEM_FREE_AFTER);
    return EC_SUCCESS;
}

// Allocates the small record that describes the JIT heap, not the heap itself. The memory is of
// the same-VA type, so the returned address can be written through as a host pointer. Null means
// the allocation failed, and BuildTiling then asks the allocator for the code.
JitMem* TransferBuilderInternal::AllocatorJitMem()
{
    const uint64_t address =
        m_cmdMemAllocator->AllocSameVa(SubpassRecorder::JIT_RECORD_BYTES, SubpassRecorder::JIT_RECORD_BYTES, DEV_MEM_TYPE_CMD_SAME_VA);
    if (address == 0) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Memory allocation for heap jit mem failed in Transfer.");
        return nullptr;
    }
    JitMem* jit = reinterpret_cast<JitMem*>(address);
    // Only the size is known at this point; the address stays 0 because no heap has been allocated
    // yet.
    jit->address = 0;
    jit->size = TRANSFER_JIT_HEAP_BYTES;
    return jit;
}

void TransferBuilderInternal::ConstructSourceSideInfo(ImageView& src, const TransferFormat& side, bool isProtected,
                                                      bool nearestFilter)
{
    // Has to come first: it rebuilds the whole record and would erase a fake format or
    // decompressed flag set before it.
    ConstructImageToImageInfo(src, side.shaderFormat, side.aspect, isProtected, nearestFilter, false);
    if (side.fakeFormat) {
        SetFakeFormatForTransferBuilderInfo(side.shaderFormat);
    }
    if (side.needDecompress) {
        SetDecompressedFlag(true);
    }
}

void TransferBuilderInternal::ConstructImageToImageInfo(ImageView& src, Format format, uint32_t aspect,
                                                        bool isProtected, bool nearestFilter, bool normCoords)
{
    // Besides setting defaults, this nulls every view slot, so the slots not chosen below stay
    // null.
    TransferBuildInfo::Construct(m_buildInfo);
    m_buildInfo.kind = TRANSFER_KIND_IMAGE_TO_IMAGE;
    m_buildInfo.isProtected = isProtected;
    m_buildInfo.nearestFilter = nearestFilter;
    m_buildInfo.normCoords = normCoords;
    m_buildInfo.sampleCount = src.GetSamples();
    ImageToImageTransferBuildInfo& image = m_buildInfo.imageInfo;
    // The format passed in decides the layout, not the view's own: a depth image read through a
    // colour format takes slot 0 with mask 1.
    if (!FormatQuery::IsDepthStencilFormat(format)) {
        image.renderTargetMask = 1;
        image.views[0] = &src;
        return;
    }
    switch (aspect) {
    case ASPECT_DEPTH_STENCIL:
        image.renderTargetMask = RENDER_TARGET_DEPTH | RENDER_TARGET_STENCIL;
        image.views[TRANSFER_DEPTH_SLOT] = &src;
        // The mask carries both bits for every combined format, but the stencil slot is filled
        // only for D32_SFLOAT_S8_UINT. For a format such as D24_UNORM_S8_UINT the view sits in the
        // depth slot alone.
        if (format == VK_FORMAT_D32_SFLOAT_S8_UINT) {
            image.views[TRANSFER_STENCIL_SLOT] = &src;
        }
        break;
    case ASPECT_DEPTH:
        image.renderTargetMask = RENDER_TARGET_DEPTH;
        image.views[TRANSFER_DEPTH_SLOT] = &src;
        break;
    case ASPECT_STENCIL:
        image.renderTargetMask = RENDER_TARGET_STENCIL;
        image.views[TRANSFER_STENCIL_SLOT] = &src;
        break;
    // With any other aspect the record keeps a zero mask and no views.
    default:
        break;
    }
}

void TransferBuilderInternal::ConstructReadbackInfo(ImageView* const (&views)[TRANSFER_VIEW_SLOTS], uint32_t mask,
                                                    uint32_t samples)
{
    TransferBuildInfo::Construct(m_buildInfo);
    m_buildInfo.kind = TRANSFER_KIND_IMAGE_TO_IMAGE;
    m_buildInfo.imageInfo.renderTargetMask = mask;
    m_buildInfo.sampleCount = samples;
    for (uint32_t slot = 0; slot < TRANSFER_VIEW_SLOTS; ++slot) {
        // Bit n of the mask selects slot n: mask 0x5 takes slots 0 and 2. A selected slot without
        // a view is skipped, although its bit remains in renderTargetMask.
        if ((mask & (1U << slot)) == 0 || views[slot] == nullptr) {
            continue;
        }
        m_buildInfo.imageInfo.views[slot] = views[slot];
        const Image* image = views[slot]->GetImage();
        m_buildInfo.isProtected = image != nullptr && image->IsProtected();
    }
}

void TransferBuilderInternal::ConstructClearAttachmentInfo(uint32_t attachmentMask, uint32_t stencilReference,
                                                           uint32_t stencilWriteMask)
{
    // The reset also leaves hasBlendConstColor false, so the clear has no blend constant until
    // SetBlendConstColor is called.
    TransferBuildInfo::Construct(m_buildInfo);
    m_buildInfo.kind = TRANSFER_KIND_CLEAR_ATTACHMENT;
    m_buildInfo.clearInfo.attachmentMask = attachmentMask;
    m_buildInfo.clearInfo.stencilReference = stencilReference;
    m_buildInfo.clearInfo.stencilWriteMask = stencilWriteMask;
}

void TransferBuilderInternal::ConstructPipelineBarrierInfo(uint32_t samples)
{
    TransferBuildInfo::Construct(m_buildInfo);
    m_buildInfo.kind = TRANSFER_KIND_PIPELINE_BARRIER;
    m_buildInfo.pipelineBarrierEnable = true;
    m_buildInfo.sampleCount = samples;
    // Drops the coordinates of an earlier draw, since a count of 0 means none. The other methods
    // that start a new kind leave m_texCoords alone.
    m_texCoords = {};
}

void TransferBuilderInternal::ConstructClearYuvImageInfo()
{
    TransferBuildInfo::Construct(m_buildInfo);
    m_buildInfo.kind = TRANSFER_KIND_CLEAR_YUV_IMAGE;
    m_buildInfo.frameShaderType = FRAME_SHADER_TYPE_YUV_CLEAR;
}

// A layer index is kept only for a real layered draw: index 3 with count 4 stores 3, while index 3
// with count 1 stores -1.
void TransferBuilderInternal::SetMultiLayerInfo(uint32_t index, uint32_t count)
{
    m_buildInfo.multiLayer.layerCount = count;
    m_buildInfo.multiLayer.layerIndex = count < 2 ? -1 : static_cast<int32_t>(index);
}

// Needs ConstructClearAttachmentInfo to have run, because it reads attachmentMask from the clear
// member of the union. Colours of attachments outside the mask are skipped and their constants
// stay zero.
void TransferBuilderInternal::SetBlendConstColor(const Format (&formats)[TRANSFER_COLOR_SLOTS],
                                                 const ClearValue (&colors)[TRANSFER_COLOR_SLOTS])
{
    ClearAttachmentTransferBuildInfo& clear = m_buildInfo.clearInfo;
    clear.hasBlendConstColor = true;
    for (uint32_t i = 0; i < TRANSFER_COLOR_SLOTS; ++i) {
        if ((clear.attachmentMask & (1U << i)) == 0) {
            continue;
        }
        // The encoding follows what the fragment shader outputs for the view's format, not the
        // format itself, since the constant stands in for that output.
        const GpuRtdFsOutputFormat output =
            FormatQuery::GetFsOutputFormat(FormatQuery::GetColorWriteFormat(FormatQuery::GetViewFormat(formats[i])));
        uint16_t* out = clear.blendConstColor[i];
        for (uint32_t c = 0; c < 4; ++c) {
            switch (static_cast<uint32_t>(output)) {
            case FS_OUTPUT_HALF_FLOAT:
                // Half-float bits are stored, so 1.0 becomes 0x3C00.
                out[c] = InnerF32ToF16(colors[i].float32[c]);
                break;
            case FS_OUTPUT_INT16:
            case FS_OUTPUT_UINT16:
                // Keeps the low 16 bits, which serves both signs: -1 arrives as 0xFFFFFFFF and
                // becomes 0xFFFF, and 0x12345 becomes 0x2345 without saturating.
                out[c] = static_cast<uint16_t>(colors[i].uint32[c] & 0xFFFFU);
                break;
            case FS_OUTPUT_UNORM16:
                out[c] = Utils::FloatToUnorm16(colors[i].float32[c]);
                break;
            // Any other output format leaves the constant at the zero from Construct, while
            // hasBlendConstColor is still true.
            default:
                break;
            }
        }
    }
}

// Builds the rectangle from a range with inclusive ends. The low bit of corner picks x and the
// high bit picks y, so x 0 to 63 and y 0 to 31 give (0,0), (64,0), (0,32), (64,32), which is strip
// order. Each vertex takes four floats, as POSITION_BYTES expects, whatever components says.
void TransferBuilderInternal::ConstructVertexCoordsInfo(const Range2D& range, uint32_t components)
{
    const float x[2] = {F(range.x0), F(range.x1 + 1)};
    const float y[2] = {F(range.y0), F(range.y1 + 1)};
    for (uint32_t corner = 0; corner < 4; ++corner) {
        float* out = m_vertexStorage + corner * 4;
        out[0] = x[corner & 1];
        out[1] = y[corner >> 1];
        out[2] = 0.0f;
        out[3] = 1.0f;
    }
    m_vertexCoords = {components, m_vertexStorage};
}

void TransferBuilderInternal::ConstructTextureCoordsInfo(const Range2D& range, uint32_t components, float depth)
{
    // Only the three-component form supports mirrored ranges and uses depth. With x0 15 and x1 0
    // it runs from 16 to 0, whereas the form below would run from 15 to 1, so that one needs
    // ordered ends. Every count other than 3 is written as two floats per vertex.
    if (components == 3) {
        float u[2];
        float v[2];
        AxisEnds(range.x0, range.x1, u[0], u[1]);
        AxisEnds(range.y0, range.y1, v[0], v[1]);
        for (uint32_t corner = 0; corner < 4; ++corner) {
            float* out = m_texStorage + corner * 3;
            out[0] = u[corner & 1];
            out[1] = v[corner >> 1];
            out[2] = depth;
        }
    } else {
        const float x[2] = {F(range.x0), F(range.x1 + 1)};
        const float y[2] = {F(range.y0), F(range.y1 + 1)};
        for (uint32_t corner = 0; corner < 4; ++corner) {
            m_texStorage[corner * 2] = x[corner & 1];
            m_texStorage[corner * 2 + 1] = y[corner >> 1];
        }
    }
    // Points into this builder's storage, so the next call overwrites these coordinates; build the
    // binning job before describing another region.
    m_texCoords = {components, m_texStorage};
}

void TransferBuilderInternal::ConstructBufferToImageInfo(BufferView& view, bool swizzleRToA, bool isProtected,
                                                         FrameShaderType type)
{
    TransferBuildInfo::Construct(m_buildInfo);
    m_buildInfo.kind = TRANSFER_KIND_BUFFER_TO_IMAGE;
    m_buildInfo.frameShaderType = type;
    m_buildInfo.isProtected = isProtected;
    m_buildInfo.bufferInfo.srcBufferView = &view;
    // This flag shares its storage with dstBufferView, so the destination view must not be read
    // for this kind.
    m_buildInfo.bufferInfo.swizzleRToA = swizzleRToA;
}

void TransferBuilderInternal::ConstructCopyBufferInfo(BufferView& src, BufferView& dst, bool isProtected)
{
    TransferBuildInfo::Construct(m_buildInfo);
    m_buildInfo.kind = TRANSFER_KIND_COPY_BUFFER;
    m_buildInfo.isProtected = isProtected;
    m_buildInfo.bufferInfo.srcBufferView = &src;
    m_buildInfo.bufferInfo.dstBufferView = &dst;
}

void TransferBuilderInternal::ConstructFillBufferInfo(BufferView& dst, bool isProtected)
{
    TransferBuildInfo::Construct(m_buildInfo);
    m_buildInfo.kind = TRANSFER_KIND_FILL_BUFFER;
    m_buildInfo.isProtected = isProtected;
    // srcBufferView stays null from the reset, as a fill reads no source buffer.
    m_buildInfo.bufferInfo.dstBufferView = &dst;
}

ErrorCode TransferBuilderInternal::BuildCompute(const Program& program)
{
    if (m_cmdListPool == nullptr) {
        return EC_TRANSFER_NO_POOL;
    }
    // The area is built before a command list is opened, so a failed build leaves no new list
    // behind in the pool.
    ComputeCommandArea* area = m_mode.BuildCompute(m_buildInfo, program, m_shaderGeneratorBuf);
    if (area == nullptr) {
        return m_mode.GetFailure();
    }
    const ErrorCode result = m_cmdListPool->PrepareNewCommandList(Gpu::EMIT_CHANNEL_COMPUTE);
    if (result != EC_SUCCESS) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Prepare new command list fail.");
        return result;
    }
    // The job starts at offset CJD inside the area, so that address is emitted rather than the
    // area's own.
    m_encoder.Emit(Gpu::EMIT_CHANNEL_COMPUTE, reinterpret_cast<uint64_t>(area) + ComputeCommandArea::CJD, true,
                   m_label);
    return EC_SUCCESS;
}

}  // namespace Core
