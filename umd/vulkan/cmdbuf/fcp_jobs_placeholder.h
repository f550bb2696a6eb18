// PLACEHOLDER (FCP job builders): the standalone jobs recording emits on
// its own, until the FCP builders of the auxiliary-job work replace this
// header: a null job carrying an emit's header, DMA copies, buffer clears
// and the indirect-dispatch job that patches a stored compute job from the
// application's indirect buffer.
#ifndef UMD_VULKAN_CMDBUF_FCP_JOBS_PLACEHOLDER_H
#define UMD_VULKAN_CMDBUF_FCP_JOBS_PLACEHOLDER_H

#include <cstdint>

#include "umd/mmngr/command_memory_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/cmdbuf/command_list_pool.h"
#include "umd/vulkan/cmdbuf/recording_state.h"
#include "umd/vulkan/cmdbuf/transfer_types.h"

namespace Core::Fcp {

constexpr uint32_t NULL_JOB_BYTES = 32;

// A zeroed 32-byte null job with the emit's index, dependency, barrier and
// prefetch flags: its address, or 0 with a warning when no command memory
// is left.
uint64_t AllocNullJob(CommandMemAllocator& memory, const JobEmitInfo& emit);

// A GPU copy of `size` bytes, or of every region between two bases, in
// pieces of at most 0x8000000 bytes and jobs of at most 1024 pieces; only
// the last job may end the chain.
class Dma {
public:
    Dma(uint64_t dst, uint64_t src, uint64_t size, const char* name)
        : m_dst(dst), m_src(src), m_single{0, 0, size}, m_regions(&m_single), m_count(1), m_name(name)
    {
    }
    Dma(uint64_t dstBase, uint64_t srcBase, uint32_t count, const BufferCopy* regions, const char* name)
        : m_dst(dstBase), m_src(srcBase), m_single{}, m_regions(regions), m_count(regions == nullptr ? 0 : count),
          m_name(name)
    {
    }
    Dma(const Dma&) = delete;
    Dma& operator=(const Dma&) = delete;
    // 1 when no command memory is left.
    ErrorCode Emit(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit) const;

private:
    uint64_t m_dst;
    uint64_t m_src;
    BufferCopy m_single;
    const BufferCopy* m_regions;
    uint32_t m_count;
    const char* m_name;
};

// Fills size / 4 words at dst with a value, in jobs of at most 0x2000000
// words each; only the last job may end the chain.
class BufferClear {
public:
    BufferClear(uint64_t dst, uint64_t size, uint32_t value) : m_dst(dst), m_size(size), m_value(value) {}
    // 1 when no command memory is left.
    ErrorCode Emit(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit) const;

private:
    uint64_t m_dst;
    uint64_t m_size;
    uint32_t m_value;
};

// The job that reads three group counts at the indirect address and
// rewrites the dimension words (32 bytes at offset 16) of the stored
// compute job.
class DispatchIndirect {
public:
    static constexpr uint32_t PATCH_OFFSET = 16;
    static constexpr uint32_t PATCH_BYTES = 32;

    DispatchIndirect(uint64_t indirectAddress, uint64_t storedCjd, uint32_t coreCount)
        : m_indirect(indirectAddress), m_storedCjd(storedCjd), m_coreCount(coreCount)
    {
    }
    ErrorCode Emit(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit) const;

private:
    uint64_t m_indirect;
    uint64_t m_storedCjd;
    uint32_t m_coreCount;
};

}  // namespace Core::Fcp

#endif
