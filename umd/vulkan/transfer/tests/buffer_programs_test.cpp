// The compute programs of buffer copies and fills: every text they make
// compiles through the system's glslangValidator and the driver's own
// SPIR-V conversion (checked by spirv-val), and their keys tell apart
// exactly what changes the text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "umd/utils/testsupport/spirv_tools.h"
#include "umd/vulkan/shader/compile/spv_binary.h"
#include "umd/vulkan/transfer/buffer_programs.h"

namespace BufferProgramsTest {

using Core::ShaderGenerator::CopyBuffer;
using Core::ShaderGenerator::FillBuffer;
using Core::ShaderGenerator::SourceBuilderInternal;

template <typename Gen>
std::string Text(Gen&& generator)
{
    SourceBuilderInternal<2048> builder(Core::HostMemAllocator{});
    EXPECT_EQ(generator.BuildComputeShader(builder), EC_SUCCESS);
    return builder.GetSource() != nullptr ? builder.GetSource() : "";
}

template <typename Gen>
std::string Key(Gen&& generator)
{
    char text[Core::INTERNAL_PIPELINE_KEY_SIZE] = {};
    EXPECT_TRUE(generator.GetPipelineKey(text, Core::ShaderGenerator::BufferProgramCreateInfo()));
    return text;
}

TEST(BufferPrograms, EveryTextCompilesAndValidates)
{
    const struct {
        const char* name;
        std::string glsl;
    } texts[] = {
        {"copy of words", Text(CopyBuffer(512, 1, 1, VK_FORMAT_R32_UINT))},
        {"copy of bytes", Text(CopyBuffer(512, 1, 1, VK_FORMAT_R8_UINT))},
        {"fill", Text(FillBuffer(512, 1, 1))},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(std::string(t.name) + ":\n" + t.glsl);
        ASSERT_FALSE(t.glsl.empty());
        EXPECT_NE(t.glsl.find("local_size_x = 512, local_size_y = 1, local_size_z = 1"), std::string::npos);
        const TestSupport::ToolVerdict tool = TestSupport::GlslangValidate(t.glsl, "comp");
        EXPECT_TRUE(tool.clean) << tool.output;
        Core::HostMemAllocator host;
        Core::ShaderGenerator::SpvBinary* binary =
            Core::ShaderGenerator::ConvertGlslToSpv(t.glsl.c_str(), GLSLANG_STAGE_COMPUTE, host);
        ASSERT_NE(binary, nullptr);
        const TestSupport::ToolVerdict valid = TestSupport::SpirvValidate(binary->GetCode(), binary->GetSize());
        EXPECT_TRUE(valid.clean) << valid.output;
        host.DeleteObject(binary);
    }
}

// The element type and the local sizes make different programs; every
// other format is a byte copy like R8_UINT.
TEST(BufferPrograms, KeysFollowTheElementAndTheLocalSize)
{
    const std::string words = Key(CopyBuffer(512, 1, 1, VK_FORMAT_R32_UINT));
    const std::string bytes = Key(CopyBuffer(512, 1, 1, VK_FORMAT_R8_UINT));
    const std::string wider = Key(CopyBuffer(256, 2, 1, VK_FORMAT_R32_UINT));
    const std::string fill = Key(FillBuffer(512, 1, 1));
    EXPECT_NE(words, bytes);
    EXPECT_NE(words, wider);
    EXPECT_NE(words, fill);
    EXPECT_NE(fill, Key(FillBuffer(512, 1, 2)));
    EXPECT_EQ(words, Key(CopyBuffer(512, 1, 1, VK_FORMAT_R32_UINT)));
    EXPECT_EQ(Text(CopyBuffer(512, 1, 1, VK_FORMAT_R8_UINT)), Text(CopyBuffer(512, 1, 1, VK_FORMAT_R16_UINT)));
}

}  // namespace BufferProgramsTest
