// Render-node trees of the data-driven rendering extension: an array of
// render nodes the application fills through a mapping, and GPU working
// memory for the tree renderer, sized per node.  The device's data-driven
// 2D scheme decides whether the node array is host memory or device
// memory the GPU reads.
#ifndef UMD_VULKAN_CMDBUF_RENDER_NODE_TREE_H
#define UMD_VULKAN_CMDBUF_RENDER_NODE_TREE_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/common/vulkan_qorvix.h"

namespace Core {

class DeviceMemory;
class DevMemAllocator;

constexpr uint64_t RENDER_NODE_BYTES = sizeof(VkRenderNodeQORVIX);
static_assert(RENDER_NODE_BYTES == 280, "a render node is 280 bytes");
// The renderer's working data of one node.
constexpr uint64_t RENDER_NODE_WORKING_BYTES = 12544;
// The most nodes whose array size still fits in 32 bits.
constexpr uint32_t MAX_RENDER_NODES = UINT32_MAX / RENDER_NODE_BYTES;
static_assert(MAX_RENDER_NODES == 15339168, "the largest multiple of 280 in 32 bits");

template <typename Impl>
class RenderNodeTreeCommon {
public:
    // Device is the logical device: its data-driven 2D scheme and its
    // device-memory allocator.
    template <typename Device>
    RenderNodeTreeCommon(const Device& device, const HostMemAllocator& allocator)
        : m_allocator(allocator), m_scheme(device.GetDataDriven2dScheme()),
          m_devMemAllocator(device.GetDevMemAllocator())
    {
    }
    ~RenderNodeTreeCommon();
    RenderNodeTreeCommon(const RenderNodeTreeCommon&) = delete;
    RenderNodeTreeCommon& operator=(const RenderNodeTreeCommon&) = delete;

    // 0; 2 without nodes or host memory, 1 for more than MAX_RENDER_NODES
    // (checked before anything is allocated), 18 for an unknown scheme, or
    // the device-memory allocator's code.  After a failure of the working
    // data the node array stays until the tree goes.
    ErrorCode Init(const VkRenderNodeTreeCreateInfoQORVIX& info);

    uint32_t GetNodeCount() const { return m_nodeCount; }
    // The array stays mapped for the tree's life, so Unmap has nothing to do.
    ErrorCode Map(VkRenderNodeQORVIX*& nodes) const
    {
        nodes = m_nodes;
        return EC_SUCCESS;
    }
    void Unmap() const {}
    VkRenderNodeQORVIX* GetRenderNodesCpuAddr() const { return m_nodes; }
    // Host-memory nodes have no GPU address: 0.
    uint64_t GetRenderNodesGpuAddr() const;
    uint32_t GetScheme() const { return m_scheme; }
    DeviceMemory* GetNodeMemory() const { return m_nodeMemory; }

    Impl& GetImpl() { return static_cast<Impl&>(*this); }
    const Impl& GetImpl() const { return static_cast<const Impl&>(*this); }

protected:
    // Memory of kind 6 for the tree; mapped: it must have a CPU address.
    ErrorCode AllocDeviceMemory(uint64_t size, bool mapped, DeviceMemory*& out) const;
    void FreeDeviceMemory(DeviceMemory*& memory) const;

private:
    uint32_t m_nodeCount = 0;
    HostMemAllocator m_allocator;
    uint32_t m_scheme;
    const DevMemAllocator* m_devMemAllocator;
    VkRenderNodeQORVIX* m_nodes = nullptr;
    DeviceMemory* m_nodeMemory = nullptr;
};

class RenderNodeTreeInternal : public RenderNodeTreeCommon<RenderNodeTreeInternal> {
public:
    using Common = RenderNodeTreeCommon<RenderNodeTreeInternal>;
    using Common::Common;
    ~RenderNodeTreeInternal();

    // The working data of nodeCount nodes: the allocator's code.
    ErrorCode InitImpl(uint32_t nodeCount);
    DeviceMemory* GetWorkingMemory() const { return m_workingMemory; }

private:
    DeviceMemory* m_workingMemory = nullptr;
};

// The front a renderer receives.
class RenderNodeTree {
public:
    template <typename Device>
    RenderNodeTree(const Device& device, const HostMemAllocator& allocator) : m_internal(device, allocator)
    {
    }

    ErrorCode Init(const VkRenderNodeTreeCreateInfoQORVIX& info) { return m_internal.Init(info); }
    uint32_t GetNodeCount() const { return m_internal.GetNodeCount(); }
    ErrorCode Map(VkRenderNodeQORVIX*& nodes) const { return m_internal.Map(nodes); }
    void Unmap() const { m_internal.Unmap(); }
    VkRenderNodeQORVIX* GetRenderNodesCpuAddr() const { return m_internal.GetRenderNodesCpuAddr(); }
    uint64_t GetRenderNodesGpuAddr() const { return m_internal.GetRenderNodesGpuAddr(); }
    RenderNodeTreeInternal& GetImpl() { return m_internal; }
    const RenderNodeTreeInternal& GetImpl() const { return m_internal; }

private:
    RenderNodeTreeInternal m_internal;
};

}  // namespace Core

#endif
