// Handle casts, pNext search and the result table.
#include <gtest/gtest.h>

#include <cstdint>

#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"

namespace {

// Four-byte alignment lets this object follow the 8-byte loader word directly, and the non-zero
// default shows that the wrapper really constructed it.
struct Plain {
    uint32_t value = 7;
};

// An alignment wider than the loader word pushes the object to offset 64 and exposes any cast that
// assumes a fixed 8-byte step.
struct alignas(64) Wide {
    uint32_t value = 9;
};

TEST(DispatchableObject, LoaderWordHoldsMagicAndObjectFollowsAtItsAlignment)
{
    Core::DispatchableObject<Plain> plain;
    // The wrapper takes on the 64-byte alignment of its member, so the raw storage must have it
    // too; placement new then calls for an explicit destructor call at the end.
    alignas(64) unsigned char storage[sizeof(Core::DispatchableObject<Wide>)];
    auto* wide = ::new (storage) Core::DispatchableObject<Wide>();

    uint64_t word = 0;
    std::memcpy(&word, &plain, sizeof(word));
    EXPECT_EQ(word, 0x01CDC0DEULL);
    std::memcpy(&word, wide, sizeof(word));
    EXPECT_EQ(word, 0x01CDC0DEULL);

    EXPECT_EQ(reinterpret_cast<uintptr_t>(plain.GetObject()) - reinterpret_cast<uintptr_t>(&plain), 8u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(wide->GetObject()) - reinterpret_cast<uintptr_t>(wide), 64u);
    EXPECT_EQ(plain.GetObject()->value, 7u);
    EXPECT_EQ(wide->GetObject()->value, 9u);
    wide->~DispatchableObject<Wide>();
}

TEST(ApiObjectCast, DispatchableHandlesSkipTheLoaderWordAndNullStaysNull)
{
    Core::DispatchableObject<Plain> plain;
    auto device = reinterpret_cast<VkDevice>(&plain);
    EXPECT_EQ(Core::ApiObjectCast<Plain*>(device), plain.GetObject());
    EXPECT_EQ(Core::ApiObjectCast<Plain*>(static_cast<VkDevice>(VK_NULL_HANDLE)), nullptr);
    // Null has to be caught before the offset is added, or this handle would come back as address
    // 64.
    EXPECT_EQ(Core::ApiObjectCast<Wide*>(static_cast<VkCommandBuffer>(VK_NULL_HANDLE)), nullptr);

    alignas(64) unsigned char storage[sizeof(Core::DispatchableObject<Wide>)];
    auto* wide = ::new (storage) Core::DispatchableObject<Wide>();
    auto commandBuffer = reinterpret_cast<VkCommandBuffer>(wide);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Core::ApiObjectCast<Wide*>(commandBuffer)),
              reinterpret_cast<uintptr_t>(wide) + 64);
    // This cast stops at the wrapper, loader word included, while ApiObjectCast goes on to the
    // object inside.
    EXPECT_EQ(Core::ApiObjectCastDispatchable<Wide>(commandBuffer), wide);
    wide->~DispatchableObject<Wide>();

    // A non-dispatchable handle is the object's own address, with no wrapper to skip. The uint64_t
    // case below matters because Vulkan defines such handles as 64-bit integers on 32-bit
    // platforms.
    Plain object;
    auto buffer = reinterpret_cast<VkBuffer>(&object);
    EXPECT_EQ(Core::ApiObjectCast<Plain*>(buffer), &object);
    EXPECT_EQ(Core::ApiObjectCast<Plain*>(static_cast<VkBuffer>(VK_NULL_HANDLE)), nullptr);
    EXPECT_EQ(Core::ApiObjectCast<Plain*>(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&object))), &object);

    static_assert(Core::IsDispatchable<VkInstance>() && Core::IsDispatchable<VkPhysicalDevice>() &&
                  Core::IsDispatchable<VkDevice>() && Core::IsDispatchable<VkQueue>() &&
                  Core::IsDispatchable<VkCommandBuffer>());
    static_assert(!Core::IsDispatchable<VkBuffer>() && !Core::IsDispatchable<VkFence>() &&
                  !Core::IsDispatchable<uint64_t>() && !Core::IsDispatchable<Plain*>());
}

TEST(FindExtStruct, FirstMatchOfTheChainIncludingTheStartWins)
{
    // Linked back to front, the chain reads first, other, second. A search from first stops at
    // first, one from other reaches second, and a type that is not in the chain runs to the null
    // pNext.
    VkRenderPassMultiviewCreateInfo second{};
    second.sType = VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO;
    second.subpassCount = 2;
    VkMemoryBarrier2 other{};
    other.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    other.pNext = &second;
    VkRenderPassMultiviewCreateInfo first{};
    first.sType = VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO;
    first.pNext = &other;
    first.subpassCount = 1;

    EXPECT_EQ(Core::FindExtStruct<VkRenderPassMultiviewCreateInfo>(static_cast<const void*>(&first)), &first);
    EXPECT_EQ(Core::FindExtStruct<VkRenderPassMultiviewCreateInfo>(static_cast<void*>(&other)), &second);
    EXPECT_EQ(Core::FindExtStruct<VkMemoryBarrier2>(static_cast<void*>(&first)), &other);
    EXPECT_EQ(Core::FindExtStruct<VkPipelineRenderingCreateInfo>(static_cast<void*>(&first)), nullptr);
    EXPECT_EQ(Core::FindExtStruct<VkMemoryBarrier2>(static_cast<const void*>(nullptr)), nullptr);
}

TEST(ConvertErrorCodeToVkResult, WholeTable)
{
    // The index is the ErrorCode and the entry its VkResult: code 1 gives -2 (out of device
    // memory), code 2 gives -1 (out of host memory). Codes 2 to 7 share one result, as do 13 and
    // 20, so the mapping cannot be inverted.
    const int32_t expected[23] = {0,  -2, -1, -1, -1, -1,          -1,          -1, -5,         -6, -7, -8,
                                  -1000072003, -4, 2, 1, 5, -1000000000, -3, 1000297000, -4, -1000001004, -13};
    for (uint32_t code = 0; code < 23; ++code) {
        EXPECT_EQ(Core::ConvertErrorCodeToVkResult(static_cast<ErrorCode>(code)), expected[code]) << "code " << code;
    }
}

}  // namespace
