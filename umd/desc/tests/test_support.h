// Encoders and memory for the descriptor tests: a recording encoder that
// keeps every write it is handed, and a same-VA arena for command lists.
#ifndef UMD_DESC_TESTS_TEST_SUPPORT_H
#define UMD_DESC_TESTS_TEST_SUPPORT_H

#include <cstdint>
#include <vector>

#include "umd/desc/cmd_list_pool.h"

struct Write {
    unsigned bitPos;
    unsigned width;
    uint64_t value;
    unsigned carrierBits;
    bool operator==(const Write&) const = default;
};

// Records the writes of the field routine, with the carrier it chose.
template <int Target>
struct RecordingEncoder {
    static constexpr int target = Target;
    std::vector<Write> writes;
    template <typename V>
    void SetDesc(unsigned bitPos, unsigned width, V value)
    {
        writes.push_back({bitPos, width, static_cast<uint64_t>(value), static_cast<unsigned>(sizeof(V) * 8)});
    }
    template <unsigned Slot, typename Array, typename V>
    static void SetDescPayload(Array& array, unsigned bitPos, unsigned width, V value)
    {
        Core::CQ::SetDescPayloadInternal<Slot>(array, bitPos, width, value);
    }
    void SetDescHeaderCount(unsigned n) { headerCounts.push_back(n); }
    std::vector<unsigned> headerCounts;
};

// Command-list memory from a host arena (CPU address used as the GPU
// address, as with same-VA memory); lists are laid out back to back.
struct ListArena {
    std::vector<uint32_t> words = std::vector<uint32_t>(1 << 16, 0xDEADBEEFU);
    uint64_t used = 0;
    uint64_t failAfter = UINT64_MAX;   // allocations allowed before refusing
    static uint64_t Alloc(void* user, uint64_t bytes)
    {
        ListArena* a = static_cast<ListArena*>(user);
        if (a->failAfter == 0 || a->used + bytes / 4 > a->words.size()) {
            return 0;
        }
        --a->failAfter;
        uint64_t addr = reinterpret_cast<uint64_t>(a->words.data() + a->used);
        a->used += bytes / 4;
        return addr;
    }
};

inline std::vector<uint32_t> ListWords(const Core::CommandList* list)
{
    return list == nullptr ? std::vector<uint32_t>{}
                           : std::vector<uint32_t>(list->GetWords(), list->GetWords() + list->GetCount());
}

#endif
