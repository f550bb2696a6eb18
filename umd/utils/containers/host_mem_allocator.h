// The one channel through which the Vulkan driver obtains and returns host
// memory: a small value type over the application's allocation callbacks
// (or the driver's own default callbacks), with typed helpers that build
// and destroy objects and arrays in place.
#ifndef UMD_UTILS_CONTAINERS_HOST_MEM_ALLOCATOR_H
#define UMD_UTILS_CONTAINERS_HOST_MEM_ALLOCATOR_H

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace Core {

// The driver's default host allocation callbacks.  They are the memory
// manager's (per-thread slabs and heaps of its host pool, with histogram
// accounting), which lies above this folder: it registers them here when it
// creates its host pool, before any other static object of the driver is
// built.  Until then, and in a program without the memory manager, every
// request is refused with a null block.
struct HostDefaultCallbacks {
    PFN_vkAllocationFunction allocate;
    PFN_vkFreeFunction free;
};

class HostMemAllocatorCommon {
public:
    // Built from the registered default callbacks themselves, so that each
    // request costs one indirect call as with application callbacks, with a
    // null user data and the "no particular scope" value.
    HostMemAllocatorCommon() noexcept : m_userData(nullptr), m_scope(VK_SYSTEM_ALLOCATION_SCOPE_MAX_ENUM)
    {
        const HostDefaultCallbacks* defaults = DefaultCallbacks();
        m_allocFunc = defaults->allocate;
        m_freeFunc = defaults->free;
    }

    HostMemAllocatorCommon(void* userData, PFN_vkAllocationFunction allocFunc, PFN_vkFreeFunction freeFunc,
                           VkSystemAllocationScope scope) noexcept
        : m_userData(userData), m_allocFunc(allocFunc), m_freeFunc(freeFunc), m_scope(scope)
    {
    }

    HostMemAllocatorCommon(const HostMemAllocatorCommon& other) noexcept = default;

    HostMemAllocatorCommon& operator=(const HostMemAllocatorCommon& other) noexcept
    {
        if (this != &other) {
            m_userData = other.m_userData;
            m_allocFunc = other.m_allocFunc;
            m_freeFunc = other.m_freeFunc;
            m_scope = other.m_scope;
        }
        return *this;
    }

    void* Allocate(uint64_t size, uint64_t alignment) const
    {
        return m_allocFunc(m_userData, size, alignment, m_scope);
    }

    // No null test of its own: the callback sees a null pointer as well.
    void Free(void* memory) const { m_freeFunc(m_userData, memory); }

    PFN_vkAllocationFunction GetAllocationFunction() const { return m_allocFunc; }
    PFN_vkFreeFunction GetFreeFunction() const { return m_freeFunc; }
    void* GetUserData() const { return m_userData; }

    template <typename T, typename... Args>
    T* NewObject(Args&&... args) const
    {
        void* memory = Allocate(sizeof(T), alignof(T));
        if (memory == nullptr) {
            return nullptr;
        }
        // With no arguments this value-initialises: plain types are zeroed.
        return ::new (memory) T(std::forward<Args>(args)...);
    }

    template <typename T>
    void DeleteObject(T* object) const
    {
        if (object == nullptr) {
            return;
        }
        object->~T();
        Free(object);
    }

    template <typename T, typename... Args>
    T* NewArray(uint64_t count, Args&&... args) const
    {
        if (!ArrayFits<T>(count)) {
            return nullptr;
        }
        void* memory = Allocate(count * sizeof(T), alignof(T));
        if (memory == nullptr) {
            return nullptr;
        }
        return ConstructArray<T>(memory, count, args...);
    }

    // Elements are destroyed in ascending order; a null array still reaches
    // the free callback.
    template <typename T>
    void DeleteArray(T* array, uint64_t count) const
    {
        DestroyArray(array, count);
        Free(array);
    }

    // Arrays that must live in the driver's own host memory whatever
    // callbacks the application gave; they never touch any callbacks.
    template <typename T>
    static T* NewArrayMemory(uint64_t count)
    {
        if (!ArrayFits<T>(count)) {
            return nullptr;
        }
        void* memory = DefaultAllocFunc(nullptr, count * sizeof(T), alignof(T), VK_SYSTEM_ALLOCATION_SCOPE_MAX_ENUM);
        if (memory == nullptr) {
            return nullptr;
        }
        return ConstructArray<T>(memory, count);
    }

    template <typename T>
    static void DeleteArrayMemory(T* array, uint64_t count)
    {
        DestroyArray(array, count);
        if (array != nullptr) {
            DefaultFreeFunc(nullptr, array);
        }
    }

    // Registration is meant for start-up (and for tests that stand in for
    // the memory manager): blocks must go back through the callbacks that
    // handed them out.  Null restores the refusing pair.  The callbacks
    // must outlive every allocator built from them.
    static void RegisterDefaultCallbacks(const HostDefaultCallbacks* callbacks);
    static const HostDefaultCallbacks* DefaultCallbacks()
    {
        return s_defaultCallbacks.load(std::memory_order_acquire);
    }

    // The registered default callbacks, called directly.
    static void* VKAPI_PTR DefaultAllocFunc(void* userData, size_t size, size_t alignment,
                                            VkSystemAllocationScope scope)
    {
        return DefaultCallbacks()->allocate(userData, size, alignment, scope);
    }
    static void VKAPI_PTR DefaultFreeFunc(void* userData, void* memory)
    {
        DefaultCallbacks()->free(userData, memory);
    }

private:
    // count * sizeof(T) must not wrap; one-byte elements can never wrap.
    template <typename T>
    static constexpr bool ArrayFits(uint64_t count)
    {
        if constexpr (sizeof(T) == 1) {
            (void)count;
            return true;
        } else {
            return count <= UINT64_MAX / sizeof(T);
        }
    }

    // Every element gets the same argument values, so they are passed on as
    // lvalues: moving them into the first element would starve the rest.
    template <typename T, typename... Args>
    static T* ConstructArray(void* memory, uint64_t count, Args&... args)
    {
        T* array = static_cast<T*>(memory);
        for (uint64_t i = 0; i < count; ++i) {
            ::new (static_cast<void*>(array + i)) T(args...);
        }
        return array;
    }

    template <typename T>
    static void DestroyArray(T* array, uint64_t count)
    {
        if constexpr (!std::is_trivially_destructible_v<T>) {
            for (uint64_t i = 0; i < count; ++i) {
                array[i].~T();
            }
        } else {
            (void)array;
            (void)count;
        }
    }

    static std::atomic<const HostDefaultCallbacks*> s_defaultCallbacks;

    void* m_userData;
    PFN_vkAllocationFunction m_allocFunc;
    PFN_vkFreeFunction m_freeFunc;
    VkSystemAllocationScope m_scope;
};

// The type the driver passes around: a thin front over one
// HostMemAllocatorCommon that forwards every operation unchanged.
class HostMemAllocator {
public:
    HostMemAllocator() noexcept = default;

    HostMemAllocator(void* userData, PFN_vkAllocationFunction allocFunc, PFN_vkFreeFunction freeFunc,
                     VkSystemAllocationScope scope) noexcept
        : m_common(userData, allocFunc, freeFunc, scope)
    {
    }

    HostMemAllocator(const HostMemAllocator& other) noexcept = default;

    HostMemAllocator& operator=(const HostMemAllocator& other) noexcept
    {
        if (this != &other) {
            m_common = other.m_common;
        }
        return *this;
    }

    void* Allocate(uint64_t size, uint64_t alignment) const { return m_common.Allocate(size, alignment); }
    void Free(void* memory) const { m_common.Free(memory); }

    PFN_vkAllocationFunction GetAllocationFunction() const { return m_common.GetAllocationFunction(); }
    PFN_vkFreeFunction GetFreeFunction() const { return m_common.GetFreeFunction(); }
    void* GetUserData() const { return m_common.GetUserData(); }

    template <typename T, typename... Args>
    T* NewObject(Args&&... args) const
    {
        return m_common.NewObject<T>(std::forward<Args>(args)...);
    }

    template <typename T>
    void DeleteObject(T* object) const
    {
        m_common.DeleteObject<T>(object);
    }

    template <typename T, typename... Args>
    T* NewArray(uint64_t count, Args&&... args) const
    {
        return m_common.NewArray<T>(count, std::forward<Args>(args)...);
    }

    template <typename T>
    void DeleteArray(T* array, uint64_t count) const
    {
        m_common.DeleteArray<T>(array, count);
    }

    template <typename T>
    static T* NewArrayMemory(uint64_t count)
    {
        return HostMemAllocatorCommon::NewArrayMemory<T>(count);
    }

    template <typename T>
    static void DeleteArrayMemory(T* array, uint64_t count)
    {
        HostMemAllocatorCommon::DeleteArrayMemory<T>(array, count);
    }

private:
    HostMemAllocatorCommon m_common;
};

}  // namespace Core

#endif
