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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/utils/testsupport/thread_scan.h"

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

// Steady-state rows are timed once the driver's one-shot load-time work
// has ended: our driver warms the shader compiler up on a thread of its
// own a moment after it is loaded, and rows of a few milliseconds would
// otherwise run beside it and share the processor's caches, memory bus and
// TLB shoot-downs with it. Waits at most `seconds` for every thread whose
// name starts with `name` to end; false when one was still there.
inline bool WaitForThreadToEnd(const char* name, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (TestSupport::HasThreadNamed(name, true)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        usleep(1000);
    }
    return true;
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

// Our driver's manifest in the build tree, beside this program's folder.
inline std::string OurManifest()
{
    return SelfDir() + "/../lib/krel_icd.json";
}

// Mesa's lavapipe, the baseline the Vulkan rows run against: its manifest
// where Debian installs it, empty when it is not installed.
inline std::string LavapipeManifest()
{
    static constexpr const char* kManifests[] = {
        "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json",
        "/usr/share/vulkan/icd.d/lvp_icd.json",
    };
    for (const char* m : kManifests) {
        if (access(m, R_OK) == 0) {
            return m;
        }
    }
    return {};
}

// The drivers' log files (and whatever else a run writes to its working
// folder) land in a fresh folder made from tmpl ("/tmp/NAME.XXXXXX"),
// kept out of the caller's: its path once entered, null when it could not
// be made or entered.
inline const char* EnterWorkFolder(char* tmpl)
{
    const char* work = mkdtemp(tmpl);
    return work != nullptr && chdir(work) == 0 ? work : nullptr;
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

// A Vulkan 1.2 instance, its first GPU and a device with one queue of
// family 0: what every Vulkan benchmark measures against.
struct OneQueueDevice {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    // The entry of deviceChains the device was made with.
    const void* deviceChain = nullptr;
};

// Makes them through gipa (the loader's, or a driver's when it is linked
// in) with the given callbacks.  Each entry of deviceChains in turn extends
// the device's create info until one device is made, so a driver without a
// feature still gives a device.  Null on success; otherwise what failed,
// with nothing left made.
inline const char* CreateOneQueueDevice(PFN_vkGetInstanceProcAddr gipa, OneQueueDevice& out,
                                        const VkAllocationCallbacks* callbacks = nullptr,
                                        const std::vector<const void*>& deviceChains = {nullptr})
{
    out = {};
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo instanceInfo{};
    instanceInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instanceInfo.pApplicationInfo = &app;
    const auto createInstance = reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"));
    if (createInstance == nullptr || createInstance(&instanceInfo, callbacks, &out.instance) != VK_SUCCESS) {
        out.instance = VK_NULL_HANDLE;
        return "vkCreateInstance failed";
    }
    const auto destroyInstance = reinterpret_cast<PFN_vkDestroyInstance>(gipa(out.instance, "vkDestroyInstance"));
    uint32_t count = 1;
    const VkResult enumerated = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
        gipa(out.instance, "vkEnumeratePhysicalDevices"))(out.instance, &count, &out.gpu);
    if ((enumerated != VK_SUCCESS && enumerated != VK_INCOMPLETE) || count == 0) {
        destroyInstance(out.instance, callbacks);
        out = {};
        return "no physical device";
    }
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = 0;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkDeviceCreateInfo deviceInfo{};
    deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queue;
    const auto createDevice = reinterpret_cast<PFN_vkCreateDevice>(gipa(out.instance, "vkCreateDevice"));
    for (const void* chain : deviceChains) {
        deviceInfo.pNext = chain;
        if (createDevice(out.gpu, &deviceInfo, callbacks, &out.device) == VK_SUCCESS) {
            out.deviceChain = chain;
            return nullptr;
        }
        out.device = VK_NULL_HANDLE;
    }
    destroyInstance(out.instance, callbacks);
    out = {};
    return "vkCreateDevice failed";
}

// Destroys what CreateOneQueueDevice made (either may be null).
inline void DestroyOneQueueDevice(PFN_vkGetInstanceProcAddr gipa, VkInstance instance, VkDevice device,
                                  const VkAllocationCallbacks* callbacks = nullptr)
{
    if (device != VK_NULL_HANDLE) {
        reinterpret_cast<PFN_vkDestroyDevice>(gipa(instance, "vkDestroyDevice"))(device, callbacks);
    }
    if (instance != VK_NULL_HANDLE) {
        reinterpret_cast<PFN_vkDestroyInstance>(gipa(instance, "vkDestroyInstance"))(instance, callbacks);
    }
}

inline double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// The one-minute load average, "?" when /proc/loadavg cannot be read: the
// goals are judged against the load a run met, so a table says it.
inline std::string LoadAverage()
{
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) {
        return "?";
    }
    double load = 0;
    const bool ok = std::fscanf(f, "%lf", &load) == 1;
    std::fclose(f);
    if (!ok) {
        return "?";
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", load);
    return text;
}

// "median [min, max]" of v, each number with that many decimals; "-" when
// v is empty.
inline std::string Range(const std::vector<double>& v, int decimals)
{
    if (v.empty()) {
        return "-";
    }
    char text[96];
    std::snprintf(text, sizeof(text), "%.*f [%.*f, %.*f]", decimals, Median(v), decimals,
                  *std::min_element(v.begin(), v.end()), decimals, *std::max_element(v.begin(), v.end()));
    return text;
}

// The "<row name> <value>" lines a child printed: each value lands in ns
// at its row's index in rows (ns holds one entry per row); other lines
// and unknown names are skipped.
template <typename Row, size_t N>
void ReadRowValues(const std::string& out, const Row (&rows)[N], std::vector<double>& ns)
{
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        char name[64] = {};
        double value = -1;
        if (std::sscanf(line.c_str(), "%63s %lf", name, &value) == 2) {
            for (size_t i = 0; i < N && i < ns.size(); ++i) {
                if (std::strcmp(rows[i].name, name) == 0) {
                    ns[i] = value;
                }
            }
        }
    }
}

}  // namespace BenchChild

#endif
