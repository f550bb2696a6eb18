// The default framebuffer as an application sees it through the built
// libzentgl.so: the first make-current starts viewport and scissor at the
// draw surface's size on every API, a later one keeps what the application
// set, damage regions reach the surface's frame, a hundred swaps keep the
// frames bounded, swaps on a device that holds or fails its work stay
// within the in-flight limits and go on, eglWaitNative submits what is
// pending, and glFinish with nothing recorded does not wait for the
// device.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <fcntl.h>
#include <libdrm/drm_fourcc.h>

#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <array>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gles/base/cctx_context.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_frame_clears.h"
#include "gles/cframe/cframe_module.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_surface.h"
#include "gles/egl/egl_surface_frames.h"
#include "gles/egl/tests/kmd_counts.h"
#include "gles/egl/tests/zentgl_exports.h"
#include "gles/egl/winsys/gbm_api.h"
#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_job_recorder.h"
#include "platform/kmd/kmd_model.h"

namespace default_framebuffer_test {

constexpr EGLint kWindowWidth = 48;
constexpr EGLint kWindowHeight = 24;
constexpr EGLint kPbufferWidth = 64;
constexpr EGLint kPbufferHeight = 32;

using Box = std::array<GLint, 4>;

class EglDefaultFramebuffer : public ZentglExportsTest {
protected:
    void SetUp() override
    {
        ZentglLibraryTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(OpenGbmDisplay(node, device, dpy));
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT | EGL_PBUFFER_BIT, EGL_NATIVE_VISUAL_ID,
                               static_cast<EGLint>(DRM_FORMAT_XRGB8888), EGL_RED_SIZE, 8, EGL_NONE};
        EGLint count = 0;
        ASSERT_EQ(L.eglChooseConfig(dpy, want, &config, 1, &count), EGL_TRUE);
        ASSERT_EQ(count, 1);
        native = L.gbm_surface_create(device, kWindowWidth, kWindowHeight, DRM_FORMAT_XRGB8888,
                                      GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING);
        ASSERT_NE(native, nullptr);
        gems = egl_test::LiveGems();
        get_integerv = reinterpret_cast<void (*)(GLenum, GLint*)>(L.eglGetProcAddress("glGetIntegerv"));
        viewport = reinterpret_cast<void (*)(GLint, GLint, GLsizei, GLsizei)>(L.eglGetProcAddress("glViewport"));
        scissor = reinterpret_cast<void (*)(GLint, GLint, GLsizei, GLsizei)>(L.eglGetProcAddress("glScissor"));
        ASSERT_NE(get_integerv, nullptr);
        ASSERT_NE(viewport, nullptr);
        ASSERT_NE(scissor, nullptr);
    }
    void TearDown() override
    {
        if (dpy == EGL_NO_DISPLAY) {
            return;
        }
        L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        for (EGLSurface surface : surfaces) {
            EXPECT_EQ(L.eglDestroySurface(dpy, surface), EGL_TRUE);
        }
        for (EGLContext context : contexts) {
            EXPECT_EQ(L.eglDestroyContext(dpy, context), EGL_TRUE);
        }
        EXPECT_EQ(egl_test::GemsAddedSince(gems).size(), 0u);
        EXPECT_EQ(L.eglTerminate(dpy), EGL_TRUE);
        L.gbm_surface_destroy(native);
        L.gbm_device_destroy(device);
        L.KmdClose(node);
    }
    EGLSurface Window()
    {
        EGLSurface surface =
            L.eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
        EXPECT_NE(surface, EGL_NO_SURFACE) << std::hex << L.eglGetError();
        surfaces.push_back(surface);
        return surface;
    }
    EGLSurface Pbuffer()
    {
        const EGLint size[] = {EGL_WIDTH, kPbufferWidth, EGL_HEIGHT, kPbufferHeight, EGL_NONE};
        EGLSurface surface = L.eglCreatePbufferSurface(dpy, config, size);
        EXPECT_NE(surface, EGL_NO_SURFACE) << std::hex << L.eglGetError();
        surfaces.push_back(surface);
        return surface;
    }
    EGLContext Context(EGLint major)
    {
        const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, major, EGL_NONE};
        EGLContext context = L.eglCreateContext(dpy, config, EGL_NO_CONTEXT, version);
        EXPECT_NE(context, EGL_NO_CONTEXT) << std::hex << L.eglGetError();
        contexts.push_back(context);
        return context;
    }
    Box Get(GLenum pname)
    {
        Box box = {-1, -1, -1, -1};
        get_integerv(pname, box.data());
        return box;
    }
    cctx_context* Driver() { return static_cast<egl_display*>(dpy)->driver_context; }
    uint32_t LiveTilerHeaps()
    {
        return __atomic_load_n(&cframe_module_of(Driver())->live_tiler_heaps, __ATOMIC_ACQUIRE);
    }
    uint32_t LiveFrames() { return __atomic_load_n(&cframe_module_of(Driver())->live_frames, __ATOMIC_ACQUIRE); }
    // Holds (1) or lets go (0) every hardware queue of the display's device:
    // held, the device completes nothing that is handed to it.
    void HoldDevice(int held)
    {
        for (cq_queue* queue : Driver()->cq.queues) {
            if (queue != nullptr) {
                EXPECT_TRUE(KmdModelPauseQueue(queue->queue_id, held));
            }
        }
    }
    int SubmitSlots()
    {
        int value = -1;
        sem_getvalue(&cframe_module_of(Driver())->submit_slots, &value);
        return value;
    }
    // Waits, pumping the device, until the condition holds; false when it
    // did not within the bound.
    template <typename Condition>
    bool Eventually(Condition condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            KmdModelPump();
            std::this_thread::yield();
        }
        return true;
    }

    int node = -1;
    gbm_device* device = nullptr;
    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    gbm_surface* native = nullptr;
    std::vector<uint64_t> gems;  // the node's handles before the test
    std::vector<EGLSurface> surfaces;
    std::vector<EGLContext> contexts;
    void (*get_integerv)(GLenum, GLint*) = nullptr;
    void (*viewport)(GLint, GLint, GLsizei, GLsizei) = nullptr;
    void (*scissor)(GLint, GLint, GLsizei, GLsizei) = nullptr;
};

TEST_F(EglDefaultFramebuffer, FirstMakeCurrentStartsViewportAndScissorAtTheSurfaceSize)
{
    EGLSurface window = Window();
    EGLSurface pbuffer = Pbuffer();
    ASSERT_NE(window, EGL_NO_SURFACE);
    ASSERT_NE(pbuffer, EGL_NO_SURFACE);
    const struct {
        EGLint major;
        EGLSurface surface;
        Box size;
    } cases[] = {
        {1, pbuffer, {0, 0, kPbufferWidth, kPbufferHeight}}, {2, pbuffer, {0, 0, kPbufferWidth, kPbufferHeight}},
        {3, pbuffer, {0, 0, kPbufferWidth, kPbufferHeight}}, {1, window, {0, 0, kWindowWidth, kWindowHeight}},
        {2, window, {0, 0, kWindowWidth, kWindowHeight}},    {3, window, {0, 0, kWindowWidth, kWindowHeight}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ES" << c.major << (c.surface == window ? " window" : " pbuffer"));
        EGLContext context = Context(c.major);
        ASSERT_EQ(L.eglMakeCurrent(dpy, c.surface, c.surface, context), EGL_TRUE) << std::hex << L.eglGetError();
        EXPECT_EQ(Get(GL_VIEWPORT), c.size);
        EXPECT_EQ(Get(GL_SCISSOR_BOX), c.size);

        // A later make-current, even on the other surface, keeps what the
        // application set.
        viewport(1, 2, 3, 4);
        scissor(5, 6, 7, 8);
        ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
        EGLSurface other = c.surface == window ? pbuffer : window;
        ASSERT_EQ(L.eglMakeCurrent(dpy, other, other, context), EGL_TRUE);
        EXPECT_EQ(Get(GL_VIEWPORT), (Box{1, 2, 3, 4}));
        EXPECT_EQ(Get(GL_SCISSOR_BOX), (Box{5, 6, 7, 8}));
        ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    }
}

TEST_F(EglDefaultFramebuffer, DamageRegionsReachTheFrameAndEndWithTheSwap)
{
    EGLSurface window = Window();
    ASSERT_EQ(L.eglMakeCurrent(dpy, window, window, Context(2)), EGL_TRUE);
    EGLint age = -1;
    ASSERT_EQ(L.eglQuerySurface(dpy, window, EGL_BUFFER_AGE_EXT, &age), EGL_TRUE);
    auto* surface = static_cast<egl_surface*>(window);
    ASSERT_NE(surface->current_buffer, nullptr);
    cframe_manager* frame = static_cast<gles_surface_frame*>(surface->frame_manager)->manager;
    EXPECT_EQ(static_cast<uint32_t>(kWindowWidth), cframe_manager_get_width(frame));
    EXPECT_EQ(static_cast<uint32_t>(kWindowHeight), cframe_manager_get_height(frame));

    // x, y, width, height from the bottom-left; the frame keeps inclusive
    // corners in buffer rows.
    EGLint rects[] = {10, 4, 8, 6, 2, 14, 4, 4};
    ASSERT_EQ(L.eglSetDamageRegionKHR(dpy, window, rects, 2), EGL_TRUE) << std::hex << L.eglGetError();
    const bool inverted = egl_color_buffer_is_y_inverted(surface->current_buffer) != 0;
    auto row = [&](EGLint y, EGLint h) { return static_cast<uint32_t>(inverted ? kWindowHeight - y - h : y); };
    const cframe_rect bounds = cframe_manager_get_damage_bounds(frame);
    EXPECT_EQ(2u, bounds.x0);
    EXPECT_EQ(17u, bounds.x1);
    EXPECT_EQ(std::min(row(4, 6), row(14, 4)), bounds.y0);
    EXPECT_EQ(std::max(row(4, 6) + 5, row(14, 4) + 3), bounds.y1);
    EXPECT_EQ(1, cframe_manager_has_damage(frame));

    ASSERT_EQ(L.eglSwapBuffersWithDamageKHR(dpy, window, rects, 2), EGL_TRUE) << std::hex << L.eglGetError();
    EXPECT_EQ(0, cframe_manager_has_damage(frame)) << "the next frame starts undamaged";
    const cframe_rect cleared = cframe_manager_get_damage_bounds(frame);
    EXPECT_EQ(0xFFFFu, cleared.x1);
    EXPECT_EQ(0xFFFFu, cleared.y1);
    L.gbm_surface_release_buffer(native, L.gbm_surface_lock_front_buffer(native));
}

TEST_F(EglDefaultFramebuffer, AHundredSwapsKeepFramesBounded)
{
    EGLSurface window = Window();
    ASSERT_EQ(L.eglMakeCurrent(dpy, window, window, Context(2)), EGL_TRUE);
    auto* surface = static_cast<egl_surface*>(window);
    cframe_manager* frame = static_cast<gles_surface_frame*>(surface->frame_manager)->manager;
    const uint32_t frames_before = LiveFrames();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE) << i << " " << std::hex << L.eglGetError();
        gbm_bo* front = L.gbm_surface_lock_front_buffer(native);
        ASSERT_NE(front, nullptr) << i;
        L.gbm_surface_release_buffer(native, front);
        EXPECT_LE(LiveFrames(), cframe_manager_in_flight_limit(frame)) << i;
        EXPECT_LE(surface->in_flight, 2) << i;
    }
    EXPECT_EQ(frames_before, LiveFrames()) << "swaps make no frames";
    EXPECT_EQ(1, frame->fresh_frame);
}

// What the fragment-chain test checks of a render job and its descriptors,
// copied while the job runs.
struct RenderJob {
    uint32_t type;
    uint32_t followed;
    uint32_t width;  // minus one, as the descriptor holds them
    uint32_t height;
    uint32_t render_targets;
    uint64_t target_bytes;
    uint32_t output_attachment;
    uint32_t clean_tile_write;
    uint32_t written_back;
    uint64_t write_address;
};
bool CopyRenderJob(const KmdModelJob* job, RenderJob* seen)
{
    *seen = RenderJob{};
    seen->type = job->type;
    seen->followed = job->followedCount;
    if (job->followedCount != 2) {
        return true;
    }
    const auto* fbd = reinterpret_cast<const uint8_t*>(job->followed[0].address);
    seen->width = static_cast<uint32_t>(fbd[0] | (fbd[1] << 8));
    seen->height = static_cast<uint32_t>(fbd[2] | (fbd[3] << 8));
    seen->render_targets = fbd[12] & 0xFu;
    seen->target_bytes = job->followed[1].bytes;
    const auto* rtd = reinterpret_cast<const uint8_t*>(job->followed[1].address);
    seen->output_attachment = static_cast<uint32_t>((rtd[6] >> 7) | ((rtd[7] & 3) << 1));
    seen->clean_tile_write = (rtd[6] >> 4) & 1u;
    seen->written_back = (rtd[1] >> 4) & 1u;
    memcpy(&seen->write_address, rtd + 8, sizeof(seen->write_address));
    return true;
}

// A whole-surface clear of the default framebuffer's frame manager (what
// glClear records) and a swap send the frame's layer chain to the
// emulated device, which follows the jump into the run list, checks the
// render job's frame-buffer and render-target descriptors and completes
// it; the front buffer locks, and frames leave nothing behind.
TEST_F(EglDefaultFramebuffer, ClearAndSwapRunTheFragmentChainOnTheDevice)
{
    const uint32_t tiler_heaps = LiveTilerHeaps();
    EGLSurface window = Window();
    EGLContext context = Context(3);
    ASSERT_EQ(L.eglMakeCurrent(dpy, window, window, context), EGL_TRUE);
    auto* surface = static_cast<egl_surface*>(window);
    cframe_manager* frame = static_cast<gles_surface_frame*>(surface->frame_manager)->manager;
    gles_context* gl = static_cast<egl_context*>(context)->gles_context;
    egl_gl_window_state* window_state = egl_gl_window_state_of(gl);
    ASSERT_NE(nullptr, window_state);
    const size_t heaps = cframe_module_of(Driver())->heap_cache_count;
    size_t kept = 0;
    const uint64_t start = KmdModelGlesJobs(nullptr, 0, &kept);
    KmdJobRecorder<RenderJob> render_jobs(CopyRenderJob);
    constexpr int kFrames = 500;
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        cframe_clear_block values = {};
        values.colour[0][0] = 0x3F800000u;  // red 1.0
        values.colour[0][3] = 0x3F800000u;
        const cframe_rect whole = {0, 0, kWindowWidth - 1, kWindowHeight - 1};
        // What a draw entry point does first: the window's back buffer is
        // bound as colour attachment 0.
        ASSERT_EQ(0, window_state->prepare[0](gl, 0, window_state->prepare_data[0]));
        ASSERT_EQ(0, cframe_clear(frame, nullptr, 0xF, &values, &whole, nullptr));
        ASSERT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE) << std::hex << L.eglGetError();
        gbm_bo* front = L.gbm_surface_lock_front_buffer(native);
        ASSERT_NE(front, nullptr);
        L.gbm_surface_release_buffer(native, front);
        if (i == 0 || i == kFrames - 1) {
            // The swaps hand the frames to the device, which runs them in
            // order; this frame's run is awaited on a bounded condition.
            const uint64_t expected = start + static_cast<uint64_t>(i) + 1;
            uint64_t after = start;
            for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                 after < expected && std::chrono::steady_clock::now() < deadline;) {
                KmdModelPump();
                after = KmdModelGlesJobs(nullptr, 0, &kept);
            }
            ASSERT_EQ(expected, after) << "one render job per frame";
            // The hook has copied the job by the time it is counted.
            RenderJob ran{};
            ASSERT_TRUE(render_jobs.Last(&ran));
            render_jobs.Forget();
            EXPECT_EQ(5u, ran.type);
            ASSERT_EQ(2u, ran.followed);
            EXPECT_EQ(static_cast<uint32_t>(kWindowWidth - 1), ran.width);
            EXPECT_EQ(static_cast<uint32_t>(kWindowHeight - 1), ran.height);
            EXPECT_EQ(1u, ran.render_targets) << "RtNumber";
            EXPECT_EQ(64u, ran.target_bytes) << "one render target";
            EXPECT_EQ(0u, ran.output_attachment) << "OutputAttachmentId";
            EXPECT_EQ(1u, ran.clean_tile_write) << "ColorCleanTileWriteEnable";
            EXPECT_EQ(1u, ran.written_back) << "the window's buffer is written back";
            EXPECT_NE(0u, ran.write_address);
        }
    }
    ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_LE(cframe_module_of(Driver())->heap_cache_count, heaps + 8) << "heaps return to the cache";
    // Each frame kept the manager's tiler heap until its render list was
    // done; with the surface and its frame manager gone, so is every heap.
    ASSERT_EQ(L.eglDestroySurface(dpy, window), EGL_TRUE);
    surfaces.erase(std::find(surfaces.begin(), surfaces.end(), window));
    ASSERT_EQ(L.eglDestroyContext(dpy, context), EGL_TRUE);
    contexts.erase(std::find(contexts.begin(), contexts.end(), context));
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         LiveTilerHeaps() != tiler_heaps && std::chrono::steady_clock::now() < deadline;) {
        KmdModelPump();
    }
    EXPECT_EQ(tiler_heaps, LiveTilerHeaps()) << "no tiler heap is left behind";
}


// An application that clears and swaps while the device completes nothing
// runs ahead only as far as the frame limits let it, and goes on when the
// completions arrive.
TEST_F(EglDefaultFramebuffer, SwapsWithHeldCompletionsStayWithinTheInFlightLimit)
{
    EGLSurface window = Window();
    EGLContext context = Context(2);
    auto* surface = static_cast<egl_surface*>(window);
    auto clear = reinterpret_cast<void (*)(GLbitfield)>(L.eglGetProcAddress("glClear"));
    ASSERT_NE(nullptr, clear);
    constexpr int kSwaps = 200;
    const int slots_before = SubmitSlots();
    std::atomic<cframe_manager*> manager{nullptr};
    std::atomic<int> swapped{0};
    std::atomic<int> failures{0};
    std::atomic<uint32_t> most_in_flight{0};
    HoldDevice(1);
    std::thread application([&] {
        if (L.eglMakeCurrent(dpy, window, window, context) != EGL_TRUE) {
            failures.fetch_add(1);
            swapped.store(kSwaps);
            return;
        }
        cframe_manager* frame = static_cast<gles_surface_frame*>(surface->frame_manager)->manager;
        manager.store(frame);
        for (int i = 0; i < kSwaps; ++i) {
            clear(GL_COLOR_BUFFER_BIT);
            if (L.eglSwapBuffers(dpy, window) != EGL_TRUE) {
                failures.fetch_add(1);
            }
            const uint32_t now = cframe_frame_in_flight(frame->frame);
            uint32_t most = most_in_flight.load();
            while (now > most && !most_in_flight.compare_exchange_weak(most, now)) {
            }
            // Each swap returns once the frame two before it was presented.
            gbm_bo* front = L.gbm_surface_lock_front_buffer(native);
            if (front != nullptr) {
                L.gbm_surface_release_buffer(native, front);
            }
            swapped.fetch_add(1);
        }
        L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    });
    // Held, the application stops inside a swap whose frame is counted but
    // not yet handed back, with no more swaps returned than the limit.
    const bool stopped = Eventually([&] {
        cframe_manager* frame = manager.load();
        if (frame == nullptr) {
            return false;
        }
        const uint32_t in_flight = cframe_frame_in_flight(frame->frame);
        return in_flight >= cframe_manager_in_flight_limit(frame) &&
               static_cast<uint32_t>(swapped.load()) + 1 == in_flight;
    });
    EXPECT_TRUE(stopped) << "swaps returned on a held device: " << swapped.load();
    if (manager.load() != nullptr) {
        EXPECT_LE(static_cast<uint32_t>(swapped.load()), cframe_manager_in_flight_limit(manager.load()));
    }
    HoldDevice(0);
    EXPECT_TRUE(Eventually([&] { return swapped.load() == kSwaps; })) << "completions let the swaps go on";
    application.join();
    EXPECT_EQ(0, failures.load());
    ASSERT_NE(nullptr, manager.load());
    EXPECT_LE(most_in_flight.load(), cframe_manager_in_flight_limit(manager.load()))
        << "no swap returned with more frames outstanding than the limit";
    EXPECT_TRUE(Eventually([&] { return cframe_frame_in_flight(manager.load()->frame) == 0; }));
    EXPECT_TRUE(Eventually([&] { return SubmitSlots() == slots_before; })) << "every device slot came back";
}

// Frames the device fails still give back their in-flight counts, their
// device slots and their surface's swap slots, so the next swap finds room
// and returns.
TEST_F(EglDefaultFramebuffer, FailedFramesGiveTheirSlotsBackAndTheNextSwapReturns)
{
    EGLSurface window = Window();
    EGLContext context = Context(2);
    auto* surface = static_cast<egl_surface*>(window);
    auto clear = reinterpret_cast<void (*)(GLbitfield)>(L.eglGetProcAddress("glClear"));
    ASSERT_NE(nullptr, clear);
    const int slots_before = SubmitSlots();
    ASSERT_EQ(L.eglMakeCurrent(dpy, window, window, context), EGL_TRUE);
    cframe_manager* frame = static_cast<gles_surface_frame*>(surface->frame_manager)->manager;
    HoldDevice(1);
    // Two held frames take both of the surface's swap slots.
    for (int i = 0; i < 2; ++i) {
        clear(GL_COLOR_BUFFER_BIT);
        ASSERT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE) << std::hex << L.eglGetError();
    }
    EXPECT_EQ(2u, cframe_frame_in_flight(frame->frame));
    EXPECT_EQ(slots_before - 2, SubmitSlots()) << "each handed-off frame holds a device slot";
    for (cq_queue* queue : Driver()->cq.queues) {
        if (queue != nullptr) {
            EXPECT_TRUE(KmdModelSetQueueFault(queue->queue_id, 1));
        }
    }
    HoldDevice(0);
    EXPECT_TRUE(Eventually([&] { return cframe_frame_in_flight(frame->frame) == 0; }));
    EXPECT_TRUE(Eventually([&] { return SubmitSlots() == slots_before; }));
    EXPECT_TRUE(Eventually([&] { return __atomic_load_n(&surface->in_flight, __ATOMIC_ACQUIRE) == 0; }));
    ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    // A swap waits for a free swap slot: had the failed frames kept theirs,
    // it would wait for ever.
    std::atomic<int> returned{0};
    std::thread application([&] {
        if (L.eglMakeCurrent(dpy, window, window, context) == EGL_TRUE) {
            L.eglSwapBuffers(dpy, window);
            L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        returned.store(1);
    });
    EXPECT_TRUE(Eventually([&] { return returned.load() == 1; })) << "the swap after the failed frames returned";
    application.join();
    for (gbm_bo* front = L.gbm_surface_lock_front_buffer(native); front != nullptr;
         front = L.gbm_surface_lock_front_buffer(native)) {
        L.gbm_surface_release_buffer(native, front);
    }
}

// glFinish with nothing recorded has nothing to wait for, even on a device
// that completes nothing.
// eglWaitNative submits what GL recorded into the current draw surface, so
// it runs before whatever the native side draws next: a clear that nothing
// else flushed reaches the device as that surface's render job.
TEST_F(EglDefaultFramebuffer, WaitNativeSubmitsTheDrawSurfacesPendingRendering)
{
    auto clear_colour = reinterpret_cast<void (*)(GLfloat, GLfloat, GLfloat, GLfloat)>(
        L.eglGetProcAddress("glClearColor"));
    auto clear = reinterpret_cast<void (*)(GLbitfield)>(L.eglGetProcAddress("glClear"));
    ASSERT_NE(nullptr, clear_colour);
    ASSERT_NE(nullptr, clear);
    const struct {
        const char* name;
        bool window;
        uint32_t width;
        uint32_t height;
    } cases[] = {
        {"pbuffer", false, kPbufferWidth, kPbufferHeight},
        {"window", true, kWindowWidth, kWindowHeight},
    };
    EGLContext context = Context(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EGLSurface surface = c.window ? Window() : Pbuffer();
        ASSERT_EQ(L.eglMakeCurrent(dpy, surface, surface, context), EGL_TRUE);
        KmdJobRecorder<RenderJob> render_jobs(CopyRenderJob);
        auto ran_here = [&] {
            for (const RenderJob& job : render_jobs.All()) {
                if (job.type == 5 && job.width == c.width - 1 && job.height == c.height - 1) {
                    return true;
                }
            }
            return false;
        };
        clear_colour(1.0f, 0.0f, 0.0f, 1.0f);
        clear(GL_COLOR_BUFFER_BIT);
        KmdModelPump();
        EXPECT_FALSE(ran_here()) << "the clear is still pending";
        ASSERT_EQ(L.eglWaitNative(EGL_CORE_NATIVE_ENGINE), EGL_TRUE) << std::hex << L.eglGetError();
        EXPECT_TRUE(Eventually(ran_here)) << "eglWaitNative submitted the frame";
        ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    }
}

TEST_F(EglDefaultFramebuffer, FinishOnAnIdleContextDoesNotWaitForTheDevice)
{
    EGLSurface window = Window();
    EGLContext context = Context(2);
    auto finish = reinterpret_cast<void (*)()>(L.eglGetProcAddress("glFinish"));
    ASSERT_NE(nullptr, finish);
    ASSERT_EQ(L.eglMakeCurrent(dpy, window, window, context), EGL_TRUE);
    finish();  // whatever making current left behind
    ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    HoldDevice(1);
    std::atomic<int> returned{0};
    std::thread application([&] {
        if (L.eglMakeCurrent(dpy, window, window, context) == EGL_TRUE) {
            finish();
            finish();
            L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        returned.store(1);
    });
    const bool done = Eventually([&] { return returned.load() == 1; });
    EXPECT_TRUE(done) << "glFinish waited on a held device";
    HoldDevice(0);
    application.join();
}

}  // namespace default_framebuffer_test
