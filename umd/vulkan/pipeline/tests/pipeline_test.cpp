// The graphics creation steps after the program exists, run over programs
// built here (one or three variants, chosen stages): the state images and
// payload lists each variant gets, the vertex-input record, the defaults of
// a create info without states, and the answers every pipeline gives.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "umd/vulkan/shader/tests/fragment_shader_test_access.h"
#include "umd/vulkan/shader/tests/shader_test_access.h"
#include "umd/desc/isd.h"
#include "umd/desc/pfd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "umd/desc/stage_desc.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/pipeline/pipeline_table.h"
#include "umd/vulkan/pipeline/tests/state_translation_support.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/shader/tests/vertex_shader_test_access.h"

namespace Core {

// State images from host blocks, at made-up GPU addresses.
struct HostPsoImages {
    // The address is formed after the push, so the first block gets 0x5000001000, the second
    // 0x5000002000, and no two blocks share an address. make_unique value-initialises the array,
    // so an image starts as zeros and a set bit found in it later was written by the code being
    // tested.
    ErrorCode operator()(uint8_t*& cpu, uint64_t& gpu)
    {
        blocks.push_back(std::make_unique<std::array<uint8_t, VARIANT_PSO_BYTES>>());
        cpu = blocks.back()->data();
        gpu = 0x5000000000ULL + 0x1000ULL * blocks.size();
        return EC_SUCCESS;
    }
    // Each block sits behind its own pointer, so the cpu addresses handed out stay valid when the
    // vector grows. The blocks are freed with this object, so tests declare it before the program
    // that uses them.
    std::vector<std::unique_ptr<std::array<uint8_t, VARIANT_PSO_BYTES>>> blocks;
};

// Sets m_impl and fills the body's records by hand, so a test gets a program with compiled
// variants without running the compiler. Both helpers end in AdoptCompiledVariants, which makes
// the body's results visible through the program's own getters.
struct ProgramTestAccess {
    // Gives `program` a compiled body whose stages registered two features
    // of two statuses each, so that its table holds four variants, each
    // with its own image from `images`.
    // A vertex stage given (made with the program's allocator) becomes the
    // body's, which frees it.
    static ErrorCode GiveTwoFeatureBody(Program& program, HostPsoImages& images, VertexShader* vertex = nullptr)
    {
        auto* body = program.m_hostMemAllocator.NewObject<ProgramInternal>(
            program.m_device.device, program.m_hostMemAllocator, nullptr, ApiMode::VULKAN);
        // The caller has already handed the vertex stage over. With no body to hold it, it has to
        // be deleted here or it would leak.
        if (body == nullptr) {
            program.m_hostMemAllocator.DeleteObject(vertex);
            return EC_OUT_OF_HOST_MEMORY;
        }
        // The program holds the body before anything else can fail, so the early returns below
        // leave it attached and need no cleanup of their own.
        program.m_impl = body;
        // Selecting by type needs exactly one VertexShader* slot in m_graphicShaders. A null
        // vertex is stored as well, which means a body without a vertex stage.
        std::get<VertexShader*>(body->m_graphicShaders) = vertex;
        // Statuses are added one feature at a time, and the feature is closed before the next
        // begins. Two features with two statuses each combine to 2 x 2 = 4 variants.
        for (uint32_t feature = 0; feature < 2; ++feature) {
            for (uint32_t status = 0; status < 2; ++status) {
                if (body->m_variantBuildInfos.Add(feature, status, ApiMode::VULKAN) == nullptr) {
                    return EC_OUT_OF_HOST_MEMORY;
                }
            }
            if (!body->m_variantBuildInfos.Close(feature)) {
                return EC_FAILURE;
            }
        }
        // The body's own image is taken first and the variants' images after it, from the same
        // source. If this step fails, BuildVariantInfos is skipped and its error is what the
        // function returns.
        ErrorCode result = images(body->m_info.psoImage, body->m_info.pso);
        if (result == EC_SUCCESS) {
            result = BuildVariantInfos(program.m_hostMemAllocator, body->m_variantBuildInfos, images, body->m_info,
                                       body->m_variantInfos);
        }
        // The build list is only input to BuildVariantInfos, so it is emptied whether that step
        // succeeded or not. Adoption follows only on success, so a half-built table is not taken
        // over.
        body->m_variantBuildInfos.Clear();
        return result == EC_SUCCESS ? program.AdoptCompiledVariants() : result;
    }
    // Gives `program` a body whose info holds `xfb`, then has the program
    // take the body's info over.
    static ErrorCode GiveXfbBody(Program& program, const XfbInfo& xfb)
    {
        auto* body = program.m_hostMemAllocator.NewObject<ProgramInternal>(
            program.m_device.device, program.m_hostMemAllocator, nullptr, ApiMode::VULKAN);
        if (body == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        program.m_impl = body;
        // The record has to be in the body before the adoption on the next line, since that is the
        // step that brings it to the program.
        body->m_info.xfb = xfb;
        return program.AdoptCompiledVariants();
    }
};

}  // namespace Core

namespace {

// Shared setup for the tests below. What a test makes through m_host is drawn from m_counter's
// allocator, so a test can compare the number of live allocations or make a chosen one fail.
class PipelineBuildTest : public testing::Test {
protected:
    PipelineBuildTest() : m_host(m_counter.Allocator()) {}

    // A program with the given stages and no variants of its own.
    std::unique_ptr<Core::Program> MakeProgram(uint32_t stageMask)
    {
        // Only the mask is set. No shader objects exist, so a test that needs a stage's contents
        // assigns graphicStages or installs a body itself.
        auto program = std::make_unique<Core::Program>(m_host);
        program->info.stageMask = stageMask;
        return program;
    }

    // Reads a field of up to 32 bits at an absolute bit position in a state image. For bit 1275
    // and width 3 it loads from byte 159, shifts right by 3 and masks with 7. The position must
    // lie inside the image, and the byte order relies on a little-endian host.
    static uint32_t PsoBits(const uint8_t* pso, unsigned bit, unsigned width)
    {
        // Starts at zero because fewer than eight bytes may be copied. When less than a whole word
        // is left in the image, only one byte is read, so a field that close to the end must fit
        // within its byte.
        uint64_t word = 0;
        (void)memcpy(&word, pso + bit / 8, sizeof(word) <= Core::PROGRAM_PSO_BYTES - bit / 8 ? sizeof(word) : 1);
        return static_cast<uint32_t>((word >> (bit % 8)) & ((1ULL << width) - 1));
    }

    // Declared before m_host, because the constructor builds m_host from this object's allocator
    // and members are initialised in declaration order. It is also destroyed after m_host.
    TestSupport::HostAllocator m_counter;
    Core::HostMemAllocator m_host;
};

// The smallest mask used here for a build that should succeed: BuildGraphicsState fails when the
// fragment stage is absent.
constexpr uint32_t kVertexAndFragment = Core::PROGRAM_STAGE_VERTEX | Core::PROGRAM_STAGE_FRAGMENT;

TEST_F(PipelineBuildTest, NoInputAssemblyStateGivesTriangleLists)
{
    auto program = MakeProgram(kVertexAndFragment);
    ASSERT_EQ(program->AddVariant(0), EC_SUCCESS);
    Core::Pipeline pipeline(m_host);
    // The program must be set before the build, because the build writes into that program's
    // variant images.
    pipeline.SetProgram(program.get());
    Core::GraphicsPipelineCreateInfo info;
    ASSERT_EQ(pipeline.BuildGraphicsState(info), EC_SUCCESS);
    // 3 is Vulkan's value for a triangle list. The primitive type beside it is a separate, coarser
    // code, and the same 2 is read back below from the image's two-bit rasterization field.
    EXPECT_EQ(pipeline.GetInfo().topology, 3u);
    EXPECT_EQ(pipeline.GetInfo().primitiveType, 2u);
    const auto* pso = reinterpret_cast<const GpuPso*>(program->GetVariantPso(0));
    EXPECT_EQ(GpuPsoGetTopology(pso), GPU_PSO_TOPOLOGY_TRIANGLE_LIST);
    // One viewport is recorded although the create info has no viewport state.
    EXPECT_EQ(GpuPsoGetNumVp(pso), 1u);
    EXPECT_EQ(PsoBits(program->GetVariantPso(0), DescLayout::Pso::Rsd::offset + DescLayout::Rsd::PrimitiveType::offset,
                      2),
              2u);
    // Without a vertex-input state no binding or location is described.
    EXPECT_EQ(pipeline.GetInfo().bindingStride[0], 0u);
    // With no vertex-input state the record stays at zero. Once a state is given, slots it does
    // not name read PIPELINE_SLOT_UNUSED instead, as the next test checks.
    EXPECT_EQ(pipeline.GetInfo().attributeBinding[15], 0u);
    // No fragment-shading-rate state: KEEP, 1 x 1.
    EXPECT_EQ(pipeline.GetInfo().shadingRateNonTrivial, 0u);
    // A missing rate state gives the same 1 x 1 size as an explicit one. What tells the two apart
    // is shadingRateNonTrivial, which is 0 here and 1 when the structure is chained.
    EXPECT_EQ(pipeline.GetInfo().fragmentSize.width, 1u);
}

TEST_F(PipelineBuildTest, VertexBindingOrLocationSixteenIsLoggedAndSkipped)
{
    // The out-of-range entry sits in the middle, so finding slot 15 filled afterwards proves that
    // the loop skips the bad entry and goes on. 15 is also the highest index that is accepted.
    const Core::VertexInputBindingDescription bindings[] = {{1, 32, 0, 0}, {16, 64, 0, 0}, {15, 8, 0, 0}};
    // Location 0 reads binding 1 and location 15 reads binding 15. The entry for location 16 names
    // a valid binding, so its location alone makes it invalid.
    const Core::VertexInputAttributeDescription attributes[] = {{0, 1, VK_FORMAT_R32_SFLOAT, 0},
                                                                {16, 15, VK_FORMAT_R32_SFLOAT, 0},
                                                                {15, 15, VK_FORMAT_R32_SFLOAT, 4}};
    const Core::PipelineVertexInputStateCreateInfo vertexInput{3, bindings, 3, attributes};
    const VkDynamicState strideState = VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE;
    Core::PipelineDynamicStateCreateInfo dynamic{};
    dynamic.dynamicStateCount = 1;
    dynamic.pDynamicStates = &strideState;
    // The same descriptions are built twice, with a new program and pipeline each time, so the
    // dynamic state is the only difference between the rounds.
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
        // With a dynamic stride the static bindings are not examined, so binding 16 draws no
        // message. The attribute message is expected in both rounds because locations do not
        // depend on the stride being dynamic.
        EXPECT_EQ(log.find("Vertex binding index is greater than or equal to 16.") != std::string::npos,
                  !dynamicStride)
            << log;
        EXPECT_NE(log.find("Vertex attribute index is greater than or equal to 16."), std::string::npos) << log;
        const Core::PipelineInfo& record = pipeline.GetInfo();
        // A dynamic stride leaves even the described bindings marked unused, since their strides
        // arrive at record time. The static round keeps 32 and 8 from the descriptions.
        EXPECT_EQ(record.bindingStride[1], dynamicStride ? Core::PIPELINE_SLOT_UNUSED : 32u);
        EXPECT_EQ(record.bindingStride[15], dynamicStride ? Core::PIPELINE_SLOT_UNUSED : 8u);
        EXPECT_EQ(record.bindingStride[0], Core::PIPELINE_SLOT_UNUSED);
        // The attribute record maps a location to its binding number: slot 0 holds 1, slot 15
        // holds 15, and location 1, which is not described, stays unused.
        EXPECT_EQ(record.attributeBinding[0], 1u);
        EXPECT_EQ(record.attributeBinding[15], 15u);
        EXPECT_EQ(record.attributeBinding[1], Core::PIPELINE_SLOT_UNUSED);
    }
}

// The transform-feedback manager reads a program's outputs from the
// program's own info: it carries the body's record whole.
TEST_F(PipelineBuildTest, AProgramCarriesItsBodysTransformFeedbackRecord)
{
    auto program = MakeProgram(0x11);
    Core::XfbInfo xfb;
    // The values 24, 64, 80 and 72 all differ, so a field copied into the wrong place would show.
    // They go into buffer 1 rather than 0, so that an index lost on the way would show too.
    xfb.enabled = 1;
    xfb.bufferUsed[1] = 1;
    xfb.bufferValue[1] = 24;
    xfb.bufferDecoration[1] = 64;
    xfb.stride[1] = 80;
    xfb.auxValue = 72;
    ASSERT_EQ(Core::ProgramTestAccess::GiveXfbBody(*program, xfb), EC_SUCCESS);
    const Core::XfbInfo& got = program->GetInfo().xfb;
    EXPECT_EQ(got.enabled, 1u);
    // The arrays are compared whole, so the entries of the buffers not set above must also arrive
    // unchanged.
    EXPECT_EQ(memcmp(got.bufferUsed, xfb.bufferUsed, sizeof(xfb.bufferUsed)), 0);
    EXPECT_EQ(memcmp(got.bufferValue, xfb.bufferValue, sizeof(xfb.bufferValue)), 0);
    EXPECT_EQ(memcmp(got.bufferDecoration, xfb.bufferDecoration, sizeof(xfb.bufferDecoration)), 0);
    EXPECT_EQ(memcmp(got.stride, xfb.stride, sizeof(xfb.stride)), 0);
    EXPECT_EQ(got.auxValue, 72u);
}

TEST_F(PipelineBuildTest, ThreeVariantsGiveThreeStateImagesAndThreePayloadLists)
{
    auto program = MakeProgram(kVertexAndFragment);
    // Added out of order: the build runs in ascending key order.
    for (const uint32_t key : {2u, 0u, 1u}) {
        ASSERT_EQ(program->AddVariant(key), EC_SUCCESS);
    }
    ASSERT_EQ(program->GetVariantCount(), 3u);
    // The keys were added as 2, 0, 1, so finding 0 first and 2 last shows that the list is kept
    // sorted by key and not by order of insertion.
    EXPECT_EQ(program->GetVariantKey(0), 0u);
    EXPECT_EQ(program->GetVariantKey(2), 2u);
    Core::Pipeline pipeline(m_host);
    pipeline.SetProgram(program.get());
    Core::Viewport viewport = {0.0f, 0.0f, 16.0f, 16.0f, 0.0f, 1.0f};
    // Without a viewport state there would be no viewport words to look for. This one gives the
    // payload lists something that must be written.
    Core::PipelineViewportStateCreateInfo viewportState{};
    viewportState.viewportCount = 1;
    viewportState.pViewports = &viewport;
    Core::GraphicsPipelineCreateInfo info;
    info.pViewportState = &viewportState;
    // A single build call has to cover all three variants. Nothing below triggers a second one.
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
    // The state does not depend on the variant, so the first and last lists must be equally long.
    // A list that collected another variant's words as well would be longer.
    EXPECT_EQ(program->GetVariantPayloads(0).Size(), program->GetVariantPayloads(2).Size());
    // The main list is left to the program's own words; the PSO-1 list has
    // one multisample group per variant (an empty group is its header).
    EXPECT_TRUE(pipeline.GetPayloads().Empty());
    // Three variants times one header word each gives 3. A multisample state would put registers
    // behind each header and make the list longer.
    EXPECT_EQ(pipeline.GetPso1Payloads().Size(), 3u);
}

TEST_F(PipelineBuildTest, EveryCompiledVariantImageCarriesTheFixedFunctionState)
{
    // Declared before the program so that the image memory outlives it.
    Core::HostPsoImages images;
    auto program = MakeProgram(kVertexAndFragment);
    ASSERT_EQ(Core::ProgramTestAccess::GiveTwoFeatureBody(*program, images), EC_SUCCESS);
    ASSERT_EQ(program->GetCompiledVariantCount(), 4u);
    Core::Pipeline pipeline(m_host);
    pipeline.SetProgram(program.get());
    Core::PipelineInputAssemblyStateCreateInfo assembly{};
    // Line strip is chosen because a build without an input-assembly state gives triangle lists.
    // Finding it in an image therefore proves that the create info's value was written there.
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    Core::Viewport viewport = {0.0f, 0.0f, 16.0f, 16.0f, 0.0f, 1.0f};
    Core::PipelineViewportStateCreateInfo viewportState{};
    viewportState.viewportCount = 1;
    viewportState.pViewports = &viewport;
    Core::GraphicsPipelineCreateInfo info;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewportState;
    ASSERT_EQ(pipeline.BuildGraphicsState(info), EC_SUCCESS);
    // Collects the image addresses. A set drops duplicates, so its size falls below 4 if two
    // variants share an image.
    std::set<const uint8_t*> seen;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t key = program->GetCompiledVariantKey(i);
        SCOPED_TRACE(key);
        // The four keys 0, 1, 4 and 5 fit one feature's status at bit 0 and the other's at bit 2:
        // 5 = 1 + 4 has both at status 1. Keys are therefore not consecutive and cannot be used as
        // indices.
        EXPECT_EQ(key, i == 0 ? 0x0u : i == 1 ? 0x1u : i == 2 ? 0x4u : 0x5u) << "ascending keys";
        const uint8_t* pso = program->GetCompiledVariantPso(i);
        ASSERT_NE(pso, nullptr);
        seen.insert(pso);
        EXPECT_EQ(GpuPsoGetTopology(reinterpret_cast<const GpuPso*>(pso)), GPU_PSO_TOPOLOGY_LINE_STRIP);
        EXPECT_EQ(GpuPsoGetNumVp(reinterpret_cast<const GpuPso*>(pso)), 1u);
    }
    EXPECT_EQ(seen.size(), 4u) << "each variant has an image of its own";
    // The pipeline's words (the viewport's) are written once, not once per
    // variant: as many as a program with a single variant gets.
    auto single = MakeProgram(kVertexAndFragment);
    // A one-variant program built from the same create info supplies the expected length, so the
    // test needs no fixed word count that would change with the payload format.
    Core::Pipeline reference(m_host);
    reference.SetProgram(single.get());
    ASSERT_EQ(single->AddVariant(0), EC_SUCCESS);
    ASSERT_EQ(reference.BuildGraphicsState(info), EC_SUCCESS);
    // The words land in different places. With compiled variants they go to the pipeline's main
    // list, whereas variants made by AddVariant receive them in their own lists and leave the main
    // list empty.
    EXPECT_FALSE(pipeline.GetPayloads().Empty());
    EXPECT_EQ(pipeline.GetPayloads().Size(), single->GetVariantPayloads(0).Size());
}

TEST_F(PipelineBuildTest, EveryCompiledVariantTellsWhetherTheVertexStageReadsDrawParameters)
{
    struct Case {
        const char* name;
        uint8_t baseParams;
        uint8_t drawId;
    };
    // Each flag is raised alone, so the answer must come from either one of them. The first case
    // shows that it is false when both are clear.
    for (const Case& c : {Case{"neither", 0, 0}, Case{"base vertex or instance", 1, 0}, Case{"draw index", 0, 1}}) {
        SCOPED_TRACE(c.name);
        Core::HostPsoImages images;
        auto program = MakeProgram(kVertexAndFragment);
        // Allocated from m_host because the program was made with that allocator, and the body
        // that takes the stage over frees it through the same one.
        auto* vertex = m_host.NewObject<Core::VertexShader>(m_host, Core::ApiMode::VULKAN);
        ASSERT_NE(vertex, nullptr);
        // Both flags are set before the body is adopted, since the variants' information is
        // derived from the stage during GiveTwoFeatureBody.
        Core::VertexShaderTestAccess::InfoOf(*vertex).usesBaseParams = c.baseParams;
        Core::VertexShaderTestAccess::InfoOf(*vertex).usesDrawId = c.drawId;
        ASSERT_EQ(Core::ProgramTestAccess::GiveTwoFeatureBody(*program, images, vertex), EC_SUCCESS);
        ASSERT_EQ(program->GetCompiledVariantCount(), 4u);
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t key = program->GetCompiledVariantKey(i);
            // The lookup takes a key, not an index, so the loop asks for 0, 1, 4 and 5. The answer
            // must be the same for each of them, as the flags belong to the stage and not to a
            // variant.
            EXPECT_EQ(program->GetVertexShaderInfo(key).drawParameters, c.baseParams != 0 || c.drawId != 0) << key;
        }
    }
}

TEST_F(PipelineBuildTest, ProgramWithoutFragmentStageFailsWithItsMessage)
{
    auto program = MakeProgram(Core::PROGRAM_STAGE_VERTEX);
    // A variant is present, so the missing fragment stage is the one thing that can make this
    // build fail.
    ASSERT_EQ(program->AddVariant(0), EC_SUCCESS);
    Core::Pipeline pipeline(m_host);
    pipeline.SetProgram(program.get());
    Core::GraphicsPipelineCreateInfo info;
    // Standard error is captured only around the build, so the text searched below comes from that
    // call alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(pipeline.BuildGraphicsState(info), EC_FAILURE);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("VULKAN: FS shader is nullptr."), std::string::npos) << log;
}

TEST_F(PipelineBuildTest, ShadingRateCombinersAboveFourBecomeKeep)
{
    // 5 is the first value past MUL, which is 4, and 0x7FFFFFFF is the largest a 32-bit signed
    // enum can hold. MAX and MUL must pass through as 3 and 4, so the limit is tested from both
    // sides.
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
        // Structures in a pNext chain are recognised by their sType, so without this line the rate
        // state would not be found.
        rate.sType = VK_STRUCTURE_TYPE_PIPELINE_FRAGMENT_SHADING_RATE_STATE_CREATE_INFO_KHR;
        rate.fragmentSize = {1, 1};
        rate.combinerOps[0] = c.ops[0];
        rate.combinerOps[1] = c.ops[1];
        Core::GraphicsPipelineCreateInfo info;
        // The chain stores only a pointer, so the rate structure has to stay alive until the build
        // returns.
        info.pNext = &rate;
        ASSERT_EQ(pipeline.BuildGraphicsState(info), EC_SUCCESS);
        EXPECT_EQ(pipeline.GetInfo().combinerOps[0], c.expected[0]);
        EXPECT_EQ(pipeline.GetInfo().combinerOps[1], c.expected[1]);
        // Present, even as 1 x 1 with KEEP: not trivial.
        EXPECT_EQ(pipeline.GetInfo().shadingRateNonTrivial, 1u);
    }
}

constexpr uint32_t kTessellation = kVertexAndFragment | Core::PROGRAM_STAGE_TESS_CONTROL |
                                   Core::PROGRAM_STAGE_TESS_EVALUATION;

// The patch size lands in the control stage's input-control-point count,
// stored minus one in bits 25-31 of the descriptor's first word (byte 159
// of the image, bits 1-7), in the pre-binning image when a geometry stage
// follows, and always in the uniform block's byte 144.  Nothing else of
// either image changes.
TEST_F(PipelineBuildTest, PatchSizeIsWrittenToTheControlStageDescriptorAndTheUniformBlock)
{
    // The descriptor's first word starts at byte 156 of the image. Bits 25-31 of a little-endian
    // word lie in its fourth byte, hence the 3 added at the end.
    constexpr size_t kNumIcpsByte = (DescLayout::Tcsd::STATE_BASE_BIT - StateTranslationSupport::PSO_BASE) / 8 + 3;
    static_assert(kNumIcpsByte == 159);
    // 1920 + 144 = 2064 is a byte position in the space that RunList reads. It is multiplied by 8
    // below because Bits takes a bit position, 16512.
    constexpr unsigned kUniformPatchByte = 1920 + 144;
    // The expected byte is (size - 1) shifted left by one: 4 gives 0x06, 32 gives 0x3E and 3 gives
    // 0x04. Size 1 stores 0, which equals the baseline. Size 0 must be skipped, as 0 - 1 would
    // wrap in seven bits to 127 and show up as 0xFE.
    const struct {
        const char* name;
        uint32_t stages;
        uint32_t patchSize;
        int mainByte;        // -1: the image is the baseline's
        int preBinningByte;  // -1: likewise
    } cases[] = {
        {"4 points", kTessellation, 4, 0x06, -1},
        {"32 points", kTessellation, 32, 0x3E, -1},
        {"1 point stores 0", kTessellation, 1, -1, -1},
        {"0 is never written", kTessellation, 0, -1, -1},
        {"geometry after tessellation", kTessellation | Core::PROGRAM_STAGE_GEOMETRY, 3, -1, 0x04},
    };
    Core::PipelineInputAssemblyStateCreateInfo inputAssembly{};
    inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    // Holds copies of the images, because the program that owns the originals is destroyed when
    // the build lambda returns.
    struct Images {
        std::vector<uint8_t> main;
        std::vector<uint8_t> preBinning;
        uint32_t uniformPatch = 0;
    };
    // Builds one pipeline and returns what it wrote; a null tessellation state gives the baseline.
    // The checks inside are EXPECT and not ASSERT because a fatal assertion can only be used in a
    // function returning void.
    const auto build = [&](uint32_t stages, const Core::PipelineTessellationStateCreateInfo* tessellation) {
        Images out;
        auto program = MakeProgram(stages);
        EXPECT_EQ(program->AddVariant(0), EC_SUCCESS);
        if ((stages & Core::PROGRAM_STAGE_GEOMETRY) != 0) {
            // The pre-binning image must exist before the build, which fills it but is not what
            // creates it. Programs without a geometry stage skip this, and their vector stays
            // empty.
            EXPECT_EQ(program->MakePreBinningPso(), EC_SUCCESS);
        }
        Core::Pipeline pipeline(m_host);
        pipeline.SetProgram(program.get());
        Core::GraphicsPipelineCreateInfo info;
        info.pInputAssemblyState = &inputAssembly;
        info.pTessellationState = tessellation;
        EXPECT_EQ(pipeline.BuildGraphicsState(info), EC_SUCCESS);
        const uint8_t* pso = program->GetVariantPso(0);
        out.main.assign(pso, pso + Core::PROGRAM_PSO_BYTES);
        if (const uint8_t* pre = program->GetPreBinningPso(); pre != nullptr) {
            out.preBinning.assign(pre, pre + Core::PROGRAM_PSO_BYTES);
        }
        out.uniformPatch = static_cast<uint32_t>(
            StateTranslationSupport::RunList(program->GetVariantPayloads(0)).Bits(kUniformPatchByte * 8, 32));
        if (tessellation != nullptr) {
            EXPECT_EQ(pipeline.GetInfo().patchControlPoints, tessellation->patchControlPoints);
        }
        return out;
    };
    // Takes the baseline, changes at most the one expected byte and compares the whole image, so a
    // stray write anywhere else fails too. A value of -1 demands an image identical to the
    // baseline.
    const auto expectImage = [&](const std::vector<uint8_t>& image, const std::vector<uint8_t>& baseline,
                                 int numIcpsByte) {
        std::vector<uint8_t> expected = baseline;
        if (numIcpsByte >= 0 && !expected.empty()) {
            expected[kNumIcpsByte] = static_cast<uint8_t>(numIcpsByte);
        }
        EXPECT_EQ(image, expected);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Images baseline = build(c.stages, nullptr);
        // Nothing else writes the byte: the expectation is not a copy of
        // what the baseline already had.
        ASSERT_EQ(baseline.main[kNumIcpsByte], 0u);
        // The second build differs from the baseline only by this state, so any difference between
        // the images comes from the patch size.
        Core::PipelineTessellationStateCreateInfo tessellation{};
        tessellation.patchControlPoints = c.patchSize;
        const Images images = build(c.stages, &tessellation);
        expectImage(images.main, baseline.main, c.mainByte);
        expectImage(images.preBinning, baseline.preBinning, c.preBinningByte);
        EXPECT_EQ(images.preBinning.empty(), (c.stages & Core::PROGRAM_STAGE_GEOMETRY) == 0);
        // The uniform block receives the size as given, without the minus one, and also for sizes
        // 0 and 1, where the descriptor byte does not change.
        EXPECT_EQ(images.uniformPatch, c.patchSize);
    }
}

// A geometry program's pre-binning image: no rendering, one viewport, the
// input assembly unless dynamic, and the sample count's MSAA mode in both
// the interpolation and the rasterization descriptors (0, single-sampled
// and without a message, without a multisample state).
TEST_F(PipelineBuildTest, PreBinningImageTakesInputAssemblyAndMsaaModes)
{
    // Topology and primitive restart are both made dynamic, so neither of the two input-assembly
    // fields should be taken from the create info.
    const VkDynamicState dynamicStates[] = {VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
                                            VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE};
    Core::PipelineDynamicStateCreateInfo dynamic{};
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamicStates;
    Core::PipelineMultisampleStateCreateInfo multisample{};
    multisample.rasterizationSamples = 4;
    // The MSAA mode is the base-two logarithm of the sample count: 4 samples give 2 and a single
    // sample gives 0. In the dynamic case the topology and restart fields must remain zero.
    const struct {
        const char* name;
        bool dynamicInputAssembly;
        bool hasMultisample;
        uint32_t topology;
        uint32_t restart;
        uint32_t msaaMode;
    } cases[] = {
        {"static, four samples", false, true, GPU_PSO_TOPOLOGY_TRIANGLE_STRIP, 1, 2},
        {"dynamic, no multisample state", true, false, 0, 0, 0},
    };
    // Both cases pass this same state. The zeros expected in the dynamic case therefore show that
    // the values were ignored, not that they were absent.
    Core::PipelineInputAssemblyStateCreateInfo inputAssembly{};
    inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    inputAssembly.primitiveRestartEnable = VK_TRUE;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto program = MakeProgram(kVertexAndFragment | Core::PROGRAM_STAGE_GEOMETRY);
        ASSERT_EQ(program->AddVariant(0), EC_SUCCESS);
        ASSERT_EQ(program->MakePreBinningPso(), EC_SUCCESS);
        Core::Pipeline pipeline(m_host);
        pipeline.SetProgram(program.get());
        Core::GraphicsPipelineCreateInfo info;
        info.pInputAssemblyState = &inputAssembly;
        info.pDynamicState = c.dynamicInputAssembly ? &dynamic : nullptr;
        info.pMultisampleState = c.hasMultisample ? &multisample : nullptr;
        testing::internal::CaptureStderr();
        ASSERT_EQ(pipeline.BuildGraphicsState(info), EC_SUCCESS);
        const std::string log = testing::internal::GetCapturedStderr();
        // Without a multisample state the pipeline is single-sampled:
        // valid usage, so no fallback warning.
        EXPECT_EQ(log.find("Not supported sampleCount"), std::string::npos) << log;
        const uint8_t* pre = program->GetPreBinningPso();
        ASSERT_NE(pre, nullptr);
        const auto* pso = reinterpret_cast<const GpuPso*>(pre);
        EXPECT_EQ(static_cast<uint32_t>(GpuPsoGetTopology(pso)), c.topology);
        EXPECT_EQ(static_cast<uint32_t>(GpuPsoGetPrimRestartEnable(pso)), c.restart);
        EXPECT_EQ(static_cast<uint32_t>(GpuPsoGetRenderingDisable(pso)), 1u);
        // No viewport state is given in either case, so this count does not come from the create
        // info.
        EXPECT_EQ(GpuPsoGetNumVp(pso), 1u);
        // The mode is stored in two descriptors that have to agree, so both three-bit fields are
        // checked against the same value.
        EXPECT_EQ(PsoBits(pre, DescLayout::Pso::Isd::offset + DescLayout::Isd::MsaaMode::offset, 3), c.msaaMode);
        EXPECT_EQ(PsoBits(pre, DescLayout::Pso::Rsd::offset + DescLayout::Rsd::MsaaMode::offset, 3), c.msaaMode);
    }
}

// A table slot holding a pipeline takes variant 0's state address, the
// binding count and the vertex and fragment stages' base binaries and
// internal uniforms, each stage into its own record; a stage the program
// lacks leaves its record empty.
TEST_F(PipelineBuildTest, TableSlotsTakeThePipelineStateAddressAndItsStageRecords)
{
    // Supplies the queries the table makes of its device. The allocator it returns is a copy of
    // the fixture's, and with a null device memory allocator the records are read through a host
    // pointer below.
    struct HostSchemeDevice {
        Core::HostMemAllocator host;
        uint32_t GetDataDriven2dScheme() const { return 1; }
        const Core::HostMemAllocator& GetHostMemAllocator() const { return host; }
        const Core::DevMemAllocator* GetDevMemAllocator() const { return nullptr; }
    };
    // Copies the bytes out instead of casting the pointer, so the read does not depend on the
    // record's alignment.
    const auto read32 = [](const uint8_t* at) {
        uint32_t value = 0;
        std::memcpy(&value, at, sizeof(value));
        return value;
    };
    // The stages are made outside the loop because both rounds' programs point at them. Their
    // register counts (24, 48) and masks (0x11, 0x22) differ, so a stage written into the other's
    // record would be noticed.
    Core::VertexShader vertexStage;
    Core::ShaderTestAccess::Ebin(vertexStage).registerCount = 24;
    Core::ShaderTestAccess::Uniforms(vertexStage).urtMask = 0x11;
    Core::FragmentShader fragmentStage;
    Core::ShaderTestAccess::Ebin(fragmentStage).registerCount = 48;
    Core::ShaderTestAccess::Uniforms(fragmentStage).urtMask = 0x22;
    for (const bool withFragment : {true, false}) {
        SCOPED_TRACE(withFragment ? "vertex and fragment" : "vertex only");
        auto program = MakeProgram(kVertexAndFragment);
        // The two variants get different addresses, so that the check below can tell variant 0
        // from variant 1. They are filled in by hand, because this test does not call
        // BuildGraphicsState.
        program->variants[0].psoAddress = 0x0000004000123000ULL;
        program->variants[1].psoAddress = 0x0000004000456000ULL;
        program->graphicStages.vertex = &vertexStage;
        // The stage mask names the fragment stage in both rounds and only the pointer changes, so
        // the empty record must follow from the null pointer.
        program->graphicStages.fragment = withFragment ? &fragmentStage : nullptr;
        Core::Pipeline pipeline(m_host);
        pipeline.SetProgram(program.get());
        // Normally a result of building the vertex-input state; with no build here, it is set
        // directly on the pipeline's info.
        pipeline.GetInfo().SetVertexInputBindingNum(3);
        const HostSchemeDevice device{m_host};
        Core::PipelineTable table(device, m_host);
        ASSERT_EQ(table.Init({VK_STRUCTURE_TYPE_MAX_ENUM, nullptr, 1}), EC_SUCCESS);
        // A single pipeline goes into the first slot, which is why the reads below start at the
        // beginning of the records.
        Core::Pipeline* slots[1] = {&pipeline};
        table.Update(slots, 0, 1);
        const uint8_t* record = table.GetImpl().GetRecords();
        ASSERT_NE(record, nullptr);
        uint64_t state = 0;
        std::memcpy(&state, record + Core::PipelineTableRecord::STATE_ADDRESS, sizeof(state));
        EXPECT_EQ(state, 0x0000004000123000ULL);
        EXPECT_EQ(read32(record + Core::PipelineTableRecord::VERTEX_BINDINGS), 3u);
        const uint8_t* vertexRecord = record + Core::PipelineTableRecord::VERTEX_STAGE;
        const uint8_t* fragmentRecord = record + Core::PipelineTableRecord::FRAGMENT_STAGE;
        EXPECT_EQ(read32(vertexRecord + Core::PipelineTableStageRecord::REGISTERS), 24u);
        EXPECT_EQ(read32(vertexRecord + Core::PipelineTableStageRecord::UNIFORM_FIRST), 0x11u);
        EXPECT_EQ(read32(fragmentRecord + Core::PipelineTableStageRecord::REGISTERS), withFragment ? 48u : 0u);
        EXPECT_EQ(read32(fragmentRecord + Core::PipelineTableStageRecord::UNIFORM_FIRST), withFragment ? 0x22u : 0u);
    }
}

TEST_F(PipelineBuildTest, RayTracingQueriesAnswerThreeAndZero)
{
    // No program is set and nothing is built, so the two answers checked below cannot depend on
    // either.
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
    // Taken before the test makes anything, so each later comparison asks whether a whole round
    // returned its memory.
    const int before = m_counter.Live();
    {
        auto program = MakeProgram(Core::PROGRAM_STAGE_VERTEX);
        ASSERT_EQ(program->AddVariant(0), EC_SUCCESS);
        // Declared after the program and so destroyed before it. The program is still alive while
        // the pipeline frees its own parts.
        Core::Pipeline pipeline(m_host);
        pipeline.SetProgram(program.get());
        Core::GraphicsPipelineCreateInfo info;
        testing::internal::CaptureStderr();
        EXPECT_EQ(pipeline.BuildGraphicsState(info), EC_FAILURE);
        (void)testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(m_counter.Live(), before);
    uint32_t failures = 0;
    // Each round fails a different allocation, from the first to the eleventh, so the cleanup is
    // tried from a number of half-built states.
    for (uint64_t n = 1; n < 12; ++n) {
        SCOPED_TRACE(n);
        {
            auto program = MakeProgram(kVertexAndFragment);
            ASSERT_EQ(program->AddVariant(0), EC_SUCCESS);
            Core::Pipeline pipeline(m_host);
            pipeline.SetProgram(program.get());
            // Armed only after the program and its variant exist, so that the failure meets the
            // build and not the setup.
            m_counter.FailOnly(n);
            Core::GraphicsPipelineCreateInfo info;
            const ErrorCode result = pipeline.BuildGraphicsState(info);
            // Success is allowed because a round whose number is higher than the build's count of
            // allocations meets no failure.
            EXPECT_TRUE(result == EC_SUCCESS || result == EC_OUT_OF_HOST_MEMORY) << result;
            failures += result == EC_OUT_OF_HOST_MEMORY ? 1 : 0;
            // Lifted before the next round, whose setup must be able to allocate.
            m_counter.FailNone();
        }
        EXPECT_EQ(m_counter.Live(), before);
    }
    // Guards against an empty test: if no round had run out of memory, the leak checks above would
    // have shown nothing about failed builds.
    EXPECT_GT(failures, 0u);
}

}  // namespace

// The rasterization translator's answer reaches the fragment stage: a
// stage whose PEB carries the point coordinate loses it for triangles (its
// own index becomes 128, the indices behind it drop by two) and keeps the
// linked layout for point lists.
TEST_F(PipelineBuildTest, TrianglePipelinesTakeThePointCoordinateOutOfThePeb)
{
    constexpr unsigned ISD = DescLayout::Pso::Isd::offset;
    struct Case {
        VkPrimitiveTopology topology;
        uint32_t nad1;
        uint32_t nad2;
        uint32_t pfd0;
        uint32_t numPebComp;
    };
    // Linked: PEB base 8, special count 3 (W at 0, point coordinate at 1),
    // element indices 0, 1, 3 and prefetch 4; points leave the image as
    // creation's other steps wrote it (nothing here).
    const Case cases[] = {
        {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, 128, 1, 2, 9},
        {VK_PRIMITIVE_TOPOLOGY_POINT_LIST, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topology);
        auto program = MakeProgram(kVertexAndFragment);
        ASSERT_EQ(program->AddVariant(0), EC_SUCCESS);
        Core::FragmentShader fragment;
        // The linked layout is written straight into the stage's info, in place of the result of a
        // real link. The build reads it from there and puts the adjusted values into the state
        // image.
        Core::FragmentShader::Info& linked = Core::FragmentShaderTestAccess::PlainInfo(fragment);
        linked.pointCoordInPeb = 1;
        linked.pointCoordPebIndex = 1;
        linked.pebSpecialCount = 3;
        linked.pebBase = 8;
        linked.nadCount = 3;
        linked.nads[0].attrIndex = 0;
        linked.nads[1].attrIndex = 1;
        linked.nads[2].attrIndex = 3;
        linked.pfdCount = 1;
        linked.pfds[0].attrIndex = 4;
        program->graphicStages.fragment = &fragment;
        Core::Pipeline pipeline(m_host);
        pipeline.SetProgram(program.get());
        Core::PipelineInputAssemblyStateCreateInfo assembly{};
        assembly.topology = c.topology;
        // The state is present because the decision to keep or drop the point coordinate comes
        // from translating it together with the topology.
        Core::PipelineRasterizationStateCreateInfo raster{};
        raster.lineWidth = 1.0f;
        Core::GraphicsPipelineCreateInfo info;
        info.pInputAssemblyState = &assembly;
        info.pRasterizationState = &raster;
        ASSERT_EQ(pipeline.BuildGraphicsState(info), EC_SUCCESS);
        const uint8_t* pso = program->GetVariantPso(0);
        // Array elements are found at the array's bit offset plus the index times the stride, so
        // element 2 starts two strides after element 0.
        const unsigned nad = ISD + DescLayout::Isd::NadArray::offset;
        const unsigned stride = DescLayout::Isd::NadArray::stride;
        EXPECT_EQ(PsoBits(pso, nad + DescLayout::Nad::AttrIndex::offset, 8), 0u);
        // For triangles, element 1 is the point coordinate itself and becomes 128, while element 2
        // moves from 3 to 3 - 2 = 1. Element 0 lies in front of it and keeps its 0.
        EXPECT_EQ(PsoBits(pso, nad + stride + DescLayout::Nad::AttrIndex::offset, 8), c.nad1);
        EXPECT_EQ(PsoBits(pso, nad + 2 * stride + DescLayout::Nad::AttrIndex::offset, 8), c.nad2);
        // The prefetch index drops from 4 to 2. The field is only seven bits wide, whereas the
        // element indices above are read with eight and can therefore hold 128.
        EXPECT_EQ(PsoBits(pso, ISD + DescLayout::Isd::PfdArray::offset + DescLayout::Pfd::AttrIndex::offset, 7),
                  c.pfd0);
        // For triangles the count is the base plus what remains of the special components: 8 + 3 -
        // 2 = 9. The rasterization descriptor has its own copy, which must match.
        EXPECT_EQ(PsoBits(pso, ISD + DescLayout::Isd::NumPebComp::offset, 8), c.numPebComp);
        EXPECT_EQ(PsoBits(pso, DescLayout::Pso::Rsd::offset + DescLayout::Rsd::NumPebComp::offset, 8), c.numPebComp);
        EXPECT_EQ(PsoBits(pso, ISD + DescLayout::Isd::PointCoordInPeb::offset, 1), 0u);
    }
}
