// Encoders and memory for the descriptor tests: a recording encoder that
// keeps every write it is handed, and a same-VA arena for command lists.
#ifndef UMD_DESC_TESTS_TEST_SUPPORT_H
#define UMD_DESC_TESTS_TEST_SUPPORT_H

#include <cstdint>
#include <vector>

#include "umd/desc/cq_format.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/pso.h"

// Writes into a command area's bytes, as recording does.
using AreaEncoder = Core::PayloadEncoder<2, Core::CommandListPool>;

// A 660-byte Pso image mapped at descriptor-state bit 20992, as pipelines
// build theirs, and an encoder that writes into it.
struct PsoImage {
    alignas(64) GpuPso pso{};
    Core::PayloadEncoder<2, Core::CommandPayloads> enc{nullptr, &pso, sizeof(pso), DescLayout::Pso::STATE_BASE_BIT};
    // Bits of the image, named by their descriptor-state bit.
    uint64_t Bits(unsigned stateBit, unsigned width) const
    {
        return DescLayout::GetBits(pso.bytes, stateBit - DescLayout::Pso::STATE_BASE_BIT, width);
    }
};

// The value whose stored form is all ones: 0 for minus-one fields.
template <typename L>
typename L::FieldType AllOnes()
{
    if constexpr (L::conv == DescLayout::Conv::MinusOne) {
        return typename L::FieldType{0};
    } else {
        return static_cast<typename L::FieldType>(~0UL);
    }
}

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
