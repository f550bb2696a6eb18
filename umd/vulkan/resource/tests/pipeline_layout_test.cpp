// Pipeline layouts: the per-set arrays handed to the compiler, the
// numbering of dynamic descriptors over the sets, the packed table and the
// reference count that keeps a layout alive for its pipelines.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/vulkan/resource/sampler.h"

namespace pipeline_layout_test {

using Core::DescriptorSetLayout;
using Core::DescriptorSetLayoutBindingInfo;
using Core::NO_INDEX;
using Core::PipelineLayout;

// Expected wherever a table entry names nothing: the gap binding, the binding without descriptors,
// and the extra areas a set does not use.
constexpr uint32_t kNone = NO_INDEX;

// Every binding is visible to all shader stages, so no case here depends on stage filtering. The
// sampler array is passed as a bare pointer and has to live at least until the set layout's Init
// has read it.
DescriptorSetLayoutBindingInfo Binding(uint32_t binding, Core::DescriptorTypeIndex type, uint32_t count,
                                       const Core::Sampler* const* samplers = nullptr)
{
    return {binding, type, count, VK_SHADER_STAGE_ALL, samplers};
}

// Set layouts and pipeline layouts draw on separate counting allocators, so m_allocator's counts
// show only what a pipeline layout took. A test builds its sets with SetLayout or DynamicSet,
// gathers the raw pointers in a vector, wraps that with Info and passes it to Init. The fixture
// owns the set layouts until TearDown, or until a test clears them itself.
class PipelineLayoutTest : public testing::Test {
protected:
    void TearDown() override
    {
        // The set layouts have to go before the counts are read, since their memory comes from
        // m_layoutAllocator and would still be live. By now each test's own pipeline layout must
        // be gone too, or the last check fails.
        m_setLayouts.clear();
        EXPECT_EQ(m_layoutAllocator.LiveCount(), 0u);
        EXPECT_EQ(m_allocator.LiveCount(), 0u);
    }

    // The result carries the counter's callbacks and user data, so whatever is allocated through
    // it has to be freed while the counter still exists.
    static Core::HostMemAllocator AllocatorOf(TestSupport::HostAllocator& counter)
    {
        return Core::HostMemAllocator(counter.callbacks.pUserData, counter.callbacks.pfnAllocation,
                                      counter.callbacks.pfnFree, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    }

    // When flags are given they run parallel to the bindings, one per binding in the same order.
    // Both vectors may be temporaries, because Init runs before this returns.
    const DescriptorSetLayout* SetLayout(const std::vector<DescriptorSetLayoutBindingInfo>& bindings,
                                         const std::vector<uint32_t>& flags = {})
    {
        const Core::DescriptorSetLayoutBindingFlagsCreateInfo flagInfo{static_cast<uint32_t>(flags.size()),
                                                                       flags.data()};
        // With no flags the flag info is left out altogether, not passed with a count of zero.
        const Core::DescriptorSetLayoutCreateInfo info{0, static_cast<uint32_t>(bindings.size()), bindings.data(),
                                                       flags.empty() ? nullptr : &flagInfo};
        m_setLayouts.emplace_back(std::make_unique<DescriptorSetLayout>());
        // An EXPECT is used because gtest's ASSERT macros return without a value and cannot stand
        // in a function that returns one. After a failure the caller still gets the pointer.
        EXPECT_EQ(m_setLayouts.back()->Init(&info, AllocatorOf(m_layoutAllocator)), EC_SUCCESS);
        // Growing the vector moves the owning pointers, not the layouts, so pointers returned
        // earlier stay valid.
        return m_setLayouts.back().get();
    }

    // A set with `dynamic` dynamic uniform buffers; with none, one plain
    // uniform buffer, so that the set still has bindings.
    const DescriptorSetLayout* DynamicSet(uint32_t dynamic)
    {
        if (dynamic == 0) {
            return SetLayout({Binding(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 1)});
        }
        // All the dynamic descriptors form one array in binding 0, so the set has one binding
        // whatever the number.
        return SetLayout({Binding(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC, dynamic)});
    }

    // The result points into the caller's vector, so that vector has to be a named variable that
    // stays unchanged until Init has run. This is why the tests keep their sets in a local instead
    // of passing a list straight in.
    static Core::PipelineLayoutCreateInfo Info(const std::vector<const DescriptorSetLayout*>& sets)
    {
        return {0, static_cast<uint32_t>(sets.size()), sets.data(), 0, nullptr};
    }

    TestSupport::HostAllocator m_layoutAllocator;
    TestSupport::HostAllocator m_allocator;
    // Declared after the allocators so that it is destroyed before them; the set layouts still
    // need m_layoutAllocator to free their memory.
    std::vector<std::unique_ptr<DescriptorSetLayout>> m_setLayouts;
};

TEST_F(PipelineLayoutTest, DynamicDescriptorsAreNumberedOverTheSets)
{
    // A set's base is the number of dynamic descriptors in the sets before it. The packed table
    // gives four bits to each set from set 1 on, with set i at bit 4 * (i - 1); set 0 always
    // starts at 0 and has no place in it.
    struct Case {
        const char* name;
        std::vector<int> dynamic;  // per set; -1: a set layout without bindings
        std::vector<uint32_t> bases;
        uint32_t total;
        uint64_t packed;
    };
    // For 2, 0 and 3, sets 1 and 2 both start at 2, which packs to 0x22. With the middle set empty
    // its own base reads 0, yet set 2 still starts at 2, giving 0x20. Twenty descriptors in set 0
    // alone are accepted because no later set has to store 20.
    const Case cases[] = {
        {"2, 0 and 3", {2, 0, 3}, {0, 2, 2}, 5, 0x22},
        {"an empty set in the middle", {2, -1, 3}, {0, 0, 2}, 5, 0x20},
        {"six sets at the device limits", {2, 2, 2, 2, 2, 2}, {0, 2, 4, 6, 8, 10}, 12, 0xA8642},
        {"largest base the table holds", {15, 1}, {0, 15}, 16, 0xF},
        {"only set 0 past the table's width", {20}, {0}, 20, 0},
        {"no sets", {}, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const DescriptorSetLayout*> sets;
        for (int d : c.dynamic) {
            // -1 and 0 are different cases: -1 gives a layout with no bindings, which the pipeline
            // layout leaves out, while 0 gives a plain uniform buffer that is kept but adds
            // nothing to the numbering.
            sets.push_back(d < 0 ? SetLayout({}) : DynamicSet(static_cast<uint32_t>(d)));
        }
        PipelineLayout layout(AllocatorOf(m_allocator));
        const Core::PipelineLayoutCreateInfo info = Info(sets);
        ASSERT_EQ(layout.Init(&info), EC_SUCCESS);
        EXPECT_EQ(layout.GetSetLayoutCount(), sets.size());
        EXPECT_EQ(layout.GetDynCount(), c.total);
        EXPECT_EQ(layout.GetPackedDynOffsetTb(), c.packed);
        for (size_t i = 0; i < c.bases.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(layout.GetDynOffsetBase(static_cast<uint32_t>(i)), c.bases[i]);
            // Held whether or not it has bindings, for an owner to delete.
            EXPECT_EQ(layout.GetHeldSetLayout(static_cast<uint32_t>(i)), sets[i]);
            if (c.dynamic[i] < 0) {
                // Left out: no record, no layout, extra locations read 0.
                EXPECT_EQ(layout.GetDescriptorSetLayout(static_cast<uint32_t>(i)), nullptr);
                EXPECT_EQ(layout.GetSetLayoutBindingCount(static_cast<uint32_t>(i)), 0u);
                EXPECT_EQ(layout.GetSetLayoutBindingMemoryLocations(static_cast<uint32_t>(i)), nullptr);
                EXPECT_EQ(layout.GetSetLayoutTextureExtraLocation(static_cast<uint32_t>(i)), 0u);
                EXPECT_EQ(layout.GetSetLayoutImageExtraLocation(static_cast<uint32_t>(i)), 0u);
            } else {
                EXPECT_EQ(layout.GetDescriptorSetLayout(static_cast<uint32_t>(i)), sets[i]);
                // The array of dynamic descriptors counts as a single binding, and so does the
                // plain buffer used when there are none.
                EXPECT_EQ(layout.GetSetLayoutBindingCount(static_cast<uint32_t>(i)), 1u);
            }
        }
    }
}

TEST_F(PipelineLayoutTest, BasesPastTheTablesFourBitsAreRefused)
{
    // Each shape reaches a base of 16, one more than four bits hold. The first two reach it at
    // their last set (16, and 2 + 14). The third reaches it at set 4, after 4 * 4, so set 5 with
    // its base of 20 is not the one reported.
    const std::vector<std::vector<uint32_t>> shapes = {{16, 1}, {2, 14, 1}, {4, 4, 4, 4, 4, 4}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.size());
        std::vector<const DescriptorSetLayout*> sets;
        for (uint32_t d : shape) {
            sets.push_back(DynamicSet(d));
        }
        // Both streams are captured and joined, so the check does not depend on which one the
        // message goes to.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        {
            // The inner scope destroys the refused layout before the allocator is checked, so
            // arrays made for earlier sets must have been freed by then.
            PipelineLayout layout(AllocatorOf(m_allocator));
            const Core::PipelineLayoutCreateInfo info = Info(sets);
            EXPECT_EQ(layout.Init(&info), EC_OUT_OF_HOST_MEMORY);
        }
        const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        const uint32_t set = static_cast<uint32_t>(shape.size()) - 1;
        // Only the six-set shape fails before its last set, hence the special case for set 4.
        const std::string expected =
            "Dynamic offset base 16 of set " + std::to_string(shape.size() == 6 ? 4 : set) + " does not fit";
        EXPECT_NE(log.find(expected), std::string::npos) << log;
        EXPECT_EQ(m_allocator.LiveCount(), 0u);
    }
}

TEST_F(PipelineLayoutTest, PerBindingArraysOfOneSet)
{
    // One channel of each kind: identity in red reads back as 0, zero as 4, one as 5 and blue as
    // 2. That is the {0, 4, 5, 2} expected for binding 4; entries without a conversion read the
    // identity order {0, 1, 2, 3}.
    const uint32_t components[4] = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ONE,
                                     VK_COMPONENT_SWIZZLE_B};
    // The conversion, the sampler and the pointer array refer to one another by address, so all
    // three are locals that outlive the layouts built from them.
    const Core::SamplerYcbcrConversion conversion(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, components);
    const Core::Sampler sampler(&conversion);
    const Core::Sampler* samplers[1] = {&sampler};
    // Binding 1 is a gap, binding 3 holds no descriptors; entries 5 and 6
    // are the samplers split from bindings 0 and 4.
    const DescriptorSetLayout* set = SetLayout(
        {Binding(0, Core::DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER, 2),
         Binding(2, Core::DESCRIPTOR_INDEX_STORAGE_IMAGE, 1), Binding(3, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 0),
         Binding(4, Core::DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER, 1, samplers)},
        {VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT, 0, 0, 0});
    // Also a second set, to see that each set keeps its own record.
    const DescriptorSetLayout* second = DynamicSet(1);
    PipelineLayout layout(AllocatorOf(m_allocator));
    const std::vector<const DescriptorSetLayout*> sets = {set, second};
    const Core::PipelineLayoutCreateInfo info = Info(sets);
    ASSERT_EQ(layout.Init(&info), EC_SUCCESS);
    // One block of 9 words per entry.
    EXPECT_EQ(m_allocator.LiveCount(), 2u);
    // The nine words are five single values and four swizzle channels. Bindings 0 to 4 and the two
    // split samplers make seven entries, and the second set adds one: 9 * 4 * 8 = 288 bytes in two
    // blocks, one per set.
    EXPECT_EQ(m_allocator.LiveBytes(), 9u * 4 * (7 + 1));

    ASSERT_EQ(layout.GetSetLayoutBindingCount(0), 7u);
    // Samplers 0-47; textures from 128 (index 4), the second binding's two
    // planes at 6 and 7; the storage image at 256 (index 8); the extra
    // pointers at 384 and 400.
    const struct {
        // Image locations count in steps of 32 bytes (128 / 32 = 4) and sampler locations in steps
        // of 16. The separate column holds the location of the sampler split from that binding, so
        // entries 0 and 4 repeat the 0 and 2 of entries 5 and 6. A split sampler also takes over
        // its binding's update-after-bind flag, as entry 5 shows.
        uint32_t memory, region, updateAfterBind, separate, planes;
        uint32_t swizzle[4];
    } expected[7] = {
        {4, 0, 1, 0, 0, {0, 1, 2, 3}},
        {kNone, kNone, kNone, kNone, kNone, {kNone, kNone, kNone, kNone}},
        {8, 0, 0, kNone, 0, {0, 1, 2, 3}},
        {kNone, kNone, kNone, kNone, kNone, {kNone, kNone, kNone, kNone}},
        {6, 2, 0, 2, 2, {0, 4, 5, 2}},
        {0, 0, 1, kNone, 0, {0, 1, 2, 3}},
        {2, 2, 0, kNone, 0, {0, 1, 2, 3}},
    };
    for (uint32_t b = 0; b < 7; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(layout.GetSetLayoutBindingMemoryLocations(0)[b], expected[b].memory);
        EXPECT_EQ(layout.GetSetLayoutRegionIndexs(0)[b], expected[b].region);
        EXPECT_EQ(layout.GetCanUpdateAfterBinds(0)[b], expected[b].updateAfterBind);
        EXPECT_EQ(layout.GetSetLayoutSeparateLocations(0)[b], expected[b].separate);
        EXPECT_EQ(layout.GetSetLayoutYuvSamplerPlaneNums(0)[b], expected[b].planes);
        for (uint32_t c = 0; c < 4; ++c) {
            // The swizzles form one flat array with four channels per entry, so entry 4 occupies
            // elements 16 to 19.
            EXPECT_EQ(layout.GetSetLayoutYuvSamplerSwizzles(0)[4 * b + c], expected[b].swizzle[c]) << "channel " << c;
        }
    }
    EXPECT_EQ(layout.GetSetLayoutDefaultSamplerLocations(0), 0u);
    // The extra locations count in steps of 16 bytes: 384 / 16 = 24 for textures and 400 / 16 = 25
    // for images.
    EXPECT_EQ(layout.GetSetLayoutTextureExtraLocation(0), 24u);
    EXPECT_EQ(layout.GetSetLayoutImageExtraLocation(0), 25u);

    // The second set: one dynamic uniform buffer at index 0, no extra
    // areas.
    ASSERT_EQ(layout.GetSetLayoutBindingCount(1), 1u);
    EXPECT_EQ(layout.GetSetLayoutBindingMemoryLocations(1)[0], 0u);
    EXPECT_EQ(layout.GetSetLayoutSeparateLocations(1)[0], kNone);
    // A set that has bindings but no extra area reads kNone here, unlike a set left out for having
    // no bindings, which reads 0.
    EXPECT_EQ(layout.GetSetLayoutTextureExtraLocation(1), kNone);
    EXPECT_EQ(layout.GetSetLayoutImageExtraLocation(1), kNone);
    // Sets past the layout's count read as empty.
    EXPECT_EQ(layout.GetSetLayoutBindingCount(2), 0u);
    EXPECT_EQ(layout.GetSetLayoutBindingCount(9), 0u);
    EXPECT_EQ(layout.GetDescriptorSetLayout(9), nullptr);
}

TEST_F(PipelineLayoutTest, ASetWhoseArraysCannotBeAllocatedFailsWithTheEarlierSetsKept)
{
    // The set layouts are built once, from the other allocator, so the failures injected below hit
    // only the pipeline layout's own requests.
    const std::vector<const DescriptorSetLayout*> sets = {DynamicSet(1), DynamicSet(2), DynamicSet(3)};
    const Core::PipelineLayoutCreateInfo info = Info(sets);
    for (int failAt = 0; failAt < 3; ++failAt) {
        SCOPED_TRACE(failAt);
        {
            PipelineLayout layout(AllocatorOf(m_allocator));
            // With failAt 1, set 0 gets its block and set 1 is refused. One block stays live, set
            // 0 still reports its binding and set 1 reads as empty.
            m_allocator.FailAfter(failAt);
            EXPECT_EQ(layout.Init(&info), EC_OUT_OF_HOST_MEMORY);
            m_allocator.FailNone();
            EXPECT_EQ(m_allocator.LiveCount(), static_cast<size_t>(failAt));
            for (int i = 0; i < failAt; ++i) {
                EXPECT_EQ(layout.GetSetLayoutBindingCount(static_cast<uint32_t>(i)), 1u) << i;
            }
            EXPECT_EQ(layout.GetSetLayoutBindingCount(static_cast<uint32_t>(failAt)), 0u);
        }
        // Destroying a layout whose Init failed halfway still has to free the blocks of the sets
        // that succeeded.
        EXPECT_EQ(m_allocator.LiveCount(), 0u);
    }
}

TEST_F(PipelineLayoutTest, TheLastReferenceDeletesTheLayoutThroughItsAllocator)
{
    const std::vector<const DescriptorSetLayout*> sets = {DynamicSet(2)};
    const Core::PipelineLayoutCreateInfo info = Info(sets);
    // One allocator argument is for New to place the object with, the other for the layout's
    // constructor. Both point at the same counter, so the object and its arrays are counted
    // together.
    PipelineLayout* layout = Core::RefCountObj<PipelineLayout>::New(AllocatorOf(m_allocator), AllocatorOf(m_allocator));
    ASSERT_NE(layout, nullptr);
    ASSERT_EQ(layout->Init(&info), EC_SUCCESS);
    EXPECT_EQ(layout->GetRefCount(), 1u);
    // A pipeline's program takes one; the application lets go first.
    layout->RetainRefCount();
    // The count goes from 2 back to 1, so nothing may be freed yet.
    layout->ReleaseRefCount();
    EXPECT_EQ(m_allocator.LiveCount(), 2u);  // the object and its set's arrays
    // The set layout may go while the pipeline layout lives: nothing of it
    // is read again.
    m_setLayouts.clear();
    EXPECT_EQ(layout->GetSetLayoutBindingMemoryLocations(0)[0], 0u);
    EXPECT_EQ(layout->GetDynCount(), 2u);
    // This brings the count to 0 and deletes the object along with its arrays; the pointer must
    // not be used afterwards.
    layout->ReleaseRefCount();
    EXPECT_EQ(m_allocator.LiveCount(), 0u);

    // A failed allocation of the object leaves nothing.
    m_allocator.FailAfter(0);
    EXPECT_EQ(Core::RefCountObj<PipelineLayout>::New(AllocatorOf(m_allocator), AllocatorOf(m_allocator)), nullptr);
    m_allocator.FailNone();
}

// Programs on any thread take and give back references: none is lost.
TEST_F(PipelineLayoutTest, ReferencesFromManyThreadsAllCount)
{
    PipelineLayout* layout = Core::RefCountObj<PipelineLayout>::New(AllocatorOf(m_allocator), AllocatorOf(m_allocator));
    ASSERT_NE(layout, nullptr);
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([layout] {
            for (int i = 0; i < ROUNDS; ++i) {
                // The main thread keeps its own reference throughout, so the count cannot reach 0
                // in a worker and delete the layout under the others. It ranges from 1 to 1 + 4 *
                // 2 = 9.
                layout->RetainRefCount();
                layout->RetainRefCount();
                layout->ReleaseRefCount();
                layout->ReleaseRefCount();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Read only after all threads are joined. Each of the 160000 retains has its release, so a
    // single lost update would leave something other than 1.
    EXPECT_EQ(layout->GetRefCount(), 1u);
    // Init was never called, so the object is the only allocation.
    EXPECT_EQ(m_allocator.LiveCount(), 1u);
    layout->ReleaseRefCount();
    EXPECT_EQ(m_allocator.LiveCount(), 0u);
}

}  // namespace pipeline_layout_test
