/*
 * Allocates coherent device memory at a 256-byte alignment and turns each failure into an error
 * code, so success means a non-null object.
 */
#include "umd/vulkan/common/data_driven_scheme.h"

#include "umd/mmngr/dev_mem_types.h"
#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/device_memory_allocator.h"

namespace Core {

ErrorCode DataDrivenDeviceAlloc(const DevMemAllocator* allocator, uint64_t size, const DevMemAllocInfo* info,
                                bool mapped, DeviceMemory*& out)
{
    if (allocator == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    DeviceMemory* memory = nullptr;
    const ErrorCode result =
        allocator->Alloc(DEV_MEM_TYPE_INTERNAL_COHERENT, size, DATA_DRIVEN_DEVICE_ALIGNMENT, memory, info);
    // Success with a null memory becomes an error too, so the mapping check can dereference it.
    if (result != EC_SUCCESS || memory == nullptr) {
        return result != EC_SUCCESS ? result : EC_OUT_OF_DEVICE_MEMORY;
    }
    if (mapped && memory->GetCpuAddr() == 0) {
        // The caller never receives this memory, so it must be released here.
        allocator->Free(*memory, info);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    out = memory;
    return EC_SUCCESS;
}

}  // namespace Core
