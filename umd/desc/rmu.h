// The resource-mapping block of one draw or dispatch (36 bytes): per stage
// slot the count of its resource-mapping table in 32-byte units, held minus
// one, and the table's address divided by 16.  Two write forms exist: the
// single-field setters fill the whole 8- or 32-bit slot; the merged form
// (vertex, fragment and compute tables) keeps the count to 7 bits and the
// address to 28, writing the bits above them as 0.
#ifndef UMD_DESC_RMU_H
#define UMD_DESC_RMU_H

#include <cstdint>

#include "umd/desc/desc_setters.h"

namespace DescLayout::Rmu {
// Counts: what a setter is given is the table length in 32-byte units
// (registers / 8); the field keeps it minus one in the low seven bits of
// its byte (1 to 128 units), and every writer writes the whole byte.
// Addresses: the table's address in 16-byte units in the low 28 bits of
// the slot, whose top four bits every writer writes as 0; the address's
// high half is the GPU window's, that of the record.
using BvsCsRtRmuCount = Field<0, 7, 8, unsigned int, Conv::MinusOne>;
using TcsRmuCount = Field<8, 7, 8, unsigned int, Conv::MinusOne>;
using TesRmuCount = Field<16, 7, 8, unsigned int, Conv::MinusOne>;
using AvsRmuCount = Field<24, 7, 8, unsigned int, Conv::MinusOne>;
using VsRmuCount = Field<32, 7, 8, unsigned int, Conv::MinusOne>;
using FsRmuCount = Field<40, 7, 8, unsigned int, Conv::MinusOne>;
using FcsRmuCount = Field<48, 7, 8, unsigned int, Conv::MinusOne>;
using BvsCsRtRmuAddr = Field<64, 28, 32>;
using TcsRmuAddr = Field<96, 28, 32>;
using TesRmuAddr = Field<128, 28, 32>;
using AvsRmuAddr = Field<160, 28, 32>;
using VsRmuAddr = Field<192, 28, 32>;
using FsRmuAddr = Field<224, 28, 32>;
using FcsRmuAddr = Field<256, 28, 32>;

// The merged form of a count or address field: 7 or 28 value bits, the
// rest of the slot written as 0.
template <typename F>
struct Merged;
template <unsigned Off, unsigned W, unsigned WW, typename T, Conv C>
struct Merged<Field<Off, W, WW, T, C>> {
    using type = Field<Off, WW == 8 ? 7 : 28, WW, T, C>;
};
template <typename F>
using MergedOf = typename Merged<F>::type;

constexpr unsigned BYTES = 36;
inline constexpr FieldRow kFields[] = {
    Row<BvsCsRtRmuCount>("BvsCsRtRmuCount"), Row<TcsRmuCount>("TcsRmuCount"), Row<TesRmuCount>("TesRmuCount"),
    Row<AvsRmuCount>("AvsRmuCount"),         Row<VsRmuCount>("VsRmuCount"),   Row<FsRmuCount>("FsRmuCount"),
    Row<FcsRmuCount>("FcsRmuCount"),         Row<BvsCsRtRmuAddr>("BvsCsRtRmuAddr"),
    Row<TcsRmuAddr>("TcsRmuAddr"),           Row<TesRmuAddr>("TesRmuAddr"), Row<AvsRmuAddr>("AvsRmuAddr"),
    Row<VsRmuAddr>("VsRmuAddr"),             Row<FsRmuAddr>("FsRmuAddr"),   Row<FcsRmuAddr>("FcsRmuAddr"),
};
}  // namespace DescLayout::Rmu

#define KREL_RMU_ENCODE(Name) KREL_DESC_ENCODE(GpuRmuSet##Name##Encode, DescLayout::Rmu::Name, unsigned int)
KREL_RMU_ENCODE(BvsCsRtRmuCount)
KREL_RMU_ENCODE(TcsRmuCount)
KREL_RMU_ENCODE(TesRmuCount)
KREL_RMU_ENCODE(AvsRmuCount)
KREL_RMU_ENCODE(VsRmuCount)
KREL_RMU_ENCODE(FsRmuCount)
KREL_RMU_ENCODE(FcsRmuCount)
KREL_RMU_ENCODE(BvsCsRtRmuAddr)
KREL_RMU_ENCODE(TcsRmuAddr)
KREL_RMU_ENCODE(TesRmuAddr)
KREL_RMU_ENCODE(AvsRmuAddr)
KREL_RMU_ENCODE(VsRmuAddr)
KREL_RMU_ENCODE(FsRmuAddr)
KREL_RMU_ENCODE(FcsRmuAddr)
#undef KREL_RMU_ENCODE

// The merged form of one field, through any encoder.
template <typename F, typename E>
inline void GpuRmuSetMergedEncode(E& encoder, unsigned int value, unsigned base)
{
    using Group = Core::MergeDesc<DescLayout::Rmu::MergedOf<F>>;
    EncUtil::SetDesc<Group>(encoder, Group::Pack(value), base);
}

#endif
