/*
 * Turns attachment clears into triangle draws. Build in ClearAttachmentCommon gathers the
 * attachments first and the rectangles second, because each vertex carries the depth value found
 * in the first pass. It then hands over to BuildImpl, which fills the constant block, obtains a
 * program through GetProgram and builds the jobs layer by layer. GetProgram creates a short-lived
 * ShaderGenerator::ClearAttachment that emits the shader sources and the key components. The
 * gathered members are the state all these steps share, so each Build resets them first.
 */
#include "umd/vulkan/transfer/attachment_clear.h"

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/pipeline/internal_layouts.h"
#include "umd/vulkan/shader/program.h"

namespace Core {

namespace {

constexpr uint32_t ASPECT_COLOR = VK_IMAGE_ASPECT_COLOR_BIT;
constexpr uint32_t ASPECT_DEPTH = VK_IMAGE_ASPECT_DEPTH_BIT;
constexpr uint32_t ASPECT_STENCIL = VK_IMAGE_ASPECT_STENCIL_BIT;
// Selects the colour slots' bits, 0 to 7, from an attachment mask that also carries the depth and
// stencil bits.
constexpr uint32_t COLOR_BITS = 0xFF;
constexpr uint32_t ALL_COMPONENTS = 0xF;
constexpr uint32_t ALL_STENCIL = 0xFF;
constexpr uint32_t ARRAY_FLAG_BITS = 6;
constexpr uint32_t DS_FORMAT_BITS = 3;
// The depth/stencil formats from here to LAST_DS_FORMAT are consecutive VkFormat values, 124 to
// 130, which lets the key store an offset instead of the full number.
constexpr uint32_t FIRST_DS_FORMAT = VK_FORMAT_D16_UNORM;
constexpr uint32_t LAST_DS_FORMAT = VK_FORMAT_D32_SFLOAT_S8_UINT;

// Fragment stage: the header, the constant block (one member per slot, so
// that slot i lies at byte 16 i), the outputs, main with the writes.
constexpr const char* FRAGMENT_HEADER =
    "#version 320 es\n"
    "precision highp float;\n"
    "precision highp int;\n";
constexpr const char* BLOCK_OPEN =
    "layout(push_constant) uniform ClearValues\n"
    "{\n";
constexpr const char* BLOCK_MEMBER = "   highp %svec4 clear%u;\n";
constexpr const char* BLOCK_UNUSED = "   highp vec4 unused%u;\n";
constexpr const char* BLOCK_CLOSE = "} values;\n";
constexpr const char* OUTPUT = "layout(location = %u) out highp %svec4 color%u;\n";
constexpr const char* MAIN_OPEN =
    "void main()\n"
    "{\n";
constexpr const char* WRITE = "   color%u = values.clear%u;\n";
constexpr const char* MAIN_CLOSE = "}\n";

}  // namespace

namespace ShaderGenerator {

// Layering takes precedence over the view mask: layerCount 3 gives arrayFlag 1 whatever viewMask
// holds, while layerCount 1 with viewMask 6 gives 6. The initializer of m_arrayFlag reads
// m_layered, so m_layered must stay declared before it in the class. Only a pointer to formats is
// kept, so the caller's array must outlive the generator.
ClearAttachment::ClearAttachment(const Format (&formats)[TRANSFER_COLOR_SLOTS], uint32_t colorMask, Format dsFormat,
                                 uint32_t viewMask, uint32_t layerCount, bool blendConstant)
    : ProgramBuilder(SHADER_TYPE_CLEAR_ATTACHMENT, colorMask, 0, blendConstant), m_formats(formats),
      m_dsFormat(dsFormat), m_layered(layerCount > 1), m_blendConstant(blendConstant),
      m_arrayFlag(m_layered ? 1U : viewMask)
{
    m_subpassInfo = GetSubpassInfo(colorMask, formats, TRANSFER_COLOR_SLOTS, dsFormat, m_arrayFlag);
}

// An arrayFlag of 1 can come from layering or from a view mask of 1, so m_layered is passed along
// to tell the two apart.
ErrorCode ClearAttachment::BuildVertexShader(SourceBuilderInternal<2048>& builder)
{
    builder.Reset();
    AppendPositionVertexStage(builder, m_arrayFlag != 0, m_layered);
    return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

// One pass over the slots feeds three separate texts, because a slot's block member, output and
// write belong in different places of the source. They are joined only after all three are known
// to be complete.
ErrorCode ClearAttachment::BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount)
{
    const HostMemAllocator allocator = builder.GetHostAllocator();
    SourceBuilderInternal<1024> members(allocator);
    SourceBuilderInternal<1024> outputs(allocator);
    SourceBuilderInternal<1024> writes(allocator);
    members.AppendRaw(BLOCK_OPEN);
    for (uint32_t slot = 0; slot < TRANSFER_COLOR_SLOTS; ++slot) {
        // An uncleared slot still takes up a vec4, or later members would move down. With mask
        // 0x5, slot 1 becomes unused1 and clear2 stays at byte 32, where BuildImpl puts
        // m_constants[2].
        if ((m_activeMask & (1U << slot)) == 0) {
            members.Append(BLOCK_UNUSED, slot);
            continue;
        }
        // The block member and the output share one prefix, so the value is written without a
        // conversion and integer clear colours keep their exact bits.
        const char* const prefix = GetIntTypeQualifier(m_formats[slot]);
        members.Append(BLOCK_MEMBER, prefix, slot);
        outputs.Append(OUTPUT, slot, prefix, slot);
        writes.Append(WRITE, slot, slot);
    }
    members.AppendRaw(BLOCK_CLOSE);
    if (members.IsFailed() || outputs.IsFailed() || writes.IsFailed()) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    builder.Reset();
    builder.AppendRaw(FRAGMENT_HEADER);
    builder.AppendRaw(members.GetSource());
    builder.AppendRaw(outputs.GetSource());
    builder.AppendRaw(MAIN_OPEN);
    builder.AppendRaw(writes.GetSource());
    builder.AppendRaw(MAIN_CLOSE);
    bindingCount = 0;
    return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

// Whatever changes the generated sources has to enter the key, or two different programs could
// share one. The colour mask goes in before the formats because it determines how many formats
// follow and which slots they belong to.
void ClearAttachment::AddHashComponents(ProgramKey& key, uint32_t& cursor)
{
    AddHashComponent(key, 1, m_layered ? 1 : 0, cursor);
    AddHashComponent(key, 1, m_blendConstant ? 1 : 0, cursor);
    AddHashComponent(key, TRANSFER_COLOR_SLOTS, m_activeMask & COLOR_BITS, cursor);
    AddHashComponent(key, ARRAY_FLAG_BITS, m_arrayFlag, cursor);
    // Maps the formats to 1 to 7 and keeps 0 for none, which fits three bits:
    // VK_FORMAT_D24_UNORM_S8_UINT is 129, so 129 - 124 + 1 = 6.
    const uint32_t ds =
        m_dsFormat >= FIRST_DS_FORMAT && m_dsFormat <= LAST_DS_FORMAT ? m_dsFormat - FIRST_DS_FORMAT + 1 : 0;
    AddHashComponent(key, DS_FORMAT_BITS, ds, cursor);
    for (uint32_t slot = 0; slot < TRANSFER_COLOR_SLOTS; ++slot) {
        if ((m_activeMask & (1U << slot)) != 0) {
            AddHashComponentForViewFormat(key, m_formats[slot], cursor);
        }
    }
}

}  // namespace ShaderGenerator

namespace TransferType {

// Needed before each gathering, since the mask is built by OR, the layer count by maximum and the
// rectangle count by increment, and old values would leak into the next clear. The rectangle
// pointer is dropped without being freed; Build releases the array itself before it returns.
template <typename Impl>
void ClearAttachmentCommon<Impl>::Reset()
{
    m_attachmentMask = 0;
    m_depthClearValue = 0.0f;
    m_stencilClearValue = 0;
    m_stencilWriteMask = 0;
    m_sampleCount = 0;
    m_viewMask = 0;
    m_layerCount = 0;
    m_rectCount = 0;
    m_rects = nullptr;
    m_dsFormat = 0;
    m_flag = 0;
    for (uint32_t i = 0; i < TRANSFER_COLOR_SLOTS; ++i) {
        m_colorFormats[i] = 0;
        m_colorWriteMasks[i] = 0;
        m_clearColors[i] = {};
    }
}

// Fills the per-slot state from the entries the subpass can take. Entries are handled in order, so
// when two name the same slot, the later one's value, format and write mask replace the earlier
// one's.
template <typename Impl>
void ClearAttachmentCommon<Impl>::GatherAttachments(const ClearAttachmentBuildInfo& info)
{
    const RenderTargetState& state = *m_state;
    for (uint32_t i = 0; i < info.attachmentCount; ++i) {
        const AttachmentClear& clear = info.attachments[i];
        if ((clear.aspectMask & (ASPECT_DEPTH | ASPECT_STENCIL)) != 0) {
            // Skipped only if the subpass has neither a depth nor a stencil format; one of the two
            // is enough to go on.
            if (state.depthFormat == 0 && state.stencilFormat == 0) {
                continue;
            }
            m_sampleCount = state.sampleCount;
            if ((clear.aspectMask & ASPECT_DEPTH) != 0) {
                m_depthClearValue = clear.clearValue.float32[0];
                m_attachmentMask |= RENDER_TARGET_DEPTH;
            }
            if ((clear.aspectMask & ASPECT_STENCIL) != 0) {
                // The stencil value is the second 32-bit word of the clear value, after the depth
                // float, as in VkClearDepthStencilValue.
                m_stencilClearValue = clear.clearValue.uint32[1];
                // A mask of 0 stands for a full write, not for no write: 0 becomes 0xFF, while
                // 0x0F is kept.
                m_stencilWriteMask = clear.stencilWriteMask == 0 ? ALL_STENCIL : clear.stencilWriteMask;
                m_attachmentMask |= RENDER_TARGET_STENCIL;
            }
            m_dsFormat = state.depthFormat != 0 ? state.depthFormat : state.stencilFormat;
        } else if ((clear.aspectMask & COLOR_BITS) != 0) {
            const uint32_t slot = clear.colorAttachment;
            // The slot is checked against both limits before it indexes colorFormats; a format of
            // 0 marks an attachment that is not there.
            if (slot >= state.colorAttachmentCount || slot >= TRANSFER_COLOR_SLOTS || state.colorFormats[slot] == 0) {
                continue;
            }
            m_attachmentMask |= 1U << slot;
            const Format format = state.colorFormats[slot];
            // A YUV attachment is cleared through its substitute format, which from here on also
            // drives the shader types, the program key and the blend constant.
            const Format rgb = FormatQuery::IsYuv(format) ? FormatQuery::GetYuvFakeFormat(format) : format;
            m_colorFormats[slot] = rgb;
            m_colorWriteMasks[slot] = clear.colorWriteMask == 0 ? ALL_COMPONENTS : clear.colorWriteMask;
            m_sampleCount = state.sampleCount;
            m_clearColors[slot] = clear.clearValue;
        }
    }
    // Element 0 exists because Build refuses an attachmentCount of 0. Its flag is taken even if
    // that entry was skipped above.
    m_flag = info.attachments[0].flag;
}

// Packs the accepted rectangles at the front of m_rects, so m_rectCount may end up below
// info.rectCount. Build must have allocated room for all of info.rectCount beforehand.
template <typename Impl>
void ClearAttachmentCommon<Impl>::GatherRects(const ClearAttachmentBuildInfo& info)
{
    const float z = (m_attachmentMask & RENDER_TARGET_DEPTH) != 0 ? m_depthClearValue : 0.0f;
    for (uint32_t i = 0; i < info.rectCount; ++i) {
        const ClearRect& rect = info.rects[i];
        if (!IsClearRectValid(rect)) {
            continue;
        }
        ClearRectRecord& record = m_rects[m_rectCount++];
        record.firstLayer = rect.baseArrayLayer;
        record.lastLayer = rect.baseArrayLayer + rect.layerCount - 1;
        // m_layerCount is the end of the highest layer range, not a number of layers touched: a
        // single rectangle on layer 2 gives 3.
        const uint32_t end = rect.baseArrayLayer + rect.layerCount;
        m_layerCount = end > m_layerCount ? end : m_layerCount;
        record.x0 = static_cast<uint32_t>(rect.rect.offset.x);
        record.y0 = static_cast<uint32_t>(rect.rect.offset.y);
        // The record holds inclusive corners, the vertices exclusive ones: offset 10 and width 20
        // give x1 = 29 but a right edge of 30.0, so that the last pixel column is covered.
        record.x1 = record.x0 + rect.rect.extent.width - 1;
        record.y1 = record.y0 + rect.rect.extent.height - 1;
        const float left = static_cast<float>(record.x0);
        const float top = static_cast<float>(record.y0);
        const float right = static_cast<float>(record.x1 + 1);
        const float bottom = static_cast<float>(record.y1 + 1);
        // Two triangles that share the diagonal from top right to bottom left and have the same
        // winding.
        const float corners[ClearRectRecord::VERTICES][2] = {{left, top},     {right, top},   {left, bottom},
                                                              {left, bottom}, {right, top},   {right, bottom}};
        for (uint32_t v = 0; v < ClearRectRecord::VERTICES; ++v) {
            float* out = record.vertices + v * 4;
            out[0] = corners[v][0];
            out[1] = corners[v][1];
            out[2] = z;
            out[3] = 1.0f;
        }
    }
}

// The attachment mask is reported even when nothing is built, whereas the rectangle fields of out
// are written only if a rectangle was accepted. The gathered values stay readable through the
// getters until the next Build.
template <typename Impl>
ErrorCode ClearAttachmentCommon<Impl>::Build(ClearAttachmentOutputInfo& out, const ClearAttachmentBuildInfo& info)
{
    if (info.attachments == nullptr || info.rects == nullptr || info.attachmentCount == 0 || info.rectCount == 0) {
        return EC_TRANSFER_NO_POOL;
    }
    Reset();
    m_viewMask = info.viewMask;
    GatherAttachments(info);
    out.attachmentMask = m_attachmentMask;
    if (m_attachmentMask == 0) {
        return EC_SUCCESS;
    }
    m_rects = m_allocator.template NewArray<ClearRectRecord>(info.rectCount);
    if (m_rects == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    GatherRects(info);
    ErrorCode result = EC_SUCCESS;
    if (m_rectCount != 0) {
        out.x0 = m_rects[0].x0;
        out.y0 = m_rects[0].y0;
        out.x1 = m_rects[0].x1;
        out.y1 = m_rects[0].y1;
        out.rectCount = m_rectCount;
        result = GetImpl().BuildImpl(out, info.renderEnable);
    }
    // Reached on success and failure alike. The size passed is the allocated info.rectCount, not
    // the smaller accepted count.
    m_allocator.DeleteArray(m_rects, info.rectCount);
    m_rects = nullptr;
    return result;
}

// The member templates are defined in this source file, so this instantiation is what provides
// their code to other translation units. A further Impl would need its own line here.
template class ClearAttachmentCommon<ClearAttachmentInternal>;

ClearAttachmentInternal::ClearAttachmentInternal(const Device& device, HostMemAllocator& allocator,
                                                 CommandMemAllocator& memory, CommandListPool& pool,
                                                 const RenderTargetState& state)
    : ClearAttachmentCommon(device, allocator, memory, pool, state), m_builder(device, allocator, memory, pool, "", 0)
{
}

// Expects the gathered state and m_blendConstant to be final, as both shape the program. Any
// generator failure, as well as a success that yields no program, is returned as
// EC_OUT_OF_DEVICE_MEMORY.
ErrorCode ClearAttachmentInternal::GetProgram(const Program*& program)
{
    TransferPipelineInfo pipeline;
    pipeline.texCoordComponents = 0;
    pipeline.sampleCount = m_sampleCount;
    pipeline.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    pipeline.depthEnable = (m_attachmentMask & RENDER_TARGET_DEPTH) != 0;
    pipeline.stencilEnable = (m_attachmentMask & RENDER_TARGET_STENCIL) != 0;
    // Write masks are passed on in GLES mode only. All slots are then declared, so that index i of
    // the masks remains slot i even when lower slots are not cleared.
    if (m_device.GetApiMode() == ApiMode::GLES) {
        for (uint32_t i = 0; i < TRANSFER_COLOR_SLOTS; ++i) {
            pipeline.colorWriteMasks[i] = m_colorWriteMasks[i];
        }
        pipeline.colorAttachmentCount = TRANSFER_COLOR_SLOTS;
    }
    // Must come before generator.Build, which reads the create info that this call updates.
    m_builder.UpdateGraphicsPipelineCreateInfo(pipeline);
    ShaderGenerator::ClearAttachment generator(m_colorFormats, m_attachmentMask & COLOR_BITS, m_dsFormat, m_viewMask,
                                               m_layerCount, m_blendConstant);
    program = nullptr;
    const ErrorCode result = generator.Build(m_device, m_builder.GetGraphicsPipelineCreateInfo(), program);
    return result != EC_SUCCESS || program == nullptr ? EC_OUT_OF_DEVICE_MEMORY : EC_SUCCESS;
}

ErrorCode ClearAttachmentInternal::BuildImpl(ClearAttachmentOutputInfo& out, bool renderEnable)
{
    // The method is public, but the rectangle array exists only while Build runs, so a direct call
    // ends here.
    if (m_rects == nullptr) {
        return EC_TRANSFER_NO_POOL;
    }
    m_builder.SetRenderEnable(renderEnable);
    m_builder.ConstructClearAttachmentInfo(m_attachmentMask, m_stencilClearValue, m_stencilWriteMask);
    for (uint32_t i = 0; i < TRANSFER_COLOR_SLOTS; ++i) {
        m_constants[i] = (m_attachmentMask & (1U << i)) != 0 ? m_clearColors[i] : ClearValue{};
    }
    m_builder.SetShaderGeneratorBufInfo(m_constants);
    // Decided before GetProgram because the generator takes it as an input and puts it in the key.
    // Masking with COLOR_BITS lets a depth or stencil clear accompany slot 0; a partial write mask
    // such as 0x7 rules the blend constant out.
    m_blendConstant = m_state->colorAttachmentCount == 1 && (m_attachmentMask & COLOR_BITS) == 1 &&
                      m_colorWriteMasks[0] == ALL_COMPONENTS && !FormatQuery::AreAllChannels32Bits(m_colorFormats[0]);
    if (m_blendConstant) {
        m_builder.SetBlendConstColor(m_colorFormats, m_clearColors);
    }
    const Program* program = nullptr;
    if (GetProgram(program) != EC_SUCCESS) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // Widened before multiplying, since at 24 floats a rectangle a 32-bit product could wrap. The
    // buffer is sized for the case where every rectangle lies on the same layer.
    const uint64_t floats = uint64_t{m_rectCount} * ClearRectRecord::FLOATS;
    float* vertices = m_allocator.NewArray<float>(floats);
    if (vertices == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode result = EC_SUCCESS;
    // Rectangles on layers 0 to 0 and 2 to 3 give m_layerCount 4 and jobs for layers 0, 2 and 3;
    // layer 1 has no rectangle and gets none. An error ends the loop, and jobs built before it
    // stay counted in out.jobCount.
    for (uint32_t layer = 0; layer < m_layerCount && result == EC_SUCCESS; ++layer) {
        (void)memset_s(vertices, floats * sizeof(float), 0, floats * sizeof(float));
        // Only the rectangles on this layer are drawn: a vertex count of
        // every rectangle would draw the zero-filled rest as well.
        uint32_t onLayer = 0;
        for (uint32_t i = 0; i < m_rectCount; ++i) {
            const ClearRectRecord& rect = m_rects[i];
            if (layer < rect.firstLayer || layer > rect.lastLayer) {
                continue;
            }
            // Vertices are packed by onLayer, not by i, so skipped rectangles leave no gap: the
            // third match starts at float 48.
            const uint64_t offset = uint64_t{onLayer} * ClearRectRecord::FLOATS;
            if (memcpy_s(vertices + offset, (floats - offset) * sizeof(float), rect.vertices, sizeof(rect.vertices)) !=
                SECUREC_EOK) {
                KREL_LOG_ERROR(LOG_MODULE_CORE, "Memory copy for clearAttachment vertex coords failed.");
                result = EC_TRANSFER_COPY_FAILED;
                break;
            }
            ++onLayer;
        }
        // After a failed copy this continue leads to the loop condition, which stops the loop, so
        // the buffer is still freed below.
        if (result != EC_SUCCESS || onLayer == 0) {
            continue;
        }
        // The buffer is refilled for the next layer and freed after the loop, so its contents hold
        // for this layer's job only.
        m_builder.ConstructVertexCoordsInfo(onLayer * ClearRectRecord::VERTICES, vertices);
        m_builder.SetMultiLayerInfo(layer, m_layerCount);
        result = m_builder.BuildBinning(*program);
        if (result == EC_SUCCESS) {
            ++out.jobCount;
        }
    }
    m_allocator.DeleteArray(vertices, floats);
    return result;
}

}  // namespace TransferType
}  // namespace Core
