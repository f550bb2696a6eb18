// An arena over a host allocator: blocks are handed out one by one and all
// freed together when the arena goes, as the compiler's record trees are.
#ifndef UMD_VULKAN_COMMON_SIMPLE_ALLOCATOR_H
#define UMD_VULKAN_COMMON_SIMPLE_ALLOCATOR_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"

namespace Core {

class SimpleAllocator {
public:
    explicit SimpleAllocator(const HostMemAllocator& allocator) : m_allocator(allocator) {}
    ~SimpleAllocator()
    {
        while (m_blocks != nullptr) {
            Header* next = m_blocks->next;
            m_allocator.Free(m_blocks);
            m_blocks = next;
        }
    }
    SimpleAllocator(const SimpleAllocator&) = delete;
    SimpleAllocator& operator=(const SimpleAllocator&) = delete;

    // A block of size bytes, or null; alignment 0 counts as 1.  Each block
    // carries its list link in front of it, so recording it cannot fail.
    void* Allocate(uint64_t size, uint64_t alignment)
    {
        const uint64_t align = alignment == 0 ? 1 : alignment;
        if ((align & (align - 1)) != 0) {
            return nullptr;
        }
        const uint64_t front = align > sizeof(Header) ? align : sizeof(Header);
        if (size > UINT64_MAX - front) {
            return nullptr;
        }
        void* memory = m_allocator.Allocate(front + size, front);
        if (memory == nullptr) {
            return nullptr;
        }
        auto* header = static_cast<Header*>(memory);
        header->next = m_blocks;
        m_blocks = header;
        ++m_count;
        return static_cast<uint8_t*>(memory) + front;
    }

    uint64_t BlockCount() const { return m_count; }

private:
    struct alignas(16) Header {
        Header* next;
    };

    HostMemAllocator m_allocator;
    Header* m_blocks = nullptr;
    uint64_t m_count = 0;
};

}  // namespace Core

#endif
