// The coarse-Z verdict of a graphics pipeline, judged once at creation:
// which coarse-Z uses its fixed state forbids for its draws, and whether
// its draws may use draw discard.  What is dynamic state is left to the
// command buffer's re-judge at draw time.
#ifndef UMD_VULKAN_PIPELINE_DRAW_ENHANCE_VERDICT_H
#define UMD_VULKAN_PIPELINE_DRAW_ENHANCE_VERDICT_H

#include <cstdint>

#include "umd/vulkan/pipeline/pipeline_info.h"

namespace Core {

struct GraphicsPipelineCreateInfo;
struct PipelineRasterizationStateCreateInfo;
struct SubpassInfo;

// Line topologies never use draw discard; every other value, the driver's
// own patch-list value 11 included, is judged like triangles.
constexpr bool DrawDiscardTopologyEligible(uint32_t topology)
{
    return topology != 1 && topology != 2 && topology != 6 && topology != 7;
}

// raster is the pipeline's rasterization state as the translators read
// it, null without one.
void CheckCzConstraintPipeline(const GraphicsPipelineCreateInfo& create,
                               const PipelineRasterizationStateCreateInfo* raster, PreJudgedDrawInfo& judged);
void CheckCzConstraint4DynPipeline(const GraphicsPipelineCreateInfo& create,
                                   const PipelineRasterizationStateCreateInfo& raster, uint32_t flags,
                                   PreJudgedDrawInfo& judged);

// Which attachments the pipeline's draws may write and whether they read
// depth or stencil; fields the analysis cannot judge stay at "everything".
void ComputeLdStOpInfo(const GraphicsPipelineCreateInfo& create, const SubpassInfo& subpass, LdStOpInfo& out);

}  // namespace Core

#endif
