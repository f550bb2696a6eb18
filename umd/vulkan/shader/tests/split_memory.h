// A pipeline-memory double for the stage tests: device memory whose CPU
// mapping lies elsewhere than its GPU address, whose n-th allocation can be
// made to fail.
#ifndef UMD_VULKAN_SHADER_TESTS_SPLIT_MEMORY_H
#define UMD_VULKAN_SHADER_TESTS_SPLIT_MEMORY_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "umd/mmngr/device_memory.h"
#include "umd/vulkan/shader/stage/pipeline_memory_allocator.h"

namespace {

// Blocks start on the widest boundary a descriptor asks for, as device
// memory does, so that records typed over them are aligned.
constexpr std::align_val_t SPLIT_BLOCK_ALIGNMENT{64};
struct SplitBlockDelete {
    void operator()(uint8_t* bytes) const { ::operator delete[](bytes, SPLIT_BLOCK_ALIGNMENT); }
};

// Device memory whose CPU mapping lies elsewhere than the GPU address, as
// on a device that does not map pipeline memory at its GPU address.
struct SplitDevMem {
    uint32_t Alloc(Core::DevMemTypes type, uint64_t size, uint32_t alignment, Core::DeviceMemory*& out,
                   const Core::DevMemAllocInfo*) const
    {
        if (failAt == calls++) {
            return 1;
        }
        auto* memory = new Core::DeviceMemory();
        memory->Init(type, size, alignment, false);
        auto* bytes = static_cast<uint8_t*>(::operator new[](size, SPLIT_BLOCK_ALIGNMENT));
        std::memset(bytes, 0, size);
        blocks.emplace_back(bytes);
        memory->GetHandle().cpuAddr = reinterpret_cast<uint64_t>(blocks.back().get());
        memory->GetHandle().gpuAddr = 0x7700000000ULL + 0x1000ULL * blocks.size();
        out = memory;
        return 0;
    }
    void Free(Core::DeviceMemory& memory, const Core::DevMemAllocInfo*) const { delete &memory; }
    mutable std::vector<std::unique_ptr<uint8_t[], SplitBlockDelete>> blocks;
    mutable uint32_t calls = 0;
    uint32_t failAt = UINT32_MAX;
};

[[maybe_unused]] inline void SyncPipelineMemoryToGpu(const SplitDevMem&, Core::DeviceMemory&, uint32_t) {}

using SplitMemory = Core::PipelineMemoryAllocatorBase<SplitDevMem>;

}  // namespace

#endif
