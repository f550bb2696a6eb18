// Definitions of the placeholder entry points listed in
// placeholder_entries.inc.
#include <atomic>

#include <vulkan/vulkan_core.h>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/vulkan_qorvix.h"

namespace {

void WarnNotImplemented(std::atomic_flag& warned, const char* name)
{
    if (!warned.test_and_set(std::memory_order_relaxed)) {
        KREL_LOG_WARN(LOG_MODULE_VK, "%s is not implemented yet.", name);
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
#include "umd/vulkan/api/placeholder_entries.inc"
#undef KREL_PLACEHOLDER
