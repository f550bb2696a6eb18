// The vertex program of the GLES 1.1 draw-texture commands, the one text
// the fixed function writes as GLSL, run on Mesa's llvmpipe exactly as the
// generator hands it to the compiler: its position and one unit's
// texture coordinates at the locations the draw binds, its coordinate
// varying of four components and its fog distance of zero read back
// through a fragment stage of the harness (the fixed-function fragment
// program, which the compiler builds from a key and not from GLSL, is
// no text to run).  The coordinates count pixels, so that each fragment
// reads exact values; each case also runs the text broken on purpose and
// must then see other values.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gles/cstate/objects/gles_vertex_array.h"
#include "gles/fixed/gles_fixed_program.h"
#include "platform/compiler/cmpbe_test_hooks.h"
#include "umd/utils/testsupport/llvmpipe_draws.h"

namespace LlvmpipeDrawTextureTest {

using TestSupport::Llvmpipe::Case;
using TestSupport::Llvmpipe::Draw;
using TestSupport::Llvmpipe::kRgba32f;

constexpr uint32_t kW = 16;
constexpr uint32_t kH = 8;

// The text the generator compiles for the key, and the inputs it reads.
std::string DrawTextureText(const gles_fixed_vertex_key& key, uint32_t& mask)
{
    CmpbeTestRecording recording;
    uint32_t size = 0;
    void* binary = gles_fixed_vertex_source(&key, &size, &mask);
    EXPECT_NE(binary, nullptr);
    free(binary);
    if (cmpbe_test_record_call_count() != 1) {
        ADD_FAILURE() << "the generator made " << cmpbe_test_record_call_count() << " compile calls";
        return "";
    }
    const cmpbe_test_stage& stage = cmpbe_test_record_call(0)->stages[0];
    return std::string(reinterpret_cast<const char*>(stage.source));
}

TEST(LlvmpipeDrawTexture, TheVertexProgramPassesPositionAndCoordinates)
{
    const struct {
        const char* name;
        uint32_t unit;
        bool fog;
    } rows[] = {{"unit 0 with fog", 0, true}, {"unit 2", 2, false}};
    std::vector<Case> cases;
    for (const auto& row : rows) {
        Case c;
        c.name = row.name;
        const gles_fixed_vertex_key key = {{kGlesVkDrawTexture | (row.fog ? kGlesVkFog : 0u), 1u << row.unit}};
        uint32_t mask = 0;
        c.draw.vertex = DrawTextureText(key, mask);
        ASSERT_FALSE(c.draw.vertex.empty());
        // The draw binds the position and the unit's coordinates where the
        // generator's locations put them.
        const uint32_t slot = GLES_ES1_TEXCOORD0 + row.unit;
        ASSERT_EQ(gles_fixed_drawtex_location(mask, GLES_ES1_POSITION), 0);
        ASSERT_EQ(gles_fixed_drawtex_location(mask, slot), 1);
        const std::string unit = std::to_string(row.unit);
        c.draw.attributes[0] = "attr_Position";
        c.draw.attributes[1] = "attr_TexCoord" + unit;
        c.draw.fragment = "precision highp float;\nvarying vec4 var_TexCoord" + unit + ";\n" +
                          (row.fog ? "varying float var_FogDist;\n" : "") + "void main()\n{\n    gl_FragColor = var_TexCoord" +
                          unit + (row.fog ? " + vec4(0.0, 0.0, var_FogDist, 0.0)" : "") + ";\n}\n";
        c.draw.width = kW;
        c.draw.height = kH;
        const float rect[4] = {0, 0, kW, kH};
        memcpy(c.draw.rect, rect, sizeof rect);
        for (uint32_t corner = 0; corner < 4; ++corner) {
            c.draw.tex[corner][0] = (corner & 1) != 0 ? static_cast<float>(kW) : 0.0F;
            c.draw.tex[corner][1] = (corner & 2) != 0 ? static_cast<float>(kH) : 0.0F;
        }
        TestSupport::Llvmpipe::Surface target;
        target.format = kRgba32f;
        target.width = kW;
        target.height = kH;
        target.data.assign(target.Bytes(), 0);
        c.draw.colors.push_back({0, target});
        // Each pixel's centre: (x + 0.5, y + 0.5, 0, 1).
        std::vector<uint8_t> expected(target.Bytes());
        for (uint32_t y = 0; y < kH; ++y) {
            for (uint32_t x = 0; x < kW; ++x) {
                const float texel[4] = {static_cast<float>(x) + 0.5F, static_cast<float>(y) + 0.5F, 0.0F, 1.0F};
                memcpy(&expected[(size_t{y} * kW + x) * sizeof texel], texel, sizeof texel);
            }
        }
        c.expected.push_back(expected);
        c.breaks = {{"vec4(attr_TexCoord" + unit + ", 0.0, 1.0)", "vec4(attr_TexCoord" + unit + ", 0.0, 0.5)", true},
                    {"gl_Position = attr_Position;", "gl_Position = attr_Position.yxzw;", true}};
        if (row.fog) {
            c.breaks.push_back({"var_FogDist = 0.0;", "var_FogDist = 0.25;", true});
        }
        cases.push_back(c);
    }
    TestSupport::Llvmpipe::ExpectCases(cases);
}

}  // namespace LlvmpipeDrawTextureTest
