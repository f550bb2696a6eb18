// Tile region masks: rectangles to one bit per tile, narrowed by other
// rectangles, handed to a descriptor.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/cframe_region_mask.h"
#include "gles/cframe/tests/frame_builder.h"

namespace {

// Checks how a region mask turns pixel rectangles into a bitmap with one bit per 32-pixel tile,
// and how that bitmap reaches a descriptor. A test queues rectangles with set_size or add_rect,
// which take the malloc allocator; build or intersect then writes the bits, using the frame's
// chunk list. Rectangle edges are inclusive, and a build leaves the rectangle list empty. The
// fixture holds one mask and borrows the chunks from its manager's frame.
const cframe_allocator kMallocAllocator = {nullptr, [](void*, size_t size) { return malloc(size); }, free};

class RegionMask : public cframe_test::FrameBuilder {
protected:
    void SetUp() override
    {
        FrameBuilder::SetUp();
        manager = Make();
        ASSERT_NE(nullptr, manager);
        chunks = manager->frame->arenas.uses[0].list;
        cframe_region_mask_reset(&mask);
        mask.tile_width = 0;
        mask.tile_height = 0;
    }
    void TearDown() override
    {
        // The mask goes first, while the manager's frame that lent the chunks still exists.
        cframe_region_mask_term(&mask, &kMallocAllocator);
        FrameBuilder::TearDown();
    }
    // Needs a built mask, since the loop limit comes from the stride. With a stride of 64 bytes it
    // tests 512 columns, so a stray bit far right of the target is counted too.
    uint32_t SetBits(uint32_t row)
    {
        uint32_t count = 0;
        for (uint32_t c = 0; c < mask.stride * 8; ++c) {
            count += static_cast<uint32_t>(cframe_region_mask_tile(&mask, c, row));
        }
        return count;
    }
    cframe_manager* manager = nullptr;
    cmem_chunk_list* chunks = nullptr;
    cframe_region_mask mask = {};
};

TEST_F(RegionMask, SizeRectangleMarksTheTargetsTiles)
{
    // The last pixel is 99, 39. As 99 / 32 = 3 and 39 / 32 = 1, tile columns 0 to 3 of rows 0 and
    // 1 get marked.
    cframe_region_mask_set_size(&mask, 100, 40, &kMallocAllocator);
    ASSERT_EQ(1u, mask.count);
    EXPECT_EQ(99u, mask.rects[0].right);
    EXPECT_EQ(39u, mask.rects[0].bottom);
    cframe_region_mask_build(100, 40, &mask, chunks);
    ASSERT_NE(nullptr, mask.bitmap);
    EXPECT_EQ(0u, reinterpret_cast<uint64_t>(mask.bitmap) % 64);
    EXPECT_EQ(2u, mask.rows);
    EXPECT_EQ(64u, mask.stride);
    for (uint32_t row = 0; row < 2; ++row) {
        EXPECT_EQ(4u, SetBits(row)) << row;
        EXPECT_EQ(1, cframe_region_mask_tile(&mask, 3, row));
    }
    EXPECT_EQ(1, mask.built);
    EXPECT_EQ(1, mask.dirty);
    EXPECT_EQ(0u, mask.count) << "the rectangles are consumed";
    // A multiple of 32 marks no tile beyond the target.
    cframe_region_mask mask64 = {};
    cframe_region_mask_set_size(&mask64, 64, 64, &kMallocAllocator);
    cframe_region_mask_build(64, 64, &mask64, chunks);
    EXPECT_EQ(2u, mask64.rows);
    EXPECT_EQ(0, cframe_region_mask_tile(&mask64, 2, 0));
    EXPECT_EQ(1, cframe_region_mask_tile(&mask64, 1, 1));
    cframe_region_mask_term(&mask64, &kMallocAllocator);
}

TEST_F(RegionMask, UnchangedSizeKeepsTheRectangles)
{
    cframe_region_mask_set_size(&mask, 100, 40, &kMallocAllocator);
    cframe_region_mask_build(100, 40, &mask, chunks);
    const cframe_region_rect extra = {0, 0, 5, 5};
    cframe_region_mask_add_rect(&mask, &kMallocAllocator, &extra);
    // The size is the one already held, so no size rectangle is added and the 5, 5 rectangle stays
    // alone.
    cframe_region_mask_set_size(&mask, 100, 40, &kMallocAllocator);
    EXPECT_EQ(1u, mask.count);
    EXPECT_EQ(5u, mask.rects[0].right);
    // Growing past the first capacity keeps every rectangle.
    for (uint32_t i = 0; i < 25; ++i) {
        const cframe_region_rect r = {i, i, i + 1, i + 1};
        cframe_region_mask_add_rect(&mask, &kMallocAllocator, &r);
    }
    EXPECT_EQ(26u, mask.count);
    EXPECT_EQ(40u, mask.capacity);
    // The extra rectangle sits at index 0, so index 25 holds the loop's last one, i = 24.
    EXPECT_EQ(24u, mask.rects[25].left);
}

TEST_F(RegionMask, IntersectLeavesOnlyTheCoveredTiles)
{
    cframe_region_mask_set_size(&mask, 100, 40, &kMallocAllocator);
    // Pixels 32 to 63 by 0 to 31 are exactly tile 1 of row 0, the one bit that survives.
    const cframe_region_rect column1 = {32, 0, 63, 31};
    ASSERT_EQ(0, cframe_region_mask_intersect(100, 40, &mask, chunks, &kMallocAllocator, &column1, 1));
    EXPECT_EQ(1u, SetBits(0));
    EXPECT_EQ(1, cframe_region_mask_tile(&mask, 1, 0));
    EXPECT_EQ(0u, SetBits(1));
    EXPECT_EQ(1, mask.enabled);
    // Two rectangles of one row overlapping: their union stays.
    cframe_region_mask other = {};
    cframe_region_mask_set_size(&other, 200, 32, &kMallocAllocator);
    // The first covers columns 2 and 3, the second columns 0 to 2 because 70 / 32 = 2. Column 2 is
    // in both and must not be cancelled or cut out; columns 4 to 6 of the 200-pixel target are
    // cleared.
    const cframe_region_rect pair[2] = {{64, 0, 127, 31}, {0, 0, 70, 31}};
    ASSERT_EQ(0, cframe_region_mask_intersect(200, 32, &other, chunks, &kMallocAllocator, pair, 2));
    for (uint32_t c = 0; c < 8; ++c) {
        EXPECT_EQ(c < 4 ? 1 : 0, cframe_region_mask_tile(&other, c, 0)) << c;
    }
    cframe_region_mask_term(&other, &kMallocAllocator);
}

TEST_F(RegionMask, ApplyWritesAddressStrideAndEnable)
{
    // Positions are in bits: the address starts at byte 4, the stride at byte 8 and the enable bit
    // is bit 0 of byte 10.
    const cframe_region_fields fields = {32, 64, 80};
    uint8_t descriptor[16];
    memset(descriptor, 0xFF, sizeof(descriptor));
    cframe_region_mask_apply(100, 40, descriptor, &fields, &mask, chunks);
    EXPECT_EQ(0u, descriptor[4] | descriptor[5] | descriptor[6] | descriptor[7]);
    EXPECT_EQ(0, descriptor[8]);
    // The stride takes 11 bits, so the upper five bits of this byte belong to the neighbours and
    // keep their ones.
    EXPECT_EQ(0xF8, descriptor[9]);
    EXPECT_EQ(0xFE, descriptor[10]);
    cframe_region_mask_set_size(&mask, 100, 40, &kMallocAllocator);
    cframe_region_mask_enable(&mask);
    // No build was called before this: apply itself builds the bitmap of an enabled mask.
    cframe_region_mask_apply(100, 40, descriptor, &fields, &mask, chunks);
    ASSERT_NE(nullptr, mask.bitmap);
    uint32_t address = 0;
    memcpy(&address, descriptor + 4, sizeof(address));
    EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uint64_t>(mask.bitmap)), address);
    EXPECT_EQ(64, descriptor[8]);
    EXPECT_EQ(0xF8, descriptor[9]);
    EXPECT_EQ(0xFF, descriptor[10]);
}

TEST(RegionRects, SortOrders)
{
    // Both share the left and top edges, so the order is settled by the right and bottom ones.
    const cframe_region_rect a = {1, 2, 3, 4};
    const cframe_region_rect b = {1, 2, 5, 6};
    EXPECT_EQ(-1, cframe_rect_compare_rows(&a, &b));
    EXPECT_EQ(1, cframe_rect_compare_columns(&b, &a));
    EXPECT_EQ(0, cframe_rect_compare_rows(&a, &a));
}

}  // namespace
