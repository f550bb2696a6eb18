// PLACEHOLDER image view.  Views proper (their subresource ranges, surfaces,
// texture descriptors and enhancement flags) are not built yet; until they
// are, a view only carries the format and sample count that the
// render-pass queries read of it.  Nothing creates one through the API yet.
#ifndef UMD_VULKAN_RESOURCE_IMAGE_VIEW_H
#define UMD_VULKAN_RESOURCE_IMAGE_VIEW_H

#include <cstdint>

namespace Core {

class ImageView {
public:
    ImageView(uint32_t format, uint32_t samples) : m_format(format), m_samples(samples) {}

    uint32_t GetFormat() const { return m_format; }
    uint32_t GetSamples() const { return m_samples; }

private:
    uint32_t m_format;
    uint32_t m_samples;
};

}  // namespace Core

#endif
