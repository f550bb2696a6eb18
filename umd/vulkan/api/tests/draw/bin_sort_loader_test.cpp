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

#include "umd/vulkan/api/tests/kernel_queue_id.h"
#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/api/tests/pass_pipeline_info.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/fbd.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/desc/rjd_tjd.h"
#include "umd/desc/svd_cfd.h"
#include "umd/desc/tests/job_decoder.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/shader/spv_binary.h"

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

class BinSortLoaderTest : public LoaderDevice {
protected:
    void SetUp() override
    {
        m_validation = true;
        LoaderDevice::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        const VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &pool, nullptr, &m_pool), VK_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(MakeTarget());
        ASSERT_NO_FATAL_FAILURE(MakePass());
        ASSERT_NO_FATAL_FAILURE(MakePipeline());
        ASSERT_NO_FATAL_FAILURE(MakeIndirectBuffer());
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            (void)KREL_LOADER_FN(vkDeviceWaitIdle)(m_device);
            KREL_LOADER_FN(vkDestroyPipeline)(m_device, m_pipeline, nullptr);
            for (VkShaderModule m : m_modules) {
                KREL_LOADER_FN(vkDestroyShaderModule)(m_device, m, nullptr);
            }
            KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, m_layout, nullptr);
            KREL_LOADER_FN(vkDestroyFramebuffer)(m_device, m_framebuffer, nullptr);
            KREL_LOADER_FN(vkDestroyRenderPass)(m_device, m_pass, nullptr);
            KREL_LOADER_FN(vkDestroyImageView)(m_device, m_view, nullptr);
            KREL_LOADER_FN(vkDestroyImage)(m_device, m_image, nullptr);
            KREL_LOADER_FN(vkDestroyBuffer)(m_device, m_indirect, nullptr);
            for (VkDeviceMemory memory : {m_imageMemory, m_indirectMemory}) {
                KREL_LOADER_FN(vkFreeMemory)(m_device, memory, nullptr);
            }
            KREL_LOADER_FN(vkDestroyCommandPool)(m_device, m_pool, nullptr);
        }
        LoaderDevice::TearDown();
    }

    void MakeTarget()
    {
        VkImageCreateInfo image{};
        image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image.imageType = VK_IMAGE_TYPE_2D;
        image.format = VK_FORMAT_R8G8B8A8_UNORM;
        image.extent = {kWidth, kHeight, 1};
        image.mipLevels = 1;
        image.arrayLayers = 1;
        image.samples = VK_SAMPLE_COUNT_1_BIT;
        image.tiling = VK_IMAGE_TILING_OPTIMAL;
        image.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        ASSERT_EQ(KREL_LOADER_FN(vkCreateImage)(m_device, &image, nullptr, &m_image), VK_SUCCESS);
        VkMemoryRequirements needs{};
        KREL_LOADER_FN(vkGetImageMemoryRequirements)(m_device, m_image, &needs);
        const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, 0};
        ASSERT_EQ(KREL_LOADER_FN(vkAllocateMemory)(m_device, &alloc, nullptr, &m_imageMemory), VK_SUCCESS);
        ASSERT_EQ(KREL_LOADER_FN(vkBindImageMemory)(m_device, m_image, m_imageMemory, 0), VK_SUCCESS);
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = m_image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = image.format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateImageView)(m_device, &view, nullptr, &m_view), VK_SUCCESS);
    }

    void MakePass()
    {
        VkAttachmentDescription colour{};
        colour.format = VK_FORMAT_R8G8B8A8_UNORM;
        colour.samples = VK_SAMPLE_COUNT_1_BIT;
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        colour.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        colour.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        const VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &reference;
        const VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 1, &colour, 1,
                                          &subpass, 0, nullptr};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateRenderPass)(m_device, &info, nullptr, &m_pass), VK_SUCCESS);
        const VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, m_pass, 1, &m_view,
                                         kWidth, kHeight, 1};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateFramebuffer)(m_device, &fb, nullptr, &m_framebuffer), VK_SUCCESS);
    }

    VkShaderModule GlslModule(const char* glsl, glslang_stage_t stage)
    {
        Core::HostMemAllocator host;
        Core::ShaderGenerator::SpvBinary* binary = Core::ShaderGenerator::ConvertGlslToSpv(glsl, stage, host);
        EXPECT_NE(binary, nullptr);
        if (binary == nullptr) {
            return VK_NULL_HANDLE;
        }
        const VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                            binary->GetSize(), binary->GetCode()};
        VkShaderModule module = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateShaderModule)(m_device, &info, nullptr, &module), VK_SUCCESS);
        host.DeleteObject(binary);
        m_modules.push_back(module);
        return module;
    }

    void MakePipeline()
    {
        VkPipelineLayoutCreateInfo layout{};
        layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layout, nullptr, &m_layout), VK_SUCCESS);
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
        create.info.layout = m_layout;
        create.info.renderPass = m_pass;
        ASSERT_EQ(
            KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &create.info, nullptr, &m_pipeline),
            VK_SUCCESS);
    }

    // One non-indexed draw of a triangle, for vkCmdDrawIndirect.
    void MakeIndirectBuffer()
    {
        const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                      nullptr,
                                      0,
                                      sizeof(VkDrawIndirectCommand),
                                      VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT,
                                      VK_SHARING_MODE_EXCLUSIVE,
                                      0,
                                      nullptr};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateBuffer)(m_device, &info, nullptr, &m_indirect), VK_SUCCESS);
        VkMemoryRequirements needs{};
        KREL_LOADER_FN(vkGetBufferMemoryRequirements)(m_device, m_indirect, &needs);
        ASSERT_NE(needs.memoryTypeBits & (1u << kHostVisibleType), 0u);
        const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size,
                                         kHostVisibleType};
        ASSERT_EQ(KREL_LOADER_FN(vkAllocateMemory)(m_device, &alloc, nullptr, &m_indirectMemory), VK_SUCCESS);
        ASSERT_EQ(KREL_LOADER_FN(vkBindBufferMemory)(m_device, m_indirect, m_indirectMemory, 0), VK_SUCCESS);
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
        const uint32_t queue = KernelQueueId(m_queues[0]);
        std::vector<KmdModelJob> jobs(8192);
        // Only this submission's jobs count.
        const size_t before = KmdModelQueueJobs(queue, jobs.data(), jobs.size());
        EXPECT_EQ(SubmitAndWait(cb, Fence(), kWaitNs), VK_SUCCESS);
        EXPECT_EQ(KmdModelQueueCpFault(queue), 0u);
        jobs.resize(KmdModelQueueJobs(queue, jobs.data(), jobs.size()));
        KREL_LOADER_FN(vkFreeCommandBuffers)(m_device, m_pool, 1, &cb);
        if (jobs.size() < before) {
            ADD_FAILURE() << "the device forgot jobs";
            return {};
        }
        return std::vector<KmdModelJob>(jobs.begin() + static_cast<std::ptrdiff_t>(before), jobs.end());
    }

    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkImage m_image = VK_NULL_HANDLE;
    VkDeviceMemory m_imageMemory = VK_NULL_HANDLE;
    VkImageView m_view = VK_NULL_HANDLE;
    VkRenderPass m_pass = VK_NULL_HANDLE;
    VkFramebuffer m_framebuffer = VK_NULL_HANDLE;
    VkPipelineLayout m_layout = VK_NULL_HANDLE;
    VkPipeline m_pipeline = VK_NULL_HANDLE;
    VkBuffer m_indirect = VK_NULL_HANDLE;
    VkDeviceMemory m_indirectMemory = VK_NULL_HANDLE;
    std::vector<VkShaderModule> m_modules;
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
