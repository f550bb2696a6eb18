#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "umd/mmngr/memory_map_handle.h"
#include "umd/mmngr/memory_region_context.h"
#include "umd/mmngr/tests/mmngr_test_device.h"

using namespace Mmngr;

// Device context with C-heap records, so it can be tested on its own.
using TestDevContext = MemoryRegionContext<DevMemBackend, RawMetadata>;

namespace {
struct DevFixture {
    TestDevice dev;
    DevMemBackend backend{&dev.memory};
    std::unique_ptr<TestDevContext> ctx{new TestDevContext(&backend, 0)};
};

// The kernel allocations the fixture's device asked for.
size_t Allocs(const DevFixture& f)
{
    return f.dev.kmdLog.Count(Kmd::CMD_MEM_ALLOC);
}
}  // namespace

TEST(Hoard, SizeClassesAndTolerance)
{
    struct {
        uint64_t size;
        uint32_t cls;
    } classes[] = {{1, 0},      {4096, 0},           {4097, 1},           {8192, 1},
                   {8193, 2},   {100 * 1024, 5},     {1ULL << 31, 19},    {(1ULL << 31) + 1, 20},
                   {1ULL << 40, 20}};
    for (auto& c : classes) {
        EXPECT_EQ(HoardSizeClass(c.size), c.cls) << c.size;
    }
    struct {
        uint64_t n, tol;
    } tolerances[] = {{4096, 8192}, {32768, 65536}, {32769, 49153}, {2097152, 3145728}, {2097153, 2411725}};
    for (auto& t : tolerances) {
        EXPECT_EQ(HoardTolerance(t.n), t.tol) << t.n;
    }
}

TEST(HostRegionContext, ReleasedRegionComesBackWithinTolerance)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    MemoryRegion* r = ctx.AcquireMemRegion(0, 0, 0, 148 * 1024 - 100);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(ctx.IsPurgeStarted());
    EXPECT_EQ(r->committedSize, 148u * 1024u);  // whole pages
    memset(reinterpret_cast<void*>(r->baseAddr), 0x5A, r->committedSize);
    EXPECT_EQ(ctx.GetPurge().GetTotalRegion(), 148u * 1024u);

    ctx.ReleaseMemoryRegion(r);
    EXPECT_EQ(r->purgeableSize, 148u * 1024u);
    EXPECT_EQ(ctx.GetPurge().GetPurgeableTotal(), 148u * 1024u);
    // 100 KiB accepts 100-150 KiB: the hoarded region serves it.
    MemoryRegion* again = ctx.AcquireMemRegion(0, 0, 0, 100 * 1024);
    EXPECT_EQ(again, r);
    EXPECT_EQ(again->purgeableSize, 0u);
    EXPECT_EQ(ctx.GetPurge().GetPurgeableTotal(), 0u);

    ctx.ReleaseMemoryRegion(again);
    // 96 KiB accepts at most 144 KiB: a new region.
    MemoryRegion* other = ctx.AcquireMemRegion(0, 0, 0, 96 * 1024);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, r);
    EXPECT_EQ(other->committedSize, 96u * 1024u);
    // A host context cannot map, query or grow.
    MemoryRegionMapping mapping;
    ctx.MapMemoryRegion(other, 0, 4096, mapping, 3);
    EXPECT_EQ(mapping.GetCpuAddr(), nullptr);
    uint64_t size = 7;
    EXPECT_EQ(ctx.QueryPhySize(other, size), EC_FAILURE);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(ctx.AcquireGrowableMemRegion(0, 0, 0, 4096, 8192), nullptr);
    ctx.ReleaseMemoryRegion(other);
    ctx.ClearMemoryPool();
    EXPECT_EQ(ctx.GetPurge().GetTotalRegion(), 0u);
}

TEST(HostRegionContext, SixtyFifthRegionOfAFullSizeClassIsFreed)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    std::vector<MemoryRegion*> regions;
    for (int i = 0; i < 65; ++i) {
        regions.push_back(ctx.AllocateMemoryRegion(0, 0, 0, 4096, 4096));
        ASSERT_NE(regions.back(), nullptr);
    }
    ctx.TermPurgeThread();  // nothing purges behind the test's back
    for (MemoryRegion* r : regions) {
        ctx.ReleaseMemoryRegion(r);
    }
    EXPECT_EQ(ctx.GetPurge().GetPurgeableTotal(), 64u * 4096u);
    EXPECT_EQ(ctx.GetPurge().GetTotalRegion(), 64u * 4096u);
}

TEST(HostRegionContext, ProcessWideContextIsShared)
{
    HostMemRegionContext* a = GetHostMemRegionCtx();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetHostMemRegionCtx(), a);
    EXPECT_TRUE(a->IsHostMemCtx());
    EXPECT_EQ(a->GetCoherrentUnitSizeLog2(), 0u);
}

TEST(DevRegionContext, SmallPageTypesTakeSixtyFourSubRegionsFromOneKernelAllocation)
{
    DevFixture f;
    size_t before = Allocs(f);
    MemoryRegion* first = f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_CMD_SMALL, 1, 3, 12 * 1024);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(Allocs(f), before + 1);
    Kmd::MemAlloc rec{};
    ASSERT_TRUE(f.dev.kmdLog.LastRecord(Kmd::CMD_MEM_ALLOC, &rec, sizeof(rec)));
    EXPECT_EQ(rec.mode, 1u);
    MemoryRegionBulk* bulk = MemoryRegionBulk::FromOwnerWord(first->ownerWord);
    ASSERT_NE(bulk, nullptr);
    EXPECT_EQ(bulk->GetMasterRegion()->committedSize, 768u * 1024u);
    EXPECT_EQ(first, bulk->GetRegion(0));
    EXPECT_EQ(f.ctx->GetPurge().GetTotalRegion(), 768u * 1024u);

    std::vector<MemoryRegion*> got{first};
    for (int i = 1; i < 64; ++i) {
        got.push_back(f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_CMD_SMALL, 1, 3, 12 * 1024));
        ASSERT_EQ(got.back(), bulk->GetRegion(i));
    }
    EXPECT_EQ(Allocs(f), before + 1);
    MemoryRegion* next = f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_CMD_SMALL, 1, 3, 12 * 1024);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(Allocs(f), before + 2);
    EXPECT_NE(MemoryRegionBulk::FromOwnerWord(next->ownerWord), bulk);

    // Sub-regions are real memory: write the last, read it at its GPU address.
    auto* cpu = static_cast<unsigned char*>(f.backend.MapMemory(got[63]->baseAddr, 3, 3));
    ASSERT_NE(cpu, nullptr);
    cpu[0] = 0x42;
    EXPECT_EQ(got[63]->baseAddr, bulk->GetMasterRegion()->baseAddr + 63 * 12 * 1024);
    f.backend.UnmapMemory(cpu, 3);

    // A released sub-region is handed out again without a kernel call; a
    // 4 KiB request may take an 8 KiB sub-region but not 12 KiB.
    f.ctx->ReleaseMemoryRegion(got[5]);
    EXPECT_EQ(f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_CMD_SMALL, 1, 3, 12 * 1024), got[5]);
    f.ctx->ReleaseMemoryRegion(got[7]);
    size_t mid = Allocs(f);
    MemoryRegion* small = f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_CMD_SMALL, 1, 3, 4096);
    EXPECT_EQ(Allocs(f), mid + 1);
    EXPECT_NE(small, got[7]);
    EXPECT_EQ(small->committedSize, 4096u);
}

TEST(DevRegionContext, TypeAndPropertyRules)
{
    DevFixture f;
    size_t live = KmdModelAllocationCount();

    // Unhoarded types skip the hoards and are freed at once.
    MemoryRegion* r14 = f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_SPARSE, 1, 3, 8192);
    ASSERT_NE(r14, nullptr);
    EXPECT_FALSE(f.ctx->IsPurgeStarted());
    EXPECT_EQ(KmdModelAllocationCount(), live + 1);
    EXPECT_EQ(f.ctx->GetPurge().GetTotalRegion(), 0u);
    f.ctx->ReleaseMemoryRegion(r14);
    EXPECT_EQ(KmdModelAllocationCount(), live);
    EXPECT_EQ(f.ctx->GetPurge().GetPurgeableTotal(), 0u);

    // Properties 4 round to the 2 MiB granule, even for a small-page type.
    size_t before = Allocs(f);
    MemoryRegion* big = f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_CMD_SMALL, 4, 3, 1);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->committedSize, 2u * 1024 * 1024);
    EXPECT_EQ(big->reservedSize, 2u * 1024 * 1024);
    EXPECT_EQ(big->ownerWord, 0u);
    EXPECT_EQ(Allocs(f), before + 1);

    // Memory types beyond 43 have no hoard: refused before any kernel call.
    EXPECT_EQ(f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_TOTAL, 1, 3, 4096), nullptr);
    EXPECT_EQ(f.ctx->AllocateMemoryRegion(200, 1, 3, 4096, 4096), nullptr);
    EXPECT_EQ(Allocs(f), before + 1);

    // A protected request allocates nothing.
    EXPECT_EQ(f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_LARGE_PAGE, 1, 0x203, 4096), nullptr);
    EXPECT_EQ(Allocs(f), before + 1);

    // Released and acquired again: the same region.
    MemoryRegion* r3 = f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_LARGE_PAGE, 1, 3, 64 * 1024);
    ASSERT_NE(r3, nullptr);
    f.ctx->ReleaseMemoryRegion(r3);
    EXPECT_EQ(f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_LARGE_PAGE, 1, 3, 64 * 1024), r3);
    EXPECT_EQ(r3->purgeableSize, 0u);

    uint64_t phys = 0;
    EXPECT_EQ(f.ctx->QueryPhySize(r3, phys), EC_SUCCESS);
    EXPECT_EQ(phys, 64u * 1024u);
    EXPECT_EQ(f.ctx->GetCoherrentUnitSizeLog2(), 6u);
    EXPECT_TRUE(f.ctx->IsSupportGrowableMem());
}

// Each memory type keeps its own hoard, made when a region of the type is
// first released: a hoarded region serves only its own type, and the purge
// reaches it through its record in whichever hoard it waits.
TEST(DevRegionContext, HoardsKeepTheirTypesApartAndThePurgeEmptiesEachOfThem)
{
    DevFixture f;
    size_t live = KmdModelAllocationCount();
    MemoryRegion* r5 = f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_SHADER_CODE, 1, 3, 64 * 1024);
    MemoryRegion* r40 = f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_CMD_SC_SAME_VA, 1, 3, 64 * 1024);
    ASSERT_NE(r5, nullptr);
    ASSERT_NE(r40, nullptr);
    f.ctx->TermPurgeThread();
    f.ctx->ReleaseMemoryRegion(r5);
    f.ctx->ReleaseMemoryRegion(r40);

    size_t before = Allocs(f);
    MemoryRegion* r6 = f.ctx->AcquireMemRegion(6, 1, 3, 64 * 1024);
    ASSERT_NE(r6, nullptr);
    EXPECT_EQ(Allocs(f), before + 1) << "no hoard of type 6 yet: new memory";
    EXPECT_EQ(f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_CMD_SC_SAME_VA, 1, 3, 64 * 1024), r40);
    f.ctx->ReleaseMemoryRegion(r40);
    EXPECT_EQ(KmdModelAllocationCount(), live + 3);

    // r40 went back into the slot its first record names, so it has that
    // one record only, the newest of the list: a release walk leaves the
    // newest record while others lie before it (an append may be linking
    // to it), and the next walk, where it is alone, takes it.
    f.ctx->GetPurge().PurgeRegion(1 << 20, false);
    f.ctx->GetPurge().PurgeRegion(1 << 20, false);
    EXPECT_EQ(KmdModelAllocationCount(), live + 1) << "both hoarded regions returned, the lent one kept";
    EXPECT_EQ(f.ctx->GetPurge().GetTotalRegion(), 64u * 1024);
    f.ctx->ReleaseMemoryRegion(r6);
    f.ctx->ClearMemoryPool();
    EXPECT_EQ(KmdModelAllocationCount(), live);
}

TEST(DevRegionContext, MapsTheRightPages)
{
    DevFixture f;
    MemoryRegion* r = f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_LARGE_PAGE, 1, 3, 4 * 4096);
    ASSERT_NE(r, nullptr);
    MemoryRegionMapping whole;
    f.ctx->MapMemoryRegion(r, 0, 4 * 4096, whole, 3);
    ASSERT_NE(whole.GetCpuAddr(), nullptr);
    auto* all = static_cast<unsigned char*>(whole.GetCpuAddr());
    for (int i = 0; i < 4 * 4096; ++i) {
        all[i] = static_cast<unsigned char>(i / 4096 + 1);
    }

    MemoryRegionMapping part;
    f.ctx->MapMemoryRegion(r, 0x1800, 0x1000, part, 3);
    ASSERT_NE(part.GetCpuAddr(), nullptr);
    EXPECT_EQ(part.GetOffSet(), 0x1000u);
    EXPECT_EQ(part.GetMappingSize(), 0x2000u);
    EXPECT_EQ(part.GetRegion(), r);
    EXPECT_EQ(r->GetMapFlag(), 3u);
    auto* p = static_cast<unsigned char*>(part.GetCpuAddr());
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[0x1FFF], 3);
    f.ctx->UnMapMemoryRegion(part);
    EXPECT_EQ(part.GetCpuAddr(), nullptr);
    EXPECT_EQ(r->GetMapFlag(), 0u);

    auto* q = static_cast<unsigned char*>(f.ctx->MapMemoryRegion(r->baseAddr + 0xF80, 0, 0x100, 3));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<uint64_t>(q) % 4096, 0xF80u);
    EXPECT_EQ(q[0], 1);
    EXPECT_EQ(q[0x80], 2);  // the second page is mapped too
    f.ctx->UnMapMemoryRegion(q, 0x100);

    MemoryRegionMapping bad;
    f.ctx->MapMemoryRegion(r, 0xFFF, ~0ULL - 10, bad, 3);
    EXPECT_EQ(bad.GetCpuAddr(), nullptr);
    EXPECT_EQ(bad.GetRegion(), nullptr);
    f.ctx->UnMapMemoryRegion(whole);
}

TEST(MemoryMapHandle, MapsARangeOfAnAllocation)
{
    DevFixture f;
    MemoryRegion* r = f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_LARGE_PAGE, 1, 3, 1024 * 1024);
    ASSERT_NE(r, nullptr);
    MemoryHandle alloc;
    alloc.region = r;
    alloc.context = f.ctx.get();
    alloc.gpuAddr = r->baseAddr + 8192;  // the allocation starts two pages in
    alloc.size = 512 * 1024;

    MemoryMapHandle h;
    ASSERT_EQ(h.RangeMapHandle<TestDevContext>(alloc, 4096 + 100, ~0ULL, 3), EC_SUCCESS);
    EXPECT_EQ(h.GetMapSize(), 512u * 1024 - 4096 - 100);
    EXPECT_EQ(h.GetGpuAddr(), alloc.gpuAddr + 4196);
    EXPECT_EQ(h.GetMapping().GetOffSet(), 3u * 4096u);
    static_cast<unsigned char*>(h.GetCpuAddr())[0] = 0x99;

    MemoryMapHandle beyond;
    EXPECT_EQ(beyond.RangeMapHandle<TestDevContext>(alloc, alloc.size, 16, 3), EC_MEMORY_MAP_FAILED);
    EXPECT_EQ(beyond.GetCpuAddr(), nullptr);

    MemoryMapHandle clamp;
    ASSERT_EQ(clamp.RangeMapHandle<TestDevContext>(alloc, 0, 10ULL << 20, 3), EC_SUCCESS);
    EXPECT_EQ(clamp.GetMapSize(), 512u * 1024);
    EXPECT_EQ(static_cast<unsigned char*>(clamp.GetCpuAddr())[4196], 0x99);
    clamp.MapTermHandle<TestDevContext>(alloc);
    EXPECT_EQ(clamp.GetCpuAddr(), nullptr);
    clamp.MapTermHandle<TestDevContext>(alloc);  // nothing mapped: nothing happens

    h.SyncToMem<TestDevContext>(alloc, 0, 16);  // zero address: nothing
    h.MapTermHandle<TestDevContext>(alloc);
    EXPECT_EQ(h.GetMapSize(), 0u);

    // An allocation that is already CPU-visible maps nothing.
    MemoryHandle visible = alloc;
    visible.cpuAddr = visible.gpuAddr;
    MemoryMapHandle v;
    size_t maps = f.dev.kmdLog.Count(Kmd::CMD_MEM_ALLOC);
    ASSERT_EQ(v.RangeMapHandle<TestDevContext>(visible, 64, 128, 3), EC_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uint64_t>(v.GetCpuAddr()), visible.gpuAddr + 64);
    EXPECT_EQ(f.dev.kmdLog.Count(Kmd::CMD_MEM_ALLOC), maps);
    v.MapTermHandle<TestDevContext>(visible);

    // A host context cannot map: 8.
    HostMemRegionContext host(GetHostMemBackend(), 0);
    MemoryRegion* hr = host.AcquireMemRegion(0, 0, 0, 4096);
    MemoryHandle halloc;
    halloc.region = hr;
    halloc.context = &host;
    halloc.gpuAddr = hr->baseAddr;
    halloc.size = 4096;
    MemoryMapHandle none;
    EXPECT_EQ(none.RangeMapHandle<HostMemRegionContext>(halloc, 0, ~0ULL, 3), EC_MEMORY_MAP_FAILED);
    EXPECT_EQ(none.GetCpuAddr(), nullptr);
}

TEST(DevRegionContext, ImportKeepsTheUnroundedSize)
{
    DevFixture f;
    int fd = memfd_create("import", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 3 * 4096), 0);
    MemoryRegion* r = f.ctx->ImportMemory(fd, 10000, 3);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->committedSize, 10000u);
    EXPECT_EQ(r->reservedSize, 10000u);
    EXPECT_EQ(r->GetProperties(), 0u);
    EXPECT_EQ(r->GetMemType(), Core::DEV_MEM_TYPE_EXTERNAL);
    f.ctx->ReleaseMemoryRegion(r);  // never hoarded
    EXPECT_EQ(f.ctx->GetPurge().GetPurgeableTotal(), 0u);
    EXPECT_EQ(f.ctx->ImportMemory(-1, 4096, 3), nullptr);
    close(fd);
}

TEST(DevRegionContext, DestructionFreesEveryRegionIncludingLentOnes)
{
    size_t live = KmdModelAllocationCount();
    {
        DevFixture f;
        ASSERT_NE(f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_LARGE_PAGE, 1, 3, 4096), nullptr);
        ASSERT_NE(f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_CMD_SAME_VA, 1, 3, 4096), nullptr);  // a bulk
        MemoryRegion* hoarded = f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_SHADER_CODE, 1, 3, 65536);
        ASSERT_NE(hoarded, nullptr);
        f.ctx->ReleaseMemoryRegion(hoarded);
        EXPECT_EQ(KmdModelAllocationCount(), live + 3);
        f.ctx.reset();
        EXPECT_EQ(KmdModelAllocationCount(), live);
    }
}

// An application that allocates and frees device memory in a loop puts
// the same region into the same hoard slot once per cycle: the hoard keeps
// one purge record for it, not one per cycle, however the purge thread's
// passes fall between the cycles.
TEST(DevRegionContext, ARegionHoardedOverAndOverKeepsOnePurgeRecord)
{
    DevFixture f;
    constexpr int kCycles = 20000;
    for (int i = 0; i < kCycles; ++i) {
        MemoryRegion* r = f.ctx->AcquireMemRegion(5, 1, 3, 65536);
        ASSERT_NE(r, nullptr);
        f.ctx->ReleaseMemoryRegion(r);
    }
    f.ctx->TermPurgeThread();
    EXPECT_LE(f.ctx->GetPurge().GetPurgeList().CountRecords(), 2u);
}

TEST(DevRegionContext, ConcurrentAcquireAndReleaseKeepTotalsConsistent)
{
    DevFixture f;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&f, t] {
            std::vector<MemoryRegion*> mine;
            for (int i = 0; i < 200; ++i) {
                uint8_t type = (i % 3 == 0) ? Core::DEV_MEM_TYPE_CMD_SMALL : Core::DEV_MEM_TYPE_LARGE_PAGE;
                MemoryRegion* r = f.ctx->AcquireMemRegion(type, 1, 3, 4096 * (1 + (i + t) % 4));
                ASSERT_NE(r, nullptr);
                mine.push_back(r);
                if (i % 2 == 1) {
                    f.ctx->ReleaseMemoryRegion(mine.front());
                    mine.erase(mine.begin());
                }
            }
            for (MemoryRegion* r : mine) {
                f.ctx->ReleaseMemoryRegion(r);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    f.ctx->TermPurgeThread();
    f.ctx->ClearMemoryPool();
    EXPECT_EQ(f.ctx->GetPurge().GetTotalRegion(), 0u);
}

// Whether the CPU caches are cleaned follows the flags the kernel keeps for
// the memory, not the ones asked for or the map request: a kernel may keep
// memory asked for as cached coherent, and a mapping is what the memory is.
TEST(DevRegionContext, CleansOnlyMemoryTheKernelKeepsCpuCached)
{
    struct Case {
        const char* name;
        uint64_t flags;
        uint64_t kernelClears;
        uint64_t mapFlags;
        uint64_t lines;
    };
    const Case cases[] = {
        {"asked cached, kept cached", 7, 0, 7, 64},
        {"asked cached, kept coherent", 7, 4, 7, 0},
        {"asked uncached, mapped as cached", 3, 0, 7, 0},
        {"asked uncached, mapped uncached", 3, 0, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DevFixture f;
        KmdModelClearReportedAttributes(c.kernelClears);
        MemoryRegion* r = f.ctx->AcquireMemRegion(Core::DEV_MEM_TYPE_LARGE_PAGE, 1, c.flags, 4096);
        KmdModelClearReportedAttributes(0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->GetFlags(), c.flags & ~c.kernelClears);
        MemoryRegionMapping mapping;
        f.ctx->MapMemoryRegion(r, 0, 4096, mapping, c.mapFlags);
        ASSERT_NE(mapping.GetCpuAddr(), nullptr);
        const uint64_t before = Base::BaseMemory::LinesCleanedOnThisThread();
        f.ctx->SyncMemoryRegion(r, reinterpret_cast<uint64_t>(mapping.GetCpuAddr()), 4096, 2);
        EXPECT_EQ(Base::BaseMemory::LinesCleanedOnThisThread() - before, c.lines);
        f.ctx->UnMapMemoryRegion(mapping);
        f.ctx->ReleaseMemoryRegion(r);
    }
}

// The kernel answers alike for every allocation of one set of flags, so
// each set costs one memory query; an import's answer is the buffer's own.
TEST(DevRegionContext, AsksTheKernelOnceForEachSetOfFlags)
{
    DevFixture f;
    const auto queries = [&] { return f.dev.kmdLog.Count(Kmd::CMD_MEM_QUERY); };
    const size_t start = queries();
    MemoryRegion* a = f.ctx->AllocateMemoryRegion(Core::DEV_MEM_TYPE_LARGE_PAGE, 1, 7, 4096, 4096);
    MemoryRegion* b = f.ctx->AllocateMemoryRegion(Core::DEV_MEM_TYPE_LARGE_PAGE, 1, 7, 8192, 8192);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(queries() - start, 1u);
    MemoryRegion* c = f.ctx->AllocateMemoryRegion(Core::DEV_MEM_TYPE_LARGE_PAGE, 1, 3, 4096, 4096);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(queries() - start, 2u);

    int fd = memfd_create("import", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    KmdModelClearReportedAttributes(4);
    MemoryRegion* first = f.ctx->ImportMemory(fd, 4096, 7);
    KmdModelClearReportedAttributes(0);
    MemoryRegion* second = f.ctx->ImportMemory(fd, 4096, 7);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(queries() - start, 4u);
    EXPECT_EQ(first->GetFlags(), 3u);
    EXPECT_EQ(second->GetFlags(), 7u);
    close(fd);
    for (MemoryRegion* r : {a, b, c, first, second}) {
        f.ctx->ReleaseMemoryRegion(r);
    }
}
