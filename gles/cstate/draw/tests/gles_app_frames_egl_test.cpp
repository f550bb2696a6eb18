// OpenGL ES 3.2 frames as an application draws them: a GBM window of the
// emulated render node, a context of the built libzentgl.so made current
// on it, every command reached through the library's exports, frames ended
// with a fence and eglSwapBuffers, and what the device ran read back from
// the device model.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <fcntl.h>
#include <libdrm/drm_fourcc.h>

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gles/base/cctx_context.h"
#include "gles/base/cmem_chunk.h"
#include "gles/base/cq.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cstate/draw/pso/cstate_blend_desc.h"
#include "gles/cstate/draw/jobs/cstate_coarse_z.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/jobs/cstate_geometry_jobs.h"
#include "gles/cstate/draw/jobs/cstate_builtin_copies.h"
#include "gles/cstate/draw/jobs/cstate_desc_fields.h"
#include "gles/cstate/draw/pso/cstate_stage_resources.h"
#include "gles/cstate/draw/pso/cstate_stage_textures.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "gles/cstate/draw/pso/cstate_vertex_inputs.h"
#include "gles/cstate/draw/gles_adaptive_params.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/jobs/cstate_job_blocks.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/tests/cstate_cjd_reading.h"
#include "gles/cstate/tests/gles_egl_fixture.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/winsys/gbm_api.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_job_recorder.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/gles_job_chain.h"
#include "umd/utils/core/layout.h"
#include "umd/utils/testsupport/workers.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace gles_app_frames_egl_test {

#define APP_EXPORTS(X)                                                                                               \
    X(eglGetError) X(eglInitialize) X(eglTerminate) X(eglChooseConfig) X(eglCreateContext) X(eglDestroyContext)      \
    X(eglCreateWindowSurface) X(eglDestroySurface) X(eglMakeCurrent) X(eglSwapBuffers) X(eglGetProcAddress)          \
    X(gbm_create_device) X(gbm_device_destroy) X(gbm_surface_create) X(gbm_surface_destroy)                          \
    X(gbm_surface_lock_front_buffer) X(gbm_surface_release_buffer) X(glGetError) X(glClear) X(glClearColor)          \
    X(glCreateShader) X(glShaderSource) X(glCompileShader) X(glCreateProgram) X(glAttachShader) X(glLinkProgram)     \
    X(glGetProgramiv) X(glUseProgram) X(glDeleteProgram) X(glDeleteShader) X(glGenBuffers) X(glBindBuffer)           \
    X(glBufferData) X(glDeleteBuffers) X(glGenVertexArrays) X(glBindVertexArray) X(glDeleteVertexArrays)             \
    X(glVertexAttribPointer) X(glEnableVertexAttribArray) X(glDrawArrays) X(glDrawElements) X(glFenceSync)           \
    X(glClientWaitSync) X(glDeleteSync) X(glFinish) X(glDispatchCompute) X(glBindBufferBase) X(glEnable)       \
    X(glDepthFunc) X(glCullFace) X(glGenTextures) X(glBindTexture) X(glTexStorage2D) X(glDeleteTextures)       \
    X(glGenFramebuffers) X(glBindFramebuffer) X(glFramebufferTexture2D) X(glDeleteFramebuffers)                  \
    X(glGetUniformLocation) X(glUniform4f) X(glGetUniformfv) X(glUniform1i) X(glGetUniformBlockIndex)            \
    X(glUniformBlockBinding) X(glTexSubImage2D) X(glMemoryBarrier) X(glFlush) X(glScissor) X(glDisable)        \
    X(glDrawArraysIndirect) X(glPatchParameteri) X(glViewport) X(glCheckFramebufferStatus) X(glTexImage2D)   \
    X(glTexParameteri) X(glDisableVertexAttribArray) X(glGenRenderbuffers) X(glBindRenderbuffer)               \
    X(glRenderbufferStorageMultisample) X(glFramebufferRenderbuffer) X(glDeleteRenderbuffers)

struct Exports {
#define SLOT(name) decltype(&::name) name;
    APP_EXPORTS(SLOT)
#undef SLOT
    void (*glAdaptiveShadingRegionSize)(GLint, GLint);
    void (*glDispatchAdaptiveShadingCompute)(const gles_adaptive_dispatch_params*);
    void (*glDispatchAdaptiveShadingReproject)(const gles_adaptive_dispatch_params*);
};
Exports L;

using cstate_test::Followed;
using cstate_test::JobsSince;

constexpr int kWidth = 32;
constexpr int kHeight = 16;
// The FCP operation of a tile table's sort job.
constexpr uint32_t kBinSortProgram = 8;

const char kVertex[] =
    "#version 300 es\n"
    "layout(location = 0) in vec4 position;\n"
    "out vec4 shade;\n"
    "void main() { gl_Position = position; shade = position.wzyx; }\n";
const char kFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "in vec4 shade;\n"
    "layout(location = 0) out vec4 colour;\n"
    "void main() { colour = shade; }\n";

// One triangle, four floats a vertex.
const float kTriangle[12] = {-1, -1, 0, 1, 1, -1, 0, 1, 0, 1, 0, 1};

// A pair reading a vec4 uniform, a uniform block and a sampler2D.
const char kVertexWithUniform[] =
    "#version 300 es\n"
    "layout(location = 0) in vec4 position;\n"
    "uniform vec4 offset;\n"
    "out vec2 coord;\n"
    "void main() { gl_Position = position + offset; coord = position.xy; }\n";
const char kFragmentWithResources[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "uniform Material { vec4 albedo; };\n"
    "uniform sampler2D image;\n"
    "in vec2 coord;\n"
    "layout(location = 0) out vec4 colour;\n"
    "void main() { colour = texture(image, coord) * albedo; }\n";

// What the last draw's binning job names, read from the draw's record
// while the frame still holds it.
struct DrawJob {
    uint64_t address = 0;  // the binning job
    uint64_t pso = 0;
    uint64_t dyd = 0;
    uint32_t written = 0;  // target 0's blend descriptor: the channels it writes
    uint64_t vertex_table = 0;  // the binning vertex-buffer table
    cstate_vbsharp first_vertex_buffer{};  // its first entry
    uint64_t index_address = 0;
    uint32_t index_bytes = 0;
    uint32_t first_index = 0;
};

// Where a vertex-buffer table entry points.
uint64_t StreamAddress(const cstate_vbsharp& slot)
{
    return gles_block_load(slot, CSTATE_VBSHARP_ADDRESS_LOW) |
           (uint64_t{gles_block_load(slot, CSTATE_VBSHARP_ADDRESS_HIGH)} << 32);
}

class GlesAppFramesEgl : public cstate_test::GlesEglTest {
protected:
    GlesAppFramesEgl()
        : GlesEglTest(cstate_test::EglContextSetup{EGL_OPENGL_ES3_BIT_KHR, 3, 2, 24, 8,
                                                  cstate_test::EglContextSetup::Surface::kGbmWindow, kWidth, kHeight})
    {
    }
    static void SetUpTestSuite()
    {
        GlesEglTest::SetUpTestSuite();
        if (HasFatalFailure()) {
            return;
        }
#define RESOLVE(name) Resolve(L.name, #name);
        APP_EXPORTS(RESOLVE)
#undef RESOLVE
        Resolve(L.glAdaptiveShadingRegionSize, "glAdaptiveShadingRegionSize");
        Resolve(L.glDispatchAdaptiveShadingCompute, "glDispatchAdaptiveShadingCompute");
        Resolve(L.glDispatchAdaptiveShadingReproject, "glDispatchAdaptiveShadingReproject");
    }

    // The program of kVertexWithUniform and kFragmentWithResources made
    // current, its block fed from binding 2 and its sampler reading a 1x1
    // texture on unit 0; Delete gives the names back.
    struct Resources {
        GLuint program = 0;
        GLuint material = 0;
        GLuint texture = 0;
        GLint offset = -1;
    };
    static Resources UseProgramWithResources()
    {
        Resources r;
        r.program = Program({{GL_VERTEX_SHADER, kVertexWithUniform}, {GL_FRAGMENT_SHADER, kFragmentWithResources}});
        if (r.program == 0) {
            return r;
        }
        L.glUseProgram(r.program);
        r.offset = L.glGetUniformLocation(r.program, "offset");
        L.glUniformBlockBinding(r.program, L.glGetUniformBlockIndex(r.program, "Material"), 2);
        L.glGenBuffers(1, &r.material);
        const float albedo[4] = {0.5f, 0.25f, 1.0f, 1.0f};
        L.glBindBufferBase(GL_UNIFORM_BUFFER, 2, r.material);
        L.glBufferData(GL_UNIFORM_BUFFER, sizeof(albedo), albedo, GL_STATIC_DRAW);
        L.glGenTextures(1, &r.texture);
        L.glBindTexture(GL_TEXTURE_2D, r.texture);
        L.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 1, 1);
        const uint8_t texel[4] = {255, 128, 64, 255};
        L.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texel);
        L.glUniform1i(L.glGetUniformLocation(r.program, "image"), 0);
        return r;
    }
    static void Delete(const Resources& r)
    {
        L.glDeleteTextures(1, &r.texture);
        L.glDeleteBuffers(1, &r.material);
        L.glUseProgram(0);
        L.glDeleteProgram(r.program);
    }

    // A new vertex array whose attribute 0 reads vec4s from a new buffer
    // holding `bytes` of `data`; both stay bound.
    static void BindAttributeBuffer(const void* data, size_t bytes, GLuint* array, GLuint* buffer)
    {
        L.glGenVertexArrays(1, array);
        L.glBindVertexArray(*array);
        L.glGenBuffers(1, buffer);
        L.glBindBuffer(GL_ARRAY_BUFFER, *buffer);
        L.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(bytes), data, GL_STATIC_DRAW);
        L.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        L.glEnableVertexAttribArray(0);
    }

    // The program of kVertex and kFragment made current, drawing from a
    // vertex array of `count` triangles; Delete gives the names back.
    struct Triangles {
        GLuint program = 0;
        GLuint array = 0;
        GLuint buffer = 0;
    };
    static Triangles UseTriangles(uint32_t count)
    {
        Triangles t;
        t.program = Program({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kFragment}});
        if (t.program == 0) {
            return t;
        }
        L.glUseProgram(t.program);
        const std::vector<float> vertices(count * 3u * 4u, 0.5f);
        BindAttributeBuffer(vertices.data(), vertices.size() * sizeof(float), &t.array, &t.buffer);
        return t;
    }
    static void Delete(const Triangles& t)
    {
        L.glDeleteBuffers(1, &t.buffer);
        L.glDeleteVertexArrays(1, &t.array);
        L.glUseProgram(0);
        L.glDeleteProgram(t.program);
    }

    // The binning job of the draw just made, read from its record.
    DrawJob LastDraw() const
    {
        DrawJob seen;
        const cstate_draw_record* record = gl->draw_path != nullptr ? gl->draw_path->call.record : nullptr;
        for (uint32_t i = 0; record != nullptr && i < record->job_count; ++i) {
            const auto* bjd = static_cast<const cstate_bjd*>(record->jobs[i].job);
            if (bjd == nullptr || gles_block_load(*bjd, CSTATE_BJD_JOB_TYPE) != CSTATE_JOB_TYPE_BINNING) {
                continue;
            }
            const auto* dcd =
                static_cast<const cstate_dcd*>(cstate_desc_follow(bjd, gles_block_load(*bjd, CSTATE_BJD_DCD_PTR)));
            if (dcd == nullptr) {
                continue;
            }
            const auto* pso =
                static_cast<const cstate_pso*>(cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_PSO_PTR)));
            seen.address = reinterpret_cast<uint64_t>(bjd);
            seen.pso = reinterpret_cast<uint64_t>(pso);
            seen.dyd = reinterpret_cast<uint64_t>(cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_DYD_PTR)));
            seen.written = pso != nullptr ? gles_block_load(*pso, cstate_pso_bsd(0).color_write_mask) : 0;
            const auto* table = static_cast<const cstate_vbsharp*>(
                cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_BINNING_VTX_BUF_ST_PTR)));
            seen.vertex_table = reinterpret_cast<uint64_t>(table);
            if (table != nullptr) {
                seen.first_vertex_buffer = table[0];
            }
            seen.index_address = gles_block_load(*bjd, CSTATE_BJD_INDEX_BUFFER_ADDR_LOW) |
                                 (uint64_t{gles_block_load(*bjd, CSTATE_BJD_INDEX_BUFFER_ADDR_HIGH)} << 32);
            seen.index_bytes = gles_block_load(*bjd, CSTATE_BJD_INDEX_BUFFER_SIZE);
            seen.first_index = gles_block_load(*bjd, CSTATE_BJD_FIRST_INDEX);
        }
        return seen;
    }
};

// A GLSL ES 3.00 pair with one attribute read from a buffer object:
// clear, one triangle, a fence and the swap.  The binning job runs with
// the draw's descriptors, which the device follows and checks (the vertex
// table naming the buffer's bytes, the vertex and fragment programs), and
// the frame's render job runs after it.
TEST_F(GlesAppFramesEgl, ABufferBackedTriangleRunsItsBinningAndRenderJobs)
{
    const GLuint program = Program({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kFragment}});
    ASSERT_NE(0u, program);
    L.glUseProgram(program);
    GLuint array = 0;
    GLuint buffer = 0;
    BindAttributeBuffer(kTriangle, sizeof(kTriangle), &array, &buffer);

    const uint64_t before = JobsRun();
    testing::internal::CaptureStderr();
    L.glClearColor(0.0f, 0.25f, 0.5f, 1.0f);
    L.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    L.glDrawArrays(GL_TRIANGLES, 0, 3);
    const DrawJob draw = LastDraw();
    ASSERT_NE(0u, draw.address) << "the draw built its binning job";
    ASSERT_NE(0u, draw.vertex_table);
    // The attribute's slot names the buffer's store, which holds its data.
    const cstate_vbsharp& slot = draw.first_vertex_buffer;
    const uint64_t stream = StreamAddress(slot);
    ASSERT_NE(0u, stream);
    EXPECT_GE(gles_block_load(slot, CSTATE_VBSHARP_SIZE), sizeof(kTriangle));
    EXPECT_EQ(0, memcmp(reinterpret_cast<const void*>(stream), kTriangle, sizeof(kTriangle)));
    ASSERT_NO_FATAL_FAILURE(EndFrame());
    const std::string log = testing::internal::GetCapturedStderr();

    ExpectCleanRun(log);
    const std::vector<KmdModelJob> ran = JobsSince(before);
    const auto binning = std::find_if(ran.begin(), ran.end(), [&](const KmdModelJob& job) {
        return job.type == Kmd::GLES_JOB_BINNING && job.address == draw.address;
    });
    ASSERT_NE(ran.end(), binning) << "the draw's binning job ran";
    EXPECT_EQ(draw.pso, Followed(*binning, Kmd::CP_POINTER_PSO));
    EXPECT_EQ(draw.dyd, Followed(*binning, Kmd::CP_POINTER_DYD));
    EXPECT_EQ(draw.vertex_table, Followed(*binning, Kmd::CP_POINTER_BINNING_VERTEX_BUFFERS));
    EXPECT_NE(0u, Followed(*binning, Kmd::CP_POINTER_BINNING_VERTEX_PROGRAM));
    EXPECT_NE(0u, Followed(*binning, Kmd::CP_POINTER_VERTEX_PROGRAM));
    EXPECT_NE(0u, Followed(*binning, Kmd::CP_POINTER_FRAGMENT_PROGRAM));
    const auto render = std::find_if(binning, ran.end(), [](const KmdModelJob& job) {
        return job.type == Kmd::GLES_JOB_RENDER;
    });
    ASSERT_NE(ran.end(), render) << "the frame's render job ran after the binning job";
    EXPECT_NE(0u, Followed(*render, Kmd::CP_POINTER_FBD));

    L.glDeleteBuffers(1, &buffer);
    L.glDeleteVertexArrays(1, &array);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// A frame whose draws hand the tiler more than 2999 primitives is a busy
// one: its binning work is followed by a linked pair of jobs, a cache
// flush and the job the tiler's own work later goes into, both in the
// order of the chain's indexes.  One primitive fewer gets no pair.
TEST_F(GlesAppFramesEgl, ADrawOfMoreThan2999PrimitivesGivesItsFrameAJobPair)
{
    const Triangles triangles = UseTriangles(3000);
    ASSERT_NE(0u, triangles.program);

    struct Case {
        GLsizei triangles;
        bool pair;
    };
    for (const Case& c : {Case{2999, false}, Case{3000, true}, Case{1000, false}}) {
        SCOPED_TRACE(testing::Message() << c.triangles << " triangles");
        const uint64_t before = JobsRun();
        testing::internal::CaptureStderr();
        L.glClear(GL_COLOR_BUFFER_BIT);
        L.glDrawArrays(GL_TRIANGLES, 0, c.triangles * 3);
        ASSERT_NO_FATAL_FAILURE(EndFrame());
        const std::string log = testing::internal::GetCapturedStderr();
        ExpectCleanRun(log);
        const std::vector<KmdModelJob> ran = JobsSince(before);
        const auto binning = std::find_if(ran.rbegin(), ran.rend(), [](const KmdModelJob& job) {
            return job.type == Kmd::GLES_JOB_BINNING;
        });
        ASSERT_NE(ran.rend(), binning) << "the draw's binning job ran";
        const auto render = std::find_if(binning.base(), ran.end(), [](const KmdModelJob& job) {
            return job.type == Kmd::GLES_JOB_RENDER;
        });
        ASSERT_NE(ran.end(), render) << "the frame's render job ran after its binning work";
        // The pair: a cache flush, then the job 64 bytes on, next in index.
        bool paired = false;
        for (auto job = binning.base(); job != render; ++job) {
            if (job->type != Kmd::GLES_JOB_CACHE_FLUSH || job + 1 == render) {
                continue;
            }
            const KmdModelJob& second = *(job + 1);
            if (second.type == Kmd::GLES_JOB_NULL && second.address == job->address + Kmd::GLES_JOB_BYTES) {
                EXPECT_EQ(binning->index + 1u, job->index) << "the pair follows the binning job";
                EXPECT_EQ(job->index + 1u, second.index);
                paired = true;
            }
        }
        EXPECT_EQ(c.pair, paired);
    }

    Delete(triangles);
}

// What a frame's tile table shows while its jobs run: the sort job the
// busy list's payload became (its FCP program) and each render job's tile
// map with the header that follows the layer's entry.
struct RanTileTable {
    uint32_t type = 0;
    uint64_t address = 0;
    uint32_t fcp_program = 0;
    uint32_t fbd_width = 0;  // minus one
    bool map_enabled = false;
    uint64_t map = 0;
    uint32_t header[11] = {};  // 44 bytes after one layer's entry
};

bool CopyRanTileTable(const KmdModelJob* job, RanTileTable* seen)
{
    seen->type = job->type;
    seen->address = job->address;
    seen->fcp_program = job->fcpProgram;
    const auto* header = reinterpret_cast<const uint8_t*>(job->address);
    if (job->type != Kmd::GLES_JOB_RENDER || header == nullptr) {
        return true;
    }
    uint32_t low = 0;
    memcpy(&low, header + 40, sizeof(low));
    const auto* fbd = reinterpret_cast<const uint8_t*>((job->address & ~0xFFFFFFFFull) | low);
    uint16_t width = 0;
    memcpy(&width, fbd, sizeof(width));
    seen->fbd_width = width;
    seen->map_enabled = (header[39] & 0x80) != 0;
    memcpy(&low, header + 44, sizeof(low));
    if (seen->map_enabled && low != 0) {
        seen->map = (job->address & ~0xFFFFFFFFull) | low;
        memcpy(seen->header, reinterpret_cast<const uint8_t*>(seen->map) + 64, sizeof(seen->header));
    }
    return true;
}

// A busy frame over a target wide enough for at least eight tiles across
// and two down (9 to 512 tiles of 128 x 64 in all) draws through a tile
// table: its render job reads the table as its tile map, the table's
// header names the layer count and the tiles across and down, and the
// list's payload job runs the bin sort that fills the table before it.
// A list that is not busy, or a target of seven tiles across, has none.
TEST_F(GlesAppFramesEgl, ABusyFrameOverAWideTargetDrawsThroughATileTable)
{
    const Triangles triangles = UseTriangles(3000);
    ASSERT_NE(0u, triangles.program);

    struct Case {
        GLsizei width;
        GLsizei triangles;
        bool table;
        uint32_t across;
    };
    for (const Case& c : {Case{1024, 3000, true, 8}, Case{1024, 2999, false, 0}, Case{896, 3000, false, 0},
                          Case{1920, 3000, true, 15}}) {
        SCOPED_TRACE(testing::Message() << c.width << " wide, " << c.triangles << " triangles");
        GLuint target = 0;
        GLuint fbo = 0;
        L.glGenTextures(1, &target);
        L.glBindTexture(GL_TEXTURE_2D, target);
        L.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, c.width, 128);
        L.glGenFramebuffers(1, &fbo);
        L.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        L.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
        ASSERT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), L.glCheckFramebufferStatus(GL_FRAMEBUFFER));
        L.glViewport(0, 0, c.width, 128);
        KmdJobRecorder<RanTileTable> recorder(CopyRanTileTable);
        testing::internal::CaptureStderr();
        L.glClear(GL_COLOR_BUFFER_BIT);
        L.glDrawArrays(GL_TRIANGLES, 0, c.triangles * 3);
        WaitForFence();
        const std::string log = testing::internal::GetCapturedStderr();
        ExpectCleanRun(log);
        const std::vector<RanTileTable> ran = recorder.All();
        const auto render = std::find_if(ran.begin(), ran.end(), [&c](const RanTileTable& job) {
            return job.type == Kmd::GLES_JOB_RENDER && job.fbd_width == static_cast<uint32_t>(c.width - 1);
        });
        ASSERT_NE(ran.end(), render) << "the target's render job ran";
        const auto sort = std::find_if(ran.begin(), render, [](const RanTileTable& job) {
            return job.type == Kmd::GLES_JOB_NULL && job.fcp_program == kBinSortProgram;
        });
        EXPECT_EQ(c.table, render->map_enabled);
        EXPECT_EQ(c.table, sort != render) << "the payload job runs the bin sort before the render job";
        if (c.table && render->map_enabled) {
            const uint64_t header = render->map + 64;
            EXPECT_EQ(16u, render->header[0] >> 16);
            EXPECT_EQ(1u, render->header[1] & 0xFFFF);
            uint64_t list = 0;
            memcpy(&list, reinterpret_cast<const uint8_t*>(render->header) + 16, 6);
            EXPECT_EQ(header + 32, list) << "the table's list starts 32 bytes into its header";
            EXPECT_EQ(1u, render->header[8]) << "one layer";
            EXPECT_EQ(c.across, render->header[9]) << "tiles across";
            EXPECT_EQ(2u, render->header[10]) << "tiles down";
        }
        L.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        L.glDeleteFramebuffers(1, &fbo);
        L.glDeleteTextures(1, &target);
    }

    Delete(triangles);
}

// Two programs, each drawing into its own framebuffers: one fills the
// faces of a cube map (each face its own framebuffer), the other samples
// the cube on the window after every face.  Each draw's descriptors must
// live in the frame it joins, whichever program drew last: the device
// follows every binning job's thread storage.
TEST_F(GlesAppFramesEgl, ProgramsTakingTurnsOnTwoFramebuffersKeepEachFramesDescriptors)
{
    const char kFace[] =
        "#version 300 es\n"
        "precision mediump float;\n"
        "uniform sampler2D image;\n"
        "in vec4 shade;\n"
        "layout(location = 0) out vec4 colour;\n"
        "void main() { colour = texture(image, shade.xy); }\n";
    const char kCube[] =
        "#version 300 es\n"
        "precision mediump float;\n"
        "uniform samplerCube cube;\n"
        "in vec4 shade;\n"
        "layout(location = 0) out vec4 colour;\n"
        "void main() { colour = texture(cube, shade.xyz); }\n";
    const GLuint face_program = Program({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kFace}});
    const GLuint cube_program = Program({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kCube}});
    ASSERT_NE(0u, face_program);
    ASSERT_NE(0u, cube_program);
    constexpr GLsizei kSize = 128;
    GLuint cube = 0;
    L.glGenTextures(1, &cube);
    L.glBindTexture(GL_TEXTURE_CUBE_MAP, cube);
    for (GLenum face = 0; face < 6; ++face) {
        L.glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, 0, GL_RGBA8, kSize, kSize, 0, GL_RGBA,
                       GL_UNSIGNED_BYTE, nullptr);
    }
    L.glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    GLuint fbos[6] = {};
    L.glGenFramebuffers(6, fbos);
    for (GLenum face = 0; face < 6; ++face) {
        L.glBindFramebuffer(GL_FRAMEBUFFER, fbos[face]);
        L.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, cube,
                                 0);
        ASSERT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), L.glCheckFramebufferStatus(GL_FRAMEBUFFER));
    }
    L.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, kTriangle);
    L.glEnableVertexAttribArray(0);
    std::vector<uint8_t> texels(kSize * kSize * 4, 0x80);
    std::vector<GLuint> images(6);
    L.glGenTextures(6, images.data());
    testing::internal::CaptureStderr();
    for (const GLenum face : {1u, 4u, 2u, 3u, 0u, 5u}) {
        L.glBindTexture(GL_TEXTURE_2D, images[face]);
        L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        L.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        L.glBindFramebuffer(GL_FRAMEBUFFER, fbos[face]);
        L.glViewport(0, 0, kSize, kSize);
        L.glUseProgram(face_program);
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        L.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        L.glBindTexture(GL_TEXTURE_CUBE_MAP, cube);
        L.glUseProgram(cube_program);
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
    }
    WaitForFence();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_EQ(std::string::npos, log.find("Faulting job chain")) << log;
    ExpectNoQueueFault();
    L.glDisableVertexAttribArray(0);
    L.glDeleteTextures(6, images.data());
    L.glDeleteFramebuffers(6, fbos);
    L.glDeleteTextures(1, &cube);
    L.glUseProgram(0);
    L.glDeleteProgram(face_program);
    L.glDeleteProgram(cube_program);
}

// glDepthFunc(GL_GREATER), glCullFace(GL_FRONT) and glEnable(GL_CULL_FACE)
// (with the depth test on) reach the pipeline state the next glDrawArrays
// builds: its depth-stencil descriptor tests and writes depth with the
// greater-than comparison and its raster descriptor culls front faces,
// where the draw before them did neither.  The frame then runs.
TEST_F(GlesAppFramesEgl, DepthAndCullStateReachTheDrawsPipelineState)
{
    const GLuint program = Program({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kFragment}});
    ASSERT_NE(0u, program);
    L.glUseProgram(program);
    GLuint array = 0;
    GLuint buffer = 0;
    BindAttributeBuffer(kTriangle, sizeof(kTriangle), &array, &buffer);
    struct Seen {
        uint32_t depth_test, depth_write, depth_op, cull, rendering_disable;
    };
    // The Pso of the draw just made, read from its record while the frame
    // still holds it.
    const auto seen = [&]() {
        const DrawJob draw = LastDraw();
        EXPECT_NE(0u, draw.pso) << "the draw built its pipeline state";
        Seen out{};
        if (draw.pso == 0) {
            return out;
        }
        cstate_pso pso;
        memcpy(&pso, reinterpret_cast<const void*>(draw.pso), sizeof(pso));
        const auto& dsd = *cstate_pso_part<cstate_dsd>(&pso, CSTATE_PSO_DSD_BYTE);
        const auto& rsd = *cstate_pso_part<cstate_rsd>(&pso, CSTATE_PSO_RSD_BYTE);
        out.depth_test = gles_block_load(dsd, CSTATE_DSD_DEPTH_TEST_ENABLE);
        out.depth_write = gles_block_load(dsd, CSTATE_DSD_DEPTH_WRITE_ENABLE);
        out.depth_op = gles_block_load(dsd, CSTATE_DSD_DEPTH_CMPR_OP);
        out.cull = gles_block_load(rsd, CSTATE_RSD_CULL_MODE);
        out.rendering_disable = gles_block_load(pso, CSTATE_PSO_RENDERING_DISABLE);
        return out;
    };

    testing::internal::CaptureStderr();
    L.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    L.glDrawArrays(GL_TRIANGLES, 0, 3);
    const Seen plain = seen();
    L.glEnable(GL_DEPTH_TEST);
    L.glDepthFunc(GL_GREATER);
    L.glCullFace(GL_FRONT);
    L.glEnable(GL_CULL_FACE);
    L.glDrawArrays(GL_TRIANGLES, 0, 3);
    const Seen culled = seen();
    ASSERT_NO_FATAL_FAILURE(EndFrame());
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(0u, plain.depth_test);
    EXPECT_EQ(0u, plain.cull);
    EXPECT_EQ(0u, plain.rendering_disable);
    EXPECT_EQ(1u, culled.depth_test);
    EXPECT_EQ(1u, culled.depth_write);
    EXPECT_EQ(static_cast<uint32_t>(GL_GREATER - GL_NEVER), culled.depth_op);
    EXPECT_EQ(1u, culled.cull);  // front faces
    EXPECT_EQ(0u, culled.rendering_disable);
    ExpectCleanRun(log);
    L.glDeleteBuffers(1, &buffer);
    L.glDeleteVertexArrays(1, &array);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// Two draws of one program with nothing changed between them share the
// program's pipeline and dynamic state; another program gets its own, and
// its blend descriptor follows the channels its fragment stage writes
// (a vec2 output writes red and green only).  Going back to the first
// program rebuilds them again, and the jobs of the earlier draws keep
// their copies.
TEST_F(GlesAppFramesEgl, UnchangedDrawsShareTheirStateAndAProgramChangeRebuildsIt)
{
    static const char kTwoChannels[] =
        "#version 300 es\n"
        "precision mediump float;\n"
        "in vec4 shade;\n"
        "layout(location = 0) out vec2 colour;\n"
        "void main() { colour = shade.xy; }\n";
    const GLuint four = Program({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kFragment}});
    const GLuint two = Program({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kTwoChannels}});
    ASSERT_NE(0u, four);
    ASSERT_NE(0u, two);
    L.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, kTriangle);
    L.glEnableVertexAttribArray(0);
    const uint64_t before = JobsRun();
    L.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    std::vector<DrawJob> draws;
    GLuint current = 0;
    for (const GLuint program : {four, four, two, four}) {
        if (program != current) {
            L.glUseProgram(program);
            current = program;
        }
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        draws.push_back(LastDraw());
        ASSERT_NE(0u, draws.back().address);
    }
    // Client attributes: each draw is submitted as it comes, with a job
    // of its own.
    EXPECT_NE(draws[0].address, draws[1].address);
    EXPECT_EQ(draws[0].pso, draws[1].pso);
    EXPECT_EQ(draws[0].dyd, draws[1].dyd);
    EXPECT_NE(draws[1].pso, draws[2].pso);
    EXPECT_NE(draws[1].dyd, draws[2].dyd);
    EXPECT_NE(draws[2].pso, draws[3].pso);
    EXPECT_NE(draws[2].dyd, draws[3].dyd);
    EXPECT_NE(draws[1].pso, draws[3].pso) << "an earlier draw's copy is never written again";
    const uint32_t written[] = {0xF, 0xF, 0x3, 0xF};
    for (size_t i = 0; i < draws.size(); ++i) {
        EXPECT_EQ(written[i], draws[i].written) << "draw " << i;
    }
    ASSERT_NO_FATAL_FAILURE(EndFrame());
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    ExpectNoQueueFault();
    // Each draw ran with the state read above.
    const std::vector<KmdModelJob> ran = JobsSince(before);
    for (size_t i = 0; i < draws.size(); ++i) {
        const auto binning = std::find_if(ran.begin(), ran.end(), [&](const KmdModelJob& job) {
            return job.type == Kmd::GLES_JOB_BINNING && job.address == draws[i].address;
        });
        ASSERT_NE(ran.end(), binning) << "draw " << i;
        EXPECT_EQ(draws[i].pso, Followed(*binning, Kmd::CP_POINTER_PSO)) << "draw " << i;
        EXPECT_EQ(draws[i].dyd, Followed(*binning, Kmd::CP_POINTER_DYD)) << "draw " << i;
    }
    L.glUseProgram(0);
    L.glDeleteProgram(four);
    L.glDeleteProgram(two);
}

// The host bytes the process holds, where the sanitizer counts them; 0
// elsewhere.
size_t HostBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return 0;
#endif
}

// A thousand frames of the buffer-backed triangle drawn by a program with
// a uniform (set anew each frame), a uniform block and a sampler, each
// frame ended with a fence and a swap.  The first frames fill the pools
// and caches; after them the device memory held never grows: the least held over the last hundred
// frames (when no completion is still under way) is at most the most held
// over a hundred frames half-way (with whatever completions then lagged).
// Host memory is taken as the least held in windows of a hundred frames,
// 250 frames apart: a pool may still grow when completions lag on a loaded
// machine, but only so often, while a leak grows it between every two.  So
// the frames go on, a window at a time and up to six windows, until two
// windows in a row show no growth.
TEST_F(GlesAppFramesEgl, AThousandFramesLeakNothing)
{
    const Resources resources = UseProgramWithResources();
    ASSERT_NE(0u, resources.program);
    ASSERT_GE(resources.offset, 0);
    GLuint buffer = 0;
    L.glGenBuffers(1, &buffer);
    L.glBindBuffer(GL_ARRAY_BUFFER, buffer);
    L.glBufferData(GL_ARRAY_BUFFER, sizeof(kTriangle), kTriangle, GL_STATIC_DRAW);
    L.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    L.glEnableVertexAttribArray(0);
    constexpr int kFrames = 1000;
    constexpr int kWindow = 100;
    constexpr int kMiddle = kFrames / 2 - kWindow;
    // Host windows start at frame 200 and every 350 frames after; the
    // third ends with the thousandth frame.
    constexpr int kFirstHostWindow = 200;
    constexpr int kHostStride = kWindow + 250;
    constexpr int kHostWindows = 6;
    constexpr int kMostFrames = kFirstHostWindow + (kHostWindows - 1) * kHostStride + kWindow;
    static_assert(kFirstHostWindow + 2 * kHostStride + kWindow == kFrames, "three windows in the first frames");
    // The sanitizer's count of live bytes moves a little with the
    // process's other threads; a leak of 40 bytes a frame passes it
    // within the 250 frames between two windows.
    constexpr size_t kHostSlack = 8 * 1024;
    const auto host_window = [](int frame) {
        const int offset = frame - kFirstHostWindow;
        return offset >= 0 && offset % kHostStride < kWindow ? offset / kHostStride : -1;
    };
    std::vector<size_t> host_floor;
    const auto settled = [&] {
        for (size_t w = 1; w < host_floor.size(); ++w) {
            if (host_floor[w] <= host_floor[w - 1] + kHostSlack) {
                return true;
            }
        }
        return false;
    };
    size_t middle_allocations = 0;
    size_t last_allocations = SIZE_MAX;
    const uint64_t before = JobsRun();
    int frames = 0;
    for (; frames < kMostFrames; ++frames) {
        if (frames >= kFrames && host_window(frames) < 0 && host_window(frames - 1) >= 0 && settled()) {
            break;
        }
        L.glClearColor(frames % 2 == 0 ? 1.0f : 0.0f, 0.0f, 0.0f, 1.0f);
        L.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        L.glUniform4f(resources.offset, static_cast<float>(frames % 7) / 16.0f, 0.0f, 0.0f, 0.0f);
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        ASSERT_NO_FATAL_FAILURE(EndFrame()) << "frame " << frames;
        if (frames >= kMiddle && frames < kMiddle + kWindow) {
            middle_allocations = std::max(middle_allocations, KmdModelAllocationCount());
        } else if (frames >= kFrames - kWindow && frames < kFrames) {
            last_allocations = std::min(last_allocations, KmdModelAllocationCount());
        }
        const int w = host_window(frames);
        if (w >= 0) {
            if (host_floor.size() <= static_cast<size_t>(w)) {
                host_floor.push_back(SIZE_MAX);
            }
            host_floor[w] = std::min(host_floor[w], HostBytes());
        }
    }
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    ExpectNoQueueFault();
    EXPECT_LE(last_allocations, middle_allocations) << "device allocations";
    std::string floors;
    for (const size_t floor : host_floor) {
        floors += " " + std::to_string(floor);
    }
    EXPECT_TRUE(settled()) << "host bytes grew between every two windows:" << floors;
    EXPECT_GE(JobsRun() - before, static_cast<uint64_t>(2 * frames)) << "a binning and a render job a frame";
    L.glBindBuffer(GL_ARRAY_BUFFER, 0);
    L.glDeleteBuffers(1, &buffer);
    Delete(resources);
}

// An application that draws, or clears a scissored rectangle, and never
// flushes: once the open frame holds as much memory as a frame may, its
// work is pushed out as glFlush would push it, so the memory it holds
// stays under the bound, and every draw still runs (the frame's contents
// are stored and loaded again).
TEST_F(GlesAppFramesEgl, AFrameThatIsNeverFlushedStaysWithinItsMemoryBound)
{
    const GLuint program = Program({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kFragment}});
    ASSERT_NE(0u, program);
    L.glUseProgram(program);
    GLuint buffer = 0;
    L.glGenBuffers(1, &buffer);
    L.glBindBuffer(GL_ARRAY_BUFFER, buffer);
    L.glBufferData(GL_ARRAY_BUFFER, sizeof(kTriangle), kTriangle, GL_STATIC_DRAW);
    L.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    L.glEnableVertexAttribArray(0);
    gles_framebuffer* fb = gl->framebuffers.draw_framebuffer;
    ASSERT_NE(nullptr, fb);
    cframe_manager* manager = fb->frame_manager;
    ASSERT_NE(nullptr, manager);
    const uint64_t threshold = manager->memory_threshold;
    const struct {
        const char* name;
        void (*step)();
        bool draws;
    } cases[] = {
        {"draws", [] { L.glDrawArrays(GL_TRIANGLES, 0, 3); }, true},
        {"scissored clears",
         [] {
             L.glEnable(GL_SCISSOR_TEST);
             L.glScissor(0, 0, 8, 8);
             L.glClear(GL_COLOR_BUFFER_BIT);
             L.glDisable(GL_SCISSOR_TEST);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager->memory_threshold = threshold;
        const uint64_t before = JobsRun();
        L.glClearColor(0.0f, 0.25f, 0.5f, 1.0f);
        L.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        c.step();
        const uint64_t one_step = cframe_frame_memory_used(manager->frame);
        ASSERT_GT(one_step, 0u) << "the step's descriptors live in the frame's memory";
        // The bound just past what the first step took: the frame reaches
        // it once its memory needs more than its first blocks.
        const uint64_t bound = one_step + 1;
        manager->memory_threshold = bound;
        constexpr int kSteps = 300;
        uint64_t most = 0;
        for (int i = 1; i < kSteps; ++i) {
            c.step();
            most = std::max(most, cframe_frame_memory_used(manager->frame));
        }
        EXPECT_LT(most, bound) << "the frame never holds its bound after a step";
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        ASSERT_NO_FATAL_FAILURE(EndFrame());
        ExpectNoQueueFault();
        const std::vector<KmdModelJob> ran = JobsSince(before);
        const auto count = [&](auto type) {
            return std::count_if(ran.begin(), ran.end(), [&](const KmdModelJob& job) { return job.type == type; });
        };
        if (c.draws) {
            EXPECT_EQ(kSteps, count(Kmd::GLES_JOB_BINNING)) << "no draw is lost";
        }
        EXPECT_GT(count(Kmd::GLES_JOB_RENDER), 2) << "the frame was pushed out before it ended";
    }
    manager->memory_threshold = threshold;

    L.glDeleteBuffers(1, &buffer);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// glFlush with nothing to flush still ends the frame's events: one taken
// from the open frame completes after the work flushed before it, rather
// than wait for a flush that never comes.
TEST_F(GlesAppFramesEgl, AFlushWithNothingToFlushEndsTheFramesEvents)
{
    GLuint texture = 0;
    L.glGenTextures(1, &texture);
    L.glBindTexture(GL_TEXTURE_2D, texture);
    L.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 16, 16);
    GLuint framebuffer = 0;
    L.glGenFramebuffers(1, &framebuffer);
    L.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    L.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    L.glClearColor(0.0f, 0.25f, 0.5f, 1.0f);
    L.glClear(GL_COLOR_BUFFER_BIT);
    L.glFlush();
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    cframe_manager* manager = gl->framebuffers.draw_framebuffer->frame_manager;
    ASSERT_NE(nullptr, manager);
    ASSERT_EQ(0, gles_frame_flush_submits(manager)) << "the frame has nothing left to flush";
    cmar_event* event = nullptr;
    cframe_get_event(cframe_manager_current_frame(manager), CFRAME_SLOT_RENDER, &event);
    ASSERT_NE(nullptr, event);

    L.glFlush();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (cmar_event_status(event) > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(CMAR_EVENT_COMPLETE, cmar_event_status(event));
    cmar_event_release(event);
    L.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    L.glDeleteFramebuffers(1, &framebuffer);
    L.glDeleteTextures(1, &texture);
}

// What a binning job's resource-mapping tables held, copied while the job
// runs (its frame's memory goes back once it is done).
struct RanTables {
    uint64_t address = 0;
    std::vector<std::vector<uint8_t>> tables;
};

bool CopyRanTables(const KmdModelJob* job, RanTables* seen)
{
    if (job->type != Kmd::GLES_JOB_BINNING) {
        return false;
    }
    seen->address = job->address;
    for (uint32_t i = 0; i < job->followedCount && i < KMD_MODEL_JOB_POINTERS; ++i) {
        const KmdModelPointer& p = job->followed[i];
        if (p.what == Kmd::CP_POINTER_RMU_TABLE && p.address != 0 && p.bytes != 0) {
            // The emulated device's addresses are the driver's own.
            const auto* at = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(p.address));
            seen->tables.emplace_back(at, at + p.bytes);
        }
    }
    return true;
}

// A pair with an attribute, a vec4 uniform, a uniform block and a
// sampler2D, as an application sets it up: the value glUniform4f stored
// reads back through glGetUniformfv, and the draw's binning job, which has
// run and been followed by the device by the time the fence wait returns,
// read those floats from its resource-mapping tables.
TEST_F(GlesAppFramesEgl, AUniformValueReachesTheDrawsResourceTables)
{
    const Resources resources = UseProgramWithResources();
    ASSERT_NE(0u, resources.program);
    const GLint offset = resources.offset;
    ASSERT_GE(offset, 0);
    GLuint buffer = 0;
    L.glGenBuffers(1, &buffer);
    GLuint array = 0;
    L.glGenVertexArrays(1, &array);
    L.glBindVertexArray(array);
    L.glBindBuffer(GL_ARRAY_BUFFER, buffer);
    L.glBufferData(GL_ARRAY_BUFFER, sizeof(kTriangle), kTriangle, GL_STATIC_DRAW);
    L.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    L.glEnableVertexAttribArray(0);

    const float value[4] = {0.1875f, -0.3125f, 0.0625f, 0.0f};
    L.glUniform4f(offset, value[0], value[1], value[2], value[3]);
    float read[4] = {-1, -1, -1, -1};
    L.glGetUniformfv(resources.program, offset, read);
    EXPECT_EQ(0, memcmp(read, value, sizeof(value)));
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());

    KmdJobRecorder<RanTables> binning_jobs(CopyRanTables);
    const uint64_t before = JobsRun();
    testing::internal::CaptureStderr();
    L.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    L.glDrawArrays(GL_TRIANGLES, 0, 3);
    const DrawJob draw = LastDraw();
    ASSERT_NE(0u, draw.address) << "the draw built its binning job";
    ASSERT_NO_FATAL_FAILURE(EndFrame());
    const std::string log = testing::internal::GetCapturedStderr();

    ExpectCleanRun(log);
    // Both of the frame's jobs ran before the wait returned.
    const std::vector<KmdModelJob> ran = JobsSince(before);
    const auto binning = std::find_if(ran.begin(), ran.end(), [&](const KmdModelJob& job) {
        return job.type == Kmd::GLES_JOB_BINNING && job.address == draw.address;
    });
    ASSERT_NE(ran.end(), binning) << "the draw's binning job ran";
    EXPECT_NE(ran.end(), std::find_if(binning, ran.end(), [](const KmdModelJob& job) {
                  return job.type == Kmd::GLES_JOB_RENDER;
              })) << "the frame's render job ran after the binning job";
    const std::vector<RanTables> seen = binning_jobs.All();
    const auto tables = std::find_if(seen.begin(), seen.end(), [&](const RanTables& t) {
        return t.address == draw.address;
    });
    ASSERT_NE(seen.end(), tables);
    const auto* bytes = reinterpret_cast<const uint8_t*>(value);
    EXPECT_TRUE(std::any_of(tables->tables.begin(), tables->tables.end(), [&](const std::vector<uint8_t>& table) {
        return std::search(table.begin(), table.end(), bytes, bytes + sizeof(value)) != table.end();
    })) << "the stored floats in one of the " << tables->tables.size() << " tables the job read";

    L.glDeleteVertexArrays(1, &array);
    L.glDeleteBuffers(1, &buffer);
    Delete(resources);
}

// What a binning job's fragment stage binding named: its texture and
// sampler tables with their bytes, copied while the job runs.
struct RanFragmentTables {
    uint64_t address = 0;
    uint64_t textures = 0;
    uint64_t samplers = 0;
    std::vector<uint8_t> texture_bytes;
    std::vector<uint8_t> sampler_bytes;
};

bool CopyRanFragmentTables(const KmdModelJob* job, RanFragmentTables* seen)
{
    const uint64_t dsc = job->type == Kmd::GLES_JOB_BINNING ? Followed(*job, Kmd::CP_POINTER_SHADER_BINDINGS) : 0;
    if (dsc == 0) {
        return false;
    }
    seen->address = job->address;
    cstate_sbd sbd{};
    memcpy(sbd.bytes, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(dsc)) + CSTATE_DSC_FS_SBD,
           sizeof(sbd.bytes));
    const struct {
        gles_block_field<cstate_sbd> address;
        gles_block_field<cstate_sbd> count;
        uint32_t entry_bytes;
        uint64_t* at;
        std::vector<uint8_t>* bytes;
    } tables[] = {
        {CSTATE_SBD_TSHARP_ADDR, CSTATE_SBD_TSHARP_COUNT,
         gles_block_load(sbd, CSTATE_SBD_TSHARP_EXP_FORM) != 0 ? CSTATE_EXPANDED_TSHARP_BYTES
                                                                : CSTATE_EXPANDED_TSHARP_BYTES / 2,
         &seen->textures, &seen->texture_bytes},
        {CSTATE_SBD_SSHARP_ADDR, CSTATE_SBD_SSHARP_COUNT, 16, &seen->samplers, &seen->sampler_bytes},
    };
    for (const auto& table : tables) {
        const uint32_t low = gles_block_load(sbd, table.address);
        if (low == 0) {
            continue;
        }
        // The table lies in the Dsc's 4 GiB window; the device checked it
        // names mapped memory before the job ran.
        *table.at = (dsc & ~uint64_t{0xFFFFFFFF}) | (uint64_t{low} << 4 & 0xFFFFFFFF);
        const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(*table.at));
        table.bytes->assign(bytes, bytes + (gles_block_load(sbd, table.count) + 1) * table.entry_bytes);
    }
    return true;
}

// The used parts of the chunks of the current sets of a frame's arenas:
// the memory its open render list carved, until the list is flushed.
struct CarvedRange {
    uint64_t base;
    uint64_t used;
};
std::vector<CarvedRange> CurrentChunks(const cframe_frame* frame)
{
    std::vector<CarvedRange> ranges;
    for (const cframe_arena& use : frame->arenas.uses) {
        const cmem_chunk_set* set = use.list != nullptr ? use.list->pool.current : nullptr;
        for (const cutils_list_node* node = set != nullptr ? set->chunks.first : nullptr; node != nullptr;
             node = node->next) {
            const cmem_chunk* chunk = CONTAINER_OF(node, cmem_chunk, set_link);
            ranges.push_back({chunk->region->address, chunk->used});
        }
    }
    return ranges;
}
bool Inside(const std::vector<CarvedRange>& ranges, uint64_t address, uint64_t bytes)
{
    return std::any_of(ranges.begin(), ranges.end(), [&](const CarvedRange& r) {
        return address >= r.base && address - r.base <= r.used && bytes <= r.used - (address - r.base);
    });
}

// The same textured draw in two frames, its texture, sampler and unit
// unchanged: frame 1's descriptor memory goes back once that frame is
// done, so the second draw's fragment stage names texture and sampler
// tables of the second frame's memory, holding the same descriptors.
TEST_F(GlesAppFramesEgl, ATexturedDrawInTheNextFrameNamesThatFramesTables)
{
    const Resources resources = UseProgramWithResources();
    ASSERT_NE(0u, resources.program);
    L.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    GLuint array = 0;
    GLuint buffer = 0;
    BindAttributeBuffer(kTriangle, sizeof(kTriangle), &array, &buffer);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());

    KmdJobRecorder<RanFragmentTables> binning_jobs(CopyRanFragmentTables);
    RanFragmentTables frames[2];
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        binning_jobs.Forget();
        L.glClear(GL_COLOR_BUFFER_BIT);
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        const DrawJob draw = LastDraw();
        ASSERT_NE(0u, draw.address);
        ASSERT_NE(nullptr, gl->draw_path->state.frame);
        const std::vector<CarvedRange> carved = CurrentChunks(cstate_frame_of(gl->draw_path->state.frame));
        ASSERT_NO_FATAL_FAILURE(EndFrame());
        ExpectNoQueueFault();
        const std::vector<RanFragmentTables> seen = binning_jobs.All();
        const auto ran = std::find_if(seen.begin(), seen.end(), [&](const RanFragmentTables& t) {
            return t.address == draw.address;
        });
        ASSERT_NE(seen.end(), ran) << "the draw's binning job ran";
        frames[frame] = *ran;
        ASSERT_NE(0u, ran->textures);
        ASSERT_NE(0u, ran->samplers);
        EXPECT_TRUE(Inside(carved, ran->textures, ran->texture_bytes.size()))
            << "texture table " << std::hex << ran->textures;
        EXPECT_TRUE(Inside(carved, ran->samplers, ran->sampler_bytes.size()))
            << "sampler table " << std::hex << ran->samplers;
    }
    EXPECT_EQ(frames[0].texture_bytes, frames[1].texture_bytes);
    EXPECT_EQ(frames[0].sampler_bytes, frames[1].sampler_bytes);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());

    L.glDeleteVertexArrays(1, &array);
    L.glDeleteBuffers(1, &buffer);
    Delete(resources);
}

// What a compute job's resource-mapping tables held, copied while the job
// runs.
struct RanComputeTables {
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> tables;
};

bool CopyRanComputeTables(const KmdModelJob* job, RanComputeTables* seen)
{
    if (job->type != Kmd::GLES_JOB_COMPUTE) {
        return false;
    }
    for (uint32_t i = 0; i < job->followedCount && i < KMD_MODEL_JOB_POINTERS; ++i) {
        const KmdModelPointer& p = job->followed[i];
        if (p.what == Kmd::CP_POINTER_RMU_TABLE && p.address != 0 && p.bytes != 0) {
            const auto* at = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(p.address));
            seen->tables.emplace_back(p.address, std::vector<uint8_t>(at, at + p.bytes));
        }
    }
    return true;
}

// The same dispatch with the same uniform value in two frames: the second
// job's uniform tables lie in the memory of its own frame, and hold the
// value.
TEST_F(GlesAppFramesEgl, ADispatchInTheNextFrameNamesThatFramesUniforms)
{
    static const char kCompute[] =
        "#version 310 es\n"
        "layout(local_size_x = 8) in;\n"
        "uniform vec4 factor;\n"
        "layout(std430, binding = 0) buffer Values { uint values[]; };\n"
        "void main() { values[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x * uint(factor.w); }\n";
    const GLuint program = Program({{GL_COMPUTE_SHADER, kCompute}});
    ASSERT_NE(0u, program);
    L.glUseProgram(program);
    const GLint factor = L.glGetUniformLocation(program, "factor");
    ASSERT_GE(factor, 0);
    const float value[4] = {0.1875f, -0.3125f, 0.0625f, 2.5f};
    L.glUniform4f(factor, value[0], value[1], value[2], value[3]);
    GLuint buffer = 0;
    L.glGenBuffers(1, &buffer);
    L.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
    L.glBufferData(GL_SHADER_STORAGE_BUFFER, 32 * sizeof(uint32_t), nullptr, GL_DYNAMIC_DRAW);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());

    KmdJobRecorder<RanComputeTables> compute_jobs(CopyRanComputeTables);
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        compute_jobs.Forget();
        L.glDispatchCompute(4, 1, 1);
        ASSERT_NE(nullptr, gl->draw_path->state.frame);
        const std::vector<CarvedRange> carved = CurrentChunks(cstate_frame_of(gl->draw_path->state.frame));
        ASSERT_NO_FATAL_FAILURE(EndFrame());
        ExpectNoQueueFault();
        RanComputeTables ran;
        ASSERT_TRUE(compute_jobs.Last(&ran)) << "the dispatch ran";
        ASSERT_FALSE(ran.tables.empty());
        const auto* bytes = reinterpret_cast<const uint8_t*>(value);
        bool found = false;
        for (const auto& [address, table] : ran.tables) {
            EXPECT_TRUE(Inside(carved, address, table.size())) << "table " << std::hex << address;
            found = found || std::search(table.begin(), table.end(), bytes, bytes + sizeof(value)) != table.end();
        }
        EXPECT_TRUE(found) << "the uniform's value in one of the job's " << ran.tables.size() << " tables";
    }
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    L.glDeleteBuffers(1, &buffer);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// A compute program dispatched with glDispatchCompute(4, 1, 1) and then
// a glMemoryBarrier: one compute job, which the device follows (its
// shader, thread storage and resource tables) and completes with the four
// workgroups.
TEST_F(GlesAppFramesEgl, ADispatchRunsOneComputeJob)
{
    static const char kCompute[] =
        "#version 310 es\n"
        "layout(local_size_x = 8) in;\n"
        "layout(std430, binding = 0) buffer Values { uint values[]; };\n"
        "void main() { values[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x * 3u; }\n";
    const GLuint program = Program({{GL_COMPUTE_SHADER, kCompute}});
    ASSERT_NE(0u, program);
    L.glUseProgram(program);
    GLuint buffer = 0;
    L.glGenBuffers(1, &buffer);
    L.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
    L.glBufferData(GL_SHADER_STORAGE_BUFFER, 32 * sizeof(uint32_t), nullptr, GL_DYNAMIC_DRAW);
    const uint64_t before = JobsRun();
    testing::internal::CaptureStderr();
    L.glDispatchCompute(4, 1, 1);
    L.glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
    WaitForFence();
    const std::string log = testing::internal::GetCapturedStderr();
    ExpectCleanRun(log);
    std::vector<KmdModelJob> compute = JobsSince(before);
    compute.erase(std::remove_if(compute.begin(), compute.end(),
                                 [](const KmdModelJob& job) { return job.type != Kmd::GLES_JOB_COMPUTE; }),
                  compute.end());
    ASSERT_EQ(1u, compute.size());
    EXPECT_EQ(4u, compute[0].groups[0]);
    EXPECT_EQ(1u, compute[0].groups[1]);
    EXPECT_EQ(1u, compute[0].groups[2]);
    EXPECT_NE(0u, Followed(compute[0], Kmd::CP_POINTER_CSD));
    EXPECT_NE(0u, Followed(compute[0], Kmd::CP_POINTER_TSD));
    L.glDeleteBuffers(1, &buffer);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// A compute job's descriptor as the device read it, copied while the job
// runs: the frame may hand its memory back once the fence signals.
struct RanCompute {
    cstate_cjd cjd;
    uint32_t groups[3];
};

bool CopyRanCompute(const KmdModelJob* job, RanCompute* seen)
{
    if (job->type != Kmd::GLES_JOB_COMPUTE || job->address == 0) {
        return false;
    }
    memcpy(&seen->cjd, reinterpret_cast<const void*>(job->address), sizeof(seen->cjd));
    memcpy(seen->groups, job->groups, sizeof(seen->groups));
    return true;
}

// glDispatchCompute(100, 1, 1) of an 8 x 8 x 1 program: the job the device
// runs splits its dimensions word after the 64-invocation work group (3 and
// 6 bits for x and y of the group, the group counts from bit 13), names its
// last invocation and counts 100 groups.
TEST_F(GlesAppFramesEgl, ADispatchsJobCarriesItsWorkGroupAndGroupCounts)
{
    static const char kCompute[] =
        "#version 310 es\n"
        "layout(local_size_x = 8, local_size_y = 8) in;\n"
        "layout(std430, binding = 0) buffer Values { uint values[]; };\n"
        "void main() { values[gl_WorkGroupID.x * 64u + gl_LocalInvocationIndex] = gl_LocalInvocationIndex; }\n";
    const GLuint program = Program({{GL_COMPUTE_SHADER, kCompute}});
    ASSERT_NE(0u, program);
    L.glUseProgram(program);
    GLuint buffer = 0;
    L.glGenBuffers(1, &buffer);
    L.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
    L.glBufferData(GL_SHADER_STORAGE_BUFFER, 100 * 64 * sizeof(uint32_t), nullptr, GL_DYNAMIC_DRAW);
    KmdJobRecorder<RanCompute> ran(CopyRanCompute);
    testing::internal::CaptureStderr();
    L.glDispatchCompute(100, 1, 1);
    WaitForFence();
    const std::string log = testing::internal::GetCapturedStderr();
    ExpectCleanRun(log);
    const std::vector<RanCompute> jobs = ran.All();
    ASSERT_EQ(1u, jobs.size());
    const cstate_cjd& cjd = jobs[0].cjd;
    EXPECT_EQ(CSTATE_JOB_TYPE_COMPUTE, gles_block_load(cjd, CSTATE_CJD_JOB_TYPE));
    EXPECT_EQ(3u, gles_block_load(cjd, CSTATE_CJD_WORKGROUP_YSPLIT));
    EXPECT_EQ(6u, gles_block_load(cjd, CSTATE_CJD_WORKGROUP_ZSPLIT));
    EXPECT_EQ(13u, gles_block_load(cjd, CSTATE_CJD_JOB_XSPLIT));
    EXPECT_EQ(20u, gles_block_load(cjd, CSTATE_CJD_JOB_YSPLIT));
    EXPECT_EQ(20u, gles_block_load(cjd, CSTATE_CJD_JOB_ZSPLIT));
    EXPECT_EQ(63u, gles_block_load(cjd, CSTATE_CJD_END_INVOCATION_ID));
    EXPECT_EQ(63u | 99ull << 13, cstate_test::JobDimensions(cjd));
    EXPECT_EQ(0u, gles_block_load(cjd, CSTATE_CJD_GLOBAL_OFFSET_ID));
    EXPECT_EQ(100u, jobs[0].groups[0]);
    EXPECT_EQ(1u, jobs[0].groups[1]);
    EXPECT_EQ(1u, jobs[0].groups[2]);
    L.glDeleteBuffers(1, &buffer);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// An adaptive-shading rate pass over a 1920 x 1080 colour attachment
// reaches the device as one compute job: 8-pixel regions make a 240 x 135
// grid, which a rate dispatch covers with 120 x 34 work groups (each group
// takes 2 x 4 regions); 16-pixel regions make 120 x 67, again 120 x 34.
TEST_F(GlesAppFramesEgl, AnAdaptiveRatePassRunsOneComputeJobOverTheRegionGrid)
{
    GLuint colour = 0;
    L.glGenTextures(1, &colour);
    L.glBindTexture(GL_TEXTURE_2D, colour);
    L.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 1920, 1080);
    GLuint framebuffer = 0;
    L.glGenFramebuffers(1, &framebuffer);
    L.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    L.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    const struct {
        GLint region;
        uint32_t groups[3];
    } passes[] = {{8, {120, 34, 1}}, {16, {120, 34, 1}}};
    for (const auto& pass : passes) {
        SCOPED_TRACE(pass.region);
        L.glAdaptiveShadingRegionSize(pass.region, pass.region);
        KmdJobRecorder<RanCompute> ran(CopyRanCompute);
        gles_adaptive_dispatch_params params = {};
        params.sensitivity = 1.0f;
        testing::internal::CaptureStderr();
        L.glDispatchAdaptiveShadingCompute(&params);
        WaitForFence();
        const std::string log = testing::internal::GetCapturedStderr();
        ExpectCleanRun(log);
        const std::vector<RanCompute> jobs = ran.All();
        ASSERT_EQ(1u, jobs.size());
        EXPECT_EQ(pass.groups[0], jobs[0].groups[0]);
        EXPECT_EQ(pass.groups[1], jobs[0].groups[1]);
        EXPECT_EQ(pass.groups[2], jobs[0].groups[2]);
    }
    L.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    L.glDeleteFramebuffers(1, &framebuffer);
    L.glDeleteTextures(1, &colour);
}

// A reprojection reads the statistics of an earlier statistics pass: after
// a rate pass alone (the framebuffer's size known, no statistics yet) it
// runs nothing and reports no error; after a statistics pass over a
// 1920 x 1080 attachment it runs the reprojection and the smoothing, each
// over the 240 x 135 grid in 8 x 8 tiles (30 x 17 work groups).
TEST_F(GlesAppFramesEgl, AReprojectionRunsOnlyOnceAStatisticsPassHasRun)
{
    GLuint textures[2] = {};
    L.glGenTextures(2, textures);
    L.glBindTexture(GL_TEXTURE_2D, textures[0]);
    L.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 1920, 1080);
    L.glBindTexture(GL_TEXTURE_2D, textures[1]);
    L.glTexStorage2D(GL_TEXTURE_2D, 1, GL_R32F, 1920, 1080);
    GLuint framebuffer = 0;
    L.glGenFramebuffers(1, &framebuffer);
    L.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    L.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[0], 0);
    L.glAdaptiveShadingRegionSize(8, 8);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    gles_adaptive_dispatch_params rate = {};
    rate.sensitivity = 1.0f;
    gles_adaptive_dispatch_params statistics = rate;
    statistics.statistics = 1;
    statistics.depth_texture = textures[1];
    const auto run = [&](void (*dispatch)(const gles_adaptive_dispatch_params*),
                         const gles_adaptive_dispatch_params& params) {
        KmdJobRecorder<RanCompute> ran(CopyRanCompute);
        dispatch(&params);
        WaitForFence();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        ExpectNoQueueFault();
        return ran.All();
    };
    ASSERT_EQ(1u, run(L.glDispatchAdaptiveShadingCompute, rate).size()) << "the rate pass";
    EXPECT_EQ(0u, run(L.glDispatchAdaptiveShadingReproject, rate).size()) << "no statistics to reproject yet";
    ASSERT_EQ(1u, run(L.glDispatchAdaptiveShadingCompute, statistics).size()) << "the statistics pass";
    const std::vector<RanCompute> jobs = run(L.glDispatchAdaptiveShadingReproject, statistics);
    ASSERT_EQ(2u, jobs.size()) << "the reprojection and the smoothing";
    for (const RanCompute& job : jobs) {
        EXPECT_EQ(30u, job.groups[0]);
        EXPECT_EQ(17u, job.groups[1]);
        EXPECT_EQ(1u, job.groups[2]);
    }
    L.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    L.glDeleteFramebuffers(1, &framebuffer);
    L.glDeleteTextures(2, textures);
}

// Attributes in client memory, drawn with indices from client memory and
// from an element buffer at an offset: the draw copies the vertices its
// indices reach into the frame, the job reads its indices where they lie
// (the element buffer's from the offset on), and the device runs the
// frame.  An array draw after them names no indices.
TEST_F(GlesAppFramesEgl, ClientAttributesAndIndicesRunFromTheirUploadedCopies)
{
    static const char kTwoInputs[] =
        "#version 300 es\n"
        "layout(location = 0) in vec4 position;\n"
        "layout(location = 1) in vec4 tint;\n"
        "out vec4 shade;\n"
        "void main() { gl_Position = position; shade = tint; }\n";
    const GLuint program = Program({{GL_VERTEX_SHADER, kTwoInputs}, {GL_FRAGMENT_SHADER, kFragment}});
    ASSERT_NE(0u, program);
    L.glUseProgram(program);
    // One interleaved client array: a position and an 8-bit colour.
    struct Vertex {
        float position[4];
        uint8_t tint[4];
    };
    Vertex vertices[6];
    for (uint32_t v = 0; v < 6; ++v) {
        for (uint32_t c = 0; c < 4; ++c) {
            vertices[v].position[c] = static_cast<float>(v * 4 + c) / 32.0f;
            vertices[v].tint[c] = static_cast<uint8_t>(v * 16 + c);
        }
    }
    L.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, sizeof(Vertex), vertices[0].position);
    L.glVertexAttribPointer(1, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex), vertices[0].tint);
    L.glEnableVertexAttribArray(0);
    L.glEnableVertexAttribArray(1);
    // Vertices 1 to 4 are drawn; 0 and 5 are not.  The element buffer
    // holds two indices before the drawn ones.
    const uint16_t indices[6] = {1, 2, 3, 3, 2, 4};
    const uint16_t stored[8] = {5, 0, 1, 2, 3, 3, 2, 4};
    GLuint elements = 0;
    L.glGenBuffers(1, &elements);
    const struct {
        const char* what;
        GLuint buffer;
        const void* indices;
    } cases[] = {
        {"client indices", 0, indices},
        {"element buffer at an offset", elements, reinterpret_cast<const void*>(2 * sizeof(uint16_t))},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        L.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, k.buffer);
        if (k.buffer != 0) {
            L.glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(stored), stored, GL_STATIC_DRAW);
        }
        const uint64_t before = JobsRun();
        testing::internal::CaptureStderr();
        L.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        L.glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, k.indices);
        const DrawJob draw = LastDraw();
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        const DrawJob arrays = LastDraw();
        ASSERT_NE(0u, draw.address);
        // The indices as the job reads them.
        ASSERT_NE(0u, draw.index_address);
        EXPECT_GE(draw.index_bytes, sizeof(indices));
        EXPECT_EQ(0, memcmp(reinterpret_cast<const void*>(draw.index_address + draw.first_index * sizeof(uint16_t)),
                            indices, sizeof(indices)));
        EXPECT_EQ(0u, arrays.index_address);
        EXPECT_EQ(0u, arrays.index_bytes);
        // The vertices the indices reach, where the job's stream reads
        // them: a copy, not the client's memory.
        ASSERT_NE(0u, draw.vertex_table);
        const uint64_t stream = StreamAddress(draw.first_vertex_buffer);
        ASSERT_NE(0u, stream);
        EXPECT_NE(reinterpret_cast<uint64_t>(vertices), stream);
        EXPECT_EQ(0, memcmp(reinterpret_cast<const void*>(stream + sizeof(Vertex)), &vertices[1], 4 * sizeof(Vertex)));
        ASSERT_NO_FATAL_FAILURE(EndFrame());
        const std::string log = testing::internal::GetCapturedStderr();

        ExpectCleanRun(log);
        const std::vector<KmdModelJob> ran = JobsSince(before);
        const auto binning = std::find_if(ran.begin(), ran.end(), [&](const KmdModelJob& job) {
            return job.type == Kmd::GLES_JOB_BINNING && job.address == draw.address;
        });
        ASSERT_NE(ran.end(), binning) << "the draw's binning job ran";
        EXPECT_EQ(draw.vertex_table, Followed(*binning, Kmd::CP_POINTER_BINNING_VERTEX_BUFFERS));
        const auto render = std::find_if(binning, ran.end(), [](const KmdModelJob& job) {
            return job.type == Kmd::GLES_JOB_RENDER;
        });
        EXPECT_NE(ran.end(), render) << "the frame's render job ran after the binning job";
    }
    L.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    L.glDeleteBuffers(1, &elements);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// What the jobs of a geometry draw carried, copied while each ran: the
// counter patch's input words, counter source and counters as the FCP
// left them; each DMA job's copies; the binning job's vertex count.
struct RanGeometry {
    uint32_t type = 0;
    uint64_t address = 0;
    uint32_t fcp_program = 0;
    uint32_t input[3] = {};
    uint64_t source_primitives = 0;
    uint32_t counters[5] = {};
    uint32_t copies = 0;
    uint64_t copy_source[8] = {};
    uint64_t copy_destination[8] = {};
    uint32_t copy_bytes[8] = {};
    // The vertex programs a binning job ran, and its vertex count.
    uint64_t binning_program = 0;
    uint64_t vertex_program = 0;
    uint32_t vertex_count = 0;
};

// The FCP operation the geometry counter patch runs.
constexpr uint32_t kGeometryCountersProgram = 5;

bool CopyRanGeometry(const KmdModelJob* job, RanGeometry* seen)
{
    seen->type = job->type;
    seen->address = job->address;
    seen->fcp_program = job->fcpProgram;
    seen->binning_program = Followed(*job, Kmd::CP_POINTER_BINNING_VERTEX_PROGRAM);
    seen->vertex_program = Followed(*job, Kmd::CP_POINTER_VERTEX_PROGRAM);
    const auto* header = reinterpret_cast<const uint8_t*>(job->address);
    if (job->type == Kmd::GLES_JOB_BINNING && header != nullptr) {
        static_assert(CSTATE_BJD_VERTEX_COUNT.first % 8 == 0 && CSTATE_BJD_VERTEX_COUNT.width == 32);
        memcpy(&seen->vertex_count, header + CSTATE_BJD_VERTEX_COUNT.first / 8, sizeof(seen->vertex_count));
    }
    if (job->type != Kmd::GLES_JOB_NULL || header == nullptr) {
        return true;
    }
    if (cstate_field_load(header, CSTATE_FCP_CMD_TYPE) == 1) {
        const auto* commands =
            reinterpret_cast<const uint8_t*>(cstate_field_load(header, CSTATE_FCP_DMA_CMD_ADDR) * 16);
        seen->copies = static_cast<uint32_t>(cstate_field_load(header, CSTATE_FCP_NUM_DMA)) + 1;
        for (uint32_t i = 0; i < seen->copies && i < 8; ++i) {
            const uint8_t* command = commands + i * CSTATE_DMA_CMD_BYTES;
            seen->copy_source[i] = cstate_field_load(command, CSTATE_DMA_SRC_ADDR);
            seen->copy_destination[i] = cstate_field_load(command, CSTATE_DMA_DST_ADDR);
            seen->copy_bytes[i] = static_cast<uint32_t>(cstate_field_load(command, CSTATE_DMA_SIZE)) + 1;
        }
        return true;
    }
    if (job->fcpProgram != kGeometryCountersProgram) {
        return true;
    }
    const auto* table = static_cast<const uint8_t*>(
        cstate_desc_follow(header, static_cast<uint32_t>(cstate_field_load(header, CSTATE_FCP_CSHARP_ADDR))));
    const auto entry = [table](uint32_t i) {
        return reinterpret_cast<const void*>(cstate_field_load(table + i * CSTATE_FCP_CSHARP_BYTES,
                                                               CSTATE_FCPCS_ADDRESS));
    };
    memcpy(seen->input, entry(0), sizeof(seen->input));
    memcpy(&seen->source_primitives, static_cast<const uint8_t*>(entry(1)) + CSTATE_GEOMETRY_SOURCE_PRIMITIVES,
           sizeof(seen->source_primitives));
    memcpy(seen->counters, entry(2), sizeof(seen->counters));
    return true;
}

// A VS+GS+FS program drawn as an application draws it, through an
// indirect command of three instances and directly: the geometry stage
// runs as one compute pass behind the counter patch and a cache flush, and
// the rendering draw of its output follows with its vertex count copied
// from the patch's counters, binning with the program's slot-6 executable
// and rasterising with its slot-7 one.  The patch reads the stage's
// maximum output vertices, their room per output primitive and the draw's
// instance count (an indirect draw's copied from its command on the GPU),
// and the primitives the draw's binning job counted.
TEST_F(GlesAppFramesEgl, AGeometryProgramsDrawRunsItsPassAndItsRenderingDraw)
{
    static const char kGeometryVertex[] =
        "#version 320 es\n"
        "layout(location = 0) in vec4 position;\n"
        "void main() { gl_Position = position; }\n";
    static const char kGeometry[] =
        "#version 320 es\n"
        "layout(triangles) in;\n"
        "layout(triangle_strip, max_vertices = 3) out;\n"
        "void main() {\n"
        "    for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position; EmitVertex(); }\n"
        "    EndPrimitive();\n"
        "}\n";
    static const char kGeometryFragment[] =
        "#version 320 es\n"
        "precision mediump float;\n"
        "layout(location = 0) out vec4 colour;\n"
        "void main() { colour = vec4(1.0, 0.5, 0.25, 1.0); }\n";
    const GLuint program = Program({{GL_VERTEX_SHADER, kGeometryVertex}, {GL_GEOMETRY_SHADER, kGeometry},
                                 {GL_FRAGMENT_SHADER, kGeometryFragment}});
    ASSERT_NE(0u, program);
    L.glUseProgram(program);
    GLuint array = 0;
    GLuint buffers[2] = {};
    L.glGenVertexArrays(1, &array);
    L.glBindVertexArray(array);
    L.glGenBuffers(2, buffers);
    L.glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    L.glBufferData(GL_ARRAY_BUFFER, sizeof(kTriangle), kTriangle, GL_STATIC_DRAW);
    L.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    L.glEnableVertexAttribArray(0);
    // count, instance count, first, base instance: three instances, where
    // the counts an indirect draw passes the CPU checks make two
    const GLuint command[4] = {3, 3, 0, 0};
    L.glBindBuffer(GL_DRAW_INDIRECT_BUFFER, buffers[1]);
    L.glBufferData(GL_DRAW_INDIRECT_BUFFER, sizeof(command), command, GL_STATIC_DRAW);

    struct Case {
        const char* name;
        bool indirect;
        uint32_t instances;
    };
    // The direct draw follows the indirect one: it must not copy from the
    // command the earlier draw left behind.
    for (const Case& c : {Case{"indirect", true, 3}, Case{"direct", false, 1}}) {
        SCOPED_TRACE(c.name);
        KmdJobRecorder<RanGeometry> recorder(CopyRanGeometry);
        testing::internal::CaptureStderr();
        L.glClear(GL_COLOR_BUFFER_BIT);
        if (c.indirect) {
            L.glDrawArraysIndirect(GL_TRIANGLES, nullptr);
        } else {
            L.glDrawArrays(GL_TRIANGLES, 0, 3);
        }
        const GLenum drawn = L.glGetError();
        ASSERT_NO_FATAL_FAILURE(EndFrame());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), drawn);
        EXPECT_EQ(std::string::npos, log.find("ERROR")) << log;
        ExpectNoQueueFault();
        const std::vector<RanGeometry> ran = recorder.All();
        const auto next = [&ran](std::vector<RanGeometry>::const_iterator from, auto is) {
            return std::find_if(from, ran.end(), is);
        };
        const auto patch = next(ran.begin(), [](const RanGeometry& job) {
            return job.fcp_program == kGeometryCountersProgram;
        });
        ASSERT_NE(ran.end(), patch) << "the counter patch ran";
        EXPECT_EQ(3u, patch->input[0]) << "the stage's maximum output vertices";
        EXPECT_EQ(2u, patch->input[1]) << "room for twice the one invocation's vertices, without a layout record";
        EXPECT_EQ(c.instances, patch->input[2]);
        // The source holds what the draw's binning job counted on the GPU
        // (an indirect draw's from its command), one triangle an instance.
        EXPECT_EQ(c.instances, patch->source_primitives);
        EXPECT_EQ(1u, patch->counters[CSTATE_GEOMETRY_COUNT_PRIMITIVES / 4]) << "primitives per instance";
        EXPECT_EQ(3u * 2u * c.instances, patch->counters[CSTATE_GEOMETRY_COUNT_RENDER / 4])
            << "the rendering draw's vertex count";
        // Only the indirect draw copies its instance count, ahead of the patch.
        const auto pending = std::find_if(ran.begin(), patch, [](const RanGeometry& job) {
            return job.copies == 1 && job.copy_bytes[0] == 4 && job.copy_source[0] != 0 &&
                   (job.copy_destination[0] & 15) == CSTATE_GEOMETRY_INPUT_INSTANCES;
        });
        EXPECT_EQ(c.indirect, pending != patch);
        const auto pass = next(patch, [](const RanGeometry& job) { return job.type == Kmd::GLES_JOB_COMPUTE; });
        ASSERT_NE(ran.end(), pass) << "the geometry pass ran after its patch";
        // The pass takes its work count from the patch's counters.
        const auto work = std::find_if(patch, pass, [&pass](const RanGeometry& job) {
            return job.copies != 0 && job.copy_destination[0] == pass->address + CSTATE_GEOMETRY_JOB_WORK_COUNT;
        });
        ASSERT_NE(pass, work) << "the pass's builtins were copied before it ran";
        const uint64_t counters = work->copy_source[0] - CSTATE_GEOMETRY_COUNT_WORK;
        const auto flush = next(pass, [](const RanGeometry& job) { return job.type == Kmd::GLES_JOB_CACHE_FLUSH; });
        ASSERT_NE(ran.end(), flush) << "a cache flush follows the pass";
        const auto binning = next(flush, [](const RanGeometry& job) { return job.type == Kmd::GLES_JOB_BINNING; });
        ASSERT_NE(ran.end(), binning) << "the rendering draw ran after the pass";
        const auto count = std::find_if(flush, binning, [&](const RanGeometry& job) {
            return job.copies == 1 && job.copy_source[0] == counters + CSTATE_GEOMETRY_COUNT_RENDER &&
                   job.copy_destination[0] == binning->address + CSTATE_BJD_VERTEX_COUNT.first / 8 &&
                   job.copy_bytes[0] == 4;
        });
        EXPECT_NE(binning, count) << "the rendering draw's vertex count comes from the counters";
        EXPECT_EQ(3u * 2u * c.instances, binning->vertex_count);
        // The draw of the stage's output runs the geometry program's
        // slot-6 executable as it bins and its slot-7 one as it rasterises.
        const cpom_linked_program* linked = gl->programs.current.linked->linked;
        const cpom_variant_entry* emulation[2] = {
            cstate_first_variant(linked->executables[CPOM_STAGE_SLOT_AUX6]),
            cstate_first_variant(linked->executables[CPOM_STAGE_SLOT_AUX7])};
        ASSERT_NE(nullptr, emulation[0]);
        ASSERT_NE(nullptr, emulation[1]);
        EXPECT_NE(0u, emulation[0]->variant->code_address);
        EXPECT_NE(emulation[0]->variant->code_address, emulation[1]->variant->code_address);
        EXPECT_EQ(emulation[0]->variant->code_address, binning->binning_program);
        EXPECT_EQ(emulation[1]->variant->code_address, binning->vertex_program);
        EXPECT_NE(ran.end(), next(binning, [](const RanGeometry& job) { return job.type == Kmd::GLES_JOB_RENDER; }));
    }
    L.glDeleteBuffers(2, buffers);
    L.glDeleteVertexArrays(1, &array);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// A geometry draw whose stage gives its output primitives no room (a
// stage of no invocations, set by hand) cannot be bounded by the counter
// patch: it runs as three passes, the two auxiliary ones and then the
// geometry pass, each behind a cache flush (a program lacking an
// auxiliary pass's code runs one pass, as before), and the vertex count their
// last pass writes into the counters is copied into the rendering draw's
// job after them.
TEST_F(GlesAppFramesEgl, AnUnboundedGeometryDrawRunsThreePassesAndPatchesItsCount)
{
    static const char kGeometryVertex[] =
        "#version 320 es\n"
        "layout(location = 0) in vec4 position;\n"
        "void main() { gl_Position = position; }\n";
    static const char kGeometry[] =
        "#version 320 es\n"
        "layout(triangles) in;\n"
        "layout(triangle_strip, max_vertices = 3) out;\n"
        "void main() {\n"
        "    for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position; EmitVertex(); }\n"
        "    EndPrimitive();\n"
        "}\n";
    static const char kGeometryFragment[] =
        "#version 320 es\n"
        "precision mediump float;\n"
        "layout(location = 0) out vec4 colour;\n"
        "void main() { colour = vec4(1.0, 0.5, 0.25, 1.0); }\n";
    const GLuint program = Program({{GL_VERTEX_SHADER, kGeometryVertex}, {GL_GEOMETRY_SHADER, kGeometry},
                                 {GL_FRAGMENT_SHADER, kGeometryFragment}});
    ASSERT_NE(0u, program);
    L.glUseProgram(program);
    cpom_linked_program* linked = gl->programs.current.linked->linked;
    ASSERT_NE(nullptr, linked->executables[CPOM_STAGE_GEOMETRY]);
    // The compiler builds the first auxiliary pass's code and leaves the
    // second's empty: the first stands in for both.
    ASSERT_NE(nullptr, cstate_first_variant(linked->executables[CPOM_STAGE_SLOT_AUX8]));
    cpom_stage_executable* second = linked->executables[CPOM_STAGE_SLOT_AUX9];
    linked->executables[CPOM_STAGE_SLOT_AUX9] = linked->executables[CPOM_STAGE_SLOT_AUX8];
    const uint16_t invocations = linked->geometry_first_word;
    linked->geometry_first_word = 0;
    GLuint array = 0;
    GLuint buffer = 0;
    BindAttributeBuffer(kTriangle, sizeof(kTriangle), &array, &buffer);

    KmdJobRecorder<RanGeometry> recorder(CopyRanGeometry);
    testing::internal::CaptureStderr();
    L.glClear(GL_COLOR_BUFFER_BIT);
    L.glDrawArrays(GL_TRIANGLES, 0, 3);
    const GLenum drawn = L.glGetError();
    EndFrame();
    const std::string log = testing::internal::GetCapturedStderr();
    linked->executables[CPOM_STAGE_SLOT_AUX9] = second;
    linked->geometry_first_word = invocations;
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), drawn);
    EXPECT_EQ(std::string::npos, log.find("ERROR")) << log;
    ExpectNoQueueFault();
    const std::vector<RanGeometry> ran = recorder.All();
    using Iterator = std::vector<RanGeometry>::const_iterator;
    const auto next = [&ran](Iterator from, uint32_t type) {
        return std::find_if(from, ran.end(), [type](const RanGeometry& job) { return job.type == type; });
    };
    const auto copies_to = [](const RanGeometry& job, uint64_t destination) {
        for (uint32_t i = 0; i < job.copies && i < 8; ++i) {
            if (job.copy_destination[i] == destination) {
                return job.copy_source[i];
            }
        }
        return uint64_t{0};
    };
    const auto patch = std::find_if(ran.begin(), ran.end(), [](const RanGeometry& job) {
        return job.fcp_program == kGeometryCountersProgram;
    });
    ASSERT_NE(ran.end(), patch) << "the counter patch ran";
    EXPECT_EQ(0u, patch->input[1]) << "no room: the patch bounds nothing";
    // Three passes, each followed by a cache flush.
    Iterator passes[3];
    Iterator at = patch;
    for (Iterator& pass : passes) {
        pass = next(at, Kmd::GLES_JOB_COMPUTE);
        ASSERT_NE(ran.end(), pass) << "pass " << (&pass - passes);
        at = next(pass, Kmd::GLES_JOB_CACHE_FLUSH);
        ASSERT_NE(ran.end(), at) << "a cache flush follows pass " << (&pass - passes);
    }
    EXPECT_EQ(ran.end(), next(at, Kmd::GLES_JOB_COMPUTE)) << "no fourth pass";
    const uint64_t geometry = passes[2]->address;
    EXPECT_EQ(geometry + 768, passes[0]->address) << "the first auxiliary pass's record runs first";
    EXPECT_EQ(geometry + 1536, passes[1]->address) << "then the second's";
    // The passes take their work counts from the counters, before they run.
    uint64_t counters = 0;
    for (auto job = patch; job != passes[0] && counters == 0; ++job) {
        counters = copies_to(*job, geometry + CSTATE_GEOMETRY_JOB_WORK_COUNT);
    }
    ASSERT_NE(0u, counters) << "the geometry pass's work count was copied before the passes";
    counters -= CSTATE_GEOMETRY_COUNT_WORK;
    const auto binning = next(at, Kmd::GLES_JOB_BINNING);
    ASSERT_NE(ran.end(), binning) << "the rendering draw ran after the passes";
    const uint64_t vertex_count = binning->address + CSTATE_BJD_VERTEX_COUNT.first / 8;
    const auto count = std::find_if(at, binning, [&](const RanGeometry& job) {
        return job.copies == 1 && job.copy_bytes[0] == 4 && job.copy_destination[0] == vertex_count;
    });
    ASSERT_NE(binning, count) << "the count is patched into the rendering draw after the last pass";
    EXPECT_EQ(counters + CSTATE_GEOMETRY_COUNT_RENDER, count->copy_source[0]) << "from the counter the passes write";
    for (auto job = ran.begin(); job != at; ++job) {
        EXPECT_EQ(0u, copies_to(*job, vertex_count)) << "nothing writes the count before the passes have run";
    }
    L.glDeleteBuffers(1, &buffer);
    L.glDeleteVertexArrays(1, &array);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// The pipeline state a tessellated draw's binning job ran with.
struct RanTessellation {
    uint64_t address = 0;
    bool has_pso = false;
    cstate_pso pso{};
};

bool CopyRanTessellation(const KmdModelJob* job, RanTessellation* seen)
{
    if (job->type != Kmd::GLES_JOB_BINNING) {
        return false;
    }
    seen->address = job->address;
    const uint64_t pso = Followed(*job, Kmd::CP_POINTER_PSO);
    if (pso != 0) {
        // The emulated device's addresses are the driver's own.
        memcpy(&seen->pso, reinterpret_cast<const void*>(static_cast<uintptr_t>(pso)), sizeof(seen->pso));
        seen->has_pso = true;
    }
    return true;
}

// A vertex, control, evaluation and fragment program drawn as patches of
// three: the binning job runs the control stage's own descriptor (its code
// on, its three output points, the draw's three input points) and the
// tessellator set from the evaluation stage's layout (quads,
// fractional-odd spacing, counter-clockwise order, point mode).
TEST_F(GlesAppFramesEgl, ATessellatedDrawRunsItsControlStageAndTessellatorLayout)
{
    static const char kTessVertex[] =
        "#version 320 es\n"
        "layout(location = 0) in vec4 position;\n"
        "void main() { gl_Position = position; }\n";
    static const char kControl[] =
        "#version 320 es\n"
        "layout(vertices = 3) out;\n"
        "void main() {\n"
        "    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
        "    gl_TessLevelInner[0] = 2.0; gl_TessLevelInner[1] = 2.0;\n"
        "    for (int i = 0; i < 4; ++i) { gl_TessLevelOuter[i] = 2.0; }\n"
        "}\n";
    static const char kEvaluation[] =
        "#version 320 es\n"
        "layout(quads, fractional_odd_spacing, ccw, point_mode) in;\n"
        "void main() {\n"
        "    gl_Position = mix(gl_in[0].gl_Position, gl_in[1].gl_Position, gl_TessCoord.x) +\n"
        "                  gl_TessCoord.y * gl_in[2].gl_Position;\n"
        "}\n";
    static const char kTessFragment[] =
        "#version 320 es\n"
        "precision mediump float;\n"
        "layout(location = 0) out vec4 colour;\n"
        "void main() { colour = vec4(0.25, 0.5, 1.0, 1.0); }\n";
    const GLuint program = Program({{GL_VERTEX_SHADER, kTessVertex}, {GL_TESS_CONTROL_SHADER, kControl},
                                 {GL_TESS_EVALUATION_SHADER, kEvaluation}, {GL_FRAGMENT_SHADER, kTessFragment}});
    ASSERT_NE(0u, program);
    L.glUseProgram(program);
    GLuint array = 0;
    GLuint buffer = 0;
    BindAttributeBuffer(kTriangle, sizeof(kTriangle), &array, &buffer);
    L.glPatchParameteri(GL_PATCH_VERTICES, 3);

    // The descriptor the control stage's code carries.
    const cpom_linked_program* linked = gl->programs.current.linked->linked;
    const cpom_variant_entry* control = cstate_first_variant(linked->executables[CPOM_STAGE_TESS_CONTROL]);
    ASSERT_NE(nullptr, control);
    ASSERT_NE(nullptr, control->tables);
    ASSERT_NE(nullptr, control->tables->control);
    cstate_tcsd expected{};
    cpom_executable_copy_props_d(control, expected.bytes);
    ASSERT_EQ(1u, gles_block_load(expected, CSTATE_TCSD_TCS_ON));

    KmdJobRecorder<RanTessellation> recorder(CopyRanTessellation);
    testing::internal::CaptureStderr();
    L.glClear(GL_COLOR_BUFFER_BIT);
    L.glDrawArrays(GL_PATCHES, 0, 3);
    const GLenum error = L.glGetError();
    const DrawJob draw = LastDraw();
    ASSERT_NO_FATAL_FAILURE(EndFrame());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), error);
    EXPECT_EQ(std::string::npos, log.find("ERROR")) << log;
    ExpectNoQueueFault();
    ASSERT_NE(0u, draw.address) << "the draw built its binning job";
    const std::vector<RanTessellation> seen = recorder.All();
    const auto ran = std::find_if(seen.begin(), seen.end(),
                                  [&](const RanTessellation& job) { return job.address == draw.address; });
    ASSERT_NE(seen.end(), ran) << "the draw's binning job ran";
    ASSERT_TRUE(ran->has_pso);
    cstate_pso pso = ran->pso;
    const auto& tcsd = *cstate_pso_part<cstate_tcsd>(&pso, CSTATE_PSO_TCSD_BYTE);
    const auto& tess = *cstate_pso_part<cstate_tess>(&pso, CSTATE_PSO_TESS_BYTE);
    EXPECT_EQ(CSTATE_TOPOLOGY_PATCH_LIST, gles_block_load(pso, CSTATE_PSO_TOPOLOGY));
    cstate_tcsd with_inputs = expected;
    gles_block_store(with_inputs, CSTATE_TCSD_NUM_ICPS, 2);
    EXPECT_EQ(0, memcmp(with_inputs.bytes, tcsd.bytes, sizeof(tcsd.bytes))) << "the control stage's own descriptor";
    EXPECT_EQ(1u, gles_block_load(pso, CSTATE_PSO_TCS_ENABLE));
    EXPECT_EQ(2u, gles_block_load(tcsd, CSTATE_TCSD_NUM_OCPS));
    struct Field {
        const char* name;
        gles_block_field<cstate_tess> field;
        uint32_t value;
    };
    for (const Field& f : {Field{"TessOn", CSTATE_TESS_TESS_ON, 1}, Field{"PatchTopology", CSTATE_TESS_PATCH_TOPOLOGY, 1},
                           Field{"VertexOrder", CSTATE_TESS_VERTEX_ORDER, 1}, Field{"PointMode", CSTATE_TESS_POINT_MODE, 1},
                           Field{"Spacing", CSTATE_TESS_SPACING, 2}, Field{"PatchNum", CSTATE_TESS_PATCH_NUM, 9}}) {
        EXPECT_EQ(f.value, gles_block_load(tess, f.field)) << f.name;
    }
    L.glDeleteBuffers(1, &buffer);
    L.glDeleteVertexArrays(1, &array);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

// Alpha to coverage turns on for a draw with GL_SAMPLE_ALPHA_TO_COVERAGE
// enabled, into a framebuffer of more than one sample, of a fragment stage
// that writes colour output 0 (whose alpha gives the coverage); each of
// the three missing leaves it off in the depth-stencil descriptor the
// device reads.
TEST_F(GlesAppFramesEgl, AlphaToCoverageNeedsTheSwitchSamplesAndAColourZero)
{
    static const char kColourOne[] =
        "#version 300 es\n"
        "precision mediump float;\n"
        "in vec4 shade;\n"
        "layout(location = 1) out vec4 colour;\n"
        "void main() { colour = shade; }\n";
    const GLuint writes_zero = Program({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kFragment}});
    const GLuint writes_one = Program({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kColourOne}});
    ASSERT_NE(0u, writes_zero);
    ASSERT_NE(0u, writes_one);
    GLuint array = 0;
    GLuint buffer = 0;
    BindAttributeBuffer(kTriangle, sizeof(kTriangle), &array, &buffer);
    // Colour and depth, four samples and one: a draw that writes no colour
    // still runs for its depth.
    GLuint renderbuffers[4] = {};
    GLuint fbos[2] = {};
    L.glGenRenderbuffers(4, renderbuffers);
    L.glGenFramebuffers(2, fbos);
    for (uint32_t i = 0; i < 2; ++i) {
        const GLsizei samples = i == 0 ? 4 : 0;
        L.glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers[2 * i]);
        L.glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA8, kWidth, kHeight);
        L.glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers[2 * i + 1]);
        L.glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH_COMPONENT24, kWidth, kHeight);
        L.glBindFramebuffer(GL_FRAMEBUFFER, fbos[i]);
        L.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffers[2 * i]);
        L.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, renderbuffers[2 * i + 1]);
        ASSERT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), L.glCheckFramebufferStatus(GL_FRAMEBUFFER));
    }
    L.glEnable(GL_DEPTH_TEST);
    struct Case {
        const char* what;
        bool enabled;
        bool multisampled;
        bool colour_zero;
        uint32_t want;
    };
    const Case cases[] = {
        {"all three", true, true, true, 1},
        {"switched off", false, true, true, 0},
        {"one sample", true, false, true, 0},
        {"no colour output 0", true, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        L.glBindFramebuffer(GL_FRAMEBUFFER, fbos[c.multisampled ? 0 : 1]);
        L.glViewport(0, 0, kWidth, kHeight);
        L.glUseProgram(c.colour_zero ? writes_zero : writes_one);
        if (c.enabled) {
            L.glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
        } else {
            L.glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
        }
        KmdJobRecorder<RanTessellation> recorder(CopyRanTessellation);
        testing::internal::CaptureStderr();
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        const GLenum error = L.glGetError();
        const DrawJob draw = LastDraw();
        WaitForFence();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), error);
        EXPECT_EQ(std::string::npos, log.find("ERROR")) << log;
        ExpectNoQueueFault();
        ASSERT_NE(0u, draw.address) << "the draw built its binning job";
        const std::vector<RanTessellation> seen = recorder.All();
        const auto ran = std::find_if(seen.begin(), seen.end(),
                                      [&](const RanTessellation& job) { return job.address == draw.address; });
        ASSERT_NE(seen.end(), ran) << "the draw's binning job ran";
        ASSERT_TRUE(ran->has_pso);
        cstate_pso pso = ran->pso;
        const auto& dsd = *cstate_pso_part<cstate_dsd>(&pso, CSTATE_PSO_DSD_BYTE);
        EXPECT_EQ(c.want, gles_block_load(dsd, CSTATE_DSD_ALPHA_TO_COVERAGE_ENABLE));
    }
    L.glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    L.glDisable(GL_DEPTH_TEST);
    L.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    L.glDeleteFramebuffers(2, fbos);
    L.glDeleteRenderbuffers(4, renderbuffers);
    L.glDeleteBuffers(1, &buffer);
    L.glDeleteVertexArrays(1, &array);
    L.glUseProgram(0);
    L.glDeleteProgram(writes_zero);
    L.glDeleteProgram(writes_one);
}

// A draw's flush on a loaded machine: the frame before it is still on the
// device, whose completions come late (its queue is held), and every other
// token is taken, so the flush finds none free.  It waits past the patience
// kept for tokens held by nothing in flight, and the wait ends only as the
// device moves on: once the earlier frame completes and gives its tokens
// back the flush submits (no GL_OUT_OF_MEMORY, no "token timeout!", both
// frames run); when the queue faults instead, the flush fails with the
// device and the next frame runs again.
TEST_F(GlesAppFramesEgl, AFlushWithEveryTokenTakenWaitsUntilTheFrameInFlightEnds)
{
    const struct {
        const char* what;
        bool fault;
    } cases[] = {{"the earlier frame completes", false}, {"the device faults", true}};
    cq_context* cq = &gl->driver_context->cq;
    const Triangles t = UseTriangles(1);
    ASSERT_NE(0u, t.program);
    std::vector<uint32_t> queues;
    for (const cq_queue* queue : cq->queues) {
        if (queue != nullptr) {
            queues.push_back(queue->queue_id);
        }
    }
    ASSERT_FALSE(queues.empty());
    auto published_unrun = [&] {
        for (uint32_t queue : queues) {
            uint32_t read = 0;
            uint32_t write = 0;
            if (KmdModelQueueIndices(queue, &read, &write) && read != write) {
                return true;
            }
        }
        return false;
    };
    auto binning_jobs = [](const std::vector<KmdModelJob>& ran) {
        return std::count_if(ran.begin(), ran.end(),
                             [](const KmdModelJob& job) { return job.type == Kmd::GLES_JOB_BINNING; });
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const uint64_t jobs_before = JobsRun();
        testing::internal::CaptureStderr();
        for (uint32_t queue : queues) {
            ASSERT_TRUE(KmdModelPauseQueue(queue, 1));
        }
        L.glClear(GL_COLOR_BUFFER_BIT);
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        L.glFlush();
        EXPECT_TRUE(TestSupport::WaitUntil(published_unrun)) << "the first frame waits on the held queue";
        std::vector<uint32_t> taken;
        for (int32_t token = cq_token_alloc(&cq->tokens); token >= 0; token = cq_token_alloc(&cq->tokens)) {
            taken.push_back(static_cast<uint32_t>(token));
        }

        const uint32_t waits_before = __atomic_load_n(&cq->token_waits, __ATOMIC_ACQUIRE);
        std::atomic<bool> flushed{false};
        std::atomic<bool> waited_past_patience{false};
        std::thread device([&] {
            // More tries than the patience for an idle device allows (1001).
            TestSupport::WaitUntil([&] {
                return flushed.load() ||
                       __atomic_load_n(&cq->token_waits, __ATOMIC_ACQUIRE) - waits_before > 1100;
            });
            waited_past_patience = !flushed.load();
            for (uint32_t queue : queues) {
                if (k.fault) {
                    KmdModelSetQueueFault(queue, 1);
                }
                KmdModelPauseQueue(queue, 0);
            }
        });
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        L.glFlush();
        flushed = true;
        device.join();
        const GLenum flush_error = L.glGetError();
        for (uint32_t token : taken) {
            cq_token_put(&cq->tokens, token);
        }
        L.glFinish();
        const GLenum finish_error = L.glGetError();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(waited_past_patience.load()) << "the flush gave up while a frame was in flight";
        if (!k.fault) {
            EXPECT_EQ(std::string::npos, log.find("token timeout!")) << log;
            EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), flush_error);
            EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), finish_error);
            EXPECT_EQ(std::string::npos, log.find("ERROR")) << log;
            ExpectNoQueueFault();
            EXPECT_EQ(2, binning_jobs(JobsSince(jobs_before))) << "both frames' draws ran";
            continue;
        }
        EXPECT_EQ(static_cast<GLenum>(GL_OUT_OF_MEMORY), flush_error == GL_NO_ERROR ? finish_error : flush_error)
            << "the lost work is reported";
        // The device takes work again.
        const uint64_t after_fault = JobsRun();
        L.glClear(GL_COLOR_BUFFER_BIT);
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        L.glFinish();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        // The frame whose flush waited may run after the fault too.
        EXPECT_LE(1, binning_jobs(JobsSince(after_fault))) << "the next frame's draw ran";
    }
    Delete(t);
}

}  // namespace gles_app_frames_egl_test
