// Every two-call enumeration (count, then array) answers alike: a count
// query, a full array, a larger one, a short one (VK_INCOMPLETE with exactly
// the first elements written) and an array of zero.  One table of the
// enumerations, run against the driver's own exports and through the
// system's loader with only our manifest visible.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/utils/testsupport/vulkan_setup.h"

namespace {

constexpr unsigned char UNTOUCHED_BYTE = 0xA5;

// How a test reaches a command: the driver's own export (linked into this
// binary) or the loader's.
using Resolve = std::function<PFN_vkVoidFunction(VkInstance, const char*)>;

struct Enumeration {
    const char* name;
    size_t elementSize;
    VkStructureType sType;  // 0: the element has no sType/pNext header
    bool hasResult;         // false for the queries that return void
    // The call: count in and out, array null or of the element type.
    std::function<VkResult(uint32_t*, void*)> call;
};

// A sparse-capable format and a shape the device answers with one entry.
VkPhysicalDeviceSparseImageFormatInfo2 SparseInfo()
{
    VkPhysicalDeviceSparseImageFormatInfo2 info{};
    info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SPARSE_IMAGE_FORMAT_INFO_2;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.type = VK_IMAGE_TYPE_2D;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    return info;
}

std::vector<Enumeration> Enumerations(const Resolve& resolve, VkInstance instance, VkPhysicalDevice gpu)
{
    auto fn = [&](const char* name) {
        PFN_vkVoidFunction f = resolve(instance, name);
        EXPECT_NE(f, nullptr) << name;
        return f;
    };
    auto instanceLayers = reinterpret_cast<PFN_vkEnumerateInstanceLayerProperties>(
        resolve(VK_NULL_HANDLE, "vkEnumerateInstanceLayerProperties"));
    auto instanceExtensions = reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(
        resolve(VK_NULL_HANDLE, "vkEnumerateInstanceExtensionProperties"));
    auto devices = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(fn("vkEnumeratePhysicalDevices"));
    auto groups = reinterpret_cast<PFN_vkEnumeratePhysicalDeviceGroups>(fn("vkEnumeratePhysicalDeviceGroups"));
    auto deviceLayers = reinterpret_cast<PFN_vkEnumerateDeviceLayerProperties>(fn("vkEnumerateDeviceLayerProperties"));
    auto deviceExtensions =
        reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(fn("vkEnumerateDeviceExtensionProperties"));
    auto families =
        reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(fn("vkGetPhysicalDeviceQueueFamilyProperties"));
    auto families2 = reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyProperties2>(
        fn("vkGetPhysicalDeviceQueueFamilyProperties2"));
    auto sparse = reinterpret_cast<PFN_vkGetPhysicalDeviceSparseImageFormatProperties>(
        fn("vkGetPhysicalDeviceSparseImageFormatProperties"));
    auto sparse2 = reinterpret_cast<PFN_vkGetPhysicalDeviceSparseImageFormatProperties2>(
        fn("vkGetPhysicalDeviceSparseImageFormatProperties2"));
    auto rates = reinterpret_cast<PFN_vkGetPhysicalDeviceFragmentShadingRatesKHR>(
        fn("vkGetPhysicalDeviceFragmentShadingRatesKHR"));
    auto tools = reinterpret_cast<PFN_vkGetPhysicalDeviceToolProperties>(fn("vkGetPhysicalDeviceToolProperties"));

    return {
        {"vkEnumerateInstanceLayerProperties", sizeof(VkLayerProperties), VkStructureType(0), true,
         [=](uint32_t* n, void* a) { return instanceLayers(n, static_cast<VkLayerProperties*>(a)); }},
        {"vkEnumerateInstanceExtensionProperties", sizeof(VkExtensionProperties), VkStructureType(0), true,
         [=](uint32_t* n, void* a) { return instanceExtensions(nullptr, n, static_cast<VkExtensionProperties*>(a)); }},
        {"vkEnumerateInstanceExtensionProperties(\"\")", sizeof(VkExtensionProperties), VkStructureType(0), true,
         [=](uint32_t* n, void* a) { return instanceExtensions("", n, static_cast<VkExtensionProperties*>(a)); }},
        {"vkEnumeratePhysicalDevices", sizeof(VkPhysicalDevice), VkStructureType(0), true,
         [=](uint32_t* n, void* a) { return devices(instance, n, static_cast<VkPhysicalDevice*>(a)); }},
        {"vkEnumeratePhysicalDeviceGroups", sizeof(VkPhysicalDeviceGroupProperties),
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GROUP_PROPERTIES, true,
         [=](uint32_t* n, void* a) {
             return groups(instance, n, static_cast<VkPhysicalDeviceGroupProperties*>(a));
         }},
        {"vkEnumerateDeviceLayerProperties", sizeof(VkLayerProperties), VkStructureType(0), true,
         [=](uint32_t* n, void* a) { return deviceLayers(gpu, n, static_cast<VkLayerProperties*>(a)); }},
        {"vkEnumerateDeviceExtensionProperties", sizeof(VkExtensionProperties), VkStructureType(0), true,
         [=](uint32_t* n, void* a) {
             return deviceExtensions(gpu, nullptr, n, static_cast<VkExtensionProperties*>(a));
         }},
        {"vkGetPhysicalDeviceQueueFamilyProperties", sizeof(VkQueueFamilyProperties), VkStructureType(0), false,
         [=](uint32_t* n, void* a) {
             families(gpu, n, static_cast<VkQueueFamilyProperties*>(a));
             return VK_SUCCESS;
         }},
        {"vkGetPhysicalDeviceQueueFamilyProperties2", sizeof(VkQueueFamilyProperties2),
         VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2, false,
         [=](uint32_t* n, void* a) {
             families2(gpu, n, static_cast<VkQueueFamilyProperties2*>(a));
             return VK_SUCCESS;
         }},
        {"vkGetPhysicalDeviceSparseImageFormatProperties", sizeof(VkSparseImageFormatProperties), VkStructureType(0),
         false,
         [=](uint32_t* n, void* a) {
             const VkPhysicalDeviceSparseImageFormatInfo2 i = SparseInfo();
             sparse(gpu, i.format, i.type, i.samples, i.usage, i.tiling, n,
                    static_cast<VkSparseImageFormatProperties*>(a));
             return VK_SUCCESS;
         }},
        {"vkGetPhysicalDeviceSparseImageFormatProperties2", sizeof(VkSparseImageFormatProperties2),
         VK_STRUCTURE_TYPE_SPARSE_IMAGE_FORMAT_PROPERTIES_2, false,
         [=](uint32_t* n, void* a) {
             const VkPhysicalDeviceSparseImageFormatInfo2 i = SparseInfo();
             sparse2(gpu, &i, n, static_cast<VkSparseImageFormatProperties2*>(a));
             return VK_SUCCESS;
         }},
        {"vkGetPhysicalDeviceFragmentShadingRatesKHR", sizeof(VkPhysicalDeviceFragmentShadingRateKHR),
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_KHR, true,
         [=](uint32_t* n, void* a) { return rates(gpu, n, static_cast<VkPhysicalDeviceFragmentShadingRateKHR*>(a)); }},
        {"vkGetPhysicalDeviceToolProperties", sizeof(VkPhysicalDeviceToolProperties),
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TOOL_PROPERTIES, true,
         [=](uint32_t* n, void* a) { return tools(gpu, n, static_cast<VkPhysicalDeviceToolProperties*>(a)); }},
    };
}

// An array of n elements plus one spare, every byte UNTOUCHED_BYTE but the
// sType/pNext header the application sets.
std::vector<unsigned char> Array(const Enumeration& e, uint32_t n)
{
    std::vector<unsigned char> bytes((n + 1) * e.elementSize, UNTOUCHED_BYTE);
    if (e.sType != 0) {
        for (uint32_t i = 0; i <= n; ++i) {
            VkBaseOutStructure header{e.sType, nullptr};
            std::memcpy(bytes.data() + i * e.elementSize, &header, sizeof(header));
        }
    }
    return bytes;
}

bool Untouched(const Enumeration& e, const std::vector<unsigned char>& bytes, uint32_t from)
{
    const size_t skip = e.sType != 0 ? sizeof(VkBaseOutStructure) : 0;
    for (size_t i = from * e.elementSize; i < bytes.size(); ++i) {
        if (i % e.elementSize >= skip && bytes[i] != UNTOUCHED_BYTE) {
            return false;
        }
    }
    return true;
}

// The checks every enumeration passes; total is what a count query says.
void CheckEnumeration(const Enumeration& e, uint32_t expectedTotal)
{
    SCOPED_TRACE(e.name);
    uint32_t total = 12345;
    ASSERT_EQ(e.call(&total, nullptr), VK_SUCCESS);
    EXPECT_EQ(total, expectedTotal);

    // Full array, and one with room to spare: every element written, the
    // count is the total.
    std::vector<unsigned char> full = Array(e, total);
    uint32_t count = total;
    EXPECT_EQ(e.call(&count, full.data()), VK_SUCCESS);
    EXPECT_EQ(count, total);
    EXPECT_TRUE(Untouched(e, full, total)) << "nothing past the total";
    std::vector<unsigned char> roomy = Array(e, total + 2);
    count = total + 2;
    EXPECT_EQ(e.call(&count, roomy.data()), VK_SUCCESS);
    EXPECT_EQ(count, total);
    EXPECT_EQ(std::memcmp(roomy.data(), full.data(), total * e.elementSize), 0);
    EXPECT_TRUE(Untouched(e, roomy, total));

    // Short arrays, zero included: exactly the first n elements, the same
    // as in the full answer, and VK_INCOMPLETE where the query has a result.
    for (uint32_t n = 0; n < total; ++n) {
        SCOPED_TRACE(n);
        std::vector<unsigned char> part = Array(e, n);
        count = n;
        const VkResult result = e.call(&count, part.data());
        if (e.hasResult) {
            EXPECT_EQ(result, VK_INCOMPLETE);
        }
        EXPECT_EQ(count, n);
        EXPECT_EQ(std::memcmp(part.data(), full.data(), n * e.elementSize), 0);
        EXPECT_TRUE(Untouched(e, part, n));
    }
    if (total == 0) {
        std::vector<unsigned char> none = Array(e, 0);
        count = 0;
        EXPECT_EQ(e.call(&count, none.data()), VK_SUCCESS);
        EXPECT_EQ(count, 0u);
        EXPECT_TRUE(Untouched(e, none, 0));
    }
}

// What each enumeration reports, by name: the driver's tables (14 instance
// extensions offered of 14, 61 + 2 device extensions offered of 62 + 2, one GPU in one group, one queue
// family, one sparse block shape, seven shading rates, no tools).
uint32_t Expected(const std::string& name, uint32_t deviceLayers)
{
    if (name == "vkEnumerateInstanceLayerProperties" || name == "vkGetPhysicalDeviceToolProperties") {
        return 0;
    }
    if (name.rfind("vkEnumerateInstanceExtensionProperties", 0) == 0) {
        return 14;
    }
    if (name == "vkEnumerateDeviceLayerProperties") {
        return deviceLayers;
    }
    if (name == "vkEnumerateDeviceExtensionProperties") {
        return 64;
    }
    if (name == "vkGetPhysicalDeviceFragmentShadingRatesKHR") {
        return 7;
    }
    return 1;
}

TEST(Enumeration, DriverExportsAnswerEveryArraySizeAlike)
{
    // The instance enables the placeholder layer, so that the device layer
    // list has one entry to cut short.
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    const char* layer = "dummy";
    info.enabledLayerCount = 1;
    info.ppEnabledLayerNames = &layer;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateInstance(&info, nullptr, &instance), VK_SUCCESS);
    uint32_t one = 1;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    ASSERT_EQ(vkEnumeratePhysicalDevices(instance, &one, &gpu), VK_SUCCESS);
    Resolve own = [](VkInstance i, const char* name) { return vkGetInstanceProcAddr(i, name); };
    for (const Enumeration& e : Enumerations(own, instance, gpu)) {
        CheckEnumeration(e, Expected(e.name, 1));
    }
    vkDestroyInstance(instance, nullptr);
}

// The loader answers the instance-level lists and device layers itself
// (adding its own instance extensions); the physical-device queries reach
// the driver.  Either way an application sees one behaviour.
TEST(Enumeration, ThroughTheLoaderEveryArraySizeAnswersAlike)
{
    ASSERT_NE(TestSupport::OnlyOurVulkanDriver(), nullptr) << dlerror();
    void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(loader, nullptr) << dlerror();
    auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
    ASSERT_NE(gipa, nullptr);
    const TestSupport::InstanceCreateInfo info(VK_API_VERSION_1_2);
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"))(&info.info, nullptr,
                                                                                                &instance),
              VK_SUCCESS);
    uint32_t one = 1;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    ASSERT_EQ(reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(gipa(instance, "vkEnumeratePhysicalDevices"))(
                  instance, &one, &gpu),
              VK_SUCCESS);
    Resolve viaLoader = [gipa](VkInstance i, const char* name) { return gipa(i, name); };
    for (const Enumeration& e : Enumerations(viaLoader, instance, gpu)) {
        const std::string name = e.name;
        if (name.rfind("vkEnumerateInstance", 0) == 0) {
            // The loader adds extensions of its own and lists the layers
            // installed on the machine; the rules hold for whatever total
            // it reports.
            uint32_t total = 0;
            ASSERT_EQ(e.call(&total, nullptr), VK_SUCCESS);
            if (name != "vkEnumerateInstanceLayerProperties") {
                EXPECT_GE(total, 5u);
            }
            CheckEnumeration(e, total);
            continue;
        }
        CheckEnumeration(e, Expected(name, 0));
    }
    reinterpret_cast<PFN_vkDestroyInstance>(gipa(instance, "vkDestroyInstance"))(instance, nullptr);
}

}  // namespace
