/*
 * Keeps diagnostic tables of allocators, allocations and mappings, and separately buffers region
 * samples that go out as CSV. Init registers static callbacks that cast their registry argument
 * back to the object and forward to the matching method. An allocator must be admitted at creation
 * before its allocations are kept, because the later hooks look up its id. Mappings depend instead
 * on m_disabled, which creation sets from the program name. PrintRecords joins the three tables by
 * allocator id and address.
 */
#include "umd/mmngr/memory_registry.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>

#include <chrono>
#include <cstring>

#include "umd/mmngr/memory_backend.h"
#include "umd/mmngr/memory_region.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

namespace Mmngr {

namespace {
std::string ShortProgramName()
{
    const char* name = program_invocation_short_name;
    if (name == nullptr || name[0] == '\0') {
        return std::string();
    }
    const char* slash = strrchr(name, '/');
    if (slash == nullptr) {
        return name;
    }
    return std::string(slash + 1);
}

// Wall-clock time, so values can jump back if the system clock is adjusted.
uint64_t NowMicroseconds()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}
}  // namespace

// ---- registry -------------------------------------------------------------

void MemoryRegistry::Init(void* key)
{
    // Set before the hooks are registered, because CreateAllocatorDfxFiltered searches this name.
    m_programName = ShortProgramName();
    PointerFunction hooks;
    hooks.createAllocator = CreateAllocatorDfxCallback;
    hooks.destroyAllocator = DestroyAllocatorDfxCallback;
    hooks.allocateMemory = AllocateMemoryDfxCallback;
    hooks.freeMemory = FreeMemoryDfxCallback;
    hooks.mapMemory = MapMemoryDfxCallback;
    hooks.unmapMemory = UnmapMemoryDfxCallback;
    hooks.printRecords = PrintRecordsCallback;
    Register(key, this, hooks);
}

bool MemoryRegistry::AllocatorAdmitted(int64_t filter, const AllocatorRecord& record)
{
    if (filter == -1) {
        return true;
    }
    if (filter == 0) {
        return false;
    }
    if (filter == 1) {
        return record.host;
    }
    if (filter == 2) {
        return !record.host;
    }
    // Values from 3 up select one device memory type, offset by 3: filter 5 admits memType 2, and
    // 46 admits memType 43.
    if (filter >= 3 && filter <= 46) {
        return !record.host && record.memType == filter - 3;
    }
    KREL_LOG_ERROR(LOG_MODULE_MMNGR, "Invid allocMemType %lld", static_cast<long long>(filter));
    return false;
}

void MemoryRegistry::CreateAllocatorDfx(uint64_t id, const AllocatorRecord& record)
{
    // ALLOCATOR_FILTER is 0, which AllocatorAdmitted refuses, so this path stores no record and
    // just updates m_disabled. Other filter values go straight to CreateAllocatorDfxFiltered.
    CreateAllocatorDfxFiltered(id, record, ALLOCATOR_FILTER);
}

void MemoryRegistry::CreateAllocatorDfxFiltered(uint64_t id, const AllocatorRecord& record, int64_t filter)
{
    // Evaluated again on each creation, so the latest call decides whether MapMemoryDfx and
    // UnmapMemoryDfx do anything. Records already stored are left alone.
    if (m_programName.find(PROCESS_FILTER) == std::string::npos) {
        m_disabled = true;
        return;
    }
    m_disabled = false;
    if (!AllocatorAdmitted(filter, record)) {
        return;
    }
    // emplace keeps an existing entry, so a repeated id retains its first record and its
    // allocations. The empty list matters: AllocateMemoryDfx ignores ids that have none.
    m_allocators.emplace(id, record);
    m_allocations.emplace(id, std::list<AllocationRecord>());
}

void MemoryRegistry::DestroyAllocatorDfx(uint64_t id)
{
    if (m_allocators.erase(id) != 0) {
        m_allocations.erase(id);
    }
}

void MemoryRegistry::AllocateMemoryDfx(uint64_t id, uint64_t address, uint64_t size)
{
    auto it = m_allocations.find(id);
    if (it != m_allocations.end()) {
        it->second.push_back(AllocationRecord{address, size, {}});
    }
}

void MemoryRegistry::FreeMemoryDfx(uint64_t id, uint64_t address)
{
    auto it = m_allocations.find(id);
    if (it == m_allocations.end()) {
        return;
    }
    for (auto rec = it->second.begin(); rec != it->second.end(); ++rec) {
        // Stops at the first match, which also avoids advancing an iterator that erase has just
        // invalidated. If an address was recorded twice, the later entry stays.
        if (rec->address == address) {
            it->second.erase(rec);
            return;
        }
    }
}

void MemoryRegistry::MapMemoryDfx(uint64_t address, uint64_t mapping)
{
    if (!m_disabled) {
        // Keyed by address and independent of admission. A second mapping of the same address is
        // ignored while the first is present.
        m_mappings.emplace(address, mapping);
    }
}

void MemoryRegistry::UnmapMemoryDfx(uint64_t mapping)
{
    if (m_disabled) {
        return;
    }
    // The table is keyed by address but the caller knows the mapping, hence the linear search by
    // value. One entry is removed per call.
    for (auto it = m_mappings.begin(); it != m_mappings.end(); ++it) {
        if (it->second == mapping) {
            m_mappings.erase(it);
            return;
        }
    }
}

void MemoryRegistry::PrintRecords()
{
    if (m_allocators.empty()) {
        return;
    }
    KREL_LOG_WARN(LOG_MODULE_MMNGR, "MemoryRegistry PrintRecords begin");
    for (const auto& entry : m_allocators) {
        const AllocatorRecord& a = entry.second;
        KREL_LOG_WARN(LOG_MODULE_MMNGR, "allocator %p (%s, memType_%u, memProp_%u, memFlag_%u, threadId_%d)",
                      reinterpret_cast<void*>(entry.first), a.host ? "host" : "device",
                      static_cast<unsigned>(a.memType), static_cast<unsigned>(a.properties),
                      static_cast<unsigned>(a.flags), a.threadSlot);
        auto allocs = m_allocations.find(entry.first);
        if (allocs == m_allocations.end()) {
            continue;
        }
        for (const AllocationRecord& rec : allocs->second) {
            KREL_LOG_WARN(LOG_MODULE_MMNGR, "memory 0x%lx %zu", static_cast<unsigned long>(rec.address),
                          static_cast<size_t>(rec.size));
            for (const std::string& line : rec.lines) {
                KREL_LOG_WARN(LOG_MODULE_MMNGR, "%s", line.c_str());
            }
            // Needs an exact match: a mapping recorded for an address inside an allocation is not
            // printed.
            auto map = m_mappings.find(rec.address);
            if (map != m_mappings.end()) {
                KREL_LOG_WARN(LOG_MODULE_MMNGR, "mapping 0x%lx 0x%lx", static_cast<unsigned long>(rec.address),
                              static_cast<unsigned long>(map->second));
            }
        }
    }
    KREL_LOG_WARN(LOG_MODULE_MMNGR, "MemoryRegistry PrintRecords end");
}

void MemoryRegistry::CreateAllocatorDfxCallback(void* registry, uint64_t id, void** record)
{
    // record is a pointer to a pointer, so both levels are checked before the AllocatorRecord is
    // read.
    if (registry != nullptr && record != nullptr && *record != nullptr) {
        static_cast<MemoryRegistry*>(registry)->CreateAllocatorDfx(id, *static_cast<AllocatorRecord*>(*record));
    }
}

void MemoryRegistry::DestroyAllocatorDfxCallback(void* registry, uint64_t id)
{
    static_cast<MemoryRegistry*>(registry)->DestroyAllocatorDfx(id);
}

void MemoryRegistry::AllocateMemoryDfxCallback(void* registry, uint64_t id, uint64_t address, uint64_t size)
{
    static_cast<MemoryRegistry*>(registry)->AllocateMemoryDfx(id, address, size);
}

void MemoryRegistry::FreeMemoryDfxCallback(void* registry, uint64_t id, uint64_t address)
{
    static_cast<MemoryRegistry*>(registry)->FreeMemoryDfx(id, address);
}

void MemoryRegistry::MapMemoryDfxCallback(void* registry, uint64_t address, uint64_t mapping)
{
    static_cast<MemoryRegistry*>(registry)->MapMemoryDfx(address, mapping);
}

void MemoryRegistry::UnmapMemoryDfxCallback(void* registry, uint64_t mapping, uint64_t unused, int32_t unusedSlot)
{
    (void)unused;
    (void)unusedSlot;
    static_cast<MemoryRegistry*>(registry)->UnmapMemoryDfx(mapping);
}

void MemoryRegistry::PrintRecordsCallback(void* registry)
{
    static_cast<MemoryRegistry*>(registry)->PrintRecords();
}

// ---- region profile -----------------------------------------------------------

void MemoryRegionProfile::StoreMemoryProfile(const MemoryRegion* region)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taken before a possible dump, so time spent writing the file does not shift the sample.
    uint64_t now = NowMicroseconds();
    // Emptying the buffer first keeps m_count below CAPACITY for the store. The 1025th sample
    // writes out the first 1024 and lands in slot 0.
    if (m_count == CAPACITY) {
        DumpMemoryProfile();
        m_count = 0;
    }
    // Size and type are copied now, so a later dump prints the region pointer as a number and
    // never dereferences it.
    m_records[m_count] = Record{region, region->committedSize, region->memType, now};
    ++m_count;
}

// Takes no lock, because StoreMemoryProfile calls it with m_mutex held and a std::mutex cannot be
// locked twice by one thread. m_count is left unchanged, so a direct call keeps the records for
// the next dump.
void MemoryRegionProfile::DumpMemoryProfile()
{
    char name[100];
    if (snprintf_s(name, sizeof(name), sizeof(name) - 1, "./%lu.csv", static_cast<unsigned long>(NowMicroseconds())) <
        0) {
        KREL_LOG_ERROR(LOG_MODULE_MMNGR, "snprintf_s failed");
        return;
    }
    FILE* file = fopen(name, "a");
    if (file == nullptr) {
        return;
    }
    fputs("object;size;memoryType;microseconds\n", file);
    fflush(file);
    // The longest row takes 16 + 20 + 10 + 20 digits, three separators, a newline and the
    // terminator: 71 bytes.
    char line[96];
    for (uint32_t i = 0; i < m_count; ++i) {
        const Record& r = m_records[i];
        int n = snprintf_s(line, sizeof(line), sizeof(line) - 1, "%" PRIx64 ";%" PRIu64 ";%u;%" PRIu64 "\n",
                           reinterpret_cast<uint64_t>(r.region), r.size, r.memType, r.time);
        if (n > 0) {
            fputs(line, file);
            // Flushing row by row keeps the rows written so far if the process ends abruptly.
            fflush(file);
        }
    }
    fclose(file);
}

}  // namespace Mmngr
