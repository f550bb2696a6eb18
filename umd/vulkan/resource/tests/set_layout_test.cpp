// Descriptor-set layouts: the binding table and the byte plan of set memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/resource/sampler.h"

namespace {

using Core::DescriptorSetLayout;
using Core::DescriptorSetLayoutBindingInfo;
using Core::NO_INDEX;

// The flag of a binding whose element count is settled when a set is allocated, not when the
// layout is created. Queries on such a layout therefore take the allocated count as an argument.
constexpr uint32_t kVariable = VK_DESCRIPTOR_BINDING_VARIABLE_DESCRIPTOR_COUNT_BIT;

// The arrays behind one create info. Either flags is empty or it holds one entry per binding in
// the same order, as Make passes its size and data on beside the bindings.
struct LayoutShape {
    std::vector<DescriptorSetLayoutBindingInfo> bindings;
    std::vector<uint32_t> flags;
};

// The type numbers follow VkDescriptorType up to 9: 0 sampler, 1 combined image sampler, 2 sampled
// image, 3 storage image, 6 uniform buffer, 8 and 9 the dynamic buffers. Type 11 is the inline
// uniform block, whose count is a number of bytes, not of elements.
DescriptorSetLayoutBindingInfo B(uint32_t binding, Core::DescriptorTypeIndex type, uint32_t count,
                                 const Core::Sampler* const* samplers = nullptr)
{
    return {binding, type, count, VK_SHADER_STAGE_ALL, samplers};
}

// Builds layouts through a counting host allocator and keeps them until TearDown, so each test
// also checks that destroying its layouts gives back all their memory. m_allocator is declared
// before m_layouts and so outlives it, because a layout frees through it.
class SetLayoutTest : public testing::Test {
protected:
    void TearDown() override
    {
        // The layouts must go before the count is read; while they live, their tables still count
        // as live allocations.
        m_layouts.clear();
        EXPECT_EQ(m_allocator.LiveCount(), 0u);
    }
    // The reference stays valid across later calls: the vector holds pointers, so when it grows it
    // moves those and not the layouts. A shape passed as a temporary is gone once the calling
    // statement ends, so the queries that follow cannot depend on its arrays.
    DescriptorSetLayout& Make(const LayoutShape& shape)
    {
        // Lives on the stack and is reached through a pointer in info, so it must stay in scope
        // until Init returns.
        Core::DescriptorSetLayoutBindingFlagsCreateInfo flags{static_cast<uint32_t>(shape.flags.size()),
                                                              shape.flags.data()};
        const Core::DescriptorSetLayoutCreateInfo info{0, static_cast<uint32_t>(shape.bindings.size()),
                                                       shape.bindings.data(),
                                                       shape.flags.empty() ? nullptr : &flags};
        m_layouts.emplace_back(std::make_unique<DescriptorSetLayout>());
        // EXPECT rather than ASSERT, since a gtest ASSERT needs a function that returns void.
        // After a failure the caller still gets the layout, and its own checks run on it.
        EXPECT_EQ(m_layouts.back()->Init(&info, Allocator()), EC_SUCCESS);
        return *m_layouts.back();
    }
    Core::HostMemAllocator Allocator()
    {
        return Core::HostMemAllocator(m_allocator.callbacks.pUserData, m_allocator.callbacks.pfnAllocation,
                                      m_allocator.callbacks.pfnFree, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    }

    TestSupport::HostAllocator m_allocator;
    std::vector<std::unique_ptr<DescriptorSetLayout>> m_layouts;
};

// The plan by bytes: sampler 0-15, texture 128-159, then the uniform region from 256 with the
// pointer to the extra area at 256-271 and the UBO at 272-287. The 72-byte record fills 288-359,
// and the end is rounded up to a multiple of 128, giving 384.
TEST_F(SetLayoutTest, WorkedExampleOfOneCombinedSamplerAndOneUniformBuffer)
{
    const DescriptorSetLayout& layout = Make({{B(0, 1, 1), B(1, 6, 1)}, {}});
    // Two entries for bindings 0 and 1, plus a third for the sampler half of the combined binding.
    // That half is then addressed as binding 2 with type 0, while the texture half stays at
    // binding 0 with type 1.
    EXPECT_EQ(layout.GetBindingEntryCount(), 3u);
    EXPECT_EQ(layout.GetCombineSeparateBindingIndex(0), 2u);
    EXPECT_EQ(layout.GetBindingType(2), Core::DESCRIPTOR_INDEX_SAMPLER);
    uint32_t variable = 0;
    // The count goes in by reference and may be rewritten by the call, so it has to be a variable
    // and not a literal.
    EXPECT_EQ(layout.GetMemorySize(variable, false), 384u);
    EXPECT_EQ(layout.GetBindingBaseMemoryOffset(0, 2, 0, false), 0u);     // sampler
    EXPECT_EQ(layout.GetBindingBaseMemoryOffset(1, 0, 0, false), 128u);   // Tsharp
    EXPECT_EQ(layout.GetBindingExtraMemoryOffset(1, 0, 0, 0), 288u);      // its 72-byte record
    // This index counts 16-byte slots, so slot 16 is byte 256, the first slot of the uniform
    // region.
    EXPECT_EQ(layout.GetExtraDescriptorIndex(1, 0) * 16, 256u);           // the pointer to it
    EXPECT_EQ(layout.GetBindingBaseMemoryOffset(6, 1, 0, false), 272u);   // the UBO
    // Memory indices count in descriptors of the binding's own class: the UBO is 272 / 16 = 17,
    // the texture 128 / 32 = 4.
    EXPECT_EQ(layout.GetBindingMemoryIndex(1), 17u);
    EXPECT_EQ(layout.GetBindingMemoryIndex(0), 4u);
    EXPECT_EQ(layout.GetCombineSeparateLocation(0), 0u);
    EXPECT_EQ(layout.GetExtraMemoryHeadOffset(0), 288u);
    EXPECT_EQ(layout.GetExtraMemorySize(0), 72u);
    EXPECT_EQ(layout.GetDefaultSamplerLocation(), 0u);
    EXPECT_EQ(layout.GetTextureExtraLocation(), 16u);
    EXPECT_EQ(layout.GetImageExtraLocation(), NO_INDEX);
    // The expanded form doubles the set.
    EXPECT_EQ(layout.GetMemorySize(variable, true), 768u);
}

// Checks sizes and entry counts over several shapes, and that binding numbers left out of the
// create info stay invalid and empty.
TEST_F(SetLayoutTest, TableOfLayouts)
{
    struct Case {
        const char* name;
        LayoutShape shape;
        uint32_t variableCount;
        uint32_t memorySize;
        // The highest binding number plus one, plus one entry for each combined sampler binding:
        // bindings 0 to 2 of type 1 give 3 + 3 = 6, and a lone binding 4 gives 5.
        uint32_t entries;
    };
    // For the three combined samplers the textures end at 224, the extra pointer fills 256-271,
    // and three 72-byte records end at 488, which rounds up to 512. The variable case has 11
    // storage images from 128 to 479 and 11 records of 16 bytes to 655, which rounds up to 768.
    const Case cases[] = {
        {"no bindings", {{}, {}}, 0, 0, 0},
        {"three combined samplers", {{B(0, 1, 1), B(1, 1, 1), B(2, 1, 1)}, {}}, 0, 512, 6},
        {"sampled images only: default sampler slot", {{B(0, 2, 2)}, {}}, 0, 512, 1},
        {"constant buffers only", {{B(0, 6, 9)}, {}}, 0, 256, 1},
        {"gaps keep type 13", {{B(4, 7, 1)}, {}}, 0, 256, 5},
        {"variable storage images of 100 allocated with 10",
         {{B(0, 3, 1), B(1, 3, 100)}, {0, kVariable}}, 10, 768, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DescriptorSetLayout& layout = Make(c.shape);
        uint32_t variable = c.variableCount;
        EXPECT_EQ(layout.GetMemorySize(variable, false), c.memorySize);
        EXPECT_EQ(layout.GetBindingEntryCount(), c.entries);
        // With no bindings this stays 0, which does no harm as the entry count is 0 too and the
        // loop below does not run.
        uint32_t highest = 0;
        for (const auto& b : c.shape.bindings) {
            highest = b.binding > highest ? b.binding : highest;
        }
        for (uint32_t i = 0; i < layout.GetBindingEntryCount(); ++i) {
            bool listed = i > highest;  // separate sampler entries
            for (const auto& b : c.shape.bindings) {
                listed = listed || b.binding == i;
            }
            // In the case with binding 4 alone, entries 0 to 3 reach this point. They exist
            // because the table is indexed directly by binding number.
            if (!listed) {
                EXPECT_EQ(layout.GetBindingType(i), Core::DESCRIPTOR_INDEX_INVALID) << "entry " << i;
                EXPECT_EQ(layout.GetBinding(i).GetBindingCount(), 0u) << "entry " << i;
            }
        }
    }
}

// The plan alone, filled as a set layout fills it: per-class counts, the
// variable binding, then Build. Classes: 0 sampler, 1 texture, 2 storage,
// 3 acceleration structure, 4 constant buffer.
TEST(SetLayoutPlanTest, TableOfPlans)
{
    constexpr uint32_t NONE = NO_INDEX;
    using enum Core::ApiMode;
    // The start of one class's descriptors, in bytes and in descriptors of that class. The index
    // is the offset divided by 16 for samplers and constant buffers and by 32 for textures and
    // storage: 272 / 16 = 17, 128 / 32 = 4. A class without a region of its own reads 0 and 0.
    struct Region {
        uint32_t offset;
        uint32_t baseIndex;
    };
    struct Case {
        const char* name;
        // The fixed descriptors of each class, without the variable ones, which come from
        // variableMax and variableCount.
        uint32_t counts[Core::DESCRIPTOR_TYPE_COUNT];
        Core::DescriptorType variableType;  // DESCRIPTOR_TYPE_NONE: no variable binding
        uint32_t variableMax;
        bool variableInlineBlock;
        uint32_t variableCount;  // what the set is allocated with
        // NONE and 0 differ. With NONE the set ends after the extra area, rounded up to 128. With
        // 0 there is a block region, so a variable block of 20 bytes adds 32 to the 128-byte
        // descriptor area and gives 160.
        uint32_t inlineBytes;    // fixed inline-uniform bytes, NONE without blocks
        Core::ApiMode apiMode;
        // Expected.
        Region regions[Core::DESCRIPTOR_TYPE_COUNT];
        // Relative to the start of the extra area, not to the set. Each row has records of one
        // class at most, so both values are 0 throughout.
        uint32_t extraOffset[2];  // textures, storage
        // Queried with a variable count of 0, so these hold the fixed records alone: 16 bytes for
        // the one fixed storage image, even in the row that allocates ten more.
        uint32_t extraSize[2];
        // A slot index into set memory in units of 16 bytes: 16 means byte 256. NONE means no
        // class needs the pointer.
        uint32_t textureExtraLocation;
        uint32_t imageExtraLocation;
        // A sampler index. It reads 0 also where no slot is kept, as with constant buffers alone,
        // whose own region starts at byte 0.
        uint32_t defaultSamplerLocation;
        // The end of the fixed descriptors, before the variable ones and the extra records are
        // added.
        uint32_t descriptorArea;
        uint32_t variableDescriptorBytes;
        uint32_t variableExtraBytes;
        // The descriptor area plus the variable descriptors: with ten variable storage images it
        // is 160 + 320 = 480.
        uint32_t extraMemoryOffset;
        // Fixed and variable records together, 16 + 160 = 176 bytes for one fixed and ten variable
        // storage images.
        uint32_t extraMemorySize;
        uint32_t memorySize;
        uint32_t variableInlineBytes;
        uint32_t inlineOffset;
    };
    const Case cases[] = {
        // Samplers 0-47, textures 128-223, one constant-buffer descriptor at
        // 256 pointing at the 216-byte texture extra area from 272.
        {"three combined image samplers", {3, 3, 0, 0, 0}, Core::DESCRIPTOR_TYPE_NONE, 0, false, 0, NONE, VULKAN,
         {{0, 0}, {128, 4}, {0, 0}, {0, 0}, {0, 0}}, {0, 0}, {216, 0}, 16, NONE, 0, 272, 0, 0, 272, 216, 512, 0,
         512},
        {"textures without samplers take the default-sampler slot", {0, 2, 0, 0, 0}, Core::DESCRIPTOR_TYPE_NONE, 0,
         false, 0, NONE, VULKAN, {{0, 0}, {128, 4}, {0, 0}, {0, 0}, {0, 0}}, {0, 0}, {144, 0}, 16, NONE, 0, 272, 0, 0,
         272, 144, 512, 0, 512},
        {"constant buffers alone", {0, 0, 0, 0, 9}, Core::DESCRIPTOR_TYPE_NONE, 0, false, 0, NONE, VULKAN,
         {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, {0, 0}, {0, 0}, NONE, NONE, 0, 144, 0, 0, 144, 0, 256, 0, 256},
        // The ten variable descriptors follow the fixed one (128-159) at
        // 160-479, their records the fixed record (480-495) at 496-655.
        {"variable storage images, 100 declared, 10 allocated", {0, 0, 1, 0, 0}, Core::DESCRIPTOR_TYPE_IMAGE, 100,
         false, 10, NONE, VULKAN, {{0, 0}, {0, 0}, {128, 4}, {0, 0}, {0, 0}}, {0, 0}, {0, 16}, NONE, 0, 0, 160, 320, 160,
         480, 176, 768, 0, 768},
        {"the same allocated with none", {0, 0, 1, 0, 0}, Core::DESCRIPTOR_TYPE_IMAGE, 100, false, 0, NONE, VULKAN,
         {{0, 0}, {0, 0}, {128, 4}, {0, 0}, {0, 0}}, {0, 0}, {0, 16}, NONE, 0, 0, 160, 0, 0, 160, 16, 256, 0, 256},
        // One constant-buffer descriptor for the block; 20 bytes of
        // variable data take 32 after the 128-byte end.
        {"variable inline block of 20 bytes", {0, 0, 0, 0, 1}, Core::DESCRIPTOR_TYPE_UNIFORM, 64, true, 20, 0, VULKAN,
         {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, {0, 0}, {0, 0}, NONE, NONE, 0, 16, 0, 0, 16, 0, 160, 32, 128},
        // The variable class goes last; for constant buffers its extra
        // pointer (index 16) still comes first, then the fixed buffer.
        {"variable constant buffers after the textures", {0, 2, 0, 0, 1}, Core::DESCRIPTOR_TYPE_UNIFORM, 8, false, 3,
         NONE, VULKAN, {{0, 0}, {128, 4}, {0, 0}, {0, 0}, {272, 17}}, {0, 0}, {144, 0}, 16, NONE, 0, 288, 48, 0, 336,
         144, 512, 0, 512},
        // The slot at 0 is reserved; the sampler region (and so the
        // default-sampler location) follows on the next 128 bytes.
        {"variable samplers", {0, 0, 0, 0, 0}, Core::DESCRIPTOR_TYPE_SAMPLER, 4, false, 4, NONE, VULKAN,
         {{128, 8}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, {0, 0}, {0, 0}, NONE, NONE, 8, 128, 64, 0, 192, 0, 256, 0, 256},
        {"GLES flavour: the descriptor area alone", {3, 3, 0, 0, 0}, Core::DESCRIPTOR_TYPE_NONE, 0, false, 0, NONE, GLES,
         {{0, 0}, {128, 4}, {0, 0}, {0, 0}, {0, 0}}, {0, 0}, {216, 0}, 16, NONE, 0, 272, 0, 0, 272, 216, 272, 0,
         272},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::SetLayout plan;
        // The calls have a fixed order: Init with the mode, then the counts and the variable
        // binding, then Build, and the queries last, as the offsets come out of Build.
        plan.Init(c.apiMode);
        if (c.variableType != Core::DESCRIPTOR_TYPE_NONE) {
            // Fixed descriptors of the variable class are counted before
            // the variable binding marks it.
            plan.AddPerTypeCount(c.variableType, c.counts[c.variableType]);
            plan.SetVariableDescriptor(c.variableType, c.variableMax, c.variableInlineBlock);
            // One descriptor per variable element, in line with the expected sizes: ten storage
            // images take 10 * 32 = 320 bytes.
            plan.SetPerTypeVariableYuvNum(1);
        }
        for (uint32_t t = 0; t < Core::DESCRIPTOR_TYPE_COUNT; ++t) {
            // The variable class was counted above before it was marked; adding it again here
            // would count its fixed descriptors twice.
            if (t != c.variableType) {
                plan.AddPerTypeCount(static_cast<Core::DescriptorType>(t), c.counts[t]);
            }
        }
        plan.Build();
        const uint32_t v = c.variableCount;
        for (uint32_t t = 0; t < Core::DESCRIPTOR_TYPE_COUNT; ++t) {
            const auto type = static_cast<Core::DescriptorType>(t);
            EXPECT_EQ(plan.GetPerTypeBaseMemoryOffset(type), c.regions[t].offset) << "class " << t;
            EXPECT_EQ(plan.GetPerTypeBaseIndex(type), c.regions[t].baseIndex) << "class " << t;
        }
        EXPECT_EQ(plan.GetExtraOffset(Core::DESCRIPTOR_TYPE_TEXTURE), c.extraOffset[0]);
        EXPECT_EQ(plan.GetExtraOffset(Core::DESCRIPTOR_TYPE_IMAGE), c.extraOffset[1]);
        EXPECT_EQ(plan.GetExtraSize(Core::DESCRIPTOR_TYPE_TEXTURE, 0), c.extraSize[0]);
        EXPECT_EQ(plan.GetExtraSize(Core::DESCRIPTOR_TYPE_IMAGE, 0), c.extraSize[1]);
        EXPECT_EQ(plan.GetTextureExtraLocation(), c.textureExtraLocation);
        EXPECT_EQ(plan.GetImageExtraLocation(), c.imageExtraLocation);
        EXPECT_EQ(plan.GetDefaultSamplerLocation(), c.defaultSamplerLocation);
        EXPECT_EQ(plan.GetTotal(), c.descriptorArea);
        EXPECT_EQ(plan.GetVariableDescriptorSize(v), c.variableDescriptorBytes);
        EXPECT_EQ(plan.GetVariableDescriptorExtraSize(v), c.variableExtraBytes);
        EXPECT_EQ(plan.GetExtraMemoryOffset(v), c.extraMemoryOffset);
        EXPECT_EQ(plan.GetExtraMemorySize(v), c.extraMemorySize);
        EXPECT_EQ(plan.GetMemorySize(v, c.inlineBytes), c.memorySize);
        EXPECT_EQ(plan.GetVariableIubSize(v), c.variableInlineBytes);
        // Where there are no blocks, the expected offset is the full size of the set, such as 512.
        // With the variable block it is the 16-byte descriptor area rounded up to 128. The GLES
        // row is not compared.
        if (c.apiMode == Core::ApiMode::VULKAN) {
            EXPECT_EQ(plan.GetIubMemoryOffset(v), c.inlineOffset);
        }
    }
}

// With no sampler in the set, the textures still start at 128, because the first region holds the
// default sampler. Adding a real sampler takes that region over and leaves the texture offset as
// it was.
TEST_F(SetLayoutTest, SampledImagesAloneStartAfterTheDefaultSamplerSlot)
{
    const DescriptorSetLayout& only = Make({{B(0, 2, 1)}, {}});
    EXPECT_EQ(only.GetBindingBaseMemoryOffset(2, 0, 0, false), 128u);
    EXPECT_EQ(only.GetBindingMemoryIndex(0), 4u);
    EXPECT_EQ(only.GetDefaultSamplerLocation(), 0u);
    const DescriptorSetLayout& withSampler = Make({{B(0, 0, 1), B(1, 2, 1)}, {}});
    EXPECT_EQ(withSampler.GetBindingBaseMemoryOffset(0, 0, 0, false), 0u);
    EXPECT_EQ(withSampler.GetBindingBaseMemoryOffset(2, 1, 0, false), 128u);
    // The texture ends at 160; the uniform region opens at 256 with the
    // pointer to its extra record.
    EXPECT_EQ(withSampler.GetSetLayout().GetTotal(), 272u);
}

// The extra entries start after the highest binding number, here at 6, and are handed out in the
// order the create info lists the combined bindings, not by binding number. Swapping the two
// bindings therefore swaps entries 6 and 7.
TEST_F(SetLayoutTest, CombinedSamplersGetSeparateEntriesInCreateInfoOrder)
{
    const DescriptorSetLayout& ordered = Make({{B(0, 1, 1), B(5, 1, 2)}, {}});
    EXPECT_EQ(ordered.GetBindingEntryCount(), 8u);
    EXPECT_EQ(ordered.GetCombineSeparateBindingIndex(0), 6u);
    EXPECT_EQ(ordered.GetCombineSeparateBindingIndex(5), 7u);
    const DescriptorSetLayout& layout = Make({{B(5, 1, 2), B(0, 1, 1)}, {}});
    EXPECT_EQ(layout.GetBindingEntryCount(), 8u);
    EXPECT_EQ(layout.GetCombineSeparateBindingIndex(5), 6u);
    EXPECT_EQ(layout.GetCombineSeparateBindingIndex(0), 7u);
    // Entry 6 belongs to binding 5 here, so it carries that binding's two elements.
    EXPECT_EQ(layout.GetBinding(6).GetBindingCount(), 2u);
    // Binding 1 is a gap in the table and has no sampler half.
    EXPECT_EQ(layout.GetCombineSeparateBindingIndex(1), NO_INDEX);
}

// Each block is rounded up to 16 bytes on its own: 20 takes 32 and 4 takes 16, which makes 48 and
// puts the second block 32 bytes after the first. Each block also has a uniform descriptor.
TEST_F(SetLayoutTest, InlineUniformBlocksShareOneArea)
{
    const DescriptorSetLayout& layout = Make({{B(0, 11, 20), B(1, 11, 4)}, {}});
    EXPECT_EQ(layout.GetInlineUniformBlockSize(), 48u);
    EXPECT_EQ(layout.GetInlineUniformBlockCount(), 2u);
    // Two uniform descriptors of 16 bytes, a 128-byte descriptor area, then
    // the blocks.
    EXPECT_EQ(layout.GetPerTypeCount(Core::DESCRIPTOR_TYPE_UNIFORM, 0), 2u);
    EXPECT_EQ(layout.GetBindingInlineUniformBlockoffset(0, 0), 128u);
    EXPECT_EQ(layout.GetBindingInlineUniformBlockoffset(1, 0), 128u + 32);
    uint32_t variable = 0;
    EXPECT_EQ(layout.GetMemorySize(variable, false), 128u + 48);
    // Left uninitialised, so the entries read below must have been written by the call.
    uint32_t counts[Core::DESCRIPTOR_INDEX_COUNT];
    uint32_t blocks = 0;
    layout.GetDescriptorCountInfo(counts, blocks, 0);
    EXPECT_EQ(blocks, 2u);
    // The requested bytes, 20 + 4, before any rounding.
    EXPECT_EQ(counts[11], 24u);
}

TEST_F(SetLayoutTest, VariableInlineBlockFollowsTheDescriptorArea)
{
    const DescriptorSetLayout& layout = Make({{B(0, 6, 1), B(1, 11, 64)}, {0, kVariable}});
    // Two uniform descriptors in a 128-byte area, then 20 bytes of block
    // data rounded to 32.
    EXPECT_EQ(layout.GetSetLayout().GetVariableIubSize(20), 32u);
    EXPECT_EQ(layout.GetBindingInlineUniformBlockoffset(1, 20), 128u);
    uint32_t variable = 20;
    EXPECT_EQ(layout.GetMemorySize(variable, false), 160u);
    // With a variable binding the count passed in comes back as it was, not rounded to the 32
    // bytes the data takes.
    EXPECT_EQ(variable, 20u);
}

// The layout declares ten textures, but the sizes and the offsets behind them follow the count
// given to each query, here 3. Because the extra records come after the variable descriptors,
// their start moves with that count.
TEST_F(SetLayoutTest, VariableBindingCountsWhatTheSetWasAllocatedWith)
{
    const DescriptorSetLayout& layout = Make({{B(0, 6, 1), B(1, 2, 10)}, {0, kVariable}});
    EXPECT_EQ(layout.GetBindingCount(1, 3), 3u);
    // NO_INDEX in place of a count asks for the declared maximum.
    EXPECT_EQ(layout.GetBindingCount(1, NO_INDEX), 10u);
    EXPECT_EQ(layout.GetBindingCount(0, 3), 1u);
    uint32_t counts[Core::DESCRIPTOR_INDEX_COUNT];
    uint32_t blocks = 0;
    layout.GetDescriptorCountInfo(counts, blocks, 3);
    EXPECT_EQ(counts[2], 3u);
    EXPECT_EQ(counts[6], 1u);
    // Default sampler slot, the extra pointer and the UBO at 128 and 144,
    // the three textures from 256, their extra records from 352.
    EXPECT_EQ(layout.GetBindingBaseMemoryOffset(2, 1, 2, false), 256u + 64);
    EXPECT_EQ(layout.GetExtraMemoryHeadOffset(3), 352u);
    // The last two arguments are the allocated count and the element. Element 2 is two 72-byte
    // records after the head.
    EXPECT_EQ(layout.GetBindingExtraMemoryOffset(2, 1, 3, 2), 352u + 144);
    uint32_t variable = 3;
    // The three records end at 352 + 216 = 568, which rounds up to 640.
    EXPECT_EQ(layout.GetMemorySize(variable, false), 640u);
    EXPECT_EQ(layout.GetExtraSize(2, 3), 216u);
    // Allocated with none, the class has no descriptors and no pointer.
    EXPECT_EQ(layout.GetExtraDescriptorIndex(2, 0), NO_INDEX);
    // Slot 8 of 16 bytes is byte 128, just ahead of the UBO.
    EXPECT_EQ(layout.GetExtraDescriptorIndex(2, 3), 8u);
    // Without a variable binding the count given back is 0.
    const DescriptorSetLayout& fixed = Make({{B(0, 6, 1)}, {}});
    variable = 7;
    (void)fixed.GetMemorySize(variable, false);
    EXPECT_EQ(variable, 0u);
}

// Bindings 0 and 1 have three textures between them, so the variable binding 3 starts at region
// location 3. If locations were handed out in list order, listing it first would give it location
// 0 and shift the fixed ones by a count not known until allocation.
TEST_F(SetLayoutTest, VariableBindingListedFirstStillFollowsItsClass)
{
    // Both orders of the create info give the same plan: the fixed textures
    // first, the variable elements after them, no slot shared.
    for (bool variableFirst : {false, true}) {
        SCOPED_TRACE(variableFirst ? "variable listed first" : "variable listed last");
        const LayoutShape shape = variableFirst ? LayoutShape{{B(3, 2, 8), B(0, 2, 2), B(1, 2, 1)}, {kVariable, 0, 0}}
                                              : LayoutShape{{B(0, 2, 2), B(1, 2, 1), B(3, 2, 8)}, {0, 0, kVariable}};
        const DescriptorSetLayout& layout = Make(shape);
        EXPECT_EQ(layout.GetBindingRegionLocation(0), 0u);
        EXPECT_EQ(layout.GetBindingRegionLocation(1), 2u);
        EXPECT_EQ(layout.GetBindingRegionLocation(3), 3u);
        // Three fixed textures and the five allocated ones; the declared maximum of 8 is not what
        // makes this 8.
        EXPECT_EQ(layout.GetPerTypeCount(Core::DESCRIPTOR_TYPE_TEXTURE, 5), 8u);
        // The variable class's region comes last, after the extra pointer.
        EXPECT_EQ(layout.GetBindingBaseMemoryOffset(2, 3, 0, false), 256u + 3 * 32);
        EXPECT_EQ(layout.GetBindingExtraMemoryOffset(2, 3, 5, 0), layout.GetExtraMemoryHeadOffset(5) + 3 * 72);
    }
}

// Every element of a fixed layout has an extra record of its own, inside
// the extra area, one record after the element before it: a write of an
// array must not pile its elements' records on one another.
TEST_F(SetLayoutTest, EveryElementOfAFixedLayoutHasItsOwnExtraRecord)
{
    struct Binding {
        uint32_t binding;
        Core::DescriptorTypeIndex type;
        uint32_t count;
        uint32_t recordBytes;
    };
    // Combined samplers, sampled images and uniform texel buffers have the
    // 72-byte texture record; storage images and texel buffers the 16-byte
    // image record.
    const Binding bindings[] = {{0, 1, 3, 72}, {1, 2, 4, 72}, {2, 3, 2, 16}, {3, 4, 3, 72}, {4, 5, 2, 16}};
    // Ten texture records and four image records need 10 * 72 + 4 * 16 = 784 bytes, so the bounds
    // and overlap checks together also hold the extra area to at least that size.
    LayoutShape shape;
    for (const Binding& b : bindings) {
        shape.bindings.push_back(B(b.binding, b.type, b.count));
    }
    const DescriptorSetLayout& layout = Make(shape);
    const uint32_t head = layout.GetExtraMemoryHeadOffset(0);
    const uint32_t end = head + layout.GetExtraMemorySize(0);
    std::vector<std::pair<uint32_t, uint32_t>> records;
    for (const Binding& b : bindings) {
        for (uint32_t e = 0; e < b.count; ++e) {
            SCOPED_TRACE("binding " + std::to_string(b.binding) + " element " + std::to_string(e));
            const uint32_t offset = layout.GetBindingExtraMemoryOffset(b.type, b.binding, 0, e);
            EXPECT_GE(offset, head);
            EXPECT_LE(offset + b.recordBytes, end);
            if (e > 0) {
                EXPECT_EQ(offset, layout.GetBindingExtraMemoryOffset(b.type, b.binding, 0, e - 1) + b.recordBytes);
            }
            // Compares with the records of all elements seen so far, across bindings too, since
            // the step check above sees neighbours within one binding alone.
            for (const auto& [other, bytes] : records) {
                EXPECT_TRUE(offset + b.recordBytes <= other || other + bytes <= offset) << "overlaps " << other;
            }
            records.emplace_back(offset, b.recordBytes);
        }
    }
}

// Numbers run by binding number and then by element, whatever the order of the create info,
// matching how Vulkan consumes pDynamicOffsets. Binding 1 takes 0 and the two elements of binding
// 3 take 1 and 2; binding 2 is not dynamic and takes none.
TEST_F(SetLayoutTest, DynamicOffsetsAreNumberedInBindingOrder)
{
    const DescriptorSetLayout& layout = Make({{B(3, 9, 2), B(1, 8, 1), B(2, 6, 1)}, {}});
    EXPECT_EQ(layout.GetDynCount(), 3u);
    EXPECT_EQ(layout.GetDynamicOffsetIndex(1, 0, 0), 0u);
    EXPECT_EQ(layout.GetDynamicOffsetIndex(3, 0, 0), 1u);
    EXPECT_EQ(layout.GetDynamicOffsetIndex(3, 1, 0), 2u);
    EXPECT_EQ(layout.GetDynamicOffsetIndex(2, 0, 0), NO_INDEX);
}

// A combined sampler whose immutable sampler carries a two-plane conversion takes one texture
// descriptor per plane, so element 1 starts two textures in, at 192. The samplers are locals and
// are gone when TearDown destroys the layouts, so a layout must not read them while being
// destroyed.
TEST_F(SetLayoutTest, TwoPlaneConversionGivesEachElementTwoTextures)
{
    const uint32_t components[4] = {0, 0, 0, 0};
    const Core::SamplerYcbcrConversion conversion(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, components);
    const Core::Sampler sampler(&conversion);
    const Core::Sampler* samplers[2] = {&sampler, &sampler};
    const DescriptorSetLayout& layout = Make({{B(0, 1, 2, samplers)}, {}});
    EXPECT_EQ(layout.GetBindingPlaneCount(0), 2u);
    EXPECT_EQ(layout.GetYuvConversionPlaneCount(0), 2u);
    EXPECT_EQ(layout.GetPerTypeCount(Core::DESCRIPTOR_TYPE_TEXTURE, 0), 4u);
    EXPECT_EQ(layout.GetBindingBaseMemoryOffset(1, 0, 1, false), 128u + 2 * 32);
    // Entry 1 is the sampler half of binding 0 and carries the immutable samplers, one per element
    // and not per plane.
    EXPECT_EQ(layout.GetBindingImmuSamplerCount(1), 2u);
    EXPECT_EQ(layout.GetBindingImmutableSampler(1)[1], &sampler);
    const Core::Sampler plain;
    const Core::Sampler* plainSamplers[1] = {&plain};
    const DescriptorSetLayout& single = Make({{B(0, 1, 1, plainSamplers)}, {}});
    // The two queries differ without a conversion: the conversion's plane count is 0, while the
    // binding still has one plane.
    EXPECT_EQ(single.GetYuvConversionPlaneCount(0), 0u);
    EXPECT_EQ(single.GetBindingPlaneCount(0), 1u);
}

TEST_F(SetLayoutTest, HostMemoryFailuresReportTwoAndLeakNothing)
{
    const Core::Sampler sampler;
    const Core::Sampler* samplers[1] = {&sampler};
    const std::vector<DescriptorSetLayoutBindingInfo> bindings = {B(0, 0, 1, samplers), B(1, 1, 1, samplers)};
    const Core::DescriptorSetLayoutCreateInfo info{0, 2, bindings.data(), nullptr};
    // Init must fail at each of these steps for this shape. The bound goes with the number of host
    // allocations Init makes, so a change that merges some of them has to lower it.
    for (uint32_t failAt = 0; failAt < 3; ++failAt) {
        SCOPED_TRACE(failAt);
        m_allocator.FailAfter(static_cast<int>(failAt));
        {
            DescriptorSetLayout layout;
            EXPECT_EQ(layout.Init(&info, Allocator()), EC_OUT_OF_HOST_MEMORY);
        }
        m_allocator.FailNone();
        EXPECT_EQ(m_allocator.LiveCount(), 0u);
    }
}

TEST_F(SetLayoutTest, BindingNumbersAtTheTopOfTheRangeAreRefused)
{
    // The table of the highest binding number plus the sampler entries of
    // combined samplers would not fit the entry count.
    const std::vector<std::vector<DescriptorSetLayoutBindingInfo>> shapes = {
        {B(0xFFFFFFFFu, 6, 1)},
        {B(0, 1, 1), B(0xFFFFFFFEu, 6, 1)},
    };
    for (const auto& bindings : shapes) {
        SCOPED_TRACE(bindings.back().binding);
        const Core::DescriptorSetLayoutCreateInfo info{0, static_cast<uint32_t>(bindings.size()), bindings.data(),
                                                       nullptr};
        {
            DescriptorSetLayout layout;
            EXPECT_EQ(layout.Init(&info, Allocator()), EC_OUT_OF_HOST_MEMORY);
        }
        EXPECT_EQ(m_allocator.LiveCount(), 0u);
    }
}

TEST_F(SetLayoutTest, SetMemoryPastTheThirtyTwoBitRangeIsRefused)
{
    // Without the refusal, 2^27 storage images would plan 2^32 bytes of
    // descriptors: a set of size 0 that every write overruns.
    struct Case {
        const char* name;
        std::vector<DescriptorSetLayoutBindingInfo> bindings;
        uint32_t memorySize;  // 0: refused
    };
    // Each storage image takes 32 bytes and a 16-byte record, after the first 128 bytes: 2^24 * 48
    // + 128 = 805306496. The two bindings of 2^25 need 3221225600 bytes, which fits in 32 bits,
    // but the expanded form doubles that and does not. The 2^23 combined samplers would fit even
    // when expanded with one texture each; they are refused because three planes are planned for
    // each.
    const Case cases[] = {
        {"2^24 storage images", {B(0, 3, 1u << 24)}, 805306496},
        {"2^25 storage images, expanded form still fits", {B(0, 3, 1u << 25)}, 1610612864},
        {"2^27 storage images", {B(0, 3, 1u << 27)}, 0},
        {"two bindings that fit alone", {B(0, 3, 1u << 25), B(1, 3, 1u << 25)}, 0},
        {"a count of 2^32 - 1", {B(0, 6, 0xFFFFFFFFu)}, 0},
        {"three-plane textures of combined samplers", {B(0, 1, 1u << 23)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Core::DescriptorSetLayoutCreateInfo info{0, static_cast<uint32_t>(c.bindings.size()), c.bindings.data(),
                                                       nullptr};
        // Both streams are taken, so the check holds whichever one the message goes to. Results
        // are kept in locals and compared after the capture ends, since a failure printed during
        // it would land in the captured text.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        uint32_t result = EC_SUCCESS;
        uint32_t size = 0;
        {
            DescriptorSetLayout layout;
            result = layout.Init(&info, Allocator());
            uint32_t variable = 0;
            size = result == EC_SUCCESS ? layout.GetMemorySize(variable, false) : 0;
        }
        const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.memorySize != 0 ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(size, c.memorySize);
        // Works both ways: a refusal must be logged, and an accepted layout must not log one.
        EXPECT_EQ(log.find("of set memory; refused.") != std::string::npos, c.memorySize == 0) << log;
        EXPECT_EQ(m_allocator.LiveCount(), 0u);
    }
}

// Covers the two InitInternal forms, which take no create info. These layouts are locals,
// destroyed when the body ends, so TearDown's live count covers them too.
TEST_F(SetLayoutTest, InternalAndProgramLayouts)
{
    DescriptorSetLayout internal;
    ASSERT_EQ(internal.InitInternal(Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE, 3, Allocator()), EC_SUCCESS);
    // A count of 3 makes three bindings, each at its own region location, and not one binding with
    // three elements.
    EXPECT_EQ(internal.GetBindingEntryCount(), 3u);
    EXPECT_EQ(internal.GetBindingRegionLocation(2), 2u);
    // The default sampler slot, then the textures at once.
    EXPECT_EQ(internal.GetBindingBaseMemoryOffset(2, 2, 0, false), 128u + 64);

    // The two sides of the limit: 16 slots are still bound normally, 17 switch to bindless.
    for (uint32_t slots : {16u, 17u}) {
        SCOPED_TRACE(slots);
        Core::DescriptorSetLayoutBinding binding;
        binding.SetType(Core::DESCRIPTOR_INDEX_STORAGE_IMAGE);
        binding.SetBindingCount(slots - 4);
        // The binding starts at slot 4, so with slots - 4 elements it ends exactly at slots. The
        // class count must include the four slots in front of it: 4 + 12 = 16.
        binding.SetRegionLocation(4);
        DescriptorSetLayout program;
        const Core::CreateLayoutInfo info{Core::DESCRIPTOR_TYPE_IMAGE, 0, Core::ApiMode::VULKAN};
        ASSERT_EQ(program.InitInternal(info, &binding, 1, Allocator(), nullptr), EC_SUCCESS);
        EXPECT_EQ(program.IsBindlessMode(), slots > 16);
        EXPECT_EQ(program.GetPerTypeCount(Core::DESCRIPTOR_TYPE_IMAGE, 0), slots);
        EXPECT_EQ(program.GetDescriptorType(), Core::DESCRIPTOR_TYPE_IMAGE);
        EXPECT_EQ(program.GetShaderKind(), 0u);
    }
}

}  // namespace
