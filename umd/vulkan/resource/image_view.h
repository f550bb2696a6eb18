// PLACEHOLDER image view.  Views proper (their subresource ranges, surfaces,
// texture descriptors and enhancement flags) are not built yet; until they
// are, a view only carries the format, sample count and size that the
// render-pass queries and render-pass begin read of it.  Nothing creates
// one through the API yet.
#ifndef UMD_VULKAN_RESOURCE_IMAGE_VIEW_H
#define UMD_VULKAN_RESOURCE_IMAGE_VIEW_H

#include <cstdint>

namespace Core {

class ImageView {
public:
    ImageView(uint32_t format, uint32_t samples, uint32_t width = 0, uint32_t height = 0)
        : m_format(format), m_samples(samples), m_width(width), m_height(height)
    {
    }

    uint32_t GetFormat() const { return m_format; }
    uint32_t GetSamples() const { return m_samples; }
    uint32_t GetWidth() const { return m_width; }
    uint32_t GetHeight() const { return m_height; }

private:
    uint32_t m_format;
    uint32_t m_samples;
    uint32_t m_width;
    uint32_t m_height;
};

}  // namespace Core

#endif
