// Query commands recorded into a command buffer, linked in: the occlusion
// fields every later draw carries, resets that leave the pool, the job and
// sync that finish a query ended outside a render pass, the lists a render
// pass's callbacks finish (one query per view of a multiview pass), and the
// pool types whose begin and end record nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/query_pool_fixture.h"
#include "umd/desc/bjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/jdh.h"
#include "umd/desc/svd_cfd.h"
#include "umd/vulkan/query/query_pool.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/resource/accel_struct.h"

namespace {

// EmittedJobs picks out the recorded instructions with this opcode.
constexpr uint32_t OP_EMIT_QUERY = Core::CQ::Cmd::Emit::opCode;
// The channel expected in the emit header of the occlusion, reset and structure-property jobs
// checked below.
constexpr uint32_t QUERY_JOB_CHANNEL = Gpu::EMIT_CHANNEL_NULL;

// One emit instruction decoded: the sub-channel field of its first word and the address of the job
// it launches. The tests cast that address to a pointer and load descriptor fields through it, so
// the job memory must be readable by the CPU.
struct EmittedJob {
    uint32_t channel;
    uint64_t address;
};

// The jobs emitted from instruction `from` on, but the null job that
// closes a list.
std::vector<EmittedJob> EmittedJobs(const std::vector<Instruction>& list, size_t from, uint64_t nullJob)
{
    // `from` is a list size taken before the command under test, so jobs recorded earlier do not
    // count. With a `from` equal to the present size the result is empty.
    std::vector<EmittedJob> out;
    for (size_t i = from; i < list.size(); ++i) {
        if (list[i].opCode == OP_EMIT_QUERY && EmitAddress(list[i]) != nullJob) {
            out.push_back({Core::CQ::GetField<Core::CQ::Cmd::Header::SubChannelType>(list[i].words[0]),
                           EmitAddress(list[i])});
        }
    }
    return out;
}

// Walks the whole pool and counts its lists of type sync. The reset test compares this count
// before and after a refused command, next to the instruction count.
size_t SyncListCount(Core::CommandListPool& pool)
{
    size_t n = 0;
    for (auto it = pool.Begin(); it != pool.End(); ++it) {
        n += (*it).GetType() == Core::CommandListBase::TYPE_SYNC ? 1 : 0;
    }
    return n;
}

// The loop does not stop at the first match, so the sync recorded last wins. The result is null
// when the pool holds no sync list, and a caller has to check for that before reading it.
const Core::SyncParam* LastSync(Core::CommandListPool& pool)
{
    const Core::SyncParam* last = nullptr;
    for (auto it = pool.Begin(); it != pool.End(); ++it) {
        if ((*it).GetType() == Core::CommandListBase::TYPE_SYNC) {
            last = (*it).GetImpl<Core::SyncCommandListImpl>()->GetSyncParam();
        }
    }
    return last;
}

class QueryRecordingTest : public QueryPoolFixture {
protected:
    // A one-subpass pass without attachments, multiview when viewMask is
    // not 0.
    VkRenderPassBeginInfo Pass(uint32_t viewMask)
    {
        // The structure points at the by-value parameter and is itself a local, so KeptEmptyPass
        // has to be done with both before it returns.
        const VkRenderPassMultiviewCreateInfo multiview{
            VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO, nullptr, 1, &viewMask, 0, nullptr, 0, nullptr};
        // A zero mask passes no multiview structure at all, rather than a structure with an empty
        // mask.
        return KeptEmptyPass(1, viewMask != 0 ? &multiview : nullptr);
    }
};

}  // namespace

// The draw-call descriptor's first word (bit 1536) carries the partial
// area's address >> 2 and the mode; ending writes 0 and 0.
TEST_F(QueryRecordingTest, OcclusionBeginPointsDrawsAtThePartialAreaAndEndClearsIt)
{
    const VkQueryPool pool = MakePool(VK_QUERY_TYPE_OCCLUSION, 4);
    const uint64_t partial = QueryOf(pool, 1)->GetPartialResultAddr();
    ASSERT_NE(partial, 0u);
    // The precise flag selects mode 3 and its absence mode 1. Both cases run in one command
    // buffer, so the second also shows that a begin works after an end has zeroed the word.
    const struct {
        VkQueryControlFlags flags;
        uint64_t mode;
    } cases[] = {{VK_QUERY_CONTROL_PRECISE_BIT, 3}, {0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        vkCmdBeginQuery(m_cb, pool, 1, c.flags);
        // LastWrite looks through the whole recording, so in the second case the begin must have
        // written after the first case's zero for the value to match.
        auto begun = LastWrite(DescWrites(Recorded()), Core::CommandAreaBit::DCD);
        ASSERT_TRUE(begun.has_value());
        EXPECT_EQ(begun->width, 32u);
        // The mask keeps 30 bits of the shifted address, which leaves bits 30 and 31 of the 32-bit
        // word for the mode. A partial area at 0x1000 with mode 3 gives 0x400 | 0xC0000000 =
        // 0xC0000400.
        EXPECT_EQ(begun->value, ((partial >> 2) & 0x3FFFFFFFULL) | c.mode << 30);
        // Slot 0 of the flags follows occlusion queries: set from begin to end. The stream query
        // test reads slot 2 in the same way.
        EXPECT_TRUE(Impl().GetQueryInfo().flags[0]);
        vkCmdEndQuery(m_cb, pool, 1);
        auto ended = LastWrite(DescWrites(Recorded()), Core::CommandAreaBit::DCD);
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(ended->value, 0u);
        EXPECT_FALSE(Impl().GetQueryInfo().flags[0]);
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// A refused range must leave no instruction, no sync and no error behind, so that the command
// buffer can still be ended with success.
TEST_F(QueryRecordingTest, ResetsOfNothingOrPastThePoolRecordNothing)
{
    const VkQueryPool pool = MakePool(VK_QUERY_TYPE_OCCLUSION, 4);
    const size_t instructions = Recorded().size();
    const size_t syncs = SyncListCount(*Impl().GetCommandListPool());
    // Against a pool of 4: an empty range, one that ends at 5, one that starts right past the last
    // query, and one whose 32-bit sum wraps, as 1 + UINT32_MAX is 0. A bounds check that adds
    // first and count in 32 bits would let the last one through.
    const struct {
        uint32_t first;
        uint32_t count;
    } refused[] = {{0, 0}, {3, 2}, {4, 1}, {1, UINT32_MAX}};
    for (const auto& r : refused) {
        SCOPED_TRACE(testing::Message() << r.first << " + " << r.count);
        vkCmdResetQueryPool(m_cb, pool, r.first, r.count);
        EXPECT_EQ(Recorded().size(), instructions);
        EXPECT_EQ(SyncListCount(*Impl().GetCommandListPool()), syncs);
        EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);
    }
    // The whole pool: its slots and its partial areas are cleared.
    vkCmdResetQueryPool(m_cb, pool, 0, 4);
    // The size taken before the loop still serves as the start, because the refused resets added
    // nothing to the list.
    const auto jobs = EmittedJobs(Recorded(), instructions, Impl().GetNullJob());
    ASSERT_EQ(jobs.size(), 2u);
    for (const EmittedJob& job : jobs) {
        EXPECT_EQ(job.channel, QUERY_JOB_CHANNEL);
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// Without a draw the query is only marked available: one set-value job
// writing 1 to the slot's availability word, then the sync that hands the
// group to its callback.
TEST_F(QueryRecordingTest, AnOcclusionQueryWithoutDrawsEndsWithANoDrawsJobOutsideAPass)
{
    const VkQueryPool pool = MakePool(VK_QUERY_TYPE_OCCLUSION, 2);
    vkCmdBeginQuery(m_cb, pool, 0, 0);
    // Taken after the begin, so that just the work recorded by the end is examined.
    const size_t before = Recorded().size();
    vkCmdEndQuery(m_cb, pool, 0);
    const auto jobs = EmittedJobs(Recorded(), before, Impl().GetNullJob());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].channel, QUERY_JOB_CHANNEL);
    const void* job = reinterpret_cast<const void*>(jobs[0].address);
    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobType>(job), GPU_JDH_JOB_TYPE_SET_VALUE);
    // The availability word lies 8 bytes into the occlusion slot, behind the 64-bit result at its
    // start.
    EXPECT_EQ(DescLayout::Load<DescLayout::Svd::WritePointer>(job), QueryOf(pool, 0)->GetResultAddr() + 8);
    EXPECT_EQ(DescLayout::Load<DescLayout::Svd::ValueDescriptor>(job), GPU_SVD_VALUE_IMMEDIATE);
    EXPECT_EQ(DescLayout::Load<DescLayout::Svd::ImmediateValue>(job), 1u);
    const Core::SyncParam* sync = LastSync(*Impl().GetCommandListPool());
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->srcMask, 0x10u);
    EXPECT_EQ(sync->callback, &Core::SyncPostCallBack);
    // The sync's user data is the very list the command buffer keeps in ownedLists. The callback
    // gets it as a raw pointer, so the list must outlive the recording and stay until the callback
    // has run.
    ASSERT_EQ(Impl().GetQueryInfo().ownedLists.Size(), 1u);
    EXPECT_EQ(sync->userData, Impl().GetQueryInfo().ownedLists[0]);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// Inside a pass the end emits no job. It queues the query in occlusion[0], the list for queries
// without draws, while occlusion[1] takes those with draws. Ending the pass then empties the list
// and leaves one group in ownedLists.
TEST_F(QueryRecordingTest, InsideAPassAQueryWithoutDrawsIsQueuedAsNoDraw)
{
    const VkQueryPool pool = MakePool(VK_QUERY_TYPE_OCCLUSION, 2);
    const VkRenderPassBeginInfo begin = Pass(0);
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBeginQuery(m_cb, pool, 1, 0);
    const size_t before = Recorded().size();
    vkCmdEndQuery(m_cb, pool, 1);
    EXPECT_TRUE(EmittedJobs(Recorded(), before, Impl().GetNullJob()).empty());
    // Held by reference, so the checks after vkCmdEndRenderPass see the lists as the pass's end
    // left them.
    const Core::QueryInfo& queries = Impl().GetQueryInfo();
    ASSERT_EQ(queries.occlusion[0].Size(), 1u);
    EXPECT_EQ(queries.occlusion[0][0], QueryOf(pool, 1));
    EXPECT_TRUE(queries.occlusion[1].Empty());
    // The abandoned pass finishes it.
    vkCmdEndRenderPass(m_cb);
    EXPECT_TRUE(queries.occlusion[0].Empty());
    ASSERT_EQ(queries.ownedLists.Size(), 1u);
    // The group kept after the pass holds the same query object that was queued, not a copy of it.
    EXPECT_EQ((*queries.ownedLists[0])[0], QueryOf(pool, 1));
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// With views 0 and 2 the query named takes the pass's count and the next
// one stands for the second view, which reads zero.
TEST_F(QueryRecordingTest, AViewMaskOfViewsZeroAndTwoSumsTheQueryNamedAndZeroesTheNext)
{
    // Two bits are set in the mask, so two consecutive queries are used, 1 and 2. The index goes
    // up by one per view in the mask and not by the view's number: view 2 lands on query 1 + 1 =
    // 2, not on 3.
    const VkQueryPool pool = MakePool(VK_QUERY_TYPE_OCCLUSION, 4);
    const VkRenderPassBeginInfo begin = Pass(0b101);
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    ASSERT_EQ(Impl().GetRenderTargetState().viewMask, 0b101u);
    vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, Handle(GraphicsPipeline()));
    vkCmdBeginQuery(m_cb, pool, 1, 0);
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    // The draw sets this flag, and the end reads it to choose between the list of drawn queries
    // and the list without draws.
    ASSERT_TRUE(Impl().GetDrawInsideQuery());
    vkCmdEndQuery(m_cb, pool, 1);
    const Core::QueryInfo& queries = Impl().GetQueryInfo();
    // The query named goes on the drawn list and the one after it on the no-draw list, which is
    // how the second view comes to read zero.
    ASSERT_EQ(queries.occlusion[1].Size(), 1u);
    EXPECT_EQ(queries.occlusion[1][0], QueryOf(pool, 1));
    ASSERT_EQ(queries.occlusion[0].Size(), 1u);
    EXPECT_EQ(queries.occlusion[0][0], QueryOf(pool, 2));
    // The end has to clear the flag, or a following query without draws would be taken for a drawn
    // one.
    EXPECT_FALSE(Impl().GetDrawInsideQuery());
    vkCmdEndRenderPass(m_cb);
    EXPECT_TRUE(queries.occlusion[0].Empty());
    EXPECT_TRUE(queries.occlusion[1].Empty());
    EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);
}

TEST_F(QueryRecordingTest, ATimestampInATwoViewPassStandsForBothViews)
{
    const VkQueryPool pool = MakePool(VK_QUERY_TYPE_TIMESTAMP, 4);
    const VkRenderPassBeginInfo begin = Pass(0b11);
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdWriteTimestamp(m_cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, pool, 1);
    // A timestamp is queued once, with the number of views noted on the query, where an occlusion
    // query puts a separate entry on a list for each view. Query 0 was not written and keeps a
    // count of 1.
    EXPECT_EQ(QueryOf(pool, 1)->GetMultiViewNum(), 2u);
    EXPECT_EQ(QueryOf(pool, 0)->GetMultiViewNum(), 1u);
    const Core::QueryInfo& queries = Impl().GetQueryInfo();
    ASSERT_EQ(queries.timestamps.Size(), 1u);
    EXPECT_EQ(queries.timestamps[0].query, QueryOf(pool, 1));
    // The stage waits in the entry beside its query until the pass ends, as a 64-bit value, hence
    // the widened constant.
    EXPECT_EQ(queries.timestamps[0].stage, uint64_t{VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT});
    vkCmdEndRenderPass(m_cb);
    EXPECT_TRUE(queries.timestamps.Empty());
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// Outside a pass a timestamp is a set-value job writing the GPU time into
// the slot, after the sync of its stages.
TEST_F(QueryRecordingTest, ATimestampOutsideAPassWritesTheTimeIntoItsSlot)
{
    const VkQueryPool pool = MakePool(VK_QUERY_TYPE_TIMESTAMP, 2);
    const size_t before = Recorded().size();
    vkCmdWriteTimestamp(m_cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, pool, 1);
    const auto jobs = EmittedJobs(Recorded(), before, Impl().GetNullJob());
    ASSERT_EQ(jobs.size(), 1u);
    const void* job = reinterpret_cast<const void*>(jobs[0].address);
    // The time goes to the start of the slot, with no offset, unlike the availability word that an
    // occlusion query without draws writes at 8.
    EXPECT_EQ(DescLayout::Load<DescLayout::Svd::WritePointer>(job), QueryOf(pool, 1)->GetResultAddr());
    // The value is taken by the GPU when the job runs, so the test can check the kind of value but
    // has no number to compare.
    EXPECT_EQ(DescLayout::Load<DescLayout::Svd::ValueDescriptor>(job), GPU_SVD_VALUE_TIMESTAMP);
    EXPECT_EQ(Impl().GetQueryInfo().ownedLists.Size(), 1u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// No command records it yet: the job alone writes the structure's size,
// counting the header of type 1 structures, as the query's value.
TEST_F(QueryRecordingTest, AStructurePropertyJobWritesItsSizeWithTheHeaderOfType1)
{
    const VkQueryPool pool = MakePool(VK_QUERY_TYPE_ACCELERATION_STRUCTURE_COMPACTED_SIZE_KHR, 2);
    // Type 1 adds 56 bytes for the header: 100 + 56 = 156. Types 0 and 2 report the size
    // unchanged, and the size of 2^32 in the last case would turn to 0 if it were cut to 32 bits
    // on the way.
    struct Case {
        uint32_t type;
        uint64_t size;
        uint64_t value;
    } cases[] = {{0, 100, 100}, {1, 100, 156}, {2, 0x100000000ULL, 0x100000000ULL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The structure lives for one pass through the loop. That is enough, because its size is
        // read while the job is built and stored in the job as an immediate value.
        Core::AccelStruct structure(c.size, c.type);
        const VkAccelerationStructureKHR handle = reinterpret_cast<VkAccelerationStructureKHR>(&structure);
        const size_t before = Recorded().size();
        // The last argument, 5, is the job index that the header is checked for below. The pool
        // and allocator are passed by hand because the test calls the query directly instead of
        // going through a command.
        ASSERT_EQ(QueryOf(pool, 1)->BuildWriteAsPropertiesJob(*Impl().GetCommandListPool(),
                                                              *Impl().GetCommandMemAllocator(), handle, 5),
                  EC_SUCCESS);
        const auto jobs = EmittedJobs(Recorded(), before, Impl().GetNullJob());
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].channel, QUERY_JOB_CHANNEL);
        EXPECT_EQ(JobDecoder::ReadHeader(jobs[0].address).jobIndex, 5u);
        const JobDecoder::SetValue expected{QueryOf(pool, 1)->GetResultAddr(), GPU_SVD_VALUE_IMMEDIATE, c.value, 0, 0};
        EXPECT_EQ(JobDecoder::ReadSetValue(jobs[0].address), expected);
    }
    // Taken again after the loop, so that the failing call is measured by itself.
    const size_t before = Recorded().size();
    EXPECT_EQ(QueryOf(pool, 0)->BuildWriteAsPropertiesJob(*Impl().GetCommandListPool(),
                                                          *Impl().GetCommandMemAllocator(), VK_NULL_HANDLE, 0),
              EC_FAILURE);
    EXPECT_EQ(Recorded().size(), before) << "no structure, no job";
    // The failure above went back to the caller as a return code and did not put the command
    // buffer into an error state, so ending it still succeeds.
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// Neither the instruction list nor ownedLists may grow, so no group is left waiting for a
// callback. The size is read again after each pool is made, which keeps pool creation out of the
// comparison.
TEST_F(QueryRecordingTest, BeginAndEndOfTimestampOrStatisticsQueriesRecordNothing)
{
    for (VkQueryType type : {VK_QUERY_TYPE_TIMESTAMP, VK_QUERY_TYPE_PIPELINE_STATISTICS}) {
        SCOPED_TRACE(type);
        const VkQueryPool pool = MakePool(type, 2);
        const size_t before = Recorded().size();
        vkCmdBeginQuery(m_cb, pool, 0, 0);
        vkCmdEndQuery(m_cb, pool, 0);
        EXPECT_EQ(Recorded().size(), before);
        EXPECT_TRUE(Impl().GetQueryInfo().ownedLists.Empty());
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// A primitives-generated query points the binning job at its slot (enable
// and low address word) and ending clears both; without draws outside a
// pass a no-draws job marks it available at slot word 2.
TEST_F(QueryRecordingTest, APrimitivesQueryPointsTheBinningJobAtItsSlot)
{
    // The type is one of the driver's own constants, so it needs a cast to the Vulkan enum that
    // MakePool takes.
    const VkQueryPool pool = MakePool(static_cast<VkQueryType>(Core::QUERY_TYPE_PRIMITIVES_GENERATED), 2);
    const uint64_t slot = QueryOf(pool, 1)->GetResultAddr();
    vkCmdBeginQuery(m_cb, pool, 1, 0);
    const auto begun = DescWrites(Recorded());
    const auto enable = LastWrite(begun, DescLayout::Bjd::PrimitivesQueryEnable::offset);
    const auto pointer = LastWrite(begun, DescLayout::Bjd::PrimitivesQueryResultPtr::offset);
    ASSERT_TRUE(enable.has_value() && pointer.has_value());
    EXPECT_EQ(enable->value, 1u);
    // This field holds the low 32 bits of the slot's address, so the expected value is masked to
    // match.
    EXPECT_EQ(pointer->value, slot & 0xFFFFFFFFULL);
    const size_t before = Recorded().size();
    vkCmdEndQuery(m_cb, pool, 1);
    const auto ended = DescWrites(Recorded());
    // The optional is read without a check because DescWrites covers the whole recording: the
    // begin's writes, found above, are still in it. Reading 0 therefore shows that the end wrote
    // each field after the begin did.
    EXPECT_EQ(LastWrite(ended, DescLayout::Bjd::PrimitivesQueryEnable::offset)->value, 0u);
    EXPECT_EQ(LastWrite(ended, DescLayout::Bjd::PrimitivesQueryResultPtr::offset)->value, 0u);
    const auto jobs = EmittedJobs(Recorded(), before, Impl().GetNullJob());
    ASSERT_EQ(jobs.size(), 1u);
    // Word 2 of the slot is 2 * 8 = 16 bytes in, so availability lies one word further than in an
    // occlusion slot.
    EXPECT_EQ(DescLayout::Load<DescLayout::Svd::WritePointer>(reinterpret_cast<const void*>(jobs[0].address)),
              slot + 16);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// Stream queries go through the transform-feedback manager: outside a pass
// a no-draws job at slot word 2 and a one-query sync, inside one the
// pass's transform-feedback list.
TEST_F(QueryRecordingTest, AStreamQueryEndsThroughTheTransformFeedbackManager)
{
    const VkQueryPool pool = MakePool(VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT, 2);
    vkCmdBeginQuery(m_cb, pool, 0, 0);
    // Slot 2 of the flags follows stream queries, as slot 0 does occlusion queries.
    EXPECT_TRUE(Impl().GetQueryInfo().flags[2]);
    const size_t before = Recorded().size();
    vkCmdEndQuery(m_cb, pool, 0);
    EXPECT_FALSE(Impl().GetQueryInfo().flags[2]);
    const auto jobs = EmittedJobs(Recorded(), before, Impl().GetNullJob());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Svd::WritePointer>(reinterpret_cast<const void*>(jobs[0].address)),
              QueryOf(pool, 0)->GetResultAddr() + 16);
    EXPECT_EQ(Impl().GetQueryInfo().ownedLists.Size(), 1u);

    // The second half uses query 1, so the group left in ownedLists by query 0 does not get mixed
    // up with it. Here the end only queues the query in xfb, and the end of the pass empties that
    // list.
    const VkRenderPassBeginInfo begin = Pass(0);
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBeginQuery(m_cb, pool, 1, 0);
    vkCmdEndQuery(m_cb, pool, 1);
    ASSERT_EQ(Impl().GetQueryInfo().xfb.Size(), 1u);
    EXPECT_EQ(Impl().GetQueryInfo().xfb[0], QueryOf(pool, 1));
    vkCmdEndRenderPass(m_cb);
    EXPECT_TRUE(Impl().GetQueryInfo().xfb.Empty());
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}
