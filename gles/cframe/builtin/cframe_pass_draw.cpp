// Built-in pass draws and driver passes.  A pass is a quad over the pass
// rectangle drawn with a built-in program; the descriptors come from the
// draw path, the program from the program generator.
#include "gles/cframe/builtin/cframe_pass_draw.h"

#include <stddef.h>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/jobs/cframe_descriptors.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/jobs/cframe_layer_passes.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_surface.h"
#include "umd/utils/secure/securec.h"

// Draws quads over rectangles of the bound attachments with built-in programs, for uploads,
// redraws, surface copies and the kept half of packed depth-stencil. The entry points describe the
// target layer, gather a source view with its corner coordinates, and go through
// cframe_manager_add_full_area_pass to cframe_record_builtin_pass_draw, which writes the vertices
// and descriptors into frame arenas and prepares a draw record. That record is often on the
// caller's stack, so the caller must bind it and add it to the frame before returning. Preloads
// and clears build their draws by other routes. State is shared through the manager: its
// attachment set, dirty mask, layer count and current frame.
const cframe_job_field CFRAME_ATTR_STRIDE = {0, 0, 12};
const cframe_job_field CFRAME_ATTR_OFFSET = {1, 4, 12};
const cframe_job_field CFRAME_ATTR_FORMAT = {3, 0, 8};
const cframe_job_field CFRAME_ATTR_THIRD = {4, 0, 12};
const cframe_job_field CFRAME_ATTR_KIND = {11, 0, 8};
const cframe_job_field CFRAME_BUFFER_ADDRESS = {0, 0, 64};
const cframe_job_field CFRAME_BUFFER_SIZE = {8, 0, 32};

namespace {

// The sample code that cframe_record_builtin_pass_draw turns into four samples; code 0 means one
// sample and code 1 means two.
constexpr uint32_t kFourSampleCode = 2;
// Offset in pixels, added to all four edges of a quad before scaling, for four-sample targets
// only. On a 256 pixel wide target it moves x = 0 from -1.0 to about -1.000244 in clip space.
constexpr float kFourSampleShift = -1.0f / 32.0f;
constexpr uint32_t kFormatThreeComponents = 80;
constexpr uint32_t kFormatTwoComponents = 72;
constexpr uint32_t kAttributeThird = 0x10;
constexpr uint32_t kAttributeKind = 88;
constexpr uint32_t kRecordAlign = 32;
// The manager's draw record that cframe_manager_add_ds_companion_passes fills. Fetching a record
// initialises it again, so a second user of this number would wipe passes still being collected
// there.
constexpr uint32_t kCompanionRecord = 5;
constexpr uint32_t kSurfacePassMode = 4;

// Both descriptor records of a quad come from here, zeroed, so the fields that
// cframe_write_quad_vertices does not put stay zero.
uint8_t* aligned_alloc_in(cframe_frame* frame, uint32_t use, uint64_t size)
{
    return cframe_frame_arena_alloc_zeroed(frame, use, size, kRecordAlign);
}

// Maps a pixel edge to clip space, where 0 becomes -1 and the full extent becomes 1. With no
// offset and an extent of 256, pixel 64 gives 64 * 2 / 256 - 1 = -0.5. The extent is a divisor, so
// it must not be zero.
float clip(float pixel, float offset, float extent)
{
    return (pixel + offset) * 2.0f / extent - 1.0f;
}

}  // namespace

// Folds kinds 4 to 9 into the colour kind and hands any other kind back unchanged, including
// values that name no pass.
uint32_t cframe_pass_kind_class(uint32_t kind)
{
    return kind >= 4 && kind <= 9 ? CFRAME_PASS_COLOUR : kind;
}

// Gives the channels a pass writes, as bits for a draw's write mask. A colour index past the last
// attachment gives 0 and so marks nothing. A redraw has no case here and also gives 0, which means
// its draw gains no written channels from this call.
uint64_t cframe_pass_write_mask(uint32_t kind, uint32_t index)
{
    switch (kind) {
    case CFRAME_PASS_STENCIL:
        return CFRAME_STENCIL_BITS;
    case CFRAME_PASS_DEPTH:
        return CFRAME_DEPTH_BIT;
    case CFRAME_PASS_COLOUR:
        return index < CFRAME_COLOUR_ATTACHMENTS ? CFRAME_COLOUR_BITS(index) : 0;
    case CFRAME_PASS_DEPTH_STENCIL:
        return CFRAME_DEPTH_STENCIL_BITS;
    default:
        return 0;
    }
}

// Turns the pixel rectangle into four clip-space corners in the order left-top, left-bottom,
// right-top, right-bottom, with z = 0 and w = 1. cframe_rect_to_quad lists source corners in the
// same order; change one and the other must follow, or the image is drawn mirrored or twisted. The
// rectangle is not clamped to the target.
void cframe_pass_quad(const cframe_target_description* description, const cframe_rect* rect, float out[4][4])
{
    const float width = static_cast<float>(description->width);
    const float height = static_cast<float>(description->height);
    const float o = description->sample_code == kFourSampleCode ? kFourSampleShift : 0.0f;
    const float left = clip(static_cast<float>(rect->x0), o, width);
    const float right = clip(static_cast<float>(rect->x1), o, width);
    const float top = clip(static_cast<float>(rect->y0), o, height);
    const float bottom = clip(static_cast<float>(rect->y1), o, height);
    const float corners[4][2] = {{left, top}, {left, bottom}, {right, top}, {right, bottom}};
    for (uint32_t v = 0; v < 4; ++v) {
        out[v][0] = corners[v][0];
        out[v][1] = corners[v][1];
        out[v][2] = 0.0f;
        out[v][3] = 1.0f;
    }
}

// Puts positions and source coordinates into one buffer, then builds the attribute and buffer
// descriptors that point at it. The record's output fields are set only after every step has
// succeeded, so a failure leaves them as they were. The caller fills vertices, coords and, where
// used, the depth fields first.
int cframe_write_quad_vertices(cframe_quad_vertices* record, cframe_frame* frame, uint32_t vertex_count)
{
    const uint32_t components = record->with_depth != 0 ? 3u : 2u;
    // Four floats of four bytes per vertex. A quad takes 64 bytes of positions, then 32 bytes of
    // two-part coordinates or 48 of three-part ones, 96 or 112 in all.
    const uint64_t data_bytes = 16ull * vertex_count;
    const uint64_t position_bytes = 4ull * vertex_count * components;
    uint8_t* buffer = static_cast<uint8_t*>(cframe_frame_arena_alloc(frame, CFRAME_BUFFER_ARENA, data_bytes + position_bytes));
    if (buffer == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    memset(buffer, 0, data_bytes + position_bytes);
    // The count test comes first because the vertex and coordinate arrays hold four entries. It
    // stops the copy here, and the loop below, from running past them.
    if (vertex_count > 4 || memcpy_s(buffer, data_bytes, record->vertices, data_bytes) != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
        return GLES_STATUS_COPY_FAILED;
    }
    // The source coordinates after the vertex data; a pass with a depth
    // value reads the middle of its slice as the third.
    float positions[4 * 3];
    for (uint32_t v = 0; v < vertex_count; ++v) {
        positions[v * components] = record->coords[v][0];
        positions[v * components + 1] = record->coords[v][1];
        if (components == 3) {
            positions[v * components + 2] = record->depth + 0.5f;
        }
    }
    if (memcpy_s(buffer + data_bytes, position_bytes, positions, position_bytes) != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
        return GLES_STATUS_COPY_FAILED;
    }
    uint8_t* attribute = aligned_alloc_in(frame, CFRAME_DESCRIPTOR_ARENA, CFRAME_ATTRIBUTE_RECORD_BYTES);
    uint8_t* buffer_record = aligned_alloc_in(frame, CFRAME_DESCRIPTOR_ARENA, CFRAME_BUFFER_RECORD_BYTES);
    if (attribute == nullptr || buffer_record == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // The buffer record spans both blocks, while the attribute describes just the coordinates: it
    // starts at data_bytes, 64 for a quad, and steps 8 bytes per vertex, or 12 when a depth is
    // carried.
    const uint32_t size = static_cast<uint32_t>(data_bytes + position_bytes);
    cframe_job_put(buffer_record, CFRAME_BUFFER_ADDRESS, reinterpret_cast<uint64_t>(buffer));
    cframe_job_put(buffer_record, CFRAME_BUFFER_SIZE, size);
    cframe_job_put(attribute, CFRAME_ATTR_STRIDE, 4u * components);
    cframe_job_put(attribute, CFRAME_ATTR_OFFSET, data_bytes);
    cframe_job_put(attribute, CFRAME_ATTR_FORMAT, components == 3 ? kFormatThreeComponents : kFormatTwoComponents);
    cframe_job_put(attribute, CFRAME_ATTR_THIRD, kAttributeThird);
    cframe_job_put(attribute, CFRAME_ATTR_KIND, kAttributeKind);
    record->buffer = reinterpret_cast<uint64_t>(buffer);
    record->buffer_size = size;
    record->attribute = attribute;
    record->buffer_record = buffer_record;
    return 0;
}

// Fills the pass's quad, picks the program for its kind, index and sample count, and has the draw
// prepared. On success with a source, out_surface receives that source with an extra reference,
// which the caller must release. In every other case it is null, so the caller can test the
// pointer alone.
int cframe_record_builtin_pass_draw(cframe_manager* manager, cframe_pass_draw* pass, cstate_draw_record* draw,
                                    cobj_surface_instance** out_surface)
{
    if (out_surface != nullptr) {
        *out_surface = nullptr;
    }
    const uint32_t kind = pass->kind;
    if (kind != CFRAME_PASS_STENCIL && kind != CFRAME_PASS_DEPTH && kind != CFRAME_PASS_COLOUR &&
        kind != CFRAME_PASS_DEPTH_STENCIL && kind != CFRAME_PASS_REDRAW) {
        return GLES_STATUS_NO_MEMORY;
    }
    const cframe_target_description* description = pass->description;
    cframe_pass_quad(description, &pass->rect, pass->quad.vertices);
    // The corners pair up with the quad's vertices in their order.
    const uint32_t pairs = pass->corner_count / 2 < 4 ? pass->corner_count / 2 : 4;
    // Each vertex takes two floats from corners, and vertices without a full pair read from 0, 0.
    // A count of 8 fills all four; a count of 5 fills two and ignores the odd float.
    for (uint32_t v = 0; v < 4; ++v) {
        pass->quad.coords[v][0] = v < pairs ? pass->corners[2 * v] : 0.0f;
        pass->quad.coords[v][1] = v < pairs ? pass->corners[2 * v + 1] : 0.0f;
    }
    int status = cframe_write_quad_vertices(&pass->quad, manager->frame, 4);
    if (status != 0) {
        return status;
    }
    // Codes 0 and 1 give one and two samples, and any higher code gives four. The program is
    // chosen by this number, so it has to agree with the code cframe_pass_quad tests for its
    // shift.
    const uint32_t samples = description->sample_code == 0 ? 1u : description->sample_code == 1 ? 2u : 4u;
    void* program = cframe_builtin_program(manager, kind, pass->index, 0, samples);
    if (program == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    status = cstate_prepare_draw(manager, program, pass, draw);
    // Added with an or, so channels the caller has already marked in the draw stay marked.
    draw->write_mask |= cframe_pass_write_mask(kind, pass->index);
    if (status == 0 && out_surface != nullptr && pass->source != nullptr) {
        cobj_surface_instance_retain(pass->source);
        *out_surface = pass->source;
    }
    return status;
}

// Lists the rectangle's corners in the vertex order of cframe_pass_quad. The rectangle 0, 0, 64,
// 32 becomes 0, 0, 0, 32, 64, 0, 64, 32. The values stay in the units of the rectangle and are not
// normalised.
void cframe_rect_to_quad(float out[8], const cframe_rect* rect)
{
    const float x0 = static_cast<float>(rect->x0);
    const float y0 = static_cast<float>(rect->y0);
    const float x1 = static_cast<float>(rect->x1);
    const float y1 = static_cast<float>(rect->y1);
    const float corners[8] = {x0, y0, x0, y1, x1, y0, x1, y1};
    memcpy(out, corners, sizeof(corners));
}

// Sets the whole of the view as the source. Coordinates normally run to width and height, but when
// colour attachment 0 has a two-plane YUV format they run from 0 to 1. The choice rests on the
// attachment's format and not on that of the view. No reference is taken, so the view has to
// outlive the sources.
void cframe_pass_sources_init(cframe_pass_sources* sources, const cframe_manager* manager,
                              cobj_surface_instance* view, uint32_t width, uint32_t height)
{
    sources->view = view;
    sources->layer = manager->source_layer;
    const bool two_plane = cframe_format_is_two_plane_yuv(manager->attachments.colour0_format) != 0;
    const cframe_rect corners = two_plane ? cframe_rect{0, 0, 1, 1} : cframe_rect{0, 0, width, height};
    cframe_rect_to_quad(sources->corners, &corners);
    sources->corner_count = 8;
}

// Gathers target, source and region into one pass and has it recorded into draw, then registers
// the source with the render slot. Nothing is added to the frame here: the caller still has to
// bind or record the draw. The draw must have been initialised beforehand, since its write mask is
// added to and not reset.
int cframe_manager_add_full_area_pass(cframe_manager* manager, const cframe_pass_target* target,
                                      const cframe_pass_sources* sources, cdeps_tracker* tracker,
                                      const cframe_rect* region, cstate_draw_record* draw, uint32_t flags, uint32_t)
{
    cframe_pass_draw pass{};
    pass.description = target->description;
    pass.index = target->index;
    pass.layer = target->layer;
    pass.kind = target->kind;
    pass.source = sources->view;
    pass.source_layer = sources->layer;
    // Capped at the eight floats the pass can hold; a larger count from the caller would overrun
    // pass.corners.
    const uint32_t corners = sources->corner_count < 8 ? sources->corner_count : 8;
    memcpy(pass.corners, sources->corners, corners * sizeof(float));
    pass.corner_count = corners;
    pass.rect = *region;
    pass.pass_flag = static_cast<uint8_t>(flags & 1u);
    cobj_surface_instance* read = nullptr;
    int status = cframe_record_builtin_pass_draw(manager, &pass, draw, &read);
    if (read != nullptr) {
        if (status == 0) {
            status = cframe_manager_use_surface(manager, CFRAME_SLOT_RENDER, 0, read, nullptr, 0);
        }
        // Gives back the reference taken by cframe_record_builtin_pass_draw, whether or not
        // registering the surface worked. Returning early above this line would leak it.
        cobj_surface_instance_release(read);
    }
    // The view is registered again here because this call carries the tracker, which the call
    // above passes as null.
    if (status == 0 && sources->view != nullptr) {
        status = cframe_manager_use_surface(manager, CFRAME_SLOT_RENDER, 0, sources->view, tracker, 0);
    }
    if (status == 0 && target->kind == CFRAME_PASS_REDRAW) {
        manager->redraw_passes += 1;
    }
    return status;
}

// With full_area set, the quad covers the attachments' full size; otherwise it covers the view's
// own size. The same extent serves as destination and source, so a 64 by 32 view lands unscaled on
// the 64 by 32 pixels at the origin. A null view without full_area gives an empty region.
int cframe_manager_add_view_pass(cframe_manager* manager, const cframe_pass_target* target,
                                 cobj_surface_instance* view, cdeps_tracker* tracker, int full_area, uint32_t mode,
                                 cstate_draw_record* draw)
{
    cframe_rect region = {0, 0, manager->attachments.width, manager->attachments.height};
    if (full_area == 0) {
        // Only as much as the view holds is drawn, from its origin.
        const cobj_surface_body* body = view != nullptr ? cobj_surface_instance_body(view) : nullptr;
        region.x1 = body != nullptr ? body->width : 0;
        region.y1 = body != nullptr ? body->height : 0;
        draw->write_mask |= cframe_pass_write_mask(target->kind, target->index);
    }
    cframe_pass_sources sources;
    cframe_pass_sources_init(&sources, manager, view, region.x1, region.y1);
    return cframe_manager_add_full_area_pass(manager, target, &sources, tracker, &region, draw, 0, mode);
}

// Prepares one of the manager's preallocated draw records for use. It returns null when the number
// is out of range, the memory is absent, or the size leaves no room for a single layer entry. Each
// call initialises the record anew, so anything gathered in it before is lost.
cstate_draw_record* cframe_pass_draw_record(cframe_manager* manager, uint32_t which)
{
    const uint32_t size = which == CFRAME_BIG_PASS_DRAW_RECORD ? manager->big_pass_draw_record_size
                                                                : manager->pass_draw_record_size;
    uint8_t* memory = which < CFRAME_PASS_DRAW_RECORDS ? manager->pass_draw_records[which] : nullptr;
    const uint32_t header = (sizeof(cstate_draw_record) + 7u) & ~7u;
    if (memory == nullptr || size < header + sizeof(cstate_draw_layer_entry)) {
        return nullptr;
    }
    // The record's job entries run on from its fixed ones into the room
    // behind it; the layer entries follow, one more for each job.
    static_assert(sizeof(cstate_draw_record) % 8 == 0 &&
                  offsetof(cstate_draw_record, fixed_jobs) + sizeof(cstate_draw_record::fixed_jobs) ==
                      sizeof(cstate_draw_record));
    // Bytes for the job entries beyond the fixed ones. They start right at the end of the struct,
    // which the assertion guarantees, and the layer entries start after them.
    const size_t job_bytes = (CFRAME_PASS_DRAW_JOBS - CSTATE_DRAW_RECORD_FIXED_JOBS) * sizeof(cstate_job_entry);
    auto* draw = reinterpret_cast<cstate_draw_record*>(memory);
    auto* entries = reinterpret_cast<cstate_draw_layer_entry*>(memory + header + job_bytes);
    // The stored record size does not count the job room, so that room is added before the job
    // entries are taken off. What remains holds layer entries, and the division below drops any
    // partial one.
    const size_t entry_bytes = size - header + cframe_pass_draw_job_room() - job_bytes;
    cstate_draw_record_init(draw, entries, static_cast<uint32_t>(entry_bytes / sizeof(cstate_draw_layer_entry)));
    // Covers the fixed entries and those in the room behind the struct, which the code can index
    // as one run.
    draw->job_capacity = CFRAME_PASS_DRAW_JOBS;
    return draw;
}

// Draws one layer of a colour attachment over itself. A layer without a view is not an error and
// returns 0 with nothing drawn. The draw and its single layer entry live on this stack, so they
// are bound and put on the list before the return.
int cframe_manager_redraw_colour_view(cframe_manager* manager, uint32_t colour_index, uint32_t layer)
{
    if (colour_index >= CFRAME_COLOUR_ATTACHMENTS) {
        return GLES_STATUS_FAILED;
    }
    cframe_target_description description{};
    cframe_describe_layer(&description, &manager->attachments, layer);
    cstate_draw_layer_entry entries[1];
    cstate_draw_record draw;
    cstate_draw_record_init(&draw, entries, 1);
    const cframe_pass_target target = {&description, colour_index, layer, CFRAME_PASS_REDRAW};
    const cframe_rect region = {0, 0, description.width, description.height};
    // The layer's own view is redrawn from its own contents.
    const cframe_attachment_view* view = cframe_entry_view(&manager->attachments.colour[colour_index], layer);
    if (view == nullptr) {
        return 0;
    }
    cframe_pass_sources sources;
    cframe_pass_sources_init(&sources, manager, view->acquired, manager->attachments.width,
                             manager->attachments.height);
    int status = cframe_manager_add_full_area_pass(manager, &target, &sources, nullptr, &region, &draw, 0, 0);
    if (status == 0) {
        status = cframe_draw_bind_resources(manager, &draw);
    }
    if (status == 0) {
        for (uint32_t i = 0; i < draw.layer_entry_count; ++i) {
            cframe_list_add_layer(manager, &draw, i);
        }
    }
    return status;
}

int cframe_manager_redraw_colour_view_entry(cframe_manager* manager, uint32_t colour_index, uint32_t layer)
{
    return cframe_manager_redraw_colour_view(manager, colour_index, layer);
}

// Redraws every layer of colour attachment 0 when its redraw flag is set, then prepares and
// submits the render list. Submission waits until all layers are in; a failing layer returns at
// once, leaving the layers already listed unsubmitted by this call.
int cframe_redraw_colour0_views(cframe_manager* manager, int skip)
{
    if (skip != 0 || manager->attachments.colour[0].redraw == 0) {
        return 0;
    }
    for (uint32_t layer = 0; layer < manager->layer_count; ++layer) {
        const int status = cframe_manager_redraw_colour_view(manager, 0, layer);
        if (status != 0) {
            return status;
        }
    }
    const int status = cframe_manager_prepare_submit(manager);
    if (status != 0) {
        return status;
    }
    return cframe_submit_render_list(manager, &manager->pass_list, 0);
}

// When just one of depth and stencil is attached but the surface packs both, draws the unattached
// half from the surface itself so that it is kept. All layers gather in one draw, which is
// recorded only if each of them qualified. If a layer has no view, no packed format or the wrong
// coarse-Z setting, the result is 0 and nothing is recorded.
int cframe_manager_add_ds_companion_passes(cframe_manager* manager)
{
    cframe_attachment_set& set = manager->attachments;
    const bool depth_only = set.depth.view_count != 0 && set.stencil.view_count == 0;
    const bool stencil_only = set.stencil.view_count != 0 && set.depth.view_count == 0;
    if (!depth_only && !stencil_only) {
        return 0;
    }
    cframe_attachment_entry& bound_entry = depth_only ? set.depth : set.stencil;
    cframe_attachment_entry& other = depth_only ? set.stencil : set.depth;
    // The pass writes the half that is not attached: stencil when depth is bound, depth when
    // stencil is bound.
    const uint32_t kind = depth_only ? CFRAME_PASS_STENCIL : CFRAME_PASS_DEPTH;
    const uint32_t views = bound_entry.view_count < manager->layer_count ? bound_entry.view_count
                                                                          : manager->layer_count;
    cstate_draw_record* draw = cframe_pass_draw_record(manager, kCompanionRecord);
    if (draw == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    uint32_t built = 0;
    for (uint32_t i = 0; i < views; ++i) {
        // Each layer's pass keeps the other half of that layer's surface.
        const cframe_attachment_view* view = cframe_entry_view(&bound_entry, i);
        if (view == nullptr || view->surface == nullptr) {
            break;
        }
        cobj_surface_instance* instance = cobj_surface_get_instance(view->surface);
        if (instance == nullptr) {
            break;
        }
        // Companion passes keep the packed half that no view binds in step
        // with the coarse-Z state; they are only wanted when that state is
        // not kept for the surface.
        if (manager->device->settings.zent_disable_cz != 1) {
            cobj_surface_instance_release(instance);
            break;
        }
        const cobj_format format = cobj_surface_get_format(view->surface);
        const bool packed = cframe_format_packed_depth_stencil(format) != 0;
        if (!packed) {
            cobj_surface_instance_release(instance);
            break;
        }
        // The unattached half is marked as bound only while the layer is described and its pass is
        // built. The flag goes back before the status is looked at, so an error cannot leave the
        // attachment set claiming a binding it lacks.
        const uint8_t saved = other.bind_flag;
        other.bind_flag = 1;
        cframe_target_description description{};
        cframe_describe_layer(&description, &set, i);
        const cframe_pass_target target = {&description, 0, i, kind};
        const cframe_rect region = {0, 0, set.width, set.height};
        cframe_pass_sources sources;
        cframe_pass_sources_init(&sources, manager, instance, set.width, set.height);
        const int status = cframe_manager_add_full_area_pass(manager, &target, &sources, nullptr, &region, draw, 0, 0);
        other.bind_flag = saved;
        cobj_surface_instance_release(instance);
        if (status != 0) {
            return status;
        }
        ++built;
    }
    // A loop that stopped early leaves passes for some layers only. They stay in the reusable
    // record, unrecorded, and the next fetch of that record discards them.
    if (built != views) {
        return 0;
    }
    const int status = cframe_record_draw(manager, draw, 0);
    return status;
}

// Draws a view over the whole first layer of the chosen attachment and adds the draw to the frame.
// The render slot must already have an event, and the attachment at least one view. Any failure
// comes back as GLES_STATUS_FAILED, so callers cannot tell the cause, and work flags or dirty bits
// set before it are not undone.
int cframe_add_upload_pass(cframe_manager* manager, cobj_surface_instance* view, cdeps_tracker* tracker, uint32_t kind,
                           uint32_t index)
{
    if (cframe_slot_event(manager->frame, CFRAME_SLOT_RENDER) == nullptr) {
        return GLES_STATUS_FAILED;
    }
    // Ties the view to its tracker once, up front, which is why the later pass call is given a
    // null tracker.
    if (tracker != nullptr &&
        cframe_manager_use_surface(manager, CFRAME_SLOT_RENDER, 0, view, tracker, 0) != 0) {
        return GLES_STATUS_FAILED;
    }
    cframe_manager_check_memory(manager);
    manager->has_work = 1;
    uint64_t written = 0;
    cframe_attachment_entry* entry = nullptr;
    cframe_attachment_set& set = manager->attachments;
    switch (kind) {
    case CFRAME_PASS_STENCIL:
        written = CFRAME_STENCIL_BITS;
        entry = &set.stencil;
        break;
    case CFRAME_PASS_DEPTH:
        written = CFRAME_DEPTH_BIT;
        entry = &set.depth;
        break;
    case CFRAME_PASS_COLOUR:
        // The slot the upload fills is colour entry `index`.
        if (index >= CFRAME_COLOUR_ATTACHMENTS) {
            return GLES_STATUS_FAILED;
        }
        written = CFRAME_COLOUR_BITS(index);
        entry = &set.colour[index];
        break;
    case CFRAME_PASS_DEPTH_STENCIL:
        written = CFRAME_DEPTH_STENCIL_BITS;
        entry = &set.depth;
        break;
    default:
        return GLES_STATUS_FAILED;
    }
    if (entry->view_count == 0) {
        return GLES_STATUS_FAILED;
    }
    // A view may name a surface it has not acquired yet. The refresh comes before the pending
    // write is handled, because that step registers the acquired instance and skips it when null.
    if (entry->view.acquired == nullptr && entry->view.surface != nullptr &&
        cframe_manager_refresh_attachments(manager, 0, 0) != 0) {
        return GLES_STATUS_FAILED;
    }
    cframe_attachment_view& target_view = entry->view;
    // The attachment's access is declared to the render event the first time it is written;
    // clearing the flags afterwards keeps later uploads from declaring it again. A failure returns
    // before they are cleared, so the write stays pending.
    if (target_view.pending_write != 0) {
        cmar_event* event = cframe_slot_event(manager->frame, CFRAME_SLOT_RENDER);
        if (target_view.tracker != nullptr) {
            cdeps_tracker_set_state(target_view.tracker, 2);
            if (cframe_manager_record_access(manager, target_view.tracker, event, 1) != 0) {
                return GLES_STATUS_FAILED;
            }
        }
        if (target_view.acquired != nullptr &&
            cframe_manager_use_surface(manager, CFRAME_SLOT_RENDER, 1, target_view.acquired, nullptr, 0) != 0) {
            return GLES_STATUS_FAILED;
        }
        target_view.pending_write = 0;
        target_view.pending_read = 0;
    }
    // Only channels that are really bound become dirty. A depth-stencil upload with depth alone
    // bound marks just the depth bit.
    set.dirty_mask |= written & set.bound_mask;
    cframe_target_description description{};
    cframe_describe_layer(&description, &set, 0);
    description.width = description.width != 0 ? description.width - 1 : 0;
    description.height = description.height != 0 ? description.height - 1 : 0;
    manager->transfer_pending = 1;
    cstate_draw_layer_entry entries[1];
    cstate_draw_record draw;
    cstate_draw_record_init(&draw, entries, 1);
    const cframe_pass_target target = {&description, index, 0, kind};
    const cframe_rect region = {0, 0, set.width, set.height};
    const uint32_t mode = kind == CFRAME_PASS_DEPTH_STENCIL ? kind : 3u;
    cframe_pass_sources sources;
    cframe_pass_sources_init(&sources, manager, view, set.width, set.height);
    int status = cframe_manager_add_full_area_pass(manager, &target, &sources, nullptr, &region, &draw, 0, mode);
    // The flag is up only while the pass is being built and drops before the status is tested, so
    // a failed pass does not leave it set.
    manager->transfer_pending = 0;
    // The drawn pass joins the frame as the redraw's does; a draw record
    // left on the stack would be lost, and the upload with it.
    if (status == 0) {
        status = cframe_draw_bind_resources(manager, &draw);
    }
    for (uint32_t i = 0; status == 0 && i < draw.layer_entry_count; ++i) {
        status = cframe_list_add_layer(manager, &draw, i);
    }
    if (status != 0) {
        return GLES_STATUS_FAILED;
    }
    manager->upload_done = 1;
    return 0;
}

// General form behind the surface, simple and fill passes: draws source into one layer of an
// attachment and adds the draw to the frame. A missing attachment or a layer beyond its views
// counts as nothing to do and returns 0, so callers that need an error must check first, as
// cframe_add_surface_pass does.
int cframe_add_pass(cframe_manager* manager, cobj_surface_instance* source, uint32_t kind, uint32_t slice,
                    uint32_t index, uint32_t layer, cdeps_tracker* tracker, const cframe_rect* rect,
                    const float* corners, uint32_t corner_count, uint32_t flags)
{
    cframe_attachment_set& set = manager->attachments;
    cframe_attachment_entry* entry = cframe_attachments_entry(&set, nullptr, kind, index);
    const uint64_t written = cframe_pass_write_mask(kind, index);
    if (entry == nullptr || layer >= entry->view_count) {
        return 0;
    }
    // A pass over the whole of a one-layer attachment replaces its
    // contents; any other leaves the rest of each tile to be loaded.
    const bool whole = rect->x0 == 0 && rect->y0 == 0 && rect->x1 >= set.width && rect->y1 >= set.height &&
                       entry->view_count == 1;
    cstate_draw_layer_entry entries[2];
    cstate_draw_record draw;
    cstate_draw_record_init(&draw, entries, 2);
    cframe_fill_draw_state(manager, &draw);
    draw.write_mask = written;
    // With a 256 by 128 one-layer attachment, the rectangle 0, 0, 256, 128 reads nothing back.
    // With 255 as its right edge, one column keeps its old pixels, so the written channels must be
    // read too.
    draw.read_mask = whole ? 0 : written;
    cframe_target_description description{};
    cframe_describe_layer(&description, &set, layer);

    // Cleared first because corners may be null; every source coordinate is then zero.
    cframe_pass_sources sources{};
    sources.view = source;
    sources.layer = manager->source_layer;
    sources.corner_count = corner_count < 8 ? corner_count : 8;
    if (corners != nullptr && memcpy_s(sources.corners, sizeof(sources.corners), corners,
                                       sources.corner_count * sizeof(float)) != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
        return GLES_STATUS_COPY_FAILED;
    }
    cframe_attachment_view* layer_view = cframe_entry_view(entry, layer);
    const uint32_t saved_slice = layer_view->view_index;
    // The view points at the requested slice only while the pass is built. The old index returns
    // before the status is checked, so errors leave the attachment as it was.
    layer_view->view_index = slice;
    const cframe_pass_target target = {&description, index, layer, kind};
    int status = cframe_manager_add_full_area_pass(manager, &target, &sources, tracker, rect, &draw, flags,
                                                   kSurfacePassMode);
    layer_view->view_index = saved_slice;
    if (status == 0) {
        status = cframe_add_draw(manager, &draw);
    }
    if (status == 0 && tracker != nullptr) {
        status = cframe_manager_use_surface(manager, CFRAME_SLOT_RENDER, 0, source, tracker, 0);
    }
    return status;
}

// Unlike cframe_add_pass, treats a missing attachment as a failure. The tracker is held back from
// the inner call and used here once the pass is in, so a failed pass does not touch it.
int cframe_add_surface_pass(cframe_manager* manager, cobj_surface_instance* instance, uint32_t kind,
                            cdeps_tracker* tracker, const cframe_rect* rect, const float* corners,
                            uint32_t corner_count, uint32_t slice)
{
    const cframe_attachment_entry* entry = cframe_attachments_entry(&manager->attachments, nullptr, kind, 0);
    if (entry == nullptr || entry->view_count == 0) {
        return GLES_STATUS_FAILED;
    }
    int status = cframe_add_pass(manager, instance, kind, slice, 0, 0, nullptr, rect, corners, corner_count, 0);
    if (status == 0) {
        status = cframe_manager_use_surface(manager, CFRAME_SLOT_RENDER, 0, instance, tracker, 0);
    }
    return status;
}

// Makes a surface the starting contents of colour attachment 0 by capturing it in layer pass 0 and
// recording a setup draw over the full area, with no quad of its own. The source is registered
// with the render slot before anything else, so a failure there leaves no capture behind.
int cframe_add_preload_pass(cframe_manager* manager, cobj_surface_instance* source, cdeps_tracker* tracker)
{
    cframe_attachment_set& set = manager->attachments;
    cframe_layer_pass* pass = cframe_layer_passes_get_raw(&manager->layer_passes, 0);
    const cframe_attachment_entry* entry = cframe_attachments_entry(&set, nullptr, CFRAME_PASS_COLOUR, 0);
    if (pass == nullptr || entry == nullptr || entry->view_count == 0 || source == nullptr) {
        return GLES_STATUS_FAILED;
    }
    int status = cframe_manager_use_surface(manager, CFRAME_SLOT_RENDER, 0, source, tracker, 0);
    if (status != 0) {
        return status;
    }
    // Captured first: the frame start this draw makes finds the contents
    // to load already named.
    cframe_frame_shader_capture(&pass->state, 0, source, 0);
    cstate_draw_layer_entry entries[1];
    cstate_draw_record draw;
    cstate_draw_record_init(&draw, entries, 1);
    cframe_fill_draw_state(manager, &draw);
    draw.write_mask = cframe_pass_write_mask(CFRAME_PASS_COLOUR, 0);
    // Nothing is read back from the attachment, since its contents come from the captured source.
    draw.read_mask = 0;
    draw.rect = {0, 0, set.width, set.height};
    status = cframe_record_draw_setup(manager, &draw);
    if (status != 0) {
        // Takes the capture back, so that a later frame start does not load from a source whose
        // draw was never committed.
        cframe_frame_shader_capture(&pass->state, 0, nullptr, 0);
        return status;
    }
    cframe_draw_commit_tail(manager, &draw, 1);
    set.dirty_mask |= draw.write_mask & set.bound_mask;
    cframe_manager_extend_dirty(manager, &draw.rect);
    return 0;
}

int cframe_add_surface_pass_simple(cframe_manager* manager, cobj_surface_instance* instance, uint32_t kind,
                                   cdeps_tracker* tracker, const cframe_rect* rect, const float* corners,
                                   uint32_t corner_count)
{
    return cframe_add_pass(manager, instance, kind, 0, 0, 0, tracker, rect, corners, corner_count, 0);
}

// Copies one rectangle onto another, stretching when their sizes differ. A source of 64 by 64 over
// a destination of 128 by 128 advances half a source pixel per drawn pixel. Always targets layer 0
// of attachment index 0.
int cframe_add_fill_pass(cframe_manager* manager, cobj_surface_instance* instance, uint32_t kind,
                         cdeps_tracker* tracker, const cframe_rect* destination, const cframe_rect* source)
{
    float corners[8];
    cframe_rect_to_quad(corners, source);
    return cframe_add_pass(manager, instance, kind, 0, 0, 0, tracker, destination, corners, 8, 0);
}

// Sets up a clear of the channels in mask, replacing the draw's write mask instead of adding to
// it. The dirty area grows only after the clear pass has been built, and the caller still has to
// record the draw.
int cframe_setup_clear_draw(const cframe_clear_block* values, cframe_manager* manager, cstate_draw_record* draw,
                            uint64_t mask)
{
    // A framebuffer's clear takes the view value of the last attachment it
    // names (depth, stencil, then colour 0 to 7) as its view mode.
    cframe_attachment_set& set = manager->attachments;
    if (manager->owner_framebuffer != nullptr) {
        const cframe_attachment_entry* named = nullptr;
        // Each later match replaces the earlier one. A mask with depth, colour 0 and colour 2 ends
        // on colour 2, and a mask naming no attachment leaves the view mode alone.
        named = (mask & CFRAME_DEPTH_BIT) != 0 ? &set.depth : named;
        named = (mask & CFRAME_STENCIL_BITS) != 0 ? &set.stencil : named;
        for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
            named = (mask & CFRAME_COLOUR_BITS(i)) != 0 ? &set.colour[i] : named;
        }
        if (named != nullptr) {
            // A view value of -1 stands for no multiview and becomes mode 0, which the layer count
            // below relies on.
            manager->multiview_mode = named->view_value == -1 ? 0 : static_cast<uint8_t>(named->view_value);
        }
    }
    draw->write_mask = mask;
    // One draw writes every view of a multiview framebuffer; a layered
    // framebuffer takes a draw per layer.
    const uint32_t layers = manager->multiview_mode != 0 ? 1u : manager->layer_count;
    const int status = cframe_build_clear_pass(manager, values, draw, layers);
    if (status == 0) {
        cframe_manager_extend_dirty(manager, &draw->rect);
    }
    return status;
}
