#include "umd/mmngr/mmngr_tls.h"

#include <cstdlib>
#include <new>

#include "umd/utils/dbg/dbg_log.h"

namespace Mmngr {

// Built before any other static object of the library, since pools created
// at load time register with them.
__attribute__((init_priority(101))) std::atomic<int32_t> MmngrTls::m_threadId{0};
__attribute__((init_priority(101))) MmngrIdxedContainer<std::atomic<unsigned char>, 64>
    MmngrTls::m_threadIdStatus(64);
__attribute__((init_priority(101))) MmngrLLContainer<int, 64> MmngrTls::m_threadIdRecycleBin(64);
__attribute__((init_priority(101))) std::atomic<uint32_t> MmngrTls::m_poolId{0};
__attribute__((init_priority(101))) MmngrLLContainer<unsigned int, 64> MmngrTls::m_poolIdRecycleBin(64);
__attribute__((init_priority(101))) MmngrIdxedContainer<Notifier, 64> MmngrTls::m_threadStsNotfier(64);

namespace {
thread_local std::unique_ptr<MmngrTls::MmngrTlsIdx, MmngrTls::MmngrTlsIdxDeleter> t_tlsIdx;
}

void MmngrTls::MmngrTlsIdxDeleter::operator()(MmngrTlsIdx* idx) const
{
    idx->~MmngrTlsIdx();
    free(idx);
}

MmngrTls::MmngrTlsIdx::~MmngrTlsIdx()
{
    NotifyThreadEvt(m_slot, THREAD_STS_EVT_EXIT);
    std::atomic<unsigned char>* status = m_threadIdStatus.At(static_cast<uint32_t>(m_slot));
    if (status != nullptr) {
        status->store(SLOT_EXITED, std::memory_order_release);
    }
    int32_t slot = m_slot;
    ErrorCode ret = m_threadIdRecycleBin.SearchForFreeSlot([slot](uint32_t, int& value) { value = slot; });
    if (ret != MMNGR_SUCCESS) {
        KREL_LOG_WARN(LOG_MODULE_MMNGR, "recycle thread %d failed.", slot);
    }
}

int32_t MmngrTls::GetAllocatorTlsIndex()
{
    if (t_tlsIdx) {
        return t_tlsIdx->GetTlsIndex();
    }
    void* mem = malloc(sizeof(MmngrTlsIdx));
    if (mem == nullptr) {
        return -1;
    }
    int32_t slot = -1;
    ErrorCode found = m_threadIdRecycleBin.SearchForValidSlot([&slot](int& value) {
        slot = value;
        return true;
    });
    if (found != MMNGR_SUCCESS) {
        slot = m_threadId.fetch_add(1);
    }
    std::atomic<unsigned char>* status = m_threadIdStatus.At(static_cast<uint32_t>(slot));
    if (status == nullptr) {
        // The slot cannot be tracked; hand the number back for a later try.
        (void)m_threadIdRecycleBin.SearchForFreeSlot([slot](uint32_t, int& value) { value = slot; });
        free(mem);
        return -1;
    }
    t_tlsIdx.reset(new (mem) MmngrTlsIdx(slot));
    status->store(SLOT_ALIVE, std::memory_order_release);
    return slot;
}

bool MmngrTls::IsThreadAlive(int32_t slot)
{
    // Allocators built without an owner carry -1: their owner counts as exited.
    if (slot < 0 || static_cast<uint32_t>(slot) >= m_threadIdStatus.GetCapacity()) {
        return false;
    }
    return m_threadIdStatus[static_cast<uint32_t>(slot)].load(std::memory_order_acquire) == SLOT_ALIVE;
}

uint32_t MmngrTls::GetStatusCapacity()
{
    return m_threadIdStatus.GetCapacity();
}

uint32_t MmngrTls::AcquirePoolId()
{
    uint32_t id = 0;
    ErrorCode found = m_poolIdRecycleBin.SearchForValidSlot([&id](unsigned int& value) {
        id = value;
        return true;
    });
    if (found == MMNGR_SUCCESS) {
        return id;
    }
    return m_poolId.fetch_add(1);
}

void MmngrTls::ReleasePoolId(uint32_t id)
{
    ErrorCode ret = m_poolIdRecycleBin.SearchForFreeSlot([id](uint32_t, unsigned int& value) { value = id; });
    if (ret != MMNGR_SUCCESS) {
        KREL_LOG_WARN(LOG_MODULE_MMNGR, "recycle pool id %u failed", id);
    }
}

void MmngrTls::RegisterThreadStsNotifier(uint32_t id, const std::function<void(int, ThreadStsEvt)>& callback)
{
    Notifier* notifier = m_threadStsNotfier.At(id);
    if (notifier == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(notifier->mutex);
    notifier->callback = callback;
}

void MmngrTls::UnregisterThreadStsNotifier(uint32_t id)
{
    Notifier* notifier = m_threadStsNotfier.At(id);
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
        Notifier* notifier = m_threadStsNotfier.At(id);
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
