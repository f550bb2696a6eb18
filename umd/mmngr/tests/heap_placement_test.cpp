// Which free block a heap request gets, checked against the rule itself
// over long random runs: the smallest free block on which the request can
// be placed, searched from the bin of its size padded by its alignment.
// The free lists may be kept however is fastest; the block chosen, the
// pieces split off and the merges on release must stay what the rule says.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "umd/mmngr/mmngr_heap.h"
#include "umd/mmngr/tests/mmngr_test_device.h"

using namespace Mmngr;

namespace {
using DevContext = MemoryRegionContext<DevMemBackend, RawMetadata>;
using HostHeap = HeapAllocator<HostMemRegionContext, RawMetadata>;
using DevHeap = HeapAllocator<DevContext, RawMetadata>;

struct FreeBlock {
    uint64_t address;
    uint64_t size;
};

// Whether a request of size bytes, aligned to 2^alignLog2 with headroom
// bytes before the aligned address, can be placed in a free block.
bool Fits(const FreeBlock& b, uint64_t size, uint32_t alignLog2, uint64_t headroom)
{
    uint64_t align = 1ULL << alignLog2;
    uint64_t aligned = (b.address + headroom + align - 1) & ~(align - 1);
    uint64_t end = b.address + b.size;
    return aligned <= end && end - (aligned - headroom) >= size;
}

template <typename Impl>
std::vector<FreeBlock> FreeBlocks(Impl* impl)
{
    std::vector<FreeBlock> out;
    for (auto c = impl->GetChunkList().Begin(); c != impl->GetChunkList().End(); ++c) {
        for (auto b = c->blocks.Begin(); b != c->blocks.End(); ++b) {
            if (b->free != 0) {
                out.push_back({b->address, b->size});
            }
        }
    }
    return out;
}

// The chunks' blocks tile them, no two free blocks are neighbours, and
// every free block is in a list while no block in use is.
template <typename Impl>
::testing::AssertionResult ChunksTiled(Impl* impl)
{
    for (auto c = impl->GetChunkList().Begin(); c != impl->GetChunkList().End(); ++c) {
        uint64_t at = c->base;
        bool lastFree = false;
        for (auto b = c->blocks.Begin(); b != c->blocks.End(); ++b) {
            if (b->address - b->headSlack != at) {
                return ::testing::AssertionFailure() << "gap or overlap at " << at - c->base;
            }
            if (b->free != 0 && lastFree) {
                return ::testing::AssertionFailure() << "neighbouring free blocks at " << at - c->base;
            }
            if ((b->free != 0) != (b->binLink.next != nullptr)) {
                return ::testing::AssertionFailure() << "block at " << at - c->base << " in a list: "
                                                     << (b->binLink.next != nullptr) << ", free: " << int(b->free);
            }
            lastFree = b->free != 0;
            at = b->address + b->size + b->tailSlack;
        }
        if (at != c->base + c->size) {
            return ::testing::AssertionFailure() << "blocks end at " << at - c->base << " of " << c->size;
        }
    }
    return ::testing::AssertionSuccess();
}

// The smallest size of a free block from the start bin on that the request
// can be placed in, and the addresses of the free blocks of that size it
// fits; 0 sizes mean none (a new chunk).
struct Expected {
    uint64_t size = 0;
    std::vector<uint64_t> addresses;
};
Expected BestFit(const std::vector<FreeBlock>& blocks, uint64_t size, uint32_t alignLog2, uint64_t headroom)
{
    uint64_t padded = size + (1ULL << alignLog2) - 1;
    uint32_t startBin = HeapBinIndex(padded);
    Expected e;
    for (const FreeBlock& b : blocks) {
        if (HeapBinIndex(b.size) < startBin || !Fits(b, size, alignLog2, headroom)) {
            continue;
        }
        if (e.size == 0 || b.size < e.size) {
            e.size = b.size;
            e.addresses.clear();
        }
        if (b.size == e.size) {
            e.addresses.push_back(b.address);
        }
    }
    return e;
}

// A size drawn mostly from small and mid sizes, now and then a large one.
uint64_t DrawSize(std::mt19937& rng)
{
    switch (rng() % 8) {
        case 0:
            return rng() % 64;
        case 1:
            return 8000 + rng() % 400;  // around the end of the one-size lists
        case 2:
            return 1 + rng() % 40000;
        default:
            return 1 + rng() % 3000;
    }
}

// Whether the block's extent started inside one of the expected free
// blocks (possibly after a head piece split off); true when none was
// expected.
bool TakenFrom(const Expected& e, const HeapBlock* block)
{
    if (e.size == 0) {
        return true;
    }
    uint64_t was = block->address - block->headSlack;
    for (uint64_t a : e.addresses) {
        if (was >= a && was < a + e.size) {
            return true;
        }
    }
    return false;
}

uint32_t DrawAlignLog2(std::mt19937& rng)
{
    static const uint32_t logs[] = {0, 2, 3, 3, 3, 4, 5, 6, 8, 12};
    return logs[rng() % (sizeof(logs) / sizeof(logs[0]))];
}
}  // namespace

// Host blocks with mixed sizes and alignments, frees in random order, a
// reset half-way: each request takes a block of the smallest size that
// holds it at its alignment, from its padded size's bin upwards.
TEST(HeapPlacement, HostRequestsTakeTheSmallestBlockTheyFitAtTheirAlignment)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostHeap heap(&ctx, -1);
    ASSERT_EQ(heap.Init(0, 0, 0, 14), EC_SUCCESS);
    auto* impl = heap.GetImpl();
    std::mt19937 rng(23);
    std::vector<void*> live;
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        if (step == 2000) {
            heap.Reset();
            live.clear();
        }
        if (live.empty() || rng() % 5 < 3) {
            uint64_t n = DrawSize(rng);
            uint32_t alignLog2 = DrawAlignLog2(rng);
            uint64_t need = n + HEAP_HOST_HEADER;
            uint64_t headroom = HEAP_HOST_HEADER & ((1ULL << alignLog2) - 1);
            Expected e = BestFit(FreeBlocks(impl), need, alignLog2, headroom);
            void* p = heap.Allocate(n, alignLog2);
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(reinterpret_cast<uint64_t>(p) % (1ULL << alignLog2), 0u);
            const uint64_t* header = static_cast<const uint64_t*>(p) - 2;
            ASSERT_EQ(header[0], need);
            const HeapBlock* block = reinterpret_cast<const HeapBlock*>(header[1]);
            ASSERT_EQ(block->address, reinterpret_cast<uint64_t>(p) - HEAP_HOST_HEADER);
            EXPECT_TRUE(TakenFrom(e, block)) << n << " aligned 2^" << alignLog2 << ": expected a free block of "
                                             << e.size;
            live.push_back(p);
        } else {
            size_t i = rng() % live.size();
            heap.Free(live[i]);
            live[i] = live.back();
            live.pop_back();
        }
        ASSERT_TRUE(impl->BinsConsistent());
        ASSERT_TRUE(ChunksTiled(impl));
    }
    for (void* p : live) {
        heap.Free(p);
    }
    EXPECT_EQ(impl->GetChunkList().count, 0u);
    heap.Terminate();
}

// The device heap: handles, 64-byte minimum alignment, chunks of 64 KiB,
// the same rule.
TEST(HeapPlacement, DeviceRequestsTakeTheSmallestBlockTheyFitAtTheirAlignment)
{
    TestDevice dev;
    DevMemBackend backend(&dev.memory);
    DevContext ctx(&backend, 0);
    DevHeap heap(&ctx, -1);
    ASSERT_EQ(heap.Init(3, 2, 3, 16), EC_SUCCESS);
    auto* impl = heap.GetImpl();
    std::mt19937 rng(5);
    std::vector<MemoryHandle> live;
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        if (live.empty() || rng() % 5 < 3) {
            uint64_t n = DrawSize(rng);
            uint32_t alignLog2 = DrawAlignLog2(rng);
            uint32_t effective = alignLog2 < 6 ? 6 : alignLog2;
            Expected e = BestFit(FreeBlocks(impl), n, effective, 0);
            MemoryHandle h;
            ASSERT_EQ(heap.Allocate(h, n, alignLog2), EC_SUCCESS);
            ASSERT_EQ(h.gpuAddr % (1ULL << effective), 0u);
            ASSERT_EQ(h.size, n);
            const HeapBlock* block = static_cast<const HeapBlock*>(h.block);
            EXPECT_TRUE(TakenFrom(e, block)) << n << " aligned 2^" << alignLog2 << ": expected a free block of "
                                             << e.size;
            live.push_back(h);
        } else {
            size_t i = rng() % live.size();
            heap.Free(live[i]);
            live[i] = live.back();
            live.pop_back();
        }
        ASSERT_TRUE(impl->BinsConsistent());
        ASSERT_TRUE(ChunksTiled(impl));
    }
    for (MemoryHandle& h : live) {
        heap.Free(h);
    }
    EXPECT_EQ(impl->GetChunkList().count, 0u);
    heap.Terminate();
}
