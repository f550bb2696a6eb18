// A hostile Wayland client of the globals a compositor serves through
// eglBindWaylandDisplayWL ("orvanta_buffer_sharing" and "wl_drm"): the
// input is the raw request stream of one client, written to its socket, and
// the server dispatches it until the client is done or cut off.  Seeds bind
// both globals and make a buffer through each.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-server-core.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "fuzz/gles_session.h"

namespace {

// One request: object, opcode, then the argument words.
struct Stream {
    std::vector<uint32_t> words;
    void Request(uint32_t object, uint32_t opcode, const std::vector<uint32_t>& args)
    {
        words.push_back(object);
        words.push_back(static_cast<uint32_t>((8 + 4 * args.size()) << 16 | opcode));
        words.insert(words.end(), args.begin(), args.end());
    }
    static std::vector<uint32_t> String(const char* text)
    {
        const size_t length = std::strlen(text) + 1;
        std::vector<uint32_t> out(1 + (length + 3) / 4, 0);
        out[0] = static_cast<uint32_t>(length);
        std::memcpy(out.data() + 1, text, length);
        return out;
    }
    // wl_registry.bind(name, interface, version, new id)
    void Bind(uint32_t registry, uint32_t name, const char* interface, uint32_t version, uint32_t id)
    {
        std::vector<uint32_t> args{name};
        const std::vector<uint32_t> text = String(interface);
        args.insert(args.end(), text.begin(), text.end());
        args.push_back(version);
        args.push_back(id);
        Request(registry, 0, args);
    }
};

// Whether a client is gone; the listener comes first, so that the record
// is found from it.
struct Watch {
    wl_listener listener{};
    bool gone = false;
};

void ClientGone(wl_listener* listener, void*)
{
    reinterpret_cast<Watch*>(listener)->gone = true;
}

constexpr uint32_t kDisplay = 1;
constexpr uint32_t kRegistry = 2;

wl_display* Server()
{
    static wl_display* display = [] {
        FuzzGles::Session& gl = FuzzGles::Session::Get();
        wl_display* made = wl_display_create();
        using Bind = EGLBoolean (*)(EGLDisplay, wl_display*);
        auto bind = reinterpret_cast<Bind>(gl.eglGetProcAddress("eglBindWaylandDisplayWL"));
        if (made == nullptr || bind == nullptr || bind(gl.display, made) != EGL_TRUE) {
            std::fprintf(stderr, "fuzz: no Wayland display bound\n");
            std::abort();
        }
        return made;
    }();
    return display;
}

}  // namespace

extern "C" void KrelFuzzSeeds(void (*add)(const uint8_t* data, size_t size))
{
    Stream s;
    s.Request(kDisplay, 1, {kRegistry});  // wl_display.get_registry
    s.Bind(kRegistry, 1, "orvanta_buffer_sharing", 5, 3);
    s.Bind(kRegistry, 2, "wl_drm", 2, 4);
    s.Request(3, 1, {0x1234});  // auth
    s.Request(4, 0, {0x1234});  // wl_drm.authenticate
    s.Request(4, 1, {5, 7, 16, 16, 64, 0x34325241});  // wl_drm.create_buffer
    s.Request(4, 2, {6, 7, 16, 16, 0x3231564E, 0, 16, 256, 16, 0, 0});  // create_planar_buffer
    s.Request(5, 0, {});  // wl_buffer.destroy
    s.Request(kDisplay, 0, {8});  // wl_display.sync
    add(reinterpret_cast<const uint8_t*>(s.words.data()), s.words.size() * 4);
    Stream t;
    t.Request(kDisplay, 1, {kRegistry});
    t.Bind(kRegistry, 2, "wl_drm", 1, 3);
    t.Request(3, 1, {4, 1, 0x7FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0x34325258});
    add(reinterpret_cast<const uint8_t*>(t.words.data()), t.words.size() * 4);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    wl_display* display = Server();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return 0;
    }
    wl_client* client = wl_client_create(display, fds[0]);
    if (client == nullptr) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    (void)fcntl(fds[1], F_SETFL, O_NONBLOCK);
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = write(fds[1], data + sent, size - sent);
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    wl_event_loop* loop = wl_display_get_event_loop(display);
    // A client the server cut off for a protocol error is gone after a
    // dispatch; one that is not goes when its socket is closed.
    Watch watch;
    watch.listener.notify = ClientGone;
    wl_client_add_destroy_listener(client, &watch.listener);
    for (int i = 0; i < 8 && !watch.gone; ++i) {
        (void)wl_event_loop_dispatch(loop, 0);
        wl_display_flush_clients(display);
    }
    if (!watch.gone) {
        wl_client_destroy(client);
    }
    close(fds[1]);
    return 0;
}
