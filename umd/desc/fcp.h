// The FCP command structure at bit 0 of every job header, in its program,
// DMA and buffer-clear forms, and the records it points to: the program
// command, constant-buffer, package and output entries, and DMA commands.
#ifndef UMD_DESC_FCP_H
#define UMD_DESC_FCP_H

#include <cstdint>

#include "umd/desc/jdh.h"

// Lays out the bits of the FCP command and of the records it leads to, and gives typed setters and
// getters for them. The 16-byte command overlays three forms on the same bits, and its enable bit
// and type sit at the same place in each, so the type has to be known before the rest can be read.
// In the program form, 32-bit addresses and entry counts lead on to the other records; the DMA
// form holds an address and a count of DMA commands, and the buffer-clear form carries its whole
// job inline. Scaled addresses are stored as given, so callers divide first.
enum GpuFcpFcpCmdEnable : uint32_t { GPU_FCP_CMD_DISABLED = 0, GPU_FCP_CMD_ENABLED = 1 };
// Stored in bits 1-2, just above the enable bit, so an enabled command has low three bits of 1 for
// a program, 3 for DMA and 5 for a buffer clear. The value decides which of the three layouts
// below applies to the remaining bits.
enum GpuFcpFcpCmdType : uint32_t { GPU_FCP_CMD_PROGRAM = 0, GPU_FCP_CMD_DMA = 1, GPU_FCP_CMD_BUFFER_CLEAR = 2 };
// Meaningful in the program form alone, where it fills bits 8-13; in the other two forms those
// bits belong to an address. The codes have gaps (1, 6 and 9 are not named), so they can't be used
// as dense table indexes.
enum GpuFcpFcpFcpType : uint32_t {
    GPU_FCP_TYPE_PROGRAM = 0,
    GPU_FCP_TYPE_COPY_QUERY_RESULTS = 2,
    GPU_FCP_TYPE_CRC_FLAG = 3,
    GPU_FCP_TYPE_DISPATCH_INDIRECT = 4,
    GPU_FCP_TYPE_GEOMETRY_PATCH = 5,
    GPU_FCP_TYPE_OCCLUSION_QUERY = 7,
    GPU_FCP_TYPE_BIN_PRIMITIVE_SORT = 8,
    GPU_FCP_TYPE_XFB_POSITION_PATCH = 10,
};
// Takes the single bit between the 48-bit address and the size of a constant-buffer entry.
enum GpuFcpCsharpCsharpJumpEn : uint32_t { GPU_FCP_CSHARP_DIRECT = 0, GPU_FCP_CSHARP_INDIRECT = 1 };

namespace DescLayout::Fcp {

// The enable bit alone, for writing just that bit of a job header.
using FcpCmdEnable = Field<0, 1, 1, GpuFcpFcpCmdEnable>;
using FcpCmdType = Field<1, 2, 2, GpuFcpFcpCmdType>;

namespace _Fcp {
using FcpCmdEnable = Fcp::FcpCmdEnable;
using FcpCmdType = Fcp::FcpCmdType;
using FcpType = Field<8, 6, 6, GpuFcpFcpFcpType>;
using McuEn = Field<14, 1>;
using NumCSharpBufEntries = Field<15, 8>;
using NumPackCmd = Field<23, 9>;
using FcpCmdAddr = Field<32, 32, 32, unsigned long, Conv::LowBits>;
using CsharpAddr = Field<64, 32, 32, unsigned long, Conv::LowBits>;
using PackCmdAddr = Field<96, 32, 32, unsigned long, Conv::LowBits>;
using Word0 = Core::MergeDesc<FcpCmdEnable, FcpCmdType, FcpType, McuEn, NumCSharpBufEntries, NumPackCmd>;
// The queue-command payload form: two 64-bit groups over the structure.
using Words01 = Core::MergeDesc<Word0, FcpCmdAddr>;
using Words23 = Core::MergeDesc<CsharpAddr, PackCmdAddr>;
// The counts limit a program to 255 constant-buffer entries (8 bits) and 511 package entries (9
// bits). The three addresses keep their low 32 bits, so the upper half can't be recovered from
// this record alone.
inline constexpr FieldRow kFields[] = {
    Row<FcpCmdEnable>("FcpCmdEnable"), Row<FcpCmdType>("FcpCmdType"),
    Row<FcpType>("FcpType"),           Row<McuEn>("McuEn"),
    Row<NumCSharpBufEntries>("NumCSharpBufEntries"), Row<NumPackCmd>("NumPackCmd"),
    Row<FcpCmdAddr>("FcpCmdAddr"),     Row<CsharpAddr>("CsharpAddr"),
    Row<PackCmdAddr>("PackCmdAddr"),
};
}  // namespace _Fcp

namespace Dma {
using FcpCmdEnable = Fcp::FcpCmdEnable;
using FcpCmdType = Fcp::FcpCmdType;
using DmaCmdAddr = Field<3, 44, 61, unsigned long>;   // address / 16
using NumDma = Field<64, 10, 16, unsigned int, Conv::MinusOne>;
using Word0 = Core::MergeDesc<Core::MergeDesc<FcpCmdEnable>, Core::MergeDesc<FcpCmdType>, Core::MergeDesc<DmaCmdAddr>>;
// The count stores count - 1; written with the six reserved bits above it.
using Word1 = Core::MergeDesc<NumDma>;
// Ten bits holding count - 1 reach from 1 (stored 0) to 1024 (stored 1023). A count of zero has no
// encoding.
constexpr unsigned MAX_COMMANDS = 1024;
// The command address is stored without its low four bits, so it must be 16-byte aligned: 0x12340
// goes in as 0x1234. Writing it fills 61 bits, which also clears bits 47-63.
inline constexpr FieldRow kFields[] = {
    Row<FcpCmdEnable>("FcpCmdEnable"), Row<FcpCmdType>("FcpCmdType"),
    Row<DmaCmdAddr>("DmaCmdAddr"),     Row<NumDma>("NumDma"),
};
}  // namespace Dma

namespace Bufclear {
using FcpCmdEnable = Fcp::FcpCmdEnable;
using FcpCmdType = Fcp::FcpCmdType;
using BufDstAddr = Field<3, 46, 61, unsigned long>;   // address / 4
using BufClearValue = Field<64, 32>;
using BufSize = Field<96, 25, 32, unsigned int, Conv::MinusOne>;   // words - 1
using Word0 = Core::MergeDesc<Core::MergeDesc<FcpCmdEnable>, Core::MergeDesc<FcpCmdType>, Core::MergeDesc<BufDstAddr>>;
using Word1 = Core::MergeDesc<Core::MergeDesc<BufClearValue>, Core::MergeDesc<BufSize>>;
// 2^25 words, the most that 25 bits of words - 1 can express. At four bytes a word that is 128
// MiB, so a larger clear has to be split.
constexpr unsigned long MAX_WORDS = 0x2000000;
// The destination is stored divided by 4, so it must be word aligned, unlike the 16-byte alignment
// of the DMA form.
inline constexpr FieldRow kFields[] = {
    Row<FcpCmdEnable>("FcpCmdEnable"), Row<FcpCmdType>("FcpCmdType"), Row<BufDstAddr>("BufDstAddr"),
    Row<BufClearValue>("BufClearValue"), Row<BufSize>("BufSize"),
};
}  // namespace Bufclear

// One size for all three forms, since they overlay each other.
constexpr unsigned BYTES = 16;
}  // namespace DescLayout::Fcp

namespace DescLayout::FcpCmd {
using FcpInstAddr = Field<0, 44, 44, unsigned long>;   // address / 16
using FcpInstSize = Field<44, 10>;
using TotalSize = Field<54, 10>;
using InputSize = Field<64, 10>;
using NumOutput = Field<74, 10>;
using OutputCmdAddr = Field<84, 32, 32, unsigned long, Conv::LowBits>;
using DmaOutSize = Field<116, 10, 12>;
using Words0 = Core::MergeDesc<FcpInstAddr, FcpInstSize, TotalSize>;
using Words1 = Core::MergeDesc<InputSize, NumOutput, OutputCmdAddr, DmaOutSize>;
// Two 64-bit groups: Words0 ends exactly at bit 63, and Words1 fills bits 64-127, including two
// reserved bits above DmaOutSize.
constexpr unsigned BYTES = 16;
// OutputCmdAddr starts at bit 84 and so crosses a 32-bit word boundary; it can't be patched as one
// aligned word. The 10-bit sizes and counts stop at 1023.
inline constexpr FieldRow kFields[] = {
    Row<FcpInstAddr>("FcpInstAddr"),
    Row<FcpInstSize>("FcpInstSize"),
    Row<TotalSize>("TotalSize"),
    Row<InputSize>("InputSize"),
    Row<NumOutput>("NumOutput"),
    Row<OutputCmdAddr>("OutputCmdAddr"),
    Row<DmaOutSize>("DmaOutSize"),
};
}  // namespace DescLayout::FcpCmd

namespace DescLayout::FcpCsharp {
using Address = Field<0, 48, 48, unsigned long>;
using CsharpJumpEn = Field<48, 1, 1, GpuFcpCsharpCsharpJumpEn>;
using Size = Field<49, 13, 15>;
using Words = Core::MergeDesc<Address, CsharpJumpEn, Size>;
constexpr unsigned BYTES = 8;
// Address is held whole here, not divided by 16 as in the program command. Size has 13 bits, at
// most 8191, and its write also clears the two bits above.
inline constexpr FieldRow kFields[] = {
    Row<Address>("Address"),
    Row<CsharpJumpEn>("CsharpJumpEn"),
    Row<Size>("Size"),
};
}  // namespace DescLayout::FcpCsharp

namespace DescLayout::FcpPkc {
using Index = Field<0, 8>;
using Offset = Field<8, 12>;
using Size = Field<20, 12>;
constexpr unsigned BYTES = 4;
// The three fields fill the 32-bit entry exactly: an index up to 255, then an offset and a size up
// to 4095 each.
inline constexpr FieldRow kFields[] = {
    Row<Index>("Index"),
    Row<Offset>("Offset"),
    Row<Size>("Size"),
};
}  // namespace DescLayout::FcpPkc

namespace DescLayout::FcpOutCmd {
using DmaOutAddr = Field<0, 44, 44, unsigned long>;   // address / 16
using FcpOutputTcmAddr = Field<44, 10>;
using DmaOutSize = Field<54, 10>;
constexpr unsigned BYTES = 8;
// The destination is stored divided by 16, so 0x1000 goes in as 0x100 and the low four address
// bits must be zero.
inline constexpr FieldRow kFields[] = {
    Row<DmaOutAddr>("DmaOutAddr"),
    Row<FcpOutputTcmAddr>("FcpOutputTcmAddr"),
    Row<DmaOutSize>("DmaOutSize"),
};
}  // namespace DescLayout::FcpOutCmd

namespace DescLayout::DmaCmd {
using DmaDstAddr = Field<0, 48, 48, unsigned long>;
using DmaSrcAddr = Field<48, 48, 48, unsigned long>;
using DmaSize = Field<96, 27, 27, unsigned long, Conv::MinusOne>;   // bytes - 1
constexpr unsigned BYTES = 16;
// 2^27 bytes, or 128 MiB: the 27-bit size field holds bytes - 1, so this limit is stored as
// 0x7FFFFFF.
constexpr unsigned long MAX_BYTES = 0x8000000;
// The source address spans bits 48-95 and so straddles the two 64-bit halves. Bits 123-127 belong
// to no field, so the setters don't initialise them.
inline constexpr FieldRow kFields[] = {
    Row<DmaDstAddr>("DmaDstAddr"),
    Row<DmaSrcAddr>("DmaSrcAddr"),
    Row<DmaSize>("DmaSize"),
};
}  // namespace DescLayout::DmaCmd

// A plain byte array, which has no alignment of its own, unlike GpuFbd with its 8 bytes. The same
// holds for the record types below.
struct GpuFcp {
    uint8_t bytes[DescLayout::Fcp::BYTES];
};
struct GpuFcpCmd {
    uint8_t bytes[DescLayout::FcpCmd::BYTES];
};
struct GpuFcpCsharp {
    uint8_t bytes[DescLayout::FcpCsharp::BYTES];
};
// Exactly four bytes, so pointer steps over a package array land on successive entries.
struct GpuFcpPkc {
    uint8_t bytes[DescLayout::FcpPkc::BYTES];
};
struct GpuFcpOutCmd {
    uint8_t bytes[DescLayout::FcpOutCmd::BYTES];
};
struct GpuDmaCmd {
    uint8_t bytes[DescLayout::DmaCmd::BYTES];
};

// These encoder setters each write one field, so a finished job header can be switched on or given
// new addresses without rebuilding the command. The address setters take an unsigned int, already
// the low half of the address.
KREL_DESC_ENCODE(GpuFcpSetFcpCmdEnableEncode, DescLayout::Fcp::FcpCmdEnable, GpuFcpFcpCmdEnable)
KREL_DESC_ENCODE(GpuFcpSetFcpCmdAddrEncode, DescLayout::Fcp::_Fcp::FcpCmdAddr, unsigned int)
KREL_DESC_ENCODE(GpuFcpSetCsharpAddrEncode, DescLayout::Fcp::_Fcp::CsharpAddr, unsigned int)
KREL_DESC_ENCODE(GpuFcpSetPackCmdAddrEncode, DescLayout::Fcp::_Fcp::PackCmdAddr, unsigned int)

KREL_DESC_RECORD_SET(GpuFcpSetFcpCmdEnable, GpuFcp, DescLayout::Fcp::FcpCmdEnable, GpuFcpFcpCmdEnable)
KREL_DESC_RECORD_SET(GpuFcpSetFcpCmdType, GpuFcp, DescLayout::Fcp::FcpCmdType, GpuFcpFcpCmdType)
KREL_DESC_RECORD_GET(GpuFcpGetFcpCmdEnable, GpuFcp, DescLayout::Fcp::FcpCmdEnable)
KREL_DESC_RECORD_GET(GpuFcpGetFcpCmdType, GpuFcp, DescLayout::Fcp::FcpCmdType)

KREL_DESC_RECORD_SET(GpuFcpCmdSetTotalSize, GpuFcpCmd, DescLayout::FcpCmd::TotalSize, unsigned long)
KREL_DESC_RECORD_SET(GpuFcpCmdSetInputSize, GpuFcpCmd, DescLayout::FcpCmd::InputSize, unsigned long)
KREL_DESC_RECORD_SET(GpuFcpCmdSetNumOutput, GpuFcpCmd, DescLayout::FcpCmd::NumOutput, unsigned long)
KREL_DESC_RECORD_SET(GpuFcpCmdSetOutputCmdAddr, GpuFcpCmd, DescLayout::FcpCmd::OutputCmdAddr, unsigned long)
KREL_DESC_RECORD_SET(GpuFcpCmdSetDmaOutSize, GpuFcpCmd, DescLayout::FcpCmd::DmaOutSize, unsigned long)
KREL_DESC_RECORD_GET(GpuFcpCmdGetOutputCmdAddr, GpuFcpCmd, DescLayout::FcpCmd::OutputCmdAddr)
KREL_DESC_RECORD_GET(GpuFcpCmdGetDmaOutSize, GpuFcpCmd, DescLayout::FcpCmd::DmaOutSize)
KREL_DESC_RECORD_GET(GpuFcpCmdGetInputSize, GpuFcpCmd, DescLayout::FcpCmd::InputSize)
KREL_DESC_RECORD_GET(GpuFcpCmdGetTotalSize, GpuFcpCmd, DescLayout::FcpCmd::TotalSize)
KREL_DESC_RECORD_SET(GpuFcpOutCmdSetDmaOutAddr, GpuFcpOutCmd, DescLayout::FcpOutCmd::DmaOutAddr, unsigned long)
KREL_DESC_RECORD_SET(GpuFcpOutCmdSetFcpOutputTcmAddr, GpuFcpOutCmd, DescLayout::FcpOutCmd::FcpOutputTcmAddr,
                     unsigned long)
KREL_DESC_RECORD_SET(GpuFcpOutCmdSetDmaOutSize, GpuFcpOutCmd, DescLayout::FcpOutCmd::DmaOutSize, unsigned long)
KREL_DESC_RECORD_SET(GpuFcpCsharpSetAddress, GpuFcpCsharp, DescLayout::FcpCsharp::Address, unsigned long)
KREL_DESC_RECORD_SET(GpuFcpCsharpSetSize, GpuFcpCsharp, DescLayout::FcpCsharp::Size, unsigned long)
KREL_DESC_RECORD_SET(GpuFcpCsharpSetCsharpJumpEn, GpuFcpCsharp, DescLayout::FcpCsharp::CsharpJumpEn,
                     GpuFcpCsharpCsharpJumpEn)
KREL_DESC_RECORD_SET(GpuFcpPkcSetIndex, GpuFcpPkc, DescLayout::FcpPkc::Index, unsigned int)
KREL_DESC_RECORD_SET(GpuFcpPkcSetOffset, GpuFcpPkc, DescLayout::FcpPkc::Offset, unsigned int)
KREL_DESC_RECORD_SET(GpuFcpPkcSetSize, GpuFcpPkc, DescLayout::FcpPkc::Size, unsigned int)
KREL_DESC_RECORD_GET(GpuFcpPkcGetIndex, GpuFcpPkc, DescLayout::FcpPkc::Index)
KREL_DESC_RECORD_GET(GpuFcpPkcGetOffset, GpuFcpPkc, DescLayout::FcpPkc::Offset)
KREL_DESC_RECORD_GET(GpuFcpPkcGetSize, GpuFcpPkc, DescLayout::FcpPkc::Size)
KREL_DESC_RECORD_SET(GpuDmaCmdSetDmaDstAddr, GpuDmaCmd, DescLayout::DmaCmd::DmaDstAddr, unsigned long)
KREL_DESC_RECORD_SET(GpuDmaCmdSetDmaSrcAddr, GpuDmaCmd, DescLayout::DmaCmd::DmaSrcAddr, unsigned long)
KREL_DESC_RECORD_SET(GpuDmaCmdSetDmaSize, GpuDmaCmd, DescLayout::DmaCmd::DmaSize, unsigned long)

namespace Gpu {

// Octawords of input a package array packs into the TCM: the sum of its
// entries' sizes.
inline unsigned GetInputSizeInOctaword(const GpuFcpPkc* packages, unsigned count)
{
    // Nothing caps the total, while InputSize in the program command has 10 bits: a sum above 1023
    // does not fit there.
    unsigned sum = 0;
    // With a count of 0 the array is not read and the result is 0. Sizes of 4, 2 and 1 give 7
    // octawords, or 112 bytes.
    for (unsigned i = 0; i < count; ++i) {
        // Only Size counts; Offset and Index play no part, so a range packed twice is counted
        // twice. The cast loses nothing, as the field has 12 bits.
        sum += static_cast<unsigned>(GpuFcpPkcGetSize(packages + i));
    }
    return sum;
}

}  // namespace Gpu

#endif
