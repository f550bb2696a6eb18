// Conditional rendering through the entry points on the emulated device:
// the SetRenderEnable instructions it records inside and outside render
// passes and around dispatches, word for word.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/desc/cq_format.h"
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"

namespace conditional_recording {

// This opcode serves both to filter whole instruction lists in RenderEnables and to find the
// closing instruction after a dispatch.
constexpr uint32_t OP_RENDER_ENABLE = Core::CQ::Cmd::SetRenderEnable::opCode;
// The address has bits set in both halves (0x45 high, 0x00301000 low), so a swapped or dropped
// half shows in the compared words. The tests compare it as a number and never read memory there.
constexpr uint64_t PREDICATE_BUFFER = 0x0000004500301000ULL;

using EnableWords = std::vector<uint32_t>;

// SetRenderEnable {header, address low, address high | mode << 16, 0, 0}.
EnableWords RenderEnable(uint32_t mode, uint64_t address)
{
    // The mode shares the third word with the upper address half, so that half must stay below
    // 0x10000 or it would run into the mode. Mode 4 at PREDICATE_BUFFER + 16 gives {0x00040024,
    // 0x00301010, 0x00040045, 0, 0}; mode 1 at address 0 gives {0x00040024, 0, 0x00010000, 0, 0}.
    return {0x00040024U, static_cast<uint32_t>(address), static_cast<uint32_t>(address >> 32) | mode << 16, 0, 0};
}

// The tests share one predicate buffer and compare what was recorded after a remembered
// instruction count: take Recorded().size(), make the calls, then read Since(count). Tests that do
// not call Begin() record into m_cb as the base SetUp left it.
class ConditionalRenderingTest : public RecordingTest {
protected:
    void SetUp() override
    {
        RecordingTest::SetUp();
        // The address is bound directly, with no allocation behind it. The size of 4096 just
        // covers the largest offset the tests use: a 32-bit predicate at 0xFFC ends at 0x1000.
        m_predicate.BindBufferMemoryInternal(PREDICATE_BUFFER, 4096);
    }
    // The handle passed on is the address of m_predicate itself, so no vkCreateBuffer is involved
    // and the member must live as long as the recording uses it. The offset is in bytes from the
    // bound address.
    void BeginConditional(uint64_t offset, VkConditionalRenderingFlagsEXT flags)
    {
        const VkConditionalRenderingBeginInfoEXT info{VK_STRUCTURE_TYPE_CONDITIONAL_RENDERING_BEGIN_INFO_EXT, nullptr,
                                                      reinterpret_cast<VkBuffer>(&m_predicate), offset, flags};
        vkCmdBeginConditionalRenderingEXT(m_cb, &info);
    }
    // The instructions recorded from instruction `from` on.
    std::vector<Instruction> Since(size_t from)
    {
        // The list is taken once, so that both iterators below belong to the same vector.
        const std::vector<Instruction> all = Recorded();
        // Clamping the start keeps the iterator in range: with 10 instructions recorded, a start
        // of 12 yields an empty list.
        return std::vector<Instruction>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    }

    Core::Buffer m_predicate;
};

// Keeps the recorded order and every word of each match, so comparing two results checks header,
// address, mode and sequence at once.
std::vector<EnableWords> RenderEnables(const std::vector<Instruction>& list)
{
    std::vector<EnableWords> out;
    for (const Instruction& inst : list) {
        if (inst.opCode == OP_RENDER_ENABLE) {
            out.push_back(inst.words);
        }
    }
    return out;
}

}  // namespace conditional_recording

using conditional_recording::ConditionalRenderingTest;
using conditional_recording::EnableWords;
using conditional_recording::RenderEnable;
using conditional_recording::RenderEnables;
using conditional_recording::PREDICATE_BUFFER;
using conditional_recording::OP_RENDER_ENABLE;

// Begin and end inside and outside a pass, plain and inverted: outside
// nothing is recorded, inside the mode-4 (5) instruction with the buffer
// address plus offset, then mode 1.
TEST_F(ConditionalRenderingTest, BeginAndEndRecordTheRenderEnablePairOnlyInsideAPass)
{
    struct Case {
        const char* name;
        bool insidePass;
        VkConditionalRenderingFlagsEXT flags;
        uint64_t offset;
        std::vector<EnableWords> expected;
    } cases[] = {
        {"outside a pass", false, 0, 16, {}},
        {"outside a pass, inverted", false, VK_CONDITIONAL_RENDERING_INVERTED_BIT_EXT, 16, {}},
        {"inside a pass", true, 0, 16, {RenderEnable(4, PREDICATE_BUFFER + 16), RenderEnable(1, 0)}},
        {"inside a pass, inverted", true, VK_CONDITIONAL_RENDERING_INVERTED_BIT_EXT, 0xFFC,
         {RenderEnable(5, PREDICATE_BUFFER + 0xFFC), RenderEnable(1, 0)}},
    };
    // One begin info serves both inside-a-pass cases; it does not depend on the case.
    const VkRenderPassBeginInfo pass = KeptEmptyPass();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts m_cb again and ends it at the bottom of the loop, so no conditional
        // state or open pass carries over from one row to the next.
        ASSERT_EQ(Begin(), VK_SUCCESS);
        if (c.insidePass) {
            vkCmdBeginRenderPass(m_cb, &pass, VK_SUBPASS_CONTENTS_INLINE);
        }
        // The count is taken after the pass has begun, which keeps the instructions of the pass's
        // own start out of the comparison.
        const size_t before = Recorded().size();
        BeginConditional(c.offset, c.flags);
        vkCmdEndConditionalRenderingEXT(m_cb);
        const std::vector<Instruction> list = Since(before);
        EXPECT_EQ(RenderEnables(list), c.expected);
        if (!c.insidePass) {
            // Stronger than the check above: outside a pass the two calls may not record an
            // instruction of any other kind either.
            EXPECT_TRUE(list.empty());
        } else {
            // The pass is ended only after the list was taken, so its closing instructions are not
            // part of what is compared.
            vkCmdEndRenderPass(m_cb);
        }
        EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    }
}

// Begun outside, conditional rendering brackets each subpass of a pass
// begun in it and each dispatch; a dispatch's pair is followed by the
// device's null job.
TEST_F(ConditionalRenderingTest, PassesAndDispatchesBegunWhileActiveAreBracketed)
{
    const VkRenderPassBeginInfo pass = KeptEmptyPass(2);
    // Begun outside a pass, this call only sets state; the enable instructions are expected later,
    // from the pass and the dispatch.
    BeginConditional(8, 0);
    size_t before = Recorded().size();
    vkCmdBeginRenderPass(m_cb, &pass, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdNextSubpass(m_cb, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdEndRenderPass(m_cb);
    // Two subpasses give two pairs. The disable of the first must come before the enable of the
    // second, because the comparison is ordered.
    const std::vector<EnableWords> expected = {RenderEnable(4, PREDICATE_BUFFER + 8), RenderEnable(1, 0),
                                         RenderEnable(4, PREDICATE_BUFFER + 8), RenderEnable(1, 0)};
    EXPECT_EQ(RenderEnables(Since(before)), expected);

    vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_COMPUTE, Handle(ComputePipeline()));
    // Counted again after the pipeline bind, so that the first instruction in the list is the
    // first one of the dispatch itself.
    before = Recorded().size();
    vkCmdDispatch(m_cb, 4, 4, 1);
    const std::vector<Instruction> list = Since(before);
    // enable, ..., the compute job's Emit, mode 1, the null job's Emit.
    ASSERT_GE(list.size(), 4u);
    // The enable has to be the very first instruction; anything the dispatch recorded ahead of it
    // would run whatever the predicate says.
    EXPECT_EQ(list.front().words, RenderEnable(4, PREDICATE_BUFFER + 8));
    // The list size stands for "not found". If no Emit turns up, computeEmit keeps it and the
    // ASSERT_LT below fails, since disable is never larger.
    size_t computeEmit = list.size();
    size_t disable = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
        // The second condition holds only until the first Emit is found, so the later null job's
        // Emit does not replace the compute job's index.
        if (list[i].opCode == OP_EMIT && computeEmit == list.size()) {
            computeEmit = i;
        }
        // Index 0 is the opening enable checked above, so it is skipped here and the last later
        // one is kept.
        if (list[i].opCode == OP_RENDER_ENABLE && i != 0) {
            disable = i;
        }
    }
    ASSERT_LT(computeEmit, disable);
    EXPECT_EQ(list[disable].words, RenderEnable(1, 0));
    // Exactly one instruction may follow the disable. In a list of 6 the disable is at index 4 and
    // the null job's Emit at index 5.
    ASSERT_EQ(disable + 2, list.size());
    const Instruction& nullEmit = list[disable + 1];
    ASSERT_EQ(nullEmit.opCode, OP_EMIT);
    EXPECT_EQ(EmitAddress(nullEmit), Impl().GetNullJob());
    // On the pool's current emit channel.
    EXPECT_EQ(Core::CQ::GetField<Core::CQ::Cmd::Header::SubChannelType>(nullEmit.words[0]),
              static_cast<uint32_t>(Impl().GetCommandListPool()->GetEmitChannelType()));
    // Conditional rendering begun outside a pass must also be ended outside one, which is why this
    // comes after the pass and the dispatch.
    vkCmdEndConditionalRenderingEXT(m_cb);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// Ended inside a pass whose subpass has binning jobs, conditional rendering
// asks for the dummy draw, which the end of the pass emits after mode 1.
TEST_F(ConditionalRenderingTest, AnEndAfterDrawsInsideAPassRequestsTheDummyDraw)
{
    // The pipeline is given a plain pointer to the program. Declared first, the program is
    // destroyed after the pipeline.
    const std::unique_ptr<Core::Program> program = StandInGraphicsProgram();
    Core::Pipeline pipeline(m_host);
    pipeline.SetProgram(program.get());
    const VkRenderPassBeginInfo pass = KeptEmptyPass();
    for (const bool draw : {false, true}) {
        SCOPED_TRACE(draw ? "with a draw" : "without draws");
        ASSERT_EQ(Begin(), VK_SUCCESS);
        vkCmdBeginRenderPass(m_cb, &pass, VK_SUBPASS_CONTENTS_INLINE);
        // The pipeline is bound in both runs, which leaves the draw as their only difference.
        vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, Handle(pipeline));
        BeginConditional(0, 0);
        if (draw) {
            vkCmdDraw(m_cb, 3, 1, 0, 0);
        }
        vkCmdEndConditionalRenderingEXT(m_cb);
        // Counted after conditional rendering has ended, so a match below can only come from
        // vkCmdEndRenderPass.
        const size_t before = Recorded().size();
        // The job is looked up for this command buffer's device and sample count, and recognised
        // later by its address. An address of 0 would make that comparison meaningless, hence the
        // assertion.
        const uint64_t dummy = Core::Transfer::GetPipelineBarrierDummyDraw(Impl().GetDevice(), Impl().GetSampleCount());
        ASSERT_NE(dummy, 0u);
        vkCmdEndRenderPass(m_cb);
        bool emitted = false;
        for (const Instruction& inst : Since(before)) {
            emitted = emitted || (inst.opCode == OP_EMIT && EmitAddress(inst) == dummy);
        }
        EXPECT_EQ(emitted, draw);
        EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    }
}

// A secondary command buffer that continues a pass ends a conditional
// draw with the same barrier draw as a primary's pass end.
TEST_F(ConditionalRenderingTest, ASecondaryContinuingAPassEndsWithTheBarrierDraw)
{
    const std::unique_ptr<Core::Program> program = StandInGraphicsProgram();
    Core::Pipeline pipeline(m_host);
    pipeline.SetProgram(program.get());
    const VkRenderPassBeginInfo pass = KeptEmptyPass();
    VkCommandBuffer secondary = VK_NULL_HANDLE;
    const VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                            VK_COMMAND_BUFFER_LEVEL_SECONDARY, 1};
    ASSERT_EQ(vkAllocateCommandBuffers(m_device, &alloc, &secondary), VK_SUCCESS);
    // Names the pass, subpass 0 and the framebuffer that the secondary continues, in place of a
    // vkCmdBeginRenderPass of its own.
    const VkCommandBufferInheritanceInfo inheritance{VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO,
                                                     nullptr,
                                                     pass.renderPass,
                                                     0,
                                                     pass.framebuffer,
                                                     VK_FALSE,
                                                     0,
                                                     0};
    // Without the render-pass-continue flag Vulkan ignores the inherited pass, and the draw below
    // would be outside any pass.
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                         VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT, &inheritance};
    ASSERT_EQ(vkBeginCommandBuffer(secondary, &begin), VK_SUCCESS);
    Core::CommandBufferInternal& impl = Core::ApiObjectCast<Core::CommandBuffer*>(secondary)->GetImpl();
    const uint64_t dummy = Core::Transfer::GetPipelineBarrierDummyDraw(impl.GetDevice(), impl.GetSampleCount());
    ASSERT_NE(dummy, 0u);
    vkCmdBindPipeline(secondary, VK_PIPELINE_BIND_POINT_GRAPHICS, Handle(pipeline));
    const VkConditionalRenderingBeginInfoEXT info{VK_STRUCTURE_TYPE_CONDITIONAL_RENDERING_BEGIN_INFO_EXT, nullptr,
                                                  reinterpret_cast<VkBuffer>(&m_predicate), 0, 0};
    vkCmdBeginConditionalRenderingEXT(secondary, &info);
    vkCmdDraw(secondary, 3, 1, 0, 0);
    vkCmdEndConditionalRenderingEXT(secondary);
    ASSERT_EQ(vkEndCommandBuffer(secondary), VK_SUCCESS);
    bool emitted = false;
    // The secondary has no vkCmdEndRenderPass to watch, so everything recorded is searched once
    // vkEndCommandBuffer has returned. The buffer is freed only after this loop, as impl belongs
    // to it.
    for (const Instruction& inst : Instructions(*impl.GetCommandListPool())) {
        emitted = emitted || (inst.opCode == OP_EMIT && EmitAddress(inst) == dummy);
    }
    EXPECT_TRUE(emitted);
    vkFreeCommandBuffers(m_device, m_pool, 1, &secondary);
}

// A null command buffer is dropped before anything is read; the opaque
// region records nothing and fails nothing.
TEST_F(ConditionalRenderingTest, NullCommandBuffersAndTheOpaqueRegion)
{
    // The begin info is a valid one, so the null command buffer is the only unusual argument.
    const VkConditionalRenderingBeginInfoEXT info{VK_STRUCTURE_TYPE_CONDITIONAL_RENDERING_BEGIN_INFO_EXT, nullptr,
                                                  reinterpret_cast<VkBuffer>(&m_predicate), 0, 0};
    vkCmdBeginConditionalRenderingEXT(VK_NULL_HANDLE, &info);
    vkCmdEndConditionalRenderingEXT(VK_NULL_HANDLE);
    const VkRect2D rects[8] = {};
    vkCmdSetOpaqueRegionQORVIX(VK_NULL_HANDLE, 8, rects);
    const size_t before = Recorded().size();
    vkCmdSetOpaqueRegionQORVIX(m_cb, 8, rects);
    vkCmdSetOpaqueRegionQORVIX(m_cb, 0, nullptr);
    EXPECT_EQ(Recorded().size(), before);
    // The recording calls return nothing; an error they left in m_cb would appear in this result.
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}
