// Damage regions (clipping, bounding box, the tile-enable mask in command
// memory on the emulated device) and the layout of render command areas.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "model_fixture.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/mmngr/tests/mmngr_test_device.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/renderpass/damage_region.h"
#include "umd/vulkan/renderpass/rendering_info.h"

namespace {

// Drives damage-region handling in two stages and checks the numbers each stage produces.
// ReplaceDamageRenderArea turns application rectangles into a clipped list and a render area;
// DisposeTemConfig turns such a list into a mask with one bit per tile. The plain tests cover the
// first stage with host memory alone, while TileMaskTest builds a command-memory allocator on the
// emulated device and reads the mask bytes back. The closing tests pin the size, alignment and
// offsets of command areas, which other code reaches by address arithmetic.
struct DamageCase {
    const char* name;
    std::vector<Rect2D> regions;
    std::vector<Rect2D> kept;
    Rect2D area;  // the render area afterwards
};

// Compares field by field, so the tests need no equality operator on Rect2D.
bool SameRect(const Rect2D& a, const Rect2D& b)
{
    return a.offset.x == b.offset.x && a.offset.y == b.offset.y && a.extent.width == b.extent.width &&
           a.extent.height == b.extent.height;
}

TEST(DamageRegionTest, RectanglesAreClippedAndBoundTheRenderArea)
{
    // Differs from every bounding box in the table, so a case that expects `given` shows that the
    // area was left alone.
    const Rect2D given = {{5, 6}, {70, 80}};
    // The frame buffer is 100 x 100. In the second case {60,70} + {100,100} is cut to 40 x 30, and
    // the box over both rectangles runs from 10 to 100 on each axis, hence 90 x 90. In the last
    // two cases the list ends up empty and the area keeps its old value; an offset of exactly 100
    // already counts as outside.
    const DamageCase cases[] = {
        {"negative offset clipped to 0", {{{-10, -10}, {50, 50}}}, {{{0, 0}, {50, 50}}}, {{0, 0}, {50, 50}}},
        {"two rectangles, the second clipped",
         {{{10, 10}, {20, 20}}, {{60, 70}, {100, 100}}},
         {{{10, 10}, {20, 20}}, {{60, 70}, {40, 30}}},
         {{10, 10}, {90, 90}}},
        {"one covering everything", {{{10, 10}, {5, 5}}, {{0, 0}, {100, 100}}}, {}, given},
        {"all outside", {{{100, 0}, {10, 10}}, {{0, 150}, {10, 10}}}, {}, given},
    };
    TestSupport::HostAllocator host;
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        Core::DamageRectVector rects(host.Allocator());
        Rect2D area = given;
        const Core::RenderPassDamageRegionBeginInfo info = {static_cast<uint32_t>(c.regions.size()), c.regions.data()};
        ASSERT_EQ(Core::DamageRegion::ReplaceDamageRenderArea(&info, 100, 100, area, rects), EC_SUCCESS);
        EXPECT_TRUE(SameRect(area, c.area)) << area.offset.x << "," << area.offset.y << " " << area.extent.width << "x"
                                            << area.extent.height;
        // The size has to match before the loop indexes rects by the expected count.
        ASSERT_EQ(rects.Size(), c.kept.size());
        for (size_t i = 0; i < c.kept.size(); ++i) {
            EXPECT_TRUE(SameRect(rects[i], c.kept[i])) << i;
        }
    }
}

// A zero count with a valid pointer, a count with a null pointer, and a null info all succeed
// without effect. The list starts with one entry, so a call that cleared it or appended to it
// would change the size.
TEST(DamageRegionTest, WithoutRectanglesNothingChanges)
{
    TestSupport::HostAllocator host;
    Core::DamageRectVector rects(host.Allocator());
    const Rect2D old = {{1, 2}, {3, 4}};
    ASSERT_TRUE(rects.PushBack(old));
    const Rect2D regions[] = {{{0, 0}, {10, 10}}};
    const Core::RenderPassDamageRegionBeginInfo infos[] = {{0, regions}, {1, nullptr}};
    for (const auto& info : infos) {
        Rect2D area = {{5, 6}, {7, 8}};
        EXPECT_EQ(Core::DamageRegion::ReplaceDamageRenderArea(&info, 100, 100, area, rects), EC_SUCCESS);
        EXPECT_TRUE(SameRect(area, Rect2D{{5, 6}, {7, 8}}));
        ASSERT_EQ(rects.Size(), 1u);
    }
    Rect2D area = {{5, 6}, {7, 8}};
    EXPECT_EQ(Core::DamageRegion::ReplaceDamageRenderArea(static_cast<const Core::RenderPassDamageRegionBeginInfo*>(nullptr),
                                                          100, 100, area, rects),
              EC_SUCCESS);
    EXPECT_EQ(rects.Size(), 1u);
}

TEST(DamageRegionTest, AFailedAppendIsError2)
{
    TestSupport::HostAllocator host;
    Core::DamageRectVector rects(host.Allocator());
    const Rect2D regions[] = {{{0, 0}, {10, 10}}};
    const Core::RenderPassDamageRegionBeginInfo info = {1, regions};
    Rect2D area = {{0, 0}, {100, 100}};
    // Every host allocation fails from here, so the first append to the empty list cannot get
    // storage. It is switched off again before the list is destroyed.
    host.FailAll(true);
    EXPECT_EQ(Core::DamageRegion::ReplaceDamageRenderArea(&info, 100, 100, area, rects), EC_OUT_OF_HOST_MEMORY);
    host.FailAll(false);
}

// Same-address command memory on the emulated device, and a rendering info
// that only carries a frame-buffer size.
class TileMaskTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cmd.Init(), 0u); }

    // Runs DisposeTemConfig for one frame-buffer size and tile size index. The rectangle list dies
    // on return, but the mask lies in memory obtained through cmd, so the result stays readable
    // for the rest of the test.
    Core::DamageRegion::TemInfo Mask(uint32_t width, uint32_t height, uint32_t tileIndex,
                                    const std::vector<Rect2D>& rects)
    {
        Core::RenderingInfo info;
        info.SetFrameBuffer(width, height, 1);
        Core::DamageRectVector list(host.Allocator());
        for (const Rect2D& r : rects) {
            EXPECT_TRUE(list.PushBack(r));
        }
        // Zeroed first, so a field the call leaves unwritten reads as false, 0 or null.
        Core::DamageRegion::TemInfo tem = {};
        Core::DamageRegion::DisposeTemConfig(cmd, info, list, tileIndex, tem);
        return tem;
    }

    // Copies the whole mask, padding at the end of each row included. Call it only when a mask was
    // configured, since it reads through tem.mask.
    static std::vector<uint8_t> Bytes(const Core::DamageRegion::TemInfo& tem)
    {
        return std::vector<uint8_t>(tem.mask, tem.mask + static_cast<size_t>(tem.rowPitch) * tem.tileRows);
    }

    // The order of these members matters: the backend points at dev.memory, the context at the
    // backend, and cmd at the context. Members are built in this order and destroyed in reverse,
    // so each outlives whatever points to it.
    TestDevice dev;
    Mmngr::DevMemBackend backend{&dev.memory};
    Mmngr::DevMemRegionContext context{&backend, 0};
    Core::CommandMemAllocator cmd{reinterpret_cast<uint64_t>(&context), Core::ApiMode::VULKAN};
    TestSupport::HostAllocator host;
};

TEST_F(TileMaskTest, MaskGeometryOfAFullHdFrameBuffer)
{
    // 16 x 16 tiles: 120 across, 68 rows, each row padded to 128 bytes.
    const Core::DamageRegion::TemInfo tem = Mask(1920, 1080, 2, {{{0, 0}, {16, 16}}});
    // 1080 / 16 is 67.5, so the partly covered last row counts as a 68th. 120 tiles need 120 bits,
    // or 15 bytes, which the row pitch pads to 128; 128 * 68 gives the 8704 bytes.
    EXPECT_TRUE(tem.configured);
    EXPECT_EQ(tem.tileWidth, 16u);
    EXPECT_EQ(tem.tileHeight, 16u);
    EXPECT_EQ(tem.tilesAcross, 120u);
    EXPECT_EQ(tem.tileRows, 68u);
    EXPECT_EQ(tem.rowPitch, 128u);
    EXPECT_EQ(tem.rowPitch * tem.tileRows, 8704u);
    ASSERT_NE(tem.mask, nullptr);
    EXPECT_EQ(reinterpret_cast<uint64_t>(tem.mask) % 64, 0u);
    std::vector<uint8_t> expected(8704, 0);
    // The rectangle covers tile 0 of row 0 exactly, which is the lowest bit of the first byte.
    expected[0] = 0x01;
    EXPECT_EQ(Bytes(tem), expected);
}

TEST_F(TileMaskTest, RectanglesSetTheBitsOfTheTilesTheyTouch)
{
    struct Case {
        const char* name;
        Rect2D rect;
        std::vector<std::pair<size_t, uint8_t>> set;  // byte, value; every other byte 0
    };
    // 16 x 16 tiles on 1920 x 64: 4 rows of 128 bytes.
    const Case cases[] = {
        {"tiles 5 to 20 of row 1", {{5 * 16, 16}, {16 * 16, 16}}, {{128 + 0, 0xE0}, {128 + 1, 0xFF}, {128 + 2, 0x1F}}},
        {"tiles 2 to 4, one byte", {{2 * 16, 0}, {3 * 16, 1}}, {{0, 0x1C}}},
        {"tiles 0 to 7 end on a byte's last bit", {{0, 0}, {8 * 16, 16}}, {{0, 0xFF}}},
        {"two rows, partial tiles", {{15, 17}, {2, 20}}, {{128, 0x03}, {256, 0x03}}},
        {"rows past the frame buffer are not written", {{0, 48}, {16, 100}}, {{384, 0x01}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Core::DamageRegion::TemInfo tem = Mask(1920, 64, 2, {c.rect});
        ASSERT_EQ(tem.rowPitch, 128u);
        ASSERT_EQ(tem.tileRows, 4u);
        std::vector<uint8_t> expected(512, 0);
        for (const auto& [byte, value] : c.set) {
            expected[byte] = value;
        }
        // Comparing the full 512 bytes also catches stray bits in tiles the rectangle does not
        // touch.
        EXPECT_EQ(Bytes(tem), expected);
    }
}

TEST_F(TileMaskTest, WithoutRectanglesOrAValidTileSizeNoMaskIsConfigured)
{
    EXPECT_FALSE(Mask(1920, 1080, 2, {}).configured);
    // Created after the first call, so only the call with the bad index is counted.
    RenderPassTest::LogLines log;
    const Core::DamageRegion::TemInfo tem = Mask(1920, 1080, 8, {{{0, 0}, {16, 16}}});
    EXPECT_FALSE(tem.configured);
    EXPECT_EQ(tem.mask, nullptr);
    EXPECT_EQ(log.Count("ERROR", "Invalid tile size index(8) for the damage region."), 1);
}

TEST_F(TileMaskTest, RenderCommandAreasAreZeroedAndAligned)
{
    const uint64_t size = Core::CommandAreaRender::GetCommandAreaRenderSize(3, 24);
    Core::CommandAreaRender* area = Core::CallocCommandAreaRender(cmd, size);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(reinterpret_cast<uint64_t>(area) % 128, 0u);
    const std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(area), reinterpret_cast<uint8_t*>(area) + size);
    // All bytes up to the requested size are checked, including the 24 bytes asked for beyond the
    // render targets.
    EXPECT_EQ(bytes, std::vector<uint8_t>(size, 0));
}

TEST(CommandAreaRenderTest, SizesAndAddresses)
{
    EXPECT_EQ(Core::CommandAreaRender::GetCommandAreaRenderSize(0, 0), 384u);
    EXPECT_EQ(Core::CommandAreaRender::GetCommandAreaRenderSize(1, 0), 384u);
    // The base of 384 bytes covers up to one render target, and each further one adds 64: 384 + 3
    // * 64 + 24 = 600.
    EXPECT_EQ(Core::CommandAreaRender::GetCommandAreaRenderSize(4, 24), 600u);
    // 0x10000 does not fit in 16 bits, so a sum kept in a narrower type would fail here.
    EXPECT_EQ(Core::CommandAreaRender::GetCommandAreaRenderSize(2, 0x10000), 448u + 0x10000);
    // A made-up address with round digits, so each result shows its offset directly.
    auto* area = reinterpret_cast<Core::CommandAreaRender*>(0x100000);
    EXPECT_EQ(Core::GetTilingEmitAddress(area), 0x100000u);
    EXPECT_EQ(Core::GetRenderingEmitAddress(area), 0x100040u);
    EXPECT_EQ(Core::GetFrameBufferAddress(area), 0x100080u);
    EXPECT_EQ(Core::GetSubsidiaryAddress(area, 1), 0x100000u + 384);
    // Subsidiary areas start at 384 and lie 64 bytes apart, so number 3 is at 384 + 2 * 64 = 512.
    EXPECT_EQ(Core::GetSubsidiaryAddress(area, 3), 0x100000u + 512);
    // Slices of three render targets over four layers lie 640 bytes apart
    // (512 rounded up a whole step), not 384.
    const uint64_t stride =
        Core::CommandAreaRender::GetAreaStride(Core::CommandAreaRender::GetCommandAreaRenderSize(3, 0), 4);
    EXPECT_EQ(stride, 640u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(Core::AdvanceCommandAreaRender(area, 2, stride)), 0x100000u + 1280);
    EXPECT_EQ(Core::GetCommandAreaFrameShaderSize(0), 1376u);
    EXPECT_EQ(Core::CommandAreaFrameShader::GetCommandAreaFrameShaderSize(3), 1376u + 96);
}

}  // namespace
