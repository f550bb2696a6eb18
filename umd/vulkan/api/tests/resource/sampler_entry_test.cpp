// Samplers and Y'CbCr conversions through the system's loader, and the
// device's default samplers, which live as long as the device.
#include <gtest/gtest.h>

#include <cstring>

#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/vulkan/api/tests/test_device.h"
#include "umd/mmngr/device_memory.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/resource/sampler.h"

namespace {

// Creates samplers and conversions through the loader and reads back their descriptors, their
// links to each other and the host allocations they hold. Successful creation, refused arguments
// and failed allocations each end with a live count of zero. The last test does not use the
// fixture: it makes its own device with a counting allocator, because the memory of the default
// samplers can only be checked once the device that holds them is gone.
class SamplerEntryTest : public LoaderDevice {};

TEST_F(SamplerEntryTest, SamplersAndConversionsGiveBackEveryAllocation)
{
    CountingAllocator allocator;
    const VkSamplerYcbcrConversion conversion =
        Conversion(KREL_LOADER_FN(vkCreateSamplerYcbcrConversion), VK_FORMAT_G8_B8R8_2PLANE_420_UNORM,
                   VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_709, VK_FILTER_LINEAR, &allocator.callbacks);
    ASSERT_NE(conversion, VK_NULL_HANDLE);

    VkSamplerYcbcrConversionInfo chained{VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO, nullptr, conversion};
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // Chaining the conversion is what ties it to the sampler; the sampler refers to that same
    // object, so the conversion has to outlive it.
    info.pNext = &chained;
    info.maxLod = VK_LOD_CLAMP_NONE;
    VkSampler withConversion = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateSampler)(m_device, &info, &allocator.callbacks, &withConversion), VK_SUCCESS);
    // The same create info without the chain gives a sampler to compare with, one that must report
    // no conversion.
    info.pNext = nullptr;
    VkSampler plain = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateSampler)(m_device, &info, &allocator.callbacks, &plain), VK_SUCCESS);
    // One allocation each for the conversion and the two samplers.
    EXPECT_EQ(allocator.LiveCount(), 3u);

    const auto* object = Core::ApiObjectCast<Core::Sampler*>(withConversion);
    EXPECT_EQ(object->GetSamplerYcbcrConversion(), Core::ApiObjectCast<Core::SamplerYcbcrConversion*>(conversion));
    EXPECT_EQ(Core::ApiObjectCast<Core::Sampler*>(plain)->GetSamplerYcbcrConversion(), nullptr);
    // The conversion's linear chroma filter decides the filters.
    EXPECT_EQ(GpuSsharpGetMagFilter(&object->GetDescriptor()), 1u);
    // The create info left its filters and mipmap mode at zero, which Vulkan defines as nearest,
    // so the magnification filter of 1 read above cannot have come from it.
    EXPECT_EQ(GpuSsharpGetMipmapMode(&object->GetDescriptor()), 2u);
    EXPECT_EQ(GpuSsharpGetMaxLod(&object->GetDescriptor()), 896u);

    // Both samplers go before the conversion that one of them points to, and each object is
    // destroyed with the callbacks it was created with, as Vulkan requires.
    KREL_LOADER_FN(vkDestroySampler)(m_device, withConversion, &allocator.callbacks);
    KREL_LOADER_FN(vkDestroySampler)(m_device, plain, &allocator.callbacks);
    KREL_LOADER_FN(vkDestroySamplerYcbcrConversion)(m_device, conversion, &allocator.callbacks);
    EXPECT_EQ(allocator.LiveCount(), 0u);
}

TEST_F(SamplerEntryTest, RefusalsCreateNothing)
{
    CountingAllocator allocator;
    VkSamplerYcbcrConversionInfo nullConversion{VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO, nullptr,
                                                VK_NULL_HANDLE};
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // A chained conversion structure with a null handle is refused; it is not treated as if no
    // conversion had been asked for.
    info.pNext = &nullConversion;
    VkSampler sampler = VK_NULL_HANDLE;
    auto create = KREL_LOADER_FN(vkCreateSampler);
    EXPECT_EQ(create(m_device, &info, &allocator.callbacks, &sampler), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(sampler, VK_NULL_HANDLE);
    info.pNext = nullptr;
    EXPECT_EQ(create(m_device, nullptr, &allocator.callbacks, &sampler), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(create(m_device, &info, &allocator.callbacks, nullptr), VK_ERROR_OUT_OF_HOST_MEMORY);
    VkSamplerYcbcrConversion conversion = VK_NULL_HANDLE;
    EXPECT_EQ(KREL_LOADER_FN(vkCreateSamplerYcbcrConversion)(m_device, nullptr, nullptr, &conversion),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    allocator.FailAll(true);
    // One capture spans both failing creations, so the log must hold the sampler's message as well
    // as the conversion's.
    testing::internal::CaptureStderr();
    EXPECT_EQ(create(m_device, &info, &allocator.callbacks, &sampler), VK_ERROR_OUT_OF_HOST_MEMORY);
    // Only the structure type is filled in, which is enough here: the call gets as far as the
    // allocation and fails there, as its log message shows.
    VkSamplerYcbcrConversionCreateInfo convInfo{};
    convInfo.sType = VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_CREATE_INFO;
    EXPECT_EQ(KREL_LOADER_FN(vkCreateSamplerYcbcrConversion)(m_device, &convInfo, &allocator.callbacks, &conversion),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    const std::string log = testing::internal::GetCapturedStderr();
    allocator.FailAll(false);
    EXPECT_NE(log.find("alloc sampler object failed."), std::string::npos) << log;
    EXPECT_NE(log.find("alloc YcbcrConversion object failed."), std::string::npos) << log;
    // Neither handle has been assigned a live object by any of the refused calls above.
    EXPECT_EQ(sampler, VK_NULL_HANDLE);
    EXPECT_EQ(conversion, VK_NULL_HANDLE);
    EXPECT_EQ(allocator.LiveCount(), 0u);
    // Null handles are ignored.
    KREL_LOADER_FN(vkDestroySampler)(m_device, VK_NULL_HANDLE, nullptr);
    KREL_LOADER_FN(vkDestroySamplerYcbcrConversion)(m_device, VK_NULL_HANDLE, nullptr);
}

TEST(SamplerDeviceData, DefaultSamplersComeAndGoWithTheDevice)
{
    CountingAllocator allocator;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(CreateEmulatedDevice(&allocator.callbacks, instance, gpu, device));
    // This reference, and the default sampler pointers fetched through it, may be used only until
    // vkDestroyDevice below.
    const Core::Device& object = *Core::ApiObjectCast<Core::Device*>(device);
    const GpuSsharp* block = Core::SamplerInternal::GetDefaultSampler(object, false, false);
    ASSERT_NE(block, nullptr);
    const auto* nearestUnnormalized = Core::SamplerInternal::GetDefaultSampler(object, true, false);
    // Compared as byte addresses, because arithmetic on GpuSsharp pointers would count whole
    // descriptors: this variant lies 128 bytes after the one fetched with both arguments false.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(nearestUnnormalized), reinterpret_cast<const uint8_t*>(block) + 128);
    EXPECT_EQ(GpuSsharpGetMagFilter(nearestUnnormalized), 0u);
    EXPECT_EQ(GpuSsharpGetUnnormalizedCoords(nearestUnnormalized), 1u);
    // A three-plane 8-bit format is served by the sampler whose conversion is for the 10-bit
    // two-plane format, while the two-plane 8-bit format gets a different one, as checked below.
    const Core::Sampler* ten = Core::SamplerInternal::GetDefaultYuvSampler(object, VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM);
    ASSERT_NE(ten, nullptr);
    EXPECT_EQ(ten->GetSamplerYcbcrConversion()->GetFormat(),
              static_cast<Core::Format>(VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16));
    EXPECT_NE(Core::SamplerInternal::GetDefaultYuvSampler(object, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM), ten);
    vkDestroyDevice(device, &allocator.callbacks);
    vkDestroyInstance(instance, nullptr);
    // Counted after the device is destroyed, so the default samplers' host memory must have been
    // returned with it.
    EXPECT_EQ(allocator.LiveCount(), 0u);
}

}  // namespace
