// The VkFramebuffer object: the size it was created with and its image
// views (none for an imageless framebuffer).  It has no initialisation step
// and never changes after creation.
#ifndef UMD_VULKAN_RESOURCE_FRAMEBUFFER_H
#define UMD_VULKAN_RESOURCE_FRAMEBUFFER_H

#include <cstdint>
#include <utility>

#include "umd/utils/containers/vector.h"

namespace Core {

class Device;
class ImageView;

class Framebuffer {
public:
    using ImageViewVector = Utils::Vector<ImageView*>;

    Framebuffer(const Device& device, uint32_t width, uint32_t height, uint32_t layers, ImageViewVector&& views)
        : m_device(device), m_width(width), m_height(height), m_layers(layers), m_attachments(std::move(views))
    {
    }
    Framebuffer(const Framebuffer&) = delete;
    Framebuffer& operator=(const Framebuffer&) = delete;

    const Device& GetDevice() const { return m_device; }
    uint32_t GetWidth() const { return m_width; }
    uint32_t GetHeight() const { return m_height; }
    uint32_t GetNumLayers() const { return m_layers; }
    const ImageViewVector& GetAttachments() const { return m_attachments; }

private:
    const Device& m_device;
    uint32_t m_width;
    uint32_t m_height;
    uint32_t m_layers;
    ImageViewVector m_attachments;
};

}  // namespace Core

#endif
