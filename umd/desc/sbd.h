// The shader-binding descriptor of one stage (192 bits): address and entry
// count of its texture, sampler, constant-buffer, storage and
// advanced-filter descriptor tables.  Addresses are in 16-byte units (the
// advanced-filter table's in 128-byte units), counts are held minus one.
#ifndef UMD_DESC_SBD_H
#define UMD_DESC_SBD_H

#include <cstdint>

#include "umd/desc/desc_setters.h"

namespace DescLayout::Sbd {
using TsharpAddr = Field<0, 28>;
using TsharpCount = Field<28, 4, 4, unsigned int, Conv::MinusOne>;
using SsharpAddr = Field<32, 28>;
using SsharpCount = Field<60, 4, 4, unsigned int, Conv::MinusOne>;
using CsharpAddr = Field<64, 28>;
using CsharpCount = Field<92, 4, 4, unsigned int, Conv::MinusOne>;
using UsharpAddr = Field<96, 28>;
using UsharpCount = Field<124, 4, 4, unsigned int, Conv::MinusOne>;
using AfsharpAddr = Field<160, 25>;
using AfsharpCount = Field<185, 6, 6, unsigned int, Conv::MinusOne>;
using TsharpExpForm = Field<191, 1>;

using Tsharp = Core::MergeDesc<TsharpAddr, TsharpCount>;
using Ssharp = Core::MergeDesc<SsharpAddr, SsharpCount>;
using Csharp = Core::MergeDesc<CsharpAddr, CsharpCount>;
using Usharp = Core::MergeDesc<UsharpAddr, UsharpCount>;
using Afsharp = Core::MergeDesc<AfsharpAddr, AfsharpCount>;
// The groups given already packed (the GLES writers' form, and the word 0
// of a stage without a table: address 0, one entry); Pack only masks the
// word to the group's width.
using TsharpPacked = Core::MergeDesc<Tsharp>;
using SsharpPacked = Core::MergeDesc<Ssharp>;
using CsharpPacked = Core::MergeDesc<Csharp>;
using UsharpPacked = Core::MergeDesc<Usharp>;
using TsharpExpFormGroup = Core::MergeDesc<TsharpExpForm>;
using TsharpExpFormPacked = Core::MergeDesc<TsharpExpFormGroup>;

constexpr unsigned BITS = 192;
inline constexpr FieldRow kFields[] = {
    Row<TsharpAddr>("TsharpAddr"), Row<TsharpCount>("TsharpCount"),   Row<SsharpAddr>("SsharpAddr"),
    Row<SsharpCount>("SsharpCount"), Row<CsharpAddr>("CsharpAddr"),   Row<CsharpCount>("CsharpCount"),
    Row<UsharpAddr>("UsharpAddr"), Row<UsharpCount>("UsharpCount"),   Row<AfsharpAddr>("AfsharpAddr"),
    Row<AfsharpCount>("AfsharpCount"), Row<TsharpExpForm>("TsharpExpForm"),
};
// Bits 128 to 159 have no field: no writer sets them.
constexpr unsigned UNNAMED_BIT = 128;
constexpr unsigned UNNAMED_BITS = 32;
}  // namespace DescLayout::Sbd

// One stage's descriptor in memory (a compute pass's descriptor, or a
// command area read back).
struct GpuSbd {
    uint8_t bytes[DescLayout::Sbd::BITS / 8];
};
static_assert(sizeof(GpuSbd) == 24, "the descriptor is 192 bits");

namespace DescLayout::Dsc {
// Where the shader-binding area starts in the command area, in bits.
constexpr unsigned AREA_BIT = 2560;
// Bit offsets of the stages' shader-binding descriptors from the start of
// the shader-binding area.
constexpr unsigned VS_SBD = 0;
constexpr unsigned FS_SBD = 192;
constexpr unsigned BVS_SBD = 576;
constexpr unsigned TCS_SBD = 960;
constexpr unsigned TES_SBD = 1152;
// The area holds eight stages' descriptors.
constexpr unsigned BYTES = 8 * DescLayout::Sbd::BITS / 8;
}  // namespace DescLayout::Dsc

// The base bit of a stage's descriptor in the area whose base bit is given.
constexpr unsigned GpuDscGetVsSbdOffset(unsigned base)
{
    return base + DescLayout::Dsc::VS_SBD;
}
constexpr unsigned GpuDscGetFsSbdOffset(unsigned base)
{
    return base + DescLayout::Dsc::FS_SBD;
}
constexpr unsigned GpuDscGetBvsSbdOffset(unsigned base)
{
    return base + DescLayout::Dsc::BVS_SBD;
}
constexpr unsigned GpuDscGetTcsSbdOffset(unsigned base)
{
    return base + DescLayout::Dsc::TCS_SBD;
}
constexpr unsigned GpuDscGetTesSbdOffset(unsigned base)
{
    return base + DescLayout::Dsc::TES_SBD;
}

#define KREL_SBD_ENCODE(Name) KREL_DESC_ENCODE(GpuSbdSet##Name##Encode, DescLayout::Sbd::Name, unsigned int)
KREL_SBD_ENCODE(TsharpAddr)
KREL_SBD_ENCODE(TsharpCount)
KREL_SBD_ENCODE(SsharpAddr)
KREL_SBD_ENCODE(SsharpCount)
KREL_SBD_ENCODE(CsharpAddr)
KREL_SBD_ENCODE(CsharpCount)
KREL_SBD_ENCODE(UsharpAddr)
KREL_SBD_ENCODE(UsharpCount)
KREL_SBD_ENCODE(TsharpExpForm)
#undef KREL_SBD_ENCODE

// The in-memory setters: the value (a count is stored minus one) into its
// field only, every other bit kept.
KREL_DESC_RECORD_SET(GpuSbdSetCsharpAddr, GpuSbd, DescLayout::Sbd::CsharpAddr, unsigned int)
KREL_DESC_RECORD_SET(GpuSbdSetCsharpCount, GpuSbd, DescLayout::Sbd::CsharpCount, unsigned int)
KREL_DESC_RECORD_SET(GpuSbdSetUsharpAddr, GpuSbd, DescLayout::Sbd::UsharpAddr, unsigned int)
KREL_DESC_RECORD_SET(GpuSbdSetUsharpCount, GpuSbd, DescLayout::Sbd::UsharpCount, unsigned int)

#endif
