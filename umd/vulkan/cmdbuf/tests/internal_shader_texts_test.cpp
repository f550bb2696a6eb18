// Every internal shader text this layer generates, in every variant its
// key tells apart, through the system's glslangValidator and spirv-val, and
// through the driver's own SPIR-V conversion checked by spirv-val.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "umd/utils/testsupport/spirv_tools.h"
#include "umd/vulkan/cmdbuf/dummy_program.h"

namespace InternalShaderTextsTest {

using Core::ShaderGenerator::Dummy;
using Core::ShaderGenerator::SourceBuilderInternal;

// Gathers generated GLSL texts with their stage and puts each through two checks: the external
// GLSL validator, and the driver's own conversion to SPIR-V followed by the SPIR-V validator. The
// texts are collected first as owned strings, so they outlive the builders that produced them.
struct Text {
    std::string name;
    std::string glsl;
    glslang_stage_t stage;
};

// The generators' own members are reached as the program builder reaches
// them.
class DummyTexts : public Dummy {
public:
    using Dummy::Dummy;
    void Collect(const std::string& name, std::vector<Text>& out)
    {
        SourceBuilderInternal<2048> builder(Core::HostMemAllocator{});
        // A value the generator would not produce, so the check for 0 shows that the count was
        // really written.
        uint32_t bindings = 99;
        EXPECT_EQ(BuildFragmentShader(builder, bindings), EC_SUCCESS);
        EXPECT_EQ(bindings, 0u);
        // The source is copied into a string here, before the same builder is used again for the
        // vertex shader.
        out.push_back({name + " fragment", builder.GetSource(), GLSLANG_STAGE_FRAGMENT});
        EXPECT_EQ(BuildVertexShader(builder), EC_SUCCESS);
        out.push_back({name + " vertex", builder.GetSource(), GLSLANG_STAGE_VERTEX});
    }
};

std::vector<Text> AllTexts()
{
    std::vector<Text> texts;
    // Sizes 0, 2, 3 and 4 give four vertex texts; with two texts from each of the four dummy
    // variants below, the list holds twelve.
    for (uint32_t size = 0; size <= 4; ++size) {
        if (size == 1) {
            continue;  // a one-component coordinate is a float, not a vector
        }
        SourceBuilderInternal<2048> builder(Core::HostMemAllocator{});
        (void)Core::ShaderGenerator::BuildVertexShaderInternal({size, size != 0}, builder);
        texts.push_back({"common vertex, texcoord " + std::to_string(size), builder.GetSource(),
                         GLSLANG_STAGE_VERTEX});
    }
    // View mask 0b11 stands for two views, while the layered variant has three layers and no mask,
    // so the two ways of covering several layers are generated separately.
    struct Variant {
        const char* name;
        Dummy::Type type;
        uint32_t viewMask;
        uint32_t layers;
    } variants[] = {
        {"dummy plain", Dummy::TYPE_PLAIN, 0, 1},
        {"dummy barrier", Dummy::TYPE_PIPELINE_BARRIER, 0, 1},
        {"dummy multiview barrier", Dummy::TYPE_PIPELINE_BARRIER, 0b11, 1},
        {"dummy layered barrier", Dummy::TYPE_PIPELINE_BARRIER, 0, 3},
    };
    for (const Variant& v : variants) {
        DummyTexts(v.type, v.viewMask, v.layers).Collect(v.name, texts);
    }
    return texts;
}

TEST(InternalShaderTexts, GlslangValidatorAndSpirvValAcceptEveryText)
{
    for (const Text& text : AllTexts()) {
        SCOPED_TRACE(text.name + ":\n" + text.glsl);
        const char* stage = text.stage == GLSLANG_STAGE_VERTEX ? "vert" : "frag";
        // A rejection here does not stop the loop, so the driver's conversion is still tried on
        // the same text.
        const TestSupport::ToolVerdict tool = TestSupport::GlslangValidate(text.glsl, stage);
        EXPECT_TRUE(tool.clean) << tool.output;

        Core::HostMemAllocator host;
        Core::ShaderGenerator::SpvBinary* binary =
            Core::ShaderGenerator::ConvertGlslToSpv(text.glsl.c_str(), text.stage, host);
        // A failed conversion ends the whole test, because the validation below dereferences the
        // binary.
        ASSERT_NE(binary, nullptr);
        const TestSupport::ToolVerdict valid = TestSupport::SpirvValidate(binary->GetCode(), binary->GetSize());
        EXPECT_TRUE(valid.clean) << valid.output;
        // The binary goes back to the allocator that was handed to the conversion, after the
        // validator has read its code.
        host.DeleteObject(binary);
    }
}

}  // namespace InternalShaderTextsTest
