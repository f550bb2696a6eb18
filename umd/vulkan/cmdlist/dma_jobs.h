// DMA jobs: FCP jobs whose command is a list of 16-byte copy commands, each
// moving 1 to 0x8000000 bytes; one job runs 1 to 1024 of them.
#ifndef UMD_VULKAN_CMDLIST_DMA_JOBS_H
#define UMD_VULKAN_CMDLIST_DMA_JOBS_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/cmdlist/fcp_builder.h"

namespace Core {

// One region of a buffer copy, laid out like VkBufferCopy so that the entry
// points pass the application's array through unchanged.
struct BufferCopy {
    uint64_t srcOffset;
    uint64_t dstOffset;
    uint64_t size;
};
static_assert(sizeof(BufferCopy) == sizeof(VkBufferCopy), "BufferCopy keeps the layout of VkBufferCopy");

}  // namespace Core

namespace Core::Fcp {

constexpr uint64_t DMA_MAX_BYTES = DescLayout::DmaCmd::MAX_BYTES;
constexpr uint32_t DMA_MAX_COMMANDS = DescLayout::Fcp::Dma::MAX_COMMANDS;

// Commands needed to copy `bytes`: 0 for 0 bytes.
constexpr uint64_t DmaCommandCount(uint64_t bytes)
{
    return bytes / DMA_MAX_BYTES + (bytes % DMA_MAX_BYTES != 0 ? 1 : 0);
}

// Copies regions between two base addresses, in commands of at most
// 0x8000000 bytes and jobs of at most 1024 commands; only the last job may
// end the chain.
class Dma {
public:
    Dma(uint64_t dstAddress, uint64_t srcAddress, uint64_t size, const char* name)
        : m_dstAddress(dstAddress), m_srcAddress(srcAddress), m_regionCount(1), m_regions(&m_singleRegion),
          m_label(name), m_singleRegion{0, 0, size}
    {
    }
    // The regions must outlive Emit.
    Dma(uint64_t dstAddress, uint64_t srcAddress, uint32_t regionCount, const BufferCopy* regions, const char* name)
        : m_dstAddress(dstAddress), m_srcAddress(srcAddress), m_regionCount(regions == nullptr ? 0 : regionCount),
          m_regions(regions), m_label(name), m_singleRegion{0, 0, 0}
    {
    }
    Dma(const Dma&) = delete;
    Dma& operator=(const Dma&) = delete;

    // 0 (nothing emitted when every region is empty), or 1 when command
    // memory is exhausted; jobs emitted before a failure stay.
    ErrorCode Emit(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit) const;

private:
    uint64_t m_dstAddress;
    uint64_t m_srcAddress;
    uint32_t m_regionCount;
    const BufferCopy* m_regions;
    const char* m_label;
    BufferCopy m_singleRegion;
};

// Collects copy commands one region at a time into an array of `capacity`
// commands and emits them; a region above 0x8000000 bytes takes one command
// per piece.
class SimpleDmaCollector {
public:
    SimpleDmaCollector(uint32_t capacity, const char* name) : m_capacity(capacity), m_label(name) {}
    SimpleDmaCollector(const SimpleDmaCollector&) = delete;
    SimpleDmaCollector& operator=(const SimpleDmaCollector&) = delete;

    // 0, or 1 when command memory is exhausted.
    ErrorCode Init(CommandMemAllocator& memory);
    // 0; 3 with nothing added when the collector is not initialised or the
    // region's commands do not fit the room left; a size of 0 adds nothing.
    ErrorCode AddRegion(uint64_t dstAddress, uint64_t srcAddress, uint64_t size);
    // 0 (nothing emitted without commands), 1 when command memory is
    // exhausted, 3 when a region was refused, so that a copy is never
    // recorded with a piece missing.
    ErrorCode Emit(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit) const;

    uint32_t GetCount() const { return m_count; }

private:
    uint32_t m_count = 0;
    uint32_t m_capacity;
    const char* m_label;
    GpuDmaCmd* m_commands = nullptr;
    bool m_refused = false;
};

// Reserves a job and `commandCount` commands at Init and lets a callback
// write the commands (and, if it wants, bits of the FCP command area)
// just before the job is emitted.
class IndirectDma {
public:
    using FillCallback = void (*)(GpuFcp* fcp, GpuDmaCmd* commands, unsigned int count, const void* userData);

    IndirectDma(uint32_t commandCount, const char* name) : m_commandCount(commandCount), m_label(name) {}
    IndirectDma(const IndirectDma&) = delete;
    IndirectDma& operator=(const IndirectDma&) = delete;

    // 0; 1 when command memory is exhausted; 3 for a count outside 1..1024
    // or no callback.
    ErrorCode Init(CommandMemAllocator& memory, const JobEmitInfo& emit, FillCallback fill, void* userData);
    // 0, or 3 when Init did not succeed.
    ErrorCode Emit(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit) const;

private:
    uint32_t m_commandCount;
    const char* m_label;
    GpuJdh* m_nullJob = nullptr;
    GpuDmaCmd* m_commands = nullptr;
    int32_t m_channel = 0;
    FillCallback m_fillCallback = nullptr;
    void* m_userData = nullptr;
};

}  // namespace Core::Fcp

#endif
