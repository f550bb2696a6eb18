// PLACEHOLDER (rasterization/input-assembly/multisample and depth-stencil
// translation): the fixed-function translators that pipeline creation runs
// once per variant.  Their own work replaces this one file; the creation
// loop calls them only by these names.  Until then each is the thinnest
// form that lets creation run: they record the fields creation and binding
// read of them and write no descriptor word.
#ifndef UMD_VULKAN_PIPELINE_PIPELINE_TRANSLATORS_PLACEHOLDER_H
#define UMD_VULKAN_PIPELINE_PIPELINE_TRANSLATORS_PLACEHOLDER_H

#include <vulkan/vulkan_core.h>

#include <cstdint>

#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/payload_encoder.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/pipeline/pipeline_info.h"
#include "umd/vulkan/renderpass/subpass_info.h"

namespace Core {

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
