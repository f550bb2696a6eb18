// The GLES-flavour side of a pipeline object: its empty preparation and the
// attaching of programs.  Such a pipeline keeps no per-variant images: every
// bind re-encodes the dirty part of its fixed state (gles_state_flush.h).
#include <cstring>

#include "umd/desc/pso.h"
#include "umd/vulkan/pipeline/gles_program_access.h"
#include "umd/vulkan/pipeline/gles_state_flush.h"
#include "umd/vulkan/pipeline/pipeline.h"

namespace Core {

namespace {

// Bit position of the PSO within the command area. Both encoders in Init() write PSO fields
// against it: the host copy holds the PSO alone, so its encoder is based here, while the command
// area's encoder starts at bit 0.
constexpr unsigned PSO_BASE = DescLayout::Pso::STATE_BASE_BIT;
constexpr uint32_t PRE_BINNING_PSO_ALIGNMENT = 64;
static_assert(SHADER_KIND_WHOLE_PROGRAM == LINKED_PROGRAM_SLOT, "a whole program takes the linked program's slot");

using GlesView = GlesPipelineView<Program, Blend, PipelineColorBlendStateCreateInfo, BlendShaderCache>;

}  // namespace

// The program separate stages link into: the pipeline's own, made on its
// host allocator without pipeline cache.
Program* PipelineInternal::CreateLinkedProgram(void* user)
{
    // WithGlesView() hands this function over together with its own this pointer, which comes back
    // here as user.
    auto* self = static_cast<PipelineInternal*>(user);
    return self->m_hostMemAllocator.NewObject<Program>(self->m_device, self->m_hostMemAllocator, nullptr,
                                                       self->m_apiMode);
}

// The members the flush works on, for a prepared GLES-flavour pipeline.
template <typename Use>
decltype(auto) PipelineInternal::WithGlesView(Use&& use)
{
    // The view dereferences m_fixedState, so a caller has to rule out null first, as FlushState()
    // and TakeBindPayloads() do.
    GlesView view{m_program,
                  m_blend,
                  m_info,
                  m_psoPayloads,
                  m_pso1Payloads,
                  m_vertexInputPayloads,
                  static_cast<uint8_t*>(m_preBinningPso),
                  m_dirtyFlag,
                  m_updatedAfterBind,
                  *m_fixedState,
                  m_blendShaderCache,
                  &CreateLinkedProgram,
                  this};
    return use(view);
}

ErrorCode PipelineInternal::FlushState()
{
    if (m_fixedState == nullptr) {
        return EC_SUCCESS;
    }
    // Separately attached stages may still have no linked program. A null m_program is accepted
    // only in that case, because the flush gets CreateLinkedProgram to make one.
    const bool linkPending = m_fixedState->separateProgram == 1 && m_fixedState->linkStageMask != 0;
    if (m_blend == nullptr || (m_program == nullptr && !linkPending)) {
        return EC_FAILURE;
    }
    return WithGlesView([](GlesView& view) { return Core::FlushState(view); });
}

namespace {

// Collects the lists the flush hands over, in its order, for the caller's
// encoder to append.
struct BindPayloadCollector {
    void Encode(const Utils::Vector<unsigned int>& words)
    {
        // The bound keeps count within the caller's array; a list beyond it is dropped.
        if (count < PIPELINE_BIND_PAYLOAD_LISTS) {
            // Only the address is kept, so the vector has to stay alive and unmoved until the
            // caller has appended it.
            lists[count++] = &words;
        }
    }
    const Utils::Vector<unsigned int>** lists;
    uint32_t count;
};

}  // namespace

// Returns how many leading entries of lists are valid; entries from that count on are left
// unwritten.
uint32_t PipelineInternal::TakeBindPayloads(const Utils::Vector<unsigned int>* (&lists)[PIPELINE_BIND_PAYLOAD_LISTS])
{
    // Without fixed state nothing is re-encoded at bind: the prebuilt payloads go out as the
    // single list.
    if (m_fixedState == nullptr) {
        lists[0] = &m_payloads;
        return 1;
    }
    if (m_program == nullptr) {
        return 0;
    }
    BindPayloadCollector collector{lists, 0};
    WithGlesView([&collector](GlesView& view) { Core::FlushPayloads(view, collector); });
    return collector.count;
}

void PipelineInternal::UpdateVariant(uint32_t variant)
{
    m_info.variant = variant;
    if (m_fixedState != nullptr) {
        m_fixedState->dirtyFlags |= GLES_DIRTY_VARIANT;
    }
}

ErrorCode PipelineInternal::Init()
{
    ErrorCode result = m_memory.Init();
    if (result != EC_SUCCESS) {
        return result;
    }
    DeviceMemory* area = m_memory.Alloc(PIPELINE_COMMAND_AREA_BYTES, PIPELINE_COMMAND_AREA_ALIGNMENT,
                                        DEV_MEM_TYPE_INTERNAL, PIPELINE_COMMAND_AREA_MEMORY_USAGE, result);
    if (area == nullptr) {
        return result;
    }
    // The area is filled through its CPU address, by the memset and the encoder below, so an
    // unmapped one cannot be used.
    if (area->GetCpuAddr() == 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    m_commandArea = reinterpret_cast<uint8_t*>(area->GetCpuAddr());
    (void)memset(m_commandArea, 0, PIPELINE_COMMAND_AREA_BYTES);

    void* preBinning = m_hostMemAllocator.Allocate(PROGRAM_PSO_BYTES, PRE_BINNING_PSO_ALIGNMENT);
    if (preBinning == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    (void)memset(preBinning, 0, PROGRAM_PSO_BYTES);
    m_preBinningPso = preBinning;
    PayloadEncoder<2, CommandPayloads> preBinningImage(nullptr, preBinning, PROGRAM_PSO_BYTES, PSO_BASE);
    GpuPsoSetNumVpEncode(preBinningImage, 1U, PSO_BASE);
    // Set in the pre-binning copy only; the command area's own PSO gets just the viewport count
    // further down.
    GpuPsoSetRenderingDisableEncode(preBinningImage, static_cast<GpuPsoRenderingDisable>(1), PSO_BASE);

    m_blend = m_hostMemAllocator.NewObject<Blend>(m_blendDevice, m_hostMemAllocator, m_apiMode);
    if (m_blend == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // The whole area, from bit 0: the blend descriptors land in its PSO part.
    PayloadEncoder<2, CommandPayloads> commandArea(nullptr, m_commandArea, PIPELINE_COMMAND_AREA_BYTES, 0);
    result = m_blend->Init(commandArea);
    if (result != EC_SUCCESS) {
        return result;
    }

    // The other methods take a non-null m_fixedState as the sign of a prepared pipeline. It is
    // therefore created after the command area, the pre-binning copy and the blend object, and no
    // step after it can fail.
    m_fixedState = m_hostMemAllocator.NewObject<PipelineFixedState>();
    if (m_fixedState == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_fixedState->dirtyFlags = GLES_DIRTY_INITIAL;
    m_fixedState->patchControlPoints = 3;

    m_info.subpass.depthStencilFormat = 0;
    GpuPsoSetNumVpEncode(commandArea, 1U, PSO_BASE);
    // Placed after the last CPU write to the command area here, the viewport count; a write added
    // below would miss this call.
    m_memory.Sync();
    return EC_SUCCESS;
}

void PipelineInternal::UpdateProgram(Program* program, ShaderKind kind)
{
    if (m_fixedState == nullptr) {
        return;  // not a prepared GLES-flavour pipeline
    }
    PipelineFixedState& fixed = *m_fixedState;
    if (kind == SHADER_KIND_WHOLE_PROGRAM) {
        // Clearing this also ends a pending link in FlushState(), although linkStageMask keeps its
        // bits. A null program leaves the current one attached.
        fixed.separateProgram = 0;
        if (program != nullptr) {
            // Given, not owned: the destructor leaves it alone.
            DeleteOwnedProgram();
            // Has to run before the assignment below, which overwrites the pointer to a program
            // the pipeline may own.
            m_program = program;
            m_info.variant = program->GetVariant(nullptr);
        }
    } else if (kind < SEPARATE_STAGE_SLOTS) {
        fixed.separateProgram = 1;
        fixed.stagePrograms[kind] = program;
        // One bit per slot: kind 1 adds the value 2. A null program sets its bit too, so emptying
        // a slot also counts as a change to link.
        fixed.linkStageMask |= 1U << kind;
    }
    fixed.dirtyFlags |= GLES_DIRTY_VARIANT;
    // A nonzero key stems from the programs attached before, so it is reset along with its dirty
    // word.
    if (fixed.variantProgramKey != 0) {
        fixed.variantProgramKey = 0;
        fixed.variantProgramDirty = 0;
    }
    m_updatedAfterBind = true;
}

}  // namespace Core
