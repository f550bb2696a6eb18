// The tessellation descriptors: field tables, the minus-one and wide-slot
// fields, and the control-stage descriptor's writes at its unaligned base.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/cq_format.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/stage_desc.h"

namespace {

using DirectEncoder = Core::PayloadEncoder<2, Core::CommandPayloads>;

TEST(TessStageDesc, FieldsAscendInsideTheirDescriptorsAndNoWriteCrossesAWord)
{
    struct Table {
        const char* name;
        const DescLayout::FieldRow* begin;
        const DescLayout::FieldRow* end;
        unsigned bits;
        // First bit of the descriptor in state numbering, given as a literal so that the checks
        // below notice a descriptor that moved. 22240 % 64 is 32, while 22336 and 22528 are
        // multiples of 64.
        unsigned stateBit;
    };
    const Table tables[] = {
        {"Tcsd", std::begin(DescLayout::Tcsd::kFields), std::end(DescLayout::Tcsd::kFields), DescLayout::Tcsd::BITS,
         22240},
        {"Tesd", std::begin(DescLayout::Tesd::kFields), std::end(DescLayout::Tesd::kFields), DescLayout::Tesd::BITS,
         22336},
        {"Tess", std::begin(DescLayout::Tess::kFields), std::end(DescLayout::Tess::kFields), DescLayout::Tess::BITS,
         22528},
    };
    EXPECT_EQ(DescLayout::Tcsd::STATE_BASE_BIT, 22240u);
    EXPECT_EQ(DescLayout::Tesd::STATE_BASE_BIT, 22336u);
    EXPECT_EQ(DescLayout::Tess::STATE_BASE_BIT, 22528u);
    for (const Table& t : tables) {
        const DescLayout::FieldRow* previous = nullptr;
        for (const DescLayout::FieldRow* row = t.begin; row != t.end; ++row) {
            SCOPED_TRACE(std::string(t.name) + "::" + row->name);
            EXPECT_LE(row->offset + row->writeWidth, t.bits);
            // At the descriptor's state bit no field crosses a 64-bit word,
            // so every write is one of its slot.
            EXPECT_LE((t.stateBit + row->offset) % 64 + row->writeWidth, 64u);
            // Stricter than the 64-bit rule: the three bases are multiples of 32, so a field that
            // stays inside a 32-bit word here does so at its state bit too.
            EXPECT_LE(row->offset % 32 + row->writeWidth, 32u) << "a field crosses a 32-bit word";
            if (previous != nullptr) {
                // Comparing the end of one slot with the start of the next covers both the
                // ascending order and the absence of overlap; gaps are allowed.
                EXPECT_LE(previous->offset + previous->writeWidth, row->offset) << previous->name;
            }
            previous = &row[0];
        }
    }
}

// Each case writes one field into an all-ones Pso image and reads its slot
// back: the stored value, with the bits on both sides untouched.
TEST(TessStageDesc, StoredValuesOfMinusOneAndWideSlotFields)
{
    struct Case {
        const char* name;
        // A plain function pointer accepts only lambdas without captures, so each case names its
        // descriptor's state base itself and gets the value as an argument.
        void (*write)(DirectEncoder&, unsigned);
        unsigned value;
        unsigned stateBit;   // of the slot
        // Width of the slot read back, which can exceed what the value needs. NumIcps has 7 bits,
        // so reading 31 also shows that its top two bits went from 1 to 0.
        unsigned slot;
        uint64_t stored;
    };
    const unsigned tcsd = DescLayout::Tcsd::STATE_BASE_BIT;
    const unsigned tesd = DescLayout::Tesd::STATE_BASE_BIT;
    const unsigned tess = DescLayout::Tess::STATE_BASE_BIT;
    // The three PatchNum rows agree with 32 / output vertices, rounded down: 32 / 3 gives 10. The
    // setter then stores one less, so 10 is held as 9 and 32 as 31. Fields without the minus one,
    // such as CullDistanceCount, hold the value itself.
    const Case cases[] = {
        {"PatchNum 32 (one output vertex)",
         [](DirectEncoder& e, unsigned v) { GpuTessSetPatchNumEncode(e, v, DescLayout::Tess::STATE_BASE_BIT); }, 32,
         tess + 7, 9, 31},
        {"PatchNum 10 (three output vertices)",
         [](DirectEncoder& e, unsigned v) { GpuTessSetPatchNumEncode(e, v, DescLayout::Tess::STATE_BASE_BIT); }, 10,
         tess + 7, 9, 9},
        {"PatchNum 1 (32 output vertices)",
         [](DirectEncoder& e, unsigned v) { GpuTessSetPatchNumEncode(e, v, DescLayout::Tess::STATE_BASE_BIT); }, 1,
         tess + 7, 9, 0},
        {"NumIcps 1",
         [](DirectEncoder& e, unsigned v) { GpuTcsdSetNumIcpsEncode(e, v, DescLayout::Tcsd::STATE_BASE_BIT); }, 1,
         tcsd + 25, 7, 0},
        {"NumIcps 32: bits 30-31 cleared",
         [](DirectEncoder& e, unsigned v) { GpuTcsdSetNumIcpsEncode(e, v, DescLayout::Tcsd::STATE_BASE_BIT); }, 32,
         tcsd + 25, 7, 31},
        {"OcpSize 1",
         [](DirectEncoder& e, unsigned v) { GpuTcsdSetOcpSizeEncode(e, v, DescLayout::Tcsd::STATE_BASE_BIT); }, 1,
         tcsd + 8, 5, 0},
        {"OcpSize 2",
         [](DirectEncoder& e, unsigned v) { GpuTcsdSetOcpSizeEncode(e, v, DescLayout::Tcsd::STATE_BASE_BIT); }, 2,
         tcsd + 8, 5, 1},
        {"NumOcps 32",
         [](DirectEncoder& e, unsigned v) { GpuTcsdSetNumOcpsEncode(e, v, DescLayout::Tcsd::STATE_BASE_BIT); }, 32,
         tcsd + 13, 5, 31},
        {"Tcsd Pc ends on the last bit of a word",
         [](DirectEncoder& e, unsigned v) { GpuTcsdSetPcEncode(e, v, DescLayout::Tcsd::STATE_BASE_BIT); },
         0x89ABCDEFu, tcsd + 64, 32, 0x89ABCDEFu},
        {"OutputSize 2",
         [](DirectEncoder& e, unsigned v) { GpuTesdSetOutputSizeEncode(e, v, DescLayout::Tesd::STATE_BASE_BIT); }, 2,
         tesd + 11, 5, 1},
        {"CullDistanceCount 15 stored as is",
         [](DirectEncoder& e, unsigned v) { GpuTesdSetCullDistanceCountEncode(e, v,
            DescLayout::Tesd::STATE_BASE_BIT); },
         15, tesd + 18, 4, 15},
        {"OutputPointSize 1 stored as 01",
         [](DirectEncoder& e, unsigned v) {
             GpuTesdSetOutputPointSizeEncode(e, GpuTesdOutputPointSize{v}, DescLayout::Tesd::STATE_BASE_BIT);
         },
         1, tesd + 22, 2, 1},
        {"Spacing 2",
         [](DirectEncoder& e, unsigned v) { GpuTessSetSpacingEncode(e, GpuTessSpacing{v},
            DescLayout::Tess::STATE_BASE_BIT); },
         2, tess + 5, 2, 2},
        {"PatchTopology 2",
         [](DirectEncoder& e, unsigned v) {
             GpuTessSetPatchTopologyEncode(e, GpuTessPatchTopology{v}, DescLayout::Tess::STATE_BASE_BIT);
         },
         2, tess + 1, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image(sizeof(GpuPso::bytes), 0xFF);
        // The last argument is the state bit at which the image begins, so setters can be given
        // state positions and still land inside this buffer.
        DirectEncoder e(nullptr, image.data(), image.size(), DescLayout::Pso::STATE_BASE_BIT);
        // The counter runs on across cases, so it is compared with its value just before the
        // write. NumOcps 32 must not count as a misfit, since the 31 that is stored fits its five
        // bits.
        const uint64_t overflows = DescLayout::FieldOverflowCount();
        c.write(e, c.value);
        EXPECT_EQ(DescLayout::FieldOverflowCount(), overflows);
        const unsigned bit = c.stateBit - DescLayout::Pso::STATE_BASE_BIT;
        EXPECT_EQ(DescLayout::GetBits(image.data(), bit, c.slot), c.stored);
        EXPECT_EQ(DescLayout::GetBits(image.data(), bit + c.slot, 1), 1u) << "the bit after is not the field's";
        // bit - 1 cannot wrap below zero, because the slots in the table start at least one bit
        // past their descriptor's base. After Tcsd Pc, the bit checked above is the first one of
        // Tesd: 22304 + 32 = 22336.
        EXPECT_EQ(DescLayout::GetBits(image.data(), bit - 1, 1), 1u) << "the bit before is not the field's";
    }
}

// The control-stage descriptor lies 32 bits past a 64-bit word: each of its
// fields is still one SetDesc of the slot's width at its own state bit.
TEST(TessStageDesc, ControlStageFieldsAreSingleWritesAtTheUnalignedBase)
{
    // Each object is built from the one before it, so this order matters. Given payloads instead
    // of a memory buffer, the encoder emits command words, which end up in words.
    Core::HostMemAllocator host;
    Utils::Vector<unsigned int> words(host);
    Core::CommandPayloads payloads(words);
    Core::PayloadEncoder<1, Core::CommandPayloads> e(&payloads);
    const unsigned base = DescLayout::Tcsd::STATE_BASE_BIT;
    e.BeginSetDesc(0);
    GpuTcsdSetNumIcpsEncode(e, 32u, base);
    GpuTcsdSetIbCountEncode(e, 7u, base);
    GpuTcsdSetDynamicProgramControlLevelEncode(e, GpuTcsdDynamicProgramControlLevel{9}, base);
    GpuTcsdSetPcEncode(e, 0xCAFE0040u, base);
    e.EndSetDesc();
    // One leading word, then three for each of the four writes. Fatal because the loop below
    // indexes up to words[12].
    ASSERT_EQ(words.Size(), 1u + 4 * 3);
    // Positions are 22240 plus the field offsets 25, 52, 60 and 64. The last three touch one
    // another (22292 + 8 = 22300, 22300 + 4 = 22304) and share a 64-bit word, yet each must remain
    // a separate write. NumIcps 32 appears as 31, the others as passed.
    const std::array<std::array<uint32_t, 3>, 4> wanted = {
        Core::CQ::SetDescWords(22265, 7, 31U), Core::CQ::SetDescWords(22292, 8, 7U),
        Core::CQ::SetDescWords(22300, 4, 9U), Core::CQ::SetDescWords(22304, 32, 0xCAFE0040U)};
    for (size_t i = 0; i < wanted.size(); ++i) {
        SCOPED_TRACE(i);
        for (size_t w = 0; w < 3; ++w) {
            EXPECT_EQ(words[1 + i * 3 + w], wanted[i][w]);
        }
    }
}

}  // namespace
