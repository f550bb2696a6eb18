// The write-back of CPU caches after an upload: a texture or buffer upload
// stores its bytes, then cleans the lines for the GPU.  The store followed
// by the clean against the store alone, interleaved in one loop ("ratio" =
// (store + clean) / store), the same destination each time as a repeated
// upload has, at 256 KiB, 4 MiB (a 1024x1024 RGBA8 level) and 16 MiB.  The
// destination's bytes are checked after the run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "gles/base/base_kmd.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_StoreAndClean(benchmark::State& state)
{
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    std::vector<uint8_t> source(size);
    for (uint64_t i = 0; i < size; ++i) {
        source[i] = static_cast<uint8_t>(i * 11 + 3);
    }
    std::vector<uint8_t> cleaned(size);
    std::vector<uint8_t> plain(size);
    double with_clean_ns = 0;
    double store_ns = 0;
    for (auto _ : state) {
        const auto a = Clock::now();
        std::memcpy(cleaned.data(), source.data(), size);
        base_cache_clean(cleaned.data(), size);
        const auto b = Clock::now();
        std::memcpy(plain.data(), source.data(), size);
        benchmark::ClobberMemory();
        const auto c = Clock::now();
        with_clean_ns += std::chrono::duration<double, std::nano>(b - a).count();
        store_ns += std::chrono::duration<double, std::nano>(c - b).count();
    }
    if (cleaned != source || plain != source) {
        state.SkipWithError("the stored bytes differ from the source");
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["store_clean_us"] = with_clean_ns / 1000.0 / n;
    state.counters["store_us"] = store_ns / 1000.0 / n;
    state.counters["ratio"] = store_ns > 0 ? with_clean_ns / store_ns : 0;
}

BENCHMARK(BM_StoreAndClean)->Arg(256 << 10)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
