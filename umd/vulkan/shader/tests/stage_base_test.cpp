// The stage base: what CommonInit makes of one executable across flavours
// and kinds (resource mask, TLS size, set layouts, published masks), and
// the copy of an interface buffer.
#include <gtest/gtest.h>

#include <array>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/shader/stage/stage_base.h"
#include "umd/vulkan/shader/tests/split_memory.h"

namespace {

// Runs a real stage against fake host and pipeline memory and checks both what the stage keeps and
// what it publishes. The fixture wires one symbol, one executable and a program record together by
// pointer. Tests adjust the executable or arm an allocation failure, then call CommonInit, which
// reads those records and writes to the stage, the program record, the set-layout table and the
// caller's TLS figure. Because these outputs accumulate in the fixture, a test that needs clean
// values builds a new one.
struct StageFixture {
    StageFixture()
    {
        // EXPECT is used because gtest's ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(memory.Init(), EC_SUCCESS);
        program.descriptorSetLayouts = &layouts;
        // One uniform in URT 1 that the stage supplies itself, with data.
        uniform.flags = 1 | CMPBE_SYMB_FLAG_STAGE_CONSTANT_BUFFER;
        // The 1 at bit 28 selects the URT, which the program later shows as mask 1 << 1 = 0x2.
        uniform.location = 1U << 28 | 0;
        uniform.initial_value = &value;
        common.uniforms = {1, 0, &uniform};
        executable.resource_mask = &ebinMask;
    }
    ~StageFixture()
    {
        // Set layouts belong to the program side, not to the stage, so they outlive it and are
        // released here. Entries that no stage filled are still null and go through the same call.
        for (auto& block : layouts) {
            Core::ReleaseSetLayoutBlock(host.allocator, block);
        }
    }

    // Declared first, so it is destroyed last, after the members that follow it.
    TestSupport::HostAllocator host;
    SplitDevMem devMem;
    // Takes a default allocator instead of the host double, so host failures and the live count do
    // not cover this allocator's own bookkeeping.
    SplitMemory memory{Core::HostMemAllocator(), &devMem};
    Core::DescriptorSetLayout** layouts[Core::SHADER_KIND_COUNT] = {};
    Core::ProgramStageInfo program;
    uint32_t data[2] = {1, 2};
    cmpbe_chunk_initial_value value{2, 0, data};
    cmpbe_chunk_SYMB uniform{};
    cmpbe_chunk_CMMN common{};
    uint16_t ebinMask = 0x0102;
    cmpbe_chunk_EBIN executable{};
};

TEST(StageBase, CommonInitMarksRegistersAndTlsByFlavourAndKind)
{
    struct Case {
        const char* name;
        Core::ApiMode mode;
        Core::ShaderKind kind;
        uint32_t registers;
        uint32_t tlsSize;
        // The TLS figure is a log2 shared by the program's stages, and a stage can only raise it.
        // Size 100 needs 128 = 2^7, so 3 becomes 7; size 128 also needs 7 but leaves an earlier 9
        // alone; 129 needs 8. Size 0 changes nothing.
        uint32_t tlsBefore;
        uint32_t registerMask;  // beyond the URT-1 bit of the uniform
        // Register counts round up to a multiple of 8: 5 gives 8, 9 gives 16, and 0 stays 0.
        uint32_t registerCount;
        uint32_t tlsAfter;
        bool layouts;
    };
    const Case cases[] = {
        {"Vulkan vertex without registers", Core::ApiMode::VULKAN, Core::SHADER_KIND_VERTEX, 0, 0, 3, 0, 0, 3, false},
        {"Vulkan vertex with registers", Core::ApiMode::VULKAN, Core::SHADER_KIND_VERTEX, 5, 100, 3, 0x40000, 8, 7,
         false},
        {"GLES vertex", Core::ApiMode::GLES, Core::SHADER_KIND_VERTEX, 9, 128, 9, 0x40020, 16, 9, true},
        {"GLES fragment", Core::ApiMode::GLES, Core::SHADER_KIND_FRAGMENT, 8, 129, 0, 0x40040, 8, 8, true},
        {"GLES compute", Core::ApiMode::GLES, Core::SHADER_KIND_COMPUTE, 1, 1, 0, 0x40000, 8, 0, true},
        {"GLES fragment without registers", Core::ApiMode::GLES, Core::SHADER_KIND_FRAGMENT, 0, 0, 0, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, since the program masks and layouts left by one case would
        // satisfy or spoil the checks of the next.
        StageFixture f;
        f.executable.register_count = c.registers;
        f.executable.tls_size = c.tlsSize;
        uint32_t tls = c.tlsBefore;
        Core::Shader stage(c.kind, f.host.allocator, c.mode);
        ASSERT_EQ(stage.CommonInit(f.common, f.executable, f.memory, f.program, tls, nullptr), EC_SUCCESS);
        // Only the Vulkan flavour takes in the stage-supplied uniform, so only there does its
        // URT-1 bit join the register bits.
        const uint32_t urt1 = c.mode == Core::ApiMode::VULKAN ? Core::RESOURCE_MASK_URT1 : 0;
        EXPECT_EQ(stage.GetResourceMask(), urt1 | c.registerMask);
        EXPECT_EQ(stage.GetNonVariantEbinInfo().registerCount, c.registerCount);
        EXPECT_EQ(tls, c.tlsAfter);
        // Set layouts are generated outside the Vulkan flavour only.
        EXPECT_EQ(f.layouts[c.kind] != nullptr, c.layouts);
        EXPECT_EQ(f.program.ebinResourceMask, 0x0102u);
        // The internal uniforms reached the program.
        if (c.mode == Core::ApiMode::VULKAN) {
            EXPECT_EQ(f.program.programUrtMask, 0x2u);
            EXPECT_TRUE(f.program.hasConstantBuffers);
            EXPECT_NE(stage.GetInternalUniformInfo().csharp, 0u);
        } else {
            EXPECT_EQ(f.program.programUrtMask, 0u);
            EXPECT_FALSE(f.program.hasConstantBuffers);
        }
    }
}

TEST(StageBase, ErrorsOfTheStepsComeBackUnchanged)
{
    // Pipeline memory for the internal uniforms runs out: 1.
    StageFixture f;
    // Fails allocation number 0. This relies on the fixture's memory.Init having made no device
    // allocation, as the count would otherwise already be past 0.
    f.devMem.failAt = 0;
    uint32_t tls = 0;
    Core::Shader stage(Core::SHADER_KIND_VERTEX, f.host.allocator, Core::ApiMode::VULKAN);
    EXPECT_EQ(stage.CommonInit(f.common, f.executable, f.memory, f.program, tls, nullptr), EC_OUT_OF_DEVICE_MEMORY);
    // A failed uniform step must not publish its URT, or the program would count on a table that
    // has no memory.
    EXPECT_EQ(f.program.programUrtMask, 0u);

    // The set-layout array of a GLES stage cannot be had: 2, nothing made.
    StageFixture g;
    // Set after the fixture is built, so that only the stage's own work meets the failure.
    g.host.FailAll(true);
    Core::Shader gles(Core::SHADER_KIND_FRAGMENT, g.host.allocator, Core::ApiMode::GLES);
    EXPECT_EQ(gles.CommonInit(g.common, g.executable, g.memory, g.program, tls, nullptr), EC_OUT_OF_HOST_MEMORY);
    g.host.FailAll(false);
    EXPECT_EQ(g.layouts[Core::SHADER_KIND_FRAGMENT], nullptr);
}

// The executable's folding program becomes the stage's chain, the register
// count grows to cover its output, and the stage gives the chain back; a
// program the builder refuses fails the initialisation with its code.
TEST(StageBase, CommonInitBuildsTheFoldingChainAndRaisesTheRegisters)
{
    const uint8_t code[20] = {1, 2, 3};
    const cmpbe_const_folding_pack packs[] = {{255, 0, 255, 0, 16}};
    // One output at offset 96 of size 32, ending at 128; this end is what forces the register
    // count up.
    const cmpbe_const_folding_output outputs[] = {{0, 96, 32}};
    const cmpbe_const_folding_program program = {1, 1, packs, outputs, sizeof(code), 0, code};
    StageFixture f;
    f.executable.register_count = 5;
    f.executable.const_folding_count = 1;
    f.executable.const_folding = &program;
    uint32_t tls = 0;
    {
        Core::Shader stage(Core::SHADER_KIND_VERTEX, f.host.allocator, Core::ApiMode::VULKAN);
        ASSERT_EQ(stage.CommonInit(f.common, f.executable, f.memory, f.program, tls, nullptr), EC_SUCCESS);
        const Core::EbinInfo& ebin = stage.GetNonVariantEbinInfo();
        ASSERT_NE(ebin.constFoldingNode, nullptr);
        EXPECT_EQ(ebin.constFoldingNode->next, nullptr);
        // 96 / 16 = 6.
        EXPECT_EQ(ebin.constFoldingNode->outputOffsets[0], 6u);
        // The executable's own 5 registers would round to only 8, so the folding output decides
        // the count.
        EXPECT_EQ(ebin.registerCount, 32u) << "(96 + 32 + 3) / 4";
        EXPECT_NE(f.host.Live(), 0);
        // A second run on the same record gives the first chain back.
        ASSERT_EQ(stage.CommonInit(f.common, f.executable, f.memory, f.program, tls, nullptr), EC_SUCCESS);
    }
    // Zero also depends on the Vulkan flavour making no set layouts, which would still be held by
    // the fixture here. A chain leaked by the second CommonInit would show up as well.
    EXPECT_EQ(f.host.Live(), 0) << "the stage freed its chain";

    // Differs from the accepted pack only in its last field, 0 instead of 16, which is enough for
    // the builder to refuse it.
    const cmpbe_const_folding_pack empty[] = {{255, 0, 255, 0, 0}};
    const cmpbe_const_folding_program refused = {1, 1, empty, outputs, sizeof(code), 0, code};
    f.executable.const_folding = &refused;
    Core::Shader stage(Core::SHADER_KIND_FRAGMENT, f.host.allocator, Core::ApiMode::VULKAN);
    EXPECT_EQ(stage.CommonInit(f.common, f.executable, f.memory, f.program, tls, nullptr), EC_FAILURE);
    // After a refusal the stage holds no partial chain.
    EXPECT_EQ(stage.GetNonVariantEbinInfo().constFoldingNode, nullptr);
}

TEST(StageBase, AnInterfaceBufferIsCopiedIntoItsOwnBlock)
{
    StageFixture f;
    std::array<uint32_t, 4> image = {10, 20, 30, 40};
    Core::InterfaceUbo ubo;
    ubo.data = image.data();
    ubo.size = sizeof(image);
    // The buffer record is updated in place: its data pointer moves to the new block while its
    // size stays.
    ASSERT_EQ(Core::Shader::ReAllocInterfaceUniform(f.memory, ubo), EC_SUCCESS);
    EXPECT_NE(ubo.data, image.data());
    EXPECT_EQ(ubo.size, sizeof(image));
    // Get takes a byte offset: 8 / 4 = 2, the third word, 30.
    EXPECT_EQ(ubo.Get(8), 30u);

    // The counter holds the number of the next allocation, so this makes exactly the next one
    // fail, however many came before.
    f.devMem.failAt = f.devMem.calls;
    void* before = ubo.data;
    EXPECT_EQ(Core::Shader::ReAllocInterfaceUniform(f.memory, ubo), EC_OUT_OF_HOST_MEMORY);
    // On failure the record keeps its earlier block, so the caller still has a usable buffer.
    EXPECT_EQ(ubo.data, before);
}

}  // namespace
