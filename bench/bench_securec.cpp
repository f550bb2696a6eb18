// The bounds-checked copy, move and fill against the C library's own on the
// same buffers.  Both run interleaved inside one benchmark so that the ratio
// ("ratio" = checked time / plain time) compares like with like.  Every
// call's arguments pass through an empty asm statement first, so the
// compiler cannot prove them unchanged and hoist the checks out of the loop:
// each call pays for its checks as a caller's would.  Besides the checked
// forms as callers compile them (the inline fast path of securec.h), rows
// time the exported out-of-line symbols a caller reaches by name or from C.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "umd/utils/secure/securec.h"

namespace {

using Clock = std::chrono::steady_clock;

// The value as the compiler must take it: unknown at every use.
template <typename T>
inline T Fresh(T value)
{
    __asm__ volatile("" : "+r"(value));
    return value;
}

enum class Op { Copy, Move, Fill };

// The plain C library call for each operation.
template <Op op>
void Plain(unsigned char* dst, size_t destMax, const unsigned char* src, int fill, size_t count)
{
    (void)destMax;
    if constexpr (op == Op::Copy) {
        memcpy(dst, src, count);
    } else if constexpr (op == Op::Move) {
        memmove(dst, src, count);
    } else {
        memset(dst, fill, count);
    }
}

// The checked forms.
errno_t CopyInline(unsigned char* d, size_t m, const unsigned char* s, int, size_t n)
{
    return memcpy_s(d, m, s, n);
}
errno_t MoveInline(unsigned char* d, size_t m, const unsigned char* s, int, size_t n)
{
    return memmove_s(d, m, s, n);
}
errno_t FillInline(unsigned char* d, size_t m, const unsigned char*, int c, size_t n)
{
    return memset_s(d, m, c, n);
}
#ifdef SECUREC_INLINE_FAST_PATH
errno_t CopySymbol(unsigned char* d, size_t m, const unsigned char* s, int, size_t n)
{
    return SecMemcpyOutOfLine(d, m, s, n);
}
errno_t MoveSymbol(unsigned char* d, size_t m, const unsigned char* s, int, size_t n)
{
    return SecMemmoveOutOfLine(d, m, s, n);
}
errno_t FillSymbol(unsigned char* d, size_t m, const unsigned char*, int c, size_t n)
{
    return SecMemsetOutOfLine(d, m, c, n);
}
#endif
errno_t CopyOptAsm(unsigned char* d, size_t m, const unsigned char* s, int, size_t n)
{
    return memcpy_sOptAsm(d, m, s, n);
}
errno_t CopyOptTc(unsigned char* d, size_t m, const unsigned char* s, int, size_t n)
{
    return memcpy_sOptTc(d, m, s, n);
}
errno_t FillOptAsm(unsigned char* d, size_t m, const unsigned char*, int c, size_t n)
{
    return memset_sOptAsm(d, m, c, n);
}
errno_t FillOptTc(unsigned char* d, size_t m, const unsigned char*, int c, size_t n)
{
    return memset_sOptTc(d, m, c, n);
}

// Enough calls per timed block that the clock's own cost does not count.
size_t CallsPerBlock(size_t size)
{
    const size_t calls = (size_t(1) << 20) / size;
    return calls < 4 ? 4 : (calls > 4096 ? 4096 : calls);
}

// The checked function is a template argument so that its inline form is
// compiled into the loop exactly as at a caller's site.
template <Op op, errno_t (*Checked)(unsigned char*, size_t, const unsigned char*, int, size_t)>
void Compare(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> srcBuf(size + 64, 0x5A);
    std::vector<unsigned char> dstBuf(size + 64, 0);
    unsigned char* const src = srcBuf.data();
    unsigned char* const dst = dstBuf.data();
    const size_t calls = CallsPerBlock(size);

    double plainNs = 0;
    double checkedNs = 0;
    errno_t failures = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (size_t i = 0; i < calls; ++i) {
            Plain<op>(Fresh(dst), Fresh(size), Fresh(src), Fresh(0x33), Fresh(size));
            benchmark::ClobberMemory();
        }
        const auto t1 = Clock::now();
        for (size_t i = 0; i < calls; ++i) {
            failures |= Checked(Fresh(dst), Fresh(size), Fresh(src), Fresh(0x33), Fresh(size));
            benchmark::ClobberMemory();
        }
        const auto t2 = Clock::now();
        plainNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        checkedNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        // An iteration is one block of each; the reported time is the checked one.
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    if (failures != 0) {
        state.SkipWithError("a checked call refused valid arguments");
        return;
    }
    const double totalCalls = static_cast<double>(state.iterations()) * static_cast<double>(calls);
    state.counters["ratio"] = plainNs > 0 ? checkedNs / plainNs : 0;
    state.counters["plain_ns"] = plainNs / totalCalls;
    state.counters["checked_ns"] = checkedNs / totalCalls;
}

void Sizes(benchmark::internal::Benchmark* b)
{
    b->RangeMultiplier(4)->Range(8, 1 << 20)->UseManualTime();
}

BENCHMARK(Compare<Op::Copy, CopyInline>)->Name("memcpy_s_vs_memcpy")->Apply(Sizes);
BENCHMARK(Compare<Op::Move, MoveInline>)->Name("memmove_s_vs_memmove")->Apply(Sizes);
BENCHMARK(Compare<Op::Fill, FillInline>)->Name("memset_s_vs_memset")->Apply(Sizes);
#ifdef SECUREC_INLINE_FAST_PATH
BENCHMARK(Compare<Op::Copy, CopySymbol>)->Name("memcpy_s_symbol_vs_memcpy")->Apply(Sizes);
BENCHMARK(Compare<Op::Move, MoveSymbol>)->Name("memmove_s_symbol_vs_memmove")->Apply(Sizes);
BENCHMARK(Compare<Op::Fill, FillSymbol>)->Name("memset_s_symbol_vs_memset")->Apply(Sizes);
#endif
BENCHMARK(Compare<Op::Copy, CopyOptAsm>)->Name("memcpy_sOptAsm_vs_memcpy")->Apply(Sizes);
BENCHMARK(Compare<Op::Copy, CopyOptTc>)->Name("memcpy_sOptTc_vs_memcpy")->Apply(Sizes);
BENCHMARK(Compare<Op::Fill, FillOptAsm>)->Name("memset_sOptAsm_vs_memset")->Apply(Sizes);
BENCHMARK(Compare<Op::Fill, FillOptTc>)->Name("memset_sOptTc_vs_memset")->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
