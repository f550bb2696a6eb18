/*
 * Checks that the setters and getters of the render target record (Rtd) and the VRS image
 * descriptor (Srd) use the right bits of a command area. Fields are written through an encoder
 * that stores into a byte array, or straight into a record, and the bytes are compared with
 * literals or with an image made by PutBits. Where the shape of a write matters, the same setter
 * runs on a RecordingEncoder, which lists the writes it received. Offsets given to encoders count
 * bits while array indexes count bytes, so bit 2560 is byte 320.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include "umd/desc/payload_encoder.h"
#include "umd/desc/rtd.h"
#include "test_support.h"

using ResolveEncoder = Core::PayloadEncoder<2, Core::CommandPayloads>;

namespace {

// A zero-filled render command area with three render targets and a VRS
// image descriptor.
struct RtdArea {
    static constexpr unsigned SIZE = Core::GetCommandAreaRenderSize(3, 24);
    // Declared before enc, because members are initialised in declaration order and enc is built
    // from this array's pointer and size.
    alignas(128) std::array<uint8_t, SIZE> bytes{};
    AreaEncoder enc{nullptr, bytes.data(), bytes.size(), 0};
    // Byte 256 is bit 2048, and 64 bytes are the 512 bits between targets, so Rtd(i) sees what the
    // encoder wrote at GetRtdOffset(i).
    GpuRtd* Rtd(unsigned i) { return reinterpret_cast<GpuRtd*>(bytes.data() + 256 + 64 * i); }
};

}  // namespace

TEST(CommandAreaRender, SizesAndPlaces)
{
    EXPECT_EQ(Core::GetCommandAreaRenderSize(0, 0), 384u);
    EXPECT_EQ(Core::GetCommandAreaRenderSize(1, 0), 384u);
    // In bytes: three records end at 256 + 3 * 64 = 448, the next multiple of 128 is 512 = 384 +
    // 128, and the 24 descriptor bytes come on top.
    EXPECT_EQ(Core::GetCommandAreaRenderSize(3, 24), 24u + 384u + 128u);
    EXPECT_EQ(Core::GetRtdOffset(0), 2048u);
    EXPECT_EQ(Core::GetRtdOffset(1), 2560u);
    EXPECT_EQ(Core::GetSrdOffset(0), 2048u);
    EXPECT_EQ(Core::GetSrdOffset(2), 3072u);
}

// Every encoder field of render target 1 written with all ones: exactly
// its bits, through the unit the field needs at a 64-bit-aligned base.
TEST(Rtd, EncoderFieldsLandOnTheirBits)
{
    struct Case {
        const char* name;
        std::function<void(AreaEncoder&, unsigned)> write;
        std::function<void(RecordingEncoder<2>&)> record;
        unsigned first;
        unsigned last;
        // Expected carrier width: the smallest naturally aligned unit that holds the whole field.
        // ColorWriteFormat on bits 20-25 touches bytes 2 and 3 and needs 16, while SwizzleG on
        // bits 36-38 stays in byte 4 and needs 8.
        unsigned unit;
    };
// The field name serves as trace text, as part of the setter's name and as the layout type, so the
// three cannot drift apart. The recording lambda fixes its base at 2560, which equals
// GetRtdOffset(1), so both lambdas address the same record.
#define RTD_CASE(F, first, last, unit)                                                                         \
    Case                                                                                                       \
    {                                                                                                          \
        #F, [](AreaEncoder& e, unsigned b) { GpuRtdSet##F##Encode(e, AllOnes<DescLayout::Rtd::F>(), b); },     \
            [](RecordingEncoder<2>& e) { GpuRtdSet##F##Encode(e, AllOnes<DescLayout::Rtd::F>(), 2560); }, first, \
            last, unit                                                                                         \
    }
    const Case cases[] = {
        RTD_CASE(WritebackEnable, 12, 12, 8),
        RTD_CASE(FsOutputFormat, 13, 15, 8),
        RTD_CASE(InternalBufferFormat, 16, 19, 8),
        RTD_CASE(ColorWriteFormat, 20, 25, 16),
        RTD_CASE(WriteInterleaveMode, 26, 28, 8),
        RTD_CASE(WriteSampleAveragingMode, 29, 30, 8),
        RTD_CASE(SrgbAveraging, 31, 31, 8),
        RTD_CASE(DitheringEnable, 32, 32, 8),
        RTD_CASE(SwizzleR, 33, 35, 8),
        RTD_CASE(SwizzleG, 36, 38, 8),
        RTD_CASE(SwizzleB, 39, 41, 16),
        RTD_CASE(SwizzleA, 42, 44, 8),
        RTD_CASE(YuvEnable, 45, 45, 8),
        RTD_CASE(ColorCleanTileWriteEnable, 52, 52, 8),
        RTD_CASE(OutputAttachmentId, 55, 57, 16),
        RTD_CASE(ReleaseSubpass, 58, 59, 8),
        RTD_CASE(ColorWriteAddress, 64, 127, 64),
        RTD_CASE(ColorWriteRowStride, 128, 159, 32),
        RTD_CASE(ColorWriteSurfaceStride, 160, 191, 32),
        RTD_CASE(ColorClearValue0, 192, 223, 32),
        RTD_CASE(ColorClearValue1, 224, 255, 32),
        RTD_CASE(ColorClearValue2, 256, 287, 32),
        RTD_CASE(ColorClearValue3, 288, 319, 32),
    };
#undef RTD_CASE
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtdArea a;
        c.write(a.enc, Core::GetRtdOffset(1));
        std::array<uint8_t, RtdArea::SIZE> expected{};
        // The comparison takes in the whole area, so a bit set outside the field fails just as a
        // missing one does.
        DescLayout::PutBits(expected.data(), 2560 + c.first, c.last - c.first + 1, ~0UL);
        EXPECT_EQ(a.bytes, expected);
        RecordingEncoder<2> r;
        c.record(r);
        // Fatal because the next line indexes writes[0]. At this aligned base even the 64-bit
        // address must go out as a single write.
        ASSERT_EQ(r.writes.size(), 1u);
        EXPECT_EQ(r.writes[0].carrierBits, c.unit);
    }
}

TEST(Rtd, PlacesInTheRenderArea)
{
    RtdArea a;
    GpuRtdSetWritebackEnableEncode(a.enc, GpuRtdWritebackEnable{1}, Core::GetRtdOffset(1));
    // Bit 12 of the record is bit 4 of its byte 1: 320 + 1 = 321, and 1 << 4 = 0x10.
    EXPECT_EQ(a.bytes[321], 0x10u);
    GpuRtdSetColorWriteAddressEncode(a.enc, 0x0102030405060708UL, Core::GetRtdOffset(1));
    const uint8_t address[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(a.bytes.data() + 328, address, 8), 0);
    EXPECT_EQ(GpuRtdGetWritebackEnable(a.Rtd(1)), 1u);
    EXPECT_EQ(GpuRtdGetWritebackEnable(a.Rtd(0)), 0u);

    // A resolve writer binds its encoder to the Rtd array itself.
    ResolveEncoder r(nullptr, a.bytes.data() + 256, 3 * 64, 0);
    // Offsets count from the start of the encoder's buffer, here byte 256 of the area, so the 2048
    // that a.enc needs is left out.
    GpuRtdSetOutputAttachmentIdEncode(r, 5u, 512 * 2);
    EXPECT_EQ(DescLayout::GetBits(a.Rtd(2), 55, 3), 5u);
}

TEST(Rtd, FieldsKeepTheirNeighbours)
{
    RtdArea a;
    std::memset(a.bytes.data(), 0xFF, a.bytes.size());
    GpuRtdSetSwizzleBEncode(a.enc, GpuRtdSwizzleB{GPU_RTD_SWIZZLE_B}, 2048);
    // 2 is 010 in binary, so bits 39 and 41 must be cleared from ones; a setter that merely ORed
    // its value in would leave 7.
    EXPECT_EQ(DescLayout::GetBits(a.Rtd(0), 39, 3), 2u);
    EXPECT_EQ(DescLayout::GetBits(a.Rtd(0), 36, 3), 7u);
    EXPECT_EQ(DescLayout::GetBits(a.Rtd(0), 42, 3), 7u);
    EXPECT_EQ(DescLayout::GetBits(a.Rtd(0), 32, 4), 0xFu);
    // A value wider than the field is cut to it.
    GpuRtdSetOutputAttachmentIdEncode(a.enc, 9u, 2048);
    EXPECT_EQ(DescLayout::GetBits(a.Rtd(0), 55, 3), 1u);
    EXPECT_EQ(DescLayout::GetBits(a.Rtd(0), 53, 2), 3u);
    EXPECT_EQ(DescLayout::GetBits(a.Rtd(0), 58, 6), 0x3Fu);
}

TEST(Rtd, UnalignedBasesGiveTheSameBitsAsAnInsert)
{
    // At base 32 the address straddles two words and is split; at base 40
    // ColorWriteFormat (bits 60-65) is split 4 + 2.
    RecordingEncoder<2> addr;
    GpuRtdSetColorWriteAddressEncode(addr, 0x1122334455667788UL, 32);
    EXPECT_EQ(addr.writes, (std::vector<Write>{{96, 32, 0x55667788, 64}, {128, 32, 0x11223344, 64}}));
    RecordingEncoder<2> format;
    GpuRtdSetColorWriteFormatEncode(format, GpuRtdColorWriteFormat{0x2D}, 40);
    // 0x2D is 101101 in binary: the low 1101 (0xD) fills bits 60-63, and the remaining 10 (2)
    // opens the next word at bit 64.
    EXPECT_EQ(format.writes, (std::vector<Write>{{60, 4, 0xD, 64}, {64, 2, 0x2, 64}}));

    struct Case {
        unsigned base;
        std::function<void(ResolveEncoder&, unsigned)> write;
        // Bit position inside the record, added to base for the reference insert. Base 8 puts
        // ColorWriteFormat on bits 28-33, across a 32-bit boundary but within one 64-bit word.
        unsigned offset;
        unsigned width;
        unsigned long value;
    } cases[] = {
        {32, [](ResolveEncoder& e, unsigned b) { GpuRtdSetColorWriteAddressEncode(e, 0x1122334455667788UL, b); },
         64, 64, 0x1122334455667788UL},
        {40, [](ResolveEncoder& e, unsigned b) { GpuRtdSetColorWriteFormatEncode(e, GpuRtdColorWriteFormat{0x2D}, b); },
         20, 6, 0x2D},
        {8, [](ResolveEncoder& e, unsigned b) { GpuRtdSetColorWriteFormatEncode(e, GpuRtdColorWriteFormat{0x2D}, b); },
         20, 6, 0x2D},
        {24, [](ResolveEncoder& e, unsigned b) { GpuRtdSetWriteSampleAveragingModeEncode(e, GPU_RTD_AVERAGE_ALL, b); },
         29, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        std::array<uint8_t, 96> got;
        // A mix of ones and zeros, so neighbours wrongly set and neighbours wrongly cleared can
        // both show up.
        got.fill(0x5A);
        std::array<uint8_t, 96> insert = got;
        ResolveEncoder e(nullptr, got.data(), got.size(), 0);
        c.write(e, c.base);
        DescLayout::PutBits(insert.data(), c.base + c.offset, c.width, c.value);
        EXPECT_EQ(got, insert);
    }
}

TEST(Rtd, RecordAccessors)
{
    GpuRtd rtd;
    std::memset(&rtd, 0xFF, sizeof(rtd));
    GpuRtdSetReleaseSubpass(&rtd, 5);
    // 5 is 101 in binary and the field is two bits wide, so 01 remains: bit 58 set, bit 59 clear.
    EXPECT_EQ(DescLayout::GetBits(&rtd, 58, 2), 1u);
    GpuRtdSetCompressionEnable(&rtd, GpuRtdCompressionEnable{0});
    GpuRtdSetVrlcRawModeEn(&rtd, GpuRtdVrlcRawModeEn{0});
    GpuRtdSetHeaderRowStride(&rtd, GPU_RTD_HEADER_ROW_STRIDE_DEFAULT);
    // Bits 51, 54, 60 and 61 cleared, 58-59 hold 1; the rest of the word
    // is untouched.
    uint64_t word0 = 0;
    std::memcpy(&word0, &rtd, 8);
    EXPECT_EQ(word0, ~((1UL << 51) | (1UL << 54) | (1UL << 59) | (3UL << 60)));

    GpuRtdSetHeaderAddress(&rtd, 0x0000000100002000UL);
    GpuRtdSetCrcAddress(&rtd, 0x0000000100003200UL);
    // This value needs 33 bits; the field keeps the low 32, so 0xABCD0123 is read back.
    GpuRtdSetCrcRowStride(&rtd, 0x1ABCD0123UL);
    GpuRtdSetCrcSurfaceStride(&rtd, 0x40UL);
    EXPECT_EQ(DescLayout::GetBits(&rtd, 320, 64), 0x0000000100002000UL);
    EXPECT_EQ(DescLayout::GetBits(&rtd, 384, 64), 0x0000000100003200UL);
    EXPECT_EQ(DescLayout::GetBits(&rtd, 448, 32), 0xABCD0123UL);
    EXPECT_EQ(DescLayout::GetBits(&rtd, 480, 32), 0x40UL);

    RtdArea a;
    GpuRtdSetColorCleanTileWriteEnableEncode(a.enc, GpuRtdColorCleanTileWriteEnable{1}, 2048);
    // Four different values, so that a mix-up between the clear words shows when the record
    // getters read back what the encoder wrote.
    const unsigned clear[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    GpuRtdSetColorClearValue0Encode(a.enc, clear[0], 2048);
    GpuRtdSetColorClearValue1Encode(a.enc, clear[1], 2048);
    GpuRtdSetColorClearValue2Encode(a.enc, clear[2], 2048);
    GpuRtdSetColorClearValue3Encode(a.enc, clear[3], 2048);
    EXPECT_EQ(GpuRtdGetColorCleanTileWriteEnable(a.Rtd(0)), 1u);
    EXPECT_EQ(GpuRtdGetColorClearValue0(a.Rtd(0)), clear[0]);
    EXPECT_EQ(GpuRtdGetColorClearValue1(a.Rtd(0)), clear[1]);
    EXPECT_EQ(GpuRtdGetColorClearValue2(a.Rtd(0)), clear[2]);
    EXPECT_EQ(GpuRtdGetColorClearValue3(a.Rtd(0)), clear[3]);
}

// ---- VRS image descriptor ----------------------------------------------------

TEST(Srd, FollowsTheLastRenderTarget)
{
    // A 256 x 128 shading-rate view of 2 layers behind two render targets.
    RtdArea a;
    const unsigned base = Core::GetSrdOffset(2);
    GpuSrdSetVrsImageBaseAddrEncode(a.enc, 0x0000000100004000UL, base);
    GpuSrdSetVrsImageRowStrideEncode(a.enc, 64u, base);
    GpuSrdSetVrsImageSurfaceStrideEncode(a.enc, 8192u, base);
    GpuSrdSetVrsImageWidthEncode(a.enc, 256u, base);
    GpuSrdSetVrsImageHeightEncode(a.enc, 128u, base);
    GpuSrdSetVrsImageDepthEncode(a.enc, 2u, base);
    GpuSrdSetVrsImageLayoutEncode(a.enc, GpuSrdVrsImageLayout{0}, base);
    // Lowest byte first: address at byte 0, row stride 64 at 8, surface stride 8192 = 0x2000 at
    // 12, width 256 = 0x0100 at 16, height 128 at 18, depth 2 at 20, layout at 21. The dimensions
    // are stored as given, with no minus one.
    const uint8_t expected[24] = {0x00, 0x40, 0, 0, 1, 0, 0, 0, 64, 0, 0, 0, 0x00, 0x20, 0, 0,
                                  0x00, 0x01, 128, 0, 2, 0, 0, 0};
    EXPECT_EQ(std::memcmp(a.bytes.data() + 384, expected, 24), 0);
    EXPECT_EQ(a.bytes[400], 0x00u);
    EXPECT_EQ(a.bytes[401], 0x01u);
    for (unsigned i = 0; i < 384; ++i) {
        ASSERT_EQ(a.bytes[i], 0u) << i;
    }

    // Without colour attachments it takes the first render target's place.
    RtdArea none;
    // The width field has 16 bits and keeps 0x2345 of this value. The descriptor starts at byte
    // 256 here, so width lies at 256 + 16 = 272.
    GpuSrdSetVrsImageWidthEncode(none.enc, 0x12345u, Core::GetSrdOffset(0));
    EXPECT_EQ(none.bytes[272], 0x45u);
    EXPECT_EQ(none.bytes[273], 0x23u);
}

TEST(Srd, LayoutWriteCoversItsByte)
{
    struct Case {
        unsigned value;
        uint8_t byte;
    } cases[] = {{1, 0x01}, {2, 0x02}, {0, 0x00}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        RtdArea a;
        std::memset(a.bytes.data(), 0xFF, a.bytes.size());
        GpuSrdSetVrsImageLayoutEncode(a.enc, GpuSrdVrsImageLayout{c.value}, Core::GetSrdOffset(1));
        // Layout starts at bit 168, which is byte 21 of the descriptor. The byte held 0xFF before,
        // so reading 0x01 means all eight bits were replaced.
        EXPECT_EQ(a.bytes[320 + 21], c.byte);
        EXPECT_EQ(a.bytes[320 + 20], 0xFFu);
        EXPECT_EQ(a.bytes[320 + 22], 0xFFu);
    }
    // The boundary test and the split use the field's own width: at a base
    // that puts bit 168 at a word's last bit, the write still covers only
    // up to the end of that word.
    RecordingEncoder<2> r;
    // 23 + 168 = 191, the last bit before the word boundary at 192, which leaves room for one bit.
    GpuSrdSetVrsImageLayoutEncode(r, GpuSrdVrsImageLayout{1}, 23);
    EXPECT_EQ(r.writes, (std::vector<Write>{{191, 1, 1, 8}}));
}

TEST(Srd, BaseAddressAtAnUnalignedBase)
{
    std::array<uint8_t, 64> got;
    got.fill(0x33);
    std::array<uint8_t, 64> insert = got;
    ResolveEncoder e(nullptr, got.data(), got.size(), 0);
    // The address covers bits 100 to 163: 28 bits up to the boundary at 128 and 36 after it, hence
    // the two writes expected below.
    GpuSrdSetVrsImageBaseAddrEncode(e, 0xFEDCBA9876543210UL, 100);
    DescLayout::PutBits(insert.data(), 100, 64, 0xFEDCBA9876543210UL);
    EXPECT_EQ(got, insert);
    RecordingEncoder<2> r;
    GpuSrdSetVrsImageBaseAddrEncode(r, 0xFEDCBA9876543210UL, 100);
    EXPECT_EQ(r.writes.size(), 2u);
}
