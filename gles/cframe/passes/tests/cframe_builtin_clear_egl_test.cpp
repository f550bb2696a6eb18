// A scissored glClear through a real OpenGL ES 3.2 context of the built
// libzentgl.so on the emulated device: the clear is drawn with the built-in
// clear program, compiled once for the driver context and reused by a
// second context of the same display; the draw reaches the device with its
// quad, colour and scissor, while a clear of whole attachments stays a
// clear value of the frame.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <vector>

#include "gles/base/cctx_context.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/cframe_module.h"
#include "gles/cframe/builtin/cframe_pass_draw.h"
#include "gles/cframe/transfer/cframe_transfer.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cframe/passes/cframe_builtin_clear.h"
#include "gles/cstate/draw/pso/cstate_blend_desc.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_dyd.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/pso/cstate_stage_resources.h"
#include "gles/cstate/draw/pso/cstate_stage_uniforms.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/tests/gles_egl_fixture.h"
#include "gles/egl/egl_context.h"
#include "platform/compiler/cmpbe_test_hooks.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_job_recorder.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/gles_frame_descriptor.h"
#include "platform/uapi/gles_job_chain.h"
#include "umd/desc/dcd.h"
#include "umd/desc/resource_desc.h"
#include "umd/utils/testsupport/loaded_drivers.h"

namespace builtin_clear_egl {


#define CLEAR_GL_FUNCTIONS(X)                                                                                 \
    X(glEnable) X(glScissor) X(glClearColor) X(glClear) X(glGetError) X(glFinish) X(glDisable) X(glColorMask)               \
    X(glGenTextures) X(glDeleteTextures) X(glBindTexture) X(glTexStorage2D) X(glGenFramebuffers)                \
    X(glDeleteFramebuffers) X(glBindFramebuffer) X(glFramebufferTexture2D) X(glCheckFramebufferStatus)          \
    X(glBlitFramebuffer) X(glClearDepthf) X(glClearStencil) X(glFramebufferTexture) X(glTexStorage3D)              \
    X(glStencilMask) X(glFramebufferTextureLayer)

struct ClearLib {
#define SLOT(name) decltype(&::name) name;
    CLEAR_GL_FUNCTIONS(SLOT)
#undef SLOT
};
ClearLib CL;

// Where a descriptor pointer of a block names: its low 32 bits in the
// block's 4 GiB window.
const uint8_t* Named(const uint8_t* block, uint64_t low)
{
    return reinterpret_cast<const uint8_t*>((reinterpret_cast<uintptr_t>(block) & ~uintptr_t{0xFFFFFFFF}) |
                                            (low & 0xFFFFFFFF));
}

// A job as the device ran it, with what the tests read of the memory it
// names copied while it ran: the frame's memory goes back once the frame
// is done, before glFinish returns.  A draw's block, the first 64 bytes of
// its first vertex buffer and the four floats of its fragment stage's
// uniform block 5; a render job's layer-select word and its frame-buffer
// and first render-target descriptors.
struct SeenJob : KmdModelJob {
    alignas(64) std::array<uint8_t, CSTATE_DRAW_BLOCK_BYTES> block;
    uint64_t quad_address;
    uint32_t quad_bytes;
    std::array<float, 16> quad;
    uint64_t colour_address;  // 0: the draw has no uniform block 5
    std::array<float, 4> colour;
    uint16_t layer_word;
    std::array<uint8_t, 128> fbd;
    std::array<uint8_t, 64> rtd;
};
bool CopySeenJob(const KmdModelJob* job, SeenJob* seen)
{
    static_cast<KmdModelJob&>(*seen) = *job;
    const auto* at = reinterpret_cast<const uint8_t*>(job->address);
    if (job->type == CSTATE_JOB_TYPE_BINNING) {
        const uint8_t* block = at - CSTATE_BLOCK_BJD;
        memcpy(seen->block.data(), block, seen->block.size());
        // The first vertex buffer the block's descriptor names.
        const auto* dcd = reinterpret_cast<const cstate_dcd*>(block + CSTATE_BLOCK_DCD);
        const uint64_t buffers_low = gles_block_load(*dcd, CSTATE_DCD_RENDERING_VTX_BUF_ST_PTR);
        if (buffers_low != 0) {
            const uint8_t* buffers = Named(block, buffers_low);
            memcpy(&seen->quad_address, buffers, sizeof(seen->quad_address));
            memcpy(&seen->quad_bytes, buffers + 8, sizeof(seen->quad_bytes));
            if (seen->quad_address != 0 && seen->quad_bytes >= sizeof(seen->quad)) {
                memcpy(seen->quad.data(), reinterpret_cast<const void*>(seen->quad_address), sizeof(seen->quad));
            }
        }
        const cstate_stage_uniform_ref fragment = cstate_stage_uniform_block(block + CSTATE_BLOCK_RMU, 5);
        seen->colour_address = fragment.address;
        if (fragment.address != 0) {
            memcpy(seen->colour.data(), Named(block, fragment.address), sizeof(seen->colour));
        }
    } else if (job->type == 5) {
        memcpy(&seen->layer_word, at + 50, sizeof(seen->layer_word));
        if (job->followedCount == 2) {
            memcpy(seen->fbd.data(), reinterpret_cast<const void*>(job->followed[0].address),
                   std::min<size_t>(seen->fbd.size(), job->followed[0].bytes));
            memcpy(seen->rtd.data(), reinterpret_cast<const void*>(job->followed[1].address),
                   std::min<size_t>(seen->rtd.size(), job->followed[1].bytes));
        }
    }
    return true;
}

// A 16 x 16 RGBA8 texture, the colour target of a new framebuffer left
// bound, cleared to green.
void MakeClearedTextureTarget(GLuint* texture, GLuint* framebuffer)
{
    CL.glGenTextures(1, texture);
    CL.glBindTexture(GL_TEXTURE_2D, *texture);
    CL.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 16, 16);
    CL.glGenFramebuffers(1, framebuffer);
    CL.glBindFramebuffer(GL_FRAMEBUFFER, *framebuffer);
    CL.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *texture, 0);
    ASSERT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), CL.glCheckFramebufferStatus(GL_FRAMEBUFFER));
    CL.glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    CL.glClear(GL_COLOR_BUFFER_BIT);
}

// Two OpenGL ES 3.2 contexts of one display and a 32 x 16 pbuffer, none
// of them current until a test makes one.
class BuiltinClearEgl : public cstate_test::GlesEglTest {
protected:
    BuiltinClearEgl()
        : GlesEglTest(cstate_test::EglContextSetup{
              .major = 3, .minor = 2, .surface = cstate_test::EglContextSetup::Surface::kNone})
    {
    }
    static void SetUpTestSuite()
    {
        GlesEglTest::SetUpTestSuite();
        if (HasFatalFailure()) {
            return;
        }
#define RESOLVE(name) Resolve(CL.name, #name);
        CLEAR_GL_FUNCTIONS(RESOLVE)
#undef RESOLVE
    }
    void SetUp() override
    {
        GlesEglTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        for (EGLContext& made : contexts) {
            made = NewContext();
            ASSERT_NE(EGL_NO_CONTEXT, made);
        }
        pbuffer = NewPbuffer(32, 16);
        ASSERT_NE(EGL_NO_SURFACE, pbuffer);
    }
    void TearDown() override
    {
        if (dpy != EGL_NO_DISPLAY) {
            Egl().eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            if (ds_surface != EGL_NO_SURFACE) {
                Egl().eglDestroySurface(dpy, ds_surface);
            }
            if (ds_context != EGL_NO_CONTEXT) {
                Egl().eglDestroyContext(dpy, ds_context);
            }
        }
        GlesEglTest::TearDown();
    }
    // A 32 x 16 pbuffer with colour, depth and stencil, current with a
    // context of its own.
    void MakeDepthStencilCurrent()
    {
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT_KHR,
                               EGL_RED_SIZE, 8, EGL_DEPTH_SIZE, 24, EGL_STENCIL_SIZE, 8, EGL_NONE};
        EGLint count = 0;
        EGLConfig ds_config = nullptr;
        ASSERT_EQ(EGL_TRUE, Egl().eglChooseConfig(dpy, want, &ds_config, 1, &count));
        ASSERT_EQ(1, count);
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION_KHR, 3, EGL_CONTEXT_MINOR_VERSION_KHR, 2, EGL_NONE};
        ds_context = Egl().eglCreateContext(dpy, ds_config, EGL_NO_CONTEXT, attributes);
        ASSERT_NE(EGL_NO_CONTEXT, ds_context);
        const EGLint size[] = {EGL_WIDTH, 32, EGL_HEIGHT, 16, EGL_NONE};
        ds_surface = Egl().eglCreatePbufferSurface(dpy, ds_config, size);
        ASSERT_NE(EGL_NO_SURFACE, ds_surface);
        ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, ds_surface, ds_surface, ds_context));
    }
    // The colour the clear program of a draw writes.
    static void ClearColour(const SeenJob& draw, float colour[4])
    {
        ASSERT_NE(0u, draw.colour_address);
        memcpy(colour, draw.colour.data(), 4 * sizeof(float));
    }
    cctx_context* Driver(EGLContext context) const
    {
        return static_cast<egl_context*>(context)->gles_context->driver_context;
    }
    void ScissoredClear()
    {
        CL.glEnable(GL_SCISSOR_TEST);
        CL.glScissor(4, 2, 8, 6);
        CL.glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
        CL.glClear(GL_COLOR_BUFFER_BIT);
    }

    // A clear of the whole surface with every channel.
    void WholeClear()
    {
        CL.glDisable(GL_SCISSOR_TEST);
        CL.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        CL.glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        CL.glClear(GL_COLOR_BUFFER_BIT);
    }
    static std::vector<SeenJob> OfType(const std::vector<SeenJob>& jobs, uint32_t type)
    {
        std::vector<SeenJob> out;
        for (const SeenJob& job : jobs) {
            if (job.type == type) {
                out.push_back(job);
            }
        }
        return out;
    }
    // The one draw the device ran since the jobs seen were last forgotten,
    // with the frame's render job run after it; `what` names the draw in
    // the failure messages.
    void OneDrawThenTheFrame(const char* what, SeenJob* draw)
    {
        const std::vector<SeenJob> jobs = seen.All();
        const std::vector<SeenJob> draws = OfType(jobs, CSTATE_JOB_TYPE_BINNING);
        ASSERT_EQ(1u, draws.size()) << "one " << what << " draw";
        ASSERT_FALSE(jobs.empty());
        EXPECT_EQ(5u, jobs.back().type) << "the frame's render job runs after the " << what << " draw";
        *draw = draws[0];
    }

    EGLContext contexts[2] = {EGL_NO_CONTEXT, EGL_NO_CONTEXT};
    EGLSurface pbuffer = EGL_NO_SURFACE;
    EGLContext ds_context = EGL_NO_CONTEXT;
    EGLSurface ds_surface = EGL_NO_SURFACE;
    KmdJobRecorder<SeenJob> seen{CopySeenJob};
};

TEST_F(BuiltinClearEgl, AScissoredClearCompilesTheClearProgramOncePerDriverContext)
{
    ASSERT_EQ(Driver(contexts[0]), Driver(contexts[1])) << "one driver context per display";
    CmpbeTestRecording recording;
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, contexts[0]));
    ScissoredClear();
    const uint32_t compiles = cmpbe_test_record_call_count();
    EXPECT_GT(compiles, 0u) << "the scissored clear asks for the built-in clear program";
    const cframe_builtin_store& store = cframe_module_of(Driver(contexts[0]))->builtin_store;
    EXPECT_EQ(1, cutils_strdict_contains(&store.programs, "4800000000"));
    ScissoredClear();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), CL.glGetError());
    // The other context's frame starts from what the first one left: it
    // loads the pbuffer's own buffer.
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, contexts[1]));
    ScissoredClear();
    CL.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), CL.glGetError());
    EXPECT_EQ(compiles, cmpbe_test_record_call_count()) << "the second context reuses the program";
    EXPECT_EQ(1u, cutils_strdict_size(&store.programs));
}

// The scissored clear reaches the device as one draw of the clear
// program before the frame's render job: a quad over the whole viewport
// cut to the scissor box, with the clear colour in the fragment stage's
// uniform block.
TEST_F(BuiltinClearEgl, AScissoredClearIsDrawnOnTheDeviceBeforeItsFrameIsRendered)
{
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, contexts[0]));
    seen.Forget();
    ScissoredClear();
    CL.glFinish();
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), CL.glGetError());
    SeenJob draw{};
    ASSERT_NO_FATAL_FAILURE(OneDrawThenTheFrame("clear", &draw));

    const uint8_t* block = draw.block.data();
    bool read_dyd = false;
    for (uint32_t k = 0; k < draw.followedCount; ++k) {
        read_dyd = read_dyd || (draw.followed[k].what == Kmd::CP_POINTER_DYD &&
                                draw.followed[k].address == draw.address - CSTATE_BLOCK_BJD + CSTATE_BLOCK_DYD);
    }
    EXPECT_TRUE(read_dyd) << "the device read the draw's dynamic state";

    // glScissor(4, 2, 8, 6) on the 32 x 16 surface: the box's last pixel
    // is inclusive in the descriptor.
    const uint8_t* dyd = block + CSTATE_BLOCK_DYD;
    EXPECT_EQ(4u, cstate_field_load(dyd, CSTATE_DYD_SCISSOR_MIN_X));
    EXPECT_EQ(11u, cstate_field_load(dyd, CSTATE_DYD_SCISSOR_MAX_X));
    EXPECT_EQ(5u, cstate_field_load(dyd, CSTATE_DYD_SCISSOR_MAX_Y) - cstate_field_load(dyd, CSTATE_DYD_SCISSOR_MIN_Y));

    // The quad: four vertices of four floats, read as one vertex input.
    const auto* pso = block + CSTATE_BLOCK_PSO;
    EXPECT_EQ(0x58000010ull, *reinterpret_cast<const uint64_t*>(pso + CSTATE_PSO_RENDERING_VIBS_BYTE));
    ASSERT_EQ(64u, draw.quad_bytes);
    float quad[4][4];
    memcpy(quad, draw.quad.data(), sizeof(quad));
    const float corners[4][2] = {{-1.0f, 1.0f}, {1.0f, 1.0f}, {-1.0f, -1.0f}, {1.0f, -1.0f}};
    for (uint32_t v = 0; v < 4; ++v) {
        EXPECT_EQ(corners[v][0], quad[v][0]) << v;
        EXPECT_EQ(corners[v][1], quad[v][1]) << v;
        EXPECT_EQ(1.0f, quad[v][3]) << v;
    }

    // The clear program's "color" holds glClearColor's value.
    float colour[4];
    ASSERT_NO_FATAL_FAILURE(ClearColour(draw, colour));
    const float expected[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    EXPECT_EQ(0, memcmp(expected, colour, sizeof(colour)));
}

// A scissored clear of colour, depth and stencil draws with its own
// values: the colour in the clear program's uniform, the depth as the
// quad's depth, the stencil as the draw's stencil reference, written
// through the stencil write mask.  The whole clear before it in the same
// frame keeps its values as those the frame's tiles start from.
TEST_F(BuiltinClearEgl, AScissoredClearDrawsItsOwnValuesOverTheFramesClearValues)
{
    ASSERT_NO_FATAL_FAILURE(MakeDepthStencilCurrent());
    seen.Forget();
    // Colours with red equal to blue read the same in either channel order.
    CL.glDisable(GL_SCISSOR_TEST);
    CL.glClearColor(1.0f, 0.0f, 1.0f, 1.0f);
    CL.glClearDepthf(0.25f);
    CL.glClearStencil(0x11);
    CL.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    CL.glEnable(GL_SCISSOR_TEST);
    CL.glScissor(4, 2, 8, 6);
    CL.glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    CL.glClearDepthf(0.75f);
    CL.glClearStencil(0x5A);
    CL.glStencilMask(0x3C);
    CL.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    CL.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), CL.glGetError());
    SeenJob draw{};
    ASSERT_NO_FATAL_FAILURE(OneDrawThenTheFrame("clear", &draw));
    const uint8_t* block = draw.block.data();

    float colour[4];
    ASSERT_NO_FATAL_FAILURE(ClearColour(draw, colour));
    const float green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    EXPECT_EQ(0, memcmp(green, colour, sizeof(colour)));
    ASSERT_EQ(64u, draw.quad_bytes);
    float quad[4][4];
    memcpy(quad, draw.quad.data(), sizeof(quad));
    for (uint32_t v = 0; v < 4; ++v) {
        EXPECT_EQ(0.75f, quad[v][2]) << "vertex " << v;
    }
    // The Dyd's stencil Ddd at bit 640: compare mask, write mask and
    // reference of the front face, then of the back face.
    const uint8_t* dyd = block + CSTATE_BLOCK_DYD;
    EXPECT_EQ(0x3Cu, cstate_field_load(dyd, cstate_field{648, 8, 0})) << "front write mask";
    EXPECT_EQ(0x5Au, cstate_field_load(dyd, cstate_field{656, 8, 0})) << "front reference";
    EXPECT_EQ(0x5Au, cstate_field_load(dyd, cstate_field{680, 8, 0})) << "back reference";

    // The frame's tiles start from the whole clear's values.
    const std::vector<SeenJob> jobs = seen.All();
    const SeenJob& render = jobs.back();
    ASSERT_EQ(2u, render.followedCount);
    const uint8_t* fbd = render.fbd.data();
    const uint8_t* rtd = render.rtd.data();
    EXPECT_EQ(4194304u, Kmd::GlesCmdGet(fbd, Kmd::FBD_DEPTH_CLEAR_VALUE)) << "0.25 of the 24-bit depth";
    EXPECT_EQ(0x11u, Kmd::GlesCmdGet(fbd, Kmd::FBD_STENCIL_CLEAR_VALUE));
    EXPECT_EQ(0xFFFF00FFu, Kmd::GlesCmdGet(rtd, Kmd::RTD_COLOR_CLEAR_VALUE0));
}

// Once a scissored clear has drawn into the frame, a later clear of the
// whole colour buffer (depth and stencil keep their contents) is no longer
// the value the tiles start from, which the earlier draw would cover: it
// is drawn after the scissored clear.
TEST_F(BuiltinClearEgl, AWholeColourClearAfterAScissoredClearIsDrawnAfterIt)
{
    ASSERT_NO_FATAL_FAILURE(MakeDepthStencilCurrent());
    seen.Forget();
    ScissoredClear();
    CL.glDisable(GL_SCISSOR_TEST);
    CL.glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    CL.glClear(GL_COLOR_BUFFER_BIT);
    CL.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), CL.glGetError());
    const std::vector<SeenJob> jobs = seen.All();
    const std::vector<SeenJob> draws = OfType(jobs, CSTATE_JOB_TYPE_BINNING);
    ASSERT_EQ(2u, draws.size()) << "the scissored clear, then the whole colour clear";
    const float expected[2][4] = {{0.25f, 0.5f, 0.75f, 1.0f}, {0.0f, 1.0f, 0.0f, 1.0f}};
    for (uint32_t d = 0; d < 2; ++d) {
        float colour[4];
        ASSERT_NO_FATAL_FAILURE(ClearColour(draws[d], colour));
        EXPECT_EQ(0, memcmp(expected[d], colour, sizeof(colour))) << "draw " << d;
    }
    ASSERT_FALSE(jobs.empty());
    const SeenJob& render = jobs.back();
    EXPECT_EQ(5u, render.type) << "the frame's render job runs after both draws";
}

// A whole clear of some channels waits as a pending clear, drawn at the
// frame start with the values it was given: a scissored clear with other
// values that starts the frame draws after it and leaves them alone.
TEST_F(BuiltinClearEgl, APendingClearKeepsItsValuesUnderALaterScissoredClear)
{
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, contexts[0]));
    seen.Forget();
    CL.glDisable(GL_SCISSOR_TEST);
    CL.glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    CL.glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    CL.glClear(GL_COLOR_BUFFER_BIT);
    CL.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    CL.glEnable(GL_SCISSOR_TEST);
    CL.glScissor(1, 1, 4, 4);
    CL.glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    CL.glClear(GL_COLOR_BUFFER_BIT);
    CL.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), CL.glGetError());
    const std::vector<SeenJob> draws = OfType(seen.All(), CSTATE_JOB_TYPE_BINNING);
    ASSERT_EQ(2u, draws.size()) << "the pending clear, then the scissored clear";
    // The pending clear holds the red and blue it clears; green and alpha
    // keep the frame's earlier values, which its blend state does not write.
    const float expected[2][4] = {{1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f, 1.0f}};
    for (uint32_t d = 0; d < 2; ++d) {
        float colour[4];
        ASSERT_NO_FATAL_FAILURE(ClearColour(draws[d], colour));
        EXPECT_EQ(0, memcmp(expected[d], colour, sizeof(colour)))
            << "draw " << d << ": " << colour[0] << ", " << colour[1] << ", " << colour[2] << ", " << colour[3];
    }
}

// The clear draw's set-up on the surface's frame: a draw for each layer
// of the frame, one draw for the views of a multiview frame, and dithering
// on every target only when the clear mask's dither bit asks for it.  The
// test sets the frame's layer count and view mode itself, so one surface
// shows every case.
TEST_F(BuiltinClearEgl, AClearDrawCoversEveryLayerAndDithersOnlyWhenAsked)
{
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, contexts[0]));
    cframe_manager* manager =
        static_cast<egl_context*>(contexts[0])->gles_context->framebuffers.draw_framebuffer->frame_manager;
    ASSERT_NE(nullptr, manager);
    constexpr uint64_t kDither = 1ull << 41;
    const struct {
        uint32_t layers;
        uint8_t multiview;
        uint64_t mask;
        uint32_t draws;
        uint8_t dither_off;
    } cases[] = {
        {1, 0, 0xF, 1, 1},
        {3, 0, 0xF, 3, 1},
        {3, 1, 0xF, 1, 1},
        {1, 0, 0xF | kDither, 1, 0},
        {1, 0, 0xF, 1, 1},
    };
    const cframe_clear_block values{};
    uint32_t entries_per_draw = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.layers << " layers, multiview " << int{c.multiview} << ", mask 0x"
                                        << std::hex << c.mask);
        ASSERT_EQ(0, cframe_manager_set_layer_count(manager, c.layers));
        manager->multiview_mode = c.multiview;
        cstate_draw_record* draw = cframe_pass_draw_record(manager, 3);
        ASSERT_NE(nullptr, draw);
        draw->rect = {4, 2, 12, 8};
        const int status = cframe_setup_clear_draw(&values, manager, draw, c.mask);
        manager->multiview_mode = 0;
        ASSERT_EQ(0, cframe_manager_set_layer_count(manager, 1));
        ASSERT_EQ(0, status);
        if (entries_per_draw == 0) {
            entries_per_draw = draw->layer_entry_count;
            ASSERT_NE(0u, entries_per_draw);
        }
        EXPECT_EQ(c.draws * entries_per_draw, draw->layer_entry_count);
        const cframe_builtin_draw_state* own = cframe_builtin_draw_state_of(manager);
        for (uint32_t t = 0; t < CFRAME_CLEAR_TARGETS; ++t) {
            EXPECT_EQ(c.dither_off, own->blends[t].dither_off) << "target " << t;
        }
    }
}

// Every clear draw takes the device's three pass options as its draw
// state's pass flags, each option on its own and none once they are off
// again.
TEST_F(BuiltinClearEgl, AClearDrawTakesTheDevicesPassOptionsAsItsPassFlags)
{
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, contexts[0]));
    cframe_manager* manager =
        static_cast<egl_context*>(contexts[0])->gles_context->framebuffers.draw_framebuffer->frame_manager;
    ASSERT_NE(nullptr, manager);
    cframe_module_state* module = cframe_module_of(manager->device);
    ASSERT_NE(nullptr, module);
    const std::array<std::array<uint8_t, 3>, 5> cases = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {0, 0, 0}}};
    const cframe_clear_block values{};
    for (const auto& options : cases) {
        SCOPED_TRACE(testing::Message() << "options " << int{options[0]} << int{options[1]} << int{options[2]});
        memcpy(module->pass_options, options.data(), sizeof(module->pass_options));
        cstate_draw_record* draw = cframe_pass_draw_record(manager, 3);
        ASSERT_NE(nullptr, draw);
        draw->rect = {4, 2, 12, 8};
        const int status = cframe_setup_clear_draw(&values, manager, draw, 0xF);
        memset(module->pass_options, 0, sizeof(module->pass_options));
        ASSERT_EQ(0, status);
        const cframe_builtin_draw_state* own = cframe_builtin_draw_state_of(manager);
        EXPECT_EQ(0, memcmp(options.data(), own->pass_flags, sizeof(own->pass_flags)));
    }
}

// Rebinding the surface's colour target between two scissored clears: the
// frame survives a rebinding that keeps it and reaches the device as one
// submission, whose render job runs after both draws; any other rebinding
// sends the first clear out on its own first.
TEST_F(BuiltinClearEgl, ARebindingThatKeepsTheFrameSendsItsWorkOnce)
{
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, contexts[0]));
    cframe_manager* manager =
        static_cast<egl_context*>(contexts[0])->gles_context->framebuffers.draw_framebuffer->frame_manager;
    ASSERT_NE(nullptr, manager);
    for (const uint32_t flags : {0u, CFRAME_BIND_KEEP_FRAME}) {
        SCOPED_TRACE(testing::Message() << "flags " << flags);
        CL.glFinish();
        seen.Forget();
        ScissoredClear();
        // The same buffer under a tracker of its own is a new binding.
        void* instance = nullptr;
        cdeps_tracker* tracker = nullptr;
        ASSERT_EQ(0, cframe_get_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &instance, &tracker));
        const cframe_attachment_view bound = manager->attachments.colour[0].view;
        cdeps_tracker other{};
        ASSERT_EQ(0, cdeps_tracker_init(&other, manager->device));
        cframe_render_target target = {instance, bound.retain, bound.release, &other, bound.width, bound.height,
                                       bound.format, bound.surface_instance, bound.surface, bound.memory, 0};
        EXPECT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &target, 1, flags));
        ScissoredClear();
        CL.glFinish();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), CL.glGetError());
        target.tracker = tracker;
        EXPECT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &target, 1, 0));
        bound.release(instance);
        cdeps_tracker_term(&other);
        const std::vector<SeenJob> jobs = seen.All();
        const bool kept = flags == CFRAME_BIND_KEEP_FRAME;
        EXPECT_EQ(kept ? 1u : 2u, OfType(jobs, Kmd::GLES_JOB_HEAP_START).size()) << "main chains submitted";
        EXPECT_EQ(2u, OfType(jobs, Kmd::GLES_JOB_BINNING).size()) << "one draw for each clear";
        EXPECT_EQ(1u, OfType(jobs, Kmd::GLES_JOB_RENDER).size()) << "one frame rendered";
        ASSERT_FALSE(jobs.empty());
        EXPECT_EQ(Kmd::GLES_JOB_RENDER, jobs.back().type);
        if (kept) {
            // One chain: heap start, tiler heap, both draws, the render job.
            std::vector<uint32_t> types;
            for (const SeenJob& job : jobs) {
                types.push_back(job.type);
            }
            EXPECT_EQ((std::vector<uint32_t>{Kmd::GLES_JOB_HEAP_START, Kmd::GLES_JOB_TILER, Kmd::GLES_JOB_BINNING,
                                             Kmd::GLES_JOB_BINNING, Kmd::GLES_JOB_RENDER}),
                      types);
        }
    }
}

// Which clears draw: one of whole attachments is a clear value the
// frame's tiles start from, with no draw; a scissor box or a colour mask
// that leaves channels alone needs the clear program, whose blend state
// writes only the masked channels.  A masked clear after a whole one in
// the same frame only changes the value the tiles start from.
TEST_F(BuiltinClearEgl, OnlyScissoredOrMaskedClearsDraw)
{
    const struct {
        const char* what;
        bool after_whole_clear;
        bool scissor;
        GLint box[4];
        GLboolean mask[4];
        size_t draws;
        uint64_t write_mask;
    } cases[] = {
        // First, on the fresh surface: nothing to keep.
        {"red and blue only", false, false, {}, {GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE}, 1, 0x5},
        {"whole surface", true, false, {}, {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE}, 0, 0},
        {"scissor over the whole surface", true, true, {0, 0, 32, 16}, {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE}, 0, 0},
        {"scissored", true, true, {1, 1, 4, 4}, {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE}, 1, 0xF},
        {"masked after a whole clear", true, false, {}, {GL_FALSE, GL_TRUE, GL_FALSE, GL_FALSE}, 0, 0},
    };
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, contexts[0]));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seen.Forget();
        if (c.after_whole_clear) {
            // The frame starts from a clear value, with nothing to load.
            WholeClear();
        }
        if (c.scissor) {
            CL.glEnable(GL_SCISSOR_TEST);
            CL.glScissor(c.box[0], c.box[1], c.box[2], c.box[3]);
        } else {
            CL.glDisable(GL_SCISSOR_TEST);
        }
        CL.glColorMask(c.mask[0], c.mask[1], c.mask[2], c.mask[3]);
        CL.glClear(GL_COLOR_BUFFER_BIT);
        CL.glFinish();
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), CL.glGetError());
        const std::vector<SeenJob> jobs = seen.All();
        ASSERT_FALSE(jobs.empty()) << "the frame ran";
        EXPECT_EQ(5u, jobs.back().type);
        const std::vector<SeenJob> draws = OfType(jobs, CSTATE_JOB_TYPE_BINNING);
        ASSERT_EQ(c.draws, draws.size());
        if (!draws.empty()) {
            const auto* pso = reinterpret_cast<const cstate_pso*>(draws[0].block.data() + CSTATE_BLOCK_PSO);
            EXPECT_EQ(c.write_mask, gles_block_load(*pso, cstate_pso_bsd(0).color_write_mask));
        }
    }
}

// A clear draw whose program cannot be built fails the glClear with an
// error the application sees; the frame still completes, and the next
// scissored clear builds the program and draws.
TEST_F(BuiltinClearEgl, AClearProgramThatCannotBeBuiltIsReported)
{
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, contexts[0]));
    cmpbe_test_fail_compiles(0, 100);
    ScissoredClear();
    cmpbe_test_fail_compiles(0, 0);
    EXPECT_EQ(static_cast<GLenum>(GL_OUT_OF_MEMORY), CL.glGetError());
    const cframe_builtin_store& store = cframe_module_of(Driver(contexts[0]))->builtin_store;
    EXPECT_EQ(0u, cutils_strdict_size(&store.programs)) << "nothing is kept of a failed build";
    CL.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), CL.glGetError());

    seen.Forget();
    WholeClear();
    ScissoredClear();
    CL.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), CL.glGetError());
    EXPECT_EQ(1u, OfType(seen.All(), CSTATE_JOB_TYPE_BINNING).size());
}

// A blit from a texture into the surface is one of the frame's own pass
// draws: the built-in colour copy program draws the source, sampled on
// unit 0, as a quad over the destination box, and the frame completes; a
// pass whose program cannot be built fails the blit.
TEST_F(BuiltinClearEgl, ABlitIntoTheSurfaceIsDrawnWithTheCopyProgram)
{
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, contexts[0]));
    GLuint texture = 0;
    GLuint framebuffer = 0;
    ASSERT_NO_FATAL_FAILURE(MakeClearedTextureTarget(&texture, &framebuffer));
    CL.glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    CL.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    // Without its program the pass fails the blit, which the application
    // is told of.
    cmpbe_test_fail_compiles(0, 100);
    CL.glBlitFramebuffer(0, 0, 16, 16, 4, 2, 20, 14, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    cmpbe_test_fail_compiles(0, 0);
    EXPECT_EQ(static_cast<GLenum>(GL_OUT_OF_MEMORY), CL.glGetError());
    CL.glFinish();
    CL.glGetError();

    CmpbeTestRecording recording;
    seen.Forget();
    // The next frame starts from a clear value, with nothing to load.
    WholeClear();
    CL.glBlitFramebuffer(0, 0, 16, 16, 4, 2, 20, 14, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    CL.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), CL.glGetError());
    SeenJob draw{};
    ASSERT_NO_FATAL_FAILURE(OneDrawThenTheFrame("pass", &draw));
    EXPECT_GT(cmpbe_test_record_call_count(), 0u) << "the copy program was built";

    // The quad over the destination box of the 32 x 16 surface, clip
    // coordinates first, then the two-component positions it is read from.
    const uint8_t* block = draw.block.data();
    ASSERT_EQ(4u * 16u + 4u * 8u, draw.quad_bytes);
    float quad[4][4];
    memcpy(quad, draw.quad.data(), sizeof(quad));
    const float corners[4][2] = {{-0.75f, -0.75f}, {-0.75f, 0.75f}, {0.25f, -0.75f}, {0.25f, 0.75f}};
    for (uint32_t v = 0; v < 4; ++v) {
        EXPECT_EQ(corners[v][0], quad[v][0]) << v;
        EXPECT_EQ(corners[v][1], quad[v][1]) << v;
    }
    const auto* pso = block + CSTATE_BLOCK_PSO;
    uint64_t positions = 0;
    memcpy(&positions, pso + CSTATE_PSO_RENDERING_VIBS_BYTE, sizeof(positions));
    EXPECT_EQ(8u, positions & 0xFFFu) << "two floats apart";
    EXPECT_EQ(64u, (positions >> 12) & 0xFFFu) << "behind the four vertices";
    EXPECT_EQ(72u, (positions >> 24) & 0x7Fu);

    // The scissor ends with the box; the fragment stage samples one
    // texture, the source.
    const uint8_t* dyd = block + CSTATE_BLOCK_DYD;
    EXPECT_EQ(0u, cstate_field_load(dyd, CSTATE_DYD_SCISSOR_MIN_X));
    EXPECT_EQ(19u, cstate_field_load(dyd, CSTATE_DYD_SCISSOR_MAX_X));
    EXPECT_EQ(13u, cstate_field_load(dyd, CSTATE_DYD_SCISSOR_MAX_Y));
    const auto* sbd = reinterpret_cast<const cstate_sbd*>(block + CSTATE_BLOCK_DESCR_TBL + CSTATE_DSC_FS_SBD);
    EXPECT_EQ(0u, gles_block_load(*sbd, CSTATE_SBD_TSHARP_COUNT)) << "the count less one";
    ASSERT_NE(0u, gles_block_load(*sbd, CSTATE_SBD_TSHARP_ADDR));
    CL.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    CL.glDeleteFramebuffers(1, &framebuffer);
    CL.glDeleteTextures(1, &texture);
}

// A framebuffer over every layer of a 2D array texture renders a frame of
// as many layers: a whole clear gives each layer its render job, which
// writes the clear colour into that layer's own storage (the storage a
// framebuffer of the one layer writes), and each layer's instance then
// records the clear value, so the same clear again stores nothing; a
// scissored clear draws in each layer.
TEST_F(BuiltinClearEgl, ALayeredFramebufferClearsEveryLayer)
{
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, contexts[0]));
    constexpr uint32_t kLayers = 3;
    GLuint texture = 0;
    GLuint framebuffers[2] = {0, 0};
    CL.glGenTextures(1, &texture);
    CL.glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
    CL.glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, 16, 8, kLayers);
    CL.glGenFramebuffers(2, framebuffers);
    CL.glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[0]);
    CL.glFramebufferTexture(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0);
    ASSERT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), CL.glCheckFramebufferStatus(GL_FRAMEBUFFER));
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), CL.glGetError());
    cframe_manager* manager =
        static_cast<egl_context*>(contexts[0])->gles_context->framebuffers.draw_framebuffer->frame_manager;
    ASSERT_NE(nullptr, manager);
    EXPECT_EQ(kLayers, cframe_manager_get_layer_count(manager));

    // The render jobs seen since they were last forgotten: their layer count,
    // clear colour, the address each writes and the layer each selects.
    auto renders = [&](uint32_t layers, uint32_t colour, std::vector<uint64_t>* written,
                       std::vector<uint32_t>* selects) {
        for (const SeenJob& render : OfType(seen.All(), 5)) {
            // The job's layer select: bits 1-8 of its 16-bit word at 50.
            selects->push_back((render.layer_word >> 1) & 0xFFu);
            ASSERT_EQ(2u, render.followedCount);
            const uint8_t* fbd = render.fbd.data();
            const uint8_t* rtd = render.rtd.data();
            EXPECT_EQ(layers - 1, Kmd::GlesCmdGet(fbd, Kmd::FBD_NUM_LAYERS));
            EXPECT_EQ(colour, Kmd::GlesCmdGet(rtd, Kmd::RTD_COLOR_CLEAR_VALUE0));
            EXPECT_EQ(1u, Kmd::GlesCmdGet(rtd, Kmd::RTD_WRITEBACK_ENABLE));
            written->push_back(Kmd::GlesCmdGet(rtd, Kmd::RTD_COLOR_WRITE_ADDRESS));
        }
    };
    seen.Forget();
    CL.glDisable(GL_SCISSOR_TEST);
    CL.glClearColor(1.0f, 0.0f, 1.0f, 1.0f);
    CL.glClear(GL_COLOR_BUFFER_BIT);
    CL.glFinish();
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), CL.glGetError());
    std::vector<uint64_t> layered;
    std::vector<uint32_t> selects;
    ASSERT_NO_FATAL_FAILURE(renders(kLayers, 0xFFFF00FFu, &layered, &selects));
    ASSERT_EQ(kLayers, layered.size()) << "a render job for each layer";
    // The frame's chain starts at its last layer.
    EXPECT_EQ((std::vector<uint32_t>{2, 1, 0}), selects);

    seen.Forget();
    CL.glClear(GL_COLOR_BUFFER_BIT);
    CL.glFinish();
    EXPECT_EQ(0u, OfType(seen.All(), 5).size()) << "every layer already holds the clear colour";

    CL.glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[1]);
    std::vector<uint64_t> single;
    selects.clear();
    for (uint32_t layer = 0; layer < kLayers; ++layer) {
        SCOPED_TRACE(testing::Message() << "layer " << layer);
        CL.glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, static_cast<GLint>(layer));
        ASSERT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), CL.glCheckFramebufferStatus(GL_FRAMEBUFFER));
        seen.Forget();
        CL.glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
        CL.glClear(GL_COLOR_BUFFER_BIT);
        CL.glFinish();
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), CL.glGetError());
        ASSERT_NO_FATAL_FAILURE(renders(1, 0xFF00FF00u, &single, &selects));
        ASSERT_EQ(layer + 1, single.size());
        EXPECT_EQ(layered[kLayers - 1 - layer], single[layer]);
        EXPECT_EQ(0u, selects[layer]) << "a frame of one layer selects none";
    }

    CL.glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[0]);
    seen.Forget();
    ScissoredClear();
    CL.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), CL.glGetError());
    const std::vector<SeenJob> jobs = seen.All();
    EXPECT_EQ(kLayers, OfType(jobs, CSTATE_JOB_TYPE_BINNING).size()) << "a clear draw in each layer";
    EXPECT_EQ(kLayers, OfType(jobs, 5).size());
    CL.glDisable(GL_SCISSOR_TEST);
    CL.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    CL.glDeleteFramebuffers(2, framebuffers);
    CL.glDeleteTextures(1, &texture);
}

// What an instance draw's jobs show, copied while they run: a draw's
// quad and the address its first texture samples; a render job's colour
// write address and the address its pre-frame draw loads.
struct SourceDrawJob {
    uint32_t type;
    std::array<float, 16> quad;
    uint64_t sampled;
    uint64_t written;
    uint64_t preloaded;
};
bool CopySourceDrawJob(const KmdModelJob* job, SourceDrawJob* seen)
{
    namespace DL = DescLayout;
    SeenJob copy{};
    CopySeenJob(job, &copy);
    seen->type = job->type;
    seen->quad = copy.quad;
    if (job->type == CSTATE_JOB_TYPE_BINNING) {
        const uint8_t* block = reinterpret_cast<const uint8_t*>(job->address) - CSTATE_BLOCK_BJD;
        const auto* sbd = reinterpret_cast<const cstate_sbd*>(block + CSTATE_BLOCK_DESCR_TBL + CSTATE_DSC_FS_SBD);
        const uint64_t tsharps = gles_block_load(*sbd, CSTATE_SBD_TSHARP_ADDR);
        if (tsharps != 0) {
            seen->sampled = DL::Load<DL::Tsharp::SurfaceAddress>(Named(block, tsharps * 16u));
        }
    } else if (job->type == 5 && job->followedCount == 2) {
        const auto* fbd = reinterpret_cast<const uint8_t*>(job->followed[0].address);
        const auto* rtd = reinterpret_cast<const uint8_t*>(job->followed[1].address);
        seen->written = Kmd::GlesCmdGet(rtd, Kmd::RTD_COLOR_WRITE_ADDRESS);
        const uint64_t pair = Kmd::GlesCmdGet(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR);
        if (pair != 0 && Kmd::GlesCmdGet(fbd, Kmd::FBD_PRE_FRAME) != 0) {
            const uint8_t* dcd = Named(fbd, pair);
            const uint8_t* table = Named(fbd, DL::Load<DL::Dcd::DescrTblPtr>(dcd));
            uint32_t textures = 0;
            memcpy(&textures, table + 24, sizeof(textures));
            seen->preloaded =
                DL::Load<DL::Tsharp::SurfaceAddress>(Named(fbd, static_cast<uint64_t>(textures & 0x0FFFFFFFu) * 16u));
        }
    }
    return true;
}

// An upload drawn into a texture bound as the framebuffer's colour target:
// the frame manager's instance draw of a source draws the built-in copy
// program as a quad over the source's own size, sampling the source, and
// the frame's render job writes the texture's storage, loading what the
// texture held before when the source covers only part of it (a drawn
// whole-texture source needs no load); without a source nothing is drawn
// and the draw fails.
TEST_F(BuiltinClearEgl, AnInstanceDrawSamplesItsSourceIntoTheBoundTexture)
{
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, contexts[0]));
    GLuint texture = 0;
    GLuint framebuffer = 0;
    ASSERT_NO_FATAL_FAILURE(MakeClearedTextureTarget(&texture, &framebuffer));
    CL.glFinish();
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), CL.glGetError());
    gles_context* gl = static_cast<egl_context*>(contexts[0])->gles_context;
    cframe_manager* manager = gl->framebuffers.draw_framebuffer->frame_manager;
    ASSERT_NE(nullptr, manager);

    const uint32_t override_slice = 0;
    const struct {
        const char* name;
        uint32_t size;
        const uint32_t* override_layer;
        uint32_t override_flag;
        bool kept;
    } cases[] = {
        {"part of the texture", 8, nullptr, 0, true},
        {"the whole texture, drawn", 16, &override_slice, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Contents a frame must load to keep them: a scissored clear draws
        // them.
        ScissoredClear();
        CL.glFinish();
        const cobj_size size = {c.size, c.size, 1};
        cobj_surface* upload = cobj_surface_create(Driver(contexts[0]), 0x200F, &size,
                                                   manager->attachments.colour[0].view.format, 0);
        ASSERT_NE(nullptr, upload);
        cobj_surface_instance* source = cobj_surface_get_instance(upload);
        ASSERT_NE(nullptr, source);
        const cobj_plane& plane = cobj_surface_instance_body(source)->planes[0];

        KmdJobRecorder<SourceDrawJob> jobs(CopySourceDrawJob);
        EXPECT_EQ(0, cframe_add_instance_draw(manager, CFRAME_ATTACHMENT_COLOUR, 0, 0, source, nullptr,
                                              c.override_layer, c.override_flag));
        CL.glFinish();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), CL.glGetError());
        std::vector<SourceDrawJob> draws;
        std::vector<SourceDrawJob> renders;
        for (const SourceDrawJob& job : jobs.All()) {
            if (job.type == CSTATE_JOB_TYPE_BINNING) {
                draws.push_back(job);
            } else if (job.type == 5) {
                renders.push_back(job);
            }
        }
        ASSERT_EQ(1u, draws.size()) << "one draw of the source";
        EXPECT_EQ(plane.memory.address + plane.offset, draws[0].sampled) << "the draw samples the source";
        // The quad from the texture's corner to the source's size.
        const float far = static_cast<float>(c.size) * 2.0f / 16.0f - 1.0f;
        EXPECT_EQ(-1.0f, draws[0].quad[0]);
        EXPECT_EQ(-1.0f, draws[0].quad[1]);
        EXPECT_EQ(far, draws[0].quad[12]);
        EXPECT_EQ(far, draws[0].quad[13]);
        ASSERT_EQ(1u, renders.size()) << "the frame is rendered";
        EXPECT_NE(0u, renders[0].written);
        EXPECT_EQ(c.kept ? renders[0].written : 0u, renders[0].preloaded)
            << "the frame loads the texture where the source does not reach";
        cobj_surface_instance_release(source);
        cobj_surface_release(upload);
    }

    KmdJobRecorder<SourceDrawJob> jobs(CopySourceDrawJob);
    EXPECT_EQ(3, cframe_add_instance_draw(manager, CFRAME_ATTACHMENT_COLOUR, 0, 0, nullptr, nullptr, nullptr, 0));
    CL.glFinish();
    for (const SourceDrawJob& job : jobs.All()) {
        EXPECT_NE(static_cast<uint32_t>(CSTATE_JOB_TYPE_BINNING), job.type) << "nothing drawn without a source";
    }
    CL.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    CL.glDeleteFramebuffers(1, &framebuffer);
    CL.glDeleteTextures(1, &texture);
}

}  // namespace builtin_clear_egl
