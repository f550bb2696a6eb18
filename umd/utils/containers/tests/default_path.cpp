#include "umd/utils/containers/tests/default_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "umd/utils/containers/host_mem_allocator.h"

namespace ContainerTest {
DefaultPath g_defaultPath;
}  // namespace ContainerTest

using ContainerTest::g_defaultPath;

namespace {

// Blocks are filled with garbage so that value-initialisation shows.
void* VKAPI_PTR StandInAlloc(void*, size_t size, size_t alignment, VkSystemAllocationScope scope)
{
    g_defaultPath.allocs.push_back({size, alignment, scope});
    if (g_defaultPath.refuse) {
        return nullptr;
    }
    const size_t align = alignment < 16 ? 16 : alignment;
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
    // 24 bytes at alignment 8 become 32 at 16, and 0 bytes still get 16.
    void* block = std::aligned_alloc(align, (size / align + 1) * align);
    std::memset(block, 0x5A, (size / align + 1) * align);
    g_defaultPath.live[block] = size;
    return block;
}

void VKAPI_PTR StandInFree(void*, void* memory)
{
    ++g_defaultPath.frees;
    if (memory == nullptr) {
        ++g_defaultPath.nullFrees;
        return;
    }
    EXPECT_EQ(g_defaultPath.live.erase(memory), 1U) << "released a block the path never handed out";
    std::free(memory);
}

const Core::HostDefaultCallbacks kStandIn = {&StandInAlloc, &StandInFree};

// Registered as the memory manager registers its own, before any test runs.
struct RegisterStandIn {
    RegisterStandIn() { Core::HostMemAllocatorCommon::RegisterDefaultCallbacks(&kStandIn); }
} g_registerStandIn;

}  // namespace

const Core::HostDefaultCallbacks* ContainerTest::StandInCallbacks()
{
    return &kStandIn;
}
