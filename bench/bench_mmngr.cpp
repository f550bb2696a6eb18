// Host slab and heap allocators of the memory manager (each thread's own,
// from the process-wide host pool) against glibc malloc/free, on one and
// on eight threads: every iteration allocates a batch of blocks and frees
// them again.  Prints ours/malloc time ratios; below 1.00 is faster.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "umd/mmngr/mmngr_metadata.h"
#include "umd/mmngr/mmngr_pool.h"
#include "umd/utils/containers/host_mem_allocator.h"

namespace {

constexpr int kBatch = 64;

// Passed as an input: the read-write form of DoNotOptimize loses the store
// to the array with GCC 12's choice of its register alternative.
inline void Keep(const void* p)
{
    benchmark::DoNotOptimize(p);
}

using HostSlab = Mmngr::SlabAllocator<Mmngr::HostMemRegionContext>;
using HostHeap = Mmngr::HeapAllocator<Mmngr::HostMemRegionContext, Mmngr::MmngrMetadata>;

HostSlab* ThreadSlab(uint64_t size)
{
    return static_cast<HostSlab*>(
        Mmngr::HostMemoryInternal::m_allocatorPool->GetTlsAllocator(0, Mmngr::HostSlabClass(size)));
}

HostHeap* ThreadHeap()
{
    return static_cast<HostHeap*>(Mmngr::HostMemoryInternal::m_allocatorPool->GetTlsAllocator(0, Mmngr::HOST_HEAP_CLASS));
}

void Malloc(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    void* blocks[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            blocks[i] = std::malloc(size);
            Keep(blocks[i]);
        }
        for (int i = kBatch - 1; i >= 0; --i) {
            std::free(blocks[i]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void Slab(benchmark::State& state)
{
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    auto* slab = ThreadSlab(size)->GetImpl();
    // A block that stays allocated, as in any running program: without it
    // every batch would empty its chunk and hand it back to the region
    // context, which then measures chunk turnover instead of the slab.
    void* resident = slab->AllocateImpl();
    void* blocks[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            blocks[i] = slab->AllocateImpl();
            Keep(blocks[i]);
        }
        for (int i = kBatch - 1; i >= 0; --i) {
            slab->FreeImpl(blocks[i]);
        }
    }
    slab->FreeImpl(resident);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void Heap(benchmark::State& state)
{
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    HostHeap* heap = ThreadHeap();
    void* resident = heap->Allocate(size, 3);
    void* blocks[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            blocks[i] = heap->Allocate(size, 3);
            Keep(blocks[i]);
        }
        for (int i = kBatch - 1; i >= 0; --i) {
            heap->Free(blocks[i]);
        }
    }
    heap->Free(resident);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Sizes of the host blocks a burst of object creation asks for: mostly
// small objects and their containers, now and then a larger array, 16 to
// 4096 bytes.  Fixed so that both sides see the same sequence.
const std::vector<size_t>& ObjectMixSizes()
{
    static const std::vector<size_t> sizes = [] {
        std::vector<size_t> out;
        uint32_t seed = 0x2545F491u;
        for (int i = 0; i < kBatch; ++i) {
            seed = seed * 1664525u + 1013904223u;
            uint32_t pick = seed >> 24;
            size_t size = pick < 180 ? 16 + (seed >> 8) % 497 : 513 + (seed >> 8) % 3584;
            out.push_back(size);
        }
        return out;
    }();
    return sizes;
}

void MallocMix(benchmark::State& state)
{
    const std::vector<size_t>& sizes = ObjectMixSizes();
    void* blocks[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            blocks[i] = std::malloc(sizes[i]);
            Keep(blocks[i]);
        }
        for (int i = kBatch - 1; i >= 0; --i) {
            std::free(blocks[i]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The driver's default host allocation callbacks, as every object creation
// without application callbacks reaches them.
void DefaultCallbacks(benchmark::State& state)
{
    const std::vector<size_t>& sizes = ObjectMixSizes();
    void* blocks[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            blocks[i] = Core::HostMemAllocatorCommon::DefaultAllocFunc(nullptr, sizes[i], 8,
                                                                       VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
            Keep(blocks[i]);
        }
        for (int i = kBatch - 1; i >= 0; --i) {
            Core::HostMemAllocatorCommon::DefaultFreeFunc(nullptr, blocks[i]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void SmallSizes(benchmark::internal::Benchmark* b)
{
    for (int64_t s : {16, 48, 64, 128, 256, 512}) {
        b->Arg(s);
    }
}

void LargeSizes(benchmark::internal::Benchmark* b)
{
    for (int64_t s : {1024, 4096, 16384, 65536}) {
        b->Arg(s);
    }
}

}  // namespace

BENCHMARK(Malloc)->Apply(SmallSizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Slab)->Apply(SmallSizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Malloc)->Name("MallocLarge")->Apply(LargeSizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Heap)->Apply(LargeSizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(MallocMix)->Arg(0)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(DefaultCallbacks)->Arg(0)->Threads(1)->Threads(8)->UseRealTime();

namespace {

// Keeps each run's real time per item so that ratios can be printed after
// the console output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            // With repetitions the median stands for the benchmark: the
            // machine this runs on is shared and noisy.
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    medians[run.run_name.str()] = run.GetAdjustedRealTime();
                }
            } else if (run.iterations > 0) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // ours/theirs for one variant ("/<size>/real_time/threads:<n>").
    double Ratio(const std::string& ours, const std::string& theirs, const std::string& variant) const
    {
        const std::map<std::string, double>& from = medians.empty() ? times : medians;
        auto a = from.find(ours + variant);
        auto b = from.find(theirs + variant);
        if (a == from.end() || b == from.end() || b->second <= 0.0) {
            return 0.0;
        }
        return a->second / b->second;
    }

    std::map<std::string, double> times;
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nours / glibc malloc+free (batch of %d, %s time per iteration; below 1.00 is faster):\n", kBatch,
                reporter.medians.empty() ? "last run's" : "median");
    struct Row {
        const char* ours;
        const char* theirs;
        std::vector<int> sizes;
    } rows[] = {{"Slab", "Malloc", {16, 48, 64, 128, 256, 512}}, {"Heap", "MallocLarge", {1024, 4096, 16384, 65536}},
                {"DefaultCallbacks", "MallocMix", {0}}};
    for (const Row& row : rows) {
        for (int threads : {1, 8}) {
            for (int size : row.sizes) {
                char variant[64];
                std::snprintf(variant, sizeof(variant), "/%d/real_time/threads:%d", size, threads);
                double r = reporter.Ratio(row.ours, row.theirs, variant);
                if (r > 0.0) {
                    std::printf("  %-16s %6d bytes, %d thread%s  %.2f\n", row.ours, size, threads,
                                threads == 1 ? " " : "s", r);
                }
            }
        }
    }
    return 0;
}
