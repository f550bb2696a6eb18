/*
 * Turns a mask of attachment views into one or two quad draws that load the stored contents back
 * into the tile buffer. Build, in the common base, records formats, sample count and layer range
 * in members and then calls the derived BuildImpl for a pass. BuildImpl fills the transfer
 * builder, fetches a program from the shader generator and hands it to the binning step. Those
 * members carry state between the stages, so Build has to set them before BuildImpl runs.
 */
#include "umd/vulkan/transfer/readback.h"

#include "umd/vulkan/device/device.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/shader/program.h"

namespace Core {
namespace TransferType {

namespace {

constexpr uint32_t COLOR_AND_DEPTH = 0x1FF;
constexpr uint32_t DEPTH_OR_STENCIL = RENDER_TARGET_DEPTH | RENDER_TARGET_STENCIL;
// Matches the vec4 position input of the readback vertex shader; the texture coordinate below
// matches its vec2.
constexpr uint32_t QUAD_COMPONENTS = 4;
constexpr uint32_t TEXCOORD_COMPONENTS = 2;

}  // namespace

template <typename Impl>
ErrorCode ReadbackCommon<Impl>::Build(Range2D area, ImageView* (&views)[TRANSFER_VIEW_SLOTS], uint32_t mask,
                                      uint32_t samples, uint32_t viewMask, uint32_t layerIndex, uint32_t layerCount)
{
    m_samples = 0;
    m_viewMask = viewMask;
    m_layerIndex = layerIndex;
    m_layerCount = layerCount;
    m_dsFormat = 0;
    bool first = true;
    for (uint32_t slot = 0; slot < TRANSFER_VIEW_SLOTS; ++slot) {
        if (slot < TRANSFER_COLOR_SLOTS) {
            m_colorFormats[slot] = 0;
        }
        if ((mask & (1U << slot)) == 0 || views[slot] == nullptr) {
            continue;
        }
        if (first) {
            m_samples = samples;
            first = false;
        }
        // For example, a 4-sample pass over a 1-sample view: the shader must then fetch sample 0
        // for the whole pixel instead of indexing by gl_SampleID.
        if (m_samples > 1 && views[slot]->GetSamples() == 1) {
            m_msFromSingleSample = true;
        }
        // With both depth and stencil read, the stencil view's format is
        // the one kept.
        if (slot < TRANSFER_COLOR_SLOTS) {
            m_colorFormats[slot] = views[slot]->GetFormat();
        } else {
            m_dsFormat = views[slot]->GetFormat();
        }
    }
    if ((mask & COLOR_AND_DEPTH) != 0) {
        const ErrorCode result = GetImpl().BuildImpl(area, views, mask & COLOR_AND_DEPTH);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    // Stencil needs its own call because BuildImpl switches to the prefetch and the empty fragment
    // shader just when the pass mask is stencil alone. A failure here leaves the first draw
    // already built.
    return (mask & RENDER_TARGET_STENCIL) != 0 ? GetImpl().BuildImpl(area, views, RENDER_TARGET_STENCIL) : EC_SUCCESS;
}

// The format, not the view, picks the slot and the pass mask. View mask and layer range are not
// parameters here, so the values the members already hold apply.
template <typename Impl>
ErrorCode ReadbackCommon<Impl>::Build(Range2D area, ImageView& view, Format format, uint64_t& binningArea)
{
    m_colorFormats[0] = 0;
    m_dsFormat = 0;
    m_samples = view.GetSamples();
    ImageView* slots[TRANSFER_VIEW_SLOTS] = {};
    uint32_t passMask = 1;
    // A stencil-only format is read through the depth slot too.
    if (FormatQuery::HasDepthComponent(format) || FormatQuery::HasStencilComponent(format)) {
        m_dsFormat = format;
        passMask = RENDER_TARGET_DEPTH;
        slots[TRANSFER_DEPTH_SLOT] = &view;
    } else {
        m_colorFormats[0] = format;
        slots[0] = &view;
    }
    return GetImpl().BuildImpl(area, slots, passMask, binningArea);
}

// The Build bodies live in this source file, so they must be instantiated here for other
// translation units to link against them.
template class ReadbackCommon<ReadbackInternal>;

ReadbackInternal::ReadbackInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                                   CommandListPool& pool, uint32_t subQueueId)
    : ReadbackCommon(device, allocator, memory, pool), m_builder(device, allocator, memory, pool, "", subQueueId)
{
}

void ReadbackInternal::ConstructTransferBuilderInfo(const Range2D& area,
                                                    ImageView* const (&views)[TRANSFER_VIEW_SLOTS], uint32_t passMask)
{
    m_builder.ConstructReadbackInfo(views, passMask, m_samples);
    m_builder.SetMultiLayerInfo(m_layerIndex, m_layerCount);
    // Stencil cannot be written by a fragment: its pass loads it with the
    // binning prefetch.
    m_builder.SetBinningPrefetch(passMask == RENDER_TARGET_STENCIL);
    m_builder.ConstructVertexCoordsInfo(area, QUAD_COMPONENTS);
    m_builder.ConstructTextureCoordsInfo(area, TEXCOORD_COMPONENTS, 0.0f);
}

ErrorCode ReadbackInternal::GetProgram(const Program*& program, uint32_t passMask)
{
    TransferPipelineInfo pipeline;
    pipeline.texCoordComponents = TEXCOORD_COMPONENTS;
    pipeline.sampleCount = m_samples;
    pipeline.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    pipeline.colorAttachmentCount = 0;
    if ((passMask & DEPTH_OR_STENCIL) != 0) {
        if ((passMask & RENDER_TARGET_DEPTH) != 0) {
            pipeline.depthEnable = true;
        } else {
            // The stencil vertex shader declares no texture coordinate, so the pipeline must not
            // supply one.
            pipeline.texCoordComponents = 0;
        }
    }
    m_builder.UpdateGraphicsPipelineCreateInfo(pipeline);
    ShaderGenerator::Readback::ExtraInfo extra;
    extra.viewMask = m_viewMask;
    extra.layerCount = m_layerCount;
    // Overrides the default of all ones, which would average the samples: with 4 samples and this
    // 0, colours load per sample rather than through the 0.25 sum.
    extra.resolveMask = 0;
    extra.stencilMode = passMask == RENDER_TARGET_STENCIL ? ShaderGenerator::READBACK_STENCIL_MODE : 0;
    extra.msFromSingleSample = m_msFromSingleSample;
    // In a mask of colour plus stencil, m_dsFormat already holds the stencil format during the
    // colour pass; leaving dsFormat at 0 keeps it out of that pass's subpass info.
    if ((passMask & DEPTH_OR_STENCIL) != 0) {
        extra.dsFormat = m_dsFormat;
    }
    m_lastExtra = extra;
    ShaderGenerator::Readback generator(m_colorFormats, m_samples, passMask, false, &extra);
    program = nullptr;
    const ErrorCode result = generator.Build(*m_device, m_builder.GetGraphicsPipelineCreateInfo(), program);
    // A null program counts as failure even when the build reports success, so callers may
    // dereference the program after EC_SUCCESS.
    return result != EC_SUCCESS || program == nullptr ? EC_OUT_OF_DEVICE_MEMORY : EC_SUCCESS;
}

// The order matters: the builder's info is constructed first, GetProgram then updates the pipeline
// info in the same builder, and binning comes last with the finished program.
ErrorCode ReadbackInternal::BuildImpl(const Range2D& area, ImageView* const (&views)[TRANSFER_VIEW_SLOTS],
                                      uint32_t passMask)
{
    ConstructTransferBuilderInfo(area, views, passMask);
    const Program* program = nullptr;
    if (GetProgram(program, passMask) != EC_SUCCESS) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    return m_builder.BuildBinning(*program);
}

ErrorCode ReadbackInternal::BuildImpl(const Range2D& area, ImageView* const (&views)[TRANSFER_VIEW_SLOTS],
                                      uint32_t passMask, uint64_t& binningArea)
{
    ConstructTransferBuilderInfo(area, views, passMask);
    const Program* program = nullptr;
    if (GetProgram(program, passMask) != EC_SUCCESS) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    return m_builder.BuildBinning(*program, binningArea);
}

}  // namespace TransferType
}  // namespace Core
