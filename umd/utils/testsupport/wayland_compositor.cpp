/*
 * Runs a small Wayland server inside the test process and records what its clients do. Start sets
 * up an EGL display, a wl_display and its globals, then StartServer launches the thread that runs
 * Loop. From then on the CompositorCallbacks handlers run on that thread and collect each
 * surface's pending state, which OnCommit turns into a record in m_state. Tests reach that state
 * through Run and WaitFor, which queue a function for the server thread, so m_state, m_held and
 * m_frames need no lock of their own. m_lock guards the task queue, the stop flag and the dispatch
 * count. Stop ends the thread first and then takes everything down in reverse.
 */
#include "umd/utils/testsupport/wayland_compositor.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-server.h>

#include <chrono>
#include <filesystem>

#include "umd/utils/testsupport/loaded_drivers.h"
#include "xdg-shell-server-protocol.h"

namespace TestSupport {

namespace {

constexpr std::chrono::seconds kWaitLimit{20};

// One call handed from Run to the server thread. It lives on the stack of the thread waiting in
// Run, so the server thread must not touch it once it has set done and let go of m_lock.
struct Task {
    std::function<void(WaylandTestCompositor::State&)> fn;
    bool done = false;
};

// Stays empty until WaylandRuntimeDir has made the folder, and also when making it failed; both
// start methods take the empty string as failure.
std::string g_runtimeDir;

// Runs at process exit. Exit handlers run in the reverse order of registration and construction,
// so one registered while tests run still finds g_runtimeDir alive. The error code overload keeps
// a failed removal from throwing out of the handler.
void RemoveRuntimeDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_runtimeDir, ignored);
}

}  // namespace

// Makes the folder on the first call and returns the same one afterwards. A failed mkdtemp is not
// tried again, since call_once has completed by then, so every later call returns the empty string
// too.
const std::string& WaylandRuntimeDir()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A writable array and not a literal, because mkdtemp replaces the six X characters in
        // place.
        char pattern[] = "/tmp/krel-wayland-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            g_runtimeDir = pattern;
            // libwayland creates and looks up its sockets in XDG_RUNTIME_DIR, so this has to be
            // set before wl_display_add_socket_auto runs. setenv copies the string, so the local
            // array may go away.
            setenv("XDG_RUNTIME_DIR", pattern, 1);
            atexit(RemoveRuntimeDir);
        }
    });
    return g_runtimeDir;
}

// A buffer the compositor has taken with a commit and not yet released. m_held owns it through a
// plain pointer, and it ends in one of three places: Release, HeldGone when the buffer is
// destroyed first, or Stop.
struct WaylandTestCompositor::HeldBuffer {
    WaylandTestCompositor* owner;
    wl_resource* buffer;
    // Linked into the buffer's destroy signal. It must be unlinked before the struct is deleted
    // while the buffer lives on, or the buffer's later destruction would call into freed memory.
    wl_listener destroyed;
};

// What a client has requested on a surface since its last commit. Wayland applies such state as a
// whole at wl_surface.commit, so the handlers only gather it here, and OnCommit reads it and
// resets it.
struct WaylandTestCompositor::SurfaceState {
    WaylandTestCompositor* owner = nullptr;
    wl_resource* buffer = nullptr;
    // Tells a commit without an attach from one that attached a null buffer: buffer is null in
    // both, but only the second changes the surface's content.
    bool attached = false;
    int32_t dx = 0;
    int32_t dy = 0;
    std::vector<std::array<int32_t, 4>> damage;
    std::vector<wl_resource*> frames;
};

// The server-side handlers, with access to the compositor's insides.
struct CompositorCallbacks {
    using Self = WaylandTestCompositor;

    static Self::SurfaceState* Surface(wl_resource* resource)
    {
        return static_cast<Self::SurfaceState*>(wl_resource_get_user_data(resource));
    }
    static void Destroy(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }
    // A second attach before the commit replaces the first, so only the last buffer and offset
    // reach OnCommit.
    static void Attach(wl_client*, wl_resource* resource, wl_resource* buffer, int32_t x, int32_t y)
    {
        auto* s = Surface(resource);
        s->buffer = buffer;
        s->attached = true;
        s->dx = x;
        s->dy = y;
    }
    // Serves both wl_surface.damage and damage_buffer, so rectangles in surface and in buffer
    // coordinates land in one list, in the order they came.
    static void Damage(wl_client*, wl_resource* resource, int32_t x, int32_t y, int32_t w, int32_t h)
    {
        Surface(resource)->damage.push_back({x, y, w, h});
    }
    // Destructor of a frame callback. It takes the callback out of m_frames, so that SendFrames
    // does not send to one that went away with its client. A callback that is not in the list,
    // because its surface has not been committed, leaves the list as it is.
    static void FrameGone(wl_resource* callback)
    {
        auto* self = static_cast<Self*>(wl_resource_get_user_data(callback));
        auto& frames = self->m_frames;
        for (auto it = frames.begin(); it != frames.end(); ++it) {
            if (*it == callback) {
                frames.erase(it);
                break;
            }
        }
    }
    // Creates the callback at once but leaves it with the surface until the next commit, which
    // either answers it or moves it to m_frames. frameRequests counts the request here, whether or
    // not a commit follows.
    static void Frame(wl_client* client, wl_resource* resource, uint32_t id)
    {
        auto* s = Surface(resource);
        wl_resource* callback = wl_resource_create(client, &wl_callback_interface, 1, id);
        if (callback == nullptr) {
            wl_client_post_no_memory(client);
            return;
        }
        wl_resource_set_implementation(callback, nullptr, s->owner, FrameGone);
        s->frames.push_back(callback);
        ++s->owner->m_state.frameRequests;
    }
    static void Region(wl_client*, wl_resource*, wl_resource*) {}
    static void Commit(wl_client*, wl_resource* resource) { Surface(resource)->owner->OnCommit(Surface(resource)); }
    static void Int(wl_client*, wl_resource*, int32_t) {}
    static void Offset(wl_client*, wl_resource*, int32_t, int32_t) {}
    static void SurfaceGone(wl_resource* resource)
    {
        auto* s = Surface(resource);
        for (wl_resource* frame : s->frames) {
            wl_resource_destroy(frame);
        }
        delete s;
    }
    // The new resource takes the version of the wl_compositor the client bound, which is at most
    // 4.
    static void CreateSurface(wl_client* client, wl_resource* resource, uint32_t id)
    {
        // The entries must follow the request order of wl_surface. The two Region entries take the
        // opaque and input regions, the two Int entries the transform and scale, and the second
        // Damage is damage_buffer. Offset belongs to version 5 of the protocol, above the 4 that
        // the global advertises.
        static const struct wl_surface_interface implementation = {
            Destroy, Attach, Damage, Frame, Region, Region, Commit, Int, Int, Damage, Offset,
        };
        wl_resource* surface = wl_resource_create(client, &wl_surface_interface, wl_resource_get_version(resource), id);
        if (surface == nullptr) {
            wl_client_post_no_memory(client);
            return;
        }
        // The resource owns this state: SurfaceGone, its destructor, deletes it both when the
        // client destroys the surface and when the client disconnects.
        auto* state = new Self::SurfaceState;
        state->owner = static_cast<Self*>(wl_resource_get_user_data(resource));
        wl_resource_set_implementation(surface, &implementation, state, SurfaceGone);
    }
    static void CreateRegion(wl_client* client, wl_resource*, uint32_t id)
    {
        static const struct wl_region_interface implementation = {
            Destroy,
            [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
            [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
        };
        wl_resource* region = wl_resource_create(client, &wl_region_interface, 1, id);
        if (region != nullptr) {
            wl_resource_set_implementation(region, &implementation, nullptr, nullptr);
        }
    }
    // Runs when a held buffer is destroyed before its release. It drops the entry without sending
    // anything, as there is no buffer left to send wl_buffer.release on.
    static void HeldGone(wl_listener* listener, void*)
    {
        Self::HeldBuffer* held = wl_container_of(listener, held, destroyed);
        auto& list = held->owner->m_held;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == held) {
                list.erase(it);
                break;
            }
        }
        delete held;
    }
    // libwayland calls this for each message in either direction. Every request is recorded in
    // allRequests, and those of the two buffer-sharing interfaces in requests as well. Of the
    // events, only those of the two interfaces and wl_display.error are kept.
    static void Logger(void* data, wl_protocol_logger_type direction, const wl_protocol_logger_message* message)
    {
        auto* self = static_cast<Self*>(data);
    const std::string interface = wl_resource_get_class(message->resource);
    const std::string name = message->message->name;
    const bool ours = interface == "orvanta_buffer_sharing" || interface == "wl_drm";
    const bool error = interface == "wl_display" && name == "error";
    const bool request = direction == WL_PROTOCOL_LOGGER_REQUEST;
    if (!ours && !error && !request) {
        return;
    }
    Self::Message record{interface, name, {}, {}};
    int index = 0;
    for (const char* c = message->message->signature; *c != '\0'; ++c) {
        // A signature may hold a leading version number and question marks for nullable arguments,
        // and neither takes up an argument. "4iiii", as damage_buffer has it, gives four arguments
        // and not five.
        if ((*c >= '0' && *c <= '9') || *c == '?') {
            continue;
        }
        // The index moves on for arguments that are not recorded, too, so that it stays in step
        // with the signature. For wl_surface.attach, "?oii", the object takes argument 0 and is
        // dropped, and x and y come from arguments 1 and 2.
        const wl_argument& argument = message->arguments[index++];
        switch (*c) {
        case 'i': record.numbers.push_back(argument.i); break;
        case 'u': record.numbers.push_back(argument.u); break;
        // Only the descriptor's number is noted; it is not duplicated, so the record does not keep
        // the file open.
        case 'h': record.numbers.push_back(argument.h); break;
        case 'n': record.numbers.push_back(argument.n); break;
        case 's': record.texts.emplace_back(argument.s != nullptr ? argument.s : ""); break;
        default: break;
        }
    }
    if (request) {
        self->m_state.allRequests.push_back(record);
        if (ours) {
            self->m_state.requests.push_back(std::move(record));
        }
    } else {
        const bool announce = interface == "orvanta_buffer_sharing" && name == "alloc_device";
        // Copied out before the record is moved into events, since the repeat below still needs
        // the text.
        const std::string device = announce && !record.texts.empty() ? record.texts[0] : std::string();
        self->m_state.events.push_back(std::move(record));
        if (announce && self->m_state.repeatAllocDevice > 0) {
            // Posting an event calls this logger again before the post returns, so the count has
            // to drop first for the recursion to end. With repeatAllocDevice at 2, the first event
            // posts a second with the count at 1, that one posts a third with the count at 0, and
            // the third posts nothing: three events in all.
            --self->m_state.repeatAllocDevice;
            // alloc_device is the interface's only event.
            wl_resource_post_event(message->resource, 0, device.c_str());
        }
    }
}

    // xdg_wm_base: toplevels get one configure at creation, which the
    // client acknowledges; nothing else of the shell does anything.
    static void Pong(wl_client*, wl_resource*, uint32_t) {}
    // Counts acknowledgements without comparing the serial. The user data is the compositor,
    // passed down from xdg_wm_base through GetXdgSurface.
    static void AckConfigure(wl_client*, wl_resource* resource, uint32_t)
    {
        ++static_cast<Self*>(wl_resource_get_user_data(resource))->m_state.configureAcks;
    }
    static void GetToplevel(wl_client* client, wl_resource* resource, uint32_t id)
    {
        static const struct xdg_toplevel_interface implementation = {
            Destroy,
            [](wl_client*, wl_resource*, wl_resource*) {},
            [](wl_client*, wl_resource*, const char*) {},
            [](wl_client*, wl_resource*, const char*) {},
            [](wl_client*, wl_resource*, wl_resource*, uint32_t, int32_t, int32_t) {},
            [](wl_client*, wl_resource*, wl_resource*, uint32_t) {},
            [](wl_client*, wl_resource*, wl_resource*, uint32_t, uint32_t) {},
            [](wl_client*, wl_resource*, int32_t, int32_t) {},
            [](wl_client*, wl_resource*, int32_t, int32_t) {},
            [](wl_client*, wl_resource*) {},
            [](wl_client*, wl_resource*) {},
            [](wl_client*, wl_resource*, wl_resource*) {},
            [](wl_client*, wl_resource*) {},
            [](wl_client*, wl_resource*) {},
        };
        wl_resource* toplevel = wl_resource_create(client, &xdg_toplevel_interface, wl_resource_get_version(resource), id);
        if (toplevel == nullptr) {
            wl_client_post_no_memory(client);
            return;
        }
        auto* self = static_cast<Self*>(wl_resource_get_user_data(resource));
        wl_resource_set_implementation(toplevel, &implementation, self, nullptr);
        wl_array states;
        wl_array_init(&states);
        // A size of 0 by 0 leaves the choice to the client, and the empty array reports no state
        // such as maximized or activated.
        xdg_toplevel_send_configure(toplevel, 0, 0, &states);
        wl_array_release(&states);
        // The xdg_surface configure closes the sequence, so it must come after the toplevel's. Its
        // serial is the running count over all toplevels: 1 for the first, 2 for the second.
        xdg_surface_send_configure(resource, static_cast<uint32_t>(++self->m_state.configures));
    }
    static void GetXdgSurface(wl_client* client, wl_resource* resource, uint32_t id, wl_resource*)
    {
        static const struct xdg_surface_interface implementation = {
            Destroy,
            GetToplevel,
            [](wl_client* c, wl_resource* r, uint32_t, wl_resource*, wl_resource*) {
                // A protocol error is fatal to the connection, so a client that asks for a popup
                // is cut off instead of waiting for a configure that would not come.
                wl_resource_post_error(r, XDG_WM_BASE_ERROR_INVALID_POPUP_PARENT, "no popups here");
                (void)c;
            },
            [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
            AckConfigure,
        };
        wl_resource* surface = wl_resource_create(client, &xdg_surface_interface, wl_resource_get_version(resource), id);
        if (surface == nullptr) {
            wl_client_post_no_memory(client);
            return;
        }
        wl_resource_set_implementation(surface, &implementation, wl_resource_get_user_data(resource), nullptr);
    }
    static void CreatePositioner(wl_client* client, wl_resource* resource, uint32_t id)
    {
        static const struct xdg_positioner_interface implementation = {
            Destroy,
            [](wl_client*, wl_resource*, int32_t, int32_t) {},
            [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
            [](wl_client*, wl_resource*, uint32_t) {},
            [](wl_client*, wl_resource*, uint32_t) {},
            [](wl_client*, wl_resource*, uint32_t) {},
            [](wl_client*, wl_resource*, int32_t, int32_t) {},
            [](wl_client*, wl_resource*) {},
            [](wl_client*, wl_resource*, int32_t, int32_t) {},
            [](wl_client*, wl_resource*, uint32_t) {},
        };
        wl_resource* positioner =
            wl_resource_create(client, &xdg_positioner_interface, wl_resource_get_version(resource), id);
        if (positioner == nullptr) {
            wl_client_post_no_memory(client);
            return;
        }
        wl_resource_set_implementation(positioner, &implementation, nullptr, nullptr);
    }
};

// A buffer-sharing interface of a version the driver's clients do not
// speak; the global is advertised and never bound successfully.
const wl_interface* const kNoTypes[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
// libwayland looks up one type entry per argument. The eight arguments of "niiuuuuh" use all eight
// nulls of kNoTypes, so a request with more arguments would need a longer array.
const wl_message kForeignRequests[] = {
    {"create_buffer", "niiuuuuh", const_cast<const wl_interface**>(kNoTypes)},
    {"auth", "u", const_cast<const wl_interface**>(kNoTypes)},
};
const wl_message kForeignEvents[] = {{"alloc_device", "s", const_cast<const wl_interface**>(kNoTypes)}};
// The 6 is the highest version a global of this interface can be given; the 2 and the 1 are the
// lengths of the request and event tables and must change with them.
const wl_interface kForeignSharingInterface = {"orvanta_buffer_sharing", 6, 2, kForeignRequests, 1, kForeignEvents};

// Runs on the server thread for each client that binds the global. data is the
// WaylandTestCompositor given to wl_global_create, and it becomes the user data from which the
// shell handlers find m_state.
void WaylandTestCompositor::BindWmBase(wl_client* client, void* data, uint32_t version, uint32_t id)
{
    static const struct xdg_wm_base_interface implementation = {
        CompositorCallbacks::Destroy, CompositorCallbacks::CreatePositioner, CompositorCallbacks::GetXdgSurface,
        CompositorCallbacks::Pong};
    wl_resource* resource = wl_resource_create(client, &xdg_wm_base_interface, static_cast<int>(version), id);
    if (resource == nullptr) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(resource, &implementation, data, nullptr);
}

// As in BindWmBase, data is the compositor; CreateSurface copies it into each surface's owner.
void WaylandTestCompositor::BindCompositor(wl_client* client, void* data, uint32_t version, uint32_t id)
{
    static const struct wl_compositor_interface implementation = {CompositorCallbacks::CreateSurface,
                                                                  CompositorCallbacks::CreateRegion};
    wl_resource* resource = wl_resource_create(client, &wl_compositor_interface, static_cast<int>(version), id);
    if (resource == nullptr) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(resource, &implementation, data, nullptr);
}

WaylandTestCompositor::~WaylandTestCompositor()
{
    Stop();
}

// Does all its setup on the calling thread, before the server thread exists, so nothing here needs
// a lock. Each failure is reported to the running test and returns false; once something has been
// opened, Stop gives back whatever part was made.
bool WaylandTestCompositor::Start(const char* node)
{
    if (WaylandRuntimeDir().empty()) {
        ADD_FAILURE() << "no runtime folder";
        return false;
    }
    void* lib = ZentglLibrary();
    if (lib == nullptr) {
        ADD_FAILURE() << dlerror();
        return false;
    }
    auto getProc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(lib, "eglGetProcAddress"));
    auto initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(dlsym(lib, "eglInitialize"));
    auto kmdOpen = reinterpret_cast<int (*)(const char*, int)>(dlsym(lib, "KmdOpen"));
    auto gbmCreate = reinterpret_cast<void* (*)(int)>(dlsym(lib, "gbm_create_device"));
    m_createImage = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(dlsym(lib, "eglCreateImageKHR"));
    m_destroyImage = reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(dlsym(lib, "eglDestroyImageKHR"));
    if (getProc == nullptr || initialize == nullptr || kmdOpen == nullptr || gbmCreate == nullptr ||
        m_createImage == nullptr || m_destroyImage == nullptr) {
        ADD_FAILURE() << "libzentgl exports missing";
        return false;
    }
    auto platformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(getProc("eglGetPlatformDisplayEXT"));
    bind = reinterpret_cast<PFNEGLBINDWAYLANDDISPLAYWLPROC>(getProc("eglBindWaylandDisplayWL"));
    unbind = reinterpret_cast<PFNEGLUNBINDWAYLANDDISPLAYWLPROC>(getProc("eglUnbindWaylandDisplayWL"));
    query = reinterpret_cast<PFNEGLQUERYWAYLANDBUFFERWLPROC>(getProc("eglQueryWaylandBufferWL"));
    // Each handle needs the one before it, and a failure passes on as null down to the EGL
    // display, so the one check below covers all three steps.
    m_node = kmdOpen(node, O_RDWR | O_CLOEXEC);
    m_gbm = m_node >= 0 ? gbmCreate(m_node) : nullptr;
    m_eglDisplay = m_gbm != nullptr && platformDisplay != nullptr
                       ? platformDisplay(EGL_PLATFORM_GBM_KHR, m_gbm, nullptr)
                       : EGL_NO_DISPLAY;
    if (m_eglDisplay == EGL_NO_DISPLAY || initialize(m_eglDisplay, nullptr, nullptr) != EGL_TRUE || bind == nullptr ||
        unbind == nullptr || query == nullptr) {
        ADD_FAILURE() << "compositor EGL display";
        Stop();
        return false;
    }
    m_display = wl_display_create();
    const char* socket = m_display != nullptr ? wl_display_add_socket_auto(m_display) : nullptr;
    if (socket == nullptr) {
        ADD_FAILURE() << "wl_display socket";
        Stop();
        return false;
    }
    m_socket = socket;
    m_compositor = wl_global_create(m_display, &wl_compositor_interface, 4, this, BindCompositor);
    m_wmBase = wl_global_create(m_display, &xdg_wm_base_interface, 2, this, BindWmBase);
    m_logger = wl_display_add_protocol_logger(m_display, CompositorCallbacks::Logger, this);
    if (m_offerSharedMemory && wl_display_init_shm(m_display) != 0) {
        ADD_FAILURE() << "wl_shm";
        Stop();
        return false;
    }
    if (m_compositor == nullptr || m_wmBase == nullptr || bind(m_eglDisplay, m_display) != EGL_TRUE) {
        ADD_FAILURE() << "eglBindWaylandDisplayWL";
        Stop();
        return false;
    }
    // Set before StartServer, because if the thread cannot be started, its failure path relies on
    // Stop to unbind the display.
    m_bound = true;
    return StartServer();
}

// Starts a server without an EGL display that advertises the sharing interface at the given
// version. wl_global_create accepts 1 to 6 here; 7, above the interface's own version, yields null
// and ends in the "globals" failure. m_bound stays false, so Stop has nothing to unbind.
bool WaylandTestCompositor::StartWithForeignSharingVersion(uint32_t version)
{
    if (WaylandRuntimeDir().empty() || ZentglLibrary() == nullptr) {
        ADD_FAILURE() << "no runtime folder or libzentgl";
        return false;
    }
    m_display = wl_display_create();
    const char* socket = m_display != nullptr ? wl_display_add_socket_auto(m_display) : nullptr;
    if (socket == nullptr) {
        ADD_FAILURE() << "wl_display socket";
        Stop();
        return false;
    }
    m_socket = socket;
    m_compositor = wl_global_create(m_display, &wl_compositor_interface, 4, this, BindCompositor);
    m_foreignSharing = wl_global_create(m_display, &kForeignSharingInterface, static_cast<int>(version), this,
                                        [](wl_client* client, void*, uint32_t v, uint32_t id) {
                                            wl_resource* r = wl_resource_create(client, &kForeignSharingInterface,
                                                                                static_cast<int>(v), id);
                                            if (r != nullptr) {
                                                wl_resource_set_implementation(r, nullptr, nullptr, nullptr);
                                            }
                                        });
    m_logger = wl_display_add_protocol_logger(m_display, CompositorCallbacks::Logger, this);
    if (m_compositor == nullptr || m_foreignSharing == nullptr) {
        ADD_FAILURE() << "globals";
        Stop();
        return false;
    }
    return StartServer();
}

// The last step of both ways to start. From here on the display belongs to the server thread, and
// other threads go through Run.
bool WaylandTestCompositor::StartServer()
{
    // Nonblocking, because Loop reads it after every poll, also when only a client caused the
    // wakeup; a blocking read would then stall the server.
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0 || pthread_create(&m_thread, nullptr, ThreadMain, this) != 0) {
        ADD_FAILURE() << "compositor thread";
        Stop();
        return false;
    }
    // Set only once the thread exists, as Stop joins the thread when it finds this true.
    m_running = true;
    return true;
}

// Handles any stage of a start that was reached. Each handle is cleared once it is given up, so a
// second call, such as the destructor's after a failed Start, finds nothing left to release.
void WaylandTestCompositor::Stop()
{
    if (m_running) {
        if (m_bound) {
            // Unbinding works on the wl_display, which the server thread is still dispatching, so
            // it has to happen there and before the thread is told to stop. Without a running
            // thread, the branch below does it directly.
            Run([this](State&) { unbind(m_eglDisplay, m_display); });
            m_bound = false;
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        // Wakes the thread from its poll, which has no timeout. The eventfd keeps the count, so a
        // write that falls between the loop's check of m_stop and its poll is not lost.
        uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof(one));
        pthread_join(m_thread, nullptr);
        m_running = false;
    } else if (m_bound) {
        unbind(m_eglDisplay, m_display);
        m_bound = false;
    }
    if (m_display != nullptr) {
        // The thread is joined by now, so the resource destructors run here on the calling thread.
        // HeldGone and FrameGone edit m_held and m_frames, so those lists must still be intact.
        wl_display_destroy_clients(m_display);
        for (HeldBuffer* held : m_held) {
            wl_list_remove(&held->destroyed.link);
            delete held;
        }
        m_held.clear();
        if (m_logger != nullptr) {
            wl_protocol_logger_destroy(m_logger);
            m_logger = nullptr;
        }
        wl_display_destroy(m_display);
        m_display = nullptr;
    }
    void* lib = ZentglLibrary();
    // The EGL display was made from the gbm device and that from the node, so they go in the
    // opposite order.
    if (m_eglDisplay != EGL_NO_DISPLAY) {
        reinterpret_cast<PFNEGLTERMINATEPROC>(dlsym(lib, "eglTerminate"))(m_eglDisplay);
        m_eglDisplay = EGL_NO_DISPLAY;
    }
    if (m_gbm != nullptr) {
        reinterpret_cast<void (*)(void*)>(dlsym(lib, "gbm_device_destroy"))(m_gbm);
        m_gbm = nullptr;
    }
    if (m_node >= 0) {
        reinterpret_cast<int (*)(int)>(dlsym(lib, "KmdClose"))(m_node);
        m_node = -1;
    }
    if (m_wake >= 0) {
        close(m_wake);
        m_wake = -1;
    }
}

void* WaylandTestCompositor::ThreadMain(void* self)
{
    static_cast<WaylandTestCompositor*>(self)->Loop();
    return nullptr;
}

// Each round runs the queued tasks, checks for stop, then sleeps until a client or m_wake needs
// attention. As the queue is emptied before m_stop is looked at, a Run that was queued before the
// stop still completes.
void WaylandTestCompositor::Loop()
{
    wl_event_loop* loop = wl_display_get_event_loop(m_display);
    for (;;) {
        for (;;) {
            Task* task = nullptr;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (!m_tasks.empty()) {
                    task = reinterpret_cast<Task*>(m_tasks.front());
                    m_tasks.pop_front();
                }
            }
            if (task == nullptr) {
                break;
            }
            // Called without m_lock, so other threads can queue tasks in the meantime and the
            // function itself may take its time.
            task->fn(m_state);
            std::lock_guard<std::mutex> guard(m_lock);
            // Set and announced under the lock: the waiter cannot return from Run, and so end the
            // task's life, until the guard is gone.
            task->done = true;
            m_changed.notify_all();
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stop) {
                return;
            }
        }
        // Tasks may have queued events such as releases or frame callbacks. Without this flush
        // they would sit in the buffers while the poll below waits without limit.
        wl_display_flush_clients(m_display);
        pollfd fds[2] = {{wl_event_loop_get_fd(loop), POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        uint64_t count = 0;
        (void)!read(m_wake, &count, sizeof(count));
        wl_event_loop_dispatch(loop, 0);
        wl_display_flush_clients(m_display);
        std::lock_guard<std::mutex> guard(m_lock);
        // Lets WaitFor see that messages may have been handled since it last looked.
        ++m_dispatches;
        m_changed.notify_all();
    }
}

// Runs fn on the server thread and returns when it has finished, so fn may refer to the caller's
// locals. It must not be called from the server thread itself, which would then wait for a task
// that only it can run.
void WaylandTestCompositor::Run(const std::function<void(State&)>& fn)
{
    Task task{fn, false};
    std::unique_lock<std::mutex> guard(m_lock);
    // The queue holds pointers of another type; Loop casts them back to Task before using them, so
    // nothing may call through the queued pointer directly.
    m_tasks.push_back(reinterpret_cast<std::function<void(State&)>*>(&task));
    uint64_t one = 1;
    (void)!write(m_wake, &one, sizeof(one));
    m_changed.wait(guard, [&] { return task.done; });
}

// Evaluates the condition on the server thread through Run, so it may read State freely but must
// not call Run or WaitFor itself.
bool WaylandTestCompositor::WaitFor(const std::function<bool(State&)>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Read before the condition is evaluated. A dispatch that comes between the evaluation
            // and the wait then already differs from seen, and the condition is looked at again.
            seen = m_dispatches;
        }
        bool met = false;
        Run([&](State& state) { met = condition(state); });
        if (met) {
            return true;
        }
        std::unique_lock<std::mutex> guard(m_lock);
        if (!m_changed.wait_until(guard, deadline, [&] { return m_dispatches != seen; })) {
            return false;
        }
    }
}

// Asks the driver about the buffer as a compositor would. The queries stop at the first that
// fails, while the import is tried regardless, so queried and imported are independent results.
WaylandTestCompositor::BufferInfo WaylandTestCompositor::Inspect(wl_resource* buffer)
{
    BufferInfo info;
    info.queried = query(m_eglDisplay, buffer, EGL_WIDTH, &info.width) == EGL_TRUE &&
                   query(m_eglDisplay, buffer, EGL_HEIGHT, &info.height) == EGL_TRUE &&
                   query(m_eglDisplay, buffer, EGL_TEXTURE_FORMAT, &info.textureFormat) == EGL_TRUE;
    EGLImageKHR image = m_createImage(m_eglDisplay, EGL_NO_CONTEXT, EGL_WAYLAND_BUFFER_WL,
                                      static_cast<EGLClientBuffer>(buffer), nullptr);
    if (image != EGL_NO_IMAGE_KHR) {
        info.imported = true;
        // The image only proves that the import works, so it is dropped at once and keeps no
        // reference past the commit.
        m_destroyImage(m_eglDisplay, image);
    }
    return info;
}

// A buffer committed again while held keeps its one entry and its place, so it gets one release
// and m_held stays ordered by first commit.
void WaylandTestCompositor::Hold(wl_resource* buffer)
{
    for (HeldBuffer* held : m_held) {
        if (held->buffer == buffer) {
            return;
        }
    }
    auto* held = new HeldBuffer{this, buffer, {}};
    held->destroyed.notify = CompositorCallbacks::HeldGone;
    wl_resource_add_destroy_listener(buffer, &held->destroyed);
    m_held.push_back(held);
}

// Turns the pending state into a Commit record, then settles which buffers are held and what
// becomes of the frame callbacks, and finally clears the pending state for the next round.
void WaylandTestCompositor::OnCommit(SurfaceState* surface)
{
    Commit commit;
    // Commits and releases draw from one counter, so their order can be compared. With
    // autoRelease, committing buffer A, then B, gives commits 1 and 2, and A's release gets 3.
    commit.sequence = ++m_state.sequence;
    commit.buffer = surface->buffer;
    commit.attached = surface->attached;
    commit.dx = surface->dx;
    commit.dy = surface->dy;
    commit.damage = std::move(surface->damage);
    if (commit.attached && commit.buffer != nullptr) {
        commit.info = Inspect(commit.buffer);
    }
    m_state.commits.push_back(commit);
    if (commit.attached) {
        if (m_state.autoRelease) {
            // Gathered first, since Release erases from m_held and would upset a loop over it.
            // Committing the same buffer again releases nothing, while attaching null releases
            // every held buffer.
            std::vector<HeldBuffer*> others;
            for (HeldBuffer* held : m_held) {
                if (held->buffer != commit.buffer) {
                    others.push_back(held);
                }
            }
            for (HeldBuffer* held : others) {
                Release(held);
            }
        }
        if (commit.buffer != nullptr) {
            Hold(commit.buffer);
        }
    }
    surface->buffer = nullptr;
    surface->attached = false;
    surface->dx = 0;
    surface->dy = 0;
    surface->damage.clear();
    for (wl_resource* frame : surface->frames) {
        if (m_state.autoFrame) {
            // Destroying the callback runs FrameGone, which edits m_frames and not
            // surface->frames, so this loop's own list stays unchanged.
            wl_callback_send_done(frame, 0);
            wl_resource_destroy(frame);
        } else {
            wl_resource_set_user_data(frame, this);
            m_frames.push_back(frame);
        }
    }
    surface->frames.clear();
}

// Must run on the server thread, for example from a function given to Run, as it changes m_held
// and sends to a client. Returns false when nothing is held.
bool WaylandTestCompositor::ReleaseOldestHeld(State&)
{
    if (m_held.empty()) {
        return false;
    }
    Release(m_held.front());
    return true;
}

void WaylandTestCompositor::Release(HeldBuffer* held)
{
    for (auto it = m_held.begin(); it != m_held.end(); ++it) {
        if (*it == held) {
            m_held.erase(it);
            break;
        }
    }
    wl_buffer_send_release(held->buffer);
    // Unlinked before the delete: the client may destroy the buffer at any time after the release,
    // and that would otherwise still call HeldGone.
    wl_list_remove(&held->destroyed.link);
    delete held;
    m_state.releases.push_back(++m_state.sequence);
}

// Answers the callbacks that commits left waiting while autoFrame was off. Like ReleaseOldestHeld
// it belongs on the server thread.
void WaylandTestCompositor::SendFrames(State&)
{
    std::vector<wl_resource*> frames;
    // The list is emptied first and the destructor then taken off each callback, so destroying
    // them neither searches m_frames nor changes the vector being walked.
    frames.swap(m_frames);
    for (wl_resource* frame : frames) {
        wl_callback_send_done(frame, 0);
        wl_resource_set_destructor(frame, nullptr);
        wl_resource_destroy(frame);
    }
}

// A display with no socket, globals or thread; the caller gives it back through
// DestroyBareDisplay.
wl_display* WaylandTestCompositor::CreateBareDisplay()
{
    return wl_display_create();
}

void WaylandTestCompositor::DestroyBareDisplay(wl_display* display)
{
    wl_display_destroy(display);
}

namespace {
// Owned from SetUp to TearDown; null outside that span.
WaylandTestCompositor* g_default = nullptr;
}

void DefaultWaylandCompositor::SetUp()
{
    g_default = new WaylandTestCompositor;
    // On failure this returns before WAYLAND_DISPLAY is set; the object stays in g_default for
    // TearDown to delete.
    ASSERT_TRUE(g_default->Start());
    // Clients that connect without naming a socket, as wl_display_connect does with null, find the
    // server through this variable.
    setenv("WAYLAND_DISPLAY", g_default->SocketName().c_str(), 1);
}

void DefaultWaylandCompositor::TearDown()
{
    // Default displays may still hold their connections: they find the
    // socket gone when they next use it, as after a compositor's exit.
    delete g_default;
    g_default = nullptr;
    unsetenv("WAYLAND_DISPLAY");
}

WaylandTestCompositor* DefaultWaylandCompositor::Get()
{
    return g_default;
}

}  // namespace TestSupport
