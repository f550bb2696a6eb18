// The interpolation setup of a draw's fragment stage: the executable's
// filled interpolation descriptor taken into the Pso with the draw's
// sample mode, the point coordinate removed from the attribute buffer of
// draws that are not points, and the tile load dropped when the fragment
// stage ends its pipe early.
#ifndef GLES_CSTATE_DRAW_PSO_CSTATE_PSO_FRAGMENT_H
#define GLES_CSTATE_DRAW_PSO_CSTATE_PSO_FRAGMENT_H

#include <stdint.h>

#include "gles/cstate/draw/pso/cstate_blend_desc.h"

struct cstate_draw_state;
struct cstate_job_request;

// What the fragment executable gives the interpolation setup: its
// interpolation descriptor as the program layer's descriptor-fill step
// wrote it (entries and counts), its flag word and the program's count of
// special built-in outputs.
struct cstate_isd_source {
    const cstate_isd* filled;
    uint32_t flag_word;
    uint32_t special_outputs;
};
inline constexpr uint32_t CSTATE_EXEC_FLAG_SINGLE_INST_WARP = 1u << 28;
// An attribute entry that reads no attribute.
inline constexpr uint32_t CSTATE_ISD_NO_ATTRIBUTE = 0x80;

// 1 for 2 samples, 2 for 4, else 0.
uint32_t cstate_msaa_mode(uint32_t samples);
// The draw's sample count raised to that of every enabled render target.
uint32_t cstate_draw_sample_count(const cstate_draw_state* state, uint32_t sample_count);
// Null filled descriptor: nothing to take, the Isd stays as it was.
void cstate_pso_build_isd(cstate_pso* pso, const cstate_draw_state* state, uint32_t sample_count,
                          const cstate_job_request* request, const cstate_isd_source* source);
void cstate_isd_build_internal(cstate_isd* isd, const cstate_isd_source* source, uint32_t sample_count);
// Removes the point coordinate's two components from the attribute
// buffer whatever the primitive.
void cstate_isd_drop_point_coord(cstate_isd* isd, uint32_t special_outputs);
void cstate_dsd_drop_load_tile(cstate_dsd* dsd, cstate_isd* isd);

// What the fragment finish reads of the program (the program layer's)
// and the load flags it hands the draw record.
struct cstate_fragment_program {
    uint8_t has_fragment;
    uint8_t last_stage_reads_framebuffer;
    // Gives every attribute entry that reads no attribute the default
    // kind (the program layer's operation); null: the program has none to mark.
    void (*mark_unset)(cstate_isd* isd);
};
struct cstate_fragment_loads {
    uint8_t load;
    uint8_t load_depth;
};
// Ties the fragment descriptors of a built Pso together: primitive
// restart, instruction-buffer budget, early pipe end, attribute buffer
// size, sample mask and tile loads.  `restart_flag` lets the request's
// primitive restart through.
void cstate_pso_finish_fragment(cstate_fragment_loads* loads, cstate_pso* pso, const cstate_job_request* request,
                                uint32_t restart_flag, const cstate_fragment_program* program);

#endif
