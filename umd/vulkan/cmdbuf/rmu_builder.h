// The resource-mapping tables of a graphics draw: per stage a fresh table
// in command memory when the stage's resources changed, filled by the
// command processor's memory-to-memory copies, the stage's slots of the
// draw's resource-mapping block, and the constant-folding jobs that
// pre-compute values from the vertex and fragment tables.
//
// The tables of a program and of its tessellation stages are the recording
// layer's work: BuildRmu takes the program (or the stage) first.  The
// program walk needs of the program type only GetGraphicShader<Stage>()
// and GetInfo().stageMask.
#ifndef UMD_VULKAN_CMDBUF_RMU_BUILDER_H
#define UMD_VULKAN_CMDBUF_RMU_BUILDER_H

#include <cstdint>

#include "umd/vulkan/shader/program_stages.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

enum PipelineKind : uint32_t;
class CommandListPool;
class CommandMemAllocator;
class ComputeShader;
class Program;
class SubpassShadingShader;
struct BoundPipelineInfo;
class UnboundState;
struct ConstFoldingMergeInfo;
struct GpuRmu;

using RmuEncoder = PayloadEncoder<1, CommandListPool>;

// The program's and the stages' BuildRmu members (table_builders.h) are
// defined here for RmuEncoder; the functions below do their work.

// The compute stage's table: its copies, the indirect group counts copied
// into it, its folding jobs chained ahead of the compute job, its slots and
// its filter table.  The table's address and size are left in the resource
// info for the jobs a split dispatch adds.
ErrorCode BuildRmu(const ComputeShader& stage, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                   CommandMemAllocator& allocator, ConstFoldingMergeInfo& merge);
// The group counts of an indirect dispatch, copied by an FCP DMA job from
// the argument buffer into the table where the shader reads them; the
// compute job waits for that job.  `emitted` tells whether one was emitted.
ErrorCode BuildDispatchIndirectUniform(const ComputeShader& stage, RmuEncoder& encoder, uint64_t table,
                                       ResourceInfo& info, CommandMemAllocator& allocator, bool& emitted);
ErrorCode BuildRmu(const SubpassShadingShader& stage, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                   CommandMemAllocator& allocator, ConstFoldingMergeInfo& merge);

// The passes of an emulated geometry stage.  Each returns 1 when its table
// cannot be allocated and 3 when the table cannot be described; a pass
// without registers writes nothing.
ErrorCode BuildCs2Rmu(const GeometryShader& stage, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                      CommandMemAllocator& allocator);
ErrorCode BuildCs3Rmu(const GeometryShader& stage, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                      CommandMemAllocator& allocator);
ErrorCode BuildCbvsRmu(const GeometryShader& stage, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                       CommandMemAllocator& allocator);
ErrorCode BuildCrvsRmu(const GeometryShader& stage, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                       CommandMemAllocator& allocator);
ErrorCode BuildCs4Rmu(const GeometryShader& stage, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                      CommandMemAllocator& allocator);

// The slices of one geometry pass and its table's size in bytes.
struct RmuSliceInfo {
    const RmuSlice* slices = nullptr;
    uint32_t count = 0;
    uint32_t size = 0;
};
// The copies of one geometry pass into `table`: one per slice, or several
// of at most 65,535 bytes for a longer one, each slice's source resolved
// anew (from the one-shot override table when the bound state has one,
// which is then cleared); a queue barrier follows.
ErrorCode BuildGeometryRmuInternal(RmuEncoder& encoder, ResourceInfo& info, uint64_t table,
                                   const RmuSliceInfo& slices, uint64_t interfaceData);

// The tables of a program built by the CPU at once, for work recorded
// outside a draw (transfers): every stage with resource-mapping words gets
// its table, each slice copied now from the memory its key resolves to
// (which must hold its final contents); nothing is recorded and no
// constant folding runs.  1 when no command memory is left.
ErrorCode BuildRmuNow(const Program& program, GpuRmu& rmu, ResourceInfo& info, CommandMemAllocator& allocator);

// The program walk of pipeline kind K: the compute or subpass-shading
// stage's table followed by a barrier, or the graphics walk; kind 5 takes
// the program's own kind.
template <PipelineKind K, typename P>
ErrorCode BuildProgramRmu(const P& program, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                          CommandMemAllocator& allocator, ConstFoldingMergeInfo& merge);

// The fragment stage's part of a graphics draw: its table, its folding
// jobs, its slots of the draw's resource-mapping block and its filter
// table.
ErrorCode BuildFragmentRmu(const FragmentShader& fragment, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                           CommandMemAllocator& allocator, ConstFoldingMergeInfo& merge);

// The graphics walk over a program's stages; programStageMask has bit i
// for each linked stage of shader kind i.
ErrorCode BuildGraphicsRmu(const GraphicsStages& stages, uint32_t programStageMask, GpuRmu& rmu,
                           RmuEncoder& encoder, ResourceInfo& info, CommandMemAllocator& allocator,
                           ConstFoldingMergeInfo& merge);

// True when BuildGraphicsRmu would build no table and write nothing: a
// program of a vertex and a fragment stage whose tables the resource
// changes since the last build (`changedResources`) do not reach, with no
// folding step to switch off and no filter fields to write.
bool GraphicsRmuIsCurrent(const GraphicsStages& stages, uint32_t programStageMask, const BoundPipelineInfo& state,
                          uint32_t changedResources, const ConstFoldingMergeInfo& merge);

// True when the program's shader-binding and resource-mapping builds for
// the bound state would change nothing the last build for it left: no set
// it reads was rebound and both builds above hold.  A draw for which this
// holds may point at the last draw's tables.
bool GraphicsTablesAreCurrent(const Program& program, const BoundPipelineInfo& state, uint32_t changedResources,
                              const ConstFoldingMergeInfo& merge);

// What, between two binds, can make the program's tables stale: the
// resource changes that reach a stage with a table, and the sets it reads
// (its own and the fragment stage's prefetched ones).  Everything else
// GraphicsTablesAreCurrent looks at changes only with a bind or a build.
void GraphicsTableInputs(const Program& program, const BoundPipelineInfo& state, uint32_t& resourceMask,
                         uint32_t& setMask);

// The bound-pipeline state a table build reads and updates: the draw's, or
// for a build given none a fresh unbound record made in `room` (what the
// build writes there is lost with it).
BoundPipelineInfo& BuildStateOf(ResourceInfo& info, UnboundState& room);

// The advanced texture filter of a fragment stage for the bound state.
bool AfIsEnabled(const AdvancedTextureFilterInfo* filter, const BoundPipelineInfo& state);
bool AfsharpIsDirty(const AdvancedTextureFilterInfo* filter, const BoundPipelineInfo& state);
// Points the shader-binding descriptor at sbdBit at the filter table inside
// `table`, or, once the filter is off, at none; each in one SetDesc
// instruction of its own.
void UpdateAfsharp(RmuEncoder& encoder, uint64_t table, const AdvancedTextureFilterInfo* filter,
                   BoundPipelineInfo& state, unsigned sbdBit);

// Places one folding job's FCP command, output commands and constant-buffer
// descriptors in one same-address block for the binding state of this
// moment: 0; 1 when command memory runs out (nothing written); 3 when a
// source names binding state the description does not carry.
ErrorCode ConfigConstFoldingFcpInternal(CommandMemAllocator& allocator, const ConstFoldingNode& node,
                                        const ConstFoldingDesc& description, ConstFoldingJobInfo& job);

}  // namespace Core

#endif
