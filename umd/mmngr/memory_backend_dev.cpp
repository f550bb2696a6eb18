/*
 * Turns the memory manager's device operations into calls on the memory-command object given at
 * construction, and that object's zero-means-success results into error codes. Without such an
 * object, operations that return a result report failure, while freeing and syncing do nothing.
 * The flag queries need the address of an existing allocation, so they come after a successful
 * allocate or import. The table of flag answers is the one state changed here, under its own lock.
 */
#include "umd/basedev/base_memory.h"
#include "umd/mmngr/memory_backend.h"

namespace Mmngr {

namespace {
// Mode of the import path's allocate command.
constexpr uint64_t IMPORT_ALLOC_MODE = 9;
}  // namespace

ErrorCode DevMemBackend::AllocMemory(uint8_t properties, uint64_t flags, uint64_t committedPages,
                                     uint64_t reservedPages, BackendAddr& addr)
{
    // addr is read as well as written: its incoming baseAddr goes into the command as the last
    // attribute.
    Base::BaseMemoryAttribute attr{properties, flags, committedPages, reservedPages, addr.baseAddr};
    // The result lands in a local pair first, so a failed command leaves the caller's addr as it
    // was.
    Base::BaseMemoryAddress out{0, 0};
    if (m_memory == nullptr || m_memory->AllocMemory(attr, out) != 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    addr.baseAddr = out.gpuAddress;
    addr.auxAddr = out.cpuAddress;
    return EC_SUCCESS;
}

void DevMemBackend::FreeMemory(uint64_t baseAddr, uint64_t reservedPages)
{
    if (m_memory != nullptr) {
        m_memory->FreeMemory(baseAddr, reservedPages);
    }
}

ErrorCode DevMemBackend::ImportMemory(const int* descriptors, uint32_t count, uint64_t flags, uint64_t pages,
                                      BackendAddr& addr)
{
    if (m_memory == nullptr) {
        return EC_FAILURE;
    }
    Base::BaseMemoryAddress pair{0, 0};
    bool ok = true;
    // Every descriptor is imported through the same pair, and the first failure ends the loop with
    // ok false, which also skips the allocate command below.
    for (uint32_t i = 0; i < count && ok; ++i) {
        ok = m_memory->ImportMemory(descriptors[i], flags, pages, pair) == 0;
    }
    if (ok) {
        // The second step runs on the address the imports left in pair, with committed and
        // reserved pages both equal to pages; its result overwrites pair.
        Base::BaseMemoryAttribute attr{IMPORT_ALLOC_MODE, flags, pages, pages, pair.gpuAddress};
        ok = m_memory->AllocMemory(attr, pair) == 0;
    }
    if (!ok) {
        m_memory->FreeMemory(pair.gpuAddress, pages);
        return EC_FAILURE;
    }
    addr.baseAddr = pair.gpuAddress;
    addr.auxAddr = pair.cpuAddress;
    return EC_SUCCESS;
}

void* DevMemBackend::MapMemory(uint64_t gpuAddr, uint64_t pages, uint64_t mapFlags)
{
    return m_memory != nullptr ? m_memory->MapMemory(gpuAddr, pages, mapFlags) : nullptr;
}

ErrorCode DevMemBackend::UnmapMemory(void* cpuAddr, uint64_t pages)
{
    if (m_memory == nullptr || m_memory->UnmapMemory(cpuAddr, pages) != 0) {
        return EC_FAILURE;
    }
    return EC_SUCCESS;
}

// pages is written on success only, so a caller must check the result before reading it.
ErrorCode DevMemBackend::QueryPhyPages(uint64_t baseAddr, uint64_t& pages)
{
    Base::BaseMemoryAttribute attr{};
    if (m_memory == nullptr || m_memory->GetMemoryInfo(baseAddr, attr) != 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    pages = attr.physPages;
    return EC_SUCCESS;
}

void DevMemBackend::SyncMemory(uint64_t cpuAddr, uint64_t size, uint64_t operation)
{
    if (m_memory != nullptr) {
        m_memory->SyncMemory(cpuAddr, size, operation);
    }
}

bool DevMemBackend::AskKernelFlags(uint64_t gpuAddr, uint64_t& flags) const
{
    Base::BaseMemoryAttribute attr{};
    if (m_memory == nullptr || m_memory->GetMemoryInfo(gpuAddr, attr) != 0) {
        return false;
    }
    flags = attr.attrFlags;
    return true;
}

uint64_t DevMemBackend::KernelFlags(uint64_t requested, uint64_t gpuAddr)
{
    // Held across the query: only the first allocation of a set asks, and
    // the ones after it only look the answer up.
    std::lock_guard<std::mutex> guard(m_kernelFlagsLock);
    for (uint32_t i = 0; i < m_kernelFlagsCount; ++i) {
        if (m_kernelFlags[i].requested == requested) {
            return m_kernelFlags[i].kept;
        }
    }
    // Starting from the requested flags gives the fallback for free, as AskKernelFlags writes kept
    // only when the query succeeds.
    uint64_t kept = requested;
    // A failed query is not stored, so the next allocation with these flags asks again. With 32
    // sets stored, a 33rd still gets the kernel's answer but is not remembered.
    if (AskKernelFlags(gpuAddr, kept) && m_kernelFlagsCount < KERNEL_FLAGS_KEPT) {
        m_kernelFlags[m_kernelFlagsCount++] = KernelFlagsEntry{requested, kept};
    }
    return kept;
}

// Neither reads nor fills the table, so it needs no lock.
uint64_t DevMemBackend::ImportedKernelFlags(uint64_t requested, uint64_t gpuAddr) const
{
    uint64_t kept = requested;
    (void)AskKernelFlags(gpuAddr, kept);
    return kept;
}

ErrorCode DevMemBackend::BindSparseMemory(uint64_t sparse, uint64_t backing, uint64_t pages)
{
    return m_memory != nullptr && m_memory->BindSparseMemory(sparse, backing, pages) == 0 ? EC_SUCCESS
                                                                                           : EC_FAILURE;
}

ErrorCode DevMemBackend::UnbindSparseMemory(uint64_t gpuAddr, uint64_t pages)
{
    return m_memory != nullptr && m_memory->UnbindSparseMemory(gpuAddr, pages) == 0 ? EC_SUCCESS : EC_FAILURE;
}

ErrorCode DevMemBackend::ChangeMemoryAttribute(uint64_t gpuAddr, uint64_t attribute)
{
    return m_memory != nullptr && m_memory->ChangeMemoryAttribute(gpuAddr, attribute) == 0 ? EC_SUCCESS
                                                                                            : EC_FAILURE;
}

ErrorCode DevMemBackend::ChangePGIDAttribute(uint32_t first, uint32_t second)
{
    return m_memory != nullptr && m_memory->ChangePGIDAttribute(first, second) == 0 ? EC_SUCCESS : EC_FAILURE;
}

}  // namespace Mmngr
