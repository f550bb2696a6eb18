// Start-up cost as an application meets it: instance + device creation and
// destruction through the system's Vulkan loader, the driver loaded and
// unloaded by the loader in every cycle.  Ours runs on the emulated device
// against Mesa's lavapipe (when mesa-vulkan-drivers is installed; the
// benchmark script installs it) in the same run: each side runs in a fresh
// process of its own with only its manifest visible, the two alternating
// round by round, and the medians of the rounds' times per cycle give the
// ratio.  Each process also reports its peak resident set and what each
// cycle leaves behind in it: the growth of its anonymous resident memory
// and of its address space over the second half of the cycles, per cycle
// (the first cycles still fill the allocators' and the loader's caches; a
// driver that keeps memory or mappings past its unload grows both with
// every load).
//
// With --record FILE the same cycles, plus a command pool with command
// buffers, run with application allocation callbacks that write every host
// allocation and free of the driver to FILE: the trace bench_mmngr replays.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "bench_child.h"
#include "umd/utils/core/bits.h"

namespace {

PFN_vkGetInstanceProcAddr g_gipa = nullptr;

// The most resident memory a load/unload cycle may leave behind, in bytes.
constexpr double kGrowthGoal = 8 * 1024;

template <typename F>
F Get(VkInstance instance, const char* name)
{
    return reinterpret_cast<F>(g_gipa(instance, name));
}

// ---- recording allocation callbacks ----------------------------------------

struct Recorder {
    FILE* out = nullptr;
    uint64_t nextId = 0;
    std::map<void*, uint64_t> live;
};

void* VKAPI_PTR RecordAlloc(void* user, size_t size, size_t align, VkSystemAllocationScope)
{
    auto* rec = static_cast<Recorder*>(user);
    void* p = aligned_alloc(align < sizeof(void*) ? sizeof(void*) : align,
                            Utils::Pow2U64RoundUp(size, align) + (size == 0 ? align : 0));
    if (p != nullptr) {
        uint64_t id = rec->nextId++;
        rec->live[p] = id;
        std::fprintf(rec->out, "a %llu %zu %zu\n", static_cast<unsigned long long>(id), size, align);
    }
    return p;
}

void VKAPI_PTR RecordFree(void* user, void* p)
{
    auto* rec = static_cast<Recorder*>(user);
    if (p == nullptr) {
        return;
    }
    auto it = rec->live.find(p);
    if (it != rec->live.end()) {
        std::fprintf(rec->out, "f %llu\n", static_cast<unsigned long long>(it->second));
        rec->live.erase(it);
    }
    free(p);
}

// A reallocation is recorded as what it costs an allocator without one: a
// new block and the old one freed.
void* VKAPI_PTR RecordRealloc(void* user, void* old, size_t size, size_t align, VkSystemAllocationScope scope)
{
    if (size == 0) {
        RecordFree(user, old);
        return nullptr;
    }
    void* p = RecordAlloc(user, size, align, scope);
    if (p != nullptr && old != nullptr) {
        // The old size is unknown here; the driver never reallocates today.
        std::memcpy(p, old, size);
        RecordFree(user, old);
    }
    return p;
}

// ---- one cycle ------------------------------------------------------------

bool LoadLoader()
{
    void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (loader == nullptr) {
        std::fprintf(stderr, "bench_startup: %s\n", dlerror());
        return false;
    }
    g_gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
    return g_gipa != nullptr;
}

bool Cycle(const VkAllocationCallbacks* callbacks, bool commandBuffers)
{
    BenchChild::OneQueueDevice made;
    if (const char* failed = BenchChild::CreateOneQueueDevice(g_gipa, made, callbacks); failed != nullptr) {
        std::fprintf(stderr, "bench_startup: %s\n", failed);
        return false;
    }
    const VkDevice device = made.device;
    if (commandBuffers) {
        auto gdpa = Get<PFN_vkGetDeviceProcAddr>(made.instance, "vkGetDeviceProcAddr");
        auto createPool = reinterpret_cast<PFN_vkCreateCommandPool>(gdpa(device, "vkCreateCommandPool"));
        auto destroyPool = reinterpret_cast<PFN_vkDestroyCommandPool>(gdpa(device, "vkDestroyCommandPool"));
        auto allocate = reinterpret_cast<PFN_vkAllocateCommandBuffers>(gdpa(device, "vkAllocateCommandBuffers"));
        auto begin = reinterpret_cast<PFN_vkBeginCommandBuffer>(gdpa(device, "vkBeginCommandBuffer"));
        auto end = reinterpret_cast<PFN_vkEndCommandBuffer>(gdpa(device, "vkEndCommandBuffer"));
        auto freeBuffers = reinterpret_cast<PFN_vkFreeCommandBuffers>(gdpa(device, "vkFreeCommandBuffers"));
        VkCommandPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        VkCommandPool pool = VK_NULL_HANDLE;
        if (createPool(device, &poolInfo, callbacks, &pool) == VK_SUCCESS) {
            VkCommandBuffer buffers[8] = {};
            VkCommandBufferAllocateInfo allocInfo{};
            allocInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
            allocInfo.commandPool = pool;
            allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
            allocInfo.commandBufferCount = 8;
            if (allocate(device, &allocInfo, buffers) == VK_SUCCESS) {
                VkCommandBufferBeginInfo beginInfo{};
                beginInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
                for (VkCommandBuffer b : buffers) {
                    if (begin(b, &beginInfo) == VK_SUCCESS) {
                        (void)end(b);
                    }
                }
                freeBuffers(device, pool, 8, buffers);
            }
            destroyPool(device, pool, callbacks);
        }
    }
    BenchChild::DestroyOneQueueDevice(g_gipa, made.instance, device, callbacks);
    return true;
}

// The measuring process: one warm-up cycle, then the timed ones.  Prints
// "<ns per cycle> <peak RSS KiB> <resident growth B per cycle> <address
// space growth B per cycle>".
int RunChild(int cycles)
{
    if (!LoadLoader() || !Cycle(nullptr, false) || cycles < 2) {
        return 1;
    }
    const int half = cycles / 2;
    long residentBefore = -1;
    long spaceBefore = -1;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
        if (i == half) {
            residentBefore = BenchChild::StatusKiB("RssAnon:");
            spaceBefore = BenchChild::StatusKiB("VmSize:");
        }
        if (!Cycle(nullptr, false)) {
            return 1;
        }
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    const long residentAfter = BenchChild::StatusKiB("RssAnon:");
    const long spaceAfter = BenchChild::StatusKiB("VmSize:");
    if (residentBefore < 0 || residentAfter < 0 || spaceBefore < 0 || spaceAfter < 0) {
        return 1;
    }
    std::printf("%.0f %ld %.0f %.0f\n", ns / cycles, BenchChild::StatusKiB("VmHWM:"),
                static_cast<double>(residentAfter - residentBefore) * 1024.0 / (cycles - half),
                static_cast<double>(spaceAfter - spaceBefore) * 1024.0 / (cycles - half));
    return 0;
}

int RunRecord(const char* path, int cycles)
{
    Recorder rec;
    rec.out = std::fopen(path, "w");
    if (rec.out == nullptr || !LoadLoader()) {
        std::fprintf(stderr, "bench_startup: cannot record to %s\n", path);
        return 1;
    }
    std::fprintf(rec.out, "# host allocations of %d instance + device + command-buffer cycles\n", cycles);
    VkAllocationCallbacks callbacks{};
    callbacks.pUserData = &rec;
    callbacks.pfnAllocation = RecordAlloc;
    callbacks.pfnReallocation = RecordRealloc;
    callbacks.pfnFree = RecordFree;
    for (int i = 0; i < cycles; ++i) {
        if (!Cycle(&callbacks, true)) {
            return 1;
        }
    }
    std::fclose(rec.out);
    std::printf("recorded %llu allocations, %zu left live\n", static_cast<unsigned long long>(rec.nextId),
                rec.live.size());
    return 0;
}

struct Sample {
    double ns = 0;
    long rssKiB = 0;
    double residentGrowth = 0;
    double spaceGrowth = 0;
};

// Runs one measuring process with only the given manifest visible.
bool Measure(const std::string& manifest, bool emulated, int cycles, Sample& out)
{
    std::string text;
    if (!BenchChild::Run({"bench_startup", "--child", std::to_string(cycles)},
                         [&] { BenchChild::ShowOnlyManifest(manifest, emulated); }, text)) {
        return false;
    }
    return std::sscanf(text.c_str(), "%lf %ld %lf %lf", &out.ns, &out.rssKiB, &out.residentGrowth,
                       &out.spaceGrowth) == 4;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 7;
    int cycles = 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--child") == 0 && i + 1 < argc) {
            return RunChild(std::atoi(argv[i + 1]));
        }
        if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
            return RunRecord(argv[i + 1], i + 2 < argc ? std::atoi(argv[i + 2]) : 3);
        }
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
            cycles = std::atoi(argv[++i]);
        }
    }
    // The driver's log files land in the working folder: keep them out of
    // the caller's.
    char tmpl[] = "/tmp/bench_startup.XXXXXX";
    const char* work = BenchChild::EnterWorkFolder(tmpl);

    const std::string ours = BenchChild::OurManifest();
    std::string lavapipe = BenchChild::LavapipeManifest();
    std::vector<double> ourNs, theirNs, ourResident, theirResident, ourSpace, theirSpace;
    long ourRss = 0, theirRss = 0;
    for (int r = 0; r < rounds; ++r) {
        Sample s;
        if (!Measure(ours, true, cycles, s)) {
            std::fprintf(stderr, "bench_startup: our driver's cycle failed (%s)\n", ours.c_str());
            return 1;
        }
        ourNs.push_back(s.ns);
        ourRss = std::max(ourRss, s.rssKiB);
        ourResident.push_back(s.residentGrowth);
        ourSpace.push_back(s.spaceGrowth);
        if (!lavapipe.empty()) {
            if (!Measure(lavapipe, false, cycles, s)) {
                std::fprintf(stderr, "bench_startup: lavapipe's cycle failed; no baseline\n");
                lavapipe.clear();
                continue;
            }
            theirNs.push_back(s.ns);
            theirRss = std::max(theirRss, s.rssKiB);
            theirResident.push_back(s.residentGrowth);
            theirSpace.push_back(s.spaceGrowth);
        }
    }
    if (work != nullptr) {
        BenchChild::RemoveWorkFolder(work);
    }
    const double a = BenchChild::Median(ourNs);
    std::printf("instance + device create/destroy through the loader, %d rounds of %d cycles (median):\n", rounds,
                cycles);
    std::printf("  ours (emulated device)  %8.2f ms per cycle, peak RSS %6ld KiB\n", a / 1e6, ourRss);
    std::printf("    left behind per cycle: resident %s B, address space %s B (goal <= %.0f B resident, no address "
                "growth)\n",
                BenchChild::Range(ourResident, 0).c_str(), BenchChild::Range(ourSpace, 0).c_str(), kGrowthGoal);
    if (theirNs.empty()) {
        std::printf("  lavapipe                not installed (scripts/bench.sh installs mesa-vulkan-drivers)\n");
        return 0;
    }
    const double b = BenchChild::Median(theirNs);
    std::printf("  lavapipe                %8.2f ms per cycle, peak RSS %6ld KiB\n", b / 1e6, theirRss);
    std::printf("    left behind per cycle: resident %s B, address space %s B\n",
                BenchChild::Range(theirResident, 0).c_str(), BenchChild::Range(theirSpace, 0).c_str());
    std::printf("  ours / lavapipe: time %.2f, peak RSS %.2f\n", a / b,
                static_cast<double>(ourRss) / static_cast<double>(theirRss));
    return 0;
}
