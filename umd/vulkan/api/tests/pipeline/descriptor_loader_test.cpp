// Descriptor pools, sets and their updates as an application sees them:
// through the Vulkan loader, on the emulated GPU.  Set memory is read
// through the set handle, which is the driver's set object.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/resource/descriptor_pool.h"
#include "umd/vulkan/resource/descriptor_set.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/resource/null_descriptors.h"
#include "umd/vulkan/resource/sampler.h"

namespace {

// Set memory is a plain byte array, so the value is copied out with memcpy, which works for a
// pointer of any alignment and breaks no aliasing rule.
uint64_t Load64(const uint8_t* p)
{
    uint64_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

uint32_t Load32(const uint8_t* p)
{
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Creates descriptor objects through the loader and remembers each one for teardown, while the
// checks cast the handles to driver objects to look inside. The helpers report errors with EXPECT,
// so a failed creation still returns, with a null handle that the destroy calls later ignore.
class DescriptorLoaderTest : public LoaderDevice {
protected:
    void TearDown() override
    {
        // Pools and layouts go first, then buffers, then the memory the buffers are bound to, and
        // the device last.
        TearDownObjects();
        for (VkBuffer buffer : m_buffers) {
            KREL_LOADER_FN(vkDestroyBuffer)(m_device, buffer, nullptr);
        }
        for (VkDeviceMemory memory : m_memories) {
            KREL_LOADER_FN(vkFreeMemory)(m_device, memory, nullptr);
        }
        LoaderDevice::TearDown();
    }
    // Destroys the pools and layouts with the callbacks in m_objectCallbacks, which have to match
    // those used at creation. The lists are emptied afterwards, so a test or a derived fixture may
    // call this early and the later call from TearDown finds nothing to do.
    void TearDownObjects()
    {
        for (VkDescriptorPool pool : m_pools) {
            KREL_LOADER_FN(vkDestroyDescriptorPool)(m_device, pool, m_objectCallbacks);
        }
        for (VkDescriptorSetLayout layout : m_layouts) {
            KREL_LOADER_FN(vkDestroyDescriptorSetLayout)(m_device, layout, m_objectCallbacks);
        }
        m_pools.clear();
        m_layouts.clear();
    }

    // Creates a layout that TearDownObjects will destroy. The chain becomes pNext, which is how
    // the tests pass binding flags.
    VkDescriptorSetLayout Layout(std::vector<VkDescriptorSetLayoutBinding> bindings, const void* chain = nullptr)
    {
        VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, chain, 0,
                                             static_cast<uint32_t>(bindings.size()), bindings.data()};
        VkDescriptorSetLayout layout = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateDescriptorSetLayout)(m_device, &info, m_objectCallbacks, &layout),
                  VK_SUCCESS);
        m_layouts.push_back(layout);
        return layout;
    }
    // Creates a pool with no creation flags. A test that needs a flag has to create its pool by
    // hand and add it to m_pools.
    VkDescriptorPool Pool(uint32_t maxSets, std::vector<VkDescriptorPoolSize> sizes, const void* chain = nullptr)
    {
        VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, chain, 0, maxSets,
                                        static_cast<uint32_t>(sizes.size()), sizes.data()};
        VkDescriptorPool pool = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateDescriptorPool)(m_device, &info, m_objectCallbacks, &pool), VK_SUCCESS);
        m_pools.push_back(pool);
        return pool;
    }
    // Hands the result back without checking it, so that tests can expect failures as well as
    // successes.
    VkResult Allocate(VkDescriptorPool pool, std::vector<VkDescriptorSetLayout> layouts,
                      std::vector<VkDescriptorSet>& sets, const void* chain = nullptr)
    {
        // The handles start as 0xBAD, neither null nor real, so a test can tell that the driver
        // wrote VK_NULL_HANDLE on failure and did not merely leave the array as it was.
        sets.assign(layouts.size(), reinterpret_cast<VkDescriptorSet>(uintptr_t{0xBAD}));
        VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, chain, pool,
                                         static_cast<uint32_t>(layouts.size()), layouts.data()};
        return KREL_LOADER_FN(vkAllocateDescriptorSets)(m_device, &info, sets.data());
    }
    // Allocates a single set for tests in which the allocation itself is not in question.
    VkDescriptorSet One(VkDescriptorPool pool, VkDescriptorSetLayout layout)
    {
        std::vector<VkDescriptorSet> sets;
        EXPECT_EQ(Allocate(pool, {layout}, sets), VK_SUCCESS);
        return sets[0];
    }
    // The pool handle is the address of the driver's pool object, and the counters are indexed by
    // the value of the descriptor type. The tests use it for sampled and storage images, whose
    // values are small core ones.
    static uint32_t Remaining(VkDescriptorPool pool, VkDescriptorType type)
    {
        return reinterpret_cast<Core::DescriptorPool*>(pool)->GetRemaining()[type];
    }
    // A bound 1,024-byte uniform buffer and its address.
    VkBuffer Buffer(VkDeviceAddress& address)
    {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        BoundHostBuffer(1024, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, buffer, memory);
        // The buffer and its memory are listed at once, so they are released even if the test
        // stops at a later assertion.
        m_buffers.push_back(buffer);
        m_memories.push_back(memory);
        const VkBufferDeviceAddressInfo query{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO, nullptr, buffer};
        address = KREL_LOADER_FN(vkGetBufferDeviceAddress)(m_device, &query);
        return buffer;
    }
    // Test hook: the set's memory at the element's record.
    static const uint8_t* Record(VkDescriptorSet handle, VkDescriptorType type, uint32_t binding, uint32_t element)
    {
        const auto* set = reinterpret_cast<const Core::DescriptorSet*>(handle);
        return set->GetCpuAddress() + set->GetLayout()->GetBindingBaseMemoryOffset(type, binding, element, false);
    }

    const VkAllocationCallbacks* m_objectCallbacks = nullptr;
    std::vector<VkDescriptorPool> m_pools;
    std::vector<VkDescriptorSetLayout> m_layouts;
    std::vector<VkBuffer> m_buffers;
    std::vector<VkDeviceMemory> m_memories;
};

// Follows the count of a four-descriptor pool through success, failure, free and reset. After each
// failure the count must be what it was before the call.
TEST_F(DescriptorLoaderTest, APoolGivesOutWhatItHoldsAndTakesItBack)
{
    CountingAllocator counted;
    // From here the helpers create with the counting callbacks, so the objects made below have to
    // be destroyed with them too.
    m_objectCallbacks = &counted.callbacks;
    const VkDescriptorSetLayout three =
        Layout({{0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 3, VK_SHADER_STAGE_ALL, nullptr}});
    const VkDescriptorPool pool = Pool(4, {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4}});
    std::vector<VkDescriptorSet> first;
    ASSERT_EQ(Allocate(pool, {three}, first), VK_SUCCESS);
    EXPECT_EQ(Remaining(pool, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE), 1u);
    std::vector<VkDescriptorSet> second;
    // Three descriptors are wanted and one is left. The pool has room for three more sets, so the
    // refusal comes from the descriptor count.
    EXPECT_EQ(Allocate(pool, {three}, second), VK_ERROR_OUT_OF_POOL_MEMORY);
    EXPECT_EQ(second[0], VK_NULL_HANDLE);
    EXPECT_EQ(Remaining(pool, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE), 1u);
    // Freeing twice changes nothing the second time.
    EXPECT_EQ(KREL_LOADER_FN(vkFreeDescriptorSets)(m_device, pool, 1, first.data()), VK_SUCCESS);
    EXPECT_EQ(KREL_LOADER_FN(vkFreeDescriptorSets)(m_device, pool, 1, first.data()), VK_SUCCESS);
    // Four and not seven: the second free of the same set must not credit its three descriptors
    // again.
    EXPECT_EQ(Remaining(pool, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE), 4u);
    ASSERT_EQ(Allocate(pool, {three}, second), VK_SUCCESS);

    // All or nothing: a null layout in the middle gives the first set back.
    std::vector<VkDescriptorSet> sets;
    const VkDescriptorSetLayout one = Layout({{0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_ALL, nullptr}});
    // One descriptor is free at this point. The first set takes it, the null layout then fails the
    // call, and the rollback has to return it, which the count of 1 below shows.
    EXPECT_EQ(Allocate(pool, {one, VK_NULL_HANDLE, one}, sets), VK_ERROR_OUT_OF_POOL_MEMORY);
    for (VkDescriptorSet set : sets) {
        EXPECT_EQ(set, VK_NULL_HANDLE);
    }
    EXPECT_EQ(Remaining(pool, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE), 1u);

    // A reset gives back the three descriptors of the set still allocated, with no need to free it
    // first.
    EXPECT_EQ(KREL_LOADER_FN(vkResetDescriptorPool)(m_device, pool, 0), VK_SUCCESS);
    EXPECT_EQ(Remaining(pool, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE), 4u);

    // Everything the pool and layouts took through the callbacks comes back.
    TearDownObjects();
    // The check that follows this one matters as much: with no allocation through the callbacks at
    // all, a live count of zero would prove nothing.
    EXPECT_EQ(counted.Live(), 0);
    EXPECT_GT(counted.Allocations(), 0u);
    // The allocator is local to this test, so the pointer to it is cleared before TearDown uses
    // the member again.
    m_objectCallbacks = nullptr;
}

// Covers two ways of counting that differ from the plain descriptor count: inline blocks use up a
// separate number of bindings, and a variable binding is charged for the count named at
// allocation.
TEST_F(DescriptorLoaderTest, InlineBlockBindingsAndVariableCountsAreCountedAsNamed)
{
    const VkDescriptorSetLayout block =
        Layout({{0, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 16, VK_SHADER_STAGE_ALL, nullptr}});
    // The 3 is the number of inline block bindings the pool can serve, kept apart from the bytes
    // in the pool sizes.
    VkDescriptorPoolInlineUniformBlockCreateInfo inlineInfo{
        VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_INLINE_UNIFORM_BLOCK_CREATE_INFO, nullptr, 3};
    const VkDescriptorPool blocks = Pool(8,
                                         {{VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 256},
                                          {VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 256}},
                                         &inlineInfo);
    std::vector<VkDescriptorSet> sets;
    EXPECT_EQ(Allocate(blocks, {block, block, block}, sets), VK_SUCCESS);
    // The fourth set would bring the total to 64 bytes of 512 and to four sets of eight, so only
    // the limit of three bindings can refuse it.
    EXPECT_EQ(Allocate(blocks, {block}, sets), VK_ERROR_OUT_OF_POOL_MEMORY);

    const uint32_t flag = VK_DESCRIPTOR_BINDING_VARIABLE_DESCRIPTOR_COUNT_BIT;
    VkDescriptorSetLayoutBindingFlagsCreateInfo flags{
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO, nullptr, 1, &flag};
    const VkDescriptorSetLayout variable =
        Layout({{0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 10, VK_SHADER_STAGE_ALL, nullptr}}, &flags);
    // Five descriptors are fewer than the ten the layout declares, so the allocation works only if
    // the variable count of 2 is charged. That leaves 5 - 2 = 3.
    const VkDescriptorPool images = Pool(2, {{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 5}});
    const uint32_t count = 2;
    VkDescriptorSetVariableDescriptorCountAllocateInfo counts{
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_VARIABLE_DESCRIPTOR_COUNT_ALLOCATE_INFO, nullptr, 1, &count};
    ASSERT_EQ(Allocate(images, {variable}, sets, &counts), VK_SUCCESS);
    EXPECT_EQ(Remaining(images, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE), 3u);
}

// Writes two elements in one call: one with VK_WHOLE_SIZE, the other with a range of zero.
TEST_F(DescriptorLoaderTest, UniformBufferWritesTakeTheRestOfTheBufferOrNothing)
{
    const VkDescriptorSetLayout layout =
        Layout({{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2, VK_SHADER_STAGE_ALL, nullptr}});
    const VkDescriptorSet set = One(Pool(1, {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2}}), layout);
    VkDeviceAddress address = 0;
    const VkBuffer buffer = Buffer(address);
    ASSERT_NE(address, 0u);
    const VkDescriptorBufferInfo infos[2] = {{buffer, 256, VK_WHOLE_SIZE}, {buffer, 256, 0}};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 0, 0, 2,
                               VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, infos, nullptr};
    KREL_LOADER_FN(vkUpdateDescriptorSets)(m_device, 1, &write, 0, nullptr);
    const uint8_t* whole = Record(set, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 0, 0);
    EXPECT_EQ(Load64(whole), address + 256);
    // The size follows the eight-byte address. The buffer has 1024 bytes and the descriptor starts
    // at 256, so the rest is 768.
    EXPECT_EQ(Load32(whole + 8), 768u);
    const uint8_t* none = Record(set, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 0, 1);
    // A range of zero stores an empty record, without even the address, although the buffer and
    // offset are the same as in the first element.
    EXPECT_EQ(Load64(none), 0u);
    EXPECT_EQ(Load32(none + 8), 0u);
}

// A write of one descriptor takes a shorter way than a longer write; the
// bytes must come out the same, the dynamic-offset slots and storage sizes
// included, and an element past its binding must still roll over into the
// next one (or, past the last, write nothing).  The longer write goes over
// the same set afterwards (the set's own extra descriptors hold its
// address) and must change nothing.
TEST_F(DescriptorLoaderTest, OneDescriptorWritesStoreWhatALongerWriteStores)
{
    VkDeviceAddress address = 0;
    const VkBuffer buffer = Buffer(address);
    // The five ranges differ in start and size, and they include VK_WHOLE_SIZE and zero, so the
    // special cases go through both ways of writing.
    const VkDescriptorBufferInfo infos[5] = {
        {buffer, 0, 64}, {buffer, 64, 32}, {buffer, 256, VK_WHOLE_SIZE}, {buffer, 512, 16}, {buffer, 768, 0}};
    for (VkDescriptorType type : {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                  VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER}) {
        SCOPED_TRACE(type);
        // Two elements and then three: the uneven split makes a roll-over from binding 0 visible
        // at a known place.
        const VkDescriptorSetLayout layout =
            Layout({{0, type, 2, VK_SHADER_STAGE_ALL, nullptr}, {1, type, 3, VK_SHADER_STAGE_ALL, nullptr}});
        const VkDescriptorSet set = One(Pool(1, {{type, 5}}), layout);
        const auto* object = reinterpret_cast<const Core::DescriptorSet*>(set);
        // Takes a snapshot of the whole set memory rather than of single records, so a stray store
        // anywhere in the set shows up in the comparisons.
        const auto bytes = [object] {
            return std::vector<uint8_t>(object->GetCpuAddress(), object->GetCpuAddress() + object->GetMemorySize());
        };
        const std::vector<uint8_t> blank = bytes();
        // (binding, element) of each of the five; (0, 2) is binding 1's first.
        const uint32_t at[5][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}};
        for (uint32_t i = 0; i < 5; ++i) {
            const VkWriteDescriptorSet one{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, at[i][0], at[i][1],
                                           1, type, nullptr, &infos[i], nullptr};
            KREL_LOADER_FN(vkUpdateDescriptorSets)(m_device, 1, &one, 0, nullptr);
        }
        const std::vector<uint8_t> singles = bytes();
        // Guards the equalities that follow, which would also hold if no write stored anything.
        EXPECT_NE(singles, blank);
        // The third write named element 2 of a binding with two elements, so its buffer offset of
        // 256 has to turn up in element 0 of binding 1.
        EXPECT_EQ(Load64(Record(set, type, 1, 0)), address + 256);
        // Past the last binding: nothing is stored.
        const VkWriteDescriptorSet past{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 1, 3, 1, type,
                                        nullptr, &infos[0], nullptr};
        // Binding 1 has elements 0 to 2 and no binding comes after it. The write uses a real
        // buffer range, so a store in the wrong place would change the snapshot.
        KREL_LOADER_FN(vkUpdateDescriptorSets)(m_device, 1, &past, 0, nullptr);
        EXPECT_EQ(bytes(), singles);
        // One write of five descriptors starts at (0, 0) and fills two elements of binding 0 and
        // three of binding 1, the same places as the five single writes.
        const VkWriteDescriptorSet longer{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 0, 0, 5, type,
                                          nullptr, infos, nullptr};
        KREL_LOADER_FN(vkUpdateDescriptorSets)(m_device, 1, &longer, 0, nullptr);
        EXPECT_EQ(bytes(), singles);
    }
}

// Sends the three bad writes alone first and then with a good one behind them, which separates
// being skipped from ending the whole call.
TEST_F(DescriptorLoaderTest, WritesThatFailTheirCheckAreSkippedAndTheRestApply)
{
    const VkDescriptorSetLayout layout =
        Layout({{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_ALL, nullptr},
                {1, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 16, VK_SHADER_STAGE_ALL, nullptr}});
    VkDescriptorPoolInlineUniformBlockCreateInfo inlineInfo{
        VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_INLINE_UNIFORM_BLOCK_CREATE_INFO, nullptr, 1};
    const VkDescriptorSet set = One(
        Pool(1, {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}, {VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 16}}, &inlineInfo),
        layout);
    VkDeviceAddress address = 0;
    const VkBuffer buffer = Buffer(address);
    const VkDescriptorBufferInfo info{buffer, 0, 64};
    const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The block offers 8 bytes while its write asks for 16. The data starts with a nonzero byte,
    // so even a partial store would show in the check of the block.
    VkWriteDescriptorSetInlineUniformBlock shortBlock{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_INLINE_UNIFORM_BLOCK,
                                                      nullptr, 8, bytes};
    VkWriteDescriptorSet writes[4] = {
        // another sType: skipped
        {VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET, nullptr, set, 0, 0, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr,
         &info, nullptr},
        // data size differs from the count: skipped
        {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, &shortBlock, set, 1, 0, 16, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK,
         nullptr, nullptr, nullptr},
        // acceleration structures: skipped
        {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 0, 0, 1,
         VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, nullptr, &info, nullptr},
        {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 0, 0, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr,
         &info, nullptr},
    };
    const auto* object = reinterpret_cast<const Core::DescriptorSet*>(set);
    // An inline block keeps its data in the set's own memory, so its place comes from a separate
    // query and not from Record.
    const uint32_t blockOffset = object->GetLayout()->GetBindingInlineUniformBlockoffset(1, 0);
    // Only the first three writes are passed here, and both bindings must stay zero.
    KREL_LOADER_FN(vkUpdateDescriptorSets)(m_device, 3, writes, 0, nullptr);
    EXPECT_EQ(Load64(Record(set, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 0, 0)), 0u);
    EXPECT_EQ(Load64(object->GetCpuAddress() + blockOffset), 0u);
    // The same array with the good write added: the skipped entries before it must not keep it
    // from being applied.
    KREL_LOADER_FN(vkUpdateDescriptorSets)(m_device, 4, writes, 0, nullptr);
    EXPECT_EQ(Load64(Record(set, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 0, 0)), address);
}

// The application's data is laid out with a leading gap and a stride wider than the descriptor
// info, so wrong offset arithmetic reads filler instead of a valid element.
TEST_F(DescriptorLoaderTest, ATemplateReadsEachElementAtOffsetPlusStride)
{
    const VkDescriptorSetLayout layout =
        Layout({{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 3, VK_SHADER_STAGE_ALL, nullptr}});
    const VkDescriptorSet set = One(Pool(1, {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 3}}), layout);
    VkDeviceAddress address = 0;
    const VkBuffer buffer = Buffer(address);
    // The elements start at bytes 16, 56 and 96. What is not overwritten below stays 0xEE.
    std::vector<uint8_t> data(16 + 40 * 3, 0xEE);
    for (uint32_t i = 0; i < 3; ++i) {
        // Each element names another buffer offset, 64, 128 and 192, so elements read in the wrong
        // order are noticed too.
        const VkDescriptorBufferInfo info{buffer, 64 * (i + 1), 32};
        std::memcpy(data.data() + 16 + 40 * i, &info, sizeof(info));
    }
    // In order: binding, first element, count, type, offset of the first element and stride. The
    // last two must agree with the layout of the data above.
    const VkDescriptorUpdateTemplateEntry entry{0, 0, 3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 16, 40};
    VkDescriptorUpdateTemplateCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO;
    info.descriptorUpdateEntryCount = 1;
    info.pDescriptorUpdateEntries = &entry;
    info.templateType = VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_DESCRIPTOR_SET;
    info.descriptorSetLayout = layout;
    CountingAllocator counted;
    VkDescriptorUpdateTemplate update = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateDescriptorUpdateTemplate)(m_device, &info, &counted.callbacks, &update),
              VK_SUCCESS);
    KREL_LOADER_FN(vkUpdateDescriptorSetWithTemplate)(m_device, set, update, data.data());
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Load64(Record(set, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 0, i)), address + 64 * (i + 1)) << i;
    }
    // Destroyed with the callbacks it was created with. The live count below then shows that both
    // the template and its entries were returned.
    KREL_LOADER_FN(vkDestroyDescriptorUpdateTemplate)(m_device, update, &counted.callbacks);
    EXPECT_EQ(counted.Live(), 0);
}

// One update call carries the write and the copies. Vulkan carries out the writes first, so the
// copy already sees the descriptor written to the source set.
TEST_F(DescriptorLoaderTest, CopiesReachTheDestinationSet)
{
    const VkDescriptorSetLayout layout =
        Layout({{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_ALL, nullptr},
                {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_ALL, nullptr}});
    const VkDescriptorPool pool = Pool(2, {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 4}});
    const VkDescriptorSet src = One(pool, layout);
    const VkDescriptorSet dst = One(pool, layout);
    VkDeviceAddress address = 0;
    const VkBuffer buffer = Buffer(address);
    const VkDescriptorBufferInfo info{buffer, 0, 64};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, src, 0, 0, 1,
                               VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, nullptr, &info, nullptr};
    // The good copy goes from binding 0 to binding 1, so that a value tied to the source binding
    // would be wrong at the destination.
    const VkCopyDescriptorSet copies[2] = {
        {VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET, nullptr, src, 0, 0, dst, 1, 0, 1},
        // a null source set: skipped
        {VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET, nullptr, VK_NULL_HANDLE, 0, 0, dst, 0, 0, 1},
    };
    KREL_LOADER_FN(vkUpdateDescriptorSets)(m_device, 1, &write, 2, copies);
    const uint8_t* copied = Record(dst, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, 0);
    EXPECT_EQ(Load64(copied), address);
    // The byte must be 3. With the index 0 of the first dynamic binding the same expression gives
    // 1, so a plain copy of the source bytes would fail here.
    EXPECT_EQ(copied[12], 0x01 | (1 << 1));  // the destination binding's dynamic index
    // The destination of the skipped copy is still empty.
    EXPECT_EQ(Load64(Record(dst, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 0, 0)), 0u);
}

// Vulkan lets a set layout be destroyed while sets allocated from it are
// still bound, copied from and freed: each set keeps its layout until it
// is freed, and the layout's memory goes with the last of them.
TEST_F(DescriptorLoaderTest, SetsOutliveTheLayoutTheyWereAllocatedFrom)
{
    // Only the layout that is destroyed early uses these callbacks, so the live count follows that
    // layout alone.
    CountingAllocator counted;
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 2, VK_SHADER_STAGE_ALL,
                                               nullptr};
    const VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0,
                                                     1, &binding};
    VkDescriptorSetLayout early = VK_NULL_HANDLE;
    // Created without the Layout helper, because the test destroys it itself and teardown must not
    // do so again.
    ASSERT_EQ(KREL_LOADER_FN(vkCreateDescriptorSetLayout)(m_device, &layoutInfo, &counted.callbacks, &early),
              VK_SUCCESS);
    const VkDescriptorSetLayout kept = Layout({binding});
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 4};
    // Sets are freed one at a time below, which Vulkan allows only with this flag, and the Pool
    // helper does not set it.
    const VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr,
                                              VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT, 2, 1, &size};
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateDescriptorPool)(m_device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    // Listed so that TearDownObjects destroys it. It was created with null callbacks, and
    // m_objectCallbacks is null in this test as well.
    m_pools.push_back(pool);
    VkDescriptorSet src = One(pool, early);
    const VkDescriptorSet dst = One(pool, kept);
    VkDeviceAddress address = 0;
    const VkBuffer buffer = Buffer(address);
    const VkDescriptorBufferInfo infos[2] = {{buffer, 0, 64}, {buffer, 256, 64}};
    const VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, src, 0, 0, 2,
                                     VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, nullptr, infos, nullptr};
    KREL_LOADER_FN(vkUpdateDescriptorSets)(m_device, 1, &write, 0, nullptr);
    const VkPipelineLayoutCreateInfo pipelineInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1,
                                                  &early, 0, nullptr};
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    // The pipeline layout is made while the set layout still exists, since creation takes the live
    // handle. The bind after the destroy then goes through it.
    ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &pipelineInfo, nullptr, &pipelineLayout),
              VK_SUCCESS);

    // This is the turning point of the test: from here on the application's handle is gone and the
    // source set has to manage with the layout it keeps.
    KREL_LOADER_FN(vkDestroyDescriptorSetLayout)(m_device, early, &counted.callbacks);
    EXPECT_GT(counted.Live(), 0) << "the set still holds its layout";

    const VkCopyDescriptorSet copy{VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET, nullptr, src, 0, 0, dst, 0, 0, 2};
    // Copying needs the source set's layout to find its records, so this would read freed memory
    // if the set did not hold on to it.
    KREL_LOADER_FN(vkUpdateDescriptorSets)(m_device, 0, nullptr, 1, &copy);
    EXPECT_EQ(Load64(Record(dst, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 0, 0)), address);
    EXPECT_EQ(Load64(Record(dst, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 0, 1)), address + 256);

    const VkCommandPoolCreateInfo commandPoolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    VkCommandPool commandPool = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &commandPoolInfo, nullptr, &commandPool), VK_SUCCESS);
    const VkCommandBufferAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr,
                                                   commandPool, VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkAllocateCommandBuffers)(m_device, &allocateInfo, &commandBuffer), VK_SUCCESS);
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
    ASSERT_EQ(KREL_LOADER_FN(vkBeginCommandBuffer)(commandBuffer, &begin), VK_SUCCESS);
    // A dynamic binding takes one offset per descriptor, and this one has two.
    const uint32_t offsets[2] = {0, 0};
    for (VkPipelineBindPoint point : {VK_PIPELINE_BIND_POINT_GRAPHICS, VK_PIPELINE_BIND_POINT_COMPUTE}) {
        KREL_LOADER_FN(vkCmdBindDescriptorSets)(commandBuffer, point, pipelineLayout, 0, 1, &src, 2, offsets);
    }
    EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(commandBuffer), VK_SUCCESS);
    // The command buffer that bound the set goes before the set is freed, so no recording refers
    // to it any more.
    KREL_LOADER_FN(vkDestroyCommandPool)(m_device, commandPool, nullptr);
    // With the pipeline layout gone too, the set is the only object left that could still hold the
    // early layout.
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, pipelineLayout, nullptr);

    // The live count was above zero after the destroy and must drop to zero here, which pins the
    // release to this free and not to the destruction of the pool in teardown.
    EXPECT_EQ(KREL_LOADER_FN(vkFreeDescriptorSets)(m_device, pool, 1, &src), VK_SUCCESS);
    EXPECT_EQ(counted.Live(), 0) << "the last set gave the layout back";
}

// Asks whether layouts would be supported without creating them. The table covers both sides of
// the descriptor limit and the rules for the variable count.
TEST_F(DescriptorLoaderTest, LayoutSupportCountsDescriptorsAndTheLastVariableBinding)
{
    auto support = KREL_LOADER_FN(vkGetDescriptorSetLayoutSupport);
    const uint32_t variableFlag = VK_DESCRIPTOR_BINDING_VARIABLE_DESCRIPTOR_COUNT_BIT;
    struct Case {
        const char* name;
        std::vector<VkDescriptorSetLayoutBinding> bindings;
        std::vector<uint32_t> flags;   // empty: no flags structure
        VkBool32 supported;
        uint32_t maxVariable;          // 0xFFFFFFFF: left as the test set it
    };
    // The first case adds up to 499999 + 1 = 500000, because an inline block counts as one
    // descriptor whatever its size; counted in bytes it would reach 504095 and be refused. In the
    // later cases a variable binding reports its declared count, 9, only when it is the last one.
    // A last binding declared with count 0 reports 1, or 4 for an inline block.
    const Case cases[] = {
        {"500000 descriptors", {{0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 499999, 0, nullptr},
                                {1, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 4096, 0, nullptr}}, {}, VK_TRUE, 0},
        {"500001 descriptors", {{0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 500001, 0, nullptr}}, {}, VK_FALSE,
         0xFFFFFFFF},
        {"variable binding last", {{0, VK_DESCRIPTOR_TYPE_SAMPLER, 2, 0, nullptr},
                                   {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 9, 0, nullptr}}, {0, variableFlag},
         VK_TRUE, 9},
        {"variable binding not last", {{0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 9, 0, nullptr},
                                       {1, VK_DESCRIPTOR_TYPE_SAMPLER, 2, 0, nullptr}}, {variableFlag, 0},
         VK_TRUE, 0},
        {"last of count 0", {{0, VK_DESCRIPTOR_TYPE_SAMPLER, 0, 0, nullptr}}, {variableFlag}, VK_TRUE, 1},
        {"last inline block of count 0", {{0, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 0, 0, nullptr}},
         {variableFlag}, VK_TRUE, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkDescriptorSetLayoutBindingFlagsCreateInfo flags{
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO, nullptr,
            static_cast<uint32_t>(c.flags.size()), c.flags.data()};
        VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
                                             c.flags.empty() ? nullptr : &flags, 0,
                                             static_cast<uint32_t>(c.bindings.size()), c.bindings.data()};
        // The preset value shows whether the query wrote the field. For the refused layout it must
        // still be there.
        VkDescriptorSetVariableDescriptorCountLayoutSupport variable{
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_VARIABLE_DESCRIPTOR_COUNT_LAYOUT_SUPPORT, nullptr, 0xFFFFFFFF};
        // The preset 7 is neither VK_TRUE nor VK_FALSE, so an answer that was never written cannot
        // pass for one.
        VkDescriptorSetLayoutSupport out{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_SUPPORT, &variable, 7};
        support(m_device, &info, &out);
        EXPECT_EQ(out.supported, c.supported);
        EXPECT_EQ(variable.maxVariableDescriptorCount, c.maxVariable);
    }
}

// Makes one host allocation fail at a time and checks four things for each: the result, the
// untouched handle, the logged message and that the earlier allocations were given back.
TEST_F(DescriptorLoaderTest, CreationsThatRunOutOfHostMemoryLogAndLeaveNothing)
{
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_ALL, nullptr};
    const VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1,
                                                     &binding};
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4};
    const VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 2, 1, &size};
    // The stride of 24 is the size of a VkDescriptorBufferInfo: a 64-bit handle, an offset and a
    // range of eight bytes each.
    const VkDescriptorUpdateTemplateEntry entry{0, 0, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 0, 24};
    VkDescriptorUpdateTemplateCreateInfo templateInfo{};
    templateInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO;
    templateInfo.descriptorUpdateEntryCount = 1;
    templateInfo.pDescriptorUpdateEntries = &entry;
    CountingAllocator counted;
    // The failing number is tied to the order in which the driver allocates for that kind of
    // object. A change to that order, or an additional allocation, moves the numbers in the table.
    struct Case {
        const char* name;
        uint64_t failing;   // the request that fails, 1-based
        const char* message;
        std::function<VkResult(uint64_t&)> create;
    };
    // Each creation writes the handle it gets into out, as an application's
    // variable would receive it.
    const auto layout = [&](uint64_t& out) {
        VkDescriptorSetLayout h = reinterpret_cast<VkDescriptorSetLayout>(out);
        const VkResult r = KREL_LOADER_FN(vkCreateDescriptorSetLayout)(m_device, &layoutInfo, &counted.callbacks, &h);
        out = reinterpret_cast<uint64_t>(h);
        return r;
    };
    const auto pool = [&](uint64_t& out) {
        VkDescriptorPool h = reinterpret_cast<VkDescriptorPool>(out);
        const VkResult r = KREL_LOADER_FN(vkCreateDescriptorPool)(m_device, &poolInfo, &counted.callbacks, &h);
        out = reinterpret_cast<uint64_t>(h);
        return r;
    };
    const auto updateTemplate = [&](uint64_t& out) {
        VkDescriptorUpdateTemplate h = reinterpret_cast<VkDescriptorUpdateTemplate>(out);
        const VkResult r =
            KREL_LOADER_FN(vkCreateDescriptorUpdateTemplate)(m_device, &templateInfo, &counted.callbacks, &h);
        out = reinterpret_cast<uint64_t>(h);
        return r;
    };
    // The pool makes three requests: the record, the object and the slots. When the third fails,
    // the first two have succeeded and must both be released, which the live count checks.
    const Case cases[] = {
        {"layout record", 1, "alloc core setlayout create info failed.", layout},
        {"layout object", 2, "alloc setlayout object failed.", layout},
        {"pool record", 1, "alloc core pool create info failed.", pool},
        {"pool object", 2, "alloc pool object failed.", pool},
        {"pool slots", 3, "init pool object failed.", pool},
        {"template object", 1, "alloc template object failed.", updateTemplate},
        {"template entries", 2, "alloc template createinfo object failed.", updateTemplate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The number counts requests within one creation, so counting has to begin anew for each
        // case.
        counted.FailOnly(c.failing);
        uint64_t handle = 0xBAD;
        // The capture surrounds only the creation, so the text holds this case's message and not
        // one from an earlier case.
        testing::internal::CaptureStderr();
        const VkResult result = c.create(handle);
        const std::string log = testing::internal::GetCapturedStderr();
        // Failing is switched off before the checks, so that nothing after the creation is refused
        // memory.
        counted.FailNone();
        EXPECT_EQ(result, VK_ERROR_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(handle, 0xBADu) << "no handle is written";
        // The message only has to appear somewhere in the output, which leaves room for a prefix
        // or other lines.
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(counted.Live(), 0);
    }
}

// Image, sampler and Y'CbCr writes copy the bytes the real views and
// samplers built: the Tsharp of the view's aspect (one per plane for a
// multi-planar conversion), its 72-byte extra record, the storage
// descriptor with its 16-byte extra record, and the sampler's Ssharp.
class DescriptorImageLoaderTest : public DescriptorLoaderTest {
protected:
    void TearDown() override
    {
        // Each object goes before the one it was made from: views before images, buffer views
        // before the base class releases the buffers, samplers before their conversions.
        for (VkImageView view : m_views) {
            KREL_LOADER_FN(vkDestroyImageView)(m_device, view, nullptr);
        }
        for (VkImage image : m_images) {
            KREL_LOADER_FN(vkDestroyImage)(m_device, image, nullptr);
        }
        for (VkBufferView view : m_bufferViews) {
            KREL_LOADER_FN(vkDestroyBufferView)(m_device, view, nullptr);
        }
        // Called ahead of the samplers because layouts may have immutable samplers built in. The
        // base teardown calls it again, with the lists already empty.
        TearDownObjects();
        for (VkSampler sampler : m_samplers) {
            KREL_LOADER_FN(vkDestroySampler)(m_device, sampler, nullptr);
        }
        for (VkSamplerYcbcrConversion conversion : m_conversions) {
            KREL_LOADER_FN(vkDestroySamplerYcbcrConversion)(m_device, conversion, nullptr);
        }
        DescriptorLoaderTest::TearDown();
    }
    // Makes an image of 64 x 32 texels with memory of its own and a view of the same format over
    // it. The fixed extent is what the checks for 63 and 31 rely on. A multi-planar format needs
    // its conversion info passed as the chain.
    VkImageView View(VkFormat format, VkImageUsageFlags usage, const void* viewChain = nullptr)
    {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {64, 32, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        VkImage image = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateImage)(m_device, &info, nullptr, &image), VK_SUCCESS);
        m_images.push_back(image);
        VkMemoryRequirements requirements{};
        KREL_LOADER_FN(vkGetImageMemoryRequirements)(m_device, image, &requirements);
        VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, requirements.size,
                                      kHostVisibleType};
        VkDeviceMemory memory = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkAllocateMemory)(m_device, &allocate, nullptr, &memory), VK_SUCCESS);
        // The memory joins the base class's list, which is freed after the images are destroyed.
        m_memories.push_back(memory);
        // The memory is bound before the view is created, as Vulkan requires for an image that is
        // not sparse.
        EXPECT_EQ(KREL_LOADER_FN(vkBindImageMemory)(m_device, image, memory, 0), VK_SUCCESS);
        VkImageViewCreateInfo viewInfo{};
        viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        viewInfo.pNext = viewChain;
        viewInfo.image = image;
        viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
        viewInfo.format = format;
        viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateImageView)(m_device, &viewInfo, nullptr, &view), VK_SUCCESS);
        m_views.push_back(view);
        return view;
    }
    // Sets the same filter both ways and leaves the rest at zero, which means repeat in V and W,
    // no anisotropy and no comparison. One of the tests compares the resulting record bit for bit,
    // so a new setting here changes its expected word.
    VkSampler Sampler(VkFilter filter, const void* chain = nullptr)
    {
        VkSamplerCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        info.pNext = chain;
        info.magFilter = filter;
        info.minFilter = filter;
        info.addressModeU = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
        info.maxLod = VK_LOD_CLAMP_NONE;
        VkSampler sampler = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateSampler)(m_device, &info, nullptr, &sampler), VK_SUCCESS);
        m_samplers.push_back(sampler);
        return sampler;
    }
    // A set of one combined image-sampler binding whose immutable sampler
    // takes a conversion made by `create`, and the conversion's info for the
    // views the binding samples.
    struct ConvertedSet {
        VkSamplerYcbcrConversionInfo chained;
        VkSampler sampler;
        VkDescriptorSet set;
    };
    // Builds the chain from conversion to sampler to layout to set. The creation function is a
    // parameter so that both the core command and the extension's can be tried.
    ConvertedSet SetWithConversion(PFN_vkCreateSamplerYcbcrConversion create, VkFormat format,
                                   VkSamplerYcbcrModelConversion model, VkFilter filter, uint32_t planes)
    {
        const VkSamplerYcbcrConversion conversion = Conversion(create, format, model, filter);
        m_conversions.push_back(conversion);
        ConvertedSet out{
            {VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO, nullptr, conversion}, VK_NULL_HANDLE, VK_NULL_HANDLE};
        // The sampler reads the chained info only while it is being created, so returning the
        // structure by value afterwards does no harm.
        out.sampler = Sampler(filter, &out.chained);
        const VkDescriptorSetLayout layout =
            Layout({{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_ALL, &out.sampler}});
        // A multi-planar binding uses one pool descriptor for each plane, so the pool is sized by
        // planes although the layout declares a single descriptor.
        out.set = One(Pool(1, {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, planes}}), layout);
        return out;
    }
    // Covers bytes 256 to 1279 of a 4096-byte buffer, that is 256 texels of four bytes. The
    // nonzero start makes the offset part of what the record holds.
    VkBufferView TexelView(VkBufferUsageFlags usage)
    {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        BoundHostBuffer(4096, usage, buffer, memory);
        m_buffers.push_back(buffer);
        m_memories.push_back(memory);
        const VkBufferViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO, nullptr, 0, buffer,
                                              VK_FORMAT_R32_UINT, 256, 1024};
        VkBufferView view = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateBufferView)(m_device, &viewInfo, nullptr, &view), VK_SUCCESS);
        m_bufferViews.push_back(view);
        return view;
    }
    // Leaves its conversion info at the back of m_conversionInfos. A caller that needs it for a
    // view has to take it before the next call adds another.
    VkSampler YcbcrSampler(VkFormat format)
    {
        const VkSamplerYcbcrConversion conversion = Conversion(KREL_LOADER_FN(vkCreateSamplerYcbcrConversion), format,
                                                               VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_709,
                                                               VK_FILTER_LINEAR);
        m_conversions.push_back(conversion);
        m_conversionInfos.push_back(
            {VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO, nullptr, conversion});
        return Sampler(VK_FILTER_LINEAR, &m_conversionInfos.back());
    }
    // Finds the extra record that goes with an element. The set's variable descriptor count is
    // part of the calculation, so the place can differ between sets of one layout.
    static const uint8_t* Extra(VkDescriptorSet handle, VkDescriptorType type, uint32_t binding, uint32_t element)
    {
        const auto* set = reinterpret_cast<const Core::DescriptorSet*>(handle);
        return set->GetCpuAddress() + set->GetLayout()->GetBindingExtraMemoryOffset(
                                          type, binding, set->GetVariableDescriptorCount(), element);
    }
    // Copies the bytes into a vector, so that a failed comparison prints its contents and two
    // records can be compared by value.
    static std::vector<uint8_t> Bytes(const void* p, size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        return std::vector<uint8_t>(b, b + n);
    }

    std::vector<VkImage> m_images;
    std::vector<VkImageView> m_views;
    std::vector<VkSampler> m_samplers;
    std::vector<VkSamplerYcbcrConversion> m_conversions;
    // Chained into the samplers and views of each conversion; a deque keeps
    // their addresses.
    std::deque<VkSamplerYcbcrConversionInfo> m_conversionInfos;
    std::vector<VkBufferView> m_bufferViews;
};

// Writes three bindings in one call and compares each record in set memory with the one held by
// the view or sampler it came from.
TEST_F(DescriptorImageLoaderTest, WritesCopyTheViewsAndSamplersOwnRecords)
{
    const VkDescriptorSetLayout layout =
        Layout({{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_ALL, nullptr},
                {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_ALL, nullptr},
                {2, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_ALL, nullptr}});
    const VkDescriptorSet set = One(Pool(1, {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1},
                                             {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1},
                                             {VK_DESCRIPTOR_TYPE_SAMPLER, 1}}),
                                    layout);
    const VkImageView sampled = View(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT);
    const VkImageView storage = View(VK_FORMAT_R32_UINT, VK_IMAGE_USAGE_STORAGE_BIT);
    const VkSampler linear = Sampler(VK_FILTER_LINEAR);
    // A second sampler with another filter, so that the separate binding and the sampler half of
    // the combined one cannot be mixed up unnoticed.
    const VkSampler nearest = Sampler(VK_FILTER_NEAREST);
    const VkDescriptorImageInfo combined{linear, sampled, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkDescriptorImageInfo image{VK_NULL_HANDLE, storage, VK_IMAGE_LAYOUT_GENERAL};
    const VkDescriptorImageInfo alone{nearest, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    const VkWriteDescriptorSet writes[3] = {
        {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 0, 0, 1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
         &combined, nullptr, nullptr},
        {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 1, 0, 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, &image,
         nullptr, nullptr},
        {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 2, 0, 1, VK_DESCRIPTOR_TYPE_SAMPLER, &alone, nullptr,
         nullptr},
    };
    KREL_LOADER_FN(vkUpdateDescriptorSets)(m_device, 3, writes, 0, nullptr);

    const auto* view = Core::ApiObjectCast<Core::ImageView*>(sampled);
    ASSERT_NE(view->GetExtraAddressByAspect(), nullptr);
    const std::vector<uint8_t> tsharp = Bytes(view->GetAddressByAspect()->descriptor, 32);
    // If the view had only the null descriptor, the comparison after this one could pass without a
    // real record being copied.
    EXPECT_NE(tsharp, Bytes(Core::NullDescriptorTexture::Get()->descriptor, 32)) << "a real view's Tsharp";
    EXPECT_EQ(Bytes(Record(set, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 0, 0), 32), tsharp);
    const uint8_t* extra = Extra(set, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 0, 0);
    // The whole record is compared with its source first. The two values after it are known from
    // the 64 x 32 image, so a source that is wrong itself is caught as well.
    EXPECT_EQ(Bytes(extra, 72), Bytes(view->GetExtraAddressByAspect(), 72));
    EXPECT_EQ(Load32(extra), 63u) << "width minus one";
    EXPECT_EQ(Load32(extra + 4), 31u) << "height minus one";

    const auto* set0 = reinterpret_cast<const Core::DescriptorSet*>(set);
    // A combined binding is stored in two halves. The image half is found under the combined type,
    // and the sampler half under the sampler type at an index of its own.
    const uint32_t separate = set0->GetLayout()->GetCombineSeparateBindingIndex(0);
    // Fatal because the index goes straight into the offset calculation below.
    ASSERT_NE(separate, Core::NO_INDEX);
    const std::vector<uint8_t> ssharp = Bytes(Core::ApiObjectCast<Core::Sampler*>(linear)->GetAddress(), 16);
    EXPECT_EQ(Bytes(Record(set, VK_DESCRIPTOR_TYPE_SAMPLER, separate, 0), 16), ssharp);
    const std::vector<uint8_t> other = Bytes(Core::ApiObjectCast<Core::Sampler*>(nearest)->GetAddress(), 16);
    // The two samplers must differ in their bytes, or the check that follows could not tell them
    // apart.
    EXPECT_NE(other, ssharp);
    EXPECT_EQ(Bytes(Record(set, VK_DESCRIPTOR_TYPE_SAMPLER, 2, 0), 16), other);

    const auto* storageView = Core::ApiObjectCast<Core::ImageView*>(storage);
    EXPECT_EQ(Bytes(Record(set, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, 0), 32),
              Bytes(storageView->GetImageDescAddress(), 32));
    const uint8_t* storageExtra = Extra(set, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, 0);
    EXPECT_EQ(Bytes(storageExtra, 16), Bytes(storageView->GetImageDescExtraAddress(), 16));
    EXPECT_EQ(Load32(storageExtra), 63u);
    EXPECT_EQ(Load32(storageExtra + 4), 31u);
    // Besides the records, the set remembers which image each binding refers to.
    EXPECT_EQ(set0->GetBindingImage(0), view->GetImage());
    EXPECT_EQ(set0->GetBindingImage(1), storageView->GetImage());
}

// The records a write puts into set memory hold the values their layouts
// fix: a sampled 2D view of 64 x 32 texels, a linear sampler with mirrored
// U addressing and no comparison, and a texel buffer of 20,000 four-byte
// texels whose count spreads over the width and height fields.
TEST_F(DescriptorImageLoaderTest, WrittenRecordsHoldTheTabledBytes)
{
    const VkDescriptorSetLayout layout =
        Layout({{0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_ALL, nullptr},
                {1, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_ALL, nullptr},
                {2, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1, VK_SHADER_STAGE_ALL, nullptr}});
    const VkDescriptorSet set = One(Pool(1, {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1},
                                             {VK_DESCRIPTOR_TYPE_SAMPLER, 1},
                                             {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1}}),
                                    layout);
    const VkImageView sampled = View(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT);
    const VkSampler sampler = Sampler(VK_FILTER_LINEAR);
    // 20,000 texels are more than 14 bits can count, since 2^14 is 16384. That is why this size
    // was needed to reach the second field.
    constexpr VkDeviceSize TEXEL_BYTES = 20000 * 4;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    BoundHostBuffer(TEXEL_BYTES, VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT, buffer, memory);
    m_buffers.push_back(buffer);
    m_memories.push_back(memory);
    const VkBufferViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO, nullptr, 0, buffer,
                                          VK_FORMAT_R32_UINT, 0, TEXEL_BYTES};
    VkBufferView texels = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateBufferView)(m_device, &viewInfo, nullptr, &texels), VK_SUCCESS);
    m_bufferViews.push_back(texels);
    const VkDescriptorImageInfo image{VK_NULL_HANDLE, sampled, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkDescriptorImageInfo alone{sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    const VkWriteDescriptorSet writes[3] = {
        {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 0, 0, 1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, &image,
         nullptr, nullptr},
        {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 1, 0, 1, VK_DESCRIPTOR_TYPE_SAMPLER, &alone, nullptr,
         nullptr},
        {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 2, 0, 1, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER,
         nullptr, nullptr, &texels},
    };
    KREL_LOADER_FN(vkUpdateDescriptorSets)(m_device, 3, writes, 0, nullptr);

    const uint8_t* tsharp = Record(set, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 0, 0);
    // Each row names a bit position counted from the start of the record, a width in bits and the
    // value expected there. The size fields hold the size minus one, so 64 x 32 gives 63 and 31.
    const struct {
        const char* field;
        unsigned bit;
        unsigned width;
        uint64_t value;
    } texture[] = {
        {"ViewType 2D", 64, 3, 1},
        {"ViewFormat", 67, 8, Core::FormatQuery::GetViewFormat(VK_FORMAT_R8G8B8A8_UNORM)},
        {"Width - 1", 80, 14, 63},
        {"Height - 1", 94, 14, 31},
        {"NullTexture", 126, 1, 0},
        {"DefaultCompSwiz", 127, 1, 1},
        {"RoundMode", 167, 1, 1},
    };
    for (const auto& f : texture) {
        EXPECT_EQ(DescLayout::GetBits(tsharp, f.bit, f.width), f.value) << f.field;
    }
    // Linear filters, mirrored repeat in U, "always" without comparison,
    // the largest level of detail for an unclamped maximum, seamless cube
    // filtering; bytes 8 to 15 of the slot hold nothing.
    const uint8_t* ssharp = Record(set, VK_DESCRIPTOR_TYPE_SAMPLER, 1, 0);
    // The sampler is created with compareOp left at zero, which is VK_COMPARE_OP_NEVER, yet the
    // record must hold 7. With comparison disabled the driver does not pass the application's
    // value on.
    const uint64_t word = 0x1 | 0x2 | 1ULL << 4 | 7ULL << 15 | 896ULL << 32 | 1ULL << 59;
    // The whole word is compared in one go, so a bit set in a field not named above fails the test
    // too.
    EXPECT_EQ(DescLayout::GetBits(ssharp, 0, 64), word);
    EXPECT_EQ(DescLayout::GetBits(ssharp, 64, 64), 0u);
    const uint8_t* texel = Record(set, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 2, 0);
    EXPECT_EQ(DescLayout::GetBits(texel, 64, 3), 4u) << "ViewType texel buffer";
    // The last texel is 19999 = 1 * 16384 + 3615, so the width field takes 3615 and the height
    // field takes 1.
    EXPECT_EQ(DescLayout::GetBits(texel, 80, 14), 3615u) << "Width - 1";
    EXPECT_EQ(DescLayout::GetBits(texel, 94, 14), 1u) << "Height - 1";
    // The two 14-bit fields are adjacent, so read as one number from bit 80 they give back 19999 =
    // 0x4E1F. This also shows that the four bits above them are clear.
    EXPECT_EQ(DescLayout::GetBits(texel, 80, 32), 0x4E1Fu);
    EXPECT_EQ(DescLayout::GetBits(texel, 167, 1), 1u) << "RoundMode";
}

// The sampler Y'CbCr conversion extension through the loader: its feature
// and format query answer, and its commands make a conversion that a
// sampler, a set layout and a view take, and destroy one.
TEST_F(DescriptorImageLoaderTest, TheConversionExtensionsCommandsMakeAConversionSamplersAndViewsTake)
{
    VkPhysicalDeviceSamplerYcbcrConversionFeatures feature{};
    feature.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLER_YCBCR_CONVERSION_FEATURES;
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &feature, {}};
    // The feature and the format query belong to the physical device, so they are reached through
    // the instance and not through the device's function table.
    InstanceFn<PFN_vkGetPhysicalDeviceFeatures2>("vkGetPhysicalDeviceFeatures2")(m_gpu, &features);
    EXPECT_EQ(feature.samplerYcbcrConversion, VK_TRUE);
    VkSamplerYcbcrConversionImageFormatProperties planes{};
    planes.sType = VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_IMAGE_FORMAT_PROPERTIES;
    VkImageFormatProperties2 properties{VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2, &planes, {}};
    const VkPhysicalDeviceImageFormatInfo2 query{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2,
                                                 nullptr,
                                                 VK_FORMAT_G8_B8R8_2PLANE_420_UNORM,
                                                 VK_IMAGE_TYPE_2D,
                                                 VK_IMAGE_TILING_OPTIMAL,
                                                 VK_IMAGE_USAGE_SAMPLED_BIT,
                                                 0};
    ASSERT_EQ(InstanceFn<PFN_vkGetPhysicalDeviceImageFormatProperties2>("vkGetPhysicalDeviceImageFormatProperties2")(
                  m_gpu, &query, &properties),
              VK_SUCCESS);
    // This is the number of pool descriptors one combined descriptor of the format uses, and the
    // set made below passes the same 2 as its plane count.
    EXPECT_EQ(planes.combinedImageSamplerDescriptorCount, 2u);

    const auto create = KREL_LOADER_FN(vkCreateSamplerYcbcrConversionKHR);
    const ConvertedSet converted = SetWithConversion(create, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM,
                                                     VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_601, VK_FILTER_NEAREST, 2);
    const auto* set = reinterpret_cast<const Core::DescriptorSet*>(converted.set);
    // The layout learns the number of planes from the immutable sampler's conversion, since the
    // binding itself declares one descriptor.
    EXPECT_EQ(set->GetLayout()->GetBindingPlaneCount(0), 2u);
    // The view has to be made with the same conversion as the sampler, so it takes the info the
    // helper returned.
    EXPECT_NE(View(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT, &converted.chained),
              VK_NULL_HANDLE);

    // A second conversion, destroyed by the extension's own command.
    const VkSamplerYcbcrConversion second = Conversion(create, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM,
                                                       VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_601, VK_FILTER_NEAREST);
    ASSERT_NE(second, VK_NULL_HANDLE);
    EXPECT_NE(second, converted.chained.conversion);
    KREL_LOADER_FN(vkDestroySamplerYcbcrConversionKHR)(m_device, second, nullptr);
}

// Three planes need three records in the slot of one descriptor. The test checks where each lands
// and that the shared extra record is repeated for each plane.
TEST_F(DescriptorImageLoaderTest, AThreePlaneConversionTakesEachPlanesTsharpAndTheViewsExtraRecord)
{
    const ConvertedSet converted =
        SetWithConversion(KREL_LOADER_FN(vkCreateSamplerYcbcrConversion), VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM,
                          VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_709, VK_FILTER_LINEAR, 3);
    const VkDescriptorSet set = converted.set;
    const auto* set0 = reinterpret_cast<const Core::DescriptorSet*>(set);
    ASSERT_EQ(set0->GetLayout()->GetBindingPlaneCount(0), 3u);
    const VkImageView yuv =
        View(VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT, &converted.chained);
    // The sampler is null because the layout's immutable sampler is the one that counts for this
    // binding.
    const VkDescriptorImageInfo info{VK_NULL_HANDLE, yuv, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 0, 0, 1,
                                    VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &info, nullptr, nullptr};
    KREL_LOADER_FN(vkUpdateDescriptorSets)(m_device, 1, &write, 0, nullptr);

    const auto* view = Core::ApiObjectCast<Core::ImageView*>(yuv);
    const uint8_t* slot = Record(set, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 0, 0);
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const std::vector<uint8_t> plane = Bytes(view->GetAddressByPlaneIndex(k)->descriptor, 32);
        // An all-zero plane record would match an unwritten slot, so it is ruled out before the
        // comparison.
        EXPECT_NE(plane, std::vector<uint8_t>(32, 0)) << "each plane has a Tsharp of its own";
        // The planes lie 32 bytes apart, at 0, 32 and 64 from the start of the slot.
        EXPECT_EQ(Bytes(slot + 32 * k, 32), plane);
    }
    // Two planes with equal bytes would hide a driver that stores the first plane three times.
    EXPECT_NE(Bytes(slot, 32), Bytes(slot + 32, 32));
    ASSERT_NE(view->GetExtraAddressByAspect(), nullptr);
    const std::vector<uint8_t> extra = Bytes(view->GetExtraAddressByAspect(), 72);
    const uint8_t* extraSlot = Extra(set, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 0, 0);
    for (uint32_t k = 0; k < 3; ++k) {
        // The extra records lie 72 bytes apart, and each holds the view's one record, not a part
        // of it.
        EXPECT_EQ(Bytes(extraSlot + 72 * k, 72), extra) << k;
    }
    // The immutable sampler's Ssharp stays in the sampler half.
    const uint32_t separate = set0->GetLayout()->GetCombineSeparateBindingIndex(0);
    // The write named no sampler, so these bytes can only come from the immutable sampler given to
    // the layout.
    EXPECT_EQ(Bytes(Record(set, VK_DESCRIPTOR_TYPE_SAMPLER, separate, 0), 16),
              Bytes(Core::ApiObjectCast<Core::Sampler*>(converted.sampler)->GetAddress(), 16));
}

// A copy moves everything a write placed: copying every element of a
// written set into a fresh set of the same layout gives the bytes writing
// that set with the same descriptors gives, for every descriptor type, a
// multi-planar Y'CbCr binding's further planes and extra records included.
// Only the words in which fresh sets differ (each set's pointers to its own
// areas) are left out of the comparison, and neither may change.
TEST_F(DescriptorImageLoaderTest, ACopyOfAWrittenSetMatchesItByteForByte)
{
    VkDeviceAddress address = 0;
    const VkBuffer buffer = Buffer(address);
    const VkImageView sampled = View(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT);
    const VkImageView storage = View(VK_FORMAT_R32_UINT, VK_IMAGE_USAGE_STORAGE_BIT);
    const VkImageView input = View(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT);
    const VkSampler linear = Sampler(VK_FILTER_LINEAR);
    const VkBufferView uniformTexel = TexelView(VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT);
    const VkBufferView storageTexel = TexelView(VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT);
    const VkSampler twoPlane = YcbcrSampler(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM);
    // The chain is read from the back of the list, so this view must be made before the next
    // conversion is added.
    const VkImageView twoPlaneView =
        View(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT, &m_conversionInfos.back());
    const VkSampler threePlane = YcbcrSampler(VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM);
    const VkImageView threePlaneView =
        View(VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT, &m_conversionInfos.back());
    const VkSampler twoPlaneImmutable[2] = {twoPlane, twoPlane};
    const VkSampler threePlaneImmutable[2] = {threePlane, threePlane};

    // One descriptor type with what it needs. Fields that a type does not use stay null, and a
    // sampler array is given only where the layout needs immutable samplers.
    struct Case {
        const char* name;
        VkDescriptorType type;
        VkSampler sampler;
        VkImageView view;
        VkBufferView texel;
        const VkSampler* immutable;
    };
    const Case cases[] = {
        {"sampler", VK_DESCRIPTOR_TYPE_SAMPLER, linear, VK_NULL_HANDLE, VK_NULL_HANDLE, nullptr},
        {"combined image sampler", VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, linear, sampled, VK_NULL_HANDLE,
         nullptr},
        {"sampled image", VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_NULL_HANDLE, sampled, VK_NULL_HANDLE, nullptr},
        {"storage image", VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, storage, VK_NULL_HANDLE, nullptr},
        {"uniform texel buffer", VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, VK_NULL_HANDLE, VK_NULL_HANDLE,
         uniformTexel, nullptr},
        {"storage texel buffer", VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, VK_NULL_HANDLE, VK_NULL_HANDLE,
         storageTexel, nullptr},
        {"uniform buffer", VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
         nullptr},
        {"storage buffer", VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
         nullptr},
        {"dynamic uniform buffer", VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, VK_NULL_HANDLE, VK_NULL_HANDLE,
         VK_NULL_HANDLE, nullptr},
        {"dynamic storage buffer", VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, VK_NULL_HANDLE, VK_NULL_HANDLE,
         VK_NULL_HANDLE, nullptr},
        {"input attachment", VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, VK_NULL_HANDLE, input, VK_NULL_HANDLE, nullptr},
        {"inline uniform block", VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, VK_NULL_HANDLE, VK_NULL_HANDLE,
         VK_NULL_HANDLE, nullptr},
        {"two-plane Y'CbCr", VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, twoPlaneView, VK_NULL_HANDLE,
         twoPlaneImmutable},
        {"three-plane Y'CbCr", VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, threePlaneView,
         VK_NULL_HANDLE, threePlaneImmutable},
    };
    constexpr uint32_t kElements = 2;
    // An inline block counts bytes, not elements, so its count is kept apart and is a multiple of
    // four as Vulkan demands.
    constexpr uint32_t kInlineBytes = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool inlineBlock = c.type == VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK;
        const uint32_t count = inlineBlock ? kInlineBytes : kElements;
        const VkDescriptorSetLayout layout = Layout({{0, c.type, count, VK_SHADER_STAGE_ALL, c.immutable}});
        const VkDescriptorPoolInlineUniformBlockCreateInfo inlinePool{
            VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_INLINE_UNIFORM_BLOCK_CREATE_INFO, nullptr, 3};
        // Room for three sets of count elements with up to three planes each: 3 * 2 * 3 = 18
        // descriptors, or 144 bytes for the inline block. One size then serves each case in the
        // table.
        const VkDescriptorPool pool = Pool(3, {{c.type, 3 * count * 3}}, inlineBlock ? &inlinePool : nullptr);
        // The source is written and copied from, the second set is written directly as the model,
        // and the third receives only the copy.
        const VkDescriptorSet src = One(pool, layout);
        const VkDescriptorSet written = One(pool, layout);
        const VkDescriptorSet copied = One(pool, layout);
        ASSERT_NE(copied, VK_NULL_HANDLE);
        const auto memory = [](VkDescriptorSet set) {
            const auto* object = reinterpret_cast<const Core::DescriptorSet*>(set);
            return Bytes(object->GetCpuAddress(), object->GetMemorySize());
        };
        // Snapshots of the untouched sets. Where these two differ, the bytes belong to the set
        // itself and not to a descriptor.
        const std::vector<uint8_t> writtenBefore = memory(written);
        const std::vector<uint8_t> copiedBefore = memory(copied);
        // The loop below walks both sets with one index, so their sizes have to agree.
        ASSERT_EQ(writtenBefore.size(), copiedBefore.size());
        ASSERT_FALSE(writtenBefore.empty());

        const VkDescriptorImageInfo images[kElements] = {
            {c.sampler, c.view, VK_IMAGE_LAYOUT_GENERAL}, {c.sampler, c.view, VK_IMAGE_LAYOUT_GENERAL}};
        const VkDescriptorBufferInfo buffers[kElements] = {{buffer, 0, 64}, {buffer, 256, 128}};
        const VkBufferView texels[kElements] = {c.texel, c.texel};
        uint8_t bytes[kInlineBytes];
        for (uint32_t i = 0; i < kInlineBytes; ++i) {
            // Inline data with a different nonzero value in each byte, so that shifted or missing
            // bytes are noticed.
            bytes[i] = static_cast<uint8_t>(0x40 + i);
        }
        const VkWriteDescriptorSetInlineUniformBlock block{
            VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_INLINE_UNIFORM_BLOCK, nullptr, kInlineBytes, bytes};
        VkWriteDescriptorSet writes[2] = {};
        for (uint32_t i = 0; i < 2; ++i) {
            // All three info arrays are passed each time, and Vulkan reads only the one that
            // belongs to the descriptor type. The inline block takes its data from the chain
            // instead.
            writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, inlineBlock ? &block : nullptr, i == 0 ? src : written,
                         0, 0, count, c.type, images, buffers, texels};
        }
        KREL_LOADER_FN(vkUpdateDescriptorSets)(m_device, 2, writes, 0, nullptr);
        const VkCopyDescriptorSet copy{VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET, nullptr, src, 0, 0, copied, 0, 0, count};
        // The copy goes in a call of its own after the source has been written, and covers the
        // binding's full count.
        KREL_LOADER_FN(vkUpdateDescriptorSets)(m_device, 0, nullptr, 1, &copy);

        const std::vector<uint8_t> expected = memory(written);
        const std::vector<uint8_t> actual = memory(copied);
        // Without this a write and a copy that both did nothing would pass the comparison.
        EXPECT_NE(expected, writtenBefore) << "the write changed the set";
        size_t compared = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            // A set's pointers to its own areas must survive both operations: a copy that carried
            // over the source's pointers would leave the set referring to memory of another set.
            if (writtenBefore[i] != copiedBefore[i]) {
                EXPECT_EQ(expected[i], writtenBefore[i]) << "a set's own pointer at offset " << i;
                EXPECT_EQ(actual[i], copiedBefore[i]) << "a set's own pointer at offset " << i;
                continue;
            }
            ++compared;
            if (expected[i] != actual[i]) {
                ADD_FAILURE() << "first differing byte at offset " << i << " of " << expected.size();
                // One wrong record tends to differ in many bytes, so the first is reported and the
                // rest are left out.
                break;
            }
        }
        // Makes sure that leaving bytes out did not empty the test: more than half of the set must
        // really have been compared. An early stop at a difference can trip this check as well.
        EXPECT_GT(compared, expected.size() / 2);
    }
}

}  // namespace
