// Buffers and buffer views as an application sees them: through the Vulkan
// loader, on the emulated GPU.
#include <gtest/gtest.h>

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/api/tests/test_allocator.h"

namespace {

// Checks creation, memory requirements, binding, addresses and views of buffers by the exact
// result codes and numbers the driver returns. The fixture's helpers wrap one Vulkan call each,
// and the tests chain them in the order the API needs: create a buffer, allocate memory, bind,
// query, then destroy the buffer before freeing the memory. The fixture has no teardown of its
// own, so a test that creates an object also has to release it. Expected errors are compared with
// one specific code, so a driver change that swaps one error for another shows up here.
class BufferEntryTest : public LoaderDevice {
protected:
    // Hands back the raw result instead of asserting, so that the same helper serves the tests
    // that expect a refusal. Fields left out stay zero, which makes the sharing mode exclusive. A
    // buffer created with callbacks has to go back through Destroy with the same callbacks, or the
    // counts in the allocator tests no longer balance.
    VkResult Create(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buffer, VkBufferCreateFlags flags = 0,
                    const void* chain = nullptr, const VkAllocationCallbacks* callbacks = nullptr)
    {
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.pNext = chain;
        info.flags = flags;
        info.size = size;
        info.usage = usage;
        return KREL_LOADER_FN(vkCreateBuffer)(m_device, &info, callbacks, &buffer);
    }
    void Destroy(VkBuffer buffer, const VkAllocationCallbacks* callbacks = nullptr)
    {
        KREL_LOADER_FN(vkDestroyBuffer)(m_device, buffer, callbacks);
    }
    // The structure starts zeroed, so a query that writes nothing reads as size 0, alignment 0 and
    // no memory types.
    VkMemoryRequirements Requirements(VkBuffer buffer)
    {
        VkMemoryRequirements requirements{};
        KREL_LOADER_FN(vkGetBufferMemoryRequirements)(m_device, buffer, &requirements);
        return requirements;
    }
    // A failed allocation is recorded by EXPECT_EQ, which does not stop the test, and the handle
    // is returned either way. The caller owns the memory and frees it after the buffers bound to
    // it are destroyed.
    VkDeviceMemory Allocate(VkDeviceSize size)
    {
        VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, size, kHostVisibleType};
        VkDeviceMemory memory = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkAllocateMemory)(m_device, &info, nullptr, &memory), VK_SUCCESS);
        return memory;
    }
    // The tests use this as their probe for whether a bind took effect: an unbound buffer without
    // sparse binding reads 0, a bound one reads the memory's address plus the bind offset.
    VkDeviceAddress Address(VkBuffer buffer)
    {
        const VkBufferDeviceAddressInfo info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO, nullptr, buffer};
        return KREL_LOADER_FN(vkGetBufferDeviceAddress)(m_device, &info);
    }
    // Differs from Address when the buffer was created with a capture address: this query then
    // reports that given value, while Address follows the bound memory.
    uint64_t CaptureAddress(VkBuffer buffer)
    {
        const VkBufferDeviceAddressInfo info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO, nullptr, buffer};
        return KREL_LOADER_FN(vkGetBufferOpaqueCaptureAddress)(m_device, &info);
    }
    // The tests compare this value directly with buffer device addresses, so they rely on the
    // opaque capture address of a memory being its GPU address. It is read after a bind, because
    // the first bind makes the backing.
    uint64_t MemoryAddress(VkDeviceMemory memory)
    {
        const VkDeviceMemoryOpaqueCaptureAddressInfo info{
            VK_STRUCTURE_TYPE_DEVICE_MEMORY_OPAQUE_CAPTURE_ADDRESS_INFO, nullptr, memory};
        return KREL_LOADER_FN(vkGetDeviceMemoryOpaqueCaptureAddress)(m_device, &info);
    }
};

// Each row is asked through three queries that have to agree: two on a created buffer and one on
// the create info alone.
TEST_F(BufferEntryTest, RequirementsFollowTheUsage)
{
    struct Case {
        const char* name;
        VkDeviceSize size;
        VkBufferUsageFlags usage;
        VkBufferCreateFlags flags;
        VkDeviceSize alignment;
        VkDeviceSize requiredSize;
        uint32_t typeBits;
    };
    // Uniform usage rounds the size up to 16 and storage usage to 4, so 100 becomes 112 and 6
    // becomes 8. With both bits the larger step wins and 6 becomes 16. Texel and transfer usage
    // leave the size alone, as 100 and 7 show. Sparse binding raises the alignment to 4096 and
    // rounds 5000 up to two such units, 8192. Type bits 0x3 allow memory types 0 and 1, while the
    // protected buffer gets 0x10, type 4 alone.
    const Case cases[] = {
        {"no usage bits", 100, 0, 0, 64, 100, 0x3},
        {"uniform, 100 bytes", 100, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, 0, 64, 112, 0x3},
        {"storage, 6 bytes", 6, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, 0, 256, 8, 0x3},
        {"uniform and storage, 6 bytes", 6, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
         0, 256, 16, 0x3},
        {"uniform texel, 100 bytes", 100, VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT, 0, 256, 100, 0x3},
        {"transfer only", 7, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0, 64, 7, 0x3},
        {"sparse, 5,000 bytes", 5000, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, VK_BUFFER_CREATE_SPARSE_BINDING_BIT, 4096,
         8192, 0x3},
        {"protected storage", 6, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, VK_BUFFER_CREATE_PROTECTED_BIT, 256, 8, 0x10},
    };
    auto deviceRequirements = KREL_LOADER_FN(vkGetDeviceBufferMemoryRequirements);
    auto requirements2 = KREL_LOADER_FN(vkGetBufferMemoryRequirements2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkBuffer buffer = VK_NULL_HANDLE;
        ASSERT_EQ(Create(c.size, c.usage, buffer, c.flags), VK_SUCCESS);
        const VkMemoryRequirements direct = Requirements(buffer);
        EXPECT_EQ(direct.alignment, c.alignment);
        EXPECT_EQ(direct.size, c.requiredSize);
        EXPECT_EQ(direct.memoryTypeBits, c.typeBits);

        // The other two queries answer the same, and fill a chained
        // dedicated-requirements structure with false.
        VkMemoryDedicatedRequirements dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS, nullptr, VK_TRUE,
                                                VK_TRUE};
        // Both dedicated flags went in as VK_TRUE, so reading VK_FALSE afterwards proves that the
        // driver walked the chain and wrote them.
        VkMemoryRequirements2 out{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &dedicated, {}};
        const VkBufferMemoryRequirementsInfo2 info{VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2, nullptr,
                                                   buffer};
        requirements2(m_device, &info, &out);
        EXPECT_EQ(out.memoryRequirements.size, c.requiredSize);
        EXPECT_EQ(out.memoryRequirements.alignment, c.alignment);
        EXPECT_EQ(out.memoryRequirements.memoryTypeBits, c.typeBits);
        EXPECT_EQ(dedicated.prefersDedicatedAllocation, VK_FALSE);
        EXPECT_EQ(dedicated.requiresDedicatedAllocation, VK_FALSE);

        // Repeats the values that Create used for this row, since this query sees no buffer and
        // has to reach the same answer from the create info.
        VkBufferCreateInfo create{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, c.flags, c.size, c.usage,
                                  VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
        const VkDeviceBufferMemoryRequirements deviceInfo{VK_STRUCTURE_TYPE_DEVICE_BUFFER_MEMORY_REQUIREMENTS,
                                                          nullptr, &create};
        VkMemoryRequirements2 fromDevice{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, nullptr, {}};
        deviceRequirements(m_device, &deviceInfo, &fromDevice);
        EXPECT_EQ(fromDevice.memoryRequirements.size, c.requiredSize);
        EXPECT_EQ(fromDevice.memoryRequirements.alignment, c.alignment);
        EXPECT_EQ(fromDevice.memoryRequirements.memoryTypeBits, c.typeBits);
        Destroy(buffer);
    }
}

// Uses the device-level query because it needs no buffer, so sizes near the top of the 64-bit
// range can be asked without creating anything.
TEST_F(BufferEntryTest, SizesThatWouldWrapWhenRoundedStayAsGiven)
{
    VkBufferCreateInfo create{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, 0, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                              VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
    const VkDeviceBufferMemoryRequirements info{VK_STRUCTURE_TYPE_DEVICE_BUFFER_MEMORY_REQUIREMENTS, nullptr,
                                                &create};
    // The first value is the boundary. It ends in 0xEF and comes back unchanged, as do the two
    // larger ones. Uniform usage matters here, since it is what brings in the rounding to 16.
    for (VkDeviceSize size : {~VkDeviceSize{0} - 16, ~VkDeviceSize{0} - 5, ~VkDeviceSize{0}}) {
        SCOPED_TRACE(size);
        create.size = size;
        VkMemoryRequirements2 out{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, nullptr, {}};
        KREL_LOADER_FN(vkGetDeviceBufferMemoryRequirements)(m_device, &info, &out);
        EXPECT_EQ(out.memoryRequirements.size, size);
        EXPECT_EQ(out.memoryRequirements.alignment, 64u);
    }
    // One below the limit still rounds.
    create.size = ~VkDeviceSize{0} - 17;
    VkMemoryRequirements2 out{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, nullptr, {}};
    KREL_LOADER_FN(vkGetDeviceBufferMemoryRequirements)(m_device, &info, &out);
    // The size asked ends in 0xEE and rounds up to the next multiple of 16, which ends in 0xF0,
    // and that is the maximum minus 15.
    EXPECT_EQ(out.memoryRequirements.size, ~VkDeviceSize{0} - 15);
}

// The two flags are tested together first and then sparse alone with the same size and usage, so
// the refusal can only come from the added protected flag.
TEST_F(BufferEntryTest, SparseProtectedBufferIsRefusedAndSparseBufferHasItsRange)
{
    VkBuffer buffer = VK_NULL_HANDLE;
    EXPECT_EQ(Create(5000, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, buffer,
                     VK_BUFFER_CREATE_SPARSE_BINDING_BIT | VK_BUFFER_CREATE_PROTECTED_BIT),
              VK_ERROR_INITIALIZATION_FAILED);
    // The handle was null before the call, so this shows that a refused creation did not write
    // one.
    EXPECT_EQ(buffer, VK_NULL_HANDLE);

    ASSERT_EQ(Create(5000, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, buffer, VK_BUFFER_CREATE_SPARSE_BINDING_BIT),
              VK_SUCCESS);
    // No memory has been bound at this point. A sparse buffer owns an address range from its
    // creation on, unlike the plain buffer in the next test, which reads 0 until it is bound.
    const VkDeviceAddress address = Address(buffer);
    EXPECT_NE(address, 0u);
    EXPECT_EQ(address % 4096, 0u);
    Destroy(buffer);
}

TEST_F(BufferEntryTest, DeviceAddressIsTheMemoryAddressPlusTheOffset)
{
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(Create(1000, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, buffer), VK_SUCCESS);
    // Without a bind and without a given capture address, both address queries answer 0.
    EXPECT_EQ(Address(buffer), 0u);
    EXPECT_EQ(CaptureAddress(buffer), 0u);
    // The memory's backing is made by this first bind.
    const VkDeviceMemory memory = Allocate(64 * 1024);
    ASSERT_EQ(KREL_LOADER_FN(vkBindBufferMemory)(m_device, buffer, memory, 4096), VK_SUCCESS);
    // Has to come after the bind above, because the memory has no backing to report before it.
    const uint64_t base = MemoryAddress(memory);
    ASSERT_NE(base, 0u);
    EXPECT_EQ(Address(buffer), base + 4096);
    EXPECT_EQ(CaptureAddress(buffer), base + 4096);

    // Offsets at or past the allocation are refused.
    VkBuffer other = VK_NULL_HANDLE;
    ASSERT_EQ(Create(16, 0, other), VK_SUCCESS);
    // The offset equals the allocation size of 65536, the first value outside it. The refused
    // buffer stays unbound, which the address of 0 on the next line confirms.
    EXPECT_EQ(KREL_LOADER_FN(vkBindBufferMemory)(m_device, other, memory, 64 * 1024), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(Address(other), 0u);
    Destroy(other);
    Destroy(buffer);
    KREL_LOADER_FN(vkFreeMemory)(m_device, memory, nullptr);
}

TEST_F(BufferEntryTest, OpaqueCaptureAddressIsTheOneGivenEvenWhenBound)
{
    // The address is passed in through the create info's chain, the way a capture tool replays a
    // recorded address.
    const VkBufferOpaqueCaptureAddressCreateInfo capture{VK_STRUCTURE_TYPE_BUFFER_OPAQUE_CAPTURE_ADDRESS_CREATE_INFO,
                                                         nullptr, 0x0000004512340000ULL};
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(Create(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, buffer, 0, &capture), VK_SUCCESS);
    // Read before any bind, so the value can only come from the create info.
    EXPECT_EQ(CaptureAddress(buffer), 0x0000004512340000ULL);
    const VkDeviceMemory memory = Allocate(4096);
    ASSERT_EQ(KREL_LOADER_FN(vkBindBufferMemory)(m_device, buffer, memory, 0), VK_SUCCESS);
    EXPECT_EQ(CaptureAddress(buffer), 0x0000004512340000ULL);
    // The given capture address does not move the buffer: with offset 0 its device address is
    // exactly that of the memory.
    EXPECT_EQ(Address(buffer), MemoryAddress(memory));
    Destroy(buffer);
    KREL_LOADER_FN(vkFreeMemory)(m_device, memory, nullptr);
}

TEST_F(BufferEntryTest, BindTwoStopsAtTheFirstBadElementAndKeepsEarlierBinds)
{
    VkBuffer first = VK_NULL_HANDLE;
    VkBuffer third = VK_NULL_HANDLE;
    ASSERT_EQ(Create(256, 0, first), VK_SUCCESS);
    ASSERT_EQ(Create(256, 0, third), VK_SUCCESS);
    const VkDeviceMemory memory = Allocate(4096);
    // The middle element has no buffer, so one call shows what happens before, at and after the
    // failing element. The offsets are multiples of 64, the alignment a buffer without usage bits
    // asks for.
    const VkBindBufferMemoryInfo infos[] = {
        {VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO, nullptr, first, memory, 256},
        {VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO, nullptr, VK_NULL_HANDLE, memory, 512},
        {VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO, nullptr, third, memory, 768},
    };
    auto bind2 = KREL_LOADER_FN(vkBindBufferMemory2);
    EXPECT_EQ(bind2(m_device, 3, infos), VK_ERROR_OUT_OF_HOST_MEMORY);
    // The first bind is not rolled back when the second element fails, so a caller that gets an
    // error may still hold bound buffers.
    EXPECT_EQ(Address(first), MemoryAddress(memory) + 256);
    EXPECT_EQ(Address(third), 0u);
    // A count of zero is an error too, although the array pointer is valid.
    EXPECT_EQ(bind2(m_device, 0, infos), VK_ERROR_OUT_OF_HOST_MEMORY);
    // Binding the third buffer alone now works, so the failed call neither bound it nor left it
    // unusable.
    EXPECT_EQ(bind2(m_device, 1, &infos[2]), VK_SUCCESS);
    EXPECT_EQ(Address(third), MemoryAddress(memory) + 768);
    Destroy(first);
    Destroy(third);
    KREL_LOADER_FN(vkFreeMemory)(m_device, memory, nullptr);
}

TEST_F(BufferEntryTest, ViewsCheckTheirOffsetAgainstTheBufferSize)
{
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(Create(1000, VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT,
                     buffer),
              VK_SUCCESS);
    const VkDeviceMemory memory = Allocate(4096);
    ASSERT_EQ(KREL_LOADER_FN(vkBindBufferMemory)(m_device, buffer, memory, 0), VK_SUCCESS);
    auto createView = KREL_LOADER_FN(vkCreateBufferView);
    // The offset of 1000 equals the buffer's size but lies well inside the 4096 bytes of memory,
    // so the refusal shows that the limit is the buffer and not the allocation.
    VkBufferViewCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO, nullptr, 0, buffer,
                                VK_FORMAT_R8G8B8A8_UNORM, 1000, VK_WHOLE_SIZE};
    VkBufferView view = VK_NULL_HANDLE;
    EXPECT_EQ(createView(m_device, &info, nullptr, &view), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(view, VK_NULL_HANDLE);
    // Leaves 800 bytes up to the buffer's end, which VK_WHOLE_SIZE then covers.
    info.offset = 200;
    ASSERT_EQ(createView(m_device, &info, nullptr, &view), VK_SUCCESS);
    EXPECT_NE(view, VK_NULL_HANDLE);
    KREL_LOADER_FN(vkDestroyBufferView)(m_device, view, nullptr);
    Destroy(buffer);
    KREL_LOADER_FN(vkFreeMemory)(m_device, memory, nullptr);
}

// Covers a sparse and a plain buffer, because the sparse one also has an address range to give
// back.
TEST_F(BufferEntryTest, EveryHostAllocationIsReturnedAtDestruction)
{
    CountingAllocator allocator;
    VkBuffer sparse = VK_NULL_HANDLE;
    VkBuffer plain = VK_NULL_HANDLE;
    ASSERT_EQ(Create(8192, VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT, sparse, VK_BUFFER_CREATE_SPARSE_BINDING_BIT,
                     nullptr, &allocator.callbacks),
              VK_SUCCESS);
    ASSERT_EQ(Create(1000, VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT, plain, 0, nullptr, &allocator.callbacks),
              VK_SUCCESS);
    const VkDeviceMemory memory = Allocate(4096);
    ASSERT_EQ(KREL_LOADER_FN(vkBindBufferMemory)(m_device, plain, memory, 0), VK_SUCCESS);
    const VkBufferViewCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO, nullptr, 0, plain,
                                      VK_FORMAT_R32_UINT, 0, VK_WHOLE_SIZE};
    VkBufferView view = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateBufferView)(m_device, &info, &allocator.callbacks, &view), VK_SUCCESS);
    // Two buffers and one view are alive and account for three blocks. The device memory was
    // allocated with null callbacks and does not count here.
    EXPECT_EQ(allocator.LiveCount(), 3u);
    // The view goes first because it refers to the plain buffer, and each object is returned
    // through the callbacks that made it.
    KREL_LOADER_FN(vkDestroyBufferView)(m_device, view, &allocator.callbacks);
    Destroy(plain, &allocator.callbacks);
    Destroy(sparse, &allocator.callbacks);
    EXPECT_EQ(allocator.LiveCount(), 0u);
    KREL_LOADER_FN(vkFreeMemory)(m_device, memory, nullptr);
}

TEST_F(BufferEntryTest, HostileArgumentsAreRefusedWithoutObjectsLeft)
{
    CountingAllocator allocator;
    VkBuffer buffer = VK_NULL_HANDLE;
    // A sparse range no device can reserve.
    for (VkDeviceSize size : {~VkDeviceSize{0}, ~VkDeviceSize{0} - 4095, VkDeviceSize{1} << 62}) {
        SCOPED_TRACE(size);
        // The second size is already a multiple of 4096, so rounding leaves it as it is, and 2 to
        // the power of 62 is far from any overflow. The refusal therefore cannot rest on an
        // overflow check alone.
        EXPECT_EQ(Create(size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, buffer, VK_BUFFER_CREATE_SPARSE_BINDING_BIT,
                         nullptr, &allocator.callbacks),
                  VK_ERROR_OUT_OF_DEVICE_MEMORY);
        EXPECT_EQ(buffer, VK_NULL_HANDLE);
    }
    // The callbacks were passed to each failed creation, so a count of zero shows that whatever
    // was allocated on the way was returned.
    EXPECT_EQ(allocator.LiveCount(), 0u);

    auto create = KREL_LOADER_FN(vkCreateBuffer);
    EXPECT_EQ(create(m_device, nullptr, nullptr, &buffer), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, 64, 0,
                                  VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
    EXPECT_EQ(create(m_device, &info, nullptr, nullptr), VK_ERROR_OUT_OF_DEVICE_MEMORY);

    // Views of nothing, and of an unbound buffer past its end.
    auto createView = KREL_LOADER_FN(vkCreateBufferView);
    VkBufferView view = VK_NULL_HANDLE;
    EXPECT_EQ(createView(m_device, nullptr, nullptr, &view), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    VkBufferViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO, nullptr, 0, VK_NULL_HANDLE,
                                    VK_FORMAT_R32_UINT, 0, VK_WHOLE_SIZE};
    EXPECT_EQ(createView(m_device, &viewInfo, nullptr, &view), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    ASSERT_EQ(create(m_device, &info, nullptr, &buffer), VK_SUCCESS);
    viewInfo.buffer = buffer;
    // The buffer is 64 bytes and has no memory, and the offset is the largest 64-bit value, so
    // adding anything to it would wrap to a small number that looks valid.
    viewInfo.offset = ~VkDeviceSize{0};
    EXPECT_EQ(createView(m_device, &viewInfo, nullptr, &view), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(view, VK_NULL_HANDLE);

    // Queries without their arguments write nothing.
    KREL_LOADER_FN(vkGetBufferMemoryRequirements)(m_device, buffer, nullptr);
    const VkDeviceBufferMemoryRequirements noCreateInfo{VK_STRUCTURE_TYPE_DEVICE_BUFFER_MEMORY_REQUIREMENTS, nullptr,
                                                        nullptr};
    // The sevens are markers: a query that returns early leaves them, while one that clears its
    // output first would turn them into zeros.
    VkMemoryRequirements2 out{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, nullptr, {7, 7, 7}};
    KREL_LOADER_FN(vkGetDeviceBufferMemoryRequirements)(m_device, &noCreateInfo, &out);
    EXPECT_EQ(out.memoryRequirements.size, 7u);
    EXPECT_EQ(out.memoryRequirements.alignment, 7u);
    EXPECT_EQ(out.memoryRequirements.memoryTypeBits, 7u);
    EXPECT_EQ(KREL_LOADER_FN(vkGetBufferDeviceAddress)(m_device, nullptr), 0u);
    EXPECT_EQ(KREL_LOADER_FN(vkGetBufferOpaqueCaptureAddress)(m_device, nullptr), 0u);

    // Binds of no memory, of no buffer and past the memory.
    auto bind = KREL_LOADER_FN(vkBindBufferMemory);
    // The two error codes differ on purpose: a null memory gives the device-memory error, a null
    // buffer the host-memory error.
    EXPECT_EQ(bind(m_device, buffer, VK_NULL_HANDLE, 0), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    const VkDeviceMemory memory = Allocate(4096);
    EXPECT_EQ(bind(m_device, VK_NULL_HANDLE, memory, 0), VK_ERROR_OUT_OF_HOST_MEMORY);
    // Offset plus the buffer's 64 bytes would wrap round to 63, so a plain comparison of that sum
    // with the 4096 bytes would let the bind through.
    EXPECT_EQ(bind(m_device, buffer, memory, ~VkDeviceSize{0}), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(KREL_LOADER_FN(vkBindBufferMemory2)(m_device, 1, nullptr), VK_ERROR_OUT_OF_HOST_MEMORY);
    // None of the refused binds left the buffer with an address.
    EXPECT_EQ(Address(buffer), 0u);
    Destroy(buffer);
    // Vulkan defines destroying a null handle as doing nothing, so this and the view call below
    // only have to return.
    Destroy(VK_NULL_HANDLE);
    KREL_LOADER_FN(vkDestroyBufferView)(m_device, VK_NULL_HANDLE, nullptr);
    KREL_LOADER_FN(vkFreeMemory)(m_device, memory, nullptr);
}

}  // namespace
