// Window swaps of the built libzentgl.so on a GBM window surface of the
// emulated render node, as an application drives them: buffers acquired
// lazily, presented once their frame completes, locked and released by the
// application.  A wrapper around the GBM back end's present records what
// the swap path hands over.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libdrm/drm_fourcc.h>
#include <limits.h>
#include <semaphore.h>
#include <stdlib.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gles/base/cctx_context.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_surface.h"
#include "gles/egl/egl_surface_frames.h"
#include "gles/egl/tests/kmd_counts.h"
#include "gles/egl/tests/zentgl_exports.h"
#include "gles/egl/winsys/egl_winsys.h"
#include "gles/egl/winsys/gbm_api.h"
#include "platform/kmd/kmd_drm.h"

namespace {

// The expected values in the damage table below are literals worked out for a 64 by 32 window,
// such as the 56 and 24 left of a rectangle at 8, 8, so a change of size has to be carried into
// that table.
constexpr EGLint kWidth = 64;
constexpr EGLint kHeight = 32;

// What the back end was asked to present, and whether it accepts.
struct PresentLog {
    // The display's own operations table, saved by SetUp. The recorder forwards through it and
    // TearDown puts it back.
    const egl_winsys_ops* gbm = nullptr;
    // Counts calls, not successes: it goes up before refuse is looked at, so a refused present
    // counts too.
    int presents = 0;
    // Starts at -1 so that "no present yet" differs from a present with zero rectangles.
    EGLint rect_count = -1;
    // A copy of the rectangles, four values each. It is empty both for a count of zero and for a
    // null array.
    std::vector<EGLint> rects;
    egl_color_buffer* buffer = nullptr;
    // Nonzero makes the recorder report failure without calling the GBM back end.
    int refuse = 0;
};

// Global because the operations table holds plain function pointers, which have no way to reach
// the fixture. SetUp resets it for each test.
PresentLog g_log;

// Stands in the present_buffer slot of the display's table. It notes the arguments first and then
// forwards them unchanged, so the frame really reaches the gbm_surface and can be locked there. A
// return of 0 means the present failed.
int RecordingPresent(void* winsys_display, void* window_data, egl_color_buffer* buffer, EGLint rect_count,
                     const EGLint* rects, egl_display* display)
{
    ++g_log.presents;
    g_log.rect_count = rect_count;
    // A null array gives an empty range whatever the count says, as for a plain swap, which passes
    // count 1 and no array. A negative count is taken as zero so that the end never lies before
    // the start.
    g_log.rects.assign(rects, rects == nullptr ? rects : rects + 4 * (rect_count > 0 ? rect_count : 0));
    g_log.buffer = buffer;
    if (g_log.refuse != 0) {
        return 0;
    }
    return g_log.gbm->present_buffer(winsys_display, window_data, buffer, rect_count, rects, display);
}

// Reads the count without waiting or posting, so a check leaves the swap path's state as it was.
// The result stays -1 if the query fails.
int SemaphoreValue(sem_t* semaphore)
{
    int value = -1;
    sem_getvalue(semaphore, &value);
    return value;
}

// Each test gets its own render node, display, gbm_surface and recording table. SetUp stops short
// of creating an EGL surface, so that a test can choose its attributes through MakeWindowCurrent.
// TearDown destroys whatever window and context still hold and then checks that no buffer handle
// outlived them.
class EglWindowSwap : public ZentglExportsTest {
protected:
    void SetUp() override
    {
        ZentglLibraryTest::SetUp();
        // A fatal assertion inside the helper only returns from the helper; this wrapper makes
        // SetUp stop as well.
        ASSERT_NO_FATAL_FAILURE(OpenGbmDisplay(node, device, dpy));
        // The visual must match the format of the gbm_surface made below. The depth size asks for
        // at least 16 bits, which is why the first test can expect a depth buffer beside the
        // colour buffer.
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_NATIVE_VISUAL_ID,
                               static_cast<EGLint>(DRM_FORMAT_XRGB8888), EGL_RED_SIZE, 8, EGL_DEPTH_SIZE, 16,
                               EGL_NONE};
        EGLint count = 0;
        ASSERT_EQ(L.eglChooseConfig(dpy, want, &config, 1, &count), EGL_TRUE);
        ASSERT_EQ(count, 1);
        native = L.gbm_surface_create(device, kWidth, kHeight, DRM_FORMAT_XRGB8888,
                                      GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING);
        ASSERT_NE(native, nullptr);
        // The baseline is taken before any EGL surface exists, so handles added later come from
        // the test's own buffers.
        gems = egl_test::LiveGems();
        // Presents go through the recorder, then to the GBM back end.
        auto* display = static_cast<egl_display*>(dpy);
        g_log = PresentLog{};
        g_log.gbm = display->ops;
        // The whole table is copied and one slot replaced: other operations go straight to GBM,
        // and the back end's own table is never written.
        recording = *display->ops;
        recording.present_buffer = RecordingPresent;
        // From here the display points into the fixture, so the pointer has to be put back before
        // the fixture is destroyed.
        display->ops = &recording;
    }

    void TearDown() override
    {
        // Without a display, SetUp failed before there was anything to take apart.
        if (dpy == EGL_NO_DISPLAY) {
            return;
        }
        // EGL puts off destroying a surface or context that is still current. Unbinding first
        // makes the destroy calls below take effect at once, which the handle count after them
        // relies on.
        L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (window != EGL_NO_SURFACE) {
            EXPECT_EQ(L.eglDestroySurface(dpy, window), EGL_TRUE);
        }
        if (context != EGL_NO_CONTEXT) {
            EXPECT_EQ(L.eglDestroyContext(dpy, context), EGL_TRUE);
        }
        // Every buffer went back with the surface: nothing held a reference.
        EXPECT_EQ(egl_test::GemsAddedSince(gems).size(), 0u);
        // Terminate runs with the back end's own table again.
        static_cast<egl_display*>(dpy)->ops = g_log.gbm;
        EXPECT_EQ(L.eglTerminate(dpy), EGL_TRUE);
        // Released in reverse order of creation: the surface belongs to the device, and the device
        // uses the node.
        L.gbm_surface_destroy(native);
        L.gbm_device_destroy(device);
        L.KmdClose(node);
    }

    // Creates the window surface and an ES 2 context and binds them on this thread. Both handles
    // go into members, so TearDown cleans up even when a later step fails. Null attributes ask for
    // the defaults.
    void MakeWindowCurrent(const EGLint* attributes = nullptr)
    {
        window = L.eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), attributes);
        ASSERT_NE(window, EGL_NO_SURFACE) << std::hex << L.eglGetError();
        const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        context = L.eglCreateContext(dpy, config, EGL_NO_CONTEXT, version);
        ASSERT_NE(context, EGL_NO_CONTEXT);
        ASSERT_EQ(L.eglMakeCurrent(dpy, window, window, context), EGL_TRUE);
    }

    // The library's EGL handles are pointers to its objects, so a cast gives access to the
    // internal state. It follows whatever window holds, which in the last test is a pbuffer.
    egl_surface* Surface() { return static_cast<egl_surface*>(window); }
    gles_context* Gl() { return static_cast<egl_context*>(context)->gles_context; }

    // Asks for the age of the buffer the current frame renders into. The query also acquires that
    // buffer if the frame has none yet, so some tests call it only for this effect. An age of 0
    // means the buffer has no earlier content.
    EGLint Age()
    {
        EGLint age = -1;
        EXPECT_EQ(L.eglQuerySurface(dpy, window, EGL_BUFFER_AGE_EXT, &age), EGL_TRUE);
        return age;
    }

    int node = -1;
    gbm_device* device = nullptr;
    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    gbm_surface* native = nullptr;
    EGLSurface window = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
    // The table the display uses while a test runs. A test may swap further slots, and the change
    // holds from the next call through the display.
    egl_winsys_ops recording = {};
    std::vector<uint64_t> gems;  // the node's handles before the test
};

// Follows two buffers through three frames. A is presented in frame 1 and held, which forces B in
// frame 2; A is then released while B is held, so frame 3 has to return to A.
TEST_F(EglWindowSwap, FramesArePresentedAsFrontBuffersAndBuffersAreReused)
{
    MakeWindowCurrent();
    egl_surface* surface = Surface();
    EXPECT_EQ(surface->current_buffer, nullptr) << "a window gets its buffer when the frame needs it";
    EXPECT_NE(egl_gl_window_state_of(Gl())->prepare[0], nullptr) << "make-current leaves the prepare operation with GL";
    // Nothing has been presented, so there is no front buffer to lock.
    EXPECT_EQ(L.gbm_surface_lock_front_buffer(native), nullptr);

    // Frame 1 renders into a new buffer A.
    EXPECT_EQ(Age(), 0);
    ASSERT_NE(surface->current_buffer, nullptr);
    EXPECT_EQ(egl_gl_window_state_of(Gl())->prepare[0], nullptr) << "the buffer is prepared for this frame";
    // The attachments are looked at before the swap, while the frame that uses them is still being
    // built.
    cframe_manager* frame = static_cast<gles_surface_frame*>(surface->frame_manager)->manager;
    EXPECT_EQ(frame->attachments.colour[0].view.surface, surface->current_buffer->surface);
    EXPECT_EQ(frame->attachments.colour[0].view.surface_instance, 1u) << "bound as the surface's instance";
    ASSERT_NE(frame->attachments.depth.view.instance, nullptr) << "the config's depth buffer at the window's size";
    ASSERT_NE(surface->depth_stencil, nullptr);
    EXPECT_EQ(frame->attachments.depth.view.surface, surface->depth_stencil->surface);
    EXPECT_EQ(frame->attachments.width, static_cast<uint32_t>(kWidth));
    ASSERT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE) << std::hex << L.eglGetError();
    EXPECT_EQ(g_log.presents, 1);
    // The swap has handed the buffer over, so the surface no longer has one of its own.
    EXPECT_EQ(surface->current_buffer, nullptr);
    EXPECT_EQ(surface->in_flight, 0);
    EXPECT_NE(egl_gl_window_state_of(Gl())->prepare[0], nullptr) << "the next frame acquires lazily again";
    // Holding the lock keeps A out of reach of the next frame.
    gbm_bo* a = L.gbm_surface_lock_front_buffer(native);
    ASSERT_NE(a, nullptr);

    // Frame 2: A is scanned out, so a second buffer B is made; the swap
    // itself acquires when nothing asked for the buffer first.
    ASSERT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE);
    EXPECT_EQ(g_log.presents, 2);
    gbm_bo* b = L.gbm_surface_lock_front_buffer(native);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    // B stays locked, so A is the one buffer free for frame 3.
    L.gbm_surface_release_buffer(native, a);

    // Frame 3 renders into A again: presented two frames ago.
    EXPECT_EQ(Age(), 2);
    ASSERT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE);
    EXPECT_EQ(L.gbm_surface_lock_front_buffer(native), a);
    L.gbm_surface_release_buffer(native, a);
    L.gbm_surface_release_buffer(native, b);
    EXPECT_EQ(egl_test::GemsAddedSince(gems).size(), 2u) << "two buffers served three frames";
    // Both slots are free again, so no frame is still counted as under way.
    EXPECT_EQ(SemaphoreValue(&surface->swap_slots), 2) << "every frame gave its slot back";
    // Zero means that each post was used up by a wait; a leftover would let a later swap return
    // too early.
    EXPECT_EQ(SemaphoreValue(&surface->single_buffer), 0);
}

// The application keeps one to three presented buffers locked, releasing
// the oldest: the buffer each frame renders into reports how many frames
// ago it was last presented (0 for a new one).
TEST_F(EglWindowSwap, BufferAgeCountsTheFramesSinceTheBufferWasLastPresented)
{
    MakeWindowCurrent();
    // Maps a buffer to the frame that last presented it. The pointer serves as identity, as a
    // reused buffer comes back as the same gbm_bo.
    std::map<gbm_bo*, int> last_presented;
    std::deque<gbm_bo*> locked;
    int aged = 0;
    for (int frame = 1; frame <= 24; ++frame) {
        SCOPED_TRACE(testing::Message() << "frame " << frame);
        // The age has to be asked before the swap, but which buffer it belonged to is known only
        // after the swap, when that buffer can be locked as the front.
        const EGLint age = Age();
        ASSERT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE) << std::hex << L.eglGetError();
        gbm_bo* front = L.gbm_surface_lock_front_buffer(native);
        ASSERT_NE(front, nullptr);
        auto seen = last_presented.find(front);
        // Worked out before the entry is overwritten below. A buffer presented in frame 1 and met
        // again in frame 3 gives 3 - 1 = 2.
        const int expected = seen == last_presented.end() ? 0 : frame - seen->second;
        EXPECT_EQ(age, expected);
        // Counts ages above 1, so that the check at the end fails if the loop never reached the
        // interesting case.
        aged += expected > 1;
        last_presented[front] = frame;
        locked.push_back(front);
        // The number kept locked changes every four frames: 1 for frames 1 to 3, 2 for frames 4 to
        // 7, 3 for frames 8 to 11, then 1 again from frame 12.
        const size_t keep = 1 + static_cast<size_t>(frame / 4 % 3);
        // A loop rather than a single release, because the limit can drop by two: at frame 12 four
        // buffers are locked and three must go.
        while (locked.size() > keep) {
            L.gbm_surface_release_buffer(native, locked.front());
            locked.pop_front();
        }
    }
    EXPECT_GT(aged, 0) << "buffers of more than one frame ago were rendered again";
    // Gives back what is still locked before TearDown counts the handles.
    for (gbm_bo* bo : locked) {
        L.gbm_surface_release_buffer(native, bo);
    }
}

// Releasing a buffer that is not locked (again, or before it was locked)
// changes nothing: the buffer EGL renders into stays alive and the frames
// go on.
TEST_F(EglWindowSwap, ReleasingABufferThatIsNotLockedIsRefused)
{
    MakeWindowCurrent();
    ASSERT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE);
    gbm_bo* a = L.gbm_surface_lock_front_buffer(native);
    ASSERT_NE(a, nullptr);
    L.gbm_surface_release_buffer(native, a);
    // The second release finds the buffer already unlocked and must have no effect.
    L.gbm_surface_release_buffer(native, a);
    ASSERT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE);
    // A front buffer that is not locked: its release is refused too.
    L.gbm_surface_release_buffer(native, a);
    // No front buffer is locked here, so the swaps have to go on by reusing buffers that were
    // replaced without the application ever taking them.
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE) << "frame " << frame;
    }
    gbm_bo* front = L.gbm_surface_lock_front_buffer(native);
    ASSERT_NE(front, nullptr);
    L.gbm_surface_release_buffer(native, front);
    L.gbm_surface_release_buffer(native, front);
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE) << "frame " << frame;
        gbm_bo* bo = L.gbm_surface_lock_front_buffer(native);
        ASSERT_NE(bo, nullptr);
        // Reading the width goes through the object itself, not just the pointer, so it relies on
        // the buffer having survived the extra releases.
        EXPECT_EQ(L.gbm_bo_get_width(bo), static_cast<uint32_t>(kWidth));
        L.gbm_surface_release_buffer(native, bo);
    }
    EXPECT_EQ(egl_test::GemsAddedSince(gems).size(), 2u) << "the window's two buffers are both still there";
}

// A single-buffered window's frame is presented once, and the swapping
// thread is let go once per swap, so each later swap still waits for its
// own present.
TEST_F(EglWindowSwap, EachSwapPresentsOnceAndWaitsForItsOwnPresent)
{
    struct Case {
        const char* what;
        EGLint render_buffer;
    } cases[] = {{"back buffer", EGL_BACK_BUFFER}, {"single buffer", EGL_SINGLE_BUFFER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EGLint attributes[] = {EGL_RENDER_BUFFER, c.render_buffer, EGL_NONE};
        MakeWindowCurrent(attributes);
        EGLint value = 0;
        ASSERT_EQ(L.eglQuerySurface(dpy, window, EGL_RENDER_BUFFER, &value), EGL_TRUE);
        EXPECT_EQ(value, c.render_buffer);
        egl_surface* surface = Surface();
        // SetUp clears the log only once per test; without this the second case would start at 3.
        g_log.presents = 0;
        for (int frame = 1; frame <= 3; ++frame) {
            SCOPED_TRACE(frame);
            ASSERT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE) << std::hex << L.eglGetError();
            // Checked right after the swap returns, so the present must have happened before the
            // swapping thread was let go.
            EXPECT_EQ(g_log.presents, frame);
            EXPECT_EQ(SemaphoreValue(&surface->single_buffer), 0) << "one post per wait";
            EXPECT_EQ(SemaphoreValue(&surface->swap_slots), 2);
            gbm_bo* front = L.gbm_surface_lock_front_buffer(native);
            ASSERT_NE(front, nullptr);
            L.gbm_surface_release_buffer(native, front);
        }
        // The surface and context are taken down by hand because the next case creates its own
        // with another render buffer.
        ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
        ASSERT_EQ(L.eglDestroySurface(dpy, window), EGL_TRUE);
        ASSERT_EQ(L.eglDestroyContext(dpy, context), EGL_TRUE);
        // Cleared so that TearDown does not destroy the same handles a second time.
        window = EGL_NO_SURFACE;
        context = EGL_NO_CONTEXT;
    }
}

// Rectangles are x, y, width, height. The table compares what the application passes with what the
// back end receives, and a list longer than the table's follows.
TEST_F(EglWindowSwap, DamageRectanglesAreClippedToTheBuffer)
{
    MakeWindowCurrent();
    // Past 512 rectangles the array grows; every one is kept.
    std::vector<EGLint> many;
    // Each rectangle is one pixel inside the window, so clipping leaves it alone; the last, for i
    // = 599, is {23, 23, 1, 1}. The list must therefore arrive unchanged and in order.
    for (EGLint i = 0; i < 600; ++i) {
        many.insert(many.end(), {i % kWidth, i % kHeight, 1, 1});
    }
    struct Case {
        const char* what;
        std::vector<EGLint> rects;
        // The count expected after clipping, which can be lower than the count passed in, as
        // rectangles with nothing left are dropped.
        EGLint count;
        // For a rectangle at 60, 30 of 10 by 10, the far edges 70 and 40 are cut to 64 and 32,
        // leaving 4 by 2. In the last case INT_MAX + 1 and 8 + INT_MAX do not fit an EGLint, so
        // the edges have to be formed without overflow.
        std::vector<EGLint> presented;
    } cases[] = {
        {"inside", {1, 2, 3, 4}, 1, {1, 2, 3, 4}},
        {"negative origin", {-10, -10, 20, 20}, 1, {0, 0, 10, 10}},
        {"past the far edges", {60, 30, 10, 10}, 1, {60, 30, 4, 2}},
        {"outside or empty: none left", {64, 0, 4, 4, 0, 32, 4, 4, -4, 0, 4, 4, 0, 0, -1, 4, 0, 0, 0, 4}, 0, {}},
        {"mixed", {0, 0, 1, 1, 100, 0, 1, 1, 63, 31, 1, 1}, 2, {0, 0, 1, 1, 63, 31, 1, 1}},
        {"no overflow at the ends of the range", {INT_MAX, 0, 1, 1, INT_MIN, 0, INT_MAX, 4, 8, 8, INT_MAX, INT_MAX},
         1, {8, 8, 56, 24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The entry point takes a non-const pointer, hence the cast. Its count is in rectangles,
        // not in values.
        ASSERT_EQ(L.eglSwapBuffersWithDamageKHR(dpy, window, const_cast<EGLint*>(c.rects.data()),
                                   static_cast<EGLint>(c.rects.size() / 4)),
                  EGL_TRUE)
            << std::hex << L.eglGetError();
        EXPECT_EQ(g_log.rect_count, c.count);
        EXPECT_EQ(g_log.rects, c.presented);
        gbm_bo* front = L.gbm_surface_lock_front_buffer(native);
        ASSERT_NE(front, nullptr);
        L.gbm_surface_release_buffer(native, front);
    }
    ASSERT_EQ(L.eglSwapBuffersWithDamageKHR(dpy, window, many.data(), 600), EGL_TRUE);
    EXPECT_EQ(g_log.rect_count, 600);
    ASSERT_EQ(g_log.rects.size(), many.size());
    EXPECT_EQ(g_log.rects, many);
    L.gbm_surface_release_buffer(native, L.gbm_surface_lock_front_buffer(native));
    // Without rectangles the whole surface is damaged.
    ASSERT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE);
    // Whole-surface damage is count 1 with a null array. That differs from count 0, which the
    // table expects when every given rectangle was clipped away.
    EXPECT_EQ(g_log.rect_count, 1);
    EXPECT_TRUE(g_log.rects.empty());
    L.gbm_surface_release_buffer(native, L.gbm_surface_lock_front_buffer(native));
}

// Setting the region is allowed once the frame's buffer age has been queried, and then one time
// only. The swap starts a new frame and closes the permission again.
TEST_F(EglWindowSwap, DamageRegionIsSetOncePerFrameAfterTheAgeQuery)
{
    MakeWindowCurrent();
    EGLint rect[] = {0, 0, 8, 8};
    EXPECT_EQ(L.eglSetDamageRegionKHR(dpy, window, rect, 1), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ACCESS);
    // Called for its effect on the frame; the value does not matter here.
    Age();
    EXPECT_EQ(L.eglSetDamageRegionKHR(dpy, window, rect, 1), EGL_TRUE);
    EXPECT_EQ(L.eglSetDamageRegionKHR(dpy, window, rect, 1), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ACCESS);
    ASSERT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE);
    // A new frame: the age must be asked again.
    EXPECT_EQ(L.eglSetDamageRegionKHR(dpy, window, rect, 1), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ACCESS);
    Age();
    EXPECT_EQ(L.eglSetDamageRegionKHR(dpy, window, rect, 1), EGL_TRUE);
    L.gbm_surface_release_buffer(native, L.gbm_surface_lock_front_buffer(native));
}

// The presented buffer is carried into the next one by a surface pass:
// the swap presents, and the next buffer starts as the last one ended.
TEST_F(EglWindowSwap, PreservedContentIsCarriedIntoTheNextBuffer)
{
    MakeWindowCurrent();
    // Set before the first swap, so that this swap already has to carry the content over.
    ASSERT_EQ(L.eglSurfaceAttrib(dpy, window, EGL_SWAP_BEHAVIOR, EGL_BUFFER_PRESERVED), EGL_TRUE)
        << "GBM windows may preserve their content";
    EXPECT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE) << std::hex << L.eglGetError();
    // Carrying the content over must not count as a present of its own.
    EXPECT_EQ(g_log.presents, 1) << "the frame itself is presented";
    EGLint age = 0;
    ASSERT_EQ(L.eglQuerySurface(dpy, window, EGL_BUFFER_AGE_EXT, &age), EGL_TRUE);
    // A new buffer would report 0. This one holds the content of the frame just presented, so it
    // counts as one frame old.
    EXPECT_EQ(1, age);
    L.gbm_surface_release_buffer(native, L.gbm_surface_lock_front_buffer(native));
}

// The hardware-counter dump of frame building learns where frames end
// from swaps, when it is asked for in its options form.
TEST_F(EglWindowSwap, SwapsMarkFrameEndsForTheOptionsFormOfTheCounterDump)
{
    MakeWindowCurrent();
    cctx_context* driver = static_cast<egl_display*>(dpy)->driver_context;
    // Kept so the driver's settings can be restored after the cases have written over them.
    const cinstr_counter_dump saved = driver->settings.counter_dump;
    // Only the dump being enabled together with form 1 leaves a mark; either one alone must not.
    struct Case {
        uint8_t enabled;
        uint32_t form;
        uint32_t marker;
    } cases[] = {{0, 1, 0}, {1, 0, 0}, {1, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.enabled) << " form " << c.form);
        // Cleared per case, so a mark can only come from the swap that follows.
        driver->frame_end_marker = 0;
        driver->settings.counter_dump.enabled = c.enabled;
        driver->settings.counter_dump.form = c.form;
        ASSERT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE);
        EXPECT_EQ(driver->frame_end_marker, c.marker);
        L.gbm_surface_release_buffer(native, L.gbm_surface_lock_front_buffer(native));
    }
    driver->settings.counter_dump = saved;
    driver->frame_end_marker = 0;
}

// With the recorder refusing, the first swap reports EGL_BAD_ALLOC. The window is then marked
// invalid, and a second swap fails with EGL_BAD_NATIVE_WINDOW.
TEST_F(EglWindowSwap, AFailedPresentMakesTheWindowInvalid)
{
    MakeWindowCurrent();
    g_log.refuse = 1;
    EXPECT_EQ(L.eglSwapBuffers(dpy, window), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ALLOC);
    // The refused call is counted, which shows that the failure came from the present and not from
    // an earlier step.
    EXPECT_EQ(g_log.presents, 1);
    // The recorder returned before forwarding, so the gbm_surface never received a front buffer.
    EXPECT_EQ(L.gbm_surface_lock_front_buffer(native), nullptr);
    // The refused frame's completion posts were taken by its swap.
    EXPECT_EQ(SemaphoreValue(&Surface()->swap_slots), 2);
    EXPECT_EQ(SemaphoreValue(&Surface()->single_buffer), 0);
    // The surface is gone as far as EGL entries are concerned.
    EXPECT_EQ(L.eglSwapBuffers(dpy, window), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_NATIVE_WINDOW);
    EXPECT_EQ(Surface()->in_flight, 0) << "an unpresented frame counts as done";
}

// Tries two surfaces that exist but are not the current draw surface: a pbuffer that was never
// bound, and the window after it was unbound.
TEST_F(EglWindowSwap, OnlyTheCurrentDrawSurfaceSwaps)
{
    MakeWindowCurrent();
    const EGLint pbuffer_attributes[] = {EGL_WIDTH, 8, EGL_HEIGHT, 8, EGL_NONE};
    const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
    EGLConfig pbuffer_config = nullptr;
    EGLint count = 0;
    ASSERT_EQ(L.eglChooseConfig(dpy, want, &pbuffer_config, 1, &count), EGL_TRUE);
    EGLSurface pbuffer = L.eglCreatePbufferSurface(dpy, pbuffer_config, pbuffer_attributes);
    ASSERT_NE(pbuffer, EGL_NO_SURFACE);
    EXPECT_EQ(L.eglSwapBuffers(dpy, pbuffer), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_SURFACE);
    ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(L.eglSwapBuffers(dpy, window), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_SURFACE);
    // Both swaps were turned down before they reached the back end.
    EXPECT_EQ(g_log.presents, 0);
    // TearDown only knows the surface in window, so the pbuffer has to be destroyed here.
    EXPECT_EQ(L.eglDestroySurface(dpy, pbuffer), EGL_TRUE);
}

// Pixmaps of a test back end: the GBM back end has none, so the recorder
// makes them from buffers of another gbm_surface, through the GBM slots.
struct TestPixmap {
    gbm_surface* surface = nullptr;
    // The GBM back end's own data for this surface, filled in by create_window_surface and passed
    // back to acquire_buffer.
    void* window = nullptr;
    // The buffer given out by the latest PixmapImage call, or null if that failed. Tests read the
    // copied pixels from it.
    egl_color_buffer* last = nullptr;
};

// Takes over the image slot so that a native pixmap handle can be the address of a TestPixmap.
// Each call acquires a buffer from that pixmap's gbm_surface and remembers it; other targets go on
// to the GBM back end.
EGLint PixmapImage(void* winsys_display, EGLenum target, egl_context* context, EGLClientBuffer buffer,
                   const EGLint* attributes, egl_color_buffer** out)
{
    if (target != EGL_NATIVE_PIXMAP_KHR) {
        return g_log.gbm->create_image_from_buffer(winsys_display, target, context, buffer, attributes, out);
    }
    auto* pixmap = reinterpret_cast<TestPixmap*>(buffer);
    EGLint result = g_log.gbm->acquire_buffer(winsys_display, pixmap->window, out);
    // The output is only read after success; otherwise it may not have been set.
    pixmap->last = result == EGL_SUCCESS ? *out : nullptr;
    return result;
}

// The first `bytes` of each row of a buffer's GBM buffer object.
std::vector<uint8_t> ReadRows(egl_color_buffer* buffer, uint32_t rows, uint32_t bytes)
{
    auto* bo = static_cast<gbm_bo*>(egl_color_buffer_get_property(buffer, EGL_COLOR_BUFFER_PROPERTY_BACKEND));
    uint32_t stride = 0;
    void* data = nullptr;
    // The stride comes from the mapping and may be larger than the visible row. The last output is
    // the handle gbm_bo_unmap needs.
    void* map = L.gbm_bo_map(bo, 0, 0, L.gbm_bo_get_width(bo), rows, GBM_BO_TRANSFER_READ, &stride, &data);
    std::vector<uint8_t> out;
    // An ASSERT macro cannot be used in a function that returns a value, so the failure is
    // recorded and an empty result returned.
    if (map == nullptr) {
        ADD_FAILURE() << "gbm_bo_map";
        return out;
    }
    for (uint32_t y = 0; y < rows; ++y) {
        const auto* row = static_cast<const uint8_t*>(map) + static_cast<size_t>(y) * stride;
        // Leaves out the padding at the end of a row, so buffers with different strides can be
        // compared.
        out.insert(out.end(), row, row + bytes);
    }
    L.gbm_bo_unmap(bo, data);
    return out;
}

// Writes a pattern where every row differs. Row y starts at 7 * y, so the 32 rows used here start
// at 0, 7 and so on up to 217, and a copy with rows swapped or shifted would show.
void FillRows(egl_color_buffer* buffer, uint32_t rows, uint32_t bytes)
{
    auto* bo = static_cast<gbm_bo*>(egl_color_buffer_get_property(buffer, EGL_COLOR_BUFFER_PROPERTY_BACKEND));
    uint32_t stride = 0;
    void* data = nullptr;
    void* map = L.gbm_bo_map(bo, 0, 0, L.gbm_bo_get_width(bo), rows, GBM_BO_TRANSFER_WRITE, &stride, &data);
    ASSERT_NE(map, nullptr);
    for (uint32_t y = 0; y < rows; ++y) {
        auto* row = static_cast<uint8_t*>(map) + static_cast<size_t>(y) * stride;
        for (uint32_t x = 0; x < bytes; ++x) {
            row[x] = static_cast<uint8_t>(y * 7 + x);
        }
    }
    L.gbm_bo_unmap(bo, data);
}

TEST_F(EglWindowSwap, CopyBuffersCopiesTheFrameIntoAPixmapOfItsSize)
{
    MakeWindowCurrent();
    auto* display = static_cast<egl_display*>(dpy);
    // Builds a pixmap by calling the GBM back end directly, so no EGL surface is made for it. The
    // check is an EXPECT because the lambda returns a value.
    auto make_pixmap = [&](EGLint width, EGLint height) {
        TestPixmap pixmap;
        pixmap.surface = L.gbm_surface_create(device, width, height, DRM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
        uint64_t format = 0;
        EXPECT_EQ(g_log.gbm->create_window_surface(display->connection, pixmap.surface, nullptr,
                                                   static_cast<const egl_config*>(config), &pixmap.window, &format, 0),
                  EGL_SUCCESS);
        return pixmap;
    };
    // The back end's data was made on the gbm_surface and so goes first.
    auto drop_pixmap = [&](TestPixmap& pixmap) {
        g_log.gbm->destroy_window_surface(display->connection, pixmap.window);
        L.gbm_surface_destroy(pixmap.surface);
    };
    TestPixmap same = make_pixmap(kWidth, kHeight);
    // Half the window's height, for the size mismatch below.
    TestPixmap other = make_pixmap(kWidth, kHeight / 2);
    // The handle is the address of the variable itself, so same and other must stay in place while
    // EGL uses them.
    auto pixmap_of = [](TestPixmap& p) { return reinterpret_cast<EGLNativePixmapType>(&p); };

    // The GBM back end itself has no pixmaps.
    EXPECT_EQ(L.eglCopyBuffers(dpy, window, pixmap_of(same)), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_NATIVE_PIXMAP);
    // Takes effect at once, since the display points at this table.
    recording.create_image_from_buffer = PixmapImage;
    // PixmapImage reads its handle without a null check, so a null pixmap has to be turned down
    // before the slot is called.
    EXPECT_EQ(L.eglCopyBuffers(dpy, window, 0), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_NATIVE_PIXMAP);
    EXPECT_EQ(L.eglCopyBuffers(dpy, window, pixmap_of(other)), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_MATCH);

    // The frame's buffer (acquired by the copy when the frame had none) is
    // copied row by row.
    const uint32_t row_bytes = kWidth * 4;
    // Acquires the frame's buffer, so that it can be filled by the CPU before the copy.
    Age();
    egl_color_buffer* frame = Surface()->current_buffer;
    ASSERT_NE(frame, nullptr);
    FillRows(frame, kHeight, row_bytes);
    ASSERT_EQ(L.eglCopyBuffers(dpy, window, pixmap_of(same)), EGL_TRUE) << std::hex << L.eglGetError();
    EXPECT_EQ(L.eglGetError(), EGL_SUCCESS);
    ASSERT_NE(same.last, nullptr);
    EXPECT_EQ(ReadRows(same.last, kHeight, row_bytes), ReadRows(frame, kHeight, row_bytes));

    // Only the current draw surface can be copied.
    ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(L.eglCopyBuffers(dpy, window, pixmap_of(same)), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_SURFACE);
    recording.create_image_from_buffer = g_log.gbm->create_image_from_buffer;
    // Both pixmaps have to be gone before TearDown counts handles and destroys the device.
    drop_pixmap(same);
    drop_pixmap(other);
}

// A pbuffer keeps its pixels in the GPU's tiled layout; eglCopyBuffers
// gives a pixmap the pixels GL reads from it, not the tiles' bytes in
// memory order.
TEST_F(EglWindowSwap, CopyBuffersGivesAPbufferAsGlReadsIt)
{
    // One config for both surface types, so the pbuffer and the pixmap made from it share a pixel
    // format.
    const EGLint want[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT | EGL_PBUFFER_BIT, EGL_NATIVE_VISUAL_ID,
                           static_cast<EGLint>(DRM_FORMAT_XRGB8888), EGL_RED_SIZE, 8, EGL_NONE};
    EGLConfig both = nullptr;
    EGLint count = 0;
    ASSERT_EQ(L.eglChooseConfig(dpy, want, &both, 1, &count), EGL_TRUE);
    ASSERT_EQ(count, 1);
    const EGLint size[] = {EGL_WIDTH, kWidth, EGL_HEIGHT, kHeight, EGL_NONE};
    // Kept in window so that Surface() and TearDown work on the pbuffer as they do on a window.
    window = L.eglCreatePbufferSurface(dpy, both, size);
    ASSERT_NE(window, EGL_NO_SURFACE) << std::hex << L.eglGetError();
    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    context = L.eglCreateContext(dpy, both, EGL_NO_CONTEXT, version);
    ASSERT_NE(context, EGL_NO_CONTEXT);
    ASSERT_EQ(L.eglMakeCurrent(dpy, window, window, context), EGL_TRUE);
    // Unlike a window, a pbuffer has its buffer as soon as it is current.
    egl_color_buffer* pixels = Surface()->current_buffer;
    ASSERT_NE(pixels, nullptr);
    // A premise of the test: in a linear layout memory order and pixel order would agree, and the
    // comparison would prove nothing.
    ASSERT_NE((egl_color_buffer_get_format(pixels) >> 24) & 0xF, 0u) << "a tiled layout";

    // Bytes that differ from texel to texel, written where the device
    // keeps the buffer (its GPU address is its CPU address).
    auto* memory = reinterpret_cast<uint8_t*>(pixels->planes[0].allocation.address);
    ASSERT_NE(memory, nullptr);
    // The multiplier changes the value from byte to byte, but alone it would repeat every 256
    // bytes. The shifted term adds one per block of 256, so byte 0 is 0 and byte 256 is 1.
    for (uint64_t i = 0; i < pixels->plane_size[0]; ++i) {
        memory[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    }
    using ReadPixels = void (*)(int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t, void*);
    // GL entry points are fetched at run time through EGL, hence the local function type.
    auto read_pixels = reinterpret_cast<ReadPixels>(L.eglGetProcAddress("glReadPixels"));
    ASSERT_NE(read_pixels, nullptr);
    std::vector<uint8_t> rgba(static_cast<size_t>(kWidth) * kHeight * 4);
    read_pixels(0, 0, kWidth, kHeight, 0x1908 /* GL_RGBA */, 0x1401 /* GL_UNSIGNED_BYTE */, rgba.data());
    // The first and last pixel must differ, or a read that gave one flat colour could pass the
    // comparison below.
    ASSERT_NE(std::vector<uint8_t>(rgba.begin(), rgba.begin() + 4), std::vector<uint8_t>(rgba.end() - 4, rgba.end()))
        << "GL reads the pattern";

    auto* display = static_cast<egl_display*>(dpy);
    TestPixmap pixmap;
    pixmap.surface = L.gbm_surface_create(device, kWidth, kHeight, DRM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    uint64_t pixmap_format = 0;
    ASSERT_EQ(g_log.gbm->create_window_surface(display->connection, pixmap.surface, nullptr,
                                               static_cast<const egl_config*>(both), &pixmap.window, &pixmap_format,
                                               0),
              EGL_SUCCESS);
    recording.create_image_from_buffer = PixmapImage;
    ASSERT_EQ(L.eglCopyBuffers(dpy, window, reinterpret_cast<EGLNativePixmapType>(&pixmap)), EGL_TRUE)
        << std::hex << L.eglGetError();
    ASSERT_NE(pixmap.last, nullptr);
    const std::vector<uint8_t> copied = ReadRows(pixmap.last, kHeight, kWidth * 4);
    // Equal sizes keep the indexing below inside both arrays: 64 * 32 * 4 = 8192 bytes each.
    ASSERT_EQ(copied.size(), rgba.size());
    // GL's rows run bottom up from the buffer's first row as the pixmap's
    // do; XRGB8888 keeps blue, green, red in its first three bytes.
    uint32_t wrong = 0;
    // Mismatches are summed, so a wrong layout gives one failure with a count and not up to 6144
    // of them.
    for (size_t texel = 0; texel < copied.size() / 4; ++texel) {
        for (uint32_t c = 0; c < 3; ++c) {
            // Red, c = 0, is byte 2 of the copy and byte 0 of GL's pixel; blue, c = 2, is byte 0
            // against byte 2. The fourth byte is left out because XRGB8888 does not define it.
            wrong += copied[texel * 4 + 2 - c] != rgba[texel * 4 + c] ? 1 : 0;
        }
    }
    EXPECT_EQ(wrong, 0u) << "channels that differ from GL's read";
    recording.create_image_from_buffer = g_log.gbm->create_image_from_buffer;
    L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    g_log.gbm->destroy_window_surface(display->connection, pixmap.window);
    L.gbm_surface_destroy(pixmap.surface);
}

}  // namespace
