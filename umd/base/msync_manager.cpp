#include "umd/base/msync_manager.h"

#include <sys/mman.h>

#include <new>

#include "umd/base/base_accounting.h"
#include "umd/basedev/base_device.h"
#include "umd/basedev/base_memory.h"
#include "umd/base/dev_mem_allocator.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

namespace Base {

namespace {
constexpr uint64_t kSemAreaPages = Kmd::SEM_AREA_SIZE / Utils::PAGE_SIZE;
constexpr uint64_t kSemAreaMapFlags = 0x3B;
constexpr uint64_t kLastGrowingValue = 0xFFFFFFFFFFFFFFFEULL;
constexpr uint32_t kMaxPoolToken = MSYNC_POOL_TOKENS - 1;
}  // namespace

// ---- semaphore area -------------------------------------------------------------

MsyncSemaphore::MsyncSemaphore(BaseDevice*& device, BaseMemory*& memory)
    : m_semDevice(device), m_semMemory(memory)
{
}

bool MsyncSemaphore::Init()
{
    if (!m_lockReady) {
        if (pthread_spin_init(&m_stackLock, PTHREAD_PROCESS_SHARED) != 0) {
            return false;
        }
        m_lockReady = true;
    }
    if (m_semDevice == nullptr || m_semMemory == nullptr) {
        return false;
    }
    Kmd::SemAreaCreate record;
    (void)memset_s(&record, sizeof(record), 0, sizeof(record));
    record.in.size = Kmd::SEM_AREA_SIZE;
    if (m_semDevice->BaseIoctlDevice(Kmd::CMD_SEM_AREA_CREATE, &record) != 0) {
        return false;
    }
    KernelMemAdd(Kmd::SEM_AREA_SIZE);
    void* area = m_semMemory->MapMemory(record.mmapOffset, kSemAreaPages, kSemAreaMapFlags);
    if (area == nullptr) {
        KREL_LOG_WARN(LOG_MODULE_BASE, "Alloc memory mmap FAIL. err = %d", 0);
        // The area is of no use unmapped: give it back now.
        KernelMemSub(Kmd::SEM_AREA_SIZE);
        Kmd::SemAreaDestroy destroy = {Kmd::SEM_AREA_SIZE};
        (void)m_semDevice->BaseIoctlDevice(Kmd::CMD_SEM_AREA_DESTROY, &destroy);
        return false;
    }
    m_areaCreated = true;
    // The area is new and comes zero-filled from the kernel: no word needs
    // clearing, and writing them would fault in all 32 pages at once.
    m_area = static_cast<uint64_t*>(area);
    // The stack holds every slot, slot 0 at the bottom.
    pthread_spin_lock(&m_stackLock);
    m_stack.Fill(MSYNC_POOL_TOKENS, reinterpret_cast<uint64_t>(m_area), MSYNC_SEM_SLOT_BYTES);
    pthread_spin_unlock(&m_stackLock);
    return true;
}

void MsyncSemaphore::Destroy()
{
    if (m_areaCreated) {
        KernelMemSub(Kmd::SEM_AREA_SIZE);
        if (m_semDevice != nullptr) {
            Kmd::SemAreaDestroy record = {Kmd::SEM_AREA_SIZE};
            (void)m_semDevice->BaseIoctlDevice(Kmd::CMD_SEM_AREA_DESTROY, &record);
        }
        if (m_semMemory != nullptr) {
            (void)m_semMemory->UnmapMemory(m_area, kSemAreaPages);
        }
        m_area = nullptr;
        m_areaCreated = false;
        m_stack.Clear();
    }
    if (m_lockReady) {
        if (pthread_spin_destroy(&m_stackLock) != 0) {
            KREL_LOG_WARN(LOG_MODULE_BASE, "Msync semaphore stack lock destroy FAIL");
        }
        m_lockReady = false;
    }
}

bool MsyncSemaphore::AllocSemaphore(uint64_t& word)
{
    if (!m_lockReady) {
        return false;
    }
    pthread_spin_lock(&m_stackLock);
    bool ok = m_stack.Pop(word);
    pthread_spin_unlock(&m_stackLock);
    return ok;
}

void MsyncSemaphore::FreeSemaphore(uint64_t word)
{
    uint64_t base = reinterpret_cast<uint64_t>(m_area);
    if (m_area == nullptr || word < base || word - base >= Kmd::SEM_AREA_SIZE || !m_lockReady) {
        return;
    }
    *reinterpret_cast<uint64_t*>(word) = 0;
    pthread_spin_lock(&m_stackLock);
    (void)m_stack.Push(word);
    pthread_spin_unlock(&m_stackLock);
}

bool MsyncSemaphore::AllocSemaphore(Mmngr::MemoryHandle& handle)
{
    DevMemAllocator* allocator = m_semDevice != nullptr ? m_semDevice->GetDevMemAllocator() : nullptr;
    if (allocator == nullptr || allocator->Alloc(Core::DEV_MEM_TYPE_SEMAPHORE, handle) != 0) {
        return false;
    }
    KernelMemAdd(handle.GetSize());
    *reinterpret_cast<uint64_t*>(handle.GetCpuAddr()) = 0;
    return true;
}

void MsyncSemaphore::FreeSemaphore(Mmngr::MemoryHandle& handle)
{
    DevMemAllocator* allocator = m_semDevice != nullptr ? m_semDevice->GetDevMemAllocator() : nullptr;
    KernelMemSub(handle.GetSize());
    if (allocator != nullptr) {
        allocator->Free(Core::DEV_MEM_TYPE_SEMAPHORE, handle);
    }
}

uint64_t MsyncSemaphore::GetGrowingSemValue()
{
    uint64_t current = m_growing.load();
    uint64_t next = 0;
    do {
        next = current >= kLastGrowingValue ? MSYNC_GROWING_START : current + 1;
    } while (!m_growing.compare_exchange_weak(current, next));
    return next;
}

// ---- tokens ------------------------------------------------------------------------

bool MsyncToken::Init()
{
    std::lock_guard<std::mutex> guard(m_tokenMutex);
    if (m_tokens.Size() != 0) {
        return false;
    }
    m_tokens.Fill(kMaxPoolToken, 1, 1);
    return true;
}

bool MsyncToken::AllocToken(unsigned& token)
{
    std::lock_guard<std::mutex> guard(m_tokenMutex);
    uint32_t value = 0;
    if (!m_tokens.Pop(value)) {
        return false;
    }
    token = value;
    return true;
}

void MsyncToken::FreeToken(unsigned token)
{
    if (token == 0 || token > kMaxPoolToken) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_tokenMutex);
    (void)m_tokens.Push(token);
}

// ---- id map -----------------------------------------------------------------------

EntryIdMap::EntryIdMap()
{
    for (uint32_t& word : m_bits) {
        word = 0xFFFFFFFFu;
    }
    for (uint32_t id : m_reserved) {
        m_bits[id / 32] &= ~(1u << (id % 32));
    }
}

void EntryIdMap::PutEntryId(unsigned id)
{
    if (id > kMaxPoolToken) {
        return;
    }
    for (uint32_t reserved : m_reserved) {
        if (id == reserved) {
            return;
        }
    }
    SetBit(id);
}

void EntryIdMap::SetBit(unsigned id)
{
    std::lock_guard<std::mutex> guard(m_idMutex);
    m_bits[id / 32] |= 1u << (id % 32);
    ++m_freeCount;
}

bool EntryIdMap::FfsAndClrBit(unsigned word, unsigned& id)
{
    if (word >= kWords) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_idMutex);
    if (m_bits[word] == 0) {
        return false;
    }
    unsigned bit = Ctz(m_bits[word]);
    m_bits[word] &= ~(1u << bit);
    id = 32 * word + bit;
    --m_freeCount;
    return true;
}

bool EntryIdMap::GetNextSetBit(unsigned& id)
{
    uint32_t word = m_hint.load();
    for (uint32_t tried = 0; tried < kWords; ++tried) {
        {
            std::lock_guard<std::mutex> guard(m_idMutex);
            if (m_freeCount <= 0) {
                return false;
            }
        }
        if (FfsAndClrBit(word, id)) {
            return true;
        }
        uint32_t next = (word + 1) % kWords;
        uint32_t expected = word;
        word = m_hint.compare_exchange_strong(expected, next) ? next : expected;
    }
    return false;
}

// ---- the manager ----------------------------------------------------------------------

MsyncManager::MsyncManager(BaseDevice*& device, BaseMemory*& memory, const Core::HostMemAllocator& hostAllocator)
    : MsyncSemaphore(device, memory), m_device(device), m_hostAllocator(hostAllocator)
{
}

MsyncManager::~MsyncManager()
{
    DropSpares();
    ReleasePool();
}

void MsyncManager::ReleasePool()
{
    for (uint32_t token = 1; token < MSYNC_POOL_TOKENS; ++token) {
        if (Msync* msync = PoolObject(token)) {
            msync->~Msync();
        }
    }
    for (std::atomic<uint64_t>& bits : m_built) {
        bits.store(0, std::memory_order_relaxed);
    }
    if (m_poolStorage != nullptr) {
        m_hostAllocator.Free(m_poolStorage);
        m_poolStorage = nullptr;
    }
}

bool MsyncManager::Init()
{
    (void)MsyncToken::Init();
    if (!MsyncSemaphore::Init()) {
        MsyncSemaphore::Destroy();
        return false;
    }
    m_poolStorage = static_cast<Msync*>(m_hostAllocator.Allocate(sizeof(Msync) * kMaxPoolToken, alignof(Msync)));
    if (m_poolStorage == nullptr) {
        KREL_LOG_WARN(LOG_MODULE_BASE, "Alloc msync pool error when init Msyncs.");
        MsyncToken::Destroy();
        MsyncSemaphore::Destroy();
        return false;
    }
    for (uint32_t i = 0; i < kMaxPoolToken; ++i) {
        uint64_t word = 0;
        if (!AllocSemaphore(word)) {
            KREL_LOG_WARN(LOG_MODULE_BASE, "Alloc Semaphore error when init Msyncs.");
            continue;
        }
        unsigned token = 0;
        if (!AllocToken(token)) {
            KREL_LOG_WARN(LOG_MODULE_BASE, "Alloc token error when init Msyncs.");
            FreeSemaphore(word);
            continue;
        }
        m_poolSlots[token] = static_cast<uint16_t>((word - reinterpret_cast<uint64_t>(GetArea())) / MSYNC_SEM_SLOT_BYTES + 1);
    }
    for (uint64_t& bits : m_freeBits) {
        bits = ~0ULL;
    }
    m_freeBits[0] &= ~1ULL;
    m_freeObjects.store(MSYNC_POOL_TOKENS - 1, std::memory_order_relaxed);
    return true;
}

void MsyncManager::Destroy()
{
    for (uint32_t token = 1; token < MSYNC_POOL_TOKENS; ++token) {
        if (m_poolSlots[token] == 0) {
            continue;
        }
        // The word of an object never built was never handed out: it is
        // still zero, and the area and its stack go below.  Clearing it
        // would only fault in all 32 pages of the area at every teardown.
        if (PoolObject(token) != nullptr) {
            FreeSemaphore(PoolWord(token));
        }
        FreeToken(token);
        m_poolSlots[token] = 0;
    }
    DropSpares();
    ReleasePool();
    for (uint64_t& bits : m_freeBits) {
        bits = 0;
    }
    m_freeObjects.store(0, std::memory_order_relaxed);
    MsyncToken::Destroy();
    MsyncSemaphore::Destroy();
}

uint64_t MsyncManager::PoolWord(unsigned token) const
{
    return reinterpret_cast<uint64_t>(GetArea()) + (m_poolSlots[token] - 1u) * uint64_t{MSYNC_SEM_SLOT_BYTES};
}

// Called with the token's word lock held.
Msync* MsyncManager::BuildPoolObject(unsigned token)
{
    if (m_poolStorage == nullptr || m_poolSlots[token] == 0) {
        return nullptr;
    }
    Msync* msync = ::new (&m_poolStorage[token - 1]) Msync(m_device, token, PoolWord(token), m_hostAllocator);
    m_built[token / 64].fetch_or(1ULL << (token % 64), std::memory_order_release);
    return msync;
}

void MsyncManager::SetFreeBit(unsigned token)
{
    std::lock_guard<std::mutex> guard(m_wordLocks[token / 64]);
    if ((m_freeBits[token / 64] & (1ULL << (token % 64))) == 0) {
        m_freeObjects.fetch_add(1, std::memory_order_relaxed);
    }
    m_freeBits[token / 64] |= 1ULL << (token % 64);
}

bool MsyncManager::IsPoolObjectFree(unsigned token)
{
    if (token >= MSYNC_POOL_TOKENS) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_wordLocks[token / 64]);
    return (m_freeBits[token / 64] & (1ULL << (token % 64))) != 0;
}

// A delivery must not revive an object whose last user has just let it go:
// its release is already running and would run a second time, putting the
// object into the pool while a new user holds it.  The reference is taken
// under the word lock that the release and the allocation take, and only
// while the count is still above 0; otherwise the token counts as free.
Msync* MsyncManager::RefPoolObjectInUse(unsigned token)
{
    std::lock_guard<std::mutex> guard(m_wordLocks[token / 64]);
    if ((m_freeBits[token / 64] & (1ULL << (token % 64))) != 0) {
        return nullptr;
    }
    Msync* msync = PoolObject(token);
    if (msync == nullptr || !msync->TryRefMsync()) {
        return nullptr;
    }
    return msync;
}

Msync* MsyncManager::AllocMsync(unsigned flags, unsigned id)
{
    return AllocMsyncOnce(flags, id, false);
}

Msync* MsyncManager::AllocMsyncOnce(unsigned flags, unsigned id, bool retried)
{
    if (m_device == nullptr) {
        return nullptr;
    }
    MsyncInitPara para = {};
    para.check = (flags & MSYNC_FLAG_CHECK) != 0;
    para.token = id;
    para.release = id != 0 ? &MsyncManager::DeleteMsyncAndEntryId : &MsyncManager::DeleteMsyncAndToken;
    para.releaseArg = this;

    if ((flags & MSYNC_FLAG_ON_DEMAND) != 0) {
        if (Msync* spare = TakeSpare()) {
            para.semaphore = spare->GetSemaphore();
            para.target = GetGrowingSemValue();
            para.token = 0;
            (void)spare->Init(&para);
            return spare;
        }
        Msync* msync = m_hostAllocator.NewObject<Msync>(m_device, m_hostAllocator);
        if (msync == nullptr) {
            return nullptr;
        }
        if (!AllocSemaphore(msync->GetSemaphoreMemory())) {
            m_hostAllocator.DeleteObject(msync);
            return nullptr;
        }
        para.semaphore = reinterpret_cast<uint64_t*>(msync->GetSemaphoreMemory().GetCpuAddr());
        para.target = GetGrowingSemValue();
        para.token = 0;
        (void)msync->Init(&para);
        return msync;
    }

    Msync* msync = nullptr;
    for (uint32_t word = 0; word < kFreeWords && msync == nullptr; ++word) {
        std::lock_guard<std::mutex> guard(m_wordLocks[word]);
        if (m_freeBits[word] == 0) {
            continue;
        }
        unsigned bit = CtzU64(m_freeBits[word]);
        m_freeBits[word] &= ~(1ULL << bit);
        m_freeObjects.fetch_sub(1, std::memory_order_relaxed);
        unsigned token = 64 * word + bit;
        // The epoch whose walk has finished: a token handed out while a
        // flow still walks may be forced by it, and then freed while its
        // taker still holds it, so it counts as one of the loss's.
        m_tokenEpoch[token].store(EpochTag(LossEpochDone()), std::memory_order_relaxed);
        msync = PoolObject(token);
        if (msync == nullptr) {
            msync = BuildPoolObject(token);
        }
        if (msync == nullptr) {
            return nullptr;
        }
    }
    if (msync == nullptr) {
        return nullptr;
    }
    msync->SetTarget(GetGrowingSemValue());
    uint64_t value = __atomic_load_n(msync->GetSemaphore(), __ATOMIC_ACQUIRE);
    bool signaled = msync->SyncSignaled();
    if (value != 0 || signaled) {
        KREL_LOG_WARN(LOG_MODULE_BASE, "Alloc msync with token %llu status error. Sem value %lu status %s",
                      static_cast<unsigned long long>(msync->GetToken()), static_cast<unsigned long>(value),
                      signaled ? "signaled" : "unsignaled");
        // Cleared, the token is sound again: kept out of the pool for good,
        // every such allocation would shrink it by one; and the caller
        // gets an object all the same, rather than a failure it would
        // report as an exhausted pool.
        msync->Reset();
        SetFreeBit(msync->GetToken());
        return retried ? nullptr : AllocMsyncOnce(flags, id, true);
    }
    (void)msync->InitSoft(&para);
    return msync;
}

void MsyncManager::FreeMsync(Msync* msync)
{
    if (msync != nullptr) {
        msync->DeRefMsync();
    }
}

void MsyncManager::FreeMsyncCallback(Msync* msync)
{
    if (msync != nullptr) {
        msync->DeRefMsync();
    }
}

void MsyncManager::DeleteMsyncAndToken(void* manager, Msync* msync)
{
    auto* self = static_cast<MsyncManager*>(manager);
    unsigned token = msync->GetToken();
    if (token != 0) {
        msync->Reset();
        if (token <= kMaxPoolToken) {
            // A token handed out in the current epoch goes straight back
            // whatever the queues owe, so it needs no look at them: the
            // epoch only moves on under the loss lock, and a free that read
            // it before is one that came before the loss, as a free that
            // took the lock first would be.
            if (self->m_tokenEpoch[token].load(std::memory_order_relaxed) != EpochTag(self->LossEpoch())) {
                // Also once every queue is reset, until the records posted
                // before the last reset have been read.
                std::lock_guard<std::mutex> guard(self->m_lossMutex);
                if ((self->m_owingQueues != 0 || self->m_release != RELEASE_NONE) &&
                    self->m_tokenEpoch[token].load(std::memory_order_relaxed) != EpochTag(self->LossEpoch())) {
                    self->m_quarantine[token / 64] |= 1ULL << (token % 64);
                    return;
                }
            }
            self->SetFreeBit(token);
        }
        return;
    }
    if (self->KeepSpare(msync)) {
        return;
    }
    self->FreeSemaphore(msync->GetSemaphoreMemory());
    self->m_hostAllocator.DeleteObject(msync);
}

bool MsyncManager::KeepSpare(Msync* msync)
{
    // Reset as a pool object is: its word back to 0, its callbacks gone.
    msync->Reset();
    std::lock_guard<std::mutex> guard(m_spareMutex);
    if (m_spareCount == kSpareObjects) {
        return false;
    }
    m_spares[m_spareCount++] = msync;
    return true;
}

Msync* MsyncManager::TakeSpare()
{
    std::lock_guard<std::mutex> guard(m_spareMutex);
    return m_spareCount != 0 ? m_spares[--m_spareCount] : nullptr;
}

void MsyncManager::DropSpares()
{
    while (Msync* msync = TakeSpare()) {
        FreeSemaphore(msync->GetSemaphoreMemory());
        m_hostAllocator.DeleteObject(msync);
    }
}

void MsyncManager::DeleteMsyncAndEntryId(void* manager, Msync* msync)
{
    auto* self = static_cast<MsyncManager*>(manager);
    unsigned token = msync->GetToken();
    DeleteMsyncAndToken(manager, msync);
    if (token != 0) {
        self->PutEntryId(token);
    }
}

bool MsyncManager::MsyncDoCallBack(void* manager, void* record)
{
    auto* self = static_cast<MsyncManager*>(manager);
    Kmd::CompletionRecord rec;
    (void)memcpy_s(&rec, sizeof(rec), record, sizeof(rec));
    if (rec.token == Kmd::COMPLETION_TOKEN_DEVICE && rec.kind == Kmd::COMPLETION_KIND_DEVICE_ERROR) {
        return MsyncDoErrFlow(self);
    }
    if (rec.token >= MSYNC_POOL_TOKENS) {
        return false;
    }
    Msync* msync = self->RefPoolObjectInUse(rec.token);
    if (msync == nullptr) {
        return false;
    }
    msync->DoCallback();
    msync->DeRefMsync();
    return true;
}

bool MsyncManager::MsyncDoErrFlow(MsyncManager* manager)
{
    {
        // Before any waiter can wake: a woken waiter reads the new epoch,
        // and the tokens the forced callbacks free stay out of the pool.
        std::lock_guard<std::mutex> guard(manager->m_lossMutex);
        manager->m_lossEpoch.fetch_add(1, std::memory_order_acq_rel);
        manager->m_owingQueues = manager->m_queues;
        manager->m_release = RELEASE_NONE;
    }
    for (uint32_t token = 1; token < MSYNC_POOL_TOKENS; ++token) {
        Msync* msync = manager->RefPoolObjectInUse(token);
        if (msync == nullptr) {
            continue;
        }
        if (msync->SyncSignaled() && msync->IsSet()) {
            KREL_LOG_WARN(LOG_MODULE_BASE, "token %u is already set.", token);
            msync->DeRefMsync();
            continue;
        }
        msync->SetNoCallback();
        msync->DoCallback();
        msync->DeRefMsync();
    }
    {
        std::lock_guard<std::mutex> guard(manager->m_errorClearMutex);
        for (ErrorClear& entry : manager->m_errorClear) {
            if (entry.used) {
                entry.value = true;
            }
        }
    }
    {
        std::lock_guard<std::mutex> guard(manager->m_lossMutex);
        manager->m_lossEpochDone.store(manager->LossEpoch(), std::memory_order_release);
    }
    std::lock_guard<std::mutex> guard(manager->m_recoveryLock);
    if (manager->m_recoveryProc != nullptr) {
        for (void* queue : manager->m_recoveryQueues) {
            if (queue != nullptr) {
                manager->m_recoveryProc(queue);
            }
        }
    }
    return true;
}

uint64_t MsyncManager::AttachQueue()
{
    std::lock_guard<std::mutex> guard(m_lossMutex);
    ++m_queues;
    return LossEpoch();
}

void MsyncManager::QueueRecovered(uint64_t from, uint64_t to)
{
    std::lock_guard<std::mutex> guard(m_lossMutex);
    const uint64_t epoch = LossEpoch();
    // Owing once per epoch: only the step from an older epoch to the
    // current one pays; a reset overtaken by a newer loss owes again.
    if (from == epoch || to != epoch || m_owingQueues == 0) {
        return;
    }
    if (--m_owingQueues == 0) {
        m_release = RELEASE_DUE;
    }
}

void MsyncManager::DetachQueue(uint64_t recoveredEpoch)
{
    std::lock_guard<std::mutex> guard(m_lossMutex);
    if (m_queues != 0) {
        --m_queues;
    }
    if (recoveredEpoch != LossEpoch() && m_owingQueues != 0 && --m_owingQueues == 0) {
        m_release = RELEASE_DUE;
    }
    if (m_queues == 0) {
        // No ring is left, and the completion queue goes with the last one.
        m_owingQueues = 0;
        ReleaseQuarantineLocked();
    }
}

bool MsyncManager::KeepsFreedTokens()
{
    std::lock_guard<std::mutex> guard(m_lossMutex);
    return m_owingQueues != 0 || m_release != RELEASE_NONE;
}

void MsyncManager::KeepTokenOnFree(unsigned token)
{
    if (token < MSYNC_POOL_TOKENS) {
        m_tokenEpoch[token].store(kKeptTag, std::memory_order_relaxed);
    }
}

void MsyncManager::CompletionReadPhase(void* manager, bool drained)
{
    auto* self = static_cast<MsyncManager*>(manager);
    // Nothing to step: a release due since this read begins with the next
    // pass, which only delays it.  A step is decided under the lock.
    const QuarantineRelease seen = self->m_release.load(std::memory_order_acquire);
    if (seen != (drained ? RELEASE_ARMED : RELEASE_DUE)) {
        return;
    }
    std::lock_guard<std::mutex> guard(self->m_lossMutex);
    if (!drained) {
        if (self->m_release == RELEASE_DUE) {
            self->m_release = RELEASE_ARMED;   // this pass began after the last reset
        }
        return;
    }
    if (self->m_release == RELEASE_ARMED && self->m_owingQueues == 0) {
        self->ReleaseQuarantineLocked();
        self->m_release = RELEASE_NONE;
    }
}

void MsyncManager::ReleaseQuarantineLocked()
{
    m_release = RELEASE_NONE;
    for (uint32_t word = 0; word < kFreeWords; ++word) {
        if (m_quarantine[word] == 0) {
            continue;
        }
        std::lock_guard<std::mutex> guard(m_wordLocks[word]);
        // Reset when they were freed, but a ring not yet reset then (only
        // the faulted queue halts) may have finished their work since and
        // written their words.  No ring names them now: cleared here, they
        // go back unset, as the allocation expects a free object to be.  A
        // token already free is not this release's to touch.
        const uint64_t returning = m_quarantine[word] & ~m_freeBits[word];
        for (uint64_t kept = returning; kept != 0; kept &= kept - 1) {
            if (Msync* msync = PoolObject(64 * word + CtzU64(kept))) {
                __atomic_store_n(msync->GetSemaphore(), 0, __ATOMIC_RELEASE);
            }
        }
        m_freeObjects.fetch_add(PopCountU64(returning), std::memory_order_relaxed);
        m_freeBits[word] |= m_quarantine[word];
        m_quarantine[word] = 0;
    }
}

MsyncManager::ErrorClear* MsyncManager::FindErrorClear(unsigned queueId, bool add)
{
    ErrorClear* empty = nullptr;
    for (ErrorClear& entry : m_errorClear) {
        if (entry.used && entry.queueId == queueId) {
            return &entry;
        }
        if (!entry.used && empty == nullptr) {
            empty = &entry;
        }
    }
    if (!add || empty == nullptr) {
        return nullptr;
    }
    *empty = ErrorClear{queueId, false, true};
    return empty;
}

void MsyncManager::SetMsyncsErrorClear(unsigned queueId, bool value)
{
    std::lock_guard<std::mutex> guard(m_errorClearMutex);
    if (ErrorClear* entry = FindErrorClear(queueId, true)) {
        entry->value = value;
    }
}

bool MsyncManager::GetMsyncsErrorClear(unsigned queueId)
{
    std::lock_guard<std::mutex> guard(m_errorClearMutex);
    ErrorClear* entry = FindErrorClear(queueId, true);
    return entry != nullptr && entry->value;
}

void MsyncManager::RegisterExceptionRecoveryProc(void* proc, void* queue)
{
    std::lock_guard<std::mutex> guard(m_recoveryLock);
    m_recoveryProc = reinterpret_cast<RecoveryProc>(proc);
    for (void*& slot : m_recoveryQueues) {
        if (slot == queue) {
            return;
        }
        if (slot == nullptr) {
            slot = queue;
            return;
        }
    }
}

void MsyncManager::UnregisterExceptionRecoveryProc(void* queue)
{
    std::lock_guard<std::mutex> guard(m_recoveryLock);
    for (void*& slot : m_recoveryQueues) {
        if (slot == queue) {
            slot = nullptr;
            return;
        }
    }
}

bool MsyncManager::AllocRefId(int id, unsigned& out)
{
    if (id == 0) {
        return AllocToken(out);
    }
    out = static_cast<unsigned>(id);
    return true;
}

void MsyncManager::FreeRefId(int id, unsigned token)
{
    if (id == 0) {
        FreeToken(token);
    }
}

}  // namespace Base
