// PLACEHOLDER (FCP job builders): the standalone jobs recording emits on
// its own, until the FCP builders of the auxiliary-job work replace this
// header: a null job carrying an emit's header, a DMA copy of one region,
// and the indirect-dispatch job that patches a stored compute job from the
// application's indirect buffer.
#ifndef UMD_VULKAN_CMDBUF_FCP_JOBS_PLACEHOLDER_H
#define UMD_VULKAN_CMDBUF_FCP_JOBS_PLACEHOLDER_H

#include <cstdint>

#include "umd/mmngr/command_memory_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/cmdbuf/command_list_pool.h"
#include "umd/vulkan/cmdbuf/recording_state.h"

namespace Core::Fcp {

constexpr uint32_t NULL_JOB_BYTES = 32;

// A zeroed 32-byte null job with the emit's index, dependency, barrier and
// prefetch flags: its address, or 0 with a warning when no command memory
// is left.
uint64_t AllocNullJob(CommandMemAllocator& memory, const JobEmitInfo& emit);

// A GPU copy of `size` bytes, in pieces of at most 0x8000000 bytes and
// jobs of at most 1024 pieces.
class Dma {
public:
    Dma(uint64_t dst, uint64_t src, uint64_t size, const char* name) : m_dst(dst), m_src(src), m_size(size), m_name(name)
    {
    }
    ErrorCode Emit(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit) const;

private:
    uint64_t m_dst;
    uint64_t m_src;
    uint64_t m_size;
    const char* m_name;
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
