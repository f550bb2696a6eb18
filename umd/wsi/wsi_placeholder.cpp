// PLACEHOLDER for the window-system layer's instance part: the extension
// table is final; the window-system instance comes with the direct-display
// back end, which replaces this file.  The command tables live with the
// surface and swapchain classes (umd/wsi/present).
#include "umd/wsi/wsi.h"

namespace Wsi {

namespace {

const Core::ExtensionRecord kWsiExtensions[] = {
    KREL_EXT_ROW("VK_KHR_swapchain", 70),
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

}  // namespace Wsi
