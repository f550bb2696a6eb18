/*
 * Turns imported descriptors into device memory that can be handed out by byte range. An import
 * first becomes a region of the kernel context and then a chunk of this object's heap;
 * PartitionMem carves ranges of that chunk into handles, and Free gives them back to the heap.
 * Init, Terminate and these calls all hold one mutex while they touch the heap.
 */
#include "umd/mmngr/external_allocator.h"

namespace Mmngr {

ExternalAllocator::ExternalAllocator(DevMemRegionContext* context)
    : m_heap(context, -1, true), m_regionContext(context)
{
}

ExternalAllocator::~ExternalAllocator() = default;

ErrorCode ExternalAllocator::Init()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heap.InitImpl(Core::DEV_MEM_TYPE_EXTERNAL, 0, 0, 0);
}

void ExternalAllocator::Terminate()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heap.TerminateImpl();
}

void* ExternalAllocator::ImportMem(int32_t fd, uint64_t size, uint64_t flags)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_regionContext == nullptr) {
        return nullptr;
    }
    MemoryRegion* region = m_regionContext->ImportMemory(fd, size, flags);
    if (region == nullptr) {
        return nullptr;
    }
    HeapChunk* chunk = nullptr;
    if (m_heap.CreateChunk(*region, chunk) != EC_SUCCESS) {
        // No chunk took the region over, so it is released here; otherwise it would stay imported
        // with nothing left to free it.
        m_regionContext->ReleaseMemoryRegion(region);
        return nullptr;
    }
    return chunk;
}

void ExternalAllocator::DeImportMem(void* chunk)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (chunk != nullptr) {
        m_heap.DestroyChunk(static_cast<HeapChunk*>(chunk));
    }
}

ErrorCode ExternalAllocator::PartitionMem(uint64_t offset, uint64_t size, MemoryHandle& handle, void* chunk)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    HeapChunk* c = static_cast<HeapChunk*>(chunk);
    uint64_t end = 0;
    // The sum is checked for overflow before the bound: offset 0xFFFFFFFFFFFFF000 with size 0x2000
    // would wrap to 0x1000 and pass as inside the chunk. A range that ends exactly at c->size is
    // accepted.
    if (c == nullptr || size == 0 || __builtin_add_overflow(offset, size, &end) || end > c->size) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    HeapBlock* block = m_heap.SearchBlock(offset, size, c);
    if (block == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    handle.allocator = this;
    handle.region = m_heap.GetMr(block);
    handle.block = block;
    handle.context = m_regionContext;
    handle.gpuAddr = m_heap.GetGpuAddr(block);
    handle.cpuAddr = 0;
    handle.size = size;
    return EC_SUCCESS;
}

void ExternalAllocator::Free(MemoryHandle& handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    HeapBlock* block = static_cast<HeapBlock*>(handle.block);
    if (block == nullptr) {
        return;
    }
    // Every block of this heap was carved here, so it is released here.
    m_heap.DoFree(static_cast<Heap*>(block->owner), block);
}

}  // namespace Mmngr
