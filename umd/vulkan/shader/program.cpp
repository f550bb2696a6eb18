/*
 * Builds GPU programs for graphics, compute, subpass-shading, internal and GLES pipelines out of
 * compiled shader binaries. An Init method settles the program kind, creates the word vectors and
 * gets the binaries from Compiler; the load methods then fill in the stages, whose bind-time words
 * and state words go to separate vectors. m_info ties the steps together: loading writes into it
 * through pointers, and EncodePso and BuildVariantInfo use it afterwards, so they must follow the
 * load. A linked program goes another way, through Init() and then Link, and borrows its stages
 * and layouts from other programs. The variant methods at the end look up feature variants by key
 * and keep a locked table of separately built variant programs.
 */
#include "umd/vulkan/shader/program.h"

#include "umd/vulkan/shader/compute_shader.h"

#include <tuple>

#include "umd/desc/dcd.h"
#include "umd/desc/pso.h"

#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/core/scope_guard.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/common/simple_allocator.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/vulkan/shader/stage/chunk_records.h"
#include "umd/vulkan/shader/geometry_shader.h"
#include "umd/vulkan/shader/tess_evaluation_shader.h"
#include "umd/vulkan/shader/vertex_shader.h"
#include "umd/vulkan/shader/compiler.h"
#include "umd/vulkan/shader/compile/internal_pipeline_create_info.h"
#include "umd/vulkan/shader/program_stages.h"
#include "umd/vulkan/shader/compile/shader_loader.h"
#include "umd/vulkan/shader/stage/stage_set_layouts.h"
#include "umd/vulkan/shader/compile/shader_dump.h"
#include "umd/vulkan/shader/compile/spv_binary.h"
#include "umd/vulkan/shader/subpass_shading_shader.h"

namespace Core {
namespace {

// The symbol lists whose symbols are descriptors of a set.
constexpr uint32_t LIST_UNIFORMS = 2;
constexpr uint32_t LIST_IMAGES = 3;
constexpr uint32_t LIST_SAMPLERS = 4;
constexpr uint32_t LIST_STORAGE_BUFFERS = 5;

// Bytes and placement of a program's state-image copies.
constexpr uint32_t PROGRAM_IMAGE_USAGE = 4;

}  // namespace

// Each flag asks for one group of vectors, and a vector not asked for is not touched. On failure
// the vectors already made stay in their members, where the destructor finds them, so callers can
// return the error without cleaning up.
template <typename Impl>
ErrorCode ProgramCommon<Impl>::InitPayloads(bool pso, bool prePso, bool payloads)
{
    // Takes the member by reference, so a failed allocation leaves it null and not stale.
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

// Gives back the set layout block of each shader kind. InitGraphics also calls this between its
// two compile passes, so it has to work on a program that goes on living. A linked program must
// not come here, because its blocks belong to the programs it was linked from.
template <typename Impl>
void ProgramCommon<Impl>::ClearLayout()
{
    for (auto& block : m_descriptorSetLayouts) {
        ReleaseSetLayoutBlock(m_hostMemAllocator, block);
    }
}

// Stage objects, then the layout reference, the payload vectors and the
// layout blocks.  A linked program borrows its stages and layouts.
template <typename Impl>
ProgramCommon<Impl>::~ProgramCommon()
{
    // For a linked program the fragment slot may hold m_emptyFragmentShader, which is deleted
    // below. Skipping the slots here keeps that object from being deleted twice.
    if (!m_isLinked) {
        std::apply([this](auto*... stage) { (m_hostMemAllocator.DeleteObject(stage), ...); }, m_graphicShaders);
    }
    m_graphicShaders = {};
    m_hostMemAllocator.DeleteObject(m_emptyFragmentShader);
    m_emptyFragmentShader = nullptr;
    m_hostMemAllocator.DeleteObject(m_subpassShadingShader);
    m_subpassShadingShader = nullptr;
    // Mirrors the condition under which the Init methods take their reference. They store the
    // layout and retain it before any step that can fail, so a half-initialised program still
    // releases exactly what it took.
    if (m_pipelineLayout != nullptr && !m_layoutBorrowed) {
        m_pipelineLayout->ReleaseRefCount();
    }
    m_pipelineLayout = nullptr;
    // EncodePso may already have deleted the state vectors it replayed; it nulls those members, so
    // they are not deleted again here.
    m_hostMemAllocator.DeleteObject(m_psoPayloads);
    m_hostMemAllocator.DeleteObject(m_pso1Payloads);
    m_hostMemAllocator.DeleteObject(m_pso2Payloads);
    m_hostMemAllocator.DeleteObject(m_prePsoPayloads);
    m_hostMemAllocator.DeleteObject(m_payloads);
    if (!m_isLinked) {
        ClearLayout();
    }
}

// Asks the last stage present before rasterisation: geometry first, then tessellation evaluation,
// then vertex. With vertex and geometry stages, for example, the vertex stage's answer is not
// consulted. A program with none of the three reports false.
template <typename Impl>
bool ProgramCommon<Impl>::IsBinningNotOutputPosition(uint32_t variant) const
{
    if (const GeometryShader* geometry = GetGraphicShader<GeometryShader>(); geometry != nullptr) {
        return geometry->GetInfo(variant).bvsWritesPosition == 0;
    }
    if (const TessellationEvaluationShader* evaluation = GetGraphicShader<TessellationEvaluationShader>(); evaluation != nullptr) {
        // For this stage GetInfo itself is the answer and tests as true when the position is
        // written, unlike the other two, which return a record.
        return !evaluation->GetInfo(variant);
    }
    if (const VertexShader* vertex = GetGraphicShader<VertexShader>(); vertex != nullptr) {
        return vertex->GetInfo(variant).bvsOutputsPosition == 0;
    }
    return false;
}

// The template's members are defined in this source file, so the one specialisation in use is
// instantiated here for other units to link against.
template class ProgramCommon<ProgramInternal>;

// One index for the whole process, not one per device; InitDeviceData stores it anew on each call.
unsigned ProgramInternal::m_deviceDataIndex = 0;

namespace {

// The fragment stage of a graphics pipeline that has none of its own.
const char* const EMPTY_FRAGMENT_SHADER = "#version 320 es\nvoid main()\n{}";

}  // namespace

// Reserves the device's slot without doing the shader conversion. The slot is a heap cell that
// holds one SpvBinary pointer, null until InitDeferredDeviceData fills it, so the slot address
// stays the same when the binary arrives later. DeInitDeviceData frees the cell.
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

// Converts the empty fragment shader to SPIR-V and stores it in the cell that InitDeviceData made,
// which therefore has to run first. A missing cell and a failed conversion are both reported as
// lack of host memory.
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

// The binary goes before the cell, since the cell holds the only pointer used here to reach it.
// The binary pointer is still null if the deferred step did not run, and a null slot means there
// is nothing to undo.
void ProgramInternal::DeInitDeviceData(const Device&, DevMemAllocator&, HostMemAllocator& hostAllocator, void* slot)
{
    auto* block = static_cast<ShaderGenerator::SpvBinary**>(slot);
    if (block == nullptr) {
        return;
    }
    hostAllocator.DeleteObject(*block);
    hostAllocator.Free(block);
}

// Compiles and loads one compute stage, then builds its feature variants. The stage object and
// load record are the caller's; when either is null, LoadComputeShader gathers m_computeFacts and
// stops there.
ErrorCode ProgramInternal::InitCompute(const VkComputePipelineCreateInfo& createInfo, const PipelineLayout* layout,
                                       const CompileDeviceFacts& device, ComputeShader* stage, ComputeLoadInfo* load,
                                       PipelineMemoryAllocator* memory)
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
    // A module can be listed and still carry no source, so both cases are tested before the
    // compiler is called.
    const ShaderModuleInfo* module = request.m_shaderModules.Find(SHADER_KIND_COMPUTE);
    if (module == nullptr || module->source.data == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK, "Shader compile fails\n");
    }
    // Holds the binaries for the dump and the load below, so it has to stay in scope until both
    // are done.
    CompilerCommon::Result compiled;
    result = Compiler::LoadOrCompileShaders(m_hostMemAllocator, request, nullptr, &compiled, m_pipelineCache);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDumpShaderBinary)) {
        DumpShaderBinaries(request.m_shaderModules, compiled.GetBinaries(), device.apiMode, false, nullptr);
    }
    result = LoadComputeBinary(compiled.GetBinaries()[SHADER_KIND_COMPUTE], stage, load);
    if (result != EC_SUCCESS) {
        return result;
    }
    m_pipelineKind = PROGRAM_KIND_COMPUTE;
    // A compute program has no state image of its own; features its stage
    // registers take their images from the program's pipeline memory.
    return BuildVariantInfo(memory);
}

// Prepares a compute-style create info that runs as part of a subpass. The kind must be set before
// InitInternal, which selects the loader by it, and the state image address must be in m_info
// before EncodePso writes to it. The tsd record is the caller's and is filled during the load.
ErrorCode ProgramInternal::InitSubpassShading(const VkComputePipelineCreateInfo& createInfo,
                                              const CompileSubpassFacts& subpass, const PipelineLayout* layout,
                                              const CompileDeviceFacts& device, const ProgramVariantInfo& pso,
                                              TsdInfo& tsd, PayloadVector& payloads, PipelineMemoryAllocator* memory)
{
    m_pipelineLayout = layout;
    if (layout != nullptr && !m_layoutBorrowed) {
        layout->RetainRefCount();
    }
    m_pipelineKind = PROGRAM_KIND_SUBPASS_SHADING;
    m_info.pso = pso.pso;
    m_info.psoImage = pso.psoImage;
    ErrorCode result = InitPayloads(true, false, false);
    if (result != EC_SUCCESS) {
        return result;
    }
    // The build-info list is handed to the request here, and the loader gets the same list, so
    // features recorded along the way end up in what BuildVariantInfo consumes.
    CompileInfo request = BuildComputeCompileInfo(createInfo, layout, &m_variantBuildInfos, &subpass, device);
    request.m_stateInfo.subpassFacts = &subpass;
    const ShaderModuleInfo* module = request.m_shaderModules.Find(SHADER_KIND_SUBPASS_SHADING);
    if (module == nullptr || module->source.data == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK, "Shader compile fails\n");
    }
    // InitInternal has no parameter for these two pointers, so they travel through m_subpassLoad.
    // The record lives on this stack frame, hence the reset right after the call and before the
    // result is looked at: no path may leave the member pointing at it.
    SubpassShadingLoad load{&device, &tsd};
    m_subpassLoad = &load;
    result = InitInternal(request, payloads, nullptr, nullptr, memory);
    m_subpassLoad = nullptr;
    if (result != EC_SUCCESS) {
        return result;
    }
    // Copied before BuildVariantInfo, which hands m_info to the variant builder; copied later, the
    // variants would start from thread storage without the values the load produced.
    m_info.tsd = tsd.tsd;
    m_info.tlsSizeLog2 = tsd.tlsSizeLog2;
    EncodePso();
    return BuildVariantInfo(memory);
}

// Creates the subpass stage from its binary with two encoders at work: the one passed in collects
// bind-time words, and a local one collects state words in m_psoPayloads. It depends on
// InitSubpassShading having set m_subpassLoad and created the vectors, and refuses to run without
// them or without pipeline memory.
ErrorCode ProgramInternal::LoadSubpassShadingShader(const ShaderBinary& binary, StageEncoder& encoder,
                                                    PipelineMemoryAllocator* memory)
{
    if (binary.data == nullptr || binary.size == 0 || binary.size > UINT32_MAX || memory == nullptr ||
        m_subpassLoad == nullptr || m_psoPayloads == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK, "Shader compile fails\n");
    }
    // Stored in the member before Init is called, so a stage whose Init fails is still deleted by
    // the destructor.
    m_subpassShadingShader = m_hostMemAllocator.NewObject<SubpassShadingShader>(
        m_hostMemAllocator, *m_subpassLoad->device, m_apiMode);
    if (m_subpassShadingShader == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // The arena lives until the stage is loaded: the stage copies what it
    // keeps.
    SimpleAllocator arena(m_hostMemAllocator);
    const cmpbe_chunk_DBS2* root =
        ShaderLoader::Deserialize(binary.data, static_cast<unsigned int>(binary.size), arena);
    if (root == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Shader binary load fails");
    }
    // The stage's state words go to the state image's word list.
    CommandPayloads psoList(*m_psoPayloads);
    StageEncoder psoEncoder(&psoList);
    psoEncoder.BeginSetDesc(0);
    LoadSubpassShadingShaderInfo info;
    info.stageEncoder = &encoder;
    info.stateEncoder = &psoEncoder;
    info.memory = memory;
    info.programInfo = &m_info;
    info.programFlags = &m_info.flags;
    info.programFlags2 = &m_info.auxFlags;
    info.tsd = m_subpassLoad->tsd;
    info.features = &m_variantBuildInfos;
    info.featureMask = &m_info.featureMask;
    info.layout = m_pipelineLayout;
    const ErrorCode result = m_subpassShadingShader->Init(*root, info);
    // Closed before the error test and whatever Init returned, so the descriptor begun above does
    // not stay open.
    psoEncoder.EndSetDesc();
    // A failed append takes precedence over the stage's own result, because an incomplete word
    // list is useless even if the stage loaded.
    if (psoList.HasError()) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return result;
}

// Compiles and loads the graphics stages, possibly twice, then writes the state images and builds
// the variants. The layout reference is taken first so that each error return can leave the
// release to the destructor.
ErrorCode ProgramInternal::InitGraphics(const VkGraphicsPipelineCreateInfo& createInfo,
                                        const CompileSubpassFacts& subpass, const ProgramBlendStates& blend,
                                        const PipelineLayout* layout, const CompileDeviceFacts& device,
                                        const ProgramVariantInfo& pso, PayloadVector& payloads,
                                        PipelineMemoryAllocator* memory)
{
    m_pipelineLayout = layout;
    if (layout != nullptr && !m_layoutBorrowed) {
        layout->RetainRefCount();
    }
    m_pipelineKind = PROGRAM_KIND_GRAPHICS;
    // Needed before InitPayloads, since the pre-geometry state vector is created just for programs
    // with a geometry stage, and again by LoadGraphicShaders.
    m_info.hasGeometryShader = HasShader(createInfo.stageCount, createInfo.pStages, VK_SHADER_STAGE_GEOMETRY_BIT);
    m_info.pso = pso.pso;
    m_info.psoImage = pso.psoImage;
    // Pointer and size are kept without copying the bytes, so the device's data has to stay valid
    // while stages are loaded. LoadGraphicShaders passes them on to the stages.
    m_geometryCs3 = device.geometryCs3.data;
    m_geometryCs3Bytes = device.geometryCs3.size;
    ErrorCode result = InitPayloads(true, m_info.hasGeometryShader, false);
    if (result != EC_SUCCESS) {
        return result;
    }
    // An empty device entry becomes a null pointer, so the builder sees either a usable fallback
    // or none at all.
    const ShaderBinary* emptyFragment = device.emptyFragment.data != nullptr ? &device.emptyFragment : nullptr;
    CompileInfo request = BuildGraphicsCompileInfo(createInfo, subpass, layout, device, nullptr, emptyFragment);
    request.m_stateInfo.blendLink = blend.fragmentLink;
    // Every graphics program has a fragment stage: without its own or the
    // device's empty one there is none to build.
    if (!HasFragmentShader(request.m_shaderModules)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // A stage that is absent is fine; one that is listed without source is an error. The bound is
    // inclusive because the fragment kind is the last graphics kind.
    for (uint32_t kind = 0; kind <= SHADER_KIND_FRAGMENT; ++kind) {
        const ShaderModuleInfo* module = request.m_shaderModules.Find(static_cast<ShaderKind>(kind));
        if (module != nullptr && module->source.data == nullptr) {
            return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK, "Shader compile fails\n");
        }
    }
    result = InitInternal(request, payloads, &blend, nullptr, memory);
    if (result != EC_SUCCESS) {
        return result;
    }
    // The fragment stage changed the blend object's colour masks: when the
    // blend then asks for it, the program is compiled once more against
    // the blend's new program solution.  The program info and the state
    // images stay; what the first pass loaded goes.
    if (m_info.blendMaskUpdated && blend.needRecompile != nullptr && blend.needRecompile(blend.blendObject)) {
        // Starts as a copy, so the second pass falls back on the first pass's blend states when
        // there is no rebuild callback. The caller's record stays as it was.
        ProgramBlendStates again = blend;
        if (blend.rebuild != nullptr) {
            blend.rebuild(blend.blendObject, again);
        }
        // The request is built anew, as it has to carry the fragment link of the rebuilt blend;
        // the first request still refers to the old one.
        CompileInfo second = BuildGraphicsCompileInfo(createInfo, subpass, layout, device, nullptr, emptyFragment);
        second.m_stateInfo.blendLink = again.fragmentLink;
        // Both passes append to the same lists. Without these clears the first pass's features and
        // words would sit beside those of the second, and its stages and layout blocks would be
        // left behind. Stages go before layouts, in the order the destructor uses.
        m_variantBuildInfos.Clear();
        ClearGraphicShaders();
        ClearLayout();
        ClearPsoPayloads();
        payloads.Clear();
        // Set before the call because InitInternal passes it to the shader dump. The blend is not
        // asked again afterwards, so there are at most two passes.
        m_info.recompilePass = true;
        result = InitInternal(second, payloads, &again, nullptr, memory);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    // LoadGraphicShaders has just set the count to the maximum for the API mode, so the
    // restriction has to come after it. One stage outside the mergeable mask is enough to bring
    // the count down to 1, as is a stage that set drawMergeBlocked.
    if ((m_info.stageMask & ~PROGRAM_STAGES_MERGEABLE) != 0 || m_info.drawMergeBlocked) {
        m_info.maxDrawMergeCount = 1;
    }
    // Comes before BuildVariantInfo, which passes m_info with its image pointers to the variant
    // builder; by then the base images hold their state words.
    EncodePso();
    return BuildVariantInfo(memory);
}

// Shared middle part of the Init methods: compile or fetch from the cache, then load with the
// loader that matches m_pipelineKind, which the caller must have set. The stage and load arguments
// matter for compute alone. Bind-time words land in the caller's payloads; building images and
// variants is left to the caller.
ErrorCode ProgramInternal::InitInternal(const CompileInfo& request, PayloadVector& payloads,
                                        const ProgramBlendStates* blend, const char* name,
                                        PipelineMemoryAllocator* memory, ComputeShader* stage,
                                        ComputeLoadInfo* load)
{
    CompilerCommon::Result compiled;
    ErrorCode result = Compiler::LoadOrCompileShaders(m_hostMemAllocator, request, blend, &compiled, m_pipelineCache);
    if (result != EC_SUCCESS) {
        return result;
    }
    CommandPayloads list(payloads);
    StageEncoder encoder(&list);
    encoder.BeginSetDesc(0);
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDumpShaderBinary)) {
        DumpShaderBinaries(request.m_shaderModules, compiled.GetBinaries(), m_apiMode, m_info.recompilePass, name);
    }
    if (m_pipelineKind == PROGRAM_KIND_GRAPHICS) {
        result = LoadGraphicShaders(compiled.GetBinaries(), encoder, request.m_stateInfo, memory, nullptr);
    } else if (m_pipelineKind == PROGRAM_KIND_COMPUTE) {
        // Points at an encoder on this stack frame, so the caller must not use load->encoder after
        // this returns.
        if (load != nullptr) {
            load->encoder = &encoder;
        }
        result = LoadComputeBinary(compiled.GetBinaries()[SHADER_KIND_COMPUTE], stage, load);
        // Copied while the compile result is still alive, and after a successful load, so a binary
        // that cannot be loaded is not kept.
        if (result == EC_SUCCESS && m_keepBinary) {
            result = KeepComputeBinary(compiled.GetBinaries()[SHADER_KIND_COMPUTE]);
        }
    } else if (m_pipelineKind == PROGRAM_KIND_SUBPASS_SHADING) {
        result = LoadSubpassShadingShader(compiled.GetBinaries()[SHADER_KIND_SUBPASS_SHADING], encoder, memory);
    }
    // Reached by failed loads too, which keeps begin and end paired. A loader's error then wins
    // over a word-list error, since it says more about the cause.
    encoder.EndSetDesc();
    if (result != EC_SUCCESS) {
        return result;
    }
    return list.HasError() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

// Sets up what the stages share and lets ShaderLoader fill the stage slots. Most results come back
// through pointers into m_info and m_variantBuildInfos rather than through return values, so
// m_info must not be replaced during the call. linkResult is null except for the GLES Init.
ErrorCode ProgramInternal::LoadGraphicShaders(const ShaderBinary (&binaries)[SHADER_KIND_COUNT], StageEncoder& encoder,
                                              const StateInfo& state, PipelineMemoryAllocator* memory,
                                              LinkResult* linkResult)
{
    if (m_apiMode == ApiMode::VULKAN) {
        // The mask keeps the low 32 bits of the address: 0x123456780 is encoded as 0x23456780.
        // GLES programs skip this, as their state is bound elsewhere.
        GpuDcdSetPsoPtrEncode(encoder, m_info.pso & 0xFFFFFFFFULL, DescLayout::Dcd::STATE_BASE_BIT);
        m_info.flags |= PROGRAM_FLAGS_BOUND_STATE;
    }
    // Starting values that the stages or the caller may change later, so they have to be written
    // before the load and not after it.
    m_info.maxDrawMergeCount = GetMaxDrawCallMergeCount(m_apiMode);
    BuildDefaultTsd(m_info.tsd);
    // The first stage sees an empty output list of a previous stage; a
    // separable program's stages see none, as they match nothing.
    const HostMemAllocator scratchAllocator;
    const VariableVector scratch(scratchAllocator);
    // This record and the things it points at, scratch included, live on this frame or in the
    // program. They serve the load and must not be held on to by a stage.
    ShaderExtraInfo extra;
    extra.outputs = m_info.separable ? nullptr : &scratch;
    extra.hasGeometryShader = m_info.hasGeometryShader;
    extra.separable = m_info.separable;
    extra.stateInfo = &state;
    extra.blendLink = state.blendLink;
    extra.pso1Payloads = m_pso1Payloads;
    extra.pso2Payloads = m_pso2Payloads;
    extra.variantBuildInfos = &m_variantBuildInfos;
    extra.programInfo = &m_info;
    extra.tlsSizeLog2 = &m_info.tlsSizeLog2;
    extra.programVariant = &m_info;
    extra.featureMask = &m_info.featureMask;
    extra.featureKey = &m_info.defaultVariantKey;
    extra.geometryCs3 = m_geometryCs3;
    extra.geometryCs3Bytes = m_geometryCs3Bytes;
    LoadGraphicShaderInfo info;
    info.allocator = &m_hostMemAllocator;
    info.programEncoder = &encoder;
    info.pipelineMemory = memory;
    info.psoPayloads = m_psoPayloads;
    info.prePsoPayloads = m_prePsoPayloads;
    info.extraInfo = &extra;
    info.apiMode = m_apiMode;
    info.linkResult = linkResult;
    info.internalProgram = m_internalProgram;
    // A program without pipeline memory (made without a device) still loads.
    PipelineMemoryAllocator none(m_hostMemAllocator, nullptr);
    if (info.pipelineMemory == nullptr) {
        info.pipelineMemory = &none;
    }
    const ErrorCode result = ShaderLoader::LoadGraphicShaders(m_graphicShaders, binaries, info);
    // Rebuilt from the slots that were really filled, not from the request, and also after a
    // failed load.
    m_info.stageMask = 0;
    std::apply(
        [this](auto*... stage) {
            // The position in the tuple is the bit number. The comma fold runs left to right, so
            // stages in slots 0 and 4 give 1 | 16 = 17.
            uint32_t kind = 0;
            ((m_info.stageMask |= stage != nullptr ? 1U << kind : 0U, ++kind), ...);
        },
        m_graphicShaders);
    return result;
}

// GLES entry point: there is no pipeline layout and no create info, and the bind-time words go to
// the program's own m_payloads. A request that contains a compute module is treated as compute.
// For graphics, linkResult is filled by the loader; for compute it can receive the deserialised
// root.
ErrorCode ProgramInternal::Init(const CompileInfoGles& request, LinkResult& linkResult,
                                PipelineMemoryAllocator* memory)
{
    const bool compute = request.m_shaderModules.Find(SHADER_KIND_COMPUTE) != nullptr;
    m_pipelineKind = compute ? PROGRAM_KIND_COMPUTE : PROGRAM_KIND_GRAPHICS;
    m_info.hasGeometryShader = request.m_shaderModules.Find(SHADER_KIND_GEOMETRY) != nullptr;
    ErrorCode result = InitPayloads(true, m_info.hasGeometryShader, true);
    if (result != EC_SUCCESS) {
        return result;
    }
    CompilerCommon::Result compiled;
    result = Compiler::LoadOrCompileShaders(m_hostMemAllocator, request, &compiled, nullptr);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Stands in for a render pass with a single view, hence the mask with just bit 0 set. The
    // state record keeps a pointer to it, so both stay in scope until the load is over.
    CompileSubpassFacts subpass;
    subpass.viewMask = 1;
    StateInfo state;
    state.subpassFacts = &subpass;
    state.tessDomainOriginLowerLeft = true;
    state.variantBuildInfos = &m_variantBuildInfos;
    // Set ahead of the load: LoadGraphicShaders reads separable to decide whether the first stage
    // is given an output list to match against.
    m_info.shortLocations = request.m_shortLocations;
    m_info.separable = request.m_separable;
    CommandPayloads list(*m_payloads);
    StageEncoder encoder(&list);
    encoder.BeginSetDesc(0);
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDumpShaderBinary)) {
        DumpShaderBinaries(request.m_shaderModules, compiled.GetBinaries(), m_apiMode, false, nullptr);
    }
    if (!compute) {
        result = LoadGraphicShaders(compiled.GetBinaries(), encoder, state, memory, &linkResult);
        // Same rule as in InitGraphics, applied after the load because the load sets the maximum
        // and the stage mask.
        if ((m_info.stageMask & ~PROGRAM_STAGES_MERGEABLE) != 0 || m_info.drawMergeBlocked) {
            m_info.maxDrawMergeCount = 1;
        }
    } else {
        const ShaderBinary& binary = compiled.GetBinaries()[SHADER_KIND_COMPUTE];
        // With an allocator from the caller, the deserialised chunks outlive this method and can
        // be handed back in linkResult. Otherwise they live in the local arena and are gone when
        // this block ends.
        SimpleAllocator local(m_hostMemAllocator);
        SimpleAllocator& arena = linkResult.allocator != nullptr ? *linkResult.allocator : local;
        const cmpbe_chunk_DBS2* root =
            binary.data == nullptr || binary.size == 0 || binary.size > UINT32_MAX
                ? nullptr
                : ShaderLoader::Deserialize(binary.data, static_cast<unsigned int>(binary.size), arena);
        // Called without a stage or load record, so it checks the chunks and fills m_computeFacts
        // but creates no compute stage.
        result = root == nullptr ? EC_FAILURE : LoadComputeShader(*root);
        // The root is published even if the facts could not be read from it, but not when it came
        // from the local arena, where the pointer would dangle.
        if (root != nullptr && linkResult.allocator != nullptr) {
            linkResult.roots[SHADER_KIND_COMPUTE] = root;
        }
    }
    encoder.EndSetDesc();
    if (result != EC_SUCCESS) {
        return result;
    }
    // The state words stay in the vectors: GLES binds them itself.
    if (!m_info.separable) {
        // Separable programs skip this; when they are combined, Link builds the variants for the
        // linked program.
        result = BuildVariantInfo(memory);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    // Placed after the last step that takes pipeline memory. The error returns above do not reach
    // it.
    if (memory != nullptr) {
        memory->Sync();
    }
    return list.HasError() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

// Empties the state vectors but keeps them allocated for the next pass. Some may be null: the
// pre-geometry one exists only on request, and EncodePso deletes those it has replayed.
void ProgramInternal::ClearPsoPayloads()
{
    for (PayloadVector* words : {m_psoPayloads, m_prePsoPayloads, m_pso1Payloads, m_pso2Payloads}) {
        if (words != nullptr) {
            words->Clear();
        }
    }
}

// Writes the collected state words into the mapped images and then drops the vectors. It therefore
// has to run after the last load, since a later ClearPsoPayloads or load would no longer find
// them. The pso1 and pso2 vectors are not replayed here.
void ProgramInternal::EncodePso()
{
    // The images are written once, here; binding then only names them.
    const auto replay = [this](PayloadVector*& words, uint8_t* image) {
        // Without an image the words stay in their vector; without a vector there is nothing to
        // write. Compute programs of the internal Init pass through here that way.
        if (image == nullptr || words == nullptr) {
            return;
        }
        PayloadEncoder<2, CommandPayloads> encoder(nullptr, image, VARIANT_PSO_BYTES, DescLayout::Pso::STATE_BASE_BIT);
        encoder.Encode(*words);
        // Nulled through the reference, so the member itself is cleared and the destructor does
        // not delete the vector a second time.
        m_hostMemAllocator.DeleteObject(words);
        words = nullptr;
    };
    replay(m_psoPayloads, m_info.psoImage);
    replay(m_prePsoPayloads, reinterpret_cast<uint8_t*>(m_info.prePso));
}

// Sets up a driver-internal program. Its compile facts are mandatory, as they are dereferenced
// when the request is built. Unlike the application pipelines it ends without BuildVariantInfo, so
// a program that recorded variant features is turned down.
ErrorCode ProgramInternal::Init(const InternalPipelineCreateInfo& createInfo, const CompileDeviceFacts& device,
                                const InternalProgramInit& init, PayloadVector& payloads)
{
    if (init.facts == nullptr) {
        return EC_FAILURE;
    }
    m_pipelineKind = createInfo.pipelineKind;
    m_pipelineLayout = init.layout;
    m_layoutBorrowed = init.layoutBorrowed;
    // A layout of the nested create info may be destroyed by its owner
    // while the pipeline lives; the fallback is the pipeline's own.
    if (m_pipelineLayout != nullptr && !m_layoutBorrowed) {
        m_pipelineLayout->RetainRefCount();
    }
    m_info.pso = init.pso.pso;
    m_info.psoImage = init.pso.psoImage;
    // State vectors are made just for graphics, and the pre-geometry vector not at all.
    ErrorCode result = InitPayloads(m_pipelineKind == PROGRAM_KIND_GRAPHICS, false, false);
    if (result != EC_SUCCESS) {
        return result;
    }
    const CompileInfo request = BuildInternalCompileInfo(createInfo, m_pipelineLayout, device, *init.facts);
    // Used to label shader dumps; InitInternal passes it nowhere else.
    const char* name = createInfo.name != nullptr ? createInfo.name : INTERNAL_PROGRAM_DEFAULT_NAME;
    // Both flags are read inside InitInternal, by the compute branch and by LoadGraphicShaders, so
    // setting them after the call would have no effect.
    m_keepBinary = createInfo.keepBinary;
    m_internalProgram = true;
    result = InitInternal(request, payloads, init.blend, name, init.memory, init.computeStage, init.computeLoad);
    if (result != EC_SUCCESS) {
        return result;
    }
    // With no variant table, a feature's words would reach no image.
    if (!m_variantBuildInfos.Empty()) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "internal program has variant features\n");
    }
    EncodePso();
    return EC_SUCCESS;
}

// Prepares an empty linked program that Link can fill again and again. m_isLinked is set first, so
// even after a failure here the destructor leaves stages and layouts to their owners. The three
// vector groups are created because Link refuses to run without them, and the fallback fragment
// shader is made once and reused by each link.
ErrorCode ProgramInternal::Init()
{
    m_isLinked = true;
    ErrorCode result = InitPayloads(true, true, true);
    if (result != EC_SUCCESS) {
        return result;
    }
    m_pipelineKind = PROGRAM_KIND_GRAPHICS;
    m_emptyFragmentShader = m_hostMemAllocator.NewObject<FragmentShader>(m_hostMemAllocator, m_apiMode);
    return m_emptyFragmentShader == nullptr ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

namespace {

// Links library stage I into the program: the stage writes its bind-time
// words through `program` and its state words through `state`.
template <uint32_t I>
bool LinkShader(ProgramInternal* (&programs)[SHADER_KIND_COUNT], GraphicShaders& slots,
                DescriptorSetLayout** (&layouts)[SHADER_KIND_COUNT], StageEncoder& program, StageEncoder& state,
                ShaderExtraInfo& extra, PipelineMemoryAllocator& memory)
{
    using Stage = std::remove_pointer_t<std::tuple_element_t<I, GraphicShaders>>;
    // Clearing both entries matters on a relink: a stage that was present last time and is missing
    // now must not leave its old pointers behind.
    if (programs[I] == nullptr) {
        std::get<I>(slots) = nullptr;
        layouts[I] = nullptr;
        return true;
    }
    Stage* stage = programs[I]->template GetGraphicShader<Stage>();
    // A program given for this kind must really contain the stage; if it does not, the link fails
    // just as it does when the stage's own Link reports an error.
    if (stage == nullptr || stage->Link(program, state, extra, memory) != EC_SUCCESS) {
        return false;
    }
    // Both pointers are borrowed, so the source program has to outlive the linked one or at least
    // its next link.
    std::get<I>(slots) = stage;
    layouts[I] = programs[I]->GetDescriptorSetLayoutBlock(I);
    // Hands this stage's outputs and interface block to the next stage, which is why stages are
    // linked in ascending order. A separable stage leaves both fields as they were.
    if (!stage->IsSeperate()) {
        extra.outputs = &stage->GetOutputVariables();
        extra.interfaceUbo = &stage->GetInterfaceUbo();
    }
    return true;
}

}  // namespace

// Combines the stages of several programs into this one. Everything from an earlier link is reset
// first, then the stages are linked in pipeline order, then the variants are built. Entries may be
// null, but a vertex, tessellation-evaluation or geometry program must be there to feed
// rasterisation. The second parameter is not used.
ErrorCode ProgramInternal::Link(ProgramInternal* (&programs)[SHADER_KIND_COUNT], unsigned,
                                PipelineMemoryAllocator* memory)
{
    m_variantBuildInfos.Clear();
    m_variantInfos.Clear();
    for (PayloadVector* words : {m_payloads, m_psoPayloads, m_prePsoPayloads}) {
        if (words != nullptr) {
            words->Clear();
        }
    }
    // Saved around the reset and raised by one, so a program at generation 3 comes out at 4. The
    // count goes up even if the link fails further down.
    const uint32_t generation = m_info.linkGeneration;
    m_info = Info{};
    // The reset cleared this pointer, and the default internal buffers and thread storage with it,
    // so they are set again before a stage can look at them.
    m_info.descriptorSetLayouts = &m_descriptorSetLayouts;
    m_info.linkGeneration = generation + 1;
    BuildDefaultInternalBuffer(m_info.internalBuffers, m_apiMode);
    BuildDefaultTsd(m_info.tsd);
    if (m_payloads == nullptr || m_psoPayloads == nullptr || m_prePsoPayloads == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Filled before linking because extra takes a copy of the mask. The bit for the fallback
    // fragment shader is added later, so the stages see just the programs that were passed in.
    for (uint32_t i = 0; i <= SHADER_KIND_FRAGMENT; ++i) {
        if (programs[i] != nullptr) {
            m_info.stageMask |= 1U << i;
        }
    }
    m_info.hasGeometryShader = (m_info.stageMask & (1U << SHADER_KIND_GEOMETRY)) != 0;
    // The stages' Link reads the program's build infos through a state
    // record of their own.
    StateInfo state;
    state.variantBuildInfos = &m_variantBuildInfos;
    ShaderExtraInfo extra;
    extra.stateInfo = &state;
    extra.hasGeometryShader = m_info.hasGeometryShader;
    extra.variantBuildInfos = &m_variantBuildInfos;
    extra.programInfo = &m_info;
    extra.tlsSizeLog2 = &m_info.tlsSizeLog2;
    extra.programVariant = &m_info;
    extra.featureMask = &m_info.featureMask;
    extra.featureKey = &m_info.defaultVariantKey;
    extra.stageMask = m_info.stageMask;
    PipelineMemoryAllocator none(m_hostMemAllocator, nullptr);
    PipelineMemoryAllocator& stageMemory = memory != nullptr ? *memory : none;
    CommandPayloads programList(*m_payloads);
    StageEncoder program(&programList);
    CommandPayloads mainList(*m_psoPayloads);
    CommandPayloads preList(*m_prePsoPayloads);
    StageEncoder main(&mainList);
    StageEncoder pre(&preList);
    // With a geometry stage, the state words of the three earlier stages go to the pre-geometry
    // vector, while geometry and fragment use the main one. Without it, the main vector takes them
    // all.
    StageEncoder& early = programs[SHADER_KIND_GEOMETRY] != nullptr ? pre : main;
    // The && chain fixes the order as well as the result: each stage fills extra for the one after
    // it, and the first failure stops the rest.
    const bool linked =
        LinkShader<0>(programs, m_graphicShaders, m_descriptorSetLayouts, program, early, extra, stageMemory) &&
        LinkShader<1>(programs, m_graphicShaders, m_descriptorSetLayouts, program, early, extra, stageMemory) &&
        LinkShader<2>(programs, m_graphicShaders, m_descriptorSetLayouts, program, early, extra, stageMemory) &&
        LinkShader<3>(programs, m_graphicShaders, m_descriptorSetLayouts, program, main, extra, stageMemory) &&
        LinkShader<4>(programs, m_graphicShaders, m_descriptorSetLayouts, program, main, extra, stageMemory);
    if (!linked) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (programs[SHADER_KIND_FRAGMENT] == nullptr) {
        // Still owned through m_emptyFragmentShader; the slot merely refers to it.
        std::get<SHADER_KIND_FRAGMENT>(m_graphicShaders) = m_emptyFragmentShader;
        m_info.usesEmptyFragment = true;
        m_info.stageMask |= 1U << SHADER_KIND_FRAGMENT;
    } else {
        m_info.usesEmptyFragment = false;
    }
    // The stage that feeds rasterisation hands its transform-feedback
    // buffers on; a program without one has nothing to rasterise.
    const ProgramInternal* last = m_info.hasGeometryShader ? programs[SHADER_KIND_GEOMETRY]
                                  : (m_info.stageMask & (1U << SHADER_KIND_TESS_EVALUATION)) != 0
                                      ? programs[SHADER_KIND_TESS_EVALUATION]
                                      : programs[SHADER_KIND_VERTEX];
    // A vertex and tessellation-evaluation pair picks the evaluation program, and adding geometry
    // picks that one. Null here means the stages passed in have no vertex program to fall back on.
    if (last == nullptr) {
        return EC_FAILURE;
    }
    // Needed because the reset of m_info at the top wiped the four values, and they are recorded
    // in the source program rather than in this one.
    for (uint32_t i = 0; i < 4; ++i) {
        m_info.xfb.bufferValue[i] = last->GetInfo().xfb.bufferValue[i];
    }
    const ErrorCode result = BuildVariantInfo(memory);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (memory != nullptr) {
        memory->Sync();
    }
    return EC_SUCCESS;
}

// Turns the features gathered during loading into a table of variants, each with its own info and
// words. It uses up m_variantBuildInfos, so it works once per load or link and must come after the
// stages have recorded their features.
ErrorCode ProgramInternal::BuildVariantInfo(PipelineMemoryAllocator* memory)
{
    auto allocatePso = [memory](uint8_t*& cpu, uint64_t& gpu) {
        // Checked when an image is requested, not on entry, so missing pipeline memory matters
        // only if the builder asks for an image.
        if (memory == nullptr) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        ErrorCode error = EC_SUCCESS;
        DeviceMemory* block = memory->Alloc(VARIANT_PSO_BYTES, VARIANT_PSO_ALIGNMENT, DEV_MEM_TYPE_INTERNAL,
                                            PROGRAM_IMAGE_USAGE, error);
        // The image is written by the CPU, so a block without a CPU address is as useless as no
        // block.
        if (block == nullptr || block->GetCpuAddr() == 0) {
            // A refused host allocation stays one for the application.
            return block == nullptr && error != EC_SUCCESS ? error : EC_OUT_OF_DEVICE_MEMORY;
        }
        cpu = reinterpret_cast<uint8_t*>(block->GetCpuAddr());
        gpu = block->GetGpuAddr();
        return EC_SUCCESS;
    };
    const ErrorCode result =
        BuildVariantInfos(m_hostMemAllocator, m_variantBuildInfos, allocatePso, m_info, m_variantInfos);
    if (result == EC_SUCCESS && !m_variantBuildInfos.Empty()) {
        // Once variants exist, the default one replaces the base part of m_info, and key 0 in
        // GetVariantInfo then yields it. The cast limits the assignment to the ProgramVariantInfo
        // part, so fields that belong to Info alone keep their values. If the default key is not
        // in the table, m_info stays as it is.
        const ProgramVariantInfoExtended* fallback = m_variantInfos.Find(m_info.defaultVariantKey);
        if (fallback != nullptr) {
            static_cast<ProgramVariantInfo&>(m_info) = fallback->info;
        }
    }
    // Done after a failure too, so stale features cannot leak into a later build.
    m_variantBuildInfos.Clear();
    return result;
}

// Key 0 means the program itself and cannot fail. Another key gives null when there is no such
// variant, so callers have to check. The pointers refer into this program and do not survive a
// relink.
const ProgramVariantInfo* ProgramInternal::GetVariantInfo(uint32_t key) const
{
    if (key == 0) {
        return &m_info;
    }
    const ProgramVariantInfoExtended* variant = m_variantInfos.Find(key);
    return variant != nullptr ? &variant->info : nullptr;
}

// Key 0 has no special meaning here, unlike in GetVariantInfo: it is looked up like the others and
// gives null if it is not in the table.
const VariantWords* ProgramInternal::GetVariantPayloads(uint32_t key) const
{
    const ProgramVariantInfoExtended* variant = m_variantInfos.Find(key);
    return variant != nullptr ? &variant->payloads : nullptr;
}

// Same lookup as GetVariantPayloads, for the state words instead of the bind-time words.
const VariantWords* ProgramInternal::GetVariantPsoPayloads(uint32_t key) const
{
    const ProgramVariantInfoExtended* variant = m_variantInfos.Find(key);
    return variant != nullptr ? &variant->psoPayloads : nullptr;
}

// Registers a program under a key, or replaces the entry already there. False means the table
// could not take a new entry, and then the program's back pointer is left untouched. The table
// does not own the programs: nothing here deletes them.
bool ProgramInternal::AddVariant(uint64_t key, const AsyncProgramVariantInfo& info)
{
    std::lock_guard<std::mutex> lock(m_variantMutex);
    auto it = m_asyncVariants.Find(key);
    if (it != m_asyncVariants.End()) {
        it->second = info;
    } else if (!m_asyncVariants.Emplace(key, info).second) {
        return false;
    }
    // An entry may have no program; it then holds just the rest of the record.
    if (info.program != nullptr) {
        info.program->m_originalProgram = this;
    }
    return true;
}

// Takes the entry out and cuts the program's link back to this one. The program itself goes on
// living and remains its owner's to delete.
void ProgramInternal::DeleteVariant(uint64_t key)
{
    std::lock_guard<std::mutex> lock(m_variantMutex);
    auto it = m_asyncVariants.Find(key);
    // A key never registered (or already deleted) leaves the table alone.
    if (it == m_asyncVariants.End()) {
        return;
    }
    if (it->second.program != nullptr) {
        // Must precede the erase, which invalidates the iterator.
        it->second.program->m_originalProgram = nullptr;
    }
    m_asyncVariants.Erase(key);
}

// Null can mean an unknown key or an entry registered without a program. The lock covers the
// lookup only, so the caller has to make sure by other means that the program stays alive.
ProgramInternal* ProgramInternal::GetVariantProgram(uint64_t key)
{
    std::lock_guard<std::mutex> lock(m_variantMutex);
    auto it = m_asyncVariants.Find(key);
    return it != m_asyncVariants.End() ? it->second.program : nullptr;
}

// The same release as in the base destructor, for use between two compile passes. Emptying the
// slots is essential, since the destructor walks over them again.
void ProgramInternal::ClearGraphicShaders()
{
    if (!m_isLinked) {
        std::apply([this](auto*... stage) { (m_hostMemAllocator.DeleteObject(stage), ...); }, m_graphicShaders);
    }
    m_graphicShaders = {};
}

// Runs before the base destructor, which then frees the stages, vectors and layouts.
ProgramInternal::~ProgramInternal()
{
    if (m_keptBinary != nullptr) {
        m_hostMemAllocator.Free(m_keptBinary);
    }
    // Registered variant programs no longer point back at a program gone.
    for (auto it = m_asyncVariants.Begin(); it != m_asyncVariants.End(); ++it) {
        // A variant may have been registered with another program since, so its back pointer is
        // cleared only if it still names this one.
        if (it->second.program != nullptr && it->second.program->m_originalProgram == this) {
            it->second.program->m_originalProgram = nullptr;
        }
    }
}

// Makes the program's own copy of the compute binary, because the compile result it comes from
// ends with InitInternal.
ErrorCode ProgramInternal::KeepComputeBinary(const ShaderBinary& compiled)
{
    // The load before it refused (and reported) an empty binary.
    if (compiled.data == nullptr || compiled.size == 0) {
        return EC_FAILURE;
    }
    // Aligned to 8 bytes, whatever the alignment of the source buffer was.
    void* copy = m_hostMemAllocator.Allocate(compiled.size, alignof(uint64_t));
    if (copy == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (memcpy_s(copy, compiled.size, compiled.data, compiled.size) != 0) {
        m_hostMemAllocator.Free(copy);
        return EC_FAILURE;
    }
    // The old copy is released after the new one is complete, so a failure above leaves the
    // previous binary and its size valid.
    if (m_keptBinary != nullptr) {
        m_hostMemAllocator.Free(m_keptBinary);
    }
    m_keptBinary = copy;
    m_keptBinaryBytes = compiled.size;
    return EC_SUCCESS;
}

// Deserialises a compute binary and passes its root on to LoadComputeShader. Used by InitCompute
// and by the compute branch of InitInternal.
ErrorCode ProgramInternal::LoadComputeBinary(const ShaderBinary& binary, ComputeShader* stage, ComputeLoadInfo* load)
{
    // Deserialize takes a 32-bit size. Without the upper limit, a size of 4294967297 would be cut
    // to 1 by the cast below.
    if (binary.data == nullptr || binary.size == 0 || binary.size > UINT32_MAX) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK, "Shader compile fails\n");
    }
    // The arena lives until the stage is loaded: the stage copies what it
    // keeps.
    SimpleAllocator arena(m_hostMemAllocator);
    const cmpbe_chunk_DBS2* root =
        ShaderLoader::Deserialize(binary.data, static_cast<unsigned int>(binary.size), arena);
    if (root == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Shader binary load fails");
    }
    return LoadComputeShader(*root, stage, load);
}

// First extracts workgroup size, register count and explicit bindings into m_computeFacts, then
// initialises the caller's stage if there is one. The GLES Init stops after the first half.
ErrorCode ProgramInternal::LoadComputeShader(const cmpbe_chunk_DBS2& root, ComputeShader* stage,
                                             ComputeLoadInfo* load)
{
    const cmpbe_chunk_CCOM* ccom = root.compute;
    // The three workgroup dimensions are read through this pointer, so it is checked along with
    // the chunk.
    if (ccom == nullptr || ccom->workgroup_size == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Shader binary load fails");
    }
    const cmpbe_chunk_EBIN* ebin =
        FindEbin(ccom->common.ebins, ccom->common.ebin_count, CMPBE_FSHA_VARIANT_PLAIN);
    if (ebin == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Shader binary load fails");
    }
    // Collected in a local and stored in one go further down, so an error halfway leaves the
    // previous m_computeFacts intact.
    ComputeStageFacts facts;
    for (uint32_t i = 0; i < 3; ++i) {
        facts.localSize[i] = ccom->workgroup_size[i];
    }
    facts.registerCount = ebin->register_count;
    // Pairs each symbol list with the number that is recorded in its bindings. The lists are held
    // by reference, so no chunk data is copied.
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
            // Skipped, not refused: symbols that are not valid or carry no explicit binding do not
            // count as set descriptors here.
            if (!IsValidSymb(symbol) || (symbol.flags & CMPBE_SYMB_FLAG_EXPLICIT_BINDING) == 0) {
                continue;
            }
            // Tested before the write, so exactly MAX_BINDINGS entries fit and the next one fails
            // the load instead of running past the array.
            if (facts.bindingCount == ComputeStageFacts::MAX_BINDINGS) {
                return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Shader binary load fails");
            }
            // An image symbol in set 1 at binding 2 is stored as {1, 2, 3}, the last number being
            // LIST_IMAGES.
            facts.bindings[facts.bindingCount++] = {symbol.set, symbol.binding, entry.index};
        }
    }
    m_computeFacts = facts;
    if (stage == nullptr || load == nullptr) {
        return EC_SUCCESS;
    }
    // The stage writes its flags, features and mask straight into this program through these
    // pointers. The encoder is not set here; InitInternal does that before the call.
    load->programInfo = &m_info;
    load->programFlags = &m_info.flags;
    load->features = &m_variantBuildInfos;
    load->featureMask = &m_info.featureMask;
    load->layout = m_pipelineLayout;
    const ErrorCode result = stage->Init(root, *load);
    // Every variant's thread storage starts from the stage's template: the
    // dispatch copies it, so the local-storage slots reach the GPU.
    if (result == EC_SUCCESS && load->tsd != nullptr) {
        // Not copied when the stage failed, so m_info keeps its earlier thread storage in that
        // case.
        m_info.tsd = load->tsd->tsd;
    }
    return result;
}

}  // namespace Core
