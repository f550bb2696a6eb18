// SPIR-V modules: the input's words become a shader module, taken as the
// vertex stage of a graphics pipeline (with the session's fragment stage)
// and as a compute stage.  Seeds are glslang's SPIR-V of a few shaders of
// each stage.
#include "fuzz/fuzz_target.h"
#include "fuzz/vk_session.h"

extern "C" void KrelFuzzSeeds(void (*add)(const uint8_t* data, size_t size))
{
    const struct {
        const char* glsl;
        EShLanguage stage;
    } seeds[] = {
        {"#version 450\nlayout(location = 0) out vec4 tint[3];\nlayout(location = 0) in vec4 position;\n"
         "void main() { tint[0] = position; tint[1] = vec4(0.5); tint[2] = vec4(0.25); gl_Position = position; }\n",
         EShLangVertex},
        {"#version 450\nlayout(set = 0, binding = 0) uniform U { mat4 m[4]; } u;\n"
         "layout(location = 0) out vec4 tint[3];\n"
         "void main() { tint[0] = u.m[1][2]; tint[1] = tint[0]; tint[2] = tint[0]; gl_Position = vec4(0.0); }\n",
         EShLangVertex},
        {"#version 450\nlayout(local_size_x = 8) in;\nlayout(set = 0, binding = 0) buffer B { uint v[]; } b;\n"
         "shared uint s[64];\nvoid main() { s[gl_LocalInvocationIndex] = b.v[0]; b.v[1] = s[3]; }\n",
         EShLangCompute},
    };
    for (const auto& seed : seeds) {
        const std::vector<uint32_t> words = FuzzVk::Spirv(seed.glsl, seed.stage);
        add(reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzVk::Session& vk = FuzzVk::Session::Get();
    std::vector<uint32_t> words(size / 4);
    if (words.empty()) {
        return 0;
    }
    std::memcpy(words.data(), data, words.size() * 4);
    const VkShaderModule module = vk.Module(words.data(), words.size() * 4);
    if (module != VK_NULL_HANDLE) {
        (void)vk.Graphics(VK_NULL_HANDLE, module, vk.fragment);
        (void)vk.Compute(VK_NULL_HANDLE, module);
        vk.vkDestroyShaderModule(vk.device, module, nullptr);
    }
    return 0;
}
