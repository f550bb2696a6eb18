/*
 * Collects the interpolated inputs of a fragment stage into descriptor elements. Add translates
 * one input through the three code-mapping functions, then asks MayMerge whether it can extend the
 * last element; otherwise it stores a new one and hands out a wait-station id. Only the last
 * element is considered, so the order of the Add calls decides what merges. AddPlaceholder
 * replaces whatever was collected. AdjustNadLocation and RemapNadAttrIndexWithoutPointCoord are
 * separate steps that Add does not perform.
 */
#include "umd/desc/nad_builder.h"

#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"

namespace Core {

namespace {

constexpr uint32_t SOURCE_KIND_SPECIAL = 1;
constexpr uint32_t SOURCE_KIND_MODE3 = 2;
constexpr uint32_t SOURCE_KIND_RCP_W = 3;
constexpr uint32_t STORAGE_CENTROID = 16;
constexpr uint32_t STORAGE_SAMPLE = 32;
// The compiler's qualifier code for flat, not the descriptor's: BY_QUALIFIER turns this 2 into
// GPU_NAD_INTERPOLATION_FLAT, which is 0.
constexpr uint32_t INTERPOLATION_FLAT_CODE = 2;
constexpr uint32_t TYPE_CODE_NO_MERGE_AT_1 = 80;
constexpr uint32_t MAX_ELEMENT_SIZE = 4;
// Up to 32 inputs fit with one element each. The comparison is strict, so 33 is the first total at
// which unrelated inputs may merge.
constexpr uint32_t MERGE_INPUTS_ABOVE = 32;

}  // namespace

GpuNadInterpolationMode NadInterpolationMode(uint32_t interpolation, uint32_t sourceKind)
{
    // Qualifier codes 0-4; a code past the table interpolates with
    // perspective, as the default qualifiers do.
    constexpr uint32_t BY_QUALIFIER[] = {2, 2, 0, 1, 3};
    uint32_t mode = interpolation < 5 ? BY_QUALIFIER[interpolation] : 2;
    switch (sourceKind) {
        case SOURCE_KIND_SPECIAL:
            // A special source is not interpolated with perspective: qualifier 0 maps to 2 and
            // becomes linear here, while flat and mode 3 stay as they are.
            mode = mode == 2 ? 1 : mode;
            break;
        case SOURCE_KIND_MODE3:
            mode = 3;
            break;
        case SOURCE_KIND_RCP_W:
            mode = 2;
            break;
        default:
            break;
    }
    return static_cast<GpuNadInterpolationMode>(mode);
}

GpuNadInterpolationLocation NadInterpolationLocation(uint32_t sourceKind, uint32_t storageQualifier)
{
    if (sourceKind == SOURCE_KIND_SPECIAL) {
        return GPU_NAD_LOCATION_SPECIAL;
    }
    if (storageQualifier == STORAGE_CENTROID) {
        return GPU_NAD_LOCATION_CENTROID;
    }
    return storageQualifier == STORAGE_SAMPLE ? GPU_NAD_LOCATION_SAMPLE : GPU_NAD_LOCATION_CENTER;
}

GpuNadTargetVgprSize NadTargetVgprSize(uint32_t interpolation, uint32_t baseType, uint32_t precision)
{
    // Tests the raw qualifier code, before any source kind overrides the mode. Precision 2 or 3
    // gives full size whatever the type.
    const bool flatInteger = interpolation == INTERPOLATION_FLAT_CODE && (baseType == 2 || baseType == 3);
    return GpuNadTargetVgprSize{flatInteger || precision == 2 || precision == 3 ? 1U : 0U};
}

GpuNadInterpolationLocation AdjustNadLocation(GpuNadInterpolationLocation location, bool sampleShading,
                                              uint32_t samples)
{
    if (location == GPU_NAD_LOCATION_SPECIAL) {
        return location;
    }
    // With sample shading the requested location no longer matters: at 4 samples a centroid input
    // moves to the sample, at 1 sample to the centre.
    if (sampleShading) {
        if (samples > 1) {
            return GPU_NAD_LOCATION_SAMPLE;
        }
        return location == GPU_NAD_LOCATION_CENTER ? location : GPU_NAD_LOCATION_CENTER;
    }
    if (location != GPU_NAD_LOCATION_SAMPLE) {
        return location;
    }
    return samples > 1 ? GPU_NAD_LOCATION_CENTER : GPU_NAD_LOCATION_CENTROID;
}

uint32_t RemapNadAttrIndexWithoutPointCoord(uint32_t attrIndex, uint32_t pointCoordIndex)
{
    if (attrIndex == pointCoordIndex) {
        return NAD_NO_ATTRIBUTE;
    }
    // With the point coordinate at 4, index 6 becomes 4 and index 3 stays. The upper bound keeps
    // the marker 128 from turning into 126.
    if (attrIndex >= pointCoordIndex && attrIndex < NAD_NO_ATTRIBUTE) {
        return attrIndex - 2;
    }
    return attrIndex;
}

bool NadBuilder::MayMerge(const NadElement& last, const NadInput& input, const NadElement& next) const
{
    // The pieces must touch and fit: an element at index 4 with 2 components takes only an input
    // at index 6, and 3 + 2 components exceed the limit of 4.
    if (last.attrIndex + last.elementSize != input.attrIndex || next.location == GPU_NAD_LOCATION_SPECIAL ||
        last.elementSize + next.elementSize > MAX_ELEMENT_SIZE) {
        return false;
    }
    // Pieces of one variable skip the comparisons below, and the element keeps the codes of its
    // first piece. The -1 test stops two inputs without a variable from counting as related.
    if (input.variableId != -1 && input.variableId == last.variableId) {
        return true;
    }
    if (m_config.mergeFlags == 0 || m_config.totalInputs <= MERGE_INPUTS_ABOVE ||
        input.attrIndex >= NAD_NO_ATTRIBUTE || (input.attrIndex == 1 && input.typeCode == TYPE_CODE_NO_MERGE_AT_1)) {
        return false;
    }
    // A half-size element with an odd component count ends on half a
    // register: nothing may follow it inside the element.
    if (last.targetVgprSize == 0 && last.elementSize % 2 == 1) {
        return false;
    }
    return last.mode == next.mode && last.location == next.location && last.waitStation == next.waitStation &&
           last.targetVgprSize == next.targetVgprSize;
}

DescErrorCode NadBuilder::Add(const NadInput& input)
{
    NadElement next;
    next.attrIndex = input.attrIndex;
    next.elementSize = PopCount(input.componentMask);
    next.mode = NadInterpolationMode(input.interpolation, input.sourceKind);
    next.location = NadInterpolationLocation(input.sourceKind, input.storageQualifier);
    next.targetVgprSize = NadTargetVgprSize(input.interpolation, input.baseType, input.precision);
    next.insertRcpW = GpuNadInsertRcpW{input.sourceKind == SOURCE_KIND_RCP_W ? 1U : 0U};
    next.vgpr = input.vgpr;
    next.variableId = input.variableId;
    // Any other kind counts as none, which also keeps the index into m_waitStations below within
    // 0-2.
    const bool waits = input.waitStation >= 1 && input.waitStation <= 3;
    next.waitStation = GpuNadWaitStationFlag{waits ? input.waitStation : 0U};

    // Tried before the capacity check, so a merge still succeeds with all 32 elements in use. It
    // consumes no wait-station id.
    if (m_count != 0 && MayMerge(m_elements[m_count - 1], input, next)) {
        m_elements[m_count - 1].elementSize += next.elementSize;
        return DESC_SUCCESS;
    }
    if (m_count >= DescLayout::Isd::NAD_COUNT) {
        return LogFail(DESC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "nadIndex is invalid the vaule is [%u]",
                       m_count);
    }
    if (waits) {
        uint32_t& counter = m_waitStations[input.waitStation - 1];
        if (counter >= NAD_WAIT_STATION_IDS) {
            return LogFail(DESC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "wait station %u has no id left for attribute [%u]", input.waitStation, m_count);
        }
        // The first element of a kind gets id 0 and the sixteenth 15, the most the four-bit field
        // holds. No failure can follow, so a refused input leaves the counters untouched.
        next.subWaitStationId = counter++;
    }
    m_elements[m_count++] = next;
    return DESC_SUCCESS;
}

void NadBuilder::AddPlaceholder()
{
    NadElement e;
    e.attrIndex = NAD_NO_ATTRIBUTE;
    e.elementSize = 2;
    e.mode = GPU_NAD_INTERPOLATION_LINEAR;
    e.location = GPU_NAD_LOCATION_CENTER;
    e.targetVgprSize = GpuNadTargetVgprSize{1};
    e.waitStation = GpuNadWaitStationFlag{1};
    e.subWaitStationId = 0;
    m_elements[0] = e;
    m_count = 1;
    // The placeholder holds id 0 of kind 1, so that counter stands at one.
    m_waitStations[0] = 1;
    m_waitStations[1] = 0;
    m_waitStations[2] = 0;
}

uint32_t NadBuilder::LowestVgpr() const
{
    if (m_count == 0) {
        return 0;
    }
    // Starting from a real element rather than 0 matters: 0 would win every comparison.
    uint32_t lowest = m_elements[0].vgpr;
    for (uint32_t i = 1; i < m_count; ++i) {
        lowest = m_elements[i].vgpr < lowest ? m_elements[i].vgpr : lowest;
    }
    return lowest;
}

}  // namespace Core
