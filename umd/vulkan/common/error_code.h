// The driver's result code (umd/mmngr/error_code.h) and its translation to
// VkResult: the entry points translate at the API boundary with
// ConvertErrorCodeToVkResult.
#ifndef UMD_VULKAN_COMMON_ERROR_CODE_H
#define UMD_VULKAN_COMMON_ERROR_CODE_H

#include <vulkan/vulkan_core.h>

#include "umd/mmngr/error_code.h"

namespace Core {

// Direct table lookup; values outside the table (which no operation
// produces) report VK_ERROR_UNKNOWN.
VkResult ConvertErrorCodeToVkResult(ErrorCode code);

}  // namespace Core

#endif
