#include "umd/vulkan/cmdbuf/transfer_hooks.h"

#include <atomic>

namespace Core {

namespace {
// Keeps one shared hooks pointer, null until registration; the release store and acquire load
// publish the pointed-to contents with it.
std::atomic<const TransferHooks*> g_hooks{nullptr};
}  // namespace

void RegisterTransferHooks(const TransferHooks* hooks)
{
    g_hooks.store(hooks, std::memory_order_release);
}

const TransferHooks* GetTransferHooks()
{
    return g_hooks.load(std::memory_order_acquire);
}

}  // namespace Core
