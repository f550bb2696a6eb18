// The frame-buffer descriptor of a GLES render job: a 128-byte header
// (Fbd) followed by one 64-byte render-target descriptor (Rtd) per colour
// target and, with a bound shading-rate image, a 24-byte trailer.  One
// table of fields (bit offsets from the record's first byte) that the
// driver packs and the kernel model reads.
#ifndef PLATFORM_UAPI_GLES_FRAME_DESCRIPTOR_H
#define PLATFORM_UAPI_GLES_FRAME_DESCRIPTOR_H

#include <cstdint>

#include "platform/uapi/gles_job_chain.h"

namespace Kmd {

// Lays out the frame-buffer record as compile-time constants: two byte sizes, then pairs of first
// bit and width in bits. The pairs form two groups whose offsets each start again at 0, so an Rtd
// field has a place in the whole record only once the start of its target is added. Target n
// starts at byte 128 + 64 * n: the first clear word of target 2 is at byte 256 + 24 = 280. Offsets
// are absolute, so widening one field moves no other and can make it overlap the next.
constexpr uint32_t GLES_SRD_BYTES = 24;
// The largest record: 128 + 8 * 64 + 24 = 664 bytes, which is room for eight targets and the
// trailer. With two targets the trailer starts at byte 256 instead.
constexpr uint32_t GLES_FRAME_RECORD_BYTES = 664;

// Fbd.
constexpr GlesCmdField FBD_WIDTH = {0, 16};
constexpr GlesCmdField FBD_HEIGHT = {16, 16};
constexpr GlesCmdField FBD_BBOX_MIN_X = {32, 16};
constexpr GlesCmdField FBD_BBOX_MIN_Y = {48, 16};
constexpr GlesCmdField FBD_BBOX_MAX_X = {64, 16};
constexpr GlesCmdField FBD_BBOX_MAX_Y = {80, 16};
// An alias, so the position is changed at its definition and not here; it has to stay clear of the
// bounding box, which ends at bit 95, and of the tile size at bit 104.
constexpr GlesCmdField FBD_RT_NUMBER = GLES_FBD_RT_NUMBER;
constexpr GlesCmdField FBD_EFFECTIVE_TILE_SIZE = {104, 4};
constexpr GlesCmdField FBD_ONE_BIN_ENABLE = {108, 1};
constexpr GlesCmdField FBD_MULTI_VIEW_ENABLE = {109, 1};
constexpr GlesCmdField FBD_CZ_ENABLE = {110, 1};
constexpr GlesCmdField FBD_CZ_STORE_ZMIN_AS_MAJOR = {111, 1};
constexpr GlesCmdField FBD_DZ_ENABLE = {112, 1};
constexpr GlesCmdField FBD_NO_DEPTH = {114, 1};
constexpr GlesCmdField FBD_VR_ENABLE = {115, 1};
constexpr GlesCmdField FBD_NUM_LAYERS = {116, 8};
constexpr GlesCmdField FBD_MSAA_MODE = {124, 3};
constexpr GlesCmdField FBD_DEPTH_INTERNAL_FORMAT = {128, 2};
constexpr GlesCmdField FBD_DEPTH_WRITEBACK_ENABLE = {130, 1};
constexpr GlesCmdField FBD_STENCIL_WRITEBACK_ENABLE = {131, 1};
constexpr GlesCmdField FBD_DEPTH_COMPRESSION_ENABLE = {132, 1};
constexpr GlesCmdField FBD_CRC_BITS = {133, 2};
// Crosses a 32-bit word boundary: bits 135 to 159 hold the low 25 bits of the value and bits 160
// to 166 the top 7, so storing a single aligned word cannot write it.
constexpr GlesCmdField FBD_DEPTH_CLEAR_VALUE = {135, 32};
constexpr GlesCmdField FBD_STENCIL_CLEAR_VALUE = {167, 8};
constexpr GlesCmdField FBD_DEPTH_WRITE_FORMAT = {175, 4};
constexpr GlesCmdField FBD_DEPTH_WRITE_INTERLEAVE_MODE = {179, 3};
constexpr GlesCmdField FBD_DEPTH_WRITE_AVERAGE_MODE = {183, 2};
constexpr GlesCmdField FBD_STENCIL_WRITE_FORMAT = {185, 4};
constexpr GlesCmdField FBD_STENCIL_WRITE_INTERLEAVE_MODE = {189, 3};
constexpr GlesCmdField FBD_STENCIL_WRITE_AVERAGE_MODE = {192, 2};
constexpr GlesCmdField FBD_DEPTH_CLEAN_TILE_WRITE_ENABLE = {194, 1};
constexpr GlesCmdField FBD_STENCIL_CLEAN_TILE_WRITE_ENABLE = {195, 1};
constexpr GlesCmdField FBD_LD_ATTACHMENT_ENABLE = {232, 1};
constexpr GlesCmdField FBD_VRS_IMAGE_ENABLE = {250, 1};
constexpr GlesCmdField FBD_VRS_REGION_SIZE = {251, 2};
constexpr GlesCmdField FBD_VRS_IMAGE_BOUND = {253, 1};
constexpr GlesCmdField FBD_API_MODE = {254, 2};
// The five addresses from here fill bytes 32 to 71, each on an 8-byte boundary of the record.
constexpr GlesCmdField FBD_DEPTH_HEADER_ADDRESS = {256, 64};
constexpr GlesCmdField FBD_DEPTH_WRITE_ADDRESS = {320, 64};
constexpr GlesCmdField FBD_STENCIL_WRITE_ADDRESS = {384, 64};
constexpr GlesCmdField FBD_CZ_WRITE_ADDRESS = {448, 64};
constexpr GlesCmdField FBD_DZ_WRITE_ADDRESS = {512, 64};
// Row and surface strides come in pairs, in the order of the write addresses above; the depth
// header address has no pair.
constexpr GlesCmdField FBD_DEPTH_WRITE_ROW_STRIDE = {576, 32};
constexpr GlesCmdField FBD_DEPTH_WRITE_SURFACE_STRIDE = {608, 32};
constexpr GlesCmdField FBD_STENCIL_WRITE_ROW_STRIDE = {640, 32};
constexpr GlesCmdField FBD_STENCIL_WRITE_SURFACE_STRIDE = {672, 32};
constexpr GlesCmdField FBD_CZ_WRITE_ROW_STRIDE = {704, 32};
constexpr GlesCmdField FBD_CZ_WRITE_SURFACE_STRIDE = {736, 32};
constexpr GlesCmdField FBD_DZ_WRITE_ROW_STRIDE = {768, 32};
constexpr GlesCmdField FBD_DZ_WRITE_SURFACE_STRIDE = {800, 32};
constexpr GlesCmdField FBD_NEXT_FBD_POINTER = {832, 64};
constexpr GlesCmdField FBD_HEAP_PTR = {896, 64};
// Only 32 bits wide, unlike the 64-bit pointers before it, so a value that needs more bits does
// not fit.
constexpr GlesCmdField FBD_FRAME_SHADER_DCD_PTR = {960, 32};
constexpr GlesCmdField FBD_RESERVED_992 = {992, 4};
constexpr GlesCmdField FBD_PRE_FRAME = {996, 3};
constexpr GlesCmdField FBD_PRE_FRAME_TEXCOORD_MODE = {999, 1};
constexpr GlesCmdField FBD_POST_FRAME = {1000, 3};
constexpr GlesCmdField FBD_POST_FRAME_NEXT = {1003, 1};
constexpr GlesCmdField FBD_PREFETCH_DEPTH = {1004, 2};
// Ends at bit 1008, inside the 1024 bits of the header; a field past bit 1023 would land in the
// first target.
constexpr GlesCmdField FBD_IB_PARTITION = {1006, 3};

// Rtd.
constexpr GlesCmdField RTD_RESERVED_0 = {0, 12};
constexpr GlesCmdField RTD_WRITEBACK_ENABLE = GLES_RTD_WRITEBACK_ENABLE;
constexpr GlesCmdField RTD_FS_OUTPUT_FORMAT = {13, 3};
constexpr GlesCmdField RTD_INTERNAL_BUFFER_FORMAT = {16, 4};
constexpr GlesCmdField RTD_COLOR_WRITE_FORMAT = {20, 6};
constexpr GlesCmdField RTD_WRITE_INTERLEAVE_MODE = {26, 3};
constexpr GlesCmdField RTD_WRITE_SAMPLE_AVERAGING_MODE = {29, 2};
constexpr GlesCmdField RTD_SRGB_AVERAGING = {31, 1};
constexpr GlesCmdField RTD_DITHERING_ENABLE = {32, 1};
// The four channel selectors take three bits each, bits 33 to 44 without a gap.
constexpr GlesCmdField RTD_SWIZZLE_R = {33, 3};
constexpr GlesCmdField RTD_SWIZZLE_G = {36, 3};
constexpr GlesCmdField RTD_SWIZZLE_B = {39, 3};
constexpr GlesCmdField RTD_SWIZZLE_A = {42, 3};
constexpr GlesCmdField RTD_YUV_ENABLE = {45, 1};
constexpr GlesCmdField RTD_COMPRESSION_ENABLE = {51, 1};
constexpr GlesCmdField RTD_COLOR_CLEAN_TILE_WRITE_ENABLE = {52, 1};
// Three bits hold 0 to 7, one value for each of the eight targets the largest record has room for.
constexpr GlesCmdField RTD_OUTPUT_ATTACHMENT_ID = {55, 3};
constexpr GlesCmdField RTD_RELEASE_SUBPASS = {58, 2};
constexpr GlesCmdField RTD_COMPRESSION_MODE = {60, 2};
constexpr GlesCmdField RTD_CRC_READ_ENABLE = {62, 1};
constexpr GlesCmdField RTD_CRC_WRITE_ENABLE = {63, 1};
// Also an alias; its neighbours leave it bits 64 to 127, bytes 8 to 15 of the target.
constexpr GlesCmdField RTD_COLOR_WRITE_ADDRESS = GLES_RTD_WRITE_ADDRESS;
constexpr GlesCmdField RTD_COLOR_WRITE_ROW_STRIDE = {128, 32};
constexpr GlesCmdField RTD_COLOR_WRITE_SURFACE_STRIDE = {160, 32};
constexpr GlesCmdField RTD_COLOR_CLEAR_VALUE0 = {192, 32};
constexpr GlesCmdField RTD_COLOR_CLEAR_VALUE1 = {224, 32};
constexpr GlesCmdField RTD_COLOR_CLEAR_VALUE2 = {256, 32};
constexpr GlesCmdField RTD_COLOR_CLEAR_VALUE3 = {288, 32};
constexpr GlesCmdField RTD_HEADER_ADDRESS = {320, 64};
constexpr GlesCmdField RTD_CRC_BUFFER_ADDRESS = {384, 64};
constexpr GlesCmdField RTD_CRC_ROW_STRIDE = {448, 32};
// Ends at bit 511, the last of the 64 bytes, so a further field has to use a gap lower down.
constexpr GlesCmdField RTD_CRC_BUFFER_SIZE = {480, 32};

}  // namespace Kmd

#endif
