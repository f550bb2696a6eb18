// The paths of the host allocator that use the driver's default callbacks.
// They reach the stand-in callbacks of default_path.cpp.
#include <gtest/gtest.h>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/tests/default_path.h"
#include "umd/utils/containers/tests/test_allocator.h"
#include "umd/utils/containers/utils_parray.h"
#include "umd/utils/containers/vector.h"

using ContainerTest::g_defaultPath;

namespace {

class DefaultPath : public testing::Test {
protected:
    void SetUp() override
    {
        g_defaultPath = ContainerTest::DefaultPath{};
    }
    void TearDown() override { EXPECT_TRUE(g_defaultPath.live.empty()); }
};

TEST_F(DefaultPath, DefaultConstructedAllocatorUsesTheDefaultsWithoutScope)
{
    const Core::HostMemAllocator allocator;
    EXPECT_EQ(allocator.GetUserData(), nullptr);
    EXPECT_EQ(allocator.GetAllocationFunction(), ContainerTest::StandInCallbacks()->allocate);
    EXPECT_EQ(allocator.GetFreeFunction(), ContainerTest::StandInCallbacks()->free);

    Utils::Vector<uint64_t, const Core::HostMemAllocator> v(allocator);
    ASSERT_TRUE(v.PushBack(7));
    ASSERT_EQ(g_defaultPath.allocs.size(), 1u);
    EXPECT_EQ(g_defaultPath.allocs[0].scope, VK_SYSTEM_ALLOCATION_SCOPE_MAX_ENUM);
    EXPECT_EQ(g_defaultPath.allocs[0].size, 16u);
}

TEST_F(DefaultPath, ArrayMemoryNeverTouchesTheApplicationCallbacks)
{
    ContainerTest::TestAllocator app;
    const Core::HostMemAllocator owner = app.Allocator();  // e.g. the image's allocator
    (void)owner;

    void** pointers = Core::HostMemAllocator::NewArrayMemory<void*>(4);
    ASSERT_NE(pointers, nullptr);
    ASSERT_EQ(g_defaultPath.allocs.size(), 1u);
    EXPECT_EQ(g_defaultPath.allocs[0].size, 4 * sizeof(void*));
    EXPECT_EQ(g_defaultPath.allocs[0].alignment, alignof(void*));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pointers[i], nullptr);  // value-initialised over garbage
    }
    Core::HostMemAllocator::DeleteArrayMemory(pointers, 4);
    EXPECT_EQ(g_defaultPath.frees, 1u);

    // The same size test as NewArray: nothing is asked for.
    EXPECT_EQ(Core::HostMemAllocator::NewArrayMemory<VkSubmitInfo2>(uint64_t(1) << 58), nullptr);
    EXPECT_EQ(g_defaultPath.allocs.size(), 1u);

    // Unlike DeleteArray, a null array is not handed on.
    Core::HostMemAllocator::DeleteArrayMemory<void*>(nullptr, 0);
    EXPECT_EQ(g_defaultPath.nullFrees, 0u);
    EXPECT_EQ(app.Allocations(), 0u);
}

// The memory manager lies above this folder and registers its callbacks;
// before it does (or in a program without it) every default request is
// refused, whichever path makes it, and a later registration takes effect
// for allocators built after it.
TEST_F(DefaultPath, WithoutRegisteredCallbacksEveryDefaultRequestIsRefused)
{
    Core::HostMemAllocatorCommon::RegisterDefaultCallbacks(nullptr);
    {
        const Core::HostMemAllocator allocator;
        EXPECT_NE(allocator.GetAllocationFunction(), ContainerTest::StandInCallbacks()->allocate);
        EXPECT_EQ(allocator.Allocate(16, 8), nullptr);
        EXPECT_EQ(allocator.NewObject<uint64_t>(), nullptr);
        allocator.Free(nullptr);
        EXPECT_EQ(Core::HostMemAllocator::NewArrayMemory<void*>(4), nullptr);
        UtilspArray array{};
        EXPECT_NE(UtilspArrayInit(&array, sizeof(void*), 4), 0);
        EXPECT_EQ(Core::HostMemAllocatorCommon::DefaultAllocFunc(nullptr, 1, 1, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT),
                  nullptr);
        Core::HostMemAllocatorCommon::DefaultFreeFunc(nullptr, nullptr);
    }
    Core::HostMemAllocatorCommon::RegisterDefaultCallbacks(ContainerTest::StandInCallbacks());
    EXPECT_TRUE(g_defaultPath.allocs.empty());
    EXPECT_EQ(g_defaultPath.frees, 0u);

    const Core::HostMemAllocator allocator;
    void* block = allocator.Allocate(24, 8);
    EXPECT_NE(block, nullptr);
    allocator.Free(block);
    EXPECT_EQ(g_defaultPath.allocs.size(), 1u);
}

}  // namespace
