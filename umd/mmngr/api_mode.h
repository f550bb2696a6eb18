// The API flavour a Core object serves.  The Vulkan entry points make only
// VULKAN objects; the GLES and compute flavours are paths of the same
// classes, chosen by the mode every object is made with.  The memory
// manager is the lowest layer told the mode (it counts each mode's memory
// on a histogram channel of its own), so the type lives here;
// umd/vulkan/common/api_mode.h adds the conversions the upper layers need.
#ifndef UMD_MMNGR_API_MODE_H
#define UMD_MMNGR_API_MODE_H

#include <cstdint>

namespace Core {

enum class ApiMode : uint32_t {
    VULKAN = 0,
    GLES = 1,
    COMPUTE = 2,
};

// The memory histogram's channel of a mode's memory.
constexpr uint32_t HistogramChannel(ApiMode mode)
{
    return static_cast<uint32_t>(mode);
}

}  // namespace Core

#endif
