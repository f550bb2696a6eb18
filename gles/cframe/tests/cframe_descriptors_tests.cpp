// Frame-buffer and render-target descriptors, and the sizes pass building
// derives from a frame.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <bit>
#include <limits>
#include <string>

#include "gles/cframe/builtin/cframe_clear.h"
#include "gles/cframe/jobs/cframe_descriptors.h"
#include "gles/cframe/cframe_frame_clears.h"
#include "gles/cframe/jobs/cframe_layer_passes.h"
#include "gles/cframe/cframe_module.h"
#include "gles/cframe/jobs/cframe_snapshot.h"
#include "gles/cframe/tests/frame_builder.h"

namespace {

using namespace Kmd;

// Selectors 0 to 3 map each component to the channel of the same number, so tests using this
// helper vary only the format id and the layout.
cobj_format DescFormat(uint32_t id, uint32_t layout)
{
    const uint32_t selectors[4] = {0, 1, 2, 3};
    return cobj_format_make(id, selectors, 4, layout);
}

// Which component each memory channel of a colour target is written
// from: ordered write formats and YUV take the components as they are,
// replicated-red and opaque formats have their own tables, every other
// format inverts its selectors.
TEST(PassDescriptors, ComponentTableByWriteFormatAndSelectors)
{
    // Selectors say which memory channel a component reads; the table says the reverse, which
    // component a channel is written from. For id 64 with {2, 1, 0, 5}, component 0 reads channel
    // 2, so channel 2 takes component 0. No selector names channel 3, so its entry is 4. The
    // permutation {2, 1, 0, 3} is its own inverse, which is why that row looks the same on both
    // sides.
    const struct {
        uint32_t id;
        uint32_t selectors[4];
        uint32_t table[4];
    } cases[] = {
        {37, {2, 1, 0, 3}, {2, 1, 0, 3}},   // write format 3: inverted selectors
        {37, {0, 1, 2, 5}, {0, 1, 2, 4}},   // a constant alpha names no component
        {74, {2, 1, 0, 3}, {0, 1, 2, 3}},   // write format 15: component order
        {98, {3, 2, 1, 0}, {0, 1, 2, 3}},   // write format 24
        {203, {2, 1, 0, 5}, {0, 1, 2, 3}},  // YUV
        {9, {0, 0, 0, 5}, {0, 4, 4, 4}},    // replicated red from the first component
        {9, {0, 4, 4, 4}, {0, 4, 4, 4}},
        {16, {0, 0, 0, 3}, {0, 3, 4, 4}},   // replicated red and alpha
        {64, {0, 1, 2, 5}, {0, 1, 2, 3}},
        {29, {0, 1, 2, 5}, {0, 1, 2, 5}},
        {64, {2, 1, 0, 5}, {2, 1, 0, 4}},   // not opaque RGB: inverted selectors
    };
    for (const auto& c : cases) {
        // The selectors are read back from the packed word before decoding, so a packing error
        // shows up separately from an error in the component table.
        const cobj_format format = cobj_format_make(c.id, c.selectors, 4, 0);
        EXPECT_EQ(c.selectors[0], cframe_format_swizzle0(format));
        EXPECT_EQ(c.selectors[1], cframe_format_swizzle1(format));
        EXPECT_EQ(c.selectors[2], cframe_format_swizzle2(format));
        EXPECT_EQ(c.selectors[3], cframe_format_swizzle3(format));
        cframe_format_description description;
        cframe_format_description_decode(&description, format);
        for (uint32_t s = 0; s < 4; ++s) {
            EXPECT_EQ(c.table[s], description.channels[s]) << "format " << c.id << " channel " << s;
        }
    }
    // An all-zero format word must read as selector 6, a value outside the 0 to 5 that the cases
    // above pack.
    EXPECT_EQ(6u, cframe_format_swizzle0(0));
    EXPECT_EQ(6u, cframe_format_swizzle3(0));
}

// The depth is clamped to 0..1 and then scaled by the format code. Code 0 uses 16 bits, code 2
// uses 24 bits, and code 5 keeps the bits of the float. So 2.0 becomes the bits of 1.0f under code
// 5 and 16777215 under code 2, while -1.0 and NaN both end as 0.
TEST(PassDescriptors, DepthClearValueByFormat)
{
    struct Case {
        float z;
        uint32_t code;
        // With no depth attachment the code is ignored and the 24-bit scale applies: 1.0 with code
        // 0 gives 16777215 here, not the 65535 of a 16-bit format.
        uint8_t has_depth;
        // Scaled values round to the nearest integer: 0.5 × 65535 = 32767.5 gives 32768, and 0.5 ×
        // 16777215 = 8388607.5 gives 8388608. Truncation would miss both by one. The smallest
        // denormal scales to almost nothing and rounds to 0.
        uint32_t bits;
    } cases[] = {
        {0.5f, 0, 1, 32768},
        {2.0f, 5, 1, std::bit_cast<uint32_t>(1.0f)},
        {2.0f, 2, 1, 16777215},
        {0.25f, 5, 1, std::bit_cast<uint32_t>(0.25f)},
        {NAN, 5, 1, 0},
        {NAN, 0, 1, 0},
        {std::numeric_limits<float>::denorm_min(), 2, 1, 0},
        {-1.0f, 2, 1, 0},
        {1.0f, 0, 0, 16777215},
        {0.5f, 2, 1, 8388608},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.z << " code " << c.code);
        EXPECT_EQ(c.bits, cframe_depth_clear_bits(c.z, c.code, c.has_depth));
    }
}

TEST(PassDescriptors, TwoPlaneYuvTargetAndSmallFrameInterleave)
{
    cframe_pass_input in = {};
    in.width = 48;
    in.height = 48;
    // The area holds inclusive maxima, so 47 is the last column of a frame 48 wide.
    in.area[2] = 47;
    in.area[3] = 47;
    in.colour_count = 1;
    in.draw_work = 1;
    in.colour[0].present = 1;
    in.colour[0].stored = 1;
    cframe_format_description_decode(&in.colour[0].format, DescFormat(213, 2));
    in.colour[0].address = 0x100000;
    in.colour[0].row_stride = 64;
    in.colour[0].chroma_address = 0x200000;
    in.colour[0].chroma_row_stride = 32;
    in.colour[0].width = 48;
    in.colour[0].height = 48;
    in.depth.present = 1;
    in.depth.stored = 1;
    cframe_format_description_decode(&in.depth.format, DescFormat(129, 2));
    in.depth.address = 0x300000;
    in.active_mask = 1ull << 40;
    // Eight target descriptors of 64 bytes each. The tests step through them by adding multiples
    // of 64 to the base.
    alignas(8) uint8_t rtds[8 * 64] = {};
    alignas(8) uint8_t fbd[128] = {};
    // The targets are filled first because the frame-buffer fill below takes the same array as an
    // input.
    cframe_pass_fill_rtds(&in, rtds);
    cframe_pass_fill_fbd(&in, rtds, fbd);
    EXPECT_EQ(6u, cframe_desc_get(rtds, RTD_COLOR_WRITE_FORMAT));
    EXPECT_EQ(1u, cframe_desc_get(rtds, RTD_INTERNAL_BUFFER_FORMAT));
    EXPECT_EQ(0u, cframe_desc_get(rtds, RTD_WRITEBACK_ENABLE));
    EXPECT_EQ(40u, cframe_desc_get(rtds + 64, RTD_COLOR_WRITE_FORMAT));
    EXPECT_EQ(0x100000u, cframe_desc_get(rtds + 64, RTD_COLOR_WRITE_ADDRESS));
    EXPECT_EQ(41u, cframe_desc_get(rtds + 128, RTD_COLOR_WRITE_FORMAT));
    EXPECT_EQ(0x200000u, cframe_desc_get(rtds + 128, RTD_COLOR_WRITE_ADDRESS));
    // The chroma plane has to take its own stride of 32; the luma stride of 64 in this descriptor
    // would mean that the planes got mixed up.
    EXPECT_EQ(32u, cframe_desc_get(rtds + 128, RTD_COLOR_WRITE_ROW_STRIDE));
    // A tiled depth target on a frame below 64 × 64 is written in the small
    // interleave.
    EXPECT_EQ(1u, cframe_desc_get(fbd, FBD_DEPTH_WRITEBACK_ENABLE));
    EXPECT_EQ(1u, cframe_desc_get(fbd, FBD_DEPTH_WRITE_INTERLEAVE_MODE));
    EXPECT_EQ(0x300000u, cframe_desc_get(fbd, FBD_DEPTH_WRITE_ADDRESS));
    EXPECT_EQ(0u, cframe_desc_get(fbd, FBD_NO_DEPTH));
    // The count stays at 1, following colour_count, although descriptors 1 and 2 have been filled
    // for the two planes.
    EXPECT_EQ(1u, cframe_desc_get(fbd, FBD_RT_NUMBER));
}

// A two-plane 4:2:0 target renders the frame through target 0, never
// written back, and writes luma and chroma through targets 1 and 2 in
// linear rows; both formats, every code and tile format as the frame
// takes them.
TEST(PassDescriptors, TwoPlaneYuvTargetsOfBothFormats)
{
    // The two plane codes of a format are neighbours, 38 and 39 for id 203 and 40 and 41 for id
    // 213, while target 0 has write and tile codes of its own.
    const struct {
        uint32_t id;
        uint64_t frame_write;
        uint64_t frame_tile;
        uint64_t luma_write;
        uint64_t chroma_write;
    } cases[] = {{203, 2, 0, 38, 39}, {213, 6, 1, 40, 41}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        cframe_pass_input in = {};
        in.width = 128;
        in.height = 128;
        in.colour_count = 1;
        in.draw_work = 1;
        in.colour[0].present = 1;
        in.colour[0].stored = 1;
        // The format is built with layout 2 on purpose: the planes are still expected in
        // interleave mode 0 below, so the layout of the surface must not carry over to them.
        cframe_format_description_decode(&in.colour[0].format, DescFormat(c.id, 2));
        in.colour[0].address = 0x100000;
        in.colour[0].row_stride = 128;
        in.colour[0].chroma_address = 0x200000;
        in.colour[0].chroma_row_stride = 128;
        in.colour[0].width = 128;
        in.colour[0].height = 128;
        alignas(8) uint8_t rtds[8 * 64] = {};
        cframe_pass_fill_rtds(&in, rtds);
        EXPECT_EQ(c.frame_write, cframe_desc_get(rtds, RTD_COLOR_WRITE_FORMAT));
        EXPECT_EQ(c.frame_tile, cframe_desc_get(rtds, RTD_INTERNAL_BUFFER_FORMAT));
        EXPECT_EQ(6u, cframe_desc_get(rtds, RTD_FS_OUTPUT_FORMAT));
        EXPECT_EQ(0u, cframe_desc_get(rtds, RTD_WRITEBACK_ENABLE));
        // The planes start one and two descriptors after target 0, at bytes 64 and 128, and differ
        // only in write format and address. Sharing one list of checks keeps the tile format,
        // interleave and stride the same for both.
        const struct {
            const uint8_t* rtd;
            uint64_t write;
            uint64_t address;
        } planes[] = {{rtds + 64, c.luma_write, 0x100000}, {rtds + 128, c.chroma_write, 0x200000}};
        for (const auto& p : planes) {
            EXPECT_EQ(p.write, cframe_desc_get(p.rtd, RTD_COLOR_WRITE_FORMAT));
            EXPECT_EQ(7u, cframe_desc_get(p.rtd, RTD_INTERNAL_BUFFER_FORMAT));
            EXPECT_EQ(0u, cframe_desc_get(p.rtd, RTD_WRITE_INTERLEAVE_MODE));
            EXPECT_EQ(p.address, cframe_desc_get(p.rtd, RTD_COLOR_WRITE_ADDRESS));
            EXPECT_EQ(128u, cframe_desc_get(p.rtd, RTD_COLOR_WRITE_ROW_STRIDE));
        }
    }
}

// How a stored colour target's samples reach memory, by its format and the
// attachment's sample storage mode: fixed-point tile formats average on
// write-back when the samples are kept resolved (mode 1), raw integer and
// float ones cannot (a resolve draw does it), and mode 3 writes every sample.
TEST(PassDescriptors, WriteBackAveragingByFormatAndStorageMode)
{
    // For the fixed-point formats the averaging field repeats the storage mode: 0, 1 or 3. The two
    // float formats expect 0 even in mode 1. The sRGB field is set only when an sRGB format is
    // really averaged, so format 15 has it in mode 1 and loses it in mode 3.
    struct Case {
        uint32_t id;
        uint32_t storage_mode;
        uint64_t tile_format;
        uint64_t output_format;
        uint64_t averaging;
        uint64_t srgb_averaging;
    } cases[] = {
        {37, 1, 0, 6, 1, 0},   // RGBA8 unorm
        {37, 0, 0, 6, 0, 0},   // single-sampled
        {37, 3, 0, 6, 3, 0},   // every sample kept
        {15, 1, 2, 6, 1, 1},   // R8 sRGB
        {15, 3, 2, 6, 3, 0},
        {4, 1, 1, 6, 1, 0},    // R5G6B5 in 10-bit lanes
        {76, 1, 7, 1, 0, 0},   // R16 float
        {100, 1, 7, 0, 0, 0},  // R32 float
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.id << " storage mode " << c.storage_mode);
        cframe_pass_input in = {};
        in.width = 64;
        in.height = 64;
        in.colour_count = 1;
        in.draw_work = 1;
        // Storage mode 0 goes with a single-sampled pass; the others run with sample mode 2, which
        // is four samples.
        in.msaa_mode = c.storage_mode == 0 ? 0 : 2;
        in.colour[0].present = 1;
        in.colour[0].stored = 1;
        in.colour[0].storage_mode = c.storage_mode;
        cframe_format_description_decode(&in.colour[0].format, DescFormat(c.id, 2));
        in.colour[0].address = 0x100000;
        in.colour[0].row_stride = 256;
        in.colour[0].width = 64;
        in.colour[0].height = 64;
        alignas(8) uint8_t rtds[CFRAME_PASS_TARGETS * GLES_RTD_BYTES] = {};
        cframe_pass_fill_rtds(&in, rtds);
        // Write-back stays on in every case. A format that cannot average still has its target
        // written; only the averaging field drops to 0.
        EXPECT_EQ(1u, cframe_desc_get(rtds, RTD_WRITEBACK_ENABLE));
        EXPECT_EQ(c.tile_format, cframe_desc_get(rtds, RTD_INTERNAL_BUFFER_FORMAT));
        EXPECT_EQ(c.output_format, cframe_desc_get(rtds, RTD_FS_OUTPUT_FORMAT));
        EXPECT_EQ(c.averaging, cframe_desc_get(rtds, RTD_WRITE_SAMPLE_AVERAGING_MODE));
        EXPECT_EQ(c.srgb_averaging, cframe_desc_get(rtds, RTD_SRGB_AVERAGING));
    }
}

TEST(PassDescriptors, HeaderOnlyPassClipsTheBoxAndSizesTiles)
{
    cframe_pass_input in = {};
    in.width = 100;
    in.height = 50;
    in.area[2] = 99;
    in.area[3] = 49;
    uint8_t header[128] = {};
    // The box uses inclusive maxima and reaches far past the 100 × 50 frame, so both maxima have
    // to be cut back to 99 and 49.
    const uint32_t larger[4] = {0, 0, 500, 500};
    cframe_pass_header_fill(&in, larger, header);
    EXPECT_EQ(1u, cframe_desc_get(header, FBD_RT_NUMBER)) << "no colour target still counts one";
    EXPECT_EQ(99u, cframe_desc_get(header, FBD_BBOX_MAX_X));
    EXPECT_EQ(49u, cframe_desc_get(header, FBD_BBOX_MAX_Y));
    // The size fields hold the size minus one: a width of 100 is stored as 99.
    EXPECT_EQ(99u, cframe_desc_get(header, FBD_WIDTH));
    EXPECT_EQ(4u, cframe_desc_get(header, FBD_IB_PARTITION));
    EXPECT_EQ(7u, cframe_desc_get(header, FBD_EFFECTIVE_TILE_SIZE));
    // This box lies wholly outside the frame. Clipping its right edge from 300 to 99 would put the
    // maximum below the minimum of 200, so the maximum is expected to come back up to the minimum.
    // The result is a box of one pixel at 200, 100 instead of an inverted one.
    const uint32_t outside[4] = {200, 100, 300, 120};
    cframe_pass_header_fill(&in, outside, header);
    EXPECT_EQ(200u, cframe_desc_get(header, FBD_BBOX_MIN_X));
    EXPECT_EQ(200u, cframe_desc_get(header, FBD_BBOX_MAX_X));
    EXPECT_EQ(100u, cframe_desc_get(header, FBD_BBOX_MIN_Y));
    EXPECT_EQ(100u, cframe_desc_get(header, FBD_BBOX_MAX_Y));
    // Four 64-bit targets on four samples take smaller tiles; a sample mode
    // above 2 counts no samples.
    in.colour_count = 4;
    for (uint32_t i = 0; i < 4; ++i) {
        // Only the tile format is set and the targets are not marked present, so the count of 4
        // checked below comes from colour_count.
        in.colour[i].format.tile_format = 8;
    }
    in.msaa_mode = 2;
    cframe_pass_header_fill(&in, larger, header);
    EXPECT_EQ(4u, cframe_desc_get(header, FBD_RT_NUMBER));
    EXPECT_EQ(2u, cframe_desc_get(header, FBD_EFFECTIVE_TILE_SIZE));
    // The four targets are unchanged and only the sample mode differs, so the return from 2 to 7
    // shows that the samples, too, drove the smaller tile size.
    in.msaa_mode = 3;
    cframe_pass_header_fill(&in, larger, header);
    EXPECT_EQ(7u, cframe_desc_get(header, FBD_EFFECTIVE_TILE_SIZE));
}

TEST(PassDescriptors, MultiviewBitsOfHeaderAndFullPass)
{
    struct Case {
        uint8_t mode;
        uint8_t by_vr;
        uint64_t vr;
        uint64_t multiview;
    };
    // Mode 0 sets neither bit even when by_vr is 1, and mode 1 sets the multiview bit even then.
    // Only in mode 2 does by_vr decide: 1 gives the VR bit and 0 the multiview bit. The two bits
    // are not set together in any case.
    const Case cases[] = {{0, 1, 0, 0}, {1, 1, 0, 1}, {2, 0, 0, 1}, {2, 1, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " by VR " << int(c.by_vr));
        cframe_pass_input in = {};
        in.width = 64;
        in.height = 64;
        in.multiview_mode = c.mode;
        in.multiview_by_vr = c.by_vr;
        const uint32_t box[4] = {0, 0, 63, 63};
        uint8_t header[128];
        // Starting from all ones means that an expected 0 can only come from the fill clearing the
        // bit. A fill that merely sets bits would fail here. The full frame-buffer descriptor
        // below is prepared the same way.
        memset(header, 0xFF, sizeof(header));
        cframe_pass_header_fill(&in, box, header);
        EXPECT_EQ(c.vr, cframe_desc_get(header, FBD_VR_ENABLE));
        EXPECT_EQ(c.multiview, cframe_desc_get(header, FBD_MULTI_VIEW_ENABLE));
        uint8_t rtds[CFRAME_PASS_TARGETS * GLES_RTD_BYTES] = {};
        uint8_t fbd[128];
        memset(fbd, 0xFF, sizeof(fbd));
        cframe_pass_fill_fbd(&in, rtds, fbd);
        EXPECT_EQ(c.vr, cframe_desc_get(fbd, FBD_VR_ENABLE));
        EXPECT_EQ(c.multiview, cframe_desc_get(fbd, FBD_MULTI_VIEW_ENABLE));
    }
}

// The header-only fill and the full fill must write the same coarse-Z words, both taken from pass
// 0 through the input, so both descriptors go through one list of checks.
TEST(PassDescriptors, EveryLayerNamesTheCoarseZBufferOfPassZero)
{
    cframe_layer_pass pass0 = {};
    pass0.cz_present = 1;
    pass0.cz_address = 0x12345000ull;
    // Both strides share one 64-bit word: the surface stride 0x800 in the upper half and the row
    // stride 0x40 in the lower half.
    pass0.cz_strides = (0x800ull << 32) | 0x40u;
    pass0.cz_zmin_major = 1;
    cframe_pass_input in = {};
    in.width = 64;
    in.height = 64;
    // The input holds a pointer to pass0 and not a copy, so pass0 has to outlive the fills, and
    // later changes to it are seen without touching the input.
    in.pass0 = &pass0;
    const uint32_t box[4] = {0, 0, 63, 63};
    uint8_t header[128] = {};
    cframe_pass_header_fill(&in, box, header);
    uint8_t fbd[128] = {};
    uint8_t rtds[CFRAME_PASS_TARGETS * GLES_RTD_BYTES] = {};
    cframe_pass_fill_fbd(&in, rtds, fbd);
    for (const uint8_t* d : {static_cast<const uint8_t*>(header), static_cast<const uint8_t*>(fbd)}) {
        EXPECT_EQ(1u, cframe_desc_get(d, FBD_CZ_ENABLE));
        EXPECT_EQ(1u, cframe_desc_get(d, FBD_CZ_STORE_ZMIN_AS_MAJOR));
        EXPECT_EQ(0x12345000ull, cframe_desc_get(d, FBD_CZ_WRITE_ADDRESS));
        EXPECT_EQ(0x40u, cframe_desc_get(d, FBD_CZ_WRITE_ROW_STRIDE));
        EXPECT_EQ(0x800u, cframe_desc_get(d, FBD_CZ_WRITE_SURFACE_STRIDE));
    }
    // Without a buffer in pass 0 both bits go and the words stay.
    pass0.cz_present = 0;
    // cz_zmin_major is still 1 in pass0, so the second bit going to 0 shows that it depends on the
    // buffer being present. The descriptor is not zeroed between the two fills, so the address
    // check holds whether the word is rewritten or left alone.
    cframe_pass_fill_fbd(&in, rtds, fbd);
    EXPECT_EQ(0u, cframe_desc_get(fbd, FBD_CZ_ENABLE));
    EXPECT_EQ(0u, cframe_desc_get(fbd, FBD_CZ_STORE_ZMIN_AS_MAJOR));
    EXPECT_EQ(0x12345000ull, cframe_desc_get(fbd, FBD_CZ_WRITE_ADDRESS));
}

TEST(PassDescriptors, RtNumberFollowsTheUsedTargets)
{
    cframe_pass_input in = {};
    in.colour_count = 0;
    // A pass without colour targets still counts one.
    EXPECT_EQ(1u, cframe_rt_count(&in));
    in.colour_count = 2;
    // Bit 4 stands for target 4, so the descriptors have to reach up to it: 4 + 1 = 5. That is
    // more than the colour count of 2, and the larger number wins.
    in.used_target_mask = 0x10;
    EXPECT_EQ(5u, cframe_rt_count(&in));
}

TEST(PassDescriptors, CrcBufferOfAFullHdTarget)
{
    uint32_t stride = 0;
    uint32_t size = 0;
    // The first two arguments are the last column and row of a 1920 × 1080 target. The size is the
    // stride of 120 times 1088, the 1080 rows rounded up: 120 × 1088 = 130560.
    cframe_crc_geometry(1919, 1079, cframe_crc_bpp(2), 0, &stride, &size);
    EXPECT_EQ(120u, stride);
    EXPECT_EQ(130560u, size);
    // Each row is the bits per pixel, the second argument and the expected divisor. It is not a
    // plain shift: at 8 bits each step halves it (512, 256, 128), but at 16 bits going from 0 to 2
    // halves it only once (256 to 128). A size that is not in the scheme, such as 24, gives 0.
    const uint32_t divisors[][3] = {{8, 0, 512}, {8, 1, 256}, {8, 2, 128}, {16, 2, 128}, {16, 0, 256},
                                    {32, 1, 128}, {64, 0, 64}, {128, 2, 32}, {24, 0, 0}};
    for (const auto& d : divisors) {
        EXPECT_EQ(d[2], cframe_crc_divisor(d[0], d[1])) << d[0] << "/" << d[1];
    }
    EXPECT_EQ(32u, cframe_crc_bpp(200));
    // The divisor for 24 bits is 0, so the geometry must not divide by it. It reports no buffer
    // instead and has to overwrite the 120 and 130560 left in the outputs by the first call.
    cframe_crc_geometry(1919, 1079, 24, 0, &stride, &size);
    EXPECT_EQ(0u, stride);
    EXPECT_EQ(0u, size);
}

TEST(PassDescriptors, DzBufferStrides)
{
    uint32_t row = 0;
    uint32_t surface = 0;
    cframe_dz_geometry(7, 3000, 3000, 2, &row, &surface);
    EXPECT_EQ(47u, row);
    // 47 is 3000 / 64 rounded up. 47 × 64 = 3008 is the padded extent, and 6016 is twice that. The
    // surface stride is the row stride times this factor.
    EXPECT_EQ(47u * 6016u, surface);
    cframe_dz_geometry(0, 3000, 3000, 0, &row, &surface);
    EXPECT_EQ(4u, row);
    EXPECT_EQ(4u * 256u, surface);
}

TEST(PassDescriptors, VrlcBlocksAndClearRegion)
{
    // The blocks differ in shape but not in area: 16 × 8 and 32 × 4 both cover 128 pixels.
    struct Case {
        uint32_t id;
        uint32_t layout;
        uint32_t msaa;
        uint32_t width;
        uint32_t height;
    } cases[] = {
        {37, 2, 0, 16, 8},   // 32 bits, one sample
        {37, 2, 2, 16, 8},   // 32 bits, four samples
        {37, 3, 2, 32, 4},   // layout 3 whatever the rest
        {37, 4, 0, 16, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The outputs start at 0, a size that no case expects, so a call that leaves them
        // unwritten is caught.
        uint32_t w = 0;
        uint32_t h = 0;
        cframe_vrlc_write_back_block(DescFormat(c.id, c.layout), 1, 1, c.msaa, &w, &h);
        EXPECT_EQ(c.width, w);
        EXPECT_EQ(c.height, h);
    }
    uint32_t w = 0;
    uint32_t h = 0;
    // 16 bits per pixel on four samples is not a block size the GPU has.
    uint32_t half = 0;
    // The id is looked up in the format table, so the test does not depend on where a 16-bit
    // format sits. The search stops at the first match and starts at 1, which leaves 0 free to
    // mean that none was found.
    for (uint32_t id = 1; id < COBJ_FORMAT_ROWS && half == 0; ++id) {
        half = cobj_format_table[id].column[COBJ_COL_PLANE_BITS] == 16 ? id : 0;
    }
    ASSERT_NE(0u, half);
    // An illegal combination is reported through the log, so stderr is captured around this one
    // call. GoogleTest allows only one stderr capture at a time, and GetCapturedStderr has to end
    // it before another can start.
    testing::internal::CaptureStderr();
    cframe_vrlc_write_back_block(DescFormat(half, 2), 1, 1, 2, &w, &h);
    const std::string logged = testing::internal::GetCapturedStderr();
    // The whole sentence is matched, so rewording the log message means changing this test as
    // well.
    EXPECT_NE(std::string::npos,
              logged.find("The combination of msaa_mode and max_bpp is not legal to get vrlc write back block size."))
        << logged;
    // The fallback is 1 × 1 and not 0 × 0, so a caller that rounds to block multiples neither
    // divides by zero nor changes its area.
    EXPECT_EQ(1u, w);
    EXPECT_EQ(1u, h);
    // With the second argument 0, a format that otherwise gets 16 × 8 blocks also falls back to 1
    // × 1.
    cframe_vrlc_write_back_block(DescFormat(37, 2), 0, 1, 0, &w, &h);
    EXPECT_EQ(1u, w);
    EXPECT_EQ(1u, h);
    const uint32_t area[4] = {0, 10, 99, 49};
    uint32_t region[4] = {};
    // The maxima grow to the end of their 16 × 8 block: 100 columns round up to 112, giving 111,
    // and 50 rows round up to 56, giving 55. The top edge drops from 10 all the way to 0, further
    // than the 8 that the block height alone would give.
    EXPECT_EQ(1, cframe_vrlc_clear_region(region, area, 1, DescFormat(37, 2), 1, 1, 100, 50, 0));
    EXPECT_EQ(0u, region[0]);
    EXPECT_EQ(0u, region[1]);
    EXPECT_EQ(111u, region[2]);
    EXPECT_EQ(55u, region[3]);
    const uint32_t offset[4] = {4, 0, 99, 49};
    // An area starting at column 4 is refused: the call returns 0 and hands the area back as it
    // was, with the maxima still at 99 and 49. The region has to be written in this case too,
    // since it still holds the result of the previous call.
    EXPECT_EQ(0, cframe_vrlc_clear_region(region, offset, 1, DescFormat(37, 2), 1, 1, 100, 50, 0));
    EXPECT_EQ(0, memcmp(region, offset, sizeof(offset)));
    // The class is the base-2 logarithm of the bytes per pixel: 8 bits give 0, 16 give 1 and 128
    // give 4. 256 bits would be 5 but is out of range and falls back to 0.
    EXPECT_EQ(0u, cframe_bpp_class(8));
    EXPECT_EQ(1u, cframe_bpp_class(16));
    EXPECT_EQ(4u, cframe_bpp_class(128));
    EXPECT_EQ(0u, cframe_bpp_class(256));
}

TEST(PassDescriptors, InternalDrawDefaults)
{
    // The same call runs once over zeros and once over ones. The first result shows which bits it
    // sets, the second which bits it leaves alone. In byte 0, for example, 0x28 becomes 0x2B, so
    // the lowest two bits belong to the caller.
    uint8_t sampler[16] = {};
    cframe_sampler_init_internal(sampler);
    const uint8_t expected[8] = {0x28, 0x09, 0, 0, 0, 0, 0, 0x08};
    EXPECT_EQ(0, memcmp(expected, sampler, sizeof(expected)));
    // This buffer is only 8 bytes long, so the call may not write past the eighth byte.
    uint8_t kept[8];
    memset(kept, 0xFF, sizeof(kept));
    cframe_sampler_init_internal(kept);
    const uint8_t kept_expected[8] = {0x2B, 0xC9, 0x0F, 0, 0, 0, 0xC0, 0xFF};
    EXPECT_EQ(0, memcmp(kept_expected, kept, sizeof(kept_expected)));
    uint8_t fbd[128];
    // Filling with ones first separates the fields the call resets, such as the heap pointer, from
    // those it leaves to the caller.
    memset(fbd, 0xFF, sizeof(fbd));
    cframe_fbd_init_internal(fbd);
    EXPECT_EQ(1u, cframe_desc_get(fbd, FBD_RT_NUMBER));
    EXPECT_EQ(1u, cframe_desc_get(fbd, FBD_NO_DEPTH));
    EXPECT_EQ(3u, cframe_desc_get(fbd, FBD_DEPTH_INTERNAL_FORMAT));
    EXPECT_EQ(0u, cframe_desc_get(fbd, FBD_HEAP_PTR));
    EXPECT_EQ(1u, cframe_desc_get(fbd, FBD_PRE_FRAME));
    EXPECT_EQ(0u, cframe_desc_get(fbd, FBD_POST_FRAME));
    EXPECT_EQ(3u, cframe_desc_get(fbd, FBD_PREFETCH_DEPTH));
    EXPECT_EQ(0x03, fbd[24]);
    // The width still holds the ones from the memset: the call leaves the frame size to the
    // caller.
    EXPECT_EQ(0xFFFFu, cframe_desc_get(fbd, FBD_WIDTH));
    // The viewport: depth offset 0.5 and range 0..1, origin and scissor
    // origin 0; the offsets, maxima and scissor maxima are the caller's.
    uint8_t vpd[CFRAME_VPD_BYTES];
    memset(vpd, 0xFF, sizeof(vpd));
    cframe_vpd_init_internal(vpd);
    // Floats are listed byte by byte in little-endian order, so 00 00 00 3F is 0x3F000000, or 0.5,
    // and 00 00 80 3F is 1.0. Rows of FF are fields the call must not touch.
    const uint8_t vpd_expected[CFRAME_VPD_BYTES] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // XOffset, YOffset
        0x00, 0x00, 0x00, 0x3F,                          // ZOffset 0.5
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // MinX, MinY
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // MaxX, MaxY
        0x00, 0x00, 0x00, 0x00,                          // MinZ 0.0
        0x00, 0x00, 0x80, 0x3F,                          // MaxZ 1.0
        0x00, 0x00, 0x00, 0x00,                          // scissor minimum
        0xFF, 0xFF, 0xFF, 0xFF,                          // scissor maximum
    };
    EXPECT_EQ(0, memcmp(vpd_expected, vpd, sizeof(vpd)));
}

TEST(TilerHeapRecord, ClassOfADemand)
{
    // From 2 units on, the class is the base-2 logarithm rounded up, but at least 4: 9 and 16
    // units give 4, 17 gives 5 and 33 gives 6. Demands of 0 and 1 give class 0.
    const uint32_t classes[][2] = {{0, 0}, {1, 0}, {2, 4}, {9, 4}, {16, 4}, {17, 5}, {32, 5}, {33, 6}};
    for (const auto& c : classes) {
        EXPECT_EQ(c[1], cframe_tiler_heap_class(c[0])) << c[0];
    }
}

class TilerHeapRecordTest : public cframe_test::FrameBuilder {};

TEST_F(TilerHeapRecordTest, GrowsOnDemandAndReleasesTheOldHeapWithItsEvent)
{
    cframe_tiler_heap_record record;
    ASSERT_EQ(0, cframe_tiler_heap_record_init(&record, context, nullptr));
    // This pointer takes no reference of its own. It stays usable after the heap is replaced only
    // because the event keeps the old heap alive until it completes.
    cframe_tiler_heap* first = record.heap;
    cmar_event* event = cmar_event_create(context);
    ASSERT_NE(nullptr, event);
    int grown = 0;
    // The demand packs the number of units in the upper 32 bits and a second value in the lower
    // 32. Here 9 units need class 4, more than the new record holds, so the heap is replaced.
    ASSERT_EQ(0, cframe_tiler_heap_record_ensure(&record, (9ull << 32) | 5, 0, event, &grown));
    EXPECT_EQ(1, grown);
    EXPECT_EQ(4u, record.heap->size_log2);
    cframe_tiler_heap* second = record.heap;
    EXPECT_NE(first, second);
    // The old heap waits for the event; a demand the heap holds keeps it.
    EXPECT_EQ(1, __atomic_load_n(&first->refcount, __ATOMIC_ACQUIRE));
    // 16 units still fit class 4, so the heap stays. The lower half is 3 this time, and the record
    // keeps the larger 5 from the first demand.
    ASSERT_EQ(0, cframe_tiler_heap_record_ensure(&record, (16ull << 32) | 3, 0, event, &grown));
    EXPECT_EQ(0, grown);
    EXPECT_EQ(second, record.heap);
    EXPECT_EQ(5u, record.largest);
    // Class 6 for 33 units; the event is already complete, so the class-4
    // heap goes during the call.
    ASSERT_EQ(0, cmar_event_set_status(event, 0));
    // The event has completed, so the replaced heap is let go inside the next call. Without this
    // extra reference the heap would be gone before its count could be read. The count of 1 below
    // is the test's own reference, which is given back right after the check.
    cframe_tiler_heap_retain(second);
    ASSERT_EQ(0, cframe_tiler_heap_record_ensure(&record, (33ull << 32) | 6, 0, event, &grown));
    EXPECT_EQ(6u, record.heap->size_log2);
    EXPECT_EQ(1, __atomic_load_n(&second->refcount, __ATOMIC_ACQUIRE));
    cframe_tiler_heap_release(second);
    uint8_t descriptor[32] = {};
    ASSERT_EQ(0, cframe_tiler_heap_record_describe(&record, descriptor));
    // The size class sits in the low five bits of the first byte, and the heap address in the
    // eight bytes from offset 8.
    EXPECT_EQ(6, descriptor[0] & 0x1F);
    uint64_t address = 0;
    memcpy(&address, descriptor + 8, sizeof(address));
    EXPECT_EQ(record.heap->memory.address, address);
    cmar_event_release(event);
    cframe_tiler_heap_record_term(&record);
    // Ending the record has to clear its pointer as well as give up the heap.
    EXPECT_EQ(nullptr, record.heap);
}

// Keeping the heap for an event that takes no callback must not keep it
// for ever: the reference comes back once the work is known to be done.
TEST_F(TilerHeapRecordTest, AHeapThatCannotWaitForItsEventIsNotLost)
{
    cframe_tiler_heap_record record;
    ASSERT_EQ(0, cframe_tiler_heap_record_init(&record, context, nullptr));
    cframe_tiler_heap* heap = record.heap;
    ASSERT_NE(nullptr, heap);
    // The checks compare against this starting count, so they do not depend on how many references
    // a new record holds.
    const int32_t before = __atomic_load_n(&heap->refcount, __ATOMIC_ACQUIRE);
    // With no event to wait for, the call has to fail and also undo the reference it would have
    // handed over. A count one higher here would be a heap that nobody releases.
    EXPECT_NE(0, cframe_tiler_heap_record_retire_after(&record, nullptr));
    EXPECT_EQ(before, __atomic_load_n(&heap->refcount, __ATOMIC_ACQUIRE));
    // An event that does take it holds one reference until it completes.
    cmar_event* event = cmar_event_create(context);
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(0, cframe_tiler_heap_record_retire_after(&record, event));
    EXPECT_EQ(before + 1, __atomic_load_n(&heap->refcount, __ATOMIC_ACQUIRE));
    // Completing the event gives the reference back within this call, so the count can be read
    // straight afterwards. The record's own reference remains until the term call below.
    ASSERT_EQ(0, cmar_event_set_status(event, 0));
    EXPECT_EQ(before, __atomic_load_n(&heap->refcount, __ATOMIC_ACQUIRE));
    cmar_event_release(event);
    cframe_tiler_heap_record_term(&record);
}

}  // namespace

namespace {

class RenderArea : public cframe_test::FrameBuilder {
protected:
    // A format id of the class, for the sample-factor rules.
    static uint32_t IdOfClass(uint32_t numeric_class)
    {
        // Ids are searched from 1, so a result of 0 means that no format matched. Callers have to
        // check for it before they build a format.
        for (uint32_t id = 1; id < COBJ_FORMAT_ROWS; ++id) {
            // The class alone is not enough. The format is going to be bound as a colour target,
            // so its target class must also be one of the write formats.
            if (cobj_format_table[id].column[COBJ_COL_CLASS] == numeric_class &&
                cobj_format_table[id].column[COBJ_COL_TARGET_CLASS] < CFRAME_WRITE_FORMATS) {
                return id;
            }
        }
        return 0;
    }
};

TEST_F(RenderArea, SmallestBoundTargetWhateverTheOrder)
{
    for (const bool colour_first : {true, false}) {
        SCOPED_TRACE(colour_first);
        // Each binding order gets a new manager, so the second round cannot pass on sizes left
        // over from the first.
        cframe_manager* manager = Make();
        ASSERT_NE(nullptr, manager);
        cobj_surface* colour = Surface(Format(37), 64, 64);
        cobj_surface* depth = Surface(Format(129), 128, 128);
        if (colour_first) {
            Bind(manager, CFRAME_ATTACHMENT_COLOUR, 0, colour, 64, 64);
            Bind(manager, CFRAME_ATTACHMENT_DEPTH, 0, depth, 128, 128);
        } else {
            Bind(manager, CFRAME_ATTACHMENT_DEPTH, 0, depth, 128, 128);
            Bind(manager, CFRAME_ATTACHMENT_COLOUR, 0, colour, 64, 64);
        }
        // The colour target is 64 wide and the depth target 128, so the smaller one decides,
        // whether it was bound first or last.
        EXPECT_EQ(64u, cframe_manager_get_width(manager));
        EXPECT_EQ(64u, cframe_manager_get_height(manager));
    }
}

TEST_F(RenderArea, DefaultsOfAFramebufferWithoutAttachments)
{
    cframe_manager* manager = Make(0);
    ASSERT_NE(nullptr, manager);
    ASSERT_EQ(0, cframe_manager_set_layout(manager, 40, 30, 3));
    EXPECT_EQ(40u, cframe_manager_get_width(manager));
    EXPECT_EQ(30u, cframe_manager_get_height(manager));
    EXPECT_EQ(3u, cframe_manager_get_layer_count(manager));
    EXPECT_EQ(3u, cframe_layer_passes_count(&manager->layer_passes)) << "one pass per layer";
    // Only the height is 0 here, yet the width of 40 must read as 0 as well. The pass list also
    // has to shrink from three passes to one.
    ASSERT_EQ(0, cframe_manager_set_layout(manager, 40, 0, 1));
    EXPECT_EQ(1u, cframe_layer_passes_count(&manager->layer_passes));
    EXPECT_EQ(0u, cframe_manager_get_width(manager)) << "a zero default gives a 0 x 0 area";
    EXPECT_EQ(0u, cframe_manager_get_height(manager));
    // The defaults are valid again before the 16 × 16 target is bound, so the 16 below can only
    // come from the target taking precedence over the 40.
    ASSERT_EQ(0, cframe_manager_set_layout(manager, 40, 30, 2));
    BindColour(manager, 16, 16);
    EXPECT_EQ(16u, cframe_manager_get_width(manager)) << "bound targets decide";
}

TEST_F(RenderArea, WideSampleTargetCountsItsSamples)
{
    const uint32_t wide = IdOfClass(COBJ_CLASS_FLOAT32);
    ASSERT_NE(0u, wide);
    EXPECT_EQ(1, cframe_format_wide_sample(Format(wide)));
    // The padded bit alone makes the same format count as not wide.
    EXPECT_EQ(0, cframe_format_wide_sample(Format(wide) | COBJ_FORMAT_PADDED_BIT));
    EXPECT_EQ(0, cframe_format_wide_sample(Format(37)));
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    cobj_surface* surface = Surface(Format(wide), 256, 64);
    Bind(manager, CFRAME_ATTACHMENT_COLOUR, 0, surface, 256, 64);
    EXPECT_EQ(256u, cframe_manager_get_width(manager));
    // The samples of a wide format lie side by side in a row, so with four samples the width goes
    // from 256 to 256 / 4 = 64 while the height stays at 64.
    ASSERT_EQ(0, cframe_manager_set_target_mode(manager, 2, 2));
    EXPECT_EQ(64u, cframe_manager_get_width(manager));
    EXPECT_EQ(64u, cframe_manager_get_height(manager));
    // Other formats keep a sample per row and column: 4 samples halve both.
    EXPECT_EQ(2u, cframe_sample_width_factor(Format(37), 2));
    EXPECT_EQ(2u, cframe_sample_height_factor(Format(37), 1));
    // The mode has to be checked before anything is stored. If 3 were saved first, the width would
    // no longer be the 64 of mode 2.
    EXPECT_EQ(3, cframe_manager_set_target_mode(manager, 3, 2));
    EXPECT_EQ(64u, cframe_manager_get_width(manager)) << "a refused mode changes nothing";
}

}  // namespace

namespace {

class CrcBuffers : public cframe_test::FrameBuilder {
protected:
    // Writes by hand the descriptors of a one-target 64 × 64 pass. Both are zeroed first, so
    // checksum bits from an earlier setup are gone and only the checksum state and the surface
    // instance carry over from call to call.
    void Pass(uint8_t* fbd, uint8_t* rtd, uint32_t tile)
    {
        memset(fbd, 0, 128);
        memset(rtd, 0, 64);
        cframe_desc_put(fbd, FBD_RT_NUMBER, 1);
        cframe_desc_put(fbd, FBD_EFFECTIVE_TILE_SIZE, tile);
        // Sizes and box edges are stored as the last pixel, so 63 means 64 pixels.
        cframe_desc_put(fbd, FBD_WIDTH, 63);
        cframe_desc_put(fbd, FBD_HEIGHT, 63);
        cframe_desc_put(fbd, FBD_BBOX_MAX_X, 63);
        cframe_desc_put(fbd, FBD_BBOX_MAX_Y, 63);
        cframe_desc_put(rtd, RTD_WRITEBACK_ENABLE, 1);
        cframe_desc_put(rtd, RTD_WRITE_INTERLEAVE_MODE, 2);
        cframe_desc_put(rtd, RTD_INTERNAL_BUFFER_FORMAT, 7);
    }
};

TEST_F(CrcBuffers, SecondPassOverTheSameAreaReadsTheChecksums)
{
    cobj_surface* surface = Surface(Format(37), 64, 64);
    // The instance comes with a reference that this test owns and gives back at its end.
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    ASSERT_NE(nullptr, instance);
    uint8_t fbd[128];
    uint8_t rtd[64];
    // The second member is the layer; the layered target further down differs only there.
    cframe_crc_target target = {instance, 0, 1, 1};
    cframe_crc_state state = {};
    Pass(fbd, rtd, 3);
    // A return of 1 means that fresh checksums were started. The first pass can only write them:
    // there is nothing stored yet that a read could compare with.
    EXPECT_EQ(1, cframe_setup_crc_buffers(rtd, fbd, &target, 2, 1, &state));
    EXPECT_EQ(1u, cframe_desc_get(rtd, RTD_CRC_WRITE_ENABLE));
    EXPECT_EQ(0u, cframe_desc_get(rtd, RTD_CRC_READ_ENABLE));
    EXPECT_NE(0u, cframe_desc_get(rtd, RTD_CRC_BUFFER_ADDRESS));
    EXPECT_EQ(8u, cframe_desc_get(rtd, RTD_CRC_ROW_STRIDE));
    // The stride of 8 times the 64 rows gives 512.
    EXPECT_EQ(512u, cframe_desc_get(rtd, RTD_CRC_BUFFER_SIZE));
    EXPECT_EQ(1u, state.in_use[0]);
    Pass(fbd, rtd, 3);
    // The same target, layout and area meet the state of the first pass, so the stored checksums
    // still apply: nothing is started afresh and reading is switched on.
    EXPECT_EQ(0, cframe_setup_crc_buffers(rtd, fbd, &target, 2, 1, &state));
    EXPECT_EQ(1u, cframe_desc_get(rtd, RTD_CRC_READ_ENABLE));
    // Another layout starts fresh checksums.
    Pass(fbd, rtd, 3);
    EXPECT_EQ(1, cframe_setup_crc_buffers(rtd, fbd, &target, 3, 1, &state));
    EXPECT_EQ(0u, cframe_desc_get(rtd, RTD_CRC_READ_ENABLE));
    // A layer other than 0 never gets checksums.
    cframe_crc_target layered = {instance, 1, 1, 1};
    Pass(fbd, rtd, 3);
    // This 0 differs in meaning from the one for the reused checksums: none are used at all. The
    // return value only tells whether fresh ones were started, so the enable bits have to be
    // checked too.
    EXPECT_EQ(0, cframe_setup_crc_buffers(rtd, fbd, &layered, 3, 1, &state));
    EXPECT_EQ(0u, cframe_desc_get(rtd, RTD_CRC_WRITE_ENABLE));
    // Tiles of size 1 switch checksums off and invalidate the stored ones.
    Pass(fbd, rtd, 1);
    // The bit is set by hand first, so the 0 expected below shows that the call clears it itself.
    cframe_desc_put(rtd, RTD_CRC_WRITE_ENABLE, 1);
    EXPECT_EQ(0, cframe_setup_crc_buffers(rtd, fbd, &target, 3, 1, &state));
    EXPECT_EQ(0u, cframe_desc_get(rtd, RTD_CRC_WRITE_ENABLE));
    EXPECT_EQ(0u, state.in_use[0]);
    // The mark on the instance has to go along with the state. Otherwise a later pass could read
    // checksums that no longer match the pixels.
    EXPECT_EQ(0, cobj_surface_instance_body(instance)->crc_valid);
    cobj_surface_instance_release(instance);
}

}  // namespace

namespace {

// Pass building through a frame manager: the layer's pass header carries
// its defaults and the manager's clear values into the emitted record,
// and goes back to its defaults once emitted.
class PassBuilding : public cframe_test::FrameBuilder {
protected:
    // The layer is described from the current attachments first, since the build works from that
    // description. The result is checked with EXPECT because GoogleTest's ASSERT macros need a
    // function returning void; callers check the returned pointer instead, which stays null if the
    // build sets nothing.
    uint8_t* Build(cframe_manager* manager, uint32_t layer, uint32_t flags)
    {
        cframe_target_description description;
        cframe_describe_layer(&description, &manager->attachments, layer);
        uint8_t* out = nullptr;
        EXPECT_EQ(0, cframe_build_pass(manager, layer, flags, &description, nullptr, &out));
        return out;
    }
    static void SetClearValues(cframe_manager* manager)
    {
        const float green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
        for (uint32_t c = 0; c < 4; ++c) {
            // Clear colours are stored as raw 32-bit words, so the float is copied bit by bit. A
            // plain conversion would store 1.0 as the integer 1.
            manager->clear_values.colour[0][c] = std::bit_cast<uint32_t>(green[c]);
        }
        manager->clear_values.depth = 0.5f;
        manager->clear_values.stencil = 0x5A;
    }
};

TEST_F(PassBuilding, ClearValuesAndDefaultsReachTheEmittedRecord)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    ASSERT_NE(nullptr, manager->frame);
    BindColour(manager, 64, 64);
    SetClearValues(manager);
    manager->attachments.dirty_mask = 0xF;
    const uint8_t* fbd = Build(manager, 0, CFRAME_PASS_FULL);
    ASSERT_NE(nullptr, fbd);
    EXPECT_EQ(0u, reinterpret_cast<uint64_t>(fbd) % 64u);
    EXPECT_EQ(1u, cframe_desc_get(fbd, FBD_RT_NUMBER));
    EXPECT_EQ(0x5Au, cframe_desc_get(fbd, FBD_STENCIL_CLEAR_VALUE));
    // No depth surface: the 24-bit scale, round(16777215 × 0.5).
    EXPECT_EQ(8388608u, cframe_desc_get(fbd, FBD_DEPTH_CLEAR_VALUE));
    EXPECT_EQ(1u, cframe_desc_get(fbd, FBD_PRE_FRAME_TEXCOORD_MODE));
    EXPECT_EQ(1u, cframe_desc_get(fbd, FBD_POST_FRAME_NEXT));
    EXPECT_EQ(3u, cframe_desc_get(fbd, FBD_PREFETCH_DEPTH));
    EXPECT_EQ(4u, cframe_desc_get(fbd, FBD_IB_PARTITION));
    EXPECT_EQ(0u, cframe_desc_get(fbd, FBD_VRS_IMAGE_ENABLE));
    // The target descriptors follow the header directly in the record.
    const uint8_t* rtd = fbd + GLES_FBD_HEADER_BYTES;
    EXPECT_EQ(1u, cframe_desc_get(rtd, RTD_WRITEBACK_ENABLE));
    EXPECT_NE(0u, cframe_desc_get(rtd, RTD_COLOR_WRITE_ADDRESS));
    uint8_t packed[16] = {};
    // The expected words come from the same packer the build is compared with, so this checks that
    // they arrive at byte 24 of the target. The check for a non-zero green byte rules out a match
    // between two blocks of zeros.
    cframe_pack_clear_value(&manager->clear_values, packed, sizeof(packed), Format(37), 0);
    EXPECT_EQ(0, memcmp(packed, rtd + 24, sizeof(packed))) << "the clear colour packed for the target's format";
    EXPECT_NE(0, packed[1]) << "green reaches the packed words";
    // Emitted: the pass's first target is back to the default.
    const cframe_layer_pass* pass = cframe_layer_passes_get_raw(&manager->layer_passes, 0);
    ASSERT_NE(nullptr, pass);
    EXPECT_EQ(0u, cframe_desc_get(pass->rtds[0], RTD_WRITEBACK_ENABLE));
    EXPECT_EQ(3u, cframe_desc_get(pass->rtds[0], RTD_COLOR_WRITE_FORMAT));
    EXPECT_EQ(6u, cframe_desc_get(pass->rtds[0], RTD_FS_OUTPUT_FORMAT));
    EXPECT_EQ(2u, cframe_desc_get(pass->fbd, FBD_DEPTH_WRITE_INTERLEAVE_MODE));
    EXPECT_EQ(0u, manager->layer_passes.passes_changed);
}

// The checksum state lives with the manager's passes: the next frame's
// pass over the same area reads the checksums the last one wrote.
TEST_F(PassBuilding, NextFrameReadsTheChecksumsOfTheLast)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    cobj_surface* surface = Surface(DescFormat(37, 2), 64, 64);
    Bind(manager, CFRAME_ATTACHMENT_COLOUR, 0, surface, 64, 64);
    manager->attachments.dirty_mask = 0xF;
    const uint8_t* first = Build(manager, 0, CFRAME_PASS_FULL);
    ASSERT_NE(nullptr, first);
    const uint8_t* rtd = first + GLES_FBD_HEADER_BYTES;
    ASSERT_EQ(1u, cframe_desc_get(rtd, RTD_WRITEBACK_ENABLE));
    EXPECT_EQ(1u, cframe_desc_get(rtd, RTD_CRC_WRITE_ENABLE));
    EXPECT_EQ(0u, cframe_desc_get(rtd, RTD_CRC_READ_ENABLE));
    // Nothing is changed between the two builds. The second can read checksums only if the state
    // of the first survived in the manager, even though the pass itself went back to its defaults.
    const uint8_t* second = Build(manager, 0, CFRAME_PASS_FULL);
    ASSERT_NE(nullptr, second);
    rtd = second + GLES_FBD_HEADER_BYTES;
    EXPECT_EQ(1u, cframe_desc_get(rtd, RTD_CRC_READ_ENABLE));
    EXPECT_EQ(1u, manager->layer_passes.crc.in_use[0]);
}

TEST_F(PassBuilding, ShadingRateImageAppendsItsSrd)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    BindColour(manager, 64, 64);
    // The region code is the base-2 logarithm of the size over 8: 8 gives 0, 16 gives 1 and 32
    // gives 2.
    const struct {
        uint8_t pixels;
        uint64_t code;
    } sizes[] = {{8, 0}, {16, 1}, {32, 2}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(int(s.pixels));
        manager->shading_rate.used = 1;
        manager->shading_rate.bound = 1;
        manager->shading_rate.region_size = s.pixels;
        for (uint32_t i = 0; i < CFRAME_SRD_BYTES; ++i) {
            // The pattern depends on the region size too, so a block left over from the previous
            // round would not match.
            manager->shading_rate.srd[i] = static_cast<uint8_t>(0xA0 + i + s.pixels);
        }
        const uint8_t* fbd = Build(manager, 0, CFRAME_PASS_FULL);
        ASSERT_NE(nullptr, fbd);
        EXPECT_EQ(1u, cframe_desc_get(fbd, FBD_VRS_IMAGE_ENABLE));
        EXPECT_EQ(1u, cframe_desc_get(fbd, FBD_VRS_IMAGE_BOUND));
        EXPECT_EQ(s.code, cframe_desc_get(fbd, FBD_VRS_REGION_SIZE));
        const uint32_t count = static_cast<uint32_t>(cframe_desc_get(fbd, FBD_RT_NUMBER));
        // The shading-rate block starts right after the last target, so its place moves with the
        // target count, which is read from the record itself.
        EXPECT_EQ(0, memcmp(manager->shading_rate.srd, fbd + GLES_FBD_HEADER_BYTES + count * GLES_RTD_BYTES,
                            CFRAME_SRD_BYTES));
    }
    // Bound but not in use: no Srd named.
    manager->shading_rate.used = 0;
    const uint8_t* fbd = Build(manager, 0, CFRAME_PASS_FULL);
    ASSERT_NE(nullptr, fbd);
    // The image is still bound and the region size is still 32, so these zeros come from the
    // cleared used flag alone.
    EXPECT_EQ(0u, cframe_desc_get(fbd, FBD_VRS_IMAGE_ENABLE));
    EXPECT_EQ(0u, cframe_desc_get(fbd, FBD_VRS_IMAGE_BOUND));
    EXPECT_EQ(0u, cframe_desc_get(fbd, FBD_VRS_REGION_SIZE));
}

// A request to let go of the passes' preload sources is met by the next
// build where no stored edge tile still needs the load: always for a
// render box on tile edges, for another only when nothing is stored.  The
// request is used up by the build either way; without one the sources
// stay.
TEST_F(PassBuilding, AReleaseRequestDropsTheSourcesWhereNoEdgeTileNeedsThem)
{
    // The rectangles have inclusive maxima: {0, 0, 127, 127} covers the whole 128 × 128 target,
    // while {3, 5, 40, 41} cuts through tiles. Pixels of a cut tile outside the box survive only
    // if they are loaded first, so the source must stay as long as the target is stored.
    const struct {
        const char* what;
        uint8_t request;
        cframe_rect dirty;
        uint64_t stored;
        bool released;
    } cases[] = {
        {"tile edges, stored", 1, {0, 0, 127, 127}, 0xF, true},
        {"inside tiles, stored", 1, {3, 5, 40, 41}, 0xF, false},
        {"inside tiles, nothing stored", 1, {3, 5, 40, 41}, 0, true},
        {"no request", 0, {0, 0, 127, 127}, 0xF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cframe_manager* manager = Make();
        ASSERT_NE(nullptr, manager);
        cobj_surface* colour = BindColour(manager, 128, 128);
        cframe_layer_pass* pass = cframe_layer_passes_get_raw(&manager->layer_passes, 0);
        ASSERT_NE(nullptr, pass);
        cobj_surface_instance* source = cobj_surface_get_instance(colour);
        ASSERT_NE(nullptr, source);
        // The source is put into slot 0 by hand, which gives the build something to let go of
        // without drawing a frame first.
        cframe_frame_shader_capture(&pass->state, 0, source, 0);
        cobj_surface_instance_release(source);
        EXPECT_EQ(1, cframe_pass_list_has_preload_sources(&manager->layer_passes));
        manager->attachments.dirty_rect = c.dirty;
        manager->attachments.dirty_mask = c.stored;
        manager->release_preload = c.request;
        const uint8_t* fbd = Build(manager, 0, CFRAME_PASS_FULL);
        ASSERT_NE(nullptr, fbd);
        EXPECT_EQ(c.released, pass->state.sources[0] == nullptr);
        EXPECT_EQ(c.released ? 0 : 1, cframe_pass_list_has_preload_sources(&manager->layer_passes));
        // The request has to be cleared in the second case too, where the source was kept.
        // Otherwise it would stay pending and act on a later frame.
        EXPECT_EQ(0u, manager->release_preload);
        Destroy(manager);
    }
}

// Sources the passes captured belong to their frame: a frame-state reset
// lets go of them, and once invalidation leaves nothing to load while a
// pass still holds one, the next build is asked to let go of it.
TEST_F(PassBuilding, StaleSourcesGoWithTheFrameOrAreAskedToGo)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    cobj_surface* colour = BindColour(manager, 64, 64);
    cframe_layer_pass* pass = cframe_layer_passes_get_raw(&manager->layer_passes, 0);
    ASSERT_NE(nullptr, pass);
    // Any instance serves as the depth slot's source here.
    auto capture = [&] {
        cobj_surface_instance* source = cobj_surface_get_instance(colour);
        cframe_frame_shader_capture(&pass->state, CFRAME_SLOT_DEPTH, source, 0);
        cobj_surface_instance_release(source);
    };
    capture();
    // The reset drops the source at once, without a build. That is why the source is captured a
    // second time below.
    cframe_manager_reset_frame_state(manager);
    EXPECT_EQ(nullptr, pass->state.sources[CFRAME_SLOT_DEPTH]);

    capture();
    // Depth is the only thing left to load, so invalidating it brings the mask to 0, and that
    // raises the request.
    manager->attachments.preload_mask = CFRAME_DEPTH_BIT;
    cframe_invalidate_attachment(manager, CFRAME_ATTACHMENT_DEPTH, 0);
    EXPECT_EQ(0u, manager->attachments.preload_mask);
    EXPECT_EQ(1u, manager->release_preload);
    EXPECT_NE(nullptr, pass->state.sources[CFRAME_SLOT_DEPTH]) << "the build decides";
}

TEST_F(PassBuilding, FreshLayerDropsTheHeapAndAMissingPassIsRefused)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    BindColour(manager, 64, 64);
    cframe_layer_pass* pass0 = cframe_layer_passes_get_raw(&manager->layer_passes, 0);
    ASSERT_NE(nullptr, pass0);
    // The heap word is written straight into pass 0, so the build needs no real heap to show
    // whether the word reaches the record.
    pass0->heap_word = 0x40001000ull;
    const uint8_t* kept = Build(manager, 0, CFRAME_PASS_FULL);
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(0x40001000ull, cframe_desc_get(kept, FBD_HEAP_PTR));
    // The fresh flag must leave out both the heap pointer and the coarse-Z buffer.
    const uint8_t* fresh = Build(manager, 0, CFRAME_PASS_FULL | CFRAME_PASS_FRESH);
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(0u, cframe_desc_get(fresh, FBD_HEAP_PTR));
    EXPECT_EQ(0u, cframe_desc_get(fresh, FBD_CZ_ENABLE));
    cframe_target_description description;
    cframe_describe_layer(&description, &manager->attachments, 0);
    // The pointer starts with a value other than null, so the check at the end shows that a
    // refused build clears it. A caller that ignores the error then gets null and not an old
    // pointer.
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    // The description is a valid one for layer 0, so the refusal is due only to layer 4 having no
    // pass.
    EXPECT_EQ(3, cframe_build_pass(manager, 4, CFRAME_PASS_FULL, &description, nullptr, &out));
    EXPECT_EQ(nullptr, out);
}

}  // namespace

namespace {

// Header-only passes of a manager: every layer gets the size, the render
// box within the damage and the target count and tile size the full pass
// would get, and no Dz buffer while none is asked for.
class PassHeaders : public cframe_test::FrameBuilder {};

TEST_F(PassHeaders, EveryLayerGetsTheHeaderOfItsFullPass)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    BindColour(manager, 64, 48);
    // Inclusive edges again: the right edge of 200 lies past the 64 columns and is cut to 63,
    // while the bottom edge of 20 lies inside the 48 rows and stays.
    const cframe_rect damage = {8, 4, 200, 20};
    ASSERT_EQ(0, cframe_set_damage_region(manager, 1, &damage));
    uint8_t* headers[1] = {};
    ASSERT_EQ(0, cframe_build_pass_headers(manager, headers, 1));
    const uint8_t* header = headers[0];
    ASSERT_NE(nullptr, header);
    // Header-only records are expected on a 128-byte boundary, stricter than the 64 bytes checked
    // for the full record above.
    EXPECT_EQ(0u, reinterpret_cast<uint64_t>(header) % 128u);
    EXPECT_EQ(63u, cframe_desc_get(header, FBD_WIDTH));
    EXPECT_EQ(47u, cframe_desc_get(header, FBD_HEIGHT));
    // The damage reaches past the area: the box ends at the area's edge.
    EXPECT_EQ(8u, cframe_desc_get(header, FBD_BBOX_MIN_X));
    EXPECT_EQ(4u, cframe_desc_get(header, FBD_BBOX_MIN_Y));
    EXPECT_EQ(63u, cframe_desc_get(header, FBD_BBOX_MAX_X));
    EXPECT_EQ(20u, cframe_desc_get(header, FBD_BBOX_MAX_Y));
    EXPECT_EQ(1u, cframe_desc_get(header, FBD_RT_NUMBER));
    EXPECT_EQ(4u, cframe_desc_get(header, FBD_IB_PARTITION));
    EXPECT_EQ(0u, cframe_desc_get(header, FBD_DZ_ENABLE));
    EXPECT_EQ(0u, cframe_desc_get(header, FBD_DZ_WRITE_ADDRESS));
    // The full pass of the same layer picks the same tile size.
    const uint64_t tile = cframe_desc_get(header, FBD_EFFECTIVE_TILE_SIZE);
    cframe_target_description description;
    cframe_describe_layer(&description, &manager->attachments, 0);
    uint8_t* full = nullptr;
    // The full pass is built from the same manager and damage, so a different tile size could only
    // come from the two paths computing it differently.
    ASSERT_EQ(0, cframe_build_pass(manager, 0, CFRAME_PASS_FULL, &description, nullptr, &full));
    EXPECT_EQ(cframe_desc_get(full, FBD_EFFECTIVE_TILE_SIZE), tile);
}

TEST_F(PassHeaders, LayeredFramebufferWithoutTargets)
{
    cframe_manager* manager = Make(0);
    ASSERT_NE(nullptr, manager);
    ASSERT_EQ(0, cframe_manager_set_layout(manager, 40, 30, 3));
    uint8_t* headers[3] = {};
    // One call fills a pointer for each of the three layers, so the array needs as many entries as
    // the layout has layers.
    ASSERT_EQ(0, cframe_build_pass_headers(manager, headers, 3));
    for (uint32_t layer = 0; layer < 3; ++layer) {
        SCOPED_TRACE(layer);
        ASSERT_NE(nullptr, headers[layer]);
        EXPECT_EQ(1u, cframe_desc_get(headers[layer], FBD_RT_NUMBER)) << "one target without any";
        EXPECT_EQ(39u, cframe_desc_get(headers[layer], FBD_BBOX_MAX_X));
        EXPECT_EQ(29u, cframe_desc_get(headers[layer], FBD_BBOX_MAX_Y));
    }
    // The layers have equal contents but need records of their own, so that one can be changed
    // without affecting another.
    EXPECT_NE(headers[0], headers[1]);
}

}  // namespace
