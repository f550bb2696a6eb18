// The device extensions the window-system layer adds.  The instance part
// is the direct-display instance (drm_display.cpp); the command tables live
// with the surface and swapchain classes (umd/wsi/present).
#include "umd/wsi/wsi.h"

namespace Wsi {

namespace {

const Core::ExtensionRecord kWsiExtensions[] = {
    KREL_EXT_ROW("VK_KHR_swapchain", 70),
    KREL_EXT_ROW("VK_KHR_external_memory_fd", 1),
};

}  // namespace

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
