// The device's side of a semaphore word that the host moves too.  A wait
// that sees a word reach its value goes on to read what the host wrote
// before it moved the word (descriptors, run lists), so the word is read
// with acquire and written with release, as the host's own accesses are.
// A word off its natural alignment cannot be accessed atomically; it is
// copied, as the device would tear it.
#ifndef PLATFORM_KMD_KMD_SEM_WORD_H
#define PLATFORM_KMD_KMD_SEM_WORD_H

#include <stdint.h>
#include <string.h>

namespace Kmd {

inline uint64_t SemWordLoad(const uint8_t* word)
{
    if ((reinterpret_cast<uintptr_t>(word) & (sizeof(uint64_t) - 1)) != 0) {
        uint64_t value = 0;
        memcpy(&value, word, sizeof(value));
        return value;
    }
    return __atomic_load_n(reinterpret_cast<const uint64_t*>(word), __ATOMIC_ACQUIRE);
}

inline void SemWordStore(uint8_t* word, uint64_t value)
{
    if ((reinterpret_cast<uintptr_t>(word) & (sizeof(uint64_t) - 1)) != 0) {
        memcpy(word, &value, sizeof(value));
        return;
    }
    __atomic_store_n(reinterpret_cast<uint64_t*>(word), value, __ATOMIC_RELEASE);
}

}  // namespace Kmd

#endif
