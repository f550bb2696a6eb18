/*
 * Gives a command buffer its tree renderer on first use and passes tree draws to it. RenderTrees
 * creates and initialises the renderer when none is held, and otherwise reuses the one it has.
 * Creation goes through a shared factory pointer if one is set, else it makes a DummyRenderer.
 * RenderTrees returns nothing, so a failed creation or Init is reported through m_errorState.
 */
#include "umd/vulkan/cmdbuf/tree_renderer.h"

#include <atomic>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"

namespace Core {
namespace {

std::atomic<TreeRenderer::Factory> g_treeRendererFactory{nullptr};

}  // namespace

// Affects later CreateInstance calls only; a command buffer that already holds a renderer keeps
// it.
void TreeRenderer::SetFactory(Factory factory)
{
    g_treeRendererFactory.store(factory, std::memory_order_release);
}

TreeRenderer* TreeRenderer::CreateInstance(CommandBufferInternal* commandBuffer)
{
    HostMemAllocator& allocator = commandBuffer->GetHostMemAllocator();
    // Loaded once, so the null test and the call see the same pointer even if SetFactory runs in
    // between.
    const Factory factory = g_treeRendererFactory.load(std::memory_order_acquire);
    if (factory != nullptr) {
        return factory(allocator);
    }
    return allocator.NewObject<DummyRenderer>();
}

void TreeRenderer::DestroyInstance(HostMemAllocator& allocator, TreeRenderer* renderer)
{
    allocator.DeleteObject(renderer);
}

// Succeeds without writing the out pointer, so DeInitDeviceData has nothing to release.
ErrorCode TreeRenderer::InitDeviceData(const Device&, DevMemAllocator&, HostMemAllocator&, unsigned, void*&)
{
    return EC_SUCCESS;
}

ErrorCode TreeRenderer::InitDeferredDeviceData(const Device&, DevMemAllocator&, HostMemAllocator&, unsigned, void*&)
{
    return EC_SUCCESS;
}

void TreeRenderer::DeInitDeviceData(const Device&, DevMemAllocator&, HostMemAllocator&, void*) {}

// ---- the command buffer's side ------------------------------------------------------

void CommandBufferInternal::RenderTrees(const PipelineTable& pipelines, const DescriptorSetTable& descriptorSets,
                                        RenderNodeTree* const* trees, uint32_t count)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    if (m_treeRenderer == nullptr) {
        TreeRenderer* renderer = TreeRenderer::CreateInstance(this);
        if (renderer == nullptr) {
            m_errorState = LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                                   "Create tree renderer failed.");
            return;
        }
        const ErrorCode result = renderer->Init();
        if (result != EC_SUCCESS) {
            // Forgotten, so that the first RenderTrees after the reset that
            // clears the error makes a new one.
            TreeRenderer::DestroyInstance(*m_hostAllocator, renderer);
            m_errorState = LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Init tree renderer failed: %u.",
                                   static_cast<unsigned>(result));
            return;
        }
        // Stored only after Init succeeds, so a non-null member set here is ready to render.
        m_treeRenderer = renderer;
    }
    // Marked only once a renderer exists; the early returns above leave both marks untouched.
    m_drawEnhance.Get().SetRenderNodeTreeEnable();
    m_renderPassInstance.SetContainsRenderNodeTree(true);
    m_treeRenderer->Render(pipelines, descriptorSets, trees, count);
}

}  // namespace Core
