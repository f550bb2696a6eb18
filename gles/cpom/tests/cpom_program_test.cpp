// Program objects and their link through the stand-in compiler, on a
// driver context of the emulated device, with an in-memory application
// blob cache.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <cstring>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cpom_context_fixture.h"
#include "gles/base/cctx.h"
#include "gles/base/cctx_context.h"
#include "gles/cpom/cpom_blob_cache.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/tests/cpom_cache_fixture.h"
#include "gles/cpom/tests/cpom_link_fixture.h"
#include "platform/compiler/cmpbe_test_hooks.h"

namespace program_test {

// The vertex half of the pair most tests link. Its two outputs, uv and shade, match the inputs of
// kFragment by name and type and are also the names in kVaryingNames, so changing one of them
// means changing all three.
const char kVertex[] =
    "#version 300 es\n"
    "in vec4 position;\n"
    "out vec2 uv;\n"
    "out float shade;\n"
    "void main() { uv = position.xy; shade = position.z; gl_Position = position; }\n";
// Reads both varyings and writes one colour. Several tests also link it alone as a separable
// program, where its inputs have no vertex stage to match.
const char kFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "in vec2 uv;\n"
    "in float shade;\n"
    "out vec4 color;\n"
    "void main() { color = vec4(uv, shade, 1.0); }\n";
// The declared size leaves z out, so the structure test expects 8, 4 and the GLSL default of 1.
const char kCompute[] =
    "#version 310 es\n"
    "layout(local_size_x = 8, local_size_y = 4) in;\n"
    "void main() {}\n";
// Compiles without complaint because GLSL lets another part of the program declare the size. The
// missing layout therefore only shows when the program is linked.
const char kComputeNoSize[] =
    "#version 310 es\n"
    "void main() {}\n";
const char kTessVertex[] =
    "#version 320 es\n"
    "in vec4 position;\n"
    "void main() { gl_Position = position; }\n";
// The three output vertices come back from the link as tess_vertices 3 in
// StructureChecksWriteTheirLines.
const char kTessControl[] =
    "#version 320 es\n"
    "layout(vertices = 3) out;\n"
    "void main() {\n"
    "  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
    "  gl_TessLevelOuter[0] = 1.0;\n"
    "}\n";
const char kTessEval[] =
    "#version 320 es\n"
    "layout(triangles) in;\n"
    "void main() { gl_Position = gl_in[0].gl_Position; }\n";
// Differs from kTessEval only in the missing layout(triangles) line, so the link error it causes
// can be put down to the primitive mode alone.
const char kTessEvalNoMode[] =
    "#version 320 es\n"
    "void main() { gl_Position = gl_in[0].gl_Position; }\n";
// Has no inputs, so it fits behind a tessellation or geometry stage that passes on nothing but
// gl_Position.
const char kTessFragment[] =
    "#version 320 es\n"
    "precision mediump float;\n"
    "out vec4 color;\n"
    "void main() { color = vec4(1.0); }\n";

// Transform feedback names in the order the count selects them: a count of 2 takes both, and a
// count of 0 takes none even though the pointer is still set.
const char* const kVaryingNames[] = {"uv", "shade"};

using cpom_test::ShaderPtr;

// Lets a test leave early through an ASSERT without keeping the program. unique_ptr does not call
// the deleter for a null pointer.
struct ProgramDeleter {
    void operator()(cpom_program* program) const { cpom_program_destroy(program); }
};
using ProgramPtr = std::unique_ptr<cpom_program, ProgramDeleter>;

// A linked program is given up by release, not by destroy as the program object is. Tests that
// reuse one out pointer call the release themselves and wrap only the last result.
struct LinkedDeleter {
    void operator()(cpom_linked_program* program) const { cpom_linked_program_release(program); }
};
using LinkedPtr = std::unique_ptr<cpom_linked_program, LinkedDeleter>;

// The process's driver context on the emulated device, with the CPOM row.
class CpomLink : public cpom_test::CpomContext {
protected:

    // Creates and compiles a shader from one NUL-terminated string; the null lengths argument says
    // so. The cache context may be null. The checks are EXPECT and not ASSERT because gtest's
    // fatal checks can only return from a void function, so after a failure the caller still goes
    // on with the shader it gets.
    ShaderPtr Compile(cpom_shader_type type, const char* source, const cpom_compiler_context* cc)
    {
        ShaderPtr shader(cpom_shader_create(context, type));
        EXPECT_NE(shader, nullptr);
        EXPECT_EQ(cpom_shader_set_source(shader.get(), context, 1, &source, nullptr), GLES_STATUS_OK);
        EXPECT_EQ(cpom_shader_compile(context, shader.get(), cc), GLES_STATUS_OK);
        // A compile can return OK and still leave an unusable shader, so the flag is checked apart
        // from the status. The info log is printed with the failure, guarded because it may be
        // null.
        EXPECT_EQ(shader->usable, 1u) << (shader->info_log != nullptr ? shader->info_log : "");
        return shader;
    }

    // Attaches the shaders in the order given. The program takes a reference of its own on each
    // one, as AttachingAgainReplacesTheShaderAndKeepsTheMask counts, while the caller's ShaderPtr
    // keeps the first. An empty list gives a program to attach to later.
    ProgramPtr Program(std::initializer_list<cpom_shader*> shaders)
    {
        ProgramPtr program(cpom_program_create(context));
        EXPECT_NE(program, nullptr);
        for (cpom_shader* shader : shaders) {
            cpom_program_attach_shader(program.get(), shader);
        }
        return program;
    }

    // Copies the log by the length the program reports, and turns a null log into an empty string
    // so that tests can compare with "" whether or not a log exists.
    std::string Log(const cpom_program* program)
    {
        uint64_t length = 0;
        const char* text = cpom_program_get_info_log(program, &length);
        return text != nullptr ? std::string(text, length) : std::string();
    }

    // The multi-shader calls since the recording started: {mode, task words}.
    static std::vector<std::pair<uint32_t, std::vector<uint32_t>>> MultiCalls()
    {
        std::vector<std::pair<uint32_t, std::vector<uint32_t>>> calls;
        for (uint32_t i = 0; i < cmpbe_test_record_call_count(); ++i) {
            const cmpbe_test_call* call = cmpbe_test_record_call(i);
            // Calls marked single are left out, so a test that wants to prove the compiler was not
            // entered at all must look at the raw call count instead. A multi-shader call carries
            // its task words in the fields named spec_ids and spec_count.
            if (call->single == 0) {
                calls.push_back({call->flags, std::vector<uint32_t>(call->spec_ids, call->spec_ids + call->spec_count)});
            }
        }
        return calls;
    }

};

TEST_F(CpomLink, VertexFragmentPairCompilesInTwoPassesAndLinksFromTheCacheTheSecondTime)
{
    MemoryBlobCache cache;
    cache.context.owner = context;
    const cpom_xfb_varyings varyings = {2, kVaryingNames, 0x8C8D};
    std::vector<std::string> logs;
    // Only the cache outlives a round. Shaders, program and linked program are built anew, so a
    // hit in the second round can come from nothing but the stored records.
    for (int round = 0; round < 2; ++round) {
        ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, kVertex, &cache.context);
        ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, kFragment, &cache.context);
        ProgramPtr program = Program({vertex.get(), fragment.get()});
        cpom_program_set_xfb_varyings(program.get(), &varyings);
        // Started after both shaders are compiled, so the calls counted below belong to the link
        // and not to Compile.
        CmpbeTestRecording recording;
        cpom_linked_program* out = nullptr;
        ASSERT_EQ(cpom_program_link(context, program.get(), &out, &cache.context), GLES_STATUS_OK) << Log(program.get());
        // Takes ownership before the checks that may return, so a failing ASSERT below still
        // releases the linked program.
        LinkedPtr linked(out);
        ASSERT_NE(linked, nullptr);
        EXPECT_EQ(cpom_program_is_linked(program.get()), 1);
        // One bit per stage number: vertex is 1 and fragment is 5, so 0x02 | 0x20 = 0x22.
        EXPECT_EQ(linked->stage_mask, 0x22);
        EXPECT_EQ(linked->has_xfb_varyings, 1u);
        EXPECT_EQ(linked->language, 2u);  // GLSL ES 3.00
        EXPECT_EQ(linked->symbols.active, 1u);
        // The lists are laid out here in the order of their kind numbers, so lists[kind - 1] must
        // carry that kind: uniforms 1, images 2, up to varyings 9. A list left unset or swapped
        // with its neighbour fails at its own number.
        for (uint32_t kind = 1; kind <= 9; ++kind) {
            const cpom_resource_list* lists[] = {
                &linked->symbols.uniforms,       &linked->symbols.images,   &linked->symbols.samplers,
                &linked->symbols.uniform_blocks, &linked->symbols.storage_blocks, &linked->symbols.counters,
                &linked->symbols.inputs,         &linked->symbols.outputs,  &linked->symbols.varyings};
            EXPECT_EQ(lists[kind - 1]->kind, kind);
        }
        if (round == 0) {
            // Both stages' binaries (compiled alone) in mode 4, then mode 8.
            const auto calls = MultiCalls();
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_EQ(calls[0].first, 4u);
            // The word 0x10000 is there because varyings are set; the same stage mask without
            // varyings gives only the other two, as the task table in
            // LinkTasksFollowTheStagesAndTheSeparableFlag shows.
            EXPECT_EQ(calls[0].second, (std::vector<uint32_t>{0x10000, 0x200000, 0x2000000}));
            EXPECT_EQ(calls[1].first, 8u);
            const cmpbe_test_call* first = cmpbe_test_record_call(0);
            // The compiler receives the stages in descending order here, although the program
            // attached the vertex shader first.
            EXPECT_EQ(first->stages[0].stage, 5u);  // fragment first
            EXPECT_EQ(first->stages[1].stage, 1u);
            // The first link has to leave a record under the program's key, or the second round
            // would have nothing to hit.
            EXPECT_EQ(cache.Find(program->key) != nullptr, true);
        } else {
            // Counts every recorded call, single ones included, so a full hit means no compiler
            // work at all.
            EXPECT_EQ(cmpbe_test_record_call_count(), 0u);
            EXPECT_EQ(program->cache_hit, 1);
        }
    }
}

// Without the program's record, a pair whose two stages are in the link
// cache takes them from there after the first pass alone.
TEST_F(CpomLink, PairWhoseStagesAreCachedSkipsTheSecondPass)
{
    MemoryBlobCache cache;
    cache.context.owner = context;
    ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, kVertex, &cache.context);
    ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, kFragment, &cache.context);
    ProgramPtr program = Program({vertex.get(), fragment.get()});
    cpom_linked_program* out = nullptr;
    ASSERT_EQ(cpom_program_link(context, program.get(), &out, &cache.context), GLES_STATUS_OK) << Log(program.get());
    // Releases the first result by hand because out is reused for the second link.
    cpom_linked_program_release(out);
    // Both stage records must exist before the program's record is removed; otherwise the second
    // link would compile for a different reason than the one under test.
    ASSERT_NE(cache.Find(vertex->link_key), nullptr);
    ASSERT_NE(cache.Find(fragment->link_key), nullptr);
    // The key is 20 raw bytes that may contain zeros, so the string is built with an explicit
    // length. Erasing must remove exactly one entry, which proves the record was there.
    ASSERT_EQ(cache.values.erase(std::string(reinterpret_cast<const char*>(program->key), 20)), 1u);

    CmpbeTestRecording recording;
    ASSERT_EQ(cpom_program_link(context, program.get(), &out, &cache.context), GLES_STATUS_OK) << Log(program.get());
    LinkedPtr linked(out);
    const auto calls = MultiCalls();
    // One call in mode 4 and none in mode 8: the first pass runs again, and the second is replaced
    // by the cached stage binaries.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, 4u);
    // The flag is set although the program's own record was missing, so it also stands for a link
    // served by its stage records.
    EXPECT_EQ(program->cache_hit, 1);
    EXPECT_NE(cache.Find(program->key), nullptr);  // the program's record is written again
}

TEST_F(CpomLink, LinkTasksFollowTheStagesAndTheSeparableFlag)
{
    // One row of the task table: the stage mask, the two program flags and the number of varyings,
    // with the task words expected in exactly this order.
    struct Case {
        uint16_t mask;
        uint8_t separable;
        uint8_t internal;
        uint32_t varyings;
        std::vector<uint32_t> tasks;
    };
    // Rows that differ in one field show what it does. For 0x22, two varyings add 0x10000 in
    // front, and the internal flag drops the 0x2000000 that the fragment stage otherwise gets. A
    // lone vertex stage, 0x02 and separable, gets 0x4000 and 0x200000. Adding geometry to the
    // tessellation mask, 0x2E to 0x3E, changes the list rather than just extending it.
    const Case cases[] = {
        {0x22, 0, 0, 2, {0x10000, 0x200000, 0x2000000}},
        {0x22, 0, 0, 0, {0x200000, 0x2000000}},
        {0x22, 0, 1, 0, {0x200000}},
        {0x20, 1, 0, 0, {0x2000000}},
        {0x02, 1, 0, 0, {0x4000, 0x200000}},
        {0x2E, 0, 0, 2, {0x20000, 0x4000, 0x100000, 0x400000, 0x800000, 0x2000000}},
        {0x3E, 0, 0, 2, {0x8000, 0x4000, 0x400000, 0x1000000, 0x2000000}},
        {0x12, 0, 0, 0, {0x4000, 0x1000000}},
        {0x0E, 1, 0, 0, {0x4000, 0x8000, 0x100000, 0x200000, 0x400000, 0x800000}},
        {0x01, 0, 0, 0, {0x2000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        // A zeroed program on the stack is enough, since the task list is worked out from the
        // mask, the flags and the varyings. It was not made by cpom_program_create and so must not
        // reach cpom_program_destroy.
        cpom_program program = {};
        program.stage_mask = c.mask;
        program.separable = c.separable;
        program.internal = c.internal;
        const cpom_xfb_varyings varyings = {c.varyings, kVaryingNames, 0};
        // The program points straight at the local, which therefore has to live until the tasks
        // are built.
        program.varyings = &varyings;
        cpom_link_task tasks[CPOM_MAX_LINK_TASKS];
        // The buffer is sized for the largest list, and only the first n entries are written and
        // read back.
        const uint32_t n = cpom_program_link_tasks(&program, nullptr, tasks);
        std::vector<uint32_t> words;
        for (uint32_t i = 0; i < n; ++i) {
            words.push_back(tasks[i].word);
        }
        EXPECT_EQ(words, c.tasks);
    }
    // The masks in decimal: 34 is 0x22, 50 is 0x32, 62 is 0x3E. Apart from compute alone (1), each
    // has the vertex bit, so a fragment-only program (32) does not qualify.
    const uint16_t cacheable[] = {1, 2, 34, 14, 18, 30, 46, 50, 62};
    // Six stage bits give 64 masks, and all are tried, so a combination that becomes cacheable by
    // mistake is caught as well as one that is lost.
    for (uint32_t mask = 0; mask < 64; ++mask) {
        const bool expected = std::find(std::begin(cacheable), std::end(cacheable), mask) != std::end(cacheable);
        EXPECT_EQ(cpom_stage_combination_cacheable(static_cast<uint16_t>(mask)), expected ? 1 : 0) << mask;
    }
}

TEST_F(CpomLink, FragmentOnlySeparableProgramLinksAndIsNeverCached)
{
    MemoryBlobCache cache;
    cache.context.owner = context;
    ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, kFragment, &cache.context);
    ProgramPtr program = Program({fragment.get()});
    cpom_program_set_link_mode(program.get(), 1);
    // The counters are read after Compile, which was given the same cache and may have used it.
    // Comparing against these values isolates the link's own traffic.
    const uint32_t sets = cache.sets;
    const uint32_t gets = cache.gets;
    CmpbeTestRecording recording;
    cpom_linked_program* out = nullptr;
    ASSERT_EQ(cpom_program_link(context, program.get(), &out, &cache.context), GLES_STATUS_OK) << Log(program.get());
    LinkedPtr linked(out);
    ASSERT_NE(linked, nullptr);
    EXPECT_EQ(linked->separable, 1);
    // Neither a write nor a lookup is allowed. A lookup alone would already mean that the link
    // treated mask 0x20 as cacheable.
    EXPECT_EQ(cache.sets, sets);
    EXPECT_EQ(cache.gets, gets);
    const auto calls = MultiCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, 15u);  // no vertex stage: from the source, one pass
    EXPECT_EQ(calls[0].second, (std::vector<uint32_t>{0x2000000}));
}

// A link that compiles from the source hands the compiler the source's
// strings as the application gave them: GLSL numbers them (__FILE__), so
// the joined text would hit the #error.
TEST_F(CpomLink, ALinkFromTheSourceCompilesItsStrings)
{
    // GLSL counts source strings from 0, so __FILE__ is 1 only inside the second one. Joined into
    // a single text everything would be string 0 and the #if would reach its #error.
    const char* strings[] = {"#version 300 es\nprecision mediump float;\nout vec4 c;\n",
                             "#if __FILE__ != 1\n#error not the second string\n#endif\n",
                             "void main() { c = vec4(float(__FILE__)); }\n"};
    ShaderPtr fragment(cpom_shader_create(context, CPOM_SHADER_FRAGMENT));
    ASSERT_NE(fragment, nullptr);
    ASSERT_EQ(cpom_shader_set_source(fragment.get(), context, 3, strings, nullptr), GLES_STATUS_OK);
    // Proves that the plain compile keeps the strings apart too, so a failure further down can
    // only come from the link.
    ASSERT_EQ(cpom_shader_compile(context, fragment.get(), nullptr), GLES_STATUS_OK);
    ASSERT_EQ(fragment->usable, 1u) << (fragment->info_log != nullptr ? fragment->info_log : "");
    ProgramPtr program = Program({fragment.get()});
    // Mode 1 makes the lone fragment stage a separable program, which is what sends the link down
    // the path that compiles from the source.
    cpom_program_set_link_mode(program.get(), 1);
    CmpbeTestRecording recording;
    cpom_linked_program* out = nullptr;
    EXPECT_EQ(cpom_program_link(context, program.get(), &out, nullptr), GLES_STATUS_OK) << Log(program.get());
    LinkedPtr linked(out);
    EXPECT_NE(linked, nullptr);
    const auto calls = MultiCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, 15u);  // from the source
}

// The application source a variant build puts in place is one text: the
// lengths kept with the source a replacement saved are not its strings.
TEST_F(CpomLink, AReplacedApplicationSourceLinksAsOneString)
{
    // Two strings, so that the shader starts with a count of 2, which the single replacement text
    // must not inherit.
    const char* strings[] = {"#version 300 es\nprecision mediump float;\nout vec4 c;\n",
                             "void main() { c = vec4(0.5); }\n"};
    // The three texts differ in their constants, 0.5, 1.0 and 0.25, so the source the compiler
    // receives tells which of them was used.
    const char replacement[] = "#version 300 es\nprecision mediump float;\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";
    const char variant[] = "#version 300 es\nprecision mediump float;\nout vec4 c;\nvoid main() { c = vec4(0.25); }\n";
    ShaderPtr fragment(cpom_shader_create(context, CPOM_SHADER_FRAGMENT));
    ASSERT_NE(fragment, nullptr);
    ASSERT_EQ(cpom_shader_set_source(fragment.get(), context, 2, strings, nullptr), GLES_STATUS_OK);
    uint8_t key[20];
    // Hashes the shader's stored source, as the scripted replacement is found by this key. The
    // shader must have its source set before the key can be computed.
    ASSERT_EQ(CompilerComputeSha1HashKey(fragment->source, static_cast<uint32_t>(fragment->source_size), 0, key, 20),
              0);
    // Scripts the replacement under the process name and the source hash. The size includes the
    // closing NUL.
    cmpbe_test_script_replacement(program_invocation_short_name, key, 1, replacement, sizeof(replacement), nullptr,
                                  0);
    ASSERT_EQ(cpom_shader_compile(context, fragment.get(), nullptr), GLES_STATUS_OK);
    // Empties the script straight after the compile, so that the link below does not meet the
    // replacement.
    cmpbe_test_script_replacement(nullptr, nullptr, 0, nullptr, 0, nullptr, 0);
    ASSERT_EQ(fragment->usable, 1u);
    // This leftover count is the trap of the test: it describes the two strings from before, while
    // the text put in place next is one string.
    ASSERT_EQ(fragment->app_count, 2u);  // the application's own two strings are kept
    // Allocated with the driver's own allocator and handed over to the shader below; the test does
    // not free it.
    auto* text = static_cast<char*>(cpom_alloc(sizeof(variant)));
    ASSERT_NE(text, nullptr);
    memcpy(text, variant, sizeof(variant));
    cpom_shader_set_app_source(fragment.get(), text, sizeof(variant));
    ProgramPtr program = Program({fragment.get()});
    cpom_program_set_link_mode(program.get(), 1);
    // Makes the link take the application source, which is now the variant, instead of the
    // replacement the shader was compiled from.
    program->app_source = 1;
    CmpbeTestRecording recording;
    cpom_linked_program* out = nullptr;
    EXPECT_EQ(cpom_program_link(context, program.get(), &out, nullptr), GLES_STATUS_OK) << Log(program.get());
    LinkedPtr linked(out);
    EXPECT_NE(linked, nullptr);
    ASSERT_EQ(cmpbe_test_record_call_count(), 1u);
    const cmpbe_test_stage& sent = cmpbe_test_record_call(0)->stages[0];
    // The whole array is compared, closing NUL included, because that is the size given to
    // cpom_shader_set_app_source. Had the old two lengths been applied, the text sent would be cut
    // or split.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.source), sent.source_size),
              std::string(variant, sizeof(variant)));
}

TEST_F(CpomLink, StructureChecksWriteTheirLines)
{
    // One program for the structure checks: its shaders, the expected status and the whole log,
    // which is compared exactly and so must be empty for a good link.
    struct Case {
        std::vector<std::pair<cpom_shader_type, const char*>> shaders;
        int result;
        std::string log;
    };
    // Each faulty program has a good partner that differs only in the layout line, so a check that
    // refuses too much fails here as well as one that refuses too little. The double space in the
    // first message is part of the text.
    const Case cases[] = {
        {{{CPOM_SHADER_COMPUTE, kComputeNoSize}},
         GLES_STATUS_FAILED,
         " Program object contains compute shader without an input layout qualifier specifying  a fixed local "
         "size.\n"},
        {{{CPOM_SHADER_VERTEX, kTessVertex},
          {CPOM_SHADER_TESS_CONTROL, kTessControl},
          {CPOM_SHADER_TESS_EVAL, kTessEvalNoMode},
          {CPOM_SHADER_FRAGMENT, kTessFragment}},
         GLES_STATUS_FAILED,
         "L0002 No primitive mode specified in tessellation evaluation shader\n"},
        {{{CPOM_SHADER_VERTEX, kTessVertex},
          {CPOM_SHADER_TESS_CONTROL, kTessControl},
          {CPOM_SHADER_TESS_EVAL, kTessEval},
          {CPOM_SHADER_FRAGMENT, kTessFragment}},
         GLES_STATUS_OK,
         ""},
        {{{CPOM_SHADER_COMPUTE, kCompute}}, GLES_STATUS_OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        // Owns the shaders while the loop attaches them one at a time. The program starts empty
        // because the number of stages varies by case.
        std::vector<ShaderPtr> shaders;
        ProgramPtr program = Program({});
        for (const auto& [type, source] : c.shaders) {
            shaders.push_back(Compile(type, source, nullptr));
            cpom_program_attach_shader(program.get(), shaders.back().get());
        }
        cpom_linked_program* out = nullptr;
        EXPECT_EQ(cpom_program_link(context, program.get(), &out, nullptr), c.result);
        LinkedPtr linked(out);
        EXPECT_EQ(Log(program.get()), c.log);
        // The out pointer must agree with the status: set on success, null on failure.
        EXPECT_EQ(linked != nullptr, c.result == GLES_STATUS_OK);
        // Bit 0 is the compute stage, so the local size is checked only for the compute program
        // that linked.
        if (linked != nullptr && (linked->stage_mask & 1) != 0) {
            EXPECT_EQ(linked->local_size_present, 1);
            EXPECT_EQ(linked->local_size[0], 8u);
            EXPECT_EQ(linked->local_size[1], 4u);
            EXPECT_EQ(linked->local_size[2], 1u);
        }
        // Bit 3 is the tessellation evaluation stage, and only the good tessellation case reaches
        // this with a linked program.
        if (linked != nullptr && (linked->stage_mask & 8) != 0) {
            EXPECT_EQ(linked->tess_primitive_mode, 2u);  // triangles
            EXPECT_EQ(linked->tess_vertices, 3u);
        }
    }
}

// The boundary of a program that does not begin with the vertex stage or
// does not end with the fragment stage: every user input or output there
// is active in that stage, located ones first, then by name, then the
// built-ins.
TEST_F(CpomLink, BoundaryInputsAndOutputsAreActiveAndOrderedByLocationThenName)
{
    // Declared out of order on purpose. Locations 1 and 3 put early before late, then alpha,
    // unused and zeta follow by name. The input unused is never read yet must still be listed, and
    // gl_FragCoord brings in a built-in that has to come last.
    const char fragment_source[] =
        "#version 310 es\n"
        "precision mediump float;\n"
        "in float zeta;\n"
        "layout(location = 3) in vec2 late;\n"
        "in vec4 alpha;\n"
        "layout(location = 1) in float early;\n"
        "in vec4 unused;\n"
        "out vec4 color;\n"
        "void main() { color = vec4(late, zeta, early) * alpha + gl_FragCoord; }\n";
    // The output at location 2 is declared second but must be listed first; b_out and c_unused
    // follow by name. c_unused is never written and must be kept all the same.
    const char vertex_source[] =
        "#version 310 es\n"
        "in vec4 position;\n"
        "out vec4 b_out;\n"
        "layout(location = 2) out vec4 a_out;\n"
        "out float c_unused;\n"
        "void main() { b_out = position; a_out = position; gl_Position = position; }\n";
    struct Case {
        cpom_shader_type type;
        const char* source;
        bool inputs;  // else the outputs
        uint16_t stage_bit;
        std::vector<std::string> user_names;
    };
    const Case cases[] = {
        {CPOM_SHADER_FRAGMENT, fragment_source, true, 0x20, {"early", "late", "alpha", "unused", "zeta"}},
        {CPOM_SHADER_VERTEX, vertex_source, false, 0x02, {"a_out", "b_out", "c_unused"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        ShaderPtr shader = Compile(c.type, c.source, nullptr);
        ProgramPtr program = Program({shader.get()});
        // Each program has one stage, so it has to be separable, and the boundary under test is
        // the side that has no neighbouring stage.
        cpom_program_set_link_mode(program.get(), 1);
        cpom_linked_program* out = nullptr;
        ASSERT_EQ(cpom_program_link(context, program.get(), &out, nullptr), GLES_STATUS_OK) << Log(program.get());
        LinkedPtr linked(out);
        // A fragment program is open at its inputs and a vertex program at its outputs, so the
        // case picks which list to read.
        const cpom_resource_list& list = c.inputs ? linked->symbols.inputs : linked->symbols.outputs;
        std::vector<std::string> user_names;
        bool builtin_seen = false;
        for (uint32_t i = 0; i < list.symbol_count; ++i) {
            const cpom_type_node* node = list.symbols[i];
            const std::string name = node->name;
            // rfind with position 0 is a prefix test. Built-ins are kept out of the name list and
            // only remembered, so that a user name after one of them can be reported.
            if (name.rfind("gl_", 0) == 0) {
                builtin_seen = true;
                continue;
            }
            EXPECT_FALSE(builtin_seen) << name << " after a built-in";
            // Checked for the unused names too: at an open boundary a variable counts as active
            // because another program may be joined there.
            EXPECT_NE(node->active_stages & c.stage_bit, 0) << name;
            user_names.push_back(name);
        }
        EXPECT_EQ(user_names, c.user_names);
    }
}

// An instance's storage-block records carry what the draw needs to size
// a run-time sized last member from the bound range: the block's data
// size, its layout word and the stride of that member.
TEST_F(CpomLink, InstanceStorageBlocksCarryTheirSizesLayoutAndTrailingStride)
{
    // Two std430 blocks, one ending in a run-time sized array and one of fixed size, so the stride
    // field is seen both set and zero.
    const char source[] =
        "#version 310 es\n"
        "layout(local_size_x = 1) in;\n"
        "layout(std430, binding = 2) buffer Data { vec4 head; float values[]; };\n"
        "layout(std430, binding = 5) buffer Fixed { uvec2 pair; } fixed_block;\n"
        "void main() {\n"
        "  values[gl_GlobalInvocationID.x] = head.x;\n"
        "  fixed_block.pair.x = 1u;\n"
        "}\n";
    ShaderPtr compute = Compile(CPOM_SHADER_COMPUTE, source, nullptr);
    ProgramPtr program = Program({compute.get()});
    cpom_linked_program* out = nullptr;
    ASSERT_EQ(cpom_program_link(context, program.get(), &out, nullptr), GLES_STATUS_OK) << Log(program.get());
    LinkedPtr linked(out);
    const cpom_resource_list& blocks = linked->symbols.storage_blocks;
    ASSERT_EQ(blocks.symbol_count, 2u);
    // The instance is built from the linked program and released at the end of the test, before
    // the LinkedPtr gives up the program it came from.
    cpom_program_instance* instance = cpom_program_instance_create(context, linked.get());
    ASSERT_NE(instance, nullptr);
    const cpom_stage_record* record = instance->stages[CPOM_STAGE_COMPUTE];
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->storage_binding_count, 2u);
    std::vector<std::vector<uint32_t>> items;
    for (uint32_t i = 0; i < record->storage_binding_count; ++i) {
        const cpom_storage_binding& b = record->storage_bindings[i];
        items.push_back({b.binding, b.data_size, b.trailing_stride, b.layout});
    }
    // Sorted by binding, the first field, because the test does not depend on the order in which
    // the record lists the blocks.
    std::sort(items.begin(), items.end());
    // Data: a vec4 and the first float; Fixed: a uvec2.  Both std430.
    const uint32_t std430 = blocks.symbols[0]->matrix_qualifier;
    // Data is 16 bytes of vec4 plus one 4-byte float, hence 20, with a stride of 4 for values[].
    // Fixed is a uvec2 of 8 bytes with no run-time sized member, so its stride is 0. Both must
    // carry the same layout word as the first block's symbol.
    EXPECT_EQ(items, (std::vector<std::vector<uint32_t>>{{2, 20, 4, std430}, {5, 8, 0, std430}}));
    cpom_program_instance_release(instance);
}

TEST_F(CpomLink, HardwareVersionIsCheckedOnlyWithLinkParameters)
{
    const uint32_t other[] = {13, 0, 1, 0};
    // A whole block with the GL values, which the compute shader keeps.
    const std::vector<uint32_t> params = cpom_test::GlLinkBlock();
    // Two version choices times two parameter choices give four links. Only foreign version words
    // together with link parameters may fail; the same binary without parameters links.
    for (const uint32_t* words : {static_cast<const uint32_t*>(nullptr), other}) {
        CmpbeTestRecording recording;
        // Set before Compile, so that the shader's binary is made with these words.
        cmpbe_test_set_version_words(words);
        ShaderPtr compute = Compile(CPOM_SHADER_COMPUTE, kCompute, nullptr);
        for (const uint32_t* link_params : {static_cast<const uint32_t*>(nullptr), &params[0]}) {
            ProgramPtr program = Program({compute.get()});
            // The null pass is the one without link parameters. The block lives in params,
            // declared outside both loops, so the pointer stays valid for every program.
            cpom_program_set_link_params(program.get(), link_params);
            cpom_linked_program* out = nullptr;
            const bool refused = words != nullptr && link_params != nullptr;
            EXPECT_EQ(cpom_program_link(context, program.get(), &out, nullptr), refused ? GLES_STATUS_FAILED : GLES_STATUS_OK);
            LinkedPtr linked(out);
            EXPECT_EQ(Log(program.get()), refused ? " Shader is compiled for incompatible hardware version.\n" : "");
        }
    }
}

TEST_F(CpomLink, FailedCompilePassPutsTheCompilersMessageFirst)
{
    ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, kVertex, nullptr);
    ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, kFragment, nullptr);
    // The fragment shader's compiled binary is the vertex stage's: the
    // compile pass refuses it with a message.
    std::swap(vertex->compiled, fragment->compiled);
    // The sizes have to move with the pointers, or each binary would be read with the other one's
    // length.
    std::swap(vertex->compiled_size, fragment->compiled_size);
    ProgramPtr program = Program({vertex.get(), fragment.get()});
    cpom_linked_program* out = nullptr;
    EXPECT_EQ(cpom_program_link(context, program.get(), &out, nullptr), GLES_STATUS_FAILED);
    // Nothing is handed out on failure, so there is nothing to release here.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(cpom_program_is_linked(program.get()), 0);
    // A prefix test: the compiler's message must start the log, and other lines may follow it.
    EXPECT_EQ(Log(program.get()).rfind("ERROR: the binary does not belong to this stage", 0), 0u) << Log(program.get());
    // A failed pass must not leave a binary on either shader, not even on one that could have been
    // compiled alone.
    EXPECT_EQ(vertex->binary, nullptr);
    EXPECT_EQ(fragment->binary, nullptr);
}

TEST_F(CpomLink, StaleCachedStageIsRetriedFromSourceAndRewritten)
{
    MemoryBlobCache cache;
    cache.context.owner = context;
    ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, kVertex, &cache.context);
    ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, kFragment, &cache.context);
    ProgramPtr program = Program({vertex.get(), fragment.get()});
    cpom_linked_program* out = nullptr;
    ASSERT_EQ(cpom_program_link(context, program.get(), &out, &cache.context), GLES_STATUS_OK);
    cpom_linked_program_release(out);
    // Spoil the stored vertex stage binary, keeping every size.
    std::vector<uint8_t>* stage = cache.Find(vertex->link_key);
    ASSERT_NE(stage, nullptr);
    ASSERT_GT(stage->size(), 12u);
    // The first 12 bytes stay, so the entry still looks like a stage record of the right size. The
    // damage shows only when the binary inside is used, which is later than a plain cache miss.
    std::fill(stage->begin() + 12, stage->end(), 0xAB);

    CmpbeTestRecording recording;
    ASSERT_EQ(cpom_program_link(context, program.get(), &out, &cache.context), GLES_STATUS_OK) << Log(program.get());
    LinkedPtr linked(out);
    EXPECT_EQ(Log(program.get()), "");
    // The retry from source must not leave the program ignoring the cache: the flag has to be 0
    // again when the link returns.
    EXPECT_EQ(program->bypass_cache, 0);
    EXPECT_FALSE(MultiCalls().empty());  // compiled again
    // Looked up again because the link has rewritten the entry, and the pointer taken before may
    // no longer refer to it.
    stage = cache.Find(vertex->link_key);
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(std::string(stage->begin(), stage->begin() + 4), "GLSL");
    // Byte 12 is where the spoiled part began. The tag there shows that a fresh binary was stored
    // and not the 0xAB filler.
    EXPECT_EQ(std::string(stage->begin() + 12, stage->begin() + 16), "DBS2");
}

TEST_F(CpomLink, ProgramCacheRecordHoldsEntriesAndATrailerPerStage)
{
    MemoryBlobCache cache;
    cache.context.owner = context;
    ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, kVertex, &cache.context);
    ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, kFragment, &cache.context);
    ProgramPtr program = Program({vertex.get(), fragment.get()});
    // Separable this time, so that the flag byte of the record has a value to show. It also shows
    // that a separable pair is cached, unlike a lone fragment stage.
    cpom_program_set_link_mode(program.get(), 1);
    cpom_linked_program* out = nullptr;
    ASSERT_EQ(cpom_program_link(context, program.get(), &out, &cache.context), GLES_STATUS_OK);
    cpom_linked_program_release(out);
    const std::vector<uint8_t>* record = cache.Find(program->key);
    ASSERT_NE(record, nullptr);
    // Two flag bytes, the log length, the entry count, two 48-byte entries, the trailer count and
    // two 24-byte trailers: 2 + 8 + 8 + 96 + 8 + 48 = 170 bytes. A non-empty log would sit between
    // its length and the entry count and move everything after it.
    ASSERT_EQ(record->size(), 2u + 8 + 8 + 2 * 48 + 8 + 2 * 24);
    const uint8_t* r = record->data();
    EXPECT_EQ(r[0], 0);  // linked flag as written
    EXPECT_EQ(r[1], 1);  // separable
    uint64_t word = 0;
    memcpy(&word, r + 2, 8);
    EXPECT_EQ(word, 0u);  // no log
    memcpy(&word, r + 10, 8);
    EXPECT_EQ(word, 2u);
    // Entries start at 2 + 8 + 8 = 18. Within one, the binary's size is at 0, the stage's link key
    // at 16 and the stage number at 36.
    const uint8_t* vertex_entry = r + 18;
    memcpy(&word, vertex_entry, 8);
    EXPECT_EQ(word, vertex->binary_size);
    EXPECT_EQ(memcmp(vertex_entry + 16, vertex->link_key, 20), 0);
    uint32_t stage = 0;
    memcpy(&stage, vertex_entry + 36, 4);
    EXPECT_EQ(stage, 1u);
    // The second entry starts 48 bytes after the first, so its stage number is at 18 + 48 + 36 =
    // 102.
    memcpy(&stage, r + 18 + 48 + 36, 4);
    EXPECT_EQ(stage, 5u);
    memcpy(&word, r + 18 + 96, 8);
    EXPECT_EQ(word, 2u);
    // The trailer count is at 18 + 96 = 114 and the trailers start at 122. Each holds a stage
    // number and 20 bytes, which are zero for this program.
    const uint8_t* trailer = r + 18 + 96 + 8;
    memcpy(&stage, trailer, 4);
    EXPECT_EQ(stage, 1u);
    memcpy(&stage, trailer + 24, 4);
    EXPECT_EQ(stage, 5u);
    EXPECT_EQ(std::vector<uint8_t>(trailer + 4, trailer + 24), std::vector<uint8_t>(20, 0));

    // A record naming a stage the program lacks is a miss.
    std::vector<uint8_t> spoiled = *record;
    const uint32_t geometry = 4;
    // Offset 18 + 36 = 54 is the first entry's stage number. It turns from vertex into geometry, a
    // stage for which the program has no shader, while the rest of the record stays whole.
    memcpy(spoiled.data() + 18 + 36, &geometry, 4);
    cache.values[std::string(reinterpret_cast<const char*>(program->key), 20)] = spoiled;
    // Calls the loader directly, since a full link would hide the miss by compiling again.
    EXPECT_EQ(cpom_link_cache_load(context, &cache.context, program.get(), program->key), 0);
}

// A program record that turns out a miss leaves nothing of itself in the
// program: the link that follows compiles and writes its own log (and
// stores that, not the cached one, when it rewrites the records).
TEST_F(CpomLink, AProgramRecordThatMissesLeavesTheLinkItsOwnLog)
{
    MemoryBlobCache cache;
    cache.context.owner = context;
    ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, kVertex, &cache.context);
    ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, kFragment, &cache.context);
    ProgramPtr program = Program({vertex.get(), fragment.get()});
    cpom_linked_program* out = nullptr;
    ASSERT_EQ(cpom_program_link(context, program.get(), &out, &cache.context), GLES_STATUS_OK);
    cpom_linked_program_release(out);
    const std::vector<uint8_t>* stored = cache.Find(program->key);
    ASSERT_NE(stored, nullptr);
    // A copy, because the cases below overwrite the entry that stored points to.
    const std::vector<uint8_t> record = *stored;
    ASSERT_GT(record.size(), 10u);
    // Starts as a non-zero value, so the check for 0 can only pass on bytes really read from the
    // record.
    uint64_t length = ~0ull;
    memcpy(&length, record.data() + 2, 8);
    ASSERT_EQ(length, 0u) << "the stored link wrote no log";
    const std::vector<uint8_t> vertex_stage = *cache.Find(vertex->link_key);
    // The stored record with this log text in place of its empty one.
    const auto with_log = [&](const std::string& text) {
        // Keeps the two flag bytes, writes the new length and text, then goes on at offset 10,
        // where the record continues after an empty log. A text of 12 bytes makes the record 12
        // bytes longer, and an empty text gives the record back unchanged.
        std::vector<uint8_t> v(record.begin(), record.begin() + 2);
        const uint64_t n = text.size();
        v.insert(v.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 8);
        v.insert(v.end(), text.begin(), text.end());
        v.insert(v.end(), record.begin() + 10, record.end());
        return v;
    };
    // Two ways to miss. The first has a malformed log. The second has a good one, 12 characters
    // and the NUL making 13, so its miss comes from the absent vertex stage and the log must be
    // dropped although it could be read.
    const struct {
        const char* what;
        std::vector<uint8_t> value;
        bool vertex_stage_kept;
    } cases[] = {
        {"a log without its NUL", with_log("L0001 cached"), true},
        {"a whole log, the vertex stage record gone", with_log(std::string("L0001 stale\n", 13)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both entries are put in place for every case, because the link of the case before has
        // rewritten them.
        cache.values[MemoryBlobCache::Key(program->key, 20)] = c.value;
        if (c.vertex_stage_kept) {
            cache.values[MemoryBlobCache::Key(vertex->link_key, 20)] = vertex_stage;
        } else {
            cache.values.erase(MemoryBlobCache::Key(vertex->link_key, 20));
        }
        CmpbeTestRecording recording;
        ASSERT_EQ(cpom_program_link(context, program.get(), &out, &cache.context), GLES_STATUS_OK);
        LinkedPtr linked(out);
        EXPECT_EQ(cpom_program_is_linked(program.get()), 1);
        EXPECT_FALSE(MultiCalls().empty()) << "a miss compiles";
        EXPECT_EQ(Log(program.get()), "");
        stored = cache.Find(program->key);
        ASSERT_NE(stored, nullptr);
        // The whole record must match the one first stored, so a cached log that slipped into the
        // new record would be seen in its length as well as its text.
        EXPECT_EQ(*stored, record) << "the rewritten record holds this link's log";
    }
}

// The program key covers the sources, varyings and bindings but not the
// separable flag: a program of the other kind compiles its own stages (a
// separable vertex stage has a variant more) rather than taking the
// record's.
TEST_F(CpomLink, AProgramNeverTakesTheRecordOfTheOtherSeparability)
{
    // Runs in both directions, since a check that only protects one kind of program would pass
    // half of this.
    for (const uint8_t separable : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(separable);
        const uint8_t other = separable != 0 ? 0 : 1;
        // What a link of this kind makes without any cache.
        ShaderPtr plain_vertex = Compile(CPOM_SHADER_VERTEX, kVertex, nullptr);
        ShaderPtr plain_fragment = Compile(CPOM_SHADER_FRAGMENT, kFragment, nullptr);
        ProgramPtr plain = Program({plain_vertex.get(), plain_fragment.get()});
        cpom_program_set_link_mode(plain.get(), separable);
        cpom_linked_program* out = nullptr;
        ASSERT_EQ(cpom_program_link(context, plain.get(), &out, nullptr), GLES_STATUS_OK);
        cpom_linked_program_release(out);
        // Links without a cache give the reference binary. It is copied from the shader because
        // that is where a link leaves each stage's result.
        const std::vector<uint8_t> expected(plain_vertex->binary, plain_vertex->binary + plain_vertex->binary_size);

        MemoryBlobCache cache;
        cache.context.owner = context;
        ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, kVertex, &cache.context);
        ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, kFragment, &cache.context);
        // A program of the other kind fills the cache first. It uses the same shaders as the
        // second program, so the two share sources and differ in the flag alone.
        ProgramPtr first = Program({vertex.get(), fragment.get()});
        cpom_program_set_link_mode(first.get(), other);
        ASSERT_EQ(cpom_program_link(context, first.get(), &out, &cache.context), GLES_STATUS_OK);
        cpom_linked_program_release(out);
        ASSERT_NE(cache.Find(first->key), nullptr);

        ProgramPtr second = Program({vertex.get(), fragment.get()});
        cpom_program_set_link_mode(second.get(), separable);
        CmpbeTestRecording recording;
        ASSERT_EQ(cpom_program_link(context, second.get(), &out, &cache.context), GLES_STATUS_OK);
        LinkedPtr linked(out);
        EXPECT_EQ(second->separable, separable);
        EXPECT_FALSE(MultiCalls().empty()) << "the other kind's record is a miss";
        // The shaders still held the first program's binaries when the second link began, so
        // equality with the reference proves that the vertex stage was compiled again for this
        // kind.
        EXPECT_EQ(std::vector<uint8_t>(vertex->binary, vertex->binary + vertex->binary_size), expected);
    }
}

TEST_F(CpomLink, AttachingAgainReplacesTheShaderAndKeepsTheMask)
{
    ShaderPtr first(cpom_shader_create(context, CPOM_SHADER_VERTEX));
    ShaderPtr second(cpom_shader_create(context, CPOM_SHADER_VERTEX));
    ProgramPtr program = Program({first.get()});
    // One reference is the test's own and the other is the program's.
    EXPECT_EQ(first->reference_count, 2);
    // Set by hand, so that the attach below has a linked state to clear without a real link.
    program->linked = 1;
    cpom_program_attach_shader(program.get(), second.get());
    EXPECT_EQ(first->reference_count, 1);
    EXPECT_EQ(second->reference_count, 2);
    // Bit 1 stays set: the vertex slot changes its shader but is never counted twice.
    EXPECT_EQ(program->stage_mask, 0x2);
    EXPECT_EQ(cpom_program_get_shader(program->shaders, CPOM_STAGE_VERTEX), second.get());
    EXPECT_EQ(cpom_program_is_linked(program.get()), 0);
}

TEST_F(CpomLink, GeometryProgramsGetFourAuxiliaryExecutables)
{
    LinkedPtr linked(cpom_linked_program_create(context, 0x32));
    ASSERT_NE(linked, nullptr);
    EXPECT_EQ(linked->stage_mask, 0x32);
    // Bits 6 to 9, one for each auxiliary stage. They are kept apart from stage_mask, which still
    // reads 0x32.
    EXPECT_EQ(linked->aux_mask, 0x3C0);
    for (uint32_t slot = 0; slot < CPOM_STAGE_SLOT_COUNT; ++slot) {
        // 0x3F2 is 0x32 | 0x3C0, so executables must exist in slots 1, 4, 5 and 6 to 9, and each
        // other slot must be null.
        EXPECT_EQ(linked->executables[slot] != nullptr, ((0x3F2u >> slot) & 1) != 0) << slot;
    }
    for (const auto& pair : linked->geometry_words) {
        EXPECT_EQ(pair[0], 4u);
        EXPECT_EQ(pair[1], 4u);
    }
    // The same creation without the geometry bit, to show that the auxiliary slots depend on it.
    LinkedPtr plain(cpom_linked_program_create(context, 0x22));
    EXPECT_EQ(plain->aux_mask, 0);
    EXPECT_EQ(plain->executables[6], nullptr);
}

TEST_F(CpomLink, ThousandLinkAndReleaseRoundsFromTheCache)
{
    MemoryBlobCache cache;
    cache.context.owner = context;
    ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, kVertex, &cache.context);
    ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, kFragment, &cache.context);
    ProgramPtr program = Program({vertex.get(), fragment.get()});
    // The first round finds no program record and stores one for the rounds after it. Program and
    // shaders stay the same throughout, so only linked programs are created and released, which
    // exposes a reference lost or dropped twice.
    for (int round = 0; round < 1000; ++round) {
        cpom_linked_program* out = nullptr;
        ASSERT_EQ(cpom_program_link(context, program.get(), &out, &cache.context), GLES_STATUS_OK);
        cpom_linked_program_release(out);
    }
}

TEST_F(CpomLink, VariantKeyCoversTheShadersAndBindings)
{
    ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, kVertex, nullptr);
    ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, kFragment, nullptr);
    // One slot for each of five shaders, with null for a stage that is absent.
    cpom_shader* set[5] = {vertex.get(), fragment.get(), nullptr, nullptr, nullptr};
    uint8_t a[20] = {}, b[20] = {}, c[20] = {};
    ASSERT_EQ(cpom_variant_key(set, nullptr, a, sizeof(a)), 1);
    ASSERT_EQ(cpom_variant_key(set, nullptr, b, sizeof(b)), 1);
    EXPECT_EQ(memcmp(a, b, 20), 0);
    // The same two shaders in exchanged slots must give another key, so the key depends on
    // position and not only on the set of sources.
    std::swap(set[0], set[1]);
    ASSERT_EQ(cpom_variant_key(set, nullptr, c, sizeof(c)), 1);
    EXPECT_NE(memcmp(a, c, 20), 0);
    // Without an output buffer the function reports 0 instead of writing.
    EXPECT_EQ(cpom_variant_key(set, nullptr, nullptr, 20), 0);
}

TEST_F(CpomLink, ResourceListsNameTheSymbolsWithTheirLocations)
{
    const char vertex_source[] =
        "#version 300 es\n"
        "in vec4 position;\n"
        "out vec2 uv;\n"
        "out float shade;\n"
        "uniform vec4 u_colors[3];\n"
        "void main() { uv = position.xy; shade = u_colors[1].x; gl_Position = position + u_colors[2]; }\n";
    const char fragment_source[] =
        "#version 300 es\n"
        "precision mediump float;\n"
        "in vec2 uv;\n"
        "in float shade;\n"
        "uniform sampler2D tex;\n"
        "uniform Light { vec4 color; float power; };\n"
        "out vec4 color_out;\n"
        "void main() { color_out = texture(tex, uv) * color * power * shade; }\n";
    ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, vertex_source, nullptr);
    ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, fragment_source, nullptr);
    ProgramPtr program = Program({vertex.get(), fragment.get()});
    cpom_linked_program* out = nullptr;
    ASSERT_EQ(cpom_program_link(context, program.get(), &out, nullptr), GLES_STATUS_OK) << Log(program.get());
    LinkedPtr linked(out);
    const cpom_symbol_table& table = linked->symbols;
    // Collects the names in list order, so the comparisons below check the order of the symbols
    // along with their presence.
    const auto names = [](const cpom_resource_list& list) {
        std::vector<std::string> result;
        for (uint32_t i = 0; i < list.symbol_count; ++i) {
            result.push_back(list.symbols[i]->name);
        }
        return result;
    };
    // With the built-in the draw fills with the blend shaders' jump
    // distances, which a fragment stage writing colour reads.
    EXPECT_EQ(names(table.uniforms), (std::vector<std::string>{"u_colors", "gl_orvanta_bs_start_rt_0"}));
    EXPECT_EQ(names(table.samplers), (std::vector<std::string>{"tex"}));
    EXPECT_EQ(names(table.uniform_blocks), (std::vector<std::string>{"Light"}));
    EXPECT_EQ(names(table.inputs), (std::vector<std::string>{"position"}));
    EXPECT_EQ(names(table.outputs), (std::vector<std::string>{"color_out"}));
    // The vertex stage's position passes with the user's varyings.
    EXPECT_EQ(names(table.varyings), (std::vector<std::string>{"uv", "shade", "gl_Position"}));
    EXPECT_EQ(table.uniform_blocks.instances, 1u);
    // Samplers take the lowest free location, then the plain uniforms.
    int32_t index = -1;
    ASSERT_NE(cpom_symbols_find(&table.samplers, "tex", &index), nullptr);
    EXPECT_EQ(table.samplers.records[index].location, 0);
    for (int32_t element = 0; element < 3; ++element) {
        const std::string name = "u_colors[" + std::to_string(element) + "]";
        // An element is found by its subscripted name and has a location of its own: tex holds 0,
        // so u_colors[0] to u_colors[2] are at 1, 2 and 3.
        ASSERT_NE(cpom_symbols_find(&table.uniforms, name.c_str(), &index), nullptr) << name;
        EXPECT_EQ(table.uniforms.records[index].location, 1 + element) << name;
    }
    // The array has three elements, so subscript 3 is one past the end and must not be found, not
    // even as the array itself.
    EXPECT_EQ(cpom_symbols_find(&table.uniforms, "u_colors[3]", &index), nullptr);
    // The block's members are found by their own names; the block has both.
    ASSERT_NE(cpom_symbols_find(&table.uniform_blocks, "power", &index), nullptr);
    EXPECT_EQ(cpom_blocks_member_count(&table.uniform_blocks, 0), 2u);
    EXPECT_EQ(table.outputs.records[0].location, 0);
}

TEST_F(CpomLink, StageWithoutItsChunkIsNotCompatible)
{
    // The fragment stage's binary is a vertex binary: it parses, but holds
    // no fragment chunk.
    ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, kVertex, nullptr);
    cpom_stage_binary binaries[CPOM_STAGE_COUNT] = {};
    // These entries point into the shader's own memory, so the shader has to outlive the link
    // call.
    binaries[CPOM_STAGE_VERTEX] = {vertex->compiled, static_cast<uint32_t>(vertex->compiled_size)};
    binaries[CPOM_STAGE_FRAGMENT] = binaries[CPOM_STAGE_VERTEX];
    // Created by hand for both stages, as cpom_link_executables fills a linked program that
    // already exists.
    LinkedPtr linked(cpom_linked_program_create(context, 0x22));
    cpom_info_log log;
    cpom_info_log_init(&log);
    EXPECT_EQ(cpom_link_executables(context, linked.get(), 0x22, binaries, CPOM_STAGE_COUNT, nullptr, nullptr,
                                    nullptr, &log),
              GLES_STATUS_FAILED);
    EXPECT_STREQ(cpom_info_log_text(&log), "L0001 Shader binaries are not compatible\n");
    // The log is initialised and cleared around the call by the test; the text has to be read
    // before the clear.
    cpom_info_log_clear(&log);
}

TEST_F(CpomLink, StageWithoutMainFailsTheLinkWithTheCompilersLine)
{
    // Legal as a compile unit, so Compile succeeds. The missing main is an error only once the
    // stage has to run, and that is when the link is made.
    const char helper_only[] =
        "#version 300 es\n"
        "precision mediump float;\n"
        "vec4 helper() { return vec4(1.0); }\n";
    ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, kVertex, nullptr);
    ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, helper_only, nullptr);
    ProgramPtr program = Program({vertex.get(), fragment.get()});
    cpom_linked_program* out = nullptr;
    EXPECT_EQ(cpom_program_link(context, program.get(), &out, nullptr), GLES_STATUS_FAILED);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(Log(program.get()).find("Linking fragment stage: Missing entry point"), std::string::npos)
        << Log(program.get());
}

TEST_F(CpomLink, MatricesArraysOfNamedBlocksAndThePositionReachTheLink)
{
    // Holds a square matrix, an array of non-square matrices, a plain vector and an array of named
    // blocks. The elements read in main, lights[1] and skew[1], are not the first ones, so both
    // arrays are needed beyond element 0.
    const char vertex_source[] =
        "#version 300 es\n"
        "in vec4 position;\n"
        "uniform mat4 mvp;\n"
        "uniform mat2x3 skew[2];\n"
        "uniform vec4 tint;\n"
        "uniform Lights { vec4 colour; } lights[2];\n"
        "out vec4 shade;\n"
        "void main() {\n"
        "  shade = tint * lights[1].colour + vec4(skew[1][0], 1.0);\n"
        "  gl_Position = mvp * position;\n"
        "}\n";
    const char fragment_source[] =
        "#version 300 es\n"
        "precision mediump float;\n"
        "in vec4 shade;\n"
        "out vec4 colour_out;\n"
        "void main() { colour_out = shade; }\n";
    ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, vertex_source, nullptr);
    ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, fragment_source, nullptr);
    ProgramPtr program = Program({vertex.get(), fragment.get()});
    cpom_linked_program* out = nullptr;
    ASSERT_EQ(cpom_program_link(context, program.get(), &out, nullptr), GLES_STATUS_OK) << Log(program.get());
    LinkedPtr linked(out);
    const cpom_symbol_table& table = linked->symbols;
    int32_t index = -1;
    // A matrix takes one location; an array of matrices one per element.
    std::vector<int32_t> locations;
    // Four names that must get four different locations. The order among them is left open, so the
    // values are collected and not compared with fixed numbers.
    for (const char* name : {"mvp", "skew[0]", "skew[1]", "tint"}) {
        ASSERT_NE(cpom_symbols_find(&table.uniforms, name, &index), nullptr) << name;
        locations.push_back(table.uniforms.records[index].location);
        EXPECT_GE(locations.back(), 0) << name;
    }
    std::sort(locations.begin(), locations.end());
    // std::unique only drops neighbours that are equal, which is why the locations are sorted
    // first. Returning the end means that no two names share one.
    EXPECT_EQ(std::unique(locations.begin(), locations.end()), locations.end());
    // The array of blocks is one block symbol of two instances whose
    // member is named without the instance's subscript.
    ASSERT_EQ(table.uniform_blocks.symbol_count, 1u);
    EXPECT_STREQ(table.uniform_blocks.symbols[0]->name, "Lights");
    EXPECT_EQ(table.uniform_blocks.instances, 2u);
    // The block has an instance name, so its member is qualified by the block's name. The Light
    // block in ResourceListsNameTheSymbolsWithTheirLocations has none, and there the member is
    // plain power.
    EXPECT_NE(cpom_symbols_find(&table.uniform_blocks, "Lights.colour", &index), nullptr);
    // The vertex stage exports its position as a built-in output without a
    // location of the application's.
    const cpom_linked_list& outputs = linked->lists[CPOM_LINKED_STAGE_OUTPUTS];
    const cpom_type_node* position = nullptr;
    for (uint32_t i = 0; i < outputs.count; ++i) {
        // A slot of the list may be empty and a node may lack a name, so both are checked before
        // the string is compared.
        if (outputs.nodes[i] != nullptr && outputs.nodes[i]->name != nullptr &&
            strcmp(outputs.nodes[i]->name, "gl_Position") == 0) {
            position = outputs.nodes[i];
        }
    }
    ASSERT_NE(position, nullptr);
    EXPECT_EQ(position->type_code, 64u);
    EXPECT_EQ(position->location, -1);
}

namespace {

// Copies the four bytes instead of casting the pointer, because a word in the container need not
// be aligned. The caller keeps at + 4 within the image.
uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t at)
{
    uint32_t value = 0;
    memcpy(&value, bytes.data() + at, 4);
    return value;
}

// The offset just past the chunk with the tag, or (with a name) past the
// symbol chunk of that name; 0 when there is none.
size_t AfterChunk(const std::vector<uint8_t>& image, const char* tag, const char* name = nullptr)
{
    // Chunks begin after a 20-byte header. Each has a 4-byte tag, a 4-byte length and its data.
    for (size_t at = 20; at + 8 <= image.size();) {
        // The length is rounded up to a multiple of 4: data of 5 bytes occupies 8, so the next
        // chunk starts 16 bytes on.
        const size_t next = at + 8 + ((WordAt(image, at + 4) + 3) & ~3u);
        if (memcmp(image.data() + at, tag, 4) == 0 &&
            (name == nullptr ||
             (WordAt(image, at + 8 + 52) == strlen(name) && memcmp(image.data() + at + 8 + 56, name, strlen(name)) == 0))) {
            return next;
        }
        at = next;
    }
    // Cannot be mistaken for a position, since even an empty first chunk ends at 28.
    return 0;
}

// The container with one more chunk of the words inserted at `at`.
std::vector<uint8_t> WithChunk(const std::vector<uint8_t>& image, size_t at, const char* tag,
                               const std::vector<uint32_t>& words)
{
    // The data is whole words, so the chunk needs no padding. Four words give 8 + 16 = 24 bytes.
    // The offset must be a chunk boundary, such as AfterChunk returns.
    std::vector<uint8_t> chunk(8 + 4 * words.size());
    const uint32_t length = static_cast<uint32_t>(4 * words.size());
    memcpy(chunk.data(), tag, 4);
    memcpy(chunk.data() + 4, &length, 4);
    memcpy(chunk.data() + 8, words.data(), length);
    std::vector<uint8_t> out = image;
    out.insert(out.begin() + static_cast<ptrdiff_t>(at), chunk.begin(), chunk.end());
    const uint32_t size = static_cast<uint32_t>(out.size());
    const uint32_t chunks = WordAt(image, 16) + 1;
    // The header holds the total size at 8 and the number of chunks at 16. Both must follow the
    // insertion, or the container would no longer describe its contents.
    memcpy(out.data() + 8, &size, 4);
    memcpy(out.data() + 16, &chunks, 4);
    return out;
}

const char kGeometryVertex[] =
    "#version 320 es\n"
    "in vec4 position;\n"
    "void main() { gl_Position = position; }\n";
// A triangle in and at most three vertices out, the smallest geometry stage that still makes the
// auxiliary stages necessary.
const char kGeometry[] =
    "#version 320 es\n"
    "layout(triangles) in;\n"
    "layout(triangle_strip, max_vertices = 3) out;\n"
    "void main() { gl_Position = gl_in[0].gl_Position; EmitVertex(); }\n";

}  // namespace

// A geometry stage whose binary carries its extra record ("GEXT" after its
// geometry chunk) runs without auxiliary stages 8 and 9: the link clears
// their bits in the linked program, leaves their parameter words at 4,
// installs neither and copies the record (present, three words, the 16-bit
// value); the same program without the chunk keeps all four and no record.
TEST_F(CpomLink, AGeometryExtraRecordLeavesOutTheLastTwoAuxiliaryStages)
{
    ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, kGeometryVertex, nullptr);
    ShaderPtr geometry = Compile(CPOM_SHADER_GEOMETRY, kGeometry, nullptr);
    ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, kTessFragment, nullptr);
    ProgramPtr program = Program({vertex.get(), geometry.get(), fragment.get()});
    cpom_linked_program* out = nullptr;
    ASSERT_EQ(cpom_program_link(context, program.get(), &out, nullptr), GLES_STATUS_OK) << Log(program.get());
    // This first link is made for the stage binaries it leaves on the shaders; the pointer only
    // keeps its result owned.
    LinkedPtr first(out);
    std::vector<uint8_t> images[CPOM_STAGE_COUNT];
    for (uint32_t stage = 0; stage < CPOM_STAGE_COUNT; ++stage) {
        const cpom_shader* shader = program->shaders[stage];
        if (shader != nullptr) {
            // Copied out, so that the geometry image can be altered without touching the shader's
            // own binary.
            images[stage].assign(shader->binary, shader->binary + shader->binary_size);
        }
    }
    const std::vector<uint8_t> plain = images[CPOM_STAGE_GEOMETRY];
    // The extra record belongs to the geometry chunk and so goes directly behind it, not at the
    // end of the container.
    const size_t after = AfterChunk(plain, "GEOM");
    ASSERT_NE(after, 0u);
    const std::vector<uint32_t> gl = cpom_test::GlLinkBlock();
    for (const bool extra : {false, true}) {
        SCOPED_TRACE(extra ? "with the extra record" : "without");
        images[CPOM_STAGE_GEOMETRY] =
            extra ? WithChunk(plain, after, "GEXT", {0x10203040, 7, 0xFFFFFFFF, 0xABCD}) : plain;
        cpom_stage_binary binaries[CPOM_STAGE_COUNT] = {};
        for (uint32_t stage = 0; stage < CPOM_STAGE_COUNT; ++stage) {
            // An absent stage is passed as null with size 0.
            binaries[stage] = {images[stage].empty() ? nullptr : images[stage].data(),
                               static_cast<uint32_t>(images[stage].size())};
        }
        // Fresh in each round, because the link with the record clears bits in the linked
        // program's mask.
        LinkedPtr linked(cpom_linked_program_create(context, 0x32));
        ASSERT_NE(linked, nullptr);
        cpom_info_log log;
        cpom_info_log_init(&log);
        EXPECT_EQ(cpom_link_executables(context, linked.get(), 0x32, binaries, CPOM_STAGE_COUNT, nullptr, nullptr,
                                        gl.data(), &log),
                  GLES_STATUS_OK)
            << (cpom_info_log_text(&log) != nullptr ? cpom_info_log_text(&log) : "");
        cpom_info_log_clear(&log);
        // 0x3C0 without bits 8 and 9 leaves 0xC0, stages 6 and 7.
        EXPECT_EQ(linked->aux_mask, extra ? 0xC0 : 0x3C0);
        for (const uint32_t word : linked->aux_params) {
            EXPECT_EQ(word, 4u);
        }
        const cpom_geometry_extra_copy& copy = linked->geometry_extra;
        EXPECT_EQ(copy.present, extra ? 1 : 0);
        EXPECT_EQ(copy.words[0], extra ? 0x10203040u : 0u);
        EXPECT_EQ(copy.words[1], extra ? 7u : 0u);
        EXPECT_EQ(copy.words[2], extra ? 0xFFFFFFFFu : 0u);
        EXPECT_EQ(copy.half, extra ? 0xABCD : 0);
        // Slots 6 and 7 run their geometry passes either way; slot 8's
        // pass is installed only without the record.
        for (uint32_t slot : {6u, 7u}) {
            ASSERT_NE(linked->executables[slot], nullptr);
            EXPECT_NE(linked->executables[slot]->set.variant_count, 0u) << slot;
        }
        // The slot's executable was made with the linked program and exists in both rounds. What
        // the record prevents is the installation, so the variant count tells the rounds apart and
        // the pointer does not.
        ASSERT_NE(linked->executables[8], nullptr);
        EXPECT_EQ(linked->executables[8]->set.variant_count != 0, !extra);
        EXPECT_EQ(linked->geometry_vertices, 3);
    }
}

// A sampler whose binary carries its plane record ("SPLN" after its
// symbol) gets the record's words rotated by one in its node, kind last;
// the fixed-level lookup then reads the level it fixes, and a sampler
// without a record fixes none.
TEST_F(CpomLink, ASamplersPlaneRecordReachesItsNodeAndFixesItsLevel)
{
    // Two samplers of the same type, of which only one will get the record, so the second shows
    // that the record does not spread.
    const char fragment_source[] =
        "#version 300 es\n"
        "precision mediump float;\n"
        "in vec2 uv;\n"
        "in float shade;\n"
        "uniform sampler2D fixed_level;\n"
        "uniform sampler2D free_level;\n"
        "out vec4 color;\n"
        "void main() { color = texture(fixed_level, uv) + texture(free_level, uv) * shade; }\n";
    ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, kVertex, nullptr);
    ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, fragment_source, nullptr);
    ProgramPtr program = Program({vertex.get(), fragment.get()});
    cpom_linked_program* out = nullptr;
    ASSERT_EQ(cpom_program_link(context, program.get(), &out, nullptr), GLES_STATUS_OK) << Log(program.get());
    LinkedPtr first(out);
    const cpom_shader* vertex_stage = program->shaders[CPOM_STAGE_VERTEX];
    const cpom_shader* fragment_stage = program->shaders[CPOM_STAGE_FRAGMENT];
    const std::vector<uint8_t> vertex_image(vertex_stage->binary, vertex_stage->binary + vertex_stage->binary_size);
    const std::vector<uint8_t> plain(fragment_stage->binary, fragment_stage->binary + fragment_stage->binary_size);
    // Every symbol has a chunk of its own with the same tag, so the name is needed to find the one
    // the record has to follow.
    const size_t after = AfterChunk(plain, "SYMB", "fixed_level");
    ASSERT_NE(after, 0u);
    // The first word is the kind and the second the fixed level, 5.
    const std::vector<uint8_t> image = WithChunk(plain, after, "SPLN", {1, 5, 0x11, 0x22});
    cpom_stage_binary binaries[CPOM_STAGE_COUNT] = {};
    binaries[CPOM_STAGE_VERTEX] = {vertex_image.data(), static_cast<uint32_t>(vertex_image.size())};
    binaries[CPOM_STAGE_FRAGMENT] = {image.data(), static_cast<uint32_t>(image.size())};
    LinkedPtr linked(cpom_linked_program_create(context, 0x22));
    ASSERT_NE(linked, nullptr);
    const std::vector<uint32_t> gl = cpom_test::GlLinkBlock();
    cpom_info_log log;
    cpom_info_log_init(&log);
    ASSERT_EQ(cpom_link_executables(context, linked.get(), 0x22, binaries, CPOM_STAGE_COUNT, nullptr, nullptr,
                                    gl.data(), &log),
              GLES_STATUS_OK);
    cpom_info_log_clear(&log);
    const cpom_resource_list& samplers = linked->symbols.samplers;
    int32_t index = -1;
    const cpom_type_node* fixed_node = cpom_symbols_find(&samplers, "fixed_level", &index);
    const cpom_type_node* free_node = cpom_symbols_find(&samplers, "free_level", &index);
    ASSERT_NE(fixed_node, nullptr);
    ASSERT_NE(free_node, nullptr);
    ASSERT_NE(fixed_node->sampler_planes, nullptr);
    // The words 1, 5, 0x11, 0x22 rotated by one: the kind moves from the front to the end.
    const uint32_t expected[4] = {5, 0x11, 0x22, 1};
    EXPECT_EQ(memcmp(fixed_node->sampler_planes, expected, sizeof(expected)), 0);
    EXPECT_EQ(free_node->sampler_planes, nullptr);
    uint32_t levels_found = 0;
    for (uint32_t element = 0; element < 2; ++element) {
        uint32_t position = 0;
        // Gives the symbol that owns the element, so the test need not know which sampler comes
        // first in the list.
        const cpom_type_node* node = cpom_resources_element_symbol(&samplers, element, &position);
        ASSERT_NE(node, nullptr);
        const int32_t level = cpom_samplers_fixed_level(&samplers, element, nullptr);
        // Element by element, the sampler with the record answers 5 and the other answers -1 for
        // no fixed level.
        EXPECT_EQ(level, node == fixed_node ? 5 : -1) << node->name;
        levels_found += level == 5 ? 1 : 0;
    }
    // Makes sure the loop really met the sampler with the record, and met it once.
    EXPECT_EQ(levels_found, 1u);
}

}  // namespace program_test
