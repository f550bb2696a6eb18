#ifndef UMD_VULKAN_RENDERPASS_JOBS_FBD_WRITE_SURFACE_H
#define UMD_VULKAN_RENDERPASS_JOBS_FBD_WRITE_SURFACE_H

#include <vulkan/vulkan_core.h>

#include <cstdint>

#include "umd/desc/fbd.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

// Where a frame writes its depth or stencil back: the view's aspect address
// and strides, with that aspect's layout given as both interleave modes,
// since the pair is read back with one layout.
template <typename Encoder>
void EncodeDepthWriteSurface(Encoder& encoder, const ImageView& view, unsigned bit)
{
    constexpr unsigned aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    GpuFbdSetDepthWriteAddressEncode(encoder, view.GetImageAddress(aspect), bit);
    GpuFbdSetDepthWriteRowStrideEncode(encoder, view.GetLineRowStride(aspect), bit);
    GpuFbdSetDepthWriteSurfaceStrideEncode(encoder, view.GetSurfaceStride(aspect), bit);
    const uint32_t layout = view.GetSurfaceLayout(aspect);
    GpuFbdSetDepthWriteInterleaveModeEncode(encoder, static_cast<GpuFbdDepthWriteInterleaveMode>(layout), bit);
    GpuFbdSetStencilWriteInterleaveModeEncode(encoder, static_cast<GpuFbdStencilWriteInterleaveMode>(layout), bit);
}

template <typename Encoder>
void EncodeStencilWriteSurface(Encoder& encoder, const ImageView& view, unsigned bit)
{
    constexpr unsigned aspect = VK_IMAGE_ASPECT_STENCIL_BIT;
    GpuFbdSetStencilWriteAddressEncode(encoder, view.GetImageAddress(aspect), bit);
    GpuFbdSetStencilWriteRowStrideEncode(encoder, view.GetLineRowStride(aspect), bit);
    GpuFbdSetStencilWriteSurfaceStrideEncode(encoder, view.GetSurfaceStride(aspect), bit);
    const uint32_t layout = view.GetSurfaceLayout(aspect);
    GpuFbdSetStencilWriteInterleaveModeEncode(encoder, static_cast<GpuFbdStencilWriteInterleaveMode>(layout), bit);
    GpuFbdSetDepthWriteInterleaveModeEncode(encoder, static_cast<GpuFbdDepthWriteInterleaveMode>(layout), bit);
}

}  // namespace Core

#endif  // UMD_VULKAN_RENDERPASS_JOBS_FBD_WRITE_SURFACE_H
