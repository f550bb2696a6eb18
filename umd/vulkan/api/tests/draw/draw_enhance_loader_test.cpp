// Coarse Z as an application meets it, through the system loader with the
// validation layer watching: a 1920 x 1080 pass with a depth-stencil
// attachment and three LESS draws gets a coarse-Z buffer the device clears,
// and a second pass that loads that depth unchanged renders with the same
// buffer, uncleared, unless a barrier made the image a transfer
// destination in between.  The device runs the buffer clears: what it
// leaves in the buffers is read back through the model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/pass_device.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/dcd.h"
#include "umd/desc/fbd.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/desc/tests/job_decoder.h"

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint64_t kWaitNs = 20ull * 1000 * 1000 * 1000;
// 1920 x 1152 (1080 raised to 128) pixels, two bytes per 64.
constexpr uint32_t kCzRowStride = 60;
constexpr uint32_t kCzBytes = 69120;

const char* const kVertex =
    "#version 450\n"
    "const vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));\n"
    "void main() { gl_Position = vec4(corners[gl_VertexIndex], 0.5, 1.0); }\n";
const char* const kFragment = "#version 450\nvoid main() {}\n";
// A fragment stage that may kill its fragments: its depth is tested early
// and updated late.
const char* const kDiscarding =
    "#version 450\n"
    "void main() { if (gl_FragCoord.x < 0.0) { discard; } }\n";

const uint8_t* Bytes(uint64_t address)
{
    return reinterpret_cast<const uint8_t*>(address);
}

// The words of `bytes` bytes at `address` that differ from `value`, as the
// device holds them (the buffers lie in memory the CPU never maps).
size_t WordsOtherThan(uint64_t address, uint64_t bytes, uint32_t value)
{
    std::vector<uint32_t> words(bytes / 4);
    if (words.empty() || KmdModelReadGpu(address, words.data(), bytes) == 0) {
        return words.size() + 1;
    }
    size_t other = 0;
    for (uint32_t w : words) {
        other += w != value ? 1 : 0;
    }
    return other;
}

class DrawEnhanceLoaderTest : public PassDevice {
protected:
    void SetUp() override
    {
        m_validation = true;
        PassDevice::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(MakeTarget(VK_FORMAT_D24_UNORM_S8_UINT, {kWidth, kHeight},
                                           VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                           VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT));
        // Depth-only passes over the image; the loading pass finds the
        // depth the clearing pass left.
        ASSERT_NO_FATAL_FAILURE(MakePass(true, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_IMAGE_LAYOUT_UNDEFINED,
                                         VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, m_clearPass,
                                         m_clearFramebuffer));
        ASSERT_NO_FATAL_FAILURE(MakePass(true, VK_ATTACHMENT_LOAD_OP_LOAD, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                                         VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, m_loadPass,
                                         m_loadFramebuffer));
        m_writing = DepthPipeline(true);
        m_testing = DepthPipeline(false);
        m_discarding = DepthPipeline(true, kDiscarding);
    }

    // Depth test LESS, writing or not.
    VkPipeline DepthPipeline(bool write, const char* fragment = kFragment)
    {
        PassPipelineInfo create({kWidth, kHeight});
        create.Stages(GlslModule(kVertex, GLSLANG_STAGE_VERTEX), GlslModule(fragment, GLSLANG_STAGE_FRAGMENT));
        VkPipelineDepthStencilStateCreateInfo ds{};
        ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
        ds.depthTestEnable = VK_TRUE;
        ds.depthWriteEnable = write ? VK_TRUE : VK_FALSE;
        ds.depthCompareOp = VK_COMPARE_OP_LESS;
        ds.maxDepthBounds = 1.0f;
        create.info.pDepthStencilState = &ds;
        return MakePipeline(create, m_clearPass);
    }

    void Pass(VkCommandBuffer cb, VkRenderPass pass, VkFramebuffer framebuffer, VkPipeline pipeline, uint32_t draws)
    {
        VkClearValue clear{};
        clear.depthStencil = {1.0f, 0};
        const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, pass, framebuffer,
                                          {{0, 0}, {kWidth, kHeight}}, 1, &clear};
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        for (uint32_t i = 0; i < draws; ++i) {
            KREL_LOADER_FN(vkCmdDraw)(cb, 3, 1, 0, 0);
        }
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
    }

    // The image goes to TRANSFER_DST_OPTIMAL and back, as an application
    // about to overwrite it would.
    void TransferBarrier(VkCommandBuffer cb)
    {
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = m_image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
        KREL_LOADER_FN(vkCmdPipelineBarrier)(cb, VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &barrier);
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        KREL_LOADER_FN(vkCmdPipelineBarrier)(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                             VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                             &barrier);
    }

    VkRenderPass m_clearPass = VK_NULL_HANDLE;
    VkRenderPass m_loadPass = VK_NULL_HANDLE;
    VkFramebuffer m_clearFramebuffer = VK_NULL_HANDLE;
    VkFramebuffer m_loadFramebuffer = VK_NULL_HANDLE;
    VkPipeline m_writing = VK_NULL_HANDLE;
    VkPipeline m_testing = VK_NULL_HANDLE;
    VkPipeline m_discarding = VK_NULL_HANDLE;
};

// The first pass writes depth with three draws; the second only tests it
// with two, so it adds nothing the kept buffer lacks.  Every command buffer
// lives to the end, so no case's buffers take memory an earlier case's
// clears already filled.
TEST_F(DrawEnhanceLoaderTest, ALoadedDepthKeepsItsCoarseZBufferUnlessATransferMayRewriteIt)
{
    const struct {
        const char* name;
        bool barrier;
    } cases[] = {{"loaded unchanged", false}, {"made a transfer destination in between", true}};
    std::vector<VkCommandBuffer> recorded;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VkCommandBuffer cb = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
        recorded.push_back(cb);
        Pass(cb, m_clearPass, m_clearFramebuffer, m_writing, 3);
        if (c.barrier) {
            TransferBarrier(cb);
        }
        Pass(cb, m_loadPass, m_loadFramebuffer, m_testing, 2);
        ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
        const std::vector<KmdModelJob> jobs = RunJobs(cb, kWaitNs, true);
        ASSERT_FALSE(jobs.empty());
        std::vector<uint64_t> frames;
        std::vector<JobDecoder::FcpCommand> clears;
        std::vector<JobDecoder::FcpCommand> dzClears;
        // The draw-call descriptors the device read for the writing pass's
        // draws, in draw order.
        std::vector<uint64_t> writingDraws;
        for (size_t j = 0; j < jobs.size(); ++j) {
            const KmdModelJob& job = jobs[j];
            if (job.type == GPU_JDH_JOB_TYPE_RENDER) {
                frames.push_back(job.value);
            } else if (job.type == GPU_JDH_JOB_TYPE_BINNING && frames.empty()) {
                for (uint32_t p = 0; p < job.followedCount && p < KMD_MODEL_JOB_POINTERS; ++p) {
                    if (job.followed[p].what == Kmd::CP_POINTER_DCD) {
                        writingDraws.push_back(job.followed[p].address);
                    }
                }
            } else if (job.fcpCommand == GPU_FCP_CMD_BUFFER_CLEAR) {
                // The writing pass's draws used draw discard too: its DZ
                // buffer is cleared to 0x7FFF7FFF beside.
                const JobDecoder::FcpCommand clear = JobDecoder::ReadFcp(job.address);
                (clear.clearValue != 0x7FFF7FFFu ? clears : dzClears).push_back(clear);
            }
        }
        ASSERT_EQ(frames.size(), 2u);
        // Each draw's coarse-Z bits are in its own descriptor, the first
        // draw's included: the bits are written before the draw's
        // descriptors leave the command area.
        ASSERT_EQ(writingDraws.size(), 3u);
        for (size_t i = 0; i < writingDraws.size(); ++i) {
            SCOPED_TRACE(i);
            const void* dcd = Bytes(writingDraws[i]);
            EXPECT_EQ(DescLayout::Load<DescLayout::Dcd::CzEnable>(dcd), 1u);
            EXPECT_EQ(DescLayout::Load<DescLayout::Dcd::BczUpdateEnable>(dcd), 1u);
        }
        uint64_t buffers[2] = {};
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const auto* fbd = reinterpret_cast<const GpuFbd*>(Bytes(frames[i]));
            EXPECT_EQ(GpuFbdGetCzEnable(fbd), 1u);
            EXPECT_EQ(GpuFbdGetCzStoreZminAsMajor(fbd), 0u);
            EXPECT_EQ(GpuFbdGetCzWriteRowStride(fbd), kCzRowStride);
            EXPECT_EQ(GpuFbdGetCzWriteSurfaceStride(fbd), kCzBytes);
            buffers[i] = GpuFbdGetCzWriteAddress(fbd);
            EXPECT_NE(buffers[i], 0u);
        }
        ASSERT_EQ(clears.size(), c.barrier ? 2u : 1u);
        EXPECT_EQ(clears[0].clearAddress, buffers[0]);
        if (c.barrier) {
            EXPECT_NE(buffers[1], buffers[0]);
            EXPECT_EQ(clears[1].clearAddress, buffers[1]);
        } else {
            EXPECT_EQ(buffers[1], buffers[0]);
        }
        for (const JobDecoder::FcpCommand& clear : clears) {
            EXPECT_EQ(clear.clearValue, 0xFFFFFFFFu);
            EXPECT_EQ(clear.clearWords, kCzBytes / 4);
        }
        // What the device left: every word of each CZ buffer the frames
        // name, the reused one included, and of the writing pass's DZ
        // buffer.
        for (uint64_t buffer : buffers) {
            EXPECT_EQ(WordsOtherThan(buffer, kCzBytes, 0xFFFFFFFFu), 0u);
        }
        ASSERT_EQ(dzClears.size(), 1u);
        EXPECT_EQ(WordsOtherThan(dzClears[0].clearAddress, dzClears[0].clearWords * 4, 0x7FFF7FFFu), 0u);
        EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
    }
    KREL_LOADER_FN(vkFreeCommandBuffers)(m_device, m_pool, static_cast<uint32_t>(recorded.size()), recorded.data());
}

// One clearing pass of 0, 1 or 2 writing draws: a frame gets coarse Z
// only from its second draw on, and a frame of one small draw (3
// vertices, one instance) renders as a single bin.
TEST_F(DrawEnhanceLoaderTest, TwoDrawsGiveTheFrameCoarseZAndOneSmallDrawRendersAsOneBin)
{
    const struct {
        const char* name;
        uint32_t draws;
        uint32_t czEnable;
        uint32_t oneBin;
    } cases[] = {
        {"no draws", 0, 0, 0},
        {"one draw", 1, 0, 1},
        {"two draws", 2, 1, 0},
    };
    std::vector<VkCommandBuffer> recorded;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VkCommandBuffer cb = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
        recorded.push_back(cb);
        Pass(cb, m_clearPass, m_clearFramebuffer, m_writing, c.draws);
        ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
        const std::vector<KmdModelJob> jobs = RunJobs(cb, kWaitNs, true);
        std::vector<uint64_t> frames;
        size_t clears = 0;
        for (size_t j = 0; j < jobs.size(); ++j) {
            if (jobs[j].type == GPU_JDH_JOB_TYPE_RENDER) {
                frames.push_back(jobs[j].value);
            } else if (jobs[j].fcpCommand == GPU_FCP_CMD_BUFFER_CLEAR) {
                ++clears;
            }
        }
        ASSERT_EQ(frames.size(), 1u);
        const auto* fbd = reinterpret_cast<const GpuFbd*>(Bytes(frames[0]));
        EXPECT_EQ(GpuFbdGetCzEnable(fbd), c.czEnable);
        EXPECT_EQ(GpuFbdGetOneBinEnable(fbd), c.oneBin);
        if (c.czEnable == 0) {
            EXPECT_EQ(GpuFbdGetCzWriteAddress(fbd), 0u);
            EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::DzEnable>(fbd), 0u);
            EXPECT_EQ(clears, 0u);
        } else {
            EXPECT_EQ(WordsOtherThan(GpuFbdGetCzWriteAddress(fbd), kCzBytes, 0xFFFFFFFFu), 0u);
        }
    }
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
    KREL_LOADER_FN(vkFreeCommandBuffers)(m_device, m_pool, static_cast<uint32_t>(recorded.size()), recorded.data());
}

// The pipeline's verdict takes the depth-stencil mode its creation chose
// for the fragment stage: a stage that may discard has its depth tested
// early and updated late, so its draws keep the coarse-Z tests but never
// update coarse Z, and the frame, whose draws used draw discard without
// the update, gets no draw-discard buffer.  The device reads each draw's
// bits from its draw-call descriptor.
TEST_F(DrawEnhanceLoaderTest, AFragmentStageThatMayDiscardNeverUpdatesCoarseZ)
{
    const struct {
        const char* name;
        VkPipeline pipeline;
        uint32_t update;
        size_t dzClears;
    } cases[] = {
        {"plain fragment stage", m_writing, 1, 1},
        {"discarding fragment stage", m_discarding, 0, 0},
    };
    std::vector<VkCommandBuffer> recorded;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VkCommandBuffer cb = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
        recorded.push_back(cb);
        Pass(cb, m_clearPass, m_clearFramebuffer, c.pipeline, 2);
        ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
        const std::vector<KmdModelJob> jobs = RunJobs(cb, kWaitNs, true);
        std::vector<uint64_t> draws;
        std::vector<uint64_t> frames;
        size_t dzClears = 0;
        for (size_t j = 0; j < jobs.size(); ++j) {
            const KmdModelJob& job = jobs[j];
            if (job.type == GPU_JDH_JOB_TYPE_RENDER) {
                frames.push_back(job.value);
            } else if (job.type == GPU_JDH_JOB_TYPE_BINNING && frames.empty()) {
                for (uint32_t p = 0; p < job.followedCount && p < KMD_MODEL_JOB_POINTERS; ++p) {
                    if (job.followed[p].what == Kmd::CP_POINTER_DCD) {
                        draws.push_back(job.followed[p].address);
                    }
                }
            } else if (job.fcpCommand == GPU_FCP_CMD_BUFFER_CLEAR &&
                       JobDecoder::ReadFcp(job.address).clearValue == 0x7FFF7FFFu) {
                ++dzClears;
            }
        }
        ASSERT_EQ(draws.size(), 2u);
        for (size_t i = 0; i < draws.size(); ++i) {
            SCOPED_TRACE(i);
            const void* dcd = Bytes(draws[i]);
            EXPECT_EQ(DescLayout::Load<DescLayout::Dcd::CzEnable>(dcd), 1u);
            EXPECT_EQ(DescLayout::Load<DescLayout::Dcd::BczTestEnable>(dcd), 1u);
            EXPECT_EQ(DescLayout::Load<DescLayout::Dcd::RczTestEnable>(dcd), 1u);
            EXPECT_EQ(DescLayout::Load<DescLayout::Dcd::BczUpdateEnable>(dcd), c.update);
            EXPECT_EQ(DescLayout::Load<DescLayout::Dcd::DrawDiscardEnable>(dcd), 1u);
        }
        ASSERT_EQ(frames.size(), 1u);
        const auto* fbd = reinterpret_cast<const GpuFbd*>(Bytes(frames[0]));
        EXPECT_EQ(GpuFbdGetCzEnable(fbd), 1u);
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::DzEnable>(fbd), c.dzClears);
        EXPECT_EQ(dzClears, c.dzClears);
    }
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
    KREL_LOADER_FN(vkFreeCommandBuffers)(m_device, m_pool, static_cast<uint32_t>(recorded.size()), recorded.data());
}

}  // namespace
