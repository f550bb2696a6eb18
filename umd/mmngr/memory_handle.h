// The record through which every memory-manager allocation is passed around:
// who produced it, where it lives and how large it is.  It owns nothing.
#ifndef UMD_MMNGR_MEMORY_HANDLE_H
#define UMD_MMNGR_MEMORY_HANDLE_H

#include <cstdint>

#include "umd/mmngr/mmngr_types.h"

namespace Mmngr {

class MemoryRegion;

struct MemoryHandle {
    void* allocator = nullptr;
    MemoryRegion* region = nullptr;
    void* block = nullptr;
    void* context = nullptr;
    uint64_t gpuAddr = 0;
    uint64_t cpuAddr = 0;
    uint64_t size = 0;

    uint64_t GetGpuAddr() const { return gpuAddr; }
    uint64_t GetSize() const { return size; }
    uint64_t GetCpuAddr() const { return cpuAddr; }
    MemoryRegion* GetMemoryRegion() const { return region; }
    void* GetMemoryContex() const { return context; }

    void SetAddr(uint64_t addr) { gpuAddr = addr; }
    void SetSize(uint64_t value) { size = value; }
    void SetMemoryRegion(uint64_t value) { region = reinterpret_cast<MemoryRegion*>(value); }
    void SetMemoryContext(uint64_t value) { context = reinterpret_cast<void*>(value); }
};
static_assert(sizeof(MemoryHandle) == 56, "seven 64-bit fields");

}  // namespace Mmngr

#endif
