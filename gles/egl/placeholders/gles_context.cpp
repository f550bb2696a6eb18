// PLACEHOLDER: see gles_context.h.
#include "gles/egl/placeholders/gles_context.h"

#include <stdlib.h>

#include "gles/base/cutils.h"
#include "gles/egl/egl_client_api.h"
#include "gles/egl/placeholders/egl_cobj_services.h"

using placeholder_frame = gles_placeholder_frame;

namespace {

placeholder_frame* draw_frame(void* gles_context)
{
    auto* context = static_cast<::gles_context*>(gles_context);
    return context != nullptr ? static_cast<placeholder_frame*>(context->draw.frame_manager) : nullptr;
}

}  // namespace

// Frames hold no GPU work yet, so an event is complete when it is made.
struct cmar_event {
    int32_t reference_count;  // atomic
    int32_t status;           // 0 complete
};

struct cmar_queue {
    int32_t reference_count;  // atomic
    cctx_context* driver_context;
};

struct egl_fence_timeline {
    int32_t reference_count;  // atomic
};

gles_context* gles_context_create(cctx_context* driver_context, gles_context* share, uint32_t major, uint32_t minor,
                                  int debug, int robust_access, int lose_on_reset, uint32_t priority, uint32_t)
{
    auto* context = static_cast<gles_context*>(calloc(1, sizeof(gles_context)));
    if (context == nullptr) {
        return nullptr;
    }
    if (share != nullptr) {
        context->share_group = share->share_group;
    } else {
        context->share_group = static_cast<gles_share_group*>(calloc(1, sizeof(gles_share_group)));
        if (context->share_group == nullptr) {
            free(context);
            return nullptr;
        }
    }
    __atomic_add_fetch(&context->share_group->reference_count, 1, __ATOMIC_SEQ_CST);
    context->driver_context = driver_context;
    context->api_kind = major == 1 ? 0 : 1;
    context->major = major;
    context->minor = minor;
    context->priority = priority;
    context->debug = static_cast<uint8_t>(debug);
    context->robust_access = static_cast<uint8_t>(robust_access);
    context->lose_on_reset = static_cast<uint8_t>(lose_on_reset);
    // The GL layer's constant table, reached through what it registered.
    const egl_client_api* gl = egl_client_api_get();
    const gles_api_table* (*table)(void) = context->api_kind == 0 ? gl->es1_table : gl->es2_table;
    context->api_table = table != nullptr ? table() : nullptr;
    return context;
}

void gles_context_destroy(gles_context* context)
{
    if (context == nullptr) {
        return;
    }
    if (__atomic_sub_fetch(&context->share_group->reference_count, 1, __ATOMIC_SEQ_CST) == 0) {
        free(context->share_group);
    }
    free(context);
}

void gles_context_copy_api_level(gles_api_request* request, const gles_context* share)
{
    if (request->major != 1) {
        request->major = share->api_kind == 1 ? 3 : 1;
        request->minor = share->minor;
    }
}

uint32_t gles_context_api_level(const gles_context* context)
{
    return context->api_kind == 1 ? 3 : 1;
}

uint32_t gles_context_priority(const gles_context* context)
{
    return context->priority;
}

void gles_context_set_blob_cache_callbacks(gles_context* context, const void* set, const void* get)
{
    context->blob_set = set;
    context->blob_get = get;
}

gles_share_group* gles_context_share_group(const gles_context* context)
{
    return context->share_group;
}

void gles_context_bind_surfaces(gles_context* context, const gles_surface_desc* read, const gles_surface_desc* draw)
{
    context->read = *read;
    context->draw = *draw;
}

void gles_context_unbind_surfaces(gles_context* context)
{
    context->read = gles_surface_desc{};
    context->draw = gles_surface_desc{};
}

void gles_context_set_surface_prepare_callback(gles_context* context, int framebuffer, gles_surface_prepare_fn fn,
                                               void* data)
{
    context->prepare[framebuffer != 0] = fn;
    context->prepare_data[framebuffer != 0] = data;
}

int gles_context_set_surface_rotation(gles_context* context, int framebuffer, uint32_t degrees, uint32_t origin)
{
    if (degrees % 90 != 0 || degrees > 270) {
        return CUTILS_INVALID;
    }
    context->rotation[framebuffer != 0] = degrees / 90;
    context->origin[framebuffer != 0] = origin;
    return 0;
}

void gles_context_init_viewport_scissor(gles_context* context, int32_t width, int32_t height)
{
    context->viewport[0] = context->scissor[0] = 0;
    context->viewport[1] = context->scissor[1] = 0;
    context->viewport[2] = context->scissor[2] = width;
    context->viewport[3] = context->scissor[3] = height;
}

void gles_share_group_notify_current(void)
{
}

void gles_draw_flush_deferred_cb(gles_context*)
{
}

// No draws are merged yet: the batch only empties.
void gles_draw_flush_merged(gles_context* context)
{
    context->merged_count = 0;
}

// Draws are not merged until the draw path exists.
int gles_draw_arrays_try_merge(gles_context*, uint32_t, int32_t, int32_t)
{
    return 0;
}

int gles_draw_elements_try_merge(gles_context*, uint32_t, int32_t, uint32_t, const void*)
{
    return 0;
}

int gles_draw_elements_base_vertex_try_merge(gles_context*, uint32_t, int32_t, uint32_t, const void*, int32_t)
{
    return 0;
}

// Kinds 1 to 8 are GL codes 0x500 to 0x507; messages go to debug output,
// which does not exist yet.
void gles_set_error(gles_context* context, uint32_t kind, uint32_t)
{
    if (context->error == 0) {
        context->error = kind + 0x4FF;
    }
}

uint32_t gles_get_error(gles_context* context)
{
    uint32_t error = context->error;
    context->error = 0;
    return error;
}

// No texture uploads are held back yet.
void gles_flush_pending_uploads(gles_context*)
{
}

// Texture objects do not exist yet: no texture can take the pbuffer.
int gles_bind_tex_image(gles_context*, egl_cobj_surface*, cdeps_tracker*, const gles_tex_image_request*)
{
    return CUTILS_INVALID;
}

int gles_release_tex_image(gles_context*, int32_t, uint32_t)
{
    return CUTILS_INVALID;
}

void* gles_surface_frame_create(cctx_context* driver_context, const gles_surface_frame_desc* desc)
{
    auto* frame = static_cast<placeholder_frame*>(calloc(1, sizeof(placeholder_frame)));
    if (frame != nullptr) {
        frame->driver_context = driver_context;
        frame->desc = *desc;
    }
    return frame;
}

void gles_surface_frame_destroy(cctx_context*, void* frame_manager)
{
    free(frame_manager);
}

int gles_surface_frame_set_target(void* frame_manager, const gles_frame_target* target, uint32_t)
{
    if (frame_manager == nullptr || target->attachment > 2) {
        return CUTILS_INVALID;
    }
    static_cast<placeholder_frame*>(frame_manager)->targets[target->attachment] = *target;
    return 0;
}

void gles_surface_frame_get_size(void* frame_manager, uint32_t* width, uint32_t* height)
{
    *width = 0;
    *height = 0;
    auto* frame = static_cast<placeholder_frame*>(frame_manager);
    egl_cobj_surface* colour = frame != nullptr ? frame->targets[2].surface : nullptr;
    if (colour != nullptr) {
        *width = egl_cobj_surface_get_width(colour);
        *height = egl_cobj_surface_get_height(colour);
    }
}

void gles_surface_frame_set_flag(void* frame_manager, uint32_t flag)
{
    if (frame_manager != nullptr) {
        static_cast<placeholder_frame*>(frame_manager)->single_buffer = flag;
    }
}

int cmar_event_add_callback(cmar_event* event, cmar_event_callback callback, void* data, int32_t status)
{
    if (event == nullptr || callback == nullptr) {
        return CUTILS_INVALID;
    }
    if (event->status <= status) {
        callback(event, event->status, data);
    }
    return 0;
}

void cmar_event_release(cmar_event* event)
{
    if (event != nullptr && __atomic_sub_fetch(&event->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        free(event);
    }
}

int cmar_events_wait(uint32_t count, cmar_event* const* events)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (events[i] == nullptr || events[i]->status != 0) {
            return CUTILS_FAILED;
        }
    }
    return 0;
}

int gles_context_bind_back_buffer(void* gles_context, egl_cobj_surface* surface, cdeps_tracker* tracker)
{
    placeholder_frame* frame = draw_frame(gles_context);
    if (frame == nullptr) {
        return CUTILS_FAILED;
    }
    frame->targets[2] = gles_frame_target{2, surface, tracker};
    return 0;
}

namespace {

cmar_event* complete_event()
{
    auto* event = static_cast<cmar_event*>(calloc(1, sizeof(cmar_event)));
    if (event != nullptr) {
        event->reference_count = 1;
    }
    return event;
}

}  // namespace

int gles_context_flush_default(void* gles_context, cmar_event** render_event, cmar_event** completion_event,
                               int)
{
    placeholder_frame* frame = draw_frame(gles_context);
    if (frame == nullptr) {
        return completion_event != nullptr ? CUTILS_FAILED : CUTILS_OK;
    }
    ++frame->flushes;
    if (render_event != nullptr) {
        *render_event = complete_event();
        if (*render_event == nullptr) {
            return 2;
        }
    }
    if (completion_event != nullptr) {
        *completion_event = complete_event();
        if (*completion_event == nullptr) {
            if (render_event != nullptr) {
                cmar_event_release(*render_event);
                *render_event = nullptr;
            }
            return 2;
        }
    }
    return 0;
}

void gles_context_invalidate_default(void* gles_context, uint32_t attachment)
{
    placeholder_frame* frame = draw_frame(gles_context);
    if (frame != nullptr && attachment < 2) {
        frame->discardable |= 1u << attachment;
    }
}

// A present starts the next frame with nothing discardable.
void gles_context_mark_default_frame(void* gles_context)
{
    placeholder_frame* frame = draw_frame(gles_context);
    if (frame != nullptr) {
        frame->discardable = 0;
    }
}

int gles_context_frame_add_surface_pass(void* gles_context, const gles_surface_pass* pass)
{
    placeholder_frame* frame = draw_frame(gles_context);
    if (frame == nullptr || pass->instance == nullptr || pass->coordinate_count != 8) {
        return CUTILS_INVALID;
    }
    ++frame->surface_passes;
    frame->last_pass_instance = pass->instance;
    for (uint32_t i = 0; i < 8; ++i) {
        frame->last_pass_coordinates[i] = pass->coordinates[i];
    }
    return 0;
}

cmar_queue* cmar_queue_create(cctx_context* driver_context, uint32_t, cctx_context*)
{
    auto* queue = static_cast<cmar_queue*>(calloc(1, sizeof(cmar_queue)));
    if (queue != nullptr) {
        queue->reference_count = 1;
        queue->driver_context = driver_context;
    }
    return queue;
}

void cmar_queue_release(cmar_queue* queue)
{
    if (queue != nullptr && __atomic_sub_fetch(&queue->reference_count, 1, __ATOMIC_SEQ_CST) == 0) {
        free(queue);
    }
}

egl_fence_timeline* egl_fence_timeline_create(cctx_context*)
{
    auto* timeline = static_cast<egl_fence_timeline*>(calloc(1, sizeof(egl_fence_timeline)));
    if (timeline != nullptr) {
        timeline->reference_count = 1;
    }
    return timeline;
}

void egl_fence_timeline_release(egl_fence_timeline* timeline)
{
    if (timeline != nullptr && __atomic_sub_fetch(&timeline->reference_count, 1, __ATOMIC_SEQ_CST) == 0) {
        free(timeline);
    }
}

// No frames are built yet: nothing to flush.
void gles_context_wait_native(void*)
{
}

// No frames are built yet: the region limits nothing.
int gles_context_set_damage_region(void*, const int32_t*, uint32_t)
{
    return 0;
}

void gles_context_clear_damage_region(void*)
{
}
