// An application's blob cache in memory, reached through a CPOM compiler
// context as the EGL callbacks reach it, with counts of what was asked.
#ifndef GLES_CPOM_TESTS_CPOM_CACHE_FIXTURE_H
#define GLES_CPOM_TESTS_CPOM_CACHE_FIXTURE_H

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gles/cpom/cpom_module.h"

// Keeps blobs in a map behind a cpom_compiler_context whose static callbacks store and look them
// up. The callbacks ignore their context argument and reach the cache through s_current, which the
// constructor sets and the destructor clears. Let only one instance live at a time: a second takes
// over the callbacks, and its destruction leaves them a null pointer. StageRecord stands apart and
// builds record bytes.
struct MemoryBlobCache {
    std::map<std::string, std::vector<uint8_t>> values;
    uint32_t sets = 0;
    uint32_t gets = 0;
    cpom_compiler_context context = {Set, Get, nullptr};

    static MemoryBlobCache* s_current;

    MemoryBlobCache() { s_current = this; }
    ~MemoryBlobCache() { s_current = nullptr; }

    static std::string Key(const void* key, cpom_blob_size size)
    {
        return std::string(static_cast<const char*>(key), static_cast<size_t>(size));
    }
    static void Set(const void* key, cpom_blob_size key_size, const void* value, cpom_blob_size value_size,
                    cctx_context*)
    {
        const auto* bytes = static_cast<const uint8_t*>(value);
        s_current->values[Key(key, key_size)].assign(bytes, bytes + value_size);
        ++s_current->sets;
    }
    static cpom_blob_size Get(const void* key, cpom_blob_size key_size, void* value, cpom_blob_size value_size,
                              cctx_context*)
    {
        ++s_current->gets;
        auto it = s_current->values.find(Key(key, key_size));
        if (it == s_current->values.end()) {
            return 0;
        }
        const auto size = static_cast<cpom_blob_size>(it->second.size());
        // The stored size is returned even when nothing is copied, so a caller can ask with a null
        // value first and call again with enough room; both calls count in gets.
        if (value != nullptr && value_size >= size) {
            memcpy(value, it->second.data(), it->second.size());
        }
        return size;
    }
    std::vector<uint8_t>* Find(const uint8_t* key)
    {
        auto it = values.find(Key(key, 20));
        return it != values.end() ? &it->second : nullptr;
    }
};

inline MemoryBlobCache* MemoryBlobCache::s_current = nullptr;

// A stage-binary record: an optional 4-byte tag, the u64 size b, then the
// bytes.
inline std::vector<uint8_t> StageRecord(const char* tag, uint64_t b, const std::vector<uint8_t>& bytes)
{
    // b is written as given, not taken from bytes, so the two may disagree. A tag and 3 bytes give
    // 4 + 8 + 3 = 15 bytes.
    std::vector<uint8_t> v;
    if (tag != nullptr) {
        v.assign(tag, tag + 4);
    }
    v.resize(v.size() + 8);
    memcpy(&v[v.size() - 8], &b, 8);
    v.insert(v.end(), bytes.begin(), bytes.end());
    return v;
}

#endif
