// The binning job descriptor (160 bytes): draw parameters, index buffer,
// indirect-draw parameters, query and transform-feedback controls and the
// passes of emulated tessellation and geometry.
#ifndef UMD_DESC_BJD_H
#define UMD_DESC_BJD_H

#include <cstdint>

#include "umd/desc/jdh.h"

// Lays out a binning job as fields at fixed bit positions and generates one typed setter per named
// field, so a draw is described by setter calls rather than by struct members. The enums give the
// codes that the narrow fields hold, and the field types tie each code to its position and width.
// Merged field types group neighbours that can be written as one value, such as the indirect
// stride with its type and index size. The job header sits at offset 0, and the draw's own fields
// begin at bit 256. An API index type has to go through the converter at the end before it reaches
// the index field, because the two numberings differ.
enum GpuBjdMdiType : uint32_t { GPU_BJD_MDI_DIRECT = 0, GPU_BJD_MDI_INDIRECT = 1, GPU_BJD_MDI_INDIRECT_INDEXED = 2 };
// Codes of the two-bit field at bit 355, which the four values fill exactly. For a code other than
// NONE the index size in bytes is 1 << (code - 1): 1, 2 and 4 for codes 1, 2 and 3. NONE has to be
// ruled out before that shift.
enum GpuBjdIndexType : uint32_t {
    GPU_BJD_INDEX_NONE = 0,
    GPU_BJD_INDEX_UINT8 = 1,
    GPU_BJD_INDEX_UINT16 = 2,
    GPU_BJD_INDEX_UINT32 = 3,
};
// The code takes four bits from bit 377, but a write spans seven, up to bit 383, so it also clears
// the three bits above the code. A value over 15 would not fit.
enum GpuBjdProcessingPass : uint32_t {
    GPU_BJD_PASS_ORDINARY = 0,
    GPU_BJD_PASS_TESS_FIRST = 1,
    GPU_BJD_PASS_TESS_SECOND = 2,
    GPU_BJD_PASS_TESS_THIRD = 3,
    GPU_BJD_PASS_GEOMETRY_PRE = 4,
    GPU_BJD_PASS_GEOMETRY_POST = 5,
};
enum GpuBjdBtcAllocWarpBurst : uint32_t { GPU_BJD_WARP_BURST_NONE = 0, GPU_BJD_WARP_BURST_TESS = 2 };
// 3 is the largest value the two-bit field at bit 375 can hold.
enum GpuBjdBtcAllocPatchBurst : uint32_t { GPU_BJD_PATCH_BURST_NONE = 0, GPU_BJD_PATCH_BURST_TESS = 3 };
// One-bit flags of the descriptor: 0 off, 1 on.
enum GpuBjdPrimitivesQueryEnable : uint32_t {};
// An enum of its own for each flag keeps a plain integer or another flag from converting to it
// implicitly; callers spell out the type, as in GpuBjdTransformFeedbackEnable{1}.
enum GpuBjdTransformFeedbackEnable : uint32_t {};
enum GpuBjdDrawInstance : uint32_t {};
enum GpuBjdCompressDrawParameters : uint32_t {};
enum GpuBjdCompressInstanceId : uint32_t {};
enum GpuBjdCompressPrimitiveId : uint32_t {};
enum GpuBjdProvokingVertex : uint32_t {};
enum GpuBjdOutputIndexEnable : uint32_t {};
// Unlike the other flags, a write here covers two bits, 366 and 367, so bit 367 is cleared along
// with it.
enum GpuBjdDrawCountIndirectEnable : uint32_t {};

namespace DescLayout::Bjd {
using BinJdh = Sub<0>;
using DcdPtr = Field<256, 32, 32, unsigned int, Conv::LowBits>;
using DrawCount = Field<288, 32>;
using MdiStride = Field<320, 32>;
using MdiType = Field<352, 3, 3, GpuBjdMdiType>;
using IndexType = Field<355, 2, 2, GpuBjdIndexType>;
using PrimitivesQueryEnable = Field<357, 1, 1, GpuBjdPrimitivesQueryEnable>;
using TransformFeedbackEnable = Field<358, 1, 1, GpuBjdTransformFeedbackEnable>;
using DrawInstance = Field<359, 1, 1, GpuBjdDrawInstance>;
using CompressDrawParameters = Field<360, 1, 1, GpuBjdCompressDrawParameters>;
using CompressInstanceId = Field<361, 1, 1, GpuBjdCompressInstanceId>;
using CompressPrimitiveId = Field<362, 1, 1, GpuBjdCompressPrimitiveId>;
using ProvokingVertex = Field<363, 1, 1, GpuBjdProvokingVertex>;
using OutputIndexEnable = Field<365, 1, 1, GpuBjdOutputIndexEnable>;
using DrawCountIndirectEnable = Field<366, 1, 2, GpuBjdDrawCountIndirectEnable>;
using BtcAllocWarpBurst = Field<373, 2, 2, GpuBjdBtcAllocWarpBurst>;
using BtcAllocPatchBurst = Field<375, 2, 2, GpuBjdBtcAllocPatchBurst>;
using ProcessingPass = Field<377, 4, 7, GpuBjdProcessingPass>;
using InstanceCount = Field<384, 32>;
using FirstInstance = Field<416, 32>;
using VertexCount = Field<448, 32>;
using FirstIndex = Field<480, 32>;
using VertexOffset = Field<512, 32>;
using IndexBufferSize = Field<544, 32>;
using MdiBuffer = Field<576, 48, 64, unsigned long>;
using IndexBufferAddr = Field<640, 48, 64, unsigned long>;
using InternalIndexBufferPtr = Field<832, 48, 64, unsigned long>;
using DrawCountIndirectBufferPtr = Field<896, 48, 64, unsigned long>;
using LevelFactorBufferPtr = Field<960, 48, 64, unsigned long>;
using PrimitivesQueryResultPtr = Field<1088, 32, 32, unsigned int, Conv::LowBits>;
using MaxXfPrimitive = Field<1120, 32>;

using MdiTypeIndexType = Core::MergeDesc<MdiType, IndexType>;
using MdiStrideTypeIndexType = Core::MergeDesc<MdiStride, MdiType, IndexType>;
using Instances = Core::MergeDesc<InstanceCount, FirstInstance>;
using VertexCountFirstIndex = Core::MergeDesc<VertexCount, FirstIndex>;
using FirstIndexVertexOffset = Core::MergeDesc<FirstIndex, VertexOffset>;

// 1280 bits. The last named field, MaxXfPrimitive, ends at bit 1152, which is byte 144, so the
// final 16 bytes have no field of their own.
constexpr unsigned BYTES = 160;

// Pairs each single field with its name. Rows are kept by hand, so a new field needs one here and
// a setter below. Merged types have no row, since their parts are already listed.
inline constexpr FieldRow kFields[] = {
    Row<DcdPtr>("DcdPtr"),
    Row<DrawCount>("DrawCount"),
    Row<MdiStride>("MdiStride"),
    Row<MdiType>("MdiType"),
    Row<IndexType>("IndexType"),
    Row<PrimitivesQueryEnable>("PrimitivesQueryEnable"),
    Row<TransformFeedbackEnable>("TransformFeedbackEnable"),
    Row<DrawInstance>("DrawInstance"),
    Row<CompressDrawParameters>("CompressDrawParameters"),
    Row<CompressInstanceId>("CompressInstanceId"),
    Row<CompressPrimitiveId>("CompressPrimitiveId"),
    Row<ProvokingVertex>("ProvokingVertex"),
    Row<OutputIndexEnable>("OutputIndexEnable"),
    Row<DrawCountIndirectEnable>("DrawCountIndirectEnable"),
    Row<BtcAllocWarpBurst>("BtcAllocWarpBurst"),
    Row<BtcAllocPatchBurst>("BtcAllocPatchBurst"),
    Row<ProcessingPass>("ProcessingPass"),
    Row<InstanceCount>("InstanceCount"),
    Row<FirstInstance>("FirstInstance"),
    Row<VertexCount>("VertexCount"),
    Row<FirstIndex>("FirstIndex"),
    Row<VertexOffset>("VertexOffset"),
    Row<IndexBufferSize>("IndexBufferSize"),
    Row<MdiBuffer>("MdiBuffer"),
    Row<IndexBufferAddr>("IndexBufferAddr"),
    Row<InternalIndexBufferPtr>("InternalIndexBufferPtr"),
    Row<DrawCountIndirectBufferPtr>("DrawCountIndirectBufferPtr"),
    Row<LevelFactorBufferPtr>("LevelFactorBufferPtr"),
    Row<PrimitivesQueryResultPtr>("PrimitivesQueryResultPtr"),
    Row<MaxXfPrimitive>("MaxXfPrimitive"),
};
}  // namespace DescLayout::Bjd

// Raw storage with an alignment of 1, so stricter alignment has to come from whoever places it. A
// plain local declaration leaves the bytes indeterminate; GpuBjd{} zeroes them.
struct GpuBjd {
    uint8_t bytes[DescLayout::Bjd::BYTES];
};

// Builds both the setter's name and the field type from one token: DrawCount gives
// GpuBjdSetDrawCountEncode on DescLayout::Bjd::DrawCount.
#define KREL_BJD_ENCODE(Field, T) KREL_DESC_ENCODE(GpuBjdSet##Field##Encode, DescLayout::Bjd::Field, T)
// Declared with unsigned long although the field is 32 bits wide; the field's LowBits conversion
// does the narrowing.
KREL_BJD_ENCODE(DcdPtr, unsigned long)
KREL_BJD_ENCODE(DrawCount, unsigned int)
KREL_BJD_ENCODE(MdiStride, unsigned int)
KREL_BJD_ENCODE(MdiType, GpuBjdMdiType)
KREL_BJD_ENCODE(IndexType, GpuBjdIndexType)
KREL_BJD_ENCODE(PrimitivesQueryEnable, GpuBjdPrimitivesQueryEnable)
KREL_BJD_ENCODE(TransformFeedbackEnable, GpuBjdTransformFeedbackEnable)
KREL_BJD_ENCODE(DrawInstance, GpuBjdDrawInstance)
KREL_BJD_ENCODE(CompressDrawParameters, GpuBjdCompressDrawParameters)
KREL_BJD_ENCODE(CompressInstanceId, GpuBjdCompressInstanceId)
KREL_BJD_ENCODE(CompressPrimitiveId, GpuBjdCompressPrimitiveId)
KREL_BJD_ENCODE(ProvokingVertex, GpuBjdProvokingVertex)
KREL_BJD_ENCODE(OutputIndexEnable, GpuBjdOutputIndexEnable)
KREL_BJD_ENCODE(DrawCountIndirectEnable, GpuBjdDrawCountIndirectEnable)
KREL_BJD_ENCODE(BtcAllocWarpBurst, GpuBjdBtcAllocWarpBurst)
KREL_BJD_ENCODE(BtcAllocPatchBurst, GpuBjdBtcAllocPatchBurst)
KREL_BJD_ENCODE(ProcessingPass, GpuBjdProcessingPass)
KREL_BJD_ENCODE(InstanceCount, unsigned int)
KREL_BJD_ENCODE(FirstInstance, unsigned int)
KREL_BJD_ENCODE(VertexCount, unsigned int)
KREL_BJD_ENCODE(FirstIndex, unsigned int)
KREL_BJD_ENCODE(VertexOffset, unsigned int)
KREL_BJD_ENCODE(IndexBufferSize, unsigned int)
KREL_BJD_ENCODE(MdiBuffer, unsigned long)
KREL_BJD_ENCODE(IndexBufferAddr, unsigned long)
KREL_BJD_ENCODE(InternalIndexBufferPtr, unsigned long)
KREL_BJD_ENCODE(DrawCountIndirectBufferPtr, unsigned long)
KREL_BJD_ENCODE(LevelFactorBufferPtr, unsigned long)
KREL_BJD_ENCODE(PrimitivesQueryResultPtr, unsigned int)
KREL_BJD_ENCODE(MaxXfPrimitive, unsigned int)
#undef KREL_BJD_ENCODE

inline unsigned GpuBjdGetBinJdhOffset(unsigned base)
{
    return EncUtil::GetOffset<DescLayout::Bjd::BinJdh>(base);
}

namespace Gpu {

// The binning index size of an API index type: 16-bit (0) -> 2, 32-bit (1)
// -> 3, the 8-bit extension type -> 1, anything else -> 0.
inline GpuBjdIndexType BjdIndexTypeOf(uint32_t apiIndexType)
{
    // A cast would not do: API value 0 means 16-bit indices, while code 0 here is NONE.
    switch (apiIndexType) {
    case 0:
        return GPU_BJD_INDEX_UINT16;
    case 1:
        return GPU_BJD_INDEX_UINT32;
    case 1000265000:
        return GPU_BJD_INDEX_UINT8;
    // An unknown type raises no error, so a caller that needs indices has to check for NONE
    // itself.
    default:
        return GPU_BJD_INDEX_NONE;
    }
}

}  // namespace Gpu

#endif
