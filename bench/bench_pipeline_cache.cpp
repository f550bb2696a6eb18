// Loading pipeline-cache initial data (vkCreatePipelineCache's work behind
// the header check) against memcpy of the same bytes, both timed inside one
// benchmark so that the ratio ("ratio" = load time / copy time) compares
// like with like.  The data is far larger than any cache: 40,000 to 400,000
// empty 40-byte entries (1.6 to 16 MB), with keys either all different (the
// load stops at the cache's entry limit) or cycling through the limit's 128
// keys in a shuffled order (the load walks every entry).  A load linear in
// the data keeps the ratio flat as the data grows ten-fold.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "umd/vulkan/shader/cache/pipeline_cache.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Keys { AllDifferent, Cycling };

// The header the process's caches compare against, then the entries.
std::vector<uint8_t> MakeData(size_t entries, Keys keys)
{
    constexpr size_t ENTRY = Core::PIPELINE_CACHE_ENTRY_HEADER_SIZE;
    std::vector<uint8_t> data(Core::PIPELINE_CACHE_HEADER_SIZE + entries * ENTRY, 0);
    std::memcpy(data.data(), Core::PipelineCacheCommon::GetPipelineCacheHeader(), Core::PIPELINE_CACHE_HEADER_SIZE);
    std::vector<uint32_t> order(entries);
    for (size_t i = 0; i < entries; ++i) {
        order[i] = keys == Keys::AllDifferent ? static_cast<uint32_t>(i)
                                              : static_cast<uint32_t>(i % Core::PIPELINE_CACHE_MAX_ENTRIES);
    }
    std::mt19937 random(2026);
    std::shuffle(order.begin(), order.end(), random);
    for (size_t i = 0; i < entries; ++i) {
        char* key = reinterpret_cast<char*>(data.data() + Core::PIPELINE_CACHE_HEADER_SIZE + i * ENTRY);
        std::snprintf(key, Core::PIPELINE_CACHE_KEY_SIZE, "%028u", order[i]);
    }
    return data;
}

void Load(benchmark::State& state, Keys keys)
{
    const size_t entries = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> data = MakeData(entries, keys);
    std::vector<uint8_t> copy(data.size());
    VkPipelineCacheCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    info.initialDataSize = data.size();
    info.pInitialData = data.data();
    double loadNs = 0;
    double copyNs = 0;
    uint64_t held = 0;
    bool failed = false;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::memcpy(copy.data(), data.data(), data.size());
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        {
            Core::PipelineCacheCommon cache{Core::HostMemAllocator()};
            failed = failed || cache.Init(info) != VK_SUCCESS;
            held = cache.GetEntryCount();
        }
        const auto t2 = Clock::now();
        copyNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        loadNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        // An iteration is one copy and one load; the reported time is the load's.
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    if (failed || held > Core::PIPELINE_CACHE_MAX_ENTRIES) {
        state.SkipWithError("the cache refused the data or holds more than its limit");
        return;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ratio"] = copyNs > 0 ? loadNs / copyNs : 0;
    state.counters["load_ms"] = loadNs / iterations / 1e6;
    state.counters["memcpy_ms"] = copyNs / iterations / 1e6;
    state.counters["held"] = static_cast<double>(held);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void Sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(40000)->Arg(400000)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(Load, all_different_keys, Keys::AllDifferent)->Apply(Sizes);
BENCHMARK_CAPTURE(Load, keys_cycling_through_the_limit, Keys::Cycling)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
