/*
 * Rotates a scissor rectangle to suit the render target's state, then passes the result to the
 * dynamic-state scissor setter, which takes the command buffer's main encoder and the caller's
 * dirty bits.
 */
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/dynamic_state.h"
#include "umd/vulkan/pipeline/dynamic_state.h"
#include "umd/vulkan/renderpass/prerotation_manager.h"

namespace Core {

void SetPrerotationScissor(CommandBufferInternal& commandBuffer, const Rect2D& scissor, RenderTargetState& state,
                           uint32_t& dirty)
{
    DynamicState::SetScissor<true>(commandBuffer.GetMainEncoder(), PrerotationManager::RotateScissor(scissor, state),
                                   dirty);
}

}  // namespace Core
