// The fixed-function generators: what a key makes the generated stages
// read, and that their images are the ones the stage loader takes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/compiler/cmpbe_api.h"
#include "platform/compiler/cmpbe_test_hooks.h"
#include "platform/compiler/tests/compiler_test_support.h"

namespace {

using CompilerTests::Arena;
using CompilerTests::ReadTree;

void* Allocate(uint32_t size)
{
    return malloc(size);
}

void Release(void* block)
{
    free(block);
}

// The size is read after the generator has written it.
std::vector<uint8_t> Take(void* image, const uint32_t& size)
{
    std::vector<uint8_t> bytes;
    if (image != nullptr) {
        const auto* data = static_cast<const uint8_t*>(image);
        bytes.assign(data, data + size);
        free(image);
    }
    return bytes;
}

std::map<std::string, uint32_t> Symbols(const cmpbe_chunk_SSYM& list)
{
    std::map<std::string, uint32_t> names;
    for (uint32_t i = 0; i < list.count; ++i) {
        names[std::string(list.symbols[i].name, list.symbols[i].name_length)] = list.symbols[i].location;
    }
    return names;
}

std::vector<uint32_t> Variants(const cmpbe_chunk_CMMN& common)
{
    std::vector<uint32_t> variants;
    for (uint32_t e = 0; e < common.ebin_count; ++e) {
        variants.push_back(common.ebins[e].variant);
    }
    return variants;
}

constexpr uint32_t kLighting = 1u << 1;
constexpr uint32_t kTwoLightsOrMore = 3u << 9;
constexpr uint32_t kSpecular = 1u << 6;
constexpr uint32_t kSpot = 1u << 7;
constexpr uint32_t kTwoSide = 1u << 8;
constexpr uint32_t kPalette = 1u << 3;
constexpr uint32_t kPointSize = (1u << 12) | (1u << 13);
constexpr uint32_t kFog = 1u << 14;
constexpr uint32_t kClip = 1u << 15;

// The attribute mask and the inputs follow the key in the fixed-function
// slot numbering (normal 0, point size 1, position 2, colour 3, matrix
// index 4, weight 5, unit n 6 + n), each input at its slot's location; a
// generating unit reads no coordinate of its own.
TEST(FixedShadergen, VertexStagesReadTheAttributesTheirKeyNeeds)
{
    struct Case {
        const char* name;
        uint32_t key[2];
        uint32_t mask;
    };
    const Case cases[] = {
        {"unlit, no texture", {0, 0}, 0x0C},
        {"lit, fogged, unit 0", {kLighting | kTwoLightsOrMore | kSpecular | kSpot | kFog, 0x1}, 0x0D | 0x40},
        {"units 0 and 2, unit 2 generating a normal map", {0, 0x5 | (0x4 << 16) | (0x4 << 24)}, 0x0D | 0x40},
        {"two-sided lighting, clip plane, unit 7 with a matrix", {kLighting | (2u << 9) | kTwoSide | kClip, 0xFFFF},
         0x0D | 0x3FC0},
        {"palette and varying point size", {kPalette | kPointSize, 0}, 0x3E},
    };
    const char* const slots[] = {"attr_Normal", "attr_PointSize", "attr_Position", "attr_Color",
                                 "attr_MatrixIndex", "attr_Weight"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t size = 0;
        uint32_t mask = 0xDEAD;
        const std::vector<uint8_t> image =
            Take(cmpbe_vertex_shadergen_generate_shader_with_mask(c.key, &size, &mask, Allocate, Release), size);
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(mask, c.mask);
        Arena arena;
        cmpbe_chunk_DBS2* root = ReadTree(image, arena);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->vertex, nullptr);
        ASSERT_NE(root->vertex->common, nullptr);
        EXPECT_EQ(Variants(*root->vertex->common), (std::vector<uint32_t>{0x200000, 0x80000}));
        std::map<std::string, uint32_t> expected;
        for (uint32_t slot = 0; slot < 14; ++slot) {
            if ((c.mask & (1u << slot)) != 0) {
                expected[slot < 6 ? slots[slot] : "attr_TexCoord" + std::to_string(slot - 6)] = slot;
            }
        }
        EXPECT_EQ(Symbols(root->vertex->common->inputs), expected);
        // The stage reads the driver's vertex block whole, from its start.
        EXPECT_EQ(Symbols(root->vertex->common->uniforms), (std::map<std::string, uint32_t>{{"u_Vertex", 0}}));
    }
}

// The fragment stage reads what the key says takes part: the interpolated
// colour or none, one sampler and coordinate per live unit, the fog
// distance with fog on; units whose group is 0 are not read.
TEST(FixedShadergen, FragmentStagesReadTheirLiveUnitsOnly)
{
    constexpr uint32_t kVertexColour = 10u << 16;
    constexpr uint32_t kCurrentColour = 9u << 16;
    constexpr uint32_t kFixedField = 28u << 21;
    constexpr uint32_t kExpFog = 2u << 27;
    constexpr uint32_t kAlwaysPasses = 7u << 16;
    constexpr uint32_t kModulate = 28 | (11u << 8) | (1u << 24);  // previous × texture 0
    struct Case {
        const char* name;
        uint32_t word0;
        uint32_t alphaFunction;
        std::vector<std::string> inputs;
        std::vector<std::string> samplers;
        bool readsBlock;
    };
    const Case cases[] = {
        {"vertex colour only", kVertexColour | kFixedField, kAlwaysPasses, {"var_Color"}, {}, false},
        {"current colour, units 0 and 2, fog", kCurrentColour | kFixedField | kExpFog | 0x33, kAlwaysPasses,
         {"var_FogDist", "var_TexCoord0", "var_TexCoord2"}, {"sampler_Texture0", "sampler_Texture2"}, true},
        {"alpha test greater than 0.5, clip plane", kVertexColour | kFixedField | (1u << 30), (4u << 16) | 0x3800,
         {"var_ClipDist", "var_Color"}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t key[18] = {c.word0, c.alphaFunction};
        for (uint32_t unit = 0; unit < 8; ++unit) {
            key[2 + 2 * unit] = kModulate;
            key[3 + 2 * unit] = kModulate | (2u << 5) | (2u << 13);
        }
        uint32_t size = 0;
        const std::vector<uint8_t> image =
            Take(cmpbe_fragment_shadergen_generate_shader(key, &size, nullptr, Allocate, Release), size);
        ASSERT_FALSE(image.empty());
        Arena arena;
        cmpbe_chunk_DBS2* root = ReadTree(image, arena);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->fragment, nullptr);
        std::vector<std::string> inputs;
        for (const auto& entry : Symbols(root->fragment->common.inputs)) {
            inputs.push_back(entry.first);
        }
        EXPECT_EQ(inputs, c.inputs);
        std::vector<std::string> samplers;
        for (const auto& entry : Symbols(root->fragment->common.samplers)) {
            samplers.push_back(entry.first);
        }
        EXPECT_EQ(samplers, c.samplers);
        // The driver's fragment block, read from its start, when the stage
        // reads any of it.
        std::map<std::string, uint32_t> uniforms = Symbols(root->fragment->common.uniforms);
        for (const std::string& sampler : c.samplers) {
            uniforms.erase(sampler);
        }
        using Names = std::map<std::string, uint32_t>;
        const Names block = c.readsBlock ? Names{{"u_Fragment", 0}} : Names{};
        EXPECT_EQ(uniforms, block);
    }
}

// Every combiner function and operand, each scale and sampling kind, YUV
// and point-sprite units, every alpha function and fog mode compile: a key
// the driver can build never leaves a draw without a program.
TEST(FixedShadergen, EveryCombinerAndFragmentModeCompiles)
{
    for (uint32_t function = 0; function < 8; ++function) {
        for (uint32_t variant = 0; variant < 4; ++variant) {
            SCOPED_TRACE(testing::Message() << "function " << function << " variant " << variant);
            uint32_t key[18] = {0xFFFF | (10u << 16) | (28u << 21) | ((variant & 3u) << 27) | (1u << 29) | (1u << 31),
                                (variant * 2) << 16 | 0x3C00};
            const uint32_t kinds[] = {0, 2, 3, 6};
            for (uint32_t unit = 0; unit < 8; ++unit) {
                const uint32_t sources[] = {1 + unit, 10, 11 + (unit + variant) % 8, 28};
                uint32_t word = 0;
                for (uint32_t a = 0; a < 3; ++a) {
                    word |= (sources[(a + unit) % 4] | (((a + variant + unit) % 4) << 5)) << (8 * a);
                }
                key[2 + 2 * unit] = word | (function << 24) | ((unit % 3) << 27) | (kinds[(unit + variant) % 4] << 29);
                key[3 + 2 * unit] = word | ((function % 6) << 24) | ((unit == 3 ? 1u : 0u) << 29) |
                                    ((unit == 5 ? 1u : 0u) << 30);
            }
            uint32_t size = 0;
            EXPECT_FALSE(Take(cmpbe_fragment_shadergen_generate_shader(key, &size, nullptr, Allocate, Release), size)
                             .empty());
        }
    }
}

// The generators compile through the library's own compile call, as every
// other GLES stage does: a recording sees one fixed-function single
// compile per generated stage.
TEST(FixedShadergen, GeneratedStagesGoThroughTheCompileCall)
{
    CmpbeTestRecording recording;
    const uint32_t vertexKey[2] = {kLighting | (2u << 9) | kFog, 0x1};
    uint32_t fragmentKey[18] = {3u | (10u << 16) | (28u << 21) | (2u << 27), 7u << 16, 28 | (11u << 8) | (1u << 24)};
    uint32_t size = 0;
    uint32_t mask = 0;
    EXPECT_FALSE(
        Take(cmpbe_vertex_shadergen_generate_shader_with_mask(vertexKey, &size, &mask, Allocate, Release), size)
            .empty());
    EXPECT_FALSE(
        Take(cmpbe_fragment_shadergen_generate_shader(fragmentKey, &size, nullptr, Allocate, Release), size).empty());
    ASSERT_EQ(cmpbe_test_record_call_count(), 2u);
    const uint32_t stages[] = {CMPBE_V2_STAGE_VERTEX, CMPBE_V2_STAGE_FRAGMENT};
    for (uint32_t i = 0; i < 2; ++i) {
        const cmpbe_test_call* call = cmpbe_test_record_call(i);
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->flags, CMPBE_V2_GLES_FIXED_MODE);
        ASSERT_EQ(call->count, 1u);
        EXPECT_EQ(call->stages[0].stage, stages[i]);
    }
    EXPECT_EQ(cmpbe_test_record_live_results(), 0u);
}

// Refused inputs and an allocator that gives nothing make no image.
TEST(FixedShadergen, NoImageWithoutKeyOutputsOrMemory)
{
    const uint32_t key[18] = {0, 7u << 16};
    uint32_t size = 0;
    uint32_t mask = 0;
    auto none = [](uint32_t) -> void* { return nullptr; };
    EXPECT_EQ(cmpbe_vertex_shadergen_generate_shader_with_mask(nullptr, &size, &mask, Allocate, Release), nullptr);
    EXPECT_EQ(cmpbe_vertex_shadergen_generate_shader_with_mask(key, &size, nullptr, Allocate, Release), nullptr);
    EXPECT_EQ(cmpbe_vertex_shadergen_generate_shader_with_mask(key, &size, &mask, none, Release), nullptr);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(cmpbe_fragment_shadergen_generate_shader(nullptr, &size, nullptr, Allocate, Release), nullptr);
    EXPECT_EQ(cmpbe_fragment_shadergen_generate_shader(key, &size, nullptr, none, Release), nullptr);
}

}  // namespace
