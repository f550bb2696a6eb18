// Subpass shading as an application reaches it through the loader: the
// extension and its feature and properties offered, the work-group query,
// a pipeline whose stage is the subpass-shading stage made against the
// second subpass of a local group, and the command recorded inside that
// subpass.  On the device the frame shader hangs off the frame buffers the
// render job runs: their pre-frame draw names the stored draw call, whose
// pipeline state turns the frame compute stage on.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/glsl_words.h"
#include "umd/vulkan/api/tests/kernel_queue_id.h"
#include "umd/vulkan/api/tests/pass_device.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/dcd.h"
#include "umd/desc/fbd.h"
#include "umd/desc/jdh.h"
#include "umd/desc/pso.h"
#include "umd/desc/stage_desc.h"
#include "umd/vulkan/common/vulkan_qorvix.h"

namespace {
// Its own namespace: the loader tests are compiled in batches.
namespace subpass_shading_loader {

constexpr uint32_t kExtent = 64;
constexpr uint64_t kWaitNs = 20ull * 1000 * 1000 * 1000;

const uint8_t* Bytes(uint64_t address)
{
    return reinterpret_cast<const uint8_t*>(address);
}

// The frame buffer a ring link names, in the window of the one holding it.
uint64_t LinkTarget(uint64_t holder, uint64_t link)
{
    const uint64_t low = DescLayout::GetBits(&link, DescLayout::FbdPointer::AddressBits::offset,
                                             DescLayout::FbdPointer::AddressBits::width)
                         << DescLayout::FbdPointer::ADDRESS_SHIFT;
    return Kmd::InWindowOf(holder, low);
}

// A field of the state image, whose bit 0 is the state's base bit.
template <typename F>
uint64_t InPso(const uint8_t* image, unsigned base)
{
    return DescLayout::GetBits(image, base - DescLayout::Pso::STATE_BASE_BIT + F::offset, F::width);
}

std::vector<uint32_t> FrameShader(uint32_t width)
{
    const std::string glsl = "#version 450\nlayout(local_size_x = " + std::to_string(width) +
                             ", local_size_y = " + std::to_string(width) +
                             ") in;\nlayout(set = 0, binding = 0) buffer Out { uint words[]; } o;\n"
                             "void main()\n{\n    o.words[gl_LocalInvocationIndex] = 1u;\n}\n";
    return GlslWords(glsl.c_str(), GLSLANG_STAGE_COMPUTE);
}

class SubpassShadingLoaderTest : public PassDevice {
protected:
    void SetUp() override
    {
        m_extraExtensions = {VK_QORVIX_SUBPASS_SHADING_EXTENSION_NAME};
        PassDevice::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                                   VK_SHADER_STAGE_SUBPASS_SHADING_BIT_QORVIX, nullptr};
        const VkDescriptorSetLayoutCreateInfo set{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1,
                                                  &binding};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateDescriptorSetLayout)(m_device, &set, nullptr, &m_setLayout), VK_SUCCESS);
        const VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1,
                                                &m_setLayout, 0, nullptr};
        ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layout, nullptr, &m_layout), VK_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(MakeGroupPass());
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            (void)KREL_LOADER_FN(vkDeviceWaitIdle)(m_device);
            for (VkPipeline pipeline : m_pipelines) {
                KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
            }
            for (VkShaderModule module : m_modules) {
                KREL_LOADER_FN(vkDestroyShaderModule)(m_device, module, nullptr);
            }
            KREL_LOADER_FN(vkDestroyDescriptorSetLayout)(m_device, m_setLayout, nullptr);
        }
        PassDevice::TearDown();
    }

    // Subpass 0 writes attachment 0; subpass 1, the subpass-shading
    // subpass, reads it from the tile and writes attachment 1: one group.
    void MakeGroupPass()
    {
        MakeInputChainPass({kExtent, kExtent}, m_renderPass, m_framebuffer,
                           VK_PIPELINE_BIND_POINT_SUBPASS_SHADING_QORVIX);
    }

    // A subpass-shading pipeline of the frame shader `width` x `width`
    // wide; `chain` is what its create info chains (null: nothing).
    VkResult MakePipeline(uint32_t width, const void* chain, VkPipeline& pipeline)
    {
        const std::vector<uint32_t> words = FrameShader(width);
        EXPECT_FALSE(words.empty());
        const VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                                  words.size() * sizeof(uint32_t), words.data()};
        VkShaderModule module = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateShaderModule)(m_device, &moduleInfo, nullptr, &module), VK_SUCCESS);
        m_modules.push_back(module);
        VkComputePipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        info.pNext = chain;
        info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        info.stage.stage = VK_SHADER_STAGE_SUBPASS_SHADING_BIT_QORVIX;
        info.stage.module = module;
        info.stage.pName = "main";
        info.layout = m_layout;
        pipeline = VK_NULL_HANDLE;
        const VkResult result =
            KREL_LOADER_FN(vkCreateComputePipelines)(m_device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
        if (pipeline != VK_NULL_HANDLE) {
            m_pipelines.push_back(pipeline);
        }
        return result;
    }

    VkSubpassShadingPipelineCreateInfoQORVIX Shading(uint32_t subpass) const
    {
        return {VK_STRUCTURE_TYPE_SUBPASS_SHADING_PIPELINE_CREATE_INFO_QORVIX, nullptr, m_renderPass, subpass};
    }

    VkDescriptorSetLayout m_setLayout = VK_NULL_HANDLE;
    VkRenderPass m_renderPass = VK_NULL_HANDLE;
    VkFramebuffer m_framebuffer = VK_NULL_HANDLE;
    std::vector<VkShaderModule> m_modules;
    std::vector<VkPipeline> m_pipelines;
};

TEST_F(SubpassShadingLoaderTest, TheExtensionItsFeatureAndItsWorkGroupAreOffered)
{
    uint32_t count = 0;
    auto enumerate = InstanceFn<PFN_vkEnumerateDeviceExtensionProperties>("vkEnumerateDeviceExtensionProperties");
    ASSERT_EQ(enumerate(m_gpu, nullptr, &count, nullptr), VK_SUCCESS);
    std::vector<VkExtensionProperties> offered(count);
    ASSERT_EQ(enumerate(m_gpu, nullptr, &count, offered.data()), VK_SUCCESS);
    bool found = false;
    for (const VkExtensionProperties& e : offered) {
        if (strcmp(e.extensionName, VK_QORVIX_SUBPASS_SHADING_EXTENSION_NAME) == 0) {
            found = true;
            EXPECT_EQ(e.specVersion, uint32_t{VK_QORVIX_SUBPASS_SHADING_SPEC_VERSION});
        }
    }
    EXPECT_TRUE(found);

    VkPhysicalDeviceSubpassShadingFeaturesQORVIX feature{};
    feature.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBPASS_SHADING_FEATURES_QORVIX;
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &feature, {}};
    InstanceFn<PFN_vkGetPhysicalDeviceFeatures2>("vkGetPhysicalDeviceFeatures2")(m_gpu, &features);
    EXPECT_EQ(feature.subpassShading, VK_TRUE);

    VkPhysicalDeviceSubpassShadingPropertiesQORVIX shading{};
    shading.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBPASS_SHADING_PROPERTIES_QORVIX;
    VkPhysicalDeviceProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    properties.pNext = &shading;
    InstanceFn<PFN_vkGetPhysicalDeviceProperties2>("vkGetPhysicalDeviceProperties2")(m_gpu, &properties);
    EXPECT_EQ(shading.maxSubpassShadingWorkgroupSizeAspectRatio, 1u);

    auto query = Fn<PFN_vkGetDeviceSubpassShadingMaxWorkgroupSizeQORVIX>(
        "vkGetDeviceSubpassShadingMaxWorkgroupSizeQORVIX");
    ASSERT_NE(query, nullptr);
    VkExtent2D size{};
    EXPECT_EQ(query(m_device, m_renderPass, &size), VK_SUCCESS);
    EXPECT_EQ(size.width, 16u);
    EXPECT_EQ(size.height, 16u);
}

// The stage needs the structure that names its render pass; without it, or
// without the render pass, no pipeline is made.
TEST_F(SubpassShadingLoaderTest, APipelineNeedsTheSubpassItShades)
{
    const VkSubpassShadingPipelineCreateInfoQORVIX shading = Shading(1);
    VkSubpassShadingPipelineCreateInfoQORVIX noPass = shading;
    noPass.renderPass = VK_NULL_HANDLE;
    const struct Case {
        const char* name;
        const void* chain;
        VkResult result;
    } cases[] = {
        {"the structure", &shading, VK_SUCCESS},
        {"no structure", nullptr, VK_ERROR_OUT_OF_HOST_MEMORY},
        {"no render pass", &noPass, VK_ERROR_OUT_OF_HOST_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkPipeline pipeline = VK_NULL_HANDLE;
        EXPECT_EQ(MakePipeline(16, c.chain, pipeline), c.result);
        EXPECT_EQ(pipeline != VK_NULL_HANDLE, c.result == VK_SUCCESS);
    }
}

// Recorded in the subpass-shading subpass, the command's stored draw call
// becomes the pre-frame shader of the frame buffers the device runs, and
// its state image carries the frame compute stage of the pipeline: the
// work-group size code is 0 for 8 wide and 1 for any other width.
TEST_F(SubpassShadingLoaderTest, TheFrameShaderReachesTheFrameBuffersTheDeviceRuns)
{
    const VkSubpassShadingPipelineCreateInfoQORVIX shading = Shading(1);
    for (const uint32_t width : {8u, 16u}) {
        SCOPED_TRACE(width);
        VkPipeline pipeline = VK_NULL_HANDLE;
        ASSERT_EQ(MakePipeline(width, &shading, pipeline), VK_SUCCESS);
        VkCommandBuffer cb = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
        VkClearValue clears[2] = {};
        const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, m_renderPass,
                                          m_framebuffer, {{0, 0}, {kExtent, kExtent}}, 2, clears};
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        KREL_LOADER_FN(vkCmdNextSubpass)(cb, VK_SUBPASS_CONTENTS_INLINE);
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_SUBPASS_SHADING_QORVIX, pipeline);
        auto subpassShading = Fn<PFN_vkCmdSubpassShadingQORVIX>("vkCmdSubpassShadingQORVIX");
        ASSERT_NE(subpassShading, nullptr);
        subpassShading(cb);
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
        ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
        const std::vector<KmdModelJob> jobs = RunJobs(cb, kWaitNs);
        // Every frame buffer a render job runs: the one it names and the
        // ring of group members linked from it.
        std::vector<uint64_t> frames;
        for (const KmdModelJob& job : jobs) {
            if (job.type != GPU_JDH_JOB_TYPE_RENDER) {
                continue;
            }
            for (uint64_t fbd = job.value; fbd != 0 && frames.size() < 16;) {
                frames.push_back(fbd);
                const uint64_t next =
                    LinkTarget(fbd, DescLayout::Load<DescLayout::Fbd::NextFbdPointer>(Bytes(fbd)));
                fbd = next == job.value ? 0 : next;
            }
        }
        ASSERT_FALSE(frames.empty());
        bool shaded = false;
        for (const uint64_t fbd : frames) {
            if (DescLayout::Load<DescLayout::Fbd::PreFrame>(Bytes(fbd)) != GPU_FBD_PRE_FRAME_SHADER) {
                continue;
            }
            shaded = true;
            const uint64_t dcd =
                Kmd::InWindowOf(fbd, DescLayout::Load<DescLayout::Fbd::FrameShaderDcdPtr>(Bytes(fbd)));
            ASSERT_NE(dcd, 0u);
            const uint64_t pso = Kmd::InWindowOf(dcd, DescLayout::Load<DescLayout::Dcd::PsoPtr>(Bytes(dcd)));
            ASSERT_NE(pso, 0u);
            const uint8_t* image = Bytes(pso);
            EXPECT_EQ(InPso<DescLayout::Pso::FcsEnable>(image, DescLayout::Pso::STATE_BASE_BIT), 1u);
            constexpr unsigned fcsd = DescLayout::Fcsd::STATE_BASE_BIT;
            EXPECT_EQ(InPso<DescLayout::Fcsd::FcsOn>(image, fcsd), 1u);
            EXPECT_EQ(InPso<DescLayout::Fcsd::FcsWorkGroupSize>(image, fcsd), width == 8 ? 0u : 1u);
            EXPECT_NE(InPso<DescLayout::Fcsd::Pc>(image, fcsd), 0u) << "the frame shader's code";
        }
        EXPECT_TRUE(shaded) << "no frame buffer runs the frame shader";
        IdleAndDestroy();
    }
}

}  // namespace subpass_shading_loader
}  // namespace
