// PLACEHOLDER (draw emulation and image enhancers): the VRLC block
// compression and CRC state of an image.  Until that work builds them, no
// image is compressed or checked: Init and BindMemory succeed without
// allocating anything, and the boolean enhancement flags are one word for
// the whole image that reads false until someone sets a flag.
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
    ErrorCode Init(const ImageCreateInfo&, uint32_t)
    {
        m_flags = 0;
        return EC_SUCCESS;
    }
    ErrorCode BindMemory(const ImageDeviceInfo*, Surface*, uint32_t) { return EC_SUCCESS; }
    // The subresource index is not told apart: a flag is the whole image's.
    template <typename T>
    T GetEnhanceInfo(EnhanceFlag flag, uint32_t) const
    {
        return static_cast<T>(flag < FLAG_BITS && (m_flags & (1u << flag)) != 0);
    }
    template <typename T>
    void SetEnhanceInfo(EnhanceFlag flag, T value)
    {
        if (flag >= FLAG_BITS) {
            return;
        }
        m_flags = value ? (m_flags | (1u << flag)) : (m_flags & ~(1u << flag));
    }
    void Destroy() { m_flags = 0; }

private:
    static constexpr uint32_t FLAG_BITS = 32;
    uint32_t m_flags = 0;
};

}  // namespace Core

#endif
