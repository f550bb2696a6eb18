/*
 * Turns GLSL text into SPIR-V words through glslang's C interface. One object, created before the
 * first compile step, owns the glslang shader, the glslang program and the copied code. A failure
 * after that point deletes the object, and its destructor releases whatever had been made so far.
 * On success the caller receives the object and owns it; otherwise the result is null.
 */
#include "umd/vulkan/shader/spv_binary.h"

#include <glslang/Public/resource_limits_c.h>

#include <mutex>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

namespace Core {
namespace ShaderGenerator {
namespace {

// The GLSL the driver writes states its own #version.
constexpr int DEFAULT_GLSL_VERSION = 100;

void LogMessages(const char* text)
{
    if (text != nullptr && text[0] != '\0') {
        KREL_LOG_WARN(LOG_MODULE_VK, "%s", text);
    }
}

}  // namespace

// A conversion can stop after any step, so each member may still be null. The program goes before
// the shader because it refers to the shader added to it.
SpvBinary::~SpvBinary()
{
    if (m_program != nullptr) {
        glslang_program_delete(m_program);
    }
    if (m_shader != nullptr) {
        glslang_shader_delete(m_shader);
    }
    if (m_code != nullptr) {
        m_allocator.Free(m_code);
    }
}

SpvBinary* ConvertGlslToSpv(const char* glsl, glslang_stage_t stage, const HostMemAllocator& allocator)
{
    if (glsl == nullptr) {
        return nullptr;
    }
    // PLACEHOLDER (transfers and internal shaders): the library's load-time
    // start of glslang belongs to the internal-shader work; until it exists
    // the first conversion starts glslang, which stays started while the
    // driver is loaded.
    static std::once_flag started;
    // Threads that arrive during the first conversion wait here until glslang has started.
    std::call_once(started, [] { glslang_initialize_process(); });

    SpvBinary* binary = allocator.NewObject<SpvBinary>(stage, allocator);
    if (binary == nullptr) {
        return nullptr;
    }
    glslang_input_t input = {};
    input.language = GLSLANG_SOURCE_GLSL;
    input.stage = stage;
    input.client = GLSLANG_CLIENT_VULKAN;
    input.client_version = GLSLANG_TARGET_VULKAN_1_0;
    input.target_language = GLSLANG_TARGET_SPV;
    input.target_language_version = GLSLANG_TARGET_SPV_1_0;
    input.code = glsl;
    input.default_version = DEFAULT_GLSL_VERSION;
    input.default_profile = GLSLANG_NO_PROFILE;
    // The link below reuses these bits, so parsing and linking apply the same rules.
    input.messages = static_cast<glslang_messages_t>(GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT);
    input.resource = glslang_default_resource();

    binary->m_shader = glslang_shader_create(&input);
    // Parsing works on the text the preprocess step stored in the shader, so the order of these
    // calls is fixed.
    if (binary->m_shader == nullptr || !glslang_shader_preprocess(binary->m_shader, &input) ||
        !glslang_shader_parse(binary->m_shader, &input)) {
        if (binary->m_shader != nullptr) {
            // The log text belongs to the shader, so it is written out before the object is
            // deleted.
            LogMessages(glslang_shader_get_info_log(binary->m_shader));
        }
        allocator.DeleteObject(binary);
        return nullptr;
    }
    binary->m_program = glslang_program_create();
    if (binary->m_program == nullptr) {
        allocator.DeleteObject(binary);
        return nullptr;
    }
    glslang_program_add_shader(binary->m_program, binary->m_shader);
    if (!glslang_program_link(binary->m_program, input.messages)) {
        LogMessages(glslang_program_get_info_log(binary->m_program));
        allocator.DeleteObject(binary);
        return nullptr;
    }
    glslang_program_SPIRV_generate(binary->m_program, stage);
    // glslang counts 32-bit words: 300 words make 1200 bytes. Zero words leave the code null and
    // take the same failure path as a failed allocation.
    const size_t words = glslang_program_SPIRV_get_size(binary->m_program);
    const size_t bytes = words * sizeof(uint32_t);
    binary->m_code = words == 0 ? nullptr : static_cast<uint32_t*>(allocator.Allocate(bytes, alignof(uint32_t)));
    if (binary->m_code == nullptr ||
        memcpy_s(binary->m_code, bytes, glslang_program_SPIRV_get_ptr(binary->m_program), bytes) != 0) {
        allocator.DeleteObject(binary);
        return nullptr;
    }
    binary->m_size = bytes;
    return binary;
}

}  // namespace ShaderGenerator
}  // namespace Core
