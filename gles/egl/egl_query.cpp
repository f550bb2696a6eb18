// eglQueryString and eglGetProcAddress.
#include <EGL/egl.h>

#include "gles/base/cutils.h"
#include "gles/egl/egl_client_api.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_setup.h"
#include "gles/egl/egl_thread.h"

namespace {

const char g_vendor[] = "QORVIX";
const char g_version[] = "1.4 Pelmarine-\"Z4N0\"";
const char g_client_apis[] = "OpenGL_ES";

} // namespace

const char* eglQueryString(EGLDisplay dpy, EGLint name)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr) {
        return nullptr;
    }
    if (dpy == EGL_NO_DISPLAY && name == EGL_EXTENSIONS) {
        state->error = EGL_SUCCESS;
        return egl_extension_string(nullptr);
    }
    auto* display = static_cast<egl_display*>(dpy);
    EGLint result = egl_display_acquire(display);
    state->error = static_cast<uint32_t>(result);
    if (result != EGL_SUCCESS) {
        return nullptr;
    }
    const char* text = nullptr;
    switch (name) {
    case EGL_VENDOR:
        text = g_vendor;
        break;
    case EGL_VERSION:
        text = g_version;
        break;
    case EGL_EXTENSIONS:
        text = egl_extension_string(display);
        break;
    case EGL_CLIENT_APIS:
        text = g_client_apis;
        break;
    default:
        state->error = EGL_BAD_PARAMETER;
        break;
    }
    egl_display_release(display);
    return text;
}

__eglMustCastToProperFunctionPointerType eglGetProcAddress(const char* name)
{
    // The record's creation runs the set-up that fills the entry table.
    egl_thread_state* state = egl_thread_state_get();
    if (state != nullptr) {
        state->error = EGL_SUCCESS;
    }
    if (name == nullptr) {
        return nullptr;
    }
    uint32_t count = 0;
    const egl_proc_entry* table = nullptr;
    egl_entry_table(&count, &table);
    for (uint32_t i = 0; i < count; ++i) {
        if (cutils_strncmp(name, table[i].name, table[i].length) == 0) {
            return table[i].function;
        }
    }
    const egl_client_api* gl = egl_client_api_get();
    return gl->proc_address != nullptr ? gl->proc_address(name) : nullptr;
}
