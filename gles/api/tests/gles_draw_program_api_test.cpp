// Draws and dispatches of an ES 3.2 context through the GL entry points
// reach the descriptor builders with what the linked program hands them:
// a stage's uniform block holds the glUniform values the stage reads, and
// a new value gives the next job a new block.  (The vertex stage selects
// no executable variant yet: installation gives it one variant without
// the binning and rendering keys the draw looks for.)  Only the built-in
// uniforms' refresh, which no layer builds yet, is stood in for.
#include <string.h>

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gles/api/gles_entry_rows.h"
#include "gles/api/tests/gles_test_current.h"
#include "gles/cframe/cframe_draw_intake.h"
#include "gles/cstate/cstate_draw_block.h"
#include "gles/cstate/cstate_draw_record.h"
#include "gles/cstate/cstate_job_blocks.h"
#include "gles/cstate/cstate_stage_uniforms.h"
#include "gles/cstate/gles_draw.h"
#include "gles/cstate/gles_program.h"
#include "gles/cstate/gles_uniform.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_draw_program_api_test {
namespace {

using Current = GlesTestCurrent;

// One stage's uniform block as a job named it, with its bytes when the
// job was handed to the frame.
struct Block {
    uint64_t address = 0;
    uint32_t units = 0;
    const uint8_t* memory = nullptr;
    std::vector<uint8_t> bytes;
};
struct Job {
    uint32_t kind = 0;
    Block fragment;
    Block compute;
};
std::vector<Job>* g_jobs = nullptr;
bool g_dispatches = false;  // the jobs are compute jobs

const uint8_t* At(const void* near, uint64_t address)
{
    // Descriptors name the low 32 bits of addresses inside the frame's
    // 4 GiB window.
    return reinterpret_cast<const uint8_t*>((reinterpret_cast<uintptr_t>(near) & ~uintptr_t{0xFFFFFFFF}) |
                                            (address & 0xFFFFFFFF));
}

Block Read(const void* rmu, uint32_t slot)
{
    const cstate_stage_uniform_ref ref = cstate_stage_uniform_block(rmu, slot);
    Block block;
    block.address = ref.address;
    block.units = ref.size_count;
    if (ref.address != 0) {
        block.memory = At(rmu, ref.address);
        block.bytes.assign(block.memory, block.memory + 32 * ref.size_count);
    }
    return block;
}

int RecordJob(cframe_manager* manager, cstate_draw_record* record)
{
    for (uint32_t i = 0; i < record->job_count; ++i) {
        const cstate_job_entry* entry = cstate_draw_record_job(record, static_cast<int32_t>(i));
        const auto* block = static_cast<const uint8_t*>(entry->job);
        if (block == nullptr) {
            continue;
        }
        Job job;
        job.kind = entry->record_kind;
        if (g_dispatches) {
            job.compute = Read(block + CSTATE_COMPUTE_RMU_OFFSET, 0);
        } else {
            // The job's draw call descriptor names its resource mapping.
            const auto* bjd = reinterpret_cast<const cstate_bjd*>(block);
            const auto* dcd = reinterpret_cast<const cstate_dcd*>(At(block, gles_block_load(*bjd, CSTATE_BJD_DCD_PTR)));
            job.fragment = Read(At(block, gles_block_load(*dcd, CSTATE_DCD_RMU_PTR)), 5);
        }
        g_jobs->push_back(std::move(job));
    }
    return cframe_manager_add_job(manager, record);
}

const gles_draw_later_ops& Ops()
{
    static gles_draw_later_ops ops = [] {
        gles_draw_later_register(nullptr);
        gles_draw_later_ops o = gles_draw_later();
        o.prepare_builtin_uniforms = [](gles_context*, gles_draw_call*, const gles_program_view*, uint32_t) {
            return 1;
        };
        o.add_job = RecordJob;
        return o;
    }();
    return ops;
}

const char kVertex[] =
    "#version 310 es\n"
    "uniform vec4 shift;\n"
    "void main() { gl_Position = vec4(float(gl_VertexID), 0.0, 0.0, 1.0) + shift; }\n";
const char kFragment[] =
    "#version 310 es\n"
    "precision highp float;\n"
    "uniform vec4 tint;\n"
    "out vec4 color;\n"
    "void main() { color = tint; }\n";
const char kCompute[] =
    "#version 310 es\n"
    "layout(local_size_x = 4) in;\n"
    "uniform vec4 scale;\n"
    "shared vec4 s[4];\n"
    "void main() { s[gl_LocalInvocationIndex] = scale; }\n";

class GlesDrawProgramApi : public GlesStateTest {
protected:
    void SetUp() override
    {
        GlesStateTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        g_jobs = &jobs;
        gles_draw_later_register(&Ops());
        context = Create(3);
        ASSERT_NE(nullptr, context);
        Surface(context, {8, 8, 8, 8, 24, 8});
        Current::context = context;
        gles_entry_glViewport<Current>(0, 0, 64, 32);
    }
    void TearDown() override
    {
        Current::context = nullptr;
        GlesStateTest::TearDown();
        gles_draw_later_register(nullptr);
        g_jobs = nullptr;
        g_dispatches = false;
    }
    GLuint Link(std::initializer_list<std::pair<GLenum, const char*>> stages)
    {
        const GLuint program = gles_create_program(context);
        for (auto [type, text] : stages) {
            const GLuint shader = gles_create_shader(context, type);
            gles_shader_source(context, shader, 1, &text, nullptr);
            gles_compile_shader(context, shader);
            gles_attach_shader(context, program, shader);
        }
        gles_link_program(context, program);
        gles_use_program(context, program);
        EXPECT_NE(nullptr, context->programs.current.linked) << "the program links";
        return program;
    }
    void Set(GLuint program, const char* name, const float (&value)[4])
    {
        const GLint location = gles_get_uniform_location(context, program, name);
        ASSERT_GE(location, 0) << name;
        gles_uniform4fv(context, location, 1, value);
    }
    // A block of whole 32-byte units whose first 16 bytes are the value and
    // the rest zero.
    static void ExpectHolds(const Block& block, const float (&value)[4])
    {
        ASSERT_NE(0u, block.address);
        ASSERT_EQ(0u, block.address % 256) << "uniform blocks are 256-byte aligned";
        ASSERT_GE(block.bytes.size(), sizeof(value));
        std::vector<uint8_t> expected(block.bytes.size(), 0);
        memcpy(expected.data(), value, sizeof(value));
        EXPECT_EQ(expected, block.bytes);
    }
    std::vector<Job> jobs;
    gles_context* context = nullptr;
};

TEST_F(GlesDrawProgramApi, TheFragmentBlockHoldsItsUniformsAndANewValueGivesANewBlock)
{
    const GLuint program = Link({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kFragment}});
    const float shift[4] = {0.5f, -0.25f, 0.0f, 0.0f};
    const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    const float blue[4] = {0.0f, 0.0f, 1.0f, 0.5f};
    Set(program, "shift", shift);
    Set(program, "tint", red);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));

    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(1u, jobs.size()) << "the draw builds its job";
    ExpectHolds(jobs[0].fragment, red);

    // Unchanged values keep their block; a changed one gets a new block
    // while the first draw's keeps its bytes.
    Set(program, "tint", blue);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(2u, jobs.size());
    EXPECT_NE(jobs[0].fragment.address, jobs[1].fragment.address);
    ExpectHolds(jobs[1].fragment, blue);
    EXPECT_EQ(0, memcmp(red, jobs[0].fragment.memory, sizeof(red))) << "the first draw's block is left alone";
}

// A pipeline object of separable stage programs draws with its own
// descriptor cache: the stage programs have none of their own, and a
// stage swapped by glUseProgramStages reaches the next draw.
TEST_F(GlesDrawProgramApi, APipelineOfSeparableProgramsDrawsAndFollowsItsStages)
{
    const char* const vertex[] = {kVertex};
    const char* const fragment[] = {kFragment};
    const GLuint vs = gles_create_shader_programv(context, GL_VERTEX_SHADER, 1, vertex);
    const GLuint fs = gles_create_shader_programv(context, GL_FRAGMENT_SHADER, 1, fragment);
    const GLuint other = gles_create_shader_programv(context, GL_FRAGMENT_SHADER, 1, fragment);
    ASSERT_NE(0u, vs);
    ASSERT_NE(0u, fs);
    ASSERT_NE(0u, other);
    const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    const float blue[4] = {0.0f, 0.0f, 1.0f, 0.5f};
    const GLint tint = gles_get_uniform_location(context, fs, "tint");
    ASSERT_GE(tint, 0);
    ASSERT_EQ(tint, gles_get_uniform_location(context, other, "tint"));
    gles_program_uniform4fv(context, fs, tint, 1, red);
    gles_program_uniform4fv(context, other, tint, 1, blue);
    GLuint pipe = 0;
    gles_gen_program_pipelines(context, 1, &pipe);
    gles_use_program_stages(context, pipe, GL_VERTEX_SHADER_BIT, vs);
    gles_use_program_stages(context, pipe, GL_FRAGMENT_SHADER_BIT, fs);
    gles_bind_program_pipeline(context, pipe);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));

    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(1u, jobs.size()) << "the pipeline draw builds its job";
    ExpectHolds(jobs[0].fragment, red);

    gles_use_program_stages(context, pipe, GL_FRAGMENT_SHADER_BIT, other);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(2u, jobs.size());
    ExpectHolds(jobs[1].fragment, blue);
}

TEST_F(GlesDrawProgramApi, ADispatchsComputeBlockHoldsItsUniforms)
{
    g_dispatches = true;
    const GLuint program = Link({{GL_COMPUTE_SHADER, kCompute}});
    const float first[4] = {2.0f, 3.0f, 4.0f, 5.0f};
    const float second[4] = {-1.0f, 0.0f, 1.0f, 8.0f};
    Set(program, "scale", first);
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(1u, jobs.size()) << "the dispatch builds its job";
    ExpectHolds(jobs[0].compute, first);

    gles_entry_glDispatchCompute<Current>(2, 1, 1);
    Set(program, "scale", second);
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(3u, jobs.size());
    EXPECT_EQ(jobs[0].compute.address, jobs[1].compute.address) << "the same values keep their block";
    EXPECT_NE(jobs[1].compute.address, jobs[2].compute.address);
    ExpectHolds(jobs[2].compute, second);
}

// A program whose textures, uniform blocks or storage the draw path is not
// handed yet builds no job and records an error instead of drawing
// without them.
TEST_F(GlesDrawProgramApi, ProgramsWithTablesNotHandedOverDrawNothing)
{
    const char* const fragments[] = {
        "#version 310 es\n"
        "precision highp float;\n"
        "uniform sampler2D image;\n"
        "out vec4 color;\n"
        "void main() { color = texture(image, vec2(0.5)); }\n",
        "#version 310 es\n"
        "precision highp float;\n"
        "layout(std140) uniform Tint { vec4 tint; };\n"
        "out vec4 color;\n"
        "void main() { color = tint; }\n",
        "#version 310 es\n"
        "precision highp float;\n"
        "layout(std430, binding = 0) buffer Tint { vec4 tint; };\n"
        "out vec4 color;\n"
        "void main() { color = tint; }\n",
    };
    for (const char* fragment : fragments) {
        SCOPED_TRACE(fragment);
        jobs.clear();
        Link({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, fragment}});
        EXPECT_NO_GL_ERROR(context);
        gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
        EXPECT_TRUE(jobs.empty());
        EXPECT_NE(GLES_ERROR_NONE, GlesStateTest::TakeError(context).kind);
    }
}

}  // namespace
}  // namespace gles_draw_program_api_test
