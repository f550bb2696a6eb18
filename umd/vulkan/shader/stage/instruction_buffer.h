// Instruction memory of pipeline-side code: a block of the pipeline's
// memory that the GPU executes from.
#ifndef UMD_VULKAN_SHADER_STAGE_INSTRUCTION_BUFFER_H
#define UMD_VULKAN_SHADER_STAGE_INSTRUCTION_BUFFER_H

#include <cstdint>

#include "umd/utils/secure/securec.h"
#include "umd/vulkan/shader/stage/pipeline_memory_allocator.h"

namespace Core {

constexpr uint32_t INSTRUCTION_MEMORY_USAGE = 4;

// Allocates size bytes of instruction memory with the alignment and copies
// copySize bytes of data into it; the block's GPU address, or 0 when the
// block cannot be had or the bytes do not fit it, with the reason in error:
// EC_OUT_OF_HOST_MEMORY when a host allocation failed, else
// EC_OUT_OF_DEVICE_MEMORY.
template <typename DevMem>
uint64_t CreateInstBuffer(PipelineMemoryAllocatorBase<DevMem>& allocator, unsigned int size, const void* data,
                          unsigned int copySize, unsigned int alignment, ErrorCode& error)
{
    DeviceMemory* memory =
        allocator.Alloc(size, alignment, DEV_MEM_TYPE_SHADER_CODE, INSTRUCTION_MEMORY_USAGE, error);
    if (memory == nullptr) {
        return 0;
    }
    error = EC_OUT_OF_DEVICE_MEMORY;
    if (memory->GetCpuAddr() == 0 ||
        memcpy_s(reinterpret_cast<void*>(memory->GetCpuAddr()), size, data, copySize) != 0) {
        return 0;
    }
    error = EC_SUCCESS;
    return memory->GetGpuAddr();
}

}  // namespace Core

#endif
