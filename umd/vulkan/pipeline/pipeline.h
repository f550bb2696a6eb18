// Pipeline objects: a program, a colour-blend object, the state record and
// the prebuilt lists of queue-command words that binding appends.  All
// fixed-function state is translated at creation, once per program variant,
// into the variant's pipeline-state image and the payload lists; binding
// never re-encodes it.  Init never rolls back: a failed Init leaves what it
// made in the object and the destructor frees exactly that.
#ifndef UMD_VULKAN_PIPELINE_PIPELINE_H
#define UMD_VULKAN_PIPELINE_PIPELINE_H

#include <vulkan/vulkan_core.h>

#include <cstdint>

#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/payload_encoder.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/utils/core/ext_struct.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/pipeline/blend_state.h"
#include "umd/vulkan/pipeline/depth_stencil_state.h"
#include "umd/vulkan/pipeline/dynamic_state.h"
#include "umd/vulkan/pipeline/pipeline_info.h"
#include "umd/vulkan/pipeline/raster_state.h"
#include "umd/vulkan/renderpass/subpass_info.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/vulkan/shader/compile/compile_info.h"
#include "umd/vulkan/shader/compile/internal_pipeline_create_info.h"
#include "umd/vulkan/shader/stage/pipeline_memory_allocator.h"
#include "umd/vulkan/shader/program_front.h"
#include "umd/vulkan/shader/stage/shader_kind.h"

namespace Core {

class PipelineCache;
struct PipelineTableSource;
class BlendShaderCache;
// gles_state_flush.h: what the flush of a GLES-flavour pipeline edits.
template <typename ProgramT, typename ColorBlendStateT>
struct PipelineFixedState;

// A GLES-flavour pipeline's own command area: the size of the command
// processor's descriptor state space, from bit 0.
constexpr uint32_t PIPELINE_COMMAND_AREA_BYTES = 3328;
constexpr uint32_t PIPELINE_COMMAND_AREA_ALIGNMENT = 64;
constexpr uint32_t PIPELINE_COMMAND_AREA_MEMORY_USAGE = 4;
// The stage kind UpdateProgram takes for a whole linked program, past the
// separate stages' slots.
constexpr ShaderKind SHADER_KIND_WHOLE_PROGRAM = static_cast<ShaderKind>(14);
// At most this many lists make up a bind's words: the program's, the
// vertex input's, the program's PSO words and its variant's.
constexpr uint32_t PIPELINE_BIND_PAYLOAD_LISTS = 4;

// What recording reads of a pipeline beyond its state record.
struct PipelineRecordingExtras {
    // The dynamic-state PSO words a pipeline whose dynamic states all
    // patch the PSO hands over at bind.
    uint32_t staticDynStateData[8] = {};
    bool xfbExtended = false;
};

// The tessellation state as the pipeline's create info holds it.
struct PipelineTessellationStateCreateInfo {
    uint32_t patchControlPoints = 0;
    uint8_t domainOriginLowerLeft = 0;
};

// The first viewport and scissor: the device offers one of each.
struct PipelineViewportStateCreateInfo {
    uint32_t viewportCount = 0;
    const Viewport* pViewports = nullptr;
    uint32_t scissorCount = 0;
    const Rect2D* pScissors = nullptr;
};

// The driver's graphics create info: every state is the driver's own copy
// (booleans as bytes, enumerations with their Vulkan values), null when the
// creator gives none or Vulkan says it is ignored.  The entry point builds
// the copies in storage that lives for one creation, so the pipeline
// copies what it keeps.  `vulkan` is the application's create info with
// the ignored states null, which only the program's compile request reads
// (the stages and their chains, and the facts the compile options depend
// on) while the creation runs; internal pipelines have none.
struct GraphicsPipelineCreateInfo {
    const void* pNext = nullptr;
    uint32_t flags = 0;
    uint32_t stageCount = 0;
    const VkPipelineShaderStageCreateInfo* pStages = nullptr;
    const PipelineVertexInputStateCreateInfo* pVertexInputState = nullptr;
    const PipelineInputAssemblyStateCreateInfo* pInputAssemblyState = nullptr;
    const PipelineTessellationStateCreateInfo* pTessellationState = nullptr;
    const PipelineViewportStateCreateInfo* pViewportState = nullptr;
    const PipelineRasterizationStateCreateInfo* pRasterizationState = nullptr;
    const PipelineMultisampleStateCreateInfo* pMultisampleState = nullptr;
    const PipelineDepthStencilStateCreateInfo* pDepthStencilState = nullptr;
    const PipelineColorBlendStateCreateInfo* pColorBlendState = nullptr;
    const PipelineDynamicStateCreateInfo* pDynamicState = nullptr;
    PipelineLayout* layout = nullptr;
    SubpassInfo subpass{};
    const VkGraphicsPipelineCreateInfo* vulkan = nullptr;
};

// Creation flag of a pipeline that reads a fragment-shading-rate attachment.
constexpr uint32_t PIPELINE_CREATE_SHADING_RATE_ATTACHMENT = 0x200000;

uint32_t GetPipelineSampleCount(const GraphicsPipelineCreateInfo& createInfo);
void CopyGraphicProgramInfo(const Program& program, PipelineInfo& info, const GraphicsPipelineCreateInfo& createInfo);
void CopyComputeProgramInfo(const Program& program, PipelineInfo& info);
void SetDynStateInfo(const Program& program, PipelineInfo& info, ApiMode apiMode);
// What an internal graphics pipeline takes over from its program and create
// info before the per-variant state build.
void CopyInternalProgramInfo(const Program& program, PipelineInfo& info, const GraphicsPipelineCreateInfo& createInfo,
                             ApiMode apiMode);

class PipelineInternal;

// What the state translators read of a program's variant and of the blend
// object (fragment receives the fragment stage's part facts points at).
void FillStateFacts(const Program& program, const Blend* blend, const PipelineInfo& info, uint32_t variant,
                    StateTranslationFacts& facts, FragmentStageFacts& fragment);

template <typename Impl>
class PipelineCommon {
public:
    PipelineCommon(const CompileDeviceFacts& device, const BlendDeviceFacts& blendDevice,
                   const HostMemAllocator& allocator, PipelineCache* cache, ApiMode apiMode);
    ~PipelineCommon();
    PipelineCommon(const PipelineCommon&) = delete;
    PipelineCommon& operator=(const PipelineCommon&) = delete;

    const Utils::Vector<unsigned int>& GetPayloads() const { return m_payloads; }
    // The GLES flavour's PSO list, which the command buffer replays when
    // the dirty flag word asks; and the list that receives the multisample
    // instructions at creation.
    const Utils::Vector<unsigned int>& GetPsoPayloads() const { return m_psoPayloads; }
    const Utils::Vector<unsigned int>& GetPso1Payloads() const { return m_pso1Payloads; }
    Utils::Vector<unsigned int>& Payloads() { return m_payloads; }
    Utils::Vector<unsigned int>& PsoPayloads() { return m_pso1Payloads; }
    Program* GetProgram() const { return m_program; }
    const Blend* GetBlend() const { return m_blend; }
    const PipelineInfo& GetInfo() const { return m_info; }
    PipelineInfo& GetInfo() { return m_info; }
    const PipelineRecordingExtras& GetRecordingExtras() const { return m_extras; }
    PipelineRecordingExtras& RecordingExtras() { return m_extras; }
    bool IsBlendEnable() const { return m_blend != nullptr && m_blend->IsBlendEnable(); }
    // The pipeline blends in its fragment shader (a pipeline without a blend
    // object does not).
    bool HasBlendShader() const { return m_blend != nullptr && m_blend->HasProgramMode(); }
    ErrorCode FillBlendShaderPcOffsets(int* offsets, unsigned char count) const
    {
        return m_blend->FillBlendShaderPcOffsets(offsets, count);
    }
    uint32_t GetDirtyFlag() const { return m_dirtyFlag; }
    void CleanDirtyFlag(uint32_t mask) { m_dirtyFlag &= ~mask; }
    void SetDirty() { m_dirtyFlag |= CommandAreaDirty::PIPELINE; }
    bool IsUpdatedAfterBind() const { return m_updatedAfterBind; }
    const void* GetPreBinningPso() const { return m_preBinningPso; }
    // The CPU view of a GLES-flavour pipeline's command area (null for any
    // other); the memory belongs to the pipeline's memory allocator.
    uint8_t* GetCa() const { return m_commandArea; }
    // No ray-tracing pipeline is made: no group handles, no stack.
    ErrorCode GetRtShaderGroupHandles(unsigned, unsigned, unsigned long, void*) const { return EC_FAILURE; }
    VkDeviceSize GetRtShaderGroupStackSize(unsigned, VkShaderGroupShaderKHR) const { return 0; }
    // For tests that bind a program they built: the pipeline does not own it.
    void SetProgram(Program* program)
    {
        DeleteOwnedProgram();
        m_program = program;
        m_ownsProgram = false;
    }
    const HostMemAllocator& GetHostMemAlloctor() const { return m_hostMemAllocator; }

    // The draw-time depth-stencil placement from a command buffer's dynamic
    // values, into the PSO image that encoder patches.  The pipeline is
    // only read: command buffers recording in parallel with it each pass
    // their own pre-judged record.
    template <typename Enc>
    void SetDsdByDynState(Enc& encoder, uint32_t variant, const DynamicDepthStencilValues& dyn,
                          PreJudgedDrawInfo& preJudged) const
    {
        StateTranslationFacts facts;
        FragmentStageFacts fragment;
        FillStateFacts(*m_program, m_blend, m_info, variant, facts, fragment);
        Core::SetDsdByDynState(encoder, m_apiMode, m_info, variant, dyn, facts, preJudged);
    }

protected:
    ErrorCode InitBlend(const GraphicsPipelineCreateInfo& createInfo);
    ErrorCode CreateProgram();
    void DeleteOwnedProgram();

    CompileDeviceFacts m_device{};
    BlendDeviceFacts m_blendDevice{};
    HostMemAllocator m_hostMemAllocator;
    PipelineCache* m_pipelineCache;
    ApiMode m_apiMode;
    Blend* m_blend = nullptr;
    Program* m_program = nullptr;
    bool m_ownsProgram = false;
    PipelineInfo m_info{};
    PipelineRecordingExtras m_extras{};
    uint32_t m_dirtyFlag = 0;
    bool m_updatedAfterBind = false;
    void* m_preBinningPso = nullptr;
    uint8_t* m_commandArea = nullptr;
    Utils::Vector<unsigned int> m_payloads;
    Utils::Vector<unsigned int> m_pso1Payloads;
    Utils::Vector<unsigned int> m_psoPayloads;
};

class PipelineInternal : public PipelineCommon<PipelineInternal> {
public:
    // The mutable state of a GLES-flavour pipeline, which its flush reads.
    using PipelineFixedState = Core::PipelineFixedState<Program, PipelineColorBlendStateCreateInfo>;

    PipelineInternal(const CompileDeviceFacts& device, const BlendDeviceFacts& blendDevice,
                     const HostMemAllocator& allocator, PipelineCache* cache, ApiMode apiMode)
        : PipelineCommon(device, blendDevice, allocator, cache, apiMode),
          m_vertexInputPayloads(m_hostMemAllocator),
          m_memory(m_hostMemAllocator, device.devMemAllocator)
    {
    }

    ErrorCode Init(const GraphicsPipelineCreateInfo& createInfo);
    ErrorCode Init(const VkComputePipelineCreateInfo& createInfo, LinkResult* link);
    // A driver-internal pipeline.  It owns the create info's pipeline layout
    // from the start, whatever step fails, and deletes it with every set
    // layout the layout was made from.
    ErrorCode Init(const InternalPipelineCreateInfo& createInfo);
    // Prepares an empty GLES-flavour pipeline: its command area in GPU
    // memory, the pre-binning image, a blend object rebuilt at every flush
    // and the fixed state with the states its first bind encodes.  1 when
    // the command area cannot be had, 2 when host memory or the memory
    // allocator's binding fails, or the blend set-up's error.
    ErrorCode Init();
    // Attaches a program to a GLES-flavour pipeline (one prepared by Init()):
    // a whole program, or one stage of a program linked at the next flush.
    // The pipeline does not own what it is given.
    void UpdateProgram(Program* program, ShaderKind kind);
    PipelineFixedState* GetFixedState() const { return m_fixedState; }
    // A GLES-flavour pipeline re-encodes its dirty state into its PSO lists
    // (gles_state_flush.h); a Vulkan-flavour one has nothing to re-encode.
    // 3 for a GLES-flavour pipeline with no program to flush.
    ErrorCode FlushState();
    // The bind-time words: a GLES-flavour pipeline's program and
    // vertex-input words (and its program's PSO words once per variant
    // change); a Vulkan-flavour pipeline's main list.  Made for the
    // command-list and the payload-list encoders.
    template <typename Encoder>
    void FlushPayloads(Encoder& encoder)
    {
        const Utils::Vector<unsigned int>* lists[PIPELINE_BIND_PAYLOAD_LISTS] = {};
        const uint32_t count = TakeBindPayloads(lists);
        for (uint32_t i = 0; i < count; ++i) {
            encoder.Encode(*lists[i]);
        }
    }
    // The lists FlushPayloads appends, in order; a GLES-flavour pipeline's
    // pending program PSO words are taken by the call.
    uint32_t TakeBindPayloads(const Utils::Vector<unsigned int>* (&lists)[PIPELINE_BIND_PAYLOAD_LISTS]);
    // The variant a draw selected; a GLES-flavour pipeline re-encodes its
    // variant state at the next flush.
    void UpdateVariant(uint32_t variant);
    ~PipelineInternal();
    PipelineInternal(const PipelineInternal&) = delete;
    PipelineInternal& operator=(const PipelineInternal&) = delete;
    // The graphics steps after the program exists: the per-variant state
    // build and what follows it.  Init runs it; tests that bind a program of
    // their own (SetProgram) run it in place of Init.
    ErrorCode BuildGraphicsState(const GraphicsPipelineCreateInfo& createInfo);
    // What a pipeline table records of a slot holding this pipeline.
    PipelineTableSource GetTableSource() const;

private:
    ErrorCode BuildVariants(const GraphicsPipelineCreateInfo& createInfo);
    ErrorCode BuildVariant(const GraphicsPipelineCreateInfo& createInfo, uint32_t variant, uint8_t* pso,
                           Utils::Vector<unsigned int>& payloads);
    ErrorCode SetVertexInput(const GraphicsPipelineCreateInfo& createInfo, PayloadEncoder<1, CommandPayloads>& encoder,
                             PayloadEncoder<2, CommandPayloads>& pso, uint32_t variant);
    void SetBlendConstants(const GraphicsPipelineCreateInfo& createInfo, PayloadEncoder<1, CommandPayloads>& encoder);
    void ReleaseOwnedLayout();
    static Program* CreateLinkedProgram(void* user);
    template <typename Use>
    decltype(auto) WithGlesView(Use&& use);

    PipelineLayout* m_ownedLayout = nullptr;
    PipelineFixedState* m_fixedState = nullptr;
    Utils::Vector<unsigned int> m_vertexInputPayloads;
    BlendShaderCache* m_blendShaderCache = nullptr;
    // Declared last: destroyed first, before the common part lets go of
    // the command area it holds.
    PipelineMemoryAllocator m_memory;
};

extern template class PipelineCommon<PipelineInternal>;

// The VkPipeline front: every accessor returns the body's member.
class Pipeline : public PipelineInternal {
public:
    Pipeline(const CompileDeviceFacts& device, const BlendDeviceFacts& blendDevice, const HostMemAllocator& allocator,
             PipelineCache* cache, ApiMode apiMode)
        : PipelineInternal(device, blendDevice, allocator, cache, apiMode)
    {
    }
    // A pipeline with no device and no program, for tests that fill the
    // record and bind a program of their own (SetProgram).
    explicit Pipeline(const HostMemAllocator& allocator)
        : PipelineInternal(CompileDeviceFacts{}, BlendDeviceFacts{}, allocator, nullptr, ApiMode::VULKAN)
    {
    }
};

}  // namespace Core

#endif
