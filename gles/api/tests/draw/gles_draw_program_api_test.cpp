// Draws and dispatches of an ES 3.2 context through the GL entry points
// reach the descriptor builders with what the linked program hands them:
// a stage's uniform block holds the glUniform values the stage reads, and
// a new value gives the next job a new block.
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gles/api/gles_entry_rows.h"
#include "gles/api/tests/gles_draw_fixture.h"
#include "gles/api/tests/gles_test_current.h"
#include "gles/cframe/cframe_draw_intake.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cobj/cobj_texture.h"
#include "gles/cobj/gles_format.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cstate/draw/pso/cblend_shader_cache.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/jobs/cstate_job_blocks.h"
#include "gles/cstate/draw/pso/cstate_program_state.h"
#include "gles/cstate/draw/pso/cstate_stage_constants.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "gles/cstate/draw/pso/cstate_stage_resources.h"
#include "gles/cstate/draw/pso/cstate_stage_textures.h"
#include "gles/cstate/draw/pso/cstate_stage_uniforms.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/draw/gles_builtin.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_program_stage_info.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_complete.h"
#include "gles/cstate/objects/texture/gles_texture_units.h"
#include "gles/cstate/program/gles_uniform.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "umd/desc/gpu_constants.h"
#include "umd/desc/tsd.h"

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
// A stage binding descriptor with copies of the tables it names, taken
// while the frame's descriptor memory still holds them.
struct Binding {
    cstate_sbd sbd{};
    std::vector<std::vector<uint8_t>> constants;  // 16-byte entries
    std::vector<std::vector<uint8_t>> storage;    // 32-byte entries
    std::vector<std::vector<uint8_t>> textures;   // 32 or 64-byte entries
    std::vector<std::vector<uint8_t>> samplers;   // 16-byte entries
};
struct Job {
    uint32_t kind = 0;
    Block fragment;
    Block compute;
    Binding fragment_binding;
    Binding compute_binding;
    // A draw's pipeline state as the job named it.
    cstate_pso pso{};
    // A compute job's thread storage descriptor once the frame took the
    // job, and the storage sizes its record registered.
    std::vector<uint8_t> tsd;
    uint32_t sizes[3] = {};
};
std::vector<Job>* g_jobs = nullptr;
bool g_dispatches = false;  // the jobs are compute jobs
cframe_manager* g_manager = nullptr;  // the frame manager the last job joined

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

std::vector<std::vector<uint8_t>> Table(const void* near, const cstate_sbd& sbd, gles_block_field<cstate_sbd> address,
                                        gles_block_field<cstate_sbd> count, uint32_t entry_bytes)
{
    std::vector<std::vector<uint8_t>> entries;
    const uint32_t low = gles_block_load(sbd, address);
    if (low == 0) {
        return entries;
    }
    const uint8_t* table = At(near, uint64_t{low} << 4);
    for (uint32_t i = 0; i <= gles_block_load(sbd, count); ++i) {
        entries.emplace_back(table + i * entry_bytes, table + (i + 1) * entry_bytes);
    }
    return entries;
}

Binding ReadBinding(const uint8_t* place)
{
    Binding binding;
    memcpy(binding.sbd.bytes, place, sizeof(binding.sbd.bytes));
    binding.constants = Table(place, binding.sbd, CSTATE_SBD_CSHARP_ADDR, CSTATE_SBD_CSHARP_COUNT, sizeof(cstate_csharp));
    binding.storage = Table(place, binding.sbd, CSTATE_SBD_USHARP_ADDR, CSTATE_SBD_USHARP_COUNT, sizeof(cstate_usharp));
    const uint32_t texture_bytes = gles_block_load(binding.sbd, CSTATE_SBD_TSHARP_EXP_FORM) != 0
                                       ? CSTATE_EXPANDED_TSHARP_BYTES
                                       : CSTATE_EXPANDED_TSHARP_BYTES / 2;
    binding.textures = Table(place, binding.sbd, CSTATE_SBD_TSHARP_ADDR, CSTATE_SBD_TSHARP_COUNT, texture_bytes);
    binding.samplers = Table(place, binding.sbd, CSTATE_SBD_SSHARP_ADDR, CSTATE_SBD_SSHARP_COUNT, 16);
    return binding;
}

int RecordJob(cframe_manager* manager, cstate_draw_record* record)
{
    std::vector<uint32_t> taken;  // the jobs recorded, by index in the record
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
            job.compute_binding = ReadBinding(block + CSTATE_COMPUTE_CSD_OFFSET + CSTATE_CSD_SBD_OFFSET);
        } else {
            // The job's draw call descriptor names its resource mapping and
            // its descriptor table.
            const auto* bjd = reinterpret_cast<const cstate_bjd*>(block);
            const auto* dcd = reinterpret_cast<const cstate_dcd*>(At(block, gles_block_load(*bjd, CSTATE_BJD_DCD_PTR)));
            job.fragment = Read(At(block, gles_block_load(*dcd, CSTATE_DCD_RMU_PTR)), 5);
            const uint8_t* table = At(block, gles_block_load(*dcd, CSTATE_DCD_DESCR_TBL_PTR));
            job.fragment_binding = ReadBinding(table + CSTATE_DSC_FS_SBD);
            memcpy(job.pso.bytes, At(block, gles_block_load(*dcd, CSTATE_DCD_PSO_PTR)), sizeof(job.pso.bytes));
        }
        g_jobs->push_back(std::move(job));
        taken.push_back(i);
    }
    const size_t first = g_jobs->size() - taken.size();
    g_manager = manager;
    const int status = cframe_manager_add_job(manager, record);
    for (size_t k = 0; g_dispatches && k < taken.size(); ++k) {
        const auto* block =
            static_cast<const uint8_t*>(cstate_draw_record_job(record, static_cast<int32_t>(taken[k]))->job);
        Job& job = (*g_jobs)[first + k];
        const uint8_t* tsd = block + CSTATE_COMPUTE_TSD_OFFSET;
        job.tsd.assign(tsd, tsd + DescLayout::Tsd::BYTES);
        job.sizes[0] = record->max_size_1;
        job.sizes[1] = record->max_size_2;
        job.sizes[2] = record->max_size_3;
    }
    return status;
}

const gles_draw_ops& Ops()
{
    static gles_draw_ops ops = [] {
        gles_draw_ops_register(nullptr);
        gles_draw_ops o = gles_draw_ops_current();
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

class GlesDrawProgramApi : public GlesCurrentDrawTest {
protected:
    void SetUp() override
    {
        GlesCurrentDrawTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        g_jobs = &jobs;
        gles_draw_ops_register(&Ops());
        ASSERT_NO_FATAL_FAILURE(MakeCurrentContext());
    }
    void TearDown() override
    {
        GlesCurrentDrawTest::TearDown();
        gles_draw_ops_register(nullptr);
        g_jobs = nullptr;
        g_dispatches = false;
        g_manager = nullptr;
    }
    GLuint Link(ShaderStages stages) { return LinkAndUse(context, stages); }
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

// The render list a draw joins names the context's descriptor cache, the
// one its command templates come from.
TEST_F(GlesDrawProgramApi, TheRenderListOfADrawNamesTheContextsDescriptorCache)
{
    Link({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kFragment}});
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(1u, jobs.size());
    ASSERT_NE(nullptr, g_manager);
    const cframe_frame* frame = cframe_manager_current_frame(g_manager);
    ASSERT_NE(nullptr, frame);
    ASSERT_NE(nullptr, frame->current) << "the draw's render list is open";
    const cstate_descriptor_builders* builders = cstate_get_descriptor_builders(context);
    ASSERT_NE(nullptr, builders);
    ASSERT_NE(nullptr, builders->cache);
    EXPECT_EQ(builders->cache, frame->current->descriptor_cache);
}

// Each element of a uniform array lies at its own place in the block: the
// array's offset plus the element's position times its stride.
TEST_F(GlesDrawProgramApi, EveryElementOfAUniformArrayReachesTheBlock)
{
    const char fragment[] =
        "#version 310 es\n"
        "precision highp float;\n"
        "uniform vec4 tint;\n"
        "uniform vec4 tints[3];\n"
        "out vec4 color;\n"
        "void main() { color = tint + tints[0] + tints[1] + tints[2]; }\n";
    const GLuint program = Link({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, fragment}});
    const float values[4][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}};
    Set(program, "tint", values[0]);
    const GLint tints = gles_get_uniform_location(context, program, "tints");
    ASSERT_GE(tints, 0);
    gles_uniform4fv(context, tints, 3, values[1]);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(1u, jobs.size());
    const Block& block = jobs[0].fragment;
    ASSERT_GE(block.bytes.size(), sizeof(values));
    std::vector<uint8_t> expected(block.bytes.size(), 0);
    memcpy(expected.data(), values, sizeof(values));
    EXPECT_EQ(expected, block.bytes);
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

// A compute program's thread-local and work-group local storage reach the
// dispatch's job: the job registers the executable's sizes, and once the
// frame takes it the job's thread storage descriptor names a block of the
// frame's memory of the size its code gives, large enough for the
// program.  The stand-in compiler reports no thread-local size for private
// arrays, so the test gives the installed variants one after the link.
TEST_F(GlesDrawProgramApi, ADispatchsThreadStorageIsTheFramesBlockOfItsSize)
{
    g_dispatches = true;
    Link({{GL_COMPUTE_SHADER, kCompute}});
    cpom_stage_executable* executable = context->programs.current.linked->linked->executables[CPOM_STAGE_COMPUTE];
    ASSERT_NE(nullptr, executable);
    ASSERT_NE(0u, executable->set.variant_count);
    const uint32_t workgroup = executable->set.variants[0].wls_size;
    EXPECT_GE(workgroup, 4u * 16u) << "shared vec4 s[4]";
    struct Case {
        uint32_t tls_size;
        uint32_t code;  // smallest code whose block holds it
    };
    // The frame's block only grows within a frame: sizes in rising order.
    const Case cases[] = {{40000, 1}, {65536, 1}, {65537, 2}, {1u << 20, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tls_size);
        for (uint64_t k = 0; k < executable->set.variant_count; ++k) {
            executable->set.variants[k].tls_size = c.tls_size;
        }
        jobs.clear();
        gles_entry_glDispatchCompute<Current>(2, 1, 1);
        EXPECT_NO_GL_ERROR(context);
        ASSERT_EQ(1u, jobs.size());
        const Job& job = jobs[0];
        EXPECT_EQ(c.tls_size, job.sizes[1]);
        EXPECT_EQ(workgroup, job.sizes[2]);
        ASSERT_EQ(DescLayout::Tsd::BYTES, job.tsd.size());
        const uint64_t code = DescLayout::Load<DescLayout::Tsd::TlsSize>(job.tsd.data());
        const uint64_t base = DescLayout::Load<DescLayout::Tsd::TlsBasePtr>(job.tsd.data());
        EXPECT_EQ(c.code, code);
        ASSERT_NE(0u, base);
        EXPECT_EQ(0u, base % 4096);
        EXPECT_GE(uint64_t{1} << (code + Gpu::TLS_BASE_SHIFT), c.tls_size);
        // The work-group storage fields come from the executable.
        EXPECT_EQ(1u, DescLayout::Load<DescLayout::Tsd::MaxSmInLsc>(job.tsd.data()));
    }
}

// The filtered variant of a stage (variant flag 0x2000000) reads its
// filter descriptors inside its uniform block: its stage information hands
// the descriptor binding builder the offset and number the stage
// executable keeps, where before the stage was refused.  (The stand-in
// compiler builds no filtered variant, so the installed variant is handed
// over again as one.)
TEST_F(GlesDrawProgramApi, AFilteredVariantHandsOverItsFilterTable)
{
    g_dispatches = true;
    Link({{GL_COMPUTE_SHADER, kCompute}});
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(1u, jobs.size());
    cpom_stage_executable* executable = context->programs.current.linked->linked->executables[CPOM_STAGE_COMPUTE];
    ASSERT_NE(nullptr, executable);
    ASSERT_NE(0u, executable->set.variant_count);
    executable->advanced_filter_words[0] = 0x180;
    executable->advanced_filter_words[1] = 3;
    cpom_stage_variant filtered = executable->set.variants[0];
    cpom_variant_entry entry = executable->set.entries[0];
    entry.variant = &filtered;
    gles_program_draw_info* info = context->programs.draw_info;
    ASSERT_NE(nullptr, info);
    const cstate_draw_state* state = &context->draw_path->state;

    const cstate_stage_program_info* plain = gles_program_stage_info(&info->stages, state, 0, &entry);
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(0u, plain->executable_flags & CSTATE_EXECUTABLE_PRIVATE_MEMORY);
    EXPECT_EQ(0u, plain->private_count) << "the plain variant reads no filter table";

    filtered.variant_flags = 0x2000000;
    const cstate_stage_program_info* handed = gles_program_stage_info(&info->stages, state, 0, &entry);
    ASSERT_NE(nullptr, handed) << "the filtered variant is no longer refused";
    EXPECT_NE(0u, handed->executable_flags & CSTATE_EXECUTABLE_PRIVATE_MEMORY);
    EXPECT_EQ(0x180u, handed->private_offset);
    EXPECT_EQ(3u, handed->private_count);
}

// The vertex stage and the equation of the blend-shader draws.
const char kBlendVertex[] =
    "#version 320 es\n"
    "void main() { gl_Position = vec4(float(gl_VertexID), 0.0, 0.0, 1.0); }\n";
constexpr GLenum kMultiply = 0x9294;  // GL_MULTIPLY_KHR

// A draw whose target blends in a blend shader binds the fragment variant
// that ends in a jump slot per target: the job's fragment descriptor runs
// that variant's code, and the fragment uniforms the job reads hold, after
// the program's own, the eight jump distances (the shader's from the
// target's slot, 2 for the others).  Without a variant that jumps (the
// stage's slots taken away, or the jumping variant gone) the draw is
// refused with nothing recorded.  The framebuffer's targets are handed to
// the draw state here as its selection of the targets does.
TEST_F(GlesDrawProgramApi, ABlendShaderTargetBindsTheFragmentVariantThatJumpsToIt)
{
    static const char kBlendFragment[] =
        "#version 320 es\n"
        "precision highp float;\n"
        "layout(blend_support_multiply) out;\n"
        "uniform vec4 tint;\n"
        "layout(location = 0) out vec4 color;\n"
        "void main() { color = tint; }\n";
    const GLuint program = Link({{GL_VERTEX_SHADER, kBlendVertex}, {GL_FRAGMENT_SHADER, kBlendFragment}});
    const float tint[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    Set(program, "tint", tint);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));
    ASSERT_EQ(1u, jobs.size());
    cstate_draw_state* state = &context->draw_path->state;
    const gles_format rgba8 = gles_format_reference(gles_format_row_for_sized(GL_RGBA8));
    const cobj_format word = gles_format_to_pixel_format(&rgba8);
    cstate_set_render_target(state, 0, &word, 0, context);
    gles_entry_glEnable<Current>(GL_BLEND);
    gles_entry_glBlendEquation<Current>(kMultiply);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));

    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));
    ASSERT_EQ(2u, jobs.size());
    const cblend_shader* shader = context->blend_states[0].shader;
    ASSERT_NE(nullptr, shader) << "multiply blends in a blend shader";
    gles_linked_state* linked = context->programs.current.linked;
    cpom_stage_executable* executable = linked->linked->executables[CPOM_STAGE_FRAGMENT];
    const cpom_variant_entry* jumping = cpom_executables_find(executable, 2);
    ASSERT_NE(nullptr, jumping);
    const cpom_stage_variant& variant = *jumping->variant;
    ASSERT_EQ(1u, variant.blend_target_mask);
    Job job = jobs[1];  // a copy: the list grows below
    const cstate_fsd& fsd = *cstate_pso_part<cstate_fsd>(&job.pso, CSTATE_PSO_FSD_BYTE);
    EXPECT_EQ(static_cast<uint32_t>(variant.code_address), gles_block_load(fsd, CSTATE_FSD_PC))
        << "the job runs the variant with the jump slot";
    EXPECT_NE(static_cast<uint32_t>(cpom_executables_find(executable, 0)->variant->code_address),
              gles_block_load(fsd, CSTATE_FSD_PC));
    EXPECT_EQ(0u, gles_block_load(fsd, CSTATE_FSD_IB_COUNT));
    // The variant writes no depth, so the target gives its blending to the
    // jump alone unless its shader reads the destination; then it keeps
    // blending with the destination read and the tile is loaded for it.
    const uint32_t reads = shader->reads_destination;
    EXPECT_EQ(1u, reads) << "multiply reads the colour the target holds";
    EXPECT_EQ(reads != 0 ? uint32_t{CBLEND_MODE_SHADER} : uint32_t{CBLEND_MODE_PLAIN},
              gles_block_load(job.pso, cstate_pso_bsd(0).blend_mode));
    EXPECT_EQ(reads, gles_block_load(job.pso, cstate_pso_bsd(0).use_dest));
    EXPECT_EQ(reads, gles_block_load(*cstate_pso_part<cstate_isd>(&job.pso, CSTATE_PSO_ISD_BYTE),
                                     CSTATE_ISD_LOAD_TILE_ENABLE));
    EXPECT_EQ(reads, gles_block_load(*cstate_pso_part<cstate_dsd>(&job.pso, CSTATE_PSO_DSD_BYTE),
                                     CSTATE_DSD_LOAD_CMD_ENABLE));
    // Target 0's distance, counted from its slot (rank 0) in 8-byte units.
    uint32_t starts[8] = {2, 2, 2, 2, 2, 2, 2, 2};
    starts[0] = static_cast<uint32_t>((static_cast<int64_t>(static_cast<uint32_t>(shader->code_word)) -
                                       (static_cast<int64_t>(static_cast<uint32_t>(variant.code_address)) +
                                        variant.blend_slot_base)) >>
                                      3);
    ASSERT_GE(job.fragment.bytes.size(), sizeof(tint) + sizeof(starts));
    EXPECT_EQ(0, memcmp(tint, job.fragment.bytes.data(), sizeof(tint)));
    EXPECT_EQ(0, memcmp(starts, job.fragment.bytes.data() + sizeof(tint), sizeof(starts)))
        << "the start words follow the program's uniform in the block the job reads";
    const int32_t index = gles_program_symbol_index(&linked->linked->symbols, "gl_orvanta_bs_start_rt_0");
    ASSERT_GE(index, 0);
    cpom_storage_view storage{};
    ASSERT_NE(0, cpom_uniform_get_storage_view(linked->instance, &linked->linked->symbols.uniforms.records[index],
                                               &storage));
    EXPECT_EQ(0, memcmp(starts, storage.address, sizeof(starts)));

    // The next draw changes nothing: it reuses the program's pipeline state
    // and binds the variant the last linkage chose.  (Instanced draws are
    // built on their own, never merged into the draw before.)
    gles_entry_glDrawArraysInstanced<Current>(GL_TRIANGLES, 0, 3, 1);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));
    ASSERT_EQ(3u, jobs.size());
    EXPECT_EQ(0, memcmp(job.pso.bytes, jobs[2].pso.bytes, sizeof(job.pso.bytes)));
    ASSERT_GE(jobs[2].fragment.bytes.size(), sizeof(tint) + sizeof(starts));
    EXPECT_EQ(0, memcmp(starts, jobs[2].fragment.bytes.data() + sizeof(tint), sizeof(starts)));

    // Refused: the linkage finds no variant that jumps, or no variant has
    // jump slots (the program hands over no linkage).  The program's
    // pipeline state is marked stale so that the draws link again.
    auto* jumping_variant = const_cast<cpom_stage_variant*>(jumping->variant);
    for (const bool no_slots : {false, true}) {
        SCOPED_TRACE(no_slots ? "no variant with jump slots" : "the jumping variant gone");
        std::vector<uint32_t*> fields;
        if (no_slots) {
            for (uint64_t i = 0; i < executable->set.variant_count; ++i) {
                fields.push_back(&executable->set.variants[i].blend_target_mask);
            }
        } else {
            fields.push_back(&jumping_variant->variant_flags);
        }
        std::vector<uint32_t> kept;
        for (uint32_t* field : fields) {
            kept.push_back(*field);
            *field = no_slots ? 0u : 0x40000000u;
        }
        cstate_program_state_mark_all(cstate_current_program_state(context));
        gles_entry_glDrawArraysInstanced<Current>(GL_TRIANGLES, 0, 3, 1);
        EXPECT_GL_ERROR(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_EXECUTION_FAILED);
        EXPECT_EQ(3u, jobs.size()) << "nothing recorded";
        for (size_t k = 0; k < fields.size(); ++k) {
            *fields[k] = kept[k];
        }
    }
    gles_entry_glDrawArraysInstanced<Current>(GL_TRIANGLES, 0, 3, 1);
    EXPECT_NO_GL_ERROR(context);
    EXPECT_EQ(4u, jobs.size()) << "with the variants back the draw goes on";
    gles_entry_glDisable<Current>(GL_BLEND);
}

// A fragment stage that writes the fragment's depth runs late: a target
// that blends in a blend shader then keeps blending with the destination
// read, and the tile is loaded, even when its shader reads no destination.
TEST_F(GlesDrawProgramApi, ALateFragmentStageBlendsWithTheDestinationRead)
{
    static const char kDepthFragment[] =
        "#version 320 es\n"
        "precision highp float;\n"
        "layout(blend_support_multiply) out;\n"
        "layout(location = 0) out vec4 color;\n"
        "void main() { color = vec4(0.5); gl_FragDepth = 0.25; }\n";
    Link({{GL_VERTEX_SHADER, kBlendVertex}, {GL_FRAGMENT_SHADER, kDepthFragment}});
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));
    const gles_format rgba8 = gles_format_reference(gles_format_row_for_sized(GL_RGBA8));
    const cobj_format word = gles_format_to_pixel_format(&rgba8);
    cstate_set_render_target(&context->draw_path->state, 0, &word, 0, context);
    gles_entry_glEnable<Current>(GL_BLEND);
    gles_entry_glBlendEquation<Current>(kMultiply);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));
    ASSERT_EQ(2u, jobs.size());
    ASSERT_NE(nullptr, context->blend_states[0].shader);
    cpom_stage_executable* executable = context->programs.current.linked->linked->executables[CPOM_STAGE_FRAGMENT];
    Job job = jobs[1];
    const uint32_t pc = gles_block_load(*cstate_pso_part<cstate_fsd>(&job.pso, CSTATE_PSO_FSD_BYTE), CSTATE_FSD_PC);
    // The variant with the jump slots, without or with the depth source.
    const cpom_variant_entry* bound = nullptr;
    for (uint32_t key : {2u, 6u}) {
        const cpom_variant_entry* entry = cpom_executables_find(executable, key);
        ASSERT_NE(nullptr, entry);
        EXPECT_NE(0u, entry->variant->flags & CPOM_FLAGS_WRITES_DEPTH);
        if (static_cast<uint32_t>(entry->variant->code_address) == pc) {
            bound = entry;
        }
    }
    EXPECT_NE(nullptr, bound) << "the job runs a variant with the jump slot";
    EXPECT_EQ(uint32_t{CBLEND_MODE_SHADER}, gles_block_load(job.pso, cstate_pso_bsd(0).blend_mode));
    EXPECT_EQ(1u, gles_block_load(job.pso, cstate_pso_bsd(0).use_dest));
    EXPECT_EQ(1u, gles_block_load(*cstate_pso_part<cstate_isd>(&job.pso, CSTATE_PSO_ISD_BYTE),
                                  CSTATE_ISD_LOAD_TILE_ENABLE));
    EXPECT_EQ(1u, gles_block_load(*cstate_pso_part<cstate_dsd>(&job.pso, CSTATE_PSO_DSD_BYTE),
                                  CSTATE_DSD_LOAD_CMD_ENABLE));
    gles_entry_glDisable<Current>(GL_BLEND);
}

// The constant-buffer entry the stage reads a bound buffer through: its
// address, its size rounded up to 16 bytes, no flags.
std::vector<uint8_t> ConstantEntry(uint64_t address, uint32_t size)
{
    cstate_csharp entry{};
    gles_block_store(entry, CSTATE_CSHARP_ADDRESS_LOW, static_cast<uint32_t>(address));
    gles_block_store(entry, CSTATE_CSHARP_ADDRESS_HIGH, static_cast<uint32_t>(address >> 32));
    gles_block_store(entry, CSTATE_CSHARP_SIZE, size);
    return {entry.bytes, entry.bytes + sizeof(entry.bytes)};
}

const char kTintBlock[] =
    "#version 310 es\n"
    "precision highp float;\n"
    "layout(std140, binding = 2) uniform Tint { vec4 tint; };\n"
    "out vec4 color;\n"
    "void main() { color = tint; }\n";

class GlesDrawProgramTables : public GlesDrawProgramApi {
protected:
    GLuint Buffer(GLenum target, GLsizeiptr size)
    {
        GLuint name = 0;
        gles_entry_glGenBuffers<Current>(1, &name);
        gles_entry_glBindBuffer<Current>(target, name);
        gles_entry_glBufferData<Current>(target, size, nullptr, GL_STATIC_DRAW);
        return name;
    }
    uint64_t AddressAt(uint32_t kind, uint32_t index)
    {
        return gles_context_buffer_address(gles_indexed_binding_buffer(context, kind, index));
    }
};

// A fragment stage's uniform block reaches the stage through its
// constant-buffer table: the block's entry (after the one of the default
// uniforms) holds the buffer bound at the block's binding point, and a
// new binding of the block gives the next draw a new table.
TEST_F(GlesDrawProgramTables, AUniformBlockReadsTheBufferBoundAtItsBinding)
{
    const GLuint program = Link({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kTintBlock}});
    const GLuint first = Buffer(GL_UNIFORM_BUFFER, 100);
    const GLuint second = Buffer(GL_UNIFORM_BUFFER, 48);
    gles_entry_glBindBufferBase<Current>(GL_UNIFORM_BUFFER, 2, first);
    gles_entry_glBindBufferBase<Current>(GL_UNIFORM_BUFFER, 5, second);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));
    const uint64_t first_address = AddressAt(GLES_TARGET_UNIFORM, 2);
    const uint64_t second_address = AddressAt(GLES_TARGET_UNIFORM, 5);
    ASSERT_NE(0u, first_address);
    ASSERT_NE(0u, second_address);

    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(2u, jobs.size()) << "a program with a uniform block draws";
    const std::vector<std::vector<uint8_t>> expected = {std::vector<uint8_t>(16, 0),
                                                        ConstantEntry(first_address, 112)};
    EXPECT_EQ(expected, jobs[0].fragment_binding.constants) << "100 bytes are named as 112";
    EXPECT_EQ(1u, gles_block_load(jobs[0].fragment_binding.sbd, CSTATE_SBD_CSHARP_COUNT));
    EXPECT_EQ(gles_block_load(jobs[0].fragment_binding.sbd, CSTATE_SBD_CSHARP_ADDR),
              gles_block_load(jobs[1].fragment_binding.sbd, CSTATE_SBD_CSHARP_ADDR))
        << "an unchanged binding keeps the table";

    const GLuint block = gles_entry_glGetUniformBlockIndex<Current>(program, "Tint");
    gles_entry_glUniformBlockBinding<Current>(program, block, 5);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    // Another buffer at the same binding point is a change as well.
    gles_entry_glBindBufferBase<Current>(GL_UNIFORM_BUFFER, 5, first);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(4u, jobs.size());
    EXPECT_NE(gles_block_load(jobs[1].fragment_binding.sbd, CSTATE_SBD_CSHARP_ADDR),
              gles_block_load(jobs[2].fragment_binding.sbd, CSTATE_SBD_CSHARP_ADDR));
    EXPECT_EQ(ConstantEntry(second_address, 48), jobs[2].fragment_binding.constants.at(1));
    EXPECT_EQ(ConstantEntry(first_address, 112), jobs[3].fragment_binding.constants.at(1));
}

// A block whose binding point holds no buffer reads a 16-byte placeholder
// rather than address 0.
TEST_F(GlesDrawProgramTables, AnUnboundUniformBlockReadsAPlaceholder)
{
    Link({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kTintBlock}});
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(1u, jobs.size());
    const std::vector<uint8_t>& entry = jobs[0].fragment_binding.constants.at(1);
    cstate_csharp csharp{};
    memcpy(csharp.bytes, entry.data(), sizeof(csharp.bytes));
    EXPECT_NE(0u, gles_block_load(csharp, CSTATE_CSHARP_ADDRESS_LOW));
    EXPECT_EQ(16u, gles_block_load(csharp, CSTATE_CSHARP_SIZE));
}

const char kInstanceArrayBlock[] =
    "#version 310 es\n"
    "precision highp float;\n"
    "layout(std140) uniform Tint { vec4 tint; } inst[2];\n"
    "out vec4 color;\n"
    "void main() { color = inst[0].tint + inst[1].tint; }\n";

// Each element of a block declared as an instance array is a block of its
// own with its own binding point: the draw names one constant-buffer entry
// per element, each holding the buffer bound at that element's binding.
TEST_F(GlesDrawProgramTables, EachElementOfABlockInstanceArrayReadsItsOwnBuffer)
{
    const GLuint program = Link({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kInstanceArrayBlock}});
    const GLuint first_index = gles_entry_glGetUniformBlockIndex<Current>(program, "Tint[0]");
    const GLuint second_index = gles_entry_glGetUniformBlockIndex<Current>(program, "Tint[1]");
    ASSERT_NE(GL_INVALID_INDEX, first_index);
    ASSERT_NE(GL_INVALID_INDEX, second_index);
    gles_entry_glUniformBlockBinding<Current>(program, first_index, 1);
    gles_entry_glUniformBlockBinding<Current>(program, second_index, 4);
    const GLuint first = Buffer(GL_UNIFORM_BUFFER, 16);
    const GLuint second = Buffer(GL_UNIFORM_BUFFER, 32);
    gles_entry_glBindBufferBase<Current>(GL_UNIFORM_BUFFER, 1, first);
    gles_entry_glBindBufferBase<Current>(GL_UNIFORM_BUFFER, 4, second);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));

    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(1u, jobs.size()) << "a program with a block instance array draws";
    const std::vector<std::vector<uint8_t>>& constants = jobs[0].fragment_binding.constants;
    ASSERT_EQ(3u, constants.size());
    EXPECT_EQ(ConstantEntry(AddressAt(GLES_TARGET_UNIFORM, 1), 16), constants[1]);
    EXPECT_EQ(ConstantEntry(AddressAt(GLES_TARGET_UNIFORM, 4), 32), constants[2]);
}

const char kImageCompute[] =
    "#version 310 es\n"
    "layout(local_size_x = 8, local_size_y = 8) in;\n"
    "layout(std140, binding = 3) uniform Params { vec4 scale; };\n"
    "layout(rgba8, binding = 1) writeonly uniform highp image2D target;\n"
    "void main() { imageStore(target, ivec2(gl_GlobalInvocationID.xy), scale); }\n";

class GlesDispatchProgramTables : public GlesDrawProgramTables {
protected:
    void SetUp() override
    {
        GlesDrawProgramTables::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        g_dispatches = true;
        program = Link({{GL_COMPUTE_SHADER, kImageCompute}});
        params = Buffer(GL_UNIFORM_BUFFER, 64);
        gles_entry_glBindBufferBase<Current>(GL_UNIFORM_BUFFER, 3, params);
        gles_entry_glGenTextures<Current>(1, &texture);
        gles_entry_glBindTexture<Current>(GL_TEXTURE_2D, texture);
        gles_entry_glTexStorage2D<Current>(GL_TEXTURE_2D, 1, GL_RGBA8, 16, 16);
        gles_entry_glBindImageTexture<Current>(1, texture, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA8);
        ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));
    }
    GLuint program = 0;
    GLuint params = 0;
    GLuint texture = 0;
};

// A dispatch's compute stage gets its uniform block through the
// constant-buffer table and its image through the storage table, whose
// entry is the descriptor the image unit's preparation wrote.
TEST_F(GlesDispatchProgramTables, ADispatchReadsItsUniformBlockAndItsImage)
{
    gles_entry_glDispatchCompute<Current>(2, 2, 1);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(1u, jobs.size()) << "the dispatch builds its job";
    const Binding& binding = jobs[0].compute_binding;
    const std::vector<std::vector<uint8_t>> constants = {std::vector<uint8_t>(16, 0),
                                                         ConstantEntry(AddressAt(GLES_TARGET_UNIFORM, 3), 64)};
    EXPECT_EQ(constants, binding.constants);

    const uint8_t* written = context->textures.image_descriptors[1];
    const std::vector<std::vector<uint8_t>> storage = {
        std::vector<uint8_t>(written, written + GLES_IMAGE_DESCRIPTOR_SIZE)};
    EXPECT_EQ(storage, binding.storage);
    EXPECT_NE(std::vector<uint8_t>(GLES_IMAGE_DESCRIPTOR_SIZE, 0), storage[0]) << "the unit was described";
}

// Storage buffers share the storage table with the images, each at the
// entry its stage names, holding the range bound at its binding point.
// (The stand-in compiler reflects no storage blocks, so the stage's list
// is the one a compiler that does would give, and the binding's range is
// prepared as the draw-time preparation does for reflected blocks.)
TEST_F(GlesDispatchProgramTables, AStorageBufferSharesTheStorageTableWithTheImage)
{
    cpom_stage_record* record = context->programs.current.linked->instance->stages[CPOM_STAGE_COMPUTE];
    ASSERT_NE(nullptr, record);
    ASSERT_EQ(nullptr, record->storage_bindings);
    record->storage_bindings = static_cast<cpom_storage_binding*>(cpom_calloc(1, sizeof(cpom_storage_binding)));
    ASSERT_NE(nullptr, record->storage_bindings);
    record->storage_bindings[0] = {4, 1, 0, 0, 0};
    record->storage_binding_count = 1;
    record->slot_count = 2;
    const GLuint data = Buffer(GL_SHADER_STORAGE_BUFFER, 100);
    gles_entry_glBindBufferBase<Current>(GL_SHADER_STORAGE_BUFFER, 4, data);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));
    ASSERT_EQ(1, gles_indexed_binding_prepare(context, GLES_TARGET_SHADER_STORAGE, 4, 0));

    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(1u, jobs.size());
    const uint64_t address = AddressAt(GLES_TARGET_SHADER_STORAGE, 4);
    ASSERT_NE(0u, address);
    cstate_usharp buffer{};
    gles_block_store(buffer, CSTATE_USHARP_ADDRESS_LOW, static_cast<uint32_t>(address));
    gles_block_store(buffer, CSTATE_USHARP_ADDRESS_HIGH, static_cast<uint32_t>(address >> 32));
    gles_block_store(buffer, CSTATE_USHARP_VIEW_TYPE, CSTATE_USHARP_VIEW_BUFFER);
    gles_block_store(buffer, CSTATE_USHARP_SIZE_LOW, 100);
    const uint8_t* image = context->textures.image_descriptors[1];
    const std::vector<std::vector<uint8_t>> storage = {
        std::vector<uint8_t>(image, image + GLES_IMAGE_DESCRIPTOR_SIZE),
        std::vector<uint8_t>(buffer.bytes, buffer.bytes + sizeof(buffer.bytes))};
    EXPECT_EQ(storage, jobs[0].compute_binding.storage);
}

// Tables a program binary could name but the stage binding cannot hold
// are refused: the dispatch builds no job and reports the failure.
TEST_F(GlesDispatchProgramTables, TablesPastTheirLimitsAreRefused)
{
    cpom_stage_record* record = context->programs.current.linked->instance->stages[CPOM_STAGE_COMPUTE];
    ASSERT_NE(nullptr, record);
    ASSERT_EQ(1u, record->image_count);
    ASSERT_NE(nullptr, record->blocks);
    ASSERT_EQ(1u, record->blocks->count);
    struct Case {
        const char* what;
        uint32_t image_unit;
        int32_t block_entry;
    };
    const Case cases[] = {
        {"an image unit past the eight", GLES_IMAGE_UNITS, 1},
        {"a uniform block's entry past the sixteen a stage names", 1, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        jobs.clear();
        record->images[0].unit = c.image_unit;
        record->blocks->records[0].register_word = c.block_entry;
        gles_entry_glDispatchCompute<Current>(1, 1, 1);
        EXPECT_TRUE(jobs.empty());
        // A refused job builder fails the command as an execution failure.
        EXPECT_GL_ERROR(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_EXECUTION_FAILED);
    }
    record->images[0].unit = 1;
    record->blocks->records[0].register_word = 1;
    jobs.clear();
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    EXPECT_NO_GL_ERROR(context);
    EXPECT_EQ(1u, jobs.size()) << "the same program dispatches again once its tables fit";
}

// Only the compute and fragment stages have a storage table of their own:
// a vertex stage that a binary gives an image draws nothing.
TEST_F(GlesDrawProgramTables, AVertexStageWithAnImageIsRefused)
{
    Link({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kTintBlock}});
    cpom_stage_record* record = context->programs.current.linked->instance->stages[CPOM_STAGE_VERTEX];
    ASSERT_NE(nullptr, record);
    ASSERT_EQ(nullptr, record->images);
    record->images = static_cast<cpom_image_binding*>(cpom_calloc(1, sizeof(cpom_image_binding)));
    ASSERT_NE(nullptr, record->images);
    record->image_count = 1;
    record->slot_count = 1;
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_TRUE(jobs.empty());
    EXPECT_GL_ERROR(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_EXECUTION_FAILED);
}

const char kCountingCompute[] =
    "#version 310 es\n"
    "layout(local_size_x = 4) in;\n"
    "layout(binding = 2, offset = 4) uniform atomic_uint hits;\n"
    "layout(binding = 0) uniform atomic_uint misses;\n"
    "void main() { atomicCounterIncrement(hits); atomicCounterDecrement(misses); }\n";
const char kCountingFragment[] =
    "#version 310 es\n"
    "precision highp float;\n"
    "uniform vec4 tint;\n"
    "layout(binding = 1) uniform atomic_uint fragments;\n"
    "out vec4 color;\n"
    "void main() { atomicCounterIncrement(fragments); color = tint; }\n";

// A stage that counts reads the address of each counter binding's buffer
// from its uniform block: the stand-in compiler places the addresses in
// 16-byte elements, one per binding, after the stage's own uniforms.
class GlesProgramCounters : public GlesDrawProgramTables {
protected:
    static constexpr uint32_t kElementBytes = 16;
    // The block's bytes with the given {element, address} pairs written
    // after `uniforms` bytes of the stage's own values.
    static std::vector<uint8_t> Expected(const Block& block, const std::vector<uint8_t>& uniforms,
                                         std::initializer_list<std::pair<uint32_t, uint64_t>> addresses)
    {
        std::vector<uint8_t> bytes(block.bytes.size(), 0);
        std::copy(uniforms.begin(), uniforms.end(), bytes.begin());
        for (const auto& [element, address] : addresses) {
            const size_t at = uniforms.size() + element * kElementBytes;
            if (at + sizeof(address) <= bytes.size()) {
                memcpy(bytes.data() + at, &address, sizeof(address));
            }
        }
        return bytes;
    }
};

// A dispatch's compute block holds the address of the range bound at each
// binding its counters use (the buffer's address plus the range's offset),
// and nothing for the bindings it does not use.  The same bindings keep
// the block; a new range at a binding gives the next dispatch a new one.
TEST_F(GlesProgramCounters, ADispatchReadsTheRangeBoundAtEachCounterBinding)
{
    g_dispatches = true;
    Link({{GL_COMPUTE_SHADER, kCountingCompute}});
    const GLuint hits = Buffer(GL_ATOMIC_COUNTER_BUFFER, 256);
    const GLuint misses = Buffer(GL_ATOMIC_COUNTER_BUFFER, 4);
    const GLuint unused = Buffer(GL_ATOMIC_COUNTER_BUFFER, 64);
    gles_entry_glBindBufferRange<Current>(GL_ATOMIC_COUNTER_BUFFER, 2, hits, 32, 16);
    gles_entry_glBindBufferBase<Current>(GL_ATOMIC_COUNTER_BUFFER, 0, misses);
    gles_entry_glBindBufferBase<Current>(GL_ATOMIC_COUNTER_BUFFER, 5, unused);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));

    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    gles_entry_glDispatchCompute<Current>(3, 1, 1);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(2u, jobs.size()) << "a program with atomic counters dispatches";
    // The dispatch took the buffers for writing, which may have given
    // them new memory: their addresses now are the ones it read.
    const uint64_t hits_address = AddressAt(GLES_TARGET_ATOMIC_COUNTER, 2);
    const uint64_t misses_address = AddressAt(GLES_TARGET_ATOMIC_COUNTER, 0);
    ASSERT_NE(0u, hits_address);
    ASSERT_NE(0u, misses_address);
    const Block block = jobs[0].compute;
    ASSERT_NE(0u, block.address);
    ASSERT_GE(block.bytes.size(), 16 * kElementBytes) << "one element per counter binding";
    EXPECT_EQ(Expected(block, {}, {{0, misses_address}, {2, hits_address + 32}}), block.bytes);
    EXPECT_EQ(block.address, jobs[1].compute.address) << "unchanged bindings keep the block";

    gles_entry_glBindBufferRange<Current>(GL_ATOMIC_COUNTER_BUFFER, 2, hits, 128, 8);
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(3u, jobs.size());
    EXPECT_NE(block.address, jobs[2].compute.address);
    const uint64_t moved_misses = AddressAt(GLES_TARGET_ATOMIC_COUNTER, 0);
    const uint64_t moved_hits = AddressAt(GLES_TARGET_ATOMIC_COUNTER, 2);
    EXPECT_EQ(Expected(jobs[2].compute, {}, {{0, moved_misses}, {2, moved_hits + 128}}), jobs[2].compute.bytes);
}

// A fragment stage's counter address follows its own uniforms in its
// block; a counter without a buffer at its binding drops the draw.
TEST_F(GlesProgramCounters, AFragmentStageReadsItsCounterBufferAfterItsUniforms)
{
    const GLuint program = Link({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kCountingFragment}});
    const float tint[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    Set(program, "tint", tint);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_TRUE(jobs.empty()) << "nothing is bound at the counter's binding";

    const GLuint fragments = Buffer(GL_ATOMIC_COUNTER_BUFFER, 16);
    gles_entry_glBindBufferBase<Current>(GL_ATOMIC_COUNTER_BUFFER, 1, fragments);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(1u, jobs.size()) << "a fragment stage that counts draws";
    std::vector<uint8_t> uniforms(sizeof(tint));
    memcpy(uniforms.data(), tint, sizeof(tint));
    const uint64_t address = AddressAt(GLES_TARGET_ATOMIC_COUNTER, 1);
    ASSERT_NE(0u, address);
    EXPECT_EQ(Expected(jobs[0].fragment, uniforms, {{1, address}}), jobs[0].fragment.bytes);
}

// A binary whose address built-in holds fewer elements than its counters'
// bindings need is refused rather than counting at address 0.
TEST_F(GlesProgramCounters, ACounterBindingPastTheAddressBuiltInIsRefused)
{
    g_dispatches = true;
    Link({{GL_COMPUTE_SHADER, kCountingCompute}});
    const cpom_linked_program* linked = context->programs.current.linked->linked;
    int32_t first = -1;
    auto* node = const_cast<cpom_type_node*>(
        cpom_symbols_find(&linked->symbols.uniforms, "gl_orvanta_AtomicCounters", &first));
    ASSERT_NE(nullptr, node);
    ASSERT_EQ(16, node->slots);
    const GLuint buffer = Buffer(GL_ATOMIC_COUNTER_BUFFER, 64);
    gles_entry_glBindBufferBase<Current>(GL_ATOMIC_COUNTER_BUFFER, 0, buffer);
    gles_entry_glBindBufferBase<Current>(GL_ATOMIC_COUNTER_BUFFER, 2, buffer);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));
    node->slots = 2;
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    node->slots = 16;
    EXPECT_TRUE(jobs.empty());
    EXPECT_GL_ERROR(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_EXECUTION_FAILED);
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    EXPECT_NO_GL_ERROR(context);
    EXPECT_EQ(1u, jobs.size());
}

const char kTwoSamplers[] =
    "#version 310 es\n"
    "precision highp float;\n"
    "uniform highp sampler2D colour;\n"
    "uniform highp sampler3D volume;\n"
    "out vec4 result;\n"
    "void main() { result = texture(colour, vec2(0.5)) + texture(volume, vec3(0.5)); }\n";

// The texture descriptor a unit's sampling view carries.
std::vector<uint8_t> ViewDescriptor(cobj_surface_instance* view)
{
    const cobj_texture_instance* instance = cobj_texture_instance_of(view);
    if (instance == nullptr) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(instance->descriptors[0]);
    return {bytes, bytes + CSTATE_EXPANDED_TSHARP_BYTES};
}

uint64_t Field(const std::vector<uint8_t>& entry, cstate_field field)
{
    return entry.size() * 8 >= field.first + field.width ? cstate_field_load(entry.data(), field) : ~0ull;
}

// A program sampling a 2D texture through unit 0 and a 3D texture through
// unit 3, where a sampler object clamps to a border colour.
class GlesDrawProgramTextures : public GlesDrawProgramTables {
protected:
    void SetUp() override
    {
        GlesDrawProgramTables::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        program = Link({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kTwoSamplers}});
        colour = gles_get_uniform_location(context, program, "colour");
        volume = gles_get_uniform_location(context, program, "volume");
        ASSERT_GE(colour, 0);
        ASSERT_GE(volume, 0);
        gles_entry_glUniform1i<Current>(colour, 0);
        gles_entry_glUniform1i<Current>(volume, 3);

        gles_entry_glGenTextures<Current>(3, textures);
        gles_entry_glActiveTexture<Current>(GL_TEXTURE0);
        gles_entry_glBindTexture<Current>(GL_TEXTURE_2D, textures[0]);
        gles_entry_glTexStorage2D<Current>(GL_TEXTURE_2D, 1, GL_RGBA8, 4, 4);
        gles_entry_glTexParameteri<Current>(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gles_entry_glTexParameteri<Current>(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        gles_entry_glActiveTexture<Current>(GL_TEXTURE3);
        gles_entry_glBindTexture<Current>(GL_TEXTURE_3D, textures[1]);
        gles_entry_glTexStorage3D<Current>(GL_TEXTURE_3D, 1, GL_RGBA8, 4, 4, 4);
        gles_entry_glGenSamplers<Current>(1, &sampler);
        gles_entry_glBindSampler<Current>(3, sampler);
        for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R}) {
            gles_entry_glSamplerParameteri<Current>(sampler, wrap, GL_CLAMP_TO_BORDER);
        }
        gles_entry_glSamplerParameteri<Current>(sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        const GLfloat border[4] = {0.5f, 0.5f, 0.5f, 1.0f};
        gles_entry_glSamplerParameterfv<Current>(sampler, GL_TEXTURE_BORDER_COLOR, border);
        gles_entry_glActiveTexture<Current>(GL_TEXTURE0);
        ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));
    }
    // The fragment stage's texture-table index of the sampler reading
    // draw-state slot target × 96 + unit (-1 when none does).
    int EntryOf(uint32_t target, uint32_t unit)
    {
        const cpom_stage_record* record = context->programs.current.linked->instance->stages[CPOM_STAGE_FRAGMENT];
        if (record == nullptr || record->samplers == nullptr) {
            return -1;
        }
        for (uint32_t i = 0; i < record->samplers->slot_count; ++i) {
            if (record->samplers->records[i].unit == static_cast<int32_t>(target * GLES_TEXTURE_UNITS_MAX + unit)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    cobj_surface_instance* UnitView(uint32_t target, uint32_t unit)
    {
        return gles_texture_get_level_surface(context->textures.bindings[target][unit], 1, unit, nullptr, nullptr);
    }
    // The 2D texture at unit 0's default view and its own view, each as
    // the stage's expanded-form entry, for telling apart which one a draw
    // sampled.
    void DefaultAndOwnViews(std::vector<uint8_t>* fallback, std::vector<uint8_t>* own)
    {
        gles_texture* texture = context->textures.bindings[GLES_TEXTURE_KIND_2D][0];
        *fallback = ViewDescriptor(gles_texture_default_view(context, GLES_TEXTURE_KIND_2D, texture));
        *own = ViewDescriptor(UnitView(GLES_TEXTURE_KIND_2D, 0));
        ASSERT_FALSE(fallback->empty());
        ASSERT_FALSE(own->empty());
        for (std::vector<uint8_t>* entry : {fallback, own}) {
            cstate_field_store(entry->data(), cstate_tsharp::ExpandedForm, 1u);
        }
    }
    GLuint program = 0;
    GLint colour = -1;
    GLint volume = -1;
    GLuint textures[3] = {};
    GLuint sampler = 0;
};

// Each sampler's entry of the fragment stage's tables holds what its unit
// binds: the view's texture descriptor and the sampler descriptor of the
// unit's sampler object, or of the texture where none is bound.  The
// border clamp makes the stage's texture entries the expanded form, whose
// second half starts with the border colour in the view format's
// representation (0.5 of 255 truncates to 127).
TEST_F(GlesDrawProgramTextures, EachSamplerReadsTheTextureAndSamplerOfItsUnit)
{
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(1u, jobs.size()) << "a program sampling textures draws";
    const Binding& binding = jobs[0].fragment_binding;
    const int flat = EntryOf(GLES_TEXTURE_KIND_2D, 0);
    const int deep = EntryOf(GLES_TEXTURE_KIND_3D, 3);
    ASSERT_GE(flat, 0) << "glUniform1i gave the 2D sampler unit 0";
    ASSERT_GE(deep, 0) << "glUniform1i gave the 3D sampler unit 3";
    ASSERT_EQ(2u, binding.textures.size());
    ASSERT_EQ(2u, binding.samplers.size());
    EXPECT_EQ(1u, gles_block_load(binding.sbd, CSTATE_SBD_TSHARP_EXP_FORM));

    std::vector<uint8_t> flat_texture = ViewDescriptor(UnitView(GLES_TEXTURE_KIND_2D, 0));
    std::vector<uint8_t> deep_texture = ViewDescriptor(UnitView(GLES_TEXTURE_KIND_3D, 3));
    ASSERT_EQ(CSTATE_EXPANDED_TSHARP_BYTES, flat_texture.size());
    ASSERT_EQ(CSTATE_EXPANDED_TSHARP_BYTES, deep_texture.size());
    EXPECT_EQ(1u, Field(flat_texture, cstate_tsharp::ViewType));
    EXPECT_EQ(2u, Field(deep_texture, cstate_tsharp::ViewType));
    EXPECT_NE(0u, Field(flat_texture, cstate_tsharp::SurfaceAddress));
    EXPECT_NE(Field(flat_texture, cstate_tsharp::SurfaceAddress), Field(deep_texture, cstate_tsharp::SurfaceAddress));
    for (std::vector<uint8_t>* entry : {&flat_texture, &deep_texture}) {
        cstate_field_store(entry->data(), cstate_tsharp::ExpandedForm, 1u);
    }
    const uint32_t border_words[4] = {127, 127, 127, 255};
    memcpy(deep_texture.data() + 32, border_words, sizeof(border_words));
    EXPECT_EQ(flat_texture, binding.textures[flat]);
    EXPECT_EQ(deep_texture, binding.textures[deep]);

    // The 2D entry samples with the texture's own state, its third wrap
    // following the second; the 3D entry with the sampler object's.
    const gles_texture* own = context->textures.bindings[GLES_TEXTURE_KIND_2D][0];
    std::vector<uint8_t> flat_sampler(16);
    memcpy(flat_sampler.data(), &own->sampler.word, 8);
    memcpy(flat_sampler.data() + 8, &own->sampler.second_word, 8);
    cstate_field_store(flat_sampler.data(), cstate_ssharp::AddressModeW,
                       cstate_field_load(flat_sampler.data(), cstate_ssharp::AddressModeV));
    cstate_field_store(flat_sampler.data(), cstate_ssharp::BorderColor, 3u);
    EXPECT_EQ(flat_sampler, binding.samplers[flat]);
    const std::vector<uint8_t>& deep_sampler = binding.samplers[deep];
    struct Expect {
        const char* what;
        int entry;
        cstate_field field;
        uint64_t value;
    };
    const Expect expects[] = {
        {"2D magnification nearest", flat, cstate_ssharp::MagFilter, 0},
        {"2D minification nearest", flat, cstate_ssharp::MinFilter, 0},
        {"2D wrap S repeat", flat, cstate_ssharp::AddressModeU, 0},
        {"3D magnification linear", deep, cstate_ssharp::MagFilter, 1},
        {"3D minification linear", deep, cstate_ssharp::MinFilter, 1},
        {"3D wrap S border", deep, cstate_ssharp::AddressModeU, 3},
        {"3D wrap T border", deep, cstate_ssharp::AddressModeV, 3},
        {"3D wrap R border", deep, cstate_ssharp::AddressModeW, 3},
        {"3D border from the texture entry", deep, cstate_ssharp::BorderColor, 3},
    };
    for (const Expect& e : expects) {
        EXPECT_EQ(e.value, Field(binding.samplers[e.entry], e.field)) << e.what;
    }
    EXPECT_EQ(16u, deep_sampler.size());
}

// A new unit given by glUniform1i reaches the next draw's tables; a draw
// with nothing changed keeps them.
TEST_F(GlesDrawProgramTextures, ANewUnitFromGlUniform1iChangesTheTables)
{
    gles_entry_glActiveTexture<Current>(GL_TEXTURE5);
    gles_entry_glBindTexture<Current>(GL_TEXTURE_2D, textures[2]);
    gles_entry_glTexStorage2D<Current>(GL_TEXTURE_2D, 1, GL_RGBA8, 8, 2);
    gles_entry_glActiveTexture<Current>(GL_TEXTURE0);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));

    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    gles_entry_glUniform1i<Current>(colour, 5);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(3u, jobs.size());
    const int flat = EntryOf(GLES_TEXTURE_KIND_2D, 5);
    ASSERT_GE(flat, 0) << "the stage's sampler table follows glUniform1i";
    ASSERT_EQ(-1, EntryOf(GLES_TEXTURE_KIND_2D, 0));
    ASSERT_EQ(2u, jobs[1].fragment_binding.textures.size());
    EXPECT_EQ(3u, Field(jobs[0].fragment_binding.textures[flat], cstate_tsharp::Width));
    EXPECT_EQ(7u, Field(jobs[1].fragment_binding.textures[flat], cstate_tsharp::Width));
    EXPECT_EQ(1u, Field(jobs[1].fragment_binding.textures[flat], cstate_tsharp::Height));
    EXPECT_NE(gles_block_load(jobs[0].fragment_binding.sbd, CSTATE_SBD_TSHARP_ADDR),
              gles_block_load(jobs[1].fragment_binding.sbd, CSTATE_SBD_TSHARP_ADDR));
    EXPECT_EQ(gles_block_load(jobs[1].fragment_binding.sbd, CSTATE_SBD_TSHARP_ADDR),
              gles_block_load(jobs[2].fragment_binding.sbd, CSTATE_SBD_TSHARP_ADDR))
        << "unchanged units keep the table";
    EXPECT_EQ(jobs[1].fragment_binding.textures, jobs[2].fragment_binding.textures);
}

// A texture that is not complete for its filter (one level under a
// mipmapped minification filter) is sampled through its target's default
// view, and becomes its own once its filter no longer needs mipmaps.
TEST_F(GlesDrawProgramTextures, AnIncompleteTextureReadsTheDefaultView)
{
    gles_entry_glBindTexture<Current>(GL_TEXTURE_2D, textures[2]);
    gles_entry_glTexImage2D<Current>(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gles_entry_glTexParameteri<Current>(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    gles_entry_glTexParameteri<Current>(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(2u, jobs.size());
    const int flat = EntryOf(GLES_TEXTURE_KIND_2D, 0);
    ASSERT_GE(flat, 0);
    std::vector<uint8_t> fallback;
    std::vector<uint8_t> own;
    ASSERT_NO_FATAL_FAILURE(DefaultAndOwnViews(&fallback, &own));
    EXPECT_NE(fallback, own);
    EXPECT_EQ(fallback, jobs[0].fragment_binding.textures.at(flat));
    EXPECT_EQ(own, jobs[1].fragment_binding.textures.at(flat));
    EXPECT_EQ(7u, Field(jobs[1].fragment_binding.textures.at(flat), cstate_tsharp::Width));
}

// Between draws a sampler object bound at the unit, its filter and its
// unbinding choose the view each draw samples: the default view while the
// filter in force needs the levels the texture lacks, the texture's own
// view otherwise.
TEST_F(GlesDrawProgramTextures, ASamplersFilterChangesBetweenDrawsChooseTheView)
{
    gles_entry_glBindTexture<Current>(GL_TEXTURE_2D, textures[2]);
    gles_entry_glTexImage2D<Current>(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gles_entry_glTexParameteri<Current>(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    GLuint own_sampler = 0;
    gles_entry_glGenSamplers<Current>(1, &own_sampler);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    gles_entry_glBindSampler<Current>(0, own_sampler);  // mipmapped by default
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    gles_entry_glSamplerParameteri<Current>(own_sampler, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    gles_entry_glSamplerParameteri<Current>(own_sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    gles_entry_glBindSampler<Current>(0, 0);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(5u, jobs.size());
    const int flat = EntryOf(GLES_TEXTURE_KIND_2D, 0);
    ASSERT_GE(flat, 0);
    std::vector<uint8_t> fallback;
    std::vector<uint8_t> own;
    ASSERT_NO_FATAL_FAILURE(DefaultAndOwnViews(&fallback, &own));
    ASSERT_NE(fallback, own);
    const std::vector<uint8_t>* expected[] = {&own, &fallback, &own, &fallback, &own};
    for (size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(*expected[i], jobs[i].fragment_binding.textures.at(flat)) << "draw " << i;
    }
    EXPECT_EQ(0u, Field(jobs[2].fragment_binding.samplers.at(flat), cstate_ssharp::MinFilter))
        << "the sampler's nearest filter";
    EXPECT_EQ(1u, Field(jobs[4].fragment_binding.samplers.at(flat), cstate_ssharp::MinFilter))
        << "the texture's linear filter";
}

// A texture's own border colour (set by glTexParameterfv, no sampler
// object at the unit) reaches its expanded entry in the view format's
// representation: a luminance texture's channel word holds red's code
// (0.25 of 255 truncates to 63).
TEST_F(GlesDrawProgramTextures, ATexturesOwnBorderColourReachesItsEntry)
{
    gles_entry_glBindTexture<Current>(GL_TEXTURE_2D, textures[2]);
    gles_entry_glTexImage2D<Current>(GL_TEXTURE_2D, 0, GL_LUMINANCE, 4, 4, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                                     nullptr);
    gles_entry_glTexParameteri<Current>(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gles_entry_glTexParameteri<Current>(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER);
    const GLfloat border[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    gles_entry_glTexParameterfv<Current>(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(1u, jobs.size());
    const int flat = EntryOf(GLES_TEXTURE_KIND_2D, 0);
    ASSERT_GE(flat, 0);
    const std::vector<uint8_t>& entry = jobs[0].fragment_binding.textures.at(flat);
    ASSERT_EQ(CSTATE_EXPANDED_TSHARP_BYTES, entry.size());
    uint32_t word = 0;
    memcpy(&word, entry.data() + 32, sizeof(word));
    EXPECT_EQ(63u, word);
}

// A program binary's sampler naming a slot past the texture units is
// refused rather than read outside the draw state's slots.
TEST_F(GlesDrawProgramTextures, ASamplerPastTheTextureUnitsIsRefused)
{
    const int flat = EntryOf(GLES_TEXTURE_KIND_2D, 0);
    ASSERT_GE(flat, 0);
    cpom_sampler_record& record =
        context->programs.current.linked->instance->stages[CPOM_STAGE_FRAGMENT]->samplers->records[flat];
    for (int32_t unit : {static_cast<int32_t>(CSTATE_BINDING_SLOTS), -1}) {
        SCOPED_TRACE(unit);
        jobs.clear();
        record.unit = unit;
        gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
        EXPECT_TRUE(jobs.empty());
        EXPECT_GL_ERROR(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_EXECUTION_FAILED);
    }
    record.unit = 0;
    jobs.clear();
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    EXPECT_EQ(1u, jobs.size());
}

// A draw refused part way through a stage's samplers leaves no trace the
// next draw could take for its last tables: a unit changed before the
// refused sampler reaches the next draw that is built.
TEST_F(GlesDrawProgramTextures, ARefusedDrawLeavesNoStaleTables)
{
    gles_entry_glActiveTexture<Current>(GL_TEXTURE5);
    gles_entry_glBindTexture<Current>(GL_TEXTURE_2D, textures[2]);
    gles_entry_glTexStorage2D<Current>(GL_TEXTURE_2D, 1, GL_RGBA8, 8, 2);
    GLuint deep = 0;
    gles_entry_glGenTextures<Current>(1, &deep);
    gles_entry_glBindTexture<Current>(GL_TEXTURE_3D, deep);
    gles_entry_glTexStorage3D<Current>(GL_TEXTURE_3D, 1, GL_RGBA8, 8, 2, 2);
    gles_entry_glActiveTexture<Current>(GL_TEXTURE0);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));
    const int flat_entry = EntryOf(GLES_TEXTURE_KIND_2D, 0);
    const int deep_entry = EntryOf(GLES_TEXTURE_KIND_3D, 3);
    ASSERT_GE(flat_entry, 0);
    ASSERT_GE(deep_entry, 0);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    ASSERT_EQ(1u, jobs.size());

    // The earlier entry moves to unit 5 of its target while the later one
    // names no unit; once that is mended the draw reads unit 5.
    cpom_sampler_record* records =
        context->programs.current.linked->instance->stages[CPOM_STAGE_FRAGMENT]->samplers->records;
    const int first = flat_entry < deep_entry ? flat_entry : deep_entry;
    const int last = flat_entry < deep_entry ? deep_entry : flat_entry;
    const uint32_t target = first == flat_entry ? GLES_TEXTURE_KIND_2D : GLES_TEXTURE_KIND_3D;
    const int32_t kept = records[last].unit;
    records[first].unit = static_cast<int32_t>(target * GLES_TEXTURE_UNITS_MAX + 5);
    records[last].unit = static_cast<int32_t>(CSTATE_BINDING_SLOTS);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_GL_ERROR(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_EXECUTION_FAILED);
    ASSERT_EQ(1u, jobs.size());
    records[last].unit = kept;
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(2u, jobs.size());
    EXPECT_EQ(3u, Field(jobs[0].fragment_binding.textures.at(first), cstate_tsharp::Width));
    EXPECT_EQ(7u, Field(jobs[1].fragment_binding.textures.at(first), cstate_tsharp::Width));
    EXPECT_NE(gles_block_load(jobs[0].fragment_binding.sbd, CSTATE_SBD_TSHARP_ADDR),
              gles_block_load(jobs[1].fragment_binding.sbd, CSTATE_SBD_TSHARP_ADDR));
}

}  // namespace
}  // namespace gles_draw_program_api_test
