/*
 * Pins the exact 32-bit words that the command-queue helpers produce, so that a change in the
 * encoding shows up as a changed literal. Headers come first: how their payload length is stored
 * and how an instruction's size is read back from them. The later tests take the payloads of the
 * single instructions, with addresses, widths and flags chosen to sit at the edge of their bit
 * fields. Most expectations compare whole words, and some read a field back through GetField to
 * check that the field definitions agree with the literals.
 */
#include <gtest/gtest.h>

#include <array>

#include "umd/desc/cq_format.h"

// A namespace of its own: the test batches compile several files as one,
// and the instruction names must not leak into the others.
namespace cq_format_test {

using namespace Core::CQ;

// The upper 16 bits count payload words, three per field: 2 fields give 6, hence 0x0006 above the
// opcode bits 0x0018. No fields give a word of 0 instead of a header with an empty payload. 21845
// fields make 65535 words, the largest count that 16 bits hold.
TEST(CqFormat, SetDescHeaders)
{
    EXPECT_EQ(GetSetDescHeader(0), 0u);
    EXPECT_EQ(GetSetDescHeader(1), 0x00030018u);
    EXPECT_EQ(GetSetDescHeader(2), 0x00060018u);
    EXPECT_EQ(GetSetDescHeader(8), 0x00180018u);
    EXPECT_EQ(GetSetDescHeader(21845), 0xFFFF0018u);
}

TEST(CqFormat, ConstantHeadersDecodeToTheirOpcodeAndPayload)
{
    struct Case {
        const char* name;
        uint32_t header;
        uint32_t opCode;
        uint32_t extra;
        uint32_t imm;
        // Header included, so this is the extra field plus one: SetDesc(2) has 6 payload words and
        // takes 7. The Barrier is the exception. Its Imm bit is set, its extra field holds flags,
        // and it is a single word.
        uint32_t words;
    } cases[] = {
        {"Nop", Cmd::Nop::header, 0, 0, 0, 1},
        {"Barrier(2)", BarrierWord(2), 10, 2, 1, 1},
        {"Emit", CmdListHeader<Cmd::Emit>::Value::word, 11, 2, 0, 3},
        {"SetDesc(2)", GetSetDescHeader(2), 12, 6, 0, 7},
        {"SetDescIndirect", CmdListHeader<Cmd::SetDescIndirect>::Value::word, 13, 2, 0, 3},
        {"LdSt", CmdListHeader<Cmd::LdSt>::Value::word, 14, 3, 0, 4},
        {"M2M", CmdListHeader<Cmd::M2M>::Value::word, 15, 4, 0, 5},
        {"SetRenderEnable", CmdListHeader<Cmd::SetRenderEnable>::Value::word, 18, 4, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetField<Cmd::Header::OpCode1>(c.header), 0u);
        EXPECT_EQ(GetField<Cmd::Header::OpCode2>(c.header), c.opCode);
        // For the immediate Barrier the extra field is its flags.
        EXPECT_EQ(GetField<Cmd::Header::ExtraInfo>(c.header), c.extra);
        EXPECT_EQ(GetField<Cmd::Header::Imm>(c.header), c.imm);
        EXPECT_EQ(InstructionWords(c.header), c.words);
    }
}

TEST(CqFormat, BarrierKeepsFourFlagBits)
{
    EXPECT_EQ(BarrierWord(2), 0x00020814u);
    EXPECT_EQ(BarrierWord(0x12), 0x00020814u);
    EXPECT_EQ(BarrierWord(8), 0x00080814u);
}

TEST(CqFormat, EmitWordsAndChannels)
{
    // The address is split over two words: the low 32 bits in the second, bits 32 to 47 in the low
    // half of the third. The chain-end flag is bit 16 of that third word, so 0x40 with the flag
    // set reads 0x00010040.
    const std::array<uint32_t, 3> emit = EmitWords(1, 0x0000004012345600UL, true);
    EXPECT_EQ(emit, (std::array<uint32_t, 3>{0x00023016u, 0x12345600u, 0x00010040u}));
    EXPECT_EQ(EmitWords(0, 0, false)[0], 0x00021016u);
    // Channel 10 lands on sub-channel 2.
    EXPECT_EQ(GetField<Cmd::Header::SubChannelType>(EmitWords(10, 0, false)[0]), 2u);
    // Address bits 48-63 are dropped.
    const std::array<uint32_t, 3> high = EmitWords(2, 0xABCD00401234567CUL, false);
    EXPECT_EQ(high[2], 0x00000040u);
    EXPECT_EQ(GetField<Cmd::Emit::ChainEndFlag>(emit[2]), 1u);
    EXPECT_EQ(GetField<Cmd::Emit::AddrHigh>(emit[2]), 0x40u);
}

TEST(CqFormat, ModifyChainEndRewritesOnlyTheFlagByte)
{
    // The upper address bits are all ones, so a write that strayed below bit 16 would show in the
    // third word.
    std::array<unsigned, 3> emit = EmitWords(1, 0x0000FFFF12345600UL, true);
    ModifyChainEnd(emit.data(), false);
    EXPECT_EQ(emit[2], 0x0000FFFFu);
    EXPECT_EQ(emit[1], 0x12345600u);
    ModifyChainEnd(emit.data(), true);
    EXPECT_EQ(emit[2], 0x0001FFFFu);
    // Bits 17-23 are cleared with the flag.
    emit[2] = 0x00FE0040u;
    ModifyChainEnd(emit.data(), true);
    EXPECT_EQ(emit[2], 0x00010040u);
}

TEST(CqFormat, SetDescTriples)
{
    // The first word holds the width less one in its upper half and the bit position in its lower
    // half: width 40 at bit 100 gives 39 << 16 | 100 = 0x00270064. The value follows, low word
    // first.
    EXPECT_EQ(SetDescWords(100, 1, 1U), (std::array<uint32_t, 3>{0x00000064u, 0x00000001u, 0u}));
    EXPECT_EQ(SetDescWords(100, 40, 0x123456789AUL), (std::array<uint32_t, 3>{0x00270064u, 0x3456789Au, 0x12u}));
    // Width 32 or less: no high word, whatever the value's high half.
    EXPECT_EQ(SetDescWords(100, 32, 0xFFFFFFFF00000001UL)[2], 0u);
    // Storing the width less one lets a full 64-bit field be written as 63.
    EXPECT_EQ(SetDescWords(0, 64, ~0UL), (std::array<uint32_t, 3>{0x003F0000u, 0xFFFFFFFFu, 0xFFFFFFFFu}));
    EXPECT_EQ(GetField<Cmd::SetDesc::BitLength>(SetDescWords(0, 64, 0UL)[0]), 63u);
}

TEST(CqFormat, PayloadSlotsFillOnlyTheirThreeWords)
{
    std::array<unsigned, 9> block;
    block.fill(0xAAAAAAAAu);
    // The template argument is the index of the first word to fill, not a field number, so 3
    // addresses the second triple. The 0xAA pattern on both sides shows any write outside it.
    SetDescPayloadInternal<3>(block, 100, 40, 0x123456789AUL);
    EXPECT_EQ(block, (std::array<unsigned, 9>{0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu, 0x00270064u, 0x3456789Au,
                                              0x12u, 0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu}));
    // At width 16 the set upper half of the value is dropped and the third word becomes 0,
    // replacing the fill pattern.
    SetDescPayloadInternal<6>(block, 7, 16, 0xFFFFFFFF0000BEEFUL);
    EXPECT_EQ(block[6], 0x000F0007u);
    EXPECT_EQ(block[7], 0x0000BEEFu);
    EXPECT_EQ(block[8], 0u);
}

TEST(CqFormat, CopyAndIndirectInstructions)
{
    const uint64_t a = 0x0000123489ABCDE0UL;
    // The address has 48 bits, so its upper 16 share a word with 660, which goes into the high
    // half. The last word holds 2624 with the boolean at bit 16; the next check passes false and
    // leaves the bare 8.
    EXPECT_EQ(LdStWords(a, 2624, 660, true),
              (std::array<uint32_t, 4>{0x0003001Cu, 0x89ABCDE0u, 0x1234u | 660u << 16, 2624u | 1u << 16}));
    EXPECT_EQ(LdStWords(a, 8, 4, false)[3], 8u);
    const std::array<uint32_t, 3> ind = SetDescIndirectWords(19968, 4480, 32);
    // The width is again stored less one: 32 becomes 31 = 0x1F above the destination 4480 =
    // 0x1180. The source 19968 = 0x4E00 has the last word to itself.
    EXPECT_EQ(ind, (std::array<uint32_t, 3>{0x0002001Au, 0x001F1180u, 0x00004E00u}));
    EXPECT_EQ(GetField<Cmd::SetDescIndirect::DstOffset>(ind[1]), 4480u);
    // 65535 fills the upper half of the third word completely, next to the first address's high
    // part, 1. The second address follows in the last two words.
    EXPECT_EQ(M2MWords(1, 0x0000000100000010UL, 0x0000000200000020UL, 65535),
              (std::array<uint32_t, 5>{0x0004201Eu, 0x10u, 0xFFFF0001u, 0x20u, 0x2u}));
    EXPECT_EQ(SetRenderEnableWords(5, 0x0000000300000040UL, 0x1111111122222222UL),
              (std::array<uint32_t, 5>{0x00040024u, 0x40u, 0x00050003u, 0x22222222u, 0x11111111u}));
}

}  // namespace cq_format_test
