// Framebuffer flushes, glFlush and glFinish, completion tracking and the
// selection of the draw framebuffer's frame.  The completion callback runs
// on the job dispatcher's thread and touches only the count, the
// semaphore and the first failure code.
#include <errno.h>
#include <string.h>

#include <GLES3/gl32.h>

#include "gles/base/cctx_context.h"
#include "gles/base/osu.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cobj/cobj_format.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/state/gles_shared_use.h"
#include "gles/cstate/objects/texture/gles_texture_jobs.h"
#include "gles/cstate/objects/gles_query_object.h"
#include "gles/cstate/objects/gles_sync.h"

namespace {

gles_framebuffer_state& Block(gles_context* context)
{
    return context->framebuffers;
}

cframe_manager* ComputeFrame(gles_context* context)
{
    return static_cast<cframe_manager*>(context->compute_frame);
}

void FirstError(int* result, int status)
{
    if (*result == 0) {
        *result = status;
    }
}

// The depth target's format word as the depth-bias rule reads it: zero for
// a 16-bit depth, which counts its units 256 times finer.
uint32_t DepthFormatWord(cframe_manager* manager)
{
    const uint64_t depth = cframe_attachment_format(manager, CFRAME_ATTACHMENT_DEPTH, 0);
    if (depth == 0) {
        return 1;
    }
    return gles_format_component_size(depth, 0) == 16 ? 0 : 1;
}

constexpr uint64_t kViewportCacheReset = 0x3ff03ff03ff03ffull;
constexpr uint32_t kComputeQueueClass = 1;

// Until the frame builder hands out its frame-state record the target
// names the frame itself.
void PointDrawStateAt(gles_draw_state* draw, cframe_frame* frame)
{
    draw->frame_state = frame;
    draw->frame_pool_a = &frame->pools[CFRAME_POOL_A];
    draw->frame_pool_b = &frame->pools[CFRAME_POOL_B];
    draw->frame_changed = 1;
    draw->viewport_cache = kViewportCacheReset;
    memset(draw->draw_cache, 0, sizeof(draw->draw_cache));
}

uint32_t RenderTargetSamples(const gles_context* context, const gles_framebuffer* fb)
{
    if (fb->samples <= 1) {
        return 0;
    }
    if (context->api_version == GLES_API_ES1 && (context->state.enable_bits & GLES_BIT_MULTISAMPLE) == 0) {
        return 0;
    }
    return static_cast<uint32_t>(fb->samples);
}

// The pixel format word of a colour point, with the format id its format
// reference holds; 0 for an empty point.
cobj_format RenderTargetFormat(const gles_framebuffer_attachment& attachment)
{
    if (attachment.type == GLES_ATTACH_NONE) {
        return 0;
    }
    constexpr cobj_format kIdField = COBJ_FORMAT_ID_MASK << COBJ_FORMAT_ID_SHIFT;
    const cobj_format word = gles_format_to_pixel_format(&attachment.format);
    const cobj_format id = static_cast<cobj_format>(attachment.format.format_id) << COBJ_FORMAT_ID_SHIFT;
    return (word & ~kIdField) | (id & kIdField);
}

bool HasSwizzle(const cobj_format& word)
{
    for (uint32_t c = 0; c < 4; ++c) {
        if (cobj_swizzle.get[c](&word) != 0) {
            return true;
        }
    }
    return false;
}

// Colour point i is drawn to when its draw buffer (bit 2 + i) is set and
// something is attached; point 0 and every point with a format are handed
// to the draw path's state as render targets, which the blend states take
// their target formats from.
void SelectRenderTargets(gles_context* context, const gles_framebuffer* fb)
{
    gles_draw_state& draw = context->draw_state;
    const int32_t samples = static_cast<int32_t>(RenderTargetSamples(context, fb));
    uint32_t attached = 0;
    uint32_t count = 0;
    cobj_format words[GLES_FRAMEBUFFER_COLOURS] = {};
    for (uint32_t i = 0; i < GLES_FRAMEBUFFER_COLOURS; ++i) {
        const gles_framebuffer_attachment& attachment = fb->color[i];
        words[i] = RenderTargetFormat(attachment);
        if ((fb->draw_buffer_mask & GLES_ATTACHMENT_COLOUR(i)) != 0 && attachment.type != GLES_ATTACH_NONE) {
            attached |= 1u << i;
        }
        if (i == 0 || cobj_format_id(words[i]) != 0 || HasSwizzle(words[i])) {
            count = i + 1;
        }
    }
    gles_draw_path* path = gles_draw_path_get(context);
    if (path != nullptr) {
        cstate_draw_state* state = &path->state;
        // The GL state's raster template, whose sample pattern the first
        // target's sample count sets.
        state->raster_template = context->state.depth_bias_block.bytes;
        cstate_set_render_target_count(state, count, context);
        for (uint32_t i = 0; i < count && i < GLES_DRAW_TARGET_FORMATS; ++i) {
            // The setter compares the target's old word with the new one,
            // so the new word goes to the slot the target does not point at.
            uint64_t* slots = path->target_formats[i];
            uint64_t* slot = state->targets[i].format == &slots[0] ? &slots[1] : &slots[0];
            *slot = words[i];
            cstate_set_render_target(state, i, slot, samples, context);
        }
        state->layer_count = fb->layers > 0 ? static_cast<uint32_t>(fb->layers) : 1u;
    }
    if (attached != draw.attached_colour_mask) {
        draw.attached_colour_mask = attached;
        cstate_count_change(context, GLES_COUNTER_DEPTH_STENCIL, 1);
        cstate_count_change(context, GLES_COUNTER_VALUES, 1);
    }
}

// The draw's viewport record, line width, raster byte (with the
// occlusion-query mode) and forced per-sample shading are the GL state's
// current ones: the scissor switch changes the record, the draw's
// primitive class the width, a query the mode and GL_SAMPLE_SHADING the
// shading, without a new selection, so every draw hands them over.
void HandOverRasterValues(gles_context* context)
{
    gles_draw_path* path = gles_draw_path_get(context);
    if (path != nullptr) {
        cstate_draw_state& state = path->state;
        state.viewport = context->draw_state.viewport;
        state.line_width = context->state.line_width_raster;
        state.per_sample_shading = context->draw_state.per_sample_shading;
        const uint32_t occlusion = static_cast<uint32_t>(context->draw_state.occlusion_mode)
                                   << CSTATE_RASTER_OCCLUSION_SHIFT;
        state.front_face_byte = static_cast<uint8_t>((context->state.raster_byte & ~CSTATE_RASTER_OCCLUSION_BITS) |
                                                     (occlusion & CSTATE_RASTER_OCCLUSION_BITS));
    }
}

// Bits 32..40 of a framebuffer write record: stencil and depth.
constexpr uint64_t kDepthStencilWriteBits = 0x1FFull << 32;
constexpr uint32_t kLastPlainEquation = 4;

bool CustomYuv(const gles_framebuffer_attachment& colour)
{
    if (colour.format.row != GLES_FORMAT_CUSTOM) {
        return false;
    }
    const cobj_format word =
        cobj_format_make(colour.format.format_id, colour.format.selector, sizeof(colour.format.selector), 0);
    return cobj_format_is_yuv(&word) != 0;
}

// Why a draw may not use the bound draw framebuffer, in the order the
// checks run; GLES_MESSAGE_NO_ERROR when it may.
gles_message_id DrawRefusal(const gles_context* context, const gles_framebuffer* fb, const gles_draw_record* draw)
{
    const cblend_state* blend0 = gles_blend_state(context, 0);
    if (blend0->enable != 0) {
        const uint32_t colour0 = GLES_ATTACHMENT_COLOUR(0);
        if ((fb->no_blend_mask & colour0) != 0 && (fb->draw_buffer_mask & colour0) != 0) {
            return GLES_MESSAGE_FORMAT_NOT_BLENDABLE;
        }
        if (static_cast<uint32_t>(blend0->equation_rgb) > kLastPlainEquation && (fb->draw_buffer_mask & ~((colour0 << 1) - 1)) != 0) {
            return GLES_MESSAGE_FORMAT_NOT_BLENDABLE;
        }
    }
    for (uint32_t i = 1; i < GLES_FRAMEBUFFER_COLOURS; ++i) {
        const uint32_t bit = GLES_ATTACHMENT_COLOUR(i);
        if (gles_blend_state(context, i)->enable != 0 && (fb->no_blend_mask & bit) != 0 &&
            (fb->draw_buffer_mask & bit) != 0) {
            return GLES_MESSAGE_FORMAT_NOT_BLENDABLE;
        }
    }
    const bool yuv = CustomYuv(fb->color[0]);
    if (blend0->color_mask != 0xF && yuv) {
        return GLES_MESSAGE_YUV_COLOR_MASK;
    }
    if (draw->program_yuv_output >= 0 && (draw->program_yuv_output != 0) != yuv) {
        return GLES_MESSAGE_YUV_LAYOUT_MISMATCH;
    }
    return GLES_MESSAGE_NO_ERROR;
}

bool CpuDmaWait(const gles_context* context, const gles_framebuffer* fb)
{
    return context->driver_context->settings.zent_only_for_larkspur_cpu_dma == 1 &&
           fb->color[0].type == GLES_ATTACH_TEXTURE;
}

void RecordCompletionError(gles_context* context, int code)
{
    gles_framebuffer_state& block = Block(context);
    pthread_mutex_lock(&block.completion_mutex);
    if (block.completion_error == 0) {
        block.completion_error = code;
    }
    pthread_mutex_unlock(&block.completion_mutex);
}

void CompletionDone(gles_context* context)
{
    gles_framebuffer_state& block = Block(context);
    if (__atomic_sub_fetch(&block.completion_count, 1, __ATOMIC_ACQ_REL) == 0) {
        sem_post(&block.completion_semaphore);
    }
}

}  // namespace

int gles_completion_error_code(int32_t status)
{
    if (status == CMAR_EVENT_COMPLETE) {
        return GLES_STATUS_OK;
    }
    if (status == CMAR_EVENT_OUT_OF_GPU_MEMORY) {
        return GLES_STATUS_GPU_MEMORY;
    }
    return status == CMAR_EVENT_FAILED ? GLES_STATUS_NO_MEMORY : GLES_STATUS_FAILED;
}

void gles_completion_callback(cmar_event* event, int status, void* data)
{
    auto* context = static_cast<gles_context*>(data);
    const int code = gles_completion_error_code(status);
    if (code != 0) {
        if (code == GLES_STATUS_FAILED && context->robust_access != 0) {
            // Work that a loss ended without being the cause of it (it only
            // had work on the device too) makes an innocent reset.
            gles_context_mark_reset(context, status == CMAR_EVENT_DEVICE_LOST ? GL_INNOCENT_CONTEXT_RESET
                                                                              : GL_GUILTY_CONTEXT_RESET);
        }
        RecordCompletionError(context, code);
    }
    CompletionDone(context);
    cmar_event_release(event);
}

int gles_frame_track_completion(gles_context* context, cmar_event* event)
{
    gles_framebuffer_state& block = Block(context);
    if (__atomic_add_fetch(&block.completion_count, 1, __ATOMIC_ACQ_REL) == 1) {
        osu_sem_wait(&block.completion_semaphore);
    }
    const int status = cmar_event_add_callback(event, gles_completion_callback, context, 0);
    if (status != 0) {
        CompletionDone(context);
        cmar_event_release(event);
    }
    return status;
}

int gles_event_track(gles_context* context, cmar_event* event)
{
    cmar_event_retain(event);
    const int status = gles_frame_track_completion(context, event);
    if (status != 0) {
        return status;
    }
    return gles_sync_track_event(context, event);
}

int gles_frame_track(gles_context* context, cframe_manager* manager)
{
    if (manager == nullptr) {
        return 0;
    }
    cmar_event* event = nullptr;
    cframe_frame* frame = cframe_manager_current_frame(manager);
    if (frame != nullptr) {
        cframe_get_event(frame, cframe_manager_is_compute(manager) != 0 ? 1u : CFRAME_SLOT_RENDER, &event);
    }
    if (event == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    const int status = gles_frame_track_completion(context, event);
    if (status != 0) {
        return status;
    }
    return gles_sync_track_frame(context, manager);
}

int gles_compute_frame_flush(gles_context* context)
{
    gles_framebuffer_state& block = Block(context);
    cframe_manager* compute = ComputeFrame(context);
    if (compute == nullptr || block.compute_pending == 0) {
        return 0;
    }
    // A frame without work opens no render list, so its event would never
    // complete and glFinish would wait for it for ever.
    int result = 0;
    if (cframe_manager_has_pending_work(compute) != 0) {
        result = gles_frame_track(context, compute);
        FirstError(&result, cframe_flush(compute, nullptr, 0, 0));
    }
    block.compute_pending = 0;
    return result;
}

int gles_frame_flush_submits(cframe_manager* manager)
{
    return manager != nullptr && cframe_manager_has_pending_work(manager) != 0 &&
                   cframe_manager_flush_allowed(manager, 1) != 0
               ? 1
               : 0;
}

int gles_framebuffer_flush(gles_framebuffer* fb, int finishing)
{
    gles_context* context = fb->context;
    gles_framebuffer_state& block = Block(context);
    int result = gles_compute_frame_flush(context);
    cframe_manager* manager = fb->frame_manager;
    if (manager == nullptr || fb->dirty != 0 ||
        (fb == block.default_draw_framebuffer && block.default_frame_has_rendering == 0)) {
        return result;
    }
    const bool has_work = gles_frame_flush_submits(manager) != 0;
    if (has_work && fb == block.draw_framebuffer) {
        const int tracked = gles_frame_track(context, manager);
        FirstError(&result, tracked);
        if (context->api_version == GLES_API_ES2) {
            gles_query_frame_hook(context, manager, 1);
        }
    }
    block.flush_serial += 1;
    // A frame without work may have no render list, hence no event: only
    // a frame that ends with work needs it for its attachments.
    int attachment_result = 0;
    if (has_work) {
        cmar_event* event = nullptr;
        cframe_frame* frame = cframe_manager_current_frame(manager);
        if (frame != nullptr) {
            cframe_get_event(frame, CFRAME_SLOT_RENDER, &event);
        }
        attachment_result = event == nullptr ? GLES_STATUS_NO_MEMORY : 0;
        if (event != nullptr) {
            // Compressed colour storage learns which frame writes it, so a
            // later CPU access waits for that frame; depth and stencil are
            // never read back through it.
            for (gles_framebuffer_attachment& colour : fb->color) {
                if (colour.type == GLES_ATTACH_NONE) {
                    continue;
                }
                attachment_result = gles_framebuffer_attachment_prepare_flush(&colour, event);
                if (attachment_result != 0) {
                    break;
                }
            }
            cmar_event_release(event);
        }
    }
    int frame_result = 0;
    if (fb == block.default_draw_framebuffer && finishing == 1 && fb->swap_callback != nullptr) {
        frame_result = fb->swap_callback(fb->swap_data);
    } else if (has_work) {
        cmar_event* flushed = nullptr;
        frame_result = cframe_flush(manager, &flushed, 1, 0);
        if (flushed != nullptr) {
            // Where the display reads textures by CPU DMA, a frame that
            // renders into one is finished before anyone reads it.
            if (frame_result == 0 && CpuDmaWait(context, fb)) {
                cmar_events_wait(1, &flushed);
            }
            cmar_event_release(flushed);
        }
    } else {
        // Nothing to flush: the frame's events end without work, after what
        // was flushed before, so nobody waits on them for a flush to come.
        frame_result = cframe_flush_release_events(manager);
    }
    if (attachment_result != 0) {
        return attachment_result;
    }
    if (frame_result != 0) {
        return frame_result;
    }
    if (result == 0) {
        gles_framebuffer_mark_written(fb);
    }
    return result;
}

int gles_flush_framebuffers(gles_context* context, int all, int finishing)
{
    gles_framebuffer_state& block = Block(context);
    int result = gles_framebuffer_flush(block.draw_framebuffer, finishing);
    if (block.flush_default != 0) {
        if (all == 1 && block.default_draw_framebuffer != block.draw_framebuffer) {
            FirstError(&result, gles_framebuffer_flush(block.default_draw_framebuffer, finishing));
        }
        block.flush_default = 0;
    }
    return result;
}

void gles_flush(gles_context* context, uint32_t finishing)
{
    gles_framebuffer_state& block = Block(context);
    gles_framebuffer_egl_sync_swap(context);
    const int status = gles_flush_framebuffers(context, 1, static_cast<int>(finishing));
    if (status != 0) {
        gles_set_internal_error(context, status);
    }
    if (block.default_draw_framebuffer == block.draw_framebuffer) {
        block.default_frame_has_rendering = 0;
    }
}

void gles_wait_completions(gles_context* context)
{
    gles_framebuffer_state& block = Block(context);
    osu_sem_wait(&block.completion_semaphore);
    sem_post(&block.completion_semaphore);
    pthread_mutex_lock(&block.completion_mutex);
    const int error = block.completion_error;
    block.completion_error = 0;
    pthread_mutex_unlock(&block.completion_mutex);
    if (error != 0) {
        gles_set_internal_error(context, error);
    }
}

void gles_finish(gles_context* context, uint32_t finishing)
{
    gles_framebuffer_state& block = Block(context);
    gles_framebuffer_egl_sync_swap(context);
    int status = gles_framebuffer_flush(block.draw_framebuffer, static_cast<int>(finishing));
    if (status != 0) {
        gles_set_internal_error(context, status);
    }
    if (block.default_draw_framebuffer != block.draw_framebuffer) {
        status = gles_framebuffer_flush(block.default_draw_framebuffer, static_cast<int>(finishing));
        if (status != 0) {
            gles_set_internal_error(context, status);
        }
    } else {
        block.default_frame_has_rendering = 0;
    }
    {
        // Every frame is sent: the context's managers rest while it waits.
        const gles_shared_use_pause resting(context);
        gles_texture_wait_gpu_jobs(context);
        gles_wait_completions(context);
        status = gles_sync_finish(context);
    }
    if (status != 0) {
        gles_set_internal_error(context, status);
    }
}

int gles_framebuffer_run_prepare_callback(gles_context* context, gles_framebuffer* fb)
{
    if (fb->prepare_callback == nullptr) {
        return 1;
    }
    const int status = fb->prepare_callback(fb, nullptr, fb->prepare_data);
    if (status != 0) {
        gles_set_internal_error(context, status);
        return 0;
    }
    gles_framebuffer_mark_draw_changed(&Block(context), fb);
    return 1;
}

int gles_read_framebuffer_prepare(gles_context* context, const int32_t* rectangle)
{
    gles_framebuffer* fb = Block(context).read_framebuffer;
    if (fb->prepare_callback != nullptr) {
        const int status = fb->prepare_callback(fb, rectangle, fb->prepare_data);
        if (status != 0) {
            gles_set_internal_error(context, status);
            return 0;
        }
        gles_framebuffer_mark_draw_changed(&Block(context), fb);
    }
    if (gles_framebuffer_validate(fb, 0) != GL_FRAMEBUFFER_COMPLETE) {
        gles_set_error(context, GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
        return 0;
    }
    return 1;
}

float gles_framebuffer_depth_bias_units(float units, int unorm16_depth)
{
    float u = units;
    if (u > 0.0f) {
        u += 1.0f;
    }
    if (unorm16_depth != 0) {
        u *= 256.0f;
    }
    return u;
}

// Selection points the draw state at the frame and its render targets;
// the draw path reads them when it builds the draw.
int gles_draw_framebuffer_prepare(gles_context* context)
{
    gles_framebuffer_state& block = Block(context);
    gles_framebuffer* fb = block.draw_framebuffer;
    if (gles_framebuffer_run_prepare_callback(context, fb) == 0) {
        return 0;
    }
    gles_state& s = context->state;
    const bool changed = block.draw_framebuffer_changed != 0 || fb->dirty != 0;
    if (s.polygon_units_changed != 0 || changed) {
        const bool unorm16 = fb->frame_manager != nullptr && DepthFormatWord(fb->frame_manager) == 0;
        const float units = gles_framebuffer_depth_bias_units(s.polygon_units, unorm16 ? 1 : 0);
        cstate_count_change(context, GLES_COUNTER_VALUES,
                            gles_block_store_float(s.depth_bias_block, GLES_DB_UNITS, units));
        s.polygon_units_changed = 0;
    }
    if (changed) {
        if (gles_framebuffer_validate(fb, 1) != GL_FRAMEBUFFER_COMPLETE) {
            gles_set_error(context, GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
            return 0;
        }
        gles_draw_state& draw = context->draw_state;
        cframe_frame* frame = cframe_manager_current_frame(fb->frame_manager);
        if (frame == nullptr) {
            draw.frame_pool_a = nullptr;
            draw.frame_pool_b = nullptr;
            gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_GPU_MEMORY);
            return 0;
        }
        const int prepared = gles_framebuffer_prepare_attachments_for_draw(fb);
        if (prepared != 0) {
            gles_set_internal_error(context, prepared);
            return 0;
        }
        PointDrawStateAt(&draw, frame);
        SelectRenderTargets(context, fb);
        block.draw_framebuffer_changed = 0;
        gles_framebuffer_apply_orientation(fb);
        gles_update_for_framebuffer(context);
    }
    if (fb == block.default_draw_framebuffer) {
        block.default_frame_has_rendering = 1;
    }
    return 1;
}

void gles_noop(gles_context*, cframe_manager*)
{
}

int gles_prepare_compute_frame(gles_context* context, gles_dispatch_record* dispatch)
{
    gles_framebuffer_state& block = Block(context);
    cframe_manager* compute = ComputeFrame(context);
    if (compute == nullptr) {
        compute = cframe_manager_create(context->driver_context, CFRAME_MANAGER_COMPUTE, kComputeQueueClass);
        if (compute == nullptr) {
            gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
            return 0;
        }
        // Kept from here on, whatever follows: module term destroys it.
        context->compute_frame = compute;
        if (cframe_manager_set_layout(compute, 1, 1, 1) != 0) {
            return 0;
        }
    }
    dispatch->frame_manager = compute;
    gles_noop(context, compute);
    cframe_frame* frame = cframe_manager_current_frame(compute);
    if (frame == nullptr) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_GPU_MEMORY);
        return 0;
    }
    PointDrawStateAt(&context->draw_state, frame);
    block.compute_pending = 1;
    block.draw_framebuffer_changed = 1;
    return 1;
}

int gles_draw_check_framebuffer(gles_context* context, gles_draw_record* draw)
{
    if (gles_draw_framebuffer_prepare(context) == 0) {
        return 0;
    }
    HandOverRasterValues(context);
    gles_framebuffer* fb = Block(context).draw_framebuffer;
    if (context->api_version == GLES_API_ES2) {
        const gles_message_id refused = DrawRefusal(context, fb, draw);
        if (refused != GLES_MESSAGE_NO_ERROR) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, refused);
            return 0;
        }
    }
    const uint64_t written = fb->color_write_mask | kDepthStencilWriteBits;
    draw->framebuffer_write[0] |= written;
    draw->framebuffer_write[1] |= written;
    fb->read_count = 0;
    return 1;
}

int gles_context_flush_draw(gles_context* context, int run_prepare)
{
    gles_framebuffer_state& block = Block(context);
    gles_draw_flush_deferred_cb(context);
    gles_framebuffer* window = block.default_draw_framebuffer;
    if (run_prepare == 1 && window->prepare_callback != nullptr) {
        const int status = window->prepare_callback(window, nullptr, window->prepare_data);
        if (status != 0) {
            gles_set_internal_error(context, status);
            return 0;
        }
    }
    if (block.draw_framebuffer != window) {
        const int status = gles_framebuffer_flush(block.draw_framebuffer, 0);
        if (status != 0) {
            gles_set_internal_error(context, status);
            return 0;
        }
        return 1;
    }
    block.default_frame_has_rendering = 0;
    // The swap path flushes this frame; glFinish waits for it only when it
    // holds work, since a frame without work may never open the render
    // list whose event would complete.
    if (window->frame_manager != nullptr && cframe_manager_has_pending_work(window->frame_manager) != 0) {
        int status = gles_frame_track(context, window->frame_manager);
        if (status == 0 && context->api_version == GLES_API_ES2) {
            status = gles_query_frame_hook(context, window->frame_manager, 1);
        }
        if (status != 0) {
            gles_set_internal_error(context, status);
            return 0;
        }
    }
    return 1;
}

uint32_t gles_draw_framebuffer_view_count(gles_context* context)
{
    return Block(context).draw_framebuffer->view_count;
}

void gles_frame_touch_color_targets(cframe_manager* manager)
{
    if (manager == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < GLES_FRAMEBUFFER_COLOURS; ++i) {
        void* instance = nullptr;
        if (cframe_get_render_target(manager, CFRAME_ATTACHMENT_COLOUR, i, &instance, nullptr) != 0) {
            continue;
        }
        const cframe_attachment_view& view = manager->attachments.colour[i].view;
        // A new access on the instance tells CPU readers of the surface
        // that what the native side drew may have changed it; instances
        // other than surface instances keep no access count.
        if (cframe_manager_get_owner_kind(manager) != 1 && view.surface_instance != 0) {
            auto* surface_instance = static_cast<cobj_surface_instance*>(instance);
            cobj_version_pair before;
            cobj_version_pair after;
            if (surface_instance->ops != nullptr && surface_instance->ops->begin_write != nullptr) {
                surface_instance->ops->begin_write(surface_instance, &before, &after);
            } else {
                cobj_surface_instance_begin_access(surface_instance, &before, &after);
            }
        }
        if (view.release != nullptr) {
            view.release(instance);
        }
    }
}

// A frame manager that several of the four framebuffers share (a window
// bound for reading and drawing) is touched once.
void gles_default_framebuffers_flush(gles_context* context)
{
    gles_framebuffer_state& block = Block(context);
    // Only draw framebuffers hold pending rendering: a framebuffer leaving
    // the draw binding is flushed as it goes.
    int result = 0;
    if (block.default_draw_framebuffer != nullptr) {
        result = gles_framebuffer_flush(block.default_draw_framebuffer, 0);
    }
    if (block.draw_framebuffer != nullptr && block.draw_framebuffer != block.default_draw_framebuffer) {
        FirstError(&result, gles_framebuffer_flush(block.draw_framebuffer, 0));
    }
    if (result != 0) {
        gles_set_internal_error(context, result);
    }
    gles_default_framebuffers_touch(context);
}

void gles_default_framebuffers_touch(gles_context* context)
{
    gles_framebuffer_state& block = Block(context);
    const gles_framebuffer* framebuffers[] = {block.default_read_framebuffer, block.default_draw_framebuffer,
                                              block.read_framebuffer, block.draw_framebuffer};
    cframe_manager* touched[4] = {};
    for (size_t i = 0; i < 4; ++i) {
        cframe_manager* manager = framebuffers[i] != nullptr ? framebuffers[i]->frame_manager : nullptr;
        bool seen = false;
        for (size_t j = 0; j < i; ++j) {
            seen = seen || touched[j] == manager;
        }
        touched[i] = manager;
        if (!seen) {
            gles_frame_touch_color_targets(manager);
        }
    }
}
