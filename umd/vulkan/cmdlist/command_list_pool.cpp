/*
 * Turns a stream of recorded words into closed command lists and recycles the list objects. A list
 * takes its memory from the tail of an earlier block or from a new allocation; closing it adds an
 * Emit where needed, pads it and records the new tail. The pool and the normal lists it opens
 * share one emit record and one memory record, so a later close can still patch an earlier Emit.
 * Opening a list closes the current one first, and a failure sets a sticky error that later writes
 * test. The shared sync object is counted separately, under a mutex.
 */
#include "umd/vulkan/cmdlist/command_list_pool.h"

#include <new>

#include "umd/base/base_context.h"
#include "umd/base/msync.h"
#include "umd/desc/cmd_list_pool.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/device/sync_manager.h"

namespace Core {

// ---- list objects -------------------------------------------------------------

bool CommandList::AppendJitMem(JitMem* mem, JitMemRequire requirement)
{
    // The same memory with the same requirement takes one entry only. The same memory with a
    // different requirement takes another, since both fields are compared.
    for (uint32_t i = 0; i < m_jitCount; ++i) {
        if (m_jit[i].mem == mem && m_jit[i].requirement == requirement) {
            return true;
        }
    }
    // Tested after the search, so a full list still accepts a pair it already holds.
    if (m_jitCount >= JIT_ENTRIES) {
        return false;
    }
    m_jit[m_jitCount] = {mem, requirement};
    m_jitMask |= 1U << (requirement & 31U);
    ++m_jitCount;
    return true;
}

// Gives the list its memory: the remainder of an earlier block if its usable part holds the
// request, else a new block. m_allocatedWords is the whole piece, while m_capacity leaves out what
// closing the list needs, so ordinary puts cannot use up the room for the final Emit and padding.
ErrorCode CommandListImpl::Init(uint32_t bytes, CommandMemAllocator* allocator)
{
    const uint32_t leftover = PayloadConstraint::PatchCommandListAvailableSize(m_memInfo->leftoverSize);
    if (m_memInfo->leftoverSize != 0 && leftover != 0 && leftover >= bytes) {
        m_addr = m_memInfo->leftoverAddr;
        m_allocatedWords = m_memInfo->leftoverSize / 4U;
        m_capacity = leftover / 4U;
        // The remainder now belongs to this list. Left in place, its size would let the next list
        // take the same addresses and overwrite these words.
        m_memInfo->leftoverSize = 0;
    } else {
        const bool small = m_memInfo->small;
        const uint32_t usable = PayloadConstraint::PatchCommandListAvailableSize(small ? SMALL_LIST_BYTES
                                                                                       : DEFAULT_LIST_BYTES);
        // A request so large that its block size would wrap cannot be met.
        if (allocator == nullptr || bytes > UINT32_MAX - 64U) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        // The request is raised to the usable size of a standard block, so a small or zero request
        // still yields a full-sized list, and a larger one gets a block of its own size.
        const uint32_t b = Utils::Pow2U32RoundUp(bytes > usable ? bytes : usable, 4);
        const uint32_t block = PayloadConstraint::PatchCommandListAllocSize(b);
        const uint64_t addr =
            allocator->AllocSameVa(block, LIST_ALIGNMENT, small ? DEV_MEM_TYPE_CMD_SMALL : DEV_MEM_TYPE_CMD_LIST);
        if (addr == 0) {
            return allocator->AllocationError();
        }
        m_addr = addr;
        m_allocatedWords = block / 4U;
        m_capacity = b / 4U;
        // Only the first block after a full clear is small. A failed allocation returns before
        // this line and leaves the choice as it was.
        m_memInfo->small = false;
    }
    // The word count, open header and just-in-time entries are the
    // constructor's, which the opening runs on every object it hands here.
    return EC_SUCCESS;
}

ErrorCode CommandListImpl::Put(const uint32_t* words, uint32_t n)
{
    // Most puts are one instruction of a few words: checked against the
    // room left and stored directly, without a call for the copy.
    if (n <= SHORT_PUT_WORDS && m_count <= m_capacity && n <= m_capacity - m_count && words != nullptr) {
        CQ::CopyWords(Words() + m_count, words, n);
        m_count += n;
        return EC_SUCCESS;
    }
    // The count is compared first because the subtraction is unsigned and would wrap to a huge
    // destination size. memcpy_s then refuses a copy larger than the room left: with capacity 100
    // and count 96, four words fit and five fail, leaving the count unchanged.
    if (m_count > m_capacity || memcpy_s(Words() + m_count, static_cast<size_t>(m_capacity - m_count) * 4U, words,
                                         static_cast<size_t>(n) * 4U) != 0) {
        return EC_RESERVED_4;
    }
    m_count += n;
    return EC_SUCCESS;
}

// Completes the header word reserved when the group was opened. A zero header means the group is
// dropped, and the reserved word is taken back by lowering the count; this relies on the header
// still being the last word of the list. Without an open header the call does nothing.
void CommandListImpl::FillHeader(uint32_t h)
{
    if (m_openHeader == nullptr) {
        return;
    }
    if (h != 0) {
        *m_openHeader = h;
    } else {
        --m_count;
    }
    m_openHeader = nullptr;
}

// Must run directly after the Emit's words are put, because the Emit is located by counting three
// words back from the end. The emit record written here is the pool's own, so the pool learns from
// it which list holds the latest Emit.
void CommandListImpl::SetEmitInfo(int32_t channel, bool chainEnd)
{
    m_emitInfo->channel = channel;
    m_emitInfo->chainEnd = chainEnd;
    m_emitInfo->lastEmitList = this;
    // Only the three words just put can be the Emit; with fewer there is
    // nothing the chain-end patch may touch.
    if (m_count >= 3) {
        m_lastEmit = Words() + m_count - 3;
        // The count is kept so that closing can tell whether words follow the Emit. If it still
        // equals m_count, the list already ends in an Emit and gets no second one.
        m_lastEmitEnd = m_count;
    } else {
        m_lastEmit = nullptr;
        m_lastEmitEnd = NO_EMIT;
    }
}

// Changes the chain-end flag of an Emit that was recorded earlier, possibly in a list already
// closed. The shared record takes the new flag even when the checks find no Emit to patch.
void CommandListImpl::ModifyChainEnd(bool flag)
{
    // The patch touches only an Emit header inside this list's words.
    uint32_t* words = Words();
    if (m_lastEmit != nullptr && m_lastEmit >= words && m_count >= 3 && m_lastEmit <= words + (m_count - 3) &&
        CQ::GetField<CQ::Cmd::Header::OpCode2>(m_lastEmit[0]) == CQ::Cmd::Emit::opCode &&
        CQ::GetField<CQ::Cmd::Header::Imm>(m_lastEmit[0]) == 0) {
        CQ::ModifyChainEnd(m_lastEmit, flag);
    }
    m_emitInfo->chainEnd = flag;
    if (flag) {
        m_emitInfo->hookWord0 = 0;
    }
}

// The Emit comes before the padding. In the other order its three words would land behind the
// aligned end and spoil the alignment.
void PayloadConstraintInternal::PatchCommandList(CommandListImpl& list, uint64_t address, int32_t channel,
                                                 bool chainEnd)
{
    PatchCommandListForEmitEnding(list, address, channel, chainEnd);
    PatchCommandListForAlignment(list);
}

void PayloadConstraintInternal::PatchCommandListForEmitEnding(CommandListImpl& list, uint64_t address,
                                                              int32_t channel, bool chainEnd)
{
    // Nothing was put since the last Emit, so the list is already properly ended.
    if (list.m_count == list.m_lastEmitEnd) {
        return;
    }
    // The Emit that ends a chain on the binning channel goes to the render channel instead; every
    // other case keeps its channel.
    const int32_t c = chainEnd && channel == Gpu::EMIT_CHANNEL_BINNING ? Gpu::EMIT_CHANNEL_RENDER : channel;
    constexpr const char* DESCRIPTION = "end of command list";
    CheckEmitInfo(list, c, address, chainEnd, DESCRIPTION);
    const std::array<uint32_t, 3> emit = CQ::EmitWords(c, address, chainEnd);
    Core::Put(list, emit[0], emit[1], emit[2]);
    AppendJob(list, address, DESCRIPTION);
    SetEmitInfo(list, c, chainEnd);
}

void PayloadConstraintInternal::PatchCommandListForAlignment(CommandListImpl& list)
{
    // Every open list keeps three words beyond its capacity for the Emit,
    // and its block is whole 32-byte units, so the padding always fits.
    const uint32_t target = GetCommandListAlignSize(list.m_count * 4U) / 4U;
    // For example, with 32-byte units a count of 13 words is 52 bytes, the target is 64 bytes or
    // 16 words, and three zero words are added. PutWord raises m_count, which ends the loop.
    while (list.m_count < target) {
        list.PutWord(0);
    }
}

// Closes the list for good: Emit and padding first, then the unused tail is handed on. The tail
// can be measured only after the padding, as its start must lie behind the last word written.
void CommandListImpl::End(uint64_t nullJob)
{
    PayloadConstraint::PatchCommandList(*this, nullJob, m_emitInfo->channel, m_emitInfo->chainEnd);
    if (!m_emitInfo->chainEnd) {
        SetJobType(m_emitInfo->channel);
    }
    // A short tail is not worth a list and is not recorded. With 1024 words allocated and 16 used,
    // the remainder starts 64 bytes into the piece and is 4032 bytes long. It replaces an older
    // remainder that was too small for this list.
    if (m_allocatedWords - m_count > LEFTOVER_MIN_WORDS) {
        m_memInfo->leftoverAddr = m_addr + static_cast<uint64_t>(m_count) * 4U;
        m_memInfo->leftoverSize = (m_allocatedWords - m_count) * 4U;
    }
    // With capacity equal to count, Put finds no room, so nothing can be written into the tail
    // that the next list may now own.
    m_capacity = m_count;
}

SecCommandListImpl::~SecCommandListImpl()
{
    // Up to SEC_INLINE_POOLS slots live inside the object itself and must not go to the allocator;
    // only a separate array is given back.
    if (m_pools != nullptr && m_pools != m_inline) {
        m_allocator.DeleteArray(m_pools, m_numPools);
    }
}

ErrorCode SecCommandListImpl::Init(uint32_t n)
{
    m_type = TYPE_SECONDARY;
    if (m_pools != nullptr && m_pools != m_inline) {
        m_allocator.DeleteArray(m_pools, m_numPools);
    }
    // Both fields are reset before the new allocation, so that after a failure the destructor does
    // not free the old array a second time.
    m_pools = nullptr;
    m_numPools = 0;
    if (n <= SEC_INLINE_POOLS) {
        m_pools = m_inline;
        for (CommandListPool*& p : m_inline) {
            p = nullptr;
        }
    } else {
        m_pools = m_allocator.NewArray<CommandListPool*>(n, nullptr);
        if (m_pools == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    m_numPools = n;
    return EC_SUCCESS;
}

ErrorCode SecCommandListPool::AppendCommandListPool(CommandListPool* pool)
{
    // The slots belong to the secondary list that set up this view. They are filled in order, and
    // only the pool's pointer is stored.
    if (m_array == nullptr || m_count >= m_capacity) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "secondary command list has no free slot (capacity %u)", m_capacity);
    }
    m_array[m_count++] = pool;
    return EC_SUCCESS;
}

// ---- pool ---------------------------------------------------------------------

template <typename Impl>
void CommandListPoolCommon<Impl>::ReleaseAll()
{
    // The full clear's own work on a pool about to go is the held sync
    // object's rewind: done below under the one lock a destruction takes.
    // A pool that holds no list has nothing to clear.
    if (m_lists.count != 0) {
        // Moves the lists to the free lists, where the loop at the end destroys them together with
        // the older spare objects.
        ClearInternal(false);
    }
    // Executions of a simultaneous-use buffer that overlapped share one
    // release of the pool's sync object, so it can outlive its last use;
    // kept, its token would never go back to the context's pool.
    Base::Msync* msync = nullptr;
    if (m_msyncAsked.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ResetHeldMsyncLocked();
        // Taking the pointer out under the lock leaves null behind, so a ReleaseMsync that gets
        // the lock later finds nothing to free. The count goes to zero with it.
        msync = m_msync.exchange(nullptr, std::memory_order_acq_rel);
        m_msyncRefs = 0;
        m_msyncContext = nullptr;
    }
    if (msync != nullptr) {
        Base::MsyncManager::FreeMsyncCallback(msync);
    }
    // A pool that is kept and used again needs its command allocator set anew; until then, opening
    // a list that needs a new block fails with out of device memory.
    m_cmdMem = nullptr;
    m_lists.Clear([this](CommandListBase& list) { DestroyList(&list); });
    // Only the pool's own free lists are emptied. The shared ones are left to their owner, though
    // objects once taken from them are destroyed here with the rest.
    for (CommandListDlist& free : m_freeLists) {
        if (free.count != 0) {
            free.Clear([this](CommandListBase& list) { DestroyList(&list); });
        }
    }
}

template <typename Impl>
void CommandListPoolCommon<Impl>::DestroyList(CommandListBase* list)
{
    // The object must be deleted as its real type, so that the matching destructor runs: the
    // secondary kind may own a separate slot array.
    switch (list->GetType()) {
    case CommandListBase::TYPE_NORMAL:
        m_host.DeleteObject(list->GetImpl<CommandListImpl>());
        break;
    case CommandListBase::TYPE_SECONDARY:
        m_host.DeleteObject(list->GetImpl<SecCommandListImpl>());
        break;
    case CommandListBase::TYPE_SYNC:
        m_host.DeleteObject(list->GetImpl<SyncCommandListImpl>());
        break;
    }
}

template <typename Impl>
CommandListBase* CommandListPoolCommon<Impl>::TakeFree(uint32_t kind)
{
    // The object comes back unlinked but with its old contents, so the caller must construct a new
    // one over it before use. The free lists are popped without a lock here, so the shared ones
    // need a single user at a time.
    if (m_freeLists[kind].count != 0) {
        return &CommandListHelper::GetElement(*m_freeLists[kind].PopFront());
    }
    if (m_sharedFreeLists != nullptr && m_sharedFreeLists[kind].count != 0) {
        return &CommandListHelper::GetElement(*m_sharedFreeLists[kind].PopFront());
    }
    return nullptr;
}

template <typename Impl>
bool CommandListPoolCommon<Impl>::SwitchList(uint32_t n)
{
    // Keeps n * 4 from wrapping and within the limit that Init tests. The largest accepted n is
    // 1073741807, which is 4294967228 bytes.
    if (n > (UINT32_MAX - 64U) / 4U) {
        m_error = true;
        return false;
    }
    if (m_deferredOpen != nullptr) {
        // The words go behind the deferred first words, in the same list
        // when they fit, as if the list had been open all along.
        RunDeferredOpen();
        if (m_error) {
            return false;
        }
        CommandListImpl* list = GetCurrentNormal();
        if (list != nullptr && list->HasEnoughSize(n)) {
            return true;
        }
    }
    // The handler is taken before the switch: its first callback clears
    // the pool's, and the second reopens the group in the new list.
    HeaderHandler* handler = m_handler;
    // An open group cannot span two lists, so it is ended in the old one and begun again in the
    // new one. headerBegin runs even when the opening failed; the sticky error then turns its
    // writes into no-ops.
    if (handler != nullptr) {
        handler->headerEnd(handler->user);
    }
    const ErrorCode result = GetImpl().template PrepareNewCommandListInternal<true>(n * 4U, Gpu::EMIT_CHANNEL_NONE);
    if (handler != nullptr) {
        handler->headerBegin(handler->user);
    }
    // Both are tested because the callbacks write through the pool and can set the error after the
    // list itself was opened.
    return result == EC_SUCCESS && !m_error;
}

template <typename Impl>
void CommandListPoolCommon<Impl>::RunDeferredOpen()
{
    // Taken first: the opening itself writes through this pool.
    const OpenFn open = m_deferredOpen;
    // If the pointer stayed set, the first write made by the opening would start the opening
    // again, without end.
    m_deferredOpen = nullptr;
    open(m_deferredOpenData);
}

template <typename Impl>
void CommandListPoolCommon<Impl>::Put(const Utils::Vector<unsigned int>& words)
{
    if (words.Empty()) {
        return;
    }
    // Tested before the cast to 32 bits, which would otherwise cut an oversized count down to a
    // small one and put only part of the words.
    if (words.Size() > UINT32_MAX / 4U) {
        m_error = true;
        return;
    }
    Put(words.Data(), static_cast<uint32_t>(words.Size()));
}

template <typename Impl>
void CommandListPoolCommon<Impl>::AppendJitMem(JitMem* mem, JitMemRequire requirement)
{
    OpenIfDeferred();
    if (m_error) {
        return;
    }
    CommandList* list = GetCurrentNormal();
    // Between lists the requirement goes to the list that holds the last Emit. If there is none
    // either, the recording fails.
    if (list == nullptr) {
        list = m_emitInfo.lastEmitList;
    }
    // A fifth requirement on one list would be dropped by the queue; the
    // recording fails instead.
    if (list == nullptr || !list->AppendJitMem(mem, requirement)) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "command list cannot take another JIT memory requirement");
        m_error = true;
    }
}

template <typename Impl>
void CommandListPoolCommon<Impl>::CheckEmitInfo(int32_t channel, uint64_t address, bool chainEnd, const char* name)
{
    OpenIfDeferred();
    m_callback.CallCheckEmitInfo(m_emitInfo, channel, address, chainEnd, name);
    // An open chain stays on one channel. When the next Emit is for another, the current list is
    // closed with its chain ended, and the following put opens a new list. On the same channel, or
    // once the chain has ended, the list stays open.
    if (channel == m_emitInfo.channel || m_emitInfo.chainEnd) {
        return;
    }
    EndCommandList(true);
}

template <typename Impl>
void CommandListPoolCommon<Impl>::SetEmitInfo(int32_t channel, bool chainEnd)
{
    OpenIfDeferred();
    // The mask gathers the channels of the whole recording, while the other fields describe the
    // latest Emit only.
    m_emitInfo.emitMask.Append(channel);
    if (CommandListImpl* list = GetCurrentNormal()) {
        list->SetEmitInfo(channel, chainEnd);
        list->SetJobType(channel);
        m_callback.CallSetEmitInfo(m_emitInfo, channel, chainEnd);
    } else {
        m_emitInfo.channel = channel;
        m_emitInfo.chainEnd = chainEnd;
        // With no normal list open there are no Emit words to point at, so a later close changes
        // just the flags.
        m_emitInfo.lastEmitList = nullptr;
    }
}

template <typename Impl>
void CommandListPoolCommon<Impl>::SetEmitInfo(const CommandListEmitInfo& other)
{
    // Mask and second hook word are read first because the assignment overwrites them. The masks
    // are united, so 0b01 and 0b10 give 0b11, and the pool's own second hook word wins over the
    // other's unless it is zero.
    const uint32_t mask = m_emitInfo.emitMask.channels | other.emitMask.channels;
    const uint64_t hook1 = m_emitInfo.hookWord1;
    m_emitInfo = other;
    m_emitInfo.emitMask.channels = mask;
    if (hook1 != 0) {
        m_emitInfo.hookWord1 = hook1;
    }
}

template <typename Impl>
void CommandListPoolCommon<Impl>::EndCommandList(bool closeChain)
{
    // A close in the middle of a recording closes the deferred first list
    // too; the recording's own end drops an opening never run instead.
    OpenIfDeferred();
    if (m_error) {
        return;
    }
    // The last Emit may lie in an earlier list than the current one, so it is reached through the
    // emit record. This comes before End, which reads the chain-end flag for the Emit it may
    // append.
    if (closeChain && !m_emitInfo.chainEnd) {
        m_callback.CallSetEmitInfo(m_emitInfo, m_emitInfo.channel, true);
        if (m_emitInfo.lastEmitList != nullptr) {
            m_emitInfo.lastEmitList->ModifyChainEnd(true);
        } else {
            m_emitInfo.chainEnd = true;
            m_emitInfo.hookWord0 = 0;
        }
    }
    // Only a normal list needs closing. A synchronisation or secondary list stays current until
    // another list takes its place.
    if (CommandListImpl* list = GetCurrentNormal()) {
        list->End(m_nullJob);
        m_current = nullptr;
    }
}

template <typename Impl>
ErrorCode CommandListPoolCommon<Impl>::PrepareCommandList(uint32_t n)
{
    OpenIfDeferred();
    // Works like Request but reports the error code and does not run the callbacks of an open
    // group.
    CommandListImpl* list = GetCurrentNormal();
    if (list != nullptr && list->HasEnoughSize(n)) {
        return EC_SUCCESS;
    }
    if (n > (UINT32_MAX - 64U) / 4U) {
        NoteError(EC_OUT_OF_DEVICE_MEMORY);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    return GetImpl().template PrepareNewCommandListInternal<true>(n * 4U, Gpu::EMIT_CHANNEL_NONE);
}

template <typename Impl>
ErrorCode CommandListPoolCommon<Impl>::PrepareNewCommandList(int32_t channel)
{
    // The chain is ended here, unlike in PrepareCommandList. Zero bytes means no minimum, so
    // whatever usable remainder exists is taken before a new block.
    return GetImpl().template PrepareNewCommandListInternal<false>(0, channel);
}

template <typename Impl>
ErrorCode CommandListPoolCommon<Impl>::PrepareNewCommandList(Position& position, int32_t channel)
{
    const ErrorCode result = PrepareNewCommandList(channel);
    if (result == EC_SUCCESS) {
        // The new list was pushed at the back, so the element before the head is it. On failure
        // the caller's position is left unchanged.
        position = Position(Iterator(m_lists.head.prev));
    }
    return result;
}

template <typename Impl>
ErrorCode CommandListPoolCommon<Impl>::PrepareNewCommandList(CommandList*& list, int32_t channel)
{
    const ErrorCode result = PrepareNewCommandList(channel);
    if (result == EC_SUCCESS) {
        list = m_lists.Back().template GetImpl<CommandList>();
    }
    return result;
}

template <typename Impl>
SyncParam* CommandListPoolCommon<Impl>::GetSyncParam()
{
    // Only an open list of command type 0 offers its parameter for merging; for the others null
    // makes the caller open a list of its own.
    if (m_current == nullptr || m_current->GetType() != CommandListBase::TYPE_SYNC) {
        return nullptr;
    }
    SyncCommandListImpl* list = m_current->GetImpl<SyncCommandListImpl>();
    return list->GetSyncCommandType() == 0 ? list->GetSyncParam() : nullptr;
}

template <typename Impl>
ErrorCode CommandListPoolCommon<Impl>::PrepareSyncCommandListInternal(const SyncParam& param)
{
    OpenIfDeferred();
    EndCommandList(true);
    SyncCommandListImpl* list = nullptr;
    if (CommandListBase* node = TakeFree(CommandListBase::TYPE_SYNC)) {
        // The new object is built over the old one without a destructor call, which the secondary
        // kind, with its possible slot array, cannot do.
        list = ::new (static_cast<void*>(node->GetImpl<SyncCommandListImpl>())) SyncCommandListImpl();
    } else {
        list = m_host.NewObject<SyncCommandListImpl>();
    }
    if (list == nullptr) {
        NoteError(EC_OUT_OF_HOST_MEMORY);
        return EC_OUT_OF_HOST_MEMORY;
    }
    const ErrorCode result = list->Init(param);
    if (result != EC_SUCCESS) {
        // The object has not entered m_lists yet, so it can go straight to the free list for the
        // next attempt.
        FreeCmdList(list);
        NoteError(result);
        return result;
    }
    m_lists.PushBack(list->link);
    m_current = list;
    return EC_SUCCESS;
}

template <typename Impl>
void CommandListPoolCommon<Impl>::Splice(const Position& position, CommandListPoolCommon& other)
{
    // A pool whose deferred opening never ran holds no list and adds nothing; its opening is not
    // run for the splice.
    if (other.Empty()) {
        return;
    }
    OpenIfDeferred();
    // The other pool's last list must be closed before it moves, since the words and the Emit that
    // end it are written through that pool's state.
    other.EndCommandList(true);
    AppendEmitMask(other);
    // Without a usable position the lists go to the end, so this pool's current list is closed
    // first to keep the order. Placed before an existing list, they leave the open list and the
    // chain state as they are, apart from the channel mask.
    if (!position.IsValid() || position.GetIterator() == m_lists.End()) {
        EndCommandList(true);
        m_lists.Splice(m_lists.End(), other.m_lists);
        if (other.HasEmitJobs()) {
            // No normal list is current here, so the channel and flag are taken over without a
            // pointer to the moved list.
            SetEmitInfo(other.m_emitInfo.channel, other.m_emitInfo.chainEnd);
        }
    } else {
        m_lists.Splice(position.GetIterator(), other.m_lists);
    }
    if (other.m_error) {
        NoteError(other.GetError());
    }
    // The lists now belong to this pool and are recycled by it. The partial clear keeps the other
    // pool's memory remainder and callbacks, so it can go on recording in the same block.
    other.ClearInternal(false);
}

template <typename Impl>
void CommandListPoolCommon<Impl>::ClearInternal(bool full)
{
    m_deferredOpen = nullptr;
    m_error = false;
    m_errorCode = EC_SUCCESS;
    m_current = nullptr;
    m_handler = nullptr;
    m_emitInfo.Reset();
    // A partial clear keeps the block remainder for further lists. A full one forgets it, so the
    // next list allocates again, starting with a small block.
    if (full) {
        m_memInfo.leftoverSize = 0;
        m_memInfo.small = true;
        m_callback.Clear();
        // Only the queue attaches a sync object, while the buffer is
        // pending, and no clear can run then: seen empty, it stays empty.
        if (m_msync.load(std::memory_order_acquire) != nullptr) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ResetHeldMsyncLocked();
        }
    }
    if (m_lists.count != 0) {
        ResetCmdList(m_lists);
    }
}

template <typename Impl>
void CommandListPoolCommon<Impl>::ResetHeldMsyncLocked()
{
    Base::Msync* msync = m_msync.load(std::memory_order_relaxed);
    if (msync != nullptr) {
        msync->Reset();
        KREL_LOG_WARN(LOG_MODULE_CORE, "CommandListPool atomicMsync is not nullptr when clear.");
    }
}

template <typename Impl>
void CommandListPoolCommon<Impl>::ResetCmdList(CommandListDlist& lists)
{
    uint64_t sizes[3] = {m_freeLists[0].count, m_freeLists[1].count, m_freeLists[2].count};
    lists.Clear([this, &sizes](CommandListBase& list) {
        const uint32_t kind = list.GetType();
        // Tested before the push, so a free list that holds 50000 objects still takes one more and
        // stops at 50001; further objects are destroyed.
        if (sizes[kind] > FREE_LIST_LIMIT) {
            DestroyList(&list);
            return;
        }
        m_freeLists[kind].PushBack(list.link);
        ++sizes[kind];
    });
}

template <typename Impl>
Base::Msync* CommandListPoolCommon<Impl>::CreateMsync(Base::BaseContext& context, Base::TriQueue* queue)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set before the object exists, so a destruction that follows takes the lock even if the
    // object has already been released by then.
    m_msyncAsked.store(true, std::memory_order_release);
    Base::Msync* msync = m_msync.load(std::memory_order_relaxed);
    if (msync == nullptr) {
        msync = SyncManager::GetMsync(context, queue, 0);
        if (msync != nullptr) {
            m_msyncContext = &context;
            m_msync.store(msync, std::memory_order_release);
        }
    }
    // Counted on every call, even when no object was obtained, so each call pairs with one
    // ReleaseMsync. After two calls the count is 2; the first release leaves 1 and the second
    // frees the object.
    ++m_msyncRefs;
    return msync;
}

template <typename Impl>
void CommandListPoolCommon<Impl>::ReleaseMsync()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A release that arrives after ReleaseAll has zeroed the count must not take it below zero.
    if (m_msyncRefs > 0) {
        --m_msyncRefs;
    }
    Base::Msync* msync = m_msync.load(std::memory_order_relaxed);
    if (m_msyncRefs == 0 && msync != nullptr) {
        Base::MsyncManager::FreeMsyncCallback(msync);
        m_msync.store(nullptr, std::memory_order_release);
        m_msyncContext = nullptr;
    }
}

// The member bodies above are visible only in this source file, so the instantiation must stand
// here for other sources to link against them.
template class CommandListPoolCommon<CommandListPoolInternal>;

// ---- list opening -------------------------------------------------------------

template <bool keepChain>
ErrorCode CommandListPoolInternal::PrepareNewCommandListInternal(uint32_t bytes, int32_t)
{
    OpenIfDeferred();
    // With keepChain the current state is passed back: false leaves an open chain open, and true
    // finds it already ended. Without it the chain is always ended.
    EndCommandList(keepChain ? m_emitInfo.chainEnd : true);
    CommandListImpl* list = nullptr;
    if (CommandListBase* node = TakeFree(CommandListBase::TYPE_NORMAL)) {
        // The list gets the addresses of the pool's own emit and memory records, so the pool must
        // stay where it is while its lists are in use.
        list = ::new (static_cast<void*>(node->GetImpl<CommandListImpl>())) CommandListImpl(&m_emitInfo, &m_memInfo);
    } else {
        list = m_host.NewObject<CommandListImpl>(&m_emitInfo, &m_memInfo);
    }
    if (list == nullptr) {
        NoteError(EC_OUT_OF_HOST_MEMORY);
        return EC_OUT_OF_HOST_MEMORY;
    }
    const ErrorCode result = list->Init(bytes, m_cmdMem);
    if (result != EC_SUCCESS) {
        FreeCmdList(list);
        NoteError(result);
        return result;
    }
    // The list is linked and made current only once it has memory, so a failed opening leaves no
    // unusable entry in the order.
    m_lists.PushBack(list->link);
    m_current = list;
    return EC_SUCCESS;
}

template ErrorCode CommandListPoolInternal::PrepareNewCommandListInternal<true>(uint32_t, int32_t);
template ErrorCode CommandListPoolInternal::PrepareNewCommandListInternal<false>(uint32_t, int32_t);

ErrorCode CommandListPoolInternal::PrepareSecCommandListPool(uint32_t n, SecCommandListPool& view, bool,
                                                             uint32_t listFlags)
{
    OpenIfDeferred();
    EndCommandList(m_emitInfo.chainEnd);
    SecCommandListImpl* list = nullptr;
    if (CommandListBase* node = TakeFree(CommandListBase::TYPE_SECONDARY)) {
        SecCommandListImpl* old = node->GetImpl<SecCommandListImpl>();
        // The recycled object may still own a separate slot array. Its destructor must run before
        // the new object is built over it, or the array would leak.
        old->~SecCommandListImpl();
        list = ::new (static_cast<void*>(old)) SecCommandListImpl(m_host);
    } else {
        list = m_host.NewObject<SecCommandListImpl>(m_host);
    }
    if (list == nullptr) {
        NoteError(EC_OUT_OF_HOST_MEMORY);
        return EC_OUT_OF_HOST_MEMORY;
    }
    const ErrorCode result = list->Init(n);
    if (result != EC_SUCCESS) {
        FreeCmdList(list);
        NoteError(result);
        return result;
    }
    // The view points at slots held by the list, so it is usable only until that list is recycled
    // or destroyed.
    view.Init(list->GetCommandListPool(), n);
    list->UpdateFlags(listFlags);
    m_lists.PushBack(list->link);
    m_current = list;
    return EC_SUCCESS;
}

}  // namespace Core
