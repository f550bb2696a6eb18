// Framebuffer records, their life cycle and name commands, the two
// window-system framebuffers and the context's framebuffer module.
#include "gles/base/gles_status.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"

#include <assert.h>
#include <stdlib.h>

#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include "gles/base/cdbg.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_renderbuffer.h"
#include "gles/cstate/objects/texture/gles_texture.h"

namespace {

constexpr uint32_t kApplicationQueueClass = 4;
constexpr uint32_t kPresentKind = 4;
// Binary 1111, written whole to color_write_mask wherever colour 0 becomes the one draw buffer.
constexpr uint8_t kWriteAllChannels = 15;

gles_framebuffer_state& Block(gles_context* context)
{
    return context->framebuffers;
}

// Gates the separate draw and read targets and the combined depth-stencil point; with another
// api_version only GL_FRAMEBUFFER is accepted as a target.
bool IsEs2(const gles_context* context)
{
    return context->api_version == GLES_API_ES2;
}

// The depth-stencil row stored as two planes: its depth and stencil
// bindings go away together.
bool TwoPlaneDepthStencil(const gles_framebuffer_attachment* attachment)
{
    // Row 0 is treated as no format, and the upper bound keeps the read inside gles_format_table.
    return attachment->format.row != 0 && attachment->format.row < GLES_FORMAT_ROWS &&
           gles_format_table[attachment->format.row].internalformat == GL_DEPTH32F_STENCIL8;
}

// Removes the point's binding from an application framebuffer's frame
// manager; a two-plane depth-stencil binding only once both points are
// gone.
int UnbindPoint(gles_framebuffer* fb, gles_framebuffer_attachment* attachment)
{
    // A window-system framebuffer's manager comes from its surface, so its points are never
    // unbound here; that counts as success.
    if (fb->name == 0 || fb->frame_manager == nullptr) {
        return 0;
    }
    if (TwoPlaneDepthStencil(attachment)) {
        const gles_framebuffer_attachment& other = attachment == &fb->depth ? fb->stencil : fb->depth;
        // With one image on both points, detaching depth returns 0 here and leaves both planes
        // bound; detaching stencil afterwards finds depth empty and unbinds the two together.
        if (other.type != GLES_ATTACH_NONE) {
            return 0;
        }
        const int depth = cframe_set_render_target(fb->frame_manager, CFRAME_ATTACHMENT_DEPTH, 0, nullptr, 0, 0);
        // Returns before the stencil plane is touched, and the detach path then keeps the point as
        // it was.
        if (depth != 0) {
            return depth;
        }
        return cframe_set_render_target(fb->frame_manager, CFRAME_ATTACHMENT_STENCIL, 0, nullptr, 0, 0);
    }
    // The point code is passed on as the frame manager's attachment kind, so the GLES_POINT and
    // CFRAME_ATTACHMENT values have to agree.
    return cframe_set_render_target(fb->frame_manager, static_cast<uint32_t>(attachment->point),
                                    static_cast<uint32_t>(attachment->color_index), nullptr, 0, 0);
}

void ReleaseObject(void* object)
{
    gles_context_object_release(static_cast<gles_context_object*>(object));
}

// Textures go through their own release; any other object, such as a renderbuffer, is let go as a
// context object, and a null one is skipped.
void ReleaseAttached(int32_t type, void* object)
{
    if (type == GLES_ATTACH_TEXTURE) {
        gles_texture_release(static_cast<gles_texture*>(object));
    } else if (object != nullptr) {
        ReleaseObject(object);
    }
}

// Takes the point off its image's list of framebuffers and lets go of the
// object it holds, leaving the point empty.
void DropPoint(gles_framebuffer* fb, gles_framebuffer_attachment* attachment)
{
    if (attachment->type == GLES_ATTACH_RENDERBUFFER) {
        auto* renderbuffer = static_cast<gles_context_renderbuffer*>(attachment->object);
        // The list entry goes while the point is still filled in: the removal finds it by
        // framebuffer and point, and reads the point's type to decide whether a texture's attach
        // count drops too.
        gles_image_remove_framebuffer_ref(&renderbuffer->image.framebuffers, fb, attachment);
    } else if (attachment->type == GLES_ATTACH_TEXTURE) {
        auto* texture = static_cast<gles_texture*>(attachment->object);
        gles_image* image = gles_framebuffer_attachment_image(attachment, 0);
        // Without an image at the point's level there is no list to leave, so only the object is
        // released below.
        if (image != nullptr) {
            gles_image_remove_framebuffer_ref(&image->framebuffers, fb, attachment);
            gles_texture_attach_written_level(texture, attachment->level, attachment->face,
                                              static_cast<uint32_t>(attachment->layer));
        }
    }
    // Saved before the point is cleared. Type and object are needed for the release, while point
    // and colour index are the slot's identity, which UnbindPoint passes to the frame manager and
    // which must survive an empty point.
    void* object = attachment->object;
    const int32_t type = attachment->type;
    const int32_t point = attachment->point;
    const int32_t index = attachment->color_index;
    *attachment = gles_framebuffer_attachment{};
    attachment->point = point;
    attachment->color_index = index;
    attachment->status = GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT;
    // Released last, because the list edited above sits inside the object's own storage and could
    // go away with the last reference.
    ReleaseAttached(type, object);
}

// Fills a window-system framebuffer from its surface description. The caller must have set
// frame_manager to a non-null manager first, since the size is read from it at the end.
void SetUpWindowFramebuffer(gles_framebuffer* fb, const gles_framebuffer_surface_desc* desc)
{
    const int32_t* sizes = desc->sizes;
    fb->attached_mask = 0;
    // The first four sizes stand for colour, the fifth for depth and the sixth for stencil. For
    // example {8, 8, 8, 0, 24, 0} attaches colour and depth. With the first four at zero the draw
    // masks stay as the caller left them, which for the draw framebuffer is cleared.
    if (sizes[0] > 0 || sizes[1] > 0 || sizes[2] > 0 || sizes[3] > 0) {
        fb->attached_mask |= GLES_ATTACHMENT_COLOUR(0);
        fb->draw_buffer_mask |= GLES_ATTACHMENT_COLOUR(0);
        fb->color_write_mask = kWriteAllChannels;
        fb->draw_buffer_bits = 1;
    }
    const bool depth = sizes[4] > 0;
    const bool stencil = sizes[5] > 0;
    if (depth) {
        fb->attached_mask |= GLES_ATTACHMENT_DEPTH;
    }
    if (stencil) {
        fb->attached_mask |= GLES_ATTACHMENT_STENCIL;
    }
    gles_framebuffer_attachment& colour = fb->color[0];
    // Colour 0 becomes a window point even when the surface has no colour sizes; attached_mask is
    // what tells the two cases apart.
    colour.type = GLES_ATTACH_WINDOW;
    const cobj_format word = desc->format;
    colour.format = gles_format_swizzle(&word);
    fb->samples = desc->samples;
    // Four samples give 1; a count of 0 or 1 gives 0.
    colour.implicit_resolve = desc->samples > 1 ? 1 : 0;

    // Only the presence of depth and stencil counts, not their widths: a depth size of 16 alone
    // still picks GL_DEPTH_COMPONENT24, and 16 with a stencil size of 8 picks GL_DEPTH24_STENCIL8,
    // which both points then share. Row 0 stands for an absent plane.
    const uint32_t depth_row = depth && stencil ? gles_format_row_for_sized(GL_DEPTH24_STENCIL8)
                               : depth          ? gles_format_row_for_sized(GL_DEPTH_COMPONENT24)
                                                : 0;
    const uint32_t stencil_row = depth && stencil ? depth_row
                                 : stencil        ? gles_format_row_for_sized(GL_STENCIL_INDEX8)
                                                  : 0;
    fb->depth.type = depth ? GLES_ATTACH_WINDOW : GLES_ATTACH_NONE;
    fb->depth.format = depth ? gles_format_reference(depth_row) : gles_format{};
    fb->stencil.type = stencil ? GLES_ATTACH_WINDOW : GLES_ATTACH_NONE;
    fb->stencil.format = stencil ? gles_format_reference(stencil_row) : gles_format{};

    fb->width = fb->max_width = static_cast<int32_t>(cframe_manager_get_width(fb->frame_manager));
    fb->height = fb->max_height = static_cast<int32_t>(cframe_manager_get_height(fb->frame_manager));
    // The fields set above replace the judging that a dirty framebuffer would get, so the mark
    // comes off only once they are filled in.
    fb->dirty = 0;
}

void DestroyListed(void* object, void*)
{
    gles_framebuffer_destroy(static_cast<gles_framebuffer*>(object));
}

void RequestReset(void* object, void*)
{
    auto* fb = static_cast<gles_framebuffer*>(object);
    if (fb->frame_manager != nullptr) {
        cframe_manager_request_reset(fb->frame_manager);
    }
}

}  // namespace

// Makes a framebuffer record: name 0 for one of the two window-system framebuffers, which get no
// frame manager until a surface is attached, any other name for an application framebuffer, which
// owns its manager. Returns null when memory or the manager cannot be had, and records no error
// itself.
gles_framebuffer* gles_framebuffer_create(gles_context* context, uint32_t name)
{
    auto* fb = static_cast<gles_framebuffer*>(calloc(1, sizeof(gles_framebuffer)));
    if (fb == nullptr) {
        return nullptr;
    }
    fb->name = name;
    fb->context = context;
    // Judged before its first use; a window-system framebuffer is judged
    // only until a surface binding sets it up.
    fb->dirty = 1;
    if (name == 0) {
        fb->layers = 1;
    } else {
        fb->frame_manager = cframe_manager_create(context->driver_context, 0, kApplicationQueueClass);
        if (fb->frame_manager == nullptr) {
            // The record owns nothing else yet, so a plain free undoes everything.
            free(fb);
            return nullptr;
        }
        // The manager points back at the record, so it must not outlive it;
        // gles_framebuffer_destroy takes the manager down before freeing the record.
        fb->frame_manager->owner_framebuffer = fb;
        cframe_manager_set_priority(fb->frame_manager, context->priority);
        cframe_manager_set_owner(fb->frame_manager, kPresentKind, name);
    }
    const int window_system = name == 0 ? 1 : 0;
    // Each reset unbinds the point through the frame manager first, so the manager must exist by
    // now, and the zeroed record makes every point read as having no format row.
    gles_framebuffer_attachment_reset(fb, &fb->depth, GLES_POINT_DEPTH, 0, window_system);
    gles_framebuffer_attachment_reset(fb, &fb->stencil, GLES_POINT_STENCIL, 0, window_system);
    for (int32_t i = 0; i < static_cast<int32_t>(GLES_FRAMEBUFFER_COLOURS); ++i) {
        gles_framebuffer_attachment_reset(fb, &fb->color[i], GLES_POINT_COLOUR, i, window_system);
    }
    // A window-system framebuffer has no manager at this stage, so its read buffer and draw masks
    // stay 0 until SetUpWindowFramebuffer and the surface binding fill them in.
    if (name != 0 || fb->frame_manager != nullptr) {
        fb->read_buffer = GLES_ATTACHMENT_COLOUR(0);
        fb->draw_buffer_mask = GLES_ATTACHMENT_COLOUR(0);
        fb->color_write_mask = kWriteAllChannels;
        fb->draw_buffer_bits = 1;
    }
    // While this is set, attaching a read surface puts the read buffer back to colour 0.
    fb->read_buffer_default = 1;
    fb->fixed_sample_locations = 255;
    return fb;
}

// Lets go of every attached object, then of the manager and the record. It does not look at the
// context's binding points, so callers must move those off the framebuffer first. Null is
// accepted.
void gles_framebuffer_destroy(gles_framebuffer* fb)
{
    if (fb == nullptr) {
        return;
    }
    // Depth comes before stencil: a two-plane image is skipped in the depth turn and unbound in
    // the stencil turn, when the depth point is already empty.
    gles_framebuffer_attachment* order[2 + GLES_FRAMEBUFFER_COLOURS] = {&fb->depth, &fb->stencil};
    for (uint32_t i = 0; i < GLES_FRAMEBUFFER_COLOURS; ++i) {
        order[2 + i] = &fb->color[i];
    }
    for (gles_framebuffer_attachment* attachment : order) {
        // Window points are passed over, as they hold no object and sit in no image's list.
        if (attachment->type == GLES_ATTACH_TEXTURE || attachment->type == GLES_ATTACH_RENDERBUFFER) {
            // A binding the frame manager keeps goes with the manager below,
            // which holds its own references; the point's entry and object
            // must go whatever, or the image would list a freed framebuffer.
            const int status = UnbindPoint(fb, attachment);
            if (status != 0) {
                gles_set_internal_error(fb->context, status);
            }
            DropPoint(fb, attachment);
        }
    }
    if (fb->shading_rate_image != nullptr) {
        ReleaseObject(fb->shading_rate_image);
        fb->shading_rate_image = nullptr;
    }
    fb->shading_rate_region = 0;
    // Only an application framebuffer owns its manager; a window-system one borrows it from the
    // surface.
    if (fb->name != 0 && fb->frame_manager != nullptr) {
        cframe_manager_destroy(fb->frame_manager);
    }
    free(fb->label);
    free(fb);
}

// Empties a point without releasing its object or leaving the image's list, so it suits only a
// point that holds none; gles_framebuffer_attachment_detach is the way for a filled one.
int gles_framebuffer_attachment_reset(gles_framebuffer* fb, gles_framebuffer_attachment* attachment, int32_t point,
                                      int32_t index, int window_system)
{
    // Has to run before the point is overwritten, because the unbinding reads the old format,
    // point code and colour index. On failure the point keeps its contents.
    const int status = UnbindPoint(fb, attachment);
    if (status != 0) {
        gles_set_internal_error(fb->context, status);
        return status;
    }
    *attachment = gles_framebuffer_attachment{};
    attachment->point = point;
    attachment->color_index = index;
    attachment->type = GLES_ATTACH_NONE;
    attachment->status =
        window_system != 0 ? GL_FRAMEBUFFER_COMPLETE : static_cast<int32_t>(GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT);
    return 0;
}

int gles_framebuffer_attachment_detach(gles_framebuffer* fb, gles_framebuffer_attachment* attachment)
{
    // The binding goes first: a point whose unbinding failed keeps its
    // contents and stays registered with its image, so that storage
    // changes still reach it.
    const int status = UnbindPoint(fb, attachment);
    if (status != 0) {
        gles_set_internal_error(fb->context, status);
        return status;
    }
    DropPoint(fb, attachment);
    return 0;
}

// Raises the flag only when the changed framebuffer is the one bound for drawing; a change to any
// other leaves it as it is.
void gles_framebuffer_mark_draw_changed(gles_framebuffer_state* block, gles_framebuffer* fb)
{
    if (block->draw_framebuffer == fb) {
        block->draw_framebuffer_changed = 1;
    }
}

void gles_framebuffer_state_init(gles_framebuffer_state* block)
{
    // Raised from the start, so that the first draw does not take the framebuffer state as already
    // seen.
    block->draw_framebuffer_changed = 1;
    block->default_frame_has_rendering = 0;
    // The clear values are the initial ones of OpenGL ES: colour 0, depth 1, stencil 0.
    for (float& c : block->clear_color) {
        c = 0.0f;
    }
    block->clear_depth = 1.0f;
    block->clear_stencil = 0;
    block->flush_serial = 10;
}

// Turns an attachment enum into its mask bit, where 0 means the enum is not accepted for this
// framebuffer. No error is recorded, so the caller has to raise it.
uint32_t gles_attachment_bit_from_enum(const gles_context* context, const gles_framebuffer* fb, uint32_t attachment,
                                       int allow_depth_stencil)
{
    // The default framebuffer knows its buffers as GL_COLOR, GL_DEPTH and GL_STENCIL; the
    // attachment-point enums give 0 here, just as these three give 0 for an application
    // framebuffer.
    if (fb->name == 0) {
        switch (attachment) {
        case GL_COLOR:
            return GLES_ATTACHMENT_COLOUR(0);
        case GL_DEPTH:
            return GLES_ATTACHMENT_DEPTH;
        case GL_STENCIL:
            return GLES_ATTACHMENT_STENCIL;
        default:
            return 0;
        }
    }
    // GL_COLOR_ATTACHMENT0 + 2 becomes the bit of colour 2. An index at or past
    // GLES_FRAMEBUFFER_COLOURS falls through to the switch and ends as 0.
    if (attachment >= GL_COLOR_ATTACHMENT0 && attachment < GL_COLOR_ATTACHMENT0 + GLES_FRAMEBUFFER_COLOURS) {
        return GLES_ATTACHMENT_COLOUR(attachment - GL_COLOR_ATTACHMENT0);
    }
    switch (attachment) {
    case GL_DEPTH_ATTACHMENT:
        return GLES_ATTACHMENT_DEPTH;
    case GL_STENCIL_ATTACHMENT:
        return GLES_ATTACHMENT_STENCIL;
    case GL_DEPTH_STENCIL_ATTACHMENT:
        return allow_depth_stencil != 0 && IsEs2(context) ? GLES_ATTACHMENT_DEPTH_STENCIL : 0;
    default:
        return 0;
    }
}

// Finds the point of exactly one bit. The combined depth-stencil bit yields the depth point alone,
// so a caller acting on both must fetch the stencil point itself. Null when nothing matches, as
// for a mask of two colour bits.
gles_framebuffer_attachment* gles_framebuffer_attachment_by_bit(gles_framebuffer* fb, uint32_t bit)
{
    if (bit == GLES_ATTACHMENT_DEPTH || bit == GLES_ATTACHMENT_DEPTH_STENCIL) {
        return &fb->depth;
    }
    if (bit == GLES_ATTACHMENT_STENCIL) {
        return &fb->stencil;
    }
    for (uint32_t i = 0; i < GLES_FRAMEBUFFER_COLOURS; ++i) {
        if (bit == GLES_ATTACHMENT_COLOUR(i)) {
            return &fb->color[i];
        }
    }
    return nullptr;
}

uint32_t gles_framebuffer_get_view_count(const gles_framebuffer* fb)
{
    return fb != nullptr ? fb->view_count : 0;
}

void gles_image_framebuffer_list_init(cutils_list* list)
{
    *list = cutils_list{};
}

// Frees no entries: each one is freed by gles_image_remove_framebuffer_ref when its point lets go
// of the image.
void gles_image_framebuffer_list_term(cutils_list*)
{
}

// Registers a point with the image it shows. The point's type and object must be set before the
// call, since they decide whether the texture's attach count rises. Duplicates are not looked for:
// adding a point twice makes two entries, and a removal takes only one.
int gles_image_add_framebuffer_ref(gles_framebuffer_state*, cutils_list* list, gles_framebuffer* fb,
                                   gles_framebuffer_attachment* attachment)
{
    auto* ref = static_cast<gles_framebuffer_ref*>(calloc(1, sizeof(gles_framebuffer_ref)));
    // Nothing has been listed or counted yet, so the caller can back out without a removal.
    if (ref == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    ref->framebuffer = fb;
    ref->attachment = attachment;
    cutils_list_push_back(list, &ref->link);
    if (attachment->type == GLES_ATTACH_TEXTURE && attachment->object != nullptr) {
        gles_texture_attach_ref(static_cast<gles_texture*>(attachment->object));
    }
    return 0;
}

namespace {

gles_framebuffer_ref* RefOf(cutils_list_node* node)
{
    // Holds only while link is the first member of gles_framebuffer_ref, so that both have the
    // same address.
    return reinterpret_cast<gles_framebuffer_ref*>(node);
}

}  // namespace

void gles_image_remove_framebuffer_ref(cutils_list* list, gles_framebuffer* fb,
                                       gles_framebuffer_attachment* attachment)
{
    for (cutils_list_node* node = list->first; node != nullptr; node = node->next) {
        gles_framebuffer_ref* ref = RefOf(node);
        // Both must match, because one framebuffer can show the same image at several points, each
        // with an entry of its own.
        if (ref->framebuffer == fb && ref->attachment == attachment) {
            cutils_list_remove(list, node);
            free(ref);
            // Lowered only for an entry that was there, so that a point
            // never listed cannot take another point's count away.
            if (attachment->type == GLES_ATTACH_TEXTURE && attachment->object != nullptr) {
                gles_texture_attach_unref(static_cast<gles_texture*>(attachment->object));
            }
            // Leaving at once also keeps the loop from stepping on through the node just freed.
            return;
        }
    }
}

// Makes each framebuffer showing the image be judged again, for instance after its storage
// changed. A framebuffer showing it at two points is simply marked twice.
void gles_image_mark_framebuffers_dirty(cutils_list* list)
{
    for (cutils_list_node* node = list->first; node != nullptr; node = node->next) {
        RefOf(node)->framebuffer->dirty = 1;
    }
}

void gles_image_set_framebuffers_resolve(cutils_list* list, uint8_t value)
{
    for (cutils_list_node* node = list->first; node != nullptr; node = node->next) {
        RefOf(node)->attachment->implicit_resolve = value;
    }
}

// Binds the image again at each point that shows it. It stops at the first failure: points before
// that one are already rebound, later ones keep their old binding, and the status goes to the
// caller unrecorded.
int gles_image_rebind_framebuffers(cutils_list* list, int preserve)
{
    for (cutils_list_node* node = list->first; node != nullptr; node = node->next) {
        gles_framebuffer_ref* ref = RefOf(node);
        // The rebind must not remove this point's entry, since the loop reads the node again to
        // move on.
        const int status = gles_framebuffer_attachment_rebind(ref->framebuffer, ref->attachment, preserve);
        if (status != 0) {
            return status;
        }
    }
    return 0;
}

int gles_framebuffer_list_contains(const cutils_list* list, const gles_framebuffer* fb)
{
    for (const cutils_list_node* node = list->first; node != nullptr; node = node->next) {
        if (RefOf(const_cast<cutils_list_node*>(node))->framebuffer == fb) {
            return 1;
        }
    }
    return 0;
}

// Reserves names only. The framebuffer itself is made by the first gles_bind_framebuffer, and
// until then gles_is_framebuffer answers GL_FALSE for the name.
void gles_gen_framebuffers(gles_context* context, int32_t n, uint32_t* names)
{
    if (!gles_name_array_given(context, n, names, GLES_MESSAGE_OUTPUT_NULL)) {
        return;
    }
    if (gles_name_table_gen(&Block(context).framebuffer_names, static_cast<uint32_t>(n), names) == 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    }
}

void gles_delete_framebuffers(gles_context* context, int32_t n, const uint32_t* names)
{
    if (!gles_name_array_given(context, n, names, GLES_MESSAGE_INPUT_NULL)) {
        return;
    }
    gles_framebuffer_state& block = Block(context);
    // All names are looked at before any is deleted, so when the draw framebuffer is among them
    // the call fails as a whole and deletes nothing.
    if (gles_pixel_local_storage_on(context)) {
        for (int32_t i = 0; i < n; ++i) {
            if (names[i] != 0 &&
                gles_name_table_object(&block.framebuffer_names, names[i]) == block.draw_framebuffer) {
                gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PLS_DELETE_FRAMEBUFFER);
                return;
            }
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        if (names[i] == 0) {
            continue;
        }
        auto* fb = static_cast<gles_framebuffer*>(gles_name_table_object(&block.framebuffer_names, names[i]));
        if (fb != nullptr) {
            // A framebuffer may be bound for drawing, for reading or for both. Each such point
            // moves to its default framebuffer before the record is freed, or the context would be
            // left holding a dangling pointer.
            if (fb == block.draw_framebuffer) {
                gles_context_bind_framebuffer_point(context, GLES_FRAMEBUFFER_POINT_DRAW, block.default_draw_framebuffer);
            }
            if (fb == block.read_framebuffer) {
                gles_context_bind_framebuffer_point(context, GLES_FRAMEBUFFER_POINT_READ, block.default_read_framebuffer);
            }
        }
        // The name goes first, so the table never leads to a freed record. A name that was
        // generated but never bound has no object; it is still deleted, and the destroy accepts
        // the null.
        gles_name_table_delete(&block.framebuffer_names, names[i]);
        gles_framebuffer_destroy(fb);
    }
}

namespace {

// The label of the framebuffer object a name holds; none for the default
// framebuffer and for a name no bind has made an object for.
char** FramebufferLabelSlot(gles_context* context, uint32_t name)
{
    if (name == 0) {
        return nullptr;
    }
    auto* fb = static_cast<gles_framebuffer*>(gles_name_table_object(&Block(context).framebuffer_names, name));
    return fb != nullptr ? &fb->label : nullptr;
}

}  // namespace

void gles_framebuffer_set_label(gles_context* context, uint32_t name, char* label, gles_label_store_fn store)
{
    // The slot is null for name 0 or a name without an object, and is passed on as it is: the
    // store callback has to deal with that case.
    store(context, FramebufferLabelSlot(context, name), label);
}

void gles_framebuffer_get_label(gles_context* context, uint32_t name, int32_t buf_size, int32_t* length, char* buf,
                                gles_label_copy_fn copy)
{
    copy(context, FramebufferLabelSlot(context, name), buf_size, length, buf);
}

uint8_t gles_is_framebuffer(gles_context* context, uint32_t name)
{
    return name != 0 && gles_name_table_object(&Block(context).framebuffer_names, name) != nullptr ? GL_TRUE
                                                                                                   : GL_FALSE;
}

// Finds the framebuffer bound at a target, with GL_FRAMEBUFFER meaning the draw one. Any other
// target records GL_INVALID_ENUM and gives null, so callers just return.
gles_framebuffer* gles_framebuffer_for_target(gles_context* context, uint32_t target)
{
    gles_framebuffer_state& block = Block(context);
    if (target == GL_FRAMEBUFFER || (IsEs2(context) && target == GL_DRAW_FRAMEBUFFER)) {
        return block.draw_framebuffer;
    }
    if (IsEs2(context) && target == GL_READ_FRAMEBUFFER) {
        return block.read_framebuffer;
    }
    gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
    return nullptr;
}

uint32_t gles_check_framebuffer_status(gles_context* context, uint32_t target)
{
    gles_framebuffer* fb = gles_framebuffer_for_target(context, target);
    if (fb == nullptr) {
        // The lookup has already recorded the error for the bad target.
        return 0;
    }
    // GL_FRAMEBUFFER is judged as a draw framebuffer, like GL_DRAW_FRAMEBUFFER; only
    // GL_READ_FRAMEBUFFER passes 0.
    return gles_framebuffer_validate(fb, target != GL_READ_FRAMEBUFFER ? 1 : 0);
}

// Binds a name at one or both points, making its framebuffer on first use. Every step that can
// fail comes before the first binding changes, so an error leaves both points as they were.
void gles_bind_framebuffer(gles_context* context, uint32_t target, uint32_t name)
{
    if (gles_framebuffer_for_target(context, target) == nullptr) {
        return;
    }
    const bool draw = target == GL_FRAMEBUFFER || target == GL_DRAW_FRAMEBUFFER;
    const bool read = target == GL_FRAMEBUFFER || target == GL_READ_FRAMEBUFFER;
    gles_framebuffer_state& block = Block(context);
    // With pixel local storage on, the draw binding may be set again to the same name but not
    // moved; a bind for reading only is let through.
    if (draw && gles_pixel_local_storage_on(context) &&
        name != block.draw_framebuffer->name) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PLS_CHANGE_FRAMEBUFFER);
        return;
    }
    // Name 0 stands for two separate records, one for drawing and one for reading, whereas an
    // application framebuffer serves as both.
    gles_framebuffer* draw_fb = block.default_draw_framebuffer;
    gles_framebuffer* read_fb = block.default_read_framebuffer;
    if (name != 0) {
        auto* fb = static_cast<gles_framebuffer*>(gles_name_table_object(&block.framebuffer_names, name));
        if (fb == nullptr) {
            fb = gles_framebuffer_create(context, name);
            if (fb == nullptr) {
                gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
                return;
            }
            if (gles_name_table_insert(&block.framebuffer_names, name, fb) == 0) {
                // The table did not take the new framebuffer, so nothing else would ever free it.
                gles_framebuffer_destroy(fb);
                gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
                return;
            }
        }
        draw_fb = read_fb = fb;
    }
    // Runs while the old draw framebuffer is still bound; placed after the binds, deferred work
    // would meet the new one.
    gles_draw_flush_deferred_cb(context);
    if (draw) {
        gles_context_bind_framebuffer_point(context, GLES_FRAMEBUFFER_POINT_DRAW, draw_fb);
    }
    if (read) {
        gles_context_bind_framebuffer_point(context, GLES_FRAMEBUFFER_POINT_READ, read_fb);
    }
    if (draw && draw_fb->name != 0) {
        gles_framebuffer_sync_attachments(draw_fb);
    }
}

// Gives the two default framebuffers the frame managers of newly bound surfaces, or none when a
// description carries a null manager. Old work must be flushed before the draw manager is
// replaced, as the pointer to the old one is lost there.
void gles_default_framebuffers_attach_surfaces(gles_context* context, const gles_framebuffer_surface_desc* read,
                                               const gles_framebuffer_surface_desc* draw, int flush_old)
{
    gles_framebuffer_state& block = Block(context);
    gles_framebuffer* read_fb = block.default_read_framebuffer;
    read_fb->frame_manager = read->frame_manager;
    if (read_fb->frame_manager == nullptr) {
        // With no surface the framebuffer has to be judged again, since the fields still describe
        // the previous one.
        read_fb->dirty = 1;
    } else {
        SetUpWindowFramebuffer(read_fb, read);
        // Once the flag is cleared, the read buffer is left as it is across surface changes.
        if (read_fb->read_buffer_default != 0) {
            read_fb->read_buffer = GLES_ATTACHMENT_COLOUR(0);
        }
    }

    gles_framebuffer* draw_fb = block.default_draw_framebuffer;
    if (draw_fb->frame_manager != nullptr && flush_old == 1) {
        // A frame without work is left to its surface: flushing it would
        // only open and submit an empty one.
        if (cframe_manager_has_pending_work(draw_fb->frame_manager) != 0) {
            const int status = cframe_flush(draw_fb->frame_manager, nullptr, 1, 0);
            // A failed flush is recorded, but the new surface is attached all the same.
            if (status != 0) {
                gles_set_internal_error(context, status);
            }
        }
        block.default_frame_has_rendering = 0;
    }
    // SetUpWindowFramebuffer only adds colour 0 to the mask and writes the other two only when the
    // surface has colour, so they start from zero here. Without a surface, or with a colourless
    // one, nothing is left to draw to.
    draw_fb->draw_buffer_mask = 0;
    draw_fb->color_write_mask = 0;
    draw_fb->draw_buffer_bits = 0;
    draw_fb->frame_manager = draw->frame_manager;
    if (draw_fb->frame_manager == nullptr) {
        draw_fb->dirty = 1;
    } else {
        SetUpWindowFramebuffer(draw_fb, draw);
    }
    // Follows the default draw framebuffer's count: 4 samples set the bit, 0 or 1 clear it.
    if (draw_fb->samples >= 2) {
        context->state.enable_bits |= GLES_BIT_FB_MULTISAMPLED;
    } else {
        context->state.enable_bits &= ~GLES_BIT_FB_MULTISAMPLED;
    }
    gles_framebuffer_mark_draw_changed(&block, draw_fb);
}

void gles_default_framebuffer_set_prepare_callback(gles_context* context, int which,
                                                   gles_framebuffer_prepare_fn callback, void* data)
{
    if (which != 0 && which != 1) {
        return;
    }
    gles_framebuffer* fb =
        which == 0 ? Block(context).default_draw_framebuffer : Block(context).default_read_framebuffer;
    fb->prepare_callback = callback;
    fb->prepare_data = data;
}

void gles_default_framebuffer_set_swap_callback(gles_context* context, gles_framebuffer_swap_fn callback, void* data)
{
    gles_framebuffer* fb = Block(context).default_draw_framebuffer;
    fb->swap_callback = callback;
    fb->swap_data = data;
}

// Records the orientation code of the draw (0) or read (1) default framebuffer and reads the size
// again from its manager. The code reaches the manager only through
// gles_framebuffer_apply_orientation.
void gles_default_framebuffer_set_orientation(gles_context* context, int which, uint32_t code)
{
    assert((which == 0 || which == 1) && "only the draw (0) and read (1) framebuffers have an orientation");
    if (which != 0 && which != 1) {
        return;
    }
    gles_framebuffer_state& block = Block(context);
    gles_framebuffer* fb = which == 0 ? block.default_draw_framebuffer : block.default_read_framebuffer;
    fb->orientation = code;
    if (fb->frame_manager != nullptr) {
        fb->width = fb->max_width = static_cast<int32_t>(cframe_manager_get_width(fb->frame_manager));
        fb->height = fb->max_height = static_cast<int32_t>(cframe_manager_get_height(fb->frame_manager));
    }
    // Passing the bound draw framebuffer makes the helper's comparison hold, so the flag rises
    // whichever of the two defaults was changed, even while an application framebuffer is bound.
    gles_framebuffer_mark_draw_changed(&block, block.draw_framebuffer);
}

void gles_default_framebuffer_set_flag(gles_context* context, int which, uint32_t flag)
{
    if (which != 0 && which != 1) {
        return;
    }
    gles_framebuffer_state& block = Block(context);
    gles_framebuffer* fb = which == 0 ? block.default_draw_framebuffer : block.default_read_framebuffer;
    fb->y_flip = flag != 0 ? 1 : 0;
    gles_framebuffer_mark_draw_changed(&block, block.draw_framebuffer);
}

void gles_framebuffers_request_reset(gles_context* context)
{
    gles_framebuffer_state& block = Block(context);
    // Held over the whole walk, so that the table cannot change under it.
    pthread_mutex_lock(&block.framebuffer_names.mutex);
    gles_name_table_for_each(&block.framebuffer_names, RequestReset, nullptr);
    pthread_mutex_unlock(&block.framebuffer_names.mutex);
    // Name 0 is not in the table, so the default draw framebuffer needs its own request; without a
    // surface it has no manager to ask.
    if (block.default_draw_framebuffer->frame_manager != nullptr) {
        cframe_manager_request_reset(block.default_draw_framebuffer->frame_manager);
    }
}

void gles_framebuffer_apply_orientation(gles_framebuffer* fb)
{
    if (fb->frame_manager != nullptr) {
        // Codes 1 to 3 are passed on unchanged, anything else becomes 0: 2 stays 2, while 7 means
        // no rotation.
        cframe_manager_set_rotation(fb->frame_manager, fb->orientation >= 1 && fb->orientation <= 3 ? fb->orientation
                                                                                                   : 0);
    }
}

// Sets the module up in steps, each followed by its ready flag, so that
// gles_framebuffer_module_term can also undo a half-finished set-up by looking at the flags.
int gles_framebuffer_module_init(gles_context* context)
{
    gles_framebuffer_state& block = Block(context);
    gles_framebuffer_state_init(&block);
    block.default_draw_framebuffer = gles_framebuffer_create(context, 0);
    block.default_read_framebuffer =
        block.default_draw_framebuffer != nullptr ? gles_framebuffer_create(context, 0) : nullptr;
    // Also covers a failed draw framebuffer, because the read one is then not attempted and stays
    // null; the destroy accepts a null draw framebuffer.
    if (block.default_read_framebuffer == nullptr) {
        gles_framebuffer_destroy(block.default_draw_framebuffer);
        block.default_draw_framebuffer = nullptr;
        return GLES_STATUS_NO_MEMORY;
    }
    const int names = gles_name_table_init(&block.framebuffer_names);
    if (names != 0) {
        gles_framebuffer_destroy(block.default_read_framebuffer);
        gles_framebuffer_destroy(block.default_draw_framebuffer);
        block.default_read_framebuffer = block.default_draw_framebuffer = nullptr;
        return names;
    }
    block.names_ready = 1;
    __atomic_store_n(&block.completion_count, 0, __ATOMIC_RELEASE);
    if (sem_init(&block.completion_semaphore, 0, 1) != 0) {
        gles_framebuffer_module_term(context);
        return GLES_STATUS_NO_MEMORY;
    }
    block.semaphore_ready = 1;
    if (pthread_mutex_init(&block.completion_mutex, nullptr) != 0) {
        gles_framebuffer_module_term(context);
        return GLES_STATUS_NO_MEMORY;
    }
    block.mutex_ready = 1;
    // The binding points are filled only when nothing can fail any more.
    block.draw_framebuffer = block.default_draw_framebuffer;
    block.read_framebuffer = block.default_read_framebuffer;
    block.ref_slab_ready = 1;
    return 0;
}

void gles_framebuffer_module_term(gles_context* context)
{
    gles_framebuffer_state& block = Block(context);
    // The default draw framebuffer marks the module as set up. It is cleared below, so a second
    // call, or one after an early failure, does nothing.
    if (block.default_draw_framebuffer == nullptr) {
        return;
    }
    const int compute = gles_compute_frame_flush(context);
    if (compute != 0) {
        // The error is recorded and the tear-down goes on, since stopping would leak the rest.
        gles_set_internal_error(context, compute);
    }
    // Both points are emptied before any framebuffer is freed, so neither is left pointing at a
    // freed record. They are still unset when set-up failed halfway.
    if (block.draw_framebuffer != nullptr) {
        gles_context_bind_framebuffer_point(context, GLES_FRAMEBUFFER_POINT_DRAW, nullptr);
        gles_context_bind_framebuffer_point(context, GLES_FRAMEBUFFER_POINT_READ, nullptr);
    }
    if (block.names_ready != 0) {
        // The table does not own its objects' contents, so each framebuffer is destroyed while the
        // table can still list it.
        gles_name_table_for_each(&block.framebuffer_names, DestroyListed, nullptr);
        gles_name_table_term(&block.framebuffer_names);
        block.names_ready = 0;
    }
    if (block.default_draw_framebuffer->frame_manager != nullptr) {
        // Work left in the surface's manager is submitted here, because gles_framebuffer_destroy
        // does not touch a window-system manager.
        cframe_flush(block.default_draw_framebuffer->frame_manager, nullptr, 1, 0);
    }
    gles_framebuffer_destroy(block.default_read_framebuffer);
    gles_framebuffer_destroy(block.default_draw_framebuffer);
    block.default_read_framebuffer = block.default_draw_framebuffer = nullptr;
    if (block.semaphore_ready != 0) {
        // Waits after the flushes above, which may submit work of their own, and before the
        // destroy, so that no outstanding completion meets a dead semaphore.
        gles_wait_completions(context);
        sem_destroy(&block.completion_semaphore);
        block.semaphore_ready = 0;
    }
    if (block.mutex_ready != 0) {
        pthread_mutex_destroy(&block.completion_mutex);
        block.mutex_ready = 0;
    }
    block.ref_slab_ready = 0;
}
