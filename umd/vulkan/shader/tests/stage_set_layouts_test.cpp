// Set layouts a stage derives from its symbols outside the Vulkan flavour:
// which bindings each category gets, and that a failure at any allocation
// leaves nothing behind.
#include <gtest/gtest.h>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/shader/stage/stage_set_layouts.h"

namespace {

// Feeds symbol lists to GenerateDescriptorSetLayout and checks what it stores in a table with one
// place per shader kind, a null place meaning no layouts yet. Symbols supplies the same lists to
// the tests. A filled place owns a block of layouts that has to go back through
// ReleaseSetLayoutBlock with the allocator that made it, after which the host's live count must be
// zero. The last test counts the allocations of a good run and then refuses them one by one.
cmpbe_chunk_SYMB Symbol(uint32_t location, uint32_t semantics = 0)
{
    cmpbe_chunk_SYMB symbol{};
    symbol.flags = 1;
    symbol.location = location;
    symbol.semantics = semantics;
    return symbol;
}

// Two uniforms in URT 3, one in the interface URT 17, two samplers and one
// storage buffer.
struct Symbols {
    Symbols()
    {
        // The lists point into this object's own arrays, so a copied Symbols would still refer to
        // the original.
        common.uniforms = {3, 0, uniforms};
        common.samplers = {2, 0, samplers};
        common.storage_buffers = {1, 0, storage};
        // URT 1 + 16: the interface URT.
        uniforms[2].flags |= CMPBE_SYMB_FLAG_URT_PLUS_16;
    }
    // The URT number sits in the top four bits of the location, which hold at most 15; URT 17 is
    // therefore written as 1 plus the flag that adds 16.
    cmpbe_chunk_SYMB uniforms[3] = {Symbol(3U << 28), Symbol(3U << 28 | 16), Symbol(1U << 28)};
    cmpbe_chunk_SYMB samplers[2] = {Symbol(4, 121), Symbol(9)};
    cmpbe_chunk_SYMB storage[1] = {Symbol(2)};
    cmpbe_chunk_CMMN common{};
};

TEST(StageSetLayouts, GlesStagesGetOneLayoutPerCategory)
{
    TestSupport::HostAllocator host;
    {
        Symbols s;
        Core::DescriptorSetLayout** table[Core::SHADER_KIND_COUNT] = {};
        ASSERT_EQ(Core::GenerateDescriptorSetLayout(host.Allocator(), Core::SHADER_KIND_FRAGMENT,
                                                    Core::ApiMode::GLES, table, s.common, nullptr, false),
                  EC_SUCCESS);
        ASSERT_NE(table[Core::SHADER_KIND_FRAGMENT], nullptr);
        Core::DescriptorSetLayout** block = table[Core::SHADER_KIND_FRAGMENT];
        // One uniform-buffer binding for URT 3, none for the interface URT.
        ASSERT_NE(block[Core::DESCRIPTOR_TYPE_UNIFORM], nullptr);
        // Two uniforms of the same URT share one binding.
        EXPECT_EQ(block[Core::DESCRIPTOR_TYPE_UNIFORM]->GetBindingEntryCount(), 1u);
        EXPECT_EQ(block[Core::DESCRIPTOR_TYPE_UNIFORM]->GetBinding(0).GetRegionLocation(), 3u);
        ASSERT_NE(block[Core::DESCRIPTOR_TYPE_SAMPLER], nullptr);
        EXPECT_EQ(block[Core::DESCRIPTOR_TYPE_SAMPLER]->GetBindingEntryCount(), 2u);
        // The first sampler carries semantics 121, which shows up here as plane 1.
        EXPECT_EQ(block[Core::DESCRIPTOR_TYPE_SAMPLER]->GetBinding(0).GetPlaneIndex(), 1u);
        ASSERT_NE(block[Core::DESCRIPTOR_TYPE_TEXTURE], nullptr);
        ASSERT_NE(block[Core::DESCRIPTOR_TYPE_IMAGE], nullptr);
        EXPECT_EQ(block[Core::DESCRIPTOR_TYPE_ACCEL_STRUCT], nullptr);
        // A kind with its layouts keeps them.
        EXPECT_EQ(Core::GenerateDescriptorSetLayout(host.Allocator(), Core::SHADER_KIND_FRAGMENT,
                                                    Core::ApiMode::GLES, table, s.common, nullptr, false),
                  EC_SUCCESS);
        // The same address shows that the second call neither replaced nor rebuilt the block.
        EXPECT_EQ(table[Core::SHADER_KIND_FRAGMENT], block);
        Core::ReleaseSetLayoutBlock(host.Allocator(), table[Core::SHADER_KIND_FRAGMENT]);
    }
    EXPECT_EQ(host.Live(), 0);
}

TEST(StageSetLayouts, VulkanStagesNeverMakeLayouts)
{
    TestSupport::HostAllocator host;
    Symbols s;
    Core::DescriptorSetLayout** table[Core::SHADER_KIND_COUNT] = {};
    EXPECT_EQ(Core::GenerateDescriptorSetLayout(host.Allocator(), Core::SHADER_KIND_VERTEX, Core::ApiMode::VULKAN,
                                                table, s.common, nullptr, false),
              EC_SUCCESS);
    EXPECT_EQ(table[Core::SHADER_KIND_VERTEX], nullptr);
    EXPECT_EQ(host.Live(), 0);
}

TEST(StageSetLayouts, AFailureAtAnyAllocationReleasesTheLayoutsMadeBeforeIt)
{
    uint64_t allocations = 0;
    {
        TestSupport::HostAllocator host;
        Symbols s;
        Core::DescriptorSetLayout** table[Core::SHADER_KIND_COUNT] = {};
        ASSERT_EQ(Core::GenerateDescriptorSetLayout(host.Allocator(), Core::SHADER_KIND_FRAGMENT,
                                                    Core::ApiMode::GLES, table, s.common, nullptr, false),
                  EC_SUCCESS);
        allocations = host.Allocations();
        Core::ReleaseSetLayoutBlock(host.Allocator(), table[Core::SHADER_KIND_FRAGMENT]);
    }
    // Ensures that the later rounds fail after several allocations have already succeeded, when
    // there is something to give back.
    ASSERT_GT(allocations, 4u);
    for (uint64_t fail = 1; fail <= allocations; ++fail) {
        SCOPED_TRACE(fail);
        // A new host per round, so the count of requests starts afresh and a leak shows in the
        // round that caused it.
        TestSupport::HostAllocator host;
        Symbols s;
        Core::DescriptorSetLayout** table[Core::SHADER_KIND_COUNT] = {};
        host.FailOnly(fail);
        EXPECT_EQ(Core::GenerateDescriptorSetLayout(host.Allocator(), Core::SHADER_KIND_FRAGMENT,
                                                    Core::ApiMode::GLES, table, s.common, nullptr, false),
                  EC_OUT_OF_HOST_MEMORY);
        // A null place leaves the caller nothing to release after a failure.
        EXPECT_EQ(table[Core::SHADER_KIND_FRAGMENT], nullptr);
        EXPECT_EQ(host.Live(), 0);
    }
}

}  // namespace
