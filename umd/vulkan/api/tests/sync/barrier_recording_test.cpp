// Pipeline barriers recorded by a command buffer: sync commands between
// channel masks outside a render pass, the cache flush that orders compute
// after compute on the compute chain, and the dummy draw that splits a
// self-dependent subpass.
#include <gtest/gtest.h>

#include <vector>

#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/vulkan/cmdbuf/tests/stage_masks.h"
#include "umd/desc/jdh.h"
#include "umd/desc/svd_cfd.h"
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/event.h"
#include "umd/vulkan/transfer/transfer_routing.h"

// Records barriers and event commands without submitting them, then checks the command stream they
// leave behind. A test fills a PipelineBarrierInfo, hands it to a command buffer, and reads the
// result back in two ways: Emits picks out the jobs put on one channel, and SyncLists gives the
// sync commands in a list pool. Both lists grow as recording goes on, so tests begin the buffer
// again or compare with a count taken just before the call. Cases inside a render pass use a
// secondary buffer that inherits a rendering, and the write-then-read rule is called directly with
// no buffer at all. The C library's program name is declared here because one fixture replaces it
// while it sets up.
extern "C" char* __progname;

namespace {

// Keeps the Emit instructions whose header names the given subchannel, in recorded order. The
// pointers refer to elements of list, so a caller that reads them must hold the list in a
// variable; passing a temporary works only when nothing but the size is used.
std::vector<const Instruction*> Emits(const std::vector<Instruction>& list, uint32_t channel)
{
    std::vector<const Instruction*> out;
    for (const Instruction& inst : list) {
        // The opcode is tested first because the subchannel field is read with the header layout
        // of an emit's first word.
        if (inst.opCode == Core::CQ::Cmd::Emit::opCode &&
            Core::CQ::GetField<Core::CQ::Cmd::Header::SubChannelType>(inst.words[0]) == channel) {
            out.push_back(&inst);
        }
    }
    return out;
}

// Sets the two stage masks and leaves the access masks, barrier arrays and counts at their
// defaults, so each test adds only what it examines.
Core::PipelineBarrierInfo Barrier(uint64_t src, uint64_t dst)
{
    Core::PipelineBarrierInfo info{};
    info.srcStageMask = src;
    info.dstStageMask = dst;
    return info;
}

class BarrierRecordingTest : public RecordingTest {
protected:
    // Leaves a compute job last on the compute chain, the state in which a compute to compute
    // barrier becomes a cache flush. The pipeline is bound on every call because a buffer that has
    // been begun again has no bound state to rely on.
    void Dispatch()
    {
        vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_COMPUTE, Handle(ComputePipeline()));
        vkCmdDispatch(m_cb, 4, 4, 1);
    }
};

TEST_F(BarrierRecordingTest, ComputeAfterComputeRightAfterADispatchIsACacheFlush)
{
    Dispatch();
    // Pins the count at one before the barrier, so that the second emit found below can only be
    // the barrier's.
    ASSERT_EQ(Emits(Recorded(), 2).size(), 1u);
    Core::PipelineBarrierInfo info = Barrier(COMPUTE, COMPUTE);
    Front().PipelineBarrier(0, info);

    // Held in a variable because the pointers in emits refer to its elements.
    const std::vector<Instruction> list = Recorded();
    const std::vector<const Instruction*> emits = Emits(list, 2);
    ASSERT_EQ(emits.size(), 2u);
    // The emitted job address is read directly as a CPU pointer, which relies on the descriptor
    // being mapped at the same address for both sides.
    const void* job = reinterpret_cast<const void*>(EmitAddress(*emits[1]));
    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobType>(job), static_cast<uint64_t>(GPU_JDH_JOB_TYPE_CACHE_FLUSH));
    // Compares the whole flags field, so a flush that gains or loses a single bit fails here.
    EXPECT_EQ(DescLayout::GetBits(job, DescLayout::Cfd::Flags::offset, DescLayout::Cfd::Flags::width), 0x3E73u);
    // The flush must not end the chain: later compute jobs can still be linked behind it.
    EXPECT_EQ(Core::CQ::GetField<Core::CQ::Cmd::Emit::ChainEndFlag>(emits[1]->words[2]), 0u);
    // The flush stands in for the sync command and does not come in addition to it.
    EXPECT_TRUE(SyncLists(*Impl().GetCommandListPool()).empty());
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// With no compute job last on the chain the same barrier is one sync
// command from channel 4 to channel 4.
TEST_F(BarrierRecordingTest, ComputeAfterComputeOtherwiseIsOneSyncCommand)
{
    // The two rows miss the flush for different reasons: in the first there is no compute job to
    // flush after, in the second the dispatch exists but a transfer job was emitted after it.
    struct Case {
        const char* name;
        bool dispatch;
        bool transferLast;
    } cases[] = {
        {"nothing emitted yet", false, false},
        {"a transfer job emitted after the dispatch", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Beginning again drops the previous row's sync command; without it the check for exactly
        // one would fail on the second row.
        ASSERT_EQ(Begin(), VK_SUCCESS);
        if (c.dispatch) {
            Dispatch();
        }
        if (c.transferLast) {
            // The address is a made-up number: the fill is only recorded and nothing here submits
            // it, so the memory is not touched.
            Core::Buffer buffer;
            buffer.address = 0x10000;
            buffer.size = 64;
            Core::FillBuffer(Front(), buffer, 0, 64, 0);
        }
        // Counted after the dispatch and the fill, so a difference further down can come only from
        // the barrier.
        const size_t computeEmits = Emits(Recorded(), 2).size();
        Core::PipelineBarrierInfo info = Barrier(COMPUTE, COMPUTE);
        Front().PipelineBarrier(0, info);
        const std::vector<Core::SyncParam> syncs = SyncLists(*Impl().GetCommandListPool());
        ASSERT_EQ(syncs.size(), 1u);
        // Mask 4 is bit 2, the same number as the subchannel on which Emits finds the dispatch.
        EXPECT_EQ(syncs[0].srcMask, 4u);
        EXPECT_EQ(syncs[0].dstMask, 4u);
        EXPECT_EQ(Emits(Recorded(), 2).size(), computeEmits) << "no cache flush";
    }
}

TEST_F(BarrierRecordingTest, ChannelMasksOfABarrier)
{
    // The masks are one bit per channel, so 0x12 is 0x10 for the added channel plus 0x2 for
    // fragment work. A compute source adds 0x10 with no access masks at all, while a transfer
    // source adds it only when a shader write is paired with a shader read. When either side names
    // no channel, as with top of pipe as source, no command is recorded and the row's masks are
    // unused.
    struct Case {
        const char* name;
        uint64_t src, dst, srcAccess, dstAccess;
        bool recorded;
        uint32_t srcMask, dstMask;
    } cases[] = {
        {"compute to fragment adds the folding channel", COMPUTE, FRAGMENT, 0, 0, true, 0x4, 0x12},
        {"transfer to fragment without a write-then-read", TRANSFER, FRAGMENT, 0, 0, true, 0x8, 0x2},
        {"a shader write read by a fragment stage adds channel 16", TRANSFER, FRAGMENT, SHADER_WRITE, SHADER_READ,
         true, 0x8, 0x12},
        {"a write nobody reads adds nothing", TRANSFER, FRAGMENT, SHADER_WRITE, 0, true, 0x8, 0x2},
        {"top of pipe as source waits for nothing", TOP, COMPUTE, 0, 0, false, 0, 0},
        {"bottom of pipe as destination holds nothing", COMPUTE, BOTTOM, 0, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Begin(), VK_SUCCESS);
        Core::PipelineBarrierInfo info = Barrier(c.src, c.dst);
        info.srcAccessMask = c.srcAccess;
        info.dstAccessMask = c.dstAccess;
        Front().PipelineBarrier(0, info);
        const std::vector<Core::SyncParam> syncs = SyncLists(*Impl().GetCommandListPool());
        // Stops the test on a mismatch, since the checks below index the first element.
        ASSERT_EQ(syncs.size(), c.recorded ? 1u : 0u);
        if (c.recorded) {
            EXPECT_EQ(syncs[0].srcMask, c.srcMask);
            EXPECT_EQ(syncs[0].dstMask, c.dstMask);
            // A plain barrier carries no msync; the event commands tested further down do.
            EXPECT_EQ(syncs[0].msync, nullptr);
        }
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// A program the device knows to name vertex input in its compute barriers
// waits for compute only: a compute and vertex-input to compute barrier
// right after a dispatch is the compute cache flush, and the caller's
// record loses the vertex-input stage.  Other programs keep both.
class KnownProgramBarrierTest : public BarrierRecordingTest {
protected:
    // The name has to be in place while the base SetUp runs, and is put back straight after so
    // that later tests see the real one. A failed assertion in the base only returns from that
    // function, so the restore still happens. The replacement is a static array because the
    // variable is a pointer to writable characters and the text must outlive this call.
    void SetUp() override
    {
        char* const own = __progname;
        static char known[] = "skyforge";
        __progname = known;
        BarrierRecordingTest::SetUp();
        __progname = own;
    }
};

// The stage is removed before the choice between flush and sync is made: the source shrinks from
// compute plus vertex input to compute alone, which then meets the condition for the flush, giving
// one emit for the dispatch and one for the barrier.
TEST_F(KnownProgramBarrierTest, ComputeBarriersOfAKnownProgramDropVertexInput)
{
    Dispatch();
    Core::PipelineBarrierInfo info = Barrier(COMPUTE | VERTEX_INPUT, COMPUTE);
    Front().PipelineBarrier(0, info);
    // PipelineBarrier takes the record by reference and edits it in place, so a caller that reuses
    // the record sees the reduced mask.
    EXPECT_EQ(info.srcStageMask, COMPUTE);
    EXPECT_EQ(Emits(Recorded(), 2).size(), 2u) << "the cache flush follows the dispatch";
    EXPECT_TRUE(SyncLists(*Impl().GetCommandListPool()).empty());
}

// The counterpart under the test's own name: the source mask stays 0x4 for compute plus 0x2 for
// vertex input, and since that is more than compute, a sync command is recorded even though a
// dispatch is last on the chain.
TEST_F(BarrierRecordingTest, ComputeBarriersOfOtherProgramsKeepVertexInput)
{
    Dispatch();
    Core::PipelineBarrierInfo info = Barrier(COMPUTE | VERTEX_INPUT, COMPUTE);
    Front().PipelineBarrier(0, info);
    EXPECT_EQ(info.srcStageMask, COMPUTE | VERTEX_INPUT);
    const std::vector<Core::SyncParam> syncs = SyncLists(*Impl().GetCommandListPool());
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].srcMask, 0x6u);   // vertex input as a source waits for rendering
    EXPECT_EQ(syncs[0].dstMask, 0x4u);
}

// The write-then-read walk: memory barriers first, stopping at the first
// write (whose destination still counts), then buffer barriers; image
// barriers never count.
TEST(BarrierWriteThenRead, WalksMemoryThenBufferBarriers)
{
    // Each pair is source access, then destination access.
    const Core::MemoryBarrier readOnly{0, SHADER_READ};
    const Core::MemoryBarrier write{SHADER_WRITE, 0};
    const Core::MemoryBarrier writeRead{VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_UNIFORM_READ_BIT};
    const Core::MemoryBarrier afterStop{0, SHADER_READ};
    VkBufferMemoryBarrier buffer{};
    buffer.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    buffer.dstAccessMask = SHADER_READ;
    VkImageMemoryBarrier image{};
    image.srcAccessMask = SHADER_WRITE;
    image.dstAccessMask = SHADER_READ;
    // The write and the read need not sit in the same barrier: with readOnly then write, the read
    // is collected from the first and the write from the second, so the result is true. With write
    // then afterStop, the walk ends at the first entry before any read is seen, so the result is
    // false.
    struct Case {
        const char* name;
        uint64_t srcAccess, dstAccess;
        std::vector<Core::MemoryBarrier> memory;
        bool buffer, image, expected;
    } cases[] = {
        {"global write and read", SHADER_WRITE, SHADER_READ, {}, false, false, true},
        {"global write, no read", SHADER_WRITE, COLOR_READ, {}, false, false, false},
        {"a read before the writing barrier counts", 0, 0, {readOnly, write}, false, false, true},
        {"the writing barrier's own read counts", 0, 0, {writeRead}, false, false, true},
        {"reads after the writing barrier are not seen", 0, 0, {write, afterStop}, false, false, false},
        {"a buffer barrier when no memory barrier writes", 0, 0, {readOnly}, true, false, true},
        {"image barriers are not examined", 0, 0, {}, false, true, false},
        {"colour accesses are neither", COLOR_WRITE, COLOR_READ, {}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stages are the same in every row; only the accesses decide the result.
        Core::PipelineBarrierInfo info = Barrier(COMPUTE, FRAGMENT);
        info.srcAccessMask = c.srcAccess;
        info.dstAccessMask = c.dstAccess;
        // The record holds bare pointers into the row and the locals above, which all outlive the
        // call. For a row with no memory barriers the count is zero and the pointer is not to be
        // followed.
        info.memoryBarriers = c.memory.data();
        info.memoryBarrierCount = static_cast<uint32_t>(c.memory.size());
        info.bufferBarriers = c.buffer ? &buffer : nullptr;
        info.bufferBarrierCount = c.buffer ? 1 : 0;
        info.imageBarriers = c.image ? &image : nullptr;
        info.imageBarrierCount = c.image ? 1 : 0;
        EXPECT_EQ(Core::IsWriteThenRead(info), c.expected);
    }
}

// A secondary recorded inside a dynamic rendering of 4 samples and one
// colour attachment: the subpass state the in-pass barrier judges.
class InPassBarrierTest : public RecordingTest {
protected:
    // The base runs first because the allocation needs its device and pool.
    void SetUp() override
    {
        RecordingTest::SetUp();
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                          VK_COMMAND_BUFFER_LEVEL_SECONDARY, 1};
        ASSERT_EQ(vkAllocateCommandBuffers(m_device, &alloc, &m_secondary), VK_SUCCESS);
        ASSERT_EQ(BeginSecondary(0), VK_SUCCESS);
    }

    // Starts the secondary with the given view mask; tests call it again to get a fresh recording
    // or a multiview one. The structures are filled from the inside out, since the rendering info
    // points at the colour format and the inheritance info points at the rendering info.
    VkResult BeginSecondary(uint32_t viewMask)
    {
        m_colour = VK_FORMAT_R8G8B8A8_UNORM;
        m_rendering = OneColourRendering(&m_colour, VK_SAMPLE_COUNT_4_BIT);
        m_rendering.viewMask = viewMask;
        m_inheritance = {};
        m_inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
        m_inheritance.pNext = &m_rendering;
        VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                      VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT, &m_inheritance};
        const VkResult result = vkBeginCommandBuffer(m_secondary, &info);
        // No render pass begins here: the test gives the subpass the
        // self-dependency and the single layer a render pass would.
        Target().hasSelfDependency = true;
        Target().layerCount = 1;
        return result;
    }

    // Goes from the API handle to the internal object, where the job counters, pipeline state and
    // error state are read.
    Core::CommandBufferInternal& Secondary() { return Core::ApiObjectCast<Core::CommandBuffer*>(m_secondary)->GetImpl(); }
    // Returns the live state, so a test can alter the subpass between the begin and the barrier.
    Core::RenderTargetState& Target() { return Secondary().GetRenderTargetState(); }
    std::vector<Instruction> SecondaryRecorded() { return Instructions(*Secondary().GetCommandListPool()); }

    VkCommandBuffer m_secondary = VK_NULL_HANDLE;
    VkFormat m_colour = VK_FORMAT_UNDEFINED;
    // Linked by pointers to m_colour and from m_inheritance, so these are members and not locals
    // of BeginSecondary.
    VkCommandBufferInheritanceRenderingInfo m_rendering{};
    VkCommandBufferInheritanceInfo m_inheritance{};
};

TEST_F(InPassBarrierTest, AShaderWriteSplitsTheSubpassWithTheDummyDrawOfItsSampleCount)
{
    Core::CommandBufferInternal& s = Secondary();
    // Both counters are read before the barrier because the test checks that each rises by exactly
    // one.
    const uint32_t binning = s.JobIndex(Gpu::EMIT_CHANNEL_BINNING);
    const uint32_t changes = s.GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS).changeCount;
    const Core::MemoryBarrier access{SHADER_WRITE, SHADER_READ};
    Core::PipelineBarrierInfo info = Barrier(FRAGMENT, FRAGMENT);
    info.memoryBarriers = &access;
    info.memoryBarrierCount = 1;
    Core::ApiObjectCast<Core::CommandBuffer*>(m_secondary)->PipelineBarrier(0, info);

    const std::vector<Instruction> list = SecondaryRecorded();
    const std::vector<const Instruction*> emits = Emits(list, 1);
    ASSERT_EQ(emits.size(), 1u);
    // The 4 is the sample count that BeginSecondary gives the inherited rendering.
    const uint64_t dummy = Core::Transfer::GetPipelineBarrierDummyDraw(s.GetDevice(), 4);
    // Without this check, a missing draw and an emit of address zero would compare equal below.
    ASSERT_NE(dummy, 0u);
    EXPECT_EQ(EmitAddress(*emits[0]), dummy);
    // Shows that the draw is chosen by sample count and is not one shared by all.
    EXPECT_NE(dummy, Core::Transfer::GetPipelineBarrierDummyDraw(s.GetDevice(), 1));
    EXPECT_EQ(s.JobIndex(Gpu::EMIT_CHANNEL_BINNING), binning + 1);
    EXPECT_EQ(s.GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS).changeCount, changes + 1);
    EXPECT_TRUE(SyncLists(*s.GetCommandListPool()).empty());
    EXPECT_EQ(vkEndCommandBuffer(m_secondary), VK_SUCCESS);
}

TEST_F(InPassBarrierTest, WhatRecordsNothingInsideAPass)
{
    // An input attachment read counts as an attachment access here, so it does not split the
    // subpass either.
    const Core::MemoryBarrier colourOnly{COLOR_WRITE, COLOR_READ | VK_ACCESS_INPUT_ATTACHMENT_READ_BIT};
    const Core::MemoryBarrier shaderWrite{SHADER_WRITE, SHADER_READ};
    // The rows stop at different points. The first two are turned away before the graphics change
    // counter moves; the third has a shader write and a self-dependency, so the counter rises by
    // one, but with no sample count to choose a draw by, nothing is emitted.
    struct Case {
        const char* name;
        const Core::MemoryBarrier* access;
        bool selfDependency;
        bool attachments;
        bool changeCounted;
    } cases[] = {
        {"only attachment accesses", &colourOnly, true, true, false},
        {"no self-dependency", &shaderWrite, false, true, false},
        {"no attachments and no binning jobs: no sample count", &shaderWrite, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(BeginSecondary(0), VK_SUCCESS);
        // Set after BeginSecondary, which turns the self-dependency on each time.
        Target().hasSelfDependency = c.selfDependency;
        if (!c.attachments) {
            Target().colorAttachmentCount = 0;
        }
        Core::CommandBufferInternal& s = Secondary();
        const uint32_t changes = s.GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS).changeCount;
        const size_t before = SecondaryRecorded().size();
        Core::PipelineBarrierInfo info = Barrier(FRAGMENT, FRAGMENT);
        info.srcAccessMask = SHADER_WRITE;   // the global masks are not examined
        info.memoryBarriers = c.access;
        info.memoryBarrierCount = 1;
        Core::ApiObjectCast<Core::CommandBuffer*>(m_secondary)->PipelineBarrier(0, info);
        EXPECT_EQ(SecondaryRecorded().size(), before);
        EXPECT_TRUE(SyncLists(*s.GetCommandListPool()).empty());
        // The binning chain has had no job, which the third row also needs as its starting
        // condition.
        EXPECT_EQ(s.JobIndex(Gpu::EMIT_CHANNEL_BINNING), Core::JOB_INDEX_START);
        EXPECT_EQ(s.GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS).changeCount, changes + (c.changeCounted ? 1 : 0));
    }
}

// A multiview subpass takes the transfer-built barrier, with one layer,
// instead of a prebuilt dummy draw: one barrier draw of its own.
TEST_F(InPassBarrierTest, AMultiviewSubpassUsesTheTransferBuiltBarrier)
{
    // Mask 0x3 selects views 0 and 1.
    ASSERT_EQ(BeginSecondary(0x3), VK_SUCCESS);
    uint32_t layers = 0;
    uint32_t viewMask = 0;
    // Both arguments are outputs. The two views do not raise the layer count: it stays at the one
    // layer set by BeginSecondary, and the views travel in the mask.
    Secondary().GetMulitLayerAndViewMaskForPipelineBarrier(layers, viewMask);
    EXPECT_EQ(layers, 1u);
    EXPECT_EQ(viewMask, 0x3u);
    const Core::MemoryBarrier access{SHADER_WRITE, SHADER_READ};
    Core::PipelineBarrierInfo info = Barrier(FRAGMENT, FRAGMENT);
    info.memoryBarriers = &access;
    info.memoryBarrierCount = 1;
    Core::ApiObjectCast<Core::CommandBuffer*>(m_secondary)->PipelineBarrier(0, info);
    const std::vector<Instruction> list = SecondaryRecorded();
    const std::vector<const Instruction*> emits = Emits(list, 1);
    ASSERT_EQ(emits.size(), 1u);
    // The address must differ from the prebuilt draw for 4 samples, which the same barrier emits
    // when the view mask is zero.
    EXPECT_NE(EmitAddress(*emits[0]), Core::Transfer::GetPipelineBarrierDummyDraw(Secondary().GetDevice(), 4));
    EXPECT_EQ(Secondary().GetErrorState(), EC_SUCCESS);

    // Without views and layers the pass covers every layer.
    Target().viewMask = 0;
    // With both the view mask and the layer count at zero there is nothing to limit the pass by,
    // and the layer count falls back to 2048.
    Target().layerCount = 0;
    Secondary().GetMulitLayerAndViewMaskForPipelineBarrier(layers, viewMask);
    EXPECT_EQ(layers, 2048u);
}

// Eight samples have no dummy draw: error 1, and the counter stays.
TEST_F(InPassBarrierTest, NoDummyDrawForTheSampleCountIsError1)
{
    // Overrides the 4 samples of the inherited rendering; the attachment stays, so a sample count
    // is present but has no draw to match.
    Target().sampleCount = 8;
    const Core::MemoryBarrier access{SHADER_WRITE, SHADER_READ};
    Core::PipelineBarrierInfo info = Barrier(FRAGMENT, FRAGMENT);
    info.memoryBarriers = &access;
    info.memoryBarrierCount = 1;
    Core::ApiObjectCast<Core::CommandBuffer*>(m_secondary)->PipelineBarrier(0, info);
    EXPECT_EQ(Secondary().JobIndex(Gpu::EMIT_CHANNEL_BINNING), Core::JOB_INDEX_START);
    // Recording commands return no result in Vulkan, so the error is kept in the buffer and comes
    // out when recording ends.
    EXPECT_EQ(vkEndCommandBuffer(m_secondary), VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

// Events set, reset and waited for from a command buffer: sync commands on
// the event's msync in the main pool.
class EventRecordingTest : public RecordingTest {
protected:
    // Builds the event straight on the device's base context. The caller owns it and must keep it
    // alive while it reads sync commands that point at its msync. The check is an EXPECT because
    // gtest's ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<Core::Event> MakeEvent()
    {
        const Core::Device& device = Impl().GetDevice();
        auto event = std::make_unique<Core::Event>(device.GetBaseCtx());
        const VkEventCreateInfo info = {VK_STRUCTURE_TYPE_EVENT_CREATE_INFO, nullptr, 0};
        EXPECT_EQ(event->Init(info), VK_SUCCESS);
        return event;
    }
    // The handle is simply the object's address.
    static VkEvent Handle(Core::Event& event) { return reinterpret_cast<VkEvent>(&event); }
    // Modes 1 and 2 stand for vkCmdWaitEvents and vkCmdWaitEvents2. The source stage is always
    // transfer, yet it does not show in the recorded command, whose source side is the event.
    void Wait(Core::Event& event, uint32_t mode, uint64_t dstStages = COMPUTE)
    {
        VkEvent handle = Handle(event);
        Core::PipelineBarrierInfo info = Barrier(TRANSFER, dstStages);
        Front().WaitEvents(&handle, 1, info, mode);
    }
    std::vector<Core::SyncParam> Syncs() { return SyncLists(*Impl().GetCommandListPool()); }
};

TEST_F(EventRecordingTest, SetsResetsAndWaitsAreSyncCommandsOnTheEventsMsync)
{
    auto event = MakeEvent();
    Base::Msync* msync = event->GetMsync();
    // Records three commands in order: a set after compute, a reset after top of pipe, and a wait
    // that holds fragment work. A set fills only the source mask and a wait only the destination
    // mask.
    Front().SetEvent(*event, COMPUTE, true, 1);
    Front().SetEvent(*event, TOP, false, 0);
    Wait(*event, 1, FRAGMENT);
    const std::vector<Core::SyncParam> syncs = Syncs();
    ASSERT_EQ(syncs.size(), 3u);
    EXPECT_EQ(syncs[0].msync, msync);
    EXPECT_EQ(syncs[0].srcMask, 0x4u);
    EXPECT_EQ(syncs[0].dstMask, 0u);
    EXPECT_EQ(syncs[0].flags, static_cast<uint32_t>(Core::SYNC_FLAG_SET_WHEN_EMPTY));
    EXPECT_EQ(syncs[1].srcMask, 0u) << "top of pipe is no channel; the set is still recorded";
    // A reset is recorded as a set that writes zero, so it differs from the set above by one flag.
    EXPECT_EQ(syncs[1].flags, static_cast<uint32_t>(Core::SYNC_FLAG_SET_WHEN_EMPTY | Core::SYNC_FLAG_WRITE_ZERO));
    EXPECT_EQ(syncs[2].msync, msync);
    // Zero although Wait names transfer as source, which an ordinary barrier would turn into 0x8.
    EXPECT_EQ(syncs[2].srcMask, 0u);
    EXPECT_EQ(syncs[2].dstMask, 0x2u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// Every wait is recorded, whichever form of the set command, or a reset,
// came before it in the buffer.
TEST_F(EventRecordingTest, AWaitIsRecordedWhateverFormSetTheEvent)
{
    auto event = MakeEvent();
    // The rows share one event and one recording and depend on their order: a set mode of -1
    // records nothing, so that wait follows whatever the row before it left. The second row, for
    // example, waits on the set made by the first.
    struct Step {
        const char* name;
        int setMode;   // -1: none, 0: reset, 1 or 2: set of that form
        uint32_t waitMode;
    } steps[] = {
        {"vkCmdWaitEvents after vkCmdSetEvent2", 2, 1},
        {"vkCmdWaitEvents2 after vkCmdSetEvent2", -1, 2},
        {"vkCmdWaitEvents2 after vkCmdSetEvent", 1, 2},
        {"vkCmdWaitEvents after vkCmdSetEvent", -1, 1},
        {"vkCmdWaitEvents after vkCmdResetEvent", 0, 1},
        {"vkCmdWaitEvents2 after vkCmdResetEvent", -1, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.setMode >= 0) {
            Front().SetEvent(*event, COMPUTE, step.setMode != 0, static_cast<uint32_t>(step.setMode));
        }
        // Taken after the set or reset, which is a sync command too, so that only the wait is
        // counted.
        const size_t before = Syncs().size();
        Wait(*event, step.waitMode);
        EXPECT_EQ(Syncs().size(), before + 1);
    }
}

// Waits recorded inside a render pass go with the pass's amending work.
TEST_F(EventRecordingTest, WaitsInsideARenderPassGoToTheAmendingPool)
{
    auto event = MakeEvent();
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                      VK_COMMAND_BUFFER_LEVEL_SECONDARY, 1};
    VkCommandBuffer secondary = VK_NULL_HANDLE;
    ASSERT_EQ(vkAllocateCommandBuffers(m_device, &alloc, &secondary), VK_SUCCESS);
    const VkFormat colour = VK_FORMAT_R8G8B8A8_UNORM;
    VkCommandBufferInheritanceRenderingInfo rendering = OneColourRendering(&colour, VK_SAMPLE_COUNT_1_BIT);
    VkCommandBufferInheritanceInfo inheritance{};
    inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
    inheritance.pNext = &rendering;
    // The continue flag together with the inherited rendering puts the buffer inside a pass from
    // its first command, with no begin of its own.
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                   VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT, &inheritance};
    ASSERT_EQ(vkBeginCommandBuffer(secondary, &begin), VK_SUCCESS);
    Core::CommandBuffer& front = *Core::ApiObjectCast<Core::CommandBuffer*>(secondary);
    VkEvent handle = Handle(*event);
    const Core::PipelineBarrierInfo info = Barrier(TRANSFER, FRAGMENT);
    front.WaitEvents(&handle, 1, info, 1);
    // Checks both pools, so a wait recorded in the main pool, or in both, fails.
    EXPECT_TRUE(SyncLists(*front.GetCommandListPool()).empty());
    const std::vector<Core::SyncParam> amending = SyncLists(front.GetImpl().GetAmendingPool());
    ASSERT_EQ(amending.size(), 1u);
    EXPECT_EQ(amending[0].dstMask, 0x2u);
    EXPECT_EQ(amending[0].msync, event->GetMsync());
    EXPECT_EQ(vkEndCommandBuffer(secondary), VK_SUCCESS);
}

}  // namespace
