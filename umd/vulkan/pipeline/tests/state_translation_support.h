// Shared by the state-translator tests: a PSO image with its target-2
// encoder, payload lists with their instruction encoders, and the
// descriptor state a list leaves after the emulated command processor ran
// it.
#ifndef UMD_VULKAN_PIPELINE_TESTS_STATE_TRANSLATION_SUPPORT_H
#define UMD_VULKAN_PIPELINE_TESTS_STATE_TRANSLATION_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/kmd/kmd_cp.h"
#include "umd/desc/desc_field.h"
#include "umd/desc/payload_encoder.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/pipeline/pipeline_info.h"

namespace StateTranslationSupport {

using ListEncoder = Core::PayloadEncoder<1, Core::CommandPayloads>;
using ImageEncoder = Core::PayloadEncoder<2, Core::CommandPayloads>;

constexpr unsigned PSO_BASE = 20992;
constexpr unsigned PSO_BYTES = 660;

// A variant's PSO image and the encoder that writes it.
struct PsoImage {
    explicit PsoImage(Core::HostMemAllocator& host)
        : words(host), payloads(words), encoder(&payloads, bytes, PSO_BYTES, PSO_BASE)
    {
    }
    // A field by its absolute bit, as the command area numbers it.
    uint64_t Bits(unsigned absoluteBit, unsigned width) const
    {
        return DescLayout::GetBits(bytes, absoluteBit - PSO_BASE, width);
    }
    uint8_t bytes[PSO_BYTES] = {};
    Utils::Vector<unsigned int> words;
    Core::CommandPayloads payloads;
    ImageEncoder encoder;
};

// A payload list with one open group.
struct List {
    explicit List(Core::HostMemAllocator& host) : words(host), payloads(words), encoder(&payloads)
    {
        encoder.BeginSetDesc(0);
    }
    void Close() { encoder.EndSetDesc(); }
    uint32_t Writes() const { return encoder.GetCount(); }
    // The instruction words after the group header.
    std::vector<uint32_t> Instructions() const
    {
        return std::vector<uint32_t>(words.Data() + 1, words.Data() + words.Size());
    }
    Utils::Vector<unsigned int> words;
    Core::CommandPayloads payloads;
    ListEncoder encoder;
};

// The descriptor state after the command processor ran a list.
struct Tcm {
    std::vector<uint8_t> bytes;
    uint64_t Bits(unsigned bit, unsigned width) const { return DescLayout::GetBits(bytes.data(), bit, width); }
    float Float(unsigned byte) const
    {
        float value = 0.0f;
        std::memcpy(&value, bytes.data() + byte, sizeof(value));
        return value;
    }
};

inline Tcm RunList(const Utils::Vector<unsigned int>& list)
{
    Kmd::CpMemory memory{nullptr, [](void*, uint64_t address, uint64_t) -> uint8_t* {
                             return address == 0 ? nullptr : reinterpret_cast<uint8_t*>(address);
                         }};
    Kmd::CommandProcessor cp;
    EXPECT_TRUE(cp.Run(reinterpret_cast<uint64_t>(list.Data()), static_cast<uint32_t>(list.Size()), memory))
        << cp.Fault() << " at " << cp.FaultWord();
    return Tcm{std::vector<uint8_t>(cp.Tcm(), cp.Tcm() + Kmd::CP_TCM_BYTES)};
}

// One SetDesc instruction: {bit | (width - 1) << 16, low, high}.
struct Instruction {
    uint32_t bit;
    uint32_t width;
    uint64_t value;
};

inline std::vector<Instruction> Decode(const std::vector<uint32_t>& words)
{
    std::vector<Instruction> out;
    for (size_t i = 0; i + 2 < words.size(); i += 3) {
        out.push_back({words[i] & 0xFFFFU, (words[i] >> 16) + 1, words[i + 1] | uint64_t{words[i + 2]} << 32});
    }
    return out;
}

}  // namespace StateTranslationSupport

#endif
