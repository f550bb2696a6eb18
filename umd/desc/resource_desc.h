// The resource descriptors that shaders read from descriptor-set memory:
// the texture descriptor (Tsharp, 32 bytes), the storage descriptor
// (Usharp, 32 bytes) and the constant-buffer descriptor (Csharp, 16 bytes).
// They are plain records in CPU-visible memory, written field by field
// through the setters below, which replace the field's bits and keep every
// other bit of the record.  A field that holds a code takes its
// enumeration; a value wider than one field (the VRLC header address, a
// texel buffer's element count) is written whole through its spread.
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
#include "umd/desc/gpu_constants.h"

enum GpuTsharpViewType : uint32_t {
    GPU_TSHARP_VIEW_TYPE_1D = 0,
    GPU_TSHARP_VIEW_TYPE_2D = 1,
    GPU_TSHARP_VIEW_TYPE_3D = 2,
    GPU_TSHARP_VIEW_TYPE_CUBE = 3,
    GPU_TSHARP_VIEW_TYPE_TEXEL_BUFFER = 4,
    GPU_TSHARP_VIEW_TYPE_2D_CROP = 5,
};
// The texel format and memory layout are the GPU's own codes.
using GpuTsharpViewFormat = Gpu::ViewFormat;
using GpuTsharpViewImageLayout = Gpu::ViewImageLayout;
enum GpuTsharpCompressionEnable : uint32_t { GPU_TSHARP_COMPRESSION_OFF = 0, GPU_TSHARP_COMPRESSION_ON = 1 };
// On: a GpuTsharpExt follows the record.
enum GpuTsharpExpandedForm : uint32_t { GPU_TSHARP_EXPANDED_FORM_OFF = 0, GPU_TSHARP_EXPANDED_FORM_ON = 1 };
// log2 of the sample count.
enum GpuTsharpSamples : uint32_t { GPU_TSHARP_SAMPLES_1 = 0, GPU_TSHARP_SAMPLES_2 = 1, GPU_TSHARP_SAMPLES_4 = 2 };
enum GpuTsharpNullTexture : uint32_t { GPU_TSHARP_NULL_TEXTURE_OFF = 0, GPU_TSHARP_NULL_TEXTURE_ON = 1 };
// On: the four component selects are R, G, B, A.
enum GpuTsharpDefaultCompSwiz : uint32_t { GPU_TSHARP_DEFAULT_COMP_SWIZ_OFF = 0, GPU_TSHARP_DEFAULT_COMP_SWIZ_ON = 1 };
// The plane of a planar Y'CbCr format the record reads.
enum GpuTsharpYuvPlane : uint32_t {
    GPU_TSHARP_YUV_PLANE_FIRST = 0,              // plane 0, or a format of one plane
    GPU_TSHARP_YUV_PLANE_CHROMA_OF_TWO = 1,      // the chroma plane of a two-plane format
    GPU_TSHARP_YUV_PLANE_FIRST_CHROMA_OF_THREE = 2,
    GPU_TSHARP_YUV_PLANE_SECOND_CHROMA_OF_THREE = 3,
};
// Where chroma samples sit against luma, across (X) and down (Y): cosited
// with the even luma sample or midway between two.  The GLES flavour may
// give any other 3-bit code of its own.
enum GpuTsharpChromaSittingOption : uint32_t {
    GPU_TSHARP_CHROMA_SITING_COSITED = 0,         // X and Y cosited
    GPU_TSHARP_CHROMA_SITING_Y_MIDPOINT = 2,      // X cosited, Y midpoint
    GPU_TSHARP_CHROMA_SITING_MIDPOINT = 4,        // X and Y midpoint
    GPU_TSHARP_CHROMA_SITING_X_MIDPOINT = 5,      // X midpoint, Y cosited
};
enum GpuTsharpBumpMapMode : uint32_t { GPU_TSHARP_BUMP_MAP_OFF = 0 };
// The texel rounding of the API flavour; null textures keep the GLES one.
enum GpuTsharpRoundMode : uint32_t { GPU_TSHARP_ROUND_MODE_GLES = 0, GPU_TSHARP_ROUND_MODE_VULKAN = 1 };
// What ASTC blocks decode to.
enum GpuTsharpAstcDecodeMode : uint32_t {
    GPU_TSHARP_ASTC_DECODE_FLOAT16 = 0,
    GPU_TSHARP_ASTC_DECODE_UNORM8 = 1,
    GPU_TSHARP_ASTC_DECODE_E5B9G9R9 = 2,
};
// How rows are found: from the memory layout, or by the line strides.
enum GpuTsharpVaMode : uint32_t { GPU_TSHARP_VA_MODE_LAYOUT = 0, GPU_TSHARP_VA_MODE_LINE_STRIDE = 1 };
enum GpuTsharpTexelReorderMode : uint32_t { GPU_TSHARP_TEXEL_REORDER_OFF = 0 };
// Component selects: a texel component or a constant.
enum GpuTsharpCompSwzl : uint32_t {
    GPU_TSHARP_COMP_SWZL_R = 0,
    GPU_TSHARP_COMP_SWZL_G = 1,
    GPU_TSHARP_COMP_SWZL_B = 2,
    GPU_TSHARP_COMP_SWZL_A = 3,
    GPU_TSHARP_COMP_SWZL_ZERO = 4,
    GPU_TSHARP_COMP_SWZL_ONE = 5,
};
using GpuTsharpCompSwzlR = GpuTsharpCompSwzl;
using GpuTsharpCompSwzlG = GpuTsharpCompSwzl;
using GpuTsharpCompSwzlB = GpuTsharpCompSwzl;
using GpuTsharpCompSwzlA = GpuTsharpCompSwzl;

enum GpuUsharpViewType : uint32_t {
    GPU_USHARP_VIEW_TYPE_1D = 0,
    GPU_USHARP_VIEW_TYPE_2D = 1,
    GPU_USHARP_VIEW_TYPE_3D = 2,
    GPU_USHARP_VIEW_TYPE_BUFFER = 4,
};
using GpuUsharpViewFormat = Gpu::ViewFormat;
using GpuUsharpViewImageLayout = Gpu::ViewImageLayout;
enum GpuUsharpDynOffsetEnable : uint32_t { GPU_USHARP_DYN_OFFSET_OFF = 0, GPU_USHARP_DYN_OFFSET_ON = 1 };
enum GpuCsharpDynOffsetEnable : uint32_t { GPU_CSHARP_DYN_OFFSET_OFF = 0, GPU_CSHARP_DYN_OFFSET_ON = 1 };

enum GpuSsharpMagFilter : uint32_t { GPU_SSHARP_FILTER_NEAREST = 0, GPU_SSHARP_FILTER_LINEAR = 1 };
using GpuSsharpMinFilter = GpuSsharpMagFilter;
// The driver's own samplers use the third mode.
enum GpuSsharpMipmapMode : uint32_t {
    GPU_SSHARP_MIPMAP_NEAREST = 0,
    GPU_SSHARP_MIPMAP_LINEAR = 1,
    GPU_SSHARP_MIPMAP_DRIVER = 2,
};
enum GpuSsharpBorderColor : uint32_t {
    GPU_SSHARP_BORDER_TRANSPARENT_BLACK = 0,
    GPU_SSHARP_BORDER_OPAQUE_BLACK = 1,
    GPU_SSHARP_BORDER_OPAQUE_WHITE = 2,
    GPU_SSHARP_BORDER_EXTENSION_RECORD = 3,  // the colour the texture's expanded half carries
};
// Min/max reduction, and which of the two.
enum GpuSsharpTexReductionMode : uint32_t { GPU_SSHARP_REDUCTION_WEIGHTED = 0, GPU_SSHARP_REDUCTION_MIN_MAX = 1 };
enum GpuSsharpFilterMinMaxMode : uint32_t { GPU_SSHARP_FILTER_MIN = 0, GPU_SSHARP_FILTER_MAX = 1 };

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
using ViewFormat = Field<67, 8, 8, GpuTsharpViewFormat>;
using ViewImageLayout = Field<75, 3, 3, GpuTsharpViewImageLayout>;
using CompressionEnable = Field<78, 1, 1, GpuTsharpCompressionEnable>;
using ExpandedForm = Field<79, 1, 1, GpuTsharpExpandedForm>;
using Width = Field<80, 14, 14, uint64_t, Conv::MinusOne>;
using Height = Field<94, 14, 14, uint64_t, Conv::MinusOne>;
// Depth - 1: slices of a 3D surface or the array size.
using Depth = Field<108, 11, 11, uint64_t, Conv::MinusOne>;
using MipLevels = Field<119, 4, 4, uint64_t, Conv::MinusOne>;
using Samples = Field<123, 3, 3, GpuTsharpSamples>;
using NullTexture = Field<126, 1, 1, GpuTsharpNullTexture>;
using DefaultCompSwiz = Field<127, 1, 1, GpuTsharpDefaultCompSwiz>;
using BaseArrayLayer = Field<128, 11>;
using LayerCount = Field<139, 11, 11, uint64_t, Conv::MinusOne>;
using BaseMipLevel = Field<150, 4>;
using LevelCount = Field<154, 4, 4, uint64_t, Conv::MinusOne>;
using YuvPlane = Field<158, 2, 2, GpuTsharpYuvPlane>;
using ChromaSittingOption = Field<160, 3, 3, GpuTsharpChromaSittingOption>;
using BumpMapMode = Field<163, 2, 2, GpuTsharpBumpMapMode>;
using RoundMode = Field<167, 1, 1, GpuTsharpRoundMode>;
using AstcDecodeMode = Field<168, 2, 2, GpuTsharpAstcDecodeMode>;
using VaMode = Field<170, 1, 1, GpuTsharpVaMode>;
using TexelReorderMode = Field<171, 2, 2, GpuTsharpTexelReorderMode>;
using PldLineStride = Field<192, 15>;
using HdrLineStride = Field<207, 11>;
using CompSwzlR = Field<220, 3, 3, GpuTsharpCompSwzlR>;
using CompSwzlG = Field<223, 3, 3, GpuTsharpCompSwzlG>;
using CompSwzlB = Field<226, 3, 3, GpuTsharpCompSwzlB>;
using CompSwzlA = Field<229, 3, 3, GpuTsharpCompSwzlA>;
// Bits 24-47 of the VRLC header address.
using HeaderAddressHigh = Field<232, 24>;

// The VRLC header address, 256-byte aligned, in its two fields.
using HeaderAddress = Spread<8, Conv::None, HeaderAddressLow, HeaderAddressHigh>;
// A texel buffer's element count: count - 1 in the size fields, bits 0-13
// as the width, 14-27 as the height and 28 up as the depth.
using TexelCount = Spread<0, Conv::MinusOne, Width, Height, Depth>;

constexpr unsigned BYTES = GPU_TSHARP_BYTES;
inline constexpr FieldRow kFields[] = {
    Row<SurfaceAddress>("SurfaceAddress"),     Row<HeaderAddressLow>("HeaderAddressLow"),
    Row<ViewType>("ViewType"),                 Row<ViewFormat>("ViewFormat"),
    Row<ViewImageLayout>("ViewImageLayout"),   Row<CompressionEnable>("CompressionEnable"),
    Row<ExpandedForm>("ExpandedForm"),         Row<Width>("Width"),
    Row<Height>("Height"),                     Row<Depth>("Depth"),
    Row<MipLevels>("MipLevels"),               Row<Samples>("Samples"),
    Row<NullTexture>("NullTexture"),           Row<DefaultCompSwiz>("DefaultCompSwiz"),
    Row<BaseArrayLayer>("BaseArrayLayer"),     Row<LayerCount>("LayerCount"),
    Row<BaseMipLevel>("BaseMipLevel"),         Row<LevelCount>("LevelCount"),
    Row<YuvPlane>("YuvPlane"),                 Row<ChromaSittingOption>("ChromaSittingOption"),
    Row<BumpMapMode>("BumpMapMode"),           Row<RoundMode>("RoundMode"),
    Row<AstcDecodeMode>("AstcDecodeMode"),     Row<VaMode>("VaMode"),
    Row<TexelReorderMode>("TexelReorderMode"), Row<PldLineStride>("PldLineStride"),
    Row<HdrLineStride>("HdrLineStride"),       Row<CompSwzlR>("CompSwzlR"),
    Row<CompSwzlG>("CompSwzlG"),               Row<CompSwzlB>("CompSwzlB"),
    Row<CompSwzlA>("CompSwzlA"),               Row<HeaderAddressHigh>("HeaderAddressHigh"),
};
}  // namespace DescLayout::Tsharp

// The second 32 bytes of an expanded texture descriptor: the crop rectangle
// of a 2D crop view.
namespace DescLayout::TsharpExt {
using CropRectSsize = Field<192, 14, 14, uint64_t, Conv::MinusOne>;
using CropRectTsize = Field<206, 14, 14, uint64_t, Conv::MinusOne>;
using CropRectSorigin = Field<220, 14>;
using CropRectTorigin = Field<234, 14>;

constexpr unsigned BYTES = GPU_TSHARP_BYTES;
inline constexpr FieldRow kFields[] = {
    Row<CropRectSsize>("CropRectSsize"),
    Row<CropRectTsize>("CropRectTsize"),
    Row<CropRectSorigin>("CropRectSorigin"),
    Row<CropRectTorigin>("CropRectTorigin"),
};
}  // namespace DescLayout::TsharpExt

namespace DescLayout::Ssharp {
using MagFilter = Field<0, 1, 1, GpuSsharpMagFilter>;
using MinFilter = Field<1, 1, 1, GpuSsharpMinFilter>;
using MipmapMode = Field<2, 2, 2, GpuSsharpMipmapMode>;
// VkSamplerAddressMode and VkCompareOp values as they are.
using AddressModeU = Field<4, 3>;
using AddressModeV = Field<7, 3>;
using AddressModeW = Field<10, 3>;
using AnisotropyEnable = Field<13, 1>;
using FilterMinMaxMode = Field<14, 1, 1, GpuSsharpFilterMinMaxMode>;
using CompareOp = Field<15, 3>;
using BorderColor = Field<18, 2, 2, GpuSsharpBorderColor>;
using UnnormalizedCoords = Field<20, 1>;
// Signed 5.6 fixed-point levels of detail.
using MinLod = Field<21, 11>;
using MaxLod = Field<32, 11>;
using MipLodBias = Field<43, 11>;
using TexReductionMode = Field<54, 1, 1, GpuSsharpTexReductionMode>;
using MaxAnisotropy = Field<55, 4, 4, uint64_t, Conv::MinusOne>;
using SeamlessCubemap = Field<59, 1>;
using CrdRangeReductionEnable = Field<60, 1>;
using SrgbOverride = Field<61, 1>;
using SsharpMode = Field<62, 2>;

constexpr unsigned BYTES = GPU_SSHARP_BYTES;
inline constexpr FieldRow kFields[] = {
    Row<MagFilter>("MagFilter"),
    Row<MinFilter>("MinFilter"),
    Row<MipmapMode>("MipmapMode"),
    Row<AddressModeU>("AddressModeU"),
    Row<AddressModeV>("AddressModeV"),
    Row<AddressModeW>("AddressModeW"),
    Row<AnisotropyEnable>("AnisotropyEnable"),
    Row<FilterMinMaxMode>("FilterMinMaxMode"),
    Row<CompareOp>("CompareOp"),
    Row<BorderColor>("BorderColor"),
    Row<UnnormalizedCoords>("UnnormalizedCoords"),
    Row<MinLod>("MinLod"),
    Row<MaxLod>("MaxLod"),
    Row<MipLodBias>("MipLodBias"),
    Row<TexReductionMode>("TexReductionMode"),
    Row<MaxAnisotropy>("MaxAnisotropy"),
    Row<SeamlessCubemap>("SeamlessCubemap"),
    Row<CrdRangeReductionEnable>("CrdRangeReductionEnable"),
    Row<SrgbOverride>("SrgbOverride"),
    Row<SsharpMode>("SsharpMode"),
};
}  // namespace DescLayout::Ssharp

namespace DescLayout::Usharp {
using Address = Field<0, 64, 64, uint64_t>;
using ViewType = Field<64, 3, 3, GpuUsharpViewType>;
using ViewFormat = Field<67, 8, 8, GpuUsharpViewFormat>;
using ViewImageLayout = Field<75, 4, 4, GpuUsharpViewImageLayout>;
using WidthC = Field<80, 14, 14, uint64_t, Conv::MinusOne>;
using HeightC = Field<94, 14, 14, uint64_t, Conv::MinusOne>;
using DepthC = Field<108, 11, 11, uint64_t, Conv::MinusOne>;
// In texels.
using LineStride = Field<119, 15>;
// Buffer form; the image form keeps its width, height and depth here.
using Size = Field<80, 32>;
using DynOffsetEnable = Field<134, 1, 1, GpuUsharpDynOffsetEnable>;
using DynOffsetSetTbIndex = Field<135, 4>;

constexpr unsigned BYTES = GPU_USHARP_BYTES;
// The two forms share bits 0-78.
inline constexpr FieldRow kFields[] = {
    Row<Address>("Address"),
    Row<ViewType>("ViewType"),
    Row<ViewFormat>("ViewFormat"),
    Row<ViewImageLayout>("ViewImageLayout"),
    Row<WidthC>("WidthC"),
    Row<HeightC>("HeightC"),
    Row<DepthC>("DepthC"),
    Row<LineStride>("LineStride"),
};
inline constexpr FieldRow kBufferFields[] = {
    Row<Address>("Address"),
    Row<ViewType>("ViewType"),
    Row<ViewFormat>("ViewFormat"),
    Row<ViewImageLayout>("ViewImageLayout"),
    Row<Size>("Size"),
    Row<DynOffsetEnable>("DynOffsetEnable"),
    Row<DynOffsetSetTbIndex>("DynOffsetSetTbIndex"),
};
}  // namespace DescLayout::Usharp

namespace DescLayout::Csharp {
using Address = Field<0, 64, 64, uint64_t>;
using Size = Field<64, 32>;
using DynOffsetEnable = Field<96, 1, 1, GpuCsharpDynOffsetEnable>;
using DynOffsetSetTbIndex = Field<97, 4>;

constexpr unsigned BYTES = GPU_CSHARP_BYTES;
inline constexpr FieldRow kFields[] = {
    Row<Address>("Address"),
    Row<Size>("Size"),
    Row<DynOffsetEnable>("DynOffsetEnable"),
    Row<DynOffsetSetTbIndex>("DynOffsetSetTbIndex"),
};
}  // namespace DescLayout::Csharp

namespace DescLayout::Vbsharp {
using Address = Field<0, 64, 64, uint64_t>;
// In bytes.
using Size = Field<64, 32>;

constexpr unsigned BYTES = GPU_VBSHARP_BYTES;
inline constexpr FieldRow kFields[] = {
    Row<Address>("Address"),
    Row<Size>("Size"),
};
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
// What a setter takes: the field's enumeration, else 64 bits.
template <typename L>
using ResourceArg = std::conditional_t<std::is_enum_v<typename L::FieldType>, typename L::FieldType, uint64_t>;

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

#define KREL_RESOURCE_DESC_FIELD_AS(Record, Layout, FieldName, Arg)                                  \
    inline void Gpu##Record##Set##FieldName(Gpu##Record* record, Arg value)                          \
    {                                                                                                \
        DescLayout::StoreResource<DescLayout::Layout::FieldName>(record->bytes, value);              \
    }                                                                                                \
    inline DescLayout::ResourceValue<DescLayout::Layout::FieldName> Gpu##Record##Get##FieldName(     \
        const Gpu##Record* record)                                                                   \
    {                                                                                                \
        return DescLayout::LoadResource<DescLayout::Layout::FieldName>(record->bytes);               \
    }
#define KREL_RESOURCE_DESC_FIELD(Record, Layout, FieldName) \
    KREL_RESOURCE_DESC_FIELD_AS(Record, Layout, FieldName, DescLayout::ResourceArg<DescLayout::Layout::FieldName>)
// A value spread over several fields.
#define KREL_RESOURCE_DESC_SPREAD(Record, Layout, Name)                                              \
    inline void Gpu##Record##Set##Name(Gpu##Record* record, uint64_t value)                          \
    {                                                                                                \
        DescLayout::Layout::Name::Store(record->bytes, value);                                       \
    }                                                                                                \
    inline uint64_t Gpu##Record##Get##Name(const Gpu##Record* record)                                \
    {                                                                                                \
        return DescLayout::Layout::Name::Load(record->bytes);                                        \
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
KREL_RESOURCE_DESC_SPREAD(Tsharp, Tsharp, HeaderAddress)
KREL_RESOURCE_DESC_SPREAD(Tsharp, Tsharp, TexelCount)

KREL_RESOURCE_DESC_FIELD(TsharpExt, TsharpExt, CropRectSsize)
KREL_RESOURCE_DESC_FIELD(TsharpExt, TsharpExt, CropRectTsize)
KREL_RESOURCE_DESC_FIELD(TsharpExt, TsharpExt, CropRectSorigin)
KREL_RESOURCE_DESC_FIELD(TsharpExt, TsharpExt, CropRectTorigin)

// Sampler setters take plain values; the named codes convert to them.
#define KREL_SSHARP_FIELD(FieldName) KREL_RESOURCE_DESC_FIELD_AS(Ssharp, Ssharp, FieldName, uint64_t)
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

#undef KREL_RESOURCE_DESC_SPREAD
#undef KREL_RESOURCE_DESC_FIELD
#undef KREL_RESOURCE_DESC_FIELD_AS


#endif
