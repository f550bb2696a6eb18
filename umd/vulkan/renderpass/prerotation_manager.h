// Surface prerotation: a render target whose contents are stored rotated
// against the application's view (the render-target state's transform, in
// the numbering of VkSurfaceTransformFlagBitsKHR).  Only the scissor is
// rotated; the other hooks sit where their callers would adapt viewports,
// attachments and render areas, and change nothing.
#ifndef UMD_VULKAN_RENDERPASS_PREROTATION_MANAGER_H
#define UMD_VULKAN_RENDERPASS_PREROTATION_MANAGER_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/utils/core/clear_rect.h"
#include "umd/vulkan/renderpass/render_target_state.h"

namespace Core {

class CommandBufferInternal;
class Framebuffer;
struct ResourceState;
struct Viewport;

constexpr uint32_t PREROTATION_IDENTITY = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
constexpr uint32_t PREROTATION_90 = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR;
constexpr uint32_t PREROTATION_180 = VK_SURFACE_TRANSFORM_ROTATE_180_BIT_KHR;
constexpr uint32_t PREROTATION_270 = VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR;

// The viewport and scissor setters take the prerotation path only for
// these three.
inline bool IsPrerotated(const RenderTargetState& state)
{
    return state.prerotationMode == PREROTATION_90 || state.prerotationMode == PREROTATION_180 ||
           state.prerotationMode == PREROTATION_270;
}

class PrerotationManager {
public:
    // The scissor in the stored orientation, in unsigned arithmetic: a
    // rectangle reaching past the render target wraps, and the scissor
    // writer then stores it as empty.
    static Rect2D RotateScissor(const Rect2D& scissor, const RenderTargetState& state)
    {
        const uint32_t w = state.prerotationWidth;
        const uint32_t h = state.prerotationHeight;
        const uint32_t x = static_cast<uint32_t>(scissor.offset.x);
        const uint32_t y = static_cast<uint32_t>(scissor.offset.y);
        const uint32_t sw = scissor.extent.width;
        const uint32_t sh = scissor.extent.height;
        auto rect = [](uint32_t rx, uint32_t ry, uint32_t rw, uint32_t rh) {
            return Rect2D{{static_cast<int32_t>(rx), static_cast<int32_t>(ry)}, {rw, rh}};
        };
        switch (state.prerotationMode) {
        case PREROTATION_90:
            return rect(w - y - sh, x, sh, sw);
        case PREROTATION_180:
            return rect(w - x - sw, h - y - sh, sw, sh);
        case PREROTATION_270:
            return rect(y, h - x - sw, sh, sw);
        default:
            return scissor;
        }
    }

    // Writing the rotated scissor is the recording layer's
    // (SetPrerotationScissor, cmdbuf/prerotation_manager.cpp).

    // The viewport of a rotated target is not written at all: the
    // descriptor keeps what it held, and the depth range never counts as
    // collapsed.
    static void RebuildPrerotationTransforms(CommandBufferInternal&, const Viewport&, RenderTargetState&, uint32_t&,
                                             bool& flat)
    {
        flat = false;
    }
    static void RebuildRenderPassAttachments(CommandBufferInternal&, ResourceState&, const Framebuffer*) {}
    // The render-target state keeps its transform.
    static void SetRenderTargetPrerotationMask(const Framebuffer*, RenderTargetState&) {}
    // The render area stays as the application gave it.
    static void SetPrerotationRenderArea(VkRect2D&, const Framebuffer*) {}
    static uint32_t GetFramebufferPrerotationMask(const Framebuffer*) { return PREROTATION_IDENTITY; }
};

}  // namespace Core

#endif
