/*
 * Exercises the chunk and block allocators of the memory module against an emulated kernel driver.
 * A chunk list hands out small pieces by advancing an offset through larger chunks, which belong
 * to the current set. Making a new set retires the current one, and releasing a retired set sends
 * its chunks to the pool's cache or back to the manager, so a set has to be retired before its
 * release has an effect. Pool allocations look in that cache first. Block lists, tested at the
 * end, instead reserve a whole buffer up front, commit part of it and map ranges of it through
 * handles.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <initializer_list>

#include "gles/base/cmem_chunk.h"
#include "gles/base/tests/kmd_fixture.h"

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;

// Brings up the base and memory modules on the emulated context for every test and takes them down
// in reverse order, since the memory module is set up on top of the base one.
class ChunkList : public zentgl_test::EmulatedContext {
protected:
    void SetUp() override
    {
        EmulatedContext::SetUp();
        // Success is 1 here and nonzero on the next call, whereas the list init functions in the
        // tests below return 0 on success.
        ASSERT_EQ(1, base_module_init(context));
        ASSERT_NE(0, cmem_module_init(context));
        // The pool thread trims caches on its own schedule.
        cmem_pool_thread_stop(&context->memory.manager);
    }
    void TearDown() override
    {
        cmem_module_term(context);
        base_module_term(context);
        EmulatedContext::TearDown();
    }
    // Caches a chunk of exactly `size` bytes in the list's pool.
    // Caches chunks of exactly these sizes (0 = none) in the list's pool.
    void cache_chunks(cmem_chunk_list* list, std::initializer_list<uint64_t> sizes)
    {
        // Remembered before the new set is made below, because that call replaces pool.current and
        // this is the set to release.
        cmem_chunk_set* set = list->pool.current;
        for (uint64_t size : sizes) {
            if (size == 0) {
                continue;
            }
            // With a last argument of 0 the chunk is expected to come out at exactly the requested
            // size; the tests that pass 3 get the list's minimum size instead.
            cmem_chunk* chunk = cmem_pool_chunk_alloc(&list->pool, size, 0);
            ASSERT_NE(nullptr, chunk);
            ASSERT_EQ(size, chunk->region->reserved);
        }
        // Retiring the set first is what lets the release move its chunks to the cache. They stay
        // there only if the list was made with CMEM_FLAG_RETAIN.
        ASSERT_NE(nullptr, cmem_chunk_list_new_chunk(list));
        cmem_chunk_release(set);
    }
    uint32_t cached_count(const cmem_chunk_list* list)
    {
        uint32_t n = 0;
        // Walks the links without taking a lock, so no other thread may be releasing sets of this
        // list meanwhile.
        for (cutils_list_node* node = list->pool.cached.first; node != nullptr; node = node->next) {
            ++n;
        }
        return n;
    }
};

TEST_F(ChunkList, SmallRequestGetsAMinimumSizeChunkAndBumpAllocationsAlign)
{
    cmem_chunk_list list;
    cmem_chunk_set* current = nullptr;
    // The 19 is a power of two: chunks are at least 2^19 bytes, or 512 KiB, which is why the
    // 100-byte request below reserves that much.
    ASSERT_EQ(0, cmem_chunk_list_init(&list, context, 19, 0, &current));
    EXPECT_EQ(&list.pool.first_set, current);
    EXPECT_EQ(1u, list.pool.epoch);

    cmem_chunk* chunk = cmem_pool_chunk_alloc(&list.pool, 100, 3);
    ASSERT_NE(nullptr, chunk);
    EXPECT_EQ(512 * kKiB, chunk->region->reserved);
    EXPECT_EQ(512 * kKiB, cmem_chunk_list_used_size(current));

    // Cleared so that the check after the two allocations sees only what they did; it reads 1
    // after both, not 2.
    context->memory.activity = 0;
    char* x = static_cast<char*>(cmem_chunk_bump_alloc(&list, 12));
    char* y = static_cast<char*>(cmem_chunk_bump_alloc(&list, 4));
    EXPECT_EQ(1u, context->memory.activity);
    ASSERT_NE(nullptr, x);
    // The 12 bytes at x end at offset 12, and the next start is rounded up to a multiple of 8,
    // giving 16.
    EXPECT_EQ(x + 16, y);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(x) % 8);
    EXPECT_EQ(reinterpret_cast<uint64_t>(x), chunk->region->address);
    memset(x, 0xab, 12);

    // Too big for what is left: a fresh chunk; the old tail stays unused.
    char* z = static_cast<char*>(cmem_chunk_bump_alloc(&list, 512 * kKiB - 8));
    ASSERT_NE(nullptr, z);
    EXPECT_NE(chunk, reinterpret_cast<cmem_chunk*>(current->chunks.first));
    // The offset stays at the end of y, 16 + 4 = 20, without rounding. The request for z would
    // have started at 24 and needed 512 KiB - 8 bytes, 16 more than the chunk had left.
    EXPECT_EQ(20u, chunk->used);
    // The used size adds up the reserved sizes of the set's chunks, not the bytes handed out, so
    // two chunks count as 1 MiB.
    EXPECT_EQ(2 * 512 * kKiB, cmem_chunk_list_used_size(current));
    cmem_chunk_list_term(&list);
}

TEST_F(ChunkList, CachedChunksAreReusedOnlyForAtLeastHalfTheirSize)
{
    // The 100-byte request counts as the 512 KiB minimum. That is exactly half of 1 MiB, so such a
    // chunk is reused, but only a quarter of 2 MiB, so that one is left alone. The first two rows
    // differ only in order and show that the smallest suitable chunk wins, not the first found.
    struct {
        uint64_t cached[2];
        uint64_t expect;  // size reused, 0 = a new chunk
    } cases[] = {{{1 * kMiB, 600 * kKiB}, 600 * kKiB},
                 {{600 * kKiB, 1 * kMiB}, 600 * kKiB},
                 {{1 * kMiB, 0}, 1 * kMiB},
                 {{2 * kMiB, 0}, 0}};
    for (auto& c : cases) {
        cmem_chunk_list list;
        ASSERT_EQ(0, cmem_chunk_list_init(&list, context, 19, CMEM_FLAG_RETAIN, nullptr));
        cache_chunks(&list, {c.cached[0], c.cached[1]});
        uint32_t before = cached_count(&list);
        cmem_chunk* chunk = cmem_pool_chunk_alloc(&list.pool, 100, 3);
        ASSERT_NE(nullptr, chunk);
        if (c.expect != 0) {
            EXPECT_EQ(c.expect, chunk->region->reserved);
            EXPECT_EQ(before - 1, cached_count(&list));
        } else {
            // A new chunk (the manager may hand it a region it cached).
            EXPECT_NE(2 * kMiB, chunk->region->reserved);
            EXPECT_GE(chunk->region->reserved, 512 * kKiB);
            EXPECT_EQ(before, cached_count(&list));
        }
        EXPECT_EQ(0u, chunk->used);
        cmem_chunk_list_term(&list);
    }
}

TEST_F(ChunkList, StaleCachedChunkIsGivenBackAfter180SetChanges)
{
    // The chunk is stamped 10, so at epoch 190 its age is exactly 180 and it stays; at 191 the age
    // is 181 and it goes.
    for (uint32_t epoch : {190u, 191u}) {
        cmem_chunk_list list;
        ASSERT_EQ(0, cmem_chunk_list_init(&list, context, 12, CMEM_FLAG_RETAIN, nullptr));
        // A 4 KiB chunk cached at epoch 10: too small to be the best fit.
        cmem_chunk* small = cmem_pool_chunk_alloc(&list.pool, 4096, 0);
        ASSERT_NE(nullptr, small);
        cmem_chunk_set* set = list.pool.current;
        // These sets are retired but not released, so the epoch advances while the small chunk is
        // still in its own set.
        while (list.pool.epoch < 10) {
            cmem_chunk_list_new_chunk(&list);
        }
        cmem_chunk_release(set);
        // The stamp is taken when the set is released, at epoch 10, and not when the chunk was
        // allocated, at epoch 1.
        ASSERT_EQ(10u, small->epoch_stamp);
        while (list.pool.epoch < epoch) {
            cmem_chunk_set* old = list.pool.current;
            cmem_chunk_list_new_chunk(&list);
            cmem_chunk_release(old);
        }
        // Ageing is checked during a pool allocation. The 64 KiB request cannot be met by the 4
        // KiB chunk, so a drop in the count means the chunk was given up, not reused.
        ASSERT_NE(nullptr, cmem_pool_chunk_alloc(&list.pool, 64 * kKiB, 0));
        EXPECT_EQ(epoch == 190 ? 1u : 0u, cached_count(&list)) << "epoch " << epoch;
        cmem_chunk_list_term(&list);
    }
}

TEST_F(ChunkList, SetsRetireAndReleaseTogether)
{
    cmem_chunk_list list;
    cmem_chunk_set* first = nullptr;
    ASSERT_EQ(0, cmem_chunk_list_init(&list, context, 12, CMEM_FLAG_RETAIN, &first));
    // Gives the first set a 4 KiB chunk, the minimum for 12; the pool allocation after it adds one
    // of 8 KiB.
    ASSERT_NE(nullptr, cmem_chunk_bump_alloc(&list, 100));
    ASSERT_NE(nullptr, cmem_pool_chunk_alloc(&list.pool, 8192, 0));
    cmem_chunk_set* second = cmem_chunk_list_new_chunk(&list);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    EXPECT_EQ(2u, list.pool.epoch);
    EXPECT_EQ(&first->retired_link, list.pool.retired.first);
    EXPECT_EQ(0u, cmem_chunk_list_used_size(second));

    // The embedded set, retired, gives back its two chunks and no record.
    cmem_chunk_release(first);
    EXPECT_EQ(nullptr, list.pool.retired.first);
    EXPECT_EQ(2u, cached_count(&list));
    cmem_chunk_release(nullptr);
    cmem_chunk_release(first);  // not retired any more: nothing happens
    EXPECT_EQ(2u, cached_count(&list));

    ASSERT_NE(nullptr, cmem_chunk_bump_alloc(&list, 100));  // reuses the 4 KiB chunk
    EXPECT_EQ(1u, cached_count(&list));
    cmem_chunk_set* third = cmem_chunk_list_new_chunk(&list);
    ASSERT_NE(nullptr, third);
    ASSERT_NE(nullptr, cmem_chunk_bump_alloc(&list, 100));  // 4 KiB is half of the cached 8 KiB
    EXPECT_EQ(0u, cached_count(&list));

    cmem_chunk_set* after_reset = nullptr;
    // At this point the second set is retired with the 4 KiB chunk and the third is current with
    // the 8 KiB one. Reset has to collect from both, hence two cached chunks, and makes the
    // embedded set current again.
    cmem_chunk_list_reset(&list, &after_reset);
    EXPECT_EQ(&list.pool.first_set, after_reset);
    EXPECT_EQ(nullptr, list.pool.retired.first);
    EXPECT_EQ(2u, cached_count(&list));
    EXPECT_EQ(0u, cmem_chunk_list_used_size(after_reset));
    cmem_chunk_list_term(&list);
}

// The frame builder makes new sets while another thread releases the
// retired ones (the only use other threads may make of a list): the epoch
// that stamps released chunks moves under the set mutex, and every chunk
// ends up cached exactly once.
TEST_F(ChunkList, RetiredSetsReleasedByAnotherThreadWhileNewSetsAreMade)
{
    cmem_chunk_list list;
    cmem_chunk_set* current = nullptr;
    ASSERT_EQ(0, cmem_chunk_list_init(&list, context, 12, CMEM_FLAG_RETAIN, &current));
    constexpr int kSets = 3000;
    std::mutex lock;
    std::condition_variable ready;
    std::deque<cmem_chunk_set*> retired;
    bool done = false;
    std::thread releaser([&] {
        for (;;) {
            std::unique_lock<std::mutex> guard(lock);
            // Waking on done alone is not enough to stop: the thread returns only once the queue
            // is empty, so sets queued before the end are still released.
            ready.wait(guard, [&] { return done || !retired.empty(); });
            if (retired.empty()) {
                return;
            }
            cmem_chunk_set* set = retired.front();
            retired.pop_front();
            // Unlocked before the release so that it can overlap with the main thread making sets;
            // holding the test's own lock here would leave less for the pool's locking to do.
            guard.unlock();
            cmem_chunk_release(set);
        }
    });
    // Failures are gathered in a flag because a fatal assertion would return from the test with
    // the thread still joinable, and destroying it then ends the process.
    bool all_allocated = true;
    for (int i = 0; i < kSets; ++i) {
        all_allocated = all_allocated && cmem_chunk_bump_alloc(&list, 100) != nullptr;
        // The set is queued only after this call has retired it, since releasing a set that is not
        // retired does nothing and its chunk would not reach the cache.
        cmem_chunk_set* next = cmem_chunk_list_new_chunk(&list);
        all_allocated = all_allocated && next != nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            retired.push_back(current);
        }
        ready.notify_one();
        current = next;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    ready.notify_one();
    // The checks below read the list without locking, which needs the releaser to have finished.
    releaser.join();
    EXPECT_TRUE(all_allocated);
    EXPECT_EQ(nullptr, list.pool.retired.first);
    // The epoch starts at 1 and rises by one for each new set, so 3000 sets end at 3001.
    EXPECT_EQ(uint32_t{kSets} + 1, list.pool.epoch);
    uint32_t cached = cached_count(&list);
    // How many chunks exist depends on timing. If releases keep pace, a few are reused over and
    // over; if they lag, each of the 3000 sets may need its own.
    EXPECT_GE(cached, 1u);
    EXPECT_LE(cached, uint32_t{kSets});
    for (cutils_list_node* node = list.pool.cached.first; node != nullptr; node = node->next) {
        // The cast relies on the list link being at the start of the chunk.
        const cmem_chunk* chunk = reinterpret_cast<const cmem_chunk*>(node);
        EXPECT_LE(chunk->epoch_stamp, list.pool.epoch);
        // Each of these chunks had 100 bytes taken from it, so a zero offset shows that it was
        // rewound on its way through the cache.
        EXPECT_EQ(0u, chunk->used);
    }
    cmem_chunk_list_term(&list);
}

TEST_F(ChunkList, WithoutRetainReleasedChunksGoBackToTheManager)
{
    cmem_chunk_list list;
    cmem_chunk_set* first = nullptr;
    ASSERT_EQ(0, cmem_chunk_list_init(&list, context, 12, 0, &first));
    ASSERT_NE(nullptr, cmem_chunk_bump_alloc(&list, 100));
    // Retires the first set, without which the release would do nothing and the empty cache would
    // prove little.
    cmem_chunk_list_new_chunk(&list);
    cmem_chunk_release(first);
    EXPECT_EQ(0u, cached_count(&list));
    cmem_chunk_list_term(&list);
}

TEST_F(ChunkList, FlaggedListUsesSameAddressGpuMemoryAndCleansIncrementally)
{
    cmem_chunk_list list;
    cmem_chunk_set* current = nullptr;
    const uint64_t flags = CMEM_FLAG_CPU_READ | CMEM_FLAG_CPU_WRITE | CMEM_FLAG_GPU_READ | CMEM_FLAG_CPU_CACHED |
                           CMEM_FLAG_CHANNEL(2);
    ASSERT_EQ(0, cmem_chunk_list_init_flagged(&list, context, 16, flags, &current));
    EXPECT_EQ(flags | 0x100000ull, list.pool.flags);
    EXPECT_EQ(1u, list.pool.data_client->kind);
    size_t before = KmdModelAllocationCount();
    char* p = static_cast<char*>(cmem_chunk_bump_alloc(&list, 10));
    ASSERT_NE(nullptr, p);
    // Init allocates no chunk memory; the first bump allocation causes the one kernel allocation.
    EXPECT_EQ(before + 1, KmdModelAllocationCount());
    strcpy(p, "gpu-data");  // the CPU writes at the GPU address
    cmem_chunk* head = reinterpret_cast<cmem_chunk*>(current->chunks.first);
    // The minimum chunk of 2^16 bytes is charged to channel 2, the one named in the flags.
    EXPECT_EQ(64 * kKiB, context->channels[2].buckets[17].bytes);

    // Raising the offset from 10 to 64 keeps later CPU writes off the cache line just cleaned. The
    // recorded chunk and offset are where the next clean resumes.
    cmem_chunk_list_cache_clean(current);
    // The newest chunk's used offset is raised to a fresh cache line.
    EXPECT_EQ(64u, head->used);
    EXPECT_EQ(head, list.pool.clean_chunk);
    EXPECT_EQ(64u, list.pool.clean_offset);
    char* q = static_cast<char*>(cmem_chunk_bump_alloc(&list, 8));
    EXPECT_EQ(p + 64, q);
    cmem_chunk_list_cache_clean_range(current, q, 8);
    cmem_chunk_list_cache_clean_chunks(current);
    cmem_chunk_list_cache_clean(current);
    // The 8 bytes at q ended at 72, which the last clean rounds up to the next line, 128.
    EXPECT_EQ(128u, head->used);

    // A new set starts its clean from its oldest chunk.
    cmem_chunk_set* next = cmem_chunk_list_new_chunk2(&list);
    EXPECT_EQ(nullptr, list.pool.clean_chunk);
    cmem_chunk_release2(current);
    cmem_chunk_set* reset = nullptr;
    cmem_chunk_list_reset2(&list, &reset);
    (void)next;
    cmem_chunk_list_term2(&list);
    // Terminating the list has to take back what was charged to the channel, leaving a balance of
    // zero.
    EXPECT_EQ(0, context->channels[2].buckets[17].allocations);
}

// Adds nothing to the fixture; it gives the block list tests a suite name of their own.
class BlockList : public ChunkList {};

TEST_F(BlockList, GrowableBuffersReserveInFullAndMapWithoutKernelCalls)
{
    cmem_block_list list;
    const uint64_t flags = CMEM_FLAG_CPU_WRITE | CMEM_FLAG_GPU_READ | CMEM_FLAG_GPU_WRITE;
    ASSERT_EQ(0, cmem_block_list_init(&list, context, flags));
    EXPECT_EQ(flags | 0x2201ull, list.flags);

    cmem_block_handle handle = {};
    context->memory.activity = 0;
    // The first size is what is reserved and the second what is committed at once, so 16 MiB of
    // address range starts with 1 MiB behind it.
    ASSERT_EQ(0, cmem_block_list_alloc(&list, &handle, 16 * kMiB, 1 * kMiB));
    EXPECT_EQ(1u, context->memory.activity);
    ASSERT_NE(nullptr, handle.node);
    EXPECT_EQ(handle.address, handle.node->region->address);
    EXPECT_EQ(16 * kMiB, handle.node->region->reserved);
    EXPECT_EQ(1 * kMiB, cmem_region_of(handle.node->region)->committed);
    EXPECT_EQ(0u, handle.node->slack);

    cmem_block_handle odd = {};
    ASSERT_EQ(0, cmem_block_list_alloc(&list, &odd, 100, 1));
    EXPECT_EQ(4096u, odd.node->region->reserved);
    EXPECT_EQ(4096u, cmem_region_of(odd.node->region)->committed);
    // Both sizes round up to a 4096-byte page, and slack keeps the difference from the 100 bytes
    // asked for, 3996.
    EXPECT_EQ(4096u - 100u, odd.node->slack);

    // Compared again after the mappings, to show that neither the good nor the refused ones asked
    // the kernel to commit memory.
    size_t commands = kmdLog.Count(Kmd::CMD_MEM_COMMIT);
    cmem_mapping mapping = {};
    ASSERT_EQ(0, cmem_block_map_range(&handle, &mapping, 0, 64));
    EXPECT_EQ(handle.address, reinterpret_cast<uint64_t>(mapping.cpu));
    EXPECT_EQ(handle.address, mapping.gpu);
    EXPECT_EQ(64u, mapping.size);
    memset(mapping.cpu, 0x5a, 64);
    cmem_map_flush(&mapping);
    cmem_map_release(&mapping);
    EXPECT_EQ(nullptr, mapping.cpu);
    cmem_mapping inner = {};
    ASSERT_EQ(0, cmem_block_map_range(&handle, &inner, 8192, 16));
    EXPECT_EQ(handle.address + 8192, inner.gpu);
    cmem_map_release(&inner);
    // Filled with junk so that the null check below proves the failed call cleared the mapping
    // itself.
    memset(&inner, 0xa5, sizeof(inner));
    EXPECT_EQ(2, cmem_block_map_range(&handle, &inner, 16 * kMiB - 8, 16)) << "past the reserved range";
    EXPECT_EQ(nullptr, inner.cpu);
    // The offset is 2^64 - 5, so adding 16 wraps round to 11. A plain check of offset plus size
    // would accept that; the range must still be refused.
    EXPECT_EQ(2, cmem_block_map_range(&handle, &inner, ~0ull - 4, 16));
    EXPECT_EQ(commands, kmdLog.Count(Kmd::CMD_MEM_COMMIT));

    cmem_block_list_free(&handle);
    EXPECT_EQ(nullptr, handle.node);
    cmem_block_list_free(&handle);  // a second free does nothing
    cmem_block_list_free(nullptr);

    cmem_block_handle more[3] = {};
    for (auto& h : more) {
        ASSERT_EQ(0, cmem_block_list_alloc(&list, &h, 64 * 1024, 4096));
    }
    // The block behind odd was not freed either, so reset has four blocks to remove from the list.
    cmem_block_list_reset(&list);
    EXPECT_EQ(nullptr, list.nodes.first);
    cmem_block_list_term(&list);
}

TEST_F(BlockList, FreeReReadsTheCommittedSizeTheGpuGrew)
{
    cmem_block_list list;
    ASSERT_EQ(0, cmem_block_list_init(&list, context, CMEM_FLAG_GPU_WRITE | CMEM_FLAG_CHANNEL(11)));
    cmem_block_handle handle = {};
    ASSERT_EQ(0, cmem_block_list_alloc(&list, &handle, 16 * kMiB, 1 * kMiB));
    // Looked up before the free, which clears handle.node, so that the committed size can be
    // compared afterwards.
    cmem_region* region = cmem_region_of(handle.node->region);
    // The GPU touches memory past the initial commit: the kernel commits it.
    uint64_t size = 3 * kMiB;
    // Commits 3 MiB, given as 768 units of 4 KiB, directly and not through the block list, which
    // asked for only 1 MiB.
    ASSERT_EQ(0, base_mem_commit(context, handle.address, size / 4096));
    cmem_block_list_free(&handle);
    // The free has to pick up the grown size; a region still showing the 1 MiB of the allocation
    // would fail here.
    EXPECT_EQ(3 * kMiB, region->committed);
    EXPECT_EQ(0, context->channels[11].buckets[22].allocations);
    cmem_block_list_term(&list);
}

}  // namespace
