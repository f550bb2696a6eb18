// The pipeline memory allocator over a device-memory allocator that counts
// every call: what is asked of the device, what is synced and when, and
// that destruction frees each block once with the usage it was made for.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/shader/stage/pipeline_memory_allocator.h"

namespace PipelineMemoryTest {

// The mutable lists let the const Alloc, the const Free and the sync hook log each call. A test
// then compares the lists with what it asked of the allocator.
struct CountingDevMem {
    struct Request {
        Core::DevMemTypes type;
        uint64_t size;
        uint32_t alignment;
        uint8_t sysCache;
        uint32_t usage;
    };
    uint32_t Alloc(Core::DevMemTypes type, uint64_t size, uint32_t alignment, Core::DeviceMemory*& out,
                   const Core::DevMemAllocInfo* info) const
    {
        // The request is logged before the failure check, so a refused one counts too. An empty
        // list therefore proves that the device was never asked.
        requests.push_back({type, size, alignment, info->sysCache, info->usageType});
        if (fail) {
            out = nullptr;
            return 1;
        }
        // The block comes from plain new and not from the test's host allocator, so the host
        // failure counts hit the allocator's own lists.
        out = new Core::DeviceMemory();
        out->Init(type, size, alignment, false);
        return 0;
    }
    void Free(Core::DeviceMemory& memory, const Core::DevMemAllocInfo* info) const
    {
        // The address is taken before the delete. Afterwards it serves only to be compared with
        // the pointers a test kept, and must not be dereferenced.
        frees.emplace_back(&memory, info->usageType);
        delete &memory;
    }
    bool fail = false;
    mutable std::vector<Request> requests;
    mutable std::vector<std::pair<const Core::DeviceMemory*, uint32_t>> frees;
    mutable std::vector<std::pair<const Core::DeviceMemory*, uint32_t>> syncs;
};

// This overload sits in the namespace of CountingDevMem, where argument-dependent lookup finds it
// for an unqualified call in the allocator template. It only records the block and the size.
void SyncPipelineMemoryToGpu(const CountingDevMem& devMem, Core::DeviceMemory& memory, uint32_t size)
{
    devMem.syncs.emplace_back(&memory, size);
}

using Allocator = Core::PipelineMemoryAllocatorBase<CountingDevMem>;

// Both members outlive an Allocator made inside a test body, so a test can still read the lists
// after the allocator is destroyed.
struct PipelineMemoryAllocatorTest : ::testing::Test {
    TestSupport::HostAllocator host;
    CountingDevMem devMem;
};

TEST_F(PipelineMemoryAllocatorTest, InitNeedsADeviceMemoryAllocator)
{
    Allocator none(host.allocator, nullptr);
    EXPECT_EQ(none.Init(), EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(none.Alloc(64, 8, Core::DEV_MEM_TYPE_INTERNAL, 4), nullptr);

    Allocator allocator(host.allocator, &devMem);
    // This allocator has a device but no Init yet. The null must come before any request goes out,
    // which the empty list confirms.
    EXPECT_EQ(allocator.Alloc(64, 8, Core::DEV_MEM_TYPE_INTERNAL, 4), nullptr) << "no block before Init";
    EXPECT_TRUE(devMem.requests.empty());
    EXPECT_EQ(allocator.Init(), EC_SUCCESS);
}

TEST_F(PipelineMemoryAllocatorTest, SizeZeroAsksNothingOfTheDevice)
{
    Allocator allocator(host.allocator, &devMem);
    ASSERT_EQ(allocator.Init(), EC_SUCCESS);
    // A null result alone could also mean a refused request; the empty request list tells the two
    // apart.
    EXPECT_EQ(allocator.Alloc(0, 64, Core::DEV_MEM_TYPE_INTERNAL, 4), nullptr);
    EXPECT_TRUE(devMem.requests.empty());
    EXPECT_EQ(allocator.GetAllocationCount(), 0u);
}

TEST_F(PipelineMemoryAllocatorTest, AllocPassesTypeSizeAlignmentAndUsage)
{
    Allocator allocator(host.allocator, &devMem);
    ASSERT_EQ(allocator.Init(), EC_SUCCESS);
    Core::DeviceMemory* pso = allocator.Alloc(660, 64, Core::DEV_MEM_TYPE_INTERNAL, 4);
    Core::DeviceMemory* ubo = allocator.Alloc(48, 4, Core::DEV_MEM_TYPE_INTERNAL, 3);
    ASSERT_NE(pso, nullptr);
    ASSERT_NE(ubo, nullptr);
    ASSERT_EQ(devMem.requests.size(), 2u);
    EXPECT_EQ(devMem.requests[0].type, Core::DEV_MEM_TYPE_INTERNAL);
    EXPECT_EQ(devMem.requests[0].size, 660u);
    EXPECT_EQ(devMem.requests[0].alignment, 64u);
    // Alloc has no parameter for this flag, so the allocator itself must set it in the info it
    // passes down.
    EXPECT_EQ(devMem.requests[0].sysCache, 1u);
    EXPECT_EQ(devMem.requests[0].usage, 4u);
    EXPECT_EQ(devMem.requests[1].usage, 3u);
    // CountingDevMem::Alloc does not store the usage in the block, so the value read back here was
    // put there by the allocator.
    EXPECT_EQ(pso->GetMemoryUsageType(), 4u);
    EXPECT_EQ(ubo->GetMemoryUsageType(), 3u);
}

TEST_F(PipelineMemoryAllocatorTest, DeviceMemoryExhaustedGivesNull)
{
    Allocator allocator(host.allocator, &devMem);
    ASSERT_EQ(allocator.Init(), EC_SUCCESS);
    // The device refuses only after Init succeeded. The refused block must not enter the
    // allocation list, hence the count of 0.
    devMem.fail = true;
    EXPECT_EQ(allocator.Alloc(136, 8, Core::DEV_MEM_TYPE_INTERNAL, 4), nullptr);
    EXPECT_EQ(allocator.GetAllocationCount(), 0u);
}

// Every block of a syncing type is synced once over its requested size by
// the first Sync after it was made; the growable types never are.
TEST_F(PipelineMemoryAllocatorTest, SyncCoversPendingBlocksOnceAndSkipsUnsyncedTypes)
{
    Allocator allocator(host.allocator, &devMem);
    ASSERT_EQ(allocator.Init(), EC_SUCCESS);
    Core::DeviceMemory* a = allocator.Alloc(660, 64, Core::DEV_MEM_TYPE_INTERNAL, 4);
    // The two types without a sync are placed between two that have one, so the expected list
    // shows both the skipping and the kept order: 660 bytes, then 256.
    Core::DeviceMemory* lazy = allocator.Alloc(100, 8, Core::DEV_MEM_TYPE_LAZY, 4);
    Core::DeviceMemory* coherent = allocator.Alloc(100, 8, Core::DEV_MEM_TYPE_GROWABLE, 4);
    Core::DeviceMemory* code = allocator.Alloc(256, 128, Core::DEV_MEM_TYPE_SHADER_CODE, 4);
    ASSERT_NE(lazy, nullptr);
    ASSERT_NE(coherent, nullptr);
    allocator.Sync();
    const std::vector<std::pair<const Core::DeviceMemory*, uint32_t>> first = {{a, 660}, {code, 256}};
    EXPECT_EQ(devMem.syncs, first);

    allocator.Sync();
    EXPECT_EQ(devMem.syncs, first) << "a second Sync with nothing new syncs nothing";

    // Only this block is pending now, so the list grows from 2 entries to 3 and the last one
    // covers 32 bytes.
    Core::DeviceMemory* later = allocator.Alloc(32, 32, Core::DEV_MEM_TYPE_INTERNAL, 3);
    allocator.Sync();
    ASSERT_EQ(devMem.syncs.size(), 3u);
    EXPECT_EQ(devMem.syncs[2], (std::pair<const Core::DeviceMemory*, uint32_t>(later, 32)));
}

TEST_F(PipelineMemoryAllocatorTest, DestructionFreesEachBlockOnceWithItsUsage)
{
    std::vector<std::pair<const Core::DeviceMemory*, uint32_t>> made;
    {
        Allocator allocator(host.allocator, &devMem);
        ASSERT_EQ(allocator.Init(), EC_SUCCESS);
        made.emplace_back(allocator.Alloc(660, 64, Core::DEV_MEM_TYPE_INTERNAL, 4), 4);
        made.emplace_back(allocator.Alloc(48, 4, Core::DEV_MEM_TYPE_INTERNAL, 3), 3);
        made.emplace_back(allocator.Alloc(64, 8, Core::DEV_MEM_TYPE_LAZY, 2), 2);
        allocator.Sync();
        EXPECT_TRUE(devMem.frees.empty());
    }
    // Comparing whole vectors checks the number of frees, the usages 4, 3 and 2, and that blocks
    // are freed in the order they were made.
    EXPECT_EQ(devMem.frees, made);
    EXPECT_EQ(host.Live(), 0);
}

// The host lists failing at each point: a block the allocation list cannot
// take is given back at once; one the pending list cannot take is reported
// as null but still freed, once, with the allocator.
TEST_F(PipelineMemoryAllocatorTest, HostListFailures)
{
    {
        Allocator allocator(host.allocator, &devMem);
        ASSERT_EQ(allocator.Init(), EC_SUCCESS);
        // The device block already exists when the list fails to grow, so Alloc has to free it
        // itself. The count is still 1 after the scope ends, which rules out a second free by the
        // destructor.
        host.FailNext(1);
        EXPECT_EQ(allocator.Alloc(660, 64, Core::DEV_MEM_TYPE_INTERNAL, 4), nullptr);
        ASSERT_EQ(devMem.frees.size(), 1u);
        EXPECT_EQ(allocator.GetAllocationCount(), 0u);
    }
    EXPECT_EQ(devMem.frees.size(), 1u);

    devMem.frees.clear();
    devMem.requests.clear();
    {
        Allocator allocator(host.allocator, &devMem);
        ASSERT_EQ(allocator.Init(), EC_SUCCESS);
        host.FailAfter(1);  // the allocation list grows, the pending list does not
        EXPECT_EQ(allocator.Alloc(660, 64, Core::DEV_MEM_TYPE_INTERNAL, 3), nullptr);
        host.FailNone();
        // The caller got null, yet the block is in the allocation list and stays owned by the
        // allocator. It never became pending, so Sync passes it over, and the destructor frees it
        // with usage 3.
        EXPECT_EQ(allocator.GetAllocationCount(), 1u);
        EXPECT_TRUE(devMem.frees.empty());
        allocator.Sync();
        EXPECT_TRUE(devMem.syncs.empty());
    }
    ASSERT_EQ(devMem.frees.size(), 1u);
    EXPECT_EQ(devMem.frees[0].second, 3u);
    EXPECT_EQ(host.Live(), 0);
}

}  // namespace PipelineMemoryTest
