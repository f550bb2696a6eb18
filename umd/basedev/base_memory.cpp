/*
 * Turns memory requests into kernel records, sends them through BaseDevice::BaseIoctlDevice and
 * copies any reply into the caller's structures. A null device or a missing argument is refused
 * before any command is sent. Allocation can add a CPU mapping, and then reports that mapping's
 * address for both GPU and CPU; the freeing call that takes a page count later chooses between the
 * free command and an unmap from the address alone. That choice relies on the window address held
 * by the device, so the window should be joined first. Cache cleaning runs on the calling thread
 * without the kernel.
 */
#include "umd/basedev/base_memory.h"

#include <sys/mman.h>

#include "umd/basedev/base_device.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Base {

namespace {
// Writes back the one cache line that holds the address. The instruction need not have finished
// when this returns, so a run of calls must end with CleanBarrier. On x86 clflush also evicts the
// line, which the ARM instruction does not do.
void CleanLine(uint64_t line)
{
#if defined(__aarch64__)
    __asm__ volatile("dc cvac, %0" : : "r"(line) : "memory");
#elif defined(__x86_64__)
    _mm_clflush(reinterpret_cast<const void*>(line));
#else
    (void)line;
#endif
}

void CleanBarrier()
{
#if defined(__aarch64__)
    // DSB makes the core wait until the cache maintenance issued before it has completed; without
    // it the caller could go on while lines are still being written back.
    __asm__ volatile("dsb sy" : : : "memory");
#elif defined(__x86_64__)
    _mm_mfence();
#else
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}
}  // namespace

uint32_t BaseMemory::AllocMemory(BaseMemoryAttribute& attribute, BaseMemoryAddress& address)
{
    if (m_device == nullptr) {
        return 1;
    }
    // The record carries 32-bit page counts: a larger count would allocate
    // less than the mapping below covers.
    if (attribute.physPages > UINT32_MAX || attribute.virtPages > UINT32_MAX) {
        return LogFail(1, LOG_LEVEL_WARNING, LOG_MODULE_BASE, "Alloc memory FAIL. err = %d", 1);
    }
    Kmd::MemAlloc record;
    (void)memset_s(&record, sizeof(record), 0, sizeof(record));
    // Fields not assigned below, such as extentPages and committedPages, reach the kernel as 0
    // because of the memset.
    record.mode = attribute.mode;
    record.attrFlags = attribute.attrFlags;
    record.u.in.physPages = static_cast<uint32_t>(attribute.physPages);
    record.u.in.virtPages = static_cast<uint32_t>(attribute.virtPages);
    record.requestedAddress = attribute.address;
    uint32_t ret = m_device->BaseIoctlDevice(Kmd::CMD_MEM_ALLOC, &record);
    if (ret != 0) {
        return LogFail(1, LOG_LEVEL_WARNING, LOG_MODULE_BASE, "Alloc memory FAIL. err = %d", ret);
    }
    uint64_t gpu = record.u.gpuAddress;
    // This is the final answer for modes without a mapping: both addresses carry the kernel's
    // value, and no CPU mapping stands behind cpuAddress.
    address.gpuAddress = gpu;
    address.cpuAddress = gpu;
    if (attribute.mode == BASE_MEM_MODE_MAP) {
        // The address returned by the kernel serves as the mmap offset that selects this
        // allocation on the device node.
        void* cpu = MapMemory(gpu, attribute.virtPages, attribute.attrFlags);
        if (cpu == nullptr) {
            KREL_LOG_WARN(LOG_MODULE_BASE, "Alloc memory mmap FAIL. err = %d", 0);
            // Nothing will ever free an allocation reported as failed.
            Kmd::MemFree release = {gpu};
            (void)m_device->BaseIoctlDevice(Kmd::CMD_MEM_FREE, &release);
            return 1;
        }
        // From here on the allocation is known by its mapping's address, which is what the caller
        // must later pass to FreeMemory.
        address.gpuAddress = reinterpret_cast<uint64_t>(cpu);
        address.cpuAddress = reinterpret_cast<uint64_t>(cpu);
    }
    return 0;
}

// Sends the free command whatever the address is. Address 0 is ignored silently, and a refused
// command is only logged, since there is no result to return.
void BaseMemory::FreeMemory(uint64_t gpu)
{
    if (m_device == nullptr || gpu == 0) {
        return;
    }
    Kmd::MemFree record = {gpu};
    if (m_device->BaseIoctlDevice(Kmd::CMD_MEM_FREE, &record) != 0) {
        KREL_LOG_ERROR(LOG_MODULE_BASE, "Free memory FAIL. %llx", static_cast<unsigned long long>(gpu));
    }
}

// Picks the way to release from the address alone: inside the window or above the kernel floor it
// sends the free command, anywhere else it unmaps. The page count matters only for the unmap.
void BaseMemory::FreeMemory(uint64_t gpu, uint64_t pages)
{
    if (m_device == nullptr || gpu == 0) {
        KREL_LOG_ERROR(LOG_MODULE_BASE, "Free memory FAIL. %llx", static_cast<unsigned long long>(gpu));
        return;
    }
    uint64_t window = reinterpret_cast<uint64_t>(m_device->BaseDeviceGetRsv4g());
    if (window != 0) {
        // Testing gpu >= window first keeps the unsigned subtraction from wrapping for lower
        // addresses. With the window at 0x100000000, address 0x100001000 gives 0x1000 and counts
        // as inside.
        if (gpu >= window && gpu - window < Kmd::WINDOW_SIZE) {
            FreeMemory(gpu);
            return;
        }
    } else {
        KREL_LOG_ERROR(LOG_MODULE_BASE, "Free memory 4g is null %p %llx %llx", static_cast<void*>(m_device),
                       static_cast<unsigned long long>(gpu), static_cast<unsigned long long>(pages));
    }
    // Also reached when no window is known. 0x7100000000 lies above the floor and gets the free
    // command, while 0x60000000 goes on to the unmap.
    if (gpu > BASE_KERNEL_VA_FLOOR) {
        FreeMemory(gpu);
        return;
    }
    // Memory mapped at allocation is released by unmapping it: its GPU
    // address is the mapping's address.
    if (pages == 0) {
        KREL_LOG_ERROR(LOG_MODULE_BASE, "Free memory FAIL. %llx %llx", static_cast<unsigned long long>(gpu),
                       static_cast<unsigned long long>(pages));
        return;
    }
    if (m_device->BaseMunmapDevice(reinterpret_cast<void*>(gpu), pages * Utils::PAGE_SIZE) != 0) {
        KREL_LOG_ERROR(LOG_MODULE_BASE, "Unmap memory FAIL. %llx %llx", static_cast<unsigned long long>(gpu),
                       static_cast<unsigned long long>(pages));
    }
}

void* BaseMemory::MapMemory(uint64_t offset, uint64_t pages, uint64_t flags)
{
    if (m_device == nullptr) {
        return nullptr;
    }
    // The two low attribute bits are used directly as the mmap protection: 0x33 & 3 is 3, which is
    // PROT_READ | PROT_WRITE on Linux.
    void* cpu = m_device->BaseMmapDevice(nullptr, pages * Utils::PAGE_SIZE, static_cast<int>(flags & 3), MAP_SHARED,
                                         offset);
    // MAP_FAILED becomes null here, so callers of MapMemory test for null.
    if (cpu == MAP_FAILED) {
        return LogFail(nullptr, LOG_LEVEL_ERROR, LOG_MODULE_BASE, "Map gva %llx pages %llx attr %llx fail",
                       static_cast<unsigned long long>(offset), static_cast<unsigned long long>(pages),
                       static_cast<unsigned long long>(flags));
    }
    return cpu;
}

// Refuses every call: an unmap needs a length, and this form is given none. Use the overload with
// a page count.
uint32_t BaseMemory::UnmapMemory(void* cpu)
{
    (void)cpu;
    return 1;
}

uint32_t BaseMemory::UnmapMemory(void* cpu, uint64_t pages)
{
    if (m_device == nullptr || cpu == nullptr || pages == 0) {
        return 1;
    }
    return m_device->BaseMunmapDevice(cpu, pages * Utils::PAGE_SIZE);
}

// The address argument works both ways: its gpuAddress goes in as the requested address, and both
// members are overwritten on success. On failure it is left untouched.
uint32_t BaseMemory::ImportMemory(int fd, uint64_t attrFlags, uint64_t pages, BaseMemoryAddress& address)
{
    if (m_device == nullptr) {
        return 1;
    }
    Kmd::MemImport record;
    (void)memset_s(&record, sizeof(record), 0, sizeof(record));
    record.attrFlags = attrFlags;
    record.address = address.gpuAddress;
    record.pages = pages;
    record.dmaBufFd = fd;
    uint32_t ret = m_device->BaseIoctlDevice(Kmd::CMD_MEM_IMPORT, &record);
    if (ret != 0) {
        return LogFail(1, LOG_LEVEL_WARNING, LOG_MODULE_BASE, "Import memory FAIL. err = %d", ret);
    }
    address.cpuAddress = record.address;
    // In the reply the pages field no longer holds the count that was sent but the GPU address.
    address.gpuAddress = record.pages;
    return 0;
}

uint32_t BaseMemory::GetMemoryInfo(uint64_t gpu, BaseMemoryAttribute& attribute)
{
    if (m_device == nullptr || gpu == 0) {
        return 1;
    }
    Kmd::MemQuery record;
    (void)memset_s(&record, sizeof(record), 0, sizeof(record));
    // Word 0 carries the address in and the mode out, so the address must be stored before the
    // command and the mode read after it.
    record.words[0] = gpu;
    uint32_t ret = m_device->BaseIoctlDevice(Kmd::CMD_MEM_QUERY, &record);
    if (ret != 0) {
        return LogFail(1, LOG_LEVEL_WARNING, LOG_MODULE_BASE, "Query memory FAIL. err = %d", ret);
    }
    attribute.mode = record.words[0];
    attribute.attrFlags = record.words[1];
    attribute.physPages = record.words[2];
    attribute.virtPages = record.words[3];
    attribute.address = record.words[4];
    return 0;
}

namespace {
// Each thread counts its own lines, so the addition needs no lock and cleaning on other threads
// does not show in the total.
thread_local uint64_t t_linesCleaned = 0;
}  // namespace

uint64_t BaseMemory::LinesCleanedOnThisThread()
{
    return t_linesCleaned;
}

uint64_t BaseMemory::CleanDataCacheRange(uint64_t address, uint64_t size)
{
    uint64_t lines = 0;
    uint64_t end = address + size;
    if ((address & (CACHE_LINE_BYTES - 1)) != 0) {
        CleanLine(address & ~(CACHE_LINE_BYTES - 1));
        ++lines;
    }
    // Rounding up leaves an aligned address where it is, so the first line is not cleaned twice.
    for (uint64_t line = Utils::Pow2U64RoundUp(address, CACHE_LINE_BYTES); line < end; line += CACHE_LINE_BYTES) {
        CleanLine(line);
        ++lines;
    }
    CleanBarrier();
    t_linesCleaned += lines;
    return lines;
}

// The two directions take different paths: to the device goes through a kernel command, to the CPU
// is handled by cleaning the range right here. Other operation values do nothing.
void BaseMemory::SyncMemory(uint64_t address, uint64_t size, uint64_t operation)
{
    if (m_device == nullptr || address == 0 || size == 0) {
        return;
    }
    if (operation == Kmd::MEM_SYNC_TO_DEVICE) {
        Kmd::MemSync record = {address, size, Kmd::MEM_SYNC_TO_DEVICE};
        if (m_device->BaseIoctlDevice(Kmd::CMD_MEM_SYNC, &record) != 0) {
            KREL_LOG_ERROR(LOG_MODULE_BASE, "Sync memory FAIL. 0x%llx", static_cast<unsigned long long>(address));
        }
    } else if (operation == Kmd::MEM_SYNC_TO_CPU) {
        (void)CleanDataCacheRange(address, size);
    }
}

// Zero in any argument is refused without a log line; only a failed command is logged.
uint32_t BaseMemory::BindSparseMemory(uint64_t sparse, uint64_t backing, uint64_t pages)
{
    if (m_device == nullptr || sparse == 0 || backing == 0 || pages == 0) {
        return 1;
    }
    Kmd::MemSparseBind record = {sparse, backing, pages};
    uint32_t ret = m_device->BaseIoctlDevice(Kmd::CMD_MEM_SPARSE_BIND, &record);
    if (ret != 0) {
        return LogFail(1, LOG_LEVEL_ERROR, LOG_MODULE_BASE, "Bind sparse memory FAIL. %d", ret);
    }
    return 0;
}

uint32_t BaseMemory::UnbindSparseMemory(uint64_t gpu, uint64_t pages)
{
    if (m_device == nullptr || gpu == 0 || pages == 0) {
        return 1;
    }
    Kmd::MemSparseUnbind record = {gpu, pages};
    uint32_t ret = m_device->BaseIoctlDevice(Kmd::CMD_MEM_SPARSE_UNBIND, &record);
    if (ret != 0) {
        return LogFail(1, LOG_LEVEL_ERROR, LOG_MODULE_BASE, "Unbind sparse memory FAIL. %d", ret);
    }
    return 0;
}

// Flags of 0 are refused, so this call cannot be used to clear all attributes.
uint32_t BaseMemory::ChangeMemoryAttribute(uint64_t gpu, uint64_t flags)
{
    if (m_device == nullptr || gpu == 0 || flags == 0) {
        return 1;
    }
    Kmd::MemAttrChange record = {gpu, flags};
    uint32_t ret = m_device->BaseIoctlDevice(Kmd::CMD_MEM_ATTR_CHANGE, &record);
    if (ret != 0) {
        return LogFail(1, LOG_LEVEL_ERROR, LOG_MODULE_BASE, "Change memory attritute FAIL. %d", ret);
    }
    return 0;
}

// Only the first value must be nonzero; the second is passed on even when it is 0.
uint32_t BaseMemory::ChangePGIDAttribute(uint32_t first, uint32_t second)
{
    if (m_device == nullptr || first == 0) {
        return 1;
    }
    Kmd::MemPgidAttr record = {first, second};
    uint32_t ret = m_device->BaseIoctlDevice(Kmd::CMD_MEM_PGID_ATTR, &record);
    if (ret != 0) {
        return LogFail(1, LOG_LEVEL_ERROR, LOG_MODULE_BASE, "Change pgid attritute FAIL. %d", ret);
    }
    return 0;
}

uint32_t BaseMemory::AliasMemory(BaseMemoryAliasAttribute& attribute, BaseMemoryAlias& alias)
{
    if (m_device == nullptr) {
        return 1;
    }
    Kmd::MemAlias record;
    for (int i = 0; i < 4; ++i) {
        record.words[i] = attribute.words[i];
    }
    uint32_t ret = m_device->BaseIoctlDevice(Kmd::CMD_MEM_ALIAS, &record);
    if (ret != 0) {
        return LogFail(1, LOG_LEVEL_WARNING, LOG_MODULE_BASE, "Alias memory FAIL. err = %d", ret);
    }
    // The kernel answers in the first two of the four words it was sent; alias is written only on
    // success.
    alias.words[0] = record.words[0];
    alias.words[1] = record.words[1];
    return 0;
}

uint32_t BaseMemory::AddProfileMem(char* text, uint64_t length)
{
    if (m_device == nullptr || text == nullptr || length == 0) {
        return 1;
    }
    // The record holds the caller's pointer, not the characters, so the text must stay valid
    // during the command.
    Kmd::MemProfile record = {reinterpret_cast<uint64_t>(text), length};
    uint32_t ret = m_device->BaseIoctlDevice(Kmd::CMD_MEM_PROFILE, &record);
    if (ret != 0) {
        return LogFail(1, LOG_LEVEL_WARNING, LOG_MODULE_BASE, "Add profile FAIL. err = %d", ret);
    }
    return 0;
}

}  // namespace Base
