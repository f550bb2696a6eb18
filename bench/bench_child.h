// Benchmarks measure each side in a fresh process of their own binary, so
// one side's libraries, threads and heap never colour the other's figures.
#ifndef BENCH_BENCH_CHILD_H
#define BENCH_BENCH_CHILD_H

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace BenchChild {

// Runs /proc/self/exe with args (args[0] is its name) after prepare() has
// set the child's environment; out gets everything it printed. False when
// it could not be started or did not exit with 0.
template <typename Prepare>
bool Run(const std::vector<std::string>& args, Prepare prepare, std::string& out)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        prepare();
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(fds[1]);
    out.clear();
    char buf[512];
    ssize_t n = 0;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The child sees only the one driver manifest, with no layers and no loader
// chatter; ours runs on the emulated device.
inline void ShowOnlyManifest(const std::string& manifest, bool emulated)
{
    setenv("VK_ICD_FILENAMES", manifest.c_str(), 1);
    setenv("VK_DRIVER_FILES", manifest.c_str(), 1);
    unsetenv("VK_LOADER_DEBUG");
    unsetenv("VK_INSTANCE_LAYERS");
    if (emulated) {
        setenv("KREL_DEVICE", "emulated", 1);
    } else {
        unsetenv("KREL_DEVICE");
    }
}

// A "Key:" line of /proc/self/status in KiB (VmRSS, VmHWM, RssAnon...), -1
// when the file or the key is missing.
inline long StatusKiB(const char* key)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    const size_t len = std::strlen(key);
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, key, len) == 0) {
            kib = std::strtol(line + len, nullptr, 10);
        }
    }
    std::fclose(f);
    return kib;
}

// Debian's jemalloc keeps its thread state in initial-exec TLS, which a
// library opened after start-up cannot have ("cannot allocate memory in
// static TLS block"): it is preloaded into child runs of its own instead,
// where it serves every allocation of the process.
constexpr const char* JEMALLOC_FILE = "libjemalloc.so.2";

// True when the library is on the system: loaded already, loadable now,
// or (preloadOnly) refused only for want of static TLS, which a preload
// into a child run gives it.
inline bool LibraryInstalled(const char* file, bool preloadOnly)
{
    void* handle = dlopen(file, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr) {
        handle = dlopen(file, RTLD_LAZY | RTLD_LOCAL);
    }
    if (handle == nullptr && preloadOnly) {
        const char* error = dlerror();
        return error != nullptr && std::strstr(error, "static TLS") != nullptr;
    }
    return handle != nullptr;
}

// For a Run's prepare: the child starts with the library loaded before
// everything else.  The child must still check that it got it (a missing
// library is only warned about by the dynamic linker).
inline void Preload(const char* file)
{
    setenv("LD_PRELOAD", file, 1);
}

// The folder of this program's binary.
inline std::string SelfDir()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) {
        return ".";
    }
    path[n] = '\0';
    const std::string s(path);
    return s.substr(0, s.rfind('/'));
}

// Removes the work folder the measuring processes ran in, which holds only
// the files the drivers (and the benchmark) wrote there, and leaves it.
inline void RemoveWorkFolder(const char* path)
{
    if (DIR* dir = opendir(path)) {
        while (dirent* e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                (void)unlinkat(dirfd(dir), e->d_name, 0);
            }
        }
        closedir(dir);
    }
    (void)chdir("/");
    (void)rmdir(path);
}

inline double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

}  // namespace BenchChild

#endif
