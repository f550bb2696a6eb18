// The subpass-shading stage's refusals of chunks it cannot build and the
// frame compute stage descriptor's layout.
#include <gtest/gtest.h>

#include <string>

#include "umd/desc/stage_desc.h"
#include "umd/vulkan/shader/subpass_shading_shader.h"
#include "umd/vulkan/shader/tests/stage_build.h"

namespace {

// Feeds the stage compute chunks it has to refuse and checks that Init leaves no trace, then pins
// the frame compute descriptor bit by bit. The load record collects pointers to locals: both
// encoders, the memory, the program and its flags, so these have to outlive each Init. The word
// lists and flags are shared by all cases, so a word left behind by one would also fail those
// after it.
TEST(SubpassShadingShaderTest, ChunksWithoutASizeAnExecutableOrAWholeGroupAreRefused)
{
    Core::HostMemAllocator host;
    Core::PipelineMemoryAllocator memory(host, nullptr);
    Utils::Vector<unsigned int> stageWords(host);
    Utils::Vector<unsigned int> stateWords(host);
    Core::CommandPayloads stageList(stageWords);
    Core::CommandPayloads stateList(stateWords);
    Core::PayloadEncoder<1, Core::CommandPayloads> stage(&stageList);
    Core::PayloadEncoder<1, Core::CommandPayloads> state(&stateList);
    Core::ProgramStageInfo program;
    Core::TsdInfo tsd;
    uint32_t flags = 0;
    Core::LoadSubpassShadingShaderInfo load;
    load.stageEncoder = &stage;
    load.stateEncoder = &state;
    load.memory = &memory;
    load.programInfo = &program;
    load.programFlags = &flags;
    load.tsd = &tsd;

    // The GLES flavour needs the declared size as much as Vulkan.
    StageTests::RefusedComputeChunks chunks("local size 0 x 8 x 1", {0, 8, 1});
    for (const auto& c : chunks.Cases()) {
        SCOPED_TRACE(c.name);
        cmpbe_chunk_DBS2 root{};
        root.compute = c.ccom;
        Core::SubpassShadingShader shader(host, Core::CompileDeviceFacts{}, Core::ApiMode::GLES);
        EXPECT_EQ(shader.Init(root, load), EC_FAILURE);
        // Zero words means that not even a group header was opened, so a refusal has to come
        // before the encoders are first used.
        EXPECT_EQ(stageWords.Size(), 0u);
        EXPECT_EQ(stateWords.Size(), 0u);
        EXPECT_EQ(flags, 0u);
    }
}

TEST(SubpassShadingShaderTest, TheFrameComputeDescriptorNamesItsWorkGroupWidth)
{
    // Width 8 is stored as 0, while 16 and 4 both give 1: the field is a single bit.
    EXPECT_EQ(Core::GetFcsWorkGroupSize(8), 0u);
    EXPECT_EQ(Core::GetFcsWorkGroupSize(16), 1u);
    EXPECT_EQ(Core::GetFcsWorkGroupSize(4), 1u);
    EXPECT_EQ(DescLayout::Fcsd::STATE_BASE_BIT, 24544u);
    // The slot is how many bits a write covers, which can exceed the field's width: SubtileMask is
    // 1 bit wide at bit 10, but writing it covers bits 10 to 15. IbCount then runs from 20 to 27
    // and the level from 28 to 31, which leaves Pc a whole word at 32.
    const struct {
        const char* name;
        unsigned bit;
        unsigned width;
        unsigned slot;
    } expected[] = {{"FcsOn", 0, 1, 1},
                    {"SimdMode", 1, 1, 1},
                    {"TotalSize", 2, 6, 6},
                    {"EnableFcsWorkGroupSize", 8, 1, 1},
                    {"FcsWorkGroupSize", 9, 1, 1},
                    {"SubtileMask", 10, 1, 6},
                    {"IbCount", 20, 8, 8},
                    {"DynamicProgramControlLevel", 28, 4, 4},
                    {"Pc", 32, 32, 32}};
    // Has to hold before the loop, which indexes both tables with one counter.
    ASSERT_EQ(std::size(DescLayout::Fcsd::kFields), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(std::string(DescLayout::Fcsd::kFields[i].name), expected[i].name);
        EXPECT_EQ(DescLayout::Fcsd::kFields[i].offset, expected[i].bit);
        EXPECT_EQ(DescLayout::Fcsd::kFields[i].width, expected[i].width);
        EXPECT_EQ(DescLayout::Fcsd::kFields[i].writeWidth, expected[i].slot);
    }
}

}  // namespace
