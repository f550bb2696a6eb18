// A buffer fill's compute area on pipeline layouts made by the entry
// points (the set and pipeline layouts are converted from the
// application's create infos there): it names only its destination's set.
// The other transfer command areas are the transfer folder's tests.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "umd/desc/bindless.h"
#include "umd/desc/cjd.h"
#include "umd/desc/jdh.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/resource/buffer_view.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/transfer/tests/transfer_mode_fixture.h"
#include "umd/vulkan/transfer/transfer_mode.h"

namespace {

using TransferModeTests::AreaField;
using TransferModeTests::LowHalf;

// Builds a buffer fill's compute area in memory and reads it back field by field, without
// submitting anything. The test creates its layouts, buffer and view through the Vulkan entry
// points, casts the handles to the driver's own objects and hands those to the transfer builder
// directly. The fixture supplies the device behind the VkDevice handle and frees whatever memory
// the test has put in m_memories, also when an assertion ends the test early.
class TransferModeTest : public TransferModeTests::TransferModeRecording<RecordingTest> {
protected:
    Core::Device* TestDevice() override { return Core::ApiObjectCast<Core::Device*>(m_device); }
    void TearDown() override
    {
        // The frees go through m_device, so they run ahead of the base teardown.
        for (VkDeviceMemory m : m_memories) {
            vkFreeMemory(m_device, m, nullptr);
        }
        TransferModeTests::TransferModeRecording<RecordingTest>::TearDown();
    }

    std::vector<VkDeviceMemory> m_memories;
};

// A buffer fill runs a compute program whose resources are one storage
// buffer in set 2: sets 0 and 1 stay unnamed.
TEST_F(TransferModeTest, AFillDispatchBindsOnlyItsDestination)
{
    using C = Core::ComputeCommandArea;
    VkDescriptorSetLayout sets[3] = {};
    // The index is the set number, and each set has a single descriptor at binding 0. The fill
    // uses only the storage buffer in set 2; the other two are there so that the layout offers
    // more than the fill names.
    const VkDescriptorType types[3] = {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, VK_DESCRIPTOR_TYPE_SAMPLER,
                                       VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
    for (uint32_t i = 0; i < 3; ++i) {
        const VkDescriptorSetLayoutBinding binding{0, types[i], 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        const VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1,
                                                   &binding};
        ASSERT_EQ(vkCreateDescriptorSetLayout(m_device, &info, nullptr, &sets[i]), VK_SUCCESS);
    }
    VkPipelineLayout layouts[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
        // The second layout lacks set 2.
        const VkPipelineLayoutCreateInfo info{
            VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, i == 0 ? 3U : 2U, sets, 0, nullptr};
        ASSERT_EQ(vkCreatePipelineLayout(m_device, &info, nullptr, &layouts[i]), VK_SUCCESS);
    }
    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.size = 4096;
    // Vulkan lets a buffer view be made only on a buffer with a texel buffer usage.
    bufferInfo.usage = VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateBuffer(m_device, &bufferInfo, nullptr, &buffer), VK_SUCCESS);
    VkMemoryRequirements needs{};
    vkGetBufferMemoryRequirements(m_device, buffer, &needs);
    // The size comes from the requirements, which may exceed the 4096 bytes asked for.
    const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, 0};
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(vkAllocateMemory(m_device, &alloc, nullptr, &memory), VK_SUCCESS);
    // Recorded straight after the allocation: a failing ASSERT below returns from the test body,
    // and TearDown still frees the memory.
    m_memories.push_back(memory);
    ASSERT_EQ(vkBindBufferMemory(m_device, buffer, memory, 0), VK_SUCCESS);
    // The whole 4096 bytes seen as 4-byte texels, which makes 1024 elements.
    const VkBufferViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO, nullptr, 0, buffer,
                                          VK_FORMAT_R32_UINT, 0, VK_WHOLE_SIZE};
    VkBufferView view = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateBufferView(m_device, &viewInfo, nullptr, &view), VK_SUCCESS);

    // No shader is compiled: the program is filled in by hand with its kind, local size and
    // layout, and it is never run.
    Core::Program program(m_host);
    program.kind = Core::PIPELINE_KIND_COMPUTE;
    program.compute.localSize[0] = 64;
    program.layout = Core::ApiObjectCast<Core::PipelineLayout*>(layouts[0]);
    Core::TransferBuildInfo info = Info(Core::TRANSFER_KIND_FILL_BUFFER);
    info.bufferInfo.dstBufferView = Core::ApiObjectCast<Core::BufferView*>(view);
    // Only the X count is set; the uniform check below expects Y and Z to come out as 1.
    info.bufferInfo.workGroupCountX = 1000;
    Core::TransferMode mode(*m_dev, m_host, *Impl().GetCommandMemAllocator());
    // The returned address is used both ways: the test reads the area through it as a host pointer
    // and compares the area's pointer fields with it.
    const uint64_t area = reinterpret_cast<uint64_t>(mode.BuildCompute(info, program, nullptr));
    ASSERT_NE(area, 0u);
    EXPECT_EQ(AreaField<DescLayout::Jdh::JobType>(area, C::CJD), GPU_JDH_JOB_TYPE_COMPUTE);
    EXPECT_EQ(AreaField<DescLayout::Jdh::JobIndex>(area, C::CJD), 4u);
    // The three pointer fields must lead to blocks of this same area, so each is compared with the
    // low half of the area's address plus that block's offset.
    EXPECT_EQ(AreaField<DescLayout::Cjd::RmuPtr>(area, C::CJD), LowHalf(area + C::RMU));
    EXPECT_EQ(AreaField<DescLayout::Cjd::BindlessPtr>(area, C::CJD), LowHalf(area + C::BINDLESS));
    EXPECT_EQ(AreaField<DescLayout::Cjd::TsdPtr>(area, C::CJD), LowHalf(area + C::TSD));
    EXPECT_NE(AreaField<DescLayout::Cjd::JobDimensions>(area, C::CJD), 0u);
    // The program reads its group counts (1000, 1, 1) from the uniform block.
    uint64_t xy = 0;
    uint32_t z = 0;
    // X and Y are read as one 64-bit value, X in the low word and Y in the high: 1000 and 1 give
    // 4294968296. Z has an offset of its own and is read separately.
    memcpy(&xy, reinterpret_cast<const void*>(area + C::UNIFORMS + Core::COMPUTE_UNIFORM_GROUP_COUNT_BYTE), 8);
    memcpy(&z, reinterpret_cast<const void*>(area + C::UNIFORMS + Core::COMPUTE_UNIFORM_GROUP_COUNT_Z_BYTE), 4);
    EXPECT_EQ(xy, 1000u | (1ULL << 32));
    EXPECT_EQ(z, 1u);
    // The layout declares sets 0 and 1 too, so a zero base here shows that the fill, not the
    // layout, decides which sets are named.
    EXPECT_EQ(AreaField<DescLayout::Bindless::BindlessSet0BaseAddr>(area, C::BINDLESS), 0u);
    EXPECT_EQ(AreaField<DescLayout::Bindless::BindlessSet1BaseAddr>(area, C::BINDLESS), 0u);
    EXPECT_NE(AreaField<DescLayout::Bindless::BindlessSet2BaseAddr>(area, C::BINDLESS), 0u);

    // A copy reads its source through set 0 and its sampler through set 1,
    // then needs set 2: without it the binding is refused.
    program.layout = Core::ApiObjectCast<Core::PipelineLayout*>(layouts[1]);
    Core::TransferBuildInfo copy = Info(Core::TRANSFER_KIND_COPY_BUFFER);
    // One view serves as source and destination, which is harmless because the copy is never run.
    copy.bufferInfo.srcBufferView = info.bufferInfo.dstBufferView;
    copy.bufferInfo.dstBufferView = info.bufferInfo.dstBufferView;
    EXPECT_EQ(mode.BuildBindlessResource(0, copy, program, nullptr), EC_FAILURE);

    vkDestroyBufferView(m_device, view, nullptr);
    vkDestroyBuffer(m_device, buffer, nullptr);
    // program.layout points at the second of these, so they go only after the last build call.
    for (VkPipelineLayout l : layouts) {
        vkDestroyPipelineLayout(m_device, l, nullptr);
    }
    for (VkDescriptorSetLayout l : sets) {
        vkDestroyDescriptorSetLayout(m_device, l, nullptr);
    }
}

}  // namespace
