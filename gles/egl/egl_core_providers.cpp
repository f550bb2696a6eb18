// The core providers of the set-up registry: the core extension lists and
// the 50 built-in rows of the run-time EGL entry table.
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include "gles/egl/egl_entries.h"
#include "gles/egl/egl_qorvix.h"
#include "gles/egl/egl_setup.h"


namespace {

// The core display extensions in their order.  One is advertised only once
// it works whole: images of renderbuffers and the images' colour-space
// attribute have their paths below, but neither is known to work whole
// through a context yet, so both stay off.
struct core_extension {
    // Handed to egl_extension_append unchanged, so it must be the exact spelling, without
    // surrounding spaces, that clients look for.
    const char* name;
    bool works;
};

// Row order is the order in which names are appended. Of the 22 rows two are marked false, so a
// display request gets 20 names.
constexpr core_extension g_core_display_extensions[] = {
    {"EGL_KHR_config_attribs", true},
    {"EGL_KHR_image", true},
    {"EGL_KHR_image_base", true},
    {"EGL_KHR_fence_sync", true},
    {"EGL_KHR_wait_sync", true},
    {"EGL_KHR_gl_colorspace", true},
    {"EGL_KHR_get_all_proc_addresses", true},
    {"EGL_KHR_no_config_context", true},
    {"EGL_IMG_context_priority", true},
    {"EGL_EXT_pixel_format_float", true},
    {"EGL_ARM_pixmap_multisample_discard", true},
    {"EGL_ARM_implicit_external_sync", true},
    {"EGL_KHR_gl_texture_2D_image", true},
    {"EGL_KHR_gl_renderbuffer_image", false},
    {"EGL_KHR_create_context", true},
    {"EGL_KHR_surfaceless_context", true},
    {"EGL_KHR_gl_texture_cubemap_image", true},
    {"EGL_EXT_create_context_robustness", true},
    {"EGL_EXT_image_gl_colorspace", false},
    {"EGL_EXT_image_dma_buf_import", true},
    {"EGL_EXT_image_dma_buf_import_modifiers", true},
    {"EGL_QORVIX_partial_update", true},
};

// EGL_MESA_platform_gbm is the older name of the GBM platform, with the same
// enum: clients written against it (waffle among them) look for that name
// only.
const char g_client_extensions[] =
    "EGL_EXT_client_extensions EGL_EXT_platform_base EGL_KHR_client_get_all_proc_addresses "
    "EGL_KHR_platform_gbm EGL_MESA_platform_gbm EGL_KHR_platform_wayland EGL_EXT_platform_wayland";

// sizeof of the stringised name counts the terminating NUL: eglGetError has 11 letters and a
// stored length of 12. A lookup that compares that many bytes therefore matches whole names, not
// prefixes.
#define EGL_ENTRY(name) {#name, sizeof(#name), reinterpret_cast<void (*)(void)>(&name)}

// Const rather than constexpr, because the reinterpret_cast in each row is not allowed in a
// constant expression. The row count below is still a compile-time value, as sizeof needs only the
// array's type.
const egl_proc_entry g_core_entries[] = {
    EGL_ENTRY(eglCreateImageKHR),
    EGL_ENTRY(eglDestroyImageKHR),
    EGL_ENTRY(eglCreateSyncKHR),
    EGL_ENTRY(eglDestroySyncKHR),
    EGL_ENTRY(eglClientWaitSyncKHR),
    EGL_ENTRY(eglGetSyncAttribKHR),
    EGL_ENTRY(eglWaitSyncKHR),
    EGL_ENTRY(eglSwapBuffersWithDamageEXT),
    EGL_ENTRY(eglSwapBuffersWithDamageKHR),
    EGL_ENTRY(eglSetDamageRegionKHR),
    EGL_ENTRY(eglChooseConfig),
    EGL_ENTRY(eglCopyBuffers),
    EGL_ENTRY(eglCreateContext),
    EGL_ENTRY(eglCreatePbufferSurface),
    EGL_ENTRY(eglCreatePixmapSurface),
    EGL_ENTRY(eglCreateWindowSurface),
    EGL_ENTRY(eglDestroyContext),
    EGL_ENTRY(eglDestroySurface),
    EGL_ENTRY(eglGetConfigAttrib),
    EGL_ENTRY(eglGetConfigs),
    EGL_ENTRY(eglGetCurrentDisplay),
    EGL_ENTRY(eglGetCurrentSurface),
    EGL_ENTRY(eglGetDisplay),
    EGL_ENTRY(eglGetError),
    EGL_ENTRY(eglGetProcAddress),
    EGL_ENTRY(eglInitialize),
    EGL_ENTRY(eglMakeCurrent),
    EGL_ENTRY(eglQueryContext),
    EGL_ENTRY(eglQueryString),
    EGL_ENTRY(eglQuerySurface),
    EGL_ENTRY(eglSwapBuffers),
    EGL_ENTRY(eglTerminate),
    EGL_ENTRY(eglWaitGL),
    EGL_ENTRY(eglWaitNative),
    EGL_ENTRY(eglBindTexImage),
    EGL_ENTRY(eglReleaseTexImage),
    EGL_ENTRY(eglSurfaceAttrib),
    EGL_ENTRY(eglSwapInterval),
    EGL_ENTRY(eglBindAPI),
    EGL_ENTRY(eglQueryAPI),
    EGL_ENTRY(eglCreatePbufferFromClientBuffer),
    EGL_ENTRY(eglReleaseThread),
    EGL_ENTRY(eglWaitClient),
    EGL_ENTRY(eglGetCurrentContext),
    EGL_ENTRY(eglGetPlatformDisplayEXT),
    EGL_ENTRY(eglCreatePlatformWindowSurfaceEXT),
    EGL_ENTRY(eglCreatePlatformPixmapSurfaceEXT),
    EGL_ENTRY(eglQueryDmaBufFormatsEXT),
    EGL_ENTRY(eglQueryDmaBufModifiersEXT),
    EGL_ENTRY(eglSetDamageRegionQORVIX),
};
constexpr uint32_t CORE_ENTRY_COUNT = sizeof(g_core_entries) / sizeof(g_core_entries[0]);
// Adding or removing a row stops the build until this number is changed with it.
static_assert(CORE_ENTRY_COUNT == 50, "the built-in entry rows");

} // namespace

// Serves two kinds of request through one function: without a display it appends the client
// extensions, with one the display extensions. The client names go in as one string already
// separated by spaces, the display names one at a time.
EGLint egl_core_extension_provider(void* arguments)
{
    auto* request = static_cast<egl_extension_request*>(arguments);
    if (request->display == nullptr) {
        return egl_extension_append(request, g_client_extensions);
    }
    for (const core_extension& extension : g_core_display_extensions) {
        if (!extension.works) {
            continue;
        }
        // The first failure ends the walk and is returned as it is; names appended before it are
        // not taken back here.
        EGLint result = egl_extension_append(request, extension.name);
        if (result != EGL_SUCCESS) {
            return result;
        }
    }
    return EGL_SUCCESS;
}

// Meant to be called twice with the same kind of request: once without a table to learn how many
// rows are needed, then with a table to fill.
EGLint egl_core_proc_provider(void* arguments)
{
    auto* request = static_cast<egl_entry_request*>(arguments);
    if (request->table == nullptr) {
        // Adds to the count instead of setting it, so the totals of several providers can build up
        // in one request.
        request->count += CORE_ENTRY_COUNT;
        return EGL_SUCCESS;
    }
    // Checked before the first row is written, so a refusal leaves both table and count as they
    // were. With count 0 a capacity of 49 is refused, while 50 is just enough.
    if (request->capacity < request->count + CORE_ENTRY_COUNT) {
        return EGL_BAD_ALLOC;
    }
    for (uint32_t i = 0; i < CORE_ENTRY_COUNT; ++i) {
        // The count doubles as the write position: starting from 3, the rows land at 3 to 52 and
        // the count ends at 53, where a following provider would go on.
        request->table[request->count++] = g_core_entries[i];
    }
    return EGL_SUCCESS;
}
