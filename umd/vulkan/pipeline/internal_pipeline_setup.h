// The fixed-function set-up of driver-internal pipelines, written over
// variant 0's pipeline-state image after the ordinary per-variant state
// build: FP16 suppression, frame shaders (including load-and-resolve), the
// prefetch of one texel before the fragment stage, and constant colour
// outputs.  The internal pipeline Init calls InternalFixedFunctionSetup;
// the steps are separate so each can be checked on its own image.
#ifndef UMD_VULKAN_PIPELINE_INTERNAL_PIPELINE_SETUP_H
#define UMD_VULKAN_PIPELINE_INTERNAL_PIPELINE_SETUP_H

#include <cstdint>

#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/payload_encoder.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/compile/internal_pipeline_create_info.h"

namespace Core {

using PsoImageEncoder = PayloadEncoder<2, CommandPayloads>;

// Frame-shader modes of an internal create info.
constexpr uint32_t FRAME_SHADER_NONE = 0;
constexpr uint32_t FRAME_SHADER_READBACK = 1;
constexpr uint32_t FRAME_SHADER_RESOLVE = 2;

// `samples` is the rasterization sample count of the graphics create info's
// multisample state, 0 when it has none.  The encoder writes variant 0's
// Pso image from its state base bit.  3 when the prefetch set-up is asked
// for without a multisample state (it decides the sampling), else 0.
ErrorCode InternalFixedFunctionSetup(const InternalPipelineCreateInfo& info, uint32_t samples,
                                     PsoImageEncoder& encoder);

// The texel fetch that replaces the fragment stage's input; `multisampled`
// is a multisample state of more than one sample.
void InternalPrefetchSetup(const InternalPipelineCreateInfo& info, bool multisampled, PsoImageEncoder& encoder);

// Constant colours in the targets the output mask selects, with the
// fragment stage off.
void InternalConstantColorSetup(uint32_t outputMask, PsoImageEncoder& encoder);

}  // namespace Core

#endif
