// The driver's internal result code and its translation to VkResult.
// Every Core operation reports one of these 23 values; the entry points
// translate them at the API boundary with ConvertErrorCodeToVkResult.
#ifndef UMD_VULKAN_COMMON_ERROR_CODE_H
#define UMD_VULKAN_COMMON_ERROR_CODE_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

enum ErrorCode : uint32_t {
    EC_SUCCESS = 0,
    EC_OUT_OF_DEVICE_MEMORY = 1,   // GPU memory exhausted
    EC_OUT_OF_HOST_MEMORY = 2,     // a host allocation failed
    EC_FAILURE = 3,                // bad argument or failed operation
    EC_RESERVED_4 = 4,
    EC_RESERVED_5 = 5,
    EC_RESERVED_6 = 6,
    EC_RESERVED_7 = 7,
    EC_MEMORY_MAP_FAILED = 8,
    EC_LAYER_NOT_PRESENT = 9,
    EC_EXTENSION_NOT_PRESENT = 10,
    EC_FEATURE_NOT_PRESENT = 11,
    EC_INVALID_EXTERNAL_HANDLE = 12,
    EC_DEVICE_LOST = 13,
    EC_TIMEOUT = 14,
    EC_NOT_READY = 15,
    EC_INCOMPLETE = 16,
    EC_SURFACE_LOST = 17,
    EC_INITIALIZATION_FAILED = 18,
    EC_COMPILE_REQUIRED = 19,      // a compile the caller forbade
    EC_GPU_FAULT_DEVICE_LOST = 20,
    EC_OUT_OF_DATE = 21,
    EC_UNKNOWN = 22,
};

constexpr uint32_t ERROR_CODE_COUNT = 23;

namespace Core {

// Direct table lookup; values outside the table (which no operation
// produces) report VK_ERROR_UNKNOWN.
VkResult ConvertErrorCodeToVkResult(ErrorCode code);

}  // namespace Core

#endif
