// The frame manager's built-in programs run on Mesa's llvmpipe: each text
// exactly as the generator writes it for a key the program cache builds,
// compiled by Mesa's GLSL ES compiler, drawn over a rectangle into real
// targets and read back, every byte compared with a result computed here
// from the sources.  Each case also draws its text broken on purpose and
// must then see other bytes, so that a case proves the text it runs.
//
// The hardware gives these programs inputs that llvmpipe has not; the
// harness stands in for each one, and only for it:
// - The frame shader's texture coordinate counts pixels (corners at 0 and
//   the width) and the internal sampler reads by unnormalised
//   coordinates: a macro over `texture` divides the coordinate by the
//   texture's size, with nearest filtering.
// - The tile buffer the resolve reads by TILE_BUFFER_READ_*(target,
//   sample) is a multisampled texture per target, fetched at the
//   fragment's pixel; the macro takes the components of the row's type.
// - `FakeStencil`, which the hardware writes as the stencil value, lands
//   in a 32-bit signed integer target; the unsigned-integer view of a
//   depth-stencil source is an RG32UI texture with the stencil in G.
// - A YUV surface is an RGBA8 texture or target holding Y, U and V in R, G
//   and B: `__samplerExternal2DY2YEXT` samples it as a `sampler2D`,
//   `layout(yuv)` names location 0, and `yuv_2_rgb` with its three
//   standards is written here from the standards' coefficients.
// - Programs without a vertex text (a frame shader has no vertex stage)
//   get a vertex stage that passes the rectangle's texture coordinate.
// - The hardware's 4x sample positions are the standard ones; the harness
//   checks that llvmpipe's are the same.
// One adaptation to Mesa, which is no hardware input: llvmpipe
// rounds floats toward zero into half-float targets (and not exactly to
// nearest into unorm ones), so a result that is computed rather than
// copied goes to a half-float target and is expected rounded that way.
// The draws run through the test support's llvmpipe host
// (llvmpipe_draws.h), in a child process that alone loads Mesa; the
// multiview clear, which Mesa's GLES cannot run, draws on lavapipe
// (lavapipe_views.h).
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gles/cframe/builtin/cframe_builtin_text.h"
#include "umd/utils/testsupport/lavapipe_views.h"
#include "umd/utils/testsupport/llvmpipe_draws.h"

namespace LlvmpipeProgramsTest {

using TestSupport::Llvmpipe::Break;
using TestSupport::Llvmpipe::Case;
using TestSupport::Llvmpipe::Draw;
using TestSupport::Llvmpipe::Format;
using TestSupport::Llvmpipe::Sampling;
using TestSupport::Llvmpipe::Surface;
using TestSupport::Llvmpipe::Target;
using TestSupport::Llvmpipe::Uniform;
using TestSupport::Llvmpipe::kDepth32f;
using TestSupport::Llvmpipe::kR16f;
using TestSupport::Llvmpipe::kR32f;
using TestSupport::Llvmpipe::kR32i;
using TestSupport::Llvmpipe::kRg16f;
using TestSupport::Llvmpipe::kRg32f;
using TestSupport::Llvmpipe::kRg32ui;
using TestSupport::Llvmpipe::kRgb10A2;
using TestSupport::Llvmpipe::kRgba16f;
using TestSupport::Llvmpipe::kRgba16i;
using TestSupport::Llvmpipe::kRgba32f;
using TestSupport::Llvmpipe::kRgba32ui;
using TestSupport::Llvmpipe::kRgba8;
using TestSupport::Llvmpipe::kRgba8ui;
using TestSupport::Llvmpipe::kSrgb8A8;

// The texts after the leading #version and #extension lines, where the
// stand-ins go: a directive after the first declaration is not allowed.
std::string Insert(const std::string& text, const std::string& standIn)
{
    size_t at = 0;
    while (at < text.size() && (text.compare(at, 8, "#version") == 0 || text.compare(at, 10, "#extension") == 0)) {
        const size_t end = text.find('\n', at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return text.substr(0, at) + standIn + text.substr(at);
}

// The internal sampler's unnormalised coordinates.
const char kUnnormalised[] =
    "highp vec2 unnormalised(highp sampler2D s, highp vec2 c) { return c / vec2(textureSize(s, 0)); }\n"
    "highp vec2 unnormalised(highp isampler2D s, highp vec2 c) { return c / vec2(textureSize(s, 0)); }\n"
    "highp vec2 unnormalised(highp usampler2D s, highp vec2 c) { return c / vec2(textureSize(s, 0)); }\n"
    "highp vec3 unnormalised(highp sampler3D s, highp vec3 c) { return c / vec3(textureSize(s, 0)); }\n"
    "highp vec3 unnormalised(highp isampler3D s, highp vec3 c) { return c / vec3(textureSize(s, 0)); }\n"
    "highp vec3 unnormalised(highp usampler3D s, highp vec3 c) { return c / vec3(textureSize(s, 0)); }\n"
    "#define texture(s, c) texture(s, unnormalised(s, c))\n";

// --- Cases: what each draw must leave, computed from its sources. ---

// The half float nearest to a value (ties away from zero; the cases keep
// clear of ties).
uint16_t Half(double v)
{
    const uint16_t sign = v < 0 ? 0x8000 : 0;
    const double magnitude = std::fabs(v);
    if (magnitude < std::ldexp(1.0, -14)) {
        return static_cast<uint16_t>(sign + std::lround(std::ldexp(magnitude, 24)));
    }
    int exponent = 0;
    const double mantissa = std::frexp(magnitude, &exponent);  // [0.5, 1)
    const auto bits = static_cast<int>(std::lround((mantissa * 2.0 - 1.0) * 1024.0));
    // A mantissa that rounds up to 2 carries into the exponent.
    return static_cast<uint16_t>(sign + ((exponent - 1 + 15) << 10) + bits);
}

// The half float of a value that llvmpipe writes to a half-float target:
// rounded toward zero.
uint16_t HalfTowardZero(double v)
{
    const uint16_t sign = v < 0 ? 0x8000 : 0;
    const double magnitude = std::fabs(v);
    if (magnitude < std::ldexp(1.0, -14)) {
        return static_cast<uint16_t>(sign + static_cast<int>(std::floor(std::ldexp(magnitude, 24))));
    }
    int exponent = 0;
    const double mantissa = std::frexp(magnitude, &exponent);  // [0.5, 1)
    const auto bits = static_cast<int>(std::floor((mantissa * 2.0 - 1.0) * 1024.0));
    return static_cast<uint16_t>(sign + ((exponent - 1 + 15) << 10) + bits);
}

// How far a value lies from the nearest half float, in steps of the half
// float there.
double HalfStepDistance(double v)
{
    int exponent = 0;
    (void)std::frexp(std::fabs(v), &exponent);
    const double step = std::ldexp(1.0, std::max(exponent - 11, -24));
    const double units = std::fabs(v) / step;
    const double fraction = units - std::floor(units);
    return std::min(fraction, 1.0 - fraction);
}

double FromHalf(uint16_t h)
{
    const int exponent = (h >> 10) & 0x1F;
    const double magnitude = exponent == 0 ? std::ldexp(h & 0x3FF, -24)
                                           : std::ldexp(1.0 + (h & 0x3FF) / 1024.0, exponent - 15);
    return (h & 0x8000) != 0 ? -magnitude : magnitude;
}

bool IsHalf(const Format& f)
{
    return f.type == GL_HALF_FLOAT;
}

bool IsFloat32(const Format& f)
{
    return f.type == GL_FLOAT;
}

constexpr Format kR11fG11fB10f{GL_R11F_G11F_B10F, GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV, 4, Sampling::kFloat};

bool IsSmallFloat(const Format& f)
{
    return f.type == GL_UNSIGNED_INT_10F_11F_11F_REV;
}

// The 11-, 11- and 10-bit floats of a packed texel (values in [1, 2):
// exponent 15, mantissa of 6, 6 and 5 bits).
constexpr uint32_t kSmallFloatBits[3] = {11, 11, 10};

uint32_t PackSmallFloats(const double (&v)[3])
{
    uint32_t word = 0;
    uint32_t shift = 0;
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t mantissaBits = kSmallFloatBits[k] - 5;
        const auto mantissa = static_cast<uint32_t>(std::lround((v[k] - 1.0) * (1u << mantissaBits)));
        word |= ((15u << mantissaBits) | mantissa) << shift;
        shift += kSmallFloatBits[k];
    }
    return word;
}

double SmallFloat(uint32_t word, uint32_t k)
{
    uint32_t shift = 0;
    for (uint32_t i = 0; i < k; ++i) {
        shift += kSmallFloatBits[i];
    }
    const uint32_t mantissaBits = kSmallFloatBits[k] - 5;
    const uint32_t bits = (word >> shift) & ((1u << kSmallFloatBits[k]) - 1u);
    return std::ldexp(1.0 + static_cast<double>(bits & ((1u << mantissaBits) - 1u)) / (1u << mantissaBits),
                      static_cast<int>(bits >> mantissaBits) - 15);
}

// Deterministic texels every format holds exactly: bytes of any value
// for the fixed-point and integer formats, small multiples of 1/8 for half
// floats, of 1/64 for floats, and depths in [0, 1] in steps of 1/1024.
std::vector<uint8_t> Pattern(const Format& f, size_t texels, uint32_t seed)
{
    std::vector<uint8_t> out(texels * f.bytes);
    uint32_t state = seed * 2654435761u + 12345u;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (size_t i = 0; i < texels; ++i) {
        uint8_t* t = out.data() + i * f.bytes;
        if (f.sampling == Sampling::kDepth) {
            const float v = static_cast<float>(next() % 1025) / 1024.0F;
            memcpy(t, &v, 4);
        } else if (IsSmallFloat(f)) {
            // Quarters in [1, 2): the means of two or four stay exact.
            const double v[3] = {1.0 + (next() % 4) / 4.0, 1.0 + (next() % 4) / 4.0, 1.0 + (next() % 4) / 4.0};
            const uint32_t word = PackSmallFloats(v);
            memcpy(t, &word, 4);
        } else if (IsHalf(f)) {
            for (uint32_t c = 0; c < f.bytes / 2; ++c) {
                const uint16_t h = Half((static_cast<int>(next() % 61) - 30) / 8.0);
                memcpy(t + 2 * c, &h, 2);
            }
        } else if (IsFloat32(f)) {
            for (uint32_t c = 0; c < f.bytes / 4; ++c) {
                const float v = (static_cast<float>(next() % 193) - 96.0F) / 64.0F;
                memcpy(t + 4 * c, &v, 4);
            }
        } else {
            for (uint32_t b = 0; b < f.bytes; ++b) {
                t[b] = static_cast<uint8_t>(next());
            }
        }
    }
    return out;
}

Surface Make(const Format& f, uint32_t w, uint32_t h, uint32_t seed, uint32_t samples = 0, uint32_t depth = 1)
{
    Surface s;
    s.format = f;
    s.width = w;
    s.height = h;
    s.samples = samples;
    s.depth = depth;
    s.volume = depth > 1;
    s.data = Pattern(f, static_cast<size_t>(w) * h * depth * s.Planes(), seed);
    return s;
}

size_t TexelIndex(const Surface& s, uint32_t x, uint32_t y, uint32_t z = 0, uint32_t sample = 0)
{
    return ((static_cast<size_t>(sample) * s.depth + z) * s.height + y) * s.width + x;
}

const uint8_t* Texel(const Surface& s, uint32_t x, uint32_t y, uint32_t z = 0, uint32_t sample = 0)
{
    return s.data.data() + TexelIndex(s, x, y, z, sample) * s.format.bytes;
}

// The generator's texts for a request.
void Generate(Draw& d, uint32_t kind, const cframe_builtin_key* key, uint32_t layout)
{
    auto text = std::make_unique<cframe_builtin_text>();
    ASSERT_EQ(cframe_builtin_generate(kind, key, layout, 0, text.get()), 0);
    ASSERT_LT(text->fragment_length, CFRAME_BUILTIN_TEXT_CAPACITY);
    ASSERT_LT(text->vertex_length, CFRAME_BUILTIN_TEXT_CAPACITY);
    d.fragment = text->fragment;
    d.vertex = text->vertex;
}

// A rectangle from (x0, y0) to (x1, y1) reading from (u, v) on, one source
// texel per pixel (z: the 3D coordinate).
void Rect(Draw& d, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, float u, float v, float z = 0.0F)
{
    d.rect[0] = static_cast<float>(x0);
    d.rect[1] = static_cast<float>(y0);
    d.rect[2] = static_cast<float>(x1);
    d.rect[3] = static_cast<float>(y1);
    for (uint32_t corner = 0; corner < 4; ++corner) {
        d.tex[corner][0] = u + ((corner & 1) != 0 ? static_cast<float>(x1 - x0) : 0.0F);
        d.tex[corner][1] = v + ((corner & 2) != 0 ? static_cast<float>(y1 - y0) : 0.0F);
        d.tex[corner][2] = z;
    }
}

Uniform Floats(const char* name, float a, float b, float c, float e)
{
    Uniform u{name, 'f', {}};
    const float v[4] = {a, b, c, e};
    memcpy(u.words, v, sizeof v);
    return u;
}

Uniform Words(const char* name, char type, uint32_t a, uint32_t b, uint32_t c, uint32_t e)
{
    return Uniform{name, type, {a, b, c, e}};
}

// Words as little-endian bytes, `size` bytes of each.
std::vector<uint8_t> Bytes(std::initializer_list<uint32_t> words, uint32_t size)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words) {
        for (uint32_t b = 0; b < size; ++b) {
            out.push_back(static_cast<uint8_t>(w >> (8 * b)));
        }
    }
    return out;
}

// The target's bytes after a draw that sets each covered texel (sample s
// at x, y) with `value` and keeps the others.
template <typename Value>
std::vector<uint8_t> Expect(const Surface& target, const float rect[4], Value value)
{
    std::vector<uint8_t> out = target.data;
    for (uint32_t s = 0; s < target.Planes(); ++s) {
        for (uint32_t y = 0; y < target.height; ++y) {
            for (uint32_t x = 0; x < target.width; ++x) {
                if (x >= rect[0] && x < rect[2] && y >= rect[1] && y < rect[3]) {
                    value(x, y, s, out.data() + TexelIndex(target, x, y, 0, s) * target.format.bytes);
                }
            }
        }
    }
    return out;
}

cframe_builtin_key Key(std::initializer_list<std::pair<uint32_t, uint32_t>> targets, uint8_t wide = 0)
{
    cframe_builtin_key key{};
    for (const auto& [index, numericClass] : targets) {
        key.targets[index].enabled = 1;
        key.targets[index].numeric_class = numericClass;
        key.targets[index].wide_samples = wide;
    }
    return key;
}

uint32_t ClassOf(const Format& f)
{
    return f.sampling == Sampling::kInt    ? CFRAME_BUILTIN_CLASS_SINT
           : f.sampling == Sampling::kUint ? CFRAME_BUILTIN_CLASS_UINT
                                           : CFRAME_BUILTIN_CLASS_FLOAT;
}

constexpr uint32_t kW = 16;
constexpr uint32_t kH = 8;

// The plain clear of each class into its one target: every texel takes
// the colour uniform's value in the target's format.
TEST(LlvmpipePrograms, ClearsFillTheirTargetWithTheirColour)
{
    struct Row {
        uint32_t target;
        Format format;
        Uniform colour;
        std::vector<uint8_t> texel;
    };
    const Row rows[] = {
        {0, kRgba8, Floats("color", 0.2F, 0.6F, 1.0F, 0.0F), {51, 153, 255, 0}},
        {3, kRgba16i, Words("color", 'i', static_cast<uint32_t>(-2), 300, static_cast<uint32_t>(-32768), 7),
         Bytes({0xFFFE, 300, 0x8000, 7}, 2)},
        {7, kRgba32ui, Words("color", 'u', 1, 0xDEADBEEF, 0, 65536), Bytes({1, 0xDEADBEEF, 0, 65536}, 4)},
    };
    std::vector<Case> cases;
    for (const Row& row : rows) {
        Case c;
        c.name = "clear of target " + std::to_string(row.target);
        const cframe_builtin_key key = Key({{row.target, ClassOf(row.format)}});
        Generate(c.draw, CFRAME_BUILTIN_CLEAR, &key, 0);
        c.draw.colors.push_back({row.target, Make(row.format, kW, kH, row.target + 1)});
        c.draw.uniforms.push_back(row.colour);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                    [&row](uint32_t, uint32_t, uint32_t, uint8_t* out) {
                                        memcpy(out, row.texel.data(), row.texel.size());
                                    }));
        const std::string index = "#define RT_INDEX " + std::to_string(row.target) + "\n";
        c.breaks = {{"fragColor = color;", "fragColor = color.yxzw;"},
                    {index, "#define RT_INDEX " + std::to_string(row.target == 0 ? 1 : row.target - 1) + "\n"}};
        cases.push_back(c);
    }
    TestSupport::Llvmpipe::ExpectCases(cases);
}

// The multiview clear, on lavapipe since Mesa's GLES has no
// GL_OVR_multiview2 (see lavapipe_views.h for how the text reaches
// Vulkan): each view of a two-view target takes its own entry of the
// colour array over the rectangle, in each class, and every texel outside
// keeps its bytes.  Each text is drawn again with the view index broken,
// and then some byte must differ.
TEST(LlvmpipePrograms, MultiviewClearsGiveEveryViewItsColour)
{
    constexpr uint32_t kViews = 2;
    const struct {
        const char* name;
        VkFormat format;
        uint32_t numericClass;
        Uniform colours[kViews];  // the colour array's entries, by their words
        std::vector<uint8_t> texels[kViews];
    } rows[] = {
        {"unorm",
         VK_FORMAT_R8G8B8A8_UNORM,
         CFRAME_BUILTIN_CLASS_FLOAT,
         {Floats("color", 0.2F, 0.6F, 1.0F, 0.0F), Floats("color", 1.0F, 0.0F, 0.4F, 0.8F)},
         {{51, 153, 255, 0}, {255, 0, 102, 204}}},
        {"sint",
         VK_FORMAT_R16G16B16A16_SINT,
         CFRAME_BUILTIN_CLASS_SINT,
         {Words("color", 'i', static_cast<uint32_t>(-2), 300, static_cast<uint32_t>(-32768), 7),
          Words("color", 'i', 5, static_cast<uint32_t>(-1), 32767, 0)},
         {Bytes({0xFFFE, 300, 0x8000, 7}, 2), Bytes({5, 0xFFFF, 0x7FFF, 0}, 2)}},
        {"uint",
         VK_FORMAT_R32G32B32A32_UINT,
         CFRAME_BUILTIN_CLASS_UINT,
         {Words("color", 'u', 1, 0xDEADBEEF, 0, 65536), Words("color", 'u', 7, 8, 9, 0xFFFFFFFF)},
         {Bytes({1, 0xDEADBEEF, 0, 65536}, 4), Bytes({7, 8, 9, 0xFFFFFFFF}, 4)}},
    };
    // The rectangle (3, 2) to (12, 7).
    constexpr uint32_t kX0 = 3, kY0 = 2, kX1 = 12, kY1 = 7;
    std::vector<TestSupport::ViewsDraw> draws;
    std::vector<std::vector<uint8_t>> expectations;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const cframe_builtin_key key = Key({{0, row.numericClass}});
        auto text = std::make_unique<cframe_builtin_text>();
        ASSERT_EQ(cframe_builtin_generate(CFRAME_BUILTIN_CLEAR_MULTIVIEW, &key, 0, kViews, text.get()), 0);
        TestSupport::ViewsDraw d;
        d.vertex = text->vertex;
        d.fragment = text->fragment;
        d.format = row.format;
        d.texelBytes = static_cast<uint32_t>(row.texels[0].size());
        d.width = kW;
        d.height = kH;
        d.views = kViews;
        d.initial.resize(size_t{kW} * kH * kViews * d.texelBytes);
        for (size_t i = 0; i < d.initial.size(); ++i) {
            d.initial[i] = static_cast<uint8_t>(0x5A ^ (i * 7));
        }
        // The colour array, std140: one vector a view.
        for (const Uniform& colour : row.colours) {
            const auto* words = reinterpret_cast<const uint8_t*>(colour.words);
            d.uniforms.insert(d.uniforms.end(), words, words + sizeof colour.words);
        }
        d.rect[0] = kX0;
        d.rect[1] = kY0;
        d.rect[2] = kX1;
        d.rect[3] = kY1;
        std::vector<uint8_t> expected = d.initial;
        for (uint32_t v = 0; v < kViews; ++v) {
            for (uint32_t y = kY0; y < kY1; ++y) {
                for (uint32_t x = kX0; x < kX1; ++x) {
                    memcpy(&expected[((size_t{v} * kH + y) * kW + x) * d.texelBytes], row.texels[v].data(),
                           d.texelBytes);
                }
            }
        }
        // The same draw with every view reading the first entry.
        TestSupport::ViewsDraw broken = d;
        const size_t at = broken.fragment.find("color[gl_ViewID_OVR]");
        ASSERT_NE(at, std::string::npos) << broken.fragment;
        broken.fragment.replace(at, strlen("color[gl_ViewID_OVR]"), "color[0]");
        draws.push_back(std::move(d));
        expectations.push_back(std::move(expected));
        draws.push_back(std::move(broken));
        expectations.emplace_back();
    }
    std::string why;
    const std::vector<std::vector<uint8_t>> images = TestSupport::DrawViewsOnLavapipe(draws, why);
    if (images.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(images.size(), draws.size());
    for (size_t i = 0; i < draws.size(); i += 2) {
        SCOPED_TRACE(std::string(rows[i / 2].name) + ":\n" + draws[i].fragment);
        ASSERT_EQ(images[i].size(), expectations[i].size()) << "lavapipe could not run the draw";
        for (size_t b = 0; b < images[i].size(); ++b) {
            if (images[i][b] != expectations[i][b]) {
                const size_t texel = b / draws[i].texelBytes;
                ADD_FAILURE() << "first wrong byte " << b << " (view " << texel / (kW * kH) << ", texel "
                              << texel % kW << ", " << texel / kW % kH << "): " << int{images[i][b]} << " for "
                              << int{expectations[i][b]};
                break;
            }
        }
        EXPECT_FALSE(images[i + 1] == expectations[i]) << "the draw still passes with the view index broken";
    }
}

// The colour copy from single-sampled sources into targets of every class
// at once (each its own sampler, the uniforms numbered densely and the
// outputs by target), a three-dimensional copy from one slice, and the
// copy at a fragment-coordinate offset: each covered texel takes its
// source texel's bytes.
TEST(LlvmpipePrograms, ColourCopiesCopyEveryClassByteForByte)
{
    std::vector<Case> cases;
    {
        Case c;
        c.name = "colour copy of seven targets";
        const std::pair<uint32_t, Format> targets[] = {{0, kRgba8},   {1, kRgba16f}, {2, kRgba32ui}, {3, kRgb10A2},
                                                       {4, kRgba16i}, {6, kSrgb8A8}, {7, kR32f}};
        cframe_builtin_key key{};
        for (const auto& [index, format] : targets) {
            key.targets[index].enabled = 1;
            key.targets[index].numeric_class = ClassOf(format);
        }
        Generate(c.draw, CFRAME_BUILTIN_COPY_COLOR, &key, 0);
        // The pixels from (2, 1) read the source from (1, 0) on.
        Rect(c.draw, 2, 1, 14, 7, 1, 0);
        for (const auto& [index, format] : targets) {
            const Surface source = Make(format, kW, kH, 10 + index);
            c.draw.sources.emplace_back("sampler" + std::to_string(index), source);
            c.draw.colors.push_back({index, Make(format, kW, kH, 20 + index)});
            c.expected.push_back(Expect(c.draw.colors.back().surface, c.draw.rect,
                                        [&source](uint32_t x, uint32_t y, uint32_t, uint8_t* out) {
                                            memcpy(out, Texel(source, x - 1, y - 1), source.format.bytes);
                                        }));
        }
        c.breaks = {{"return tex_coord;\n", "return tex_coord + vec2(1.0, 0.0);\n"},
                    {"fragColor4 = texture( sampler4, tex_coord_lookup_1x)",
                     "fragColor4 = texture( sampler4, tex_coord_lookup_1x).yxzw"}};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "three-dimensional copy from slice 2";
        const cframe_builtin_key key = Key({{0, CFRAME_BUILTIN_CLASS_FLOAT}, {5, CFRAME_BUILTIN_CLASS_UINT}});
        Generate(c.draw, CFRAME_BUILTIN_COPY_3D, &key, 0);
        c.draw.texComponents = 3;
        Rect(c.draw, 0, 0, kW, kH, 0, 0, 2.5F);
        const std::pair<uint32_t, Format> targets[] = {{0, kRgba8}, {5, kRgba32ui}};
        for (const auto& [index, format] : targets) {
            const Surface source = Make(format, kW, kH, 30 + index, 0, 4);
            c.draw.sources.emplace_back("sampler" + std::to_string(index), source);
            c.draw.colors.push_back({index, Make(format, kW, kH, 40 + index)});
            c.expected.push_back(Expect(c.draw.colors.back().surface, c.draw.rect,
                                        [&source](uint32_t x, uint32_t y, uint32_t, uint8_t* out) {
                                            memcpy(out, Texel(source, x, y, 2), source.format.bytes);
                                        }));
        }
        c.breaks = {{"texture(sampler0, vec3(tex_coord))", "texture(sampler0, vec3(tex_coord.xy, 0.5))"}};
        cases.push_back(c);
    }
    const Format offsetFormats[] = {kRgba8, kRgba16i, kRgba32ui};
    for (const Format& format : offsetFormats) {
        Case c;
        c.name = "offset copy of class " + std::to_string(ClassOf(format));
        const cframe_builtin_key key = Key({{0, ClassOf(format)}});
        Generate(c.draw, CFRAME_BUILTIN_COPY_OFFSET, &key, 0);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        const Surface source = Make(format, kW + 8, kH + 4, 50);
        c.draw.sources.emplace_back("sampler0", source);
        c.draw.colors.push_back({0, Make(format, kW, kH, 51)});
        Uniform offset{"coord_offset", 'v', {}};
        const float by[2] = {3.0F, 2.0F};
        memcpy(offset.words, by, sizeof by);
        c.draw.uniforms.push_back(offset);
        c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                    [&source](uint32_t x, uint32_t y, uint32_t, uint8_t* out) {
                                        memcpy(out, Texel(source, x + 3, y + 2), source.format.bytes);
                                    }));
        c.breaks = {{"+ coord_offset", "- coord_offset"}};
        cases.push_back(c);
    }
    for (Case& c : cases) {
        c.draw.fragment = Insert(c.draw.fragment, kUnnormalised);
    }
    TestSupport::Llvmpipe::ExpectCases(cases);
}

// Copies into a 4x target: a single-sampled source with the samples of a
// pixel in a block (the _row lookups) or side by side along the row (the
// _linear lookups of a wide-sample format), and multisampled sources read
// at sample 0 into a single-sampled target or sample by sample.
TEST(LlvmpipePrograms, ColourCopiesReadTheSamplesOfTheirLayout)
{
    std::vector<Case> cases;
    {
        Case c;
        c.name = "colour copy in 2x2 blocks and along the row";
        cframe_builtin_key key = Key({{0, CFRAME_BUILTIN_CLASS_FLOAT}, {1, CFRAME_BUILTIN_CLASS_UINT}});
        key.targets[1].wide_samples = 1;
        Generate(c.draw, CFRAME_BUILTIN_COPY_COLOR, &key, 1);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        const Surface blocks = Make(kRgba8, 2 * kW, 2 * kH, 60);
        const Surface row = Make(kRgba32ui, 4 * kW, kH, 61);
        c.draw.sources = {{"sampler0", blocks}, {"sampler1", row}};
        c.draw.colors = {{0, Make(kRgba8, kW, kH, 62, 4)}, {1, Make(kRgba32ui, kW, kH, 63, 4)}};
        c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                    [&blocks](uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
                                        memcpy(out, Texel(blocks, 2 * x + (s & 1), 2 * y + (s >> 1)), 4);
                                    }));
        c.expected.push_back(Expect(c.draw.colors[1].surface, c.draw.rect,
                                    [&row](uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
                                        memcpy(out, Texel(row, 4 * x + s, y), 16);
                                    }));
        c.breaks = {{"return tex_coord * 2.0;", "return tex_coord * 2.0 + vec2(1.0, 0.0);"},
                    {"float(gl_SampleID) + 0.5", "float(gl_SampleID) + 1.5"}};
        cases.push_back(c);
    }
    // The 8x and 16x lookups, for the four samples llvmpipe draws: the
    // _row lookups place the first four samples of a pixel in a 2x2 block
    // of its 4x2 or 4x4 texels, the _linear lookups side by side.
    for (uint32_t layout : {3u, 4u}) {
        const uint32_t rows = layout == 3 ? 2 : 4;
        const uint32_t across = layout == 3 ? 8 : 16;
        Case c;
        c.name = "colour copy of " + std::to_string(across) + " samples, the first four";
        cframe_builtin_key key = Key({{0, CFRAME_BUILTIN_CLASS_FLOAT}, {1, CFRAME_BUILTIN_CLASS_UINT}});
        key.targets[1].wide_samples = 1;
        Generate(c.draw, CFRAME_BUILTIN_COPY_COLOR, &key, layout);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        const Surface blocks = Make(kRgba8, 4 * kW, rows * kH, 64 + layout);
        const Surface row = Make(kRgba32ui, across * kW, kH, 66 + layout);
        c.draw.sources = {{"sampler0", blocks}, {"sampler1", row}};
        c.draw.colors = {{0, Make(kRgba8, kW, kH, 68 + layout, 4)}, {1, Make(kRgba32ui, kW, kH, 70 + layout, 4)}};
        c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                    [&blocks, rows](uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
                                        memcpy(out, Texel(blocks, 4 * x + (s & 1), rows * y + (s >> 1)), 4);
                                    }));
        c.expected.push_back(Expect(c.draw.colors[1].surface, c.draw.rect,
                                    [&row, across](uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
                                        memcpy(out, Texel(row, across * x + s, y), 16);
                                    }));
        const std::string scale = layout == 3 ? "vec2(4.0, 2.0)" : "vec2(4.0, 4.0)";
        const std::string wide = layout == 3 ? "vec2(8.0, 1.0)" : "vec2(16.0, 1.0)";
        c.breaks = {{"\t\tvec2(1, 0),\n\t\tvec2(0, 1),", "\t\tvec2(0, 1),\n\t\tvec2(1, 0),"},
                    {"floor(tex_coord) * " + scale, "floor(tex_coord) * vec2(2.0, 2.0)"},
                    {"floor(tex_coord) * " + wide, "floor(tex_coord) * vec2(4.0, 1.0)"}};
        cases.push_back(c);
    }
    for (uint32_t layout : {0u, 1u}) {
        Case c;
        c.name = "multisampled colour copy, sample layout " + std::to_string(layout);
        const cframe_builtin_key key = Key({{0, CFRAME_BUILTIN_CLASS_FLOAT}, {2, CFRAME_BUILTIN_CLASS_SINT}});
        Generate(c.draw, CFRAME_BUILTIN_COPY_COLOR_MS, &key, layout);
        Rect(c.draw, 1, 1, kW - 1, kH, 1, 1);
        const uint32_t samples = layout != 0 ? 4 : 0;
        const std::pair<uint32_t, Format> targets[] = {{0, kRgba8}, {2, kRgba16i}};
        for (const auto& [index, format] : targets) {
            const Surface source = Make(format, kW, kH, 70 + index, 4);
            c.draw.sources.emplace_back("sampler" + std::to_string(index), source);
            c.draw.colors.push_back({index, Make(format, kW, kH, 80 + index, samples)});
            c.expected.push_back(Expect(c.draw.colors.back().surface, c.draw.rect,
                                        [&source](uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
                                            memcpy(out, Texel(source, x, y, 0, s), source.format.bytes);
                                        }));
        }
        c.breaks = {layout != 0 ? Break{"tex_coord_2dms, gl_SampleID );", "tex_coord_2dms, 3 - gl_SampleID );"}
                                : Break{"tex_coord_2dms, 0 );", "tex_coord_2dms, 1 );"}};
        cases.push_back(c);
    }
    for (Case& c : cases) {
        c.draw.fragment = Insert(c.draw.fragment, kUnnormalised);
    }
    TestSupport::Llvmpipe::ExpectCases(cases);
}

// A depth draw's expectation: the depth target's floats.
template <typename Value>
std::vector<uint8_t> ExpectDepth(const Draw& d, Value value)
{
    Surface target;
    target.format = kDepth32f;
    target.width = d.width;
    target.height = d.height;
    target.samples = d.depthSamples;
    target.data.resize(target.Bytes());
    for (size_t i = 0; i < target.data.size() / 4; ++i) {
        memcpy(target.data.data() + 4 * i, &d.depthClear, 4);
    }
    return Expect(target, d.rect, value);
}

// The depth kinds write each source depth through gl_FragDepth, the
// stencil kinds each source stencil through FakeStencil; single-sampled
// and multisampled sources, single-sampled and 4x targets, and the depth
// and colour copy, which reads the depth at the pixel while its colour
// entries read their own layout.
TEST(LlvmpipePrograms, DepthAndStencilCopiesWriteTheSourceValues)
{
    std::vector<Case> cases;
    for (uint32_t layout : {0u, 1u}) {
        Case c;
        c.name = "depth copy, sample layout " + std::to_string(layout);
        Generate(c.draw, CFRAME_BUILTIN_COPY_DEPTH, nullptr, layout);
        Rect(c.draw, 0, 1, kW, kH - 1, 0, 1);
        c.draw.depth = true;
        c.draw.depthSamples = layout != 0 ? 4 : 0;
        c.draw.depthClear = 0.25F;
        const uint32_t scale = layout != 0 ? 2 : 1;
        const Surface source = Make(kDepth32f, scale * kW, scale * kH, 90);
        c.draw.sources = {{"uniform_sampler", source}};
        c.expected.push_back(ExpectDepth(c.draw, [&source, layout](uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
            memcpy(out, layout != 0 ? Texel(source, 2 * x + (s & 1), 2 * y + (s >> 1)) : Texel(source, x, y), 4);
        }));
        c.breaks = {{").x;\n", ").x * 0.5;\n"}};
        cases.push_back(c);
    }
    for (uint32_t layout : {0u, 1u}) {
        Case c;
        c.name = "depth copy from a multisampled texture, sample layout " + std::to_string(layout);
        Generate(c.draw, CFRAME_BUILTIN_COPY_DEPTH_MS, nullptr, layout);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        c.draw.depth = true;
        c.draw.depthSamples = layout != 0 ? 4 : 0;
        const Surface source = Make(kDepth32f, kW, kH, 91, 4);
        c.draw.sources = {{"uniform_sampler", source}};
        c.expected.push_back(ExpectDepth(c.draw, [&source](uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
            memcpy(out, Texel(source, x, y, 0, s), 4);
        }));
        c.breaks = {layout != 0 ? Break{"gl_SampleID ).x", "gl_SampleID / 2 ).x"} : Break{", 0 ).x", ", 2 ).x"}};
        cases.push_back(c);
    }
    for (uint32_t layout : {0u, 1u}) {
        Case c;
        c.name = "depth and colour copy, sample layout " + std::to_string(layout);
        const cframe_builtin_key key = Key({{1, CFRAME_BUILTIN_CLASS_UINT}});
        Generate(c.draw, CFRAME_BUILTIN_COPY_DEPTH_COLOR, &key, layout);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        const uint32_t samples = layout != 0 ? 4 : 0;
        c.draw.depth = true;
        c.draw.depthSamples = samples;
        const uint32_t scale = layout != 0 ? 2 : 1;
        const Surface depth = Make(kDepth32f, kW, kH, 92);
        const Surface colour = Make(kRgba8ui, scale * kW, scale * kH, 93);
        c.draw.sources = {{"uniform_sampler", depth}, {"sampler1", colour}};
        c.draw.colors = {{1, Make(kRgba8ui, kW, kH, 94, samples)}};
        c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                    [&colour, layout](uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
                                        memcpy(out,
                                               layout != 0 ? Texel(colour, 2 * x + (s & 1), 2 * y + (s >> 1))
                                                           : Texel(colour, x, y),
                                               4);
                                    }));
        c.expected.push_back(ExpectDepth(c.draw, [&depth](uint32_t x, uint32_t y, uint32_t, uint8_t* out) {
            memcpy(out, Texel(depth, x, y), 4);
        }));
        c.breaks = {{"texture( uniform_sampler, tex_coord_lookup_1x)",
                     "texture( uniform_sampler, tex_coord_lookup_1x + vec2(0.0, 1.0))"}};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "depth and colour copy from multisampled textures";
        const cframe_builtin_key key = Key({{0, CFRAME_BUILTIN_CLASS_FLOAT}});
        Generate(c.draw, CFRAME_BUILTIN_COPY_DEPTH_COLOR_MS, &key, 1);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        c.draw.depth = true;
        c.draw.depthSamples = 4;
        const Surface depth = Make(kDepth32f, kW, kH, 95, 4);
        const Surface colour = Make(kRgba8, kW, kH, 96, 4);
        c.draw.sources = {{"uniform_sampler", depth}, {"sampler0", colour}};
        c.draw.colors = {{0, Make(kRgba8, kW, kH, 97, 4)}};
        c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                    [&colour](uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
                                        memcpy(out, Texel(colour, x, y, 0, s), 4);
                                    }));
        c.expected.push_back(ExpectDepth(c.draw, [&depth](uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
            memcpy(out, Texel(depth, x, y, 0, s), 4);
        }));
        c.breaks = {{"tex_coord_2dms, gl_SampleID ).x", "tex_coord_2dms, 0 ).x"}};
        cases.push_back(c);
    }
    // The stencil in G of the unsigned view; FakeStencil as a signed
    // integer target.
    const auto stencil = [](const Surface& source, uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
        uint32_t words[2];
        memcpy(words, Texel(source, x, y, 0, s), 8);
        const int32_t value = static_cast<int32_t>(words[1]);
        memcpy(out, &value, 4);
    };
    for (uint32_t layout : {0u, 1u}) {
        for (bool multisampled : {false, true}) {
            Case c;
            c.name = std::string(multisampled ? "multisampled " : "") + "stencil copy, sample layout " +
                     std::to_string(layout);
            Generate(c.draw, multisampled ? CFRAME_BUILTIN_COPY_STENCIL_MS : CFRAME_BUILTIN_COPY_STENCIL, nullptr,
                     layout);
            Rect(c.draw, 0, 0, kW, kH, 0, 0);
            const uint32_t scale = layout != 0 && !multisampled ? 2 : 1;
            Surface source = Make(kRg32ui, scale * kW, scale * kH, 98, multisampled ? 4 : 0);
            for (size_t i = 0; i < source.data.size() / 8; ++i) {
                source.data[8 * i + 5] = source.data[8 * i + 6] = source.data[8 * i + 7] = 0;  // stencil 0..255
            }
            c.draw.sources = {{"uniform_sampler", source}};
            c.draw.colors = {{0, Make(kR32i, kW, kH, 99, layout != 0 ? 4 : 0)}};
            c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                        [&source, &stencil, layout, multisampled](uint32_t x, uint32_t y, uint32_t s,
                                                                                  uint8_t* out) {
                                            if (multisampled) {
                                                stencil(source, x, y, layout != 0 ? s : 0, out);
                                            } else if (layout != 0) {
                                                stencil(source, 2 * x + (s & 1), 2 * y + (s >> 1), 0, out);
                                            } else {
                                                stencil(source, x, y, 0, out);
                                            }
                                        }));
            c.breaks = {{").y );", ").x );"}};
            cases.push_back(c);
        }
    }
    for (Case& c : cases) {
        c.draw.fragment = Insert(c.draw.fragment, kUnnormalised);
    }
    TestSupport::Llvmpipe::ExpectCases(cases);
}

// The components a tile-read row's GLSL type takes of a texel.
const char* RowSwizzle(const char* type)
{
    if (strstr(type, "vec4") != nullptr) {
        return "";
    }
    if (strstr(type, "vec3") != nullptr) {
        return ".xyz";
    }
    return strstr(type, "vec2") != nullptr ? ".xy" : ".x";
}

// The resolve by framebuffer fetch of two and four samples: each target
// takes the mean of the samples it reads of its tile-buffer entry, in the
// formats of the seven tile-read rows that have a fetch.
TEST(LlvmpipePrograms, ResolvesAverageTheSamplesTheyRead)
{
    struct Row {
        uint32_t target;
        uint32_t row;
        Format format;
    };
    const Row rows[] = {{0, 3, kRgba16f}, {1, 4, kR32f}, {2, 1, kRg16f},         {3, 6, kRgba32f},
                        {4, 0, kR16f},    {5, 5, kRg32f}, {6, 2, kR11fG11fB10f}};
    std::vector<Case> cases;
    for (uint32_t code : {1u, 2u}) {
        Case c;
        c.name = "resolve of " + std::to_string(code == 1 ? 2 : 4) + " samples";
        cframe_builtin_key key{};
        std::string standIn;
        for (const Row& r : rows) {
            key.targets[r.target].enabled = 1;
            key.targets[r.target].tile_read_row = r.row;
            const cframe_tile_read_row& table = cframe_tile_read_table[r.row];
            if (standIn.find(std::string("#define ") + table.fetch + "(") == std::string::npos) {
                standIn += std::string("#define ") + table.fetch +
                           "(rt, s) texelFetch(tile_buffer[rt], ivec2(gl_FragCoord.xy), s)" + RowSwizzle(table.type) +
                           "\n";
            }
        }
        Generate(c.draw, CFRAME_BUILTIN_RESOLVE_FETCH, &key, code);
        c.draw.fragment = Insert(c.draw.fragment, "uniform highp sampler2DMS tile_buffer[8];\n" + standIn);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        const uint32_t read = code == 1 ? 2 : 4;
        for (const Row& r : rows) {
            const Surface tile = Make(r.format, kW, kH, 100 + r.target, 4);
            c.draw.sources.emplace_back("tile_buffer[" + std::to_string(r.target) + "]", tile);
            c.draw.colors.push_back({r.target, Make(r.format, kW, kH, 110 + r.target)});
            c.expected.push_back(Expect(c.draw.colors.back().surface, c.draw.rect,
                                        [&tile, read](uint32_t x, uint32_t y, uint32_t, uint8_t* out) {
                                            if (IsSmallFloat(tile.format)) {
                                                double mean[3] = {};
                                                for (uint32_t s = 0; s < read; ++s) {
                                                    uint32_t word;
                                                    memcpy(&word, Texel(tile, x, y, 0, s), 4);
                                                    for (uint32_t k = 0; k < 3; ++k) {
                                                        mean[k] += SmallFloat(word, k) / read;
                                                    }
                                                }
                                                const uint32_t word = PackSmallFloats(mean);
                                                memcpy(out, &word, 4);
                                                return;
                                            }
                                            const bool half = IsHalf(tile.format);
                                            const uint32_t size = half ? 2 : 4;
                                            for (uint32_t k = 0; k < tile.format.bytes / size; ++k) {
                                                double sum = 0;
                                                for (uint32_t s = 0; s < read; ++s) {
                                                    const uint8_t* t = Texel(tile, x, y, 0, s) + k * size;
                                                    if (half) {
                                                        uint16_t h;
                                                        memcpy(&h, t, 2);
                                                        sum += FromHalf(h);
                                                    } else {
                                                        float f;
                                                        memcpy(&f, t, 4);
                                                        sum += f;
                                                    }
                                                }
                                                const double mean = sum / read;
                                                if (half) {
                                                    const uint16_t h = Half(mean);
                                                    memcpy(out + 2 * k, &h, 2);
                                                } else {
                                                    const auto f = static_cast<float>(mean);
                                                    memcpy(out + 4 * k, &f, 4);
                                                }
                                            }
                                        }));
        }
        c.breaks = {code == 1 ? Break{"(0, 1) * 0.5;", "(0, 2) * 0.5;"} : Break{"(3, 3) * 0.25;", "(3, 2) * 0.25;"},
                    {"out1 = ", "out1 = 0.5 * "}};
        cases.push_back(c);
    }
    TestSupport::Llvmpipe::ExpectCases(cases);
}

// The YUV stand-ins: a YUV surface holds Y, U and V in R, G and B.
const char kYuvSampler[] = "#define __samplerExternal2DY2YEXT highp sampler2D\n";
const char kYuvConversion[] =
    "#define itu_601 0\n#define itu_601_full_range 1\n#define itu_709 2\n"
    "highp vec3 yuv_2_rgb(highp vec3 c, int standard)\n{\n"
    "    highp float kr = standard == 2 ? 0.2126 : 0.299;\n"
    "    highp float kb = standard == 2 ? 0.0722 : 0.114;\n"
    "    highp float kg = 1.0 - kr - kb;\n"
    "    highp float y = standard == 1 ? c.x : (c.x - 16.0 / 255.0) * (255.0 / 219.0);\n"
    "    highp float scale = standard == 1 ? 1.0 : 255.0 / 224.0;\n"
    "    highp float cb = (c.y - 128.0 / 255.0) * scale;\n"
    "    highp float cr = (c.z - 128.0 / 255.0) * scale;\n"
    "    return vec3(y + 2.0 * (1.0 - kr) * cr,\n"
    "                y - (2.0 * kb * (1.0 - kb) * cb + 2.0 * kr * (1.0 - kr) * cr) / kg,\n"
    "                y + 2.0 * (1.0 - kb) * cb);\n}\n";

// The same conversion on the CPU, in doubles, as the half floats llvmpipe
// stores; false when a channel lies so near a half float that float
// arithmetic may land on either side of it.
bool YuvToRgb(const uint8_t* yuv, uint32_t standard, uint16_t* rgb)
{
    const double kr = standard == 2 ? 0.2126 : 0.299;
    const double kb = standard == 2 ? 0.0722 : 0.114;
    const double kg = 1.0 - kr - kb;
    const double luma = yuv[0] / 255.0;
    const double y = standard == 1 ? luma : (luma - 16.0 / 255.0) * (255.0 / 219.0);
    const double scale = standard == 1 ? 1.0 : 255.0 / 224.0;
    const double cb = (yuv[1] / 255.0 - 128.0 / 255.0) * scale;
    const double cr = (yuv[2] / 255.0 - 128.0 / 255.0) * scale;
    const double channels[3] = {y + 2.0 * (1.0 - kr) * cr,
                                y - (2.0 * kb * (1.0 - kb) * cb + 2.0 * kr * (1.0 - kr) * cr) / kg,
                                y + 2.0 * (1.0 - kb) * cb};
    bool clear = true;
    for (uint32_t k = 0; k < 3; ++k) {
        clear = clear && HalfStepDistance(channels[k]) > 0.05;
        rgb[k] = HalfTowardZero(channels[k]);
    }
    return clear;
}

// A YUV source whose texels all convert clear of a rounding step.
Surface YuvSource(uint32_t seed)
{
    Surface s = Make(kRgba8, kW, kH, seed);
    for (size_t i = 0; i < s.data.size() / 4; ++i) {
        uint8_t* t = s.data.data() + 4 * i;
        for (uint32_t tries = 0;; ++tries) {
            uint16_t rgb[3];
            bool clear = true;
            for (uint32_t standard = 0; standard < 3; ++standard) {
                clear = clear && YuvToRgb(t, standard, rgb);
            }
            if (clear) {
                break;
            }
            t[tries % 3] = static_cast<uint8_t>(t[tries % 3] + 7);
        }
    }
    return s;
}

// The YUV clear writes its colour as the Y, U and V it is given; the YUV
// copy moves them unchanged with an alpha of one; the conversion turns
// them into RGB by each standard; the split by framebuffer fetch writes Y
// to the luma target and U and V to the chroma target, keeping the source.
TEST(LlvmpipePrograms, YuvProgramsClearCopyConvertAndSplit)
{
    std::vector<Case> cases;
    {
        Case c;
        c.name = "YUV clear";
        Generate(c.draw, CFRAME_BUILTIN_CLEAR_YUV, nullptr, 0);
        c.draw.fragment = Insert(c.draw.fragment, "#define yuv location = 0\n");
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        c.draw.colors = {{0, Make(kRgba8, kW, kH, 120)}};
        c.draw.uniforms = {Floats("color", 81.0F / 255.0F, 90.0F / 255.0F, 240.0F / 255.0F, 1.0F)};
        c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                    [](uint32_t, uint32_t, uint32_t, uint8_t* out) {
                                        const uint8_t texel[4] = {81, 90, 240, 255};
                                        memcpy(out, texel, 4);
                                    }));
        c.breaks = {{"fragColor = color;", "fragColor = color.zyxw;"}};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "YUV copy";
        Generate(c.draw, CFRAME_BUILTIN_COPY_YUV, nullptr, 0);
        c.draw.fragment = Insert(c.draw.fragment, std::string(kYuvSampler) + kUnnormalised);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        const Surface source = YuvSource(121);
        c.draw.sources = {{"yuv_sampler0", source}};
        c.draw.colors = {{0, Make(kRgba8, kW, kH, 122)}};
        c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                    [&source](uint32_t x, uint32_t y, uint32_t, uint8_t* out) {
                                        memcpy(out, Texel(source, x, y), 3);
                                        out[3] = 255;
                                    }));
        c.breaks = {{").rgb;", ").bgr;"}};
        cases.push_back(c);
    }
    for (uint32_t standard = 0; standard < CFRAME_BUILTIN_YUV_NAMES; ++standard) {
        Case c;
        c.name = std::string("YUV to RGB by ") + cframe_builtin_yuv_names[standard];
        cframe_builtin_key key = Key({{0, CFRAME_BUILTIN_CLASS_FLOAT}});
        key.targets[0].yuv_conversion = standard;
        Generate(c.draw, CFRAME_BUILTIN_YUV_TO_RGB, &key, 0);
        c.draw.fragment = Insert(c.draw.fragment, std::string(kYuvSampler) + kUnnormalised + kYuvConversion);
        Rect(c.draw, 2, 0, kW, kH - 2, 0, 2);
        const Surface source = YuvSource(130 + standard);
        c.draw.sources = {{"yuv_sampler0", source}};
        // A half-float target keeps the conversion's result but for its
        // last bits (llvmpipe's unorm rounding is not exactly to nearest).
        c.draw.colors = {{0, Make(kRgba16f, kW, kH, 133)}};
        c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                    [&source, standard](uint32_t x, uint32_t y, uint32_t, uint8_t* out) {
                                        uint16_t rgba[4] = {0, 0, 0, Half(1.0)};
                                        YuvToRgb(Texel(source, x - 2, y + 2), standard, rgba);

                                        memcpy(out, rgba, sizeof rgba);
                                    }));
        const std::string name = cframe_builtin_yuv_names[standard];
        c.breaks = {{"yuv_2_rgb( yuv, " + name + " )",
                     std::string("yuv_2_rgb( yuv, ") + cframe_builtin_yuv_names[(standard + 1) % 3] + " )"}};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "YUV split";
        Generate(c.draw, CFRAME_BUILTIN_SPLIT_YUV, nullptr, 0);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        c.draw.colors = {{0, Make(kRgba8, kW, kH, 140)}, {1, Make(kRgba8, kW, kH, 141)}, {2, Make(kRgba8, kW, kH, 142)}};
        const Surface& source = c.draw.colors[0].surface;
        c.expected.push_back(source.data);
        c.expected.push_back(Expect(c.draw.colors[1].surface, c.draw.rect,
                                    [&source](uint32_t x, uint32_t y, uint32_t, uint8_t* out) {
                                        out[0] = Texel(source, x, y)[0];
                                    }));
        c.expected.push_back(Expect(c.draw.colors[2].surface, c.draw.rect,
                                    [&source](uint32_t x, uint32_t y, uint32_t, uint8_t* out) {
                                        out[0] = Texel(source, x, y)[1];
                                        out[1] = Texel(source, x, y)[2];
                                    }));
        // The components the text leaves unwritten are undefined.
        const size_t bytes = source.data.size();
        // llvmpipe writes zeros for the source entry, an inout the text
        // reads but never assigns, and so it does when the fetched value is
        // written back explicitly: llvmpipe's fault, as the fetch keeps an
        // inout's value; the entry is not compared.
        c.masks = {std::vector<uint8_t>(bytes, 0), std::vector<uint8_t>(bytes, 0), std::vector<uint8_t>(bytes, 0)};
        for (size_t i = 0; i < bytes; i += 4) {
            c.masks[1][i] = 0xFF;
            c.masks[2][i] = c.masks[2][i + 1] = 0xFF;
        }
        c.breaks = {{"out_uv.g = out_Target0.b;", "out_uv.g = out_Target0.r;"}};
        cases.push_back(c);
    }
    TestSupport::Llvmpipe::ExpectCases(cases);
}

}  // namespace LlvmpipeProgramsTest
