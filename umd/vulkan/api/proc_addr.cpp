#include "umd/vulkan/api/proc_addr.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/instance.h"
#include "umd/wsi/wsi.h"

namespace {

// One command of a lookup table.  The address comes through a function
// generated per command, so that the tables are compile-time constants
// (a cast between function pointer types is not a constant expression).
struct ProcEntry {
    std::string_view name;
    PFN_vkVoidFunction (*address)();
};

struct ExtensionPair {
    const char* extension;
    const ProcEntry* entries;
    size_t count;
};

template <auto Function>
PFN_vkVoidFunction ProcAddress()
{
    return reinterpret_cast<PFN_vkVoidFunction>(Function);
}

#define KREL_PROC(fn) ProcEntry{#fn, &ProcAddress<&fn>}
#define KREL_EXT_PAIR(ext, entries) ExtensionPair{ext, entries, std::size(entries)}
#include "umd/vulkan/api/proc_tables.inc"
#undef KREL_PROC
#undef KREL_EXT_PAIR

// Every table is searched by binary search, so each must be in strictly
// rising name order; a table out of order fails the build here.
constexpr bool IsSorted(const ProcEntry* entries, size_t count)
{
    for (size_t i = 1; i < count; ++i) {
        if (!(entries[i - 1].name < entries[i].name)) {
            return false;
        }
    }
    return true;
}

template <size_t N>
constexpr bool IsSorted(const ProcEntry (&entries)[N])
{
    return IsSorted(entries, N);
}

template <size_t N>
constexpr bool AllSorted(const ExtensionPair (&pairs)[N])
{
    for (const ExtensionPair& pair : pairs) {
        if (!IsSorted(pair.entries, pair.count)) {
            return false;
        }
    }
    return true;
}

static_assert(IsSorted(kGlobalEntries) && IsSorted(kInstanceEntries) && IsSorted(kDeviceEntries));
static_assert(AllSorted(kInstanceExtensionPairs) && AllSorted(kDeviceExtensionPairs));

PFN_vkVoidFunction Find(const ProcEntry* entries, size_t count, std::string_view name)
{
    const ProcEntry* end = entries + count;
    const ProcEntry* it =
        std::lower_bound(entries, end, name, [](const ProcEntry& e, std::string_view n) { return e.name < n; });
    return it != end && it->name == name ? it->address() : nullptr;
}

template <size_t N>
PFN_vkVoidFunction Find(const ProcEntry (&entries)[N], std::string_view name)
{
    return Find(entries, N, name);
}

PFN_vkVoidFunction Find(const ExtensionPair& pair, std::string_view name)
{
    return Find(pair.entries, pair.count, name);
}

// The loader-driver interface the driver speaks: version 5, the first under
// which the loader takes a driver of Vulkan 1.1 or later without a policy
// warning to every application.  The driver meets it: it makes its own
// surfaces (3), needs no physical-device lookup of its own (4 makes it
// optional) and accepts every application API version (5).  A loader that
// proposes less is answered with its own version; one below 3 cannot use
// the driver's surfaces.
constexpr uint32_t LOADER_INTERFACE_NEWEST = 5;
constexpr uint32_t LOADER_INTERFACE_OLDEST = 3;

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vk_icdNegotiateLoaderICDInterfaceVersion(uint32_t* pSupportedVersion)
{
    if (pSupportedVersion == nullptr || *pSupportedVersion < LOADER_INTERFACE_OLDEST) {
        return VK_ERROR_INCOMPATIBLE_DRIVER;
    }
    *pSupportedVersion = std::min(*pSupportedVersion, LOADER_INTERFACE_NEWEST);
    return VK_SUCCESS;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance, const char* pName)
{
    if (pName == nullptr) {
        return nullptr;
    }
    const std::string_view name(pName);
    if (PFN_vkVoidFunction fn = Find(kGlobalEntries, name)) {
        return fn;
    }
    if (instance == VK_NULL_HANDLE) {
        return nullptr;
    }
    if (PFN_vkVoidFunction fn = Find(kInstanceEntries, name)) {
        return fn;
    }
    const auto* object = Core::ApiObjectCast<const Core::Instance*>(instance);
    for (const ExtensionPair& pair : kInstanceExtensionPairs) {
        PFN_vkVoidFunction fn = Find(pair, name);
        if (fn != nullptr && object->IsExtensionEnabled(pair.extension)) {
            return fn;
        }
    }
    if (PFN_vkVoidFunction fn = Find(kDeviceEntries, name)) {
        return fn;
    }
    for (const ExtensionPair& pair : kDeviceExtensionPairs) {
        if (PFN_vkVoidFunction fn = Find(pair, name)) {
            return fn;
        }
    }
    const char* extension = nullptr;
    return Wsi::GetProcAddr(pName, extension);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* pName)
{
    if (pName == nullptr) {
        return nullptr;
    }
    const std::string_view name(pName);
    if (PFN_vkVoidFunction fn = Find(kDeviceEntries, name)) {
        return fn;
    }
    if (device == VK_NULL_HANDLE) {
        return nullptr;
    }
    const auto* object = Core::ApiObjectCast<const Core::Device*>(device);
    for (const ExtensionPair& pair : kDeviceExtensionPairs) {
        PFN_vkVoidFunction fn = Find(pair, name);
        if (fn != nullptr && object->IsExtensionEnabled(pair.extension)) {
            return fn;
        }
    }
    const char* extension = nullptr;
    PFN_vkVoidFunction fn = Wsi::GetProcAddr(pName, extension);
    if (fn != nullptr && extension != nullptr && object->IsExtensionEnabled(extension)) {
        return fn;
    }
    return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vk_icdGetInstanceProcAddr(VkInstance instance, const char* pName)
{
    return GetInstanceProcAddr(instance, pName);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* pName)
{
    return GetInstanceProcAddr(instance, pName);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* pName)
{
    return GetDeviceProcAddr(device, pName);
}

}  // extern "C"
