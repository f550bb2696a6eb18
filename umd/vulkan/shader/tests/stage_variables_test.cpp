// A stage's variables: how leaves are laid out, and the record stride they
// give, across flavours and stages.
#include <gtest/gtest.h>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/shader/stage_variables.h"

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
        EXPECT_EQ(vars[0].componentCount, c.components);
        EXPECT_EQ(vars[0].location, 2u);
        EXPECT_EQ(vars[1].symbolIndex, 1u);
        EXPECT_EQ(Core::GetVarStride(vars), 2 * c.stride);
    }
}

TEST(StageVariables, MatricesGiveALeafPerColumnAndArraysPerElement)
{
    cmpbe_chunk_scalar column{};
    column.component_count = 4;
    cmpbe_chunk_matrix matrix{3, {}, &column};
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

}  // namespace
