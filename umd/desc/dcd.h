// The draw-call descriptor (64 bytes in a command area): the pointers
// through which binning and rendering jobs find a draw's pipeline state,
// dynamic state, tables and thread storage, the occlusion-query target and
// the per-draw coarse-Z and draw-discard enables.
#ifndef UMD_DESC_DCD_H
#define UMD_DESC_DCD_H

#include <cstdint>

#include "umd/desc/desc_setters.h"

enum GpuDcdOcclusionQueryMode : uint32_t {
    GPU_DCD_OCCLUSION_QUERY_OFF = 0,
    GPU_DCD_OCCLUSION_QUERY_ON = 1,
    GPU_DCD_OCCLUSION_QUERY_PRECISE = 3,
};
// One-bit enables: 0 off, 1 on.
enum GpuDcdCzEnable : uint32_t {};
enum GpuDcdRczTestEnable : uint32_t {};
enum GpuDcdBczTestEnable : uint32_t {};
enum GpuDcdBczUpdateEnable : uint32_t {};
enum GpuDcdDrawDiscardEnable : uint32_t {};
enum GpuDcdPipelineBarrierEnable : uint32_t {};

namespace DescLayout::Dcd {
// Where the draw-call descriptor of a graphics draw lies in the command
// area's descriptor state.
constexpr unsigned STATE_BASE_BIT = 1536;
// The query result address >> 2.
using OcclusionqueryResultPtr = Field<0, 30>;
using OcclusionQueryMode = Field<30, 2, 2, GpuDcdOcclusionQueryMode>;
using BinningVtxBufStPtr = Field<32, 32, 32, unsigned int, Conv::LowBits>;
using RenderingVtxBufStPtr = Field<64, 32, 32, unsigned int, Conv::LowBits>;
using PsoPtr = Field<96, 32, 32, unsigned int, Conv::LowBits>;
using DydPtr = Field<128, 32, 32, unsigned int, Conv::LowBits>;
using DescrTblPtr = Field<160, 32, 32, unsigned int, Conv::LowBits>;
using RmuPtr = Field<192, 32, 32, unsigned int, Conv::LowBits>;
using BindlessPtr = Field<224, 32, 32, unsigned int, Conv::LowBits>;
using TsdPtr = Field<256, 32, 32, unsigned int, Conv::LowBits>;
using CzEnable = Field<289, 1, 1, GpuDcdCzEnable>;
using RczTestEnable = Field<290, 1, 1, GpuDcdRczTestEnable>;
using BczTestEnable = Field<291, 1, 1, GpuDcdBczTestEnable>;
using BczUpdateEnable = Field<292, 1, 1, GpuDcdBczUpdateEnable>;
using DrawDiscardEnable = Field<293, 1, 1, GpuDcdDrawDiscardEnable>;
using PipelineBarrierEnable = Field<294, 1, 1, GpuDcdPipelineBarrierEnable>;

using OcclusionQuery = Core::MergeDesc<OcclusionqueryResultPtr, OcclusionQueryMode>;
using DrawEnables = Core::MergeDesc<CzEnable, RczTestEnable, BczTestEnable, BczUpdateEnable, DrawDiscardEnable>;

// The room a command area gives the descriptor; bits 295 and up stay 0.
constexpr unsigned BYTES = 64;
inline constexpr FieldRow kFields[] = {
    Row<OcclusionqueryResultPtr>("OcclusionqueryResultPtr"),
    Row<OcclusionQueryMode>("OcclusionQueryMode"),
    Row<BinningVtxBufStPtr>("BinningVtxBufStPtr"),
    Row<RenderingVtxBufStPtr>("RenderingVtxBufStPtr"),
    Row<PsoPtr>("PsoPtr"),
    Row<DydPtr>("DydPtr"),
    Row<DescrTblPtr>("DescrTblPtr"),
    Row<RmuPtr>("RmuPtr"),
    Row<BindlessPtr>("BindlessPtr"),
    Row<TsdPtr>("TsdPtr"),
    Row<CzEnable>("CzEnable"),
    Row<RczTestEnable>("RczTestEnable"),
    Row<BczTestEnable>("BczTestEnable"),
    Row<BczUpdateEnable>("BczUpdateEnable"),
    Row<DrawDiscardEnable>("DrawDiscardEnable"),
    Row<PipelineBarrierEnable>("PipelineBarrierEnable"),
};
}  // namespace DescLayout::Dcd

struct GpuDcd {
    uint32_t words[DescLayout::Dcd::BYTES / 4];
};

#define KREL_DCD_ENCODE(Field, T) KREL_DESC_ENCODE(GpuDcdSet##Field##Encode, DescLayout::Dcd::Field, T)
KREL_DCD_ENCODE(BinningVtxBufStPtr, unsigned long)
KREL_DCD_ENCODE(RenderingVtxBufStPtr, unsigned long)
KREL_DCD_ENCODE(PsoPtr, unsigned long)
KREL_DCD_ENCODE(DydPtr, unsigned long)
KREL_DCD_ENCODE(DescrTblPtr, unsigned long)
KREL_DCD_ENCODE(RmuPtr, unsigned long)
KREL_DCD_ENCODE(BindlessPtr, unsigned long)
KREL_DCD_ENCODE(TsdPtr, unsigned long)
KREL_DCD_ENCODE(PipelineBarrierEnable, GpuDcdPipelineBarrierEnable)
#undef KREL_DCD_ENCODE

KREL_DESC_RECORD_GET(GpuDcdGetPsoPtr, GpuDcd, DescLayout::Dcd::PsoPtr)
KREL_DESC_RECORD_GET(GpuDcdGetDydPtr, GpuDcd, DescLayout::Dcd::DydPtr)

#endif
