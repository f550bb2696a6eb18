/*
 * Exercises the payload encoder's targets with the same calls: target 1 appends instruction words
 * to a vector, target 2 writes fields into a memory image, and target 3 drops what it is given.
 * The replay tests join the first two: a stream recorded as words is run through a target-2
 * encoder, which applies descriptor writes to its image and passes queue instructions on to a
 * second vector. Images start at a base bit that is subtracted from the positions, and the guard
 * bytes around them show whether the bounds hold.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "umd/desc/enc_util.h"
#include "umd/desc/internal_uniform.h"
#include "umd/desc/payload_encoder.h"
#include "desc_recorder.h"
#include "test_support.h"

using Core::CommandListPool;
using Core::CommandPayloads;
using Core::PayloadEncoder;
using VectorEncoder = PayloadEncoder<1, CommandPayloads>;

TEST(PayloadVector, GroupsAndWordsGrowTheVector)
{
    // The vector takes its memory from the allocator and the payloads object appends to the
    // vector, so they are created in this order and must outlive the encoder.
    Core::HostMemAllocator host;
    Utils::Vector<unsigned int> words(host);
    CommandPayloads payloads(words);
    VectorEncoder enc(&payloads);
    // The 1000 is only a first guess. Two writes follow, each of three words, and the finished
    // header holds 6 in its upper half, so the count is settled once the group is closed.
    enc.BeginSetDesc(1000);
    enc.SetDesc(100, 40, 0x123456789AUL);
    enc.SetDesc(100, 1, 1u);
    enc.EndSetDesc();
    enc.SetDescHeaderCount(1);
    std::array<unsigned, 3> block;
    // This form builds the instruction in the caller's block and emits nothing. The header with
    // count 1 was written separately and must come directly before the appended block.
    VectorEncoder::SetDescPayload<0>(block, 0, 16, 5u);
    enc.AppendPayload(block);
    std::vector<uint32_t> got(words.Begin(), words.End());
    EXPECT_EQ(got, Cat({{0x00060018u}, Inst(100, 40, 0x123456789AUL), Inst(100, 1, 1), {0x00030018u},
                        Inst(0, 16, 5)}));
    EXPECT_FALSE(payloads.HasError());
}

// ---- target 2 --------------------------------------------------------------

TEST(DirectWrite, ChangesOnlyTheFieldsBits)
{
    std::array<uint8_t, 32> image;
    image.fill(0xFF);
    PayloadEncoder<2, void> e(nullptr, image.data(), image.size(), 0);
    // Bit 13 is bit 5 of byte 1, so clearing three bits leaves 0x1F there. The bytes on both sides
    // must keep 0xFF.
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
    // The base is taken off first: position 70 is bit 6 of the second 64-bit word, and 0x1F << 6
    // is 0x7C0.
    p.SetDesc(20992 + 70, 5, 0x1FUL);
    EXPECT_EQ(pso[1], 0x7C0UL);
    EXPECT_EQ(pso[0], 0UL);
}

// The image covers bits 640 to 703. Refused writes must leave all 24 bytes at 0xCC, including the
// 8 on either side of the image.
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
        // The three value types go through differently sized writes, so the bounds are tried for
        // each of them.
        e.SetDesc(c.bit, c.width, 0UL);
        e.SetDesc(c.bit, c.width, 0u);
        e.SetDesc(c.bit, c.width, static_cast<uint8_t>(0));
        // An indirect write has two positions. The bad one is tried in either place, with 640 as
        // the valid partner.
        e.SetSingleDescIndirect(c.bit, 640, 1);
        e.SetSingleDescIndirect(640, c.bit, 1);
        for (uint8_t b : memory) {
            EXPECT_EQ(b, 0xCCu);
        }
    }
    // Bit 703 is the last one inside the image, so it is accepted: 0xCC without its top bit is
    // 0x4C.
    e.SetDesc(703, 1, 0u);
    EXPECT_EQ(memory[15], 0x4Cu);
}

// Both addresses advance by the bytes already copied: 70000 becomes 65535 and 4465, the second
// piece starting 65535 further on. A size of 0 still emits one copy of length 0.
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
        // A memory copy is a queue instruction, so the encoder needs a payload to append to but no
        // image.
        PayloadEncoder<2, CommandPayloads> e(&payloads, nullptr, 0, 0);
        e.M2M(1, 0x10000, 0x80000, c.size);
        // Each copy is five words. A wrong total has to end the test here, because the loop below
        // indexes the vector by piece.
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
    // A single zero word in front of the first group must be skipped in the replay; it does not
    // appear in the words passed on.
    Core::Put(recorded, 0u);
    rec.BeginSetDesc(2);
    rec.SetDesc(20992 + 8, 8, 0xABu);
    // Bit 8 of the second word: 0x123456789A << 8 is the expected 0x123456789A00, with the low
    // byte still 0.
    rec.SetDesc(20992 + 64 + 8, 40, 0x123456789AUL);
    rec.EndSetDesc();
    // These words are no descriptor writes, so they must come out unchanged and in the same order.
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
    // Each byte holds its own index, so a copied value tells where it came from.
    for (size_t i = 0; i < memory.size(); ++i) {
        memory[i] = static_cast<uint8_t>(i);
    }
    std::array<uint8_t, 32> image{};
    Utils::Vector<unsigned int> stream(host);
    CommandPayloads recorded(stream);
    // The instruction builders return arrays of different lengths, hence a generic lambda that
    // takes the length from the array.
    auto put = [&](auto words) { recorded.PutWords(words.data(), static_cast<uint32_t>(words.size())); };
    // The replay performs loads and stores on the host, so a real host address is recorded.
    const unsigned long addr = reinterpret_cast<unsigned long>(memory.data());
    put(Core::CQ::LdStWords(addr + 8, 100 + 4, 8, true));             // load memory[8..16) to image[4..12)
    // The steps depend on each other. The load puts 8 and 9 into image bytes 4 and 5, this write
    // copies them to bytes 16 and 17, and the store then carries them to memory[40] and
    // memory[41].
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
    // The store copies all 8 bytes, so the still empty image byte 18 replaces the 42 that was
    // here.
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
    // The store would start at image byte 10 and end at 18, beyond the 16 available. It is dropped
    // whole, not shortened.
    EXPECT_EQ(memory[0], 0x77u);
    // An image offset below the image's start is refused.
    e.LdSt(addr, 4, 8, false);
    e.LdSt(addr, 4, 8, true);
    EXPECT_EQ(memory[0], 0x77u);
    EXPECT_EQ(image[0], 0x11u);
    // A load larger than the rest of the image copies nothing and clears it.
    e.LdSt(addr, 8 + 10, 8, true);
    // The failed load clears from its start at byte 10 to the image's end at byte 15 and leaves
    // byte 9 alone, so no stale contents remain in the range it should have filled.
    EXPECT_EQ(image[9], 0x11u);
    EXPECT_EQ(image[10], 0u);
    EXPECT_EQ(image[15], 0u);
    // A stream cut inside an instruction stops the replay.
    const unsigned cut[] = {Core::CQ::GetSetDescHeader(2), Core::CQ::SetDescWords(64, 8, 5U)[0], 5U, 0U};
    // The header announces two writes of three words, but only three words follow it. The first
    // write is complete and would put 5 into image[0]; since that byte keeps 0x11, a short group
    // is not applied even in part.
    PayloadEncoder<2, CommandPayloads> r(nullptr, image.data(), image.size(), 64);
    Core::CQ::InstEncoder::Encode(r, nullptr, cut, 4);
    EXPECT_EQ(image[0], 0x11u);
}

TEST(Discard, DoesNothing)
{
    // With void as payload type the encoder is built from nothing, with a pool type from a null
    // pointer. Both accept the usual calls, so shared encoding code can run with no output.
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
    // The first value of a pair goes into the low half: 0.25 is 0x3E800000 and 0.5 is 0x3F000000.
    // The pair sits 256 bits into the block, which is area[4].
    EncUtil::SetDesc<BlendConstants01>(e, BlendConstants01::Pack(0.25f, 0.5f), COMMAND_AREA_BASE_BIT);
    EncUtil::SetDesc<BlendConstants23>(e, BlendConstants23::Pack(0.75f, 1.0f), COMMAND_AREA_BASE_BIT);
    EXPECT_EQ(area[4], 0x3F0000003E800000UL);   // TCM bit 15616
    EXPECT_EQ(area[5], 0x3F8000003F400000UL);   // TCM bit 15680
    EXPECT_EQ(area[3], 0UL);
    RecordingEncoder<1> r;
    EncUtil::SetDesc<BlendConstants01>(r, BlendConstants01::Pack(0.25f, 0.5f), COMMAND_AREA_BASE_BIT);
    // This pair begins 800 bits into the block, halfway through a 64-bit word, so it is split into
    // two 32-bit writes at 800 and 832. The blend pair above is aligned and needs only one.
    EncUtil::SetDesc<ConstOneZero>(r, ConstOneZero::Pack(1.0f, 0.0f), COMMAND_AREA_BASE_BIT);
    EXPECT_EQ(r.writes, (std::vector<Write>{{15616, 64, 0x3F0000003E800000UL, 64},
                                            {15360 + 800, 32, 0x3F800000, 64},
                                            {15360 + 832, 32, 0, 64}}));
    EXPECT_EQ((Core::GetValue<unsigned long>(static_cast<Gpu::CqInstSubChannelType>(2))), 2UL);
}
