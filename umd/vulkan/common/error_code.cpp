/*
 * Translates driver result codes to VkResult through a constant table indexed by the code.
 */
#include "umd/vulkan/common/error_code.h"

namespace Core {

namespace {

// A row's position is the ErrorCode value: indices 2 to 7 all give VK_ERROR_OUT_OF_HOST_MEMORY. A
// row missing at the end would read as zero, VK_SUCCESS.
constexpr int32_t kErrorCodeToVkResult[ERROR_CODE_COUNT] = {
    VK_SUCCESS,
    VK_ERROR_OUT_OF_DEVICE_MEMORY,
    VK_ERROR_OUT_OF_HOST_MEMORY,
    VK_ERROR_OUT_OF_HOST_MEMORY,
    VK_ERROR_OUT_OF_HOST_MEMORY,
    VK_ERROR_OUT_OF_HOST_MEMORY,
    VK_ERROR_OUT_OF_HOST_MEMORY,
    VK_ERROR_OUT_OF_HOST_MEMORY,
    VK_ERROR_MEMORY_MAP_FAILED,
    VK_ERROR_LAYER_NOT_PRESENT,
    VK_ERROR_EXTENSION_NOT_PRESENT,
    VK_ERROR_FEATURE_NOT_PRESENT,
    VK_ERROR_INVALID_EXTERNAL_HANDLE,
    VK_ERROR_DEVICE_LOST,
    VK_TIMEOUT,
    VK_NOT_READY,
    VK_INCOMPLETE,
    VK_ERROR_SURFACE_LOST_KHR,
    VK_ERROR_INITIALIZATION_FAILED,
    VK_PIPELINE_COMPILE_REQUIRED,
    VK_ERROR_DEVICE_LOST,
    VK_ERROR_OUT_OF_DATE_KHR,
    VK_ERROR_UNKNOWN,
};

}  // namespace

VkResult ConvertErrorCodeToVkResult(ErrorCode code)
{
    // The unsigned cast makes a negative value huge, so one comparison guards both ends of the
    // table.
    if (static_cast<uint32_t>(code) >= ERROR_CODE_COUNT) {
        return VK_ERROR_UNKNOWN;
    }
    return static_cast<VkResult>(kErrorCodeToVkResult[code]);
}

}  // namespace Core
