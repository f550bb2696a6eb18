/*
 * Obtains and releases the two blocks behind a render-node tree: the node array and the renderer's
 * working memory. Init checks the node count, takes the array from host or device memory as the
 * scheme says, then has the derived class's InitImpl allocate the working block. A failing step
 * undoes nothing itself; the destructors release whatever was obtained, the derived class's first.
 */
#include "umd/vulkan/cmdbuf/render_node_tree.h"

#include "umd/mmngr/dev_mem_types.h"
#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/vulkan/common/data_driven_scheme.h"

namespace Core {

template <typename Impl>
RenderNodeTreeCommon<Impl>::~RenderNodeTreeCommon()
{
    // With device memory, m_nodes is only the CPU address of m_nodeMemory, so it must not go to
    // the host allocator.
    if (m_nodeMemory != nullptr) {
        FreeDeviceMemory(m_nodeMemory);
    } else if (m_nodes != nullptr && DataDrivenInHostMemory(m_scheme)) {
        m_allocator.Free(m_nodes);
    }
    m_nodes = nullptr;
}

template <typename Impl>
ErrorCode RenderNodeTreeCommon<Impl>::Init(const VkRenderNodeTreeCreateInfoQORVIX& info)
{
    m_nodeCount = info.nodeCount;
    if (m_nodeCount == 0) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (m_nodeCount > MAX_RENDER_NODES) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // The product is 64-bit; at the limit, 15339168 nodes take 4294967040 bytes, still within 32
    // bits.
    const uint64_t size = RENDER_NODE_BYTES * m_nodeCount;
    if (DataDrivenInHostMemory(m_scheme)) {
        m_nodes = static_cast<VkRenderNodeQORVIX*>(m_allocator.Allocate(size, DATA_DRIVEN_HOST_ALIGNMENT));
        if (m_nodes == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    } else if (DataDrivenInDeviceMemory(m_scheme)) {
        const ErrorCode result = AllocDeviceMemory(size, true, m_nodeMemory);
        if (result != EC_SUCCESS) {
            return result;
        }
        m_nodes = reinterpret_cast<VkRenderNodeQORVIX*>(m_nodeMemory->GetCpuAddr());
    } else {
        return EC_INITIALIZATION_FAILED;
    }
    return GetImpl().InitImpl(m_nodeCount);
}

template <typename Impl>
uint64_t RenderNodeTreeCommon<Impl>::GetRenderNodesGpuAddr() const
{
    return m_nodeMemory != nullptr ? m_nodeMemory->GetGpuAddr() : 0;
}

// The application writes the nodes through their CPU address, so node
// memory without a CPU mapping is no use to a tree: it is given back and
// reported as device memory the tree could not have.
template <typename Impl>
ErrorCode RenderNodeTreeCommon<Impl>::AllocDeviceMemory(uint64_t size, bool mapped, DeviceMemory*& out) const
{
    return DataDrivenDeviceAlloc(m_devMemAllocator, size, nullptr, mapped, out);
}

template <typename Impl>
void RenderNodeTreeCommon<Impl>::FreeDeviceMemory(DeviceMemory*& memory) const
{
    if (memory != nullptr && m_devMemAllocator != nullptr) {
        m_devMemAllocator->Free(*memory);
    }
    memory = nullptr;
}

// The member templates are defined in this source file, so other files link against this
// instantiation.
template class RenderNodeTreeCommon<RenderNodeTreeInternal>;

RenderNodeTreeInternal::~RenderNodeTreeInternal()
{
    // Runs before the base destructor, while the base's allocator pointer still exists.
    FreeDeviceMemory(m_workingMemory);
}

ErrorCode RenderNodeTreeInternal::InitImpl(uint32_t nodeCount)
{
    // No CPU address is required here, unlike for device-memory nodes; 10 nodes take 125440 bytes.
    return AllocDeviceMemory(RENDER_NODE_WORKING_BYTES * nodeCount, false, m_workingMemory);
}

}  // namespace Core
