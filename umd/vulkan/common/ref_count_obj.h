// Objects that several owners keep alive: the application's handle holds one
// reference and every user that must outlive the handle takes another.  The
// owner that gives back the last reference deletes the object through the
// host allocator that created it.
#ifndef UMD_VULKAN_COMMON_REF_COUNT_OBJ_H
#define UMD_VULKAN_COMMON_REF_COUNT_OBJ_H

#include <atomic>
#include <cstdint>
#include <utility>

#include "umd/utils/containers/host_mem_allocator.h"

namespace Core {

struct UtilsRefCount {
    void (*destroy)(void* object);
    std::atomic<uint32_t> count;
};

// T derives from RefCountObj<T>. Retain and release are const so that users
// holding a read-only view of the object (programs hold their layout so)
// still keep it alive; the count is the only state they change.
template <typename T>
class RefCountObj {
public:
    RefCountObj() : m_refCount{nullptr, {0}} {}
    RefCountObj(const RefCountObj&) = delete;
    RefCountObj& operator=(const RefCountObj&) = delete;

    // A new object holding one reference, or null when host memory ran out.
    template <typename... Args>
    static T* New(const HostMemAllocator& allocator, Args&&... args)
    {
        T* object = allocator.NewObject<T>(std::forward<Args>(args)...);
        if (object != nullptr) {
            object->InitRefCount(allocator);
        }
        return object;
    }

    void InitRefCount(const HostMemAllocator& allocator)
    {
        m_initialised = 1;
        m_allocator = allocator;
        m_refCount.destroy = &DestroyObject;
        m_refCount.count.store(1, std::memory_order_relaxed);
    }

    void RetainRefCount() const { m_refCount.count.fetch_add(1, std::memory_order_relaxed); }

    // The object is gone when this returns after the last reference.
    void ReleaseRefCount() const
    {
        // A sequentially consistent decrement is the full barrier the last
        // owner needs: every other owner's writes are seen before the
        // object goes. An object never given to InitRefCount (one on the
        // stack, say) is not the count's to delete.
        if (m_refCount.count.fetch_sub(1, std::memory_order_seq_cst) == 1 && m_refCount.destroy != nullptr) {
            m_refCount.destroy(const_cast<RefCountObj*>(this));
        }
    }

    uint32_t GetRefCount() const { return m_refCount.count.load(std::memory_order_acquire); }
    // False for an object never given to InitRefCount, whose owner deletes it.
    bool IsRefCounted() const { return m_initialised != 0; }

    static void DestroyObject(void* object)
    {
        T* self = static_cast<T*>(static_cast<RefCountObj*>(object));
        // The allocator lives inside the object being deleted.
        const HostMemAllocator allocator = self->RefCountObj::m_allocator;
        allocator.DeleteObject(self);
    }

private:
    uint8_t m_initialised = 0;
    mutable UtilsRefCount m_refCount;
    HostMemAllocator m_allocator;
};

}  // namespace Core

#endif
