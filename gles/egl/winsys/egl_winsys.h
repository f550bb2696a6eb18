// The window-system back-end operation table: 31 slots in a fixed order.
// A null slot means the back end does not support the operation; callers
// go through the egl_winsys_* wrappers below, which apply each slot's
// fallback, instead of calling slots directly.
#ifndef GLES_EGL_WINSYS_EGL_WINSYS_H
#define GLES_EGL_WINSYS_EGL_WINSYS_H

#include <EGL/egl.h>
#include <stdint.h>

struct egl_display;
struct egl_surface;
struct egl_config;
struct egl_color_buffer;
struct egl_context;

struct egl_winsys_ops {
    EGLint (*probe_display)(void* native_display, const EGLint* attributes, int* valid);
    void* (*connect_display)(void* native_display, egl_display* display, const EGLint* attributes);
    void (*get_extra_config_attributes)(void* winsys_display, const void** attributes, int32_t* pair_count);
    void (*disconnect_display)(void* winsys_display);
    void (*adjust_configs)(void* winsys_display, EGLint** config_lists, uint32_t count);
    const char* (*get_extensions)(void);
    EGLint (*create_window_surface)(void* winsys_display, void* native_window, egl_surface* surface,
                                    const egl_config* config, void** window_data, uint64_t* format,
                                    int protected_content);
    EGLint (*create_pixmap_surface)(void* winsys_display, void* native_pixmap, egl_surface* surface,
                                    void** surface_data);
    void (*destroy_window_surface)(void* winsys_display, void* window_data);
    EGLint (*acquire_buffer)(void* winsys_display, void* window_data, egl_color_buffer** buffer);
    int (*present_buffer)(void* winsys_display, void* window_data, egl_color_buffer* buffer, EGLint rect_count,
                          const EGLint* rects, egl_display* display);
    uint64_t (*get_pixmap_format)(void* winsys_display, void* native_pixmap, const egl_config* config);
    void (*unused_12)(void);
    EGLint (*create_image_from_buffer)(void* winsys_display, EGLenum target, egl_context* context,
                                       EGLClientBuffer buffer, const EGLint* attributes,
                                       egl_color_buffer** out);
    void (*unused_14)(void);
    void (*unused_15)(void);
    int (*wait_native)(void* winsys_display, EGLint engine);
    void (*set_swap_interval)(void* winsys_display, void* window_data, EGLint interval);
    uint32_t (*query_window_attribute)(void* window_data, EGLint attribute);
    EGLint (*create_native_sync)(void* winsys_display, EGLenum type, const EGLint* attributes, void* sync);
    EGLint (*get_native_sync_attribute)(void* winsys_display, void* native_sync, EGLint attribute,
                                        EGLint* value);
    void (*cancel_buffer)(void* winsys_display, void* window_data, egl_color_buffer* buffer);
    void* (*platform_window_handle)(void* native_window, int zero, void* native_window_again,
                                    const EGLint* attributes);
    void* (*platform_pixmap_handle)(void* native_pixmap, int zero, void* native_pixmap_again,
                                    const EGLint* attributes);
    EGLint (*check_image_attribute)(EGLenum target, EGLint attribute);
    const char* (*get_device_name)(void* winsys_display);
    EGLint (*authenticate_magic)(void* winsys_display, uint32_t magic);
    int (*set_single_buffer)(void* window_data, int single, egl_context* context);
    void (*present_single_buffer)(void* window_data, egl_color_buffer* buffer, int flag);
    EGLint (*get_client_buffer_fd)(EGLClientBuffer buffer, int* fd);
    EGLint (*query_image_source_state)(void* source, uint32_t* word);
};

#define EGL_WINSYS_SLOT_COUNT 31u
static_assert(sizeof(egl_winsys_ops) == EGL_WINSYS_SLOT_COUNT * sizeof(void*), "31 slots, nothing else");

#define EGL_QUERY_WINDOW_UNKNOWN 0xFFFFFFFFu

// The one version of the buffer-sharing protocol both ends speak: the
// server advertises exactly it and the client binds nothing else.
constexpr uint32_t kBufferSharingVersion = 5;

// The two back ends.
const egl_winsys_ops* egl_winsys_get_implementation_wayland(void);
// A swap of a window surface has queued a buffer of width x height for
// presentation: a Wayland window's attached size is that buffer's from the
// moment the swap returns, although the attach itself follows once the
// frame has run.  Nothing for other back ends.
void egl_winsys_wayland_swap_queued(const egl_winsys_ops* ops, void* window_data, int32_t width, int32_t height);
extern "C" const egl_winsys_ops* egl_winsys_get_implementation_gbm(void);

// Slot wrappers with the fallback of an empty slot.
EGLint egl_winsys_probe_display(const egl_winsys_ops* ops, void* native_display, const EGLint* attributes,
                                int* valid);
void* egl_winsys_connect_display(const egl_winsys_ops* ops, void* native_display, egl_display* display,
                                 const EGLint* attributes);
void egl_winsys_get_extra_config_attributes(const egl_winsys_ops* ops, void* winsys_display,
                                            const void** attributes, int32_t* pair_count);
void egl_winsys_disconnect_display(const egl_winsys_ops* ops, void* winsys_display);
void egl_winsys_adjust_configs(const egl_winsys_ops* ops, void* winsys_display, EGLint** lists, uint32_t count);
// Null when the back end adds no extensions.
const char* egl_winsys_get_extensions(const egl_winsys_ops* ops);
EGLint egl_winsys_create_window_surface(const egl_winsys_ops* ops, void* winsys_display, void* native_window,
                                        egl_surface* surface, const egl_config* config, void** window_data,
                                        uint64_t* format);
EGLint egl_winsys_create_pixmap_surface(const egl_winsys_ops* ops, void* winsys_display, void* native_pixmap,
                                        egl_surface* surface, void** surface_data);
void egl_winsys_destroy_window_surface(const egl_winsys_ops* ops, void* winsys_display, void* window_data);
EGLint egl_winsys_acquire_buffer(const egl_winsys_ops* ops, void* winsys_display, void* window_data,
                                 egl_color_buffer** buffer);
int egl_winsys_present_buffer(const egl_winsys_ops* ops, void* winsys_display, void* window_data,
                              egl_color_buffer* buffer, EGLint rect_count, const EGLint* rects,
                              egl_display* display);
uint64_t egl_winsys_get_pixmap_format(const egl_winsys_ops* ops, void* winsys_display, void* native_pixmap,
                                      const egl_config* config);
EGLint egl_winsys_create_image_from_buffer(const egl_winsys_ops* ops, void* winsys_display, EGLenum target,
                                           egl_context* context, EGLClientBuffer buffer, const EGLint* attributes,
                                           egl_color_buffer** out);
int egl_winsys_wait_native(const egl_winsys_ops* ops, void* winsys_display, EGLint engine);
void egl_winsys_set_swap_interval(const egl_winsys_ops* ops, void* winsys_display, void* window_data,
                                  EGLint interval);
uint32_t egl_winsys_query_window_attribute(const egl_winsys_ops* ops, void* window_data, EGLint attribute);
EGLint egl_winsys_create_native_sync(const egl_winsys_ops* ops, void* winsys_display, EGLenum type,
                                     const EGLint* attributes, void* sync);
EGLint egl_winsys_get_native_sync_attribute(const egl_winsys_ops* ops, void* winsys_display, void* native_sync,
                                            EGLint attribute, EGLint* value);
void egl_winsys_cancel_buffer(const egl_winsys_ops* ops, void* winsys_display, void* window_data,
                              egl_color_buffer* buffer);
void* egl_winsys_platform_window_handle(const egl_winsys_ops* ops, void* native_window, const EGLint* attributes);
void* egl_winsys_platform_pixmap_handle(const egl_winsys_ops* ops, void* native_pixmap, const EGLint* attributes);
EGLint egl_winsys_check_image_attribute(const egl_winsys_ops* ops, EGLenum target, EGLint attribute);
const char* egl_winsys_get_device_name(const egl_winsys_ops* ops, void* winsys_display);
int egl_winsys_set_single_buffer(const egl_winsys_ops* ops, void* window_data, int single, egl_context* context);
// 1 when presented, 0 when the back end has no single-buffer present.
int egl_winsys_present_single_buffer(const egl_winsys_ops* ops, void* window_data, egl_color_buffer* buffer,
                                     int flag);
EGLint egl_winsys_get_client_buffer_fd(const egl_winsys_ops* ops, EGLClientBuffer buffer, int* fd);
// EGL_SUCCESS with *word 0 means "use the alternative source"; an empty
// slot answers EGL_SUCCESS with a nonzero word (the image's own source).
EGLint egl_winsys_query_image_source_state(const egl_winsys_ops* ops, void* source, uint32_t* word);

#endif
