// Core::ApiMode (defined with the memory manager, the lowest layer that is
// told the mode) and its conversions to the hardware's own encodings.
#ifndef UMD_VULKAN_COMMON_API_MODE_H
#define UMD_VULKAN_COMMON_API_MODE_H

#include "umd/desc/fbd.h"
#include "umd/mmngr/api_mode.h"

namespace Core {

// The frame descriptor's own encoding of the mode (GLES 0, Vulkan 2).  It
// has none for the compute flavour.
constexpr GpuFbdApiMode FbdApiModeOf(ApiMode mode)
{
    return mode == ApiMode::GLES ? GPU_FBD_API_MODE_GLES : GPU_FBD_API_MODE_VULKAN;
}

}  // namespace Core

#endif
