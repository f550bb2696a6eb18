// The graphics programs of attachment clears, image copies and tile
// readbacks: every variant of their texts compiles through the system's
// glslangValidator and the driver's own SPIR-V conversion (checked by
// spirv-val).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "umd/utils/testsupport/spirv_tools.h"
#include "umd/vulkan/shader/compile/spv_binary.h"
#include "umd/vulkan/transfer/attachment_clear.h"
#include "umd/vulkan/transfer/image_copy.h"
#include "umd/vulkan/transfer/readback_programs.h"

namespace ImageProgramsTest {

using Core::ShaderGenerator::SourceBuilderInternal;

// The texts one generator produced, copied into strings so that they outlive the builders that
// made them.
struct Stages {
    std::string name;
    std::string vertex;  // empty for a frame shader
    std::string fragment;
    uint32_t bindings;
};

template <typename Gen>
Stages Texts(const std::string& name, Gen&& generator)
{
    // The binding count starts at 0 and is passed by reference to the fragment build, so that
    // build has to run before anything reads it.
    Stages out{name, "", "", 0};
    SourceBuilderInternal<2048> fragment(Core::HostMemAllocator{});
    EXPECT_EQ(generator.BuildFragmentShader(fragment, out.bindings), EC_SUCCESS);
    // A null source becomes an empty string, since a std::string cannot be built from null.
    // ExpectCompiles then stops on the empty fragment text.
    out.fragment = fragment.GetSource() != nullptr ? fragment.GetSource() : "";
    // A frame shader has no vertex stage. Its vertex text stays empty, which is what the loop in
    // the test looks at before compiling one.
    if (!generator.IsFrameShader()) {
        SourceBuilderInternal<2048> vertex(Core::HostMemAllocator{});
        EXPECT_EQ(generator.BuildVertexShader(vertex), EC_SUCCESS);
        out.vertex = vertex.GetSource() != nullptr ? vertex.GetSource() : "";
    }
    return out;
}

// Puts one text through two independent compilers, then validates the SPIR-V of the driver's own.
// It returns void because the ASSERT macros leave the function with a plain return.
void ExpectCompiles(const std::string& glsl, const char* stage, glslang_stage_t glslangStage)
{
    SCOPED_TRACE(glsl);
    ASSERT_FALSE(glsl.empty());
    const TestSupport::ToolVerdict tool = TestSupport::GlslangValidate(glsl, stage);
    // An expectation and not an assertion, so the driver's conversion is still tried on a text
    // that glslangValidator refuses.
    EXPECT_TRUE(tool.clean) << tool.output;
    Core::HostMemAllocator host;
    Core::ShaderGenerator::SpvBinary* binary = Core::ShaderGenerator::ConvertGlslToSpv(glsl.c_str(), glslangStage, host);
    // Must stop here on failure: the next lines read the binary's code and size.
    ASSERT_NE(binary, nullptr);
    const TestSupport::ToolVerdict valid = TestSupport::SpirvValidate(binary->GetCode(), binary->GetSize());
    EXPECT_TRUE(valid.clean) << valid.output;
    // The binary goes back through the same allocator object that the conversion was given, after
    // the validator has read its code.
    host.DeleteObject(binary);
}

TEST(ImagePrograms, EveryTextCompilesAndValidates)
{
    using Core::ShaderGenerator::ClearAttachment;
    using Core::ShaderGenerator::CopyImage;
    using Core::ShaderGenerator::Readback;
    using Core::ShaderGenerator::YuvReadback;
    // Slots 0, 1, 3 and 7 hold formats and the others are 0. Mask 0x8B is binary 1000 1011, so it
    // selects exactly these four, which cover float, unsigned and signed outputs with gaps between
    // the slots.
    const Core::Format mixed[8] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32G32B32A32_UINT, 0,
                                   VK_FORMAT_R16G16B16A16_SINT, 0, 0, 0, VK_FORMAT_R16G16B16A16_SFLOAT};
    Readback::ExtraInfo stencil;
    stencil.stencilMode = Core::ShaderGenerator::READBACK_STENCIL_MODE;
    stencil.dsFormat = VK_FORMAT_D32_SFLOAT_S8_UINT;
    Readback::ExtraInfo layered;
    layered.layerCount = 3;
    layered.dsFormat = VK_FORMAT_D24_UNORM_S8_UINT;
    layered.resolveMask = 0;
    Readback::ExtraInfo multiview;
    multiview.viewMask = 3;
    multiview.resolveMask = 0;
    Readback::ExtraInfo fromSingle;
    fromSingle.msFromSingleSample = true;
    fromSingle.resolveMask = 0;
    Readback::ExtraInfo resolve;
    // Used twice below, with 4 and with 2 samples, so both resolve texts are compiled.
    resolve.resolveMask = 1;
    // In the readback masks bits 0 to 7 are colour slots, bit 8 is depth and bit 9 stencil: 0x18B
    // is the four colours of `mixed` plus depth, 0x200 is stencil alone.
    const std::vector<Stages> programs = {
        Texts("clear: three colours of three types", ClearAttachment(mixed, 0x8B, 0, 0, 1, false)),
        Texts("clear: layered with depth", ClearAttachment(mixed, 0x1, VK_FORMAT_D24_UNORM_S8_UINT, 0, 4, true)),
        Texts("clear: multiview", ClearAttachment(mixed, 0x2, 0, 3, 1, false)),
        Texts("clear: depth only", ClearAttachment(mixed, 0, VK_FORMAT_D32_SFLOAT, 0, 1, false)),
        Texts("copy: unorm", CopyImage(VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UINT, false, 1)),
        Texts("copy: float, 4 samples", CopyImage(VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT, false,
                                                  4)),
        Texts("copy: depth", CopyImage(VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT, false, 1)),
        Texts("copy: depth, 4 samples", CopyImage(VK_FORMAT_D16_UNORM, VK_FORMAT_D16_UNORM, false, 4)),
        Texts("copy: frame shader", CopyImage(VK_FORMAT_R8_UINT, VK_FORMAT_R8_UINT, true, 1)),
        Texts("readback: colours and depth", Readback(mixed, 1, 0x18B, false, &layered)),
        Texts("readback: stencil", Readback(mixed, 1, 0x200, false, &stencil)),
        Texts("readback: multiview", Readback(mixed, 4, 0x3, false, &multiview)),
        Texts("readback: 4 samples from single", Readback(mixed, 4, 0x103, false, &fromSingle)),
        Texts("readback: resolve", Readback(mixed, 4, 0x1, false, &resolve)),
        Texts("readback: resolve of 2", Readback(mixed, 2, 0x1, false, &resolve)),
        Texts("readback: frame shader", Readback(mixed, 1, 0x1, true, nullptr)),
        Texts("yuv readback", YuvReadback(mixed, 1, nullptr)),
    };
    for (const Stages& p : programs) {
        // Adds the variant's name to a failure, next to the text that ExpectCompiles traces.
        SCOPED_TRACE(p.name);
        ExpectCompiles(p.fragment, "frag", GLSLANG_STAGE_FRAGMENT);
        if (!p.vertex.empty()) {
            ExpectCompiles(p.vertex, "vert", GLSLANG_STAGE_VERTEX);
        }
    }
}

// What the key tells apart: the stencil pass from the colour pass, a
// layered clear from a single one, a multisampled copy from a plain one.
TEST(ImagePrograms, KeysFollowTheVariant)
{
    using Core::ShaderGenerator::ClearAttachment;
    using Core::ShaderGenerator::CopyImage;
    // Zeroed pipeline state shared by all keys here, so two keys can differ only through the
    // generator's own arguments.
    const Core::GraphicsPipelineCreateInfo none{};
    const auto key = [&](auto&& generator) {
        // Zero-filled, so the text ends at a zero byte. It is returned as a string because the
        // buffer dies with the call and the keys must compare by content.
        char text[Core::INTERNAL_PIPELINE_KEY_SIZE] = {};
        EXPECT_TRUE(generator.GetPipelineKey(text, none));
        return std::string(text);
    };
    const Core::Format formats[8] = {VK_FORMAT_R8G8B8A8_UNORM};
    EXPECT_NE(key(ClearAttachment(formats, 1, 0, 0, 1, false)), key(ClearAttachment(formats, 1, 0, 0, 2, false)));
    EXPECT_NE(key(ClearAttachment(formats, 1, 0, 0, 1, false)),
              key(ClearAttachment(formats, 1, VK_FORMAT_D16_UNORM, 0, 1, false)));
    // Two generators built separately from equal arguments must agree, or a repeated clear would
    // never find the program it made before.
    EXPECT_EQ(key(ClearAttachment(formats, 1, 0, 0, 1, false)), key(ClearAttachment(formats, 1, 0, 0, 1, false)));
    EXPECT_NE(key(CopyImage(VK_FORMAT_R8_UINT, VK_FORMAT_R8_UINT, false, 1)),
              key(CopyImage(VK_FORMAT_R8_UINT, VK_FORMAT_R8_UINT, false, 4)));
    // Only the second format changes, from UINT to SINT of the same size, so the key has to carry
    // more than the texel size.
    EXPECT_NE(key(CopyImage(VK_FORMAT_R8_UINT, VK_FORMAT_R8_UINT, false, 1)),
              key(CopyImage(VK_FORMAT_R8_UINT, VK_FORMAT_R8_SINT, false, 1)));
}

}  // namespace ImageProgramsTest
