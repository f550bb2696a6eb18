// The compute stage's refusals of malformed chunks, and the lookups it makes
// in the compiler's records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "umd/vulkan/shader/compute_shader.h"
#include "umd/vulkan/shader/tests/stage_build.h"

namespace {

// Checks how a compute stage turns down chunks it cannot run and how the free lookup functions
// read symbol and relocation records. The fixture wires a load info to an encoder, a memory
// allocator, a program info and a TSD record. The encoder writes through a payload list into a
// plain word vector, so a test can see whether a refused load emitted anything. Construction
// follows declaration order, so the words must stand before the list and the list before the
// encoder. The lookup tests fill records by hand and call the functions directly, without a stage.
class ComputeShaderTest : public testing::Test {
protected:
    ComputeShaderTest() : m_memory(m_host, nullptr), m_encoder(&m_list)
    {
        m_load.encoder = &m_encoder;
        m_load.memory = &m_memory;
        m_load.programInfo = &m_program;
        m_load.tsd = &m_tsd;
    }

    Core::HostMemAllocator m_host;
    Core::PipelineMemoryAllocator m_memory;
    Utils::Vector<unsigned int> m_words{m_host};
    Core::CommandPayloads m_list{m_words};
    Core::PayloadEncoder<1, Core::CommandPayloads> m_encoder;
    Core::ProgramStageInfo m_program;
    Core::TsdInfo m_tsd;
    Core::ComputeLoadInfo m_load;
};

// A chunk the stage cannot run is refused with 3 before anything is read
// through it or written.
TEST_F(ComputeShaderTest, ChunksWithoutAStageAnExecutableOrAWorkGroupAreRefused)
{
    StageTests::RefusedComputeChunks chunks("local size 8 x 0 x 1", {8, 0, 1});
    for (const auto& c : chunks.Cases()) {
        SCOPED_TRACE(c.name);
        cmpbe_chunk_DBS2 root{};
        root.compute = c.ccom;
        Core::ComputeShader stage(m_host, Core::ApiMode::VULKAN);
        // Each case gets a new stage, but the words and the TSD are shared, so a stray write in
        // one case also shows in the cases after it.
        EXPECT_EQ(stage.Init(root, m_load), EC_FAILURE);
        EXPECT_EQ(m_words.Size(), 0u);
        EXPECT_EQ(m_tsd.tsd, 0u);
    }
}

cmpbe_chunk_SYMB Named(const char* name, uint32_t length, uint32_t location)
{
    cmpbe_chunk_SYMB symbol{};
    symbol.name = name;
    symbol.name_length = length;
    symbol.location = location;
    return symbol;
}

// Names match over their whole length: a prefix or a longer name is not
// the argument, and nothing past a name's recorded length is read.
TEST_F(ComputeShaderTest, ImplicitKernelArgumentsMatchWholeNamesOnly)
{
    const char globalOffset[] = "__tqfl_global_offset_plus_hdsdv_offset";
    const char groupId[] = "__tqfl_group_id_hardware_subdivision_offset";
    const char longer[] = "__tqfl_global_offset_plus_hdsdv_offset_2";
    // Not terminated after its recorded length.
    char unterminated[sizeof(groupId) - 1];
    memcpy(unterminated, groupId, sizeof(unterminated));
    // The first entry has the right text but a recorded length of 10, and the second runs two
    // characters too long. The third is exact without a terminator, and its location 0x10033 does
    // not fit 16 bits, so 0x33 comes out.
    cmpbe_chunk_SYMB symbols[] = {
        Named(globalOffset, 10, 0x11),
        Named(longer, sizeof(longer) - 1, 0x22),
        Named(unterminated, sizeof(unterminated), 0x10033),
        Named(globalOffset, sizeof(globalOffset) - 1, 0x44),
    };
    cmpbe_chunk_SSYM list{};
    list.count = 4;
    list.symbols = symbols;
    uint16_t offset = 0;
    uint16_t group = 0;
    Core::FindImplicitKernelArgs(list, offset, group);
    EXPECT_EQ(offset, 0x44);
    EXPECT_EQ(group, 0x33);
    // Now just the two near misses are in range. Both outputs still hold the earlier results, so
    // 0xFFFF shows that a failed lookup overwrites them.
    list.count = 2;
    Core::FindImplicitKernelArgs(list, offset, group);
    EXPECT_EQ(offset, 0xFFFF);
    EXPECT_EQ(group, 0xFFFF);
}

TEST_F(ComputeShaderTest, TheNumberOfWorkGroupsIsFoundByItsFirstReference)
{
    cmpbe_chunk_SYMB symbols[3] = {};
    symbols[2].semantics = Core::SYMB_BUILTIN_NUM_WORKGROUPS;
    cmpbe_chunk_SSYM list{};
    list.count = 3;
    list.symbols = symbols;
    // The first field picks the symbol, the third is the offset and the fourth the size. Reference
    // 0 names symbol 0 and is passed over; 1 and 2 both name symbol 2, and the earlier one wins
    // with 48 and 12.
    cmpbe_chunk_RLOC references[3] = {};
    references[0] = {0, 0, 16, 4, 0, {}};
    references[1] = {2, 0, 48, 12, 0, {}};
    references[2] = {2, 0, 96, 12, 0, {}};
    cmpbe_chunk_EBIN ebin{};
    ebin.reloc_count = 3;
    ebin.relocs = references;
    uint32_t offset = 0;
    uint64_t size = 0;
    Core::GetNumWorkGroupsOffsetInRmu(ebin, list, offset, size);
    EXPECT_EQ(offset, 48u);
    EXPECT_EQ(size, 12u);
    // With the references to symbol 2 cut off, the symbol alone is not enough: the offset becomes
    // all ones and the size 0.
    ebin.reloc_count = 1;
    Core::GetNumWorkGroupsOffsetInRmu(ebin, list, offset, size);
    EXPECT_EQ(offset, 0xFFFFFFFFu);
    EXPECT_EQ(size, 0u);
}

}  // namespace
