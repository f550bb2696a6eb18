/*
 * Draws one rectangle into every layer of an array image with Vulkan multiview and returns the
 * layers' bytes. The calling process first compiles each draw's two texts to SPIR-V; the rest is
 * handed to RunInReferenceProcess as open, run and close callbacks. For each draw the run callback
 * calls DrawViews, which uploads the initial texels, draws, and copies the image back into the
 * buffer they came from. The callbacks share the Lavapipe object and the compiled modules by
 * reference, so both must outlive the call.
 */
#include "umd/utils/testsupport/lavapipe_views.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include "umd/utils/testsupport/lavapipe_host.h"
#include "umd/utils/testsupport/reference_process.h"
#include "umd/utils/testsupport/spirv_tools.h"

namespace TestSupport {

namespace {

// glslang's mapping of a GL text to Vulkan (see the header).
constexpr char kGlToVulkan[] = "-R --aml --amb --glsl-version 310es";

// One draw's SPIR-V words per stage. DrawViews is reached only when both vectors hold something.
struct Modules {
    std::vector<uint32_t> vertex;
    std::vector<uint32_t> fragment;
};

// Returns an empty vector when the format cannot be rendered or when a module or the pipeline is
// refused. `d.initial` must hold all views tightly packed, because its size is both the upload's
// length and the answer's: 16 x 8 texels of 4 bytes in 2 views make 1024 bytes.
std::vector<uint8_t> DrawViews(Lavapipe& lvp, const ViewsDraw& d, const Modules& m)
{
    const VkDevice dev = lvp.m_device;
    if (!lvp.Renders(d.format)) {
        ADD_FAILURE() << "lavapipe renders no target of format " << d.format;
        return {};
    }
    // Owns what is made below, so the early returns need no clean-up of their own. The device must
    // still be open when it goes out of scope.
    LavapipeObjects objects(lvp);
    LavapipePipeline shape;
    shape.vertex = objects.Module(m.vertex.data(), m.vertex.size() * sizeof(uint32_t));
    shape.fragment = objects.Module(m.fragment.data(), m.fragment.size() * sizeof(uint32_t));
    if (shape.vertex == VK_NULL_HANDLE || shape.fragment == VK_NULL_HANDLE) {
        return {};
    }
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = d.format;
    ii.extent = {d.width, d.height, 1};
    ii.mipLevels = 1;
    // One layer per view: the multiview pass writes view v into layer v.
    ii.arrayLayers = d.views;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    // The transfer uses serve the upload of the initial texels and the copy back after the pass.
    ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    const VkImage image = objects.Image(ii);
    const VkImageView view = objects.View({VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                                           nullptr,
                                           0,
                                           image,
                                           VK_IMAGE_VIEW_TYPE_2D_ARRAY,
                                           d.format,
                                           {},
                                           {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, d.views}});
    // The default uniform block (a buffer of at least one vector when the
    // texts have none).
    std::vector<uint8_t> uniforms = d.uniforms;
    // Vulkan allows no buffer of size zero. The added bytes are zero, and a block longer than 16
    // bytes keeps its size.
    uniforms.resize(std::max<size_t>(uniforms.size(), 16));
    const VkBuffer block = objects.Buffer(uniforms, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    // Set also fills `setLayout`, which the pipeline layout below needs, so this call comes first.
    const VkDescriptorSet set = objects.Set(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
                                            VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, setLayout);
    const VkDescriptorBufferInfo blockInfo{block, 0, VK_WHOLE_SIZE};
    const VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 0, 0, 1,
                                     VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &blockInfo, nullptr};
    lvp.Fn<PFN_vkUpdateDescriptorSets>("vkUpdateDescriptorSets")(dev, 1, &write, 0, nullptr);
    shape.layout = objects.Layout({setLayout}, 0, 0);
    // LOAD keeps the initial texels wherever the rectangle does not cover them. The final layout
    // is the one the copy back expects, so no barrier for it is recorded after the pass. The view
    // mask has one bit per view: 2 views give (1 << 2) - 1 = 3.
    shape.pass = OneAttachmentPass(objects, d.format, 1, false, VK_ATTACHMENT_LOAD_OP_LOAD,
                                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                   (1U << d.views) - 1U);
    const VkFramebuffer framebuffer = objects.Framebuffer(shape.pass, view, d.width, d.height);
    // The rectangle's corners, in clip space, as a strip.
    float corners[4][4] = {};
    // Bit 0 of c picks the x edge and bit 1 the y edge, which is the order a strip needs. With the
    // rectangle 0, 0, 16, 8 on a 16 x 8 target, corner 3 becomes 16 * 2 / 16 - 1 = 1 and 8 * 2 / 8
    // - 1 = 1. z stays 0.
    for (uint32_t c = 0; c < 4; ++c) {
        corners[c][0] = d.rect[(c & 1) != 0 ? 2 : 0] * 2.0F / static_cast<float>(d.width) - 1.0F;
        corners[c][1] = d.rect[(c >> 1) != 0 ? 3 : 1] * 2.0F / static_cast<float>(d.height) - 1.0F;
        corners[c][3] = 1.0F;
    }
    std::vector<uint8_t> cornerBytes(sizeof corners);
    memcpy(cornerBytes.data(), corners, sizeof corners);
    const VkBuffer vb = objects.Buffer(cornerBytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    void* back = nullptr;
    // The same buffer feeds the upload and receives the result, so the draw overwrites the initial
    // texels in it. `back` is its mapping and must be read before `objects` is destroyed.
    const VkBuffer backBuffer =
        objects.Buffer(d.initial, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, &back);
    // The stride of 16 is one corner of four floats.
    const VkVertexInputBindingDescription binding{0, 16, VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription attribute{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0};
    const VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO,
                                                     nullptr,
                                                     0,
                                                     1,
                                                     &binding,
                                                     1,
                                                     &attribute};
    // `shape` holds just a pointer, and `input` itself points at `binding` and `attribute`, so
    // these locals must live until Pipeline returns.
    shape.input = &input;
    shape.width = d.width;
    shape.height = d.height;
    const VkPipeline pipeline = objects.Pipeline(shape);
    if (pipeline == VK_NULL_HANDLE) {
        return {};
    }
    const bool ran = lvp.Submit([&](VkCommandBuffer cb) {
        // Zero row length and image height mean tightly packed rows, with the layers following one
        // another in the buffer.
        const VkBufferImageCopy whole{0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, d.views}, {0, 0, 0},
                                      {d.width, d.height, 1}};
        // Coming from UNDEFINED may discard the image's contents, which does no harm as the copy
        // then writes every texel of every layer.
        LayoutBarrier(lvp, cb, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        lvp.Fn<PFN_vkCmdCopyBufferToImage>("vkCmdCopyBufferToImage")(cb, backBuffer, image,
                                                                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &whole);
        LayoutBarrier(lvp, cb, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        const VkRenderPassBeginInfo rbi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, shape.pass, framebuffer,
                                        {{0, 0}, {d.width, d.height}}, 0, nullptr};
        lvp.Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(cb, &rbi, VK_SUBPASS_CONTENTS_INLINE);
        lvp.Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        lvp.Fn<PFN_vkCmdBindDescriptorSets>("vkCmdBindDescriptorSets")(cb, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                                                       shape.layout, 0, 1, &set, 0, nullptr);
        const VkDeviceSize offset = 0;
        lvp.Fn<PFN_vkCmdBindVertexBuffers>("vkCmdBindVertexBuffers")(cb, 0, 1, &vb, &offset);
        // A single draw is enough: the pass's view mask repeats it for each view.
        lvp.Fn<PFN_vkCmdDraw>("vkCmdDraw")(cb, 4, 1, 0, 0);
        lvp.Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(cb);
        lvp.Fn<PFN_vkCmdCopyImageToBuffer>("vkCmdCopyImageToBuffer")(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                                                     backBuffer, 1, &whole);
        // Without this barrier the copied bytes need not be visible through the mapping, even
        // after the wait.
        HostReadBarrier(lvp, cb, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    });
    EXPECT_TRUE(ran);
    const auto* bytes = static_cast<const uint8_t*>(back);
    return std::vector<uint8_t>(bytes, bytes + d.initial.size());
}

}  // namespace

std::vector<std::vector<uint8_t>> DrawViewsOnLavapipe(const std::vector<ViewsDraw>& draws, std::string& why)
{
    // glslang runs here, before the child: its verdict is the test's.
    std::vector<Modules> modules(draws.size());
    // EXPECT rather than ASSERT lets the loop go on, so every refused text is reported in one run.
    for (size_t i = 0; i < draws.size(); ++i) {
        const ToolVerdict vertex = GlslangCompile(draws[i].vertex, "vert", kGlToVulkan, modules[i].vertex);
        const ToolVerdict fragment = GlslangCompile(draws[i].fragment, "frag", kGlToVulkan, modules[i].fragment);
        EXPECT_TRUE(vertex.clean) << vertex.output << draws[i].vertex;
        EXPECT_TRUE(fragment.clean) << fragment.output << draws[i].fragment;
    }
    Lavapipe lvp;
    ReferenceWork work;
    work.open = [&lvp] { return lvp.Open(); };
    work.run = [&](size_t i) {
        // HasFailure covers the whole current test, so one refused text empties the answer of
        // every draw and not just its own.
        if (modules[i].vertex.empty() || modules[i].fragment.empty() || testing::Test::HasFailure()) {
            return std::vector<uint8_t>{};
        }
        return DrawViews(lvp, draws[i], modules[i]);
    };
    work.close = [&lvp] { lvp.Close(); };
    return RunInReferenceProcess(work, draws.size(), "lavapipe", why);
}

}  // namespace TestSupport
