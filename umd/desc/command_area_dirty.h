// The change bits of the command area: bit n marks sub-area n (in the
// area's order: Bca, Cca, Rtca, Ssca, Misc) as changed since its last
// stored copy.  The command buffer keeps the mask (commandAreaDirtyMask);
// pipelines keep the bits their state writes raise and hand them to it at
// bind.  Writers only OR bits in; the store of a job's area clears them.
#ifndef UMD_DESC_COMMAND_AREA_DIRTY_H
#define UMD_DESC_COMMAND_AREA_DIRTY_H

#include <cstdint>

namespace Core::CommandAreaDirty {

enum Bit : uint32_t {
    // Binning area: the job descriptor, its draw-call descriptor and what
    // that points at.
    BJD = 1U << 0,
    DCD = 1U << 1,
    BINDLESS = 1U << 2,
    DSC = 1U << 3,
    DYD = 1U << 4,
    // Compute area.
    CJD = 1U << 5,
    CSD = 1U << 6,
    COMP_BINDLESS = 1U << 7,
    // Ray-tracing area: its job and its bindless block.
    RT_JOB = 1U << 8,
    RT_BINDLESS = 1U << 10,
    // Subpass-shading area.
    SSDCD = 1U << 11,
    SSDSC = 1U << 12,
    SS_BINDLESS = 1U << 13,
    // Miscellaneous area.  Bit 14 is no store: the vertex-buffer commands
    // set it so that the next draw builds a new vertex-buffer array even
    // when its binding count is unchanged.
    VERTEX_BINDINGS = 1U << 14,
    INTERNAL_UNIFORM = 1U << 15,
    PSO = 1U << 18,
};

// A changed sub-area brings every sub-area on its pointer path up to the
// job descriptor, because the pointer to its new copy is written into the
// parent.
constexpr uint32_t DRAW = BJD | DCD;
constexpr uint32_t DRAW_BINDLESS = DRAW | BINDLESS;
constexpr uint32_t DRAW_SBD = DRAW | DSC;
constexpr uint32_t DRAW_TABLES = DRAW | BINDLESS | DSC;
constexpr uint32_t DYNAMIC_STATE = DRAW | DYD;
// The viewport also reaches the internal uniform block, which the emulated
// stages read its extent from.
constexpr uint32_t VIEWPORT = DYNAMIC_STATE | INTERNAL_UNIFORM;
constexpr uint32_t DRAW_PSO = DRAW | PSO;
constexpr uint32_t PIPELINE = DYNAMIC_STATE | PSO;
constexpr uint32_t RAY_TRACING = RT_JOB | RT_BINDLESS;
constexpr uint32_t SUBPASS_SHADING_BINDLESS = SSDCD | SS_BINDLESS;
constexpr uint32_t SUBPASS_SHADING = SSDCD | SSDSC | SS_BINDLESS;
// Every sub-area: the PSO is the last.
constexpr uint32_t ALL = (PSO << 1) - 1U;

}  // namespace Core::CommandAreaDirty

#endif
