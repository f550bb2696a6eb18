// Render-pass, framebuffer and dynamic-rendering entry points: the
// application's descriptions become the driver's render-pass model and
// framebuffer objects, and render-pass commands reach the command buffer.
#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/fast_array.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/renderpass/render_pass_build.h"
#include "umd/vulkan/renderpass/render_target_state.h"
#include "umd/vulkan/resource/framebuffer.h"

namespace {

// Entry points that sit between the Vulkan loader and the driver's render-pass, framebuffer and
// command-buffer objects. Creation commands test their arguments, build a host allocator from the
// device and pAllocator, and return the new object's address as the Vulkan handle. The two destroy
// commands go the other way: they cast the handle back and ask the object itself for its
// allocator. Recording commands hold no state of their own; they cast the command buffer and
// forward to it, and a null handle or a null info struct makes them return with nothing recorded.
// Dynamic rendering does the most work here, because its attachments are first converted into
// driver records that live only for the length of the call.
constexpr uint32_t MAX_FRAMEBUFFER_EXTENT = 8192;
constexpr uint32_t MAX_FRAMEBUFFER_LAYERS = 2048;
// The tile size of the render target, for every render pass.
constexpr VkExtent2D RENDER_AREA_GRANULARITY = {128, 64};
// Per-application attribute that lets local-group members share a
// writable depth-stencil attachment.
constexpr uint32_t ATTRIBUTE_WRITABLE_DEPTH_STENCIL_IN_GROUP = 0x10;

Core::Device* DeviceOf(VkDevice device)
{
    return Core::ApiObjectCast<Core::Device*>(device);
}

// The model built below the entry points; every failure is reported as
// VK_ERROR_OUT_OF_HOST_MEMORY with nothing left allocated.
template <typename CreateInfo>
VkResult CreateRenderPass(Core::Device& device, const CreateInfo& createInfo, const VkAllocationCallbacks* pAllocator,
                          VkRenderPass* pRenderPass)
{
    // The render pass has to remember this allocator, because vkDestroyRenderPass asks the object
    // for it instead of using its own pAllocator.
    const Core::HostMemAllocator allocator =
        device.ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    Core::RenderPass* renderPass = nullptr;
    // CreateInfo is either version of the create info, so BuildRenderPass must accept both. The
    // attribute is looked up here and passed as a plain value, since the builder is not given the
    // device.
    if (Core::BuildRenderPass(allocator, createInfo, device.IsAttributeEnable(ATTRIBUTE_WRITABLE_DEPTH_STENCIL_IN_GROUP),
                              renderPass) != EC_SUCCESS) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    *pRenderPass = reinterpret_cast<VkRenderPass>(renderPass);
    return VK_SUCCESS;
}

// Works for both create-info versions because the fields it reads have the same names in each. At
// least one subpass is required, while the other two arrays may be null when their count is 0. For
// example, one subpass with attachmentCount 0 and null pAttachments passes, but dependencyCount 2
// with null pDependencies fails.
template <typename CreateInfo>
bool HasRenderPassArrays(const CreateInfo& info)
{
    return info.subpassCount != 0 && info.pSubpasses != nullptr &&
           (info.dependencyCount == 0 || info.pDependencies != nullptr) &&
           (info.attachmentCount == 0 || info.pAttachments != nullptr);
}

// Caps from above only: with a limit of 8192, 9000 becomes 8192, while 0 and 8192 come back
// unchanged.
uint32_t ClampTo(uint32_t value, uint32_t limit)
{
    return value > limit ? limit : value;
}

// A dynamic rendering renders at most this many colour attachments; the
// converted records of the usual counts live on the stack.
constexpr uint32_t MAX_RENDERING_COLOR_ATTACHMENTS = 8;
using RenderingAttachmentArray = Utils::FastArray<Core::RenderingAttachmentInfo, Core::HostMemAllocator, 16>;

// Builds the driver's record for one attachment, used alike for depth, stencil and colour. The
// view handles become driver object pointers and the enums plain integers; the attachment's own
// pNext chain is not read, so support for a struct chained there would have to start here.
Core::RenderingAttachmentInfo ConvertAttachment(const VkRenderingAttachmentInfo& attachment)
{
    Core::RenderingAttachmentInfo out = {};
    out.imageView = Core::ApiObjectCast<Core::ImageView*>(attachment.imageView);
    out.imageLayout = static_cast<uint32_t>(attachment.imageLayout);
    out.resolveMode = static_cast<uint32_t>(attachment.resolveMode);
    out.resolveImageView = Core::ApiObjectCast<Core::ImageView*>(attachment.resolveImageView);
    out.resolveImageLayout = static_cast<uint32_t>(attachment.resolveImageLayout);
    out.loadOp = static_cast<uint32_t>(attachment.loadOp);
    out.storeOp = static_cast<uint32_t>(attachment.storeOp);
    // The clear value is a union of colour and depth-stencil, so it is copied as four raw words
    // without knowing which member the application filled in. A depth clear of 1.0 travels as the
    // bits 0x3F800000 in word 0, with the stencil value in word 1. The assertion stops the build
    // if the two unions ever differ in size.
    static_assert(sizeof(out.clearValue) == sizeof(attachment.clearValue));
    out.clearValue.uint32[0] = attachment.clearValue.color.uint32[0];
    out.clearValue.uint32[1] = attachment.clearValue.color.uint32[1];
    out.clearValue.uint32[2] = attachment.clearValue.color.uint32[2];
    out.clearValue.uint32[3] = attachment.clearValue.color.uint32[3];
    return out;
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkCreateRenderPass(VkDevice device, const VkRenderPassCreateInfo* pCreateInfo,
                                                  const VkAllocationCallbacks* pAllocator, VkRenderPass* pRenderPass)
{
    // These checks have to come first, because the call below dereferences both the device and the
    // create info.
    if (device == VK_NULL_HANDLE || pCreateInfo == nullptr || pRenderPass == nullptr ||
        !HasRenderPassArrays(*pCreateInfo)) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return CreateRenderPass(*DeviceOf(device), *pCreateInfo, pAllocator, pRenderPass);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateRenderPass2(VkDevice device, const VkRenderPassCreateInfo2* pCreateInfo,
                                                   const VkAllocationCallbacks* pAllocator, VkRenderPass* pRenderPass)
{
    if (device == VK_NULL_HANDLE || pCreateInfo == nullptr || pRenderPass == nullptr ||
        !HasRenderPassArrays(*pCreateInfo) ||
        (pCreateInfo->correlatedViewMaskCount != 0 && pCreateInfo->pCorrelatedViewMasks == nullptr)) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The version-2 subpasses carry their own view masks.
    return CreateRenderPass(*DeviceOf(device), *pCreateInfo, pAllocator, pRenderPass);
}

VKAPI_ATTR void VKAPI_CALL vkDestroyRenderPass(VkDevice device, VkRenderPass renderPass,
                                               const VkAllocationCallbacks* pAllocator)
{
    (void)pAllocator;
    // Vulkan allows destroying a null handle, so this is a normal no-op and not an error.
    if (device == VK_NULL_HANDLE || renderPass == VK_NULL_HANDLE) {
        return;
    }
    // Freed through the callbacks it was made with, not pAllocator: valid
    // use passes the same callbacks, so nothing changes there, and a
    // mismatched or missing pAllocator can never hand the memory to an
    // allocator that did not make it.
    Core::RenderPass* object = Core::ApiObjectCast<Core::RenderPass*>(renderPass);
    // Taken as a local copy before the delete, since the object that supplies the allocator is
    // gone once DeleteObject has run.
    const Core::HostMemAllocator allocator = object->GetAllocator();
    allocator.DeleteObject(object);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateFramebuffer(VkDevice device, const VkFramebufferCreateInfo* pCreateInfo,
                                                   const VkAllocationCallbacks* pAllocator,
                                                   VkFramebuffer* pFramebuffer)
{
    // The render pass must be non-null, but nothing is read from it: the framebuffer is built from
    // the sizes and the views alone.
    if (device == VK_NULL_HANDLE || pCreateInfo == nullptr || pFramebuffer == nullptr ||
        pCreateInfo->renderPass == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Oversized requests are reduced without an error: a width of 10000 gives a framebuffer 8192
    // wide, and 3000 layers become 2048.
    const uint32_t width = ClampTo(pCreateInfo->width, MAX_FRAMEBUFFER_EXTENT);
    const uint32_t height = ClampTo(pCreateInfo->height, MAX_FRAMEBUFFER_EXTENT);
    const uint32_t layers = ClampTo(pCreateInfo->layers, MAX_FRAMEBUFFER_LAYERS);
    Core::Device* dev = DeviceOf(device);
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    // The list must be made with this allocator even when it stays empty, as it does for imageless
    // framebuffers, because vkDestroyFramebuffer gets the allocator back from it.
    Core::Framebuffer::ImageViewVector views(allocator);
    // An imageless framebuffer names no views at creation; Vulkan supplies them when the render
    // pass begins. pAttachments is therefore ignored on this path.
    if ((pCreateInfo->flags & VK_FRAMEBUFFER_CREATE_IMAGELESS_BIT) != 0) {
        const auto* images = Core::FindExtStruct<VkFramebufferAttachmentsCreateInfo>(pCreateInfo->pNext);
        // The chained struct is required but only checked, not stored. Its count must be 0 or
        // equal attachmentCount: with three attachments, 0 and 3 pass and 2 fails.
        if (images == nullptr ||
            (images->attachmentImageInfoCount != 0 && images->attachmentImageInfoCount != pCreateInfo->attachmentCount) ||
            (images->attachmentImageInfoCount != 0 && images->pAttachmentImageInfos == nullptr)) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
    } else {
        if (pCreateInfo->attachmentCount != 0 && pCreateInfo->pAttachments == nullptr) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        for (uint32_t i = 0; i < pCreateInfo->attachmentCount; ++i) {
            Core::ImageView* view = Core::ApiObjectCast<Core::ImageView*>(pCreateInfo->pAttachments[i]);
            // A null view and a list that cannot grow end creation the same way. The framebuffer
            // object is not allocated until after this loop, so there is none to delete here.
            if (view == nullptr || !views.PushBack(view)) {
                return VK_ERROR_OUT_OF_HOST_MEMORY;
            }
        }
    }
    // The view list moves into the framebuffer and must not be used here afterwards.
    Core::Framebuffer* framebuffer = allocator.NewObject<Core::Framebuffer>(*dev, width, height, layers, std::move(views));
    if (framebuffer == nullptr) {
        *pFramebuffer = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    *pFramebuffer = reinterpret_cast<VkFramebuffer>(framebuffer);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyFramebuffer(VkDevice device, VkFramebuffer framebuffer,
                                                const VkAllocationCallbacks* pAllocator)
{
    (void)pAllocator;
    if (device == VK_NULL_HANDLE || framebuffer == VK_NULL_HANDLE) {
        return;
    }
    // Freed through the callbacks it was made with (its view list holds
    // them), not pAllocator: valid use passes the same callbacks, and a
    // mismatched or missing pAllocator can never hand the memory to an
    // allocator that did not make it.
    Core::Framebuffer* object = Core::ApiObjectCast<Core::Framebuffer*>(framebuffer);
    // Copied out first because the view list that holds it is destroyed together with the
    // framebuffer.
    const Core::HostMemAllocator allocator = object->GetAttachments().GetAllocator();
    allocator.DeleteObject(object);
}

VKAPI_ATTR void VKAPI_CALL vkGetRenderAreaGranularity(VkDevice device, VkRenderPass renderPass,
                                                      VkExtent2D* pGranularity)
{
    if (device == VK_NULL_HANDLE || renderPass == VK_NULL_HANDLE || pGranularity == nullptr) {
        return;
    }
    *pGranularity = RENDER_AREA_GRANULARITY;
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetDeviceSubpassShadingMaxWorkgroupSizeQORVIX(VkDevice device, VkRenderPass renderpass,
                                                                          VkExtent2D* pMaxWorkgroupSize)
{
    if (device == VK_NULL_HANDLE || renderpass == VK_NULL_HANDLE || pMaxWorkgroupSize == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The render pass is handed over as the raw Vulkan handle, not as a driver object, so any cast
    // is left to the device.
    Core::ApiObjectCast<Core::Device*>(device)->GetDeviceSubpassShadingMaxWorkgroupSize(renderpass, pMaxWorkgroupSize);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkCmdBeginRenderPass(VkCommandBuffer commandBuffer,
                                                const VkRenderPassBeginInfo* pRenderPassBegin,
                                                VkSubpassContents contents)
{
    (void)contents;
    if (commandBuffer == VK_NULL_HANDLE || pRenderPassBegin == nullptr) {
        return;
    }
    Core::ApiObjectCast<Core::CommandBuffer*>(commandBuffer)->BeginRenderPass(pRenderPassBegin);
}

VKAPI_ATTR void VKAPI_CALL vkCmdBeginRenderPass2(VkCommandBuffer commandBuffer,
                                                 const VkRenderPassBeginInfo* pRenderPassBegin,
                                                 const VkSubpassBeginInfo* pSubpassBeginInfo)
{
    if (commandBuffer == VK_NULL_HANDLE || pRenderPassBegin == nullptr || pSubpassBeginInfo == nullptr) {
        return;
    }
    // Takes the same path as the first version of the command. The subpass begin info has to be
    // present, but its contents value is not passed on.
    Core::ApiObjectCast<Core::CommandBuffer*>(commandBuffer)->BeginRenderPass(pRenderPassBegin);
}

VKAPI_ATTR void VKAPI_CALL vkCmdNextSubpass(VkCommandBuffer commandBuffer, VkSubpassContents contents)
{
    if (commandBuffer == VK_NULL_HANDLE) {
        return;
    }
    // Unlike the begin commands, this one does pass the subpass contents to the command buffer.
    Core::ApiObjectCast<Core::CommandBuffer*>(commandBuffer)->NextSubpass(static_cast<uint32_t>(contents));
}

VKAPI_ATTR void VKAPI_CALL vkCmdNextSubpass2(VkCommandBuffer commandBuffer,
                                             const VkSubpassBeginInfo* pSubpassBeginInfo,
                                             const VkSubpassEndInfo* pSubpassEndInfo)
{
    if (commandBuffer == VK_NULL_HANDLE || pSubpassBeginInfo == nullptr || pSubpassEndInfo == nullptr) {
        return;
    }
    // Only the contents field is used. The end info must be non-null but is not read.
    Core::ApiObjectCast<Core::CommandBuffer*>(commandBuffer)
        ->NextSubpass(static_cast<uint32_t>(pSubpassBeginInfo->contents));
}

VKAPI_ATTR void VKAPI_CALL vkCmdEndRenderPass(VkCommandBuffer commandBuffer)
{
    if (commandBuffer == VK_NULL_HANDLE) {
        return;
    }
    Core::ApiObjectCast<Core::CommandBuffer*>(commandBuffer)->EndRenderPass();
}

VKAPI_ATTR void VKAPI_CALL vkCmdEndRenderPass2(VkCommandBuffer commandBuffer, const VkSubpassEndInfo* pSubpassEndInfo)
{
    if (commandBuffer == VK_NULL_HANDLE || pSubpassEndInfo == nullptr) {
        return;
    }
    Core::ApiObjectCast<Core::CommandBuffer*>(commandBuffer)->EndRenderPass();
}

VKAPI_ATTR void VKAPI_CALL vkCmdBeginRendering(VkCommandBuffer commandBuffer, const VkRenderingInfo* pRenderingInfo)
{
    if (commandBuffer == VK_NULL_HANDLE || pRenderingInfo == nullptr) {
        return;
    }
    Core::CommandBuffer* cb = Core::ApiObjectCast<Core::CommandBuffer*>(commandBuffer);
    // The command returns void, so a failure can only be kept as the command buffer's error state;
    // rendering is then not begun.
    if (pRenderingInfo->colorAttachmentCount != 0 && pRenderingInfo->pColorAttachments == nullptr) {
        cb->SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return;
    }
    // Declared at function level, outside the branches that fill them, because info stores their
    // addresses and they must still exist when BeginRendering is called.
    Core::RenderingAttachmentInfo depth = {};
    Core::RenderingAttachmentInfo stencil = {};
    Core::SinglePassRenderingInfo info = {};
    info.pNext = pRenderingInfo->pNext;
    info.flags = pRenderingInfo->flags;
    info.renderArea = pRenderingInfo->renderArea;
    info.viewMask = pRenderingInfo->viewMask;
    // Vulkan ignores layerCount when a view mask is set, so one layer is used instead. A viewMask
    // of 0x3 gives 1 whatever the application passed; a viewMask of 0 with layerCount 4 gives 4.
    info.layerCount = pRenderingInfo->viewMask != 0 ? 1 : pRenderingInfo->layerCount;
    // VkRenderingInfo has no sample-count field, so a fixed value goes in.
    info.sampleCount = 1;
    // A null pointer means there is no such attachment, and the zeroed info already says so.
    if (pRenderingInfo->pDepthAttachment != nullptr) {
        depth = ConvertAttachment(*pRenderingInfo->pDepthAttachment);
        info.pDepthAttachment = &depth;
    }
    if (pRenderingInfo->pStencilAttachment != nullptr) {
        stencil = ConvertAttachment(*pRenderingInfo->pStencilAttachment);
        info.pStencilAttachment = &stencil;
    }
    // Entries past the limit are dropped and not read: a count of 12 converts the first 8.
    info.colorAttachmentCount = ClampTo(pRenderingInfo->colorAttachmentCount, MAX_RENDERING_COLOR_ATTACHMENTS);
    // With no colour attachments the array is skipped altogether and info.pColorAttachments stays
    // null.
    if (info.colorAttachmentCount == 0) {
        cb->BeginRendering(info);
        return;
    }
    // This array and the depth and stencil records end with the function, so BeginRendering must
    // take what it needs from info before it returns.
    RenderingAttachmentArray colors(cb->GetHostMemAllocator());
    // The clamp above bounds the size requested here. If it cannot be met, the error is left on
    // the command buffer and BeginRendering is not called.
    if (!colors.Alloc(info.colorAttachmentCount)) {
        cb->SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return;
    }
    for (uint32_t i = 0; i < info.colorAttachmentCount; ++i) {
        colors[i] = ConvertAttachment(pRenderingInfo->pColorAttachments[i]);
    }
    info.pColorAttachments = colors.Data();
    cb->BeginRendering(info);
}

VKAPI_ATTR void VKAPI_CALL vkCmdEndRendering(VkCommandBuffer commandBuffer)
{
    if (commandBuffer == VK_NULL_HANDLE) {
        return;
    }
    Core::ApiObjectCast<Core::CommandBuffer*>(commandBuffer)->EndRendering();
}

}  // extern "C"
