// A vertex, geometry and fragment pipeline made from SPIR-V through the
// system loader, with the validation layer watching, draws a triangle list
// directly and indirectly in one render pass on the emulated device: the
// fence signals, no queue faults, and the device ran the geometry compute
// passes with their patch jobs and the post-binning job, whose patched
// vertex-count and dimension words it wrote.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "empty_pass.h"
#include "glsl_words.h"
#include "kernel_queue_id.h"
#include "loader_device.h"
#include "pass_pipeline_info.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/bjd.h"
#include "umd/desc/desc_field.h"
#include "umd/desc/jdh.h"

namespace {

// Reads the single vec4 that OneVec4Input declares and passes it on, so the geometry stage sees
// the vertex buffer's values unchanged.
const char* const kGsDrawVertex = "#version 450\n"
                            "layout(location = 0) in vec4 position;\n"
                            "void main() { gl_Position = position; }\n";
// Each input triangle gives back one strip of three vertices, exactly the declared maximum. The
// output at location 0 pairs with the fragment stage's input there.
const char* const kGsDrawGeometry = "#version 450\n"
                              "layout(triangles) in;\n"
                              "layout(triangle_strip, max_vertices = 3) out;\n"
                              "layout(location = 0) out vec4 tint;\n"
                              "void main() { for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position;"
                              " tint = vec4(float(i)); EmitVertex(); } EndPrimitive(); }\n";
// The pass has no colour attachment: the tint is only read.
const char* const kGsDrawFragment = "#version 450\n"
                                    "layout(location = 0) in vec4 tint;\n"
                                    "void main() {}\n";

// Twenty seconds in nanoseconds. The ULL on the first factor keeps the whole product in 64 bits:
// 20,000,000,000 does not fit in 32.
constexpr uint64_t kGsDrawFenceWaitNs = 20ULL * 1000 * 1000 * 1000;

// Keeps the handles as members, so that TearDown can release whatever exists when a fatal
// assertion ends the test early. ThreeStagePipeline has to run before anything is recorded, since
// it fills both the pass and the pipeline.
class GeometryDrawLoaderTest : public LoaderDevice {
protected:
    // Runs before gtest calls SetUp, so the settings are in place by then. The features are passed
    // by pointer, to a member that lives as long as the fixture.
    GeometryDrawLoaderTest()
    {
        m_validation = true;
        m_features.geometryShader = VK_TRUE;
        m_enabledFeatures = &m_features;
    }

    // Each handle is checked because set-up may have stopped at any step.
    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            // The pool goes first: destroying it frees the command buffer, which refers to the
            // pipeline, framebuffer and pass destroyed below.
            if (m_pool != VK_NULL_HANDLE) {
                KREL_LOADER_FN(vkDestroyCommandPool)(m_device, m_pool, nullptr);
            }
            if (m_pipeline != VK_NULL_HANDLE) {
                KREL_LOADER_FN(vkDestroyPipeline)(m_device, m_pipeline, nullptr);
            }
            for (VkShaderModule m : m_modules) {
                KREL_LOADER_FN(vkDestroyShaderModule)(m_device, m, nullptr);
            }
            if (m_layout != VK_NULL_HANDLE) {
                KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, m_layout, nullptr);
            }
            if (m_pass.framebuffer != VK_NULL_HANDLE) {
                KREL_LOADER_FN(vkDestroyFramebuffer)(m_device, m_pass.framebuffer, nullptr);
            }
            if (m_pass.pass != VK_NULL_HANDLE) {
                KREL_LOADER_FN(vkDestroyRenderPass)(m_device, m_pass.pass, nullptr);
            }
        }
        // The device's children are gone by now. The messages are read only after the base has
        // torn down, so that one raised during the teardown fails the test too.
        LoaderDevice::TearDown();
        for (const std::string& message : m_validationMessages) {
            ADD_FAILURE() << "validation: " << message;
        }
    }

    // Fatal assertions only leave this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void ThreeStagePipeline()
    {
        ASSERT_NO_FATAL_FAILURE(CreateEmptyPass({64, 32}, 1, m_pass));
        // No sets and no push constants, as none of the three shaders declares a resource.
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layoutInfo, nullptr, &m_layout), VK_SUCCESS);
        PassPipelineInfo create({64, 32});
        create.OneVec4Input();
        create.Stages(Module(kGsDrawVertex, GLSLANG_STAGE_VERTEX), Module(kGsDrawFragment, GLSLANG_STAGE_FRAGMENT));
        // The geometry slot starts as a copy of the vertex stage, which supplies the structure
        // type and entry point; only its stage bit and module are then replaced. The array is
        // local, but it need only last until the create call returns.
        VkPipelineShaderStageCreateInfo stages[3] = {create.stages[0], create.stages[0], create.stages[1]};
        stages[1].stage = VK_SHADER_STAGE_GEOMETRY_BIT;
        stages[1].module = Module(kGsDrawGeometry, GLSLANG_STAGE_GEOMETRY);
        // Has to agree with the layout(triangles) input of the geometry shader.
        create.inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        create.info.stageCount = 3;
        create.info.pStages = stages;
        create.info.layout = m_layout;
        create.info.renderPass = m_pass.pass;
        ASSERT_EQ(KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &create.info, nullptr,
                                                            &m_pipeline),
                  VK_SUCCESS);
    }

    // Compiles the source and records the module for TearDown. It returns a value, so it can only
    // use EXPECT: after a failed compile it still goes on to create a module. The size is passed
    // in bytes, four to a word.
    VkShaderModule Module(const char* glsl, glslang_stage_t stage)
    {
        const std::vector<uint32_t> words = GlslWords(glsl, stage);
        EXPECT_FALSE(words.empty());
        const VkShaderModule module = ShaderModule(words.data(), words.size() * 4, nullptr);
        m_modules.push_back(module);
        return module;
    }

    VkPhysicalDeviceFeatures m_features{};
    EmptyPass m_pass;
    VkPipelineLayout m_layout = VK_NULL_HANDLE;
    VkPipeline m_pipeline = VK_NULL_HANDLE;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    std::vector<VkShaderModule> m_modules;
};

TEST_F(GeometryDrawLoaderTest, DirectAndIndirectDrawsRunTheirComputePassesAndPatches)
{
    ASSERT_NO_FATAL_FAILURE(ThreeStagePipeline());
    VkBuffer vertices = VK_NULL_HANDLE;
    VkDeviceMemory vertexMemory = VK_NULL_HANDLE;
    // Six vec4 positions of 16 bytes, 96 in all, enough for the direct draw's six vertices. They
    // are never written, as the test checks jobs and not pixels.
    ASSERT_NO_FATAL_FAILURE(BoundHostBuffer(6 * 16, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, vertices, vertexMemory));
    // One indirect record: 3 vertices, 2 instances.
    VkBuffer args = VK_NULL_HANDLE;
    VkDeviceMemory argsMemory = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BoundHostBuffer(16, VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT, args, argsMemory));
    void* mapped = nullptr;
    ASSERT_EQ(KREL_LOADER_FN(vkMapMemory)(m_device, argsMemory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
    // The last two words are the first vertex and the first instance.
    const uint32_t record[4] = {3, 2, 0, 0};
    std::memcpy(mapped, record, sizeof(record));
    KREL_LOADER_FN(vkUnmapMemory)(m_device, argsMemory);

    const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &poolInfo, nullptr, &m_pool), VK_SUCCESS);
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    const VkRenderPassBeginInfo begin = m_pass.Begin();
    KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline);
    const VkDeviceSize offset = 0;
    KREL_LOADER_FN(vkCmdBindVertexBuffers)(cb, 0, 1, &vertices, &offset);
    // Six vertices of a triangle list make two triangles, but still one draw and so one set of
    // compute passes.
    KREL_LOADER_FN(vkCmdDraw)(cb, 6, 1, 0, 0);
    KREL_LOADER_FN(vkCmdDrawIndirect)(cb, args, 0, 1, 16);
    KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    // Cleared right before the submit, so that earlier work does not enter the counts below.
    KmdModelResetLog();
    ASSERT_EQ(SubmitAndWait(cb, Fence(), kGsDrawFenceWaitNs), VK_SUCCESS);
    const uint32_t queue = KernelQueueId(m_queues[0]);
    EXPECT_EQ(KmdModelQueueCpFault(queue), 0u);

    std::vector<KmdModelJob> jobs(1024);
    // The vector is first sized as room for the log, then cut to the number of jobs reported.
    jobs.resize(KmdModelQueueJobs(queue, jobs.data(), jobs.size()));
    size_t compute = 0;
    size_t patches = 0;
    size_t geometryPatches = 0;
    size_t postBinning = 0;
    // The tests are independent of each other, so one job may enter several counts.
    for (const KmdModelJob& job : jobs) {
        if (job.type == GPU_JDH_JOB_TYPE_COMPUTE) {
            ++compute;
        }
        if (job.fcpCommand == 1) {
            ++patches;
        }
        // Type 5 is also what geometry_emulation_test.cpp reads back from the job EmitGsPatchJob
        // emits.
        if (job.fcpProgram == 5) {
            ++geometryPatches;
        }
        // The job type is checked first, because only a binning job's memory may be read as a
        // binning descriptor. The read goes through the job's address, so it has to come before
        // TearDown destroys the pool.
        if (job.type == GPU_JDH_JOB_TYPE_BINNING &&
            DescLayout::Load<DescLayout::Bjd::ProcessingPass>(reinterpret_cast<const void*>(job.address)) ==
                GPU_BJD_PASS_GEOMETRY_POST) {
            ++postBinning;
        }
    }
    // Two draws: CS2, CS3 and CS4 each; one geometry patch each; the
    // dimension patches of CS2 and CS4 at least, and the indirect record's
    // instance count; one post-binning job each.
    EXPECT_EQ(compute, 6u);
    EXPECT_EQ(geometryPatches, 2u);
    // Two dimension patches for each of two draws, plus one instance count: 2 x 2 + 1 = 5. It is a
    // lower bound because a pass adds a patch for each patched uniform it reads.
    EXPECT_GE(patches, 5u);
    EXPECT_EQ(postBinning, 2u);

    // These belong to the test and not to the fixture. The fence wait above has ended the device's
    // use of them.
    KREL_LOADER_FN(vkDestroyBuffer)(m_device, vertices, nullptr);
    KREL_LOADER_FN(vkFreeMemory)(m_device, vertexMemory, nullptr);
    KREL_LOADER_FN(vkDestroyBuffer)(m_device, args, nullptr);
    KREL_LOADER_FN(vkFreeMemory)(m_device, argsMemory, nullptr);
}

}  // namespace
