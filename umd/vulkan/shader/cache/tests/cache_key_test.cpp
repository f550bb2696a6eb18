// Keys of the compiled-shader caches: Base64 of the SHA-1 state words (each
// stored little-endian) over exactly the bytes each kind of key covers.
//
// The expected texts were computed with Python's hashlib over the byte
// streams the comments list, each 4-byte group of the digest reversed
// before base64.b64encode; "codes" is "K7X1" "DRV-2.7.1-b0417" "v1.0".
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "umd/utils/core/sha1.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/shader/cache/cache_key.h"

namespace CacheKeyTest {

using Key = char[Core::SHADER_CACHE_KEY_SIZE];

std::string Text(const Key& key)
{
    return std::string(key, 28);
}

// Every key: 28 Base64 characters, the last one the padding, then 4 NULs.
void ExpectKeyForm(const Key& key)
{
    for (int i = 0; i < 27; ++i) {
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(key[i])) || key[i] == '+' || key[i] == '/') << i;
    }
    EXPECT_EQ(key[27], '=');
    EXPECT_EQ(std::string(key + 28, 4), std::string(4, '\0'));
}

// The request and compile context of the fixed program key:
//   m_flags 4; kind 0, "vertex source", "main", map entry {7, 0, 4} as 16
//   bytes, data 0x11223344; kind 4, "fragment source", "main"; then 1, 15,
//   4, 32768 and the bytes 0, 1;
//   set 0 {2 bindings: 10 11 | 20 21 | 1 3 | bytes 0..31 | 0 1 | 5 6 | 40 41},
//   sets 1-5 count 0; render-target bytes 0..79 and 96..103 of a record of
//   bytes 0..103; blend state bytes 0x30..0x53; flags 1 0 0 0 0 0 0 0;
//   byte 1; BGRA 1 0 1 0...; 3, 1, 4 and the byte 0; codes.
struct ProgramFixture {
    std::string vertex = "vertex source";
    std::string fragment = "fragment source";
    VkSpecializationMapEntry entry = {7, 0, 4};
    uint32_t specValue = 0x11223344;
    VkSpecializationInfo specialization = {1, &entry, sizeof(specValue), &specValue};
    uint32_t locations[2] = {10, 11};
    uint32_t separate[2] = {20, 21};
    uint32_t planes[2] = {1, 3};
    uint8_t swizzles[32];
    uint32_t updateAfterBind[2] = {0, 1};
    uint32_t regions[2] = {5, 6};
    // Set 6, only hashed for a layout of more than six sets.
    uint32_t set6Words[5] = {9, 9, 2, 1, 2};
    uint8_t set6Swizzles[16];
    cmpbe_v2_set_layout_info sets[CMPBE_V2_SET_LAYOUT_COUNT] = {};
    cmpbe_v2_render_target_info renderTargets = {};
    blend_shader_state blend = {};
    uint8_t bgra[16] = {1, 0, 1};
    cmpbe_v2_compile_context context = {};
    Core::CompileInfo request;

    ProgramFixture()
    {
        for (int i = 0; i < 32; ++i) {
            swizzles[i] = static_cast<uint8_t>(i);
        }
        for (int i = 0; i < 16; ++i) {
            set6Swizzles[i] = static_cast<uint8_t>(i);
        }
        sets[0] = {2, 99, locations, separate, planes, swizzles, updateAfterBind, regions, 40, 41, {}};
        sets[6] = {1,  0,  &set6Words[0], &set6Words[1], &set6Words[2], set6Swizzles, &set6Words[3], &set6Words[4],
                   50, 51, {}};
        auto* rt = reinterpret_cast<uint8_t*>(&renderTargets);
        for (int i = 0; i < 104; ++i) {
            rt[i] = static_cast<uint8_t>(i);
        }
        auto* words = reinterpret_cast<uint8_t*>(blend.words);
        for (int i = 0; i < 36; ++i) {
            words[i] = static_cast<uint8_t>(0x30 + i);
        }
        std::memset(blend.rest, 0xA5, sizeof(blend.rest));
        context.set_layouts = sets;
        context.render_targets = &renderTargets;
        context.blend_states[0] = &blend;
        context.blend_flags[0] = 1;
        context.alpha_to_coverage = 1;
        context.bgra_attributes = bgra;
        context.view_mask = 3;
        context.depth_is_d24 = 1;
        context.sample_count = 4;

        Core::ShaderModuleInfo vs;
        vs.source = {vertex.size(), vertex.data(), 0, {}};
        vs.entryName = "main";
        vs.specialization = &specialization;
        Core::ShaderModuleInfo fs;
        fs.source = {fragment.size(), fragment.data(), 0, {}};
        fs.entryName = "main";
        request.m_shaderModules.Set(Core::SHADER_KIND_FRAGMENT, fs);
        request.m_shaderModules.Set(Core::SHADER_KIND_VERTEX, vs);
        request.m_flags = 4;
        request.m_srgbTargetMask = 1;
        request.m_compileFlags = 15;
        request.m_euCount = 4;
        request.m_maxRegisters = 32768;
        request.m_hasStageSubgroupInfo = true;
        // Fields the key does not cover.
        request.m_sampleCount = 8;
        request.m_failIfNotCached = true;
    }

    Core::ShaderModuleInfo& VertexModule()
    {
        return const_cast<Core::ShaderModuleInfo&>(*request.m_shaderModules.Find(Core::SHADER_KIND_VERTEX));
    }

    std::string Program(uint32_t setCount = 0)
    {
        Key key;
        std::memset(key, 0x55, sizeof(key));
        Core::ComputeProgramKey(key, request, context, setCount);
        ExpectKeyForm(key);
        return Text(key);
    }
};

TEST(CacheKeyTest, ProgramKeyOfAFixedRequest)
{
    ProgramFixture f;
    EXPECT_EQ(f.Program(), "blC78jkiEC/MWtlg8LhTPV5n4f8=");
    // The Vulkan request without a layout hashes the same six records.
    Key key;
    Core::ComputeProgramKey(key, f.request, f.context);
    EXPECT_EQ(Text(key), "blC78jkiEC/MWtlg8LhTPV5n4f8=");
}

// Sets 6 and above count only for a layout that has them: the keys of
// layouts of at most six sets, which caches already hold, stay the same.
TEST(CacheKeyTest, SetRecordsPastTheSixthCountOnlyInLayoutsThatHaveThem)
{
    ProgramFixture f;
    for (uint32_t setCount : {0u, 1u, 6u}) {
        EXPECT_EQ(f.Program(setCount), "blC78jkiEC/MWtlg8LhTPV5n4f8=") << setCount;
    }
    // Set 6 (1 binding: 9 | 9 | 2 | bytes 0..15 | 1 | 2 | 50 51) after set 5.
    EXPECT_EQ(f.Program(7), "PYi+/MgkuXBX1GqgNoOYGI+aLtc=");
    const std::string seven = f.Program(7);
    f.set6Words[0] = 8;
    EXPECT_NE(f.Program(7), seven) << "a binding location of set 6";
    EXPECT_EQ(f.Program(6), "blC78jkiEC/MWtlg8LhTPV5n4f8=");
    EXPECT_EQ(f.Program(12), f.Program(11)) << "the records hold 11 sets";
}

// What the program key covers, one change at a time; each must change it,
// and the fields it leaves out must not.
TEST(CacheKeyTest, ProgramKeyFollowsEveryInputItCovers)
{
    const std::string base = ProgramFixture().Program();
    struct Case {
        const char* name;
        void (*change)(ProgramFixture&);
        bool changes;
    };
    const Case cases[] = {
        {"specialization value", [](ProgramFixture& f) { f.specValue = 0x11223345; }, true},
        {"specialization entry", [](ProgramFixture& f) { f.entry.constantID = 8; }, true},
        {"entry name", [](ProgramFixture& f) { f.VertexModule().entryName = "main2"; }, true},
        {"source byte", [](ProgramFixture& f) { f.vertex[0] = 'V'; }, true},
        {"subgroup 32", [](ProgramFixture& f) { f.request.m_subgroupSize32 = true; }, true},
        {"register count", [](ProgramFixture& f) { f.request.m_maxRegisters = 16384; }, true},
        {"render-target byte 79", [](ProgramFixture& f) { reinterpret_cast<uint8_t*>(&f.renderTargets)[79] ^= 1; }, true},
        {"render-target byte 96", [](ProgramFixture& f) { reinterpret_cast<uint8_t*>(&f.renderTargets)[96] ^= 1; }, true},
        {"blend-state byte 35", [](ProgramFixture& f) { reinterpret_cast<uint8_t*>(f.blend.words)[35] ^= 1; }, true},
        {"BGRA attribute 15", [](ProgramFixture& f) { f.bgra[15] = 1; }, true},
        {"reserved flag", [](ProgramFixture& f) { f.context.reserved_flag = 1; }, true},
        {"render-target byte 80", [](ProgramFixture& f) { reinterpret_cast<uint8_t*>(&f.renderTargets)[80] ^= 1; }, false},
        {"render-target byte 95", [](ProgramFixture& f) { reinterpret_cast<uint8_t*>(&f.renderTargets)[95] ^= 1; }, false},
        {"blend state past byte 36", [](ProgramFixture& f) { f.blend.rest[0] = 0; }, false},
        {"default sampler location", [](ProgramFixture& f) { f.sets[0].default_sampler_location = 1; }, false},
        {"sample count of the request", [](ProgramFixture& f) { f.request.m_sampleCount = 1; }, false},
        {"callbacks", [](ProgramFixture& f) { f.context.per_sample_off = 1; }, false},
    };
    for (const Case& c : cases) {
        ProgramFixture f;
        c.change(f);
        EXPECT_EQ(f.Program() != base, c.changes) << c.name;
    }
}

TEST(CacheKeyTest, AnEntryNameIsHashedUpTo1024Characters)
{
    ProgramFixture f;
    Core::ShaderModuleInfo* vs = &f.VertexModule();
    const std::string exact(1024, 'e');
    const std::string longer = exact + "tail";
    vs->entryName = exact.c_str();
    std::string atLimit;
    {
        TestSupport::LogLines log;
        atLimit = f.Program();
        EXPECT_EQ(log.Count("CORE", "ERROR", "Shader entry point name lengh overflows 1024"), 1);
    }
    vs->entryName = longer.c_str();
    TestSupport::LogLines log;
    EXPECT_EQ(f.Program(), atLimit);
    EXPECT_EQ(log.Count("CORE", "ERROR", "Shader entry point name lengh overflows 1024"), 1);
    const std::string shorter(1023, 'e');
    vs->entryName = shorter.c_str();
    EXPECT_NE(f.Program(), atLimit);
}

// A GLES request on a device of mode 1.
struct GlesFixture {
    std::string vertex = "gles vertex";
    std::string fragment = "gles fragment";
    char vertexKey[32];
    char fragmentKey[32];
    uint8_t vertexDigest[20];
    uint8_t fragmentDigest[20];
    uint8_t programDigest[20];
    const char* names[3] = {"a", nullptr, "bb"};
    cmpbe_strdict_entry entries[2] = {{"x", 1, 0, 5}, {"yyz", 2, 0, 0}};
    cmpbe_strdict dictionary = {2, 0, entries};
    Core::CompileInfoGles request;

    GlesFixture()
    {
        std::memset(vertexKey, 0x55, sizeof(vertexKey));
        std::memset(fragmentKey, 0x55, sizeof(fragmentKey));
        std::memset(programDigest, 0x55, sizeof(programDigest));
        request.m_apiMode = Core::ApiMode::GLES;
        request.m_stageDigests[Core::SHADER_KIND_VERTEX] = vertexDigest;
        request.m_stageDigests[Core::SHADER_KIND_FRAGMENT] = fragmentDigest;
        request.m_programDigest = programDigest;
    }
    void Stage(Core::ShaderKind kind, const std::string& source, char* keyOutput)
    {
        Core::ShaderModuleInfo module;
        module.source = {source.size(), source.data(), 0, {}};
        module.entryName = "main";
        module.keyOutput = keyOutput;
        request.m_shaderModules.Set(kind, module);
    }
    void Link()
    {
        request.m_linkProgram = true;
        for (int i = 0; i < 20; ++i) {
            vertexDigest[i] = static_cast<uint8_t>(i);
            fragmentDigest[i] = static_cast<uint8_t>(100 + i);
        }
        request.m_names = names;
        request.m_nameCount = 3;
        request.m_nameMode = 2;
        request.m_nameDictionary = &dictionary;
        request.m_separable = true;
    }
    std::string Gles()
    {
        Key key;
        std::memset(key, 0x66, sizeof(key));
        Core::ComputeGlesKey(key, request);
        return std::string(key, sizeof(key));
    }
};

std::string Hex(const uint8_t* bytes, int n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// A single stage: its source key (source, kind 0) goes to its key output,
// its digest (source, kind 0, codes) to the stage's digest and, as text,
// to the key.
TEST(CacheKeyTest, GlesSingleShaderKeyAndItsOutputs)
{
    GlesFixture f;
    f.Stage(Core::SHADER_KIND_VERTEX, f.vertex, f.vertexKey);
    const std::string key = f.Gles();
    EXPECT_EQ(key.substr(0, 28), "PNvwxurEhQDg6gmER0Xqd7bfxIU=");
    EXPECT_EQ(key.substr(28), std::string(4, '\0'));
    EXPECT_EQ(Hex(f.vertexDigest, 20), "3cdbf0c6eac48500e0ea09844745ea77b6dfc485");
    EXPECT_EQ(std::string(f.vertexKey, 28), "EPGcoElSZkER3oICjcvsU51se1A=");
    EXPECT_EQ(std::string(f.vertexKey + 28, 4), std::string(4, '\0'));
    EXPECT_EQ(Hex(f.programDigest, 20), std::string(40, '5')) << "a single stage reports no program digest";
}

// Linked: codes; for kind 5 down to 0 each present stage's digest and
// "~sep~\0"; the link state: "~sep~\0", mode 2, "a" "bb", "~sep~\0", "x" and
// the value 5 as 8 bytes, "yy" (a value of 0 is left out), the byte 1.
TEST(CacheKeyTest, GlesLinkedProgramKeyAndTheDigestKeyThatFollowsIt)
{
    GlesFixture f;
    f.Stage(Core::SHADER_KIND_VERTEX, f.vertex, f.vertexKey);
    f.Stage(Core::SHADER_KIND_FRAGMENT, f.fragment, f.fragmentKey);
    f.Link();
    const std::string linked = f.Gles();
    EXPECT_EQ(linked.substr(0, 28), "DFJHUMc/NK9Ggip6S0FSq2zn/rY=");
    EXPECT_EQ(Hex(f.programDigest, 20), "0c524750c73f34af46822a7a4b4152ab6ce7feb6");
    EXPECT_EQ(std::string(f.vertexKey, 4), "UUUU") << "a linked request writes no source key";

    // A request for the linked binaries is keyed by the digest the program
    // key left behind.
    f.request.m_inputKind = 1;
    EXPECT_EQ(f.Gles(), linked);
    for (int i = 0; i < 20; ++i) {
        f.programDigest[i] = static_cast<uint8_t>(200 + i);
    }
    EXPECT_EQ(f.Gles().substr(0, 28), "yMnKy8zNzs/Q0dLT1NXW19jZ2ts=");
    f.request.m_programDigest = nullptr;
    EXPECT_EQ(f.Gles().substr(0, 28), "AAAAAAAAAAAAAAAAAAAAAAAAAAA=");
}

TEST(CacheKeyTest, GlesKeyLeavesTheKeyAloneWhereItDoesNotApply)
{
    const std::string untouched(32, 'f');
    {
        GlesFixture f;
        f.Stage(Core::SHADER_KIND_VERTEX, f.vertex, f.vertexKey);
        f.request.m_apiMode = Core::ApiMode::VULKAN;
        EXPECT_EQ(f.Gles(), untouched) << "device of mode 0";
        EXPECT_EQ(std::string(f.vertexKey, 4), "UUUU");
    }
    {
        GlesFixture f;
        f.Stage(Core::SHADER_KIND_VERTEX, f.vertex, f.vertexKey);
        f.Link();
        f.request.m_inputKind = 2;
        EXPECT_EQ(f.Gles(), untouched) << "linked, input kind 2";
    }
    {
        // Binaries instead of sources: no source keys, logged.
        GlesFixture f;
        f.Stage(Core::SHADER_KIND_VERTEX, f.vertex, f.vertexKey);
        f.request.m_inputKind = 1;
        TestSupport::LogLines log;
        EXPECT_NE(f.Gles(), untouched);
        EXPECT_EQ(log.Count("CORE", "WARNING", "The input is not the shader source content."), 1);
        EXPECT_EQ(std::string(f.vertexKey, 4), "UUUU");
    }
}

TEST(CacheKeyTest, StageBinaryAndContentKeys)
{
    const std::string code = "first pass code";
    Key key;
    // code, codes
    Core::ComputeStageBinaryKey(key, code.data(), code.size(), Core::CompileInfo{});
    EXPECT_EQ(Text(key), "r7cjJvEYj9l8CwfVMwjQeiethyU=");
    ExpectKeyForm(key);
    // code, codes, the link state of the linked fixture
    GlesFixture f;
    f.Link();
    Core::ComputeStageBinaryKey(key, code.data(), code.size(), f.request);
    EXPECT_EQ(Text(key), "XZm4TOI4fLaZ7X44GWpCWNpQzBA=");
    // codes, then the bytes
    const std::string raw = "raw stage bytes";
    Core::ShaderBinary slot{raw.size(), raw.data(), 1, {}};
    Core::ComputeContentKey(key, slot);
    EXPECT_EQ(Text(key), "7VExI9dT9U4KASae+qVyBytKTLg=");
    ExpectKeyForm(key);
}

// The digest is the context's state words as stored: each 4-byte group of
// the standard digest reversed.
TEST(CacheKeyTest, TheDigestStoresEachWordLittleEndian)
{
    Utils::Sha1Context context;
    Utils::Sha1Init(&context);
    Utils::Sha1ProcessData(&context, reinterpret_cast<const unsigned char*>("abc"), 3);
    Utils::Sha1Finish(&context);
    uint8_t digest[20];
    std::memcpy(digest, context.state, sizeof(digest));
    // SHA-1("abc") = a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d
    EXPECT_EQ(Hex(digest, 20), "363e99a96a81064771253eba6cc250789dd8d09c");
    Key key;
    Core::EncodeKey(digest, key);
    EXPECT_EQ(Text(key), "Nj6ZqWqBBkdxJT66bMJQeJ3Y0Jw=");
}

// The expected text was computed with Python's hashlib over the same bytes
// plus "K7X1DRV-2.7.1-b0417", each 4-byte group of the digest reversed.
TEST(CacheKeyTest, BlendKeyOfARecord)
{
    blend_shader_state state = {};
    state.words[0] = 0x1012040;
    state.words[1] = 0x2800;
    state.words[8] = 0xFFFF;
    // Bytes past the first 36 are not part of the key.
    memset(state.rest, 0xA5, sizeof(state.rest));
    Key key;
    memset(key, 0x55, sizeof(key));
    Core::ComputeBlendKey(key, state);
    EXPECT_EQ(Text(key), "3sGNM4aRLBPfx6qo88OnrqMhjq4=");
    ExpectKeyForm(key);

    // "v1.0" is not part of a blend key.
    Utils::Sha1Context context;
    Utils::Sha1Init(&context);
    Utils::Sha1ProcessData(&context, reinterpret_cast<const unsigned char*>(state.words), 36);
    Utils::Sha1ProcessData(&context, reinterpret_cast<const unsigned char*>("K7X1DRV-2.7.1-b0417v1.0"), 23);
    Utils::Sha1Finish(&context);
    uint8_t digest[20];
    std::memcpy(digest, context.state, sizeof(digest));
    Key withFormat;
    Core::EncodeKey(digest, withFormat);
    EXPECT_NE(Text(key), Text(withFormat));

    // The attachment index alone makes another key.
    state.words[8] = 1;
    Key other;
    Core::ComputeBlendKey(other, state);
    EXPECT_NE(Text(key), Text(other));
}

TEST(CacheKeyTest, EncodeKeyPadsTheLastGroup)
{
    uint8_t digest[Core::SHADER_CACHE_DIGEST_SIZE];
    for (uint32_t i = 0; i < sizeof(digest); ++i) {
        digest[i] = static_cast<uint8_t>(0xF0 + i);
    }
    Key key;
    Core::EncodeKey(digest, key);
    // base64.b64encode(bytes(range(0xF0, 0x104)) & 0xFF)
    EXPECT_EQ(Text(key), "8PHy8/T19vf4+fr7/P3+/wABAgM=");
    ExpectKeyForm(key);
}

}  // namespace CacheKeyTest
