// GLSL sources reach the SPIR-V front end through glslang.
#include <glslang/Include/glslang_c_interface.h>
#include <glslang/Public/resource_limits_c.h>

#include <glslang/MachineIndependent/localintermediate.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>

#include <mutex>
#include <string>

#include "platform/compiler/cmpbe_api.h"
#include "platform/compiler/spirv_reflect.h"

namespace Compiler {
namespace {

bool StageOf(uint32_t stage, glslang_stage_t& out)
{
    switch (stage) {
    case CMPBE_V2_STAGE_VERTEX:
        out = GLSLANG_STAGE_VERTEX;
        return true;
    case CMPBE_V2_STAGE_TESS_CONTROL:
        out = GLSLANG_STAGE_TESSCONTROL;
        return true;
    case CMPBE_V2_STAGE_TESS_EVAL:
        out = GLSLANG_STAGE_TESSEVALUATION;
        return true;
    case CMPBE_V2_STAGE_GEOMETRY:
        out = GLSLANG_STAGE_GEOMETRY;
        return true;
    case CMPBE_V2_STAGE_FRAGMENT:
        out = GLSLANG_STAGE_FRAGMENT;
        return true;
    case CMPBE_V2_STAGE_COMPUTE:
        out = GLSLANG_STAGE_COMPUTE;
        return true;
    default:
        return false;
    }
}

// glslang keeps process-wide tables; its process start is counted, so one
// start per library load suffices and is never undone while loaded.
void StartGlslang()
{
    static std::once_flag started;
    std::call_once(started, [] { glslang_initialize_process(); });
}

// The front end's input for a GLSL text of the stage; the caller adds the
// client, target, default profile and messages.
glslang_input_t BaseInput(const std::string& source, glslang_stage_t stage)
{
    glslang_input_t input = {};
    input.language = GLSLANG_SOURCE_GLSL;
    input.stage = stage;
    input.code = source.c_str();
    input.default_version = 100;
    input.resource = glslang_default_resource();
    return input;
}

}  // namespace

bool GlslToSpirv(const char* text, size_t length, uint32_t stage, std::vector<uint32_t>& words)
{
    glslang_stage_t glslStage;
    if (!StageOf(stage, glslStage)) {
        return false;
    }
    StartGlslang();

    // The text need not be terminated.
    const std::string source(text, length);
    glslang_input_t input = BaseInput(source, glslStage);
    input.client = GLSLANG_CLIENT_VULKAN;
    input.client_version = GLSLANG_TARGET_VULKAN_1_2;
    input.target_language = GLSLANG_TARGET_SPV;
    input.target_language_version = GLSLANG_TARGET_SPV_1_5;
    input.default_profile = GLSLANG_NO_PROFILE;
    input.messages = static_cast<glslang_messages_t>(GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT);

    glslang_shader_t* shader = glslang_shader_create(&input);
    if (shader == nullptr) {
        return false;
    }
    bool ok = glslang_shader_preprocess(shader, &input) && glslang_shader_parse(shader, &input);
    glslang_program_t* program = ok ? glslang_program_create() : nullptr;
    if (program != nullptr) {
        glslang_program_add_shader(program, shader);
        ok = glslang_program_link(program, input.messages) != 0;
        if (ok) {
            glslang_program_SPIRV_generate(program, glslStage);
            const size_t size = glslang_program_SPIRV_get_size(program);
            words.assign(glslang_program_SPIRV_get_ptr(program), glslang_program_SPIRV_get_ptr(program) + size);
            ok = size != 0;
        }
        glslang_program_delete(program);
    }
    glslang_shader_delete(shader);
    return ok;
}

bool CheckGlslEs(const char* text, size_t length, uint32_t stage, std::string& log)
{
    glslang_stage_t glslStage;
    if (!StageOf(stage, glslStage)) {
        log = "ERROR: unknown shader stage\n";
        return false;
    }
    StartGlslang();

    const std::string source(text, length);
    glslang_input_t input = BaseInput(source, glslStage);
    input.client = GLSLANG_CLIENT_NONE;
    input.target_language = GLSLANG_TARGET_NONE;
    input.default_profile = GLSLANG_ES_PROFILE;
    input.messages = GLSLANG_MSG_DEFAULT_BIT;

    glslang_shader_t* shader = glslang_shader_create(&input);
    if (shader == nullptr) {
        log = "ERROR: out of memory\n";
        return false;
    }
    const bool ok = glslang_shader_preprocess(shader, &input) && glslang_shader_parse(shader, &input);
    if (!ok) {
        const char* info = glslang_shader_get_info_log(shader);
        log = info != nullptr && info[0] != '\0' ? info : "ERROR: the source does not compile\n";
    }
    glslang_shader_delete(shader);
    return ok;
}

bool CheckGlslEsFacts(const char* text, size_t length, uint32_t stage, std::string& log, GlesStageFacts& facts)
{
    glslang_stage_t glslStage;
    if (!StageOf(stage, glslStage)) {
        log = "ERROR: unknown shader stage\n";
        return false;
    }
    StartGlslang();
    const std::string source(text, length);
    const char* strings[] = {source.c_str()};
    glslang::TShader shader(static_cast<EShLanguage>(glslStage));
    shader.setStrings(strings, 1);
    const bool ok = shader.parse(GetDefaultResources(), 100, EEsProfile, false, false, EShMsgDefault);
    if (!ok) {
        const char* info = shader.getInfoLog();
        log = info != nullptr && info[0] != '\0' ? info : "ERROR: the source does not compile\n";
        return false;
    }
    const glslang::TIntermediate* intermediate = shader.getIntermediate();
    if (intermediate == nullptr) {
        log = "ERROR: the source does not compile\n";
        return false;
    }
    facts.localSizeDeclared = intermediate->isLocalSizeSet() ? 1 : 0;
    for (int i = 0; i < 3; ++i) {
        facts.localSize[i] = intermediate->getLocalSize(i);
    }
    switch (intermediate->getInputPrimitive()) {
    case glslang::ElgTriangles:
        facts.primitiveMode = 1;
        break;
    case glslang::ElgQuads:
        facts.primitiveMode = 2;
        break;
    case glslang::ElgIsolines:
        facts.primitiveMode = 3;
        break;
    default:
        facts.primitiveMode = 0;
        break;
    }
    facts.spacing = static_cast<uint32_t>(intermediate->getVertexSpacing());
    facts.vertexOrder = static_cast<uint32_t>(intermediate->getVertexOrder());
    facts.pointMode = intermediate->getPointMode() ? 1 : 0;
    facts.outputVertices = intermediate->getVertices() > 0 ? static_cast<uint32_t>(intermediate->getVertices()) : 0;
    return true;
}

}  // namespace Compiler
