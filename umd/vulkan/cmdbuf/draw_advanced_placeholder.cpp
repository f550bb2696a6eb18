// PLACEHOLDER of the advanced draw manager until the tessellation and
// geometry emulation exists: pipelines with those stages are made and
// bound, and their draws fail the command buffer's recording.
#include <atomic>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/draw_services_placeholder.h"

namespace Core::DrawServices {

namespace {

void Refuse(CommandBufferInternal& cb)
{
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Draws with tessellation or geometry stages are not supported yet.");
    }
    cb.SetErrorState(EC_FAILURE);
}

}  // namespace

void DrawAdvancedBindProc(CommandBufferInternal& cb, bool emulated) { cb.SetAdvancedDrawFlag(emulated); }

void DrawAdvanced(CommandBufferInternal& cb, const DrawInfo&) { Refuse(cb); }

void DrawAdvancedIndirect(CommandBufferInternal& cb, const Buffer&, const DrawIndirectInfo&) { Refuse(cb); }

}  // namespace Core::DrawServices
