// The per-job part of constant folding: one same-address block holding the
// FCP command, the output commands and the constant-buffer descriptors
// that point at the data bound for this draw.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/cmdlist/tests/pool_fixture.h"
#include "umd/desc/fcp.h"
#include "umd/desc/resource_desc.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/cmdbuf/rmu_builder.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/vulkan/shader/stage/const_folding.h"

namespace {

// One decoded entry of the descriptor table. With jump 0 the entry gives the data's own address
// and its size in octawords; with jump 1 it gives the address of a descriptor in memory, and the
// tests expect octawords to be 0.
struct Csharp {
    uint64_t address;
    uint32_t octawords;
    uint32_t jump;
};

// Casts the address straight to a CPU pointer, which works only because the job block lies in
// memory that has the same address on both sides. Entries are 8 bytes apart, so callers step the
// address by 8.
Csharp ReadCsharp(uint64_t at)
{
    namespace S = DescLayout::FcpCsharp;
    const void* bytes = reinterpret_cast<const void*>(at);
    return {DescLayout::Load<S::Address>(bytes), static_cast<uint32_t>(DescLayout::Load<S::Size>(bytes)),
            static_cast<uint32_t>(DescLayout::Load<S::CsharpJumpEn>(bytes))};
}

// Set 0 binding 0 is a dynamic uniform buffer.
class ConstFoldingJobTest : public PoolFixture {
protected:
    void SetUp() override
    {
        PoolFixture::SetUp();
        const Core::DescriptorSetLayoutBindingInfo set0[] = {
            {0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC, 4, VK_SHADER_STAGE_ALL, nullptr},
        };
        const Core::DescriptorSetLayoutCreateInfo info0{0, 1, set0, nullptr};
        ASSERT_EQ(setLayout.Init(&info0, host), EC_SUCCESS);
        // The pipeline layout is built from a pointer to the set layout, so setLayout has to be
        // initialised first. Only set 0 is listed; set 1, which the first test uses, is unknown to
        // this layout.
        const Core::DescriptorSetLayout* sets[] = {&setLayout};
        const Core::PipelineLayoutCreateInfo layoutInfo{0, 1, sets, 0, nullptr};
        ASSERT_EQ(layout.Init(&layoutInfo), EC_SUCCESS);
    }

    // Two outputs at octawords 0 and 4 of the register block.
    void Outputs()
    {
        // The node takes raw pointers into the fixture's arrays, so commands and offsets must
        // outlive every use of node.
        node.outputCount = 2;
        node.outputCommands = commands.data();
        node.outputOffsets = offsets.data();
        for (uint32_t i = 0; i < 2; ++i) {
            // The two commands get different values, TCM addresses 6 and 8 and sizes 2 and 1, so
            // swapped or repeated commands would show up. The DMA address is left at zero here
            // because it depends on the draw's register block.
            GpuFcpOutCmdSetFcpOutputTcmAddr(&commands[i], 6 + 2 * i);
            GpuFcpOutCmdSetDmaOutSize(&commands[i], 2 - i);
        }
        // The value needs more than 32 bits, so a truncated instruction address would be noticed.
        DescLayout::Store<DescLayout::FcpCmd::FcpInstAddr>(node.fcpCommand.bytes, 0x123456789ULL);
        DescLayout::Store<DescLayout::FcpCmd::TotalSize>(node.fcpCommand.bytes, 9U);
        DescLayout::Store<DescLayout::FcpCmd::NumOutput>(node.fcpCommand.bytes, 2U);
    }

    // Declared ahead of layout, so it is destroyed after the object built from it.
    Core::DescriptorSetLayout setLayout;
    Core::PipelineLayout layout{Core::HostMemAllocator()};
    Core::ConstFoldingNode node{};
    std::array<GpuFcpOutCmd, 2> commands{};
    std::array<uint32_t, 2> offsets{0, 4};
};

TEST_F(ConstFoldingJobTest, EachSourceKindIsDescribedFromTheBindingState)
{
    unsigned mask = 0;
    // Created out of order; the table is sorted as the builder sorts it.
    ASSERT_EQ(node.csharpTable.GetCsharpIndex({1, 0, 5, 0, 16}, &layout, mask), 0u);     // kind 4
    ASSERT_EQ(node.csharpTable.GetCsharpIndex({255, 0, 255, 0, 16}, &layout, mask), 1u); // kind 0
    ASSERT_EQ(node.csharpTable.GetCsharpIndex({0, 0, 2, 0, 16}, &layout, mask), 2u);     // kind 3
    ASSERT_EQ(node.csharpTable.GetCsharpIndex({255, 0, 3, 0, 16}, &layout, mask), 3u);   // kind 2
    // The remap result is not read: the expectations below are written in sorted order, which is
    // kinds 0, 2, 3, 4.
    unsigned remap[Core::FcpCsharpTable::CAPACITY] = {};
    node.csharpTable.Sort(remap);
    Outputs();

    alignas(16) std::array<GpuCsharp, 8> set0{};
    alignas(16) std::array<GpuCsharp, 8> set1{};
    // Descriptor 2 falls within the four dynamic buffers of binding 0. Its dynamic offset index is
    // 1, which picks 0x40 below; the neighbouring offsets differ, so a wrong index would give
    // another address.
    GpuCsharpSetAddress(&set0[2], 0x123400);
    GpuCsharpSetSize(&set0[2], 100);
    GpuCsharpSetDynOffsetSetTbIndex(&set0[2], 1);
    const uint64_t setAddresses[] = {reinterpret_cast<uint64_t>(set0.data()), reinterpret_cast<uint64_t>(set1.data())};
    const uint32_t dynamicOffsets[] = {0x10, 0x40, 0x80};
    Core::ConstFoldingDesc desc;
    desc.setAddresses = setAddresses;
    desc.setCount = 2;
    desc.dynamicOffsets = dynamicOffsets;
    desc.dynamicOffsetCount = 3;
    // This and the uniform block are plain numbers rather than real memory: the expected entries
    // come from arithmetic on them alone.
    desc.internalTable = 0x9000;
    desc.pipelineLayout = &layout;
    desc.uniformBlock = 0x5000;
    desc.uniformBlockBytes = 320;

    Core::ConstFoldingJobInfo job;
    ASSERT_EQ(Core::ConfigConstFoldingFcpInternal(cmd, node, desc, job), EC_SUCCESS);
    ASSERT_NE(job.fcpCommandAddress, 0u);
    EXPECT_EQ(job.fcpCommandAddress % 16, 0u);
    EXPECT_EQ(job.csharpAddress, job.fcpCommandAddress + 32) << "16 + 2 x 8, a whole octaword";

    // Sizes round up to whole octawords: 320 bytes give 20, and 100 bytes give 7. The dynamic
    // offset moves the address, 0x123400 + 0x40, but does not shorten the size. Internal
    // descriptor 3 lies at 0x9000 + 3 x 16.
    const struct {
        uint64_t address;
        uint32_t octawords;
        uint32_t jump;
    } expected[] = {
        {0x5000, 20, 0},                                       // the register block
        {0x9030, 0, 1},                                        // internal descriptor 3
        {0x123440, 7, 0},                                      // dynamic offset 1 of set 0
        {reinterpret_cast<uint64_t>(&set1[5]), 0, 1},          // descriptor 5 of set 1
    };
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Csharp csharp = ReadCsharp(job.csharpAddress + 8 * i);
        EXPECT_EQ(csharp.address, expected[i].address);
        EXPECT_EQ(csharp.octawords, expected[i].octawords);
        EXPECT_EQ(csharp.jump, expected[i].jump);
    }
    namespace O = DescLayout::FcpOutCmd;
    // The output commands follow the 16-byte FCP command, 8 bytes each. Their DMA address counts
    // octawords: 0x5000 / 16 is 0x500, plus the node's offsets 0 and 4. The other fields arrive as
    // prepared.
    for (uint32_t i = 0; i < 2; ++i) {
        const void* command = reinterpret_cast<const void*>(job.fcpCommandAddress + 16 + 8 * i);
        EXPECT_EQ(DescLayout::Load<O::DmaOutAddr>(command), 0x500u + 4 * i);
        EXPECT_EQ(DescLayout::Load<O::FcpOutputTcmAddr>(command), 6u + 2 * i);
        EXPECT_EQ(DescLayout::Load<O::DmaOutSize>(command), 2u - i);
    }
    // The DMA address is filled in only in the job's copy, so the same node can serve further
    // draws with other register blocks.
    EXPECT_EQ(DescLayout::Load<O::DmaOutAddr>(commands[0].bytes), 0u) << "the node keeps its prepared form";
    namespace C = DescLayout::FcpCmd;
    const void* command = reinterpret_cast<const void*>(job.fcpCommandAddress);
    // These three fields are carried over from the node's prepared command, while the output
    // command address is set per job and holds only the low 32 bits.
    EXPECT_EQ(DescLayout::Load<C::FcpInstAddr>(command), 0x123456789ULL);
    EXPECT_EQ(DescLayout::Load<C::TotalSize>(command), 9u);
    EXPECT_EQ(DescLayout::Load<C::NumOutput>(command), 2u);
    EXPECT_EQ(DescLayout::Load<C::OutputCmdAddr>(command), (job.fcpCommandAddress + 16) & 0xFFFFFFFFu);
}

// GLES constant buffers are read directly, at most 64 KiB of them.
TEST_F(ConstFoldingJobTest, GlesConstantBuffersAreClampedTo4096Octawords)
{
    ASSERT_EQ(node.csharpTable.GetCsharpIndexGles({0, 0, 1, 0, 16}, Core::SHADER_KIND_FRAGMENT), 0u);
    ASSERT_EQ(node.csharpTable.GetCsharpIndexGles({0, 0, 2, 0, 16}, Core::SHADER_KIND_FRAGMENT), 1u);
    // Under GLES the set index is derived from the shader stage and a per-stage number, so the
    // buffers must be bound at that slot of the 25; the others stay zero.
    const uint32_t set = Core::GetSetIndex(Core::SHADER_KIND_FRAGMENT, 4);
    alignas(16) std::array<GpuCsharp, 4> constants{};
    GpuCsharpSetAddress(&constants[1], 0x77000);
    // 100000 bytes would be 6250 octawords, above the limit of 4096. The 17 bytes of the second
    // buffer test the rounding instead, giving 2.
    GpuCsharpSetSize(&constants[1], 100000);
    GpuCsharpSetAddress(&constants[2], 0x88000);
    GpuCsharpSetSize(&constants[2], 17);
    std::array<uint64_t, 25> setAddresses{};
    setAddresses[set] = reinterpret_cast<uint64_t>(constants.data());
    Core::ConstFoldingDesc desc;
    desc.setAddresses = setAddresses.data();
    desc.setCount = static_cast<uint32_t>(setAddresses.size());
    desc.apiMode = Core::ApiMode::GLES;
    Core::ConstFoldingJobInfo job;
    ASSERT_EQ(Core::ConfigConstFoldingFcpInternal(cmd, node, desc, job), EC_SUCCESS);
    EXPECT_EQ(job.csharpAddress, job.fcpCommandAddress + 16) << "no outputs";
    // Jump 0 with the buffer's own address shows that the descriptor was read while recording,
    // unlike the jump entry for set 1 in the Vulkan test.
    const Csharp big = ReadCsharp(job.csharpAddress);
    EXPECT_EQ(big.address, 0x77000u);
    EXPECT_EQ(big.octawords, 4096u);
    EXPECT_EQ(big.jump, 0u);
    const Csharp small = ReadCsharp(job.csharpAddress + 8);
    EXPECT_EQ(small.address, 0x88000u);
    EXPECT_EQ(small.octawords, 2u);
}

// A source the binding state has no memory for, and command memory running
// out: an error, and the job info stays untouched.
TEST_F(ConstFoldingJobTest, MissingBindingStateOrMemoryFailsWithoutWriting)
{
    unsigned mask = 0;
    // Without a pipeline layout the source becomes kind 4, an ordinary set descriptor. The default
    // desc binds no sets, so set 3 has no address to point at.
    ASSERT_EQ(node.csharpTable.GetCsharpIndex({3, 0, 1, 0, 16}, nullptr, mask), 0u);
    Core::ConstFoldingDesc desc;
    Core::ConstFoldingJobInfo job;
    {
        // The capture covers just this block, and the count of 1 also rules out a repeated
        // message.
        TestSupport::LogLines log;
        EXPECT_EQ(Core::ConfigConstFoldingFcpInternal(cmd, node, desc, job), EC_FAILURE);
        EXPECT_EQ(log.Count("VK", "ERROR", "[VULKAN][Config const folding] No bound data for source kind 4, set 3."),
                  1)
            << log.Text();
    }
    EXPECT_EQ(job.fcpCommandAddress, 0u);

    // A node with no sources cannot fail on missing bindings, so the error that follows can only
    // come from the allocation.
    Core::ConstFoldingNode bare{};
    // Armed before the remaining memory is used up, so that the allocator cannot get more from the
    // kernel driver model. It stays in force until the call with 0, 0 below.
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    UseUpSameVaMemory(cmd);
    EXPECT_EQ(Core::ConfigConstFoldingFcpInternal(cmd, bare, desc, job), EC_OUT_OF_DEVICE_MEMORY);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    // The same job went through both failures, so zeros here show that neither of them left a
    // partial result.
    EXPECT_EQ(job.fcpCommandAddress, 0u);
    EXPECT_EQ(job.csharpAddress, 0u);
}

}  // namespace
