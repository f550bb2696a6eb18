// Constant folding as an application meets it: a GLSL ES 3.00 program
// linked through the entry points of libzentgl.so on the emulated device,
// whose uniform-only expression the stand-in compiler folds, gets FCP code
// for its fragment stage whose packages read the uniforms' storage slots.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>

#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/fcp/cpom_fcp_codegen.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/egl/egl_context.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_job_recorder.h"
#include "platform/uapi/gles_job_chain.h"
#include "umd/desc/fcp.h"

namespace gles_fcp_fold_api_test {

using GlesApiTests::Symbol;

#define FF_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)

struct Gl {
    FF_FN(glCreateShader);
    FF_FN(glShaderSource);
    FF_FN(glCompileShader);
    FF_FN(glCreateProgram);
    FF_FN(glAttachShader);
    FF_FN(glLinkProgram);
    FF_FN(glUseProgram);
    FF_FN(glGetProgramiv);
    FF_FN(glGetUniformLocation);
    FF_FN(glUniform4f);
    FF_FN(glUniform1f);
    FF_FN(glDrawArrays);
    FF_FN(glFinish);
    FF_FN(glGetError);
};

// What the device saw of a job while it ran: its type, and for an FCP
// program its code and how many packages and outputs it named.
struct Ran {
    uint32_t type;
    uint32_t command;
    uint32_t program;
    uint64_t code;
    uint64_t packages;
    uint64_t outputs;
};

const KmdModelPointer* Followed(const KmdModelJob* job, uint32_t what)
{
    for (uint32_t i = 0; i < job->followedCount && i < KMD_MODEL_JOB_POINTERS; ++i) {
        if (job->followed[i].what == what) {
            return &job->followed[i];
        }
    }
    return nullptr;
}

bool CopyRan(const KmdModelJob* job, Ran* seen)
{
    if (job->type != Kmd::GLES_JOB_NULL && job->type != Kmd::GLES_JOB_BINNING && job->type != Kmd::GLES_JOB_RENDER) {
        return false;
    }
    *seen = Ran{job->type, job->fcpCommand, job->fcpProgram, 0, 0, 0};
    if (const KmdModelPointer* command = Followed(job, Kmd::CP_POINTER_FCP_COMMAND)) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(command->address));
        seen->code = DescLayout::Load<DescLayout::FcpCmd::FcpInstAddr>(bytes) * 16;
    }
    if (const KmdModelPointer* packages = Followed(job, Kmd::CP_POINTER_FCP_PACKAGES)) {
        seen->packages = packages->bytes / DescLayout::FcpPkc::BYTES;
    }
    if (const KmdModelPointer* outputs = Followed(job, Kmd::CP_POINTER_FCP_OUTPUT)) {
        seen->outputs = outputs->bytes / DescLayout::FcpOutCmd::BYTES;
    }
    return true;
}

const char kVertex[] =
    "#version 300 es\n"
    "in vec4 position;\n"
    "out vec4 shade;\n"
    "void main() { gl_Position = position; shade = position.wzyx; }\n";
const char kFragment[] =
    "#version 300 es\n"
    "precision highp float;\n"
    "uniform vec4 tint;\n"
    "uniform float gain;\n"
    "in vec4 shade;\n"
    "out vec4 color;\n"
    "void main() { color = (tint * gain + 0.25) * shade; }\n";

class GlesFcpFoldApi : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        if (!SetUpCurrentEs32()) {
            return;
        }
        context = static_cast<egl_context*>(contexts.back())->gles_context;
    }

    Gl gl;
    gles_context* context = nullptr;
};

GLuint LinkFoldingProgram(Gl& gl)
{
    const GLuint program = gl.glCreateProgram();
    for (auto [type, source] : {std::pair{GL_VERTEX_SHADER, kVertex}, std::pair{GL_FRAGMENT_SHADER, kFragment}}) {
        const GLuint shader = gl.glCreateShader(type);
        const char* text = source;
        gl.glShaderSource(shader, 1, &text, nullptr);
        gl.glCompileShader(shader);
        gl.glAttachShader(program, shader);
    }
    gl.glLinkProgram(program);
    GLint status = 0;
    gl.glGetProgramiv(program, GL_LINK_STATUS, &status);
    EXPECT_EQ(status, 1);
    return status == 1 ? program : 0;
}

const cpom_fcp_chunk* FragmentChunk(gles_context* context)
{
    const gles_linked_state* state = context->programs.current.linked;
    const cpom_stage_executable* executable =
        state != nullptr ? state->linked->executables[CPOM_STAGE_FRAGMENT] : nullptr;
    if (executable == nullptr || executable->set.variant_count == 0 || executable->set.variants[0].chunk_count != 1) {
        return nullptr;
    }
    return executable->set.variants[0].chunks;
}

TEST_F(GlesFcpFoldApi, LinkedProgramCarriesFcpCodeThatReadsItsUniformSlots)
{
    const GLuint program = LinkFoldingProgram(gl);
    ASSERT_NE(program, 0u);
    gl.glUseProgram(program);
    ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    gles_linked_state* state = context->programs.current.linked;
    ASSERT_NE(state, nullptr);
    const cpom_stage_executable* executable = state->linked->executables[CPOM_STAGE_FRAGMENT];
    ASSERT_NE(executable, nullptr);
    ASSERT_GE(executable->set.variant_count, 1u);
    const cpom_stage_variant& variant = executable->set.variants[0];
    ASSERT_EQ(variant.has_folding, 1u);
    ASSERT_EQ(variant.chunk_count, 1u);
    const cpom_fcp_chunk& chunk = *variant.chunks;
    // The code begins addi sp, sp, -512 and lives in GPU memory.
    EXPECT_EQ(chunk.code[0], 0xE0010113u);
    EXPECT_NE(chunk.code_memory.address, 0u);
    EXPECT_NE(chunk.package_memory.address, 0u);
    // The results (four words) follow the two uniforms' slots.
    EXPECT_EQ(chunk.output_base, 32u);
    EXPECT_EQ(chunk.output_size, 1u);
    EXPECT_GE(variant.storage_size, 48u);

    // The packages read the two uniforms' 16-byte slots of the fragment
    // stage's uniform storage, where the uniforms' storage words place them.
    ASSERT_EQ(chunk.package_count, 2u);
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < chunk.package_count; ++i) {
        const uint32_t p = chunk.packages[i];
        ASSERT_LT(p & 0xFF, chunk.binding_count);
        EXPECT_EQ(chunk.bindings[p & 0xFF].id, CPOM_FCP_STORAGE_ID);
        EXPECT_EQ(p >> 20, 1u);
        offsets.push_back(((p >> 8) & 0xFFF) * 16);
    }
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 16}));
}

// Each draw after the folded uniforms changed runs the fragment stage's
// generated FCP program on the device ahead of the frame's rendering;
// the device follows its command, packages and outputs, and the frame
// completes.
TEST_F(GlesFcpFoldApi, EveryDrawAfterAUniformChangeFoldsBeforeTheFrameRenders)
{
    const GLuint program = LinkFoldingProgram(gl);
    ASSERT_NE(program, 0u);
    gl.glUseProgram(program);
    const cpom_fcp_chunk* chunk = FragmentChunk(context);
    ASSERT_NE(chunk, nullptr);
    const GLint tint = gl.glGetUniformLocation(program, "tint");
    const GLint gain = gl.glGetUniformLocation(program, "gain");
    ASSERT_GE(tint, 0);
    ASSERT_GE(gain, 0);
    for (float value : {0.5f, 2.0f}) {
        SCOPED_TRACE(value);
        KmdJobRecorder<Ran> jobs(CopyRan);
        gl.glUniform4f(tint, value, 0.25f, 0.125f, 1.0f);
        gl.glUniform1f(gain, value);
        gl.glDrawArrays(GL_TRIANGLES, 0, 3);
        EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        // glFinish returns once the device ran what was submitted.
        gl.glFinish();
        EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "the frame completes";
        const std::vector<Ran> ran = jobs.All();
        const auto folding = std::find_if(ran.begin(), ran.end(), [](const Ran& r) {
            return r.type == Kmd::GLES_JOB_NULL && r.command == GPU_FCP_CMD_PROGRAM;
        });
        ASSERT_NE(folding, ran.end()) << "no folding job ran";
        EXPECT_EQ(folding->program, static_cast<uint32_t>(GPU_FCP_TYPE_PROGRAM));
        EXPECT_EQ(folding->code, chunk->code_memory.address) << "the job runs the generated code";
        EXPECT_EQ(folding->packages, chunk->package_count);
        EXPECT_EQ(folding->outputs, 1u);
        EXPECT_NE(std::find_if(ran.begin(), ran.end(), [](const Ran& r) { return r.type == Kmd::GLES_JOB_BINNING; }),
                  ran.end())
            << "the draw did not reach the device";
        // The fragment stage reads the folded values when the frame is
        // rendered.
        const auto render =
            std::find_if(ran.begin(), ran.end(), [](const Ran& r) { return r.type == Kmd::GLES_JOB_RENDER; });
        ASSERT_NE(render, ran.end()) << "the frame was not rendered";
        EXPECT_LT(folding - ran.begin(), render - ran.begin()) << "the constants are folded before the fragments";
        EXPECT_EQ(std::count_if(ran.begin(), ran.end(),
                                [](const Ran& r) { return r.type == Kmd::GLES_JOB_NULL && r.command == 0; }),
                  1);
    }
}

}  // namespace gles_fcp_fold_api_test
