// The bounds-checked copy, move and fill against the C library's own on the
// same buffers.  Both run interleaved inside one benchmark so that the ratio
// ("ratio" = checked time / plain time) compares like with like.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "umd/utils/secure/securec.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Op { Copy, Move, Fill };

// Enough calls per timed block that the clock's own cost does not count.
size_t CallsPerBlock(size_t size)
{
    const size_t calls = (size_t(1) << 20) / size;
    return calls < 4 ? 4 : (calls > 4096 ? 4096 : calls);
}

template <Op op>
void Compare(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> srcBuf(size + 64, 0x5A);
    std::vector<unsigned char> dstBuf(size + 64, 0);
    unsigned char* src = srcBuf.data();
    unsigned char* dst = dstBuf.data();
    const size_t calls = CallsPerBlock(size);
    int fill = 0x33;
    benchmark::DoNotOptimize(src);
    benchmark::DoNotOptimize(dst);
    benchmark::DoNotOptimize(fill);

    double plainNs = 0;
    double checkedNs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (size_t i = 0; i < calls; ++i) {
            if constexpr (op == Op::Copy) {
                memcpy(dst, src, size);
            } else if constexpr (op == Op::Move) {
                memmove(dst, src, size);
            } else {
                memset(dst, fill, size);
            }
            benchmark::ClobberMemory();
        }
        const auto t1 = Clock::now();
        for (size_t i = 0; i < calls; ++i) {
            errno_t rc;
            if constexpr (op == Op::Copy) {
                rc = memcpy_s(dst, size, src, size);
            } else if constexpr (op == Op::Move) {
                rc = memmove_s(dst, size, src, size);
            } else {
                rc = memset_s(dst, size, fill, size);
            }
            benchmark::DoNotOptimize(rc);
            benchmark::ClobberMemory();
        }
        const auto t2 = Clock::now();
        plainNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        checkedNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        // An iteration is one block of each; the reported time is the checked one.
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    const double totalCalls = static_cast<double>(state.iterations()) * static_cast<double>(calls);
    state.counters["ratio"] = plainNs > 0 ? checkedNs / plainNs : 0;
    state.counters["plain_ns"] = plainNs / totalCalls;
    state.counters["checked_ns"] = checkedNs / totalCalls;
}

void Sizes(benchmark::internal::Benchmark* b)
{
    b->RangeMultiplier(2)->Range(8, 1 << 20)->UseManualTime();
}

BENCHMARK(Compare<Op::Copy>)->Name("memcpy_s_vs_memcpy")->Apply(Sizes);
BENCHMARK(Compare<Op::Move>)->Name("memmove_s_vs_memmove")->Apply(Sizes);
BENCHMARK(Compare<Op::Fill>)->Name("memset_s_vs_memset")->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
