// The geometry stage's output limit, through the system loader with the
// validation layer on, on the emulated device: the device reports the
// components its binning and rendering programs can read, a geometry
// shader with that many components of outputs is created without a word
// from the layer, and one with a component more is refused by the device
// (the layer names the limit).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/empty_pass.h"
#include "umd/vulkan/api/tests/glsl_words.h"
#include "umd/vulkan/api/tests/pass_pipeline_info.h"
#include "umd/vulkan/api/tests/validated_loader.h"

namespace geometry_output_limit {

constexpr VkExtent2D kExtent = {64, 32};
constexpr uint32_t kOutputComponents = 64;

const char* const kVertex = "#version 450\n"
                            "void main() { gl_Position = vec4(0.0); }\n";
const char* const kFragment = "#version 450\n"
                              "void main() {}\n";

// A pass-through geometry stage writing `vectors` four-component outputs
// and `scalars` one-component outputs, each at a location of its own.
std::string Geometry(uint32_t vectors, uint32_t scalars)
{
    std::ostringstream s;
    s << "#version 450\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n";
    uint32_t location = 0;
    for (uint32_t i = 0; i < vectors; ++i) {
        s << "layout(location = " << location++ << ") out vec4 v" << i << ";\n";
    }
    for (uint32_t i = 0; i < scalars; ++i) {
        s << "layout(location = " << location++ << ") out float f" << i << ";\n";
    }
    s << "void main() {\n    for (int k = 0; k < 3; ++k) {\n        gl_Position = gl_in[k].gl_Position;\n";
    for (uint32_t i = 0; i < vectors; ++i) {
        s << "        v" << i << " = vec4(" << i << ".0);\n";
    }
    for (uint32_t i = 0; i < scalars; ++i) {
        s << "        f" << i << " = " << i << ".0;\n";
    }
    s << "        EmitVertex();\n    }\n    EndPrimitive();\n}\n";
    return s.str();
}

class GeometryOutputLimitTest : public ValidatedLoader::Fixture {
protected:
    void SetUp() override
    {
        m_features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        m_features.features.geometryShader = VK_TRUE;
        ASSERT_NO_FATAL_FAILURE(SetUpDevice({}, &m_features));
        ASSERT_NO_FATAL_FAILURE(CreateEmptyPass(m_device, Fn<PFN_vkCreateRenderPass>("vkCreateRenderPass"),
                                                Fn<PFN_vkCreateFramebuffer>("vkCreateFramebuffer"), kExtent, 1,
                                                m_pass));
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        ASSERT_EQ(Fn<PFN_vkCreatePipelineLayout>("vkCreatePipelineLayout")(m_device, &layoutInfo, nullptr,
                                                                           &m_layout),
                  VK_SUCCESS);
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            for (VkShaderModule m : m_modules) {
                Fn<PFN_vkDestroyShaderModule>("vkDestroyShaderModule")(m_device, m, nullptr);
            }
            Fn<PFN_vkDestroyFramebuffer>("vkDestroyFramebuffer")(m_device, m_pass.framebuffer, nullptr);
            Fn<PFN_vkDestroyRenderPass>("vkDestroyRenderPass")(m_device, m_pass.pass, nullptr);
        }
        ValidatedLoader::Fixture::TearDown();
    }

    VkShaderModule Module(const std::string& glsl, glslang_stage_t stage)
    {
        const std::vector<uint32_t> words = GlslWords(glsl.c_str(), stage);
        EXPECT_FALSE(words.empty());
        const VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                            words.size() * 4, words.data()};
        VkShaderModule module = VK_NULL_HANDLE;
        EXPECT_EQ(Fn<PFN_vkCreateShaderModule>("vkCreateShaderModule")(m_device, &info, nullptr, &module),
                  VK_SUCCESS);
        m_modules.push_back(module);
        return module;
    }

    // The result of creating the pipeline of the vertex, geometry and
    // fragment stages; a created pipeline is destroyed again.
    VkResult Create(uint32_t vectors, uint32_t scalars)
    {
        PassPipelineInfo create(kExtent);
        create.Stages(Module(kVertex, GLSLANG_STAGE_VERTEX), Module(kFragment, GLSLANG_STAGE_FRAGMENT));
        VkPipelineShaderStageCreateInfo stages[3] = {create.stages[0], create.stages[0], create.stages[1]};
        stages[1].stage = VK_SHADER_STAGE_GEOMETRY_BIT;
        stages[1].module = Module(Geometry(vectors, scalars), GLSLANG_STAGE_GEOMETRY);
        create.info.stageCount = 3;
        create.info.pStages = stages;
        create.info.layout = m_layout;
        create.info.renderPass = m_pass.pass;
        VkPipeline pipeline = VK_NULL_HANDLE;
        const VkResult result = Fn<PFN_vkCreateGraphicsPipelines>("vkCreateGraphicsPipelines")(
            m_device, VK_NULL_HANDLE, 1, &create.info, nullptr, &pipeline);
        if (pipeline != VK_NULL_HANDLE) {
            Fn<PFN_vkDestroyPipeline>("vkDestroyPipeline")(m_device, pipeline, nullptr);
        }
        return result;
    }

    VkPhysicalDeviceFeatures2 m_features{};
    EmptyPass m_pass;
    std::vector<VkShaderModule> m_modules;
};

// The layer counts the per-vertex built-ins the stage declares among its
// output components (glslang's gl_PerVertex: the position, the point size
// and one clip and one cull distance), so the largest shader within the
// limit holds 57 components of user outputs.  The device reads each output
// and the position through a vertex-input slot of its own; sixteen slots
// hold that shader and none is left for one more output.
TEST_F(GeometryOutputLimitTest, TheReportedComponentsAreCreatedAndOneMoreIsRefused)
{
    VkPhysicalDeviceProperties properties{};
    Get<PFN_vkGetPhysicalDeviceProperties>(m_instance, "vkGetPhysicalDeviceProperties")(m_gpu, &properties);
    EXPECT_EQ(properties.limits.maxGeometryOutputComponents, kOutputComponents);
    EXPECT_EQ(properties.limits.maxGeometryTotalOutputComponents, 1024u);

    struct Case {
        const char* name;
        uint32_t vectors;
        uint32_t scalars;
        bool created;
    };
    const Case cases[] = {
        {"at the limit", 14, 1, true},
        {"one component past it", 14, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_reports.errors = 0;
        m_reports.first.clear();
        const VkResult result = Create(c.vectors, c.scalars);
        if (c.created) {
            EXPECT_EQ(result, VK_SUCCESS);
            EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
        } else {
            EXPECT_NE(result, VK_SUCCESS);
            EXPECT_GT(m_reports.errors, 0);
            EXPECT_NE(m_reports.first.find("maxGeometryOutputComponents"), std::string::npos) << m_reports.first;
        }
    }
}

}  // namespace geometry_output_limit
