/*
 * Reports the subpass shading workgroup limit of a render pass: 16x16 if the pass has subpasses,
 * passes PassSubpassShadingCheck and has a highest sample count of exactly 1, else 0x0.
 */
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/renderpass/render_pass.h"

namespace Core {

namespace {

constexpr VkExtent2D SUBPASS_SHADING_WORKGROUP = {16, 16};
constexpr VkExtent2D NO_WORKGROUP = {0, 0};

}  // namespace

void DeviceInternal::GetDeviceSubpassShadingMaxWorkgroupSize(VkRenderPass renderPass, VkExtent2D* extent) const
{
    if (renderPass == VK_NULL_HANDLE || extent == nullptr) {
        return;
    }
    const RenderPass& pass = *ApiObjectCast<RenderPass*>(renderPass);
    *extent = NO_WORKGROUP;
    if (pass.GetSubpassNumber() == 0 || !PassSubpassShadingCheck(pass.GetSubpasses())) {
        return;
    }
    uint32_t highest = 0;
    for (uint32_t i = 0; i < pass.GetSubpassNumber(); ++i) {
        const uint32_t samples = pass.GetSampleCountInSubpass(i);
        highest = samples > highest ? samples : highest;
    }
    // Subpasses with 1 and 4 samples give a highest of 4, so extent stays 0x0.
    if (highest == 1) {
        *extent = SUBPASS_SHADING_WORKGROUP;
    }
}

}  // namespace Core
