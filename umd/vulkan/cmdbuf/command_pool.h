// Command pools: the command buffers allocated from a pool and the
// command-memory allocators they record in.  Allocators wait in spare lists
// between command buffers, the last released reused first.
#ifndef UMD_VULKAN_CMDBUF_COMMAND_POOL_H
#define UMD_VULKAN_CMDBUF_COMMAND_POOL_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/mmngr/api_mode.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

class CommandBuffer;
struct BoundPipelineInfo;
class CommandMemAllocator;
class Device;
template <typename T>
class DispatchableObject;

// Which spare list an allocator goes to: 1 and 2 have their own, every
// other value shares kind 0's.  Command buffers use kind 0.
using CmdMemAllocatorKind = uint32_t;

class CommandPoolCommon {
public:
    using CommandBufferObject = DispatchableObject<CommandBuffer>;
    static constexpr uint32_t PROTECTED_BIT = VK_COMMAND_POOL_CREATE_PROTECTED_BIT;

    CommandPoolCommon(const Device& device, const HostMemAllocator& allocator);
    ~CommandPoolCommon();
    CommandPoolCommon(const CommandPoolCommon&) = delete;
    CommandPoolCommon& operator=(const CommandPoolCommon&) = delete;

    ErrorCode Init(const VkCommandPoolCreateInfo* createInfo);
    // Every command buffer is reset releasing its memory; bit 0 also frees
    // the spare allocators.
    void Reset(uint32_t flags);
    // Gives back what the pool keeps for later buffers and no buffer holds:
    // the spare allocators with their command memory and the storage of
    // freed buffers.
    void Trim();
    bool IsProtected() const { return (m_flags & PROTECTED_BIT) != 0; }
    uint32_t GetFlags() const { return m_flags; }
    // The record a buffer of the pool writes into once its recording has
    // failed for want of host memory, what is written there being dropped:
    // one serves every buffer of the pool, as the application never
    // records two buffers of one pool at once.  Made with the pool.
    BoundPipelineInfo* GetScratchRecord() { return m_scratchRecord; }
    HostMemAllocator* GetHostMemAllocator() { return &m_hostAllocator; }
    const Device* GetDevice() const { return m_device; }
    const Utils::Vector<CommandBufferObject*>& GetCommandBuffers() const { return m_commandBuffers; }

    // 0, or 2 when the buffer is already in the pool or cannot be recorded.
    ErrorCode AppendCommandBuffer(CommandBufferObject* commandBuffer);
    void RemoveCommandBuffer(CommandBufferObject* commandBuffer);

    // A spare allocator of the kind, else a new one; null when none can be
    // made.
    CommandMemAllocator* ApplyCommandMemAllocator(CmdMemAllocatorKind kind);
    // Puts the allocator at the front of the kind's spare list.  When the
    // list cannot take it the allocator is freed and false returned.
    bool ReleaseCommandMemAllocator(CommandMemAllocator* allocator, CmdMemAllocatorKind kind);
    Utils::Vector<CommandMemAllocator*>& GetAllocatorsBasedOnKind(CmdMemAllocatorKind kind);

    void DeleteAllCommandMemAllocators();
    void DeleteAllCommandBuffers();

    // A command buffer is a large object whose construction (some
    // kilobytes written) was most of the cost of allocating and freeing
    // one: a freed buffer is reset, releasing its command memory, and waits
    // in the pool (up to SPARE_BUFFER_LIMIT) for the next allocation, which
    // takes it back in the initial state a reset leaves, as a new buffer
    // starts.  Null when host memory runs out.
    CommandBufferObject* NewCommandBuffer(const Device& device, ApiMode apiMode);
    // Destroys the buffer (already out of the list, or never in it), or
    // keeps it for reuse when asked: a call that fails for lack of memory
    // keeps nothing.
    void DeleteCommandBuffer(CommandBufferObject* commandBuffer, bool keepStorage);
    static constexpr uint64_t SPARE_BUFFER_LIMIT = 256;
    uint64_t GetSpareBufferCount() const { return m_spareBuffers.Size(); }

private:
    void DeleteAllocator(CommandMemAllocator* allocator);
    void DeleteSpareBuffers();
    void DestroyKept(CommandBufferObject* commandBuffer);
    // Whether the buffer is in the list, at the place it records.  Only
    // this pool's own file uses it, where it is defined.
    inline bool Holds(CommandBufferObject* commandBuffer) const;

    const Device* m_device;
    uint32_t m_flags = 0;
    HostMemAllocator m_hostAllocator;
    // Stored kind 0, kind 2, kind 1; the back of each is the most recently
    // released allocator.
    Utils::Vector<CommandMemAllocator*> m_spareAllocators[3];
    Utils::Vector<CommandBufferObject*> m_commandBuffers;
    Utils::Vector<CommandBufferObject*> m_spareBuffers;
    BoundPipelineInfo* m_scratchRecord = nullptr;
};

class CommandPool {
public:
    CommandPool(const Device& device, const HostMemAllocator& allocator) : m_common(device, allocator) {}

    ErrorCode Init(const VkCommandPoolCreateInfo* createInfo) { return m_common.Init(createInfo); }
    void Reset(uint32_t flags) { m_common.Reset(flags); }
    void Trim() { m_common.Trim(); }
    bool IsProtected() const { return m_common.IsProtected(); }
    BoundPipelineInfo* GetScratchRecord() { return m_common.GetScratchRecord(); }
    HostMemAllocator* GetHostMemAllocator() { return m_common.GetHostMemAllocator(); }
    ErrorCode AppendCommandBuffer(CommandPoolCommon::CommandBufferObject* commandBuffer)
    {
        return m_common.AppendCommandBuffer(commandBuffer);
    }
    void RemoveCommandBuffer(CommandPoolCommon::CommandBufferObject* commandBuffer)
    {
        m_common.RemoveCommandBuffer(commandBuffer);
    }
    CommandPoolCommon::CommandBufferObject* NewCommandBuffer(const Device& device, ApiMode apiMode)
    {
        return m_common.NewCommandBuffer(device, apiMode);
    }
    void DeleteCommandBuffer(CommandPoolCommon::CommandBufferObject* commandBuffer, bool keepStorage)
    {
        m_common.DeleteCommandBuffer(commandBuffer, keepStorage);
    }
    CommandMemAllocator* ApplyCommandMemAllocator(CmdMemAllocatorKind kind)
    {
        return m_common.ApplyCommandMemAllocator(kind);
    }
    bool ReleaseCommandMemAllocator(CommandMemAllocator* allocator, CmdMemAllocatorKind kind)
    {
        return m_common.ReleaseCommandMemAllocator(allocator, kind);
    }
    CommandPoolCommon& GetCommon() { return m_common; }

private:
    CommandPoolCommon m_common;
};

}  // namespace Core

#endif
