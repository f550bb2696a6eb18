// Tessellated draws wait in a batch inside their subpass, through the
// system loader with the validation layer on, on the emulated device:
// an attachment clear, the end of a query, a pipeline barrier or a
// timestamp between two of them sends the waiting passes out first, so
// that the device runs the first draw's three passes before anything the
// command or the second draw makes.  And a primary that runs a secondary
// holding such a draw is kept from overlapping itself: submitted twice it
// runs the same jobs twice, behind the work queue's semaphore.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/renderpass/tests/colour_pass_info.h"
#include "umd/vulkan/api/tests/glsl_words.h"
#include "umd/vulkan/api/tests/pass_pipeline_info.h"
#include "platform/kmd/kmd_cp.h"
#include "umd/desc/bjd.h"
#include "umd/desc/jdh.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/api/tests/validated_loader.h"

namespace tess_batch_order {

// Twenty seconds in nanoseconds, the unit vkWaitForFences takes. It bounds a hang: a submission
// that does not finish fails the test instead of blocking it.
constexpr uint64_t kFenceNs = 20'000'000'000ULL;
// The image, the framebuffer, the pipeline, the render area and the clear rectangle all take this
// one extent, so they cannot drift apart.
constexpr VkExtent2D kExtent = {64, 32};
constexpr VkFormat kFormat = VK_FORMAT_R8G8B8A8_UNORM;

const char* const kVertex = "#version 450\n"
                            "layout(location = 0) in vec4 position;\n"
                            "void main() { gl_Position = position; }\n";
// Every outer and inner level is 2, so the patch is really subdivided. An outer level of 0 would
// discard the patch before evaluation. The three output vertices match the 3-point patches set in
// Pipeline().
const char* const kControl = "#version 450\n"
                             "layout(vertices = 3) out;\n"
                             "void main() {\n"
                             "    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
                             "    gl_TessLevelOuter[0] = 2.0; gl_TessLevelOuter[1] = 2.0;\n"
                             "    gl_TessLevelOuter[2] = 2.0; gl_TessLevelInner[0] = 2.0;\n"
                             "}\n";
const char* const kEvaluation = "#version 450\n"
                                "layout(triangles, equal_spacing, ccw) in;\n"
                                "void main() {\n"
                                "    gl_Position = gl_TessCoord.x * gl_in[0].gl_Position +\n"
                                "                  gl_TessCoord.y * gl_in[1].gl_Position +\n"
                                "                  gl_TessCoord.z * gl_in[2].gl_Position;\n"
                                "}\n";
const char* const kFragment = "#version 450\n"
                              "layout(location = 0) out vec4 colour;\n"
                              "void main() { colour = vec4(1.0); }\n";

// The binning channel's jobs as letters: a binning job by its processing
// pass ('0' an ordinary draw, '1' to '3' the tessellation passes); cache
// flushes and anything else are left out.
std::string BinningPasses(const std::vector<KmdModelJob>& jobs)
{
    std::string out;
    for (const KmdModelJob& job : jobs) {
        // The channel and type are tested before the address is followed, because the pass field
        // has a meaning just in a binning job. The job's address is read directly as a host
        // pointer.
        if (job.channel == Gpu::EMIT_CHANNEL_BINNING && job.type == GPU_JDH_JOB_TYPE_BINNING) {
            // The pass number is added to '0', so it gives one readable digit as long as it stays
            // below 10. Passes 1, 2, 3 with cache flushes between them come out as "123".
            out += static_cast<char>(
                '0' + DescLayout::Load<DescLayout::Bjd::ProcessingPass>(reinterpret_cast<const void*>(job.address)));
        }
    }
    return out;
}

// Builds one small colour target, one tessellated pipeline and one primary for each test. Most
// tests go through Run(), which records draw, command, draw and returns the order of the binning
// passes as digits. They judge that string and the validation errors in m_reports, never the
// pixels. The device, queue, vertex buffer, command pool, pipeline layout and fence members are
// inherited.
class TessBatchOrderTest : public ValidatedLoader::Fixture {
protected:
    // The order matters: Pass() needs the image view from Attachment(), and Pipeline() needs the
    // render pass. A failed ASSERT leaves just the helper it stands in, so each call is wrapped to
    // stop the set-up as well.
    void SetUp() override
    {
        m_features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        // Without this feature enabled on the device, a pipeline with tessellation stages is
        // invalid and the validation layer would report it.
        m_features.features.tessellationShader = VK_TRUE;
        ASSERT_NO_FATAL_FAILURE(SetUpDevice({}, &m_features));
        ASSERT_NO_FATAL_FAILURE(Attachment());
        ASSERT_NO_FATAL_FAILURE(Pass());
        ASSERT_NO_FATAL_FAILURE(Pipeline());
        uint8_t* mapped = nullptr;
        // Three vertices of one vec4 each, 48 bytes in all, which is exactly what TessDraw()
        // consumes.
        ASSERT_NO_FATAL_FAILURE(HostVisibleBuffer(3 * 16, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, mapped));
        // All positions are zero, so the triangles have no area. That is enough here, since the
        // tests look at which jobs ran and not at what they covered.
        std::memset(mapped, 0, 3 * 16);
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                               VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
        ASSERT_EQ(Fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(m_device, &poolInfo, nullptr, &m_pool),
                  VK_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(Allocate(VK_COMMAND_BUFFER_LEVEL_PRIMARY, m_primary));
    }

    void TearDown() override
    {
        // SetUp can fail before there is a device, and then there is nothing to destroy and no
        // device to look functions up on.
        if (m_device != VK_NULL_HANDLE) {
            (void)Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            // Vulkan ignores a null handle in a destroy call. So tests that make no queries, and a
            // set-up that stopped half-way, need no checks of their own here.
            Fn<PFN_vkDestroyQueryPool>("vkDestroyQueryPool")(m_device, m_queries, nullptr);
            Fn<PFN_vkDestroyPipeline>("vkDestroyPipeline")(m_device, m_tess, nullptr);
            for (VkShaderModule m : m_modules) {
                Fn<PFN_vkDestroyShaderModule>("vkDestroyShaderModule")(m_device, m, nullptr);
            }
            // Users go before what they use: the framebuffer before its pass and view, the view
            // before its image, and the memory after the image bound to it.
            Fn<PFN_vkDestroyFramebuffer>("vkDestroyFramebuffer")(m_device, m_framebuffer, nullptr);
            Fn<PFN_vkDestroyRenderPass>("vkDestroyRenderPass")(m_device, m_pass, nullptr);
            Fn<PFN_vkDestroyImageView>("vkDestroyImageView")(m_device, m_view, nullptr);
            Fn<PFN_vkDestroyImage>("vkDestroyImage")(m_device, m_image, nullptr);
            Fn<PFN_vkFreeMemory>("vkFreeMemory")(m_device, m_imageMemory, nullptr);
        }
        // The base comes last because the destroy calls above still need m_device.
        ValidatedLoader::Fixture::TearDown();
    }

    void Attachment()
    {
        const VkImageCreateInfo info = ImageInfo2D(kFormat, kExtent, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        ASSERT_EQ(Fn<PFN_vkCreateImage>("vkCreateImage")(m_device, &info, nullptr, &m_image), VK_SUCCESS);
        VkMemoryRequirements needs{};
        Fn<PFN_vkGetImageMemoryRequirements>("vkGetImageMemoryRequirements")(m_device, m_image, &needs);
        // Takes the lowest memory type the image allows: with bits 0b1100 the loop passes 0 and 1
        // and stops at 2. The limit of 32 keeps the shift within the width of the mask. No
        // property flags are looked at, as the image is never mapped.
        uint32_t type = 0;
        while (type < 32 && (needs.memoryTypeBits & (1U << type)) == 0) {
            ++type;
        }
        const VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, type};
        ASSERT_EQ(Fn<PFN_vkAllocateMemory>("vkAllocateMemory")(m_device, &allocate, nullptr, &m_imageMemory),
                  VK_SUCCESS);
        ASSERT_EQ(Fn<PFN_vkBindImageMemory>("vkBindImageMemory")(m_device, m_image, m_imageMemory, 0), VK_SUCCESS);
        const VkImageViewCreateInfo view = ColourViewInfo(m_image, kFormat);
        ASSERT_EQ(Fn<PFN_vkCreateImageView>("vkCreateImageView")(m_device, &view, nullptr, &m_view), VK_SUCCESS);
    }

    // One subpass on one colour attachment, with the self-dependency a
    // barrier inside it needs.
    void Pass()
    {
        ColourPassInfo pass(kFormat, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
        // A barrier recorded inside a subpass must be covered by a dependency of the subpass on
        // itself. Stages, access masks and the by-region flag here are the ones the barrier test
        // uses; change them together, or the validation layer reports an error and that test
        // fails.
        pass.SelfDependency(kBarrierStages, kBarrierStages, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                            VK_ACCESS_SHADER_READ_BIT, VK_DEPENDENCY_BY_REGION_BIT);
        ASSERT_EQ(Fn<PFN_vkCreateRenderPass>("vkCreateRenderPass")(m_device, &pass.info, nullptr, &m_pass),
                  VK_SUCCESS);
        const VkFramebufferCreateInfo framebuffer{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
                                                  nullptr,
                                                  0,
                                                  m_pass,
                                                  1,
                                                  &m_view,
                                                  kExtent.width,
                                                  kExtent.height,
                                                  1};
        ASSERT_EQ(Fn<PFN_vkCreateFramebuffer>("vkCreateFramebuffer")(m_device, &framebuffer, nullptr, &m_framebuffer),
                  VK_SUCCESS);
    }

    VkShaderModule Module(const char* glsl, glslang_stage_t stage)
    {
        // EXPECT is used in this method because ASSERT needs a function returning void. A failure
        // is recorded and the method goes on, possibly returning a null handle.
        const std::vector<uint32_t> words = GlslWords(glsl, stage);
        EXPECT_FALSE(words.empty());
        const VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                            words.size() * 4, words.data()};
        VkShaderModule module = VK_NULL_HANDLE;
        EXPECT_EQ(Fn<PFN_vkCreateShaderModule>("vkCreateShaderModule")(m_device, &info, nullptr, &module),
                  VK_SUCCESS);
        // Kept until TearDown. A null module from a failed creation may be stored too, which is
        // harmless when it is destroyed.
        m_modules.push_back(module);
        return module;
    }

    // Vertex, both tessellation stages and fragment, on 3-point patches.
    void Pipeline()
    {
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        ASSERT_EQ(Fn<PFN_vkCreatePipelineLayout>("vkCreatePipelineLayout")(m_device, &layoutInfo, nullptr,
                                                                           &m_layout),
                  VK_SUCCESS);
        PassPipelineInfo create(kExtent);
        // Matches the single vec4 input at location 0 that kVertex declares.
        create.OneVec4Input();
        create.Stages(Module(kVertex, GLSLANG_STAGE_VERTEX), Module(kFragment, GLSLANG_STAGE_FRAGMENT));
        create.AddStage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, Module(kControl, GLSLANG_STAGE_TESSCONTROL));
        create.AddStage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
                        Module(kEvaluation, GLSLANG_STAGE_TESSEVALUATION));
        // With 3 control points a patch, the 3 vertices of TessDraw() make exactly one patch.
        create.Patches(3);
        // One blend state for the one colour attachment of the subpass, as the two counts have to
        // agree. The mask 0xF writes all four channels. Both blend structures are locals reached
        // by pointer, so they must live until the pipeline is created.
        VkPipelineColorBlendAttachmentState blend{};
        blend.colorWriteMask = 0xF;
        VkPipelineColorBlendStateCreateInfo blending{};
        blending.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        blending.attachmentCount = 1;
        blending.pAttachments = &blend;
        create.info.pColorBlendState = &blending;
        create.info.layout = m_layout;
        // Run() and the secondary in the last test both use this pass, so the one pipeline is
        // compatible with both.
        create.info.renderPass = m_pass;
        ASSERT_EQ(Fn<PFN_vkCreateGraphicsPipelines>("vkCreateGraphicsPipelines")(m_device, VK_NULL_HANDLE, 1,
                                                                                &create.info, nullptr, &m_tess),
                  VK_SUCCESS);
    }

    void Allocate(VkCommandBufferLevel level, VkCommandBuffer& cb)
    {
        const VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                   level, 1};
        ASSERT_EQ(Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(m_device, &allocate, &cb), VK_SUCCESS);
    }

    VkRenderPassBeginInfo PassBegin() const
    {
        // No clear values are given, and none are needed, because the attachment's load operation
        // is "don't care".
        return {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, m_pass, m_framebuffer, {{0, 0}, kExtent}, 0,
                nullptr};
    }

    // One tessellated draw of one patch, its pipeline and vertices bound.
    void TessDraw(VkCommandBuffer cb)
    {
        // State is bound anew for every draw because a secondary inherits neither pipeline nor
        // vertex buffers from its primary. Binding the same tessellated pipeline again between two
        // draws does not end the batch, as the "112233" of the first test shows.
        Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, m_tess);
        const VkDeviceSize offset = 0;
        Fn<PFN_vkCmdBindVertexBuffers>("vkCmdBindVertexBuffers")(cb, 0, 1, &m_buffer, &offset);
        Fn<PFN_vkCmdDraw>("vkCmdDraw")(cb, 3, 1, 0, 0);
    }

    void MakeQueries(VkQueryType type)
    {
        // Two queries, of which the tests use number 0. The pool goes into the one member TearDown
        // destroys, so a test may call this once; a second call would lose the first pool.
        const VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0, type, 2, 0};
        ASSERT_EQ(Fn<PFN_vkCreateQueryPool>("vkCreateQueryPool")(m_device, &info, nullptr, &m_queries), VK_SUCCESS);
    }

    // The primary, recorded around `between`: a tessellated draw, the
    // command, a second tessellated draw, inside one subpass (`opening`
    // records before the pass, `first` inside it before the first draw).
    // Submitted and waited for; the binning passes the device ran.
    std::string Run(const std::function<void(VkCommandBuffer)>& between,
                    const std::function<void(VkCommandBuffer)>& opening = nullptr,
                    const std::function<void(VkCommandBuffer)>& first = nullptr)
    {
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        EXPECT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(m_primary, &begin), VK_SUCCESS);
        // Query pools are reset here because vkCmdResetQueryPool is not allowed inside a render
        // pass.
        if (opening) {
            opening(m_primary);
        }
        const VkRenderPassBeginInfo pass = PassBegin();
        Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(m_primary, &pass, VK_SUBPASS_CONTENTS_INLINE);
        // A query that ends inside a subpass must also begin in that subpass, so its start is
        // recorded here and not in `opening`.
        if (first) {
            first(m_primary);
        }
        TessDraw(m_primary);
        between(m_primary);
        TessDraw(m_primary);
        // Whatever still waits goes out here at the latest: the second draw after a command that
        // cut the batch, or both draws when nothing did.
        Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(m_primary);
        EXPECT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(m_primary), VK_SUCCESS);
        return SubmitAndRead(m_primary);
    }

    // Submits cb and waits for it; the binning passes of the jobs it ran.
    // With `held`, the queue is paused from before the submission until
    // `held` has looked at the recorded state.
    std::string SubmitAndRead(VkCommandBuffer cb, const std::function<void()>& held = nullptr)
    {
        // The job log keeps earlier work, so its length is noted first and that many entries are
        // dropped afterwards. With 10 entries before and 16 after, the last 6 are decoded.
        const size_t before = Jobs().size();
        // The pause has to precede the submission. Otherwise the device could finish the work
        // before `held` looks, and state that exists just while the queue holds the buffer would
        // already be gone.
        if (held) {
            EXPECT_EQ(KmdModelPauseQueue(QueueId(), 1), 1);
        }
        const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        EXPECT_EQ(Fn<PFN_vkCreateFence>("vkCreateFence")(m_device, &fenceInfo, nullptr, &m_fence), VK_SUCCESS);
        const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
        EXPECT_EQ(Fn<PFN_vkQueueSubmit>("vkQueueSubmit")(m_queue, 1, &submit, m_fence), VK_SUCCESS);
        // The queue must be resumed before the wait below; on a paused queue the fence would not
        // signal and the wait would run into its time limit.
        if (held) {
            held();
            EXPECT_EQ(KmdModelPauseQueue(QueueId(), 0), 1);
        }
        // The log is read after this wait, so that all jobs of the submission are in it.
        EXPECT_EQ(Fn<PFN_vkWaitForFences>("vkWaitForFences")(m_device, 1, &m_fence, VK_TRUE, kFenceNs), VK_SUCCESS);
        // A fault of the queue is checked on its own, so a faulting run is reported as such and
        // not merely as an odd string of passes.
        EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);
        Fn<PFN_vkDestroyFence>("vkDestroyFence")(m_device, m_fence, nullptr);
        // Cleared so that no later user of the member sees a destroyed handle.
        m_fence = VK_NULL_HANDLE;
        std::vector<KmdModelJob> jobs = Jobs();
        // The minimum keeps the erase inside the vector should the log have become shorter than it
        // was before; erasing past the end would be undefined.
        jobs.erase(jobs.begin(), jobs.begin() + static_cast<std::ptrdiff_t>(std::min(before, jobs.size())));
        return BinningPasses(jobs);
    }

    // Shared by the self-dependency in Pass() and the barrier test, which keeps the stage masks of
    // the two equal.
    static constexpr VkPipelineStageFlags kBarrierStages =
        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;

    VkPhysicalDeviceFeatures2 m_features{};
    VkImage m_image = VK_NULL_HANDLE;
    VkDeviceMemory m_imageMemory = VK_NULL_HANDLE;
    VkImageView m_view = VK_NULL_HANDLE;
    VkRenderPass m_pass = VK_NULL_HANDLE;
    VkFramebuffer m_framebuffer = VK_NULL_HANDLE;
    // Holds the four shader modules in creation order until TearDown destroys them.
    std::vector<VkShaderModule> m_modules;
    VkPipeline m_tess = VK_NULL_HANDLE;
    // Stays null in tests that do not call MakeQueries().
    VkQueryPool m_queries = VK_NULL_HANDLE;
    VkCommandBuffer m_primary = VK_NULL_HANDLE;
};

// Without a command between them the two draws' passes go out pass by
// pass at the end of the subpass: the batch the commands below cut.
TEST_F(TessBatchOrderTest, TwoDrawsAloneRunAsOneBatch)
{
    // The batch interleaves the draws: both first passes, then both second, then both third. Draws
    // sent out one at a time would give "123123", the string the query and timestamp tests expect.
    EXPECT_EQ(Run([](VkCommandBuffer) {}), "112233");
    EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
}

TEST_F(TessBatchOrderTest, AnAttachmentClearRunsAfterTheFirstDrawsPasses)
{
    // The clear draws its rectangle as an ordinary draw.
    const std::string passes = Run([this](VkCommandBuffer cb) {
        VkClearAttachment clear{};
        clear.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        clear.colorAttachment = 0;
        clear.clearValue.color = {{0.0f, 1.0f, 0.0f, 1.0f}};
        const VkClearRect rect{{{0, 0}, kExtent}, 0, 1};
        Fn<PFN_vkCmdClearAttachments>("vkCmdClearAttachments")(cb, 1, &clear, 1, &rect);
    });
    // Three passes, at least one clear draw and three passes again make 7. The ASSERT also
    // protects the lines below, where a shorter string would make the unsigned subtractions wrap
    // round.
    ASSERT_GE(passes.size(), 7u) << passes;
    EXPECT_EQ(passes.substr(0, 3), "123") << passes;
    EXPECT_EQ(passes.substr(passes.size() - 3), "123") << passes;
    // The middle part is what remains without the three digits at each end: "1230123" leaves "0".
    // The search finds nothing when it holds zeros alone. It would also find nothing in an empty
    // string, so the size check above is what proves that the clear drew.
    EXPECT_EQ(passes.substr(3, passes.size() - 6).find_first_not_of('0'), std::string::npos) << passes;
    EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
}

TEST_F(TessBatchOrderTest, APipelineBarrierRunsAfterTheFirstDrawsPasses)
{
    // The masks lie within the self-dependency declared in Pass(), as a barrier inside a subpass
    // requires.
    const std::string cut = Run([this](VkCommandBuffer cb) {
        const VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                                      VK_ACCESS_SHADER_READ_BIT};
        Fn<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier")(cb, kBarrierStages, kBarrierStages,
                                                             VK_DEPENDENCY_BY_REGION_BIT, 1, &barrier, 0, nullptr, 0,
                                                             nullptr);
    });
    // Whatever the barrier draws itself comes between the two draws.
    ASSERT_GE(cut.size(), 6u) << cut;
    EXPECT_EQ(cut.substr(0, 3), "123") << cut;
    EXPECT_EQ(cut.substr(cut.size() - 3), "123") << cut;
    // Here the middle may be empty: "123123" is 6 long and leaves nothing to search, which passes.
    // A barrier that draws is accepted as long as its jobs are ordinary ones.
    EXPECT_EQ(cut.substr(3, cut.size() - 6).find_first_not_of('0'), std::string::npos) << cut;
    EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
}

TEST_F(TessBatchOrderTest, TheEndOfAnOcclusionQueryCutsTheBatch)
{
    // The pool must exist before Run(), since the callbacks read m_queries while the primary is
    // being recorded.
    ASSERT_NO_FATAL_FAILURE(MakeQueries(VK_QUERY_TYPE_OCCLUSION));
    auto* queryEnd = Fn<PFN_vkCmdEndQuery>("vkCmdEndQuery");
    // The query covers the first draw and not the second. In a common batch the passes of both
    // would lie on the same side of its end, so the first must be sent out before the end is
    // recorded.
    const std::string passes = Run([&](VkCommandBuffer cb) { queryEnd(cb, m_queries, 0); },
                                   [this](VkCommandBuffer cb) {
                                       Fn<PFN_vkCmdResetQueryPool>("vkCmdResetQueryPool")(cb, m_queries, 0, 2);
                                   },
                                   [this](VkCommandBuffer cb) {
                                       Fn<PFN_vkCmdBeginQuery>("vkCmdBeginQuery")(cb, m_queries, 0, 0);
                                   });
    // The exact string also says that ending the query adds no binning job of its own.
    EXPECT_EQ(passes, "123123");
    EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
}

TEST_F(TessBatchOrderTest, ATimestampCutsTheBatch)
{
    ASSERT_NO_FATAL_FAILURE(MakeQueries(VK_QUERY_TYPE_TIMESTAMP));
    // A timestamp at the bottom of the pipe marks the completion of the commands before it. The
    // first draw therefore has to be sent out ahead of it, and the second must stay behind.
    auto* timestamp = Fn<PFN_vkCmdWriteTimestamp>("vkCmdWriteTimestamp");
    const std::string passes =
        Run([&](VkCommandBuffer cb) { timestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, m_queries, 0); },
            [this](VkCommandBuffer cb) { Fn<PFN_vkCmdResetQueryPool>("vkCmdResetQueryPool")(cb, m_queries, 0, 2); });
    EXPECT_EQ(passes, "123123");
    EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
}

// A primary that runs a secondary holding a tessellated draw (begun, as
// every secondary inside a pass, with usage flags) is recorded for
// simultaneous use: the queue brackets each execution with the work
// queue's semaphore of the buffer's pool, and two submissions run the
// same passes.
TEST_F(TessBatchOrderTest, APrimaryRunningAnEmulatedSecondaryIsKeptFromOverlappingItself)
{
    VkCommandBuffer secondary = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(Allocate(VK_COMMAND_BUFFER_LEVEL_SECONDARY, secondary));
    // Names the pass, subpass 0 and the framebuffer the secondary will run in, which the
    // render-pass-continue flag below makes mandatory. No occlusion query is active around it.
    const VkCommandBufferInheritanceInfo inheritance{
        VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO, nullptr, m_pass, 0, m_framebuffer, VK_FALSE, 0, 0};
    const VkCommandBufferBeginInfo secondaryBegin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                                  VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT, &inheritance};
    ASSERT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(secondary, &secondaryBegin), VK_SUCCESS);
    // This draw joins a batch of the secondary itself, and recording ends without a render pass
    // end. The "123" expected below shows that its passes go out all the same.
    TessDraw(secondary);
    ASSERT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(secondary), VK_SUCCESS);

    // No usage flags are requested, so the simultaneous-use bit found further down is the driver's
    // own doing.
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
    ASSERT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(m_primary, &begin), VK_SUCCESS);
    const VkRenderPassBeginInfo pass = PassBegin();
    // With this contents value the subpass may hold nothing but vkCmdExecuteCommands, so the
    // primary records no draw itself.
    Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(m_primary, &pass,
                                                         VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
    Fn<PFN_vkCmdExecuteCommands>("vkCmdExecuteCommands")(m_primary, 1, &secondary);
    Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(m_primary);
    ASSERT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(m_primary), VK_SUCCESS);

    // The handle is cast straight to the driver's object, which relies on the loader and the layer
    // passing command buffer handles on unchanged.
    Core::CommandListPool& pool = *Core::ApiObjectCast<Core::CommandBuffer*>(m_primary)->GetImpl().GetCommandListPool();
    // The other bits are masked out, so flags the driver may add besides this one do not matter.
    EXPECT_EQ(pool.GetUsageFlags() & VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT,
              static_cast<uint32_t>(VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT));
    // Each execution takes the pool's atomic semaphore on the work queue
    // at submission (its sync object exists while the queue holds it).
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // The check runs while the queue is paused, between submission and execution, when the
        // pool must hold its sync object.
        const std::string passes = SubmitAndRead(m_primary, [&] { EXPECT_NE(pool.GetMsync(), nullptr); });
        EXPECT_EQ(passes, "123");
    }
    EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
}

}  // namespace tess_batch_order
