// What a stage reads of its uniforms and executable: the resource-mapping
// slices (sorted, adjacent runs merged), URT indices, the resource mask,
// the constant-buffer descriptor of its own data and the descriptor
// figures of its executable.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "umd/desc/desc_field.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/shader/stage/pipeline_memory_allocator.h"
#include "umd/vulkan/shader/stage/stage_uniforms.h"
#include "umd/vulkan/shader/tests/split_memory.h"

namespace {

// Builds small symbol and relocation tables by hand, gives them to the stage's loaders and
// compares the results with figures worked out in advance. Uniform packs a buffer index into the
// top 4 bits of the location word above a 28-bit offset; some cases then overwrite single fields.
// The InternalUniforms cases also need pipeline memory: they wrap a SplitDevMem in a SplitMemory
// and call Init before loading, then read its blocks back or make a request fail. The tables point
// into local arrays, which have to outlive the load.
cmpbe_chunk_SYMB Uniform(uint32_t urt, uint32_t offset, uint32_t semantics = 0, uint32_t flags = 1)
{
    cmpbe_chunk_SYMB symbol{};
    symbol.flags = flags;
    symbol.location = urt << 28 | offset;
    symbol.semantics = semantics;
    return symbol;
}

// The first run is fixed at source 0, table offset 10, size 4. A case moves the second run, which
// continues the first when it starts at source 4 and table offset 14.
struct SliceCase {
    const char* name;
    uint32_t secondSource;
    uint32_t secondRmu;
    std::vector<Core::RmuSlice> expected;
};

TEST(RmuSlices, AdjacentRunsOfOneBufferMergeAndOthersStayApart)
{
    const uint32_t key = Core::MakeRmuSliceKey(Core::RMU_SLICE_NO_SET, 3);
    const SliceCase cases[] = {
        {"adjacent", 4, 14, {{key, 0, 10, 8}}},
        {"gap in the table", 4, 20, {{key, 0, 10, 4}, {key, 4, 20, 4}}},
        {"gap in the source", 8, 14, {{key, 0, 10, 4}, {key, 8, 14, 4}}},
    };
    for (const SliceCase& c : cases) {
        SCOPED_TRACE(c.name);
        cmpbe_chunk_SYMB symbols[] = {Uniform(3, 0)};
        const cmpbe_chunk_SSYM uniforms{1, 0, symbols};
        // Given out of order: the slices are sorted first.
        cmpbe_chunk_RLOC relocs[2] = {};
        // The members used are symbol index, source offset, table offset and size. In the adjacent
        // case both ends meet, 0 + 4 = 4 and 10 + 4 = 14, which gives one slice of size 8; a gap
        // on either side leaves two slices of 4.
        relocs[0] = {0, c.secondSource, c.secondRmu, 4, 0, {}};
        relocs[1] = {0, 0, 10, 4, 0, {}};
        cmpbe_chunk_EBIN ebin{};
        ebin.reloc_count = 2;
        ebin.relocs = relocs;
        Core::RmuSliceVector out{Core::HostMemAllocator()};
        ASSERT_EQ(Core::FillRmuSlices(ebin, uniforms, Core::SHADER_KIND_VERTEX, out, {}, nullptr), EC_SUCCESS);
        // Ends the test on a wrong count, since the loop indexes the expected vector with the
        // result's length.
        ASSERT_EQ(out.Size(), c.expected.size());
        for (uint64_t i = 0; i < out.Size(); ++i) {
            EXPECT_EQ(out[i].key, c.expected[i].key) << i;
            EXPECT_EQ(out[i].sourceOffset, c.expected[i].sourceOffset) << i;
            EXPECT_EQ(out[i].rmuOffset, c.expected[i].rmuOffset) << i;
            EXPECT_EQ(out[i].size, c.expected[i].size) << i;
        }
    }
}

TEST(RmuSlices, SetSymbolsNameTheirSetAndOffsetAndTransformFeedbackBuiltInsGetNone)
{
    cmpbe_chunk_SYMB symbols[3] = {Uniform(0, 0), Uniform(0, 0, 90), Uniform(0, 0, 91)};
    // Replaces the flags Uniform set. With an explicit binding the key takes the set and the whole
    // location word, here 5, whose top 4 bits alone would read 0.
    symbols[0].flags = CMPBE_SYMB_FLAG_EXPLICIT_BINDING;
    symbols[0].set = 3;
    symbols[0].location = 5;
    symbols[0].explicit_offset = 32;
    const cmpbe_chunk_SSYM uniforms{3, 0, symbols};
    cmpbe_chunk_RLOC relocs[3] = {{0, 0, 0, 4, 0, {}}, {1, 0, 4, 4, 0, {}}, {2, 0, 8, 4, 0, {}}};
    cmpbe_chunk_EBIN ebin{};
    ebin.reloc_count = 3;
    ebin.relocs = relocs;
    Core::RmuSliceVector out{Core::HostMemAllocator()};
    // Bit 0 is set beforehand to show that the call adds to the mask: set 3 contributes 1 << 3 =
    // 8, and 0x1 | 0x8 = 0x9.
    uint32_t sets = 0x1;
    ASSERT_EQ(Core::FillRmuSlices(ebin, uniforms, Core::SHADER_KIND_FRAGMENT, out, {}, &sets), EC_SUCCESS);
    EXPECT_EQ(sets, 0x9u);
    ASSERT_EQ(out.Size(), 1u);
    EXPECT_EQ(out[0].key, Core::MakeRmuSliceKey(3, 5));
    // The location word of a set symbol is its descriptor index; its bytes
    // start at the explicit offset inside the buffer.
    EXPECT_EQ(out[0].sourceOffset, 32u);
}

TEST(UboIndex, FollowsTheLocationFlagsAndFlavour)
{
    struct Case {
        const char* name;
        cmpbe_chunk_SYMB symbol;
        Core::ApiModeInfo mode;
        uint32_t index;
    };
    cmpbe_chunk_SYMB plus16 = Uniform(0, 0, 0, 1 | CMPBE_SYMB_FLAG_URT_PLUS_16);
    cmpbe_chunk_SYMB shortForm = Uniform(0, 0);
    // The word is 0x00050008, whose top 4 bits are zero, so the long form would read index 0. The
    // case sets the mode's second member to have the upper half read instead, which gives 5.
    shortForm.location = 5U << 16 | 8;
    // Packs index 3 together with semantics 150 so that the flavours part: GLES answers 17 because
    // of the semantics, Vulkan keeps the 3 of the location word.
    cmpbe_chunk_SYMB interface = Uniform(3, 0, 150);
    const Case cases[] = {
        {"long location", Uniform(6, 12), {}, 6},
        {"short location", shortForm, {Core::ApiMode::VULKAN, true}, 5},
        {"flag 0x80 with packed index 0", plus16, {}, 2},
        {"GLES interface symbol", interface, {Core::ApiMode::GLES, false}, 17},
        {"Vulkan keeps an interface semantics", interface, {}, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Core::GetUboIndex(c.symbol, c.mode), c.index) << c.name;
    }
}

TEST(StageFigures, DynamicProgramControlLevelAndInstructionBlockLimit)
{
    // Pairs on both sides of a step pin where the level changes: 24 gives 6 and 25 gives 7, 32
    // gives 7 and 33 gives 8, 40 gives 8 and 41 gives 9. The byte's maximum, 255, still gives 9.
    const std::pair<uint8_t, uint32_t> levels[] = {{0, 0}, {1, 1}, {24, 6}, {25, 7}, {32, 7},
                                                    {33, 8}, {40, 8}, {41, 9}, {255, 9}};
    for (const auto& [control, level] : levels) {
        cmpbe_chunk_EBIN ebin{};
        ebin.dynamic_control = control;
        EXPECT_EQ(Core::GetDynamicProgramControlLevel(ebin), level) << int{control};
    }
    // Stages 7, 8 and 13 give 0; their neighbours 6, 9 and 12 are listed to catch a range that is
    // one too wide.
    const std::pair<uint32_t, uint32_t> limits[] = {{0, 256}, {6, 256}, {7, 0}, {8, 0}, {9, 256}, {12, 256}, {13, 0}};
    for (const auto& [stage, limit] : limits) {
        EXPECT_EQ(Core::GetMaxIbCount(stage), limit) << stage;
    }
}


TEST(InternalUniforms, TheDescriptorNamesTheDataByItsGpuAddress)
{
    SplitDevMem devMem;
    SplitMemory memory(Core::HostMemAllocator(), &devMem);
    ASSERT_EQ(memory.Init(), EC_SUCCESS);
    uint32_t value[2] = {0x11111111, 0x22222222};
    cmpbe_chunk_initial_value initial{2, 0, value};
    // The first symbol places its two words at byte 8 of buffer 1 and is marked as stage-supplied.
    // The second merely uses buffer 4, so it shows up in urtMask but not in suppliedMask.
    cmpbe_chunk_SYMB symbols[2] = {Uniform(1, 8, 0, 1 | CMPBE_SYMB_FLAG_STAGE_CONSTANT_BUFFER), Uniform(4, 0)};
    symbols[0].initial_value = &initial;
    const cmpbe_chunk_SSYM uniforms{2, 0, symbols};
    Core::InternalUniformInfo info;
    ASSERT_EQ(Core::LoadInternalUniforms(Core::SHADER_KIND_VERTEX, info, uniforms, memory, {}), EC_SUCCESS);
    // The load makes two requests in a fixed order, the data first and the descriptor second, and
    // the block indices below rely on it.
    ASSERT_EQ(devMem.blocks.size(), 2u);
    const uint8_t* data = devMem.blocks[0].get();
    const uint8_t* descriptor = devMem.blocks[1].get();
    uint32_t copied[2] = {};
    std::memcpy(copied, data + 8, 8);
    EXPECT_EQ(copied[0], value[0]);
    EXPECT_EQ(copied[1], value[1]);
    EXPECT_EQ(DescLayout::Load<DescLayout::Csharp::Address>(descriptor), 0x7700001000ULL);
    // The size counts from the start of the buffer, so the offset is included: 8 + 2 * 4 = 16.
    EXPECT_EQ(DescLayout::Load<DescLayout::Csharp::Size>(descriptor), 16u);
    EXPECT_EQ(info.csharp, 0x7700002000ULL);
    // Buffers 1 and 4 give 1 << 1 | 1 << 4 = 0x12. The table length below is the highest supplied
    // index plus one, 1 + 1 = 2, and buffer 4 does not lengthen it.
    EXPECT_EQ(info.urtMask, 0x12u);
    EXPECT_EQ(info.suppliedMask, 0x2u);
    EXPECT_EQ(info.csharpCount, 2u);
    EXPECT_EQ(info.resourceMask, Core::RESOURCE_MASK_URT1);
}

TEST(InternalUniforms, FailuresOfPipelineMemoryAndOversizedData)
{
    uint32_t value[1] = {7};
    cmpbe_chunk_initial_value initial{1, 0, value};
    cmpbe_chunk_SYMB symbols[1] = {Uniform(0, 0)};
    symbols[0].initial_value = &initial;
    const cmpbe_chunk_SSYM uniforms{1, 0, symbols};
    // Request 0 is the data and request 1 the descriptor; a failure of either has to reach the
    // caller as the device-memory error.
    for (uint32_t failAt : {0U, 1U}) {
        SplitDevMem devMem;
        devMem.failAt = failAt;
        SplitMemory memory(Core::HostMemAllocator(), &devMem);
        ASSERT_EQ(memory.Init(), EC_SUCCESS);
        Core::InternalUniformInfo info;
        EXPECT_EQ(Core::LoadInternalUniforms(Core::SHADER_KIND_VERTEX, info, uniforms, memory, {}),
                  EC_OUT_OF_DEVICE_MEMORY)
            << failAt;
    }
}

// A stage-supplied buffer sets the length of the stage's constant-buffer
// table; one its descriptor's 4-bit count cannot name fails the load.
TEST(InternalUniforms, ATableLongerThanTheDescriptorCountFailsTheLoad)
{
    struct Case {
        const char* name;
        uint32_t packedIndex;
        uint32_t flags;
        ErrorCode result;
        uint32_t count;
    };
    const uint32_t supplied = 1 | CMPBE_SYMB_FLAG_STAGE_CONSTANT_BUFFER;
    const Case cases[] = {
        {"index 15: sixteen entries", 15, supplied, EC_SUCCESS, 16},
        {"index 18: nineteen entries", 2, supplied | CMPBE_SYMB_FLAG_URT_PLUS_16, EC_FAILURE, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No initial value is attached: the flag and the index alone set the table's length.
        // Packed index 2 with the plus-16 flag is 18, hence 19 entries.
        cmpbe_chunk_SYMB symbols[1] = {Uniform(c.packedIndex, 0, 0, c.flags)};
        const cmpbe_chunk_SSYM uniforms{1, 0, symbols};
        SplitDevMem devMem;
        SplitMemory memory(Core::HostMemAllocator(), &devMem);
        ASSERT_EQ(memory.Init(), EC_SUCCESS);
        Core::InternalUniformInfo info;
        TestSupport::LogLines log;
        EXPECT_EQ(Core::LoadInternalUniforms(Core::SHADER_KIND_FRAGMENT, info, uniforms, memory, {}), c.result);
        // The count is stored on the refused load too, so a caller has to go by the result and not
        // by this field.
        EXPECT_EQ(info.csharpCount, c.count);
        EXPECT_EQ(log.Count("VK", "ERROR",
                            "Stage constant buffer table of 19 entries exceeds the 16 a shader binding descriptor "
                            "holds."),
                  c.result == EC_SUCCESS ? 0 : 1);
    }
}

TEST(InternalUniforms, FragmentStagesStopTheSemanticsWalkAtTheFirst27)
{
    // The 27 has to come first: it ends the fragment walk, and the 117 behind it is what tells the
    // two stages apart.
    cmpbe_chunk_SYMB symbols[2] = {Uniform(0, 0, 27), Uniform(0, 4, 117)};
    const cmpbe_chunk_SSYM uniforms{2, 0, symbols};
    SplitDevMem devMem;
    SplitMemory memory(Core::HostMemAllocator(), &devMem);
    const std::pair<Core::ShaderKind, uint32_t> cases[] = {
        {Core::SHADER_KIND_FRAGMENT, Core::RESOURCE_MASK_SEMANTICS_27},
        {Core::SHADER_KIND_VERTEX, Core::RESOURCE_MASK_SEMANTICS_27 | Core::RESOURCE_MASK_SEMANTICS_117},
    };
    for (const auto& [kind, mask] : cases) {
        Core::InternalUniformInfo info;
        ASSERT_EQ(Core::LoadInternalUniforms(kind, info, uniforms, memory, {}), EC_SUCCESS);
        EXPECT_EQ(info.resourceMask, mask) << kind;
        // Neither symbol has an initial value or the stage-supplied flag, so no descriptor is made
        // and the address stays 0.
        EXPECT_EQ(info.csharp, 0u);
    }
}

}  // namespace
