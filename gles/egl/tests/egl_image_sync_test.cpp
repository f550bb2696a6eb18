// EGL fence syncs and dma-buf images through the built libzentgl.so, as an
// application uses them: a GBM display on the emulated render node, a GL
// context current on a pbuffer, GBM buffers exported with gbm_bo_get_fd
// and imported with eglCreateImageKHR.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libdrm/drm_fourcc.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gles/egl/egl_entries.h"
#include "gles/egl/tests/kmd_counts.h"
#include "gles/egl/tests/open_fds.h"
#include "gles/egl/tests/zentgl_exports.h"
#include "umd/utils/testsupport/buffer_sharing.h"
#include "gles/egl/winsys/gbm_api.h"
#include "platform/kmd/kmd_drm.h"

namespace image_sync_test {

using egl_test::AwaitFdChangesSince;
using egl_test::OpenFdTargets;

// Fixture for tests that drive EGL through the function table L on a GBM display. SetUp opens the
// node, device and display and records the live GEM handles. Each test then creates syncs or
// images, reads eglGetError straight after the call it checks, and compares snapshots of
// descriptors, allocations or handles to show that nothing is left behind. Tests that need a
// current context call MakeCurrent first; TearDown unbinds it and unwinds the rest in reverse
// order of creation.
class EglImageSync : public ZentglExportsTest {
protected:
    void SetUp() override
    {
        ZentglLibraryTest::SetUp();
        // A fatal assertion inside a helper returns only from that helper, so the wrapper is what
        // stops SetUp when the display fails to open.
        ASSERT_NO_FATAL_FAILURE(OpenGbmDisplay(node, device, dpy));
        // The baseline is taken once the display is open, so handles that belong to the display
        // itself do not count against a test.
        gems = egl_test::LiveGems();
    }

    void TearDown() override
    {
        // TearDown also runs after a SetUp that failed part way, so each resource is released only
        // if its member has left its initial value.
        if (dpy != EGL_NO_DISPLAY) {
            // EGL keeps a context and its surfaces alive while they are current, even through
            // eglTerminate. Unbinding first lets termination really destroy them.
            L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            // Compared while the display is still initialised, the same state in which SetUp took
            // the baseline.
            EXPECT_EQ(egl_test::GemsAddedSince(gems).size(), 0u);
            EXPECT_EQ(L.eglTerminate(dpy), EGL_TRUE);
        }
        // The display was made from this device and the device from the node, so the order is
        // display, device, node. Closing the node earlier would pull the descriptor from under the
        // other two.
        if (device != nullptr) {
            L.gbm_device_destroy(device);
        }
        if (node >= 0) {
            L.KmdClose(node);
        }
    }

    // A GLES 2 context current on a small pbuffer.
    void MakeCurrent()
    {
        // The bound API is per-thread state that eglCreateContext reads, so it has to be set
        // before the context is made.
        ASSERT_EQ(L.eglBindAPI(EGL_OPENGL_ES_API), EGL_TRUE);
        // The config has to allow both a pbuffer and a GLES 2 context, since the one config
        // returned serves for both calls below.
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        ASSERT_EQ(L.eglChooseConfig(dpy, want, &config, 1, &count), EGL_TRUE);
        ASSERT_EQ(count, 1);
        const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        context = L.eglCreateContext(dpy, config, EGL_NO_CONTEXT, version);
        ASSERT_NE(context, EGL_NO_CONTEXT) << std::hex << L.eglGetError();
        const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
        pbuffer = L.eglCreatePbufferSurface(dpy, config, size);
        ASSERT_NE(pbuffer, EGL_NO_SURFACE) << std::hex << L.eglGetError();
        // The assertions above return only from this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to avoid running on without a current context.
        ASSERT_EQ(L.eglMakeCurrent(dpy, pbuffer, pbuffer, context), EGL_TRUE) << std::hex << L.eglGetError();
    }

    // The initial values of node, device and dpy mean "not opened" to TearDown; changing them
    // changes what it releases.
    int node = -1;
    gbm_device* device = nullptr;
    EGLDisplay dpy = EGL_NO_DISPLAY;
    // No test destroys the context or the pbuffer. They stay current until TearDown unbinds them
    // and go with the display.
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface pbuffer = EGL_NO_SURFACE;
    std::vector<uint64_t> gems;  // the node's handles before the test
};

// Follows one fence through its whole life: refused without a context, created after a clear,
// waited on, queried, destroyed, and then refused by the entries that take a sync.
TEST_F(EglImageSync, AFenceAfterGlWorkIsSignalledAndWaitsReportIt)
{
    // Spells out the only condition a plain fence has by default; the tests that pass a null list
    // get the same one.
    const EGLint condition[] = {EGL_SYNC_CONDITION_KHR, EGL_SYNC_PRIOR_COMMANDS_COMPLETE_KHR, EGL_NONE};
    // No current context: nothing to fence.
    EXPECT_EQ(L.eglCreateSyncKHR(dpy, EGL_SYNC_FENCE_KHR, nullptr), EGL_NO_SYNC_KHR);
    // eglGetError returns the error of this thread's latest EGL call, so each check must directly
    // follow the call it belongs to.
    EXPECT_EQ(L.eglGetError(), EGL_BAD_MATCH);
    ASSERT_NO_FATAL_FAILURE(MakeCurrent());
    // Puts GL work ahead of the fence, so the fence has commands to follow.
    L.glClear(0x4000);
    EGLSyncKHR sync = L.eglCreateSyncKHR(dpy, EGL_SYNC_FENCE_KHR, condition);
    ASSERT_NE(sync, EGL_NO_SYNC_KHR) << std::hex << L.eglGetError();
    EXPECT_EQ(L.eglGetError(), EGL_SUCCESS);
    // The flush bit matters with an endless timeout: without it the fence could sit in an
    // unflushed command stream and the wait might never end.
    EXPECT_EQ(L.eglClientWaitSyncKHR(dpy, sync, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR, EGL_FOREVER_KHR),
              EGL_CONDITION_SATISFIED_KHR);
    // A zero timeout only polls. As the fence has already signalled, the answer is "satisfied" and
    // not "timeout expired".
    EXPECT_EQ(L.eglClientWaitSyncKHR(dpy, sync, 0, 0), EGL_CONDITION_SATISFIED_KHR);
    EXPECT_EQ(L.eglGetError(), EGL_SUCCESS);
    EGLint value = 0;
    const struct {
        EGLint attribute;
        EGLint value;
    } table[] = {{EGL_SYNC_TYPE_KHR, EGL_SYNC_FENCE_KHR},
                 {EGL_SYNC_CONDITION_KHR, EGL_SYNC_PRIOR_COMMANDS_COMPLETE_KHR},
                 {EGL_SYNC_STATUS_KHR, EGL_SIGNALED_KHR}};
    // Each attribute is read into the same variable, so a query that returned EGL_TRUE without
    // writing would leave the previous row's value and fail the comparison.
    for (const auto& row : table) {
        SCOPED_TRACE(row.attribute);
        EXPECT_EQ(L.eglGetSyncAttribKHR(dpy, sync, row.attribute, &value), EGL_TRUE);
        EXPECT_EQ(value, row.value);
    }
    // The server-side wait defines no flags, so zero is the one accepted value and the same call
    // with 1 is a bad parameter.
    EXPECT_EQ(L.eglWaitSyncKHR(dpy, sync, 0), EGL_TRUE);
    EXPECT_EQ(L.eglWaitSyncKHR(dpy, sync, 1), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(L.eglDestroySyncKHR(dpy, sync), EGL_TRUE);
    // A destroyed sync is no longer known: every entry refuses it.
    EXPECT_EQ(L.eglClientWaitSyncKHR(dpy, sync, 0, EGL_FOREVER_KHR), EGL_FALSE);
    // The refused wait above returns EGL_FALSE, which differs from both the satisfied and the
    // timed-out result, so a caller can tell an unknown sync from a slow one.
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(L.eglGetSyncAttribKHR(dpy, sync, EGL_SYNC_STATUS_KHR, &value), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(L.eglDestroySyncKHR(dpy, sync), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
}

// Checks which creation attributes and queries a fence sync accepts, and that refused creations
// leave no descriptor open.
TEST_F(EglImageSync, SyncAttributesAndTypesOutsideTheFenceAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(MakeCurrent());
    // The implicit-external condition is accepted at creation, but the sync then reports the
    // ordinary prior-commands condition, as the query below shows.
    const EGLint external[] = {EGL_SYNC_CONDITION_KHR, EGL_SYNC_PRIOR_COMMANDS_IMPLICIT_EXTERNAL_ARM, EGL_NONE};
    EGLSyncKHR sync = L.eglCreateSyncKHR(dpy, EGL_SYNC_FENCE_KHR, external);
    ASSERT_NE(sync, EGL_NO_SYNC_KHR);
    EGLint value = 0;
    EXPECT_EQ(L.eglGetSyncAttribKHR(dpy, sync, EGL_SYNC_CONDITION_KHR, &value), EGL_TRUE);
    EXPECT_EQ(value, EGL_SYNC_PRIOR_COMMANDS_COMPLETE_KHR);
    // This sync is not a native fence, so asking for a fence descriptor is an attribute error, not
    // a parameter error.
    EXPECT_EQ(L.eglGetSyncAttribKHR(dpy, sync, EGL_SYNC_NATIVE_FENCE_FD_ANDROID, &value), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ATTRIBUTE);
    // The attribute is valid here; only the missing place to store the value makes the call fail.
    EXPECT_EQ(L.eglGetSyncAttribKHR(dpy, sync, EGL_SYNC_TYPE_KHR, nullptr), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(L.eglDestroySyncKHR(dpy, sync), EGL_TRUE);

    // The status can be queried but not set, so naming it in a creation list is refused.
    const EGLint other_attribute[] = {EGL_SYNC_STATUS_KHR, EGL_SIGNALED_KHR, EGL_NONE};
    // EGL_SIGNALED_KHR is a genuine EGL value, but a status and not a condition.
    const EGLint bad_condition[] = {EGL_SYNC_CONDITION_KHR, EGL_SIGNALED_KHR, EGL_NONE};
    // Both entries carry the same valid value, so it is the repetition alone that is refused.
    const EGLint two_conditions[] = {EGL_SYNC_CONDITION_KHR, EGL_SYNC_PRIOR_COMMANDS_COMPLETE_KHR,
                                     EGL_SYNC_CONDITION_KHR, EGL_SYNC_PRIOR_COMMANDS_COMPLETE_KHR, EGL_NONE};
    const struct {
        const char* name;
        EGLenum type;
        const EGLint* attributes;
    } refused[] = {{"another attribute", EGL_SYNC_FENCE_KHR, other_attribute},
                   {"another condition", EGL_SYNC_FENCE_KHR, bad_condition},
                   {"two conditions", EGL_SYNC_FENCE_KHR, two_conditions},
                   {"a native fence type", EGL_SYNC_NATIVE_FENCE_ANDROID, nullptr}};
    // Taken after the first sync is destroyed, so the comparison after the loop covers only the
    // refused creations.
    const auto fds = OpenFdTargets();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(L.eglCreateSyncKHR(dpy, c.type, c.attributes), EGL_NO_SYNC_KHR);
        EXPECT_EQ(L.eglGetError(), EGL_BAD_ATTRIBUTE);
    }
    EXPECT_EQ(AwaitFdChangesSince(fds), "");
    // A sync of this display is unknown to another.
    sync = L.eglCreateSyncKHR(dpy, EGL_SYNC_FENCE_KHR, nullptr);
    ASSERT_NE(sync, EGL_NO_SYNC_KHR);
    // A null handle names no sync and gets the same error as a destroyed one.
    EXPECT_EQ(L.eglDestroySyncKHR(dpy, nullptr), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    // Termination takes the syncs still listed with it.
}

// Separates the two waits: eglWaitSyncKHR makes the current context wait, while
// eglClientWaitSyncKHR blocks the calling thread.
TEST_F(EglImageSync, WaitSyncNeedsACurrentContext)
{
    ASSERT_NO_FATAL_FAILURE(MakeCurrent());
    EGLSyncKHR sync = L.eglCreateSyncKHR(dpy, EGL_SYNC_FENCE_KHR, nullptr);
    ASSERT_NE(sync, EGL_NO_SYNC_KHR);
    // Only the binding is released here. The sync belongs to the display, so it stays usable
    // without the context that was current when it was made.
    ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(L.eglWaitSyncKHR(dpy, sync, 0), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_MATCH);
    // A client wait needs no context.
    EXPECT_EQ(L.eglClientWaitSyncKHR(dpy, sync, 0, 0), EGL_CONDITION_SATISFIED_KHR);
    EXPECT_EQ(L.eglDestroySyncKHR(dpy, sync), EGL_TRUE);
}

// Checks that a sync is found by display and handle, not by thread: another thread can use it,
// racing destroys have one winner, and a second display does not know it.
TEST_F(EglImageSync, SyncsAreSharedAcrossThreadsAndDestroyedOnce)
{
    ASSERT_NO_FATAL_FAILURE(MakeCurrent());
    EGLSyncKHR sync = L.eglCreateSyncKHR(dpy, EGL_SYNC_FENCE_KHR, nullptr);
    ASSERT_NE(sync, EGL_NO_SYNC_KHR);
    // Another thread, with no context of its own, waits on and reads the
    // sync this thread made; each thread keeps its own error.
    EGLint waited = 0;
    // All three results start at zero, which equals none of the expected values, so a reader whose
    // calls did nothing would fail the checks.
    EGLint status = 0;
    EGLint error = 0;
    std::thread reader([&] {
        waited = L.eglClientWaitSyncKHR(dpy, sync, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR, EGL_FOREVER_KHR);
        L.eglGetSyncAttribKHR(dpy, sync, EGL_SYNC_STATUS_KHR, &status);
        // The result is dropped because the error is what counts: this thread has no current
        // context, so the call must leave EGL_BAD_MATCH for the next line to read.
        L.eglWaitSyncKHR(dpy, sync, 0);
        error = L.eglGetError();
    });
    // The lambda writes through references to these locals, so they may be read only after the
    // join.
    reader.join();
    EXPECT_EQ(waited, EGL_CONDITION_SATISFIED_KHR);
    EXPECT_EQ(status, EGL_SIGNALED_KHR);
    EXPECT_EQ(error, EGL_BAD_MATCH);
    // The reader's failed call must not show up in this thread's error.
    EXPECT_EQ(L.eglGetError(), EGL_SUCCESS);

    // Threads racing to destroy one sync: exactly one succeeds, the others
    // find it gone, and nothing is freed twice.
    constexpr int kThreads = 4;
    // A start barrier: each thread counts itself in and spins until all four have arrived, so the
    // destroys overlap as closely as possible instead of running one after another.
    std::atomic<int> ready{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            // The error is read on the thread that made the call. A failure with some other error
            // is counted in neither total, and the sums below would then fall short of four.
            if (L.eglDestroySyncKHR(dpy, sync) == EGL_TRUE) {
                destroyed.fetch_add(1);
            } else if (L.eglGetError() == EGL_BAD_PARAMETER) {
                refused.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // With four threads the only passing outcome is one success and three refusals.
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(refused.load(), kThreads - 1);

    // A sync is known only to the display that made it.
    const int other_node = L.KmdOpen("/dev/dri/renderD128", O_RDWR | O_CLOEXEC);
    ASSERT_GE(other_node, 0);
    // This second node, device and display are local to the test, so the test itself releases them
    // at its end; TearDown knows only the fixture's own.
    gbm_device* other_device = L.gbm_create_device(other_node);
    ASSERT_NE(other_device, nullptr);
    EGLDisplay other = L.eglGetPlatformDisplayEXT(EGL_PLATFORM_GBM_KHR, other_device, nullptr);
    ASSERT_NE(other, EGL_NO_DISPLAY);
    // Two devices must give two displays; with one shared display the refusals below would prove
    // nothing.
    ASSERT_NE(other, dpy);
    ASSERT_EQ(L.eglInitialize(other, nullptr, nullptr), EGL_TRUE);
    // A fence follows the current context, which is not the other display's.
    const std::vector<uint64_t> before = egl_test::LiveAllocations();
    EXPECT_EQ(L.eglCreateSyncKHR(other, EGL_SYNC_FENCE_KHR, nullptr), EGL_NO_SYNC_KHR);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_MATCH);
    // The refusal must come without leaving behind an allocation made for the fence.
    EXPECT_TRUE(egl_test::AllocationsAddedSince(before).empty());
    // The variable still held the handle destroyed in the race, so a live sync is made for the
    // cross-display checks.
    sync = L.eglCreateSyncKHR(dpy, EGL_SYNC_FENCE_KHR, nullptr);
    ASSERT_NE(sync, EGL_NO_SYNC_KHR);
    EGLint value = 0;
    EXPECT_EQ(L.eglGetSyncAttribKHR(other, sync, EGL_SYNC_TYPE_KHR, &value), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(L.eglClientWaitSyncKHR(other, sync, 0, 0), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(L.eglDestroySyncKHR(other, sync), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    // Succeeds only if the refused calls on the other display left the sync untouched.
    EXPECT_EQ(L.eglDestroySyncKHR(dpy, sync), EGL_TRUE);
    EXPECT_EQ(L.eglTerminate(other), EGL_TRUE);
    // A terminated display knows no syncs.
    EXPECT_EQ(L.eglDestroySyncKHR(other, sync), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_NOT_INITIALIZED);
    // The device outlives the display made from it, and the node outlives the device.
    L.gbm_device_destroy(other_device);
    L.KmdClose(other_node);
}

// One plane of a dma-buf import, with offset and pitch in bytes. The descriptor is borrowed:
// nothing here closes it, and several planes may name the same one. A negative pitch describes
// rows stored bottom-up.
struct ImportPlane {
    int fd;
    EGLint offset;
    EGLint pitch;
};

// Builds the attribute list for an import without modifiers: size, fourcc, then descriptor, offset
// and pitch for each plane, ended by EGL_NONE. Values are passed through unchecked, so tests can
// also build lists that must be refused.
std::vector<EGLint> DmaBufAttributes(EGLint width, EGLint height, uint32_t fourcc, const std::vector<ImportPlane>& planes)
{
    std::vector<EGLint> list = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_LINUX_DRM_FOURCC_EXT,
                                static_cast<EGLint>(fourcc)};
    for (size_t p = 0; p < planes.size(); ++p) {
        // The descriptor, offset and pitch names of planes 0 to 2 are consecutive, three to a
        // plane: plane 1 starts at 0x3272 + 3 = 0x3275. The names for plane 3 are not in this run,
        // so the helper serves at most three planes.
        const EGLint first = EGL_DMA_BUF_PLANE0_FD_EXT + 3 * static_cast<EGLint>(p);
        list.insert(list.end(), {first, planes[p].fd, first + 1, planes[p].offset, first + 2, planes[p].pitch});
    }
    // Always the last element; a test that adds attributes has to remove it first and end the list
    // again.
    list.push_back(EGL_NONE);
    return list;
}

// Imports one buffer under three layouts, checks that each image holds an allocation until it is
// destroyed, and then that naming a context makes the same import fail.
TEST_F(EglImageSync, GbmBuffersImportAsDmaBufImages)
{
    gbm_bo* bo = L.gbm_bo_create(device, 64, 64, DRM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(bo, nullptr);
    // The exported descriptor belongs to the test, which closes it at the end; importing does not
    // take it over.
    const int fd = L.gbm_bo_get_fd(bo);
    ASSERT_GE(fd, 0);
    const EGLint pitch = static_cast<EGLint>(L.gbm_bo_get_stride_for_plane(bo, 0));
    const EGLint offset = static_cast<EGLint>(L.gbm_bo_get_offset(bo, 0));
    // NV12 of 64 x 64 laid out in the same buffer: luma rows of 64 bytes,
    // then half as many chroma rows.
    const struct {
        // In the two-plane case luma takes 64 * 64 = 4096 bytes and chroma 64 * 32 = 2048, ending
        // at 6144, well inside the buffer. The bottom-up case starts at the last row and steps
        // back: with a pitch of 256, row 0 lies 63 * 256 = 16128 bytes past the offset and row 63
        // at the offset itself.
        const char* name;
        uint32_t fourcc;
        std::vector<ImportPlane> planes;
    } cases[] = {{"one plane", DRM_FORMAT_XRGB8888, {{fd, offset, pitch}}},
                 {"two planes", DRM_FORMAT_NV12, {{fd, 0, 64}, {fd, 64 * 64, 64}}},
                 {"a bottom-up plane", DRM_FORMAT_XRGB8888, {{fd, offset + pitch * 63, -pitch}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both snapshots are taken afresh for each case, so a leak is reported under the case that
        // caused it.
        const auto fds = OpenFdTargets();
        const std::vector<uint64_t> before = egl_test::LiveAllocations();
        std::vector<EGLint> list = DmaBufAttributes(64, 64, c.fourcc, c.planes);
        EGLImageKHR image = L.eglCreateImageKHR(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, list.data());
        EXPECT_NE(image, EGL_NO_IMAGE_KHR) << std::hex << L.eglGetError();
        EXPECT_EQ(L.eglGetError(), EGL_SUCCESS);
        // Shows that a live image is visible to this counter, which gives the emptiness check
        // after the destroy its meaning.
        EXPECT_FALSE(egl_test::AllocationsAddedSince(before).empty());
        EXPECT_EQ(L.eglDestroyImageKHR(dpy, image), EGL_TRUE);
        // The handle was just destroyed, so the second call must find no image.
        EXPECT_EQ(L.eglDestroyImageKHR(dpy, image), EGL_FALSE);
        EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
        EXPECT_TRUE(egl_test::AllocationsAddedSince(before).empty());
        EXPECT_EQ(AwaitFdChangesSince(fds, {fd}), "");
    }
    // A dma-buf is no context's: an import names none, whatever is current.
    std::vector<EGLint> list = DmaBufAttributes(64, 64, DRM_FORMAT_XRGB8888, {{fd, offset, pitch}});
    // A real, current context is needed here: with an invalid one the refusal could come from the
    // context and not from the target.
    ASSERT_NO_FATAL_FAILURE(MakeCurrent());
    // Taken after MakeCurrent, so what the context and pbuffer allocate is not mistaken for a leak
    // of the refused import.
    const auto fds = OpenFdTargets();
    const std::vector<uint64_t> before = egl_test::LiveAllocations();
    EXPECT_EQ(L.eglCreateImageKHR(dpy, context, EGL_LINUX_DMA_BUF_EXT, nullptr, list.data()), EGL_NO_IMAGE_KHR);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_TRUE(egl_test::AllocationsAddedSince(before).empty());
    EXPECT_EQ(AwaitFdChangesSince(fds, {fd}), "");
    // An image the application leaves goes with the display.
    EXPECT_NE(L.eglCreateImageKHR(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, list.data()), EGL_NO_IMAGE_KHR);
    close(fd);
    L.gbm_bo_destroy(bo);
}

// Every format the dma-buf query offers imports linear from a buffer big
// enough for it: the query names nothing the import then refuses.
TEST_F(EglImageSync, EveryQueriedDmaBufFormatImports)
{
    gbm_bo* bo = L.gbm_bo_create(device, 64, 64, DRM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(bo, nullptr);
    const int fd = L.gbm_bo_get_fd(bo);
    ASSERT_GE(fd, 0);
    // A stride of at least 256 over 64 rows gives at least 16384 bytes, which the layouts below
    // rely on.
    ASSERT_GE(L.gbm_bo_get_stride_for_plane(bo, 0), 256u);
    EGLint count = 0;
    // With a maximum of zero and no array the query only reports how many formats there are; the
    // second call fills an array of that size.
    ASSERT_EQ(L.eglQueryDmaBufFormatsEXT(dpy, 0, nullptr, &count), EGL_TRUE);
    std::vector<EGLint> formats(static_cast<size_t>(count));
    ASSERT_EQ(L.eglQueryDmaBufFormatsEXT(dpy, count, formats.data(), &count), EGL_TRUE);
    // 64 x 64 planes within the 16 KiB buffer: Y'CbCr
    // planes of 8-bit samples, every RGB format in rows of 256 bytes.
    const struct {
        // Layouts for formats that do not fit the default single plane. The packed ones take 2
        // bytes a pixel, hence 128. Three-plane 4:2:2 has 4096 bytes of luma and two chroma planes
        // of 32 * 64 = 2048, at 4096 and 6144, ending at 8192. The largest, 4:4:4, ends at 3 *
        // 4096 = 12288.
        uint32_t fourcc;
        std::vector<ImportPlane> planes;
    } yuv[] = {
        {DRM_FORMAT_YUYV, {{fd, 0, 128}}},
        {DRM_FORMAT_UYVY, {{fd, 0, 128}}},
        {DRM_FORMAT_NV16, {{fd, 0, 64}, {fd, 4096, 64}}},
        {DRM_FORMAT_YUV422, {{fd, 0, 64}, {fd, 4096, 32}, {fd, 6144, 32}}},
        {DRM_FORMAT_NV12, {{fd, 0, 64}, {fd, 4096, 64}}},
        {DRM_FORMAT_NV21, {{fd, 0, 64}, {fd, 4096, 64}}},
        {DRM_FORMAT_YUV444, {{fd, 0, 64}, {fd, 4096, 64}, {fd, 8192, 64}}},
    };
    for (EGLint format : formats) {
        const auto fourcc = static_cast<uint32_t>(format);
        // A fourcc is four ASCII characters with the first in the lowest byte, so on a
        // little-endian machine its bytes read as the format's name in a failure message.
        SCOPED_TRACE(std::string(reinterpret_cast<const char*>(&fourcc), 4));
        // Rows of 256 bytes hold 64 pixels of 4 bytes; for narrower pixels the pitch is merely
        // larger than needed. A newly offered format that needs more, or several planes, needs a
        // row in the table above.
        std::vector<ImportPlane> planes = {{fd, 0, 256}};
        for (const auto& row : yuv) {
            if (row.fourcc == fourcc) {
                planes = row.planes;
            }
        }
        std::vector<EGLint> list = DmaBufAttributes(64, 64, fourcc, planes);
        EGLImageKHR image = L.eglCreateImageKHR(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, list.data());
        EXPECT_NE(image, EGL_NO_IMAGE_KHR) << std::hex << L.eglGetError();
        // The loop goes on after a failed import, so one run names every format that is refused;
        // only a real image is destroyed.
        if (image != EGL_NO_IMAGE_KHR) {
            EXPECT_EQ(L.eglDestroyImageKHR(dpy, image), EGL_TRUE);
        }
    }
    close(fd);
    L.gbm_bo_destroy(bo);
}

// YV12 is three planes (Y, then V and U at half width and height); an
// import that leaves out plane 2 is refused.  Neither answer may keep a
// descriptor or a GEM object over many rounds.
TEST_F(EglImageSync, Yv12ImportsThreePlanes)
{
    gbm_bo* bo = L.gbm_bo_create(device, 64, 64, DRM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(bo, nullptr);
    const int fd = L.gbm_bo_get_fd(bo);
    ASSERT_GE(fd, 0);
    // Luma ends at 4096; the first chroma plane takes 32 * 32 = 1024 bytes up to 5120, and the
    // second ends at 6144.
    const std::vector<ImportPlane> planes = {{fd, 0, 64}, {fd, 64 * 64, 32}, {fd, 64 * 64 + 32 * 32, 32}};
    const std::vector<EGLint> whole = DmaBufAttributes(64, 64, DRM_FORMAT_YVU420, planes);
    // The same two leading planes, so the missing third is the only difference between the
    // accepted and the refused list.
    const std::vector<EGLint> two = DmaBufAttributes(64, 64, DRM_FORMAT_YVU420, {planes[0], planes[1]});
    const auto fds = OpenFdTargets();
    const std::vector<uint64_t> before = egl_test::LiveAllocations();
    // Unlike the fixture's baseline, this one is taken after the buffer was created, so the
    // expected growth is zero and not one.
    const std::vector<uint64_t> gems_before = egl_test::LiveGems();
    // Stops at the first failing round, which keeps one fault from being reported a hundred times.
    for (int round = 0; round < 100 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        EGLImageKHR image = L.eglCreateImageKHR(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, whole.data());
        EXPECT_NE(image, EGL_NO_IMAGE_KHR) << "error 0x" << std::hex << L.eglGetError();
        if (image != EGL_NO_IMAGE_KHR) {
            EXPECT_EQ(L.eglDestroyImageKHR(dpy, image), EGL_TRUE);
        }
        EXPECT_EQ(L.eglCreateImageKHR(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, two.data()),
                  EGL_NO_IMAGE_KHR);
        EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    }
    // Checked once after all rounds: anything kept by either call would have piled up round by
    // round.
    EXPECT_TRUE(egl_test::AllocationsAddedSince(before).empty());
    EXPECT_EQ(AwaitFdChangesSince(fds, {fd}), "");
    EXPECT_EQ(egl_test::GemsAddedSince(gems_before).size(), 0u);
    close(fd);
    L.gbm_bo_destroy(bo);
}

// A chroma plane's pitch must hold a sample per texel of 4:4:4 and one
// per two texels of 4:2:2; a 4:2:2 chroma plane has as many rows as luma.
TEST_F(EglImageSync, PlanarImportsCheckChromaPitchAndRowsBySubsampling)
{
    gbm_bo* bo = L.gbm_bo_create(device, 64, 64, DRM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(bo, nullptr);
    const int fd = L.gbm_bo_get_fd(bo);
    ASSERT_GE(fd, 0);
    // Seeking to the end of a dma-buf yields its size, which may exceed 64 * 64 * 4. The cases
    // about fitting are therefore placed relative to this end and not to a computed size.
    const off_t end = lseek(fd, 0, SEEK_END);
    ASSERT_GE(end, 64 * 64 * 4);
    lseek(fd, 0, SEEK_SET);
    const EGLint size = static_cast<EGLint>(end);
    const struct {
        // At width 64 a 4:4:4 chroma row needs 64 bytes and a 4:2:2 row 32, so pitches of 32 and
        // 31 fail respectively. For the row count, the last plane of the 4:2:2 case has 32 * 40 =
        // 1280 bytes left but needs 64 * 32 = 2048. The 4:2:0 case needs only 32 * 32 = 1024 and
        // ends exactly on the last byte, which must be accepted.
        const char* name;
        uint32_t fourcc;
        std::vector<ImportPlane> planes;
        EGLint error;  // EGL_SUCCESS when the import is made
    } cases[] = {
        {"4:4:4 full pitch", DRM_FORMAT_YUV444, {{fd, 0, 64}, {fd, 4096, 64}, {fd, 8192, 64}}, EGL_SUCCESS},
        {"4:4:4 half pitch", DRM_FORMAT_YUV444, {{fd, 0, 64}, {fd, 4096, 32}, {fd, 8192, 32}}, EGL_BAD_PARAMETER},
        {"4:2:2 half pitch", DRM_FORMAT_YUV422, {{fd, 0, 64}, {fd, 4096, 32}, {fd, 6144, 32}}, EGL_SUCCESS},
        {"4:2:2 below half", DRM_FORMAT_YUV422, {{fd, 0, 64}, {fd, 4096, 31}, {fd, 6144, 32}}, EGL_BAD_PARAMETER},
        // 64 chroma rows of 32 bytes do not fit after this offset; 32 would.
        {"4:2:2 chroma rows", DRM_FORMAT_YUV422, {{fd, 0, 64}, {fd, 4096, 32}, {fd, size - 32 * 40, 32}},
         EGL_BAD_ACCESS},
        {"4:2:0 half pitch", DRM_FORMAT_YVU420, {{fd, 0, 64}, {fd, 4096, 32}, {fd, size - 32 * 32, 32}}, EGL_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<EGLint> list = DmaBufAttributes(64, 64, c.fourcc, c.planes);
        EGLImageKHR image = L.eglCreateImageKHR(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, list.data());
        // Read before any other EGL call; a successful import leaves EGL_SUCCESS, so the same line
        // covers both kinds of case.
        EXPECT_EQ(L.eglGetError(), c.error);
        // The handle and the error have to agree: an image exactly when no error is expected.
        EXPECT_EQ(image != EGL_NO_IMAGE_KHR, c.error == EGL_SUCCESS);
        if (image != EGL_NO_IMAGE_KHR) {
            EXPECT_EQ(L.eglDestroyImageKHR(dpy, image), EGL_TRUE);
        }
    }
    close(fd);
    L.gbm_bo_destroy(bo);
}

// Exports a buffer made with one explicit modifier, imports it with all its planes and that
// modifier, and then checks that dropping the later planes is refused.
TEST_F(EglImageSync, ACompressedGbmBufferImportsWithItsModifier)
{
    // The entry is a pointer in the function table, so it is checked before the call through it.
    ASSERT_NE(L.gbm_bo_create_with_modifiers, nullptr);
    const uint64_t modifier = TestSupport::kVrlc;
    // Only one modifier is offered, so the buffer cannot quietly come back in another layout.
    gbm_bo* bo = L.gbm_bo_create_with_modifiers(device, 64, 64, DRM_FORMAT_XRGB8888, &modifier, 1);
    ASSERT_NE(bo, nullptr);
    const int fd = L.gbm_bo_get_fd(bo);
    ASSERT_GE(fd, 0);
    std::vector<ImportPlane> planes;
    // Offsets and pitches are taken from the buffer for each plane it reports, so the test does
    // not depend on how the layout is arranged.
    for (int p = 0; p < L.gbm_bo_get_plane_count(bo); ++p) {
        planes.push_back({fd, static_cast<EGLint>(L.gbm_bo_get_offset(bo, p)),
                          static_cast<EGLint>(L.gbm_bo_get_stride_for_plane(bo, p))});
    }
    ASSERT_FALSE(planes.empty());
    std::vector<EGLint> list = DmaBufAttributes(64, 64, DRM_FORMAT_XRGB8888, planes);
    // The terminator has to go before more pairs are added, since attributes after EGL_NONE would
    // not be read.
    list.pop_back();
    // Attribute values are 32 bits wide, so the 64-bit modifier travels as a low and a high half.
    // It is given for plane 0 only, even when the buffer has more planes.
    list.insert(list.end(), {EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT, static_cast<EGLint>(modifier & 0xFFFFFFFF),
                             EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT, static_cast<EGLint>(modifier >> 32), EGL_NONE});
    const auto fds = OpenFdTargets();
    const std::vector<uint64_t> before = egl_test::LiveAllocations();
    EGLImageKHR image = L.eglCreateImageKHR(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, list.data());
    EXPECT_NE(image, EGL_NO_IMAGE_KHR) << std::hex << L.eglGetError();
    EXPECT_EQ(L.eglDestroyImageKHR(dpy, image), EGL_TRUE);
    // The compressed layout keeps its header beside the pixels: without
    // the second plane the import cannot describe the buffer.
    std::vector<EGLint> one_plane = DmaBufAttributes(64, 64, DRM_FORMAT_XRGB8888, {planes[0]});
    one_plane.pop_back();
    // The last five elements are the two modifier pairs and EGL_NONE, so the shortened list
    // differs from the accepted one only in its planes.
    one_plane.insert(one_plane.end(), list.end() - 5, list.end());
    // With a single plane both lists would be the same, and there would be nothing to refuse.
    if (planes.size() > 1) {
        EXPECT_EQ(L.eglCreateImageKHR(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, one_plane.data()),
                  EGL_NO_IMAGE_KHR);
        EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    }
    EXPECT_TRUE(egl_test::AllocationsAddedSince(before).empty());
    EXPECT_EQ(AwaitFdChangesSince(fds, {fd}), "");
    close(fd);
    L.gbm_bo_destroy(bo);
}

// Runs a table of faulty imports against one good buffer, checks the exact error of each, looks at
// the log record of one, and finally shows that descriptors, allocations and handles are
// unchanged.
TEST_F(EglImageSync, ImportsThatDoNotFitTheirBufferAreRefusedWithNothingLeaked)
{
    gbm_bo* bo = L.gbm_bo_create(device, 64, 64, DRM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(bo, nullptr);
    const int fd = L.gbm_bo_get_fd(bo);
    ASSERT_GE(fd, 0);
    const EGLint pitch = static_cast<EGLint>(L.gbm_bo_get_stride_for_plane(bo, 0));
    const off_t size = lseek(fd, 0, SEEK_END);
    ASSERT_GE(size, static_cast<off_t>(pitch) * 64);
    // Gives a plausible descriptor number that is no longer open. The lowest free number is reused
    // first, so nothing may open a descriptor and keep it between here and the case that uses this
    // one.
    int closed = dup(fd);
    ASSERT_GE(closed, 0);
    close(closed);

    std::vector<EGLint> missing = {EGL_WIDTH, 64, EGL_LINUX_DRM_FOURCC_EXT, static_cast<EGLint>(DRM_FORMAT_XRGB8888),
                                   EGL_DMA_BUF_PLANE0_FD_EXT, fd, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0,
                                   EGL_DMA_BUF_PLANE0_PITCH_EXT, pitch, EGL_NONE};
    std::vector<EGLint> no_pitch = {EGL_WIDTH, 64, EGL_HEIGHT, 64, EGL_LINUX_DRM_FOURCC_EXT,
                                    static_cast<EGLint>(DRM_FORMAT_XRGB8888), EGL_DMA_BUF_PLANE0_FD_EXT, fd,
                                    EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0, EGL_NONE};
    // Both planes are valid in themselves; it is the format, having one plane, that makes the
    // second one wrong.
    std::vector<EGLint> extra_plane = DmaBufAttributes(64, 64, DRM_FORMAT_XRGB8888, {{fd, 0, pitch}, {fd, 0, pitch}});
    const struct {
        // In the single-plane cases the width needs 64 * 4 = 256 bytes a row, so a pitch of 252 is
        // too small. Starting one row late with a pitch of 256 puts the end at 65 * 256 = 16640,
        // past a buffer of 16384 bytes.
        const char* name;
        // An odd height rounds up: 63 luma rows need 32 chroma rows, or 2048 bytes, and only 64 *
        // 31 = 1984 are left. The most negative pitch has no positive counterpart in 32 bits; with
        // offset 0x7FFFFFFF its second row would start at byte -1.
        std::vector<EGLint> list;
        // The errors tell the faults apart: a bad parameter for missing or malformed values, bad
        // access for a layout that exceeds its buffer, bad match for an unknown format, and bad
        // attribute for a plane the format does not have.
        EGLint error;
    } cases[] = {
        {"no height", missing, EGL_BAD_PARAMETER},
        {"no pitch", no_pitch, EGL_BAD_PARAMETER},
        {"a pitch too small for the width", DmaBufAttributes(64, 64, DRM_FORMAT_XRGB8888, {{fd, 0, 64 * 4 - 4}}),
         EGL_BAD_PARAMETER},
        {"an offset past the end",
         DmaBufAttributes(64, 64, DRM_FORMAT_XRGB8888, {{fd, static_cast<EGLint>(size), pitch}}),
         EGL_BAD_ACCESS},
        {"rows past the end", DmaBufAttributes(64, 64, DRM_FORMAT_XRGB8888, {{fd, pitch, pitch}}), EGL_BAD_ACCESS},
        {"a closed descriptor", DmaBufAttributes(64, 64, DRM_FORMAT_XRGB8888, {{closed, 0, pitch}}), EGL_BAD_PARAMETER},
        {"a negative descriptor", DmaBufAttributes(64, 64, DRM_FORMAT_XRGB8888, {{-1, 0, pitch}}), EGL_BAD_PARAMETER},
        {"an unknown fourcc", DmaBufAttributes(64, 64, 0x20202020, {{fd, 0, pitch}}), EGL_BAD_MATCH},
        {"plane 1 on a one-plane format", extra_plane, EGL_BAD_ATTRIBUTE},
        {"the most negative pitch", DmaBufAttributes(64, 2, DRM_FORMAT_XRGB8888, {{fd, 0x7FFFFFFF, INT32_MIN}}),
         EGL_BAD_PARAMETER},
        {"the last chroma row of an odd height past the end",
         DmaBufAttributes(64, 63, DRM_FORMAT_NV12, {{fd, 0, 64}, {fd, static_cast<EGLint>(size) - 64 * 31, 64}}),
          EGL_BAD_ACCESS},
        {"a chroma plane past the end",
         DmaBufAttributes(64, 64, DRM_FORMAT_NV12, {{fd, 0, 64}, {fd, static_cast<EGLint>(size) - 64, 64}}),
         EGL_BAD_ACCESS},
    };
    const auto fds = OpenFdTargets();
    const std::vector<uint64_t> before = egl_test::LiveAllocations();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(L.eglCreateImageKHR(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, c.list.data()),
                  EGL_NO_IMAGE_KHR);
        EXPECT_EQ(L.eglGetError(), c.error);
    }
    // Each refused call is one error record of the EGL module, as every
    // refused attribute list is.
    const auto& rows_past_the_end = cases[4];
    // The row is picked by position, so this check fails if the table is reordered or a case is
    // inserted before it.
    ASSERT_STREQ(rows_past_the_end.name, "rows past the end");
    // Capture starts only now, so the log holds the output of the single call below and not that
    // of the loop.
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        L.eglCreateImageKHR(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, rows_past_the_end.list.data()),
        EGL_NO_IMAGE_KHR);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ACCESS);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // log begins with the record marker.
    EXPECT_EQ(log.rfind("==>[ERROR] (", 0), 0u) << log;
    EXPECT_NE(log.find(") EGL:  \ndma-buf plane 0 does not fit its buffer\n"), std::string::npos) << log;
    // The search starts at 1 to step over the first record's own marker; another marker further on
    // would mean a second record.
    EXPECT_EQ(log.find("==>[", 1), std::string::npos) << "one record: " << log;
    // A client buffer is not how dma-bufs are named.
    std::vector<EGLint> good = DmaBufAttributes(64, 64, DRM_FORMAT_XRGB8888, {{fd, 0, pitch}});
    // The list is one that would otherwise import, so the non-null client buffer is the sole
    // reason for the refusal. Its value does not matter, only that it is not null.
    int token = 0;
    EXPECT_EQ(L.eglCreateImageKHR(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, &token, good.data()), EGL_NO_IMAGE_KHR);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(AwaitFdChangesSince(fds, {fd}), "");
    EXPECT_TRUE(egl_test::AllocationsAddedSince(before).empty());
    // The fixture's baseline predates the buffer, hence one and not zero. The check has to come
    // before the buffer is destroyed.
    EXPECT_EQ(egl_test::GemsAddedSince(gems).size(), 1u);  // the buffer object itself
    close(fd);
    L.gbm_bo_destroy(bo);
}

// Covers images made from GL objects: which context, target and attribute combinations are
// refused, and with which error.
TEST_F(EglImageSync, ImageTargetsAndAttributesAreChecked)
{
    ASSERT_NO_FATAL_FAILURE(MakeCurrent());
    // A mipmap level makes sense for a texture target but not for a renderbuffer, so the attribute
    // does not match the target.
    const EGLint level_on_renderbuffer[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
    const EGLint preserved_two[] = {EGL_IMAGE_PRESERVED_KHR, 2, EGL_NONE};
    const EGLint bad_colorspace[] = {EGL_GL_COLORSPACE_KHR, EGL_NONE - 1, EGL_NONE};
    // GL object names are passed as the client buffer's pointer value. This test generates no
    // texture, so name 1 is unknown to the context, which is what the last row of the table
    // checks.
    auto name = reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(1));
    const struct {
        const char* name;
        // Chooses between the current context and EGL_NO_CONTEXT; GL targets need a context in
        // which to look up the name.
        bool with_context;
        EGLenum target;
        const EGLint* attributes;
        EGLint error;
    } cases[] = {
        {"texture without a context", false, EGL_GL_TEXTURE_2D_KHR, nullptr, EGL_BAD_CONTEXT},
        {"renderbuffer without a context", false, EGL_GL_RENDERBUFFER_KHR, nullptr, EGL_BAD_CONTEXT},
        {"level on a renderbuffer", true, EGL_GL_RENDERBUFFER_KHR, level_on_renderbuffer, EGL_BAD_MATCH},
        {"3D texture", true, EGL_GL_TEXTURE_3D_KHR, nullptr, EGL_BAD_PARAMETER},
        {"native pixmap", true, EGL_NATIVE_PIXMAP_KHR, nullptr, EGL_BAD_PARAMETER},
        {"preserved 2", true, EGL_GL_TEXTURE_2D_KHR, preserved_two, EGL_BAD_ATTRIBUTE},
        {"unknown colour space", true, EGL_GL_TEXTURE_2D_KHR, bad_colorspace, EGL_BAD_PARAMETER},
        {"unknown texture name", true, EGL_GL_TEXTURE_2D_KHR, nullptr, EGL_BAD_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(L.eglCreateImageKHR(dpy, c.with_context ? context : EGL_NO_CONTEXT, c.target, name, c.attributes),
                  EGL_NO_IMAGE_KHR);
        EXPECT_EQ(L.eglGetError(), c.error);
    }
    // The address of a local variable is non-null but was never returned by eglCreateContext, so
    // it must be refused as an unknown context.
    EXPECT_EQ(L.eglCreateImageKHR(dpy, reinterpret_cast<EGLContext>(&name), EGL_GL_TEXTURE_2D_KHR, name, nullptr),
              EGL_NO_IMAGE_KHR);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_CONTEXT);
    EXPECT_EQ(L.eglDestroyImageKHR(dpy, nullptr), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
}

// Checks the two-call pattern of both dma-buf queries, and pins the number and order of the
// formats as well as the order of the modifiers.
TEST_F(EglImageSync, DmaBufQueriesAnswerCountThenFill)
{
    EGLint count = 0;
    ASSERT_EQ(L.eglQueryDmaBufFormatsEXT(dpy, 0, nullptr, &count), EGL_TRUE);
    // The count and the positions 5 and 25 below are fixed expectations: adding, removing or
    // moving a format means updating them here.
    ASSERT_EQ(count, 28);
    std::vector<EGLint> formats(static_cast<size_t>(count));
    ASSERT_EQ(L.eglQueryDmaBufFormatsEXT(dpy, count, formats.data(), &count), EGL_TRUE);
    EXPECT_EQ(formats[5], static_cast<EGLint>(DRM_FORMAT_XRGB8888));
    EXPECT_EQ(formats[25], static_cast<EGLint>(DRM_FORMAT_NV12));
    // The compressed layout comes first where a format has one; every
    // format imports linear.
    const struct {
        uint32_t fourcc;
        // The expected order is part of the check. The value 0 is the linear modifier, so NV12 is
        // expected to offer linear only.
        std::vector<EGLuint64KHR> modifiers;
    } rows[] = {{DRM_FORMAT_XRGB8888, {TestSupport::kVrlc, 0}}, {DRM_FORMAT_NV12, {0}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fourcc);
        EGLint n = 0;
        // As with the formats, a maximum of zero with null arrays asks only for the count.
        ASSERT_EQ(L.eglQueryDmaBufModifiersEXT(dpy, static_cast<EGLint>(row.fourcc), 0, nullptr, nullptr, &n), EGL_TRUE);
        ASSERT_EQ(n, static_cast<EGLint>(row.modifiers.size()));
        // The arrays get one slot more than needed and are filled with 7. The call is offered that
        // extra room, yet must still report the true count, so a query that simply echoes the
        // maximum fails.
        std::vector<EGLuint64KHR> modifiers(row.modifiers.size() + 1, 7);
        std::vector<EGLBoolean> external(row.modifiers.size() + 1, 7);
        ASSERT_EQ(L.eglQueryDmaBufModifiersEXT(dpy, static_cast<EGLint>(row.fourcc), n + 1, modifiers.data(),
                                               external.data(), &n),
                  EGL_TRUE);
        ASSERT_EQ(n, static_cast<EGLint>(row.modifiers.size()));
        // Drops the spare slot so the vectors can be compared whole.
        modifiers.resize(row.modifiers.size());
        EXPECT_EQ(modifiers, row.modifiers);
        // The first modifier must not be limited to external textures; the initial 7 ensures that
        // EGL_FALSE was really written.
        EXPECT_EQ(external[0], EGL_FALSE);
    }
}

}  // namespace image_sync_test

