// Render-node trees over host memory and the emulated device's memory:
// where each scheme keeps the nodes, the node-count limits, the failures
// of each step and what the tree gives back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/tests/mmngr_test_devmem.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/cmdbuf/render_node_tree.h"

namespace RenderNodeTreeTest {

// The device as a tree sees it.
struct TreeDevice {
    uint32_t scheme;
    const Core::DevMemAllocator* devMem;
    uint32_t GetDataDriven2dScheme() const { return scheme; }
    const Core::DevMemAllocator* GetDevMemAllocator() const { return devMem; }
};

VkRenderNodeTreeCreateInfoQORVIX Nodes(uint32_t count)
{
    return {VK_STRUCTURE_TYPE_MAX_ENUM, nullptr, count};
}

class RenderNodeTreeTest : public DevMemFixture {
protected:
    // Device-memory objects live beside the allocator's own.
    int DeviceBlocks() const { return host.Live() - base; }

    TestSupport::HostAllocator m_host;
};

TEST_F(RenderNodeTreeTest, EachSchemeKeepsItsNodesWhereItSaysAndGivesThemBack)
{
    static_assert(sizeof(VkRenderNodeQORVIX) == 280);
    struct Case {
        uint32_t scheme;
        bool deviceNodes;
    };
    const Case cases[] = {{0, false}, {1, false}, {2, true}, {3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        m_host.ClearRequests();
        {
            Core::RenderNodeTree tree(TreeDevice{c.scheme, &allocator}, m_host.Allocator());
            EXPECT_EQ(tree.GetNodeCount(), 0u);
            EXPECT_EQ(tree.GetRenderNodesCpuAddr(), nullptr);
            ASSERT_EQ(tree.Init(Nodes(3)), EC_SUCCESS);
            EXPECT_EQ(tree.GetNodeCount(), 3u);

            VkRenderNodeQORVIX* nodes = nullptr;
            ASSERT_EQ(tree.Map(nodes), EC_SUCCESS);
            ASSERT_NE(nodes, nullptr);
            EXPECT_EQ(nodes, tree.GetRenderNodesCpuAddr());
            const Core::RenderNodeTreeInternal& impl = tree.GetImpl();
            const Core::DeviceMemory* nodeMemory = impl.GetNodeMemory();
            if (c.deviceNodes) {
                // Node array and working data: two device blocks, no host one.
                EXPECT_TRUE(m_host.Requests().empty());
                ASSERT_NE(nodeMemory, nullptr);
                EXPECT_GE(nodeMemory->GetSize(), 3u * 280u);
                EXPECT_EQ(nodeMemory->GetGpuAddr() % 256, 0u);
                EXPECT_EQ(reinterpret_cast<uint64_t>(nodes), nodeMemory->GetCpuAddr());
                EXPECT_NE(tree.GetRenderNodesGpuAddr(), 0u);
                EXPECT_EQ(tree.GetRenderNodesGpuAddr(), nodeMemory->GetGpuAddr());
                EXPECT_EQ(DeviceBlocks(), 2);
            } else {
                ASSERT_EQ(m_host.Requests().size(), 1u);
                EXPECT_EQ(m_host.Requests()[0].size, 3u * 280u);
                EXPECT_EQ(m_host.Requests()[0].alignment, 8u);
                EXPECT_TRUE(m_host.IsLive(nodes));
                EXPECT_EQ(nodeMemory, nullptr);
                // Nothing the GPU could read the nodes at.
                EXPECT_EQ(tree.GetRenderNodesGpuAddr(), 0u);
                EXPECT_EQ(DeviceBlocks(), 1);
            }
            const Core::DeviceMemory* working = impl.GetWorkingMemory();
            ASSERT_NE(working, nullptr);
            EXPECT_GE(working->GetSize(), 3u * 12544u);
            EXPECT_EQ(working->GetGpuAddr() % 256, 0u);
            tree.Unmap();
            EXPECT_EQ(tree.GetRenderNodesCpuAddr(), nodes) << "the array stays mapped";
        }
        EXPECT_EQ(m_host.Live(), 0);
        EXPECT_EQ(DeviceBlocks(), 0);
    }
}

// What the application writes through the mapping is in the device memory
// the GPU reads at the tree's GPU address (the emulated device maps GPU
// addresses at the same CPU addresses), and a later mapping reads it back.
TEST_F(RenderNodeTreeTest, NodesWrittenThroughTheMappingAreWhatTheGpuReads)
{
    Core::RenderNodeTree tree(TreeDevice{2, &allocator}, m_host.Allocator());
    ASSERT_EQ(tree.Init(Nodes(4)), EC_SUCCESS);
    std::vector<uint8_t> pattern(4 * 280);
    for (size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    VkRenderNodeQORVIX* nodes = nullptr;
    ASSERT_EQ(tree.Map(nodes), EC_SUCCESS);
    ASSERT_NE(nodes, nullptr);
    std::memcpy(nodes, pattern.data(), pattern.size());
    tree.Unmap();

    const uint64_t gpu = tree.GetRenderNodesGpuAddr();
    ASSERT_NE(gpu, 0u);
    const auto* seen = reinterpret_cast<const uint8_t*>(gpu);
    EXPECT_EQ(std::vector<uint8_t>(seen, seen + pattern.size()), pattern);
    // The last node ends where the array ends: node 3 starts at byte 840.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&nodes[3]) - reinterpret_cast<const uint8_t*>(nodes), 840);

    VkRenderNodeQORVIX* again = nullptr;
    ASSERT_EQ(tree.Map(again), EC_SUCCESS);
    EXPECT_EQ(again, nodes);
    EXPECT_EQ(std::memcmp(again, pattern.data(), pattern.size()), 0);
    tree.Unmap();
}

// 15,339,168 nodes of 280 bytes are the most whose size fits in 32 bits:
// that count reaches the allocation (refused here, so the test takes no
// 4 GiB), one more and none at all are refused before anything is asked.
TEST_F(RenderNodeTreeTest, NodeCountsAreCheckedBeforeAnyAllocation)
{
    struct Case {
        const char* name;
        uint32_t scheme;
        uint32_t count;
        ErrorCode result;
        bool reachesAllocation;
    };
    const Case cases[] = {
        {"no nodes, host", 1, 0, EC_OUT_OF_HOST_MEMORY, false},
        {"no nodes, device", 2, 0, EC_OUT_OF_HOST_MEMORY, false},
        {"too many, host", 1, 15339169, EC_OUT_OF_DEVICE_MEMORY, false},
        {"too many, device", 2, 15339169, EC_OUT_OF_DEVICE_MEMORY, false},
        {"too many, unknown scheme", 7, 15339169, EC_OUT_OF_DEVICE_MEMORY, false},
        {"the most, host", 1, 15339168, EC_OUT_OF_HOST_MEMORY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_host.ClearRequests();
        Core::RenderNodeTree tree(TreeDevice{c.scheme, &allocator}, m_host.Allocator());
        m_host.FailNext(1);
        EXPECT_EQ(tree.Init(Nodes(c.count)), c.result);
        m_host.FailNone();
        EXPECT_EQ(DeviceBlocks(), 0);
        EXPECT_EQ(tree.GetRenderNodesCpuAddr(), nullptr);
        const std::vector<TestSupport::HostAllocator::Request> requests = m_host.Requests();
        if (c.reachesAllocation) {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].size, 4294967040u);
            EXPECT_EQ(requests[0].alignment, 8u);
        } else {
            EXPECT_TRUE(requests.empty());
        }
    }
}

// A scheme outside 0-3 is refused before any allocation; device memory
// the tree cannot have is the allocator's failure; a node array whose
// working data cannot be had stays until the tree goes.
TEST_F(RenderNodeTreeTest, EachStepFailsWithItsOwnCode)
{
    for (uint32_t scheme : {4u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(scheme);
        m_host.ClearRequests();
        Core::RenderNodeTree tree(TreeDevice{scheme, &allocator}, m_host.Allocator());
        EXPECT_EQ(tree.Init(Nodes(2)), EC_INITIALIZATION_FAILED);
        EXPECT_TRUE(m_host.Requests().empty());
        EXPECT_EQ(DeviceBlocks(), 0);
    }
    {
        // Device nodes without a device-memory allocator.
        Core::RenderNodeTree tree(TreeDevice{2, nullptr}, m_host.Allocator());
        EXPECT_EQ(tree.Init(Nodes(2)), EC_OUT_OF_DEVICE_MEMORY);
        EXPECT_EQ(tree.GetRenderNodesCpuAddr(), nullptr);
        EXPECT_EQ(tree.GetRenderNodesGpuAddr(), 0u);
    }
    {
        // Host nodes, then no device memory for the working data.
        Core::RenderNodeTree tree(TreeDevice{1, nullptr}, m_host.Allocator());
        EXPECT_EQ(tree.Init(Nodes(2)), EC_OUT_OF_DEVICE_MEMORY);
        EXPECT_NE(tree.GetRenderNodesCpuAddr(), nullptr);
        EXPECT_EQ(tree.GetImpl().GetWorkingMemory(), nullptr);
        EXPECT_EQ(m_host.Live(), 1);
    }
    EXPECT_EQ(m_host.Live(), 0);
    EXPECT_EQ(DeviceBlocks(), 0);
}

}  // namespace RenderNodeTreeTest
