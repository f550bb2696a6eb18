// Set layouts a stage derives from its symbols where no application
// pipeline layout exists (the GLES flavour and the compute-binary mode):
// one layout per shader kind and descriptor category.
#ifndef UMD_VULKAN_SHADER_STAGE_STAGE_SET_LAYOUTS_H
#define UMD_VULKAN_SHADER_STAGE_STAGE_SET_LAYOUTS_H

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/stage/shader_kind.h"

namespace Core {

class DescriptorSetLayout;
struct PureSamplerInfo;

// One kind's layouts, by descriptor category.
using SetLayoutBlock = DescriptorSetLayout*[DESCRIPTOR_TYPE_COUNT];

// Fills table[kind] with the layouts of the common part's uniforms,
// samplers, storage and textures, unless the kind has its layouts already.
// 2 when host memory runs out; a failure releases the layouts it made and
// leaves table[kind] empty.  Nothing is made in the Vulkan flavour.
ErrorCode GenerateDescriptorSetLayout(const HostMemAllocator& allocator, ShaderKind kind, ApiMode mode,
                                      DescriptorSetLayout** (&table)[SHADER_KIND_COUNT],
                                      const cmpbe_chunk_CMMN& common, const PureSamplerInfo* pure,
                                      bool shortLocations);

// Releases a kind's layout block and every layout in it.
void ReleaseSetLayoutBlock(const HostMemAllocator& allocator, DescriptorSetLayout**& block);

}  // namespace Core

#endif
