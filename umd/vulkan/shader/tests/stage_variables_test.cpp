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

}  // namespace
