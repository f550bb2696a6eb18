/*
 * Holds the rasterization decisions that need no encoder: provoking vertex, fragment shading rate
 * and interpolation location. Pipeline creation stores the static shading rate in PipelineInfo;
 * the enable adjustment later reads the sample facts from that record but takes its combiner
 * operations from the caller. The other two functions keep no state and return values that the
 * header's templates encode.
 */
#include "umd/vulkan/pipeline/raster_state.h"

#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/core/ext_struct.h"
#include "umd/utils/dbg/dbg_log.h"

namespace Core {

KREL_EXT_STRUCT_TYPE(VkPipelineFragmentShadingRateStateCreateInfoKHR,
                     VK_STRUCTURE_TYPE_PIPELINE_FRAGMENT_SHADING_RATE_STATE_CREATE_INFO_KHR);

namespace {
// Reversed from VkProvokingVertexModeEXT, where first is 0 and last is 1, so the API value cannot
// be cast.
constexpr uint32_t PROVOKING_FIRST = 1;
constexpr uint32_t PROVOKING_LAST = 0;
constexpr uint32_t LOCATION_CENTER = 0;
constexpr uint32_t LOCATION_CENTROID = 1;
constexpr uint32_t LOCATION_SAMPLE = 2;
constexpr uint32_t COMBINER_OP_REPLACE = 1;
constexpr uint32_t COMBINER_OP_MIN = 2;
}  // namespace

uint32_t ProvokingVertexOf(const PipelineRasterizationStateCreateInfo& raster)
{
    if (raster.extInfo != nullptr && raster.extInfo->hasProvokingVertex != 0) {
        return raster.extInfo->provokingVertexLast != 0 ? PROVOKING_LAST : PROVOKING_FIRST;
    }
    return PROVOKING_FIRST;
}

void TranslateFragmentShadingRateState(const void* extensionChain, PipelineInfo& info)
{
    // With a dynamic rate the record's rate fields stay untouched.
    if (DynamicState::IsStateDynamic(info.dynamicStateMask, VK_DYNAMIC_STATE_FRAGMENT_SHADING_RATE_KHR)) {
        return;
    }
    const auto* state = FindExtStruct<VkPipelineFragmentShadingRateStateCreateInfoKHR>(extensionChain);
    // No state means 1x1 with both combiners at KEEP, which leaves the rate trivial.
    if (state == nullptr) {
        info.combinerOps[0] = 0;
        info.combinerOps[1] = 0;
        info.shadingRateNonTrivial = 0;
        info.fragmentSize = Extent2D{1, 1};
        return;
    }
    // The application's enumerant may be any 32-bit value.
    info.combinerOps[0] = SanitizeCombinerOp(static_cast<uint32_t>(state->combinerOps[0]));
    info.combinerOps[1] = SanitizeCombinerOp(static_cast<uint32_t>(state->combinerOps[1]));
    info.shadingRateNonTrivial = 1;
    info.fragmentSize = Extent2D{state->fragmentSize.width, state->fragmentSize.height};
}

// Only ever clears enable, so the caller must set it beforehand.
void AdjustFragmentShadingRateEnable(const PipelineInfo& info, const FragmentStageFacts* fragment,
                                     FragmentShadingRateEnableStatus& status, const uint32_t (&ops)[2])
{
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableVRS)) {
        KREL_LOG_INFO(LOG_MODULE_CORE, "VRS(fragment shading rate) is disabled by gpu_mutable_config.ini");
        status.enable = 0;
        return;
    }
    // Sample-rate shading and tile reads of a multisampled target need
    // every sample shaded: a coarser rate would drop them.
    const bool forcesSampleShading = fragment != nullptr && fragment->forcesSampleShading;
    const bool loadsTileData = fragment != nullptr && fragment->loadsTileData;
    // Tile reads block a coarse rate only above one sample.
    const bool allowed =
        info.sampleShadingForced == 0 && !forcesSampleShading && !(loadsTileData && info.sampleCount > 1);
    // ops[1] combines with the attachment rate, which counts as 1x1 when there is no attachment.
    // REPLACE and MIN then always give 1x1, for example min(2x2, 1x1), while KEEP, MAX and MUL can
    // stay coarse.
    const bool changesRate = status.imageEnable == 1 || (ops[1] != COMBINER_OP_REPLACE && ops[1] != COMBINER_OP_MIN);
    if (!(allowed && status.drawValueEnable == 1 && changesRate)) {
        status.enable = 0;
    }
}

uint32_t PipelineConstraint::PatchNadForInterpolationLocation(bool sampleShading, uint32_t samples, uint32_t location)
{
    if (sampleShading) {
        // A sample count of 0 is handled like 1 here.
        if (samples < 2 && (location == LOCATION_CENTROID || location == LOCATION_SAMPLE)) {
            return LOCATION_CENTER;
        }
        if (samples >= 2 && (location == LOCATION_CENTER || location == LOCATION_CENTROID)) {
            return LOCATION_SAMPLE;
        }
        return location;
    }
    // For example, location 2 becomes 1 with one sample and 0 with four; centre and centroid pass
    // through.
    if (location == LOCATION_SAMPLE) {
        return samples < 2 ? LOCATION_CENTROID : LOCATION_CENTER;
    }
    return location;
}

}  // namespace Core
