// The resource descriptors that shaders read from descriptor-set memory:
// the texture descriptor (Tsharp, 32 bytes), the storage descriptor
// (Usharp, 32 bytes) and the constant-buffer descriptor (Csharp, 16 bytes).
// They are plain records in CPU-visible memory, written field by field
// through the setters below, which replace the field's bits and keep every
// other bit of the record.
//
// The sampler descriptor (Ssharp, 16 bytes), the expanded half of a
// texture descriptor (TsharpExt) and the vertex-buffer descriptor (Vbsharp,
// its fields in the first 96 bits of a 32-byte slot) live here too.
#ifndef UMD_DESC_RESOURCE_DESC_H
#define UMD_DESC_RESOURCE_DESC_H

#include <cstdint>
#include <type_traits>

#include "umd/desc/desc_field.h"
#include "umd/desc/desc_setters.h"

enum GpuTsharpViewType : uint32_t {
    GPU_TSHARP_VIEW_TYPE_1D = 0,
    GPU_TSHARP_VIEW_TYPE_2D = 1,
    GPU_TSHARP_VIEW_TYPE_3D = 2,
    GPU_TSHARP_VIEW_TYPE_CUBE = 3,
    GPU_TSHARP_VIEW_TYPE_TEXEL_BUFFER = 4,
    GPU_TSHARP_VIEW_TYPE_2D_CROP = 5,
};
enum GpuUsharpViewType : uint32_t {
    GPU_USHARP_VIEW_TYPE_1D = 0,
    GPU_USHARP_VIEW_TYPE_2D = 1,
    GPU_USHARP_VIEW_TYPE_3D = 2,
    GPU_USHARP_VIEW_TYPE_BUFFER = 4,
};
enum GpuUsharpDynOffsetEnable : uint32_t { GPU_USHARP_DYN_OFFSET_OFF = 0, GPU_USHARP_DYN_OFFSET_ON = 1 };
enum GpuCsharpDynOffsetEnable : uint32_t { GPU_CSHARP_DYN_OFFSET_OFF = 0, GPU_CSHARP_DYN_OFFSET_ON = 1 };

constexpr unsigned GPU_TSHARP_BYTES = 32;
constexpr unsigned GPU_USHARP_BYTES = 32;
constexpr unsigned GPU_CSHARP_BYTES = 16;

struct GpuTsharp {
    uint8_t bytes[GPU_TSHARP_BYTES];
};
struct GpuUsharp {
    uint8_t bytes[GPU_USHARP_BYTES];
};
struct GpuCsharp {
    uint8_t bytes[GPU_CSHARP_BYTES];
};
// The expanded half of a texture descriptor (bytes 32-63 of a 64-byte slot).
struct GpuTsharpExt {
    uint8_t bytes[GPU_TSHARP_BYTES];
};
constexpr unsigned GPU_SSHARP_BYTES = 16;
struct GpuSsharp {
    uint8_t bytes[GPU_SSHARP_BYTES];
};
constexpr unsigned GPU_VBSHARP_BYTES = 32;
constexpr unsigned GPU_VBSHARP_BITS = GPU_VBSHARP_BYTES * 8;
struct GpuVbsharp {
    uint8_t bytes[GPU_VBSHARP_BYTES];
};

namespace DescLayout::Tsharp {
using SurfaceAddress = Field<0, 48, 48, uint64_t>;
// Bits 8-23 of the VRLC header address.
using HeaderAddressLow = Field<48, 16>;
using ViewType = Field<64, 3, 3, GpuTsharpViewType>;
using ViewFormat = Field<67, 8>;
using ViewImageLayout = Field<75, 3>;
using CompressionEnable = Field<78, 1>;
using ExpandedForm = Field<79, 1>;
using Width = Field<80, 14, 14, uint64_t, Conv::MinusOne>;
using Height = Field<94, 14, 14, uint64_t, Conv::MinusOne>;
// Depth - 1: slices of a 3D surface or the array size.
using Depth = Field<108, 11, 11, uint64_t, Conv::MinusOne>;
using MipLevels = Field<119, 4, 4, uint64_t, Conv::MinusOne>;
// log2 of the sample count.
using Samples = Field<123, 3>;
using NullTexture = Field<126, 1>;
using DefaultCompSwiz = Field<127, 1>;
using BaseArrayLayer = Field<128, 11>;
using LayerCount = Field<139, 11, 11, uint64_t, Conv::MinusOne>;
using BaseMipLevel = Field<150, 4>;
using LevelCount = Field<154, 4, 4, uint64_t, Conv::MinusOne>;
using YuvPlane = Field<158, 2>;
using ChromaSittingOption = Field<160, 3>;
using BumpMapMode = Field<163, 2>;
using RoundMode = Field<167, 1>;
using AstcDecodeMode = Field<168, 2>;
using VaMode = Field<170, 1>;
using TexelReorderMode = Field<171, 2>;
using PldLineStride = Field<192, 15>;
using HdrLineStride = Field<207, 11>;
using CompSwzlR = Field<220, 3>;
using CompSwzlG = Field<223, 3>;
using CompSwzlB = Field<226, 3>;
using CompSwzlA = Field<229, 3>;
// Bits 24-47 of the VRLC header address.
using HeaderAddressHigh = Field<232, 24>;
}  // namespace DescLayout::Tsharp

// The second 32 bytes of an expanded texture descriptor: the crop rectangle
// of a 2D crop view.
namespace DescLayout::TsharpExt {
using CropRectSsize = Field<192, 14, 14, uint64_t, Conv::MinusOne>;
using CropRectTsize = Field<206, 14, 14, uint64_t, Conv::MinusOne>;
using CropRectSorigin = Field<220, 14>;
using CropRectTorigin = Field<234, 14>;
}  // namespace DescLayout::TsharpExt

namespace DescLayout::Ssharp {
using MagFilter = Field<0, 1>;
using MinFilter = Field<1, 1>;
using MipmapMode = Field<2, 2>;
using AddressModeU = Field<4, 3>;
using AddressModeV = Field<7, 3>;
using AddressModeW = Field<10, 3>;
using AnisotropyEnable = Field<13, 1>;
using FilterMinMaxMode = Field<14, 1>;
using CompareOp = Field<15, 3>;
using BorderColor = Field<18, 2>;
using UnnormalizedCoords = Field<20, 1>;
// Signed 5.6 fixed-point levels of detail.
using MinLod = Field<21, 11>;
using MaxLod = Field<32, 11>;
using MipLodBias = Field<43, 11>;
using TexReductionMode = Field<54, 1>;
using MaxAnisotropy = Field<55, 4, 4, uint64_t, Conv::MinusOne>;
using SeamlessCubemap = Field<59, 1>;
using CrdRangeReductionEnable = Field<60, 1>;
using SrgbOverride = Field<61, 1>;
using SsharpMode = Field<62, 2>;
}  // namespace DescLayout::Ssharp

namespace DescLayout::Usharp {
using Address = Field<0, 64, 64, uint64_t>;
using ViewType = Field<64, 3, 3, GpuUsharpViewType>;
using ViewFormat = Field<67, 8>;
using ViewImageLayout = Field<75, 4>;
using WidthC = Field<80, 14, 14, uint64_t, Conv::MinusOne>;
using HeightC = Field<94, 14, 14, uint64_t, Conv::MinusOne>;
using DepthC = Field<108, 11, 11, uint64_t, Conv::MinusOne>;
// In texels.
using LineStride = Field<119, 15>;
// Buffer form; the image form keeps its width, height and depth here.
using Size = Field<80, 32>;
using DynOffsetEnable = Field<134, 1, 1, GpuUsharpDynOffsetEnable>;
using DynOffsetSetTbIndex = Field<135, 4>;
}  // namespace DescLayout::Usharp

namespace DescLayout::Csharp {
using Address = Field<0, 64, 64, uint64_t>;
using Size = Field<64, 32>;
using DynOffsetEnable = Field<96, 1, 1, GpuCsharpDynOffsetEnable>;
using DynOffsetSetTbIndex = Field<97, 4>;
}  // namespace DescLayout::Csharp

namespace DescLayout::Vbsharp {
using Address = Field<0, 64, 64, uint64_t>;
// In bytes.
using Size = Field<64, 32>;
}  // namespace DescLayout::Vbsharp

namespace DescLayout {

// The value a getter hands back: the field's enumeration, else 32 or 64 bits.
template <typename L>
using ResourceValue = std::conditional_t<
    std::is_enum_v<typename L::FieldType>, typename L::FieldType,
    std::conditional_t<(L::width > 32), uint64_t, uint32_t>>;

// Values wider than their field keep their low bits (a dynamic index of 17
// is stored as 1; a count of 20,000 in a 14-bit minus-one field keeps the
// low 14 bits of 19,999): the builders spread wide counts over several
// fields on purpose.  Counts stored minus one take the count, and the
// getter gives the count back.
template <typename L>
inline void StoreResource(void* record, uint64_t value)
{
    if constexpr (L::conv == Conv::MinusOne) {
        value -= 1;
    }
    PutBits(record, L::offset, L::width, value);
}

template <typename L>
inline ResourceValue<L> LoadResource(const void* record)
{
    uint64_t value = GetBits(record, L::offset, L::width);
    if constexpr (L::conv == Conv::MinusOne) {
        value += 1;
    }
    return static_cast<ResourceValue<L>>(value);
}

}  // namespace DescLayout

#define KREL_RESOURCE_DESC_FIELD(Record, Layout, FieldName)                                          \
    inline void Gpu##Record##Set##FieldName(Gpu##Record* record, uint64_t value)                     \
    {                                                                                                \
        DescLayout::StoreResource<DescLayout::Layout::FieldName>(record->bytes, value);              \
    }                                                                                                \
    inline DescLayout::ResourceValue<DescLayout::Layout::FieldName> Gpu##Record##Get##FieldName(     \
        const Gpu##Record* record)                                                                   \
    {                                                                                                \
        return DescLayout::LoadResource<DescLayout::Layout::FieldName>(record->bytes);               \
    }

#define KREL_TSHARP_FIELD(FieldName) KREL_RESOURCE_DESC_FIELD(Tsharp, Tsharp, FieldName)
KREL_TSHARP_FIELD(SurfaceAddress)
KREL_TSHARP_FIELD(HeaderAddressLow)
KREL_TSHARP_FIELD(ViewType)
KREL_TSHARP_FIELD(ViewFormat)
KREL_TSHARP_FIELD(ViewImageLayout)
KREL_TSHARP_FIELD(CompressionEnable)
KREL_TSHARP_FIELD(ExpandedForm)
KREL_TSHARP_FIELD(Width)
KREL_TSHARP_FIELD(Height)
KREL_TSHARP_FIELD(Depth)
KREL_TSHARP_FIELD(MipLevels)
KREL_TSHARP_FIELD(Samples)
KREL_TSHARP_FIELD(NullTexture)
KREL_TSHARP_FIELD(DefaultCompSwiz)
KREL_TSHARP_FIELD(BaseArrayLayer)
KREL_TSHARP_FIELD(LayerCount)
KREL_TSHARP_FIELD(BaseMipLevel)
KREL_TSHARP_FIELD(LevelCount)
KREL_TSHARP_FIELD(YuvPlane)
KREL_TSHARP_FIELD(ChromaSittingOption)
KREL_TSHARP_FIELD(BumpMapMode)
KREL_TSHARP_FIELD(RoundMode)
KREL_TSHARP_FIELD(AstcDecodeMode)
KREL_TSHARP_FIELD(VaMode)
KREL_TSHARP_FIELD(TexelReorderMode)
KREL_TSHARP_FIELD(PldLineStride)
KREL_TSHARP_FIELD(HdrLineStride)
KREL_TSHARP_FIELD(CompSwzlR)
KREL_TSHARP_FIELD(CompSwzlG)
KREL_TSHARP_FIELD(CompSwzlB)
KREL_TSHARP_FIELD(CompSwzlA)
KREL_TSHARP_FIELD(HeaderAddressHigh)
#undef KREL_TSHARP_FIELD

KREL_RESOURCE_DESC_FIELD(TsharpExt, TsharpExt, CropRectSsize)
KREL_RESOURCE_DESC_FIELD(TsharpExt, TsharpExt, CropRectTsize)
KREL_RESOURCE_DESC_FIELD(TsharpExt, TsharpExt, CropRectSorigin)
KREL_RESOURCE_DESC_FIELD(TsharpExt, TsharpExt, CropRectTorigin)

#define KREL_SSHARP_FIELD(FieldName) KREL_RESOURCE_DESC_FIELD(Ssharp, Ssharp, FieldName)
KREL_SSHARP_FIELD(MagFilter)
KREL_SSHARP_FIELD(MinFilter)
KREL_SSHARP_FIELD(MipmapMode)
KREL_SSHARP_FIELD(AddressModeU)
KREL_SSHARP_FIELD(AddressModeV)
KREL_SSHARP_FIELD(AddressModeW)
KREL_SSHARP_FIELD(AnisotropyEnable)
KREL_SSHARP_FIELD(FilterMinMaxMode)
KREL_SSHARP_FIELD(CompareOp)
KREL_SSHARP_FIELD(BorderColor)
KREL_SSHARP_FIELD(UnnormalizedCoords)
KREL_SSHARP_FIELD(MinLod)
KREL_SSHARP_FIELD(MaxLod)
KREL_SSHARP_FIELD(MipLodBias)
KREL_SSHARP_FIELD(TexReductionMode)
KREL_SSHARP_FIELD(MaxAnisotropy)
KREL_SSHARP_FIELD(SeamlessCubemap)
KREL_SSHARP_FIELD(CrdRangeReductionEnable)
KREL_SSHARP_FIELD(SrgbOverride)
KREL_SSHARP_FIELD(SsharpMode)
#undef KREL_SSHARP_FIELD

#define KREL_USHARP_FIELD(FieldName) KREL_RESOURCE_DESC_FIELD(Usharp, Usharp, FieldName)
KREL_USHARP_FIELD(Address)
KREL_USHARP_FIELD(ViewType)
KREL_USHARP_FIELD(ViewFormat)
KREL_USHARP_FIELD(ViewImageLayout)
KREL_USHARP_FIELD(WidthC)
KREL_USHARP_FIELD(HeightC)
KREL_USHARP_FIELD(DepthC)
KREL_USHARP_FIELD(LineStride)
KREL_USHARP_FIELD(Size)
KREL_USHARP_FIELD(DynOffsetEnable)
KREL_USHARP_FIELD(DynOffsetSetTbIndex)
#undef KREL_USHARP_FIELD

#define KREL_CSHARP_FIELD(FieldName) KREL_RESOURCE_DESC_FIELD(Csharp, Csharp, FieldName)
KREL_CSHARP_FIELD(Address)
KREL_CSHARP_FIELD(Size)
KREL_CSHARP_FIELD(DynOffsetEnable)
KREL_CSHARP_FIELD(DynOffsetSetTbIndex)
#undef KREL_CSHARP_FIELD

KREL_RESOURCE_DESC_FIELD(Vbsharp, Vbsharp, Address)
KREL_RESOURCE_DESC_FIELD(Vbsharp, Vbsharp, Size)
// A vertex-buffer table in a memory image: base is 256 times the binding.
KREL_DESC_ENCODE(GpuVbsharpSetAddressEncode, DescLayout::Vbsharp::Address, unsigned long)
KREL_DESC_ENCODE(GpuVbsharpSetSizeEncode, DescLayout::Vbsharp::Size, unsigned int)

#undef KREL_RESOURCE_DESC_FIELD


#endif
