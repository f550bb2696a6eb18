// Colour attachments for the render-pass model tests, made in-process as
// the driver makes them: the entry points make no image views yet.  Kept
// apart from the tests that read command buffers, whose recording headers
// name an image subresource range of their own.
#ifndef UMD_VULKAN_API_TESTS_RENDER_PASS_MODEL_VIEWS_H
#define UMD_VULKAN_API_TESTS_RENDER_PASS_MODEL_VIEWS_H

#include <cstdint>
#include <memory>

#include <vulkan/vulkan_core.h>

// A 256 x 256 RGBA8 image of `layers` layers at a fixed GPU address and a
// view of all its layers; the owner keeps both alive, handle names the
// view.
std::shared_ptr<void> MakeColorAttachmentView(uint32_t layers, VkImageView& handle);

#endif
