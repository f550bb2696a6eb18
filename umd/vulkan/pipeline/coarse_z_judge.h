// Coarse Z judges, per pipeline, which of its uses the draws' fixed state
// forbids.  A pipeline whose depth, stencil or rasterization state is
// dynamic is re-judged at draw time from the command buffer's dynamic
// values, into the command buffer's own copy of the pre-judged record.
#ifndef UMD_VULKAN_PIPELINE_COARSE_Z_JUDGE_H
#define UMD_VULKAN_PIPELINE_COARSE_Z_JUDGE_H

#include <cstdint>

#include "umd/vulkan/pipeline/dynamic_state.h"
#include "umd/vulkan/pipeline/pipeline_info.h"

namespace Core {

// The direction a depth compare moves the nearest depth.
enum CompareOpDirect : uint32_t {
    COMPARE_DIRECT_LESS = 0,
    COMPARE_DIRECT_GREATER = 1,
    COMPARE_DIRECT_NEUTRAL = 2,
    COMPARE_DIRECT_NONE = 3,
};

CompareOpDirect CompareOpDirectOf(uint32_t compareOp);

// Re-judges the verdict from the record's depth, stencil, rasterizer-discard
// and depth-bias values.  The flat-viewport and partial-colour-write rules
// of the pipeline's own verdict are not part of it.
void CheckCzConstraintPipelineForDynamicState(const Dynstate& dynstate, PreJudgedDrawInfo& judged);

}  // namespace Core

#endif
