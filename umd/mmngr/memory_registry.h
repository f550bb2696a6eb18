// Diagnostics of the memory manager: a registry of allocators, their
// allocations and mappings printed to the log, and a profile of regions
// written to a CSV file.  Nothing in the driver drives them; they are entry
// points for diagnostics tools.
#ifndef UMD_MMNGR_MEMORY_REGISTRY_H
#define UMD_MMNGR_MEMORY_REGISTRY_H

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Mmngr {

class MemoryRegion;

// The hook every allocator and map handle carries; bound to nothing.
class MemroyRegistryHelper {
public:
    MemroyRegistryHelper() = default;
    MemroyRegistryHelper(const void* context, const void* owner)
    {
        (void)context;
        (void)owner;
    }
};

struct AllocatorRecord {
    bool host = false;
    uint8_t memType = 0;
    uint8_t properties = 0;
    uint64_t flags = 0;
    int32_t threadSlot = -1;
};

struct AllocationRecord {
    uint64_t address = 0;
    uint64_t size = 0;
    std::vector<std::string> lines;
};

class MemoryRegistry {
public:
    // Process and allocator filters in force: every program, no allocator.
    static constexpr const char* PROCESS_FILTER = "";
    static constexpr int64_t ALLOCATOR_FILTER = 0;

    void Init(void* key);
    void CreateAllocatorDfx(uint64_t id, const AllocatorRecord& record);
    void DestroyAllocatorDfx(uint64_t id);
    void AllocateMemoryDfx(uint64_t id, uint64_t address, uint64_t size);
    void FreeMemoryDfx(uint64_t id, uint64_t address);
    void MapMemoryDfx(uint64_t address, uint64_t mapping);
    void UnmapMemoryDfx(uint64_t mapping);
    void PrintRecords();

    static void CreateAllocatorDfxCallback(void* registry, uint64_t id, void** record);
    static void DestroyAllocatorDfxCallback(void* registry, uint64_t id);
    static void AllocateMemoryDfxCallback(void* registry, uint64_t id, uint64_t address, uint64_t size);
    static void FreeMemoryDfxCallback(void* registry, uint64_t id, uint64_t address);
    static void MapMemoryDfxCallback(void* registry, uint64_t address, uint64_t mapping);
    static void UnmapMemoryDfxCallback(void* registry, uint64_t mapping, uint64_t unused, int32_t unusedSlot);
    static void PrintRecordsCallback(void* registry);

    // Admission of an allocator by a filter value (exposed for diagnostics).
    static bool AllocatorAdmitted(int64_t filter, const AllocatorRecord& record);
    void CreateAllocatorDfxFiltered(uint64_t id, const AllocatorRecord& record, int64_t filter);

    const std::unordered_map<uint64_t, AllocatorRecord>& GetAllocators() const { return m_allocators; }
    const std::unordered_map<uint64_t, std::list<AllocationRecord>>& GetAllocations() const { return m_allocations; }
    const std::unordered_map<uint64_t, uint64_t>& GetMappings() const { return m_mappings; }
    const std::string& GetProgramName() const { return m_programName; }
    bool IsDisabled() const { return m_disabled; }

private:
    std::unordered_map<uint64_t, AllocatorRecord> m_allocators;
    std::unordered_map<uint64_t, std::list<AllocationRecord>> m_allocations;
    std::unordered_map<uint64_t, uint64_t> m_mappings;
    std::string m_programName;
    bool m_disabled = false;
};

class MemoryRegionProfile {
public:
    static constexpr uint32_t CAPACITY = 1024;
    struct Record {
        const MemoryRegion* region;
        uint64_t size;
        uint32_t memType;
        uint64_t time;
    };

    void StoreMemoryProfile(const MemoryRegion* region);
    void DumpMemoryProfile();
    uint32_t GetCount() const { return m_count; }
    const Record& GetRecord(uint32_t i) const { return m_records[i]; }

private:
    uint32_t m_count = 0;
    std::mutex m_mutex;
    Record m_records[CAPACITY] = {};
};

}  // namespace Mmngr

#endif
