// The driver's descriptor types and the descriptor classes they belong to.
// A class decides a descriptor's size in set memory, its extra record and
// the region of set memory it lives in.
#ifndef UMD_VULKAN_RESOURCE_DESCRIPTOR_TYPES_H
#define UMD_VULKAN_RESOURCE_DESCRIPTOR_TYPES_H

#include <cstdint>

namespace Core {

// Vulkan descriptor types 0-10 keep their numbers; the inline uniform block
// is 11, the acceleration structure 12, anything else 13.
using DescriptorTypeIndex = uint32_t;

constexpr DescriptorTypeIndex DESCRIPTOR_INDEX_SAMPLER = 0;
constexpr DescriptorTypeIndex DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER = 1;
constexpr DescriptorTypeIndex DESCRIPTOR_INDEX_SAMPLED_IMAGE = 2;
constexpr DescriptorTypeIndex DESCRIPTOR_INDEX_STORAGE_IMAGE = 3;
constexpr DescriptorTypeIndex DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER = 4;
constexpr DescriptorTypeIndex DESCRIPTOR_INDEX_STORAGE_TEXEL_BUFFER = 5;
constexpr DescriptorTypeIndex DESCRIPTOR_INDEX_UNIFORM_BUFFER = 6;
constexpr DescriptorTypeIndex DESCRIPTOR_INDEX_STORAGE_BUFFER = 7;
constexpr DescriptorTypeIndex DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC = 8;
constexpr DescriptorTypeIndex DESCRIPTOR_INDEX_STORAGE_BUFFER_DYNAMIC = 9;
constexpr DescriptorTypeIndex DESCRIPTOR_INDEX_INPUT_ATTACHMENT = 10;
constexpr DescriptorTypeIndex DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK = 11;
constexpr DescriptorTypeIndex DESCRIPTOR_INDEX_ACCELERATION_STRUCTURE = 12;
constexpr DescriptorTypeIndex DESCRIPTOR_INDEX_INVALID = 13;
constexpr uint32_t DESCRIPTOR_INDEX_COUNT = 13;

enum DescriptorType : uint32_t {
    DESCRIPTOR_TYPE_SAMPLER = 0,
    DESCRIPTOR_TYPE_TEXTURE = 1,
    DESCRIPTOR_TYPE_IMAGE = 2,         // also called the storage class
    DESCRIPTOR_TYPE_ACCEL_STRUCT = 3,
    DESCRIPTOR_TYPE_UNIFORM = 4,       // also called the constant-buffer class
    DESCRIPTOR_TYPE_NONE = 5,
};
constexpr uint32_t DESCRIPTOR_TYPE_COUNT = 5;

}  // namespace Core

#endif
