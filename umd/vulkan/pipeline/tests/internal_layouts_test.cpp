// The layouts and render-target descriptions of the driver's own programs,
// and the pipeline-state part of their keys.
#include <gtest/gtest.h>

#include <vulkan/vulkan_core.h>

#include <string>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/pipeline/internal_layouts.h"
#include "umd/vulkan/pipeline/internal_program_builder.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"

namespace InternalLayoutsTest {

using Core::ShaderGenerator::GetSubpassInfo;

// Compares what the internal-program helpers build with hand-written tables: a subpass description
// made from an output mask, pipeline layouts rendered as text by Describe, and the packed key word
// of the pipeline states. The layout tests route the makers through a counting allocator, so a
// destroyed or half-built layout must bring the live count back to zero. Each test stands alone,
// as gtest builds a new fixture, and with it a new counter, for every TEST_F.
TEST(InternalSubpassInfo, ColourSlotsUpToTheHighestAndTheMap)
{
    const Core::Format formats[8] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R32_UINT,
                                     VK_FORMAT_B8G8R8A8_SRGB,  VK_FORMAT_R8_UNORM,       VK_FORMAT_R8G8_UNORM,
                                     VK_FORMAT_R16_UINT,       VK_FORMAT_R32_SFLOAT};
    // Marks a shader output that goes to no colour attachment, such as slot 1 of the first case.
    constexpr uint8_t X = Core::SUBPASS_MAP_UNUSED;
    struct Case {
        const char* name;
        // Bits 0 to 7 select colour slots, bit 8 depth and bit 9 stencil. For 0b101 the highest
        // slot is 2, so three colour formats are expected although slot 1 stays unused in the map.
        uint32_t mask;
        // Caps the colour count: mask 0xFF with two formats gives two attachments, while the map
        // still names all eight outputs.
        uint32_t formatCount;
        Core::Format ds;
        uint32_t colors;
        // Mask and format agree on depth and stencil in each row, so the table does not tell which
        // of the two decides.
        bool depth;
        bool stencil;
        uint8_t map[8];
    } cases[] = {
        {"slots 0 and 2", 0b101, 8, 0, 3, false, false, {0, X, 2, X, X, X, X, X}},
        {"all eight slots, two formats", 0xFF, 2, 0, 2, false, false, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"depth and stencil only", 0x300, 0, VK_FORMAT_D24_UNORM_S8_UINT, 0, true, true, {X, X, X, X, X, X, X, X}},
        {"depth only", 0x100, 0, VK_FORMAT_D32_SFLOAT, 0, true, false, {X, X, X, X, X, X, X, X}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Core::SubpassInfo info = GetSubpassInfo(c.mask, c.formatCount == 0 ? nullptr : formats, c.formatCount,
                                                      c.ds, 0b11);
        EXPECT_EQ(info.colorAttachmentCount, c.colors);
        // All eight entries are read, not just the counted ones: a format past the count must be
        // 0, and slot 1 of the first case must keep its format even though no output maps to it.
        for (uint32_t i = 0; i < 8; ++i) {
            EXPECT_EQ(info.colorFormats[i], i < c.colors ? formats[i] : 0u) << i;
            EXPECT_EQ(info.attachmentMap.colorOutputMap[i], c.map[i]) << i;
        }
        EXPECT_EQ(info.depthStencilFormat, c.ds);
        EXPECT_EQ(info.hasDepth, c.depth);
        EXPECT_EQ(info.hasStencil, c.stencil);
        EXPECT_EQ(info.viewMask, 0b11u);
        EXPECT_EQ(info.sampleCount, 0u);
        EXPECT_EQ(info.subpassCount, 0u);
    }
}

class InternalLayouts : public testing::Test {
protected:
    // Every set of the layout with its bindings' types, set by set.
    static std::string Describe(const Core::PipelineLayout& layout)
    {
        // A set without a layout prints as "setN:;" because the null check ends the inner loop at
        // once, so the gap stays visible. Types print as their Vulkan numbers: a sampler is 0, a
        // sampled image 2, a storage buffer 7.
        std::string text;
        for (uint32_t set = 0; set < layout.GetSetLayoutCount(); ++set) {
            const Core::DescriptorSetLayout* setLayout = layout.GetDescriptorSetLayout(set);
            text += "set" + std::to_string(set) + ":";
            for (uint32_t b = 0; setLayout != nullptr && b < setLayout->GetBindingEntryCount(); ++b) {
                text += " " + std::to_string(setLayout->GetBindingType(b));
            }
            text += ";";
        }
        return text;
    }

    TestSupport::HostAllocator m_counter;
};

TEST_F(InternalLayouts, BindingSchemes)
{
    const Core::HostMemAllocator host = m_counter.Allocator();
    struct Case {
        const char* name;
        // Lambdas without captures convert to this plain function pointer, which lets makers with
        // different arguments share one table.
        Core::PipelineLayout* (*make)(const Core::HostMemAllocator&);
        const char* sets;
    } cases[] = {
        {"three sampled images and a sampler",
         [](const Core::HostMemAllocator& a) { return Core::ShaderGenerator::CreatePipelineLayout(a, 3); },
         "set0: 2 2 2;set1: 0;"},
        {"compute: texel buffer, sampler, storage buffer",
         [](const Core::HostMemAllocator& a) { return Core::ShaderGenerator::CreatePipelineLayout(a); },
         "set0: 4;set1: 0;set2: 7;"},
        {"binning: a uniform buffer and four storage buffers",
         [](const Core::HostMemAllocator& a) { return Core::ShaderGenerator::CreatePipelineLayoutForBuildBinning(a); },
         "set0: 6 7 7 7 7;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::PipelineLayout* layout = c.make(host);
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(Describe(*layout), c.sets);
        Core::ShaderGenerator::DestroyPipelineLayout(layout, host);
        // The count starts at zero in this fixture, so zero here means that the set layouts went
        // along with the pipeline layout. Checking inside the loop pins a leak to its case.
        EXPECT_EQ(m_counter.Live(), 0);
    }
    // Drops the requests logged by the makers above, which would otherwise show up in the
    // emptiness check.
    m_counter.ClearRequests();
    EXPECT_EQ(Core::ShaderGenerator::CreatePipelineLayoutForYuv(host, nullptr), nullptr);
    EXPECT_TRUE(m_counter.Requests().empty()) << "no allocation without a conversion sampler";
}

TEST_F(InternalLayouts, AnyFailedAllocationLeavesNothing)
{
    const Core::HostMemAllocator host = m_counter.Allocator();
    m_counter.ClearRequests();
    // Count the graphics maker's allocations, then fail each in turn: the
    // second set layout's failure deletes the first.
    Core::PipelineLayout* layout = Core::ShaderGenerator::CreatePipelineLayout(host, 3);
    ASSERT_NE(layout, nullptr);
    Core::ShaderGenerator::DestroyPipelineLayout(layout, host);
    // The log was cleared before the layout was made, so its size is the number of rounds needed
    // to reach each request once.
    const uint64_t requests = m_counter.Requests().size();
    // Without this bound an empty log would skip the loop and let the test pass with nothing
    // checked.
    ASSERT_GT(requests, 2u);
    for (uint64_t n = 1; n <= requests; ++n) {
        SCOPED_TRACE(n);
        // Clears the previous round's setting before request n is armed; n counts from 1.
        m_counter.FailNone();
        m_counter.FailOnly(n);
        EXPECT_EQ(Core::ShaderGenerator::CreatePipelineLayout(host, 3), nullptr);
        EXPECT_EQ(m_counter.Live(), 0);
    }
}

TEST(InternalProgramKey, PipelineStatePart)
{
    const Core::PipelineColorBlendAttachmentState attachments[2] = {{.colorWriteMask = 0xF},
                                                                     {.colorWriteMask = 0x5}};
    Core::PipelineColorBlendStateCreateInfo blend;
    blend.attachmentCount = 2;
    blend.attachments = attachments;
    blend.converted = 1;
    Core::PipelineMultisampleStateCreateInfo multisample = {};
    multisample.rasterizationSamples = 4;
    Core::PipelineDepthStencilStateCreateInfo depthStencil = {};
    depthStencil.stencilTestEnable = VK_TRUE;

    struct Case {
        const char* name;
        bool ms;
        bool cb;
        bool ds;
        // How far the cursor must have moved. The sample count takes three bits and depth-stencil
        // two, even when their states are null. Blend adds four for each write mask and one for
        // the flag, so 3 + 4 + 4 + 1 + 2 = 14; a null blend state adds none.
        uint32_t bits;
        // Fields are packed from bit 0 up, so those after the blend state shift with it: the
        // stencil bit sits at 4 without blend and at 13 with it. The last case comes to 0x4 + 0x78
        // + 0x280 + 0x800 + 0x2000 = 0x2AFC.
        uint64_t word;
    } cases[] = {
        {"no states: three and two zero bits", false, false, false, 5, 0},
        {"samples 4", true, false, false, 5, 4},
        {"two write masks and the flag", false, true, false, 14, (0xFULL << 3) | (0x5ULL << 7) | (1ULL << 11)},
        {"stencil test", false, false, true, 5, 1ULL << 4},
        {"all", true, true, true, 14, 4 | (0xFULL << 3) | (0x5ULL << 7) | (1ULL << 11) | (1ULL << 13)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::GraphicsPipelineCreateInfo info;
        info.pMultisampleState = c.ms ? &multisample : nullptr;
        info.pColorBlendState = c.cb ? &blend : nullptr;
        info.pDepthStencilState = c.ds ? &depthStencil : nullptr;
        Core::ShaderGenerator::ProgramKey key = {};
        // Advanced by the call. Starting at 0 puts the first field at the bottom of key[0].
        uint32_t cursor = 0;
        Core::ShaderGenerator::GetPipelineCreatInfoKey(key, info, cursor);
        EXPECT_EQ(cursor, c.bits);
        EXPECT_EQ(key[0], c.word);
    }
}

}  // namespace InternalLayoutsTest
