// Encoders and memory for the descriptor tests: a recording encoder that
// keeps every write it is handed, and a same-VA arena for command lists.
#ifndef UMD_DESC_TESTS_TEST_SUPPORT_H
#define UMD_DESC_TESTS_TEST_SUPPORT_H

#include <cstdint>
#include <vector>

#include "umd/desc/cq_format.h"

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

#endif
