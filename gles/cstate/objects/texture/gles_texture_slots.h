// The draw state's texture slots as a program stage samples them: slot
// target × 96 + unit holds the view of the texture bound at (target, unit)
// and the sampler record the unit samples it with (the sampler object's
// there, else the texture's own), in the form the texture and sampler
// table builder reads.  The slots are filled at each draw for the units
// its stages sample, so a binding, a texture's redefinition or a
// parameter change since the last draw is always what the tables show;
// bindings, sampler changes and new views store them as they happen.
#ifndef GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_SLOTS_H
#define GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_SLOTS_H

#include <stdint.h>

#include "gles/cstate/draw/pso/cstate_stage_textures.h"

struct cobj_surface_instance;
struct gles_context;
struct gles_draw_path;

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

// What a slot store links as the sampling state of the slot.
enum gles_texture_slot_link : uint32_t {
    // The slot keeps the record it links.
    GLES_TEXTURE_SLOT_KEEP = 0,
    // The sampler record of the texture bound at the slot's unit.
    GLES_TEXTURE_SLOT_OWN = 1,
    // The sampler object bound at the slot's unit.
    GLES_TEXTURE_SLOT_OBJECT = 2,
    // No sampler record at all.
    GLES_TEXTURE_SLOT_UNLINK = 3,
};

// Stores `view` (null: the slot's view is left as it is) of the texture
// bound at (target, unit) into draw-state slot target × 96 + unit of the
// context, with the sampler record `link` names.  The slot's records are
// copies of the view and the sampler state, taken now.  Nothing happens
// when the context has no draw path or no memory for the records: the
// next draw that samples the unit fills the slot.
void gles_texture_slot_store(gles_context* context, uint32_t target, uint32_t unit, cobj_surface_instance* view,
                             gles_texture_slot_link link);

// The view the texture bound at (target, unit) offers the unit now (its
// views are not built) and the sampler record the unit samples it with
// (the sampler object's when its sampling consults one, else the
// texture's), into the slot: 1, or 0 when there is no view to store.
int gles_texture_slot_refresh(gles_context* context, uint32_t target, uint32_t unit);

// At a draw: fills draw-state slot `slot` of `path` from the context's
// texture unit (building the texture's views when it has none);
// `generation` receives the slot's generation.  Null on success, else why
// the slot cannot be sampled (the caller refuses the job): a slot past the
// texture units, no texture object or view there, or no memory for the
// records.
const char* gles_texture_slot_fill(gles_context* context, gles_draw_path* path, uint32_t slot,
                                   uint32_t* generation);
// Unbinds every slot of the set from `state` (when given) and frees them.
void gles_texture_slot_set_term(gles_texture_slot_set* set, cstate_draw_state* state);

// The border-colour row of a view's format, from the format table: its
// numeric class and sRGB flag, one output word per present channel in
// red, green, blue, alpha order, and the maximum-value vector of the
// class at the channels' width.
void gles_texture_slot_format_row(cobj_format format, cstate_hw_format_row* row);

#endif
