// GPU work still pending on an EGL surface's memory, as an application
// meets it through the built libzentgl.so: destroying a pbuffer whose
// colour buffer a job still reads returns at once and frees the memory
// only when the job ends, and eglTerminate waits for a copy job still
// running.  The pending work is recorded on the display's driver context
// from here, as GL rendering would record it.
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <atomic>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "gles/base/cctx_context.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cframe/tests/held_copy.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_surface.h"
#include "gles/egl/tests/zentgl_exports.h"

namespace {

constexpr auto kPendingBound = std::chrono::seconds(20);

class EglPendingWork : public ZentglExportsTest {
protected:
    void SetUp() override
    {
        ZentglExportsTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        L.eglReleaseThread();
        dpy = L.eglGetDisplay(EGL_DEFAULT_DISPLAY);
        ASSERT_NE(dpy, EGL_NO_DISPLAY);
        L.eglTerminate(dpy);
        ASSERT_EQ(L.eglInitialize(dpy, nullptr, nullptr), EGL_TRUE);
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RED_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE};
        EGLint count = 0;
        ASSERT_EQ(L.eglChooseConfig(dpy, want, &config, 1, &count), EGL_TRUE);
        ASSERT_EQ(count, 1);
    }
    void TearDown() override
    {
        if (dpy != EGL_NO_DISPLAY) {
            EXPECT_EQ(L.eglTerminate(dpy), EGL_TRUE);
        }
    }
    cctx_context* DriverContext() { return static_cast<egl_display*>(dpy)->driver_context; }

    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
};

// The bytes of GPU memory the driver context's channels count.
int64_t CountedBytes(cctx_context* context)
{
    int64_t total = 0;
    for (const cutils_mem_counter& channel : context->channels) {
        for (uint32_t b = 0; b < CUTILS_MEM_COUNTER_MAX_BUCKETS; ++b) {
            total += __atomic_load_n(&channel.buckets[b].bytes, __ATOMIC_ACQUIRE);
        }
    }
    return total;
}

TEST_F(EglPendingWork, APbufferStillReadIsFreedOnlyWhenTheReadEnds)
{
    const EGLint size[] = {EGL_WIDTH, 64, EGL_HEIGHT, 64, EGL_NONE};
    // The first surface's frame brings the device's shared tiler heap,
    // which outlives it.
    EGLSurface first = L.eglCreatePbufferSurface(dpy, config, size);
    ASSERT_NE(first, EGL_NO_SURFACE);
    ASSERT_EQ(L.eglDestroySurface(dpy, first), EGL_TRUE);
    const int64_t before = CountedBytes(DriverContext());
    EGLSurface pbuffer = L.eglCreatePbufferSurface(dpy, config, size);
    ASSERT_NE(pbuffer, EGL_NO_SURFACE);
    egl_color_buffer* buffer = static_cast<egl_surface*>(pbuffer)->current_buffer;
    ASSERT_NE(nullptr, buffer);
    const int64_t plane = static_cast<int64_t>(buffer->plane_size[0]);
    const int64_t made = CountedBytes(DriverContext());
    ASSERT_GE(made - before, plane);

    cmar_event* read = cmar_event_create(DriverContext());
    ASSERT_NE(nullptr, read);
    ASSERT_EQ(0, cdeps_add_reader(egl_color_buffer_get_tracker(buffer), read, nullptr, CDEPS_ACCESS_OUTSIDE));
    ASSERT_EQ(L.eglDestroySurface(dpy, pbuffer), EGL_TRUE);
    EXPECT_GE(CountedBytes(DriverContext()) - before, plane) << "freed under a pending read";

    cmar_event_set_status(read, CMAR_EVENT_COMPLETE);
    cmar_event_release(read);
    EXPECT_LT(CountedBytes(DriverContext()) - before, plane);
}

TEST_F(EglPendingWork, TerminateWaitsForACopyJobStillRunning)
{
    cframe_test::HeldCopy held;
    cctx_context* context = DriverContext();
    cobj_surface_instance* from = cframe_test::HeldCopy::Instance(context);
    cobj_surface_instance* to = cframe_test::HeldCopy::Instance(context);
    ASSERT_EQ(0, cdeps_copy_job_submit(context, from, to, nullptr, nullptr, nullptr));
    cobj_surface_instance_release(from);
    cobj_surface_instance_release(to);
    ASSERT_TRUE(held.WaitEntered(kPendingBound));
    std::atomic<bool> copy_done_at_return{false};
    auto terminate = std::async(std::launch::async, [&] {
        const EGLBoolean result = L.eglTerminate(dpy);
        copy_done_at_return = held.Finished();
        return result;
    });
    held.Release();
    ASSERT_EQ(std::future_status::ready, terminate.wait_for(kPendingBound));
    EXPECT_EQ(EGL_TRUE, terminate.get());
    EXPECT_TRUE(copy_done_at_return.load());
    dpy = EGL_NO_DISPLAY;
}

}  // namespace
