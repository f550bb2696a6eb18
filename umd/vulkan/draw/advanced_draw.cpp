// The advanced draw manager's entry from the draw path: a draw of a program
// with emulated stages goes to the emulation its stage mask names, and the
// end of transform feedback first emits the tessellation passes recorded
// under it.
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/draw/xfb_manager.h"
#include "umd/vulkan/pipeline/pipeline_info.h"

namespace Core {

namespace {

// The stage masks that are drawn by emulation.
constexpr uint32_t STAGES_TESSELLATION = PROGRAM_STAGE_VERTEX | PROGRAM_STAGE_TESS_CONTROL |
                                         PROGRAM_STAGE_TESS_EVALUATION | PROGRAM_STAGE_FRAGMENT;
constexpr uint32_t STAGES_GEOMETRY = PROGRAM_STAGE_VERTEX | PROGRAM_STAGE_GEOMETRY | PROGRAM_STAGE_FRAGMENT;
constexpr uint32_t STAGES_TESSELLATION_GEOMETRY = STAGES_TESSELLATION | PROGRAM_STAGE_GEOMETRY;
static_assert(STAGES_TESSELLATION == 23 && STAGES_GEOMETRY == 25 && STAGES_TESSELLATION_GEOMETRY == 31);

uint32_t BoundStageMask(CommandBufferInternal& cb)
{
    const Program* program = cb.GetProgramState(PIPELINE_KIND_GRAPHICS).program;
    return program != nullptr ? program->GetInfo().stageMask : 0;
}

// A geometry draw emits its jobs at once, while tessellated draws wait in
// their batch: the batch goes out first, so that the binner sees the
// primitives in the order they were drawn.
void EmitTsBatchBeforeGeometry(CommandBufferInternal& cb)
{
    AdvancedDrawManager::FlushTs(cb, true);
}

}  // namespace

void AdvancedDrawManager::DrawAdvanced(CommandBufferInternal& cb, const DrawInfo& info)
{
    cb.m_hasDrawAdvanced = cb.m_hasDrawAdvanced || cb.m_advancedPipelineBound;
    switch (BoundStageMask(cb)) {
        case STAGES_TESSELLATION:
            DrawOnlyTs(cb, info);
            break;
        case STAGES_GEOMETRY:
            EmitTsBatchBeforeGeometry(cb);
            DrawGs(cb, info, false);
            break;
        case STAGES_TESSELLATION_GEOMETRY:
            EmitTsBatchBeforeGeometry(cb);
            DrawGs(cb, info, true);
            break;
        default:
            // No other set of stages can be emulated: nothing is drawn.
            break;
    }
}

void AdvancedDrawManager::DrawAdvancedIndirect(CommandBufferInternal& cb, const Buffer& buffer,
                                               const DrawIndirectInfo& info)
{
    switch (BoundStageMask(cb)) {
        case STAGES_TESSELLATION:
            DrawIndirectOnlyTs(cb, buffer, info);
            break;
        case STAGES_GEOMETRY: {
            EmitTsBatchBeforeGeometry(cb);
            // Each record is a geometry draw of its own: its instance count
            // is patched into that draw's FCP input.
            DrawIndirectInfo one = info;
            one.drawCount = 1;
            for (uint32_t i = 0; i < info.drawCount; ++i) {
                one.offset = info.offset + static_cast<uint64_t>(i) * info.stride;
                DrawIndirectGs(cb, buffer, one, false);
            }
            break;
        }
        case STAGES_TESSELLATION_GEOMETRY:
            EmitTsBatchBeforeGeometry(cb);
            DrawIndirectGs(cb, buffer, info, true);
            break;
        default:
            break;
    }
}

void AdvancedDrawManager::EndXfbBuffers(CommandBufferInternal& cb, const BeginXfbBufferInfo& info)
{
    FlushTsBeforeCommand(cb);
    XfbManager::EndXfbBuffers(cb, info);
}

}  // namespace Core
