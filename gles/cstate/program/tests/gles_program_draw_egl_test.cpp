// An OpenGL ES 2.0 program drawn as an EGL application draws it: a context
// of the built libzentgl.so current on a pbuffer of the emulated device,
// every command reached through the library's exports, and the jobs the
// device ran read back from the device model.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gles/base/cctx_context.h"
#include "gles/base/cq.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cstate/draw/pso/cstate_blend_desc.h"
#include "gles/cstate/draw/jobs/cstate_coarse_z.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_dyd.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/pso/cstate_vertex_inputs.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/tests/gles_egl_fixture.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_job_recorder.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/gles_job_chain.h"

namespace gles_program_draw_egl_test {

#define GL_FUNCTIONS(X)                                                                                      \
    X(glGetError) X(glClear) X(glCreateShader) X(glShaderSource) X(glCompileShader) X(glCreateProgram)       \
    X(glAttachShader) X(glLinkProgram) X(glGetProgramiv) X(glUseProgram) X(glDeleteProgram) X(glDeleteShader) \
    X(glBindAttribLocation) X(glVertexAttribPointer) X(glEnableVertexAttribArray) X(glDrawArrays) X(glFinish) \
    X(glColorMask) X(glEnable) X(glDisable) X(glDrawElements) X(glDrawRangeElements) X(glGetString)             \
        X(eglGetProcAddress) X(glGenBuffers) X(glDeleteBuffers) X(glBindBuffer) X(glBufferData)                 \
        X(glGenFramebuffers) X(glDeleteFramebuffers) X(glBindFramebuffer) X(glGenRenderbuffers)                 \
        X(glDeleteRenderbuffers) X(glBindRenderbuffer) X(glRenderbufferStorage) X(glFramebufferRenderbuffer)    \
        X(glCheckFramebufferStatus) X(glDrawBuffers) X(glBlendFunc) X(glBlendEquation) X(glViewport)           \
        X(glScissor) X(glRenderbufferStorageMultisample) X(glGenQueries) X(glBeginQuery) X(glEndQuery)          \
        X(glDeleteQueries) X(glGenTextures) X(glDeleteTextures) X(glBindTexture) X(glTexStorage3D)              \
        X(glFramebufferTexture) X(glDepthRangef) X(glLineWidth) X(glMinSampleShading)

struct Lib {
#define SLOT(name) decltype(&::name) name;
    GL_FUNCTIONS(SLOT)
#undef SLOT
};
Lib L;

// The colour masks and depth test of the draws below, and what the
// pipeline state makes of them: a fragment stage that writes a channel
// some target keeps runs; one whose colour nobody keeps is switched off
// and the draw ends its pipe after the depth work.
struct ColourCase {
    const char* what;
    GLboolean red, green, blue, alpha;
    bool depth_test;
    uint32_t runs;
    uint32_t written;  // target 0's blend descriptor: the channels it writes
};
const ColourCase kColourCases[] = {
    {"every channel kept", GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE, false, 1, 0xF},
    {"red only kept", GL_TRUE, GL_FALSE, GL_FALSE, GL_FALSE, false, 1, 0x1},
    {"every channel kept, depth tested", GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE, true, 1, 0xF},
    {"no channel kept, depth tested", GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE, true, 0, 0},
    {"no channel kept", GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE, false, 0, 0},
};

using cstate_test::Followed;
using cstate_test::JobsSince;

// A pbuffer with a depth buffer, so that depth tests take effect.
// The vertex stage of the ES 3 tests that need nothing but a position.
const char kPositionVertexEs3[] =
    "#version 300 es\n"
    "in vec4 position;\n"
    "void main() { gl_Position = position; }\n";

class ProgramDrawEgl : public cstate_test::GlesEglTest {
protected:
    ProgramDrawEgl(EGLint renderable, EGLint client_version)
        : GlesEglTest(renderable, client_version, kDepthBits)
    {
    }
    static constexpr EGLint kDepthBits = 16;

    static void SetUpTestSuite()
    {
        GlesEglTest::SetUpTestSuite();
        if (HasFatalFailure()) {
            return;
        }
#define RESOLVE(name) Resolve(L.name, #name);
        GL_FUNCTIONS(RESOLVE)
#undef RESOLVE
    }
    // Links the pair with `position` at attribute 0; 0 when it fails.
    static GLuint Link(const char* vertex, const char* fragment)
    {
        return Program({{GL_VERTEX_SHADER, vertex}, {GL_FRAGMENT_SHADER, fragment}}, {{0, "position"}});
    }
    // A program of one vertex input and one grey colour output, in use
    // (0 when it does not link).
    GLuint UseGreyProgram()
    {
        static const char kFragment[] =
            "#version 300 es\n"
            "precision mediump float;\n"
            "layout(location = 0) out vec4 colour;\n"
            "void main() { colour = vec4(0.5); }\n";
        const GLuint program = Link(kPositionVertexEs3, kFragment);
        L.glUseProgram(program);
        return program;
    }
    // The channels the current program's fragment stage writes to target
    // `target`, as its installed tables hold them.
    int32_t FragmentChannels(uint32_t target) const
    {
        const gles_linked_state* linked = gl->programs.current.linked;
        const cpom_stage_executable* executable =
            linked != nullptr && linked->linked != nullptr ? linked->linked->executables[CPOM_STAGE_FRAGMENT] : nullptr;
        return executable != nullptr && executable->set.table_count != 0 ? executable->set.tables[0].channel_masks[target]
                                                                         : -1;
    }
    // The fragment stage the current program installed (its first
    // variant), null when there is none.
    const cpom_stage_variant* FragmentVariant() const
    {
        const gles_linked_state* linked = gl->programs.current.linked;
        const cpom_stage_executable* executable =
            linked != nullptr && linked->linked != nullptr ? linked->linked->executables[CPOM_STAGE_FRAGMENT] : nullptr;
        return executable != nullptr && executable->set.variant_count != 0 ? &executable->set.variants[0] : nullptr;
    }

    // What one draw left: the pipeline state of its binning job, and the
    // fragment program the device followed when the job ran (0: none).
    struct Seen {
        bool ran = false;
        cstate_pso pso{};
        uint8_t dyd[CSTATE_DYD_BYTES] = {};
        uint32_t binning_layers = 0;  // the most layers a binning job of the draw marks
        uint32_t occlusion_mode = 0;  // of the draw's binning job
        uint64_t fragment_program = 0;
        std::string log;
    };
    // Draws a triangle (or two lines) with the current program and waits
    // for it.  The
    // binning job's pipeline state is read from the draw's record before
    // the flush, while the frame still holds it.
    Seen DrawOnce(GLenum mode = GL_TRIANGLES)
    {
        static const float positions[] = {-1, -1, 0, 1, 1, -1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1};
        L.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, positions);
        L.glEnableVertexAttribArray(0);
        size_t kept = 0;
        const uint64_t before = KmdModelGlesJobs(nullptr, 0, &kept);
        testing::internal::CaptureStderr();
        L.glDrawArrays(mode, 0, mode == GL_LINES ? 4 : 3);
        Seen seen;
        uint64_t job = 0;
        const cstate_draw_record* record = gl->draw_path != nullptr ? gl->draw_path->call.record : nullptr;
        for (uint32_t i = 0; record != nullptr && i < record->job_count; ++i) {
            const auto* bjd = static_cast<const cstate_bjd*>(record->jobs[i].job);
            if (bjd == nullptr || gles_block_load(*bjd, CSTATE_BJD_JOB_TYPE) != CSTATE_JOB_TYPE_BINNING) {
                continue;
            }
            const auto* dcd = static_cast<const cstate_dcd*>(
                cstate_desc_follow(bjd, gles_block_load(*bjd, CSTATE_BJD_DCD_PTR)));
            const auto* pso = dcd != nullptr ? static_cast<const cstate_pso*>(
                                                   cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_PSO_PTR)))
                                             : nullptr;
            if (pso != nullptr) {
                seen.pso = *pso;
                job = reinterpret_cast<uint64_t>(bjd);
            }
            const auto* dyd = dcd != nullptr ? static_cast<const uint8_t*>(
                                                   cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_DYD_PTR)))
                                             : nullptr;
            if (dyd != nullptr) {
                memcpy(seen.dyd, dyd, sizeof(seen.dyd));
            }
            seen.binning_layers = std::max(seen.binning_layers, record->jobs[i].count);
            if (dcd != nullptr) {
                seen.occlusion_mode = gles_block_load(*dcd, CSTATE_DCD_OCCLUSION_QUERY_MODE);
            }
        }
        L.glFinish();
        seen.log = testing::internal::GetCapturedStderr();
        ExpectNoQueueFault();
        const std::vector<KmdModelJob> ran = JobsSince(before);
        const auto binning = std::find_if(ran.begin(), ran.end(), [job](const KmdModelJob& j) {
            return j.type == Kmd::GLES_JOB_BINNING && j.address == job;
        });
        seen.ran = job != 0 && binning != ran.end();
        if (seen.ran) {
            seen.fragment_program = Followed(*binning, Kmd::CP_POINTER_FRAGMENT_PROGRAM);
        }
        return seen;
    }

    // Each colour case clears first (every channel and the depth and
    // stencil buffers, so the frame never loads the pbuffer's last
    // contents), then draws under the case's
    // masks; the device runs the fragment program exactly where the
    // pipeline state switches it on, and that program is the stage's own
    // code.
    void CheckColourCases(const cpom_stage_variant& fragment)
    {
        for (const ColourCase& c : kColourCases) {
            SCOPED_TRACE(c.what);
            L.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
            L.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
            L.glColorMask(c.red, c.green, c.blue, c.alpha);
            if (c.depth_test) {
                L.glEnable(GL_DEPTH_TEST);
            }
            const Seen seen = DrawOnce();
            if (c.depth_test) {
                L.glDisable(GL_DEPTH_TEST);
            }
            EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
            EXPECT_EQ(seen.log.find("ERROR"), std::string::npos) << seen.log;
            ASSERT_TRUE(seen.ran) << "one binning job ran";
            const auto* fsd = reinterpret_cast<const cstate_fsd*>(seen.pso.bytes + CSTATE_PSO_FSD_BYTE);
            const auto* dsd = reinterpret_cast<const cstate_dsd*>(seen.pso.bytes + CSTATE_PSO_DSD_BYTE);
            EXPECT_EQ(c.runs, gles_block_load(seen.pso, CSTATE_PSO_FS_ENABLE));
            EXPECT_EQ(c.runs, gles_block_load(*fsd, CSTATE_FSD_FS_ON));
            EXPECT_EQ(1u, gles_block_load(*fsd, CSTATE_FSD_RT_MASK)) << "the stage writes target 0";
            EXPECT_EQ(1u - c.runs, gles_block_load(*dsd, CSTATE_DSD_EZ_END_PIPE));
            EXPECT_EQ(c.written, gles_block_load(seen.pso, cstate_pso_bsd(0).color_write_mask));
            EXPECT_EQ(c.depth_test ? 1u : 0u, gles_block_load(*dsd, CSTATE_DSD_DEPTH_TEST_ENABLE));
            EXPECT_EQ(c.runs != 0 ? fragment.code_address : 0u, seen.fragment_program);
        }
        L.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    }

};

class GlesProgramDrawEgl : public ProgramDrawEgl {
protected:
    GlesProgramDrawEgl() : ProgramDrawEgl(EGL_OPENGL_ES2_BIT, 2) {}
};

class GlesProgramDrawEgl3 : public ProgramDrawEgl {
protected:
    GlesProgramDrawEgl3() : ProgramDrawEgl(EGL_OPENGL_ES3_BIT_KHR, 3) {}
};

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
    // The stage runs: the device follows its code.
    EXPECT_EQ(Followed(*binning, Kmd::CP_POINTER_FRAGMENT_PROGRAM), fragment.code_address);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// An ES 2 program writing gl_FragColor.
TEST_F(GlesProgramDrawEgl, AFragmentStageRunsWhereItsColourIsKept)
{
    static const char kVertex[] =
        "attribute vec4 position;\n"
        "void main() { gl_Position = position; }\n";
    static const char kFragment[] =
        "precision mediump float;\n"
        "void main() { gl_FragColor = vec4(0.25, 0.5, 0.75, 1.0); }\n";
    const GLuint program = Link(kVertex, kFragment);
    ASSERT_NE(program, 0u);
    L.glUseProgram(program);
    const cpom_stage_variant* fragment = FragmentVariant();
    ASSERT_NE(fragment, nullptr);
    ASSERT_NE(fragment->code_address, 0u);
    EXPECT_EQ(FragmentChannels(0), 15);
    EXPECT_EQ(FragmentChannels(1), 0);
    CheckColourCases(*fragment);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// An ES 3 program writing its located output.
TEST_F(GlesProgramDrawEgl3, AFragmentStageRunsWhereItsColourIsKept)
{
    static const char kFragment[] =
        "#version 300 es\n"
        "precision mediump float;\n"
        "layout(location = 0) out vec4 colour;\n"
        "void main() { colour = vec4(0.25, 0.5, 0.75, 1.0); }\n";
    const GLuint program = Link(kPositionVertexEs3, kFragment);
    ASSERT_NE(program, 0u);
    L.glUseProgram(program);
    const cpom_stage_variant* fragment = FragmentVariant();
    ASSERT_NE(fragment, nullptr);
    ASSERT_NE(fragment->code_address, 0u);
    EXPECT_EQ(FragmentChannels(0), 15);
    EXPECT_EQ(FragmentChannels(1), 0);
    CheckColourCases(*fragment);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}


// A framebuffer of two colour targets of different formats, both blended
// by the fixed-function blender: each target's blend state learns its own
// target's format and that it is one of two, and the draw's blend
// descriptors blend both targets rather than write them plainly.
TEST_F(GlesProgramDrawEgl3, EachBlendedTargetBlendsWithItsOwnFormat)
{
    static const char kFragment[] =
        "#version 300 es\n"
        "precision mediump float;\n"
        "layout(location = 0) out vec4 first;\n"
        "layout(location = 1) out vec4 second;\n"
        "void main() { first = vec4(0.25, 0.5, 0.75, 0.5); second = vec4(0.5); }\n";
    const GLuint program = Link(kPositionVertexEs3, kFragment);
    ASSERT_NE(program, 0u);
    L.glUseProgram(program);
    GLuint framebuffer = 0;
    GLuint renderbuffers[2] = {};
    L.glGenFramebuffers(1, &framebuffer);
    L.glGenRenderbuffers(2, renderbuffers);
    L.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    const GLenum formats[2] = {GL_RGBA8, GL_RGB565};
    for (uint32_t i = 0; i < 2; ++i) {
        L.glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers[i]);
        L.glRenderbufferStorage(GL_RENDERBUFFER, formats[i], 16, 16);
        L.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + i, GL_RENDERBUFFER, renderbuffers[i]);
    }
    const GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    L.glDrawBuffers(2, buffers);
    ASSERT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), L.glCheckFramebufferStatus(GL_FRAMEBUFFER));
    L.glEnable(GL_BLEND);
    L.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    L.glClear(GL_COLOR_BUFFER_BIT);

    const Seen seen = DrawOnce();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_TRUE(seen.ran) << "one binning job ran";
    ASSERT_NE(gl->draw_path, nullptr);
    EXPECT_EQ(2u, gl->draw_path->state.target_count);
    const cblend_state& first = gl->blend_states[0];
    const cblend_state& second = gl->blend_states[1];
    EXPECT_NE(0u, first.format_id) << "RGBA8";
    EXPECT_NE(0u, second.format_id) << "RGB565";
    EXPECT_NE(first.format_id, second.format_id);
    EXPECT_EQ(2u, first.target_count);
    EXPECT_EQ(2u, second.target_count);
    EXPECT_EQ(1u, second.target_index);
    EXPECT_EQ(nullptr, first.shader) << "the fixed-function blender does it";
    EXPECT_EQ(nullptr, second.shader);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(uint32_t{CBLEND_MODE_FIXED}, gles_block_load(seen.pso, cstate_pso_bsd(i).blend_mode));
        EXPECT_EQ(0xFu, gles_block_load(seen.pso, cstate_pso_bsd(i).color_write_mask));
    }

    L.glDisable(GL_BLEND);
    L.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    L.glDeleteFramebuffers(1, &framebuffer);
    L.glDeleteRenderbuffers(2, renderbuffers);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// An advanced equation is beyond the fixed-function blender: on an RGBA8
// target the blend state knows the target's format, blends in a blend
// shader, and the draw reaches the device with its descriptor naming it.
TEST_F(GlesProgramDrawEgl3, AnAdvancedEquationBlendsInABlendShaderForItsTarget)
{
    static const char kVertex[] =
        "#version 320 es\n"
        "in vec4 position;\n"
        "void main() { gl_Position = position; }\n";
    static const char kFragment[] =
        "#version 320 es\n"
        "precision mediump float;\n"
        "layout(blend_support_multiply) out;\n"
        "layout(location = 0) out vec4 colour;\n"
        "void main() { colour = vec4(0.5); }\n";
    constexpr GLenum kMultiply = 0x9294;  // GL_MULTIPLY_KHR
    const GLuint program = Link(kVertex, kFragment);
    ASSERT_NE(program, 0u);
    L.glUseProgram(program);
    cstate_test::RenderTarget target = Target(16, 16, GL_RGBA8, 0);
    ASSERT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), L.glCheckFramebufferStatus(GL_FRAMEBUFFER));
    L.glEnable(GL_BLEND);
    L.glBlendEquation(kMultiply);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    L.glClear(GL_COLOR_BUFFER_BIT);

    Seen seen = DrawOnce();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_TRUE(seen.ran) << "the draw's binning job ran";
    const cblend_state& blend = gl->blend_states[0];
    EXPECT_NE(0u, blend.format_id) << "RGBA8";
    EXPECT_NE(nullptr, blend.shader) << "multiply blends in a blend shader";
    EXPECT_EQ(uint32_t{CBLEND_MODE_SHADER}, gles_block_load(seen.pso, cstate_pso_bsd(0).blend_mode));
    // Multiply reads the colour the target holds: the shader keeps the
    // destination and the draw loads the tile for it.
    EXPECT_EQ(1u, gles_block_load(seen.pso, cstate_pso_bsd(0).use_dest));
    EXPECT_EQ(1u, gles_block_load(*cstate_pso_part<cstate_isd>(&seen.pso, CSTATE_PSO_ISD_BYTE),
                                  CSTATE_ISD_LOAD_TILE_ENABLE));
    EXPECT_EQ(1u, gles_block_load(*cstate_pso_part<cstate_dsd>(&seen.pso, CSTATE_PSO_DSD_BYTE),
                                  CSTATE_DSD_LOAD_CMD_ENABLE));

    L.glBlendEquation(GL_FUNC_ADD);
    L.glDisable(GL_BLEND);
    Delete(&target);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// Each draw's dynamic state takes the viewport, the scissor box and the
// sample pattern of the state it is drawn under: a new viewport, the
// scissor switched on (no new framebuffer), a 4-sample target and the
// window again.  A draw within an occlusion query is still rasterised and
// counts samples, and lines are as wide as glLineWidth asks.
TEST_F(GlesProgramDrawEgl3, EachDrawCarriesItsViewportScissorAndSamplePattern)
{
    const GLuint program = UseGreyProgram();
    ASSERT_NE(program, 0u);
    cstate_test::RenderTarget target = Target(16, 16, GL_RGBA8, 4);
    const GLuint framebuffer = target.framebuffer;
    ASSERT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), L.glCheckFramebufferStatus(GL_FRAMEBUFFER));
    L.glBindFramebuffer(GL_FRAMEBUFFER, 0);

    // Viewport and scissor boxes in the 16 × 16 pbuffer's pixels (the
    // scissor's last pixel inclusive).
    struct Case {
        const char* what;
        GLuint framebuffer;
        GLint set_viewport[4];  // glViewport's x, y, width, height
        bool scissor;
        uint32_t viewport[4];
        uint32_t scissor_box[4];
        uint32_t pattern;
    };
    const Case cases[] = {
        {"viewport (2, 3, 10, 8)", 0, {2, 3, 10, 8}, false, {2, 3, 12, 11}, {2, 3, 11, 10}, CSTATE_SAMPLE_PATTERN_ONE},
        {"scissor (1, 1, 4, 4) on", 0, {2, 3, 10, 8}, true, {2, 3, 12, 11}, {2, 3, 4, 4}, CSTATE_SAMPLE_PATTERN_ONE},
        {"4-sample target", framebuffer, {0, 0, 16, 16}, false, {0, 0, 16, 16}, {0, 0, 15, 15},
         CSTATE_SAMPLE_PATTERN_FOUR},
        {"the window again", 0, {0, 0, 16, 16}, false, {0, 0, 16, 16}, {0, 0, 15, 15}, CSTATE_SAMPLE_PATTERN_ONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        L.glBindFramebuffer(GL_FRAMEBUFFER, c.framebuffer);
        L.glViewport(c.set_viewport[0], c.set_viewport[1], c.set_viewport[2], c.set_viewport[3]);
        L.glScissor(1, 1, 4, 4);
        if (c.scissor) {
            L.glEnable(GL_SCISSOR_TEST);
        } else {
            L.glDisable(GL_SCISSOR_TEST);
        }
        const Seen seen = DrawOnce();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        ASSERT_TRUE(seen.ran);
        const cstate_field boxes[8] = {CSTATE_DYD_MIN_X,         CSTATE_DYD_MIN_Y,         CSTATE_DYD_MAX_X,
                                       CSTATE_DYD_MAX_Y,         CSTATE_DYD_SCISSOR_MIN_X, CSTATE_DYD_SCISSOR_MIN_Y,
                                       CSTATE_DYD_SCISSOR_MAX_X, CSTATE_DYD_SCISSOR_MAX_Y};
        for (uint32_t i = 0; i < 8; ++i) {
            EXPECT_EQ(i < 4 ? c.viewport[i] : c.scissor_box[i - 4], cstate_field_load(seen.dyd, boxes[i])) << i;
        }
        EXPECT_EQ(c.pattern, cstate_field_load(seen.dyd, CSTATE_DYD_SAMPLE_LOCATION));
    }
    L.glDisable(GL_SCISSOR_TEST);

    GLuint query = 0;
    L.glGenQueries(1, &query);
    L.glBeginQuery(GL_ANY_SAMPLES_PASSED, query);
    const Seen counted = DrawOnce();
    L.glEndQuery(GL_ANY_SAMPLES_PASSED);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_EQ(0u, gles_block_load(counted.pso, CSTATE_PSO_RENDERING_DISABLE)) << "drawn within the query";
    EXPECT_EQ(1u, counted.occlusion_mode) << "and counted";
    EXPECT_EQ(0u, DrawOnce().occlusion_mode) << "the query ended";
    EXPECT_EQ(0xFu, gles_block_load(counted.pso, cstate_pso_bsd(0).color_write_mask));

    L.glLineWidth(4.0f);
    const Seen lines = DrawOnce(GL_LINES);
    L.glLineWidth(1.0f);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    float width = 0.0f;
    const uint32_t bits = static_cast<uint32_t>(cstate_field_load(lines.dyd, CSTATE_DYD_LINE_WIDTH));
    memcpy(&width, &bits, sizeof(width));
    EXPECT_EQ(4.0f, width);

    L.glDeleteQueries(1, &query);
    Delete(&target);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// GL_SAMPLE_SHADING on a 4-sample target shades every sample of the
// draws made while it is on, whatever the fragment stage asks; off, the
// stage's own choice (per pixel for this one) holds again.
TEST_F(GlesProgramDrawEgl3, SampleShadingShadesEverySampleOfAMultisampledTarget)
{
    const GLuint program = UseGreyProgram();
    ASSERT_NE(program, 0u);
    cstate_test::RenderTarget target = Target(16, 16, GL_RGBA8, 4);
    ASSERT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), L.glCheckFramebufferStatus(GL_FRAMEBUFFER));
    L.glViewport(0, 0, 16, 16);
    L.glMinSampleShading(1.0f);
    for (const bool on : {true, false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        if (on) {
            L.glEnable(GL_SAMPLE_SHADING);
        } else {
            L.glDisable(GL_SAMPLE_SHADING);
        }
        Seen seen = DrawOnce();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        ASSERT_TRUE(seen.ran);
        const auto* isd = cstate_pso_part<cstate_isd>(&seen.pso, CSTATE_PSO_ISD_BYTE);
        const auto* dsd = cstate_pso_part<cstate_dsd>(&seen.pso, CSTATE_PSO_DSD_BYTE);
        const auto* fsd = cstate_pso_part<cstate_fsd>(&seen.pso, CSTATE_PSO_FSD_BYTE);
        EXPECT_NE(0u, gles_block_load(*isd, CSTATE_ISD_MSAA_MODE));
        EXPECT_EQ(on ? 1u : 0u, gles_block_load(*isd, CSTATE_ISD_SAMPLE_SHADING));
        EXPECT_EQ(on ? 1u : 0u, gles_block_load(*dsd, CSTATE_DSD_SAMPLE_SHADING));
        EXPECT_EQ(on ? 1u : 0u, gles_block_load(*fsd, CSTATE_FSD_SAMPLE_SHADING));
    }
    L.glDisable(GL_SAMPLE_SHADING);
    Delete(&target);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// A geometry program drawing into a three-layer colour target: the draw's
// binning job marks all three layers for the frame.
TEST_F(GlesProgramDrawEgl3, AGeometryDrawIntoALayeredTargetMarksEveryLayer)
{
    static const char* const kSources[3] = {
        "#version 320 es\n"
        "in vec4 position;\n"
        "void main() { gl_Position = position; }\n",
        "#version 320 es\n"
        "layout(triangles) in;\n"
        "layout(triangle_strip, max_vertices = 3) out;\n"
        "void main() {\n"
        "  for (int i = 0; i < 3; ++i) { gl_Layer = 1; gl_Position = gl_in[i].gl_Position; EmitVertex(); }\n"
        "  EndPrimitive();\n"
        "}\n",
        "#version 320 es\n"
        "precision mediump float;\n"
        "layout(location = 0) out vec4 colour;\n"
        "void main() { colour = vec4(0.5); }\n",
    };
    const GLenum kTypes[3] = {GL_VERTEX_SHADER, GL_GEOMETRY_SHADER, GL_FRAGMENT_SHADER};
    const GLuint program = L.glCreateProgram();
    for (uint32_t i = 0; i < 3; ++i) {
        const GLuint shader = L.glCreateShader(kTypes[i]);
        L.glShaderSource(shader, 1, &kSources[i], nullptr);
        L.glCompileShader(shader);
        L.glAttachShader(program, shader);
        L.glDeleteShader(shader);
    }
    L.glBindAttribLocation(program, 0, "position");
    L.glLinkProgram(program);
    GLint linked = 0;
    L.glGetProgramiv(program, GL_LINK_STATUS, &linked);
    ASSERT_EQ(GL_TRUE, linked);
    L.glUseProgram(program);
    GLuint texture = 0;
    GLuint framebuffer = 0;
    L.glGenTextures(1, &texture);
    L.glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
    L.glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, 16, 16, 3);
    L.glGenFramebuffers(1, &framebuffer);
    L.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    L.glFramebufferTexture(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0);
    ASSERT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), L.glCheckFramebufferStatus(GL_FRAMEBUFFER));

    const Seen seen = DrawOnce();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_EQ(3u, seen.binning_layers);

    L.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    L.glDeleteFramebuffers(1, &framebuffer);
    L.glDeleteTextures(1, &texture);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// With zero-to-one clip depth, a draw whose depth range turns degenerate
// (near equal to far), or back, closes the frame its viewports were built
// for; draws under the same range share a frame.
TEST_F(GlesProgramDrawEgl3, ADrawUnderTheOtherDepthRangeClosesTheFrame)
{
    const GLuint program = UseGreyProgram();
    ASSERT_NE(program, 0u);
    using ClipControl = void (*)(GLenum, GLenum);
    const auto clip_control = reinterpret_cast<ClipControl>(L.eglGetProcAddress("glClipControlEXT"));
    ASSERT_NE(nullptr, clip_control);
    constexpr GLenum kLowerLeft = 0x8CA1;  // GL_LOWER_LEFT_EXT
    constexpr GLenum kZeroToOne = 0x935F;  // GL_ZERO_TO_ONE_EXT
    clip_control(kLowerLeft, kZeroToOne);
    static const float positions[] = {-1, -1, 0, 1, 1, -1, 0, 1, 0, 1, 0, 1};
    L.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, positions);
    L.glEnableVertexAttribArray(0);
    L.glDepthRangef(0.0f, 1.0f);
    L.glDrawArrays(GL_TRIANGLES, 0, 3);
    const struct {
        const char* what;
        float near_value, far_value;
        bool closes;
    } cases[] = {
        {"degenerate", 0.5f, 0.5f, true},
        {"degenerate again", 0.25f, 0.25f, false},
        {"normal", 0.0f, 1.0f, true},
        {"normal again", 0.25f, 0.75f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        L.glDepthRangef(c.near_value, c.far_value);
        const uint32_t flushes = gl->framebuffers.flush_serial;
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        EXPECT_EQ(flushes + (c.closes ? 1u : 0u), gl->framebuffers.flush_serial);
    }
    L.glFinish();
    clip_control(kLowerLeft, 0x935E);  // GL_NEGATIVE_ONE_TO_ONE_EXT
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// What a binning job read of an indexed draw's client data, copied while
// the job ran (the frame's memory goes back once it is done): its index
// bytes and, of every vertex buffer of its tables that reaches that far,
// the bytes of vertices 2 to 4.
constexpr uint64_t kClientVertexBytes = 32;
struct ClientDataRead {
    std::vector<uint8_t> indices;
    std::vector<std::vector<uint8_t>> reached;
};
bool CopyClientData(const KmdModelJob* job, ClientDataRead* seen)
{
    if (job->type != Kmd::GLES_JOB_BINNING) {
        return false;
    }
    // The emulated device's addresses are the driver's own.
    const auto* bjd = reinterpret_cast<const cstate_bjd*>(static_cast<uintptr_t>(job->address));
    const uint64_t index_address =
        gles_block_load(*bjd, CSTATE_BJD_INDEX_BUFFER_ADDR_LOW) |
        static_cast<uint64_t>(gles_block_load(*bjd, CSTATE_BJD_INDEX_BUFFER_ADDR_HIGH)) << 32;
    const uint32_t index_size = gles_block_load(*bjd, CSTATE_BJD_INDEX_BUFFER_SIZE);
    if (index_address != 0) {
        const auto* at = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(index_address));
        seen->indices.assign(at, at + index_size);
    }
    const uint64_t from = 2 * kClientVertexBytes;
    const uint64_t to = 5 * kClientVertexBytes;
    for (uint32_t i = 0; i < job->followedCount && i < KMD_MODEL_JOB_POINTERS; ++i) {
        const KmdModelPointer& p = job->followed[i];
        if (p.what != Kmd::CP_POINTER_BINNING_VERTEX_BUFFERS) {
            continue;
        }
        const auto* table = reinterpret_cast<const cstate_vbsharp*>(static_cast<uintptr_t>(p.address));
        for (uint64_t e = 0; e < p.bytes / sizeof(cstate_vbsharp); ++e) {
            const uint64_t address = gles_block_load(table[e], CSTATE_VBSHARP_ADDRESS_LOW) |
                                     static_cast<uint64_t>(gles_block_load(table[e], CSTATE_VBSHARP_ADDRESS_HIGH))
                                         << 32;
            if (address != 0 && gles_block_load(table[e], CSTATE_VBSHARP_SIZE) >= to) {
                const auto* at = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
                seen->reached.emplace_back(at + from, at + to);
            }
        }
    }
    return true;
}

// An ES 3.2 draw from two interleaved client-memory attributes and client
// indices: the device runs its binning job without a fault, the job's index
// buffer holds the application's index bytes, and its vertex buffer holds
// the application's vertices at the indices' places.  glDrawRangeElements
// with the range reads the same.
TEST_F(GlesProgramDrawEgl3, ClientAttributesAndIndicesReachTheDevice)
{
    static const char kVertex[] =
        "#version 300 es\n"
        "in vec4 position;\n"
        "layout(location = 1) in vec4 shade;\n"
        "out vec4 v_shade;\n"
        "void main() { v_shade = shade; gl_Position = position; }\n";
    static const char kFragment[] =
        "#version 300 es\n"
        "precision mediump float;\n"
        "in vec4 v_shade;\n"
        "layout(location = 0) out vec4 colour;\n"
        "void main() { colour = v_shade; }\n";
    const GLuint program = Link(kVertex, kFragment);
    ASSERT_NE(program, 0u);
    L.glUseProgram(program);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(L.glGetString(GL_VERSION))).rfind("OpenGL ES 3.2", 0), 0u);

    // Position then shade, 32 bytes a vertex.
    float vertices[6][8];
    for (uint32_t v = 0; v < 6; ++v) {
        for (uint32_t i = 0; i < 8; ++i) {
            vertices[v][i] = i < 4 ? (i == 3 ? 1.0f : static_cast<float>(v) / 8 - 0.25f * i)
                                   : static_cast<float>(v * 10 + i) / 64;
        }
    }
    static_assert(sizeof(vertices[0]) == kClientVertexBytes);
    L.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, kClientVertexBytes, &vertices[0][0]);
    L.glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, kClientVertexBytes, &vertices[0][4]);
    L.glEnableVertexAttribArray(0);
    L.glEnableVertexAttribArray(1);
    const uint16_t indices[3] = {4, 2, 3};
    const std::vector<uint8_t> index_bytes(reinterpret_cast<const uint8_t*>(indices),
                                           reinterpret_cast<const uint8_t*>(indices) + sizeof(indices));
    const std::vector<uint8_t> vertex_bytes(reinterpret_cast<const uint8_t*>(vertices[2]),
                                            reinterpret_cast<const uint8_t*>(vertices[5]));

    const struct {
        const char* what;
        void (*draw)(const uint16_t* indices);
    } draws[] = {
        {"glDrawElements", [](const uint16_t* i) { L.glDrawElements(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, i); }},
        {"glDrawRangeElements",
         [](const uint16_t* i) { L.glDrawRangeElements(GL_TRIANGLES, 2, 4, 3, GL_UNSIGNED_SHORT, i); }},
    };
    KmdJobRecorder<ClientDataRead> binning_jobs(CopyClientData);
    for (const auto& d : draws) {
        SCOPED_TRACE(d.what);
        L.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        binning_jobs.Forget();
        testing::internal::CaptureStderr();
        d.draw(indices);
        L.glFinish();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        ExpectNoQueueFault();
        const std::vector<ClientDataRead> ran = binning_jobs.All();
        ASSERT_EQ(ran.size(), 1u) << "the draw's binning job ran";
        EXPECT_EQ(ran[0].indices, index_bytes);
        EXPECT_NE(std::find(ran[0].reached.begin(), ran[0].reached.end(), vertex_bytes), ran[0].reached.end())
            << "a vertex buffer holds the client vertices where the indices reach";
    }
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// What a binning job of an indexed draw carries of its vertices: the
// vertex offset and instance count it names, its index bytes, and the
// first bytes of each vertex buffer of its tables, copied while it ran.
struct BaseVertexRead {
    uint32_t vertex_offset = 0;
    uint32_t instance_count = 0;
    std::vector<uint8_t> indices;
    std::vector<std::vector<uint8_t>> buffers;
};
bool CopyBaseVertexRead(const KmdModelJob* job, BaseVertexRead* seen)
{
    if (job->type != Kmd::GLES_JOB_BINNING) {
        return false;
    }
    const auto* bjd = reinterpret_cast<const cstate_bjd*>(static_cast<uintptr_t>(job->address));
    seen->vertex_offset = gles_block_load(*bjd, CSTATE_BJD_VERTEX_OFFSET);
    seen->instance_count = gles_block_load(*bjd, CSTATE_BJD_INSTANCE_COUNT);
    const uint64_t index_address =
        gles_block_load(*bjd, CSTATE_BJD_INDEX_BUFFER_ADDR_LOW) |
        static_cast<uint64_t>(gles_block_load(*bjd, CSTATE_BJD_INDEX_BUFFER_ADDR_HIGH)) << 32;
    if (index_address != 0) {
        const auto* at = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(index_address));
        seen->indices.assign(at, at + gles_block_load(*bjd, CSTATE_BJD_INDEX_BUFFER_SIZE));
    }
    for (uint32_t i = 0; i < job->followedCount && i < KMD_MODEL_JOB_POINTERS; ++i) {
        const KmdModelPointer& p = job->followed[i];
        if (p.what != Kmd::CP_POINTER_BINNING_VERTEX_BUFFERS) {
            continue;
        }
        const auto* table = reinterpret_cast<const cstate_vbsharp*>(static_cast<uintptr_t>(p.address));
        for (uint64_t e = 0; e < p.bytes / sizeof(cstate_vbsharp); ++e) {
            const uint64_t address = gles_block_load(table[e], CSTATE_VBSHARP_ADDRESS_LOW) |
                                     static_cast<uint64_t>(gles_block_load(table[e], CSTATE_VBSHARP_ADDRESS_HIGH))
                                         << 32;
            const uint32_t size = gles_block_load(table[e], CSTATE_VBSHARP_SIZE);
            if (address != 0 && size != 0) {
                const auto* at = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
                seen->buffers.emplace_back(at, at + std::min<uint32_t>(size, 8 * kClientVertexBytes));
            }
        }
    }
    return true;
}

// The base-vertex commands of both extensions, found as an application
// finds them, from client memory and from buffer objects: the job's index
// bytes are the application's, its vertex offset is the base vertex, and
// the vertex at each index plus that offset is the application's vertex
// there; the instanced forms name their instance count.
TEST_F(GlesProgramDrawEgl3, BaseVertexDrawsReachTheVerticesFromTheBase)
{
    static const char kVertex[] =
        "#version 300 es\n"
        "in vec4 position;\n"
        "layout(location = 1) in vec4 shade;\n"
        "out vec4 v_shade;\n"
        "void main() { v_shade = shade; gl_Position = position; }\n";
    static const char kFragment[] =
        "#version 300 es\n"
        "precision mediump float;\n"
        "in vec4 v_shade;\n"
        "layout(location = 0) out vec4 colour;\n"
        "void main() { colour = v_shade; }\n";
    const GLuint program = Link(kVertex, kFragment);
    ASSERT_NE(program, 0u);
    L.glUseProgram(program);

    float vertices[6][8];
    for (uint32_t v = 0; v < 6; ++v) {
        for (uint32_t i = 0; i < 8; ++i) {
            vertices[v][i] = static_cast<float>(v * 10 + i) / 64;
        }
    }
    static_assert(sizeof(vertices[0]) == kClientVertexBytes);
    const uint16_t indices[3] = {2, 0, 1};
    constexpr GLint kBase = 2;
    const std::vector<uint8_t> index_bytes(reinterpret_cast<const uint8_t*>(indices),
                                           reinterpret_cast<const uint8_t*>(indices) + sizeof(indices));
    GLuint buffers[2] = {};
    L.glGenBuffers(2, buffers);
    L.glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    L.glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
    L.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    L.glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
    L.glBindBuffer(GL_ARRAY_BUFFER, 0);
    L.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    L.glEnableVertexAttribArray(0);
    L.glEnableVertexAttribArray(1);

    using Elements = void (*)(GLenum, GLsizei, GLenum, const void*, GLint);
    using Range = void (*)(GLenum, GLuint, GLuint, GLsizei, GLenum, const void*, GLint);
    using Instanced = void (*)(GLenum, GLsizei, GLenum, const void*, GLsizei, GLint);
    struct Command {
        const char* name;
        int form;  // 0 elements, 1 range, 2 instanced
    };
    const Command commands[] = {
        {"glDrawElementsBaseVertexEXT", 0},          {"glDrawElementsBaseVertexOES", 0},
        {"glDrawRangeElementsBaseVertexEXT", 1},     {"glDrawRangeElementsBaseVertexOES", 1},
        {"glDrawElementsInstancedBaseVertexEXT", 2}, {"glDrawElementsInstancedBaseVertexOES", 2},
    };
    KmdJobRecorder<BaseVertexRead> binning_jobs(CopyBaseVertexRead);
    for (const bool in_buffers : {false, true}) {
        SCOPED_TRACE(in_buffers ? "buffer objects" : "client memory");
        L.glBindBuffer(GL_ARRAY_BUFFER, in_buffers ? buffers[0] : 0);
        L.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, in_buffers ? buffers[1] : 0);
        const float* at = in_buffers ? nullptr : &vertices[0][0];
        L.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, kClientVertexBytes, at);
        L.glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, kClientVertexBytes,
                                in_buffers ? reinterpret_cast<const void*>(16) : &vertices[0][4]);
        const void* index_pointer = in_buffers ? nullptr : indices;
        for (const Command& c : commands) {
            SCOPED_TRACE(c.name);
            void (*found)(void) = L.eglGetProcAddress(c.name);
            ASSERT_NE(found, nullptr);
            L.glClear(GL_COLOR_BUFFER_BIT);
            binning_jobs.Forget();
            if (c.form == 0) {
                reinterpret_cast<Elements>(found)(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, index_pointer, kBase);
            } else if (c.form == 1) {
                reinterpret_cast<Range>(found)(GL_TRIANGLES, 0, 2, 3, GL_UNSIGNED_SHORT, index_pointer, kBase);
            } else {
                reinterpret_cast<Instanced>(found)(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, index_pointer, 2, kBase);
            }
            L.glFinish();
            EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
            const std::vector<BaseVertexRead> ran = binning_jobs.All();
            ASSERT_EQ(ran.size(), 1u) << "the draw's binning job ran";
            EXPECT_EQ(ran[0].indices, index_bytes);
            EXPECT_EQ(ran[0].instance_count, c.form == 2 ? 2u : 1u);
            const uint32_t offset = ran[0].vertex_offset;
            // Some buffer of the tables holds, for every index, the
            // application's vertex at index + base where the device reads
            // index + offset.
            bool found_all = false;
            for (const std::vector<uint8_t>& bytes : ran[0].buffers) {
                bool all = true;
                for (const uint16_t index : indices) {
                    const size_t from = (index + offset) * kClientVertexBytes;
                    all = all && bytes.size() >= from + 16 &&
                          memcmp(bytes.data() + from, vertices[index + kBase], 16) == 0;
                }
                found_all = found_all || all;
            }
            EXPECT_TRUE(found_all) << "vertex offset " << offset;
        }
    }
    // Two draws in a row with other bases each keep their own.
    {
        const auto draw = reinterpret_cast<Elements>(L.eglGetProcAddress("glDrawElementsBaseVertexOES"));
        L.glClear(GL_COLOR_BUFFER_BIT);
        binning_jobs.Forget();
        draw(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, nullptr, kBase);
        draw(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, nullptr, 1);
        L.glFinish();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        std::vector<uint32_t> offsets;
        for (const BaseVertexRead& job : binning_jobs.All()) {
            offsets.push_back(job.vertex_offset);
        }
        EXPECT_EQ(offsets, (std::vector<uint32_t>{2, 1}));
    }
    // They refuse what the commands they extend refuse, and draw nothing.
    const auto elements = reinterpret_cast<Elements>(L.eglGetProcAddress("glDrawElementsBaseVertexEXT"));
    const auto range = reinterpret_cast<Range>(L.eglGetProcAddress("glDrawRangeElementsBaseVertexOES"));
    const auto instanced = reinterpret_cast<Instanced>(L.eglGetProcAddress("glDrawElementsInstancedBaseVertexEXT"));
    binning_jobs.Forget();
    range(GL_TRIANGLES, 2, 0, 3, GL_UNSIGNED_SHORT, nullptr, kBase);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_VALUE), L.glGetError()) << "end before start";
    elements(GL_TRIANGLES, -1, GL_UNSIGNED_SHORT, nullptr, kBase);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_VALUE), L.glGetError()) << "negative count";
    elements(GL_TRIANGLES, 3, GL_FLOAT, nullptr, kBase);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_ENUM), L.glGetError()) << "not an index type";
    instanced(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, nullptr, -1, kBase);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_VALUE), L.glGetError()) << "negative instance count";
    L.glFinish();
    EXPECT_TRUE(binning_jobs.All().empty());
    L.glBindBuffer(GL_ARRAY_BUFFER, 0);
    L.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    L.glDeleteBuffers(2, buffers);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

}  // namespace gles_program_draw_egl_test
