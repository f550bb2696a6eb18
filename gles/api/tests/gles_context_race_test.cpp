// Contexts made on eight threads at once: every creation resets the
// device-wide vendor-capability bytes and an OpenGL ES 2.0/3.x creation
// then sets its defaults among them, one step under the device's lock, so
// that no creation clears what another just set (ThreadSanitizer runs this
// binary) and every creation succeeds.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"

namespace gles_context_race_test {

using GlesApiTests::L;

class GlesContextRace : public GlesApiTests::GlesApiContext {};

TEST_F(GlesContextRace, EightThreadsCreatingContextsAtOnceAllSucceed)
{
    EGLConfig configs[2] = {};
    const EGLint renderable[2] = {EGL_OPENGL_ES3_BIT, EGL_OPENGL_ES_BIT};
    for (int i = 0; i < 2; ++i) {
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, renderable[i], EGL_NONE};
        EGLint count = 0;
        ASSERT_EQ(L.ChooseConfig(dpy, want, &configs[i], 1, &count), EGL_TRUE);
        ASSERT_EQ(count, 1);
    }
    constexpr int kThreads = 8;
    constexpr int kRounds = 16;
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // ES 3.2 and ES 1.1 contexts side by side: only the first set
            // the ES 2.0/3.x defaults.
            const EGLint es3[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
            const EGLint es1[] = {EGL_CONTEXT_CLIENT_VERSION, 1, EGL_NONE};
            ++ready;
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            for (int round = 0; round < kRounds; ++round) {
                const bool first = (t + round) % 4 != 0;
                EGLContext context = L.CreateContext(dpy, configs[first ? 0 : 1], EGL_NO_CONTEXT, first ? es3 : es1);
                if (context == EGL_NO_CONTEXT) {
                    ++failed;
                    continue;
                }
                if (L.DestroyContext(dpy, context) != EGL_TRUE) {
                    ++failed;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failed.load(), 0);
}

}  // namespace gles_context_race_test
