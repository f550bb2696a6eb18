// Command pools and command buffers through their entry points on the
// emulated device: the lifecycle, command-memory recycling, secondaries,
// and every host allocation going back through the application's callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/vulkan/api/tests/test_device.h"
#include "umd/vulkan/api/tests/test_allocator.h"
#include <cstdlib>
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/command_pool.h"
#include "umd/vulkan/device/device.h"

namespace {

Core::CommandBufferInternal& Impl(VkCommandBuffer handle)
{
    return Core::ApiObjectCast<Core::CommandBuffer*>(handle)->GetImpl();
}

uint64_t SecondaryNodes(Core::CommandListPool& pool)
{
    uint64_t n = 0;
    for (auto it = pool.Begin(); it != pool.End(); ++it) {
        n += (*it).GetType() == Core::CommandListBase::TYPE_SECONDARY ? 1 : 0;
    }
    return n;
}

class CommandBufferTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CreateEmulatedDevice(&m_deviceAllocator.callbacks, m_instance, m_gpu, m_device));
    }
    void TearDown() override
    {
        vkDestroyDevice(m_device, &m_deviceAllocator.callbacks);
        vkDestroyInstance(m_instance, nullptr);
        EXPECT_EQ(m_deviceAllocator.LiveCount(), 0u);
        EXPECT_EQ(m_poolAllocator.LiveCount(), 0u);
        EXPECT_EQ(m_poolAllocator.UnknownFrees(), 0u);
    }

    VkCommandPool CreatePool(VkCommandPoolCreateFlags flags)
    {
        VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, flags, 0};
        VkCommandPool pool = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateCommandPool(m_device, &info, &m_poolAllocator.callbacks, &pool), VK_SUCCESS);
        return pool;
    }
    std::vector<VkCommandBuffer> Allocate(VkCommandPool pool, uint32_t n, VkCommandBufferLevel level)
    {
        VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool, level, n};
        std::vector<VkCommandBuffer> buffers(n);
        EXPECT_EQ(vkAllocateCommandBuffers(m_device, &info, buffers.data()), VK_SUCCESS);
        return buffers;
    }
    static VkResult Begin(VkCommandBuffer buffer, VkCommandBufferUsageFlags flags = 0)
    {
        VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, flags, nullptr};
        return vkBeginCommandBuffer(buffer, &info);
    }

    // What a buffer of `level` is before its first Begin, whatever its
    // storage held or was used for before.
    static void ExpectNewBuffer(Core::CommandBufferInternal& b, VkCommandBufferLevel level)
    {
        EXPECT_EQ(b.GetRecordState(), Core::COMMAND_BUFFER_STATE_INITIAL);
        EXPECT_EQ(b.GetErrorState(), 0u);
        EXPECT_EQ(b.IsPrimary(), level == VK_COMMAND_BUFFER_LEVEL_PRIMARY);
        EXPECT_EQ(b.GetUsageFlags(), 0u);
        EXPECT_EQ(b.GetCommandMemAllocator(), nullptr);
        EXPECT_FALSE(b.InRenderPass());
        EXPECT_FALSE(b.NeedResumeRenderPass());
        EXPECT_FALSE(b.HasSuspendingRenderPass());
        for (Core::CommandListPool* pool :
             {b.GetCommandListPool(), &b.GetAmendingPool(), &b.GetDeferringPool(), &b.GetResumePool()}) {
            EXPECT_TRUE(pool->Empty());
            EXPECT_FALSE(pool->HasError());
            EXPECT_EQ(pool->GetCurrent(), nullptr);
            EXPECT_EQ(pool->GetUsageFlags(), 0u);
        }
    }

    // The words of each command list of one recording of a line width,
    // from a Begin outside any render pass to an End that succeeds.
    static std::vector<std::vector<uint32_t>> LineWidthWords(VkCommandBuffer cb)
    {
        std::vector<std::vector<uint32_t>> words;
        EXPECT_EQ(Begin(cb), VK_SUCCESS);
        EXPECT_FALSE(Impl(cb).InRenderPass());
        vkCmdSetLineWidth(cb, 2.0F);
        EXPECT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
        Core::CommandListPool& pool = *Impl(cb).GetCommandListPool();
        for (auto it = pool.Begin(); it != pool.End(); ++it) {
            EXPECT_EQ((*it).GetType(), Core::CommandListBase::TYPE_NORMAL);
            const Core::CommandListImpl* list = (*it).GetImpl<Core::CommandListImpl>();
            words.emplace_back(list->GetWords(), list->GetWords() + list->GetCount());
        }
        return words;
    }

    CountingAllocator m_deviceAllocator;
    CountingAllocator m_poolAllocator;
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
};

}  // namespace

TEST_F(CommandBufferTest, PoolArgumentsAreChecked)
{
    VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    VkCommandPool pool = reinterpret_cast<VkCommandPool>(0x1234);
    VkAllocationCallbacks noFree = m_poolAllocator.callbacks;
    noFree.pfnFree = nullptr;
    EXPECT_EQ(vkCreateCommandPool(m_device, &info, &noFree, &pool), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(vkCreateCommandPool(VK_NULL_HANDLE, &info, nullptr, &pool), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(vkCreateCommandPool(m_device, nullptr, nullptr, &pool), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(pool, reinterpret_cast<VkCommandPool>(0x1234));
    EXPECT_EQ(vkResetCommandPool(m_device, VK_NULL_HANDLE, 0), VK_ERROR_OUT_OF_HOST_MEMORY);

    pool = CreatePool(0);
    // Incomplete callbacks leave the pool alive; other callbacks still free
    // it through the ones it was created with.
    vkDestroyCommandPool(m_device, pool, &noFree);
    EXPECT_GT(m_poolAllocator.LiveCount(), 0u);
    vkTrimCommandPool(m_device, pool, 0);
    vkTrimCommandPoolKHR(m_device, pool, 0);
    EXPECT_EQ(vkResetCommandPool(m_device, pool, 0), VK_SUCCESS);
    vkDestroyCommandPool(m_device, pool, &m_deviceAllocator.callbacks);
    EXPECT_EQ(m_poolAllocator.LiveCount(), 0u);

    // Nothing allocated for zero buffers, and a null pool is refused.
    pool = CreatePool(0);
    VkCommandBufferAllocateInfo none{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                     VK_COMMAND_BUFFER_LEVEL_PRIMARY, 0};
    VkCommandBuffer out = VK_NULL_HANDLE;
    EXPECT_EQ(vkAllocateCommandBuffers(m_device, &none, &out), VK_SUCCESS);
    none.commandPool = VK_NULL_HANDLE;
    EXPECT_EQ(vkAllocateCommandBuffers(m_device, &none, &out), VK_ERROR_OUT_OF_HOST_MEMORY);
    vkDestroyCommandPool(m_device, pool, nullptr);
}

TEST_F(CommandBufferTest, FailedAllocationLeavesNoBuffers)
{
    VkCommandPool pool = CreatePool(0);
    const size_t before = m_poolAllocator.LiveCount();
    m_poolAllocator.FailAll(true);
    VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                     VK_COMMAND_BUFFER_LEVEL_PRIMARY, 4};
    VkCommandBuffer out[4] = {reinterpret_cast<VkCommandBuffer>(1), reinterpret_cast<VkCommandBuffer>(2),
                              reinterpret_cast<VkCommandBuffer>(3), reinterpret_cast<VkCommandBuffer>(4)};
    EXPECT_EQ(vkAllocateCommandBuffers(m_device, &info, out), VK_ERROR_OUT_OF_HOST_MEMORY);
    for (VkCommandBuffer b : out) {
        EXPECT_EQ(b, VK_NULL_HANDLE);
    }
    m_poolAllocator.FailAll(false);
    EXPECT_EQ(m_poolAllocator.LiveCount(), before);
    vkDestroyCommandPool(m_device, pool, nullptr);
}

TEST_F(CommandBufferTest, EachRefusedHostRequestOfAnAllocationLeavesNothing)
{
    // Refuse the n-th request of allocating two buffers, for every n up to
    // the first run that needs no refusal: the call either succeeds with
    // both buffers owned by the pool (destroying it gives everything back)
    // or fails with none.
    bool refused = true;
    for (int n = 0; refused && n < 64; ++n) {
        SCOPED_TRACE(n);
        VkCommandPool pool = CreatePool(0);
        const size_t before = m_poolAllocator.LiveCount();
        const uint64_t requests = m_poolAllocator.Allocations();
        m_poolAllocator.FailAfter(n);
        VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                         VK_COMMAND_BUFFER_LEVEL_PRIMARY, 2};
        VkCommandBuffer out[2] = {};
        const VkResult result = vkAllocateCommandBuffers(m_device, &info, out);
        refused = m_poolAllocator.Allocations() - requests > static_cast<uint64_t>(n);
        m_poolAllocator.FailNone();
        if (result == VK_SUCCESS) {
            EXPECT_NE(out[0], VK_NULL_HANDLE);
            EXPECT_NE(out[1], VK_NULL_HANDLE);
        } else {
            EXPECT_EQ(result, VK_ERROR_OUT_OF_HOST_MEMORY);
            EXPECT_EQ(out[0], VK_NULL_HANDLE);
            EXPECT_EQ(out[1], VK_NULL_HANDLE);
            EXPECT_EQ(m_poolAllocator.LiveCount(), before);
        }
        vkDestroyCommandPool(m_device, pool, nullptr);
        EXPECT_EQ(m_poolAllocator.LiveCount(), 0u);
    }
    EXPECT_FALSE(refused);
}

TEST_F(CommandBufferTest, LifecycleAndCommandMemoryRecycling)
{
    for (VkCommandPoolCreateFlags flags :
         {VkCommandPoolCreateFlags{0}, VkCommandPoolCreateFlags{VK_COMMAND_POOL_CREATE_TRANSIENT_BIT},
          VkCommandPoolCreateFlags{VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT}}) {
        SCOPED_TRACE(flags);
        VkCommandPool pool = CreatePool(flags);
        std::vector<VkCommandBuffer> buffers = Allocate(pool, 2, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
        Core::CommandBufferInternal& a = Impl(buffers[0]);
        EXPECT_EQ(a.GetRecordState(), Core::COMMAND_BUFFER_STATE_INITIAL);
        ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
        EXPECT_EQ(a.GetRecordState(), Core::COMMAND_BUFFER_STATE_RECORDING);
        // Job indices start at 10 on every channel at every Begin.
        for (uint32_t channel = 0; channel < Core::JOB_INDEX_CHANNELS; ++channel) {
            EXPECT_EQ(a.JobIndex(channel), 10u);
            a.JobIndex(channel) = 77;
        }
        Core::CommandMemAllocator* memory = a.GetCommandMemAllocator();
        ASSERT_NE(memory, nullptr);
        vkCmdSetLineWidth(buffers[0], 1.0f);
        EXPECT_EQ(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);
        EXPECT_EQ(a.GetRecordState(), Core::COMMAND_BUFFER_STATE_EXECUTABLE);
        // The main pool holds one closed list.
        EXPECT_EQ(a.GetCommandListPool()->GetNumCommandList(), 1u);
        EXPECT_EQ(a.GetCommandListPool()->GetCurrent(), nullptr);

        // Beginning again resets implicitly and keeps the memory; no list
        // opens before a command writes.
        ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
        EXPECT_EQ(a.JobIndex(2), 10u);
        EXPECT_EQ(a.GetCommandMemAllocator(), memory);
        EXPECT_EQ(a.GetCommandListPool()->GetNumCommandList(), 0u);

        // A reset that releases gives the memory back; the next buffer to
        // begin takes that same allocator (last released, first reused).
        EXPECT_EQ(vkResetCommandBuffer(buffers[0], VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT), VK_SUCCESS);
        EXPECT_EQ(a.GetCommandMemAllocator(), nullptr);
        ASSERT_EQ(Begin(buffers[1]), VK_SUCCESS);
        EXPECT_EQ(Impl(buffers[1]).GetCommandMemAllocator(), memory);
        EXPECT_EQ(vkEndCommandBuffer(buffers[1]), VK_SUCCESS);

        // A pool reset without release keeps allocators as spares.
        EXPECT_EQ(vkResetCommandPool(m_device, pool, 0), VK_SUCCESS);
        EXPECT_EQ(Impl(buffers[1]).GetCommandMemAllocator(), nullptr);
        ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
        EXPECT_EQ(a.GetCommandMemAllocator(), memory);
        EXPECT_EQ(vkResetCommandPool(m_device, pool, VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT), VK_SUCCESS);

        vkFreeCommandBuffers(m_device, pool, 1, &buffers[1]);
        vkDestroyCommandPool(m_device, pool, nullptr);
        EXPECT_EQ(m_poolAllocator.LiveCount(), 0u);
    }
}

// A pool of many command buffers must not pin memory for recordings that
// never came: before it records anything a buffer that has begun holds its
// object, its lists and one command-memory allocator, far less than the
// allocator's heaps would take once used.
TEST_F(CommandBufferTest, ABegunBufferHoldsLittleHostMemoryBeforeRecording)
{
    constexpr uint32_t count = 10;
    VkCommandPool pool = CreatePool(VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT);
    const uint64_t before = m_poolAllocator.LiveBytes();
    std::vector<VkCommandBuffer> buffers = Allocate(pool, count, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
    for (int round = 0; round < 2; ++round) {
        for (VkCommandBuffer buffer : buffers) {
            ASSERT_EQ(Begin(buffer), VK_SUCCESS);
            ASSERT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
        }
        EXPECT_LE((m_poolAllocator.LiveBytes() - before) / count, 16384u) << round;
    }
    vkDestroyCommandPool(m_device, pool, nullptr);
}

// A command buffer's storage is not cleared before the buffer is built in
// it, and the test callbacks hand out blocks full of 0xA5: a buffer from
// them must start in the state its constructors fix and record the same
// words as one built in the driver's own heap.
TEST_F(CommandBufferTest, ABufferBuiltOverGarbageStartsAsANewOne)
{
    VkCommandPool dirty = CreatePool(0);
    EmptyPass empty;
    ASSERT_NO_FATAL_FAILURE(CreateEmptyPass(m_device, vkCreateRenderPass, vkCreateFramebuffer, {64, 32}, 1, empty));
    VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    VkCommandPool clean = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateCommandPool(m_device, &info, nullptr, &clean), VK_SUCCESS);
    for (VkCommandBufferLevel level : {VK_COMMAND_BUFFER_LEVEL_PRIMARY, VK_COMMAND_BUFFER_LEVEL_SECONDARY}) {
        SCOPED_TRACE(level);
        const VkCommandBuffer fromGarbage = Allocate(dirty, 1, level)[0];
        const VkCommandBuffer fromHeap = Allocate(clean, 1, level)[0];
        Core::CommandBufferInternal& b = Impl(fromGarbage);
        ExpectNewBuffer(b, level);
        // What garbage could also have set.
        EXPECT_FALSE(b.IsProtected());
        EXPECT_EQ(b.GetStateImageAddress(), 0u);
        for (Core::CommandListPool* pool :
             {b.GetCommandListPool(), &b.GetAmendingPool(), &b.GetDeferringPool(), &b.GetResumePool()}) {
            EXPECT_EQ(pool->GetMsync(), nullptr);
        }

        const VkCommandBuffer both[2] = {fromGarbage, fromHeap};
        const std::vector<std::vector<uint32_t>> words[2] = {LineWidthWords(both[0]), LineWidthWords(both[1])};
        ASSERT_FALSE(HasFailure());
        EXPECT_FALSE(words[0].empty());
        EXPECT_EQ(words[0], words[1]);
        if (level == VK_COMMAND_BUFFER_LEVEL_PRIMARY) {
            // A render pass goes through the subpass work the buffer's
            // constructor hands its render-pass instance: the same
            // instructions (their addresses name each buffer's own command
            // memory) in both buffers.
            std::vector<std::pair<uint32_t, size_t>> shape[2];
            for (int k = 0; k < 2; ++k) {
                ASSERT_EQ(Begin(both[k]), VK_SUCCESS);
                const size_t before = Instructions(*Impl(both[k]).GetCommandListPool()).size();
                const VkRenderPassBeginInfo pass = empty.Begin();
                vkCmdBeginRenderPass(both[k], &pass, VK_SUBPASS_CONTENTS_INLINE);
                EXPECT_TRUE(Impl(both[k]).InRenderPass());
                vkCmdEndRenderPass(both[k]);
                ASSERT_EQ(vkEndCommandBuffer(both[k]), VK_SUCCESS);
                const std::vector<Instruction> all = Instructions(*Impl(both[k]).GetCommandListPool());
                for (size_t i = before; i < all.size(); ++i) {
                    shape[k].emplace_back(all[i].opCode, all[i].words.size());
                }
            }
            EXPECT_FALSE(shape[0].empty());
            EXPECT_EQ(shape[0], shape[1]);
        }
        vkFreeCommandBuffers(m_device, dirty, 1, &fromGarbage);
        vkFreeCommandBuffers(m_device, clean, 1, &fromHeap);
    }
    vkDestroyCommandPool(m_device, dirty, nullptr);
    vkDestroyCommandPool(m_device, clean, nullptr);
    vkDestroyFramebuffer(m_device, empty.framebuffer, nullptr);
    vkDestroyRenderPass(m_device, empty.pass, nullptr);
}

// A freed buffer waits in its pool and comes back from the next
// allocation: whatever it was doing when freed (recording, inside a render
// pass, with a failed command, begun for one submission, as the other
// level), it must start as a new buffer does and record the same words as
// one made in a pool that never had a buffer.
TEST_F(CommandBufferTest, AFreedBufferComesBackFromItsPoolAsANewOne)
{
    VkCommandPool kept = CreatePool(0);
    EmptyPass empty;
    ASSERT_NO_FATAL_FAILURE(CreateEmptyPass(m_device, vkCreateRenderPass, vkCreateFramebuffer, {64, 32}, 1, empty));
    VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    VkCommandPool clean = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateCommandPool(m_device, &info, nullptr, &clean), VK_SUCCESS);
    const VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                                  VK_ACCESS_SHADER_READ_BIT};
    for (VkCommandBufferLevel level : {VK_COMMAND_BUFFER_LEVEL_PRIMARY, VK_COMMAND_BUFFER_LEVEL_SECONDARY}) {
        SCOPED_TRACE(level);
        const VkCommandBuffer used = Allocate(kept, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY)[0];
        ASSERT_EQ(Begin(used, VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT), VK_SUCCESS);
        vkCmdSetLineWidth(used, 3.0F);
        m_poolAllocator.FailAll(true);
        vkCmdPipelineBarrier(used, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 1,
                             &barrier, 0, nullptr, 0, nullptr);
        m_poolAllocator.FailAll(false);
        ASSERT_NE(Impl(used).GetErrorState(), 0u);
        const VkRenderPassBeginInfo pass = empty.Begin();
        vkCmdBeginRenderPass(used, &pass, VK_SUBPASS_CONTENTS_INLINE);
        ASSERT_NE(Impl(used).GetCommandMemAllocator(), nullptr);
        vkFreeCommandBuffers(m_device, kept, 1, &used);

        const VkCommandBuffer reused = Allocate(kept, 1, level)[0];
        const VkCommandBuffer fresh = Allocate(clean, 1, level)[0];
        ASSERT_EQ(reused, used);
        ExpectNewBuffer(Impl(reused), level);
        const std::vector<std::vector<uint32_t>> words[2] = {LineWidthWords(reused), LineWidthWords(fresh)};
        EXPECT_FALSE(words[0].empty());
        EXPECT_EQ(words[0], words[1]);
        vkFreeCommandBuffers(m_device, kept, 1, &reused);
        vkFreeCommandBuffers(m_device, clean, 1, &fresh);
    }
    vkDestroyCommandPool(m_device, kept, nullptr);
    vkDestroyCommandPool(m_device, clean, nullptr);
    vkDestroyFramebuffer(m_device, empty.framebuffer, nullptr);
    vkDestroyRenderPass(m_device, empty.pass, nullptr);
}

// Begin skips rewriting the recording records while nothing was recorded
// since they were last cleared; whatever wrote them since, a recording
// command or a direct write through a record's accessor, the next Begin
// must still leave them as a first Begin does, also after empty
// recordings and explicit resets.
TEST_F(CommandBufferTest, BeginClearsTheRecordsWhateverWroteThemSinceTheLastClear)
{
    const VkPushConstantRange range{VK_SHADER_STAGE_ALL, 0, 16};
    const VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 0, nullptr,
                                                1, &range};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreatePipelineLayout(m_device, &layoutInfo, nullptr, &layout), VK_SUCCESS);
    VkCommandPool pool = CreatePool(VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT);
    VkCommandBuffer cb = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY)[0];
    Core::CommandBufferInternal& impl = Impl(cb);

    const uint8_t values[4] = {1, 2, 3, 4};
    const struct {
        const char* name;
        std::function<void()> write;
    } writers[] = {
        {"vkCmdPushConstants", [&] { vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_ALL, 0, 4, values); }},
        {"vkCmdSetLineWidth", [&] { vkCmdSetLineWidth(cb, 4.0f); }},
        {"vkCmdSetBlendConstants",
         [&] {
             const float constants[4] = {0.25f, 0.5f, 0.75f, 1.0f};
             vkCmdSetBlendConstants(cb, constants);
         }},
        {"pipeline record accessor",
         [&] {
             impl.GetPipelineInfo(Core::PIPELINE_KIND_COMPUTE).lastTsdValue = 5;
             impl.GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS).changeCount = 3;
         }},
        {"dynamic values accessor", [&] { impl.GetDynamicValues().depthBiasConstFactor = 2.0f; }},
        {"set slot accessor", [&] { impl.GetGlesSetState(1).dirty = 1; }},
        {"transform feedback accessor", [&] { impl.GetXfbState().active = true; }},
    };
    const auto expectCleared = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(impl.GetPushConstants()[0], 0u);
        for (Core::PipelineKind kind : {Core::PIPELINE_KIND_GRAPHICS, Core::PIPELINE_KIND_COMPUTE}) {
            EXPECT_EQ(impl.GetPipelineInfo(kind).lastTsdValue, UINT64_MAX) << kind;
            EXPECT_EQ(impl.GetPipelineInfo(kind).changeCount, 0u) << kind;
        }
        const Core::DynamicValues& dynamic = impl.GetDynamicValues();
        EXPECT_EQ(dynamic.lineWidth, 0.0f);
        EXPECT_EQ(dynamic.blendConstants[0], 0.0f);
        EXPECT_FALSE(dynamic.blendConstantsChanged);
        EXPECT_EQ(dynamic.depthBiasConstFactor, 0.0f);
        EXPECT_EQ(impl.GetGlesSetState(1).dirty, 0u);
        EXPECT_FALSE(impl.GetXfbState().active);
    };
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        // Some empty recordings first, so the records were cleared and
        // then left alone by the begins that followed.
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(Begin(cb), VK_SUCCESS);
            ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
        }
        ASSERT_EQ(vkResetCommandBuffer(cb, 0), VK_SUCCESS);
        ASSERT_EQ(Begin(cb), VK_SUCCESS);
        writer.write();
        ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
        ASSERT_EQ(Begin(cb), VK_SUCCESS);
        expectCleared("implicit reset");
        ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
        ASSERT_EQ(Begin(cb), VK_SUCCESS);
        writer.write();
        ASSERT_EQ(vkResetCommandBuffer(cb, 0), VK_SUCCESS);
        ASSERT_EQ(Begin(cb), VK_SUCCESS);
        expectCleared("explicit reset");
        ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
    }
    vkDestroyCommandPool(m_device, pool, nullptr);
    vkDestroyPipelineLayout(m_device, layout, nullptr);
}

// The pool's set survives frees in any order: every buffer still allocated
// is in it exactly once, a buffer already there is refused, a freed one is
// gone, and a pool reset reaches all that remain.
TEST_F(CommandBufferTest, PoolSetFollowsFreesInAnyOrder)
{
    VkCommandPool pool = CreatePool(0);
    auto* object = reinterpret_cast<Core::CommandPool*>(pool);
    std::vector<VkCommandBuffer> buffers = Allocate(pool, 12, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
    using Object = Core::CommandPoolCommon::CommandBufferObject;
    auto set = [&]() {
        const auto& list = object->GetCommon().GetCommandBuffers();
        std::vector<VkCommandBuffer> out;
        for (uint64_t i = 0; i < list.Size(); ++i) {
            out.push_back(reinterpret_cast<VkCommandBuffer>(list[i]));
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    for (size_t i : {5u, 0u, 9u, 4u, 1u}) {
        vkFreeCommandBuffers(m_device, pool, 1, &buffers[i]);
        buffers.erase(buffers.begin() + static_cast<long>(i));
        std::vector<VkCommandBuffer> expected = buffers;
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(set(), expected);
    }
    EXPECT_EQ(object->GetCommon().AppendCommandBuffer(reinterpret_cast<Object*>(buffers[3])),
              EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(set().size(), buffers.size());
    for (VkCommandBuffer b : buffers) {
        ASSERT_EQ(Begin(b), VK_SUCCESS);
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    }
    EXPECT_EQ(vkResetCommandPool(m_device, pool, 0), VK_SUCCESS);
    for (VkCommandBuffer b : buffers) {
        EXPECT_EQ(Impl(b).GetRecordState(), Core::COMMAND_BUFFER_STATE_INITIAL);
    }
    vkDestroyCommandPool(m_device, pool, nullptr);
}

TEST_F(CommandBufferTest, AnAllocatorTheSpareListCannotTakeIsFreed)
{
    VkCommandPool pool = CreatePool(0);
    std::vector<VkCommandBuffer> buffers = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
    ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
    ASSERT_EQ(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);
    Core::CommandMemAllocator* memory = Impl(buffers[0]).GetCommandMemAllocator();
    ASSERT_NE(memory, nullptr);
    ASSERT_TRUE(m_poolAllocator.IsLive(memory));
    // The empty spare list needs a block to take the released allocator;
    // refused, the allocator is neither held nor spare and goes at once.
    m_poolAllocator.FailNext(1);
    EXPECT_EQ(vkResetCommandBuffer(buffers[0], VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT), VK_SUCCESS);
    m_poolAllocator.FailNone();
    EXPECT_EQ(Impl(buffers[0]).GetCommandMemAllocator(), nullptr);
    EXPECT_TRUE(Core::ApiObjectCast<Core::CommandPool*>(pool)->GetCommon().GetAllocatorsBasedOnKind(0).Empty());
    EXPECT_FALSE(m_poolAllocator.IsLive(memory));
    // The buffer begins again with a new allocator.
    ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
    EXPECT_NE(Impl(buffers[0]).GetCommandMemAllocator(), nullptr);
    vkDestroyCommandPool(m_device, pool, nullptr);
}

TEST_F(CommandBufferTest, EndReturnsTheFirstErrorAndIsExecutable)
{
    VkCommandPool pool = CreatePool(0);
    std::vector<VkCommandBuffer> buffers = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
    ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
    Core::CommandBufferInternal& b = Impl(buffers[0]);
    // A null secondary marks the primary with error 2; later failures do
    // not replace it.
    VkCommandBuffer null = VK_NULL_HANDLE;
    vkCmdExecuteCommands(buffers[0], 1, &null);
    b.GetCommandListPool()->SetError();
    EXPECT_EQ(vkEndCommandBuffer(buffers[0]), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(b.GetRecordState(), Core::COMMAND_BUFFER_STATE_EXECUTABLE);
    // A failed pool alone reports out of device memory.
    ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
    b.GetCommandListPool()->SetError();
    EXPECT_EQ(vkEndCommandBuffer(buffers[0]), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(b.GetRecordState(), Core::COMMAND_BUFFER_STATE_EXECUTABLE);
    EXPECT_EQ(vkResetCommandBuffer(buffers[0], 0), VK_SUCCESS);
    EXPECT_EQ(b.GetErrorState(), 0u);
    vkDestroyCommandPool(m_device, pool, nullptr);
}

TEST_F(CommandBufferTest, DeferredListsFollowTheMainLists)
{
    VkCommandPool pool = CreatePool(0);
    std::vector<VkCommandBuffer> buffers = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
    ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
    Core::CommandBufferInternal& b = Impl(buffers[0]);
    const uint32_t word = 0;
    b.GetDeferringPool().Put(&word, 1);
    Core::CommandListBase* deferred = b.GetDeferringPool().GetCurrent();
    b.GetCommandListPool()->Put(&word, 1);
    EXPECT_EQ(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);
    Core::CommandListPool* main = b.GetCommandListPool();
    ASSERT_EQ(main->GetNumCommandList(), 2u);
    auto last = main->Begin();
    ++last;
    EXPECT_EQ(&*last, deferred);
    EXPECT_TRUE(b.GetDeferringPool().Empty());
    vkDestroyCommandPool(m_device, pool, nullptr);
}

TEST_F(CommandBufferTest, SecondariesExecutedOutsideARenderPass)
{
    VkCommandPool pool = CreatePool(0);
    std::vector<VkCommandBuffer> primary = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
    std::vector<VkCommandBuffer> secondaries = Allocate(pool, 17, VK_COMMAND_BUFFER_LEVEL_SECONDARY);
    for (VkCommandBuffer s : secondaries) {
        ASSERT_EQ(Begin(s), VK_SUCCESS);
    }
    // The second secondary leaves its last emit on channel 2.
    Core::PayloadEncoder<1, Core::CommandListPool> enc(Impl(secondaries[1]).GetCommandListPool());
    enc.Emit(2, 0x1000, false, "compute");
    for (VkCommandBuffer s : secondaries) {
        ASSERT_EQ(vkEndCommandBuffer(s), VK_SUCCESS);
    }
    ASSERT_EQ(Begin(primary[0]), VK_SUCCESS);
    Core::CommandBufferInternal& p = Impl(primary[0]);
    vkCmdExecuteCommands(primary[0], 2, secondaries.data());
    EXPECT_EQ(SecondaryNodes(*p.GetCommandListPool()), 2u);
    EXPECT_EQ(p.GetCommandListPool()->GetEmitChannelType(), 2);
    EXPECT_EQ(p.GetCommandListPool()->GetSyncChannelMask() & 0x4u, 0x4u);
    // Seventeen go through heap storage: seventeen more nodes.
    vkCmdExecuteCommands(primary[0], 17, secondaries.data());
    EXPECT_EQ(SecondaryNodes(*p.GetCommandListPool()), 19u);
    vkCmdSetDeviceMask(primary[0], 1);
    EXPECT_EQ(vkEndCommandBuffer(primary[0]), VK_SUCCESS);
    vkFreeCommandBuffers(m_device, pool, 17, secondaries.data());
    vkDestroyCommandPool(m_device, pool, nullptr);
}

TEST_F(CommandBufferTest, BeginOfSecondariesContinuingARenderPass)
{
    VkCommandPool pool = CreatePool(VK_COMMAND_POOL_CREATE_PROTECTED_BIT);
    std::vector<VkCommandBuffer> buffers = Allocate(pool, 2, VK_COMMAND_BUFFER_LEVEL_SECONDARY);
    Core::CommandBufferInternal& s = Impl(buffers[0]);
    EXPECT_TRUE(s.IsProtected());
    EXPECT_TRUE(s.GetCommandListPool()->IsProtected());
    EXPECT_FALSE(s.GetDeferringPool().IsProtected());
    const VkCommandBufferUsageFlags cont = VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT;
    EXPECT_EQ(Begin(buffers[0], cont), VK_ERROR_OUT_OF_HOST_MEMORY);   // no inheritance info

    // A render-pass inheritance without a render pass fails and leaves the
    // buffer invalid.
    VkCommandBufferInheritanceInfo inheritance{};
    inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
    VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, cont, &inheritance};
    EXPECT_EQ(vkBeginCommandBuffer(buffers[0], &info), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(s.GetRecordState(), Core::COMMAND_BUFFER_STATE_INVALID);

    // A chained rendering inheritance wins over the render pass.
    const VkFormat colour = VK_FORMAT_R8G8B8A8_UNORM;
    VkCommandBufferInheritanceRenderingInfo rendering = OneColourRendering(&colour, VK_SAMPLE_COUNT_4_BIT);
    inheritance.pNext = &rendering;
    ASSERT_EQ(vkBeginCommandBuffer(buffers[0], &info), VK_SUCCESS);
    EXPECT_TRUE(s.InRenderPass());
    EXPECT_EQ(s.GetSampleCount(), 4u);
    EXPECT_EQ(s.GetDeferringPool().GetEmitChannelType(), 4);
    EXPECT_FALSE(s.GetDeferringPool().GetChainEnd());
    // Inside a render pass the chain stays open for the primary.
    Core::PayloadEncoder<1, Core::CommandListPool> enc(s.GetCommandListPool());
    enc.Emit(1, 0x1000, false, "binning");
    EXPECT_EQ(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);
    EXPECT_FALSE(s.GetCommandListPool()->GetChainEnd());

    // The same flag on a primary ignores the inheritance, even when null.
    std::vector<VkCommandBuffer> primary = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
    EXPECT_EQ(Begin(primary[0], cont), VK_SUCCESS);
    vkDestroyCommandPool(m_device, pool, nullptr);
}

// A continuing secondary takes its render-target state from what it
// inherits, as a render-pass begin or a rendering begin would give it.
TEST_F(CommandBufferTest, InheritedRenderTargetState)
{
    VkCommandPool pool = CreatePool(0);
    std::vector<VkCommandBuffer> buffers = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_SECONDARY);
    Core::CommandBufferInternal& s = Impl(buffers[0]);
    const Core::RenderTargetState& state = s.GetRenderTargetState();
    const VkCommandBufferUsageFlags cont = VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT;

    // Subpass 1 draws two 4-sample colour attachments and a D24S8 depth.
    VkAttachmentDescription attachments[4]{};
    const VkFormat formats[4] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16G16B16A16_SFLOAT,
                                 VK_FORMAT_D24_UNORM_S8_UINT};
    for (uint32_t i = 0; i < 4; ++i) {
        attachments[i].format = formats[i];
        attachments[i].samples = i == 0 ? VK_SAMPLE_COUNT_1_BIT : VK_SAMPLE_COUNT_4_BIT;
        attachments[i].finalLayout = VK_IMAGE_LAYOUT_GENERAL;
    }
    const VkAttachmentReference first{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    const VkAttachmentReference colours[2] = {{1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL},
                                              {2, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL}};
    const VkAttachmentReference depth{3, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpasses[2]{};
    subpasses[0].colorAttachmentCount = 1;
    subpasses[0].pColorAttachments = &first;
    subpasses[1].colorAttachmentCount = 2;
    subpasses[1].pColorAttachments = colours;
    subpasses[1].pDepthStencilAttachment = &depth;
    VkRenderPassCreateInfo passInfo{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 4, attachments, 2,
                                    subpasses, 0, nullptr};
    VkRenderPass renderPass = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateRenderPass(m_device, &passInfo, nullptr, &renderPass), VK_SUCCESS);
    VkFramebufferAttachmentsCreateInfo imageless{VK_STRUCTURE_TYPE_FRAMEBUFFER_ATTACHMENTS_CREATE_INFO, nullptr, 0,
                                                 nullptr};
    VkFramebufferCreateInfo fbInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, &imageless,
                                   VK_FRAMEBUFFER_CREATE_IMAGELESS_BIT, renderPass, 4, nullptr, 64, 64, 3};
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFramebuffer(m_device, &fbInfo, nullptr, &framebuffer), VK_SUCCESS);

    VkCommandBufferInheritanceInfo inheritance{VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO, nullptr, renderPass,
                                               1, framebuffer, VK_FALSE, 0, 0};
    VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, cont, &inheritance};
    ASSERT_EQ(vkBeginCommandBuffer(buffers[0], &info), VK_SUCCESS);
    EXPECT_TRUE(s.InRenderPass());
    EXPECT_TRUE(state.valid);
    EXPECT_TRUE(state.changed) << "a pipeline bound next is bound again";
    EXPECT_FALSE(state.suspendResume);
    EXPECT_EQ(state.sampleCount, 4u);
    EXPECT_EQ(s.GetSampleCount(), 4u);
    EXPECT_EQ(state.colorAttachmentCount, 2u);
    EXPECT_EQ(state.colorFormats[0], static_cast<uint32_t>(VK_FORMAT_R8G8B8A8_UNORM));
    EXPECT_EQ(state.colorFormats[1], static_cast<uint32_t>(VK_FORMAT_R16G16B16A16_SFLOAT));
    EXPECT_EQ(state.colorFormats[2], 0u);
    EXPECT_EQ(state.depthFormat, static_cast<uint32_t>(VK_FORMAT_D24_UNORM_S8_UINT));
    EXPECT_EQ(state.stencilFormat, static_cast<uint32_t>(VK_FORMAT_D24_UNORM_S8_UINT));
    EXPECT_EQ(state.layerCount, 3u);
    EXPECT_EQ(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);

    // Without a framebuffer the layer count stays unknown.
    inheritance.subpass = 0;
    inheritance.framebuffer = VK_NULL_HANDLE;
    ASSERT_EQ(vkBeginCommandBuffer(buffers[0], &info), VK_SUCCESS);
    EXPECT_TRUE(state.valid);
    EXPECT_EQ(state.sampleCount, 1u);
    EXPECT_EQ(state.colorAttachmentCount, 1u);
    EXPECT_EQ(state.depthFormat, 0u);
    EXPECT_EQ(state.layerCount, 0u);
    EXPECT_EQ(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);

    // A resumed rendering whose colour formats are missing has no colour.
    VkCommandBufferInheritanceRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO;
    rendering.flags = VK_RENDERING_RESUMING_BIT;
    rendering.viewMask = 0x3;
    rendering.colorAttachmentCount = 2;
    rendering.pColorAttachmentFormats = nullptr;
    rendering.depthAttachmentFormat = VK_FORMAT_D32_SFLOAT;
    rendering.rasterizationSamples = VK_SAMPLE_COUNT_2_BIT;
    inheritance.renderPass = VK_NULL_HANDLE;
    inheritance.pNext = &rendering;
    ASSERT_EQ(vkBeginCommandBuffer(buffers[0], &info), VK_SUCCESS);
    EXPECT_TRUE(s.InRenderPass());
    EXPECT_TRUE(state.valid);
    EXPECT_TRUE(state.changed);
    EXPECT_TRUE(state.suspendResume);
    EXPECT_EQ(state.viewMask, 0x3u);
    EXPECT_EQ(state.colorAttachmentCount, 0u);
    EXPECT_EQ(state.colorFormats[0], 0u);
    EXPECT_EQ(state.depthFormat, static_cast<uint32_t>(VK_FORMAT_D32_SFLOAT));
    EXPECT_EQ(state.stencilFormat, 0u);
    EXPECT_EQ(state.sampleCount, 2u);
    EXPECT_EQ(state.layerCount, 0u);
    EXPECT_EQ(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);

    vkDestroyCommandPool(m_device, pool, nullptr);
    vkDestroyFramebuffer(m_device, framebuffer, nullptr);
    vkDestroyRenderPass(m_device, renderPass, nullptr);
}

TEST_F(CommandBufferTest, MoveLeavesOneOwnerOfTheCommandMemory)
{
    VkCommandPool pool = CreatePool(0);
    std::vector<VkCommandBuffer> buffers = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
    ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
    vkCmdSetLineWidth(buffers[0], 1.0f);
    EXPECT_EQ(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);
    Core::CommandBuffer* source = Core::ApiObjectCast<Core::CommandBuffer*>(buffers[0]);
    Core::CommandMemAllocator* memory = source->GetImpl().GetCommandMemAllocator();
    auto& spare = Core::ApiObjectCast<Core::CommandPool*>(pool)->GetCommon().GetAllocatorsBasedOnKind(0);
    {
        // What a deferred submission keeps: the lists and the memory move.
        Core::CommandBuffer moved(static_cast<Core::CommandBuffer&&>(*source));
        EXPECT_EQ(moved.GetCommandListPool()->GetNumCommandList(), 1u);
        EXPECT_TRUE(source->GetCommandListPool()->Empty());
        EXPECT_EQ(moved.GetImpl().GetCommandMemAllocator(), memory);
        EXPECT_EQ(source->GetImpl().GetCommandMemAllocator(), nullptr);
    }
    ASSERT_EQ(spare.Size(), 1u);
    EXPECT_EQ(spare[0], memory);
    vkFreeCommandBuffers(m_device, pool, 1, &buffers[0]);
    EXPECT_EQ(spare.Size(), 1u);   // the source did not give it back again
    vkDestroyCommandPool(m_device, pool, nullptr);
}

namespace {

std::vector<uint32_t> Words(Core::CommandListPool& pool)
{
    const Core::CommandList* list = pool.GetCurrentNormal();
    return list == nullptr ? std::vector<uint32_t>{}
                           : std::vector<uint32_t>(list->GetWords(), list->GetWords() + list->GetCount());
}

std::vector<uint32_t> Pointer(uint32_t bit, uint64_t address)
{
    const auto w = Core::CQ::SetDescWords(bit, 32, static_cast<unsigned>(address));
    return {w[0], w[1], w[2]};
}

}  // namespace

TEST_F(CommandBufferTest, ChangedSubAreasAreStoredAndRelinked)
{
    VkCommandPool pool = CreatePool(0);
    std::vector<VkCommandBuffer> buffers = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
    Core::CommandBufferInternal& b = Impl(buffers[0]);
    struct Case {
        const char* name;
        const Core::CommandAreaDesc* area;
        uint32_t changed;
        std::vector<std::pair<uint32_t, uint32_t>> entries;   // {offset, size}
        std::vector<std::pair<uint32_t, uint32_t>> blockPointers;   // {bit, offset in the block}
        std::vector<uint32_t> ownPointers;   // bits of pointers to stores of their own, by entry
    } cases[] = {
        {"binning root only", &Core::BCA_AREA, 0x1, {{0, 192}}, {}, {}},
        {"compute root only", &Core::CCA_AREA, 0x1, {{704, 96}}, {}, {}},
        {"subpass shading root only", &Core::SSCA_AREA, 0x1, {{1088, 64}}, {}, {}},
        {"binning all", &Core::BCA_AREA, 0x1F, {{0, 704}}, {{256, 192}, {1760, 256}, {1696, 320}, {1664, 512}}, {}},
        {"binning root, Dsc, Dyd", &Core::BCA_AREA, 0x19, {{0, 192}, {320, 192}, {512, 192}}, {}, {1696, 1664}},
        {"compute root and bindless", &Core::CCA_AREA, 0x5, {{704, 96}, {832, 64}}, {}, {6176}},
        {"compute all", &Core::CCA_AREA, 0x7, {{704, 192}}, {{6016, 96}, {6176, 128}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
        // The begin's load of the device's command-area image (written at
        // the first write) comes first; the stores follow.
        b.GetCommandListPool()->OpenIfDeferred();
        const size_t loaded = Words(*b.GetCommandListPool()).size();
        // Every sub-area is marked changed at Begin; start from the case.
        b.CommandAreaDirtyMask() = c.changed << c.area->base;
        auto& encoder = b.GetMainEncoder();
        encoder.BeginSetDesc(0);
        Core::StoreToMemInfos infos;
        const uint64_t root = b.UpdateDesc(*c.area, infos);
        encoder.EndSetDesc();
        ASSERT_NE(root, 0u);
        EXPECT_EQ(root % 64, 0u);
        EXPECT_EQ(b.CommandAreaDirtyMask(), 0u);
        ASSERT_EQ(infos.count, c.entries.size());
        std::vector<uint32_t> expected;
        for (const auto& [bit, offset] : c.blockPointers) {
            const auto p = Pointer(bit, root + offset);
            expected.insert(expected.end(), p.begin(), p.end());
        }
        for (uint32_t i = 0; i < infos.count; ++i) {
            EXPECT_EQ(infos.entries[i].offset, c.entries[i].first) << i;
            EXPECT_EQ(infos.entries[i].size, c.entries[i].second) << i;
            if (i > 0) {
                const uint32_t alignment = c.entries[i].first == 512 ? 64 : 32;
                EXPECT_EQ(infos.entries[i].address % alignment, 0u) << i;
                const auto p = Pointer(c.ownPointers[i - 1], infos.entries[i].address);
                expected.insert(expected.end(), p.begin(), p.end());
            }
        }
        EXPECT_EQ(infos.entries[0].address, root);
        std::vector<uint32_t> words = Words(*b.GetCommandListPool());
        words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(loaded));
        if (expected.empty()) {
            EXPECT_TRUE(words.empty());   // an empty group leaves nothing
        } else {
            ASSERT_FALSE(words.empty());
            EXPECT_EQ(words[0], Core::CQ::GetSetDescHeader(static_cast<uint32_t>(expected.size() / 3)));
            EXPECT_EQ(std::vector<uint32_t>(words.begin() + 1, words.end()), expected);
        }
        EXPECT_EQ(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);
    }

    // Without command memory nothing is stored and the marks stay.
    ASSERT_EQ(vkResetCommandBuffer(buffers[0], VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT), VK_SUCCESS);
    b.CommandAreaDirtyMask() = 0x7;
    Core::StoreToMemInfos infos;
    EXPECT_EQ(b.UpdateDesc(Core::BCA_AREA, infos), 0u);
    EXPECT_EQ(infos.count, 0u);
    EXPECT_EQ(b.CommandAreaDirtyMask(), 0x7u);
    // The store list never takes more than one entry per sub-area.
    for (uint32_t i = 0; i < Core::COMMAND_AREA_SUB_AREAS; ++i) {
        EXPECT_TRUE(infos.Append(i, 1, i));
    }
    EXPECT_FALSE(infos.Append(99, 1, 1));
    EXPECT_EQ(infos.count, Core::COMMAND_AREA_SUB_AREAS);
    vkDestroyCommandPool(m_device, pool, nullptr);
}

namespace {

std::vector<Core::CommandListPool*> SecondaryEntries(Core::CommandListPool& pool)
{
    std::vector<Core::CommandListPool*> entries;
    for (auto it = pool.Begin(); it != pool.End(); ++it) {
        if ((*it).GetType() == Core::CommandListBase::TYPE_SECONDARY) {
            const auto* node = (*it).GetImpl<Core::SecCommandList>();
            for (uint32_t i = 0; i < node->GetNumCommandListPool(); ++i) {
                entries.push_back(node->GetCommandListPool()[i]);
            }
        }
    }
    return entries;
}

}  // namespace

TEST_F(CommandBufferTest, TheFirstRecordedWordsLoadTheDeviceCommandAreaImage)
{
    VkCommandPool pool = CreatePool(0);
    std::vector<VkCommandBuffer> buffers = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
    Core::CommandBufferInternal& b = Impl(buffers[0]);
    const Core::CommandBufferDeviceData* data = b.GetCommandAreaData();
    ASSERT_NE(data, nullptr);
    ASSERT_NE(data->commandAreaImage, 0u);
    std::vector<uint32_t> expected;
    const auto load = Core::CQ::LdStWords(data->commandAreaImage, 0, 3328, true);
    expected.insert(expected.end(), load.begin(), load.end());
    expected.push_back(Core::CQ::BarrierWord(1));

    // A buffer that records nothing takes no list and loads nothing, and
    // runs as an empty one.
    ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
    EXPECT_EQ(b.GetCommandListPool()->GetNumCommandList(), 0u);
    EXPECT_EQ(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);
    EXPECT_EQ(b.GetCommandListPool()->GetNumCommandList(), 0u);
    VkQueue queue = VK_NULL_HANDLE;
    vkGetDeviceQueue(m_device, 0, 0, &queue);
    ASSERT_NE(queue, VK_NULL_HANDLE);
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    VkFence fence = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFence(m_device, &fenceInfo, nullptr, &fence), VK_SUCCESS);
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &buffers[0], 0, nullptr};
    ASSERT_EQ(vkQueueSubmit(queue, 1, &submit, fence), VK_SUCCESS);
    EXPECT_EQ(vkWaitForFences(m_device, 1, &fence, VK_TRUE, 10'000'000'000ULL), VK_SUCCESS);
    vkDestroyFence(m_device, fence, nullptr);

    // The first command that writes opens the list with the load in front
    // of its own words; one that writes nothing leaves the buffer empty.
    ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
    vkCmdDispatch(buffers[0], 0, 1, 1);
    EXPECT_EQ(b.GetCommandListPool()->GetNumCommandList(), 0u);
    vkCmdSetLineWidth(buffers[0], 2.0f);
    const std::vector<uint32_t> words = Words(*b.GetCommandListPool());
    ASSERT_GT(words.size(), expected.size());
    EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + expected.size()), expected);
    EXPECT_EQ(std::count(words.begin(), words.end(), load[0]), 1);
    EXPECT_EQ(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);

    // A GLES-flavoured buffer begun with usage bit 28 or 29 keeps the area
    // it finds; without them it loads the image, at its begin.
    Core::Device& device = *Core::ApiObjectCast<Core::Device*>(m_device);
    Core::CommandPool* commandPool = Core::ApiObjectCast<Core::CommandPool*>(pool);
    struct Case {
        uint32_t usage;
        bool loads;
    } cases[] = {{0x10000000, false}, {0x20000000, false}, {0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usage);
        Core::CommandBuffer gles(device, *commandPool->GetHostMemAllocator(), Core::ApiMode::GLES);
        ASSERT_EQ(gles.Init({commandPool, true}), EC_SUCCESS);
        Core::CommandBufferBeginInfo info{};
        info.usageFlags = c.usage;
        ASSERT_EQ(gles.Begin(info), EC_SUCCESS);
        EXPECT_EQ(Words(*gles.GetCommandListPool()) == expected, c.loads);
        EXPECT_EQ(gles.End(), EC_SUCCESS);
    }
    vkDestroyCommandPool(m_device, pool, nullptr);
}

// Command memory's allocators are made from the pool's host allocator at
// the first request of their type: a recording of nothing makes none, and
// refusing any host request of the first recorded words fails the
// recording for host memory.  The buffer's next recording makes what it
// needs and succeeds.
TEST_F(CommandBufferTest, CommandMemoryAllocatorsAreMadeAtTheFirstRecordedWords)
{
    VkCommandPool pool = CreatePool(0);
    std::vector<VkCommandBuffer> buffers = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
    ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
    ASSERT_EQ(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);
    Core::CommandMemAllocator* memory = Impl(buffers[0]).GetCommandMemAllocator();
    ASSERT_NE(memory, nullptr);
    for (uint32_t slot = 0; slot < Core::CommandMemAllocatorCommon::SLOT_COUNT; ++slot) {
        EXPECT_FALSE(memory->GetCommon().HoldsAllocator(slot)) << slot;
    }
    vkDestroyCommandPool(m_device, pool, nullptr);

    bool refused = true;
    for (int n = 0; refused && n < 64; ++n) {
        SCOPED_TRACE(n);
        pool = CreatePool(0);
        buffers = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
        ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
        const uint64_t requests = m_poolAllocator.Allocations();
        m_poolAllocator.FailAfter(n);
        vkCmdSetLineWidth(buffers[0], 2.0f);
        refused = m_poolAllocator.Allocations() - requests > static_cast<uint64_t>(n);
        m_poolAllocator.FailNone();
        EXPECT_EQ(vkEndCommandBuffer(buffers[0]), refused ? VK_ERROR_OUT_OF_HOST_MEMORY : VK_SUCCESS);
        ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
        vkCmdSetLineWidth(buffers[0], 2.0f);
        EXPECT_EQ(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);
        EXPECT_GT(Impl(buffers[0]).GetCommandListPool()->GetNumCommandList(), 0u);
        vkDestroyCommandPool(m_device, pool, nullptr);
        EXPECT_EQ(m_poolAllocator.LiveCount(), 0u);
    }
    EXPECT_FALSE(refused) << "a run needed no refusal";
}

// A buffer holds no bound-pipeline record until it binds: the record of a
// kind is made at its first bind, from the pool's callbacks, and kept across
// resets.  A record that cannot be made fails the recording at its end;
// the next recording binds as usual.
TEST_F(CommandBufferTest, APipelineRecordIsMadeAtTheFirstBindOfItsKind)
{
    Core::HostMemAllocator host;
    Core::Program program(host);
    program.kind = Core::PIPELINE_KIND_COMPUTE;
    program.compute.localSize[0] = 8;
    program.compute.localSize[1] = 8;
    program.compute.localSize[2] = 1;
    Core::Pipeline pipeline(host);
    pipeline.SetProgram(&program);
    const VkPipeline handle = reinterpret_cast<VkPipeline>(&pipeline);
    auto heldKinds = [](VkCommandBuffer buffer) {
        std::vector<uint32_t> kinds;
        for (uint32_t kind = 0; kind < Core::PIPELINE_KIND_RECORDS; ++kind) {
            if (Impl(buffer).HoldsPipelineRecord(static_cast<Core::PipelineKind>(kind))) {
                kinds.push_back(kind);
            }
        }
        return kinds;
    };

    VkCommandPool pool = CreatePool(VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT);
    std::vector<VkCommandBuffer> buffers = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
    VkCommandBuffer buffer = buffers[0];
    ASSERT_EQ(Begin(buffer), VK_SUCCESS);
    // Dynamic state reads the graphics record without making it.
    vkCmdSetLineWidth(buffer, 2.0f);
    EXPECT_EQ(heldKinds(buffer), std::vector<uint32_t>{});
    m_poolAllocator.FailAfter(0);
    const uint64_t requests = m_poolAllocator.Allocations();
    vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_COMPUTE, handle);
    EXPECT_GT(m_poolAllocator.Allocations(), requests);
    m_poolAllocator.FailNone();
    EXPECT_EQ(heldKinds(buffer), std::vector<uint32_t>{});
    vkCmdDispatch(buffer, 1, 1, 1);
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_ERROR_OUT_OF_HOST_MEMORY);

    ASSERT_EQ(Begin(buffer), VK_SUCCESS);
    vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_COMPUTE, handle);
    vkCmdDispatch(buffer, 1, 1, 1);
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
    const std::vector<uint32_t> compute{Core::PIPELINE_KIND_COMPUTE};
    EXPECT_EQ(heldKinds(buffer), compute);
    EXPECT_EQ(Impl(buffer).GetPipeline(Core::PIPELINE_KIND_COMPUTE), &pipeline);

    // A reset keeps the record, cleared: the next recording asks nothing of
    // the host for its bind, and reads no pipeline before it.
    ASSERT_EQ(vkResetCommandBuffer(buffer, 0), VK_SUCCESS);
    ASSERT_EQ(Begin(buffer), VK_SUCCESS);
    EXPECT_EQ(heldKinds(buffer), compute);
    EXPECT_EQ(Impl(buffer).GetPipeline(Core::PIPELINE_KIND_COMPUTE), nullptr);
    vkCmdSetLineWidth(buffer, 2.0f);
    const uint64_t live = m_poolAllocator.LiveCount();
    vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_COMPUTE, handle);
    EXPECT_EQ(m_poolAllocator.LiveCount(), live);
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
    vkDestroyCommandPool(m_device, pool, nullptr);
}

// The first list opens at the first command; when it cannot, that command
// fails the recording, which stays failed to its end, and the next begin
// starts afresh.
TEST_F(CommandBufferTest, AFirstListThatCannotOpenFailsTheRecording)
{
    VkCommandPool pool = CreatePool(0);
    std::vector<VkCommandBuffer> buffers = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
    Core::CommandBufferInternal& b = Impl(buffers[0]);
    ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    UseUpCommandMemory(*b.GetCommandMemAllocator());
    vkCmdSetLineWidth(buffers[0], 2.0f);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    EXPECT_NE(b.GetErrorState(), EC_SUCCESS);
    // Memory is back, but the recording stays failed: nothing more is
    // written and the end reports it.
    vkCmdSetLineWidth(buffers[0], 3.0f);
    EXPECT_TRUE(Words(*b.GetCommandListPool()).empty());
    EXPECT_NE(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);

    ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
    vkCmdSetLineWidth(buffers[0], 2.0f);
    EXPECT_EQ(b.GetErrorState(), EC_SUCCESS);
    EXPECT_FALSE(Words(*b.GetCommandListPool()).empty());
    EXPECT_EQ(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);
    vkDestroyCommandPool(m_device, pool, nullptr);
}

// A recording that wrote nothing lets the next reset and begin skip
// clearing what is still clear; whatever a recording or its begin changed
// is cleared as always.
TEST_F(CommandBufferTest, ABeginAfterABlankRecordingStartsFromAResetState)
{
    VkCommandPool pool = CreatePool(0);
    std::vector<VkCommandBuffer> primaries = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
    Core::CommandBufferInternal& p = Impl(primaries[0]);
    auto expectReset = [](Core::CommandBufferInternal& b) {
        for (uint32_t channel = 0; channel < Core::JOB_INDEX_CHANNELS; ++channel) {
            EXPECT_EQ(b.JobIndex(channel), 10u) << channel;
        }
        EXPECT_EQ(b.CommandAreaDirtyMask() & Core::CommandAreaDirty::ALL, Core::CommandAreaDirty::ALL);
        EXPECT_FALSE(b.InRenderPass());
        EXPECT_EQ(b.GetCommandListPool()->GetNumCommandList(), 0u);
        EXPECT_EQ(b.GetErrorState(), EC_SUCCESS);
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // A used recording, then blank ones (begin + end, and a reset).
        ASSERT_EQ(Begin(primaries[0]), VK_SUCCESS);
        expectReset(p);
        vkCmdSetLineWidth(primaries[0], 2.0f);
        p.CommandAreaDirtyMask() = 0;
        p.JobIndex(0) = 77;
        EXPECT_EQ(vkEndCommandBuffer(primaries[0]), VK_SUCCESS);
        for (int blank = 0; blank < 2; ++blank) {
            ASSERT_EQ(Begin(primaries[0]), VK_SUCCESS);
            expectReset(p);
            EXPECT_EQ(vkEndCommandBuffer(primaries[0]), VK_SUCCESS);
        }
        EXPECT_EQ(vkResetCommandBuffer(primaries[0], 0), VK_SUCCESS);
    }
    // The blank buffer still records and loads the area at its first word.
    ASSERT_EQ(Begin(primaries[0]), VK_SUCCESS);
    vkCmdSetLineWidth(primaries[0], 2.0f);
    const std::vector<uint32_t> words = Words(*p.GetCommandListPool());
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words[0], Core::CQ::LdStWords(p.GetCommandAreaData()->commandAreaImage, 0, 3328, true)[0]);
    EXPECT_EQ(vkEndCommandBuffer(primaries[0]), VK_SUCCESS);

    // A secondary begun inside a render pass records nothing, yet its begin
    // set the inherited target: the next begin, outside, is outside.
    std::vector<VkCommandBuffer> secondaries = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_SECONDARY);
    Core::CommandBufferInternal& s = Impl(secondaries[0]);
    VkCommandBufferInheritanceRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO;
    rendering.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkCommandBufferInheritanceInfo inheritance{};
    inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
    inheritance.pNext = &rendering;
    const VkCommandBufferBeginInfo inside{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                          VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT, &inheritance};
    const VkCommandBufferBeginInfo outside{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, &inheritance};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(vkBeginCommandBuffer(secondaries[0], &outside), VK_SUCCESS);
        EXPECT_EQ(vkEndCommandBuffer(secondaries[0]), VK_SUCCESS);
        ASSERT_EQ(vkBeginCommandBuffer(secondaries[0], &inside), VK_SUCCESS);
        EXPECT_TRUE(s.InRenderPass());
        EXPECT_EQ(vkEndCommandBuffer(secondaries[0]), VK_SUCCESS);
        ASSERT_EQ(vkBeginCommandBuffer(secondaries[0], &outside), VK_SUCCESS);
        expectReset(s);
        EXPECT_EQ(vkEndCommandBuffer(secondaries[0]), VK_SUCCESS);
    }
    vkDestroyCommandPool(m_device, pool, nullptr);
}

TEST_F(CommandBufferTest, SecondariesExecutedInsideARenderPass)
{
    VkCommandPool pool = CreatePool(0);
    std::vector<VkCommandBuffer> buffers = Allocate(pool, 3, VK_COMMAND_BUFFER_LEVEL_SECONDARY);
    VkCommandBufferInheritanceRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO;
    rendering.rasterizationSamples = VK_SAMPLE_COUNT_2_BIT;
    VkCommandBufferInheritanceInfo inheritance{};
    inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
    inheritance.pNext = &rendering;
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                   VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT, &inheritance};
    for (VkCommandBuffer s : buffers) {
        ASSERT_EQ(vkBeginCommandBuffer(s, &begin), VK_SUCCESS);
    }
    // The one that executes the other two records inside the render pass.
    Core::CommandBufferInternal& outer = Impl(buffers[0]);
    Core::CommandBufferInternal& drawing = Impl(buffers[2]);
    ASSERT_TRUE(outer.InRenderPass());
    // The drawing one recorded a binning job and ended two queries.
    ++drawing.JobIndex(Gpu::EMIT_CHANNEL_BINNING);
    Core::Query* const queries[2] = {reinterpret_cast<Core::Query*>(0x100), reinterpret_cast<Core::Query*>(0x200)};
    ASSERT_TRUE(drawing.GetQueryInfo().occlusion[0].PushBack(queries[0]));
    ASSERT_TRUE(drawing.GetQueryInfo().xfb.PushBack(queries[1]));
    drawing.GetQueryInfo().drawCount = 3;
    drawing.GetQueryInfo().pendingFlag = true;
    ASSERT_TRUE(outer.GetQueryInfo().occlusion[0].PushBack(queries[1]));
    ASSERT_EQ(vkEndCommandBuffer(buffers[1]), VK_SUCCESS);
    ASSERT_EQ(vkEndCommandBuffer(buffers[2]), VK_SUCCESS);

    const uint32_t jobIndex = outer.JobIndex(Gpu::EMIT_CHANNEL_BINNING);
    Core::CommandBuffer* executed[2] = {Core::ApiObjectCast<Core::CommandBuffer*>(buffers[1]),
                                        Core::ApiObjectCast<Core::CommandBuffer*>(buffers[2])};
    outer.ExecuteCommands(2, executed);
    EXPECT_EQ(outer.GetErrorState(), EC_SUCCESS);
    // One node each; the one without binning jobs contributes a null entry.
    EXPECT_EQ(SecondaryNodes(*outer.GetCommandListPool()), 2u);
    EXPECT_EQ(SecondaryEntries(*outer.GetCommandListPool()),
              (std::vector<Core::CommandListPool*>{nullptr, drawing.GetCommandListPool()}));
    // The executed binning jobs take one index of the pass.
    EXPECT_EQ(outer.JobIndex(Gpu::EMIT_CHANNEL_BINNING), jobIndex + 1);
    // The queries ended inside the secondaries join the pass's.
    const Core::QueryInfo& merged = outer.GetQueryInfo();
    ASSERT_EQ(merged.occlusion[0].Size(), 2u);
    EXPECT_EQ(merged.occlusion[0][1], queries[0]);
    ASSERT_EQ(merged.xfb.Size(), 1u);
    EXPECT_EQ(merged.xfb[0], queries[1]);
    EXPECT_EQ(merged.drawCount, 3u);
    EXPECT_TRUE(merged.pendingFlag);
    EXPECT_EQ(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);
    // A new recording forgets them.
    ASSERT_EQ(vkBeginCommandBuffer(buffers[0], &begin), VK_SUCCESS);
    EXPECT_TRUE(outer.GetQueryInfo().Empty());
    EXPECT_EQ(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);
    vkDestroyCommandPool(m_device, pool, nullptr);
}

TEST_F(CommandBufferTest, FrameStartSlotOfASecondaryContinuingARenderPass)
{
    VkCommandPool pool = CreatePool(0);
    std::vector<VkCommandBuffer> buffers = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_SECONDARY);
    VkCommandBufferInheritanceRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO;
    rendering.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkCommandBufferInheritanceInfo inheritance{};
    inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
    inheritance.pNext = &rendering;
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                   VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT, &inheritance};
    Core::CommandBufferInternal& s = Impl(buffers[0]);
    for (int recording = 0; recording < 2; ++recording) {
        SCOPED_TRACE(recording);
        ASSERT_EQ(vkBeginCommandBuffer(buffers[0], &begin), VK_SUCCESS);
        EXPECT_EQ(s.GetResourceState().frameStartSlot, 0u);
        s.GetCommandListPool()->OpenIfDeferred();   // the begin's words first
        const size_t before = Words(*s.GetCommandListPool()).size();
        // The slot is taken once per recording and emitted at each frame
        // start, on the binning channel and without ending the chain.
        ASSERT_EQ(s.FrameStart(), EC_SUCCESS);
        ASSERT_EQ(s.FrameStart(), EC_SUCCESS);
        const uint64_t slot = s.GetResourceState().frameStartSlot;
        ASSERT_NE(slot, 0u);
        EXPECT_EQ(slot % 64, 0u);
        const auto emit = Core::CQ::EmitWords(Gpu::EMIT_CHANNEL_BINNING, slot, false);
        std::vector<uint32_t> expected(emit.begin(), emit.end());
        expected.insert(expected.end(), emit.begin(), emit.end());
        std::vector<uint32_t> words = Words(*s.GetCommandListPool());
        EXPECT_EQ(std::vector<uint32_t>(words.begin() + static_cast<std::ptrdiff_t>(before), words.end()), expected);
        EXPECT_EQ(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);
    }
    vkDestroyCommandPool(m_device, pool, nullptr);
}

// Refuse the n-th host request of ending an occlusion query and writing a
// timestamp outside a pass, for every n up to the first run that needs no
// refusal: a query whose group (the list its sync hands the msync to) is
// not kept would never read available, so the buffer then fails to end.
TEST_F(CommandBufferTest, AQueryWhoseGroupCannotBeKeptFailsTheBuffer)
{
    const VkQueryPoolCreateInfo occlusionInfo{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0,
                                              VK_QUERY_TYPE_OCCLUSION, 1, 0};
    const VkQueryPoolCreateInfo timestampInfo{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0,
                                              VK_QUERY_TYPE_TIMESTAMP, 1, 0};
    VkQueryPool occlusion = VK_NULL_HANDLE;
    VkQueryPool timestamps = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateQueryPool(m_device, &occlusionInfo, nullptr, &occlusion), VK_SUCCESS);
    ASSERT_EQ(vkCreateQueryPool(m_device, &timestampInfo, nullptr, &timestamps), VK_SUCCESS);
    bool refused = true;
    for (int n = 0; refused && n < 64; ++n) {
        SCOPED_TRACE(n);
        VkCommandPool pool = CreatePool(0);
        std::vector<VkCommandBuffer> buffers = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
        ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
        vkCmdBeginQuery(buffers[0], occlusion, 0, 0);
        const uint64_t requests = m_poolAllocator.Allocations();
        m_poolAllocator.FailAfter(n);
        vkCmdEndQuery(buffers[0], occlusion, 0);
        vkCmdWriteTimestamp(buffers[0], VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timestamps, 0);
        refused = m_poolAllocator.Allocations() - requests > static_cast<uint64_t>(n);
        m_poolAllocator.FailNone();
        const VkResult ended = vkEndCommandBuffer(buffers[0]);
        if (refused) {
            EXPECT_NE(ended, VK_SUCCESS);
        } else {
            EXPECT_EQ(ended, VK_SUCCESS);
            EXPECT_EQ(Impl(buffers[0]).GetQueryInfo().ownedLists.Size(), 2u);
        }
        vkDestroyCommandPool(m_device, pool, nullptr);
    }
    EXPECT_FALSE(refused) << "a run needed no refusal";
    vkDestroyQueryPool(m_device, timestamps, nullptr);
    vkDestroyQueryPool(m_device, occlusion, nullptr);
}

// Ending a pass registers the frame-descriptor work of each subpass's draw
// enhancement; refusing any host request of that end, for every n up to
// the first run that needs no refusal, fails the buffer rather than
// rendering frames their draws were not recorded for.
TEST_F(CommandBufferTest, EachRefusedHostRequestOfEndingAPassFailsTheBuffer)
{
    for (const uint32_t subpasses : {1u, 2u}) {
        SCOPED_TRACE(subpasses);
        EmptyPass pass;
        ASSERT_NO_FATAL_FAILURE(
            CreateEmptyPass(m_device, vkCreateRenderPass, vkCreateFramebuffer, {64, 64}, 1, pass, subpasses));
        const VkRenderPassBeginInfo begin = pass.Begin();
        bool refused = true;
        for (int n = 0; refused && n < 64; ++n) {
            SCOPED_TRACE(n);
            VkCommandPool pool = CreatePool(0);
            std::vector<VkCommandBuffer> buffers = Allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY);
            ASSERT_EQ(Begin(buffers[0]), VK_SUCCESS);
            vkCmdBeginRenderPass(buffers[0], &begin, VK_SUBPASS_CONTENTS_INLINE);
            // As if a draw had been binned: the first subpass is rendered,
            // not abandoned.
            Impl(buffers[0]).JobIndex(Gpu::EMIT_CHANNEL_BINNING) = 11;
            const uint64_t requests = m_poolAllocator.Allocations();
            m_poolAllocator.FailAfter(n);
            vkCmdEndRenderPass(buffers[0]);
            refused = m_poolAllocator.Allocations() - requests > static_cast<uint64_t>(n);
            m_poolAllocator.FailNone();
            const VkResult ended = vkEndCommandBuffer(buffers[0]);
            if (refused) {
                EXPECT_NE(ended, VK_SUCCESS);
            } else {
                EXPECT_EQ(ended, VK_SUCCESS);
            }
            vkDestroyCommandPool(m_device, pool, nullptr);
        }
        EXPECT_FALSE(refused) << "a run needed no refusal";
        vkDestroyFramebuffer(m_device, pass.framebuffer, nullptr);
        vkDestroyRenderPass(m_device, pass.pass, nullptr);
    }
}
