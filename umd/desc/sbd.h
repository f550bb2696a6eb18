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
// A group given already packed: the word 0 of a stage without a table
// (address 0, one entry).
using CsharpPacked = Core::MergeDesc<Csharp>;

constexpr unsigned BITS = 192;
inline constexpr FieldRow kFields[] = {
    Row<TsharpAddr>("TsharpAddr"), Row<TsharpCount>("TsharpCount"),   Row<SsharpAddr>("SsharpAddr"),
    Row<SsharpCount>("SsharpCount"), Row<CsharpAddr>("CsharpAddr"),   Row<CsharpCount>("CsharpCount"),
    Row<UsharpAddr>("UsharpAddr"), Row<UsharpCount>("UsharpCount"),   Row<AfsharpAddr>("AfsharpAddr"),
    Row<AfsharpCount>("AfsharpCount"), Row<TsharpExpForm>("TsharpExpForm"),
};
}  // namespace DescLayout::Sbd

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

KREL_DESC_ENCODE(GpuSbdSetCsharpAddrEncode, DescLayout::Sbd::CsharpAddr, unsigned int)
KREL_DESC_ENCODE(GpuSbdSetCsharpCountEncode, DescLayout::Sbd::CsharpCount, unsigned int)
KREL_DESC_ENCODE(GpuSbdSetTsharpExpFormEncode, DescLayout::Sbd::TsharpExpForm, unsigned int)

#endif
