// The description of a driver-internal pipeline (blits, resolves,
// read-backs, frame shaders) that the internal-shader builders fill and
// hand to the pipeline's internal Init, which passes it on to the program.
// Every field not set by a builder stays zero.
#ifndef UMD_VULKAN_SHADER_COMPILE_INTERNAL_PIPELINE_CREATE_INFO_H
#define UMD_VULKAN_SHADER_COMPILE_INTERNAL_PIPELINE_CREATE_INFO_H

#include <vulkan/vulkan_core.h>

#include <cstdint>

#include "umd/vulkan/shader/stage/shader_kind.h"

namespace Core {

struct GraphicsPipelineCreateInfo;
struct SubpassInfo;
class PipelineLayout;

// One stage's code; every internal stage's entry point is "main".
struct InternalPipelineStage {
    VkShaderStageFlagBits stage;
    const void* code;
    uint64_t codeSize;  // bytes
};

// What an internal pipeline's fragment stage fetches before it runs.
enum PrefetchMode : uint32_t {
    INTERNAL_PREFETCH_NONE = 0,
    INTERNAL_PREFETCH_ATTRIBUTE = 1,  // a sample at the interpolated coordinate
    INTERNAL_PREFETCH_POSITION = 2,   // a load at the fragment's own position
};

struct InternalPipelineCreateInfo {
    // The Core::GraphicsPipelineCreateInfo of a graphics pipeline, the
    // VkComputePipelineCreateInfo of a compute one; may be null.
    const void* createInfo = nullptr;
    // 0 an ordinary draw; 1, 2 the frame-shader modes.
    uint32_t frameShaderMode = 0;
    // A Core::RenderTargetMask: bits 0-7 colour targets, 8 depth, 9 stencil.
    uint32_t activeMask = 0;
    uint32_t outputRtMask = 0;
    const SubpassInfo* subpassInfo = nullptr;
    // The stages' code is GLSL text, not SPIR-V.
    bool isGlsl = false;
    // Handed over to the pipeline, which owns it from Init on.
    PipelineLayout* layout = nullptr;
    // PROGRAM_KIND_GRAPHICS or PROGRAM_KIND_COMPUTE; any kind but graphics
    // makes a program-only pipeline: no blend object, no state image.
    uint32_t pipelineKind = PROGRAM_KIND_GRAPHICS;
    uint32_t stageCount = 0;
    const InternalPipelineStage* stages = nullptr;
    // Null: the program is named "default_internal".
    const char* name = nullptr;
    // Graphics only.
    bool readbackDraw = false;
    // 2 for a stencil readback draw, else 0.
    uint32_t stencilMode = 0;
    bool fp16Suppress = false;
    bool resolvePostFrame = false;  // load and resolve in frame-shader mode 2
    bool constOutput = false;
    // Set by every internal builder; the compile request's per-sample
    // option.
    bool graphicsInternal = false;
    uint32_t prefetchMode = INTERNAL_PREFETCH_NONE;
    // Compute only: the program keeps a copy of its compiled container
    // for users that build their own descriptors from it.
    bool keepBinary = false;

    bool IsProgramOnly() const { return pipelineKind != PROGRAM_KIND_GRAPHICS; }
    const GraphicsPipelineCreateInfo* GetGraphicsCreateInfo() const
    {
        return pipelineKind == PROGRAM_KIND_GRAPHICS ? static_cast<const GraphicsPipelineCreateInfo*>(createInfo)
                                                     : nullptr;
    }
};

}  // namespace Core

#endif
