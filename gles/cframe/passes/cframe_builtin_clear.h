// The built-in clear draw: a clear that the frame cannot fold into its
// load operations is drawn, one screen-covering quad per colour target with
// that target's clear program, through a draw state of the frame manager's
// own so that the application's draw state is never disturbed.
#ifndef GLES_CFRAME_PASSES_CFRAME_BUILTIN_CLEAR_H
#define GLES_CFRAME_PASSES_CFRAME_BUILTIN_CLEAR_H

#include <stdint.h>

#include "gles/cframe/builtin/cframe_builtin_cache.h"
#include "gles/cframe/cframe_module.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cobj/cobj_format.h"
#include "gles/cstate/draw/pso/cblend_state.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/program/gles_program_stage_info.h"
#include "gles/cstate/state/gles_state.h"

struct cctx_context;
struct cframe_frame;
struct cframe_manager;
struct cpom_program_instance;
struct cstate_draw_record;

#define CFRAME_CLEAR_TARGETS 8u
// The quad's vertex input: vertex format 88 (four floats), 16 bytes apart.
#define CFRAME_CLEAR_VERTEX_INPUT 0x58000010ull
#define CFRAME_CLEAR_QUAD_BYTES 64u

struct cframe_builtin_draw_state {
    cstate_draw_state state;
    cblend_state blends[CFRAME_CLEAR_TARGETS];
    cframe_builtin_cache* cache;
    gles_viewport_block viewport;
    // Further defaults the draw state reads.
    void* default_pointer_a;
    uint8_t default_flag_one;
    uint8_t default_flag_zero;
    void* default_pointer_b;
    uint8_t blend_word;
    // The device's pass options as the last clear draw found them.
    uint8_t pass_flags[CFRAME_PASS_OPTIONS];
    // What the clear program hands the stage binding builder: its own
    // executables and the uniform values of the instance being drawn.
    cstate_draw_program program;
    gles_stage_info_cache stage_infos;
};

// Bits of the clear mask: colour target t in 4t..4t+3, stencil write bits
// 32..39, depth 40.
struct cframe_clear_request {
    uint32_t colours[CFRAME_CLEAR_TARGETS][4];
    float depth;
    uint8_t stencil;
    uint64_t mask;  // consumed: 0 after a clear that succeeded
    uint32_t bounds[4];
    uint32_t viewport[4];
    uint32_t stencil_write_masks[2];  // front, back
    uint8_t constant_colour;          // the colour may be written as a constant
};

struct cframe_clear_attachments {
    uint32_t sample_code;  // 0, 1, 2: one, two, four samples
    uint32_t count;
    cobj_format formats[CFRAME_CLEAR_TARGETS];
};

// The resource groups of a pass draw state: one per stage slot (0
// compute .. 9).
#define CFRAME_DRAW_STATE_GROUPS 10u
// Resource group `group` starts afresh: its texture and sampler tables are
// marked to be built anew and forgotten, and the draw state that its
// viewport record links (when it links one) has every binding group
// marked dirty.  Groups from 10 on are none.
void cframe_draw_state_reset_group(cstate_draw_state* state, uint32_t group);

void cframe_builtin_draw_state_init(cframe_builtin_draw_state* state, cframe_frame* frame,
                                    cframe_builtin_cache* cache, cctx_context* context);
void cframe_builtin_draw_state_term(cframe_builtin_draw_state* state);

// 0, 1 when frame memory ran out, 2 when a program or pipeline could not
// be made, or the status of the draw's preparation.
int cframe_builtin_clear(cframe_builtin_draw_state* state, cframe_clear_request* request, cframe_frame* frame,
                         cstate_draw_record* draw, uint32_t draws_per_target,
                         const cframe_clear_attachments* attachments, uint32_t view_count);

// The manager's own draw state for its built-in draws, made on first use
// (none without memory).
cframe_builtin_draw_state* cframe_builtin_draw_state_of(cframe_manager* manager);
// The state bound to the frame's memory with its cached descriptors
// stale and its own viewport record in use.
void cframe_builtin_draw_state_rebind(cframe_builtin_draw_state* state, cframe_frame* frame);
// The render targets of the attachments (one for a two-plane YUV first
// target).
void cframe_builtin_set_targets(cframe_builtin_draw_state* state, const cframe_clear_attachments* attachments);
// A pipeline of the built-in program made the state's program: 0, 2 when
// no pipeline can be made, or the link's status.
int cframe_builtin_bind_program(cframe_builtin_draw_state* state, cpom_program_instance* instance);

// What the draw path registers with frame building.
extern const cframe_builtin_draw_ops cstate_builtin_draw_ops;

#endif
