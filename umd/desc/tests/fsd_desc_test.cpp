// The fragment-stage descriptor's field table and its writes at the
// descriptor's place in a recorded Pso image.
#include <gtest/gtest.h>

#include <cstring>

#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/fsd.h"
#include "umd/desc/payload_encoder.h"

namespace {

TEST(Fsd, FieldsAscendInsideNinetySixBitsAndEveryWriteStaysInItsWord)
{
    const DescLayout::FieldRow* previous = nullptr;
    for (const DescLayout::FieldRow& row : DescLayout::Fsd::kFields) {
        SCOPED_TRACE(row.name);
        EXPECT_LE(row.offset + row.writeWidth, DescLayout::Fsd::BITS);
        EXPECT_LE(row.offset % 64 + row.writeWidth, 64u);
        if (previous != nullptr) {
            EXPECT_LE(previous->offset + previous->writeWidth, row.offset) << previous->name;
        }
        previous = &row;
    }
    EXPECT_EQ(DescLayout::Fsd::STATE_BASE_BIT, 22784u);
}

TEST(Fsd, WritesLandOnTheDescriptorsBitsOfARecordedImage)
{
    GpuPso image;
    std::memset(image.bytes, 0xFF, sizeof(image.bytes));
    Core::PayloadEncoder<2, Core::CommandPayloads> e(nullptr, image.bytes, sizeof(image.bytes),
                                                     DescLayout::Pso::STATE_BASE_BIT);
    const unsigned base = GpuPsoGetFsdOffset(DescLayout::Pso::STATE_BASE_BIT);
    ASSERT_EQ(base, 22784u);
    GpuFsdSetFsOnEncode(e, GpuFsdFsOn{0}, base);
    GpuFsdSetTotalSizeEncode(e, 1u, base);              // stored as 0 in bits 4-9
    GpuFsdSetSimdModeEncode(e, GpuFsdSimdMode{1}, base);  // its span clears bits 29-31
    GpuFsdSetNumWs3AttrEncode(e, 0u, base);              // and bit 47
    GpuFsdSetPcEncode(e, 0x12345678u, base);
    const uint8_t* fsd = image.bytes + DescLayout::Pso::Fsd::offset / 8;
    EXPECT_EQ(fsd[0], 0x0E);
    EXPECT_EQ(fsd[1], 0xFC);
    EXPECT_EQ(fsd[3], 0x1F);
    EXPECT_EQ(fsd[5], 0x03);
    EXPECT_EQ(fsd[8], 0x78);
    EXPECT_EQ(fsd[11], 0x12);
    EXPECT_EQ(fsd[12], 0xFF) << "the Isd that follows is untouched";
    EXPECT_EQ(DescLayout::Fsd::LodHelpPixel::Pack(GpuFsdLodHelpPixelModeEnable{1}, GpuFsdLodHelpPixelMode{1}), 3u);
}

}  // namespace
