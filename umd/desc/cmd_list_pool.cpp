/*
 * Appends instruction words to a caller's vector: PutHeader reserves a zero word, PutWords adds
 * payload, FillHeader patches the reserved word; after one failure these calls do nothing.
 */
#include "umd/desc/cmd_list_pool.h"

#include "umd/utils/secure/securec.h"

namespace Core {

void CommandPayloads::PutHeader()
{
    if (m_error) {
        return;
    }
    if (m_words->Size() > UINT32_MAX || !m_words->PushBack(0U)) {
        m_error = true;
        return;
    }
    // Kept as an index because later appends may move the vector's storage.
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
        // Drops the grown tail, so no unwritten words stay in the stream.
        m_words->Resize(old);
        m_error = true;
    }
}

}  // namespace Core
