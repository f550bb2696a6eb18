// Depth clamp under z-scale bypass.  A viewport whose depth range collapses
// is written with its depth scale bypassed, and while that holds the PSO a
// draw uses must clamp depth.  Pipelines bake their clamp into one PSO per
// program variant, so the command buffer points the draw-call descriptor
// at a clamping copy of it, and back at the variant's own when the
// bypass ends.
#ifndef UMD_VULKAN_CMDBUF_COMMAND_BUFFER_CONSTRAINT_H
#define UMD_VULKAN_CMDBUF_COMMAND_BUFFER_CONSTRAINT_H

#include <cstdint>

#include "umd/desc/payload_encoder.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/pipeline/pipeline.h"

namespace Core {

class CommandListPool;
class CommandMemAllocator;

// What the constraint checks learn of the bound graphics pipeline: the
// command buffer's API mode, the program (null when none is bound), its
// variant in use and the pipeline's info record.
struct PipelineConstraintCfgInfo {
    ApiMode apiMode = ApiMode::VULKAN;
    const Program* program = nullptr;
    uint32_t variant = 0;
    const PipelineInfo* pipelineInfo = nullptr;
};

// The update-mask bits a re-pointed draw-call descriptor dirties.
constexpr uint32_t DEPTH_CLAMP_UPDATE_MASK = 3;

class CommandBufferConstraintInternal {
public:
    // Each bind of a graphics pipeline or of a new variant of its program.
    ErrorCode BindGraphicPipeline(const PipelineConstraintCfgInfo& cfg, CommandMemAllocator* memory,
                                  PayloadEncoder<1, CommandListPool>& encoder, uint32_t* updateMask);
    // Remembers the viewport's bypass flag; with a program bound, runs the
    // check, whose non-zero result the caller records.
    ErrorCode SetViewport(bool zScaleBypass, const PipelineConstraintCfgInfo& cfg, CommandMemAllocator* memory,
                          PayloadEncoder<1, CommandListPool>& encoder, uint32_t* updateMask)
    {
        m_zScaleBypass = zScaleBypass;
        if (cfg.program == nullptr) {
            return EC_SUCCESS;
        }
        return CheckZScale(cfg, memory, encoder, updateMask);
    }
    ErrorCode CheckZScale(const PipelineConstraintCfgInfo& cfg, CommandMemAllocator* memory,
                          PayloadEncoder<1, CommandListPool>& encoder, uint32_t* updateMask);
    bool IsZScaleBypass() const { return m_zScaleBypass; }
    bool GetDepthClampEnable() const { return m_depthClampEnable; }
    uint32_t GetVariantIndex() const { return m_variantIndex; }

private:
    bool m_zScaleBypass = false;
    bool m_depthClampEnable = false;
    uint32_t m_variantIndex = 0;
};

}  // namespace Core

#endif
