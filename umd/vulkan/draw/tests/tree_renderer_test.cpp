// A command buffer's tree renderer on the emulated device: made on the
// first RenderTrees, dropped when its Init fails, told of every subpass end
// and reset, destroyed with the buffer; and the driver's own renderer,
// which records nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "umd/vulkan/cmdbuf/tests/pass_recording_fixture.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/cmdbuf/render_node_tree.h"
#include "umd/vulkan/cmdbuf/tree_renderer.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/draw/draw_commands.h"
#include "umd/vulkan/pipeline/pipeline_table.h"
#include "umd/vulkan/resource/descriptor_set_table.h"

namespace TreeRendererTest {

// What the renderers of a test heard, in order.
std::vector<std::string> g_events;
ErrorCode g_initResult = EC_SUCCESS;
const Core::PipelineTable* g_pipelines = nullptr;
const Core::DescriptorSetTable* g_sets = nullptr;
Core::RenderNodeTree* const* g_trees = nullptr;
unsigned g_count = 0;

class RecordingRenderer final : public Core::TreeRenderer {
public:
    ErrorCode Init() override
    {
        g_events.push_back("init");
        return g_initResult;
    }
    void Render(const Core::PipelineTable& pipelines, const Core::DescriptorSetTable& sets,
                Core::RenderNodeTree* const* trees, unsigned count) override
    {
        g_events.push_back("render");
        g_pipelines = &pipelines;
        g_sets = &sets;
        g_trees = trees;
        g_count = count;
    }
    void OnSubpassEnd() override { g_events.push_back("subpass end"); }
    void Reset() override { g_events.push_back("reset"); }
    ~RecordingRenderer() override { g_events.push_back("destroyed"); }
};

Core::TreeRenderer* MakeRecordingRenderer(Core::HostMemAllocator& allocator)
{
    g_events.push_back("made");
    return allocator.NewObject<RecordingRenderer>();
}

Core::TreeRenderer* MakeNoRenderer(Core::HostMemAllocator&)
{
    g_events.push_back("made");
    return nullptr;
}

class TreeRendererTest : public PassRecordingTest {
protected:
    void SetUp() override
    {
        g_events.clear();
        g_initResult = EC_SUCCESS;
        g_trees = nullptr;
        PassRecordingTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        Core::Device& device = Device();
        m_pipelines = std::make_unique<Core::PipelineTable>(device, m_host);
        m_sets = std::make_unique<Core::DescriptorSetTable>(device, m_host);
        m_tree = std::make_unique<Core::RenderNodeTree>(device, m_host);
        ASSERT_EQ(m_tree->Init({VK_STRUCTURE_TYPE_MAX_ENUM, nullptr, 2}), EC_SUCCESS);
        m_treeList[0] = m_tree.get();
    }
    void TearDown() override
    {
        Core::TreeRenderer::SetFactory(nullptr);
        m_tree.reset();
        m_sets.reset();
        m_pipelines.reset();
        PassRecordingTest::TearDown();
    }

    void RenderTrees() { Impl().RenderTrees(*m_pipelines, *m_sets, m_treeList, 1); }
    void Reset() { Front().Reset(0); }

    std::unique_ptr<Core::PipelineTable> m_pipelines;
    std::unique_ptr<Core::DescriptorSetTable> m_sets;
    std::unique_ptr<Core::RenderNodeTree> m_tree;
    Core::RenderNodeTree* m_treeList[1] = {};
};

using Events = std::vector<std::string>;

// A renderer whose Init fails is destroyed at once and forgotten: its
// failure is the recording's, and after the reset that clears it the next
// RenderTrees makes a new renderer, which then stays for every later call
// and hears the buffer's resets until the buffer goes.
TEST_F(TreeRendererTest, ARendererWhoseInitFailsIsDestroyedAndTheNextRenderTreesMakesANewOne)
{
    Core::TreeRenderer::SetFactory(&MakeRecordingRenderer);
    g_initResult = EC_OUT_OF_DEVICE_MEMORY;
    TestSupport::LogLines log;
    RenderTrees();
    EXPECT_EQ(log.Count("CORE", "ERROR", "Init tree renderer failed: 1."), 1) << log.Text();
    EXPECT_EQ(g_events, (Events{"made", "init", "destroyed"}));
    EXPECT_EQ(Impl().GetTreeRenderer(), nullptr);
    EXPECT_EQ(Impl().GetErrorState(), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_FALSE(Impl().GetRenderPassInstance().GetImpl().GetContainsRenderNodeTree());
    // Nothing more is recorded once the recording has failed.
    RenderTrees();
    EXPECT_EQ(g_events.size(), 3u);
    EXPECT_EQ(Front().End(), EC_OUT_OF_DEVICE_MEMORY);

    g_events.clear();
    g_initResult = EC_SUCCESS;
    Reset();
    ASSERT_EQ(Begin(), EC_SUCCESS);
    EXPECT_TRUE(g_events.empty()) << "no renderer to reset";
    RenderTrees();
    EXPECT_EQ(g_events, (Events{"made", "init", "render"}));
    Core::TreeRenderer* const renderer = Impl().GetTreeRenderer();
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(g_pipelines, m_pipelines.get());
    EXPECT_EQ(g_sets, m_sets.get());
    EXPECT_EQ(g_trees, m_treeList);
    EXPECT_EQ(g_count, 1u);

    RenderTrees();
    ASSERT_EQ(Front().End(), EC_SUCCESS);
    Reset();
    EXPECT_EQ(g_events, (Events{"made", "init", "render", "render", "reset"}));
    EXPECT_EQ(Impl().GetTreeRenderer(), renderer);

    g_events.clear();
    FreeCommandBuffer(*m_pool, m_cbObject);
    m_cb = nullptr;
    m_cbObject = nullptr;
    EXPECT_EQ(g_events, (Events{"destroyed"}));
}

TEST_F(TreeRendererTest, ARendererThatCannotBeMadeFailsTheRecordingWithTwo)
{
    Core::TreeRenderer::SetFactory(&MakeNoRenderer);
    TestSupport::LogLines log;
    RenderTrees();
    EXPECT_EQ(log.Count("CORE", "ERROR", "Create tree renderer failed."), 1) << log.Text();
    EXPECT_EQ(g_events, (Events{"made"}));
    EXPECT_EQ(Impl().GetTreeRenderer(), nullptr);
    EXPECT_EQ(Front().End(), EC_OUT_OF_HOST_MEMORY);
}

// Trees drawn in a subpass mark the pass as holding them, and the renderer
// hears the end of each subpass after its rendering jobs.
TEST_F(TreeRendererTest, TheRendererHearsTheEndOfEverySubpass)
{
    Core::TreeRenderer::SetFactory(&MakeRecordingRenderer);
    const VkRenderPassBeginInfo pass = KeptEmptyPass(2);
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_GRAPHICS, &GraphicsPipeline());
    Front().BeginRenderPass(&pass);
    RenderTrees();
    EXPECT_TRUE(Impl().GetRenderPassInstance().GetImpl().GetContainsRenderNodeTree());
    Core::Draw(Front(), 3, 1, 0, 0, 0, false);
    EXPECT_EQ(g_events, (Events{"made", "init", "render"}));
    Front().NextSubpass(VK_SUBPASS_CONTENTS_INLINE);
    EXPECT_EQ(g_events.back(), "subpass end");
    Core::Draw(Front(), 3, 1, 0, 0, 0, false);
    Front().EndRenderPass();
    EXPECT_EQ(g_events, (Events{"made", "init", "render", "subpass end", "subpass end"}));
    EXPECT_EQ(Front().End(), EC_SUCCESS);
}

// The driver's renderer accepts trees and records nothing; the tree on
// the device's own scheme (2 on the emulated device) is in device memory.
TEST_F(TreeRendererTest, TheDriversRendererRecordsNothing)
{
    EXPECT_EQ(Device().GetDataDriven2dScheme(), 2u);
    EXPECT_NE(m_tree->GetRenderNodesGpuAddr(), 0u);
    const size_t before = Recorded().size();
    RenderTrees();
    RenderTrees();
    ASSERT_NE(Impl().GetTreeRenderer(), nullptr);
    EXPECT_EQ(Recorded().size(), before);
    EXPECT_EQ(Front().End(), EC_SUCCESS);
}

}  // namespace TreeRendererTest
