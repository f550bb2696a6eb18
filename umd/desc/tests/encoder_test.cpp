#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "umd/desc/enc_util.h"
#include "umd/desc/internal_uniform.h"
#include "umd/desc/payload_encoder.h"
#include "test_support.h"

using Core::CommandListPool;
using Core::CommandPayloads;
using Core::PayloadEncoder;
using ListEncoder = PayloadEncoder<1, CommandListPool>;
using VectorEncoder = PayloadEncoder<1, CommandPayloads>;

namespace {

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { pool.SetListMemory(&ListArena::Alloc, &arena); }
    // Opens a list whose room is exactly `words` words.
    void OpenListWithRoom(uint32_t words)
    {
        pool.SetListBytes(words * 4);
        ASSERT_EQ(pool.PrepareNewCommandListInternal(words * 4, Gpu::EMIT_CHANNEL_NONE), 0u);
        pool.SetListBytes(CommandListPool::DEFAULT_LIST_BYTES * 4);
    }
    std::vector<uint32_t> List(uint64_t i) const { return ListWords(pool.GetCommandList(i)); }

    Core::HostMemAllocator host;
    ListArena arena;
    CommandListPool pool{host, 0, nullptr};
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
    OpenListWithRoom(16);
    enc.BeginSetDesc(0);
    enc.EndSetDesc();
    EXPECT_EQ(pool.GetCurrent()->GetCount(), 0u);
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
    OpenListWithRoom(7);
    enc.BeginSetDesc(0);
    enc.SetDesc(0, 8, 1u);
    enc.SetDesc(64, 8, 2u);
    enc.SetDesc(128, 8, 3u);
    enc.EndSetDesc();
    ASSERT_EQ(pool.GetNumCommandList(), 2u);
    EXPECT_EQ(List(0), Cat({{0x00060018u}, Triple(0, 8, 1), Triple(64, 8, 2)}));
    EXPECT_EQ(List(1), Cat({{0x00030018u}, Triple(128, 8, 3)}));
}

TEST_F(PoolTest, ThousandFieldsOverAListBoundary)
{
    OpenListWithRoom(31);   // the header and ten fields
    enc.BeginSetDesc(0);
    for (unsigned i = 0; i < 1000; ++i) {
        enc.SetDesc(i % 1024 * 64, 32, i);
    }
    enc.EndSetDesc();
    ASSERT_EQ(pool.GetNumCommandList(), 2u);
    std::vector<uint32_t> first = List(0);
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
    OpenListWithRoom(9);
    enc.SetNop();
    enc.BeginSetDesc(3);   // needs 10 words
    for (unsigned i = 0; i < 3; ++i) {
        enc.SetDesc(32 * i, 32, i);
    }
    enc.EndSetDesc();
    ASSERT_EQ(pool.GetNumCommandList(), 2u);
    EXPECT_EQ(List(0), (std::vector<uint32_t>{0u}));
    EXPECT_EQ(List(1), Cat({{0x00090018u}, Triple(0, 32, 0), Triple(32, 32, 1), Triple(64, 32, 2)}));

    // A counted header makes room for itself and its fields the same way.
    OpenListWithRoom(7);
    enc.SetNop();
    enc.SetDescHeaderCount(2);
    enc.SetDesc(0, 8, 1u);
    enc.SetDesc(8, 8, 2u);
    enc.SetDescHeaderCount(0);
    ASSERT_EQ(pool.GetNumCommandList(), 4u);
    EXPECT_EQ(List(2), (std::vector<uint32_t>{0u}));
    EXPECT_EQ(List(3), Cat({{0x00060018u}, Triple(0, 8, 1), Triple(8, 8, 2), {0u}}));
}

TEST_F(PoolTest, EmitsRecordTheirChannelAndCloseChainsOnAChannelChange)
{
    enc.Emit(1, 0x0000004012345600UL, false, "binning");
    ASSERT_EQ(pool.GetNumCommandList(), 1u);
    EXPECT_EQ(List(0), (std::vector<uint32_t>{0x00023016u, 0x12345600u, 0x00000040u}));
    EXPECT_EQ(pool.GetCurrent()->GetJobType(), 1);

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
    EXPECT_EQ(List(1)[5], 0x00010000u);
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
    arena.failAfter = 1;
    OpenListWithRoom(4);
    enc.SetDesc(0, 8, 1u);
    enc.SetDesc(8, 8, 2u);   // needs a new list, which cannot be had
    EXPECT_TRUE(pool.HasError());
    const std::vector<uint32_t> before = List(0);
    enc.Emit(1, 0x1000, true, nullptr);
    enc.BeginSetDesc(1);
    enc.SetDesc(0, 8, 1u);
    enc.EndSetDesc();
    std::array<unsigned, 3> block{};
    ListEncoder::SetDescPayload<0>(block, 0, 8, 1u);
    enc.AppendPayload(block);
    EXPECT_EQ(pool.GetNumCommandList(), 1u);
    EXPECT_EQ(List(0), before);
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

TEST(PayloadVector, GroupsAndWordsGrowTheVector)
{
    Core::HostMemAllocator host;
    Utils::Vector<unsigned int> words(host);
    CommandPayloads payloads(words);
    VectorEncoder enc(&payloads);
    enc.BeginSetDesc(1000);
    enc.SetDesc(100, 40, 0x123456789AUL);
    enc.SetDesc(100, 1, 1u);
    enc.EndSetDesc();
    enc.SetDescHeaderCount(1);
    std::array<unsigned, 3> block;
    VectorEncoder::SetDescPayload<0>(block, 0, 16, 5u);
    enc.AppendPayload(block);
    std::vector<uint32_t> got(words.Begin(), words.End());
    EXPECT_EQ(got, Cat({{0x00060018u}, Triple(100, 40, 0x123456789AUL), Triple(100, 1, 1), {0x00030018u},
                        Triple(0, 16, 5)}));
    EXPECT_FALSE(payloads.HasError());
}

// ---- target 2 --------------------------------------------------------------

TEST(DirectWrite, ChangesOnlyTheFieldsBits)
{
    std::array<uint8_t, 32> image;
    image.fill(0xFF);
    PayloadEncoder<2, void> e(nullptr, image.data(), image.size(), 0);
    e.SetSingleDesc<uint8_t>(13, 3, 0x0);
    EXPECT_EQ(image[1], 0x1Fu);
    EXPECT_EQ(image[0], 0xFFu);
    EXPECT_EQ(image[2], 0xFFu);

    e.SetDesc(64, 64, 0x0123456789ABCDEFUL);
    uint64_t word = 0;
    std::memcpy(&word, image.data() + 8, 8);
    EXPECT_EQ(word, 0x0123456789ABCDEFUL);

    e.SetDesc(128, 32, 0x12345678u);
    uint32_t w32 = 0;
    std::memcpy(&w32, image.data() + 16, 4);
    EXPECT_EQ(w32, 0x12345678u);

    // Base 20992: a write at base + 70 sets bits 6-10 of the second word.
    std::array<uint64_t, 2> pso{0, 0};
    PayloadEncoder<2, CommandPayloads> p(nullptr, pso.data(), sizeof(pso), 20992);
    p.SetDesc(20992 + 70, 5, 0x1FUL);
    EXPECT_EQ(pso[1], 0x7C0UL);
    EXPECT_EQ(pso[0], 0UL);
}

TEST(DirectWrite, PositionsOutsideTheImageAreRefused)
{
    std::array<uint8_t, 24> memory;
    memory.fill(0xCC);
    // The encoder sees the middle 8 bytes only.
    PayloadEncoder<2, CommandPayloads> e(nullptr, memory.data() + 8, 8, 640);
    struct Case {
        const char* name;
        unsigned bit;
        unsigned width;
    } cases[] = {{"below the base", 639, 1}, {"below the base by a word", 576, 64}, {"past the end", 704, 8},
                 {"far past the end", 65535, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e.SetDesc(c.bit, c.width, 0UL);
        e.SetDesc(c.bit, c.width, 0u);
        e.SetDesc(c.bit, c.width, static_cast<uint8_t>(0));
        e.SetSingleDescIndirect(c.bit, 640, 1);
        e.SetSingleDescIndirect(640, c.bit, 1);
        for (uint8_t b : memory) {
            EXPECT_EQ(b, 0xCCu);
        }
    }
    e.SetDesc(703, 1, 0u);
    EXPECT_EQ(memory[15], 0x4Cu);
}

TEST(DirectWrite, PoolEncoderPassesOnlyQueueBarriersAndEmits)
{
    Core::HostMemAllocator host;
    ListArena arena;
    CommandListPool pool(host, 0, nullptr);
    pool.SetListMemory(&ListArena::Alloc, &arena);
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
    EXPECT_EQ(ListWords(pool.GetCommandList(0)),
              (std::vector<uint32_t>{0x00040814u, 0x00080814u, 0x00027016u, 0x4000u, 0x00010000u}));
    // Rebinding moves later writes to the new image.
    std::array<uint8_t, 8> other{};
    e.SetCmdArea(other.data(), other.size(), 64);
    e.SetDesc(64, 8, static_cast<uint8_t>(0xAB));
    EXPECT_EQ(other[0], 0xABu);
    EXPECT_EQ(image[8], 0u);
}

TEST(DirectWrite, M2MIsSplitIntoPiecesOfAtMost65535Bytes)
{
    Core::HostMemAllocator host;
    struct Case {
        unsigned size;
        std::vector<unsigned> pieces;
    } cases[] = {{65535, {65535}}, {65536, {65535, 1}}, {131070, {65535, 65535}}, {0, {0}}, {70000, {65535, 4465}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Utils::Vector<unsigned int> words(host);
        CommandPayloads payloads(words);
        PayloadEncoder<2, CommandPayloads> e(&payloads, nullptr, 0, 0);
        e.M2M(1, 0x10000, 0x80000, c.size);
        ASSERT_EQ(words.Size(), 5 * c.pieces.size());
        unsigned long offset = 0;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            auto expect = Core::CQ::M2MWords(1, 0x10000 + offset, 0x80000 + offset, c.pieces[i]);
            for (size_t k = 0; k < 5; ++k) {
                EXPECT_EQ(words[5 * i + k], expect[k]) << i << "/" << k;
            }
            offset += c.pieces[i];
        }
    }
}

TEST(Replay, AppliesDescriptorWritesAndKeepsQueueInstructions)
{
    Core::HostMemAllocator host;
    Utils::Vector<unsigned int> stream(host);
    CommandPayloads recorded(stream);
    VectorEncoder rec(&recorded);
    Core::Put(recorded, 0u);
    rec.BeginSetDesc(2);
    rec.SetDesc(20992 + 8, 8, 0xABu);
    rec.SetDesc(20992 + 64 + 8, 40, 0x123456789AUL);
    rec.EndSetDesc();
    const uint32_t tail[] = {0x00020814u, 0x00023016u, 0x12345600u, 0x00010040u};
    recorded.PutWords(tail, 4);

    std::array<uint64_t, 4> image{};
    Utils::Vector<unsigned int> rest(host);
    CommandPayloads out(rest);
    PayloadEncoder<2, CommandPayloads> e(&out, image.data(), sizeof(image), 20992);
    e.Encode(stream);
    EXPECT_EQ(image[0], 0xAB00UL);
    EXPECT_EQ(image[1], 0x0000123456789A00UL);
    EXPECT_EQ(image[2], 0UL);
    EXPECT_EQ(std::vector<uint32_t>(rest.Begin(), rest.End()), std::vector<uint32_t>(tail, tail + 4));
}

TEST(Replay, CopiesAndIndirectWrites)
{
    Core::HostMemAllocator host;
    std::array<uint8_t, 64> memory;
    for (size_t i = 0; i < memory.size(); ++i) {
        memory[i] = static_cast<uint8_t>(i);
    }
    std::array<uint8_t, 32> image{};
    Utils::Vector<unsigned int> stream(host);
    CommandPayloads recorded(stream);
    auto put = [&](auto words) { recorded.PutWords(words.data(), static_cast<uint32_t>(words.size())); };
    const unsigned long addr = reinterpret_cast<unsigned long>(memory.data());
    put(Core::CQ::LdStWords(addr + 8, 100 + 4, 8, true));             // load memory[8..16) to image[4..12)
    put(Core::CQ::SetDescIndirectWords(800 + 32, 800 + 128, 16));     // image bits 32..48 -> 128..144
    put(Core::CQ::LdStWords(addr + 40, 100 + 16, 8, false));          // store image[16..24) to memory[40..48)
    put(Core::CQ::M2MWords(1, 0x2000, 0x1000, 16));
    Utils::Vector<unsigned int> rest(host);
    CommandPayloads out(rest);
    PayloadEncoder<2, CommandPayloads> e(&out, image.data(), image.size(), 800);
    e.Encode(stream);
    EXPECT_EQ(image[4], 8u);
    EXPECT_EQ(image[11], 15u);
    EXPECT_EQ(image[16], 8u);
    EXPECT_EQ(image[17], 9u);
    EXPECT_EQ(memory[40], 8u);
    EXPECT_EQ(memory[41], 9u);
    EXPECT_EQ(memory[42], 0u);
    // The copy is passed on to the queue with sub-channel 0.
    auto m2m = Core::CQ::M2MWords(0, 0x2000, 0x1000, 16);
    EXPECT_EQ(std::vector<uint32_t>(rest.Begin(), rest.End()), std::vector<uint32_t>(m2m.begin(), m2m.end()));
}

TEST(Replay, CopiesOutsideTheImageAreBounded)
{
    std::array<uint8_t, 64> memory;
    memory.fill(0x77);
    std::array<uint8_t, 16> image;
    image.fill(0x11);
    const unsigned long addr = reinterpret_cast<unsigned long>(memory.data());
    PayloadEncoder<2, CommandPayloads> e(nullptr, image.data(), image.size(), 64);   // image at TCM byte 8
    // A store running past the image copies nothing.
    e.LdSt(addr, 8 + 10, 8, false);
    EXPECT_EQ(memory[0], 0x77u);
    // An image offset below the image's start is refused.
    e.LdSt(addr, 4, 8, false);
    e.LdSt(addr, 4, 8, true);
    EXPECT_EQ(memory[0], 0x77u);
    EXPECT_EQ(image[0], 0x11u);
    // A load larger than the rest of the image copies nothing and clears it.
    e.LdSt(addr, 8 + 10, 8, true);
    EXPECT_EQ(image[9], 0x11u);
    EXPECT_EQ(image[10], 0u);
    EXPECT_EQ(image[15], 0u);
    // A stream cut inside an instruction stops the replay.
    const unsigned cut[] = {Core::CQ::GetSetDescHeader(2), Core::CQ::SetDescWords(64, 8, 5U)[0], 5U, 0U};
    PayloadEncoder<2, CommandPayloads> r(nullptr, image.data(), image.size(), 64);
    Core::CQ::InstEncoder::Encode(r, nullptr, cut, 4);
    EXPECT_EQ(image[0], 0x11u);
}

TEST(Discard, DoesNothing)
{
    PayloadEncoder<3, void> e;
    EXPECT_EQ(e.GetCmdList(), nullptr);
    EncUtil::SetDesc<DescLayout::Field<0, 8>>(e, 5u, 0);
    e.Emit(1, 0x1000, true, nullptr);
    e.Barrier(4);
    e.SetDescHeaderCount(3);
    PayloadEncoder<3, CommandListPool> p(nullptr);
    EXPECT_EQ(p.GetCmdList(), nullptr);
}

TEST(InternalUniform, PairsLandInTheirWords)
{
    using namespace Core::InternalUniform;
    std::array<uint64_t, 8> area{};
    // An image of TCM bits 15360.. (the block at byte 1920).
    PayloadEncoder<2, void> e(nullptr, area.data(), sizeof(area), COMMAND_AREA_BASE_BIT);
    EncUtil::SetDesc<BlendConstants01>(e, BlendConstants01::Pack(0.25f, 0.5f), COMMAND_AREA_BASE_BIT);
    EncUtil::SetDesc<BlendConstants23>(e, BlendConstants23::Pack(0.75f, 1.0f), COMMAND_AREA_BASE_BIT);
    EXPECT_EQ(area[4], 0x3F0000003E800000UL);   // TCM bit 15616
    EXPECT_EQ(area[5], 0x3F8000003F400000UL);   // TCM bit 15680
    EXPECT_EQ(area[3], 0UL);
    RecordingEncoder<1> r;
    EncUtil::SetDesc<BlendConstants01>(r, BlendConstants01::Pack(0.25f, 0.5f), COMMAND_AREA_BASE_BIT);
    EncUtil::SetDesc<ConstOneZero>(r, ConstOneZero::Pack(1.0f, 0.0f), COMMAND_AREA_BASE_BIT);
    EXPECT_EQ(r.writes, (std::vector<Write>{{15616, 64, 0x3F0000003E800000UL, 64},
                                            {15360 + 800, 32, 0x3F800000, 64},
                                            {15360 + 832, 32, 0, 64}}));
    EXPECT_EQ((Core::GetValue<unsigned long>(static_cast<Gpu::CqInstSubChannelType>(2))), 2UL);
}
