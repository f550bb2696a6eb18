// PLACEHOLDER buffer object.  Buffers proper (their create info, memory
// requirements, binding and views) are not built yet; until they are, a
// buffer holds only the start of its reserved sparse range, which sparse
// binding maps pages into.
#ifndef UMD_VULKAN_RESOURCE_BUFFER_H
#define UMD_VULKAN_RESOURCE_BUFFER_H

#include <cstdint>

namespace Core {

class Buffer {
public:
    void SetSparseAddr(uint64_t address) { m_sparseAddr = address; }
    uint64_t GetSparseAddr() const { return m_sparseAddr; }

private:
    uint64_t m_sparseAddr = 0;
};

}  // namespace Core

#endif
