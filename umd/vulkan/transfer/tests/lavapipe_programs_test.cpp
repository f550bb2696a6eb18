// The internal programs of transfers run on Mesa's lavapipe as ordinary
// Vulkan pipelines: each program exactly as the generator writes it for
// the formats the transfer builder picks, compiled with glslang, fed the
// coordinates, push constants and texel-buffer view the builder gives, its
// result read back and compared byte for byte with the copy it must make.
// The hardware's binning program turns the builder's pixel rectangle into
// the raster; here the vertex positions are mapped to clip space instead,
// and a frame shader (which has no vertex stage) gets a rectangle over the
// whole surface.  Lavapipe is reached through the system loader by its own
// manifest; this process never loads the driver library.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/utils/testsupport/lavapipe_host.h"
#include "umd/utils/testsupport/reference_process.h"
#include "umd/vulkan/shader/compile/spv_binary.h"
#include "umd/vulkan/transfer/attachment_clear.h"
#include "umd/vulkan/transfer/buffer_image_copy.h"
#include "umd/vulkan/transfer/buffer_programs.h"
#include "umd/vulkan/transfer/buffer_transfer.h"
#include "umd/vulkan/transfer/image_blit.h"
#include "umd/vulkan/transfer/image_convert.h"
#include "umd/vulkan/transfer/image_copy.h"
#include "umd/vulkan/transfer/image_mipmap.h"
#include "umd/vulkan/transfer/image_resolve.h"
#include "umd/vulkan/transfer/readback_programs.h"
#include "umd/vulkan/transfer/transfer_format.h"

namespace LavapipeProgramsTest {

using Core::ShaderGenerator::SourceBuilderInternal;
using TestSupport::Lavapipe;
using TestSupport::LavapipeObjects;
using TestSupport::LavapipePipeline;

// A module of GLSL text compiled as the driver compiles its programs.
VkShaderModule Module(LavapipeObjects& objects, const std::string& glsl, glslang_stage_t stage)
{
    Core::HostMemAllocator host;
    Core::ShaderGenerator::SpvBinary* binary = Core::ShaderGenerator::ConvertGlslToSpv(glsl.c_str(), stage, host);
    EXPECT_NE(binary, nullptr) << glsl;
    if (binary == nullptr) {
        return VK_NULL_HANDLE;
    }
    const VkShaderModule module =
        objects.Module(reinterpret_cast<const uint32_t*>(binary->GetCode()), binary->GetSize());
    host.DeleteObject(binary);
    return module;
}

// One draw of an internal program into a colour image whose every byte
// starts as `initial`: the stages' texts, a texel buffer bound at set 0
// binding 0, push constants, and the builder's rectangle and texture
// coordinates (four corners of a strip, positions in pixels).
struct Draw {
    std::string vertex;  // empty: a frame shader over the whole surface
    std::string fragment;
    VkFormat target;
    uint32_t width, height, texelBytes;
    std::vector<uint8_t> initial;
    VkFormat bufferFormat;
    std::vector<uint8_t> buffer;
    // A sampled source in place of the texel buffer, when its format is
    // given: its texels, rows tightly packed, and the filter.
    VkFormat sourceFormat = VK_FORMAT_UNDEFINED;
    uint32_t sourceWidth = 0, sourceHeight = 0;
    uint32_t sourceDepth = 1;  // above 1: a volume, slices one after another
    std::vector<uint8_t> source;
    VkFilter filter = VK_FILTER_NEAREST;
    // A multisampled source: `source` holds every sample's value, samples
    // of a texel together, as texels of `sampleTexels`, whose class the
    // shader qualifier names ("u", "i" or "").
    uint32_t sourceSamples = 1;
    VkFormat sampleTexels = VK_FORMAT_UNDEFINED;
    std::string sampleQualifier;
    // The source view's swizzle: the hardware's view of one aspect of
    // packed depth and stencil moves it to another channel.
    VkComponentMapping sourceSwizzle{};
    // The colour channels the pipeline writes (one aspect of packed depth
    // and stencil rendered as colour).
    VkColorComponentFlags writeMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                                      VK_COLOR_COMPONENT_A_BIT;
    std::vector<uint32_t> pushConstants;
    // A compute program in place of the draw (see RunCompute), and its
    // work groups.
    std::string compute;
    uint32_t groups = 0;
    // A multisampled target, read back sample by sample; an arrayed one,
    // each layer drawn as the instance of its index (the hardware routes an
    // instance to its layer) or, with `multiview`, as the view of its index.
    // The bytes go layer by layer, each layer sample by sample.  A
    // multisampled target starts cleared to zero.
    uint32_t targetSamples = 1;
    uint32_t targetLayers = 1;
    bool multiview = false;
    // An arrayed source: `source` holds its layers in turn.
    uint32_t sourceLayers = 1;
    // A view that stands for the sampled source (the samples of a target
    // read back), in the shader-read layout.
    VkImageView externalSource = VK_NULL_HANDLE;
    float positions[4][4];
    // Texture coordinates of two components, or three for a volume source.
    uint32_t texcoordComponents = 2;
    float texcoords[4][3];
};

bool IsDepth(VkFormat format)
{
    return format == VK_FORMAT_D16_UNORM || format == VK_FORMAT_D32_SFLOAT;
}

VkImageAspectFlags AspectOf(VkFormat format)
{
    return IsDepth(format) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

// A vertex stage of the harness's own: a strip over the whole surface.
const char kWholeSurfaceVertex[] =
    "#version 320 es\nvoid main()\n{\n   vec2 p = vec2(float(gl_VertexIndex & 1), float(gl_VertexIndex >> 1));\n"
    "   gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n}\n";

// Every sample of every layer of a multisampled source gets its own
// value: a pass per layer with one fragment per sample writes sample s of
// texel (x, y) of layer l from texel (((l x height + y) x width + x) x
// samples + s) of `d.source`, read through a texel buffer of
// `d.sampleTexels` (the value as colour, or as depth for a depth source).
// The image ends in the shader-read layout.
bool FillSamples(Lavapipe& lvp, VkImage image, const Draw& d)
{
    const VkDevice dev = lvp.m_device;
    LavapipeObjects objects(lvp);
    const bool depth = IsDepth(d.sourceFormat);
    const std::string q = d.sampleQualifier;
    std::string fragmentText = "#version 320 es\n#extension GL_OES_sample_variables : require\n"
                               "precision highp float;\nprecision highp int;\n"
                               "layout(set = 0, binding = 0) uniform highp " +
                               q +
                               "samplerBuffer values;\n"
                               "layout(push_constant) uniform Layer\n{\n   int index;\n} layer;\n";
    if (!depth) {
        fragmentText += "layout(location = 0) out highp " + q + "vec4 color;\n";
    }
    fragmentText += "void main()\n{\n   int i = ((layer.index * " + std::to_string(d.sourceHeight) +
                    " + int(gl_FragCoord.y)) * " + std::to_string(d.sourceWidth) + " + int(gl_FragCoord.x)) * " +
                    std::to_string(d.sourceSamples) + " + gl_SampleID;\n";
    fragmentText += depth ? "   gl_FragDepth = texelFetch(values, i).x;\n}\n" : "   color = texelFetch(values, i);\n}\n";
    LavapipePipeline shape;
    shape.vertex = Module(objects, kWholeSurfaceVertex, GLSLANG_STAGE_VERTEX);
    shape.fragment = Module(objects, fragmentText, GLSLANG_STAGE_FRAGMENT);
    if (shape.vertex == VK_NULL_HANDLE || shape.fragment == VK_NULL_HANDLE) {
        return false;
    }
    const VkBuffer values = objects.Buffer(d.source, VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT);
    const VkBufferView texels = objects.BufferView(values, d.sampleTexels);
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    const VkDescriptorSet set =
        objects.Set(VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, VK_SHADER_STAGE_FRAGMENT_BIT, setLayout);
    const VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 0, 0, 1,
                                     VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, nullptr, nullptr, &texels};
    lvp.Fn<PFN_vkUpdateDescriptorSets>("vkUpdateDescriptorSets")(dev, 1, &write, 0, nullptr);
    shape.layout = objects.Layout({setLayout}, VK_SHADER_STAGE_FRAGMENT_BIT, 4);
    shape.pass = TestSupport::OneAttachmentPass(objects, d.sourceFormat, d.sourceSamples, depth,
                                                VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
                                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0);
    shape.width = d.sourceWidth;
    shape.height = d.sourceHeight;
    shape.samples = d.sourceSamples;
    shape.perSample = true;
    shape.depth = depth;
    const VkPipeline pipeline = objects.Pipeline(shape);
    if (pipeline == VK_NULL_HANDLE) {
        return false;
    }
    std::vector<VkFramebuffer> framebuffers;
    for (uint32_t l = 0; l < d.sourceLayers; ++l) {
        const VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                                       nullptr,
                                       0,
                                       image,
                                       VK_IMAGE_VIEW_TYPE_2D,
                                       d.sourceFormat,
                                       {},
                                       {AspectOf(d.sourceFormat), 0, 1, l, 1}};
        framebuffers.push_back(objects.Framebuffer(shape.pass, objects.View(vi), d.sourceWidth, d.sourceHeight));
    }
    return lvp.Submit([&](VkCommandBuffer cb) {
        const VkRect2D area{{0, 0}, {d.sourceWidth, d.sourceHeight}};
        for (uint32_t l = 0; l < d.sourceLayers; ++l) {
            const VkRenderPassBeginInfo rbi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, shape.pass,
                                            framebuffers[l], area, 0, nullptr};
            lvp.Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(cb, &rbi, VK_SUBPASS_CONTENTS_INLINE);
            lvp.Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            lvp.Fn<PFN_vkCmdBindDescriptorSets>("vkCmdBindDescriptorSets")(cb, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                                                           shape.layout, 0, 1, &set, 0, nullptr);
            lvp.Fn<PFN_vkCmdPushConstants>("vkCmdPushConstants")(cb, shape.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4,
                                                                 &l);
            lvp.Fn<PFN_vkCmdDraw>("vkCmdDraw")(cb, 4, 1, 0, 0);
            lvp.Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(cb);
        }
    });
}

// One dispatch of a buffer program: `groups` work groups of the program
// in `d.compute`, the texel buffer `d.buffer` (as `d.bufferFormat`) at set
// 0 binding 0, the storage buffer `d.initial` at set 2 binding 0, the push
// constants; the storage buffer's bytes after it.
std::vector<uint8_t> RunCompute(Lavapipe& lvp, const Draw& d)
{
    const VkDevice dev = lvp.m_device;
    LavapipeObjects objects(lvp);
    const VkShaderModule cs = Module(objects, d.compute, GLSLANG_STAGE_COMPUTE);
    if (cs == VK_NULL_HANDLE) {
        return {};
    }
    const VkBuffer src = objects.Buffer(d.buffer, VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT);
    const VkBufferView texels = objects.BufferView(src, d.bufferFormat);
    void* dstMapped = nullptr;
    const VkBuffer dst = objects.Buffer(d.initial, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, &dstMapped);
    const VkDescriptorSetLayoutBinding sourceBinding{0, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1,
                                                     VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    const VkDescriptorSetLayoutBinding destinationBinding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                                          VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    const VkDescriptorSetLayoutCreateInfo sli[3] = {
        {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &sourceBinding},
        {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 0, nullptr},
        {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &destinationBinding}};
    std::vector<VkDescriptorSetLayout> layouts;
    for (const VkDescriptorSetLayoutCreateInfo& info : sli) {
        layouts.push_back(objects.SetLayout(info));
    }
    const auto pushBytes = static_cast<uint32_t>(d.pushConstants.size() * sizeof(uint32_t));
    const VkPipelineLayout layout = objects.Layout(layouts, VK_SHADER_STAGE_COMPUTE_BIT, pushBytes);
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1},
                                           {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
    const VkDescriptorPool pool =
        objects.Pool({VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 3, 2, sizes});
    const VkDescriptorSetAllocateInfo dsa{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 3,
                                          layouts.data()};
    VkDescriptorSet sets[3] = {};
    lvp.Fn<PFN_vkAllocateDescriptorSets>("vkAllocateDescriptorSets")(dev, &dsa, sets);
    const VkDescriptorBufferInfo destinationInfo{dst, 0, VK_WHOLE_SIZE};
    const VkWriteDescriptorSet writes[2] = {
        {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, sets[0], 0, 0, 1, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER,
         nullptr, nullptr, &texels},
        {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, sets[2], 0, 0, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, nullptr,
         &destinationInfo, nullptr}};
    lvp.Fn<PFN_vkUpdateDescriptorSets>("vkUpdateDescriptorSets")(dev, 2, writes, 0, nullptr);
    const VkPipeline pipeline = objects.ComputePipeline(cs, layout);
    if (pipeline == VK_NULL_HANDLE) {
        return {};
    }
    const bool ran = lvp.Submit([&](VkCommandBuffer cb) {
        lvp.Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        lvp.Fn<PFN_vkCmdBindDescriptorSets>("vkCmdBindDescriptorSets")(cb, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0,
                                                                       3, sets, 0, nullptr);
        lvp.Fn<PFN_vkCmdPushConstants>("vkCmdPushConstants")(cb, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, pushBytes,
                                                             d.pushConstants.data());
        lvp.Fn<PFN_vkCmdDispatch>("vkCmdDispatch")(cb, d.groups, 1, 1);
        TestSupport::HostReadBarrier(lvp, cb, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    });
    EXPECT_TRUE(ran);
    return std::vector<uint8_t>(static_cast<const uint8_t*>(dstMapped),
                                static_cast<const uint8_t*>(dstMapped) + d.initial.size());
}

std::vector<uint8_t> RunDraw(Lavapipe& lvp, const Draw& d);

// The integer qualifier of a format's sampler and output ("u", "i" or
// none).
std::string Qualifier(VkFormat format)
{
    switch (format) {
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32G32B32A32_UINT:
        return "u";
    case VK_FORMAT_R8G8B8A8_SINT:
    case VK_FORMAT_R16G16_SINT:
    case VK_FORMAT_R32_SINT:
        return "i";
    default:
        return "";
    }
}

// Every sample of every layer of a multisampled target (in the
// shader-read layout), each through a draw that fetches it into a
// single-sampled image of the same format (a depth target's as R32 floats,
// the same bits).
std::vector<uint8_t> ReadSamples(Lavapipe& lvp, const Draw& target, VkImageView view)
{
    const bool depth = IsDepth(target.target);
    const std::string q = depth ? "" : Qualifier(target.target);
    const bool arrayed = target.targetLayers > 1;
    Draw r{};
    r.fragment = "#version 320 es\nprecision highp float;\nprecision highp int;\n"
                 "layout(set = 0, binding = 0) uniform highp " +
                 q + "sampler2DMS" + (arrayed ? "Array" : "") +
                 " source;\nlayout(push_constant) uniform Pick\n{\n   int sampleIndex;\n   int layer;\n} pick;\n"
                 "layout(location = 0) out highp " +
                 q + "vec4 color;\nvoid main()\n{\n   ivec2 p = ivec2(gl_FragCoord.xy);\n   color = " + q +
                 "vec4(texelFetch(source, " + (arrayed ? "ivec3(p, pick.layer)" : "p") + ", pick.sampleIndex)" +
                 (depth ? ".xxxx" : "") + ");\n}\n";
    r.target = depth ? VK_FORMAT_R32_SFLOAT : target.target;
    r.width = target.width;
    r.height = target.height;
    r.texelBytes = target.texelBytes;
    r.initial.assign(size_t{r.width} * r.height * r.texelBytes, 0);
    r.bufferFormat = VK_FORMAT_R8_UINT;
    r.buffer.assign(16, 0);
    r.sourceFormat = target.target;
    r.sourceSamples = target.targetSamples;
    r.externalSource = view;
    std::vector<uint8_t> out;
    for (uint32_t l = 0; l < target.targetLayers; ++l) {
        for (uint32_t s = 0; s < target.targetSamples; ++s) {
            r.pushConstants = {s, l};
            const std::vector<uint8_t> plane = RunDraw(lvp, r);
            out.insert(out.end(), plane.begin(), plane.end());
        }
    }
    return out;
}


// The image's bytes after the draw, rows tightly packed.  A depth target
// is the draw's depth attachment, written through the fragment depth.
std::vector<uint8_t> RunDraw(Lavapipe& lvp, const Draw& d)
{
    if (!d.compute.empty()) {
        return RunCompute(lvp, d);
    }
    const VkDevice dev = lvp.m_device;
    LavapipeObjects objects(lvp);
    // Vertex stage: the program's own, or for a frame shader one that
    // covers the surface (the hardware's frame pass has no vertex stage).
    const bool frame = d.vertex.empty();
    const bool depthTarget = IsDepth(d.target);
    if (!depthTarget && !lvp.Renders(d.target)) {
        ADD_FAILURE() << "lavapipe renders no target of format " << d.target;
        return {};
    }
    LavapipePipeline shape;
    shape.vertex = Module(objects, frame ? kWholeSurfaceVertex : d.vertex, GLSLANG_STAGE_VERTEX);
    shape.fragment = Module(objects, d.fragment, GLSLANG_STAGE_FRAGMENT);
    if (shape.vertex == VK_NULL_HANDLE || shape.fragment == VK_NULL_HANDLE) {
        return {};
    }
    // The target.
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = d.target;
    ii.extent = {d.width, d.height, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = d.targetLayers;
    ii.samples = static_cast<VkSampleCountFlagBits>(d.targetSamples);
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    const bool msTarget = d.targetSamples > 1;
    ii.usage = (depthTarget ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) |
               VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
               (msTarget ? static_cast<VkImageUsageFlags>(VK_IMAGE_USAGE_SAMPLED_BIT) : 0U);
    const VkImage image = objects.Image(ii);
    const VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0, image, VK_IMAGE_VIEW_TYPE_2D,
                                   d.target, {}, {AspectOf(d.target), 0, 1, 0, 1}};
    // One view per layer for the instanced layers; one of every layer for a
    // multiview pass and for the read-back of a multisampled target.
    const bool layered = d.targetLayers > 1 && !d.multiview;
    std::vector<VkImageView> views;
    for (uint32_t l = 0; l < (layered ? d.targetLayers : 1); ++l) {
        VkImageViewCreateInfo one = vi;
        one.subresourceRange.baseArrayLayer = l;
        if (d.multiview) {
            one.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
            one.subresourceRange.layerCount = d.targetLayers;
        }
        views.push_back(objects.View(one));
    }
    VkImageView allLayers = VK_NULL_HANDLE;
    if (msTarget) {
        VkImageViewCreateInfo all = vi;
        all.viewType = d.targetLayers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
        all.subresourceRange.layerCount = d.targetLayers;
        allLayers = objects.View(all);
    }
    // The source texel buffer, the vertex data and the read-back buffer.
    const VkBuffer src = objects.Buffer(d.buffer, VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT);
    const VkBufferView texels = objects.BufferView(src, d.bufferFormat);
    const bool sampled = d.sourceFormat != VK_FORMAT_UNDEFINED;
    const bool external = d.externalSource != VK_NULL_HANDLE;
    VkImage sourceImage = VK_NULL_HANDLE;
    VkImageView sourceView = d.externalSource;
    VkSampler sampler = VK_NULL_HANDLE;
    VkBuffer staging = VK_NULL_HANDLE;
    if (sampled && !external) {
        VkImageCreateInfo si = ii;
        si.samples = VK_SAMPLE_COUNT_1_BIT;
        si.arrayLayers = d.sourceLayers;
        si.format = d.sourceFormat;
        si.extent = {d.sourceWidth, d.sourceHeight, d.sourceDepth};
        if (d.sourceDepth > 1) {
            si.imageType = VK_IMAGE_TYPE_3D;
        }
        si.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        if (d.sourceSamples > 1) {
            si.samples = static_cast<VkSampleCountFlagBits>(d.sourceSamples);
            si.usage = VK_IMAGE_USAGE_SAMPLED_BIT | (IsDepth(d.sourceFormat)
                                                         ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                                         : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        }
        sourceImage = objects.Image(si);
        VkImageViewCreateInfo svi = vi;
        svi.image = sourceImage;
        svi.format = d.sourceFormat;
        svi.components = d.sourceSwizzle;
        svi.subresourceRange.aspectMask = AspectOf(d.sourceFormat);
        if (d.sourceDepth > 1) {
            svi.viewType = VK_IMAGE_VIEW_TYPE_3D;
        }
        if (d.sourceLayers > 1) {
            svi.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
            svi.subresourceRange.layerCount = d.sourceLayers;
        }
        sourceView = objects.View(svi);
        VkSamplerCreateInfo sci{};
        sci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        sci.magFilter = sci.minFilter = d.filter;
        sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        sampler = objects.Sampler(sci);
        staging = objects.Buffer(d.source, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
        if (d.sourceSamples > 1 && !FillSamples(lvp, sourceImage, d)) {
            ADD_FAILURE() << "the samples of the source could not be written";
        }
    }
    if (external) {
        VkSamplerCreateInfo sci{};
        sci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        sampler = objects.Sampler(sci);
    }
    std::vector<uint8_t> vertexBytes(sizeof d.positions + sizeof d.texcoords);
    memcpy(vertexBytes.data(), d.positions, sizeof d.positions);
    memcpy(vertexBytes.data() + sizeof d.positions, d.texcoords, sizeof d.texcoords);
    const VkBuffer vb = objects.Buffer(vertexBytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    void* back = nullptr;
    const VkBuffer backBuffer =
        objects.Buffer(d.initial, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, &back);
    // Set 0 binding 0: the texel buffer or the sampled source; the push
    // constants as the builder lays them out.
    const VkDescriptorType descriptorType =
        sampled ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    const VkDescriptorSet set = objects.Set(descriptorType, VK_SHADER_STAGE_FRAGMENT_BIT, setLayout);
    const auto pushBytes = static_cast<uint32_t>(d.pushConstants.size() * sizeof(uint32_t));
    shape.layout = objects.Layout({setLayout}, VK_SHADER_STAGE_FRAGMENT_BIT, pushBytes);
    const VkDescriptorImageInfo sourceInfo{sampler, sourceView, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                                     nullptr,
                                     set,
                                     0,
                                     0,
                                     1,
                                     descriptorType,
                                     sampled ? &sourceInfo : nullptr,
                                     nullptr,
                                     sampled ? nullptr : &texels};
    lvp.Fn<PFN_vkUpdateDescriptorSets>("vkUpdateDescriptorSets")(dev, 1, &write, 0, nullptr);
    // A pass that keeps the image's contents outside the rectangle (a
    // multisampled target starts cleared).
    const VkImageLayout attachmentLayout =
        depthTarget ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    shape.pass = TestSupport::OneAttachmentPass(
        objects, d.target, d.targetSamples, depthTarget,
        msTarget ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD, attachmentLayout,
        msTarget ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
        d.multiview ? (1U << d.targetLayers) - 1U : 0U);
    std::vector<VkFramebuffer> framebuffers;
    for (const VkImageView view : views) {
        framebuffers.push_back(objects.Framebuffer(shape.pass, view, d.width, d.height));
    }
    // The pipeline: a strip of four corners.
    const VkVertexInputBindingDescription bindings[2] = {{0, 16, VK_VERTEX_INPUT_RATE_VERTEX},
                                                         {1, 12, VK_VERTEX_INPUT_RATE_VERTEX}};
    const VkVertexInputAttributeDescription attributes[2] = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                                                             {1, 1,
                                                              d.texcoordComponents == 3 ? VK_FORMAT_R32G32B32_SFLOAT
                                                                                        : VK_FORMAT_R32G32_SFLOAT,
                                                              0}};
    const VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO,
                                                     nullptr,
                                                     0,
                                                     frame ? 0U : 2U,
                                                     bindings,
                                                     frame ? 0U : 2U,
                                                     attributes};
    shape.input = &input;
    shape.width = d.width;
    shape.height = d.height;
    shape.samples = d.targetSamples;
    shape.depth = depthTarget;
    shape.writeMask = d.writeMask;
    const VkPipeline pipeline = objects.Pipeline(shape);
    if (pipeline == VK_NULL_HANDLE) {
        return {};
    }
    // Record: the initial bytes into the image, the draw, the image back.
    const bool ran = lvp.Submit([&](VkCommandBuffer cb) {
        const VkImageAspectFlags aspect = AspectOf(d.target);
        const VkBufferImageCopy whole{0, 0, 0, {aspect, 0, 0, d.targetLayers}, {0, 0, 0}, {d.width, d.height, 1}};
        if (msTarget) {
            TestSupport::LayoutBarrier(lvp, cb, image, aspect, VK_IMAGE_LAYOUT_UNDEFINED, attachmentLayout);
        } else {
            TestSupport::LayoutBarrier(lvp, cb, image, aspect, VK_IMAGE_LAYOUT_UNDEFINED,
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            lvp.Fn<PFN_vkCmdCopyBufferToImage>("vkCmdCopyBufferToImage")(
                cb, backBuffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &whole);
            TestSupport::LayoutBarrier(lvp, cb, image, aspect, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                       attachmentLayout);
        }
        if (sampled && !external && d.sourceSamples == 1) {
            const VkImageAspectFlags sourceAspect = AspectOf(d.sourceFormat);
            const VkBufferImageCopy all{0, 0, 0, {sourceAspect, 0, 0, d.sourceLayers}, {0, 0, 0},
                                        {d.sourceWidth, d.sourceHeight, d.sourceDepth}};
            TestSupport::LayoutBarrier(lvp, cb, sourceImage, sourceAspect, VK_IMAGE_LAYOUT_UNDEFINED,
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            lvp.Fn<PFN_vkCmdCopyBufferToImage>("vkCmdCopyBufferToImage")(
                cb, staging, sourceImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &all);
            TestSupport::LayoutBarrier(lvp, cb, sourceImage, sourceAspect, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        }
        const VkClearValue zero{};
        const VkRect2D area{{0, 0}, {d.width, d.height}};
        for (uint32_t l = 0; l < framebuffers.size(); ++l) {
            const VkRenderPassBeginInfo rbi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
                                            nullptr,
                                            shape.pass,
                                            framebuffers[l],
                                            area,
                                            1,
                                            &zero};
            lvp.Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(cb, &rbi, VK_SUBPASS_CONTENTS_INLINE);
            lvp.Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            lvp.Fn<PFN_vkCmdBindDescriptorSets>("vkCmdBindDescriptorSets")(cb, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                                                           shape.layout, 0, 1, &set, 0, nullptr);
            if (pushBytes != 0) {
                lvp.Fn<PFN_vkCmdPushConstants>("vkCmdPushConstants")(cb, shape.layout, VK_SHADER_STAGE_FRAGMENT_BIT,
                                                                     0, pushBytes, d.pushConstants.data());
            }
            if (!frame) {
                const VkBuffer vbs[2] = {vb, vb};
                const VkDeviceSize offsets[2] = {0, sizeof d.positions};
                lvp.Fn<PFN_vkCmdBindVertexBuffers>("vkCmdBindVertexBuffers")(cb, 0, 2, vbs, offsets);
            }
            lvp.Fn<PFN_vkCmdDraw>("vkCmdDraw")(cb, 4, 1, 0, l);
            lvp.Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(cb);
        }
        if (!msTarget) {
            lvp.Fn<PFN_vkCmdCopyImageToBuffer>("vkCmdCopyImageToBuffer")(
                cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, backBuffer, 1, &whole);
        }
        TestSupport::HostReadBarrier(lvp, cb, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    });
    EXPECT_TRUE(ran);
    if (msTarget) {
        return ReadSamples(lvp, d, allLayers);
    }
    return std::vector<uint8_t>(static_cast<const uint8_t*>(back), static_cast<const uint8_t*>(back) + d.initial.size());
}

std::vector<std::vector<uint8_t>> OnLavapipe(const std::vector<Draw>& draws, std::string& why)
{
    Lavapipe lvp;
    TestSupport::ReferenceWork work;
    work.open = [&lvp] { return lvp.Open(); };
    work.run = [&lvp, &draws](size_t i) {
        return testing::Test::HasFailure() ? std::vector<uint8_t>{} : RunDraw(lvp, draws[i]);
    };
    work.close = [&lvp] { lvp.Close(); };
    return TestSupport::RunInReferenceProcess(work, draws.size(), "lavapipe", why);
}

template <typename Gen>
void Texts(Gen& generator, std::string& vertex, std::string& fragment)
{
    SourceBuilderInternal<2048> fs(Core::HostMemAllocator{});
    uint32_t bindings = 0;
    EXPECT_EQ(generator.BuildFragmentShader(fs, bindings), EC_SUCCESS);
    fragment = fs.GetSource() != nullptr ? fs.GetSource() : "";
    vertex.clear();
    if (!generator.IsFrameShader()) {
        SourceBuilderInternal<2048> vs(Core::HostMemAllocator{});
        EXPECT_EQ(generator.BuildVertexShader(vs), EC_SUCCESS);
        vertex = vs.GetSource() != nullptr ? vs.GetSource() : "";
    }
}

constexpr uint32_t kWidth = 16;
constexpr uint32_t kHeight = 8;

// The builder's corners of a rectangle at (x, y), w x h pixels: positions
// from x0 to x1 + 1 (here mapped to clip space for the raster), texture
// coordinates from (u, v) over the same extent.
// `across` texture texels over the rectangle's width: the three channels
// of a three-component texel count as three.
void Corners(Draw& d, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t u, uint32_t v, uint32_t across = 0)
{
    const float px[2] = {static_cast<float>(x), static_cast<float>(x + w)};
    const float py[2] = {static_cast<float>(y), static_cast<float>(y + h)};
    for (uint32_t corner = 0; corner < 4; ++corner) {
        d.positions[corner][0] = px[corner & 1] * 2.0F / static_cast<float>(d.width) - 1.0F;
        d.positions[corner][1] = py[corner >> 1] * 2.0F / static_cast<float>(d.height) - 1.0F;
        d.positions[corner][2] = 0.0F;
        d.positions[corner][3] = 1.0F;
        d.texcoords[corner][0] = static_cast<float>(u + ((corner & 1) != 0 ? (across != 0 ? across : w) : 0));
        d.texcoords[corner][1] = static_cast<float>(v + ((corner >> 1) != 0 ? h : 0));
    }
}

// The cases of a test: each draw with its name and the bytes it must leave.
struct Cases {
    std::vector<Draw> draws;
    std::vector<std::vector<uint8_t>> expectations;
    std::vector<std::string> names;  // pushed first, so a case's trace can name it

    void Add(Draw d, std::vector<uint8_t> expected)
    {
        draws.push_back(std::move(d));
        expectations.push_back(std::move(expected));
    }
};

// Every draw's image on lavapipe equals its expectation byte for byte.
void ExpectImages(const Cases& cases)
{
    std::string why;
    const std::vector<std::vector<uint8_t>> images = OnLavapipe(cases.draws, why);
    if (images.empty()) {
        GTEST_SKIP() << why;
    }
    for (size_t c = 0; c < cases.draws.size(); ++c) {
        const Draw& d = cases.draws[c];
        SCOPED_TRACE(cases.names[c] + ":\n" + d.fragment);
        const std::vector<uint8_t>& got = images[c];
        const std::vector<uint8_t>& expected = cases.expectations[c];
        ASSERT_EQ(got.size(), expected.size()) << "lavapipe could not run the draw";
        for (size_t i = 0; i < got.size(); ++i) {
            if (got[i] != expected[i]) {
                const size_t texel = i / d.texelBytes;
                ADD_FAILURE() << "first wrong byte " << i << " (texel " << texel % d.width << ", "
                              << texel / d.width << "): " << int{got[i]} << " for " << int{expected[i]};
                break;
            }
        }
    }
}

// A draw of the generator's program into a target of `format`, width x
// height texels of `texelBytes`; its contents, source and coordinates are
// the caller's.  A program that reads no texel buffer still gets one
// bound, of a few zero bytes.
template <typename Gen>
Draw Target(Gen& generator, VkFormat format, uint32_t texelBytes, uint32_t width = kWidth, uint32_t height = kHeight)
{
    Draw d{};
    Texts(generator, d.vertex, d.fragment);
    d.target = format;
    d.width = width;
    d.height = height;
    d.texelBytes = texelBytes;
    d.bufferFormat = VK_FORMAT_R8_UINT;
    d.buffer.assign(16, 0);
    return d;
}

// `size` bytes, byte i as `byte(i)` gives it.
template <typename Byte>
std::vector<uint8_t> BytesOf(size_t size, Byte byte)
{
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<uint8_t>(byte(i));
    }
    return out;
}

// Bytes that differ from their neighbours: byte i is key ^ (i x step).
std::vector<uint8_t> Stripes(size_t size, uint8_t key, uint32_t step)
{
    return BytesOf(size, [key, step](size_t i) { return key ^ (i * step); });
}

// What a draw over the w x h texels of its target from (x, y) must leave:
// the target as it was, with texel (i, j) of the rectangle as `write`
// makes it over its old bytes.
template <typename Write>
std::vector<uint8_t> Covered(const Draw& d, uint32_t x, uint32_t y, uint32_t w, uint32_t h, Write write)
{
    std::vector<uint8_t> expected = d.initial;
    for (uint32_t j = 0; j < h; ++j) {
        for (uint32_t i = 0; i < w; ++i) {
            write(i, j, &expected[(size_t{y + j} * d.width + x + i) * d.texelBytes]);
        }
    }
    return expected;
}

// The formats the adjustment picks for a transfer between a buffer and an
// image.
Core::BufferImageTransferFormatInfo Adjusted(Core::BufferImageTransferFormatInfo f,
                                             Core::ApiMode mode = Core::ApiMode::VULKAN)
{
    bool needReadback = false;
    Core::AdjustFormatForBufferAndImage(f, needReadback, mode);
    return f;
}

// A colour transfer between a buffer and an image of one format.
Core::BufferImageTransferFormatInfo ColourSides(VkFormat format, bool toImage)
{
    Core::BufferImageTransferFormatInfo f{};
    f.bufferAspect = f.imageAspect = VK_IMAGE_ASPECT_COLOR_BIT;
    f.bufferFormat = f.imageFormat = format;
    f.toImage = toImage;
    return f;
}

// A depth target's every texel at a depth it can hold: a half as a float,
// or 0x3C3C in 16 bits.
void HalfDepths(Draw& d)
{
    const float half = 0.5F;
    for (size_t i = 0; i + d.texelBytes <= d.initial.size(); i += d.texelBytes) {
        uint32_t v = 0x3C3CU;
        if (d.texelBytes == 4) {
            memcpy(&v, &half, 4);
        }
        memcpy(&d.initial[i], &v, d.texelBytes);
    }
}

// The half-float encoding of a value a half holds exactly (a normal
// number with at most 11 significant bits, or zero), and back.
uint16_t ExactHalf(float f)
{
    if (f == 0.0F) {
        return 0;
    }
    int exponent = 0;
    const float mantissa = std::frexp(std::fabs(f), &exponent);
    const auto fraction = static_cast<uint32_t>((mantissa * 2.0F - 1.0F) * 1024.0F);
    return static_cast<uint16_t>((f < 0.0F ? 0x8000U : 0U) | static_cast<uint32_t>(exponent + 14) << 10 | fraction);
}

float HalfValue(uint16_t h)
{
    if ((h & 0x7FFFU) == 0) {
        return 0.0F;
    }
    const float magnitude = std::ldexp(static_cast<float>(1024U + (h & 0x3FFU)) / 1024.0F,
                                       static_cast<int>((h >> 10) & 0x1FU) - 15);
    return (h & 0x8000U) != 0 ? -magnitude : magnitude;
}

// The unsigned small-float bits (5 exponent bits, `mantissaBits` more) of
// a value such a float holds exactly: zero or a normal number.
uint32_t ExactUfloat(float f, uint32_t mantissaBits)
{
    if (f == 0.0F) {
        return 0;
    }
    int exponent = 0;
    const float mantissa = std::frexp(f, &exponent);
    const auto fraction = static_cast<uint32_t>((mantissa * 2.0F - 1.0F) * static_cast<float>(1U << mantissaBits));
    return static_cast<uint32_t>(exponent + 14) << mantissaBits | fraction;
}

// Sample s of a texel of a multisampled source whose samples average
// exactly: each channel spreads round a base by steps that sum to a
// multiple of the sample count.  RGBA8 unorm bytes, RGBA8 snorm bytes kept
// positive (one encoding each), the three 10-bit channels of A2B10G10R10
// with one alpha for every sample, or RG32 floats stepping by whole
// numbers; R16 unorm codes, RGBA16 halves stepping by whole numbers, or
// B10G11R11 values as RGBA32 floats (16 bytes a sample).
void SpreadSample(uint8_t* v, VkFormat format, uint32_t texel, uint32_t s, uint32_t samples)
{
    const uint32_t step = samples == 2 ? s * 10 : s * 12 + (s == 2 ? 8 : 0);
    switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SNORM:
        for (uint32_t ch = 0; ch < 4; ++ch) {
            const uint32_t base = (texel * 5 + ch * 17) % (format == VK_FORMAT_R8G8B8A8_UNORM ? 40 : 20) * 4;
            v[ch] = static_cast<uint8_t>(base + step);
        }
        return;
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32: {
        uint32_t word = (texel % 4) << 30;
        for (uint32_t ch = 0; ch < 3; ++ch) {
            word |= ((texel * 37 + ch * 101) % 900 + step) << (10 * ch);
        }
        memcpy(v, &word, 4);
        return;
    }
    case VK_FORMAT_R16_UNORM: {
        const auto code = static_cast<uint16_t>((texel * 2311) % 60000 + step * 97);
        memcpy(v, &code, 2);
        return;
    }
    case VK_FORMAT_R16G16B16A16_SFLOAT:
        for (uint32_t ch = 0; ch < 4; ++ch) {
            const float f = static_cast<float>(texel % 23) * 0.5F - 5.0F + static_cast<float>(ch) +
                            (ch % 2 == 0 ? static_cast<float>(s) * 2.0F : static_cast<float>(s * s));
            const uint16_t h = ExactHalf(f);
            memcpy(v + ch * 2, &h, 2);
        }
        return;
    case VK_FORMAT_B10G11R11_UFLOAT_PACK32: {
        // Written as RGBA32 floats, each a multiple of 1/2 below 16.
        float f[4] = {0.0F, 0.0F, 0.0F, 1.0F};
        for (uint32_t ch = 0; ch < 3; ++ch) {
            f[ch] = static_cast<float>((texel + ch * 3) % 12) * 0.5F + 1.0F +
                    (ch == 1 ? static_cast<float>(s * s) : static_cast<float>(s) * 2.0F);
        }
        memcpy(v, f, 16);
        return;
    }
    default: {
        const float f[2] = {static_cast<float>(texel) * 0.5F - 9.0F + static_cast<float>(s) * 2.0F,
                            -static_cast<float>(texel) * 0.25F + static_cast<float>(s * s)};
        memcpy(v, f, 8);
        return;
    }
    }
}

// The formats of the mipmap cases, one per filtering class.
const struct {
    const char* name;
    VkFormat format;
    uint32_t texelBytes;
} kAveragingFormats[] = {
    {"unorm", VK_FORMAT_R8G8B8A8_UNORM, 4},
    {"float", VK_FORMAT_R32G32_SFLOAT, 8},
};

// The samples of one texel, kept together from `first` on.
std::vector<const uint8_t*> SamplesOf(const uint8_t* first, uint32_t samples, uint32_t texelBytes)
{
    std::vector<const uint8_t*> out;
    for (uint32_t s = 0; s < samples; ++s) {
        out.push_back(first + size_t{s} * texelBytes);
    }
    return out;
}

// The average of texels chosen to average exactly (see SpreadSample), in
// their format.
void Average(const std::vector<const uint8_t*>& texels, VkFormat format, uint8_t* out)
{
    const auto n = static_cast<uint32_t>(texels.size());
    switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SNORM:
        for (uint32_t ch = 0; ch < 4; ++ch) {
            uint32_t sum = 0;
            for (const uint8_t* t : texels) {
                sum += t[ch];
            }
            out[ch] = static_cast<uint8_t>(sum / n);
        }
        return;
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32: {
        uint32_t sums[4] = {};
        for (const uint8_t* t : texels) {
            uint32_t word = 0;
            memcpy(&word, t, 4);
            for (uint32_t ch = 0; ch < 4; ++ch) {
                sums[ch] += (word >> (10 * ch)) & (ch == 3 ? 3U : 0x3FFU);
            }
        }
        uint32_t word = 0;
        for (uint32_t ch = 0; ch < 4; ++ch) {
            word |= sums[ch] / n << (10 * ch);
        }
        memcpy(out, &word, 4);
        return;
    }
    case VK_FORMAT_R16_UNORM: {
        uint32_t sum = 0;
        for (const uint8_t* t : texels) {
            uint16_t code = 0;
            memcpy(&code, t, 2);
            sum += code;
        }
        const auto code = static_cast<uint16_t>(sum / n);
        memcpy(out, &code, 2);
        return;
    }
    case VK_FORMAT_R16G16B16A16_SFLOAT:
        for (uint32_t ch = 0; ch < 4; ++ch) {
            float sum = 0.0F;
            for (const uint8_t* t : texels) {
                uint16_t h = 0;
                memcpy(&h, t + ch * 2, 2);
                sum += HalfValue(h);
            }
            const uint16_t h = ExactHalf(sum / static_cast<float>(n));
            memcpy(out + ch * 2, &h, 2);
        }
        return;
    case VK_FORMAT_B10G11R11_UFLOAT_PACK32: {
        // From RGBA32 float samples into the packed word.
        uint32_t word = 0;
        for (uint32_t ch = 0; ch < 3; ++ch) {
            float sum = 0.0F;
            for (const uint8_t* t : texels) {
                float f = 0.0F;
                memcpy(&f, t + ch * 4, 4);
                sum += f;
            }
            word |= ExactUfloat(sum / static_cast<float>(n), ch == 2 ? 5 : 6) << (11 * ch);
        }
        memcpy(out, &word, 4);
        return;
    }
    default:
        for (uint32_t ch = 0; ch < 2; ++ch) {
            float sum = 0.0F;
            for (const uint8_t* t : texels) {
                float f = 0.0F;
                memcpy(&f, t + ch * 4, 4);
                sum += f;
            }
            const float average = sum / static_cast<float>(n);
            memcpy(out + ch * 4, &average, 4);
        }
        return;
    }
}

// The readback generator's request for one attachment of `format`:
// colour slot 0, or the depth slot.
struct ReadbackSlot {
    explicit ReadbackSlot(VkFormat format)
    {
        if (IsDepth(format)) {
            extra.dsFormat = format;
            mask = Core::RENDER_TARGET_DEPTH;
        } else {
            slots[0] = format;
        }
    }
    Core::Format slots[Core::TRANSFER_COLOR_SLOTS] = {};
    Core::ShaderGenerator::Readback::ExtraInfo extra;
    uint32_t mask = 1;
};

// Texel i of the depth and stencil sources: a float depth in [0, 1], 16-bit
// depth bytes, a packed D24S8 texel (its stencil byte differing between
// the two forms), an S8 byte and a D32S8 stencil-plane byte.
std::vector<uint8_t> Depth32Texel(uint32_t i)
{
    const float v = static_cast<float>(i % 89) / 88.0F;
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}
std::vector<uint8_t> Depth16Texel(uint32_t i)
{
    return {static_cast<uint8_t>(i * 37), static_cast<uint8_t>(i * 11 + 5)};
}
std::vector<uint8_t> PackedDepthTexel(uint32_t i)
{
    return {static_cast<uint8_t>(i * 7 + 1), static_cast<uint8_t>(i * 3), static_cast<uint8_t>(200 - i),
            static_cast<uint8_t>(i ^ 0x5A)};
}
std::vector<uint8_t> PackedStencilTexel(uint32_t i)
{
    return {static_cast<uint8_t>(i * 7 + 1), static_cast<uint8_t>(i * 3), static_cast<uint8_t>(200 - i),
            static_cast<uint8_t>(i * 13 + 2)};
}
std::vector<uint8_t> Stencil8Texel(uint32_t i)
{
    return {static_cast<uint8_t>(i * 29 + 3)};
}
std::vector<uint8_t> PlaneStencilTexel(uint32_t i)
{
    return {static_cast<uint8_t>(255 - i * 5)};
}

// A format of the cases of one class: its texel's bytes, and whether it
// holds floats (then the cases keep to finite values).
struct ClassFormat {
    const char* name;
    VkFormat format;
    uint32_t texelBytes;
    bool floats;
};

// Bytes of a class format's texels as a copy must move them unchanged:
// `byte(i)`, or for a float class word i as the float i x scale + bias;
// the snorm class holds -128 (0x80, the same value as -127) at byte 0 and
// at byte `second`, since a copy keeps the bits it is given.
template <typename Byte>
std::vector<uint8_t> ClassBytes(const ClassFormat& fc, size_t size, Byte byte, float scale, float bias, size_t second)
{
    std::vector<uint8_t> out = BytesOf(size, byte);
    if (fc.floats) {
        for (size_t i = 0; i < size / 4; ++i) {
            const float v = static_cast<float>(i) * scale + bias;
            memcpy(&out[i * 4], &v, 4);
        }
    }
    if (fc.format == VK_FORMAT_R8G8B8A8_SNORM) {
        out[0] = 0x80;
        out[second] = 0x80;
    }
    return out;
}

// A buffer-to-image copy of one colour format per class: the formats the
// builder picks for both sides, the generator's program for them, drawn
// over a sub-rectangle (binning, texture coordinates) and over the whole
// surface (frame shader), from rows longer than the region and a texel
// offset into the view.  Every texel inside lands with the buffer's bytes,
// every texel outside keeps the image's.
TEST(LavapipePrograms, BufferToImageCopiesEveryClassByteForByte)
{
    const ClassFormat formats[] = {
        {"unorm", VK_FORMAT_R8G8B8A8_UNORM, 4, false},
        {"unorm 16", VK_FORMAT_R16G16_UNORM, 4, false},
        {"snorm", VK_FORMAT_R8G8B8A8_SNORM, 4, false},
        {"uint", VK_FORMAT_R8G8B8A8_UINT, 4, false},
        {"sint", VK_FORMAT_R16G16_SINT, 4, false},
        {"uint 32", VK_FORMAT_R32_UINT, 4, false},
        {"float", VK_FORMAT_R32G32B32A32_SFLOAT, 16, true},
        {"srgb", VK_FORMAT_R8G8B8A8_SRGB, 4, false},
        {"packed", VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4, false},
        {"packed 16", VK_FORMAT_R5G6B5_UNORM_PACK16, 2, false},
        // Compressed blocks move as texels of their size.
        {"compressed", VK_FORMAT_BC1_RGB_UNORM_BLOCK, 8, false},
        {"compressed 16", VK_FORMAT_ASTC_4x4_UNORM_BLOCK, 16, false},
    };
    Cases all;
    for (const auto& fc : formats) {
        for (const bool whole : {false, true}) {
            all.names.push_back(std::string(fc.name) + (whole ? ", whole surface (frame shader)" : ", sub-rectangle"));
            SCOPED_TRACE(all.names.back());
            const Core::BufferImageTransferFormatInfo f = Adjusted(ColourSides(fc.format, true));
            const auto bufferView = static_cast<VkFormat>(f.bufferViewFormat);
            const auto target = static_cast<VkFormat>(f.imageViewFormat);
            Core::ShaderGenerator::CopyBufferToImage generator(f.imageShaderFormat, f.bufferShaderFormat, whole, false);
            Draw d = Target(generator, target, fc.texelBytes);
            d.initial = BytesOf(size_t{kWidth} * kHeight * fc.texelBytes,
                                [&fc](size_t i) { return fc.floats ? 0 : 0xA5 ^ i; });
            // The region: offset (3, 2), 9 x 5 texels, rows 13 texels long;
            // the whole surface with rows of its width.
            const uint32_t ox = whole ? 0 : 3;
            const uint32_t oy = whole ? 0 : 2;
            const uint32_t w = whole ? kWidth : 9;
            const uint32_t h = whole ? kHeight : 5;
            const uint32_t rowLength = whole ? kWidth : 13;
            const uint32_t texelOffset = 5;
            d.bufferFormat = bufferView;
            const size_t texels = texelOffset + size_t{rowLength} * h;
            d.buffer = ClassBytes(
                fc, texels * fc.texelBytes, [](size_t i) { return i * 7 + i / 251 + 1; }, 0.375F, -20.0F,
                texelOffset * 4);
            d.pushConstants = {rowLength, texelOffset};
            Corners(d, ox, oy, w, h, 0, 0);
            std::vector<uint8_t> expected = Covered(d, ox, oy, w, h, [&](uint32_t x, uint32_t y, uint8_t* out) {
                memcpy(out, &d.buffer[(texelOffset + y * rowLength + x) * fc.texelBytes], fc.texelBytes);
            });
            all.Add(std::move(d), std::move(expected));
        }
    }
    ExpectImages(all);
}

// The texel formats the harness stands in for where lavapipe has no such
// view: a depth texel buffer reads as the colour format of the same bits.
VkFormat TexelBufferFormat(Core::Format format)
{
    switch (format) {
    case VK_FORMAT_D32_SFLOAT:
        return VK_FORMAT_R32_SFLOAT;
    case VK_FORMAT_D16_UNORM:
        return VK_FORMAT_R16_UNORM;
    default:
        return static_cast<VkFormat>(format);
    }
}

uint32_t TexelBytes(VkFormat format)
{
    switch (format) {
    case VK_FORMAT_R8_UINT:
        return 1;
    case VK_FORMAT_R16_UNORM:
    case VK_FORMAT_D16_UNORM:
        return 2;
    default:
        return 4;
    }
}

// The render target a buffer-to-image copy draws into, as the hardware
// sees it: the substitute format of a faked view (the stencil plane of
// D32S8 as R8_UINT), the depth format of a depth aspect, else the view.
VkFormat RenderTargetFormat(const Core::BufferImageTransferFormatInfo& f)
{
    if (f.fakeFormat || IsDepth(static_cast<VkFormat>(f.imageShaderFormat))) {
        return static_cast<VkFormat>(f.imageShaderFormat);
    }
    if (f.imageViewFormat == VK_FORMAT_D32_SFLOAT_S8_UINT) {
        return VK_FORMAT_D32_SFLOAT;
    }
    return static_cast<VkFormat>(f.imageViewFormat);
}

// The two sides of a depth or stencil region as its set-up fills them,
// before the format adjustment: the image's aspect, and a buffer of the
// aspect's format (S8 for stencil).
Core::BufferImageTransferFormatInfo DepthStencilSides(VkFormat image, VkImageAspectFlags aspect, bool toImage)
{
    Core::BufferImageTransferFormatInfo f{};
    f.toImage = toImage;
    f.imageAspect = f.bufferAspect = aspect;
    f.imageFormat = f.imageViewFormat = image;
    f.imageShaderFormat = Core::GetFormatForAspect(image, aspect);
    f.bufferFormat = aspect == VK_IMAGE_ASPECT_STENCIL_BIT ? Core::Format{VK_FORMAT_S8_UINT}
                                                           : Core::GetFormatForAspect(image, aspect);
    f.bufferViewFormat = f.bufferShaderFormat = f.bufferFormat;
    return f;
}

// Buffer-to-image copies of depth and stencil aspects, and of a
// three-component format, in both flavours where the builders differ: the
// formats, write mask and view swizzle the format adjustment picks, the
// generator's program for them (always binning: a depth, stencil or
// three-component buffer never takes the frame shader), drawn over a
// sub-rectangle from rows longer than the region.  Every texel inside
// takes the buffer's value in the channels the copy writes; every other
// byte keeps its value.
TEST(LavapipePrograms, BufferToImageCopiesDepthStencilAndThreeComponentForms)
{
    // One buffer view texel as bytes.
    using Fill = std::vector<uint8_t> (*)(uint32_t index);
    const struct {
        const char* name;
        Core::ApiMode mode;
        VkFormat image;
        VkImageAspectFlags aspect;
        VkFormat buffer;       // the GLES caller's buffer format; 0: the image's
        uint32_t texelFactor;  // buffer view texels per image texel
        Fill fill;             // buffer view texel i
        // The image texel from its buffer view texels, over the target's
        // texel as it was.
        void (*expect)(const std::vector<std::vector<uint8_t>>& texels, uint8_t* out);
    } cases[] = {
        {"D32 depth", Core::ApiMode::VULKAN, VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, VK_FORMAT_UNDEFINED, 1,
         [](uint32_t i) {
             const float v = static_cast<float>(i % 97) / 96.0F;
             std::vector<uint8_t> b(4);
             memcpy(b.data(), &v, 4);
             return b;
         },
         [](const std::vector<std::vector<uint8_t>>& t, uint8_t* out) { memcpy(out, t[0].data(), 4); }},
        {"D16 depth", Core::ApiMode::VULKAN, VK_FORMAT_D16_UNORM, VK_IMAGE_ASPECT_DEPTH_BIT, VK_FORMAT_UNDEFINED, 1,
         Depth16Texel,
         [](const std::vector<std::vector<uint8_t>>& t, uint8_t* out) { memcpy(out, t[0].data(), 2); }},
        {"D32S8 depth", Core::ApiMode::VULKAN, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT,
         VK_FORMAT_UNDEFINED, 1,
         [](uint32_t i) {
             const float v = 1.0F - static_cast<float>(i % 53) / 64.0F;
             std::vector<uint8_t> b(4);
             memcpy(b.data(), &v, 4);
             return b;
         },
         [](const std::vector<std::vector<uint8_t>>& t, uint8_t* out) { memcpy(out, t[0].data(), 4); }},
        // Depth in the low three bytes of the packed texel, written
        // through the colour mask of those channels.
        {"D24S8 depth", Core::ApiMode::VULKAN, VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT,
         VK_FORMAT_UNDEFINED, 1,
         PackedDepthTexel,
         [](const std::vector<std::vector<uint8_t>>& t, uint8_t* out) { memcpy(out, t[0].data(), 3); }},
        // The stencil byte moves to alpha through the texel buffer's R to
        // A swizzle (here a four-channel buffer with the byte in alpha).
        {"D24S8 stencil", Core::ApiMode::VULKAN, VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT,
         VK_FORMAT_UNDEFINED, 1,
         [](uint32_t i) { return std::vector<uint8_t>{0x11, 0x22, 0x33, static_cast<uint8_t>(i * 13 + 2)}; },
         [](const std::vector<std::vector<uint8_t>>& t, uint8_t* out) { out[3] = t[0][3]; }},
        {"S8 stencil", Core::ApiMode::VULKAN, VK_FORMAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, VK_FORMAT_UNDEFINED, 1,
         Stencil8Texel,
         [](const std::vector<std::vector<uint8_t>>& t, uint8_t* out) { out[0] = t[0][0]; }},
        {"D32S8 stencil", Core::ApiMode::VULKAN, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT,
         VK_FORMAT_UNDEFINED, 1, PlaneStencilTexel,
         [](const std::vector<std::vector<uint8_t>>& t, uint8_t* out) { out[0] = t[0][0]; }},
        // The GLES layout: two words a texel, depth then stencil.
        {"GLES D32S8 depth", Core::ApiMode::GLES, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT,
         VK_FORMAT_D32_SFLOAT_S8_UINT, 2,
         [](uint32_t i) {
             // Odd words are stencil words, which a depth copy never reads.
             const float v = (i % 2) != 0 ? 7.0F : static_cast<float>(i % 41) / 40.0F;
             std::vector<uint8_t> b(4);
             memcpy(b.data(), &v, 4);
             return b;
         },
         [](const std::vector<std::vector<uint8_t>>& t, uint8_t* out) { memcpy(out, t[0].data(), 4); }},
        {"GLES D32S8 stencil", Core::ApiMode::GLES, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT,
         VK_FORMAT_D32_SFLOAT_S8_UINT, 2,
         [](uint32_t i) {
             // Even words hold depth; the stencil word's value below 256.
             if ((i % 2) == 0) {
                 return std::vector<uint8_t>{0x00, 0x00, 0x00, 0x3F};
             }
             return std::vector<uint8_t>{static_cast<uint8_t>(i * 9 + 4), 0, 0, 0};
         },
         [](const std::vector<std::vector<uint8_t>>& t, uint8_t* out) { out[0] = t[1][0]; }},
        // Three one-channel texels make the texel; alpha is one.
        {"three components", Core::ApiMode::VULKAN, VK_FORMAT_R8G8B8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT,
         VK_FORMAT_UNDEFINED, 3, [](uint32_t i) { return std::vector<uint8_t>{static_cast<uint8_t>(i * 7 + 9)}; },
         [](const std::vector<std::vector<uint8_t>>& t, uint8_t* out) {
             out[0] = t[0][0];
             out[1] = t[1][0];
             out[2] = t[2][0];
             out[3] = 1;
         }},
    };
    // The region: offset (3, 2), 9 x 5 texels, rows 13 texels long, from
    // buffer view texel 6 on.
    constexpr uint32_t kX = 3;
    constexpr uint32_t kY = 2;
    constexpr uint32_t kW = 9;
    constexpr uint32_t kH = 5;
    constexpr uint32_t kRowTexels = 13;
    constexpr uint32_t kTexelOffset = 6;
    Cases all;
    for (const auto& c : cases) {
        all.names.push_back(c.name);
        SCOPED_TRACE(c.name);
        Core::BufferImageTransferFormatInfo f = DepthStencilSides(c.image, c.aspect, true);
        if (c.mode == Core::ApiMode::GLES) {
            f.bufferFormat = f.bufferShaderFormat = c.buffer;
            f.bufferViewFormat = VK_FORMAT_D32_SFLOAT;
        }
        f = Adjusted(f, c.mode);
        Core::ShaderGenerator::CopyBufferToImage generator(
            f.imageShaderFormat, f.bufferShaderFormat, false,
            c.mode == Core::ApiMode::GLES && c.image == VK_FORMAT_D32_SFLOAT_S8_UINT);
        const VkFormat targetFormat = RenderTargetFormat(f);
        Draw d = Target(generator, targetFormat, TexelBytes(targetFormat));
        if (f.writeMask != 0) {
            d.writeMask = f.writeMask;
        }
        d.initial = Stripes(size_t{kWidth} * kHeight * d.texelBytes, 0xC3, 5);
        if (IsDepth(d.target)) {
            HalfDepths(d);
        }
        // A packed stencil aspect reads through the R to A swizzle.
        d.bufferFormat = f.packedDepthStencil ? VK_FORMAT_R8G8B8A8_UINT : TexelBufferFormat(f.bufferViewFormat);
        const uint32_t rowLength = kRowTexels * c.texelFactor;
        const uint32_t texels = kTexelOffset + rowLength * kH;
        std::vector<std::vector<uint8_t>> bufferTexels;
        d.buffer.clear();
        for (uint32_t i = 0; i < texels; ++i) {
            bufferTexels.push_back(c.fill(i));
            d.buffer.insert(d.buffer.end(), bufferTexels.back().begin(), bufferTexels.back().end());
        }
        d.pushConstants = {rowLength, kTexelOffset};
        Corners(d, kX, kY, kW, kH, 0, 0, kW * c.texelFactor);
        std::vector<uint8_t> expected = Covered(d, kX, kY, kW, kH, [&](uint32_t x, uint32_t y, uint8_t* out) {
            const uint32_t first = kTexelOffset + y * rowLength + x * c.texelFactor;
            const std::vector<std::vector<uint8_t>> of(bufferTexels.begin() + first,
                                                       bufferTexels.begin() + first + c.texelFactor);
            c.expect(of, out);
        });
        all.Add(std::move(d), std::move(expected));
    }
    ExpectImages(all);
}

// An attachment clear of one slot, one format per class: the generator's
// program for the slot's format, the clear value in the constant block at
// the slot's place, the rectangle's corners as the builder gives them.
TEST(LavapipePrograms, AttachmentClearsWriteTheClearValueInEveryClass)
{
    const auto bits = [](float v) {
        uint32_t u = 0;
        memcpy(&u, &v, 4);
        return u;
    };
    const struct {
        const char* name;
        VkFormat format;
        uint32_t value[4];  // the clear value's words as the constant block holds them
        std::vector<uint8_t> texel;
    } formats[] = {
        {"unorm", VK_FORMAT_R8G8B8A8_UNORM, {bits(51.0F / 255), bits(1.0F), bits(0.0F), bits(204.0F / 255)},
         {51, 255, 0, 204}},
        {"snorm", VK_FORMAT_R8G8B8A8_SNORM, {bits(-1.0F), bits(64.0F / 127), bits(0.0F), bits(1.0F)},
         {0x81, 64, 0, 127}},
        {"uint", VK_FORMAT_R8G8B8A8_UINT, {7, 200, 0, 255}, {7, 200, 0, 255}},
        {"sint", VK_FORMAT_R16G16_SINT, {static_cast<uint32_t>(-5), 300, 0, 0}, {0xFB, 0xFF, 0x2C, 0x01}},
        {"float", VK_FORMAT_R32_SFLOAT, {bits(-2.25F), 0, 0, 0}, {0x00, 0x00, 0x10, 0xC0}},
        {"srgb", VK_FORMAT_R8G8B8A8_SRGB, {bits(0.0F), bits(1.0F), bits(1.0F), bits(0.0F)}, {0, 255, 255, 0}},
        {"packed", VK_FORMAT_A2B10G10R10_UNORM_PACK32, {bits(1.0F), bits(0.0F), bits(512.0F / 1023), bits(1.0F / 3)},
         {0xFF, 0x03, 0x00, 0x60}},
        {"packed 16", VK_FORMAT_R5G6B5_UNORM_PACK16, {bits(1.0F), bits(0.0F), bits(1.0F), bits(1.0F)}, {0x1F, 0xF8}},
    };
    Cases all;
    for (const auto& fc : formats) {
        all.names.push_back(fc.name);
        SCOPED_TRACE(fc.name);
        Core::Format slots[Core::TRANSFER_COLOR_SLOTS] = {};
        slots[0] = fc.format;
        Core::ShaderGenerator::ClearAttachment generator(slots, 1, 0, 0, 1, false);
        const auto texelBytes = static_cast<uint32_t>(fc.texel.size());
        Draw d = Target(generator, fc.format, texelBytes);
        d.initial = Stripes(size_t{kWidth} * kHeight * texelBytes, 0x5A, 3);
        d.pushConstants.assign(Core::TRANSFER_COLOR_SLOTS * 4, 0);
        std::copy(std::begin(fc.value), std::end(fc.value), d.pushConstants.begin());
        Corners(d, 5, 1, 7, 6, 0, 0);
        std::vector<uint8_t> expected = Covered(
            d, 5, 1, 7, 6, [&](uint32_t, uint32_t, uint8_t* out) { memcpy(out, fc.texel.data(), texelBytes); });
        all.Add(std::move(d), std::move(expected));
    }
    ExpectImages(all);
}

// Blits of an 8 x 4 source into a 16 x 8 target, one format per class
// that filters and one that does not: the generator's program for the
// formats, texture coordinates in source texels as the builder gives them
// (normalised here for the reference's sampler, which the hardware's
// descriptor word sets to texel units), nearest and linear, scaled up,
// flipped and scaled down.
TEST(LavapipePrograms, BlitsScaleFlipAndFilterAsTheCommandSays)
{
    constexpr uint32_t kSrcW = 8;
    constexpr uint32_t kSrcH = 4;
    const struct {
        const char* name;
        VkFormat format;
        bool filters;
    } formats[] = {
        {"unorm", VK_FORMAT_R8G8B8A8_UNORM, true},
        {"uint", VK_FORMAT_R8G8B8A8_UINT, false},
        {"srgb", VK_FORMAT_R8G8B8A8_SRGB, false},
        {"snorm", VK_FORMAT_R8G8B8A8_SNORM, false},
    };
    // Source rectangle (x0, y0, x1, y1 as the builder's range: x1 < x0
    // flips) into the target rectangle, and the filter.
    const struct {
        const char* name;
        uint32_t sx0, sy0, sx1, sy1;  // inclusive texel ends
        uint32_t dx, dy, dw, dh;
        VkFilter filter;
    } blits[] = {
        {"nearest, twice the size", 0, 0, 7, 3, 0, 0, 16, 8, VK_FILTER_NEAREST},
        {"nearest, flipped both ways", 7, 3, 0, 0, 4, 2, 8, 4, VK_FILTER_NEAREST},
        {"linear, half the size", 0, 0, 7, 3, 2, 1, 4, 2, VK_FILTER_LINEAR},
    };
    Cases all;
    for (const auto& fc : formats) {
        for (const auto& b : blits) {
            if (b.filter == VK_FILTER_LINEAR && !fc.filters) {
                continue;
            }
            all.names.push_back(std::string(fc.name) + ", " + b.name);
            SCOPED_TRACE(all.names.back());
            Core::Format slots[Core::TRANSFER_COLOR_SLOTS] = {};
            slots[0] = fc.format;
            Core::ShaderGenerator::BlitImage generator(slots, fc.format, false, 1, 0);
            Draw d = Target(generator, fc.format, 4);
            d.initial = Stripes(size_t{kWidth} * kHeight * 4, 0x33, 5);
            d.sourceFormat = fc.format;
            d.sourceWidth = kSrcW;
            d.sourceHeight = kSrcH;
            d.filter = b.filter;
            // Multiples of four: a two-by-two average is exact; below 0x80
            // for snorm, so no value has two encodings.
            d.source = BytesOf(size_t{kSrcW} * kSrcH * 4, [](size_t i) { return ((i * 13 + i / 4) * 4) & 0x7C; });
            Corners(d, b.dx, b.dy, b.dw, b.dh, 0, 0);
            // The builder's texture ends (texels, the far end one past the
            // last texel unless flipped), normalised.
            const float u[2] = {static_cast<float>(b.sx0 < b.sx1 ? b.sx0 : b.sx0 + 1),
                                static_cast<float>(b.sx0 < b.sx1 ? b.sx1 + 1 : b.sx1)};
            const float v[2] = {static_cast<float>(b.sy0 < b.sy1 ? b.sy0 : b.sy0 + 1),
                                static_cast<float>(b.sy0 < b.sy1 ? b.sy1 + 1 : b.sy1)};
            for (uint32_t corner = 0; corner < 4; ++corner) {
                d.texcoords[corner][0] = u[corner & 1] / kSrcW;
                d.texcoords[corner][1] = v[corner >> 1] / kSrcH;
            }
            const auto blit = [&](uint32_t x, uint32_t y, uint8_t* out) {
                // The pixel centre's place in the source.
                const float fu = u[0] + (u[1] - u[0]) * (static_cast<float>(x) + 0.5F) / static_cast<float>(b.dw);
                const float fv = v[0] + (v[1] - v[0]) * (static_cast<float>(y) + 0.5F) / static_cast<float>(b.dh);
                if (b.filter == VK_FILTER_NEAREST) {
                    const auto sx = static_cast<uint32_t>(fu);
                    const auto sy = static_cast<uint32_t>(fv);
                    memcpy(out, &d.source[(sy * kSrcW + sx) * 4], 4);
                    return;
                }
                // Half way between four texels.
                const auto sx = static_cast<uint32_t>(fu - 0.5F);
                const auto sy = static_cast<uint32_t>(fv - 0.5F);
                for (uint32_t ch = 0; ch < 4; ++ch) {
                    uint32_t sum = 0;
                    for (uint32_t k = 0; k < 4; ++k) {
                        sum += d.source[((sy + k / 2) * kSrcW + sx + k % 2) * 4 + ch];
                    }
                    out[ch] = static_cast<uint8_t>(sum / 4);
                }
            };
            std::vector<uint8_t> expected = Covered(d, b.dx, b.dy, b.dw, b.dh, blit);
            all.Add(std::move(d), std::move(expected));
        }
    }
    ExpectImages(all);
}

// The formats of the image-to-buffer cases: one per class, and a
// three-component one whose buffer texels are single channels.  The
// hardware's view of a three-component source reads its three bytes and
// gives alpha one (its descriptor's swizzle); here that input is a
// three-channel source of lavapipe.
const ClassFormat kImageToBufferFormats[] = {
    {"unorm", VK_FORMAT_R8G8B8A8_UNORM, 4, false},
    {"snorm", VK_FORMAT_R8G8B8A8_SNORM, 4, false},
    {"uint", VK_FORMAT_R8G8B8A8_UINT, 4, false},
    {"sint", VK_FORMAT_R16G16_SINT, 4, false},
    {"float", VK_FORMAT_R32G32B32A32_SFLOAT, 16, true},
    {"srgb", VK_FORMAT_R8G8B8A8_SRGB, 4, false},
    {"packed", VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4, false},
    {"packed 16", VK_FORMAT_R5G6B5_UNORM_PACK16, 2, false},
    // Compressed blocks move as texels of their size.
    {"compressed", VK_FORMAT_BC1_RGB_UNORM_BLOCK, 8, false},
    {"compressed 16", VK_FORMAT_ASTC_4x4_UNORM_BLOCK, 16, false},
    {"three components", VK_FORMAT_R8G8B8_UNORM, 3, false},
};
constexpr uint32_t kSourceWidth = 12;
constexpr uint32_t kSourceHeight = 10;

// The formats the adjustment picks for an image-to-buffer copy of `format`,
// the generator's program for them, and a source of kSourceWidth x
// kSourceHeight texels; the draw's target, rows and coordinates are the
// caller's.
Draw ImageToBufferDraw(const ClassFormat& fc, bool aligned, uint32_t& channels)
{
    const Core::BufferImageTransferFormatInfo f = Adjusted(ColourSides(fc.format, false));
    Core::ShaderGenerator::CopyImageToBuffer generator(f.bufferShaderFormat, f.imageShaderFormat, aligned, 1);
    const bool three = fc.format == VK_FORMAT_R8G8B8_UNORM;
    channels = three ? 3 : 1;
    Draw d = Target(generator, static_cast<VkFormat>(f.bufferViewFormat), fc.texelBytes / channels);
    d.sourceFormat = three ? VK_FORMAT_R8G8B8_UINT : static_cast<VkFormat>(f.imageViewFormat);
    d.sourceWidth = kSourceWidth;
    d.sourceHeight = kSourceHeight;
    d.source = ClassBytes(
        fc, size_t{kSourceWidth} * kSourceHeight * fc.texelBytes, [](size_t i) { return i * 11 + i / 7 + 3; },
        0.625F, -50.0F, (2 * kSourceWidth + 3) * 4);
    return d;
}

// Image-to-buffer copies in the aligned form: drawn into rows of the
// buffer's width from a sampled source at the region's texel coordinates;
// every texel of the region arrives with its bytes and the rest of the
// rows keep theirs.
TEST(LavapipePrograms, ImageToBufferCopiesEveryClassByteForByte)
{
    // The region (3, 2) 9 x 5 of the source into rows of 16 texels.
    constexpr uint32_t kX0 = 3;
    constexpr uint32_t kY0 = 2;
    constexpr uint32_t kW = 9;
    constexpr uint32_t kH = 5;
    Cases all;
    for (const auto& fc : kImageToBufferFormats) {
        all.names.push_back(fc.name);
        SCOPED_TRACE(fc.name);
        uint32_t channels = 1;
        Draw d = ImageToBufferDraw(fc, true, channels);
        // Buffer texels: single channels of a three-component image.
        const uint32_t rowLength = kWidth * channels;
        d.width = rowLength;
        d.height = kHeight;
        const size_t bytes = size_t{rowLength} * kHeight * d.texelBytes;
        d.initial = fc.floats ? std::vector<uint8_t>(bytes, 0) : Stripes(bytes, 0x6C, 3);
        d.pushConstants = {kW * channels, kH, kX0 * channels, kY0, 0, rowLength, rowLength, 0};
        Corners(d, 0, 0, kW * channels, kH, kX0 * channels, kY0);
        std::vector<uint8_t> expected = d.initial;
        for (uint32_t y = 0; y < kH; ++y) {
            memcpy(&expected[size_t{y} * rowLength * d.texelBytes],
                   &d.source[((kY0 + y) * kSourceWidth + kX0) * fc.texelBytes], size_t{kW} * fc.texelBytes);
        }
        all.Add(std::move(d), std::move(expected));
    }
    ExpectImages(all);
}

// The source an image-to-buffer copy samples, as the hardware sees it:
// the substitute format of a faked view (the stencil plane of D32S8 as
// R8_UINT), the depth plane of D32S8, else the view.
VkFormat SampledSourceFormat(const Core::BufferImageTransferFormatInfo& f)
{
    if (f.fakeFormat) {
        return static_cast<VkFormat>(f.imageShaderFormat);
    }
    if (f.imageViewFormat == VK_FORMAT_D32_SFLOAT_S8_UINT) {
        return VK_FORMAT_D32_SFLOAT;
    }
    return static_cast<VkFormat>(f.imageViewFormat);
}

// Image-to-buffer copies of depth and stencil aspects in the aligned form:
// the formats, write mask and source swizzle the format adjustment picks,
// the generator's program for them, a depth buffer's rows drawn as a depth
// target.  Every texel of the region takes the source's value in the
// channels the copy writes; every other byte keeps its value.
TEST(LavapipePrograms, ImageToBufferCopiesDepthAndStencilAspects)
{
    using Fill = std::vector<uint8_t> (*)(uint32_t index);
    const struct {
        const char* name;
        VkFormat image;
        VkImageAspectFlags aspect;
        Fill fill;  // source texel i
        // The buffer texel from its source texel, over its old bytes.
        void (*expect)(const std::vector<uint8_t>& texel, uint8_t* out);
    } cases[] = {
        {"D32 depth", VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, Depth32Texel,
         [](const std::vector<uint8_t>& t, uint8_t* out) { memcpy(out, t.data(), 4); }},
        {"D16 depth", VK_FORMAT_D16_UNORM, VK_IMAGE_ASPECT_DEPTH_BIT,
         Depth16Texel,
         [](const std::vector<uint8_t>& t, uint8_t* out) { memcpy(out, t.data(), 2); }},
        {"D32S8 depth", VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT, Depth32Texel,
         [](const std::vector<uint8_t>& t, uint8_t* out) { memcpy(out, t.data(), 4); }},
        // The packed texel's depth bytes, through the mask of those channels.
        {"D24S8 depth", VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT,
         PackedDepthTexel,
         [](const std::vector<uint8_t>& t, uint8_t* out) { memcpy(out, t.data(), 3); }},
        // The stencil byte, moved to red by the source view's reversed swizzle.
        {"D24S8 stencil", VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT,
         PackedStencilTexel,
         [](const std::vector<uint8_t>& t, uint8_t* out) { out[0] = t[3]; }},
        {"S8 stencil", VK_FORMAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT,
         Stencil8Texel,
         [](const std::vector<uint8_t>& t, uint8_t* out) { out[0] = t[0]; }},
        {"D32S8 stencil", VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT,
         PlaneStencilTexel,
         [](const std::vector<uint8_t>& t, uint8_t* out) { out[0] = t[0]; }},
    };
    // The region (3, 2) 9 x 5 of the source into rows of 16 texels.
    constexpr uint32_t kX0 = 3;
    constexpr uint32_t kY0 = 2;
    constexpr uint32_t kW = 9;
    constexpr uint32_t kH = 5;
    Cases all;
    for (const auto& c : cases) {
        all.names.push_back(c.name);
        SCOPED_TRACE(c.name);
        const Core::BufferImageTransferFormatInfo f = Adjusted(DepthStencilSides(c.image, c.aspect, false));
        Core::ShaderGenerator::CopyImageToBuffer generator(f.bufferShaderFormat, f.imageShaderFormat, true, 1);
        const VkFormat targetFormat = static_cast<VkFormat>(f.bufferViewFormat);
        Draw d = Target(generator, targetFormat, TexelBytes(targetFormat));
        if (f.writeMask != 0) {
            d.writeMask = f.writeMask;
        }
        d.initial = Stripes(size_t{kWidth} * kHeight * d.texelBytes, 0x6C, 3);
        if (IsDepth(d.target)) {
            HalfDepths(d);
        }
        d.sourceFormat = SampledSourceFormat(f);
        if (f.packedDepthStencil) {
            d.sourceSwizzle = {VK_COMPONENT_SWIZZLE_A, VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G,
                               VK_COMPONENT_SWIZZLE_R};
        }
        d.sourceWidth = kSourceWidth;
        d.sourceHeight = kSourceHeight;
        std::vector<std::vector<uint8_t>> texels;
        for (uint32_t i = 0; i < kSourceWidth * kSourceHeight; ++i) {
            texels.push_back(c.fill(i));
            d.source.insert(d.source.end(), texels.back().begin(), texels.back().end());
        }
        d.pushConstants = {kW, kH, kX0, kY0, 0, kWidth, kWidth, 0};
        Corners(d, 0, 0, kW, kH, kX0, kY0);
        std::vector<uint8_t> expected = Covered(d, 0, 0, kW, kH, [&](uint32_t x, uint32_t y, uint8_t* out) {
            c.expect(texels[(kY0 + y) * kSourceWidth + kX0 + x], out);
        });
        all.Add(std::move(d), std::move(expected));
    }
    ExpectImages(all);
}

// An image-to-buffer copy from a multisampled source: the multisample
// form of the program reads sample zero of each texel, whose value
// differs from the other samples'.
TEST(LavapipePrograms, ImageToBufferFromMultisampledSourceReadsSampleZero)
{
    constexpr uint32_t kSamples = 4;
    constexpr uint32_t kX0 = 3;
    constexpr uint32_t kY0 = 2;
    constexpr uint32_t kW = 9;
    constexpr uint32_t kH = 5;
    // Every colour source is read through an unsigned view of its texel
    // size.
    const struct {
        const char* name;
        VkFormat format;
        uint32_t texelBytes;
    } formats[] = {
        {"unorm", VK_FORMAT_R8G8B8A8_UNORM, 4},
        {"float", VK_FORMAT_R32G32B32A32_SFLOAT, 16},
    };
    Cases all;
    for (const auto& fc : formats) {
        all.names.push_back(fc.name);
        SCOPED_TRACE(fc.name);
        const Core::BufferImageTransferFormatInfo f = Adjusted(ColourSides(fc.format, false));
        Core::ShaderGenerator::CopyImageToBuffer generator(f.bufferShaderFormat, f.imageShaderFormat, true, kSamples);
        Draw d = Target(generator, static_cast<VkFormat>(f.bufferViewFormat), fc.texelBytes);
        d.initial = Stripes(size_t{kWidth} * kHeight * fc.texelBytes, 0x6C, 3);
        // The source in the view format the copy reads it through.
        d.sourceFormat = static_cast<VkFormat>(f.imageViewFormat);
        d.sourceWidth = kSourceWidth;
        d.sourceHeight = kSourceHeight;
        d.sourceSamples = kSamples;
        d.sampleTexels = d.sourceFormat;
        d.sampleQualifier = "u";
        d.source = BytesOf(size_t{kSourceWidth} * kSourceHeight * kSamples * fc.texelBytes,
                           [](size_t i) { return i * 11 + i / 7 + 3; });
        d.pushConstants = {kW, kH, kX0, kY0, 0, kWidth, kWidth, 0};
        Corners(d, 0, 0, kW, kH, kX0, kY0);
        std::vector<uint8_t> expected = Covered(d, 0, 0, kW, kH, [&](uint32_t x, uint32_t y, uint8_t* out) {
            memcpy(out, &d.source[(((kY0 + y) * kSourceWidth + kX0 + x) * kSamples) * fc.texelBytes], fc.texelBytes);
        });
        all.Add(std::move(d), std::move(expected));
    }
    ExpectImages(all);
}

// Image-to-buffer copies in the unaligned form: a buffer offset off the
// 512-byte grid and rows longer than the region, so the copy draws the
// layer's bytes as rows of 512 bytes (a first row from the layer's first
// texel, whole rows, a tail row), each draw with the parameters the copy
// writes for it.  Every byte of the region arrives; every byte before,
// between and after its rows keeps its value.
TEST(LavapipePrograms, UnalignedImageToBufferCopiesEveryClassByteForByte)
{
    // The region (3, 2) 9 x 8 of the source, rows of 40 texels, about 100
    // bytes into the buffer (a whole number of texels; the buffer itself on
    // the grid).
    constexpr uint32_t kX0 = 3;
    constexpr uint32_t kY0 = 2;
    constexpr uint32_t kW = 9;
    constexpr uint32_t kH = 8;
    constexpr uint32_t kRowTexels = 40;
    constexpr uint32_t kOffset = 100;
    constexpr uint32_t kAlignment = 512;
    Cases all;
    for (const auto& fc : kImageToBufferFormats) {
        SCOPED_TRACE(fc.name);
        uint32_t channels = 1;
        const Draw model = ImageToBufferDraw(fc, false, channels);
        const uint32_t bytes = model.texelBytes;
        const uint32_t rowLength = kRowTexels * channels;
        // The layer as the copy splits it: W texels a row, H whole rows
        // and r texels of a tail row from the 512-byte boundary before the
        // layer; the layer starts t texels into the first row.
        const uint32_t offset = kOffset - kOffset % fc.texelBytes;
        const uint32_t t = offset % kAlignment / bytes;
        const uint32_t c = t + (kH - 1) * rowLength + kW * channels;
        const uint32_t rowWidth = kAlignment / bytes;
        ASSERT_LE(c, 8192U * rowWidth);
        const uint32_t rows = c / rowWidth;
        const uint32_t tail = c % rowWidth;
        // The buffer: every row the draws touch.
        std::vector<uint8_t> buffer(size_t{rows + 1} * kAlignment);
        for (size_t i = 0; i < buffer.size(); ++i) {
            buffer[i] = static_cast<uint8_t>(0x6C ^ (i * 3));
        }
        std::vector<uint8_t> expected = buffer;
        for (uint32_t y = 0; y < kH; ++y) {
            memcpy(&expected[offset + size_t{y} * rowLength * bytes],
                   &model.source[((kY0 + y) * kSourceWidth + kX0) * fc.texelBytes], size_t{kW} * fc.texelBytes);
        }
        // The draws: {first texel, last texel, rows, rowOffset}.
        struct Rows {
            uint32_t x0, x1, count, rowOffset;
        };
        std::vector<Rows> parts;
        uint32_t row = 0;
        if (rows != 0 && t != 0) {
            parts.push_back({t, rowWidth - 1, 1, 0});
            row = 1;
        }
        if (row < rows) {
            parts.push_back({0, rowWidth - 1, rows - row, row});
        }
        if (tail != 0) {
            parts.push_back({rows == 0 ? t : 0, tail - 1, 1, rows});
        }
        for (const Rows& part : parts) {
            all.names.push_back(std::string(fc.name) + ", rows from " + std::to_string(part.rowOffset));
            Draw d = model;
            d.width = rowWidth;
            d.height = part.count;
            const size_t start = size_t{part.rowOffset} * kAlignment;
            const size_t size = size_t{part.count} * kAlignment;
            d.initial.assign(buffer.begin() + static_cast<ptrdiff_t>(start),
                             buffer.begin() + static_cast<ptrdiff_t>(start + size));
            d.pushConstants = {kW, kH, kX0, kY0, t, rowLength, rowWidth, part.rowOffset};
            // The texture coordinates are the draw's own places.
            Corners(d, part.x0, 0, part.x1 - part.x0 + 1, part.count, part.x0, 0);
            all.Add(std::move(d), std::vector<uint8_t>(expected.begin() + static_cast<ptrdiff_t>(start),
                                                             expected.begin() + static_cast<ptrdiff_t>(start + size)));
        }
    }
    ExpectImages(all);
}

// Multisample resolves of a sub-rectangle, one format per class, 2 and 4
// samples: the program the resolve asks for (the readback generator with
// the slot resolved), reading a multisampled source whose every sample has
// its own value.  Float classes take the samples' average (values chosen
// so the average is exact), integer classes and depth take sample zero.
TEST(LavapipePrograms, ResolvesAverageFloatsAndTakeSampleZeroOtherwise)
{
    const struct {
        const char* name;
        VkFormat format;
        VkFormat texels;  // the samples' values as a texel buffer
        const char* qualifier;
        uint32_t texelBytes;
        bool averages;
    } formats[] = {
        {"unorm", VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, "", 4, true},
        {"snorm", VK_FORMAT_R8G8B8A8_SNORM, VK_FORMAT_R8G8B8A8_SNORM, "", 4, true},
        {"packed", VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_A2B10G10R10_UNORM_PACK32, "", 4, true},
        {"float", VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32_SFLOAT, "", 8, true},
        {"uint", VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UINT, "u", 4, false},
        {"sint", VK_FORMAT_R16G16_SINT, VK_FORMAT_R16G16_SINT, "i", 4, false},
        {"depth", VK_FORMAT_D32_SFLOAT, VK_FORMAT_R32_SFLOAT, "", 4, false},
    };
    // Source (2, 1) 7 x 4 into (8, 3).
    constexpr uint32_t kSx = 2;
    constexpr uint32_t kSy = 1;
    constexpr uint32_t kDx = 8;
    constexpr uint32_t kDy = 3;
    constexpr uint32_t kW = 7;
    constexpr uint32_t kH = 4;
    Cases all;
    for (const auto& fc : formats) {
        for (const uint32_t samples : {2U, 4U}) {
            all.names.push_back(std::string(fc.name) + ", " + std::to_string(samples) + " samples");
            SCOPED_TRACE(all.names.back());
            const bool depth = IsDepth(fc.format);
            ReadbackSlot slot(fc.format);
            slot.extra.resolveMask = slot.mask;
            Core::ShaderGenerator::Readback generator(slot.slots, samples, slot.mask, false, &slot.extra);
            Draw d = Target(generator, fc.format, fc.texelBytes);
            d.initial = Stripes(size_t{kWidth} * kHeight * fc.texelBytes, 0x39, 7);
            // Every sample's value; float data finite, depth within [0, 1].
            const uint32_t values = kWidth * kHeight * samples;
            d.source.resize(size_t{values} * fc.texelBytes);
            for (uint32_t i = 0; i < values; ++i) {
                const uint32_t texel = i / samples;
                const uint32_t s = i % samples;
                uint8_t* v = &d.source[size_t{i} * fc.texelBytes];
                if (fc.averages) {
                    SpreadSample(v, fc.format, texel, s, samples);
                } else if (depth) {
                    const float f = static_cast<float>(texel * samples + s) / static_cast<float>(values);
                    memcpy(v, &f, 4);
                } else {
                    for (uint32_t b = 0; b < fc.texelBytes; ++b) {
                        v[b] = static_cast<uint8_t>(texel * 13 + s * 71 + b * 5);
                    }
                }
            }
            d.sourceFormat = fc.format;
            d.sourceWidth = kWidth;
            d.sourceHeight = kHeight;
            d.sourceSamples = samples;
            d.sampleTexels = fc.texels;
            d.sampleQualifier = fc.qualifier;
            Corners(d, kDx, kDy, kW, kH, kSx, kSy);
            std::vector<uint8_t> expected = Covered(d, kDx, kDy, kW, kH, [&](uint32_t x, uint32_t y, uint8_t* out) {
                const uint32_t texel = (kSy + y) * kWidth + kSx + x;
                const uint8_t* first = &d.source[size_t{texel} * samples * fc.texelBytes];
                if (fc.averages) {
                    Average(SamplesOf(first, samples, fc.texelBytes), fc.format, out);
                } else {
                    memcpy(out, first, fc.texelBytes);
                }
            });
            if (depth) {
                // The target's depth outside the rectangle: a half.
                const float half = 0.5F;
                for (size_t i = 0; i < expected.size(); i += 4) {
                    const uint32_t texel = static_cast<uint32_t>(i / 4);
                    const uint32_t x = texel % kWidth;
                    const uint32_t y = texel / kWidth;
                    memcpy(&d.initial[i], &half, 4);
                    if (x < kDx || x >= kDx + kW || y < kDy || y >= kDy + kH) {
                        memcpy(&expected[i], &half, 4);
                    }
                }
            }
            all.Add(std::move(d), std::move(expected));
        }
    }
    ExpectImages(all);
}

// Mipmaps of a volume with an even depth: each destination slice is one
// draw of the generator's program over the whole level, with the
// normalised texture coordinates and the two source depths the mipmap
// gives, reading the source level through a linear filter.  Every texel
// is the average of the eight source texels below it (values chosen so
// the average is exact), in each filtering class.
TEST(LavapipePrograms, VolumeMipmapsAverageEightTexels)
{
    constexpr uint32_t kSrcW = 8;
    constexpr uint32_t kSrcH = 4;
    constexpr uint32_t kSrcD = 4;
    Cases all;
    for (const auto& fc : kAveragingFormats) {
        for (uint32_t slice = 0; slice < kSrcD / 2; ++slice) {
            all.names.push_back(std::string(fc.name) + ", slice " + std::to_string(slice));
            SCOPED_TRACE(all.names.back());
            Core::ShaderGenerator::GenMipmap generator(fc.format);
            Draw d = Target(generator, fc.format, fc.texelBytes, kSrcW / 2, kSrcH / 2);
            d.initial.assign(size_t{d.width} * d.height * fc.texelBytes, 0x5C);
            d.sourceFormat = fc.format;
            d.sourceWidth = kSrcW;
            d.sourceHeight = kSrcH;
            d.sourceDepth = kSrcD;
            d.filter = VK_FILTER_LINEAR;
            const uint32_t texels = kSrcW * kSrcH * kSrcD;
            d.source.resize(size_t{texels} * fc.texelBytes);
            for (uint32_t i = 0; i < texels; ++i) {
                if (fc.texelBytes == 4) {
                    // Multiples of eight: every partial sum halves exactly.
                    for (uint32_t ch = 0; ch < 4; ++ch) {
                        d.source[i * 4 + ch] = static_cast<uint8_t>((i * 5 + ch * 3 + i / 7) % 32 * 8);
                    }
                } else {
                    const float f[2] = {static_cast<float>(i % 13) * 4.0F - 20.0F,
                                        static_cast<float>(i % 7) * -8.0F + 2.0F};
                    memcpy(&d.source[i * 8], f, 8);
                }
            }
            float z[2] = {};
            Core::TransferType::GetMipmapDepthCoords(kSrcD, slice, z[0], z[1]);
            uint32_t words[2] = {};
            memcpy(words, z, sizeof z);
            d.pushConstants = {words[0], words[1]};
            Corners(d, 0, 0, d.width, d.height, 0, 0);
            for (auto& corner : d.texcoords) {
                // Normalised over the level.
                corner[0] = corner[0] / static_cast<float>(d.width);
                corner[1] = corner[1] / static_cast<float>(d.height);
            }
            std::vector<uint8_t> expected(d.initial.size());
            for (uint32_t y = 0; y < d.height; ++y) {
                for (uint32_t x = 0; x < d.width; ++x) {
                    std::vector<const uint8_t*> below;
                    for (uint32_t k = 0; k < 8; ++k) {
                        const uint32_t sx = 2 * x + (k & 1);
                        const uint32_t sy = 2 * y + ((k >> 1) & 1);
                        const uint32_t sz = 2 * slice + (k >> 2);
                        below.push_back(&d.source[((sz * kSrcH + sy) * kSrcW + sx) * fc.texelBytes]);
                    }
                    Average(below, fc.format, &expected[(y * d.width + x) * fc.texelBytes]);
                }
            }
            all.Add(std::move(d), std::move(expected));
        }
    }
    ExpectImages(all);
}

// Tile readbacks of single-sampled attachments: the readback program for
// one colour slot of each class and for depth, drawn as a frame shader
// (the fragment's own place) and by binning (the texture coordinate);
// every texel of the attachment arrives unchanged.
TEST(LavapipePrograms, ReadbacksLoadEveryClassUnchanged)
{
    const ClassFormat formats[] = {
        {"unorm", VK_FORMAT_R8G8B8A8_UNORM, 4, false}, {"snorm", VK_FORMAT_R8G8B8A8_SNORM, 4, false},
        {"uint", VK_FORMAT_R8G8B8A8_UINT, 4, false},   {"sint", VK_FORMAT_R16G16_SINT, 4, false},
        {"float", VK_FORMAT_R32G32_SFLOAT, 8, true},    {"srgb", VK_FORMAT_R8G8B8A8_SRGB, 4, false},
        {"packed", VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4, false},
        {"depth", VK_FORMAT_D32_SFLOAT, 4, true},
    };
    Cases all;
    for (const auto& fc : formats) {
        for (const bool frame : {true, false}) {
            all.names.push_back(std::string(fc.name) + (frame ? ", frame shader" : ", binning"));
            SCOPED_TRACE(all.names.back());
            const bool depth = IsDepth(fc.format);
            ReadbackSlot slot(fc.format);
            Core::ShaderGenerator::Readback generator(slot.slots, 1, slot.mask, frame, &slot.extra);
            Draw d = Target(generator, fc.format, fc.texelBytes);
            d.initial = Stripes(size_t{kWidth} * kHeight * fc.texelBytes, 0x21, 9);
            d.sourceFormat = fc.format;
            d.sourceWidth = kWidth;
            d.sourceHeight = kHeight;
            // Below 0x80 in every byte: one encoding per snorm value, and
            // no sRGB value that rounds on its way through.
            d.source = BytesOf(d.initial.size(), [](size_t i) { return (i * 5 + i / 9 + 1) & 0x7F; });
            if (fc.floats) {
                for (size_t i = 0; i < d.source.size() / 4; ++i) {
                    const float v = depth ? static_cast<float>(i) / 128.0F : static_cast<float>(i) * 1.25F - 70.0F;
                    memcpy(&d.source[i * 4], &v, 4);
                    const float half = 0.5F;
                    memcpy(&d.initial[i * 4], &half, 4);
                }
            }
            Corners(d, 0, 0, kWidth, kHeight, 0, 0);
            all.Add(d, d.source);
        }
    }
    ExpectImages(all);
}

// Buffer copies and fills through their compute programs (the route of
// "Transfer.ForceWithCompute"): the element format the copy picks for the
// region's alignment (words, or bytes), the views from the 256-byte
// boundary below each side, the leads and counts of every job as the
// operation gives them.  The region's bytes arrive; every other byte keeps
// its value.
TEST(LavapipePrograms, BufferCopiesAndFillsMoveExactlyTheirBytes)
{
    constexpr uint64_t kBase = 0x100000;  // a buffer address on the view grid
    const struct {
        const char* name;
        uint64_t srcOffset, dstOffset, size;
    } copies[] = {
        {"copy of words", 300, 520, 1000},
        {"copy of bytes", 301, 517, 999},
    };
    Cases all;
    const auto lead = [](uint64_t offset) { return offset % Core::BUFFER_VIEW_ALIGNMENT; };
    for (const auto& c : copies) {
        SCOPED_TRACE(c.name);
        const Core::BufferElements elements = Core::GetBufferElements(kBase + c.srcOffset, kBase + c.dstOffset, c.size);
        Core::ShaderGenerator::CopyBuffer generator(Core::BUFFER_JOB_GROUP_SIZE, 1, 1, elements.format);
        Core::ShaderGenerator::SourceBuilderInternal<2048> text(Core::HostMemAllocator{});
        EXPECT_EQ(generator.BuildComputeShader(text), EC_SUCCESS);
        // Both buffers as their views see them: from the boundary below.
        std::vector<uint8_t> source(lead(c.srcOffset) + c.size + 64);
        for (size_t i = 0; i < source.size(); ++i) {
            source[i] = static_cast<uint8_t>(i * 7 + i / 251 + 1);
        }
        std::vector<uint8_t> destination(lead(c.dstOffset) + c.size + 64);
        for (size_t i = 0; i < destination.size(); ++i) {
            destination[i] = static_cast<uint8_t>(0x5A ^ (i * 3));
        }
        std::vector<uint8_t> expected = destination;
        memcpy(&expected[lead(c.dstOffset)], &source[lead(c.srcOffset)], c.size);
        const ErrorCode made = Core::ForEachBufferJob(
            elements, [&](uint32_t groups, uint64_t srcLead, uint64_t dstLead, uint64_t chunk) {
                all.names.push_back(c.name);
                Draw d{};
                d.compute = text.GetSource() != nullptr ? text.GetSource() : "";
                d.fragment = d.compute;
                d.groups = groups;
                d.width = static_cast<uint32_t>(destination.size());
                d.height = 1;
                d.texelBytes = 1;
                d.initial = destination;
                d.bufferFormat = static_cast<VkFormat>(elements.format);
                d.buffer = source;
                d.pushConstants = {static_cast<uint32_t>(srcLead), static_cast<uint32_t>(dstLead),
                                   static_cast<uint32_t>(chunk)};
                all.Add(std::move(d), expected);
                return EC_SUCCESS;
            });
        EXPECT_EQ(made, EC_SUCCESS);
    }
    {
        // A fill of 400 bytes 52 bytes into the buffer.
        constexpr uint64_t kOffset = 52;
        constexpr uint64_t kSize = 400;
        constexpr uint32_t kValue = 0xA1B2C3D4;
        Core::ShaderGenerator::FillBuffer generator(Core::BUFFER_JOB_GROUP_SIZE, 1, 1);
        Core::ShaderGenerator::SourceBuilderInternal<2048> text(Core::HostMemAllocator{});
        EXPECT_EQ(generator.BuildComputeShader(text), EC_SUCCESS);
        std::vector<uint8_t> destination(lead(kOffset) + kSize + 64);
        for (size_t i = 0; i < destination.size(); ++i) {
            destination[i] = static_cast<uint8_t>(0x5A ^ (i * 3));
        }
        std::vector<uint8_t> expected = destination;
        for (uint64_t i = 0; i < kSize; i += 4) {
            memcpy(&expected[lead(kOffset) + i], &kValue, 4);
        }
        all.names.push_back("fill");
        Draw d{};
        d.compute = text.GetSource() != nullptr ? text.GetSource() : "";
        d.fragment = d.compute;
        d.groups = static_cast<uint32_t>((kSize / 4 - 1) / Core::BUFFER_JOB_GROUP_SIZE + 1);
        d.width = static_cast<uint32_t>(destination.size());
        d.height = 1;
        d.texelBytes = 1;
        d.initial = destination;
        d.bufferFormat = VK_FORMAT_R32_UINT;
        d.buffer.assign(16, 0);
        d.pushConstants = {static_cast<uint32_t>(lead(kOffset) / 4), static_cast<uint32_t>(kSize / 4), kValue};
        all.Add(std::move(d), std::move(expected));
    }
    ExpectImages(all);
}

// The render pass's resolve at the end of a tile: the post-frame program
// sums the weighted samples of the tile's attachment into the output slot.
// The tile buffer is the hardware's own input: here `tileSampleLoad*`
// reads the same samples from a multisampled source at the fragment's
// place for the slot the attachment is stored in, and values 64 above them
// for any other slot, and the program runs over the whole surface.  The
// formats are those the render pass resolves in the tile (floating point
// and 16-bit unorm) and 8-bit unorm; each runs with the attachment in its
// own slot and, as inside a local group, in another.
TEST(LavapipePrograms, PostFrameResolvesAverageTheTileSamples)
{
    const struct {
        const char* name;
        VkFormat format;
        uint32_t texelBytes;
        VkFormat fill;  // the samples' values as a texel buffer
        uint32_t sampleBytes;
    } formats[] = {
        {"unorm", VK_FORMAT_R8G8B8A8_UNORM, 4, VK_FORMAT_R8G8B8A8_UNORM, 4},
        {"unorm 16", VK_FORMAT_R16_UNORM, 2, VK_FORMAT_R16_UNORM, 2},
        {"float", VK_FORMAT_R32G32_SFLOAT, 8, VK_FORMAT_R32G32_SFLOAT, 8},
        {"float 16", VK_FORMAT_R16G16B16A16_SFLOAT, 8, VK_FORMAT_R16G16B16A16_SFLOAT, 8},
        {"packed float", VK_FORMAT_B10G11R11_UFLOAT_PACK32, 4, VK_FORMAT_R32G32B32A32_SFLOAT, 16},
    };
    Cases all;
    for (const auto& fc : formats) {
        for (const uint32_t samples : {2U, 4U}) {
            for (const uint32_t slot : {0U, 3U}) {
                all.names.push_back(std::string(fc.name) + ", " + std::to_string(samples) + " samples, slot " +
                                    std::to_string(slot));
                SCOPED_TRACE(all.names.back());
                Core::Format slots[Core::TRANSFER_COLOR_SLOTS] = {};
                slots[0] = fc.format;
                uint32_t outputs[Core::TRANSFER_COLOR_SLOTS] = {0, 1, 2, 3, 4, 5, 6, 7};
                outputs[0] = slot;
                Core::ShaderGenerator::ResolvePostFrame generator(slots, 1, samples, outputs);
                Draw d = Target(generator, fc.format, fc.texelBytes);
                EXPECT_TRUE(d.vertex.empty());
                // The tile's samples of attachment 0 (the only one), in every
                // layout the program may name.
                const size_t main = d.fragment.find("void main()");
                ASSERT_NE(main, std::string::npos) << d.fragment;
                std::string tile = "layout(set = 0, binding = 0) uniform highp sampler2DMS tileSamples;\n";
                for (const auto& [layout, type] :
                     {std::pair<const char*, const char*>{"RGBA16", "vec4"}, {"RGBA32", "vec4"}, {"RG16", "vec2"},
                      {"RG32", "vec2"}, {"R16", "float"}, {"R32", "float"}, {"R11G11B10", "vec3"}}) {
                    tile += std::string("highp ") + type + " tileSampleLoad" + layout +
                            "(highp uint rt, highp uint s)\n{\n   return " + type +
                            "(texelFetch(tileSamples, ivec2(gl_FragCoord.xy), int(s)) + (rt == " +
                            std::to_string(slot) + "u ? 0.0 : 64.0));\n}\n";
                }
                d.fragment.insert(main, tile);
                d.initial.assign(size_t{kWidth} * kHeight * fc.texelBytes, 0);
                const uint32_t values = kWidth * kHeight * samples;
                d.source.resize(size_t{values} * fc.sampleBytes);
                for (uint32_t i = 0; i < values; ++i) {
                    const uint32_t texel = i / samples;
                    const uint32_t s = i % samples;
                    SpreadSample(&d.source[size_t{i} * fc.sampleBytes], fc.format, texel, s, samples);
                }
                d.sourceFormat = fc.format;
                d.sourceWidth = kWidth;
                d.sourceHeight = kHeight;
                d.sourceSamples = samples;
                d.sampleTexels = fc.fill;
                std::vector<uint8_t> expected(d.initial.size());
                for (uint32_t texel = 0; texel < kWidth * kHeight; ++texel) {
                    const uint8_t* first = &d.source[size_t{texel} * samples * fc.sampleBytes];
                    Average(SamplesOf(first, samples, fc.sampleBytes), fc.format,
                            &expected[size_t{texel} * fc.texelBytes]);
                }
                all.Add(std::move(d), std::move(expected));
            }
        }
    }
    ExpectImages(all);
}

// Image copies, one format per class: both sides in the view format the
// copy picks for a colour image, the generator's program drawn over a
// sub-rectangle from another place of the source (binning, texture
// coordinates) and over the whole surface (frame shader, the fragment's
// own place).
TEST(LavapipePrograms, ImageCopiesEveryClassByteForByte)
{
    const ClassFormat formats[] = {
        {"unorm", VK_FORMAT_R8G8B8A8_UNORM, 4, false},  {"snorm", VK_FORMAT_R8G8B8A8_SNORM, 4, false},
        {"uint", VK_FORMAT_R8G8B8A8_UINT, 4, false},    {"sint", VK_FORMAT_R16G16_SINT, 4, false},
        {"float", VK_FORMAT_R32G32_SFLOAT, 8, true},    {"srgb", VK_FORMAT_R8G8B8A8_SRGB, 4, false},
        {"packed", VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4, false},
        {"packed 16", VK_FORMAT_R5G6B5_UNORM_PACK16, 2, false},
        // Compressed blocks move as texels of their size.
        {"compressed", VK_FORMAT_BC1_RGB_UNORM_BLOCK, 8, false},
        {"compressed 16", VK_FORMAT_ASTC_4x4_UNORM_BLOCK, 16, false},
    };
    Cases all;
    for (const auto& fc : formats) {
        for (const bool whole : {false, true}) {
            all.names.push_back(std::string(fc.name) + (whole ? ", whole surface (frame shader)" : ", sub-rectangle"));
            SCOPED_TRACE(all.names.back());
            const auto view = static_cast<VkFormat>(Core::FakeViewFormatForImage(fc.format));
            Core::ShaderGenerator::CopyImage generator(view, view, whole, 1);
            Draw d = Target(generator, view, fc.texelBytes);
            const size_t bytes = size_t{kWidth} * kHeight * fc.texelBytes;
            d.initial = fc.floats ? std::vector<uint8_t>(bytes, 0) : Stripes(bytes, 0x96, 7);
            d.sourceFormat = view;
            d.sourceWidth = kWidth;
            d.sourceHeight = kHeight;
            d.source = ClassBytes(
                fc, d.initial.size(), [](size_t i) { return i * 5 + i / 9 + 1; }, 1.25F, -70.0F,
                (1 * kWidth + 2) * 4);
            // The sub-rectangle: source (2, 1) 7 x 4 to (8, 3).
            const uint32_t sx = whole ? 0 : 2;
            const uint32_t sy = whole ? 0 : 1;
            const uint32_t dx = whole ? 0 : 8;
            const uint32_t dy = whole ? 0 : 3;
            const uint32_t w = whole ? kWidth : 7;
            const uint32_t h = whole ? kHeight : 4;
            Corners(d, dx, dy, w, h, sx, sy);
            std::vector<uint8_t> expected = Covered(d, dx, dy, w, h, [&](uint32_t x, uint32_t y, uint8_t* out) {
                memcpy(out, &d.source[((sy + y) * kWidth + sx + x) * fc.texelBytes], fc.texelBytes);
            });
            all.Add(std::move(d), std::move(expected));
        }
    }
    ExpectImages(all);
}

// Image copies of depth and stencil aspects over a sub-rectangle: the
// formats and write mask the depth/stencil adjustment picks for both
// sides, the generator's program for them, each side as the hardware sees
// it (the depth plane of D32S8 as a depth image, its stencil plane as the
// R8 substitute, packed D24S8 texels as four bytes).  Every texel inside
// takes the source's value in the channels the copy writes; every other
// byte keeps its value.
TEST(LavapipePrograms, ImageCopiesDepthAndStencilAspects)
{
    using Fill = std::vector<uint8_t> (*)(uint32_t index);
    const struct {
        const char* name;
        VkFormat image;
        VkImageAspectFlags aspect;
        Fill fill;
        uint32_t first, count;  // the bytes of a texel the copy writes
    } cases[] = {
        {"D32 depth", VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, Depth32Texel, 0, 4},
        {"D16 depth", VK_FORMAT_D16_UNORM, VK_IMAGE_ASPECT_DEPTH_BIT,
         Depth16Texel,
         0, 2},
        {"D32S8 depth", VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT, Depth32Texel, 0, 4},
        {"D24S8 depth", VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT, PackedStencilTexel, 0, 3},
        {"D24S8 depth and stencil", VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT,
         PackedStencilTexel, 0, 4},
        {"D24S8 stencil", VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, PackedStencilTexel, 3, 1},
        {"S8 stencil", VK_FORMAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT,
         Stencil8Texel, 0, 1},
        {"D32S8 stencil", VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT,
         PlaneStencilTexel, 0, 1},
    };
    // The side as the hardware reads or writes it.
    const auto emulated = [](const Core::TransferFormat& side) {
        if (side.fakeFormat) {
            return static_cast<VkFormat>(side.shaderFormat);
        }
        if (side.viewFormat == VK_FORMAT_D32_SFLOAT_S8_UINT) {
            return VK_FORMAT_D32_SFLOAT;
        }
        return static_cast<VkFormat>(side.viewFormat);
    };
    // Source (2, 1) 7 x 4 into (8, 3).
    constexpr uint32_t kSx = 2;
    constexpr uint32_t kSy = 1;
    constexpr uint32_t kDx = 8;
    constexpr uint32_t kDy = 3;
    constexpr uint32_t kW = 7;
    constexpr uint32_t kH = 4;
    Cases all;
    for (const auto& c : cases) {
        all.names.push_back(c.name);
        SCOPED_TRACE(c.name);
        Core::ImageTransferFormatInfo f{};
        for (Core::TransferFormat* side : {&f.src, &f.dst}) {
            side->aspect = c.aspect;
            side->format = side->viewFormat = side->shaderFormat = c.image;
        }
        bool needReadback = false;
        Core::AdjustDepthStencilFormatBetweenImageAndImage(f, true, needReadback);
        Core::ShaderGenerator::CopyImage generator(f.dst.shaderFormat, f.src.shaderFormat, false, 1);
        const VkFormat targetFormat = emulated(f.dst);
        Draw d = Target(generator, targetFormat, TexelBytes(targetFormat));
        if (f.writeMask != 0) {
            d.writeMask = f.writeMask;
        }
        d.initial = Stripes(size_t{kWidth} * kHeight * d.texelBytes, 0x6C, 3);
        if (IsDepth(d.target)) {
            HalfDepths(d);
        }
        d.sourceFormat = emulated(f.src);
        d.sourceWidth = kWidth;
        d.sourceHeight = kHeight;
        for (uint32_t i = 0; i < kWidth * kHeight; ++i) {
            const std::vector<uint8_t> texel = c.fill(i);
            d.source.insert(d.source.end(), texel.begin(), texel.end());
        }
        Corners(d, kDx, kDy, kW, kH, kSx, kSy);
        std::vector<uint8_t> expected = Covered(d, kDx, kDy, kW, kH, [&](uint32_t x, uint32_t y, uint8_t* out) {
            memcpy(out + c.first, &d.source[((kSy + y) * kWidth + kSx + x) * d.texelBytes + c.first], c.count);
        });
        all.Add(std::move(d), std::move(expected));
    }
    ExpectImages(all);
}

// Blits that convert: an integer source into a narrower target of its
// class is clamped to the target's range per channel (8, 16 and 10-bit
// targets, the 2-bit alpha of the packed one included), and a depth
// source is written as fragment depth.  Nearest, texel for texel, over a
// sub-rectangle; every byte of the target is checked.  Lavapipe renders no
// 10-bit signed target, so that clamp is checked in the program's text.
TEST(LavapipePrograms, BlitsClampNarrowingIntegersAndWriteDepth)
{
    using Texel = std::vector<uint8_t>;
    const auto halves = [](int32_t r, int32_t g, int32_t b, int32_t a) {
        Texel t(8);
        const int16_t v[4] = {static_cast<int16_t>(r), static_cast<int16_t>(g), static_cast<int16_t>(b),
                              static_cast<int16_t>(a)};
        memcpy(t.data(), v, 8);
        return t;
    };
    const auto packed = [](uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
        const uint32_t v = (r & 0x3FF) | (g & 0x3FF) << 10 | (b & 0x3FF) << 20 | (a & 3) << 30;
        Texel t(4);
        memcpy(t.data(), &v, 4);
        return t;
    };
    const auto bytes = [](int32_t r, int32_t g, int32_t b, int32_t a) {
        return Texel{static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b),
                     static_cast<uint8_t>(a)};
    };
    const struct {
        const char* name;
        VkFormat source, target;
        // Two source texels and what each becomes.
        Texel in[2], out[2];
    } cases[] = {
        {"uint 16 into uint 8", VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R8G8B8A8_UINT,
         {halves(300, 7, 255, 65535 - 65536), halves(0, 256, 1, 128)},
         {bytes(255, 7, 255, 255), bytes(0, 255, 1, 128)}},
        {"sint 16 into sint 8", VK_FORMAT_R16G16B16A16_SINT, VK_FORMAT_R8G8B8A8_SINT,
         {halves(-300, 200, -5, 127), halves(-128, -129, 128, 0)},
         {bytes(-128, 127, -5, 127), bytes(-128, -128, 127, 0)}},
        {"uint 16 into 10-bit uint", VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_A2B10G10R10_UINT_PACK32,
         {halves(2000, 1023, 5, 5), halves(0, 1024, 700, 2)},
         {packed(1023, 1023, 5, 3), packed(0, 1023, 700, 2)}},
        {"depth", VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT,
         {Texel{0x00, 0x00, 0x40, 0x3F}, Texel{0x00, 0x00, 0x80, 0x3E}},
         {Texel{0x00, 0x00, 0x40, 0x3F}, Texel{0x00, 0x00, 0x80, 0x3E}}},
    };
    // Source (1, 1) 6 x 3 of an 8 x 4 source into (5, 2).
    constexpr uint32_t kSrcW = 8;
    constexpr uint32_t kSrcH = 4;
    constexpr uint32_t kSx = 1;
    constexpr uint32_t kSy = 1;
    constexpr uint32_t kDx = 5;
    constexpr uint32_t kDy = 2;
    constexpr uint32_t kW = 6;
    constexpr uint32_t kH = 3;
    Cases all;
    for (const auto& c : cases) {
        all.names.push_back(c.name);
        SCOPED_TRACE(c.name);
        Core::Format slots[Core::TRANSFER_COLOR_SLOTS] = {};
        slots[0] = c.target;
        Core::ShaderGenerator::BlitImage generator(slots, c.source, false, 1, 0);
        Draw d = Target(generator, c.target, static_cast<uint32_t>(c.out[0].size()));
        d.initial = Stripes(size_t{kWidth} * kHeight * d.texelBytes, 0x33, 5);
        if (IsDepth(c.target)) {
            HalfDepths(d);
        }
        d.sourceFormat = c.source;
        d.sourceWidth = kSrcW;
        d.sourceHeight = kSrcH;
        for (uint32_t i = 0; i < kSrcW * kSrcH; ++i) {
            const Texel& t = c.in[(i + i / kSrcW) % 2];
            d.source.insert(d.source.end(), t.begin(), t.end());
        }
        Corners(d, kDx, kDy, kW, kH, kSx, kSy);
        for (auto& corner : d.texcoords) {
            // Normalised for the reference's sampler.
            corner[0] /= static_cast<float>(kSrcW);
            corner[1] /= static_cast<float>(kSrcH);
        }
        std::vector<uint8_t> expected = Covered(d, kDx, kDy, kW, kH, [&](uint32_t x, uint32_t y, uint8_t* out) {
            const uint32_t i = (kSy + y) * kSrcW + kSx + x;
            const Texel& t = c.out[(i + i / kSrcW) % 2];
            memcpy(out, t.data(), t.size());
        });
        all.Add(std::move(d), std::move(expected));
    }
    ExpectImages(all);
}

// Blits from a volume: each destination slice is one draw whose depth
// coordinate is the middle of the source slices it covers, as the blit
// gives it (texel units, normalised here for the reference's sampler).
// Four slices into two: nearest takes the slice below that place, linear
// the average of the two slices beside it (values chosen so the average
// is exact).
TEST(LavapipePrograms, VolumeBlitsTakeTheirSlicesDepth)
{
    constexpr uint32_t kW = 8;
    constexpr uint32_t kH = 4;
    constexpr uint32_t kSrcD = 4;
    constexpr uint32_t kDstD = 2;
    Cases all;
    for (const VkFilter filter : {VK_FILTER_NEAREST, VK_FILTER_LINEAR}) {
        for (uint32_t slice = 0; slice < kDstD; ++slice) {
            all.names.push_back(std::string(filter == VK_FILTER_NEAREST ? "nearest" : "linear") + ", slice " +
                            std::to_string(slice));
            SCOPED_TRACE(all.names.back());
            Core::Format slots[Core::TRANSFER_COLOR_SLOTS] = {};
            slots[0] = VK_FORMAT_R8G8B8A8_UNORM;
            Core::ShaderGenerator::BlitImage generator(slots, VK_FORMAT_R8G8B8A8_UNORM, true, 1, 0);
            Draw d = Target(generator, VK_FORMAT_R8G8B8A8_UNORM, 4, kW, kH);
            d.initial.assign(size_t{kW} * kH * 4, 0x77);
            d.sourceFormat = VK_FORMAT_R8G8B8A8_UNORM;
            d.sourceWidth = kW;
            d.sourceHeight = kH;
            d.sourceDepth = kSrcD;
            d.filter = filter;
            d.source = BytesOf(size_t{kW} * kH * kSrcD * 4, [](size_t i) { return (i * 13 + i / 32 * 7) % 64 * 4; });
            Corners(d, 0, 0, kW, kH, 0, 0);
            d.texcoordComponents = 3;
            const float z = (static_cast<float>(slice) + 0.5F) * static_cast<float>(kSrcD) / kDstD;
            for (auto& corner : d.texcoords) {
                corner[0] /= static_cast<float>(kW);
                corner[1] /= static_cast<float>(kH);
                corner[2] = z / static_cast<float>(kSrcD);
            }
            std::vector<uint8_t> expected(d.initial.size());
            const auto below = static_cast<uint32_t>(z);
            for (size_t i = 0; i < expected.size(); ++i) {
                const size_t plane = size_t{kW} * kH * 4;
                if (filter == VK_FILTER_NEAREST) {
                    expected[i] = d.source[below * plane + i];
                } else {
                    // Half way between the centres of slices z - 1 and z.
                    const uint32_t sum = d.source[(below - 1) * plane + i] + d.source[below * plane + i];
                    expected[i] = static_cast<uint8_t>(sum / 2);
                }
            }
            all.Add(std::move(d), std::move(expected));
        }
    }
    ExpectImages(all);
}

// Bytes of a texel pattern whose every value survives a trip through its
// format: bytes below 0x80 (one snorm or sRGB encoding each), or for
// floats and depths small exact values.
std::vector<uint8_t> Pattern(size_t texels, uint32_t texelBytes, bool floats, bool depth, uint32_t seed)
{
    std::vector<uint8_t> out(texels * texelBytes);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>((i * 7 + i / 5 + seed * 13 + 1) & 0x7F);
    }
    if (floats || depth) {
        for (size_t i = 0; i < out.size() / 4; ++i) {
            const float v = depth ? static_cast<float>((i * 37 + seed) % 1025) / 1024.0F
                                  : static_cast<float>((i * 37 + seed) % 193) * 0.25F - 24.0F;
            memcpy(&out[i * 4], &v, 4);
        }
    }
    return out;
}

// A multisampled source's texel (x, y) of layer l at sample s: FillSamples
// keeps the samples of a texel together, layer after layer.
const uint8_t* SampleOf(const Draw& d, uint32_t x, uint32_t y, uint32_t s, uint32_t texelBytes, uint32_t l = 0)
{
    return &d.source[(((size_t{l} * d.sourceHeight + y) * d.sourceWidth + x) * d.sourceSamples + s) * texelBytes];
}

// The readbacks of multisampled, layered and multiview passes: each sample
// of a 4x target takes the same sample of its 4x view (a float or an
// integer attachment, and depth), or every sample the texel of a
// single-sampled view; each layer of an arrayed target (drawn per
// instance) and each view of a multiview pass its own layer of the view,
// sample by sample where both are multisampled.
TEST(LavapipePrograms, ReadbacksFillEverySampleLayerAndView)
{
    constexpr uint32_t kSamples = 4;
    const struct {
        const char* name;
        VkFormat format;
        uint32_t texelBytes;
        bool floats;
        VkFormat sampleTexels;  // the texel buffer that fills a multisampled view
    } formats[] = {
        {"unorm", VK_FORMAT_R8G8B8A8_UNORM, 4, false, VK_FORMAT_R8G8B8A8_UNORM},
        {"uint", VK_FORMAT_R8G8B8A8_UINT, 4, false, VK_FORMAT_R8G8B8A8_UINT},
        {"sint", VK_FORMAT_R16G16_SINT, 4, false, VK_FORMAT_R16G16_SINT},
        {"depth", VK_FORMAT_D32_SFLOAT, 4, true, VK_FORMAT_R32_SFLOAT},
    };
    enum class Shape { kPlain, kLayered, kMultiview };
    // A single-sampled target from a single-sampled view, every sample of
    // a 4x target from the same sample of a 4x view, or every sample of a
    // 4x target from the texel of a single-sampled view.
    enum class Samples { kOne, kPerSample, kFromSingle };
    const struct {
        const char* name;
        Shape shape;
        Samples samples;
    } shapes[] = {{"every sample of a 4x view", Shape::kPlain, Samples::kPerSample},
                  {"a single-sampled view into 4 samples", Shape::kPlain, Samples::kFromSingle},
                  {"three layers, one per instance", Shape::kLayered, Samples::kOne},
                  {"two views", Shape::kMultiview, Samples::kOne},
                  {"every sample of three 4x layers, one per instance", Shape::kLayered, Samples::kPerSample},
                  {"every sample of two 4x views", Shape::kMultiview, Samples::kPerSample},
                  {"three single-sampled layers into 4 samples, one per instance", Shape::kLayered,
                   Samples::kFromSingle},
                  {"two single-sampled views into 4 samples", Shape::kMultiview, Samples::kFromSingle}};
    Cases all;
    for (const auto& fc : formats) {
        const bool depth = IsDepth(fc.format);
        for (const auto& shape : shapes) {
            for (const bool frame : {true, false}) {
                // A frame shader has no vertex stage to pass the instance's
                // layer on.
                if (frame && shape.shape == Shape::kLayered) {
                    continue;
                }
                all.names.push_back(std::string(fc.name) + ", " + shape.name + (frame ? ", frame shader" : ", binning"));
                SCOPED_TRACE(all.names.back());
                ReadbackSlot slot(fc.format);
                slot.extra.resolveMask = 0;
                const bool perSample = shape.samples == Samples::kPerSample;
                const bool multisampled = shape.samples != Samples::kOne;
                slot.extra.msFromSingleSample = shape.samples == Samples::kFromSingle;
                const uint32_t layers =
                    shape.shape == Shape::kLayered ? 3 : shape.shape == Shape::kMultiview ? 2 : 1;
                if (shape.shape == Shape::kLayered) {
                    slot.extra.layerCount = layers;
                }
                if (shape.shape == Shape::kMultiview) {
                    slot.extra.viewMask = 3;
                }
                Core::ShaderGenerator::Readback generator(slot.slots, multisampled ? kSamples : 1, slot.mask, frame,
                                                          &slot.extra);
                Draw d = Target(generator, fc.format, fc.texelBytes);
                d.targetSamples = multisampled ? kSamples : 1;
                d.targetLayers = layers;
                d.multiview = shape.shape == Shape::kMultiview;
                const size_t plane = size_t{kWidth} * kHeight;
                d.initial = multisampled ? std::vector<uint8_t>(plane * fc.texelBytes, 0)
                                         : Pattern(plane * layers, fc.texelBytes, fc.floats, depth, 3);
                d.sourceFormat = fc.format;
                d.sourceWidth = kWidth;
                d.sourceHeight = kHeight;
                d.sourceLayers = layers;
                if (perSample) {
                    d.sourceSamples = kSamples;
                    d.sampleTexels = fc.sampleTexels;
                    d.sampleQualifier = Qualifier(fc.format);
                }
                d.source = Pattern(plane * layers * d.sourceSamples, fc.texelBytes, fc.floats, depth, 7);
                Corners(d, 0, 0, kWidth, kHeight, 0, 0);
                // Layer by layer, sample by sample, row by row.
                std::vector<uint8_t> expected;
                for (uint32_t l = 0; l < layers; ++l) {
                    for (uint32_t s = 0; s < d.targetSamples; ++s) {
                        for (uint32_t y = 0; y < kHeight; ++y) {
                            for (uint32_t x = 0; x < kWidth; ++x) {
                                const uint8_t* texel =
                                    perSample
                                        ? SampleOf(d, x, y, s, fc.texelBytes, l)
                                        : &d.source[((l * plane) + size_t{y} * kWidth + x) * fc.texelBytes];
                                expected.insert(expected.end(), texel, texel + fc.texelBytes);
                            }
                        }
                    }
                }
                all.Add(std::move(d), std::move(expected));
            }
        }
    }
    ExpectImages(all);
}

// Copies between 4x images: every sample of the destination rectangle
// takes the same sample of the source rectangle, for every class and for
// depth; the samples outside keep their (cleared) value.
TEST(LavapipePrograms, MultisampledImageCopiesCopyEverySample)
{
    constexpr uint32_t kSamples = 4;
    const struct {
        const char* name;
        VkFormat format;
        uint32_t texelBytes;
        bool floats;
        VkFormat sampleTexels;
    } formats[] = {
        {"unorm", VK_FORMAT_R8G8B8A8_UNORM, 4, false, VK_FORMAT_R8G8B8A8_UNORM},
        {"uint", VK_FORMAT_R8G8B8A8_UINT, 4, false, VK_FORMAT_R8G8B8A8_UINT},
        {"sint", VK_FORMAT_R16G16_SINT, 4, false, VK_FORMAT_R16G16_SINT},
        {"float", VK_FORMAT_R32_SFLOAT, 4, true, VK_FORMAT_R32_SFLOAT},
        {"depth", VK_FORMAT_D32_SFLOAT, 4, true, VK_FORMAT_R32_SFLOAT},
    };
    Cases all;
    for (const auto& fc : formats) {
        for (const bool whole : {false, true}) {
            all.names.push_back(std::string(fc.name) + (whole ? ", whole surface (frame shader)" : ", sub-rectangle"));
            SCOPED_TRACE(all.names.back());
            Core::ShaderGenerator::CopyImage generator(fc.format, fc.format, whole, kSamples);
            Draw d = Target(generator, fc.format, fc.texelBytes);
            d.targetSamples = kSamples;
            d.initial.assign(size_t{kWidth} * kHeight * fc.texelBytes, 0);
            d.sourceFormat = fc.format;
            d.sourceWidth = kWidth;
            d.sourceHeight = kHeight;
            d.sourceSamples = kSamples;
            d.sampleTexels = fc.sampleTexels;
            d.sampleQualifier = Qualifier(fc.format);
            d.source = Pattern(size_t{kWidth} * kHeight * kSamples, fc.texelBytes, fc.floats, IsDepth(fc.format), 5);
            const uint32_t sx = whole ? 0 : 2;
            const uint32_t sy = whole ? 0 : 1;
            const uint32_t dx = whole ? 0 : 8;
            const uint32_t dy = whole ? 0 : 3;
            const uint32_t w = whole ? kWidth : 7;
            const uint32_t h = whole ? kHeight : 4;
            Corners(d, dx, dy, w, h, sx, sy);
            std::vector<uint8_t> expected(size_t{kWidth} * kHeight * kSamples * fc.texelBytes, 0);
            for (uint32_t s = 0; s < kSamples; ++s) {
                for (uint32_t y = 0; y < h; ++y) {
                    for (uint32_t x = 0; x < w; ++x) {
                        const uint8_t* texel = SampleOf(d, sx + x, sy + y, s, fc.texelBytes);
                        memcpy(&expected[((size_t{s} * kHeight + dy + y) * kWidth + dx + x) * fc.texelBytes], texel,
                               fc.texelBytes);
                    }
                }
            }
            all.Add(std::move(d), std::move(expected));
        }
    }
    ExpectImages(all);
}

// The YUV programs, with a plain RGBA8 texture of the converted colours
// standing for the image read through its Y'CbCr sampler (the conversion
// is the sampler's, which lavapipe has not): the pre-frame load takes
// each texel at its own position; the conversion copy maps the
// destination rectangle's normalised coordinate (the pre-frame stage's,
// here passed by a vertex stage of the harness) into the source window its
// constants give.
TEST(LavapipePrograms, YuvProgramsReadTheirWindow)
{
    Cases all;
    const auto source = [](Draw& d) {
        d.sourceFormat = VK_FORMAT_R8G8B8A8_UNORM;
        d.sourceWidth = kSourceWidth;
        d.sourceHeight = kSourceHeight;
        d.source = Pattern(size_t{kSourceWidth} * kSourceHeight, 4, false, false, 11);
    };
    {
        all.names.push_back("YUV pre-frame load");
        const Core::Format slots[Core::TRANSFER_COLOR_SLOTS] = {VK_FORMAT_R8G8B8A8_UNORM};
        Core::ShaderGenerator::YuvReadback generator(slots, 1, nullptr);
        Draw d = Target(generator, VK_FORMAT_R8G8B8A8_UNORM, 4, kSourceWidth, kSourceHeight);
        d.initial = Pattern(size_t{kSourceWidth} * kSourceHeight, 4, false, false, 12);
        source(d);
        Corners(d, 0, 0, kSourceWidth, kSourceHeight, 0, 0);
        // Copied before the draw moves into the cases.
        std::vector<uint8_t> expected = d.source;
        all.Add(std::move(d), std::move(expected));
    }
    {
        all.names.push_back("YUV conversion copy of a window");
        Core::ShaderGenerator::ConvertYuvImage generator(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, nullptr);
        Draw d = Target(generator, VK_FORMAT_R8G8B8A8_UNORM, 4);
        d.vertex = "#version 320 es\nlayout(location = 0) in vec4 position;\nlayout(location = 1) in vec2 corner;\n"
                   "layout(location = 0) out vec2 texcoord;\nvoid main()\n{\n   texcoord = corner;\n"
                   "   gl_Position = position;\n}\n";
        d.initial = Pattern(size_t{kWidth} * kHeight, 4, false, false, 13);
        source(d);
        // Source (3, 2), 9 x 5, into the destination at (4, 1), with the
        // window the copy's constants give.
        constexpr uint32_t kSx = 3, kSy = 2, kW = 9, kH = 5, kDx = 4, kDy = 1;
        const float window[4] = {static_cast<float>(kSx) / kSourceWidth, static_cast<float>(kSy) / kSourceHeight,
                                 static_cast<float>(kW) / kSourceWidth, static_cast<float>(kH) / kSourceHeight};
        d.pushConstants.resize(4);
        memcpy(d.pushConstants.data(), window, sizeof window);
        Corners(d, kDx, kDy, kW, kH, 0, 0);
        for (uint32_t corner = 0; corner < 4; ++corner) {
            d.texcoords[corner][0] = (corner & 1) != 0 ? 1.0F : 0.0F;
            d.texcoords[corner][1] = (corner >> 1) != 0 ? 1.0F : 0.0F;
        }
        std::vector<uint8_t> expected = Covered(d, kDx, kDy, kW, kH, [&](uint32_t x, uint32_t y, uint8_t* out) {
            memcpy(out, &d.source[((kSy + y) * kSourceWidth + kSx + x) * 4], 4);
        });
        all.Add(std::move(d), std::move(expected));
    }
    ExpectImages(all);
}

// Attachment clears of every layer of an arrayed target (one instance per
// layer), of every view of a multiview pass and of every sample of a 4x
// target: each covered texel of each layer and sample takes the clear
// value; the rest keeps its value (a 4x target's, cleared to zero).
TEST(LavapipePrograms, AttachmentClearsReachEveryLayerViewAndSample)
{
    const struct {
        const char* name;
        uint32_t layers;
        bool multiview;
        uint32_t samples;
    } shapes[] = {{"three layers", 3, false, 1}, {"two views", 2, true, 1}, {"4 samples", 1, false, 4}};
    Cases all;
    const uint8_t texel[4] = {7, 200, 0, 255};
    for (const auto& shape : shapes) {
        all.names.push_back(shape.name);
        SCOPED_TRACE(shape.name);
        Core::Format slots[Core::TRANSFER_COLOR_SLOTS] = {};
        slots[0] = VK_FORMAT_R8G8B8A8_UINT;
        const bool layered = shape.layers > 1 && !shape.multiview;
        Core::ShaderGenerator::ClearAttachment generator(slots, 1, 0, shape.multiview ? 3U : 0U,
                                                         layered ? shape.layers : 1U, false);
        Draw d = Target(generator, VK_FORMAT_R8G8B8A8_UINT, 4);
        d.targetLayers = shape.layers;
        d.multiview = shape.multiview;
        d.targetSamples = shape.samples;
        const size_t plane = size_t{kWidth} * kHeight * 4;
        d.initial.assign(plane * shape.layers, 0);
        if (shape.samples == 1) {
            for (size_t i = 0; i < d.initial.size(); ++i) {
                d.initial[i] = static_cast<uint8_t>(0x5A ^ (i * 3));
            }
        }
        d.pushConstants.assign(Core::TRANSFER_COLOR_SLOTS * 4, 0);
        std::copy(std::begin(texel), std::end(texel), d.pushConstants.begin());
        Corners(d, 5, 1, 7, 6, 0, 0);
        std::vector<uint8_t> expected;
        for (uint32_t l = 0; l < shape.layers; ++l) {
            for (uint32_t s = 0; s < shape.samples; ++s) {
                std::vector<uint8_t> one(d.initial.begin() + static_cast<std::ptrdiff_t>(l * plane),
                                         d.initial.begin() + static_cast<std::ptrdiff_t>((l + 1) * plane));
                for (uint32_t y = 1; y < 7; ++y) {
                    for (uint32_t x = 5; x < 12; ++x) {
                        memcpy(&one[(y * kWidth + x) * 4], texel, 4);
                    }
                }
                expected.insert(expected.end(), one.begin(), one.end());
            }
        }
        all.Add(std::move(d), std::move(expected));
    }
    ExpectImages(all);
}

// What the child process prints (the messages of its test failures) is
// out before it ends: the child leaves by _exit, which would drop what its
// buffered output still holds.
TEST(LavapipePrograms, TheChildProcessOutputReachesTheLog)
{
    TestSupport::ReferenceWork work;
    work.open = [] { return std::string(); };
    work.run = [](size_t i) {
        printf("reference child item %zu\n", i);
        return std::vector<uint8_t>{static_cast<uint8_t>(i)};
    };
    work.close = [] {};
    testing::internal::CaptureStdout();
    std::string why;
    const std::vector<std::vector<uint8_t>> answers = TestSupport::RunInReferenceProcess(work, 2, "child", why);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(answers.size(), 2U) << why;
    EXPECT_EQ(answers[1], std::vector<uint8_t>{1});
    EXPECT_NE(printed.find("reference child item 0\nreference child item 1\n"), std::string::npos) << printed;
}

}  // namespace LavapipeProgramsTest
