// Set-value jobs: the GPU writes one value (an immediate, a time stamp or
// a chain-end mark) to an address when the job runs.
#ifndef UMD_VULKAN_CMDLIST_SET_VALUE_JOB_H
#define UMD_VULKAN_CMDLIST_SET_VALUE_JOB_H

#include <cstdint>

#include "umd/desc/svd_cfd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/cmdlist/job_emit.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

class SetValueJobBuilder {
public:
    static constexpr uint32_t JOB_BYTES = DescLayout::Svd::BYTES;
    static constexpr uint32_t JOB_ALIGNMENT = 64;

    struct Config {
        uint64_t writePointer;
        GpuSvdValueDescriptor valueDescriptor;
        uint64_t immediateValue;
        GpuSvdInterruptEn interruptEn;
        uint32_t token;
    };

    SetValueJobBuilder(const Config& config, const char* name) : m_config(config), m_label(name) {}

    // 0, or 1 with nothing emitted when command memory is exhausted.
    ErrorCode Emit(const JobEmitInfo& emit, CommandListPool& pool, CommandMemAllocator& memory) const;

private:
    Config m_config;
    const char* m_label;
};

// A set-value job image with only its type and barrier set, which the
// job-chain trace copies and completes by hand.
class SvdTemplate {
public:
    SvdTemplate();
    // Copies the 64-byte image to `out`; a null `out` is refused.
    void Clone(GpuSvd* out) const;
    // The one instance, built when the library is loaded.
    static const SvdTemplate& Get();

private:
    GpuSvd m_image;
};

}  // namespace Core

#endif
