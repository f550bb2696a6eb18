// Building the normal-attribute descriptors of a fragment stage: one
// element per interpolated input, in the order the stage lists its inputs,
// with the codes the compiler's input records map to, the wait-station
// numbering and the merging of adjacent pieces into one element.  The
// elements are collected first and written afterwards, because a merge
// rewrites the size of the element before it.
#ifndef UMD_DESC_NAD_BUILDER_H
#define UMD_DESC_NAD_BUILDER_H

#include <array>
#include <cstdint>

#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/isd.h"

namespace Core {

// What the compiler's records say of one interpolated input.
struct NadInput {
    // First PEB component of the input's data.
    uint32_t attrIndex = 0;
    // One bit per component the input has.
    uint32_t componentMask = 0;
    // The compiler's interpolation qualifier code, 0-4.
    uint32_t interpolation = 0;
    // 0 none; 1, 2 and 3 are the compiler's special sources.
    uint32_t sourceKind = 0;
    // Storage qualifier: 16 centroid, 32 sample, anything else the centre.
    uint32_t storageQualifier = 0;
    // 0 no wait station, else the wait-station kind 1-3.
    uint32_t waitStation = 0;
    uint32_t baseType = 0;
    uint32_t precision = 0;
    // The variable the piece belongs to; -1 for none.
    int32_t variableId = -1;
    uint32_t typeCode = 0;
    // Shader register the input lands in.
    uint32_t vgpr = 0;
};

// The stage-wide facts the merging depends on.
struct NadBuildConfig {
    // The stage configuration's first flag word: 0 lets only pieces of one
    // variable merge.
    uint32_t mergeFlags = 0;
    // All inputs of the fragment stage; unrelated inputs merge only past 32.
    uint32_t totalInputs = 0;
};

struct NadElement {
    uint32_t attrIndex = 0;
    uint32_t elementSize = 0;   // components, 1-4
    GpuNadInterpolationMode mode{};
    GpuNadInterpolationLocation location{};
    GpuNadWaitStationFlag waitStation{};
    uint32_t subWaitStationId = 0;
    GpuNadTargetVgprSize targetVgprSize{};
    GpuNadInsertRcpW insertRcpW{};
    uint32_t vgpr = 0;
    int32_t variableId = -1;
};

// The field codes of one input, before any merge.
GpuNadInterpolationMode NadInterpolationMode(uint32_t interpolation, uint32_t sourceKind);
GpuNadInterpolationLocation NadInterpolationLocation(uint32_t sourceKind, uint32_t storageQualifier);
GpuNadTargetVgprSize NadTargetVgprSize(uint32_t interpolation, uint32_t baseType, uint32_t precision);

// A location rewritten for the pipeline's sample state; location 3 stays.
GpuNadInterpolationLocation AdjustNadLocation(GpuNadInterpolationLocation location, bool sampleShading,
                                              uint32_t samples);

// An attribute index once the point coordinate (two components from
// pointCoordIndex) has left the PEB: its own index becomes 128 and the
// indices behind it below 128 drop by two.
uint32_t RemapNadAttrIndexWithoutPointCoord(uint32_t attrIndex, uint32_t pointCoordIndex);

constexpr uint32_t NAD_NO_ATTRIBUTE = 128;
constexpr uint32_t NAD_WAIT_STATION_IDS = 16;

class NadBuilder {
public:
    explicit NadBuilder(const NadBuildConfig& config) : m_config(config) {}

    // Appends the input to the previous element when it may merge, else
    // starts a new element.  Refuses (3, logged) an element index past 31
    // and a 17th element of one wait-station kind, whose id would not fit.
    DescErrorCode Add(const NadInput& input);

    // The one element of a fragment stage without varyings.
    void AddPlaceholder();

    uint32_t Count() const { return m_count; }
    const NadElement& Element(uint32_t i) const { return m_elements[i]; }
    // Elements of wait-station kind 1-3.
    uint32_t WaitStationCount(uint32_t kind) const { return kind >= 1 && kind <= 3 ? m_waitStations[kind - 1] : 0; }
    // The lowest register of the elements; 0 without elements.
    uint32_t LowestVgpr() const;

    // Every field of every element, at the elements of the Isd at isdBase.
    template <typename E>
    void Write(E& encoder, unsigned isdBase) const
    {
        for (uint32_t i = 0; i < m_count; ++i) {
            const NadElement& n = m_elements[i];
            const unsigned base = GpuIsdGetNadArrayElemOffset(i, isdBase);
            GpuNadSetAttrIndexEncode(encoder, static_cast<unsigned short>(n.attrIndex), base);
            GpuNadSetElementSizeEncode(encoder, static_cast<unsigned short>(n.elementSize), base);
            GpuNadSetInterpolationModeEncode(encoder, n.mode, base);
            GpuNadSetInterpolationLocationEncode(encoder, n.location, base);
            GpuNadSetWaitStationFlagEncode(encoder, n.waitStation, base);
            if (n.waitStation != 0) {
                GpuNadSetSubWaitStationIdEncode(encoder, static_cast<unsigned short>(n.subWaitStationId), base);
            }
            GpuNadSetTargetVgprSizeEncode(encoder, n.targetVgprSize, base);
            GpuNadSetInsertRcpWEncode(encoder, n.insertRcpW, base);
        }
    }

private:
    bool MayMerge(const NadElement& last, const NadInput& input, const NadElement& next) const;

    NadBuildConfig m_config;
    std::array<NadElement, DescLayout::Isd::NAD_COUNT> m_elements{};
    uint32_t m_count = 0;
    uint32_t m_waitStations[3] = {};
};

}  // namespace Core

#endif
