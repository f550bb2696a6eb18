// The set-value and cache-flush job descriptors (64 bytes each).
#ifndef UMD_DESC_SVD_CFD_H
#define UMD_DESC_SVD_CFD_H

#include <cstdint>

#include "umd/desc/jdh.h"

// These numbers go as they are into the 32-bit ValueDescriptor field at bit 320, so they are part
// of the descriptor format. The gaps between 3 and 7 must stay, and reordering the names must not
// renumber them.
enum GpuSvdValueDescriptor : uint32_t {
    GPU_SVD_VALUE_TIMESTAMP = 2,
    GPU_SVD_VALUE_CHAIN_END_MARK = 3,
    GPU_SVD_VALUE_IMMEDIATE = 7,
};
// InterruptEn is one bit wide, at bit 448, so 0 and 1 are the only values that fit.
enum GpuSvdInterruptEn : uint32_t { GPU_SVD_INTERRUPT_OFF = 0, GPU_SVD_INTERRUPT_ON = 1 };

// A timestamp value counts ticks of the GPU's timestamp counter, one every
// 520.83 ns: the period as the bits of a 32-bit float, the form in which
// the device reports it.
constexpr uint32_t GPU_TIMESTAMP_PERIOD_NS_BITS = 0x4402351Fu;

namespace DescLayout::Svd {
using SetValueJdh = Sub<0>;
using WritePointer = Field<256, 64, 64, unsigned long>;
using ValueDescriptor = Field<320, 32, 32, GpuSvdValueDescriptor>;
using ImmediateValue = Field<384, 64, 64, unsigned long>;
using InterruptEn = Field<448, 1, 1, GpuSvdInterruptEn>;
using Token = Field<449, 14, 15>;

// 64 bytes are 512 bits. The last named field, Token, covers bits 449 to 462, so the tail of the
// record has no field, and neither have bits 352 to 383 between ValueDescriptor and
// ImmediateValue.
constexpr unsigned BYTES = 64;
// One row per field in ascending bit order. The job header at bit 0 is a sub-block rather than a
// field and has no row.
inline constexpr FieldRow kFields[] = {
    Row<WritePointer>("WritePointer"), Row<ValueDescriptor>("ValueDescriptor"),
    Row<ImmediateValue>("ImmediateValue"), Row<InterruptEn>("InterruptEn"), Row<Token>("Token"),
};
}  // namespace DescLayout::Svd

// A plain byte image with no initialiser: a local GpuSvd starts with indeterminate bytes, and a
// setter for one field does not define the rest.
struct GpuSvd {
    uint8_t bytes[DescLayout::Svd::BYTES];
};

// The encoder setters cover all five fields, while the record setters below cover only the
// pointer, the value descriptor and the immediate value. InterruptEn and Token therefore have no
// setter here that works on a GpuSvd in memory.
KREL_DESC_ENCODE(GpuSvdSetWritePointerEncode, DescLayout::Svd::WritePointer, unsigned long)
KREL_DESC_ENCODE(GpuSvdSetValueDescriptorEncode, DescLayout::Svd::ValueDescriptor, GpuSvdValueDescriptor)
KREL_DESC_ENCODE(GpuSvdSetImmediateValueEncode, DescLayout::Svd::ImmediateValue, unsigned long)
KREL_DESC_ENCODE(GpuSvdSetInterruptEnEncode, DescLayout::Svd::InterruptEn, GpuSvdInterruptEn)
KREL_DESC_ENCODE(GpuSvdSetTokenEncode, DescLayout::Svd::Token, unsigned int)

KREL_DESC_RECORD_SET(GpuSvdSetWritePointer, GpuSvd, DescLayout::Svd::WritePointer, unsigned long)
KREL_DESC_RECORD_SET(GpuSvdSetValueDescriptor, GpuSvd, DescLayout::Svd::ValueDescriptor, GpuSvdValueDescriptor)
KREL_DESC_RECORD_SET(GpuSvdSetImmediateValue, GpuSvd, DescLayout::Svd::ImmediateValue, unsigned long)

inline GpuJdh* GpuSvdGetSetValueJdh(GpuSvd* record)
{
    // The cast holds because SetValueJdh is Sub<0>, which puts the header at the first byte of the
    // record. The result points into the record and lives no longer than it does; moving the
    // header in the layout would mean adding its offset here.
    return reinterpret_cast<GpuJdh*>(record);
}

// One enumeration per cache-flush flag: 0 off, 1 requests the operation.
enum GpuCfdInvalidateGpcrwCache : uint32_t {};
// None of these types has enumerators. A value is made by list-initialisation, as in
// GpuCfdInvalidateGpcroCache{1}, which the fixed underlying type permits. Since one enumeration
// does not convert implicitly to another, a clean flag cannot be passed by mistake where an
// invalidate flag's type is expected.
enum GpuCfdInvalidateGpcroCache : uint32_t {};
enum GpuCfdInvalidateTilerCache : uint32_t {};
enum GpuCfdCleanTilerCache : uint32_t {};
enum GpuCfdInvalidateL2Rw : uint32_t {};
enum GpuCfdCleanL2Rw : uint32_t {};
enum GpuCfdInvalidateL2Ro : uint32_t {};
enum GpuCfdCleanL2Ro : uint32_t {};
enum GpuCfdInvalidateL2Bypass : uint32_t {};
enum GpuCfdCleanL2Bypass : uint32_t {};
enum GpuCfdBinningEnable : uint32_t {};
enum GpuCfdRenderingEnable : uint32_t {};
enum GpuCfdComputeEnable : uint32_t {};
enum GpuCfdRaytracingEnable : uint32_t {};
enum GpuCfdInvalidateBvhCache : uint32_t {};
enum GpuCfdCleanBvhCache : uint32_t {};

namespace DescLayout::Cfd {
using CacheFlushJdh = Sub<0>;
using InvalidateGpcrwCache = Field<256, 1, 1, GpuCfdInvalidateGpcrwCache>;
using InvalidateGpcroCache = Field<257, 1, 1, GpuCfdInvalidateGpcroCache>;
using InvalidateTilerCache = Field<258, 1, 1, GpuCfdInvalidateTilerCache>;
using CleanTilerCache = Field<259, 1, 1, GpuCfdCleanTilerCache>;
using InvalidateL2Rw = Field<260, 1, 1, GpuCfdInvalidateL2Rw>;
using CleanL2Rw = Field<261, 1, 1, GpuCfdCleanL2Rw>;
using InvalidateL2Ro = Field<262, 1, 1, GpuCfdInvalidateL2Ro>;
using CleanL2Ro = Field<263, 1, 1, GpuCfdCleanL2Ro>;
using InvalidateL2Bypass = Field<264, 1, 1, GpuCfdInvalidateL2Bypass>;
using CleanL2Bypass = Field<265, 1, 1, GpuCfdCleanL2Bypass>;
using BinningEnable = Field<266, 1, 1, GpuCfdBinningEnable>;
using RenderingEnable = Field<267, 1, 1, GpuCfdRenderingEnable>;
using ComputeEnable = Field<268, 1, 1, GpuCfdComputeEnable>;
using RaytracingEnable = Field<269, 1, 1, GpuCfdRaytracingEnable>;
using InvalidateBvhCache = Field<270, 1, 1, GpuCfdInvalidateBvhCache>;
using CleanBvhCache = Field<271, 1, 1, GpuCfdCleanBvhCache>;
using FlagFields = Core::MergeDesc<InvalidateGpcrwCache, InvalidateGpcroCache, InvalidateTilerCache, CleanTilerCache,
                                   InvalidateL2Rw, CleanL2Rw, InvalidateL2Ro, CleanL2Ro, InvalidateL2Bypass,
                                   CleanL2Bypass, BinningEnable, RenderingEnable, ComputeEnable, RaytracingEnable,
                                   InvalidateBvhCache, CleanBvhCache>;
// The sixteen flags written as one 16-bit word.
using Flags = Core::MergeDesc<FlagFields>;

// The first flag is at bit 256, which leaves 32 bytes for the job header. The sixteen flags fill
// bytes 32 and 33, and no field is named in the remaining 30 bytes.
constexpr unsigned BYTES = 64;
// Rows follow bit order, 256 to 271. In the merged 16-bit word a flag's position is its bit less
// 256: CleanL2Rw at 261 is 0x20 and CleanBvhCache at 271 is 0x8000. A new flag needs its alias, a
// place in FlagFields and a row here.
inline constexpr FieldRow kFields[] = {
    Row<InvalidateGpcrwCache>("InvalidateGpcrwCache"), Row<InvalidateGpcroCache>("InvalidateGpcroCache"),
    Row<InvalidateTilerCache>("InvalidateTilerCache"), Row<CleanTilerCache>("CleanTilerCache"),
    Row<InvalidateL2Rw>("InvalidateL2Rw"),             Row<CleanL2Rw>("CleanL2Rw"),
    Row<InvalidateL2Ro>("InvalidateL2Ro"),             Row<CleanL2Ro>("CleanL2Ro"),
    Row<InvalidateL2Bypass>("InvalidateL2Bypass"),     Row<CleanL2Bypass>("CleanL2Bypass"),
    Row<BinningEnable>("BinningEnable"),               Row<RenderingEnable>("RenderingEnable"),
    Row<ComputeEnable>("ComputeEnable"),               Row<RaytracingEnable>("RaytracingEnable"),
    Row<InvalidateBvhCache>("InvalidateBvhCache"),     Row<CleanBvhCache>("CleanBvhCache"),
};
}  // namespace DescLayout::Cfd

// The header is at offset 0 of the descriptor, so it begins where the descriptor begins. Taking
// the offset from the layout keeps callers correct if the header is ever moved.
inline unsigned GpuCfdGetCacheFlushJdhOffset(unsigned base)
{
    return EncUtil::GetOffset<DescLayout::Cfd::CacheFlushJdh>(base);
}

#endif
