/*
 * Instantiates PipelineMemoryAllocatorBase for DevMemAllocator in this translation unit.
 */
#include "umd/vulkan/shader/pipeline_memory_allocator.h"

namespace Core {

template class PipelineMemoryAllocatorBase<DevMemAllocator>;

}  // namespace Core
