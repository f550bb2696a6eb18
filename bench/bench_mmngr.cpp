// The driver's default host allocation callbacks (the memory manager's
// per-thread slabs and heap, as every object creation without application
// callbacks reaches them) against glibc malloc, jemalloc and mimalloc, on
// traffic shaped like a program's and never like a cache:
//  - streams of sizes drawn from an object-creation mix (16 B to 4 KiB,
//    some larger arrays up to 64 KiB), 4 Mi entries long, walked in
//    batches of 64, 256 and 1024 that are freed in LIFO or random order;
//  - steady state: 10,000 live objects, each step frees a random one and
//    allocates a new one of the next size;
//  - a producer thread allocating and a consumer thread freeing;
//  - a replay of the driver's own host allocations, recorded through
//    application callbacks over instance + device + command-buffer cycles
//    (bench/data/driver_host_trace.txt, made by bench_startup --record).
// glibc's trimming and mmap threshold are fixed with mallopt, so its rows
// do not time memory going back to the system; mimalloc is loaded from its
// Debian package with dlopen, and jemalloc, which dlopen cannot load, is
// preloaded into a child run of this program for each row (the drivers
// never link either); a missing library's rows are skipped.  Every block
// is written when allocated, as a caller would.  Prints ours/theirs time
// ratios (medians); below 1.00 is faster.  The eight-thread streams, whose
// goal is 1.3x mimalloc's time, then run again in rounds of fresh
// processes (--rounds N, 5 by default; 0 or a filter leaves them out).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_child.h"
#include "umd/mmngr/host_callbacks.h"
#include "umd/utils/core/bits.h"

#ifndef KREL_BENCH_DATA
#define KREL_BENCH_DATA "bench/data"
#endif

namespace {

// ---- the allocators ---------------------------------------------------------

struct Allocator {
    const char* name;
    void* (*alloc)(size_t size, size_t align);
    void (*free)(void* p);
};

void* OursAlloc(size_t size, size_t align)
{
    return Mmngr::DefaultHostAlloc(nullptr, size, align, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
}
void OursFree(void* p)
{
    Mmngr::DefaultHostFree(nullptr, p);
}

void* GlibcAlloc(size_t size, size_t align)
{
    return align <= alignof(max_align_t) ? std::malloc(size) : std::aligned_alloc(align, Utils::Pow2U64RoundUp(size, align));
}
void GlibcFree(void* p)
{
    std::free(p);
}

// Entry points of a library loaded for the benchmark only.
// jemalloc's aligned entry takes (alignment, size), mimalloc's (size,
// alignment).
struct Loaded {
    void* (*malloc)(size_t) = nullptr;
    void* (*aligned)(size_t, size_t) = nullptr;
    void (*free)(void*) = nullptr;
};
Loaded g_je;
Loaded g_mi;

void* JeAlloc(size_t size, size_t align)
{
    return align <= alignof(max_align_t) ? g_je.malloc(size) : g_je.aligned(align, size);
}
void JeFree(void* p)
{
    g_je.free(p);
}
void* MiAlloc(size_t size, size_t align)
{
    return align <= alignof(max_align_t) ? g_mi.malloc(size) : g_mi.aligned(size, align);
}
void MiFree(void* p)
{
    g_mi.free(p);
}

bool LoadLibrary(const char* file, const char* mallocName, const char* alignedName, const char* freeName, Loaded& out,
                 bool quiet = false)
{
    void* lib = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        if (!quiet) {
            std::fprintf(stderr, "bench_mmngr: %s not loaded (%s); its rows are skipped\n", file, dlerror());
        }
        return false;
    }
    out.malloc = reinterpret_cast<void* (*)(size_t)>(dlsym(lib, mallocName));
    out.aligned = reinterpret_cast<void* (*)(size_t, size_t)>(dlsym(lib, alignedName));
    out.free = reinterpret_cast<void (*)(void*)>(dlsym(lib, freeName));
    return out.malloc != nullptr && out.aligned != nullptr && out.free != nullptr;
}

std::vector<Allocator> g_allocators;

// The block is used as a caller would: its first and last bytes written.
inline void Touch(void* p, size_t size)
{
    auto* b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(size);
    b[size - 1] = 1;
    benchmark::DoNotOptimize(b);
}

// ---- inputs -------------------------------------------------------------------

constexpr size_t kStreamLength = size_t(1) << 22;

// Sizes of the host blocks a program creating objects asks for: mostly
// small objects and their containers, some larger arrays, now and then a
// big table.
const std::vector<uint32_t>& SizeStream()
{
    static const std::vector<uint32_t> sizes = [] {
        std::vector<uint32_t> out(kStreamLength);
        std::mt19937 rng(0x2545F491u);
        for (uint32_t& s : out) {
            uint32_t pick = rng() % 1000;
            if (pick < 700) {
                s = 16 + rng() % 497;  // 16..512
            } else if (pick < 970) {
                s = 513 + rng() % 3584;  // ..4 KiB
            } else {
                s = 4097 + rng() % 61440;  // ..64 KiB
            }
        }
        return out;
    }();
    return sizes;
}

// Random positions in [0, n) for every batch of the stream.
const std::vector<uint16_t>& RandomOrder(size_t batch)
{
    static std::map<size_t, std::vector<uint16_t>> orders;
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint16_t>& order = orders[batch];
    if (order.empty()) {
        order.resize(kStreamLength);
        std::mt19937 rng(static_cast<uint32_t>(batch));
        for (size_t b = 0; b + batch <= kStreamLength; b += batch) {
            for (size_t i = 0; i < batch; ++i) {
                order[b + i] = static_cast<uint16_t>(i);
            }
            std::shuffle(order.begin() + static_cast<long>(b), order.begin() + static_cast<long>(b + batch), rng);
        }
    }
    return order;
}

// One recorded operation: allocate id (size, align) or free id.
struct TraceOp {
    uint32_t id;
    uint32_t size;  // 0 for a free
    uint32_t align;
};

struct Trace {
    std::vector<TraceOp> ops;
    uint32_t ids = 0;
};

const Trace& DriverTrace()
{
    static const Trace trace = [] {
        Trace t;
        std::ifstream in(KREL_BENCH_DATA "/driver_host_trace.txt");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') {
                continue;
            }
            std::istringstream fields(line);
            char kind = 0;
            unsigned long long id = 0;
            fields >> kind >> id;
            TraceOp op{static_cast<uint32_t>(id), 0, 0};
            if (kind == 'a') {
                unsigned long long size = 0, align = 0;
                fields >> size >> align;
                op.size = static_cast<uint32_t>(size == 0 ? 1 : size);
                op.align = static_cast<uint32_t>(align == 0 ? 1 : align);
            }
            t.ops.push_back(op);
            t.ids = std::max(t.ids, op.id + 1);
        }
        return t;
    }();
    return trace;
}

// ---- cases ----------------------------------------------------------------------

enum FreeOrder { LIFO = 0, RANDOM = 1 };

// Batches from the size stream: state.range(0) = batch size, range(1) =
// free order.  Each thread starts at its own place in the stream.
void Stream(benchmark::State& state, const Allocator* a)
{
    const size_t batch = static_cast<size_t>(state.range(0));
    const bool random = state.range(1) == RANDOM;
    const std::vector<uint32_t>& sizes = SizeStream();
    const std::vector<uint16_t>& order = RandomOrder(batch);
    std::vector<void*> blocks(batch);
    size_t at = (static_cast<size_t>(state.thread_index()) * 7919 * batch) % kStreamLength / batch * batch;
    for (auto _ : state) {
        for (size_t i = 0; i < batch; ++i) {
            size_t size = sizes[at + i];
            blocks[i] = a->alloc(size, 8);
            Touch(blocks[i], size);
        }
        if (random) {
            for (size_t i = 0; i < batch; ++i) {
                a->free(blocks[order[at + i]]);
            }
        } else {
            for (size_t i = batch; i-- > 0;) {
                a->free(blocks[i]);
            }
        }
        at += batch;
        if (at + batch > kStreamLength) {
            at = 0;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}

// 10,000 live objects; each step replaces a random one.
void Steady(benchmark::State& state, const Allocator* a)
{
    constexpr size_t kLive = 10000;
    constexpr size_t kSteps = 1000;
    const std::vector<uint32_t>& sizes = SizeStream();
    std::vector<uint32_t> victims(kStreamLength);
    std::mt19937 rng(static_cast<uint32_t>(state.thread_index() + 1));
    for (uint32_t& v : victims) {
        v = rng() % kLive;
    }
    std::vector<void*> live(kLive);
    size_t at = static_cast<size_t>(state.thread_index()) * 100003 % kStreamLength;
    for (void*& p : live) {
        size_t size = sizes[at];
        at = (at + 1) % kStreamLength;
        p = a->alloc(size, 8);
        Touch(p, size);
    }
    for (auto _ : state) {
        for (size_t i = 0; i < kSteps; ++i) {
            void*& p = live[victims[at]];
            a->free(p);
            size_t size = sizes[at];
            p = a->alloc(size, 8);
            Touch(p, size);
            if (++at == kStreamLength) {
                at = 0;
            }
        }
    }
    for (void* p : live) {
        a->free(p);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSteps));
}

// A producer allocates batches and hands them through a ring to a consumer
// thread that frees them: every free is a cross-thread one.
void ProducerConsumer(benchmark::State& state, const Allocator* a)
{
    constexpr size_t kRing = 4096;
    constexpr size_t kBatch = 256;
    std::vector<std::atomic<void*>> ring(kRing);
    for (auto& slot : ring) {
        slot.store(nullptr, std::memory_order_relaxed);
    }
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        size_t tail = 0;
        for (;;) {
            void* p = ring[tail].exchange(nullptr, std::memory_order_acquire);
            if (p == nullptr) {
                if (done.load(std::memory_order_acquire) && ring[tail].load(std::memory_order_acquire) == nullptr) {
                    return;
                }
                std::this_thread::yield();
                continue;
            }
            a->free(p);
            tail = (tail + 1) % kRing;
        }
    });
    const std::vector<uint32_t>& sizes = SizeStream();
    size_t at = 0;
    size_t head = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) {
            size_t size = sizes[at];
            void* p = a->alloc(size, 8);
            Touch(p, size);
            while (ring[head].load(std::memory_order_acquire) != nullptr) {
                std::this_thread::yield();
            }
            ring[head].store(p, std::memory_order_release);
            head = (head + 1) % kRing;
            if (++at == kStreamLength) {
                at = 0;
            }
        }
    }
    done.store(true, std::memory_order_release);
    consumer.join();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// The driver's recorded host allocations, replayed whole per iteration.
void Replay(benchmark::State& state, const Allocator* a)
{
    const Trace& trace = DriverTrace();
    if (trace.ops.empty()) {
        state.SkipWithError("no trace in " KREL_BENCH_DATA);
        return;
    }
    std::vector<void*> live(trace.ids, nullptr);
    std::vector<uint32_t> sizeOf(trace.ids, 0);
    for (auto _ : state) {
        for (const TraceOp& op : trace.ops) {
            if (op.size != 0) {
                void* p = a->alloc(op.size, op.align);
                Touch(p, op.size);
                live[op.id] = p;
            } else if (live[op.id] != nullptr) {
                a->free(live[op.id]);
                live[op.id] = nullptr;
            }
        }
        // Whatever the trace left live is freed too, so iterations repeat.
        for (void*& p : live) {
            if (p != nullptr) {
                a->free(p);
                p = nullptr;
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * trace.ops.size()));
}

// ---- registration and ratios ----------------------------------------------------

struct Case {
    std::string name;
    void (*fn)(benchmark::State&, const Allocator*);
    std::vector<std::vector<int64_t>> args;
    std::vector<int> threads;
};

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    std::vector<std::vector<int64_t>> streamArgs;
    for (int64_t batch : {64, 256, 1024}) {
        for (int64_t order : {LIFO, RANDOM}) {
            streamArgs.push_back({batch, order});
        }
    }
    cases.push_back({"Stream", Stream, streamArgs, {1, 8}});
    cases.push_back({"Steady", Steady, {{10000}}, {1, 8}});
    cases.push_back({"ProducerConsumer", ProducerConsumer, {{256}}, {1}});
    cases.push_back({"DriverTrace", Replay, {{0}}, {1, 8}});
    return cases;
}

std::string ArgText(const std::vector<int64_t>& args)
{
    std::string s;
    for (int64_t v : args) {
        char part[32];
        std::snprintf(part, sizeof(part), "/%lld", static_cast<long long>(v));
        s.append(part);
    }
    return s;
}

// "<case>/<allocator><args>/real_time/threads:<n>", as the library names a run.
std::string RunName(const std::string& caseName, const char* allocator, const std::vector<int64_t>& args,
                    int threads)
{
    char tail[48];
    std::snprintf(tail, sizeof(tail), "/real_time/threads:%d", threads);
    std::string name(caseName);
    name.append("/").append(allocator).append(ArgText(args)).append(tail);
    return name;
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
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
    // Medians where there were repetitions, else each run's own time.
    const std::map<std::string, double>& Results() const { return medians.empty() ? times : medians; }
    double Time(const std::string& name) const
    {
        for (const std::map<std::string, double>* from : {&Results(), &fromChildren}) {
            auto it = from->find(name);
            if (it != from->end()) {
                return it->second;
            }
        }
        return 0.0;
    }
    std::map<std::string, double> times;
    std::map<std::string, double> medians;
    // Results of the rows run in child processes (see PRELOADED_CHILD).
    std::map<std::string, double> fromChildren;
};

// One row of the table: a case with one argument set and thread count,
// run for every allocator in turn.
struct Row {
    const Case* c;
    std::vector<int64_t> args;
    int threads;
};

std::vector<Row> Rows(const std::vector<Case>& cases)
{
    std::vector<Row> rows;
    for (const Case& c : cases) {
        for (const std::vector<int64_t>& args : c.args) {
            for (int t : c.threads) {
                rows.push_back({&c, args, t});
            }
        }
    }
    return rows;
}

// The benchmark library's filter that selects a row's runs, whichever
// allocators are registered.
std::string RowFilter(const Row& row)
{
    std::string filter("^");
    filter.append(row.c->name).append("/[a-z]+").append(ArgText(row.args));
    char tail[48];
    std::snprintf(tail, sizeof(tail), "/real_time/threads:%d$", row.threads);
    return filter.append(tail);
}

void Register(const std::vector<Row>& rows, const Allocator& a)
{
    for (const Row& row : rows) {
        const Allocator* ap = &a;
        auto* fn = row.c->fn;
        std::string name(row.c->name);
        name.append("/").append(a.name);
        auto* b = benchmark::RegisterBenchmark(name.c_str(), [fn, ap](benchmark::State& s) { fn(s, ap); });
        b->Args(row.args)->Threads(row.threads)->UseRealTime();
    }
}

// Builds the inputs, so that nothing of that is timed.
void PrepareInputs()
{
    (void)SizeStream();
    for (size_t b : {64, 256, 1024}) {
        (void)RandomOrder(b);
    }
    (void)DriverTrace();
}

// The command line with the defaults put first: medians of three
// repetitions unless it says otherwise, as the machines this runs on are
// shared and noisy.  Initialises the benchmark library with it.
void InitializeWithDefaults(std::vector<char*> args)
{
    static char minTime[] = "--benchmark_min_time=0.2";
    static char repetitions[] = "--benchmark_repetitions=3";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {minTime, repetitions, aggregates});
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
}

// `bench_mmngr --preloaded-jemalloc FILTER [benchmark options]`, run with
// jemalloc preloaded: the jemalloc runs FILTER selects, their times on
// stdout as "name time" lines (the library's own report goes to stderr).
constexpr const char* PRELOADED_CHILD = "--preloaded-jemalloc";
// `bench_mmngr --fresh FILTER [benchmark options]`: the same for the runs
// of the allocators this process loads itself, its report dropped, for the
// rounds of fresh processes (see RunRounds).
constexpr const char* FRESH_CHILD = "--fresh";

// Runs the registered runs FILTER selects and prints their times.
int RunChildRuns(int argc, char** argv, bool quiet)
{
    const std::string filter = argv[2];
    std::vector<char*> args{argv[0]};
    args.insert(args.end(), argv + 3, argv + argc);
    InitializeWithDefaults(args);
    RatioReporter reporter;
    std::ostringstream dropped;
    reporter.SetOutputStream(quiet ? static_cast<std::ostream*>(&dropped) : &std::cerr);
    reporter.SetErrorStream(quiet ? static_cast<std::ostream*>(&dropped) : &std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter, filter);
    benchmark::Shutdown();
    for (const auto& [name, time] : reporter.Results()) {
        std::printf("%s %.17g\n", name.c_str(), time);
    }
    return 0;
}

int RunPreloadedChild(int argc, char** argv)
{
    if (!LoadLibrary(BenchChild::JEMALLOC_FILE, "malloc", "aligned_alloc", "free", g_je, true)) {
        return 2;
    }
    PrepareInputs();
    const std::vector<Case> cases = Cases();
    const Allocator jemalloc{"jemalloc", JeAlloc, JeFree};
    Register(Rows(cases), jemalloc);
    return RunChildRuns(argc, argv, false);
}

// Runs a row's jemalloc runs in a child with jemalloc preloaded and files
// their times with the reporter; false when the child could not run them.
bool RunJemallocRow(const Row& row, const std::vector<char*>& benchArgs, RatioReporter& reporter)
{
    std::vector<std::string> args{"bench_mmngr", PRELOADED_CHILD, RowFilter(row)};
    for (size_t i = 1; i < benchArgs.size(); ++i) {
        // The parent alone writes the output file the command line names.
        if (std::strncmp(benchArgs[i], "--benchmark_out", 15) != 0) {
            args.push_back(benchArgs[i]);
        }
    }
    std::string out;
    if (!BenchChild::Run(args, [] { BenchChild::Preload(BenchChild::JEMALLOC_FILE); }, out)) {
        return false;
    }
    std::istringstream lines(out);
    std::string name;
    double time = 0;
    while (lines >> name >> time) {
        reporter.fromChildren[name] = time;
    }
    return true;
}

// The eight-thread streams, whose goal is 1.3x mimalloc's time (and, as
// every row's, glibc's), once more in rounds of fresh processes, one run
// each, the allocators' order turned round every round: the runs above
// share one process, whose earlier rows leave each allocator's state
// behind.  Prints ours / theirs per round as median [min, max] beside the
// goal, and how many rounds a ratio rests on when runs failed.  The runs
// take the command line's --benchmark_min_time, and no other option.
void RunRounds(const std::vector<Row>& rows, int rounds, const std::vector<char*>& benchArgs)
{
    std::vector<std::string> childArgs{"bench_mmngr", FRESH_CHILD, "", "--benchmark_repetitions=1"};
    for (size_t i = 1; i < benchArgs.size(); ++i) {
        if (std::strncmp(benchArgs[i], "--benchmark_min_time=", 21) == 0) {
            childArgs.push_back(benchArgs[i]);
        }
    }
    struct Column {
        const char* name;
        double goal;
    };
    std::vector<Column> columns;
    for (const Allocator& a : g_allocators) {
        if (std::strcmp(a.name, "glibc") == 0) {
            columns.push_back({a.name, 1.0});
        } else if (std::strcmp(a.name, "mimalloc") == 0) {
            columns.push_back({a.name, 1.3});
        }
    }
    std::printf("\neight-thread streams, a fresh process per run, %d round%s, the order turned every round;\n"
                "ours / theirs, median [min, max] of the rounds' ratios:\n",
                rounds, rounds == 1 ? "" : "s");
    std::printf("  %-20s", "case");
    for (const Column& c : columns) {
        char head[64];
        std::snprintf(head, sizeof(head), "%s (goal %.2f)", c.name, c.goal);
        std::printf(" %24s", head);
    }
    std::printf("\n");
    for (const Row& row : rows) {
        if (row.c->name != "Stream" || row.threads != 8) {
            continue;
        }
        std::vector<const char*> order{"ours"};
        for (const Column& c : columns) {
            order.push_back(c.name);
        }
        std::vector<std::vector<double>> ratios(columns.size());
        for (int r = 0; r < rounds; ++r) {
            std::map<std::string, double> times;
            for (size_t k = 0; k < order.size(); ++k) {
                const char* name = order[r % 2 == 0 ? k : order.size() - 1 - k];
                const std::string run = RunName(row.c->name, name, row.args, row.threads);
                std::string out;
                std::string text;
                double time = 0;
                childArgs[2] = "^" + run + "$";
                std::istringstream line;
                if (BenchChild::Run(childArgs, [] {}, out)) {
                    line.str(out);
                }
                if (line >> text >> time && text == run && time > 0) {
                    times[name] = time;
                } else {
                    std::fprintf(stderr, "bench_mmngr: the fresh run of %s in round %d failed\n", run.c_str(), r + 1);
                }
            }
            for (size_t c = 0; c < columns.size(); ++c) {
                if (times["ours"] > 0 && times[columns[c].name] > 0) {
                    ratios[c].push_back(times["ours"] / times[columns[c].name]);
                }
            }
        }
        char label[64];
        std::snprintf(label, sizeof(label), "%s%s x%d", row.c->name.c_str(), ArgText(row.args).c_str(), row.threads);
        std::printf("  %-20s", label);
        for (size_t c = 0; c < columns.size(); ++c) {
            std::string cell = BenchChild::Range(ratios[c], 2);
            if (ratios[c].size() < static_cast<size_t>(rounds)) {
                cell += " (" + std::to_string(ratios[c].size()) + "/" + std::to_string(rounds) + ")";
            }
            std::printf(" %24s", cell.c_str());
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], PRELOADED_CHILD) == 0) {
        return RunPreloadedChild(argc, argv);
    }
    const bool freshChild = argc >= 3 && std::strcmp(argv[1], FRESH_CHILD) == 0;
    // Our own option, which the benchmark library and the children would
    // not know: the rest of the command line is theirs.
    int rounds = 5;
    std::vector<char*> benchArgs;
    for (int i = 0; i < argc; ++i) {
        const char* value = nullptr;
        if (std::strcmp(argv[i], "--rounds") == 0) {
            value = i + 1 < argc ? argv[++i] : "";
        } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            value = argv[i] + 9;
        } else {
            benchArgs.push_back(argv[i]);
            continue;
        }
        char* end = nullptr;
        long n = std::strtol(value, &end, 10);
        if (*value == '\0' || *end != '\0' || n < 0 || n > 1000) {
            std::fprintf(stderr, "bench_mmngr: --rounds takes a count of 0 to 1000, not \"%s\"\n", value);
            return 2;
        }
        rounds = static_cast<int>(n);
    }
    // glibc keeps what it has instead of trimming the heap top or mapping
    // and unmapping blocks up to 64 KiB on every call.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 25);
    mallopt(M_TOP_PAD, 1 << 20);

    // The columns of the table; jemalloc's rows run in children of their own.
    g_allocators.push_back({"ours", OursAlloc, OursFree});
    g_allocators.push_back({"glibc", GlibcAlloc, GlibcFree});
    bool jemalloc = !freshChild && BenchChild::LibraryInstalled(BenchChild::JEMALLOC_FILE, true);
    if (jemalloc) {
        g_allocators.push_back({"jemalloc", nullptr, nullptr});
    } else if (!freshChild) {
        std::fprintf(stderr, "bench_mmngr: %s not installed; its rows are skipped\n", BenchChild::JEMALLOC_FILE);
    }
    // The parent has said what is missing; its children keep quiet.
    if (LoadLibrary("libmimalloc.so.2", "mi_malloc", "mi_malloc_aligned", "mi_free", g_mi, freshChild)) {
        g_allocators.push_back({"mimalloc", MiAlloc, MiFree});
    }
    PrepareInputs();

    const std::vector<Case> cases = Cases();
    const std::vector<Row> rows = Rows(cases);
    for (const Allocator& a : g_allocators) {
        if (a.alloc != nullptr) {
            Register(rows, a);
        }
    }
    if (freshChild) {
        return RunChildRuns(static_cast<int>(benchArgs.size()), benchArgs.data(), true);
    }
    InitializeWithDefaults(benchArgs);
    RatioReporter reporter;
    // jemalloc's runs come first, a child process per row; a filter given
    // on the command line picks them by their own names, as it picks the
    // others.
    const std::string userFilter = benchmark::GetBenchmarkFilter();
    const bool filtered = !userFilter.empty() && userFilter != "." && userFilter != "all";
    const std::regex userPattern(filtered ? userFilter : ".", std::regex::extended);
    for (const Row& row : rows) {
        if (!jemalloc) {
            break;
        }
        if (filtered && !std::regex_search(RunName(row.c->name, "jemalloc", row.args, row.threads), userPattern)) {
            continue;
        }
        if (!RunJemallocRow(row, benchArgs, reporter)) {
            std::fprintf(stderr, "bench_mmngr: %s could not be preloaded; its rows are skipped\n",
                         BenchChild::JEMALLOC_FILE);
            jemalloc = false;
        }
    }
    // The others in one run, each row for every allocator in turn before
    // the next row starts, so that the runs a ratio compares lie seconds
    // apart: on a shared machine the load moves more over the whole program
    // than within a row.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nours / theirs, %s real time per item (below 1.00 is faster):\n",
                reporter.medians.empty() ? "last run's" : "median");
    std::printf("  %-34s", "case");
    for (size_t i = 1; i < g_allocators.size(); ++i) {
        std::printf(" %9s", g_allocators[i].name);
    }
    std::printf("\n");
    for (const Case& c : cases) {
        for (const std::vector<int64_t>& args : c.args) {
            for (int t : c.threads) {
                double ours = reporter.Time(RunName(c.name, "ours", args, t));
                if (ours <= 0) {
                    continue;
                }
                char label[64];
                std::snprintf(label, sizeof(label), "%s%s x%d", c.name.c_str(), ArgText(args).c_str(), t);
                std::printf("  %-34s", label);
                for (size_t i = 1; i < g_allocators.size(); ++i) {
                    double theirs = reporter.Time(RunName(c.name, g_allocators[i].name, args, t));
                    if (theirs > 0) {
                        std::printf(" %9.2f", ours / theirs);
                    } else {
                        std::printf(" %9s", "-");
                    }
                }
                std::printf("\n");
            }
        }
    }
    std::printf("  (Stream/<batch>/<0 LIFO, 1 random>; Steady: 10,000 live; DriverTrace: %zu recorded operations)\n",
                DriverTrace().ops.size());
    // A filter, or a command line that only lists the runs, leaves them out.
    if (rounds > 0 && !filtered && !reporter.Results().empty()) {
        RunRounds(rows, rounds, benchArgs);
    }
    return 0;
}
