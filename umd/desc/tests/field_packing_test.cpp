#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "umd/desc/enc_util.h"
#include "umd/desc/internal_uniform.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/resource_desc.h"
#include "test_support.h"

using DescLayout::Conv;
using DescLayout::Field;

namespace {

using F144 = Field<144, 16>;
using F377 = Field<377, 4, 7>;
using Low32 = Field<0, 32>;
using High32 = Field<32, 32>;
using G64 = Core::MergeDesc<Low32, High32>;
using Reserved56 = Field<8, 8, 56>;   // 48 reserved bits behind it up to its word's end
using MinusOne4 = Field<0, 4, 8, unsigned, Conv::MinusOne>;
using Plain4 = Field<4, 4>;

template <typename L, int Target = 1, typename T>
std::vector<Write> Writes(T value, unsigned base)
{
    RecordingEncoder<Target> e;
    EncUtil::SetDesc<L>(e, value, base);
    return e.writes;
}

}  // namespace

TEST(FieldPacking, BaseBitCases)
{
    // {bit, width, value, carrier bits} of each encoder write, for an
    // instruction encoder.
    EXPECT_EQ(Writes<F144>(0xBEEFu, 0), (std::vector<Write>{{144, 16, 0xBEEF, 32}}));
    EXPECT_EQ(Writes<F144>(0xBEEFu, 32), (std::vector<Write>{{176, 16, 0xBEEF, 32}}));
    // The write width clears the reserved bits 381-383 behind the field.
    EXPECT_EQ(Writes<F377>(5u, 0), (std::vector<Write>{{377, 7, 5, 32}}));
    EXPECT_EQ(Writes<F377>(5u, 32), (std::vector<Write>{{409, 7, 5, 32}}));
    // A 64-bit group: one write at an aligned base, split at base 32.
    EXPECT_EQ(Writes<G64>(0x1122334455667788UL, 0), (std::vector<Write>{{0, 64, 0x1122334455667788UL, 64}}));
    EXPECT_EQ(Writes<G64>(0x1122334455667788UL, 32),
              (std::vector<Write>{{32, 32, 0x55667788, 64}, {64, 32, 0x11223344, 64}}));
    // A 64-bit value starting in the upper half of its word is always split.
    using GsDataRecord = Core::InternalUniform::GsDataRecord;
    EXPECT_EQ(Writes<GsDataRecord>(0xAAAABBBBCCCCDDDDUL, 15360),
              (std::vector<Write>{{18848, 32, 0xCCCCDDDD, 64}, {18880, 32, 0xAAAABBBB, 64}}));
    // Moved by 32 bits, a field's reserved bits would reach into the next
    // 64-bit word; the clearing stops at the word's end instead.
    EXPECT_EQ(Writes<Reserved56>(0x12u, 0), (std::vector<Write>{{8, 56, 0x12, 64}}));
    EXPECT_EQ(Writes<Reserved56>(0x12u, 32), (std::vector<Write>{{40, 24, 0x12, 64}}));
}

TEST(FieldPacking, DirectWritesUseTheSmallestAlignedUnit)
{
    struct Case {
        const char* name;
        std::vector<Write> writes;
        unsigned carrier;
    } cases[] = {
        {"7 bits at 129", Writes<Field<129, 7>, 2>(3u, 0), 8},
        {"16 bits at 144", Writes<F144, 2>(3u, 0), 16},
        {"6 bits at 378", Writes<Field<378, 6>, 2>(3u, 0), 8},
        {"13 bits at 365", Writes<Field<365, 13>, 2>(3u, 0), 32},
        {"5 bits at 320", Writes<Field<320, 5>, 2>(3u, 0), 8},
        {"32 bits at 384", Writes<Field<384, 32>, 2>(3u, 0), 32},
        {"32 bits at byte 458", Writes<Core::InternalUniform::GsValue458, 2>(1u, 15360), 64},
        {"48 bits at 896", Writes<Field<896, 48, 64>, 2>(3u, 0), 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.writes.size(), 1u);
        EXPECT_EQ(c.writes[0].carrierBits, c.carrier);
    }
}

TEST(FieldPacking, CarrierTruncatesTooWideValues)
{
    // A direct writer carries a 16-bit field in 16 bits: higher bits are cut
    // before the write.
    EXPECT_EQ((Writes<F144, 2>(0x12345u, 0)[0].value), 0x2345u);
}

TEST(FieldPacking, GroupsPackMembersInPlace)
{
    using Pair = Core::MergeDesc<Core::Private::FieldInfo<float&, 48>, Core::Private::FieldInfo<float&, 52>>;
    static_assert(Pair::valueBits == 64 && Pair::offset == 384 && Pair::width == 64);
    EXPECT_EQ(Pair::Pack(1.0f, 1024.0f), 0x448000003F800000UL);

    using Two = Core::MergeDesc<Field<0, 4>, Plain4>;
    static_assert(Two::valueBits == 32);
    // A too-wide first member does not reach the second.
    EXPECT_EQ(Two::Pack(0x1Fu, 0x3u), 0x3Fu);
    EXPECT_EQ(Two::Pack(0x1Fu, 0x0u), 0x0Fu);
    // A member whose top bit is the group's top bit is not masked: its
    // excess falls off the group value.
    using Top = Core::MergeDesc<Field<64, 28>, Field<92, 4>>;
    EXPECT_EQ(Top::Pack(0xFFFFFFFu, 0x1Fu), 0xFFFFFFFFu);
    // A group of one group takes the packed value unchanged.
    EXPECT_EQ(Core::MergeDesc<Two>::Pack(0xFFFFu), 0xFFFFu);
}

TEST(FieldPacking, MinusOneFields)
{
    EXPECT_EQ(Writes<MinusOne4>(1u, 0), (std::vector<Write>{{0, 8, 0, 32}}));
    // 0 becomes all ones: across the write width as a single field ...
    EXPECT_EQ((Writes<MinusOne4, 2>(0u, 0)), (std::vector<Write>{{0, 8, 0xFF, 8}}));
    // ... across the member's width inside a group.
    EXPECT_EQ((Core::MergeDesc<MinusOne4, Plain4>::Pack(0u, 0u)), 0xFu);
    EXPECT_EQ((Core::MergeDesc<MinusOne4, Plain4>::Pack(16u, 1u)), 0x1Fu);
}

TEST(FieldPacking, BoundaryTest)
{
    EXPECT_TRUE(EncUtil::CheckBoundaryNonConst(60, 4));
    EXPECT_FALSE(EncUtil::CheckBoundaryNonConst(61, 4));
    EXPECT_TRUE(EncUtil::CheckBoundaryNonConst(128, 64));
    EXPECT_EQ(EncUtil::ToBits(1920), 15360u);
}

#ifndef NDEBUG
TEST(FieldPacking, DebugBuildsCountValuesThatDoNotFit)
{
    const uint64_t before = DescLayout::FieldOverflowCount();
    Writes<F144>(0xFFFFu, 0);
    Writes<MinusOne4>(16u, 0);
    EXPECT_EQ(DescLayout::FieldOverflowCount(), before);
    Writes<F144>(0x10000u, 0);
    Writes<MinusOne4>(0u, 0);
    Writes<MinusOne4>(17u, 0);
    (Core::MergeDesc<Field<0, 4>, Plain4>::Pack(0x10u, 0u));
    EXPECT_EQ(DescLayout::FieldOverflowCount(), before + 4);
}
#endif

TEST(FieldPacking, OffsetsOfEmbeddedDescriptors)
{
    EXPECT_EQ(EncUtil::GetOffset<DescLayout::Sub<0>>(320), 320u);
    EXPECT_EQ(EncUtil::GetOffset<DescLayout::Sub<256>>(64), 320u);
    EXPECT_EQ((EncUtil::GetOffset<DescLayout::SubArray<512, 64>>(3, 32)), 32u + 512u + 192u);
}

TEST(FieldPacking, PrepackedValuesAreCountedAndWrittenAtTheirBase)
{
    using Group = Core::MergeDesc<Field<0, 16>, Field<16, 16>>;
    RecordingEncoder<1> e;
    EncUtil::SetPrepacked(e, Core::GetDesc<0, Group>(Group::Pack(1u, 2u)), Core::GetDesc<128, Group>(0xABCD1234u));
    EXPECT_EQ(e.headerCounts, (std::vector<unsigned>{2}));
    EXPECT_EQ(e.writes, (std::vector<Write>{{0, 32, 0x00020001, 32}, {128, 32, 0xABCD1234, 32}}));
}

TEST(FieldPacking, InMemoryAccessorsTouchOnlyTheField)
{
    uint8_t record[16];
    std::memset(record, 0xA5, sizeof(record));
    DescLayout::Store<Field<13, 11>>(record, 0x7FFu);
    EXPECT_EQ((DescLayout::Load<Field<13, 11>>(record)), 0x7FFu);
    EXPECT_EQ(record[1], 0xE5u);   // bits 8-12 kept, 13-15 set
    EXPECT_EQ(record[2], 0xFFu);
    EXPECT_EQ(record[3], 0xA5u);
    // Masked to the width.
    DescLayout::Store<Field<13, 11>>(record, 0x1000u);
    EXPECT_EQ((DescLayout::Load<Field<13, 11>>(record)), 0u);
    // Across a 64-bit word.
    DescLayout::Store<Field<60, 8>>(record, 0x5Au);
    EXPECT_EQ((DescLayout::Load<Field<60, 8>>(record)), 0x5Au);
    uint64_t v = 0;
    EXPECT_TRUE((DescLayout::LoadChecked<Field<120, 8>>(record, 16, v)));
    EXPECT_FALSE((DescLayout::LoadChecked<Field<121, 8>>(record, 16, v)));
}

// Every bit of a record after a store, against a bit-by-bit reference: the
// field's bits take the value, every other bit keeps its old one, and a
// field ending at the record's last byte reads and writes nothing beyond
// it (the record is allocated to size, so AddressSanitizer would see it).
TEST(FieldPacking, StoredBitsMatchABitByBitReference)
{
    struct Case {
        unsigned bit;
        unsigned width;
        uint64_t value;
    };
    const Case cases[] = {
        {0, 1, 1},   {7, 1, 1},    {5, 3, 0x5},   {13, 11, 0x7FF}, {3, 29, 0x1ABCDEF1},
        {0, 32, 0xDEADBEEF},       {0, 64, 0x0123456789ABCDEFull}, {8, 64, 0xFEDCBA9876543210ull},
        {1, 63, 0x7123456789ABCDEFull}, {7, 57, 0x1FFFFFFFFFFFFFFull}, {6, 60, 0xAAAAAAAAAAAAAAAull},
        {60, 8, 0x5A},
    };
    for (const Case& c : cases) {
        for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0xA5}}) {
            SCOPED_TRACE(::testing::Message() << "bit " << c.bit << " width " << c.width << " fill " << int(fill));
            const size_t bytes = (c.bit + c.width + 7) / 8;
            std::vector<uint8_t> record(bytes, fill);
            std::vector<uint8_t> expected(bytes, fill);
            for (unsigned i = 0; i < c.width; ++i) {
                const unsigned at = c.bit + i;
                const bool one = ((c.value >> i) & 1) != 0;
                expected[at / 8] = static_cast<uint8_t>(one ? expected[at / 8] | (1u << (at % 8))
                                                            : expected[at / 8] & ~(1u << (at % 8)));
            }
            DescLayout::PutBits(record.data(), c.bit, c.width, c.value);
            EXPECT_EQ(record, expected);
            EXPECT_EQ(DescLayout::GetBits(record.data(), c.bit, c.width), c.value & DescLayout::LowMaskOf(c.width));
        }
    }
}

// A value too wide for one field goes into its pieces lowest first, each
// piece keeping its own bits and every other bit of the record its old one.
TEST(FieldPacking, SpreadValuesFillTheirPiecesInOrder)
{
    // The VRLC header address: bits 8-23 at bit 48, bits 24-47 at bit 232.
    GpuTsharp tsharp;
    std::memset(tsharp.bytes, 0xA5, sizeof(tsharp.bytes));
    GpuTsharpSetHeaderAddress(&tsharp, 0x0000ABCDEF123456ULL);
    GpuTsharp expected;
    std::memset(expected.bytes, 0xA5, sizeof(expected.bytes));
    const uint8_t low[2] = {0x34, 0x12};
    const uint8_t high[3] = {0xEF, 0xCD, 0xAB};
    std::memcpy(&expected.bytes[6], low, sizeof(low));
    std::memcpy(&expected.bytes[29], high, sizeof(high));
    EXPECT_EQ(0, std::memcmp(tsharp.bytes, expected.bytes, sizeof(tsharp.bytes)));
    EXPECT_EQ(GpuTsharpGetHeaderAddress(&tsharp), 0x0000ABCDEF123400ULL) << "the low 8 bits are not kept";
    EXPECT_EQ(GpuTsharpGetHeaderAddressLow(&tsharp), 0x1234u);
    EXPECT_EQ(GpuTsharpGetHeaderAddressHigh(&tsharp), 0xABCDEFu);

    // A texel buffer's count, minus one, over the 14-, 14- and 11-bit size
    // fields (each of them a minus-one field in its own right).
    struct Case {
        uint64_t texels;
        uint64_t width, height, depth;  // as the fields read back
    };
    const Case cases[] = {
        {1, 1, 1, 1},
        {16384, 16384, 1, 1},
        {20000, 3616, 2, 1},
        {(1ULL << 28) + 1, 1, 1, 2},
        {1ULL << 39, 16384, 16384, 2048},
        {0, 16384, 16384, 2048},  // no texel: every stored bit set
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texels);
        GpuTsharp t{};
        GpuTsharpSetTexelCount(&t, c.texels);
        EXPECT_EQ(GpuTsharpGetWidth(&t), c.width);
        EXPECT_EQ(GpuTsharpGetHeight(&t), c.height);
        EXPECT_EQ(GpuTsharpGetDepth(&t), c.depth);
        if (c.texels != 0 && c.texels <= (1ULL << 39)) {
            EXPECT_EQ(GpuTsharpGetTexelCount(&t), c.texels);
        }
    }
}
