// Host allocation on workloads bench_mmngr does not contain, with the memory
// each allocator keeps: the driver's default host callbacks against glibc
// malloc at its default tunables (the baseline), and jemalloc and mimalloc
// when their Debian packages are installed (loaded with dlopen, or preloaded
// into their own runs where dlopen cannot load them; the drivers never link
// them).  Workloads:
//  - lognormal: sizes drawn from a log-normal distribution (median 64 B,
//    capped at 256 KiB), each block living a drawn number of steps (most
//    die within a few steps, some live for thousands), so frees come in
//    another order than the allocations;
//  - crossthread: every thread allocates batches and hands them to the next
//    thread of a ring, which frees them (4 and 8 threads);
//  - fragment: many small blocks with larger ones between them; every other
//    small block and all the large ones are freed, then blocks of sizes the
//    holes cannot take are allocated, then everything is freed;
//  - large: blocks of 1 to 64 MiB, a few live at a time.
// Every run is a fresh process of its own (the footprint columns would mean
// nothing otherwise), the allocators alternating round by round.  Each run
// reports its time per allocation + free, its peak resident memory above
// what the process held before the workload, and its resident memory 1 s
// after everything was freed.  Rows print medians over the rounds with
// ranges, and ours/baseline for time and for the resident memory after the
// free.  Every block is written when allocated, as a caller would.
//
// `bench_hostalloc --child ALLOCATOR WORKLOAD THREADS` runs one workload in
// this process (for callgrind: instruction counts where times are noisy).
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_child.h"
#include "umd/mmngr/host_callbacks.h"

namespace {

// ---- the allocators ---------------------------------------------------------

struct Allocator {
    const char* name;
    void* (*alloc)(size_t size);
    void (*free)(void* p);
};

void* OursAlloc(size_t size)
{
    return Mmngr::DefaultHostAlloc(nullptr, size, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
}
void OursFree(void* p)
{
    Mmngr::DefaultHostFree(nullptr, p);
}
void* GlibcAlloc(size_t size)
{
    return std::malloc(size);
}
void GlibcFree(void* p)
{
    std::free(p);
}

void* (*g_loadedMalloc)(size_t) = nullptr;
void (*g_loadedFree)(void*) = nullptr;
void* LoadedAlloc(size_t size)
{
    return g_loadedMalloc(size);
}
void LoadedFree(void* p)
{
    g_loadedFree(p);
}

struct Library {
    const char* name;
    const char* file;
    const char* mallocName;
    const char* freeName;
    // Preloaded into its runs (see BenchChild::JEMALLOC_FILE), then opened
    // by name.
    bool preload;
};
const Library kLibraries[] = {
    {"jemalloc", BenchChild::JEMALLOC_FILE, "malloc", "free", true},
    {"mimalloc", "libmimalloc.so.2", "mi_malloc", "mi_free", false},
};

bool LoadLibrary(const Library& lib)
{
    void* handle = dlopen(lib.file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return false;
    }
    g_loadedMalloc = reinterpret_cast<void* (*)(size_t)>(dlsym(handle, lib.mallocName));
    g_loadedFree = reinterpret_cast<void (*)(void*)>(dlsym(handle, lib.freeName));
    return g_loadedMalloc != nullptr && g_loadedFree != nullptr;
}

// The workloads' own bookkeeping takes its memory straight from the
// system and gives it straight back: through malloc it would leave glibc's
// per-thread arenas resident in every run, whichever allocator is measured.
template <typename T>
struct MapAllocator {
    using value_type = T;
    MapAllocator() = default;
    template <typename U>
    MapAllocator(const MapAllocator<U>&)
    {
    }
    T* allocate(size_t n)
    {
        void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            std::abort();
        }
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) { munmap(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const MapAllocator<U>&) const
    {
        return true;
    }
    template <typename U>
    bool operator!=(const MapAllocator<U>&) const
    {
        return false;
    }
};
template <typename T>
using MapVector = std::vector<T, MapAllocator<T>>;

inline void Touch(void* p, size_t size)
{
    auto* b = static_cast<volatile unsigned char*>(p);
    b[0] = static_cast<unsigned char>(size);
    b[size - 1] = 1;
}

// ---- workloads: each returns the allocations it made ---------------------------

// Log-normal sizes, lifetimes in steps from a mix of short, medium and long.
uint64_t LogNormal(const Allocator& a, uint32_t seed)
{
    constexpr uint64_t kSteps = 1500000;
    constexpr size_t kWindow = 1 << 15;
    std::mt19937_64 rng(seed);
    std::lognormal_distribution<double> size(std::log(64.0), 1.3);
    // The blocks that die at each step, linked through their first word.
    MapVector<void*> dying(kWindow, nullptr);
    auto freeList = [&](void*& head) {
        while (head != nullptr) {
            void* next = *static_cast<void**>(head);
            a.free(head);
            head = next;
        }
    };
    for (uint64_t t = 0; t < kSteps; ++t) {
        freeList(dying[t % kWindow]);
        size_t n = static_cast<size_t>(size(rng));
        n = std::min<size_t>(std::max<size_t>(n, 8), 256 * 1024);
        void* p = a.alloc(n);
        Touch(p, n);
        uint64_t pick = rng() % 100;
        uint64_t life = pick < 70 ? 1 + rng() % 16 : pick < 95 ? 1 + rng() % 1000 : 1 + rng() % (kWindow - 1);
        void*& head = dying[(t + life) % kWindow];
        *static_cast<void**>(p) = head;
        head = p;
    }
    for (void*& head : dying) {
        freeList(head);
    }
    return kSteps;
}

// A ring of threads: each allocates batches and posts them to the next.
struct Mailbox {
    std::mutex mutex;
    std::condition_variable ready;
    // Batches posted and not yet taken, each kBatch block pointers.
    MapVector<void**> batches;
    bool closed = false;
};

uint64_t CrossThread(const Allocator& a, int threads)
{
    constexpr size_t kBatch = 256;
    constexpr int kBatches = 2000;
    std::vector<Mailbox> boxes(static_cast<size_t>(threads));
    for (Mailbox& box : boxes) {
        box.batches.reserve(kBatches);
    }
    // Every batch each thread will post, in one mapping per thread that
    // outlives them all: the next thread reads a batch after its poster
    // may have finished.
    std::vector<MapVector<void*>> storages;
    for (int i = 0; i < threads; ++i) {
        storages.emplace_back(kBatch * kBatches);
    }
    std::atomic<int> finished{0};
    auto body = [&](int id) {
        MapVector<void*>& storage = storages[static_cast<size_t>(id)];
        MapVector<void**> taken;
        taken.reserve(kBatches);
        std::mt19937 rng(static_cast<uint32_t>(id + 7));
        std::lognormal_distribution<double> size(std::log(96.0), 1.0);
        Mailbox& mine = boxes[static_cast<size_t>(id)];
        Mailbox& next = boxes[static_cast<size_t>((id + 1) % threads)];
        auto drain = [&](bool wait) {
            taken.clear();
            {
                std::unique_lock<std::mutex> lock(mine.mutex);
                if (wait) {
                    mine.ready.wait(lock, [&] { return !mine.batches.empty() || mine.closed; });
                }
                taken.insert(taken.end(), mine.batches.begin(), mine.batches.end());
                mine.batches.clear();
            }
            for (void** batch : taken) {
                for (size_t i = 0; i < kBatch; ++i) {
                    a.free(batch[i]);
                }
            }
            return !taken.empty();
        };
        for (int b = 0; b < kBatches; ++b) {
            void** batch = &storage[static_cast<size_t>(b) * kBatch];
            for (size_t i = 0; i < kBatch; ++i) {
                size_t n = std::min<size_t>(std::max<size_t>(static_cast<size_t>(size(rng)), 8), 16384);
                batch[i] = a.alloc(n);
                Touch(batch[i], n);
            }
            {
                std::lock_guard<std::mutex> lock(next.mutex);
                next.batches.push_back(batch);
            }
            next.ready.notify_one();
            (void)drain(false);
        }
        if (finished.fetch_add(1) + 1 == threads) {
            for (Mailbox& box : boxes) {
                std::lock_guard<std::mutex> lock(box.mutex);
                box.closed = true;
                box.ready.notify_all();
            }
        }
        // Free what the previous thread still posts until everyone is done.
        for (;;) {
            bool got = drain(true);
            std::lock_guard<std::mutex> lock(mine.mutex);
            if (!got && mine.closed && mine.batches.empty()) {
                break;
            }
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back(body, i);
    }
    for (std::thread& t : pool) {
        t.join();
    }
    return static_cast<uint64_t>(threads) * kBatch * kBatches;
}

// Small blocks with large ones between them; half the small ones and all
// the large ones freed; sizes the holes cannot take allocated; all freed.
uint64_t Fragment(const Allocator& a, uint32_t seed)
{
    constexpr size_t kSmall = 60000;
    constexpr int kRounds = 4;
    std::mt19937 rng(seed);
    uint64_t made = 0;
    for (int round = 0; round < kRounds; ++round) {
        MapVector<void*> small(kSmall), large(kSmall / 16), medium;
        medium.reserve(kSmall / 4);
        for (size_t i = 0; i < kSmall; ++i) {
            size_t n = 16 + rng() % 241;
            small[i] = a.alloc(n);
            Touch(small[i], n);
            if (i % 16 == 0) {
                size_t m = 4096 + rng() % 61440;
                large[i / 16] = a.alloc(m);
                Touch(large[i / 16], m);
            }
        }
        for (size_t i = 0; i < kSmall; i += 2) {
            a.free(small[i]);
        }
        for (void* p : large) {
            a.free(p);
        }
        for (size_t i = 0; i < kSmall / 4; ++i) {
            size_t n = 300 + rng() % 3800;
            medium.push_back(a.alloc(n));
            Touch(medium.back(), n);
        }
        for (size_t i = 1; i < kSmall; i += 2) {
            a.free(small[i]);
        }
        for (void* p : medium) {
            a.free(p);
        }
        made += kSmall + kSmall / 16 + kSmall / 4;
    }
    return made;
}

// Blocks of 1-64 MiB, eight live at a time, replaced at random.
uint64_t Large(const Allocator& a, uint32_t seed)
{
    constexpr int kSteps = 400;
    constexpr size_t kLive = 8;
    std::mt19937 rng(seed);
    MapVector<void*> live(kLive, nullptr);
    for (int i = 0; i < kSteps; ++i) {
        void*& slot = live[rng() % kLive];
        if (slot != nullptr) {
            a.free(slot);
        }
        size_t n = (size_t(1) << 20) + rng() % (size_t(63) << 20);
        slot = a.alloc(n);
        Touch(slot, n);
    }
    for (void* p : live) {
        if (p != nullptr) {
            a.free(p);
        }
    }
    return kSteps;
}

struct Workload {
    const char* name;
    std::vector<int> threads;
};
const Workload kWorkloads[] = {
    {"lognormal", {1, 4, 8}},
    {"crossthread", {4, 8}},
    {"fragment", {1, 4, 8}},
    {"large", {1, 4, 8}},
};

uint64_t RunWorkload(const Allocator& a, const std::string& workload, int threads)
{
    if (workload == "crossthread") {
        return CrossThread(a, threads);
    }
    uint64_t (*fn)(const Allocator&, uint32_t) = workload == "lognormal" ? LogNormal
                                                 : workload == "fragment"  ? Fragment
                                                                           : Large;
    std::vector<std::thread> pool;
    std::vector<uint64_t> made(static_cast<size_t>(threads), 0);
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] { made[static_cast<size_t>(i)] = fn(a, 1000u + static_cast<uint32_t>(i)); });
    }
    for (std::thread& t : pool) {
        t.join();
    }
    uint64_t total = 0;
    for (uint64_t m : made) {
        total += m;
    }
    return total;
}

// Prints "ns-per-op peak-KiB after-KiB".
int RunChild(const std::string& allocator, const std::string& workload, int threads)
{
    Allocator a{"glibc", GlibcAlloc, GlibcFree};
    if (allocator == "ours") {
        a = {"ours", OursAlloc, OursFree};
        // The allocator's own start-up is no part of the workload.
        OursFree(OursAlloc(64));
    } else if (allocator != "glibc") {
        bool loaded = false;
        for (const Library& lib : kLibraries) {
            if (allocator == lib.name && LoadLibrary(lib)) {
                a = {lib.name, LoadedAlloc, LoadedFree};
                loaded = true;
            }
        }
        if (!loaded) {
            return 2;
        }
        LoadedFree(LoadedAlloc(64));
    }
    const long before = BenchChild::StatusKiB("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t ops = RunWorkload(a, workload, threads);
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    const long peak = BenchChild::StatusKiB("VmHWM:");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long after = BenchChild::StatusKiB("VmRSS:");
    std::printf("%.2f %ld %ld\n", ns / static_cast<double>(ops), peak - before, after - before);
    return 0;
}

struct Sample {
    double ns = 0;
    double peakKiB = 0;
    double afterKiB = 0;
};

bool Measure(const char* allocator, const char* workload, int threads, Sample& out)
{
    const char* preload = nullptr;
    for (const Library& lib : kLibraries) {
        if (lib.preload && std::strcmp(allocator, lib.name) == 0) {
            preload = lib.file;
        }
    }
    std::string text;
    if (!BenchChild::Run({"bench_hostalloc", "--child", allocator, workload, std::to_string(threads)},
                         [preload] {
                             if (preload != nullptr) {
                                 BenchChild::Preload(preload);
                             }
                         },
                         text)) {
        return false;
    }
    return std::sscanf(text.c_str(), "%lf %lf %lf", &out.ns, &out.peakKiB, &out.afterKiB) == 3;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    const char* only = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--child") == 0 && i + 3 < argc) {
            return RunChild(argv[i + 1], argv[i + 2], std::atoi(argv[i + 3]));
        }
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--workload") == 0 && i + 1 < argc) {
            only = argv[++i];
        }
    }
    std::vector<const char*> allocators = {"ours", "glibc"};
    for (const Library& lib : kLibraries) {
        if (BenchChild::LibraryInstalled(lib.file, lib.preload)) {
            allocators.push_back(lib.name);
        } else {
            std::printf("%s not installed (scripts/bench.sh installs it): its columns are skipped\n", lib.name);
        }
    }
    std::printf("host allocation, fresh process per run, %d rounds; ns per allocation + free, KiB above the\n"
                "process's start (median [min, max]); ratios are ours / the allocator's, per round then median\n",
                rounds);
    for (const Workload& w : kWorkloads) {
        if (only != nullptr && std::strcmp(only, w.name) != 0) {
            continue;
        }
        for (int threads : w.threads) {
            std::vector<std::vector<Sample>> samples(allocators.size());
            const std::string loadBefore = BenchChild::LoadAverage();
            for (int r = 0; r < rounds; ++r) {
                for (size_t i = 0; i < allocators.size(); ++i) {
                    Sample s;
                    if (Measure(allocators[i], w.name, threads, s)) {
                        samples[i].push_back(s);
                    }
                }
            }
            std::printf("\n%s x%d (load average %s at the start, %s at the end)\n", w.name, threads, loadBefore.c_str(),
                        BenchChild::LoadAverage().c_str());
            std::printf("  %-9s %28s %30s %30s\n", "allocator", "ns/op", "peak KiB", "KiB 1 s after free");
            for (size_t i = 0; i < allocators.size(); ++i) {
                std::vector<double> ns, peak, after;
                for (const Sample& s : samples[i]) {
                    ns.push_back(s.ns);
                    peak.push_back(s.peakKiB);
                    after.push_back(s.afterKiB);
                }
                std::printf("  %-9s %28s %30s %30s\n", allocators[i], BenchChild::Range(ns, 1).c_str(),
                            BenchChild::Range(peak, 0).c_str(), BenchChild::Range(after, 0).c_str());
            }
            for (size_t i = 1; i < allocators.size(); ++i) {
                std::vector<double> time, resident;
                const size_t n = std::min(samples[0].size(), samples[i].size());
                for (size_t r = 0; r < n; ++r) {
                    time.push_back(samples[0][r].ns / samples[i][r].ns);
                    // A few pages either way are noise, not a footprint.
                    resident.push_back(std::max(samples[0][r].afterKiB, 64.0) /
                                       std::max(samples[i][r].afterKiB, 64.0));
                }
                std::printf("  ours / %-9s time %s, resident after free %s\n", allocators[i],
                            BenchChild::Range(time, 2).c_str(), BenchChild::Range(resident, 2).c_str());
            }
        }
    }
    return 0;
}
