// PLACEHOLDER for the superbin orchestration, which decides the local
// groups of a render pass.  Until superbins are built it forms no groups:
// every subpass stays outside any group, the model keeps the marks its
// subpass initialisation gave it and the local-group dictionary stays empty.
#ifndef UMD_VULKAN_RENDERPASS_SUPERBIN_PLACEHOLDER_H
#define UMD_VULKAN_RENDERPASS_SUPERBIN_PLACEHOLDER_H

#include "umd/vulkan/renderpass/render_pass.h"

namespace Core {

class Superbin {
public:
    static ErrorCode Orchestrate(AttachmentVector& attachments, SubpassVector& subpasses,
                                 LocalGroupSizeDict& localGroupSizeDict, const HostMemAllocator& allocator,
                                 bool allowWritableDepthStencil);
};

}  // namespace Core

#endif
