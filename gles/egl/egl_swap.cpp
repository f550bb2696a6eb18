// The swap path: window buffers acquired lazily from the back end,
// eglSwapBuffers and its damage variants presenting them once their frame
// completes, the partial-update region, eglSwapInterval and eglWaitNative.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <errno.h>
#include <semaphore.h>
#include <stdlib.h>

#include "gles/base/cctx_context.h"

#include "gles/base/gles_status.h"
#include "gles/base/osu.h"
#include "gles/cframe/jobs/cframe_hwc.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_config.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_entries.h"
#include "gles/egl/egl_surface.h"
#include "gles/egl/egl_swap.h"
#include "gles/egl/egl_thread.h"
#include "gles/cobj/cobj_format.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/egl/egl_surface_frames.h"
#include "gles/egl/winsys/egl_winsys.h"
#include "umd/utils/core/layout.h"

namespace {

constexpr uint32_t kAttachStencil = 0;
constexpr uint32_t kAttachDepth = 1;
constexpr uint32_t kAttachColour = 2;
constexpr uint32_t kFrameTargetYuv = 1;
constexpr uint32_t kInitialDamageCapacity = 512;
constexpr uint32_t kSurfacePassCoordinates = 8;

enum egl_present_kind : uint32_t {
    EGL_PRESENT_BACK_BUFFER = 0,
    EGL_PRESENT_SINGLE_BUFFER = 1,
};

struct egl_damage_rect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

// One swap of a window surface, from the flush of its frame to the present
// of its buffer.  The job owns one surface reference and, once the frame is
// flushed, the surface's reference on the presented buffer.
struct egl_swap_job {
    void (*release)(egl_swap_job* job);
    int32_t reference_count;  // atomic
    egl_display* display;
    egl_surface* surface;
    egl_color_buffer* buffer;
    uint8_t presented;
    void* fence;
    sem_t ready;
    sem_t presented_signal;
    int32_t rect_count;
    egl_damage_rect* rects;
    uint32_t kind;
    // Read when the job is made: the completion may drop the buffer before
    // the swapping thread looks at it again.
    uint32_t thread_safe;
    // In the surface's list of swaps waiting for their present; completed
    // is set once the frame has.  Both under the surface's count mutex.
    cutils_list_node link;
    uint8_t completed;
};

void swap_job_free(egl_swap_job* job)
{
    sem_destroy(&job->ready);
    sem_destroy(&job->presented_signal);
    free(job->rects);
    free(job);
}

void swap_job_release(egl_swap_job* job)
{
    if (__atomic_sub_fetch(&job->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        job->release(job);
    }
}

egl_swap_job* swap_job_create(egl_display* display, egl_surface* surface, egl_color_buffer* buffer)
{
    auto* job = static_cast<egl_swap_job*>(calloc(1, sizeof(egl_swap_job)));
    if (job == nullptr) {
        return nullptr;
    }
    if (sem_init(&job->ready, 0, 0) != 0) {
        free(job);
        return nullptr;
    }
    if (sem_init(&job->presented_signal, 0, 0) != 0) {
        sem_destroy(&job->ready);
        free(job);
        return nullptr;
    }
    job->release = swap_job_free;
    job->reference_count = 1;
    job->display = display;
    job->surface = surface;
    job->buffer = buffer;
    job->thread_safe = buffer != nullptr ? egl_color_buffer_get_thread_safe(buffer) : 0;
    return job;
}

// Clips the application's rectangles to the buffer.  Without rectangles the
// whole surface is damaged (count 1, no array); rectangles that all fall
// outside leave count 0.  An allocation failure keeps what was collected.
void collect_damage(egl_swap_job* job, const EGLint* rects, EGLint count, int64_t width, int64_t height)
{
    if (rects == nullptr) {
        job->rect_count = 1;
        return;
    }
    uint32_t capacity = count < static_cast<EGLint>(kInitialDamageCapacity) ? static_cast<uint32_t>(count)
                                                                            : kInitialDamageCapacity;
    egl_damage_rect* kept =
        capacity > 0 ? static_cast<egl_damage_rect*>(calloc(capacity, sizeof(egl_damage_rect))) : nullptr;
    uint32_t used = 0;
    for (EGLint i = 0; i < count && kept != nullptr; ++i) {
        int64_t x = rects[4 * i];
        int64_t y = rects[4 * i + 1];
        int64_t w = rects[4 * i + 2];
        int64_t h = rects[4 * i + 3];
        if (w < 0 || h < 0 || x >= width || y >= height || x + w <= 0 || y + h <= 0) {
            continue;
        }
        int64_t x0 = x < 0 ? 0 : x;
        int64_t y0 = y < 0 ? 0 : y;
        int64_t x1 = x + w > width ? width : x + w;
        int64_t y1 = y + h > height ? height : y + h;
        if (x1 <= x0 || y1 <= y0) {
            continue;
        }
        if (used == capacity) {
            auto* grown = static_cast<egl_damage_rect*>(reallocarray(kept, capacity * 2u, sizeof(egl_damage_rect)));
            if (grown == nullptr) {
                break;
            }
            kept = grown;
            capacity *= 2u;
        }
        kept[used++] = egl_damage_rect{static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                                       static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0)};
    }
    if (used == 0) {
        free(kept);
        kept = nullptr;
    }
    job->rect_count = static_cast<int32_t>(used);
    job->rects = kept;
}

// Hands the job's buffer to the back end.
void swap_job_present(egl_swap_job* job)
{
    egl_display* display = job->display;
    egl_surface* surface = job->surface;
    const EGLint* rects = job->rect_count < 1 ? nullptr : reinterpret_cast<const EGLint*>(job->rects);
    if (egl_winsys_present_buffer(display->ops, display->connection, surface->native_handle, job->buffer,
                                  job->rect_count, rects, display) != 0) {
        job->presented = 1;
    } else {
        // The window is gone: the surface's next entries say so.
        __atomic_and_fetch(&surface->flags, static_cast<uint8_t>(~EGL_SURFACE_WINDOW_VALID), __ATOMIC_SEQ_CST);
    }
    sem_post(&job->presented_signal);
}

// Presents a completed swap, lets the swapping thread go on, gives the
// buffer and the surface back.
void swap_job_finish(egl_swap_job* job)
{
    egl_surface* surface = job->surface;
    // A single-buffered window's frame is presented once, like every other,
    // and its thread is let go once: the thread waits once per swap.
    swap_job_present(job);
    // The count is of swaps whose buffers are not yet given back: an
    // unpresented buffer goes back too, and a thread waiting for the last
    // present must not wait for one that will never come.
    pthread_mutex_lock(&surface->count_mutex);
    if (--surface->in_flight == 0 &&
        (__atomic_load_n(&surface->flags2, __ATOMIC_RELAXED) & EGL_SURFACE2_PRESENT_WAIT) != 0) {
        sem_post(&surface->present);
    }
    pthread_mutex_unlock(&surface->count_mutex);
    // The slot goes back before the waiting thread is let go, so that it
    // finds its frame wholly done.
    sem_post(&surface->swap_slots);
    if (job->thread_safe == 1 || job->kind == EGL_PRESENT_SINGLE_BUFFER) {
        sem_post(&surface->single_buffer);
    }
    egl_color_buffer_release(job->buffer);
    job->buffer = nullptr;
    egl_surface_release(surface);
    swap_job_release(job);
}

// Hands the back end every completed swap that no earlier one still waits
// before.  One thread at a time does so; a swap that completes meanwhile,
// or behind one still running, is left to that thread, which never waits
// for it: the dispatcher's thread may be the one handing over.  The caller
// holds the count mutex, which is released while a job is finished and is
// held again on return, and a surface reference of its own: the finished
// jobs drop theirs.
void present_completed_swaps(egl_surface* surface)
{
    if (surface->presenting != 0) {
        return;
    }
    surface->presenting = 1;
    while (surface->presents.first != nullptr) {
        auto* job = CONTAINER_OF(surface->presents.first, egl_swap_job, link);
        if (job->completed == 0) {
            break;
        }
        cutils_list_pop_front(&surface->presents);
        pthread_mutex_unlock(&surface->count_mutex);
        swap_job_finish(job);
        pthread_mutex_lock(&surface->count_mutex);
    }
    surface->presenting = 0;
}

// The frame's completion: its present goes out once every earlier swap of
// the surface has gone out.
void swap_job_completed(cmar_event* event, int32_t status, void* data)
{
    if (status > 0) {
        return;
    }
    auto* job = static_cast<egl_swap_job*>(data);
    egl_surface* surface = job->surface;
    egl_surface_retain(surface);
    pthread_mutex_lock(&surface->count_mutex);
    job->completed = 1;
    present_completed_swaps(surface);
    pthread_mutex_unlock(&surface->count_mutex);
    egl_surface_release(surface);
    cmar_event_release(event);
}

void set_prepare_callbacks(void* gles_context, egl_surface* surface, gles_surface_prepare_fn fn)
{
    if (gles_context == nullptr) {
        return;
    }
    egl_thread_state* state = egl_thread_state_peek();
    if (state == nullptr) {
        return;
    }
    auto* gl = static_cast<::gles_context*>(gles_context);
    if (fn == nullptr || state->draw == surface) {
        gles_context_set_surface_prepare_callback(gl, 0, fn, fn != nullptr ? surface : nullptr);
    }
    if (fn == nullptr || state->read == surface) {
        gles_context_set_surface_prepare_callback(gl, 1, fn, fn != nullptr ? surface : nullptr);
    }
}

void* current_gles_context(const egl_thread_state* state)
{
    return state != nullptr && state->context != nullptr ? state->context->gles_context : nullptr;
}

// Steps of the swap under the buffer mutex: a buffer for the frame, bound
// as the back buffer.
EGLint prepare_for_swap(egl_surface* surface, void* gl)
{
    EGLint result = EGL_SUCCESS;
    pthread_mutex_lock(&surface->buffer_mutex);
    if (surface->current_buffer == nullptr) {
        int acquired = egl_surface_acquire_buffer(surface);
        if (acquired == 0) {
            egl_surface_buffer_ready(surface);
        }
        surface->flags |= EGL_SURFACE_BUFFER_PREPARED;
        set_prepare_callbacks(gl, surface, nullptr);
        if (acquired != 0) {
            result = EGL_BAD_ALLOC;
        }
    }
    if (result == EGL_SUCCESS && surface->next_buffer != surface->current_buffer) {
        surface->current_buffer = surface->next_buffer;
        egl_color_buffer* buffer = surface->current_buffer;
        if (gles_context_bind_back_buffer(gl, buffer->surface, egl_color_buffer_get_tracker(buffer)) != 0) {
            result = EGL_BAD_ALLOC;
        }
    }
    pthread_mutex_unlock(&surface->buffer_mutex);
    if (result != EGL_SUCCESS && surface->acquire_result == EGL_BAD_NATIVE_WINDOW) {
        result = EGL_BAD_SURFACE;
    }
    return result;
}

EGLBoolean Swap(EGLDisplay dpy, EGLSurface handle, const EGLint* rects, EGLint count)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_FALSE;
    }
    EGLint result = EGL_SUCCESS;
    auto* surface = static_cast<egl_surface*>(handle);
    result = egl_surface_acquire(display, surface);
    if (result == EGL_SUCCESS) {
        if (surface != state->draw) {
            result = EGL_BAD_SURFACE;
        } else {
            cframe_hwc_mark_frame_end(display->driver_context);
            // Pbuffers have nothing to present.
            if (surface->kind == EGL_SURFACE_KIND_WINDOW) {
                void* gl = current_gles_context(state);
                result = prepare_for_swap(surface, gl);
                if (result == EGL_SUCCESS && gles_context_flush(gl, 1) == 0) {
                    result = EGL_BAD_ALLOC;
                }
                if (result == EGL_SUCCESS && egl_surface_present(surface, rects, count) != 1) {
                    result = EGL_BAD_ALLOC;
                }
            }
        }
        egl_surface_release(surface);
    }
    egl_display_release(display);
    state->error = static_cast<uint32_t>(result);
    return result == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

// The damage rectangles of the damage commands: a negative count, or
// rectangles counted but not given, is EGL_BAD_PARAMETER.
bool RectsGiven(const EGLint* rects, EGLint count)
{
    if (count < 0 || (count > 0 && rects == nullptr)) {
        egl_thread_state* state = egl_thread_state_get();
        if (state != nullptr) {
            state->error = EGL_BAD_PARAMETER;
        }
        return false;
    }
    return true;
}

EGLBoolean SwapWithDamage(EGLDisplay dpy, EGLSurface surface, const EGLint* rects, EGLint count)
{
    if (!RectsGiven(rects, count)) {
        return EGL_FALSE;
    }
    return Swap(dpy, surface, rects, count);
}

EGLBoolean SetDamageRegion(EGLDisplay dpy, EGLSurface handle, const EGLint* rects, EGLint count)
{
    if (!RectsGiven(rects, count)) {
        return EGL_FALSE;
    }
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_FALSE;
    }
    EGLint result = EGL_SUCCESS;
    auto* surface = static_cast<egl_surface*>(handle);
    result = egl_surface_acquire(display, surface);
    if (result != EGL_SUCCESS) {
        egl_display_release(display);
        state->error = static_cast<uint32_t>(result);
        return EGL_FALSE;
    }
    void* gles_context = state->context != nullptr ? state->context->gles_context : nullptr;
    if (surface != state->draw || surface->kind != EGL_SURFACE_KIND_WINDOW ||
        surface->swap_behavior != EGL_BUFFER_DESTROYED) {
        result = EGL_BAD_MATCH;
    } else if ((surface->flags2 & (EGL_SURFACE2_AGE_QUERIED | EGL_SURFACE2_DAMAGE_SET)) !=
               EGL_SURFACE2_AGE_QUERIED) {
        // The region is only meaningful against a buffer whose age the
        // application knows, and is set once per frame.
        result = EGL_BAD_ACCESS;
    } else {
        EGLint width = 0;
        EGLint height = 0;
        egl_surface_size(surface, &width, &height);
        // Window buffers are y-inverted; the buffer says so once there is one.
        const int y_inverted =
            surface->current_buffer == nullptr || egl_color_buffer_is_y_inverted(surface->current_buffer) != 0;
        int32_t* corners = count > 0 ? static_cast<int32_t*>(calloc(static_cast<size_t>(count), 4 * sizeof(int32_t)))
                                     : nullptr;
        if (count > 0 && corners == nullptr) {
            result = EGL_BAD_ALLOC;
        } else {
            uint32_t kept = 0;
            int whole = egl_damage_to_buffer_corners(rects, count, width, height, y_inverted, corners, &kept);
            if (whole != 0 || kept == 0) {
                // No rectangle, or one covering everything: the whole surface.
                gles_context_clear_damage_region(gles_context);
            } else if (gles_context_set_damage_region(gles_context, corners, kept) != 0) {
                result = EGL_BAD_ALLOC;
            }
            free(corners);
        }
        if (result == EGL_SUCCESS) {
            __atomic_or_fetch(&surface->flags2, static_cast<uint8_t>(EGL_SURFACE2_DAMAGE_SET), __ATOMIC_RELAXED);
        }
    }
    egl_surface_release(surface);
    egl_display_release(display);
    state->error = static_cast<uint32_t>(result);
    return result == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

} // namespace

int egl_damage_to_buffer_corners(const EGLint* rects, EGLint count, EGLint width, EGLint height, int y_inverted,
                                 int32_t* corners, uint32_t* kept)
{
    *kept = 0;
    for (EGLint i = 0; i < count; ++i) {
        int64_t x = rects[4 * i];
        int64_t y = rects[4 * i + 1];
        int64_t w = rects[4 * i + 2];
        int64_t h = rects[4 * i + 3];
        if (x >= width || y >= height) {
            continue;
        }
        if (x < 0) {
            w += x;
            x = 0;
        }
        if (y < 0) {
            h += y;
            y = 0;
        }
        if (w <= 0 || h <= 0) {
            continue;
        }
        if (x + w > width) {
            w = width - x;
        }
        if (y + h > height) {
            h = height - y;
        }
        if (w <= 0 || h <= 0) {
            continue;
        }
        if (x == 0 && y == 0 && w == width && h == height) {
            *kept = 0;
            return 1;
        }
        if (y_inverted != 0) {
            y = height - y - h;
        }
        int32_t* out = corners + 4 * *kept;
        out[0] = static_cast<int32_t>(x);
        out[1] = static_cast<int32_t>(y);
        out[2] = static_cast<int32_t>(x + w - 1);
        out[3] = static_cast<int32_t>(y + h - 1);
        ++*kept;
    }
    return 0;
}

int egl_surface_acquire_buffer(egl_surface* surface)
{
    egl_display* display = surface->display;
    egl_color_buffer* next = nullptr;
    surface->acquire_result = static_cast<uint32_t>(
        egl_winsys_acquire_buffer(display->ops, display->connection, surface->native_handle, &next));
    if (surface->acquire_result != EGL_SUCCESS || next == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    surface->next_buffer = next;
    surface->buffer_age = egl_color_buffer_get_age(next);
    egl_color_buffer_set_age(next, 1);
    surface->current_buffer = next;
    bool ok = egl_color_buffer_set_srgb(next, (surface->flags2 & EGL_SURFACE2_SRGB) != 0) != GLES_STATUS_NO_MEMORY;
    if (ok) {
        surface->pixel_format = egl_color_buffer_get_format(next);
        uint32_t frame_width = 0;
        uint32_t frame_height = 0;
        gles_surface_frame_get_size(surface->frame_manager, &frame_width, &frame_height);
        const uint32_t width = egl_color_buffer_get_width(next);
        const uint32_t height = egl_color_buffer_get_height(next);
        if (frame_width != width || frame_height != height) {
            ok = egl_surface_rebuild_depth_stencil(surface, width, height) == EGL_SUCCESS;
        }
    }
    if (ok) {
        gles_frame_target colour = {kAttachColour, next->surface, egl_color_buffer_get_tracker(next)};
        const uint64_t format = egl_color_buffer_get_format(next);
        ok = gles_surface_frame_set_target(surface->frame_manager, &colour,
                                           cobj_format_is_yuv(&format) ? kFrameTargetYuv : 0) == 0;
        gles_surface_frame_set_flag(surface->frame_manager, 0);
    }
    egl_thread_state* state = egl_thread_state_peek();
    void* gl = current_gles_context(state);
    if (ok && gl != nullptr) {
        auto* context = static_cast<::gles_context*>(gl);
        const uint32_t rotation = egl_color_buffer_get_swap_word(next);
        const uint32_t origin = egl_color_buffer_is_y_inverted(next);
        if (state->draw == surface && gles_context_set_surface_rotation(context, 0, rotation, origin) != 0) {
            ok = false;
        }
        if (ok && state->read == surface && gles_context_set_surface_rotation(context, 1, rotation, origin) != 0) {
            ok = false;
        }
    }
    if (ok) {
        surface->flags |= EGL_SURFACE_WINDOW_VALID;
        return 0;
    }
    // The buffer goes back as it came.
    egl_color_buffer_set_age(next, 0);
    egl_winsys_cancel_buffer(display->ops, display->connection, surface->native_handle, next);
    egl_color_buffer_release(next);
    if (surface->third_buffer != nullptr) {
        egl_color_buffer_release(surface->third_buffer);
    }
    surface->current_buffer = nullptr;
    surface->next_buffer = nullptr;
    surface->third_buffer = nullptr;
    return GLES_STATUS_NO_MEMORY;
}

void egl_surface_buffer_ready(egl_surface* surface)
{
    if (egl_thread_state_peek() == nullptr || surface->next_buffer == nullptr) {
        surface->flags &= static_cast<uint8_t>(~EGL_SURFACE_WINDOW_VALID);
    } else {
        surface->flags |= EGL_SURFACE_WINDOW_VALID;
    }
}

int egl_surface_prepare_buffer(void* gles_context, int, void* data)
{
    auto* surface = static_cast<egl_surface*>(data);
    pthread_mutex_lock(&surface->buffer_mutex);
    if (surface->current_buffer == nullptr && egl_surface_acquire_buffer(surface) != 0) {
        pthread_mutex_unlock(&surface->buffer_mutex);
        return GLES_STATUS_NO_MEMORY;
    }
    pthread_mutex_unlock(&surface->buffer_mutex);
    egl_surface_buffer_ready(surface);
    surface->flags |= EGL_SURFACE_BUFFER_PREPARED;
    set_prepare_callbacks(gles_context, surface, nullptr);
    return 0;
}

int egl_surface_present(egl_surface* surface, const EGLint* rects, EGLint count)
{
    egl_display* display = surface->display;
    egl_thread_state* state = egl_thread_state_peek();
    void* gl = current_gles_context(state);
    egl_surface_retain(surface);
    egl_color_buffer* buffer = surface->current_buffer;
    egl_swap_job* job = swap_job_create(display, surface, buffer);
    if (job == nullptr) {
        egl_surface_release(surface);
        return 0;
    }
    const uint32_t width = egl_color_buffer_get_width(buffer);
    const uint32_t height = egl_color_buffer_get_height(buffer);
    collect_damage(job, rects, count, width, height);
    job->kind = surface->requested_render_buffer == EGL_SINGLE_BUFFER ? EGL_PRESENT_SINGLE_BUFFER
                                                                      : EGL_PRESENT_BACK_BUFFER;
    gles_context_invalidate_default(gl, kAttachDepth);
    gles_context_invalidate_default(gl, kAttachStencil);
    cmar_event* completion = nullptr;
    if (gles_context_flush_default(gl, nullptr, &completion, 1) != 0) {
        cmar_event_release(completion);
        gles_context_mark_default_frame(gl);
        // The surface keeps its buffer for another try.
        job->buffer = nullptr;
        egl_surface_release(surface);
        swap_job_release(job);
        return 0;
    }
    gles_context_mark_default_frame(gl);
    egl_color_buffer* kept = nullptr;
    if (surface->swap_behavior == EGL_BUFFER_PRESERVED) {
        kept = buffer;
        egl_color_buffer_retain(kept);
    }
    // The surface's reference on the buffer is the job's from here on.
    __atomic_and_fetch(&surface->flags2, static_cast<uint8_t>(~(EGL_SURFACE2_AGE_QUERIED | EGL_SURFACE2_DAMAGE_SET)),
                       __ATOMIC_RELAXED);
    surface->current_buffer = nullptr;
    surface->next_buffer = nullptr;
    if (state != nullptr) {
        gles_context_clear_damage_region(gl);
    }
    const uint32_t kind = job->kind;
    const uint32_t thread_safe = job->thread_safe;
    __atomic_add_fetch(&job->reference_count, 1, __ATOMIC_ACQ_REL);
    pthread_mutex_lock(&surface->count_mutex);
    ++surface->in_flight;
    cutils_list_push_back(&surface->presents, &job->link);
    pthread_mutex_unlock(&surface->count_mutex);
    if (cmar_event_add_callback(completion, swap_job_completed, job, 0) != 0) {
        // Nothing will present this frame: what the job held goes back, and
        // later swaps do not wait for it.
        pthread_mutex_lock(&surface->count_mutex);
        cutils_list_remove(&surface->presents, &job->link);
        --surface->in_flight;
        present_completed_swaps(surface);
        pthread_mutex_unlock(&surface->count_mutex);
        swap_job_release(job);
        egl_color_buffer_release(job->buffer);
        egl_surface_release(surface);
        cmar_event_release(completion);
        swap_job_release(job);
        if (kept != nullptr) {
            egl_color_buffer_release(kept);
        }
        return 0;
    }
    egl_winsys_wayland_swap_queued(display->ops, surface->native_handle, static_cast<int32_t>(width),
                                   static_cast<int32_t>(height));
    // The completion posts a swap slot, and the single-buffer semaphore where
    // this thread waits on it, for every frame it was registered for: the
    // thread takes them on an invalid window too, or later swaps would find
    // more slots than two and single-buffer posts that are not theirs.
    // At most two frames of a surface are in flight.
    osu_sem_wait(&surface->swap_slots);
    if (kind == EGL_PRESENT_SINGLE_BUFFER || thread_safe == 1) {
        osu_sem_wait(&surface->single_buffer);
    }
    // Read once this thread has waited for what it waits for: a frame whose
    // present it waited for reports that present's outcome, which arrives
    // on the completion thread after the frame's work.
    const int window_valid =
        (__atomic_load_n(&surface->flags, __ATOMIC_SEQ_CST) & EGL_SURFACE_WINDOW_VALID) != 0 ? 1 : 0;
    if (window_valid == 1) {
        surface->flags &= static_cast<uint8_t>(~EGL_SURFACE_BUFFER_PREPARED);
        set_prepare_callbacks(gl, surface, egl_surface_prepare_buffer);
    }
    int presented = window_valid;
    if (presented == 1 && kept != nullptr) {
        presented = 0;
        if (egl_surface_prepare_buffer(gl, 0, surface) == 0) {
            cobj_surface* kept_surface = kept->surface;
            const float w = static_cast<float>(cobj_surface_get_width(kept_surface));
            const float h = static_cast<float>(cobj_surface_get_height(kept_surface));
            gles_surface_pass pass = {kept_surface, egl_color_buffer_get_tracker(kept), nullptr,
                                      {0, 0, 0, h, w, 0, w, h}, kSurfacePassCoordinates};
            if (gles_context_frame_add_surface_pass(gl, &pass) == 0) {
                surface->buffer_age = 1;
                presented = 1;
            }
        }
    }
    if (kept != nullptr) {
        egl_color_buffer_release(kept);
    }
    swap_job_release(job);
    return presented;
}

extern "C" {

EGLBoolean eglSwapBuffers(EGLDisplay dpy, EGLSurface surface)
{
    return Swap(dpy, surface, nullptr, 0);
}

EGLBoolean eglSwapBuffersWithDamageEXT(EGLDisplay dpy, EGLSurface surface, const EGLint* rects, EGLint count)
{
    return SwapWithDamage(dpy, surface, rects, count);
}

EGLBoolean eglSwapBuffersWithDamageKHR(EGLDisplay dpy, EGLSurface surface, const EGLint* rects, EGLint count)
{
    return SwapWithDamage(dpy, surface, rects, count);
}

EGLBoolean eglSetDamageRegionKHR(EGLDisplay dpy, EGLSurface surface, EGLint* rects, EGLint count)
{
    return SetDamageRegion(dpy, surface, rects, count);
}

EGLBoolean eglSetDamageRegionQORVIX(EGLDisplay dpy, EGLSurface surface, EGLint* rects, EGLint count)
{
    return SetDamageRegion(dpy, surface, rects, count);
}

EGLBoolean eglSwapInterval(EGLDisplay dpy, EGLint interval)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_FALSE;
    }
    EGLint result = EGL_SUCCESS;
    egl_surface* draw = state->draw;
    if (state->context == nullptr) {
        result = EGL_BAD_CONTEXT;
    } else if (draw == nullptr || state->read == nullptr) {
        result = EGL_BAD_SURFACE;
    } else if (draw->display != display || draw->kind != EGL_SURFACE_KIND_WINDOW) {
        // A surface of this display is one of its list.
        result = EGL_BAD_SURFACE;
    }
    if (result != EGL_SUCCESS) {
        egl_display_release(display);
        state->error = static_cast<uint32_t>(result);
        return EGL_FALSE;
    }
    if (interval < draw->config->min_swap_interval) {
        interval = draw->config->min_swap_interval;
    }
    if (interval > draw->config->max_swap_interval) {
        interval = draw->config->max_swap_interval;
    }
    pthread_mutex_t* mutex = osu_static_mutex(OSU_STATIC_MUTEX_EGL_CURRENT);
    osu_mutex_lock(mutex);
    if (static_cast<uint32_t>(interval) != draw->swap_interval) {
        egl_winsys_set_swap_interval(display->ops, display->connection, draw->native_handle, interval);
        draw->swap_interval = static_cast<uint32_t>(interval);
    }
    osu_mutex_unlock(mutex);
    egl_display_release(display);
    state->error = EGL_SUCCESS;
    return EGL_TRUE;
}

EGLBoolean eglWaitNative(EGLint engine)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr || state->context == nullptr) {
        return EGL_TRUE;
    }
    egl_display* display = state->context->display;
    if (egl_display_acquire(display) != EGL_SUCCESS) {
        state->error = EGL_SUCCESS;
        return EGL_TRUE;
    }
    EGLBoolean done = EGL_TRUE;
    state->error = EGL_SUCCESS;
    if (egl_winsys_wait_native(display->ops, display->connection, engine) != 1) {
        state->error = EGL_BAD_PARAMETER;
        done = EGL_FALSE;
    }
    egl_display_release(display);
    gles_context_wait_native(state->context->gles_context);
    return done;
}

}  // extern "C"
