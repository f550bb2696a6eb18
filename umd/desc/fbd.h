// The frame buffer descriptor (1024 bits at byte 128 of a render command
// area): frame size and render area, tiles, render targets, multi-sampling,
// depth and stencil clear and write-out, coarse-Z and draw-discard buffers,
// the VRS image, frame shaders, superbin settings and the pointer word of
// the next descriptor in its ring.  Render passes fill it through direct
// encoders; later steps edit the finished record through GpuFbd.
#ifndef UMD_DESC_FBD_H
#define UMD_DESC_FBD_H

#include <cstdint>

#include "umd/desc/desc_setters.h"
#include "umd/utils/core/bits.h"

enum GpuFbdEffectiveTileSize : uint32_t {
    GPU_FBD_TILE_8X8 = 0,
    GPU_FBD_TILE_16X8 = 1,
    GPU_FBD_TILE_16X16 = 2,
    GPU_FBD_TILE_32X16 = 3,
    GPU_FBD_TILE_32X32 = 4,
    GPU_FBD_TILE_64X32 = 5,
    GPU_FBD_TILE_64X64 = 6,
    GPU_FBD_TILE_128X64 = 7,
};
enum GpuFbdMsaaMode : uint32_t { GPU_FBD_MSAA_1X = 0, GPU_FBD_MSAA_2X = 1, GPU_FBD_MSAA_4X = 2 };
// How depth is held in the tile, and the encoding of the clear depth.
enum GpuFbdDepthInternalFormat : uint32_t {
    GPU_FBD_DEPTH_INTERNAL_UNORM24 = 0,
    GPU_FBD_DEPTH_INTERNAL_FLOAT32 = 1,
    GPU_FBD_DEPTH_INTERNAL_FLOAT32_S8 = 2,
    GPU_FBD_DEPTH_INTERNAL_UNORM16 = 3,
};
enum GpuFbdDepthWriteFormat : uint32_t {
    GPU_FBD_DEPTH_WRITE_D16 = 0,
    GPU_FBD_DEPTH_WRITE_PACKED32 = 3,  // depth and stencil in one 32-bit word
    GPU_FBD_DEPTH_WRITE_OTHER = 5,
};
enum GpuFbdStencilWriteFormat : uint32_t { GPU_FBD_STENCIL_WRITE_SEPARATE = 0, GPU_FBD_STENCIL_WRITE_PACKED = 3 };
enum GpuFbdDepthWriteAverageMode : uint32_t { GPU_FBD_DEPTH_AVERAGE_SINGLE = 0, GPU_FBD_DEPTH_AVERAGE_ALL = 3 };
enum GpuFbdStencilWriteAverageMode : uint32_t { GPU_FBD_STENCIL_AVERAGE_SINGLE = 0, GPU_FBD_STENCIL_AVERAGE_ALL = 3 };
enum GpuFbdPreFrame : uint32_t { GPU_FBD_PRE_FRAME_NONE = 0, GPU_FBD_PRE_FRAME_SHADER = 1, GPU_FBD_PRE_FRAME_READBACK = 2 };
enum GpuFbdPostFrame : uint32_t { GPU_FBD_POST_FRAME_NONE = 0, GPU_FBD_POST_FRAME_SHADER = 1 };
enum GpuFbdJobMode : uint32_t { GPU_FBD_JOB_MODE_RENDER = 0, GPU_FBD_JOB_MODE_SUBPASS_SHADING = 1 };
enum GpuFbdApiMode : uint32_t { GPU_FBD_API_MODE_GLES = 0, GPU_FBD_API_MODE_VULKAN = 2 };
// Pixels covered by one VRS-image texel.
enum GpuFbdVrsRegionSize : uint32_t { GPU_FBD_VRS_REGION_8 = 0, GPU_FBD_VRS_REGION_16 = 1, GPU_FBD_VRS_REGION_32 = 2 };
// Every writer writes these.
enum GpuFbdPrefetchDepth : uint32_t { GPU_FBD_PREFETCH_DEPTH_DEFAULT = 3 };
enum GpuFbdIbPartition : uint32_t { GPU_FBD_IB_PARTITION_DEFAULT = 4 };
// Plain codes: the render-target count and the memory layouts of the
// planes written out (their Gpu::ViewImageLayout codes).
enum GpuFbdRtNumber : uint32_t {};
enum GpuFbdDepthWriteInterleaveMode : uint32_t {};
enum GpuFbdStencilWriteInterleaveMode : uint32_t {};
// One-bit flags: 0 off, 1 on.
enum GpuFbdOneBinEnable : uint32_t {};
enum GpuFbdMultiViewEnable : uint32_t {};
enum GpuFbdCzEnable : uint32_t {};
enum GpuFbdCzStoreZminAsMajor : uint32_t {};
enum GpuFbdDzEnable : uint32_t {};
enum GpuFbdNoDepth : uint32_t {};
enum GpuFbdVrEnable : uint32_t {};
enum GpuFbdDepthWritebackEnable : uint32_t {};
enum GpuFbdStencilWritebackEnable : uint32_t {};
enum GpuFbdDepthCompressionEnable : uint32_t {};
enum GpuFbdDepthVrlcRawModeEnable : uint32_t {};
enum GpuFbdDepthCleanTileWriteEnable : uint32_t {};
enum GpuFbdStencilCleanTileWriteEnable : uint32_t {};
enum GpuFbdLdAttachmentEnable : uint32_t {};
enum GpuFbdVrsImageEnable : uint32_t {};
enum GpuFbdVrsImageBound : uint32_t {};
enum GpuFbdPreFrameTexcoordMode : uint32_t {};

namespace DescLayout::Fbd {
using Width = Field<0, 16, 16, unsigned int, Conv::MinusOne>;
using Height = Field<16, 16, 16, unsigned int, Conv::MinusOne>;
using BboxMinX = Field<32, 16>;
using BboxMinY = Field<48, 16>;
using BboxMaxX = Field<64, 16>;
using BboxMaxY = Field<80, 16>;
using RtNumber = Field<96, 4, 4, GpuFbdRtNumber>;
using EffectiveTileSize = Field<104, 4, 4, GpuFbdEffectiveTileSize>;
using OneBinEnable = Field<108, 1, 1, GpuFbdOneBinEnable>;
using MultiViewEnable = Field<109, 1, 1, GpuFbdMultiViewEnable>;
using CzEnable = Field<110, 1, 1, GpuFbdCzEnable>;
using NoDepth = Field<114, 1, 1, GpuFbdNoDepth>;
using VrEnable = Field<115, 1, 1, GpuFbdVrEnable>;
using NumLayers = Field<116, 8, 8, unsigned int, Conv::MinusOne>;
using MsaaMode = Field<124, 3, 3, GpuFbdMsaaMode>;
using DepthInternalFormat = Field<128, 2, 2, GpuFbdDepthInternalFormat>;
using DepthWritebackEnable = Field<130, 1, 1, GpuFbdDepthWritebackEnable>;
using StencilWritebackEnable = Field<131, 1, 1, GpuFbdStencilWritebackEnable>;
using DepthClearValue = Field<135, 32, 32, unsigned long>;
using StencilClearValue = Field<167, 8>;
using DepthWriteFormat = Field<175, 4, 4, GpuFbdDepthWriteFormat>;
using DepthWriteInterleaveMode = Field<179, 3, 3, GpuFbdDepthWriteInterleaveMode>;
using DepthWriteAverageMode = Field<183, 2, 2, GpuFbdDepthWriteAverageMode>;
using StencilWriteFormat = Field<185, 4, 4, GpuFbdStencilWriteFormat>;
using StencilWriteInterleaveMode = Field<189, 3, 3, GpuFbdStencilWriteInterleaveMode>;
using StencilWriteAverageMode = Field<192, 2, 2, GpuFbdStencilWriteAverageMode>;
using DepthCleanTileWriteEnable = Field<194, 1, 1, GpuFbdDepthCleanTileWriteEnable>;
using StencilCleanTileWriteEnable = Field<195, 1, 1, GpuFbdStencilCleanTileWriteEnable>;
using VrsImageEnable = Field<250, 1, 1, GpuFbdVrsImageEnable>;
using VrsRegionSize = Field<251, 2, 2, GpuFbdVrsRegionSize>;
using VrsImageBound = Field<253, 1, 1, GpuFbdVrsImageBound>;
using ApiMode = Field<254, 2, 2, GpuFbdApiMode>;
using DepthWriteAddress = Field<320, 64, 64, unsigned long>;
using StencilWriteAddress = Field<384, 64, 64, unsigned long>;
using DepthWriteRowStride = Field<576, 32>;
using DepthWriteSurfaceStride = Field<608, 32>;
using StencilWriteRowStride = Field<640, 32>;
using StencilWriteSurfaceStride = Field<672, 32>;
using NextFbdPointer = Field<832, 64, 64, unsigned long>;
// The low 32 bits of the frame shader's draw-call descriptor address.
using FrameShaderDcdPtr = Field<960, 32, 32, unsigned int, Conv::LowBits>;
using PreFrame = Field<996, 3, 3, GpuFbdPreFrame>;
using PreFrameTexcoordMode = Field<999, 1, 1, GpuFbdPreFrameTexcoordMode>;
using PostFrame = Field<1000, 3, 3, GpuFbdPostFrame>;
using PrefetchDepth = Field<1004, 2, 2, GpuFbdPrefetchDepth>;
// Its writes also clear the reserved bits 1009-1023.
using IbPartition = Field<1006, 3, 18, GpuFbdIbPartition>;

// Fields that only the record view writes; no encoder writes them.
using CzStoreZminAsMajor = Field<111, 1, 1, GpuFbdCzStoreZminAsMajor>;
using DzEnable = Field<112, 1, 1, GpuFbdDzEnable>;
using DepthCompressionEnable = Field<132, 1, 1, GpuFbdDepthCompressionEnable>;
using DepthVrlcRawModeEnable = Field<182, 1, 1, GpuFbdDepthVrlcRawModeEnable>;
// Superbin: nine 4-bit entries (entry i at bits 196 + 4i).
using InputAttachmentMap = Field<196, 36, 36, unsigned long>;
using LdAttachmentEnable = Field<232, 1, 1, GpuFbdLdAttachmentEnable>;
using AttachmentSize = Field<233, 2, 2, unsigned long>;
using SubpassDependency = Field<235, 6, 6, unsigned long>;
using JobMode = Field<247, 2, 2, GpuFbdJobMode>;
using DepthHeaderAddress = Field<256, 64, 64, unsigned long>;
using CzWriteAddress = Field<448, 64, 64, unsigned long>;
using DzWriteAddress = Field<512, 64, 64, unsigned long>;
using CzWriteRowStride = Field<704, 32, 32, unsigned long>;
using CzWriteSurfaceStride = Field<736, 32, 32, unsigned long>;
using DzWriteRowStride = Field<768, 32, 32, unsigned long>;
using DzWriteSurfaceStride = Field<800, 32, 32, unsigned long>;
using HeapPtr = Field<896, 64, 64, unsigned long>;
using SubPassNumber = Field<992, 4, 4, unsigned long, Conv::MinusOne>;

constexpr unsigned BYTES = 128;
// An encoder over a whole render command area finds the descriptor here.
constexpr unsigned AREA_BASE_BIT = 1024;
constexpr unsigned INPUT_ATTACHMENT_ENTRY_BITS = 4;
// Entry 8 of the input-attachment map says the subpass reads from the tile.
constexpr uint64_t INPUT_ATTACHMENT_TILE_READ = 14;
constexpr uint64_t INPUT_ATTACHMENT_DEPTH = 15;

inline constexpr FieldRow kFields[] = {
    Row<Width>("Width"),
    Row<Height>("Height"),
    Row<BboxMinX>("BboxMinX"),
    Row<BboxMinY>("BboxMinY"),
    Row<BboxMaxX>("BboxMaxX"),
    Row<BboxMaxY>("BboxMaxY"),
    Row<RtNumber>("RtNumber"),
    Row<EffectiveTileSize>("EffectiveTileSize"),
    Row<OneBinEnable>("OneBinEnable"),
    Row<MultiViewEnable>("MultiViewEnable"),
    Row<CzEnable>("CzEnable"),
    Row<CzStoreZminAsMajor>("CzStoreZminAsMajor"),
    Row<DzEnable>("DzEnable"),
    Row<NoDepth>("NoDepth"),
    Row<VrEnable>("VrEnable"),
    Row<NumLayers>("NumLayers"),
    Row<MsaaMode>("MsaaMode"),
    Row<DepthInternalFormat>("DepthInternalFormat"),
    Row<DepthWritebackEnable>("DepthWritebackEnable"),
    Row<StencilWritebackEnable>("StencilWritebackEnable"),
    Row<DepthCompressionEnable>("DepthCompressionEnable"),
    Row<DepthClearValue>("DepthClearValue"),
    Row<StencilClearValue>("StencilClearValue"),
    Row<DepthWriteFormat>("DepthWriteFormat"),
    Row<DepthWriteInterleaveMode>("DepthWriteInterleaveMode"),
    Row<DepthVrlcRawModeEnable>("DepthVrlcRawModeEnable"),
    Row<DepthWriteAverageMode>("DepthWriteAverageMode"),
    Row<StencilWriteFormat>("StencilWriteFormat"),
    Row<StencilWriteInterleaveMode>("StencilWriteInterleaveMode"),
    Row<StencilWriteAverageMode>("StencilWriteAverageMode"),
    Row<DepthCleanTileWriteEnable>("DepthCleanTileWriteEnable"),
    Row<StencilCleanTileWriteEnable>("StencilCleanTileWriteEnable"),
    Row<InputAttachmentMap>("InputAttachmentMap"),
    Row<LdAttachmentEnable>("LdAttachmentEnable"),
    Row<AttachmentSize>("AttachmentSize"),
    Row<SubpassDependency>("SubpassDependency"),
    Row<JobMode>("JobMode"),
    Row<VrsImageEnable>("VrsImageEnable"),
    Row<VrsRegionSize>("VrsRegionSize"),
    Row<VrsImageBound>("VrsImageBound"),
    Row<ApiMode>("ApiMode"),
    Row<DepthHeaderAddress>("DepthHeaderAddress"),
    Row<DepthWriteAddress>("DepthWriteAddress"),
    Row<StencilWriteAddress>("StencilWriteAddress"),
    Row<CzWriteAddress>("CzWriteAddress"),
    Row<DzWriteAddress>("DzWriteAddress"),
    Row<DepthWriteRowStride>("DepthWriteRowStride"),
    Row<DepthWriteSurfaceStride>("DepthWriteSurfaceStride"),
    Row<StencilWriteRowStride>("StencilWriteRowStride"),
    Row<StencilWriteSurfaceStride>("StencilWriteSurfaceStride"),
    Row<CzWriteRowStride>("CzWriteRowStride"),
    Row<CzWriteSurfaceStride>("CzWriteSurfaceStride"),
    Row<DzWriteRowStride>("DzWriteRowStride"),
    Row<DzWriteSurfaceStride>("DzWriteSurfaceStride"),
    Row<NextFbdPointer>("NextFbdPointer"),
    Row<HeapPtr>("HeapPtr"),
    Row<FrameShaderDcdPtr>("FrameShaderDcdPtr"),
    Row<SubPassNumber>("SubPassNumber"),
    Row<PreFrame>("PreFrame"),
    Row<PreFrameTexcoordMode>("PreFrameTexcoordMode"),
    Row<PostFrame>("PostFrame"),
    Row<PrefetchDepth>("PrefetchDepth"),
    Row<IbPartition>("IbPartition"),
};
}  // namespace DescLayout::Fbd

// The pointer word by which an Fbd is chained to another: the target's
// VrsImageBound and RtNumber and bits 6-31 of its GPU address.
namespace DescLayout::FbdPointer {
using VrsImageBound = Field<0, 1, 1, GpuFbdVrsImageBound>;
using RtNumber = Field<1, 4, 4, GpuFbdRtNumber>;
using AddressBits = Field<9, 26, 26, unsigned long>;
using Word = Core::MergeDesc<VrsImageBound, RtNumber, AddressBits>;
constexpr unsigned ADDRESS_SHIFT = 6;
}  // namespace DescLayout::FbdPointer

// The record view: the descriptor's 128 bytes, at least 8-byte aligned.
struct alignas(8) GpuFbd {
    uint8_t bytes[DescLayout::Fbd::BYTES];
};
static_assert(sizeof(GpuFbd) == 128);

// ---- encoder setters ---------------------------------------------------------
// Direct-memory encoders only: over a whole render command area (base bit
// 1024), and for the depth and stencil write-out fields also over one Fbd
// alone (base bit 0).  No instruction form exists.
#define KREL_FBD_ENCODE(Field, T)                                                               \
    template <typename E>                                                                       \
        requires(E::target == 2)                                                                \
    inline void GpuFbdSet##Field##Encode(E& encoder, T value, unsigned base)                    \
    {                                                                                           \
        EncUtil::SetDesc<DescLayout::Fbd::Field, E, T>(encoder, value, base);                   \
    }
KREL_FBD_ENCODE(Width, unsigned int)
KREL_FBD_ENCODE(Height, unsigned int)
KREL_FBD_ENCODE(BboxMinX, unsigned int)
KREL_FBD_ENCODE(BboxMinY, unsigned int)
KREL_FBD_ENCODE(BboxMaxX, unsigned int)
KREL_FBD_ENCODE(BboxMaxY, unsigned int)
KREL_FBD_ENCODE(RtNumber, GpuFbdRtNumber)
KREL_FBD_ENCODE(EffectiveTileSize, GpuFbdEffectiveTileSize)
KREL_FBD_ENCODE(OneBinEnable, GpuFbdOneBinEnable)
KREL_FBD_ENCODE(MultiViewEnable, GpuFbdMultiViewEnable)
KREL_FBD_ENCODE(CzEnable, GpuFbdCzEnable)
KREL_FBD_ENCODE(NoDepth, GpuFbdNoDepth)
KREL_FBD_ENCODE(VrEnable, GpuFbdVrEnable)
KREL_FBD_ENCODE(NumLayers, unsigned int)
KREL_FBD_ENCODE(MsaaMode, GpuFbdMsaaMode)
KREL_FBD_ENCODE(DepthInternalFormat, GpuFbdDepthInternalFormat)
KREL_FBD_ENCODE(DepthWritebackEnable, GpuFbdDepthWritebackEnable)
KREL_FBD_ENCODE(StencilWritebackEnable, GpuFbdStencilWritebackEnable)
KREL_FBD_ENCODE(DepthClearValue, unsigned long)
KREL_FBD_ENCODE(StencilClearValue, unsigned int)
KREL_FBD_ENCODE(DepthWriteFormat, GpuFbdDepthWriteFormat)
KREL_FBD_ENCODE(DepthWriteInterleaveMode, GpuFbdDepthWriteInterleaveMode)
KREL_FBD_ENCODE(DepthWriteAverageMode, GpuFbdDepthWriteAverageMode)
KREL_FBD_ENCODE(StencilWriteFormat, GpuFbdStencilWriteFormat)
KREL_FBD_ENCODE(StencilWriteInterleaveMode, GpuFbdStencilWriteInterleaveMode)
KREL_FBD_ENCODE(StencilWriteAverageMode, GpuFbdStencilWriteAverageMode)
KREL_FBD_ENCODE(DepthCleanTileWriteEnable, GpuFbdDepthCleanTileWriteEnable)
KREL_FBD_ENCODE(StencilCleanTileWriteEnable, GpuFbdStencilCleanTileWriteEnable)
KREL_FBD_ENCODE(VrsImageEnable, GpuFbdVrsImageEnable)
KREL_FBD_ENCODE(VrsRegionSize, GpuFbdVrsRegionSize)
KREL_FBD_ENCODE(VrsImageBound, GpuFbdVrsImageBound)
KREL_FBD_ENCODE(ApiMode, GpuFbdApiMode)
KREL_FBD_ENCODE(DepthWriteAddress, unsigned long)
KREL_FBD_ENCODE(StencilWriteAddress, unsigned long)
KREL_FBD_ENCODE(DepthWriteRowStride, unsigned int)
KREL_FBD_ENCODE(DepthWriteSurfaceStride, unsigned int)
KREL_FBD_ENCODE(StencilWriteRowStride, unsigned int)
KREL_FBD_ENCODE(StencilWriteSurfaceStride, unsigned int)
KREL_FBD_ENCODE(NextFbdPointer, unsigned long)
KREL_FBD_ENCODE(FrameShaderDcdPtr, unsigned int)
KREL_FBD_ENCODE(PreFrame, GpuFbdPreFrame)
KREL_FBD_ENCODE(PreFrameTexcoordMode, GpuFbdPreFrameTexcoordMode)
KREL_FBD_ENCODE(PostFrame, GpuFbdPostFrame)
KREL_FBD_ENCODE(PrefetchDepth, GpuFbdPrefetchDepth)
KREL_FBD_ENCODE(IbPartition, GpuFbdIbPartition)
#undef KREL_FBD_ENCODE

// ---- record setters ----------------------------------------------------------
#define KREL_FBD_SET(Field, T) KREL_DESC_RECORD_SET(GpuFbdSet##Field, GpuFbd, DescLayout::Fbd::Field, T)
KREL_FBD_SET(RtNumber, GpuFbdRtNumber)
KREL_FBD_SET(EffectiveTileSize, GpuFbdEffectiveTileSize)
KREL_FBD_SET(OneBinEnable, GpuFbdOneBinEnable)
KREL_FBD_SET(CzEnable, GpuFbdCzEnable)
KREL_FBD_SET(CzStoreZminAsMajor, GpuFbdCzStoreZminAsMajor)
KREL_FBD_SET(DzEnable, GpuFbdDzEnable)
KREL_FBD_SET(NoDepth, GpuFbdNoDepth)
KREL_FBD_SET(VrEnable, GpuFbdVrEnable)
KREL_FBD_SET(MsaaMode, GpuFbdMsaaMode)
KREL_FBD_SET(DepthInternalFormat, GpuFbdDepthInternalFormat)
KREL_FBD_SET(DepthWritebackEnable, GpuFbdDepthWritebackEnable)
KREL_FBD_SET(StencilWritebackEnable, GpuFbdStencilWritebackEnable)
KREL_FBD_SET(DepthCompressionEnable, GpuFbdDepthCompressionEnable)
KREL_FBD_SET(DepthClearValue, unsigned long)
KREL_FBD_SET(StencilClearValue, unsigned long)
KREL_FBD_SET(DepthWriteFormat, GpuFbdDepthWriteFormat)
KREL_FBD_SET(DepthWriteInterleaveMode, GpuFbdDepthWriteInterleaveMode)
KREL_FBD_SET(DepthVrlcRawModeEnable, GpuFbdDepthVrlcRawModeEnable)
KREL_FBD_SET(StencilWriteFormat, GpuFbdStencilWriteFormat)
KREL_FBD_SET(StencilWriteInterleaveMode, GpuFbdStencilWriteInterleaveMode)
KREL_FBD_SET(DepthCleanTileWriteEnable, GpuFbdDepthCleanTileWriteEnable)
KREL_FBD_SET(StencilCleanTileWriteEnable, GpuFbdStencilCleanTileWriteEnable)
KREL_FBD_SET(InputAttachmentMap, unsigned long)
KREL_FBD_SET(LdAttachmentEnable, GpuFbdLdAttachmentEnable)
KREL_FBD_SET(AttachmentSize, unsigned long)
KREL_FBD_SET(SubpassDependency, unsigned long)
KREL_FBD_SET(JobMode, GpuFbdJobMode)
KREL_FBD_SET(VrsImageEnable, GpuFbdVrsImageEnable)
KREL_FBD_SET(VrsRegionSize, GpuFbdVrsRegionSize)
KREL_FBD_SET(VrsImageBound, GpuFbdVrsImageBound)
KREL_FBD_SET(DepthHeaderAddress, unsigned long)
KREL_FBD_SET(DepthWriteAddress, unsigned long)
KREL_FBD_SET(StencilWriteAddress, unsigned long)
KREL_FBD_SET(CzWriteAddress, unsigned long)
KREL_FBD_SET(DzWriteAddress, unsigned long)
KREL_FBD_SET(DepthWriteRowStride, unsigned long)
KREL_FBD_SET(DepthWriteSurfaceStride, unsigned long)
KREL_FBD_SET(StencilWriteRowStride, unsigned long)
KREL_FBD_SET(StencilWriteSurfaceStride, unsigned long)
KREL_FBD_SET(CzWriteRowStride, unsigned long)
KREL_FBD_SET(CzWriteSurfaceStride, unsigned long)
KREL_FBD_SET(DzWriteRowStride, unsigned long)
KREL_FBD_SET(DzWriteSurfaceStride, unsigned long)
KREL_FBD_SET(NextFbdPointer, unsigned long)
KREL_FBD_SET(HeapPtr, unsigned long)
KREL_FBD_SET(FrameShaderDcdPtr, unsigned long)
KREL_FBD_SET(PreFrame, GpuFbdPreFrame)
KREL_FBD_SET(PreFrameTexcoordMode, GpuFbdPreFrameTexcoordMode)
KREL_FBD_SET(PostFrame, GpuFbdPostFrame)
#undef KREL_FBD_SET

// The number of Fbds in a superbin run: the low 8 bits of the count minus
// one, in 4 bits, so 0 and 256 store 15 like 16 does.
inline void GpuFbdSetSubPassNumber(GpuFbd* fbd, unsigned long count)
{
    using L = DescLayout::Fbd::SubPassNumber;
    DescLayout::PutBits(fbd, L::offset, L::width, ((count & 0xFFUL) - 1UL) & DescLayout::LowMask<L::width>());
}

// ---- record getters ----------------------------------------------------------
// Sizes and counts stored minus one read back as themselves.
#define KREL_FBD_GET(Field, T) KREL_DESC_RECORD_GET_AS(GpuFbdGet##Field, GpuFbd, DescLayout::Fbd::Field, T)
KREL_FBD_GET(Width, unsigned int)
KREL_FBD_GET(Height, unsigned int)
KREL_FBD_GET(BboxMinX, unsigned int)
KREL_FBD_GET(BboxMinY, unsigned int)
KREL_FBD_GET(BboxMaxX, unsigned int)
KREL_FBD_GET(BboxMaxY, unsigned int)
KREL_FBD_GET(RtNumber, GpuFbdRtNumber)
KREL_FBD_GET(EffectiveTileSize, GpuFbdEffectiveTileSize)
KREL_FBD_GET(OneBinEnable, GpuFbdOneBinEnable)
KREL_FBD_GET(MultiViewEnable, GpuFbdMultiViewEnable)
KREL_FBD_GET(CzEnable, GpuFbdCzEnable)
KREL_FBD_GET(CzStoreZminAsMajor, GpuFbdCzStoreZminAsMajor)
KREL_FBD_GET(NoDepth, GpuFbdNoDepth)
KREL_FBD_GET(VrEnable, GpuFbdVrEnable)
KREL_FBD_GET(NumLayers, unsigned int)
KREL_FBD_GET(MsaaMode, GpuFbdMsaaMode)
KREL_FBD_GET(DepthInternalFormat, GpuFbdDepthInternalFormat)
KREL_FBD_GET(DepthWritebackEnable, GpuFbdDepthWritebackEnable)
KREL_FBD_GET(StencilWritebackEnable, GpuFbdStencilWritebackEnable)
KREL_FBD_GET(DepthClearValue, unsigned long)
KREL_FBD_GET(StencilClearValue, unsigned long)
KREL_FBD_GET(DepthWriteFormat, GpuFbdDepthWriteFormat)
KREL_FBD_GET(VrsImageBound, GpuFbdVrsImageBound)
KREL_FBD_GET(CzWriteAddress, unsigned long)
KREL_FBD_GET(CzWriteRowStride, unsigned long)
KREL_FBD_GET(CzWriteSurfaceStride, unsigned long)
KREL_FBD_GET(FrameShaderDcdPtr, unsigned long)
KREL_FBD_GET(SubPassNumber, unsigned long)
KREL_FBD_GET(PreFrame, GpuFbdPreFrame)
KREL_FBD_GET(PreFrameTexcoordMode, GpuFbdPreFrameTexcoordMode)
KREL_FBD_GET(PostFrame, GpuFbdPostFrame)
#undef KREL_FBD_GET

// ---- value codes ---------------------------------------------------------------

namespace Gpu {

struct TileDimensions {
    uint32_t width;
    uint32_t height;
};

// Tile width and height of an EffectiveTileSize code; codes 8-15 are not
// used and give 0 x 0.
constexpr TileDimensions FbdTileDimensions(GpuFbdEffectiveTileSize code)
{
    constexpr TileDimensions table[] = {{8, 8}, {16, 8}, {16, 16}, {32, 16}, {32, 32}, {64, 32}, {64, 64}, {128, 64}};
    return code < 8 ? table[code] : TileDimensions{0, 0};
}

// Samples per pixel: 1, 2 and 4 have codes, every other count is written
// as 0.
constexpr GpuFbdMsaaMode FbdMsaaModeOf(uint32_t samples)
{
    return samples == 2 ? GPU_FBD_MSAA_2X : samples == 4 ? GPU_FBD_MSAA_4X : GPU_FBD_MSAA_1X;
}

// Pixels per VRS-image texel: 8, 16 and 32 have codes, any other size is
// written as 0.
constexpr GpuFbdVrsRegionSize FbdVrsRegionSizeOf(uint32_t texelSize)
{
    return texelSize == 16 ? GPU_FBD_VRS_REGION_16 : texelSize == 32 ? GPU_FBD_VRS_REGION_32 : GPU_FBD_VRS_REGION_8;
}

// ---- pointer word and frame-shader address -------------------------------------

// Only a 64-byte aligned address below 4 GiB has a pointer word.
constexpr bool FbdPointerAddressFits(unsigned long gpuAddress)
{
    return (gpuAddress & ((1UL << DescLayout::FbdPointer::ADDRESS_SHIFT) - 1UL)) == 0 && (gpuAddress >> 32) == 0;
}

}  // namespace Gpu

// The pointer word of the Fbd at gpuAddress with the given render-target
// count and VRS flag.  An address the word cannot hold is refused: the word
// is 0, pointing nowhere rather than at some other memory, and debug builds
// count the caller's mistake.
inline unsigned long GpuFbdPackPointerWord(unsigned long gpuAddress, GpuFbdRtNumber rtNumber,
                                           GpuFbdVrsImageBound vrsImageBound)
{
    if (!Gpu::FbdPointerAddressFits(gpuAddress)) {
        DescLayout::NoteMisfit();
        return 0;
    }
    return DescLayout::FbdPointer::Word::Pack(vrsImageBound, rtNumber,
                                              gpuAddress >> DescLayout::FbdPointer::ADDRESS_SHIFT);
}

// The pointer word of a target Fbd as it stands now.
inline unsigned long GpuFbdGetPointerWord(const GpuFbd* target, unsigned long gpuAddress)
{
    return GpuFbdPackPointerWord(gpuAddress, GpuFbdGetRtNumber(target), GpuFbdGetVrsImageBound(target));
}

// The frame shader's full address: the Fbd's own upper 32 address bits
// joined with the stored low 32.
inline unsigned long GpuFbdGetFrameShaderAddress(const GpuFbd* fbd, unsigned long fbdGpuAddress)
{
    return Utils::GpuDescriptorAddrGet64addrFrom32addr(fbdGpuAddress,
                                                       static_cast<unsigned int>(GpuFbdGetFrameShaderDcdPtr(fbd)));
}

#endif
