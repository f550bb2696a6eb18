// The compute stage descriptor: where each field lies, and the one word the
// compute stage packs for a program.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "umd/desc/cjd.h"

namespace {

TEST(ComputeStageDescriptorTest, FieldsLieWhereTheLayoutSays)
{
    // The expected positions are written out by hand instead of being taken from the layout, so an
    // accidental move of a field shows up. Bits 3, 18 and 19 belong to no field.
    const struct {
        const char* name;
        unsigned bit;
        unsigned width;
        // True where the stored number is one less than the value given. Only TotalSize does this:
        // its 6 bits hold 0 to 63 and so stand for 1 to 64.
        bool minusOne;
    } expected[] = {
        {"CsOn", 0, 1, false},           {"SimdMode", 1, 1, false},
        {"InputGid", 2, 1, false},       {"TotalSize", 4, 6, true},
        {"IbPartition", 10, 3, false},   {"InputSubGid", 13, 1, false},
        {"InputLocalIndex", 14, 1, false}, {"InputWorkgroupSize", 15, 1, false},
        {"InputYdimension", 16, 1, false}, {"InputZdimension", 17, 1, false},
        {"IbCount", 20, 8, false},       {"DynamicProgramControlLevel", 28, 4, false},
        {"Pc", 32, 32, false},
    };
    // An assertion, not an expectation: the loop indexes both tables by the same i and must not
    // start if their lengths differ. A field added to the layout has to be added above as well.
    ASSERT_EQ(std::size(DescLayout::Csd::kFields), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const DescLayout::FieldRow& row = DescLayout::Csd::kFields[i];
        SCOPED_TRACE(expected[i].name);
        // Converted to std::string so that the characters are compared and not the two pointers.
        EXPECT_EQ(std::string(row.name), expected[i].name);
        EXPECT_EQ(row.offset, expected[i].bit);
        EXPECT_EQ(row.width, expected[i].width);
        EXPECT_EQ(row.minusOne, expected[i].minusOne);
    }
}

// Input mask 0x3F, wide warps, 9 registers (5 units), no local storage,
// control level 3, code at a 64-byte-aligned address.
TEST(ComputeStageDescriptorTest, TheStageWordPacksEveryFieldInOneValue)
{
    using namespace DescLayout::Csd;
    const unsigned long code = 0x12345640UL;
    const unsigned long word =
        Word::Pack(GpuCsdCsOn{1}, GpuCsdSimdMode{1}, GpuCsdInputGid{1}, 5U, GpuCsdIbPartition{IB_PARTITION},
                   GpuCsdInputSubGid{1}, GpuCsdInputLocalIndex{1}, GpuCsdInputWorkgroupSize{1},
                   GpuCsdInputYdimension{1}, GpuCsdInputZdimension{1}, 0U, GpuCsdDynamicProgramControlLevel{3}, code);
    // The low half adds up as 0x7 for bits 0 to 2, 0x40 for TotalSize (5 stored as 4 at bit 4),
    // 0x1000 for IB_PARTITION at bit 10, 0x3E000 for the five input flags at bits 13 to 17, and
    // 0x30000000 for control level 3 at bit 28.
    EXPECT_EQ(word & 0xFFFFFFFFUL, 0x3003F047UL);
    EXPECT_EQ(word >> 32, code);
    EXPECT_EQ(DescLayout::Load<IbCount>(&word), 0u);
}

TEST(ComputeStageDescriptorTest, RecordSettersChangeOnlyTheirField)
{
    GpuCsd csd;
    // Starting from all ones shows that a setter clears its field before writing. On a zeroed
    // record, a setter that merely ORed its value in would pass too.
    memset(&csd, 0xFF, sizeof(csd));
    GpuCsdSetTotalSize(&csd, 2);
    GpuCsdSetIbCount(&csd, 0);
    GpuCsdSetPc(&csd, 0x1000040UL);
    uint64_t word = 0;
    memcpy(&word, csd.bytes, sizeof(word));
    // TotalSize 2 is stored as 1; every other bit of the word stays set.
    EXPECT_EQ(word, 0x01000040'F00FFC1FULL);
    // The sub-block starts at byte 8, directly after the 64-bit stage word.
    EXPECT_EQ(GpuCsdGetCsSbd(&csd), csd.bytes + 8);
}

}  // namespace

#include "umd/desc/bindless.h"

namespace {

TEST(BindlessDescriptorTest, FieldsAndBindPointBases)
{
    using namespace DescLayout::Bindless;
    // These bases are bit positions; divided by 8 they are bytes 256, 832, 992 and 1344.
    EXPECT_EQ(GRAPHICS_BASE_BIT, 2048u);
    EXPECT_EQ(COMPUTE_BASE_BIT, 6656u);
    EXPECT_EQ(RAY_TRACING_BASE_BIT, 7936u);
    EXPECT_EQ(SUBPASS_SHADING_BASE_BIT, 10752u);
    for (unsigned n = 0; n < MAX_SETS; ++n) {
        EXPECT_EQ(SetBaseBit(n), 32 * n);
    }
    // The last set's 32-bit slot ends at bit 192, which makes MAX_SETS 6 and keeps the set
    // addresses below the dynamic-offset fields that begin at 224.
    EXPECT_EQ(SetBaseBit(MAX_SETS - 1) + 32, 192u);
    const struct {
        const char* name;
        unsigned bit;
        unsigned width;
    } expected[] = {{"BindlessSet0BaseAddr", 0, 32},  {"BindlessSet1BaseAddr", 32, 32}, {"BindlessSet2BaseAddr", 64, 32},
                    {"DynOffsetTbSet1Base", 224, 4},  {"DynOffsetTbSet2Base", 228, 4},  {"DynOffsetTbSet3Base", 232, 4},
                    {"DynOffsetTbSet4Base", 236, 4},  {"DynOffsetTbSet5Base", 240, 4},  {"DynOffsetTbBaseAddr", 256, 28},
                    {"DynOffsetTbEntryCount", 284, 4}};
    ASSERT_EQ(std::size(kFields), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(std::string(kFields[i].name), expected[i].name);
        EXPECT_EQ(kFields[i].offset, expected[i].bit);
        EXPECT_EQ(kFields[i].width, expected[i].width);
    }
    // The five 4-bit bases of sets 1 to 5 are adjacent, so they merge into one 20-bit field, bits
    // 224 to 243. Set 0 has no such base.
    EXPECT_EQ(DynOffsetTbSetBases::offset, 224u);
    EXPECT_EQ(DynOffsetTbSetBases::width, 20u);
    // A layout without dynamic descriptors still counts one entry: 0.
    uint8_t block[BYTES] = {};
    // The count is stored less one, and GetBits then reads the raw bits.
    DescLayout::Store<DynOffsetTbEntryCount>(block, 1U);
    EXPECT_EQ(DescLayout::GetBits(block, 284, 4), 0u);
}

}  // namespace

namespace {

// Split positions and the dimensions word of a compute job; layouts whose
// Z count would start beyond bit 61, or end beyond bit 64, are refused.
TEST(ComputeJobShapeTest, DimensionsFollowTheCountsWithinSixtyFourBits)
{
    // Each count is stored less one, in just the bits that number needs, and the next split is
    // where it ends. For 8x8x1 and 100x10x1, 7 takes 3 bits twice (splits 3 and 6), 99 takes 7
    // bits from bit 13 (split 20) and 9 takes 4 (split 24): 0x3F + 0xC6000 + 0x900000 = 0x9C603F.
    // The job X split is 13 in each accepted case.
    const struct {
        unsigned local[3];
        unsigned groups[3];
        // The limits are met from both sides. A Y count of 2^24 + 1 needs 25 bits and moves the Z
        // split to 62, past 61. With the Z split at 60, 16 groups need 4 bits and end at 64, while
        // 32 need 5 and end at 65.
        bool fits;
        unsigned splits[5];
        unsigned long dimensions;
    } cases[] = {
        {{8, 8, 1}, {100, 10, 1}, true, {3, 6, 13, 20, 24}, 0x9C603FUL},
        {{8, 8, 1}, {4, 4, 1}, true, {3, 6, 13, 15, 17}, 0x1E03FUL},
        {{1, 1, 1}, {1U << 24, 1U << 24, 1}, true, {0, 0, 13, 37, 61}, 0x1FFFFFFFFFFFE000UL},
        {{1, 1, 1}, {1U << 24, (1U << 24) + 1, 1}, false, {}, 0},
        {{1, 1, 1}, {1U << 24, 1U << 23, 16}, true, {0, 0, 13, 37, 60}, 0xFFFFFFFFFFFFE000UL},
        {{1, 1, 1}, {1U << 24, 1U << 23, 32}, false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.groups[1]);
        Gpu::ComputeShape shape = {};
        ASSERT_EQ(Gpu::GetComputeShape(c.local, c.groups, shape), c.fits);
        // A refused shape has no expected splits or dimensions to compare.
        if (!c.fits) {
            continue;
        }
        const unsigned splits[] = {shape.workgroupYsplit, shape.workgroupZsplit, shape.jobXsplit, shape.jobYsplit,
                                   shape.jobZsplit};
        for (unsigned i = 0; i < 5; ++i) {
            EXPECT_EQ(splits[i], c.splits[i]) << "split " << i;
        }
        EXPECT_EQ(shape.jobDimensions, c.dimensions);
    }
}

}  // namespace
