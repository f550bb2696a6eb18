/*
 * Tests how vertex attributes and shader input lists become packed entries in a PSO, and how bound
 * buffers become the tables a draw descriptor points at. A case fills its inputs by hand, runs
 * cstate_build_vertex_inputs or cstate_build_vertex_buffer_tables, and reads the bit fields back.
 * Both builders choose their source by the draw's builtin flag, the state's stage mask and the
 * PSO's driver-buffer bit, so these must be set before the call. The draw states are static and
 * outlive a test, so SetUp resets them.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/pso/cstate_vertex_inputs.h"
#include "gles/cstate/tests/cstate_desc_arena_fixture.h"

namespace {

// Entries are 8 bytes apart. The index is not checked, and the reference points into the PSO, so
// it must not outlive it.
const cstate_vib& BinningVib(const cstate_pso& pso, uint32_t i)
{
    return *reinterpret_cast<const cstate_vib*>(pso.bytes + CSTATE_PSO_BINNING_VIBS_BYTE + 8 * i);
}
const cstate_vib& RenderingVib(const cstate_pso& pso, uint32_t i)
{
    return *reinterpret_cast<const cstate_vib*>(pso.bytes + CSTATE_PSO_RENDERING_VIBS_BYTE + 8 * i);
}

// The format goes both into the packed entry and into an 8-bit copy, so it must stay below 256 for
// the two to agree. Conversion and instance fields stay zero until a test sets them.
cstate_vertex_attribute Attribute(uint32_t format, uint16_t offset, int8_t binding, uint8_t size)
{
    cstate_vertex_attribute a{};
    gles_block_store(a.vib, CSTATE_VIB_FORMAT, format);
    a.offset = offset;
    a.format = static_cast<uint8_t>(format);
    a.binding = binding;
    a.element_size = size;
    return a;
}

// Both passes read the same attribute array, so a difference between them comes from the input
// list that was chosen.
struct VertexInputs : testing::Test {
    void SetUp() override
    {
        state = cstate_draw_state{};
        state.mode = 1;
        program = cstate_vertex_program{};
        for (auto& a : attributes) {
            a = cstate_vertex_attribute{};
        }
        draw = cstate_vertex_inputs_draw{0, 1, &program, attributes, attributes};
    }
    // An input is given as numeric kind, location and component count. Slots past the new count
    // keep their old values, since the count ends the list.
    void Inputs(uint32_t list, std::initializer_list<cstate_vertex_input> inputs)
    {
        program.lists[list].count = static_cast<uint8_t>(inputs.size());
        uint32_t i = 0;
        for (const cstate_vertex_input& input : inputs) {
            program.lists[list].inputs[i++] = input;
        }
    }
    static cstate_draw_state state;
    cstate_vertex_program program{};
    cstate_vertex_attribute attributes[CSTATE_VERTEX_INPUTS]{};
    cstate_vertex_inputs_draw draw{};
    cstate_pso pso{};
};
cstate_draw_state VertexInputs::state;

// Setters 0 to 15 write the 4-bit buffer number of one input, setters 16 to 31 its 2-bit target
// size. Setter 16 + i works at bit 2 * i: setter 21 with size 2 stores 1 at bit 10, which is 0x04
// in byte 1, and setter 31 with size 3 stores 2 at bit 30, which is 0x80 in byte 3.
TEST(CstateVibSetters, NibblesAndTargetSizesInPlace)
{
    uint8_t mapping[8];
    memset(mapping, 0xFF, sizeof(mapping));
    cstate_vib_field_setters[0](mapping, 0x3);
    cstate_vib_field_setters[1](mapping, 0x1A);  // low four bits only
    cstate_vib_field_setters[15](mapping, 0x0);
    const uint8_t expected_mapping[8] = {0xA3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    EXPECT_EQ(0, memcmp(expected_mapping, mapping, 8));

    uint8_t sizes[4] = {0, 0, 0, 0};
    cstate_vib_field_setters[16](sizes, 4);  // stored minus one
    cstate_vib_field_setters[17](sizes, 1);
    cstate_vib_field_setters[21](sizes, 2);
    cstate_vib_field_setters[31](sizes, 3);
    const uint8_t expected_sizes[4] = {0x03, 0x04, 0x00, 0x80};
    EXPECT_EQ(0, memcmp(expected_sizes, sizes, 4));
}

// An entry is marked when the next input starts exactly where it ends in the same buffer: 0 + 12 =
// 12 is marked, while 16 leaves a gap, 8 overlaps and binding 1 is another buffer. The last entry
// has no successor and stays unmarked.
TEST_F(VertexInputs, ConsecutiveMarksInputsPackedBackToBack)
{
    struct Case {
        const char* name;
        uint16_t second_offset;
        int8_t second_binding;
        uint32_t consecutive;
    };
    const Case cases[] = {
        {"offsets 0 and 12", 12, 0, 1},
        {"a 4-byte gap", 16, 0, 0},
        {"another buffer", 12, 1, 0},
        {"overlapping", 8, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attributes[0] = Attribute(40, 0, 0, 12);
        attributes[1] = Attribute(41, c.second_offset, c.second_binding, 8);
        Inputs(1, {{0, 0, 3}, {0, 1, 2}});
        Inputs(0, {{0, 0, 3}, {0, 1, 2}});
        pso = cstate_pso{};
        cstate_build_vertex_inputs(&state, &draw, &pso);
        EXPECT_EQ(2u, gles_block_load(pso, CSTATE_PSO_NUM_BINNING_VIB));
        EXPECT_EQ(2u, gles_block_load(pso, CSTATE_PSO_NUM_RENDERING_VIB));
        EXPECT_EQ(c.consecutive, gles_block_load(BinningVib(pso, 0), CSTATE_VIB_CONSECUTIVE));
        EXPECT_EQ(c.consecutive, gles_block_load(RenderingVib(pso, 0), CSTATE_VIB_CONSECUTIVE));
        EXPECT_EQ(0u, gles_block_load(BinningVib(pso, 1), CSTATE_VIB_CONSECUTIVE));
        EXPECT_EQ(40u, gles_block_load(BinningVib(pso, 0), CSTATE_VIB_FORMAT));
        // Buffer of input 1 in nibble 1, target sizes 3 and 2 minus one.
        EXPECT_EQ(static_cast<uint32_t>(c.second_binding) << 4,
                  gles_block_load(pso, CSTATE_PSO_BINNING_VB_MAPPING_LOW));
        // The sizes come from the inputs' component counts, not from the attributes' 12 and 8
        // bytes: (3 - 1) | (2 - 1) << 2 = 6.
        EXPECT_EQ(0x2u | 0x1u << 2, gles_block_load(pso, CSTATE_PSO_BINNING_VIB_TARGET_SIZE));
    }
}

// Attribute 1 has no element size, so its offset of 100 does not count and the end of attribute 0
// stays the point to continue from. Input 2 starts at 0 + 4 = 4 and so continues the run.
TEST_F(VertexInputs, UnsizedFormatsDoNotBreakTheRun)
{
    attributes[0] = Attribute(40, 0, 0, 4);
    attributes[1] = Attribute(0, 100, 0, 0);
    attributes[2] = Attribute(41, 4, 0, 4);
    Inputs(1, {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}});
    cstate_build_vertex_inputs(&state, &draw, &pso);
    EXPECT_EQ(0u, gles_block_load(BinningVib(pso, 0), CSTATE_VIB_CONSECUTIVE));
    // The mark goes to the entry just before the input that continues.
    EXPECT_EQ(1u, gles_block_load(BinningVib(pso, 1), CSTATE_VIB_CONSECUTIVE));
}

// A location picks the attribute, and 255 falls back to the input's own index. The numeric kind
// then decides the format: kind 2 with convert_kind23 set takes the alternative 21 instead of 20,
// while kind 0 ignores convert_kind1 and keeps 30.
TEST_F(VertexInputs, LocationsConversionAndInstancing)
{
    attributes[0] = Attribute(10, 0, 2, 4);
    attributes[3] = Attribute(20, 0, 5, 4);
    attributes[3].convert_kind23 = 1;
    attributes[3].alternative_format = 21;
    gles_block_store(attributes[3].vib, CSTATE_VIB_INSTANCE_WORD, 7);
    gles_block_store(attributes[3].vib, CSTATE_VIB_LOW_FIELDS, 0x123);
    // Input 0 reads location 3 as an integer; input 1 (location 255) reads
    // attribute 1 as a float.
    attributes[1] = Attribute(30, 0, 1, 4);
    attributes[1].convert_kind1 = 1;
    attributes[1].alternative_format = 31;
    Inputs(1, {{2, 3, 4}, {0, 255, 1}});

    draw.instancing = 1;
    cstate_build_vertex_inputs(&state, &draw, &pso);
    EXPECT_EQ(21u, gles_block_load(BinningVib(pso, 0), CSTATE_VIB_FORMAT));
    EXPECT_EQ(7u, gles_block_load(BinningVib(pso, 0), CSTATE_VIB_INSTANCE_WORD));
    EXPECT_EQ(0x123u, gles_block_load(BinningVib(pso, 0), CSTATE_VIB_LOW_FIELDS));
    // A float input keeps the format even when the attribute converts.
    EXPECT_EQ(30u, gles_block_load(BinningVib(pso, 1), CSTATE_VIB_FORMAT));
    EXPECT_EQ(0x15u, gles_block_load(pso, CSTATE_PSO_BINNING_VB_MAPPING_LOW));
    EXPECT_EQ(1u, state.instance_input);
    EXPECT_EQ(1u, cstate_vibs_have_instance_word(&pso));

    // Cleared by hand so that the last check shows what the second build does. The attribute still
    // holds 7 and 0x123, but without instancing neither may reach the entry.
    state.instance_input = 0;
    draw.instancing = 0;
    pso = cstate_pso{};
    cstate_build_vertex_inputs(&state, &draw, &pso);
    EXPECT_EQ(0u, gles_block_load(BinningVib(pso, 0), CSTATE_VIB_INSTANCE_WORD));
    EXPECT_EQ(0u, gles_block_load(BinningVib(pso, 0), CSTATE_VIB_LOW_FIELDS));
    EXPECT_EQ(0u, state.instance_input);
}

// The lists differ in length, so the entry count tells which one was used: 1 for list 1, 2 for
// list 2, 3 for list 4 and 4 for list 0.
TEST_F(VertexInputs, ListsByStagesAndPrebuiltSets)
{
    attributes[0] = Attribute(10, 0, 1, 4);
    Inputs(1, {{0, 0, 1}});
    Inputs(2, {{0, 0, 1}, {0, 0, 1}});
    Inputs(4, {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}});
    Inputs(0, {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}});
    program.set_a.count = 1;
    gles_block_store(program.set_a.vibs[0], CSTATE_VIB_FORMAT, 99);
    program.set_a.target_sizes = 0x3;

    cstate_build_vertex_inputs(&state, &draw, &pso);
    EXPECT_EQ(1u, gles_block_load(pso, CSTATE_PSO_NUM_BINNING_VIB));
    EXPECT_EQ(4u, gles_block_load(pso, CSTATE_PSO_NUM_RENDERING_VIB));
    program.second_list = 1;
    cstate_build_vertex_inputs(&state, &draw, &pso);
    EXPECT_EQ(2u, gles_block_load(pso, CSTATE_PSO_NUM_BINNING_VIB));

    // Tessellation or geometry: list 4 for binning, no rendering set;
    // with the driver-buffer bit the rendering set is set A.
    pso = cstate_pso{};
    state.stage_mask = CSTATE_STAGE_BIT_TESS_EVALUATION;
    gles_block_store(pso, CSTATE_PSO_RENDERING_FROM_DRIVER_BUFFER, 1);
    // A stale mapping that the build has to clear: the driver buffer sits at index 0 of its table,
    // and 0x1234 would send input 0 to buffer 4.
    gles_block_store(pso, CSTATE_PSO_RENDERING_VB_MAPPING_LOW, 0x1234);
    cstate_build_vertex_inputs(&state, &draw, &pso);
    EXPECT_EQ(3u, gles_block_load(pso, CSTATE_PSO_NUM_BINNING_VIB));
    EXPECT_EQ(1u, gles_block_load(pso, CSTATE_PSO_NUM_RENDERING_VIB));
    EXPECT_EQ(99u, gles_block_load(RenderingVib(pso, 0), CSTATE_VIB_FORMAT));
    EXPECT_EQ(0x3u, gles_block_load(pso, CSTATE_PSO_RENDERING_VIB_TARGET_SIZE));
    EXPECT_EQ(0u, gles_block_load(pso, CSTATE_PSO_RENDERING_VB_MAPPING_LOW));

    // A built-in draw ignores the application's inputs.
    pso = cstate_pso{};
    // The evaluation bit is still in the stage mask, so getting 2 binning entries rather than the
    // 3 of list 4 shows that the built-in case is decided first.
    draw.builtin = 1;
    draw.binning_attributes = nullptr;
    draw.rendering_attributes = nullptr;
    program.set_b.count = 2;
    program.set_b.target_sizes = 0x5;
    program.set_c.count = 1;
    gles_block_store(pso, CSTATE_PSO_BINNING_VB_MAPPING_LOW, 0xFFFF);
    cstate_build_vertex_inputs(&state, &draw, &pso);
    EXPECT_EQ(2u, gles_block_load(pso, CSTATE_PSO_NUM_BINNING_VIB));
    EXPECT_EQ(1u, gles_block_load(pso, CSTATE_PSO_NUM_RENDERING_VIB));
    EXPECT_EQ(0x5u, gles_block_load(pso, CSTATE_PSO_BINNING_VIB_TARGET_SIZE));
    EXPECT_EQ(0u, gles_block_load(pso, CSTATE_PSO_BINNING_VB_MAPPING_LOW));
}

class VertexBufferTables : public cstate_test::DescArena {
protected:
    void SetUp() override
    {
        DescArena::SetUp();
        state = cstate_draw_state{};
        program = cstate_vertex_program{};
        draw = cstate_vertex_inputs_draw{0, 1, &program, nullptr, nullptr};
        buffers = cstate_vertex_buffers{};
        buffers.count = 2;
        buffers.bound[0] = {0x10000, 64};
        buffers.bound[1] = {0x123400020000ull, 128};
        buffers.builtin = {0x30000, 32};
        buffers.driver[0] = {0x40000, 400};
        buffers.driver[1] = {0x50000, 500};
        // The descriptor lies in the window of the tables it names.
        dcd = static_cast<cstate_dcd*>(cstate_desc_carve(&primary, sizeof(cstate_dcd), 6));
        ASSERT_NE(nullptr, dcd);
        // Nonzero filler, so that a table pointer of 0 can be told from a field the builder did
        // not write.
        memset(dcd, 0xEE, sizeof(*dcd));
    }
    // The field holds 32 bits of the table's address; cstate_desc_follow completes it from the
    // address of dcd itself, so dcd must stay where it was carved.
    const cstate_vbsharp* Table(gles_block_field<cstate_dcd> field)
    {
        return static_cast<const cstate_vbsharp*>(cstate_desc_follow(dcd, gles_block_load(*dcd, field)));
    }
    static uint64_t EntryAddress(const cstate_vbsharp& e)
    {
        return gles_block_load(e, CSTATE_VBSHARP_ADDRESS_LOW) |
               static_cast<uint64_t>(gles_block_load(e, CSTATE_VBSHARP_ADDRESS_HIGH)) << 32;
    }
    static cstate_draw_state state;
    cstate_vertex_program program{};
    cstate_vertex_inputs_draw draw{};
    cstate_vertex_buffers buffers{};
    cstate_pso pso{};
    cstate_dcd* dcd = nullptr;
};
cstate_draw_state VertexBufferTables::state;

TEST_F(VertexBufferTables, OneEntryPerBoundBuffer)
{
    program.lists[0].count = 1;
    ASSERT_EQ(0, cstate_build_vertex_buffer_tables(&state, &draw, &buffers, &pso, &primary, dcd));
    const uint32_t pointer = gles_block_load(*dcd, CSTATE_DCD_BINNING_VTX_BUF_ST_PTR);
    EXPECT_EQ(pointer, gles_block_load(*dcd, CSTATE_DCD_RENDERING_VTX_BUF_ST_PTR));
    const cstate_vbsharp* table = Table(CSTATE_DCD_BINNING_VTX_BUF_ST_PTR);
    ASSERT_TRUE(Inside(&primary, table));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(table) % 32);
    EXPECT_EQ(0x10000u, EntryAddress(table[0]));
    EXPECT_EQ(64u, gles_block_load(table[0], CSTATE_VBSHARP_SIZE));
    // Buffer 1 in little-endian order: address low 0x00020000, high 0x1234, size 0x80 = 128. The
    // remaining bytes are compared too, so the builder must leave them zero.
    const uint8_t second[32] = {0x00, 0x00, 0x02, 0x00, 0x34, 0x12, 0x00, 0x00, 0x80};
    EXPECT_EQ(0, memcmp(second, table[1].bytes, 32));
}

TEST_F(VertexBufferTables, NoInputsNoTableAndDriverBufferForTheRenderingPass)
{
    ASSERT_EQ(0, cstate_build_vertex_buffer_tables(&state, &draw, &buffers, &pso, &primary, dcd));
    EXPECT_EQ(0u, gles_block_load(*dcd, CSTATE_DCD_BINNING_VTX_BUF_ST_PTR));
    EXPECT_EQ(0u, gles_block_load(*dcd, CSTATE_DCD_RENDERING_VTX_BUF_ST_PTR));

    // With the driver-buffer bit set, binning keeps the bound buffers through list 4 while
    // rendering reads a driver buffer: index 0 when a geometry stage runs, even after
    // tessellation, and index 1 for tessellation evaluation alone.
    for (uint32_t geometry : {0u, 1u}) {
        SCOPED_TRACE(geometry);
        state.stage_mask = CSTATE_STAGE_BIT_TESS_EVALUATION | (geometry != 0 ? static_cast<uint32_t>(CSTATE_STAGE_BIT_GEOMETRY) : 0u);
        program.lists[4].count = 2;
        gles_block_store(pso, CSTATE_PSO_RENDERING_FROM_DRIVER_BUFFER, 1);
        ASSERT_EQ(0, cstate_build_vertex_buffer_tables(&state, &draw, &buffers, &pso, &primary, dcd));
        EXPECT_EQ(0x10000u, EntryAddress(Table(CSTATE_DCD_BINNING_VTX_BUF_ST_PTR)[0]));
        const cstate_vbsharp& driver = Table(CSTATE_DCD_RENDERING_VTX_BUF_ST_PTR)[0];
        EXPECT_EQ(geometry != 0 ? 0x40000u : 0x50000u, EntryAddress(driver));
        EXPECT_EQ(geometry != 0 ? 400u : 500u, gles_block_load(driver, CSTATE_VBSHARP_SIZE));
    }
}

TEST_F(VertexBufferTables, BuiltinDrawAndMissingMemory)
{
    draw.builtin = 1;
    ASSERT_EQ(0, cstate_build_vertex_buffer_tables(&state, &draw, &buffers, &pso, &primary, dcd));
    EXPECT_EQ(gles_block_load(*dcd, CSTATE_DCD_BINNING_VTX_BUF_ST_PTR),
              gles_block_load(*dcd, CSTATE_DCD_RENDERING_VTX_BUF_ST_PTR));
    EXPECT_EQ(0x30000u, EntryAddress(Table(CSTATE_DCD_RENDERING_VTX_BUF_ST_PTR)[0]));

    // A zeroed chunk list has no memory to carve from. The result then tells which table failed: 1
    // for the built-in draw's, 3 for the bound buffers'.
    cmem_chunk_list empty{};
    EXPECT_EQ(1, cstate_build_vertex_buffer_tables(&state, &draw, &buffers, &pso, &empty, dcd));
    draw.builtin = 0;
    program.lists[0].count = 1;
    EXPECT_EQ(3, cstate_build_vertex_buffer_tables(&state, &draw, &buffers, &pso, &empty, dcd));
}

}  // namespace
