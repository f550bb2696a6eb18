// Tessellation and geometry draws as an application records them, through
// the system loader with the Khronos validation layer on, on the emulated
// device: one render pass of two subpasses holds tessellated draws, geometry
// draws direct, indexed and indirect (a multi-draw of three records and an
// indexed one), and in its second subpass a secondary command buffer with
// tessellation-and-geometry draws direct and indirect, a geometry draw and
// a tessellated draw left for the end of the buffer.  The layer stays
// silent, the fence signals, the command processor does not fault, and the
// device ran every emulation job in the order the draws make them; the
// command buffer reset and recorded again runs the same jobs again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/capturing_emulated_spirv.h"
#include "umd/vulkan/api/tests/empty_pass.h"
#include "umd/vulkan/api/tests/glsl_words.h"
#include "umd/vulkan/api/tests/pass_pipeline_info.h"
#include "platform/kmd/kmd_cp.h"
#include "umd/desc/bjd.h"
#include "umd/desc/fcp.h"
#include "umd/desc/fcp_program.h"
#include "umd/desc/jdh.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/rmu.h"
#include "umd/desc/sbd.h"
#include "umd/vulkan/api/tests/validated_loader.h"

namespace emulated_draw_user {

constexpr uint64_t kFenceNs = 20'000'000'000ULL;

// Every stage hands the colour on at location 0, so that the layer finds
// each interface matched.
const char* const kVertex = "#version 450\n"
                            "layout(location = 0) in vec4 position;\n"
                            "layout(location = 0) out vec4 color;\n"
                            "void main() { gl_Position = position; color = position.zyxw; }\n";
const char* const kControl = "#version 450\n"
                             "layout(vertices = 3) out;\n"
                             "layout(location = 0) in vec4 color[];\n"
                             "layout(location = 0) out vec4 colorOut[];\n"
                             "void main() {\n"
                             "    colorOut[gl_InvocationID] = color[gl_InvocationID];\n"
                             "    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
                             "    gl_TessLevelOuter[0] = 2.0; gl_TessLevelOuter[1] = 2.0;\n"
                             "    gl_TessLevelOuter[2] = 2.0; gl_TessLevelInner[0] = 2.0;\n"
                             "}\n";
const char* const kEvaluation = "#version 450\n"
                                "layout(triangles, equal_spacing, ccw) in;\n"
                                "layout(location = 0) in vec4 color[];\n"
                                "layout(location = 0) out vec4 colorOut;\n"
                                "void main() {\n"
                                "    gl_Position = gl_TessCoord.x * gl_in[0].gl_Position +\n"
                                "                  gl_TessCoord.y * gl_in[1].gl_Position +\n"
                                "                  gl_TessCoord.z * gl_in[2].gl_Position;\n"
                                "    colorOut = color[0];\n"
                                "}\n";
const char* const kGeometry = "#version 450\n"
                              "layout(triangles) in;\n"
                              "layout(triangle_strip, max_vertices = 3) out;\n"
                              "layout(location = 0) in vec4 color[];\n"
                              "layout(location = 0) out vec4 colorOut;\n"
                              "void main() { for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position;"
                              " colorOut = color[i]; EmitVertex(); } EndPrimitive(); }\n";
const char* const kFragment = "#version 450\n"
                              "layout(location = 0) in vec4 color;\n"
                              "void main() {}\n";

// The stages of a pipeline besides vertex and fragment.
// CAPTURE makes the last of them write transform-feedback buffer 0.
enum Stages : uint32_t { TESSELLATION = 1, GEOMETRY = 2, CAPTURE = 4 };

// One letter per job the device ran, for reading the order of a run:
// binning jobs by their processing pass ('0' to '5'), cache flushes by
// their flags ('f' the emulation's 0x3C29, 'c' the compute 0x3E21, 'l' the
// compute one that invalidates L2, 0x3E31), 'C' a compute job, 'G' the
// geometry pass-counter program, 'D' a DMA job; '.' anything else.
char Letter(const KmdModelJob& job)
{
    if (job.type == GPU_JDH_JOB_TYPE_BINNING) {
        const uint64_t pass =
            DescLayout::Load<DescLayout::Bjd::ProcessingPass>(reinterpret_cast<const void*>(job.address));
        return static_cast<char>('0' + pass);
    }
    if (job.type == GPU_JDH_JOB_TYPE_CACHE_FLUSH) {
        switch (job.cacheFlushFlags) {
            case 0x3C29:
                return 'f';
            case 0x3E21:
                return 'c';
            case 0x3E31:
                return 'l';
            default:
                return '.';
        }
    }
    if (job.type == GPU_JDH_JOB_TYPE_COMPUTE) {
        return 'C';
    }
    if (job.fcpProgram == GPU_FCP_TYPE_GEOMETRY_PATCH) {
        return 'G';
    }
    if (job.fcpCommand == GPU_FCP_CMD_DMA) {
        return 'D';
    }
    return '.';
}

// What one run left: the fault word and the letters of its jobs.
struct RunRecord {
    uint32_t fault = 0;
    std::string jobs;
    std::vector<KmdModelJob> list;
};

class EmulatedDrawUserTest : public ValidatedLoader::Fixture {
protected:
    void SetUp() override
    {
        m_features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        m_features.features.tessellationShader = VK_TRUE;
        m_features.features.geometryShader = VK_TRUE;
        m_features.features.multiDrawIndirect = VK_TRUE;
        m_xfbFeatures.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT;
        m_xfbFeatures.transformFeedback = VK_TRUE;
        m_features.pNext = &m_xfbFeatures;
        ASSERT_NO_FATAL_FAILURE(SetUpDevice({"VK_EXT_transform_feedback"}, &m_features));
        const EmptyPassInfo passInfo(2);
        ASSERT_EQ(Fn<PFN_vkCreateRenderPass>("vkCreateRenderPass")(m_device, &passInfo.info, nullptr, &m_pass.pass),
                  VK_SUCCESS);
        const VkFramebufferCreateInfo framebuffer{
            VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, m_pass.pass, 0, nullptr, 64, 32, 1};
        ASSERT_EQ(Fn<PFN_vkCreateFramebuffer>("vkCreateFramebuffer")(m_device, &framebuffer, nullptr,
                                                                     &m_pass.framebuffer),
                  VK_SUCCESS);
        m_pass.extent = {64, 32};
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        ASSERT_EQ(Fn<PFN_vkCreatePipelineLayout>("vkCreatePipelineLayout")(m_device, &layoutInfo, nullptr,
                                                                           &m_layout),
                  VK_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(Pipeline(TESSELLATION, 0, m_tess));
        ASSERT_NO_FATAL_FAILURE(Pipeline(GEOMETRY, 0, m_geometry));
        ASSERT_NO_FATAL_FAILURE(Pipeline(TESSELLATION | GEOMETRY, 1, m_both));
        ASSERT_NO_FATAL_FAILURE(Pipeline(GEOMETRY, 1, m_geometryLater));
        ASSERT_NO_FATAL_FAILURE(Pipeline(TESSELLATION, 1, m_tessLater));

        // 12 vertices, indices 0 to 5 twice, and the indirect records: three
        // of 6 vertices 20 bytes apart, then one indexed record of 6.
        uint8_t* mapped = nullptr;
        ASSERT_NO_FATAL_FAILURE(HostVisibleBuffer(12 * 16, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, m_vertices,
                                                  m_vertexMemory, mapped));
        std::memset(mapped, 0, 12 * 16);
        ASSERT_NO_FATAL_FAILURE(HostVisibleBuffer(12 * 4, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, m_indices,
                                                  m_indexMemory, mapped));
        for (uint32_t i = 0; i < 12; ++i) {
            const uint32_t index = i % 6;
            std::memcpy(mapped + 4 * i, &index, 4);
        }
        ASSERT_NO_FATAL_FAILURE(HostVisibleBuffer(96, VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT, m_args, m_argsMemory,
                                                  mapped));
        std::memset(mapped, 0, 96);
        const uint32_t draw[4] = {6, 1, 0, 0};
        for (uint32_t i = 0; i < 3; ++i) {
            std::memcpy(mapped + 20 * i, draw, sizeof(draw));
        }
        const uint32_t indexed[5] = {6, 1, 0, 0, 0};
        std::memcpy(mapped + kIndexedRecord, indexed, sizeof(indexed));

        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                               VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
        ASSERT_EQ(Fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(m_device, &poolInfo, nullptr, &m_pool),
                  VK_SUCCESS);
        VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                             VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        ASSERT_EQ(Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(m_device, &allocate, &m_primary),
                  VK_SUCCESS);
        allocate.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
        ASSERT_EQ(Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(m_device, &allocate, &m_secondary),
                  VK_SUCCESS);
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            (void)Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            for (VkPipeline p : {m_tess, m_geometry, m_both, m_geometryLater, m_tessLater, m_tessCapture,
                                 m_geometryCapture}) {
                Fn<PFN_vkDestroyPipeline>("vkDestroyPipeline")(m_device, p, nullptr);
            }
            for (VkShaderModule m : m_modules) {
                Fn<PFN_vkDestroyShaderModule>("vkDestroyShaderModule")(m_device, m, nullptr);
            }
            for (VkBuffer b : {m_vertices, m_indices, m_args, m_xfb, m_counter}) {
                Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(m_device, b, nullptr);
            }
            for (VkDeviceMemory m : {m_vertexMemory, m_indexMemory, m_argsMemory, m_xfbMemory, m_counterMemory}) {
                Fn<PFN_vkFreeMemory>("vkFreeMemory")(m_device, m, nullptr);
            }
            Fn<PFN_vkDestroyFramebuffer>("vkDestroyFramebuffer")(m_device, m_pass.framebuffer, nullptr);
            Fn<PFN_vkDestroyRenderPass>("vkDestroyRenderPass")(m_device, m_pass.pass, nullptr);
        }
        ValidatedLoader::Fixture::TearDown();
    }

    VkShaderModule Module(const char* glsl, glslang_stage_t stage)
    {
        const std::vector<uint32_t> words = GlslWords(glsl, stage);
        EXPECT_FALSE(words.empty());
        const VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                            words.size() * 4, words.data()};
        VkShaderModule module = VK_NULL_HANDLE;
        EXPECT_EQ(Fn<PFN_vkCreateShaderModule>("vkCreateShaderModule")(m_device, &info, nullptr, &module),
                  VK_SUCCESS);
        m_modules.push_back(module);
        return module;
    }
    VkShaderModule Module(const uint32_t* code, size_t bytes)
    {
        const VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, bytes, code};
        VkShaderModule module = VK_NULL_HANDLE;
        EXPECT_EQ(Fn<PFN_vkCreateShaderModule>("vkCreateShaderModule")(m_device, &info, nullptr, &module),
                  VK_SUCCESS);
        m_modules.push_back(module);
        return module;
    }

    // A pipeline of the vertex and fragment stages and those `stages` name,
    // in `subpass` of the pass; 3-point patches with tessellation.
    void Pipeline(uint32_t stages, uint32_t subpass, VkPipeline& out)
    {
        PassPipelineInfo create(m_pass.extent);
        create.OneVec4Input();
        create.Stages(Module(kVertex, GLSLANG_STAGE_VERTEX), Module(kFragment, GLSLANG_STAGE_FRAGMENT));
        if ((stages & TESSELLATION) != 0) {
            create.AddStage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, Module(kControl, GLSLANG_STAGE_TESSCONTROL));
            create.AddStage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
                            (stages & (CAPTURE | GEOMETRY)) == CAPTURE
                                ? Module(kCapturingEvaluationSpirv, sizeof(kCapturingEvaluationSpirv))
                                : Module(kEvaluation, GLSLANG_STAGE_TESSEVALUATION));
            create.Patches(3);
        }
        if ((stages & GEOMETRY) != 0) {
            create.AddStage(VK_SHADER_STAGE_GEOMETRY_BIT,
                            (stages & CAPTURE) != 0 ? Module(kCapturingGeometrySpirv, sizeof(kCapturingGeometrySpirv))
                                                    : Module(kGeometry, GLSLANG_STAGE_GEOMETRY));
        }
        create.info.layout = m_layout;
        create.info.renderPass = m_pass.pass;
        create.info.subpass = subpass;
        ASSERT_EQ(Fn<PFN_vkCreateGraphicsPipelines>("vkCreateGraphicsPipelines")(m_device, VK_NULL_HANDLE, 1,
                                                                                &create.info, nullptr, &out),
                  VK_SUCCESS);
    }

    void BindVertices(VkCommandBuffer cb)
    {
        const VkDeviceSize offset = 0;
        Fn<PFN_vkCmdBindVertexBuffers>("vkCmdBindVertexBuffers")(cb, 0, 1, &m_vertices, &offset);
    }

    // The secondary buffer of the second subpass: tessellation and geometry
    // drawn directly (2 patches, 2 instances) and from one indirect record,
    // then a geometry-only draw, and a tessellated draw that waits for the
    // end of the buffer.
    void RecordSecondary()
    {
        const VkCommandBufferInheritanceInfo inheritance{VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO,
                                                         nullptr,
                                                         m_pass.pass,
                                                         1,
                                                         m_pass.framebuffer,
                                                         VK_FALSE,
                                                         0,
                                                         0};
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                             VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT, &inheritance};
        ASSERT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(m_secondary, &begin), VK_SUCCESS);
        Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(m_secondary, VK_PIPELINE_BIND_POINT_GRAPHICS, m_both);
        BindVertices(m_secondary);
        Fn<PFN_vkCmdDraw>("vkCmdDraw")(m_secondary, 6, 2, 0, 0);
        Fn<PFN_vkCmdDrawIndirect>("vkCmdDrawIndirect")(m_secondary, m_args, 0, 1, 16);
        Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(m_secondary, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                                       m_geometryLater);
        Fn<PFN_vkCmdDraw>("vkCmdDraw")(m_secondary, 3, 1, 0, 0);
        Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(m_secondary, VK_PIPELINE_BIND_POINT_GRAPHICS, m_tessLater);
        Fn<PFN_vkCmdDraw>("vkCmdDraw")(m_secondary, 6, 1, 0, 0);
        ASSERT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(m_secondary), VK_SUCCESS);
    }

    // The primary: in the first subpass a tessellated draw (2 patches, 3
    // instances), the geometry draws, then two more tessellated draws left
    // for the subpass end to emit; the second subpass runs the secondary.
    void RecordPrimary()
    {
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        ASSERT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(m_primary, &begin), VK_SUCCESS);
        const VkRenderPassBeginInfo pass = m_pass.Begin();
        Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(m_primary, &pass, VK_SUBPASS_CONTENTS_INLINE);
        auto bind = [this](VkPipeline pipeline) {
            Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(m_primary, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        };
        auto draw = Fn<PFN_vkCmdDraw>("vkCmdDraw");
        bind(m_tess);
        BindVertices(m_primary);
        draw(m_primary, 6, 3, 0, 0);
        bind(m_geometry);
        draw(m_primary, 6, 1, 0, 0);
        Fn<PFN_vkCmdBindIndexBuffer>("vkCmdBindIndexBuffer")(m_primary, m_indices, 0, VK_INDEX_TYPE_UINT32);
        Fn<PFN_vkCmdDrawIndexed>("vkCmdDrawIndexed")(m_primary, 6, 1, 6, 0, 0);
        Fn<PFN_vkCmdDrawIndirect>("vkCmdDrawIndirect")(m_primary, m_args, 0, 3, 20);
        Fn<PFN_vkCmdDrawIndexedIndirect>("vkCmdDrawIndexedIndirect")(m_primary, m_args, kIndexedRecord, 1, 20);
        bind(m_tess);
        draw(m_primary, 3, 1, 0, 0);
        draw(m_primary, 6, 1, 0, 0);
        Fn<PFN_vkCmdNextSubpass>("vkCmdNextSubpass")(m_primary, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
        Fn<PFN_vkCmdExecuteCommands>("vkCmdExecuteCommands")(m_primary, 1, &m_secondary);
        Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(m_primary);
        ASSERT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(m_primary), VK_SUCCESS);
    }

    // Submits the primary, waits for it and reads the jobs it ran.
    RunRecord Submit()
    {
        RunRecord out;
        if (m_fence != VK_NULL_HANDLE) {
            Fn<PFN_vkDestroyFence>("vkDestroyFence")(m_device, m_fence, nullptr);
            m_fence = VK_NULL_HANDLE;
        }
        const size_t before = Jobs().size();
        EXPECT_EQ(SubmitAndWait(m_primary, kFenceNs), VK_SUCCESS);
        out.fault = KmdModelQueueCpFault(QueueId());
        const std::vector<KmdModelJob> jobs = Jobs();
        for (size_t i = before; i < jobs.size(); ++i) {
            out.jobs += Letter(jobs[i]);
            out.list.push_back(jobs[i]);
        }
        return out;
    }

    static constexpr VkDeviceSize kIndexedRecord = 64;

    VkPhysicalDeviceFeatures2 m_features{};
    VkPhysicalDeviceTransformFeedbackFeaturesEXT m_xfbFeatures{};
    EmptyPass m_pass;
    std::vector<VkShaderModule> m_modules;
    VkPipeline m_tess = VK_NULL_HANDLE;
    VkPipeline m_geometry = VK_NULL_HANDLE;
    VkPipeline m_both = VK_NULL_HANDLE;
    VkPipeline m_geometryLater = VK_NULL_HANDLE;
    VkPipeline m_tessLater = VK_NULL_HANDLE;
    VkBuffer m_vertices = VK_NULL_HANDLE;
    VkDeviceMemory m_vertexMemory = VK_NULL_HANDLE;
    VkBuffer m_indices = VK_NULL_HANDLE;
    VkDeviceMemory m_indexMemory = VK_NULL_HANDLE;
    VkBuffer m_args = VK_NULL_HANDLE;
    VkDeviceMemory m_argsMemory = VK_NULL_HANDLE;
    VkPipeline m_tessCapture = VK_NULL_HANDLE;
    VkPipeline m_geometryCapture = VK_NULL_HANDLE;
    VkBuffer m_xfb = VK_NULL_HANDLE;
    VkDeviceMemory m_xfbMemory = VK_NULL_HANDLE;
    VkBuffer m_counter = VK_NULL_HANDLE;
    VkDeviceMemory m_counterMemory = VK_NULL_HANDLE;
    VkCommandBuffer m_primary = VK_NULL_HANDLE;
    VkCommandBuffer m_secondary = VK_NULL_HANDLE;
};

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(EmulatedDrawUserTest, EveryFormOfDrawRunsItsEmulationJobsInOrderAndAgainAfterAReset)
{
    ASSERT_NO_FATAL_FAILURE(RecordSecondary());
    ASSERT_NO_FATAL_FAILURE(RecordPrimary());
    const RunRecord first = Submit();
    EXPECT_EQ(first.fault, 0u);
    SCOPED_TRACE(first.jobs);
    // Nine geometry draws: four direct or indexed, three records of the
    // multi-draw, one indexed record, one record with tessellation; each
    // runs the pass counter, CS2, CS3 and CS4 and its post-binning job.
    EXPECT_EQ(Count(first.jobs, "5"), 9u);
    EXPECT_EQ(Count(first.jobs, "G"), 9u);
    EXPECT_EQ(Count(first.jobs, "C"), 27u);
    // The three tessellated draws of the primary, the two of the secondary
    // that feed a geometry stage and its last draw.
    EXPECT_EQ(Count(first.jobs, "1"), 6u);
    EXPECT_EQ(Count(first.jobs, "2"), 6u);
    EXPECT_EQ(Count(first.jobs, "3"), 6u);
    // A geometry draw: its pre-binning pass (after tessellation passes 1
    // and 2 with their flushes when it has them; a record of a multi-draw
    // then copies its instance count), the flush ending the binning chain,
    // the pass counter and its patches, another flush, the compute passes
    // each with its flush, and at last the post-binning job with the
    // emulation's flush.
    const std::string geometry = "(4D?|1f2f3)cGD+cCcCcCl[^1-5G]*5f[^1-5G]*";
    // A tessellated draw waits for two more or for a flush; a geometry draw
    // emits the first draw's passes before its own, so that the primitives
    // are binned in the order they were drawn; the last two go out at the
    // end of the subpass, pass by pass; the secondary's last one at the end
    // of the secondary.
    const std::regex order("[^1-5G]*1f2f3f[^1-5G]*(" + geometry + "){6}11f22f33f[^1-5G]*(" + geometry +
                           "){3}1f2f3f[^1-5G]*");
    EXPECT_TRUE(std::regex_match(first.jobs, order));

    // Reset and recorded again, the buffers run the same jobs: nothing of
    // the first recording's batches or state is left behind.
    ASSERT_EQ(Fn<PFN_vkResetCommandBuffer>("vkResetCommandBuffer")(m_secondary, 0), VK_SUCCESS);
    ASSERT_EQ(Fn<PFN_vkResetCommandBuffer>("vkResetCommandBuffer")(m_primary, 0), VK_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(RecordSecondary());
    ASSERT_NO_FATAL_FAILURE(RecordPrimary());
    const RunRecord again = Submit();
    EXPECT_EQ(again.fault, 0u);
    EXPECT_EQ(again.jobs, first.jobs);
    EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
    EXPECT_EQ(m_reports.warnings, 0) << m_reports.first;
}

// The internal buffers an emulated draw's passes read, as the device sees
// them: the storage-descriptor tables its shader-binding descriptors name
// (these pipelines bind no storage of their own), largest size per slot.
std::map<uint32_t, uint64_t> InternalBufferSizes(const std::vector<KmdModelJob>& jobs)
{
    std::map<uint32_t, uint64_t> sizes;
    for (const KmdModelJob& job : jobs) {
        for (uint32_t i = 0; i < job.followedCount && i < KMD_MODEL_JOB_POINTERS; ++i) {
            if (job.followed[i].what != Kmd::CP_POINTER_SHADER_BINDINGS) {
                continue;
            }
            const auto* sbd = reinterpret_cast<const uint8_t*>(job.followed[i].address);
            const uint64_t low = DescLayout::Load<DescLayout::Sbd::UsharpAddr>(sbd) << 4;
            if (low == 0) {
                continue;
            }
            const uint64_t count = DescLayout::Load<DescLayout::Sbd::UsharpCount>(sbd) + 1;
            auto* table = reinterpret_cast<GpuUsharp*>((job.followed[i].address & ~0xFFFFFFFFULL) | low);
            for (uint32_t slot = 0; slot < count; ++slot) {
                uint64_t& size = sizes[slot];
                size = std::max<uint64_t>(size, GpuUsharpGetSize(&table[slot]));
            }
        }
    }
    return sizes;
}

// An indirect draw's count is only known on the GPU, but that leaves no
// slot more room than the most demanding one can hold: a slot whose
// elements take no room in a direct draw of the same pipeline gets none in
// an indirect one either (not 128 MiB of the 4 GiB window each), and none
// passes the cap.  The vertex outputs (one vec4 through the interface
// table, 16 bytes a vertex) take slot 0 in both: a direct draw of 6 vertices gives it room
// for all 6, whether they form two 3-point patches or feed a geometry
// stage; an indirect one at least as much.  Tessellated and geometry draws,
// each direct and from one indirect record, through the loader on the
// emulated device.
TEST_F(EmulatedDrawUserTest, IndirectDrawsGiveTheirInternalBuffersNoMoreRoomThanDirectOnes)
{
    constexpr uint64_t kCap = 0x8000000;
    constexpr uint64_t kVertexOutputs = 6 * 16;
    auto record = [&](VkPipeline pipeline, bool indirect) {
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        EXPECT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(m_primary, &begin), VK_SUCCESS);
        const VkRenderPassBeginInfo pass = m_pass.Begin();
        Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(m_primary, &pass, VK_SUBPASS_CONTENTS_INLINE);
        Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(m_primary, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        BindVertices(m_primary);
        if (indirect) {
            Fn<PFN_vkCmdDrawIndirect>("vkCmdDrawIndirect")(m_primary, m_args, 0, 1, 16);
        } else {
            Fn<PFN_vkCmdDraw>("vkCmdDraw")(m_primary, 6, 1, 0, 0);
        }
        Fn<PFN_vkCmdNextSubpass>("vkCmdNextSubpass")(m_primary, VK_SUBPASS_CONTENTS_INLINE);
        Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(m_primary);
        return Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(m_primary);
    };
    for (const auto& [name, pipeline] : {std::pair{"tessellated", m_tess}, std::pair{"geometry", m_geometry}}) {
        SCOPED_TRACE(name);
        std::map<uint32_t, uint64_t> sizes[2];
        for (const bool indirect : {false, true}) {
            SCOPED_TRACE(indirect ? "indirect" : "direct");
            ASSERT_EQ(Fn<PFN_vkResetCommandBuffer>("vkResetCommandBuffer")(m_primary, 0), VK_SUCCESS);
            ASSERT_EQ(record(pipeline, indirect), VK_SUCCESS);
            const RunRecord run = Submit();
            EXPECT_EQ(run.fault, 0u);
            sizes[indirect] = InternalBufferSizes(run.list);
            ASSERT_EQ(sizes[indirect].count(0), 1u) << run.jobs;
        }
        EXPECT_EQ(sizes[0][0], kVertexOutputs);
        EXPECT_GE(sizes[1][0], kVertexOutputs);
        for (const auto& [slot, bytes] : sizes[1]) {
            SCOPED_TRACE(slot);
            EXPECT_LE(bytes, kCap);
            if (sizes[0][slot] == 0) {
                EXPECT_EQ(bytes, 0u);
            }
        }
    }
    EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
    EXPECT_EQ(m_reports.warnings, 0) << m_reports.first;
}

// Under transform feedback, the last stage before the rasteriser captures
// through the table of the program that writes its vertices out: the
// evaluation stage's own table for a tessellated draw (its third pass,
// emitted when the capture ends), the geometry stage's binning program's
// table for a geometry draw (its post-binning job).  Before that job runs
// the device copies the window into the table: the buffer's address where
// the stage's buffer-0 slot lies (first, as the stages read no uniforms)
// and the vertices the window holds (65536 bytes of 16-byte vertices)
// where its capacity slot lies.
TEST_F(EmulatedDrawUserTest, CapturingEvaluationAndGeometryStagesGetTheWindowInTheirTables)
{
    ASSERT_NO_FATAL_FAILURE(Pipeline(TESSELLATION | CAPTURE, 0, m_tessCapture));
    ASSERT_NO_FATAL_FAILURE(Pipeline(GEOMETRY | CAPTURE, 0, m_geometryCapture));
    uint8_t* mapped = nullptr;
    ASSERT_NO_FATAL_FAILURE(
        HostVisibleBuffer(65536, VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT, m_xfb, m_xfbMemory, mapped));
    uint8_t* counter = nullptr;
    ASSERT_NO_FATAL_FAILURE(HostVisibleBuffer(16, VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_COUNTER_BUFFER_BIT_EXT,
                                              m_counter, m_counterMemory, counter));
    const VkDeviceSize offset = 0;
    const VkDeviceSize window = 65536;
    auto record = [&](VkPipeline pipeline) {
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        EXPECT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(m_primary, &begin), VK_SUCCESS);
        const VkRenderPassBeginInfo pass = m_pass.Begin();
        Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(m_primary, &pass, VK_SUBPASS_CONTENTS_INLINE);
        Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(m_primary, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        BindVertices(m_primary);
        Fn<PFN_vkCmdBindTransformFeedbackBuffersEXT>("vkCmdBindTransformFeedbackBuffersEXT")(m_primary, 0, 1,
                                                                                            &m_xfb, &offset, &window);
        Fn<PFN_vkCmdBeginTransformFeedbackEXT>("vkCmdBeginTransformFeedbackEXT")(m_primary, 0, 0, nullptr, nullptr);
        Fn<PFN_vkCmdDraw>("vkCmdDraw")(m_primary, 6, 1, 0, 0);
        Fn<PFN_vkCmdEndTransformFeedbackEXT>("vkCmdEndTransformFeedbackEXT")(m_primary, 0, 1, &m_counter, &offset);
        Fn<PFN_vkCmdNextSubpass>("vkCmdNextSubpass")(m_primary, VK_SUBPASS_CONTENTS_INLINE);
        Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(m_primary);
        return Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(m_primary);
    };
    const struct {
        const char* name;
        VkPipeline pipeline;
        char pass;  // the binning pass that captures
        const char* jobs;  // the copy into the table ahead of that pass
    } cases[] = {
        {"tessellated", m_tessCapture, '3', "1f2fD3"},
        {"geometry", m_geometryCapture, '5', "D5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Fn<PFN_vkResetCommandBuffer>("vkResetCommandBuffer")(m_primary, 0), VK_SUCCESS);
        ASSERT_EQ(record(c.pipeline), VK_SUCCESS);
        const RunRecord run = Submit();
        EXPECT_EQ(run.fault, 0u);
        EXPECT_EQ(Count(run.jobs, c.jobs), 1u) << run.jobs;
        const KmdModelJob* capturing = nullptr;
        for (const KmdModelJob& job : run.list) {
            capturing = Letter(job) == c.pass ? &job : capturing;
        }
        ASSERT_NE(capturing, nullptr) << run.jobs;
        uint64_t rmu = 0;
        for (uint32_t i = 0; i < capturing->followedCount && i < KMD_MODEL_JOB_POINTERS; ++i) {
            rmu = capturing->followed[i].what == Kmd::CP_POINTER_RMU ? capturing->followed[i].address : rmu;
        }
        ASSERT_NE(rmu, 0u);
        const auto* block = reinterpret_cast<const uint8_t*>(rmu);
        const uint64_t low = c.pass == '3' ? DescLayout::Load<DescLayout::Rmu::TesRmuAddr>(block)
                                           : DescLayout::Load<DescLayout::Rmu::BvsCsRtRmuAddr>(block);
        ASSERT_NE(low, 0u);
        const uint64_t table = (rmu & ~0xFFFFFFFFULL) | (low << 4);
        uint64_t address = 0;
        uint32_t capacity = 0;
        std::memcpy(&address, reinterpret_cast<const void*>(table), 8);
        std::memcpy(&capacity, reinterpret_cast<const void*>(table + 16), 4);
        EXPECT_EQ(address, reinterpret_cast<uint64_t>(mapped));
        EXPECT_EQ(capacity, 65536u / 16u);
    }
    EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
    EXPECT_EQ(m_reports.warnings, 0) << m_reports.first;
}

}  // namespace emulated_draw_user
