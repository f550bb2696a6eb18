// Command-pool and command-buffer entry points: argument checks, handle
// conversion and the result codes; the objects do the work.
#include <vulkan/vulkan_core.h>

#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/command_pool.h"
#include "umd/vulkan/device/device.h"

namespace Core {
// Ties the structure to its sType, which lets vkBeginCommandBuffer look it up in the inheritance
// chain by its C++ type.
KREL_EXT_STRUCT_TYPE(VkCommandBufferInheritanceRenderingInfo,
                     VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO);
}

namespace {

using CommandBufferObject = Core::DispatchableObject<Core::CommandBuffer>;

// Null callbacks count as complete, because the application may leave them out. When they are
// given, allocation and free are the two functions that must be present; the reallocation callback
// is not looked at.
bool IncompleteCallbacks(const VkAllocationCallbacks* callbacks)
{
    return callbacks != nullptr && (callbacks->pfnAllocation == nullptr || callbacks->pfnFree == nullptr);
}

Core::CommandPool* PoolOf(VkCommandPool pool)
{
    return Core::ApiObjectCast<Core::CommandPool*>(pool);
}

// Gives the inner command buffer, not the dispatchable wrapper whose address the handle holds.
// Code that returns a buffer to its pool needs the wrapper and uses ApiObjectCastDispatchable
// instead.
Core::CommandBuffer* BufferOf(VkCommandBuffer commandBuffer)
{
    return Core::ApiObjectCast<Core::CommandBuffer*>(commandBuffer);
}

}  // namespace

extern "C" {

// The pool is built with the allocator made from this call's callbacks and later supplies it for
// its command buffers and for its own destruction. The handle is written after Init has succeeded.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateCommandPool(VkDevice device, const VkCommandPoolCreateInfo* pCreateInfo,
                                                   const VkAllocationCallbacks* pAllocator,
                                                   VkCommandPool* pCommandPool)
{
    if (device == VK_NULL_HANDLE || pCreateInfo == nullptr || pCommandPool == nullptr ||
        IncompleteCallbacks(pAllocator)) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    if (dev == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    Core::CommandPool* pool = allocator.NewObject<Core::CommandPool>(*dev, allocator);
    if (pool == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const ErrorCode result = pool->Init(pCreateInfo);
    if (result != EC_SUCCESS) {
        // Init failed before the handle was published, so no one else can free the pool.
        allocator.DeleteObject(pool);
        return Core::ConvertErrorCodeToVkResult(result);
    }
    *pCommandPool = reinterpret_cast<VkCommandPool>(pool);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyCommandPool(VkDevice device, VkCommandPool commandPool,
                                                const VkAllocationCallbacks* pAllocator)
{
    if (device == VK_NULL_HANDLE || commandPool == VK_NULL_HANDLE || IncompleteCallbacks(pAllocator)) {
        return;
    }
    Core::CommandPool* pool = PoolOf(commandPool);
    // The pool's own copy frees it, whatever callbacks come with the call.
    const Core::HostMemAllocator allocator = *pool->GetHostMemAllocator();
    // The allocator has to be a local copy, because this call destroys the pool that holds the
    // original.
    allocator.DeleteObject(pool);
}

VKAPI_ATTR VkResult VKAPI_CALL vkResetCommandPool(VkDevice device, VkCommandPool commandPool,
                                                  VkCommandPoolResetFlags flags)
{
    if (device == VK_NULL_HANDLE || commandPool == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The pool's Reset gives no result to this function, so with valid handles the answer is
    // success.
    PoolOf(commandPool)->Reset(flags);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkTrimCommandPool(VkDevice device, VkCommandPool commandPool, VkCommandPoolTrimFlags)
{
    if (device == VK_NULL_HANDLE || commandPool == VK_NULL_HANDLE) {
        return;
    }
    PoolOf(commandPool)->Trim();
}

VKAPI_ATTR void VKAPI_CALL vkTrimCommandPoolKHR(VkDevice device, VkCommandPool commandPool,
                                                VkCommandPoolTrimFlags flags)
{
    vkTrimCommandPool(device, commandPool, flags);
}

// Works in three phases: make and initialise the buffers, record them in the pool, then write out
// the handles. A failure in the first two undoes the whole call, so the caller gets the full batch
// or nothing.
VKAPI_ATTR VkResult VKAPI_CALL vkAllocateCommandBuffers(VkDevice device, const VkCommandBufferAllocateInfo* pAllocateInfo,
                                                        VkCommandBuffer* pCommandBuffers)
{
    if (device == VK_NULL_HANDLE || pAllocateInfo == nullptr || pCommandBuffers == nullptr ||
        pAllocateInfo->commandPool == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    Core::CommandPool* pool = PoolOf(pAllocateInfo->commandPool);
    Core::HostMemAllocator& allocator = *pool->GetHostMemAllocator();
    // One record serves the whole batch. A level other than primary is taken as secondary.
    Core::CommandBufferAllocateInfo info{pool, pAllocateInfo->level == VK_COMMAND_BUFFER_LEVEL_PRIMARY};
    Utils::Vector<CommandBufferObject*> made(allocator);
    // Room for every handle at once, so the list never regrows on the way.
    ErrorCode code = made.Reserve(pAllocateInfo->commandBufferCount) ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
    for (uint32_t i = 0; code == EC_SUCCESS && i < pAllocateInfo->commandBufferCount; ++i) {
        CommandBufferObject* object = pool->NewCommandBuffer(*dev, Core::ApiMode::VULKAN);
        if (object == nullptr) {
            code = EC_OUT_OF_HOST_MEMORY;
            break;
        }
        code = object->GetObject()->Init(info);
        if (code != EC_SUCCESS) {
            // This object is not in the list yet, so the common cleanup below would miss it; it is
            // deleted on the spot. The same holds when PushBack fails.
            pool->DeleteCommandBuffer(object, false);
            break;
        }
        if (!made.PushBack(object)) {
            pool->DeleteCommandBuffer(object, false);
            code = EC_OUT_OF_HOST_MEMORY;
            break;
        }
    }
    // A buffer the pool could not record would outlive the pool: the pool's
    // record failing is a failure of the whole call, as any other.
    uint64_t appended = 0;
    // Counts the buffers the pool has recorded; the one that fails is not counted. With four made
    // and the third append failing, the loop ends with appended at 2.
    while (code == EC_SUCCESS && appended < made.Size()) {
        code = pool->AppendCommandBuffer(made[appended]);
        appended += code == EC_SUCCESS ? 1 : 0;
    }
    if (code != EC_SUCCESS) {
        for (uint64_t k = 0; k < made.Size(); ++k) {
            // Buffers below the mark are in the pool's record and must leave it before they are
            // deleted. In the example of 2 out of 4, buffers 0 and 1 are removed and deleted,
            // while 2 and 3 are just deleted.
            if (k < appended) {
                pool->RemoveCommandBuffer(made[k]);
            }
            pool->DeleteCommandBuffer(made[k], false);
        }
        made.Clear();
        // Vulkan requires the output array to be null throughout after a failure, so the full
        // requested count is cleared, not just the buffers that were made.
        for (uint32_t i = 0; i < pAllocateInfo->commandBufferCount; ++i) {
            pCommandBuffers[i] = VK_NULL_HANDLE;
        }
        return Core::ConvertErrorCodeToVkResult(code);
    }
    for (uint64_t k = 0; k < made.Size(); ++k) {
        // The handle is the address of the wrapper, which is what the casts from VkCommandBuffer
        // expect.
        pCommandBuffers[k] = reinterpret_cast<VkCommandBuffer>(made[k]);
    }
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkFreeCommandBuffers(VkDevice device, VkCommandPool commandPool,
                                                uint32_t commandBufferCount, const VkCommandBuffer* pCommandBuffers)
{
    if (device == VK_NULL_HANDLE || commandPool == VK_NULL_HANDLE || commandBufferCount == 0 ||
        pCommandBuffers == nullptr) {
        return;
    }
    Core::CommandPool* pool = PoolOf(commandPool);
    for (uint32_t i = 0; i < commandBufferCount; ++i) {
        // Vulkan allows null entries in the array; they are passed over.
        if (pCommandBuffers[i] == VK_NULL_HANDLE) {
            continue;
        }
        CommandBufferObject* object = Core::ApiObjectCastDispatchable<Core::CommandBuffer>(pCommandBuffers[i]);
        // The pool's record has to drop the buffer first, or it would still name an object that
        // the next line deletes.
        pool->RemoveCommandBuffer(object);
        pool->DeleteCommandBuffer(object, true);
    }
}

// Turns the begin info into the driver's record. The inheritance records are locals that info
// points to, so they are valid during Begin alone, and the buffer must copy what it needs from
// them.
VKAPI_ATTR VkResult VKAPI_CALL vkBeginCommandBuffer(VkCommandBuffer commandBuffer,
                                                    const VkCommandBufferBeginInfo* pBeginInfo)
{
    if (commandBuffer == VK_NULL_HANDLE || pBeginInfo == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Core::CommandBuffer* buffer = BufferOf(commandBuffer);
    Core::CommandBufferBeginInfo info{};
    info.usageFlags = pBeginInfo->flags;
    Core::RenderPassInheritanceInfo renderPass{};
    Core::RenderTargetInfo rendering{};
    // Inheritance matters just for a secondary buffer that continues a render pass. Otherwise
    // pInheritanceInfo is not read, as Vulkan lets it be ignored for a primary, and the flags
    // alone are passed on.
    if ((pBeginInfo->flags & VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT) != 0 && !buffer->IsPrimary()) {
        const VkCommandBufferInheritanceInfo* inheritance = pBeginInfo->pInheritanceInfo;
        if (inheritance == nullptr) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        const auto* chained = Core::FindExtStruct<VkCommandBufferInheritanceRenderingInfo>(inheritance->pNext);
        if (chained != nullptr) {
            rendering.flags = chained->flags;
            rendering.viewMask = chained->viewMask;
            rendering.colorAttachmentCount = chained->colorAttachmentCount;
            // The format array is not copied: it stays the application's memory, read as 32-bit
            // values of the same size as VkFormat.
            rendering.pColorAttachmentFormats = reinterpret_cast<const uint32_t*>(chained->pColorAttachmentFormats);
            rendering.depthAttachmentFormat = chained->depthAttachmentFormat;
            rendering.stencilAttachmentFormat = chained->stencilAttachmentFormat;
            rendering.rasterizationSamples = chained->rasterizationSamples;
            info.renderingInheritance = &rendering;
        } else {
            renderPass.renderPass = Core::ApiObjectCast<Core::RenderPass*>(inheritance->renderPass);
            renderPass.subpass = inheritance->subpass;
            renderPass.framebuffer = Core::ApiObjectCast<Core::Framebuffer*>(inheritance->framebuffer);
            info.renderPassInheritance = &renderPass;
        }
    }
    return Core::ConvertErrorCodeToVkResult(buffer->Begin(info));
}

VKAPI_ATTR VkResult VKAPI_CALL vkEndCommandBuffer(VkCommandBuffer commandBuffer)
{
    if (commandBuffer == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // End's error code becomes the result of the call; the vkCmd functions return void and have no
    // such way to report.
    return Core::ConvertErrorCodeToVkResult(BufferOf(commandBuffer)->End());
}

VKAPI_ATTR VkResult VKAPI_CALL vkResetCommandBuffer(VkCommandBuffer commandBuffer, VkCommandBufferResetFlags flags)
{
    if (commandBuffer == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    BufferOf(commandBuffer)->Reset(flags);
    return VK_SUCCESS;
}

// Unwraps the handles into an array of driver objects and hands the batch over whole. A null entry
// stops the conversion, so nothing of the batch is executed and the primary is put in an error
// state instead.
VKAPI_ATTR void VKAPI_CALL vkCmdExecuteCommands(VkCommandBuffer commandBuffer, uint32_t commandBufferCount,
                                                const VkCommandBuffer* pCommandBuffers)
{
    if (commandBuffer == VK_NULL_HANDLE || commandBufferCount == 0 || pCommandBuffers == nullptr) {
        return;
    }
    Core::CommandBuffer* primary = BufferOf(commandBuffer);
    constexpr uint32_t INLINE = 16;
    Core::CommandBuffer* inlineRoom[INLINE];
    Core::CommandBuffer** array = inlineRoom;
    // Up to 16 secondaries fit the stack array and need no allocation; from 17 on the array comes
    // from the command buffer's allocator and may be null.
    if (commandBufferCount > INLINE) {
        array = primary->GetHostMemAllocator().NewArray<Core::CommandBuffer*>(commandBufferCount, nullptr);
    }
    bool ok = array != nullptr;
    for (uint32_t i = 0; ok && i < commandBufferCount; ++i) {
        ok = pCommandBuffers[i] != VK_NULL_HANDLE;
        if (ok) {
            array[i] = BufferOf(pCommandBuffers[i]);
        }
    }
    if (ok) {
        primary->ExecuteCommands(commandBufferCount, array);
    } else {
        // The command returns void, so a failed allocation or a null handle is left on the command
        // buffer as its error state.
        primary->SetErrorState(EC_OUT_OF_HOST_MEMORY);
    }
    // The stack array must not be freed. The heap array goes back with the count it was allocated
    // with, also when a null handle cut the loop short.
    if (array != nullptr && array != inlineRoom) {
        primary->GetHostMemAllocator().DeleteArray(array, commandBufferCount);
    }
}

// Records nothing, so the mask has no effect on the commands that follow.
VKAPI_ATTR void VKAPI_CALL vkCmdSetDeviceMask(VkCommandBuffer, uint32_t) {}

VKAPI_ATTR void VKAPI_CALL vkCmdSetDeviceMaskKHR(VkCommandBuffer commandBuffer, uint32_t deviceMask)
{
    vkCmdSetDeviceMask(commandBuffer, deviceMask);
}

}  // extern "C"
