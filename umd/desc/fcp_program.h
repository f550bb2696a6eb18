// What the FCP unit's built-in programs read from their parameter blocks
// and where they keep their results in the unit's TCM: the blocks the
// driver lays out for the query-copy, occlusion-sum, indirect-dispatch,
// CRC-flag and bin-sort programs, and the TCM places those programs use.
// The emulated device reads the same tables back.
#ifndef UMD_DESC_FCP_PROGRAM_H
#define UMD_DESC_FCP_PROGRAM_H

#include <cstdint>

#include "umd/desc/fcp.h"

namespace DescLayout::FcpProgram {

// Every size in a program's command data counts 16-byte units.
constexpr unsigned UNIT = 16;
// The widths of the size fields a program's command data holds: the TCM
// sizes and addresses (10 bits), a package's offset and size (12 bits), a
// constant-buffer entry's size (13 bits).
constexpr unsigned MAX_TCM_UNITS = (1U << FcpCmd::TotalSize::width) - 1;
constexpr unsigned MAX_PACKAGE_UNITS = (1U << FcpPkc::Size::width) - 1;
constexpr unsigned MAX_CSHARP_UNITS = (1U << FcpCsharp::Size::width) - 1;

// The query-copy and occlusion-sum programs read their input from TCM
// byte 0 up to this many bytes and write their result right behind it.
constexpr unsigned INPUT_AREA_BYTES = 1024;
constexpr unsigned RESULT_TCM_UNIT = INPUT_AREA_BYTES / UNIT;

// Copy of query results (program 2), first block P.
namespace CopyQuery {
using Count = Field<0, 32>;                 // queries in this job
using DstOffset = Field<32, 32>;            // destination address mod 16
using SrcOffset = Field<64, 32>;            // source address mod 16
using ResultIs32Bit = Field<96, 8>;
using WithoutAvailability = Field<104, 8>;
using PartialResults = Field<112, 8>;
using SourceValues = Field<120, 8>;         // 64-bit source words per query
inline constexpr FieldRow kFields[] = {
    Row<Count>("Count"),
    Row<DstOffset>("DstOffset"),
    Row<SrcOffset>("SrcOffset"),
    Row<ResultIs32Bit>("ResultIs32Bit"),
    Row<WithoutAvailability>("WithoutAvailability"),
    Row<PartialResults>("PartialResults"),
    Row<SourceValues>("SourceValues"),
};
}  // namespace CopyQuery

// Its second block Q.  A result-value count or source stride of 0 reads as
// the source word count less the availability word (one at least), and as
// 8 bytes per source word.
namespace CopyQueryStride {
using DstStride = Field<0, 32>;
using ResultValues = Field<32, 32>;         // values returned per query
using SrcStride = Field<64, 32>;            // bytes between source slots
inline constexpr FieldRow kFields[] = {
    Row<DstStride>("DstStride"),
    Row<ResultValues>("ResultValues"),
    Row<SrcStride>("SrcStride"),
};
}  // namespace CopyQueryStride

// Sum of an occlusion query's per-cluster counters (program 7).
namespace OcclusionSum {
using GpcCount = Field<0, 32>;
inline constexpr FieldRow kFields[] = {Row<GpcCount>("GpcCount")};
}  // namespace OcclusionSum

// Patch of a compute job from indirect parameters (program 4).
namespace DispatchIndirect {
using IndirectOffset = Field<0, 32>;        // parameter address mod 16
using CoreCount = Field<32, 32>;
// The compute job's bytes the program reads and rewrites: from the second
// unit of the job, two units.
constexpr unsigned JOB_UNIT = 1;
constexpr unsigned JOB_UNITS = 2;
// Three 32-bit group counts.
constexpr unsigned PARAMETER_BYTES = 12;
inline constexpr FieldRow kFields[] = {
    Row<IndirectOffset>("IndirectOffset"),
    Row<CoreCount>("CoreCount"),
};
}  // namespace DispatchIndirect

// Render-target descriptor update from an image's CRC flags (program 3).
namespace CrcFlag {
using Whole = Field<0, 32>;
inline constexpr FieldRow kFields[] = {Row<Whole>("Whole")};
}  // namespace CrcFlag

// Bin-sorting data (program 8).
namespace BinSort {
using Slices = Field<0, 32>;
using BinsX = Field<32, 32>;
using BinsY = Field<64, 32>;
inline constexpr FieldRow kFields[] = {
    Row<Slices>("Slices"),
    Row<BinsX>("BinsX"),
    Row<BinsY>("BinsY"),
};
}  // namespace BinSort

// The records of a geometry draw's pass counters (program 5): the input
// record the host writes, the first unit of the count-query block the
// pre-binning pass writes (its primitive counts: made, then let through)
// and the output record the program rewrites, whose words DMA jobs then
// copy into the compute passes and the post-binning job.
namespace GeometryPass {
constexpr unsigned INPUT_BYTES = 16;
constexpr unsigned OUTPUT_BYTES = 32;
constexpr unsigned COUNT_QUERY_BYTES = 256;
// The part of the count-query block the program packs.
constexpr unsigned COUNTS_BYTES = UNIT;

namespace Input {
using MaxVertices = Field<0, 32>;
using TableWord = Field<32, 32>;            // the output table's first word, 0 without one
using InstanceCount = Field<64, 32>;
inline constexpr FieldRow kFields[] = {
    Row<MaxVertices>("MaxVertices"),
    Row<TableWord>("TableWord"),
    Row<InstanceCount>("InstanceCount"),
};
}  // namespace Input

namespace Counts {
using Made = Field<0, 64, 64, unsigned long>;
using Written = Field<64, 64, 64, unsigned long>;
inline constexpr FieldRow kFields[] = {Row<Made>("Made"), Row<Written>("Written")};
}  // namespace Counts

namespace Output {
using WorkCount = Field<0, 32>;             // CS2's and CS4's JobDimensions, low word
using MaxThreadId = Field<32, 32>;          // internal uniform kind 1 of every pass
using RoundCount = Field<64, 32>;           // internal uniform kind 2 of CS3
using VertexCount = Field<96, 32>;          // the post-binning job's, with an output table
using PrimitivesPerInstance = Field<128, 32>;  // internal uniform kind 3 of CS2 and CS4
inline constexpr FieldRow kFields[] = {
    Row<WorkCount>("WorkCount"),
    Row<MaxThreadId>("MaxThreadId"),
    Row<RoundCount>("RoundCount"),
    Row<VertexCount>("VertexCount"),
    Row<PrimitivesPerInstance>("PrimitivesPerInstance"),
};
}  // namespace Output

// Byte offset of a 32-bit word of these records.
template <typename F>
constexpr unsigned ByteOf()
{
    static_assert(F::offset % 8 == 0, "a record word starts on a byte");
    return F::offset / 8;
}
}  // namespace GeometryPass

// A parameter block is one unit.
constexpr unsigned PARAMETER_BYTES = UNIT;

}  // namespace DescLayout::FcpProgram

#endif
