#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "umd/desc/desc_setters.h"
#include "umd/desc/payload_encoder.h"
#include "desc_recorder.h"

using DescLayout::Field;
using MemEncoder = Core::PayloadEncoder<2, Core::CommandPayloads>;

namespace {

// The image after one write into 16 bytes of 0xA5, and the image a plain
// bit insert of the same field gives.
struct Outcome {
    std::array<uint8_t, 16> got;
    std::array<uint8_t, 16> insert;
};

template <typename V>
Outcome WriteOne(unsigned startBit, unsigned bitPos, unsigned width, V value)
{
    Outcome o;
    o.got.fill(0xA5);
    o.insert.fill(0xA5);
    MemEncoder e(nullptr, o.got.data(), o.got.size(), startBit);
    e.SetDesc(bitPos, width, value);
    DescLayout::PutBits(o.insert.data(), bitPos - startBit, width, value);
    return o;
}

}  // namespace

TEST(DirectWriteUnit, FieldsCrossingTheirUnitAreWidenedNotCut)
{
    struct Case {
        const char* name;
        Outcome o;
    } cases[] = {
        {"5 bits at 6 in a byte", WriteOne<uint8_t>(0, 6, 5, 0x15)},
        {"8 bits at 12 in 16 bits", WriteOne<uint16_t>(0, 12, 8, 0x3C)},
        {"8 bits at 28 in 32 bits", WriteOne<unsigned>(0, 28, 8, 0x81u)},
        {"16 bits at 88 in 16 bits", WriteOne<uint16_t>(0, 88, 16, 0xBEEF)},
        {"start bit moves a byte field across", WriteOne<uint8_t>(4, 10, 3, 0x5)},
        {"aligned fields are unchanged", WriteOne<uint8_t>(0, 9, 3, 0x2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.o.got, c.o.insert);
    }
}

TEST(DirectWriteUnit, AFieldAcrossA64BitWordIsRefused)
{
    const uint64_t before = DescLayout::FieldOverflowCount();
    std::array<uint8_t, 16> untouched;
    untouched.fill(0xA5);
    EXPECT_EQ((WriteOne<unsigned long>(0, 60, 8, 0x00UL).got), untouched);
    EXPECT_EQ((WriteOne<uint8_t>(0, 62, 4, 0).got), untouched);
    // A replayed 64-bit instruction that the image's start bit puts across
    // two words.
    std::array<uint8_t, 24> image;
    image.fill(0xA5);
    MemEncoder e(nullptr, image.data(), image.size(), 32);
    const auto fields = Inst(64, 64, 0UL);
    std::vector<uint32_t> words{Core::CQ::GetSetDescHeader(1)};
    words.insert(words.end(), fields.begin(), fields.end());
    Core::CQ::InstEncoder::Encode(e, nullptr, words.data(), words.size());
    for (uint8_t b : image) {
        EXPECT_EQ(b, 0xA5u);
    }
#ifndef NDEBUG
    EXPECT_EQ(DescLayout::FieldOverflowCount(), before + 3);
#else
    (void)before;
#endif
}

TEST(DirectWriteUnit, TheFieldRoutineNeverCutsAtAnUnalignedStart)
{
    // A 16-bit-unit field (bits 4-11) of a descriptor at base 64, written
    // through an encoder whose image starts at bit 40: the field lands at
    // image bits 28-35, across the 16- and 32-bit units.
    using F = Field<4, 8>;
    std::array<uint8_t, 16> image;
    image.fill(0xA5);
    MemEncoder e(nullptr, image.data(), image.size(), 40);
    EncUtil::SetDesc<F, MemEncoder, unsigned>(e, 0x3Cu, 64);
    std::array<uint8_t, 16> insert;
    insert.fill(0xA5);
    DescLayout::PutBits(insert.data(), 28, 8, 0x3C);
    EXPECT_EQ(image, insert);
}
