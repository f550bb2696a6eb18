// The pipeline layouts of the driver's own programs, one maker per binding
// scheme, and the render-target description an internal graphics program
// is built for.  Every layout is made through the allocator given, and the
// pipeline that takes it deletes it with its set layouts.
#ifndef UMD_VULKAN_PIPELINE_INTERNAL_LAYOUTS_H
#define UMD_VULKAN_PIPELINE_INTERNAL_LAYOUTS_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/renderpass/subpass_info.h"
#include "umd/vulkan/resource/format_tables.h"
#include "umd/vulkan/resource/pipeline_layout.h"

namespace Core {

class Sampler;

namespace ShaderGenerator {

// Each returns null, with nothing left behind, when an allocation or an
// Init fails.
// Graphics: set 0 `n` sampled images at bindings 0 to n - 1, set 1 one
// sampler.
PipelineLayout* CreatePipelineLayout(const HostMemAllocator& allocator, uint32_t n);
// The buffer-copy and fill programs: set 0 one uniform texel buffer, set 1
// one sampler, set 2 one storage buffer.
PipelineLayout* CreatePipelineLayout(const HostMemAllocator& allocator);
// One combined image sampler in the fragment stage through the conversion
// sampler; null without a sampler.
PipelineLayout* CreatePipelineLayoutForYuv(const HostMemAllocator& allocator, const Sampler* sampler);
// The binning compute program: one uniform buffer and four storage
// buffers.
PipelineLayout* CreatePipelineLayoutForBuildBinning(const HostMemAllocator& allocator);
// Deletes the layout's set layouts, then the layout; what a pipeline does
// with a layout it owns.
void DestroyPipelineLayout(PipelineLayout* layout, const HostMemAllocator& allocator);

// The targets of an internal draw: colour slots up to the highest one in
// the mask (at most formatCount), each mapped to itself when its bit is
// set; depth and stencil taken from dsFormat.
SubpassInfo GetSubpassInfo(uint32_t activeMask, const Format* colorFormats, uint32_t formatCount, Format dsFormat,
                           uint32_t viewMask);

}  // namespace ShaderGenerator
}  // namespace Core

#endif
