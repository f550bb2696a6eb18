// The render-pass model built from an application's description, in
// either create-info version: what render-pass creation makes and what any
// caller below the entry points (the recording tests among them) makes a
// render pass of any shape with.
#ifndef UMD_VULKAN_RENDERPASS_RENDER_PASS_BUILD_H
#define UMD_VULKAN_RENDERPASS_RENDER_PASS_BUILD_H

#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/renderpass/render_pass.h"

namespace Core {

// A new render pass of the allocator, initialised, in out; on a failure
// (an allocation, a subpass or a dependency the model refuses) its code,
// with nothing left allocated and out untouched.  A version-1 description
// takes its views from a chained VkRenderPassMultiviewCreateInfo.
ErrorCode BuildRenderPass(const HostMemAllocator& allocator, const VkRenderPassCreateInfo& info,
                          bool allowWritableDepthStencil, RenderPass*& out);
ErrorCode BuildRenderPass(const HostMemAllocator& allocator, const VkRenderPassCreateInfo2& info,
                          bool allowWritableDepthStencil, RenderPass*& out);

}  // namespace Core

#endif
