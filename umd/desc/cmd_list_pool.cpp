#include "umd/desc/cmd_list_pool.h"

#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/secure/securec.h"

namespace Core {

namespace {

// Command-list memory from the command-memory allocator's first command
// type, 64-byte aligned.
uint64_t FromCommandMemory(void* user, uint64_t bytes)
{
    return static_cast<CommandMemAllocator*>(user)->AllocSameVa(bytes, 64, DEV_MEM_TYPE_CMD_FIRST);
}

}  // namespace

CommandListPool::CommandListPool(const HostMemAllocator& allocator, uint64_t nullJob, void*)
    : m_allocator(allocator), m_nullJob(nullJob), m_lists(m_allocator)
{
}

CommandListPool::~CommandListPool()
{
    for (uint64_t i = 0; i < m_lists.Size(); ++i) {
        m_allocator.DeleteObject(m_lists[i]);
    }
}

void CommandListPool::SetCommandMemAllocator(CommandMemAllocator* allocator)
{
    SetListMemory(allocator == nullptr ? nullptr : &FromCommandMemory, allocator);
}

void CommandListPool::SetListMemory(ListMemoryFn fn, void* user)
{
    m_memoryFn = fn;
    m_memoryUser = user;
}

DescErrorCode CommandListPool::PrepareNewCommandListInternal(uint32_t bytes, int32_t)
{
    EndCommandList(false);
    if (m_error) {
        return DESC_OUT_OF_HOST_MEMORY;
    }
    const uint32_t size = bytes > m_listBytes ? bytes : m_listBytes;
    const uint64_t addr = m_memoryFn == nullptr ? 0 : m_memoryFn(m_memoryUser, size);
    CommandList* list = addr == 0 ? nullptr : m_allocator.NewObject<CommandList>();
    if (list == nullptr || !m_lists.PushBack(list)) {
        m_allocator.DeleteObject(list);
        m_error = true;
        return DESC_OUT_OF_HOST_MEMORY;
    }
    list->m_addr = addr;
    list->m_words = reinterpret_cast<uint32_t*>(addr);
    list->m_capacity = size / 4;
    m_current = list;
    return DESC_SUCCESS;
}

bool CommandListPool::MakeRoom(uint32_t words)
{
    if (m_error) {
        return false;
    }
    if (m_current != nullptr && m_current->Room() >= words) {
        return true;
    }
    HeaderHandler* handler = m_handler;
    if (handler != nullptr) {
        handler->headerEnd(handler->user);
    }
    const uint64_t bytes = static_cast<uint64_t>(words) * 4U;
    if (bytes > UINT32_MAX) {
        m_error = true;
        return false;
    }
    PrepareNewCommandListInternal(static_cast<uint32_t>(bytes), Gpu::EMIT_CHANNEL_NONE);
    if (handler != nullptr && !m_error) {
        handler->headerBegin(handler->user);
    }
    return !m_error && m_current != nullptr && m_current->Room() >= words;
}

void CommandListPool::PutWords(const uint32_t* words, uint32_t n)
{
    if (n == 0 || !MakeRoom(n)) {
        return;
    }
    if (memcpy_s(m_current->m_words + m_current->m_count, static_cast<size_t>(m_current->Room()) * 4U, words,
                 static_cast<size_t>(n) * 4U) != 0) {
        m_error = true;
        return;
    }
    m_current->m_count += n;
}

void CommandListPool::PutWithCount(uint32_t roomWords, uint32_t word)
{
    if (!MakeRoom(roomWords > 0 ? roomWords : 1)) {
        return;
    }
    m_current->m_words[m_current->m_count++] = word;
}

void CommandListPool::PutReserved(const uint32_t* words, uint32_t n)
{
    if (m_error || n == 0) {
        return;
    }
    // The announcing header reserved the room; a block that does not fit
    // behind it would be written past the list, so the recording fails.
    if (m_current == nullptr || m_current->Room() < n) {
        m_error = true;
        return;
    }
    if (memcpy_s(m_current->m_words + m_current->m_count, static_cast<size_t>(m_current->Room()) * 4U, words,
                 static_cast<size_t>(n) * 4U) != 0) {
        m_error = true;
        return;
    }
    m_current->m_count += n;
}

void CommandListPool::Put(const Utils::Vector<unsigned int>& words)
{
    if (words.Empty()) {
        return;
    }
    if (words.Size() > UINT32_MAX / 4U) {
        m_error = true;
        return;
    }
    PutWords(words.Data(), static_cast<uint32_t>(words.Size()));
}

void CommandListPool::PutHeader(HeaderHandler* handler, uint32_t payloadWords)
{
    if (m_error) {
        return;
    }
    const uint64_t room = static_cast<uint64_t>(payloadWords) + 1U;
    if (!MakeRoom(room > UINT32_MAX / 4U ? UINT32_MAX / 4U : static_cast<uint32_t>(room))) {
        return;
    }
    m_current->m_headerPos = m_current->m_count;
    ++m_current->m_count;
    m_handler = handler;
}

void CommandListPool::FillHeader(uint32_t header)
{
    if (m_error) {
        return;
    }
    m_handler = nullptr;
    if (m_current == nullptr || m_current->m_headerPos == CommandList::NONE) {
        return;
    }
    if (header != 0) {
        m_current->m_words[m_current->m_headerPos] = header;
    } else {
        // Nothing followed the reserved word: it is the list's last.
        --m_current->m_count;
    }
    m_current->m_headerPos = CommandList::NONE;
}

void CommandListPool::CheckEmitInfo(int32_t channel, uint64_t, bool, const char*)
{
    if (channel != m_emitChannel && !m_emitChainEnd) {
        EndCommandList(true);
    }
}

void CommandListPool::SetEmitInfo(int32_t channel, bool chainEnd)
{
    m_emitMask.Append(channel);
    m_emitChannel = channel;
    m_emitChainEnd = chainEnd;
    if (m_current != nullptr && m_current->m_count >= 3) {
        m_current->m_emitPos = m_current->m_count - 3;
        m_current->SetJobType(channel);
        m_lastEmitList = m_current;
    } else {
        m_lastEmitList = nullptr;
    }
}

void CommandListPool::EndCommandList(bool chainEnd)
{
    if (m_error) {
        return;
    }
    if (chainEnd && !m_emitChainEnd && m_lastEmitList != nullptr &&
        m_lastEmitList->m_emitPos != CommandList::NONE) {
        CQ::ModifyChainEnd(m_lastEmitList->m_words + m_lastEmitList->m_emitPos, true);
        m_emitChainEnd = true;
    }
    if (m_current != nullptr) {
        // PLACEHOLDER: the closing patches of a list (a list ends with an
        // Emit, alignment padding with the null job) come with the
        // command-list work; closing only stops further appends here.
        if (!m_emitChainEnd) {
            m_current->SetJobType(m_emitChannel);
        }
        m_current->m_capacity = m_current->m_count;
        m_current = nullptr;
    }
}

void CommandPayloads::PutHeader()
{
    if (m_error) {
        return;
    }
    if (m_words->Size() > UINT32_MAX || !m_words->PushBack(0U)) {
        m_error = true;
        return;
    }
    m_headerIndex = static_cast<uint32_t>(m_words->Size() - 1);
}

void CommandPayloads::FillHeader(unsigned int header)
{
    if (m_error) {
        return;
    }
    if (m_headerIndex < m_words->Size()) {
        (*m_words)[m_headerIndex] = header;
    }
    m_headerIndex = 0;
}

void CommandPayloads::PutWords(const uint32_t* words, uint32_t n)
{
    if (m_error || n == 0) {
        return;
    }
    const uint64_t old = m_words->Size();
    if (!m_words->Resize(old + n)) {
        m_error = true;
        return;
    }
    if (memcpy_s(m_words->Data() + old, static_cast<size_t>(n) * 4U, words, static_cast<size_t>(n) * 4U) != 0) {
        m_words->Resize(old);
        m_error = true;
    }
}

}  // namespace Core
