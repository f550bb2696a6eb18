#include "umd/mmngr/mmngr_tls.h"

#include <pthread.h>

#include <cstdint>

#include "umd/utils/dbg/dbg_log.h"

namespace Mmngr {

// Built before any other static object of the library, since pools created
// at load time register with them.
__attribute__((init_priority(101))) std::atomic<int32_t> MmngrTls::m_threadId{0};
__attribute__((init_priority(101))) ProcessObject<MmngrIdxedContainer<std::atomic<unsigned char>, 64>>
    MmngrTls::m_threadIdStatus(64U);
__attribute__((init_priority(101))) ProcessObject<MmngrLLContainer<int, 64>> MmngrTls::m_threadIdRecycleBin(64U);
__attribute__((init_priority(101))) std::atomic<uint32_t> MmngrTls::m_poolId{0};
__attribute__((init_priority(101))) ProcessObject<MmngrLLContainer<unsigned int, 64>>
    MmngrTls::m_poolIdRecycleBin(64U);
__attribute__((init_priority(101))) ProcessObject<MmngrIdxedContainer<Notifier, 64>>
    MmngrTls::m_threadStsNotfier(64U);

namespace {
// Never destroyed: every teardown asks it, in whatever order they run.
constinit ProcessObjectClaims g_processObjectClaims;
}  // namespace

ProcessObjectClaims& GetProcessObjectClaims()
{
    return g_processObjectClaims;
}

namespace {
// The key's value is the slot number plus one itself, not a record: nothing
// is allocated, so nothing is left behind by a thread (the one unloading
// the library among them) whose value the key's deletion orphans.
void* SlotValue(int32_t slot)
{
    return reinterpret_cast<void*>(static_cast<intptr_t>(slot) + 1);
}

void DestroyTlsIdx(void* value)
{
    MmngrTls::MmngrTlsIdx record(static_cast<int32_t>(reinterpret_cast<intptr_t>(value) - 1));
}

// The slot record hangs on a pthread key rather than a C++ thread_local with
// a destructor: registering such a destructor takes the dynamic linker's
// lock, and a thread doing that while the library is being unloaded (which
// holds the lock and joins our threads) would never get it.
// Threads that outlive the library must not run its code at their exit:
// destroyed after every later-built object (the memory manager's threads are
// joined by then) and before the slot containers above, which the key's
// destructor uses.
__attribute__((init_priority(101))) ProcessObject<MmngrThreadExitKey> g_tlsKey(DestroyTlsIdx);

// The calling thread's slot, or -1 when it has none yet.
int32_t CurrentSlot()
{
    if (!g_tlsKey->Made()) {
        return -1;
    }
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(g_tlsKey->Get()) - 1);
}
}  // namespace

MmngrTls::MmngrTlsIdx::~MmngrTlsIdx()
{
    NotifyThreadEvt(m_slot, THREAD_STS_EVT_EXIT);
    std::atomic<unsigned char>* status = m_threadIdStatus->At(static_cast<uint32_t>(m_slot));
    if (status != nullptr) {
        status->store(SLOT_EXITED, std::memory_order_release);
    }
    int32_t slot = m_slot;
    ErrorCode ret = m_threadIdRecycleBin->SearchForFreeSlot([slot](uint32_t, int& value) { value = slot; });
    if (ret != EC_SUCCESS) {
        KREL_LOG_WARN(LOG_MODULE_MMNGR, "recycle thread %d failed.", slot);
    }
}

int32_t MmngrTls::GetAllocatorTlsIndex()
{
    int32_t current = CurrentSlot();
    if (current >= 0) {
        return current;
    }
    if (!g_tlsKey->Made()) {
        return -1;
    }
    int32_t slot = -1;
    ErrorCode found = m_threadIdRecycleBin->SearchForValidSlot([&slot](int& value) {
        slot = value;
        return true;
    });
    if (found != EC_SUCCESS) {
        slot = m_threadId.fetch_add(1);
    }
    std::atomic<unsigned char>* status = m_threadIdStatus->At(static_cast<uint32_t>(slot));
    if (status == nullptr) {
        // The slot cannot be tracked; hand the number back for a later try.
        (void)m_threadIdRecycleBin->SearchForFreeSlot([slot](uint32_t, int& value) { value = slot; });
        return -1;
    }
    if (!g_tlsKey->Set(SlotValue(slot))) {
        // As a thread's exit would: the slot goes back to the recycle bin.
        MmngrTlsIdx record(slot);
        return -1;
    }
    status->store(SLOT_ALIVE, std::memory_order_release);
    return slot;
}

bool MmngrTls::IsThreadAlive(int32_t slot)
{
    // Allocators built without an owner carry -1: their owner counts as exited.
    if (slot < 0 || static_cast<uint32_t>(slot) >= m_threadIdStatus->GetCapacity()) {
        return false;
    }
    return (*m_threadIdStatus)[static_cast<uint32_t>(slot)].load(std::memory_order_acquire) == SLOT_ALIVE;
}

uint32_t MmngrTls::GetStatusCapacity()
{
    return m_threadIdStatus->GetCapacity();
}

uint32_t MmngrTls::AcquirePoolId()
{
    uint32_t id = 0;
    ErrorCode found = m_poolIdRecycleBin->SearchForValidSlot([&id](unsigned int& value) {
        id = value;
        return true;
    });
    if (found == EC_SUCCESS) {
        return id;
    }
    return m_poolId.fetch_add(1);
}

void MmngrTls::ReleasePoolId(uint32_t id)
{
    ErrorCode ret = m_poolIdRecycleBin->SearchForFreeSlot([id](uint32_t, unsigned int& value) { value = id; });
    if (ret != EC_SUCCESS) {
        KREL_LOG_WARN(LOG_MODULE_MMNGR, "recycle pool id %u failed", id);
    }
}

void MmngrTls::RegisterThreadStsNotifier(uint32_t id, const std::function<void(int, ThreadStsEvt)>& callback)
{
    Notifier* notifier = m_threadStsNotfier->At(id);
    if (notifier == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(notifier->mutex);
    notifier->callback = callback;
}

void MmngrTls::UnregisterThreadStsNotifier(uint32_t id)
{
    Notifier* notifier = m_threadStsNotfier->At(id);
    if (notifier == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(notifier->mutex);
    notifier->callback = nullptr;
}

void MmngrTls::NotifyThreadEvt(int32_t slot, ThreadStsEvt event)
{
    uint32_t n = m_poolId.load(std::memory_order_acquire);
    for (uint32_t id = 0; id < n; ++id) {
        Notifier* notifier = m_threadStsNotfier->At(id);
        if (notifier == nullptr) {
            continue;
        }
        std::lock_guard<std::mutex> lock(notifier->mutex);
        if (notifier->callback) {
            notifier->callback(slot, event);
        }
    }
}

}  // namespace Mmngr
