// Bin sorting as an application meets it, through the system loader with
// the validation layer watching: a pass whose draws bring 3,000 vertices or
// more (or any indirect draw) over a render area of a few bins gets, after
// its binning work and before its rendering job, a cache flush and the FCP
// sort job that reads the tiler's bins through the tiling job; the tiling
// job is marked for sorting and the rendering job reads the sorted bins
// where the sort job writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/pass_device.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/fbd.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/desc/rjd_tjd.h"
#include "umd/desc/svd_cfd.h"
#include "umd/desc/tests/job_decoder.h"

namespace {

constexpr uint32_t kWidth = 2048;
constexpr uint32_t kHeight = 256;
constexpr uint64_t kWaitNs = 20ull * 1000 * 1000 * 1000;
// The tiling job names the tiler's bin data at this byte.
constexpr uint64_t kTjdBinDataByte = 40;
// The sorted bins of one layer.
constexpr uint64_t kSortedBinBytesPerLayer = 64;

const char* const kVertex =
    "#version 450\n"
    "void main() { gl_Position = vec4(float(gl_VertexIndex % 3) * 0.5 - 0.5, float(gl_VertexIndex % 2), 0.5, 1.0); "
    "}\n";
const char* const kFragment =
    "#version 450\nlayout(location = 0) out vec4 colour;\nvoid main() { colour = vec4(1.0); }\n";

template <typename Layout>
uint64_t Load(uint64_t address)
{
    return DescLayout::Load<Layout>(reinterpret_cast<const void*>(address));
}

class BinSortLoaderTest : public PassDevice {
protected:
    void SetUp() override
    {
        m_validation = true;
        PassDevice::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(MakeTarget(VK_FORMAT_R8G8B8A8_UNORM, {kWidth, kHeight},
                                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_ASPECT_COLOR_BIT));
        ASSERT_NO_FATAL_FAILURE(MakePass(false, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_IMAGE_LAYOUT_UNDEFINED,
                                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, m_pass, m_framebuffer));
        PassPipelineInfo create({kWidth, kHeight});
        create.Stages(GlslModule(kVertex, GLSLANG_STAGE_VERTEX), GlslModule(kFragment, GLSLANG_STAGE_FRAGMENT));
        VkPipelineColorBlendAttachmentState blend{};
        blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                               VK_COLOR_COMPONENT_A_BIT;
        VkPipelineColorBlendStateCreateInfo blendState{};
        blendState.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        blendState.attachmentCount = 1;
        blendState.pAttachments = &blend;
        create.info.pColorBlendState = &blendState;
        m_pipeline = MakePipeline(create, m_pass);
        ASSERT_NO_FATAL_FAILURE(MakeIndirectBuffer());
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            (void)KREL_LOADER_FN(vkDeviceWaitIdle)(m_device);
            KREL_LOADER_FN(vkDestroyBuffer)(m_device, m_indirect, nullptr);
            KREL_LOADER_FN(vkFreeMemory)(m_device, m_indirectMemory, nullptr);
        }
        PassDevice::TearDown();
    }

    // One non-indexed draw of a triangle, for vkCmdDrawIndirect.
    void MakeIndirectBuffer()
    {
        ASSERT_NO_FATAL_FAILURE(BoundHostBuffer(sizeof(VkDrawIndirectCommand), VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT,
                                                m_indirect, m_indirectMemory));
        void* mapped = nullptr;
        ASSERT_EQ(KREL_LOADER_FN(vkMapMemory)(m_device, m_indirectMemory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
        *static_cast<VkDrawIndirectCommand*>(mapped) = {3, 1, 0, 0};
        KREL_LOADER_FN(vkUnmapMemory)(m_device, m_indirectMemory);
    }

    // One pass over `area` with the given draws, submitted; the jobs the
    // device ran for it, in the order it ran them.
    struct Draws {
        std::vector<uint32_t> vertices;
        bool indirect;
    };
    std::vector<KmdModelJob> RunPass(const VkRect2D& area, const Draws& draws)
    {
        VkCommandBuffer cb = VK_NULL_HANDLE;
        EXPECT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
        if (cb == VK_NULL_HANDLE) {
            return {};
        }
        VkClearValue clear{};
        const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, m_pass, m_framebuffer,
                                          area, 1, &clear};
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline);
        for (uint32_t vertices : draws.vertices) {
            KREL_LOADER_FN(vkCmdDraw)(cb, vertices, 1, 0, 0);
        }
        if (draws.indirect) {
            KREL_LOADER_FN(vkCmdDrawIndirect)(cb, m_indirect, 0, 1, sizeof(VkDrawIndirectCommand));
        }
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
        EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
        return RunJobs(cb, kWaitNs);
    }

    VkRenderPass m_pass = VK_NULL_HANDLE;
    VkFramebuffer m_framebuffer = VK_NULL_HANDLE;
    VkPipeline m_pipeline = VK_NULL_HANDLE;
    VkBuffer m_indirect = VK_NULL_HANDLE;
    VkDeviceMemory m_indirectMemory = VK_NULL_HANDLE;
};

size_t Find(const std::vector<KmdModelJob>& jobs, bool (*match)(const KmdModelJob&), size_t from = 0)
{
    for (size_t i = from; i < jobs.size(); ++i) {
        if (match(jobs[i])) {
            return i;
        }
    }
    return jobs.size();
}

bool IsTiling(const KmdModelJob& job)
{
    return job.type == GPU_JDH_JOB_TYPE_TILING;
}
bool IsBinning(const KmdModelJob& job)
{
    return job.type == GPU_JDH_JOB_TYPE_BINNING;
}
bool IsRendering(const KmdModelJob& job)
{
    return job.type == GPU_JDH_JOB_TYPE_RENDER;
}
bool IsSort(const KmdModelJob& job)
{
    return job.fcpProgram == GPU_FCP_TYPE_BIN_PRIMITIVE_SORT;
}

// The sort follows every binning job of the pass (the bins exist only
// then) and precedes the rendering job that reads its result.  The render
// area is eight by two tiles of the pass's own tile size, which the first,
// unsorted pass shows.
TEST_F(BinSortLoaderTest, ManyVerticesSortTheBinsBetweenBinningAndRendering)
{
    const std::vector<KmdModelJob> probe = RunPass({{0, 0}, {kWidth, kHeight}}, {{3}, false});
    const size_t probeRendering = Find(probe, IsRendering);
    ASSERT_LT(probeRendering, probe.size());
    const auto* probeFbd = reinterpret_cast<const GpuFbd*>(probe[probeRendering].value);
    const Gpu::TileDimensions tile = Gpu::FbdTileDimensions(GpuFbdGetEffectiveTileSize(probeFbd));
    ASSERT_GT(tile.width, 0u);
    ASSERT_LE(8 * tile.width, kWidth);
    ASSERT_LE(2 * tile.height, kHeight);
    const VkRect2D bins8x2 = {{0, 0}, {8 * tile.width, 2 * tile.height}};

    const struct {
        const char* name;
        VkRect2D area;
        Draws draws;
        bool sorted;
    } cases[] = {
        {"2,999 vertices", bins8x2, {{2000, 999}, false}, false},
        {"3,000 vertices", bins8x2, {{2000, 999, 1}, false}, true},
        {"one indirect draw", bins8x2, {{}, true}, true},
        {"3,000 vertices, area off the origin", {{8, 0}, {8 * tile.width, 2 * tile.height}}, {{3000}, false},
         false},
        {"3,000 vertices, seven bins across", {{0, 0}, {7 * tile.width, 2 * tile.height}}, {{3000}, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<KmdModelJob> jobs = RunPass(c.area, c.draws);
        const size_t tiling = Find(jobs, IsTiling);
        const size_t rendering = Find(jobs, IsRendering);
        ASSERT_LT(tiling, jobs.size());
        ASSERT_LT(rendering, jobs.size());
        size_t lastBinning = tiling;
        for (size_t i = tiling; i < rendering; ++i) {
            lastBinning = IsBinning(jobs[i]) ? i : lastBinning;
        }
        ASSERT_GT(lastBinning, tiling);
        const uint64_t tjd = jobs[tiling].address;
        const uint64_t rjd = jobs[rendering].address;
        const size_t sort = Find(jobs, IsSort);
        if (!c.sorted) {
            EXPECT_EQ(sort, jobs.size());
            EXPECT_EQ(Load<DescLayout::Tjd::BinSortingEnable>(tjd), 0u);
            EXPECT_EQ(Load<DescLayout::Rjd::BinSortingEnable>(rjd), 0u);
            EXPECT_EQ(Load<DescLayout::Rjd::SortedBinArrayPtr>(rjd), 0u);
            continue;
        }
        ASSERT_LT(sort, jobs.size());
        EXPECT_GT(sort, lastBinning);
        EXPECT_LT(sort, rendering);
        // Between the binning work and the sort: the flush of the tiler's
        // bins, and the copy of the bins' address out of the tiling job.
        const size_t flush = Find(jobs, [](const KmdModelJob& j) { return j.type == GPU_JDH_JOB_TYPE_CACHE_FLUSH; },
                                  lastBinning);
        ASSERT_LT(flush, sort);
        const uint64_t cfd = jobs[flush].address;
        using namespace DescLayout::Cfd;
        EXPECT_EQ(Load<InvalidateTilerCache>(cfd), 1u);
        EXPECT_EQ(Load<CleanTilerCache>(cfd), 1u);
        EXPECT_EQ(Load<InvalidateL2Rw>(cfd), 1u);
        EXPECT_EQ(Load<CleanL2Rw>(cfd), 1u);
        EXPECT_EQ(Load<BinningEnable>(cfd), 1u);
        // and no other flag: the device's record of the whole word.
        EXPECT_EQ(jobs[flush].cacheFlushFlags, 0x043Cu);
        const JobDecoder::ProgramData program = JobDecoder::ReadProgram(jobs[sort].address);
        bool copiesBins = false;
        for (size_t i = flush; i < sort; ++i) {
            if (jobs[i].fcpCommand != GPU_FCP_CMD_DMA) {
                continue;
            }
            for (const JobDecoder::DmaCommand& copy : JobDecoder::DmaCommands(jobs[i].address)) {
                copiesBins |= copy.src == tjd + kTjdBinDataByte;
            }
        }
        EXPECT_TRUE(copiesBins);
        EXPECT_EQ(Load<DescLayout::Tjd::BinSortingEnable>(tjd), 1u);
        // The rendering job of layer 0 reads what the sort wrote.
        EXPECT_EQ(Load<DescLayout::Rjd::BinSortingEnable>(rjd), 1u);
        EXPECT_NE(program.outAddress, 0u);
        EXPECT_EQ(Load<DescLayout::Rjd::SortedBinArrayPtr>(rjd), program.outAddress);
        EXPECT_EQ(program.outUnits * 16, kSortedBinBytesPerLayer);
    }
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
}

}  // namespace
