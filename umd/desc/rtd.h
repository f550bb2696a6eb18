// The render-target descriptor (64 bytes, one per colour target after the
// frame buffer descriptor: byte 256 + 64 i of a render command area) and the
// VRS image descriptor (24 bytes, right after the last render target).
// Both are written only by direct-memory encoders; the render-target
// descriptor is completed later through the GpuRtd record view.
#ifndef UMD_DESC_RTD_H
#define UMD_DESC_RTD_H

#include <cstdint>

#include "umd/desc/desc_setters.h"

enum GpuRtdWriteSampleAveragingMode : uint32_t {
    GPU_RTD_AVERAGE_NONE = 0,     // one sample per pixel written
    GPU_RTD_AVERAGE_RESOLVE = 1,  // the samples of a pixel averaged into one
    GPU_RTD_AVERAGE_ALL = 3,      // a multisampled target written with all samples
};
// Channel sources: the fragment output's R, G, B, A, or a constant.
enum GpuRtdSwizzle : uint32_t {
    GPU_RTD_SWIZZLE_R = 0,
    GPU_RTD_SWIZZLE_G = 1,
    GPU_RTD_SWIZZLE_B = 2,
    GPU_RTD_SWIZZLE_A = 3,
    GPU_RTD_SWIZZLE_ZERO = 4,
    GPU_RTD_SWIZZLE_ONE = 5,
};
enum GpuRtdSwizzleR : uint32_t {};
enum GpuRtdSwizzleG : uint32_t {};
enum GpuRtdSwizzleB : uint32_t {};
enum GpuRtdSwizzleA : uint32_t {};
// Codes of the colour-write format table and of the view's memory layout.
// Tile-buffer (internal buffer) format 1 marks the 10-bit lane form of the
// packed 5-6-5, 5-5-5-1 and 10-10-10-2 formats.
enum GpuRtdFsOutputFormat : uint32_t {};
enum GpuRtdInternalBufferFormat : uint32_t {};
enum GpuRtdColorWriteFormat : uint32_t {};
enum GpuRtdWriteInterleaveMode : uint32_t {};
enum GpuRtdHeaderRowStride : uint32_t { GPU_RTD_HEADER_ROW_STRIDE_DEFAULT = 0, GPU_RTD_HEADER_ROW_STRIDE_EXTERNAL = 2 };
// One-bit flags: 0 off, 1 on.
enum GpuRtdWritebackEnable : uint32_t {};
enum GpuRtdSrgbAveraging : uint32_t {};
enum GpuRtdDitheringEnable : uint32_t {};
enum GpuRtdYuvEnable : uint32_t {};
enum GpuRtdColorCleanTileWriteEnable : uint32_t {};
enum GpuRtdCompressionEnable : uint32_t {};
enum GpuRtdVrlcRawModeEn : uint32_t {};
enum GpuSrdVrsImageLayout : uint32_t {};

namespace DescLayout::Rtd {
using WritebackEnable = Field<12, 1, 1, GpuRtdWritebackEnable>;
using FsOutputFormat = Field<13, 3, 3, GpuRtdFsOutputFormat>;
using InternalBufferFormat = Field<16, 4, 4, GpuRtdInternalBufferFormat>;
using ColorWriteFormat = Field<20, 6, 6, GpuRtdColorWriteFormat>;
using WriteInterleaveMode = Field<26, 3, 3, GpuRtdWriteInterleaveMode>;
using WriteSampleAveragingMode = Field<29, 2, 2, GpuRtdWriteSampleAveragingMode>;
using SrgbAveraging = Field<31, 1, 1, GpuRtdSrgbAveraging>;
using DitheringEnable = Field<32, 1, 1, GpuRtdDitheringEnable>;
using SwizzleR = Field<33, 3, 3, GpuRtdSwizzleR>;
using SwizzleG = Field<36, 3, 3, GpuRtdSwizzleG>;
using SwizzleB = Field<39, 3, 3, GpuRtdSwizzleB>;
using SwizzleA = Field<42, 3, 3, GpuRtdSwizzleA>;
using YuvEnable = Field<45, 1, 1, GpuRtdYuvEnable>;
using ColorCleanTileWriteEnable = Field<52, 1, 1, GpuRtdColorCleanTileWriteEnable>;
using OutputAttachmentId = Field<55, 3>;
using ReleaseSubpass = Field<58, 2>;
using ColorWriteAddress = Field<64, 64, 64, unsigned long>;
using ColorWriteRowStride = Field<128, 32>;
using ColorWriteSurfaceStride = Field<160, 32>;
using ColorClearValue0 = Field<192, 32>;
using ColorClearValue1 = Field<224, 32>;
using ColorClearValue2 = Field<256, 32>;
using ColorClearValue3 = Field<288, 32>;

// Fields that only the record view writes.
using CompressionEnable = Field<51, 1, 1, GpuRtdCompressionEnable>;
using VrlcRawModeEn = Field<54, 1, 1, GpuRtdVrlcRawModeEn>;
using HeaderRowStride = Field<60, 2, 2, GpuRtdHeaderRowStride>;
using HeaderAddress = Field<320, 64, 64, unsigned long>;
using CrcAddress = Field<384, 64, 64, unsigned long>;
using CrcRowStride = Field<448, 32, 32, unsigned long>;
using CrcSurfaceStride = Field<480, 32, 32, unsigned long>;

constexpr unsigned BYTES = 64;
constexpr unsigned BITS = 512;
// Render target i of a render command area: 128 bytes after the frame
// buffer descriptor, 64 bytes apart.
constexpr unsigned AREA_BASE_BIT = 2048;
constexpr unsigned YUV_OUTPUT_TARGETS = 3;

inline constexpr FieldRow kFields[] = {
    Row<WritebackEnable>("WritebackEnable"),
    Row<FsOutputFormat>("FsOutputFormat"),
    Row<InternalBufferFormat>("InternalBufferFormat"),
    Row<ColorWriteFormat>("ColorWriteFormat"),
    Row<WriteInterleaveMode>("WriteInterleaveMode"),
    Row<WriteSampleAveragingMode>("WriteSampleAveragingMode"),
    Row<SrgbAveraging>("SrgbAveraging"),
    Row<DitheringEnable>("DitheringEnable"),
    Row<SwizzleR>("SwizzleR"),
    Row<SwizzleG>("SwizzleG"),
    Row<SwizzleB>("SwizzleB"),
    Row<SwizzleA>("SwizzleA"),
    Row<YuvEnable>("YuvEnable"),
    Row<CompressionEnable>("CompressionEnable"),
    Row<ColorCleanTileWriteEnable>("ColorCleanTileWriteEnable"),
    Row<VrlcRawModeEn>("VrlcRawModeEn"),
    Row<OutputAttachmentId>("OutputAttachmentId"),
    Row<ReleaseSubpass>("ReleaseSubpass"),
    Row<HeaderRowStride>("HeaderRowStride"),
    Row<ColorWriteAddress>("ColorWriteAddress"),
    Row<ColorWriteRowStride>("ColorWriteRowStride"),
    Row<ColorWriteSurfaceStride>("ColorWriteSurfaceStride"),
    Row<ColorClearValue0>("ColorClearValue0"),
    Row<ColorClearValue1>("ColorClearValue1"),
    Row<ColorClearValue2>("ColorClearValue2"),
    Row<ColorClearValue3>("ColorClearValue3"),
    Row<HeaderAddress>("HeaderAddress"),
    Row<CrcAddress>("CrcAddress"),
    Row<CrcRowStride>("CrcRowStride"),
    Row<CrcSurfaceStride>("CrcSurfaceStride"),
};
}  // namespace DescLayout::Rtd

namespace DescLayout::Srd {
using VrsImageBaseAddr = Field<0, 64, 64, unsigned long>;
using VrsImageRowStride = Field<64, 32>;
using VrsImageSurfaceStride = Field<96, 32>;
// Width, height and layer count, stored as they are (not minus one).
using VrsImageWidth = Field<128, 16>;
using VrsImageHeight = Field<144, 16>;
using VrsImageDepth = Field<160, 8>;
// Its writes also clear the reserved bits 169-175.
using VrsImageLayout = Field<168, 1, 8, GpuSrdVrsImageLayout>;

constexpr unsigned BYTES = 24;
inline constexpr FieldRow kFields[] = {
    Row<VrsImageBaseAddr>("VrsImageBaseAddr"), Row<VrsImageRowStride>("VrsImageRowStride"),
    Row<VrsImageSurfaceStride>("VrsImageSurfaceStride"), Row<VrsImageWidth>("VrsImageWidth"),
    Row<VrsImageHeight>("VrsImageHeight"),       Row<VrsImageDepth>("VrsImageDepth"),
    Row<VrsImageLayout>("VrsImageLayout"),
};
}  // namespace DescLayout::Srd

struct alignas(8) GpuRtd {
    uint8_t bytes[DescLayout::Rtd::BYTES];
};
static_assert(sizeof(GpuRtd) == 64);

namespace Core {

// Base bit of render target i in a render command area.
constexpr unsigned GetRtdOffset(unsigned index)
{
    return DescLayout::Rtd::AREA_BASE_BIT + DescLayout::Rtd::BITS * index;
}

// Base bit of the VRS image descriptor in a render command area with n
// render targets: where render target n would start.
constexpr unsigned GetSrdOffset(unsigned renderTargets)
{
    return GetRtdOffset(renderTargets);
}

// Size in bytes of a render command area with n render targets (room for
// one even with none) and extra bytes (24 for a VRS image descriptor).
constexpr unsigned GetCommandAreaRenderSize(unsigned renderTargets, unsigned extra)
{
    return extra + 384 + DescLayout::Rtd::BYTES * ((renderTargets > 1 ? renderTargets : 1) - 1);
}

}  // namespace Core

// ---- encoder setters ---------------------------------------------------------
// Direct-memory encoders only; no instruction form exists.
#define KREL_RTD_ENCODE(Desc, Field, T)                                                         \
    template <typename E>                                                                       \
        requires(E::target == 2)                                                                \
    inline void Gpu##Desc##Set##Field##Encode(E& encoder, T value, unsigned base)               \
    {                                                                                           \
        EncUtil::SetDesc<DescLayout::Desc::Field, E, T>(encoder, value, base);                  \
    }
KREL_RTD_ENCODE(Rtd, WritebackEnable, GpuRtdWritebackEnable)
KREL_RTD_ENCODE(Rtd, FsOutputFormat, GpuRtdFsOutputFormat)
KREL_RTD_ENCODE(Rtd, InternalBufferFormat, GpuRtdInternalBufferFormat)
KREL_RTD_ENCODE(Rtd, ColorWriteFormat, GpuRtdColorWriteFormat)
KREL_RTD_ENCODE(Rtd, WriteInterleaveMode, GpuRtdWriteInterleaveMode)
KREL_RTD_ENCODE(Rtd, WriteSampleAveragingMode, GpuRtdWriteSampleAveragingMode)
KREL_RTD_ENCODE(Rtd, SrgbAveraging, GpuRtdSrgbAveraging)
KREL_RTD_ENCODE(Rtd, DitheringEnable, GpuRtdDitheringEnable)
KREL_RTD_ENCODE(Rtd, SwizzleR, GpuRtdSwizzleR)
KREL_RTD_ENCODE(Rtd, SwizzleG, GpuRtdSwizzleG)
KREL_RTD_ENCODE(Rtd, SwizzleB, GpuRtdSwizzleB)
KREL_RTD_ENCODE(Rtd, SwizzleA, GpuRtdSwizzleA)
KREL_RTD_ENCODE(Rtd, YuvEnable, GpuRtdYuvEnable)
KREL_RTD_ENCODE(Rtd, ColorCleanTileWriteEnable, GpuRtdColorCleanTileWriteEnable)
KREL_RTD_ENCODE(Rtd, OutputAttachmentId, unsigned int)
KREL_RTD_ENCODE(Rtd, ReleaseSubpass, unsigned int)
KREL_RTD_ENCODE(Rtd, ColorWriteAddress, unsigned long)
KREL_RTD_ENCODE(Rtd, ColorWriteRowStride, unsigned int)
KREL_RTD_ENCODE(Rtd, ColorWriteSurfaceStride, unsigned int)
KREL_RTD_ENCODE(Rtd, ColorClearValue0, unsigned int)
KREL_RTD_ENCODE(Rtd, ColorClearValue1, unsigned int)
KREL_RTD_ENCODE(Rtd, ColorClearValue2, unsigned int)
KREL_RTD_ENCODE(Rtd, ColorClearValue3, unsigned int)
KREL_RTD_ENCODE(Srd, VrsImageBaseAddr, unsigned long)
KREL_RTD_ENCODE(Srd, VrsImageRowStride, unsigned int)
KREL_RTD_ENCODE(Srd, VrsImageSurfaceStride, unsigned int)
KREL_RTD_ENCODE(Srd, VrsImageWidth, unsigned int)
KREL_RTD_ENCODE(Srd, VrsImageHeight, unsigned int)
KREL_RTD_ENCODE(Srd, VrsImageDepth, unsigned int)
KREL_RTD_ENCODE(Srd, VrsImageLayout, GpuSrdVrsImageLayout)
#undef KREL_RTD_ENCODE

// ---- record accessors ----------------------------------------------------------
KREL_DESC_RECORD_GET_AS(GpuRtdGetWritebackEnable, GpuRtd, DescLayout::Rtd::WritebackEnable, GpuRtdWritebackEnable)
KREL_DESC_RECORD_GET_AS(GpuRtdGetColorCleanTileWriteEnable, GpuRtd, DescLayout::Rtd::ColorCleanTileWriteEnable,
                        GpuRtdColorCleanTileWriteEnable)
KREL_DESC_RECORD_GET_AS(GpuRtdGetColorClearValue0, GpuRtd, DescLayout::Rtd::ColorClearValue0, unsigned int)
KREL_DESC_RECORD_GET_AS(GpuRtdGetColorClearValue1, GpuRtd, DescLayout::Rtd::ColorClearValue1, unsigned int)
KREL_DESC_RECORD_GET_AS(GpuRtdGetColorClearValue2, GpuRtd, DescLayout::Rtd::ColorClearValue2, unsigned int)
KREL_DESC_RECORD_GET_AS(GpuRtdGetColorClearValue3, GpuRtd, DescLayout::Rtd::ColorClearValue3, unsigned int)
KREL_DESC_RECORD_SET(GpuRtdSetReleaseSubpass, GpuRtd, DescLayout::Rtd::ReleaseSubpass, unsigned long)
KREL_DESC_RECORD_SET(GpuRtdSetCompressionEnable, GpuRtd, DescLayout::Rtd::CompressionEnable, GpuRtdCompressionEnable)
KREL_DESC_RECORD_SET(GpuRtdSetVrlcRawModeEn, GpuRtd, DescLayout::Rtd::VrlcRawModeEn, GpuRtdVrlcRawModeEn)
KREL_DESC_RECORD_SET(GpuRtdSetHeaderRowStride, GpuRtd, DescLayout::Rtd::HeaderRowStride, GpuRtdHeaderRowStride)
KREL_DESC_RECORD_SET(GpuRtdSetHeaderAddress, GpuRtd, DescLayout::Rtd::HeaderAddress, unsigned long)
KREL_DESC_RECORD_SET(GpuRtdSetCrcAddress, GpuRtd, DescLayout::Rtd::CrcAddress, unsigned long)
KREL_DESC_RECORD_SET(GpuRtdSetCrcRowStride, GpuRtd, DescLayout::Rtd::CrcRowStride, unsigned long)
KREL_DESC_RECORD_SET(GpuRtdSetCrcSurfaceStride, GpuRtd, DescLayout::Rtd::CrcSurfaceStride, unsigned long)

#endif
