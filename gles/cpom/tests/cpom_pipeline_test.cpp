// Program pipelines over programs linked by the stand-in compiler on the
// emulated device: which instance serves which stage, how the stages are
// linked, and who holds which reference.
#include <gtest/gtest.h>

#include <memory>

#include "cpom_context_fixture.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/varying/cpom_varying_link.h"
#include "gles/cpom/tests/cpom_cache_fixture.h"

namespace pipeline_test {

// Pipelines are built from really linked programs. Compile and Instance turn sources into a
// program instance, the tests attach instances to a pipeline, link its stages and then read the
// slots, flags and reference counts. An instance starts with one reference, held by the test, and
// gains one for each stage slot it fills, so the counts show exactly who holds what. Attaching has
// to come before linking, which works on the filled slots.
const char kVertex[] =
    "#version 310 es\n"
    "in vec4 position;\n"
    "void main() { gl_Position = position; }\n";
const char kFragment[] =
    "#version 310 es\n"
    "precision mediump float;\n"
    "out vec4 color;\n"
    "void main() { color = vec4(0.5); }\n";
const char kCompute[] =
    "#version 310 es\n"
    "layout(local_size_x = 4) in;\n"
    "void main() {}\n";

using cpom_test::ShaderPtr;

// Drops the test's reference only. An instance still held by a pipeline slot lives on.
struct InstanceDeleter {
    void operator()(cpom_program_instance* instance) const { cpom_program_instance_release(instance); }
};
using InstancePtr = std::unique_ptr<cpom_program_instance, InstanceDeleter>;

// Gives back one pipeline reference; when it is the last, the references held by the slots go too.
struct PipelineDeleter {
    void operator()(cpom_pipeline* pipeline) const { cpom_pipeline_release(pipeline); }
};
using PipelinePtr = std::unique_ptr<cpom_pipeline, PipelineDeleter>;

int32_t References(const cpom_program_instance* instance)
{
    return __atomic_load_n(&instance->reference_count, __ATOMIC_ACQUIRE);
}

// Adds a blob cache and the way from source text to program instance. The helpers return values,
// so they cannot use the ASSERT macros; they record failures and go on, and the tests check the
// results for null.
class CpomPipeline : public cpom_test::CpomContext {
protected:
    void TearDown() override
    {
        // Disarmed before the base class cleans up, in case a test stopped while allocation
        // failures were still armed.
        cpom_test_fail_allocations(0, 0);
        cpom_test::CpomContext::TearDown();
    }

    ShaderPtr Compile(cpom_shader_type type, const char* source)
    {
        ShaderPtr shader(cpom_shader_create(context, type));
        EXPECT_NE(shader, nullptr);
        EXPECT_EQ(cpom_shader_set_source(shader.get(), context, 1, &source, nullptr), GLES_STATUS_OK);
        EXPECT_EQ(cpom_shader_compile(context, shader.get(), &cache.context), GLES_STATUS_OK);
        // On failure the compiler's own log becomes the test message, if there is one.
        EXPECT_EQ(shader->usable, 1u) << (shader->info_log != nullptr ? shader->info_log : "");
        return shader;
    }

    // The one instance of a program linked from the sources, {type, text}.
    InstancePtr Instance(std::initializer_list<std::pair<cpom_shader_type, const char*>> sources, uint8_t separable)
    {
        cpom_program* program = cpom_program_create(context);
        EXPECT_NE(program, nullptr);
        for (const auto& [type, text] : sources) {
            ShaderPtr shader = Compile(type, text);
            // The local shader pointer ends with each turn of the loop, before the link, so the
            // program has to keep what it needs from an attached shader.
            cpom_program_attach_shader(program, shader.get());
        }
        // The mode has to be set before the link, which is the step that uses it.
        cpom_program_set_link_mode(program, separable);
        cpom_linked_program* linked = nullptr;
        EXPECT_EQ(cpom_program_link(context, program, &linked, &cache.context), GLES_STATUS_OK);
        // The linked program is an object of its own and stays valid after the program it came
        // from is destroyed.
        cpom_program_destroy(program);
        if (linked == nullptr) {
            ADD_FAILURE() << "no linked program";
            return nullptr;
        }
        // The instance takes its reference before the one from the link is dropped. In the reverse
        // order the count could reach zero and leave the instance with a freed program.
        InstancePtr instance(cpom_program_instance_create(context, linked));
        cpom_linked_program_release(linked);  // the instance holds its own reference
        EXPECT_NE(instance, nullptr);
        return instance;
    }

    // Works out from the executables what the pipeline's register_bits should be, as the union of
    // the variant flags over the stages of one program.
    static uint32_t RegisterBits(const cpom_linked_program* program)
    {
        uint32_t bits = 0;
        for (uint32_t s = 0; s < CPOM_STAGE_COUNT; ++s) {
            // A stage counts only if it is in the mask and has an executable; either test alone
            // could let in a stage outside the program or a null pointer.
            if ((program->stage_mask & (1u << s)) != 0 && program->executables[s] != nullptr) {
                bits |= program->executables[s]->set.variant_flags_or;
            }
        }
        return bits;
    }

    // Shared by the compiles and links of one test.
    MemoryBlobCache cache;
};

TEST_F(CpomPipeline, AVertexFragmentProgramServesBothStagesAsOneRun)
{
    InstancePtr instance = Instance({{CPOM_SHADER_VERTEX, kVertex}, {CPOM_SHADER_FRAGMENT, kFragment}}, 0);
    ASSERT_NE(instance, nullptr);
    const cpom_linked_program* linked = instance->program;
    PipelinePtr pipeline(cpom_pipeline_create(context));
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(pipeline->header.reference_count, 1);
    EXPECT_EQ(pipeline->stage_flags, 0);

    // One call fills both slots: the program's stage mask decides which, and the caller names no
    // stage.
    cpom_pipeline_attach_program(pipeline.get(), instance.get());
    for (uint32_t s = 0; s < CPOM_STAGE_COUNT; ++s) {
        SCOPED_TRACE(s);
        const bool served = s == CPOM_STAGE_VERTEX || s == CPOM_STAGE_FRAGMENT;
        EXPECT_EQ(pipeline->stage_instances[s], served ? instance.get() : nullptr);
    }
    // One reference held by the test and two by the slots, although both slots point to the same
    // instance.
    EXPECT_EQ(References(instance.get()), 3) << "one reference per stage slot";
    EXPECT_EQ(pipeline->stage_flags, linked->stage_mask | linked->aux_mask);

    ASSERT_EQ(cpom_pipeline_link_stages(pipeline.get()), GLES_STATUS_OK);
    EXPECT_EQ(pipeline->fragment_input_map, nullptr) << "one program: nothing to match across programs";
    EXPECT_EQ(pipeline->register_bits, RegisterBits(linked));
    ASSERT_NE(linked->executables[CPOM_STAGE_FRAGMENT], nullptr);
    EXPECT_NE(linked->executables[CPOM_STAGE_FRAGMENT]->set.variant_count, 0u);
    // The bit set beforehand shows that the call adds to the mask instead of overwriting it. A
    // caller therefore has to start from zero to get the stages alone.
    uint16_t mask = 0x100;
    cpom_pipeline_stage_mask(pipeline.get(), &mask);
    EXPECT_EQ(mask, 0x100 | linked->stage_mask);

    // Releasing the pipeline gives back both slot references, 3 - 2 = 1.
    pipeline.reset();
    EXPECT_EQ(References(instance.get()), 1);
}

TEST_F(CpomPipeline, SeparableVertexAndFragmentProgramsLinkAsTwoRuns)
{
    InstancePtr vertex = Instance({{CPOM_SHADER_VERTEX, kVertex}}, 1);
    InstancePtr fragment = Instance({{CPOM_SHADER_FRAGMENT, kFragment}}, 1);
    ASSERT_NE(vertex, nullptr);
    ASSERT_NE(fragment, nullptr);
    PipelinePtr pipeline(cpom_pipeline_create(context));
    ASSERT_NE(pipeline, nullptr);
    // The second attach fills only the fragment slot and leaves the vertex slot as it was.
    cpom_pipeline_attach_program(pipeline.get(), vertex.get());
    cpom_pipeline_attach_program(pipeline.get(), fragment.get());
    EXPECT_EQ(pipeline->stage_instances[CPOM_STAGE_VERTEX], vertex.get());
    EXPECT_EQ(pipeline->stage_instances[CPOM_STAGE_FRAGMENT], fragment.get());
    // stage_flags also takes in the programs' aux_mask, so the comparison is limited to the six
    // low stage bits.
    EXPECT_EQ(pipeline->stage_flags & 0x3F, (1 << CPOM_STAGE_VERTEX) | (1 << CPOM_STAGE_FRAGMENT));

    // The stand-in's variants carry no flags: give each program's stages
    // flags of their own, so that the union shows.
    ASSERT_NE(vertex->program->executables[CPOM_STAGE_VERTEX], nullptr);
    ASSERT_NE(fragment->program->executables[CPOM_STAGE_FRAGMENT], nullptr);
    // The flags are set after both attaches and still show up below, so they are gathered when the
    // stages are linked, not when a program is attached.
    vertex->program->executables[CPOM_STAGE_VERTEX]->set.variant_flags_or |= CPOM_VARIANT_VERTEX_AUX;
    fragment->program->executables[CPOM_STAGE_FRAGMENT]->set.variant_flags_or |= CPOM_VARIANT_FILTERED;

    ASSERT_EQ(cpom_pipeline_link_stages(pipeline.get()), GLES_STATUS_OK);
    EXPECT_EQ(pipeline->fragment_input_map, nullptr) << "the fragment program reads no inputs";
    EXPECT_EQ(pipeline->register_bits, RegisterBits(vertex->program) | RegisterBits(fragment->program));
    // Names the two flags outright, one from each program, so that the union is shown to hold
    // both.
    EXPECT_EQ(pipeline->register_bits & (CPOM_VARIANT_VERTEX_AUX | CPOM_VARIANT_FILTERED),
              CPOM_VARIANT_VERTEX_AUX | CPOM_VARIANT_FILTERED);
    uint16_t mask = 0;
    cpom_pipeline_stage_mask(pipeline.get(), &mask);
    EXPECT_EQ(mask, vertex->program->stage_mask | fragment->program->stage_mask);

    pipeline.reset();
    EXPECT_EQ(References(vertex.get()), 1);
    EXPECT_EQ(References(fragment.get()), 1);
}

// A fragment program that reads varyings gets its producer offsets from
// the separable vertex program before it; the record is the pipeline's and
// goes with it.
TEST_F(CpomPipeline, SeparableProgramsWithVaryingsBuildTheFragmentInputRecord)
{
    // Outputs and inputs agree in name and type across the two programs. They are linked
    // separately, so nothing is matched between them until the pipeline links its stages.
    const char vertex[] =
        "#version 310 es\n"
        "in vec4 position;\n"
        "out vec4 tint;\n"
        "out vec2 uv;\n"
        "void main() { tint = position; uv = position.xy; gl_Position = position; }\n";
    const char fragment[] =
        "#version 310 es\n"
        "precision mediump float;\n"
        "in vec4 tint;\n"
        "in vec2 uv;\n"
        "out vec4 color;\n"
        "void main() { color = tint + vec4(uv, 0.0, 0.0); }\n";
    InstancePtr producer = Instance({{CPOM_SHADER_VERTEX, vertex}}, 1);
    InstancePtr consumer = Instance({{CPOM_SHADER_FRAGMENT, fragment}}, 1);
    ASSERT_NE(producer, nullptr);
    ASSERT_NE(consumer, nullptr);
    PipelinePtr pipeline(cpom_pipeline_create(context));
    ASSERT_NE(pipeline, nullptr);
    cpom_pipeline_attach_program(pipeline.get(), producer.get());
    cpom_pipeline_attach_program(pipeline.get(), consumer.get());
    ASSERT_EQ(cpom_pipeline_link_stages(pipeline.get()), GLES_STATUS_OK);
    const cpom_varying_link* record = pipeline->fragment_input_map;
    ASSERT_NE(record, nullptr);
    // The pipeline is the only holder of the record.
    EXPECT_EQ(record->header.reference_count, 1);
    const cpom_stage_executable* executable = consumer->program->executables[CPOM_STAGE_FRAGMENT];
    ASSERT_NE(executable, nullptr);
    // The expected counts come from the fragment program's own map, taken from its first variant.
    const cpom_fragment_varying_map* map = executable->set.entries[0].tables->varying_map;
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(record->group_a_count, map->special_count);
    EXPECT_EQ(record->group_b_count, map->plain_count);
}

TEST_F(CpomPipeline, AComputeProgramLinksWithoutAFragmentProgram)
{
    InstancePtr compute = Instance({{CPOM_SHADER_COMPUTE, kCompute}}, 0);
    ASSERT_NE(compute, nullptr);
    PipelinePtr pipeline(cpom_pipeline_create(context));
    ASSERT_NE(pipeline, nullptr);
    cpom_pipeline_attach_program(pipeline.get(), compute.get());
    EXPECT_EQ(pipeline->stage_instances[CPOM_STAGE_COMPUTE], compute.get());
    ASSERT_EQ(cpom_pipeline_link_stages(pipeline.get()), GLES_STATUS_OK);
    // Without a fragment program both output masks stay zero, and the link still succeeds.
    EXPECT_EQ(pipeline->output_mask0, 0u);
    EXPECT_EQ(pipeline->output_mask1, 0u);
    EXPECT_EQ(pipeline->register_bits, RegisterBits(compute->program));
}

TEST_F(CpomPipeline, WithoutAStageTheLinkFails)
{
    // A program whose stage mask is empty fills no slot: only its flag
    // word and its thread-local-storage byte reach the pipeline.
    cpom_linked_program empty{};
    empty.aux_mask = 0x40;
    empty.thread_local_storage = 1;
    // Instance and program live on the stack. That works because no slot takes a reference, and
    // the pipeline, declared later, is destroyed first.
    cpom_program_instance instance{};
    instance.reference_count = 1;
    instance.program = &empty;
    PipelinePtr pipeline(cpom_pipeline_create(context));
    ASSERT_NE(pipeline, nullptr);
    cpom_pipeline_attach_program(pipeline.get(), &instance);
    // The stage mask is 0, so the flags are the aux_mask alone. A non-zero stage_flags is
    // therefore no proof that a stage is served.
    EXPECT_EQ(pipeline->stage_flags, 0x40);
    EXPECT_EQ(pipeline->special_flag, 1);
    EXPECT_EQ(instance.reference_count, 1);
    EXPECT_EQ(cpom_pipeline_link_stages(pipeline.get()), GLES_STATUS_FAILED);

    // A pipeline with nothing attached fails in the same way.
    PipelinePtr bare(cpom_pipeline_create(context));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(cpom_pipeline_link_stages(bare.get()), GLES_STATUS_FAILED);
}

TEST_F(CpomPipeline, TheLastReferenceReleasesEachSlotOnce)
{
    InstancePtr instance = Instance({{CPOM_SHADER_VERTEX, kVertex}, {CPOM_SHADER_FRAGMENT, kFragment}}, 0);
    ASSERT_NE(instance, nullptr);
    // A raw pointer, because the test gives back both references by hand; a PipelinePtr would
    // release once more at the end.
    cpom_pipeline* pipeline = cpom_pipeline_create(context);
    ASSERT_NE(pipeline, nullptr);
    cpom_pipeline_attach_program(pipeline, instance.get());
    ASSERT_EQ(cpom_pipeline_link_stages(pipeline), GLES_STATUS_OK);
    // A second holder, as the draw state is.
    cpom_pipeline_retain(pipeline);
    cpom_pipeline_release(pipeline);
    // The first of two releases changes nothing for the slots: the test's reference and the two
    // slot references are all still there.
    EXPECT_EQ(References(instance.get()), 3) << "the pipeline lives while a holder keeps it";
    EXPECT_EQ(pipeline->stage_instances[CPOM_STAGE_FRAGMENT], instance.get());
    cpom_pipeline_release(pipeline);  // the holder's last reference
    // The last release returns both slot references exactly once. A slot released twice would show
    // as a lower count here.
    EXPECT_EQ(References(instance.get()), 1);
}

TEST_F(CpomPipeline, AttachingOverAServedStageDropsTheReplacedReference)
{
    InstancePtr first = Instance({{CPOM_SHADER_VERTEX, kVertex}, {CPOM_SHADER_FRAGMENT, kFragment}}, 0);
    // Holds a fragment stage only, so it can replace just one of the two slots that the first
    // program fills.
    InstancePtr second = Instance({{CPOM_SHADER_FRAGMENT, kFragment}}, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    PipelinePtr pipeline(cpom_pipeline_create(context));
    ASSERT_NE(pipeline, nullptr);
    cpom_pipeline_attach_program(pipeline.get(), first.get());
    cpom_pipeline_attach_program(pipeline.get(), second.get());
    EXPECT_EQ(pipeline->stage_instances[CPOM_STAGE_VERTEX], first.get());
    EXPECT_EQ(pipeline->stage_instances[CPOM_STAGE_FRAGMENT], second.get());
    // The first instance goes from 3 to 2, as it keeps the vertex slot. The second has the test's
    // reference and the fragment slot, also 2.
    EXPECT_EQ(References(first.get()), 2);
    EXPECT_EQ(References(second.get()), 2);
    // The displaced instance must not be released again for the slot it lost; both counts end at
    // 1.
    pipeline.reset();
    EXPECT_EQ(References(first.get()), 1);
    EXPECT_EQ(References(second.get()), 1);
}

TEST_F(CpomPipeline, CreationWithoutMemoryGivesNone)
{
    // Makes just the next allocation fail.
    cpom_test_fail_allocations(0, 1);
    EXPECT_EQ(cpom_pipeline_create(context), nullptr);
    cpom_test_fail_allocations(0, 0);
    // The same call succeeds once the failures are off, so the null above came from the failed
    // allocation and the context is still usable.
    PipelinePtr pipeline(cpom_pipeline_create(context));
    EXPECT_NE(pipeline, nullptr);
}

}  // namespace pipeline_test
