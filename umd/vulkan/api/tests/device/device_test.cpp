// Logical devices on the emulated GPU: the kernel context and its
// configuration, one kernel queue per queue, the queue getters, and a
// teardown that gives every kernel object and host allocation back.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/kmd/kmd_command_log.h"
#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/utils/testsupport/environment.h"
#include "umd/utils/testsupport/vulkan_setup.h"
#include "platform/uapi/kmd_abi.h"

namespace {

// The instance lives in m_allocator for the whole test, while the tests create their own devices.
// A device made with m_allocator must be gone before TearDown, which expects no live block. The
// emulated kernel device is a member, so it outlasts TearDown and the instance is destroyed while
// it is still in place.
class DeviceTest : public testing::Test {
protected:
    // The commands this test sends, counted from its fixture's start.
    KmdCommandLog kmdLog;

    void SetUp() override
    {
        const TestSupport::InstanceCreateInfo info;
        ASSERT_EQ(vkCreateInstance(&info.info, &m_allocator.callbacks, &m_instance), VK_SUCCESS);
        // Room for one GPU. With a second one the call would return VK_INCOMPLETE and the
        // assertion would fail, so this also checks that a single GPU is reported.
        uint32_t count = 1;
        ASSERT_EQ(vkEnumeratePhysicalDevices(m_instance, &count, &m_gpu), VK_SUCCESS);
        // Gives the second of the two queues a priority of its own.
        m_create.priorities[1] = 0.5f;
    }
    void TearDown() override
    {
        vkDestroyInstance(m_instance, &m_allocator.callbacks);
        EXPECT_EQ(m_allocator.LiveCount(), 0u);
    }

    TestSupport::ScopedKrelDevice m_emulated;
    CountingAllocator m_allocator;
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    TestSupport::DeviceCreateInfo m_create{2};
};

TEST_F(DeviceTest, KernelContextConfigurationAndOneKernelQueuePerQueue)
{
    // The counts are taken before the device exists and compared as differences, so commands sent
    // earlier do not matter.
    const size_t configs = kmdLog.Count(Kmd::CMD_CONTEXT_CONFIG);
    const size_t creates = kmdLog.Count(Kmd::CMD_QUEUE_CREATE);
    const size_t destroys = kmdLog.Count(Kmd::CMD_QUEUE_DESTROY);
    const size_t allocations = KmdModelAllocationCount();

    // Kept apart from m_allocator, which still holds the instance, so that a live count of zero at
    // the end speaks for the device alone.
    CountingAllocator deviceAllocator;
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDevice(m_gpu, &m_create.info, &deviceAllocator.callbacks, &device), VK_SUCCESS);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_CONTEXT_CONFIG), configs + 1);
    // One create command for each of the two queues that m_create asks for.
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_QUEUE_CREATE), creates + 2);
    Kmd::ContextConfig config{};
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_CONTEXT_CONFIG, &config, sizeof(config)));
    EXPECT_EQ(config.word0, 0u);
    const uint32_t words[6] = {0x8000000, 6, 0x2000000, 64, 0x80000, 128};
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(config.words[i], words[i]) << i;
    }
    EXPECT_EQ(config.lastWord, 16u);
    // The device object: one allocation of the application's callbacks,
    // alignment 8, device scope; its first word is the loader's.
    ASSERT_FALSE(deviceAllocator.Requests().empty());
    EXPECT_TRUE(deviceAllocator.IsLive(device));
    EXPECT_EQ(deviceAllocator.LiveRequest(device).alignment, 8u);
    EXPECT_EQ(deviceAllocator.LiveRequest(device).scope, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE);
    // A Vulkan driver puts this magic value at the start of a dispatchable object, where the
    // loader later stores its dispatch pointer. Reading eight bytes also checks that the upper
    // half is zero.
    uint64_t word = 0;
    std::memcpy(&word, device, sizeof(word));
    EXPECT_EQ(word, 0x01CDC0DEULL);

    vkDestroyDevice(device, &deviceAllocator.callbacks);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_QUEUE_DESTROY), destroys + 2);
    // Back to the number from before vkCreateDevice, so the allocations made for the device and
    // its queues were all returned to the kernel model.
    EXPECT_EQ(KmdModelAllocationCount(), allocations);
    EXPECT_EQ(deviceAllocator.LiveCount(), 0u);
    // The live count alone would miss a pointer passed to these callbacks that they had never
    // handed out.
    EXPECT_EQ(deviceAllocator.UnknownFrees(), 0u);
}

TEST_F(DeviceTest, CaptureReplayFeatureSetsTheFirstConfigurationWord)
{
    VkPhysicalDeviceBufferDeviceAddressFeatures bda{};
    bda.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES;
    bda.bufferDeviceAddress = VK_TRUE;
    bda.bufferDeviceAddressCaptureReplay = VK_TRUE;
    // A copy, so that chaining the feature structure leaves the fixture's create info as it was.
    VkDeviceCreateInfo info = m_create.info;
    info.pNext = &bda;
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDevice(m_gpu, &info, nullptr, &device), VK_SUCCESS);
    Kmd::ContextConfig config{};
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_CONTEXT_CONFIG, &config, sizeof(config)));
    // Bits 32 and 33 are set and the low half is zero. Without the feature structure the same word
    // is 0, as the configuration test above checks.
    EXPECT_EQ(config.word0, 0x300000000ULL);
    vkDestroyDevice(device, nullptr);
}

TEST_F(DeviceTest, QueuesAreFoundByFamilyIndexAndFlags)
{
    // The queue description is copied too, because the flag has to change here while m_create is
    // used again unflagged further down.
    VkDeviceQueueCreateInfo queues[1] = {m_create.queue};
    queues[0].flags = VK_DEVICE_QUEUE_CREATE_PROTECTED_BIT;
    VkDeviceCreateInfo info = m_create.info;
    info.pQueueCreateInfos = queues;
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDevice(m_gpu, &info, nullptr, &device), VK_SUCCESS);

    // Starts from a non-null value, so a null result proves that the getter wrote it and did not
    // merely leave the variable alone.
    VkQueue queue = reinterpret_cast<VkQueue>(0x1);
    vkGetDeviceQueue(device, 0, 1, &queue);
    EXPECT_EQ(queue, VK_NULL_HANDLE) << "a queue created with flags is not found without them";

    // Same family 0 and index 1 as the lookup that just failed. Only the flags are added, so they
    // alone decide whether the queue is found.
    VkDeviceQueueInfo2 info2{VK_STRUCTURE_TYPE_DEVICE_QUEUE_INFO_2, nullptr, VK_DEVICE_QUEUE_CREATE_PROTECTED_BIT, 0,
                             1};
    VkQueue second = VK_NULL_HANDLE;
    vkGetDeviceQueue2(device, &info2, &second);
    ASSERT_NE(second, VK_NULL_HANDLE);
    info2.queueIndex = 0;
    VkQueue first = VK_NULL_HANDLE;
    vkGetDeviceQueue2(device, &info2, &first);
    ASSERT_NE(first, VK_NULL_HANDLE);
    EXPECT_NE(first, second);
    // Queues are dispatchable objects like the device, so they begin with the same loader word.
    uint64_t word = 0;
    std::memcpy(&word, first, sizeof(word));
    EXPECT_EQ(word, 0x01CDC0DEULL);
    // Two queues have indices 0 and 1, which makes 2 the first one out of range. The answer must
    // be null and not a neighbouring queue.
    info2.queueIndex = 2;
    VkQueue none = reinterpret_cast<VkQueue>(0x1);
    vkGetDeviceQueue2(device, &info2, &none);
    EXPECT_EQ(none, VK_NULL_HANDLE);
    vkDestroyDevice(device, nullptr);

    // The counterpart with no flags: the plain getter now finds index 1. queue was left null by
    // the first lookup, so a non-null value can only come from this call.
    info = m_create.info;
    ASSERT_EQ(vkCreateDevice(m_gpu, &info, nullptr, &device), VK_SUCCESS);
    vkGetDeviceQueue(device, 0, 1, &queue);
    EXPECT_NE(queue, VK_NULL_HANDLE);
    vkDestroyDevice(device, nullptr);
}

TEST_F(DeviceTest, WithoutTheKernelDeviceCreationFailsAndFreesEverything)
{
    // Taken away only now, after SetUp has created the instance and found the GPU, so it is device
    // creation that meets the missing node.
    TestSupport::ScopedKrelDevice::Set(nullptr);
    CountingAllocator deviceAllocator;
    // A recognisable value that a failed creation must leave untouched, as the check further down
    // expects.
    VkDevice device = reinterpret_cast<VkDevice>(0x5678);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vkCreateDevice(m_gpu, &m_create.info, &deviceAllocator.callbacks, &device), VK_ERROR_OUT_OF_HOST_MEMORY);
    std::string out = testing::internal::GetCapturedStderr();
    // Which node failed to open and why, then the device's own line.
    const size_t node = out.find("Open device name /dev/krel0 FAIL: No such file or directory (errno 2).\n");
    EXPECT_NE(node, std::string::npos) << out;
    // The search starts at the first message, so the order of the two lines is checked as well. If
    // the first was not found, this search fails too.
    EXPECT_NE(out.find("Init base context fail.", node), std::string::npos) << out;
    EXPECT_EQ(device, reinterpret_cast<VkDevice>(0x5678));
    // Shows that the failure came after host memory had been requested, which makes the live count
    // of zero below a real test of the cleanup.
    EXPECT_FALSE(deviceAllocator.Requests().empty());
    EXPECT_EQ(deviceAllocator.LiveCount(), 0u);
    // Puts the emulated node back for whatever runs next. The checks above are non-fatal, so a
    // failing one does not skip this line.
    TestSupport::ScopedKrelDevice::Set("emulated");
}

TEST_F(DeviceTest, DestroyWithoutAllocationFunctionLeavesTheDeviceAlive)
{
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDevice(m_gpu, &m_create.info, &m_allocator.callbacks, &device), VK_SUCCESS);
    // The free function stays valid and only the allocation function is missing. Callbacks in that
    // state make vkDestroyDevice return without releasing the device, so the later call with the
    // full set can still destroy it.
    VkAllocationCallbacks freeOnly = m_allocator.callbacks;
    freeOnly.pfnAllocation = nullptr;
    vkDestroyDevice(device, &freeOnly);
    EXPECT_TRUE(m_allocator.IsLive(device));
    vkDestroyDevice(device, &m_allocator.callbacks);
    EXPECT_FALSE(m_allocator.IsLive(device));
}

TEST_F(DeviceTest, ReservedPrivateDataSlotsAreHandedOutFirst)
{
    VkDevicePrivateDataCreateInfo three{};
    three.sType = VK_STRUCTURE_TYPE_DEVICE_PRIVATE_DATA_CREATE_INFO;
    three.privateDataSlotRequestCount = 3;
    VkDevicePrivateDataCreateInfo two{};
    two.sType = VK_STRUCTURE_TYPE_DEVICE_PRIVATE_DATA_CREATE_INFO;
    // Two requests in one pNext chain: their counts add up, 2 + 3 = 5 reserved slots.
    two.pNext = &three;
    two.privateDataSlotRequestCount = 2;
    VkDeviceCreateInfo info = m_create.info;
    info.pNext = &two;
    CountingAllocator deviceAllocator;
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDevice(m_gpu, &info, &deviceAllocator.callbacks, &device), VK_SUCCESS);

    const VkPrivateDataSlotCreateInfo slotInfo{VK_STRUCTURE_TYPE_PRIVATE_DATA_SLOT_CREATE_INFO, nullptr, 0};
    // Slots 0 to 4 come from the reserve, slot 5 is the first beyond it, and slot 6 is created
    // with callbacks of its own.
    VkPrivateDataSlot slots[7] = {};
    const size_t before = deviceAllocator.Allocations();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(vkCreatePrivateDataSlot(device, &slotInfo, nullptr, &slots[i]), VK_SUCCESS);
    }
    EXPECT_EQ(deviceAllocator.Allocations(), before) << "the five reserved slots allocate nothing";
    // The reserve is used up and no callbacks are passed, so this slot takes its memory from the
    // device's allocator.
    ASSERT_EQ(vkCreatePrivateDataSlot(device, &slotInfo, nullptr, &slots[5]), VK_SUCCESS);
    EXPECT_GT(deviceAllocator.Allocations(), before);
    CountingAllocator slotAllocator;
    // Callbacks given for the slot take precedence over the device's, so the block shows up in
    // slotAllocator and has to be freed through it.
    ASSERT_EQ(vkCreatePrivateDataSlot(device, &slotInfo, &slotAllocator.callbacks, &slots[6]), VK_SUCCESS);
    EXPECT_GT(slotAllocator.LiveCount(), 0u);

    // The value is stored under object type, handle and slot together, and the read below has to
    // repeat all three. 42 serves only as a handle number.
    EXPECT_EQ(vkSetPrivateData(device, VK_OBJECT_TYPE_DEVICE, 42, slots[0], 7), VK_SUCCESS);
    uint64_t value = 0;
    vkGetPrivateData(device, VK_OBJECT_TYPE_DEVICE, 42, slots[0], &value);
    EXPECT_EQ(value, 7u);

    vkDestroyPrivateDataSlot(device, slots[6], &slotAllocator.callbacks);
    EXPECT_EQ(slotAllocator.LiveCount(), 0u);
    // A slot handed out belongs to the application, reserved or not.
    for (int i = 0; i < 6; ++i) {
        vkDestroyPrivateDataSlot(device, slots[i], nullptr);
    }
    vkDestroyDevice(device, &deviceAllocator.callbacks);
    EXPECT_EQ(deviceAllocator.LiveCount(), 0u);

    // Slots still in the reserve go with the device.
    ASSERT_EQ(vkCreateDevice(m_gpu, &info, &deviceAllocator.callbacks, &device), VK_SUCCESS);
    // One slot is taken and handed back while the other four are never touched, so the device is
    // destroyed with both kinds in its reserve.
    ASSERT_EQ(vkCreatePrivateDataSlot(device, &slotInfo, nullptr, &slots[0]), VK_SUCCESS);
    vkDestroyPrivateDataSlot(device, slots[0], nullptr);
    vkDestroyDevice(device, &deviceAllocator.callbacks);
    EXPECT_EQ(deviceAllocator.LiveCount(), 0u);
}

// The completion thread is woken once when the last queue goes.  That one
// request failing, interrupted or refused, must not leave vkDestroyDevice
// joining a thread that never looks at its stop flag again.
TEST_F(DeviceTest, DestroyReturnsWhenTheCompletionThreadWakeUpFails)
{
    // The wake-up can fail in two ways, as an interrupted call or as a plain I/O error, and each
    // is tried on a new device.
    const struct {
        const char* name;
        int err;
    } cases[] = {{"interrupted", EINTR}, {"refused", EIO}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VkDevice device = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateDevice(m_gpu, &m_create.info, &m_allocator.callbacks, &device), VK_SUCCESS);
        // Set only after the device exists, so that the single failure is left for the teardown
        // and not spent on creation.
        KmdModelFailCommand(Kmd::CMD_HANDLER_CONTROL, 1, c.err);
        std::promise<void> destroyed;
        std::future<void> done = destroyed.get_future();
        // The destruction runs on its own thread so that this one can give up waiting. A direct
        // call that hung would block the whole test run.
        std::thread destroyer([&] {
            vkDestroyDevice(device, &m_allocator.callbacks);
            destroyed.set_value();
        });
        if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "vkDestroyDevice still joins the completion thread after 30 s";
            // _Exit does not flush stdio, so the failure message would be lost without this.
            std::fflush(nullptr);
            std::_Exit(1);  // the destroying thread can neither finish nor be abandoned
        }
        // A ready future does not end the thread object: destroying a std::thread that is still
        // joinable calls std::terminate. The join also keeps device and destroyed alive while the
        // lambda uses them by reference.
        destroyer.join();
        // Clears a failure that was not used up, so the next case creates its device with working
        // commands.
        KmdModelFailCommand(Kmd::CMD_HANDLER_CONTROL, 0, 0);
    }
}

}  // namespace
