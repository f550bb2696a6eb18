/*
 * Gives the process one host region context over the host backend, or null without a backend.
 */
#include "umd/mmngr/memory_region_context.h"

namespace Mmngr {

HostMemRegionContext* GetHostMemRegionCtx()
{
    HostMemBackend* backend = GetHostMemBackend();
    if (backend == nullptr) {
        return nullptr;
    }
    return GetSingletonInstance<HostMemRegionContext>(backend, 0U);
}

}  // namespace Mmngr
