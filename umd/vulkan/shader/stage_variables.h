// A stage's inputs and outputs as flat lists of scalar or vector leaves,
// with their locations and component offsets, read from the stage's symbol
// lists.
#ifndef UMD_VULKAN_SHADER_STAGE_VARIABLES_H
#define UMD_VULKAN_SHADER_STAGE_VARIABLES_H

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/stage_interface.h"

namespace Core {

// The stage a list belongs to: shader kinds 0 to 6, and 7 for the
// binning pass of the vertex stage.
using ShaderStage = uint32_t;
constexpr ShaderStage SHADER_STAGE_BINNING_VERTEX = 7;

// Appends a leaf for every valid symbol of `list`, in list order; 2 when a
// leaf cannot be appended (those before it stay).
ErrorCode LoadVariables(VariableVector& out, const cmpbe_chunk_SSYM& list, bool isInput, ApiMode mode,
                        ShaderStage stage);

// Bytes one vertex's record of `vars` takes.
uint32_t GetVarStride(const VariableVector& vars);

}  // namespace Core

#endif
