// Displays and configs inside the library: which driver context a display
// gets, deferred termination, blob-cache registration, and the attribute
// helpers every EGL parser uses.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gles/base/cctx.h"
#include "gles/base/osu.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/egl/egl_config.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_entries.h"
#include "gles/egl/egl_external_buffer.h"
#include "gles/egl/egl_setup.h"
#include "gles/egl/egl_thread.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_surface.h"
#include "gles/egl/tests/kmd_counts.h"
#include "gles/egl/winsys/egl_winsys.h"

namespace {

// Counts the connections the test back end has handed out and not yet taken back: connect adds one
// and disconnect subtracts one. It lives as long as the process, so tests compare it with a value
// they read earlier instead of expecting an absolute number.
int g_connections;
// While true, connect refuses every display. A test that sets it must clear it again straight
// after the call under test, or eglInitialize fails for every later display of this back end.
bool g_refuse_connections;

// The native pointer doubles as the connection handle, so it must be non-null: null is how a
// refusal is reported. A refusal returns before the count goes up, so it needs no matching
// disconnect.
void* connect(void* native, egl_display*, const EGLint*)
{
    if (g_refuse_connections) {
        return nullptr;
    }
    ++g_connections;
    return native;
}

void disconnect(void*)
{
    --g_connections;
}

// The memfd standing behind client buffers, or -1 when there is none. The test that creates it
// keeps ownership; the back end gives out duplicates only, so closing one of those leaves this
// descriptor open.
int g_client_memfd = -1;

// Hands out a descriptor of its own, as a back end would.
EGLint client_buffer_fd(EGLClientBuffer, int* fd)
{
    *fd = g_client_memfd >= 0 ? dup(g_client_memfd) : -1;
    // A failed dup also yields -1, so a missing memfd and a duplication failure end in the same
    // error.
    return *fd >= 0 ? EGL_SUCCESS : EGL_BAD_NATIVE_PIXMAP;
}

// A back end that accepts any native display, so that a test can have
// displays besides the default one.
const egl_winsys_ops g_test_ops = [] {
    // Value-initialised, so each operation not assigned below stays null.
    egl_winsys_ops ops = {};
    ops.connect_display = connect;
    ops.disconnect_display = disconnect;
    ops.get_client_buffer_fd = client_buffer_fd;
    return ops;
}();

// Gives each test displays of the test back end. A test gets a display of its own by passing the
// address of its own static int: static storage keeps that address from being reused by another
// object, so no other test looks up the same display by accident.
class EglDisplay : public testing::Test {
protected:
    // Runs ahead of the test body, so the variable is in place before the body's first
    // eglInitialize. The last argument replaces a value inherited from the environment.
    void SetUp() override { setenv("KREL_DEVICE", "emulated", 1); }
    // Looks the display up by its native pointer and creates it only if there is none yet, so two
    // calls with the same pointer return the same object.
    egl_display* Display(void* native)
    {
        egl_display* display = egl_display_find_or_create(&g_test_ops, native, nullptr, 1);
        EXPECT_NE(display, nullptr);
        return display;
    }
};

// Only the oldest display uses the process-wide driver context. The role follows age, not the
// native handle: the test therefore asks egl_display_oldest for it and does not assume that the
// default display has it.
TEST_F(EglDisplay, TheOldestDisplaySharesTheProcessContextAndLaterOnesHaveTheirOwn)
{
    // The default display is made first in this process when no earlier test
    // made one; either way the oldest is the list's tail.
    egl_display* first = static_cast<egl_display*>(eglGetDisplay(EGL_DEFAULT_DISPLAY));
    ASSERT_NE(first, nullptr);
    egl_display* oldest = egl_display_oldest();
    ASSERT_NE(oldest, nullptr);
    static int native;
    egl_display* later = Display(&native);
    ASSERT_NE(later, oldest);
    // The same native pointer must find the existing display and not add a second one.
    EXPECT_EQ(Display(&native), later);

    ASSERT_EQ(eglInitialize(oldest, nullptr, nullptr), EGL_TRUE);
    ASSERT_EQ(eglInitialize(later, nullptr, nullptr), EGL_TRUE);
    // Compared while both displays are initialised, because eglTerminate sets driver_context back
    // to null, as checked below for the later display.
    EXPECT_EQ(oldest->driver_context, cctx_process_context_get());
    ASSERT_NE(later->driver_context, nullptr);
    EXPECT_NE(later->driver_context, oldest->driver_context);
    EXPECT_EQ(later->config_count, 25u);
    EXPECT_EQ(eglTerminate(later), EGL_TRUE);
    EXPECT_EQ(later->driver_context, nullptr);
    EXPECT_EQ(eglTerminate(oldest), EGL_TRUE);
}

TEST_F(EglDisplay, ConnectFailureLeavesTheDisplayUninitialised)
{
    static int native;
    egl_display* display = Display(&native);
    ASSERT_NE(display, nullptr);
    g_refuse_connections = true;
    // connect returns null here, so the initialisation has to undo whatever it had set up: the
    // checks below want state 0, no driver context and no configs.
    EXPECT_EQ(eglInitialize(display, nullptr, nullptr), EGL_FALSE);
    g_refuse_connections = false;
    EXPECT_EQ(eglGetError(), EGL_NOT_INITIALIZED);
    EXPECT_EQ(display->state, 0u);
    EXPECT_EQ(display->driver_context, nullptr);
    EXPECT_EQ(display->configs, nullptr);
    // Acquiring reports an EGL error code, so a display in state 0 answers EGL_NOT_INITIALIZED and
    // gives no use of itself.
    EXPECT_EQ(egl_display_acquire(display), EGL_NOT_INITIALIZED);
}

// Follows the display's state through a deferred termination. State 0 is uninitialised, and 2 is
// terminated but still held by a binding. Here it goes to 2 at the first eglTerminate, is revived
// by eglInitialize, returns to 2, and reaches 0 only when the worker thread has exited.
TEST_F(EglDisplay, TerminationWhileBoundIsDeferredUntilTheBindingGoes)
{
    static int native;
    egl_display* display = Display(&native);
    ASSERT_EQ(eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    // Read after eglInitialize, so this display's own connection is included. That is why the end
    // of the test expects exactly one fewer.
    const int connections = g_connections;
    // The pointers are kept to show later that reviving the display reuses the same arrays: a
    // rebuild would normally give other addresses.
    egl_config* configs = display->configs;
    const char* extensions = display->extensions;

    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr);
    ASSERT_NE(context, EGL_NO_CONTEXT);
    // Two one-way signals: bound tells the main thread that the worker has made its attempt to
    // bind, and terminated lets the worker go on to its exit.
    std::promise<void> bound, terminated;
    std::shared_future<void> terminated_future = terminated.get_future().share();
    EGLBoolean made_current = EGL_FALSE;
    std::thread worker([&] {
        made_current = eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
        // Setting the promise also publishes made_current: the main thread reads that plain
        // variable only after the future is ready.
        bound.set_value();
        // The wait has a limit, so the worker ends by itself even if the signal never comes.
        terminated_future.wait_for(std::chrono::seconds(10));
        // The thread exits with the context current: its exit releases the
        // binding and completes the termination.
    });
    ASSERT_EQ(bound.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(made_current, EGL_TRUE);

    EXPECT_EQ(eglTerminate(display), EGL_TRUE);
    EXPECT_EQ(display->state, 2u);
    EGLint n = 0;
    // The configs are still allocated in state 2, yet the display has to behave as uninitialised
    // towards callers.
    EXPECT_EQ(eglGetConfigs(display, nullptr, 0, &n), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_NOT_INITIALIZED);
    EXPECT_EQ(eglTerminate(display), EGL_TRUE);  // still 2: nothing to do
    // Initialising revives it with what it still holds.
    ASSERT_EQ(eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    EXPECT_EQ(display->configs, configs);
    EXPECT_EQ(display->extensions, extensions);
    // The revived display keeps its connection: a second connect would have raised the count.
    EXPECT_EQ(g_connections, connections);
    EXPECT_EQ(eglTerminate(display), EGL_TRUE);
    EXPECT_EQ(display->state, 2u);

    terminated.set_value();
    // The state may be read only after the join, since the binding is released during the thread's
    // exit and not at a point the lambda could signal.
    worker.join();
    EXPECT_EQ(display->state, 0u);
    EXPECT_EQ(display->driver_context, nullptr);
    EXPECT_EQ(display->configs, nullptr);
    EXPECT_EQ(g_connections, connections - 1);
    EXPECT_EQ(egl_fast_path_snapshot().thread_count, 0);
}

// Threads that release their bindings while another thread terminates the
// display: whichever order the calls meet in, the termination completes
// (the display is back in state 0 once every thread let go) and the display
// initialises again.  A release that completes the termination while still
// holding its own use reference waits for itself forever: the loops then
// never end.
TEST_F(EglDisplay, ReleasesRacingTerminateCompleteItAndTheDisplayInitialisesAgain)
{
    // The oldest display: it shares the process-wide driver context, so a
    // round does not make and destroy a driver context of its own.
    ASSERT_NE(eglGetDisplay(EGL_DEFAULT_DISPLAY), EGL_NO_DISPLAY);
    egl_display* display = egl_display_oldest();
    ASSERT_NE(display, nullptr);
    constexpr int kRounds = 250;
    constexpr int kThreads = 2;
    // The number of the round in progress, -1 before the first. The terminator advances it once
    // the display is initialised, and the binder threads sleep on it between rounds.
    std::atomic<int> round{-1};
    // Start signal for the race: it takes the round's number once both binders have reported,
    // which frees them from their spin just as the terminator calls eglTerminate.
    std::atomic<int> go{-1};
    // Per thread, the last round in which it finished its attempt to bind, and below the last one
    // in which it let go. Each slot is written by one binder and awaited by the terminator.
    std::atomic<int> bound_in_round[kThreads];
    std::atomic<int> released_in_round[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        bound_in_round[t] = -1;
        released_in_round[t] = -1;
    }
    std::atomic<bool> stop{false};
    std::vector<std::future<int>> binders;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // One binder. In round 0 it wakes when round leaves -1, binds a context, stores 0 in
        // bound_in_round and spins until go is 0. It then unbinds while the terminator is in
        // eglTerminate, and stores 0 in released_in_round. The result is its number of failed
        // unbinds. The index t is captured by value because the loop variable moves on.
        std::packaged_task<int()> task([&, t] {
            int failures = 0;
            while (!stop.load()) {
                const int r = round.load();
                // Nothing to do before the first round or when this round was already handled. The
                // wait returns once round differs from the value just read, so an advance between
                // the load and the wait is not missed.
                if (r < 0 || bound_in_round[t].load() == r) {
                    round.wait(r);
                    continue;
                }
                EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr);
                if (context != EGL_NO_CONTEXT &&
                    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_TRUE) {
                    // Reported only after the attempt to bind, so that the terminator does not
                    // call eglTerminate before both threads have got this far.
                    bound_in_round[t] = r;
                    bound_in_round[t].notify_all();
                    // Spinning: the release and the termination start together.
                    while (go.load() != r) {
                    }
                    // Unbinding must succeed whether eglTerminate has already run or not.
                    failures += eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) != EGL_TRUE;
                    eglDestroyContext(display, context);  // gone with the termination, or not
                } else {
                    // Terminated before the binding: this round is over.
                    bound_in_round[t] = r;
                    bound_in_round[t].notify_all();
                }
                // Stored on both branches, because the terminator waits for every thread in every
                // round, including one that could not bind.
                released_in_round[t] = r;
                released_in_round[t].notify_all();
            }
            eglReleaseThread();
            return failures;
        });
        binders.push_back(task.get_future());
        threads.emplace_back(std::move(task));
    }
    // Drives the rounds: initialise, announce the round, wait for both binders, start the race,
    // terminate, wait for both releases. Returns kRounds when all went through, or the number of
    // the round whose eglInitialize failed.
    std::packaged_task<int()> terminator([&] {
        for (int r = 0; r < kRounds; ++r) {
            if (eglInitialize(display, nullptr, nullptr) != EGL_TRUE) {
                return r;
            }
            round = r;
            round.notify_all();
            for (auto& b : bound_in_round) {
                // Reloads after each wake-up and sleeps on the value last seen, so only the
                // current round's number ends the wait.
                for (int seen = b.load(); seen != r; seen = b.load()) {
                    b.wait(seen);
                }
            }
            go = r;
            eglTerminate(display);
            // A release may be completing the termination: initialising
            // meanwhile is refused.
            for (auto& b : released_in_round) {
                for (int seen = b.load(); seen != r; seen = b.load()) {
                    b.wait(seen);
                }
            }
        }
        return kRounds;
    });
    std::future<int> rounds = terminator.get_future();
    threads.emplace_back(std::move(terminator));
    // Each round takes milliseconds: ten seconds without one is a hang.
    bool finished = false;
    // A watchdog on progress, not on total time. Each pass notes the round and waits up to ten
    // seconds for the terminator; the loop ends when it has finished or when the round has not
    // moved meanwhile. Starting at -2 guarantees a first pass, since round is never below -1.
    for (int seen = -2; !finished && seen != round.load();) {
        seen = round.load();
        finished = rounds.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    // Taken before round is overwritten below, so that the failure message names the round that
    // hung.
    const int last_round = round.load();
    // The order matters: stop is set before round changes, so a binder woken by the new value
    // finds stop set when it tests its loop condition. Without the change of round, a sleeping
    // binder would not wake at all.
    stop = true;
    round = kRounds;
    round.notify_all();
    bool all_done = finished;
    for (auto& b : binders) {
        // Once something is known to be stuck, the short circuit skips the remaining waits, so a
        // hang is not followed by ten more seconds per binder.
        all_done = all_done && b.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    if (!all_done) {
        // Stuck threads can never end: they are left to the process.
        for (std::thread& thread : threads) {
            thread.detach();
        }
        FAIL() << "a release and eglTerminate never returned, in round " << last_round;
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // A smaller number is the round in which the display refused to initialise again.
    EXPECT_EQ(rounds.get(), kRounds) << "eglInitialize failed after a termination";
    for (auto& b : binders) {
        EXPECT_EQ(b.get(), 0);
    }
    EXPECT_EQ(display->state, 0u);
    EXPECT_EQ(egl_fast_path_snapshot().thread_count, 0);
}

TEST_F(EglDisplay, BlobCacheCallbacksRegisterOncePerDisplay)
{
    static int native;
    egl_display* display = Display(&native);
    int callbacks = 0, other = 0;
    // The display is not initialised yet, so the registration is refused and nothing is stored.
    egl_register_gles_blob_cache_custom_callbacks(display, &callbacks);
    EXPECT_EQ(eglGetError(), EGL_NOT_INITIALIZED);
    ASSERT_EQ(eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    egl_register_gles_blob_cache_custom_callbacks(display, &callbacks);
    EXPECT_EQ(eglGetError(), EGL_SUCCESS);
    EXPECT_EQ(display->blob_cache_callbacks, &callbacks);
    // The first registration stands: a second one is refused and must leave the stored pointer
    // alone.
    egl_register_gles_blob_cache_custom_callbacks(display, &other);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(display->blob_cache_callbacks, &callbacks);
    // Plants an error: the API is refused with EGL_BAD_PARAMETER. Had the ignored call below reset
    // the thread's error, eglGetError would report EGL_SUCCESS instead.
    eglBindAPI(EGL_OPENGL_API);
    egl_register_gles_blob_cache_custom_callbacks(display, nullptr);  // ignored, error kept
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    // A new initialisation starts without a registration.
    EXPECT_EQ(eglTerminate(display), EGL_TRUE);
    ASSERT_EQ(eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    EXPECT_EQ(display->blob_cache_callbacks, nullptr);
    EXPECT_EQ(eglTerminate(display), EGL_TRUE);
}

// These two pairs exist for their addresses, which the test compares with what the display stored.
// A get that returns 0 reports that nothing was found.
void SetBlob(const void*, EGLsizeiANDROID, const void*, EGLsizeiANDROID) {}
EGLsizeiANDROID GetBlob(const void*, EGLsizeiANDROID, void*, EGLsizeiANDROID)
{
    return 0;
}
void OtherSetBlob(const void*, EGLsizeiANDROID, const void*, EGLsizeiANDROID) {}
EGLsizeiANDROID OtherGetBlob(const void*, EGLsizeiANDROID, void*, EGLsizeiANDROID)
{
    return 0;
}

TEST_F(EglDisplay, BlobCacheFunctionsAreSetOncePerInitialisation)
{
    static int native;
    egl_display* display = Display(&native);
    // True when the display holds exactly this pair. The fields are untyped pointers, hence the
    // casts; passing null for both asks whether nothing is registered.
    const auto stored = [&](EGLSetBlobFuncANDROID set, EGLGetBlobFuncANDROID get) {
        return display->blob_cache_set == reinterpret_cast<void*>(set) &&
               display->blob_cache_get == reinterpret_cast<void*>(get);
    };
    // Refused before initialisation, even though the pair itself is valid.
    eglSetBlobCacheFuncsANDROID(display, SetBlob, GetBlob);
    EXPECT_EQ(eglGetError(), EGL_NOT_INITIALIZED);
    ASSERT_EQ(eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    // A refused call leaves the display as it was: nothing half set.
    eglSetBlobCacheFuncsANDROID(display, SetBlob, nullptr);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    eglSetBlobCacheFuncsANDROID(display, nullptr, GetBlob);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_TRUE(stored(nullptr, nullptr));
    eglSetBlobCacheFuncsANDROID(display, SetBlob, GetBlob);
    EXPECT_EQ(eglGetError(), EGL_SUCCESS);
    EXPECT_TRUE(stored(SetBlob, GetBlob));
    // A complete pair is refused too once one is set, and the first pair stays.
    eglSetBlobCacheFuncsANDROID(display, OtherSetBlob, OtherGetBlob);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_TRUE(stored(SetBlob, GetBlob));
    // A terminated and initialised display takes a pair again.
    EXPECT_EQ(eglTerminate(display), EGL_TRUE);
    ASSERT_EQ(eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    EXPECT_TRUE(stored(nullptr, nullptr));
    eglSetBlobCacheFuncsANDROID(display, OtherSetBlob, OtherGetBlob);
    EXPECT_EQ(eglGetError(), EGL_SUCCESS);
    EXPECT_TRUE(stored(OtherSetBlob, OtherGetBlob));
    EXPECT_EQ(eglTerminate(display), EGL_TRUE);
}

TEST_F(EglDisplay, ClientBuffersOfTheCurrentDisplayImportAsSurfaceMemory)
{
    static int native;
    egl_display* display = Display(&native);
    ASSERT_EQ(eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    egl_thread_state* state = egl_thread_state_get();
    ASSERT_NE(state, nullptr);
    // Only the address serves, as a non-null client buffer handle: the test back end ignores which
    // buffer is asked for.
    int client = 0;
    // Starts non-zero so that the check below can tell that a failed query writes 0.
    uint64_t size = 1;
    // Without a current context there is no back end to ask.
    EXPECT_EQ(egl_external_buffer_size(&client, &size), EGL_BAD_PARAMETER);
    EXPECT_EQ(size, 0u);

    egl_context context = {};
    context.display = display;
    state->context = &context;
    g_client_memfd = memfd_create("client-buffer", MFD_CLOEXEC);
    ASSERT_GE(g_client_memfd, 0);
    // Three pages, 12288 bytes. This length is what the size query has to report.
    ASSERT_EQ(ftruncate(g_client_memfd, 3 * 4096), 0);
    EXPECT_EQ(egl_external_buffer_size(nullptr, &size), EGL_BAD_PARAMETER);
    ASSERT_EQ(egl_external_buffer_size(&client, &size), EGL_SUCCESS);
    EXPECT_EQ(size, 3u * 4096);

    // The display's memory manager may give its own regions back to the
    // kernel at any moment, so the import is followed by its address, not by
    // the count of live allocations.
    cobj_surface* surface = nullptr;
    // Imports 8192 of the 12288 bytes: a request may be smaller than the buffer, and the surface
    // takes the requested size.
    ASSERT_EQ(egl_external_buffer_import(&client, 8192, 0xF, &surface), EGL_SUCCESS);
    ASSERT_NE(surface, nullptr);
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    ASSERT_NE(instance, nullptr);
    // The cast relies on a surface instance starting with its buffer instance.
    const auto* buffer = reinterpret_cast<const cobj_buffer_instance*>(instance);
    // Copied out while the instance reference is held, because the address is still needed after
    // both the instance and the surface have been released.
    const uint64_t imported = buffer->memory.address;
    EXPECT_EQ(buffer->size, 8192u);
    cobj_surface_instance_release(instance);
    EXPECT_NE(imported, 0u);
    EXPECT_TRUE(egl_test::AllocationIsLive(imported));
    // Dropping the surface must free the imported allocation, which the next check looks up by
    // address.
    cobj_surface_release(surface);
    EXPECT_FALSE(egl_test::AllocationIsLive(imported));
    // More than the buffer holds is refused and leaves nothing.
    const std::vector<uint64_t> before = egl_test::LiveAllocations();
    // 16384 bytes asked of a buffer of 12288.
    EXPECT_EQ(egl_external_buffer_import(&client, 4 * 4096, 0xF, &surface), EGL_BAD_ALLOC);
    // The variable still held the released surface from above, so null shows that the failed
    // import wrote its output.
    EXPECT_EQ(surface, nullptr);
    // Looks only for additions, so regions the memory manager gives back in the meantime do not
    // disturb the result.
    EXPECT_EQ(egl_test::AllocationsAddedSince(before), std::vector<uint64_t>{});

    close(g_client_memfd);
    // Makes the back end report a failure without calling dup on a descriptor number that is
    // closed by now. The query must pass that back-end error on unchanged.
    g_client_memfd = -1;
    EXPECT_EQ(egl_external_buffer_size(&client, &size), EGL_BAD_NATIVE_PIXMAP);
    // Taken out before eglTerminate and before the stack object goes away, so that the thread is
    // not left pointing at it.
    state->context = nullptr;
    EXPECT_EQ(eglTerminate(display), EGL_TRUE);
}

TEST_F(EglDisplay, DroppingATextureBindingClearsTheFirstMatchingPbuffer)
{
    static int native;
    egl_display* display = Display(&native);
    ASSERT_EQ(eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    int group = 0, other_group = 0;
    // Builds a surface marked as bound under key 7. The tests below vary only the kind and the
    // share group, so these two decide which surface matches.
    auto bound = [&](uint32_t kind, int* share_group) {
        egl_surface surface = {};
        surface.display = display;
        surface.kind = kind;
        surface.flags = EGL_SURFACE_TEXTURE_BOUND;
        surface.binding_key = 7;
        surface.binding_share_group = share_group;
        return surface;
    };
    egl_surface window = bound(EGL_SURFACE_KIND_WINDOW, &group);
    egl_surface other = bound(EGL_SURFACE_KIND_PBUFFER, &other_group);
    egl_surface first = bound(EGL_SURFACE_KIND_PBUFFER, &group);
    egl_surface second = bound(EGL_SURFACE_KIND_PBUFFER, &group);
    // The order in the list is part of the test: window, other, first, second. They are linked
    // only now, when they have reached their final addresses.
    for (egl_surface* s : {&window, &other, &first, &second}) {
        cutils_list_push_back(&display->surfaces, &s->link);
    }
    // Passes over window for its kind and other for its share group, clears first and stops there:
    // second matches as well but keeps its flag.
    egl_surface_drop_tex_binding(7, &group);
    EXPECT_EQ((window.flags & EGL_SURFACE_TEXTURE_BOUND) != 0, true);
    EXPECT_EQ((other.flags & EGL_SURFACE_TEXTURE_BOUND) != 0, true);
    EXPECT_EQ((first.flags & EGL_SURFACE_TEXTURE_BOUND) != 0, false);
    EXPECT_EQ((second.flags & EGL_SURFACE_TEXTURE_BOUND) != 0, true);
    // No surface has key 8, so nothing changes.
    egl_surface_drop_tex_binding(8, &group);
    EXPECT_EQ((second.flags & EGL_SURFACE_TEXTURE_BOUND) != 0, true);
    // Empties the list by hand, because the surfaces are locals and termination must not find them
    // there.
    display->surfaces = {nullptr, nullptr};
    EXPECT_EQ(eglTerminate(display), EGL_TRUE);
}

TEST_F(EglDisplay, MakingASurfaceMarksTheDriverContext)
{
    static int first_native, native;
    egl_display* first = Display(&first_native);
    // Initialised first so that an older display exists even when this test runs alone; otherwise
    // the display under test could be the oldest and share the process-wide context, whose mark an
    // earlier test may have set.
    ASSERT_EQ(eglInitialize(first, nullptr, nullptr), EGL_TRUE);
    egl_display* display = Display(&native);
    ASSERT_EQ(eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    ASSERT_NE(display->driver_context, first->driver_context) << "a context of its own";
    // A driver context made for this display alone starts unmarked.
    EXPECT_EQ(display->driver_context->egl_surfaces_exist, 0u);
    const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    ASSERT_EQ(eglChooseConfig(display, want, &config, 1, &count), EGL_TRUE);
    ASSERT_EQ(count, 1);
    const EGLint size[] = {EGL_WIDTH, 8, EGL_HEIGHT, 8, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(display, config, size);
    ASSERT_NE(surface, EGL_NO_SURFACE);
    EXPECT_EQ(display->driver_context->egl_surfaces_exist, 1u);
    EXPECT_EQ(eglDestroySurface(display, surface), EGL_TRUE);
    EXPECT_EQ(display->driver_context->egl_surfaces_exist, 1u) << "never cleared";
    EXPECT_EQ(eglTerminate(display), EGL_TRUE);
    EXPECT_EQ(eglTerminate(first), EGL_TRUE);
}

// The merge edits the defaults in place. With defaults of width 1, height 2, width 3, a user width
// of 7 changes the first pair to 7 and leaves the later 3. An attribute absent from the defaults
// is an error, except the pbuffer maxima and the native visual, which are skipped.
TEST(EglAttribList, MergeOverwritesDefaultsAndRefusesUnknownAttributes)
{
    struct Case {
        const char* name;
        std::vector<EGLint> user;
        EGLint result;
        std::vector<EGLint> merged;
    } cases[] = {
        {"overwrites the first pair only", {EGL_WIDTH, 7, EGL_NONE}, EGL_SUCCESS,
         {EGL_WIDTH, 7, EGL_HEIGHT, 2, EGL_WIDTH, 3, EGL_NONE}},
        {"skips the pbuffer maxima and the visual",
         {EGL_MAX_PBUFFER_WIDTH, 1, EGL_MAX_PBUFFER_HEIGHT, 1, EGL_MAX_PBUFFER_PIXELS, 1, EGL_NATIVE_VISUAL_ID, 1,
          EGL_HEIGHT, 9, EGL_NONE},
         EGL_SUCCESS, {EGL_WIDTH, 1, EGL_HEIGHT, 9, EGL_WIDTH, 3, EGL_NONE}},
        {"unknown attribute", {EGL_RED_SIZE, 8, EGL_NONE}, EGL_BAD_ATTRIBUTE,
         {EGL_WIDTH, 1, EGL_HEIGHT, 2, EGL_WIDTH, 3, EGL_NONE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case, since the merge writes into it.
        std::vector<EGLint> defaults = {EGL_WIDTH, 1, EGL_HEIGHT, 2, EGL_WIDTH, 3, EGL_NONE};
        EXPECT_EQ(egl_attrib_list_merge(c.user.data(), defaults.data()), c.result);
        EXPECT_EQ(defaults, c.merged);
    }
    std::vector<EGLint> defaults = {EGL_WIDTH, 1, EGL_NONE};
    // A null user list counts as empty and changes nothing.
    EXPECT_EQ(egl_attrib_list_merge(nullptr, defaults.data()), EGL_SUCCESS);
    EGLint value = 0;
    EXPECT_EQ(egl_attrib_list_find(defaults.data(), EGL_WIDTH, &value), 1);
    EXPECT_EQ(value, 1);
    // A null list is searched as an empty one: the attribute is reported as not found.
    EXPECT_EQ(egl_attrib_list_find(nullptr, EGL_WIDTH, &value), 0);
    EXPECT_EQ(egl_attrib_list_has(defaults.data(), EGL_HEIGHT), 0);
    EXPECT_EQ(egl_attrib_list_value(defaults.data(), EGL_WIDTH), 1);
}

// Each case checks a list of one pair against one of three configs. They differ in a single
// property each, so a changed result points to that property: es renders ES 2, other renders
// nothing, and multisampled has 4 samples.
TEST(EglConfigSurface, SurfaceAttributesAreCheckedAgainstTheConfig)
{
    egl_config es = {};
    es.renderable_type = EGL_OPENGL_ES2_BIT;
    es.surface_type = EGL_PBUFFER_BIT;
    egl_config other = es;
    // With no ES bit, texture attributes are refused, although naming EGL_NO_TEXTURE is still
    // accepted.
    other.renderable_type = 0;
    egl_config multisampled = es;
    multisampled.samples = 4;
    // Two kinds of refusal are told apart: EGL_BAD_ATTRIBUTE for an attribute that is not allowed
    // here, and EGL_BAD_MATCH for one whose value needs something the config lacks, such as a VG
    // surface bit or samples. The GL colourspace row passes where the VG one fails with the same
    // value, since it does not depend on the VG bit.
    struct Case {
        const char* name;
        const egl_config* config;
        EGLint attribute;
        EGLint value;
        EGLint result;
    } cases[] = {
        {"width", &es, EGL_WIDTH, -1, EGL_BAD_PARAMETER},
        {"zero height", &es, EGL_HEIGHT, 0, EGL_SUCCESS},
        {"largest pbuffer", &es, EGL_LARGEST_PBUFFER, 2, EGL_BAD_ATTRIBUTE},
        {"texture rgba", &es, EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA, EGL_SUCCESS},
        {"texture rgba without ES", &other, EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA, EGL_BAD_ATTRIBUTE},
        {"no texture without ES", &other, EGL_TEXTURE_FORMAT, EGL_NO_TEXTURE, EGL_SUCCESS},
        {"texture 2D", &es, EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_SUCCESS},
        {"texture 2D without ES", &other, EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_BAD_ATTRIBUTE},
        {"mipmap without ES", &other, EGL_MIPMAP_TEXTURE, 1, EGL_BAD_ATTRIBUTE},
        {"render buffer", &es, EGL_RENDER_BUFFER, EGL_NONE, EGL_BAD_ATTRIBUTE},
        {"linear VG without the bit", &es, EGL_VG_COLORSPACE, EGL_VG_COLORSPACE_LINEAR, EGL_BAD_MATCH},
        {"GL colourspace", &es, EGL_GL_COLORSPACE, EGL_VG_COLORSPACE_LINEAR, EGL_SUCCESS},
        {"premultiplied without the bit", &es, EGL_VG_ALPHA_FORMAT, EGL_VG_ALPHA_FORMAT_PRE, EGL_BAD_MATCH},
        {"discard without samples", &es, EGL_DISCARD_SAMPLES_ARM, 1, EGL_BAD_MATCH},
        {"discard with samples", &multisampled, EGL_DISCARD_SAMPLES_ARM, 1, EGL_SUCCESS},
        {"component type", &es, EGL_COLOR_COMPONENT_TYPE_EXT, 0, EGL_BAD_ATTRIBUTE},
        {"other attributes are ignored", &es, EGL_RED_SIZE, -7, EGL_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EGLint list[] = {c.attribute, c.value, EGL_NONE};
        EXPECT_EQ(egl_config_check_surface_attributes(c.config, list), c.result);
    }
}

}  // namespace
