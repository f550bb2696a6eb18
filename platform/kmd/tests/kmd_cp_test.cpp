#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "platform/kmd/kmd_cp.h"
#include "umd/desc/cq_format.h"

using namespace Core::CQ;

namespace {

// GPU memory for the command processor: a host block whose CPU addresses
// stand for GPU addresses, as with same-VA memory.
struct Memory {
    std::vector<uint8_t> block = std::vector<uint8_t>(1 << 16, 0);
    uint64_t Base() const { return reinterpret_cast<uint64_t>(block.data()); }
    Kmd::CpMemory View()
    {
        return {this, [](void* user, uint64_t address, uint64_t size) -> uint8_t* {
                    Memory* m = static_cast<Memory*>(user);
                    const uint64_t base = m->Base();
                    if (address < base || address - base > m->block.size() || size > m->block.size() - (address - base)) {
                        return nullptr;
                    }
                    return m->block.data() + (address - base);
                }};
    }
};

struct Stream {
    std::vector<uint32_t> words;
    template <typename A>
    Stream& Add(const A& a)
    {
        words.insert(words.end(), a.begin(), a.end());
        return *this;
    }
    Stream& Word(uint32_t w)
    {
        words.push_back(w);
        return *this;
    }
};

class CpTest : public ::testing::Test {
protected:
    // Places the stream at `offset` of the memory and runs it.
    bool Run(const Stream& s, uint64_t offset = 0x8000)
    {
        memcpy(mem.block.data() + offset, s.words.data(), s.words.size() * 4);
        return cp.Run(mem.Base() + offset, static_cast<uint32_t>(s.words.size()), view);
    }
    uint64_t TcmWord(uint32_t i) const
    {
        uint64_t w;
        memcpy(&w, cp.Tcm() + 8 * i, 8);
        return w;
    }
    Memory mem;
    Kmd::CpMemory view = mem.View();
    Kmd::CommandProcessor cp;
};

}  // namespace

TEST_F(CpTest, ExecutesEveryInstructionInOrder)
{
    for (int i = 0; i < 64; ++i) {
        mem.block[0x100 + i] = static_cast<uint8_t>(i);
    }
    Stream s;
    s.Word(0)
        .Word(GetSetDescHeader(2))
        .Add(SetDescWords(72, 40, 0x123456789AUL))
        .Add(SetDescWords(128, 64, 0x0102030405060708UL))
        .Add(SetDescIndirectWords(128 + 8, 256 + 4, 16))   // bits 136..151 -> 260..275
        .Add(LdStWords(mem.Base() + 0x100, 64, 16, true))  // memory 0x100.. -> TCM byte 64
        .Word(BarrierWord(BARRIER_AFTER_LOAD))
        .Add(LdStWords(mem.Base() + 0x200, 16, 8, false))  // TCM byte 16.. -> memory 0x200
        .Add(M2MWords(1, mem.Base() + 0x300, mem.Base() + 0x100, 8))
        .Add(SetRenderEnableWords(4, mem.Base() + 0x400, 0))
        .Add(EmitWords(1, 0x0000004012345600UL, true))
        .Add(EmitWords(2, 0x2000, false))
        .Add(EmitWords(10, 0x3000, true));
    ASSERT_TRUE(Run(s)) << cp.Fault();
    EXPECT_EQ(TcmWord(1), 0x123456789AUL << 8);
    EXPECT_EQ(TcmWord(2), 0x0102030405060708UL);
    EXPECT_EQ(TcmWord(4), 0x0607UL << 4);
    EXPECT_EQ(cp.Tcm()[64], 0u);
    EXPECT_EQ(cp.Tcm()[79], 15u);
    uint64_t stored = 0;
    memcpy(&stored, mem.block.data() + 0x200, 8);
    EXPECT_EQ(stored, 0x0102030405060708UL);
    EXPECT_EQ(memcmp(mem.block.data() + 0x300, mem.block.data() + 0x100, 8), 0);
    EXPECT_EQ(cp.LastBarrierFlags(), 1u);
    EXPECT_EQ(cp.RenderFlagMode(), 4u);
    EXPECT_FALSE(cp.RenderEnabled(view));   // the condition word is 0
    mem.block[0x400] = 1;
    EXPECT_TRUE(cp.RenderEnabled(view));
    ASSERT_EQ(cp.Emits(1).size(), 1u);
    EXPECT_EQ(cp.Emits(1)[0].address, 0x0000004012345600UL);
    EXPECT_TRUE(cp.Emits(1)[0].chainEnd);
    ASSERT_EQ(cp.Emits(2).size(), 2u);   // channel 10 lands on 2
    EXPECT_FALSE(cp.Emits(2)[0].chainEnd);
    EXPECT_EQ(cp.Emits(2)[1].address, 0x3000u);
}

TEST_F(CpTest, MalformedInstructionsFaultTheQueue)
{
    const uint64_t outside = 0x10;   // no memory there
    struct Case {
        const char* name;
        Stream stream;
        Kmd::CpFault fault;
        uint32_t word;
    } cases[] = {
        {"unknown opcode", Stream().Word(0).Word(0x00000022), Kmd::CP_FAULT_UNKNOWN_OPCODE, 1},
        {"opcode1 set", Stream().Word(GetSetDescHeader(1) | 1).Add(SetDescWords(0, 8, 1U)), Kmd::CP_FAULT_UNKNOWN_OPCODE, 0},
        {"cut SetDesc", Stream().Word(GetSetDescHeader(2)).Add(SetDescWords(0, 8, 1U)), Kmd::CP_FAULT_TRUNCATED, 0},
        {"SetDesc count not triples", Stream().Word(0x00040018).Add(SetDescWords(0, 8, 1U)).Word(0), Kmd::CP_FAULT_BAD_FORM, 0},
        {"field across 64 bits", Stream().Word(GetSetDescHeader(1)).Add(SetDescWords(60, 8, 1U)), Kmd::CP_FAULT_BAD_BITS, 0},
        {"indirect across 64 bits", Stream().Add(SetDescIndirectWords(0, 120, 16)), Kmd::CP_FAULT_BAD_BITS, 0},
        {"load past the TCM", Stream().Add(LdStWords(0, Kmd::CP_TCM_BYTES - 4, 8, true)), Kmd::CP_FAULT_BAD_TCM_RANGE, 0},
        {"load from unmapped memory", Stream().Add(LdStWords(outside, 0, 8, true)), Kmd::CP_FAULT_BAD_ADDRESS, 0},
        {"store to unmapped memory", Stream().Add(LdStWords(outside, 0, 8, false)), Kmd::CP_FAULT_BAD_ADDRESS, 0},
        {"copy from unmapped memory", Stream().Add(M2MWords(0, 0x1000, outside, 8)), Kmd::CP_FAULT_BAD_ADDRESS, 0},
        {"condition in unmapped memory", Stream().Add(SetRenderEnableWords(5, outside, 0)), Kmd::CP_FAULT_BAD_ADDRESS, 0},
        {"emit with one payload word", Stream().Word(0x00011016).Word(0), Kmd::CP_FAULT_BAD_FORM, 0},
        {"barrier without Imm", Stream().Word(0x00010014).Word(0), Kmd::CP_FAULT_BAD_FORM, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        cp.Reset();
        // A copy source inside memory where a case needs one.
        for (uint32_t& w : c.stream.words) {
            if (&w == &c.stream.words[0] || w != 0x1000) {
                continue;
            }
            w = static_cast<uint32_t>(mem.Base() + 0x1000);
        }
        EXPECT_FALSE(Run(c.stream));
        EXPECT_EQ(cp.Fault(), c.fault);
        EXPECT_EQ(cp.FaultWord(), c.word);
        // A faulted front end runs nothing more until reset.
        EXPECT_FALSE(Run(Stream().Word(GetSetDescHeader(1)).Add(SetDescWords(0, 8, 0xFFU))));
        EXPECT_EQ(cp.Tcm()[0], 0u);
    }
    cp.Reset();
    EXPECT_FALSE(cp.Run(outside, 4, view));
    EXPECT_EQ(cp.Fault(), Kmd::CP_FAULT_BAD_LIST);
}
