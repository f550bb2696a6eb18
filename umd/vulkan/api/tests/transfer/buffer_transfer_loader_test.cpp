// Buffer copies, fills and updates through the system loader with the
// Khronos validation layer on, on the emulated device: after the fence
// signals, the host-visible buffers hold exactly the bytes the commands
// wrote, and every byte outside their ranges is as the host left it.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/api/tests/validated_loader.h"

namespace {

// 20 seconds in nanoseconds, the limit EndSubmitAndWait hands to SubmitAndWait.
constexpr uint64_t kTransferFenceNs = 20'000'000'000ULL;
// No byte of the two fill words or of the small update equals this value, so a missed or stray
// write there shows. The source pattern does pass through it, for example at i = 253, where 253 *
// 7 + 3 = 1774 and its low byte is 0xEE.
constexpr uint8_t kTransferUntouched = 0xEE;

// A test makes its buffers with MakeBuffer, records between Begin and EndSubmitAndWait, then reads
// results straight through the mapped pointers. TearDown releases the buffers, so tests free
// nothing themselves.
class BufferTransferLoaderTest : public ValidatedLoader::Fixture {
protected:
    struct HostBuffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        uint8_t* bytes = nullptr;
        VkDeviceSize size = 0;
    };

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SetUpDevice());
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(Fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(m_device, &poolInfo, nullptr, &m_pool),
                  VK_SUCCESS);
    }

    void TearDown() override
    {
        // SetUp can fail before there is a device, and TearDown still runs then.
        if (m_device != VK_NULL_HANDLE) {
            (void)Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            // A buffer whose creation failed half way is in the list too; destroying or freeing
            // VK_NULL_HANDLE does nothing. Freeing memory also unmaps it.
            for (HostBuffer& b : m_buffers) {
                Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(m_device, b.buffer, nullptr);
                Fn<PFN_vkFreeMemory>("vkFreeMemory")(m_device, b.memory, nullptr);
            }
        }
        // Goes last because the loop above still needs m_device.
        Fixture::TearDown();
    }

    // A host-visible, coherent buffer of `size` bytes, mapped, every byte
    // kTransferUntouched.  Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void MakeBuffer(VkDeviceSize size, HostBuffer*& made)
    {
        // The entry joins the list before anything is created, so TearDown also finds what a
        // failed creation left behind.
        m_buffers.emplace_back();
        HostBuffer& out = m_buffers.back();
        made = &out;
        out.size = size;
        HostVisibleBuffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, out.buffer,
                          out.memory, out.bytes);
        // A fatal failure in the helper returns only from the helper, so without this check memset
        // could write through a null pointer.
        if (!HasFatalFailure()) {
            memset(out.bytes, kTransferUntouched, size);
        }
    }

    VkCommandBuffer Begin()
    {
        const VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        VkCommandBuffer cb = VK_NULL_HANDLE;
        // EXPECT, not ASSERT, because gtest's fatal assertions need a function returning void.
        EXPECT_EQ(Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(m_device, &allocate, &cb), VK_SUCCESS);
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                             VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
        EXPECT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(cb, &begin), VK_SUCCESS);
        return cb;
    }

    // Makes the transfers' writes visible to the host, ends the buffer,
    // submits it with a fence and waits.
    VkResult EndSubmitAndWait(VkCommandBuffer cb)
    {
        // Waiting on the fence alone does not make device writes visible to host reads, not even
        // in coherent memory.
        const VkMemoryBarrier toHost{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                                     VK_ACCESS_HOST_READ_BIT};
        Fn<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier")(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                                             VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost, 0, nullptr,
                                                             0, nullptr);
        const VkResult ended = Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb);
        // Errors met while recording surface here; the buffer is then not submitted and the caller
        // gets the code.
        if (ended != VK_SUCCESS) {
            return ended;
        }
        return SubmitAndWait(cb, kTransferFenceNs);
    }

    // Elements never move: the tests hold pointers to them.
    std::deque<HostBuffer> m_buffers;
};

// The first byte that differs, or -1.
long FirstDifferentByte(const uint8_t* actual, const std::vector<uint8_t>& expected)
{
    // The length comes from `expected`, so `actual` must have at least that many readable bytes.
    for (size_t i = 0; i < expected.size(); ++i) {
        if (actual[i] != expected[i]) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

}  // namespace

TEST_F(BufferTransferLoaderTest, CopiesFillsAndUpdatesWriteExactlyTheirBytes)
{
    HostBuffer *src = nullptr, *dst = nullptr, *fill = nullptr, *update = nullptr;
    ASSERT_NO_FATAL_FAILURE(MakeBuffer(4096, src));
    ASSERT_NO_FATAL_FAILURE(MakeBuffer(4096, dst));
    // Not a multiple of 4: the whole-size fill stops at the last whole word.
    ASSERT_NO_FATAL_FAILURE(MakeBuffer(1022, fill));
    // The large update ends at 131072, which leaves 64 bytes behind it to catch an overrun.
    ASSERT_NO_FATAL_FAILURE(MakeBuffer(2 * 65536 + 64, update));
    for (size_t i = 0; i < src->size; ++i) {
        // The factor is odd, so all 256 values occur before the pattern repeats, and a copy
        // shifted by less than 256 bytes shows.
        src->bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    std::vector<uint8_t> small = {0x11, 0x22, 0x33, 0x44};
    std::vector<uint8_t> large(65536);
    for (size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<uint8_t>(i * 31 + 9);
    }

    // The second region has an odd size and differently misaligned offsets; the third ends exactly
    // at the source's end, 4000 + 96 = 4096.
    const VkBufferCopy regions[] = {{0, 0, 256}, {1001, 2003, 333}, {4000, 3000, 96}};
    const VkCommandBuffer cb = Begin();
    // No barriers are needed between these commands, since no two of them write the same bytes and
    // none reads what another wrote.
    Fn<PFN_vkCmdCopyBuffer>("vkCmdCopyBuffer")(cb, src->buffer, dst->buffer, 3, regions);
    Fn<PFN_vkCmdFillBuffer>("vkCmdFillBuffer")(cb, fill->buffer, 16, 64, 0x04030201U);
    Fn<PFN_vkCmdFillBuffer>("vkCmdFillBuffer")(cb, fill->buffer, 512, VK_WHOLE_SIZE, 0xA0B0C0D0U);
    Fn<PFN_vkCmdUpdateBuffer>("vkCmdUpdateBuffer")(cb, update->buffer, 8, small.size(), small.data());
    Fn<PFN_vkCmdUpdateBuffer>("vkCmdUpdateBuffer")(cb, update->buffer, 65536, large.size(), large.data());
    ASSERT_EQ(EndSubmitAndWait(cb), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);

    // Rebuilt from the formula, not read from the mapped buffer, so a stray write into the source
    // is caught as well.
    std::vector<uint8_t> srcWant(src->size, kTransferUntouched);
    for (size_t i = 0; i < src->size; ++i) {
        srcWant[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    std::vector<uint8_t> dstWant(dst->size, kTransferUntouched);
    for (const VkBufferCopy& r : regions) {
        memcpy(dstWant.data() + r.dstOffset, srcWant.data() + r.srcOffset, r.size);
    }
    std::vector<uint8_t> fillWant(fill->size, kTransferUntouched);
    // The fill words as they lie in memory, lowest byte first.
    const uint8_t first[4] = {0x01, 0x02, 0x03, 0x04};
    const uint8_t second[4] = {0xD0, 0xC0, 0xB0, 0xA0};
    // Both fills start at a multiple of 4, so i % 4 picks the byte within the word.
    for (size_t i = 16; i < 80; ++i) {
        fillWant[i] = first[i % 4];
    }
    // From 512 there are 510 bytes left, rounded down to 508, so the fill ends at 1020 and the
    // last two bytes stay untouched.
    for (size_t i = 512; i < 1020; ++i) {
        fillWant[i] = second[i % 4];
    }
    std::vector<uint8_t> updateWant(update->size, kTransferUntouched);
    memcpy(updateWant.data() + 8, small.data(), small.size());
    memcpy(updateWant.data() + 65536, large.data(), large.size());

    EXPECT_EQ(FirstDifferentByte(src->bytes, srcWant), -1);
    EXPECT_EQ(FirstDifferentByte(dst->bytes, dstWant), -1);
    EXPECT_EQ(FirstDifferentByte(fill->bytes, fillWant), -1);
    EXPECT_EQ(FirstDifferentByte(update->bytes, updateWant), -1);
    EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
    EXPECT_EQ(m_reports.warnings, 0) << m_reports.first;
}
