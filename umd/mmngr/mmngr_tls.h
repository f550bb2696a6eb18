// Thread slots: the small integer by which the memory manager knows a
// thread.  Allocators belong to slots, not threads; a slot whose thread has
// ended is recycled and its allocators pass to the next new thread.
#ifndef UMD_MMNGR_MMNGR_TLS_H
#define UMD_MMNGR_MMNGR_TLS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "umd/mmngr/mmngr_container.h"

namespace Mmngr {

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
    static MmngrIdxedContainer<std::atomic<unsigned char>, 64> m_threadIdStatus;
    static MmngrLLContainer<int, 64> m_threadIdRecycleBin;
    static std::atomic<uint32_t> m_poolId;
    static MmngrLLContainer<unsigned int, 64> m_poolIdRecycleBin;
    static MmngrIdxedContainer<Notifier, 64> m_threadStsNotfier;
};

}  // namespace Mmngr

#endif
