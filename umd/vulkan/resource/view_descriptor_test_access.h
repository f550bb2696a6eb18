// Test hook: stores given records into a view's plane and storage slots and
// into a sampler's descriptor, so that tests of descriptor updates see where
// records land with bytes they chose, whatever the builders would make.
#ifndef UMD_VULKAN_RESOURCE_VIEW_DESCRIPTOR_TEST_ACCESS_H
#define UMD_VULKAN_RESOURCE_VIEW_DESCRIPTOR_TEST_ACCESS_H

#include <cstdint>
#include <cstring>

#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/resource/sampler.h"

namespace Core {

struct ViewDescriptorTestAccess {
    // The view gets its own copy of the extra record, which it frees as it
    // frees the records it builds itself.
    static void SetPlane(ImageView& view, uint32_t plane, const uint8_t (&tsharp)[GPU_TSHARP_BYTES],
                         const TextureExtraInfo* extra)
    {
        std::memcpy(view.m_textureDescs[plane].descriptor, tsharp, sizeof(tsharp));
        DescriptorInfo& slot = view.m_textureDescs[plane];
        if (slot.extra != nullptr) {
            view.m_allocator.Free(slot.extra);
            slot.extra = nullptr;
        }
        if (extra != nullptr) {
            slot.extra = view.m_allocator.NewObject<TextureExtraInfo>(*extra);
        }
    }
    // Names the image the view is of, without building anything from it.
    static void SetImage(ImageView& view, Image* image) { view.m_info.image = image; }
    static void SetStorage(ImageView& view, const GpuUsharp& descriptor, const ExtraSetting& extra)
    {
        view.m_imageDesc = descriptor;
        view.m_imageExtra = extra;
    }
    static void SetSsharp(Sampler& sampler, const uint8_t (&ssharp)[16])
    {
        std::memcpy(sampler.m_ssharp.bytes, ssharp, sizeof(ssharp));
    }
};

}  // namespace Core

#endif
