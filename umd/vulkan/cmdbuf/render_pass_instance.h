// The render-pass instance every command buffer owns: its lifecycle and the
// services secondary command buffers need of it (the rendering handle of a
// suspended rendering, the frame-start job slot of a secondary recorded
// inside a render pass, the frame-buffer-descriptor callbacks).
//
// PLACEHOLDER (render passes): the render-pass logic of the instance
// (begin, subpasses, rendering jobs, frame-buffer descriptors, suspend and
// resume patching) does not exist yet.  InitiateFrameStart(pool) emits
// nothing, so no instance owns a frame-start job and PatchFrameStartJit has
// nothing to copy; PatchRenderingHandleInternal records nothing.  They are
// replaced by the render-pass instance.
#ifndef UMD_VULKAN_CMDBUF_RENDER_PASS_INSTANCE_H
#define UMD_VULKAN_CMDBUF_RENDER_PASS_INSTANCE_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/unordered_map.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/error_code.h"

struct GpuFbd;

namespace Core {

class CommandListPool;
class CommandMemAllocator;
class ImageView;

// Where a suspended rendering left its areas: two words, none when the
// first is 0.
struct RenderingHandle {
    uint64_t words[2];
};

// Run on every frame-buffer descriptor the instance configures.
struct FbdCallback {
    ErrorCode (*function)(void* user, GpuFbd* fbd);
    void* user;
};

class RenderPassInstance {
public:
    explicit RenderPassInstance(HostMemAllocator& allocator);
    RenderPassInstance(const RenderPassInstance&) = delete;
    RenderPassInstance& operator=(const RenderPassInstance&) = delete;

    // 2 when the view maps cannot be set up.
    ErrorCode Init();
    void Reset(HostMemAllocator& allocator);

    // Emits the pass's frame-start job into the pool.
    ErrorCode InitiateFrameStart(CommandListPool& pool);
    // A secondary recorded inside a render pass emits a slot of its own,
    // taken once, which the executing primary fills: 1 when no command
    // memory is left for it.
    ErrorCode InitiateFrameStart(CommandListPool& pool, CommandMemAllocator& memory, uint64_t& slot);
    // Copies the pass's frame-start job into a secondary's slot before the
    // secondary's work runs; nothing for a secondary without a slot.
    ErrorCode PatchFrameStartJit(CommandListPool& pool, CommandMemAllocator& memory, const uint64_t& slot);

    const RenderingHandle& GetRenderingHandle() const { return m_renderingHandle; }
    bool HasRenderingHandle() const { return m_renderingHandle.words[0] != 0; }
    bool NeedPatchRenderingHandle() const { return m_needPatchRenderingHandle; }
    // Joins the resumed rendering to the suspended one that left `saved`;
    // nothing when `saved` is none.
    ErrorCode PatchRenderingHandle(CommandListPool& pool, CommandMemAllocator& memory, const RenderingHandle& saved);

    // 2, with nothing registered, when the callback cannot be kept.
    ErrorCode RegisterFbdCallback(const FbdCallback& callback);
    uint64_t GetFbdCallbackCount() const { return m_fbdCallbacks.Size(); }
    // Runs the callbacks on one frame-buffer descriptor the instance
    // configures, in registration order, up to the first that fails: its
    // result, or 0.
    ErrorCode RunFbdCallbacks(GpuFbd* fbd) const;
    uint32_t GetSubpassCount() const { return m_subpassCount; }

private:
    ErrorCode PatchRenderingHandleInternal(CommandListPool& pool, CommandMemAllocator& memory,
                                           const RenderingHandle& saved, const RenderingHandle& own);

    Utils::Vector<FbdCallback> m_fbdCallbacks;
    Utils::UnorderedMap<uint32_t, ImageView*> m_imageViews;
    Utils::UnorderedMap<uint32_t, ImageView*> m_resolveViews;
    RenderingHandle m_renderingHandle = {};
    uint64_t m_frameStartJob = 0;
    uint32_t m_subpassCount = 0;
    bool m_needPatchRenderingHandle = false;
};

}  // namespace Core

#endif
