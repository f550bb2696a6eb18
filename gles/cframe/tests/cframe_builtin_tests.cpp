// Built-in shader texts byte for byte, and the built-in program cache on a
// driver context of the emulated device: keys, one compile per key for the
// whole context (also with two threads asking at once), and the texts the
// stand-in compiler's GLSL front end compiles.
#include <gtest/gtest.h>

#include <latch>
#include <stdlib.h>

#include <string>
#include <thread>

#include "gles/base/cctx.h"
#include "gles/base/cctx_context.h"
#include "gles/cframe/builtin/cframe_builtin_cache.h"
#include "gles/cframe/builtin/cframe_builtin_text.h"
#include "gles/cframe/cframe_module.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "platform/compiler/cmpbe_test_hooks.h"
#include "platform/kmd/kmd_model.h"

namespace {

// Format ids that cframe_builtin_format_class reads as float and as unsigned integer; the test of
// the format words below checks both.
constexpr uint32_t kRgba8 = 37;
constexpr uint32_t kRgba8Uint = 41;

// The beginning that the expected fragment texts of the copies share. The golden tests append the
// rest of the text to it.
const char kMultisampleHeader[] =
    "#version 310 es\n#extension GL_OES_sample_variables : enable\n#extension GL_OES_shader_multisample_interpolation "
    ": enable\n";
// The odd indentation is part of the expected text. The comparison is by exact string, so tidying
// the spaces here would make the tests fail.
const char kIndentedCopyVertex[] =
    "#version 310 es\n               in vec4 position;\n              in vec2 in_tex;\n                out vec2 "
    "tex_coord;\n            void main()\n                    {\n                                  tex_coord = "
    "in_tex;\n            gl_Position = position;\n    }\n";
// The same two vertex texts for a fragment that reads its coordinate at
// the sample: the output is qualified alike, or the pair does not link.
const char kSampleIndentedCopyVertex[] =
    "#version 310 es\n#extension GL_OES_shader_multisample_interpolation : enable\n               in vec4 "
    "position;\n              in vec2 in_tex;\n                sample out vec2 tex_coord;\n            void "
    "main()\n                    {\n                                  tex_coord = in_tex;\n            "
    "gl_Position = position;\n    }\n";
// The same vertex program without indentation. The depth copy and the multisampled stencil copy
// use this spelling, and the other copies use the indented one.
const char kPlainCopyVertex[] =
    "#version 310 es\nin vec4 position;\nin vec2 in_tex;\nout vec2 tex_coord;\nvoid main()\n{\ntex_coord = "
    "in_tex;\ngl_Position = position;\n}\n";
const char kSamplePlainCopyVertex[] =
    "#version 310 es\n#extension GL_OES_shader_multisample_interpolation : enable\nin vec4 position;\nin vec2 "
    "in_tex;\nsample out vec2 tex_coord;\nvoid main()\n{\ntex_coord = in_tex;\ngl_Position = position;\n}\n";

// Holds copies of both texts, so a test can keep several results at once. The generator's own
// lengths are kept beside them, because the strings are cut at the first NUL and could not show a
// wrong length.
struct Generated {
    int status;
    std::string fragment;
    std::string vertex;
    uint64_t fragment_length;
    uint64_t vertex_length;
};

// Runs the generator on a zeroed text, so a refused request shows up as empty strings and zero
// lengths. The view count matters to the multiview clear; the other requests leave it at 0.
Generated Generate(uint32_t kind, const cframe_builtin_key* key, uint32_t sample_layout, uint32_t views = 0)
{
    cframe_builtin_text text{};
    const int status = cframe_builtin_generate(kind, key, sample_layout, views, &text);
    return {status, text.fragment, text.vertex, text.fragment_length, text.vertex_length};
}

// Builds a key from target indices, which may have gaps such as {0, 2}. Fields not set here stay
// 0, so a test that needs a tile-read row, a pixel rate, wide samples or a YUV conversion sets it
// on the result.
cframe_builtin_key Targets(std::initializer_list<uint32_t> enabled, uint32_t numeric_class = 0)
{
    cframe_builtin_key key{};
    for (uint32_t t : enabled) {
        key.targets[t].enabled = 1;
        key.targets[t].numeric_class = numeric_class;
    }
    return key;
}

// Makes a format word from an id with a fixed component order. The word is a plain integer, and
// the YUV conversion test ORs further bits into it.
cobj_format Format(uint32_t id)
{
    static const uint32_t kIdentity[4] = {0, 1, 2, 3};
    return cobj_format_make(id, kIdentity, sizeof(kIdentity), 0);
}

// Both stages get the same block of defines, although the vertex text uses none of them. The
// lengths count characters without the terminating NUL, so they equal the size of the strings.
TEST(BuiltinText, PlainClearOfTargetZeroIsTheGoldenText)
{
    const cframe_builtin_key key = Targets({0});
    const Generated out = Generate(CFRAME_BUILTIN_CLEAR, &key, 0);
    ASSERT_EQ(0, out.status);
    EXPECT_EQ("#version 300 es\n#define OUTPUT_TYPE vec4\n#define SAMPLER_TYPE  sampler2D\n#define RT_INDEX "
              "0\nprecision highp int;\nprecision highp float;\nuniform OUTPUT_TYPE color;\nlayout(location = "
              "RT_INDEX) out OUTPUT_TYPE fragColor;\n\nvoid main() {\n   fragColor = color;\n}\n",
              out.fragment);
    EXPECT_EQ("#version 300 es\n#define OUTPUT_TYPE vec4\n#define SAMPLER_TYPE  sampler2D\n#define RT_INDEX "
              "0\nprecision highp int;\nprecision highp float;\nin vec4 position;\nvoid main()\n{\ngl_Position = "
              "position;\n}\n",
              out.vertex);
    EXPECT_EQ(out.fragment.size(), out.fragment_length);
    EXPECT_EQ(out.vertex.size(), out.vertex_length);
}

// With targets 3 and 5 enabled the lowest one decides: RT_INDEX is 3 and target 5 does not appear
// in the defines. The unsigned class turns the output into uvec4 and the sampler into usampler2D.
TEST(BuiltinText, ClearTakesTheDefinesOfTheFirstEnabledTarget)
{
    const cframe_builtin_key key = Targets({3, 5}, CFRAME_BUILTIN_CLASS_UINT);
    const Generated out = Generate(CFRAME_BUILTIN_CLEAR, &key, 0);
    ASSERT_EQ(0, out.status);
    const std::string defines = "#version 300 es\n#define OUTPUT_TYPE uvec4\n#define SAMPLER_TYPE usampler2D\n#define RT_INDEX 3\n";
    // Searching backwards from position 0 can match at the very start alone, so a result of 0
    // means that the text begins with the defines.
    EXPECT_EQ(0u, out.fragment.rfind(defines, 0)) << out.fragment;
    EXPECT_EQ(0u, out.vertex.rfind(defines, 0)) << out.vertex;
    // Any kind past the last is a plain clear too.
    const Generated beyond = Generate(40, &key, 0);
    EXPECT_EQ(out.fragment, beyond.fragment);
}

// Two views give a colour array of two entries, and the fragment picks its entry by gl_ViewID_OVR.
// The vertex text must declare the same number of views, which the last expectation checks.
TEST(BuiltinText, MultiviewClearIndexesTheColourByView)
{
    const cframe_builtin_key key = Targets({0}, CFRAME_BUILTIN_CLASS_SINT);
    const Generated out = Generate(CFRAME_BUILTIN_CLEAR_MULTIVIEW, &key, 0, 2);
    ASSERT_EQ(0, out.status);
    EXPECT_EQ("#version 300 es\n#define OUTPUT_TYPE ivec4\n#define SAMPLER_TYPE isampler2D\n#define RT_INDEX "
              "0\n#extension GL_OVR_multiview2 : enable\nprecision highp int;\nprecision highp float;\nuniform "
              "OUTPUT_TYPE color[2];\nlayout(location = RT_INDEX) out OUTPUT_TYPE fragColor;\n\nvoid main() {\n    "
              "fragColor = color[gl_ViewID_OVR];\n}\n",
              out.fragment);
    EXPECT_NE(std::string::npos, out.vertex.find("layout(num_views = 2) in;\n"));
}

// Output locations keep the target index, here 0 and 2, while sampler locations are counted
// without gaps, here 0 and 1. Code that binds textures for this program therefore cannot use the
// target index as the sampler location. The lookup is written once although both targets use it.
TEST(BuiltinText, ColourCopyDefinesEachLookupOnceAndNumbersSamplersDensely)
{
    const cframe_builtin_key key = Targets({0, 2});
    const Generated out = Generate(CFRAME_BUILTIN_COPY_COLOR, &key, 2);
    ASSERT_EQ(0, out.status);
    EXPECT_EQ(std::string(kMultisampleHeader) +
                  "precision highp int;\nprecision highp float;\nsample in vec2 tex_coord;\n"
                  "vec2 lookup_4x_row(vec2 tex_coord)\n{\nreturn tex_coord * 2.0;\n}\n"
                  "layout(location = 0) out highp vec4 fragColor0;\nlayout(location = 0) uniform highp sampler2D "
                  "sampler0;\n"
                  "layout(location = 2) out highp vec4 fragColor2;\nlayout(location = 1) uniform highp sampler2D "
                  "sampler2;\n"
                  "void main()\n{\n"
                  "\tvec2 tex_coord_lookup_4x_row = lookup_4x_row(tex_coord);\n"
                  "\tfragColor0 = texture( sampler0, tex_coord_lookup_4x_row);\n"
                  "\tfragColor2 = texture( sampler2, tex_coord_lookup_4x_row);\n"
                  "}\n",
              out.fragment);
    // Layout 2 makes the fragment read its coordinate with "sample in", so the vertex text has to
    // be the variant with "sample out".
    EXPECT_EQ(kSampleIndentedCopyVertex, out.vertex);
}

// Every copy that reads its coordinate per sample writes it per sample in
// its vertex text; the others keep the plain output.
TEST(BuiltinText, CopiesReadAtTheSampleGetTheCoordinateAtTheSample)
{
    // One key serves all the kinds. The depth and stencil copies do not need its targets, as the
    // tests that pass a null key show.
    const cframe_builtin_key key = Targets({0, 1});
    const struct {
        uint32_t kind;
        const char* vertex;
        const char* sample_vertex;
    } cases[] = {
        {CFRAME_BUILTIN_COPY_COLOR, kIndentedCopyVertex, kSampleIndentedCopyVertex},
        {CFRAME_BUILTIN_COPY_DEPTH_COLOR, kIndentedCopyVertex, kSampleIndentedCopyVertex},
        {CFRAME_BUILTIN_COPY_COLOR_MS, kIndentedCopyVertex, kSampleIndentedCopyVertex},
        {CFRAME_BUILTIN_COPY_DEPTH_COLOR_MS, kIndentedCopyVertex, kSampleIndentedCopyVertex},
        {CFRAME_BUILTIN_COPY_DEPTH, kPlainCopyVertex, kSamplePlainCopyVertex},
        {CFRAME_BUILTIN_COPY_DEPTH_MS, kIndentedCopyVertex, kSampleIndentedCopyVertex},
        {CFRAME_BUILTIN_COPY_STENCIL, kIndentedCopyVertex, kSampleIndentedCopyVertex},
        {CFRAME_BUILTIN_COPY_STENCIL_MS, kPlainCopyVertex, kSamplePlainCopyVertex},
    };
    for (const auto& c : cases) {
        // Layout 0 must give the plain input and the other two the per-sample one, so both vertex
        // variants of each kind are compared.
        for (uint32_t layout : {0u, 1u, 3u}) {
            SCOPED_TRACE(testing::Message() << "kind " << c.kind << " layout " << layout);
            const Generated out = Generate(c.kind, &key, layout);
            ASSERT_EQ(0, out.status);
            // The qualifier is looked up in the fragment that was really generated, and the vertex
            // text is then judged against that. The test thus checks that the two stages agree and
            // not merely that each follows the layout.
            const bool at_sample = out.fragment.find("sample in vec2 tex_coord;\n") != std::string::npos;
            EXPECT_EQ(layout != 0, at_sample);
            EXPECT_EQ(at_sample ? c.sample_vertex : c.vertex, out.vertex);
            EXPECT_EQ(out.vertex.size(), out.vertex_length);
        }
    }
}

// The linear lookup treats the eight samples of a pixel as eight neighbouring texels in a row. For
// the coordinate (2.3, 5.9) and sample 3, floor gives (2, 5), the scale makes it (16, 5), and the
// offset (3.5, 0.5) leads to (19.5, 5.5), the centre of a texel.
TEST(BuiltinText, WideSampleTargetsTakeTheLinearLookups)
{
    cframe_builtin_key key = Targets({1});
    key.targets[1].wide_samples = 1;
    const Generated out = Generate(CFRAME_BUILTIN_COPY_COLOR, &key, 3);
    ASSERT_EQ(0, out.status);
    EXPECT_NE(std::string::npos,
              out.fragment.find("vec2 lookup_8x_linear(vec2 tex_coord)\n{\n\tvec2 base = floor(tex_coord) * vec2(8.0, "
                                "1.0);\n\tvec2 offset = vec2(float(gl_SampleID) + 0.5, 0.5);\n\treturn (base + "
                                "offset);\n}\n"));
    // The sampler is named after its target, so target 1 alone still gives sampler1 and
    // fragColor1.
    EXPECT_NE(std::string::npos, out.fragment.find("\tfragColor1 = texture( sampler1, tex_coord_lookup_8x_linear);\n"));
}

// Layout 0 reads sample 0 of the source for the whole pixel, with a plain input. Layout 3 reads
// the sample that is being shaded, which needs gl_SampleID and goes with the per-sample input.
TEST(BuiltinText, MultisampledCopyFetchesBySampleSelector)
{
    const cframe_builtin_key key = Targets({0});
    const struct {
        uint32_t layout;
        const char* input;
        const char* fetch;
    } cases[] = {
        {0, "in vec2 tex_coord;\n", "\tfragColor0 = texelFetch( sampler0, tex_coord_2dms, 0 );\n"},
        {3, "sample in vec2 tex_coord;\n", "\tfragColor0 = texelFetch( sampler0, tex_coord_2dms, gl_SampleID );\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        const Generated out = Generate(CFRAME_BUILTIN_COPY_COLOR_MS, &key, c.layout);
        ASSERT_EQ(0, out.status);
        EXPECT_EQ(std::string(kMultisampleHeader) + "precision highp int;\nprecision highp float;\n" + c.input +
                      "layout(location = 0) out highp vec4 fragColor0;\nlayout(location = 0) uniform highp "
                      "sampler2DMS sampler0;\nvoid main()\n{\n\tivec2 tex_coord_2dms = ivec2( tex_coord );\n" +
                      c.fetch + "}\n",
                  out.fragment);
    }
}

// The depth of kind 4 is read through lookup_1x, which the text defines
// even when no colour entry uses it.
TEST(BuiltinText, DepthAndColourCopyDefinesTheOneSampleLookupItCalls)
{
    // The depth sampler takes location 0 here, which moves the sampler of colour 0 to location 1.
    // In the copy without depth the same colour sampler sits at location 0.
    const cframe_builtin_key key = Targets({0});
    const Generated out = Generate(CFRAME_BUILTIN_COPY_DEPTH_COLOR, &key, 2);
    ASSERT_EQ(0, out.status);
    EXPECT_EQ(std::string(kMultisampleHeader) +
                  "precision highp int;\nprecision highp float;\nsample in vec2 tex_coord;\n"
                  "vec2 lookup_4x_row(vec2 tex_coord)\n{\nreturn tex_coord * 2.0;\n}\n"
                  "vec2 lookup_1x(vec2 tex_coord)\n{\nreturn tex_coord;\n}\n"
                  "layout(location = 0) uniform highp sampler2D uniform_sampler;\n"
                  "layout(location = 0) out highp vec4 fragColor0;\nlayout(location = 1) uniform highp sampler2D "
                  "sampler0;\n"
                  "void main()\n{\n"
                  "\tvec2 tex_coord_lookup_4x_row = lookup_4x_row(tex_coord);\n"
                  "\tfragColor0 = texture( sampler0, tex_coord_lookup_4x_row);\n"
                  "\tvec2 tex_coord_lookup_1x = lookup_1x(tex_coord);\n"
                  "\tgl_FragDepth = texture( uniform_sampler, tex_coord_lookup_1x).x;\n"
                  "}\n",
              out.fragment);
    // With an entry of its own on lookup_1x, it is defined and declared once.
    const Generated single = Generate(CFRAME_BUILTIN_COPY_DEPTH_COLOR, &key, 0);
    ASSERT_EQ(0, single.status);
    const std::string definition = "vec2 lookup_1x(vec2 tex_coord)";
    // When the first and the last occurrence are at the same place, there is no second one. A
    // repeated function body or variable declaration in one scope would not compile in GLSL.
    EXPECT_EQ(single.fragment.find(definition), single.fragment.rfind(definition));
    const std::string declaration = "\tvec2 tex_coord_lookup_1x = ";
    EXPECT_EQ(single.fragment.find(declaration), single.fragment.rfind(declaration));
}

TEST(BuiltinText, DepthAndStencilCopies)
{
    // Depth and stencil copies have no colour targets, so a null key is a valid request for them.
    // The depth copy takes the x component of its source and writes it to gl_FragDepth.
    const Generated depth = Generate(CFRAME_BUILTIN_COPY_DEPTH, nullptr, 0);
    ASSERT_EQ(0, depth.status);
    EXPECT_EQ(std::string(kMultisampleHeader) +
                  "precision highp int;\nprecision highp float;\nin vec2 tex_coord;\nuniform highp sampler2D "
                  "uniform_sampler;\nvec2 lookup_1x(vec2 tex_coord)\n{\nreturn tex_coord;\n}\nvoid main()\n{\n\tvec2 "
                  "tex_coord_lookup_1x = lookup_1x(tex_coord);\n\tgl_FragDepth = texture( uniform_sampler, "
                  "tex_coord_lookup_1x).x;\n}\n",
              depth.fragment);
    EXPECT_EQ("#version 310 es\nin vec4 position;\nin vec2 in_tex;\nout vec2 tex_coord;\nvoid main()\n{\ntex_coord = "
              "in_tex;\ngl_Position = position;\n}\n",
              depth.vertex);
    // The stencil copy fetches unsigned integers, takes the y component and writes it to an
    // ordinary int output called FakeStencil. With layout 1 it fetches the sample being shaded.
    const Generated stencil_ms = Generate(CFRAME_BUILTIN_COPY_STENCIL_MS, nullptr, 1);
    ASSERT_EQ(0, stencil_ms.status);
    EXPECT_EQ(std::string(kMultisampleHeader) +
                  "precision highp int;\nprecision highp float;\nsample in vec2 tex_coord;\nout highp int "
                  "FakeStencil;\nuniform highp usampler2DMS uniform_sampler;\n\nvoid main() {\n   FakeStencil = int( "
                  "texelFetch( uniform_sampler, ivec2( floor( tex_coord ) ), gl_SampleID ).y );\n}\n",
              stencil_ms.fragment);
}

TEST(BuiltinText, ResolveAveragesTheSamplesOfTheTileReadFunction)
{
    cframe_builtin_key key = Targets({0});
    // Row 3 selects the tile-read function named in the expected text. Its first argument is the
    // target and its second the sample.
    key.targets[0].tile_read_row = 3;
    // Layout 2 stands for four samples, so the text adds four reads with a weight of 1 / 4 = 0.25
    // each.
    const Generated four = Generate(CFRAME_BUILTIN_RESOLVE_FETCH, &key, 2);
    ASSERT_EQ(0, four.status);
    EXPECT_EQ("#version 310 es\n#extension GL_EXT_shader_framebuffer_fetch_msaa_resolve_sample_freq : "
              "enable\nlayout(location = 0) out mediump vec4 out0;\nvoid main()\n{\n    out0 = "
              "TILE_BUFFER_READ_RGBA16_FLOAT(0, 0) * 0.25 +\n            TILE_BUFFER_READ_RGBA16_FLOAT(0, 1) * 0.25 "
              "+\n            TILE_BUFFER_READ_RGBA16_FLOAT(0, 2) * 0.25 +\n            "
              "TILE_BUFFER_READ_RGBA16_FLOAT(0, 3) * 0.25;\n}\n",
              four.fragment);
    // The resolve fragment has no coordinate input, so the plain vertex text is right here even
    // though the layout is not 0.
    EXPECT_EQ(kIndentedCopyVertex, four.vertex);
    // The pixel rate swaps the sample-frequency extension for the pixel-frequency one. For layout
    // 3 the expected main is empty, so the extension line is what shows the change.
    key.targets[0].pixel_rate = 1;
    const Generated other = Generate(CFRAME_BUILTIN_RESOLVE_FETCH, &key, 3);
    ASSERT_EQ(0, other.status);
    EXPECT_EQ("#version 310 es\n#extension GL_EXT_shader_framebuffer_fetch_msaa_resolve_pixel_freq : "
              "enable\nlayout(location = 0) out mediump vec4 out0;\nvoid main()\n{\n}\n",
              other.fragment);
}

// These kinds report a vertex length of 0 together with a successful status, so a caller has to
// read that as a program without a vertex stage and not as a failure.
TEST(BuiltinText, FragmentOnlyKindsHaveNoVertexText)
{
    const cframe_builtin_key key = Targets({0}, CFRAME_BUILTIN_CLASS_UINT);
    for (uint32_t kind : {CFRAME_BUILTIN_COPY_YUV, CFRAME_BUILTIN_COPY_OFFSET}) {
        SCOPED_TRACE(kind);
        const Generated out = Generate(kind, &key, 0);
        ASSERT_EQ(0, out.status);
        EXPECT_EQ(0u, out.vertex_length);
        EXPECT_EQ("", out.vertex);
        EXPECT_NE(0u, out.fragment_length);
    }
    // The unsigned class has to reach both declarations: a uvec4 output goes with a usampler2D,
    // since the result of the texture read is assigned to the output.
    const Generated offset = Generate(CFRAME_BUILTIN_COPY_OFFSET, &key, 0);
    EXPECT_NE(std::string::npos, offset.fragment.find("layout(location = 0) out highp uvec4 fragColor0;\nlayout(location = "
                                                      "0) uniform highp usampler2D sampler0;\n"));
}

// Conversion 1 appears in the text as itu_601_full_range. Conversion 3 has no name, so the request
// returns 3 with both lengths at 0 and leaves no half-written text behind.
TEST(BuiltinText, YuvToRgbNamesItsConversionAndRefusesOneWithoutName)
{
    cframe_builtin_key key = Targets({0});
    key.targets[0].yuv_conversion = 1;
    const Generated named = Generate(CFRAME_BUILTIN_YUV_TO_RGB, &key, 0);
    ASSERT_EQ(0, named.status);
    EXPECT_NE(std::string::npos, named.fragment.find("\trgb = yuv_2_rgb( yuv, itu_601_full_range );\n\tcolor0 = vec4( "
                                                     "rgb, 1.f );\n}\n"));
    key.targets[0].yuv_conversion = 3;
    const Generated refused = Generate(CFRAME_BUILTIN_YUV_TO_RGB, &key, 0);
    EXPECT_EQ(3, refused.status);
    EXPECT_EQ(0u, refused.fragment_length);
    EXPECT_EQ(0u, refused.vertex_length);
}

TEST(BuiltinText, RequestsWithoutATextAreRefused)
{
    const cframe_builtin_key none{};
    // The classes in use are float, signed and unsigned; the value 3 is past them and has no
    // output type.
    const cframe_builtin_key bad_class = Targets({0}, 3);
    cframe_builtin_key bad_row = Targets({0});
    bad_row.targets[0].tile_read_row = 9;
    // The two-plane YUV rows: a YUV target past target 0 reaches the
    // resolve, which has no read of it.
    cframe_builtin_key yuv_second = Targets({0, 1});
    // Target 0 gets a row that the resolve accepts, so the refusal can come only from row 7 on
    // target 1.
    yuv_second.targets[0].tile_read_row = 3;
    yuv_second.targets[1].tile_read_row = 7;
    cframe_builtin_key yuv_two_plane = Targets({2});
    yuv_two_plane.targets[2].tile_read_row = 8;
    const cframe_builtin_key fine = Targets({0});
    // Each row breaks one rule: no enabled target, no key for a kind that needs one, a bad class,
    // a tile-read row without a read, or a layout of 8. The depth copy accepts a null key, so
    // there the layout alone causes the refusal.
    const struct {
        uint32_t kind;
        const cframe_builtin_key* key;
        uint32_t layout;
    } cases[] = {
        {CFRAME_BUILTIN_CLEAR, &none, 0},      {CFRAME_BUILTIN_CLEAR, nullptr, 0},
        {CFRAME_BUILTIN_COPY_COLOR, &bad_class, 0}, {CFRAME_BUILTIN_RESOLVE_FETCH, &bad_row, 1},
        {CFRAME_BUILTIN_COPY_COLOR, &fine, 8}, {CFRAME_BUILTIN_COPY_DEPTH, nullptr, 8},
        {CFRAME_BUILTIN_RESOLVE_FETCH, &yuv_second, 1}, {CFRAME_BUILTIN_RESOLVE_FETCH, &yuv_two_plane, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const Generated out = Generate(c.kind, c.key, c.layout);
        EXPECT_EQ(3, out.status);
        // Both lengths are unsigned, so their sum is 0 exactly when neither stage left any text.
        EXPECT_EQ(0u, out.fragment_length + out.vertex_length);
    }
}

// A length equal to CFRAME_BUILTIN_TEXT_CAPACITY is the mark for a full text. A text that fits
// stays below it, because one byte goes to the terminating NUL: 2500 + 59 = 2559 characters fit
// and the next one does not.
TEST(BuiltinText, AppendsStopAtTheBufferAndMarkTheTextFull)
{
    cframe_builtin_text text{};
    const std::string block(2500, 'a');
    cframe_builtin_text_append_fragment(&text, "%s", block.c_str());
    ASSERT_EQ(2500u, text.fragment_length);
    const std::string last(59, 'b');
    cframe_builtin_text_append_fragment(&text, "%s", last.c_str());
    EXPECT_EQ(2559u, text.fragment_length) << "2559 characters still fit";
    cframe_builtin_text_append_fragment(&text, "%s", "c");
    EXPECT_EQ(CFRAME_BUILTIN_TEXT_CAPACITY, text.fragment_length);
    EXPECT_EQ('\0', text.fragment[CFRAME_BUILTIN_TEXT_CAPACITY - 1]);
    // An append of nothing to a full text must not bring the length back down, or the overflow
    // would go unnoticed by whoever checks the length at the end.
    cframe_builtin_text_append_fragment(&text, "%s", "");
    EXPECT_EQ(CFRAME_BUILTIN_TEXT_CAPACITY, text.fragment_length);
    // The two stages fill up separately; overflowing the fragment leaves the vertex text at 0.
    EXPECT_EQ(0u, text.vertex_length);
}

// The cache tests below look these strings up in the program dictionary, so a change of the key
// format has to be made in both places. The two depth copies differ in the layout alone, and their
// keys differ in the second character.
TEST(BuiltinKey, KeyTextsOfTheRequests)
{
    char text[CFRAME_BUILTIN_KEY_TEXT_BYTES];
    const cframe_builtin_key clear = Targets({0});
    ASSERT_EQ(0, cframe_builtin_key_text(CFRAME_BUILTIN_CLEAR, &clear, 0, 0, text));
    EXPECT_STREQ("4800000000", text);
    ASSERT_EQ(0, cframe_builtin_key_text(CFRAME_BUILTIN_COPY_DEPTH, nullptr, 0, 0, text));
    EXPECT_STREQ("400def7bdef7b", text);
    ASSERT_EQ(0, cframe_builtin_key_text(CFRAME_BUILTIN_COPY_DEPTH, nullptr, 2, 0, text));
    EXPECT_STREQ("420def7bdef7b", text);
}

// No two programs share a key: the resolve's pixel frequency and its
// tile-read rows are in it, and fields that would spill are refused.
TEST(BuiltinKey, DifferentProgramsHaveDifferentKeys)
{
    char a[CFRAME_BUILTIN_KEY_TEXT_BYTES];
    char b[CFRAME_BUILTIN_KEY_TEXT_BYTES];
    cframe_builtin_key resolve = Targets({0});
    // The two requests differ in the pixel rate and nothing else. If the key left it out, the
    // second request would be handed the program built with the other extension.
    ASSERT_EQ(0, cframe_builtin_key_text(CFRAME_BUILTIN_RESOLVE_FETCH, &resolve, 2, 0, a));
    resolve.targets[0].pixel_rate = 1;
    ASSERT_EQ(0, cframe_builtin_key_text(CFRAME_BUILTIN_RESOLVE_FETCH, &resolve, 2, 0, b));
    EXPECT_STRNE(a, b);
    // The pixel rate stays at 1 for both of the following keys, so rows 3 and 6 are the one
    // difference between them.
    resolve.targets[0].tile_read_row = 3;
    ASSERT_EQ(0, cframe_builtin_key_text(CFRAME_BUILTIN_RESOLVE_FETCH, &resolve, 2, 0, a));
    resolve.targets[0].tile_read_row = 6;
    ASSERT_EQ(0, cframe_builtin_key_text(CFRAME_BUILTIN_RESOLVE_FETCH, &resolve, 2, 0, b));
    EXPECT_STRNE(a, b);
    const cframe_builtin_key clear = Targets({0});
    // A view count of 8 is refused where 7 is accepted further down, and a layout of 8 is refused
    // as well. CFRAME_BUILTIN_KINDS is past the last kind; unlike the text generator, which treats
    // an unknown kind as a plain clear, the key function rejects it.
    EXPECT_EQ(3, cframe_builtin_key_text(CFRAME_BUILTIN_CLEAR_MULTIVIEW, &clear, 0, 8, a));
    EXPECT_EQ(3, cframe_builtin_key_text(CFRAME_BUILTIN_COPY_COLOR, &clear, 8, 0, a));
    EXPECT_EQ(3, cframe_builtin_key_text(CFRAME_BUILTIN_KINDS, &clear, 0, 0, a));
    // A refused request leaves an empty string and not the key of the previous call, so the buffer
    // cannot be mistaken for a valid key.
    EXPECT_STREQ("", a);
    // The other kinds keep the key of the entries alone.
    ASSERT_EQ(0, cframe_builtin_key_text(CFRAME_BUILTIN_CLEAR_MULTIVIEW, &clear, 0, 7, a));
    // The clear of the same target has the key 4800000000. The multiview clear puts further
    // characters in front of it, which keeps the two programs apart in one dictionary.
    EXPECT_STREQ("10e4800000000", a);
}

// This is the link from format words to key fields: the class picks the output and sampler types,
// the tile-read row picks the resolve's read function, and the conversion picks the name in the
// YUV text.
TEST(BuiltinKey, RequestsReadTheirTargetsFromFormatWords)
{
    EXPECT_EQ(CFRAME_BUILTIN_CLASS_FLOAT, cframe_builtin_format_class(Format(kRgba8)));
    EXPECT_EQ(CFRAME_BUILTIN_CLASS_UINT, cframe_builtin_format_class(Format(kRgba8Uint)));
    EXPECT_EQ(CFRAME_BUILTIN_CLASS_SINT, cframe_builtin_format_class(Format(42)));
    EXPECT_EQ(3u, cframe_builtin_tile_read_row(Format(97)));
    EXPECT_EQ(0u, cframe_builtin_tile_read_row(Format(kRgba8)));
    // The field that starts at bit 36 and the single bit 35 together choose the conversion: 3
    // gives 0, or 1 with bit 35 set, and 4 gives 2, or 3 with it. A word with neither gives 3 too,
    // the value that the YUV-to-RGB text refuses.
    const struct {
        uint64_t bits;
        uint32_t conversion;
    } yuv[] = {{3ull << 36, 0}, {(3ull << 36) | (1ull << 35), 1}, {4ull << 36, 2}, {(4ull << 36) | (1ull << 35), 3},
               {0, 3}};
    for (const auto& c : yuv) {
        EXPECT_EQ(c.conversion, cframe_builtin_format_yuv_conversion(Format(kRgba8) | c.bits));
    }
}

// A driver context with the program-object manager and frame building.
class BuiltinCache : public testing::Test {
protected:
    // The order matters: the device choice and the model reset come first, then both
    // registrations, and the context is created after them because it is set up with the
    // registered modules. The caches come last, since they are initialised from the context.
    void SetUp() override
    {
        setenv("KREL_DEVICE", "emulated", 1);
        KmdModelReset();
        // Static storage keeps the row alive after this method returns, because the registration
        // is handed its address. The same goes for the module table below.
        static const cctx_cpom_row cpom = {cpom_module_init, cpom_module_term};
        cctx_cpom_row_register(&cpom);
        static const cctx_upper_modules modules = {nullptr, nullptr, nullptr, nullptr,
                                                   cmar_module_init, cmar_module_term, cmar_stop_server_thread,
                                                   cframe_module_init, cframe_module_term, nullptr, nullptr};
        cctx_upper_modules_register(&modules);
        context = cctx_context_create(3, 0);
        ASSERT_NE(nullptr, context);
        ASSERT_NE(nullptr, context->cpom);
        // Three caches on one context let the tests tell what belongs to a cache from what the
        // whole context shares.
        for (cframe_builtin_cache& cache : caches) {
            ASSERT_EQ(0, cframe_builtin_cache_init(context, &cache));
        }
    }
    // gtest runs this even when an assertion in SetUp failed, which is why the context may still
    // be null. The caches go before the context they were initialised from.
    void TearDown() override
    {
        for (cframe_builtin_cache& cache : caches) {
            cframe_builtin_cache_term(&cache);
        }
        if (context != nullptr) {
            cctx_context_release(context);
        }
        KmdModelReset();
        unsetenv("KREL_DEVICE");
    }

    cctx_context* context = nullptr;
    cframe_builtin_cache caches[3] = {};
};

TEST_F(BuiltinCache, AClearIsBuiltOnceForTheWholeContext)
{
    // Started before the first request, so that the compiles of that request are part of the
    // count.
    CmpbeTestRecording recording;
    const cpom_uniform* colour = nullptr;
    cpom_program_instance* first = cframe_builtin_get_clear(&caches[0], Format(kRgba8), 0, &colour, 0);
    ASSERT_NE(nullptr, first);
    EXPECT_NE(nullptr, colour) << "the clear's colour uniform is noted";
    EXPECT_EQ(1, cutils_strdict_contains(&caches[0].programs, "4800000000"));
    // This is the cost of the first build. The final expectation compares with it after two more
    // requests, one to the same cache and one to another.
    const uint32_t compiles = cmpbe_test_record_call_count();
    EXPECT_GT(compiles, 0u);
    // A repeated request to the same cache returns the very same instance, also when the caller
    // does not ask for the uniform.
    EXPECT_EQ(first, cframe_builtin_get_clear(&caches[0], Format(kRgba8), 0, nullptr, 0));
    // The second cache makes its own instance but finds the program already built, so the two
    // instances point to one program.
    cpom_program_instance* other = cframe_builtin_get_clear(&caches[1], Format(kRgba8), 0, nullptr, 0);
    ASSERT_NE(nullptr, other);
    EXPECT_NE(first, other) << "each cache has an instance of its own";
    EXPECT_EQ(first->program, other->program);
    EXPECT_EQ(compiles, cmpbe_test_record_call_count()) << "no further compile for the same key";
}

TEST_F(BuiltinCache, TwoThreadsAskingAtOnceShareOneBuild)
{
    CmpbeTestRecording recording;
    // This builds a neighbouring key first, to learn how many compiles one build takes without
    // touching the key that the threads will ask for.
    ASSERT_NE(nullptr, cframe_builtin_get_clear(&caches[2], Format(kRgba8), 1, nullptr, 0));
    const uint32_t one_build = cmpbe_test_record_call_count();
    cpom_program_instance* got[2] = {};
    // The latch holds each thread until both have arrived, which makes it likely that the two
    // requests overlap while the program is not built yet.
    std::latch start(2);
    auto ask = [&](uint32_t i) {
        start.arrive_and_wait();
        // Each thread uses its own cache and writes its own element of the array, so the test
        // needs no lock. The results are read after both joins.
        got[i] = cframe_builtin_get_clear(&caches[i], Format(kRgba8), 2, nullptr, 0);
    };
    std::thread a(ask, 0);
    std::thread b(ask, 1);
    a.join();
    b.join();
    ASSERT_NE(nullptr, got[0]);
    ASSERT_NE(nullptr, got[1]);
    EXPECT_EQ(got[0]->program, got[1]->program);
    // One build came from the measurement and one must have served both threads. If each thread
    // had compiled for itself, the count would be three builds.
    EXPECT_EQ(2 * one_build, cmpbe_test_record_call_count());
}

// A failed build must leave no entry under its key. An entry would make later requests find the
// failure again instead of compiling, and the last expectation would not get its program.
TEST_F(BuiltinCache, AFailedBuildStoresNothingAndTheNextRequestTriesAgain)
{
    CmpbeTestRecording recording;
    cmpbe_test_fail_compiles(0, 8);
    EXPECT_EQ(nullptr, cframe_builtin_get_clear(&caches[0], Format(kRgba8), 0, nullptr, 0));
    EXPECT_EQ(0, cutils_strdict_contains(&caches[0].programs, "4800000000"));
    // Compiles succeed again from here, so the next request shows whether the cache retries.
    cmpbe_test_fail_compiles(0, 0);
    EXPECT_NE(nullptr, cframe_builtin_get_clear(&caches[0], Format(kRgba8), 0, nullptr, 0));
}

// What the stand-in's GLSL front end compiles and links of each kind.
TEST_F(BuiltinCache, TheStandardKindsCompileAndLink)
{
    const cframe_builtin_key one = Targets({0});
    const cframe_builtin_key two = Targets({0, 2}, CFRAME_BUILTIN_CLASS_UINT);
    // The texts are compared elsewhere; here they have to pass the compiler. The layouts cover
    // both forms of the copies, since a per-sample fragment links only with a vertex stage whose
    // output is qualified the same way.
    const struct {
        uint32_t kind;
        const cframe_builtin_key* key;
        uint32_t layout;
    } cases[] = {
        {CFRAME_BUILTIN_CLEAR, &one, 0},
        {CFRAME_BUILTIN_COPY_COLOR, &two, 0},
        {CFRAME_BUILTIN_COPY_COLOR, &one, 2},
        {CFRAME_BUILTIN_COPY_COLOR_MS, &one, 0},
        {CFRAME_BUILTIN_COPY_COLOR_MS, &two, 3},
        {CFRAME_BUILTIN_COPY_3D, &two, 0},
        {CFRAME_BUILTIN_COPY_DEPTH, nullptr, 0},
        {CFRAME_BUILTIN_COPY_DEPTH, nullptr, 4},
        {CFRAME_BUILTIN_COPY_DEPTH_MS, nullptr, 1},
        {CFRAME_BUILTIN_COPY_STENCIL, nullptr, 2},
        {CFRAME_BUILTIN_COPY_STENCIL_MS, nullptr, 0},
        {CFRAME_BUILTIN_COPY_DEPTH_COLOR, &one, 2},
        {CFRAME_BUILTIN_COPY_DEPTH_COLOR_MS, &one, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " layout " << c.layout);
        cpom_program_instance* instance = cframe_builtin_get(&caches[0], c.kind, c.key, c.layout, 0);
        // A null instance would be dereferenced on the next line, so this check has to end the
        // test.
        ASSERT_NE(nullptr, instance);
        EXPECT_NE(nullptr, instance->program);
    }
}

// The YUV kinds through the stand-in's YUV target and framebuffer fetch:
// the YUV clear, the split of a YUV target by framebuffer fetch, the YUV
// copy (its fragment shader alone) and the conversion to RGB under each
// named standard.
TEST_F(BuiltinCache, TheYuvKindsCompileAndLink)
{
    const cframe_builtin_key one = Targets({0});
    struct Case {
        uint32_t kind;
        uint32_t conversion;
    };
    // Conversions 0 to 2 are the ones that have a name. Conversion 3 is left out because the
    // generator refuses it.
    const Case cases[] = {
        {CFRAME_BUILTIN_CLEAR_YUV, 0}, {CFRAME_BUILTIN_SPLIT_YUV, 0}, {CFRAME_BUILTIN_COPY_YUV, 0},
        {CFRAME_BUILTIN_YUV_TO_RGB, 0}, {CFRAME_BUILTIN_YUV_TO_RGB, 1}, {CFRAME_BUILTIN_YUV_TO_RGB, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " conversion " << c.conversion);
        // Each case works on a copy, so the conversion of one case does not carry over into the
        // next.
        cframe_builtin_key key = one;
        key.targets[0].yuv_conversion = c.conversion;
        cpom_program_instance* instance = cframe_builtin_get(&caches[0], c.kind, &key, 0, 0);
        ASSERT_NE(nullptr, instance);
        EXPECT_NE(nullptr, instance->program);
    }
}

// Resolves read their samples through the tile-read functions of the
// resolve extensions: every tile format, at pixel and at sample rate, two
// and four samples, and several targets in one program.
TEST_F(BuiltinCache, ResolvesByTileReadCompileAndLink)
{
    // Takes pairs of target index and tile-read row and gives all the targets of the key the same
    // pixel rate.
    auto resolve = [](std::initializer_list<std::pair<uint32_t, uint32_t>> targets, uint8_t pixel_rate) {
        cframe_builtin_key key{};
        for (const auto& [index, row] : targets) {
            key.targets[index].enabled = 1;
            key.targets[index].tile_read_row = row;
            key.targets[index].pixel_rate = pixel_rate;
        }
        return key;
    };
    const cframe_builtin_key half = resolve({{0, 3}}, 1);
    const cframe_builtin_key single = resolve({{0, 6}}, 0);
    // Together with rows 3 and 6 above, this key covers rows 0 to 6; rows 7 and 8 are refused by
    // the generator. The gaps between the targets also check that the reads use the target index
    // and not a running number.
    const cframe_builtin_key mixed = resolve({{0, 0}, {1, 1}, {2, 2}, {4, 4}, {7, 5}}, 1);
    // Code 1 stands for two samples and code 2 for four.
    const struct {
        const cframe_builtin_key* key;
        uint32_t code;
    } cases[] = {{&half, 2}, {&half, 1}, {&single, 2}, {&mixed, 2}, {&mixed, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "first row " << c.key->targets[0].tile_read_row << " code " << c.code);
        cpom_program_instance* instance = cframe_builtin_get(&caches[0], CFRAME_BUILTIN_RESOLVE_FETCH, c.key, c.code, 0);
        ASSERT_NE(nullptr, instance);
        EXPECT_NE(nullptr, instance->program);
    }
}

// Two requests must give exactly two entries, under the same strings that the key test expects for
// layouts 0 and 2 with a null key.
TEST_F(BuiltinCache, DepthCopyRequestsUseTheKeyWithoutEntries)
{
    ASSERT_NE(nullptr, cframe_builtin_get_depth_copy(&caches[0], 0, 0));
    ASSERT_NE(nullptr, cframe_builtin_get_depth_copy(&caches[0], 2, 2));
    EXPECT_EQ(1, cutils_strdict_contains(&caches[0].programs, "400def7bdef7b"));
    EXPECT_EQ(1, cutils_strdict_contains(&caches[0].programs, "420def7bdef7b"));
    EXPECT_EQ(2u, cutils_strdict_size(&caches[0].programs));
}

// A copy from a 3-D colour source with depth has no text that loads both:
// the request is refused and nothing is built, where a depth copy alone
// would leave the colour targets unloaded.  Each half alone is built.
TEST_F(BuiltinCache, ThreeDimensionalCopiesWithDepthAreRefused)
{
    // Slot 0 alone holds a format; the other seven stay zero.
    cobj_format formats[8] = {};
    formats[0] = Format(kRgba8);
    // The last three flags before the final argument decide: with all of them set the request is
    // refused, while clearing either the second or the third gives a program. The count of 0 shows
    // that the refusal happens before anything is stored.
    EXPECT_EQ(nullptr, cframe_builtin_get_copy(&caches[0], formats, 0, 0, 1, 1, 1, 0));
    EXPECT_EQ(0u, cutils_strdict_size(&caches[0].programs));
    EXPECT_NE(nullptr, cframe_builtin_get_copy(&caches[0], formats, 0, 0, 1, 1, 0, 0));
    EXPECT_NE(nullptr, cframe_builtin_get_copy(&caches[0], formats, 0, 0, 1, 0, 1, 0));
    // The two accepted requests have different keys, so each adds an entry of its own.
    EXPECT_EQ(2u, cutils_strdict_size(&caches[0].programs));
}

// The offset copy has no vertex text: its program is its fragment shader,
// and without an active rotation uniform nothing is preset.
TEST_F(BuiltinCache, TheOffsetCopyIsBuiltFromItsFragmentShaderAlone)
{
    const cframe_builtin_key key = Targets({0});
    cpom_program_instance* instance = cframe_builtin_get(&caches[0], CFRAME_BUILTIN_COPY_OFFSET, &key, 0, 0);
    ASSERT_NE(nullptr, instance);
    // The mask is reduced to the vertex and fragment bits before the comparison, so the check says
    // that the fragment stage is there and the vertex stage is not, and nothing about other
    // stages.
    EXPECT_EQ(1u << CPOM_STAGE_FRAGMENT, instance->program->stage_mask & ((1u << CPOM_STAGE_VERTEX) |
                                                                         (1u << CPOM_STAGE_FRAGMENT)));
}

}  // namespace
