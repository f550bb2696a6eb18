// Local groups: runs of consecutive subpasses the GPU renders together,
// tile by tile, keeping attachments in the tile between them.  The groups
// are formed once, when the render pass is initialised; these queries read
// the marks that left in the model.
#ifndef UMD_VULKAN_RENDERPASS_PIXEL_LOCAL_OPERATION_H
#define UMD_VULKAN_RENDERPASS_PIXEL_LOCAL_OPERATION_H

#include <cstdint>

#include "umd/vulkan/renderpass/render_pass.h"

namespace Core {

// Dependency bits between positions of a group (0 is the head).
enum LocalGroupDependencyBit : uint32_t {
    LOCAL_DEPENDENCY_0_TO_1 = 0x1,
    LOCAL_DEPENDENCY_1_TO_2 = 0x2,
    LOCAL_DEPENDENCY_0_TO_2 = 0x4,
    LOCAL_DEPENDENCY_2_TO_3 = 0x8,
    LOCAL_DEPENDENCY_1_TO_3 = 0x10,
    LOCAL_DEPENDENCY_0_TO_3 = 0x20,
};

class PixelLocalOperation {
public:
    static bool IsInsideLocalGroup(const Subpass& subpass) { return subpass.localOperationOrder != LOCAL_ORDER_NONE; }
    static bool IsHeadSubpassInLocalGroup(const Subpass& subpass)
    {
        return subpass.localOperationOrder == LOCAL_ORDER_HEAD;
    }
    static bool IsTailSubpassInLocalGroup(const Subpass& subpass)
    {
        return subpass.localOperationOrder == LOCAL_ORDER_TAIL;
    }

    // Whether an earlier member of subpass's group writes the attachment
    // (as a colour reference or its depth-stencil attachment).
    static bool IsAttachmentWrittenPreviouslyInLocalGroup(const SubpassVector& subpasses, uint32_t subpass,
                                                          uint32_t attachment);
    // Whether a later member writes it.
    static bool IsAttachmentWrittenSubsequentlyInLocalGroup(const SubpassVector& subpasses, uint32_t subpass,
                                                            uint32_t attachment);
    // Whether lastUseSubpass is subpass itself or a later member of its
    // group.
    static bool IsAttachmentLastUsedInThisLocalGroup(const SubpassVector& subpasses, uint32_t subpass,
                                                     uint32_t lastUseSubpass);
    // The dependency bits between the members of the group of groupSize
    // subpasses that ends at tailSubpass.
    static uint32_t GetSubpassDenendencyInLocalGroup(const SubpassVector& subpasses, uint32_t tailSubpass,
                                                     uint32_t groupSize);

    static ErrorCode OrchestrateOrder(AttachmentVector& attachments, SubpassVector& subpasses,
                                      LocalGroupSizeDict& localGroupSizeDict, const HostMemAllocator& allocator,
                                      bool allowWritableDepthStencil);
};

}  // namespace Core

#endif
