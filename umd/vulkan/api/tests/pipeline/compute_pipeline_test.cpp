// Compute pipelines through the system loader: a module compiled offline
// from GLSL goes through the compiler library into a program whose local
// size and bindings are the shader's, and every block comes back; garbage
// modules fail the pipeline with the compiler's message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/probe_shaders.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/api/tests/loader_device.h"

namespace {

// Fixture with two pipeline layouts for the probe shader. Layout describes the push constants
// alone and serves the tests about failures and batches; MatchingLayout adds the descriptor sets
// for the test that inspects the finished program. Both report an error without stopping the test.
// The caller destroys what they return, with the same callbacks it passed in, or its block count
// will not balance.
class ComputePipelineLoaderTest : public LoaderDevice {
protected:
    // The probe's interface: 16 bytes of push constants (the sets are the
    // set-layout work's to describe).
    VkPipelineLayout Layout(const VkAllocationCallbacks* callbacks)
    {
        const VkPushConstantRange range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 16};
        VkPipelineLayoutCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        info.pushConstantRangeCount = 1;
        info.pPushConstantRanges = &range;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &info, callbacks, &layout), VK_SUCCESS);
        return layout;
    }

    // The probe's whole interface: a storage buffer at set 0 binding 1, a
    // uniform buffer at set 1 binding 0 and 16 bytes of push constants.
    VkPipelineLayout MatchingLayout(const VkAllocationCallbacks* callbacks, VkDescriptorSetLayout (&sets)[2])
    {
        // The first field is the binding number inside the set, the third the descriptor count.
        // The set number appears nowhere here: it follows from the position in `bindings` below.
        const VkDescriptorSetLayoutBinding storage = {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                                      VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        const VkDescriptorSetLayoutBinding uniform = {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1,
                                                      VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        // The index is the set number, since `sets` is filled in this order and handed to the
        // pipeline layout as it stands. Storage is therefore set 0 and uniform set 1; swapping the
        // two entries would swap the sets.
        const VkDescriptorSetLayoutBinding* bindings[2] = {&storage, &uniform};
        for (uint32_t i = 0; i < 2; ++i) {
            VkDescriptorSetLayoutCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
            info.bindingCount = 1;
            info.pBindings = bindings[i];
            // The handles go back through `sets`, and the caller has to destroy both besides the
            // pipeline layout.
            EXPECT_EQ(KREL_LOADER_FN(vkCreateDescriptorSetLayout)(m_device, &info, callbacks, &sets[i]), VK_SUCCESS);
        }
        const VkPushConstantRange range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 16};
        VkPipelineLayoutCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        info.setLayoutCount = 2;
        info.pSetLayouts = sets;
        info.pushConstantRangeCount = 1;
        info.pPushConstantRanges = &range;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &info, callbacks, &layout), VK_SUCCESS);
        return layout;
    }
};

// Creates the probe pipeline against its full layout, then looks behind the handle to compare what
// the compiler reported with what the shader declares.
TEST_F(ComputePipelineLoaderTest, ProbeProgramReportsItsLocalSizeAndBindings)
{
    // Every create and destroy call in this test gets these callbacks, so a block that one of them
    // fails to return shows up as a difference from `before` at the end.
    TestSupport::HostAllocator counter;
    const int before = counter.Live();
    VkShaderModule module =
        ShaderModule(TestSupport::kProbeComputeSpirv, sizeof(TestSupport::kProbeComputeSpirv), &counter.callbacks);
    VkDescriptorSetLayout sets[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    VkPipelineLayout layout = MatchingLayout(&counter.callbacks, sets);
    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_EQ(CreateComputePipeline(module, layout, &counter.callbacks, &pipeline), VK_SUCCESS);
    ASSERT_NE(pipeline, VK_NULL_HANDLE);

    // Test hook: the object behind the handle, read with this binary's
    // copy of the same layout.
    const auto* object = reinterpret_cast<const Core::Pipeline*>(pipeline);
    // The pointers are asserted one after the other because each following check dereferences
    // them.
    ASSERT_NE(object->GetProgram(), nullptr);
    ASSERT_NE(object->GetProgram()->GetImpl(), nullptr);
    EXPECT_EQ(object->GetProgram()->GetImpl()->GetPipelineKind(), 1u);
    EXPECT_EQ(object->GetProgram()->GetPipelineKind(), Core::PIPELINE_KIND_COMPUTE);
    const Core::ComputeStageFacts& facts = object->GetProgram()->GetImpl()->GetComputeFacts();
    // The shader's local size of 8 x 4 x 2 is expected in two places: here in the compiler's facts
    // and further down in the program's compute shader.
    EXPECT_EQ(facts.localSize[0], 8u);
    EXPECT_EQ(facts.localSize[1], 4u);
    EXPECT_EQ(facts.localSize[2], 2u);
    // Fatal on a mismatch, as the checks below index the first two entries. They also fix the
    // order in which the bindings are reported, not just their presence.
    ASSERT_EQ(facts.bindingCount, 2u);
    // The uniform buffer at set 1 binding 0, the storage buffer at set 0
    // binding 1, and nothing else.
    EXPECT_EQ(facts.bindings[0].set, 1u);
    EXPECT_EQ(facts.bindings[0].binding, 0u);
    EXPECT_EQ(facts.bindings[1].set, 0u);
    EXPECT_EQ(facts.bindings[1].binding, 1u);
    const Core::ComputeShader* compute = object->GetProgram()->GetComputeShader();
    ASSERT_NE(compute, nullptr);
    EXPECT_EQ(compute->localSize[0], 8u);
    EXPECT_EQ(compute->localSize[1], 4u);
    EXPECT_EQ(compute->localSize[2], 2u);

    KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, &counter.callbacks);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, &counter.callbacks);
    for (VkDescriptorSetLayout set : sets) {
        KREL_LOADER_FN(vkDestroyDescriptorSetLayout)(m_device, set, &counter.callbacks);
    }
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, module, &counter.callbacks);
    // Holds only if pipeline, layouts and module have all been destroyed above with the counting
    // callbacks.
    EXPECT_EQ(counter.Live(), before);
}

// Other shaders: a local size from specialization constants, images and
// samplers; each created and destroyed a few times, returning every block.
TEST_F(ComputePipelineLoaderTest, ShadersReportTheirOwnLocalSizeAndBindings)
{
    // Each map entry is constant id, byte offset and size. Constant 0 thus reads bytes 0 to 3, the
    // value 16, and constant 2 reads bytes 4 to 7, the value 4. The y size has no entry and keeps
    // the shader's 2, so the result is 16 x 2 x 4, against 1 x 2 x 1 without specialization.
    const uint32_t data[2] = {16, 4};
    const VkSpecializationMapEntry entries[] = {{0, 0, 4}, {2, 4, 4}};
    const VkSpecializationInfo specialization = {2, entries, sizeof(data), data};
    // Symbol lists of the program's bindings; a combined image sampler is
    // an image whose base kind says so.
    constexpr uint32_t LIST_IMAGES = 3;
    // These two numbers are compared directly with the `list` field of the reported bindings, so
    // they have to follow the numbering used there.
    constexpr uint32_t LIST_STORAGE_BUFFERS = 5;
    // One expected binding. The test compares by index, so a case must list its bindings in the
    // order the program reports them.
    struct Binding {
        uint32_t set;
        uint32_t binding;
        uint32_t list;
    };
    const struct {
        const char* name;
        const uint32_t* words;
        size_t size;
        const VkSpecializationInfo* specialization;
        // Size of the push constant range in the layout; 0 means the layout has no range.
        uint32_t pushBytes;
        uint32_t localSize[3];
        std::vector<Binding> bindings;
    } cases[] = {
        {"specialized local size", TestSupport::kSpecLocalSizeComputeSpirv,
         sizeof(TestSupport::kSpecLocalSizeComputeSpirv), &specialization, 0, {16, 2, 4},
         {{2, 5, LIST_STORAGE_BUFFERS}}},
        {"default local size", TestSupport::kSpecLocalSizeComputeSpirv,
         sizeof(TestSupport::kSpecLocalSizeComputeSpirv), nullptr, 0, {1, 2, 1}, {{2, 5, LIST_STORAGE_BUFFERS}}},
        {"image and sampler", TestSupport::kImageComputeSpirv, sizeof(TestSupport::kImageComputeSpirv), nullptr, 64,
         {1, 1, 64}, {{0, 0, LIST_IMAGES}, {0, 3, LIST_IMAGES}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh counter for each case ties a lost block to the case named in the trace.
        TestSupport::HostAllocator counter;
        const int before = counter.Live();
        VkShaderModule module = ShaderModule(c.words, c.size, &counter.callbacks);
        const VkPushConstantRange range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, c.pushBytes};
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        // Vulkan does not allow a range of size 0, so the count drops to 0 instead and the pointer
        // is then ignored. The layout names no descriptor sets either, so the bindings checked
        // below can only come from the shader.
        layoutInfo.pushConstantRangeCount = c.pushBytes != 0 ? 1 : 0;
        layoutInfo.pPushConstantRanges = &range;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layoutInfo, &counter.callbacks, &layout),
                  VK_SUCCESS);
        // Three rounds reuse one module and one layout, so a creation that altered or used up
        // either would show in a later round. The block count is compared once, after the last
        // round.
        for (int round = 0; round < 3; ++round) {
            VkPipeline pipeline = VK_NULL_HANDLE;
            ASSERT_EQ(CreateComputePipeline(module, layout, &counter.callbacks, &pipeline, c.specialization),
                      VK_SUCCESS);
            const auto* object = reinterpret_cast<const Core::Pipeline*>(pipeline);
            ASSERT_NE(object->GetProgram(), nullptr);
            ASSERT_NE(object->GetProgram()->GetImpl(), nullptr);
            const Core::ComputeStageFacts& facts = object->GetProgram()->GetImpl()->GetComputeFacts();
            for (uint32_t i = 0; i < 3; ++i) {
                EXPECT_EQ(facts.localSize[i], c.localSize[i]) << "dimension " << i;
            }
            // Must match before the loop, which indexes the reported bindings by the expected
            // count.
            ASSERT_EQ(facts.bindingCount, c.bindings.size());
            for (size_t i = 0; i < c.bindings.size(); ++i) {
                EXPECT_EQ(facts.bindings[i].set, c.bindings[i].set) << i;
                EXPECT_EQ(facts.bindings[i].binding, c.bindings[i].binding) << i;
                EXPECT_EQ(facts.bindings[i].list, c.bindings[i].list) << i;
            }
            KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, &counter.callbacks);
        }
        KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, &counter.callbacks);
        KREL_LOADER_FN(vkDestroyShaderModule)(m_device, module, &counter.callbacks);
        EXPECT_EQ(counter.Live(), before);
    }
}

// Three kinds of broken SPIR-V, each expected to fail when the pipeline is created, with the
// compiler's message on stderr, a null handle and no block kept.
TEST_F(ComputePipelineLoaderTest, GarbageModulesFailWithTheCompilerMessage)
{
    std::vector<uint32_t> random(48);
    // The fixed seed makes the "random" words the same on every run. The arithmetic wraps at 32
    // bits: the first word is 4242 * 1664525 + 1013904223 modulo 2^32 = 3779851977, which is not
    // the SPIR-V magic number.
    uint32_t seed = 4242;
    for (auto& word : random) {
        seed = seed * 1664525u + 1013904223u;
        word = seed;
    }
    // Keeps the five-word SPIR-V header and the 20 words behind it, so the module begins correctly
    // and then breaks off.
    const std::vector<uint32_t> truncated(std::begin(TestSupport::kProbeComputeSpirv),
                                          std::begin(TestSupport::kProbeComputeSpirv) + 25);
    std::vector<uint32_t> wrongMagic(std::begin(TestSupport::kProbeComputeSpirv),
                                     std::end(TestSupport::kProbeComputeSpirv));
    // The SPIR-V magic 0x07230203 with its bytes reversed, which marks a module of the other byte
    // order. All the other words keep their order, so the module contradicts its own first word.
    wrongMagic[0] = 0x03022307;
    const struct {
        const char* name;
        // A reference, not a copy: the vectors above have to outlive the table.
        const std::vector<uint32_t>& words;
    } cases[] = {{"random words", random}, {"truncated module", truncated}, {"wrong magic", wrongMagic}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::HostAllocator counter;
        const int before = counter.Live();
        VkShaderModule module = ShaderModule(c.words.data(), c.words.size() * 4, &counter.callbacks);
        VkPipelineLayout layout = Layout(&counter.callbacks);
        // A non-null marker that is no real handle. Starting from null, the check below could not
        // tell a handle that was cleared from one that was left alone.
        VkPipeline pipeline = reinterpret_cast<VkPipeline>(uintptr_t(0x1234));
        // gtest allows one stderr capture at a time, so it has to be closed before the next case.
        // The check in between is an EXPECT, which cannot leave the loop with the capture still
        // open.
        testing::internal::CaptureStderr();
        EXPECT_EQ(CreateComputePipeline(module, layout, &counter.callbacks, &pipeline), VK_ERROR_OUT_OF_HOST_MEMORY);
        const std::string log = testing::internal::GetCapturedStderr();
        // The result code is the same one a refused allocation gives, so this text is what shows
        // that the compiler turned the module down.
        EXPECT_NE(log.find("Shader compile fails"), std::string::npos) << log;
        EXPECT_EQ(pipeline, VK_NULL_HANDLE);
        KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, &counter.callbacks);
        KREL_LOADER_FN(vkDestroyShaderModule)(m_device, module, &counter.callbacks);
        EXPECT_EQ(counter.Live(), before);
    }
}

TEST_F(ComputePipelineLoaderTest, FailedAllocationsLeaveNullHandlesAndNothingLive)
{
    // Module and layout are made without callbacks. The counters below then see the pipeline's
    // allocations alone, which is why their live count is compared with 0 and not with an earlier
    // reading.
    VkShaderModule module =
        ShaderModule(TestSupport::kProbeComputeSpirv, sizeof(TestSupport::kProbeComputeSpirv), nullptr);
    VkPipelineLayout layout = Layout(nullptr);
    // Refuses one allocation per round, the first to the twelfth. Either outcome is accepted,
    // since a creation that makes fewer allocations than `fail` meets no refusal; the rule is that
    // a failure leaves a null handle and that no block stays live in either case.
    for (uint64_t fail = 1; fail <= 12; ++fail) {
        SCOPED_TRACE(fail);
        TestSupport::HostAllocator counter;
        counter.FailOnly(fail);
        VkPipeline pipeline = VK_NULL_HANDLE;
        const VkResult result = CreateComputePipeline(module, layout, &counter.callbacks, &pipeline);
        if (result == VK_SUCCESS) {
            KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, &counter.callbacks);
        } else {
            EXPECT_EQ(pipeline, VK_NULL_HANDLE);
        }
        EXPECT_EQ(counter.Live(), 0);
    }
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, nullptr);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, module, nullptr);
}

// Several create infos in one call: a failing one with the early-return flag
// nulls every later handle and makes nothing more; without the flag the
// later ones are still made. A pipeline cache and creation feedback ride
// along on the ones that succeed.
TEST_F(ComputePipelineLoaderTest, AnEmptyOrMissingBatchIsRefusedAndNothingWritten)
{
    // A count of 0 is as invalid as a missing array: both creating entries
    // refuse it with the same result and leave the output array alone.
    const VkPipeline stale = reinterpret_cast<VkPipeline>(uintptr_t(0x1234));
    // Only sType is filled in, because every case below expects the call to be refused.
    VkComputePipelineCreateInfo compute{};
    compute.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    VkGraphicsPipelineCreateInfo graphics{};
    graphics.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    // `infos` and `outputs` choose between a real array and a null pointer for the two array
    // arguments.
    struct Case {
        const char* name;
        uint32_t count;
        bool infos;
        bool outputs;
    };
    const Case cases[] = {
        {"count 0", 0, true, true},
        {"no create infos", 1, false, true},
        {"no output array", 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkPipeline pipeline = stale;
        VkPipeline* out = c.outputs ? &pipeline : nullptr;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateComputePipelines)(m_device, VK_NULL_HANDLE, c.count,
                                                           c.infos ? &compute : nullptr, nullptr, out),
                  VK_ERROR_OUT_OF_HOST_MEMORY);
        // The marker must survive: a call refused for its arguments writes no handle, unlike a
        // pipeline that fails to compile, whose handle is set to null. Without an output array
        // only the result code says anything.
        EXPECT_EQ(pipeline, stale);
        EXPECT_EQ(KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, c.count,
                                                            c.infos ? &graphics : nullptr, nullptr, out),
                  VK_ERROR_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(pipeline, stale);
    }
}

// Creates good, bad and good pipelines in one call, once with the early-return flag on the bad one
// and once without. The markers and the zeroed feedback then show what happened to each entry.
TEST_F(ComputePipelineLoaderTest, FailureStopsTheBatchOnlyWhenAskedToReturnEarly)
{
    // A well-formed five-word SPIR-V header followed by three words that are no instructions. The
    // upper half of an instruction's first word is its length, here 0xFFFF = 65535 words where
    // only three are left.
    const uint32_t garbage[8] = {0x07230203, 0x00010000, 0, 9, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    TestSupport::HostAllocator counter;
    const int before = counter.Live();
    VkShaderModule good =
        ShaderModule(TestSupport::kProbeComputeSpirv, sizeof(TestSupport::kProbeComputeSpirv), &counter.callbacks);
    VkShaderModule bad = ShaderModule(garbage, sizeof(garbage), &counter.callbacks);
    VkPipelineLayout layout = Layout(&counter.callbacks);
    VkPipelineCacheCreateInfo cacheInfo{};
    cacheInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    VkPipelineCache cache = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineCache)(m_device, &cacheInfo, &counter.callbacks, &cache), VK_SUCCESS);

    for (const bool early : {true, false}) {
        SCOPED_TRACE(early ? "early return" : "no early return");
        // Zeroed anew in each round, so flags of 0 afterwards mean that no valid feedback was
        // given for that entry.
        VkPipelineCreationFeedback feedback[3] = {};
        VkPipelineCreationFeedbackCreateInfo feedbackInfo[3] = {};
        VkComputePipelineCreateInfo infos[3] = {};
        for (uint32_t i = 0; i < 3; ++i) {
            feedbackInfo[i].sType = VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO;
            feedbackInfo[i].pPipelineCreationFeedback = &feedback[i];
            infos[i].sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
            // The chain points into the local arrays, which therefore have to live until the
            // create call has returned.
            infos[i].pNext = &feedbackInfo[i];
            infos[i].stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            infos[i].stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
            // The bad module sits in the middle, so one entry comes before the failure and one
            // after it.
            infos[i].stage.module = i == 1 ? bad : good;
            infos[i].stage.pName = "main";
            infos[i].layout = layout;
        }
        if (early) {
            // The flag belongs to a single create info, so it goes on the one that fails.
            infos[1].flags = VK_PIPELINE_CREATE_EARLY_RETURN_ON_FAILURE_BIT;
        }
        const VkPipeline stale = reinterpret_cast<VkPipeline>(uintptr_t(0x1234));
        // Three outcomes can be told apart afterwards: the marker means not written, null means
        // failed or skipped, and any other value is a new pipeline.
        VkPipeline pipelines[3] = {stale, stale, stale};
        testing::internal::CaptureStderr();
        // One failing entry makes the whole call return an error, even though other pipelines were
        // made. The caller has to look at each handle and still owns the ones that are not null.
        EXPECT_EQ(KREL_LOADER_FN(vkCreateComputePipelines)(m_device, cache, 3, infos, &counter.callbacks, pipelines),
                  VK_ERROR_OUT_OF_HOST_MEMORY);
        // Ends the capture and drops the text, which keeps the expected compiler message out of
        // the test output.
        testing::internal::GetCapturedStderr();
        EXPECT_NE(pipelines[0], VK_NULL_HANDLE);
        EXPECT_NE(pipelines[0], stale);
        // The valid bit has the value 1, so the masked flags can be compared with 1u.
        EXPECT_EQ(feedback[0].flags & VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT, 1u);
        EXPECT_EQ(pipelines[1], VK_NULL_HANDLE);
        EXPECT_EQ(feedback[1].flags, 0u);
        if (early) {
            EXPECT_EQ(pipelines[2], VK_NULL_HANDLE);
            EXPECT_EQ(feedback[2].flags, 0u);
        } else {
            EXPECT_NE(pipelines[2], VK_NULL_HANDLE);
            EXPECT_NE(pipelines[2], stale);
            EXPECT_EQ(feedback[2].flags & VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT, 1u);
        }
        for (const VkPipeline pipeline : pipelines) {
            // Vulkan ignores a null handle on destruction, so failed entries need no test of their
            // own. The marker is not a handle and must not reach the driver.
            if (pipeline != stale) {
                KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, &counter.callbacks);
            }
        }
    }
    // The cache served both rounds and was created with the counting callbacks, so it has to be
    // destroyed before the final count.
    KREL_LOADER_FN(vkDestroyPipelineCache)(m_device, cache, &counter.callbacks);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, &counter.callbacks);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, bad, &counter.callbacks);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, good, &counter.callbacks);
    EXPECT_EQ(counter.Live(), before);
}

}  // namespace
