// EGL syncs over a GL fence the test controls, and the dma-buf importer's
// format words and plane layout, inside this process's copy of the EGL
// layer (the default display).
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <libdrm/drm_fourcc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gles/egl/egl_client_api.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_entries.h"
#include "gles/egl/egl_image.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/egl/egl_thread.h"
#include "gles/egl/winsys/winsys_dmabuf_import.h"

namespace sync_import_unit {

// Bounds the fake fence's own wait as well as the test's waits, so a lost wake-up ends as a failed
// assertion and not as a hang.
constexpr auto kWaitLimit = std::chrono::seconds(10);

// A GL fence the test signals; waits block until it is.
struct FakeFence {
    std::mutex mutex;
    std::condition_variable changed;
    bool signalled = false;
    int forced_result = -1;  // a result to return instead of waiting
    // Threads blocked inside ClientWait. It rises under the mutex before the wait gives that mutex
    // up, so a test that sees it above 0 knows Signal can wake the waiter.
    int waiting = 0;
    int releases = 0;
    gles_fence_wait last_wait = {};
    int handle = 0;  // what the fence pointer names; the GL layer's record stays opaque
};

// The table's functions get no user pointer, so they find the fixture's fence here. It must stay
// set from before the sync is created until after eglTerminate, since Create and Release
// dereference it.
FakeFence* g_fence = nullptr;

// Each call returns the address of the same handle, so all syncs of a test share one fence. The
// pointer is an identity only; the other fakes ignore it and go through g_fence.
gles_fence_sync* Create(gles_context*, int, uint32_t)
{
    return reinterpret_cast<gles_fence_sync*>(&g_fence->handle);
}
void Release(gles_fence_sync*)
{
    std::lock_guard<std::mutex> lock(g_fence->mutex);
    ++g_fence->releases;
    g_fence->changed.notify_all();
}
// The order of the checks is the rule: a forced result wins, then a signalled fence, then a zero
// timeout, and only what is left blocks. The arguments are recorded before these checks, so
// last_wait is current even when the call returns at once.
int ClientWait(gles_context*, gles_fence_sync*, const gles_fence_wait* wait)
{
    std::unique_lock<std::mutex> lock(g_fence->mutex);
    g_fence->last_wait = *wait;
    if (g_fence->forced_result >= 0) {
        return g_fence->forced_result;
    }
    if (g_fence->signalled) {
        return GLES_FENCE_ALREADY_SIGNALLED;
    }
    // A poll must not reach the wait below. wait_forever is tested too, because a forever wait has
    // to block whatever timeout_ns holds.
    if (wait->wait_forever == 0 && wait->timeout_ns == 0) {
        return GLES_FENCE_TIMEOUT_EXPIRED;
    }
    ++g_fence->waiting;
    g_fence->changed.notify_all();
    // The wait drops the mutex, which lets Signal take it. A finite timeout_ns is not measured:
    // 1000 ns would also block until the signal or kWaitLimit, so the test with a finite timeout
    // sets forced_result.
    g_fence->changed.wait_for(lock, kWaitLimit, [] { return g_fence->signalled; });
    --g_fence->waiting;
    return g_fence->signalled ? GLES_FENCE_SIGNALLED : GLES_FENCE_TIMEOUT_EXPIRED;
}
int ServerWait(gles_context*, gles_fence_sync*, uint32_t)
{
    return 0;
}
int Status(gles_fence_sync*)
{
    std::lock_guard<std::mutex> lock(g_fence->mutex);
    return g_fence->signalled ? 1 : 0;
}

// Filled by position, so the field order of egl_gl_object_ops decides which fake lands where.
const egl_gl_object_ops kObjects = {nullptr, nullptr, nullptr, nullptr, Create, Release, ClientWait, ServerWait, Status};

class EglSyncUnit : public testing::Test {
protected:
    // The fake table has to be registered before the sync is made, since the fence is created
    // through it. Only objects is replaced; the other entries are copied from the registered
    // table, so contexts still come from the real GL layer.
    void SetUp() override
    {
        g_fence = &fence;
        saved = egl_client_api_get();
        ASSERT_NE(saved->context, nullptr);
        table = *saved;
        table.objects = &kObjects;
        egl_client_api_register(&table);
        dpy = eglGetDisplay(EGL_DEFAULT_DISPLAY);
        ASSERT_EQ(eglInitialize(dpy, nullptr, nullptr), EGL_TRUE);
        context = eglCreateContext(dpy, nullptr, EGL_NO_CONTEXT, nullptr);
        ASSERT_NE(context, EGL_NO_CONTEXT);
        ASSERT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, context), EGL_TRUE);
        sync = eglCreateSyncKHR(dpy, EGL_SYNC_FENCE_KHR, nullptr);
        ASSERT_NE(sync, EGL_NO_SYNC_KHR);
    }
    // The order counts. The context is unbound before it is destroyed, because a current context
    // is only marked for deletion. The display is terminated while the fake table is still
    // registered, so a sync left over can still reach Release, and g_fence is cleared last for the
    // same reason.
    void TearDown() override
    {
        eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(dpy, context);
        eglTerminate(dpy);
        egl_client_api_register(saved);
        g_fence = nullptr;
    }
    // Setting the flag under the mutex keeps it from falling between the waiter's check and its
    // sleep, where the notification would be lost.
    void Signal()
    {
        std::lock_guard<std::mutex> lock(fence.mutex);
        fence.signalled = true;
        fence.changed.notify_all();
    }
    bool WaitUntilWaiting()
    {
        std::unique_lock<std::mutex> lock(fence.mutex);
        return fence.changed.wait_for(lock, kWaitLimit, [this] { return fence.waiting > 0; });
    }

    FakeFence fence;
    const egl_client_api* saved = nullptr;
    egl_client_api table = {};
    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSyncKHR sync = EGL_NO_SYNC_KHR;
};

TEST_F(EglSyncUnit, AnUnsignalledFenceTimesOutAtOnceAndAForeverWaitEndsWhenItSignals)
{
    EGLint status = 0;
    ASSERT_EQ(eglGetSyncAttribKHR(dpy, sync, EGL_SYNC_STATUS_KHR, &status), EGL_TRUE);
    EXPECT_EQ(status, EGL_UNSIGNALED_KHR);
    // An expired poll is a result and not an error, so EGL_SUCCESS is expected after it.
    EXPECT_EQ(eglClientWaitSyncKHR(dpy, sync, 0, 0), EGL_TIMEOUT_EXPIRED_KHR);
    EXPECT_EQ(eglGetError(), EGL_SUCCESS);
    EXPECT_EQ(fence.last_wait.wait_forever, 0u);
    EXPECT_EQ(fence.last_wait.flush, 0u);

    // std::launch::async makes this a real thread. A deferred task would start only at get(), and
    // WaitUntilWaiting would run out.
    std::future<EGLint> waited = std::async(std::launch::async, [this] {
        EGLint result = eglClientWaitSyncKHR(dpy, sync, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR, EGL_FOREVER_KHR);
        eglReleaseThread();
        return result;
    });
    ASSERT_TRUE(WaitUntilWaiting());
    // The waiter holds its own reference: destroying the sync now leaves
    // the fence to it.
    EXPECT_EQ(eglDestroySyncKHR(dpy, sync), EGL_TRUE);
    {
        std::lock_guard<std::mutex> lock(fence.mutex);
        EXPECT_EQ(fence.releases, 0);
    }
    Signal();
    ASSERT_EQ(waited.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_EQ(waited.get(), EGL_CONDITION_SATISFIED_KHR);
    // No lock is needed from here on: the worker has returned, and get() orders its writes before
    // these reads.
    EXPECT_EQ(fence.last_wait.wait_forever, 1u);
    EXPECT_EQ(fence.last_wait.flush, 1u);
    EXPECT_EQ(fence.releases, 1);
}

TEST_F(EglSyncUnit, WaitResultsMapToTheirStatus)
{
    // Both signalled results and the failed wait give EGL_CONDITION_SATISFIED_KHR. The value 9 is
    // none of the named results and must become EGL_FALSE instead of passing through.
    const struct {
        int result;
        EGLint status;
    } table_rows[] = {{GLES_FENCE_ALREADY_SIGNALLED, EGL_CONDITION_SATISFIED_KHR},
                      {GLES_FENCE_TIMEOUT_EXPIRED, EGL_TIMEOUT_EXPIRED_KHR},
                      {GLES_FENCE_SIGNALLED, EGL_CONDITION_SATISFIED_KHR},
                      {GLES_FENCE_WAIT_FAILED, EGL_CONDITION_SATISFIED_KHR},
                      {9, EGL_FALSE}};
    for (const auto& row : table_rows) {
        SCOPED_TRACE(row.result);
        fence.forced_result = row.result;
        EXPECT_EQ(eglClientWaitSyncKHR(dpy, sync, 0, 1000), row.status);
        EXPECT_EQ(fence.last_wait.timeout_ns, 1000u);
    }
    EXPECT_EQ(eglDestroySyncKHR(dpy, sync), EGL_TRUE);
    // A single release after five waits and the destruction shows that each wait gave its
    // reference back.
    EXPECT_EQ(fence.releases, 1);
}

// A dma-buf of the given size for the importer.
int MakeBuffer(size_t size)
{
    int fd = memfd_create("dmabuf", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class DmaBufImportUnit : public testing::Test {
protected:
    void SetUp() override
    {
        dpy = eglGetDisplay(EGL_DEFAULT_DISPLAY);
        ASSERT_EQ(eglInitialize(dpy, nullptr, nullptr), EGL_TRUE);
        // This is more than the layouts here describe: 100 rows of 256 bytes are 25600. A refusal
        // is therefore about the attributes and not about a file that is too short.
        fd = MakeBuffer(1 << 20);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        close(fd);
        eglTerminate(dpy);
    }
    // Puts the pairs in a fixed order, then the extra pairs, then EGL_NONE. Index 9 is the offset
    // of plane 0, which the bottom-up test overwrites by index, so no pair may be moved or added
    // in front of it.
    std::vector<EGLint> List(EGLint width, EGLint height, uint32_t fourcc, EGLint pitch, std::vector<EGLint> extra = {})
    {
        std::vector<EGLint> list = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_LINUX_DRM_FOURCC_EXT,
                                    static_cast<EGLint>(fourcc), EGL_DMA_BUF_PLANE0_FD_EXT, fd,
                                    EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0, EGL_DMA_BUF_PLANE0_PITCH_EXT, pitch};
        list.insert(list.end(), extra.begin(), extra.end());
        list.push_back(EGL_NONE);
        return list;
    }
    EGLDisplay dpy = EGL_NO_DISPLAY;
    int fd = -1;
};

constexpr EGLint kModLo = EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT;
constexpr EGLint kModHi = EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT;

TEST_F(DmaBufImportUnit, FormatWordsFollowTheFourccTheModifierAndTheHints)
{
    auto* display = static_cast<egl_display*>(dpy);
    // For 64x64 the luma plane takes 64 * 64 = 4096 bytes, so the chroma plane starts there in the
    // same file.
    const std::vector<EGLint> nv12_planes = {EGL_DMA_BUF_PLANE1_FD_EXT, fd, EGL_DMA_BUF_PLANE1_OFFSET_EXT, 64 * 64,
                                             EGL_DMA_BUF_PLANE1_PITCH_EXT, 64};
    auto with = [&](std::vector<EGLint> a, std::vector<EGLint> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Rows that expect an error carry word 0, which is not compared. For NV12 the hints change
    // only the part above the low 32 bits: 0x30, 0x48 and 0x38 over the same 0x008CB000. The
    // modifier counts at 64x64 but is dropped at 32x32, where XR24 gets its linear word 0x2CA0A.
    // The pitch cases sit one byte below the limit: YV12 of width 64 needs 32 bytes per chroma
    // row, so 31 fails, and YUYV needs 64 * 2 = 128, so 127 fails.
    const struct {
        const char* name;
        std::vector<EGLint> list;
        EGLint error;
        uint64_t word;
    } cases[] = {
        {"XR24 linear", List(64, 64, DRM_FORMAT_XRGB8888, 256), EGL_SUCCESS, 0x2CA0A},
        // The compressed layout's header plane, then its body plane.
        {"XR24 64x64 with a modifier folds onto XB24",
         List(64, 64, DRM_FORMAT_XRGB8888, 32,
              {kModLo, 2, kModHi, 0x09000000, EGL_DMA_BUF_PLANE1_FD_EXT, fd, EGL_DMA_BUF_PLANE1_OFFSET_EXT, 4096,
               EGL_DMA_BUF_PLANE1_PITCH_EXT, 1024}),
         EGL_SUCCESS, 0x303017A88},
        {"AB24 with a modifier and no body plane",
         List(64, 64, DRM_FORMAT_ABGR8888, 32, {kModLo, 2, kModHi, 0x09000000}), EGL_BAD_PARAMETER, 0},
        {"XR24 32x32 drops the modifier", List(32, 32, DRM_FORMAT_XRGB8888, 128, {kModLo, 2, kModHi, 0x09000000}),
         EGL_SUCCESS,
         0x2CA0A},
        {"NV12 by default: 601 narrow", List(64, 64, DRM_FORMAT_NV12, 64, nv12_planes), EGL_SUCCESS, 0x30008CB000},
        {"NV12 709 full",
         List(64, 64, DRM_FORMAT_NV12, 64,
              with(nv12_planes, {EGL_YUV_COLOR_SPACE_HINT_EXT, EGL_ITU_REC709_EXT, EGL_SAMPLE_RANGE_HINT_EXT,
                                 EGL_YUV_FULL_RANGE_EXT})),
         EGL_SUCCESS, 0x48008CB000},
        {"NV12 2020 full uses the 601 word",
         List(64, 64, DRM_FORMAT_NV12, 64,
              with(nv12_planes, {EGL_YUV_COLOR_SPACE_HINT_EXT, EGL_ITU_REC2020_EXT, EGL_SAMPLE_RANGE_HINT_EXT,
                                 EGL_YUV_FULL_RANGE_EXT})),
         EGL_SUCCESS, 0x38008CB000},
        {"NV12 64x64 with a modifier",
         List(64, 64, DRM_FORMAT_NV12, 64, with(nv12_planes, {kModLo, 2, kModHi, 0x09000000})),
         EGL_BAD_PARAMETER, 0},
        {"NV12 32x32 drops the modifier",
         List(32, 32, DRM_FORMAT_NV12, 32,
              {EGL_DMA_BUF_PLANE1_FD_EXT, fd, EGL_DMA_BUF_PLANE1_OFFSET_EXT, 32 * 32, EGL_DMA_BUF_PLANE1_PITCH_EXT, 32,
               kModLo, 2, kModHi, 0x09000000}),
         EGL_SUCCESS, 0x30008CB000},
        {"an unknown colour space",
         List(64, 64, DRM_FORMAT_NV12, 64, with(nv12_planes, {EGL_YUV_COLOR_SPACE_HINT_EXT, 1})),
         EGL_BAD_ATTRIBUTE, 0},
        {"an unknown siting",
         List(64, 64, DRM_FORMAT_NV12, 64, with(nv12_planes, {EGL_YUV_CHROMA_VERTICAL_SITING_HINT_EXT, 1})),
         EGL_BAD_ATTRIBUTE, 0},
        {"NV12 without plane 1", List(64, 64, DRM_FORMAT_NV12, 64), EGL_BAD_PARAMETER, 0},
        // Three planes; the colour space and range survive the GL format
        // layer's description of the word.
        {"YV12 709 full",
         List(64, 64, DRM_FORMAT_YVU420, 64,
              {EGL_DMA_BUF_PLANE1_FD_EXT, fd, EGL_DMA_BUF_PLANE1_OFFSET_EXT, 64 * 64, EGL_DMA_BUF_PLANE1_PITCH_EXT, 32,
               EGL_DMA_BUF_PLANE2_FD_EXT, fd, EGL_DMA_BUF_PLANE2_OFFSET_EXT, 64 * 64 + 32 * 32,
               EGL_DMA_BUF_PLANE2_PITCH_EXT, 32, EGL_YUV_COLOR_SPACE_HINT_EXT, EGL_ITU_REC709_EXT,
               EGL_SAMPLE_RANGE_HINT_EXT, EGL_YUV_FULL_RANGE_EXT}),
         EGL_SUCCESS, 0x4C008CA000},
        {"YV12 chroma rows shorter than half the width",
         List(64, 64, DRM_FORMAT_YVU420, 64,
              {EGL_DMA_BUF_PLANE1_FD_EXT, fd, EGL_DMA_BUF_PLANE1_OFFSET_EXT, 64 * 64, EGL_DMA_BUF_PLANE1_PITCH_EXT, 31,
               EGL_DMA_BUF_PLANE2_FD_EXT, fd, EGL_DMA_BUF_PLANE2_OFFSET_EXT, 64 * 64 + 32 * 32,
               EGL_DMA_BUF_PLANE2_PITCH_EXT, 32}),
         EGL_BAD_PARAMETER, 0},
        {"YUYV: one plane of two-texel samples", List(64, 64, DRM_FORMAT_YUYV, 128), EGL_SUCCESS, 0x30004C8000},
        {"YUYV rows shorter than two bytes a texel", List(64, 64, DRM_FORMAT_YUYV, 127), EGL_BAD_PARAMETER, 0},
        {"a negative width", List(-1, 64, DRM_FORMAT_XRGB8888, 256), EGL_BAD_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as a marker that is not null, so that a refused import is seen to have written
        // null.
        egl_color_buffer* buffer = reinterpret_cast<egl_color_buffer*>(1);
        EXPECT_EQ(winsys_import_dmabuf_image(display, nullptr, c.list.data(), &buffer), c.error);
        if (c.error != EGL_SUCCESS) {
            EXPECT_EQ(buffer, nullptr);
            continue;
        }
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(egl_color_buffer_get_format(buffer), c.word);
        egl_color_buffer_release(buffer);
    }
}

TEST_F(DmaBufImportUnit, ABottomUpPlaneStartsAtItsLastRow)
{
    auto* display = static_cast<egl_display*>(dpy);
    std::vector<EGLint> list = List(64, 100, DRM_FORMAT_XRGB8888, -256);
    // Index 9 is the plane 0 offset. Row 0 starts at 256 * 99 = 25344 and each next row lies 256
    // bytes lower, so row 99 starts at 0. That is why the view is expected with offset 0, the
    // positive stride 256 and the inverted flag.
    list[9] = 256 * 99;  // the offset names the first row in memory order
    egl_color_buffer* buffer = nullptr;
    ASSERT_EQ(winsys_import_dmabuf_image(display, nullptr, list.data(), &buffer), EGL_SUCCESS);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(egl_color_buffer_is_y_inverted(buffer), 1u);
    EXPECT_EQ(buffer->views[0].stride, 256u);
    EXPECT_EQ(buffer->views[0].offset, 0u);
    egl_color_buffer_release(buffer);
    // A bottom-up plane whose last row would lie before the buffer.
    list[9] = 256 * 98;
    // Row 99 would now start at 25088 - 25344 = -256. buffer still holds the pointer released
    // above, so the null check after this call proves that the refusal cleared it.
    EXPECT_EQ(winsys_import_dmabuf_image(display, nullptr, list.data(), &buffer), EGL_BAD_PARAMETER);
    EXPECT_EQ(buffer, nullptr);
}

// What GL objects do with an image: take its storage while the image's
// display is current, keep the reference record and the storage past
// eglDestroyImageKHR.
TEST_F(DmaBufImportUnit, GlObjectsKeepTheStorageAndTheRecordPastDestruction)
{
    std::vector<EGLint> list = List(64, 64, DRM_FORMAT_XRGB8888, 256);
    EGLImageKHR handle = eglCreateImageKHR(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, list.data());
    ASSERT_NE(handle, EGL_NO_IMAGE_KHR) << std::hex << eglGetError();
    auto* image = static_cast<egl_image*>(handle);
    int32_t crop[4];
    int32_t full_width = 0;
    int32_t full_height = 0;
    EXPECT_EQ(egl_image_get_crop(image, crop, &full_width, &full_height), 0);
    // No current context: no display to find the image on.
    EXPECT_EQ(egl_image_acquire_surface(image), nullptr);

    EGLContext context = eglCreateContext(dpy, nullptr, EGL_NO_CONTEXT, nullptr);
    ASSERT_NE(context, EGL_NO_CONTEXT);
    // Acquiring the surface looks for the image on the current context's display, so the call that
    // returned null above works once this context is bound.
    ASSERT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, context), EGL_TRUE);
    cobj_surface* surface = egl_image_acquire_surface(image);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(cobj_surface_get_width(surface), 64u);
    EXPECT_EQ(egl_image_alt_changed(image), 0);
    egl_image_ref* record = egl_image_ref_acquire(image);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(egl_image_ref_get_image(record), image);

    EXPECT_EQ(eglDestroyImageKHR(dpy, handle), EGL_TRUE);
    // Destruction cleared the pointer in the record, so a holder that asks the record first reads
    // null and not a dangling image.
    EXPECT_EQ(egl_image_ref_get_image(record), nullptr);
    // The context is still current here, so this null comes from the image being gone and not from
    // a missing display.
    EXPECT_EQ(egl_image_acquire_surface(image), nullptr);
    // The storage is still the GL object's.
    EXPECT_EQ(cobj_surface_get_height(surface), 64u);
    cobj_surface_release(surface);
    egl_image_ref_release(record);
    EXPECT_EQ(egl_image_ref_acquire(nullptr), nullptr);
    eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(dpy, context);
}

}  // namespace sync_import_unit
