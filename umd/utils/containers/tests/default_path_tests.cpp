// The paths of the host allocator that use the driver's default callbacks.
// The real callbacks belong to the memory manager, which this test binary
// does not link; the stand-ins below record what reaches them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/tests/test_allocator.h"
#include "umd/utils/containers/vector.h"

namespace {

struct DefaultCall {
    uint64_t size;
    uint64_t alignment;
    VkSystemAllocationScope scope;
};

std::vector<DefaultCall> g_defaultAllocs;
std::map<void*, void*> g_defaultLive;
uint64_t g_defaultFrees = 0;
uint64_t g_defaultNullFrees = 0;

}  // namespace

void* VKAPI_PTR Core::HostMemAllocatorCommon::DefaultAllocFunc(void*, size_t size, size_t alignment,
                                                               VkSystemAllocationScope scope)
{
    g_defaultAllocs.push_back({size, alignment, scope});
    const size_t align = alignment < 16 ? 16 : alignment;
    void* block = std::aligned_alloc(align, (size / align + 1) * align);
    std::memset(block, 0x5A, (size / align + 1) * align);
    g_defaultLive[block] = block;
    return block;
}

void VKAPI_PTR Core::HostMemAllocatorCommon::DefaultFreeFunc(void*, void* memory)
{
    ++g_defaultFrees;
    if (memory == nullptr) {
        ++g_defaultNullFrees;
        return;
    }
    EXPECT_EQ(g_defaultLive.erase(memory), 1u);
    std::free(memory);
}

namespace {

class DefaultPath : public testing::Test {
protected:
    void SetUp() override
    {
        g_defaultAllocs.clear();
        g_defaultFrees = 0;
        g_defaultNullFrees = 0;
    }
    void TearDown() override { EXPECT_TRUE(g_defaultLive.empty()); }
};

TEST_F(DefaultPath, DefaultConstructedAllocatorUsesTheDefaultsWithoutScope)
{
    const Core::HostMemAllocator allocator;
    EXPECT_EQ(allocator.GetUserData(), nullptr);
    EXPECT_EQ(allocator.GetAllocationFunction(), &Core::HostMemAllocatorCommon::DefaultAllocFunc);
    EXPECT_EQ(allocator.GetFreeFunction(), &Core::HostMemAllocatorCommon::DefaultFreeFunc);

    Utils::Vector<uint64_t, const Core::HostMemAllocator> v(allocator);
    ASSERT_TRUE(v.PushBack(7));
    ASSERT_EQ(g_defaultAllocs.size(), 1u);
    EXPECT_EQ(g_defaultAllocs[0].scope, VK_SYSTEM_ALLOCATION_SCOPE_MAX_ENUM);
    EXPECT_EQ(g_defaultAllocs[0].size, 16u);
}

TEST_F(DefaultPath, ArrayMemoryNeverTouchesTheApplicationCallbacks)
{
    ContainerTest::TestAllocator app;
    const Core::HostMemAllocator owner = app.Allocator();  // e.g. the image's allocator
    (void)owner;

    void** pointers = Core::HostMemAllocator::NewArrayMemory<void*>(4);
    ASSERT_NE(pointers, nullptr);
    ASSERT_EQ(g_defaultAllocs.size(), 1u);
    EXPECT_EQ(g_defaultAllocs[0].size, 4 * sizeof(void*));
    EXPECT_EQ(g_defaultAllocs[0].alignment, alignof(void*));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pointers[i], nullptr);  // value-initialised over garbage
    }
    Core::HostMemAllocator::DeleteArrayMemory(pointers, 4);
    EXPECT_EQ(g_defaultFrees, 1u);

    // The same size test as NewArray: nothing is asked for.
    EXPECT_EQ(Core::HostMemAllocator::NewArrayMemory<VkSubmitInfo2>(uint64_t(1) << 58), nullptr);
    EXPECT_EQ(g_defaultAllocs.size(), 1u);

    // Unlike DeleteArray, a null array is not handed on.
    Core::HostMemAllocator::DeleteArrayMemory<void*>(nullptr, 0);
    EXPECT_EQ(g_defaultNullFrees, 0u);
    EXPECT_EQ(app.Allocations(), 0u);
}

}  // namespace
