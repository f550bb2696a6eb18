/*
 * Forwards to malloc and free, so failed allocations return null.
 */
#include "umd/base/base_host_alloc.h"

#include <cstdlib>

namespace Base {

void* BaseHostAlloc(size_t size)
{
    return std::malloc(size);
}

void BaseHostFree(void* memory)
{
    std::free(memory);
}

}  // namespace Base
