// Definitions of the placeholder entry points listed in
// placeholder_entries.inc.
#include <atomic>

#include <vulkan/vulkan_core.h>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"

namespace {

// Unused while the list holds no entry point.
[[maybe_unused]] void WarnNotImplemented(std::atomic_flag& warned, const char* name)
{
    if (!warned.test_and_set(std::memory_order_relaxed)) {
        KREL_LOG_WARN(LOG_MODULE_VK, "%s is not implemented yet.", name);
    }
}

// Nothing is recorded, so the recording must not end in success.  Out of
// host memory is a failure vkEndCommandBuffer may report; an earlier
// failure is kept.  Unused while the list holds no recording command.
[[maybe_unused]] void FailRecording(VkCommandBuffer commandBuffer)
{
    Core::CommandBuffer* cb = Core::ApiObjectCast<Core::CommandBuffer*>(commandBuffer);
    if (cb != nullptr && cb->GetErrorState() == EC_SUCCESS) {
        cb->SetErrorState(EC_OUT_OF_HOST_MEMORY);
    }
}

}  // namespace

#define KREL_PLACEHOLDER(ret, name, params, failure)        \
    extern "C" VKAPI_ATTR ret VKAPI_CALL name params        \
    {                                                       \
        static std::atomic_flag warned = ATOMIC_FLAG_INIT;  \
        WarnNotImplemented(warned, #name);                  \
        return failure;                                     \
    }
#define KREL_CMD_PLACEHOLDER(name, params)                                       \
    extern "C" VKAPI_ATTR void VKAPI_CALL name params                            \
    {                                                                            \
        static std::atomic_flag warned = ATOMIC_FLAG_INIT;                       \
        WarnNotImplemented(warned, #name);                                       \
        FailRecording(commandBuffer);                                            \
    }
#include "umd/vulkan/api/placeholder_entries.inc"
#undef KREL_PLACEHOLDER
#undef KREL_CMD_PLACEHOLDER
