// Begin + end + reset of a command buffer on the emulated device, empty and
// with 100 vkCmdSetStencilReference commands recorded through the entry
// point (the first of them opens the buffer's first list, as an
// application's first command does), against a baseline loop in the same
// run that writes the words those commands record (the begin's, the
// commands' and the list's closing words) into a fresh std::vector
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

void Record(VkCommandBuffer buffer, int commands)
{
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
    vkBeginCommandBuffer(buffer, &begin);
    for (int i = 0; i < commands; ++i) {
        vkCmdSetStencilReference(buffer, VK_STENCIL_FACE_FRONT_AND_BACK, static_cast<uint32_t>(i) & 0xFFU);
    }
    benchmark::DoNotOptimize(vkEndCommandBuffer(buffer));
}

void Driver(benchmark::State& state)
{
    const int commands = static_cast<int>(state.range(0));
    VkCommandBuffer buffer = Get().buffer;
    for (auto _ : state) {
        Record(buffer, commands);
        vkResetCommandBuffer(buffer, 0);
    }
}

// Every word one recording of `commands` commands leaves in the buffer's
// lists.
std::vector<uint32_t> RecordedWords(int commands)
{
    VkCommandBuffer buffer = Get().buffer;
    Record(buffer, commands);
    std::vector<uint32_t> words;
    Core::CommandListPool& pool = *Core::ApiObjectCast<Core::CommandBuffer*>(buffer)->GetCommandListPool();
    for (auto it = pool.Begin(); it != pool.End(); ++it) {
        if ((*it).GetType() == Core::CommandListBase::TYPE_NORMAL) {
            const Core::CommandListImpl* list = (*it).GetImpl<Core::CommandListImpl>();
            words.insert(words.end(), list->GetWords(), list->GetWords() + list->GetCount());
        }
    }
    vkResetCommandBuffer(buffer, 0);
    return words;
}

void Baseline(benchmark::State& state)
{
    const std::vector<uint32_t> recorded = RecordedWords(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<uint32_t> words;
        words.reserve(8);
        for (uint32_t word : recorded) {
            words.push_back(word);
        }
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
                std::printf("begin+end+reset with %s commands: driver/baseline = %.2f\n", arg, ours / base);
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
