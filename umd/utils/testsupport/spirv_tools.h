// The SPIR-V tools of the system (Debian's glslang-tools and spirv-tools)
// run on the driver's own shaders: glslangValidator on GLSL text, spirv-val
// on SPIR-V words.  Each returns the tool's verdict and keeps its output for
// the failure message.
#ifndef UMD_UTILS_TESTSUPPORT_SPIRV_TOOLS_H
#define UMD_UTILS_TESTSUPPORT_SPIRV_TOOLS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

struct ToolVerdict {
    bool clean;
    std::string output;
};

// `stage` is glslangValidator's name of it: "vert", "frag", "comp".
ToolVerdict GlslangValidate(const std::string& glsl, const char* stage);
// The words as a Vulkan 1.0 module.
ToolVerdict SpirvValidate(const uint32_t* words, size_t bytes);
// The text compiled to Vulkan SPIR-V with further glslangValidator
// options; `words` holds the module when the verdict is clean.
ToolVerdict GlslangCompile(const std::string& glsl, const char* stage, const std::string& options,
                           std::vector<uint32_t>& words);

}  // namespace TestSupport

#endif
