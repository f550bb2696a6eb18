// Runs one Wayland client on the project's test compositor (libwayland-server
// with libzentgl.so serving the buffer-sharing protocol on the emulated
// device) and says what the compositor received: the way to watch an
// unmodified client such as glmark2-es2-wayland or vkcube-wayland present
// through the drivers of this build.
//
//   krel_wayland_host <program> [argument...]
//
// The client runs with the caller's environment and the compositor's
// WAYLAND_DISPLAY and XDG_RUNTIME_DIR; the host's exit status is the
// client's (1 when the compositor could not start or the client died).
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "umd/utils/testsupport/wayland_compositor.h"

extern char** environ;

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <program> [argument...]\n", argv[0]);
        return 2;
    }
    TestSupport::WaylandTestCompositor compositor;
    if (!compositor.Start()) {
        fprintf(stderr, "krel_wayland_host: the test compositor did not start\n");
        return 1;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("WAYLAND_DISPLAY=", 0) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back("WAYLAND_DISPLAY=" + compositor.SocketName());
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawnp(&child, argv[1], nullptr, nullptr, argv + 1, envp.data()) != 0) {
        fprintf(stderr, "krel_wayland_host: cannot run %s\n", argv[1]);
        compositor.Stop();
        return 1;
    }
    // The client reports what the emulated device checked of its work; the
    // host's own share (the compositor's imports) would only repeat it.
    unsetenv("KREL_KMD_SUMMARY");
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    size_t commits = 0;
    size_t imported = 0;
    compositor.Run([&](TestSupport::WaylandTestCompositor::State& state) {
        commits = state.commits.size();
        for (const auto& commit : state.commits) {
            imported += commit.info.imported ? 1 : 0;
        }
    });
    compositor.Stop();
    printf("test compositor: %zu surface commits received, %zu buffers imported through EGL\n", commits,
           imported);
    if (WIFSIGNALED(status)) {
        fprintf(stderr, "krel_wayland_host: %s died of signal %d\n", argv[1], WTERMSIG(status));
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
