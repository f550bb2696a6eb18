#include "umd/base/dev_mem_allocator.h"

#include "umd/base/base_memory.h"

namespace Base {

namespace {
constexpr uint64_t kPageAttrFlags = 0x33;
}

DevMemAllocator::~DevMemAllocator()
{
    Destroy();
}

uint32_t DevMemAllocator::Init(BaseMemory* memory)
{
    if (memory == nullptr) {
        return 1;
    }
    m_memory = memory;
    return 0;
}

void DevMemAllocator::Destroy()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_memory != nullptr) {
        for (uint32_t i = 0; i < m_pageCount; ++i) {
            m_memory->FreeMemory(m_pages[i], 1);
        }
    }
    m_pageCount = 0;
    m_freeList = 0;
    m_memory = nullptr;
}

uint32_t DevMemAllocator::Alloc(uint32_t type, Mmngr::MemoryHandle& handle)
{
    if (type != DEV_MEM_TYPE_SEMAPHORE) {
        return 1;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_memory == nullptr) {
        return 1;
    }
    if (m_freeList == 0) {
        if (m_pageCount == kMaxPages) {
            return 1;
        }
        BaseMemoryAttribute attr = {BASE_MEM_MODE_MAP, kPageAttrFlags, 1, 1, 0};
        BaseMemoryAddress address = {0, 0};
        if (m_memory->AllocMemory(attr, address) != 0) {
            return 1;
        }
        m_pages[m_pageCount++] = address.cpuAddress;
        for (uint64_t block = address.cpuAddress + BASE_PAGE_SIZE - kBlockSize;; block -= kBlockSize) {
            *reinterpret_cast<uint64_t*>(block) = m_freeList;
            m_freeList = block;
            if (block == address.cpuAddress) {
                break;
            }
        }
    }
    uint64_t block = m_freeList;
    m_freeList = *reinterpret_cast<uint64_t*>(block);
    handle = Mmngr::MemoryHandle{};
    handle.allocator = this;
    handle.gpuAddr = block;
    handle.cpuAddr = block;
    handle.size = kBlockSize;
    return 0;
}

void DevMemAllocator::Free(uint32_t type, Mmngr::MemoryHandle& handle)
{
    if (type != DEV_MEM_TYPE_SEMAPHORE || handle.cpuAddr == 0 || handle.allocator != this) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    *reinterpret_cast<uint64_t*>(handle.cpuAddr) = m_freeList;
    m_freeList = handle.cpuAddr;
    handle = Mmngr::MemoryHandle{};
}

}  // namespace Base
