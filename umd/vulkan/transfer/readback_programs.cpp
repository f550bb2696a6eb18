/*
 * Generates the GLSL ES 3.20 text and the cache key parts for the programs that load attachments
 * into the tile buffer and write YUV tiles out. The Readback constructor settles the layering and
 * array state, and both shader builders and the key function then derive their results from those
 * same members. A new member that changes the text therefore has to reach the key as well, or two
 * different programs share one cache entry. The two YUV programs have fixed text and add just part
 * of a format to the key.
 */
#include "umd/vulkan/transfer/readback_programs.h"

#include "umd/vulkan/pipeline/internal_layouts.h"

namespace Core {
namespace ShaderGenerator {

namespace {

// Field widths in the program key. Sample modes run from 1 to 6, so 3 bits hold them; a mode above
// 7 would need a wider field.
constexpr uint32_t SAMPLE_MODE_BITS = 3;
constexpr uint32_t MASK_BITS = 10;
constexpr uint32_t ARRAY_FLAG_BITS = 6;
constexpr uint32_t FORMAT_LOW_BITS = 8;
constexpr uint32_t DEPTH_OR_STENCIL = RENDER_TARGET_DEPTH | RENDER_TARGET_STENCIL;
constexpr uint32_t DEPTH_SLOT = TRANSFER_DEPTH_SLOT;

// Vertex stage: A, B when arrayed, C, D (texture coordinate out) unless
// stencil, E (the layer out) when layered or F, G unless stencil, H.
constexpr const char* VERTEX_A = "#version 320 es\n";
constexpr const char* VERTEX_B = "#extension GL_EXT_multiview : require\n";
constexpr const char* VERTEX_C = "layout(location = 0) in vec4 position;\n";
constexpr const char* VERTEX_D =
    "layout(location = 1) in vec2 in_texcoord;\n"
    "layout(location = %u) out vec2 texcoord;\n";
// Opens main itself, as VERTEX_F does, so exactly one of the two goes into a shader. The instance
// index serves as the layer, one quad instance per layer, and the output is flat because integers
// cannot be interpolated.
constexpr const char* VERTEX_E =
    "layout(location = %u) flat out highp int layer;\n"
    "void main()\n"
    "{\n"
    "   layer = gl_InstanceIndex;\n";
constexpr const char* VERTEX_F =
    "void main()\n"
    "{\n";
constexpr const char* VERTEX_G = "   texcoord = in_texcoord;\n";
constexpr const char* VERTEX_H =
    "   gl_Position = position;\n"
    "}\n";

// The stencil pass: no outputs; the stencil values come through the
// program's stencil mode.
constexpr const char* STENCIL_A =
    "#version 320 es\n"
    "precision mediump float;\n";
constexpr const char* STENCIL_B =
    "void main()\n"
    "{\n"
    "}\n";

// Fragment headers by (sample shading, arrayed).
constexpr const char* HEADER_BOTH =
    "#version 320 es\n"
    "#extension GL_EXT_multiview : require\n"
    "#extension GL_OES_sample_variables : require\n"
    "precision highp float;\n"
    "precision highp int;\n";
constexpr const char* HEADER_SAMPLE =
    "#version 320 es\n"
    "#extension GL_OES_sample_variables : require\n"
    "precision highp float;\n"
    "precision highp int;\n";
constexpr const char* HEADER_ARRAY =
    "#version 320 es\n"
    "#extension GL_EXT_multiview : require\n"
    "precision highp float;\n"
    "precision highp int;\n";
constexpr const char* HEADER_PLAIN =
    "#version 320 es\n"
    "precision highp float;\n"
    "precision highp int;\n";
// The texture coordinate input, given its interpolation qualifier.
constexpr const char* FRAGMENT_INPUT = "layout(location = 0) %s in highp vec2 texcoord;\n";
// The layer an arrayed fetch reads: the draw's instance when layered, the
// view otherwise.
constexpr const char* LAYER_OF_LAYERED =
    "layout(location = 1) flat in highp int layer;\n"
    "#define READBACK_LAYER layer\n";
// gl_ViewIndex comes from GL_EXT_multiview, so this line needs one of the two arrayed headers
// before it.
constexpr const char* LAYER_OF_VIEW = "#define READBACK_LAYER int(gl_ViewIndex)\n";
// The two suffixes must stay in this order: GLSL has sampler2DMSArray, with MS before Array.
constexpr const char* COLOR_SAMPLER = "layout(set = 0, binding = %u) uniform %s %ssampler2D%s%s tex%u;\n";
// Takes the same type prefix as the sampler, so an integer texel goes to an integer output without
// conversion.
constexpr const char* COLOR_OUTPUT = "layout(location = %u) out %s %svec4 color%u;\n";
constexpr const char* DEPTH_SAMPLER = "layout(set = 0, binding = %u) uniform highp sampler2D%s%s tex%u;\n";
constexpr const char* MAIN_OPEN =
    "void main()\n"
    "{\n";
// Truncation turns a position inside a pixel into its texel: (10.5, 3.5) gives (10, 3), and a
// sample position such as 10.125 still gives 10.
constexpr const char* COORD = "   ivec2 coord = ivec2(%s);\n";
constexpr const char* COPY_PLAIN = "   color%u = %svec4(texelFetch(tex%u, coord, 0));\n";
// The last texelFetch argument is a sample index here, whereas in the plain copy it is the mip
// level, 0.
constexpr const char* COPY_PLAIN_MS = "   color%u = %svec4(texelFetch(tex%u, coord, %s));\n";
constexpr const char* COPY_ARRAY = "   color%u = %svec4(texelFetch(tex%u, ivec3(coord, READBACK_LAYER), 0));\n";
constexpr const char* COPY_ARRAY_MS = "   color%u = %svec4(texelFetch(tex%u, ivec3(coord, READBACK_LAYER), %s));\n";
// The mean of the two samples: 0.2 and 0.6 give 0.8 * 0.5 = 0.4. There is no type prefix because
// just float formats reach the resolve texts.
constexpr const char* RESOLVE_2 =
    "   color%u = (texelFetch(tex%u, coord, 0) + texelFetch(tex%u, coord, 1)) * 0.5;\n";
constexpr const char* RESOLVE_4 =
    "   color%u = (texelFetch(tex%u, coord, 0) + texelFetch(tex%u, coord, 1) + texelFetch(tex%u, coord, 2) +\n"
    "              texelFetch(tex%u, coord, 3)) * 0.25;\n";
constexpr const char* DEPTH_PLAIN = "   gl_FragDepth = texelFetch(tex%u, coord, 0).x;\n";
constexpr const char* DEPTH_ARRAY = "   gl_FragDepth = texelFetch(tex%u, ivec3(coord, READBACK_LAYER), 0).x;\n";
constexpr const char* DEPTH_MS = "   gl_FragDepth = texelFetch(tex%u, coord, %s).x;\n";
constexpr const char* DEPTH_ARRAY_MS = "   gl_FragDepth = texelFetch(tex%u, ivec3(coord, READBACK_LAYER), %s).x;\n";
constexpr const char* MAIN_CLOSE = "}\n";

// YUV pre-frame load: the image through its Y'CbCr sampler at the
// fragment's position.
constexpr const char* YUV_READBACK =
    "#version 320 es\n"
    "precision highp float;\n"
    "layout(set = 0, binding = 0) uniform highp sampler2D yuv;\n"
    "layout(location = 0) out vec4 color;\n"
    "void main()\n"
    "{\n"
    "   color = texture(yuv, gl_FragCoord.xy / vec2(textureSize(yuv, 0)));\n"
    "}\n";

// YUV post-frame write-out: the tile's converted colour leaves through the
// post-frame stage into the planes (outputs 1 and 2); the shader itself
// keeps the RGB tile (output 0).
constexpr const char* YUV_POST_FRAME_VERTEX =
    "#version 320 es\n"
    "layout(location = 0) in vec4 position;\n"
    "void main()\n"
    "{\n"
    "   gl_Position = position;\n"
    "}\n";
constexpr const char* YUV_POST_FRAME =
    "#version 320 es\n"
    "precision mediump float;\n"
    "layout(location = 0) out vec4 rgb;\n"
    "layout(location = 1) out vec4 luma;\n"
    "layout(location = 2) out vec4 chroma;\n"
    "void main()\n"
    "{\n"
    "}\n";

// A frame shader gets no texcoord input declared, so it takes its position from the built-in
// fragment coordinate.
const char* GetFragmentInput(bool frameShader)
{
    return frameShader ? "gl_FragCoord.xy" : "texcoord";
}

}  // namespace

// The order of the tests decides. Loading from a single-sampled view wins over everything else,
// and one sample means a plain fetch whether or not a resolve is asked for. For example, 4 samples
// with resolved set give RESOLVE_4, 4 without it give PER_SAMPLE, and 2 with msFromSingleSample
// give FROM_SINGLE_2.
ReadbackSampleMode GetReadbackSampleMode(uint32_t samples, bool resolved, bool msFromSingleSample)
{
    if (msFromSingleSample) {
        return samples == 2 ? READBACK_SAMPLE_FROM_SINGLE_2 : READBACK_SAMPLE_FROM_SINGLE;
    }
    if (samples == 1) {
        return READBACK_SAMPLE_SINGLE;
    }
    if (resolved) {
        return samples == 2 ? READBACK_SAMPLE_RESOLVE_2
               : samples == 4 ? READBACK_SAMPLE_RESOLVE_4
                              : READBACK_SAMPLE_SINGLE;
    }
    return READBACK_SAMPLE_PER_SAMPLE;
}

// Keeps a pointer to the caller's format array, which must outlive the generator. The initialisers
// read members set before them (m_layered needs m_extra, m_arrayFlag needs m_layered), so the
// declaration order in the class must not change. Layering wins over multiview: layerCount 6 with
// viewMask 3 gives an array flag of 1, while layerCount 0 or 1 passes the view mask through. A
// null extra also means a resolve mask of all ones.
Readback::Readback(const Format (&formats)[TRANSFER_COLOR_SLOTS], uint32_t samples, uint32_t mask, bool frameShader,
                   const ExtraInfo* extra)
    : ProgramBuilder(SHADER_TYPE_READBACK, mask, frameShader ? 1U : 0U, false), m_formats(formats),
      m_samples(samples), m_extra(extra != nullptr ? *extra : ExtraInfo{}), m_layered(m_extra.layerCount > 1),
      m_arrayFlag(m_layered ? 1U : m_extra.viewMask)
{
    m_stencilMode = m_extra.stencilMode;
    m_vertexInfo = {2, true};
    m_subpassInfo = GetSubpassInfo(mask, formats, TRANSFER_COLOR_SLOTS, m_extra.dsFormat, m_arrayFlag);
}

ReadbackSampleMode Readback::GetSampleMode(uint32_t slot) const
{
    // Depth and stencil share one slot, so either of their bits marks it as resolved; a colour
    // slot tests its own bit, for example 0x4 for slot 2.
    const bool resolved = slot >= DEPTH_SLOT ? (m_extra.resolveMask & DEPTH_OR_STENCIL) != 0
                                             : (m_extra.resolveMask & (1U << slot)) != 0;
    return GetReadbackSampleMode(m_samples, resolved, m_extra.msFromSingleSample);
}

ErrorCode Readback::BuildVertexShader(SourceBuilderInternal<2048>& builder)
{
    builder.Reset();
    builder.AppendRaw(VERTEX_A);
    if (m_arrayFlag != 0) {
        builder.AppendRaw(VERTEX_B);
    }
    builder.AppendRaw(VERTEX_C);
    uint32_t location = 0;
    if (m_extra.stencilMode == 0) {
        builder.Append(VERTEX_D, location++);
    }
    if (m_layered) {
        // With the texture coordinate at location 0 the layer leaves at 1, the location the
        // fragment side reads it from. In a stencil pass there is no coordinate and the layer
        // moves to 0, which does no harm as that fragment shader has no inputs.
        builder.Append(VERTEX_E, location);
    } else {
        builder.AppendRaw(VERTEX_F);
    }
    if (m_extra.stencilMode == 0) {
        builder.AppendRaw(VERTEX_G);
    }
    builder.AppendRaw(VERTEX_H);
    return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

// Declarations and body are collected in two side buffers while the slots are walked, because the
// header and the input's qualifier depend on whether some slot needs sample shading. That is known
// only after the colour loop, yet both must stand first in the text. The binding count starts at 0
// and ends as the number of samplers declared.
ErrorCode Readback::BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount)
{
    builder.Reset();
    bindingCount = 0;
    if (m_extra.stencilMode != 0) {
        builder.AppendRaw(STENCIL_A);
        builder.AppendRaw(STENCIL_B);
        return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
    }
    const HostMemAllocator allocator = builder.GetHostAllocator();
    SourceBuilderInternal<2048> declarations(allocator);
    SourceBuilderInternal<2048> body(allocator);
    const char* const arraySuffix = m_arrayFlag != 0 ? "Array" : "";
    bool sampleShading = false;
    // Bindings are packed while outputs keep their slot number. A mask of 0x5 gives tex0 binding 0
    // and output 0, and tex2 binding 1 and output 2, so the descriptors must follow slot order
    // without gaps.
    for (uint32_t slot = 0; slot < TRANSFER_COLOR_SLOTS; ++slot) {
        if ((m_activeMask & (1U << slot)) == 0) {
            continue;
        }
        const Format format = m_formats[slot];
        const IntegerType type = GetIntType(format);
        const ReadbackSampleMode mode = GetSampleMode(slot);
        // Integer formats are not averaged; under a resolve mode they fall through to the copy
        // below and take sample 0.
        const bool resolve = (mode == READBACK_SAMPLE_RESOLVE_2 || mode == READBACK_SAMPLE_RESOLVE_4) &&
                             type == INTEGER_TYPE_FLOAT;
        // Every sample of a multisampled view loads its own value, whatever
        // the class: an integer attachment read at sample 0 alone would
        // lose the others.
        const bool perSample = mode == READBACK_SAMPLE_PER_SAMPLE;
        if (mode != READBACK_SAMPLE_SINGLE) {
            if ((type == INTEGER_TYPE_FLOAT && mode != READBACK_SAMPLE_RESOLVE_2 &&
                 mode != READBACK_SAMPLE_RESOLVE_4) ||
                perSample) {
                sampleShading = true;
            }
        }
        const char* const prefix = GetIntTypeQualifier(format);
        const char* const msSuffix = mode != READBACK_SAMPLE_SINGLE ? "MS" : "";
        // A resolve uses highp even for a format that would otherwise get mediump, since the
        // samples are summed before they are scaled down.
        const char* const precision = UseHighp(format) || resolve ? "highp" : "mediump";
        declarations.Append(COLOR_SAMPLER, bindingCount++, precision, prefix, msSuffix, arraySuffix, slot);
        declarations.Append(COLOR_OUTPUT, slot, precision, prefix, slot);
        if (resolve) {
            if (mode == READBACK_SAMPLE_RESOLVE_2) {
                body.Append(RESOLVE_2, slot, slot, slot);
            } else {
                body.Append(RESOLVE_4, slot, slot, slot, slot, slot);
            }
            continue;
        }
        const bool fromSingle = mode == READBACK_SAMPLE_FROM_SINGLE || mode == READBACK_SAMPLE_FROM_SINGLE_2;
        // A float or integer slot in per-sample mode reads its own sample. Sample 0 is left for
        // loads from a single-sampled view and for integer formats under a resolve.
        const char* const sample = (type == INTEGER_TYPE_FLOAT && !fromSingle) || perSample ? "gl_SampleID" : "0";
        if (mode != READBACK_SAMPLE_SINGLE) {
            body.Append(m_arrayFlag != 0 ? COPY_ARRAY_MS : COPY_PLAIN_MS, slot, prefix, slot, sample);
        } else {
            body.Append(m_arrayFlag != 0 ? COPY_ARRAY : COPY_PLAIN, slot, prefix, slot);
        }
    }
    // Depth takes the binding after the last colour, so its view must be bound last.
    if ((m_activeMask & DEPTH_OR_STENCIL) != 0) {
        const ReadbackSampleMode mode = GetSampleMode(DEPTH_SLOT);
        declarations.Append(DEPTH_SAMPLER, bindingCount++, mode != READBACK_SAMPLE_SINGLE ? "MS" : "", arraySuffix,
                            DEPTH_SLOT);
        if (mode == READBACK_SAMPLE_SINGLE) {
            body.Append(m_arrayFlag != 0 ? DEPTH_ARRAY : DEPTH_PLAIN, DEPTH_SLOT);
        } else {
            // Depth is not averaged: a resolve mode reads sample 0 as well.
            body.Append(m_arrayFlag != 0 ? DEPTH_ARRAY_MS : DEPTH_MS, DEPTH_SLOT,
                        mode == READBACK_SAMPLE_PER_SAMPLE ? "gl_SampleID" : "0");
        }
    }
    // Checked before the texts are joined, so that a truncated declaration or body is not passed
    // on as a whole shader.
    if (declarations.IsFailed() || body.IsFailed()) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const bool arrayed = m_arrayFlag != 0;
    // GLSL wants the version line first and the extension lines ahead of any declaration, so the
    // header precedes everything else.
    builder.AppendRaw(sampleShading ? (arrayed ? HEADER_BOTH : HEADER_SAMPLE) : (arrayed ? HEADER_ARRAY : HEADER_PLAIN));
    if (!IsFrameShader()) {
        builder.Append(FRAGMENT_INPUT, sampleShading ? "sample" : "");
    }
    // The arrayed copies in the body name READBACK_LAYER, so its definition has to come before
    // main.
    if (arrayed) {
        builder.AppendRaw(m_layered ? LAYER_OF_LAYERED : LAYER_OF_VIEW);
    }
    builder.AppendRaw(declarations.GetSource());
    builder.AppendRaw(MAIN_OPEN);
    builder.Append(COORD, GetFragmentInput(IsFrameShader()));
    builder.AppendRaw(body.GetSource());
    builder.AppendRaw(MAIN_CLOSE);
    return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

// The mask goes in ahead of the slot fields because it tells which slots follow; inactive slots
// add nothing. A pass over one colour slot adds 3 + 1 + 1 + 10 + (3 + 8) + 1 + 6 = 33 bits, and
// reading depth too adds 8 more.
void Readback::AddHashComponents(ProgramKey& key, uint32_t& cursor)
{
    AddHashComponent(key, SAMPLE_MODE_BITS, GetSampleMode(DEPTH_SLOT), cursor);
    AddHashComponent(key, 1, IsFrameShader() ? 1 : 0, cursor);
    AddHashComponent(key, 1, m_extra.extraFlag ? 1 : 0, cursor);
    AddHashComponent(key, MASK_BITS, m_activeMask, cursor);
    for (uint32_t slot = 0; slot < TRANSFER_COLOR_SLOTS; ++slot) {
        if ((m_activeMask & (1U << slot)) != 0) {
            AddHashComponent(key, SAMPLE_MODE_BITS, GetSampleMode(slot), cursor);
            AddHashComponentForViewFormat(key, m_formats[slot], cursor);
        }
    }
    if ((m_activeMask & DEPTH_OR_STENCIL) != 0) {
        AddHashComponentForViewFormat(key, m_extra.dsFormat, cursor);
    }
    // The array flag alone cannot separate a layered draw from multiview with view mask 1, as both
    // give 1, yet one reads the instance's layer and the other gl_ViewIndex.
    AddHashComponent(key, 1, m_layered ? 1 : 0, cursor);
    AddHashComponent(key, ARRAY_FLAG_BITS, m_arrayFlag, cursor);
}

// Built as a frame shader: its text relies on gl_FragCoord and takes no vertex output. The first
// format is copied, but the sampler is kept by pointer and must stay alive as long as GetSampler
// is used.
YuvReadback::YuvReadback(const Format (&formats)[TRANSFER_COLOR_SLOTS], uint32_t mask, const Sampler* sampler)
    : ProgramBuilder(SHADER_TYPE_YUV_READBACK, mask, 1, false), m_format(formats[0]), m_sampler(sampler)
{
    m_subpassInfo = GetSubpassInfo(mask, formats, TRANSFER_COLOR_SLOTS, 0, 0);
}

ErrorCode YuvReadback::BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount)
{
    builder.Reset();
    builder.AppendRaw(YUV_READBACK);
    // Must agree with the text, which declares one sampler at binding 0.
    bindingCount = 1;
    return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

void YuvReadback::AddHashComponents(ProgramKey& key, uint32_t& cursor)
{
    // VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, for example, has the value 1000156003 and adds its low
    // byte, 99.
    AddHashComponent(key, FORMAT_LOW_BITS, m_format & 0xFFU, cursor);
}

YuvPostFrame::YuvPostFrame(const Format (&formats)[TRANSFER_COLOR_SLOTS], uint32_t mask)
    : ProgramBuilder(SHADER_TYPE_YUV_POST_FRAME, mask, 2, false), m_format(formats[0])
{
    // Makes the builder keep the GLSL source, which is the form this program is passed on in.
    m_keepGlsl = true;
    m_subpassInfo = GetSubpassInfo(mask, formats, TRANSFER_COLOR_SLOTS, 0, 0);
}

ErrorCode YuvPostFrame::BuildVertexShader(SourceBuilderInternal<2048>& builder)
{
    builder.Reset();
    builder.AppendRaw(YUV_POST_FRAME_VERTEX);
    return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

ErrorCode YuvPostFrame::BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount)
{
    builder.Reset();
    builder.AppendRaw(YUV_POST_FRAME);
    // The text declares no samplers, so there is nothing to bind.
    bindingCount = 0;
    return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

void YuvPostFrame::AddHashComponents(ProgramKey& key, uint32_t& cursor)
{
    AddHashComponent(key, FORMAT_LOW_BITS, m_format & 0xFFU, cursor);
}

}  // namespace ShaderGenerator
}  // namespace Core
