#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "umd/mmngr/mmngr_slab.h"
#include "umd/mmngr/tests/mmngr_test_device.h"
#include "umd/mmngr/tests/mmngr_test_helpers.h"

using namespace Mmngr;

using HostSlab = SlabAllocatorInternal<HostMemRegionContext>;
using DevContext = MemoryRegionContext<DevMemBackend, RawMetadata>;
using DevSlab = SlabAllocatorInternal<DevContext>;

TEST(SlabAllocator, HostSizingTable)
{
    struct Row {
        uint64_t elem, stride, chunk;
        uint32_t blocks;
    } rows[] = {{16, 32, 4096, 125},   {32, 48, 4096, 83},    {48, 64, 4096, 62},    {64, 80, 8192, 101},
                {96, 112, 8192, 72},   {128, 144, 16384, 113}, {160, 176, 16384, 92}, {192, 208, 16384, 78},
                {256, 272, 32768, 120}, {320, 336, 32768, 97},  {384, 400, 32768, 81}, {448, 464, 32768, 70},
                {512, 528, 65536, 123}};
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    for (const Row& r : rows) {
        HostSlab slab(&ctx, -1);
        ASSERT_EQ(slab.InitImpl(0, 0, 0, r.elem, 16), EC_SUCCESS);
        EXPECT_EQ(slab.GetStride(), r.stride) << r.elem;
        EXPECT_EQ(1ULL << slab.GetChunkOrder(), r.chunk) << r.elem;
        void* p = slab.AllocateImpl();
        ASSERT_NE(p, nullptr);
        SlabChunk& chunk = slab.GetChunkList().Front();
        EXPECT_EQ(chunk.count, r.blocks) << r.elem;
        EXPECT_EQ(reinterpret_cast<uint64_t>(&chunk) % 4096, 0u);
        EXPECT_EQ(reinterpret_cast<uint64_t>(p) % 8, 0u);
        // The header: class size, then the block word tagged as a slab block.
        const uint64_t* header = static_cast<const uint64_t*>(p) - 2;
        EXPECT_EQ(header[0], r.elem);
        EXPECT_EQ(header[1] & 7, 1u);
        EXPECT_EQ(SlabChunkOf(header[1]), &chunk);
        memset(p, 0xEE, r.elem);
        slab.FreeImpl(p);
        EXPECT_EQ(slab.GetChunkList().count, 0u);  // the only block: chunk released
        slab.TerminateImpl();
    }
}

TEST(SlabAllocator, ChunksFillThenGrowAndNeverHandOutBitsBeyondTheCount)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostSlab slab(&ctx, -1);
    ASSERT_EQ(slab.InitImpl(0, 0, 0, 16, 16), EC_SUCCESS);
    std::vector<void*> blocks;
    std::set<void*> distinct;
    for (int i = 0; i < 125; ++i) {
        blocks.push_back(slab.AllocateImpl());
        ASSERT_NE(blocks.back(), nullptr);
        distinct.insert(blocks.back());
    }
    EXPECT_EQ(distinct.size(), 125u);
    SlabChunk* first = &slab.GetChunkList().Front();
    EXPECT_EQ(first->used, 125u);
    EXPECT_EQ(first->Bitmap()[1], 0u);  // bits 125-127 never set
    void* extra = slab.AllocateImpl();
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(slab.GetChunkList().count, 2u);
    EXPECT_NE(&slab.GetChunkList().Front(), first);  // the new chunk is the front
    EXPECT_EQ(&slab.GetChunkList().Back(), first);
    // A chunk that gets a block back moves to the front.
    slab.FreeImpl(blocks[3]);
    EXPECT_EQ(&slab.GetChunkList().Front(), first);
    EXPECT_EQ(slab.AllocateImpl(), blocks[3]);
    slab.TerminateImpl();
    EXPECT_EQ(slab.GetChunkList().count, 0u);
}

namespace {
uint32_t BlockIndexOf(const void* p)
{
    return SlabIndexOf(static_cast<const uint64_t*>(p)[-1]);
}
}  // namespace

TEST(SlabAllocator, ColouredSlabCarvesFromItsOffsetThenTheLowestBlocksEachOnce)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    // Offsets inside the first word of the bitmap, in the second one, and
    // before the first block (which leaves the lowest-first order).
    for (uint64_t offset : {1000ULL, 3500ULL, 40ULL}) {
        SCOPED_TRACE(offset);
        HostSlab slab(&ctx, MmngrTls::GetAllocatorTlsIndex());
        ASSERT_EQ(slab.InitImpl(0, 0, 0, 32, 16), EC_SUCCESS);  // stride 48, 83 blocks
        slab.EnableBlockCache(offset);
        const uint32_t from = slab.GetColourIndex();
        std::vector<void*> blocks;
        for (uint32_t i = 0; i < 83; ++i) {
            blocks.push_back(slab.AllocateImpl());
            ASSERT_NE(blocks.back(), nullptr);
        }
        // The first block at or past the offset, then upwards, then from 0.
        const uint64_t page = reinterpret_cast<uint64_t>(&slab.GetChunkList().Front());
        const uint64_t firstAt = reinterpret_cast<uint64_t>(blocks[0]) - 16 - page;
        if (offset <= 80) {
            EXPECT_EQ(from, 0u);
        } else {
            EXPECT_GE(firstAt, offset);
            EXPECT_LT(firstAt, offset + 48);
        }
        std::set<uint32_t> seen;
        for (uint32_t i = 0; i < 83; ++i) {
            EXPECT_EQ(BlockIndexOf(blocks[i]), (from + i) % 83) << i;
            seen.insert(BlockIndexOf(blocks[i]));
        }
        EXPECT_EQ(seen.size(), 83u);
        EXPECT_EQ(slab.GetChunkList().Front().used, 83u);
        // Full: the next block comes from a new chunk, again at the offset.
        void* next = slab.AllocateImpl();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(slab.GetChunkList().count, 2u);
        EXPECT_EQ(BlockIndexOf(next), from);
        // A chunk whose only free block lies below the offset hands it out.
        slab.ReleaseCachedBlocks();
        slab.SlabFreeLocal(static_cast<uint64_t*>(blocks[82])[-1] & ~7ULL);
        EXPECT_EQ(slab.AllocateImpl(), blocks[82]);
        slab.TerminateImpl();
    }
}

TEST(SlabAllocator, HostClassesStartTheirChunksInDifferentCacheSets)
{
    // The blocks each class hands out first would otherwise all sit just
    // past their page-aligned chunk headers.
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    const uint64_t sizes[] = {16, 32, 48, 64, 96, 128, 160, 192, 256, 320, 384, 448, 512};
    std::vector<HostSlab*> slabs;
    std::set<uint64_t> sets;
    for (uint32_t c = 0; c < 13; ++c) {
        slabs.push_back(new HostSlab(&ctx, MmngrTls::GetAllocatorTlsIndex()));
        ASSERT_EQ(slabs.back()->InitImpl(0, 0, 0, sizes[c], 16), EC_SUCCESS);
        slabs.back()->EnableBlockCache(SlabColourOffset(c, 13));
        void* p = slabs.back()->AllocateImpl();
        ASSERT_NE(p, nullptr);
        // The line of the header, which every free reads.
        sets.insert(((reinterpret_cast<uint64_t>(p) - 16) >> 6) % 64);
    }
    EXPECT_EQ(sets.size(), 13u);
    for (HostSlab* slab : slabs) {
        slab->TerminateImpl();
        delete slab;
    }
}

TEST(SlabAllocator, DeviceSemaphoreBlocks)
{
    TestDevice dev;
    DevMemBackend backend(&dev.memory);
    for (uint8_t props : {1, 2}) {
        // A context each: the hoard would hand a region of the other
        // properties back (it does not compare them).
        DevContext ctx(&backend, 0);
        DevSlab slab(&ctx, -1);
        ASSERT_EQ(slab.InitImpl(28, props, 3, 64, 0), EC_SUCCESS);
        EXPECT_EQ(slab.GetStride(), 64u);
        EXPECT_EQ(slab.GetAlignOrder(), 6u);
        std::vector<MemoryHandle> handles(65);
        for (int i = 0; i < 65; ++i) {
            ASSERT_EQ(slab.AllocateImpl(handles[i]), EC_SUCCESS);
            EXPECT_EQ(handles[i].gpuAddr % 64, 0u);
            EXPECT_EQ(handles[i].size, 64u);
            EXPECT_EQ(handles[i].allocator, &slab);
            EXPECT_EQ(reinterpret_cast<uint64_t>(handles[i].block) & 7, 0u);
            if (props == 2) {
                EXPECT_EQ(handles[i].cpuAddr, handles[i].gpuAddr);  // CPU-visible memory
            } else {
                EXPECT_EQ(handles[i].cpuAddr, 0u);
            }
        }
        EXPECT_EQ(slab.GetChunkList().count, 2u);  // 64 per 4096-byte chunk
        EXPECT_EQ(handles[63].gpuAddr - handles[0].gpuAddr, 63u * 64u);
        // The header lives in host memory, not in the GPU chunk.
        EXPECT_NE(reinterpret_cast<uint64_t>(SlabChunkOf(reinterpret_cast<uint64_t>(handles[0].block))),
                  handles[0].gpuAddr & ~4095ULL);
        for (MemoryHandle& h : handles) {
            slab.FreeImpl(h);
        }
        EXPECT_EQ(slab.GetChunkList().count, 0u);
        MemoryHandle empty;
        slab.FreeImpl(empty);  // block word 0: nothing
        slab.FreeImpl(static_cast<void*>(nullptr));
        slab.TerminateImpl();
    }
}

namespace {
// A thread that owns a slab and runs commands until told to exit.
struct OwnerThread {
    std::mutex m;
    std::condition_variable cv;
    std::function<void()> job;
    bool quit = false;
    std::thread th;

    OwnerThread()
    {
        th = std::thread([this] {
            for (;;) {
                std::function<void()> j;
                {
                    std::unique_lock<std::mutex> lock(m);
                    cv.wait(lock, [this] { return quit || job != nullptr; });
                    if (job == nullptr) {
                        return;
                    }
                    j = job;
                }
                j();
                {
                    std::lock_guard<std::mutex> lock(m);
                    job = nullptr;
                }
                cv.notify_all();
            }
        });
    }
    void Run(std::function<void()> f)
    {
        {
            std::unique_lock<std::mutex> lock(m);
            job = std::move(f);
        }
        cv.notify_all();
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return job == nullptr; });
    }
    void Exit()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            quit = true;
        }
        cv.notify_all();
        th.join();
    }
};
}  // namespace

TEST(SlabAllocator, ForeignFreesWaitForALiveOwnerAndUseTheMutexAfterItEnds)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    QuietPurge(ctx);
    OwnerThread owner;
    std::unique_ptr<HostSlab> slab;
    std::vector<void*> blocks;
    int32_t slot = -1;
    owner.Run([&] {
        slot = MmngrTls::GetAllocatorTlsIndex();
        slab.reset(new HostSlab(&ctx, slot));
        ASSERT_EQ(slab->InitImpl(0, 0, 0, 48, 16), EC_SUCCESS);
        for (int i = 0; i < 62; ++i) {  // exactly one full chunk
            blocks.push_back(slab->AllocateImpl());
        }
    });
    ASSERT_FALSE(HasFatalFailure());
    HostSlab mine(&ctx, MmngrTls::GetAllocatorTlsIndex());
    ASSERT_EQ(mine.InitImpl(0, 0, 0, 48, 16), EC_SUCCESS);

    mine.FreeImpl(blocks[10]);  // the owner lives: deferred, still counted
    EXPECT_EQ(slab->GetUsedBlocks(), 62u);

    // A deferred node that cannot be had must not lose the block.
    MmngrLLlistFailNextAllocs(1);
    mine.FreeImpl(blocks[20]);
    MmngrLLlistFailNextAllocs(0);
    EXPECT_EQ(slab->GetUsedBlocks(), 62u);

    // The owner drains when its front chunk is full: both blocks come back.
    std::set<void*> again;
    owner.Run([&] {
        again.insert(slab->AllocateImpl());
        again.insert(slab->AllocateImpl());
    });
    EXPECT_EQ(again, (std::set<void*>{blocks[10], blocks[20]}));
    EXPECT_EQ(slab->GetChunkList().count, 1u);

    // The owner exits (its pool drains first); later frees apply at once.
    owner.Run([&] { slab->OrphanStateChange(true); });
    owner.Exit();
    EXPECT_FALSE(MmngrTls::IsThreadAlive(slot));
    mine.FreeImpl(blocks[30]);
    EXPECT_EQ(slab->GetUsedBlocks(), 61u);
    slab->TerminateImpl();
    mine.TerminateImpl();
}
