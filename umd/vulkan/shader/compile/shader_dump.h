// Files of a compile's sources and binaries, written to the working folder
// for offline study when the dump switch is on.
#ifndef UMD_VULKAN_SHADER_COMPILE_SHADER_DUMP_H
#define UMD_VULKAN_SHADER_COMPILE_SHADER_DUMP_H

#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/shader/compile/compile_info.h"
#include "umd/vulkan/shader/compile/shader_module.h"

namespace Core {

// Writes, for each kind with a binary, the module's source (none in API mode
// 2) and the binary.  A named dump is an internal program's; a recompile
// pass reuses the number of the pass before it.  Failures are silent.
void DumpShaderBinaries(const ShaderModuleMap& modules, const ShaderBinary (&binaries)[SHADER_KIND_COUNT],
                        ApiMode apiMode, bool recompile, const char* name);

}  // namespace Core

#endif
