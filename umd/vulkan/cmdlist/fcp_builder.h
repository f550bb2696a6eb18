// Jobs of the FCP command unit: the null job whose first 128 bits carry an
// FCP command, the program form of that command with its command data
// (constant-buffer entries, packages, the program's command record and its
// output command), the base every program-running operation derives from,
// and the buffer fill.
//
// FCP command data is addressed by the low 32 bits of its address only:
// every block here comes from the command buffer's same-address command
// memory, which lies in the one 4 GiB window the unit completes addresses
// from.
#ifndef UMD_VULKAN_CMDLIST_FCP_BUILDER_H
#define UMD_VULKAN_CMDLIST_FCP_BUILDER_H

#include <cstdint>

#include "umd/desc/fcp.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/cmdlist/job_emit.h"
#include "umd/vulkan/common/error_code.h"

namespace Core::Fcp {

constexpr uint32_t NULL_JOB_BYTES = 32;
constexpr uint32_t NULL_JOB_ALIGNMENT = 64;
// The unit's sizes count 16-byte units.
constexpr uint32_t OCTAWORD = 16;

// A zeroed block of FCP command data (16-byte aligned, same address),
// optionally of the memory type's system-cache variant; null when command
// memory is exhausted.
void* AllocCommandData(CommandMemAllocator& memory, uint32_t bytes, bool sysCache);

// A zeroed 32-byte null job with the emit's index, dependency, barrier and
// prefetch flags; null, with a warning, when command memory is exhausted.
GpuJdh* AllocNullJob(CommandMemAllocator& memory, const JobEmitInfo& emit);

// The command data of one program job; a builder fills everything but the
// program type in its Build.
struct Config {
    GpuFcpFcpFcpType fcpType;
    GpuFcpCmd* fcpCmd;
    GpuFcpCsharp* csharp;
    uint32_t csharpCount;
    GpuFcpPkc* pkc;
    uint32_t pkcCount;
};

// Writes the program command over a new null job and emits it: 0, or 1
// with nothing emitted when the null job cannot be had.
ErrorCode EmitFcp(CommandMemAllocator& memory, CommandListPool& pool, const Config& config, const JobEmitInfo& emit,
                  const char* label);

// What SetupOutputInternal writes into a program's command record.
struct fcpCmdParam {
    uint32_t inputSize;
    uint32_t dmaOutSize;
    uint32_t totalSize;
    uint32_t numOutput;
    uint64_t outputCmdAddr;     // 0, or an existing output command array
    uint64_t dmaOutAddr;        // destination byte address
    uint64_t fcpOutputTcmAddr;  // units
};

// The command record of a program with one output command (or the given
// output array); 0, or 1 when command memory is exhausted.
ErrorCode SetupOutputInternal(CommandMemAllocator& memory, GpuFcpCmd*& out, const fcpCmdParam& param);

// The base of every program-running operation T, which supplies
// Build(memory, pool, emit) -> ErrorCode to fill the config; a job is
// emitted only when Build succeeded.
template <typename T>
class FcpBuilder {
public:
    FcpBuilder(GpuFcpFcpFcpType type, const char* name) : label(name), config{type, nullptr, nullptr, 0, nullptr, 0} {}

    T* GetImpl() { return static_cast<T*>(this); }

    ErrorCode Emit(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit)
    {
        const ErrorCode result = GetImpl()->Build(memory, pool, emit);
        if (result != EC_SUCCESS) {
            return result;
        }
        return EmitFcp(memory, pool, config, emit, label);
    }

    const char* label;
    Config config;
};

// Fills `sizeInBytes` bytes from `dstAddress` with the repeated 32-bit
// value, in the byte order the value has in memory.  The whole words go
// through buffer-clear jobs of at most 0x2000000 words; the bytes of
// partial words at either end are copied from a pattern block by one DMA
// job, so no byte outside the range is written.  Only the last job may end
// the chain.
class BufferClear {
public:
    static constexpr uint64_t MAX_WORDS = DescLayout::Fcp::Bufclear::MAX_WORDS;

    BufferClear(uint32_t value, uint64_t dstAddress, uint64_t sizeInBytes, const char* name)
        : m_dstAddress(dstAddress), m_value(value), m_sizeInBytes(sizeInBytes), m_label(name)
    {
    }
    // 0 (nothing emitted for 0 bytes), or 1 when command memory is
    // exhausted; jobs emitted before the failure stay.
    ErrorCode Emit(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit) const;

private:
    uint64_t m_dstAddress;
    uint32_t m_value;
    uint64_t m_sizeInBytes;
    const char* m_label;
};

}  // namespace Core::Fcp

#endif
