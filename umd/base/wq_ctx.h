// The work-queue half of a hardware queue triple: 552-byte work entries the
// kernel carries out for the queue (just-in-time memory, sparse binding,
// semaphore waits and writes, barriers), taken from the triple's work soft
// queue and published at dispatch.
#ifndef UMD_BASE_WQ_CTX_H
#define UMD_BASE_WQ_CTX_H

#include <cstddef>
#include <cstdint>

#include "platform/uapi/kmd_abi.h"

struct wq_work_entry {
    uint64_t head;
    struct {
        uint32_t op;
        uint32_t zero;
        uint8_t operands[Kmd::WQ_OPERAND_BYTES];
    } slot[Kmd::WQ_SLOT_COUNT];
};
static_assert(sizeof(wq_work_entry) == Kmd::WQ_ENTRY_BYTES);
static_assert(offsetof(wq_work_entry, slot) == Kmd::WQ_SLOT_BASE);
static_assert(offsetof(wq_work_entry, slot[1]) == Kmd::WQ_SLOT_BASE + Kmd::WQ_SLOT_STRIDE);
static_assert(offsetof(wq_work_entry, slot[0].operands) == Kmd::WQ_OPERAND_BASE);

namespace Base {

class Msync;
class SoftQ;

class WqCtx {
public:
    WqCtx() = default;
    virtual ~WqCtx() = default;

    bool Init() { return true; }
    void Destroy() {}
    wq_work_entry* AllocWorkEntry();
    bool Dispatch();
    void RecoverWqError();
    // Gives back the work entries taken since the last dispatch.
    void DropUndispatchedWork();

    static unsigned GetWqOptNums() { return Kmd::WQ_SLOT_COUNT; }
    // n is refused above its maximum (6): the operand area holds no more.
    static bool SetWqAllocJitMemory(wq_work_entry* entry, unsigned slot, const uint64_t* first,
                                    const uint64_t* second, const uint32_t* third, unsigned n);
    // n is refused above its maximum (15).
    static bool SetWqFreeJitMemory(wq_work_entry* entry, unsigned slot, const uint64_t* values, unsigned n);
    static bool SetWqBindSparseMemory(wq_work_entry* entry, unsigned slot, uint64_t sparse, uint64_t backing,
                                      uint64_t pages);
    static bool SetWqUnbindSparseMemory(wq_work_entry* entry, unsigned slot, uint64_t address, uint64_t pages);
    static bool SetWqWaitSemaphore(wq_work_entry* entry, unsigned slot, Msync& msync, uint64_t value);
    static bool SetWqSetSemaphore(wq_work_entry* entry, unsigned slot, Msync& msync, uint64_t value);
    static bool SetWqSetSemaphoreAndNotify(wq_work_entry* entry, unsigned slot, Msync& msync, uint64_t value);
    static bool SetWqResetSemaphore(wq_work_entry* entry, unsigned slot, Msync& msync);
    static bool SetWqBarrier(wq_work_entry* entry, unsigned slot);
    static bool SetWqSetAtomicSemaphore(wq_work_entry* entry, unsigned slot, Msync& msync, uint64_t value);
    static bool SetWqSetASAndNotify(wq_work_entry* entry, unsigned slot, Msync& msync, uint64_t value);
    static bool SetWqWaitAtomicSemaphore(wq_work_entry* entry, unsigned slot, Msync& msync, uint64_t value,
                                         uint64_t second);

    void SetWorkQueue(SoftQ* queue) { m_workQueue = queue; }
    SoftQ* GetWorkQueue() const { return m_workQueue; }

protected:
    SoftQ* m_workQueue = nullptr;
};

}  // namespace Base

#endif
