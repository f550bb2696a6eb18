/*
 * Turns a create info into a ready pipeline: the blend object is made first, then the program is
 * compiled against it, and then the fixed-function state is encoded once per shader variant. Each
 * encoding pass writes two places: the variant's pipeline-state image, and a payload list of
 * command words. What the passes learn on the way, such as strides, dirty bits and static
 * viewports, gathers in the shared m_info. The dynamic-state mask has to be in m_info before any
 * pass runs, because it decides which static values are skipped. Internal and compute pipelines
 * enter through their own Init overloads, and compute builds no blend object and no variant
 * images.
 */
#include "umd/vulkan/pipeline/pipeline.h"

#include "umd/desc/command_area_dirty.h"
#include "umd/vulkan/pipeline/internal_pipeline_setup.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"

#include <cstring>

#include "umd/desc/enc_util.h"
#include "umd/desc/isd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "umd/desc/stage_desc.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/pipeline/depth_stencil_state.h"
#include "umd/vulkan/pipeline/draw_enhance_verdict.h"
#include "umd/vulkan/pipeline/pipeline_table.h"
#include "umd/vulkan/pipeline/gles_program_access.h"
#include "umd/vulkan/pipeline/gles_state_flush.h"
#include "umd/vulkan/pipeline/raster_state.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/shader/subpass_shading_shader.h"

namespace Core {

namespace {

using InstructionEncoder = PayloadEncoder<1, CommandPayloads>;
using PsoEncoder = PayloadEncoder<2, CommandPayloads>;

// Given both to the encoders opened over a state image and to the setters that write through them,
// so the two must agree for a field to land at the right bit. A descriptor nested in the image
// adds its own offset to it, as the MSAA mode in BuildVariant does.
constexpr unsigned PSO_BASE = DescLayout::Pso::STATE_BASE_BIT;
// Internal uniform block bits creation writes: the blend constants as two
// pairs of floats, and the tessellation patch size.
constexpr unsigned UNIFORM_BLEND_CONSTANTS_BIT = 15616;
// Both values are bit offsets. The blend constants go out as two 64-bit writes, covering bits
// 15616 to 15679 and 15680 to 15743, and the 32-bit patch size covers 16512 to 16543, so the
// ranges do not overlap.
constexpr unsigned UNIFORM_PATCH_SIZE_BIT = 16512;

using Dyn = DynamicStateCommon;

}  // namespace

// What the translators read of the program's variant and the blend object.
void FillStateFacts(const Program& program, const Blend* blend, const PipelineInfo& info, uint32_t variant,
                    StateTranslationFacts& facts, FragmentStageFacts& fragment)
{
    facts.stageMask = program.GetInfo().stageMask;
    facts.pointSizeWritten = info.dynState.pointSizeWritten != 0;
    facts.binningNotOutputPosition = program.IsBinningNotOutputPosition(variant);
    // Without a fragment stage, facts.fragment is left as the caller initialised it, and the
    // caller's fragment record is not touched.
    if (program.GetGraphicShader(SHADER_KIND_FRAGMENT) != nullptr) {
        if (const FragmentShader* stage = program.GetGraphicShader<FragmentShader>(); stage != nullptr) {
            const FragmentShader::Info& fs = stage->GetInfo(variant);
            fragment.flags = fs.ebinFlags;
            fragment.writesDepth = fs.depthOutput != 0;
            fragment.usesDiscard = fs.pixelKill != 0;
            fragment.coverageKill = fs.sampleMaskOutput != 0;
            fragment.extraOutput = fs.stencilOutput != 0;
            fragment.loadsTileData = fs.loadTile != 0;
            fragment.forcesSampleShading = fs.sampleShading != 0;
            fragment.loadsDepth = fs.loadDepthEnable != 0;
            fragment.fsEnabled = fs.fsEnabled != 0;
            fragment.outputMask = fs.outputMask;
            fragment.output0ComponentMask = fs.colourMasks[0];
        }
        // Tile loads and forced sample shading can be reported by the stage's own info or by the
        // program's record of the variant. Either one is enough, so the two are OR-ed and a false
        // in one cannot clear a true in the other.
        const FragmentShaderInfo recorded = program.GetFragmentShaderInfo(variant);
        fragment.loadsTileData = fragment.loadsTileData || recorded.loadsTileData;
        fragment.forcesSampleShading = fragment.forcesSampleShading || recorded.forcesSampleShading;
        // Points at the caller's object instead of copying it, so that object has to live as long
        // as facts is in use. BuildVariant keeps both on the same stack frame.
        facts.fragment = &fragment;
    }
    // The write masks are read back from the blend object, not from the create info, so they
    // include whatever the object has settled on by now, after the program's compile.
    if (blend != nullptr) {
        facts.blendHasProgramMode = blend->HasProgramMode();
        facts.blendEnabled = blend->IsBlendEnable();
        for (uint32_t i = 0; i < BLEND_ATTACHMENTS; ++i) {
            facts.finalColorWriteMask[i] = blend->GetFinalColorWriteMask(i);
        }
    }
}

namespace {

// Reduces a subpass record to the plain facts the shader layer accepts. The colour count is
// clamped to MAX_COLOR_ATTACHMENTS, which also bounds the format loop; slots past the count keep
// their defaults.
CompileSubpassFacts SubpassFactsOf(const SubpassInfo& subpass)
{
    CompileSubpassFacts facts;
    facts.colorCount = subpass.colorAttachmentCount < MAX_COLOR_ATTACHMENTS ? subpass.colorAttachmentCount
                                                                              : MAX_COLOR_ATTACHMENTS;
    for (uint32_t i = 0; i < facts.colorCount; ++i) {
        facts.colorFormats[i] = static_cast<VkFormat>(subpass.colorFormats[i]);
    }
    facts.depthStencilFormat = static_cast<VkFormat>(subpass.depthStencilFormat);
    facts.viewMask = subpass.viewMask;
    // The map is copied as raw bytes between two separately declared types, so this check stops
    // the build if one of them changes size without the other.
    static_assert(sizeof(facts.attachmentMap) == sizeof(subpass.attachmentMap));
    memcpy(facts.attachmentMap, &subpass.attachmentMap, sizeof(facts.attachmentMap));
    return facts;
}

// Takes a snapshot by value: a later change to the blend object does not show in it until the
// states are fetched again, which is what RebuildProgramBlend does. The callback fields keep their
// defaults for the caller to fill.
ProgramBlendStates ProgramBlendStatesOf(const Blend& blend)
{
    ProgramBlendStates states;
    for (uint32_t i = 0; i < BLEND_ATTACHMENTS; ++i) {
        states.states[i] = blend.GetProgramBlendState(i);
    }
    return states;
}

// What the program's second compile pass asks of the pipeline's blend
// object, which the shader layer cannot see.
// The blend state as the fragment stage sees it while the program builds.
FragmentBlendLink FragmentBlendLinkOf(Blend& blend)
{
    // The callbacks are captureless lambdas that cast their first argument straight back to Blend,
    // so they must be handed link.blend and not the recompile context, which travels as a void
    // pointer too but has another type. The link owns nothing; the blend object must outlive it.
    FragmentBlendLink link;
    link.blend = &blend;
    link.attachmentCount = blend.GetAttachmentCount();
    link.programBlend = blend.HasProgramMode();
    link.updateMrtFsColorMask = [](void* b, const unsigned char (&masks)[FS_MAX_RENDER_TARGETS]) {
        static_cast<Blend*>(b)->UpdateMrtFsColorMask(masks);
    };
    // A fragment program that does not read the tile cannot blend by
    // program: the stage switches program blending off.
    link.disableProgramBlend = [](void* b) { static_cast<Blend*>(b)->DisableProgramBlend(); };
    return link;
}

// Travels through ProgramBlendStates::blendObject as a void pointer and is cast back by the two
// functions below. It borrows both pointers, and the create info's blend state is needed because a
// rebuild starts again from the API description.
struct BlendRecompileContext {
    Blend* blend;
    const PipelineColorBlendStateCreateInfo* colorBlend;
};

bool BlendNeedsRecompile(void* context)
{
    return static_cast<BlendRecompileContext*>(context)->blend->NeedRecompile();
}

// Brings the compiler's copy of the blend states up to date. The solution is rebuilt only while
// the object is still in program mode, since the fragment stage can switch that off during the
// compile; the states are fetched afresh in either case.
void RebuildProgramBlend(void* context, ProgramBlendStates& states)
{
    const auto& c = *static_cast<BlendRecompileContext*>(context);
    if (c.blend->HasProgramMode()) {
        c.blend->BuildProgarmSolution(c.colorBlend);
    }
    const ProgramBlendStates fresh = ProgramBlendStatesOf(*c.blend);
    // Copied slot by slot: assigning the whole struct would overwrite the fragment link and the
    // callbacks that PipelineInternal::Init stored in the same object.
    for (uint32_t i = 0; i < BLEND_ATTACHMENTS; ++i) {
        states.states[i] = fresh.states[i];
    }
}

}  // namespace

// Returns 0, not 1, when there is no multisample state, so whoever uses the count has to accept 0
// as an input.
uint32_t GetPipelineSampleCount(const GraphicsPipelineCreateInfo& createInfo)
{
    return createInfo.pMultisampleState == nullptr ? 0 : createInfo.pMultisampleState->rasterizationSamples;
}

// Has to run before SetDynStateInfo and the variant passes, as they read the subpass copied here.
// A null argument to GetVariant asks for the default variant's key, the same call BuildVariants
// uses to find that variant.
void CopyGraphicProgramInfo(const Program& program, PipelineInfo& info, const GraphicsPipelineCreateInfo& createInfo)
{
    info.subpass = createInfo.subpass;
    info.sampleCount = GetPipelineSampleCount(createInfo);
    info.variant = program.GetVariant(nullptr);
}

void CopyComputeProgramInfo(const Program& program, PipelineInfo& info)
{
    // Bits are added with OR so that any already set survive. The graphics paths do the same
    // themselves, but only after their variants are built.
    info.descriptorDirtyMask |= program.GetInfo().commandAreaDirtyBits;
    info.variant = program.GetVariant(nullptr);
}

// Reads the subpass, sample mask and primitive type out of info itself, so it packs whatever info
// holds at the time of the call. The binning flag is taken from variant key 0 and stands for the
// whole pipeline.
void SetDynStateInfo(const Program& program, PipelineInfo& info, ApiMode)
{
    info.dynState.hasDepth = info.subpass.hasDepth ? 1 : 0;
    info.dynState.hasStencil = info.subpass.hasStencil ? 1 : 0;
    info.dynState.sampleMask = info.sampleMask;
    info.dynState.stageMask = program.GetInfo().stageMask;
    info.dynState.primitiveType = info.primitiveType;
    info.dynState.binningNoPosition = program.IsBinningNotOutputPosition(0) ? 1 : 0;
}

// The order matters: the second call derives the depth and stencil flags from the subpass that the
// first one stores.
void CopyInternalProgramInfo(const Program& program, PipelineInfo& info, const GraphicsPipelineCreateInfo& createInfo,
                             ApiMode apiMode)
{
    CopyGraphicProgramInfo(program, info, createInfo);
    SetDynStateInfo(program, info, apiMode);
}

// The three payload lists are built from m_hostMemAllocator, not from the parameter. Members are
// initialised in the order of their declaration, so the class must declare the allocator ahead of
// the lists.
template <typename Impl>
PipelineCommon<Impl>::PipelineCommon(const CompileDeviceFacts& device, const BlendDeviceFacts& blendDevice,
                                     const HostMemAllocator& allocator, PipelineCache* cache, ApiMode apiMode)
    : m_device(device),
      m_blendDevice(blendDevice),
      m_hostMemAllocator(allocator),
      m_pipelineCache(cache),
      m_apiMode(apiMode),
      m_payloads(m_hostMemAllocator),
      m_pso1Payloads(m_hostMemAllocator),
      m_psoPayloads(m_hostMemAllocator)
{
}

// Can be called twice: the first call clears the pointer and the ownership flag, so the second
// does nothing. This is relied on, because ~PipelineInternal calls it early and the base
// destructor calls it again.
template <typename Impl>
void PipelineCommon<Impl>::DeleteOwnedProgram()
{
    // A GLES-flavour pipeline does not own the program it was given.
    if (m_ownsProgram && m_apiMode != ApiMode::GLES) {
        m_hostMemAllocator.DeleteObject(m_program);
    }
    m_program = nullptr;
    m_ownsProgram = false;
}

// Runs after ~PipelineInternal, by which time the program is already gone for that class. Also
// cleans up after an Init that failed half-way, which is why the Init functions return errors
// without releasing anything.
template <typename Impl>
PipelineCommon<Impl>::~PipelineCommon()
{
    m_hostMemAllocator.DeleteObject(m_blend);
    DeleteOwnedProgram();
    m_hostMemAllocator.Free(m_preBinningPso);
}

// Besides making the blend object, this is where the dynamic-state mask enters m_info. Every later
// test for a dynamic state reads that mask, so skipping this call would make dynamic states look
// static. If Blend::Init fails, the object stays in m_blend for the destructor to delete.
template <typename Impl>
ErrorCode PipelineCommon<Impl>::InitBlend(const GraphicsPipelineCreateInfo& createInfo)
{
    m_blend = m_hostMemAllocator.NewObject<Blend>(m_blendDevice, m_hostMemAllocator, m_apiMode);
    if (m_blend == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_info.dynamicStateMask = DynamicState::GetDynamicStateMask(createInfo.pDynamicState);
    const bool dynamicConstants = Dyn::IsStateDynamic(m_info.dynamicStateMask, VK_DYNAMIC_STATE_BLEND_CONSTANTS);
    return m_blend->Init(createInfo.pColorBlendState, createInfo.subpass, dynamicConstants);
}

// Ownership is recorded only once the allocation has succeeded. An earlier m_program would be
// overwritten without being deleted, so call it at most once per pipeline.
template <typename Impl>
ErrorCode PipelineCommon<Impl>::CreateProgram()
{
    m_program = m_hostMemAllocator.NewObject<Program>(m_device, m_hostMemAllocator, m_pipelineCache, m_apiMode);
    if (m_program == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_ownsProgram = true;
    return EC_SUCCESS;
}

// The template's member functions are defined in this source file, so other sources can link only
// against the instantiations named here. A new Impl type needs a line of its own.
template class PipelineCommon<PipelineInternal>;

// Blend comes before the program because the compile takes the blend states as input and may call
// back to change them. By the time BuildGraphicsState reads the blend object, it reflects what the
// compile decided.
ErrorCode PipelineInternal::Init(const GraphicsPipelineCreateInfo& createInfo)
{
    ErrorCode result = InitBlend(createInfo);
    if (result != EC_SUCCESS) {
        return result;
    }
    result = CreateProgram();
    if (result != EC_SUCCESS) {
        return result;
    }
    if (createInfo.vulkan == nullptr) {
        return EC_FAILURE;
    }
    // The context and the fragment link live on this stack frame, and blend points at both. They
    // are therefore valid for the compile below and must not be used after this function returns.
    BlendRecompileContext recompile{m_blend, createInfo.pColorBlendState};
    ProgramBlendStates blend = ProgramBlendStatesOf(*m_blend);
    FragmentBlendLink fragmentLink = FragmentBlendLinkOf(*m_blend);
    blend.fragmentLink = &fragmentLink;
    blend.blendObject = &recompile;
    blend.needRecompile = BlendNeedsRecompile;
    blend.rebuild = RebuildProgramBlend;
    result = m_program->Init(*createInfo.vulkan, SubpassFactsOf(createInfo.subpass), blend, m_payloads);
    if (result != EC_SUCCESS) {
        return result;
    }
    return BuildGraphicsState(createInfo);
}

// Second half of graphics creation, which expects a compiled program in m_program. It can also
// start without a blend object, in which case it makes one here, and that also loads the
// dynamic-state mask BuildVariants depends on.
ErrorCode PipelineInternal::BuildGraphicsState(const GraphicsPipelineCreateInfo& createInfo)
{
    if (m_blend == nullptr) {
        const ErrorCode result = InitBlend(createInfo);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    if (m_program == nullptr) {
        return EC_FAILURE;
    }
    CopyGraphicProgramInfo(*m_program, m_info, createInfo);
    SetDynStateInfo(*m_program, m_info, m_apiMode);
    const ErrorCode result = BuildVariants(createInfo);
    if (result != EC_SUCCESS) {
        return result;
    }
    m_info.descriptorDirtyMask |= m_program->GetInfo().commandAreaDirtyBits;
    if (createInfo.pInputAssemblyState != nullptr && createInfo.pInputAssemblyState->primitiveRestartEnable) {
        m_info.primitiveRestartUsed = 1;
    }
    // Comes last because BuildVariants has been writing into the program's state images up to this
    // point; a write made after the sync would not be covered by it.
    m_program->SyncMemory();
    return EC_SUCCESS;
}

ErrorCode PipelineInternal::Init(const VkComputePipelineCreateInfo& createInfo, LinkResult* link)
{
    ErrorCode result = CreateProgram();
    if (result != EC_SUCCESS) {
        return result;
    }
    // A subpass-shading stage compiles against the subpass it shades,
    // which only this layer can look up.
    CompileSubpassFacts shaded;
    // Stays null for an ordinary compute stage, and also when the extension struct is absent or
    // names no render pass. The facts are declared outside the branch so that this pointer is
    // still valid at the program's Init.
    const CompileSubpassFacts* subpass = nullptr;
    if (createInfo.stage.stage == VK_SHADER_STAGE_SUBPASS_SHADING_BIT_QORVIX) {
        const auto* shading = FindExtStruct<VkSubpassShadingPipelineCreateInfoQORVIX>(createInfo.pNext);
        if (shading != nullptr && shading->renderPass != VK_NULL_HANDLE) {
            // The subpass is kept in m_info as well, so the pipeline still knows it after the
            // compile facts on this stack are gone.
            m_info.subpass = GetSubpassInfo(ApiObjectCast<RenderPass*>(shading->renderPass), shading->subpass);
            shaded = SubpassFactsOf(m_info.subpass);
            subpass = &shaded;
        }
    }
    result = m_program->Init(createInfo, m_payloads, link, subpass);
    if (result != EC_SUCCESS) {
        return result;
    }
    m_program->SyncMemory();
    CopyComputeProgramInfo(*m_program, m_info);
    return EC_SUCCESS;
}

PipelineInternal::~PipelineInternal()
{
    if (m_fixedState != nullptr) {
        // The linked program is reached through m_fixedState, so it has to be deleted before the
        // record that holds the pointer.
        m_hostMemAllocator.DeleteObject(m_fixedState->stagePrograms[LINKED_PROGRAM_SLOT]);
        m_hostMemAllocator.DeleteObject(m_fixedState);
    }
    // The program may still read the layout while it goes.
    DeleteOwnedProgram();
    ReleaseOwnedLayout();
}

// Works in three steps: gather the distinct set layouts, drop the pipeline layout, then delete the
// set layouts. Gathering must come first, since the pipeline layout may not survive the release
// and could no longer be asked. With sets A, B, A and an empty slot, the list becomes A, B and
// each is deleted once.
void PipelineInternal::ReleaseOwnedLayout()
{
    if (m_ownedLayout == nullptr) {
        return;
    }
    // A set layout may stand in more than one set: each is deleted once.
    const DescriptorSetLayout* deleted[MAX_PIPELINE_LAYOUT_SETS] = {};
    uint32_t deletedCount = 0;
    for (uint32_t set = 0; set < MAX_PIPELINE_LAYOUT_SETS; ++set) {
        // Set layouts without bindings too: the layout keeps no record of
        // them, but they were handed over all the same.
        const DescriptorSetLayout* setLayout = m_ownedLayout->GetHeldSetLayout(set);
        // An empty slot counts as already seen, which skips both the search and the append. The
        // array cannot overflow, as it has one entry per set and each set adds at most one.
        bool seen = setLayout == nullptr;
        for (uint32_t i = 0; !seen && i < deletedCount; ++i) {
            seen = deleted[i] == setLayout;
        }
        if (!seen) {
            deleted[deletedCount++] = setLayout;
        }
    }
    m_ownedLayout->ReleaseRefCount();
    m_ownedLayout = nullptr;
    for (uint32_t i = 0; i < deletedCount; ++i) {
        m_hostMemAllocator.DeleteObject(const_cast<DescriptorSetLayout*>(deleted[i]));
    }
}

ErrorCode PipelineInternal::Init(const InternalPipelineCreateInfo& createInfo)
{
    // Taken over before anything can fail, so the destructor releases the layout even if this
    // function returns an error on the next lines.
    m_ownedLayout = createInfo.layout;
    const bool programOnly = createInfo.IsProgramOnly();
    GraphicsPipelineCreateInfo graphics{};
    if (!programOnly) {
        if (createInfo.GetGraphicsCreateInfo() == nullptr) {
            return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK,
                           "VULKAN: internal graphics pipeline without a create info.\n");
        }
        // Works on a copy, because the subpass and the colour-blend pointer are replaced below and
        // the caller's create info must stay as it was.
        graphics = *createInfo.GetGraphicsCreateInfo();
        if (createInfo.subpassInfo != nullptr) {
            graphics.subpass = *createInfo.subpassInfo;
        }
        const ErrorCode result = InitBlend(graphics);
        if (result != EC_SUCCESS) {
            return result;
        }
        // An internal pipeline's colour-blend state shapes its blend object
        // alone: it sets no blend constants and keeps every write-back.
        graphics.pColorBlendState = nullptr;
    }
    ErrorCode result = CreateProgram();
    if (result != EC_SUCCESS) {
        return result;
    }
    // What the program reads of the nested create info and the subpass
    // record, whose types lie above its layer.
    InternalCompileFacts facts;
    // Filled for program-only pipelines too: the subpass record comes from createInfo directly and
    // does not need a nested graphics create info.
    if (createInfo.subpassInfo != nullptr) {
        facts.subpass = SubpassFactsOf(*createInfo.subpassInfo);
    }
    // Only the state values are passed here. Unlike the API graphics path, no fragment link or
    // recompile callback is set, and a program-only pipeline passes a null pointer instead of the
    // empty states.
    ProgramBlendStates blend;
    if (!programOnly) {
        facts.graphicsSampleCount = GetPipelineSampleCount(graphics);
        facts.graphicsLayout = graphics.layout;
        blend = ProgramBlendStatesOf(*m_blend);
    }
    result = m_program->Init(createInfo, facts, programOnly ? nullptr : &blend, m_payloads);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (!programOnly) {
        CopyInternalProgramInfo(*m_program, m_info, graphics, m_apiMode);
        result = BuildVariants(graphics);
        if (result != EC_SUCCESS) {
            return result;
        }
        m_info.descriptorDirtyMask |= m_program->GetInfo().commandAreaDirtyBits;
        // Falls back to key 0 when the program lists no variants, matching the key BuildVariants
        // uses in that case.
        const uint32_t variant0 = m_program->GetVariantCount() == 0 ? 0 : m_program->GetVariantKey(0);
        CommandPayloads mainList(m_payloads);
        PsoImageEncoder encoder(&mainList, m_program->GetVariantPso(variant0), PROGRAM_PSO_BYTES, PSO_BASE);
        // Must follow BuildVariants. When at most one variant was compiled, this is an image that
        // function has just filled, so fields written by both end up with the internal setup's
        // value.
        result = InternalFixedFunctionSetup(createInfo, GetPipelineSampleCount(graphics), encoder);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    m_program->SyncMemory();
    return EC_SUCCESS;
}

// Picks where each pass writes. With several compiled variants, each has its own image but only
// the default's command words are kept; otherwise each listed variant gets its own image and its
// own payload list. The first failure stops the loop, leaving earlier images written.
ErrorCode PipelineInternal::BuildVariants(const GraphicsPipelineCreateInfo& createInfo)
{
    const uint32_t compiled = m_program->GetCompiledVariantCount();
    if (compiled > 1) {
        // Every variant's own image gets the fixed-function state, since a
        // draw names the image of the variant it selects.  The pipeline's
        // words are replayed for every variant: the default variant's pass
        // writes them, the other passes' copies are dropped.
        const uint32_t defaultKey = m_program->GetVariant(nullptr);
        Utils::Vector<unsigned int> scratch(m_hostMemAllocator);
        for (uint32_t i = 0; i < compiled; ++i) {
            const uint32_t key = m_program->GetCompiledVariantKey(i);
            // The image is looked up by index but the state is translated by key, and the two are
            // not interchangeable: key selects the shader facts, i selects the storage.
            const ErrorCode result = BuildVariant(createInfo, key, m_program->GetCompiledVariantPso(i),
                                                  key == defaultKey ? m_payloads : scratch);
            if (result != EC_SUCCESS) {
                return result;
            }
            // Empties the dropped words after each pass, so the scratch list does not grow with
            // the number of variants.
            scratch.Clear();
        }
        return EC_SUCCESS;
    }
    const uint32_t count = m_program->GetVariantCount();
    // A program that lists no variants still has one image to fill, so it is built under key 0 and
    // its words go to the pipeline's main list.
    if (count == 0) {
        return BuildVariant(createInfo, 0, m_program->GetVariantPso(0), m_payloads);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t key = m_program->GetVariantKey(i);
        const ErrorCode result = BuildVariant(createInfo, key, m_program->GetVariantPso(key),
                                              m_program->VariantPayloads(key));
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

ErrorCode PipelineInternal::SetVertexInput(const GraphicsPipelineCreateInfo& createInfo, InstructionEncoder& encoder,
                                           PsoEncoder& pso, uint32_t variant)
{
    // A pipeline without a vertex stage has no vertex input to encode, so this counts as success
    // and leaves the tables in m_info alone.
    if (m_program->GetGraphicShader(SHADER_KIND_VERTEX) == nullptr) {
        return EC_SUCCESS;
    }
    const PipelineVertexInputStateCreateInfo* state = createInfo.pVertexInputState;
    // Both tables are reset to all-ones bytes first, so a slot that no description names can be
    // told from one holding a real 0. They are indexed differently: strides by binding number,
    // bindings by attribute location.
    if (state != nullptr) {
        (void)memset(m_info.bindingStride, 0xFF, sizeof(m_info.bindingStride));
        (void)memset(m_info.attributeBinding, 0xFF, sizeof(m_info.attributeBinding));
        // With a dynamic stride the create info's values are ignored and the stride table keeps
        // its all-ones entries.
        if (!Dyn::IsStateDynamic(m_info.dynamicStateMask, VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE)) {
            for (uint32_t i = 0; state->bindings != nullptr && i < state->bindingCount; ++i) {
                const VertexInputBindingDescription& binding = state->bindings[i];
                // An index past the table is logged and skipped instead of failing the creation;
                // the check also keeps the write below inside the array. If two descriptions name
                // the same slot, the later one wins.
                if (binding.binding >= PIPELINE_VERTEX_SLOTS) {
                    KREL_LOG_ERROR(LOG_MODULE_CORE, "Vertex binding index is greater than or equal to %u.",
                                   PIPELINE_VERTEX_SLOTS);
                    continue;
                }
                m_info.bindingStride[binding.binding] = binding.stride;
            }
        }
        for (uint32_t i = 0; state->attributes != nullptr && i < state->attributeCount; ++i) {
            const VertexInputAttributeDescription& attribute = state->attributes[i];
            if (attribute.location >= PIPELINE_VERTEX_SLOTS) {
                KREL_LOG_ERROR(LOG_MODULE_CORE, "Vertex attribute index is greater than or equal to %u.",
                               PIPELINE_VERTEX_SLOTS);
                continue;
            }
            // For example, an attribute at location 3 fed from binding 1 sets entry 3 to 1.
            m_info.attributeBinding[attribute.location] = attribute.binding;
        }
    }
    uint8_t* preBinning = m_program->GetPreBinningPso();
    // With a geometry stage, the vertex input goes to the pre-binning image instead of the
    // variant's own. The new encoder shares the command list of pso, so an allocation error still
    // reaches the caller's check.
    if (ProgramHasGeometryStage(m_program->GetInfo().stageMask) && preBinning != nullptr) {
        PsoEncoder preBinningEncoder(pso.GetCmdList(), preBinning, PROGRAM_PSO_BYTES, PSO_BASE);
        return m_program->UpdateVertexInput(encoder, preBinningEncoder, state, m_info, variant);
    }
    return m_program->UpdateVertexInput(encoder, pso, state, m_info, variant);
}

void PipelineInternal::SetBlendConstants(const GraphicsPipelineCreateInfo& createInfo, InstructionEncoder& encoder)
{
    const PipelineColorBlendStateCreateInfo* state = createInfo.pColorBlendState;
    // Internal pipelines leave here as well, since their Init clears pColorBlendState after
    // building the blend object.
    if (state == nullptr || Dyn::IsStateDynamic(m_info.dynamicStateMask, VK_DYNAMIC_STATE_BLEND_CONSTANTS)) {
        return;
    }
    const float(&constants)[4] = state->blendConstants;
    // Uses the smaller of the two attachment counts, because the formats come from the subpass
    // while the blend state has a count of its own. The loop adds MAX_COLOR_ATTACHMENTS as a third
    // limit, which guards the colorFormats index.
    const uint32_t targets = state->attachmentCount < m_info.subpass.colorAttachmentCount
                                 ? state->attachmentCount
                                 : m_info.subpass.colorAttachmentCount;
    for (uint32_t i = 0; i < targets && i < MAX_COLOR_ATTACHMENTS; ++i) {
        const uint32_t format = m_info.subpass.colorFormats[i];
        if (format == 0) {
            continue;
        }
        DynamicState::SetBlendConstants<false>(encoder, constants, m_info.descriptorDirtyMask,
                                               FormatQuery::GetViewFormat(static_cast<Format>(format)), i);
    }
    for (uint32_t i = 0; i < 4; ++i) {
        m_info.blendConstants[i] = constants[i];
    }
    // Puts the first float in the low half and the second in the high half. Constants 1.0 and 0.5
    // have the bits 0x3F800000 and 0x3F000000, so pair(0) gives 0x3F0000003F800000. The casts must
    // come before the shift, or 32 would be too far for a 32-bit value.
    const auto pair = [&constants](uint32_t first) {
        return static_cast<unsigned long>(F32ToU32(constants[first])) |
               (static_cast<unsigned long>(F32ToU32(constants[first + 1])) << 32);
    };
    encoder.SetDesc(UNIFORM_BLEND_CONSTANTS_BIT, 64, pair(0));
    encoder.SetDesc(UNIFORM_BLEND_CONSTANTS_BIT + 64, 64, pair(2));
    m_info.descriptorDirtyMask |= CommandAreaDirty::INTERNAL_UNIFORM;
}

// Encodes the whole fixed-function state for one variant. psoEncoder writes the state image, while
// encoder collects command words in a single open group. Since m_info is shared by all variants,
// each pass stores the same create info's values there again.
ErrorCode PipelineInternal::BuildVariant(const GraphicsPipelineCreateInfo& createInfo, uint32_t variant, uint8_t* pso,
                                         Utils::Vector<unsigned int>& payloads)
{
    if (pso == nullptr) {
        return EC_FAILURE;
    }
    CommandPayloads mainList(payloads);
    PsoEncoder psoEncoder(&mainList, pso, PROGRAM_PSO_BYTES, PSO_BASE);
    PsoBuildCfgInfo cfg;
    cfg.apiMode = ApiMode::VULKAN;
    cfg.psoEncoder = &psoEncoder;
    cfg.pipelineInfo = &m_info;
    cfg.program = m_program;
    cfg.blend = m_blend;
    cfg.variant = variant;
    InstructionEncoder encoder(&mainList);
    encoder.BeginSetDesc(0);
    StateTranslationFacts facts;
    FragmentStageFacts fragment;
    FillStateFacts(*m_program, m_blend, m_info, variant, facts, fragment);
    // Ends the open group and turns a failed payload allocation into the result, ahead of any
    // other error code. Without this check a truncated word list could be returned as success.
    const auto close = [&encoder, &mainList](ErrorCode result) {
        encoder.EndSetDesc();
        return mainList.HasError() ? EC_OUT_OF_HOST_MEMORY : result;
    };

    TranslateInputAssemblyState(psoEncoder, facts.stageMask, createInfo.pInputAssemblyState, m_info);

    ErrorCode result = SetVertexInput(createInfo, encoder, psoEncoder, variant);
    if (result != EC_SUCCESS) {
        return close(result);
    }

    // Viewport and scissor: only the first of each, and only when static.
    GpuPsoSetNumVpEncode(psoEncoder, 1U, PSO_BASE);
    const PipelineViewportStateCreateInfo* viewport = createInfo.pViewportState;
    if (viewport != nullptr) {
        if (viewport->viewportCount != 0 && viewport->pViewports != nullptr &&
            !Dyn::IsStateDynamic(m_info.dynamicStateMask, VK_DYNAMIC_STATE_VIEWPORT)) {
            m_info.staticViewport = viewport->pViewports[0];
            // Goes through a local bool because SetViewport both takes the flag and may change it;
            // the outcome is then stored back in m_info.
            bool collapsed = m_info.depthRangeCollapsed != 0;
            DynamicState::SetViewport<false>(encoder, m_info.staticViewport, m_info.descriptorDirtyMask, collapsed,
                                             true);
            m_info.depthRangeCollapsed = collapsed ? 1 : 0;
        }
        if (viewport->scissorCount != 0 && viewport->pScissors != nullptr &&
            !Dyn::IsStateDynamic(m_info.dynamicStateMask, VK_DYNAMIC_STATE_SCISSOR)) {
            m_info.staticScissor = viewport->pScissors[0];
            DynamicState::SetScissor<false>(encoder, m_info.staticScissor, m_info.descriptorDirtyMask);
        }
    }

    // Rasterization.
    const PipelineRasterizationStateCreateInfo* rasterization = createInfo.pRasterizationState;
    // The returned flag says whether points are drawn, and PatchAttrIndex below needs it, so the
    // rasterization state has to be translated before the fragment stage is patched.
    const bool points = TranslateRasterizationState(psoEncoder, encoder, cfg, rasterization, facts);
    if (rasterization != nullptr) {
        // The PEB keeps the point coordinate only while points are drawn.
        if (const FragmentShader* fragmentStage = m_program->GetGraphicShader<FragmentShader>();
            fragmentStage != nullptr) {
            fragmentStage->PatchAttrIndex(psoEncoder, points, variant);
        }
    }
    const bool bresenham = rasterization != nullptr && LineModeIsBresenham(*rasterization);
    if ((createInfo.flags & PIPELINE_CREATE_SHADING_RATE_ATTACHMENT) != 0) {
        m_info.shadingRateAttachment = 1;
    }

    // Multisample: its sample-shading copies go to the PSO-1 list as one
    // group per variant.
    CommandPayloads pso1List(m_pso1Payloads);
    // A separate encoder with its own begin and end keeps these words apart from the main group
    // that is still open. Its list is checked for errors here because close looks only at
    // mainList.
    InstructionEncoder pso1Encoder(&pso1List);
    pso1Encoder.BeginSetDesc(0);
    TranslateMultisampleState(psoEncoder, encoder, pso1Encoder, cfg, createInfo.pMultisampleState, bresenham, facts);
    pso1Encoder.EndSetDesc();
    if (pso1List.HasError()) {
        return close(EC_OUT_OF_HOST_MEMORY);
    }

    if (m_program->GetGraphicShader(SHADER_KIND_FRAGMENT) == nullptr) {
        // The group stays open: its header word is 0, which the command
        // stream skips.
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK, "VULKAN: FS shader is nullptr.\n");
    }
    TranslateRenderingDisable(psoEncoder, cfg, rasterization, facts);

    if (m_blend != nullptr) {
        m_blend->SetBlendDescriptor(psoEncoder);
    }
    SetBlendConstants(createInfo, encoder);

    // Tessellation: the patch size goes to the control stage's descriptor
    // (the pre-binning image's when a geometry stage runs after it) and to
    // the uniform block.
    const uint32_t stageMask = m_program->GetInfo().stageMask;
    uint8_t* preBinning = m_program->GetPreBinningPso();
    if (createInfo.pTessellationState != nullptr &&
        (stageMask & (PROGRAM_STAGE_TESS_CONTROL | PROGRAM_STAGE_TESS_EVALUATION)) != 0) {
        m_info.patchControlPoints = createInfo.pTessellationState->patchControlPoints;
        // The field holds the count minus one: a count of 0 has no encoding
        // and is never written.
        if (m_info.patchControlPoints != 0) {
            if (ProgramHasGeometryStage(stageMask)) {
                // With a geometry stage the patch size belongs to the
                // pre-binning image alone.
                if (preBinning != nullptr) {
                    PsoEncoder preBinningEncoder(&mainList, preBinning, PROGRAM_PSO_BYTES, PSO_BASE);
                    EncUtil::SetDesc<DescLayout::Tcsd::NumIcps>(preBinningEncoder, m_info.patchControlPoints,
                                                                DescLayout::Tcsd::STATE_BASE_BIT);
                }
            } else {
                EncUtil::SetDesc<DescLayout::Tcsd::NumIcps>(psoEncoder, m_info.patchControlPoints,
                                                            DescLayout::Tcsd::STATE_BASE_BIT);
            }
        }
        // Written even for a count of 0, unlike the descriptor field: this is a plain 32-bit word
        // that stores the count without subtracting one. A count of 3 is stored here as 3 and in
        // the descriptor as 2.
        encoder.SetDesc(UNIFORM_PATCH_SIZE_BIT, 32, m_info.patchControlPoints);
    }

    TranslateDepthStencilState(psoEncoder, encoder, cfg, createInfo.pDepthStencilState, facts);

    // The translators above wrote to the variant's own image, so the pre-binning image needs its
    // own copy of the fields set here. Dynamic topology and restart are left out of the copy too.
    if (ProgramHasGeometryStage(stageMask) && preBinning != nullptr && createInfo.pInputAssemblyState != nullptr) {
        PsoEncoder preBinningEncoder(&mainList, preBinning, PROGRAM_PSO_BYTES, PSO_BASE);
        if (!Dyn::IsStateDynamic(m_info.dynamicStateMask, VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY)) {
            GpuPsoSetTopologyEncode(preBinningEncoder,
                                    static_cast<GpuPsoTopology>(createInfo.pInputAssemblyState->topology), PSO_BASE);
        }
        if (!Dyn::IsStateDynamic(m_info.dynamicStateMask, VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE)) {
            GpuPsoSetPrimRestartEnableEncode(
                preBinningEncoder,
                static_cast<GpuPsoPrimRestartEnable>(createInfo.pInputAssemblyState->primitiveRestartEnable != 0 ? 1 : 0),
                PSO_BASE);
        }
        // Set unconditionally, whatever the create info asks for: rasterized output is left to the
        // variant's own image.
        GpuPsoSetRenderingDisableEncode(preBinningEncoder, static_cast<GpuPsoRenderingDisable>(1), PSO_BASE);
        // The same mode is written to two descriptors within this image, and both must change
        // together to keep them consistent.
        const uint32_t msaaMode = PipelineMsaaMode(m_info.sampleCount);
        EncUtil::SetDesc<DescLayout::Isd::MsaaMode>(preBinningEncoder, static_cast<GpuIsdMsaaMode>(msaaMode),
                                                    PSO_BASE + DescLayout::Pso::Isd::offset);
        GpuPsoSetNumVpEncode(preBinningEncoder, 1U, PSO_BASE);
        EncUtil::SetDesc<DescLayout::Rsd::MsaaMode>(preBinningEncoder, static_cast<GpuRsdMsaaMode>(msaaMode),
                                                    DescLayout::Rsd::STATE_BASE_BIT);
    }

    // The draw optimisations judge the pipeline once its facts are known.
    FillPreJudgedDrawInfo(m_info, facts, cfg.apiMode);
    // Runs after FillPreJudgedDrawInfo, as it works on the preJudged record which that call fills.
    CheckCzConstraintPipeline(createInfo, createInfo.pRasterizationState, m_info.preJudged);
    ComputeLdStOpInfo(createInfo, createInfo.subpass, m_info.ldStOp);
    TranslateFragmentShadingRateState(createInfo.pNext, m_info);
    return close(EC_SUCCESS);
}

PipelineTableSource PipelineInternal::GetTableSource() const
{
    PipelineTableSource source;
    // Taken before the program check, so the binding count is reported even for a pipeline that
    // has no program.
    source.vertexBindingCount = m_info.GetVertexInputBindingNum();
    if (m_program == nullptr) {
        return source;
    }
    // Variant 0's state words: what a draw's pipeline-state pointer takes.
    source.stateAddress = m_program->GetVariantInfo(0).psoAddress;
    // A missing stage gives a default source with its pointers unset. For a present one the
    // pointers lead into the shader's own records, so the returned source must not be used after
    // the program is deleted.
    const auto stage = [](const auto* shader) {
        PipelineTableStageSource out;
        if (shader != nullptr) {
            out.ebin = &shader->GetNonVariantEbinInfo();
            out.uniforms = &shader->GetInternalUniformInfo();
        }
        return out;
    };
    source.vertex = stage(m_program->GetGraphicShader<VertexShader>());
    source.fragment = stage(m_program->GetGraphicShader<FragmentShader>());
    return source;
}

}  // namespace Core
