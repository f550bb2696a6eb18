// The pipeline-state descriptor of an application draw, built whole from
// the draw state: which stages run and with which executables, the
// topology and tessellator, the vertex inputs, and the fragment side (its
// interpolation, depth-stencil, raster and blend descriptors).
#ifndef GLES_CSTATE_DRAW_PSO_CSTATE_PSO_BUILD_H
#define GLES_CSTATE_DRAW_PSO_CSTATE_PSO_BUILD_H

#include <stdint.h>

#include "gles/cstate/draw/pso/cstate_blend_desc.h"
#include "gles/cstate/draw/pso/cstate_pso_fragment.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"
#include "gles/cstate/draw/pso/cstate_vertex_inputs.h"

struct cpom_variant_entry;
struct cstate_dcd;
struct cstate_draw_record;
struct cstate_draw_state;
struct cstate_job_request;
struct cstate_stage_program_info;

// What an application draw reads of its program besides the executables
// the draw state's variant slots hold (vertex variants A and B, the
// fragment variant).  The draw path hands it in through the draw state's
// `draw_program` (a program-object draw's is filled by the program
// layer's hand-over: the geometry emulation's executables, linked-program
// properties, vertex inputs, blend inputs, the fragment stage's blend-shader
// linkage), and a draw without one is refused (3).
struct cstate_draw_program {
    // The control-stage executables, by whether the vertex stage reads the
    // instance index (the evaluation stage's is the draw state's selected
    // variant; a tessellated draw whose chosen one has no code is refused
    // (3)); the geometry emulation's binning and rendering executables.
    const cpom_variant_entry* tess_control[2];
    const cpom_variant_entry* geometry_binning;
    const cpom_variant_entry* geometry_rendering;
    // The evaluation stage's layout (none: the tessellator is off).
    uint8_t has_tess_layout;
    cstate_tess_layout tess_layout;
    // The linked program: present (an ES 2.0+ program record), whether its
    // last vertex-processing stage writes the position, its flat and
    // perspective masks, and the last vertex-stage executable's masks
    // (what an ES 1.1 draw uses).
    uint8_t has_program_record;
    uint8_t last_stage_writes_position;
    uint32_t flat_mask;
    uint32_t perspective_mask;
    uint32_t executable_flat_mask;
    uint32_t executable_perspective_mask;
    // The fragment executable's interpolation setup source (a null filled
    // descriptor takes the executable's own) and its fix-up inputs.
    cstate_isd_source isd;
    cstate_fragment_program fragment;
    // Fragment program properties: output type, coverage property (the
    // channels the executable writes to colour output 0: alpha to
    // coverage needs a colour 0 to take its alpha from), depth source, the
    // linked program's colour-output flag and the two flags of its
    // fragment record, and whether the shader writes no enabled channel
    // of any target.
    uint32_t output_type;
    uint32_t coverage;
    uint32_t depth_source;
    uint8_t colour_output;
    uint8_t fragment_record_flags;
    uint8_t writes_no_enabled_channel;
    // The blend inputs of the fragment program (written masks, output
    // types and values, linked outputs, read mask); the draw state's part
    // is filled by the builder.
    cstate_blend_draw blend;
    // The blend-shader linkage of the fragment stage (its variant lookup,
    // key and start-value store); none (a fragment stage without variants
    // that jump to blend shaders): a draw whose target blends in a shader
    // is refused.
    cstate_blend_link* blend_link;
    // The fixed-function fragment stage of an OpenGL ES 1.1 draw, which
    // links target 0 itself: its register need, the offset of its jump
    // slot and the word its blend start goes to (the builder supplies the
    // rest).  None for program objects.
    const cstate_fixed_blend* fixed_blend;
    // The vertex inputs of the draw and the buffers they read.
    cstate_vertex_inputs_draw vertex_inputs;
    const cstate_vertex_buffers* vertex_buffers;
    // What the program of stage slot `stage_slot` gives the stage binding
    // builder for the executable variant `binding`; null (or none): the
    // job is refused (3).
    const cstate_stage_program_info* (*stage_info)(void* user, const cstate_draw_state* state, uint32_t stage_slot,
                                                   const cpom_variant_entry* binding);
    void* user;
};

// Flags of the draw state's `dsd_flags` byte the depth-stencil step reads.
enum : uint8_t {
    CSTATE_DSD_FLAG_3 = 1u << 3,
    CSTATE_DSD_FLAG_4 = 1u << 4,
    CSTATE_DSD_FLAG_6 = 1u << 6,  // the front stencil does not count
    CSTATE_DSD_FLAG_7 = 1u << 7,  // the back stencil does not count
};
// Depth-test timing a draw asks for (`depth_timing`).
enum : uint8_t {
    CSTATE_DEPTH_TIMING_ANY = 0,
    CSTATE_DEPTH_TIMING_EARLY_ONLY = 1,
    CSTATE_DEPTH_TIMING_LATE_ONLY = 2,
};
// The two device capability bits of the depth-stencil mode
// (`zs_capabilities`): early tests for culled draws, for unculled ones.
enum : uint8_t {
    CSTATE_ZS_CAP_EARLY_CULLED = 1u << 0,
    CSTATE_ZS_CAP_EARLY_UNCULLED = 1u << 1,
};

inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_BIT61 = {61, 1};
inline constexpr gles_block_field_row<cstate_dsd> CSTATE_DSD_BUILD_FIELDS[] = {
    {"bit 61", CSTATE_DSD_BIT61},
};
static_assert(gles_block_fields_valid(CSTATE_DSD_BUILD_FIELDS));

// The executable whose vertex descriptor the rendering pass runs, and the
// one of the binning pass (null: none).
const cpom_variant_entry* cstate_last_vertex_stage_executable(const cstate_draw_state* state);
const cpom_variant_entry* cstate_binning_vertex_executable(const cstate_draw_state* state);

// Fills the Pso the Dcd names: 0, the blend step's failure, or 3 when the
// draw state holds no program record or the Dcd names no Pso.
int cstate_build_pso(cstate_draw_record* record, cstate_dcd* dcd, cstate_draw_state* state,
                     const cstate_job_request* request);
// The depth-stencil descriptor of the Pso from the draw state's template,
// the fragment executable and the Isd (built before).
void cstate_pso_build_dsd(cstate_pso* pso, cstate_draw_state* state, const cstate_job_request* request);

#endif
