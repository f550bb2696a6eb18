/*
 * Publishes one process-wide table pointer, with release and acquire ordering so that a reader
 * also sees the table's contents, and turns half-open areas into inclusive ones.
 */
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"

#include <atomic>

namespace Core {

namespace {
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

bool InclusiveArea(const Range2D& area, Range2D& out)
{
    // An empty area leaves out untouched; 0 to 64 becomes 0 to 63.
    if (area.x1 <= area.x0 || area.y1 <= area.y0) {
        return false;
    }
    out = {area.x0, area.y0, area.x1 - 1, area.y1 - 1};
    return true;
}

}  // namespace Core
