// A small Wayland compositor inside the test process: libwayland-server on
// a socket of a temporary XDG_RUNTIME_DIR, dispatched by a thread of its
// own, serving wl_compositor and wl_surface, with libzentgl.so's
// eglBindWaylandDisplayWL on a GBM display of the emulated render node (or
// of the emulated device's primary node) serving the driver's buffer-sharing
// protocol and wl_drm.  Tests drive EGL
// clients against it and read what it received; everything it holds is
// touched on its thread only (Run), so tests never race its dispatch.
#ifndef UMD_UTILS_TESTSUPPORT_WAYLAND_COMPOSITOR_H
#define UMD_UTILS_TESTSUPPORT_WAYLAND_COMPOSITOR_H

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <pthread.h>
#include <stdint.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

struct wl_client;
struct wl_display;
struct wl_event_loop;
struct wl_event_source;
struct wl_global;
struct wl_protocol_logger;
struct wl_resource;

namespace TestSupport {

// XDG_RUNTIME_DIR set to a temporary folder made once for the process (and
// removed at exit); its path.
const std::string& WaylandRuntimeDir();

class WaylandTestCompositor {
public:
    struct BufferInfo {
        EGLint width = 0;
        EGLint height = 0;
        EGLint textureFormat = 0;
        bool queried = false;
        bool imported = false;  // eglCreateImageKHR(EGL_WAYLAND_BUFFER_WL) succeeded
    };
    struct Commit {
        uint64_t sequence = 0;
        wl_resource* buffer = nullptr;
        bool attached = false;
        int32_t dx = 0;
        int32_t dy = 0;
        std::vector<std::array<int32_t, 4>> damage;
        BufferInfo info;
    };
    // One request or event as the protocol logger saw it: the interface
    // and message names and the integer (or string) arguments.
    struct Message {
        std::string interface;
        std::string name;
        std::vector<int64_t> numbers;
        std::vector<std::string> texts;
    };
    // The state tests read, on the compositor's thread (inside Run).
    struct State {
        std::vector<Commit> commits;
        std::vector<Message> requests;  // buffer-sharing and wl_drm requests
        std::vector<Message> events;    // buffer-sharing and wl_drm events, and wl_display errors
        std::vector<Message> allRequests;  // every request of every interface, in order
        size_t configures = 0;    // xdg_surface.configure events sent
        size_t configureAcks = 0; // and acknowledged
        size_t frameRequests = 0;
        uint64_t sequence = 0;  // advanced by every commit and release
        std::vector<uint64_t> releases;  // sequence of each release sent
        bool autoRelease = true;  // release the previous buffer at each commit
        bool autoFrame = true;    // answer frame callbacks at once
        // The next this many alloc_device events are each followed by a
        // second one naming the same device.
        size_t repeatAllocDevice = 0;
    };

    WaylandTestCompositor() = default;
    ~WaylandTestCompositor();
    WaylandTestCompositor(const WaylandTestCompositor&) = delete;
    WaylandTestCompositor& operator=(const WaylandTestCompositor&) = delete;

    // Starts serving on a new socket, its EGL display on the emulated DRM
    // device's node at that path; a failure is recorded and false
    // returned.  Also serves xdg_wm_base (toplevels, configure and ack), so
    // that real clients run on it.
    bool Start(const char* node = "/dev/dri/renderD128");
    // Asked before Start: the compositor also serves wl_shm, so that
    // software drivers (Mesa's lavapipe) present on it as well.
    void OfferSharedMemory() { m_offerSharedMemory = true; }
    // A compositor whose only buffer-sharing global is one of another
    // version, served by no one: for clients that must refuse it.
    bool StartWithForeignSharingVersion(uint32_t version);
    void Stop();
    const std::string& SocketName() const { return m_socket; }
    EGLDisplay Display() const { return m_eglDisplay; }

    // Runs fn on the compositor's thread and waits for it.
    void Run(const std::function<void(State&)>& fn);
    // Waits (at most 20 s) until the condition, checked on the compositor's
    // thread after each dispatch, holds; false on time-out.
    bool WaitFor(const std::function<bool(State&)>& condition);

    // On the compositor's thread: releases the oldest buffer still held
    // (attached and not released); false when none is.
    bool ReleaseOldestHeld(State& state);
    // Answers every frame callback still pending.
    void SendFrames(State& state);

    // libzentgl's extension entries, for tests that call them themselves.
    PFNEGLBINDWAYLANDDISPLAYWLPROC bind = nullptr;
    PFNEGLUNBINDWAYLANDDISPLAYWLPROC unbind = nullptr;
    PFNEGLQUERYWAYLANDBUFFERWLPROC query = nullptr;
    wl_display* ServerDisplay() const { return m_display; }
    // A server display of no compositor (no socket, no thread), for tests
    // of what may be bound to what.
    static wl_display* CreateBareDisplay();
    static void DestroyBareDisplay(wl_display* display);

private:
    struct HeldBuffer;
    struct SurfaceState;
    static void* ThreadMain(void* self);
    static void BindCompositor(wl_client* client, void* data, uint32_t version, uint32_t id);
    static void BindWmBase(wl_client* client, void* data, uint32_t version, uint32_t id);
    bool StartServer();
    void Loop();
    void Hold(wl_resource* buffer);
    void Release(HeldBuffer* held);
    void OnCommit(SurfaceState* surface);
    BufferInfo Inspect(wl_resource* buffer);
    friend struct CompositorCallbacks;

    std::string m_socket;
    wl_display* m_display = nullptr;
    wl_global* m_compositor = nullptr;
    wl_global* m_wmBase = nullptr;
    wl_global* m_foreignSharing = nullptr;
    wl_protocol_logger* m_logger = nullptr;
    EGLDisplay m_eglDisplay = EGL_NO_DISPLAY;
    void* m_gbm = nullptr;
    int m_node = -1;
    bool m_bound = false;
    bool m_offerSharedMemory = false;
    int m_wake = -1;
    bool m_stop = false;
    bool m_running = false;
    pthread_t m_thread{};
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::function<void(State&)>*> m_tasks;
    uint64_t m_dispatches = 0;
    State m_state;
    std::vector<HeldBuffer*> m_held;
    std::vector<wl_resource*> m_frames;
    PFNEGLCREATEIMAGEKHRPROC m_createImage = nullptr;
    PFNEGLDESTROYIMAGEKHRPROC m_destroyImage = nullptr;
};

// A compositor for the whole test process named by WAYLAND_DISPLAY, so
// that the default EGL display (whose platform is Wayland) connects to it.
// A test binary that uses the default display registers it once:
//   static auto* env = testing::AddGlobalTestEnvironment(new TestSupport::DefaultWaylandCompositor);
class DefaultWaylandCompositor : public testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
    static WaylandTestCompositor* Get();
};

}  // namespace TestSupport

#endif
