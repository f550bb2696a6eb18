// PLACEHOLDER (draw emulation and image enhancers): the VRLC block
// compression and CRC state of an image.  Until that work builds them, no
// image the driver lays out is compressed or checked: Init and BindMemory
// succeed without allocating anything, and the boolean enhancement flags
// are one word for the whole image that reads false until someone sets a
// flag.  An image over a compressed window-system buffer is marked
// compressed and keeps the one header address it was bound to.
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
    // The mip level's tile-CRC buffer: none before the enhancers exist.
    ENHANCE_FLAG_CRC = 6,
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
    void Destroy()
    {
        m_flags = 0;
        m_headerAddress = 0;
    }
    // An image over a window-system buffer whose VRLC header exists: the
    // compression flag follows the buffer, and binding records the header.
    ErrorCode InitExternal(const ImageCreateInfo&, uint32_t, bool vrlc)
    {
        m_flags = vrlc ? (1u << ENHANCE_FLAG_VRLC_COMPRESS) : 0;
        return EC_SUCCESS;
    }
    // Texture descriptors keep header address bits 8-47: a header off a
    // 256-byte boundary or past 48 bits cannot be named, and is refused (3).
    ErrorCode BindExternalMemory(const ImageDeviceInfo*, uint64_t headerAddress, uint32_t)
    {
        if ((headerAddress >> HEADER_ADDRESS_BITS) != 0 || (headerAddress & (HEADER_ALIGNMENT - 1)) != 0) {
            return EC_FAILURE;
        }
        m_headerAddress = headerAddress;
        return EC_SUCCESS;
    }
    // The VRLC header address of a plane; 0 when none is bound.
    uint64_t GetHeaderAddress(uint32_t) const { return m_headerAddress; }

private:
    static constexpr uint32_t FLAG_BITS = 32;
    static constexpr uint32_t HEADER_ADDRESS_BITS = 48;
    static constexpr uint64_t HEADER_ALIGNMENT = 256;
    uint32_t m_flags = 0;
    uint64_t m_headerAddress = 0;
};

}  // namespace Core

#endif
