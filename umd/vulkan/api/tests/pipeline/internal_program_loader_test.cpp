// The driver's own programs on the emulated device: the internal program
// builder through a device made by the loader (built once per key, nothing
// left by a failed build), and the dummy draw that splits a render pass at
// a pipeline barrier, which runs the dummy program, checked by the
// validation layer and the emulated device.
#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/vulkan/api/tests/test_device.h"
#include "umd/vulkan/api/tests/self_dependent_pass.h"
#include "umd/vulkan/api/tests/validated_loader.h"
#include "platform/compiler/cmpbe_test_hooks.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/dummy_program.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/pipeline/geometry_cs3_program.h"
#include "umd/vulkan/shader/program_front.h"

namespace InternalProgramLoaderTest {

using Core::ShaderGenerator::ProgramBuilder;
using Core::ShaderGenerator::SourceBuilderInternal;

constexpr uint64_t kFenceWaitNs = 20ull * 1000 * 1000 * 1000;
// The job type of a binning job, which the dummy draw is.
constexpr uint32_t DUMMY_DRAW_JOB_TYPE = 4;

// A generator whose stages the test controls: the vertex stage can fail,
// and the calls are counted.
class ProbeGenerator : public ProgramBuilder<ProbeGenerator> {
public:
    ProbeGenerator(uint32_t frameShaderMode, uint32_t tag, bool failVertex)
        : ProgramBuilder(Core::ShaderGenerator::SHADER_TYPE_COPY_IMAGE, 1, frameShaderMode, false),
          m_tag(tag),
          m_failVertex(failVertex)
    {
    }

    ErrorCode BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount)
    {
        ++fragmentCalls;
        builder.AppendRaw("#version 320 es\nprecision mediump float;\nlayout(location = 0) out vec4 color;\n"
                          "void main()\n{\n   color = vec4(1.0);\n}\n");
        bindingCount = 0;
        return EC_SUCCESS;
    }
    ErrorCode BuildVertexShader(SourceBuilderInternal<2048>& builder)
    {
        ++vertexCalls;
        if (m_failVertex) {
            builder.AppendRaw(nullptr);
            return EC_SUCCESS;
        }
        return ProgramBuilder::BuildVertexShader(builder);
    }
    void AddHashComponents(Core::ShaderGenerator::ProgramKey& key, uint32_t& cursor)
    {
        Core::ShaderGenerator::AddHashComponent(key, 16, m_tag, cursor);
    }

    int fragmentCalls = 0;
    int vertexCalls = 0;

private:
    uint32_t m_tag;
    bool m_failVertex;
};

// A compute generator of a fixed local size.
class ProbeComputeGenerator : public ProgramBuilder<ProbeComputeGenerator> {
public:
    ProbeComputeGenerator() : ProgramBuilder(Core::ShaderGenerator::SHADER_TYPE_FILL_BUFFER, 1, 0, false) {}

    ErrorCode BuildComputeShader(SourceBuilderInternal<2048>& builder)
    {
        builder.AppendRaw("#version 320 es\nlayout(local_size_x = 8) in;\nvoid main()\n{\n}\n");
        return EC_SUCCESS;
    }
    void AddHashComponents(Core::ShaderGenerator::ProgramKey& key, uint32_t& cursor)
    {
        Core::ShaderGenerator::AddHashComponent(key, 16, 0x5151, cursor);
    }
};

// The driver linked into the test, on a device made by its own entry
// points: the internal pipeline cache is the one the builder sees.
class InternalProgramTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CreateEmulatedDevice(&m_allocator.callbacks, m_instance, m_gpu, m_device));
    }
    void TearDown() override
    {
        vkDestroyDevice(m_device, &m_allocator.callbacks);
        vkDestroyInstance(m_instance, nullptr);
        EXPECT_EQ(m_allocator.LiveCount(), 0u) << "device destruction releases the internal programs";
    }

    const Core::Device& Device() const { return *Core::ApiObjectCast<Core::Device*>(m_device); }

    const Core::Pipeline* Cached(ProbeGenerator& generator, const Core::GraphicsPipelineCreateInfo& info)
    {
        char key[Core::INTERNAL_PIPELINE_KEY_SIZE] = {};
        EXPECT_TRUE(generator.GetPipelineKey(key, info));
        return static_cast<const Core::Pipeline*>(Core::InternalPipelineCache::GetPipeline(Device(), key));
    }

    CountingAllocator m_allocator;
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
};

TEST_F(InternalProgramTest, TheSameParametersTwiceGiveTheSameProgramAndBuildNothing)
{
    const Core::ShaderGenerator::DummyDrawCreateInfo info(1);
    ProbeGenerator first(0, 0x1234, false);
    const Core::Program* program = nullptr;
    ASSERT_EQ(first.Build(Device(), info.Get(), program), EC_SUCCESS);
    ASSERT_NE(program, nullptr);
    ASSERT_NE(Cached(first, info.Get()), nullptr);
    EXPECT_EQ(Cached(first, info.Get())->GetProgram(), program);
    EXPECT_EQ(first.vertexCalls, 1);

    ProbeGenerator second(0, 0x1234, false);
    const Core::Program* again = nullptr;
    const size_t live = m_allocator.LiveCount();
    ASSERT_EQ(second.Build(Device(), info.Get(), again), EC_SUCCESS);
    EXPECT_EQ(m_allocator.LiveCount(), live);
    EXPECT_EQ(again, program);
    EXPECT_EQ(second.fragmentCalls, 0);
    EXPECT_EQ(second.vertexCalls, 0);

    // Another sample count is another key.
    const Core::ShaderGenerator::DummyDrawCreateInfo four(4);
    ProbeGenerator third(0, 0x1234, false);
    const Core::Program* other = nullptr;
    ASSERT_EQ(third.Build(Device(), four.Get(), other), EC_SUCCESS);
    EXPECT_NE(other, program);
}

TEST_F(InternalProgramTest, AnInternalDrawProgramIsCompiledAndLoadedWithItsStateImage)
{
    const Core::ShaderGenerator::DummyDrawCreateInfo info(1);
    ProbeGenerator generator(0, 0x4242, false);
    const Core::Program* program = nullptr;
    ASSERT_EQ(generator.Build(Device(), info.Get(), program), EC_SUCCESS);
    ASSERT_NE(program, nullptr);
    const Core::ProgramInternal* body = program->GetImpl();
    ASSERT_NE(body, nullptr) << "the stages were compiled into a program body";
    EXPECT_NE(std::get<Core::SHADER_KIND_VERTEX>(body->GetGraphicShaders()), nullptr);
    EXPECT_NE(std::get<Core::SHADER_KIND_FRAGMENT>(body->GetGraphicShaders()), nullptr);
    EXPECT_EQ(program->GetInfo().stageMask, 0x11u);
    EXPECT_EQ(program->GetPipelineKind(), Core::PIPELINE_KIND_GRAPHICS);
    EXPECT_EQ(body->GetVariantCount(), 0u) << "an internal program builds no variant map";
    EXPECT_EQ(body->GetPsoPayloads(), nullptr) << "its state words went into the image";
    const uint64_t state = program->GetVariantInfo(0).psoAddress;
    ASSERT_NE(state, 0u);
    EXPECT_EQ(body->GetInfo().pso, state);
    // Binding replays the draw-call descriptor's state pointer: its SetDesc
    // word, the image address's low half and the value's high word.
    const Core::Pipeline* pipeline = Cached(generator, info.Get());
    ASSERT_NE(pipeline, nullptr);
    const Utils::Vector<unsigned int>& words = pipeline->GetPayloads();
    const uint32_t expected[] = {0x001F0660u, static_cast<uint32_t>(state), 0u};
    bool found = false;
    for (uint64_t i = 0; !found && i + 3 <= words.Size(); ++i) {
        found = words[i] == expected[0] && words[i + 1] == expected[1] && words[i + 2] == expected[2];
    }
    EXPECT_TRUE(found);
}

TEST_F(InternalProgramTest, AnInternalComputeProgramIsLoadedAndNamesItsShaderDescriptor)
{
    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    ProbeComputeGenerator generator;
    const Core::Program* program = nullptr;
    ASSERT_EQ(generator.Build(Device(), info, program), EC_SUCCESS);
    ASSERT_NE(program, nullptr);
    char key[Core::INTERNAL_PIPELINE_KEY_SIZE] = {};
    ASSERT_TRUE(generator.GetPipelineKey(key, info));
    const auto* pipeline = static_cast<const Core::Pipeline*>(Core::InternalPipelineCache::GetPipeline(Device(), key));
    ASSERT_NE(pipeline, nullptr);
    // A program-only pipeline: no blend object and no state image.
    EXPECT_EQ(pipeline->GetBlend(), nullptr);
    EXPECT_EQ(program->GetVariantPso(0), nullptr);
    EXPECT_EQ(program->GetPipelineKind(), Core::PIPELINE_KIND_COMPUTE);
    ASSERT_NE(program->GetComputeShader(), nullptr);
    EXPECT_EQ(program->GetComputeShader()->localSize[0], 8u);
    EXPECT_NE(program->GetPipelineLayout(), nullptr) << "the builder's layout, borrowed from the pipeline";
    // The command-area image replays the pipeline's bind-time words; the
    // dispatch names the shader descriptor 800 bytes into it.
    const uint64_t csd = program->GetCsd();
    ASSERT_NE(csd, 0u);
    std::vector<uint8_t> expected(3328, 0);
    Core::PayloadEncoder<2, Core::CommandPayloads> replay(nullptr, expected.data(), 3328, 0);
    replay.Encode(pipeline->GetPayloads());
    const auto* image = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(csd - 800));
    EXPECT_EQ(std::vector<uint8_t>(image, image + 3328), expected);
}

// The geometry stage's CS3 program is built once per device under its own
// key and keeps its compiled container, which every later request hands
// out again without a compile; the container holds the CS3 executable.
TEST_F(InternalProgramTest, TheGeometryCs3ProgramIsBuiltOnceAndKeepsItsCompiledContainer)
{
    using Core::ShaderGenerator::GeometryCs3;
    char key[Core::INTERNAL_PIPELINE_KEY_SIZE] = {};
    GeometryCs3 generator;
    ASSERT_TRUE(generator.GetPipelineKey(key, GeometryCs3::CreateInfo()));
    // Its type alone, then the end marker: bits 0-3 zero, bit 4 set.
    EXPECT_STREQ(key, "0000000000000010");
    EXPECT_EQ(Core::InternalPipelineCache::GetPipeline(Device(), key), nullptr);

    CmpbeTestRecording recording;
    Core::ShaderBinary first;
    ASSERT_EQ(Core::ShaderGenerator::GetGeometryCs3Binary(Device(), first), EC_SUCCESS);
    ASSERT_NE(first.data, nullptr);
    ASSERT_EQ(cmpbe_test_record_call_count(), 1u);
    EXPECT_EQ(cmpbe_test_record_call(0)->stages[0].stage, CMPBE_V2_STAGE_COMPUTE);
    const auto* pipeline = static_cast<const Core::Pipeline*>(Core::InternalPipelineCache::GetPipeline(Device(), key));
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(pipeline->GetProgram()->GetImpl()->GetKeptBinary().data, first.data);

    Core::ShaderBinary again;
    ASSERT_EQ(Core::ShaderGenerator::GetGeometryCs3Binary(Device(), again), EC_SUCCESS);
    EXPECT_EQ(again.data, first.data);
    EXPECT_EQ(again.size, first.size);
    EXPECT_EQ(cmpbe_test_record_call_count(), 1u);

    Core::SimpleAllocator arena(Core::HostMemAllocator{});
    Core::Cs3Program storage;
    const cmpbe_chunk_CMMN* cs3 = Core::ReadCs3Program(first.data, first.size, arena, storage);
    ASSERT_NE(cs3, nullptr);
    EXPECT_NE(cs3->ebins[0].code_size, 0u);
    EXPECT_EQ(cs3->uniforms.count, Core::CS3_SYMBOL_COUNT);
}

TEST_F(InternalProgramTest, AComputeProgramKeepsTheLayoutItsCreateInfoNamesAlive)
{
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    VkPipelineLayout handle = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreatePipelineLayout(m_device, &layoutInfo, &m_allocator.callbacks, &handle), VK_SUCCESS);
    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.layout = handle;
    ProbeComputeGenerator generator;
    const Core::Program* program = nullptr;
    ASSERT_EQ(generator.Build(Device(), info, program), EC_SUCCESS);
    ASSERT_NE(program, nullptr);
    const Core::PipelineLayout* layout = program->GetPipelineLayout();
    EXPECT_EQ(layout, Core::ApiObjectCast<Core::PipelineLayout*>(handle)) << "the named layout before the builder's";
    // The application may destroy its layout while the pipeline lives: the
    // program's reference keeps it, and the device's destruction frees it
    // (the teardown counts every block back).
    vkDestroyPipelineLayout(m_device, handle, &m_allocator.callbacks);
    EXPECT_EQ(layout->GetSetLayoutCount(), 0u);
}

TEST_F(InternalProgramTest, AFrameShaderHasNoVertexStage)
{
    const Core::ShaderGenerator::DummyDrawCreateInfo info(1);
    ProbeGenerator frame(1, 0x77, true);
    const Core::Program* program = nullptr;
    ASSERT_EQ(frame.Build(Device(), info.Get(), program), EC_SUCCESS);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(frame.vertexCalls, 0);
    EXPECT_EQ(program->GetGraphicShader(Core::SHADER_KIND_VERTEX), nullptr);
}

TEST_F(InternalProgramTest, AFailingVertexGeneratorLeavesNothing)
{
    const Core::ShaderGenerator::DummyDrawCreateInfo info(2);
    ProbeGenerator failing(0, 0x99, true);
    const Core::Program* program = reinterpret_cast<const Core::Program*>(&failing);
    const size_t live = m_allocator.LiveCount();
    EXPECT_EQ(failing.Build(Device(), info.Get(), program), EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(m_allocator.LiveCount(), live) << "no pipeline or layout";
    EXPECT_EQ(program, nullptr);
    EXPECT_EQ(failing.vertexCalls, 1);
    EXPECT_EQ(Cached(failing, info.Get()), nullptr);
    // The fragment binary and both builders are gone: AddressSanitizer's
    // leak check at exit sees any that are not.
}

TEST_F(InternalProgramTest, DummyKeysNameTypeLayeringAndViewMask)
{
    struct Case {
        const char* name;
        Core::ShaderGenerator::Dummy::Type type;
        uint32_t viewMask;
        uint32_t layers;
        // Type 11 (4 bits), the generator's 8 bits, the state's 3 + 1 + 2
        // with a colour-blend state of no attachment, the end marker.
        uint64_t generatorBits;
    } cases[] = {
        {"plain", Core::ShaderGenerator::Dummy::TYPE_PLAIN, 0, 1, 0},
        {"barrier", Core::ShaderGenerator::Dummy::TYPE_PIPELINE_BARRIER, 0, 1, 1},
        {"multiview barrier", Core::ShaderGenerator::Dummy::TYPE_PIPELINE_BARRIER, 0b11, 1, 1 | (0b11 << 2)},
        {"layered barrier: view mask 1", Core::ShaderGenerator::Dummy::TYPE_PIPELINE_BARRIER, 0, 3,
         1 | 2 | (1 << 2)},
    };
    const Core::ShaderGenerator::DummyDrawCreateInfo info(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::ShaderGenerator::Dummy dummy(c.type, c.viewMask, c.layers);
        char key[Core::INTERNAL_PIPELINE_KEY_SIZE] = {};
        ASSERT_TRUE(dummy.GetPipelineKey(key, info.Get()));
        const uint64_t expected = 11 | (c.generatorBits << 4) | (uint64_t{4} << 12) | (uint64_t{1} << 15) |
                                  (uint64_t{1} << 18);
        char text[17];
        snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(expected));
        EXPECT_STREQ(key, text);
    }
}

// ---- the dummy draw of an in-pass barrier, through the loader

class DummyDrawLoaderTest : public ValidatedLoader::Fixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SetUpDevice());
        ASSERT_NO_FATAL_FAILURE(m_target.Create(m_device, m_gdpa, {64, 64}, 1, VK_ATTACHMENT_LOAD_OP_CLEAR));
        const VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(Fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(m_device, &pool, nullptr, &m_pool), VK_SUCCESS);
        const VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        ASSERT_EQ(Fn<PFN_vkCreateFence>("vkCreateFence")(m_device, &fence, nullptr, &m_fence), VK_SUCCESS);
    }
    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            (void)Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            m_target.Destroy(m_device, m_gdpa);
        }
        Fixture::TearDown();
    }


    // A command buffer with the pass and, inside it, the barrier its
    // self-dependency allows.
    VkCommandBuffer RecordPassWithBarrier()
    {
        const VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        VkCommandBuffer cb = VK_NULL_HANDLE;
        EXPECT_EQ(Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(m_device, &allocate, &cb), VK_SUCCESS);
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        EXPECT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(cb, &begin), VK_SUCCESS);
        const VkClearValue clear{};
        const VkRenderPassBeginInfo pass = m_target.Begin(1, &clear);
        Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(cb, &pass, VK_SUBPASS_CONTENTS_INLINE);
        const VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_SHADER_WRITE_BIT,
                                      VK_ACCESS_SHADER_READ_BIT};
        Fn<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier")(cb, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                                             VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                                             VK_DEPENDENCY_BY_REGION_BIT, 1, &barrier, 0, nullptr,
                                                             0, nullptr);
        Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(cb);
        EXPECT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);
        return cb;
    }

    SelfDependentPass m_target;
};

TEST_F(DummyDrawLoaderTest, ABarrierInsideAOneLayerPassRunsTheDevicesDummyDraw)
{
    const size_t before = Jobs().size();
    const VkCommandBuffer buffers[2] = {RecordPassWithBarrier(), RecordPassWithBarrier()};
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 2, buffers, 0, nullptr};
    ASSERT_EQ(Fn<PFN_vkQueueSubmit>("vkQueueSubmit")(m_queue, 1, &submit, m_fence), VK_SUCCESS);
    ASSERT_EQ(Fn<PFN_vkWaitForFences>("vkWaitForFences")(m_device, 1, &m_fence, VK_TRUE, kFenceWaitNs), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);

    // Each pass's own jobs lie in its command buffer's memory; the dummy
    // draw is the device's, so the one binning job both buffers ran.
    const std::vector<KmdModelJob> jobs = Jobs();
    std::map<uint64_t, int> binning;
    for (size_t i = before; i < jobs.size(); ++i) {
        if (jobs[i].type == DUMMY_DRAW_JOB_TYPE) {
            ++binning[jobs[i].address];
        }
    }
    int shared = 0;
    for (const auto& [address, runs] : binning) {
        shared += runs == 2 && address != 0 ? 1 : 0;
    }
    EXPECT_EQ(shared, 1) << "binning jobs run: " << binning.size();
    EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
    EXPECT_EQ(m_reports.warnings, 0) << m_reports.first;
}

}  // namespace InternalProgramLoaderTest
