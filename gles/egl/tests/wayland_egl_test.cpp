// The Wayland platform end to end: the built libzentgl.so as an EGL client
// of the in-process test compositor, which serves the driver's own
// buffer-sharing protocol and wl_drm through eglBindWaylandDisplayWL on a
// GBM display of the emulated render node.  What the compositor received
// (requests, commits, errors) is read on its own thread.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <libdrm/drm.h>
#include <libdrm/drm_fourcc.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wayland-server-core.h>

#include <GLES2/gl2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gles/base/cctx_context.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_surface.h"
#include "gles/egl/tests/run_program.h"
#include "gles/egl/tests/zentgl_exports.h"
#include "gles/egl/winsys/egl_winsys.h"
#include "gles/egl/winsys/wl_egl_window.h"
#include "orvanta_buffer_sharing-client-protocol.h"
#include "platform/kmd/kmd_command_log.h"
#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/utils/testsupport/buffer_sharing.h"
#include "umd/utils/testsupport/environment.h"
#include "umd/utils/testsupport/wayland_compositor.h"
#include "wl_drm-client-protocol.h"

namespace {

using TestSupport::WaylandTestCompositor;
using State = WaylandTestCompositor::State;

constexpr int32_t kWhole = 2147483647;
constexpr uint32_t kVrlcHigh = TestSupport::kVrlc >> 32;
constexpr uint32_t kVrlcLow = TestSupport::kVrlc & 0xFFFFFFFFU;

// The wl_egl_window functions of one library: ours, or the system's
// libwayland-egl, which applications link and whose windows every EGL
// driver is handed.
struct WindowApi {
    const char* library = nullptr;
    decltype(&::wl_egl_window_create) create = nullptr;
    decltype(&::wl_egl_window_destroy) destroy = nullptr;
    decltype(&::wl_egl_window_resize) resize = nullptr;
    decltype(&::wl_egl_window_get_attached_size) attached = nullptr;
};

WindowApi g_ours;
WindowApi g_system;

// A client connection with the compositor's wl_compositor bound.
struct Client {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    orvanta_buffer_sharing* sharing = nullptr;
    uint32_t sharingVersion = 0;
    wl_drm* drm = nullptr;
    uint32_t drmVersion = 0;
    std::vector<std::string> globals;

    static void Global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t)
    {
        auto* self = static_cast<Client*>(data);
        self->globals.emplace_back(interface);
        if (strcmp(interface, "wl_compositor") == 0) {
            self->compositor =
                static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
        } else if (strcmp(interface, "orvanta_buffer_sharing") == 0 && self->sharingVersion != 0) {
            self->sharing = static_cast<orvanta_buffer_sharing*>(
                wl_registry_bind(registry, name, &orvanta_buffer_sharing_interface, self->sharingVersion));
        } else if (strcmp(interface, "wl_drm") == 0 && self->drmVersion != 0) {
            self->drm = static_cast<wl_drm*>(wl_registry_bind(registry, name, &wl_drm_interface, self->drmVersion));
        }
    }
    static void GlobalRemove(void*, wl_registry*, uint32_t) {}

    bool Connect(const std::string& socket)
    {
        static const wl_registry_listener listener = {Global, GlobalRemove};
        display = wl_display_connect(socket.c_str());
        if (display == nullptr) {
            return false;
        }
        registry = wl_display_get_registry(display);
        wl_registry_add_listener(registry, &listener, this);
        return wl_display_roundtrip(display) >= 0 && compositor != nullptr;
    }

    ~Client()
    {
        if (display == nullptr) {
            return;
        }
        if (sharing != nullptr) {
            orvanta_buffer_sharing_destroy(sharing);
        }
        if (drm != nullptr) {
            wl_drm_destroy(drm);
        }
        if (compositor != nullptr) {
            wl_compositor_destroy(compositor);
        }
        wl_registry_destroy(registry);
        wl_display_disconnect(display);
    }
};

// The protocol error the compositor sent last, and what the client saw.
struct SeenError {
    std::string text;
    uint32_t code = 0;
    const wl_interface* interface = nullptr;
};

SeenError LastError(WaylandTestCompositor& compositor, Client& client)
{
    SeenError seen;
    compositor.Run([&](State& state) {
        for (const auto& event : state.events) {
            if (event.name == "error" && !event.texts.empty()) {
                seen.text = event.texts.back();
            }
        }
    });
    uint32_t id = 0;
    if (wl_display_get_error(client.display) == EPROTO) {
        seen.code = wl_display_get_protocol_error(client.display, &seen.interface, &id);
    }
    return seen;
}

int BufferFd(size_t size)
{
    int fd = memfd_create("wl-test-buffer", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<WaylandTestCompositor::Message> Requests(WaylandTestCompositor& compositor, const char* name)
{
    std::vector<WaylandTestCompositor::Message> found;
    compositor.Run([&](State& state) {
        for (const auto& request : state.requests) {
            if (request.name == name) {
                found.push_back(request);
            }
        }
    });
    return found;
}

// Runs a program with WAYLAND_DISPLAY naming the socket, and gives its exit
// status; -1 when it could not start, died of a signal, or did not end
// within two minutes (then it is killed).
int RunWaylandProgram(const std::vector<std::string>& arguments, const std::string& socket)
{
    std::vector<std::string> environment;
    for (const std::string& entry : egl_test::CurrentEnvironment()) {
        if (entry.compare(0, 16, "WAYLAND_DISPLAY=") != 0) {
            environment.push_back(entry);
        }
    }
    environment.push_back("WAYLAND_DISPLAY=" + socket);
    return egl_test::RunProgram(arguments, environment, 120000);
}

class WaylandEgl : public ZentglExportsTest {
protected:
    static void SetUpTestSuite()
    {
        ZentglExportsTest::SetUpTestSuite();
        if (HasFatalFailure()) {
            return;
        }
        g_ours = {"libzentgl", L.wl_egl_window_create, L.wl_egl_window_destroy, L.wl_egl_window_resize,
                  L.wl_egl_window_get_attached_size};
        void* system = dlopen("libwayland-egl.so.1", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(system, nullptr) << dlerror();
        g_system = {"libwayland-egl", nullptr, nullptr, nullptr, nullptr};
        Resolve(system, g_system.create, "wl_egl_window_create");
        Resolve(system, g_system.destroy, "wl_egl_window_destroy");
        Resolve(system, g_system.resize, "wl_egl_window_resize");
        Resolve(system, g_system.attached, "wl_egl_window_get_attached_size");
    }

    template <typename T>
    static void Resolve(void* library, T& slot, const char* name)
    {
        slot = reinterpret_cast<T>(dlsym(library, name));
        ASSERT_NE(slot, nullptr) << name;
    }

    void SetUp() override
    {
        ZentglLibraryTest::SetUp();
        ASSERT_TRUE(compositor.Start(Node()));
        ASSERT_TRUE(client.Connect(compositor.SocketName()));
        dpy = L.eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(client.display));
        ASSERT_NE(dpy, EGL_NO_DISPLAY);
        ASSERT_EQ(L.eglInitialize(dpy, nullptr, nullptr), EGL_TRUE) << std::hex << L.eglGetError();
        ChooseConfig(8);
    }

    void ChooseConfig(EGLint alpha)
    {
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                               EGL_ALPHA_SIZE, alpha, EGL_NONE};
        EGLint count = 0;
        ASSERT_EQ(L.eglChooseConfig(dpy, want, &config, 1, &count), EGL_TRUE);
        ASSERT_EQ(count, 1);
    }

    void TearDown() override
    {
        if (dpy != EGL_NO_DISPLAY) {
            L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            if (surface != EGL_NO_SURFACE) {
                EXPECT_EQ(L.eglDestroySurface(dpy, surface), EGL_TRUE);
            }
            if (context != EGL_NO_CONTEXT) {
                EXPECT_EQ(L.eglDestroyContext(dpy, context), EGL_TRUE);
            }
            EXPECT_EQ(L.eglTerminate(dpy), EGL_TRUE);
        }
        if (window != nullptr) {
            windowApi->destroy(window);
        }
        if (wlSurface != nullptr) {
            wl_surface_destroy(wlSurface);
        }
        compositor.Stop();
    }

    void MakeWindow(int width, int height, const WindowApi& api = g_ours)
    {
        wlSurface = wl_compositor_create_surface(client.compositor);
        ASSERT_NE(wlSurface, nullptr);
        windowApi = &api;
        window = api.create(wlSurface, width, height);
        ASSERT_NE(window, nullptr);
        surface = L.eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(window), nullptr);
        ASSERT_NE(surface, EGL_NO_SURFACE) << std::hex << L.eglGetError();
        const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        context = L.eglCreateContext(dpy, config, EGL_NO_CONTEXT, version);
        ASSERT_NE(context, EGL_NO_CONTEXT);
        ASSERT_EQ(L.eglMakeCurrent(dpy, surface, surface, context), EGL_TRUE);
    }

    std::vector<WaylandTestCompositor::Commit> WaitCommits(size_t count)
    {
        std::vector<WaylandTestCompositor::Commit> commits;
        EXPECT_TRUE(compositor.WaitFor([&](State& state) { return state.commits.size() >= count; }))
            << "commits expected: " << count;
        compositor.Run([&](State& state) { commits = state.commits; });
        return commits;
    }

    // The node of the emulated device the compositor's display is on.
    virtual const char* Node() const { return KMD_DRM_RENDER_NODE; }

    // The DRM requests of the test, counted from before the compositor
    // opens its node.
    KmdDrmLog drmLog;
    WaylandTestCompositor compositor;
    Client client;
    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    wl_surface* wlSurface = nullptr;
    wl_egl_window* window = nullptr;
    const WindowApi* windowApi = &g_ours;
};

TEST_F(WaylandEgl, ClientOfARenderNodeAllocatesAndPresentsFramesWithReleases)
{
    // Connection: the device named by the compositor, a render node, which
    // needs no authentication and refuses the magic requests: neither side
    // makes them.
    compositor.Run([](State& state) {
        bool named = false;
        for (const auto& event : state.events) {
            named = named || (event.name == "alloc_device" && event.texts == std::vector<std::string>{"/dev/dri/renderD128"});
        }
        EXPECT_TRUE(named);
    });
    EXPECT_TRUE(Requests(compositor, "auth").empty());
    EXPECT_EQ(drmLog.Count(DRM_IOCTL_GET_MAGIC), 0u);
    EXPECT_EQ(drmLog.Count(DRM_IOCTL_AUTH_MAGIC), 0u);
    EXPECT_NE(std::string(L.eglQueryString(dpy, EGL_EXTENSIONS)).find("EGL_EXT_swap_buffers_with_damage"),
              std::string::npos);

    MakeWindow(64, 48);
    // Six frames: the compositor releases each buffer when the next one is
    // committed; a client that missed releases would need a fourth buffer.
    for (int frame = 0; frame < 6; ++frame) {
        const EGLint damage[] = {1, 2, 3, 4};
        ASSERT_EQ(L.eglSwapBuffersWithDamageKHR(dpy, surface, damage, 1), EGL_TRUE)
            << frame << " " << std::hex << L.eglGetError();
    }
    const auto commits = WaitCommits(6);
    ASSERT_EQ(commits.size(), 6u);
    for (const auto& commit : commits) {
        SCOPED_TRACE(commit.sequence);
        EXPECT_TRUE(commit.attached);
        ASSERT_NE(commit.buffer, nullptr);
        EXPECT_EQ(commit.dx, 0);
        EXPECT_EQ(commit.dy, 0);
        // The whole surface is damaged; the swap's own rectangles are not sent.
        ASSERT_EQ(commit.damage.size(), 1u);
        EXPECT_EQ(commit.damage[0], (std::array<int32_t, 4>{0, 0, kWhole, kWhole}));
        EXPECT_TRUE(commit.info.queried);
        EXPECT_EQ(commit.info.width, 64);
        EXPECT_EQ(commit.info.height, 48);
        EXPECT_EQ(commit.info.textureFormat, EGL_TEXTURE_RGBA);
        EXPECT_TRUE(commit.info.imported) << "the committed buffer becomes an EGL image";
    }
    const auto creates = Requests(compositor, "create_buffer");
    EXPECT_GE(creates.size(), 2u);
    EXPECT_LE(creates.size(), 3u);
    for (const auto& create : creates) {
        // id, width, height, stride, format, modifier high, modifier low, fd
        ASSERT_EQ(create.numbers.size(), 8u);
        EXPECT_EQ(create.numbers[1], 64);
        EXPECT_EQ(create.numbers[2], 48);
        EXPECT_GE(create.numbers[3], 64 * 4);
        EXPECT_EQ(create.numbers[4], DRM_FORMAT_ABGR8888);
        EXPECT_EQ(create.numbers[5], kVrlcHigh);
        EXPECT_EQ(create.numbers[6], kVrlcLow);
    }
    int width = 0;
    int height = 0;
    L.wl_egl_window_get_attached_size(window, &width, &height);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 48);
}

TEST_F(WaylandEgl, NativeDisplaysThatAreNotWlDisplaysGiveNoDisplayWithoutError)
{
    struct FakeInterface {
        const char* name;
    };
    static const FakeInterface surfaceName = {"wl_surface"};
    static const FakeInterface longerName = {"wl_displayX"};
    static const FakeInterface noName = {nullptr};
    const void* nullInterface = nullptr;
    const FakeInterface* surfaceInterface = &surfaceName;
    const FakeInterface* longerInterface = &longerName;
    const FakeInterface* namelessInterface = &noName;
    const long page = sysconf(_SC_PAGESIZE);
    void* unmapped = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unmapped, MAP_FAILED);
    munmap(unmapped, static_cast<size_t>(page));
    const struct {
        const char* what;
        const void* native;
    } cases[] = {
        {"interface pointer null", &nullInterface},
        {"interface named wl_surface", &surfaceInterface},
        {"name longer than wl_display", &longerInterface},
        {"interface without a name", &namelessInterface},
        {"unmapped memory", unmapped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(L.eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(const_cast<void*>(c.native))),
                  EGL_NO_DISPLAY);
        EXPECT_EQ(L.eglGetError(), EGL_SUCCESS);
    }
    EXPECT_EQ(L.eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(client.display)), dpy);
}

TEST_F(WaylandEgl, ResizeMakesBuffersOfTheNewSizeAndUsesTheOffsetOnce)
{
    MakeWindow(32, 32);
    ASSERT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE);
    L.wl_egl_window_resize(window, 48, 40, 5, 7);
    L.wl_egl_window_resize(window, 48, 40, 1, 2);
    L.wl_egl_window_resize(window, 0, 40, 100, 100);  // refused: nothing changes
    ASSERT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE);
    ASSERT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE);
    const auto commits = WaitCommits(3);
    ASSERT_EQ(commits.size(), 3u);
    EXPECT_EQ(commits[0].info.width, 32);
    EXPECT_EQ(commits[1].info.width, 48);
    EXPECT_EQ(commits[1].info.height, 40);
    EXPECT_EQ(commits[1].dx, 6);
    EXPECT_EQ(commits[1].dy, 9);
    EXPECT_EQ(commits[2].info.width, 48);
    EXPECT_EQ(commits[2].dx, 0);
    EXPECT_EQ(commits[2].dy, 0);
    const auto creates = Requests(compositor, "create_buffer");
    ASSERT_GE(creates.size(), 2u);
    EXPECT_EQ(creates[0].numbers[1], 32);
    for (size_t i = 1; i < creates.size(); ++i) {
        EXPECT_EQ(creates[i].numbers[1], 48) << "every buffer after the resize has the new size";
        EXPECT_EQ(creates[i].numbers[2], 40);
    }
}

// The attached size is the one of the buffer the swap queued as soon as
// eglSwapBuffers returns, before its present has run; the late present does
// not change it.
TEST_F(WaylandEgl, AttachedSizeIsTheSwappedBuffersWhenTheSwapReturns)
{
    MakeWindow(32, 24);
    L.glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE);
    int width = -1;
    int height = -1;
    L.wl_egl_window_get_attached_size(window, &width, &height);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 24);
    ASSERT_EQ(WaitCommits(1).size(), 1u);

    // The second frame's size is the window's new one as soon as its swap
    // returns, whether or not its present has run yet (which of a frame's
    // queues a present waits on is the driver's, so the test does not try
    // to hold it back).
    L.wl_egl_window_resize(window, 48, 40, 0, 0);
    L.glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE);
    L.wl_egl_window_get_attached_size(window, &width, &height);
    EXPECT_EQ(width, 48);
    EXPECT_EQ(height, 40);
    const auto commits = WaitCommits(2);
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[1].info.width, 48);
    L.wl_egl_window_get_attached_size(window, &width, &height);
    EXPECT_EQ(width, 48);
    EXPECT_EQ(height, 40);
}

// A window made by either library is one an application may hand to EGL:
// libwayland-egl's is what an application linked with it before this
// library gets.  Its frames are presented, a resize takes effect at the
// next frame with its offset used once, the attached size reads back
// through the window's own library, and the application may destroy its
// window before the EGL surface.
TEST_F(WaylandEgl, WindowsOfEitherLibraryPresentResizeAndMayGoBeforeTheSurface)
{
    for (const WindowApi* api : {&g_system, &g_ours}) {
        SCOPED_TRACE(api->library);
        compositor.Run([](State& state) { state.commits.clear(); });
        MakeWindow(40, 30, *api);
        constexpr int kFrames = 100;
        constexpr int kResizedAt = 50;
        for (int frame = 0; frame < kFrames; ++frame) {
            if (frame == kResizedAt) {
                api->resize(window, 56, 44, 3, 4);
            }
            ASSERT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE) << frame << " " << std::hex << L.eglGetError();
        }
        const auto commits = WaitCommits(kFrames);
        ASSERT_EQ(commits.size(), static_cast<size_t>(kFrames));
        for (int frame = 0; frame < kFrames; ++frame) {
            SCOPED_TRACE(frame);
            EXPECT_TRUE(commits[frame].info.imported);
            EXPECT_EQ(commits[frame].info.width, frame < kResizedAt ? 40 : 56);
            EXPECT_EQ(commits[frame].info.height, frame < kResizedAt ? 30 : 44);
            EXPECT_EQ(commits[frame].dx, frame == kResizedAt ? 3 : 0);
            EXPECT_EQ(commits[frame].dy, frame == kResizedAt ? 4 : 0);
        }
        int width = 0;
        int height = 0;
        api->attached(window, &width, &height);
        EXPECT_EQ(width, 56);
        EXPECT_EQ(height, 44);

        // The window goes first; what EGL still does with the surface must
        // not reach the freed window.
        api->destroy(window);
        window = nullptr;
        L.eglSwapBuffers(dpy, surface);
        L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        EXPECT_EQ(L.eglDestroySurface(dpy, surface), EGL_TRUE);
        EXPECT_EQ(L.eglDestroyContext(dpy, context), EGL_TRUE);
        surface = EGL_NO_SURFACE;
        context = EGL_NO_CONTEXT;
        wl_surface_destroy(wlSurface);
        wlSurface = nullptr;
    }
}

// Both libraries' functions work on both libraries' windows, whichever
// one a symbol lookup finds first; the window is made by one and resized,
// read and destroyed by the other.
TEST_F(WaylandEgl, EachLibrarysFunctionsServeTheOthersWindows)
{
    const struct {
        const WindowApi* creator;
        const WindowApi* user;
    } cases[] = {{&g_ours, &g_system}, {&g_system, &g_ours}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.creator->library) + " window, " + c.user->library + " functions");
        compositor.Run([](State& state) { state.commits.clear(); });
        MakeWindow(24, 24, *c.creator);
        windowApi = c.user;
        ASSERT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE);
        c.user->resize(window, 30, 20, 1, 2);
        ASSERT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE);
        ASSERT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE);
        const auto commits = WaitCommits(3);
        ASSERT_EQ(commits.size(), 3u);
        EXPECT_EQ(commits[0].info.width, 24);
        EXPECT_EQ(commits[1].info.width, 30);
        EXPECT_EQ(commits[1].info.height, 20);
        EXPECT_EQ(commits[1].dx, 1);
        EXPECT_EQ(commits[1].dy, 2);
        EXPECT_EQ(commits[2].dx, 0);
        int width = 0;
        int height = 0;
        c.user->attached(window, &width, &height);
        EXPECT_EQ(width, 30);
        EXPECT_EQ(height, 20);
        // Our count works on either window: a retained window outlives
        // one release.
        EXPECT_EQ(L.wl_egl_window_retain(window), window);
        L.wl_egl_window_release(window);
        c.user->attached(window, &width, &height);
        EXPECT_EQ(width, 30);
        L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        EXPECT_EQ(L.eglDestroySurface(dpy, surface), EGL_TRUE);
        EXPECT_EQ(L.eglDestroyContext(dpy, context), EGL_TRUE);
        surface = EGL_NO_SURFACE;
        context = EGL_NO_CONTEXT;
        c.user->destroy(window);
        window = nullptr;
        wl_surface_destroy(wlSurface);
        wlSurface = nullptr;
    }
}

// A program linked as applications are, with the system's libwayland-egl
// before this library, presents frames and resizes its window against this
// compositor, with a window from either library's wl_egl_window_create.
TEST_F(WaylandEgl, AProgramLinkedWithLibwaylandEglFirstPresentsWithEitherLibrarysWindow)
{
    const std::string program = TestSupport::BinaryDir() + "/tools/zentgl_wayland_client";
    constexpr int kFrames = 100;
    for (const char* creator : {"system", "zentgl"}) {
        SCOPED_TRACE(creator);
        compositor.Run([](State& state) { state.commits.clear(); });
        EXPECT_EQ(RunWaylandProgram({program, "--frames", std::to_string(kFrames), "--creator", creator},
                                    compositor.SocketName()),
                  0);
        std::vector<WaylandTestCompositor::Commit> frames;
        compositor.Run([&](State& state) {
            for (const auto& commit : state.commits) {
                if (commit.buffer != nullptr) {
                    frames.push_back(commit);
                }
            }
        });
        ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
        for (int frame = 0; frame < kFrames; ++frame) {
            SCOPED_TRACE(frame);
            EXPECT_TRUE(frames[frame].info.imported);
            EXPECT_EQ(frames[frame].info.width, frame < kFrames / 2 ? 300 : 240);
            EXPECT_EQ(frames[frame].info.height, frame < kFrames / 2 ? 300 : 180);
        }
    }
}

// Windows whose version field tells no layout this driver knows, and
// windows another EGL driver already keeps its state in, are refused
// without being written.
TEST_F(WaylandEgl, WindowsOfAnUnknownLayoutOrAnotherDriverAreRefused)
{
    wlSurface = wl_compositor_create_surface(client.compositor);
    ASSERT_NE(wlSurface, nullptr);
    void (*foreign_resize)(wl_egl_window*, void*) = [](wl_egl_window*, void*) {};
    void (*foreign_destroy)(void*) = [](void*) {};
    int foreign_state = 0;
    const struct {
        const char* what;
        intptr_t version;
        bool foreign;
        EGLint error;
    } cases[] = {
        {"version 0", 0, false, EGL_BAD_NATIVE_WINDOW},
        {"version 2", 2, false, EGL_BAD_NATIVE_WINDOW},
        {"no version field: a pointer first", reinterpret_cast<intptr_t>(wlSurface), false, EGL_BAD_NATIVE_WINDOW},
        {"negative", -1, false, EGL_BAD_NATIVE_WINDOW},
        {"another driver's window", WL_EGL_WINDOW_VERSION, true, EGL_BAD_ALLOC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A window as another library lays it out, with room past its end.
        alignas(wl_egl_window) unsigned char made[sizeof(wl_egl_window) + 64] = {};
        memcpy(made, &c.version, sizeof(c.version));
        auto* native = reinterpret_cast<wl_egl_window*>(made);
        native->width = 16;
        native->height = 16;
        native->surface = wlSurface;
        if (c.foreign) {
            native->driver_private = &foreign_state;
            native->resize_callback = foreign_resize;
            native->destroy_window_callback = foreign_destroy;
        }
        unsigned char before[sizeof(made)];
        memcpy(before, made, sizeof(made));
        EXPECT_EQ(L.eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr),
                  EGL_NO_SURFACE);
        EXPECT_EQ(L.eglGetError(), c.error);
        EXPECT_EQ(memcmp(made, before, sizeof(made)), 0) << "the window was written";
    }
}

TEST_F(WaylandEgl, ThreeBuffersHeldByTheCompositorMakeTheNextFrameWaitForARelease)
{
    compositor.Run([](State& state) { state.autoRelease = false; });
    MakeWindow(40, 40);
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE);
    }
    auto commits = WaitCommits(3);
    ASSERT_EQ(commits.size(), 3u);
    // The fourth frame can only go on once the compositor lets one go.
    std::thread releaser([&] { compositor.Run([&](State& state) { compositor.ReleaseOldestHeld(state); }); });
    EXPECT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE);
    releaser.join();
    commits = WaitCommits(4);
    ASSERT_EQ(commits.size(), 4u);
    EXPECT_EQ(commits[3].buffer, commits[0].buffer) << "the released buffer is reused, no fourth is made";
    EXPECT_EQ(Requests(compositor, "create_buffer").size(), 3u);
    compositor.Run([&](State& state) {
        ASSERT_EQ(state.releases.size(), 1u);
        EXPECT_GT(commits[3].sequence, state.releases[0]);
    });
}

TEST_F(WaylandEgl, SwapIntervalDecidesWhetherFramesWaitForFrameCallbacks)
{
    const struct {
        EGLint interval;
        size_t frames;
        size_t frameRequests;
    } cases[] = {
        // Interval 0 never asks for frame callbacks, so never waits.
        {0, 3, 0},
        // Interval 1 asks for one per frame; one that never comes is given
        // up after a second and the next frame is presented.
        {1, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        compositor.Run([](State& state) {
            state.autoFrame = false;
            state.commits.clear();
            state.frameRequests = 0;
        });
        if (surface == EGL_NO_SURFACE) {
            MakeWindow(24, 24);
        }
        ASSERT_EQ(L.eglSwapInterval(dpy, c.interval), EGL_TRUE);
        for (size_t frame = 0; frame < c.frames; ++frame) {
            ASSERT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE);
        }
        EXPECT_EQ(WaitCommits(c.frames).size(), c.frames);
        compositor.Run([&](State& state) { EXPECT_EQ(state.frameRequests, c.frameRequests); });
    }
}

// Interval 1 waits: the frame after one whose callback is still pending is
// committed only once the compositor answers it (long before the wait
// would give it up).  The swap itself waits for its present, so the
// answer comes from another thread.
TEST_F(WaylandEgl, SwapIntervalOneCommitsAfterTheFrameCallback)
{
    compositor.Run([](State& state) { state.autoFrame = false; });
    MakeWindow(24, 24);
    ASSERT_EQ(L.eglSwapInterval(dpy, 1), EGL_TRUE);
    ASSERT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE);
    ASSERT_EQ(WaitCommits(1).size(), 1u);
    uint64_t answered = 0;
    std::thread answer([&] {
        compositor.Run([&](State& state) {
            answered = state.sequence;
            compositor.SendFrames(state);
        });
    });
    EXPECT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE);
    answer.join();
    const auto commits = WaitCommits(2);
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_GT(commits[1].sequence, answered) << "the second frame went ahead of its callback";
}

// The back end's present, held once where the test asks: the thread that
// presents waits there, before the back end sees the buffer, until the
// test lets it go (or a bound passes, so that a failing test still ends).
struct HeldWaylandPresent {
    const egl_winsys_ops* real = nullptr;
    egl_winsys_ops ops{};
    std::atomic<bool> armed{false};
    std::atomic<pid_t> thread{0};
    sem_t entered;
    sem_t leave;
};
HeldWaylandPresent* g_heldPresent = nullptr;

bool TakeWithin20s(sem_t* semaphore)
{
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 20;
    int result = 0;
    while ((result = sem_timedwait(semaphore, &deadline)) != 0 && errno == EINTR) {
    }
    return result == 0;
}

int HoldingPresent(void* winsys, void* window, egl_color_buffer* buffer, EGLint count, const EGLint* rects,
                   egl_display* display)
{
    HeldWaylandPresent* held = g_heldPresent;
    if (held->armed.exchange(false)) {
        held->thread.store(static_cast<pid_t>(syscall(SYS_gettid)));
        sem_post(&held->entered);
        TakeWithin20s(&held->leave);
    }
    return held->real->present_buffer(winsys, window, buffer, count, rects, display);
}

// A swap's present runs where its frame's completion is delivered: on the
// work server's thread, or on the swapping thread when the completion is
// already there as the swap asks for it, as it is when the dispatcher
// processes work on the threads that hand it over (a high-priority context
// turns that on at any time).  The drawn frame's present is held on the
// server; the next frame, swapped meanwhile with the dispatcher processing
// on the swapping thread, completes there at once.  The compositor must
// still get the buffers in the order they were swapped.
TEST_F(WaylandEgl, BuffersReachTheCompositorInSwapOrderWhenALaterFrameCompletesFirst)
{
    MakeWindow(24, 24);
    ASSERT_EQ(L.eglSwapInterval(dpy, 0), EGL_TRUE);
    ASSERT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE);
    ASSERT_EQ(WaitCommits(1).size(), 1u);
    auto* display = static_cast<egl_display*>(dpy);
    cmar_context* dispatcher = display->driver_context->cmar;
    ASSERT_EQ(cmar_direct_mode(dispatcher), 0);
    HeldWaylandPresent held;
    ASSERT_EQ(sem_init(&held.entered, 0, 0), 0);
    ASSERT_EQ(sem_init(&held.leave, 0, 0), 0);
    held.real = display->ops;
    held.ops = *display->ops;
    held.ops.present_buffer = HoldingPresent;
    g_heldPresent = &held;
    display->ops = &held.ops;
    L.glClear(GL_COLOR_BUFFER_BIT);
    held.armed.store(true);
    // The server processes nothing until the swap has asked for the frame's
    // completion, so the completion, and the present, come on its thread.
    pthread_mutex_lock(&dispatcher->processing_mutex);
    const bool drawnSwapped = L.eglSwapBuffers(dpy, surface) == EGL_TRUE;
    pthread_mutex_unlock(&dispatcher->processing_mutex);
    const bool entered = TakeWithin20s(&held.entered);
    const bool onServer = entered && held.thread.load() != static_cast<pid_t>(syscall(SYS_gettid));
    __atomic_store_n(&dispatcher->direct_mode, 1, __ATOMIC_RELEASE);
    const bool nextSwapped = onServer && L.eglSwapBuffers(dpy, surface) == EGL_TRUE;
    held.armed.store(false);
    sem_post(&held.leave);
    EXPECT_TRUE(drawnSwapped);
    EXPECT_TRUE(entered) << "the drawn frame's present never ran";
    EXPECT_TRUE(onServer) << "the drawn frame was presented on the swapping thread";
    EXPECT_TRUE(nextSwapped);
    auto checkOrder = [&] {
        const auto commits = WaitCommits(3);
        const auto creates = Requests(compositor, "create_buffer");
        // Each swap took a new buffer (the compositor held the others), so
        // the buffers were made in swap order.
        ASSERT_EQ(creates.size(), 3u);
        ASSERT_EQ(commits.size(), 3u);
        std::vector<int64_t> swapped;
        std::vector<int64_t> committed;
        for (const auto& create : creates) {
            swapped.push_back(create.numbers[0]);
        }
        compositor.Run([&](State&) {
            for (const auto& commit : commits) {
                committed.push_back(commit.buffer != nullptr ? wl_resource_get_id(commit.buffer) : 0);
            }
        });
        EXPECT_EQ(committed, swapped) << "the compositor got the buffers out of swap order";
    };
    if (nextSwapped) {
        checkOrder();
    }
    // The surface goes with the real back end once nothing presents.
    auto* egl = static_cast<egl_surface*>(surface);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (bool idle = false; !idle && std::chrono::steady_clock::now() < deadline; std::this_thread::yield()) {
        pthread_mutex_lock(&egl->count_mutex);
        idle = egl->in_flight == 0;
        pthread_mutex_unlock(&egl->count_mutex);
    }
    display->ops = held.real;
    g_heldPresent = nullptr;
    sem_destroy(&held.entered);
    sem_destroy(&held.leave);
}

TEST_F(WaylandEgl, SmallWindowsAreLinearAndLargerRgbaWindowsCompressed)
{
    const struct {
        int size;
        uint32_t high;
        uint32_t low;
    } cases[] = {{32, 0, 0}, {33, kVrlcHigh, kVrlcLow}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        compositor.Run([](State& state) { state.requests.clear(); state.commits.clear(); });
        MakeWindow(c.size, c.size);
        ASSERT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE);
        const auto commits = WaitCommits(1);
        ASSERT_EQ(commits.size(), 1u);
        EXPECT_TRUE(commits[0].info.imported);
        const auto creates = Requests(compositor, "create_buffer");
        ASSERT_EQ(creates.size(), 1u);
        EXPECT_EQ(creates[0].numbers[5], c.high);
        EXPECT_EQ(creates[0].numbers[6], c.low);
        L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        EXPECT_EQ(L.eglDestroySurface(dpy, surface), EGL_TRUE);
        EXPECT_EQ(L.eglDestroyContext(dpy, context), EGL_TRUE);
        L.wl_egl_window_destroy(window);
        wl_surface_destroy(wlSurface);
        surface = EGL_NO_SURFACE;
        context = EGL_NO_CONTEXT;
        window = nullptr;
        wlSurface = nullptr;
    }
}

// A buffer EGL acquired but could not use goes back to the window's free
// buffers; a second cancel of it, or of one never acquired, changes nothing.
TEST_F(WaylandEgl, CancelledBuffersAreFreeForTheNextAcquisition)
{
    MakeWindow(20, 20);
    auto* display = static_cast<egl_display*>(dpy);
    void* data = static_cast<egl_surface*>(surface)->native_handle;
    const egl_winsys_ops* ops = display->ops;
    std::vector<egl_color_buffer*> taken;
    auto acquire = [&] {
        egl_color_buffer* buffer = nullptr;
        EXPECT_EQ(ops->acquire_buffer(display->connection, data, &buffer), EGL_SUCCESS);
        taken.push_back(buffer);
        return buffer;
    };
    egl_color_buffer* a = acquire();
    ASSERT_NE(a, nullptr);
    ops->cancel_buffer(display->connection, data, a);
    EXPECT_EQ(acquire(), a) << "cancelled: free again";
    egl_color_buffer* b = acquire();
    EXPECT_NE(b, a) << "a is still EGL's";
    ops->cancel_buffer(display->connection, data, b);
    ops->cancel_buffer(display->connection, data, b);  // not locked any more: refused
    EXPECT_EQ(acquire(), b);
    ASSERT_GE(wl_display_roundtrip(client.display), 0);
    EXPECT_EQ(Requests(compositor, "create_buffer").size(), 2u) << "two buffers served four acquisitions";
    for (egl_color_buffer* buffer : taken) {
        egl_color_buffer_release(buffer);
    }
}

// The compositor is a peer: a device named again once the client allocates
// from the first must not close the descriptor its allocator works on.
TEST_F(WaylandEgl, ADeviceNamedAgainAfterConnectingLeavesTheAllocatorAlone)
{
    compositor.Run([&](State&) {
        wl_client* peer = nullptr;
        wl_client_for_each(peer, wl_display_get_client_list(compositor.ServerDisplay()))
        {
            wl_client_for_each_resource(
                peer,
                [](wl_resource* resource, void*) {
                    if (strcmp(wl_resource_get_class(resource), "orvanta_buffer_sharing") == 0) {
                        wl_resource_post_event(resource, 0, "/dev/dri/renderD128");  // alloc_device
                    }
                    return WL_ITERATOR_CONTINUE;
                },
                nullptr);
        }
    });
    // The event reaches the client's default queue, which the application
    // dispatches.
    ASSERT_GE(wl_display_roundtrip(client.display), 0);
    MakeWindow(16, 16);
    ASSERT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE) << std::hex << L.eglGetError();
    const auto commits = WaitCommits(1);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_TRUE(commits[0].info.imported);
}

TEST_F(WaylandEgl, PresentingAfterTheApplicationDestroyedItsSurfaceSendsNothing)
{
    if (!wl_egl_window_proxy_references_available()) {
        GTEST_SKIP() << "this libwayland-client has no wl_proxy_ref: a destroyed wl_surface cannot be seen";
    }
    MakeWindow(16, 16);
    ASSERT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE);
    WaitCommits(1);
    wl_surface_destroy(wlSurface);
    wlSurface = nullptr;
    L.eglSwapBuffers(dpy, surface);
    ASSERT_GE(wl_display_roundtrip(client.display), 0) << "nothing was sent on the destroyed surface";
    compositor.Run([](State& state) { EXPECT_EQ(state.commits.size(), 1u); });
}

TEST_F(WaylandEgl, RetainOfAWindowWhoseCountReachedZeroDoesNotReviveIt)
{
    EXPECT_EQ(L.wl_egl_window_retain(nullptr), nullptr);
    wlSurface = wl_compositor_create_surface(client.compositor);
    window = L.wl_egl_window_create(wlSurface, 8, 8);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->version, WL_EGL_WINDOW_VERSION);
    EXPECT_EQ(window->surface, wlSurface);
    auto* state = static_cast<wl_window_private*>(window->driver_private);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(L.wl_egl_window_retain(window), window);
    EXPECT_EQ(state->reference_count, 2);
    L.wl_egl_window_release(window);
    EXPECT_EQ(state->reference_count, 1);
    // A count that reached 0 belongs to a window on its way out.
    state->reference_count = 0;
    EXPECT_EQ(L.wl_egl_window_retain(window), window);
    EXPECT_EQ(state->reference_count, 0);
    state->reference_count = 1;

    for (const auto& size : {std::pair{0, 8}, std::pair{8, 0}, std::pair{-1, -1}}) {
        EXPECT_EQ(L.wl_egl_window_create(wlSurface, size.first, size.second), nullptr);
    }
    EXPECT_EQ(L.wl_egl_window_create(nullptr, 8, 8), nullptr);
    int width = -1;
    int height = -1;
    L.wl_egl_window_get_attached_size(nullptr, &width, &height);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
}

// Clients that speak the protocols themselves, as a compositor sees them.
class WaylandServer : public WaylandEgl {
protected:
    // Attaches and commits buffer on client's target, then waits until the
    // compositor has seen the commit, the `commits`-th of the test.  Callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    void CommitBuffer(Client& client, wl_surface* target, wl_buffer* buffer, size_t& commits)
    {
        wl_surface_attach(target, buffer, 0, 0);
        wl_surface_commit(target);
        ASSERT_GE(wl_display_roundtrip(client.display), 0);
        ++commits;
        EXPECT_TRUE(compositor.WaitFor([&](State& state) { return state.commits.size() >= commits; }));
    }
};

TEST_F(WaylandServer, RefusedBuffersReachTheClientAsProtocolErrorsAndTheCompositorStaysUp)
{
    const struct {
        const char* what;
        uint32_t version;
        int32_t width;
        int32_t height;
        uint32_t stride;
        uint32_t format;
        std::string text;
    } cases[] = {
        {"old version", 4, 0, 0, 0, 0, "Mismatched buffer_sharing version 4, expected 5"},
        {"unknown fourcc", 5, 16, 16, 64, 0x20202020, "None of supported EGL color buffer format to match the fourcc"},
        {"NV12", 5, 16, 16, 64, DRM_FORMAT_NV12, "None of supported EGL color buffer format to match the fourcc"},
        {"zero width", 5, 0, 16, 64, DRM_FORMAT_ABGR8888, "invalid dimensions"},
        {"stride below width", 5, 64, 16, 100, DRM_FORMAT_ABGR8888,
         "invalid stride 100 for width 64, height: 16 and bpp 32"},
        {"stride past the limit", 5, 64, 2, 1073741824, DRM_FORMAT_ABGR8888,
         "invalid stride 1073741824 for width 64, height: 2 and bpp 32"},
        // The X formats take four bytes a texel: rows of three-byte texels
        // are too short.
        {"XR24 rows of three-byte texels", 5, 64, 16, 192, DRM_FORMAT_XRGB8888,
         "invalid stride 192 for width 64, height: 16 and bpp 32"},
        {"XB24 rows of three-byte texels", 5, 64, 16, 192, DRM_FORMAT_XBGR8888,
         "invalid stride 192 for width 64, height: 16 and bpp 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client raw;
        raw.sharingVersion = c.version;
        ASSERT_TRUE(raw.Connect(compositor.SocketName()));
        ASSERT_NE(raw.sharing, nullptr);
        wl_buffer* buffer = nullptr;
        if (c.version == 5) {
            // The size is not what is checked here.
            int fd = BufferFd(4096);
            ASSERT_GE(fd, 0);
            buffer = orvanta_buffer_sharing_create_buffer(raw.sharing, c.width, c.height, c.stride, c.format, 0, 0, fd);
            close(fd);
            ASSERT_NE(buffer, nullptr);
        }
        EXPECT_LT(wl_display_roundtrip(raw.display), 0);
        if (buffer != nullptr) {
            wl_buffer_destroy(buffer);
        }
        const SeenError seen = LastError(compositor, raw);
        EXPECT_EQ(seen.text, c.text);
        EXPECT_EQ(seen.code, 2u);
        EXPECT_EQ(seen.interface, &orvanta_buffer_sharing_interface);
    }
    // A good buffer still works afterwards.
    Client good;
    good.sharingVersion = 5;
    ASSERT_TRUE(good.Connect(compositor.SocketName()));
    int fd = BufferFd(64 * 16);
    wl_buffer* buffer = orvanta_buffer_sharing_create_buffer(good.sharing, 16, 16, 64, DRM_FORMAT_ABGR8888, 0, 0, fd);
    close(fd);
    ASSERT_NE(buffer, nullptr);
    EXPECT_GE(wl_display_roundtrip(good.display), 0);
    wl_buffer_destroy(buffer);
}

TEST_F(WaylandServer, SharedBuffersAnswerTheirSizeAndWhetherTheyHaveAlpha)
{
    Client raw;
    raw.sharingVersion = 5;
    ASSERT_TRUE(raw.Connect(compositor.SocketName()));
    wl_surface* target = wl_compositor_create_surface(raw.compositor);
    const struct {
        uint32_t format;
        EGLint texture;
    } cases[] = {
        {DRM_FORMAT_XRGB8888, EGL_TEXTURE_RGB},  {DRM_FORMAT_ABGR8888, EGL_TEXTURE_RGBA},
        {DRM_FORMAT_ARGB8888, EGL_TEXTURE_RGBA}, {DRM_FORMAT_RGBA8888, EGL_TEXTURE_RGBA},
        // Four bytes a texel, the fourth not alpha: the word's alpha
        // selector reads one, so the buffer has no alpha to sample.
        {DRM_FORMAT_RGBX8888, EGL_TEXTURE_RGB},  {DRM_FORMAT_BGRX8888, EGL_TEXTURE_RGB},
    };
    size_t commit = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        int fd = BufferFd(80 * 8);
        wl_buffer* buffer = orvanta_buffer_sharing_create_buffer(raw.sharing, 20, 8, 80, c.format, 0, 0, fd);
        close(fd);
        ASSERT_NO_FATAL_FAILURE(CommitBuffer(raw, target, buffer, commit));
        compositor.Run([&](State& state) {
            const auto& info = state.commits.back().info;
            EXPECT_TRUE(info.queried);
            EXPECT_EQ(info.width, 20);
            EXPECT_EQ(info.height, 8);
            EXPECT_EQ(info.textureFormat, c.texture);
            EXPECT_TRUE(info.imported);
            EGLint inverted = 0;
            EXPECT_EQ(compositor.query(compositor.Display(), state.commits.back().buffer, EGL_WAYLAND_Y_INVERTED_WL,
                                       &inverted),
                      EGL_TRUE);
            EXPECT_EQ(inverted, 1);
            EGLint unknown = 0;
            EXPECT_EQ(compositor.query(compositor.Display(), state.commits.back().buffer, EGL_DEPTH_SIZE, &unknown),
                      EGL_FALSE);
            // Another display, not bound to this wl_display, gets nothing.
            EXPECT_EQ(compositor.query(dpy, state.commits.back().buffer, EGL_WIDTH, &unknown), EGL_FALSE);
        });
        wl_buffer_destroy(buffer);
    }
    wl_surface_destroy(target);
}

struct DrmEvents {
    std::string device;
    std::vector<uint32_t> formats;
    uint32_t capabilities = 0;
    int authenticated = 0;
};

void DrmDevice(void* data, wl_drm*, const char* name)
{
    static_cast<DrmEvents*>(data)->device = name;
}
void DrmFormat(void* data, wl_drm*, uint32_t format)
{
    static_cast<DrmEvents*>(data)->formats.push_back(format);
}
void DrmAuthenticated(void* data, wl_drm*)
{
    ++static_cast<DrmEvents*>(data)->authenticated;
}
void DrmCapabilities(void* data, wl_drm*, uint32_t value)
{
    static_cast<DrmEvents*>(data)->capabilities = value;
}

TEST_F(WaylandServer, WlDrmAnnouncesTheDeviceAndServesPrimeBuffers)
{
    Client raw;
    raw.drmVersion = 2;
    ASSERT_TRUE(raw.Connect(compositor.SocketName()));
    ASSERT_NE(raw.drm, nullptr);
    static const wl_drm_listener listener = {DrmDevice, DrmFormat, DrmAuthenticated, DrmCapabilities};
    DrmEvents events;
    wl_drm_add_listener(raw.drm, &listener, &events);
    ASSERT_GE(wl_display_roundtrip(raw.display), 0);
    EXPECT_EQ(events.device, "/dev/dri/card0");
    EXPECT_EQ(events.capabilities, 1u);
    EXPECT_EQ(events.formats, (std::vector<uint32_t>{DRM_FORMAT_XRGB1555, DRM_FORMAT_RGB565, DRM_FORMAT_XRGB8888,
                                                     DRM_FORMAT_ARGB2101010, DRM_FORMAT_ARGB8888}));

    // Prime buffers become wl_buffers that the compositor can sample.
    wl_surface* target = wl_compositor_create_surface(raw.compositor);
    const struct {
        uint32_t format;
        int32_t height;
        int32_t stride;
        EGLint texture;
    } cases[] = {
        // XR24's fourth byte is padding, never alpha, so the compositor
        // samples RGB.
        {DRM_FORMAT_XRGB8888, 4, 64, EGL_TEXTURE_RGB},
        {DRM_FORMAT_ARGB8888, 4, 64, EGL_TEXTURE_RGBA},
        {DRM_FORMAT_ARGB8888, 1, 64, EGL_TEXTURE_RGBA},
        // Every announced format is served, XR15 and AR30 too, which GBM's
        // table has no row for.
        {DRM_FORMAT_XRGB1555, 4, 64, EGL_TEXTURE_RGB},
        {DRM_FORMAT_RGB565, 4, 64, EGL_TEXTURE_RGB},
        {DRM_FORMAT_ARGB2101010, 4, 64, EGL_TEXTURE_RGBA},
    };
    size_t commit = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        int fd = BufferFd(64 * 4);
        wl_buffer* buffer = wl_drm_create_prime_buffer(raw.drm, fd, 16, c.height, c.format, 0, c.stride, 0, 0, 0, 0);
        close(fd);
        ASSERT_NO_FATAL_FAILURE(CommitBuffer(raw, target, buffer, commit));
        compositor.Run([&](State& state) {
            const auto& info = state.commits.back().info;
            EXPECT_TRUE(info.queried);
            EXPECT_EQ(info.width, 16);
            EXPECT_EQ(info.height, c.height);
            EXPECT_EQ(info.textureFormat, c.texture);
            EXPECT_TRUE(info.imported);
        });
        wl_buffer_destroy(buffer);
    }
    wl_surface_destroy(target);

    // GEM names are refused: they are no descriptor of the client's.
    wl_buffer* named = wl_drm_create_buffer(raw.drm, 7, 16, 4, 64, DRM_FORMAT_XRGB8888);
    EXPECT_LT(wl_display_roundtrip(raw.display), 0);
    wl_buffer_destroy(named);
    const SeenError seen = LastError(compositor, raw);
    EXPECT_EQ(seen.text, "invalid name");
    EXPECT_EQ(seen.code, 2u);
}

TEST_F(WaylandServer, RefusedWlDrmRequestsReachTheClientWithTheirTexts)
{
    enum Request { kBindOnly, kPrime };
    const struct {
        const char* what;
        Request request;
        uint32_t version;
        int32_t width;
        int32_t height;
        int32_t stride;
        uint32_t format;
        std::string text;
    } cases[] = {
        {"old version", kBindOnly, 1, 0, 0, 0, 0, "Mismatched wl_drm version 1, expected 2"},
        {"zero width", kPrime, 2, 0, 16, 64, DRM_FORMAT_ARGB8888, "invalid width 0"},
        {"negative height", kPrime, 2, 16, -3, 64, DRM_FORMAT_ARGB8888, "invalid height -3"},
        {"unknown fourcc", kPrime, 2, 16, 16, 64, 0x20202020, "invalid format 538976288"},
        {"stride below width", kPrime, 2, 64, 16, 100, DRM_FORMAT_ARGB8888,
         "invalid stride 100 for width 64, height: 16 and bpp 32"},
        {"wide row", kPrime, 2, 600000000, 16, 64, DRM_FORMAT_ARGB8888, "width 600000000 and bpp 32 would overflow"},
        {"large image", kPrime, 2, 268435455, 2, 1073741820, DRM_FORMAT_ARGB8888,
         "height 2, width:268435455 and bpp 32 would overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client raw;
        raw.drmVersion = c.version;
        ASSERT_TRUE(raw.Connect(compositor.SocketName()));
        ASSERT_NE(raw.drm, nullptr);
        wl_buffer* buffer = nullptr;
        if (c.request == kPrime) {
            int fd = BufferFd(4096);
            ASSERT_GE(fd, 0);
            buffer = wl_drm_create_prime_buffer(raw.drm, fd, c.width, c.height, c.format, 0, c.stride, 0, 0, 0, 0);
            close(fd);
        }
        EXPECT_LT(wl_display_roundtrip(raw.display), 0);
        if (buffer != nullptr) {
            wl_buffer_destroy(buffer);
        }
        const SeenError seen = LastError(compositor, raw);
        EXPECT_EQ(seen.text, c.text);
        EXPECT_EQ(seen.code, 2u);
        EXPECT_EQ(seen.interface, &wl_drm_interface);
    }
}

// wl_drm buffers are held to the same checks at every height, and must lie
// inside the dma-buf they name, with the offset the client gave: a refused
// one posts its error before the client's attach and commit of it are
// read, so the compositor never imports it.
TEST_F(WaylandServer, HostileWlDrmBuffersAreRefusedBeforeAnythingImportsThem)
{
    constexpr int32_t kMax = 2147483647;
    const struct {
        const char* what;
        int32_t width;
        int32_t height;
        int32_t offset;
        int32_t stride;
        std::string text;  // empty: accepted and imported
    } cases[] = {
        {"height 1, stride below a row", 2048, 1, 0, 4, "invalid stride 4 for width 2048, height: 1 and bpp 32"},
        {"height 1, no stride", 16, 1, 0, 0, "invalid stride 0 for width 16, height: 1 and bpp 32"},
        {"height 1, negative stride", 16, 1, 0, -64, "invalid stride -64 for width 16, height: 1 and bpp 32"},
        {"rows past the end", 16, 65, 0, 64,
         "offset 0, stride 64 and height 65 do not fit a buffer of 4096 bytes"},
        {"offset past the end", 16, 4, 4096, 64,
         "offset 4096, stride 64 and height 4 do not fit a buffer of 4096 bytes"},
        {"negative offset", 16, 4, -64, 64, "offset -64, stride 64 and height 4 do not fit a buffer of 4096 bytes"},
        {"offset and rows overflow", 16, 2, kMax - 64, 64,
         "offset 2147483583, stride 64 and height 2 do not fit a buffer of 4096 bytes"},
        {"stride times height overflows", 16, 65536, 0, 65536,
         "invalid stride 65536 for width 16, height: 65536 and bpp 32"},
        {"height 1, row overflows", 600000000, 1, 0, 64, "width 600000000 and bpp 32 would overflow"},
        // The last row needs its pixels only, not a whole stride.
        {"height 1, stride past the end", 16, 1, 0, 8192, ""},
        {"last row ends the buffer", 16, 2, 4096 - 64 - 64, 64, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        compositor.Run([](State& state) { state.commits.clear(); });
        Client raw;
        raw.drmVersion = 2;
        ASSERT_TRUE(raw.Connect(compositor.SocketName()));
        wl_surface* target = wl_compositor_create_surface(raw.compositor);
        int fd = BufferFd(4096);
        ASSERT_GE(fd, 0);
        wl_buffer* buffer = wl_drm_create_prime_buffer(raw.drm, fd, c.width, c.height, DRM_FORMAT_XRGB8888, c.offset,
                                                       c.stride, 0, 0, 0, 0);
        close(fd);
        wl_surface_attach(target, buffer, 0, 0);
        wl_surface_commit(target);
        const bool refused = wl_display_roundtrip(raw.display) < 0;
        EXPECT_EQ(refused, !c.text.empty());
        if (refused) {
            const SeenError seen = LastError(compositor, raw);
            EXPECT_EQ(seen.text, c.text);
            EXPECT_EQ(seen.code, 2u);
            EXPECT_EQ(seen.interface, &wl_drm_interface);
            compositor.Run([](State& state) { EXPECT_TRUE(state.commits.empty()) << "nothing to import"; });
        } else {
            EXPECT_TRUE(compositor.WaitFor([](State& state) { return !state.commits.empty(); }));
            compositor.Run([](State& state) {
                ASSERT_EQ(state.commits.size(), 1u);
                EXPECT_TRUE(state.commits[0].info.imported);
            });
        }
        wl_buffer_destroy(buffer);
        wl_surface_destroy(target);
    }
}

// The import looks at the dma-buf again: one a client shrank after making
// its buffer is not imported past its end, counted from the buffer's
// offset.
TEST_F(WaylandServer, ABufferShrunkBelowItsRowsIsNotImported)
{
    Client raw;
    raw.drmVersion = 2;
    ASSERT_TRUE(raw.Connect(compositor.SocketName()));
    wl_surface* target = wl_compositor_create_surface(raw.compositor);
    const struct {
        const char* what;
        off_t size;
        bool imported;
    } cases[] = {
        // 4 rows of 64 bytes at offset 4096 end at byte 4352.
        {"whole", 8192, true},
        {"one byte short", 4351, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        compositor.Run([](State& state) { state.commits.clear(); });
        int fd = BufferFd(8192);
        ASSERT_GE(fd, 0);
        wl_buffer* buffer = wl_drm_create_prime_buffer(raw.drm, fd, 16, 4, DRM_FORMAT_XRGB8888, 4096, 64, 0, 0, 0, 0);
        ASSERT_GE(wl_display_roundtrip(raw.display), 0) << "the buffer fits when it is made";
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        close(fd);
        wl_surface_attach(target, buffer, 0, 0);
        wl_surface_commit(target);
        ASSERT_GE(wl_display_roundtrip(raw.display), 0);
        EXPECT_TRUE(compositor.WaitFor([](State& state) { return !state.commits.empty(); }));
        compositor.Run([&](State& state) {
            ASSERT_EQ(state.commits.size(), 1u);
            EXPECT_EQ(state.commits[0].info.imported, c.imported);
        });
        wl_buffer_destroy(buffer);
    }
    wl_surface_destroy(target);
}

// A client's magic sent on either protocol, as a client of a node that
// needs authentication sends it: whether the compositor refused it (the
// protocol error it posted), and how often wl_drm said authenticated.
struct MagicAnswer {
    bool refused = false;
    SeenError error;
    int authenticated = 0;
};

MagicAnswer SendMagic(WaylandTestCompositor& compositor, bool wlDrm, uint32_t magic)
{
    MagicAnswer answer;
    Client raw;
    raw.drmVersion = wlDrm ? 2 : 0;
    raw.sharingVersion = wlDrm ? 0 : 5;
    EXPECT_TRUE(raw.Connect(compositor.SocketName()));
    static const wl_drm_listener listener = {DrmDevice, DrmFormat, DrmAuthenticated, DrmCapabilities};
    DrmEvents events;
    if (wlDrm && raw.drm != nullptr) {
        wl_drm_add_listener(raw.drm, &listener, &events);
        wl_drm_authenticate(raw.drm, magic);
    } else if (raw.sharing != nullptr) {
        orvanta_buffer_sharing_auth(raw.sharing, magic);
    }
    answer.refused = wl_display_roundtrip(raw.display) < 0;
    answer.error = LastError(compositor, raw);
    answer.authenticated = events.authenticated;
    return answer;
}

// A render node needs no authentication, and Linux refuses the magic
// requests on it: a magic a client sends anyway is answered without asking
// the kernel.
TEST_F(WaylandServer, OnARenderNodeAMagicIsAnsweredWithoutTheKernel)
{
    for (bool wlDrm : {true, false}) {
        SCOPED_TRACE(wlDrm ? "wl_drm" : "buffer sharing");
        const MagicAnswer answer = SendMagic(compositor, wlDrm, 0xDEADu);
        EXPECT_FALSE(answer.refused) << answer.error.text;
        EXPECT_EQ(answer.authenticated, wlDrm ? 1 : 0);
    }
    EXPECT_EQ(drmLog.Count(DRM_IOCTL_AUTH_MAGIC), 0u);
}

// A compositor on the emulated device's primary node, of which it is the
// master: its clients open the primary node too and authenticate their
// files' magic through it.
class WaylandPrimaryNode : public WaylandEgl {
protected:
    const char* Node() const override { return KMD_DRM_PRIMARY_NODE; }
};

TEST_F(WaylandPrimaryNode, ClientsAuthenticateTheirMagicThroughTheCompositor)
{
    compositor.Run([](State& state) {
        bool named = false;
        for (const auto& event : state.events) {
            named = named || (event.name == "alloc_device" && event.texts == std::vector<std::string>{"/dev/dri/card0"});
        }
        EXPECT_TRUE(named);
    });
    const auto auth = Requests(compositor, "auth");
    ASSERT_EQ(auth.size(), 1u);
    ASSERT_EQ(auth[0].numbers.size(), 1u);
    EXPECT_NE(auth[0].numbers[0], 0);
    EXPECT_EQ(drmLog.Count(DRM_IOCTL_GET_MAGIC), 1u) << "the client's";
    EXPECT_EQ(drmLog.Count(DRM_IOCTL_AUTH_MAGIC), 1u) << "the compositor's";
    MakeWindow(16, 16);
    ASSERT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE) << std::hex << L.eglGetError();
    const auto commits = WaitCommits(1);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_TRUE(commits[0].info.imported);

    // A magic no file of the node holds is refused on both protocols;
    // wl_drm says authenticated even then.
    for (bool wlDrm : {true, false}) {
        SCOPED_TRACE(wlDrm ? "wl_drm" : "buffer sharing");
        const MagicAnswer answer = SendMagic(compositor, wlDrm, 0xDEADu);
        EXPECT_TRUE(answer.refused);
        EXPECT_EQ(answer.error.text, "couldn't authenticate client magic");
        EXPECT_EQ(answer.error.code, 2u);
        EXPECT_EQ(answer.error.interface, wlDrm ? &wl_drm_interface : &orvanta_buffer_sharing_interface);
    }
}

TEST_F(WaylandServer, BindingRulesAcrossDisplays)
{
    void* lib = Library();
    auto platformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(L.eglGetProcAddress("eglGetPlatformDisplayEXT"));
    auto kmdOpen = reinterpret_cast<int (*)(const char*, int)>(dlsym(lib, "KmdOpen"));
    auto kmdClose = reinterpret_cast<int (*)(int)>(dlsym(lib, "KmdClose"));
    auto gbmCreate = reinterpret_cast<void* (*)(int)>(dlsym(lib, "gbm_create_device"));
    auto gbmDestroy = reinterpret_cast<void (*)(void*)>(dlsym(lib, "gbm_device_destroy"));
    int node = kmdOpen("/dev/dri/renderD128", O_RDWR | O_CLOEXEC);
    void* gbm = gbmCreate(node);
    EGLDisplay second = platformDisplay(EGL_PLATFORM_GBM_KHR, gbm, nullptr);
    ASSERT_EQ(L.eglInitialize(second, nullptr, nullptr), EGL_TRUE);
    wl_display* otherServer = WaylandTestCompositor::CreateBareDisplay();
    EGLDisplay first = compositor.Display();
    wl_display* server = compositor.ServerDisplay();

    compositor.Run([&](State&) {
        EXPECT_EQ(compositor.bind(first, otherServer), EGL_FALSE) << "one EGL display serves one wl_display";
        EXPECT_EQ(compositor.bind(second, server), EGL_TRUE) << "a second EGL display shares the globals";
        EXPECT_EQ(compositor.unbind(dpy, server), EGL_TRUE) << "never bound: nothing changes";
        EXPECT_EQ(compositor.unbind(second, otherServer), EGL_FALSE) << "wl_display not bound";
        EXPECT_EQ(compositor.bind(nullptr, server), EGL_FALSE);
    });
    Client raw;
    ASSERT_TRUE(raw.Connect(compositor.SocketName()));
    EXPECT_EQ(std::count(raw.globals.begin(), raw.globals.end(), "orvanta_buffer_sharing"), 1);
    EXPECT_EQ(std::count(raw.globals.begin(), raw.globals.end(), "wl_drm"), 1);
    compositor.Run([&](State&) { EXPECT_EQ(compositor.unbind(second, server), EGL_TRUE); });
    // Past the first 64 bound displays the list grows and still finds
    // every one (the pointers are only compared, never read).
    char many[100];
    compositor.Run([&](State&) {
        for (char& each : many) {
            EXPECT_EQ(compositor.bind(&each, otherServer), EGL_TRUE);
        }
        for (char* each : {&many[0], &many[64], &many[99]}) {
            EXPECT_EQ(compositor.bind(each, server), EGL_FALSE) << each - many << " is bound to the other display";
        }
        for (char& each : many) {
            EXPECT_EQ(compositor.unbind(&each, otherServer), EGL_TRUE);
        }
        EXPECT_EQ(compositor.unbind(&many[0], otherServer), EGL_FALSE) << "the last unbind dropped the entry";
    });
    // The first display still serves the globals.
    Client after;
    ASSERT_TRUE(after.Connect(compositor.SocketName()));
    EXPECT_EQ(std::count(after.globals.begin(), after.globals.end(), "orvanta_buffer_sharing"), 1);

    WaylandTestCompositor::DestroyBareDisplay(otherServer);
    EXPECT_EQ(L.eglTerminate(second), EGL_TRUE);
    gbmDestroy(gbm);
    kmdClose(node);
}

}  // namespace
