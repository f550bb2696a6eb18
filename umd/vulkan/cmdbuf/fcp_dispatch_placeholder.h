// PLACEHOLDER (FCP program operations): the indirect-dispatch job that
// patches a stored compute job from the application's indirect buffer,
// until the program operations replace this header.
#ifndef UMD_VULKAN_CMDBUF_FCP_DISPATCH_PLACEHOLDER_H
#define UMD_VULKAN_CMDBUF_FCP_DISPATCH_PLACEHOLDER_H

#include <cstdint>

#include "umd/vulkan/cmdbuf/fcp_builder.h"

namespace Core::Fcp {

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
