// The fixed-function program caches' key hashes and the draw-texture
// vertex program, compiled by the stand-in compiler.
#include "gles/fixed/gles_fixed_program.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "gles/cpom/install/cpom_binary_load.h"
#include "gles/cpom/cpom_shader.h"
#include "platform/compiler/cmpbe_test_hooks.h"
#include "platform/compiler/tests/compiler_test_support.h"

namespace
{

// Plain FNV-1 over bytes, with the published basis: what the folded start
// must reproduce.
uint32_t ReferenceFnv1(const std::vector<uint32_t>& words)
{
    // The multiply comes before the xor, which is what makes this FNV-1 and not FNV-1a. It also
    // means the first multiply does not depend on the input, so an implementation can start from
    // basis times prime.
    uint32_t hash = 0x811C9DC5u;
    for (uint32_t word : words) {
        for (uint32_t i = 0; i < 4; ++i) {
            hash *= 0x01000193u;
            // Bytes are taken from the low end of each word, so 0x61 hashes as 'a', 0, 0, 0
            // whatever the byte order of the host.
            hash ^= (word >> (8 * i)) & 0xFFu;
        }
    }
    return hash;
}

TEST(GlesFixedProgramHash, KeysHashAsFnv1OverTheirLiveWords)
{
    // The product wraps at 32 bits, as the hash itself does.
    static_assert(kGlesFixedHashStart == 0x811C9DC5u * 0x01000193u);
    // Bytes 'a' then zeros: FNV-1 of "a" is 0x050C5D7E, three zero bytes follow.
    const gles_fixed_vertex_key a = {{0x61u, 0u}};
    uint32_t expected = 0x050C5D7Eu;
    // Xor with a zero byte changes nothing, so each zero costs just one multiply: three for the
    // rest of word 0 and four for word 1 make seven.
    for (int i = 0; i < 7; ++i) {
        expected *= 0x01000193u;
    }
    EXPECT_EQ(gles_fixed_vertex_hash(&a), expected);

    const gles_fixed_vertex_key vertex = {{0x1234C567u, 0x89ABCDEFu}};
    EXPECT_EQ(gles_fixed_vertex_hash(&vertex), ReferenceFnv1({0x1234C567u, 0x89ABCDEFu}));
    // Only bits 0xE100 of word 0 and the low byte of word 1 count here: 0x1234C567 leaves 0xC100
    // and 0x89ABCDEF leaves 0xEF. Both are still hashed as full words.
    EXPECT_EQ(gles_fixed_layout_hash(&vertex), ReferenceFnv1({0x1234C567u & 0xE100u, 0xEFu}));

    // Units 0 and 2 in use (groups 1 and 3), the others not: only their
    // combiner words follow words 0 and 1, in unit order.
    gles_fixed_fragment_key fragment = {};
    fragment.words[0] = 0x00A40031u;
    fragment.words[1] = 0x77u;
    // Each word gets a different value, so that hashing the wrong unit's words, or the right ones
    // out of order, gives a different result. Unit n owns words 2 + 2n and 3 + 2n: unit 2 has 6
    // and 7, unit 7 has 16 and 17.
    for (uint32_t i = 2; i < 18; ++i) {
        fragment.words[i] = 0x01010101u * i;
    }
    const uint32_t hash = gles_fixed_key_hash(&fragment);
    EXPECT_EQ(hash, ReferenceFnv1({fragment.words[0], fragment.words[1], fragment.words[2], fragment.words[3],
                                   fragment.words[6], fragment.words[7]}));

    struct Case {
        const char* what;
        uint32_t word;
        bool changes;
    };
    const Case cases[] = {
        {"unit 0 colour word", 2, true},
        {"unit 0 alpha word", 3, true},
        {"unit 1 (off) word", 4, false},
        {"unit 1 (off) word", 5, false},
        {"unit 2 colour word", 6, true},
        {"unit 7 (off) word", 17, false},
        {"word 1", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gles_fixed_fragment_key changed = fragment;
        // Flipping one bit of a hashed word must change the result, not just probably: multiplying
        // by an odd prime and xoring are both reversible, so two inputs of equal length that
        // differ in one byte cannot collide.
        changed.words[c.word] ^= 0x00100000u;
        EXPECT_EQ(gles_fixed_key_hash(&changed) != hash, c.changes);
    }

    // The layout hash ignores every bit the layout does not depend on.
    gles_fixed_vertex_key other = vertex;
    // All the ignored bits are flipped at once, then one bit inside the live low byte, to pin the
    // mask from both sides.
    other.words[0] ^= ~0xE100u;
    other.words[1] ^= 0xFFFFFF00u;
    EXPECT_EQ(gles_fixed_layout_hash(&other), gles_fixed_layout_hash(&vertex));
    other.words[1] ^= 0x80u;
    EXPECT_NE(gles_fixed_layout_hash(&other), gles_fixed_layout_hash(&vertex));
}

TEST(GlesFixedProgramHash, EqualStageHashesGiveThePipelineKeyOne)
{
    // The key is the xor of the two hashes, with 1 put in place of a zero result. Equal hashes
    // cancel to 0 and so give 1, while 0xF0F0 and 0x0FF0 give 0xFF00.
    EXPECT_EQ(gles_fixed_pipeline_key(0xDEADBEEFu, 0xDEADBEEFu), 1u);
    EXPECT_EQ(gles_fixed_pipeline_key(0xF0F0u, 0x0FF0u), 0xFF00u);
    EXPECT_EQ(gles_fixed_pipeline_key(0u, 0u), 1u);
}

TEST(GlesFixedProgramText, AppendsUpToTheLastByteAndMarksATruncation)
{
    gles_fixed_text text = {};
    const std::string filler(kGlesFixedTextSize - 11, 'x');
    gles_fixed_text_append(&text, "%s", filler.c_str());
    ASSERT_EQ(text.length, kGlesFixedTextSize - 11);
    // Ten more characters fill the text to 2047, the last byte is the end.
    gles_fixed_text_append(&text, "%s", "0123456789");
    EXPECT_EQ(text.length, kGlesFixedTextSize - 1);
    EXPECT_EQ(text.text[kGlesFixedTextSize - 1], '\0');
    // Appending nothing to a full text still fits, so it must not set the truncation mark.
    gles_fixed_text_append(&text, "%s", "");
    EXPECT_EQ(text.length, kGlesFixedTextSize - 1);
    // One more does not fit: the text is marked, and stays marked.
    gles_fixed_text_append(&text, "%c", 'y');
    // A length equal to the buffer size is the mark: a text that fits stops one short of it, since
    // the last byte holds the terminator.
    EXPECT_EQ(text.length, kGlesFixedTextSize);
    gles_fixed_text_append(&text, "%s", "");
    EXPECT_EQ(text.length, kGlesFixedTextSize);

    gles_fixed_text partial = {};
    gles_fixed_text_append(&partial, "%s", filler.c_str());
    // Seventeen characters meet room for ten. An append that fits in part counts as truncated too.
    gles_fixed_text_append(&partial, "%s", "this does not fit");
    EXPECT_EQ(partial.length, kGlesFixedTextSize);
}

// The input symbols of a vertex stage image, by name: their io locations.
std::vector<std::pair<std::string, uint32_t>> InputLocations(const void* image, uint32_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(image);
    const std::vector<uint8_t> copy(bytes, bytes + size);
    CompilerTests::Arena arena;
    const cmpbe_chunk_DBS2* root = CompilerTests::ReadTree(copy, arena);
    std::vector<std::pair<std::string, uint32_t>> out;
    // An unreadable image, or one with no vertex stage, gives an empty list, so the caller's
    // lookups fail by name instead of crashing here.
    if (root == nullptr) {
        return out;
    }
    const cmpbe_chunk_CMMN* common = cpom_stage_chunk(root, CPOM_STAGE_VERTEX);
    for (uint32_t i = 0; common != nullptr && i < common->inputs.count; ++i) {
        const cmpbe_chunk_SYMB& s = common->inputs.symbols[i];
        // Names are copied by their stored length, because the tree's arena and the byte copy end
        // with this function.
        out.emplace_back(std::string(s.name, s.name_length), s.io_location);
    }
    return out;
}

TEST(GlesFixedDrawTextureProgram, UnitsTwoAndZeroWithFogCompileTheDocumentedShader)
{
    CmpbeTestRecording recording;
    // 0x5 sets bits 0 and 2 of word 1, one bit per texture unit.
    const gles_fixed_vertex_key key = {{kGlesVkDrawTexture | kGlesVkFog, 0x5u}};
    uint32_t size = 0;
    uint32_t mask = 0;
    void* binary = gles_fixed_vertex_source(&key, &size, &mask);
    ASSERT_NE(binary, nullptr);
    // Position is 4 and unit n is 0x40 << n, so unit 2 gives 0x100. Fog adds no bit, because the
    // shader writes it as a constant and reads no attribute for it.
    EXPECT_EQ(mask, 4u | 0x40u | 0x100u);

    const char* expected = "attribute vec4 attr_Position;\n"
                           "attribute vec2 attr_TexCoord0;\n"
                           "varying vec4 var_TexCoord0;\n"
                           "attribute vec2 attr_TexCoord2;\n"
                           "varying vec4 var_TexCoord2;\n"
                           "varying float var_FogDist;\n"
                           "void main() {\n"
                           "    gl_Position = attr_Position;\n"
                           "    var_TexCoord0 = vec4(attr_TexCoord0, 0.0, 1.0);\n"
                           "    var_TexCoord2 = vec4(attr_TexCoord2, 0.0, 1.0);\n"
                           "    var_FogDist = 0.0;\n"
                           "}";
    ASSERT_EQ(cmpbe_test_record_call_count(), 1u);
    const cmpbe_test_call* call = cmpbe_test_record_call(0);
    EXPECT_EQ(call->single, 1u);
    EXPECT_EQ(call->flags, 15u);
    ASSERT_EQ(call->spec_count, 1u);
    EXPECT_EQ(call->spec_ids[0], 0x200000u);
    EXPECT_EQ(call->stages[0].stage, 1u);
    // The size counts the terminating zero.
    ASSERT_EQ(call->stages[0].source_size, strlen(expected) + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(call->stages[0].source)), expected);
    ASSERT_EQ(call->stages[0].option_count, 1u);
    EXPECT_EQ(call->stages[0].options[0].id, 33u);
    EXPECT_EQ(call->stages[0].options[0].value, 1u);
    // The compiler's result is already released here, so the returned binary is separate memory
    // that the caller must free.
    EXPECT_EQ(cmpbe_test_record_live_results(), 0u);

    // The locations come from the dictionary, in unit order.
    const auto inputs = InputLocations(binary, size);
    // Locations are packed over the units in use: with unit 1 off, unit 2 takes location 2, not 3.
    const std::vector<std::pair<std::string, uint32_t>> locations = {
        {"attr_Position", 0}, {"attr_TexCoord0", 1}, {"attr_TexCoord2", 2}};
    for (const auto& wanted : locations) {
        SCOPED_TRACE(wanted.first);
        bool found = false;
        // The lookup goes by name, so the order of the symbols in the image does not matter.
        for (const auto& input : inputs) {
            if (input.first == wanted.first) {
                found = true;
                EXPECT_EQ(input.second, wanted.second);
            }
        }
        EXPECT_TRUE(found);
    }
    free(binary);
}

TEST(GlesFixedDrawTextureProgram, NoUnitsNoFogReadsOnlyThePosition)
{
    CmpbeTestRecording recording;
    const gles_fixed_vertex_key key = {{kGlesVkDrawTexture, 0u}};
    uint32_t size = 0;
    uint32_t mask = 0;
    void* binary = gles_fixed_vertex_source(&key, &size, &mask);
    ASSERT_NE(binary, nullptr);
    EXPECT_EQ(mask, 4u);
    ASSERT_EQ(cmpbe_test_record_call_count(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cmpbe_test_record_call(0)->stages[0].source)),
              "attribute vec4 attr_Position;\nvoid main() {\n    gl_Position = "
              "attr_Position;\n}");
    free(binary);
}

TEST(GlesFixedDrawTextureProgram, AFailedCompileGivesNoProgramAndLeaksNothing)
{
    CmpbeTestRecording recording;
    cmpbe_test_fail_compiles(0, 1);
    const gles_fixed_vertex_key key = {{kGlesVkDrawTexture, 0xFFu}};
    // Arbitrary non-zero values, there to show that a failed compile leaves both outputs
    // untouched.
    uint32_t size = 7;
    uint32_t mask = 9;
    EXPECT_EQ(gles_fixed_vertex_source(&key, &size, &mask), nullptr);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(mask, 9u);
    EXPECT_EQ(cmpbe_test_record_live_results(), 0u);
}

} // namespace
