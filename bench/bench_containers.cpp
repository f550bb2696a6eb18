// Utils::Vector appends and Utils::UnorderedMap inserts and finds against
// std::vector and std::unordered_map, both served by the same application
// allocation callbacks (the standard containers through an allocator
// adapter).  Prints ours/std time ratios; below 1.0 means ours is faster.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/unordered_map.h"
#include "umd/utils/containers/vector.h"
#include "umd/utils/core/bits.h"

namespace {

void* VKAPI_PTR BenchAlloc(void*, size_t size, size_t alignment, VkSystemAllocationScope)
{
    if (alignment <= alignof(std::max_align_t)) {
        return std::malloc(size == 0 ? 1 : size);
    }
    return std::aligned_alloc(alignment, Utils::Pow2U64RoundUp(size, alignment));
}

void VKAPI_PTR BenchFree(void*, void* memory)
{
    std::free(memory);
}

Core::HostMemAllocator MakeAllocator()
{
    return Core::HostMemAllocator(nullptr, &BenchAlloc, &BenchFree, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
}

// A standard allocator over the same callbacks.
template <typename T>
struct CallbackAllocator {
    using value_type = T;

    explicit CallbackAllocator(const Core::HostMemAllocator& a) : host(a) {}
    template <typename U>
    CallbackAllocator(const CallbackAllocator<U>& other) : host(other.host)
    {
    }

    T* allocate(size_t n) { return static_cast<T*>(host.Allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, size_t) { host.Free(p); }

    template <typename U>
    bool operator==(const CallbackAllocator<U>& other) const
    {
        return host.GetUserData() == other.host.GetUserData();
    }

    Core::HostMemAllocator host;
};

constexpr uint32_t kKeys = 4096;

// Keys spread like handles and addresses: large, sparse, not sequential.
uint64_t KeyOf(uint32_t i)
{
    return (uint64_t(i) * 0x9E3779B97F4A7C15ULL) >> 20;
}

void StdVectorPushBack(benchmark::State& state)
{
    const Core::HostMemAllocator host = MakeAllocator();
    for (auto _ : state) {
        std::vector<uint64_t, CallbackAllocator<uint64_t>> v{CallbackAllocator<uint64_t>(host)};
        for (int64_t i = 0; i < state.range(0); ++i) {
            v.push_back(uint64_t(i));
        }
        benchmark::DoNotOptimize(v.data());
    }
}

void OurVectorPushBack(benchmark::State& state)
{
    const Core::HostMemAllocator host = MakeAllocator();
    for (auto _ : state) {
        Utils::Vector<uint64_t, const Core::HostMemAllocator> v(host);
        bool failed = false;
        for (int64_t i = 0; i < state.range(0); ++i) {
            if (!v.PushBack(uint64_t(i))) {
                failed = true;
                break;
            }
        }
        if (failed) {
            state.SkipWithError("append failed");
        }
        benchmark::DoNotOptimize(v.Data());
    }
}

void StdWordVectorPushBack(benchmark::State& state)
{
    const Core::HostMemAllocator host = MakeAllocator();
    for (auto _ : state) {
        std::vector<unsigned int, CallbackAllocator<unsigned int>> v{CallbackAllocator<unsigned int>(host)};
        for (int64_t i = 0; i < state.range(0); ++i) {
            v.push_back(unsigned(i));
        }
        benchmark::DoNotOptimize(v.data());
    }
}

void OurWordVectorPushBack(benchmark::State& state)
{
    const Core::HostMemAllocator host = MakeAllocator();
    for (auto _ : state) {
        Utils::Vector<unsigned int, const Core::HostMemAllocator, 4, true> v(host);
        bool failed = false;
        for (int64_t i = 0; i < state.range(0); ++i) {
            if (!v.PushBack(unsigned(i))) {
                failed = true;
                break;
            }
        }
        if (failed) {
            state.SkipWithError("append failed");
        }
        benchmark::DoNotOptimize(v.Data());
    }
}

using StdMap = std::unordered_map<uint64_t, uint32_t, std::hash<uint64_t>, std::equal_to<uint64_t>,
                                  CallbackAllocator<std::pair<const uint64_t, uint32_t>>>;
using OurMap = Utils::UnorderedMap<uint64_t, uint32_t, const Core::HostMemAllocator>;

void StdMapInsert(benchmark::State& state)
{
    const Core::HostMemAllocator host = MakeAllocator();
    for (auto _ : state) {
        StdMap map(10, std::hash<uint64_t>(), std::equal_to<uint64_t>(),
                   CallbackAllocator<std::pair<const uint64_t, uint32_t>>(host));
        for (uint32_t i = 0; i < kKeys; ++i) {
            map.insert({KeyOf(i), i});
        }
        benchmark::DoNotOptimize(map.size());
    }
}

void OurMapInsert(benchmark::State& state)
{
    const Core::HostMemAllocator host = MakeAllocator();
    for (auto _ : state) {
        OurMap map(host);
        map.Init(10);
        bool failed = false;
        for (uint32_t i = 0; i < kKeys; ++i) {
            if (!map.Insert({KeyOf(i), i}).second) {
                failed = true;
                break;
            }
        }
        if (failed) {
            state.SkipWithError("insert failed");
        }
        benchmark::DoNotOptimize(map.Size());
    }
}

void StdMapFind(benchmark::State& state)
{
    const Core::HostMemAllocator host = MakeAllocator();
    StdMap map(10, std::hash<uint64_t>(), std::equal_to<uint64_t>(),
               CallbackAllocator<std::pair<const uint64_t, uint32_t>>(host));
    for (uint32_t i = 0; i < kKeys; ++i) {
        map.insert({KeyOf(i), i});
    }
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint32_t i = 0; i < 2 * kKeys; ++i) {  // half of them absent
            auto it = map.find(KeyOf(i));
            sum += (it == map.end()) ? 1 : it->second;
        }
        benchmark::DoNotOptimize(sum);
    }
}

void OurMapFind(benchmark::State& state)
{
    const Core::HostMemAllocator host = MakeAllocator();
    OurMap map(host);
    map.Init(10);
    for (uint32_t i = 0; i < kKeys; ++i) {
        map.Insert({KeyOf(i), i});
    }
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint32_t i = 0; i < 2 * kKeys; ++i) {
            auto it = map.Find(KeyOf(i));
            sum += (it == map.End()) ? 1 : it->second;
        }
        benchmark::DoNotOptimize(sum);
    }
}

// Growth policies differ (ours doubles the requested count, std the old
// capacity), so a single count could land on either's sweet spot; counts
// spread over the doubling steps are compared one by one and the ratios
// averaged geometrically.
void AppendCounts(benchmark::internal::Benchmark* b)
{
    for (int64_t n : {100, 700, 3000, 5000, 12000, 40000}) {
        b->Arg(n);
    }
}

BENCHMARK(StdVectorPushBack)->Apply(AppendCounts);
BENCHMARK(OurVectorPushBack)->Apply(AppendCounts);
BENCHMARK(StdWordVectorPushBack)->Apply(AppendCounts);
BENCHMARK(OurWordVectorPushBack)->Apply(AppendCounts);
BENCHMARK(StdMapInsert);
BENCHMARK(OurMapInsert);
BENCHMARK(StdMapFind);
BENCHMARK(OurMapFind);

// Collects the per-iteration times so that ratios can be printed after the
// usual table.  With --benchmark_repetitions each benchmark counts with the
// median of its repetitions; the other aggregates (mean, spread) are not
// times of a run and must not enter a ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations <= 0) {
                continue;
            }
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    medians[name] = run.GetAdjustedCPUTime();
                }
            } else {
                samples[name].push_back(run.GetAdjustedCPUTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        for (auto& [name, values] : samples) {
            std::sort(values.begin(), values.end());
            const size_t n = values.size();
            times[name] = (n % 2 == 1) ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
        }
        for (const auto& [name, time] : medians) {
            times[name] = time;
        }
        ConsoleReporter::Finalize();
    }

    // Geometric mean over the argument variants of ours/std, each variant
    // counted alike; 0 when nothing matched.
    double Ratio(const std::string& ours, const std::string& theirs) const
    {
        double logSum = 0.0;
        int n = 0;
        for (const auto& [name, time] : times) {
            if (name != ours && name.rfind(ours + "/", 0) != 0) {
                continue;
            }
            const auto other = times.find(theirs + name.substr(ours.size()));
            if (other == times.end() || other->second <= 0.0 || time <= 0.0) {
                continue;
            }
            logSum += std::log(time / other->second);
            ++n;
        }
        return n == 0 ? 0.0 : std::exp(logSum / n);
    }

    std::map<std::string, std::vector<double>> samples;
    std::map<std::string, double> medians;
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv)
{
    // Keep every block on the heap: otherwise blocks past the mmap threshold
    // cost a map, page faults and an unmap each, and the threshold moves
    // with the history of earlier frees, so the result would depend on
    // which benchmark ran first rather than on the containers.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    static const char* const pairs[][3] = {
        {"vector push-back (64-bit)", "OurVectorPushBack", "StdVectorPushBack"},
        {"vector push-back (words)", "OurWordVectorPushBack", "StdWordVectorPushBack"},
        {"map insert", "OurMapInsert", "StdMapInsert"},
        {"map find", "OurMapFind", "StdMapFind"},
    };
    std::printf("\nours / std (CPU time; below 1.00 is faster):\n");
    for (const auto& p : pairs) {
        const double ratio = reporter.Ratio(p[1], p[2]);
        if (ratio > 0.0) {
            std::printf("  %-28s %.2f\n", p[0], ratio);
        }
    }
    return 0;
}
