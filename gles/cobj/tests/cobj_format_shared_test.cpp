// This driver's format table against the Vulkan driver's view-format
// records, row by row: both are built from the one hardware description, so
// an image shared between the two is laid out, sampled, written and
// compressed alike.  Only the default swizzles, and the class this driver
// renders two-plane 4:2:0 targets by, are its own.
#include <gtest/gtest.h>

#include "gles/cobj/cobj_format.h"
#include "gles/cobj/gles_format.h"
#include "umd/desc/gpu_constants.h"

namespace {

cobj_format Word(uint32_t id, bool vrlc)
{
    const uint32_t selectors[4] = {0, 1, 2, 3};
    return cobj_format_make(id, selectors, 16, 0) | (vrlc ? COBJ_FORMAT_VRLC_BIT : 0);
}

TEST(CobjFormatShared, EveryRowAgreesWithTheVulkanRecord)
{
    for (uint32_t id = 1; id < COBJ_FORMAT_ROWS; ++id) {
        SCOPED_TRACE(id);
        const uint32_t* gl = cobj_format_table[id].column;
        const Gpu::ViewFormatInfo& vk = *Gpu::GetGpuViewFormatInfo(Gpu::ViewFormat{id});
        const bool srgb = vk.usage == Gpu::USAGE_SRGB;
        // The one class of this driver's own: it renders two-plane 4:2:0
        // targets as small floats and splits them after the frame.
        const bool split = id == 203 || id == 213;
        EXPECT_EQ(gl[COBJ_COL_CLASS], split  ? static_cast<uint32_t>(COBJ_CLASS_SMALL_FLOAT)
                                      : srgb ? static_cast<uint32_t>(COBJ_CLASS_UNORM)
                                             : vk.usage);
        EXPECT_EQ(gl[COBJ_COL_SRGB], srgb ? 1u : 0u);
        EXPECT_EQ(gl[COBJ_COL_TARGET_CLASS], vk.colorWriteFormat);
        EXPECT_EQ(gl[COBJ_COL_RANGE], vk.borderColor);
        const cobj_format plain = Word(id, false);
        const cobj_format compressed = Word(id, true);
        EXPECT_EQ(cobj_format_is_supported(compressed), vk.vrlc != 0 ? 1 : 0);
        if (gl[COBJ_COL_PLANE_BITS] == 0) {
            // No format: the Vulkan record is format 0's.
            EXPECT_EQ(cobj_format_is_supported(plain), 0);
            EXPECT_EQ(vk.components, 0u);
            continue;
        }
        EXPECT_EQ(gl[COBJ_COL_COMPONENTS], vk.components);
        EXPECT_EQ(gl[COBJ_COL_UNIFORM], vk.equalBits);
        for (uint32_t p = 0; p < 3; ++p) {
            SCOPED_TRACE(p);
            EXPECT_EQ(gl[COBJ_COL_PLANE_BITS + p], vk.bits[p]);
            if (vk.bits[p] != 0) {
                EXPECT_EQ(gl[COBJ_COL_BLOCK + 3 * p + 0], vk.clump[p].width);
                EXPECT_EQ(gl[COBJ_COL_BLOCK + 3 * p + 1], vk.clump[p].height);
                EXPECT_EQ(gl[COBJ_COL_BLOCK + 3 * p + 2], vk.clump[p].depth);
            }
        }
        for (uint32_t c = 0; c < 4; ++c) {
            EXPECT_EQ(gl[COBJ_COL_OFFSET + c], vk.leftShift[c]) << "channel " << c;
        }
    }
}

// A GL texture's tiled word is compressed exactly where the Vulkan record
// lets its view format compress, so a compressed texture exported as a
// dma-buf is one the Vulkan driver reads.
TEST(CobjFormatShared, TexturesCompressWhereTheVulkanRecordDoes)
{
    uint32_t compressed = 0;
    for (uint32_t row = 1; row < GLES_FORMAT_ROWS; ++row) {
        if ((gles_format_table[row].flags & GLES_FORMAT_VRLC) == 0) {
            continue;
        }
        SCOPED_TRACE(row);
        const cobj_format word = gles_format_gpu_format(nullptr, row, 0, COBJ_LAYOUT_ADAPTIVE_64, 1);
        const Gpu::ViewFormatInfo& vk = *Gpu::GetGpuViewFormatInfo(Gpu::ViewFormat{gles_format_row_format_id(row)});
        EXPECT_EQ((word & COBJ_FORMAT_VRLC_BIT) != 0, vk.vrlc != 0);
        compressed += (word & COBJ_FORMAT_VRLC_BIT) != 0 ? 1 : 0;
    }
    EXPECT_NE(compressed, 0u) << "no row compresses at all";
}

// The VRLC-capable ids as this driver's format word lists them, but for
// the cells the hardware table holds otherwise: the RGB8 and BGR8 integer
// formats and the RGB16 integer and float formats compress as their R, RG
// and RGBA siblings do, and the 16-bit UNORM formats, which the Vulkan
// records leave uncompressed, are not compressed.
TEST(CobjFormatShared, VrlcCapableIds)
{
    const uint32_t listed[] = {2,  3,  4,  5,  6,  7,  8,  9,  13, 14, 16, 20,  21,  23,  29,  30,  36, 37,
                               41, 42, 43, 44, 48, 49, 50, 58, 62, 64, 68, 74, 75,  76,  81,  82,  83, 95,
                               96, 97, 98, 99, 100, 122, 124, 125, 126, 129, 203, 213, 251};
    const uint32_t added[] = {27, 28, 34, 35, 88, 89, 90};
    bool want[COBJ_FORMAT_ROWS] = {};
    for (uint32_t id : listed) {
        want[id] = true;
    }
    for (uint32_t id : added) {
        want[id] = true;
    }
    for (uint32_t id = 0; id < COBJ_FORMAT_ROWS; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(cobj_format_is_supported(Word(id, true)), want[id] ? 1 : 0);
    }
    for (uint32_t id : {70u, 77u, 91u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(cobj_format_is_supported(Word(id, false)), 1);
    }
}

}  // namespace
