// The renderer a command buffer draws render-node trees with.  It is an
// interface so that a renderer for a GPU that walks trees can take the
// place of the one implementation the driver has, DummyRenderer, which
// accepts every call and records nothing.
#ifndef UMD_VULKAN_CMDBUF_TREE_RENDERER_H
#define UMD_VULKAN_CMDBUF_TREE_RENDERER_H

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

class CommandBufferInternal;
class DescriptorSetTable;
class Device;
class DevMemAllocator;
class PipelineTable;
class RenderNodeTree;

class TreeRenderer {
public:
    TreeRenderer() = default;
    TreeRenderer(const TreeRenderer&) = delete;
    TreeRenderer& operator=(const TreeRenderer&) = delete;

    virtual ErrorCode Init() = 0;
    virtual void Render(const PipelineTable& pipelines, const DescriptorSetTable& descriptorSets,
                        RenderNodeTree* const* trees, unsigned count) = 0;
    // Called after the rendering jobs of every subpass of the command buffer.
    virtual void OnSubpassEnd() = 0;
    // Called when the command buffer is reset.
    virtual void Reset() = 0;
    virtual ~TreeRenderer() = default;

    // A new renderer from the command buffer's host allocator; null when
    // it cannot be had.
    static TreeRenderer* CreateInstance(CommandBufferInternal* commandBuffer);
    // Null is ignored.
    static void DestroyInstance(HostMemAllocator& allocator, TreeRenderer* renderer);

    // The renderer's device-data slot: it keeps nothing per device.
    static ErrorCode InitDeviceData(const Device& device, DevMemAllocator& allocator, HostMemAllocator& hostAllocator,
                                    unsigned index, void*& out);
    static ErrorCode InitDeferredDeviceData(const Device& device, DevMemAllocator& allocator,
                                            HostMemAllocator& hostAllocator, unsigned index, void*& record);
    static void DeInitDeviceData(const Device& device, DevMemAllocator& allocator, HostMemAllocator& hostAllocator,
                                 void* record);

    // Test hook: when set, CreateInstance makes its renderers with it
    // instead; null restores the driver's own.
    using Factory = TreeRenderer* (*)(HostMemAllocator& allocator);
    static void SetFactory(Factory factory);
};

class DummyRenderer final : public TreeRenderer {
public:
    ErrorCode Init() override { return EC_SUCCESS; }
    void Render(const PipelineTable&, const DescriptorSetTable&, RenderNodeTree* const*, unsigned) override {}
    void OnSubpassEnd() override {}
    void Reset() override {}
};

}  // namespace Core

#endif
