// SHA-1: whole blocks of the caller's data are hashed in place, so a
// message fed in pieces that break the block grid (and pass through the
// context's buffer) should cost little more than one fed in one piece.
// Counters are ratios against the namespaced form fed in one piece, timed
// interleaved in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "umd/utils/core/sha1.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Ctx, typename Init, typename Update, typename Final>
double TimeHash(const std::vector<unsigned char>& m, size_t piece, Init init, Update update, Final final)
{
    Ctx ctx;
    const auto t0 = Clock::now();
    init(&ctx);
    for (size_t done = 0; done < m.size(); done += piece) {
        const size_t len = m.size() - done < piece ? m.size() - done : piece;
        update(&ctx, m.data() + done, static_cast<uint32_t>(len));
    }
    final(&ctx);
    benchmark::DoNotOptimize(ctx.state[0]);
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

double Namespaced(const std::vector<unsigned char>& m, size_t piece)
{
    return TimeHash<Utils::Sha1Context>(m, piece, Utils::Sha1Init, Utils::Sha1ProcessData, Utils::Sha1Finish);
}

double Plain(const std::vector<unsigned char>& m, size_t piece)
{
    return TimeHash<UtilsSha1Context>(m, piece, UtilsSha1Init, UtilsSha1Update, UtilsSha1Final);
}

void Sha1(benchmark::State& state)
{
    const size_t piece = static_cast<size_t>(state.range(0));
    const std::vector<unsigned char> m(1 << 20, 0x61);
    double baseline = 0;
    double namespacedPieces = 0;
    double plainPieces = 0;
    for (auto _ : state) {
        baseline += Namespaced(m, m.size());
        namespacedPieces += Namespaced(m, piece);
        plainPieces += Plain(m, piece);
    }
    state.counters["ratio_namespaced"] = namespacedPieces / baseline;
    state.counters["ratio_plain"] = plainPieces / baseline;
    // Each iteration hashes the message three times (the baseline and the
    // two forms fed in pieces): the rate counts every byte hashed.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 3 * static_cast<int64_t>(m.size()));
}

BENCHMARK(Sha1)->Arg(64)->Arg(63)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
