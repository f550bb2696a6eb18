// Host memory of the kernel interface's own objects.
//
// PLACEHOLDER: the driver's default host callbacks (the memory manager's
// per-thread slab and heap allocators behind Core::HostMemAllocator) do not
// link yet; until they do, these two functions are the one place where the
// kernel interface takes host memory, from the C library.
#ifndef UMD_BASE_BASE_HOST_ALLOC_H
#define UMD_BASE_BASE_HOST_ALLOC_H

#include <cstddef>
#include <new>
#include <utility>

namespace Base {

void* BaseHostAlloc(size_t size);
void BaseHostFree(void* memory);

template <typename T, typename... Args>
T* BaseNew(Args&&... args)
{
    void* memory = BaseHostAlloc(sizeof(T));
    return memory == nullptr ? nullptr : ::new (memory) T(std::forward<Args>(args)...);
}

template <typename T>
void BaseDelete(T* object)
{
    if (object != nullptr) {
        object->~T();
        BaseHostFree(object);
    }
}

}  // namespace Base

#endif
