// An OpenGL ES 2.0 program drawn as an EGL application draws it: a context
// of the built libzentgl.so current on a pbuffer of the emulated device,
// every command reached through the library's exports, and the jobs the
// device ran read back from the device model.
#include <EGL/egl.h>
#include <GLES2/gl2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gles/cpom/cpom_executable.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cstate/gles_context.h"
#include "gles/cstate/gles_program.h"
#include "gles/cstate/tests/gles_egl_fixture.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/gles_job_chain.h"

namespace gles_program_draw_egl_test {

#define GL_FUNCTIONS(X)                                                                                      \
    X(glGetError) X(glClear) X(glCreateShader) X(glShaderSource) X(glCompileShader) X(glCreateProgram)       \
    X(glAttachShader) X(glLinkProgram) X(glGetProgramiv) X(glUseProgram) X(glDeleteProgram) X(glDeleteShader) \
    X(glBindAttribLocation) X(glVertexAttribPointer) X(glEnableVertexAttribArray) X(glDrawArrays) X(glFinish)

struct Lib {
#define SLOT(name) decltype(&::name) name;
    GL_FUNCTIONS(SLOT)
#undef SLOT
};
Lib L;

class GlesProgramDrawEgl : public cstate_test::EglPbufferContextTest {
protected:
    GlesProgramDrawEgl() : EglPbufferContextTest(EGL_OPENGL_ES2_BIT, 2) {}

    static void SetUpTestSuite()
    {
        EglPbufferContextTest::SetUpTestSuite();
        if (HasFatalFailure()) {
            return;
        }
#define RESOLVE(name) Resolve(L.name, #name);
        GL_FUNCTIONS(RESOLVE)
#undef RESOLVE
    }
    // Links the pair with `position` at attribute 0; 0 when it fails.
    GLuint Link(const char* vertex, const char* fragment)
    {
        const GLuint program = L.glCreateProgram();
        for (const auto& [type, source] : {std::pair{GL_VERTEX_SHADER, vertex}, std::pair{GL_FRAGMENT_SHADER, fragment}}) {
            const GLuint shader = L.glCreateShader(type);
            L.glShaderSource(shader, 1, &source, nullptr);
            L.glCompileShader(shader);
            L.glAttachShader(program, shader);
            L.glDeleteShader(shader);
        }
        L.glBindAttribLocation(program, 0, "position");
        L.glLinkProgram(program);
        GLint status = 0;
        L.glGetProgramiv(program, GL_LINK_STATUS, &status);
        return status == GL_TRUE ? program : 0;
    }
};

using cstate_test::Followed;
using cstate_test::JobsSince;

// A linked ES 2 fragment stage installed by glLinkProgram carries a
// register figure (a four-component register per varying it reads): the
// draw path reads a stage with none as one without a program.  Its draw
// runs on the device without a refusal or a faulting chain.
TEST_F(GlesProgramDrawEgl, ALinkedFragmentStageCarriesItsRegisterFigureToTheDraw)
{
    static const char kVertex[] =
        "attribute vec4 position;\n"
        "varying vec4 shade;\n"
        "varying vec2 uv;\n"
        "void main() { shade = position.wzyx; uv = position.xy; gl_Position = position; }\n";
    static const char kFragment[] =
        "precision mediump float;\n"
        "varying vec4 shade;\n"
        "varying vec2 uv;\n"
        "void main() { gl_FragColor = shade * uv.x; }\n";
    const GLuint program = Link(kVertex, kFragment);
    ASSERT_NE(program, 0u);
    L.glUseProgram(program);
    const cpom_stage_executable* executable =
        gl->programs.current.linked != nullptr ? gl->programs.current.linked->linked->executables[CPOM_STAGE_FRAGMENT]
                                               : nullptr;
    ASSERT_NE(executable, nullptr);
    ASSERT_GE(executable->set.variant_count, 1u);
    const cpom_stage_variant& fragment = executable->set.variants[0];
    EXPECT_EQ(fragment.total_size, 8u) << "two varyings";
    ASSERT_NE(fragment.code_address, 0u);
    // gl_FragColor writes render target 0: the link records it, so the draw
    // keeps the stage's colour.
    EXPECT_EQ(gl->programs.current.linked->linked->fragment_written, 1u);

    static const float positions[] = {-1, -1, 0, 1, 1, -1, 0, 1, 0, 1, 0, 1};
    L.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, positions);
    L.glEnableVertexAttribArray(0);
    size_t kept = 0;
    const uint64_t before = KmdModelGlesJobs(nullptr, 0, &kept);
    testing::internal::CaptureStderr();
    L.glClear(GL_COLOR_BUFFER_BIT);
    L.glDrawArrays(GL_TRIANGLES, 0, 3);
    L.glFinish();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    // Neither a refused draw nor a faulting chain.
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    const std::vector<KmdModelJob> ran = JobsSince(before);
    const auto binning = std::find_if(ran.begin(), ran.end(),
                                      [](const KmdModelJob& job) { return job.type == Kmd::GLES_JOB_BINNING; });
    ASSERT_NE(binning, ran.end()) << "the draw's binning job ran";
    // Where the descriptor switches the stage on, it names the stage's code.
    const uint64_t followed = Followed(*binning, Kmd::CP_POINTER_FRAGMENT_PROGRAM);
    EXPECT_TRUE(followed == 0 || followed == fragment.code_address);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

}  // namespace gles_program_draw_egl_test
