// Process-wide objects of the memory manager (host backend, host region
// context, histogram, host pool, thread-slot tables) are created on first
// use and destroyed by the library's static teardown, at unload or at
// process exit.  At exit an application thread may still be inside the
// driver and use them, which it can only do through a live instance of the
// driver's API: the teardown destroys them only when no instance holds a
// claim on them, and otherwise leaves them in place (still reachable from
// their static storage) until the process is gone.  Their memory comes from
// the C heap because the memory manager's own allocators may not exist yet.
#ifndef UMD_MMNGR_MMNGR_SINGLETON_H
#define UMD_MMNGR_MMNGR_SINGLETON_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "umd/utils/core/bits.h"
#include "umd/utils/osup/osup.h"

namespace Mmngr {

// Claims on the process-wide objects, and the one decision of the static
// teardown whether they go.  A claim taken before the decision keeps them
// for good; once they go, no claim is granted any more.
class ProcessObjectClaims {
public:
    constexpr ProcessObjectClaims() = default;

    // False once the objects are going: the caller must not use them.
    bool Hold()
    {
        uint64_t before = m_word.fetch_add(1, std::memory_order_acq_rel);
        if ((before & GOING) != 0) {
            m_word.fetch_sub(1, std::memory_order_acq_rel);
            return false;
        }
        return true;
    }
    void Release() { m_word.fetch_sub(1, std::memory_order_acq_rel); }

    // Asked by each teardown of a process-wide object: true when it may be
    // destroyed.  The first call decides for all later ones.
    bool MayGo()
    {
        uint64_t word = m_word.load(std::memory_order_acquire);
        for (;;) {
            if ((word & KEPT) != 0) {
                return false;
            }
            if ((word & GOING) != 0) {
                return true;
            }
            uint64_t decided = word | ((word & COUNT) != 0 ? KEPT : GOING);
            if (m_word.compare_exchange_weak(word, decided, std::memory_order_acq_rel)) {
                return (decided & GOING) != 0;
            }
        }
    }

private:
    static constexpr uint64_t GOING = 1ULL << 63;
    static constexpr uint64_t KEPT = 1ULL << 62;
    static constexpr uint64_t COUNT = KEPT - 1;
    std::atomic<uint64_t> m_word{0};
};

// The claims of this library's process-wide objects.
ProcessObjectClaims& GetProcessObjectClaims();

// A process-wide object in static storage, built by its static initialiser
// (at compile time where T allows); the static teardown destroys it only
// when the claims let it.
template <typename T>
class ProcessObject {
public:
    template <typename... Args>
    constexpr explicit ProcessObject(Args&&... args) : m_object(std::forward<Args>(args)...)
    {
    }
    ~ProcessObject()
    {
        if (GetProcessObjectClaims().MayGo()) {
            m_object.~T();
        }
    }
    ProcessObject(const ProcessObject&) = delete;
    ProcessObject& operator=(const ProcessObject&) = delete;

    T& Get() { return m_object; }
    T* operator->() { return &m_object; }
    T& operator*() { return m_object; }

private:
    // A union member is destroyed only when the destructor says so.
    union {
        T m_object;
    };
};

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

    // Owning pointer; when the claims let the object go, its destruction
    // destroys the object and makes every later look-up answer null instead
    // of a freed object.  The driver's own threads (completion, purge) use
    // these objects and others that the teardown destroys whatever the
    // claims say: the first singleton to go stops them all, whatever they
    // belong to.
    struct Owner {
        ~Owner()
        {
            OsupStopDriverThreads();
            if (!GetProcessObjectClaims().MayGo()) {
                return;
            }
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
    // A function-local static registers its destruction by the static
    // teardown on the first call.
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
    void* mem = align > alignof(max_align_t) ? aligned_alloc(align, Utils::Pow2U64RoundUp(sizeof(T), align))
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
