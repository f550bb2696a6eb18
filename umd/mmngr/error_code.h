// The driver's internal result code.  Every Core operation, the memory
// manager's and the kernel contexts' included, reports one of these 23
// values, so a result passes unchanged from the lowest layer that makes it
// to the API boundary.  The memory manager is the lowest layer that reports
// one, so the type lives here; umd/vulkan/common/error_code.h adds the
// translation to VkResult.
#ifndef UMD_MMNGR_ERROR_CODE_H
#define UMD_MMNGR_ERROR_CODE_H

#include <cstdint>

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

#endif
