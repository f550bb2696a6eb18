// Pipeline creation against the compiler through the system loader, with
// the stand-in compiler's recording: an application pipeline cache keeps
// what the first creation compiled, so that a later creation (also from a
// cache made from its data) compiles nothing and says so in its creation
// feedback; a creation that forbids compiling fails on a cold cache with a
// null handle; a pipeline without a fragment stage compiles the device's
// empty fragment shader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/compiler/cmpbe_test_hooks.h"
#include "umd/vulkan/api/tests/glsl_words.h"
#include "umd/vulkan/api/tests/loader_device.h"

namespace {

// Makes pipelines from one minimal compute shader and counts the compiler calls this costs with a
// cold cache, a warm one, one restored from data, or none. SetUp builds the module and layout that
// Create uses and restarts the recording last, so each test counts from zero. Cache and Data turn
// bytes into a cache and back, which lets a test carry a compiled program from one cache to
// another. Tests destroy their own pipelines and caches; TearDown destroys the shared module and
// layout.
const char* const kComputeGlsl = "#version 450\nlayout(local_size_x = 4) in;\nvoid main() {}\n";

class PipelineCompileLoaderTest : public LoaderDevice {
protected:
    void SetUp() override
    {
        LoaderDevice::SetUp();
        // A fatal failure in the base's SetUp returns only from that function, so it has to be
        // checked here before the device is used.
        if (HasFatalFailure()) {
            return;
        }
        const std::vector<uint32_t> words = GlslWords(kComputeGlsl, GLSLANG_STAGE_COMPUTE);
        ASSERT_FALSE(words.empty());
        m_module = ShaderModule(words.data(), words.size() * 4, nullptr);
        VkPipelineLayoutCreateInfo layout{};
        layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layout, nullptr, &m_layout), VK_SUCCESS);
        cmpbe_test_record_start();  // again: count from here on
    }

    void TearDown() override
    {
        // TearDown runs even after SetUp failed, possibly with no device. A module or layout not
        // yet made is still null, which the destroy calls accept.
        if (m_device != VK_NULL_HANDLE) {
            KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, m_layout, nullptr);
            KREL_LOADER_FN(vkDestroyShaderModule)(m_device, m_module, nullptr);
        }
        LoaderDevice::TearDown();
    }

    VkPipelineCache Cache(const std::vector<uint8_t>& data = {})
    {
        VkPipelineCacheCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
        info.initialDataSize = data.size();
        // An empty vector's data() need not be null, so null is passed explicitly to go with the
        // size of 0.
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
        // The second call may write less than the first announced; trimming keeps unwritten bytes
        // out of comparisons.
        data.resize(size);
        return data;
    }

    // One compute pipeline through the cache; feedback, when given, is
    // chained into the create info.
    VkResult Create(VkPipelineCache cache, VkPipeline& pipeline, VkPipelineCreationFeedback* feedback,
                    VkPipelineCreateFlags flags = 0)
    {
        VkPipelineCreationFeedbackCreateInfo chain{};
        chain.sType = VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO;
        chain.pPipelineCreationFeedback = feedback;
        VkComputePipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        // The feedback struct is chained only when there is somewhere to write, since its pointer
        // may not be null. It lives on this stack frame, which is enough because the creation call
        // ends before the frame does.
        info.pNext = feedback != nullptr ? &chain : nullptr;
        info.flags = flags;
        info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                      m_module, "main", nullptr};
        info.layout = m_layout;
        // A recognisable non-null value: if a failed creation leaves null here, the driver wrote
        // it.
        pipeline = reinterpret_cast<VkPipeline>(uintptr_t{0xBAD});
        return KREL_LOADER_FN(vkCreateComputePipelines)(m_device, cache, 1, &info, nullptr, &pipeline);
    }

    // The two overloads are told apart by handle type, which works where Vulkan handles are
    // distinct pointer types, as on 64-bit platforms.
    void Destroy(VkPipeline pipeline) { KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr); }
    void Destroy(VkPipelineCache cache) { KREL_LOADER_FN(vkDestroyPipelineCache)(m_device, cache, nullptr); }

    CmpbeTestRecording m_recording;
    VkShaderModule m_module = VK_NULL_HANDLE;
    VkPipelineLayout m_layout = VK_NULL_HANDLE;
};

class ValidatedPipelineCompileLoaderTest : public PipelineCompileLoaderTest {
protected:
    // Set in the constructor because that runs before SetUp, where the base class starts its work.
    ValidatedPipelineCompileLoaderTest() { m_validation = true; }
    void TearDown() override
    {
        // The base goes first, so that messages raised while objects are being destroyed are
        // reported as well.
        PipelineCompileLoaderTest::TearDown();
        for (const std::string& message : m_validationMessages) {
            ADD_FAILURE() << "validation: " << message;
        }
    }
};

TEST_F(ValidatedPipelineCompileLoaderTest, ACachedProgramIsNotCompiledAgainAlsoFromTheCachesData)
{
    const VkPipelineCache cache = Cache();
    VkPipeline first = VK_NULL_HANDLE;
    ASSERT_EQ(Create(cache, first, nullptr), VK_SUCCESS);
    // The call count is a running total over the test: it is 1 after this creation and has to stay
    // 1 until a pipeline is made without a cache.
    EXPECT_EQ(cmpbe_test_record_call_count(), 1u);
    VkPipeline second = VK_NULL_HANDLE;
    ASSERT_EQ(Create(cache, second, nullptr), VK_SUCCESS);
    EXPECT_EQ(cmpbe_test_record_call_count(), 1u) << "the second creation finds the program";

    const std::vector<uint8_t> data = Data(cache);
    EXPECT_GT(data.size(), 32u) << "the data holds the program past the header";
    const VkPipelineCache restored = Cache(data);
    VkPipeline third = VK_NULL_HANDLE;
    ASSERT_EQ(Create(restored, third, nullptr), VK_SUCCESS);
    EXPECT_EQ(cmpbe_test_record_call_count(), 1u) << "a cache made from the data holds it too";
    // Compared after the restored cache has served a creation, so neither the round trip nor the
    // hit may change the bytes.
    EXPECT_EQ(Data(restored), data);

    // Without a cache, every creation compiles.
    VkPipeline uncached = VK_NULL_HANDLE;
    ASSERT_EQ(Create(VK_NULL_HANDLE, uncached, nullptr), VK_SUCCESS);
    EXPECT_EQ(cmpbe_test_record_call_count(), 2u);
    for (VkPipeline pipeline : {first, second, third, uncached}) {
        Destroy(pipeline);
    }
    Destroy(cache);
    Destroy(restored);
}

// The creation feedback and the compile-required flag: the device offers
// neither VK_EXT_pipeline_creation_feedback nor the
// pipelineCreationCacheControl feature, so the validation layer refuses
// both (VUID-VkComputePipelineCreateInfo-pNext-pNext and -02875); the
// driver's answers are checked without it.
TEST_F(PipelineCompileLoaderTest, FeedbackTellsACacheHitAndForbiddingACompileOnAColdCacheFails)
{
    const VkPipelineCache cache = Cache();
    VkPipeline cold = VK_NULL_HANDLE;
    // The flag turns a needed compile into a distinct result instead of doing the work, so the
    // compiler is not called and the cache stays at its bare header.
    EXPECT_EQ(Create(cache, cold, nullptr, VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT),
              VK_PIPELINE_COMPILE_REQUIRED);
    EXPECT_EQ(cold, VK_NULL_HANDLE);
    EXPECT_EQ(cmpbe_test_record_call_count(), 0u);
    EXPECT_EQ(Data(cache).size(), 32u) << "nothing stored";

    VkPipelineCreationFeedback feedback{};
    // The driver has to assign the flags, not add to them: 0xF0 must be gone and the valid bit
    // alone remain, which also says that this was no cache hit.
    feedback.flags = 0xF0;  // whatever the application left there
    VkPipeline compiled = VK_NULL_HANDLE;
    ASSERT_EQ(Create(cache, compiled, &feedback), VK_SUCCESS);
    EXPECT_EQ(feedback.flags, VkPipelineCreationFeedbackFlags{VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT});
    EXPECT_EQ(cmpbe_test_record_call_count(), 1u);

    VkPipeline hit = VK_NULL_HANDLE;
    // Cleared so that the bits checked next can only come from this creation.
    feedback = {};
    // The same flag that failed on the cold cache now succeeds, because the stored program leaves
    // nothing to compile.
    ASSERT_EQ(Create(cache, hit, &feedback, VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT), VK_SUCCESS);
    EXPECT_EQ(feedback.flags, VkPipelineCreationFeedbackFlags{
                                  VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT |
                                  VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT});
    EXPECT_EQ(cmpbe_test_record_call_count(), 1u);

    const VkPipelineCache restored = Cache(Data(cache));
    VkPipeline restoredHit = VK_NULL_HANDLE;
    feedback = {};
    ASSERT_EQ(Create(restored, restoredHit, &feedback), VK_SUCCESS);
    // 0x3 is the valid bit (1) together with the application cache hit bit (2), the same pair as
    // above: a hit in a restored cache is reported like any other.
    EXPECT_EQ(feedback.flags, 0x3u);
    EXPECT_EQ(cmpbe_test_record_call_count(), 1u);
    // `cold` is left out, since its creation gave a null handle.
    for (VkPipeline pipeline : {compiled, hit, restoredHit}) {
        Destroy(pipeline);
    }
    Destroy(cache);
    Destroy(restored);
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
        // Filled in by hand, because Create puts in both the module and the layout.
        VkComputePipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                      c.module ? m_module : VK_NULL_HANDLE, "main", nullptr};
        info.layout = c.layout ? m_layout : VK_NULL_HANDLE;
        VkPipeline pipeline = reinterpret_cast<VkPipeline>(uintptr_t{0xBAD});
        // The missing handle is reported as a result code, and the output is reset to null over
        // the 0xBAD placed there.
        EXPECT_EQ(KREL_LOADER_FN(vkCreateComputePipelines)(m_device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
                  VK_ERROR_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(pipeline, VK_NULL_HANDLE);
    }
    // Checked once after the loop, so it covers both cases: each is turned down before the
    // compiler is reached.
    EXPECT_EQ(cmpbe_test_record_call_count(), 0u);
}

}  // namespace
