// The 32-byte command of a GLES command ring, as the GLES kernel layer
// writes it and the kernel's queue front end reads it: one table of fields,
// bit offsets from the first byte (little-endian), and one routine each way.
#ifndef PLATFORM_UAPI_GLES_QUEUE_COMMAND_H
#define PLATFORM_UAPI_GLES_QUEUE_COMMAND_H

#include <cassert>
#include <cstdint>

namespace Kmd {

constexpr uint32_t GLES_CMD_BYTES = 32;
constexpr uint32_t GLES_RING_ENTRIES = 4096;

struct GlesCmdField {
    uint16_t firstBit;
    uint8_t width;
};

// Byte 0: the command format, always GLES_CMD_FORMAT_QUEUE.
constexpr GlesCmdField GLES_CMD_FORMAT = {0, 8};
// Bytes 4-5, the header: bit 0 clear, the opcode, a bit that is always set,
// whether a pipe selector follows, and the pipe.
constexpr GlesCmdField GLES_CMD_HEADER_ZERO = {32, 1};
constexpr GlesCmdField GLES_CMD_OPCODE = {33, 10};
constexpr GlesCmdField GLES_CMD_HEADER_MARK = {43, 1};
constexpr GlesCmdField GLES_CMD_PIPE_PRESENT = {44, 1};
constexpr GlesCmdField GLES_CMD_PIPE = {45, 3};
// Bytes 6-7: 1 for a signal, 0 for a wait, the barrier's own flag word.
constexpr GlesCmdField GLES_CMD_FLAGS = {48, 16};
// Bytes 8-13: the semaphore slot's 48-bit address.
constexpr GlesCmdField GLES_CMD_SLOT = {64, 48};
// Bytes 14-15, the token word of a signal: token x 4, plus 1 when the signal
// completes the token, plus 2 when the kernel also knows of it.
constexpr GlesCmdField GLES_CMD_TOKEN_COMPLETES = {112, 1};
constexpr GlesCmdField GLES_CMD_TOKEN_KERNEL = {113, 1};
constexpr GlesCmdField GLES_CMD_TOKEN = {114, 14};
// Bytes 16-23: the semaphore value.  Bytes 24-31 stay zero.
constexpr GlesCmdField GLES_CMD_VALUE = {128, 64};

constexpr uint64_t GLES_CMD_FORMAT_QUEUE = 2;
constexpr uint32_t GLES_CMD_OP_WAIT = 1;
constexpr uint32_t GLES_CMD_OP_BARRIER = 2;
constexpr uint32_t GLES_CMD_OP_SIGNAL = 3;

static_assert(GLES_CMD_VALUE.firstBit + GLES_CMD_VALUE.width <= GLES_CMD_BYTES * 8);

// Writes value into field of the command at command (the other bits
// unchanged).  A value wider than its field is a caller's mistake: debug
// builds stop on it, release builds keep the field's low bits.
inline void GlesCmdPut(uint8_t* command, GlesCmdField field, uint64_t value)
{
    assert(field.width == 64 || (value >> field.width) == 0);
    for (unsigned i = 0; i < field.width;) {
        const unsigned bit = field.firstBit + i;
        const unsigned shift = bit % 8;
        const unsigned take = 8 - shift < field.width - i ? 8 - shift : field.width - i;
        const uint8_t mask = static_cast<uint8_t>(((1u << take) - 1u) << shift);
        const uint8_t part = static_cast<uint8_t>((value >> i) << shift);
        command[bit / 8] = static_cast<uint8_t>((command[bit / 8] & ~mask) | (part & mask));
        i += take;
    }
}

inline uint64_t GlesCmdGet(const uint8_t* command, GlesCmdField field)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < field.width;) {
        const unsigned bit = field.firstBit + i;
        const unsigned shift = bit % 8;
        const unsigned take = 8 - shift < field.width - i ? 8 - shift : field.width - i;
        value |= static_cast<uint64_t>((command[bit / 8] >> shift) & ((1u << take) - 1u)) << i;
        i += take;
    }
    return value;
}

}  // namespace Kmd

#endif
