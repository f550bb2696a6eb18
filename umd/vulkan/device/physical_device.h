// The one physical device of the system, built inside the instance.
#ifndef UMD_VULKAN_DEVICE_PHYSICAL_DEVICE_H
#define UMD_VULKAN_DEVICE_PHYSICAL_DEVICE_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/driver_facts.h"
#include "umd/vulkan/device/white_list.h"

namespace Core {

// Arguments for Init, passed down unchanged from PhysicalDevice to PhysicalDeviceCommon. It holds
// only pointers and a count, so copying it duplicates neither the allocator nor the layer list.
struct PhysicalDeviceInitInfo {
    const HostMemAllocator* allocator;
    uint32_t layerCount;
    uint32_t* layerIndices;
    void* wsiData;
};

// Register budgets the driver accepts; a reported budget outside the list
// is replaced by its first entry.
constexpr uint32_t ACCEPTED_REGISTER_BUDGET = 0x8000;

// Packs to (1 << 22) | (2 << 12) | 250 = 0x4020FA; the leading 0 is the variant and adds nothing.
// The patch field is 12 bits wide, so a patch above 4095 would spill into the minor version.
constexpr uint32_t API_VERSION = VK_MAKE_API_VERSION(0, 1, 2, 250);

// Holds the device's state and answers the queries. Setup takes two steps: the constructor takes
// no arguments, and Init receives the allocator, layers and WSI pointer and reports failure
// through its ErrorCode. Getters such as GetGpuId read members directly without checking that Init
// ran, so call them only after it has succeeded.
class PhysicalDeviceCommon {
public:
    PhysicalDeviceCommon();
    // Defaulted, so it does not free what the raw pointers m_layerIndices and m_wsiData point to.
    ~PhysicalDeviceCommon() = default;

    ErrorCode Init(const PhysicalDeviceInitInfo* info);

    // VkPhysicalDeviceProperties has no pNext member, so the extension chain arrives as a separate
    // argument. The feature, queue-family, memory and format queries below are split the same way.
    void GetProperties(VkPhysicalDeviceProperties& properties, void* pNext) const;
    void GetFeatures(VkPhysicalDeviceFeatures& features, void* pNext) const;
    VkResult EnableFeatures(const VkPhysicalDeviceFeatures* requested, void* pNext) const;
    // There is one pNext for the whole call although properties is an array, so a chain cannot be
    // given per family.
    void GetQueueFamilyProperties(uint32_t& count, VkQueueFamilyProperties* properties, void* pNext) const;
    void GetMemoryProperties(VkPhysicalDeviceMemoryProperties& properties, void* pNext) const;
    // Not const, like EnumerateExtensionProperties and unlike the queries above, so neither can be
    // called through a const device.
    VkResult EnumerateLayerProperties(uint32_t& count, VkLayerProperties* properties);
    VkResult EnumerateExtensionProperties(const char* layerName, uint32_t& count, VkExtensionProperties* properties);

    // Format and external-handle queries.
    void GetFormatProperties(uint32_t format, VkFormatProperties& properties, void* pNext) const;
    // info carries an input chain in its own pNext; the pNext argument is a second chain that goes
    // with the output properties, so the two must not be swapped.
    VkResult GetImageFormatProperties(const VkPhysicalDeviceImageFormatInfo2& info,
                                      VkImageFormatProperties& properties, void* pNext) const;
    // Returns nothing, so it cannot turn a format down by itself, while the platform variant below
    // can through its VkResult. PhysicalDevice forwards neither of the two.
    void SetImageFormatProperties(const VkPhysicalDeviceImageFormatInfo2& info, VkImageFormatProperties& properties,
                                  void* pNext) const;
    VkResult SetImageFormatPropertiesForPlatform(const VkPhysicalDeviceImageFormatInfo2& info,
                                                 VkImageFormatProperties& properties, void* pNext) const;
    // Fills plain VkSparseImageFormatProperties entries, which have no sType or pNext. An array of
    // the extensible "2" structures has a different stride, so a caller serving that form must
    // copy entry by entry.
    void GetDeviceSparseImageFormatProperties2(const VkPhysicalDeviceSparseImageFormatInfo2* info, uint32_t* count,
                                               VkSparseImageFormatProperties* properties) const;
    // samples is a flag bit whose value equals the count it names: VK_SAMPLE_COUNT_4_BIT is 4.
    VkResult GetMultisampleProperties(VkSampleCountFlagBits samples, VkMultisamplePropertiesEXT& properties) const;
    // Answers with the driver's ErrorCode where the neighbouring queries give a VkResult, so a
    // caller at the API boundary has to translate it.
    ErrorCode GetFragmentShadingRates(uint32_t* count, VkPhysicalDeviceFragmentShadingRateKHR* rates) const;
    // The three external-handle queries return no status, so a handle type without support can be
    // told only from what they write into properties.
    void GetExternalSemaphoreProperties(const VkPhysicalDeviceExternalSemaphoreInfo& info,
                                        VkExternalSemaphoreProperties& properties) const;
    void GetExternalFenceProperties(const VkPhysicalDeviceExternalFenceInfo& info,
                                    VkExternalFenceProperties& properties) const;
    void GetExternalBufferProperties(const VkPhysicalDeviceExternalBufferInfo& info,
                                     VkExternalBufferProperties& properties) const;

    bool IsAttributeEnable(uint32_t bits) const { return m_whiteList.GetAttributeEnable(bits); }
    // Reachable only on this class; PhysicalDevice forwards IsAttributeEnable but not the whole
    // attribute word.
    uint32_t GetAttribute() const { return m_whiteList.GetAttribute(); }

    uint32_t GetEuNums() const { return m_driverFacts.euNums; }
    uint32_t GetMaxRegisters() const { return m_driverFacts.registerBudget; }
    uint32_t GetCoreNums() const;
    uint32_t GetAllGpcNums() const;
    uint32_t GetGpuId() const { return m_driverFacts.gpuId; }
    uint64_t GetMemorySize() const { return m_memorySize; }
    void* GetWsiData() const { return m_wsiData; }
    // Hands out the stored allocator itself, not a copy: the reference is valid only as long as
    // the device, and changes made through it affect every later user.
    HostMemAllocator& GetHostMemAllocator() { return m_allocator; }

private:
    // Declared first, so it is constructed before the other members and destroyed after them.
    HostMemAllocator m_allocator;
    uint32_t m_layerCount;
    uint32_t* m_layerIndices;
    // Needs 64 bits: 8 GiB is 0x200000000, which would be cut to 0 in a uint32_t.
    uint64_t m_memorySize;
    DriverFacts m_driverFacts;
    WhiteList m_whiteList;
    void* m_wsiData;
};

// The outer face of the device: each method passes its arguments to the same-named method of
// m_common and returns the answer unchanged, adding no checks or locking. A new query therefore
// has to be added to both classes before users of this one can call it.
class PhysicalDevice {
public:
    ErrorCode Init(const PhysicalDeviceInitInfo* info) { return m_common.Init(info); }

    void GetProperties(VkPhysicalDeviceProperties& p, void* pNext) const { m_common.GetProperties(p, pNext); }
    void GetFeatures(VkPhysicalDeviceFeatures& f, void* pNext) const { m_common.GetFeatures(f, pNext); }
    VkResult EnableFeatures(const VkPhysicalDeviceFeatures* requested, void* pNext) const
    {
        return m_common.EnableFeatures(requested, pNext);
    }
    void GetQueueFamilyProperties(uint32_t& count, VkQueueFamilyProperties* p, void* pNext) const
    {
        m_common.GetQueueFamilyProperties(count, p, pNext);
    }
    void GetMemoryProperties(VkPhysicalDeviceMemoryProperties& p, void* pNext) const
    {
        m_common.GetMemoryProperties(p, pNext);
    }
    VkResult EnumerateLayerProperties(uint32_t& count, VkLayerProperties* p)
    {
        return m_common.EnumerateLayerProperties(count, p);
    }
    VkResult EnumerateExtensionProperties(const char* layerName, uint32_t& count, VkExtensionProperties* p)
    {
        return m_common.EnumerateExtensionProperties(layerName, count, p);
    }
    void GetFormatProperties(uint32_t format, VkFormatProperties& p, void* pNext) const
    {
        m_common.GetFormatProperties(format, p, pNext);
    }
    VkResult GetImageFormatProperties(const VkPhysicalDeviceImageFormatInfo2& info, VkImageFormatProperties& p,
                                      void* pNext) const
    {
        return m_common.GetImageFormatProperties(info, p, pNext);
    }
    void GetDeviceSparseImageFormatProperties2(const VkPhysicalDeviceSparseImageFormatInfo2* info, uint32_t* count,
                                               VkSparseImageFormatProperties* p) const
    {
        m_common.GetDeviceSparseImageFormatProperties2(info, count, p);
    }
    VkResult GetMultisampleProperties(VkSampleCountFlagBits samples, VkMultisamplePropertiesEXT& p) const
    {
        return m_common.GetMultisampleProperties(samples, p);
    }
    ErrorCode GetFragmentShadingRates(uint32_t* count, VkPhysicalDeviceFragmentShadingRateKHR* rates) const
    {
        return m_common.GetFragmentShadingRates(count, rates);
    }
    void GetExternalSemaphoreProperties(const VkPhysicalDeviceExternalSemaphoreInfo& info,
                                        VkExternalSemaphoreProperties& p) const
    {
        m_common.GetExternalSemaphoreProperties(info, p);
    }
    void GetExternalFenceProperties(const VkPhysicalDeviceExternalFenceInfo& info, VkExternalFenceProperties& p) const
    {
        m_common.GetExternalFenceProperties(info, p);
    }
    void GetExternalBufferProperties(const VkPhysicalDeviceExternalBufferInfo& info,
                                     VkExternalBufferProperties& p) const
    {
        m_common.GetExternalBufferProperties(info, p);
    }
    bool IsAttributeEnable(uint32_t bits) const { return m_common.IsAttributeEnable(bits); }
    uint32_t GetEuNums() const { return m_common.GetEuNums(); }
    uint32_t GetMaxRegisters() const { return m_common.GetMaxRegisters(); }
    uint32_t GetCoreNums() const { return m_common.GetCoreNums(); }
    uint32_t GetAllGpcNums() const { return m_common.GetAllGpcNums(); }
    uint32_t GetGpuId() const { return m_common.GetGpuId(); }
    uint64_t GetMemorySize() const { return m_common.GetMemorySize(); }
    void* GetWsiData() const { return m_common.GetWsiData(); }
    HostMemAllocator& GetHostMemAllocator() { return m_common.GetHostMemAllocator(); }

private:
    // Held by value, so it lives exactly as long as the wrapper and forwarding needs no null
    // check.
    PhysicalDeviceCommon m_common;
};

// driverVersion: the five state words of SHA-1("K7X1\0" "DRV-2.7.1-b0417\0")
// folded by exclusive or.
uint32_t CalcDriverVersion();
// pipelineCacheUUID: h0..h3 of SHA-1("K7X1" "DRV-2.7.1-b0417"), little-endian.
void CalcPipelineCacheUuid(uint8_t uuid[VK_UUID_SIZE]);

}  // namespace Core

#endif
