// What vkQueueSubmit hands the queue: its batches in the
// synchronisation-2 form, every kind of info in one array shared by the
// batches.
#include <gtest/gtest.h>

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/vulkan/api/submit_conversion.h"

namespace {

// Converts hand-built VkSubmitInfo arrays with Core::ConvertedSubmission and compares the result
// field by field, without a device. A conversion is used in a fixed order: Allocate takes the room
// for a call, Fill writes it from the same batches, and Batches gives the array to read. The
// counting allocator tells whether that room came from the heap. Conversions sit in inner scopes
// so that their destructors have run before the final count of live blocks.
VkSemaphore FakeSemaphore(uintptr_t n)
{
    // The cast needs a handle type that is a pointer, as non-dispatchable handles are in 64-bit
    // builds.
    return reinterpret_cast<VkSemaphore>(n);
}

VkCommandBuffer FakeBuffer(uintptr_t n)
{
    // The number points at no object, so these handles may be stored and compared but not passed
    // to a Vulkan command.
    return reinterpret_cast<VkCommandBuffer>(n);
}

// Covers a small call whose three batches differ: one with waits, an empty one and one with
// signals. The empty batch in the middle shows that it takes no elements and does not shift the
// slice of the batch after it.
TEST(SubmitConversion, BatchesShareOneArrayPerKindAndKeepTheirValuesAndFlags)
{
    const VkCommandBuffer buffers[3] = {FakeBuffer(0x10), FakeBuffer(0x20), FakeBuffer(0x30)};
    const VkSemaphore waits[2] = {FakeSemaphore(0x100), FakeSemaphore(0x200)};
    // The first mask has the top bit of its 32 bits set: widening it through a signed type would
    // give 0xFFFFFFFF80000000 instead of 0x80000000.
    const VkPipelineStageFlags stages[2] = {0x80000000u, VK_PIPELINE_STAGE_TRANSFER_BIT};
    const VkSemaphore signals[2] = {FakeSemaphore(0x300), FakeSemaphore(0x400)};
    const uint64_t waitValues[2] = {7, 8};
    // As 9 is not 0, copying it to the first signal would be caught by the value check at the end.
    const uint64_t signalValues[1] = {9};

    // Batch 0: two waits with their values, one buffer, protected twice
    // (the later structure decides: not protected).
    VkProtectedSubmitInfo notProtected{VK_STRUCTURE_TYPE_PROTECTED_SUBMIT_INFO, nullptr, VK_FALSE};
    VkProtectedSubmitInfo isProtected{VK_STRUCTURE_TYPE_PROTECTED_SUBMIT_INFO, &notProtected, VK_TRUE};
    // The chain is built back to front and read as values0, isProtected, notProtected. Taking the
    // first protected structure, or combining both, would wrongly set the flag on batch 0.
    VkTimelineSemaphoreSubmitInfo values0{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, &isProtected, 2,
                                          waitValues, 0, nullptr};
    // Batch 2: two signals and one value: both signal 0; protected.
    VkProtectedSubmitInfo protected2{VK_STRUCTURE_TYPE_PROTECTED_SUBMIT_INFO, nullptr, VK_TRUE};
    VkTimelineSemaphoreSubmitInfo values2{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, &protected2, 0, nullptr,
                                          1, signalValues};
    const VkSubmitInfo submits[3] = {
        {VK_STRUCTURE_TYPE_SUBMIT_INFO, &values0, 2, waits, stages, 1, &buffers[0], 0, nullptr},
        {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, nullptr},
        {VK_STRUCTURE_TYPE_SUBMIT_INFO, &values2, 0, nullptr, nullptr, 2, &buffers[1], 2, signals},
    };

    CountingAllocator counting;
    {
        Core::ConvertedSubmission converted(counting.allocator);
        ASSERT_TRUE(converted.Allocate(3, submits));
        EXPECT_EQ(counting.Allocations(), 0u) << "a call this small fits the arrays kept inline";
        converted.Fill(3, submits);
        const VkSubmitInfo2* batches = converted.Batches();
        for (uint32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(batches[i].sType, VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
            // Timeline values and protection now live in the fields of the new form, so the old
            // chain is not carried over.
            EXPECT_EQ(batches[i].pNext, nullptr);
        }
        EXPECT_EQ(batches[0].flags, 0u);
        EXPECT_EQ(batches[1].flags, 0u);
        EXPECT_EQ(batches[2].flags, static_cast<VkSubmitFlags>(VK_SUBMIT_PROTECTED_BIT));

        ASSERT_EQ(batches[0].waitSemaphoreInfoCount, 2u);
        for (uint32_t j = 0; j < 2; ++j) {
            const VkSemaphoreSubmitInfo& wait = batches[0].pWaitSemaphoreInfos[j];
            EXPECT_EQ(wait.sType, VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO);
            EXPECT_EQ(wait.semaphore, waits[j]);
            EXPECT_EQ(wait.value, waitValues[j]);
            EXPECT_EQ(wait.deviceIndex, 0u);
        }
        EXPECT_EQ(batches[0].pWaitSemaphoreInfos[0].stageMask, 0x80000000ull) << "widened, upper half zero";
        EXPECT_EQ(batches[0].pWaitSemaphoreInfos[1].stageMask, VK_PIPELINE_STAGE_TRANSFER_BIT);

        // Buffers 1, 0 and 2: the empty batch has none, the third batch's
        // begin at element 1 of the shared array.
        EXPECT_EQ(batches[0].commandBufferInfoCount, 1u);
        EXPECT_EQ(batches[1].commandBufferInfoCount, 0u);
        EXPECT_EQ(batches[1].pCommandBufferInfos, nullptr);
        ASSERT_EQ(batches[2].commandBufferInfoCount, 2u);
        EXPECT_EQ(batches[2].pCommandBufferInfos, batches[0].pCommandBufferInfos + 1);
        // This reads past batch 0's own count of 1 on purpose: element 0 is its buffer, and
        // elements 1 and 2 belong to batch 2 in the same array.
        for (uint32_t j = 0; j < 3; ++j) {
            const VkCommandBufferSubmitInfo& info = batches[0].pCommandBufferInfos[j];
            EXPECT_EQ(info.sType, VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO);
            EXPECT_EQ(info.commandBuffer, buffers[j]);
            EXPECT_EQ(info.deviceMask, 0u);
        }

        EXPECT_EQ(batches[1].waitSemaphoreInfoCount, 0u);
        EXPECT_EQ(batches[1].pWaitSemaphoreInfos, nullptr);
        ASSERT_EQ(batches[2].signalSemaphoreInfoCount, 2u);
        for (uint32_t j = 0; j < 2; ++j) {
            const VkSemaphoreSubmitInfo& signal = batches[2].pSignalSemaphoreInfos[j];
            EXPECT_EQ(signal.semaphore, signals[j]);
            EXPECT_EQ(signal.value, 0u) << "one value for two signals counts for none";
            // VkSubmitInfo has no stage mask for signals, so there is nothing to carry over and
            // the field stays 0.
            EXPECT_EQ(signal.stageMask, 0u);
        }
    }
    EXPECT_EQ(counting.LiveCount(), 0u);
}

// A call with more batches, waits, buffers and signals than the inline
// arrays hold: one array per kind from the allocator, each batch a slice of
// it, all given back with the conversion.
TEST(SubmitConversion, LargeCallTakesOneArrayPerKindFromTheAllocator)
{
    // One batch more than fits inline, so the batch array has to come from the allocator too.
    constexpr uint32_t kBatches = Core::ConvertedSubmission::kInlineBatches + 1;
    constexpr uint32_t kPer = 4;   // kBatches * kPer is above every inline count
    // These stop the build if the inline sizes grow so far that the arrays below would fit and the
    // test would no longer reach the allocator.
    static_assert(kBatches * kPer > Core::ConvertedSubmission::kInlineSemaphores);
    static_assert(kBatches * kPer > Core::ConvertedSubmission::kInlineCommandBuffers);
    VkSemaphore semaphores[kBatches * kPer];
    VkCommandBuffer buffers[kBatches * kPer];
    VkPipelineStageFlags stages[kPer];
    for (uint32_t i = 0; i < kBatches * kPer; ++i) {
        // Each handle has its own number, so an element copied from the wrong index shows up in
        // the comparison.
        semaphores[i] = FakeSemaphore(0x1000 + i);
        buffers[i] = FakeBuffer(0x2000 + i);
    }
    for (uint32_t j = 0; j < kPer; ++j) {
        stages[j] = VK_PIPELINE_STAGE_TRANSFER_BIT;
    }
    VkSubmitInfo submits[kBatches];
    for (uint32_t i = 0; i < kBatches; ++i) {
        // Batch i waits on its own four semaphores and signals those of the next batch: batch 0
        // waits on elements 0 to 3 and signals 4 to 7, and the last batch wraps round to 0 to 3.
        // Waits and signals of a batch therefore differ, and mixing them up would fail.
        submits[i] = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, kPer, &semaphores[i * kPer], stages,
                      kPer,  &buffers[i * kPer], kPer, &semaphores[((i + 1) % kBatches) * kPer]};
    }
    CountingAllocator counting;
    {
        Core::ConvertedSubmission converted(counting.allocator);
        ASSERT_TRUE(converted.Allocate(kBatches, submits));
        EXPECT_EQ(counting.LiveCount(), 4u) << "one array per kind";
        converted.Fill(kBatches, submits);
        const VkSubmitInfo2* batches = converted.Batches();
        // The batch array is itself one of the live blocks, not the inline one.
        EXPECT_TRUE(counting.IsLive(batches));
        for (uint32_t i = 0; i < kBatches; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(batches[i].waitSemaphoreInfoCount, kPer);
            ASSERT_EQ(batches[i].commandBufferInfoCount, kPer);
            ASSERT_EQ(batches[i].signalSemaphoreInfoCount, kPer);
            // Slices follow each other without gaps: with four per batch, batch 2 begins at
            // element 8 of each array.
            EXPECT_EQ(batches[i].pWaitSemaphoreInfos, batches[0].pWaitSemaphoreInfos + i * kPer);
            EXPECT_EQ(batches[i].pCommandBufferInfos, batches[0].pCommandBufferInfos + i * kPer);
            EXPECT_EQ(batches[i].pSignalSemaphoreInfos, batches[0].pSignalSemaphoreInfos + i * kPer);
            for (uint32_t j = 0; j < kPer; ++j) {
                EXPECT_EQ(batches[i].pWaitSemaphoreInfos[j].semaphore, semaphores[i * kPer + j]);
                EXPECT_EQ(batches[i].pCommandBufferInfos[j].commandBuffer, buffers[i * kPer + j]);
                EXPECT_EQ(batches[i].pSignalSemaphoreInfos[j].semaphore,
                          semaphores[((i + 1) % kBatches) * kPer + j]);
            }
        }
    }
    EXPECT_EQ(counting.LiveCount(), 0u);
}

TEST(SubmitConversion, NothingAllocatedForNoBatchesAndAllGivenBackWhenAnArrayIsRefused)
{
    CountingAllocator counting;
    const Core::HostMemAllocator& allocator = counting.allocator;
    {
        Core::ConvertedSubmission converted(allocator);
        // The null pointer is valid with a count of 0: success here means an empty call, not a
        // failure.
        ASSERT_TRUE(converted.Allocate(0, nullptr));
        EXPECT_EQ(converted.Batches(), nullptr);
        EXPECT_EQ(counting.LiveCount(), 0u);
    }
    // Too many of every kind for the inline arrays, so that each of the
    // four arrays comes from the allocator and can be refused.
    constexpr uint32_t kBatches = Core::ConvertedSubmission::kInlineBatches + 1;
    constexpr uint32_t kPer = 4;
    VkSemaphore semaphores[kPer];
    VkCommandBuffer buffers[kPer];
    VkPipelineStageFlags stages[kPer];
    for (uint32_t j = 0; j < kPer; ++j) {
        semaphores[j] = FakeSemaphore(0x100 + j);
        buffers[j] = FakeBuffer(0x10 + j);
        stages[j] = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    }
    VkSubmitInfo submits[kBatches];
    for (VkSubmitInfo& submit : submits) {
        // All batches can share the same handles because Fill is not called here; the counts alone
        // push each kind over its inline size.
        submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, kPer, semaphores, stages, kPer, buffers, kPer, semaphores};
    }
    for (uint32_t refused = 0; refused < 4; ++refused) {
        SCOPED_TRACE(refused);
        // Each of the four arrays is refused in turn, with 0 to 3 arrays already taken before it.
        counting.FailAfter(static_cast<int>(refused));
        {
            // The conversion is destroyed straight after the failed Allocate, so blocks taken
            // before the refusal must be freed by then, each time round the loop.
            Core::ConvertedSubmission converted(allocator);
            EXPECT_FALSE(converted.Allocate(kBatches, submits));
        }
        counting.FailNone();
        EXPECT_EQ(counting.LiveCount(), 0u);
    }
}

}  // namespace
