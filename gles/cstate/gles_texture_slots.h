// The draw state's texture slots as a program stage samples them: slot
// target × 96 + unit holds the view of the texture bound at (target, unit)
// and the sampler record the unit samples it with (the sampler object's
// there, else the texture's own), in the form the texture and sampler
// table builder reads.  The slots are filled at each draw for the units
// its stages sample, so a binding, a texture's redefinition or a
// parameter change since the last draw is always what the tables show.
#ifndef GLES_CSTATE_GLES_TEXTURE_SLOTS_H
#define GLES_CSTATE_GLES_TEXTURE_SLOTS_H

#include <stdint.h>

#include "gles/cstate/cstate_stage_textures.h"

struct gles_context;

// One slot's records.  The view record is never destroyed through the
// draw state: the slot set keeps one reference of its own.
// The view kind of a slot that samples a whole image.
inline constexpr uint8_t GLES_TEXTURE_VIEW_KIND_IMAGE = 1;

struct gles_texture_slot {
    cstate_texture_view_record view;
    cstate_sampler_record sampler;
    cstate_hw_format_row row;
    // Changes whenever anything the tables read of the slot changes.
    uint32_t generation;
};
struct gles_texture_slot_set {
    gles_texture_slot* slots[CSTATE_BINDING_SLOTS];
};

// Fills draw-state slot `slot` from the context's texture unit and binds it
// into `state`; `generation` receives the slot's generation.  Null on
// success, else why the slot cannot be sampled (the caller refuses the
// job): a slot past the texture units, no texture object or view there,
// or no memory for the records.
const char* gles_texture_slot_fill(gles_texture_slot_set* set, gles_context* context, cstate_draw_state* state,
                                   uint32_t slot, uint32_t* generation);
// Unbinds every slot of the set from `state` (when given) and frees them.
void gles_texture_slot_set_term(gles_texture_slot_set* set, cstate_draw_state* state);

// The border-colour row of a view's format, from the format table: its
// numeric class and sRGB flag, one output word per present channel in
// red, green, blue, alpha order, and the maximum-value vector of the
// class at the channels' width.
void gles_texture_slot_format_row(cobj_format format, cstate_hw_format_row* row);

#endif
