/*
 * Turns queue operations into the slots of a work entry and passes entries on to the work queue.
 * AllocWorkEntry supplies a zeroed entry, the setters each encode one operation into a slot the
 * caller picks, and Dispatch then flushes the queue. The setters check their arguments before the
 * first write, so a rejected call leaves the entry as it was. Operand bytes an operation does not
 * use are not cleared by its setter, which makes the zeroing at allocation part of the encoding.
 * No lock is taken here.
 */
#include "umd/base/wq_ctx.h"

#include "umd/base/msync.h"
#include "umd/base/soft_queue.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

namespace Base {

namespace {

// Stamps the slot's header and returns its operand area. It checks nothing, so callers must have
// validated entry and slot first.
uint8_t* Operands(wq_work_entry* entry, unsigned slot, uint32_t op)
{
    entry->slot[slot].op = op;
    entry->slot[slot].zero = 0;
    return entry->slot[slot].operands;
}

// Copies the value bytewise, so operands needs no particular alignment. The offset must not exceed
// WQ_OPERAND_BYTES, because the remaining size is an unsigned subtraction. The type argument fixes
// the width written, and callers spell it out for that reason.
template <typename T>
void Put(uint8_t* operands, uint32_t offset, T value)
{
    (void)memcpy_s(operands + offset, Kmd::WQ_OPERAND_BYTES - offset, &value, sizeof(value));
}

// The wait, set and notify forms: word address, value, token at +16.
bool SetSemaphoreOp(wq_work_entry* entry, unsigned slot, uint32_t op, Msync& msync, uint64_t value)
{
    if (entry == nullptr || slot >= Kmd::WQ_SLOT_COUNT) {
        return false;
    }
    uint8_t* operands = Operands(entry, slot, op);
    Put<uint64_t>(operands, 0, msync.GetSemAddress());
    Put<uint64_t>(operands, 8, value);
    Put<uint32_t>(operands, 16, msync.GetToken());
    return true;
}

// The atomic set forms: token at +24.
bool SetAtomicOp(wq_work_entry* entry, unsigned slot, uint32_t op, Msync& msync, uint64_t value)
{
    if (entry == nullptr || slot >= Kmd::WQ_SLOT_COUNT) {
        return false;
    }
    // Bytes 16 to 23 are left untouched here; the atomic wait form keeps its second value there,
    // which is why the token sits at +24 in both.
    uint8_t* operands = Operands(entry, slot, op);
    Put<uint64_t>(operands, 0, msync.GetSemAddress());
    Put<uint64_t>(operands, 8, value);
    Put<uint32_t>(operands, 24, msync.GetToken());
    return true;
}

}  // namespace

// Returns null when there is no work queue or the queue yields no entry.
wq_work_entry* WqCtx::AllocWorkEntry()
{
    if (m_workQueue == nullptr) {
        return nullptr;
    }
    auto* entry = static_cast<wq_work_entry*>(m_workQueue->AllocEntry());
    // Slots the caller never fills, and gaps between operands, must read as zero rather than as
    // earlier content.
    if (entry != nullptr) {
        (void)memset_s(entry, sizeof(*entry), 0, sizeof(*entry));
    }
    return entry;
}

// False also covers a context without a work queue, not just a flush that failed.
bool WqCtx::Dispatch()
{
    return m_workQueue != nullptr && m_workQueue->Flush(true);
}

void WqCtx::RecoverWqError()
{
    if (m_workQueue != nullptr) {
        m_workQueue->RecoverSqError();
    }
}

void WqCtx::DropUndispatchedWork()
{
    if (m_workQueue != nullptr) {
        m_workQueue->DropUnpublished();
    }
}

// Three parallel arrays of n elements are stored one after another behind the count. With n of 0
// the pointers may be null and just the count is written.
bool WqCtx::SetWqAllocJitMemory(wq_work_entry* entry, unsigned slot, const uint64_t* first, const uint64_t* second,
                                const uint32_t* third, unsigned n)
{
    if (entry == nullptr || slot >= Kmd::WQ_SLOT_COUNT || n > Kmd::WQ_JIT_ALLOC_MAX ||
        (n != 0 && (first == nullptr || second == nullptr || third == nullptr))) {
        return false;
    }
    uint8_t* operands = Operands(entry, slot, Kmd::WQ_OP_ALLOC_JIT);
    Put<uint32_t>(operands, 0, n);
    // The array starts are 48 bytes apart, room for six 64-bit values each. Element 2, for
    // example, goes to offsets 24, 72 and 112; a seventh element of first would land on 56, the
    // start of second.
    for (unsigned i = 0; i < n; ++i) {
        Put<uint64_t>(operands, 8 + 8 * i, first[i]);
        Put<uint64_t>(operands, 56 + 8 * i, second[i]);
        Put<uint32_t>(operands, 104 + 4 * i, third[i]);
    }
    return true;
}

// Same count-then-array layout as the allocation form, with a single array from offset 8; null
// values is accepted when n is 0.
bool WqCtx::SetWqFreeJitMemory(wq_work_entry* entry, unsigned slot, const uint64_t* values, unsigned n)
{
    if (entry == nullptr || slot >= Kmd::WQ_SLOT_COUNT || n > Kmd::WQ_JIT_FREE_MAX ||
        (n != 0 && values == nullptr)) {
        return false;
    }
    uint8_t* operands = Operands(entry, slot, Kmd::WQ_OP_FREE_JIT);
    Put<uint32_t>(operands, 0, n);
    for (unsigned i = 0; i < n; ++i) {
        Put<uint64_t>(operands, 8 + 8 * i, values[i]);
    }
    return true;
}

// Zero is rejected for both addresses and for the page count, so an empty range is an error rather
// than a no-op.
bool WqCtx::SetWqBindSparseMemory(wq_work_entry* entry, unsigned slot, uint64_t sparse, uint64_t backing,
                                  uint64_t pages)
{
    if (entry == nullptr || slot >= Kmd::WQ_SLOT_COUNT || sparse == 0 || backing == 0 || pages == 0) {
        return LogFail(false, LOG_LEVEL_ERROR, LOG_MODULE_BASE, "wq bind sparse input error, %llx, %llx, %llx, %llx\n",
                       static_cast<unsigned long long>(slot), static_cast<unsigned long long>(sparse),
                       static_cast<unsigned long long>(backing), static_cast<unsigned long long>(pages));
    }
    uint8_t* operands = Operands(entry, slot, Kmd::WQ_OP_BIND_SPARSE);
    Put<uint64_t>(operands, 0, sparse);
    Put<uint64_t>(operands, 8, backing);
    Put<uint64_t>(operands, 16, pages);
    return true;
}

bool WqCtx::SetWqUnbindSparseMemory(wq_work_entry* entry, unsigned slot, uint64_t address, uint64_t pages)
{
    if (entry == nullptr || slot >= Kmd::WQ_SLOT_COUNT || address == 0 || pages == 0) {
        return LogFail(false, LOG_LEVEL_ERROR, LOG_MODULE_BASE, "wq unbind sparse input error, %llx, %llx, %llx\n",
                       static_cast<unsigned long long>(slot), static_cast<unsigned long long>(address),
                       static_cast<unsigned long long>(pages));
    }
    uint8_t* operands = Operands(entry, slot, Kmd::WQ_OP_UNBIND_SPARSE);
    Put<uint64_t>(operands, 0, address);
    // The page count stays at +16, as in the bind form; +8, where bind puts the backing address,
    // is skipped.
    Put<uint64_t>(operands, 16, pages);
    return true;
}

bool WqCtx::SetWqWaitSemaphore(wq_work_entry* entry, unsigned slot, Msync& msync, uint64_t value)
{
    return SetSemaphoreOp(entry, slot, Kmd::WQ_OP_WAIT_SEM, msync, value);
}

bool WqCtx::SetWqSetSemaphore(wq_work_entry* entry, unsigned slot, Msync& msync, uint64_t value)
{
    return SetSemaphoreOp(entry, slot, Kmd::WQ_OP_SET_SEM, msync, value);
}

bool WqCtx::SetWqSetSemaphoreAndNotify(wq_work_entry* entry, unsigned slot, Msync& msync, uint64_t value)
{
    return SetSemaphoreOp(entry, slot, Kmd::WQ_OP_SET_SEM_NOTIFY, msync, value);
}

// Takes no value from the caller: the msync's target at the time of this call is what gets
// encoded.
bool WqCtx::SetWqResetSemaphore(wq_work_entry* entry, unsigned slot, Msync& msync)
{
    return SetSemaphoreOp(entry, slot, Kmd::WQ_OP_RESET_SEM, msync, msync.GetTarget());
}

// A barrier carries no operands, so the slot header alone describes it.
bool WqCtx::SetWqBarrier(wq_work_entry* entry, unsigned slot)
{
    if (entry == nullptr || slot >= Kmd::WQ_SLOT_COUNT) {
        return false;
    }
    (void)Operands(entry, slot, Kmd::WQ_OP_BARRIER);
    return true;
}

bool WqCtx::SetWqSetAtomicSemaphore(wq_work_entry* entry, unsigned slot, Msync& msync, uint64_t value)
{
    return SetAtomicOp(entry, slot, Kmd::WQ_OP_SET_ATOMIC_SEM, msync, value);
}

bool WqCtx::SetWqSetASAndNotify(wq_work_entry* entry, unsigned slot, Msync& msync, uint64_t value)
{
    return SetAtomicOp(entry, slot, Kmd::WQ_OP_SET_ATOMIC_SEM_NOTIFY, msync, value);
}

bool WqCtx::SetWqWaitAtomicSemaphore(wq_work_entry* entry, unsigned slot, Msync& msync, uint64_t value,
                                     uint64_t second)
{
    if (entry == nullptr || slot >= Kmd::WQ_SLOT_COUNT) {
        return false;
    }
    uint8_t* operands = Operands(entry, slot, Kmd::WQ_OP_WAIT_ATOMIC_SEM);
    Put<uint64_t>(operands, 0, msync.GetSemAddress());
    // The operand order is the reverse of the parameter order: second goes to +8 and value to +16.
    Put<uint64_t>(operands, 8, second);
    Put<uint64_t>(operands, 16, value);
    Put<uint32_t>(operands, 24, msync.GetToken());
    return true;
}

}  // namespace Base
