// The per-program descriptor cache of the program-object draw path: the
// pipeline-state and dynamic-state descriptors of a program's last draw in
// the current frame, reused while nothing they depend on changed.
// Changes are seen through the context's state-change counters and the
// stage dirty masks the program code sets.
#ifndef GLES_CSTATE_DRAW_PSO_CSTATE_PROGRAM_STATE_H
#define GLES_CSTATE_DRAW_PSO_CSTATE_PROGRAM_STATE_H

#include <stdint.h>

#include "gles/cstate/state/gles_state.h"

struct gles_context;
struct gles_program_object;
struct cstate_draw_state;
struct cstate_draw_record;
struct cstate_job_request;
struct cstate_dcd;
struct cstate_pso;

struct cstate_program_state {
    uint8_t rebuild_all;  // the whole Dyd must be rebuilt
    uint32_t dirty;       // parts of the cached Pso to rebuild
    uint32_t seen_counters[GLES_STATE_COUNTERS];
    gles_context* context;
    uint8_t* cached_pso;
    uint8_t* cached_dyd;
    uint32_t frame_key[2];  // {0, 0} before the first draw
};

// Dirty bits of the cached Pso.
enum : uint32_t {
    CSTATE_PSO_DIRTY_RENDERING_RULE = 0x2,
    CSTATE_PSO_DIRTY_PRIM_RESTART = 0x4,
    CSTATE_PSO_DIRTY_TOPOLOGY = 0x8,
    CSTATE_PSO_DIRTY_TESS_STAGES = 0x10,
    CSTATE_PSO_DIRTY_BVSD = 0x20,
    CSTATE_PSO_DIRTY_TCSD = 0x40,
    CSTATE_PSO_DIRTY_TESSELLATION = 0x80,
    CSTATE_PSO_DIRTY_VSD = 0x200,
    CSTATE_PSO_DIRTY_FSD = 0x800,
    CSTATE_PSO_DIRTY_VERTEX_INPUTS = 0x1000,
    CSTATE_PSO_DIRTY_RSD = 0x2000,
    CSTATE_PSO_DIRTY_DSD = 0x4000,
    CSTATE_PSO_DIRTY_ISD = 0x8000,
    CSTATE_PSO_DIRTY_BLEND = 0x10000,
};
// Stage 6 is the whole program.
inline constexpr uint32_t CSTATE_STAGE_DIRTY_ALL = 6;
inline constexpr uint32_t CSTATE_PROGRAM_PSO_BYTES = 704;
inline constexpr uint32_t CSTATE_PROGRAM_DYD_BYTES = 160;

// The rebuild steps of the pipeline-state parts, in the order the cache
// runs them; each returns 0 or a status.  `restart_changed` tells the
// fragment fix-up that the primitive-restart setting changed.
struct cstate_pso_rebuild_ops {
    int (*rendering_rule)(cstate_draw_state* state, const cstate_job_request* request, cstate_pso* pso);
    int (*vsd)(cstate_draw_state* state, const cstate_job_request* request, cstate_pso* pso);
    int (*bvsd)(cstate_draw_state* state, const cstate_job_request* request, cstate_pso* pso);
    int (*tcsd)(cstate_draw_state* state, const cstate_job_request* request, cstate_pso* pso);
    int (*tessellation)(cstate_draw_state* state, const cstate_job_request* request, cstate_pso* pso);
    int (*vertex_inputs)(cstate_draw_state* state, const cstate_job_request* request, cstate_pso* pso);
    int (*fsd)(cstate_draw_state* state, const cstate_job_request* request, cstate_pso* pso);
    int (*isd)(cstate_draw_state* state, const cstate_job_request* request, cstate_pso* pso);
    int (*dsd)(cstate_draw_state* state, const cstate_job_request* request, cstate_pso* pso);
    int (*blend)(cstate_draw_state* state, const cstate_job_request* request, cstate_pso* pso);
    int (*rsd)(cstate_draw_state* state, const cstate_job_request* request, cstate_pso* pso);
    int (*persp_protect)(cstate_draw_state* state, const cstate_job_request* request, cstate_pso* pso);
    int (*fragment_fixup)(cstate_draw_state* state, const cstate_job_request* request, cstate_pso* pso,
                          int restart_changed);
};

// A new state for draws in the context, everything dirty; null when out
// of memory.
cstate_program_state* cstate_program_state_create(gles_context* context);
// glUseProgram: the program's state, made on first use (a memory failure
// leaves it absent), with everything dirty.
void cstate_program_state_attach(gles_context* context, gles_program_object* program);
// Frees a program object's or a pipeline's state with its owner.
void cstate_program_state_free(cstate_program_state* state);
void cstate_program_state_mark_all(cstate_program_state* state);
void cstate_mark_stage_dirty(cstate_program_state* state, uint32_t stage);
// The state of the current program object, else of the bound pipeline,
// else null.
cstate_program_state* cstate_current_program_state(gles_context* context);

// Frame check: a new frame empties the cache and resets the draw state's
// per-frame caches.
void cstate_program_state_frame_check(cstate_program_state* program, cstate_draw_state* state);
// Sets the dirty bits from the context's counters and the request.
void cstate_program_track_changes(cstate_program_state* program, cstate_draw_state* state,
                                  const cstate_job_request* request);
// Points the Dcd at the cached Pso, or at a fresh copy rebuilt where it is
// dirty; 0, 2 without a frame or memory, or a step's status.
int cstate_refresh_cached_pso(cstate_program_state* program, cstate_draw_state* state,
                              const cstate_job_request* request, cstate_dcd* dcd, const cstate_pso_rebuild_ops* ops);
// Points the Dcd at the cached Dyd, rebuilt when the whole Dyd is dirty;
// 0 or 2.
int cstate_refresh_cached_dyd(cstate_program_state* program, cstate_draw_state* state,
                              const cstate_job_request* request, cstate_draw_record* record, cstate_dcd* dcd);

#endif
