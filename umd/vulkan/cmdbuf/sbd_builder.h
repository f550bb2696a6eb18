// The per-draw part of a graphics draw's shader-binding descriptors: the
// internal-uniform constant buffers of the vertex and fragment stages (and
// of the tessellation stages, through their own builders), the fragment
// stage's texture prefetch and the change bits of the advanced filter.  The
// writes join the draw's open SetDesc group.
//
// Like the resource-mapping tables, the descriptors of a program and of its
// tessellation stages are the recording layer's work: BuildSbd takes the
// program (or the stage) first.
#ifndef UMD_VULKAN_CMDBUF_SBD_BUILDER_H
#define UMD_VULKAN_CMDBUF_SBD_BUILDER_H

#include <cstdint>

#include "umd/desc/command_area_dirty.h"
#include "umd/vulkan/shader/program_stages.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

enum PipelineKind : uint32_t;
class CommandListPool;
class CommandMemAllocator;
class Program;
class ComputeShader;
class SubpassShadingShader;
struct BoundPipelineInfo;

using SbdEncoder = PayloadEncoder<1, CommandListPool>;

// The program's and the stages' BuildSbd members (table_builders.h) are
// defined here for SbdEncoder; the functions below do their work.  A
// successful program build consumes the bound state's resource changes.
// The tessellation stages' own descriptors.
ErrorCode BuildSbd(const TessellationControlShader& stage, SbdEncoder& encoder, CommandMemAllocator& allocator,
                   uint32_t& changeMask, ResourceInfo& info);
ErrorCode BuildSbd(const TessellationEvaluationShader& stage, SbdEncoder& encoder, CommandMemAllocator& allocator,
                   uint32_t& changeMask, ResourceInfo& info);
// The compute stage's descriptor inside its compute shader descriptor, and
// the subpass-shading stage's inside its stage block.
ErrorCode BuildSbd(const ComputeShader& stage, SbdEncoder& encoder, CommandMemAllocator& allocator,
                   uint32_t& changeMask, ResourceInfo& info);
ErrorCode BuildSbd(const SubpassShadingShader& stage, SbdEncoder& encoder, CommandMemAllocator& allocator,
                   uint32_t& changeMask, ResourceInfo& info);

template <PipelineKind K, typename P>
ErrorCode BuildProgramSbd(const P& program, SbdEncoder& encoder, CommandMemAllocator& allocator,
                          uint32_t& changeMask, ResourceInfo& info);

ErrorCode BuildGraphicsSbd(const GraphicsStages& stages, uint32_t programStageMask, SbdEncoder& encoder,
                           CommandMemAllocator& allocator, uint32_t& changeMask, ResourceInfo& info);

// Writes a stage's constant-buffer update into the descriptor at bit
// position `sbdBit`, marking `dirtyBits` (by default the binning job,
// draw-call and shader-binding sub-areas) changed when anything is written.
void UpdateCsharp(SbdEncoder& encoder, uint32_t& changeMask, const CsharpInfo& csharp, unsigned sbdBit,
                  uint32_t dirtyBits = CommandAreaDirty::DRAW_SBD);

// A stage's internal-uniform constant buffers for this draw: the count is
// reported when it differs from the count the bound state last saw, and a
// stage with internal uniforms reports its table's address >> 4: its own
// descriptor when it has one buffer, a fresh table (its descriptor first,
// the bound table's after it) when it supplies buffer 0 beside others,
// else the bound table.  1 when the fresh table cannot be allocated.
ErrorCode CommonBuildInternalUniforms(ResourceInfo& info, CommandMemAllocator& allocator, ShaderKind kind,
                                      const InternalUniformInfo& uniforms, CsharpInfo& csharp);

// The fragment stage's prefetched texture and sampler tables: rewritten
// when the bound state asks for it (a pipeline bind) or when one of their
// sets was rebound, each as one merged address/count word.
void SetupPrefetchTexture(SbdEncoder& encoder, uint32_t& changeMask, const PrefetchTextureInfo& prefetch,
                          ResourceInfo& info, unsigned sbdBit);

// A GLES-mode stage's four tables, straight from the sets bound for stage
// kind K, into the descriptors at bit positions P (the same values at
// each).  Writes only what was rebound, or what the program stopped
// declaring; the fragment stage's sampler and texture sets beyond 16
// descriptors go to the bindless descriptor instead.  Any other table of
// more than 16 descriptors, or of none, is bound as the null table.
template <ShaderKind K, unsigned... P>
void BuildSbdGlesInternal(SbdEncoder& encoder, uint32_t& changeMask, ResourceInfo& info);

// True when BuildGraphicsSbd would write nothing the command area does not
// already hold from the last build for the bound program: both stages are
// Vulkan stages whose internal-uniform counts are those last written, and
// the fragment stage has no prefetched table to refresh and no filter
// fields to write.  The caller checks the program's own set changes.
bool GraphicsSbdIsCurrent(const GraphicsStages& stages, const BoundPipelineInfo& state);

// GraphicsSbdIsCurrent for the program's stages, with the sets whose
// rebinding would make the build write again (the fragment stage's
// prefetched ones) in `setMask`.  A program with tessellation stages is
// never current: their builders are not looked at.
bool GraphicsSbdHolds(const Program& program, const BoundPipelineInfo& state, uint32_t& setMask);

// After a successful build: the changes of the sets the program reads
// are consumed.
void ClearBuiltSetChanges(ResourceInfo& info, uint32_t programSets);

}  // namespace Core

#endif
