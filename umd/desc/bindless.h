// The bindless block of a draw or dispatch: the base addresses of the
// descriptor sets bound at one bind point and the dynamic-offset table
// their dynamic buffers index.  Draw-call and compute job descriptors name
// it.
#ifndef UMD_DESC_BINDLESS_H
#define UMD_DESC_BINDLESS_H

#include <cstdint>

#include "umd/desc/desc_setters.h"

namespace DescLayout::Bindless {
// Plain 32-bit byte addresses of set memory; set n's lies at bit 32 * n.
using BindlessSet0BaseAddr = Field<0, 32>;
using BindlessSet1BaseAddr = Field<32, 32>;
using BindlessSet2BaseAddr = Field<64, 32>;
// Index in the dynamic-offset table of each set's first dynamic offset;
// set 0's start at index 0.
using DynOffsetTbSet1Base = Field<224, 4>;
using DynOffsetTbSet2Base = Field<228, 4>;
using DynOffsetTbSet3Base = Field<232, 4>;
using DynOffsetTbSet4Base = Field<236, 4>;
using DynOffsetTbSet5Base = Field<240, 4>;
// The five bases, written from the pipeline layout's packed value.
using DynOffsetTbSetBases = Core::MergeDesc<DynOffsetTbSet1Base, DynOffsetTbSet2Base, DynOffsetTbSet3Base,
                                            DynOffsetTbSet4Base, DynOffsetTbSet5Base>;
// The table's address / 16.
using DynOffsetTbBaseAddr = Field<256, 28>;
using DynOffsetTbEntryCount = Field<284, 4, 4, unsigned int, Conv::MinusOne>;

constexpr unsigned BITS = 288;
// What the command areas reserve for one block.
constexpr unsigned BYTES = 64;
constexpr unsigned SET_STRIDE_BITS = 32;
// Bound sets the device reports: 0 to 5.
constexpr unsigned MAX_SETS = 6;
// The dynamic-offset table: twelve 32-bit offsets.
constexpr unsigned DYN_OFFSET_TABLE_BYTES = 48;
constexpr unsigned DYN_OFFSET_TABLE_ALIGNMENT = 32;

// Where each bind point's block lies in a command area.
constexpr unsigned GRAPHICS_BASE_BIT = 2048;
constexpr unsigned COMPUTE_BASE_BIT = 6656;
constexpr unsigned RAY_TRACING_BASE_BIT = 7936;
constexpr unsigned SUBPASS_SHADING_BASE_BIT = 10752;

constexpr unsigned SetBaseBit(unsigned set)
{
    return SET_STRIDE_BITS * set;
}

inline constexpr FieldRow kFields[] = {
    Row<BindlessSet0BaseAddr>("BindlessSet0BaseAddr"), Row<BindlessSet1BaseAddr>("BindlessSet1BaseAddr"),
    Row<BindlessSet2BaseAddr>("BindlessSet2BaseAddr"), Row<DynOffsetTbSet1Base>("DynOffsetTbSet1Base"),
    Row<DynOffsetTbSet2Base>("DynOffsetTbSet2Base"),   Row<DynOffsetTbSet3Base>("DynOffsetTbSet3Base"),
    Row<DynOffsetTbSet4Base>("DynOffsetTbSet4Base"),   Row<DynOffsetTbSet5Base>("DynOffsetTbSet5Base"),
    Row<DynOffsetTbBaseAddr>("DynOffsetTbBaseAddr"),   Row<DynOffsetTbEntryCount>("DynOffsetTbEntryCount"),
};
}  // namespace DescLayout::Bindless

#define KREL_BINDLESS_ENCODE(Field) \
    KREL_DESC_ENCODE(GpuBindlessSet##Field##Encode, DescLayout::Bindless::Field, unsigned int)
KREL_BINDLESS_ENCODE(BindlessSet0BaseAddr)
KREL_BINDLESS_ENCODE(BindlessSet1BaseAddr)
KREL_BINDLESS_ENCODE(BindlessSet2BaseAddr)
KREL_BINDLESS_ENCODE(DynOffsetTbBaseAddr)
KREL_BINDLESS_ENCODE(DynOffsetTbEntryCount)
#undef KREL_BINDLESS_ENCODE

#endif
