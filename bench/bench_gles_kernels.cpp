// The vector kernels of the GL pixel-transfer fast path against the plain
// kernels of the same slots (the reference they must equal), on images
// larger than the caches: whole 16x16 blocks between linear rows and the
// block layout, whole rows, and 8x8 quarter turns.  Both run interleaved in
// one benchmark ("ratio" = vector time / plain time, below 1 is faster);
// "memcpy_ratio" sets the vector time against memcpy of the bytes written,
// the floor any copy can reach.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "gles/cobj/cobj_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes each side of a run holds: well past the last-level cache.
constexpr uint64_t kImageBytes = 32ull << 20;

// The empty asm claims to read and rewrite the value in a register, so the compiler must treat the
// result as unknown. It emits no instruction of its own, yet keeps calls on the same pointers from
// being folded together across iterations.
template <typename T>
inline T Fresh(T value)
{
    __asm__ volatile("" : "+r"(value));
    return value;
}

// The seed is fixed, so every run measures the same bytes, and a shorter buffer equals the start
// of a longer one. Filling the buffer also touches its pages before any timing starts.
std::vector<uint8_t> Random(uint64_t size)
{
    std::vector<uint8_t> bytes(size);
    std::mt19937 rng(25);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(rng());
    }
    return bytes;
}

// Sums over all iterations, in nanoseconds. Only quotients of two sums are reported, so none is
// divided by the iteration count.
struct Timing {
    double vector_ns = 0;
    double plain_ns = 0;
    double memcpy_ns = 0;
};

// Runs plain, vector and memcpy back to back in each iteration, so a change in clock speed or load
// falls on all three sums alike. `out` must hold at least `written` bytes, because the memcpy
// overwrites that many there.
template <typename Vector, typename Plain>
void Measure(benchmark::State& state, uint8_t* out, const uint8_t* in, uint64_t written, Vector vector, Plain plain)
{
    Timing t;
    // The kernels' sides differ in size; memcpy moves the written bytes
    // from a source of their own.
    const std::vector<uint8_t> copy_source = Random(written);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        plain(Fresh(out), Fresh(in));
        const auto t1 = Clock::now();
        vector(Fresh(out), Fresh(in));
        const auto t2 = Clock::now();
        memcpy(Fresh(out), Fresh(copy_source.data()), written);
        const auto t3 = Clock::now();
        benchmark::ClobberMemory();
        t.plain_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        t.vector_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
        t.memcpy_ns += std::chrono::duration<double, std::nano>(t3 - t2).count();
        // Only the vector walk counts as the iteration's time, in seconds. This works together
        // with UseManualTime at the registrations; plain and memcpy reach the report through the
        // counters alone.
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    // A zero sum would make the quotient infinite or NaN, so the counter reads 0 instead.
    state.counters["ratio"] = t.plain_ns > 0 ? t.vector_ns / t.plain_ns : 0;
    state.counters["memcpy_ratio"] = t.memcpy_ns > 0 ? t.vector_ns / t.memcpy_ns : 0;
    // Counts bytes written, not bytes read. With manual time the resulting rate is the vector
    // kernel's throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(written));
}

// A linear image of 1024-texel rows into consecutive blocks, or back.
void Blocks(benchmark::State& state)
{
    const uint32_t op = static_cast<uint32_t>(state.range(0));
    const bool to_block = state.range(1) != 0;
    // The linear side is the source when filling blocks and the destination when emptying them, so
    // its texel size comes from a different query in each direction.
    const uint32_t linear_texel = to_block ? cobj_fastpath_src_clump(op) : cobj_fastpath_dst_clump(op);
    const uint32_t block_texel = cobj_fastpath_block_clump(op);
    const uint32_t width = 1024;
    const uint32_t largest = linear_texel > block_texel ? linear_texel : block_texel;
    // The side with the larger texel is held to kImageBytes; the other may be smaller. Rounding
    // down to a multiple of 16 keeps the last band of blocks inside the image: a largest texel of
    // 3 bytes gives 10922 rows, cut to 10912.
    const uint32_t height = static_cast<uint32_t>(kImageBytes / (static_cast<uint64_t>(width) * largest)) & ~15u;
    const int64_t pitch = static_cast<int64_t>(width) * linear_texel;
    const uint64_t linear_bytes = static_cast<uint64_t>(pitch) * height;
    const uint64_t block_bytes = static_cast<uint64_t>(width) * height * block_texel;
    std::vector<uint8_t> linear = Random(linear_bytes);
    std::vector<uint8_t> blocks = Random(block_bytes);
    const auto& to = cobj_fastpath_kernels.to_block[op];
    const auto& from = cobj_fastpath_kernels.from_block[op];
    const uint32_t pad = 0xFF;
    // `whole` picks the full kernel (the vector side) or the partial one given the entire 16x16
    // rectangle (the plain side). It is captured by value because the parameter is gone once the
    // inner lambda is returned; the buffers outlive both walks and are captured by reference.
    auto walk = [&](bool whole) {
        return [&, whole](uint8_t*, const uint8_t*) {
            uint8_t* block = blocks.data();
            for (uint32_t by = 0; by < height; by += 16) {
                // Blocks lie one after another, 256 texels each and 64 to a band, while `row`
                // jumps about the linear image. With 4-byte texels, by = 16 and bx = 32 is block
                // 66, at byte 67584, and its linear corner is at byte 65664.
                for (uint32_t bx = 0; bx < width; bx += 16, block += 256 * block_texel) {
                    uint8_t* row = linear.data() + static_cast<int64_t>(by) * pitch + bx * linear_texel;
                    if (to_block) {
                        whole ? to.full(block, row, pitch, pad) : to.partial(block, row, pitch, 0, 0, 16, 16, pad);
                    } else {
                        whole ? from.full(row, block, pitch) : from.partial(row, block, pitch, 0, 0, 16, 16);
                    }
                }
            }
        };
    };
    // Must be the side this direction writes, with the matching size passed below, since Measure's
    // memcpy writes here too.
    uint8_t* out = to_block ? blocks.data() : linear.data();
    const uint8_t* in = to_block ? linear.data() : blocks.data();
    Measure(state, out, in, to_block ? block_bytes : linear_bytes, walk(true), walk(false));
}

// Rows (turn 0) or reversed rows (turn 180) of 1024 texels.
void Rows(benchmark::State& state)
{
    const uint32_t op = static_cast<uint32_t>(state.range(0));
    const bool reversed = state.range(1) != 0;
    const uint32_t in_texel = cobj_fastpath_src_clump(op);
    const uint32_t slot = cobj_fastpath_block_clump(op);
    const uint32_t count = 1024;
    // Sized by the destination texel alone: 4 bytes give 8192 rows. The source follows with the
    // same number of texels, whatever its bytes come to.
    const uint32_t rows = static_cast<uint32_t>(kImageBytes / (static_cast<uint64_t>(count) * slot));
    std::vector<uint8_t> source = Random(static_cast<uint64_t>(rows) * count * in_texel);
    std::vector<uint8_t> destination = Random(static_cast<uint64_t>(rows) * count * slot);
    auto walk = [&](bool whole) {
        return [&, whole](uint8_t*, const uint8_t*) {
            for (uint32_t r = 0; r < rows; ++r) {
                const uint8_t* in = source.data() + static_cast<uint64_t>(r) * count * in_texel;
                uint8_t* out = destination.data() + static_cast<uint64_t>(r) * count * slot;
                if (reversed) {
                    const auto& k = cobj_fastpath_kernels.rotate180[op];
                    // The reversed kernel starts at the row's last texel and works towards its
                    // first. Passing `out` would put its writes before the row, and before the
                    // buffer for row 0.
                    uint8_t* last = out + static_cast<uint64_t>(count - 1) * slot;
                    whole ? k.full(last, in, count) : k.partial(last, in, count);
                } else {
                    const auto& k = cobj_fastpath_kernels.rows[op];
                    whole ? k.full(out, in, count, 0) : k.partial(out, in, count, 0);
                }
            }
        };
    };
    Measure(state, destination.data(), source.data(), destination.size(), walk(true), walk(false));
}

// A square image turned by 90 (or 270) degrees, 8x8 squares at a time.
void Turns(benchmark::State& state)
{
    const uint32_t op = static_cast<uint32_t>(state.range(0));
    const bool ninety = state.range(1) != 0;
    const uint32_t in_texel = cobj_fastpath_src_clump(op);
    const uint32_t slot = cobj_fastpath_block_clump(op);
    uint32_t side = 8;
    // Doubles while the next size still fits, so the side stays a multiple of 8 and whole squares
    // cover the image. With 4-byte slots it stops at 2048, a 16 MiB destination, because 4096
    // would need 64 MiB. The leading cast keeps the product in 64 bits.
    while (static_cast<uint64_t>(side) * 2 * side * 2 * slot <= kImageBytes) {
        side *= 2;
    }
    const int64_t s_pitch = static_cast<int64_t>(side) * in_texel;
    const int64_t d_pitch = static_cast<int64_t>(side) * slot;
    std::vector<uint8_t> source = Random(static_cast<uint64_t>(s_pitch) * side);
    std::vector<uint8_t> destination = Random(static_cast<uint64_t>(d_pitch) * side);
    // Both turns share the same function types, so the kernels are chosen once here and the walk
    // only has to place the squares.
    const cobj_square_full full = ninety ? cobj_fastpath_kernels.rotate90[op].full : cobj_fastpath_kernels.rotate270[op].full;
    const cobj_square_part part =
        ninety ? cobj_fastpath_kernels.rotate90[op].partial : cobj_fastpath_kernels.rotate270[op].partial;
    auto walk = [&](bool whole) {
        return [&, whole](uint8_t*, const uint8_t*) {
            for (uint32_t y = 0; y < side; y += 8) {
                for (uint32_t x = 0; x < side; x += 8) {
                    // `out` is where the square's first texel lands, a corner of the target
                    // square: its top right for 90, its bottom left for 270. With side 2048 and
                    // 4-byte slots, source (8, 0) goes to byte 8 * 8192 + 2047 * 4 = 73724 for 90,
                    // and to 2039 * 8192 for 270.
                    const uint8_t* in = source.data() + static_cast<int64_t>(y) * s_pitch + x * in_texel;
                    // Source (x, y) lands at column side-1-y, row x (90) or
                    // column y, row side-1-x (270).
                    uint8_t* out = ninety ? destination.data() + static_cast<int64_t>(x) * d_pitch +
                                                static_cast<int64_t>(side - 1 - y) * slot
                                          : destination.data() + static_cast<int64_t>(side - 1 - x) * d_pitch +
                                                static_cast<int64_t>(y) * slot;
                    whole ? full(out, d_pitch, in, s_pitch) : part(out, d_pitch, in, s_pitch, 8, 8);
                }
            }
        };
    };
    Measure(state, destination.data(), source.data(), destination.size(), walk(true), walk(false));
}

// The order of the pair is what Blocks reads as range(0) and range(1), and must match ArgNames at
// the registration. Six operations in two directions make 12 runs.
void BlockOps(benchmark::internal::Benchmark* b)
{
    for (int64_t op : {COBJ_FASTPATH_COPY_8, COBJ_FASTPATH_COPY_32, COBJ_FASTPATH_COPY_128, COBJ_FASTPATH_COPY_24,
                       COBJ_FASTPATH_SWAP_RB, COBJ_FASTPATH_RGB_TO_RGBA}) {
        for (int64_t to_block : {1, 0}) {
            b->Args({op, to_block});
        }
    }
}

// Shared by RowOps and TurnOps, so an operation added here is run by both Rows and Turns.
constexpr int64_t kRowOps[] = {COBJ_FASTPATH_SWAP_RB, COBJ_FASTPATH_RGBX_TO_RGBA, COBJ_FASTPATH_RGB_TO_RGBA,
                                COBJ_FASTPATH_RGBX_TO_RGB, COBJ_FASTPATH_COPY_32};

void RowOps(benchmark::internal::Benchmark* b)
{
    for (int64_t op : kRowOps) {
        for (int64_t reversed : {0, 1}) {
            // An unturned 4-byte copy has no vector kernel of its own.
            if (op != COBJ_FASTPATH_COPY_32 || reversed != 0) {
                b->Args({op, reversed});
            }
        }
    }
}

// Copying 4-byte texels stays in for both turns, unlike in RowOps, which gives 10 runs against 9
// there.
void TurnOps(benchmark::internal::Benchmark* b)
{
    for (int64_t op : kRowOps) {
        for (int64_t ninety : {0, 1}) {
            b->Args({op, ninety});
        }
    }
}

}  // namespace

// Without UseManualTime the library would report its own clock, which also covers the plain walk
// and the memcpy.
BENCHMARK(Blocks)->Name("block_kernels_vs_plain")->ArgNames({"op", "to_block"})->Apply(BlockOps)->UseManualTime();
BENCHMARK(Rows)->Name("row_kernels_vs_plain")->ArgNames({"op", "reversed"})->Apply(RowOps)->UseManualTime();
BENCHMARK(Turns)->Name("turn_kernels_vs_plain")->ArgNames({"op", "ninety"})->Apply(TurnOps)->UseManualTime();

BENCHMARK_MAIN();
