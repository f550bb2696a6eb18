// The exports of the built libzentgl.so that the EGL tests call, as an
// application reaches them: one table for the binary, `L`, with a member of
// each export's own name and type.
#ifndef GLES_EGL_TESTS_ZENTGL_EXPORTS_H
#define GLES_EGL_TESTS_ZENTGL_EXPORTS_H

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdint>

#include "gles/egl/egl_entries.h"
#include "gles/egl/winsys/egl_winsys.h"
#include "gles/egl/winsys/gbm_api.h"
#include "gles/egl/winsys/wl_egl_window.h"
#include "umd/utils/testsupport/loaded_drivers.h"

// Resolved with dlsym.
#define ZENTGL_TEST_EXPORTS(X)                                                                                  \
    X(eglBindAPI) X(eglBindTexImage) X(eglChooseConfig) X(eglClientWaitSyncKHR) X(eglCopyBuffers)             \
    X(eglCreateContext) X(eglCreateImageKHR) X(eglCreatePbufferFromClientBuffer) X(eglCreatePbufferSurface)    \
    X(eglCreatePixmapSurface) X(eglCreateSyncKHR) X(eglCreateWindowSurface) X(eglDestroyContext)               \
    X(eglDestroyImageKHR) X(eglDestroySurface) X(eglDestroySyncKHR) X(eglGetConfigAttrib) X(eglGetConfigs)      \
    X(eglGetCurrentContext) X(eglGetCurrentDisplay) X(eglGetCurrentSurface) X(eglGetDisplay) X(eglGetError)     \
    X(eglGetProcAddress) X(eglGetSyncAttribKHR) X(eglInitialize) X(eglMakeCurrent) X(eglQueryAPI)              \
    X(eglQueryContext) X(eglQueryDmaBufFormatsEXT) X(eglQueryDmaBufModifiersEXT) X(eglQueryString)             \
    X(eglQuerySurface) X(eglReleaseTexImage) X(eglReleaseThread) X(eglSurfaceAttrib) X(eglSwapBuffers)          \
    X(eglSwapInterval) X(eglTerminate) X(eglWaitClient) X(eglWaitGL) X(eglWaitNative) X(eglWaitSyncKHR)        \
    X(egl_winsys_get_implementation_gbm) X(gbm_bo_create) X(gbm_bo_create_with_modifiers) X(gbm_bo_destroy)    \
    X(gbm_bo_get_device) X(gbm_bo_get_fd) X(gbm_bo_get_format) X(gbm_bo_get_handle)                            \
    X(gbm_bo_get_handle_for_plane) X(gbm_bo_get_height) X(gbm_bo_get_modifier) X(gbm_bo_get_offset)            \
    X(gbm_bo_get_plane_count) X(gbm_bo_get_stride) X(gbm_bo_get_stride_for_plane) X(gbm_bo_get_user_data)      \
    X(gbm_bo_get_width) X(gbm_bo_import) X(gbm_bo_map) X(gbm_bo_set_user_data) X(gbm_bo_unmap) X(gbm_bo_write)  \
    X(gbm_create_device) X(gbm_device_destroy) X(gbm_device_get_backend_name) X(gbm_device_get_fd)             \
    X(gbm_device_is_format_supported) X(gbm_surface_create) X(gbm_surface_create_with_modifiers)               \
    X(gbm_surface_destroy) X(gbm_surface_has_free_buffers) X(gbm_surface_lock_front_buffer)                    \
    X(gbm_surface_release_buffer) X(wl_egl_window_create) X(wl_egl_window_destroy)                             \
    X(wl_egl_window_get_attached_size) X(wl_egl_window_release) X(wl_egl_window_resize) X(wl_egl_window_retain)

// Resolved with eglGetProcAddress, as applications reach extension commands.
#define ZENTGL_TEST_PROCS(X) X(eglGetPlatformDisplayEXT) X(eglSetDamageRegionKHR) X(eglSwapBuffersWithDamageKHR)

struct ZentglExports {
#define ZENTGL_EXPORT_SLOT(name) decltype(&::name) name = nullptr;
    ZENTGL_TEST_EXPORTS(ZENTGL_EXPORT_SLOT)
    ZENTGL_TEST_PROCS(ZENTGL_EXPORT_SLOT)
#undef ZENTGL_EXPORT_SLOT
    void (*glClear)(uint32_t) = nullptr;
    // The emulated render node's descriptors (see the README).
    int (*KmdOpen)(const char*, int) = nullptr;
    int (*KmdClose)(int) = nullptr;
};

// The binary's table, filled by every suite deriving from
// ZentglExportsTest before its tests run.
inline ZentglExports L;

// Fills `L` from `library`, failing the caller (which wraps it in
// ASSERT_NO_FATAL_FAILURE) with each export it could not resolve: for the
// suites of another fixture of the library that call these exports too.
void ResolveZentglExports(void* library);

class ZentglExportsTest : public TestSupport::ZentglLibraryTest {
protected:
    // Fails the suite, naming each export it could not resolve.
    static void SetUpTestSuite();

    // An initialised GBM display of the emulated render node, with the
    // node's descriptor and its GBM device.  Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    static void OpenGbmDisplay(int& node, gbm_device*& device, EGLDisplay& dpy);
};

#endif
