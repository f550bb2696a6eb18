/*
 * Exercises a GPU memory layer from cached regions and CPU windows up to heaps, slabs, linear
 * allocators and aliases, against an emulated kernel whose requests are logged. The fixture tests
 * build a context with the base and memory modules running, and one plain test checks region
 * predicates on hand-built descriptors. Many checks compare request counts in kmdLog before and
 * after a step, so an extra kernel call fails a test just as a wrong result does. The clients and
 * heaps of a test share the context's manager, so what one step leaves cached can serve the next;
 * trim_all empties those caches where a test needs known totals.
 */
#include <gtest/gtest.h>
#include <errno.h>
#include <unistd.h>

#include <sys/mman.h>

#include <atomic>
#include <set>
#include <thread>

#include "gles/base/base_kmd.h"
#include "gles/base/cmem.h"
#include "gles/base/tests/kmd_fixture.h"
#include "umd/utils/testsupport/thread_names.h"


namespace {

// Heaps made with these flags hand out memory whose CPU mapping is the GPU address itself, whereas
// heaps made with the bare 0xf used further down are mapped through windows. Tests choose between
// the two to reach both mapping paths.
const uint64_t kDefaultFlags = 0x10200full;

// Fixture that owns the module lifetimes. The manager pointer refers into the context, so it is
// valid only between SetUp and TearDown, and whatever a test allocates has to be given back before
// the test body ends.
class Cmem : public zentgl_test::EmulatedContext {
protected:
    void SetUp() override
    {
        EmulatedContext::SetUp();
        // The module initialisers report success as non-zero, while the heap, slab and commit
        // calls in the tests return 0 for success. Mixing up the two conventions would turn a
        // failure into a pass.
        ASSERT_EQ(1, base_module_init(context));
        ASSERT_NE(0, cmem_module_init(context));
        manager = &context->memory.manager;
        // The pool thread would trim caches behind the tests' backs; the
        // tests that need it start it again.
        started_by_module = manager->thread_running;
        cmem_pool_thread_stop(manager);
    }
    void TearDown() override
    {
        // Ends the modules in the reverse of their setup order, so the memory layer goes while the
        // base layer beneath it still stands.
        cmem_module_term(context);
        base_module_term(context);
        EmulatedContext::TearDown();
    }
    // Builds a client straight on a provider, so a test can drive regions and windows without a
    // heap in between. The same flags select the provider and the channel counter that is charged.
    // The caller owns the client and ends it with cmem_client_destroy.
    cmem_client* gpu_client(uint64_t flags)
    {
        cmem_provider_request request = {2, flags, 0, 0};
        cmem_provider* provider = cmem_provider_get(manager, &request);
        EXPECT_NE(nullptr, provider);
        return cmem_client_create(provider, cmem_channel_counter(context, flags), nullptr);
    }
    // Asks both trims for the largest possible amount, under one hold of the manager lock so that
    // no other thread changes the totals in between. Besides destroying idle regions and windows
    // this carries out postponed shrinks: the commit test sees one commit request come from here.
    void trim_all()
    {
        cmem_manager_lock(manager);
        cmem_trim_windows(manager, ~0ull);
        cmem_trim_regions(manager, ~0ull);
        cmem_manager_unlock(manager);
    }
    cmem_manager* manager = nullptr;
    // Remembers that the module had the thread running before SetUp stopped it, since the state
    // afterwards no longer shows it.
    bool started_by_module = false;
};

TEST_F(Cmem, ModuleRowStartsThePoolThreadAndTheTwoHeaps)
{
    EXPECT_EQ(1u, context->memory.initialised);
    EXPECT_TRUE(started_by_module);
    EXPECT_EQ(0x20020102017ull | CMEM_FLAG_SAME_ADDRESS, context->memory.program_heap.allocator.flags);
    // Other contexts' pool threads may start and end meanwhile: only the
    // one started here counts.
    const std::set<int> before = TestSupport::ThreadIds();
    // Returns 1 only when the call really starts a thread. The second call finds it running and
    // returns 0 without adding another, which is why exactly one new thread is awaited.
    EXPECT_EQ(1, cmem_pool_thread_start(manager));
    EXPECT_EQ(0, cmem_pool_thread_start(manager)) << "already running";
    EXPECT_EQ(1, TestSupport::AwaitNewThreadsNamed("gpu-mem-pool", before, 1));

    // Idle cached memory is given back by the thread without any caller.
    cmem_heap heap;
    ASSERT_EQ(0, cmem_heap_init(&heap, context, 12, kDefaultFlags));
    cmem_handle h;
    ASSERT_EQ(0, cmem_heap_alloc(&heap, &h, 64, 0));
    cmem_handle_free(&h);
    // The pool thread is running again and updates this total on its own, so from here until it is
    // stopped the total is read under the manager lock.
    cmem_manager_lock(manager);
    EXPECT_GT(manager->reclaimable_bytes, 0u);
    cmem_manager_unlock(manager);
    // Within ten seconds: the thread passes every tenth of a second, but a
    // loaded machine may run it far less often.
    bool trimmed = false;
    for (int i = 0; i < 500 && !trimmed; ++i) {
        // Sleeps with the lock released, otherwise the thread could never get in to trim. 500
        // rounds of 20,000 microseconds make up the ten seconds, and the loop ends early at the
        // first zero.
        usleep(20000);
        cmem_manager_lock(manager);
        trimmed = manager->reclaimable_bytes == 0;
        cmem_manager_unlock(manager);
    }
    EXPECT_TRUE(trimmed);
    cmem_heap_term(&heap);

    cmem_pool_thread_stop(manager);
    EXPECT_EQ(0, TestSupport::AwaitNewThreadsNamed("gpu-mem-pool", before, 0));
}

TEST_F(Cmem, HeapAlignsSplitsCoalescesAndGivesSpansBack)
{
    // The expected values fit bins in steps of 8 bytes below 512 and one bin per doubling from
    // there: 15 / 8 - 1 = 0, 511 / 8 - 1 = 62, 512 gives 63, and 4188 lies three doublings above
    // 512, giving 66. By that rule 2^40 would be 63 + 31 = 94, so the 85 shows a last bin that
    // takes everything larger. 4188 is the room needed to place 100 bytes on a 4096 boundary when
    // blocks start on multiples of 8.
    EXPECT_EQ(66u, cmem_bin_of(100 - 8 + 4096));
    EXPECT_EQ(0u, cmem_bin_of(15));
    EXPECT_EQ(62u, cmem_bin_of(511));
    EXPECT_EQ(63u, cmem_bin_of(512));
    EXPECT_EQ(85u, cmem_bin_of(1ull << 40));

    cmem_heap heap;
    ASSERT_EQ(0, cmem_heap_init(&heap, context, 12, kDefaultFlags));
    cmem_handle aligned;
    // The last argument is an exponent, not a byte count: 12 asks for 2^12 = 4096 byte alignment.
    ASSERT_EQ(0, cmem_heap_alloc(&heap, &aligned, 100, 12));
    EXPECT_EQ(0u, aligned.address % 4096);
    EXPECT_EQ(100u, cmem_handle_size(&aligned));
    EXPECT_EQ(kDefaultFlags, cmem_handle_heap_flags(&aligned));
    cmem_handle empty;
    // A request for zero bytes succeeds and gives a usable handle of size 0. It is freed like the
    // others at the end of the test, before the span is expected to be gone.
    ASSERT_EQ(0, cmem_heap_alloc(&heap, &empty, 0, 0));
    EXPECT_EQ(0u, cmem_handle_size(&empty));
    EXPECT_EQ(0u, empty.address % 64);

    // Same-address memory: the mapping is the GPU address itself.
    cmem_mapping map;
    ASSERT_EQ(0, cmem_handle_map(&aligned, &map));
    EXPECT_EQ(aligned.address, reinterpret_cast<uint64_t>(map.cpu));
    EXPECT_EQ(100u, map.size);
    memset(map.cpu, 0x3c, map.size);
    cmem_map_flush(&map);
    cmem_map_release(&map);
    EXPECT_EQ(nullptr, map.cpu);
    // Ranges reaching past the allocation are refused with a zeroed mapping.
    struct {
        uint64_t offset, size;
    } outside[] = {{0, 101}, {99, 2}, {101, ~0ull}, {50, ~0ull - 10}};
    // With 100 bytes allocated, the first two ranges end at 101, one byte too far, and the third
    // starts beyond the end. The last one wraps: 50 + (2^64 - 11) comes out as 39, so a check that
    // only compared the sum with 100 would let it through.
    for (const auto& r : outside) {
        // Fills the mapping with non-zero bytes first. It was released just before and its pointer
        // is already null, so without this the checks would pass even if the refusal left the
        // mapping untouched.
        memset(&map, 0xa5, sizeof(map));
        EXPECT_EQ(2, cmem_handle_map_range(&aligned, &map, r.offset, r.size)) << r.offset << "+" << r.size;
        EXPECT_EQ(nullptr, map.cpu);
        EXPECT_EQ(nullptr, map.record);
    }
    // An all-ones size means up to the end, so starting at 100 of 100 leaves 0 bytes. This
    // succeeds, unlike offset 101 above, and the mapping is released like a non-empty one.
    ASSERT_EQ(0, cmem_handle_map_range(&aligned, &map, 100, ~0ull));
    EXPECT_EQ(0u, map.size) << "the end of the allocation is still a valid empty range";
    cmem_map_release(&map);

    cmem_handle h[4];
    for (auto& handle : h) {
        ASSERT_EQ(0, cmem_heap_alloc(&heap, &handle, 256, 0));
    }
    // The span is reached through h[3] because that handle stays allocated: freeing a handle
    // clears its block pointer, and the live block keeps the span from being given back during the
    // walk.
    cmem_span* span = h[3].block->span;
    EXPECT_EQ(h[0].block->span, span);
    // The middle range goes first, with both neighbours still in use. Freeing h[0] then has to
    // merge with the free block after it, and freeing h[2] with the one before it, so joining is
    // exercised in both directions.
    cmem_handle_free(&h[1]);
    cmem_handle_free(&h[0]);
    cmem_handle_free(&h[2]);
    EXPECT_EQ(nullptr, h[0].block);
    // Walk the span: one free block spans the three freed ranges.
    bool found = false;
    for (cutils_list_node* n = span->blocks.first; n != nullptr; n = n->next) {
        // The list links blocks through their span_link, so this cast holds only while span_link
        // is the first member of cmem_block. Moving it would make the walk read the wrong fields.
        auto* block = reinterpret_cast<cmem_block*>(n);
        if (n->next == &h[3].block->span_link) {
            found = true;
            EXPECT_GE(block->bin, 0);
            // At least 3 x 256 = 768 rather than exactly that, because free space lying in front
            // of the three ranges would be merged in as well.
            EXPECT_GE(block->size, 3u * 256);
            EXPECT_EQ(block->start + block->size, h[3].block->start);
        }
    }
    EXPECT_TRUE(found);

    // Fixed offsets: misaligned or inside an allocation fail.
    cmem_handle at;
    // Offset 3 is the misaligned case. A failed call also zeroes the handle, which the next check
    // relies on.
    EXPECT_EQ(1, cmem_heap_alloc_at(&heap, &at, 3, 16));
    EXPECT_EQ(0u, at.address);
    cmem_span* oldest = reinterpret_cast<cmem_span*>(heap.allocator.spans.last);
    // The last span in the list is taken as the one holding the aligned allocation, so the
    // difference is that allocation's offset within its span. Asking for 16 bytes there collides
    // with memory in use.
    EXPECT_EQ(1, cmem_heap_alloc_at(&heap, &at, aligned.address - oldest->start, 16));

    EXPECT_EQ(1, cmem_heap_alloc(&heap, &at, ~0ull - 16, 0)) << "sizes that overflow fail cleanly";
    // 4096 + (2^64 - 101) wraps to 3995, which looks like a modest end offset. The size has to be
    // judged without trusting the sum.
    EXPECT_EQ(1, cmem_heap_alloc_at(&heap, &at, 4096, ~0ull - 100));
    EXPECT_EQ(nullptr, at.block);

    // Three allocations are still live here: the aligned one, the empty one and h[3]. The other
    // handles were freed above or never received memory, so these three frees empty the span.
    cmem_handle_free(&aligned);
    cmem_handle_free(&empty);
    cmem_handle_free(&h[3]);
    EXPECT_EQ(nullptr, heap.allocator.spans.first) << "freeing the last allocation gives the span back";
    EXPECT_GT(manager->reclaimable_bytes, 0u) << "its region is cached";
    cmem_heap_term(&heap);
}

TEST_F(Cmem, RetainedSpanIsReused)
{
    cmem_heap heap;
    // The retain flag reverses the end of the previous test: the span stays with the heap after
    // its last allocation is freed, instead of its region going to the manager's cache.
    ASSERT_EQ(0, cmem_heap_init(&heap, context, 12, kDefaultFlags | CMEM_FLAG_RETAIN));
    cmem_handle h;
    ASSERT_EQ(0, cmem_heap_alloc(&heap, &h, 1000, 0));
    // Saved before the free, which clears h.block and with it the way to the region.
    cmem_region_desc* region = h.block->span->region;
    cmem_handle_free(&h);
    ASSERT_NE(nullptr, heap.allocator.spans.first);
    size_t allocs = kmdLog.Count(Kmd::CMD_MEM_ALLOC);
    ASSERT_EQ(0, cmem_heap_alloc(&heap, &h, 2000, 0));
    EXPECT_EQ(region, h.block->span->region);
    // An unchanged request count shows that the 2000 bytes came from the span already held. The
    // region pointer alone could also match after a round trip through the kernel.
    EXPECT_EQ(allocs, kmdLog.Count(Kmd::CMD_MEM_ALLOC));
    cmem_handle_free(&h);
    cmem_heap_term(&heap);
}

TEST_F(Cmem, RegionReuseFollowsTheTwiceRule)
{
    cmem_client* client = gpu_client(0xf | CMEM_FLAG_CHANNEL(9));
    ASSERT_NE(nullptr, client);
    // The size is both input and output: it goes in as the request and comes back as what the
    // region holds, here 1 byte rounded up to a 4096-byte page.
    uint64_t size = 1;
    cmem_region_desc* tiny = cmem_client_alloc_region(client, &size, 1);
    ASSERT_NE(nullptr, tiny);
    EXPECT_EQ(4096u, size);
    // A bucket's index is one more than the base-2 logarithm of the region size: 4096 = 2^12 is
    // counted in bucket 13, 8192 in 14 and 32 KiB in 16. The channel is the one named in the
    // client's flags.
    EXPECT_EQ(1, context->channels[9].buckets[13].allocations);
    cmem_client_free_region(client, tiny);
    // The counter drops as soon as the region is freed, even though the region may live on in the
    // cache for a later request.
    EXPECT_EQ(0, context->channels[9].buckets[13].allocations);

    size = 40 * 1024;
    cmem_region_desc* forty = cmem_client_alloc_region(client, &size, 40 * 1024);
    ASSERT_NE(nullptr, forty);
    cmem_client_free_region(client, forty);
    size = 20 * 1024;
    cmem_region_desc* reused = cmem_client_alloc_region(client, &size, 20 * 1024);
    EXPECT_EQ(forty, reused) << "exactly twice the request is reused";
    // The caller is told the full 40 KiB, not the 20 KiB it asked for, because a cached region is
    // handed over whole.
    EXPECT_EQ(40u * 1024, size);
    cmem_client_free_region(client, reused);
    // Empties the cache before the second half. The 40 KiB region would otherwise still satisfy
    // the 20 KiB request below and hide whether the 48 KiB one is turned down.
    trim_all();

    size = 48 * 1024;
    cmem_region_desc* big = cmem_client_alloc_region(client, &size, 48 * 1024);
    ASSERT_NE(nullptr, big);
    cmem_client_free_region(client, big);
    size = 20 * 1024;
    cmem_region_desc* fresh = cmem_client_alloc_region(client, &size, 20 * 1024);
    // The limit is 2 x 20 = 40 KiB, so 48 KiB is too large. That region is still cached at this
    // point, so its descriptor cannot have been recycled and a different pointer does mean a
    // different region.
    EXPECT_NE(big, fresh) << "more than twice the request is not reused";
    EXPECT_EQ(20u * 1024, size);
    cmem_client_free_region(client, fresh);
    trim_all();
    EXPECT_EQ(0u, manager->reclaimable_bytes);
    EXPECT_EQ(0u, manager->region_bytes) << "both cached regions were destroyed";
    cmem_client_destroy(client);
}

TEST_F(Cmem, RefusedKernelAllocationIsRetriedAfterTrimming)
{
    cmem_client* client = gpu_client(0xf | CMEM_FLAG_NO_CHANNEL);
    // Far above twice the 8192 bytes requested later, so this region cannot serve that request
    // from the cache and the allocation has to go to the kernel.
    uint64_t size = 256 * 1024;
    cmem_region_desc* cached = cmem_client_alloc_region(client, &size, size);
    ASSERT_NE(nullptr, cached);
    cmem_client_free_region(client, cached);
    EXPECT_EQ(256u * 1024, manager->reclaimable_bytes);

    // Arms a single failure. The first kernel request is refused, the manager gives its cached
    // memory back, and the second attempt goes through, so the caller never sees the error.
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 1, ENOMEM);
    size = 8192;
    cmem_region_desc* region = cmem_client_alloc_region(client, &size, size);
    ASSERT_NE(nullptr, region);
    EXPECT_EQ(0u, manager->reclaimable_bytes) << "the cached region was given back before the retry";
    for (const auto& channel : context->channels) {
        if (&channel != &context->channels[0]) {
            EXPECT_EQ(0, channel.buckets[13].allocations) << channel.name;
        }
    }
    cmem_client_free_region(client, region);
    cmem_client_destroy(client);
}

TEST_F(Cmem, CommitMovesCountersAndShrinkingWaitsForTheTrim)
{
    cmem_client* client = gpu_client(0xf | CMEM_FLAG_CHANNEL(8));
    uint64_t size = 8192;
    // Commits 8192 bytes of a region that may extend to 64 KiB, which leaves room for the growth
    // below.
    cmem_region_desc* region = cmem_client_alloc_region(client, &size, 64 * 1024);
    ASSERT_NE(nullptr, region);
    EXPECT_EQ(8192, context->channels[8].buckets[14].bytes);
    uint64_t grown = 32 * 1024;
    ASSERT_EQ(0, cmem_client_commit(client, region, &grown));
    EXPECT_EQ(32u * 1024, grown);
    // Growing moves the whole region between buckets rather than adding the difference: bucket 14
    // is left empty and bucket 16 takes the full 32 KiB.
    EXPECT_EQ(0, context->channels[8].buckets[14].allocations);
    EXPECT_EQ(32 * 1024, context->channels[8].buckets[16].bytes);

    size_t commits = kmdLog.Count(Kmd::CMD_MEM_COMMIT);
    uint64_t shrunk = 4096;
    ASSERT_EQ(0, cmem_client_commit(client, region, &shrunk));
    EXPECT_EQ(commits, kmdLog.Count(Kmd::CMD_MEM_COMMIT)) << "shrinking makes no kernel call";
    // 32 KiB less the 4 KiB still used. The tail stays committed and merely counts as reclaimable
    // until a trim sends the commit request that returns it.
    EXPECT_EQ(28u * 1024, manager->reclaimable_bytes);
    trim_all();
    EXPECT_EQ(commits + 1, kmdLog.Count(Kmd::CMD_MEM_COMMIT));
    EXPECT_EQ(0u, manager->reclaimable_bytes);
    EXPECT_EQ(4096, context->channels[8].buckets[13].bytes);

    KmdModelFailCommand(Kmd::CMD_MEM_COMMIT, 1, ENOMEM);
    uint64_t refused = 16 * 1024;
    EXPECT_EQ(1, cmem_client_commit(client, region, &refused));
    // On a refused growth the size actually committed is written back over the request, so the
    // caller knows that the region still holds 4096 bytes. The region remains valid and still has
    // to be freed.
    EXPECT_EQ(4096u, refused);
    cmem_client_free_region(client, region);
    cmem_client_destroy(client);
}

TEST_F(Cmem, WindowsAreSharedAndTrimmedWhenIdle)
{
    cmem_client* client = gpu_client(0xf);
    uint64_t size = 8192;
    cmem_region_desc* region = cmem_client_alloc_region(client, &size, 8192);
    ASSERT_NE(nullptr, region);
    // The window covers more than the 10 bytes requested, so its pointer corresponds to
    // view->offset and not to the requested offset. Byte 100 of the region is therefore cpu[100 -
    // 0].
    cmem_window_view* view = cmem_client_map(client, region, 100, 10);
    ASSERT_NE(nullptr, view);
    EXPECT_EQ(0u, view->offset);
    EXPECT_EQ(8192u, view->length) << "capped by the used size and moved down to 0";
    view->cpu[100] = 7;
    // The emulated context lets the test read the GPU address directly, so the write made through
    // the window is checked from the other side.
    EXPECT_EQ(7, reinterpret_cast<uint8_t*>(region->address)[100]);
    // Bytes 4000 to 4200 lie inside the existing window of 0 to 8192, so the same view is returned
    // with one more user. It takes two unmaps before the window counts as idle.
    EXPECT_EQ(view, cmem_client_map(client, region, 4000, 200));
    cmem_client_unmap(client, view);
    cmem_client_unmap(client, view);
    EXPECT_EQ(8192u, manager->idle_window_bytes);
    EXPECT_EQ(view, cmem_client_map(client, region, 0, 16)) << "an idle window is reused";
    EXPECT_EQ(0u, manager->idle_window_bytes);
    cmem_client_unmap(client, view);
    // The region is still owned by the test, so this takes just its idle window.
    trim_all();
    EXPECT_EQ(0u, manager->idle_window_bytes);
    EXPECT_EQ(0u, manager->window_bytes);
    cmem_client_free_region(client, region);
    cmem_client_destroy(client);
}

TEST_F(Cmem, AliasOfTwoAllocationsPinsTheirRegions)
{
    cmem_heap heap;
    ASSERT_EQ(0, cmem_heap_init(&heap, context, 12, 0xf));
    // Zeroed so that h[1], which is never allocated, is an entry without memory in the middle of
    // the alias.
    cmem_handle h[3] = {};
    ASSERT_EQ(0, cmem_heap_alloc(&heap, &h[0], 4096, 12));
    ASSERT_EQ(0, cmem_heap_alloc(&heap, &h[2], 12288, 12));
    auto* first = reinterpret_cast<uint8_t*>(h[0].address);
    auto* last = reinterpret_cast<uint8_t*>(h[2].address);
    first[9] = 0x19;
    last[2 * 4096 + 9] = 0x29;
    cmem_alias alias;
    ASSERT_EQ(0, cmem_alias_create(&alias, h, 3)) << "the middle entry names no memory";
    // The size is that of the largest entry, 3 pages, not the sum. It is also the distance between
    // entries, so entry 0 starts at page 0, entry 1 at page 3 and entry 2 at page 6.
    EXPECT_EQ(12288u, alias.size);
    ASSERT_NE(0u, alias.address);
    uint64_t request[4];
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_MEM_ALIAS, request, sizeof(request)));
    EXPECT_EQ(0x30u, request[0]);
    EXPECT_EQ(3u, request[1]) << "stride: the largest entry in pages";
    EXPECT_EQ(3u, request[2]);
    // The kernel's record carries no flags: the heaps' flags and the
    // same-address flag stay in the driver's alias record.
    EXPECT_EQ(0xfu | CMEM_FLAG_SAME_ADDRESS, alias.record->flags);
    // Entry i starts at page i x stride of the alias and shares its pages.
    auto* view = reinterpret_cast<uint8_t*>(alias.address);
    EXPECT_EQ(0x19, view[9]);
    EXPECT_EQ(0, view[3 * 4096 + 9]) << "an empty entry is fresh memory";
    // Page 6 is the start of entry 2 and two further pages lead to its third page, where 0x29 was
    // written through the heap's address.
    EXPECT_EQ(0x29, view[6 * 4096 + 2 * 4096 + 9]);
    view[6 * 4096 + 10] = 0x2a;
    EXPECT_EQ(0x2a, last[10]);
    cmem_region* region = cmem_region_of(h[0].block->span->region);
    // The alias count is what pins a region: while it is above zero, none of the region is offered
    // as reclaimable.
    EXPECT_EQ(1u, region->alias_count);
    EXPECT_EQ(0u, region->reclaimable);
    cmem_alias_destroy(&alias);
    EXPECT_EQ(0u, region->alias_count);
    // An alias needs at least one entry with memory behind it, so a list made up of empty handles
    // is refused.
    cmem_handle none[2] = {{0, nullptr}, {0, nullptr}};
    EXPECT_EQ(2, cmem_alias_create(&alias, none, 2));
    cmem_handle_free(&h[0]);
    cmem_handle_free(&h[2]);
    cmem_heap_term(&heap);
}

// Freeing a heap allocation while an alias of it lives: the alias keeps the
// region, so neither a trim nor the pool thread takes the region and the
// alias record away under the alias.
TEST_F(Cmem, AliasOutlivesTheAllocationItAliases)
{
    cmem_heap heap;
    ASSERT_EQ(0, cmem_heap_init(&heap, context, 12, 0xf));
    cmem_handle h;
    ASSERT_EQ(0, cmem_heap_alloc(&heap, &h, 4096, 12));
    reinterpret_cast<uint8_t*>(h.address)[5] = 0x55;
    cmem_alias alias;
    ASSERT_EQ(0, cmem_alias_create(&alias, &h, 1));
    cmem_region* region = cmem_region_of(h.block->span->region);
    // Counted while both the region and the alias exist, hence the two fewer expected once both
    // are gone.
    size_t live = KmdModelAllocationCount();
    cmem_handle_free(&h);
    // The region has already gone back to its provider and has no owner. The alias alone keeps the
    // record alive, which is why the test may still read it through this pointer.
    EXPECT_EQ(nullptr, region->owner);
    EXPECT_EQ(0u, region->reclaimable);
    trim_all();
    EXPECT_EQ(live, KmdModelAllocationCount()) << "the aliased region stays";
    EXPECT_EQ(0x55, reinterpret_cast<uint8_t*>(alias.address)[5]);
    // Ends the pin but frees nothing by itself as far as the test relies on it: the trim that
    // follows is what takes the idle region.
    cmem_alias_destroy(&alias);
    EXPECT_EQ(0u, alias.address);
    trim_all();
    EXPECT_EQ(live - 2, KmdModelAllocationCount()) << "region and alias are both gone";
    cmem_heap_term(&heap);
}

// A mapping released after its handle's last block was freed (the region
// has gone back to its provider and has no owner), for same-address memory
// and for memory mapped through a window.  Until it is released the mapping
// keeps the memory it points at.
TEST_F(Cmem, MappingCanBeReleasedAfterItsHandleIsFreed)
{
    struct Case {
        const char* name;
        uint64_t flags;
    };
    for (const Case& c : {Case{"same address", kDefaultFlags}, Case{"window", 0xf}}) {
        SCOPED_TRACE(c.name);
        // Taken before the heap exists, so each case is measured against its own starting point
        // and must return to it exactly.
        size_t live = KmdModelAllocationCount();
        cmem_heap heap;
        ASSERT_EQ(0, cmem_heap_init(&heap, context, 12, c.flags));
        cmem_handle h;
        ASSERT_EQ(0, cmem_heap_alloc(&heap, &h, 4096, 0));
        cmem_mapping map;
        ASSERT_EQ(0, cmem_handle_map(&h, &map));
        map.cpu[7] = 0x77;
        cmem_region* region = cmem_region_of(h.block->span->region);
        cmem_handle_free(&h);
        EXPECT_EQ(nullptr, region->owner);
        // Trims while the mapping is still held. This is the moment at which the memory would
        // vanish under map.cpu if the mapping did not keep it.
        trim_all();
        EXPECT_EQ(0x77, map.cpu[7]) << "the mapping still reaches its memory";
        cmem_map_flush(&map);
        cmem_map_invalidate(&map);
        cmem_map_release(&map);
        EXPECT_EQ(nullptr, map.cpu);
        // The release makes the region idle but may leave it cached, so a second trim is needed
        // before the allocation count can return to its starting value.
        trim_all();
        EXPECT_EQ(0u, manager->window_bytes);
        EXPECT_EQ(live, KmdModelAllocationCount()) << "released once the mapping went";
        cmem_heap_term(&heap);
    }

    // A zeroed or released mapping: flush, invalidate and release do nothing.
    cmem_mapping zeroed = {};
    cmem_map_flush(&zeroed);
    cmem_map_invalidate(&zeroed);
    cmem_map_release(&zeroed);
    cmem_map_release(nullptr);
}

// The kernel's request carries 32-bit page counts: a size beyond them is
// refused, never backed by the low bits of its page count.
TEST_F(Cmem, AllocationBeyondTheKernelsPageCountIsRefused)
{
    cmem_heap heap;
    ASSERT_EQ(0, cmem_heap_init(&heap, context, 12, kDefaultFlags));
    size_t allocations = kmdLog.Count(Kmd::CMD_MEM_ALLOC);
    // Starts with a non-zero address so that the checks below prove the failing call cleared it.
    cmem_handle h = {1, nullptr};
    // 2^44 + 4096 bytes are 2^32 + 1 pages. Cut to 32 bits that count would be 1, and the caller
    // would receive a single page for a 16 TiB request.
    EXPECT_NE(0, cmem_heap_alloc(&heap, &h, (1ull << 44) + 4096, 0));
    EXPECT_EQ(0u, h.address);
    EXPECT_EQ(nullptr, h.block);
    EXPECT_EQ(allocations, kmdLog.Count(Kmd::CMD_MEM_ALLOC)) << "nothing the record cannot carry is asked for";
    cmem_heap_term(&heap);
}

TEST_F(Cmem, SlabStrideAndPageReturn)
{
    cmem_slab slab;
    ASSERT_EQ(0, cmem_slab_init(&slab, context, 24, CMEM_FLAG_CHANNEL(6)));
    // Items are spaced by the next power of two: 24 bytes need 2^5 = 32, which also gives each
    // item its 32-byte alignment.
    EXPECT_EQ(5u, slab.pool.stride_exponent);
    EXPECT_EQ(12u, slab.pool.page_exponent);
    void* a = cmem_slab_alloc(&slab);
    void* b = cmem_slab_alloc(&slab);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a) % 32);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(b) % 32);
    memset(a, 0xee, 24);
    // Both items fit one 4096-byte page, so the channel is charged for a single page and not per
    // item.
    EXPECT_EQ(4096, context->channels[6].buckets[13].bytes);
    // The free takes no slab argument, so the item's address is all it has to find the page and
    // its slab. The page goes back with the second free, when no item is left on it.
    cmem_slab_free(a);
    cmem_slab_free(b);
    EXPECT_EQ(0, context->channels[6].buckets[13].bytes) << "the emptied page went back";
    cmem_slab_free(nullptr);
    cmem_slab_term(&slab);

    cmem_handle_slab handles;
    ASSERT_EQ(0, cmem_handle_slab_init(&handles, context, 256, CMEM_FLAG_CHANNEL(12) | 0xf | CMEM_FLAG_RETAIN));
    cmem_slab_handle h;
    ASSERT_EQ(0, cmem_handle_slab_alloc(&handles, &h));
    EXPECT_EQ(0u, h.address % 256);
    // Adds the buckets for 8 KiB and 16 KiB regions, so the check holds whichever of the two sizes
    // backs the slab.
    EXPECT_GT(context->channels[12].buckets[15].bytes + context->channels[12].buckets[14].bytes, 0)
        << "counted in Channel: CQ";
    memset(reinterpret_cast<void*>(h.address), 1, 256);
    uint64_t first = h.address;
    cmem_handle_cache_clean(&h, reinterpret_cast<void*>(h.address), 0);
    cmem_handle_slab_free(&h);
    EXPECT_EQ(nullptr, h.entry);
    size_t allocs = kmdLog.Count(Kmd::CMD_MEM_ALLOC);
    // With the retain flag the emptied page stayed in the slab, so the same item comes back and
    // the kernel is not asked again.
    ASSERT_EQ(0, cmem_handle_slab_alloc(&handles, &h));
    EXPECT_EQ(first, h.address) << "the retained page is reused";
    EXPECT_EQ(allocs, kmdLog.Count(Kmd::CMD_MEM_ALLOC));
    cmem_handle_slab_free(&h);
    cmem_handle_slab_term(&handles);
}

// Kernel synchronisation of a handle-slab item, and the reset that frees
// every item at once (keeping the pages only with the retain flag).
TEST_F(Cmem, HandleSlabSyncRangeAndReset)
{
    const uint32_t sync_request = Kmd::CMD_MEM_SYNC;
    struct Case {
        const char* name;
        uint64_t flags;
        bool synchronises;
        bool retains;
    };
    for (const Case& c : {Case{"cached", 0xf | CMEM_FLAG_CPU_CACHED, true, false},
                          Case{"cached, retained", 0xf | CMEM_FLAG_CPU_CACHED | CMEM_FLAG_RETAIN, true, true},
                          Case{"uncached", 0xf, false, false}}) {
        SCOPED_TRACE(c.name);
        cmem_handle_slab slab;
        ASSERT_EQ(0, cmem_handle_slab_init(&slab, context, 256, CMEM_FLAG_CHANNEL(12) | c.flags));
        cmem_slab_handle h[3];
        for (cmem_slab_handle& one : h) {
            ASSERT_EQ(0, cmem_handle_slab_alloc(&slab, &one));
        }
        auto* cpu = reinterpret_cast<uint8_t*>(h[1].address);
        size_t syncs = kmdLog.Count(sync_request);
        // Cleared by hand before the call under test, so that a 1 afterwards can be put down to
        // that call and not to an earlier one.
        __atomic_store_n(&context->memory.activity, 0, __ATOMIC_RELAXED);
        // The middle item is used, and an offset of 16 within it, so the address sent to the
        // kernel cannot be confused with the start of the page or of an item.
        cmem_handle_sync_range(&h[1], cpu + 16, 0);
        EXPECT_EQ(1u, context->memory.activity) << "a sync of nothing still marks activity";
        EXPECT_EQ(syncs, kmdLog.Count(sync_request));
        cmem_handle_sync_range(&h[1], cpu + 16, 100);
        EXPECT_EQ(syncs + (c.synchronises ? 1 : 0), kmdLog.Count(sync_request));
        if (c.synchronises) {
            uint64_t record[3];
            ASSERT_TRUE(kmdLog.LastRecord(sync_request, record, sizeof(record)));
            // The range goes out as given, with neither the start nor the 100 bytes rounded to
            // cache lines.
            EXPECT_EQ(reinterpret_cast<uint64_t>(cpu + 16), record[0]);
            EXPECT_EQ(100u, record[1]);
            EXPECT_EQ(2u, record[2]);
        }

        uint64_t first = h[0].address;
        size_t allocations = kmdLog.Count(Kmd::CMD_MEM_ALLOC);
        __atomic_store_n(&context->memory.activity, 0, __ATOMIC_RELAXED);
        // Frees the three items together, so the handles in h are stale from here on and are not
        // freed one by one.
        cmem_handle_slab_reset(&slab);
        EXPECT_EQ(1u, context->memory.activity);
        int64_t page_bytes = context->channels[12].buckets[15].bytes + context->channels[12].buckets[14].bytes;
        if (c.retains) {
            EXPECT_GT(page_bytes, 0) << "the page is kept";
        } else {
            EXPECT_EQ(0, page_bytes) << "the page went back";
        }
        // Every item is free again: the page hands them out from the start.
        cmem_slab_handle again;
        ASSERT_EQ(0, cmem_handle_slab_alloc(&slab, &again));
        // Address and request count are compared only when the page was kept. After a page has
        // gone back, the next one may come from anywhere.
        if (c.retains) {
            EXPECT_EQ(first, again.address);
            EXPECT_EQ(allocations, kmdLog.Count(Kmd::CMD_MEM_ALLOC));
        }
        cmem_handle_slab_free(&again);
        cmem_handle_slab_term(&slab);
        // Drops this case's cached regions so the next case does not start with them.
        trim_all();
    }
}

// Which regions get a kernel sync or a data-cache clean.  Host regions
// never do, whatever their pointer looks like; GPU regions do unless the
// kernel layer marked the memory (no sync needed implies no clean).
TEST(CmemRegion, WhichRegionsGetASyncOrAClean)
{
    // These predicates read nothing but the descriptor, so the cases need neither a context nor a
    // kernel.
    struct Case {
        const char* name;
        uint32_t kind;
        uint64_t handle;
        bool sync;
        bool clean;
    };
    const uint64_t kernel = BASE_HANDLE_VALID | BASE_HANDLE_KERNEL;
    // The host rows vary bits 6 and 7 of the handle word and expect false throughout, so the
    // region kind has to be consulted before any handle bit. For the GPU kinds the marks decide:
    // one drops the clean alone, the other drops sync and clean together.
    const Case cases[] = {
        {"host, as the manager makes it", CMEM_REGION_HOST, CMEM_HOST_HANDLE, false, false},
        {"host, a pointer with bit 6 clear", CMEM_REGION_HOST, 0x7f0000001000ull, false, false},
        {"host, a pointer with bit 6 set", CMEM_REGION_HOST, 0x7f0000001040ull, false, false},
        {"host, a pointer with bits 6 and 7 set", CMEM_REGION_HOST, 0x7f00000010c0ull, false, false},
        {"same-address", CMEM_REGION_SAME_ADDRESS, 0x40000000ull | 0x80e | 0x30, true, true},
        {"same-address, coherent", CMEM_REGION_SAME_ADDRESS, 0x40000000ull | 0x80e | BASE_HANDLE_NO_CLEAN, true,
         false},
        {"same-address, no sync", CMEM_REGION_SAME_ADDRESS, 0x40000000ull | 0x80e | BASE_HANDLE_NO_SYNC, false,
         false},
        {"paged", CMEM_REGION_PAGED, 0x40000000ull | 0x806, true, true},
        {"paged, coherent", CMEM_REGION_PAGED, 0x40000000ull | 0x806 | BASE_HANDLE_NO_CLEAN, true, false},
        {"paged, neither", CMEM_REGION_PAGED, 0x40000000ull | 0x806 | 0xc0, false, false},
        {"wrapped import", CMEM_REGION_WRAPPED, 0x40000000ull | 0x805, true, true},
        {"wrapped, no sync", CMEM_REGION_WRAPPED, 0x40000000ull | kernel | BASE_HANDLE_NO_SYNC, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The low 12 bits of a handle word carry marks, so the address is the word with those bits
        // cleared.
        cmem_region_desc desc = {c.kind, c.handle & ~0xfffull, 4096, c.handle};
        EXPECT_EQ(c.sync, cmem_region_needs_sync(&desc));
        EXPECT_EQ(c.clean, cmem_region_needs_clean(&desc));
    }
    // The host handle word is no kernel handle: no kernel request takes it.
    EXPECT_EQ(0u, CMEM_HOST_HANDLE & BASE_HANDLE_VALID);
    EXPECT_EQ(0u, CMEM_HOST_HANDLE & BASE_HANDLE_KERNEL);
}

// Host regions carry the host handle word, not their pointer, and the
// kernel layer refuses to map it.
TEST_F(Cmem, HostRegionsCarryNoKernelHandle)
{
    cmem_client* host = nullptr;
    ASSERT_EQ(0, cmem_client_create_host(nullptr, context, &host));
    cmem_region_desc* regions[8];
    for (uint32_t i = 0; i < 8; ++i) {
        uint64_t size = 4096 + 64 * i;  // sizes that move malloc's placement about
        regions[i] = cmem_client_alloc_region(host, &size, size);
        ASSERT_NE(nullptr, regions[i]);
        SCOPED_TRACE(i);
        EXPECT_EQ(static_cast<uint32_t>(CMEM_REGION_HOST), regions[i]->kind);
        EXPECT_NE(0u, regions[i]->address);
        EXPECT_EQ(CMEM_HOST_HANDLE, regions[i]->handle);
    }
    // Passing the host word to the kernel layer yields null, so a caller that forgets to check the
    // region kind gets a failed mapping instead of one at an arbitrary address.
    EXPECT_EQ(nullptr, base_mem_map(context, regions[0]->handle, 0, 1));
    for (cmem_region_desc* region : regions) {
        cmem_client_free_region(host, region);
    }
    cmem_client_destroy(host);
    trim_all();
}

// Synchronisation of what was allocated between two marks of a CPU-cached
// linear allocator.  Its blocks are host memory, which no kernel sync can
// reach: nothing is sent, wherever malloc placed the blocks, and only the
// activity flag moves.
TEST_F(Cmem, ChunkSyncRangesSendsNothingForHostBlocks)
{
    const uint32_t sync_request = Kmd::CMD_MEM_SYNC;
    cmem_linear linear;
    ASSERT_EQ(0, cmem_linear_init(&linear, context, 12, CMEM_FLAG_CPU_CACHED));
    ASSERT_NE(nullptr, cmem_linear_alloc(&linear, 40));
    cmem_linear_mark* start = cmem_linear_alloc_block(&linear);
    ASSERT_NE(nullptr, start);
    // Enough blocks that their addresses differ in the low bits.
    for (int i = 0; i < 8; ++i) {
        ASSERT_NE(nullptr, cmem_linear_alloc(&linear, 4000 + 8 * i));
    }
    cmem_linear_mark* end = cmem_linear_alloc_block(&linear);
    ASSERT_NE(nullptr, end);
    // A precondition for the test, not a result: the marks have to lie in different blocks for the
    // sync to walk over several of them.
    ASSERT_NE(start->block, end->block);
    size_t syncs = kmdLog.Count(sync_request);
    __atomic_store_n(&context->memory.activity, 0, __ATOMIC_RELAXED);
    cmem_chunk_sync_ranges(start, end);
    EXPECT_EQ(syncs, kmdLog.Count(sync_request));
    EXPECT_EQ(1u, context->memory.activity);
    cmem_linear_term(&linear);
}

// The ranges between two marks, on a linear allocator whose blocks are
// CPU-cached same-address GPU memory: the fixture gives the allocator such
// a data client in place of its host one, so that each range reaches the
// kernel and its record can be read back.
TEST_F(Cmem, ChunkSyncRangesCoversTheBlocksBetweenTwoMarks)
{
    const uint32_t sync_request = Kmd::CMD_MEM_SYNC;
    const uint64_t gpu_flags = 0xf | CMEM_FLAG_SAME_ADDRESS | CMEM_FLAG_CPU_CACHED;
    cmem_linear linear;
    ASSERT_EQ(0, cmem_linear_init(&linear, context, 12, CMEM_FLAG_CPU_CACHED));
    cmem_provider_request request = {CMEM_REGION_SAME_ADDRESS, gpu_flags, 0, 0};
    cmem_provider* provider = cmem_provider_get(manager, &request);
    ASSERT_NE(nullptr, provider);
    // Swapped before the test's first allocation, so the blocks come from the new client and go
    // back to it. The linear allocator owns the new client from here on; the test leaves its
    // destruction to cmem_linear_term.
    cmem_client_destroy(linear.core.data_client);
    linear.core.data_client = cmem_client_create(provider, nullptr, &linear);
    ASSERT_NE(nullptr, linear.core.data_client);
    // An exponent again: 2^6 = 64 bytes, the cache line on which the expected offsets below are
    // based.
    ASSERT_EQ(6u, linear.core.data_client->alignment);

    ASSERT_NE(nullptr, cmem_linear_alloc(&linear, 40));
    cmem_linear_mark* start = cmem_linear_alloc_block(&linear);
    ASSERT_NE(nullptr, start);
    // A mark records the raw fill position, here the 40 bytes already handed out. Rounding up to
    // the cache line is left to the next allocation and to the sync.
    EXPECT_EQ(40u, start->start);
    ASSERT_NE(nullptr, cmem_linear_alloc(&linear, 100));
    cmem_linear_mark* same_block = cmem_linear_alloc_block(&linear);
    ASSERT_NE(nullptr, same_block);
    ASSERT_EQ(start->block, same_block->block);
    ASSERT_EQ(static_cast<uint32_t>(CMEM_REGION_SAME_ADDRESS), start->block->region->kind);

    size_t syncs = kmdLog.Count(sync_request);
    cmem_chunk_sync_ranges(start, same_block);
    ASSERT_EQ(syncs + 1, kmdLog.Count(sync_request));
    uint64_t record[3];
    ASSERT_TRUE(kmdLog.LastRecord(sync_request, record, sizeof(record)));
    uint64_t base = start->block->region->address;
    // The allocation after a mark starts on a cache line, and so does the
    // range: from 64 (the mark at 40 raised to the line) to 164.
    EXPECT_EQ(base + 64, record[0]);
    EXPECT_EQ(100u, record[1]);
    EXPECT_EQ(Kmd::MEM_SYNC_TO_CPU, record[2]);

    // Across blocks: the rest of the start block, then the end block up to
    // the end mark.
    ASSERT_NE(nullptr, cmem_linear_alloc(&linear, 4000));
    cmem_linear_mark* end = cmem_linear_alloc_block(&linear);
    ASSERT_NE(nullptr, end);
    ASSERT_NE(start->block, end->block);
    syncs = kmdLog.Count(sync_request);
    cmem_chunk_sync_ranges(start, end);
    // One request per block, as the blocks are not contiguous. The last record belongs to the end
    // block and runs from its base to the end mark, because the allocation there started at offset
    // 0.
    ASSERT_EQ(syncs + 2, kmdLog.Count(sync_request));
    ASSERT_TRUE(kmdLog.LastRecord(sync_request, record, sizeof(record)));
    EXPECT_EQ(end->block->region->address, record[0]);
    EXPECT_EQ(end->start, record[1]);

    // Nothing between two marks at the same place: nothing is sent.
    cmem_linear_mark* twin = cmem_linear_alloc_block(&linear);
    ASSERT_NE(nullptr, twin);
    syncs = kmdLog.Count(sync_request);
    cmem_chunk_sync_ranges(end, twin);
    EXPECT_EQ(syncs, kmdLog.Count(sync_request));

    // Memory the kernel marked as needing no sync gets none.
    cmem_region_desc* region = end->block->region;
    // Sets the mark by hand, as the kernel layer would. The 8 bytes allocated next start at 4032,
    // the first line after 4000, and so still fit the same block; a new block would have a handle
    // without the mark.
    region->handle |= BASE_HANDLE_NO_SYNC;
    ASSERT_NE(nullptr, cmem_linear_alloc(&linear, 8));
    cmem_linear_mark* after = cmem_linear_alloc_block(&linear);
    ASSERT_NE(nullptr, after);
    ASSERT_EQ(end->block, after->block);
    syncs = kmdLog.Count(sync_request);
    cmem_chunk_sync_ranges(end, after);
    EXPECT_EQ(syncs, kmdLog.Count(sync_request));
    // Undone before the region returns to its client, so that a cached region does not carry a
    // mark its memory never had.
    region->handle &= ~BASE_HANDLE_NO_SYNC;
    cmem_linear_term(&linear);

    // Without the cached flag only the activity flag moves.
    ASSERT_EQ(0, cmem_linear_init(&linear, context, 12, 0));
    cmem_linear_mark* a = cmem_linear_alloc_block(&linear);
    ASSERT_NE(nullptr, cmem_linear_alloc(&linear, 100));
    cmem_linear_mark* b = cmem_linear_alloc_block(&linear);
    __atomic_store_n(&context->memory.activity, 0, __ATOMIC_RELAXED);
    syncs = kmdLog.Count(sync_request);
    cmem_chunk_sync_ranges(a, b);
    EXPECT_EQ(syncs, kmdLog.Count(sync_request));
    EXPECT_EQ(1u, context->memory.activity);
    cmem_linear_term(&linear);
    trim_all();
}

TEST_F(Cmem, LinearBlocksGrowAndMarksRecycle)
{
    cmem_linear linear;
    // The retain flag is what makes emptied blocks collect on the spare list, which is checked
    // further down.
    ASSERT_EQ(0, cmem_linear_init(&linear, context, 12, CMEM_FLAG_RETAIN));
    cmem_linear_mark* first = cmem_linear_alloc_block(&linear);
    ASSERT_NE(nullptr, first);
    void* p = cmem_linear_alloc(&linear, 100);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 8);
    // Does not fit a 4096-byte block, nor one of 8192. The next power of two is 16384 = 2^14,
    // which gives the exponent expected below.
    void* big = cmem_linear_alloc(&linear, 10000);
    ASSERT_NE(nullptr, big);
    EXPECT_EQ(14u, linear.core.block_exponent) << "grown for good";
    cmem_linear_mark* second = cmem_linear_alloc_block(&linear);
    ASSERT_NE(nullptr, second);
    // Marks are released oldest first. Freeing this one gives up the blocks that lie before the
    // next live mark, while the block holding that mark must remain current.
    cmem_linear_free(first);
    // The block holding the second mark stays; the older one is spare.
    EXPECT_NE(nullptr, linear.core.spare.first);
    EXPECT_EQ(&second->block->link, linear.core.current.first);
    // No mark is left after this, so nothing holds the last block and the current list becomes
    // empty.
    cmem_linear_free(second);
    EXPECT_EQ(nullptr, linear.core.current.first);
    cmem_linear_free(nullptr);
    cmem_linear_reset(&linear);
    cmem_linear_term(&linear);
}

}  // namespace

namespace {

TEST_F(Cmem, ImportedHeapWrapsTheAllocationAndMapsThroughWindows)
{
    // An anonymous memory file serves as the external buffer. Its descriptor lets the test map the
    // same pages independently later and compare contents.
    int buffer = memfd_create("h6-heap-import", MFD_CLOEXEC);
    ASSERT_GE(buffer, 0);
    ASSERT_EQ(0, ftruncate(buffer, 4 * 4096));
    uint64_t pages = 0;
    uint64_t word = base_mem_import(context, 1, &buffer, 0x3, &pages);
    ASSERT_NE(0u, word);

    cmem_heap heap;
    ASSERT_EQ(0, cmem_heap_init_imported(&heap, context, word, pages));
    cmem_handle h;
    ASSERT_EQ(0, cmem_heap_alloc(&heap, &h, 100, 0));
    uint64_t external = 0;
    EXPECT_EQ(1, cmem_handle_external_address(&h, &external));
    // The external address is the base of the import: the word returned by the import, with its
    // low 12 bits cleared.
    EXPECT_EQ(word & ~0xfffull, external);

    cmem_mapping map;
    ASSERT_EQ(0, cmem_handle_map_range(&h, &map, 10, ~0ull));
    EXPECT_EQ(90u, map.size) << "all ones maps to the end of the allocation";
    memcpy(map.cpu, "shared", 6);
    auto* view = static_cast<char*>(mmap(nullptr, 4 * 4096, PROT_READ, MAP_SHARED, buffer, 0));
    ASSERT_NE(MAP_FAILED, view);
    // The file offset is the allocation's distance from the import's base plus the 10 bytes
    // skipped by the mapping. Finding the text there shows that the heap wraps the buffer's own
    // pages and not a copy.
    EXPECT_EQ(0, memcmp(view + (h.address - (word & ~0xfffull)) + 10, "shared", 6));
    munmap(view, 4 * 4096);
    EXPECT_GT(manager->window_bytes, 0u);
    cmem_map_release(&map);
    // No trim_all comes before these checks. Windows of other regions stay cached when idle, as
    // the window test shows, but here the release itself has to remove them.
    EXPECT_EQ(0u, manager->window_bytes) << "windows of wrapped regions go as soon as they are idle";
    EXPECT_EQ(0u, manager->idle_window_bytes);

    cmem_handle_free(&h);
    // The heap only wraps the import, so it ends first and the test then frees the import and
    // closes the file itself.
    cmem_heap_term(&heap);
    base_mem_free(context, word, pages);
    close(buffer);
}

TEST_F(Cmem, LargerCachedRegionsAreOnlySearchedWithReuseAny)
{
    cmem_client* plain = gpu_client(0xf);
    uint64_t size = 128 * 1024;
    cmem_region_desc* big = cmem_client_alloc_region(plain, &size, size);
    cmem_client_free_region(plain, big);
    // 128 KiB is more than twice these 20 KiB, so a client without the reuse flag gets another
    // region although a large enough one is cached.
    size = 20 * 1024;
    cmem_region_desc* other = cmem_client_alloc_region(plain, &size, 64 * 1024);
    EXPECT_NE(big, other);
    cmem_client_free_region(plain, other);

    cmem_client* any = gpu_client(0xf | CMEM_FLAG_REUSE_ANY);
    size = 128 * 1024;
    big = cmem_client_alloc_region(any, &size, size);
    cmem_client_free_region(any, big);
    size = 20 * 1024;
    EXPECT_EQ(big, cmem_client_alloc_region(any, &size, 64 * 1024));
    // With the flag the oversized region is accepted, and its full 128 KiB is reported back
    // through the size.
    EXPECT_EQ(128u * 1024, size);
    cmem_client_free_region(any, big);
    cmem_client_destroy(any);
    cmem_client_destroy(plain);
}

TEST_F(Cmem, UnmappingTheHighestWindowMakesTheTailReclaimable)
{
    cmem_client* client = gpu_client(0xf);
    uint64_t size = 64 * 1024;
    cmem_region_desc* desc = cmem_client_alloc_region(client, &size, size);
    cmem_window_view* low = cmem_client_map(client, desc, 0, 32 * 1024);
    cmem_window_view* high = cmem_client_map(client, desc, 32 * 1024, 32 * 1024);
    ASSERT_NE(nullptr, low);
    ASSERT_NE(nullptr, high);
    EXPECT_NE(low, high);
    uint64_t used = 16 * 1024;
    // The reclaimable tail begins at the used size or at the end of the highest mapped window,
    // whichever is larger. With 64 KiB committed and 16 KiB used: both windows mapped gives 64 -
    // 64 = 0, the low one alone 64 - 32 = 32 KiB, and none 64 - 16 = 48 KiB.
    ASSERT_EQ(0, cmem_client_commit(client, desc, &used));
    cmem_region* region = cmem_region_of(desc);
    EXPECT_EQ(0u, region->reclaimable) << "the mapped windows keep the tail";
    cmem_client_unmap(client, high);
    EXPECT_EQ(32u * 1024, region->mapped_end);
    EXPECT_EQ(32u * 1024, region->reclaimable);
    cmem_client_unmap(client, low);
    EXPECT_EQ(48u * 1024, region->reclaimable);
    cmem_client_free_region(client, desc);
    cmem_client_destroy(client);
}

TEST_F(Cmem, IdleCounterSaturatesAndIsSharedSafelyBetweenThreads)
{
    cmem_manager_lock(manager);
    // A check that reports activity resets the counter, and each one without activity adds 1 until
    // it stays at 3. The counter is read without naming a manager: it is shared by the whole
    // process.
    cmem_reclaim_check(manager, 1);
    EXPECT_EQ(0u, cmem_idle_counter());
    for (uint32_t expected : {1u, 2u, 3u, 3u}) {
        cmem_reclaim_check(manager, 0);
        EXPECT_EQ(expected, cmem_idle_counter());
    }
    cmem_manager_unlock(manager);

    // Two managers' checks at once: the counter never leaves 0..3.
    cctx_context* second = static_cast<cctx_context*>(calloc(1, sizeof(cctx_context)));
    cctx_channels_reset(second);
    ASSERT_NE(0, cmem_manager_init(second, &second->memory.manager));
    std::atomic<bool> out_of_range{false};
    // Each thread holds the lock of its own manager only, so the two locks do not keep the threads
    // apart and the shared counter has to cope by itself. The result goes into an atomic flag that
    // is checked after the joins.
    auto hammer = [&](cmem_manager* m, uint32_t activity_every) {
        for (uint32_t i = 0; i < 20000; ++i) {
            cmem_manager_lock(m);
            cmem_reclaim_check(m, i % activity_every == 0 ? 1 : 0);
            if (cmem_idle_counter() > 3) {
                out_of_range = true;
            }
            cmem_manager_unlock(m);
        }
    };
    // Activity on every 7th and every 5th check leaves runs of 6 and 4 idle checks, long enough
    // for either thread to reach the limit of 3, while the resets fall at shifting moments.
    std::thread a(hammer, manager, 7u);
    std::thread b(hammer, &second->memory.manager, 5u);
    a.join();
    b.join();
    EXPECT_FALSE(out_of_range.load());
    // Both threads have been joined, so nobody uses the second manager any more. It lives inside
    // the context and has to end before that memory is freed.
    cmem_manager_term(second, &second->memory.manager);
    free(second);
}

}  // namespace

namespace {

TEST_F(Cmem, FlushAndInvalidateActOnlyForCpuCachedMemory)
{
    const uint32_t sync_request = Kmd::CMD_MEM_SYNC;
    for (uint64_t cached : {uint64_t{0}, CMEM_FLAG_CPU_CACHED}) {
        cmem_heap heap;
        ASSERT_EQ(0, cmem_heap_init(&heap, context, 12, kDefaultFlags | cached));
        cmem_handle h;
        ASSERT_EQ(0, cmem_heap_alloc(&heap, &h, 256, 0));
        EXPECT_EQ(0u, h.address % (cached ? 64 : 8)) << "cached clients get cache-line alignment";
        cmem_mapping map;
        ASSERT_EQ(0, cmem_handle_map(&h, &map));
        size_t syncs = kmdLog.Count(sync_request);
        __atomic_store_n(&context->memory.activity, 0, __ATOMIC_RELAXED);
        cmem_map_flush(&map);
        cmem_map_invalidate(&map);
        EXPECT_EQ(1u, context->memory.activity);
        // Flush and invalidate send one request between them for cached memory, not one each, and
        // none for uncached memory. Activity is marked in both cases.
        EXPECT_EQ(syncs + (cached ? 1 : 0), kmdLog.Count(sync_request)) << "cached " << cached;
        cmem_map_release(&map);
        cmem_handle_free(&h);
        cmem_heap_term(&heap);
    }
}

}  // namespace
