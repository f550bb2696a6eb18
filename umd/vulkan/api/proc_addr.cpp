#include "umd/vulkan/api/proc_addr.h"

#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "umd/vulkan/api/dispatchable.h"
#include "umd/vulkan/api/vulkan_qorvix.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/instance.h"
#include "umd/wsi/wsi.h"

namespace {

struct ProcEntry {
    const char* name;
    PFN_vkVoidFunction function;
};

struct ExtensionPairSource {
    const char* extension;
    const ProcEntry* entries;
    size_t count;
};

#define KREL_PROC(fn) {#fn, reinterpret_cast<PFN_vkVoidFunction>(&fn)}
#define KREL_EXT_PAIR(ext, entries) {ext, entries, sizeof(entries) / sizeof(entries[0])}
#include "umd/vulkan/api/proc_tables.inc"
#undef KREL_PROC
#undef KREL_EXT_PAIR

struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

using NameMap = std::unordered_map<std::string, PFN_vkVoidFunction, NameHash, std::equal_to<>>;

struct ExtensionPair {
    const char* extension;
    NameMap map;
};

NameMap BuildMap(const ProcEntry* entries, size_t count)
{
    NameMap map;
    map.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        map.emplace(entries[i].name, entries[i].function);
    }
    return map;
}

template <size_t N>
std::vector<ExtensionPair> BuildList(const ExtensionPairSource (&pairs)[N])
{
    std::vector<ExtensionPair> list;
    list.reserve(N);
    for (const ExtensionPairSource& pair : pairs) {
        list.push_back({pair.extension, BuildMap(pair.entries, pair.count)});
    }
    return list;
}

// Built in this order when the library is loaded, before any export can
// run; read-only afterwards, so lookups need no lock.
const NameMap g_globalMap = BuildMap(kGlobalEntries, std::size(kGlobalEntries));
const NameMap g_instanceMap = BuildMap(kInstanceEntries, std::size(kInstanceEntries));
const std::vector<ExtensionPair> g_instanceExtensionList = BuildList(kInstanceExtensionPairs);
const NameMap g_deviceMap = BuildMap(kDeviceEntries, std::size(kDeviceEntries));
const std::vector<ExtensionPair> g_deviceExtensionList = BuildList(kDeviceExtensionPairs);

PFN_vkVoidFunction Find(const NameMap& map, std::string_view name)
{
    auto it = map.find(name);
    return it != map.end() ? it->second : nullptr;
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vk_icdNegotiateLoaderICDInterfaceVersion(uint32_t* pSupportedVersion)
{
    *pSupportedVersion = 3;
    return VK_SUCCESS;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance, const char* pName)
{
    if (pName == nullptr) {
        return nullptr;
    }
    const std::string_view name(pName);
    if (PFN_vkVoidFunction fn = Find(g_globalMap, name)) {
        return fn;
    }
    if (instance == VK_NULL_HANDLE) {
        return nullptr;
    }
    if (PFN_vkVoidFunction fn = Find(g_instanceMap, name)) {
        return fn;
    }
    const auto* object = Core::ApiObjectCast<const Core::Instance*>(instance);
    for (const ExtensionPair& pair : g_instanceExtensionList) {
        PFN_vkVoidFunction fn = Find(pair.map, name);
        if (fn != nullptr && object->IsExtensionEnabled(pair.extension)) {
            return fn;
        }
    }
    if (PFN_vkVoidFunction fn = Find(g_deviceMap, name)) {
        return fn;
    }
    for (const ExtensionPair& pair : g_deviceExtensionList) {
        if (PFN_vkVoidFunction fn = Find(pair.map, name)) {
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
    if (PFN_vkVoidFunction fn = Find(g_deviceMap, name)) {
        return fn;
    }
    if (device == VK_NULL_HANDLE) {
        return nullptr;
    }
    const auto* object = Core::ApiObjectCast<const Core::Device*>(device);
    for (const ExtensionPair& pair : g_deviceExtensionList) {
        PFN_vkVoidFunction fn = Find(pair.map, name);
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
