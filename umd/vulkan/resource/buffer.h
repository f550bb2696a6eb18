// PLACEHOLDER buffer object.  Buffers proper (their create info, memory
// requirements, binding and views) are not built yet; until they are, a
// buffer holds only the start of its reserved sparse range, which sparse
// binding maps pages into, and what recording reads of it.  This is the
// one Core::Buffer: every folder that names buffers uses this class.
#ifndef UMD_VULKAN_RESOURCE_BUFFER_H
#define UMD_VULKAN_RESOURCE_BUFFER_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

namespace Core {

class Buffer {
public:
    void SetSparseAddr(uint64_t address) { m_sparseAddr = address; }
    uint64_t GetSparseAddr() const { return m_sparseAddr; }

    // PLACEHOLDER (recording): the GPU address, size and create flags that
    // transfer, binding and transform-feedback commands read; buffers
    // proper set them at creation and binding, until then their users do.
    uint64_t GetAddress() const { return address; }
    uint64_t GetSize() const { return size; }
    // All bits of the protected create flag are set.
    bool IsProtected() const
    {
        return (createFlags & VK_BUFFER_CREATE_PROTECTED_BIT) == VK_BUFFER_CREATE_PROTECTED_BIT;
    }

    uint64_t address = 0;
    uint64_t size = 0;
    uint32_t createFlags = 0;

private:
    uint64_t m_sparseAddr = 0;
};

}  // namespace Core

#endif
