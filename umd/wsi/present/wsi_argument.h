// What a WSI command answers: the result of the work the surface,
// swapchain and display classes did, and the answer for an argument valid
// usage forbids (a null pointer or handle, allocation callbacks without
// their functions, a handle of no kind the driver makes).
#ifndef UMD_WSI_PRESENT_WSI_ARGUMENT_H
#define UMD_WSI_PRESENT_WSI_ARGUMENT_H

#include <vulkan/vulkan_core.h>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/error_code.h"

namespace Wsi {

inline VkResult Converted(ErrorCode code)
{
    return Core::ConvertErrorCodeToVkResult(code);
}

// Vulkan gives such a call no code of its own.  VK_ERROR_UNKNOWN is the one
// any command may return for invalid input; out-of-memory would send the
// application freeing memory that was never short.
inline VkResult InvalidArgument(const char* command)
{
    KREL_LOG_ERROR(LOG_MODULE_WSI, "%s: invalid argument (a null pointer or handle)", command);
    return VK_ERROR_UNKNOWN;
}

}  // namespace Wsi

#endif
