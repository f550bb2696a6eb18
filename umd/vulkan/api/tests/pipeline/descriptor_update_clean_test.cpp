// The CPU cache cleans of descriptor updates as an application's calls make
// them, on the emulated device.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/test_device.h"
#include "umd/basedev/base_memory.h"
#include "umd/vulkan/resource/descriptor_set.h"

namespace {

// A layout that may be updated while pending cleans at the update; one
// vkUpdateDescriptorSets call, or one template update, cleans each line
// its writes to a set share once, after storing them all, however the
// writes to its sets are interleaved, and each set only its own lines.
TEST(DescriptorUpdateClean, ACallCleansEachLineItsWritesShareOnce)
{
    // The instance, gpu and device start as null handles and are filled by the helper, which
    // reports its own failures. ASSERT_NO_FATAL_FAILURE is needed around it because a fatal
    // failure inside a helper returns only from the helper, and the test would otherwise go on
    // with null handles.
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(CreateEmulatedDevice(nullptr, instance, gpu, device));
    // For an inline uniform block the descriptor count is a size in bytes, so binding 1 holds 256
    // bytes. The furthest write below covers bytes 200 to 203 and stays inside it.
    const VkDescriptorSetLayoutBinding bindings[2] = {
        {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_ALL, nullptr},
        {1, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 256, VK_SHADER_STAGE_ALL, nullptr}};
    // The flag sits on binding 0, while the test writes binding 1 only. The clean time is asked of
    // the layout as a whole, so one such binding is enough to move the cleans of the other binding
    // to the update as well.
    const VkDescriptorBindingFlags flags[2] = {VK_DESCRIPTOR_BINDING_UPDATE_UNUSED_WHILE_PENDING_BIT, 0};
    const VkDescriptorSetLayoutBindingFlagsCreateInfo bindingFlags{
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO, nullptr, 2, flags};
    const VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
                                                     &bindingFlags, 0, 2, bindings};
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDescriptorSetLayout(device, &layoutInfo, nullptr, &layout), VK_SUCCESS);
    // Room for exactly two sets of this layout: one uniform buffer each, and 2 * 256 = 512 bytes
    // of inline data. Inline blocks also need their binding count, two here, in the chained
    // structure.
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2},
                                           {VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 512}};
    const VkDescriptorPoolInlineUniformBlockCreateInfo inlineBlocks{
        VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_INLINE_UNIFORM_BLOCK_CREATE_INFO, nullptr, 2};
    const VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, &inlineBlocks, 0, 2, 2,
                                              sizes};
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDescriptorPool(device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    const VkDescriptorSetLayout layouts[2] = {layout, layout};
    const VkDescriptorSetAllocateInfo allocInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 2,
                                                layouts};
    VkDescriptorSet sets[2] = {};
    ASSERT_EQ(vkAllocateDescriptorSets(device, &allocInfo, sets), VK_SUCCESS);
    // Syncs whatever creating the sets may have left to clean, so that the counts below start from
    // sets with nothing pending.
    for (VkDescriptorSet set : sets) {
        Core::ApiObjectCast<Core::DescriptorSet*>(set)->SyncDeviceMemory();
    }
    // The precondition of all the counts: a layout that cleaned at the bind would move the cleans
    // out of the update calls measured here.
    ASSERT_FALSE(Core::ApiObjectCast<Core::DescriptorSet*>(sets[0])->GetLayout()->CleansAtBind());

    const uint8_t bytes[4] = {1, 2, 3, 4};
    const VkWriteDescriptorSetInlineUniformBlock blocks{
        VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_INLINE_UNIFORM_BLOCK, nullptr, sizeof(bytes), bytes};
    // Bytes 0 and 8 of the block share a line, byte 200 lies on another.
    const auto write = [&](VkDescriptorSet set, uint32_t offset) {
        // For this descriptor type the array element is a byte offset into the block and the count
        // is a byte size. The data comes through the chained structure, which the returned writes
        // point to, so it has to outlive them.
        return VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, &blocks, set, 1, offset, sizeof(bytes),
                                    VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, nullptr, nullptr, nullptr};
    };
    const auto* first = Core::ApiObjectCast<Core::DescriptorSet*>(sets[0]);
    const uint64_t block = first->GetLayout()->GetBindingInlineUniformBlockoffset(1, 0);
    const uint64_t base = first->GetAddress() + block;
    // The expected counts hold only if the block lies suitably on the 64-byte lines. Bytes 0 to 11
    // have to fall on one line; with a base at a line start, byte 200 then lies on the fourth
    // line.
    ASSERT_EQ((base + 0) / 64, (base + 8 + sizeof(bytes) - 1) / 64) << "the block's first bytes share a line";
    ASSERT_NE((base + 8) / 64, (base + 200) / 64);

    struct Case {
        const char* name;
        std::vector<VkWriteDescriptorSet> writes;
        uint64_t lines;
    };
    // Each case gives the distinct lines its writes touch, counted per set. Set 0 at 0, 200 and 8
    // touches two lines; merging only neighbouring writes would give 3. Two sets written in turn
    // at 0 and 8 touch one line each, so 2, where a clean per write would give 4.
    const Case cases[] = {
        {"two writes on one line", {write(sets[0], 0), write(sets[0], 8)}, 1},
        {"a far write between them", {write(sets[0], 0), write(sets[0], 200), write(sets[0], 8)}, 2},
        {"another set's write between them", {write(sets[0], 0), write(sets[1], 0), write(sets[0], 8)}, 2},
        {"the sets' writes in turn", {write(sets[0], 0), write(sets[1], 0), write(sets[0], 8), write(sets[1], 8)}, 2},
        {"far writes to both sets", {write(sets[0], 0), write(sets[1], 200), write(sets[0], 200)}, 3},
        {"one write", {write(sets[0], 8)}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is running, so only the difference across the call is compared, and the
        // cases do not depend on one another's totals.
        const uint64_t before = Base::BaseMemory::LinesCleanedOnThisThread();
        vkUpdateDescriptorSets(device, static_cast<uint32_t>(c.writes.size()), c.writes.data(), 0, nullptr);
        EXPECT_EQ(Base::BaseMemory::LinesCleanedOnThisThread() - before, c.lines);
    }
    // A template's entries are one call too.
    const VkDescriptorUpdateTemplateEntry entries[2] = {
        {1, 0, sizeof(bytes), VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 0, 0},
        {1, 8, sizeof(bytes), VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 0, 0}};
    // For a template of the descriptor-set type the set layout decides how entries are read; the
    // bind point, pipeline layout and set number that follow it are ignored.
    const VkDescriptorUpdateTemplateCreateInfo templateInfo{
        VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO, nullptr, 0, 2, entries,
        VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_DESCRIPTOR_SET, layout, VK_PIPELINE_BIND_POINT_GRAPHICS, VK_NULL_HANDLE, 0};
    VkDescriptorUpdateTemplate update = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDescriptorUpdateTemplate(device, &templateInfo, nullptr, &update), VK_SUCCESS);
    const uint64_t atTemplate = Base::BaseMemory::LinesCleanedOnThisThread();
    // A template reads inline data straight from the given pointer, without the chained structure.
    // Both entries have source offset 0, so the same four bytes are stored at block bytes 0 and 8,
    // which share one line.
    vkUpdateDescriptorSetWithTemplate(device, sets[0], update, bytes);
    EXPECT_EQ(Base::BaseMemory::LinesCleanedOnThisThread() - atTemplate, 1u);
    vkDestroyDescriptorUpdateTemplate(device, update, nullptr);

    // Nothing is left for the bind.
    const uint64_t before = Base::BaseMemory::LinesCleanedOnThisThread();
    // This is the same sync as after the allocation. Had an update put off part of its cleaning,
    // the counter would move here.
    for (VkDescriptorSet set : sets) {
        Core::ApiObjectCast<Core::DescriptorSet*>(set)->SyncDeviceMemory();
    }
    EXPECT_EQ(Base::BaseMemory::LinesCleanedOnThisThread(), before);

    // Destroying the pool frees both sets with it, so they need no call of their own. The device
    // goes after its pool and layout, and the instance last.
    vkDestroyDescriptorPool(device, pool, nullptr);
    vkDestroyDescriptorSetLayout(device, layout, nullptr);
    vkDestroyDevice(device, nullptr);
    vkDestroyInstance(instance, nullptr);
}

}  // namespace
