// A stage's variables: how leaves are laid out, and the record stride they
// give, across flavours and stages.
#include <gtest/gtest.h>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/shader/stage/stage_variables.h"

namespace {

TEST(StageVariables, AGlesThreeComponentOutputOccupiesFourComponents)
{
    struct Case {
        const char* name;
        Core::ApiMode mode;
        Core::ShaderStage stage;
        bool isInput;
        uint8_t components;
        bool padded;
        uint32_t stride;
    };
    const Case cases[] = {
        {"GLES geometry vec3 output", Core::ApiMode::GLES, Core::SHADER_KIND_GEOMETRY, false, 3, true, 16},
        {"Vulkan geometry vec3 output", Core::ApiMode::VULKAN, Core::SHADER_KIND_GEOMETRY, false, 3, false, 12},
        {"GLES vertex vec3 output", Core::ApiMode::GLES, Core::SHADER_KIND_VERTEX, false, 3, false, 12},
        {"GLES geometry vec3 input", Core::ApiMode::GLES, Core::SHADER_KIND_GEOMETRY, true, 3, false, 12},
        {"GLES geometry vec2 output", Core::ApiMode::GLES, Core::SHADER_KIND_GEOMETRY, false, 2, false, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cmpbe_chunk_scalar scalar{};
        scalar.component_count = c.components;
        cmpbe_chunk_SYMB symbols[2] = {};
        for (auto& symbol : symbols) {
            symbol.flags = 1;
            symbol.location = 0;
            symbol.io_location = 2;
            symbol.type.scalar = &scalar;
        }
        const cmpbe_chunk_SSYM list{2, 0, symbols};
        Core::VariableVector vars{Core::HostMemAllocator()};
        ASSERT_EQ(Core::LoadVariables(vars, list, c.isInput, c.mode, c.stage), EC_SUCCESS);
        ASSERT_EQ(vars.Size(), 2u);
        EXPECT_EQ(vars[0].paddedVec3, c.padded);
        EXPECT_EQ(vars[0].scalarType.component_count, c.components);
        EXPECT_EQ(vars[0].location, 2u);
        EXPECT_EQ(vars[1].symbolIndex, 1u);
        EXPECT_EQ(Core::GetVarStride(vars), 2 * c.stride);
    }
}

TEST(StageVariables, MatricesGiveALeafPerColumnAndArraysPerElement)
{
    cmpbe_chunk_scalar column{};
    column.component_count = 4;
    cmpbe_chunk_matrix matrix{3, 0, 0, {}, &column};
    cmpbe_chunk_type element{};
    element.matrix = &matrix;
    cmpbe_chunk_array array{2, 0, &element};
    cmpbe_chunk_SYMB symbol{};
    symbol.flags = 1;
    symbol.location = 0;
    symbol.io_location = 5;
    symbol.type.array = &array;
    const cmpbe_chunk_SSYM list{1, 0, &symbol};
    Core::VariableVector vars{Core::HostMemAllocator()};
    ASSERT_EQ(Core::LoadVariables(vars, list, false, Core::ApiMode::VULKAN, Core::SHADER_KIND_VERTEX), EC_SUCCESS);
    ASSERT_EQ(vars.Size(), 6u);
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(vars[i].location, 5 + i) << i;
        EXPECT_EQ(vars[i].leafIndex, i) << i;
        EXPECT_EQ(vars[i].offset, 4 * i) << i;
    }
    EXPECT_EQ(Core::GetVarStride(vars), 96u);
}

// Interface-slot decorations name the slot and element count of the leaf at
// their pull position; a position decorated twice keeps the first, other
// decoration kinds are not slots.
TEST(StageVariables, DecorationsGiveTheLeafAtTheirPullPositionItsSlot)
{
    cmpbe_chunk_scalar scalar{};
    scalar.component_count = 3;
    cmpbe_chunk_type element{};
    element.scalar = &scalar;
    cmpbe_chunk_array array{3, 0, &element};
    cmpbe_chunk_decoration decorations[4] = {};
    const uint32_t rows[4][4] = {{0, 7, 2, 8}, {4, 9, 1, 8}, {4, 10, 5, 8}, {8, 11, 3, 3}};
    for (uint32_t i = 0; i < 4; ++i) {
        decorations[i].key = rows[i][0];
        decorations[i].value = rows[i][1];
        decorations[i].size = rows[i][2];
        decorations[i].kind = rows[i][3];
    }
    cmpbe_chunk_SYMB symbol{};
    symbol.flags = 1;
    symbol.io_location = 0;
    symbol.type.array = &array;
    symbol.type.decoration_count = 4;
    symbol.type.decorations = decorations;
    const cmpbe_chunk_SSYM list{1, 0, &symbol};
    TestSupport::HostAllocator host;
    {
        Core::VariableVector vars{host.Allocator()};
        ASSERT_EQ(Core::LoadVariables(vars, list, true, Core::ApiMode::VULKAN, Core::SHADER_KIND_FRAGMENT),
                  EC_SUCCESS);
        ASSERT_EQ(vars.Size(), 3u);
        // A three-component leaf takes four pull positions.
        const uint32_t positions[] = {0, 4, 8};
        const uint32_t slots[] = {7, 9, UINT32_MAX};
        const int32_t counts[] = {2, 1, -1};
        for (uint32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(vars[i].pullPosition, positions[i]);
            EXPECT_EQ(vars[i].interfaceSlot, slots[i]);
            EXPECT_EQ(vars[i].elementCount, counts[i]);
        }
    }
    // The decorations' map cannot be made: the load fails with 2 and keeps
    // nothing of the symbol.
    host.FailOnly(1);
    {
        Core::VariableVector vars{host.Allocator()};
        EXPECT_EQ(Core::LoadVariables(vars, list, true, Core::ApiMode::VULKAN, Core::SHADER_KIND_FRAGMENT),
                  EC_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(vars.Size(), 0u);
    }
    EXPECT_EQ(host.Live(), 0);
}

// Symbol lists come back from pipeline caches, so an array length is any
// 32-bit word.  A list whose leaves pass the stage's bound is refused before
// the walk allocates anything; the allocator refuses from its 20,000th
// request on, so a walk that trusted the length stops instead of growing
// until the process is killed.
TEST(StageVariables, ArrayLengthsBeyondTheStageBoundAreRefusedBeforeAllocating)
{
    static const char NAME[] = "v";
    cmpbe_chunk_scalar scalar{};
    scalar.component_count = 4;
    cmpbe_chunk_type leaf{};
    leaf.scalar = &scalar;
    struct Case {
        const char* name;
        uint32_t outer;
        uint32_t inner;  // 0: the outer array holds the scalar itself
        Core::ShaderStage stage;
        bool isInput;
    };
    const Case cases[] = {
        {"one byte raised in a vertex output's length", 0xA3000000u, 0, Core::SHADER_KIND_VERTEX, false},
        {"nested lengths whose product wraps to zero", 0x10000u, 0x10000u, Core::SHADER_KIND_VERTEX, false},
        {"a per-vertex array of a control stage", 0xFFFFFFFFu, 0, Core::SHADER_KIND_TESS_CONTROL, true},
        {"one leaf past the bound", Core::MAX_STAGE_LEAVES + 1, 0, Core::SHADER_KIND_FRAGMENT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cmpbe_chunk_array inner{c.inner, 0, &leaf};
        cmpbe_chunk_type innerType{};
        innerType.array = &inner;
        cmpbe_chunk_array outer{c.outer, 0, c.inner != 0 ? &innerType : &leaf};
        cmpbe_chunk_SYMB symbol{};
        symbol.name = NAME;
        symbol.name_length = 1;
        symbol.flags = 1;
        symbol.io_location = 0;
        symbol.type.array = &outer;
        const cmpbe_chunk_SSYM list{1, 0, &symbol};
        EXPECT_EQ(Core::CountStageLeaves(list), Core::MAX_STAGE_LEAVES + 1);
        TestSupport::HostAllocator host;
        host.FailFrom(20000);
        {
            Core::VariableVector vars{host.Allocator()};
            EXPECT_EQ(Core::LoadVariables(vars, list, c.isInput, Core::ApiMode::VULKAN, c.stage), EC_FAILURE);
            EXPECT_EQ(vars.Size(), 0u);
        }
        EXPECT_EQ(host.Allocations(), 0u);
    }
}

// The bound holds for the whole list: a list of exactly the bound loads,
// and a symbol that would carry the list past it is refused while those
// before it stay.  Symbols that are not valid count for nothing.
TEST(StageVariables, TheStageBoundCountsTheWholeList)
{
    cmpbe_chunk_scalar scalar{};
    scalar.component_count = 1;
    cmpbe_chunk_type leaf{};
    leaf.scalar = &scalar;
    cmpbe_chunk_array first{Core::MAX_STAGE_LEAVES - 10, 0, &leaf};
    cmpbe_chunk_array second{11, 0, &leaf};
    cmpbe_chunk_SYMB symbols[2] = {};
    symbols[0].flags = 1;
    symbols[0].type.array = &first;
    symbols[1].type.array = &second;
    const cmpbe_chunk_SSYM list{2, 0, symbols};
    TestSupport::HostAllocator host;
    {
        // The second symbol is not valid yet.
        EXPECT_EQ(Core::CountStageLeaves(list), Core::MAX_STAGE_LEAVES - 10);
        second.length = 10;
        symbols[1].flags = 1;
        EXPECT_EQ(Core::CountStageLeaves(list), Core::MAX_STAGE_LEAVES);
        Core::VariableVector vars{host.Allocator()};
        ASSERT_EQ(Core::LoadVariables(vars, list, false, Core::ApiMode::VULKAN, Core::SHADER_KIND_VERTEX),
                  EC_SUCCESS);
        EXPECT_EQ(vars.Size(), Core::MAX_STAGE_LEAVES);
    }
    {
        second.length = 11;
        EXPECT_EQ(Core::CountStageLeaves(list), Core::MAX_STAGE_LEAVES + 1);
        Core::VariableVector vars{host.Allocator()};
        EXPECT_EQ(Core::LoadVariables(vars, list, false, Core::ApiMode::VULKAN, Core::SHADER_KIND_VERTEX),
                  EC_FAILURE);
        EXPECT_EQ(vars.Size(), Core::MAX_STAGE_LEAVES - 10);
    }
    EXPECT_EQ(host.Live(), 0);
}

}  // namespace
