// Device memory as an application sees it: through the Vulkan loader, on
// the emulated GPU.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"

namespace {

// Exercises device memory end to end: allocating, mapping, syncing, exporting, importing and
// freeing it, with refused calls checked as closely as accepted ones. Most tests share a fixture
// whose helpers wrap the loader's entry points with default arguments, so a test states only the
// index, chain or size it cares about. The descriptor entry points are called directly in the
// driver instead. Each successful allocation has to be freed by the test that made it, after any
// buffer or image bound to it is destroyed. The last test cycles allocations many thousands of
// times and reads the driver's internal bookkeeping between samples.
constexpr VkDeviceSize kSize = 64 * 1024;
// Index 4 is accepted by the allocator although the device does not list it, while index 5 is
// refused, so 4 is the last index these tests expect to work.
constexpr uint32_t kProtectedIndex = 4;

class MemoryEntryTest : public LoaderDevice {
protected:
    // The chain becomes the pNext of the allocate info, which is how tests attach export, import
    // or address-capture structures. The result is returned unchecked so that refusals can be
    // tested, and callers preset the handle to null to see whether a refusal left it so.
    VkResult Allocate(uint32_t index, VkDeviceMemory& memory, const void* chain = nullptr, VkDeviceSize size = kSize)
    {
        VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, chain, size, index};
        return KREL_LOADER_FN(vkAllocateMemory)(m_device, &info, nullptr, &memory);
    }
    // Pairs with Allocate: both pass null callbacks, and Vulkan requires memory to be freed with
    // callbacks compatible with those it was allocated with. A test that supplies its own
    // callbacks therefore has to bypass both helpers.
    void Free(VkDeviceMemory memory) { KREL_LOADER_FN(vkFreeMemory)(m_device, memory, nullptr); }
    VkResult Map(VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize size, void** data)
    {
        return KREL_LOADER_FN(vkMapMemory)(m_device, memory, offset, size, 0, data);
    }
    void Unmap(VkDeviceMemory memory) { KREL_LOADER_FN(vkUnmapMemory)(m_device, memory); }
    // This query takes the physical device, so it is looked up through the instance and not
    // through the device macro used by the other helpers.
    VkPhysicalDeviceMemoryProperties Properties()
    {
        VkPhysicalDeviceMemoryProperties properties{};
        InstanceFn<PFN_vkGetPhysicalDeviceMemoryProperties>("vkGetPhysicalDeviceMemoryProperties")(m_gpu,
                                                                                                   &properties);
        return properties;
    }
};

TEST_F(MemoryEntryTest, EveryTypeAllocatesAndHostVisibleMemoryKeepsItsBytesAcrossMaps)
{
    const VkPhysicalDeviceMemoryProperties properties = Properties();
    ASSERT_GT(properties.memoryTypeCount, 0u);
    auto flush = KREL_LOADER_FN(vkFlushMappedMemoryRanges);
    auto invalidate = KREL_LOADER_FN(vkInvalidateMappedMemoryRanges);
    auto commitment = KREL_LOADER_FN(vkGetDeviceMemoryCommitment);
    for (uint32_t index = 0; index < properties.memoryTypeCount; ++index) {
        SCOPED_TRACE(testing::Message() << "memory type " << index);
        VkDeviceMemory memory = VK_NULL_HANDLE;
        ASSERT_EQ(Allocate(index, memory), VK_SUCCESS);
        ASSERT_NE(memory, VK_NULL_HANDLE);
        // Vulkan forbids mapping memory that is not host visible, so such a type is checked
        // through its commitment alone, which has to cover the full requested size. Skipping this
        // branch would send the type into the map calls below.
        if ((properties.memoryTypes[index].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) == 0) {
            VkDeviceSize committed = 0;
            commitment(m_device, memory, &committed);
            EXPECT_GE(committed, kSize);
            Free(memory);
            continue;
        }
        void* data = nullptr;
        ASSERT_EQ(Map(memory, 0, VK_WHOLE_SIZE, &data), VK_SUCCESS);
        ASSERT_NE(data, nullptr);
        std::vector<uint8_t> pattern(kSize);
        for (size_t i = 0; i < pattern.size(); ++i) {
            // The cast keeps the value modulo 256, and the index shifts the whole pattern so that
            // each type writes different bytes. For type 1, byte 0 is 1, byte 1 is 8, and byte 37
            // is 259 + 1 = 260, stored as 4.
            pattern[i] = static_cast<uint8_t>(i * 7 + index);
        }
        std::memcpy(data, pattern.data(), pattern.size());
        const VkMappedMemoryRange whole{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, memory, 0, VK_WHOLE_SIZE};
        // The flush has to come before the unmap: on memory that is not host coherent it is what
        // makes the host's writes available, and a range can only be flushed while it is mapped.
        EXPECT_EQ(flush(m_device, 1, &whole), VK_SUCCESS);
        // A second map of mapped memory fails and leaves the first alone.
        void* again = nullptr;
        EXPECT_EQ(Map(memory, 0, VK_WHOLE_SIZE, &again), VK_ERROR_MEMORY_MAP_FAILED);
        // One unmap is enough because the refused second map added nothing to undo. The next map
        // succeeds only if the memory is really unmapped here.
        Unmap(memory);

        // Mapped again from an offset: the same bytes, and range offsets
        // count from the allocation.
        const VkDeviceSize offset = 4096;
        // The size is what remains after the offset, 65536 - 4096 = 61440 bytes. The returned
        // pointer stands for byte 4096 of the allocation, which is why the comparison below starts
        // at the same offset in the pattern.
        ASSERT_EQ(Map(memory, offset, kSize - offset, &data), VK_SUCCESS);
        const VkMappedMemoryRange ranges[3] = {
            {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, memory, offset, 256},
            {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, memory, 0, 256},   // before the mapping: skipped
            {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, VK_NULL_HANDLE, 0, 256},
        };
        // One call carries a range inside the mapping, one outside it and one with no memory at
        // all. Success is expected for the whole batch, so a range that cannot be synced must not
        // fail the others.
        EXPECT_EQ(invalidate(m_device, 3, ranges), VK_SUCCESS);
        EXPECT_EQ(std::memcmp(data, pattern.data() + offset, kSize - offset), 0);
        EXPECT_EQ(flush(m_device, 3, ranges), VK_SUCCESS);
        Unmap(memory);
        Free(memory);
    }
}

TEST_F(MemoryEntryTest, RefusedArgumentsAndMapBounds)
{
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // Index 5 is one past the protected index. The refusal is reported as a host memory error, and
    // the handle must still be null afterwards.
    EXPECT_EQ(Allocate(5, memory), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(memory, VK_NULL_HANDLE);
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, kSize, 0};
    // A missing create info and a missing output pointer are both answered with an error code and
    // must not be dereferenced.
    EXPECT_EQ(KREL_LOADER_FN(vkAllocateMemory)(m_device, nullptr, nullptr, &memory), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(KREL_LOADER_FN(vkAllocateMemory)(m_device, &info, nullptr, nullptr), VK_ERROR_OUT_OF_HOST_MEMORY);

    ASSERT_EQ(Allocate(0, memory), VK_SUCCESS);
    void* data = nullptr;
    struct Case {
        VkDeviceMemory memory;
        VkDeviceSize offset;
        VkDeviceSize size;
        void** out;
        VkResult result;
    };
    // Each row pins a particular error code. A size of zero is a failed map. An offset of 65536 in
    // a 65536-byte allocation leaves nothing to map and counts as a device memory error, as does a
    // null handle. A null output pointer is a host memory error.
    const Case cases[] = {
        {memory, 0, 0, &data, VK_ERROR_MEMORY_MAP_FAILED},
        {memory, kSize, VK_WHOLE_SIZE, &data, VK_ERROR_OUT_OF_DEVICE_MEMORY},
        {VK_NULL_HANDLE, 0, kSize, &data, VK_ERROR_OUT_OF_DEVICE_MEMORY},
        {memory, 0, kSize, nullptr, VK_ERROR_OUT_OF_HOST_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size);
        EXPECT_EQ(Map(c.memory, c.offset, c.size, c.out), c.result);
    }
    // The count promises one range but the array is null, so this is refused, unlike a null memory
    // handle inside a range, which is skipped.
    EXPECT_EQ(KREL_LOADER_FN(vkFlushMappedMemoryRanges)(m_device, 1, nullptr), VK_ERROR_OUT_OF_HOST_MEMORY);

    // Memory that is not mapped syncs nothing and says so by succeeding.
    const VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, memory, 0, VK_WHOLE_SIZE};
    EXPECT_EQ(KREL_LOADER_FN(vkInvalidateMappedMemoryRanges)(m_device, 1, &range), VK_SUCCESS);

    VkDeviceMemoryOpaqueCaptureAddressInfo address{VK_STRUCTURE_TYPE_DEVICE_MEMORY_OPAQUE_CAPTURE_ADDRESS_INFO,
                                                   nullptr, memory};
    auto captureAddress = KREL_LOADER_FN(vkGetDeviceMemoryOpaqueCaptureAddress);
    // Zero is kept for a null handle, so real memory must report a nonzero address for the two
    // answers to be told apart.
    EXPECT_NE(captureAddress(m_device, &address), 0u);
    address.memory = VK_NULL_HANDLE;
    EXPECT_EQ(captureAddress(m_device, &address), 0u);
    Free(memory);
    // Vulkan allows freeing a null handle, and it has no effect. Cleanup code in these tests can
    // rely on that after a failed allocation.
    Free(VK_NULL_HANDLE);
}

TEST_F(MemoryEntryTest, ProtectedKindAllocatesThoughTheDeviceDoesNotListIt)
{
    // Served by ordinary pages of the first type; only the lazily
    // allocated type reports a commitment.
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(Allocate(kProtectedIndex, memory), VK_SUCCESS);
    ASSERT_NE(memory, VK_NULL_HANDLE);
    // Starts at 1 so that the zero expected below can only come from the call having written it.
    VkDeviceSize committed = 1;
    KREL_LOADER_FN(vkGetDeviceMemoryCommitment)(m_device, memory, &committed);
    EXPECT_EQ(committed, 0u);
    Free(memory);
}

TEST_F(MemoryEntryTest, CaptureReplayAddressThatCannotBeHonoured)
{
    VkMemoryOpaqueCaptureAddressAllocateInfo capture{VK_STRUCTURE_TYPE_MEMORY_OPAQUE_CAPTURE_ADDRESS_ALLOCATE_INFO,
                                                     nullptr, 0x1000};
    // The chain runs from the allocate info to these flags and on to the capture address. The
    // replay bit is what turns the address into a demand: if 0x1000 cannot be given, the
    // allocation fails and is not placed elsewhere.
    VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO, &capture,
                                    VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_CAPTURE_REPLAY_BIT, 0};
    VkDeviceMemory memory = VK_NULL_HANDLE;
    EXPECT_EQ(Allocate(0, memory, &flags), VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS);
    EXPECT_EQ(memory, VK_NULL_HANDLE);

    // Without the replay bit the address is not looked at.
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    // The capture structure is still chained here with the same address. Only the flag changed, so
    // success shows that the bit, not the presence of the structure, triggers the check.
    ASSERT_EQ(Allocate(0, memory, &flags), VK_SUCCESS);
    Free(memory);
}

// Uses no fixture, since these calls go straight to the driver's functions with a null device. The
// answers checked here must therefore not depend on any device state.
TEST(MemoryFdEntries, PropertiesAndDescriptorsOfOrdinaryMemory)
{
    VkMemoryFdPropertiesKHR properties{VK_STRUCTURE_TYPE_MEMORY_FD_PROPERTIES_KHR, nullptr, 0};
    // The test opens no descriptor of its own, and both property queries pass the same number 3,
    // so the different results come from the handle type alone. The refused type must also leave
    // the type mask at zero.
    EXPECT_EQ(vkGetMemoryFdPropertiesKHR(VK_NULL_HANDLE, VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT, 3, &properties),
              VK_ERROR_INVALID_EXTERNAL_HANDLE);
    EXPECT_EQ(properties.memoryTypeBits, 0u);
    EXPECT_EQ(vkGetMemoryFdPropertiesKHR(VK_NULL_HANDLE, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, 3,
                                         &properties),
              VK_SUCCESS);
    // Bit 1 is set, which means memory type 1. The export and import tests below allocate from
    // that same index.
    EXPECT_EQ(properties.memoryTypeBits, 0x2u);
    int fd = 0;
    VkMemoryGetFdInfoKHR info{VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR, nullptr, VK_NULL_HANDLE,
                              VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT};
    EXPECT_EQ(vkGetMemoryFdKHR(VK_NULL_HANDLE, &info, &fd), VK_ERROR_OUT_OF_HOST_MEMORY);
}

TEST_F(MemoryEntryTest, ExportedMemoryHandsOutANewDescriptorEachTime)
{
    VkExportMemoryAllocateInfo exported{VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO, nullptr,
                                        VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT};
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // The export structure has to be chained when the memory is allocated. Memory allocated
    // without it is refused a descriptor at the end of this test.
    ASSERT_EQ(Allocate(1, memory, &exported), VK_SUCCESS);
    // The device lists no descriptor-export extension, so the loader hands
    // out no vkGetMemoryFdKHR: the driver's own definition reads the object.
    auto getFd = &vkGetMemoryFdKHR;
    VkMemoryGetFdInfoKHR info{VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR, nullptr, memory,
                              VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT};
    int first = -1;
    int second = -1;
    EXPECT_EQ(getFd(m_device, &info, &first), VK_SUCCESS);
    // Each successful call creates a descriptor that belongs to the caller, so two calls give two
    // different numbers and each needs its own close.
    EXPECT_EQ(getFd(m_device, &info, &second), VK_SUCCESS);
    EXPECT_GE(first, 0);
    EXPECT_NE(first, second);
    close(first);
    close(second);
    // The object keeps its own descriptor until it is freed.
    EXPECT_EQ(getFd(m_device, &info, &first), VK_SUCCESS);
    EXPECT_GE(first, 0);
    close(first);
    Free(memory);

    // Ordinary memory has no descriptor to give.
    ASSERT_EQ(Allocate(0, memory), VK_SUCCESS);
    info.memory = memory;
    // The variable still holds the nonnegative number closed above, so finding -1 afterwards shows
    // that the failing call overwrote it.
    EXPECT_EQ(getFd(m_device, &info, &first), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(first, -1);
    Free(memory);
}

TEST_F(MemoryEntryTest, ImportRefusesAnAllocationLargerThanTheDescriptor)
{
    VkExportMemoryAllocateInfo exported{VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO, nullptr,
                                        VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT};
    VkDeviceMemory source = VK_NULL_HANDLE;
    ASSERT_EQ(Allocate(1, source, &exported), VK_SUCCESS);
    VkMemoryGetFdInfoKHR get{VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR, nullptr, source,
                             VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT};
    int fd = -1;
    ASSERT_EQ(vkGetMemoryFdKHR(m_device, &get, &fd), VK_SUCCESS);
    // Seeking to the end yields the real size of the backing object, which may be larger than the
    // 64 KiB asked for. The limits below are built from this value and not from kSize.
    const off_t end = lseek(fd, 0, SEEK_END);
    ASSERT_GE(end, static_cast<off_t>(kSize));
    const VkDeviceSize real = static_cast<VkDeviceSize>(end);

    for (VkExternalMemoryHandleTypeFlagBits type :
         {VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT}) {
        // The sizes step over the limit by one byte, by 4096 bytes and by a factor of two. With a
        // real size of 65536 they are 65537, 69632 and 131072, and each is tried with both handle
        // types.
        for (VkDeviceSize size : {real + 1, real + 4096, real * 2}) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", " << size << " of " << real << " bytes");
            VkImportMemoryFdInfoKHR import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, nullptr, type, fd};
            VkDeviceMemory memory = VK_NULL_HANDLE;
            EXPECT_EQ(Allocate(1, memory, &import, size), VK_ERROR_INVALID_EXTERNAL_HANDLE);
            EXPECT_EQ(memory, VK_NULL_HANDLE);
            // A successful import takes ownership of the descriptor. If one is wrongly accepted,
            // the memory is freed and a fresh descriptor fetched, so the remaining cases still
            // test a valid one.
            if (memory != VK_NULL_HANDLE) {
                Free(memory);
                ASSERT_EQ(vkGetMemoryFdKHR(m_device, &get, &fd), VK_SUCCESS);
            }
            // For a closed descriptor fcntl returns -1, so this single comparison checks both that
            // the descriptor is still open and that its close-on-exec flag is still set. It also
            // makes the descriptor usable for the next round.
            EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << "a refused descriptor stays the application's";
        }
    }

    // The whole descriptor imports, and its last byte maps.
    VkImportMemoryFdInfoKHR import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, nullptr,
                                   VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, fd};
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // From here the descriptor belongs to the imported memory, which is why the test never closes
    // it itself.
    ASSERT_EQ(Allocate(1, memory, &import, real), VK_SUCCESS);
    void* data = nullptr;
    ASSERT_EQ(Map(memory, 0, VK_WHOLE_SIZE, &data), VK_SUCCESS);
    // The volatile access makes the compiler perform a real store and a real load. Touching the
    // last byte shows that the mapping is backed right up to the imported size.
    static_cast<volatile uint8_t*>(data)[real - 1] = 0x5a;
    EXPECT_EQ(static_cast<volatile uint8_t*>(data)[real - 1], 0x5a);
    Unmap(memory);
    Free(memory);
    Free(source);
}

TEST_F(MemoryEntryTest, ApplicationCallbacksHoldTheObjectUntilItIsFreed)
{
    CountingAllocator app;
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, kSize, 1};
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // Called without the fixture's helper because that one passes null callbacks. The free below
    // must be given the same callbacks, or the application's allocator would not see its memory
    // come back.
    ASSERT_EQ(KREL_LOADER_FN(vkAllocateMemory)(m_device, &info, &app.callbacks, &memory), VK_SUCCESS);
    EXPECT_GT(app.LiveCount(), 0u);
    KREL_LOADER_FN(vkFreeMemory)(m_device, memory, &app.callbacks);
    EXPECT_EQ(app.LiveCount(), 0u);
    EXPECT_EQ(app.UnknownFrees(), 0u);
}

// The C-heap bytes the device's memory context holds for the records of
// its hoarded regions: a count of this device's own, where the process's
// heap also holds what other live devices, the loader and the test do.
uint64_t PurgeRecordBytes(VkDevice device)
{
    // The cast reads the handle as the driver's own device object, so it must be a handle this
    // driver created. This reaches past the Vulkan interface, which has no query for this number.
    return Core::ApiObjectCast<Core::Device*>(device)->GetDevMemoryCtx()->GetPurge().GetPurgeList().HeapBytes();
}

// A freed allocation's region goes back to a hoard of the device's memory
// context and is taken out again by the next allocation: however many
// times that happens, what the context keeps about it stays bounded.  A
// second device cycling its own memory meanwhile changes nothing of it.
TEST_F(MemoryEntryTest, AllocateBindAndFreeCyclesKeepTheHostHeapFlat)
{
    // Runs before the baseline is read, so that growth while the hoards first fill is not counted
    // against the limit.
    constexpr uint32_t kWarmUp = 10000;
    // Applies to each kind of cycle. With a sample every 10000 cycles a full run takes 20 samples,
    // and the last one allows 20 * 4096 = 81920 bytes above the baseline.
    constexpr uint32_t kCycles = 200000;
    constexpr uint32_t kPerSample = 10000;
    constexpr uint64_t kPage = 4096;
    auto allocate = KREL_LOADER_FN(vkAllocateMemory);
    auto freeMemory = KREL_LOADER_FN(vkFreeMemory);
    auto createBuffer = KREL_LOADER_FN(vkCreateBuffer);
    auto destroyBuffer = KREL_LOADER_FN(vkDestroyBuffer);
    auto bufferRequirements = KREL_LOADER_FN(vkGetBufferMemoryRequirements);
    auto bindBuffer = KREL_LOADER_FN(vkBindBufferMemory);
    auto createImage = KREL_LOADER_FN(vkCreateImage);
    auto destroyImage = KREL_LOADER_FN(vkDestroyImage);
    auto imageRequirements = KREL_LOADER_FN(vkGetImageMemoryRequirements);
    auto bindImage = KREL_LOADER_FN(vkBindImageMemory);
    auto map = KREL_LOADER_FN(vkMapMemory);

    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.size = 4096;
    bufferInfo.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    VkImageCreateInfo imageInfo{};
    imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    imageInfo.imageType = VK_IMAGE_TYPE_2D;
    imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    imageInfo.extent = {64, 64, 1};
    imageInfo.mipLevels = 1;
    imageInfo.arrayLayers = 1;
    imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
    imageInfo.usage = VK_IMAGE_USAGE_SAMPLED_BIT;

    // One allocate, bind or map, free; false on any failed call.
    auto bufferCycle = [&]() {
        VkBuffer buffer = VK_NULL_HANDLE;
        if (createBuffer(m_device, &bufferInfo, nullptr, &buffer) != VK_SUCCESS) {
            return false;
        }
        VkMemoryRequirements requirements{};
        bufferRequirements(m_device, buffer, &requirements);
        // The size comes from the requirements and not from the create info, because a driver may
        // need more than the 4096 bytes the buffer was asked to hold.
        const VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, requirements.size, 0};
        VkDeviceMemory memory = VK_NULL_HANDLE;
        // If the allocation fails, the bind is skipped and the memory handle stays null. The two
        // cleanup calls below run either way, so a failed cycle leaves nothing behind.
        bool ok = allocate(m_device, &info, nullptr, &memory) == VK_SUCCESS &&
                  bindBuffer(m_device, buffer, memory, 0) == VK_SUCCESS;
        destroyBuffer(m_device, buffer, nullptr);
        freeMemory(m_device, memory, nullptr);
        return ok;
    };
    auto imageCycle = [&]() {
        VkImage image = VK_NULL_HANDLE;
        if (createImage(m_device, &imageInfo, nullptr, &image) != VK_SUCCESS) {
            return false;
        }
        VkMemoryRequirements requirements{};
        imageRequirements(m_device, image, &requirements);
        const VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, requirements.size, 0};
        VkDeviceMemory memory = VK_NULL_HANDLE;
        bool ok = allocate(m_device, &info, nullptr, &memory) == VK_SUCCESS &&
                  bindImage(m_device, image, memory, 0) == VK_SUCCESS;
        // The image goes before the memory it is bound to, the same order as in the buffer cycle,
        // so no live object refers to freed memory.
        destroyImage(m_device, image, nullptr);
        freeMemory(m_device, memory, nullptr);
        return ok;
    };
    auto mappedCycle = [&]() {
        const VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 4096, 0};
        VkDeviceMemory memory = VK_NULL_HANDLE;
        void* data = nullptr;
        bool ok = allocate(m_device, &info, nullptr, &memory) == VK_SUCCESS &&
                  map(m_device, memory, 0, VK_WHOLE_SIZE, 0, &data) == VK_SUCCESS && data != nullptr;
        // Freed while mapped: the free unmaps it.
        freeMemory(m_device, memory, nullptr);
        return ok;
    };
    // The three lambdas have different types, and std::function lets them share one array. They
    // capture the locals above by reference, so the array must not outlive this test body.
    struct Kind {
        const char* name;
        std::function<bool()> cycle;
    };
    const Kind kinds[] = {{"buffer bound", bufferCycle}, {"image bound", imageCycle}, {"mapped", mappedCycle}};

    // Another live device, which allocates and keeps memory of sizes that
    // each take a fresh region between the samples.
    TestSupport::DeviceCreateInfo otherInfo(1);
    VkDevice other = VK_NULL_HANDLE;
    ASSERT_EQ(InstanceFn<PFN_vkCreateDevice>("vkCreateDevice")(m_gpu, &otherInfo.info, nullptr, &other), VK_SUCCESS);
    std::vector<VkDeviceMemory> otherMemory;
    auto otherWork = [&]() {
        for (int n = 0; n < 16; ++n) {
            // The size follows the number of allocations held so far: the first is 4096 bytes, the
            // 64th is 262144, and the 65th is back to 4096. A failed allocation is not stored, so
            // the next attempt asks for the same size again.
            const VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr,
                                            4096 * (1 + otherMemory.size() % 64), 0};
            VkDeviceMemory memory = VK_NULL_HANDLE;
            if (allocate(other, &info, nullptr, &memory) == VK_SUCCESS) {
                // Nothing is freed between kinds. Three full runs make up to 3 * 80 * 16 = 3840
                // allocations, about 488 MiB in total, so raising the cycle or batch counts raises
                // the memory this test needs.
                otherMemory.push_back(memory);
            }
        }
    };

    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kWarmUp; ++i) {
            ASSERT_TRUE(kind.cycle()) << "cycle " << i;
        }
        // Taken anew for each kind, so whatever an earlier kind left in the records is part of the
        // baseline and not counted as growth.
        const uint64_t base = PurgeRecordBytes(m_device);
        uint64_t peak = base;
        uint32_t ran = kWarmUp;
        for (uint32_t i = 1; i <= kCycles; ++i, ++ran) {
            ASSERT_TRUE(kind.cycle()) << "cycle " << i;
            // Happens every 2500 cycles and stands before the sampling step. At cycle 10000 the
            // other device has therefore done four batches, and any effect on this device's
            // records would show in that sample.
            if (i % (kPerSample / 4) == 0) {
                otherWork();
            }
            if (i % kPerSample == 0) {
                const uint64_t now = PurgeRecordBytes(m_device);
                // The limit grows by one page per sample: at cycle 30000 it is the baseline plus
                // 12288 bytes. Steady growth above about 0.4 bytes per cycle will thus fail in
                // time, while an occasional larger block is tolerated.
                peak = std::max(peak, now);
                // A page of growth per sample's worth of cycles at most.
                EXPECT_LE(now, base + kPage * (i / kPerSample))
                    << "after " << i << " cycles the heap grew by " << (now - base) << " bytes";
                // The expectation above records a failure but does not stop the loop. Leaving here
                // avoids repeating the failure at each later sample, and the summary line and the
                // remaining kinds still run.
                if (now > base + kPage * (i / kPerSample)) {
                    break;
                }
            }
        }
        const auto seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The time includes the warm-up, and so does the cycle count, which is 210000 for a full
        // run. The peak starts at the baseline and only rises, so the printed difference is never
        // negative.
        std::printf("%s: %u cycles in %.1f s, purge records peak +%lld bytes\n", kind.name, ran, seconds,
                    static_cast<long long>(peak - base));
    }
    // Vulkan requires a device's child objects to be gone before the device is destroyed, so the
    // kept allocations are released first, through the device that made them.
    for (VkDeviceMemory memory : otherMemory) {
        freeMemory(other, memory, nullptr);
    }
    InstanceFn<PFN_vkDestroyDevice>("vkDestroyDevice")(other, nullptr);
}

}  // namespace
