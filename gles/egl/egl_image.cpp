/*
 * Makes EGL images from client buffers or GL objects, keeps them on a list of their display and
 * lends their surfaces to GL. eglCreateImageKHR holds the display and context while create_image
 * checks the attributes, tries the registry providers, the back end and GL in turn, and lists the
 * result. Membership of that list, guarded by image_mutex, is what makes a handle valid for
 * acquiring a surface or destroying the image. Destruction unlinks before it frees, and a counted
 * reference record survives to tell its holders that the image is gone.
 */
#include "gles/egl/egl_image.h"

#include <GLES3/gl32.h>
#include <stddef.h>
#include <stdlib.h>

#include "gles/cobj/cobj_surface.h"
#include "gles/egl/egl_client_api.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_config.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_entries.h"
#include "gles/egl/egl_setup.h"
#include "gles/egl/egl_thread.h"
#include "gles/egl/winsys/egl_winsys.h"
#include "umd/utils/core/layout.h"

namespace {

// The six face enums are consecutive, so a range test recognises them and subtracting the first
// gives the face index: positive X is 0, negative Y is 3, negative Z is 5.
constexpr EGLenum FIRST_FACE_TARGET = EGL_GL_TEXTURE_CUBE_MAP_POSITIVE_X_KHR;
constexpr EGLenum LAST_FACE_TARGET = EGL_GL_TEXTURE_CUBE_MAP_NEGATIVE_Z_KHR;

bool is_face_target(EGLenum target)
{
    return target >= FIRST_FACE_TARGET && target <= LAST_FACE_TARGET;
}

// These targets name objects inside a GL context; create_image answers EGL_BAD_CONTEXT for them
// when it has none.
bool is_gl_target(EGLenum target)
{
    return target == EGL_GL_TEXTURE_2D_KHR || is_face_target(target) || target == EGL_GL_RENDERBUFFER_KHR;
}

egl_image* image_of(cutils_list_node* node)
{
    return CONTAINER_OF(node, egl_image, link);
}

// The caller holds image_mutex. Only the address of the link is formed here, so a handle can be
// tested before its fields are read.
bool listed(egl_display* display, egl_image* image)
{
    return cutils_list_contains(&display->images, &image->link) != 0;
}

void free_reference(egl_image_ref* record)
{
    free(record);
}

// Releases what the image holds and frees it; GL objects keep the
// reference record, which no longer names the image.
void free_image(egl_image* image)
{
    // Either surface may still be null, because create_image also comes here when it fails half
    // way.
    if (image->surface != nullptr) {
        cobj_surface_release(image->surface);
    }
    if (image->alternative_surface != nullptr) {
        cobj_surface_release(image->alternative_surface);
    }
    egl_image_ref* record = image->reference;
    if (record != nullptr) {
        // The pointer is cleared before the image gives up its own count, so a GL object still
        // holding the record reads null and not a freed image. The release store pairs with the
        // acquire load in egl_image_ref_get_image.
        __atomic_store_n(&record->image, nullptr, __ATOMIC_RELEASE);
        egl_image_ref_release(record);
    }
    free(image);
}

bool surface_is_srgb(cobj_surface* surface)
{
    const uint64_t word = cobj_surface_get_format(surface);
    uint64_t linear = word;
    egl_format_to_srgb(&linear, 0);
    uint64_t srgb = word;
    egl_format_to_srgb(&srgb, 1);
    return srgb == word && linear != word;
}

// Asks the back end for the state of the image's source: false when the
// question cannot be asked (no alternative surface, no such slot) or the
// back end failed; a state of 0 selects the alternative surface.
bool ask_source_state(egl_display* display, egl_image* image, uint32_t* state)
{
    if (image->alternative_surface == nullptr || display->ops == nullptr ||
        display->ops->query_image_source_state == nullptr) {
        return false;
    }
    return egl_winsys_query_image_source_state(display->ops, image->client_buffer, state) == EGL_SUCCESS;
}

// Walks the key and value pairs up to EGL_NONE and stops at the first bad one. color_space is
// written only when the list names one, so the caller sets the default; if it is named twice, the
// last value stands.
EGLint check_attributes(egl_display* display, EGLenum target, const EGLint* attributes, EGLint* color_space)
{
    if (attributes == nullptr) {
        return EGL_SUCCESS;
    }
    for (const EGLint* pair = attributes; pair[0] != EGL_NONE; pair += 2) {
        EGLint answer = egl_providers_check_image_attribute(EGL_PLATFORM_BUILTIN, target, pair[0]);
        // EGL_BAD_MATCH is final, as for a texture level on a renderbuffer target. After other
        // failures the back end may still accept the attribute, and its answer replaces the
        // providers' one.
        if (answer == EGL_BAD_MATCH) {
            return answer;
        }
        if (answer != EGL_SUCCESS) {
            if (display->ops == nullptr || display->ops->check_image_attribute == nullptr) {
                return answer;
            }
            answer = egl_winsys_check_image_attribute(display->ops, target, pair[0]);
            if (answer != EGL_SUCCESS) {
                return answer;
            }
        }
        // The unsigned cast lets one comparison refuse negative values too: -1 becomes 4294967295.
        if (pair[0] == EGL_IMAGE_PRESERVED_KHR && static_cast<uint32_t>(pair[1]) > 1) {
            return EGL_BAD_ATTRIBUTE;
        }
        if (pair[0] == EGL_GL_COLORSPACE_KHR) {
            if (pair[1] != EGL_GL_COLORSPACE_SRGB_KHR && pair[1] != EGL_GL_COLORSPACE_LINEAR_KHR &&
                pair[1] != EGL_GL_COLORSPACE_DEFAULT_EXT) {
                return EGL_BAD_PARAMETER;
            }
            *color_space = pair[1];
        }
    }
    return EGL_SUCCESS;
}

// Takes the colour buffer's storage into the image and drops the
// reference the source handed over.
EGLint take_color_buffer(egl_image* image, egl_color_buffer* buffer, EGLint color_space)
{
    EGLint error = EGL_SUCCESS;
    // The sRGB switch comes before the surface is taken. If it is refused, the image holds no
    // surface and the caller frees it.
    if (color_space == EGL_GL_COLORSPACE_SRGB_KHR && egl_color_buffer_set_srgb(buffer, 1) != 0) {
        error = EGL_BAD_ACCESS;
    } else {
        image->surface = egl_color_buffer_get_surface(buffer);
        image->plane0_memory_kind = static_cast<int32_t>(egl_color_buffer_plane0_memory_kind(buffer));
        image->plane0_memory_data = egl_color_buffer_plane0_memory_data(buffer);
        image->total_memory_size = egl_color_buffer_total_size(buffer);
        // A secondary buffer supplies the surface that egl_image_acquire_surface picks when the
        // source state is 0.
        if (buffer->secondary != nullptr) {
            image->alternative_surface = egl_color_buffer_get_surface(buffer->secondary);
        }
        int32_t crop[4];
        egl_color_buffer_get_crop(buffer, crop);
        for (int i = 0; i < 4; ++i) {
            image->crop[i] = crop[i];
        }
        // Width and height are kept apart from the crop because create_image may zero them there.
        // A crop of 16, 8, 640, 480 gives a full crop of 640, 480.
        image->full_crop[0] = crop[2];
        image->full_crop[1] = crop[3];
        if (image->surface == nullptr) {
            error = EGL_BAD_ALLOC;
        }
    }
    // Dropped on success and failure alike; the surfaces taken above are the image's own
    // references and are released in free_image.
    egl_color_buffer_release(buffer);
    return error;
}

EGLint image_from_gl(egl_image* image, egl_context* context, EGLenum target, EGLClientBuffer buffer,
                     const EGLint* attributes, EGLint color_space)
{
    const egl_gl_object_ops* objects = egl_client_api_get()->objects;
    if (objects == nullptr || context->gles_context == nullptr) {
        return EGL_BAD_PARAMETER;
    }
    // For GL targets the client buffer is no pointer but an object name, narrowed to 32 bits.
    const uint32_t name = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer));
    EGLint level = 0;
    egl_attrib_list_find(attributes, EGL_GL_TEXTURE_LEVEL_KHR, &level);
    int result;
    if (target == EGL_GL_TEXTURE_2D_KHR) {
        result = objects->image_from_texture_2d(context->gles_context, name, level, image);
    } else if (is_face_target(target)) {
        result = objects->image_from_texture_face(context->gles_context, name, level, target - FIRST_FACE_TARGET,
                                                  image);
    } else if (target == EGL_GL_RENDERBUFFER_KHR) {
        result = objects->image_from_renderbuffer(context->gles_context, name, image);
    } else {
        return EGL_BAD_PARAMETER;
    }
    // Tested ahead of the out-of-memory range, so a bad name gives EGL_BAD_PARAMETER whatever its
    // value. Remaining failures, and a success that left no surface, become EGL_BAD_ACCESS.
    if (result == GLES_EGL_IMAGE_BAD_NAME) {
        return EGL_BAD_PARAMETER;
    }
    if (result >= 1 && result <= GLES_EGL_IMAGE_NO_MEMORY_LAST) {
        return EGL_BAD_ALLOC;
    }
    if (result != GLES_EGL_IMAGE_OK || image->surface == nullptr) {
        return EGL_BAD_ACCESS;
    }
    const bool srgb = surface_is_srgb(image->surface);
    if ((srgb && color_space == EGL_GL_COLORSPACE_LINEAR_KHR) ||
        (!srgb && color_space == EGL_GL_COLORSPACE_SRGB_KHR)) {
        return EGL_BAD_PARAMETER;
    }
    return EGL_SUCCESS;
}

EGLint create_image(egl_display* display, egl_context* context, EGLenum target, EGLClientBuffer buffer,
                    const EGLint* attributes, egl_image** out)
{
    if (context != nullptr) {
        // Neither a pixmap nor a dma-buf belongs to a context.
        if (target == EGL_NATIVE_PIXMAP_KHR || target == EGL_LINUX_DMA_BUF_EXT) {
            return EGL_BAD_PARAMETER;
        }
        // A multisampled renderbuffer is refused: 4 samples give EGL_BAD_PARAMETER, 0 goes on. If
        // the query itself fails, the decision is left to image_from_gl.
        const egl_gl_object_ops* objects = egl_client_api_get()->objects;
        int32_t samples = 0;
        if (target == EGL_GL_RENDERBUFFER_KHR && objects != nullptr && context->gles_context != nullptr &&
            objects->get_renderbuffer_parameteriv(context->gles_context, GL_RENDERBUFFER, GL_RENDERBUFFER_SAMPLES,
                                                  &samples) != 0 &&
            samples != 0) {
            return EGL_BAD_PARAMETER;
        }
    } else if (is_gl_target(target)) {
        return EGL_BAD_CONTEXT;
    }
    EGLint color_space = EGL_GL_COLORSPACE_DEFAULT_EXT;
    EGLint error = check_attributes(display, target, attributes, &color_space);
    if (error != EGL_SUCCESS) {
        return error;
    }
    // Zeroed memory means null surfaces and no crop, so once the record is attached free_image can
    // undo the work from any later step.
    auto* image = static_cast<egl_image*>(calloc(1, sizeof(egl_image)));
    if (image == nullptr) {
        return EGL_BAD_ALLOC;
    }
    auto* record = static_cast<egl_image_ref*>(calloc(1, sizeof(egl_image_ref)));
    if (record == nullptr) {
        free(image);
        return EGL_BAD_ALLOC;
    }
    record->release = free_reference;
    // This count belongs to the image and is dropped in free_image.
    record->reference_count = 1;
    record->image = image;
    image->reference = record;

    egl_color_buffer* color_buffer = nullptr;
    egl_image_source_request request = {nullptr, display, buffer, target, attributes, &color_buffer};
    error = egl_providers_import_image(EGL_PLATFORM_BUILTIN, &request);
    // Only EGL_BAD_PARAMETER, read as "not my kind of buffer", passes the request on to the back
    // end; any other provider error ends the creation.
    if (error == EGL_BAD_PARAMETER && display->ops != nullptr && display->ops->create_image_from_buffer != nullptr) {
        error = egl_winsys_create_image_from_buffer(display->ops, display->connection, target, nullptr, buffer,
                                                    attributes, &color_buffer);
    }
    if (error == EGL_SUCCESS && color_buffer != nullptr) {
        error = take_color_buffer(image, color_buffer, color_space);
        image->client_buffer = buffer;
    } else if (error == EGL_SUCCESS || error == EGL_BAD_PARAMETER) {
        // A source may report EGL_BAD_PARAMETER and still have set a buffer; it is given back
        // before GL is tried.
        if (color_buffer != nullptr) {
            egl_color_buffer_release(color_buffer);
        }
        error = context != nullptr ? image_from_gl(image, context, target, buffer, attributes, color_space)
                                   : EGL_BAD_PARAMETER;
    }
    if (error == EGL_SUCCESS && image->crop[0] == 0 && image->crop[1] == 0) {
        // A crop that starts at the origin covers what the image holds.
        image->crop[2] = 0;
        image->crop[3] = 0;
    }
    // Listing comes last, so another thread that finds the image under the mutex sees it complete.
    // It can fail, and then the image is freed like after any other error.
    if (error == EGL_SUCCESS) {
        error = egl_display_list_object(display, &display->image_mutex, &display->images, &image->link);
    }
    if (error != EGL_SUCCESS) {
        free_image(image);
        return error;
    }
    *out = image;
    return EGL_SUCCESS;
}

}  // namespace

extern "C" {

EGLImageKHR eglCreateImageKHR(EGLDisplay dpy, EGLContext ctx, EGLenum target, EGLClientBuffer buffer,
                              const EGLint* attrib_list)
{
    egl_thread_state* state = nullptr;
    // The display is held from here until egl_display_release at the end. A null return leaves
    // without writing the thread's error here.
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_NO_IMAGE_KHR;
    }
    auto* context = static_cast<egl_context*>(ctx);
    EGLint error = EGL_SUCCESS;
    if (context != nullptr) {
        error = egl_context_acquire(display, context);
    }
    egl_image* image = nullptr;
    if (error == EGL_SUCCESS) {
        error = create_image(display, context, target, buffer, attrib_list, &image);
        // Reached only when egl_context_acquire succeeded, so acquire and release stay paired.
        if (context != nullptr) {
            egl_context_release(context);
        }
    }
    // Written on success too, which replaces an error left by an earlier call.
    state->error = static_cast<uint32_t>(error);
    egl_display_release(display);
    return error == EGL_SUCCESS ? static_cast<EGLImageKHR>(image) : EGL_NO_IMAGE_KHR;
}

EGLBoolean eglDestroyImageKHR(EGLDisplay dpy, EGLImageKHR handle)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_FALSE;
    }
    auto* image = static_cast<egl_image*>(handle);
    bool found = false;
    if (image != nullptr) {
        // Lookup and removal share one lock, so of two threads destroying the same handle one
        // finds it and the other gets EGL_BAD_PARAMETER.
        pthread_mutex_lock(&display->image_mutex);
        found = listed(display, image);
        if (found) {
            cutils_list_remove(&display->images, &image->link);
        }
        pthread_mutex_unlock(&display->image_mutex);
    }
    // Once unlinked, the image can no longer be found by egl_image_acquire_surface, so it is freed
    // without holding the mutex.
    if (found) {
        free_image(image);
    }
    state->error = found ? EGL_SUCCESS : EGL_BAD_PARAMETER;
    egl_display_release(display);
    return found ? EGL_TRUE : EGL_FALSE;
}

}  // extern "C"

cobj_surface* egl_image_acquire_surface(egl_image* image)
{
    egl_thread_state* state = egl_thread_state_peek();
    if (image == nullptr || state == nullptr || state->context == nullptr) {
        return nullptr;
    }
    egl_display* display = state->context->display;
    if (display == nullptr || !egl_display_is_known(display)) {
        return nullptr;
    }
    cobj_surface* surface = nullptr;
    // The lock covers the lookup and the retain together; otherwise eglDestroyImageKHR could drop
    // the last surface reference between them.
    pthread_mutex_lock(&display->image_mutex);
    if (listed(display, image)) {
        surface = image->surface;
        uint32_t source = 1;
        // A failed or impossible question keeps the main surface. The alternative is known to be
        // non-null here, since ask_source_state returns false without one.
        if (ask_source_state(display, image, &source) && source == 0) {
            surface = image->alternative_surface;
        }
        if (surface != nullptr) {
            cobj_surface_retain(surface);
        }
    }
    pthread_mutex_unlock(&display->image_mutex);
    return surface;
}

egl_image_ref* egl_image_ref_acquire(egl_image* image)
{
    if (image == nullptr) {
        return nullptr;
    }
    // Relaxed order is enough because the image's own count keeps the record alive. The caller
    // must make sure the image is not destroyed during the call.
    __atomic_add_fetch(&image->reference->reference_count, 1, __ATOMIC_RELAXED);
    return image->reference;
}

void egl_image_ref_release(egl_image_ref* record)
{
    // The thread that takes the count to 0 frees the record, and only the record: the image is
    // freed separately in free_image.
    if (record != nullptr && __atomic_sub_fetch(&record->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        record->release(record);
    }
}

// The pointer comes without a reference to the image, so it does not keep the image alive.
egl_image* egl_image_ref_get_image(egl_image_ref* record)
{
    return record != nullptr ? __atomic_load_n(&record->image, __ATOMIC_ACQUIRE) : nullptr;
}

int egl_image_alt_changed(egl_image* image)
{
    if (image == nullptr || image->alternative_surface == nullptr) {
        return 0;
    }
    egl_thread_state* state = egl_thread_state_peek();
    egl_display* display = state != nullptr && state->context != nullptr ? state->context->display : nullptr;
    uint32_t source = 0;
    // When the state cannot be asked it counts as 0, which is also the value a new image starts
    // with.
    const int32_t answer =
        display != nullptr && ask_source_state(display, image, &source) ? static_cast<int32_t>(source) : 0;
    if (answer == image->alternative_in_use) {
        return 0;
    }
    // Holds the raw source state. From the initial 0, a first answer of 1 is stored and reported
    // as a change; a second 1 returns 0.
    image->alternative_in_use = answer;
    return 1;
}

int egl_image_get_crop(const egl_image* image, int32_t rectangle[4], int32_t* full_width, int32_t* full_height)
{
    // An image cropped from the origin ends here, as create_image zeroed its width and height. The
    // outputs are then left untouched.
    if (image->crop[2] == 0 || image->crop[3] == 0) {
        return 0;
    }
    for (int i = 0; i < 4; ++i) {
        rectangle[i] = image->crop[i];
    }
    *full_width = image->full_crop[0];
    *full_height = image->full_crop[1];
    return 1;
}

void egl_display_destroy_images(egl_display* display)
{
    // Each node is taken off the list before its image is freed, so the loop never follows a link
    // in freed memory.
    while (cutils_list_node* node = cutils_list_pop_front(&display->images)) {
        free_image(image_of(node));
    }
}

// Judges an attribute by its name and target, not its value; check_attributes tests values
// afterwards.
EGLint egl_image_attribute_validator(void* arguments)
{
    const auto* request = static_cast<const egl_image_attribute_request*>(arguments);
    switch (request->attribute) {
    case EGL_IMAGE_PRESERVED_KHR:
    case EGL_GL_COLORSPACE_KHR:
        return EGL_SUCCESS;
    case EGL_GL_TEXTURE_LEVEL_KHR:
        return request->target == EGL_GL_TEXTURE_2D_KHR || is_face_target(request->target) ? EGL_SUCCESS
                                                                                           : EGL_BAD_MATCH;
    default:
        // Unlike EGL_BAD_MATCH, this answer lets check_attributes go on to ask the back end.
        return EGL_BAD_PARAMETER;
    }
}
