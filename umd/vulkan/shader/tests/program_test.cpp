// Programs: what a fresh one reports, the compute path through the compiler
// library, and that a program whose Init failed at any step frees all it
// made when it is destroyed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/pso.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/probe_shaders.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/shader/program_front.h"
#include "umd/vulkan/shader/shader_module.h"

namespace {

struct ProgramFixture {
    explicit ProgramFixture(const uint32_t* code = TestSupport::kProbeComputeSpirv,
                            size_t size = sizeof(TestSupport::kProbeComputeSpirv))
        : module(nullptr, counter.Allocator(), Core::ApiMode::VULKAN)
    {
        VkShaderModuleCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        info.codeSize = size;
        info.pCode = code;
        EXPECT_EQ(module.Init(info), VK_SUCCESS);
        create.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        create.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        create.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        create.stage.module = reinterpret_cast<VkShaderModule>(&module);
        create.stage.pName = "main";
        device.euCount = 4;
        baseline = counter.Live();
    }

    std::unique_ptr<Core::ProgramInternal> MakeProgram()
    {
        return std::make_unique<Core::ProgramInternal>(nullptr, counter.Allocator(), nullptr, Core::ApiMode::VULKAN);
    }

    TestSupport::HostAllocator counter;
    Core::ShaderModule module;
    VkComputePipelineCreateInfo create{};
    Core::CompileDeviceFacts device{};
    int baseline = 0;
};

TEST(Program, FreshProgramHasNothingAndDestroysCleanly)
{
    ProgramFixture f;
    auto program = f.MakeProgram();
    EXPECT_EQ(program->GetPipelineKind(), 5u);
    EXPECT_EQ(program->GetComputeShader(), nullptr);
    EXPECT_EQ(program->GetSubpassShadingShader(), nullptr);
    EXPECT_FALSE(program->HasGraphicShaders());
    EXPECT_EQ(program->GetCsd(), 0u);
    EXPECT_EQ(program->GetPipelineLayout(), nullptr);
    EXPECT_EQ(program->GetPsoPayloads(), nullptr);
    EXPECT_EQ(program->GetPso1Payloads(), nullptr);
    EXPECT_EQ(program->GetPso2Payloads(), nullptr);
    EXPECT_EQ(program->GetPrePsoPayloads(), nullptr);
    EXPECT_EQ(program->GetPayloads(), nullptr);
    for (uint32_t kind = 0; kind < Core::SHADER_KIND_COUNT; ++kind) {
        for (uint32_t type = 0; type < Core::DESCRIPTOR_TYPE_COUNT; ++type) {
            EXPECT_EQ(program->GetDescriptorSetLayout(kind, type), nullptr);
        }
    }
    EXPECT_EQ(program->GetInfo().stageMask, 0u);
    EXPECT_NE(program->GetInfo().descriptorSetLayouts, nullptr);
    EXPECT_EQ(f.counter.Live(), f.baseline);
    program.reset();
    EXPECT_EQ(f.counter.Live(), f.baseline);
}

TEST(Program, ComputePathLoadsLocalSizeAndBindings)
{
    ProgramFixture f;
    auto program = f.MakeProgram();
    ASSERT_EQ(program->InitCompute(f.create, nullptr, f.device), EC_SUCCESS);
    EXPECT_EQ(program->GetPipelineKind(), 1u);
    const Core::ComputeStageFacts& facts = program->GetComputeFacts();
    EXPECT_EQ(facts.localSize[0], 8u);
    EXPECT_EQ(facts.localSize[1], 4u);
    EXPECT_EQ(facts.localSize[2], 2u);
    EXPECT_EQ(facts.registerCount, 4u);  // the 16 bytes of push constants
    ASSERT_EQ(facts.bindingCount, 2u);
    EXPECT_EQ(facts.bindings[0].set, 1u);
    EXPECT_EQ(facts.bindings[0].binding, 0u);
    EXPECT_EQ(facts.bindings[1].set, 0u);
    EXPECT_EQ(facts.bindings[1].binding, 1u);
    EXPECT_NE(program->GetPsoPayloads(), nullptr);
    program.reset();
    // The arena of the chunk records went with Init; the vectors with the
    // program.
    EXPECT_EQ(f.counter.Live(), f.baseline);
}

TEST(Program, InitFailingAtAnyAllocationFreesWhatItMade)
{
    // Count the allocations a successful Init makes, then fail each in turn.
    uint64_t allocations = 0;
    {
        ProgramFixture f;
        const uint64_t before = f.counter.Allocations();
        auto program = f.MakeProgram();
        ASSERT_EQ(program->InitCompute(f.create, nullptr, f.device), EC_SUCCESS);
        allocations = f.counter.Allocations() - before;
    }
    ASSERT_GT(allocations, 3u);
    for (uint64_t fail = 1; fail <= allocations; ++fail) {
        SCOPED_TRACE(fail);
        ProgramFixture f;
        f.counter.FailOnly(fail);
        auto program = f.MakeProgram();
        EXPECT_NE(program->InitCompute(f.create, nullptr, f.device), EC_SUCCESS);
        program.reset();
        EXPECT_EQ(f.counter.Live(), f.baseline);
    }
}

TEST(Program, GarbageModulesFailTheCompileWithItsMessage)
{
    std::vector<uint32_t> random(32);
    uint32_t seed = 77;
    for (auto& word : random) {
        seed = seed * 1664525u + 1013904223u;
        word = seed;
    }
    std::vector<uint32_t> truncated(std::begin(TestSupport::kProbeComputeSpirv),
                                    std::begin(TestSupport::kProbeComputeSpirv) + 30);
    std::vector<uint32_t> wrongMagic(std::begin(TestSupport::kProbeComputeSpirv),
                                     std::end(TestSupport::kProbeComputeSpirv));
    wrongMagic[0] = 0xDEADBEEF;
    for (const auto* words : {&random, &truncated, &wrongMagic}) {
        ProgramFixture f(words->data(), words->size() * 4);
        auto program = f.MakeProgram();
        testing::internal::CaptureStderr();
        EXPECT_EQ(program->InitCompute(f.create, nullptr, f.device), EC_FAILURE);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Shader compile fails"), std::string::npos) << log;
        EXPECT_EQ(program->GetPipelineKind(), 5u);
        program.reset();
        EXPECT_EQ(f.counter.Live(), f.baseline);
    }
}

TEST(Program, PayloadVectorsFailingInTurnLeaveTheRestForTheDestructor)
{
    for (int fail = 1; fail <= 5; ++fail) {
        SCOPED_TRACE(fail);
        ProgramFixture f;
        auto program = f.MakeProgram();
        f.counter.FailOnly(static_cast<uint64_t>(fail));
        EXPECT_EQ(program->InitPayloads(true, true, true), EC_OUT_OF_HOST_MEMORY);
        program.reset();
        EXPECT_EQ(f.counter.Live(), f.baseline);
    }
    ProgramFixture f;
    auto program = f.MakeProgram();
    ASSERT_EQ(program->InitPayloads(false, true, true), EC_SUCCESS);
    EXPECT_EQ(program->GetPsoPayloads(), nullptr);
    EXPECT_NE(program->GetPrePsoPayloads(), nullptr);
    EXPECT_NE(program->GetPayloads(), nullptr);
}

TEST(Program, ASubpassShadingStageWithoutItsRenderPassStructureFailsWithTwo)
{
    ProgramFixture f;
    f.create.stage.stage = VK_SHADER_STAGE_SUBPASS_SHADING_BIT_QORVIX;
    {
        Core::Program program(f.counter.Allocator());
        Utils::Vector<unsigned int> payloads(f.counter.Allocator());
        EXPECT_EQ(program.Init(f.create, payloads, nullptr), EC_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(program.GetPipelineKind(), Core::PIPELINE_KIND_SUBPASS_SHADING);
        EXPECT_NE(program.GetVariantPso(0), nullptr) << "its state image was made first";
    }
    EXPECT_EQ(f.counter.Live(), f.baseline);
}

}  // namespace

namespace {

// The state words the stages wrote land in the state images once, and the
// word vectors go: binding then only names the images.
TEST(Program, EncodePsoReplaysTheStateWordsIntoTheImages)
{
    ProgramFixture f;
    auto program = f.MakeProgram();
    ASSERT_EQ(program->InitPayloads(true, true, false), EC_SUCCESS);
    std::vector<uint8_t> image(Core::VARIANT_PSO_BYTES, 0xEE);
    std::vector<uint8_t> preImage(Core::VARIANT_PSO_BYTES, 0);
    program->MutableInfo().psoImage = image.data();
    program->MutableInfo().prePso = reinterpret_cast<uint64_t>(preImage.data());
    const auto write = [](Core::PayloadVector& words, unsigned bit, unsigned value) {
        Core::CommandPayloads list(words);
        Core::PayloadEncoder<1, Core::CommandPayloads> encoder(&list);
        encoder.BeginSetDesc(0);
        encoder.SetDesc(bit, 32, value);
        encoder.EndSetDesc();
    };
    write(*program->GetPsoPayloads(), DescLayout::Pso::STATE_BASE_BIT + 64, 0x12345678);
    write(*program->GetPrePsoPayloads(), DescLayout::Pso::STATE_BASE_BIT + 96, 0x9ABCDEF0);
    program->EncodePso();
    EXPECT_EQ(program->GetPsoPayloads(), nullptr);
    EXPECT_EQ(program->GetPrePsoPayloads(), nullptr);
    uint32_t word = 0;
    std::memcpy(&word, image.data() + 8, 4);
    EXPECT_EQ(word, 0x12345678u);
    EXPECT_EQ(image[0], 0xEEu) << "only what was written changes";
    std::memcpy(&word, preImage.data() + 12, 4);
    EXPECT_EQ(word, 0x9ABCDEF0u);
    program.reset();
    EXPECT_EQ(f.counter.Live(), f.baseline);
}

}  // namespace
