#include "platform/kmd/kmd_gles_queue.h"

#include <string.h>

#include "umd/utils/core/bits.h"

namespace Kmd {
namespace {

constexpr uint32_t OP_WAIT = 1;
constexpr uint32_t OP_SIGNAL = 3;

template <typename T>
T Field(const uint8_t* command, uint32_t offset)
{
    T value;
    memcpy(&value, command + offset, sizeof(T));
    return value;
}

uint64_t SlotAddress(const uint8_t* command)
{
    return Field<uint32_t>(command, 8) | static_cast<uint64_t>(Field<uint16_t>(command, 12)) << 32;
}

}  // namespace

uint32_t GlesRunRing(const uint8_t* ring, uint32_t readIndex, uint32_t writeIndex, const GlesRingHost& host,
                     uint64_t* consumed)
{
    readIndex %= GLES_RING_ENTRIES;
    writeIndex %= GLES_RING_ENTRIES;
    while (readIndex != writeIndex) {
        const uint8_t* command = ring + static_cast<uint64_t>(readIndex) * GLES_CMD_BYTES;
        uint16_t header = Field<uint16_t>(command, 4);
        uint32_t opcode = Utils::ExtractBits(header, 1, 10);
        uint64_t address = SlotAddress(command);
        uint64_t value = Field<uint64_t>(command, 16);
        if (command[0] == 2 && opcode == OP_WAIT) {
            uint8_t* word = host.word(host.model, address);
            uint64_t current = 0;
            if (word != nullptr) {
                memcpy(&current, word, sizeof(current));
            }
            // An unknown word never arrives: the ring stalls as on the GPU.
            if (word == nullptr || current < value) {
                break;
            }
        } else if (command[0] == 2 && opcode == OP_SIGNAL) {
            uint16_t tokenWord = Field<uint16_t>(command, 14);
            uint32_t token = (tokenWord & 1u) != 0 ? Utils::ExtractBits(tokenWord, 2, 14) : 0;
            host.signal(host.model, host.ownerFd, address, value, token);
        }
        // Barriers and anything else complete without effect on memory.
        readIndex = (readIndex + 1) % GLES_RING_ENTRIES;
        ++*consumed;
    }
    return readIndex;
}

}  // namespace Kmd
