// Process-wide objects of the memory manager (host backend, host region
// context, histogram, host pool) are created on first use and destroyed at
// process exit.  Their memory comes from the C heap because the memory
// manager's own allocators may not exist yet.
#ifndef UMD_MMNGR_MMNGR_SINGLETON_H
#define UMD_MMNGR_MMNGR_SINGLETON_H

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "umd/utils/osup/osup.h"

namespace Mmngr {

template <typename T>
struct SingletonDeleter {
    void operator()(T* object) const
    {
        object->~T();
        free(object);
    }
};

template <typename T>
struct SingletonStorage {
    static inline std::atomic<T*> instance{nullptr};
    static inline std::atomic<bool> destroyed{false};
    static inline std::mutex mutex;

    // Owning pointer; its destruction at process exit destroys the object
    // and makes every later look-up answer null instead of a freed object.
    // The driver's own threads (completion, purge) use these objects: the
    // first singleton to go stops them all, whatever they belong to.
    struct Owner {
        ~Owner()
        {
            OsupStopDriverThreads();
            destroyed.store(true, std::memory_order_release);
            T* object = instance.exchange(nullptr, std::memory_order_acq_rel);
            if (object != nullptr) {
                SingletonDeleter<T>()(object);
            }
        }
    };
};

template <typename T, typename... Args>
T* GetSingletonInstance(Args&&... args)
{
    // A function-local static registers its destruction at process exit on
    // the first call.
    static typename SingletonStorage<T>::Owner owner;
    (void)owner;
    T* object = SingletonStorage<T>::instance.load(std::memory_order_acquire);
    if (object != nullptr) {
        return object;
    }
    std::lock_guard<std::mutex> lock(SingletonStorage<T>::mutex);
    object = SingletonStorage<T>::instance.load(std::memory_order_acquire);
    if (object != nullptr || SingletonStorage<T>::destroyed.load(std::memory_order_acquire)) {
        return object;
    }
    // Objects that keep some members in cache lines of their own are
    // aligned to a line.
    constexpr size_t align = alignof(T);
    void* mem = align > alignof(max_align_t) ? aligned_alloc(align, (sizeof(T) + align - 1) & ~(align - 1))
                                             : malloc(sizeof(T));
    if (mem == nullptr) {
        return nullptr;
    }
    object = new (mem) T(std::forward<Args>(args)...);
    SingletonStorage<T>::instance.store(object, std::memory_order_release);
    return object;
}

// The instance if it has been created, without creating it.
template <typename T>
T* PeekSingletonInstance()
{
    return SingletonStorage<T>::instance.load(std::memory_order_acquire);
}

}  // namespace Mmngr

#endif
