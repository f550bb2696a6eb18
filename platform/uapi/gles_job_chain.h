// The job chains a GLES command queue runs: the 64-byte job header, the
// 12-byte run entries of a run list and the queue command that jumps to a
// run list.  The driver writes them and the kernel's queue front end reads
// them through these tables (bit offsets from the record's first byte,
// little-endian) and the GlesCmdPut/GlesCmdGet routines.
#ifndef PLATFORM_UAPI_GLES_JOB_CHAIN_H
#define PLATFORM_UAPI_GLES_JOB_CHAIN_H

#include <cstdint>

#include "platform/uapi/gles_queue_command.h"

namespace Kmd {

// Job header: two status words, the type byte, the flag byte, the job's
// index and its two dependency indexes within its chain, the next job.
constexpr uint32_t GLES_JOB_BYTES = 64;
constexpr uint32_t GLES_JOB_PAYLOAD_OFFSET = 32;
constexpr GlesCmdField GLES_JOB_STATUS = {0, 64};
constexpr GlesCmdField GLES_JOB_STATUS2 = {64, 64};
constexpr GlesCmdField GLES_JOB_TYPE_ZERO = {128, 1};
constexpr GlesCmdField GLES_JOB_TYPE = {129, 7};
constexpr GlesCmdField GLES_JOB_BARRIER = {136, 1};
constexpr GlesCmdField GLES_JOB_SUPPRESS_PREFETCH = {139, 1};
// Cleared whenever the dependency indexes are set.
constexpr GlesCmdField GLES_JOB_DEPENDENCY_MODE = {142, 2};
constexpr GlesCmdField GLES_JOB_INDEX = {144, 16};
constexpr GlesCmdField GLES_JOB_DEPENDENCY1 = {160, 16};
constexpr GlesCmdField GLES_JOB_DEPENDENCY2 = {176, 16};
constexpr GlesCmdField GLES_JOB_NEXT = {192, 64};

// JobType values; the type byte (byte 16) holds the value shifted left by
// one, so a render job's byte is 10.
constexpr uint32_t GLES_JOB_NULL = 0;
constexpr uint32_t GLES_JOB_HEAP_START = 1;
constexpr uint32_t GLES_JOB_CACHE_FLUSH = 2;
constexpr uint32_t GLES_JOB_COMPUTE = 3;
constexpr uint32_t GLES_JOB_BINNING = 4;
constexpr uint32_t GLES_JOB_RENDER = 5;
constexpr uint32_t GLES_JOB_WRAPPER = 6;
constexpr uint32_t GLES_JOB_COUNTER = 8;
constexpr uint32_t GLES_JOB_TILER = 9;
constexpr uint8_t GlesJobTypeByte(uint32_t type)
{
    return static_cast<uint8_t>(type << 1);
}
// The largest index of a chain: the job that takes it also takes the
// barrier bit, and the next job starts again at 1.
constexpr uint32_t GLES_JOB_INDEX_LAST = 0xFFFF;

// A render job's payload: the 32-bit frame-buffer descriptor pointer (its
// high half is that of the job's own address) and the target count.
constexpr GlesCmdField GLES_RENDER_JOB_FBD = {320, 32};
constexpr GlesCmdField GLES_RENDER_JOB_TARGETS = {395, 4};

// Run entry: opcode 11, a set mark bit, the job slot, the constant 2, the
// job's 48-bit address and the end-of-list flag.  The first 32-bit word is
// 0x21016 for slot 0 and 0x23016 for slot 1.
constexpr uint32_t GLES_RUN_ENTRY_BYTES = 12;
constexpr uint32_t GLES_RUN_LIST_ALIGN = 32;
constexpr GlesCmdField GLES_RUN_ZERO = {0, 1};
constexpr GlesCmdField GLES_RUN_OPCODE = {1, 10};
constexpr GlesCmdField GLES_RUN_ZERO2 = {11, 1};
constexpr GlesCmdField GLES_RUN_MARK = {12, 1};
constexpr GlesCmdField GLES_RUN_SLOT = {13, 3};
constexpr GlesCmdField GLES_RUN_CONSTANT = {16, 16};
constexpr GlesCmdField GLES_RUN_ADDRESS_LOW = {32, 32};
constexpr GlesCmdField GLES_RUN_ADDRESS_HIGH = {64, 16};
constexpr GlesCmdField GLES_RUN_END = {80, 1};
constexpr uint32_t GLES_RUN_OPCODE_RUN = 11;
constexpr uint32_t GLES_RUN_CONSTANT_VALUE = 2;
constexpr uint32_t GLES_RUN_SLOTS = 3;

// Jump command: a queue command whose format bits (the low two bits of
// byte 0) are clear.  The run list's address (32-byte aligned, so its low
// bits are the format) and its length in 32-bit words.
constexpr GlesCmdField GLES_JUMP_FORMAT = {0, 2};
constexpr GlesCmdField GLES_JUMP_ADDRESS_LOW = {0, 32};
constexpr GlesCmdField GLES_JUMP_ADDRESS_HIGH = {32, 16};
constexpr GlesCmdField GLES_JUMP_LENGTH = {64, 32};
constexpr uint64_t GLES_CMD_FORMAT_JUMP = 0;

// Counter sample command: a queue-format barrier with the header mark and
// the flag byte 0x3B.
constexpr uint64_t GLES_CMD_COUNTER_SAMPLE_FLAGS = 0x3B;

// Counter job payload: the 48-bit counter-buffer address and the select
// byte (bits 0-4 the counter set, bit 7 the dump flag).
constexpr GlesCmdField GLES_COUNTER_JOB_BUFFER = {256, 48};
constexpr GlesCmdField GLES_COUNTER_JOB_SET = {448, 5};
// What the emulated GPU writes into a counter buffer when it runs a
// counter job: GLES_COUNTER_BLOCK_BYTES of 32-bit words, word i of set s
// being GlesCounterPattern(s, i).  A real GPU writes its counters there.
constexpr uint32_t GLES_COUNTER_BLOCK_BYTES = 3840;
constexpr uint32_t GlesCounterPattern(uint32_t set, uint32_t word)
{
    return (set << 24) | (word * 3u + 1u);
}

// Frame-buffer descriptor: a 128-byte header and 64 bytes per render
// target; the target count is a 4-bit field at bit 96.
constexpr uint32_t GLES_FBD_HEADER_BYTES = 128;
constexpr uint32_t GLES_RTD_BYTES = 64;
constexpr GlesCmdField GLES_FBD_RT_NUMBER = {96, 4};
constexpr GlesCmdField GLES_RTD_WRITEBACK_ENABLE = {12, 1};
constexpr GlesCmdField GLES_RTD_WRITE_ADDRESS = {64, 64};

}  // namespace Kmd

#endif
