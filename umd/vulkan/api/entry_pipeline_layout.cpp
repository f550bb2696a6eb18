// Pipeline-layout entry points: the create info becomes the driver's record
// for the call's duration; the layout is reference counted, so that a
// pipeline made with it keeps it after the application destroys it.
#include <vulkan/vulkan_core.h>

#include "umd/utils/core/scope_guard.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/resource/pipeline_layout.h"

namespace {

// Creates and destroys pipeline layouts for the Vulkan API. Creation checks the arguments, copies
// the create info into a temporary driver record, makes a reference-counted layout and initialises
// it from that record. A scope guard set right after the conversion frees the record on every
// later return, so success and failure clean up alike. Destruction only drops a reference, and the
// object goes away when the last holder releases it.
constexpr uint64_t POINTER_ALIGNMENT = 8;
constexpr uint64_t WORD_ALIGNMENT = 4;

// Frees the two arrays only; the set layouts that the first one points to are not owned by the
// record and stay untouched. Either pointer may still be null here, because an absent array is
// never allocated.
void FreeCoreCreateInfo(const Core::HostMemAllocator& allocator, Core::PipelineLayoutCreateInfo& info)
{
    allocator.Free(const_cast<Core::DescriptorSetLayout**>(info.setLayouts));
    allocator.Free(const_cast<Core::PushConstantRange*>(info.pushConstantRanges));
    // Clearing the pointers leaves the record without dangling addresses, so a repeated call would
    // not free the same arrays twice.
    info.setLayouts = nullptr;
    info.pushConstantRanges = nullptr;
}

// Absent arrays stay null; 2 when a copy cannot be allocated, with nothing
// left allocated.
ErrorCode ConvertCreateInfo(const Core::HostMemAllocator& allocator, const VkPipelineLayoutCreateInfo& in,
                            Core::PipelineLayoutCreateInfo& out)
{
    // Both array pointers have to start out null, since the failure path below and the caller's
    // cleanup hand them to Free whether or not they were filled.
    out = {};
    out.flags = in.flags;
    // The counts are copied even when an array is absent. The entry point has already refused a
    // nonzero count with a null array, so count and pointer agree by the time Init reads them.
    out.setLayoutCount = in.setLayoutCount;
    out.pushConstantRangeCount = in.pushConstantRangeCount;
    if (in.setLayoutCount != 0 && in.pSetLayouts != nullptr) {
        auto* layouts = static_cast<const Core::DescriptorSetLayout**>(
            allocator.Allocate(sizeof(void*) * in.setLayoutCount, POINTER_ALIGNMENT));
        if (layouts == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        for (uint32_t i = 0; i < in.setLayoutCount; ++i) {
            layouts[i] = Core::ApiObjectCast<const Core::DescriptorSetLayout*>(in.pSetLayouts[i]);
        }
        // Stored before the ranges are allocated, so that a failure there finds this array through
        // the record and frees it.
        out.setLayouts = layouts;
    }
    if (in.pushConstantRangeCount != 0 && in.pPushConstantRanges != nullptr) {
        auto* ranges = static_cast<Core::PushConstantRange*>(
            allocator.Allocate(sizeof(Core::PushConstantRange) * uint64_t{in.pushConstantRangeCount}, WORD_ALIGNMENT));
        if (ranges == nullptr) {
            // The caller sets its scope guard only after a successful conversion, so the set
            // layout array has to be freed here or it would leak.
            FreeCoreCreateInfo(allocator, out);
            return EC_OUT_OF_HOST_MEMORY;
        }
        for (uint32_t i = 0; i < in.pushConstantRangeCount; ++i) {
            const VkPushConstantRange& range = in.pPushConstantRanges[i];
            ranges[i] = {range.stageFlags, range.offset, range.size};
        }
        out.pushConstantRanges = ranges;
    }
    return EC_SUCCESS;
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkCreatePipelineLayout(VkDevice device, const VkPipelineLayoutCreateInfo* pCreateInfo,
                                                      const VkAllocationCallbacks* pAllocator,
                                                      VkPipelineLayout* pPipelineLayout)
{
    // A null array is accepted only with a count of zero. The set count is capped before anything
    // is allocated, and a count equal to MAX_PIPELINE_LAYOUT_SETS still passes.
    if (pCreateInfo == nullptr || pPipelineLayout == nullptr ||
        pCreateInfo->setLayoutCount > Core::MAX_PIPELINE_LAYOUT_SETS ||
        (pCreateInfo->setLayoutCount != 0 && pCreateInfo->pSetLayouts == nullptr) ||
        (pCreateInfo->pushConstantRangeCount != 0 && pCreateInfo->pPushConstantRanges == nullptr)) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    if (dev == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    Core::PipelineLayoutCreateInfo info;
    const ErrorCode converted = ConvertCreateInfo(allocator, *pCreateInfo, info);
    if (converted != EC_SUCCESS) {
        return LogFail(Core::ConvertErrorCodeToVkResult(converted), LOG_LEVEL_WARNING, LOG_MODULE_VK,
                       "alloc core pipelinelayout create info failed.");
    }
    // The ranges are copied and freed with the record; nothing else reads
    // them.
    Utils::ScopeGuard freeInfo([&] { FreeCoreCreateInfo(allocator, info); });
    Core::PipelineLayout* layout = Core::RefCountObj<Core::PipelineLayout>::New(allocator, allocator);
    if (layout == nullptr) {
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK,
                       "alloc pipelinelayout object failed.");
    }
    // Whatever code Init fails with, the application sees out of host memory. The output handle is
    // written only after Init succeeds.
    if (layout->Init(&info) != EC_SUCCESS) {
        // The layout is given up through its reference count, as in vkDestroyPipelineLayout, and
        // not deleted directly.
        layout->ReleaseRefCount();
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK,
                       "init pipelinelayout object failed.");
    }
    *pPipelineLayout = reinterpret_cast<VkPipelineLayout>(layout);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyPipelineLayout(VkDevice device, VkPipelineLayout pipelineLayout,
                                                   const VkAllocationCallbacks* pAllocator)
{
    // Freed through the callbacks it was made with, by whichever owner lets
    // go last.
    (void)pAllocator;
    if (device == VK_NULL_HANDLE || pipelineLayout == VK_NULL_HANDLE) {
        return;
    }
    // A pipeline that still holds a reference keeps the layout alive past this call; the
    // application must not use the handle again either way.
    Core::ApiObjectCast<Core::PipelineLayout*>(pipelineLayout)->ReleaseRefCount();
}

}  // extern "C"
