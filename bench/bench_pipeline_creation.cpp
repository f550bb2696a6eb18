// Compute pipeline creation through the system's loader, as an application
// meets it: with a cold pipeline cache (every creation compiles) and with a
// warm one made from the cache data an earlier process saved (no creation
// compiles), ours on the emulated device against Mesa's lavapipe (when
// mesa-vulkan-drivers is installed; the benchmark script installs it) in
// the same run.  Every side runs in fresh processes with only its manifest
// visible, the sides alternating round by round; the medians of the rounds'
// times per creation give the ratios.  Lavapipe's own on-disk shader cache
// is switched off so that its cold creations compile too.  Ours also
// reports how many compiler calls its warm process made: none is the point.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "bench_child.h"

namespace {

using BenchChild::Median;
using BenchChild::RemoveWorkFolder;

// glslangValidator -V of:
//   #version 450
//   layout(local_size_x = 64) in;
//   layout(set = 0, binding = 0) buffer Data { uint v[]; } data;
//   void main() { uint i = gl_GlobalInvocationID.x; data.v[i] = data.v[i] * 3u + i; }
constexpr uint32_t kComputeSpirv[] = {
    0x07230203, 0x00010000, 0x0008000b, 0x00000023, 0x00000000, 0x00020011, 0x00000001, 0x0006000b,
    0x00000001, 0x4c534c47, 0x6474732e, 0x3035342e, 0x00000000, 0x0003000e, 0x00000000, 0x00000001,
    0x0006000f, 0x00000005, 0x00000004, 0x6e69616d, 0x00000000, 0x0000000b, 0x00060010, 0x00000004,
    0x00000011, 0x00000040, 0x00000001, 0x00000001, 0x00030003, 0x00000002, 0x000001c2, 0x00040005,
    0x00000004, 0x6e69616d, 0x00000000, 0x00030005, 0x00000008, 0x00000069, 0x00080005, 0x0000000b,
    0x475f6c67, 0x61626f6c, 0x766e496c, 0x7461636f, 0x496e6f69, 0x00000044, 0x00040005, 0x00000011,
    0x61746144, 0x00000000, 0x00040006, 0x00000011, 0x00000000, 0x00000076, 0x00040005, 0x00000013,
    0x61746164, 0x00000000, 0x00040047, 0x0000000b, 0x0000000b, 0x0000001c, 0x00040047, 0x00000010,
    0x00000006, 0x00000004, 0x00050048, 0x00000011, 0x00000000, 0x00000023, 0x00000000, 0x00030047,
    0x00000011, 0x00000003, 0x00040047, 0x00000013, 0x00000022, 0x00000000, 0x00040047, 0x00000013,
    0x00000021, 0x00000000, 0x00040047, 0x00000022, 0x0000000b, 0x00000019, 0x00020013, 0x00000002,
    0x00030021, 0x00000003, 0x00000002, 0x00040015, 0x00000006, 0x00000020, 0x00000000, 0x00040020,
    0x00000007, 0x00000007, 0x00000006, 0x00040017, 0x00000009, 0x00000006, 0x00000003, 0x00040020,
    0x0000000a, 0x00000001, 0x00000009, 0x0004003b, 0x0000000a, 0x0000000b, 0x00000001, 0x0004002b,
    0x00000006, 0x0000000c, 0x00000000, 0x00040020, 0x0000000d, 0x00000001, 0x00000006, 0x0003001d,
    0x00000010, 0x00000006, 0x0003001e, 0x00000011, 0x00000010, 0x00040020, 0x00000012, 0x00000002,
    0x00000011, 0x0004003b, 0x00000012, 0x00000013, 0x00000002, 0x00040015, 0x00000014, 0x00000020,
    0x00000001, 0x0004002b, 0x00000014, 0x00000015, 0x00000000, 0x00040020, 0x00000018, 0x00000002,
    0x00000006, 0x0004002b, 0x00000006, 0x0000001b, 0x00000003, 0x0004002b, 0x00000006, 0x00000020,
    0x00000040, 0x0004002b, 0x00000006, 0x00000021, 0x00000001, 0x0006002c, 0x00000009, 0x00000022,
    0x00000020, 0x00000021, 0x00000021, 0x00050036, 0x00000002, 0x00000004, 0x00000000, 0x00000003,
    0x000200f8, 0x00000005, 0x0004003b, 0x00000007, 0x00000008, 0x00000007, 0x00050041, 0x0000000d,
    0x0000000e, 0x0000000b, 0x0000000c, 0x0004003d, 0x00000006, 0x0000000f, 0x0000000e, 0x0003003e,
    0x00000008, 0x0000000f, 0x0004003d, 0x00000006, 0x00000016, 0x00000008, 0x0004003d, 0x00000006,
    0x00000017, 0x00000008, 0x00060041, 0x00000018, 0x00000019, 0x00000013, 0x00000015, 0x00000017,
    0x0004003d, 0x00000006, 0x0000001a, 0x00000019, 0x00050084, 0x00000006, 0x0000001c, 0x0000001a,
    0x0000001b, 0x0004003d, 0x00000006, 0x0000001d, 0x00000008, 0x00050080, 0x00000006, 0x0000001e,
    0x0000001c, 0x0000001d, 0x00060041, 0x00000018, 0x0000001f, 0x00000013, 0x00000015, 0x00000016,
    0x0003003e, 0x0000001f, 0x0000001e, 0x000100fd, 0x00010038,
};

// Open fills both pointers, this one from dlsym and the next one through it, and everything that
// reaches Vulkan depends on them. Nothing below may look up an entry point before Open has got
// that far.
PFN_vkGetInstanceProcAddr g_gipa = nullptr;
PFN_vkGetDeviceProcAddr g_gdpa = nullptr;

// F has to be the PFN type of exactly the entry point named, because the cast checks nothing. The
// lookup is by instance, which is how Open obtains vkGetDeviceProcAddr itself.
template <typename F>
F Get(VkInstance instance, const char* name)
{
    return reinterpret_cast<F>(g_gipa(instance, name));
}

// What one measuring process needs to create pipelines. Handles start as VK_NULL_HANDLE, so Close
// can take a context that Open left half filled: Vulkan ignores the destruction of a null handle.
struct Context {
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;

    // Looks the name up afresh at every call, so device and g_gdpa must be set first. As with Get,
    // F must match the name.
    template <typename F>
    F Fn(const char* name) const
    {
        return reinterpret_cast<F>(g_gdpa(device, name));
    }
};

// Builds the chain the pipeline needs, in dependency order: loader, instance and device, shader
// module, set layout, pipeline layout. On false the context keeps whatever was made before the
// failure, and the caller still passes it to Close.
bool Open(Context& c)
{
    // The handle is not closed, since g_gipa points into this library for the rest of the process.
    void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (loader == nullptr) {
        return false;
    }
    g_gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
    BenchChild::OneQueueDevice made;
    if (g_gipa == nullptr || BenchChild::CreateOneQueueDevice(g_gipa, made) != nullptr) {
        return false;
    }
    // The handles are copied before the remaining steps, so that a later failure leaves Close a
    // device and an instance to destroy.
    c.instance = made.instance;
    c.device = made.device;
    g_gdpa = Get<PFN_vkGetDeviceProcAddr>(c.instance, "vkGetDeviceProcAddr");
    // Vulkan takes codeSize in bytes, not in words, so sizeof of the array is the right value as
    // it stands.
    const VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                              sizeof(kComputeSpirv), kComputeSpirv};
    // Must agree with the shader above: one storage buffer at binding 0 of set 0, visible to the
    // compute stage. No buffer is ever bound, because the pipelines are created but not
    // dispatched.
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                                               nullptr};
    const VkDescriptorSetLayoutCreateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1,
                                                  &binding};
    if (c.Fn<PFN_vkCreateShaderModule>("vkCreateShaderModule")(c.device, &moduleInfo, nullptr, &c.module) !=
            VK_SUCCESS ||
        c.Fn<PFN_vkCreateDescriptorSetLayout>("vkCreateDescriptorSetLayout")(c.device, &setInfo, nullptr,
                                                                             &c.setLayout) != VK_SUCCESS) {
        return false;
    }
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &c.setLayout;
    return c.Fn<PFN_vkCreatePipelineLayout>("vkCreatePipelineLayout")(c.device, &layoutInfo, nullptr, &c.layout) ==
           VK_SUCCESS;
}

// Destroys the device's objects before the device, as Vulkan requires. Fn needs a live device to
// look names up, hence the test around the three calls.
void Close(Context& c)
{
    if (c.device != VK_NULL_HANDLE) {
        c.Fn<PFN_vkDestroyPipelineLayout>("vkDestroyPipelineLayout")(c.device, c.layout, nullptr);
        c.Fn<PFN_vkDestroyDescriptorSetLayout>("vkDestroyDescriptorSetLayout")(c.device, c.setLayout, nullptr);
        c.Fn<PFN_vkDestroyShaderModule>("vkDestroyShaderModule")(c.device, c.module, nullptr);
    }
    BenchChild::DestroyOneQueueDevice(g_gipa, c.instance, c.device);
    c.instance = VK_NULL_HANDLE;
    c.device = VK_NULL_HANDLE;
}

// Empty data gives an empty cache, anything else a preloaded one; the caller owns the result. By
// Vulkan's rules, data the driver finds incompatible yields an empty cache rather than an error,
// so a rejected file would show up as warm compiles and not as a failure here.
VkPipelineCache MakeCache(const Context& c, const std::vector<char>& data)
{
    VkPipelineCacheCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    info.initialDataSize = data.size();
    info.pInitialData = data.empty() ? nullptr : data.data();
    VkPipelineCache cache = VK_NULL_HANDLE;
    return c.Fn<PFN_vkCreatePipelineCache>("vkCreatePipelineCache")(c.device, &info, nullptr, &cache) == VK_SUCCESS
               ? cache
               : VK_NULL_HANDLE;
}

// One creation through the cache, timed; false when it failed.
bool CreateOnce(const Context& c, VkPipelineCache cache, double& ns)
{
    // Zeroed first, so flags and base pipeline stay unset. The "main" below is the entry point's
    // name in the SPIR-V.
    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                  c.module, "main", nullptr};
    info.layout = c.layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // The interval covers the lookup of the entry point as well as the creation, on every side
    // alike. Destroying the pipeline falls outside it.
    const auto t0 = std::chrono::steady_clock::now();
    const VkResult r =
        c.Fn<PFN_vkCreateComputePipelines>("vkCreateComputePipelines")(c.device, cache, 1, &info, nullptr, &pipeline);
    // Adds to the caller's total instead of replacing it, so RunChild can pass the same variable
    // for all its creations and divide at the end.
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    // Reached after a failed creation too, when pipeline is null and the call does nothing.
    c.Fn<PFN_vkDestroyPipeline>("vkDestroyPipeline")(c.device, pipeline, nullptr);
    return r == VK_SUCCESS;
}

// The stand-in compiler's call count in this process, -1 when the driver
// is not ours.
long CompilerCalls(bool start)
{
    // RTLD_NOLOAD only finds a library that is already in the process, so asking never loads the
    // compiler on a side that doesn't use it. It also means the driver must have been brought in
    // by Open before the first call.
    void* compiler = dlopen("libtarquilgpucompiler_v200.so", RTLD_NOW | RTLD_NOLOAD);
    if (compiler == nullptr) {
        return -1;
    }
    // Stays -1 when the library is present but lacks the symbol. A start that works returns 0, and
    // a later call with false returns the number of calls recorded.
    long calls = -1;
    if (start) {
        if (auto fn = reinterpret_cast<void (*)()>(dlsym(compiler, "cmpbe_test_record_start"))) {
            fn();
            calls = 0;
        }
    } else if (auto fn = reinterpret_cast<uint32_t (*)()>(dlsym(compiler, "cmpbe_test_record_call_count"))) {
        calls = fn();
    }
    // Gives back only the reference the dlopen above took; the driver's own keeps the library
    // loaded.
    dlclose(compiler);
    return calls;
}

// The measuring process.  "prime FILE": one creation through an empty
// cache, whose data goes to FILE.  "cold N": N creations, each through a
// fresh empty cache.  "warm N FILE": N creations through a cache made from
// FILE.  Prints "<ns per creation> <compiler calls or -1>".
int RunChild(const std::string& mode, int creations, const char* file)
{
    Context c;
    if (!Open(c)) {
        std::fprintf(stderr, "bench_pipeline_creation: no device\n");
        Close(c);
        return 1;
    }
    // Filled in warm mode alone. In the other two modes it stays empty, and that is what makes
    // MakeCache produce an empty cache for them.
    std::vector<char> data;
    if (mode == "warm") {
        FILE* in = std::fopen(file, "rb");
        if (in == nullptr) {
            Close(c);
            return 1;
        }
        char buffer[4096];
        size_t n = 0;
        // Reads to the end in blocks: a 10,000-byte file arrives as 4096, 4096 and 1808 bytes, and
        // the next fread returns 0.
        while ((n = std::fread(buffer, 1, sizeof(buffer), in)) > 0) {
            data.insert(data.end(), buffer, buffer + n);
        }
        std::fclose(in);
    }
    bool ok = true;
    double ns = 0;
    (void)CompilerCalls(true);
    if (mode == "prime") {
        const VkPipelineCache cache = MakeCache(c, data);
        // The priming creation's time is thrown away. ns stays 0 and the process prints 0, which
        // still gives Measure the two numbers it expects.
        double unused = 0;
        ok = cache != VK_NULL_HANDLE && CreateOnce(c, cache, unused);
        size_t size = 0;
        auto getData = c.Fn<PFN_vkGetPipelineCacheData>("vkGetPipelineCacheData");
        // The usual two calls: the first asks for the size, the second fills the buffer and sets
        // size to the bytes written. The ok in front of each keeps a null cache from reaching the
        // driver.
        ok = ok && getData(c.device, cache, &size, nullptr) == VK_SUCCESS;
        std::vector<char> out(size);
        ok = ok && getData(c.device, cache, &size, out.data()) == VK_SUCCESS;
        FILE* f = ok ? std::fopen(file, "wb") : nullptr;
        // An earlier failure left f null, so this assignment carries it on without testing ok
        // again. A short write counts as a failure too.
        ok = f != nullptr && std::fwrite(out.data(), 1, size, f) == size;
        if (f != nullptr) {
            std::fclose(f);
        }
        c.Fn<PFN_vkDestroyPipelineCache>("vkDestroyPipelineCache")(c.device, cache, nullptr);
    } else {
        // Made once, ahead of the loop and outside the timed interval, so a warm figure doesn't
        // include loading the data.
        const VkPipelineCache warm = mode == "warm" ? MakeCache(c, data) : VK_NULL_HANDLE;
        for (int i = 0; ok && i < creations; ++i) {
            // A cold creation needs a cache of its own: with a shared one, the second creation
            // would find the first one's result and no longer compile.
            const VkPipelineCache cache = mode == "warm" ? warm : MakeCache(c, data);
            ok = cache != VK_NULL_HANDLE && CreateOnce(c, cache, ns);
            if (mode != "warm") {
                c.Fn<PFN_vkDestroyPipelineCache>("vkDestroyPipelineCache")(c.device, cache, nullptr);
            }
        }
        // Frees the warm cache after its last use; in cold mode the handle is null and nothing
        // happens.
        c.Fn<PFN_vkDestroyPipelineCache>("vkDestroyPipelineCache")(c.device, warm, nullptr);
    }
    // Has to come before Close, because destroying the instance can unload the driver and its
    // compiler, and the count would then read -1.
    const long calls = CompilerCalls(false);
    Close(c);
    if (!ok) {
        std::fprintf(stderr, "bench_pipeline_creation: %s creation failed\n", mode.c_str());
        return 1;
    }
    // This line is what Measure parses. With 20 creations taking 2,000,000 ns together, it starts
    // with 100000.
    std::printf("%.0f %ld\n", creations > 0 ? ns / creations : 0.0, calls);
    return 0;
}

// One driver under test and its results. main fills it by position, so the order of the fields
// matters. cold and warm get one value per round, in nanoseconds per creation.
struct Side {
    const char* name;
    std::string manifest;
    bool emulated;
    std::string data;  // the primed cache data's file
    std::vector<double> cold;
    std::vector<double> warm;
    long warmCalls = 0;
};

// Runs one child and parses the line it prints. False covers a child that could not be run as well
// as output without both numbers.
bool Measure(const Side& side, const std::vector<std::string>& args, double& ns, long& calls)
{
    std::string text;
    if (!BenchChild::Run(args,
                         [&] {
                             BenchChild::ShowOnlyManifest(side.manifest, side.emulated);
                             setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
                         },
                         text)) {
        return false;
    }
    return std::sscanf(text.c_str(), "%lf %ld", &ns, &calls) == 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 7;
    int creations = 20;
    for (int i = 1; i < argc; ++i) {
        // Handled before any work folder exists, so a child never makes or removes one. The file
        // name is optional: "--child cold 20" has none and passes an empty string, which cold mode
        // doesn't read.
        if (std::strcmp(argv[i], "--child") == 0 && i + 2 < argc) {
            return RunChild(argv[i + 1], std::atoi(argv[i + 2]), i + 3 < argc ? argv[i + 3] : "");
        }
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--creations") == 0 && i + 1 < argc) {
            creations = std::atoi(argv[++i]);
        }
    }
    // The driver's log files and the cache data land in a folder of our own.
    char tmpl[] = "/tmp/bench_pipeline_creation.XXXXXX";
    const char* work = BenchChild::EnterWorkFolder(tmpl);
    if (work == nullptr) {
        std::fprintf(stderr, "bench_pipeline_creation: no work folder\n");
        return 1;
    }
    std::vector<Side> sides;
    // Ours goes in first, and the final ratios rely on that: sides[0] is ours and sides[1]
    // lavapipe. The cache file names are relative, so the priming and the warm children must run
    // in the same folder.
    sides.push_back({"ours (emulated device)", BenchChild::OurManifest(), true, "ours.cache", {}, {}, 0});
    if (const std::string lavapipe = BenchChild::LavapipeManifest(); !lavapipe.empty()) {
        sides.push_back({"lavapipe", lavapipe, false, "lavapipe.cache", {}, {}, 0});
    }
    const std::string count = std::to_string(creations);
    // Priming comes before all rounds, since each warm child reads the file written here. The
    // saved data then serves every round unchanged.
    for (Side& side : sides) {
        double ns = 0;
        long calls = 0;
        if (!Measure(side, {"bench_pipeline_creation", "--child", "prime", "1", side.data}, ns, calls)) {
            std::fprintf(stderr, "bench_pipeline_creation: %s could not prime its cache\n", side.name);
            RemoveWorkFolder(work);
            return 1;
        }
    }
    for (int r = 0; r < rounds; ++r) {
        // Cold and warm of one side run back to back, then the other side's, so a slow spell of
        // the machine touches all the series instead of one.
        for (Side& side : sides) {
            double ns = 0;
            long calls = 0;
            if (!Measure(side, {"bench_pipeline_creation", "--child", "cold", count}, ns, calls)) {
                std::fprintf(stderr, "bench_pipeline_creation: %s failed cold\n", side.name);
                RemoveWorkFolder(work);
                return 1;
            }
            side.cold.push_back(ns);
            if (!Measure(side, {"bench_pipeline_creation", "--child", "warm", count, side.data}, ns, calls)) {
                std::fprintf(stderr, "bench_pipeline_creation: %s failed warm\n", side.name);
                RemoveWorkFolder(work);
                return 1;
            }
            side.warm.push_back(ns);
            // Keeps the worst round: counts of 0, 0 and 3 report 3, where the last value or a
            // median could hide a round that compiled.
            side.warmCalls = std::max(side.warmCalls, calls);
        }
    }
    // The results are in memory by now, and the folder with the cache files is no longer needed.
    RemoveWorkFolder(work);
    std::printf("compute pipeline creation through the loader, %d rounds of %d creations (median per creation):\n",
                rounds, creations);
    for (const Side& side : sides) {
        // Times are held in nanoseconds and printed in microseconds, so 50,000 shows as 50.0. Warm
        // / cold needs no conversion, and the smaller it is, the more the cache saves.
        std::printf("  %-24s cold %9.1f us, warm %9.1f us, warm / cold %.3f", side.name, Median(side.cold) / 1e3,
                    Median(side.warm) / 1e3, Median(side.warm) / Median(side.cold));
        // The emulated test keeps the count off lavapipe's line: its children report -1, which the
        // maximum against the initial 0 turns into 0.
        if (side.warmCalls >= 0 && side.emulated) {
            std::printf(", compiler calls of the warm process: %ld", side.warmCalls);
        }
        std::printf("\n");
    }
    // Without lavapipe there is nothing to divide by, and the run still counts as a success.
    if (sides.size() < 2) {
        std::printf("  lavapipe                 not installed (scripts/bench.sh installs mesa-vulkan-drivers)\n");
        return 0;
    }
    // Below 1 means ours is faster: medians of 200 us against 800 us print 0.25.
    std::printf("  ours / lavapipe: cold %.2f, warm %.2f\n", Median(sides[0].cold) / Median(sides[1].cold),
                Median(sides[0].warm) / Median(sides[1].warm));
    return 0;
}
