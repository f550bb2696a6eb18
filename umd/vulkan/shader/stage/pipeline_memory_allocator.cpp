/*
 * Compiles the allocator's driver instantiation once, which the header's extern template
 * declaration relies on.
 */
#include "umd/vulkan/shader/stage/pipeline_memory_allocator.h"

namespace Core {

template class PipelineMemoryAllocatorBase<DevMemAllocator>;

}  // namespace Core
