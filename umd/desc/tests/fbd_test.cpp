/*
 * Holds the Fbd's two sets of setters to one bit layout: the Encode functions, which write through
 * an encoder at a base bit, and the plain ones, which change a GpuFbd record in place. Two tables
 * write all ones field by field and compare the entire memory with a picture made by PutBits, so a
 * bit too many or too few fails. Later tests cover values that are stored differently from how
 * they are passed, fields that cross byte borders, the word that links one Fbd to the next, and
 * the lookup of value codes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include "umd/desc/fbd.h"
#include "umd/desc/payload_encoder.h"
#include "test_support.h"

using FbdEncoder = Core::PayloadEncoder<2, Core::CommandPayloads>;

namespace {

// Position of the Fbd in the command area, in bits. FbdArea::Fbd() looks at byte 128, and the
// getters agree with the encoder only while both name the same place.
constexpr unsigned FBD = DescLayout::Fbd::AREA_BASE_BIT;

// A zero-filled render command area with one render target.
struct FbdArea {
    // The Fbd fills the middle 128 bytes, with as much room before and after it, so a write that
    // misses it still lands in compared memory.
    alignas(128) std::array<uint8_t, 384> bytes{};
    // The encoder holds the address of bytes in this very object; a copied FbdArea would go on
    // writing into the original.
    AreaEncoder enc{nullptr, bytes.data(), bytes.size(), 0};
    // Views the bytes the encoder wrote as a record, so that the getters can read them without a
    // copy.
    GpuFbd* Fbd() { return reinterpret_cast<GpuFbd*>(bytes.data() + 128); }
};

// Both ends are inclusive, hence the + 1 in the width. The result covers the whole area, and
// everything outside the field must be zero.
std::array<uint8_t, 384> Expected(unsigned first, unsigned last)
{
    std::array<uint8_t, 384> e{};
    DescLayout::PutBits(e.data(), FBD + first, last - first + 1, ~0UL);
    return e;
}

}  // namespace

// Every encoder field written with all ones at the area's Fbd base: exactly
// its bits (its write width for IbPartition) are set, through the unit the
// field table names.
TEST(Fbd, EncoderFieldsLandOnTheirBitsThroughTheirUnit)
{
    // The same setter call is kept twice, once for real memory and once for a recorder that notes
    // position and unit. unit is the width in bits of the memory access that carries the field.
    struct Case {
        const char* name;
        std::function<void(AreaEncoder&)> write;
        std::function<void(RecordingEncoder<2>&)> record;
        unsigned first;
        unsigned last;
        unsigned unit;
    };
// The macro takes the setter, the layout type and the printed name from one token, so a row cannot
// pair one field's setter with another's name.
#define FBD_CASE(F, first, last, unit)                                                                        \
    Case                                                                                                      \
    {                                                                                                         \
        #F, [](AreaEncoder& e) { GpuFbdSet##F##Encode(e, AllOnes<DescLayout::Fbd::F>(), FBD); },               \
            [](RecordingEncoder<2>& e) { GpuFbdSet##F##Encode(e, AllOnes<DescLayout::Fbd::F>(), FBD); }, first, \
            last, unit                                                                                        \
    }
    // The unit must contain the whole field. DepthClearValue is 32 bits wide but starts at 135 and
    // crosses bit 160, so it needs a 64-bit unit; DepthWriteFormat crosses the 16-bit border at
    // 176 and needs 32.
    const Case cases[] = {
        FBD_CASE(Width, 0, 15, 16),
        FBD_CASE(Height, 16, 31, 16),
        FBD_CASE(BboxMinX, 32, 47, 16),
        FBD_CASE(BboxMinY, 48, 63, 16),
        FBD_CASE(BboxMaxX, 64, 79, 16),
        FBD_CASE(BboxMaxY, 80, 95, 16),
        FBD_CASE(RtNumber, 96, 99, 8),
        FBD_CASE(EffectiveTileSize, 104, 107, 8),
        FBD_CASE(OneBinEnable, 108, 108, 8),
        FBD_CASE(MultiViewEnable, 109, 109, 8),
        FBD_CASE(CzEnable, 110, 110, 8),
        FBD_CASE(NoDepth, 114, 114, 8),
        FBD_CASE(VrEnable, 115, 115, 8),
        FBD_CASE(NumLayers, 116, 123, 16),
        FBD_CASE(MsaaMode, 124, 126, 8),
        FBD_CASE(DepthInternalFormat, 128, 129, 8),
        FBD_CASE(DepthWritebackEnable, 130, 130, 8),
        FBD_CASE(StencilWritebackEnable, 131, 131, 8),
        FBD_CASE(DepthClearValue, 135, 166, 64),
        FBD_CASE(StencilClearValue, 167, 174, 16),
        FBD_CASE(DepthWriteFormat, 175, 178, 32),
        FBD_CASE(DepthWriteInterleaveMode, 179, 181, 8),
        FBD_CASE(DepthWriteAverageMode, 183, 184, 16),
        FBD_CASE(StencilWriteFormat, 185, 188, 8),
        FBD_CASE(StencilWriteInterleaveMode, 189, 191, 8),
        FBD_CASE(StencilWriteAverageMode, 192, 193, 8),
        FBD_CASE(DepthCleanTileWriteEnable, 194, 194, 8),
        FBD_CASE(StencilCleanTileWriteEnable, 195, 195, 8),
        FBD_CASE(VrsImageEnable, 250, 250, 8),
        FBD_CASE(VrsRegionSize, 251, 252, 8),
        FBD_CASE(VrsImageBound, 253, 253, 8),
        FBD_CASE(ApiMode, 254, 255, 8),
        FBD_CASE(DepthWriteAddress, 320, 383, 64),
        FBD_CASE(StencilWriteAddress, 384, 447, 64),
        FBD_CASE(DepthWriteRowStride, 576, 607, 32),
        FBD_CASE(DepthWriteSurfaceStride, 608, 639, 32),
        FBD_CASE(StencilWriteRowStride, 640, 671, 32),
        FBD_CASE(StencilWriteSurfaceStride, 672, 703, 32),
        FBD_CASE(NextFbdPointer, 832, 895, 64),
        FBD_CASE(FrameShaderDcdPtr, 960, 991, 32),
        FBD_CASE(PreFrame, 996, 998, 8),
        FBD_CASE(PreFrameTexcoordMode, 999, 999, 8),
        FBD_CASE(PostFrame, 1000, 1002, 8),
        FBD_CASE(PrefetchDepth, 1004, 1005, 8),
        FBD_CASE(IbPartition, 1006, 1023, 32),
    };
#undef FBD_CASE
    // Makes a row that is lost or added by mistake show up.
    EXPECT_EQ(std::size(cases), 45u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh area for each row, as bits left by an earlier field would spoil the comparison.
        FbdArea a;
        c.write(a.enc);
        EXPECT_EQ(a.bytes, Expected(c.first, c.last));
        RecordingEncoder<2> r;
        c.record(r);
        // The field has to go out as a single write, and the checks below read entry 0, so the
        // test stops here if it is absent.
        ASSERT_EQ(r.writes.size(), 1u);
        EXPECT_EQ(r.writes[0].bitPos, FBD + c.first);
        EXPECT_EQ(r.writes[0].carrierBits, c.unit);
    }
}

// Record setters of the fields no encoder writes, each with all ones into a
// zero record, and the getters that read them back.
TEST(Fbd, RecordOnlyFieldsLandOnTheirBits)
{
    // Some rows repeat fields from the encoder table, such as DepthClearValue and NextFbdPointer,
    // which ties both kinds of setter to the same bits.
    struct Case {
        const char* name;
        std::function<void(GpuFbd*)> set;
        unsigned first;
        unsigned last;
    };
// The all-ones value is converted to the field's own type, which can be wider than the field, so
// the setter has to cut off the rest.
#define FBD_SET(F, first, last) \
    Case { #F, [](GpuFbd* f) { GpuFbdSet##F(f, static_cast<DescLayout::Fbd::F::FieldType>(~0UL)); }, first, last }
    const Case cases[] = {
        FBD_SET(CzStoreZminAsMajor, 111, 111),   FBD_SET(DzEnable, 112, 112),
        FBD_SET(DepthCompressionEnable, 132, 132), FBD_SET(DepthVrlcRawModeEnable, 182, 182),
        FBD_SET(InputAttachmentMap, 196, 231),   FBD_SET(LdAttachmentEnable, 232, 232),
        FBD_SET(AttachmentSize, 233, 234),       FBD_SET(SubpassDependency, 235, 240),
        FBD_SET(JobMode, 247, 248),              FBD_SET(DepthHeaderAddress, 256, 319),
        FBD_SET(CzWriteAddress, 448, 511),       FBD_SET(DzWriteAddress, 512, 575),
        FBD_SET(CzWriteRowStride, 704, 735),     FBD_SET(CzWriteSurfaceStride, 736, 767),
        FBD_SET(DzWriteRowStride, 768, 799),     FBD_SET(DzWriteSurfaceStride, 800, 831),
        FBD_SET(HeapPtr, 896, 959),              FBD_SET(StencilClearValue, 167, 174),
        FBD_SET(DepthWriteFormat, 175, 178),     FBD_SET(FrameShaderDcdPtr, 960, 991),
        FBD_SET(NextFbdPointer, 832, 895),       FBD_SET(DepthClearValue, 135, 166),
    };
#undef FBD_SET
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A lone record starts at bit 0, so the positions are used without the FBD base.
        GpuFbd fbd{};
        c.set(&fbd);
        std::array<uint8_t, 128> expected{};
        DescLayout::PutBits(expected.data(), c.first, c.last - c.first + 1, ~0UL);
        EXPECT_EQ(std::memcmp(fbd.bytes, expected.data(), 128), 0);
    }
    GpuFbd fbd{};
    GpuFbdSetCzWriteAddress(&fbd, 0x1122334455667788UL);
    // The value has 33 bits and the field 32, so it reads back as 0xFFFFFFFF. The surface stride
    // right behind it must still read 64.
    GpuFbdSetCzWriteRowStride(&fbd, 0x1FFFFFFFFUL);
    GpuFbdSetCzWriteSurfaceStride(&fbd, 64);
    GpuFbdSetCzStoreZminAsMajor(&fbd, GpuFbdCzStoreZminAsMajor{1});
    EXPECT_EQ(GpuFbdGetCzWriteAddress(&fbd), 0x1122334455667788UL);
    EXPECT_EQ(GpuFbdGetCzWriteRowStride(&fbd), 0xFFFFFFFFUL);
    EXPECT_EQ(GpuFbdGetCzWriteSurfaceStride(&fbd), 64UL);
    EXPECT_EQ(GpuFbdGetCzStoreZminAsMajor(&fbd), 1u);
}

TEST(Fbd, SizesAndCountsAreStoredMinusOne)
{
    FbdArea a;
    const GpuFbd* fbd = a.Fbd();
    // A zero-filled Fbd reads one of everything.
    EXPECT_EQ(GpuFbdGetWidth(fbd), 1u);
    EXPECT_EQ(GpuFbdGetHeight(fbd), 1u);
    EXPECT_EQ(GpuFbdGetNumLayers(fbd), 1u);
    EXPECT_EQ(GpuFbdGetSubPassNumber(fbd), 1UL);

    // Width 1 is stored as 0 and 65536 as 0xFFFF, which lets 16 bits cover the full range.
    GpuFbdSetWidthEncode(a.enc, 1u, FBD);
    EXPECT_EQ(a.bytes[128], 0u);
    EXPECT_EQ(a.bytes[129], 0u);
    GpuFbdSetWidthEncode(a.enc, 65536u, FBD);
    EXPECT_EQ(a.bytes[128], 0xFFu);
    EXPECT_EQ(a.bytes[129], 0xFFu);
    EXPECT_EQ(GpuFbdGetWidth(fbd), 65536u);
    GpuFbdSetHeightEncode(a.enc, 1080u, FBD);
    GpuFbdSetNumLayersEncode(a.enc, 2u, FBD);
    EXPECT_EQ(GpuFbdGetHeight(fbd), 1080u);
    EXPECT_EQ(GpuFbdGetNumLayers(fbd), 2u);

    struct Case {
        unsigned long count;
        unsigned stored;
    } cases[] = {{1, 0}, {2, 1}, {16, 15}, {0, 15}, {256, 15}, {17, 0}, {257, 0}};
    // The stored value is count - 1 cut to four bits: 17 gives 16, which becomes 0, and a count of
    // 0 wraps to 15. The getter adds 1 again, so it returns 1 to 16 and a count of 17 reads back
    // as 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        GpuFbd f;
        // Starting from all ones shows that the upper half of byte 124, which belongs to PreFrame
        // and PreFrameTexcoordMode, is kept.
        std::memset(&f, 0xFF, sizeof(f));
        GpuFbdSetSubPassNumber(&f, c.count);
        EXPECT_EQ(f.bytes[124] & 0x0Fu, c.stored);
        EXPECT_EQ(f.bytes[124] & 0xF0u, 0xF0u);
        EXPECT_EQ(GpuFbdGetSubPassNumber(&f), c.stored + 1UL);
    }
}

TEST(Fbd, DepthClearValueKeepsItsNeighbours)
{
    // Bits 128-134 and 167-191 hold other fields; the encoder and the record
    // setter both leave them as they are.
    FbdArea a;
    // Fills bits 128 to 191, the whole 64-bit unit the field is written through, so a setter that
    // fails to merge the old contents is caught.
    std::memset(a.bytes.data() + 128 + 16, 0xA5, 8);
    const std::array<uint8_t, 384> before = a.bytes;
    std::array<uint8_t, 384> expected = before;
    DescLayout::PutBits(expected.data(), FBD + 135, 32, 0xFFFFFFFFUL);

    GpuFbdSetDepthClearValueEncode(a.enc, 0xFFFFFFFFUL, FBD);
    EXPECT_EQ(a.bytes, expected);
    EXPECT_EQ(GpuFbdGetDepthClearValue(a.Fbd()), 0xFFFFFFFFUL);

    // The record starts from the same bytes as the encoder's area did, so a single expected
    // picture serves both.
    GpuFbd f;
    std::memcpy(&f, before.data() + 128, 128);
    GpuFbdSetDepthClearValue(&f, 0xFFFFFFFFUL);
    EXPECT_EQ(std::memcmp(&f, expected.data() + 128, 128), 0);
    // A 24-bit depth of 1.0.
    GpuFbdSetDepthClearValue(&f, 16777215UL);
    // The field was all ones before, so the 24-bit value reads back correctly only if the upper
    // eight bits are cleared too.
    EXPECT_EQ(GpuFbdGetDepthClearValue(&f), 16777215UL);
    // The low seven bits of 0xA5 are 0x25.
    EXPECT_EQ(DescLayout::GetBits(&f, 128, 7), 0x25u);
    EXPECT_EQ(DescLayout::GetBits(&f, 167, 25), DescLayout::GetBits(before.data() + 128, 167, 25));
}

// The field has three bits, but the write covers 18, from 1006 to 1023. A value of 8 therefore
// leaves the field at 0 and sets the lowest reserved bit, while 4 fits the field and clears the
// reserved bits.
TEST(Fbd, IbPartitionWritesItsReservedBitsToo)
{
    struct Case {
        unsigned value;
        unsigned field;
        unsigned reserved;
    } cases[] = {{4, 4, 0}, {8, 0, 1}, {GPU_FBD_IB_PARTITION_DEFAULT, 4, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        FbdArea a;
        // Sets bits 1000 to 1023. The reserved bits can then be seen to clear, and the six bits
        // below the field must stay set although they share its 32-bit unit.
        std::memset(a.bytes.data() + 128 + 125, 0xFF, 3);
        GpuFbdSetIbPartitionEncode(a.enc, GpuFbdIbPartition{c.value}, FBD);
        EXPECT_EQ(DescLayout::GetBits(a.Fbd(), 1006, 3), c.field);
        EXPECT_EQ(DescLayout::GetBits(a.Fbd(), 1009, 15), c.reserved);
        EXPECT_EQ(DescLayout::GetBits(a.Fbd(), 1000, 6), 0x3Fu);
    }
}

TEST(Fbd, DepthWriteFormatSpansTwoBytes)
{
    // The lowest bit is the top bit of byte 21 and the other three are the bottom of byte 22. For
    // 5 that is 1 in byte 21 and 2 in byte 22, and 2 << 1 | 1 is 5 again.
    for (unsigned v : {0u, 3u, 5u, 15u}) {
        SCOPED_TRACE(v);
        FbdArea a;
        GpuFbdSetDepthWriteFormatEncode(a.enc, GpuFbdDepthWriteFormat{v}, FBD);
        const uint8_t b21 = a.bytes[128 + 21];
        const uint8_t b22 = a.bytes[128 + 22];
        EXPECT_EQ(((b22 & 7u) << 1) | (b21 >> 7), v);
        EXPECT_EQ(GpuFbdGetDepthWriteFormat(a.Fbd()), v);
    }
}

TEST(Fbd, WriteOutFieldsThroughAnEncoderOverOneFbd)
{
    // The resolve code rewrites the depth and stencil write-out of a
    // finished Fbd through an encoder built over its 128 bytes (base 0).
    GpuFbd f;
    // 0x5A mixes ones and zeros, so a write that disturbs a neighbour shows in either direction.
    std::memset(&f, 0x5A, sizeof(f));
    GpuFbd expected = f;
    FbdEncoder e(nullptr, &f, sizeof(f), 0);
    GpuFbdSetDepthWriteAddressEncode(e, 0x0000000123456780UL, 0);
    GpuFbdSetStencilWriteSurfaceStrideEncode(e, 0x1000u, 0);
    GpuFbdSetStencilWriteAverageModeEncode(e, GPU_FBD_STENCIL_AVERAGE_ALL, 0);
    GpuFbdSetDepthWritebackEnableEncode(e, GpuFbdDepthWritebackEnable{0}, 0);
    GpuFbdSetDepthWriteAddress(&expected, 0x0000000123456780UL);
    GpuFbdSetStencilWriteSurfaceStride(&expected, 0x1000UL);
    // The average mode is placed with PutBits, which also fixes the numeric value of the
    // enumerator at 3.
    DescLayout::PutBits(&expected, 192, 2, 3);
    GpuFbdSetDepthWritebackEnable(&expected, GpuFbdDepthWritebackEnable{0});
    EXPECT_EQ(std::memcmp(&f, &expected, sizeof(f)), 0);
    uint64_t address = 0;
    // Byte 40 is bit 320, where the depth write address begins.
    std::memcpy(&address, f.bytes + 40, 8);
    EXPECT_EQ(address, 0x0000000123456780UL);
}

// The word is address << 3 with the render target number in bits 1 to 4 and the VRS image flag in
// bit 0. 0x12345680 << 3 is 0x91A2B400; number 2 adds 4 and the flag adds 1, which gives
// 0x91A2B405.
TEST(Fbd, PointerWords)
{
    EXPECT_EQ(GpuFbdPackPointerWord(0x12345680UL, GpuFbdRtNumber{2}, GpuFbdVrsImageBound{1}), 0x91A2B405UL);
    EXPECT_EQ(GpuFbdPackPointerWord(0xFFFFFFC0UL, GpuFbdRtNumber{15}, GpuFbdVrsImageBound{0}), 0x7FFFFFE1EUL);

    // A superbin ring of three Fbds at made-up GPU addresses, each pointing
    // at the next as it stands, the last back to the first; a lone Fbd
    // points at itself.
    struct Fbds {
        alignas(8) GpuFbd f[3];
    } ring{};
    const unsigned long gpu[3] = {0x40000, 0x40200, 0x40400};
    // Render target numbers and the VRS flag have to be set before the links are made, because a
    // link copies them from the Fbd it points to. Changing them afterwards would leave the old
    // values in the previous Fbd's pointer.
    for (unsigned i = 0; i < 3; ++i) {
        GpuFbdSetRtNumber(&ring.f[i], GpuFbdRtNumber{i + 1});
    }
    GpuFbdSetVrsImageBound(&ring.f[1], GpuFbdVrsImageBound{1});
    for (unsigned i = 0; i < 3; ++i) {
        // The remainder sends the last Fbd back to index 0.
        const unsigned next = (i + 1) % 3;
        FbdEncoder e(nullptr, &ring.f[i], sizeof(GpuFbd), 0);
        GpuFbdSetNextFbdPointerEncode(e, GpuFbdGetPointerWord(&ring.f[next], gpu[next]), 0);
    }
    // The first entry describes the second Fbd: its address, number 2 and the flag set on
    // ring.f[1]. The other two carry no flag.
    const unsigned long expected[3] = {(0x40200UL << 3) | 2 << 1 | 1, (0x40400UL << 3) | 3 << 1, (0x40000UL << 3) | 1 << 1};
    for (unsigned i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(DescLayout::GetBits(&ring.f[i], 832, 64), expected[i]);
    }
    GpuFbd lone{};
    GpuFbdSetRtNumber(&lone, GpuFbdRtNumber{1});
    // The word is computed from the record before it is stored in it, so the number is again set
    // first.
    GpuFbdSetNextFbdPointer(&lone, GpuFbdGetPointerWord(&lone, 0x80000));
    EXPECT_EQ(DescLayout::GetBits(&lone, 832, 64), (0x80000UL << 3) | 2);
}

TEST(Fbd, AnAddressThePointerWordCannotHoldIsRefused)
{
    const uint64_t before = DescLayout::FieldOverflowCount();
    // The first two are not multiples of 64, although 0x12345660 is a multiple of 32. The other
    // three do not fit into 32 bits.
    const unsigned long bad[] = {0x12345681UL, 0x12345660UL, 0x100000000UL, 0x112345680UL, 0x8000000000000000UL};
    for (unsigned long address : bad) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(Gpu::FbdPointerAddressFits(address));
        // A refusal returns 0 for the whole word, dropping the number and flag too, so no
        // half-valid pointer is formed.
        EXPECT_EQ(GpuFbdPackPointerWord(address, GpuFbdRtNumber{2}, GpuFbdVrsImageBound{1}), 0UL);
    }
    // The limits of the accepted range: the highest multiple of 64 below 4 GiB, and 0.
    EXPECT_TRUE(Gpu::FbdPointerAddressFits(0xFFFFFFC0UL));
    EXPECT_TRUE(Gpu::FbdPointerAddressFits(0));
#ifndef NDEBUG
    // The counter is shared and may already be above zero, so the difference is compared. It grows
    // by one per bad address, and this is checked only in builds without NDEBUG.
    EXPECT_EQ(DescLayout::FieldOverflowCount(), before + std::size(bad));
#else
    (void)before;
#endif
}

TEST(Fbd, FrameShaderAddressKeepsOnlyItsLow32Bits)
{
    FbdArea a;
    GpuFbdSetFrameShaderDcdPtrEncode(a.enc, 0x9ABCDEF0u, FBD);
    EXPECT_EQ(GpuFbdGetFrameShaderDcdPtr(a.Fbd()), 0x9ABCDEF0UL);

    GpuFbd f{};
    // The upper half, 5, must be dropped and not spill into bits 992 to 1023, where other fields
    // begin.
    GpuFbdSetFrameShaderDcdPtr(&f, 0x000000059ABCDEF0UL);
    EXPECT_EQ(GpuFbdGetFrameShaderDcdPtr(&f), 0x9ABCDEF0UL);
    EXPECT_EQ(DescLayout::GetBits(&f, 992, 32), 0u);
    // The full address is put together from the stored low half and the upper half of the address
    // passed in; the low part of that argument, 0x1000, leaves no trace.
    EXPECT_EQ(GpuFbdGetFrameShaderAddress(&f, 0x0000000500001000UL), 0x000000059ABCDEF0UL);
}

TEST(Fbd, SuperbinFields)
{
    // Input attachment 0 reads render target 2, attachment 1 the depth
    // attachment, and entry 8 says the subpass reads the tile; the run has
    // dependencies (0, 1) and (0, 2).
    GpuFbd f{};
    // The map holds four bits per entry, so entry 1 starts at bit 4 and entry 8 at bit 32.
    const unsigned long map = 2UL | DescLayout::Fbd::INPUT_ATTACHMENT_DEPTH << 4 |
                              DescLayout::Fbd::INPUT_ATTACHMENT_TILE_READ << 32;
    GpuFbdSetInputAttachmentMap(&f, map);
    GpuFbdSetLdAttachmentEnable(&f, GpuFbdLdAttachmentEnable{1});
    GpuFbdSetAttachmentSize(&f, 2);
    GpuFbdSetSubpassDependency(&f, 0b101);
    GpuFbdSetSubPassNumber(&f, 3);
    GpuFbdSetJobMode(&f, GPU_FBD_JOB_MODE_SUBPASS_SHADING);
    // These are bytes 20 to 31. The map starts at bit 196, the upper half of byte 24, so entry 0
    // shows as 0x20, entry 1 as 0x0F and entry 8 as 0xE0. Byte 29 packs the enable (1), the size 2
    // (4) and the dependencies 0b101 from bit 3 (0x28) into 0x2D. The job mode starts at the top
    // bit of byte 30, giving 0x80.
    const uint8_t expected[] = {0x00, 0x00, 0x00, 0x00, 0x20, 0x0F, 0x00, 0x00, 0xE0, 0x2D, 0x80, 0x00};
    EXPECT_EQ(std::memcmp(f.bytes + 20, expected, sizeof(expected)), 0);
    // The subpass count of 3 is stored minus one.
    EXPECT_EQ(f.bytes[124], 0x02u);
}

TEST(Fbd, ValueCodes)
{
    // Codes above 7 have no tile size and give 0 by 0, so a caller that divides by the result has
    // to check it first.
    struct Tile {
        unsigned code;
        unsigned width;
        unsigned height;
    } tiles[] = {{0, 8, 8}, {1, 16, 8}, {4, 32, 32}, {7, 128, 64}, {8, 0, 0}, {15, 0, 0}};
    for (const Tile& t : tiles) {
        SCOPED_TRACE(t.code);
        const Gpu::TileDimensions d = Gpu::FbdTileDimensions(GpuFbdEffectiveTileSize{t.code});
        EXPECT_EQ(d.width, t.width);
        EXPECT_EQ(d.height, t.height);
    }
    // One input is looked up in two ways: 1, 2 and 4 give the MSAA modes 0, 1 and 2, while 16 and
    // 32 give the VRS region sizes 1 and 2. An input that a lookup does not know gives 0, so 16
    // reads as MSAA mode 0, the same as 1.
    struct Code {
        unsigned in;
        unsigned msaa;
        unsigned vrs;
    } codes[] = {{1, 0, 0}, {2, 1, 0}, {4, 2, 0}, {8, 0, 0}, {16, 0, 1}, {32, 0, 2}, {64, 0, 0}, {0, 0, 0}};
    for (const Code& c : codes) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Gpu::FbdMsaaModeOf(c.in), c.msaa);
        EXPECT_EQ(Gpu::FbdVrsRegionSizeOf(c.in), c.vrs);
    }
}
