#include "umd/vulkan/cmdbuf/sync_placeholder.h"

#include "umd/base/base_context.h"
#include "umd/base/tri_queue.h"

namespace Core::SyncPlaceholder {

Base::Msync* GetMsync(Base::BaseContext& context, Base::TriQueue* queue, uint32_t kind)
{
    (void)queue;
    return context.AllocMsync(kind, 0);
}

namespace {

bool Contains(uint32_t mask, uint32_t other)
{
    return (mask & other) == other;
}

}  // namespace

bool TryMergePipelineStageSync(SyncParam& open, const SyncParam& next)
{
    if (open.msync != next.msync || open.callback != next.callback || open.userData != next.userData ||
        static_cast<uint32_t>(open.option) != static_cast<uint32_t>(next.option)) {
        return false;
    }
    if (open.dstMask == next.dstMask) {
        open.srcMask |= next.srcMask;
        return true;
    }
    if (Contains(open.dstMask, next.dstMask) && Contains(open.srcMask, next.srcMask)) {
        return true;
    }
    if (Contains(next.dstMask, open.dstMask) && Contains(next.srcMask, open.srcMask)) {
        open.srcMask = next.srcMask;
        open.dstMask = next.dstMask;
        return true;
    }
    return false;
}

}  // namespace Core::SyncPlaceholder
