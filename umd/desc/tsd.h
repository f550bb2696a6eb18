// The thread storage descriptor (24 bytes): the scratch memory of a job's
// shader threads.  Programs keep its first word pre-packed; a draw or
// dispatch copies that word and fills in its own buffers.
#ifndef UMD_DESC_TSD_H
#define UMD_DESC_TSD_H

#include <cstdint>

#include "umd/desc/desc_setters.h"

namespace DescLayout::Tsd {
// TLS buffer of 32,768 << code bytes.
using TlsSize = Field<0, 5>;
using BinningSingleInstWarpEnable = Field<5, 1>;
using LocalAtomicEnable = Field<6, 1>;
using MaxVtcgtcLineUsage = Field<7, 2>;
using RenderingSingleInstWarpEnable = Field<9, 1>;
using MaxFreeLineUsage = Field<10, 2>;
// WLS buffer of 256 << code bytes; a single write clears to the end of its
// 16-bit unit.
using WlsSizeScale = Field<21, 5, 11>;
using SingleGpc = Field<34, 1>;
// Work groups that may hold local storage at once, 1 to 32.
using WlsSlots = Field<38, 5, 5, unsigned int, Conv::MinusOne>;
using MaxSmInLsc = Field<43, 2, 5>;
using TlsBasePtr = Field<64, 64, 64, unsigned long>;
using WlsBasePtr = Field<128, 64, 64, unsigned long>;

// The first word, packed in this order by the programs.
using FirstWordFields = Core::MergeDesc<TlsSize, BinningSingleInstWarpEnable, LocalAtomicEnable, MaxVtcgtcLineUsage,
                                        RenderingSingleInstWarpEnable, MaxFreeLineUsage, WlsSizeScale, SingleGpc,
                                        WlsSlots, MaxSmInLsc>;
// That word written as one value, already packed.
using FirstWord = Core::MergeDesc<FirstWordFields>;

constexpr unsigned BYTES = 24;
inline constexpr FieldRow kFields[] = {
    Row<TlsSize>("TlsSize"),
    Row<BinningSingleInstWarpEnable>("BinningSingleInstWarpEnable"),
    Row<LocalAtomicEnable>("LocalAtomicEnable"),
    Row<MaxVtcgtcLineUsage>("MaxVtcgtcLineUsage"),
    Row<RenderingSingleInstWarpEnable>("RenderingSingleInstWarpEnable"),
    Row<MaxFreeLineUsage>("MaxFreeLineUsage"),
    Row<WlsSizeScale>("WlsSizeScale"),
    Row<SingleGpc>("SingleGpc"),
    Row<WlsSlots>("WlsSlots"),
    Row<MaxSmInLsc>("MaxSmInLsc"),
    Row<TlsBasePtr>("TlsBasePtr"),
    Row<WlsBasePtr>("WlsBasePtr"),
};
}  // namespace DescLayout::Tsd

struct GpuTsd {
    uint8_t bytes[DescLayout::Tsd::BYTES];
};

#define KREL_TSD_ENCODE(Field, T) KREL_DESC_ENCODE(GpuTsdSet##Field##Encode, DescLayout::Tsd::Field, T)
KREL_TSD_ENCODE(TlsSize, unsigned int)
KREL_TSD_ENCODE(BinningSingleInstWarpEnable, unsigned int)
KREL_TSD_ENCODE(RenderingSingleInstWarpEnable, unsigned int)
KREL_TSD_ENCODE(WlsSizeScale, unsigned int)
KREL_TSD_ENCODE(WlsSlots, unsigned int)
KREL_TSD_ENCODE(MaxSmInLsc, unsigned int)
KREL_TSD_ENCODE(TlsBasePtr, unsigned long)
KREL_TSD_ENCODE(WlsBasePtr, unsigned long)
#undef KREL_TSD_ENCODE

KREL_DESC_RECORD_SET(GpuTsdSetTlsSize, GpuTsd, DescLayout::Tsd::TlsSize, unsigned int)
KREL_DESC_RECORD_SET(GpuTsdSetMaxVtcgtcLineUsage, GpuTsd, DescLayout::Tsd::MaxVtcgtcLineUsage, unsigned int)
KREL_DESC_RECORD_SET(GpuTsdSetWlsSizeScale, GpuTsd, DescLayout::Tsd::WlsSizeScale, unsigned int)
KREL_DESC_RECORD_SET(GpuTsdSetMaxSmInLsc, GpuTsd, DescLayout::Tsd::MaxSmInLsc, unsigned int)
KREL_DESC_RECORD_SET(GpuTsdSetTlsBasePtr, GpuTsd, DescLayout::Tsd::TlsBasePtr, unsigned long)
KREL_DESC_RECORD_SET(GpuTsdSetWlsBasePtr, GpuTsd, DescLayout::Tsd::WlsBasePtr, unsigned long)

#endif
