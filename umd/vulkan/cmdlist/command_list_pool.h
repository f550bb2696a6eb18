// A command-list pool: the ordered lists one recording stream writes into.
// It opens lists on demand in command memory, hands out room for words,
// follows the job chain the Emits build across lists, closes every list
// with an Emit, recycles list objects and keeps a sticky error flag instead
// of failing each write.
#ifndef UMD_VULKAN_CMDLIST_COMMAND_LIST_POOL_H
#define UMD_VULKAN_CMDLIST_COMMAND_LIST_POOL_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "umd/desc/cmd_list_pool.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/cmdlist/command_list.h"

namespace Base {
class BaseContext;
class TriQueue;
}  // namespace Base

struct GpuJdh;

namespace Core {

// A recorded job kept for a later emit: its descriptor and the name it is
// emitted under.
struct JobInfo {
    GpuJdh* job = nullptr;
    const char* name = "";
};

// Merge predicate of synchronisation lists: may widen the open list's
// parameter to cover the next one; true when it did.
using SyncMergeFn = bool (*)(SyncParam& open, const SyncParam& next);

template <typename Impl>
class CommandListPoolCommon {
public:
    using Iterator = CommandListDlist::Iterator;
    // Free lists of recycled list objects, one per kind.
    using FreeLists = CommandListDlist[3];
    static constexpr uint64_t FREE_LIST_LIMIT = 50000;

    class Position {
    public:
        Position() = default;
        explicit Position(Iterator it) : m_it(it), m_valid(true) {}
        CommandList& operator*() const { return *(*m_it).template GetImpl<CommandList>(); }
        CommandList* operator->() const { return (*m_it).template GetImpl<CommandList>(); }
        void Clear() { *this = Position(); }
        bool IsValid() const { return m_valid; }
        Iterator GetIterator() const { return m_it; }

    private:
        Iterator m_it;
        bool m_valid = false;
    };

    // The diagnostic hooks of the pool: a trace helper attaches them (debug
    // and tests only) until the pool is cleared; unattached, each call is
    // one test of a null pointer.
    struct CallbackInfo {
        using Check = void (*)(void* data, CommandListEmitInfo& info, int32_t channel, uint64_t address,
                               bool chainEnd, const char* name);
        using Set = void (*)(void* data, CommandListEmitInfo& info, int32_t channel, bool chainEnd);
        Check check = nullptr;
        Check fastCheck = nullptr;
        Set set = nullptr;
        void* data = nullptr;
    };
    struct CommandCallback {
        CallbackInfo info;
        void Clear() { info = CallbackInfo(); }
        void CallCheckEmitInfo(CommandListEmitInfo& e, int32_t channel, uint64_t address, bool chainEnd,
                               const char* name)
        {
            if (info.check != nullptr) {
                info.check(info.data, e, channel, address, chainEnd, name);
            }
        }
        void CallFastCheckEmitInfo(CommandListEmitInfo& e, int32_t channel, uint64_t address, bool chainEnd,
                                   const char* name)
        {
            if (info.fastCheck != nullptr) {
                info.fastCheck(info.data, e, channel, address, chainEnd, name);
            }
        }
        void CallSetEmitInfo(CommandListEmitInfo& e, int32_t channel, bool chainEnd)
        {
            if (info.set != nullptr) {
                info.set(info.data, e, channel, chainEnd);
            }
        }
    };

    // Expanded where a command buffer builds its four pools, so that they
    // share the loads of the allocator and the null job.
    CommandListPoolCommon(const HostMemAllocator& allocator, uint64_t nullJob, CommandListDlist* sharedFreeLists)
        : m_host(allocator), m_nullJob(nullJob), m_sharedFreeLists(sharedFreeLists)
    {
    }
    // Most pools go without ever holding a list object or a sync object
    // (all four of a buffer freed unbegun, the resume pool of nearly every
    // buffer): one test where the pool goes, the work for the others out
    // of line.
    ~CommandListPoolCommon()
    {
        if ((m_lists.count | m_freeLists[0].count | m_freeLists[1].count | m_freeLists[2].count) != 0 ||
            m_msyncAsked.load(std::memory_order_acquire)) {
            ReleaseAll();
        }
    }
    CommandListPoolCommon(const CommandListPoolCommon&) = delete;
    CommandListPoolCommon& operator=(const CommandListPoolCommon&) = delete;
    // Gives back what the pool's destruction would (lists, spare lists, the
    // sync object), leaving an empty pool: for a buffer kept to be handed
    // out again.
    void ReleaseHeld()
    {
        if ((m_lists.count | m_freeLists[0].count | m_freeLists[1].count | m_freeLists[2].count) != 0 ||
            m_msyncAsked.load(std::memory_order_acquire)) {
            ReleaseAll();
        }
    }

    Impl& GetImpl() { return static_cast<Impl&>(*this); }

    // ---- set-up and queries ----
    void SetCommandMemAllocator(CommandMemAllocator* allocator) { m_cmdMem = allocator; }
    CommandMemAllocator* GetCommandMemAllocator() const { return m_cmdMem; }
    void EnableProtectedMode() { m_protected = true; }
    bool IsProtected() const { return m_protected; }
    bool HasError() const { return m_error; }
    void SetError() { m_error = true; }
    // The error the recording ends with: the first one whose cause was
    // known (a refused host allocation stays host memory), else device
    // memory for a list that could not be written.
    ErrorCode GetError() const
    {
        return !m_error ? EC_SUCCESS : m_errorCode != EC_SUCCESS ? m_errorCode : EC_OUT_OF_DEVICE_MEMORY;
    }
    void NoteError(ErrorCode error)
    {
        m_error = true;
        if (m_errorCode == EC_SUCCESS) {
            m_errorCode = error;
        }
    }
    bool Empty() const { return m_lists.count == 0; }
    uint64_t GetNumCommandList() const { return m_lists.count; }
    Iterator Begin() { return m_lists.Begin(); }
    Iterator End() { return m_lists.End(); }
    Position EndPosition() { return Position(m_lists.End()); }
    int32_t GetEmitChannelType() const { return m_emitInfo.channel; }
    bool GetChainEnd() const { return m_emitInfo.chainEnd; }
    bool HasEmitJobs() const { return m_emitInfo.lastEmitList != nullptr; }
    const CommandListEmitInfo& GetEmitInfo() const { return m_emitInfo; }
    const CommandListMemInfo& GetMemInfo() const { return m_memInfo; }
    uint32_t GetSyncChannelMask() const { return m_emitInfo.emitMask.channels; }
    uint32_t GetUsageFlags() const { return m_usageFlags; }
    void SetUsageFlags(uint32_t flags) { m_usageFlags |= flags; }
    // The flags gather over one recording; a reset starts them again.
    void ClearUsageFlags() { m_usageFlags = 0; }
    CommandListDlist* GetFreeCommandListPool() { return m_freeLists; }
    uint64_t GetNullJob() const { return m_nullJob; }
    CommandListBase* GetCurrent() const { return m_current; }
    CommandListImpl* GetCurrentNormal() const
    {
        return m_current != nullptr && m_current->GetType() == CommandListBase::TYPE_NORMAL
                   ? m_current->GetImpl<CommandListImpl>()
                   : nullptr;
    }
    HeaderHandler* GetHeaderHandler() const { return m_handler; }

    // ---- deferred first list ----
    // The owner's opening of the first list (with whatever it writes
    // first), run once, just before the pool first takes a list, a word or
    // an emit; a pool never written to stays empty.  A clear drops it.
    using OpenFn = void (*)(void* data);
    void DeferOpen(OpenFn open, void* data)
    {
        m_deferredOpen = open;
        m_deferredOpenData = data;
    }
    bool OpenDeferred() const { return m_deferredOpen != nullptr; }
    void DropDeferredOpen() { m_deferredOpen = nullptr; }
    void AppendEmitMask(const CommandListPoolCommon& other) { m_emitInfo.emitMask.channels |= other.GetSyncChannelMask(); }

    // ---- words ----
    // Room for n words in the current list, opening a new one (with the
    // open group's callbacks) when it lacks them; false on error.
    bool Request(uint32_t n, bool needRoom = true)
    {
        if (m_error) {
            return false;
        }
        if (!needRoom) {
            return true;
        }
        CommandListImpl* list = GetCurrentNormal();
        if (list != nullptr && list->HasEnoughSize(n)) {
            return true;
        }
        return SwitchList(n);
    }
    // Runs the deferred opening, if any; the pool may hold a list after.
    void OpenIfDeferred()
    {
        if (m_deferredOpen != nullptr) {
            RunDeferredOpen();
        }
    }
    void Put(const uint32_t* words, uint32_t n)
    {
        if (n == 0 || !Request(n)) {
            return;
        }
        if (GetCurrentNormal()->Put(words, n) != EC_SUCCESS) {
            m_error = true;
        }
    }
    void Put(const Utils::Vector<unsigned int>& words);
    // The encoders' names of the same operations.
    void PutWords(const uint32_t* words, uint32_t n) { Put(words, n); }
    void PutReserved(const uint32_t* words, uint32_t n) { Put(words, n); }
    void PutWithCount(uint32_t count, uint32_t word)
    {
        if (!Request(count > 0 ? count : 1)) {
            return;
        }
        GetCurrentNormal()->PutWord(word);
    }
    uint32_t* Reserve(uint32_t n)
    {
        if (!Request(n)) {
            return nullptr;
        }
        return GetCurrentNormal()->Reserve(n);
    }
    // Room for n words behind the list's last word, written in place and
    // then counted by Commit (at most n, nothing put in between); null when
    // the list cannot get it, which keeps the sticky error.
    uint32_t* Room(uint32_t n)
    {
        if (!Request(n)) {
            return nullptr;
        }
        return GetCurrentNormal()->Room();
    }
    void Commit(uint32_t n) { (void)GetCurrentNormal()->Reserve(n); }
    void PutHeader(HeaderHandler* handler, uint32_t n)
    {
        const uint64_t room = static_cast<uint64_t>(n) + 1U;
        if (room > UINT32_MAX || !Request(static_cast<uint32_t>(room))) {
            if (room > UINT32_MAX) {
                m_error = true;
            }
            return;
        }
        GetCurrentNormal()->PutHeader();
        m_handler = handler;
    }
    void FillHeader(uint32_t header)
    {
        if (m_error) {
            return;
        }
        m_handler = nullptr;
        CommandListImpl* list = GetCurrentNormal();
        if (list != nullptr) {
            list->FillHeader(header);
        }
    }
    void AppendJitMem(JitMem* mem, JitMemRequire requirement);

    // ---- job chain ----
    void CheckEmitInfo(int32_t channel, uint64_t address, bool chainEnd, const char* name);
    void FastCheckEmitInfo(int32_t channel, uint64_t address, bool chainEnd, const char* name)
    {
        OpenIfDeferred();
        m_callback.CallFastCheckEmitInfo(m_emitInfo, channel, address, chainEnd, name);
    }
    void SetCallbacks(const CallbackInfo& info) { m_callback.info = info; }
    const CallbackInfo& GetCallbacks() const { return m_callback.info; }
    void SetEmitInfo(int32_t channel, bool chainEnd);
    void SetEmitInfo(const CommandListEmitInfo& other);
    void EndCommandList(bool closeChain);
    void GetOrCreateCommandList(int32_t) {}
    void Sync()
    {
        if (CommandListImpl* list = GetCurrentNormal()) {
            list->Sync();
        }
    }

    // ---- lists ----
    ErrorCode PrepareCommandList(uint32_t n);
    ErrorCode PrepareNewCommandList(int32_t channel);
    ErrorCode PrepareNewCommandList(Position& position, int32_t channel);
    ErrorCode PrepareNewCommandList(CommandList*& list, int32_t channel);
    // Without a predicate every synchronisation gets a list of its own.
    ErrorCode PrepareSyncCommandList(const SyncParam& param) { return PrepareSyncCommandListInternal(param); }
    template <SyncMergeFn Merge>
    ErrorCode PrepareSyncCommandList(const SyncParam& param)
    {
        SyncParam* open = GetSyncParam();
        if (open != nullptr && Merge(*open, param)) {
            return EC_SUCCESS;
        }
        return PrepareSyncCommandListInternal(param);
    }
    // The open synchronisation list's parameter, else null.
    SyncParam* GetSyncParam();
    void Splice(const Position& position, CommandListPoolCommon& other);
    void Clear() { ClearInternal(true); }
    void ClearInternal(bool full);

    // ---- shared msync ----
    Base::Msync* CreateMsync(Base::BaseContext& context, Base::TriQueue* queue);
    Base::Msync* GetMsync() const { return m_msync.load(std::memory_order_acquire); }
    void ReleaseMsync();

protected:
    // Takes a recycled object of the kind from the own free list, else the
    // shared one; null when both are empty.
    CommandListBase* TakeFree(uint32_t kind);
    // Rewinds a sync object still held at a clear; the caller holds m_mutex.
    void ResetHeldMsyncLocked();
    template <typename T>
    void FreeCmdList(T* list)
    {
        m_freeLists[list->GetType()].PushBack(list->link);
    }
    void DestroyList(CommandListBase* list);
    // The destruction of a pool that held list or sync objects.
    [[gnu::noinline]] void ReleaseAll();
    void ResetCmdList(CommandListDlist& lists);
    bool SwitchList(uint32_t n);
    [[gnu::noinline]] void RunDeferredOpen();
    ErrorCode PrepareSyncCommandListInternal(const SyncParam& param);

    CommandListDlist m_lists;
    bool m_error = false;
    ErrorCode m_errorCode = EC_SUCCESS;
    CommandListBase* m_current = nullptr;
    HeaderHandler* m_handler = nullptr;
    CommandMemAllocator* m_cmdMem = nullptr;
    HostMemAllocator m_host;
    uint64_t m_nullJob;
    CommandListEmitInfo m_emitInfo;
    bool m_protected = false;
    // Set by the first CreateMsync and never cleared: a destruction takes
    // the lock of a pool that ever held a sync object, since the queue's
    // release callback may still be inside ReleaseMsync, the pointer
    // already empty, when the pool goes.  Kept in the padding before the
    // memory info.
    std::atomic<bool> m_msyncAsked{false};
    CommandListMemInfo m_memInfo;
    CommandCallback m_callback;
    CommandListDlist m_freeLists[3];
    CommandListDlist* m_sharedFreeLists;
    uint32_t m_usageFlags = 0;
    int32_t m_msyncRefs = 0;
    OpenFn m_deferredOpen = nullptr;
    void* m_deferredOpenData = nullptr;
    // Written under m_mutex only; atomic so that a clear, which happens at
    // every begin and reset, and a destruction (nearly every pool never
    // asks for one) can see without the lock that none is held.
    std::atomic<Base::Msync*> m_msync{nullptr};
    Base::BaseContext* m_msyncContext = nullptr;
    std::mutex m_mutex;
};

class CommandListPoolInternal : public CommandListPoolCommon<CommandListPoolInternal> {
public:
    using CommandListPoolCommon::CommandListPoolCommon;

    // Ends the current list (the chain kept open when keepChain) and opens
    // a normal list with room for `bytes`: 0, 2 no object, 1 no memory.
    template <bool keepChain>
    ErrorCode PrepareNewCommandListInternal(uint32_t bytes, int32_t channel);
    // Opens a secondary list for n pool slots and sets up the caller's view.
    ErrorCode PrepareSecCommandListPool(uint32_t n, SecCommandListPool& view, bool flag, uint32_t listFlags);
};

class CommandListPool : public CommandListPoolInternal {
public:
    CommandListPool(const HostMemAllocator& allocator, uint64_t nullJob, CommandListDlist* sharedFreeLists = nullptr)
        : CommandListPoolInternal(allocator, nullJob, sharedFreeLists)
    {
    }
};

inline CommandListPool::Iterator begin(CommandListPool& pool)
{
    return pool.Begin();
}
inline CommandListPool::Iterator end(CommandListPool& pool)
{
    return pool.End();
}

}  // namespace Core

#endif
