// The graphics creation steps after the program exists, run over programs
// built here (one or three variants, chosen stages): the state images and
// payload lists each variant gets, the vertex-input record, the defaults of
// a create info without states, and the answers every pipeline gives.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/pipeline/pipeline.h"

namespace {

class PipelineBuildTest : public testing::Test {
protected:
    PipelineBuildTest() : m_host(m_counter.Allocator()) {}

    // A program with the given stages and no variants of its own.
    std::unique_ptr<Core::Program> MakeProgram(uint32_t stageMask)
    {
        auto program = std::make_unique<Core::Program>(m_host);
        program->info.stageMask = stageMask;
        return program;
    }

    static uint32_t PsoBits(const uint8_t* pso, unsigned bit, unsigned width)
    {
        uint64_t word = 0;
        (void)memcpy(&word, pso + bit / 8, sizeof(word) <= Core::PROGRAM_PSO_BYTES - bit / 8 ? sizeof(word) : 1);
        return static_cast<uint32_t>((word >> (bit % 8)) & ((1ULL << width) - 1));
    }

    TestSupport::HostAllocator m_counter;
    Core::HostMemAllocator m_host;
};

constexpr uint32_t kVertexAndFragment = Core::PROGRAM_STAGE_VERTEX | Core::PROGRAM_STAGE_FRAGMENT;

TEST_F(PipelineBuildTest, NoInputAssemblyStateGivesTriangleLists)
{
    auto program = MakeProgram(kVertexAndFragment);
    ASSERT_EQ(program->AddVariant(0), EC_SUCCESS);
    Core::Pipeline pipeline(m_host);
    pipeline.SetProgram(program.get());
    Core::GraphicsPipelineCreateInfo info;
    ASSERT_EQ(pipeline.BuildGraphicsState(info), EC_SUCCESS);
    EXPECT_EQ(pipeline.GetInfo().topology, 3u);
    EXPECT_EQ(pipeline.GetInfo().primitiveType, 2u);
    const auto* pso = reinterpret_cast<const GpuPso*>(program->GetVariantPso(0));
    EXPECT_EQ(GpuPsoGetTopology(pso), GPU_PSO_TOPOLOGY_TRIANGLE_LIST);
    EXPECT_EQ(GpuPsoGetNumVp(pso), 1u);
    EXPECT_EQ(PsoBits(program->GetVariantPso(0), DescLayout::Pso::Rsd::offset + DescLayout::Rsd::PrimitiveType::offset,
                      2),
              2u);
    // Without a vertex-input state no binding or location is described.
    EXPECT_EQ(pipeline.GetInfo().bindingStride[0], 0u);
    EXPECT_EQ(pipeline.GetInfo().attributeBinding[15], 0u);
    // No fragment-shading-rate state: KEEP, 1 x 1.
    EXPECT_EQ(pipeline.GetInfo().shadingRateNonTrivial, 0u);
    EXPECT_EQ(pipeline.GetInfo().fragmentSize.width, 1u);
}

TEST_F(PipelineBuildTest, VertexBindingOrLocationSixteenIsLoggedAndSkipped)
{
    const VkVertexInputBindingDescription bindings[] = {{1, 32, VK_VERTEX_INPUT_RATE_VERTEX},
                                                        {16, 64, VK_VERTEX_INPUT_RATE_VERTEX},
                                                        {15, 8, VK_VERTEX_INPUT_RATE_VERTEX}};
    const VkVertexInputAttributeDescription attributes[] = {{0, 1, VK_FORMAT_R32_SFLOAT, 0},
                                                            {16, 15, VK_FORMAT_R32_SFLOAT, 0},
                                                            {15, 15, VK_FORMAT_R32_SFLOAT, 4}};
    VkPipelineVertexInputStateCreateInfo vertexInput{};
    vertexInput.vertexBindingDescriptionCount = 3;
    vertexInput.pVertexBindingDescriptions = bindings;
    vertexInput.vertexAttributeDescriptionCount = 3;
    vertexInput.pVertexAttributeDescriptions = attributes;
    const VkDynamicState strideState = VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE;
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.dynamicStateCount = 1;
    dynamic.pDynamicStates = &strideState;
    for (const bool dynamicStride : {false, true}) {
        SCOPED_TRACE(dynamicStride ? "dynamic stride" : "static stride");
        auto program = MakeProgram(kVertexAndFragment);
        Core::Pipeline pipeline(m_host);
        pipeline.SetProgram(program.get());
        ASSERT_EQ(program->AddVariant(0), EC_SUCCESS);
        Core::GraphicsPipelineCreateInfo info;
        info.pVertexInputState = &vertexInput;
        info.pDynamicState = dynamicStride ? &dynamic : nullptr;
        testing::internal::CaptureStderr();
        ASSERT_EQ(pipeline.BuildGraphicsState(info), EC_SUCCESS);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("Vertex binding index is greater than or equal to 16.") != std::string::npos,
                  !dynamicStride)
            << log;
        EXPECT_NE(log.find("Vertex attribute index is greater than or equal to 16."), std::string::npos) << log;
        const Core::PipelineInfo& record = pipeline.GetInfo();
        EXPECT_EQ(record.bindingStride[1], dynamicStride ? Core::PIPELINE_SLOT_UNUSED : 32u);
        EXPECT_EQ(record.bindingStride[15], dynamicStride ? Core::PIPELINE_SLOT_UNUSED : 8u);
        EXPECT_EQ(record.bindingStride[0], Core::PIPELINE_SLOT_UNUSED);
        EXPECT_EQ(record.attributeBinding[0], 1u);
        EXPECT_EQ(record.attributeBinding[15], 15u);
        EXPECT_EQ(record.attributeBinding[1], Core::PIPELINE_SLOT_UNUSED);
    }
}

TEST_F(PipelineBuildTest, ThreeVariantsGiveThreeStateImagesAndThreePayloadLists)
{
    auto program = MakeProgram(kVertexAndFragment);
    // Added out of order: the build runs in ascending key order.
    for (const uint32_t key : {2u, 0u, 1u}) {
        ASSERT_EQ(program->AddVariant(key), EC_SUCCESS);
    }
    ASSERT_EQ(program->GetVariantCount(), 3u);
    EXPECT_EQ(program->GetVariantKey(0), 0u);
    EXPECT_EQ(program->GetVariantKey(2), 2u);
    Core::Pipeline pipeline(m_host);
    pipeline.SetProgram(program.get());
    VkViewport viewport = {0.0f, 0.0f, 16.0f, 16.0f, 0.0f, 1.0f};
    VkPipelineViewportStateCreateInfo viewportState{};
    viewportState.viewportCount = 1;
    viewportState.pViewports = &viewport;
    Core::GraphicsPipelineCreateInfo info;
    info.pViewportState = &viewportState;
    ASSERT_EQ(pipeline.BuildGraphicsState(info), EC_SUCCESS);
    for (uint32_t key = 0; key < 3; ++key) {
        SCOPED_TRACE(key);
        const uint8_t* pso = program->GetVariantPso(key);
        ASSERT_NE(pso, nullptr);
        EXPECT_EQ(GpuPsoGetTopology(reinterpret_cast<const GpuPso*>(pso)), GPU_PSO_TOPOLOGY_TRIANGLE_LIST);
        // Each list holds its own SetDesc group: the viewport's words.
        const auto& words = program->GetVariantPayloads(key);
        ASSERT_FALSE(words.Empty());
        EXPECT_NE(words[0], 0u);
    }
    EXPECT_NE(program->GetVariantPso(0), program->GetVariantPso(1));
    EXPECT_NE(program->GetVariantPso(1), program->GetVariantPso(2));
    EXPECT_EQ(program->GetVariantPayloads(0).Size(), program->GetVariantPayloads(2).Size());
    // The main list is left to the program's own words; the PSO-1 list has
    // one multisample group per variant (an empty group is its header).
    EXPECT_TRUE(pipeline.GetPayloads().Empty());
    EXPECT_EQ(pipeline.GetPsoPayloads().Size(), 3u);
}

TEST_F(PipelineBuildTest, ProgramWithoutFragmentStageFailsWithItsMessage)
{
    auto program = MakeProgram(Core::PROGRAM_STAGE_VERTEX);
    ASSERT_EQ(program->AddVariant(0), EC_SUCCESS);
    Core::Pipeline pipeline(m_host);
    pipeline.SetProgram(program.get());
    Core::GraphicsPipelineCreateInfo info;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pipeline.BuildGraphicsState(info), EC_FAILURE);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("VULKAN: FS shader is nullptr."), std::string::npos) << log;
}

TEST_F(PipelineBuildTest, ShadingRateCombinersAboveFourBecomeKeep)
{
    const struct {
        VkFragmentShadingRateCombinerOpKHR ops[2];
        uint32_t expected[2];
    } cases[] = {
        {{static_cast<VkFragmentShadingRateCombinerOpKHR>(5),
          static_cast<VkFragmentShadingRateCombinerOpKHR>(0x7FFFFFFF)},
         {0, 0}},
        {{VK_FRAGMENT_SHADING_RATE_COMBINER_OP_MAX_KHR, VK_FRAGMENT_SHADING_RATE_COMBINER_OP_MUL_KHR}, {3, 4}},
        {{VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR, VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected[0]);
        auto program = MakeProgram(kVertexAndFragment);
        ASSERT_EQ(program->AddVariant(0), EC_SUCCESS);
        Core::Pipeline pipeline(m_host);
        pipeline.SetProgram(program.get());
        VkPipelineFragmentShadingRateStateCreateInfoKHR rate{};
        rate.sType = VK_STRUCTURE_TYPE_PIPELINE_FRAGMENT_SHADING_RATE_STATE_CREATE_INFO_KHR;
        rate.fragmentSize = {1, 1};
        rate.combinerOps[0] = c.ops[0];
        rate.combinerOps[1] = c.ops[1];
        Core::GraphicsPipelineCreateInfo info;
        info.pNext = &rate;
        ASSERT_EQ(pipeline.BuildGraphicsState(info), EC_SUCCESS);
        EXPECT_EQ(pipeline.GetInfo().combinerOps[0], c.expected[0]);
        EXPECT_EQ(pipeline.GetInfo().combinerOps[1], c.expected[1]);
        // Present, even as 1 x 1 with KEEP: not trivial.
        EXPECT_EQ(pipeline.GetInfo().shadingRateNonTrivial, 1u);
    }
}

TEST_F(PipelineBuildTest, RayTracingQueriesAnswerThreeAndZero)
{
    Core::Pipeline pipeline(m_host);
    uint8_t handles[32] = {};
    EXPECT_EQ(pipeline.GetRtShaderGroupHandles(0, 1, sizeof(handles), handles), 3);
    EXPECT_EQ(pipeline.GetRtShaderGroupStackSize(0, VK_SHADER_GROUP_SHADER_GENERAL_KHR), 0u);
}

// A pipeline destroyed after a failing step frees what it made (the blend
// object, the payload lists and their words); the program it was given
// stays the caller's, with the words its variant list received.
TEST_F(PipelineBuildTest, DestroyAfterAFailedBuildFreesWhatWasMade)
{
    const int before = m_counter.Live();
    {
        auto program = MakeProgram(Core::PROGRAM_STAGE_VERTEX);
        ASSERT_EQ(program->AddVariant(0), EC_SUCCESS);
        Core::Pipeline pipeline(m_host);
        pipeline.SetProgram(program.get());
        Core::GraphicsPipelineCreateInfo info;
        testing::internal::CaptureStderr();
        EXPECT_EQ(pipeline.BuildGraphicsState(info), EC_FAILURE);
        (void)testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(m_counter.Live(), before);
    uint32_t failures = 0;
    for (uint64_t n = 1; n < 12; ++n) {
        SCOPED_TRACE(n);
        {
            auto program = MakeProgram(kVertexAndFragment);
            ASSERT_EQ(program->AddVariant(0), EC_SUCCESS);
            Core::Pipeline pipeline(m_host);
            pipeline.SetProgram(program.get());
            m_counter.FailOnly(n);
            Core::GraphicsPipelineCreateInfo info;
            const ErrorCode result = pipeline.BuildGraphicsState(info);
            EXPECT_TRUE(result == EC_SUCCESS || result == EC_OUT_OF_HOST_MEMORY) << result;
            failures += result == EC_OUT_OF_HOST_MEMORY ? 1 : 0;
            m_counter.FailNone();
        }
        EXPECT_EQ(m_counter.Live(), before);
    }
    EXPECT_GT(failures, 0u);
}

}  // namespace
