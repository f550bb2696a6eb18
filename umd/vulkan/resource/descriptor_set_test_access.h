// Test hook: places a descriptor set over memory a test owns (no device
// memory, so nothing is flushed), for tests of the code that reads sets.
#ifndef UMD_VULKAN_RESOURCE_DESCRIPTOR_SET_TEST_ACCESS_H
#define UMD_VULKAN_RESOURCE_DESCRIPTOR_SET_TEST_ACCESS_H

#include <cstdint>

#include "umd/vulkan/resource/descriptor_set.h"

namespace Core {

struct DescriptorSetTestAccess {
    static void Place(DescriptorSetCommon& set, const DescriptorSetLayout* layout, uint64_t address,
                      uint64_t size = 0, uint32_t variableCount = 0)
    {
        set.m_layout = layout;
        set.m_address = reinterpret_cast<uint8_t*>(address);
        set.m_memSize = size;
        set.m_variableCount = variableCount;
    }
};

}  // namespace Core

#endif
