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

#include "umd/vulkan/shader/program_stages_placeholder.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

enum PipelineKind : uint32_t;
class CommandListPool;
class CommandMemAllocator;
class Program;

using SbdEncoder = PayloadEncoder<1, CommandListPool>;

// The shader-binding descriptors of a program bound as pipeline kind K.
template <PipelineKind K>
ErrorCode BuildSbd(const Program& program, SbdEncoder& encoder, CommandMemAllocator& allocator,
                   uint32_t& changeMask, ResourceInfo& info);
// The tessellation stages' own descriptors.
ErrorCode BuildSbd(const TessellationControlShader& stage, SbdEncoder& encoder, CommandMemAllocator& allocator,
                   uint32_t& changeMask, ResourceInfo& info);
ErrorCode BuildSbd(const TessellationEvaluationShader& stage, SbdEncoder& encoder, CommandMemAllocator& allocator,
                   uint32_t& changeMask, ResourceInfo& info);

template <PipelineKind K, typename P>
ErrorCode BuildProgramSbd(const P& program, SbdEncoder& encoder, CommandMemAllocator& allocator,
                          uint32_t& changeMask, ResourceInfo& info);

ErrorCode BuildGraphicsSbd(const GraphicsStages& stages, uint32_t programStageMask, SbdEncoder& encoder,
                           CommandMemAllocator& allocator, uint32_t& changeMask, ResourceInfo& info);

// Writes a stage's constant-buffer update into the descriptor at bit
// position `sbdBit`, marking the binning job, draw-call and shader-binding
// sub-areas changed when anything is written.
void UpdateCsharp(SbdEncoder& encoder, uint32_t& changeMask, const CsharpInfo& csharp, unsigned sbdBit);

// PLACEHOLDER (programs): the internal-uniform constant buffers of a stage
// are built by the program work.  Until then: the count is reported when
// it differs from the count the bound state last saw, and a stage with
// internal uniforms gets a fresh table of its descriptors (copied from the
// stage's descriptor record when it has one) whose address >> 4 is
// reported.  1 when the table cannot be allocated.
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
// descriptors go to the bindless descriptor instead.
template <ShaderKind K, unsigned... P>
void BuildSbdGlesInternal(SbdEncoder& encoder, uint32_t& changeMask, ResourceInfo& info);

// After a successful build: the changes of the sets the program reads
// are consumed.
void ClearBuiltSetChanges(ResourceInfo& info, uint32_t programSets);

}  // namespace Core

#endif
