// PLACEHOLDER: see gles_context.h.
#include "gles/egl/placeholders/gles_context.h"

#include <stdlib.h>

namespace {

struct placeholder_frame {
    cctx_context* driver_context;
    gles_surface_frame_desc desc;
    gles_frame_target targets[3];
};

}  // namespace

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
        return 3;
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
int gles_bind_tex_image(gles_context*, cobj_surface*, cdeps_tracker*, const gles_tex_image_request*)
{
    return 3;
}

int gles_release_tex_image(gles_context*, int32_t, uint32_t)
{
    return 3;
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
        return 3;
    }
    static_cast<placeholder_frame*>(frame_manager)->targets[target->attachment] = *target;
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
