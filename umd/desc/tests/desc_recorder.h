// Test support for the fixed-function descriptor tests: an instruction
// recorder over a payload vector, the expected words of one SetDesc field,
// and a descriptor-state image that recorded instructions are replayed
// into, as the command processor applies them.
#ifndef UMD_DESC_TESTS_DESC_RECORDER_H
#define UMD_DESC_TESTS_DESC_RECORDER_H

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "umd/desc/desc_field.h"
#include "umd/desc/payload_encoder.h"

struct InstructionRecorder {
    Core::HostMemAllocator host;
    Utils::Vector<unsigned int> words{host};
    Core::CommandPayloads payloads{words};
    Core::PayloadEncoder<1, Core::CommandPayloads> encoder{&payloads};

    std::vector<uint32_t> Words() const { return std::vector<uint32_t>(words.Begin(), words.End()); }
};

// The three words of one SetDesc instruction.
inline std::vector<uint32_t> Inst(unsigned bit, unsigned width, unsigned long value)
{
    const auto t = Core::CQ::SetDescWords(bit, width, value);
    return {t[0], t[1], t[2]};
}

inline std::vector<uint32_t> Cat(std::initializer_list<std::vector<uint32_t>> parts)
{
    std::vector<uint32_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

template <size_t N>
std::vector<uint32_t> AsVector(const std::array<unsigned int, N>& a)
{
    return std::vector<uint32_t>(a.begin(), a.end());
}

// Descriptor state bytes [first, first + N) that recorded instructions are
// replayed into.
template <size_t N>
struct StateImage {
    explicit StateImage(unsigned firstByte, uint8_t fill = 0) : first(firstByte) { bytes.fill(fill); }

    // A stream of instructions, headers included.
    void Replay(const std::vector<uint32_t>& words)
    {
        Core::PayloadEncoder<2, Core::CommandPayloads> e(nullptr, bytes.data(), bytes.size(), first * 8);
        Core::CQ::InstEncoder::Encode(e, nullptr, words.data(), words.size());
    }
    // Bare SetDesc fields (three words each), as one group.
    void ReplayFields(const std::vector<uint32_t>& fields)
    {
        std::vector<uint32_t> words{Core::CQ::GetSetDescHeader(static_cast<unsigned>(fields.size() / 3))};
        words.insert(words.end(), fields.begin(), fields.end());
        Replay(words);
    }
    uint64_t Bits(unsigned stateBit, unsigned width) const
    {
        return DescLayout::GetBits(bytes.data(), stateBit - first * 8, width);
    }
    uint8_t Byte(unsigned stateByte) const { return bytes[stateByte - first]; }

    unsigned first;
    std::array<uint8_t, N> bytes;
};

#endif
