// The targets the payload encoders append to: command lists in same-VA
// command memory gathered by a command-list pool, and growable payload
// vectors of prebuilt instruction words.
//
// PLACEHOLDER (command-buffer recording): this command-list pool is the
// thinnest form of what the encoders rely on (error flag, current list,
// header handler, room test with list switch, header reservation and fill,
// emit bookkeeping and chain-end patch).  List recycling, secondary and
// sync lists, the closing patches of a list, JIT memory and the pool's
// sync object come with the command-list work and replace this file.
#ifndef UMD_DESC_CMD_LIST_POOL_H
#define UMD_DESC_CMD_LIST_POOL_H

#include <cstdint>

#include "umd/desc/cq_format.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"

namespace Core {

class CommandMemAllocator;

using DescErrorCode = uint32_t;
constexpr DescErrorCode DESC_SUCCESS = 0;
constexpr DescErrorCode DESC_OUT_OF_HOST_MEMORY = 2;

// The callbacks through which a pool closes and reopens an encoder's open
// SetDesc group around a list switch: before the switch, after it, and the
// encoder they act on.
struct HeaderHandler {
    void (*headerEnd)(void* user);
    void (*headerBegin)(void* user);
    void* user;
};

// One command list: words in command memory at the same address for CPU and
// GPU.
class CommandList {
public:
    static constexpr uint32_t NONE = UINT32_MAX;

    uint64_t GetAddr() const { return m_addr; }
    uint32_t GetCount() const { return m_count; }
    uint64_t GetSize() const { return static_cast<uint64_t>(m_count) * 4U; }
    uint32_t GetCapacity() const { return m_capacity; }
    const uint32_t* GetWords() const { return m_words; }
    uint32_t* GetWords() { return m_words; }
    int32_t GetJobType() const { return m_jobType; }
    void SetJobType(int32_t type) { m_jobType = type; }
    uint32_t Room() const { return m_capacity - m_count; }

private:
    friend class CommandListPool;
    uint32_t* m_words = nullptr;
    uint64_t m_addr = 0;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
    int32_t m_jobType = 0;
    uint32_t m_emitPos = NONE;     // first word of the list's last recorded Emit
    uint32_t m_headerPos = NONE;   // reserved SetDesc header word
};

class CommandListPool {
public:
    // Command memory for one list: a GPU address that is also the CPU
    // address of the bytes (same-VA memory), or 0 when none can be had.
    using ListMemoryFn = uint64_t (*)(void* user, uint64_t bytes);

    // Bytes of a list when the unit to be appended is smaller.
    static constexpr uint32_t DEFAULT_LIST_BYTES = 4096;

    CommandListPool(const HostMemAllocator& allocator, uint64_t nullJob, void* freeLists);
    ~CommandListPool();
    CommandListPool(const CommandListPool&) = delete;
    CommandListPool& operator=(const CommandListPool&) = delete;

    void SetCommandMemAllocator(CommandMemAllocator* allocator);
    void SetListMemory(ListMemoryFn fn, void* user);
    void SetListBytes(uint32_t bytes) { m_listBytes = bytes; }

    bool HasError() const { return m_error; }
    void SetError() { m_error = true; }
    CommandList* GetCurrent() const { return m_current; }
    HeaderHandler* GetHeaderHandler() const { return m_handler; }
    uint64_t GetNumCommandList() const { return m_lists.Size(); }
    CommandList* GetCommandList(uint64_t i) const { return i < m_lists.Size() ? m_lists[i] : nullptr; }
    uint32_t GetSyncChannelMask() const { return m_emitMask.channels; }
    int32_t GetEmitChannel() const { return m_emitChannel; }
    bool GetEmitChainEnd() const { return m_emitChainEnd; }

    // Makes room for words more words in the current list, switching lists
    // (with the open group's header callbacks) when it lacks them; false
    // when no list is available.
    bool MakeRoom(uint32_t words);
    // Appends n words as one unit.
    void PutWords(const uint32_t* words, uint32_t n);
    // Appends one word after a room test for roomWords.
    void PutWithCount(uint32_t roomWords, uint32_t word);
    // Appends n words into room an announced header already reserved.
    void PutReserved(const uint32_t* words, uint32_t n);
    void Put(const Utils::Vector<unsigned int>& words);

    void PutHeader(HeaderHandler* handler, uint32_t payloadWords);
    void FillHeader(uint32_t header);

    void CheckEmitInfo(int32_t channel, uint64_t addr, bool chainEnd, const char* name);
    void FastCheckEmitInfo(int32_t, uint64_t, bool, const char*) {}
    void SetEmitInfo(int32_t channel, bool chainEnd);
    void EndCommandList(bool chainEnd);
    DescErrorCode PrepareNewCommandListInternal(uint32_t bytes, int32_t channel);

private:
    HostMemAllocator m_allocator;
    uint64_t m_nullJob;
    Utils::Vector<CommandList*> m_lists;
    CommandList* m_current = nullptr;
    HeaderHandler* m_handler = nullptr;
    bool m_error = false;
    CommandList* m_lastEmitList = nullptr;
    int32_t m_emitChannel = Gpu::EMIT_CHANNEL_BINNING;
    bool m_emitChainEnd = true;
    Gpu::EmitMask m_emitMask;
    ListMemoryFn m_memoryFn = nullptr;
    void* m_memoryUser = nullptr;
    uint32_t m_listBytes = DEFAULT_LIST_BYTES;
};

// A growable vector of instruction words: prebuilt pipeline state.
class CommandPayloads {
public:
    explicit CommandPayloads(Utils::Vector<unsigned int>& words) : m_words(&words) {}

    void PutHeader();
    void FillHeader(unsigned int header);
    bool HasError() const { return m_error; }
    void PutWords(const uint32_t* words, uint32_t n);
    Utils::Vector<unsigned int>& GetWords() { return *m_words; }

private:
    Utils::Vector<unsigned int>* m_words;
    uint32_t m_headerIndex = 0;
    bool m_error = false;
};

// Appends of k words as one unit to either target.
template <typename Pool, typename... Words>
inline void Put(Pool& pool, Words... words)
{
    const uint32_t array[] = {static_cast<uint32_t>(words)...};
    pool.PutWords(array, sizeof...(Words));
}

template <typename Pool>
inline void PutWithCount(Pool& pool, unsigned roomWords, unsigned word)
{
    if constexpr (std::is_same_v<Pool, CommandListPool>) {
        pool.PutWithCount(roomWords, word);
    } else {
        pool.PutWords(&word, 1);
    }
}

template <typename Pool>
inline void PutHeader(Pool& pool, HeaderHandler* handler, unsigned payloadWords)
{
    if constexpr (std::is_same_v<Pool, CommandListPool>) {
        pool.PutHeader(handler, payloadWords);
    } else {
        pool.PutHeader();
    }
}

// Tracing hook of an emitted job; records nothing.
template <typename Pool>
inline void AppendJob(Pool&, uint64_t, const char*)
{
}

}  // namespace Core

#endif
