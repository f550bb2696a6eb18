// The list objects a command-list pool strings together: normal lists of
// queue-command words in same-VA command memory, secondary lists naming the
// pools of executed secondary command buffers, and synchronisation lists
// carrying one wait or signal between channels.  Every object starts with
// the common node so that one intrusive list holds all three kinds.
#ifndef UMD_VULKAN_CMDLIST_COMMAND_LIST_H
#define UMD_VULKAN_CMDLIST_COMMAND_LIST_H

#include <cstdint>

#include "umd/desc/cq_format.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/containers/dlist.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/sync_param.h"

namespace Base {
class Msync;
}

namespace Core {

class CommandMemAllocator;
class CommandListPool;
class CommandListImpl;

// Tiler-heap records the render pass hands to the queue; opaque here.
struct JitMem;
using JitMemRequire = uint32_t;

// The shape the command processor needs of every list it runs: a closing
// Emit that hands over to what follows, and a length of whole 32-byte
// units.  Every block keeps 12 bytes for that Emit and is a whole number
// of 32-byte units, so closing never needs room it lacks.
class PayloadConstraintInternal {
public:
    static constexpr uint32_t EMIT_RESERVE_BYTES = 12;
    static constexpr uint32_t ALIGN_BYTES = 32;
    static constexpr uint32_t GetCommandListAlignSize(uint32_t n) { return Utils::Pow2U32RoundUp(n, ALIGN_BYTES); }
    static constexpr uint32_t PatchCommandListAvailableSize(uint32_t n)
    {
        const uint32_t whole = n & ~(ALIGN_BYTES - 1);
        return whole > EMIT_RESERVE_BYTES ? whole - EMIT_RESERVE_BYTES : 0;
    }
    static constexpr uint32_t PatchCommandListAllocSize(uint32_t n)
    {
        return GetCommandListAlignSize(n + EMIT_RESERVE_BYTES);
    }
    // Closes a list: the Emit ending, then the alignment.
    static void PatchCommandList(CommandListImpl& list, uint64_t address, int32_t channel, bool chainEnd);
    // A closing Emit of the address, unless the list's last instruction is
    // the Emit its last SetEmitInfo recorded.  The end of a chain is never
    // emitted on the binning channel.
    static void PatchCommandListForEmitEnding(CommandListImpl& list, uint64_t address, int32_t channel,
                                              bool chainEnd);
    // Zero words (no-operations) up to the next 32-byte boundary.
    static void PatchCommandListForAlignment(CommandListImpl& list);
};

// The front the command lists call.
struct PayloadConstraint {
    static constexpr uint32_t GetCommandListAlignSize(uint32_t n)
    {
        return PayloadConstraintInternal::GetCommandListAlignSize(n);
    }
    static constexpr uint32_t PatchCommandListAvailableSize(uint32_t n)
    {
        return PayloadConstraintInternal::PatchCommandListAvailableSize(n);
    }
    static constexpr uint32_t PatchCommandListAllocSize(uint32_t n)
    {
        return PayloadConstraintInternal::PatchCommandListAllocSize(n);
    }
    static void PatchCommandList(CommandListImpl& list, uint64_t address, int32_t channel, bool chainEnd)
    {
        PayloadConstraintInternal::PatchCommandList(list, address, channel, chainEnd);
    }
};

// What closing a list does through the list's own interface, beside the
// shared Put and AppendJob of the encoders: the check has no effect on a
// list, and the Emit is recorded as an encoder's Emit records it.
template <typename List>
void CheckEmitInfo(List&, int32_t, uint64_t, bool, const char*)
{
}
template <typename List>
void SetEmitInfo(List& list, int32_t channel, bool chainEnd)
{
    list.SetEmitInfo(channel, chainEnd);
}

constexpr uint32_t DEFAULT_LIST_BYTES = 0x7FF00;
constexpr uint32_t SMALL_LIST_BYTES = 0x4000;
constexpr uint32_t LIST_ALIGNMENT = 32;
// A closed list hands its tail on when more words than this are left.
constexpr uint32_t LEFTOVER_MIN_WORDS = 32;
constexpr uint32_t JIT_ENTRIES = 4;
constexpr uint32_t SEC_INLINE_POOLS = 16;

// The pool's record of its job chain, shared by its normal lists.
struct CommandListEmitInfo {
    CommandListImpl* lastEmitList = nullptr;
    int32_t channel = Gpu::EMIT_CHANNEL_BINNING;
    Gpu::EmitMask emitMask;
    uint64_t hookWord0 = 0;   // cleared when a chain is ended
    uint64_t hookWord1 = 0;
    bool chainEnd = true;

    void Reset()
    {
        *this = CommandListEmitInfo();
    }
};

// The unused tail of the last closed list, and whether the next new block
// is a small one.
struct CommandListMemInfo {
    uint64_t leftoverAddr = 0;
    uint32_t leftoverSize = 0;
    bool small = true;
};

class CommandListBase {
public:
    enum Type : uint32_t { TYPE_NORMAL = 0, TYPE_SECONDARY = 1, TYPE_SYNC = 2 };

    explicit CommandListBase(Type type) : link(), m_type(type) {}

    Type GetType() const { return m_type; }
    uint32_t GetCount() const { return m_count; }
    uint32_t GetCapacity() const { return m_capacity; }
    uint64_t GetSize() const { return static_cast<uint64_t>(m_count) * 4U; }
    uint32_t GetFlags() const { return m_flags; }
    void UpdateFlags(uint32_t flags) { m_flags |= flags; }
    bool HasEnoughSize(uint32_t n) const { return m_count <= m_capacity && n <= m_capacity - m_count; }

    template <typename T>
    T* GetImpl()
    {
        return static_cast<T*>(this);
    }
    template <typename T>
    const T* GetImpl() const
    {
        return static_cast<const T*>(this);
    }

    // Public so the node stays a standard-layout record whose link the
    // intrusive list finds by offset.
    Utils::DlistLink link;
    Type m_type;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
    uint64_t m_reserved64 = 0;
    uint32_t m_reserved32 = 0;
    uint32_t m_flags = 0;
};

using CommandListHelper = Utils::ListHelper<CommandListBase, Utils::DlistLink, offsetof(CommandListBase, link)>;
using CommandListDlist = Utils::Dlist<CommandListHelper>;

struct JitMemInfo {
    JitMem* mem = nullptr;
    JitMemRequire requirement = 0;
};

class CommandList : public CommandListBase {
public:
    CommandList() : CommandListBase(TYPE_NORMAL) {}

    uint64_t GetAddr() const { return m_addr; }
    const uint32_t* GetWords() const { return reinterpret_cast<const uint32_t*>(m_addr); }
    int32_t GetJobType() const { return m_jobType; }
    void SetJobType(int32_t type) { m_jobType = type; }

    // False when the list already holds all its entries; the entry is not
    // recorded then.  A requirement already present is not added twice.
    bool AppendJitMem(JitMem* mem, JitMemRequire requirement);
    template <uint32_t R>
    bool Has() const
    {
        return (m_jitMask & (1U << (R & 31U))) != 0;
    }
    const JitMemInfo& GetJitMemInfo(uint32_t i) const { return m_jit[i < JIT_ENTRIES ? i : 0]; }
    uint32_t GetJitMemCount() const { return m_jitCount; }
    uint32_t GetJitMemMask() const { return m_jitMask; }

protected:
    int32_t m_jobType = -1;
    uint64_t m_addr = 0;
    JitMemInfo m_jit[JIT_ENTRIES];
    uint32_t m_jitCount = 0;
    uint32_t m_jitMask = 0;
};

class CommandListImpl : public CommandList {
public:
    static constexpr uint32_t NO_EMIT = UINT32_MAX;

    CommandListImpl(CommandListEmitInfo* emitInfo, CommandListMemInfo* memInfo)
        : m_emitInfo(emitInfo), m_memInfo(memInfo)
    {
    }

    // Takes the pool's leftover or a new block of command memory for at
    // least `bytes` usable bytes: 0, or 1 when no memory can be had.
    ErrorCode Init(uint32_t bytes, CommandMemAllocator* allocator);
    void End(uint64_t nullJob);
    // Bounded copy behind the words written: 0, or 4 when they do not fit.
    ErrorCode Put(const uint32_t* words, uint32_t n);
    static constexpr uint32_t SHORT_PUT_WORDS = 8;
    void PutWord(uint32_t w) { Words()[m_count++] = w; }
    // Words of the closing Emit, in the room kept beyond the capacity.
    void PutWords(const uint32_t* words, uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i) {
            PutWord(words[i]);
        }
    }
    uint32_t* Reserve(uint32_t n)
    {
        uint32_t* p = Words() + m_count;
        m_count += n;
        return p;
    }
    uint32_t* Room() { return Words() + m_count; }
    void PutHeader()
    {
        m_openHeader = Words() + m_count;
        ++m_count;
    }
    void FillHeader(uint32_t h);
    void SetEmitInfo(int32_t channel, bool chainEnd);
    void ModifyChainEnd(bool flag);
    void Sync() {}

    uint32_t GetAllocatedWords() const { return m_allocatedWords; }
    uint32_t GetLastEmitEnd() const { return m_lastEmitEnd; }
    uint32_t* Words() { return reinterpret_cast<uint32_t*>(m_addr); }
    CommandListEmitInfo* GetEmitInfo() const { return m_emitInfo; }

private:
    friend class PayloadConstraintInternal;

    uint32_t* m_openHeader = nullptr;
    uint32_t m_allocatedWords = 0;
    uint32_t m_lastEmitEnd = NO_EMIT;
    uint32_t* m_lastEmit = nullptr;
    CommandListEmitInfo* m_emitInfo;
    CommandListMemInfo* m_memInfo;
};

// ---- secondary lists ----------------------------------------------------------

class SecCommandList : public CommandListBase {
public:
    SecCommandList() : CommandListBase(TYPE_SECONDARY) {}
    uint32_t GetNumCommandListPool() const { return m_numPools; }
    CommandListPool** GetCommandListPool() const { return m_pools; }

protected:
    uint32_t m_numPools = 0;
    CommandListPool** m_pools = nullptr;
};

class SecCommandListImpl : public SecCommandList {
public:
    explicit SecCommandListImpl(const HostMemAllocator& allocator) : m_allocator(allocator) {}
    ~SecCommandListImpl();
    SecCommandListImpl(const SecCommandListImpl&) = delete;
    SecCommandListImpl& operator=(const SecCommandListImpl&) = delete;

    // 0, or 2 when an array for more than the inline slots cannot be had.
    ErrorCode Init(uint32_t n);

private:
    HostMemAllocator m_allocator;
    CommandListPool* m_inline[SEC_INLINE_POOLS] = {};
};

// The writer's view of a secondary list's slots.
class SecCommandListPool {
public:
    SecCommandListPool() = default;
    ~SecCommandListPool() { m_array = nullptr; }
    SecCommandListPool(const SecCommandListPool&) = delete;
    SecCommandListPool& operator=(const SecCommandListPool&) = delete;

    void Init(CommandListPool** array, uint32_t capacity)
    {
        m_array = array;
        m_capacity = capacity;
        m_count = 0;
    }
    // 0, or 3 when every slot is filled: the slot array is never written
    // past its end.
    ErrorCode AppendCommandListPool(CommandListPool* pool);
    CommandListPool* GetLastCommandListPool() const { return m_count == 0 ? nullptr : m_array[m_count - 1]; }
    uint32_t GetCount() const { return m_count; }
    uint32_t GetCapacity() const { return m_capacity; }

private:
    CommandListPool** m_array = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_count = 0;
};

// ---- synchronisation lists ----------------------------------------------------

class SyncCommandList : public CommandListBase {
public:
    SyncCommandList() : CommandListBase(TYPE_SYNC) {}
    SyncParam* GetSyncParam() { return &m_param; }
    const SyncParam* GetSyncParam() const { return &m_param; }
    uint32_t GetSyncCommandType() const { return m_syncType; }

protected:
    SyncParam m_param;
    uint32_t m_syncType = 0;
};

class SyncCommandListImpl : public SyncCommandList {
public:
    ErrorCode Init(const SyncParam& param)
    {
        m_param = param;
        m_syncType = 0;
        return EC_SUCCESS;
    }
};

}  // namespace Core

#endif
