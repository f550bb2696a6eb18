// Compute-pipeline and pipeline-cache entry points: the thinnest path from
// a shader module to a compute program that the compiler compiled and the
// program loaded.  Graphics pipelines come with their own work.
#include <vulkan/vulkan_core.h>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/api/pipeline_objects.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/physical_device.h"
#include "umd/vulkan/pipeline/pipeline_cache.h"

namespace {

// Attribute of devices that require subgroups of 32 invocations.
constexpr uint32_t ATTRIBUTE_SUBGROUP_SIZE_32 = 0x40;

Core::CompileDeviceFacts FactsOf(const Core::Device& device)
{
    Core::CompileDeviceFacts facts;
    facts.device = &device;
    const Core::PhysicalDevice* gpu = device.GetPhysicalDev();
    if (gpu != nullptr) {
        facts.euCount = gpu->GetEuNums();
        facts.maxRegisters = gpu->GetMaxRegisters();
    }
    facts.protectedMemory = device.IsProtectedMemoryEnabled();
    facts.subgroupSize32 = device.IsAttributeEnable(ATTRIBUTE_SUBGROUP_SIZE_32);
    facts.apiMode = device.GetApiMode();
    return facts;
}

VkResult CreateComputePipeline(Core::Device& device, const VkComputePipelineCreateInfo& createInfo,
                               const VkAllocationCallbacks* callbacks, VkPipeline* pipeline)
{
    Core::HostMemAllocator allocator = device.ConstructHostMemoryAllocator(callbacks, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    auto* object = allocator.NewObject<Core::ComputePipelineObject>(allocator);
    if (object == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    object->program = allocator.NewObject<Core::ProgramInternal>(&device, allocator, nullptr, device.GetApiMode());
    auto* layout = Core::ApiObjectCast<Core::PipelineLayout*>(createInfo.layout);
    const ErrorCode result = object->program == nullptr
                                 ? EC_OUT_OF_HOST_MEMORY
                                 : object->program->InitCompute(createInfo, layout, FactsOf(device));
    if (result != EC_SUCCESS) {
        allocator.DeleteObject(object);
        return Core::ConvertErrorCodeToVkResult(result);
    }
    // What recording reads of a bound compute pipeline.
    const Core::ComputeStageFacts& facts = object->program->GetComputeFacts();
    object->recordingProgram.kind = Core::PIPELINE_KIND_COMPUTE;
    // The program holds a reference of the layout for as long as this record.
    object->recordingProgram.layout = layout;
    for (uint32_t i = 0; i < 3; ++i) {
        object->recordingProgram.compute.localSize[i] = facts.localSize[i];
    }
    object->pipeline.program = &object->recordingProgram;
    *pipeline = reinterpret_cast<VkPipeline>(object);
    return VK_SUCCESS;
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkCreateComputePipelines(VkDevice device, VkPipelineCache pipelineCache,
                                                        uint32_t createInfoCount,
                                                        const VkComputePipelineCreateInfo* pCreateInfos,
                                                        const VkAllocationCallbacks* pAllocator,
                                                        VkPipeline* pPipelines)
{
    (void)pipelineCache;  // PLACEHOLDER (pipeline caches): every compute compiles
    if (device == VK_NULL_HANDLE || (createInfoCount != 0 && (pCreateInfos == nullptr || pPipelines == nullptr))) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    // Every pipeline that cannot be made is null; the first failure is the
    // result.
    VkResult result = VK_SUCCESS;
    for (uint32_t i = 0; i < createInfoCount; ++i) {
        pPipelines[i] = VK_NULL_HANDLE;
        const VkResult one = CreateComputePipeline(*dev, pCreateInfos[i], pAllocator, &pPipelines[i]);
        if (one != VK_SUCCESS && result == VK_SUCCESS) {
            result = one;
        }
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyPipeline(VkDevice device, VkPipeline pipeline,
                                             const VkAllocationCallbacks* pAllocator)
{
    (void)pAllocator;
    if (device == VK_NULL_HANDLE || pipeline == VK_NULL_HANDLE) {
        return;
    }
    // PLACEHOLDER (pipelines): every pipeline made so far is a compute one.
    auto* object = Core::ApiObjectCast<Core::ComputePipelineObject*>(pipeline);
    const Core::HostMemAllocator allocator = object->allocator;
    allocator.DeleteObject(object);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreatePipelineCache(VkDevice device, const VkPipelineCacheCreateInfo* pCreateInfo,
                                                     const VkAllocationCallbacks* pAllocator,
                                                     VkPipelineCache* pPipelineCache)
{
    if (device == VK_NULL_HANDLE || pCreateInfo == nullptr || pPipelineCache == nullptr ||
        pCreateInfo->sType != VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO ||
        (pCreateInfo->initialDataSize != 0 && pCreateInfo->pInitialData == nullptr)) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    auto* cache = allocator.NewObject<Core::PipelineCache>(allocator);
    if (cache == nullptr) {
        *pPipelineCache = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const VkResult result = cache->Init(*pCreateInfo);
    if (result != VK_SUCCESS) {
        allocator.DeleteObject(cache);
        *pPipelineCache = VK_NULL_HANDLE;
        return result;
    }
    *pPipelineCache = reinterpret_cast<VkPipelineCache>(cache);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyPipelineCache(VkDevice device, VkPipelineCache pipelineCache,
                                                  const VkAllocationCallbacks* pAllocator)
{
    (void)pAllocator;
    if (device == VK_NULL_HANDLE || pipelineCache == VK_NULL_HANDLE) {
        return;
    }
    auto* cache = Core::ApiObjectCast<Core::PipelineCache*>(pipelineCache);
    const Core::HostMemAllocator allocator = cache->GetHostMemAllocator();
    allocator.DeleteObject(cache);
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetPipelineCacheData(VkDevice device, VkPipelineCache pipelineCache,
                                                      size_t* pDataSize, void* pData)
{
    if (device == VK_NULL_HANDLE || pDataSize == nullptr || pipelineCache == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    if (pData != nullptr && *pDataSize < Core::PIPELINE_CACHE_HEADER_SIZE) {
        *pDataSize = 0;
        return VK_INCOMPLETE;
    }
    return Core::ApiObjectCast<Core::PipelineCache*>(pipelineCache)->GetData(pDataSize, pData);
}

VKAPI_ATTR VkResult VKAPI_CALL vkMergePipelineCaches(VkDevice device, VkPipelineCache dstCache,
                                                     uint32_t srcCacheCount, const VkPipelineCache* pSrcCaches)
{
    if (device == VK_NULL_HANDLE || dstCache == VK_NULL_HANDLE || srcCacheCount == 0 || pSrcCaches == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    auto* destination = Core::ApiObjectCast<Core::PipelineCache*>(dstCache);
    for (uint32_t i = 0; i < srcCacheCount; ++i) {
        if (pSrcCaches[i] == VK_NULL_HANDLE) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        const VkResult result = destination->Merge(*Core::ApiObjectCast<Core::PipelineCache*>(pSrcCaches[i]));
        if (result != VK_SUCCESS) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "merge failed! index:%d\n", static_cast<int>(i));
            return result;
        }
    }
    return VK_SUCCESS;
}

}  // extern "C"
