// Definitions of the placeholder entry points listed in
// placeholder_entries.inc.
#include <atomic>
#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/api/vulkan_qorvix.h"

namespace {

void WarnNotImplemented(std::atomic_flag& warned, const char* name)
{
    if (!warned.test_and_set(std::memory_order_relaxed)) {
        KREL_LOG_WARN(LOG_MODULE_VK, "%s is not implemented yet.", name);
    }
}

// Outputs of the placeholder queries: an answer of "nothing supported".
// Structures chained to an output are cleared as well where the caller reads
// them back; their sType and pNext stay the caller's.
void ClearChain(void* next)
{
    for (auto* s = static_cast<VkBaseOutStructure*>(next); s != nullptr; s = s->pNext) {
        switch (s->sType) {
        case VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3: {
            auto* p = reinterpret_cast<VkFormatProperties3*>(s);
            p->linearTilingFeatures = 0;
            p->optimalTilingFeatures = 0;
            p->bufferFeatures = 0;
            break;
        }
        case VK_STRUCTURE_TYPE_DRM_FORMAT_MODIFIER_PROPERTIES_LIST_EXT:
            reinterpret_cast<VkDrmFormatModifierPropertiesListEXT*>(s)->drmFormatModifierCount = 0;
            break;
        case VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES:
            reinterpret_cast<VkExternalImageFormatProperties*>(s)->externalMemoryProperties = {};
            break;
        case VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_IMAGE_FORMAT_PROPERTIES:
            reinterpret_cast<VkSamplerYcbcrConversionImageFormatProperties*>(s)
                ->combinedImageSamplerDescriptorCount = 0;
            break;
        default:
            break;
        }
    }
}

void ClearOutput(VkFormatProperties* out)
{
    if (out != nullptr) {
        *out = {};
    }
}

void ClearOutput(VkFormatProperties2* out)
{
    if (out != nullptr) {
        out->formatProperties = {};
        ClearChain(out->pNext);
    }
}

void ClearOutput(VkImageFormatProperties* out)
{
    if (out != nullptr) {
        *out = {};
    }
}

void ClearOutput(VkImageFormatProperties2* out)
{
    if (out != nullptr) {
        out->imageFormatProperties = {};
        ClearChain(out->pNext);
    }
}

void ClearOutput(VkExternalBufferProperties* out)
{
    if (out != nullptr) {
        out->externalMemoryProperties = {};
    }
}

void ClearOutput(VkExternalFenceProperties* out)
{
    if (out != nullptr) {
        out->exportFromImportedHandleTypes = 0;
        out->compatibleHandleTypes = 0;
        out->externalFenceFeatures = 0;
    }
}

void ClearOutput(VkExternalSemaphoreProperties* out)
{
    if (out != nullptr) {
        out->exportFromImportedHandleTypes = 0;
        out->compatibleHandleTypes = 0;
        out->externalSemaphoreFeatures = 0;
    }
}

// Sparse image format queries: the property count.
void ClearOutput(uint32_t* out)
{
    if (out != nullptr) {
        *out = 0;
    }
}

}  // namespace

#define KREL_PLACEHOLDER(ret, name, params, failure)        \
    extern "C" VKAPI_ATTR ret VKAPI_CALL name params        \
    {                                                       \
        static std::atomic_flag warned = ATOMIC_FLAG_INIT;  \
        WarnNotImplemented(warned, #name);                  \
        return failure;                                     \
    }
#define KREL_PLACEHOLDER_QUERY(ret, name, params, failure)  \
    extern "C" VKAPI_ATTR ret VKAPI_CALL name params        \
    {                                                       \
        static std::atomic_flag warned = ATOMIC_FLAG_INIT;  \
        WarnNotImplemented(warned, #name);                  \
        ClearOutput(out);                                   \
        return failure;                                     \
    }
#include "umd/vulkan/api/placeholder_entries.inc"
#undef KREL_PLACEHOLDER_QUERY
#undef KREL_PLACEHOLDER
