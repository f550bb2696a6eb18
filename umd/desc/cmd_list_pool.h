// The targets the payload encoders append to: growable payload vectors of
// prebuilt instruction words here, and the command-list pools of
// command-buffer recording (declared only), with the header callbacks
// through which a pool closes and reopens an encoder's group.
#ifndef UMD_DESC_CMD_LIST_POOL_H
#define UMD_DESC_CMD_LIST_POOL_H

#include <cstdint>
#include <type_traits>

#include "umd/desc/cq_format.h"

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"

namespace Core {

using DescErrorCode = uint32_t;
constexpr DescErrorCode DESC_SUCCESS = 0;
constexpr DescErrorCode DESC_OUT_OF_DEVICE_MEMORY = 1;
constexpr DescErrorCode DESC_OUT_OF_HOST_MEMORY = 2;
constexpr DescErrorCode DESC_FAILURE = 3;

// The callbacks through which a pool closes and reopens an encoder's open
// SetDesc group around a list switch: before the switch, after it, and the
// encoder they act on.
struct HeaderHandler {
    void (*headerEnd)(void* user);
    void (*headerBegin)(void* user);
    void* user;
};

// The command-list pool the target-1 and target-2 encoders write into
// belongs to command-buffer recording; the encoders reach it only through
// templates, so its definition is needed where they are used.
class CommandList;
class CommandListPool;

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
