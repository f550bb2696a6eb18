// glBufferSubData on a buffer a queued draw still reads: the store is
// renamed and the fresh one filled from the old around the range the
// writer fills next.  That fill against memcpy of the whole store, the
// floor any copy can reach, interleaved in one run ("ratio" = fill time /
// memcpy time).  Stores of 64 KiB to 16 MiB, skipped ranges of 4 and
// 64 KiB at a moving offset; the fresh store's bytes are checked.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "gles/base/base_kmd.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cmem.h"
#include "gles/cobj/cobj_surface.h"
#include "platform/kmd/kmd_model.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kHeapFlags = 0x200F;

struct Driver {
    cctx_context* context = nullptr;
    bool ready = false;

    Driver()
    {
        setenv("KREL_DEVICE", "emulated", 1);
        KmdModelReset();
        context = static_cast<cctx_context*>(calloc(1, sizeof(cctx_context)));
        if (context == nullptr) {
            return;
        }
        cctx_channels_reset(context);
        context->api_mask = 3;
        ready = base_module_init(context) == 1 && cmem_module_init(context) != 0 && cobj_module_init(context) == 1;
    }
    ~Driver()
    {
        if (ready) {
            cobj_module_term(context);
            cmem_module_term(context);
            base_module_term(context);
        }
        free(context);
    }
};

cobj_memory_copy* MapWhole(cobj_surface* surface)
{
    cobj_memory_copy* record = nullptr;
    const cobj_memory_range whole{&reinterpret_cast<cobj_buffer_instance*>(surface->instance)->memory, -1, -1};
    return cobj_memory_copy_create(&record, surface->instance, &whole) == 0 ? record : nullptr;
}

void BM_RenameFill(benchmark::State& state)
{
    static Driver driver;
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    const uint64_t skipped = static_cast<uint64_t>(state.range(1));
    if (!driver.ready) {
        state.SkipWithError("no driver context on the emulated device");
        return;
    }
    cobj_surface* old_store = cobj_buffer_create(driver.context, kHeapFlags, size, 6);
    cobj_surface* fresh = cobj_buffer_create(driver.context, kHeapFlags, size, 6);
    cobj_memory_copy* src = old_store != nullptr ? MapWhole(old_store) : nullptr;
    if (fresh == nullptr || src == nullptr) {
        state.SkipWithError("buffer creation failed");
        return;
    }
    for (uint64_t i = 0; i < size; ++i) {
        src->mapping.cpu[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    src->written = 1;
    std::vector<uint8_t> floor_from(src->mapping.cpu, src->mapping.cpu + size);
    cobj_memory_copy_release(src);
    std::vector<uint8_t> floor_to(size);
    double fill_ns = 0;
    double memcpy_ns = 0;
    uint64_t step = 0;
    for (auto _ : state) {
        const uint64_t offset = (step++ * 4096) % (size - skipped + 1);
        const cobj_byte_range skip{offset, skipped};
        const auto a = Clock::now();
        const int status = cobj_surface_instance_copy_region(old_store->instance, fresh->instance, &skip);
        const auto b = Clock::now();
        std::memcpy(floor_to.data(), floor_from.data(), size);
        benchmark::ClobberMemory();
        const auto c = Clock::now();
        if (status != 0) {
            state.SkipWithError("the fill failed");
            break;
        }
        fill_ns += std::chrono::duration<double, std::nano>(b - a).count();
        memcpy_ns += std::chrono::duration<double, std::nano>(c - b).count();
    }
    // The last fill: every byte outside its skipped range is the old one.
    const uint64_t offset = ((step - 1) * 4096) % (size - skipped + 1);
    cobj_memory_copy* dst = MapWhole(fresh);
    bool same = dst != nullptr;
    for (uint64_t i = 0; same && i < size; ++i) {
        same = (i >= offset && i < offset + skipped) || dst->mapping.cpu[i] == floor_from[i];
    }
    cobj_memory_copy_release(dst);
    if (!same) {
        state.SkipWithError("the fresh store does not hold the old bytes");
    }
    state.counters["fill_us"] = fill_ns / 1000.0 / static_cast<double>(state.iterations());
    state.counters["memcpy_us"] = memcpy_ns / 1000.0 / static_cast<double>(state.iterations());
    state.counters["ratio"] = memcpy_ns > 0 ? fill_ns / memcpy_ns : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (size - skipped)));
    cobj_surface_release(fresh);
    cobj_surface_release(old_store);
}

BENCHMARK(BM_RenameFill)
    ->Args({64 << 10, 4 << 10})
    ->Args({1 << 20, 4 << 10})
    ->Args({1 << 20, 64 << 10})
    ->Args({16 << 20, 64 << 10})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
