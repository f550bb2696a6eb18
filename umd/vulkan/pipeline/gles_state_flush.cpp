/*
 * Derives one flag telling whether fragment size or combiners depart from 1x1 and zero, for both
 * shading-rate setters.
 */
#include "umd/vulkan/pipeline/gles_state_flush.h"

#include <cmath>

namespace Core {

void RefreshShadingRateNonTrivial(PipelineInfo& info, uint32_t& dirtyFlags)
{
    const bool trivial = info.fragmentSize.width == 1 && info.fragmentSize.height == 1 && info.combinerOps[0] == 0 &&
                         info.combinerOps[1] == 0;
    info.shadingRateNonTrivial = trivial ? 0 : 1;
    // Raised even if the flag stays 1: going from 2x2 to 1x2 must still re-encode the size.
    dirtyFlags |= GLES_DIRTY_SHADING_RATE;
}

}  // namespace Core
