/*
 * Forwards window-system operations to a back end's table of function pointers and supplies an
 * answer when a slot is null. Each wrapper reads one slot; a filled one gets the call and, where
 * it returns a result, that result is passed back unchanged. An empty slot yields an error, a
 * neutral value or nothing at all, depending on the operation. The wrappers keep no state and do
 * not check ops, which must not be null.
 */
#include "gles/egl/winsys/egl_winsys.h"

#include <stddef.h>

namespace {

// A null pointer and a list that starts with its terminator both count as empty; nothing after the
// first entry is read.
int attribute_list_empty(const EGLint* attributes)
{
    return attributes == nullptr || attributes[0] == EGL_NONE;
}

} // namespace

EGLint egl_winsys_probe_display(const egl_winsys_ops* ops, void* native_display, const EGLint* attributes,
                                int* valid)
{
    // A back end with its own probe must set *valid itself, as nothing is stored before the call.
    if (ops->probe_display != nullptr) {
        return ops->probe_display(native_display, attributes, valid);
    }
    // Without a probe only the default display is known; attributes are
    // something nothing could interpret.
    *valid = native_display == nullptr ? 1 : 0;
    // The return value and *valid answer different questions. A non-null display without
    // attributes gives EGL_SUCCESS with *valid 0, while any attribute gives EGL_BAD_ATTRIBUTE,
    // even for the default display.
    if (!attribute_list_empty(attributes)) {
        *valid = 0;
        return EGL_BAD_ATTRIBUTE;
    }
    return EGL_SUCCESS;
}

void* egl_winsys_connect_display(const egl_winsys_ops* ops, void* native_display, egl_display* display,
                                 const EGLint* attributes)
{
    // A null result can mean an empty slot or come from the back end itself; the caller cannot
    // tell which.
    if (ops->connect_display == nullptr) {
        return nullptr;
    }
    return ops->connect_display(native_display, display, attributes);
}

void egl_winsys_get_extra_config_attributes(const egl_winsys_ops* ops, void* winsys_display,
                                            const void** attributes, int32_t* pair_count)
{
    *attributes = nullptr;
    *pair_count = 0;
    // The outputs are already cleared, so an empty slot reads as a list of zero pairs.
    if (ops->get_extra_config_attributes != nullptr) {
        ops->get_extra_config_attributes(winsys_display, attributes, pair_count);
    }
}

void egl_winsys_disconnect_display(const egl_winsys_ops* ops, void* winsys_display)
{
    if (ops->disconnect_display != nullptr) {
        ops->disconnect_display(winsys_display);
    }
}

void egl_winsys_adjust_configs(const egl_winsys_ops* ops, void* winsys_display, EGLint** lists, uint32_t count)
{
    if (ops->adjust_configs != nullptr) {
        ops->adjust_configs(winsys_display, lists, count);
    }
}

const char* egl_winsys_get_extensions(const egl_winsys_ops* ops)
{
    return ops->get_extensions != nullptr ? ops->get_extensions() : nullptr;
}

EGLint egl_winsys_create_window_surface(const egl_winsys_ops* ops, void* winsys_display, void* native_window,
                                        egl_surface* surface, const egl_config* config, void** window_data,
                                        uint64_t* format)
{
    // Without the slot, *window_data and *format are left unwritten, so they may be read only
    // after success.
    if (ops->create_window_surface == nullptr) {
        return EGL_BAD_NATIVE_WINDOW;
    }
    // Protected window content is never asked of a back end.
    return ops->create_window_surface(winsys_display, native_window, surface, config, window_data, format, 0);
}

EGLint egl_winsys_create_pixmap_surface(const egl_winsys_ops* ops, void* winsys_display, void* native_pixmap,
                                        egl_surface* surface, void** surface_data)
{
    if (ops->create_pixmap_surface == nullptr) {
        return EGL_BAD_NATIVE_PIXMAP;
    }
    return ops->create_pixmap_surface(winsys_display, native_pixmap, surface, surface_data);
}

void egl_winsys_destroy_window_surface(const egl_winsys_ops* ops, void* winsys_display, void* window_data)
{
    if (ops->destroy_window_surface != nullptr) {
        ops->destroy_window_surface(winsys_display, window_data);
    }
}

EGLint egl_winsys_acquire_buffer(const egl_winsys_ops* ops, void* winsys_display, void* window_data,
                                 egl_color_buffer** buffer)
{
    *buffer = nullptr;
    // *buffer is null by now, so a caller that looks at it after this error finds no stale buffer.
    if (ops->acquire_buffer == nullptr) {
        return EGL_BAD_NATIVE_WINDOW;
    }
    return ops->acquire_buffer(winsys_display, window_data, buffer);
}

int egl_winsys_present_buffer(const egl_winsys_ops* ops, void* winsys_display, void* window_data,
                              egl_color_buffer* buffer, EGLint rect_count, const EGLint* rects,
                              egl_display* display)
{
    // Nothing is presented, and the buffer is neither released nor cancelled here.
    if (ops->present_buffer == nullptr) {
        return 0;
    }
    return ops->present_buffer(winsys_display, window_data, buffer, rect_count, rects, display);
}

uint64_t egl_winsys_get_pixmap_format(const egl_winsys_ops* ops, void* winsys_display, void* native_pixmap,
                                      const egl_config* config)
{
    // The config is not used to work out a substitute format; an empty slot simply gives 0.
    if (ops->get_pixmap_format == nullptr) {
        return 0;
    }
    return ops->get_pixmap_format(winsys_display, native_pixmap, config);
}

EGLint egl_winsys_create_image_from_buffer(const egl_winsys_ops* ops, void* winsys_display, EGLenum target,
                                           egl_context* context, EGLClientBuffer buffer, const EGLint* attributes,
                                           egl_color_buffer** out)
{
    *out = nullptr;
    if (ops->create_image_from_buffer == nullptr) {
        return EGL_BAD_PARAMETER;
    }
    return ops->create_image_from_buffer(winsys_display, target, context, buffer, attributes, out);
}

int egl_winsys_wait_native(const egl_winsys_ops* ops, void* winsys_display, EGLint engine)
{
    // With no native rendering to wait for, the wait counts as done, hence 1 where other empty
    // slots answer 0.
    if (ops->wait_native == nullptr) {
        return 1;
    }
    return ops->wait_native(winsys_display, engine);
}

void egl_winsys_set_swap_interval(const egl_winsys_ops* ops, void* winsys_display, void* window_data,
                                  EGLint interval)
{
    if (ops->set_swap_interval != nullptr) {
        ops->set_swap_interval(winsys_display, window_data, interval);
    }
}

uint32_t egl_winsys_query_window_attribute(const egl_winsys_ops* ops, void* window_data, EGLint attribute)
{
    // All bits set, rather than 0, because 0 can be a genuine attribute value.
    if (ops->query_window_attribute == nullptr) {
        return EGL_QUERY_WINDOW_UNKNOWN;
    }
    return ops->query_window_attribute(window_data, attribute);
}

EGLint egl_winsys_create_native_sync(const egl_winsys_ops* ops, void* winsys_display, EGLenum type,
                                     const EGLint* attributes, void* sync)
{
    // sync is not written on this path.
    if (ops->create_native_sync == nullptr) {
        return EGL_BAD_ATTRIBUTE;
    }
    return ops->create_native_sync(winsys_display, type, attributes, sync);
}

EGLint egl_winsys_get_native_sync_attribute(const egl_winsys_ops* ops, void* winsys_display, void* native_sync,
                                            EGLint attribute, EGLint* value)
{
    // *value keeps what the caller had in it.
    if (ops->get_native_sync_attribute == nullptr) {
        return EGL_BAD_ATTRIBUTE;
    }
    return ops->get_native_sync_attribute(winsys_display, native_sync, attribute, value);
}

void egl_winsys_cancel_buffer(const egl_winsys_ops* ops, void* winsys_display, void* window_data,
                              egl_color_buffer* buffer)
{
    if (ops->cancel_buffer != nullptr) {
        ops->cancel_buffer(winsys_display, window_data, buffer);
    }
}

void* egl_winsys_platform_window_handle(const egl_winsys_ops* ops, void* native_window, const EGLint* attributes)
{
    // Without a translation the platform handle is taken to be the native window itself, and the
    // attributes are ignored.
    if (ops->platform_window_handle == nullptr) {
        return native_window;
    }
    // The slot takes the window twice with a zero between; both copies must be the same pointer.
    return ops->platform_window_handle(native_window, 0, native_window, attributes);
}

void* egl_winsys_platform_pixmap_handle(const egl_winsys_ops* ops, void* native_pixmap, const EGLint* attributes)
{
    // Same fallback as for windows: the pixmap is its own handle.
    if (ops->platform_pixmap_handle == nullptr) {
        return native_pixmap;
    }
    return ops->platform_pixmap_handle(native_pixmap, 0, native_pixmap, attributes);
}

EGLint egl_winsys_check_image_attribute(const egl_winsys_ops* ops, EGLenum target, EGLint attribute)
{
    // A back end without the check serves no image target.
    if (ops->check_image_attribute == nullptr) {
        return EGL_BAD_PARAMETER;
    }
    return ops->check_image_attribute(target, attribute);
}

const char* egl_winsys_get_device_name(const egl_winsys_ops* ops, void* winsys_display)
{
    return ops->get_device_name != nullptr ? ops->get_device_name(winsys_display) : nullptr;
}

int egl_winsys_set_single_buffer(const egl_winsys_ops* ops, void* window_data, int single, egl_context* context)
{
    // 0 tells the caller that the mode was not changed; window_data is not touched.
    if (ops->set_single_buffer == nullptr) {
        return 0;
    }
    return ops->set_single_buffer(window_data, single, context);
}

int egl_winsys_present_single_buffer(const egl_winsys_ops* ops, void* window_data, egl_color_buffer* buffer,
                                     int flag)
{
    if (ops->present_single_buffer == nullptr) {
        return 0;
    }
    // The slot returns nothing, so 1 means only that the back end was called, not that the present
    // succeeded.
    ops->present_single_buffer(window_data, buffer, flag);
    return 1;
}

EGLint egl_winsys_get_client_buffer_fd(const egl_winsys_ops* ops, EGLClientBuffer buffer, int* fd)
{
    *fd = -1;
    // *fd is already -1 here; 0 would not do as a marker because it is a valid descriptor number.
    if (ops->get_client_buffer_fd == nullptr) {
        return EGL_BAD_PARAMETER;
    }
    return ops->get_client_buffer_fd(buffer, fd);
}

EGLint egl_winsys_query_image_source_state(const egl_winsys_ops* ops, void* source, uint32_t* word)
{
    // Only the fallback stores to *word. A back end that fills the slot has to write it, or the
    // caller reads whatever was there before.
    if (ops->query_image_source_state == nullptr) {
        *word = 1;
        return EGL_SUCCESS;
    }
    return ops->query_image_source_state(source, word);
}
