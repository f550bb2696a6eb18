// The barrier and event-wait entry points: what they make of the Vulkan
// barrier structures and what a command buffer records from it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/vulkan/cmdbuf/tests/stage_masks.h"
#include "umd/vulkan/api/barrier_conversion.h"
#include "umd/vulkan/cmdlist/command_list.h"
#include "umd/vulkan/device/event.h"
#include "umd/vulkan/device/sync_param.h"

namespace {

// Checks barrier translation at two levels. The conversion tests pass hand-filled dependency
// structures straight to BuildEventWait, ForEachBarrier and SetEventStageMask and compare the
// resulting masks and image barriers; their image handles are plain numbers that serve only for
// comparison. The entry point tests record commands into a real command buffer and read back the
// sync parameters found in its command lists, or the lists its queries own. Recordings that follow
// one another in a test are separated by Restart, so that each is judged alone.
VkImage FakeImage(uintptr_t n)
{
    return reinterpret_cast<VkImage>(n);
}

// The access masks are the same for every image barrier made here, so a test can tell whether they
// leaked into the masks of a whole call. The mip level and the image number differ from barrier to
// barrier and show which one arrived where.
VkImageMemoryBarrier2 ImageBarrier(uint64_t src, uint64_t dst, VkImageLayout from, VkImageLayout to,
                                   uint32_t srcFamily, uint32_t dstFamily, uintptr_t image, uint32_t mip)
{
    VkImageMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    barrier.srcStageMask = src;
    barrier.dstStageMask = dst;
    barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = srcFamily;
    barrier.dstQueueFamilyIndex = dstFamily;
    barrier.image = FakeImage(image);
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, mip, 1, 0, 1};
    return barrier;
}

// The order is stage, access, stage, access, while ImageBarrier takes both stages first. All four
// are 64-bit integers, so a swapped pair would still compile.
VkMemoryBarrier2 MemoryBarrier(uint64_t src, uint64_t srcAccess, uint64_t dst, uint64_t dstAccess)
{
    VkMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    barrier.srcStageMask = src;
    barrier.srcAccessMask = srcAccess;
    barrier.dstStageMask = dst;
    barrier.dstAccessMask = dstAccess;
    return barrier;
}

// The converted structure is the older form, which has no stage fields; the tests check stages on
// the PipelineBarrierInfo instead. Access masks are not compared here.
void ExpectCarried(const VkImageMemoryBarrier& got, const VkImageMemoryBarrier2& from)
{
    EXPECT_EQ(got.sType, VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    EXPECT_EQ(got.image, from.image);
    EXPECT_EQ(got.oldLayout, from.oldLayout);
    EXPECT_EQ(got.newLayout, from.newLayout);
    EXPECT_EQ(got.srcQueueFamilyIndex, from.srcQueueFamilyIndex);
    EXPECT_EQ(got.dstQueueFamilyIndex, from.dstQueueFamilyIndex);
    EXPECT_EQ(got.subresourceRange.baseMipLevel, from.subresourceRange.baseMipLevel);
    EXPECT_EQ(got.subresourceRange.aspectMask, from.subresourceRange.aspectMask);
}

// One wait has to stand for all barriers of the dependency: stages are merged into single masks,
// while image barriers stay separate and in order because each has its own layouts and queue
// families.
TEST(BarrierConversion, AnEventWaitKeepsEveryImageTransitionWithItsQueueFamilies)
{
    // An acquire from a foreign family, a release to an external one and a
    // plain transition, each of its own image and stages.
    const VkImageMemoryBarrier2 images[3] = {
        ImageBarrier(VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_QUEUE_FAMILY_FOREIGN_EXT, 0,
                     0x1000, 0),
        ImageBarrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT,
                     VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 0, VK_QUEUE_FAMILY_EXTERNAL, 0x2000,
                     1),
        ImageBarrier(VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                     VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, 0x3000, 2),
    };
    // No image barrier uses the host or vertex stage, so these two bits show what the memory
    // barrier contributes: vertex must appear among the destination stages, host must not appear
    // among the source stages.
    const VkMemoryBarrier2 memory = MemoryBarrier(VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_WRITE_BIT,
                                                  VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT);
    VkDependencyInfo dependency{};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &memory;
    dependency.imageMemoryBarrierCount = 3;
    dependency.pImageMemoryBarriers = images;

    // The converted array is allocated from this allocator and must be given back to it by the
    // caller.
    Core::HostMemAllocator allocator;
    Core::PipelineBarrierInfo info{};
    VkImageMemoryBarrier* converted = nullptr;
    ASSERT_TRUE(Core::BuildEventWait(dependency, allocator, info, converted));
    ASSERT_NE(converted, nullptr);
    ASSERT_EQ(info.imageBarrierCount, 3u);
    // The info points into the converted array and holds no copy, so the array has to stay alive
    // as long as the info is used.
    EXPECT_EQ(info.imageBarriers, converted);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ExpectCarried(converted[i], images[i]);
    }
    // Source stages of every image barrier, not only the last; those of
    // memory barriers are not the wait's.
    EXPECT_EQ(info.srcStageMask, VK_PIPELINE_STAGE_2_TRANSFER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT |
                                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT);
    // Destination stages do include the memory barrier's: fragment, bottom of pipe and transfer
    // come from the three images, vertex from the memory barrier.
    EXPECT_EQ(info.dstStageMask, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT |
                                     VK_PIPELINE_STAGE_2_TRANSFER_BIT | VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT);
    // The access masks are the memory barrier's alone; the transfer write and sampled read that
    // ImageBarrier sets are not merged in.
    EXPECT_EQ(info.srcAccessMask, VK_ACCESS_2_HOST_WRITE_BIT);
    EXPECT_EQ(info.dstAccessMask, VK_ACCESS_2_SHADER_READ_BIT);
    // The memory barrier is already expressed by the masks, so it is not passed on a second time
    // as a structure.
    EXPECT_EQ(info.memoryBarrierCount, 0u);
    EXPECT_EQ(info.bufferBarrierCount, 0u);
    // Freed before the next call, which overwrites the pointer. The count matches the three image
    // barriers that were converted.
    allocator.DeleteArray(converted, 3);

    // Memory barriers alone: a wait from no source stage.
    dependency.imageMemoryBarrierCount = 0;
    // The info still holds the results of the first call, so the zero source mask and zero image
    // count below also show that old values are replaced, not added to. The image pointer is still
    // set; the count alone decides.
    ASSERT_TRUE(Core::BuildEventWait(dependency, allocator, info, converted));
    EXPECT_EQ(converted, nullptr);
    EXPECT_EQ(info.srcStageMask, 0u);
    EXPECT_EQ(info.dstStageMask, VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT);
    EXPECT_EQ(info.imageBarrierCount, 0u);
}

// Here nothing is merged: the callback runs once for each barrier, 2 memory + 1 buffer + 1 image =
// 4 calls, each carrying only its own stages.
TEST(BarrierConversion, ABarrierPerBarrierMemoryThenBufferThenImage)
{
    const VkMemoryBarrier2 memory[2] = {
        MemoryBarrier(VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT),
        MemoryBarrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT, VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT),
    };
    VkBufferMemoryBarrier2 buffer{};
    buffer.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2;
    buffer.srcStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    buffer.srcAccessMask = VK_ACCESS_2_HOST_WRITE_BIT;
    // The copy stage lies above bit 31, so this barrier also shows that stage masks keep their
    // full 64 bits on the way to the callback.
    buffer.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    buffer.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
    const VkImageMemoryBarrier2 image =
        ImageBarrier(VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_QUEUE_FAMILY_EXTERNAL, 0, 0x4000, 3);
    VkDependencyInfo dependency{};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.memoryBarrierCount = 2;
    dependency.pMemoryBarriers = memory;
    dependency.bufferMemoryBarrierCount = 1;
    dependency.pBufferMemoryBarriers = &buffer;
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &image;

    std::vector<Core::PipelineBarrierInfo> calls;
    std::vector<VkImageMemoryBarrier> seenImages;
    Core::ForEachBarrier(dependency, [&](Core::PipelineBarrierInfo& info) {
        calls.push_back(info);
        // Image barriers are copied inside the callback, so the checks do not depend on
        // info.imageBarriers staying valid after it returns.
        for (uint32_t i = 0; i < info.imageBarrierCount; ++i) {
            seenImages.push_back(info.imageBarriers[i]);
        }
    });
    ASSERT_EQ(calls.size(), 4u);
    struct Expected {
        uint64_t src, dst, srcAccess, dstAccess;
        uint32_t images;
    };
    // Rows follow the expected order of calls. The image row expects zero access masks although
    // ImageBarrier filled them in, because those masks describe memory and buffer barriers only.
    const Expected expected[4] = {
        {memory[0].srcStageMask, memory[0].dstStageMask, memory[0].srcAccessMask, memory[0].dstAccessMask, 0},
        {memory[1].srcStageMask, memory[1].dstStageMask, memory[1].srcAccessMask, memory[1].dstAccessMask, 0},
        {buffer.srcStageMask, buffer.dstStageMask, buffer.srcAccessMask, buffer.dstAccessMask, 0},
        {image.srcStageMask, image.dstStageMask, 0, 0, 1},
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].srcStageMask, expected[i].src);
        EXPECT_EQ(calls[i].dstStageMask, expected[i].dst);
        EXPECT_EQ(calls[i].srcAccessMask, expected[i].srcAccess);
        EXPECT_EQ(calls[i].dstAccessMask, expected[i].dstAccess);
        EXPECT_EQ(calls[i].imageBarrierCount, expected[i].images);
        EXPECT_EQ(calls[i].memoryBarrierCount, 0u);
        EXPECT_EQ(calls[i].bufferBarrierCount, 0u);
    }
    ASSERT_EQ(seenImages.size(), 1u);
    ExpectCarried(seenImages[0], image);
    // Setting an event takes the source stages of all three barrier kinds: transfer from the first
    // memory barrier and the image, compute from the second memory barrier, host from the buffer.
    // The event wait above leaves the memory barrier's source stage out.
    EXPECT_EQ(Core::SetEventStageMask(dependency), VK_PIPELINE_STAGE_2_TRANSFER_BIT |
                                                       VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT |
                                                       VK_PIPELINE_STAGE_2_HOST_BIT);
}

// Vulkan stage bits and the channels they become.
constexpr uint32_t TRANSFER_CHANNELS = 0x8;
constexpr uint32_t FRAGMENT_CHANNELS = 0x2;
// A bit separate from the fragment one, so a barrier that needs both gives 0x2 | 0x10 = 0x12.
constexpr uint32_t CONST_FOLDING_CHANNEL = 0x10;

// Reads the outcome of a command from the command buffer's own list pool, without submitting
// anything.
class BarrierEntryTest : public RecordingTest {
protected:
    // Walks the pool in order and copies the parameters of its sync lists, skipping other kinds.
    // As copies, the results outlive a later reset of the command buffer.
    std::vector<Core::SyncParam> SyncLists()
    {
        std::vector<Core::SyncParam> params;
        Core::CommandListPool& pool = *Impl().GetCommandListPool();
        for (auto it = pool.Begin(); it != pool.End(); ++it) {
            // The type has to be checked first, since GetImpl is told to treat the list as a sync
            // list.
            if ((*it).GetType() == Core::CommandListBase::TYPE_SYNC) {
                params.push_back(*(*it).GetImpl<Core::SyncCommandListImpl>()->GetSyncParam());
            }
        }
        return params;
    }
    // Clears what was recorded and begins again, so SyncLists sees only the commands that follow.
    // A failed ASSERT leaves just this function, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void Restart()
    {
        ASSERT_EQ(vkResetCommandBuffer(m_cb, 0), VK_SUCCESS);
        ASSERT_EQ(Begin(), VK_SUCCESS);
    }
};

TEST_F(BarrierEntryTest, BarriersReachTheCommandBufferWithTheirAccessMasks)
{
    // A write before a read that fragment work may fold into constants
    // also holds the folding channel; the access masks that say so come
    // from the memory or buffer barriers.
    VkMemoryBarrier memory{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_ACCESS_SHADER_READ_BIT};
    VkBufferMemoryBarrier buffer{};
    buffer.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    buffer.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    buffer.dstAccessMask = VK_ACCESS_UNIFORM_READ_BIT;
    // The expected channels count only when a list is expected at all; with zero lists the field
    // is not looked at.
    struct Case {
        const char* name;
        VkPipelineStageFlags src;
        uint32_t memoryCount;
        uint32_t bufferCount;
        size_t lists;
        uint32_t dstChannels;
    };
    // In the first row a memory barrier is present but there is no source stage to wait for, so
    // nothing is recorded. The other rows share their stages and differ only in barriers: without
    // any the destination is 0x2, with either kind it is 0x12.
    const Case cases[] = {
        {"no source stage", 0, 1, 0, 0, 0},
        {"no access masks", TRANSFER, 0, 0, 1, FRAGMENT_CHANNELS},
        {"memory barrier", TRANSFER, 1, 0, 1, FRAGMENT_CHANNELS | CONST_FOLDING_CHANNEL},
        {"buffer barrier", TRANSFER, 0, 1, 1, FRAGMENT_CHANNELS | CONST_FOLDING_CHANNEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Restart());
        // Both structures are passed every time; the counts decide which of them is read.
        vkCmdPipelineBarrier(m_cb, c.src, FRAGMENT, 0, c.memoryCount, &memory, c.bufferCount, &buffer, 0, nullptr);
        const std::vector<Core::SyncParam> lists = SyncLists();
        // Has to be an ASSERT, as the lines below index the first element.
        ASSERT_EQ(lists.size(), c.lists);
        if (c.lists != 0) {
            EXPECT_EQ(lists[0].srcMask, TRANSFER_CHANNELS);
            EXPECT_EQ(lists[0].dstMask, c.dstChannels);
        }
        EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    }

    // The synchronisation-2 form carries its barrier's access masks too.
    ASSERT_NO_FATAL_FAILURE(Restart());
    const VkMemoryBarrier2 memory2 = MemoryBarrier(VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                                   VK_ACCESS_2_SHADER_READ_BIT);
    VkDependencyInfo dependency{};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &memory2;
    vkCmdPipelineBarrier2(m_cb, &dependency);
    const std::vector<Core::SyncParam> lists = SyncLists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].dstMask, FRAGMENT_CHANNELS | CONST_FOLDING_CHANNEL);

    // An array its count promises but that is missing records nothing.
    ASSERT_NO_FATAL_FAILURE(Restart());
    // The buffer barrier pointer is still null. The memory barrier in the same dependency is
    // valid, yet it is not recorded either: the whole command is dropped.
    dependency.bufferMemoryBarrierCount = 1;
    vkCmdPipelineBarrier2(m_cb, &dependency);
    vkCmdPipelineBarrier(m_cb, TRANSFER, FRAGMENT, 0, 1, nullptr, 0, nullptr, 0, nullptr);
    // Covers both calls above, the newer form and the older one with its missing memory barrier
    // array.
    EXPECT_TRUE(SyncLists().empty());
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(BarrierEntryTest, EventCommandsRecordWithTheirSynchronisationForm)
{
    VkEventCreateInfo info{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO, nullptr, 0};
    VkEvent event = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateEvent(m_device, &info, nullptr, &event), VK_SUCCESS);
    // Kept for comparison by address: every command on this event must name this same sync object.
    Base::Msync* word = Core::ApiObjectCast<Core::Event*>(event)->GetMsync();

    const VkMemoryBarrier2 memory = MemoryBarrier(VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                                  VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                                  VK_ACCESS_2_SHADER_READ_BIT);
    VkDependencyInfo dependency{};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &memory;
    // Either form of the wait is recorded, whichever form set the event.
    vkCmdSetEvent2(m_cb, event, &dependency);
    // This wait passes no barriers and therefore no access masks, so it must not hold the folding
    // channel, unlike the vkCmdWaitEvents2 that follows.
    vkCmdWaitEvents(m_cb, 1, &event, TRANSFER, FRAGMENT, 0, nullptr, 0, nullptr, 0, nullptr);
    vkCmdWaitEvents2(m_cb, 1, &event, &dependency);
    vkCmdResetEvent(m_cb, event, VK_PIPELINE_STAGE_TRANSFER_BIT);
    vkCmdWaitEvents(m_cb, 1, &event, TRANSFER, FRAGMENT, 0, nullptr, 0, nullptr, 0, nullptr);
    const std::vector<Core::SyncParam> lists = SyncLists();
    // One list per command, in recording order: set, wait, newer wait, reset, wait. The indices
    // below rely on that order.
    ASSERT_EQ(lists.size(), 5u);
    for (const Core::SyncParam& list : lists) {
        EXPECT_EQ(list.msync, word);
    }
    EXPECT_EQ(lists[0].srcMask, TRANSFER_CHANNELS) << "set after the barrier's source stages";
    // Set and wait are two halves of one dependency: the set has only source channels, and the
    // wait has only destination channels.
    EXPECT_EQ(lists[0].dstMask, 0u);
    EXPECT_EQ(lists[1].srcMask, 0u);
    EXPECT_EQ(lists[1].dstMask, FRAGMENT_CHANNELS) << "the wait of vkCmdWaitEvents";
    EXPECT_EQ(lists[2].srcMask, 0u);
    // The dependency's transfer write before a shader read adds the folding channel, giving 0x12
    // where the older wait gave 0x2.
    EXPECT_EQ(lists[2].dstMask, FRAGMENT_CHANNELS | CONST_FOLDING_CHANNEL) << "the wait of vkCmdWaitEvents2";
    EXPECT_EQ(lists[3].srcMask, TRANSFER_CHANNELS) << "the reset";
    EXPECT_NE(lists[3].flags & 0x1u, 0u);
    // A wait recorded after the reset is still recorded like the first one.
    EXPECT_EQ(lists[4].dstMask, FRAGMENT_CHANNELS);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    vkDestroyEvent(m_device, event, nullptr);
}

TEST_F(BarrierEntryTest, TimestampsOfTheSynchronisationFormReachTheirPool)
{
    // A missing command buffer or pool is dropped; the 64-bit stages of
    // both names reach the pool's queries.
    VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0, VK_QUERY_TYPE_TIMESTAMP, 3, 0};
    VkQueryPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateQueryPool(m_device, &info, nullptr, &pool), VK_SUCCESS);
    // Taken as a baseline because the command buffer may already hold lists at this point; the
    // checks below look at growth only.
    const size_t recorded = Recorded().size();
    vkCmdWriteTimestamp2(VK_NULL_HANDLE, VK_PIPELINE_STAGE_2_TRANSFER_BIT, pool, 0);
    vkCmdWriteTimestamp2(m_cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_NULL_HANDLE, 0);
    EXPECT_EQ(Recorded().size(), recorded);
    // The call without a pool is ignored quietly and does not put the command buffer into an error
    // state.
    EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);
    vkCmdWriteTimestamp2(m_cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, pool, 1);
    // The copy stage is bit 32, so cutting the mask down to 32 bits would leave zero and lose the
    // stage.
    vkCmdWriteTimestamp2KHR(m_cb, VK_PIPELINE_STAGE_2_COPY_BIT, pool, 2);
    EXPECT_GT(Recorded().size(), recorded);
    // Two accepted writes, two owned lists; the two dropped calls added none.
    EXPECT_EQ(Impl().GetQueryInfo().ownedLists.Size(), 2u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    vkDestroyQueryPool(m_device, pool, nullptr);
}

}  // namespace
