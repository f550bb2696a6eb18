// PLACEHOLDER (image views, samplers): views and samplers do not build
// their texture, storage and sampler descriptors yet.  Until they do, this
// stores given records into a view's plane slots and storage slots and
// into a sampler's Ssharp, so that where descriptor updates place records
// can be checked before the real bytes exist.  It goes with the builders.
#ifndef UMD_VULKAN_RESOURCE_VIEW_DESCRIPTOR_PLACEHOLDER_H
#define UMD_VULKAN_RESOURCE_VIEW_DESCRIPTOR_PLACEHOLDER_H

#include <cstdint>
#include <cstring>

#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/resource/sampler.h"

namespace Core {

struct ViewDescriptorPlaceholder {
    // The extra record stays the caller's and must outlive the view.
    static void SetPlane(ImageView& view, uint32_t plane, const uint8_t (&tsharp)[GPU_TSHARP_BYTES],
                         TextureExtraInfo* extra)
    {
        std::memcpy(view.m_textureDescs[plane].descriptor, tsharp, sizeof(tsharp));
        view.m_textureDescs[plane].extra = extra;
    }
    static void SetStorage(ImageView& view, const GpuUsharp& descriptor, const ExtraSetting& extra)
    {
        view.m_imageDesc = descriptor;
        view.m_imageExtra = extra;
    }
    static void SetSsharp(Sampler& sampler, const uint8_t (&ssharp)[16])
    {
        std::memcpy(sampler.m_ssharp, ssharp, sizeof(ssharp));
    }
};

}  // namespace Core

#endif
