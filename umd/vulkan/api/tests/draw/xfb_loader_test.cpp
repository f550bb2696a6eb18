// Transform feedback as an application uses it: through the system's
// loader with the Khronos validation layer on, on the emulated device,
// with a vertex stage that captures 16 bytes per vertex.  A pass captures
// 12 triangle-list vertices and ends into a counter buffer, which the
// device fills with the bytes written; a byte-count draw from that counter
// draws the vertices again; a begin that resumes from a counter buffer
// adds the jobs that read it; a stream query reads what was written and
// what was needed.
//
// The device reports transformFeedbackDraw and transformFeedbackQueries
// as unsupported while it records both, so the layer flags the byte-count
// draw and the begin of a stream query: those two messages, by id, are
// the only ones a test lets through, and each test says which it expects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/capturing_vertex_spirv.h"
#include "umd/vulkan/api/tests/empty_pass.h"
#include "umd/vulkan/api/tests/pass_pipeline_info.h"
#include "umd/desc/bjd.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/vulkan/api/tests/validated_loader.h"

namespace xfb_loader {

constexpr uint64_t kFenceNs = 20'000'000'000ULL;
constexpr uint32_t kWindowBytes = 480;
constexpr uint32_t kStride = 16;
constexpr uint32_t kVertices = 12;
constexpr uint32_t kUntouched = 0xDEADBEEFU;
const char* const kByteCountDraw = "VUID-vkCmdDrawIndirectByteCountEXT-transformFeedbackDraw-02288";
const char* const kStreamQuery = "VUID-vkCmdBeginQuery-queryType-02328";

// The jobs of one run the tests look at: the binning jobs, and from the
// first fill of a buffer on, in order, each fill (F), FCP copy (D),
// position patch (P), binning job (B) and cache flush (C).
struct RunJobs {
    uint32_t faults = 0;
    std::vector<KmdModelJob> binning;
    std::string sequence;
};

class XfbLoaderTest : public ValidatedLoader::Fixture {
protected:
    void SetUp() override
    {
        VkPhysicalDeviceTransformFeedbackFeaturesEXT xfb{};
        xfb.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT;
        xfb.transformFeedback = VK_TRUE;
        ASSERT_NO_FATAL_FAILURE(SetUpDevice({"VK_EXT_transform_feedback"}, &xfb));
        ASSERT_NO_FATAL_FAILURE(::CreateEmptyPass(m_device, Fn<PFN_vkCreateRenderPass>("vkCreateRenderPass"),
                                                  Fn<PFN_vkCreateFramebuffer>("vkCreateFramebuffer"), {64, 64}, 1,
                                                  m_pass));
        ASSERT_NO_FATAL_FAILURE(CapturingPipeline());
        uint8_t* output = nullptr;
        ASSERT_NO_FATAL_FAILURE(HostVisibleBuffer(kWindowBytes, VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT,
                                                  output));
        uint8_t* counter = nullptr;
        ASSERT_NO_FATAL_FAILURE(HostVisibleBuffer(
            64, VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_COUNTER_BUFFER_BIT_EXT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT,
            m_counter, m_counterMemory, counter));
        m_counterWord = counter;
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(Fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(m_device, &poolInfo, nullptr, &m_pool),
                  VK_SUCCESS);
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            (void)Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            Fn<PFN_vkDestroyQueryPool>("vkDestroyQueryPool")(m_device, m_queries, nullptr);
            Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(m_device, m_counter, nullptr);
            Fn<PFN_vkFreeMemory>("vkFreeMemory")(m_device, m_counterMemory, nullptr);
            Fn<PFN_vkDestroyShaderModule>("vkDestroyShaderModule")(m_device, m_fragment, nullptr);
            Fn<PFN_vkDestroyFramebuffer>("vkDestroyFramebuffer")(m_device, m_pass.framebuffer, nullptr);
            Fn<PFN_vkDestroyRenderPass>("vkDestroyRenderPass")(m_device, m_pass.pass, nullptr);
        }
        ValidatedLoader::Fixture::TearDown();
    }

    // The capturing vertex stage and a fragment stage that reads its
    // output, for the pass without attachments.
    void CapturingPipeline()
    {
        const VkShaderModuleCreateInfo vertex{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                              sizeof(kCapturingVertexSpirv), kCapturingVertexSpirv};
        ASSERT_EQ(Fn<PFN_vkCreateShaderModule>("vkCreateShaderModule")(m_device, &vertex, nullptr, &m_module),
                  VK_SUCCESS);
        Core::HostMemAllocator host;
        Core::ShaderGenerator::SpvBinary* binary = Core::ShaderGenerator::ConvertGlslToSpv(
            "#version 450\nlayout(location = 0) in vec4 captured;\nvoid main() {}\n", GLSLANG_STAGE_FRAGMENT, host);
        ASSERT_NE(binary, nullptr);
        const VkShaderModuleCreateInfo fragment{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                                binary->GetSize(), binary->GetCode()};
        const VkResult made =
            Fn<PFN_vkCreateShaderModule>("vkCreateShaderModule")(m_device, &fragment, nullptr, &m_fragment);
        host.DeleteObject(binary);
        ASSERT_EQ(made, VK_SUCCESS);
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        ASSERT_EQ(Fn<PFN_vkCreatePipelineLayout>("vkCreatePipelineLayout")(m_device, &layoutInfo, nullptr, &m_layout),
                  VK_SUCCESS);
        PassPipelineInfo pipeline(m_pass.extent);
        pipeline.Stages(m_module, m_fragment);
        pipeline.info.layout = m_layout;
        pipeline.info.renderPass = m_pass.pass;
        ASSERT_EQ(Fn<PFN_vkCreateGraphicsPipelines>("vkCreateGraphicsPipelines")(m_device, VK_NULL_HANDLE, 1,
                                                                                &pipeline.info, nullptr,
                                                                                &m_pipeline),
                  VK_SUCCESS);
    }

    VkCommandBuffer Begun()
    {
        const VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        VkCommandBuffer cb = VK_NULL_HANDLE;
        EXPECT_EQ(Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(m_device, &allocate, &cb), VK_SUCCESS);
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        EXPECT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(cb, &begin), VK_SUCCESS);
        return cb;
    }

    // Begins the pass, binds the pipeline and the output window of
    // `window` bytes at the start of the output buffer.
    void BeginPassAndBind(VkCommandBuffer cb, VkDeviceSize window)
    {
        const VkRenderPassBeginInfo begin = m_pass.Begin();
        Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline);
        const VkDeviceSize offset = 0;
        Fn<PFN_vkCmdBindTransformFeedbackBuffersEXT>("vkCmdBindTransformFeedbackBuffersEXT")(cb, 0, 1, &m_buffer,
                                                                                            &offset, &window);
    }

    // Begin (from the counter buffer when asked), 12 vertices, end into
    // the counter buffer.
    void Capture(VkCommandBuffer cb, bool resume)
    {
        const VkDeviceSize offset = 0;
        Fn<PFN_vkCmdBeginTransformFeedbackEXT>("vkCmdBeginTransformFeedbackEXT")(
            cb, 0, resume ? 1 : 0, resume ? &m_counter : nullptr, resume ? &offset : nullptr);
        Fn<PFN_vkCmdDraw>("vkCmdDraw")(cb, kVertices, 1, 0, 0);
        Fn<PFN_vkCmdEndTransformFeedbackEXT>("vkCmdEndTransformFeedbackEXT")(cb, 0, 1, &m_counter, &offset);
    }

    uint32_t Counter() const
    {
        uint32_t value = 0;
        memcpy(&value, m_counterWord, 4);
        return value;
    }

    // Ends cb, submits it alone, waits for it and sorts the jobs it ran.
    RunJobs Run(VkCommandBuffer cb)
    {
        RunJobs out;
        EXPECT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);
        const size_t before = Jobs().size();
        if (m_fence != VK_NULL_HANDLE) {
            Fn<PFN_vkDestroyFence>("vkDestroyFence")(m_device, m_fence, nullptr);
            m_fence = VK_NULL_HANDLE;
        }
        EXPECT_EQ(SubmitAndWait(cb, kFenceNs), VK_SUCCESS);
        out.faults = KmdModelQueueCpFault(QueueId());
        std::vector<KmdModelJob> jobs = Jobs();
        // The queue's history keeps far more than one test's runs make.
        EXPECT_GT(jobs.size(), before);
        jobs.erase(jobs.begin(), jobs.begin() + static_cast<long>(std::min(before, jobs.size())));
        for (const KmdModelJob& job : jobs) {
            if (job.type == GPU_JDH_JOB_TYPE_BINNING) {
                out.binning.push_back(job);
            }
            // From the bind's fill of the state block on.
            if (job.fcpCommand == GPU_FCP_CMD_BUFFER_CLEAR) {
                out.sequence += 'F';
            } else if (out.sequence.empty()) {
                continue;
            } else if (job.fcpCommand == GPU_FCP_CMD_DMA) {
                out.sequence += 'D';
            } else if (job.fcpProgram == GPU_FCP_TYPE_XFB_POSITION_PATCH) {
                out.sequence += 'P';
            } else if (job.type == GPU_JDH_JOB_TYPE_BINNING) {
                out.sequence += 'B';
            } else if (job.type == GPU_JDH_JOB_TYPE_CACHE_FLUSH) {
                out.sequence += 'C';
            }
        }
        return out;
    }

    // What the layer said beyond the messages the test expects.
    void ExpectOnly(const std::vector<std::string>& expected)
    {
        EXPECT_EQ(m_reports.expected, expected);
        EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
        EXPECT_EQ(m_reports.warnings, 0) << m_reports.first;
    }

    EmptyPass m_pass;
    VkShaderModule m_fragment = VK_NULL_HANDLE;
    VkBuffer m_counter = VK_NULL_HANDLE;
    VkDeviceMemory m_counterMemory = VK_NULL_HANDLE;
    uint8_t* m_counterWord = nullptr;
    VkQueryPool m_queries = VK_NULL_HANDLE;
};

// A command buffer begins in extended mode, where only the device knows
// where the windows stand.  The bind clears the state block (a fill); a
// begin without counter buffers copies the windows into it (a DMA) and
// patches them once; one from a counter buffer also copies the counter
// into the stride record (a second DMA), so that its patch starts the
// window that far in.  The draw takes its window and limit by DMA and is
// followed by a patch that advances the window; the end copies the totals
// into the counter buffer and clears them, each DMA with its cache flush.
TEST_F(XfbLoaderTest, AnEndStoresTheBytesWrittenAfterAnyResumedOffset)
{
    struct Case {
        const char* name;
        bool resume;
        uint32_t counterBefore;
        uint32_t counterAfter;
        const char* jobs;
    } cases[] = {
        {"begun without counter buffers", false, kUntouched, kVertices * kStride, "FDPDBPDCDC"},
        {"resumed 64 bytes in", true, 64, 64 + kVertices * kStride, "FDDPDBPDCDC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memcpy(m_counterWord, &c.counterBefore, 4);
        const VkCommandBuffer cb = Begun();
        BeginPassAndBind(cb, kWindowBytes);
        Capture(cb, c.resume);
        Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(cb);
        EXPECT_EQ(Counter(), c.counterBefore) << "only the device writes the counter";
        const RunJobs run = Run(cb);
        EXPECT_EQ(run.faults, 0u);
        EXPECT_EQ(Counter(), c.counterAfter);
        EXPECT_EQ(run.sequence, c.jobs);
    }
    ExpectOnly({});
}

// The whole round in one command buffer: the capture ends into the
// counter, and a byte-count draw from it in a later pass draws what was
// captured, 192 bytes of 16-byte vertices, its count worked out on the
// device into the draw's indirect record.
TEST_F(XfbLoaderTest, AByteCountDrawDrawsTheVerticesTheCaptureWrote)
{
    m_reports.allowed = {kByteCountDraw};
    memcpy(m_counterWord, &kUntouched, 4);
    const VkCommandBuffer cb = Begun();
    BeginPassAndBind(cb, kWindowBytes);
    Capture(cb, false);
    Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(cb);
    const VkMemoryBarrier counterWritten{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr,
                                         VK_ACCESS_TRANSFORM_FEEDBACK_COUNTER_WRITE_BIT_EXT,
                                         VK_ACCESS_INDIRECT_COMMAND_READ_BIT};
    Fn<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier")(cb, VK_PIPELINE_STAGE_TRANSFORM_FEEDBACK_BIT_EXT,
                                                         VK_PIPELINE_STAGE_DRAW_INDIRECT_BIT, 0, 1, &counterWritten,
                                                         0, nullptr, 0, nullptr);
    const VkRenderPassBeginInfo begin = m_pass.Begin();
    Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline);
    Fn<PFN_vkCmdDrawIndirectByteCountEXT>("vkCmdDrawIndirectByteCountEXT")(cb, 2, 1, m_counter, 0, 0, kStride);
    Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(cb);
    const RunJobs run = Run(cb);
    EXPECT_EQ(run.faults, 0u);
    EXPECT_EQ(Counter(), kVertices * kStride);
    // The captured draw, then the byte-count draw from its record.
    ASSERT_EQ(run.binning.size(), 2u);
    const uint64_t record =
        DescLayout::Load<DescLayout::Bjd::MdiBuffer>(reinterpret_cast<const uint8_t*>(run.binning[1].address));
    ASSERT_NE(record, 0u);
    VkDrawIndirectCommand drawn{};
    memcpy(&drawn, reinterpret_cast<const void*>(record), sizeof(drawn));
    EXPECT_EQ(drawn.vertexCount, kVertices);
    EXPECT_EQ(drawn.instanceCount, 2u);
    EXPECT_EQ(drawn.firstVertex, 0u);
    EXPECT_EQ(drawn.firstInstance, 1u);
    ExpectOnly({kByteCountDraw});
}

// A stream query around each capture reads the primitives written and
// needed, and its availability: a window of 96 bytes holds two of the
// four triangles.
TEST_F(XfbLoaderTest, AStreamQueryReadsThePrimitivesWrittenAndNeeded)
{
    m_reports.allowed = {kStreamQuery};
    const VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0,
                                     VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT, 2, 0};
    ASSERT_EQ(Fn<PFN_vkCreateQueryPool>("vkCreateQueryPool")(m_device, &info, nullptr, &m_queries), VK_SUCCESS);
    const VkDeviceSize windows[] = {kWindowBytes, 96};
    const VkCommandBuffer cb = Begun();
    Fn<PFN_vkCmdResetQueryPool>("vkCmdResetQueryPool")(cb, m_queries, 0, 2);
    for (uint32_t query = 0; query < 2; ++query) {
        BeginPassAndBind(cb, windows[query]);
        Fn<PFN_vkCmdBeginTransformFeedbackEXT>("vkCmdBeginTransformFeedbackEXT")(cb, 0, 0, nullptr, nullptr);
        Fn<PFN_vkCmdBeginQuery>("vkCmdBeginQuery")(cb, m_queries, query, 0);
        Fn<PFN_vkCmdDraw>("vkCmdDraw")(cb, kVertices, 1, 0, 0);
        Fn<PFN_vkCmdEndQuery>("vkCmdEndQuery")(cb, m_queries, query);
        Fn<PFN_vkCmdEndTransformFeedbackEXT>("vkCmdEndTransformFeedbackEXT")(cb, 0, 0, nullptr, nullptr);
        Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(cb);
    }
    EXPECT_EQ(Run(cb).faults, 0u);
    uint64_t results[2][3] = {};
    EXPECT_EQ(Fn<PFN_vkGetQueryPoolResults>("vkGetQueryPoolResults")(
                  m_device, m_queries, 0, 2, sizeof(results), results, sizeof(results[0]),
                  VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT),
              VK_SUCCESS);
    EXPECT_EQ(std::vector<uint64_t>(results[0], results[0] + 3), std::vector<uint64_t>({4, 4, 1}));
    EXPECT_EQ(std::vector<uint64_t>(results[1], results[1] + 3), std::vector<uint64_t>({2, 4, 1}));
    ExpectOnly({kStreamQuery, kStreamQuery});
}

}  // namespace xfb_loader
