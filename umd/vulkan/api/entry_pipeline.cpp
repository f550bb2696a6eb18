// Pipeline and pipeline-cache entry points.  Creation makes a
// Core::Pipeline per create info over the device's facts and the
// application's allocator, times its Init for the creation feedback, and
// destroys a pipeline whose Init failed (which frees exactly what Init made)
// before storing a null handle.
#include <vulkan/vulkan_core.h>

#include <chrono>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/api/device_data_slots.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/physical_device.h"
#include "umd/vulkan/pipeline/dynamic_state.h"
#include "umd/vulkan/pipeline/geometry_cs3_program.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/shader/pipeline_cache.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/pipeline/internal_program_builder.h"
#include "umd/vulkan/renderpass/subpass_info.h"
#include "umd/vulkan/shader/compile_info.h"
#include "umd/vulkan/shader/program.h"

namespace {

Core::CompileDeviceFacts FactsOf(const Core::Device& device)
{
    return Core::GetCompileDeviceFacts(device);
}

// The converted create info and the mirrors it points at; lives for one
// creation.
struct ConvertedGraphicsCreateInfo {
    // The application's create info with the states Vulkan says are
    // ignored set to null: every later step reads this copy.
    VkGraphicsPipelineCreateInfo vulkan;
    Core::GraphicsPipelineCreateInfo info;
    Core::PipelineColorBlendStateCreateInfo colorBlend;
    Core::PipelineColorBlendAttachmentState attachments[Core::BLEND_MAX_ATTACHMENTS];
    // The depth-stencil state with what its disabled tests leave unread
    // zeroed.
    VkPipelineDepthStencilStateCreateInfo depthStencil;
};

// Limits of the converted states: the vertex slots a pipeline describes,
// the one viewport the device offers.
constexpr uint32_t MAX_VERTEX_BINDINGS = Core::PIPELINE_VERTEX_SLOTS;
constexpr uint32_t MAX_VERTEX_ATTRIBUTES = Core::PIPELINE_VERTEX_SLOTS;
constexpr uint32_t MAX_VERTEX_LOCATION = Core::PIPELINE_VERTEX_SLOTS - 1;
constexpr uint32_t MAX_VIEWPORTS = 1;
constexpr uint32_t MAX_SAMPLE_LOCATIONS = 4;
constexpr uint32_t DYNAMIC_STATE_COUNT_LIMIT = 0x80000000U;

// Stages the conversion refuses: none at all, or one without a module, an
// entry point or the data its specialization names.
ErrorCode CheckShaderStages(const VkGraphicsPipelineCreateInfo& info)
{
    if (info.stageCount == 0 || info.pStages == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK,
                       "VULKAN: stage count is 0 or pStages is nullptr, create pipeline fail.");
    }
    for (uint32_t i = 0; i < info.stageCount; ++i) {
        const VkPipelineShaderStageCreateInfo& stage = info.pStages[i];
        const VkSpecializationInfo* specialization = stage.pSpecializationInfo;
        if (stage.module == VK_NULL_HANDLE || stage.pName == nullptr ||
            (specialization != nullptr && ((specialization->dataSize != 0 && specialization->pData == nullptr) ||
                                           (specialization->mapEntryCount != 0 &&
                                            specialization->pMapEntries == nullptr)))) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    return EC_SUCCESS;
}

// The fixed limits of the states the pipeline reads: vertex bindings and
// attributes, viewports and scissors, sample locations, colour attachments
// and dynamic states.
ErrorCode CheckStateLimits(const VkGraphicsPipelineCreateInfo& info)
{
    if (info.pDynamicState != nullptr && info.pDynamicState->dynamicStateCount >= DYNAMIC_STATE_COUNT_LIMIT) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (const VkPipelineVertexInputStateCreateInfo* vertex = info.pVertexInputState; vertex != nullptr) {
        if (vertex->vertexBindingDescriptionCount > MAX_VERTEX_BINDINGS ||
            vertex->vertexAttributeDescriptionCount > MAX_VERTEX_ATTRIBUTES) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        for (uint32_t i = 0; vertex->pVertexAttributeDescriptions != nullptr &&
                             i < vertex->vertexAttributeDescriptionCount;
             ++i) {
            if (vertex->pVertexAttributeDescriptions[i].location > MAX_VERTEX_LOCATION) {
                return EC_FAILURE;
            }
        }
    }
    if (const VkPipelineViewportStateCreateInfo* viewport = info.pViewportState;
        viewport != nullptr && (viewport->viewportCount > MAX_VIEWPORTS || viewport->scissorCount > MAX_VIEWPORTS)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (info.pMultisampleState != nullptr) {
        const auto* locations =
            Core::FindExtStruct<VkPipelineSampleLocationsStateCreateInfoEXT>(info.pMultisampleState->pNext);
        if (locations != nullptr && locations->sampleLocationsEnable != VK_FALSE &&
            locations->sampleLocationsInfo.sampleLocationsCount > MAX_SAMPLE_LOCATIONS) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    if (info.pColorBlendState != nullptr && info.pColorBlendState->attachmentCount > Core::BLEND_MAX_ATTACHMENTS) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return EC_SUCCESS;
}

// A disabled stencil test reads no stencil operations, and a disabled
// depth-bounds test no bounds: they are zeroed so that nothing downstream
// sees the application's leftovers.  A test whose enable is dynamic may
// be switched on at draw time, so its values are kept.
void ConvertDepthStencilState(VkGraphicsPipelineCreateInfo& info, ConvertedGraphicsCreateInfo& converted)
{
    if (info.pDepthStencilState == nullptr) {
        return;
    }
    VkPipelineDepthStencilStateCreateInfo& state = converted.depthStencil;
    state = *info.pDepthStencilState;
    const auto dynamicMask = Core::DynamicState::GetDynamicStateMask(info.pDynamicState);
    if (state.stencilTestEnable == VK_FALSE &&
        !Core::DynamicState::IsStateDynamic(dynamicMask, VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE)) {
        state.front = VkStencilOpState{};
        state.back = VkStencilOpState{};
    }
    if (state.depthBoundsTestEnable == VK_FALSE &&
        !Core::DynamicState::IsStateDynamic(dynamicMask, VK_DYNAMIC_STATE_DEPTH_BOUNDS_TEST_ENABLE)) {
        state.minDepthBounds = 0.0f;
        state.maxDepthBounds = 0.0f;
    }
    info.pDepthStencilState = &state;
}

// The colour-blend mirror; attachments past the eight a subpass can have are
// not copied.
void ConvertColorBlendState(const VkGraphicsPipelineCreateInfo& info, ConvertedGraphicsCreateInfo& converted)
{
    const VkPipelineColorBlendStateCreateInfo* state = info.pColorBlendState;
    if (state == nullptr) {
        return;
    }
    Core::PipelineColorBlendStateCreateInfo& mirror = converted.colorBlend;
    mirror.logicOpEnable = state->logicOpEnable != VK_FALSE ? 1 : 0;
    mirror.logicOp = state->logicOp;
    const uint32_t count = state->pAttachments == nullptr ? 0
                           : state->attachmentCount < Core::BLEND_MAX_ATTACHMENTS ? state->attachmentCount
                                                                                   : Core::BLEND_MAX_ATTACHMENTS;
    for (uint32_t i = 0; i < count; ++i) {
        const VkPipelineColorBlendAttachmentState& from = state->pAttachments[i];
        Core::PipelineColorBlendAttachmentState& to = converted.attachments[i];
        to.format = i < converted.info.subpass.colorFormats.size() ? converted.info.subpass.colorFormats[i] : 0;
        to.blendEnable = from.blendEnable;
        to.srcColorBlendFactor = from.srcColorBlendFactor;
        to.dstColorBlendFactor = from.dstColorBlendFactor;
        to.colorBlendOp = from.colorBlendOp;
        to.srcAlphaBlendFactor = from.srcAlphaBlendFactor;
        to.dstAlphaBlendFactor = from.dstAlphaBlendFactor;
        to.alphaBlendOp = from.alphaBlendOp;
        to.colorWriteMask = from.colorWriteMask;
    }
    mirror.attachmentCount = count;
    mirror.attachments = converted.attachments;
    for (uint32_t i = 0; i < 4; ++i) {
        mirror.blendConstants[i] = state->blendConstants[i];
    }
    mirror.rasterizationSamples =
        info.pMultisampleState == nullptr ? 1 : static_cast<uint8_t>(converted.info.rasterizationSamples);
    mirror.converted = 1;
    converted.info.colorBlend = &mirror;
}

bool RasterizerDiscardIsStatic(const VkGraphicsPipelineCreateInfo& info)
{
    return (info.pRasterizationState == nullptr || info.pRasterizationState->rasterizerDiscardEnable != VK_FALSE) &&
           !Core::DynamicState::IsStateDynamic(Core::DynamicState::GetDynamicStateMask(info.pDynamicState),
                                               VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE);
}

// Vulkan lets an application leave any pointer in states it declares
// ignored: everything past rasterization when rasterization is discarded,
// depth-stencil state without a depth or stencil attachment, colour-blend
// state without a colour attachment.  They are read as absent, never
// dereferenced.
void ClearIgnoredStates(VkGraphicsPipelineCreateInfo& info, const Core::SubpassInfo& subpass)
{
    if (RasterizerDiscardIsStatic(info)) {
        info.pViewportState = nullptr;
        info.pMultisampleState = nullptr;
        info.pDepthStencilState = nullptr;
        info.pColorBlendState = nullptr;
        return;
    }
    if (!subpass.hasDepth && !subpass.hasStencil) {
        info.pDepthStencilState = nullptr;
    }
    bool anyColor = false;
    for (uint32_t i = 0; i < subpass.colorAttachmentCount && i < Core::MAX_COLOR_ATTACHMENTS; ++i) {
        anyColor = anyColor || subpass.colorFormats[i] != 0;
    }
    if (!anyColor) {
        info.pColorBlendState = nullptr;
    }
}

// PLACEHOLDER (create-info conversion): the driver's record points at the
// application's states but for the colour-blend and depth-stencil mirrors;
// the subpass comes from the render pass, or from the dynamic-rendering
// formats without one.  2 for missing or malformed stages and states past
// the fixed limits, 3 for a vertex attribute past location 15.
ErrorCode ConvertGraphicsCreateInfo(const VkGraphicsPipelineCreateInfo& application,
                                    ConvertedGraphicsCreateInfo& out)
{
    ErrorCode result = CheckShaderStages(application);
    if (result != EC_SUCCESS) {
        return result;
    }
    Core::GraphicsPipelineCreateInfo& converted = out.info;
    if (application.renderPass != VK_NULL_HANDLE) {
        converted.subpass = Core::GetSubpassInfo(Core::ApiObjectCast<Core::RenderPass*>(application.renderPass),
                                                 application.subpass);
    } else if (const auto* rendering = Core::FindExtStruct<VkPipelineRenderingCreateInfo>(application.pNext)) {
        converted.subpass = Core::GetSubpassInfo(*rendering);
    }
    out.vulkan = application;
    ClearIgnoredStates(out.vulkan, converted.subpass);
    result = CheckStateLimits(out.vulkan);
    if (result != EC_SUCCESS) {
        return result;
    }
    ConvertDepthStencilState(out.vulkan, out);
    const VkGraphicsPipelineCreateInfo& info = out.vulkan;
    converted.pNext = info.pNext;
    converted.flags = info.flags;
    converted.stageCount = info.stageCount;
    converted.pStages = info.pStages;
    converted.pVertexInputState = info.pVertexInputState;
    converted.pInputAssemblyState = info.pInputAssemblyState;
    converted.pTessellationState = info.pTessellationState;
    converted.pViewportState = info.pViewportState;
    converted.pRasterizationState = info.pRasterizationState;
    converted.pMultisampleState = info.pMultisampleState;
    converted.pDepthStencilState = info.pDepthStencilState;
    converted.pColorBlendState = info.pColorBlendState;
    converted.pDynamicState = info.pDynamicState;
    converted.layout = Core::ApiObjectCast<Core::PipelineLayout*>(info.layout);
    if (info.pMultisampleState != nullptr) {
        converted.rasterizationSamples =
            Core::GetSupportedSamples(static_cast<uint32_t>(info.pMultisampleState->rasterizationSamples));
    }
    converted.vulkan = &info;
    ConvertColorBlendState(info, out);
    return EC_SUCCESS;
}

// A stage whose feature the device does not offer makes no pipeline: no
// device can have enabled it.  The tessellation stages read false until
// their emulation is built.
ErrorCode CheckStagesOffered(const Core::Device& device, const VkGraphicsPipelineCreateInfo& info)
{
    VkPhysicalDeviceFeatures features{};
    if (const Core::PhysicalDevice* gpu = device.GetPhysicalDev(); gpu != nullptr) {
        gpu->GetFeatures(features, nullptr);
    }
    VkShaderStageFlags refused = 0;
    if (features.geometryShader != VK_TRUE) {
        refused |= VK_SHADER_STAGE_GEOMETRY_BIT;
    }
    if (features.tessellationShader != VK_TRUE) {
        refused |= VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT | VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
    }
    for (uint32_t i = 0; info.pStages != nullptr && i < info.stageCount; ++i) {
        if ((info.pStages[i].stage & refused) != 0) {
            return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK,
                           "VULKAN: the device offers no shader stage 0x%x.\n",
                           static_cast<uint32_t>(info.pStages[i].stage));
        }
    }
    return EC_SUCCESS;
}

// The creation feedback an application chained: one record for the
// pipeline and one for each stage.  Every record's VALID bit is set or
// cleared, whatever happened: a pipeline that was not made reports no bit
// at all, over whatever the application left there.  A made pipeline's
// record keeps the cache-hit bit the compile flow set and takes the time
// its creation took; its stages are compiled together in one call, so each
// stage reports the hit of the whole program and an equal share of that
// time.
void WriteCreationFeedback(const void* chain, bool created, std::chrono::steady_clock::duration elapsed)
{
    const auto* feedback = Core::FindExtStruct<VkPipelineCreationFeedbackCreateInfo>(chain);
    if (feedback == nullptr) {
        return;
    }
    const auto nanoseconds =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    VkPipelineCreationFeedbackFlags hit = 0;
    if (VkPipelineCreationFeedback* pipeline = feedback->pPipelineCreationFeedback; pipeline != nullptr) {
        hit = pipeline->flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT;
        *pipeline = created ? VkPipelineCreationFeedback{VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT | hit, nanoseconds}
                            : VkPipelineCreationFeedback{};
    }
    const uint32_t stages = feedback->pPipelineStageCreationFeedbacks != nullptr
                                ? feedback->pipelineStageCreationFeedbackCount
                                : 0;
    for (uint32_t i = 0; i < stages; ++i) {
        feedback->pPipelineStageCreationFeedbacks[i] =
            created ? VkPipelineCreationFeedback{VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT | hit, nanoseconds / stages}
                    : VkPipelineCreationFeedback{};
    }
}

// The compile flow adds its cache-hit bit to the pipeline's flags, which
// start clear.
void ClearCreationFeedback(const void* chain)
{
    const auto* feedback = Core::FindExtStruct<VkPipelineCreationFeedbackCreateInfo>(chain);
    if (feedback != nullptr && feedback->pPipelineCreationFeedback != nullptr) {
        feedback->pPipelineCreationFeedback->flags = 0;
    }
}

template <typename CreateInfo, typename InitFn>
VkResult CreatePipeline(Core::Device& device, const Core::CompileDeviceFacts& facts, Core::PipelineCache* cache,
                        const CreateInfo& createInfo, const VkAllocationCallbacks* callbacks, VkPipeline* pipeline,
                        InitFn init)
{
    const Core::HostMemAllocator allocator =
        device.ConstructHostMemoryAllocator(callbacks, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    auto* object = allocator.NewObject<Core::Pipeline>(facts, Core::GetBlendDeviceFacts(device), allocator, cache,
                                                       device.GetApiMode());
    if (object == nullptr) {
        WriteCreationFeedback(createInfo.pNext, false, {});
        *pipeline = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    ClearCreationFeedback(createInfo.pNext);
    const auto begin = std::chrono::steady_clock::now();
    const ErrorCode result = init(*object);
    const auto end = std::chrono::steady_clock::now();
    WriteCreationFeedback(createInfo.pNext, result == EC_SUCCESS, end - begin);
    if (result != EC_SUCCESS) {
        allocator.DeleteObject(object);
        *pipeline = VK_NULL_HANDLE;
        return Core::ConvertErrorCodeToVkResult(result);
    }
    *pipeline = reinterpret_cast<VkPipeline>(object);
    return VK_SUCCESS;
}

// A create info without a fragment stage (depth-only passes, rasterizer
// discard) is compiled with the device's empty fragment shader, which the
// device makes on the first such request.  One with a geometry stage gets
// the device's CS3 program, made the same way; `cs3` is the code of a CS3
// that could not be made, which fails the creation.
Core::CompileDeviceFacts GraphicsFactsOf(const Core::Device& device, const VkGraphicsPipelineCreateInfo& info,
                                         ErrorCode& cs3)
{
    Core::CompileDeviceFacts facts = FactsOf(device);
    cs3 = EC_SUCCESS;
    if (Core::HasShader(info.stageCount, info.pStages, VK_SHADER_STAGE_GEOMETRY_BIT)) {
        cs3 = Core::ShaderGenerator::GetGeometryCs3Binary(device, facts.geometryCs3);
    }
    if (!Core::HasShader(info.stageCount, info.pStages, VK_SHADER_STAGE_FRAGMENT_BIT)) {
        if (const auto* binary = Core::GetDummyFsBinary(device, Core::ProgramInternal::m_deviceDataIndex);
            binary != nullptr) {
            facts.emptyFragment.data = binary->GetCode();
            facts.emptyFragment.size = binary->GetSize();
        }
    }
    return facts;
}

// A compute stage needs its module and the pipeline its layout.
ErrorCode InitComputePipeline(Core::Pipeline& pipeline, const VkComputePipelineCreateInfo& info)
{
    if (info.stage.module == VK_NULL_HANDLE || info.layout == VK_NULL_HANDLE) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return pipeline.Init(info, nullptr);
}

// An application that asked for an early return gets no further pipelines
// after a failure; the handles it will not get are nulled so that none of
// them is left holding whatever the array held before.
bool StopAfterFailure(VkPipelineCreateFlags flags, uint32_t failed, uint32_t count, VkPipeline* pipelines)
{
    if ((flags & VK_PIPELINE_CREATE_EARLY_RETURN_ON_FAILURE_BIT) == 0) {
        return false;
    }
    for (uint32_t i = failed + 1; i < count; ++i) {
        pipelines[i] = VK_NULL_HANDLE;
    }
    return true;
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkCreateGraphicsPipelines(VkDevice device, VkPipelineCache pipelineCache,
                                                         uint32_t createInfoCount,
                                                         const VkGraphicsPipelineCreateInfo* pCreateInfos,
                                                         const VkAllocationCallbacks* pAllocator,
                                                         VkPipeline* pPipelines)
{
    if (device == VK_NULL_HANDLE || createInfoCount == 0 || pCreateInfos == nullptr || pPipelines == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    auto* cache = Core::ApiObjectCast<Core::PipelineCache*>(pipelineCache);
    // Every pipeline that cannot be made is null; the first failure is the
    // result.
    VkResult result = VK_SUCCESS;
    for (uint32_t i = 0; i < createInfoCount; ++i) {
        ConvertedGraphicsCreateInfo converted;
        ErrorCode cs3 = EC_SUCCESS;
        // The conversion is the pipeline's initialiser: a create info it
        // refuses fails its pipeline like any other failure.
        const auto init = [&](Core::Pipeline& p) {
            ErrorCode result = ConvertGraphicsCreateInfo(pCreateInfos[i], converted);
            if (result == EC_SUCCESS) {
                result = CheckStagesOffered(*dev, pCreateInfos[i]);
            }
            if (result == EC_SUCCESS) {
                result = cs3;
            }
            return result != EC_SUCCESS ? result : p.Init(converted.info);
        };
        const VkResult one = CreatePipeline(*dev, GraphicsFactsOf(*dev, pCreateInfos[i], cs3), cache,
                                            pCreateInfos[i], pAllocator, &pPipelines[i], init);
        if (one != VK_SUCCESS && result == VK_SUCCESS) {
            result = one;
        }
        if (one != VK_SUCCESS && StopAfterFailure(pCreateInfos[i].flags, i, createInfoCount, pPipelines)) {
            break;
        }
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateComputePipelines(VkDevice device, VkPipelineCache pipelineCache,
                                                        uint32_t createInfoCount,
                                                        const VkComputePipelineCreateInfo* pCreateInfos,
                                                        const VkAllocationCallbacks* pAllocator,
                                                        VkPipeline* pPipelines)
{
    if (device == VK_NULL_HANDLE || createInfoCount == 0 || pCreateInfos == nullptr || pPipelines == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    auto* cache = Core::ApiObjectCast<Core::PipelineCache*>(pipelineCache);
    VkResult result = VK_SUCCESS;
    for (uint32_t i = 0; i < createInfoCount; ++i) {
        const VkComputePipelineCreateInfo& info = pCreateInfos[i];
        const VkResult one = CreatePipeline(*dev, FactsOf(*dev), cache, info, pAllocator, &pPipelines[i],
                                            [&info](Core::Pipeline& p) { return InitComputePipeline(p, info); });
        if (one != VK_SUCCESS && result == VK_SUCCESS) {
            result = one;
        }
        if (one != VK_SUCCESS && StopAfterFailure(info.flags, i, createInfoCount, pPipelines)) {
            break;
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
    auto* object = Core::ApiObjectCast<Core::Pipeline*>(pipeline);
    const Core::HostMemAllocator allocator = object->GetHostMemAlloctor();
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
            return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "merge failed! index:%d\n", static_cast<int>(i));
        }
    }
    return VK_SUCCESS;
}

}  // extern "C"
