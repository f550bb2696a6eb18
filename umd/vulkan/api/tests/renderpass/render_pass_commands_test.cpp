// The render-pass commands of a command buffer, linked in: how ending a
// pass ends the subpasses left, the pass abandoned when it has nothing to
// render, the binning-job index at each subpass change, the render-target
// state after the end, the sync after a depth-only pass on a device that
// asks for it, the suspend handle a resuming rendering receives, and the
// queries the end-of-subpass callbacks finish (or fail to).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/desc/jdh.h"
#include "umd/vulkan/cmdbuf/render_pass_callbacks.h"
#include "umd/vulkan/device/sync_manager.h"

extern "C" char* __progname;

namespace {

// The byte of a cache-flush job that holds its sixteen flags.
constexpr size_t CFD_FLAGS_BYTE = 32;

struct EmitRecord {
    uint32_t channel;
    uint64_t address;
};

std::vector<EmitRecord> Emits(const std::vector<Instruction>& list)
{
    std::vector<EmitRecord> out;
    for (const Instruction& inst : list) {
        if (inst.opCode == OP_EMIT) {
            out.push_back({Core::CQ::GetField<Core::CQ::Cmd::Header::SubChannelType>(inst.words[0]),
                           EmitAddress(inst)});
        }
    }
    return out;
}

size_t CountEmits(const std::vector<EmitRecord>& emits, uint32_t channel, uint64_t address = 0)
{
    size_t n = 0;
    for (const EmitRecord& e : emits) {
        n += e.channel == channel && (address == 0 || e.address == address) ? 1 : 0;
    }
    return n;
}

uint16_t CacheFlushFlags(uint64_t job)
{
    uint16_t flags = 0;
    memcpy(&flags, reinterpret_cast<const uint8_t*>(job) + CFD_FLAGS_BYTE, sizeof(flags));
    return flags;
}

bool AllZero(const Core::RenderTargetState& state)
{
    static const uint8_t zeros[sizeof(Core::RenderTargetState)] = {};
    return memcmp(&state, zeros, sizeof(state)) == 0;
}

// Queries outside any pool: the end-of-subpass jobs only write their
// addresses into jobs that these tests never run.
Core::Query* FakeQuery(uintptr_t n)
{
    using enum Core::ApiMode;
    static Core::Query queries[5] = {
        {VULKAN, Core::QUERY_TYPE_OCCLUSION, 16, 1}, {VULKAN, Core::QUERY_TYPE_OCCLUSION, 16, 1},
        {VULKAN, Core::QUERY_TYPE_OCCLUSION, 16, 1}, {VULKAN, Core::QUERY_TYPE_OCCLUSION, 16, 1},
        {VULKAN, Core::QUERY_TYPE_OCCLUSION, 16, 1},
    };
    return &queries[n % 5];
}

class RenderPassCommandsTest : public RecordingTest {
protected:
    uint64_t BinningRenderingFlush()
    {
        return Core::CommandBufferInternal::GetCacheFlushJobForBinningRenderingChain(Impl().GetDevice());
    }
    uint64_t BinningOnlyFlush() { return Impl().GetCacheFlushJobForBinningOnlyChain(); }
    // Rendering jobs emitted: the channel-0 emits but those of the null job
    // that closes a chain.
    size_t RenderingJobs(const std::vector<EmitRecord>& emits)
    {
        size_t n = 0;
        for (const EmitRecord& e : emits) {
            n += e.channel == Gpu::EMIT_CHANNEL_RENDER && e.address != Impl().GetNullJob() ? 1 : 0;
        }
        return n;
    }
};

// Subpass 0 of three holds binning work; ending there renders subpasses 0
// and 1 (one slice each), and the last, left with nothing to render, is
// abandoned.  Only subpass 0 closes its binning work with the cache flush:
// the index went back to 10 at each change.
TEST_F(RenderPassCommandsTest, EndingAtTheFirstOfThreeSubpassesEndsTheTwoLeftThenThePass)
{
    const VkRenderPassBeginInfo begin = KeptEmptyPass(3);
    ASSERT_NE(BinningRenderingFlush(), 0u);
    ASSERT_NE(BinningOnlyFlush(), 0u);
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING) = 11;
    vkCmdEndRenderPass(m_cb);
    EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);

    const std::vector<EmitRecord> emits = Emits(Recorded());
    EXPECT_EQ(RenderingJobs(emits), 2u);
    EXPECT_EQ(CountEmits(emits, Gpu::EMIT_CHANNEL_BINNING, BinningRenderingFlush()), 1u);
    EXPECT_EQ(CountEmits(emits, Gpu::EMIT_CHANNEL_BINNING, BinningOnlyFlush()), 1u);
    EXPECT_TRUE(Impl().GetRenderPassInstance().HasEndRenderpass());
    EXPECT_FALSE(Impl().InRenderPass());
    EXPECT_TRUE(AllZero(Impl().GetRenderTargetState()));
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(RenderPassCommandsTest, EachSubpassChangeStartsTheBinningIndexAtTen)
{
    const VkRenderPassBeginInfo begin = KeptEmptyPass(3);
    const VkSubpassBeginInfo subpassBegin{VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO, nullptr, VK_SUBPASS_CONTENTS_INLINE};
    const VkSubpassEndInfo subpassEnd{VK_STRUCTURE_TYPE_SUBPASS_END_INFO, nullptr};
    Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING) = 17;
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING), 10u);
    Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING) = 12;
    vkCmdNextSubpass(m_cb, VK_SUBPASS_CONTENTS_INLINE);
    EXPECT_EQ(Impl().GetRenderPassInstance().GetSubpassIndex(), 1u);
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING), 10u);
    Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING) = 14;
    vkCmdNextSubpass2(m_cb, &subpassBegin, &subpassEnd);
    EXPECT_EQ(Impl().GetRenderPassInstance().GetSubpassIndex(), 2u);
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING), 10u);
    // The render-target state was set for the subpass and is all zero once
    // the pass ended; the last subpass had draws, so it rendered.
    EXPECT_TRUE(Impl().GetRenderTargetState().valid);
    Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING) = 11;
    vkCmdEndRenderPass2(m_cb, &subpassEnd);
    EXPECT_TRUE(AllZero(Impl().GetRenderTargetState()));
    const std::vector<EmitRecord> emits = Emits(Recorded());
    EXPECT_EQ(RenderingJobs(emits), 3u);
    EXPECT_EQ(CountEmits(emits, Gpu::EMIT_CHANNEL_BINNING, BinningRenderingFlush()), 3u);
    EXPECT_EQ(CountEmits(emits, Gpu::EMIT_CHANNEL_BINNING, BinningOnlyFlush()), 0u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// No draws, clears or resolves: the tiling job becomes a null job, the
// binning-only cache flush (flags 0x673) closes the chain, no rendering
// job is emitted, and the queries ended in the pass are finished in one
// group: no-draw, primitive, then timestamp queries.  Summed queries ended
// only with draws, which a pass without draws has none of.
TEST_F(RenderPassCommandsTest, APassWithNothingToRenderIsAbandoned)
{
    const VkRenderPassBeginInfo begin = KeptEmptyPass(1);
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    const auto& areas = Impl().GetRenderPassInstance().GetImpl().GetRenderCommandAreas();
    ASSERT_EQ(areas.Size(), 1u);
    Core::CommandAreaRender* area = areas[0];
    const uint8_t* tilingJob = area->bytes + Core::CommandAreaRender::TILING_JOB_OFFSET;
    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobType>(tilingJob), GPU_JDH_JOB_TYPE_TILING);

    Core::QueryInfo& queries = Impl().GetQueryInfo();
    ASSERT_TRUE(queries.occlusion[0].PushBack(FakeQuery(1)));
    ASSERT_TRUE(queries.occlusion[1].PushBack(FakeQuery(2)));
    ASSERT_TRUE(queries.primitives.PushBack(FakeQuery(3)));
    ASSERT_TRUE(queries.timestamps.PushBack({FakeQuery(4), 0}));
    vkCmdEndRenderPass(m_cb);
    EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);

    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobType>(tilingJob), GPU_JDH_JOB_TYPE_NULL);
    const std::vector<EmitRecord> emits = Emits(Recorded());
    EXPECT_EQ(RenderingJobs(emits), 0u);
    ASSERT_EQ(CountEmits(emits, Gpu::EMIT_CHANNEL_BINNING, BinningOnlyFlush()), 1u);
    EXPECT_EQ(CacheFlushFlags(BinningOnlyFlush()), 0x673u);

    ASSERT_EQ(queries.ownedLists.Size(), 1u);
    const Core::QueryList& group = *queries.ownedLists[0];
    ASSERT_EQ(group.Size(), 3u);
    EXPECT_EQ(group[0], FakeQuery(1));
    EXPECT_EQ(group[1], FakeQuery(3));
    EXPECT_EQ(group[2], FakeQuery(4));
    EXPECT_TRUE(queries.occlusion[0].Empty());
    EXPECT_TRUE(queries.primitives.Empty());
    EXPECT_TRUE(queries.timestamps.Empty());
    ASSERT_EQ(queries.occlusion[1].Size(), 1u);
    queries.occlusion[1].Clear();
    EXPECT_TRUE(AllZero(Impl().GetRenderTargetState()));
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// In the GLES flavour a pass without binning work first emits the null job
// on the binning channel, then is abandoned as in the Vulkan flavour.
TEST_F(RenderPassCommandsTest, AGlesPassWithoutDrawsEmitsTheNullJobBeforeEnding)
{
    const VkRenderPassBeginInfo begin = KeptEmptyPass(1);
    Core::Device* device = Core::ApiObjectCast<Core::Device*>(m_device);
    Core::CommandBuffer cb(*device, m_host, Core::ApiMode::GLES);
    ASSERT_EQ(cb.Init(Core::CommandBufferAllocateInfo{Core::ApiObjectCast<Core::CommandPool*>(m_pool), true}),
              EC_SUCCESS);
    ASSERT_EQ(cb.Begin(Core::CommandBufferBeginInfo{}), EC_SUCCESS);
    Core::CommandBufferInternal& impl = cb.GetImpl();
    impl.BeginRenderPass(&begin);
    const size_t before = Instructions(*impl.GetCommandListPool()).size();
    impl.EndRenderPass();
    EXPECT_EQ(impl.GetErrorState(), EC_SUCCESS);
    const std::vector<Instruction> all = Instructions(*impl.GetCommandListPool());
    const std::vector<EmitRecord> emits = Emits(std::vector<Instruction>(all.begin() + static_cast<long>(before),
                                                                         all.end()));
    ASSERT_GE(emits.size(), 2u);
    EXPECT_EQ(emits[0].channel, static_cast<uint32_t>(Gpu::EMIT_CHANNEL_BINNING));
    EXPECT_EQ(emits[0].address, impl.GetNullJob());
    EXPECT_EQ(CountEmits(emits, Gpu::EMIT_CHANNEL_BINNING, impl.GetCacheFlushJobForBinningOnlyChain()), 1u);
    EXPECT_EQ(CountEmits(emits, Gpu::EMIT_CHANNEL_RENDER), 0u);
    EXPECT_EQ(cb.End(), EC_SUCCESS);

    // With binning work the pass renders and emits no null job first.
    ASSERT_EQ(cb.Begin(Core::CommandBufferBeginInfo{}), EC_SUCCESS);
    impl.BeginRenderPass(&begin);
    impl.JobIndex(Gpu::EMIT_CHANNEL_BINNING) = 11;
    const size_t drawn = Instructions(*impl.GetCommandListPool()).size();
    impl.EndRenderPass();
    const std::vector<Instruction> after = Instructions(*impl.GetCommandListPool());
    const std::vector<EmitRecord> rendered =
        Emits(std::vector<Instruction>(after.begin() + static_cast<long>(drawn), after.end()));
    EXPECT_EQ(CountEmits(rendered, Gpu::EMIT_CHANNEL_BINNING, impl.GetNullJob()), 0u);
    EXPECT_EQ(cb.End(), EC_SUCCESS);
}

// Work deferred during a subpass with draws runs between its binning and
// its rendering: after a binning-to-FCP sync, closed by a null job that
// ends its chain, and followed by a sync the rendering waits on.
TEST_F(RenderPassCommandsTest, DeferredWorkJoinsTheSubpassBeforeItsRendering)
{
    const VkRenderPassBeginInfo begin = KeptEmptyPass(1);
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING) = 11;
    constexpr uint64_t deferredJob = 0x5A5A00;
    Core::CQ::EmitInternal(Impl().GetDeferringPool(), Gpu::EMIT_CHANNEL_TRANSFER, deferredJob, false, "deferred");
    vkCmdEndRenderPass(m_cb);
    EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);
    EXPECT_TRUE(Impl().GetDeferringPool().Empty());

    // In pool order: the deferred job, then the null job on the null-job
    // channel with the chain end set, then a rendering job.
    std::vector<Instruction> emits;
    for (const Instruction& inst : Recorded()) {
        if (inst.opCode == OP_EMIT) {
            emits.push_back(inst);
        }
    }
    size_t deferred = emits.size();
    for (size_t i = 0; i < emits.size(); ++i) {
        if (EmitAddress(emits[i]) == deferredJob) {
            deferred = i;
        }
    }
    ASSERT_LT(deferred + 2, emits.size());
    const Instruction& closing = emits[deferred + 1];
    EXPECT_EQ(Core::CQ::GetField<Core::CQ::Cmd::Header::SubChannelType>(closing.words[0]),
              static_cast<uint32_t>(Gpu::EMIT_CHANNEL_NULL));
    EXPECT_EQ(EmitAddress(closing), Impl().GetNullJob());
    EXPECT_NE(closing.words[2] & (1U << 16), 0u) << "the deferred chain ends";
    EXPECT_EQ(Core::CQ::GetField<Core::CQ::Cmd::Header::SubChannelType>(emits[deferred + 2].words[0]),
              static_cast<uint32_t>(Gpu::EMIT_CHANNEL_RENDER));

    const std::vector<Core::SyncParam> syncs = SyncLists(*Impl().GetCommandListPool());
    bool binningToFcp = false;
    bool fcpToRendering = false;
    for (const Core::SyncParam& p : syncs) {
        binningToFcp = binningToFcp || (p.srcMask == 0x1u && p.dstMask == 0x10u);
        fcpToRendering = fcpToRendering || ((p.srcMask & 0x10u) != 0 && p.dstMask == 0x2u);
    }
    EXPECT_TRUE(binningToFcp);
    EXPECT_TRUE(fcpToRendering);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// The instance ignores what the callbacks return; a group the command
// buffer cannot keep is its recording error, which vkEndCommandBuffer
// reports, and only then.
TEST_F(RenderPassCommandsTest, AQueryGroupThatCannotBeKeptFailsTheRecording)
{
    struct Case {
        const char* name;
        bool query;
        bool failHostMemory;
        VkResult end;
    };
    const Case cases[] = {
        {"query finished", true, false, VK_SUCCESS},
        {"no query, host memory refused", false, true, VK_SUCCESS},
        {"query, host memory refused", true, true, VK_ERROR_OUT_OF_HOST_MEMORY},
    };
    CountingAllocator host;
    VkCommandPool pool = VK_NULL_HANDLE;
    const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    ASSERT_EQ(vkCreateCommandPool(m_device, &poolInfo, &host.callbacks, &pool), VK_SUCCESS);
    const VkRenderPassBeginInfo begin = KeptEmptyPass(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                          VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        VkCommandBuffer cb = VK_NULL_HANDLE;
        ASSERT_EQ(vkAllocateCommandBuffers(m_device, &alloc, &cb), VK_SUCCESS);
        const VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        ASSERT_EQ(vkBeginCommandBuffer(cb, &info), VK_SUCCESS);
        vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        Core::CommandBufferInternal& impl = Core::ApiObjectCast<Core::CommandBuffer*>(cb)->GetImpl();
        if (c.query) {
            ASSERT_TRUE(impl.GetQueryInfo().occlusion[0].PushBack(FakeQuery(1)));
        }
        host.FailAll(c.failHostMemory);
        vkCmdEndRenderPass(cb);
        host.FailNone();
        EXPECT_EQ(vkEndCommandBuffer(cb), c.end);
        vkFreeCommandBuffers(m_device, pool, 1, &cb);
    }
    vkDestroyCommandPool(m_device, pool, &host.callbacks);
    EXPECT_EQ(host.Live(), 0);
}

// The callbacks on their own: the post-emit one ends with the failure, the
// pre-emit one skips its query step and goes on with the state bundle's
// sync; both leave the failure for the command buffer.
TEST_F(RenderPassCommandsTest, CallbacksHandBackAGroupTheyCannotAllocate)
{
    CountingAllocator host;
    Core::QueryGroups groups(host.allocator);
    Core::QueryList noDraw(host.allocator), summed(host.allocator), primitives(host.allocator), xfb(host.allocator);
    Utils::Vector<Core::TimeStampQueryInfo> timestamps(host.allocator);
    Core::CallBackEmitInfo info(groups, host.allocator);
    Impl().CreateCallBackEmitInfo(&info);
    ErrorCode recorded = EC_SUCCESS;
    info.recordedError = &recorded;
    info.noDrawQueries = &noDraw;
    info.summedQueries = &summed;
    info.primitiveQueries = &primitives;
    info.xfbQueries = &xfb;
    info.timestamps = &timestamps;
    ASSERT_TRUE(summed.PushBack(FakeQuery(1)));
    ASSERT_TRUE(primitives.PushBack(FakeQuery(2)));
    info.hasQueries = true;
    info.hasPrimitiveQueries = true;
    Core::CommandListPool& pool = *Impl().GetCommandListPool();
    Core::CommandMemAllocator& memory = *Impl().GetCommandMemAllocator();

    host.FailAll(true);
    EXPECT_EQ(Core::PreEmitCallBack(pool, memory, &info), VK_SUCCESS);
    EXPECT_EQ(recorded, EC_OUT_OF_HOST_MEMORY);
    recorded = EC_SUCCESS;
    EXPECT_EQ(Core::PostEmitCallBack(pool, memory, &info), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(recorded, EC_OUT_OF_HOST_MEMORY);
    host.FailNone();
    EXPECT_TRUE(groups.Empty());

    // With memory the same lists end in one group each, moved out.
    recorded = EC_SUCCESS;
    EXPECT_EQ(Core::PreEmitCallBack(pool, memory, &info), VK_SUCCESS);
    EXPECT_EQ(Core::PostEmitCallBack(pool, memory, &info), VK_SUCCESS);
    EXPECT_EQ(recorded, EC_SUCCESS);
    ASSERT_EQ(groups.Size(), 2u);
    EXPECT_EQ((*groups[0])[0], FakeQuery(2));
    EXPECT_EQ((*groups[1])[0], FakeQuery(1));
    EXPECT_TRUE(summed.Empty());
    EXPECT_TRUE(primitives.Empty());
    for (uint64_t i = 0; i < groups.Size(); ++i) {
        host.allocator.DeleteObject(groups[i]);
    }
}

// A subpass-shading dispatch asks the post-emit callback for one cache
// flush on the rendering channel after the rendering jobs: flag word
// 0x1273, job index 3, and the request consumed.
TEST_F(RenderPassCommandsTest, ASubpassShadingFlushFollowsTheRenderingJobs)
{
    Core::CallBackEmitInfo info(Impl().GetQueryInfo().ownedLists, Impl().GetHostMemAllocator());
    Impl().CreateCallBackEmitInfo(&info);
    bool flush = true;
    info.subpassShadingFlush = &flush;
    Core::CommandListPool& pool = *Impl().GetCommandListPool();
    const size_t before = Emits(Recorded()).size();
    EXPECT_EQ(Core::PostEmitCallBack(pool, *Impl().GetCommandMemAllocator(), &info), VK_SUCCESS);
    EXPECT_FALSE(flush);
    const std::vector<EmitRecord> emits = Emits(Recorded());
    ASSERT_EQ(emits.size(), before + 1);
    EXPECT_EQ(emits.back().channel, static_cast<uint32_t>(Gpu::EMIT_CHANNEL_RENDER));
    EXPECT_EQ(CacheFlushFlags(emits.back().address), 0x1273u);
    const uint8_t* job = reinterpret_cast<const uint8_t*>(emits.back().address);
    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobIndex>(job), 3u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobType>(job), GPU_JDH_JOB_TYPE_CACHE_FLUSH);
    // Asked once, flushed once.
    EXPECT_EQ(Core::PostEmitCallBack(pool, *Impl().GetCommandMemAllocator(), &info), VK_SUCCESS);
    EXPECT_EQ(Emits(Recorded()).size(), before + 1);
}

// Suspend and resume in one command buffer share the instance: the
// resuming part is given no handle and reuses the areas it left itself,
// so nothing is patched at submission.
TEST_F(RenderPassCommandsTest, SuspendAndResumeInOneBufferPassNoHandle)
{
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {64, 64}};
    rendering.layerCount = 1;
    rendering.flags = VK_RENDERING_SUSPENDING_BIT;
    vkCmdBeginRendering(m_cb, &rendering);
    const Core::RenderingHandle suspended = Impl().GetRenderPassInstance().GetRenderingHandle();
    ASSERT_NE(suspended.area, nullptr);
    vkCmdEndRendering(m_cb);
    EXPECT_EQ(Impl().GetSuspendingRenderPass(), &Impl().GetRenderPassInstance());

    rendering.flags = VK_RENDERING_RESUMING_BIT;
    vkCmdBeginRendering(m_cb, &rendering);
    const auto& areas = Impl().GetRenderPassInstance().GetImpl().GetRenderCommandAreas();
    ASSERT_EQ(areas.Size(), 1u);
    EXPECT_EQ(areas[0], suspended.area);
    EXPECT_FALSE(Impl().NeedResumeRenderPass());
    vkCmdEndRendering(m_cb);
    EXPECT_EQ(Impl().GetSuspendingRenderPass(), nullptr);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// A secondary whose rendering suspended, executed outside a pass, becomes
// the primary's suspended instance: the primary's resuming rendering
// takes that secondary's handle and renders into its areas.
TEST_F(RenderPassCommandsTest, AResumingRenderingTakesTheExecutedSecondarysHandle)
{
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                      VK_COMMAND_BUFFER_LEVEL_SECONDARY, 1};
    VkCommandBuffer secondary = VK_NULL_HANDLE;
    ASSERT_EQ(vkAllocateCommandBuffers(m_device, &alloc, &secondary), VK_SUCCESS);
    VkCommandBufferInheritanceInfo inheritance{};
    inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, &inheritance};
    ASSERT_EQ(vkBeginCommandBuffer(secondary, &begin), VK_SUCCESS);
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {64, 64}};
    rendering.layerCount = 1;
    rendering.flags = VK_RENDERING_SUSPENDING_BIT;
    vkCmdBeginRendering(secondary, &rendering);
    vkCmdEndRendering(secondary);
    ASSERT_EQ(vkEndCommandBuffer(secondary), VK_SUCCESS);
    Core::CommandBufferInternal& second = Core::ApiObjectCast<Core::CommandBuffer*>(secondary)->GetImpl();
    ASSERT_NE(second.GetSuspendingRenderPass(), nullptr);
    const Core::RenderingHandle handle = second.GetSuspendingRenderPass()->GetRenderingHandle();
    ASSERT_NE(handle.area, nullptr);

    vkCmdExecuteCommands(m_cb, 1, &secondary);
    EXPECT_EQ(Impl().GetSuspendingRenderPass(), second.GetSuspendingRenderPass());
    rendering.flags = VK_RENDERING_RESUMING_BIT;
    vkCmdBeginRendering(m_cb, &rendering);
    const auto& areas = Impl().GetRenderPassInstance().GetImpl().GetRenderCommandAreas();
    ASSERT_EQ(areas.Size(), 1u);
    EXPECT_EQ(areas[0], handle.area);
    EXPECT_FALSE(Impl().NeedResumeRenderPass());
    vkCmdEndRendering(m_cb);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    vkFreeCommandBuffers(m_device, m_pool, 1, &secondary);
}

// A device whose application list grants attribute 32 (the program
// "harborview") makes the binning work after a depth-only pass wait for
// the pass's fragment and transfer work; a pass with colour, or another
// device, adds no such sync.
class DepthOnlySyncTest : public testing::Test {
protected:
    struct Recorded {
        std::vector<Core::SyncParam> after;
    };

    // Records one pass with a D32 attachment, alone or beside an RGBA8 one,
    // on a fresh device made while the program has the given name.
    Recorded RecordPass(const char* program, bool withColor)
    {
        char name[32] = {};
        strncpy(name, program, sizeof(name) - 1);
        char* saved = __progname;
        __progname = name;
        VkInstance instance = VK_NULL_HANDLE;
        VkPhysicalDevice gpu = VK_NULL_HANDLE;
        VkDevice device = VK_NULL_HANDLE;
        CreateEmulatedDevice(nullptr, instance, gpu, device);
        __progname = saved;
        Recorded out;
        if (device == VK_NULL_HANDLE) {
            ADD_FAILURE() << "no device";
            return out;
        }
        struct Target {
            VkFormat format;
            VkImageUsageFlags usage;
            VkImageAspectFlags aspect;
            VkImage image = VK_NULL_HANDLE;
            VkDeviceMemory memory = VK_NULL_HANDLE;
            VkImageView view = VK_NULL_HANDLE;
        };
        std::vector<Target> targets;
        if (withColor) {
            targets.push_back({VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                               VK_IMAGE_ASPECT_COLOR_BIT});
        }
        targets.push_back({VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                           VK_IMAGE_ASPECT_DEPTH_BIT});
        std::vector<VkAttachmentDescription> attachments;
        std::vector<VkImageView> views;
        for (Target& t : targets) {
            VkImageCreateInfo image{};
            image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
            image.imageType = VK_IMAGE_TYPE_2D;
            image.format = t.format;
            image.extent = {64, 64, 1};
            image.mipLevels = 1;
            image.arrayLayers = 1;
            image.samples = VK_SAMPLE_COUNT_1_BIT;
            image.tiling = VK_IMAGE_TILING_OPTIMAL;
            image.usage = t.usage;
            EXPECT_EQ(vkCreateImage(device, &image, nullptr, &t.image), VK_SUCCESS);
            VkMemoryRequirements requirements{};
            vkGetImageMemoryRequirements(device, t.image, &requirements);
            const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, requirements.size, 0};
            EXPECT_EQ(vkAllocateMemory(device, &alloc, nullptr, &t.memory), VK_SUCCESS);
            EXPECT_EQ(vkBindImageMemory(device, t.image, t.memory, 0), VK_SUCCESS);
            VkImageViewCreateInfo view{};
            view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            view.image = t.image;
            view.viewType = VK_IMAGE_VIEW_TYPE_2D;
            view.format = t.format;
            view.subresourceRange = {t.aspect, 0, 1, 0, 1};
            EXPECT_EQ(vkCreateImageView(device, &view, nullptr, &t.view), VK_SUCCESS);
            views.push_back(t.view);
            VkAttachmentDescription a{};
            a.format = t.format;
            a.samples = VK_SAMPLE_COUNT_1_BIT;
            a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
            a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            a.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
            attachments.push_back(a);
        }
        const VkAttachmentReference color{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        const VkAttachmentReference depth{withColor ? 1U : 0U, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = withColor ? 1 : 0;
        subpass.pColorAttachments = withColor ? &color : nullptr;
        subpass.pDepthStencilAttachment = &depth;
        VkRenderPassCreateInfo rp{};
        rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        rp.attachmentCount = static_cast<uint32_t>(attachments.size());
        rp.pAttachments = attachments.data();
        rp.subpassCount = 1;
        rp.pSubpasses = &subpass;
        VkRenderPass renderPass = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateRenderPass(device, &rp, nullptr, &renderPass), VK_SUCCESS);
        const VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, renderPass,
                                         static_cast<uint32_t>(views.size()), views.data(), 64, 64, 1};
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateFramebuffer(device, &fb, nullptr, &framebuffer), VK_SUCCESS);

        VkCommandPool pool = VK_NULL_HANDLE;
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        EXPECT_EQ(vkCreateCommandPool(device, &poolInfo, nullptr, &pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                          VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        VkCommandBuffer cb = VK_NULL_HANDLE;
        EXPECT_EQ(vkAllocateCommandBuffers(device, &alloc, &cb), VK_SUCCESS);
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        EXPECT_EQ(vkBeginCommandBuffer(cb, &begin), VK_SUCCESS);
        VkClearValue clears[2] = {};
        const VkRenderPassBeginInfo passBegin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, renderPass,
                                              framebuffer, {{0, 0}, {64, 64}}, 2, clears};
        Core::CommandBufferInternal& impl = Core::ApiObjectCast<Core::CommandBuffer*>(cb)->GetImpl();
        vkCmdBeginRenderPass(cb, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
        EXPECT_EQ(impl.GetRenderTargetState().colorAttachmentCount, withColor ? 1u : 0u);
        EXPECT_NE(impl.GetRenderTargetState().depthFormat, 0u);
        impl.JobIndex(Gpu::EMIT_CHANNEL_BINNING) = 11;
        vkCmdEndRenderPass(cb);
        out.after = SyncLists(*impl.GetCommandListPool());
        EXPECT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);

        vkDestroyCommandPool(device, pool, nullptr);
        vkDestroyFramebuffer(device, framebuffer, nullptr);
        vkDestroyRenderPass(device, renderPass, nullptr);
        for (Target& t : targets) {
            vkDestroyImageView(device, t.view, nullptr);
            vkDestroyImage(device, t.image, nullptr);
            vkFreeMemory(device, t.memory, nullptr);
        }
        vkDestroyDevice(device, nullptr);
        vkDestroyInstance(instance, nullptr);
        return out;
    }
};

TEST_F(DepthOnlySyncTest, OneStageSyncToTheBinningChannelAfterADepthOnlyPass)
{
    const uint32_t source = Core::SyncManager::VulkanStageMaskToSyncChannelMask(
        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT, false);
    const Recorded granted = RecordPass("harborview", false);
    const Recorded plain = RecordPass("not-listed", false);
    const Recorded colored = RecordPass("harborview", true);
    ASSERT_FALSE(granted.after.empty());
    ASSERT_EQ(granted.after.size(), plain.after.size() + 1);
    EXPECT_EQ(granted.after.back().srcMask, source);
    EXPECT_EQ(granted.after.back().dstMask, 0x1u);
    EXPECT_EQ(colored.after.size(), plain.after.size());
    for (const Core::SyncParam& p : plain.after) {
        EXPECT_FALSE(p.srcMask == source && p.dstMask == 0x1u);
    }
}

}  // namespace
