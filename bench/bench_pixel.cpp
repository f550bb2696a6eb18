// The CPU pixel engine's fast paths against a plain scalar loop over the
// same data, both timed in the same iteration ("ratio" = engine time /
// scalar time, below 1.00 is faster): every 16x16 reorder kernel and every
// 8x8 rotation kernel walked over a 1024x1024-texel surface, and a whole
// 1920x1080 RGBA8 surface reordered into the tiled layout and turned by 90
// degrees through the engine's entries.  The surfaces are larger than the
// processor's caches.  Before timing, each pair's outputs are compared, so
// a row reports only when the engine and the loop wrote the same bytes; the
// pointers pass through an empty asm statement and the outputs are read
// back into a checksum, so neither loop can be dropped or hoisted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "umd/vulkan/pixel/fastpath_reorder.h"
#include "umd/vulkan/pixel/fastpath_rotate.h"

namespace {

using Clock = std::chrono::steady_clock;
using Op = Core::FastpathConversionOpType;

// The "+r" operand tells the compiler that the value is read and replaced inside the asm, so it
// can no longer tie the returned pointer to a known buffer. No instruction is emitted.
template <typename T>
inline T Fresh(T value)
{
    __asm__ volatile("" : "+r"(value));
    return value;
}

// The slot of texel (x, y) in a 16x16 block.
uint32_t Slot(uint32_t x, uint32_t y)
{
    // Position of a 4x4 quad inside the block, indexed by quad row, then quad column; a quad holds
    // 16 texels in a row.
    static const uint32_t quads[4][4] = {{2, 3, 4, 5}, {1, 0, 7, 6}, {14, 15, 8, 9}, {13, 12, 11, 10}};
    const uint32_t u = x % 4;
    const uint32_t v = y % 4;
    // Inside a quad the bits of x and y interleave, x lowest. Texel (5, 2) lies in quad 3 with u =
    // 1 and v = 2, which gives 48 + 1 + 8 = 57. Coordinates are reduced here, so callers pass
    // surface positions and get 0 to 255.
    return 16 * quads[(y % 16) / 4][(x % 16) / 4] + (u & 1) + 2 * (v & 1) + 4 * (u >> 1) + 8 * (v >> 1);
}

// Texel sizes in bytes for one op, shared by the engine and scalar sides so that both walk the
// buffers with the same strides.
struct OpSizes {
    uint32_t src;
    uint32_t dst;
    // Distance between neighbouring texels inside a block, and in the output of a rotation kernel.
    // It may differ from the bytes the op writes.
    uint32_t slot;
};

OpSizes SizesOf(Op op)
{
    return {Core::NeonGetSrcClumpSize(op), Core::NeonGetDstClumpSize(op), Core::NeonGetDstClumpSizeP2(op)};
}

// The scalar texel op: what a first implementation would write.
inline void ScalarTexel(uint8_t* d, const uint8_t* s, Op op)
{
    // One texel, moved bytewise. Source and destination must not overlap, since d[0] is written
    // before s[0] is read in the swap below.
    switch (op) {
        case Op::B8G8R8A8_ToAndFrom_R8G8B8A8:
            // Swapping bytes 0 and 2 is its own inverse, so one case serves both directions: 10 20
            // 30 40 becomes 30 20 10 40, and back.
            d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3];
            return;
        case Op::R8G8B8X8_To_R8G8B8A8:
        case Op::R8G8B8_To_R8G8B8A8:
            // Alpha is forced to 255 and s[3] is not read, which lets the three-byte source share
            // this case.
            d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
            return;
        default:
            // Copies as many bytes as the destination texel has, so a conversion to a smaller
            // texel drops the trailing source bytes.
            std::memcpy(d, s, Core::NeonGetDstClumpSize(op));
    }
}

std::vector<uint8_t> Random(size_t n)
{
    // The fixed seed gives the same bytes in each run, so the two sides and repeated runs work on
    // equal input.
    std::mt19937 rng(7);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

uint64_t Checksum(const std::vector<uint8_t>& v)
{
    uint64_t sum = 0;
    // A sample is enough here, because Compare has already checked the full contents. The odd step
    // of 61 moves the samples across the byte positions of a texel.
    for (size_t i = 0; i < v.size(); i += 61) {
        sum = sum * 31 + v[i];
    }
    return sum;
}

// Times engine() and scalar() alternately; both must have written the same
// bytes into their outputs first.
template <typename Engine, typename Scalar>
void Compare(benchmark::State& state, std::vector<uint8_t>& engineOut, std::vector<uint8_t>& scalarOut,
             Engine engine, Scalar scalar, double texels)
{
    engine();
    scalar();
    // Whole buffers are compared, including bytes that neither side writes. Both outputs must
    // therefore start with the same contents, which the callers ensure by copying one zeroed
    // vector to the other.
    if (engineOut != scalarOut) {
        state.SkipWithError("the engine and the scalar loop wrote different bytes");
        // Returning before the state loop leaves the row with its error and no timings.
        return;
    }
    double engineNs = 0;
    double scalarNs = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        engine();
        // Makes the compiler finish the pending stores before the clock is read, so that work is
        // not moved out of the timed span.
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        scalar();
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        engineNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        scalarNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        // The library sees the engine's time alone, and picks the iteration count from it; this
        // works because the rows are registered with UseManualTime. The scalar time reaches the
        // report through the counters.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        // Read after t2, outside both timed spans; the remainder keeps the index within the
        // buffer.
        sum += engineOut[static_cast<size_t>(state.iterations()) % engineOut.size()];
    }
    sum += Checksum(engineOut) + Checksum(scalarOut);
    benchmark::DoNotOptimize(sum);
    const double n = static_cast<double>(state.iterations()) * texels;
    // Total over total, so long iterations weigh more than they would in a mean of per-iteration
    // ratios.
    state.counters["ratio"] = scalarNs > 0 ? engineNs / scalarNs : 0;
    state.counters["engine_ns_per_texel"] = engineNs / n;
    state.counters["scalar_ns_per_texel"] = scalarNs / n;
}

// Must stay a multiple of 16: the kernel loops step in whole 16x16 blocks and 8x8 tiles and have
// no path for a remainder.
constexpr uint32_t SIDE = 1024;  // texels per side of the kernel surfaces

using ToBlock = void (*)(unsigned char*, const unsigned char*, int64_t);
using ToLinear = void (*)(unsigned char*, const unsigned char*, int64_t);

// The op selects the sizes and the scalar loop while the two pointers select the engine code, so
// they must describe the same conversion. ToBlock and ToLinear are the same type, so the compiler
// does not notice swapped kernels.
struct ReorderForm {
    const char* name;
    Op op;
    ToBlock toBlock;
    ToLinear toLinear;
};

const ReorderForm REORDER_FORMS[] = {
    {"B8G8R8A8_ToAndFrom_R8G8B8A8", Op::B8G8R8A8_ToAndFrom_R8G8B8A8,
     NeonReorderLinearToBlock_B8G8R8A8_ToAndFrom_R8G8B8A8_16x16, NeonReorderBlockToLinear_B8G8R8A8_ToAndFrom_R8G8B8A8_16x16},
    {"R8G8B8X8_To_R8G8B8A8", Op::R8G8B8X8_To_R8G8B8A8, NeonReorderLinearToBlock_R8G8B8X8_To_R8G8B8A8_16x16,
     NeonReorderBlockToLinear_R8G8B8X8_To_R8G8B8A8_16x16},
    {"R8G8B8_To_R8G8B8A8", Op::R8G8B8_To_R8G8B8A8, NeonReorderLinearToBlock_R8G8B8_To_R8G8B8A8_16x16,
     NeonReorderBlockToLinear_R8G8B8_To_R8G8B8A8_16x16},
    {"R8G8B8X8_To_R8G8B8", Op::R8G8B8X8_To_R8G8B8, NeonReorderLinearToBlock_R8G8B8X8_To_R8G8B8_16x16,
     NeonReorderBlockToLinear_R8G8B8X8_To_R8G8B8_16x16},
    {"32b", Op::Copy32b, NeonReorderLinearToBlock_32b_16x16, NeonReorderBlockToLinear_32b_16x16},
    {"8b", Op::Copy8b, NeonReorderLinearToBlock_8b_16x16, NeonReorderBlockToLinear_8b_16x16},
    {"16b", Op::Copy16b, NeonReorderLinearToBlock_16b_16x16, NeonReorderBlockToLinear_16b_16x16},
    {"24b", Op::Copy24b, NeonReorderLinearToBlock_24b_16x16, NeonReorderBlockToLinear_24b_16x16},
    {"48b", Op::Copy48b, NeonReorderLinearToBlock_48b_16x16, NeonReorderBlockToLinear_48b_16x16},
    {"64b", Op::Copy64b, NeonReorderLinearToBlock_64b_16x16, NeonReorderBlockToLinear_64b_16x16},
    {"96b", Op::Copy96b, NeonReorderLinearToBlock_96b_16x16, NeonReorderBlockToLinear_96b_16x16},
    {"128b", Op::Copy128b, NeonReorderLinearToBlock_128b_16x16, NeonReorderBlockToLinear_128b_16x16},
};

// Every block of a SIDE x SIDE surface through one 16x16 kernel, the
// blocks stored one after the other.
void ReorderKernel(benchmark::State& state, const ReorderForm& form, bool toBlock)
{
    const OpSizes s = SizesOf(form.op);
    // The linear surface is the source when filling blocks and the destination when emptying them,
    // hence the different texel size.
    const uint32_t linearTexel = toBlock ? s.src : s.dst;
    const int64_t pitch = int64_t(SIDE) * linearTexel;
    // A block has 256 slots, so four-byte slots make 1024 bytes.
    const size_t blockBytes = 256 * s.slot;
    const size_t blocks = (SIDE / 16) * (SIDE / 16);
    // Input and output trade sizes with the direction: one is the linear surface, the other the
    // run of blocks.
    std::vector<uint8_t> in = Random(toBlock ? pitch * SIDE : blocks * blockBytes);
    std::vector<uint8_t> engineOut(toBlock ? blocks * blockBytes : pitch * SIDE, 0);
    std::vector<uint8_t> scalarOut = engineOut;
    auto engine = [&] {
        uint8_t* out = Fresh(engineOut.data());
        const uint8_t* src = Fresh(in.data());
        for (uint32_t by = 0; by < SIDE / 16; ++by) {
            for (uint32_t bx = 0; bx < SIDE / 16; ++bx) {
                const size_t block = (size_t(by) * (SIDE / 16) + bx) * blockBytes;
                // Byte offset of the block's top left texel in the linear surface. With four-byte
                // texels the pitch is 4096, and block (2, 1) starts at 65536 + 128 = 65664.
                const int64_t corner = by * 16 * pitch + bx * 16 * linearTexel;
                if (toBlock) {
                    // Destination comes first, and the pitch belongs to the linear side in both
                    // directions.
                    form.toBlock(out + block, src + corner, pitch);
                } else {
                    form.toLinear(out + corner, src + block, pitch);
                }
            }
        }
    };
    auto scalar = [&] {
        uint8_t* out = Fresh(scalarOut.data());
        const uint8_t* src = Fresh(in.data());
        for (uint32_t y = 0; y < SIDE; ++y) {
            for (uint32_t x = 0; x < SIDE; ++x) {
                // Block number times 256 plus the slot within it. Texel (20, 3) is in block 1 at
                // slot 58, so index 314, or byte 1256 with four-byte slots. This must agree with
                // the block order used by the engine loop.
                const size_t slot = ((size_t(y / 16) * (SIDE / 16) + x / 16) * 256 + Slot(x, y)) * s.slot;
                const size_t linear = size_t(y) * pitch + size_t(x) * linearTexel;
                if (toBlock) {
                    ScalarTexel(out + slot, src + linear, form.op);
                } else {
                    ScalarTexel(out + linear, src + slot, form.op);
                }
            }
        }
    };
    Compare(state, engineOut, scalarOut, engine, scalar, double(SIDE) * SIDE);
}

using TileKernel = void (*)(unsigned char*, long, unsigned char*, long);

// As with the reorder forms, the op must match both kernels. A kernel takes the destination and
// its pitch, then the source and its pitch.
struct RotateForm {
    const char* name;
    Op op;
    TileKernel turn90;
    TileKernel turn270;
};

const RotateForm ROTATE_FORMS[] = {
    {"B8G8R8A8_ToAndFrom_R8G8B8A8", Op::B8G8R8A8_ToAndFrom_R8G8B8A8, NeonRotate90Linear_B8G8R8A8_ToAndFrom_R8G8B8A8_8x8,
     NeonRotate270Linear_B8G8R8A8_ToAndFrom_R8G8B8A8_8x8},
    {"R8G8B8X8_To_R8G8B8A8", Op::R8G8B8X8_To_R8G8B8A8, NeonRotate90Linear_R8G8B8X8_To_R8G8B8A8_8x8,
     NeonRotate270Linear_R8G8B8X8_To_R8G8B8A8_8x8},
    {"R8G8B8_To_R8G8B8A8", Op::R8G8B8_To_R8G8B8A8, NeonRotate90Linear_R8G8B8_To_R8G8B8A8_8x8,
     NeonRotate270Linear_R8G8B8_To_R8G8B8A8_8x8},
    {"R8G8B8X8_To_R8G8B8", Op::R8G8B8X8_To_R8G8B8, NeonRotate90Linear_R8G8B8X8_To_R8G8B8_8x8,
     NeonRotate270Linear_R8G8B8X8_To_R8G8B8_8x8},
    {"32b", Op::Copy32b, NeonRotate90Linear_32b_8x8, NeonRotate270Linear_32b_8x8},
    {"8b", Op::Copy8b, Core::NeonRotate90Linear_8b_8x8, Core::NeonRotate270Linear_8b_8x8},
    {"16b", Op::Copy16b, Core::NeonRotate90Linear_16b_8x8, Core::NeonRotate270Linear_16b_8x8},
    {"24b", Op::Copy24b, Core::NeonRotate90Linear_24b_8x8, Core::NeonRotate270Linear_24b_8x8},
    {"48b", Op::Copy48b, Core::NeonRotate90Linear_48b_8x8, Core::NeonRotate270Linear_48b_8x8},
    {"64b", Op::Copy64b, Core::NeonRotate90Linear_64b_8x8, Core::NeonRotate270Linear_64b_8x8},
    {"96b", Op::Copy96b, Core::NeonRotate90Linear_96b_8x8, Core::NeonRotate270Linear_96b_8x8},
    {"128b", Op::Copy128b, Core::NeonRotate90Linear_128b_8x8, Core::NeonRotate270Linear_128b_8x8},
};

// A SIDE x SIDE surface turned tile by tile through one 8x8 kernel.
void RotateKernel(benchmark::State& state, const RotateForm& form, bool ninety)
{
    const OpSizes s = SizesOf(form.op);
    const int64_t srcPitch = int64_t(SIDE) * s.src;
    // Destination texels are spaced by the slot size, not by the bytes written; where the two
    // differ, the gap takes part in the comparison.
    const int64_t dstPitch = int64_t(SIDE) * s.slot;
    std::vector<uint8_t> in = Random(srcPitch * SIDE);
    std::vector<uint8_t> engineOut(dstPitch * SIDE, 0);
    std::vector<uint8_t> scalarOut = engineOut;
    const TileKernel kernel = ninety ? form.turn90 : form.turn270;
    // Source (x, y) to memory row x, column SIDE - 1 - y (90 degrees) or
    // row SIDE - 1 - x, column y (270 degrees).
    auto destination = [&](uint8_t* base, uint32_t x, uint32_t y) {
        // For 90 degrees source (3, 10) goes to row 3, column 1013; for 270 degrees it goes to row
        // 1020, column 10.
        return ninety ? base + int64_t(x) * dstPitch + int64_t(SIDE - 1 - y) * s.slot
                      : base + int64_t(SIDE - 1 - x) * dstPitch + int64_t(y) * s.slot;
    };
    auto engine = [&] {
        uint8_t* out = Fresh(engineOut.data());
        uint8_t* src = Fresh(in.data());
        for (uint32_t ty = 0; ty < SIDE; ty += 8) {
            for (uint32_t tx = 0; tx < SIDE; tx += 8) {
                // The kernel is given the place of the tile's first source texel, which is not the
                // tile's lowest address. From there the output runs down and to the left for 90
                // degrees, and up and to the right for 270.
                kernel(destination(out, tx, ty), dstPitch, src + ty * srcPitch + tx * s.src, srcPitch);
            }
        }
    };
    auto scalar = [&] {
        uint8_t* out = Fresh(scalarOut.data());
        const uint8_t* src = Fresh(in.data());
        for (uint32_t y = 0; y < SIDE; ++y) {
            for (uint32_t x = 0; x < SIDE; ++x) {
                ScalarTexel(destination(out, x, y), src + y * srcPitch + x * s.src, form.op);
            }
        }
    };
    Compare(state, engineOut, scalarOut, engine, scalar, double(SIDE) * SIDE);
}

constexpr uint32_t FRAME_WIDTH = 1920;
// Not a multiple of 16 or 64, so the tiled frame ends in a partly covered row of tiles, whose last
// used blocks hold 8 of their 16 rows.
constexpr uint32_t FRAME_HEIGHT = 1080;

Core::SurfaceFormat Rgba8(uint32_t layout)
{
    Core::SurfaceFormat f{};
    f.format = 37;  // VK_FORMAT_R8G8B8A8_UNORM
    f.viewFormat = Core::FormatQuery::GetViewFormat(f.format);
    f.layout = layout;
    // Channels stay in their own order, in line with the plain 32-bit copy that both frame rows
    // request.
    f.swizzle[0] = 0, f.swizzle[1] = 1, f.swizzle[2] = 2, f.swizzle[3] = 3;
    return f;
}

// One side of a 1920x1080 RGBA8 frame transfer.
Core::PixelArray FrameArray(uint32_t layout, uint32_t blockBytes, int32_t xStepBits, int32_t yStepBits)
{
    // The data pointer is left unset; the engine lambdas fill it before each call.
    Core::PixelArray a{};
    a.format = Rgba8(layout);
    a.blockBytes = blockBytes;
    // Steps are in bits and signed. They span one texel for a linear frame and one 64x64 tile for
    // the tiled one, matching blockBytes.
    a.xStepBits = xStepBits;
    a.yStepBits = yStepBits;
    a.size = {FRAME_WIDTH, FRAME_HEIGHT, 1};
    return a;
}

// A 1920x1080 RGBA8 frame into the tiled layout (30 x 17 tiles of 64x64)
// through the reorder entry, against a per-texel loop over the tile and
// block orders.
void FrameLinearToTiled(benchmark::State& state)
{
    constexpr uint32_t tilesAcross = (FRAME_WIDTH + 63) / 64;
    constexpr uint32_t tilesDown = (FRAME_HEIGHT + 63) / 64;
    // A tile is 4096 texels of 4 bytes, so a row of 30 tiles takes 491520 bytes.
    constexpr uint32_t tileRowBytes = tilesAcross * 4096 * 4;
    std::vector<uint8_t> in = Random(size_t(FRAME_WIDTH) * FRAME_HEIGHT * 4);
    // Sized for whole tiles: 17 rows hold 1088 texel rows, and the 8 beyond the frame stay zero in
    // the scalar output, so the engine must leave zeros there too.
    std::vector<uint8_t> engineOut(size_t(tileRowBytes) * tilesDown, 0);
    std::vector<uint8_t> scalarOut = engineOut;
    Core::PixelArray src = FrameArray(0, 4, 32, FRAME_WIDTH * 32);
    Core::PixelArray dst = FrameArray(2, 4096 * 4, 4096 * 4 * 8, static_cast<int32_t>(tileRowBytes * 8));
    const Core::FastpathOperations ops{Op::Copy32b, Core::FASTPATH_REORDER_LINEAR_TO_BLOCK, 0};
    auto engine = [&] {
        src.data = Fresh(in.data());
        dst.data = Fresh(engineOut.data());
        if (Core::TransferDoFastpathReorder(dst, src, ops, {FRAME_WIDTH, FRAME_HEIGHT, 1}) != EC_SUCCESS) {
            state.SkipWithError("the reorder declined");
        }
    };
    auto scalar = [&] {
        uint8_t* out = Fresh(scalarOut.data());
        const uint8_t* s = Fresh(in.data());
        for (uint32_t y = 0; y < FRAME_HEIGHT; ++y) {
            for (uint32_t x = 0; x < FRAME_WIDTH; ++x) {
                const uint32_t bx = (x % 64) / 16;
                const uint32_t by = (y % 64) / 16;
                // The 4x4 blocks of a tile interleave the bits of bx and by: bx = 2, by = 1 gives
                // 4 + 2 = 6.
                const uint32_t block = (bx & 1) + 2 * (by & 1) + 4 * (bx >> 1) + 8 * (by >> 1);
                // Tile row, tile, block, then slot. Texel (100, 70) is in tile (1, 1), block 4,
                // slot 8: 491520 + 16384 + 4096 + 32 = 512032.
                const size_t at = size_t(y / 64) * tileRowBytes + size_t(x / 64) * 16384 + block * 1024 +
                                  Slot(x, y) * 4;
                std::memcpy(out + at, s + (size_t(y) * FRAME_WIDTH + x) * 4, 4);
            }
        }
    };
    Compare(state, engineOut, scalarOut, engine, scalar, double(FRAME_WIDTH) * FRAME_HEIGHT);
}

// The same frame turned by 90 degrees into a 1080x1920 one through the
// rotation entry.
void FrameRotate90(benchmark::State& state)
{
    std::vector<uint8_t> in = Random(size_t(FRAME_WIDTH) * FRAME_HEIGHT * 4);
    std::vector<uint8_t> engineOut(size_t(FRAME_WIDTH) * FRAME_HEIGHT * 4, 0);
    std::vector<uint8_t> scalarOut = engineOut;
    // A row of the turned frame is 1080 texels, or 4320 bytes.
    constexpr int64_t dstPitch = int64_t(FRAME_HEIGHT) * 4;
    Core::PixelArray src = FrameArray(0, 4, 32, FRAME_WIDTH * 32);
    // Right goes down, down goes left.
    Core::PixelArray dst = FrameArray(0, 4, static_cast<int32_t>(dstPitch * 8), -32);
    const Core::FastpathOperations ops{Op::Copy32b, Core::FASTPATH_REORDER_LINEAR, Core::FASTPATH_ROTATE_90};
    auto engine = [&] {
        src.data = Fresh(in.data());
        // Source (0, 0) lands on the last texel of the first row, byte 4316. The negative y step
        // then reaches byte 0 at y = 1079; starting at the buffer's beginning would step in front
        // of it.
        dst.data = Fresh(engineOut.data() + dstPitch - 4);
        if (Core::TransferDoFastpathRotate(dst, src, ops, {FRAME_WIDTH, FRAME_HEIGHT, 1}) != EC_SUCCESS) {
            state.SkipWithError("the rotation declined");
        }
    };
    auto scalar = [&] {
        uint8_t* out = Fresh(scalarOut.data());
        const uint8_t* s = Fresh(in.data());
        for (uint32_t y = 0; y < FRAME_HEIGHT; ++y) {
            for (uint32_t x = 0; x < FRAME_WIDTH; ++x) {
                std::memcpy(out + x * dstPitch + (FRAME_HEIGHT - 1 - y) * 4, s + (size_t(y) * FRAME_WIDTH + x) * 4, 4);
            }
        }
    };
    Compare(state, engineOut, scalarOut, engine, scalar, double(FRAME_WIDTH) * FRAME_HEIGHT);
}

void Register()
{
    // The lambdas keep a reference to the table entry and run after this function has returned, so
    // the tables need static storage.
    for (const ReorderForm& f : REORDER_FORMS) {
        benchmark::RegisterBenchmark((std::string("LinearToBlock16x16/") + f.name).c_str(),
                                     [&f](benchmark::State& s) { ReorderKernel(s, f, true); })
            ->UseManualTime();
        benchmark::RegisterBenchmark((std::string("BlockToLinear16x16/") + f.name).c_str(),
                                     [&f](benchmark::State& s) { ReorderKernel(s, f, false); })
            ->UseManualTime();
    }
    for (const RotateForm& f : ROTATE_FORMS) {
        benchmark::RegisterBenchmark((std::string("Rotate90_8x8/") + f.name).c_str(),
                                     [&f](benchmark::State& s) { RotateKernel(s, f, true); })
            ->UseManualTime();
        benchmark::RegisterBenchmark((std::string("Rotate270_8x8/") + f.name).c_str(),
                                     [&f](benchmark::State& s) { RotateKernel(s, f, false); })
            ->UseManualTime();
    }
    benchmark::RegisterBenchmark("Frame1920x1080/LinearToTiled", FrameLinearToTiled)->UseManualTime();
    benchmark::RegisterBenchmark("Frame1920x1080/Rotate90", FrameRotate90)->UseManualTime();
}

}  // namespace

int main(int argc, char** argv)
{
    // Has to precede RunSpecifiedBenchmarks, which runs what is registered by then.
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
