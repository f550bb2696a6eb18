/*
 * Keeps the depth clamp of the bound PSO in step with the z-scale bypass state while commands are
 * recorded. A bind resets the tracked clamp to the pipeline's baked value, then either takes the
 * bypass from the pipeline or, with a dynamic viewport, checks against the bypass already held.
 * When the check finds a mismatch, the patch step rewrites the PSO pointer in the draw-call
 * descriptor, so it has to run after the bind wrote that pointer.
 */
#include "umd/vulkan/cmdbuf/command_buffer_constraint.h"

#include "umd/desc/dcd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/pso.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/cjd_spliter.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/shader/program_front.h"

namespace Core {

namespace {

// The PSO's fields are addressed as if it started at this descriptor bit;
// the draw-call descriptor lies at bit 1536 of the command list's space.
constexpr unsigned PSO_BASE_BIT = 20992;
constexpr unsigned DCD_BASE_BIT = 1536;
constexpr uint32_t PSO_ALIGNMENT = 64;
constexpr uint32_t DYNAMIC_VIEWPORT_BIT = 1;

}  // namespace

ErrorCode CommandBufferConstraintInternal::BindGraphicPipeline(const PipelineConstraintCfgInfo& cfg,
                                                               CommandMemAllocator* memory,
                                                               PayloadEncoder<1, CommandListPool>& encoder,
                                                               uint32_t* updateMask)
{
    if (cfg.pipelineInfo == nullptr) {
        return EC_SUCCESS;
    }
    // The bind has just pointed the draw-call descriptor at the variant's
    // own PSO.
    m_depthClampEnable = cfg.pipelineInfo->depthClampEnabled != 0;
    // With a dynamic viewport the pipeline can't decide the bypass, so m_zScaleBypass keeps its
    // earlier value and the clamp is checked against it.
    if ((cfg.pipelineInfo->dynamicStateMask & DYNAMIC_VIEWPORT_BIT) != 0) {
        return CheckZScale(cfg, memory, encoder, updateMask);
    }
    m_zScaleBypass = cfg.pipelineInfo->depthRangeCollapsed != 0;
    return EC_SUCCESS;
}

ErrorCode CommandBufferConstraintInternal::CheckZScale(const PipelineConstraintCfgInfo& cfg,
                                                       CommandMemAllocator* memory,
                                                       PayloadEncoder<1, CommandListPool>& encoder,
                                                       uint32_t* updateMask)
{
    if (cfg.apiMode == ApiMode::GLES || cfg.program == nullptr || cfg.pipelineInfo == nullptr || memory == nullptr) {
        return EC_SUCCESS;
    }
    const bool baked = cfg.pipelineInfo->depthClampEnabled != 0;
    bool patch = false;
    bool clamp = false;
    // Bypass on while the clamp is off: turn it on. After binding a pipeline with baked clamp 0
    // under the bypass, this gives patch and clamp both true.
    if (m_zScaleBypass && !m_depthClampEnable) {
        patch = true;
        clamp = true;
    } else if (!m_zScaleBypass && !baked && m_depthClampEnable) {
        patch = true;
    } else if (m_zScaleBypass && m_depthClampEnable && cfg.variant != m_variantIndex) {
        // Another variant under the bypass: its own PSO is what the bind
        // pointed at, so it gets its clamping copy too.
        patch = true;
        clamp = true;
    }
    if (!patch) {
        // Remembered even without a patch, so that a later call under the bypass can tell that the
        // variant changed.
        m_variantIndex = cfg.variant;
        return EC_SUCCESS;
    }
    m_depthClampEnable = clamp;
    if (clamp) {
        m_variantIndex = cfg.variant;
    }
    return ProgramConstraintInternal::PatchDepthClamp(cfg, encoder, *memory, clamp, updateMask);
}

template <typename Encoder>
ErrorCode ProgramConstraintInternal::PatchDepthClamp(const PipelineConstraintCfgInfo& cfg, Encoder& encoder,
                                                     CommandMemAllocator& memory, bool depthClamp,
                                                     uint32_t* updateMask)
{
    const uint64_t source = cfg.program->GetVariantInfo(cfg.variant).psoAddress;
    if (source == 0) {
        return EC_SUCCESS;
    }
    uint64_t target = source;
    // A copy is needed only when the wanted clamp differs from the baked one. The source PSO
    // belongs to the program and is left unmodified.
    if (depthClamp != (cfg.pipelineInfo->depthClampEnabled != 0)) {
        const uint64_t copy = memory.AllocSameVa(PROGRAM_PSO_BYTES, PSO_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA, nullptr);
        if (copy == 0) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        (void)memcpy_s(reinterpret_cast<void*>(copy), PROGRAM_PSO_BYTES, reinterpret_cast<const void*>(source),
                       PROGRAM_PSO_BYTES);
        PayloadEncoder<2, CommandListPool> pso(nullptr, reinterpret_cast<void*>(copy), PROGRAM_PSO_BYTES,
                                               PSO_BASE_BIT);
        GpuDsdSetDepthClampEnableEncode(pso, static_cast<GpuDsdDepthClampEnable>(depthClamp ? 1 : 0),
                                        GpuPsoGetDsdOffset(PSO_BASE_BIT));
        target = copy;
    }
    encoder.SetDescHeaderCount(1);
    GpuDcdSetPsoPtrEncode(encoder, target, DCD_BASE_BIT);
    if (updateMask != nullptr) {
        *updateMask |= DEPTH_CLAMP_UPDATE_MASK;
    }
    return EC_SUCCESS;
}

// The template is defined in this .cpp, so callers elsewhere can link only against encoder types
// instantiated here.
template ErrorCode ProgramConstraintInternal::PatchDepthClamp(const PipelineConstraintCfgInfo&,
                                                              PayloadEncoder<1, CommandListPool>&,
                                                              CommandMemAllocator&, bool, uint32_t*);

}  // namespace Core
