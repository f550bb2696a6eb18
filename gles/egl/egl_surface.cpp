/*
 * Creates, references, queries and destroys EGL surfaces, and binds pbuffers as texture images.
 * Each entry point resolves the display and the thread state first, then runs create or a body
 * under with_surface, and stores the outcome as the thread's error. A surface is reference
 * counted: creation holds one reference, destruction sets EGL_SURFACE_DESTROYED and drops it, and
 * final_destroy waits for the last reference to go before it frees anything. A surface that is
 * still current when destroyed is finished later by egl_surface_unbind. The display's surface
 * mutex ties list membership to the flags for lookup, creation and eglDestroySurface; nested locks
 * are taken in the order current mutex, surface mutex, state mutex.
 */
#include "gles/egl/egl_surface.h"

#include <EGL/eglext.h>
#include <errno.h>
#include <stdlib.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/cutils.h"
#include "gles/base/gles_status.h"
#include "gles/base/osu.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_config.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_gl_context.h"
#include "gles/egl/egl_swap.h"
#include "gles/egl/egl_sync.h"
#include "gles/egl/egl_thread.h"
#include "gles/cobj/cobj_format.h"
#include "gles/egl/egl_surface_frames.h"
#include "gles/egl/winsys/egl_winsys.h"

namespace {

// A config passes the checks against this mask when it renders with at least one of the ES
// versions, not with all of them.
constexpr EGLint kEsRenderableMask = EGL_OPENGL_ES_BIT | EGL_OPENGL_ES2_BIT | EGL_OPENGL_ES3_BIT;
constexpr uint32_t kMaxMipmapLevel = 13;
constexpr uint32_t kSwapSlots = 2;
constexpr uint32_t kFrameWindow = 1;
constexpr uint32_t kFramePbuffer = 2;
constexpr uint32_t kAttachStencil = 0;
constexpr uint32_t kAttachDepth = 1;
constexpr uint32_t kAttachColour = 2;
constexpr uint64_t kLayoutShift = 24;
// The layout field takes four bits, 24 to 27, of a pixel-format word; with_layout clears them
// before it writes a new value.
constexpr uint64_t kLayoutMask = 0xFull << kLayoutShift;
constexpr uint64_t kTiledLayout = 2;
constexpr uint64_t kDepthStencilSwizzle = 0x908;
constexpr uint64_t kDepthStencilBit32 = 1ull << 32;
constexpr uint32_t kDepthStencilId = 129;
constexpr uint32_t kDepthOrStencilId = 125;
constexpr uint32_t kDepthStencilFlags = 0x20F;
constexpr uint32_t kDepthStencilProtectedFlags = 0x1000E;

// One row maps the exact channel sizes of a config, in the order red, green, blue, alpha, to the
// pixel-format word of its colour buffer. The layout bits are 0 in the table and are filled in by
// with_layout.
struct pbuffer_format {
    EGLint rgba[4];
    uint64_t word;
};

constexpr pbuffer_format kPbufferFormats[] = {
    {{8, 8, 8, 8}, 0x25688},  {{8, 8, 8, 0}, 0x17A88},   {{5, 6, 5, 0}, 0x4A0A},     {{4, 4, 4, 4}, 0x2053},
    {{5, 5, 5, 1}, 0x6053},   {{10, 10, 10, 2}, 0x40688}, {{16, 16, 16, 16}, 0x61688},
};
// No row: id 37 with every swizzle field 0.
constexpr uint64_t kPbufferFallbackWord = 37ull << 12;

// This lock is taken before the surface mutex and before a surface is referenced.
// eglDestroySurface holds it while it waits for references, so code that took it while holding a
// reference could deadlock.
pthread_mutex_t* current_mutex()
{
    return osu_static_mutex(OSU_STATIC_MUTEX_EGL_CURRENT);
}

// Runs as the release callback when the count reaches zero. It only wakes final_destroy; the
// memory is freed there, on the thread that destroys the surface and not on the one that happened
// to drop the last reference.
void release_signal(egl_surface* surface)
{
    sem_post(&surface->released);
}

// Tells whether the surface is on the display's list. The callers that use it to judge an
// application handle or to unlink a surface hold the surface mutex, so the answer stays true until
// they unlock.
bool listed(const egl_display* display, const egl_surface* surface)
{
    return cutils_list_contains(&display->surfaces, &surface->link) != 0;
}

// Looks for an exact match of all four channel sizes. A 5-6-5 config without alpha gives 0x4A0A;
// sizes that match no row, such as 8-8-8-4, give the fallback word instead of an error.
uint64_t pbuffer_word(const egl_config* config)
{
    for (const pbuffer_format& row : kPbufferFormats) {
        if (row.rgba[0] == config->red_size && row.rgba[1] == config->green_size &&
            row.rgba[2] == config->blue_size && row.rgba[3] == config->alpha_size) {
            return row.word;
        }
    }
    return kPbufferFallbackWord;
}

// Replaces the layout field and leaves the other bits alone: the 8-8-8-8 word 0x25688 with layout
// 2 becomes 0x2025688.
uint64_t with_layout(uint64_t word, uint64_t layout)
{
    return (word & ~kLayoutMask) | layout << kLayoutShift;
}

// Makes one buffer that serves depth, stencil or both, in a format chosen from the config and the
// driver settings. Null means either that the config has neither or that creation failed, so
// egl_surface_rebuild_depth_stencil rules out the first case before it calls.
egl_depth_stencil* depth_stencil_create(egl_surface* surface, uint32_t width, uint32_t height)
{
    const egl_config* config = surface->config;
    if (config->depth_size == 0 && config->stencil_size == 0) {
        return nullptr;
    }
    const cinstr_settings& settings = surface->display->driver_context->settings;
    uint32_t id = config->depth_size != 0 && config->stencil_size != 0 ? kDepthStencilId : kDepthOrStencilId;
    // With both depth and stencil the id is 129, so the word starts as 0x81000 | 0x908 | bit 32 =
    // 0x100081908; with one of them the id is 125 and the word starts as 0x10007D908.
    uint64_t word = static_cast<uint64_t>(id) << 12 | kDepthStencilSwizzle | kDepthStencilBit32;
    if (settings.texel_ordering == 1) {
        word |= COBJ_FORMAT_VRLC_BIT;
    } else {
        // Here the layout is chosen as for a pbuffer's colour buffer: 0 when
        // use_linear_or_tile_mode is 1, else tiled. For id 129 the tiled layout turns 0x100081908
        // into 0x102081908.
        word = with_layout(word, settings.use_linear_or_tile_mode == 1 ? 0 : kTiledLayout);
        word |= COBJ_FORMAT_VRLC_BIT;  // ids 125 and 129 take the compressed layout
    }
    bool multisampled = config->sample_buffers == 1 && config->samples > 1;
    // This has to come after both branches above, since each of them sets the bit. The setting or
    // a multisampled config takes it away again, while a config with one sample buffer but a
    // single sample keeps it.
    if (settings.zent_vrlc_disable == 1 || multisampled) {
        word &= ~COBJ_FORMAT_VRLC_BIT;
    }
    // The depth/stencil buffer follows the protection of the colour buffer that is current now, so
    // the colour buffer has to be in place before this runs.
    uint32_t flags = egl_color_buffer_is_protected(surface->current_buffer) ? kDepthStencilProtectedFlags
                                                                            : kDepthStencilFlags;
    return egl_depth_stencil_create(surface->display->driver_context, flags, width, height, word, 25);
}

// Binds the pbuffer's colour buffer, and its depth/stencil buffer when the
// config has one, to the frame manager.
EGLint bind_pbuffer_targets(egl_surface* surface)
{
    egl_color_buffer* buffer = surface->current_buffer;
    // Only running out of memory stops the set-up here; other results of the sRGB change are not
    // treated as errors.
    if (egl_color_buffer_set_srgb(buffer, (surface->flags2 & EGL_SURFACE2_SRGB) != 0) == GLES_STATUS_NO_MEMORY) {
        return EGL_BAD_ALLOC;
    }
    // The format is read back after the sRGB change, so the surface records the word the buffer
    // has now and not the one init_pbuffer stored.
    surface->pixel_format = egl_color_buffer_get_format(buffer);
    gles_frame_target colour = {kAttachColour, buffer->surface, egl_color_buffer_get_tracker(buffer)};
    if (gles_surface_frame_set_target(surface->frame_manager, &colour, 0) != 0) {
        return EGL_BAD_ALLOC;
    }
    return egl_surface_rebuild_depth_stencil(surface, egl_color_buffer_get_width(buffer),
                                             egl_color_buffer_get_height(buffer));
}

// Does the window part of creation. The caller holds the display's surface mutex, which keeps the
// list scan below valid. On failure the caller runs teardown, so whatever is left in the surface
// has to be in a state teardown can undo.
EGLint init_window(egl_surface* surface, void* native_window, const EGLint* attributes)
{
    const egl_config* config = surface->config;
    egl_display* display = surface->display;
    surface->swap_behavior = EGL_BUFFER_DESTROYED;
    // The start interval is 1 moved into the config's range, and the upper bound wins: a range of
    // 0 to 10 gives 1, 2 to 10 gives 2, and 0 to 0 gives 0.
    EGLint interval = config->min_swap_interval < 1 ? 1 : config->min_swap_interval;
    if (interval > config->max_swap_interval) {
        interval = config->max_swap_interval;
    }
    surface->swap_interval = static_cast<uint32_t>(interval);
    surface->in_flight = 0;
    surface->flags |= EGL_SURFACE_WINDOW_VALID;
    __atomic_and_fetch(&surface->flags2, static_cast<uint8_t>(~EGL_SURFACE2_PRESENT_WAIT), __ATOMIC_RELAXED);
    surface->render_buffer = EGL_BACK_BUFFER;
    // The application's choice is kept apart from render_buffer, which is set to the back buffer
    // whatever was asked for; egl_surface_render_buffer reports this requested value for windows.
    surface->requested_render_buffer = static_cast<uint32_t>(egl_attrib_list_value(attributes, EGL_RENDER_BUFFER));
    // The four synchronisation objects count as one unit. Each failing step undoes the earlier
    // ones itself, because teardown destroys all four or none, depending on window_sync_made.
    if (sem_init(&surface->present, 0, 0) != 0) {
        return EGL_BAD_ALLOC;
    }
    if (pthread_mutex_init(&surface->count_mutex, nullptr) != 0) {
        sem_destroy(&surface->present);
        return EGL_BAD_ALLOC;
    }
    if (pthread_mutex_init(&surface->buffer_mutex, nullptr) != 0) {
        pthread_mutex_destroy(&surface->count_mutex);
        sem_destroy(&surface->present);
        return EGL_BAD_ALLOC;
    }
    if (sem_init(&surface->single_buffer, 0, 0) != 0) {
        pthread_mutex_destroy(&surface->buffer_mutex);
        pthread_mutex_destroy(&surface->count_mutex);
        sem_destroy(&surface->present);
        return EGL_BAD_ALLOC;
    }
    // Set only once all four objects exist; from here on teardown is responsible for them.
    surface->window_sync_made = 1;
    // A native window can back one surface at a time. The new surface is not on the list yet, so
    // it can't match itself, but a destroyed surface that is still current stays listed and still
    // blocks its window.
    for (cutils_list_node* node = display->surfaces.first; node != nullptr; node = node->next) {
        // The cast from node to surface depends on link being the first member of egl_surface;
        // moving that member would break this loop and egl_surface_destroy_all.
        auto* other = reinterpret_cast<egl_surface*>(node);
        if (other->kind == EGL_SURFACE_KIND_WINDOW && other->native_window == native_window) {
            return EGL_BAD_ALLOC;
        }
    }
    surface->native_window = native_window;
    EGLint result = egl_winsys_create_window_surface(display->ops, display->connection, native_window, surface,
                                                     config, &surface->native_handle, &surface->pixel_format);
    if (result != EGL_SUCCESS) {
        // The back end may have stored a handle before it failed. It is given back here and
        // cleared so that teardown does not destroy it a second time.
        if (surface->native_handle != nullptr) {
            egl_winsys_destroy_window_surface(display->ops, display->connection, surface->native_handle);
            surface->native_handle = nullptr;
        }
        return result;
    }
    egl_format_to_srgb(&surface->pixel_format, (surface->flags2 & EGL_SURFACE2_SRGB) != 0);
    return EGL_SUCCESS;
}

// Does the pbuffer part of creation: it checks the texture attributes, settles the size and makes
// the colour buffer. `user` is the application's own list and `attributes` the same list merged
// with the defaults.
EGLint init_pbuffer(egl_surface* surface, const EGLint* user, const EGLint* attributes)
{
    const egl_config* config = surface->config;
    // This has to look at the application's list: the merged one contains these attributes from
    // the defaults, so it can't tell whether they were asked for.
    if ((config->renderable_type & kEsRenderableMask) == 0 &&
        (egl_attrib_list_has(user, EGL_TEXTURE_FORMAT) || egl_attrib_list_has(user, EGL_TEXTURE_TARGET) ||
         egl_attrib_list_has(user, EGL_MIPMAP_TEXTURE))) {
        return EGL_BAD_ATTRIBUTE;
    }
    surface->render_buffer = EGL_BACK_BUFFER;
    surface->mipmap_level = 0;
    surface->flags &= static_cast<uint8_t>(~(EGL_SURFACE_TEXTURE_BOUND | EGL_SURFACE_TEXTURE_BOUND_ONCE |
                                             EGL_SURFACE_ZERO_WIDTH));
    __atomic_and_fetch(&surface->flags2, static_cast<uint8_t>(~EGL_SURFACE2_ZERO_HEIGHT), __ATOMIC_RELAXED);
    surface->swap_behavior = EGL_BUFFER_DESTROYED;
    surface->largest_pbuffer = static_cast<uint32_t>(egl_attrib_list_value(attributes, EGL_LARGEST_PBUFFER));
    surface->texture_format = static_cast<uint32_t>(egl_attrib_list_value(attributes, EGL_TEXTURE_FORMAT));
    surface->texture_target = static_cast<uint32_t>(egl_attrib_list_value(attributes, EGL_TEXTURE_TARGET));
    if (egl_attrib_list_value(attributes, EGL_MIPMAP_TEXTURE) != 0) {
        surface->flags |= EGL_SURFACE_MIPMAP_TEXTURE;
    }
    // Sizes are held in 64 bits because the scaling below and the pixel limit multiply two of
    // them; 65536 by 65536 would already overflow 32 bits.
    int64_t width = egl_attrib_list_value(attributes, EGL_WIDTH);
    int64_t height = egl_attrib_list_value(attributes, EGL_HEIGHT);
    const int64_t max_width = config->max_pbuffer_width;
    const int64_t max_height = config->max_pbuffer_height;
    const bool texture_2d = surface->texture_target == EGL_TEXTURE_2D &&
                            (surface->texture_format == EGL_TEXTURE_RGB || surface->texture_format == EGL_TEXTURE_RGBA);
    // A size beyond the limits fails unless EGL_LARGEST_PBUFFER was set, in which case it is
    // reduced. A pbuffer meant as a 2D texture keeps its aspect ratio; others have each side cut
    // on its own.
    if (width > max_width || height > max_height) {
        if (!surface->largest_pbuffer) {
            return EGL_BAD_ALLOC;
        }
        if (width > max_width) {
            if (texture_2d) {
                // With limits of 4096 by 4096, a request of 8192 by 4096 gives scaled = 4096 *
                // 4096 / 8192 = 2048, which fits, so the result is 4096 by 2048. The divisor can't
                // be 0, as width is above max_width here.
                int64_t scaled = height * max_width / width;
                if (scaled > max_height) {
                    // Fitting the width alone leaves the height too large, so the height becomes
                    // the limit. For 5000 by 20000 with limits of 4096, scaled is 16384, the width
                    // becomes 4096 * 4096 / 16384 = 1024 and the height 4096, still 1 to 4.
                    width = max_height * max_width / scaled;
                    height = max_height;
                } else {
                    width = max_width;
                    height = scaled;
                }
            } else {
                width = max_width;
                height = height < max_height ? height : max_height;
            }
        }
        // Reached with too large a height when the width was within its limit: 1000 by 8192 with a
        // height limit of 4096 becomes 500 by 4096 for a texture, or 1000 by 4096 otherwise.
        if (height > max_height) {
            if (texture_2d) {
                width = width * max_height / height;
            }
            height = max_height;
        }
    }
    // A side of 0 still needs a real buffer, so it is made one pixel long, and a flag lets
    // egl_surface_size go on reporting 0. The width flag is in flags and the height flag in
    // flags2.
    if (width == 0) {
        width = 1;
        surface->flags |= EGL_SURFACE_ZERO_WIDTH;
    }
    if (height == 0) {
        height = 1;
        __atomic_or_fetch(&surface->flags2, static_cast<uint8_t>(EGL_SURFACE2_ZERO_HEIGHT), __ATOMIC_RELAXED);
    }
    const uint32_t format = surface->texture_format;
    if (format == EGL_TEXTURE_RGB &&
        (!config->bind_to_texture_rgb || surface->texture_target == static_cast<uint32_t>(EGL_NO_TEXTURE))) {
        return EGL_BAD_MATCH;
    }
    if (format == EGL_TEXTURE_RGBA && !config->bind_to_texture_rgba) {
        return EGL_BAD_MATCH;
    }
    // Texture format and target have to be both set or both EGL_NO_TEXTURE; one without the other
    // is a mismatch.
    if ((format == static_cast<uint32_t>(EGL_NO_TEXTURE)) !=
        (surface->texture_target == static_cast<uint32_t>(EGL_NO_TEXTURE))) {
        return EGL_BAD_MATCH;
    }
    // The area has its own limit, checked on the final size, so a pbuffer that respects both side
    // limits can still be refused here.
    if (width * height > config->max_pbuffer_pixels) {
        return EGL_BAD_ALLOC;
    }
    const cinstr_settings& settings = surface->display->driver_context->settings;
    egl_color_buffer_desc desc = {};
    desc.width = static_cast<uint32_t>(width);
    desc.height = static_cast<uint32_t>(height);
    desc.format = with_layout(pbuffer_word(config), settings.use_linear_or_tile_mode == 1 ? 0 : kTiledLayout);
    desc.config = config;
    surface->current_buffer = egl_color_buffer_create(surface->display, &desc, 0, nullptr);
    if (surface->current_buffer == nullptr) {
        return EGL_BAD_ALLOC;
    }
    surface->pixel_format = egl_color_buffer_get_format(surface->current_buffer);
    egl_format_to_srgb(&surface->pixel_format, (surface->flags2 & EGL_SURFACE2_SRGB) != 0);
    return EGL_SUCCESS;
}

// Everything creation or destruction made, in reverse; `window_made` tells
// whether the back end holds a native surface for it.
void teardown(egl_surface* surface)
{
    egl_display* display = surface->display;
    if (surface->kind == EGL_SURFACE_KIND_WINDOW) {
        if (surface->next_buffer != nullptr) {
            egl_color_buffer_release(surface->next_buffer);
        }
        if (surface->third_buffer != nullptr) {
            egl_color_buffer_release(surface->third_buffer);
        }
    }
    // The current buffer is released here only for a pbuffer, whose buffer init_pbuffer created;
    // for a window just the next and third buffers are released.
    if (surface->current_buffer != nullptr && surface->kind == EGL_SURFACE_KIND_PBUFFER) {
        egl_color_buffer_release(surface->current_buffer);
    }
    egl_fence_timeline_release(surface->fence_timeline);
    if (surface->frame_manager != nullptr) {
        gles_surface_frame_destroy(display->driver_context, surface->frame_manager);
    }
    egl_depth_stencil_release(surface->depth_stencil);
    // The tracker is both terminated and freed, which is why create frees a tracker whose
    // initialisation failed itself and clears the pointer before it calls teardown.
    if (surface->tracker != nullptr) {
        cdeps_tracker_term(surface->tracker);
        free(surface->tracker);
    }
    if (surface->window_sync_made) {
        sem_destroy(&surface->present);
        sem_destroy(&surface->single_buffer);
        pthread_mutex_destroy(&surface->buffer_mutex);
        pthread_mutex_destroy(&surface->count_mutex);
    }
    if (surface->native_handle != nullptr) {
        egl_winsys_destroy_window_surface(display->ops, display->connection, surface->native_handle);
    }
    sem_destroy(&surface->released);
    sem_destroy(&surface->swap_slots);
    free(surface);
}

// Waits for every reference to go; `from_list` is the list that still
// holds the surface.
void final_destroy(egl_surface* surface, cutils_list* from_list)
{
    // The creation reference must have been dropped before this point, and the calling thread must
    // hold no other, or the wait would not end. Calls in progress on other threads hold references
    // through with_surface, so they finish before anything is freed.
    osu_sem_wait(&surface->released);
    egl_thread_state* state = egl_thread_state_peek();
    // A pbuffer still bound as a texture image is detached before its buffer goes away. This needs
    // a GLES context, so it is done only when the calling thread has one current.
    if (surface->kind == EGL_SURFACE_KIND_PBUFFER && (egl_surface_flags(surface) & EGL_SURFACE_TEXTURE_BOUND) != 0 &&
        state != nullptr && state->context != nullptr) {
        gles_release_tex_image(state->context->gles_context, surface->binding_key, surface->mipmap_level);
    }
    egl_display* display = surface->display;
    // A caller that passes its list has the node unlinked from exactly that list, without locking
    // here. Otherwise the display's list is used under the surface mutex, so such a caller must
    // not already hold that mutex.
    if (from_list != nullptr) {
        cutils_list_remove(from_list, &surface->link);
    } else {
        pthread_mutex_lock(&display->surface_mutex);
        // The node is removed only if it is really on the display's own list; unlinking it from a
        // list it isn't on could corrupt both the list and its neighbours.
        if (listed(display, surface)) {
            cutils_list_remove(&display->surfaces, &surface->link);
        }
        pthread_mutex_unlock(&display->surface_mutex);
    }
    teardown(surface);
}

// Besides giving the start values, this list makes each of these attributes present after the
// merge, so init_pbuffer can read them without asking whether the application named them.
const EGLint kPbufferDefaults[] = {
    EGL_WIDTH, 0, EGL_HEIGHT, 0, EGL_LARGEST_PBUFFER, 0, EGL_TEXTURE_FORMAT, EGL_NO_TEXTURE,
    EGL_TEXTURE_TARGET, EGL_NO_TEXTURE, EGL_MIPMAP_TEXTURE, 0, EGL_VG_COLORSPACE, EGL_VG_COLORSPACE_sRGB,
    EGL_VG_ALPHA_FORMAT, EGL_VG_ALPHA_FORMAT_NONPRE, EGL_GL_COLORSPACE, EGL_GL_COLORSPACE_LINEAR,
    EGL_COLOR_COMPONENT_TYPE_EXT, EGL_COLOR_COMPONENT_TYPE_FIXED_EXT, EGL_NONE,
};
const EGLint kWindowDefaults[] = {
    EGL_RENDER_BUFFER, EGL_BACK_BUFFER, EGL_GL_COLORSPACE, EGL_GL_COLORSPACE_LINEAR,
    EGL_COLOR_COMPONENT_TYPE_EXT, EGL_COLOR_COMPONENT_TYPE_FIXED_EXT, EGL_NONE,
};
// The stack array in create is sized for the longer list: ten pairs and the terminator make 21
// slots, while the window list needs 7.
constexpr size_t kAttributeSlots = sizeof(kPbufferDefaults) / sizeof(kPbufferDefaults[0]);

// Builds a surface and puts it on the display's list as the very last step. Until then no other
// thread can find it, so a failure needs only teardown and not the waiting in final_destroy. `out`
// is written on success alone.
EGLint create(egl_display* display, const egl_config* config, uint32_t kind, void* native,
              const EGLint* user, egl_surface** out)
{
    if (egl_config_is_valid(display, config) != EGL_SUCCESS) {
        return EGL_BAD_CONFIG;
    }
    // The kind values double as bits of the config's surface_type, so one test covers every kind;
    // a config that doesn't offer the kind is a mismatch and not a bad config.
    if ((static_cast<uint32_t>(config->surface_type) & kind) == 0) {
        return EGL_BAD_MATCH;
    }
    // Set before the surface is allocated, and not taken back here if a later step fails.
    __atomic_store_n(&display->driver_context->egl_surfaces_exist, 1u, __ATOMIC_RELEASE);
    auto* surface = static_cast<egl_surface*>(calloc(1, sizeof(egl_surface)));
    if (surface == nullptr) {
        return EGL_BAD_ALLOC;
    }
    surface->config = config;
    surface->display = display;
    surface->kind = kind;
    surface->multisample_resolve = EGL_MULTISAMPLE_RESOLVE_DEFAULT;
    surface->acquire_result = EGL_SUCCESS;
    surface->flags |= EGL_SURFACE_DESTROYED;  // until the surface is whole
    // The first two semaphores are unwound by hand, because teardown destroys both and may be
    // called only once both exist.
    if (sem_init(&surface->released, 0, 0) != 0) {
        free(surface);
        return EGL_BAD_ALLOC;
    }
    // Starts with two free slots.
    if (sem_init(&surface->swap_slots, 0, kSwapSlots) != 0) {
        sem_destroy(&surface->released);
        free(surface);
        return EGL_BAD_ALLOC;
    }
    surface->tracker = static_cast<cdeps_tracker*>(calloc(1, sizeof(cdeps_tracker)));
    if (surface->tracker == nullptr || cdeps_tracker_init(surface->tracker, display->driver_context) != 0) {
        free(surface->tracker);
        surface->tracker = nullptr;
        teardown(surface);
        return EGL_BAD_ALLOC;
    }
    cdeps_tracker_set_state(surface->tracker, CDEPS_STATE_DEFINED);
    surface->fence_timeline = egl_fence_timeline_create(display->driver_context, surface);
    if (surface->fence_timeline == nullptr) {
        teardown(surface);
        return EGL_BAD_ALLOC;
    }
    EGLint attributes[kAttributeSlots];
    const EGLint* defaults = kind == EGL_SURFACE_KIND_PBUFFER ? kPbufferDefaults : kWindowDefaults;
    size_t count = kind == EGL_SURFACE_KIND_PBUFFER ? kAttributeSlots
                                                    : sizeof(kWindowDefaults) / sizeof(kWindowDefaults[0]);
    for (size_t i = 0; i < count; ++i) {
        attributes[i] = defaults[i];
    }
    // This is the creation reference. eglDestroySurface or egl_surface_destroy_all drops it, and
    // the DESTROYED flag makes sure that this happens once.
    surface->reference_count = 1;
    surface->release_callback = release_signal;
    // The application's values go over the defaults first and the result is checked against the
    // config as a whole, so defaults and given values pass through the same check.
    EGLint error = egl_attrib_list_merge(user, attributes);
    if (error == EGL_SUCCESS) {
        error = egl_config_check_surface_attributes(config, attributes);
    }
    if (error != EGL_SUCCESS) {
        teardown(surface);
        return error;
    }
    EGLint discard = 0;
    if (egl_attrib_list_find(attributes, EGL_DISCARD_SAMPLES_ARM, &discard)) {
        surface->discard_samples = static_cast<uint32_t>(discard);
    }
    if (egl_attrib_list_value(attributes, EGL_GL_COLORSPACE) == EGL_GL_COLORSPACE_SRGB) {
        __atomic_or_fetch(&surface->flags2, static_cast<uint8_t>(EGL_SURFACE2_SRGB), __ATOMIC_RELAXED);
    }
    gles_surface_frame_desc frame = {1, 0, kind == EGL_SURFACE_KIND_WINDOW ? kFrameWindow : kFramePbuffer, surface};
    // Only sample counts of 2, 4, 8 and 16 switch the frame manager to multisampling; a config
    // with 4 samples gives samples = 4 and multisampled = 1, and other counts keep the values set
    // above.
    if (config->sample_buffers == 1 &&
        (config->samples == 2 || config->samples == 4 || config->samples == 8 || config->samples == 16)) {
        frame.samples = static_cast<uint32_t>(config->samples);
        frame.multisampled = 1;
    }
    surface->frame_manager = gles_surface_frame_create(display->driver_context, &frame);
    if (surface->frame_manager == nullptr) {
        teardown(surface);
        return EGL_BAD_ALLOC;
    }
    // Held from here until the surface is linked, so the search for another surface on the same
    // window and the insertion are one step. Without that, two threads could both find the window
    // free and both use it.
    pthread_mutex_lock(&display->surface_mutex);
    pthread_mutex_lock(&display->state_mutex);
    uint32_t display_state = display->state;
    pthread_mutex_unlock(&display->state_mutex);
    if (display_state != EGL_DISPLAY_INITIALISED) {
        error = EGL_NOT_INITIALIZED;
    } else if (kind == EGL_SURFACE_KIND_WINDOW) {
        error = init_window(surface, native, attributes);
    } else {
        error = init_pbuffer(surface, user, attributes);
        if (error == EGL_SUCCESS) {
            error = bind_pbuffer_targets(surface);
        }
    }
    if (error != EGL_SUCCESS) {
        // The mutex is released before teardown, which needs no lock because the surface was never
        // linked.
        pthread_mutex_unlock(&display->surface_mutex);
        teardown(surface);
        return error;
    }
    // Cleared under the same lock that covers the insertion, so a thread that finds the surface on
    // the list finds it usable.
    surface->flags &= static_cast<uint8_t>(~EGL_SURFACE_DESTROYED);
    cutils_list_push_front(&display->surfaces, &surface->link);
    pthread_mutex_unlock(&display->surface_mutex);
    *out = surface;
    return EGL_SUCCESS;
}

// Shared by the surface-creating entry points. Success is stored as the thread's error too,
// replacing that of an earlier call; without a display it returns before it touches the thread
// state.
EGLSurface create_entry(EGLDisplay dpy, EGLConfig config, uint32_t kind, void* native, const EGLint* attributes)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_NO_SURFACE;
    }
    EGLint error = EGL_SUCCESS;
    egl_surface* surface = nullptr;
    error = create(display, static_cast<const egl_config*>(config), kind, native, attributes, &surface);
    state->error = static_cast<uint32_t>(error);
    egl_display_release(display);
    return error == EGL_SUCCESS ? static_cast<EGLSurface>(surface) : EGL_NO_SURFACE;
}

// Runs an entry's body between the display check and release, with the
// surface referenced.
template <typename Body>
EGLBoolean with_surface(EGLDisplay dpy, EGLSurface handle, Body body)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_FALSE;
    }
    EGLint error = EGL_SUCCESS;
    auto* surface = static_cast<egl_surface*>(handle);
    // The handle comes straight from the application. It is looked up on the display's list before
    // any of its fields are read, so a stale or foreign pointer ends as EGL_BAD_SURFACE.
    error = egl_surface_acquire(display, surface);
    if (error == EGL_SUCCESS) {
        // The body's return value becomes the thread's error. The reference keeps the surface
        // alive meanwhile, so a body must not destroy its own surface: final_destroy would wait
        // for the reference held here.
        error = body(state, surface);
        egl_surface_release(surface);
    }
    state->error = static_cast<uint32_t>(error);
    egl_display_release(display);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

// Checks shared by binding and releasing a texture image. It is enough that the config can bind
// either RGB or RGBA; whether the surface's own texture format fits was settled when the pbuffer
// was created.
EGLint check_tex_image(const egl_surface* surface, EGLint buffer)
{
    if (buffer != EGL_BACK_BUFFER) {
        return EGL_BAD_PARAMETER;
    }
    if (surface->kind != EGL_SURFACE_KIND_PBUFFER) {
        return EGL_BAD_SURFACE;
    }
    const egl_config* config = surface->config;
    if ((config->renderable_type & kEsRenderableMask) == 0 ||
        (!config->bind_to_texture_rgb && !config->bind_to_texture_rgba)) {
        return EGL_BAD_SURFACE;
    }
    return EGL_SUCCESS;
}

}  // namespace

// Makes a new depth/stencil buffer of the given size and puts it in place of the present one. A
// config with neither depth nor stencil succeeds with nothing done.
EGLint egl_surface_rebuild_depth_stencil(egl_surface* surface, uint32_t width, uint32_t height)
{
    const egl_config* config = surface->config;
    if (config->depth_size == 0 && config->stencil_size == 0) {
        return EGL_SUCCESS;
    }
    egl_depth_stencil* made = depth_stencil_create(surface, width, height);
    if (made == nullptr) {
        return EGL_BAD_ALLOC;
    }
    // The frame manager lets go of the old buffer when the new one is bound.
    egl_depth_stencil* old = surface->depth_stencil;
    // The surface takes the new buffer before it is bound, so if a bind below fails the buffer
    // still has an owner and teardown releases it.
    surface->depth_stencil = made;
    EGLint result = EGL_SUCCESS;
    if (config->depth_size != 0 &&
        gles_surface_frame_set_depth_stencil(surface->frame_manager, kAttachDepth, made) != 0) {
        result = EGL_BAD_ALLOC;
    }
    // The same buffer is attached a second time for stencil, and only if the depth attachment did
    // not fail.
    if (result == EGL_SUCCESS && config->stencil_size != 0 &&
        gles_surface_frame_set_depth_stencil(surface->frame_manager, kAttachStencil, made) != 0) {
        result = EGL_BAD_ALLOC;
    }
    // Released on the failing path as well, since the surface no longer points to the old buffer
    // by then.
    egl_depth_stencil_release(old);
    return result;
}

// Turns an application handle into a referenced surface. A caller that gets EGL_SUCCESS owes one
// egl_surface_release; on an error no reference was taken.
EGLint egl_surface_acquire(egl_display* display, egl_surface* surface)
{
    if (surface == nullptr) {
        return EGL_BAD_SURFACE;
    }
    EGLint result = EGL_SUCCESS;
    pthread_mutex_lock(&display->surface_mutex);
    // Being listed is not enough: a surface destroyed while current stays on the list until it is
    // unbound, and the flag keeps new calls away from it.
    if (!listed(display, surface) || (surface->flags & EGL_SURFACE_DESTROYED) != 0) {
        result = EGL_BAD_SURFACE;
    } else if (surface->kind == EGL_SURFACE_KIND_WINDOW && (surface->flags & EGL_SURFACE_WINDOW_VALID) == 0) {
        result = EGL_BAD_NATIVE_WINDOW;
    } else {
        // The reference is taken under the mutex under which eglDestroySurface sets the flag and
        // drops its own, so a count that has reached zero can't be raised again through this path.
        egl_surface_retain(surface);
    }
    pthread_mutex_unlock(&display->surface_mutex);
    return result;
}

void egl_surface_retain(egl_surface* surface)
{
    __atomic_add_fetch(&surface->reference_count, 1, __ATOMIC_SEQ_CST);
}

// After this call the caller must not touch the surface unless something else keeps it alive. The
// callback wakes final_destroy, which may free the surface at once.
void egl_surface_release(egl_surface* surface)
{
    if (__atomic_sub_fetch(&surface->reference_count, 1, __ATOMIC_SEQ_CST) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        surface->release_callback(surface);
    }
}

// Takes the surface mutex itself, so it must not be called with that mutex held. The result is a
// snapshot that can be out of date once it is returned.
uint8_t egl_surface_flags(egl_surface* surface)
{
    pthread_mutex_t* mutex = &surface->display->surface_mutex;
    pthread_mutex_lock(mutex);
    const uint8_t flags = surface->flags;
    pthread_mutex_unlock(mutex);
    return flags;
}

void egl_surface_change_flags(egl_surface* surface, uint8_t set, uint8_t clear)
{
    pthread_mutex_t* mutex = &surface->display->surface_mutex;
    pthread_mutex_lock(mutex);
    // Bits are cleared first and set afterwards, so a bit named in both arguments ends up set:
    // flags 5 with set 2 and clear 1 gives 6.
    surface->flags = static_cast<uint8_t>((surface->flags & ~clear) | set);
    pthread_mutex_unlock(mutex);
}

// Undoes a surface's being current and drops the reference that went with it. If the surface was
// destroyed in the meantime, eglDestroySurface left the freeing to this call.
void egl_surface_unbind(egl_surface* surface)
{
    egl_surface_change_flags(surface, 0, EGL_SURFACE_CURRENT);
    egl_display* display = surface->display;
    pthread_mutex_lock(&display->state_mutex);
    --display->binding_count;
    pthread_mutex_unlock(&display->state_mutex);
    pthread_mutex_lock(&display->surface_mutex);
    // Read before the reference is dropped. For a surface nobody has destroyed yet, that reference
    // may be all that keeps the memory valid, so the flag can't be looked up afterwards.
    bool destroyed = (surface->flags & EGL_SURFACE_DESTROYED) != 0;
    pthread_mutex_unlock(&display->surface_mutex);
    egl_surface_release(surface);
    if (destroyed) {
        final_destroy(surface, nullptr);
    }
}

void egl_surface_destroy_all(cutils_list* surfaces)
{
    cutils_list_node* node = surfaces->first;
    while (node != nullptr) {
        // The next node is fetched first because final_destroy frees the surface that contains
        // this one.
        cutils_list_node* next = node->next;
        auto* surface = reinterpret_cast<egl_surface*>(node);
        // A surface already marked has lost its creation reference; releasing it again would take
        // away a reference that belongs to someone else.
        if ((surface->flags & EGL_SURFACE_DESTROYED) == 0) {
            surface->flags |= EGL_SURFACE_DESTROYED;
            egl_surface_release(surface);
        }
        // A surface that is still current is only marked and stays on the list; egl_surface_unbind
        // finishes it when it stops being current. Waiting for it here would mean waiting for the
        // reference that its binding holds.
        if ((surface->flags & EGL_SURFACE_CURRENT) == 0) {
            final_destroy(surface, surfaces);
        }
        node = next;
    }
}

// Uses the current buffer's size when there is one and otherwise asks the window system. For a
// pbuffer the size comes from the buffer, and a side that was requested as 0 is reported as 0
// although the buffer has one pixel there.
void egl_surface_size(const egl_surface* surface, EGLint* width, EGLint* height)
{
    if (surface->current_buffer != nullptr) {
        *width = static_cast<EGLint>(egl_color_buffer_get_width(surface->current_buffer));
        *height = static_cast<EGLint>(egl_color_buffer_get_height(surface->current_buffer));
    } else {
        *width = static_cast<EGLint>(egl_winsys_query_window_attribute(surface->display->ops,
                                                                        surface->native_handle, EGL_WIDTH));
        *height = static_cast<EGLint>(egl_winsys_query_window_attribute(surface->display->ops,
                                                                         surface->native_handle, EGL_HEIGHT));
    }
    if (surface->kind == EGL_SURFACE_KIND_PBUFFER) {
        if (surface->flags & EGL_SURFACE_ZERO_WIDTH) {
            *width = 0;
        }
        if (surface->flags2 & EGL_SURFACE2_ZERO_HEIGHT) {
            *height = 0;
        }
    }
}

uint32_t egl_surface_render_buffer(const egl_surface* surface)
{
    return surface->kind == EGL_SURFACE_KIND_WINDOW ? surface->requested_render_buffer : surface->render_buffer;
}

void egl_display_destroy_lists(egl_display*, cutils_list* surfaces, cutils_list* contexts)
{
    // Surfaces go first: final_destroy may use the calling thread's context to detach a bound
    // texture image, so the contexts still have to exist.
    egl_surface_destroy_all(surfaces);
    egl_context_list_destroy(contexts);
}

extern "C" {

EGLSurface eglCreateWindowSurface(EGLDisplay dpy, EGLConfig config, EGLNativeWindowType window,
                                  const EGLint* attrib_list)
{
    return create_entry(dpy, config, EGL_SURFACE_KIND_WINDOW, reinterpret_cast<void*>(window), attrib_list);
}

EGLSurface eglCreatePlatformWindowSurfaceEXT(EGLDisplay dpy, EGLConfig config, void* window,
                                             const EGLint* attrib_list)
{
    auto* display = static_cast<egl_display*>(dpy);
    void* native = window;
    // The platform handle is translated only when the display is known and has window-system
    // operations. Otherwise the handle goes on unchanged, and create_entry does its own display
    // check and reports the error.
    if (egl_display_is_known(display) && display->ops != nullptr) {
        native = egl_winsys_platform_window_handle(display->ops, window, attrib_list);
    }
    return create_entry(dpy, config, EGL_SURFACE_KIND_WINDOW, native, attrib_list);
}

EGLSurface eglCreatePbufferSurface(EGLDisplay dpy, EGLConfig config, const EGLint* attrib_list)
{
    return create_entry(dpy, config, EGL_SURFACE_KIND_PBUFFER, nullptr, attrib_list);
}

EGLSurface eglCreatePixmapSurface(EGLDisplay dpy, EGLConfig config, EGLNativePixmapType, const EGLint* attrib_list)
{
    // The native pixmap is not passed on. A config whose surface_type lacks this kind makes create
    // fail with EGL_BAD_MATCH before anything is allocated.
    return create_entry(dpy, config, EGL_SURFACE_KIND_PIXMAP, nullptr, attrib_list);
}

EGLSurface eglCreatePlatformPixmapSurfaceEXT(EGLDisplay dpy, EGLConfig config, void*, const EGLint* attrib_list)
{
    return create_entry(dpy, config, EGL_SURFACE_KIND_PIXMAP, nullptr, attrib_list);
}

// No client-buffer type makes a pbuffer here: the call says so instead of
// failing with the error of an earlier call left in place.
EGLSurface eglCreatePbufferFromClientBuffer(EGLDisplay dpy, EGLenum, EGLClientBuffer, EGLConfig, const EGLint*)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_NO_SURFACE;
    }
    state->error = EGL_BAD_PARAMETER;
    egl_display_release(display);
    return EGL_NO_SURFACE;
}

EGLBoolean eglDestroySurface(EGLDisplay dpy, EGLSurface handle)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_FALSE;
    }
    EGLint error = EGL_SUCCESS;
    auto* surface = static_cast<egl_surface*>(handle);
    // Held across the whole destruction, including the wait for other threads' references, so a
    // texture binding, which takes the same mutex, can't run in between.
    osu_mutex_lock(current_mutex());
    bool destroy = false;
    pthread_mutex_lock(&display->surface_mutex);
    if (surface == nullptr || !listed(display, surface) || (surface->flags & EGL_SURFACE_DESTROYED) != 0) {
        error = EGL_BAD_SURFACE;
    } else {
        surface->flags |= EGL_SURFACE_DESTROYED;
        // Dropping the creation reference can wake a waiter but frees nothing, so the flags can
        // still be read on the next line.
        egl_surface_release(surface);
        destroy = (surface->flags & EGL_SURFACE_CURRENT) == 0;
    }
    pthread_mutex_unlock(&display->surface_mutex);
    // Done after the surface mutex is unlocked, as final_destroy takes that mutex itself. A
    // surface that is current skips this and the call still succeeds.
    if (destroy) {
        final_destroy(surface, nullptr);
    }
    osu_mutex_unlock(current_mutex());
    state->error = static_cast<uint32_t>(error);
    egl_display_release(display);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

EGLBoolean eglQuerySurface(EGLDisplay dpy, EGLSurface handle, EGLint attribute, EGLint* value)
{
    return with_surface(dpy, handle, [&](egl_thread_state* state, egl_surface* surface) -> EGLint {
        // Checked with the surface already acquired, so a bad surface is reported ahead of a null
        // value pointer.
        if (value == nullptr) {
            return EGL_BAD_PARAMETER;
        }
        const bool pbuffer = surface->kind == EGL_SURFACE_KIND_PBUFFER;
        const bool window = surface->kind == EGL_SURFACE_KIND_WINDOW;
        EGLint width = 0;
        EGLint height = 0;
        switch (attribute) {
        case EGL_CONFIG_ID:
            *value = surface->config->config_id;
            return EGL_SUCCESS;
        case EGL_WIDTH:
        case EGL_HEIGHT:
            egl_surface_size(surface, &width, &height);
            *value = attribute == EGL_WIDTH ? width : height;
            return EGL_SUCCESS;
        // For the pbuffer attributes a window query succeeds and leaves the caller's value as it
        // was, so the caller can't take a success to mean that something was written.
        case EGL_LARGEST_PBUFFER:
            if (pbuffer) {
                *value = static_cast<EGLint>(surface->largest_pbuffer);
            }
            return EGL_SUCCESS;
        case EGL_TEXTURE_FORMAT:
            if (pbuffer) {
                *value = static_cast<EGLint>(surface->texture_format);
            }
            return EGL_SUCCESS;
        case EGL_MIPMAP_TEXTURE:
            if (pbuffer) {
                *value = (egl_surface_flags(surface) & EGL_SURFACE_MIPMAP_TEXTURE) != 0;
            }
            return EGL_SUCCESS;
        case EGL_MIPMAP_LEVEL:
            if (pbuffer) {
                *value = surface->mipmap_level;
            }
            return EGL_SUCCESS;
        // The target is derived from the texture format and not read from texture_target; creation
        // made sure that the two are either both set or both EGL_NO_TEXTURE.
        case EGL_TEXTURE_TARGET:
            if (pbuffer) {
                *value = surface->texture_format == static_cast<uint32_t>(EGL_NO_TEXTURE) ? EGL_NO_TEXTURE
                                                                                           : EGL_TEXTURE_2D;
            }
            return EGL_SUCCESS;
        case EGL_RENDER_BUFFER:
            *value = static_cast<EGLint>(egl_surface_render_buffer(surface));
            return EGL_SUCCESS;
        case EGL_VG_COLORSPACE:
            *value = EGL_VG_COLORSPACE_sRGB;
            return EGL_SUCCESS;
        case EGL_VG_ALPHA_FORMAT:
            *value = EGL_VG_ALPHA_FORMAT_NONPRE;
            return EGL_SUCCESS;
        // Only a window has a display resolution to ask for; other surfaces report -1, the value
        // of EGL_UNKNOWN.
        case EGL_HORIZONTAL_RESOLUTION:
        case EGL_VERTICAL_RESOLUTION:
        case EGL_PIXEL_ASPECT_RATIO:
            *value = window ? static_cast<EGLint>(egl_winsys_query_window_attribute(
                                  surface->display->ops, surface->native_handle, attribute))
                            : -1;
            return EGL_SUCCESS;
        case EGL_SWAP_BEHAVIOR:
            *value = static_cast<EGLint>(surface->swap_behavior);
            return EGL_SUCCESS;
        case EGL_MULTISAMPLE_RESOLVE:
            *value = static_cast<EGLint>(surface->multisample_resolve);
            return EGL_SUCCESS;
        case EGL_DISCARD_SAMPLES_ARM:
            *value = static_cast<EGLint>(surface->discard_samples);
            return EGL_SUCCESS;
        case EGL_BUFFER_AGE_EXT:
            // The buffer age is answered only for the calling thread's current draw surface. For a
            // window whose buffer isn't prepared yet, the query prepares it first, so asking for
            // the age can itself fail with EGL_BAD_ALLOC.
            if (state->draw != surface) {
                return EGL_BAD_SURFACE;
            }
            // A window's age is that of the buffer this frame renders to.
            if (window && (surface->flags & EGL_SURFACE_BUFFER_PREPARED) == 0 &&
                egl_surface_prepare_buffer(state->context != nullptr ? state->context->gles_context : nullptr, 0,
                                           surface) != 0) {
                return EGL_BAD_ALLOC;
            }
            *value = surface->buffer_age;
            // The flag is set by an atomic OR, so other bits of flags2 changed at the same moment
            // on another thread are not lost.
            __atomic_or_fetch(&surface->flags2, static_cast<uint8_t>(EGL_SURFACE2_AGE_QUERIED), __ATOMIC_RELAXED);
            return EGL_SUCCESS;
        default:
            return EGL_BAD_ATTRIBUTE;
        }
    });
}

namespace {

// The two-valued surface modes: the plain value is always taken, the
// other only where the config's surface type offers it.
EGLint SetSurfaceMode(EGLint value, EGLint plain, EGLint offered, bool config_offers, uint32_t* mode)
{
    // Asking for EGL_BUFFER_PRESERVED on a config without the preserved bit gives EGL_BAD_MATCH,
    // while a value that is neither of the two gives EGL_BAD_ATTRIBUTE. The mode keeps its old
    // value in both cases.
    if (value == offered) {
        if (!config_offers) {
            return EGL_BAD_MATCH;
        }
    } else if (value != plain) {
        return EGL_BAD_ATTRIBUTE;
    }
    *mode = static_cast<uint32_t>(value);
    return EGL_SUCCESS;
}

}  // namespace

EGLBoolean eglSurfaceAttrib(EGLDisplay dpy, EGLSurface handle, EGLint attribute, EGLint value)
{
    return with_surface(dpy, handle, [&](egl_thread_state*, egl_surface* surface) -> EGLint {
        const egl_config* config = surface->config;
        switch (attribute) {
        case EGL_SWAP_BEHAVIOR:
            return SetSurfaceMode(value, EGL_BUFFER_DESTROYED, EGL_BUFFER_PRESERVED,
                                  (config->surface_type & EGL_SWAP_BEHAVIOR_PRESERVED_BIT) != 0,
                                  &surface->swap_behavior);
        case EGL_MULTISAMPLE_RESOLVE:
            return SetSurfaceMode(value, EGL_MULTISAMPLE_RESOLVE_DEFAULT, EGL_MULTISAMPLE_RESOLVE_BOX,
                                  (config->surface_type & EGL_MULTISAMPLE_RESOLVE_BOX_BIT) != 0,
                                  &surface->multisample_resolve);
        case EGL_MIPMAP_LEVEL:
            if ((config->renderable_type & kEsRenderableMask) == 0) {
                return EGL_BAD_PARAMETER;
            }
            // While a texture image is bound the new level is ignored, yet the call succeeds.
            // Releasing passes mipmap_level along with the binding key, so the level has to stay
            // the one used for binding.
            if ((egl_surface_flags(surface) & EGL_SURFACE_TEXTURE_BOUND) == 0) {
                // Negative levels become 0 and large ones 13, so -3 is stored as 0 and 20 as 13;
                // the clamped value fits the 8-bit field.
                EGLint level = value < 0 ? 0 : value;
                surface->mipmap_level =
                    static_cast<uint8_t>(static_cast<uint32_t>(level) > kMaxMipmapLevel ? kMaxMipmapLevel : level);
            }
            return EGL_SUCCESS;
        default:
            return EGL_BAD_ATTRIBUTE;
        }
    });
}

EGLBoolean eglBindTexImage(EGLDisplay dpy, EGLSurface handle, EGLint buffer)
{
    // Taken before with_surface references the surface. Taken inside the body, it could deadlock
    // with eglDestroySurface, which holds this mutex while it waits for that very reference.
    osu_mutex_lock(current_mutex());
    EGLBoolean result = with_surface(dpy, handle, [&](egl_thread_state* state, egl_surface* surface) -> EGLint {
        EGLint error = check_tex_image(surface, buffer);
        if (error != EGL_SUCCESS) {
            return error;
        }
        if (surface->texture_format == static_cast<uint32_t>(EGL_NO_TEXTURE)) {
            return EGL_BAD_MATCH;
        }
        const uint8_t flags = egl_surface_flags(surface);
        // A pbuffer can't be a texture and a current surface at the same time, nor be bound twice;
        // either case is refused before GLES is asked.
        if ((flags & (EGL_SURFACE_TEXTURE_BOUND | EGL_SURFACE_CURRENT)) != 0) {
            return EGL_BAD_ACCESS;
        }
        // Without a current context there is no texture to bind to, so the call succeeds, and
        // neither bound flag is set.
        if (state->context == nullptr) {
            return EGL_SUCCESS;
        }
        // Binding takes texture mutexes, which the deletion path holds while
        // it takes the surface mutex: the flags are changed after it, not
        // around it.
        gles_tex_image_request request = {surface->mipmap_level,
                                          (flags & EGL_SURFACE_MIPMAP_TEXTURE) != 0 ? 1u : 0u,
                                          &surface->binding_key};
        int bound = gles_bind_tex_image(state->context->gles_context, surface->current_buffer->surface,
                                        egl_color_buffer_get_tracker(surface->current_buffer), &request);
        if (bound == GLES_STATUS_FAILED) {
            return EGL_BAD_MATCH;
        }
        if (bound != 0) {
            return EGL_BAD_ALLOC;
        }
        // The deletion path reads the key and share group of a bound
        // pbuffer only: both are written before the flag.
        surface->binding_share_group = egl_gl_context_share_group(state->context->gles_context);
        // BOUND describes the present state and is cleared on release. BOUND_ONCE stays set, so
        // eglReleaseTexImage can tell a pbuffer that was already released from one that was never
        // bound.
        egl_surface_change_flags(surface, EGL_SURFACE_TEXTURE_BOUND | EGL_SURFACE_TEXTURE_BOUND_ONCE, 0);
        return EGL_SUCCESS;
    });
    osu_mutex_unlock(current_mutex());
    return result;
}

EGLBoolean eglReleaseTexImage(EGLDisplay dpy, EGLSurface handle, EGLint buffer)
{
    return with_surface(dpy, handle, [&](egl_thread_state* state, egl_surface* surface) -> EGLint {
        EGLint error = check_tex_image(surface, buffer);
        if (error != EGL_SUCCESS) {
            return error;
        }
        const uint8_t flags = egl_surface_flags(surface);
        // A pbuffer that was never bound is an error, while releasing one twice succeeds: after
        // the first release BOUND_ONCE is still set and BOUND is not, so the next test returns
        // EGL_SUCCESS.
        if ((flags & EGL_SURFACE_TEXTURE_BOUND_ONCE) == 0) {
            return EGL_BAD_SURFACE;
        }
        if ((flags & EGL_SURFACE_TEXTURE_BOUND) == 0 || state->context == nullptr) {
            return EGL_SUCCESS;
        }
        // The binding key was recorded together with its share group, so a context from another
        // group is turned away before the key reaches GLES.
        if (egl_gl_context_share_group(state->context->gles_context) != surface->binding_share_group) {
            return EGL_BAD_SURFACE;
        }
        int released = gles_release_tex_image(state->context->gles_context, surface->binding_key,
                                              surface->mipmap_level);
        if (released == GLES_STATUS_FAILED) {
            return EGL_BAD_SURFACE;
        }
        if (released != 0) {
            return EGL_BAD_ALLOC;
        }
        // Cleared only once GLES has let go. On a failed release the pbuffer still counts as
        // bound, so final_destroy will try again.
        egl_surface_change_flags(surface, 0, EGL_SURFACE_TEXTURE_BOUND);
        return EGL_SUCCESS;
    });
}

}  // extern "C"
