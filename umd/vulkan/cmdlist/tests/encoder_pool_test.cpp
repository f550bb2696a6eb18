// The payload encoders writing into a command-list pool: header groups
// across list switches, instruction words, emits and the error flag.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "pool_fixture.h"
#include "umd/desc/enc_util.h"
#include "umd/desc/internal_uniform.h"
#include "umd/desc/payload_encoder.h"

using Core::CommandListPool;
using Core::CommandPayloads;
using Core::PayloadEncoder;
using ListEncoder = PayloadEncoder<1, CommandListPool>;
using VectorEncoder = PayloadEncoder<1, CommandPayloads>;

namespace {

class PoolTest : public PoolFixture {
protected:
    ListEncoder enc{&pool};
};

std::vector<uint32_t> Triple(unsigned bit, unsigned width, unsigned long value)
{
    auto t = Core::CQ::SetDescWords(bit, width, value);
    return {t[0], t[1], t[2]};
}

std::vector<uint32_t> Cat(std::initializer_list<std::vector<uint32_t>> parts)
{
    std::vector<uint32_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace

TEST_F(PoolTest, EmptyGroupLeavesNothing)
{
    const uint32_t skip = OpenListWithRoom(16);
    enc.BeginSetDesc(0);
    enc.EndSetDesc();
    EXPECT_EQ(pool.GetCurrentNormal()->GetCount(), skip);
    EXPECT_EQ(pool.GetHeaderHandler(), nullptr);

    Utils::Vector<unsigned int> words(host);
    CommandPayloads payloads(words);
    VectorEncoder venc(&payloads);
    venc.BeginSetDesc(5);
    venc.EndSetDesc();
    ASSERT_EQ(words.Size(), 1u);
    EXPECT_EQ(words[0], 0u);
}

TEST_F(PoolTest, GroupSplitByAFullListBecomesTwoGroups)
{
    const uint32_t skip = OpenListWithRoom(7);
    enc.BeginSetDesc(0);
    enc.SetDesc(0, 8, 1u);
    enc.SetDesc(64, 8, 2u);
    enc.SetDesc(128, 8, 3u);
    enc.EndSetDesc();
    ASSERT_EQ(pool.GetNumCommandList(), 2u);
    EXPECT_EQ(List(0, skip), Cat({{0x00060018u}, Triple(0, 8, 1), Triple(64, 8, 2)}));
    EXPECT_EQ(List(1), Cat({{0x00030018u}, Triple(128, 8, 3)}));
}

TEST_F(PoolTest, ThousandFieldsOverAListBoundary)
{
    const uint32_t skip = OpenListWithRoom(31);   // the header and ten fields
    enc.BeginSetDesc(0);
    for (unsigned i = 0; i < 1000; ++i) {
        enc.SetDesc(i % 1024 * 64, 32, i);
    }
    enc.EndSetDesc();
    ASSERT_EQ(pool.GetNumCommandList(), 2u);
    std::vector<uint32_t> first = List(0, skip);
    std::vector<uint32_t> second = List(1);
    ASSERT_EQ(first.size(), 31u);
    ASSERT_EQ(second.size(), 2971u);
    EXPECT_EQ(first[0], 0x18u | 30u << 16);
    EXPECT_EQ(second[0], 0x18u | 2970u << 16);
    // No field is split; the eleventh opens the second list.
    EXPECT_EQ(first[29], 9u);
    EXPECT_EQ(second[2], 10u);
    EXPECT_EQ(second[2970 - 1], 999u);
}

TEST_F(PoolTest, AnnouncedGroupsMoveWholeToANewList)
{
    const uint32_t skip = OpenListWithRoom(9);
    enc.SetNop();
    enc.BeginSetDesc(3);   // needs 10 words
    for (unsigned i = 0; i < 3; ++i) {
        enc.SetDesc(32 * i, 32, i);
    }
    enc.EndSetDesc();
    ASSERT_EQ(pool.GetNumCommandList(), 2u);
    EXPECT_EQ(List(0, skip), (std::vector<uint32_t>{0u}));
    EXPECT_EQ(List(1), Cat({{0x00090018u}, Triple(0, 32, 0), Triple(32, 32, 1), Triple(64, 32, 2)}));

    // A counted header makes room for itself and its fields the same way.
    const uint32_t skip2 = OpenListWithRoom(7);
    enc.SetNop();
    enc.SetDescHeaderCount(2);
    enc.SetDesc(0, 8, 1u);
    enc.SetDesc(8, 8, 2u);
    enc.SetDescHeaderCount(0);
    ASSERT_EQ(pool.GetNumCommandList(), 4u);
    EXPECT_EQ(List(2, skip2), (std::vector<uint32_t>{0u}));
    EXPECT_EQ(List(3), Cat({{0x00060018u}, Triple(0, 8, 1), Triple(8, 8, 2), {0u}}));
}

TEST_F(PoolTest, EmitsRecordTheirChannelAndCloseChainsOnAChannelChange)
{
    enc.Emit(1, 0x0000004012345600UL, false, "binning");
    ASSERT_EQ(pool.GetNumCommandList(), 1u);
    EXPECT_EQ(List(0), (std::vector<uint32_t>{0x00023016u, 0x12345600u, 0x00000040u}));
    EXPECT_EQ(pool.GetCurrentNormal()->GetJobType(), 1);

    // The fast check never ends a list, even on another channel.
    enc.EmitFastCheck(2, 0x1000, false, nullptr);
    EXPECT_EQ(pool.GetNumCommandList(), 1u);

    // A recorded emit on channel 2 after an unended channel-1 chain closes
    // the list and marks that chain ended.
    enc.Emit(2, 0x2000, true, "compute");
    ASSERT_EQ(pool.GetNumCommandList(), 2u);
    EXPECT_EQ(List(0)[2], 0x00010040u);
    EXPECT_EQ(List(1), (std::vector<uint32_t>{0x00025016u, 0x2000u, 0x00010000u}));
    EXPECT_EQ(pool.GetSyncChannelMask(), 0x6u);

    // Ending the pool's chain patches the last emit when it had not ended.
    enc.Emit(2, 0x3000, false, "compute");
    pool.EndCommandList(true);
    EXPECT_EQ(AllWords(NthList(pool, 1))[5], 0x00010000u);
    EXPECT_EQ(pool.GetCurrent(), nullptr);
}

TEST_F(PoolTest, OtherInstructionsOfTheListEncoder)
{
    enc.Barrier(0x12);
    enc.SetNop();
    enc.LoadFromMem(0x0000001200000040UL, 2624, 660);
    enc.SetSingleDescIndirect(19968, 4480, 32);
    enc.SetRenderEnable(4, 0x0000000300000040UL, 0);
    enc.SetDesc(0, 32, -1);
    EXPECT_EQ(List(0), (std::vector<uint32_t>{0x00020814u, 0u, 0x0003001Cu, 0x40u, 0x12u | 660u << 16,
                                              2624u | 1u << 16, 0x0002001Au, 0x001F1180u, 0x00004E00u, 0x00040024u,
                                              0x40u, 0x00040003u, 0u, 0u, 0x001F0000u, 0xFFFFFFFFu, 0u}));
    Utils::Vector<unsigned int> words(host);
    ASSERT_TRUE(words.PushBack(7));
    ASSERT_TRUE(words.PushBack(8));
    enc.Encode(words);
    EXPECT_EQ(List(0).back(), 8u);
    EXPECT_EQ(enc.GetCmdList(), &pool);
}

TEST_F(PoolTest, FailedPoolWritesNothingAndKeepsWorking)
{
    const uint32_t skip = OpenListWithRoom(4);
    pool.SetCommandMemAllocator(nullptr);   // no memory for a second list
    enc.SetDesc(0, 8, 1u);
    enc.SetDesc(8, 8, 2u);   // needs a new list, which cannot be had
    EXPECT_TRUE(pool.HasError());
    const std::vector<uint32_t> before = AllWords(NthList(pool, 0));
    enc.Emit(1, 0x1000, true, nullptr);
    enc.BeginSetDesc(1);
    enc.SetDesc(0, 8, 1u);
    enc.EndSetDesc();
    std::array<unsigned, 3> block{};
    ListEncoder::SetDescPayload<0>(block, 0, 8, 1u);
    enc.AppendPayload(block);
    EXPECT_EQ(pool.GetNumCommandList(), 1u);
    EXPECT_EQ(AllWords(NthList(pool, 0)), before);
    EXPECT_EQ(List(0, skip), Triple(0, 8, 1));
}

TEST_F(PoolTest, PrebuiltBlocks)
{
    // One prebuilt field after a counted header is the same as one SetDesc.
    enc.SetDescHeaderCount(1);
    enc.SetDesc(15616, 64, 0x3F0000003E800000UL);
    std::array<unsigned, 3> one;
    EncUtil::SetDesc<ListEncoder, 0, Core::InternalUniform::COMMAND_AREA_BASE_BIT,
                     Core::InternalUniform::BlendConstants01>(
        one, Core::InternalUniform::BlendConstants01::Pack(0.25f, 0.5f));
    enc.SetDescHeaderCount(1);
    enc.AppendPayload(one);
    std::vector<uint32_t> words = List(0);
    ASSERT_EQ(words.size(), 8u);
    EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + 4),
              std::vector<uint32_t>(words.begin() + 4, words.end()));

    // A 64-bit slot of width 32 or less has no high word.
    std::array<unsigned, 6> two;
    ListEncoder::SetDescPayload<3>(two, 64, 32, 0xFFFFFFFF12345678UL);
    EXPECT_EQ(two[5], 0u);

    // A group opened for 6 fields takes an 18-word block and two more.
    std::array<unsigned, 18> six;
    for (unsigned i = 0; i < 18; i += 3) {
        six[i] = i;
        six[i + 1] = 0;
        six[i + 2] = 0;
    }
    enc.BeginSetDesc(6);
    enc.AppendPayload(six);
    enc.SetDesc(0, 8, 1u);
    enc.SetDesc(8, 8, 1u);
    enc.EndSetDesc();
    words = List(0);
    EXPECT_EQ(words[8], 0x18u | 24u << 16);
    EXPECT_EQ(words.size(), 8u + 1u + 24u);
}

TEST_F(PoolTest, DirectWriteEncoderPassesOnlyQueueBarriersAndEmits)
{
    std::array<uint8_t, 64> image{};
    PayloadEncoder<2, CommandListPool> e(&pool, image.data(), image.size(), 0);
    e.Barrier(1);
    e.Barrier(2);
    e.BeginSetDesc(3);
    e.SetDescHeaderCount(3);
    e.EndSetDesc();
    EXPECT_EQ(pool.GetNumCommandList(), 0u);
    e.Barrier(4);
    e.Barrier(8);
    e.Emit(3, 0x4000, true, nullptr);
    EXPECT_EQ(List(0), (std::vector<uint32_t>{0x00040814u, 0x00080814u, 0x00027016u, 0x4000u, 0x00010000u}));
    // Rebinding moves later writes to the new image.
    std::array<uint8_t, 8> other{};
    e.SetCmdArea(other.data(), other.size(), 64);
    e.SetDesc(64, 8, static_cast<uint8_t>(0xAB));
    EXPECT_EQ(other[0], 0xABu);
    EXPECT_EQ(image[8], 0u);
}
