#include "umd/vulkan/shader/program.h"

#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/core/scope_guard.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/simple_allocator.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/vulkan/shader/chunk_records.h"
#include "umd/vulkan/shader/compiler.h"
#include "umd/vulkan/shader/shader_dump.h"
#include "umd/vulkan/shader/spv_binary.h"

namespace Core {
namespace {

// The symbol lists whose symbols are descriptors of a set.
constexpr uint32_t LIST_UNIFORMS = 2;
constexpr uint32_t LIST_IMAGES = 3;
constexpr uint32_t LIST_SAMPLERS = 4;
constexpr uint32_t LIST_STORAGE_BUFFERS = 5;

void* ArenaAllocate(void* user, uint32_t size)
{
    return static_cast<SimpleAllocator*>(user)->Allocate(size, alignof(max_align_t));
}

void CompilerMessage(void*, int, const char* text)
{
    KREL_LOG_WARN(LOG_MODULE_VK, "%s", text);
}

}  // namespace

template <typename Impl>
ErrorCode ProgramCommon<Impl>::InitPayloads(bool pso, bool prePso, bool payloads)
{
    const auto make = [this](PayloadVector*& vector) {
        vector = m_hostMemAllocator.NewObject<PayloadVector>(m_hostMemAllocator);
        return vector != nullptr;
    };
    if (pso && (!make(m_psoPayloads) || !make(m_pso1Payloads) || !make(m_pso2Payloads))) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (prePso && !make(m_prePsoPayloads)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (payloads && !make(m_payloads)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return EC_SUCCESS;
}

// PLACEHOLDER (set layouts from shader symbols): no stage loader makes
// layouts yet, so the blocks hold none; the loaders that fill them delete
// each layout here first.
template <typename Impl>
void ProgramCommon<Impl>::ClearLayout()
{
    for (auto& block : m_descriptorSetLayouts) {
        if (block != nullptr) {
            m_hostMemAllocator.Free(block);
            block = nullptr;
        }
    }
}

// Stage objects, then the layout reference, the payload vectors and the
// layout blocks.  A linked program borrows its stages and layouts.
template <typename Impl>
ProgramCommon<Impl>::~ProgramCommon()
{
    // PLACEHOLDER (shader stages): no stage object exists yet, so there is
    // none to delete; the stage work deletes them here by kind.
    if (m_pipelineLayout != nullptr && !m_layoutBorrowed) {
        m_pipelineLayout->ReleaseRefCount();
    }
    m_pipelineLayout = nullptr;
    m_hostMemAllocator.DeleteObject(m_psoPayloads);
    m_hostMemAllocator.DeleteObject(m_pso1Payloads);
    m_hostMemAllocator.DeleteObject(m_pso2Payloads);
    m_hostMemAllocator.DeleteObject(m_prePsoPayloads);
    m_hostMemAllocator.DeleteObject(m_payloads);
    if (!m_isLinked) {
        ClearLayout();
    }
}

template class ProgramCommon<ProgramInternal>;

unsigned ProgramInternal::m_deviceDataIndex = 0;

namespace {

// The fragment stage of a graphics pipeline that has none of its own.
const char* const EMPTY_FRAGMENT_SHADER = "#version 320 es\nvoid main()\n{}";

}  // namespace

ErrorCode ProgramInternal::InitDeviceData(const Device&, DevMemAllocator&, HostMemAllocator& hostAllocator,
                                          unsigned index, void*& slot)
{
    auto* block = static_cast<ShaderGenerator::SpvBinary**>(hostAllocator.Allocate(sizeof(void*), alignof(void*)));
    if (block == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    *block = nullptr;
    m_deviceDataIndex = index;
    slot = block;
    return EC_SUCCESS;
}

ErrorCode ProgramInternal::InitDeferredDeviceData(const Device&, DevMemAllocator&, HostMemAllocator& hostAllocator,
                                                  unsigned, void*& slot)
{
    auto* block = static_cast<ShaderGenerator::SpvBinary**>(slot);
    if (block == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    *block = ShaderGenerator::ConvertGlslToSpv(EMPTY_FRAGMENT_SHADER, GLSLANG_STAGE_FRAGMENT, hostAllocator);
    return *block == nullptr ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

void ProgramInternal::DeInitDeviceData(const Device&, DevMemAllocator&, HostMemAllocator& hostAllocator, void* slot)
{
    auto* block = static_cast<ShaderGenerator::SpvBinary**>(slot);
    if (block == nullptr) {
        return;
    }
    hostAllocator.DeleteObject(*block);
    hostAllocator.Free(block);
}

ErrorCode ProgramInternal::InitCompute(const VkComputePipelineCreateInfo& createInfo, const PipelineLayout* layout,
                                       const CompileDeviceFacts& device)
{
    // The application may destroy the layout while the pipeline lives.
    m_pipelineLayout = layout;
    if (layout != nullptr && !m_layoutBorrowed) {
        layout->RetainRefCount();
    }
    ErrorCode result = InitPayloads(true, false, false);
    if (result != EC_SUCCESS) {
        return result;
    }
    const CompileInfo request = BuildComputeCompileInfo(createInfo, layout, nullptr, nullptr, device);
    const ShaderModuleInfo* module = request.m_shaderModules.Find(SHADER_KIND_COMPUTE);
    if (module == nullptr || module->source.data == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK, "Shader compile fails\n");
    }
    CompilerCommon::Result compiled;
    result = Compiler::LoadOrCompileShaders(m_hostMemAllocator, request, nullptr, &compiled, m_pipelineCache);
    if (result != EC_SUCCESS) {
        return result;
    }
    const ShaderBinary& binary = compiled.GetBinaries()[SHADER_KIND_COMPUTE];
    if (binary.data == nullptr || binary.size == 0 || binary.size > UINT32_MAX) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK, "Shader compile fails\n");
    }
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDumpShaderBinary)) {
        DumpShaderBinaries(request.m_shaderModules, compiled.GetBinaries(), device.apiMode, false, nullptr);
    }

    // PLACEHOLDER (shader loader): the binary is read into an arena that
    // lives until the stage is loaded; ELF binaries never reach the reader.
    SimpleAllocator arena(m_hostMemAllocator);
    cmpbe_chunk_stream stream = {};
    if (cmpbe_chunk_stream_init_for_read(&stream, ArenaAllocate, 0, CompilerMessage, binary.data,
                                         static_cast<uint32_t>(binary.size)) != 0) {
        return EC_FAILURE;
    }
    stream.user_data = &arena;
    cmpbe_chunk_DBS2* root = nullptr;
    if (cmpbe_chunk_read_DBS2(&stream, &root) != 0 || root == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Shader binary load fails");
    }
    result = LoadComputeShader(*root);
    if (result != EC_SUCCESS) {
        return result;
    }
    m_pipelineKind = PROGRAM_KIND_COMPUTE;
    return EC_SUCCESS;
}

ErrorCode ProgramInternal::InitGraphics(const VkGraphicsPipelineCreateInfo& createInfo,
                                        const CompileSubpassFacts& subpass, const ProgramBlendStates& blend,
                                        const PipelineLayout* layout, const CompileDeviceFacts& device)
{
    m_pipelineLayout = layout;
    if (layout != nullptr && !m_layoutBorrowed) {
        layout->RetainRefCount();
    }
    ErrorCode result = InitPayloads(true, false, false);
    if (result != EC_SUCCESS) {
        return result;
    }
    const ShaderBinary* emptyFragment = device.emptyFragment.data != nullptr ? &device.emptyFragment : nullptr;
    const CompileInfo request = BuildGraphicsCompileInfo(createInfo, subpass, layout, device, nullptr, emptyFragment);
    // Every graphics program has a fragment stage: without its own or the
    // device's empty one there is none to build.
    if (!HasFragmentShader(request.m_shaderModules)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    uint32_t stageMask = 0;
    for (uint32_t kind = 0; kind <= SHADER_KIND_FRAGMENT; ++kind) {
        const ShaderModuleInfo* module = request.m_shaderModules.Find(static_cast<ShaderKind>(kind));
        if (module == nullptr) {
            continue;
        }
        if (module->source.data == nullptr) {
            return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK, "Shader compile fails\n");
        }
        stageMask |= 1U << kind;
    }
    // PLACEHOLDER (shader loader): the binaries are compiled (or found in
    // the caches) and checked; loading them into stage objects is the
    // loader work's.
    CompilerCommon::Result compiled;
    result = Compiler::LoadOrCompileShaders(m_hostMemAllocator, request, &blend, &compiled, m_pipelineCache);
    if (result != EC_SUCCESS) {
        return result;
    }
    for (uint32_t kind = 0; kind <= SHADER_KIND_FRAGMENT; ++kind) {
        const ShaderBinary& binary = compiled.GetBinaries()[kind];
        if ((stageMask & (1U << kind)) != 0 && (binary.data == nullptr || binary.size == 0)) {
            return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK, "Shader compile fails\n");
        }
    }
    m_info.stageMask = stageMask;
    m_info.hasGeometryShader = (stageMask & (1U << SHADER_KIND_GEOMETRY)) != 0;
    m_pipelineKind = PROGRAM_KIND_GRAPHICS;
    return EC_SUCCESS;
}

ErrorCode ProgramInternal::LoadComputeShader(const cmpbe_chunk_DBS2& root)
{
    const cmpbe_chunk_CCOM* ccom = root.compute;
    if (ccom == nullptr || ccom->workgroup_size == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Shader binary load fails");
    }
    const cmpbe_chunk_EBIN* ebin =
        FindEbin(ccom->common.ebins, ccom->common.ebin_count, CMPBE_FSHA_VARIANT_PLAIN);
    if (ebin == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Shader binary load fails");
    }
    ComputeStageFacts facts;
    for (uint32_t i = 0; i < 3; ++i) {
        facts.localSize[i] = ccom->workgroup_size[i];
    }
    facts.registerCount = ebin->register_count;
    const struct {
        const cmpbe_chunk_SSYM& list;
        uint32_t index;
    } lists[] = {{ccom->common.uniforms, LIST_UNIFORMS},
                 {ccom->common.images, LIST_IMAGES},
                 {ccom->common.samplers, LIST_SAMPLERS},
                 {ccom->common.storage_buffers, LIST_STORAGE_BUFFERS}};
    for (const auto& entry : lists) {
        for (uint32_t i = 0; i < entry.list.count; ++i) {
            const cmpbe_chunk_SYMB& symbol = entry.list.symbols[i];
            if (!IsValidSymb(symbol) || (symbol.flags & CMPBE_SYMB_FLAG_EXPLICIT_BINDING) == 0) {
                continue;
            }
            if (facts.bindingCount == ComputeStageFacts::MAX_BINDINGS) {
                return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Shader binary load fails");
            }
            facts.bindings[facts.bindingCount++] = {symbol.set, symbol.binding, entry.index};
        }
    }
    m_computeFacts = facts;
    return EC_SUCCESS;
}

}  // namespace Core
