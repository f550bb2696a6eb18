// The render and tiling job descriptors (64 bytes each) of tile-based
// rendering.
#ifndef UMD_DESC_RJD_TJD_H
#define UMD_DESC_RJD_TJD_H

#include <cstdint>

#include "umd/desc/jdh.h"

// Lays out two 512-bit job descriptors as compile-time bit fields and generates the functions that
// write them. Each layout namespace gives a field its bit offset, value width, write width and
// type, and the field table, encoders and setters take their positions from that one definition.
// Encode functions go through a command encoder, while record setters take the GpuRjd or GpuTjd
// structs. Bits 0 to 255 belong to no named field, and the header sub-descriptor starts at bit 0.
enum GpuRjdTemEnableFlag : uint32_t {};
// Four value bits in a five-bit slot, bits 395 to 399, so the slot ends right before VrEnable at
// bit 400.
enum GpuRjdRtNumber : uint32_t {};
enum GpuRjdVrEnable : uint32_t {};
enum GpuRjdVrsImageBound : uint32_t {};
enum GpuRjdBinSortingEnable : uint32_t {};
// Kept apart from the GpuRjd enum so that a flag for one descriptor does not convert to the
// other's: the bit is 415 there and 416 here.
enum GpuTjdBinSortingEnable : uint32_t {};

namespace DescLayout::Rjd {
using RenderJdh = Sub<0>;
using BoundMinX = Field<256, 13, 16>;
using BoundMinY = Field<272, 13, 16>;
using BoundMaxX = Field<288, 13, 16>;
using BoundMaxY = Field<304, 13>;
using TemEnableFlag = Field<319, 1, 1, GpuRjdTemEnableFlag>;
using FbdPtr = Field<320, 32, 32, unsigned int, Conv::LowBits>;
using TemPtr = Field<352, 32, 32, unsigned int, Conv::LowBits>;
using TemRowStride = Field<384, 11>;
using RtNumber = Field<395, 4, 5, GpuRjdRtNumber>;
using VrEnable = Field<400, 1, 1, GpuRjdVrEnable>;
using LayerId = Field<401, 8>;
using VrsImageBound = Field<410, 1, 1, GpuRjdVrsImageBound>;
using BinSortingEnable = Field<415, 1, 1, GpuRjdBinSortingEnable>;
using SortedBinArrayPtr = Field<448, 64, 64, unsigned long>;

// SortedBinArrayPtr covers bits 448 to 511, so the last field ends exactly at this size.
constexpr unsigned BYTES = 64;
// A render command area holds its render job at this bit.
constexpr unsigned AREA_BASE_BIT = 512;
inline constexpr FieldRow kFields[] = {
    Row<BoundMinX>("BoundMinX"),       Row<BoundMinY>("BoundMinY"),
    Row<BoundMaxX>("BoundMaxX"),       Row<BoundMaxY>("BoundMaxY"),
    Row<TemEnableFlag>("TemEnableFlag"), Row<FbdPtr>("FbdPtr"),
    Row<TemPtr>("TemPtr"),             Row<TemRowStride>("TemRowStride"),
    Row<RtNumber>("RtNumber"),         Row<VrEnable>("VrEnable"),
    Row<LayerId>("LayerId"),           Row<VrsImageBound>("VrsImageBound"),
    Row<BinSortingEnable>("BinSortingEnable"), Row<SortedBinArrayPtr>("SortedBinArrayPtr"),
};
}  // namespace DescLayout::Rjd

namespace DescLayout::Tjd {
using TilingJdh = Sub<0>;
using FbdPtr = Field<256, 64, 64, unsigned long>;
// Filled at run time by a DMA job; no setter.
using HeapAddress = Field<320, 64, 64, unsigned long>;
using HeapSize = Field<384, 32>;
using BinSortingEnable = Field<416, 1, 1, GpuTjdBinSortingEnable>;

constexpr unsigned BYTES = 64;
// HeapAddress has a row although nothing here writes it, so the table describes the layout, not
// the set of setters.
inline constexpr FieldRow kFields[] = {
    Row<FbdPtr>("FbdPtr"), Row<HeapAddress>("HeapAddress"), Row<HeapSize>("HeapSize"),
    Row<BinSortingEnable>("BinSortingEnable"),
};
}  // namespace DescLayout::Tjd

// A plain byte array has alignment 1 and no padding, so the size is exactly BYTES and bit offsets
// count from the first byte.
struct GpuRjd {
    uint8_t bytes[DescLayout::Rjd::BYTES];
};
struct GpuTjd {
    uint8_t bytes[DescLayout::Tjd::BYTES];
};

// The parameter Field is both pasted into the function name and looked up in the layout, so
// BoundMinX yields GpuRjdSetBoundMinXEncode.
#define KREL_RJD_ENCODE(Field, T) KREL_DESC_ENCODE(GpuRjdSet##Field##Encode, DescLayout::Rjd::Field, T)
// Bounds hold 13 bits, at most 8191. The first three name a 16-bit slot; BoundMaxY must not,
// because bit 319, the top of its halfword, is TemEnableFlag.
KREL_RJD_ENCODE(BoundMinX, unsigned int)
KREL_RJD_ENCODE(BoundMinY, unsigned int)
KREL_RJD_ENCODE(BoundMaxX, unsigned int)
KREL_RJD_ENCODE(BoundMaxY, unsigned int)
KREL_RJD_ENCODE(TemEnableFlag, GpuRjdTemEnableFlag)
KREL_RJD_ENCODE(FbdPtr, unsigned int)
KREL_RJD_ENCODE(TemPtr, unsigned int)
KREL_RJD_ENCODE(TemRowStride, unsigned int)
KREL_RJD_ENCODE(RtNumber, GpuRjdRtNumber)
KREL_RJD_ENCODE(VrEnable, GpuRjdVrEnable)
KREL_RJD_ENCODE(LayerId, unsigned int)
KREL_RJD_ENCODE(VrsImageBound, GpuRjdVrsImageBound)
KREL_RJD_ENCODE(BinSortingEnable, GpuRjdBinSortingEnable)
KREL_RJD_ENCODE(SortedBinArrayPtr, unsigned long)
#undef KREL_RJD_ENCODE
KREL_DESC_ENCODE(GpuTjdSetFbdPtrEncode, DescLayout::Tjd::FbdPtr, unsigned long)
KREL_DESC_ENCODE(GpuTjdSetHeapSizeEncode, DescLayout::Tjd::HeapSize, unsigned int)

KREL_DESC_RECORD_SET(GpuRjdSetBoundMinX, GpuRjd, DescLayout::Rjd::BoundMinX, unsigned int)
KREL_DESC_RECORD_SET(GpuRjdSetBoundMinY, GpuRjd, DescLayout::Rjd::BoundMinY, unsigned int)
KREL_DESC_RECORD_SET(GpuRjdSetBoundMaxX, GpuRjd, DescLayout::Rjd::BoundMaxX, unsigned int)
KREL_DESC_RECORD_SET(GpuRjdSetBoundMaxY, GpuRjd, DescLayout::Rjd::BoundMaxY, unsigned int)
KREL_DESC_RECORD_SET(GpuRjdSetFbdPtr, GpuRjd, DescLayout::Rjd::FbdPtr, unsigned long)
KREL_DESC_RECORD_SET(GpuRjdSetRtNumber, GpuRjd, DescLayout::Rjd::RtNumber, GpuRjdRtNumber)
KREL_DESC_RECORD_SET(GpuTjdSetBinSortingEnable, GpuTjd, DescLayout::Tjd::BinSortingEnable, GpuTjdBinSortingEnable)

inline unsigned GpuRjdGetRenderJdhOffset(unsigned base)
{
    return EncUtil::GetOffset<DescLayout::Rjd::RenderJdh>(base);
}

inline unsigned GpuTjdGetTilingJdhOffset(unsigned base)
{
    return EncUtil::GetOffset<DescLayout::Tjd::TilingJdh>(base);
}

#endif
