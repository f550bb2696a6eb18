// The GL suites of this folder reach libzentgl.so through its exports, as
// an application does: EGL resolved once per suite, and contexts of each
// API version made current on small pbuffers of the default display.
#ifndef GLES_API_TESTS_GLES_API_FIXTURE_H
#define GLES_API_TESTS_GLES_API_FIXTURE_H

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>

#include <vector>

#include <gtest/gtest.h>

#include "umd/utils/testsupport/loaded_drivers.h"

namespace GlesApiTests {

struct Lib {
    void* handle = nullptr;
    decltype(&::eglGetProcAddress) GetProcAddress;
    decltype(&::eglGetDisplay) GetDisplay;
    decltype(&::eglInitialize) Initialize;
    decltype(&::eglTerminate) Terminate;
    decltype(&::eglChooseConfig) ChooseConfig;
    decltype(&::eglCreateContext) CreateContext;
    decltype(&::eglDestroyContext) DestroyContext;
    decltype(&::eglCreatePbufferSurface) CreatePbufferSurface;
    decltype(&::eglDestroySurface) DestroySurface;
    decltype(&::eglMakeCurrent) MakeCurrent;
    decltype(&::eglQueryString) QueryString;
    decltype(&::eglGetError) GetError;
};

inline Lib L;

template <typename T>
T Symbol(const char* name)
{
    return reinterpret_cast<T>(dlsym(L.handle, name));
}

class GlesApi : public TestSupport::ZentglLibraryTest {
protected:
    static void SetUpTestSuite()
    {
        ZentglLibraryTest::SetUpTestSuite();
        if (HasFatalFailure()) {
            return;
        }
        L.handle = Library();
#define RESOLVE(slot, name)                                    \
    L.slot = Symbol<decltype(L.slot)>(#name);                  \
    ASSERT_NE(L.slot, nullptr) << #name;
        RESOLVE(GetProcAddress, eglGetProcAddress)
        RESOLVE(GetDisplay, eglGetDisplay)
        RESOLVE(Initialize, eglInitialize)
        RESOLVE(Terminate, eglTerminate)
        RESOLVE(ChooseConfig, eglChooseConfig)
        RESOLVE(CreateContext, eglCreateContext)
        RESOLVE(DestroyContext, eglDestroyContext)
        RESOLVE(CreatePbufferSurface, eglCreatePbufferSurface)
        RESOLVE(DestroySurface, eglDestroySurface)
        RESOLVE(MakeCurrent, eglMakeCurrent)
        RESOLVE(QueryString, eglQueryString)
        RESOLVE(GetError, eglGetError)
#undef RESOLVE
    }
    void SetUp() override
    {
        ZentglLibraryTest::SetUp();
        ASSERT_NE(L.GetError, nullptr);
    }
};

class GlesApiContext : public GlesApi {
protected:
    void SetUp() override
    {
        GlesApi::SetUp();
        dpy = L.GetDisplay(EGL_DEFAULT_DISPLAY);
        ASSERT_EQ(L.Initialize(dpy, nullptr, nullptr), EGL_TRUE);
    }
    void TearDown() override
    {
        L.MakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        for (EGLSurface s : surfaces) {
            L.DestroySurface(dpy, s);
        }
        for (EGLContext c : contexts) {
            L.DestroyContext(dpy, c);
        }
        EXPECT_EQ(L.Terminate(dpy), EGL_TRUE);
    }
    // Makes a context of the client version current on a small pbuffer.
    void MakeCurrent(EGLint version, EGLint robust = EGL_FALSE)
    {
        const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, version, EGL_CONTEXT_OPENGL_ROBUST_ACCESS_EXT,
                                     robust, EGL_NONE};
        MakeCurrentWith(version == 1 ? EGL_OPENGL_ES_BIT : EGL_OPENGL_ES2_BIT, attributes, EGL_NO_CONTEXT);
    }
    // Makes an OpenGL ES 3.2 context current on a small pbuffer.
    // A derived fixture's set-up on a current ES 3.2 context: the display,
    // then the context; false once either has failed.
    bool SetUpCurrentEs32()
    {
        GlesApiContext::SetUp();
        if (!HasFatalFailure()) {
            MakeCurrentEs32();
        }
        return !HasFatalFailure();
    }
    void MakeCurrentEs32()
    {
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
        MakeCurrentWith(EGL_OPENGL_ES3_BIT, attributes, EGL_NO_CONTEXT);
    }
    // Makes a context of those attributes, sharing with `share`, current
    // on a small pbuffer of a config of the renderable type.
    void MakeCurrentWith(EGLint renderable, const EGLint* attributes, EGLContext share)
    {
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, renderable, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        ASSERT_EQ(L.ChooseConfig(dpy, want, &config, 1, &count), EGL_TRUE);
        ASSERT_EQ(count, 1);
        const EGLint pbuffer[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
        EGLSurface surface = L.CreatePbufferSurface(dpy, config, pbuffer);
        ASSERT_NE(surface, EGL_NO_SURFACE);
        surfaces.push_back(surface);
        EGLContext context = L.CreateContext(dpy, config, share, attributes);
        ASSERT_NE(context, EGL_NO_CONTEXT);
        contexts.push_back(context);
        ASSERT_EQ(L.MakeCurrent(dpy, surface, surface, context), EGL_TRUE);
    }

    EGLDisplay dpy = EGL_NO_DISPLAY;
    std::vector<EGLSurface> surfaces;
    std::vector<EGLContext> contexts;
};

}  // namespace GlesApiTests

#endif
