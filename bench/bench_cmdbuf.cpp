// Begin + end + reset of a command buffer on the emulated device, empty and
// with 100 recorded barrier instructions, against a baseline loop in the
// same run that writes the same instruction words into a fresh std::vector
// (allocate, append, free).  Prints ours/baseline time ratios; below 1.00
// is faster.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "bench_child.h"
#include "umd/desc/cq_format.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"

namespace {

struct Setup {
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = VK_NULL_HANDLE;

    Setup()
    {
        setenv("KREL_DEVICE", "emulated", 1);
        // The driver is linked in: its own vkGetInstanceProcAddr makes the
        // device.
        BenchChild::OneQueueDevice made;
        if (const char* failed = BenchChild::CreateOneQueueDevice(vkGetInstanceProcAddr, made); failed != nullptr) {
            std::fprintf(stderr, "bench_cmdbuf: %s\n", failed);
            std::abort();
        }
        instance = made.instance;
        device = made.device;
        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        (void)vkCreateCommandPool(device, &poolInfo, nullptr, &pool);
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                          VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        (void)vkAllocateCommandBuffers(device, &alloc, &buffer);
    }
    ~Setup()
    {
        vkDestroyCommandPool(device, pool, nullptr);
        BenchChild::DestroyOneQueueDevice(vkGetInstanceProcAddr, instance, device);
    }
};

Setup& Get()
{
    static Setup setup;
    return setup;
}

void Driver(benchmark::State& state)
{
    const int barriers = static_cast<int>(state.range(0));
    VkCommandBuffer buffer = Get().buffer;
    Core::CommandBuffer* object = Core::ApiObjectCast<Core::CommandBuffer*>(buffer);
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
    for (auto _ : state) {
        vkBeginCommandBuffer(buffer, &begin);
        auto& encoder = object->GetImpl().GetMainEncoder();
        for (int i = 0; i < barriers; ++i) {
            encoder.Barrier(static_cast<unsigned>(i & 0xF) | 1U);
        }
        benchmark::DoNotOptimize(vkEndCommandBuffer(buffer));
        vkResetCommandBuffer(buffer, 0);
    }
}

void Baseline(benchmark::State& state)
{
    const int barriers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<uint32_t> words;
        words.reserve(8);
        for (int i = 0; i < barriers; ++i) {
            words.push_back(Core::CQ::BarrierWord(static_cast<unsigned>(i & 0xF) | 1U));
        }
        words.push_back(0);
        words.push_back(0);
        words.push_back(0);
        benchmark::DoNotOptimize(words.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(Driver)->Arg(0)->Arg(100);
BENCHMARK(Baseline)->Arg(0)->Arg(100);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char* arg : {"0", "100"}) {
            const double ours = times[std::string("Driver/") + arg];
            const double base = times[std::string("Baseline/") + arg];
            if (base > 0) {
                std::printf("begin+end+reset with %s barriers: driver/baseline = %.2f\n", arg, ours / base);
            }
        }
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
