// The draw parameters of a graphics program bound on a command buffer, for
// the tests that call the advanced draw paths directly.
#ifndef UMD_VULKAN_CMDBUF_TESTS_GRAPHICS_DRAW_PARAM_H
#define UMD_VULKAN_CMDBUF_TESTS_GRAPHICS_DRAW_PARAM_H

#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/shader/program_front.h"

// Binds `program` as the command buffer's graphics program and describes a
// draw of it through `pipeline`.
inline Core::AdvancedDrawManager::DrawParam GraphicsDrawParam(Core::CommandBufferInternal& cb,
                                                              Core::Program& program, Core::Pipeline& pipeline)
{
    Core::BoundPipelineInfo& record = cb.GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS);
    record.program = &program;
    Core::AdvancedDrawManager::DrawParam param;
    param.m_programState = &record;
    param.m_program = &program;
    param.m_pipeline = &pipeline;
    param.m_resourceInfo = cb.CreateResourceInfo(Core::PIPELINE_KIND_GRAPHICS, Gpu::CQ_SUB_CHANNEL_1);
    return param;
}

#endif
