// PLACEHOLDER for the window-system layer: only what the instance, the
// physical device and the proc-address lookup need of it.  The extension
// table is final; the window-system instance and the command tables come
// with the surface and swapchain work, which replaces this file.
#include "umd/wsi/wsi.h"

namespace Wsi {

namespace {

const Core::ExtensionRecord kWsiExtensions[] = {
    // Withheld until the swapchain commands exist: the lookup below answers
    // none of them yet.
    KREL_EXT_ROW_WITHHELD("VK_KHR_swapchain", 70),
    KREL_EXT_ROW("VK_KHR_external_memory_fd", 1),
};

}  // namespace

// PLACEHOLDER: no display connection is made yet, which the instance treats
// like a system without "/dev/dri/card0".
void InitWsi(void*& out, Core::HostMemAllocator& allocator)
{
    (void)allocator;
    out = nullptr;
}

void DestroyWsi(void*& instance, Core::HostMemAllocator& allocator)
{
    (void)allocator;
    instance = nullptr;
}

const Core::ExtensionRecord* GetExtensionProperties()
{
    return kWsiExtensions;
}

uint32_t GetExtensionCount()
{
    return sizeof(kWsiExtensions) / sizeof(kWsiExtensions[0]);
}

void GetPropertiesExt(void* pNext)
{
    (void)pNext;
}

// PLACEHOLDER: no surface, swapchain or display command exists yet.
PFN_vkVoidFunction GetProcAddr(const char* name, const char*& extensionName)
{
    (void)name;
    (void)extensionName;
    return nullptr;
}

}  // namespace Wsi
