// A draw whose fragment shader discards and reads one perspective and one
// flat varying into two colour targets (RGBA8 and RGBA32F) beside a depth
// attachment, through the system loader with the validation layer on: the
// state image the binning job names carries the fragment stage's
// descriptor, its depth-stencil fields and one normal attribute per
// varying, and the emulated device follows the job to the fragment
// program's code and to the interpolation set-up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/glsl_words.h"
#include "umd/vulkan/api/tests/pass_device.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/bjd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/fsd.h"
#include "umd/desc/isd.h"
#include "umd/desc/jdh.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"

namespace FragmentStageLoader {

constexpr uint64_t kFragmentFenceWaitNs = 20'000'000'000ULL;
constexpr uint32_t kExtent = 32;

const char* const kVertex =
    "#version 450\n"
    "layout(location = 0) in vec4 position;\n"
    "layout(location = 0) out vec4 tint;\n"
    "layout(location = 1) flat out uint id;\n"
    "void main() { tint = position; id = uint(gl_VertexIndex); gl_Position = position; }\n";
const char* const kFragment =
    "#version 450\n"
    "layout(location = 0) in vec4 tint;\n"
    "layout(location = 1) flat in uint id;\n"
    "layout(location = 0) out vec4 near;\n"
    "layout(location = 1) out vec4 wide;\n"
    "void main() {\n"
    "    if (id == 7u) discard;\n"
    "    near = tint;\n"
    "    wide = vec4(float(id));\n"
    "}\n";

const uint8_t* Bytes(uint64_t address)
{
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

uint64_t Widen(uint64_t holder, uint64_t low)
{
    return (holder & ~0xFFFFFFFFULL) | low;
}

// A field of the descriptor at bit `base` of the state image.
template <typename F>
uint64_t FieldAt(uint64_t pso, unsigned base)
{
    return DescLayout::GetBits(Bytes(pso), base + F::offset, F::width);
}

class FragmentStageLoaderTest : public PassDevice {
protected:
    void SetUp() override
    {
        m_validation = true;
        PassDevice::SetUp();
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(m_device, m_vertices, nullptr);
            Fn<PFN_vkFreeMemory>("vkFreeMemory")(m_device, m_vertexMemory, nullptr);
        }
        PassDevice::TearDown();
    }

    // A depth format the device renders to.
    VkFormat DepthFormat()
    {
        const auto properties =
            InstanceFn<PFN_vkGetPhysicalDeviceFormatProperties>("vkGetPhysicalDeviceFormatProperties");
        for (VkFormat format : {VK_FORMAT_D32_SFLOAT, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D16_UNORM}) {
            VkFormatProperties p{};
            properties(m_gpu, format, &p);
            if ((p.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) != 0) {
                return format;
            }
        }
        return VK_FORMAT_UNDEFINED;
    }

    // Two colour targets, RGBA8 then RGBA32F, and a depth attachment in one
    // subpass, with a framebuffer over them.
    void MakeTwoTargetPass(VkFormat depth)
    {
        const VkFormat colours[2] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32G32B32A32_SFLOAT};
        std::vector<VkImageView> views;
        for (VkFormat format : colours) {
            views.push_back(AttachmentView(format, {kExtent, kExtent}, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                           VK_IMAGE_ASPECT_COLOR_BIT));
        }
        views.push_back(AttachmentView(depth, {kExtent, kExtent}, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                       VK_IMAGE_ASPECT_DEPTH_BIT));
        for (VkImageView view : views) {
            ASSERT_NE(view, VK_NULL_HANDLE);
        }
        VkAttachmentDescription descriptions[3] = {};
        for (uint32_t i = 0; i < 3; ++i) {
            VkAttachmentDescription& d = descriptions[i];
            d.format = i < 2 ? colours[i] : depth;
            d.samples = VK_SAMPLE_COUNT_1_BIT;
            d.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            d.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            d.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            d.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
            d.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            d.finalLayout = i < 2 ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                                  : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        }
        const VkAttachmentReference targets[2] = {{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL},
                                                  {1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL}};
        const VkAttachmentReference depthTarget{2, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 2;
        subpass.pColorAttachments = targets;
        subpass.pDepthStencilAttachment = &depthTarget;
        VkRenderPassCreateInfo passInfo{};
        passInfo.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        passInfo.attachmentCount = 3;
        passInfo.pAttachments = descriptions;
        passInfo.subpassCount = 1;
        passInfo.pSubpasses = &subpass;
        ASSERT_NO_FATAL_FAILURE(MakePass(passInfo, views, {kExtent, kExtent}, m_pass, m_framebuffer));
    }

    // Both targets written, depth tested LESS and written, one vec4 input.
    void MakeTwoTargetPipeline()
    {
        PassPipelineInfo create({kExtent, kExtent});
        create.OneVec4Input();
        // The stand-in compiler's code is the stage's SPIR-V module.
        m_fragmentCodeBytes = GlslWords(kFragment, GLSLANG_STAGE_FRAGMENT).size() * 4;
        create.Stages(GlslModule(kVertex, GLSLANG_STAGE_VERTEX), GlslModule(kFragment, GLSLANG_STAGE_FRAGMENT));
        VkPipelineDepthStencilStateCreateInfo depthStencil{};
        depthStencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
        depthStencil.depthTestEnable = VK_TRUE;
        depthStencil.depthWriteEnable = VK_TRUE;
        depthStencil.depthCompareOp = VK_COMPARE_OP_LESS;
        VkPipelineColorBlendAttachmentState attachments[2] = {};
        for (VkPipelineColorBlendAttachmentState& a : attachments) {
            a.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                               VK_COLOR_COMPONENT_A_BIT;
        }
        VkPipelineColorBlendStateCreateInfo blend{};
        blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        blend.attachmentCount = 2;
        blend.pAttachments = attachments;
        create.info.pDepthStencilState = &depthStencil;
        create.info.pColorBlendState = &blend;
        m_pipeline = MakePipeline(create, m_pass);
        ASSERT_NE(m_pipeline, VK_NULL_HANDLE);
    }

    VkRenderPass m_pass = VK_NULL_HANDLE;
    VkFramebuffer m_framebuffer = VK_NULL_HANDLE;
    VkPipeline m_pipeline = VK_NULL_HANDLE;
    VkBuffer m_vertices = VK_NULL_HANDLE;
    VkDeviceMemory m_vertexMemory = VK_NULL_HANDLE;
    // The stand-in compiler's code is the stage's SPIR-V module.
    uint64_t m_fragmentCodeBytes = 0;
};

TEST_F(FragmentStageLoaderTest, ADiscardingTwoTargetDrawCarriesTheFragmentStagesDescriptors)
{
    const VkFormat depth = DepthFormat();
    ASSERT_NE(depth, VK_FORMAT_UNDEFINED);
    ASSERT_NO_FATAL_FAILURE(MakeTwoTargetPass(depth));
    ASSERT_NO_FATAL_FAILURE(MakeTwoTargetPipeline());
    ASSERT_NO_FATAL_FAILURE(BoundHostBuffer(3 * 16, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, m_vertices, m_vertexMemory));

    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    VkClearValue clears[3] = {};
    clears[2].depthStencil = {1.0f, 0};
    const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
                                      nullptr,
                                      m_pass,
                                      m_framebuffer,
                                      {{0, 0}, {kExtent, kExtent}},
                                      3,
                                      clears};
    Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline);
    const VkDeviceSize offset = 0;
    Fn<PFN_vkCmdBindVertexBuffers>("vkCmdBindVertexBuffers")(cb, 0, 1, &m_vertices, &offset);
    Fn<PFN_vkCmdDraw>("vkCmdDraw")(cb, 3, 1, 0, 0);
    Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(cb);
    ASSERT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);
    const std::vector<KmdModelJob> jobs = RunJobs(cb, kFragmentFenceWaitNs);
    const KmdModelJob* draw = LastVertexDraw(jobs);
    ASSERT_NE(draw, nullptr) << "the draw's binning job";
    const uint64_t pso = FollowedAddress(*draw, Kmd::CP_POINTER_PSO);
    ASSERT_NE(pso, 0u);
    namespace P = DescLayout::Pso;
    constexpr unsigned FSD = P::Fsd::offset;
    constexpr unsigned DSD = P::Dsd::offset;
    constexpr unsigned RSD = P::Rsd::offset;
    constexpr unsigned ISD = P::Isd::offset;

    // The fragment stage's descriptor: on, its output size for an RGBA8 and
    // an RGBA32F target (2 + 4), both targets written, and its code placed
    // where the device read it.
    EXPECT_EQ(FieldAt<DescLayout::Fsd::FsOn>(pso, FSD), 1u);
    EXPECT_EQ(FieldAt<DescLayout::Fsd::OutputSize>(pso, FSD), 6u);
    EXPECT_EQ(FieldAt<DescLayout::Fsd::RtMask>(pso, FSD), 0b11u);
    EXPECT_EQ(FieldAt<DescLayout::Fsd::SimdMode>(pso, FSD), 0u);
    EXPECT_EQ(FieldAt<DescLayout::Fsd::LodHelpPixelModeEnable>(pso, FSD), 0u);
    // Instruction blocks of 32 bytes, none past the stage's limit of 256.
    const uint64_t blocks = (m_fragmentCodeBytes + 31) / 32;
    EXPECT_EQ(FieldAt<DescLayout::Fsd::IbCount>(pso, FSD), blocks < 256 ? blocks : 0u);
    const uint64_t pc = Widen(pso, FieldAt<DescLayout::Fsd::Pc>(pso, FSD));
    uint32_t firstWord = 0;
    std::memcpy(&firstWord, Bytes(pc), sizeof(firstWord));
    EXPECT_EQ(firstWord, 0x07230203u) << "the stand-in compiler's code is the stage's SPIR-V module";
    EXPECT_EQ(FollowedAddress(*draw, Kmd::CP_POINTER_FRAGMENT_PROGRAM), pc);
    // The depth-stencil descriptor: the same output size, pixel kill for the
    // discard, and normal attributes in use.
    EXPECT_EQ(FieldAt<DescLayout::Dsd::FsOutputSize>(pso, DSD), 6u);
    EXPECT_EQ(FieldAt<DescLayout::Dsd::PixelKillEnable>(pso, DSD), 1u);
    EXPECT_EQ(FieldAt<DescLayout::Dsd::NormalAttrEnable>(pso, DSD), 1u);
    EXPECT_EQ(FieldAt<DescLayout::Dsd::PrefetchAttrEnable>(pso, DSD), 0u);

    // The interpolation set-up: W first in the PEB for the perspective
    // varying, then one normal attribute per varying, never merged (their
    // locations differ).
    EXPECT_EQ(FollowedAddress(*draw, Kmd::CP_POINTER_INTERPOLATION), pso + ISD / 8);
    EXPECT_EQ(FieldAt<DescLayout::Isd::NumNormalAttr>(pso, ISD), 2u);
    EXPECT_EQ(FieldAt<DescLayout::Isd::NumPrefetchAttr>(pso, ISD), 0u);
    EXPECT_EQ(FieldAt<DescLayout::Isd::WInPeb>(pso, ISD), 1u);
    EXPECT_EQ(FieldAt<DescLayout::Isd::PointCoordInPeb>(pso, ISD), 0u);
    const uint64_t peb = FieldAt<DescLayout::Isd::NumPebComp>(pso, ISD);
    EXPECT_EQ(FieldAt<DescLayout::Rsd::NumPebComp>(pso, RSD), peb);
    // The vertex stage writes tint at components 0-3 and id at 4 of its
    // output record, behind the position: eight components reach the PEB.
    EXPECT_EQ(peb, 8u + 1u);
    struct Nad {
        const char* name;
        uint64_t size;    // components
        uint64_t mode;    // perspective 2, flat 0
        uint64_t index;   // the output's component after the W slot
    } const nads[2] = {{"tint", 4, 2, 1}, {"id", 1, 0, 5}};
    // The elements follow the shader's registers: find each by its size.
    uint64_t sizes[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
        const unsigned nad = DescLayout::Isd::NadArray::offset + i * DescLayout::Isd::NadArray::stride;
        sizes[i] = FieldAt<DescLayout::Nad::ElementSize>(pso, ISD + nad) + 1;
    }
    EXPECT_NE(sizes[0], sizes[1]);
    for (const Nad& expected : nads) {
        SCOPED_TRACE(expected.name);
        const uint32_t i = sizes[0] == expected.size ? 0 : 1;
        const unsigned nad = ISD + DescLayout::Isd::NadArray::offset + i * DescLayout::Isd::NadArray::stride;
        EXPECT_EQ(FieldAt<DescLayout::Nad::ElementSize>(pso, nad) + 1, expected.size);
        EXPECT_EQ(FieldAt<DescLayout::Nad::AttrIndex>(pso, nad), expected.index);
        EXPECT_EQ(FieldAt<DescLayout::Nad::InterpolationMode>(pso, nad), expected.mode);
        EXPECT_EQ(FieldAt<DescLayout::Nad::InterpolationLocation>(pso, nad), 0u);
        EXPECT_EQ(FieldAt<DescLayout::Nad::InsertRcpW>(pso, nad), 0u);
    }
    // The rasteriser interpolates tint's group of four output components
    // with perspective and holds id's flat; the masks are written shifted
    // by one.
    EXPECT_EQ(FieldAt<DescLayout::Rsd::RvsPerspAttrMask>(pso, RSD), 0b01u << 1);
    EXPECT_EQ(FieldAt<DescLayout::Rsd::RvsFlatAttrMask>(pso, RSD), 0b10u << 1);
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
}

}  // namespace FragmentStageLoader
