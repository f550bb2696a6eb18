// The one-time EGL set-up: the registry of provider records that extend the
// EGL layer (extension names, entry points, client-buffer image imports and
// image attribute checks), the client extension string and the run-time EGL
// entry table built from them; the blob-cache registration and the dma-buf
// format queries.
#ifndef GLES_EGL_EGL_SETUP_H
#define GLES_EGL_EGL_SETUP_H

#include <EGL/egl.h>
#include <stddef.h>
#include <stdint.h>

#include "gles/base/cutils.h"
#include "platform/uapi/drm_formats.h"

struct egl_display;

enum egl_provider_kind : uint32_t {
    EGL_PROVIDER_IMAGE_IMPORT = 0,
    EGL_PROVIDER_EXTENSIONS = 1,
    EGL_PROVIDER_ENTRY_POINTS = 2,
    EGL_PROVIDER_IMAGE_ATTRIBUTE = 3,
};

#define EGL_PLATFORM_BUILTIN 1u
#define EGL_PLATFORM_ALL 127u

// A provider is called with an argument block whose first word the
// registry sets to the record's user data.
typedef EGLint (*egl_provider_fn)(void* arguments);
typedef void (*egl_provider_release_fn)(void* user_data);

struct egl_platform_module {
    uint32_t kind;
    uint32_t second_word;
    uint32_t platform_mask;
    egl_provider_fn provider;
    void* user_data;
    egl_provider_release_fn release;
    cutils_list_node link;
};

// Argument block of extension-name providers.  With no buffer only the
// length grows.
struct egl_extension_request {
    void* user_data;
    egl_display* display;
    char* buffer;
    size_t capacity;
    size_t length;
};

struct egl_proc_entry {
    const char* name;
    uint64_t length;  // including the terminating NUL
    void (*function)(void);
};

// Argument block of entry-point providers.  With no table only the count
// grows.
struct egl_entry_request {
    void* user_data;
    uint32_t count;
    uint32_t capacity;
    egl_proc_entry* table;
};

// Argument block of image attribute checks.
struct egl_image_attribute_request {
    void* user_data;
    EGLenum target;
    EGLint attribute;
};

// The caller holds static mutex 5.
EGLint egl_setup_once(void);
void egl_setup_release(void);
// Whether the set-up is done, and its reference count (tests).
int egl_setup_references(void);

EGLint egl_platform_module_register(egl_provider_fn provider, uint32_t kind, uint32_t second_word,
                                    uint32_t platform_mask, egl_platform_module** out);
void egl_platform_module_set_release(egl_platform_module* record, void* user_data,
                                     egl_provider_release_fn release);
void egl_platform_module_unregister(egl_platform_module* record);

EGLint egl_providers_import_image(uint32_t platform_bit, void* arguments);
EGLint egl_providers_check_image_attribute(uint32_t platform_bit, EGLenum target, EGLint attribute);
// Length (NUL included) in and out; with a buffer the string is written.
EGLint egl_display_extension_string_build(char* buffer, size_t* length, egl_display* display);
// Appends one text to an extension request.
EGLint egl_extension_append(egl_extension_request* request, const char* name);

// The client extension string for no display, else the display's.
const char* egl_extension_string(const egl_display* display);
void egl_entry_table(uint32_t* count, const egl_proc_entry** table);

// The DRM fourcc / modifier to pixel-format word lookup; 0 when no row.
uint64_t egl_drm_format_to_pixel_format(uint32_t fourcc, uint64_t modifier);

constexpr uint64_t EGL_VRLC_MODIFIER = DrmFormats::MODIFIER_VRLC;

// The core providers.
EGLint egl_core_extension_provider(void* arguments);
EGLint egl_core_proc_provider(void* arguments);
EGLint egl_winsys_extension_provider(void* arguments);
EGLint egl_image_attribute_validator(void* arguments);
// The application's blob-cache functions: the extension's name on every
// display (none for the client string) and its one entry.
EGLint egl_blob_cache_extension_provider(void* arguments);
EGLint egl_blob_cache_proc_provider(void* arguments);

extern "C" void egl_register_gles_blob_cache_custom_callbacks(EGLDisplay display, const void* callbacks);

#endif
