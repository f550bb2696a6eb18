// Private data slots of a device.
#include <gtest/gtest.h>

#include <thread>

#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/vulkan/api/tests/test_device.h"

namespace {

// Drives the private data entry points directly, on a device created inside each test, and uses
// two counting allocators to see whose memory a slot takes. One test feeds creation bad input and
// expects a refusal that allocates nothing. The other makes one slot through the application's
// callbacks and one through the device's, stores and reads values by handle, and ends with both
// allocators back at their earlier live counts.
class PrivateDataTest : public InstanceWithCountedAllocators {
protected:
    // Valid as it stands; the tests copy it and spoil one field, so a refusal can only come from
    // that field.
    VkPrivateDataSlotCreateInfo m_info{VK_STRUCTURE_TYPE_PRIVATE_DATA_SLOT_CREATE_INFO, nullptr, 0};
};

TEST_F(PrivateDataTest, CreateInfoAndCallbacksAreChecked)
{
    DeviceWithExtensions device(m_gpu, m_deviceAllocator, {});
    VkPrivateDataSlot slot = VK_NULL_HANDLE;
    VkPrivateDataSlotCreateInfo wrongType = m_info;
    wrongType.sType = VK_STRUCTURE_TYPE_DEVICE_PRIVATE_DATA_CREATE_INFO;
    EXPECT_EQ(vkCreatePrivateDataSlot(device.Handle(), &wrongType, nullptr, &slot), VK_ERROR_OUT_OF_HOST_MEMORY);
    VkPrivateDataSlotCreateInfo flagged = m_info;
    flagged.flags = 1;
    EXPECT_EQ(vkCreatePrivateDataSlot(device.Handle(), &flagged, nullptr, &slot), VK_ERROR_OUT_OF_HOST_MEMORY);
    VkAllocationCallbacks noFree = m_appAllocator.callbacks;
    noFree.pfnFree = nullptr;
    EXPECT_EQ(vkCreatePrivateDataSlot(device.Handle(), &m_info, &noFree, &slot), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(vkCreatePrivateDataSlot(device.Handle(), &m_info, nullptr, nullptr), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(vkCreatePrivateDataSlot(VK_NULL_HANDLE, &m_info, nullptr, &slot), VK_ERROR_OUT_OF_HOST_MEMORY);
    // The slot began as null, so this catches a refused call that leaves a handle behind.
    EXPECT_EQ(slot, VK_NULL_HANDLE);
    // Only the call with noFree was given these callbacks, so no request here means they were
    // checked before use.
    EXPECT_TRUE(m_appAllocator.Requests().empty());
}

TEST_F(PrivateDataTest, ValuesPerHandleThroughTheChosenCallbacks)
{
    DeviceWithExtensions device(m_gpu, m_deviceAllocator, {});
    // The device has its own allocations, so the later checks compare with this count and not with
    // zero.
    const size_t deviceLiveBefore = m_deviceAllocator.LiveCount();

    VkPrivateDataSlot appSlot = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreatePrivateDataSlot(device.Handle(), &m_info, &m_appAllocator.callbacks, &appSlot), VK_SUCCESS);
    EXPECT_GT(m_appAllocator.LiveCount(), 0u);
    EXPECT_EQ(m_appAllocator.Requests().front().scope, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    EXPECT_EQ(m_deviceAllocator.LiveCount(), deviceLiveBefore);

    VkPrivateDataSlot deviceSlot = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreatePrivateDataSlotEXT(device.Handle(), &m_info, nullptr, &deviceSlot), VK_SUCCESS);
    EXPECT_GT(m_deviceAllocator.LiveCount(), deviceLiveBefore);

    EXPECT_EQ(vkSetPrivateData(device.Handle(), VK_OBJECT_TYPE_BUFFER, 0x1000, appSlot, 11), VK_SUCCESS);
    // Same handle and slot as the line above, so 12 replaces 11 although the type differs.
    EXPECT_EQ(vkSetPrivateData(device.Handle(), VK_OBJECT_TYPE_IMAGE, 0x1000, appSlot, 12), VK_SUCCESS);
    EXPECT_EQ(vkSetPrivateDataEXT(device.Handle(), VK_OBJECT_TYPE_BUFFER, 0x1000, deviceSlot, 99), VK_SUCCESS);
    EXPECT_EQ(vkSetPrivateData(device.Handle(), VK_OBJECT_TYPE_BUFFER, 0x1000, VK_NULL_HANDLE, 1),
              VK_ERROR_OUT_OF_HOST_MEMORY);

    // A nonzero start value shows that each read really writes its result, also the 0 of an unset
    // handle.
    uint64_t value = 77;
    vkGetPrivateData(device.Handle(), VK_OBJECT_TYPE_FENCE, 0x1000, appSlot, &value);
    EXPECT_EQ(value, 12u) << "the object type is not part of the key";
    vkGetPrivateDataEXT(device.Handle(), VK_OBJECT_TYPE_BUFFER, 0x1000, deviceSlot, &value);
    EXPECT_EQ(value, 99u);
    vkGetPrivateData(device.Handle(), VK_OBJECT_TYPE_BUFFER, 0x2000, appSlot, &value);
    EXPECT_EQ(value, 0u) << "a handle never set reads 0";

    // Many threads on one slot: the slot's mutex keeps the map whole.
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < 4; ++t) {
        // The loop variable t is copied because it changes while the threads run; the rest is
        // captured by reference and outlives them through the join below.
        threads.emplace_back([&, t]() {
            for (uint64_t i = 0; i < 200; ++i) {
                // Each thread has its own keys, 3000 to 3199 for t = 3, so every read must return
                // the value just written.
                vkSetPrivateData(device.Handle(), VK_OBJECT_TYPE_BUFFER, t * 1000 + i, appSlot, i + 1);
                uint64_t read = 0;
                vkGetPrivateData(device.Handle(), VK_OBJECT_TYPE_BUFFER, t * 1000 + i, appSlot, &read);
                EXPECT_EQ(read, i + 1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    vkDestroyPrivateDataSlot(device.Handle(), appSlot, &m_appAllocator.callbacks);
    EXPECT_EQ(m_appAllocator.LiveCount(), 0u);
    vkDestroyPrivateDataSlotEXT(device.Handle(), deviceSlot, nullptr);
    EXPECT_EQ(m_deviceAllocator.LiveCount(), deviceLiveBefore);
}

}  // namespace
