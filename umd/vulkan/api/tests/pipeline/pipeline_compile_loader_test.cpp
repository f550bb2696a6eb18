// Pipeline creation against the compiler through the system loader, with
// the stand-in compiler's recording, for a compute and a graphics (vertex
// and fragment) pipeline: an application pipeline cache keeps what the
// first creation compiled, so that a later creation (also from a cache made
// from its data) compiles nothing and says so in its creation feedback; a
// creation that forbids compiling fails on a cold cache with a null handle,
// and stops the array there when it asks for an early return.  The device
// offers the creation-feedback and cache-control extensions, so all of it
// runs with the validation layer on, which must stay silent.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/compiler/cmpbe_test_hooks.h"
#include "umd/vulkan/api/tests/glsl_words.h"
#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/api/tests/pass_pipeline_info.h"

namespace {

const char* const kComputeGlsl[] = {
    "#version 450\nlayout(local_size_x = 4) in;\nvoid main() {}\n",
    "#version 450\nlayout(local_size_x = 8) in;\nvoid main() {}\n",
};
const char* const kVertexGlsl = "#version 450\nvoid main() { gl_Position = vec4(0.0); }\n";
const char* const kFragmentGlsl[] = {
    "#version 450\nvoid main() {}\n",
    "#version 450\nvoid main() { if (gl_FragCoord.x > 1.0) discard; }\n",
};

enum class Kind { COMPUTE, GRAPHICS };

struct KindCase {
    const char* name;
    Kind kind;
    uint32_t compileCalls;  // a vertex and fragment pair takes the two link-time passes
    uint32_t stages;
};
constexpr KindCase kKinds[] = {{"compute", Kind::COMPUTE, 1, 1}, {"graphics", Kind::GRAPHICS, 2, 2}};

constexpr VkPipelineCreationFeedbackFlags kValid = VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT;
constexpr VkPipelineCreationFeedbackFlags kValidHit =
    VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT | VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT;
// What an application may leave in the records before the call.
constexpr VkPipelineCreationFeedback kLeftover = {0xF0, 12345};

// The feedback records of one creation: the pipeline's and one per stage,
// filled with leftovers.  It points into itself: neither copied nor moved.
struct Feedback {
    explicit Feedback(uint32_t stageCount)
    {
        chain.sType = VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO;
        chain.pPipelineCreationFeedback = &pipeline;
        chain.pipelineStageCreationFeedbackCount = stageCount;
        chain.pPipelineStageCreationFeedbacks = stages;
    }
    Feedback(const Feedback&) = delete;
    Feedback& operator=(const Feedback&) = delete;

    // Every record reads flags; a valid one also has a duration, and no
    // stage took longer than the whole pipeline.
    void Expect(VkPipelineCreationFeedbackFlags flags) const
    {
        EXPECT_EQ(pipeline.flags, flags);
        if (flags == 0) {
            EXPECT_EQ(pipeline.duration, 0u);
        }
        for (uint32_t i = 0; i < chain.pipelineStageCreationFeedbackCount; ++i) {
            SCOPED_TRACE("stage " + std::to_string(i));
            EXPECT_EQ(stages[i].flags, flags);
            EXPECT_LE(stages[i].duration, pipeline.duration);
        }
        if (flags != 0) {
            EXPECT_GT(pipeline.duration, 0u);
        }
    }

    VkPipelineCreationFeedback pipeline = kLeftover;
    VkPipelineCreationFeedback stages[2] = {kLeftover, kLeftover};
    VkPipelineCreationFeedbackCreateInfo chain{};
};

// Compile calls made since it was constructed.
struct CallsSince {
    uint32_t operator()() const { return cmpbe_test_record_call_count() - start; }
    uint32_t start = cmpbe_test_record_call_count();
};

class PipelineCompileLoaderTest : public LoaderDevice {
protected:
    void SetUp() override
    {
        LoaderDevice::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        for (uint32_t i = 0; i < 2; ++i) {
            m_compute[i] = Module(kComputeGlsl[i], GLSLANG_STAGE_COMPUTE);
            m_fragment[i] = Module(kFragmentGlsl[i], GLSLANG_STAGE_FRAGMENT);
        }
        m_vertex = Module(kVertexGlsl, GLSLANG_STAGE_VERTEX);
        VkPipelineLayoutCreateInfo layout{};
        layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layout, nullptr, &m_layout), VK_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(CreateEmptyPass({64, 32}, 1, m_pass));
        cmpbe_test_record_start();  // again: count from here on
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            DestroyAll();
            KREL_LOADER_FN(vkDestroyFramebuffer)(m_device, m_pass.framebuffer, nullptr);
            KREL_LOADER_FN(vkDestroyRenderPass)(m_device, m_pass.pass, nullptr);
            KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, m_layout, nullptr);
            for (VkShaderModule module : {m_compute[0], m_compute[1], m_vertex, m_fragment[0], m_fragment[1]}) {
                KREL_LOADER_FN(vkDestroyShaderModule)(m_device, module, nullptr);
            }
        }
        LoaderDevice::TearDown();
    }

    VkShaderModule Module(const char* glsl, glslang_stage_t stage)
    {
        const std::vector<uint32_t> words = GlslWords(glsl, stage);
        EXPECT_FALSE(words.empty());
        return ShaderModule(words.data(), words.size() * 4, nullptr);
    }

    VkPipelineCache Cache(const std::vector<uint8_t>& data = {}, VkPipelineCacheCreateFlags flags = 0)
    {
        VkPipelineCacheCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
        info.flags = flags;
        info.initialDataSize = data.size();
        info.pInitialData = data.empty() ? nullptr : data.data();
        VkPipelineCache cache = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreatePipelineCache)(m_device, &info, nullptr, &cache), VK_SUCCESS);
        return cache;
    }

    std::vector<uint8_t> Data(VkPipelineCache cache)
    {
        size_t size = 0;
        EXPECT_EQ(KREL_LOADER_FN(vkGetPipelineCacheData)(m_device, cache, &size, nullptr), VK_SUCCESS);
        std::vector<uint8_t> data(size);
        EXPECT_EQ(KREL_LOADER_FN(vkGetPipelineCacheData)(m_device, cache, &size, data.data()), VK_SUCCESS);
        data.resize(size);
        return data;
    }

    // Pipelines of the given kind through the cache, one per entry of
    // `programs` (which picks one of two programs) with its flags; the
    // feedback, when given, goes into the first create info.  The handles
    // start out as garbage.
    VkResult Create(Kind kind, VkPipelineCache cache, std::vector<VkPipeline>& pipelines,
                    const std::vector<uint32_t>& programs, const std::vector<VkPipelineCreateFlags>& flags,
                    Feedback* feedback = nullptr)
    {
        const auto count = static_cast<uint32_t>(programs.size());
        pipelines.assign(count, reinterpret_cast<VkPipeline>(uintptr_t{0xBAD}));
        if (kind == Kind::COMPUTE) {
            std::vector<VkComputePipelineCreateInfo> infos(count);
            for (uint32_t i = 0; i < count; ++i) {
                VkComputePipelineCreateInfo& info = infos[i];
                info = {};
                info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
                info.pNext = i == 0 && feedback != nullptr ? &feedback->chain : nullptr;
                info.flags = flags[i];
                info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                              VK_SHADER_STAGE_COMPUTE_BIT, m_compute[programs[i]], "main", nullptr};
                info.layout = m_layout;
            }
            return KREL_LOADER_FN(vkCreateComputePipelines)(m_device, cache, count, infos.data(), nullptr,
                                                            pipelines.data());
        }
        std::vector<std::unique_ptr<PassPipelineInfo>> owners;
        std::vector<VkGraphicsPipelineCreateInfo> infos;
        for (uint32_t i = 0; i < count; ++i) {
            owners.push_back(std::make_unique<PassPipelineInfo>(m_pass.extent));
            PassPipelineInfo& info = *owners.back();
            info.Stages(m_vertex, m_fragment[programs[i]]);
            info.info.pNext = i == 0 && feedback != nullptr ? &feedback->chain : nullptr;
            info.info.flags = flags[i];
            info.info.layout = m_layout;
            info.info.renderPass = m_pass.pass;
            infos.push_back(info.info);
        }
        return KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, cache, count, infos.data(), nullptr,
                                                         pipelines.data());
    }

    // One pipeline of program 0.
    VkResult CreateOne(Kind kind, VkPipelineCache cache, VkPipeline& pipeline, Feedback* feedback = nullptr,
                       VkPipelineCreateFlags flags = 0)
    {
        std::vector<VkPipeline> pipelines;
        const VkResult result = Create(kind, cache, pipelines, {0}, {flags}, feedback);
        pipeline = pipelines[0];
        if (pipeline != VK_NULL_HANDLE) {
            m_pipelines.push_back(pipeline);
        }
        return result;
    }

    void DestroyAll()
    {
        for (VkPipeline pipeline : m_pipelines) {
            KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
        }
        m_pipelines.clear();
    }
    void Destroy(VkPipelineCache cache) { KREL_LOADER_FN(vkDestroyPipelineCache)(m_device, cache, nullptr); }

    CmpbeTestRecording m_recording;
    VkShaderModule m_compute[2] = {};
    VkShaderModule m_vertex = VK_NULL_HANDLE;
    VkShaderModule m_fragment[2] = {};
    VkPipelineLayout m_layout = VK_NULL_HANDLE;
    EmptyPass m_pass;
    std::vector<VkPipeline> m_pipelines;
};

class ValidatedPipelineCompileLoaderTest : public PipelineCompileLoaderTest {
protected:
    ValidatedPipelineCompileLoaderTest() { m_validation = true; }
    void TearDown() override
    {
        PipelineCompileLoaderTest::TearDown();
        for (const std::string& message : m_validationMessages) {
            ADD_FAILURE() << "validation: " << message;
        }
    }
};

TEST_F(ValidatedPipelineCompileLoaderTest, ACachedProgramIsNotCompiledAgainAlsoFromTheCachesData)
{
    for (const KindCase& c : kKinds) {
        SCOPED_TRACE(c.name);
        const CallsSince calls;
        const VkPipelineCache cache = Cache();
        const size_t empty = Data(cache).size();
        VkPipeline pipeline = VK_NULL_HANDLE;
        ASSERT_EQ(CreateOne(c.kind, cache, pipeline), VK_SUCCESS);
        EXPECT_EQ(calls(), c.compileCalls);
        ASSERT_EQ(CreateOne(c.kind, cache, pipeline), VK_SUCCESS);
        EXPECT_EQ(calls(), c.compileCalls) << "the second creation finds the program";

        const std::vector<uint8_t> data = Data(cache);
        EXPECT_GT(data.size(), empty) << "the data holds the program past the header";
        const VkPipelineCache restored = Cache(data);
        ASSERT_EQ(CreateOne(c.kind, restored, pipeline), VK_SUCCESS);
        EXPECT_EQ(calls(), c.compileCalls) << "a cache made from the data holds it too";
        EXPECT_EQ(Data(restored), data);

        // Without a cache, every creation compiles.
        ASSERT_EQ(CreateOne(c.kind, VK_NULL_HANDLE, pipeline), VK_SUCCESS);
        EXPECT_EQ(calls(), 2 * c.compileCalls);
        Destroy(cache);
        Destroy(restored);
    }
}

// The pipeline's record and every stage's: cleared when nothing was made,
// valid after a compile, valid with the cache-hit bit when the application's
// cache (or one made from its data) held the program.
TEST_F(ValidatedPipelineCompileLoaderTest, FeedbackTellsACacheHitAndForbiddingACompileOnAColdCacheFails)
{
    for (const KindCase& c : kKinds) {
        SCOPED_TRACE(c.name);
        const CallsSince calls;
        const VkPipelineCache cache = Cache();
        const size_t empty = Data(cache).size();
        {
            Feedback feedback(c.stages);
            VkPipeline cold = VK_NULL_HANDLE;
            EXPECT_EQ(CreateOne(c.kind, cache, cold, &feedback, VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT),
                      VK_PIPELINE_COMPILE_REQUIRED);
            EXPECT_EQ(cold, VK_NULL_HANDLE);
            feedback.Expect(0);
            EXPECT_EQ(calls(), 0u);
            EXPECT_EQ(Data(cache).size(), empty) << "nothing stored";
        }
        {
            Feedback feedback(c.stages);
            VkPipeline compiled = VK_NULL_HANDLE;
            ASSERT_EQ(CreateOne(c.kind, cache, compiled, &feedback), VK_SUCCESS);
            feedback.Expect(kValid);
            EXPECT_EQ(calls(), c.compileCalls);
        }
        {
            Feedback feedback(c.stages);
            VkPipeline hit = VK_NULL_HANDLE;
            ASSERT_EQ(CreateOne(c.kind, cache, hit, &feedback, VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT),
                      VK_SUCCESS);
            EXPECT_NE(hit, VK_NULL_HANDLE);
            feedback.Expect(kValidHit);
            EXPECT_EQ(calls(), c.compileCalls);
        }
        // A cache the application synchronises itself, made from the data.
        const VkPipelineCache restored = Cache(Data(cache), VK_PIPELINE_CACHE_CREATE_EXTERNALLY_SYNCHRONIZED_BIT);
        {
            Feedback feedback(c.stages);
            VkPipeline restoredHit = VK_NULL_HANDLE;
            ASSERT_EQ(CreateOne(c.kind, restored, restoredHit, &feedback), VK_SUCCESS);
            feedback.Expect(kValidHit);
            EXPECT_EQ(calls(), c.compileCalls);
        }
        Destroy(cache);
        Destroy(restored);
    }
}

// Three create infos, the second forbidding a compile its program needs:
// that slot is null and the result says why; with the early-return bit on
// it the third is not made either.
TEST_F(ValidatedPipelineCompileLoaderTest, AnEarlyReturnAfterACompileRequiredNullsTheRest)
{
    constexpr VkPipelineCreateFlags kRequired = VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT;
    constexpr VkPipelineCreateFlags kEarly = VK_PIPELINE_CREATE_EARLY_RETURN_ON_FAILURE_BIT;
    const struct {
        const char* name;
        VkPipelineCreateFlags second;
        bool thirdMade;
    } cases[] = {{"carry on", kRequired, true}, {"early return", kRequired | kEarly, false}};
    for (const KindCase& k : kKinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(k.name) + ", " + c.name);
            const CallsSince calls;
            const VkPipelineCache cache = Cache();
            std::vector<VkPipeline> pipelines;
            // Program 0 is made first, so only the second one is cold.
            EXPECT_EQ(Create(k.kind, cache, pipelines, {0, 1, 0}, {0, c.second, 0}), VK_PIPELINE_COMPILE_REQUIRED);
            EXPECT_NE(pipelines[0], VK_NULL_HANDLE);
            EXPECT_EQ(pipelines[1], VK_NULL_HANDLE);
            EXPECT_EQ(pipelines[2] != VK_NULL_HANDLE, c.thirdMade);
            EXPECT_EQ(calls(), k.compileCalls) << "only the first one compiles";
            for (VkPipeline pipeline : pipelines) {
                if (pipeline != VK_NULL_HANDLE) {
                    m_pipelines.push_back(pipeline);
                }
            }
            Destroy(cache);
        }
    }
}

// A create info the conversion refuses (17 vertex bindings) makes no
// pipeline: its feedback records are cleared all the same, over whatever
// the application left in them.  Invalid usage, so without the layer.
TEST_F(PipelineCompileLoaderTest, ARefusedCreateInfoClearsItsFeedback)
{
    std::vector<VkVertexInputBindingDescription> bindings(17);
    for (uint32_t i = 0; i < bindings.size(); ++i) {
        bindings[i] = {i, 16, VK_VERTEX_INPUT_RATE_VERTEX};
    }
    PassPipelineInfo info(m_pass.extent);
    info.Stages(m_vertex, m_fragment[0]);
    info.vertexInput.vertexBindingDescriptionCount = static_cast<uint32_t>(bindings.size());
    info.vertexInput.pVertexBindingDescriptions = bindings.data();
    info.info.layout = m_layout;
    info.info.renderPass = m_pass.pass;
    Feedback feedback(2);
    info.info.pNext = &feedback.chain;
    VkPipeline pipeline = reinterpret_cast<VkPipeline>(uintptr_t{0xBAD});
    EXPECT_EQ(KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &info.info, nullptr, &pipeline),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(pipeline, VK_NULL_HANDLE);
    feedback.Expect(0);
    EXPECT_EQ(cmpbe_test_record_call_count(), 0u);
}

// A compute create info without its module or its layout makes no
// pipeline and compiles nothing.
TEST_F(PipelineCompileLoaderTest, AComputeStageWithoutModuleOrLayoutFailsItsPipeline)
{
    const struct {
        const char* name;
        bool module;
        bool layout;
    } cases[] = {{"no module", false, true}, {"no layout", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VkComputePipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                      c.module ? m_compute[0] : VK_NULL_HANDLE, "main", nullptr};
        info.layout = c.layout ? m_layout : VK_NULL_HANDLE;
        VkPipeline pipeline = reinterpret_cast<VkPipeline>(uintptr_t{0xBAD});
        EXPECT_EQ(KREL_LOADER_FN(vkCreateComputePipelines)(m_device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
                  VK_ERROR_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(pipeline, VK_NULL_HANDLE);
    }
    EXPECT_EQ(cmpbe_test_record_call_count(), 0u);
}

}  // namespace
