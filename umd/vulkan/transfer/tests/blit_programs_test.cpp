// The programs of blits, mipmaps, post-frame resolves and the binning
// compute program: their texts compile through the system's
// glslangValidator and the driver's own SPIR-V conversion (checked by
// spirv-val), and their texts and keys hold what the draws rely on.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "umd/utils/testsupport/spirv_tools.h"
#include "umd/vulkan/shader/compile/spv_binary.h"
#include "umd/vulkan/transfer/binning_program.h"
#include "umd/vulkan/transfer/image_blit.h"
#include "umd/vulkan/transfer/image_mipmap.h"
#include "umd/vulkan/transfer/image_resolve.h"

namespace BlitProgramsTest {

using Core::ShaderGenerator::SourceBuilderInternal;

// Returns the fragment text and passes the binding count out through the reference. EXPECT is used
// because gtest's ASSERT macros return without a value and so do not compile in a function that
// returns a string. A null source becomes an empty string, as constructing std::string from null
// is undefined; ExpectCompiles then rejects the empty text.
std::string Fragment(auto&& generator, uint32_t& bindings)
{
    SourceBuilderInternal<2048> fragment(Core::HostMemAllocator{});
    EXPECT_EQ(generator.BuildFragmentShader(fragment, bindings), EC_SUCCESS);
    return fragment.GetSource() != nullptr ? fragment.GetSource() : "";
}

std::string Vertex(auto&& generator)
{
    SourceBuilderInternal<2048> vertex(Core::HostMemAllocator{});
    EXPECT_EQ(generator.BuildVertexShader(vertex), EC_SUCCESS);
    return vertex.GetSource() != nullptr ? vertex.GetSource() : "";
}

// Runs one text through both compilers. An ASSERT here leaves just this function, so the calling
// test goes on with its next case. The conversion returns an object the caller has to delete
// through the same allocator; the SPIR-V check is an EXPECT so that the deletion still runs when
// it fails.
void ExpectCompiles(const std::string& glsl, const char* stage, glslang_stage_t glslangStage)
{
    SCOPED_TRACE(glsl);
    ASSERT_FALSE(glsl.empty());
    const TestSupport::ToolVerdict tool = TestSupport::GlslangValidate(glsl, stage);
    EXPECT_TRUE(tool.clean) << tool.output;
    Core::HostMemAllocator host;
    Core::ShaderGenerator::SpvBinary* binary = Core::ShaderGenerator::ConvertGlslToSpv(glsl.c_str(), glslangStage, host);
    ASSERT_NE(binary, nullptr);
    const TestSupport::ToolVerdict valid = TestSupport::SpirvValidate(binary->GetCode(), binary->GetSize());
    EXPECT_TRUE(valid.clean) << valid.output;
    host.DeleteObject(binary);
}

// Counts matches that do not overlap, since the search resumes after the whole match: "aa" in
// "aaaa" gives 2. The searched piece must not be empty, or the position would not advance and the
// loop would not end.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

// The key is read as a zero-terminated string. The default pipeline info is the same for each
// call, so differing keys come from the generators alone.
template <typename Gen>
std::string Key(Gen&& generator)
{
    char text[Core::INTERNAL_PIPELINE_KEY_SIZE] = {};
    EXPECT_TRUE(generator.GetPipelineKey(text, Core::GraphicsPipelineCreateInfo{}));
    return text;
}

TEST(BlitPrograms, EveryBlitAndMipmapTextCompilesAndValidates)
{
    using Core::ShaderGenerator::BlitImage;
    const Core::Format rgba8[8] = {VK_FORMAT_R8G8B8A8_UNORM};
    // Slots 0, 2 and 3 are set, which is the mask 0xD (binary 1101) used below. The unsigned
    // limits follow from the bit widths: 2^8 - 1 = 255 for slot 0, and 2^10 - 1 = 1023 with 2^2 -
    // 1 = 3 for the alpha of slot 2.
    const Core::Format narrow[8] = {VK_FORMAT_R8G8B8A8_UINT, 0, VK_FORMAT_A2B10G10R10_UINT_PACK32,
                                    VK_FORMAT_R16G16B16A16_SINT};
    const Core::Format none[8] = {};
    // Ten signed bits hold -2^9 = -512 to 2^9 - 1 = 511, the colour limits expected below.
    const Core::Format sint10[8] = {VK_FORMAT_A2B10G10R10_SINT_PACK32};
    const struct {
        const char* name;
        BlitImage generator;
        std::vector<std::string> present;
    } cases[] = {
        {"2D float", BlitImage(rgba8, VK_FORMAT_R16G16B16A16_SFLOAT, false, 1, 0), {"sampler2D", "color0 = vec4(texel)"}},
        {"3D source", BlitImage(rgba8, VK_FORMAT_R8G8B8A8_UNORM, true, 1, 0), {"sampler3D", "vec3 texcoord"}},
        {"narrowing integer targets", BlitImage(narrow, VK_FORMAT_R32G32B32A32_UINT, false, 0xD, 0),
         {"clamp(uvec4(texel), uvec4(0), uvec4(255))", "uvec4(1023, 1023, 1023, 3)",
          "clamp(ivec4(texel), ivec4(0), ivec4(65535))"}},
        {"depth", BlitImage(none, VK_FORMAT_D32_SFLOAT, false, 1, 0), {"gl_FragDepth"}},
        // A 2-bit signed alpha holds -2 to 1.
        {"narrowing into 10-bit signed", BlitImage(sint10, VK_FORMAT_R16G16B16A16_SINT, false, 1, 0),
         {"clamp(ivec4(texel), ivec4(-512, -512, -512, -2), ivec4(511, 511, 511, 1))"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is const, so the case's generator is copied to get one that can be modified
        // while it builds.
        BlitImage generator = c.generator;
        uint32_t bindings = 0;
        const std::string fragment = Fragment(generator, bindings);
        // One source image, so one sampler binding, however many targets the mask selects.
        EXPECT_EQ(bindings, 1u);
        for (const std::string& piece : c.present) {
            EXPECT_NE(fragment.find(piece), std::string::npos) << piece << "\n" << fragment;
        }
        ExpectCompiles(fragment, "frag", GLSLANG_STAGE_FRAGMENT);
        ExpectCompiles(Vertex(generator), "vert", GLSLANG_STAGE_VERTEX);
    }
    // One normalised, one unsigned and one signed format, so that the float and both integer
    // sampler types go through the compilers.
    for (Core::Format format : {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16G16_UINT, VK_FORMAT_R32_SINT}) {
        SCOPED_TRACE(format);
        Core::ShaderGenerator::GenMipmap mip(format);
        uint32_t bindings = 0;
        ExpectCompiles(Fragment(mip, bindings), "frag", GLSLANG_STAGE_FRAGMENT);
        EXPECT_EQ(bindings, 1u);
        ExpectCompiles(Vertex(mip), "vert", GLSLANG_STAGE_VERTEX);
    }
}

TEST(BlitPrograms, BlitKeysTellApartWhatTheProgramsDo)
{
    using Core::ShaderGenerator::BlitImage;
    // The two arrays differ in slot 1 alone, so they can be told apart only under a mask that
    // includes that slot.
    const Core::Format a[8] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};
    const Core::Format b[8] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32_UINT};
    const std::string base = Key(BlitImage(a, VK_FORMAT_R8G8B8A8_UNORM, false, 1, 0));
    // Two separately built generators with equal arguments must agree, otherwise the cache would
    // miss each time.
    EXPECT_EQ(base, Key(BlitImage(a, VK_FORMAT_R8G8B8A8_UNORM, false, 1, 0)));
    EXPECT_NE(base, Key(BlitImage(a, VK_FORMAT_R8G8B8A8_UNORM, true, 1, 0)));
    EXPECT_NE(base, Key(BlitImage(a, VK_FORMAT_R32_UINT, false, 1, 0)));
    // Mask 3 makes slot 1 active, which brings its differing format, UNORM against UINT, into the
    // key.
    EXPECT_NE(Key(BlitImage(a, VK_FORMAT_R8G8B8A8_UNORM, false, 3, 0)),
              Key(BlitImage(b, VK_FORMAT_R8G8B8A8_UNORM, false, 3, 0)));
    // The prefetch mode reaches the pipeline, not the key.
    EXPECT_EQ(base, Key(BlitImage(a, VK_FORMAT_R8G8B8A8_UNORM, false, 1, 1)));
}

// A 4-sample fp16 attachment 0 resolved into slot 2: one medium-precision
// attachment, its first sample and three more, each weighted 0.25.
TEST(BlitPrograms, APostFrameResolveWeighsEverySampleIntoItsOutputSlot)
{
    // The weights column serves twice: as the number of sample loads and as the number of weight
    // factors expected in the text. For 4 samples that is four loads, each times 0.25, so the
    // weights add up to 1; for 2 samples it is two times 0.5.
    const struct {
        const char* name;
        Core::Format format;
        uint32_t samples;
        const char* precision;
        const char* layout;
        size_t weights;
        const char* weight;
    } cases[] = {
        {"4-sample fp16 into slot 2", VK_FORMAT_R16G16B16A16_SFLOAT, 4, "mediump", "RGBA16", 4, "* 0.25"},
        {"2-sample float into slot 2", VK_FORMAT_R32G32_SFLOAT, 2, "highp", "RG32", 2, "* 0.5"},
        {"packed float into slot 2", VK_FORMAT_B10G11R11_UFLOAT_PACK32, 4, "mediump", "R11G11B10", 4, "* 0.25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Core::Format formats[8] = {c.format};
        // Attachment 0 goes to slot 2, so the output mask must be 1 << 2 = 0x4.
        const uint32_t outputs[8] = {2};
        Core::ShaderGenerator::ResolvePostFrame generator(formats, 1, c.samples, outputs);
        EXPECT_EQ(generator.GetOutputRtMask(), 0x4u);
        // Starts at a value other than the expected 0, so the check below shows that the build
        // really wrote the count.
        uint32_t bindings = 7;
        const std::string text = Fragment(generator, bindings);
        EXPECT_EQ(bindings, 0u);
        EXPECT_EQ(Count(text, "out " + std::string(c.precision)), 1u) << text;
        // The function name is put together from the layout, as in tileSampleLoadRGBA16(2u, and
        // the text is matched up to the comma so that any sample index counts.
        EXPECT_EQ(Count(text, std::string("tileSampleLoad") + c.layout + "(2u, "), c.weights) << text;
        EXPECT_EQ(Count(text, c.weight), c.weights) << text;
        // Sample 0 must be read exactly once; with the total above, this catches a text that loads
        // the first sample repeatedly.
        EXPECT_EQ(Count(text, "tileSampleLoad" + std::string(c.layout) + "(2u, 0u)"), 1u);
    }
    const Core::Format formats[8] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};
    const uint32_t two[8] = {2};
    const uint32_t three[8] = {3};
    // The keys must differ by output slot here and by sample count in the next check, with
    // everything else equal.
    EXPECT_NE(Key(Core::ShaderGenerator::ResolvePostFrame(formats, 1, 4, two)),
              Key(Core::ShaderGenerator::ResolvePostFrame(formats, 1, 4, three)));
    EXPECT_NE(Key(Core::ShaderGenerator::ResolvePostFrame(formats, 1, 4, two)),
              Key(Core::ShaderGenerator::ResolvePostFrame(formats, 1, 2, two)));
    // Two attachments in swapped slots fill the same slots as the identity
    // map, but each text reads other slots: the keys must differ, or the
    // cache gives one render pass the other's program.
    const uint32_t identity[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    const uint32_t swapped[8] = {1, 0, 2, 3, 4, 5, 6, 7};
    Core::ShaderGenerator::ResolvePostFrame straight(formats, 3, 4, identity);
    Core::ShaderGenerator::ResolvePostFrame crossed(formats, 3, 4, swapped);
    // Both maps fill mask 0x3. This has to hold first, or differing output masks could explain the
    // differing keys and the check would prove nothing about the mapping.
    ASSERT_EQ(straight.GetOutputRtMask(), crossed.GetOutputRtMask());
    uint32_t bindings = 0;
    ASSERT_NE(Fragment(straight, bindings), Fragment(crossed, bindings));
    EXPECT_NE(Key(straight), Key(crossed));
    // The result is the value of the highest set bit, not its index: 7 is binary 111 and gives 4,
    // and 0 has no bit set and gives 0.
    EXPECT_EQ(Core::ShaderGenerator::GetMostSignificantBitVal(7), 4u);
    EXPECT_EQ(Core::ShaderGenerator::GetMostSignificantBitVal(0), 0u);
}

TEST(BlitPrograms, TheBinningProgramHasItsConstantBlockAndAStableKey)
{
    // Makes a new generator for each call, so comparing two results shows that the text does not
    // depend on state left from an earlier build.
    const auto text = [] {
        Core::ShaderGenerator::BuildBinning generator;
        SourceBuilderInternal<2048> source(Core::HostMemAllocator{});
        EXPECT_EQ(generator.BuildComputeShader(source), EC_SUCCESS);
        return std::string(source.GetSource() != nullptr ? source.GetSource() : "");
    };
    const std::string first = text();
    EXPECT_EQ(first, text());
    // The block: 74 lines in table order.
    std::vector<unsigned long long> values;
    std::istringstream lines(first);
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 tests whether the line starts with the prefix. stoull then skips
        // the blanks after the equals sign and stops at the first character that is not a digit,
        // so a literal's suffix does no harm. The values need an unsigned type because the table
        // goes up to 4294967295.
        if (line.rfind("const uint K_", 0) == 0) {
            values.push_back(std::stoull(line.substr(line.find('=') + 1)));
        }
    }
    // Stops the test on a wrong count, before the comparison that depends on the position of each
    // value.
    ASSERT_EQ(values.size(), 74u);
    const std::vector<unsigned long long> expected = {
        4, 65535, 4294967295, 2147483641, 2147483642, 4, 32, 2, 1, 8192, 0, 48, 64, 80, 128, 176, 216, 184, 344,
        1368, 200, 2392, 2456, 2592, 2864, 16, 8, 12, 272, 0, 2, 5, 0, 1, 2, 6, 136, 7, 8, 138, 144, 146, 152, 153,
        155, 156, 798, 800, 801, 802, 930, 932, 938, 940, 946, 947, 949, 950, 1595, 1599, 1596, 1600, 1594, 1598,
        658, 5, 4, 0, 1, 2, 3, 2, 4, 538};
    EXPECT_EQ(values, expected);
    // The body's three values follow the block in order.
    const size_t a = first.find("1602u");
    const size_t b = first.find("3136u");
    const size_t c = first.find("1568u");
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    ExpectCompiles(first, "comp", GLSLANG_STAGE_COMPUTE);

    // ShaderType 15 in 4 bits, then 64 in 31 bits, then the end marker.
    Core::ShaderGenerator::BuildBinning generator;
    Core::ShaderGenerator::ProgramKey key = {};
    uint32_t cursor = 0;
    generator.GetShaderKey(key, cursor);
    // 4 + 31 = 35 bits, which all fit in the first 64-bit word; its value is 15 + 64 * 16 = 1039.
    EXPECT_EQ(cursor, 35u);
    EXPECT_EQ(key[0], 15ULL | (64ULL << 4));
    char textKey[Core::INTERNAL_PIPELINE_KEY_SIZE] = {};
    char again[Core::INTERNAL_PIPELINE_KEY_SIZE] = {};
    EXPECT_TRUE(generator.GetPipelineKey(textKey, VkComputePipelineCreateInfo{}));
    // A second, separate generator must yield the same text key, so nothing specific to one
    // object, such as an address, may enter it.
    EXPECT_TRUE(Core::ShaderGenerator::BuildBinning().GetPipelineKey(again, VkComputePipelineCreateInfo{}));
    EXPECT_STREQ(textKey, again);
}

}  // namespace BlitProgramsTest
