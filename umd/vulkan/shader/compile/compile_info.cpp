/*
 * Turns Vulkan and internal pipeline create infos into the CompileInfo that a compile request
 * carries. The three builders follow one path: they file the stages' code in the module map under
 * their shader kind, then add the pipeline state and the device facts. The result is returned by
 * value but holds plain pointers to shader code, entry names, the layout and the caller's records,
 * so those must outlive it. Optional inputs that are null leave the matching field at a default.
 */
#include "umd/vulkan/shader/compile/compile_info.h"

#include "umd/vulkan/common/dispatchable.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/shader/compile/internal_pipeline_create_info.h"
#include "umd/vulkan/shader/compile/shader_module.h"

namespace Core {
namespace {

struct StageKind {
    uint32_t bit;
    ShaderKind kind;
};

// Every stage bit a request can name; blend shaders have none.
constexpr StageKind STAGE_KINDS[] = {
    {0x1, SHADER_KIND_VERTEX},      {0x2, SHADER_KIND_TESS_CONTROL},       {0x4, SHADER_KIND_TESS_EVALUATION},
    {0x8, SHADER_KIND_GEOMETRY},    {0x10, SHADER_KIND_FRAGMENT},          {0x20, SHADER_KIND_COMPUTE},
    {0x4000, SHADER_KIND_SUBPASS_SHADING}, {0x100, SHADER_KIND_RAY_GENERATION}, {0x200, SHADER_KIND_ANY_HIT},
    {0x400, SHADER_KIND_CLOSEST_HIT}, {0x800, SHADER_KIND_MISS}, {0x1000, SHADER_KIND_INTERSECTION},
    {0x2000, SHADER_KIND_CALLABLE},
};

// The one vertex layout whose packing the compiler knows: one 16-byte
// binding with a half-float position, a signed normal and half-float
// texture coordinates at locations 0, 1 and 2.
bool IsPackedVertexInput(const VkPipelineVertexInputStateCreateInfo* state)
{
    // The count is checked to be 3 before a[2] is read below. Attributes are compared by array
    // position, so the same three listed in another order do not match.
    if (state == nullptr || state->vertexBindingDescriptionCount != 1 || state->pVertexBindingDescriptions == nullptr ||
        state->pVertexBindingDescriptions[0].stride != 16 || state->vertexAttributeDescriptionCount != 3 ||
        state->pVertexAttributeDescriptions == nullptr) {
        return false;
    }
    const VkVertexInputAttributeDescription* a = state->pVertexAttributeDescriptions;
    return a[0].location == 0 && a[0].format == VK_FORMAT_R16G16B16A16_SFLOAT && a[1].location == 1 &&
           a[1].format == VK_FORMAT_R8G8B8A8_SNORM && a[2].location == 2 && a[2].format == VK_FORMAT_R16G16_SFLOAT;
}

void ApplyRequiredSubgroupSize(CompileInfoCommon& info, const VkPipelineShaderStageCreateInfo& stage)
{
    const auto* required = FindExtStruct<VkPipelineShaderStageRequiredSubgroupSizeCreateInfo>(stage.pNext);
    if (required != nullptr) {
        // Set for whatever size the stage requires, while the 32 flag is only ever raised. In a
        // graphics request one stage that requires 32 is therefore enough to set it for the whole
        // request.
        info.m_hasStageSubgroupInfo = true;
        info.m_subgroupSize32 = info.m_subgroupSize32 || required->requiredSubgroupSize == 32;
    }
}

// Finds the caller's feedback record in the pNext chain, or null when the caller asked for none. A
// found record is written to at once, so calling this is not a pure lookup.
VkPipelineCreationFeedback* CreationFeedback(const void* chain)
{
    const auto* feedback = FindExtStruct<VkPipelineCreationFeedbackCreateInfo>(chain);
    if (feedback == nullptr || feedback->pPipelineCreationFeedback == nullptr) {
        return nullptr;
    }
    // Zero flags lack the VALID bit, so the application reads the feedback as not provided unless
    // a later step fills it in.
    feedback->pPipelineCreationFeedback->flags = 0;
    return feedback->pPipelineCreationFeedback;
}

ShaderModuleInfo MakeShaderModuleInfo(const void* code, uint64_t size, const char* entry,
                                      const VkSpecializationInfo* specialization, uint32_t type)
{
    ShaderModuleInfo info;
    info.source.size = size;
    info.source.data = code;
    info.source.type = type;
    info.entryName = entry;
    info.specialization = specialization;
    return info;
}

ShaderModuleInfo InfoOfStage(const VkPipelineShaderStageCreateInfo& stage, uint32_t type)
{
    // The module handle is the ShaderModule's address. A null handle gives a source of size 0, yet
    // the map still counts the stage as present, because Set does not look at the size.
    const auto* module = reinterpret_cast<const ShaderModule*>(stage.module);
    return MakeShaderModuleInfo(module ? module->GetCode() : nullptr, module ? module->GetCodeSize() : 0, stage.pName,
                                stage.pSpecializationInfo, type);
}

// Execution units an internal request assumes on a device without a
// physical device.
constexpr uint32_t INTERNAL_EU_COUNT = 4;

bool IsD24(VkFormat format)
{
    return format == VK_FORMAT_X8_D24_UNORM_PACK32 || format == VK_FORMAT_D24_UNORM_S8_UINT;
}

}  // namespace

ShaderKind ShaderKindFromStage(VkShaderStageFlagBits stage)
{
    for (const StageKind& row : STAGE_KINDS) {
        // The whole value is compared, so the argument must be a single stage bit. A combined mask
        // such as 0x11 (vertex and fragment) matches no row and ends in the logged fallback.
        if (row.bit == static_cast<uint32_t>(stage)) {
            return row.kind;
        }
    }
    return LogFail(SHADER_KIND_VERTEX, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "shader stage not valid!");
}

bool HasShader(unsigned count, const VkPipelineShaderStageCreateInfo* stages, VkShaderStageFlagBits bit)
{
    // A null array gives false even when the count is not zero.
    for (unsigned i = 0; stages != nullptr && i < count; ++i) {
        if (stages[i].stage == bit) {
            return true;
        }
    }
    return false;
}

bool HasShader(const ShaderModuleMap& modules, ShaderKind kind)
{
    return modules.Has(kind);
}

bool HasFragmentShader(const ShaderModuleMap& modules)
{
    return modules.Has(SHADER_KIND_FRAGMENT);
}

CompileInfo BuildGraphicsCompileInfo(const VkGraphicsPipelineCreateInfo& ci, const CompileSubpassFacts& subpass,
                                     const PipelineLayout* layout, const CompileDeviceFacts& device,
                                     void* variantBuildInfos, const ShaderBinary* emptyFragment)
{
    CompileInfo info;
    for (uint32_t i = 0; ci.pStages != nullptr && i < ci.stageCount; ++i) {
        const VkPipelineShaderStageCreateInfo& stage = ci.pStages[i];
        // Runs for each stage, since the size requirement hangs on the stage's own pNext chain and
        // not on the pipeline's.
        ApplyRequiredSubgroupSize(info, stage);
        // A later stage of the same kind replaces an earlier one.
        info.m_shaderModules.Set(ShaderKindFromStage(stage.stage), InfoOfStage(stage, SHADER_BINARY_SOURCE));
    }
    // Has to follow the stage loop, as only then is it known that no fragment stage was given.
    // From here on the request reports a fragment shader. The test is on the pointer, not on the
    // size: a record of size 0 would still mark the kind present, so a caller with no such shader
    // passes null.
    if (!HasFragmentShader(info.m_shaderModules) && emptyFragment != nullptr) {
        info.m_shaderModules.Set(SHADER_KIND_FRAGMENT, MakeShaderModuleInfo(emptyFragment->data, emptyFragment->size,
                                                                            "main", nullptr, SHADER_BINARY_SOURCE));
    }
    info.m_inputKind = 0;
    info.m_stateInfo.pipelineLayout = layout;
    // Both fields point at the caller's record, which must live as long as the request is used.
    info.m_stateInfo.subpassInfo = &subpass;
    info.m_stateInfo.subpassFacts = &subpass;
    info.m_stateInfo.tessDomainOriginLowerLeft = false;
    if (ci.pTessellationState != nullptr) {
        const auto* origin =
            FindExtStruct<VkPipelineTessellationDomainOriginStateCreateInfo>(ci.pTessellationState->pNext);
        // Without a tessellation state or the extension struct the flag stays false, which matches
        // Vulkan's default of an upper-left origin.
        info.m_stateInfo.tessDomainOriginLowerLeft =
            origin != nullptr && origin->domainOrigin == VK_TESSELLATION_DOMAIN_ORIGIN_LOWER_LEFT;
    }
    info.m_stateInfo.variantBuildInfos = variantBuildInfos;

    const VkPipelineMultisampleStateCreateInfo* multisample = ci.pMultisampleState;
    // A pipeline may come without a multisample state, for example when rasterization is
    // discarded; it then counts as single-sampled.
    info.m_sampleCount = multisample != nullptr ? multisample->rasterizationSamples : VK_SAMPLE_COUNT_1_BIT;
    info.m_alphaToCoverage = multisample != nullptr && multisample->rasterizationSamples != VK_SAMPLE_COUNT_1_BIT &&
                             multisample->alphaToCoverageEnable == VK_TRUE;
    // Alpha to coverage takes its alpha from colour output 0, and an integer target there drops
    // it. This step can only clear the flag, so it must come after the assignment above. The count
    // and the undefined format are tested first, so the format query sees only a format in use.
    if (info.m_alphaToCoverage && subpass.colorCount != 0 && subpass.colorFormats[0] != VK_FORMAT_UNDEFINED &&
        FormatQuery::IsInt(FormatQuery::GetViewFormat(subpass.colorFormats[0]))) {
        info.m_alphaToCoverage = false;
    }
    info.m_reservedFlag = false;
    info.m_depthIsD24 = IsD24(subpass.depthStencilFormat);
    if (IsPackedVertexInput(ci.pVertexInputState)) {
        info.m_flags |= COMPILE_FLAG_PACKED_VERTEX_INPUT;
    }
    if (device.protectedMemory) {
        info.m_flags |= COMPILE_FLAG_PROTECTED;
    }
    const VkPipelineVertexInputStateCreateInfo* vertex = ci.pVertexInputState;
    for (uint32_t i = 0; vertex != nullptr && vertex->pVertexAttributeDescriptions != nullptr &&
                         i < vertex->vertexAttributeDescriptionCount;
         ++i) {
        const VkVertexInputAttributeDescription& attribute = vertex->pVertexAttributeDescriptions[i];
        // The array is indexed by shader location, not by position in the list: a BGRA attribute
        // listed first with location 5 sets entry 5. The bound of 16 keeps the write inside the
        // array, and attributes at higher locations are passed over.
        if (attribute.location < 16 && FormatQuery::IsBgraFormat(attribute.format)) {
            info.m_bgraAttributes[attribute.location] = 1;
        }
    }
    // Bit i stands for colour target i, so sRGB formats on targets 0 and 2 give 1 | 4 = 5. The
    // limit of 8 is the length of colorFormats.
    for (uint32_t i = 0; i < subpass.colorCount && i < 8; ++i) {
        if (FormatQuery::IsSrgb(FormatQuery::GetViewFormat(subpass.colorFormats[i]))) {
            info.m_srgbTargetMask |= 1u << i;
        }
    }
    info.m_compileFlags = COMPILE_FLAGS_ORDINARY;
    info.m_euCount = device.euCount;
    info.m_maxRegisters = device.maxRegisters;
    info.m_device = device.device;
    info.m_apiMode = device.apiMode;
    // With this Vulkan flag the application wants creation to return without a pipeline rather
    // than wait for a compile.
    info.m_failIfNotCached = (ci.flags & VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT) != 0;
    info.m_creationFeedback = CreationFeedback(ci.pNext);
    return info;
}

CompileInfo BuildComputeCompileInfo(const VkComputePipelineCreateInfo& ci, const PipelineLayout* layout,
                                    void* variantBuildInfos, const void* subpassInfo, const CompileDeviceFacts& device)
{
    CompileInfo info;
    // A device of API mode 2 hands compiled binaries in its modules.
    const uint32_t type = device.apiMode == ApiMode::COMPUTE ? SHADER_BINARY_COMPILED : SHADER_BINARY_SOURCE;
    info.m_shaderModules.Set(ShaderKindFromStage(ci.stage.stage), InfoOfStage(ci.stage, type));
    info.m_compileFlags = COMPILE_FLAGS_ORDINARY;
    // The input kind repeats the module's source type: 1 for compiled binaries, 0 for source.
    // Graphics requests always use 0.
    info.m_inputKind = type;
    info.m_stateInfo.pipelineLayout = layout;
    info.m_stateInfo.createInfo = &ci;
    info.m_stateInfo.subpassInfo = subpassInfo;
    info.m_stateInfo.variantBuildInfos = variantBuildInfos;
    info.m_euCount = device.euCount;
    info.m_maxRegisters = device.maxRegisters;
    // The device's default goes in before the stage's requirement is applied. In the opposite
    // order this assignment would overwrite a required size of 32.
    info.m_subgroupSize32 = device.subgroupSize32;
    ApplyRequiredSubgroupSize(info, ci.stage);
    info.m_device = device.device;
    info.m_apiMode = device.apiMode;
    info.m_failIfNotCached = (ci.flags & VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT) != 0;
    info.m_creationFeedback = CreationFeedback(ci.pNext);
    if (device.protectedMemory) {
        info.m_flags |= COMPILE_FLAG_PROTECTED;
    }
    return info;
}

CompileInfo BuildInternalCompileInfo(const InternalPipelineCreateInfo& ci, const PipelineLayout* layout,
                                     const CompileDeviceFacts& device, const InternalCompileFacts& facts)
{
    CompileInfo info;
    // Internal stages carry their code directly instead of through a module handle, with the fixed
    // entry name "main" and no specialization.
    for (uint32_t i = 0; ci.stages != nullptr && i < ci.stageCount; ++i) {
        const InternalPipelineStage& stage = ci.stages[i];
        info.m_shaderModules.Set(ShaderKindFromStage(stage.stage), MakeShaderModuleInfo(stage.code, stage.codeSize,
                                                                                       "main", nullptr,
                                                                                       SHADER_BINARY_SOURCE));
    }
    info.m_compileFlags = COMPILE_FLAGS_ORDINARY;
    info.m_stateInfo.pipelineLayout = layout;
    // A graphics program takes only the sample count, from the facts record, and leaves the
    // state's createInfo null. The other kinds pass their create info on. A graphics program
    // without a nested create info keeps a sample count of 0.
    if (ci.pipelineKind == PROGRAM_KIND_GRAPHICS) {
        if (ci.createInfo != nullptr) {
            info.m_sampleCount = facts.graphicsSampleCount;
        }
    } else {
        info.m_stateInfo.createInfo = ci.createInfo;
    }
    info.m_stateInfo.subpassInfo = ci.subpassInfo;
    // The facts record always exists, so the null test on subpassInfo is what tells a program with
    // a subpass from one without. The depth format below is read under the same condition.
    if (ci.subpassInfo != nullptr) {
        info.m_stateInfo.subpassFacts = &facts.subpass;
    }
    info.m_reservedFlag = false;
    info.m_depthIsD24 = ci.subpassInfo != nullptr && IsD24(facts.subpass.depthStencilFormat);
    // The internal set, 0x36, already contains the packed vertex input bit 0x4, so no vertex
    // layout is examined here.
    info.m_flags |= COMPILE_FLAGS_INTERNAL;
    info.m_perSampleOption = ci.graphicsInternal;
    info.m_euCount = INTERNAL_EU_COUNT;
    // Without a physical device the assumed unit count stands and the register limit stays 0.
    if (device.hasPhysicalDevice) {
        info.m_euCount = device.euCount;
        info.m_maxRegisters = device.maxRegisters;
    }
    info.m_device = device.device;
    info.m_apiMode = device.apiMode;
    // The creation feedback stays null and m_failIfNotCached stays false, so an internal request
    // reports no feedback and does not ask to fail on a cache miss.
    return info;
}

}  // namespace Core
