// What the buffer transfer entry points make of their arguments: a call
// with a null handle or pointer, or a zero count or size, is dropped; the
// structure-based copies take the same regions as the version-1 form; an
// update above 65,536 bytes keeps the first 65,536.  What the copies,
// updates and fills record and run is the transfer folder's test.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/vulkan/transfer/tests/transfer_routing_fixture.h"

namespace {

using TransferRoutingTests::UNTOUCHED;
using TransferRoutingTest = TransferRoutingTests::TransferRoutingRecording<RecordingTest>;

// The entry points drop a call with a null handle or pointer, or a zero
// count or size, before the command buffer sees it.
TEST_F(TransferRoutingTest, EntryCallsWithNothingToDoRecordNothing)
{
    Core::Buffer buffer = MakeBuffer(64);
    const VkBufferCopy copy{0, 32, 16};
    const VkBufferCopy2 copy2{VK_STRUCTURE_TYPE_BUFFER_COPY_2, nullptr, 0, 32, 16};
    const uint32_t word = 1;
    VkCopyBufferInfo2 noRegions{VK_STRUCTURE_TYPE_COPY_BUFFER_INFO_2, nullptr, Handle(buffer), Handle(buffer), 0,
                                &copy2};
    VkCopyBufferInfo2 noSource{VK_STRUCTURE_TYPE_COPY_BUFFER_INFO_2, nullptr, VK_NULL_HANDLE, Handle(buffer), 1,
                               &copy2};
    VkCopyBufferInfo2 noArray{VK_STRUCTURE_TYPE_COPY_BUFFER_INFO_2, nullptr, Handle(buffer), Handle(buffer), 1,
                              nullptr};
    const size_t before = Recorded().size();
    vkCmdCopyBuffer2(m_cb, &noRegions);
    vkCmdCopyBuffer2KHR(m_cb, &noSource);
    vkCmdCopyBuffer2(m_cb, &noArray);
    vkCmdCopyBuffer2(m_cb, nullptr);
    vkCmdCopyBuffer(m_cb, Handle(buffer), Handle(buffer), 0, &copy);
    vkCmdCopyBuffer(m_cb, VK_NULL_HANDLE, Handle(buffer), 1, &copy);
    vkCmdCopyBuffer(m_cb, Handle(buffer), Handle(buffer), 1, nullptr);
    vkCmdUpdateBuffer(m_cb, Handle(buffer), 0, 0, &word);
    vkCmdUpdateBuffer(m_cb, Handle(buffer), 0, 4, nullptr);
    vkCmdUpdateBuffer(m_cb, VK_NULL_HANDLE, 0, 4, &word);
    vkCmdFillBuffer(m_cb, Handle(buffer), 0, 0, 1);
    vkCmdFillBuffer(m_cb, VK_NULL_HANDLE, 0, 4, 1);
    EXPECT_EQ(Recorded().size(), before);
    EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// The structure-based copies take the same regions as the version-1 form;
// a region's chain is not read.
TEST_F(TransferRoutingTest, StructureCopiesMoveTheirRegions)
{
    Core::Buffer src = MakeBuffer(512);
    Core::Buffer dst = MakeBuffer(512);
    for (uint32_t i = 0; i < 512; ++i) {
        Bytes(src)[i] = static_cast<uint8_t>(i * 3);
    }
    const VkBaseInStructure unknown{static_cast<VkStructureType>(0x7FFF0000), nullptr};
    const VkBufferCopy2 regions[] = {{VK_STRUCTURE_TYPE_BUFFER_COPY_2, nullptr, 1, 3, 17},
                                     {VK_STRUCTURE_TYPE_BUFFER_COPY_2, &unknown, 100, 200, 50}};
    const VkBufferCopy2 third{VK_STRUCTURE_TYPE_BUFFER_COPY_2, nullptr, 300, 400, 12};
    const VkCopyBufferInfo2 both{VK_STRUCTURE_TYPE_COPY_BUFFER_INFO_2, nullptr, Handle(src), Handle(dst), 2,
                                 regions};
    const VkCopyBufferInfo2 one{VK_STRUCTURE_TYPE_COPY_BUFFER_INFO_2, nullptr, Handle(src), Handle(dst), 1, &third};
    vkCmdCopyBuffer2(m_cb, &both);
    vkCmdCopyBuffer2KHR(m_cb, &one);
    EXPECT_EQ(TransferEmits(), 2u);
    Run();
    EXPECT_EQ(memcmp(Bytes(dst) + 3, Bytes(src) + 1, 17), 0);
    EXPECT_EQ(memcmp(Bytes(dst) + 200, Bytes(src) + 100, 50), 0);
    EXPECT_EQ(memcmp(Bytes(dst) + 400, Bytes(src) + 300, 12), 0);
    EXPECT_EQ(CountNot(dst, 0, 3, UNTOUCHED) + CountNot(dst, 20, 200, UNTOUCHED) +
                  CountNot(dst, 250, 400, UNTOUCHED) + CountNot(dst, 412, 512, UNTOUCHED),
              0u);
}

// An update above 65,536 bytes records the first 65,536, silently.
TEST_F(TransferRoutingTest, UpdateEntryKeepsTheFirst65536Bytes)
{
    const struct {
        VkDeviceSize dataSize;
    } cases[] = {{65540}, {65536}};
    std::vector<uint8_t> data(65540);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dataSize);
        ASSERT_EQ(Begin(), VK_SUCCESS);
        Core::Buffer buffer = MakeBuffer(65536, 0, 16);
        TestSupport::LogLines log;
        vkCmdUpdateBuffer(m_cb, Handle(buffer), 0, c.dataSize, data.data());
        EXPECT_EQ(log.Text(), "");
        EXPECT_EQ(TransferEmits(), 1u);
        Run();
        EXPECT_EQ(memcmp(Bytes(buffer), data.data(), 65536), 0);
        EXPECT_EQ(CountNot(buffer, 65536, 65536 + 16, UNTOUCHED), 0u);
    }
}

}  // namespace
