// PLACEHOLDER (draw emulation and image enhancers): the VRLC block
// compression and CRC state of an image.  Until that work builds them, no
// image is compressed or checked: Init and BindMemory succeed without
// allocating anything and every enhancement flag reads false.
#ifndef UMD_VULKAN_RESOURCE_IMAGE_ENHANCE_H
#define UMD_VULKAN_RESOURCE_IMAGE_ENHANCE_H

#include <cstdint>

#include "umd/vulkan/common/error_code.h"

namespace Core {

struct ImageCreateInfo;
struct ImageDeviceInfo;
class Surface;

enum EnhanceFlag : uint32_t {
    ENHANCE_FLAG_VRLC_COMPRESS = 0,
};

class ImageEnhance {
public:
    ErrorCode Init(const ImageCreateInfo&, uint32_t) { return EC_SUCCESS; }
    ErrorCode BindMemory(const ImageDeviceInfo*, Surface*, uint32_t) { return EC_SUCCESS; }
    template <typename T>
    T GetEnhanceInfo(EnhanceFlag, uint32_t) const
    {
        return T{};
    }
    void Destroy() {}
};

}  // namespace Core

#endif
