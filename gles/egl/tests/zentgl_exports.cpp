/*
 * Fills the table L with the addresses of the library's functions and opens an initialised GBM
 * display through them. Core entry points come from dlsym, extension commands from the
 * eglGetProcAddress found that way, so the two passes cannot be swapped.
 */
#include "gles/egl/tests/zentgl_exports.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <gtest/gtest.h>

namespace {

// Each missing name is a failure of its own; true when none is missing.
template <typename T>
bool Found(T& slot, void* symbol, const char* name)
{
    slot = reinterpret_cast<T>(symbol);
    if (slot == nullptr) {
        ADD_FAILURE() << "libzentgl.so does not give " << name;
        return false;
    }
    return true;
}

}  // namespace

void ResolveZentglExports(void* library)
{
    bool all = true;
// Found stands before && all so that it runs for every name; the other way round, the first
// missing export would hide the rest.
#define ZENTGL_RESOLVE(name) all = Found(L.name, dlsym(library, #name), #name) && all;
    ZENTGL_TEST_EXPORTS(ZENTGL_RESOLVE)
    ZENTGL_RESOLVE(KmdOpen)
    ZENTGL_RESOLVE(KmdClose)
#undef ZENTGL_RESOLVE
    ASSERT_NE(L.eglGetProcAddress, nullptr);
#define ZENTGL_PROC(name) all = Found(L.name, reinterpret_cast<void*>(L.eglGetProcAddress(#name)), #name) && all;
    ZENTGL_TEST_PROCS(ZENTGL_PROC)
    ZENTGL_PROC(glClear)
#undef ZENTGL_PROC
    ASSERT_TRUE(all);
}

void ZentglExportsTest::SetUpTestSuite()
{
    ZentglLibraryTest::SetUpTestSuite();
    // A fatal failure only leaves the function it occurs in, so the base set-up's result must be
    // checked here.
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(ResolveZentglExports(Library()));
}

void ZentglExportsTest::OpenGbmDisplay(int& node, gbm_device*& device, EGLDisplay& dpy)
{
    ASSERT_NE(L.KmdOpen, nullptr);
    node = L.KmdOpen("/dev/dri/renderD128", O_RDWR | O_CLOEXEC);
    ASSERT_GE(node, 0);
    device = L.gbm_create_device(node);
    ASSERT_NE(device, nullptr);
    dpy = L.eglGetPlatformDisplayEXT(EGL_PLATFORM_GBM_KHR, device, nullptr);
    ASSERT_NE(dpy, EGL_NO_DISPLAY);
    ASSERT_EQ(L.eglInitialize(dpy, nullptr, nullptr), EGL_TRUE) << std::hex << L.eglGetError();
}
