// The compressed layout both drivers place a shared buffer's header and
// payload by, at extents worked out by hand from its rule.
#include <gtest/gtest.h>

#include "platform/uapi/vrlc_layout.h"

namespace {

using DrmFormats::VrlcLayout;
using DrmFormats::VrlcLayoutOf;

// Usable where a driver needs a layout at compile time.
static_assert(VrlcLayoutOf(64, 8).MemorySize() == 6144);

TEST(VrlcLayout, PlacesHeaderAndPayloadByTheBlockRule)
{
    const struct {
        uint32_t width, height;
        VrlcLayout expected;  // columns, block rows, header stride/size/offset, payload stride/size/offset
        uint64_t memorySize;
    } cases[] = {
        {1, 1, {1, 1, 32, 4096, 0, 512, 512, 4096}, 4608},
        {32, 4, {1, 1, 32, 4096, 0, 512, 512, 4096}, 4608},
        // One pixel over a block each way starts a new column and row.
        {33, 5, {2, 2, 32, 4096, 0, 1024, 2048, 4096}, 6144},
        {64, 8, {2, 2, 32, 4096, 0, 1024, 2048, 4096}, 6144},
        // 10 columns: 40 header bytes a row, rounded to 64.
        {300, 8, {10, 2, 64, 4096, 0, 5120, 10240, 4096}, 14336},
        // 60 x 270 blocks: header rows of 240 bytes rounded to 256, 69120
        // header bytes rounded to 17 pages; the payload is not rounded.
        {1920, 1080, {60, 270, 256, 69632, 0, 30720, 8294400, 69632}, 8364032},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const VrlcLayout got = VrlcLayoutOf(c.width, c.height);
        EXPECT_EQ(got.columns, c.expected.columns);
        EXPECT_EQ(got.blockRows, c.expected.blockRows);
        EXPECT_EQ(got.headerStride, c.expected.headerStride);
        EXPECT_EQ(got.headerSize, c.expected.headerSize);
        EXPECT_EQ(got.headerOffset, c.expected.headerOffset);
        EXPECT_EQ(got.payloadStride, c.expected.payloadStride);
        EXPECT_EQ(got.payloadSize, c.expected.payloadSize);
        EXPECT_EQ(got.payloadOffset, c.expected.payloadOffset);
        EXPECT_EQ(got.MemorySize(), c.memorySize);
        EXPECT_TRUE(got.FitsU32());
    }
}

TEST(VrlcLayout, ComputesPastThirtyTwoBitsAndSaysItDoesNotFit)
{
    // 2^27 columns: a payload row of 2^36 bytes, which a 32-bit product
    // would wrap to 0.
    const VrlcLayout wide = VrlcLayoutOf(0xFFFFFFFFu, 4);
    EXPECT_EQ(wide.columns, 1ull << 27);
    EXPECT_EQ(wide.headerStride, 1ull << 29);
    EXPECT_EQ(wide.payloadStride, 1ull << 36);
    EXPECT_EQ(wide.payloadSize, 1ull << 36);
    EXPECT_FALSE(wide.FitsU32());

    // 2^30 block rows of one column: the header alone passes 32 bits.
    const VrlcLayout tall = VrlcLayoutOf(32, 0xFFFFFFFFu);
    EXPECT_EQ(tall.blockRows, 1ull << 30);
    EXPECT_EQ(tall.headerSize, 1ull << 35);
    EXPECT_EQ(tall.payloadOffset, 1ull << 35);
    EXPECT_FALSE(tall.FitsU32());

    // 2048 x 4096 blocks make a payload of exactly 2^32 bytes, one more
    // than a 32-bit field holds; a block row fewer fits.
    EXPECT_EQ(VrlcLayoutOf(65536, 16384).payloadSize, 1ull << 32);
    EXPECT_FALSE(VrlcLayoutOf(65536, 16384).FitsU32());
    EXPECT_EQ(VrlcLayoutOf(65536, 16380).payloadSize, (1ull << 32) - (1ull << 20));
    EXPECT_TRUE(VrlcLayoutOf(65536, 16380).FitsU32());
}

}  // namespace
