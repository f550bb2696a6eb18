// Pipeline-cache data an application kept and hands back damaged, through
// the system loader: whatever byte changed, the cache is made and the
// pipeline is created (from the compiler when the entry was hurt), without
// the driver allocating for counts the damage made up.  An entry whose
// check bytes hold but whose binaries do not load is a miss as well: the
// program is compiled and the entry replaced.  A SPIR-V module whose
// vertex outputs no device could hold fails its pipeline, boundedly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/compiler/cmpbe_test_hooks.h"
#include "umd/vulkan/api/tests/glsl_words.h"
#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/api/tests/pass_pipeline_info.h"
#include "umd/vulkan/shader/cache/pipeline_cache.h"

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

namespace pipeline_cache_damage_loader_test {

constexpr size_t kAllocationBound = size_t{64} << 20;
std::atomic<size_t> g_largest{0};

void OnMalloc(const volatile void*, size_t size)
{
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

void OnFree(const volatile void*) {}

// A vertex stage with an output array, so that the cached binary holds an
// array length the loader walks.
const char* const kVertexGlsl =
    "#version 450\n"
    "layout(location = 0) out vec4 tint[3];\n"
    "void main() { tint[0] = vec4(1.0); tint[1] = vec4(0.5); tint[2] = vec4(0.25); gl_Position = vec4(0.0); }\n";
const char* const kFragmentGlsl =
    "#version 450\n"
    "layout(location = 0) in vec4 tint[3];\n"
    "layout(location = 0) out vec4 color;\n"
    "void main() { color = tint[0] + tint[1] + tint[2]; }\n";

constexpr VkPipelineCreationFeedbackFlags kValidHit =
    VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT | VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT;

class PipelineCacheDamageLoaderTest : public LoaderDevice {
protected:
    void SetUp() override
    {
        LoaderDevice::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        if (__sanitizer_install_malloc_and_free_hooks != nullptr) {
            static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
            ASSERT_TRUE(installed);
        }
        m_vertex = Module(kVertexGlsl, GLSLANG_STAGE_VERTEX);
        m_fragment = Module(kFragmentGlsl, GLSLANG_STAGE_FRAGMENT);
        VkPipelineLayoutCreateInfo layout{};
        layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layout, nullptr, &m_layout), VK_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(CreateEmptyPass({64, 32}, 1, m_pass));
    }
    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            KREL_LOADER_FN(vkDestroyFramebuffer)(m_device, m_pass.framebuffer, nullptr);
            KREL_LOADER_FN(vkDestroyRenderPass)(m_device, m_pass.pass, nullptr);
            KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, m_layout, nullptr);
            KREL_LOADER_FN(vkDestroyShaderModule)(m_device, m_vertex, nullptr);
            KREL_LOADER_FN(vkDestroyShaderModule)(m_device, m_fragment, nullptr);
        }
        LoaderDevice::TearDown();
    }

    VkShaderModule Module(const char* glsl, glslang_stage_t stage)
    {
        const std::vector<uint32_t> words = GlslWords(glsl, stage);
        EXPECT_FALSE(words.empty());
        return ShaderModule(words.data(), words.size() * 4, nullptr);
    }
    VkPipelineCache Cache(const std::vector<uint8_t>& data)
    {
        VkPipelineCacheCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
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
    // One graphics pipeline through the cache, destroyed again; the
    // creation's result and its feedback flags.
    VkResult CreateOnce(VkPipelineCache cache, VkShaderModule vertex, VkPipelineCreationFeedbackFlags* flags = nullptr)
    {
        VkPipelineCreationFeedback pipelineFeedback{};
        VkPipelineCreationFeedbackCreateInfo feedback{};
        feedback.sType = VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO;
        feedback.pPipelineCreationFeedback = &pipelineFeedback;
        PassPipelineInfo info(m_pass.extent);
        info.Stages(vertex, m_fragment);
        info.info.pNext = &feedback;
        info.info.layout = m_layout;
        info.info.renderPass = m_pass.pass;
        VkPipeline pipeline = VK_NULL_HANDLE;
        const VkResult result =
            KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, cache, 1, &info.info, nullptr, &pipeline);
        if (pipeline != VK_NULL_HANDLE) {
            KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
        }
        if (flags != nullptr) {
            *flags = pipelineFeedback.flags;
        }
        return result;
    }
    // The data of a cache that holds the program.
    std::vector<uint8_t> SoundData()
    {
        const VkPipelineCache cache = Cache({});
        EXPECT_EQ(CreateOnce(cache, m_vertex), VK_SUCCESS);
        std::vector<uint8_t> data = Data(cache);
        KREL_LOADER_FN(vkDestroyPipelineCache)(m_device, cache, nullptr);
        return data;
    }

    VkShaderModule m_vertex = VK_NULL_HANDLE;
    VkShaderModule m_fragment = VK_NULL_HANDLE;
    VkPipelineLayout m_layout = VK_NULL_HANDLE;
    EmptyPass m_pass;
};

// Where the data's one entry keeps its records: {offset of the record
// header, size}.
std::vector<std::pair<size_t, uint32_t>> Records(const std::vector<uint8_t>& data)
{
    std::vector<std::pair<size_t, uint32_t>> records;
    const size_t entry = Core::PIPELINE_CACHE_HEADER_SIZE;
    uint32_t recordsSize = 0;
    std::memcpy(&recordsSize, data.data() + entry + Core::PIPELINE_CACHE_KEY_SIZE + 4, 4);
    const size_t end = entry + Core::PIPELINE_CACHE_ENTRY_HEADER_SIZE + recordsSize;
    for (size_t at = entry + Core::PIPELINE_CACHE_ENTRY_HEADER_SIZE; at + 8 <= end && at + 8 <= data.size();) {
        uint32_t size = 0;
        std::memcpy(&size, data.data() + at + 4, 4);
        records.emplace_back(at, size);
        at += 8 + size;
    }
    return records;
}

TEST_F(PipelineCacheDamageLoaderTest, ADamagedByteAnywhereInTheBinariesIsAMissThatCompilesAgain)
{
    const std::vector<uint8_t> sound = SoundData();
    const auto records = Records(sound);
    ASSERT_FALSE(records.empty());
    // Every 23rd byte of each binary, twice over with two values: a count's
    // top byte set and one bit flipped.
    const uint8_t values[] = {0xA3, 0x08};
    uint32_t tried = 0;
    for (const auto& [record, size] : records) {
        for (size_t at = record + 8; at < record + 8 + size; at += 23) {
            for (uint8_t value : values) {
                std::vector<uint8_t> data = sound;
                data[at] = data[at] == value ? static_cast<uint8_t>(value ^ 0xFF) : value;
                SCOPED_TRACE("byte " + std::to_string(at) + " set to " + std::to_string(data[at]));
                const VkPipelineCache cache = Cache(data);
                CmpbeTestRecording recording;
                g_largest.store(0);
                VkPipelineCreationFeedbackFlags flags = 0;
                EXPECT_EQ(CreateOnce(cache, m_vertex, &flags), VK_SUCCESS);
                EXPECT_LT(g_largest.load(), kAllocationBound);
                EXPECT_NE(flags, kValidHit);
                EXPECT_GT(cmpbe_test_record_call_count(), 0u) << "compiled again";
                KREL_LOADER_FN(vkDestroyPipelineCache)(m_device, cache, nullptr);
                ++tried;
            }
        }
    }
    EXPECT_GT(tried, 20u);
}

// The binaries changed and the check bytes made to fit them, as a cache of
// another build that kept our header would hand them: the entry does not
// load, so the program is compiled and the entry replaced by the sound one.
TEST_F(PipelineCacheDamageLoaderTest, AnEntryWhoseBinariesDoNotLoadIsCompiledAndReplaced)
{
    const std::vector<uint8_t> sound = SoundData();
    const auto records = Records(sound);
    ASSERT_FALSE(records.empty());
    const struct {
        const char* what;
        // The change to the first binary: its container's size word (the
        // bytes after its tag) made far too large, or its chunks past the
        // container's first 16 bytes overwritten.
        bool overwrite;
    } cases[] = {{"the container's size does not fit", false}, {"the chunks overwritten", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> data = sound;
        const auto [record, size] = records.front();
        if (c.overwrite) {
            ASSERT_GT(size, 32u);
            std::memset(data.data() + record + 8 + 16, 0xFF, (size - 16) / 2);
        } else {
            const uint32_t huge = 0x7FFFFFF0;
            std::memcpy(data.data() + record + 8 + 4, &huge, 4);
        }
        for (const auto& [at, n] : records) {
            (void)n;
            const uint32_t check =
                Core::PipelineCacheCommon::RecordChecksum(data.data() + Core::PIPELINE_CACHE_HEADER_SIZE, data.data() + at);
            data[at + 1] = static_cast<uint8_t>(check);
            data[at + 2] = static_cast<uint8_t>(check >> 8);
            data[at + 3] = static_cast<uint8_t>(check >> 16);
        }
        const VkPipelineCache cache = Cache(data);
        {
            CmpbeTestRecording recording;
            VkPipelineCreationFeedbackFlags flags = 0;
            EXPECT_EQ(CreateOnce(cache, m_vertex, &flags), VK_SUCCESS);
            EXPECT_NE(flags, kValidHit);
            EXPECT_GT(cmpbe_test_record_call_count(), 0u) << "compiled again";
        }
        {
            CmpbeTestRecording recording;
            VkPipelineCreationFeedbackFlags flags = 0;
            EXPECT_EQ(CreateOnce(cache, m_vertex, &flags), VK_SUCCESS);
            EXPECT_EQ(flags, kValidHit) << "the replaced entry is found";
            EXPECT_EQ(cmpbe_test_record_call_count(), 0u);
        }
        // Written out: the sound binaries, hit once.
        const std::vector<uint8_t> after = Data(cache);
        ASSERT_EQ(after.size(), sound.size());
        EXPECT_TRUE(std::equal(after.begin() + Core::PIPELINE_CACHE_HEADER_SIZE + 40, after.end(),
                               sound.begin() + Core::PIPELINE_CACHE_HEADER_SIZE + 40));
        KREL_LOADER_FN(vkDestroyPipelineCache)(m_device, cache, nullptr);
    }
}

TEST_F(PipelineCacheDamageLoaderTest, AVertexOutputArrayNoDeviceHoldsFailsItsPipelineBoundedly)
{
    const VkShaderModule huge = Module(
        "#version 450\n"
        "layout(location = 0) out float spill[1000000];\n"
        "void main() { spill[gl_VertexIndex] = 1.0; gl_Position = vec4(0.0); }\n",
        GLSLANG_STAGE_VERTEX);
    ASSERT_NE(huge, VK_NULL_HANDLE);
    g_largest.store(0);
    EXPECT_NE(CreateOnce(VK_NULL_HANDLE, huge), VK_SUCCESS);
    EXPECT_LT(g_largest.load(), kAllocationBound);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, huge, nullptr);
}

}  // namespace pipeline_cache_damage_loader_test
