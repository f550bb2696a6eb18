// Shader objects and their compile sequence through the stand-in compiler,
// with an in-memory application blob cache.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gles/base/cctx_context.h"
#include "gles/cpom/cpom_blob_cache.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/tests/cpom_cache_fixture.h"
#include "platform/compiler/cmpbe_test_hooks.h"

namespace {

// An array rather than a pointer, so that sizeof counts the text with its NUL, which is how a
// shader stores its source size.
const char kVertex[] = "#version 300 es\nvoid main() { gl_Position = vec4(0.0); }\n";
// The undeclared name is also the text the tests look for in the compiler's message.
const char kBroken[] = "#version 300 es\nvoid main() { gl_Position = no_such_name; }\n";

// Lets a test leave early through a failed ASSERT without leaving its shader behind; unique_ptr
// does not call it for a null pointer.
struct ShaderDeleter {
    void operator()(cpom_shader* shader) const { cpom_shader_release(shader); }
};
using ShaderPtr = std::unique_ptr<cpom_shader, ShaderDeleter>;

// A null source gives a shader on which no source was ever set, unlike "", which sets one empty
// string. The checks are EXPECT because ASSERT needs a function that returns void.
ShaderPtr MakeShader(cpom_shader_type type, const char* source)
{
    ShaderPtr shader(cpom_shader_create(nullptr, type));
    EXPECT_NE(shader, nullptr);
    if (source != nullptr) {
        EXPECT_EQ(cpom_shader_set_source(shader.get(), nullptr, 1, &source, nullptr), GLES_STATUS_OK);
    }
    return shader;
}

// Adds up the single marks of the recorded calls, so compiles of one shader are counted apart from
// other compiler calls.
uint32_t SingleCalls()
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < cmpbe_test_record_call_count(); ++i) {
        n += cmpbe_test_record_call(i)->single;
    }
    return n;
}

TEST(CpomShader, SetSourceJoinsStringsByTheirLengths)
{
    struct Case {
        std::vector<const char*> strings;
        std::vector<int32_t> lengths;  // empty: no lengths array
        std::string text;
        std::vector<uint32_t> stored;
    };
    // A negative length, or no lengths array, means the string runs to its NUL: "abcdef" with 2
    // gives "ab" and "xyz" with -5 gives all three characters. A null string counts as empty
    // whatever its length says, but keeps its place in the stored lengths.
    const Case cases[] = {
        {{"ab", "c"}, {-1, 1}, "abc", {2, 1}},
        {{"abcdef", "xyz"}, {2, -5}, "abxyz", {2, 3}},
        {{"one", nullptr, "two"}, {}, "onetwo", {3, 0, 3}},
        {{nullptr}, {7}, "", {0}},
    };
    for (const Case& c : cases) {
        ShaderPtr shader = MakeShader(CPOM_SHADER_VERTEX, nullptr);
        ASSERT_EQ(cpom_shader_set_source(shader.get(), nullptr, static_cast<int32_t>(c.strings.size()),
                                         c.strings.data(), c.lengths.empty() ? nullptr : c.lengths.data()),
                  GLES_STATUS_OK);
        ASSERT_NE(shader->source, nullptr);
        // The stored size includes one NUL after the joined text, so "abc" has size 4.
        EXPECT_EQ(std::string(shader->source, shader->source_size), c.text + std::string(1, '\0'));
        EXPECT_EQ(std::vector<uint32_t>(shader->lengths, shader->lengths + shader->string_count), c.stored);
    }
    // No strings: no source.
    ShaderPtr shader = MakeShader(CPOM_SHADER_VERTEX, "old");
    // The earlier "old" must go: zero strings replace the source, they do not leave it as it was.
    EXPECT_EQ(cpom_shader_set_source(shader.get(), nullptr, 0, nullptr, nullptr), GLES_STATUS_OK);
    EXPECT_EQ(shader->source, nullptr);
    EXPECT_EQ(shader->source_size, 0u);
}

TEST(CpomShader, TypesMapToStagesAndNames)
{
    // The compiler and this module number the stages separately, so each row states both. The
    // count row stands for a type out of range: it gives 0 for the compiler, the stage count and
    // the name "unknown".
    const struct {
        cpom_shader_type type;
        uint32_t compiler;
        cpom_stage stage;
        const char* name;
    } cases[] = {
        {CPOM_SHADER_VERTEX, 1, CPOM_STAGE_VERTEX, "vert"},
        {CPOM_SHADER_FRAGMENT, 5, CPOM_STAGE_FRAGMENT, "frag"},
        {CPOM_SHADER_COMPUTE, 6, CPOM_STAGE_COMPUTE, "comp"},
        {CPOM_SHADER_TESS_CONTROL, 2, CPOM_STAGE_TESS_CONTROL, "tesc"},
        {CPOM_SHADER_TESS_EVAL, 3, CPOM_STAGE_TESS_EVAL, "tese"},
        {CPOM_SHADER_GEOMETRY, 4, CPOM_STAGE_GEOMETRY, "geom"},
        {CPOM_SHADER_TYPE_COUNT, 0, CPOM_STAGE_COUNT, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<uint32_t>(cpom_shader_compiler_stage(c.type)), c.compiler);
        EXPECT_EQ(cpom_shader_stage(c.type), c.stage);
        EXPECT_STREQ(cpom_shader_type_name(c.type), c.name);
        // This holds for the count row too, so an invalid type stays invalid through both
        // conversions.
        EXPECT_EQ(cpom_stage_shader_type(c.stage), c.type) << "the stage gives its type back";
    }
}

// Indices from walks and cached words become stages or executable slots
// only inside their numbering; anything else answers the count, which every
// caller refuses.
TEST(CpomShader, IndicesOutsideTheStageNumberingsGiveTheirCounts)
{
    // Stage 5 is the last valid index and 6 the first outside. The largest 32-bit value checks
    // that a huge index is not taken for a small or negative one.
    EXPECT_EQ(cpom_stage_at(5), CPOM_STAGE_FRAGMENT);
    EXPECT_EQ(cpom_stage_at(6), CPOM_STAGE_COUNT);
    EXPECT_EQ(cpom_stage_at(0xFFFFFFFFu), CPOM_STAGE_COUNT);
    EXPECT_EQ(static_cast<uint32_t>(cpom_stage_slot_of(CPOM_STAGE_GEOMETRY)), 4u);
    EXPECT_EQ(cpom_stage_slot_of(CPOM_STAGE_COUNT), CPOM_STAGE_SLOT_COUNT);
    // Slots have a longer numbering than stages: 9 is still a slot and 10 is the first index
    // refused.
    EXPECT_EQ(static_cast<uint32_t>(cpom_stage_slot_at(9)), 9u);
    EXPECT_EQ(cpom_stage_slot_at(10), CPOM_STAGE_SLOT_COUNT);
}

TEST(CpomShader, CompileSendsTheOptionsAndTheSingleCompileSwitch)
{
    // The recording has to exist before the compile, since the checks below read the call from it.
    CmpbeTestRecording recording;
    ShaderPtr shader = MakeShader(CPOM_SHADER_FRAGMENT,
                                  "#version 300 es\nprecision mediump float;\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n");
    cpom_shader_set_robust(shader.get(), 1);
    // The setter is phrased as "off", so 1 here reaches the compiler as option 49 with value 0.
    cpom_shader_set_option49_off(shader.get(), 1);
    cpom_shader_set_variant(shader.get(), 4);
    cpom_shader_set_option70(shader.get(), 0x3);
    ASSERT_EQ(cpom_shader_compile(nullptr, shader.get(), nullptr), GLES_STATUS_OK);
    EXPECT_EQ(cpom_shader_is_compiled(shader.get()), 1u);
    ASSERT_EQ(cmpbe_test_record_call_count(), 1u);
    const cmpbe_test_call* call = cmpbe_test_record_call(0);
    EXPECT_EQ(call->single, 1u);
    EXPECT_EQ(call->flags, 3u);
    ASSERT_EQ(call->spec_count, 1u);
    EXPECT_EQ(call->spec_ids[0], 0u);
    // This is the compiler's own number for the fragment stage, as in the table of types above.
    EXPECT_EQ(call->stages[0].stage, 5u);
    // The comparison covers the order as well as the values, so an option added, dropped or moved
    // in the compile sequence has to be changed here too. Options without a setter call are sent
    // as well, with their defaults.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{24, 1}, {32, 0}, {49, 0}, {56, 4}, {36, 0},
                                                                 {9, 1},  {70, 3}, {65, 0}, {68, 0}};
    std::vector<std::pair<uint32_t, uint32_t>> sent;
    for (uint32_t i = 0; i < call->stages[0].option_count; ++i) {
        sent.emplace_back(call->stages[0].options[i].id, call->stages[0].options[i].value);
    }
    EXPECT_EQ(sent, expected);
    // No compiler result may remain once the compile has returned; what the shader keeps must not
    // depend on one.
    EXPECT_EQ(cmpbe_test_record_live_results(), 0u);
}

TEST(CpomShader, ARejectedSourceIsNoFailureAndKeepsTheCompilersMessage)
{
    CmpbeTestRecording recording;
    MemoryBlobCache cache;
    ShaderPtr shader = MakeShader(CPOM_SHADER_VERTEX, kBroken);
    // The status tells whether the compile sequence ran, not whether the source was accepted.
    // Callers learn that from cpom_shader_is_compiled.
    ASSERT_EQ(cpom_shader_compile(nullptr, shader.get(), &cache.context), GLES_STATUS_OK);
    EXPECT_EQ(cpom_shader_is_compiled(shader.get()), 0u);
    const char* log = nullptr;
    uint64_t length = 0;
    cpom_shader_get_info_log(shader.get(), &log, &length);
    ASSERT_NE(log, nullptr);
    // The reported log length counts the terminator.
    EXPECT_EQ(length, strlen(log) + 1);
    EXPECT_NE(strstr(log, "no_such_name"), nullptr) << log;
    EXPECT_EQ(shader->compiled, nullptr);
    // A failed compile is not cached.
    EXPECT_EQ(cache.sets, 0u);
    EXPECT_EQ(cmpbe_test_record_live_results(), 0u);
}

// A source of several strings reaches the compiler as those strings: GLSL
// numbers them (__FILE__, the string a message names) and counts lines in
// each, so the text joined into one string would compile otherwise.
TEST(CpomShader, ASourceOfSeveralStringsIsCompiledStringByString)
{
    const struct {
        const char* what;
        std::vector<const char*> strings;
        uint32_t compiled;
        const char* message;  // in the log, when not compiled
    } cases[] = {
        {"an error in the second string names it",
         {"#version 300 es\nvoid main() {\n", "  gl_Position = no_such_name;\n}\n"}, 0, "ERROR: 1:1: 'no_such_name'"},
        {"the same text as one string",
         {"#version 300 es\nvoid main() {\n  gl_Position = no_such_name;\n}\n"}, 0, "ERROR: 0:3: 'no_such_name'"},
        {"__FILE__ is the string's number",
         {"#version 300 es\n", "#if __FILE__ != 1\n#error not the second string\n#endif\n",
          "void main() { gl_Position = vec4(float(__FILE__)); }\n"},
         1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CmpbeTestRecording recording;
        ShaderPtr shader(cpom_shader_create(nullptr, CPOM_SHADER_VERTEX));
        ASSERT_NE(shader, nullptr);
        ASSERT_EQ(cpom_shader_set_source(shader.get(), nullptr, static_cast<int32_t>(c.strings.size()),
                                         c.strings.data(), nullptr),
                  GLES_STATUS_OK);
        ASSERT_EQ(cpom_shader_compile(nullptr, shader.get(), nullptr), GLES_STATUS_OK);
        EXPECT_EQ(cpom_shader_is_compiled(shader.get()), c.compiled);
        const char* log = nullptr;
        uint64_t length = 0;
        cpom_shader_get_info_log(shader.get(), &log, &length);
        if (c.message != nullptr) {
            ASSERT_NE(log, nullptr);
            EXPECT_NE(strstr(log, c.message), nullptr) << log;
        } else {
            // A source that compiles without messages leaves a null log, not an empty string.
            EXPECT_EQ(log, nullptr) << log;
        }
        // However many strings there are, they go to the compiler in one call.
        ASSERT_EQ(cmpbe_test_record_call_count(), 1u);
    }
}

// A source a program binary brings is one text: the lengths of the
// strings set before are not its strings.
TEST(CpomShader, AnAdoptedSourceCompilesAsOneString)
{
    const char* strings[] = {"#version 300 es\n", "void main() {}\n"};
    ShaderPtr shader(cpom_shader_create(nullptr, CPOM_SHADER_VERTEX));
    ASSERT_NE(shader, nullptr);
    ASSERT_EQ(cpom_shader_set_source(shader.get(), nullptr, 2, strings, nullptr), GLES_STATUS_OK);
    // The buffer comes from cpom_alloc because the shader takes it over: the final 1 in the call
    // below marks it as owned, so the test does not free it. Its bytes are never filled in, as
    // only its presence matters here.
    auto* binary = static_cast<uint8_t*>(cpom_alloc(4));
    ASSERT_NE(binary, nullptr);
    cpom_shader_set_binary(shader.get(), binary, 4, 1);
    // The text is handed over in the same way, so it needs its own allocation and cannot be the
    // constant array itself.
    auto* text = static_cast<char*>(cpom_alloc(sizeof(kVertex)));
    ASSERT_NE(text, nullptr);
    memcpy(text, kVertex, sizeof(kVertex));
    // The strings set earlier left the lengths 16 and 15. Applied to this text of 57 characters
    // they would cover its first 31 and cut main short, so the compile below succeeds only if they
    // are dropped.
    cpom_shader_adopt_source(shader.get(), text, sizeof(kVertex));
    ASSERT_EQ(cpom_shader_compile(nullptr, shader.get(), nullptr), GLES_STATUS_OK);
    EXPECT_EQ(cpom_shader_is_compiled(shader.get()), 1u) << (shader->info_log != nullptr ? shader->info_log : "");
}

TEST(CpomShader, SourcesThatDeclareNothingDoNotCompile)
{
    // The GLSL ES grammar asks for at least one declaration; a source
    // without main does compile (its link fails).
    const struct {
        const char* source;
        uint32_t compiled;
    } cases[] = {
        {"", 0},
        {"  \n\t// only a comment\n", 0},
        {"#version 300 es\n", 0},
        {"#version 300 es\n#define TWO 2\n/* and a comment */\n", 0},
        {"#version 300 es\nprecision mediump float;\n", 1},
        {"#version 300 es\nvoid helper() {}\n", 1},
    };
    // Comments and preprocessor lines leave nothing for the grammar, so those sources end before a
    // declaration is seen. A precision statement alone is enough to count as one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        ShaderPtr shader = MakeShader(CPOM_SHADER_FRAGMENT, c.source);
        ASSERT_EQ(cpom_shader_compile(nullptr, shader.get(), nullptr), GLES_STATUS_OK);
        EXPECT_EQ(cpom_shader_is_compiled(shader.get()), c.compiled);
        const char* log = nullptr;
        uint64_t length = 0;
        cpom_shader_get_info_log(shader.get(), &log, &length);
        if (c.compiled == 0) {
            ASSERT_NE(log, nullptr);
            EXPECT_NE(strstr(log, "unexpected end of file"), nullptr) << log;
        }
    }
}

TEST(CpomShader, ACompilerWithoutResultFailsAndLeavesNoBinary)
{
    CmpbeTestRecording recording;
    ShaderPtr shader = MakeShader(CPOM_SHADER_VERTEX, kVertex);
    // A first compile succeeds so that there is a compiled state which the failing one has to
    // clear.
    ASSERT_EQ(cpom_shader_compile(nullptr, shader.get(), nullptr), GLES_STATUS_OK);
    ASSERT_EQ(cpom_shader_is_compiled(shader.get()), 1u);
    // Makes the next compile come back without any result, which is different from a result that
    // rejects the source.
    cmpbe_test_fail_compiles(0, 1);
    EXPECT_EQ(cpom_shader_compile(nullptr, shader.get(), nullptr), GLES_STATUS_OK);  // no result: not compiled
    EXPECT_EQ(cpom_shader_is_compiled(shader.get()), 0u);
}

TEST(CpomShader, ReplacementCountsOnlyForAUsableAnswer)
{
    // Replacements are looked up by process name and source hash, so the test scripts them under
    // the name it is running as.
    const char* process = program_invocation_short_name;
    const char replacement[] = "#version 300 es\nvoid main() { gl_Position = vec4(1.0); }\n";
    struct Case {
        int status;
        uint32_t size;
        bool replaced;
    };
    // The last row's text has no NUL within its size.
    const Case cases[] = {{1, sizeof(replacement), true},
                          {2, sizeof(replacement), false},
                          {1, 0, false},
                          {0, sizeof(replacement), false},
                          {1, sizeof(replacement) - 1, true}};
    for (const Case& c : cases) {
        CmpbeTestRecording recording;
        ShaderPtr shader = MakeShader(CPOM_SHADER_VERTEX, kVertex);
        uint8_t key[20];
        // The hash runs over the stored source with its NUL, source_size bytes. It must cover the
        // same bytes as the lookup during the compile, or the scripted answer would not be found.
        ASSERT_EQ(CompilerComputeSha1HashKey(shader->source, static_cast<uint32_t>(shader->source_size), 0, key, 20),
                  0);
        cmpbe_test_script_replacement(process, key, c.status, replacement, c.size, nullptr, 0);
        ASSERT_EQ(cpom_shader_compile(nullptr, shader.get(), nullptr), GLES_STATUS_OK);
        ASSERT_EQ(cmpbe_test_record_call_count(), 1u);
        const cmpbe_test_stage& sent = cmpbe_test_record_call(0)->stages[0];
        const std::string compiled(reinterpret_cast<const char*>(sent.source), sent.source_size);
        const char* source = nullptr;
        uint64_t size = 0;
        cpom_shader_get_source(shader.get(), &source, &size);
        // The application still reads back the text it set, even in the rows where the shader's
        // own source field now holds the replacement.
        EXPECT_EQ(std::string(source, size), std::string(kVertex, sizeof(kVertex))) << c.status;
        if (c.replaced) {
            // The compiler receives exactly the size given in the answer: with the NUL in the
            // first row, without it in the last.
            EXPECT_EQ(compiled, std::string(replacement, c.size));
            // The size stays as answered even when a NUL had to be added, so the allocation is at
            // least one byte longer than source_size.
            ASSERT_EQ(shader->source_size, c.size);
            EXPECT_EQ(shader->source[c.size], '\0') << "the installed text ends in a NUL";
            // Both replaced rows give the same string length; in the last row this depends on the
            // added NUL, since the answer ended just before its own.
            EXPECT_EQ(strlen(shader->source), sizeof(replacement) - 1);
        } else {
            EXPECT_EQ(compiled, std::string(kVertex, sizeof(kVertex))) << c.status << " " << c.size;
        }
    }
}

// Pins the key to fixed bytes. A change in which fields are hashed, or in their order, makes this
// fail, and records already stored under the old keys would no longer be found.
TEST(CpomBlobCache, CompileKeyBytesOfAFixedSource)
{
    ShaderPtr shader = MakeShader(CPOM_SHADER_VERTEX, kVertex);
    uint8_t key[20];
    cpom_shader_compute_key(shader.get(), key, sizeof(key));
    const uint8_t expected[20] = {0x8e, 0x88, 0x7b, 0x88, 0xcc, 0x32, 0xf9, 0x2d, 0x62, 0xb1,
                                  0x07, 0x3d, 0x6c, 0xfe, 0x03, 0xf4, 0x7f, 0x84, 0x65, 0x5f};
    EXPECT_EQ(memcmp(key, expected, sizeof(key)), 0);
    // Every hashed field changes the key.
    const char kLastByte[] = "#version 300 es\nvoid main() { gl_Position = vec4(0.0); }\t";
    // Builds a fresh shader equal to the first, applies one change and compares the keys, so each
    // line below tests a single field on its own.
    const auto differs = [&](auto change) {
        ShaderPtr other = MakeShader(CPOM_SHADER_VERTEX, kVertex);
        change(other.get());
        uint8_t otherKey[20];
        cpom_shader_compute_key(other.get(), otherKey, sizeof(otherKey));
        return memcmp(key, otherKey, sizeof(key)) != 0;
    };
    // This text has the same length as kVertex and differs only in its last character, a tab for
    // the newline. The key must therefore depend on the content up to the end, not just on the
    // size.
    EXPECT_TRUE(differs([&](cpom_shader* s) {
        const char* text = kLastByte;
        cpom_shader_set_source(s, nullptr, 1, &text, nullptr);
    }));
    EXPECT_TRUE(differs([](cpom_shader* s) { s->type = CPOM_SHADER_FRAGMENT; }));
    EXPECT_TRUE(differs([](cpom_shader* s) { cpom_shader_set_alpha_to_coverage(s, 1); }));
    EXPECT_TRUE(differs([](cpom_shader* s) { cpom_shader_set_key_byte_b(s, 1); }));
    EXPECT_TRUE(differs([](cpom_shader* s) { cpom_shader_set_option70(s, 1); }));
    // The variant is not part of the key, so setting it must leave the key as it was.
    EXPECT_FALSE(differs([](cpom_shader* s) { cpom_shader_set_variant(s, 9); }));
}

TEST(CpomBlobCache, CompiledShaderRecordIsWrittenByteForByteAndHitsWithoutTheCompiler)
{
    CmpbeTestRecording recording;
    MemoryBlobCache cache;
    ShaderPtr shader = MakeShader(CPOM_SHADER_VERTEX, kVertex);
    ASSERT_EQ(cpom_shader_compile(nullptr, shader.get(), &cache.context), GLES_STATUS_OK);
    ASSERT_EQ(cpom_shader_is_compiled(shader.get()), 1u);
    // The cache starts empty, so this first compile is a miss and needs the compiler once.
    ASSERT_EQ(SingleCalls(), 1u);
    // The compile has filled in compile_key, and the record must lie under exactly that key.
    std::vector<uint8_t>* record = cache.Find(shader->compile_key);
    ASSERT_NE(record, nullptr);
    // {u64 B, u32 usable, u64 L, u8 flag, B binary bytes, L log bytes}
    std::vector<uint8_t> expected(21);
    // The header is packed: the sizes and flags lie at offsets 0, 8, 12 and 20, which makes 21
    // bytes. memcpy is needed because offset 12 is not aligned for a 64-bit value.
    const uint64_t b = shader->compiled_size;
    const uint32_t usable = 1;
    const uint64_t l = shader->info_log_length;
    memcpy(&expected[0], &b, 8);
    memcpy(&expected[8], &usable, 4);
    memcpy(&expected[12], &l, 8);
    expected[20] = shader->compile_flag;
    expected.insert(expected.end(), shader->compiled, shader->compiled + b);
    // The log goes in with its NUL, as its length counts it; with length 0 nothing is added.
    expected.insert(expected.end(), shader->info_log, shader->info_log + l);
    EXPECT_EQ(*record, expected);

    // The same source again, in a new shader: a hit with no compiler call.
    ShaderPtr again = MakeShader(CPOM_SHADER_VERTEX, kVertex);
    ASSERT_EQ(cpom_shader_compile(nullptr, again.get(), &cache.context), GLES_STATUS_OK);
    // The count is still the 1 of the first compile, so the second shader got its binary from the
    // record alone.
    EXPECT_EQ(SingleCalls(), 1u);
    EXPECT_EQ(again->cache_hit, 1u);
    EXPECT_EQ(cpom_shader_is_compiled(again.get()), 1u);
    ASSERT_EQ(again->compiled_size, shader->compiled_size);
    EXPECT_EQ(memcmp(again->compiled, shader->compiled, shader->compiled_size), 0);
}

TEST(CpomBlobCache, DamagedCompiledShaderRecordsAreMissesNeverReadPast)
{
    MemoryBlobCache cache;
    ShaderPtr shader = MakeShader(CPOM_SHADER_VERTEX, kVertex);
    // No compile runs here, so the key the load looks under has to be computed by hand.
    cpom_shader_compute_key(shader.get(), shader->compile_key, 20);
    // The sizes are parameters apart from the tail, so a record can claim more than it holds.
    const auto record = [](uint64_t b, uint32_t usable, uint64_t l, std::vector<uint8_t> tail) {
        std::vector<uint8_t> v(21);
        memcpy(&v[0], &b, 8);
        memcpy(&v[8], &usable, 4);
        memcpy(&v[12], &l, 8);
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> value;
        bool hit;
    };
    // The huge sizes are picked to overflow. The header's 21 plus ~0 wraps to 20, and a binary
    // size of 3 plus ~0 - 2 wraps to 0, so a check that adds first would accept both. Sizes must
    // be compared with the bytes still left. A log, if there is one, must also end in its NUL.
    const Case cases[] = {
        {"whole", record(3, 1, 3, {1, 2, 3, 'o', 'k', 0}), true},
        {"no log", record(3, 1, 0, {1, 2, 3}), true},
        {"truncated header", std::vector<uint8_t>(15, 0), false},
        {"binary past the value", record(4, 1, 0, {1, 2, 3}), false},
        {"huge binary size", record(~0ull, 1, 0, {1, 2, 3}), false},
        {"log past the value", record(3, 1, 4, {1, 2, 3, 'o', 'k', 0}), false},
        {"huge log size", record(3, 1, ~0ull - 2, {1, 2, 3, 'o', 'k', 0}), false},
        {"log without its NUL", record(3, 1, 3, {1, 2, 3, 'o', 'k', '!'}), false},
        {"not usable", record(3, 0, 0, {1, 2, 3}), false},
        {"empty binary", record(0, 1, 3, {'o', 'k', 0}), false},
    };
    for (const Case& c : cases) {
        // Every row replaces the value under the same key, and the shader is reused as well.
        cache.values[MemoryBlobCache::Key(shader->compile_key, 20)] = c.value;
        // 7 is neither answer, so the load must write the result for a hit and for a miss.
        uint32_t found = 7;
        // A damaged record is an ordinary miss and not an error, which lets the caller go on and
        // compile.
        EXPECT_EQ(cpom_blob_cache_load(nullptr, &cache.context, shader.get(), CPOM_BLOB_COMPILED_SHADER, &found),
                  GLES_STATUS_OK);
        EXPECT_EQ(found, c.hit ? 1u : 0u) << c.what;
        EXPECT_EQ(cpom_shader_is_compiled(shader.get()), c.hit ? 1u : 0u) << c.what;
        if (!c.hit) {
            // The first two rows were hits on this same shader, so a miss has to clear what an
            // earlier load left behind.
            EXPECT_EQ(shader->compiled, nullptr) << c.what;
            EXPECT_EQ(shader->info_log, nullptr) << c.what;
        }
    }
}

TEST(CpomBlobCache, StageBinaryRecordsTaggedOrNot)
{
    MemoryBlobCache cache;
    ShaderPtr shader = MakeShader(CPOM_SHADER_VERTEX, kVertex);
    // Stage binaries are looked up under link_key, not compile_key. Any fixed pattern will do,
    // because the test stores the values under the same bytes.
    memset(shader->link_key, 0x5A, sizeof(shader->link_key));
    const auto record = StageRecord;
    struct Case {
        const char* what;
        std::vector<uint8_t> value;
        bool hit;
    };
    // A record may start with either of two tags or with none, and the same two bytes must come
    // out each time. A size of 3 with 2 bytes present, a size of 0 and a tag with nothing after it
    // are misses.
    const Case cases[] = {
        {"GLSL", record("GLSL", 2, {7, 8}), true},
        {"SKSL", record("SKSL", 2, {7, 8}), true},
        {"untagged", record(nullptr, 2, {7, 8}), true},
        {"size past the value", record("GLSL", 3, {7, 8}), false},
        {"header only", record("GLSL", 0, {}), false},
        {"four bytes", {'G', 'L', 'S', 'L'}, false},
    };
    for (const Case& c : cases) {
        cache.values[MemoryBlobCache::Key(shader->link_key, 20)] = c.value;
        // Drops the binary of the row before, so that what is checked below was loaded from this
        // row's record.
        cpom_shader_set_binary(shader.get(), nullptr, 0, 0);
        uint32_t found = 0;
        cpom_blob_cache_load(nullptr, &cache.context, shader.get(), CPOM_BLOB_STAGE_BINARY, &found);
        EXPECT_EQ(found, c.hit ? 1u : 0u) << c.what;
        if (c.hit) {
            ASSERT_EQ(shader->binary_size, 2u);
            // Checking the second byte shows that the data starts at the right place: a tag or
            // size not skipped properly would shift it.
            EXPECT_EQ(shader->binary[1], 8);
            // The loaded bytes belong to the shader and do not point into the cache's value.
            EXPECT_EQ(shader->binary_owned, 1);
        }
    }
}

TEST(CpomModule, CallbacksCountOnlyInPairsAndTheFirstCustomCacheStays)
{
    cpom_module module = {};
    // Zeroed memory serves as a context with nothing set up; the two links below are all that the
    // functions called here are given.
    cctx_context* context = static_cast<cctx_context*>(calloc(1, sizeof(cctx_context)));
    ASSERT_NE(context, nullptr);
    context->cpom = &module;
    module.compiler_context.owner = context;
    const auto set = [](const void*, cpom_blob_size, const void*, cpom_blob_size) {};
    const auto get = [](const void*, cpom_blob_size, void*, cpom_blob_size) -> cpom_blob_size { return 0; };
    // One callback without the other must leave the cache off, tried once for each half. The
    // compiler context is handed out only after both came in one call.
    cpom_set_blob_cache_callbacks(context, set, nullptr);
    EXPECT_EQ(cpom_get_compiler_context(context), nullptr);
    cpom_set_blob_cache_callbacks(context, nullptr, get);
    EXPECT_EQ(cpom_get_compiler_context(context), nullptr);
    cpom_set_blob_cache_callbacks(context, set, get);
    EXPECT_EQ(cpom_get_compiler_context(context), &module.compiler_context);
    cpom_set_blob_cache_callbacks(nullptr, set, get);  // ignored
    // Only the addresses of these two matter, as distinct handles. The second registration must
    // not replace the first.
    int first = 0, second = 0;
    cpom_set_custom_blob_cache(context, &first);
    cpom_set_custom_blob_cache(context, &second);
    EXPECT_EQ(cpom_get_custom_blob_cache(context), &first);
    free(context);

    // Each record is a key with a value beside it. Sorting by key must move whole records, so the
    // values follow as 10, 20, 30.
    uint32_t records[3][2] = {{3, 30}, {1, 10}, {2, 20}};
    qsort(records, 3, sizeof(records[0]), cpom_compare_u32_key);
    EXPECT_EQ(records[0][1], 10u);
    EXPECT_EQ(records[1][1], 20u);
    EXPECT_EQ(records[2][1], 30u);
}

}  // namespace

namespace {

TEST(CpomShader, SourceDumpAppendsEveryStagesSourceWhenAskedFor)
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char directory[] = "/tmp/cpom_dump_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    // The dump goes to a path relative to the working directory, so the test moves into its own
    // directory and keeps the previous one to return to.
    ASSERT_EQ(chdir(directory), 0);
    cpom_module module = {};
    cctx_context* context = static_cast<cctx_context*>(calloc(1, sizeof(cctx_context)));
    context->cpom = &module;
    ShaderPtr vertex = MakeShader(CPOM_SHADER_VERTEX, "void main() {}");
    ShaderPtr fragment = MakeShader(CPOM_SHADER_FRAGMENT, "frag text");
    // The array is indexed by stage, and stages without a shader stay null, which the dump has to
    // skip.
    cpom_shader* shaders[CPOM_STAGE_COUNT] = {};
    shaders[CPOM_STAGE_VERTEX] = vertex.get();
    shaders[CPOM_STAGE_FRAGMENT] = fragment.get();
    cpom_dump_shader_sources(context, shaders);  // the setting is off
    struct stat info;
    // With the setting off not even the directory may be created.
    EXPECT_NE(stat("dump_shader_pc", &info), 0);
    module.dump_sources = 1;
    cpom_dump_shader_sources(context, shaders);
    // The second dump must append to the file and not overwrite it; the expected text below is
    // therefore the same block twice.
    cpom_dump_shader_sources(context, shaders);
    FILE* file = fopen("dump_shader_pc/shader_pc_mapping", "r");
    std::string text;
    if (file != nullptr) {
        char buffer[512];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) {
            text.append(buffer, n);
        }
        fclose(file);
    }
    // Each dump starts with an empty line and a rule of 40 dashes, then gives the stages in order
    // with their names. The source is written without its NUL and followed by a newline.
    const std::string one = "\n" + std::string(40, '-') + "\nvertex shader:\nvoid main() {}\nfragment shader:\nfrag text\n";
    EXPECT_EQ(text, one + one);
    // rmdir removes only empty directories, so the cleanup runs from the inside out: the file, its
    // directory, back to the previous working directory, then the temporary one.
    unlink("dump_shader_pc/shader_pc_mapping");
    rmdir("dump_shader_pc");
    EXPECT_EQ(chdir(previous), 0);
    rmdir(directory);
    free(context);
}

TEST(CpomShader, ApplicationOptionMapsGoThroughTheCacheOnce)
{
    CmpbeTestRecording recording;
    MemoryBlobCache cache;
    const char* process = program_invocation_short_name;
    ShaderPtr shader = MakeShader(CPOM_SHADER_VERTEX, kVertex);
    uint8_t key[20];
    // The map entry is matched by the hash of the source as stored, NUL included, so the source
    // has to be set before the key is computed.
    ASSERT_EQ(CompilerComputeSha1HashKey(shader->source, static_cast<uint32_t>(shader->source_size), 0, key, 20), 0);
    cmpbe_shader_option pairs[2] = {{77, 5}, {78, 6}};
    // The key is 20 raw bytes and not a string: it may contain zeros, so its length is given
    // beside it.
    const cmpbe_shader_option_map_entry map[] = {{reinterpret_cast<const char*>(key), 20, 0, pairs, 2, 0}};
    cmpbe_test_script_option_map(process, map, 1);
    ASSERT_EQ(cpom_shader_compile(nullptr, shader.get(), &cache.context), GLES_STATUS_OK);
    ASSERT_EQ(shader->option_pair_count, 2u);
    EXPECT_EQ(shader->option_pairs[1].id, 78u);
    // Stored under the entry's key and the application's marker.
    uint8_t marker[20];
    // The marker is the hash of the process name without its NUL. It is stored under itself, with
    // its own 20 bytes as the value.
    ASSERT_EQ(CompilerComputeSha1HashKey(process, static_cast<uint32_t>(strlen(process)), 0, marker, 20), 0);
    ASSERT_NE(cache.Find(marker), nullptr);
    EXPECT_EQ(*cache.Find(marker), std::vector<uint8_t>(marker, marker + 20));
    ASSERT_NE(cache.Find(key), nullptr);
    // Two pairs of an id and a value at 8 bytes each make 16; the record has no header.
    EXPECT_EQ(cache.Find(key)->size(), 16u);
    // The pairs reached the compiler after the shader's own options.
    ASSERT_EQ(cmpbe_test_record_call_count(), 1u);
    const cmpbe_test_stage& stage = cmpbe_test_record_call(0)->stages[0];
    ASSERT_GE(stage.option_count, 2u);
    // The pairs are looked for from the end of the option list, so the test does not depend on how
    // many options the shader sends itself.
    EXPECT_EQ(stage.options[stage.option_count - 2].id, 77u);
    EXPECT_EQ(stage.options[stage.option_count - 1].value, 6u);
}

}  // namespace
