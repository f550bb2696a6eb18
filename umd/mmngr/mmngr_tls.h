// Thread slots: the small integer by which the memory manager knows a
// thread.  Allocators belong to slots, not threads; a slot whose thread has
// ended is recycled and its allocators pass to the next new thread.
#ifndef UMD_MMNGR_MMNGR_TLS_H
#define UMD_MMNGR_MMNGR_TLS_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "umd/mmngr/mmngr_container.h"
#include "umd/mmngr/mmngr_singleton.h"

namespace Mmngr {

// A thread-specific key whose destructor runs a hook of this library when a
// thread that set it exits.  The hook lives in this library: a thread that
// exits after the library was unloaded must not find it registered, so the
// key is deleted with the library (what such a thread held is then simply
// not given back).  Instances are process-wide objects marked
// init_priority(101), so that they go after every object built later.
class MmngrThreadExitKey {
public:
    explicit constexpr MmngrThreadExitKey(void (*onExit)(void*)) : m_onExit(onExit) {}
    ~MmngrThreadExitKey()
    {
        if (m_made.exchange(false, std::memory_order_acq_rel)) {
            pthread_key_delete(m_key);
        }
    }
    MmngrThreadExitKey(const MmngrThreadExitKey&) = delete;
    MmngrThreadExitKey& operator=(const MmngrThreadExitKey&) = delete;

    // Makes the key on first use; whether there is one.
    bool Made()
    {
        if (m_made.load(std::memory_order_acquire)) {
            return true;
        }
        std::call_once(m_once, [this] {
            m_made.store(pthread_key_create(&m_key, m_onExit) == 0, std::memory_order_release);
        });
        return m_made.load(std::memory_order_acquire);
    }
    // Has the hook run with `value` (not null) at the calling thread's exit.
    bool Set(void* value) { return Made() && pthread_setspecific(m_key, value) == 0; }
    // The calling thread's value; null when it set none.
    void* Get() { return Made() ? pthread_getspecific(m_key) : nullptr; }

private:
    void (*m_onExit)(void*);
    std::once_flag m_once;
    pthread_key_t m_key{};
    std::atomic<bool> m_made{false};
};

class MmngrTls {
public:
    enum : unsigned char { SLOT_UNUSED = 0, SLOT_ALIVE = 1, SLOT_EXITED = 2 };

    // A thread's exit for its slot: destroying one tells the pools and
    // hands the slot to the recycle bin.
    class MmngrTlsIdx {
    public:
        explicit MmngrTlsIdx(int32_t slot) : m_slot(slot) {}
        ~MmngrTlsIdx();
        int32_t GetTlsIndex() const { return m_slot; }

    private:
        int32_t m_slot;
    };

    static int32_t GetAllocatorTlsIndex();
    static bool IsThreadAlive(int32_t slot);
    static uint32_t AcquirePoolId();
    static void ReleasePoolId(uint32_t id);
    static void RegisterThreadStsNotifier(uint32_t id, const std::function<void(int, ThreadStsEvt)>& callback);
    static void UnregisterThreadStsNotifier(uint32_t id);
    static void NotifyThreadEvt(int32_t slot, ThreadStsEvt event);

    // Number of slot-status entries the container covers (grows in 64s).
    static uint32_t GetStatusCapacity();

    static std::atomic<int32_t> m_threadId;
    static ProcessObject<MmngrIdxedContainer<std::atomic<unsigned char>, 64>> m_threadIdStatus;
    static ProcessObject<MmngrLLContainer<int, 64>> m_threadIdRecycleBin;
    static std::atomic<uint32_t> m_poolId;
    static ProcessObject<MmngrLLContainer<unsigned int, 64>> m_poolIdRecycleBin;
    static ProcessObject<MmngrIdxedContainer<Notifier, 64>> m_threadStsNotfier;
};

}  // namespace Mmngr

#endif
