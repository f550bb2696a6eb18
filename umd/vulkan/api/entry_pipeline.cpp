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
#include "umd/vulkan/common/simple_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/physical_device.h"
#include "umd/vulkan/pipeline/dynamic_state.h"
#include "umd/vulkan/pipeline/geometry_cs3_program.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/shader/cache/pipeline_cache.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/pipeline/internal_program_builder.h"
#include "umd/vulkan/renderpass/subpass_info.h"
#include "umd/vulkan/shader/compile/compile_info.h"
#include "umd/vulkan/shader/program.h"

namespace Core {
// The rasterization state's provoking-vertex structure, which only the
// conversion reads.
KREL_EXT_STRUCT_TYPE(VkPipelineRasterizationProvokingVertexStateCreateInfoEXT,
                     VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_PROVOKING_VERTEX_STATE_CREATE_INFO_EXT);
}  // namespace Core

namespace {

Core::CompileDeviceFacts FactsOf(const Core::Device& device)
{
    return Core::GetCompileDeviceFacts(device);
}

// One conversion's storage: the driver record and its fixed-size state
// blocks in one zero-filled scratch area, every array and extension record
// from an arena over the pipeline's host allocator.  It lives until the
// pipeline's Init has returned, which copies what it keeps.
struct ConvertedGraphicsCreateInfo {
    explicit ConvertedGraphicsCreateInfo(const Core::HostMemAllocator& allocator) : arena(allocator) {}
    ConvertedGraphicsCreateInfo(const ConvertedGraphicsCreateInfo&) = delete;
    ConvertedGraphicsCreateInfo& operator=(const ConvertedGraphicsCreateInfo&) = delete;

    Core::SimpleAllocator arena;
    Core::GraphicsPipelineCreateInfo info{};
    // The application's create info with the states Vulkan says are
    // ignored set to null: what the program's compile request reads.
    VkGraphicsPipelineCreateInfo application{};
    Core::PipelineVertexInputStateCreateInfo vertexInput{};
    Core::PipelineInputAssemblyStateCreateInfo inputAssembly{};
    Core::PipelineTessellationStateCreateInfo tessellation{};
    Core::PipelineViewportStateCreateInfo viewport{};
    Core::PipelineRasterizationStateCreateInfo rasterization{};
    Core::PipelineMultisampleStateCreateInfo multisample{};
    Core::PipelineDepthStencilStateCreateInfo depthStencil{};
    Core::PipelineColorBlendStateCreateInfo colorBlend{};
    Core::PipelineDynamicStateCreateInfo dynamic{};
};

// Limits of the converted states: the vertex slots a pipeline describes,
// the one viewport the device offers.
constexpr uint32_t MAX_VERTEX_BINDINGS = Core::PIPELINE_VERTEX_SLOTS;
constexpr uint32_t MAX_VERTEX_ATTRIBUTES = Core::PIPELINE_VERTEX_SLOTS;
constexpr uint32_t MAX_VERTEX_LOCATION = Core::PIPELINE_VERTEX_SLOTS - 1;
constexpr uint32_t MAX_VIEWPORTS = 1;
constexpr uint32_t MAX_SAMPLE_LOCATIONS = 4;
constexpr uint32_t DYNAMIC_STATE_COUNT_LIMIT = 0x80000000U;
constexpr uint32_t SAMPLE_MASK_WORD_BITS = 32;

uint8_t IsTrue(VkBool32 value)
{
    return value == VK_TRUE ? 1 : 0;
}

// A zero-filled record of T from the arena, or null.
template <typename T>
T* MakeRecord(Core::SimpleAllocator& arena)
{
    auto* record = static_cast<T*>(arena.Allocate(sizeof(T), alignof(T)));
    if (record != nullptr) {
        *record = T{};
    }
    return record;
}

// count elements of `from`, converted one by one into an arena array: a
// count of 0 or no source gives no array; 2 when the arena has no room,
// else the first element's error; the array is published only whole.
template <typename To, typename From, typename Convert>
ErrorCode CopyArray(Core::SimpleAllocator& arena, uint32_t count, const From* from, const To*& out, Convert convert)
{
    out = nullptr;
    if (count == 0 || from == nullptr) {
        return EC_SUCCESS;
    }
    auto* to = static_cast<To*>(arena.Allocate(uint64_t{count} * sizeof(To), alignof(To)));
    if (to == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        to[i] = To{};
        const ErrorCode result = convert(from[i], to[i]);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    out = to;
    return EC_SUCCESS;
}

template <typename T>
ErrorCode Plain(const T& from, T& to)
{
    to = from;
    return EC_SUCCESS;
}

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

ErrorCode GetDynamicState(ConvertedGraphicsCreateInfo& c, const VkPipelineDynamicStateCreateInfo* state)
{
    if (state == nullptr) {
        return EC_SUCCESS;
    }
    if (state->dynamicStateCount >= DYNAMIC_STATE_COUNT_LIMIT) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const ErrorCode result = CopyArray(c.arena, state->dynamicStateCount, state->pDynamicStates,
                                       c.dynamic.pDynamicStates, Plain<VkDynamicState>);
    if (result != EC_SUCCESS) {
        return result;
    }
    c.dynamic.dynamicStateCount = c.dynamic.pDynamicStates != nullptr ? state->dynamicStateCount : 0;
    c.info.pDynamicState = &c.dynamic;
    return EC_SUCCESS;
}

// A per-instance binding steps once per instance unless the divisor
// structure's first entry that names it gives another divisor.  A
// per-vertex binding keeps divisor 0 even with the structure chained: the
// vertex-input record carries the divisor for every binding, and Vulkan
// divides only per-instance ones.
ErrorCode GetVertexInputState(ConvertedGraphicsCreateInfo& c, const VkPipelineVertexInputStateCreateInfo* state)
{
    if (state == nullptr) {
        return EC_SUCCESS;
    }
    if (state->vertexBindingDescriptionCount > MAX_VERTEX_BINDINGS ||
        state->vertexAttributeDescriptionCount > MAX_VERTEX_ATTRIBUTES) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const auto* divisors = Core::FindExtStruct<VkPipelineVertexInputDivisorStateCreateInfoEXT>(state->pNext);
    const auto binding = [divisors](const VkVertexInputBindingDescription& from,
                                    Core::VertexInputBindingDescription& to) {
        const uint32_t rate = from.inputRate == VK_VERTEX_INPUT_RATE_INSTANCE ? Core::VERTEX_INPUT_RATE_INSTANCE : 0;
        to = {from.binding, from.stride, rate, rate};
        for (uint32_t d = 0; divisors != nullptr && divisors->pVertexBindingDivisors != nullptr &&
                             d < divisors->vertexBindingDivisorCount;
             ++d) {
            if (divisors->pVertexBindingDivisors[d].binding == from.binding) {
                to.divisor = divisors->pVertexBindingDivisors[d].divisor;
                break;
            }
        }
        return EC_SUCCESS;
    };
    const auto attribute = [](const VkVertexInputAttributeDescription& from,
                              Core::VertexInputAttributeDescription& to) {
        if (from.location > MAX_VERTEX_LOCATION) {
            return EC_FAILURE;
        }
        to = {from.location, from.binding, static_cast<uint32_t>(from.format), from.offset};
        return EC_SUCCESS;
    };
    Core::PipelineVertexInputStateCreateInfo& out = c.vertexInput;
    ErrorCode result = CopyArray(c.arena, state->vertexBindingDescriptionCount, state->pVertexBindingDescriptions,
                                 out.bindings, binding);
    if (result != EC_SUCCESS) {
        return result;
    }
    result = CopyArray(c.arena, state->vertexAttributeDescriptionCount, state->pVertexAttributeDescriptions,
                       out.attributes, attribute);
    if (result != EC_SUCCESS) {
        return result;
    }
    out.bindingCount = out.bindings != nullptr ? state->vertexBindingDescriptionCount : 0;
    out.attributeCount = out.attributes != nullptr ? state->vertexAttributeDescriptionCount : 0;
    c.info.pVertexInputState = &out;
    return EC_SUCCESS;
}

void GetInputAssemblyState(ConvertedGraphicsCreateInfo& c, const VkPipelineInputAssemblyStateCreateInfo* state)
{
    if (state == nullptr) {
        return;
    }
    c.inputAssembly.topology = static_cast<uint32_t>(state->topology);
    c.inputAssembly.primitiveRestartEnable = IsTrue(state->primitiveRestartEnable);
    c.info.pInputAssemblyState = &c.inputAssembly;
}

void GetTessellationState(ConvertedGraphicsCreateInfo& c, const VkPipelineTessellationStateCreateInfo* state)
{
    if (state == nullptr) {
        return;
    }
    c.tessellation.patchControlPoints = state->patchControlPoints;
    const auto* origin = Core::FindExtStruct<VkPipelineTessellationDomainOriginStateCreateInfo>(state->pNext);
    c.tessellation.domainOriginLowerLeft =
        origin != nullptr && origin->domainOrigin == VK_TESSELLATION_DOMAIN_ORIGIN_LOWER_LEFT ? 1 : 0;
    c.info.pTessellationState = &c.tessellation;
}

ErrorCode GetViewportState(ConvertedGraphicsCreateInfo& c, const VkPipelineViewportStateCreateInfo* state)
{
    if (state == nullptr) {
        return EC_SUCCESS;
    }
    if (state->viewportCount > MAX_VIEWPORTS || state->scissorCount > MAX_VIEWPORTS) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    Core::PipelineViewportStateCreateInfo& out = c.viewport;
    ErrorCode result = CopyArray(c.arena, state->viewportCount, state->pViewports, out.pViewports,
                                 [](const VkViewport& from, Core::Viewport& to) {
                                     to = {from.x, from.y, from.width, from.height, from.minDepth, from.maxDepth};
                                     return EC_SUCCESS;
                                 });
    if (result != EC_SUCCESS) {
        return result;
    }
    result = CopyArray(c.arena, state->scissorCount, state->pScissors, out.pScissors,
                       [](const VkRect2D& from, Rect2D& to) {
                           to = {{from.offset.x, from.offset.y}, {from.extent.width, from.extent.height}};
                           return EC_SUCCESS;
                       });
    if (result != EC_SUCCESS) {
        return result;
    }
    out.viewportCount = out.pViewports != nullptr ? state->viewportCount : 0;
    out.scissorCount = out.pScissors != nullptr ? state->scissorCount : 0;
    c.info.pViewportState = &out;
    return EC_SUCCESS;
}

// The extension structures the translators read are folded into one
// record, made only when one of them is chained.  The provoking-vertex
// structure is read too: the device offers its extension.
ErrorCode GetRasterizationState(ConvertedGraphicsCreateInfo& c, const VkPipelineRasterizationStateCreateInfo* state)
{
    if (state == nullptr) {
        return EC_SUCCESS;
    }
    Core::PipelineRasterizationStateCreateInfo& r = c.rasterization;
    r.depthClampEnable = IsTrue(state->depthClampEnable);
    r.rasterizerDiscardEnable = IsTrue(state->rasterizerDiscardEnable);
    r.polygonMode = static_cast<uint32_t>(state->polygonMode);
    r.cullMode = static_cast<uint32_t>(state->cullMode);
    r.frontFace = static_cast<uint32_t>(state->frontFace);
    r.depthBiasEnable = IsTrue(state->depthBiasEnable);
    r.depthBiasConstantFactor = state->depthBiasConstantFactor;
    r.depthBiasClamp = state->depthBiasClamp;
    r.depthBiasSlopeFactor = state->depthBiasSlopeFactor;
    r.lineWidth = state->lineWidth;
    Core::PipelineRasterizationExtInfo* ext = nullptr;
    const auto extension = [&c, &ext]() {
        if (ext == nullptr) {
            ext = MakeRecord<Core::PipelineRasterizationExtInfo>(c.arena);
        }
        return ext != nullptr;
    };
    if (const auto* clip = Core::FindExtStruct<VkPipelineRasterizationDepthClipStateCreateInfoEXT>(state->pNext);
        clip != nullptr) {
        if (!extension()) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        ext->hasDepthClip = 1;
        ext->depthClipEnable = IsTrue(clip->depthClipEnable);
    }
    if (const auto* provoking =
            Core::FindExtStruct<VkPipelineRasterizationProvokingVertexStateCreateInfoEXT>(state->pNext);
        provoking != nullptr) {
        if (!extension()) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        ext->hasProvokingVertex = 1;
        ext->provokingVertexLast = provoking->provokingVertexMode == VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT ? 1 : 0;
    }
    if (const auto* line = Core::FindExtStruct<VkPipelineRasterizationLineStateCreateInfoEXT>(state->pNext);
        line != nullptr) {
        if (!extension()) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        ext->hasLineMode = 1;
        ext->lineRasterizationMode = static_cast<uint32_t>(line->lineRasterizationMode);
    }
    r.extInfo = ext;
    c.info.pRasterizationState = &r;
    return EC_SUCCESS;
}

// The sample locations of an enabled sample-locations structure, behind
// the one slot the multisample record points at.
ErrorCode GetSampleLocationsInfo(ConvertedGraphicsCreateInfo& c, const VkSampleLocationsInfoEXT& from,
                                 const Core::PipelineSampleLocationsState*& slot)
{
    auto* holder = MakeRecord<Core::PipelineSampleLocationsState>(c.arena);
    if (holder == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (from.sampleLocationsCount > MAX_SAMPLE_LOCATIONS) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    auto* info = MakeRecord<Core::PipelineSampleLocationsInfo>(c.arena);
    if (info == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    info->sampleLocationsPerPixel = static_cast<uint32_t>(from.sampleLocationsPerPixel);
    info->sampleLocationGridSize = {from.sampleLocationGridSize.width, from.sampleLocationGridSize.height};
    const ErrorCode result = CopyArray(c.arena, from.sampleLocationsCount, from.pSampleLocations,
                                       info->pSampleLocations, Plain<VkSampleLocationEXT>);
    if (result != EC_SUCCESS) {
        return result;
    }
    info->sampleLocationsCount = info->pSampleLocations != nullptr ? from.sampleLocationsCount : 0;
    holder->info = info;
    slot = holder;
    return EC_SUCCESS;
}

// minSampleShading is carried as well: the sample-shading translation
// reads it.
ErrorCode GetMultisampleState(ConvertedGraphicsCreateInfo& c, const VkPipelineMultisampleStateCreateInfo* state)
{
    if (state == nullptr) {
        return EC_SUCCESS;
    }
    Core::PipelineMultisampleStateCreateInfo& m = c.multisample;
    m.rasterizationSamples = Core::GetSupportedSamples(static_cast<uint32_t>(state->rasterizationSamples));
    m.sampleShadingEnable = IsTrue(state->sampleShadingEnable);
    m.minSampleShading = state->minSampleShading;
    const uint32_t words = (m.rasterizationSamples + SAMPLE_MASK_WORD_BITS - 1) / SAMPLE_MASK_WORD_BITS;
    ErrorCode result = CopyArray(c.arena, words, state->pSampleMask, m.pSampleMask, Plain<uint32_t>);
    if (result != EC_SUCCESS) {
        return result;
    }
    m.alphaToCoverageEnable = IsTrue(state->alphaToCoverageEnable);
    m.alphaToOneEnable = IsTrue(state->alphaToOneEnable);
    const auto* locations = Core::FindExtStruct<VkPipelineSampleLocationsStateCreateInfoEXT>(state->pNext);
    if (locations != nullptr && locations->sampleLocationsEnable != VK_FALSE) {
        result = GetSampleLocationsInfo(c, locations->sampleLocationsInfo, m.sampleLocations);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    c.info.pMultisampleState = &m;
    return EC_SUCCESS;
}

Core::PipelineStencilOpState StencilOpsOf(const VkStencilOpState& vk)
{
    return Core::PipelineStencilOpState{static_cast<uint32_t>(vk.failOp),      static_cast<uint32_t>(vk.passOp),
                                        static_cast<uint32_t>(vk.depthFailOp), static_cast<uint32_t>(vk.compareOp),
                                        vk.compareMask,                        vk.writeMask,
                                        vk.reference};
}

// A disabled stencil test reads no stencil operations, and a disabled
// depth-bounds test no bounds: they stay zero, so that nothing downstream
// sees the application's leftovers.  A test whose enable is dynamic may
// be switched on at draw time, so its values are kept.
void GetDepthStencilState(ConvertedGraphicsCreateInfo& c, const VkPipelineDepthStencilStateCreateInfo* state)
{
    if (state == nullptr) {
        return;
    }
    Core::PipelineDepthStencilStateCreateInfo& d = c.depthStencil;
    d.depthTestEnable = IsTrue(state->depthTestEnable);
    d.depthWriteEnable = IsTrue(state->depthWriteEnable);
    d.depthCompareOp = static_cast<uint32_t>(state->depthCompareOp);
    d.depthBoundsTestEnable = IsTrue(state->depthBoundsTestEnable);
    d.stencilTestEnable = IsTrue(state->stencilTestEnable);
    const auto dynamicMask = Core::DynamicState::GetDynamicStateMask(c.info.pDynamicState);
    if (d.stencilTestEnable != 0 ||
        Core::DynamicState::IsStateDynamic(dynamicMask, VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE)) {
        d.front = StencilOpsOf(state->front);
        d.back = StencilOpsOf(state->back);
    }
    if (d.depthBoundsTestEnable != 0 ||
        Core::DynamicState::IsStateDynamic(dynamicMask, VK_DYNAMIC_STATE_DEPTH_BOUNDS_TEST_ENABLE)) {
        d.minDepthBounds = state->minDepthBounds;
        d.maxDepthBounds = state->maxDepthBounds;
    }
    c.info.pDepthStencilState = &d;
}

// Each attachment takes the format of the subpass's colour target at its
// location, which the blend object judges its solutions by.
ErrorCode GetColorBlendState(ConvertedGraphicsCreateInfo& c, const VkPipelineColorBlendStateCreateInfo* state,
                             uint8_t samples)
{
    if (state == nullptr) {
        return EC_SUCCESS;
    }
    if (state->attachmentCount > Core::BLEND_MAX_ATTACHMENTS) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    Core::PipelineColorBlendStateCreateInfo& out = c.colorBlend;
    out.logicOpEnable = IsTrue(state->logicOpEnable);
    out.logicOp = static_cast<uint32_t>(state->logicOp);
    uint32_t location = 0;
    const Core::SubpassInfo& subpass = c.info.subpass;
    const auto attachment = [&subpass, &location](const VkPipelineColorBlendAttachmentState& from,
                                                  Core::PipelineColorBlendAttachmentState& to) {
        to.format = location < subpass.colorFormats.size() ? subpass.colorFormats[location] : 0;
        ++location;
        to.blendEnable = IsTrue(from.blendEnable);
        to.srcColorBlendFactor = static_cast<uint32_t>(from.srcColorBlendFactor);
        to.dstColorBlendFactor = static_cast<uint32_t>(from.dstColorBlendFactor);
        to.colorBlendOp = static_cast<uint32_t>(from.colorBlendOp);
        to.srcAlphaBlendFactor = static_cast<uint32_t>(from.srcAlphaBlendFactor);
        to.dstAlphaBlendFactor = static_cast<uint32_t>(from.dstAlphaBlendFactor);
        to.alphaBlendOp = static_cast<uint32_t>(from.alphaBlendOp);
        to.colorWriteMask = from.colorWriteMask;
        return EC_SUCCESS;
    };
    const ErrorCode result = CopyArray(c.arena, state->attachmentCount, state->pAttachments, out.attachments, attachment);
    if (result != EC_SUCCESS) {
        return result;
    }
    out.attachmentCount = out.attachments != nullptr ? state->attachmentCount : 0;
    for (uint32_t i = 0; i < 4; ++i) {
        out.blendConstants[i] = state->blendConstants[i];
    }
    out.rasterizationSamples = samples;
    out.converted = 1;
    c.info.pColorBlendState = &out;
    return EC_SUCCESS;
}

// The subpass of the render pass, else of the chained rendering info;
// without either the pipeline describes no attachment.
void GetPipelineSubpassInfo(ConvertedGraphicsCreateInfo& c, const VkGraphicsPipelineCreateInfo& application)
{
    if (application.renderPass != VK_NULL_HANDLE) {
        c.info.subpass = Core::GetSubpassInfo(Core::ApiObjectCast<Core::RenderPass*>(application.renderPass),
                                              application.subpass);
    } else if (const auto* rendering = Core::FindExtStruct<VkPipelineRenderingCreateInfo>(application.pNext)) {
        c.info.subpass = Core::GetSubpassInfo(*rendering);
    } else {
        KREL_LOG_WARN(LOG_MODULE_VK, "VULKAN: no attachmnet in dynamic rendering.");
    }
}

bool RasterizerDiscardIsStatic(const VkGraphicsPipelineCreateInfo& info, const Core::PipelineDynamicStateCreateInfo* dynamic)
{
    return (info.pRasterizationState == nullptr || info.pRasterizationState->rasterizerDiscardEnable != VK_FALSE) &&
           !Core::DynamicState::IsStateDynamic(Core::DynamicState::GetDynamicStateMask(dynamic),
                                               VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE);
}

// Vulkan lets an application leave any pointer in states it declares
// ignored: everything past rasterization when rasterization is discarded,
// depth-stencil state without a depth or stencil attachment, colour-blend
// state without a colour attachment.  They are read as absent, never
// dereferenced.
struct IgnoredStates {
    bool rasterization;
    bool depthStencil;
    bool colorBlend;
};

IgnoredStates IgnoredStatesOf(const VkGraphicsPipelineCreateInfo& info, const ConvertedGraphicsCreateInfo& c)
{
    if (RasterizerDiscardIsStatic(info, c.info.pDynamicState)) {
        return {true, true, true};
    }
    const Core::SubpassInfo& subpass = c.info.subpass;
    bool anyColor = false;
    for (uint32_t i = 0; i < subpass.colorAttachmentCount && i < Core::MAX_COLOR_ATTACHMENTS; ++i) {
        anyColor = anyColor || subpass.colorFormats[i] != 0;
    }
    return {false, !subpass.hasDepth && !subpass.hasStencil, !anyColor};
}

// The driver's record of the application's create info, every state a
// copy in `c`.  2 for missing or malformed stages, states past the fixed
// limits or no room for a copy, 3 for a vertex attribute past location 15.
ErrorCode ConvertGraphicsCreateInfo(const VkGraphicsPipelineCreateInfo& application, ConvertedGraphicsCreateInfo& c)
{
    Core::GraphicsPipelineCreateInfo& record = c.info;
    record.pNext = application.pNext;
    record.flags = application.flags;
    record.stageCount = application.stageCount;
    record.pStages = application.pStages;
    ErrorCode result = CheckShaderStages(application);
    if (result != EC_SUCCESS) {
        return result;
    }
    result = GetDynamicState(c, application.pDynamicState);
    if (result != EC_SUCCESS) {
        return result;
    }
    GetPipelineSubpassInfo(c, application);
    const IgnoredStates ignored = IgnoredStatesOf(application, c);
    c.application = application;
    if (ignored.rasterization) {
        c.application.pViewportState = nullptr;
        c.application.pMultisampleState = nullptr;
    }
    if (ignored.depthStencil) {
        c.application.pDepthStencilState = nullptr;
    }
    if (ignored.colorBlend) {
        c.application.pColorBlendState = nullptr;
    }
    record.vulkan = &c.application;
    result = GetVertexInputState(c, application.pVertexInputState);
    if (result != EC_SUCCESS) {
        return result;
    }
    GetInputAssemblyState(c, application.pInputAssemblyState);
    GetTessellationState(c, application.pTessellationState);
    result = GetViewportState(c, ignored.rasterization ? nullptr : application.pViewportState);
    if (result != EC_SUCCESS) {
        return result;
    }
    result = GetRasterizationState(c, application.pRasterizationState);
    if (result != EC_SUCCESS) {
        return result;
    }
    result = GetMultisampleState(c, ignored.rasterization ? nullptr : application.pMultisampleState);
    if (result != EC_SUCCESS) {
        return result;
    }
    GetDepthStencilState(c, ignored.depthStencil ? nullptr : application.pDepthStencilState);
    record.layout = Core::ApiObjectCast<Core::PipelineLayout*>(application.layout);
    const uint8_t samples =
        record.pMultisampleState != nullptr ? static_cast<uint8_t>(record.pMultisampleState->rasterizationSamples) : 1;
    return GetColorBlendState(c, ignored.colorBlend ? nullptr : application.pColorBlendState, samples);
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

// The creation loop both pipeline kinds share: every pipeline that cannot
// be made is null and the first failure is the result; a failure flagged
// to return early nulls the rest and stops.
template <typename Info, typename CreateOne>
VkResult CreatePipelines(VkDevice device, uint32_t count, const Info* infos, VkPipeline* pipelines,
                         CreateOne&& createOne)
{
    if (device == VK_NULL_HANDLE || count == 0 || infos == nullptr || pipelines == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Core::Device& dev = *Core::ApiObjectCast<Core::Device*>(device);
    VkResult result = VK_SUCCESS;
    for (uint32_t i = 0; i < count; ++i) {
        const VkResult one = createOne(dev, infos[i], pipelines[i]);
        if (one != VK_SUCCESS && result == VK_SUCCESS) {
            result = one;
        }
        if (one != VK_SUCCESS && StopAfterFailure(infos[i].flags, i, count, pipelines)) {
            break;
        }
    }
    return result;
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkCreateGraphicsPipelines(VkDevice device, VkPipelineCache pipelineCache,
                                                         uint32_t createInfoCount,
                                                         const VkGraphicsPipelineCreateInfo* pCreateInfos,
                                                         const VkAllocationCallbacks* pAllocator,
                                                         VkPipeline* pPipelines)
{
    auto* cache = Core::ApiObjectCast<Core::PipelineCache*>(pipelineCache);
    return CreatePipelines(device, createInfoCount, pCreateInfos, pPipelines,
                           [cache, pAllocator](Core::Device& dev, const VkGraphicsPipelineCreateInfo& info,
                                               VkPipeline& pipeline) {
                               ErrorCode cs3 = EC_SUCCESS;
                               // The conversion is the pipeline's initialiser: a create info it
                               // refuses fails its pipeline like any other failure.  Its storage
                               // comes from the pipeline's allocator and goes once Init returns.
                               const auto init = [&](Core::Pipeline& p) {
                                   ConvertedGraphicsCreateInfo converted(p.GetHostMemAlloctor());
                                   ErrorCode result = ConvertGraphicsCreateInfo(info, converted);
                                   if (result == EC_SUCCESS) {
                                       result = CheckStagesOffered(dev, info);
                                   }
                                   if (result == EC_SUCCESS) {
                                       result = cs3;
                                   }
                                   return result != EC_SUCCESS ? result : p.Init(converted.info);
                               };
                               return CreatePipeline(dev, GraphicsFactsOf(dev, info, cs3), cache, info, pAllocator,
                                                     &pipeline, init);
                           });
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateComputePipelines(VkDevice device, VkPipelineCache pipelineCache,
                                                        uint32_t createInfoCount,
                                                        const VkComputePipelineCreateInfo* pCreateInfos,
                                                        const VkAllocationCallbacks* pAllocator,
                                                        VkPipeline* pPipelines)
{
    auto* cache = Core::ApiObjectCast<Core::PipelineCache*>(pipelineCache);
    return CreatePipelines(device, createInfoCount, pCreateInfos, pPipelines,
                           [cache, pAllocator](Core::Device& dev, const VkComputePipelineCreateInfo& info,
                                               VkPipeline& pipeline) {
                               return CreatePipeline(dev, FactsOf(dev), cache, info, pAllocator, &pipeline,
                                                     [&info](Core::Pipeline& p) {
                                                         return InitComputePipeline(p, info);
                                                     });
                           });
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
