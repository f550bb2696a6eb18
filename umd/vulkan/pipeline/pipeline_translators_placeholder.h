// PLACEHOLDER (colour blend, rasterization/input-assembly/multisample and
// depth-stencil translation): the colour-blend object and the fixed-function
// translators that pipeline creation runs once per variant.  Their own work
// replaces this one file; the creation loop calls them only by these names.
// Until then each is the thinnest form that lets creation run: the blend
// object knows whether any attachment blends and writes no Bsd, and the
// translators record the fields creation and binding read of them.
#ifndef UMD_VULKAN_PIPELINE_PIPELINE_TRANSLATORS_PLACEHOLDER_H
#define UMD_VULKAN_PIPELINE_PIPELINE_TRANSLATORS_PLACEHOLDER_H

#include <vulkan/vulkan_core.h>

#include <cstdint>

#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/payload_encoder.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/pipeline/pipeline_info.h"
#include "umd/vulkan/renderpass/subpass_info.h"

namespace Core {

using ApiMode = uint32_t;

// PLACEHOLDER (colour blend): the blend object of a graphics pipeline.
class Blend {
public:
    Blend(const HostMemAllocator&, ApiMode apiMode) : m_apiMode(apiMode) {}

    ErrorCode Init(const VkPipelineColorBlendStateCreateInfo* state, const SubpassInfo&, bool dynamicConstants)
    {
        (void)dynamicConstants;
        m_blendEnable = false;
        for (uint32_t i = 0; state != nullptr && state->pAttachments != nullptr && i < state->attachmentCount; ++i) {
            m_blendEnable = m_blendEnable || state->pAttachments[i].blendEnable != VK_FALSE;
        }
        return EC_SUCCESS;
    }
    template <typename Encoder>
    void SetBlendDescriptor(Encoder&) const
    {
    }
    bool IsBlendEnable() const { return m_blendEnable; }
    bool HasProgramMode() const { return false; }
    void FillBlendShaderPcOffsets(int*, unsigned char) const {}
    ApiMode GetApiMode() const { return m_apiMode; }

private:
    ApiMode m_apiMode;
    bool m_blendEnable = false;
};

namespace PipelineTranslators {

using InstructionEncoder = PayloadEncoder<1, CommandPayloads>;

// PLACEHOLDER (input assembly): topology class and restart flag.
inline void SetInputAssembly(PsoBuildCfgInfo& cfg, const VkPipelineInputAssemblyStateCreateInfo& state)
{
    PipelineInfo& info = *cfg.pipelineInfo;
    info.topology = state.topology;
}

// PLACEHOLDER (rasterization): the line-mode predicates and the
// rasterization translator.
inline bool AllowsAaLines(const VkPipelineRasterizationStateCreateInfo*) { return false; }
inline bool IsBresenhamLines(const VkPipelineRasterizationStateCreateInfo*) { return false; }
inline void SetRasterization(PsoBuildCfgInfo&, InstructionEncoder&, const VkPipelineRasterizationStateCreateInfo*,
                             bool)
{
}
inline void SetRenderingDisable(PsoBuildCfgInfo&, const VkPipelineRasterizationStateCreateInfo*) {}

// PLACEHOLDER (multisample): writes the sample-shading copies into the
// PSO-1 list's group; nothing yet.
inline void SetMultisample(PsoBuildCfgInfo&, InstructionEncoder&, InstructionEncoder&,
                           const VkPipelineMultisampleStateCreateInfo*, bool)
{
}

// PLACEHOLDER (depth-stencil): the test, ZS and no-depth-stencil
// translators.
inline void SetDepthStencil(PsoBuildCfgInfo&, InstructionEncoder&, const VkPipelineDepthStencilStateCreateInfo*) {}

// PLACEHOLDER (depth-stencil, draw optimisations): the pre-judged draw
// translator, ending with the draw optimisations' pipeline checks over the
// PSO-1 list.
inline void SetPreJudgedDraw(PsoBuildCfgInfo&, const VkGraphicsPipelineCreateInfo*, Utils::Vector<unsigned int>&) {}

}  // namespace PipelineTranslators

}  // namespace Core

#endif
