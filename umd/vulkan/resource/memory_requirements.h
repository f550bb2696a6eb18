// The structures a memory-requirements query of a buffer or an image fills
// beside its answer, collected from the output's chain by the entry point.
#ifndef UMD_VULKAN_RESOURCE_MEMORY_REQUIREMENTS_H
#define UMD_VULKAN_RESOURCE_MEMORY_REQUIREMENTS_H

#include <vulkan/vulkan_core.h>

namespace Core {

struct MemoryRequirementsExtension {
    // The caller's VkMemoryDedicatedRequirements, or null.
    VkMemoryDedicatedRequirements* dedicated;
};

}  // namespace Core

#endif
