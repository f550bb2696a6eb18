// Pipelines made from SPIR-V through the system loader, with the validation
// layer watching: a vertex + fragment pipeline and a compute pipeline are
// bound and used in one draw and one dispatch, the submission completes with
// its fence, and the emulated device followed the draw's pipeline-state
// pointer to the state image of the pipeline's program.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/pass_device.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/jdh.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/pipeline/internal_program_builder.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/shader/compile/internal_pipeline_create_info.h"
#include "umd/vulkan/shader/program_front.h"
#include "umd/vulkan/shader/compile/spv_binary.h"

namespace {

const char* const kVertex =
    "#version 450\nlayout(location = 0) in vec4 position;\nvoid main() { gl_Position = position; }\n";
const char* const kCompute = "#version 450\nlayout(local_size_x = 4) in;\nvoid main() {}\n";
// The pass has no attachments: the fragment stage writes none.
const char* const kFragment = "#version 450\nvoid main() {}\n";

class ProgramLoaderTest : public PassDevice {
protected:
    // The layer hands out its own handles unless told not to: the test
    // reads the driver's objects behind the pipelines.
    ProgramLoaderTest()
    {
        m_validation = true;
        const char* disables = getenv("VK_LAYER_DISABLES");
        m_hadDisables = disables != nullptr;
        m_disables = disables != nullptr ? disables : "";
        setenv("VK_LAYER_DISABLES", "VK_VALIDATION_FEATURE_DISABLE_UNIQUE_HANDLES_EXT", 1);
    }
    ~ProgramLoaderTest() override
    {
        if (m_hadDisables) {
            setenv("VK_LAYER_DISABLES", m_disables.c_str(), 1);
        } else {
            unsetenv("VK_LAYER_DISABLES");
        }
    }

    void TearDown() override
    {
        PassDevice::TearDown();
        for (const std::string& message : m_validationMessages) {
            ADD_FAILURE() << "validation: " << message;
        }
    }

    // A vertex + fragment pipeline (or a vertex stage alone) for a pass
    // without attachments.
    VkPipeline GraphicsPipeline(bool withFragment = true)
    {
        MakeEmptyPass({64, 32}, m_pass, m_framebuffer);
        PassPipelineInfo create({64, 32});
        create.OneVec4Input();
        create.Stages(GlslModule(kVertex, GLSLANG_STAGE_VERTEX), GlslModule(kFragment, GLSLANG_STAGE_FRAGMENT));
        create.info.stageCount = withFragment ? 2 : 1;
        create.info.layout = Layout({}, 0, 0);
        return MakePipeline(create, m_pass);
    }

    VkPipeline ComputePipeline()
    {
        return MakeComputePipeline(GlslModule(kCompute, GLSLANG_STAGE_COMPUTE), Layout({}, 0, 0));
    }

    // The pass's draw of three vertices from a vertex buffer, recorded
    // after whatever `before` records outside the pass.
    VkCommandBuffer RecordDraw(VkPipeline graphics, const std::function<void(VkCommandBuffer)>& before = {})
    {
        const VkBuffer vertices = HostBuffer(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, std::vector<uint32_t>(12, 0));
        VkCommandBuffer cb = BeginCommands();
        if (cb == VK_NULL_HANDLE) {
            return cb;
        }
        if (before) {
            before(cb);
        }
        const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, m_pass, m_framebuffer,
                                          {{0, 0}, {64, 32}}, 0, nullptr};
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, graphics);
        const VkDeviceSize offset = 0;
        KREL_LOADER_FN(vkCmdBindVertexBuffers)(cb, 0, 1, &vertices, &offset);
        KREL_LOADER_FN(vkCmdDraw)(cb, 3, 1, 0, 0);
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
        EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
        return cb;
    }

    bool m_hadDisables = false;
    std::string m_disables;
    VkRenderPass m_pass = VK_NULL_HANDLE;
    VkFramebuffer m_framebuffer = VK_NULL_HANDLE;
};

TEST_F(ProgramLoaderTest, ADrawAndADispatchRunWithTheirProgramsStateImages)
{
    ASSERT_TRUE(Kmd::CP_FOLLOW_SHADER_STAGE_POINTERS);
    const VkPipeline graphics = GraphicsPipeline();
    const VkPipeline compute = ComputePipeline();
    ASSERT_FALSE(HasFailure());

    VkCommandBuffer cb = RecordDraw(graphics, [&](VkCommandBuffer commands) {
        KREL_LOADER_FN(vkCmdBindPipeline)(commands, VK_PIPELINE_BIND_POINT_COMPUTE, compute);
        KREL_LOADER_FN(vkCmdDispatch)(commands, 2, 1, 1);
    });
    ASSERT_FALSE(HasFailure());
    const std::vector<KmdModelJob> jobs = RunJobs(cb);

    // The image the draw names is the one of the program's variant table.
    const Core::Program& program = *Core::ApiObjectCast<Core::Pipeline*>(graphics)->GetProgram();
    ASSERT_NE(program.GetImpl(), nullptr);
    const uint32_t key = program.GetVariant(nullptr);
    const Core::ProgramVariantInfo* variant = program.GetImpl()->GetVariantInfo(key);
    ASSERT_NE(variant, nullptr);
    const uint64_t state = variant->pso;
    ASSERT_NE(state, 0u);
    EXPECT_EQ(program.GetVariantInfo(key).psoAddress, state);
    const std::vector<KmdModelJob> binning = JobsOfType(jobs, GPU_JDH_JOB_TYPE_BINNING);
    ASSERT_EQ(binning.size(), 1u);
    const std::vector<uint64_t> states = FollowedAddresses(binning[0], Kmd::CP_POINTER_PSO);
    EXPECT_FALSE(states.empty()) << "the draw names its pipeline state";
    for (uint64_t followed : states) {
        EXPECT_EQ(followed, state);
    }
    EXPECT_EQ(JobsOfType(jobs, GPU_JDH_JOB_TYPE_COMPUTE).size(), 1u);
}

TEST_F(ProgramLoaderTest, AVertexStageAloneDrawsWithTheEmptyFragmentStage)
{
    const VkPipeline graphics = GraphicsPipeline(false);
    ASSERT_FALSE(HasFailure());
    const Core::ProgramInternal* body = Core::ApiObjectCast<Core::Pipeline*>(graphics)->GetProgram()->GetImpl();
    ASSERT_NE(body, nullptr);
    EXPECT_NE(std::get<Core::SHADER_KIND_FRAGMENT>(body->GetGraphicShaders()), nullptr)
        << "the device's empty fragment stage stands in";

    VkCommandBuffer cb = RecordDraw(graphics);
    ASSERT_FALSE(HasFailure());
    const std::vector<KmdModelJob> binning = JobsOfType(RunJobs(cb), GPU_JDH_JOB_TYPE_BINNING);
    ASSERT_EQ(binning.size(), 1u);
    const std::vector<uint64_t> states = FollowedAddresses(binning[0], Kmd::CP_POINTER_PSO);
    EXPECT_FALSE(states.empty());
    for (uint64_t followed : states) {
        EXPECT_EQ(followed, body->GetVariantInfo(0)->pso);
    }
}

TEST_F(ProgramLoaderTest, BindingAGraphicsPipelineWritesItsStateImagesAddress)
{
    const VkPipeline graphics = GraphicsPipeline();
    ASSERT_FALSE(HasFailure());
    const Core::Pipeline& pipeline = *Core::ApiObjectCast<Core::Pipeline*>(graphics);
    const uint64_t state = pipeline.GetProgram()->GetVariantInfo(0).psoAddress;
    ASSERT_NE(state, 0u);
    const Utils::Vector<unsigned int>& words = pipeline.GetPayloads();
    // The draw-call descriptor's 32-bit state pointer: its SetDesc word,
    // the low half of the image's address, and the high word of the value.
    const std::vector<uint32_t> expected = {0x001F0660u, static_cast<uint32_t>(state), 0u};
    bool found = false;
    for (uint64_t i = 0; !found && i + expected.size() <= words.Size(); ++i) {
        found = words[i] == expected[0] && words[i + 1] == expected[1] && words[i + 2] == expected[2];
    }
    EXPECT_TRUE(found);
}

TEST_F(ProgramLoaderTest, RecordingReadsTheVariantTableOfACompiledProgram)
{
    const VkPipeline graphics = GraphicsPipeline();
    const VkPipeline compute = ComputePipeline();
    ASSERT_FALSE(HasFailure());
    for (const VkPipeline handle : {graphics, compute}) {
        const Core::Program& program = *Core::ApiObjectCast<Core::Pipeline*>(handle)->GetProgram();
        const Core::ProgramInternal* body = program.GetImpl();
        ASSERT_NE(body, nullptr);
        SCOPED_TRACE(body->GetPipelineKind());
        // Without features every draw takes variant 0, whose words bind
        // nothing of their own.
        EXPECT_EQ(body->GetVariantCount(), 1u);
        EXPECT_EQ(program.GetVariant(nullptr), 0u);
        EXPECT_EQ(program.GetInfo().variantPayloadFlag, 0u);
        const Core::ProgramVariantInfo* variant = body->GetVariantInfo(0);
        ASSERT_NE(variant, nullptr);
        EXPECT_EQ(program.GetVariantInfo(0).psoAddress, variant->pso);
        EXPECT_EQ(program.GetVariantInfo(0).tsdWord, variant->tsd);
        EXPECT_EQ(&program.GetVariantPayloads(0), body->GetVariantPayloads(0));
        std::vector<uint32_t> expected;
        if (body->GetPipelineKind() == Core::PROGRAM_KIND_GRAPHICS) {
            // The pipeline's fixed-function state goes into the image the
            // variant names; its words point the draw at it.
            EXPECT_EQ(program.GetVariantPso(0), variant->psoImage);
            EXPECT_EQ(variant->tsd, 0x80u) << "the default thread-storage word";
            // A SetDesc group of one write: the state pointer.
            expected = {0x00030018u, 0x001F0660u, static_cast<uint32_t>(variant->pso), 0u};
        } else {
            EXPECT_EQ(variant->pso, 0u) << "a compute program has no state image";
        }
        const Utils::Vector<unsigned int>& words = program.GetVariantPayloads(0);
        EXPECT_EQ(std::vector<uint32_t>(words.Data(), words.Data() + words.Size()), expected);
    }
}

TEST_F(ProgramLoaderTest, AnInternalComputeProgramsShaderDescriptorLies800BytesIntoItsImage)
{
    const Core::Device& device = *Core::ApiObjectCast<Core::Device*>(m_device);
    Core::HostMemAllocator host;
    Core::Program program(Core::GetCompileDeviceFacts(device), host, nullptr, Core::ApiMode::VULKAN);
    Core::ShaderGenerator::SpvBinary* binary =
        Core::ShaderGenerator::ConvertGlslToSpv(kCompute, GLSLANG_STAGE_COMPUTE, host);
    ASSERT_NE(binary, nullptr);
    const Core::InternalPipelineStage stage{VK_SHADER_STAGE_COMPUTE_BIT, binary->GetCode(), binary->GetSize()};
    Core::InternalPipelineCreateInfo info;
    info.pipelineKind = Core::PROGRAM_KIND_COMPUTE;
    info.stageCount = 1;
    info.stages = &stage;
    Utils::Vector<unsigned int> words(host);
    const ErrorCode result = program.Init(info, Core::InternalCompileFacts{}, nullptr, words);
    host.DeleteObject(binary);
    ASSERT_EQ(result, EC_SUCCESS);
    EXPECT_EQ(program.GetPipelineKind(), Core::PIPELINE_KIND_COMPUTE);
    ASSERT_NE(program.GetComputeShader(), nullptr);
    EXPECT_EQ(program.GetComputeShader()->localSize[0], 4u) << "the stage was loaded from its binary";
    ASSERT_FALSE(words.Empty()) << "the stage wrote its bind-time words";
    const uint64_t csd = program.GetCsd();
    ASSERT_NE(csd, 0u);
    EXPECT_EQ((csd - 800) % 64, 0u) << "the image starts aligned";
    // The image is the replay of the bind-time words over zero, and the
    // compute stage's descriptor is among them.  The emulated device maps
    // pipeline memory at its GPU address.
    std::vector<uint8_t> expected(3328, 0);
    Core::PayloadEncoder<2, Core::CommandPayloads> replay(nullptr, expected.data(), 3328, 0);
    replay.Encode(words);
    const auto* image = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(csd - 800));
    EXPECT_EQ(std::vector<uint8_t>(image, image + 3328), expected);
    EXPECT_NE(std::vector<uint8_t>(expected.begin() + 800, expected.begin() + 832), std::vector<uint8_t>(32, 0))
        << "the shader descriptor's first words are written";
}

// What an application that gets its modules wrong sees: no validation layer
// (the uses are invalid), the pipelines made with counted callbacks.
class ProgramMisuseTest : public ProgramLoaderTest {
protected:
    ProgramMisuseTest()
    {
        m_validation = false;
    }

    TestSupport::HostAllocator m_host;
};

TEST_F(ProgramMisuseTest, ABadStageFailsItsPipelineAloneAndKeepsNothing)
{
    const uint32_t garbage[] = {0xDEADBEEFu, 1u, 2u, 3u, 4u, 5u};
    const VkShaderModule compute = GlslModule(kCompute, GLSLANG_STAGE_COMPUTE);
    const VkShaderModule vertex = GlslModule(kVertex, GLSLANG_STAGE_VERTEX);
    const VkShaderModule notSpirv = SpirvModule(garbage, std::size(garbage));
    const VkPipelineLayout layout = Layout({}, 0, 0);
    ASSERT_FALSE(HasFailure());
    struct Case {
        const char* name;
        VkShaderModule module;
        const char* entry;
    };
    const Case cases[] = {
        {"words that are not SPIR-V", notSpirv, "main"},
        {"an entry point the module lacks", compute, "nomain"},
        {"a vertex module as the compute stage", vertex, "main"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad pipeline second: the good one before it is made, the bad
        // one's handle is null and nothing of it stays allocated.
        VkComputePipelineCreateInfo infos[2] = {};
        for (VkComputePipelineCreateInfo& info : infos) {
            info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
            info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
            info.stage.module = compute;
            info.stage.pName = "main";
            info.layout = layout;
        }
        infos[1].stage.module = c.module;
        infos[1].stage.pName = c.entry;
        VkPipeline pipelines[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
        const VkResult result = KREL_LOADER_FN(vkCreateComputePipelines)(m_device, VK_NULL_HANDLE, 2, infos,
                                                                         &m_host.callbacks, pipelines);
        EXPECT_NE(result, VK_SUCCESS);
        EXPECT_LT(result, 0) << "an error, not a success code";
        EXPECT_NE(pipelines[0], VK_NULL_HANDLE);
        EXPECT_EQ(pipelines[1], VK_NULL_HANDLE);
        KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipelines[0], &m_host.callbacks);
        EXPECT_EQ(m_host.Live(), 0);
    }
}

TEST_F(ProgramMisuseTest, AComputePipelineFailingAtAnyHostAllocationGivesEverythingBack)
{
    const VkShaderModule compute = GlslModule(kCompute, GLSLANG_STAGE_COMPUTE);
    const VkPipelineLayout layout = Layout({}, 0, 0);
    ASSERT_FALSE(HasFailure());
    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_EQ(CreateComputePipeline(compute, layout, &m_host.callbacks, &pipeline), VK_SUCCESS);
    const uint64_t requests = m_host.Allocations();
    KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, &m_host.callbacks);
    ASSERT_GT(requests, 0u);
    for (uint64_t n = 1; n <= requests; ++n) {
        SCOPED_TRACE(n);
        m_host.ClearRequests();
        m_host.FailOnly(n);
        pipeline = VK_NULL_HANDLE;
        const VkResult result = CreateComputePipeline(compute, layout, &m_host.callbacks, &pipeline);
        m_host.FailNone();
        // A refusal the driver can work around may still give a pipeline;
        // anything else is a memory error with a null handle (a refused
        // block of pipeline memory reads as device memory).
        if (result == VK_SUCCESS) {
            EXPECT_NE(pipeline, VK_NULL_HANDLE);
            KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, &m_host.callbacks);
        } else {
            EXPECT_TRUE(result == VK_ERROR_OUT_OF_HOST_MEMORY || result == VK_ERROR_OUT_OF_DEVICE_MEMORY) << result;
            EXPECT_EQ(pipeline, VK_NULL_HANDLE);
        }
        EXPECT_EQ(m_host.Live(), 0);
    }
}

}  // namespace
