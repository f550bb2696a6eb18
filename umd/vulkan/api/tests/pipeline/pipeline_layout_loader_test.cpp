// Pipeline layouts through the system loader on the emulated device: made
// from 0 to 6 set layouts with push-constant ranges, refused arguments, the
// reference a pipeline holds, and every host block given back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/probe_shaders.h"
#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/resource/pipeline_layout.h"

namespace {

// Each test creates set layouts with a counting host allocator, feeds them to
// vkCreatePipelineLayout through the loader, and compares the result, the object behind the handle
// and the number of live host blocks. The fixture's helpers only wrap the Vulkan calls, so a test
// owns what it creates and must destroy it with the callbacks it was created with. The block count
// is taken at the start and compared again after the clean-up or after a refused call. Where a
// creation is refused, the output handle is preset to a marker value, which shows whether the
// driver wrote to it.
const VkPipelineLayout kUntouched = reinterpret_cast<VkPipelineLayout>(uintptr_t{0x5A5A});

class PipelineLayoutLoaderTest : public LoaderDevice {
protected:
    VkDescriptorSetLayout SetLayout(const std::vector<VkDescriptorSetLayoutBinding>& bindings,
                                    const VkAllocationCallbacks* callbacks)
    {
        VkDescriptorSetLayoutCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        info.bindingCount = static_cast<uint32_t>(bindings.size());
        info.pBindings = bindings.data();
        VkDescriptorSetLayout layout = VK_NULL_HANDLE;
        // A non-fatal check, because the fatal gtest macros cannot be used in a function that
        // returns a value. On failure the caller gets the null handle set above.
        EXPECT_EQ(KREL_LOADER_FN(vkCreateDescriptorSetLayout)(m_device, &info, callbacks, &layout), VK_SUCCESS);
        return layout;
    }

    void DestroySetLayout(VkDescriptorSetLayout layout, const VkAllocationCallbacks* callbacks)
    {
        KREL_LOADER_FN(vkDestroyDescriptorSetLayout)(m_device, layout, callbacks);
    }

    // The result is returned unchecked, so the same helper serves tests that expect a refusal.
    // Counts and pointers come from the same vectors and therefore agree; a test that needs them
    // to disagree has to fill the create info itself.
    VkResult Create(const std::vector<VkDescriptorSetLayout>& sets, const std::vector<VkPushConstantRange>& ranges,
                    const VkAllocationCallbacks* callbacks, VkPipelineLayout* layout)
    {
        VkPipelineLayoutCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        info.setLayoutCount = static_cast<uint32_t>(sets.size());
        info.pSetLayouts = sets.empty() ? nullptr : sets.data();
        info.pushConstantRangeCount = static_cast<uint32_t>(ranges.size());
        info.pPushConstantRanges = ranges.empty() ? nullptr : ranges.data();
        return KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &info, callbacks, layout);
    }

    void Destroy(VkPipelineLayout layout, const VkAllocationCallbacks* callbacks)
    {
        KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, callbacks);
    }

    // Test hook: the object behind the handle, read with this binary's copy
    // of the same class.
    static const Core::PipelineLayout& Object(VkPipelineLayout layout)
    {
        // This holds only while the handle is the driver's own object pointer; a layer that wraps
        // handles would make the cast read something else. The reference is valid only as long as
        // the object lives.
        return *reinterpret_cast<const Core::PipelineLayout*>(layout);
    }

    static VkDescriptorSetLayoutBinding Binding(uint32_t binding, VkDescriptorType type, uint32_t count)
    {
        return {binding, type, count, VK_SHADER_STAGE_ALL, nullptr};
    }
};

TEST_F(PipelineLayoutLoaderTest, ZeroOneAndFourSetLayoutsWithPushConstantRanges)
{
    TestSupport::HostAllocator counter;
    const int before = counter.Live();
    // These four set layouts are shared by the cases below, so they are destroyed only after the
    // loop. Only the one named dynamic has dynamic buffers, 2 + 1 = 3 of them.
    const VkDescriptorSetLayout images = SetLayout({Binding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3)},
                                                   &counter.callbacks);
    const VkDescriptorSetLayout dynamic =
        SetLayout({Binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 2),
                   Binding(1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1)},
                  &counter.callbacks);
    const VkDescriptorSetLayout empty = SetLayout({}, &counter.callbacks);
    const VkDescriptorSetLayout storage = SetLayout({Binding(2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1)}, &counter.callbacks);
    const VkPushConstantRange vertex = {VK_SHADER_STAGE_VERTEX_BIT, 0, 64};
    // The second number is the offset and the third the size, so this range covers bytes 64 to
    // 191, right after the vertex range's 0 to 63. The compute range covers 0 to 255 and overlaps
    // both, which is allowed because the stages differ.
    const VkPushConstantRange fragment = {VK_SHADER_STAGE_FRAGMENT_BIT, 64, 128};
    const VkPushConstantRange compute = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 256};
    const struct {
        const char* name;
        std::vector<VkDescriptorSetLayout> sets;
        std::vector<VkPushConstantRange> ranges;
        uint32_t dynCount;
        // A set's base is the number of dynamic buffers in the sets before it, except that a set
        // without bindings reports 0. With dynamic, images, empty, dynamic the running count is 0,
        // 3, 3, 3, but the expected bases are 0, 3, 0, 3 and the total is 6.
        std::vector<uint32_t> bases;
        // Not the number of bindings declared: storage declares just binding 2 and reports 3, and
        // images declares just binding 0 and reports 2.
        std::vector<uint32_t> bindingCounts;
    } cases[] = {
        {"no sets, no ranges", {}, {}, 0, {}, {}},
        {"no sets, one range", {}, {compute}, 0, {}, {}},
        {"one set", {dynamic}, {vertex}, 3, {0}, {2}},
        {"four sets, an empty one among them", {dynamic, images, empty, dynamic}, {vertex, fragment}, 6,
         {0, 3, 0, 3}, {2, 2, 0, 2}},
        {"six sets", {images, storage, dynamic, dynamic, empty, dynamic}, {vertex, fragment, compute}, 9,
         {0, 0, 0, 3, 0, 6}, {2, 3, 2, 2, 0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VkPipelineLayout layout = VK_NULL_HANDLE;
        ASSERT_EQ(Create(c.sets, c.ranges, &counter.callbacks, &layout), VK_SUCCESS);
        ASSERT_NE(layout, VK_NULL_HANDLE);
        const Core::PipelineLayout& object = Object(layout);
        EXPECT_EQ(object.GetSetLayoutCount(), c.sets.size());
        EXPECT_EQ(object.GetDynCount(), c.dynCount);
        // Bounded by the expected bases, so a new case needs one base and one binding count per
        // set, or the remaining sets go unchecked. The two cases without sets skip the loop.
        for (uint32_t i = 0; i < c.bases.size(); ++i) {
            EXPECT_EQ(object.GetDynOffsetBase(i), c.bases[i]) << "set " << i;
            EXPECT_EQ(object.GetSetLayoutBindingCount(i), c.bindingCounts[i]) << "set " << i;
        }
        Destroy(layout, &counter.callbacks);
    }
    for (VkDescriptorSetLayout set : {images, dynamic, empty, storage}) {
        DestroySetLayout(set, &counter.callbacks);
    }
    EXPECT_EQ(counter.Live(), before);
}

TEST_F(PipelineLayoutLoaderTest, SetLayoutsMayGoWhileThePipelineLayoutLives)
{
    TestSupport::HostAllocator counter;
    const int before = counter.Live();
    // The probe shader's interface: a storage buffer at set 0 binding 1, a
    // uniform buffer at set 1 binding 0, 16 bytes of push constants.
    VkDescriptorSetLayout sets[2] = {
        SetLayout({Binding(1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1)}, &counter.callbacks),
        SetLayout({Binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1)}, &counter.callbacks),
    };
    VkPipelineLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(Create({sets[0], sets[1]}, {{VK_SHADER_STAGE_COMPUTE_BIT, 0, 16}}, &counter.callbacks, &layout),
              VK_SUCCESS);
    for (VkDescriptorSetLayout set : sets) {
        DestroySetLayout(set, &counter.callbacks);
    }
    // Still whole, and usable for a pipeline (a read of a freed set layout
    // is a fault the sanitizer reports).
    const Core::PipelineLayout& object = Object(layout);
    EXPECT_EQ(object.GetDynCount(), 1u);
    // Set 0 holds a plain storage buffer, which does not count as dynamic, so the base of set 1
    // stays 0 although a set comes before it.
    EXPECT_EQ(object.GetDynOffsetBase(1), 0u);
    // The index is the binding number: set 0 declares only binding 1.
    EXPECT_EQ(object.GetSetLayoutBindingMemoryLocations(0)[1], 0u);

    VkShaderModule module =
        ShaderModule(TestSupport::kProbeComputeSpirv, sizeof(TestSupport::kProbeComputeSpirv), &counter.callbacks);
    ASSERT_NE(module, VK_NULL_HANDLE);
    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_EQ(CreateComputePipeline(module, layout, &counter.callbacks, &pipeline), VK_SUCCESS);

    // The pipeline's program holds the layout after the application lets
    // go of it; the pipeline's destruction deletes it.
    Destroy(layout, &counter.callbacks);
    EXPECT_TRUE(counter.IsLive(reinterpret_cast<const void*>(layout)));
    // The one reference left is the pipeline's, and it is also what keeps the object reference
    // usable here. Nothing may read through it once the pipeline is destroyed.
    EXPECT_EQ(object.GetRefCount(), 1u);
    EXPECT_EQ(object.GetDynCount(), 1u);
    KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, &counter.callbacks);
    // The handle serves only as an address to look up in the allocator; it is not dereferenced.
    EXPECT_FALSE(counter.IsLive(reinterpret_cast<const void*>(layout)));
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, module, &counter.callbacks);
    EXPECT_EQ(counter.Live(), before);
}

TEST_F(PipelineLayoutLoaderTest, RefusedArgumentsLeaveNothingAndWriteNoHandle)
{
    TestSupport::HostAllocator counter;
    const VkDescriptorSetLayout set = SetLayout({Binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1)}, &counter.callbacks);
    // Counted after the set layout is made, so the baseline includes it and each case must return
    // to exactly this number while the set is still alive.
    const int before = counter.Live();
    // One handle repeated is enough, since it is the count that decides: six are accepted and
    // seven refused.
    const std::vector<VkDescriptorSetLayout> six(6, set);
    const std::vector<VkDescriptorSetLayout> seven(7, set);
    const VkPushConstantRange range = {VK_SHADER_STAGE_ALL, 0, 4};
    VkPipelineLayoutCreateInfo base{};
    base.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;

    struct Case {
        const char* name;
        VkPipelineLayoutCreateInfo info;
        VkResult result;
    };
    // The stored create infos keep only pointers to six, seven and range, so those must outlive
    // the loop below.
    std::vector<Case> cases;
    VkPipelineLayoutCreateInfo info = base;
    info.setLayoutCount = 6;
    info.pSetLayouts = six.data();
    cases.push_back({"six set layouts", info, VK_SUCCESS});
    info.setLayoutCount = 7;
    info.pSetLayouts = seven.data();
    cases.push_back({"seven set layouts", info, VK_ERROR_OUT_OF_HOST_MEMORY});
    info = base;
    info.setLayoutCount = 1;
    cases.push_back({"a set count without layouts", info, VK_ERROR_OUT_OF_HOST_MEMORY});
    info = base;
    info.pushConstantRangeCount = 1;
    cases.push_back({"a range count without ranges", info, VK_ERROR_OUT_OF_HOST_MEMORY});
    // The range count is still 1 from the case before, so the two cases differ only in the
    // pointer, and the null pointer alone accounts for the refusal.
    info.pPushConstantRanges = &range;
    cases.push_back({"one range", info, VK_SUCCESS});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkPipelineLayout layout = kUntouched;
        // Fatal on purpose: if an expected success were refused, going on would pass the marker
        // value to Destroy as if it were a layout.
        ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &c.info, &counter.callbacks, &layout), c.result);
        if (c.result == VK_SUCCESS) {
            Destroy(layout, &counter.callbacks);
        } else {
            EXPECT_EQ(layout, kUntouched);
        }
        EXPECT_EQ(counter.Live(), before);
    }
    VkPipelineLayout layout = kUntouched;
    EXPECT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, nullptr, &counter.callbacks, &layout),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    // The base info by itself describes a valid layout with no sets and no ranges, so the missing
    // output pointer is the only thing left to refuse.
    EXPECT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &base, &counter.callbacks, nullptr),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(layout, kUntouched);
    // A null layout is ignored.
    Destroy(VK_NULL_HANDLE, &counter.callbacks);
    DestroySetLayout(set, &counter.callbacks);
}

// The conversion's two copies, the object and the set's arrays: a refusal
// of any of them fails the creation with nothing left behind.
TEST_F(PipelineLayoutLoaderTest, HostAllocationFailuresLeaveNothing)
{
    TestSupport::HostAllocator counter;
    const VkDescriptorSetLayout set = SetLayout({Binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1)}, &counter.callbacks);
    const int before = counter.Live();
    const VkPushConstantRange range = {VK_SHADER_STAGE_ALL, 0, 4};
    // The bound matches the four host blocks named above, and one set plus one range give both
    // copies something to hold. If creation comes to need fewer blocks, the last round succeeds
    // and the test fails; if it needs more, the bound must grow to cover them.
    for (int failAt = 0; failAt < 4; ++failAt) {
        SCOPED_TRACE(failAt);
        VkPipelineLayout layout = kUntouched;
        // Armed only around the creation, so the set layout made earlier is unaffected, and
        // switched off again before the checks.
        counter.FailAfter(failAt);
        EXPECT_EQ(Create({set}, {range}, &counter.callbacks, &layout), VK_ERROR_OUT_OF_HOST_MEMORY);
        counter.FailNone();
        EXPECT_EQ(layout, kUntouched);
        EXPECT_EQ(counter.Live(), before);
    }
    DestroySetLayout(set, &counter.callbacks);
}

// Four bits per base in the packed table: the reported limits on dynamic
// buffers keep every base of a valid layout within them; a layout past the
// limits that would need a wider base is refused.
TEST_F(PipelineLayoutLoaderTest, DynamicBasesStayWithinThePackedTable)
{
    VkPhysicalDeviceProperties properties{};
    InstanceFn<PFN_vkGetPhysicalDeviceProperties>("vkGetPhysicalDeviceProperties")(m_gpu, &properties);
    const uint32_t uniform = properties.limits.maxDescriptorSetUniformBuffersDynamic;
    const uint32_t storage = properties.limits.maxDescriptorSetStorageBuffersDynamic;
    // 15 is the largest value four bits can hold, and the largest possible base is the sum of both
    // limits, reached when one set uses them up ahead of another.
    EXPECT_LE(uniform + storage, 15u);

    TestSupport::HostAllocator counter;
    const int before = counter.Live();
    // All the layout may hold, ahead of the last set.
    const VkDescriptorSetLayout full = SetLayout({Binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, uniform),
                                                  Binding(1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, storage)},
                                                 &counter.callbacks);
    const VkDescriptorSetLayout last = SetLayout({Binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1)}, &counter.callbacks);
    VkPipelineLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(Create({full, last}, {}, &counter.callbacks, &layout), VK_SUCCESS);
    // The whole word equals the base of the last set, so that entry sits in the lowest four bits
    // and set 0, whose base is 0, adds nothing. If the limits added up to 12, the word would be
    // 0xC.
    EXPECT_EQ(Object(layout).GetPackedDynOffsetTb(), uint64_t{uniform + storage});
    Destroy(layout, &counter.callbacks);

    // The set layout itself is accepted; the refusal comes from the pipeline layout. The set after
    // it would need base 16, or 0x10, which takes five bits, so a following set is essential to
    // this case.
    const VkDescriptorSetLayout beyond =
        SetLayout({Binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 16)}, &counter.callbacks);
    layout = kUntouched;
    // Both streams are captured, so the test does not depend on which one the driver logs to.
    // Capture ends right after the call and before the checks, which keeps gtest's own failure
    // messages out of the log.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const VkResult result = Create({beyond, last}, {}, &counter.callbacks, &layout);
    const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(layout, kUntouched);
    EXPECT_NE(log.find("init pipelinelayout object failed."), std::string::npos) << log;
    for (VkDescriptorSetLayout set : {full, last, beyond}) {
        DestroySetLayout(set, &counter.callbacks);
    }
    EXPECT_EQ(counter.Live(), before);
}

}  // namespace
