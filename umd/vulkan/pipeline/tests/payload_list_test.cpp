// Payload lists as pipelines and programs build them: groups, whole units,
// the sticky error after a failed growth, and the program-side vertex-input
// update over a stand-in vertex stage.
#include <gtest/gtest.h>

#include <vector>

#include "umd/desc/payload_encoder.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/shader/vertex_input_update.h"

namespace PayloadListTest {

using Encoder = Core::PayloadEncoder<1, Core::CommandPayloads>;

std::vector<uint32_t> Words(const Utils::Vector<unsigned int>& list)
{
    return std::vector<uint32_t>(list.Begin(), list.End());
}

struct PayloadListTest : ::testing::Test {
    TestSupport::HostAllocator host;
    Utils::Vector<unsigned int> list{host.allocator};
};

TEST_F(PayloadListTest, GroupsHeadersAndUnits)
{
    Core::CommandPayloads payloads(list);
    Encoder encoder(&payloads);
    encoder.BeginSetDesc(4);
    encoder.EndSetDesc();
    EXPECT_EQ(Words(list), (std::vector<uint32_t>{0})) << "an empty group is one no-operation word";

    encoder.BeginSetDesc(1);
    encoder.SetDesc(100, 32, 0xDEADBEEFUL | 0x1234UL << 32);  // a 64-bit value of width 32
    encoder.SetDesc(200, 40, 0xAB00000001UL);
    encoder.EndSetDesc();
    const std::vector<uint32_t> expected = {0,
                                            Core::CQ::GetSetDescHeader(2),
                                            100u | 31u << 16, 0xDEADBEEFu, 0u,
                                            200u | 39u << 16, 1u, 0xABu};
    EXPECT_EQ(Words(list), expected) << "the header counts the writes; width 32 leaves the high word 0";

    Core::PutWithCount(payloads, 3U * 7U + 1U, 0x5AU);
    EXPECT_EQ(list.Size(), expected.size() + 1) << "the count reserves nothing";
    EXPECT_EQ(list[list.Size() - 1], 0x5Au);
    EXPECT_FALSE(payloads.HasError());
}

// After a failed growth nothing more is written, not even the header the
// group reserved, and the failed unit leaves no part of itself.
TEST_F(PayloadListTest, FailedGrowthIsStickyAndWritesNoPartialUnit)
{
    Core::CommandPayloads payloads(list);
    Encoder encoder(&payloads);
    encoder.BeginSetDesc(1);
    encoder.SetDesc(8, 8, 1U);
    // With every new block refused, the writes that still fit the current
    // block go in; the first that needs a new one fails whole.
    host.FailAll(true);
    uint64_t before = list.Size();
    for (int i = 0; i < 100000 && !payloads.HasError(); ++i) {
        before = list.Size();
        encoder.SetDesc(16, 8, 2U);
    }
    host.FailAll(false);
    ASSERT_TRUE(payloads.HasError());
    EXPECT_EQ(list.Size(), before);
    EXPECT_EQ((list.Size() - 1) % 3, 0u);

    encoder.SetDesc(24, 8, 3U);
    Core::Put(payloads, 1U, 2U, 3U, 4U, 5U);
    encoder.EndSetDesc();
    EXPECT_EQ(list.Size(), before) << "nothing after the error";
    EXPECT_EQ(list[0], 0u) << "the reserved header stays a no-operation";
    EXPECT_TRUE(payloads.HasError());
}

TEST(PayloadListBits, ExtractBitsOfWholeAndPartWords)
{
    const uint64_t v = 0x0123456789ABCDEFULL;
    EXPECT_EQ(Utils::ExtractBits<unsigned long>(v, 0, 64), v);
    EXPECT_EQ(Utils::ExtractBits<unsigned long>(0xFFFFFFFFFFFFFFFFUL, 4, 8), 0xFFu);
    EXPECT_EQ(Utils::ExtractBits<unsigned long>(v, 32, 32), 0x01234567u);
    EXPECT_EQ(Utils::ExtractBits<unsigned long>(v, 60, 4), 0x0u);
}

// A vertex stage that writes one field into each list it is handed and
// returns what the test sets.
struct StandInVertexStage {
    ErrorCode result = EC_SUCCESS;
    template <typename Enc, typename State, typename Info>
    ErrorCode UpdateVertexInput(Encoder& instructions, Enc&, Encoder& own, const State*, Info& info,
                                unsigned variant) const
    {
        instructions.SetDesc(300, 16, variant);
        own.SetDesc(400, 16, 0x77U);
        ++info;
        return result;
    }
};

TEST_F(PayloadListTest, UpdateVertexInputFillsTheProgramListInOneGroup)
{
    Utils::Vector<unsigned int> callerList(host.allocator);
    Core::CommandPayloads caller(callerList);
    Encoder instructions(&caller);
    Encoder pso(&caller);
    StandInVertexStage stage;
    int info = 0;
    EXPECT_EQ(Core::UpdateVertexInputOfStage(stage, list, instructions, pso, static_cast<const int*>(nullptr), info, 3),
              EC_SUCCESS);
    EXPECT_EQ(info, 1);
    EXPECT_EQ(Words(list), (std::vector<uint32_t>{Core::CQ::GetSetDescHeader(1), 400u | 15u << 16, 0x77u, 0u}));
    EXPECT_EQ(Words(callerList), (std::vector<uint32_t>{300u | 15u << 16, 3u, 0u}));

    stage.result = EC_FAILURE;
    EXPECT_EQ(Core::UpdateVertexInputOfStage(stage, list, instructions, pso, static_cast<const int*>(nullptr), info, 0),
              EC_FAILURE) << "a stage failure is returned as it is";
}

TEST_F(PayloadListTest, UpdateVertexInputReportsAProgramListThatCannotGrow)
{
    Utils::Vector<unsigned int> callerList(host.allocator);
    ASSERT_TRUE(callerList.Reserve(64));
    Core::CommandPayloads caller(callerList);
    Encoder instructions(&caller);
    Encoder pso(&caller);
    StandInVertexStage stage;
    int info = 0;
    host.FailAll(true);
    EXPECT_EQ(Core::UpdateVertexInputOfStage(stage, list, instructions, pso, static_cast<const int*>(nullptr), info, 0),
              EC_OUT_OF_HOST_MEMORY) << "the stage succeeded, but the program's list did not grow";
    host.FailAll(false);
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_EQ(callerList.Size(), 3u) << "the caller's list is the caller's to check";
}

}  // namespace PayloadListTest
