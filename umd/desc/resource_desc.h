// The resource descriptors that shaders read from descriptor-set memory:
// the texture descriptor (Tsharp, 32 bytes), the storage descriptor
// (Usharp, 32 bytes) and the constant-buffer descriptor (Csharp, 16 bytes).
// They are plain records in CPU-visible memory, written field by field
// through the setters below, which replace the field's bits and keep every
// other bit of the record.
//
// PLACEHOLDER (shader-stage and resource descriptors): only the fields that
// buffers, buffer views, null descriptors and set layouts write are
// declared here, at their hardware positions; the other fields, the
// remaining accessors and their enumerations join when the texture and
// storage descriptors are built, in this header.
#ifndef UMD_DESC_RESOURCE_DESC_H
#define UMD_DESC_RESOURCE_DESC_H

#include <cstdint>

#include "umd/desc/desc_field.h"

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

namespace DescLayout::Tsharp {
using ViewType = Field<64, 3, 3, GpuTsharpViewType>;
using ViewFormat = Field<67, 8>;
using ExpandedForm = Field<79, 1>;
// Depth - 1: slices of a 3D surface or the array size.
using Depth = Field<108, 11, 11, uint64_t, Conv::MinusOne>;
using NullTexture = Field<126, 1>;
using BaseArrayLayer = Field<128, 11>;
using LayerCount = Field<139, 11, 11, uint64_t, Conv::MinusOne>;
}  // namespace DescLayout::Tsharp

namespace DescLayout::Usharp {
using Address = Field<0, 64, 64, uint64_t>;
using ViewType = Field<64, 3, 3, GpuUsharpViewType>;
using ViewFormat = Field<67, 8>;
using ViewImageLayout = Field<75, 4>;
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

// Values wider than their field keep their low bits (a dynamic index of 17
// is stored as 1); debug builds count the misfit.
#define KREL_RESOURCE_DESC_SETTER(Record, Layout, FieldName, ValueType)          \
    inline void Gpu##Record##Set##FieldName(Gpu##Record* record, ValueType value) \
    {                                                                            \
        DescLayout::Store<DescLayout::Layout::FieldName>(record->bytes, value);  \
    }
#define KREL_RESOURCE_DESC_GETTER(Record, Layout, FieldName, ValueType)          \
    inline ValueType Gpu##Record##Get##FieldName(const Gpu##Record* record)      \
    {                                                                            \
        return static_cast<ValueType>(DescLayout::Load<DescLayout::Layout::FieldName>(record->bytes)); \
    }

KREL_RESOURCE_DESC_SETTER(Tsharp, Tsharp, ViewType, GpuTsharpViewType)
KREL_RESOURCE_DESC_SETTER(Tsharp, Tsharp, ViewFormat, uint64_t)
KREL_RESOURCE_DESC_SETTER(Tsharp, Tsharp, ExpandedForm, uint64_t)
KREL_RESOURCE_DESC_SETTER(Tsharp, Tsharp, NullTexture, uint64_t)
KREL_RESOURCE_DESC_GETTER(Tsharp, Tsharp, ViewType, GpuTsharpViewType)
KREL_RESOURCE_DESC_GETTER(Tsharp, Tsharp, ViewFormat, uint32_t)
KREL_RESOURCE_DESC_GETTER(Tsharp, Tsharp, NullTexture, uint32_t)
KREL_RESOURCE_DESC_SETTER(Tsharp, Tsharp, BaseArrayLayer, uint64_t)
KREL_RESOURCE_DESC_GETTER(Tsharp, Tsharp, BaseArrayLayer, uint32_t)

// Counts stored minus one: the setters take the count modulo 2^16 first,
// the getters add the one back.
inline void GpuTsharpSetDepth(GpuTsharp* record, uint64_t value)
{
    DescLayout::Store<DescLayout::Tsharp::Depth>(record->bytes, value & 0xFFFF);
}
inline void GpuTsharpSetLayerCount(GpuTsharp* record, uint64_t value)
{
    DescLayout::Store<DescLayout::Tsharp::LayerCount>(record->bytes, value & 0xFFFF);
}
inline uint32_t GpuTsharpGetDepth(const GpuTsharp* record)
{
    return static_cast<uint32_t>(DescLayout::Load<DescLayout::Tsharp::Depth>(record->bytes)) + 1;
}
inline uint32_t GpuTsharpGetLayerCount(const GpuTsharp* record)
{
    return static_cast<uint32_t>(DescLayout::Load<DescLayout::Tsharp::LayerCount>(record->bytes)) + 1;
}

KREL_RESOURCE_DESC_SETTER(Usharp, Usharp, Address, uint64_t)
KREL_RESOURCE_DESC_SETTER(Usharp, Usharp, ViewType, GpuUsharpViewType)
KREL_RESOURCE_DESC_SETTER(Usharp, Usharp, ViewFormat, uint64_t)
KREL_RESOURCE_DESC_SETTER(Usharp, Usharp, ViewImageLayout, uint64_t)
KREL_RESOURCE_DESC_SETTER(Usharp, Usharp, Size, uint64_t)
KREL_RESOURCE_DESC_SETTER(Usharp, Usharp, DynOffsetEnable, GpuUsharpDynOffsetEnable)
KREL_RESOURCE_DESC_SETTER(Usharp, Usharp, DynOffsetSetTbIndex, uint64_t)
KREL_RESOURCE_DESC_GETTER(Usharp, Usharp, Address, uint64_t)
KREL_RESOURCE_DESC_GETTER(Usharp, Usharp, Size, uint32_t)

KREL_RESOURCE_DESC_SETTER(Csharp, Csharp, Address, uint64_t)
KREL_RESOURCE_DESC_SETTER(Csharp, Csharp, Size, uint64_t)
KREL_RESOURCE_DESC_SETTER(Csharp, Csharp, DynOffsetEnable, GpuCsharpDynOffsetEnable)
KREL_RESOURCE_DESC_SETTER(Csharp, Csharp, DynOffsetSetTbIndex, uint64_t)
KREL_RESOURCE_DESC_GETTER(Csharp, Csharp, Address, uint64_t)
KREL_RESOURCE_DESC_GETTER(Csharp, Csharp, Size, uint32_t)
KREL_RESOURCE_DESC_GETTER(Csharp, Csharp, DynOffsetSetTbIndex, uint32_t)

#undef KREL_RESOURCE_DESC_SETTER
#undef KREL_RESOURCE_DESC_GETTER

#endif
