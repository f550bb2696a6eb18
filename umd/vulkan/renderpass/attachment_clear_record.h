// One attachment of an attachment clear inside a render pass: what the
// clear command takes from the application and what a pass's own clears
// ask of the same transfer.
#ifndef UMD_VULKAN_RENDERPASS_ATTACHMENT_CLEAR_RECORD_H
#define UMD_VULKAN_RENDERPASS_ATTACHMENT_CLEAR_RECORD_H

#include <cstdint>

#include "umd/vulkan/resource/format_query.h"

namespace Core {

// The entry points fill the first three members from a VkClearAttachment
// and leave the rest 0; the render pass's own clears set write masks and
// the flag, whose meaning its producers give.
struct AttachmentClear {
    uint32_t aspectMask;
    uint32_t colorAttachment;
    ClearValue clearValue;      // colour, or depth (float) then stencil
    uint32_t colorWriteMask;    // 0 stands for all four components
    uint32_t stencilWriteMask;  // 0 stands for 0xFF
    uint8_t flag;
};

}  // namespace Core

#endif
