// Memory requests of the driver turned into the kernel's memory commands and
// into mappings of the device node.
#ifndef UMD_BASEDEV_BASE_MEMORY_H
#define UMD_BASEDEV_BASE_MEMORY_H

#include <cstdint>

#include "umd/utils/core/layout.h"

namespace Base {

class BaseDevice;

struct BaseMemoryAttribute {
    uint64_t mode;         // 2: allocate and map for the CPU
    uint64_t attrFlags;    // bits 0-1 are also the CPU protection
    uint64_t physPages;
    uint64_t virtPages;
    uint64_t address;      // requested GPU address, 0 for any
};

struct BaseMemoryAddress {
    uint64_t gpuAddress;
    uint64_t cpuAddress;
};

struct BaseMemoryAliasAttribute {
    uint64_t words[4];
};

struct BaseMemoryAlias {
    uint64_t words[2];
};

constexpr uint64_t BASE_MEM_MODE_MAP = 2;
// Addresses above this are the kernel's own GPU range: released with the
// free command even outside the address window.
constexpr uint64_t BASE_KERNEL_VA_FLOOR = 0x70DFFFF000ULL;

class BaseMemory {
public:
    explicit BaseMemory(BaseDevice*& device) : m_device(device) {}
    virtual ~BaseMemory() = default;

    uint32_t AllocMemory(BaseMemoryAttribute& attribute, BaseMemoryAddress& address);
    void FreeMemory(uint64_t gpu);
    void FreeMemory(uint64_t gpu, uint64_t pages);
    void* MapMemory(uint64_t offset, uint64_t pages, uint64_t flags);
    uint32_t UnmapMemory(void* cpu);
    uint32_t UnmapMemory(void* cpu, uint64_t pages);
    uint32_t ImportMemory(int fd, uint64_t attrFlags, uint64_t pages, BaseMemoryAddress& address);
    uint32_t GetMemoryInfo(uint64_t gpu, BaseMemoryAttribute& attribute);
    void SyncMemory(uint64_t address, uint64_t size, uint64_t operation);
    uint32_t BindSparseMemory(uint64_t sparse, uint64_t backing, uint64_t pages);
    uint32_t UnbindSparseMemory(uint64_t gpu, uint64_t pages);
    uint32_t ChangeMemoryAttribute(uint64_t gpu, uint64_t flags);
    uint32_t ChangePGIDAttribute(uint32_t first, uint32_t second);
    uint32_t AliasMemory(BaseMemoryAliasAttribute& attribute, BaseMemoryAlias& alias);
    uint32_t AddProfileMem(char* text, uint64_t length);

    // The data cache's line: what CleanDataCacheRange cleans at a time.
    static constexpr uint64_t CACHE_LINE_BYTES = 64;
    // Cleans the data cache to the point of coherency over [address,
    // address + size), one line at a time, then waits for the cleaning to
    // complete; returns the number of lines cleaned.
    static uint64_t CleanDataCacheRange(uint64_t address, uint64_t size);
    // Test hook: the lines CleanDataCacheRange has cleaned on the calling
    // thread so far.
    static uint64_t LinesCleanedOnThisThread();

private:
    BaseDevice*& m_device;
};

}  // namespace Base

#endif
