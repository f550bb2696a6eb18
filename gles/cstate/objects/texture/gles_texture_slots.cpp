/*
 * Keeps one record per texture binding slot of a draw path, holding the view descriptors, format
 * row and sampler words that the draw's tables read. A slot number is the target index times
 * GLES_TEXTURE_UNITS_MAX plus the unit. gles_texture_slot_store passes in a view its caller chose,
 * while refresh and fill ask the bound texture for one; both routes end in Store. Store builds the
 * next contents, compares them with the record and advances its generation only on a difference.
 * The draw state points into these records, so gles_texture_slot_set_term unlinks them before
 * freeing.
 */
#include "gles/cstate/objects/texture/gles_texture_slots.h"

#include <stdlib.h>
#include <string.h>

#include <GLES3/gl32.h>

#include "gles/cobj/cobj_texture.h"
#include "gles/cobj/gles_format.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/objects/gles_sampler.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_complete.h"
#include "umd/utils/secure/securec.h"

namespace {

// The view kinds the table builder tells apart: crop views always take the
// expanded form, every other view only for a border colour.
constexpr uint8_t kViewKindCrop = 5;
// One past the last real channel index, so it cannot be confused with channels 0 to 3.
constexpr uint32_t kAbsentChannel = 4;

// Maximum-value vectors of the border table, by the channel width of a
// class.
enum : uint32_t {
    // The values are positions in the border table, and 3 has no name here, so they must not be
    // renumbered to close the gap.
    kMax8 = 0,
    kMaxSigned8 = 1,
    kMax10 = 2,
    kMax16 = 4,
    kMaxSigned16 = 5,
    kMaxHalf = 6,
    kMax32 = 7,
    kMaxSigned32 = 8,
    kMaxFloat = 9,
    kMax24 = 10,
};

// Picks the vector from the numeric class and the widest present channel. For UNORM, a width of 6
// gives kMax8, 10 gives kMax10, 16 gives kMax16 and 24 gives kMax24.
uint32_t MaxVector(uint32_t numeric_class, uint32_t width)
{
    switch (numeric_class) {
    case COBJ_CLASS_UNORM:
    case COBJ_CLASS_UINT:
        // At 32 bits the two classes part: UINT has a full 32-bit vector, whereas UNORM shares the
        // 24-bit one.
        if (width >= 32) {
            return numeric_class == COBJ_CLASS_UINT ? kMax32 : kMax24;
        }
        if (width > 16) {
            return kMax24;
        }
        if (width > 10) {
            return kMax16;
        }
        return width > 8 ? kMax10 : kMax8;
    // Signed classes have no 10-bit step, so widths from 9 to 31 all take the 16-bit vector.
    case COBJ_CLASS_SNORM:
    case COBJ_CLASS_SINT:
        if (width >= 32) {
            return kMaxSigned32;
        }
        return width > 8 ? kMaxSigned16 : kMaxSigned8;
    case COBJ_CLASS_SMALL_FLOAT:
        return kMaxHalf;
    case COBJ_CLASS_FLOAT32:
        return kMaxFloat;
    default:
        return kMax8;
    }
}

// Bits alone do not make a channel present: one whose type is constant zero, constant one or none
// carries no stored data.
bool Present(const cobj_format_channel& channel)
{
    return channel.bit_width != 0 && channel.channel_type != COBJ_CHANNEL_ZERO &&
           channel.channel_type != COBJ_CHANNEL_ONE && channel.channel_type != COBJ_CHANNEL_NONE;
}

// What the tables read of a slot, compared to tell whether it changed.
bool SameView(const cstate_texture_view_record& a, const cstate_texture_view_record& b)
{
    // The header and the `hw_row` pointer are left out, since they are the record's own links and
    // not view contents.
    return memcmp(a.tsharp, b.tsharp, sizeof(a.tsharp)) == 0 && a.format == b.format && a.kind == b.kind &&
           a.pending_level_copy == b.pending_level_copy && a.pending_level_images == b.pending_level_images;
}

// `binding` is deliberately not compared, as it describes linkage. A new sampler field that the
// tables read must be added here, or a change to it alone would never reach the record.
bool SameSampler(const cstate_sampler_record& a, const cstate_sampler_record& b)
{
    return memcmp(a.ssharp, b.ssharp, sizeof(a.ssharp)) == 0 && a.wrap_s_default == b.wrap_s_default &&
           a.wrap_t_default == b.wrap_t_default && a.srgb_override == b.srgb_override &&
           a.border.kind == b.border.kind && memcmp(a.border.values, b.border.values, sizeof(a.border.values)) == 0 &&
           a.border.skip_srgb_decode == b.border.skip_srgb_decode && a.border.luminance == b.border.luminance;
}

// Luminance textures take their border colour's red for every colour
// channel: what the base level's GL format says, for the texture's own
// views (the default views are RGBA).
uint8_t LuminanceForm(const gles_texture* texture, cobj_surface_instance* view)
{
    // Anything other than the texture's own two sampling views is treated as a default view,
    // whatever format the texture has.
    if (view != texture->sampling[0] && view != texture->sampling[1]) {
        return CSTATE_BORDER_RGBA;
    }
    // A negative effective base falls back to level 0 before the unsigned conversion.
    const uint32_t base = texture->effective_base > 0 ? static_cast<uint32_t>(texture->effective_base) : 0;
    const gles_texture_image* image =
        gles_texture_image_at(texture, gles_texture_grid_index(base, 0, 0, texture->layers, texture->faces));
    // The row must be in range before it indexes gles_format_table; a missing base image or a row
    // past the table gives the plain RGBA form.
    if (image == nullptr || image->image.format.row >= GLES_FORMAT_ROWS) {
        return CSTATE_BORDER_RGBA;
    }
    switch (gles_format_table[image->image.format.row].baseformat) {
    case GL_LUMINANCE:
        return CSTATE_BORDER_LUMINANCE;
    case GL_LUMINANCE_ALPHA:
        return CSTATE_BORDER_LUMINANCE_ALPHA;
    default:
        return CSTATE_BORDER_RGBA;
    }
}

bool SameRow(const cstate_hw_format_row& a, const cstate_hw_format_row& b)
{
    return a.numeric_class == b.numeric_class && a.srgb == b.srgb && a.max_vector == b.max_vector &&
           memcmp(a.channel_word, b.channel_word, sizeof(a.channel_word)) == 0;
}

}  // namespace

// Derives the row from the view's format alone. With present channels of 5, 6 and 5 bits and no
// fourth, the channel words become 0, 1, 2, 4 and the width is 6, which selects kMax8 for a UNORM
// class.
void gles_texture_slot_format_row(cobj_format format, cstate_hw_format_row* row)
{
    *row = cstate_hw_format_row{};
    const uint32_t id = cobj_format_id(format);
    // An id past the table leaves class and sRGB at zero, but the channels are still described
    // below.
    if (id < COBJ_FORMAT_ROWS) {
        row->numeric_class = cobj_format_table[id].column[COBJ_COL_CLASS];
        row->srgb = cobj_format_table[id].column[COBJ_COL_SRGB] != 0 ? 1 : 0;
    }
    cobj_format_desc desc{};
    cobj_format_describe(&format, &desc);
    uint32_t width = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        const bool present = Present(desc.channel[c]);
        row->channel_word[c] = present ? c : kAbsentChannel;
        if (present && desc.channel[c].bit_width > width) {
            width = desc.channel[c].bit_width;
        }
    }
    row->max_vector = MaxVector(row->numeric_class, width);
}

namespace {

// The one writer of a slot's records: the view (when given) and the
// sampler state `link` names, compared with what the records hold so that
// the slot's generation moves only when the tables would read something
// else.
const char* Store(gles_context* context, gles_draw_path* path, uint32_t slot, const gles_texture* texture,
                  cobj_surface_instance* view, gles_texture_slot_link link, uint32_t* generation)
{
    cstate_draw_state* state = &path->state;
    // A reference to the set's own pointer, so a record allocated below is stored in the set by
    // the assignment itself.
    gles_texture_slot*& record = path->texture_slots.slots[slot];
    cobj_texture_instance* instance = nullptr;
    if (view != nullptr) {
        // Resolved before anything is touched, so a view without a texture instance leaves the
        // slot as it was.
        instance = cobj_texture_instance_of(view);
        if (instance == nullptr) {
            return "a unit it samples has no texture view";
        }
    }
    // Done ahead of the early return below, so an unlink also takes effect on a slot that has no
    // record yet.
    if (link == GLES_TEXTURE_SLOT_UNLINK) {
        cstate_link_binding(state, slot, nullptr);
    }
    if (record == nullptr) {
        // With neither a view nor sampler state to keep there is nothing to record, and that
        // counts as success.
        if (instance == nullptr && link != GLES_TEXTURE_SLOT_OWN && link != GLES_TEXTURE_SLOT_OBJECT) {
            return nullptr;
        }
        record = static_cast<gles_texture_slot*>(calloc(1, sizeof(gles_texture_slot)));
        if (record == nullptr) {
            return "no memory for its texture slots";
        }
        // The set's own reference: the draw state never destroys it.
        record->view.header.reference_count = 1;
        record->view.hw_row = &record->row;
        record->generation = 1;
    }

    // The candidates start as copies, so whichever half this call does not supply compares equal
    // and survives. A null view, for instance, can update the sampler words alone.
    cstate_texture_view_record next_view = record->view;
    cstate_hw_format_row next_row = record->row;
    cstate_sampler_record next_sampler = record->sampler;
    if (instance != nullptr) {
        // Starting from an empty view also clears the pending level copy and its images, which
        // belonged to the previous view.
        next_view = cstate_texture_view_record{};
        for (uint32_t p = 0; p < CSTATE_VIEW_PLANES; ++p) {
            memcpy_s(next_view.tsharp[p], sizeof(next_view.tsharp[p]), instance->descriptors[p],
                     sizeof(instance->descriptors[p]));
        }
        next_view.format = instance->format;
        const uint64_t type = cstate_field_load(next_view.tsharp[0], cstate_tsharp::ViewType);
        next_view.kind = type == COBJ_TEXTURE_TYPE_2D_CROP ? kViewKindCrop : GLES_TEXTURE_VIEW_KIND_IMAGE;
        gles_texture_slot_format_row(instance->format, &next_row);
        // The luminance form is stored with the border colour but depends on the view, so it is
        // updated here even when the sampler state is not.
        next_sampler.border.luminance = LuminanceForm(texture, view);
    }
    // When the link asks for the sampler object but none is bound at the unit, `object` is null
    // and the sampler part is left as it stands.
    const gles_sampler_slave* object =
        link == GLES_TEXTURE_SLOT_OBJECT ? gles_sampler_bound(context, slot % GLES_TEXTURE_UNITS_MAX) : nullptr;
    if (link == GLES_TEXTURE_SLOT_OWN || object != nullptr) {
        const gles_sampler_state& source = object != nullptr ? object->record : texture->sampler;
        // Saved across the reset below, because it comes from the view and not from the sampler
        // source.
        const uint8_t luminance = next_sampler.border.luminance;
        next_sampler = cstate_sampler_record{};
        // The two source words are packed back to back: the second starts at the byte where the
        // first ends.
        memcpy_s(next_sampler.ssharp, sizeof(next_sampler.ssharp), &source.word, sizeof(source.word));
        memcpy_s(next_sampler.ssharp + sizeof(source.word), sizeof(next_sampler.ssharp) - sizeof(source.word),
                 &source.second_word, sizeof(source.second_word));
        // Only sampler objects carry the wrap defaults; the texture's own state uses 0 for both.
        next_sampler.wrap_s_default = object != nullptr ? object->wrap_s_default : 0;
        next_sampler.wrap_t_default = object != nullptr ? object->wrap_t_default : 0;
        next_sampler.srgb_override = source.srgb_skip;
        next_sampler.border.kind = source.border_kind;
        memcpy_s(next_sampler.border.values, sizeof(next_sampler.border.values), source.border_converted,
                 sizeof(source.border_converted));
        next_sampler.border.skip_srgb_decode = source.srgb_skip;
        next_sampler.border.luminance = luminance;
    }

    if (!SameView(record->view, next_view) || !SameSampler(record->sampler, next_sampler) ||
        !SameRow(record->row, next_row)) {
        // Copied field by field, because assigning the whole view would overwrite the header's
        // reference count and the `hw_row` pointer with the candidate's zeros.
        memcpy_s(record->view.tsharp, sizeof(record->view.tsharp), next_view.tsharp, sizeof(next_view.tsharp));
        record->view.format = next_view.format;
        record->view.kind = next_view.kind;
        record->view.pending_level_copy = next_view.pending_level_copy;
        record->view.pending_level_images = next_view.pending_level_images;
        // The binding word names the draw state that links the record.
        const cstate_binding_record binding = record->sampler.binding;
        record->sampler = next_sampler;
        record->sampler.binding = binding;
        record->row = next_row;
        // A new record starts at generation 1. Its first differing store makes it 2, and repeating
        // the same store leaves it at 2.
        ++record->generation;
    }
    // Binding happens even when the contents did not change, since the slot may currently hold
    // another resource or none.
    if (instance != nullptr) {
        cstate_bind_resource(state, slot, &record->view.header);
    }
    // Relinked only when the slot points at some other binding, so repeated stores do not link the
    // same record again.
    if ((link == GLES_TEXTURE_SLOT_OWN || object != nullptr) && state->slots[slot].binding != &record->sampler.binding) {
        cstate_link_binding(state, slot, &record->sampler.binding);
    }
    if (generation != nullptr) {
        *generation = record->generation;
    }
    return nullptr;
}

// The view the texture bound at the slot's unit offers it (built first
// with `build`) and the sampler record the unit's sampling consults: the
// sampler object's when one was, else the texture's own.
const char* Refresh(gles_context* context, gles_draw_path* path, uint32_t slot, int build, uint32_t* generation)
{
    const uint32_t target = slot / GLES_TEXTURE_UNITS_MAX;
    const uint32_t unit = slot % GLES_TEXTURE_UNITS_MAX;
    // Both the slot and the target derived from it are checked before the bindings array is
    // indexed.
    if (slot >= CSTATE_BINDING_SLOTS || target >= GLES_TEXTURE_TARGETS) {
        return "a sampler names a unit past the texture units";
    }
    gles_texture* texture = context->textures.bindings[target][unit];
    if (texture == nullptr) {
        return "a unit it samples has no texture object";
    }
    // Starts as "no sampler object"; only a 0 written by the view lookup makes Store read the
    // object at this unit instead of the texture's own state.
    int no_sampler = 1;
    cobj_surface_instance* view = gles_texture_get_level_surface(texture, build, unit, nullptr, &no_sampler);
    if (view == nullptr) {
        return "a unit it samples has no texture view";
    }
    return Store(context, path, slot, texture, view, no_sampler == 0 ? GLES_TEXTURE_SLOT_OBJECT : GLES_TEXTURE_SLOT_OWN,
                 generation);
}

}  // namespace

// A null `view` is allowed and leaves the view half alone. Out-of-range arguments, an unbound unit
// or an absent draw path make the call do nothing.
void gles_texture_slot_store(gles_context* context, uint32_t target, uint32_t unit, cobj_surface_instance* view,
                             gles_texture_slot_link link)
{
    if (target >= GLES_TEXTURE_TARGETS || unit >= GLES_TEXTURE_UNITS_MAX) {
        return;
    }
    const gles_texture* texture = context->textures.bindings[target][unit];
    gles_draw_path* path = gles_draw_path_get(context);
    if (texture == nullptr || path == nullptr) {
        return;
    }
    // A view that cannot be stored now is refused by the draw that samples
    // it, which fills the slot again.
    (void)Store(context, path, target * GLES_TEXTURE_UNITS_MAX + unit, texture, view, link, nullptr);
}

// Passes 0 for `build`, so it does not ask for missing views to be built. Returns 1 only when the
// slot was stored; 0 leaves the work to a later fill.
int gles_texture_slot_refresh(gles_context* context, uint32_t target, uint32_t unit)
{
    if (target >= GLES_TEXTURE_TARGETS || unit >= GLES_TEXTURE_UNITS_MAX ||
        context->textures.bindings[target][unit] == nullptr) {
        return 0;
    }
    gles_draw_path* path = gles_draw_path_get(context);
    if (path == nullptr) {
        return 0;
    }
    return Refresh(context, path, target * GLES_TEXTURE_UNITS_MAX + unit, 0, nullptr) == nullptr ? 1 : 0;
}

// Returns null on success, otherwise text giving the reason. `generation` is written only on
// success, so callers must not read it after a failure.
const char* gles_texture_slot_fill(gles_context* context, gles_draw_path* path, uint32_t slot, uint32_t* generation)
{
    // The draw builds the views of a texture that has none: an incomplete
    // texture answers its target's default view.
    return Refresh(context, path, slot, 1, generation);
}

// With a null `state` the records are only freed, so the caller must then be sure no draw state
// still points at them.
void gles_texture_slot_set_term(gles_texture_slot_set* set, cstate_draw_state* state)
{
    for (uint32_t slot = 0; slot < CSTATE_BINDING_SLOTS; ++slot) {
        gles_texture_slot*& record = set->slots[slot];
        if (record == nullptr) {
            continue;
        }
        if (state != nullptr) {
            // The slot may have been given another resource since, so it is cleared only if it
            // still refers to this record. The sampler binding is tested separately because it can
            // be replaced on its own.
            if (state->slots[slot].resource == &record->view.header) {
                cstate_bind_resource(state, slot, nullptr);
            }
            if (state->slots[slot].binding == &record->sampler.binding) {
                cstate_link_binding(state, slot, nullptr);
            }
        }
        free(record);
        // Clearing the pointer makes a second call harmless and lets a later Store allocate a
        // fresh record.
        record = nullptr;
    }
}
