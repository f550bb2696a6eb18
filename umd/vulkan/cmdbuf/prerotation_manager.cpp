#include "umd/vulkan/renderpass/prerotation_manager.h"

#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/pipeline/dynamic_state.h"

namespace Core {

void PrerotationManager::SetPrerotationScissor(CommandBufferInternal& commandBuffer, const Rect2D& scissor,
                                               RenderTargetState& state, uint32_t& dirty)
{
    DynamicState::SetScissor<true>(commandBuffer.GetMainEncoder(), RotateScissor(scissor, state), dirty);
}

}  // namespace Core
