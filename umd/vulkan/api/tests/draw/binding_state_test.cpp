// Dynamic state, descriptor sets, push constants and a compute-API
// dispatch's thread storage recorded into a command buffer on the emulated
// device, through the entry points' conversions or on pipeline layouts made
// as they make them, with dispatches: the exact fields written and the
// errors End reports.  The dynamic state's own value conversions are the
// pipeline folder's tests, what binding alone leaves in the command
// buffer's state the command buffers'.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "umd/vulkan/api/tests/dynamic_pipeline_layout.h"
#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/utils/core/bits.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/cmdbuf/dynamic_state.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/resource/descriptor_set_test_access.h"
#include "umd/vulkan/resource/format_query.h"

namespace {

// These bases are bit positions, not bytes: the tests add a field's bit offset and look for the
// sum in DescWrite::bit. 4096 is byte 512, so DYD + 416 is bit 32 of the eight bytes starting at
// byte 560.
constexpr uint32_t DYD = 4096;
constexpr uint32_t GRAPHICS_BINDLESS = 2048;
// The set base addresses start at the block's first bit and take 32 bits per set, so set 2 is at
// COMPUTE_BINDLESS + 64. The graphics block is laid out the same way for the sets used here.
constexpr uint32_t COMPUTE_BINDLESS = 6656;

using Core::DynamicState;

using BindingStateTest = RecordingTest;

// A layout of one binding of two dynamic uniform buffers: two dynamic
// offsets.
bool MakeTwoDynamicBuffers(Core::DescriptorSetLayout& layout, const Core::HostMemAllocator& host)
{
    // The array size of 2 makes the two dynamic offsets: GetDynCount counts array elements, not
    // bindings.
    const Core::DescriptorSetLayoutBindingInfo binding = {0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC, 2, 0,
                                                          nullptr};
    const Core::DescriptorSetLayoutCreateInfo info = {0, 1, &binding, nullptr};
    // A failed Init and a wrong count both give false, so a caller's ASSERT_TRUE stops before a
    // set is placed on an unusable layout.
    return layout.Init(&info, host) == EC_SUCCESS && layout.GetDynCount() == 2;
}

}  // namespace

// The line width is tried three ways: with no pipeline, with a pipeline whose width word is 0, and
// with one that has a width. Depth bias goes the other way round, set first and written in its
// scaled form when the pipeline is bound.
TEST_F(BindingStateTest, LineWidthBlendConstantsAndDepthBiasReachTheDynamicStateDescriptor)
{
    Core::CommandBufferInternal& impl = Impl();
    // No pipeline: the width as given.
    size_t before = Recorded().size();
    vkCmdSetLineWidth(m_cb, 3.0f);
    EXPECT_EQ(LastWrite(WritesSince(impl, before), DYD + 416)->value, F32ToU32(3.0f));

    Core::Pipeline& pipeline = GraphicsPipeline();
    // These bit numbers are not VkDynamicState values; there, 2 stands for the line width.
    pipeline.GetInfo().dynamicStateMask = (1u << 2) | (1u << 6) | (1u << 7);   // depth bias, blend constants, line width
    // A D16 format makes the scaling visible: the constant factor 1.0 given below has to arrive as
    // 256.0, which is 0x43800000.
    pipeline.GetInfo().subpass.depthStencilFormat = VK_FORMAT_D16_UNORM;
    pipeline.GetInfo().lineWidth = 0.0f;   // the application's state gave no width
    // The middle attachment has no format, so a writer that stopped at the first gap, or packed
    // the attachments together, would miss attachment 2 at its own place.
    pipeline.GetInfo().subpass.colorAttachmentCount = 3;
    pipeline.GetInfo().subpass.colorFormats = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED,
                                          VK_FORMAT_R16G16B16A16_SFLOAT};
    pipeline.GetInfo().primitiveType = 2;   // triangles
    // The command constants go to the attachments of the target being
    // rendered.
    Core::RenderTargetState& target = impl.GetRenderTargetState();
    // The target state is filled in by hand because the test begins no render pass. It repeats the
    // pipeline's three formats, and blend constants are converted per attachment from formats like
    // these.
    target.valid = true;
    target.colorAttachmentCount = 3;
    target.colorFormats[0] = VK_FORMAT_R8G8B8A8_UNORM;
    target.colorFormats[1] = VK_FORMAT_UNDEFINED;
    target.colorFormats[2] = VK_FORMAT_R16G16B16A16_SFLOAT;
    vkCmdSetDepthBias(m_cb, 1.0f, 0.0f, 0.0f);
    // The count is taken after vkCmdSetDepthBias, so the depth bias write found below has to come
    // from the bind, where the depth format is known.
    before = Recorded().size();
    impl.CommandAreaDirtyMask() = 0;
    vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, Handle(pipeline));
    std::vector<DescWrite> writes = WritesSince(impl, before);
    // Depth bias of a D16 pipeline: scaled by 256.
    EXPECT_EQ(LastWrite(writes, DYD + 512)->value, 0x43800000u);
    // The 3.0 set before the bind does not survive it: a width word of 0 makes the bind write 1.0.
    EXPECT_EQ(LastWrite(writes, DYD + 416)->value, F32ToU32(1.0f));   // the pipeline's width word is 0
    // The mask is compared through the one bit, so a bind may mark other areas as well.
    EXPECT_EQ(impl.CommandAreaDirtyMask() & Core::CommandAreaDirty::DYNAMIC_STATE, Core::CommandAreaDirty::DYNAMIC_STATE);

    before = Recorded().size();
    const float constants[4] = {0.5f, 1.0f, 0.0f, 1.0f};
    vkCmdSetBlendConstants(m_cb, constants);
    // Each attachment gets four 16-bit channels, the first constant lowest. For the 8-bit format
    // 1.0 becomes 0xFF00 and 0.5 half of that, 0x7F80; the half-float format takes the IEEE
    // patterns 0x3C00 and 0x3800.
    writes = WritesSince(impl, before);
    // Attachment 0 (8-bit) and 2 (half float); attachment 1 has no format.
    EXPECT_EQ(LastWrite(writes, DYD + 704)->value, 0x7F80ULL | 0xFF00ULL << 16 | 0ULL << 32 | 0xFF00ULL << 48);
    EXPECT_EQ(LastWrite(writes, DYD + 704)->width, 64u);
    // Attachments are 64 bits apart whether or not they have a format, so attachment 1's place
    // stays unwritten and attachment 2 is found at + 128.
    EXPECT_FALSE(LastWrite(writes, DYD + 704 + 64).has_value());
    EXPECT_EQ(LastWrite(writes, DYD + 704 + 128)->value, 0x3800ULL | 0x3C00ULL << 16 | 0ULL << 32 | 0x3C00ULL << 48);
    // The shaders' copy in the miscellaneous block (byte 1920 + 32).
    EXPECT_EQ(LastWrite(writes, (1920 + 32) * 8)->value, F32ToU32(0.5f) | static_cast<uint64_t>(F32ToU32(1.0f)) << 32);

    // A pipeline that has a line width: the dynamic width is written.
    Core::Pipeline wide(m_host);
    // The second pipeline shares the program and copies the info, dynamic mask included, so that
    // it differs in line width and variant alone.
    wide.SetProgram(pipeline.GetProgram());
    wide.GetInfo() = pipeline.GetInfo();
    wide.GetInfo().lineWidth = 2.0f;
    wide.GetInfo().variant = 1;
    vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, Handle(wide));
    // Counting again after the bind keeps the bind's own writes out; the 3.0 below must come from
    // the command and win over the pipeline's 2.0.
    before = Recorded().size();
    vkCmdSetLineWidth(m_cb, 3.0f);
    EXPECT_EQ(LastWrite(WritesSince(impl, before), DYD + 416)->value, F32ToU32(3.0f));
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// Viewport, scissor and depth bounds through the entry points: one group
// per command with exactly its fields, the clamping of the writers and the
// dirty bits of the areas they touch.
TEST_F(BindingStateTest, ViewportScissorAndDepthBoundsReachTheDynamicStateDescriptor)
{
    Core::CommandBufferInternal& impl = Impl();
    // Opened before the first count, so that whatever this records stays out of the groups, which
    // are asserted to be a single instruction.
    OpenFirstList();
    // Unlike WritesSince, this keeps the instruction boundaries, which the tests need to show that
    // a command makes one group.
    auto group = [&](size_t before) {
        const std::vector<Instruction> all = Recorded();
        return std::vector<Instruction>(all.begin() + static_cast<long>(before), all.end());
    };
    // The integer bounds are the viewport's edges clamped at 0, while the centre is left alone: x
    // -10 with width 100 stores 0 to 90 but a centre of 40. A negative height swaps the edges: y
    // 40.5 with height -30 spans 10.5 to 40.5 and stores 10 to 40. Swapped depths are sorted for
    // minZ and maxZ, and zOffset stays the viewport's minDepth, 0.8 in that case. An empty depth
    // range stores offset 0 and sets the bypass flag.
    struct ViewportCase {
        const char* what;
        VkViewport viewport;
        int32_t minX, minY, maxX, maxY;
        float minZ, maxZ, zOffset;
        uint32_t bypass;
    } viewports[] = {
        {"x below zero: MinX 0, centre unclamped", {-10.0f, 4.0f, 100.0f, 50.0f, 0.0f, 1.0f}, 0, 4, 90, 54, 0.0f, 1.0f,
         0.0f, 0},
        {"flipped", {0.0f, 40.5f, 16.0f, -30.0f, 0.8f, 0.2f}, 0, 10, 16, 40, 0.2f, 0.8f, 0.8f, 0},
        {"flipped above the top: clamped at 0", {0.0f, 5.0f, 16.0f, -10.0f, 0.0f, 1.0f}, 0, 0, 16, 5, 0.0f, 1.0f,
         0.0f, 0},
        {"empty depth range", {0.0f, 0.0f, 8.0f, 8.0f, 0.5f, 0.5f}, 0, 0, 8, 8, 0.5f, 0.5f, 0.0f, 1},
    };
    for (const ViewportCase& c : viewports) {
        SCOPED_TRACE(c.what);
        const size_t before = Recorded().size();
        impl.CommandAreaDirtyMask() = 0;
        vkCmdSetViewport(m_cb, 0, 1, &c.viewport);
        const std::vector<Instruction> recorded = group(before);
        ASSERT_EQ(recorded.size(), 1u);
        // The fixed size catches a field too many, which the lookups below would not notice, since
        // they ask for known positions.
        EXPECT_EQ(recorded[0].words.size(), 1u + 24u);
        const std::vector<DescWrite> w = DescWrites(recorded);
        const VkViewport& v = c.viewport;
        // Two neighbouring 32-bit fields travel in one 64-bit write, the lower one in the low
        // half. The pairs follow position rather than meaning, which is why the depth offset
        // shares a write with minX.
        EXPECT_EQ(LastWrite(w, DYD)->value, F32ToU32(v.x + v.width * 0.5f) |
                                                static_cast<uint64_t>(F32ToU32(v.y + v.height * 0.5f)) << 32);
        EXPECT_EQ(LastWrite(w, DYD + 64)->value,
                  F32ToU32(c.zOffset) | static_cast<uint64_t>(static_cast<uint32_t>(c.minX)) << 32);
        EXPECT_EQ(LastWrite(w, DYD + 128)->value, static_cast<uint32_t>(c.minY) |
                                                      static_cast<uint64_t>(static_cast<uint32_t>(c.maxX)) << 32);
        EXPECT_EQ(LastWrite(w, DYD + 192)->value,
                  static_cast<uint32_t>(c.maxY) | static_cast<uint64_t>(F32ToU32(c.minZ)) << 32);
        EXPECT_EQ(LastWrite(w, DYD + 256)->value, F32ToU32(c.maxZ));
        EXPECT_EQ(LastWrite(w, DYD + 608)->value, c.bypass);
        // Bit 15360 is byte 1920, the miscellaneous block. The half extents keep their sign, so
        // the flipped case with height -30 stores -15.
        EXPECT_EQ(LastWrite(w, 15360)->value,
                  F32ToU32(v.width * 0.5f) | static_cast<uint64_t>(F32ToU32(v.height * 0.5f)) << 32);
        // The depth scale: 1.0 for an empty range, else max - min, negative
        // when the ends are swapped.
        EXPECT_EQ(LastWrite(w, 15360 + 64)->value, F32ToU32(c.bypass != 0 ? 1.0f : v.maxDepth - v.minDepth));
        // Here the whole mask is compared: a viewport marks its own area and not DYNAMIC_STATE,
        // although most of its fields lie in that descriptor.
        EXPECT_EQ(impl.CommandAreaDirtyMask(), Core::CommandAreaDirty::VIEWPORT);
    }

    // Both corners are stored inclusive, x in the low 16 bits and y in the high ones: offset 16
    // with extent 64 ends at 16 + 64 - 1 = 79. The far corner is limited to 8191. A zero extent or
    // a negative offset is not clipped but stored as minimum (1, 1) and maximum (0, 0), a
    // rectangle that contains no pixel.
    struct ScissorCase {
        const char* what;
        VkRect2D rect;
        uint64_t min, max;   // the two stored words
    } scissors[] = {
        {"10000 x 10000 at the origin", {{0, 0}, {10000, 10000}}, 0, 8191u | 8191u << 16},
        {"zero extent", {{5, 5}, {0, 10}}, 1u | 1u << 16, 0},
        {"negative offset", {{-1, 0}, {10, 10}}, 1u | 1u << 16, 0},
        {"plain", {{16, 32}, {64, 8}}, 16u | 32u << 16, 79u | 39u << 16},
    };
    for (const ScissorCase& c : scissors) {
        SCOPED_TRACE(c.what);
        const size_t before = Recorded().size();
        impl.CommandAreaDirtyMask() = 0;
        vkCmdSetScissor(m_cb, 0, 1, &c.rect);
        const std::vector<Instruction> recorded = group(before);
        ASSERT_EQ(recorded.size(), 1u);
        const std::vector<DescWrite> w = DescWrites(recorded);
        // Two writes and no more: the minimum at + 288 and the maximum right behind it, 32 bits
        // on.
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0].bit, DYD + 288);
        EXPECT_EQ(w[0].width, 32u);
        EXPECT_EQ(w[0].value, c.min);
        EXPECT_EQ(w[1].bit, DYD + 320);
        EXPECT_EQ(w[1].value, c.max);
        EXPECT_EQ(impl.CommandAreaDirtyMask(), Core::CommandAreaDirty::DYNAMIC_STATE);
    }

    // Bounds are limited to 0 to 1, so -0.5 and 2.0 are stored as 0 and 1. A denormal and a NaN
    // both become 0.
    struct BoundsCase {
        float lo, hi;
        float storedLo, storedHi;
    } bounds[] = {{-0.5f, 2.0f, 0.0f, 1.0f}, {0.25f, 0.75f, 0.25f, 0.75f},
                  {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f}};
    for (const BoundsCase& c : bounds) {
        SCOPED_TRACE(std::to_string(c.lo) + " " + std::to_string(c.hi));
        const size_t before = Recorded().size();
        vkCmdSetDepthBounds(m_cb, c.lo, c.hi);
        const std::vector<DescWrite> w = DescWrites(group(before));
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].bit, DYD + 448);
        EXPECT_EQ(w[0].width, 64u);
        EXPECT_EQ(w[0].value, F32ToU32(c.storedLo) | static_cast<uint64_t>(F32ToU32(c.storedHi)) << 32);
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// A pipeline's prebuilt static state writes exactly the fields, in the
// same order and with the same values, that the vkCmdSet* commands write
// for the same state.
TEST_F(BindingStateTest, PrebuiltStaticStateMatchesTheCommands)
{
    Core::CommandBufferInternal& impl = Impl();
    // The inputs are picked to reach the special paths: x below zero, a flipped height, an empty
    // depth range, and a scissor whose y offset of 70000 does not fit in 16 bits. The expected
    // numbers are not spelled out; what counts is that both routes agree.
    const VkViewport viewport = {-3.0f, 40.0f, 64.0f, -32.0f, 0.5f, 0.5f};
    const VkRect2D scissor = {{2, 70000}, {9000, 4}};
    const VkExtent2D fragment = {2, 8};
    const VkFragmentShadingRateCombinerOpKHR ops[2] = {VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR,
                                                       VK_FRAGMENT_SHADING_RATE_COMBINER_OP_MAX_KHR};
    const size_t before = Recorded().size();
    // The four commands run in the same order as the four encoder calls below, because the fields
    // are compared index by index.
    vkCmdSetViewport(m_cb, 0, 1, &viewport);
    vkCmdSetScissor(m_cb, 0, 1, &scissor);
    vkCmdSetDepthBounds(m_cb, -0.5f, 2.0f);
    vkCmdSetFragmentShadingRateKHR(m_cb, &fragment, ops);
    const std::vector<DescWrite> recorded = WritesSince(impl, before);

    Utils::Vector<unsigned int> words(m_host);
    Core::CommandPayloads payloads(words);
    Core::PayloadEncoder<1, Core::CommandPayloads> e(&payloads);
    uint32_t dirty = 0;
    bool collapsed = false;
    const uint32_t opNumbers[2] = {ops[0], ops[1]};
    // One SetDesc group holds all four states here, whereas the commands open a group apiece.
    // DescWrites yields a flat list of fields, so the grouping does not affect the comparison.
    e.BeginSetDesc(0);
    DynamicState::SetViewport<false>(e, Core::Viewport{viewport.x, viewport.y, viewport.width, viewport.height,
                                                       viewport.minDepth, viewport.maxDepth},
                                     dirty, collapsed, true);
    DynamicState::SetScissor<false>(e, Rect2D{{scissor.offset.x, scissor.offset.y},
                                              {scissor.extent.width, scissor.extent.height}},
                                    dirty);
    DynamicState::SetDepthBounds<false>(e, -0.5f, 2.0f, dirty);
    DynamicState::SetShadingRate<false>(e, dirty, Extent2D{fragment.width, fragment.height}, opNumbers);
    e.EndSetDesc();
    // An encoder error would leave the word list incomplete, so this has to hold before the words
    // are decoded.
    ASSERT_FALSE(payloads.HasError());
    // SetViewport reports through this argument that the depth range is empty, as minDepth and
    // maxDepth are both 0.5.
    EXPECT_TRUE(collapsed);
    const std::vector<uint32_t> list(words.Begin(), words.End());
    // Wrapping the raw words as a SetDesc instruction lets the same decoder read both sides.
    const std::vector<DescWrite> prebuilt = DescWrites({{Core::CQ::Cmd::SetDesc::opCode, list}});
    ASSERT_EQ(prebuilt.size(), recorded.size());
    // Eight fields for the viewport, two for the scissor, one for the depth bounds and two for the
    // shading rate. The fixed sum keeps two equally short lists from passing.
    ASSERT_EQ(prebuilt.size(), 8u + 2u + 1u + 2u);
    for (size_t i = 0; i < prebuilt.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(prebuilt[i].bit, recorded[i].bit);
        EXPECT_EQ(prebuilt[i].width, recorded[i].width);
        EXPECT_EQ(prebuilt[i].value, recorded[i].value);
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// The test follows dynamic offsets in two steps: binding stores them in the bound pipeline record
// and marks them dirty, and the next dispatch writes them to memory and clears the mark.
TEST_F(BindingStateTest, DescriptorSetsWriteTheirBaseAddressesAndDynamicOffsets)
{
    Core::CommandBufferInternal& impl = Impl();
    Core::DescriptorSetLayout dynamicLayout;
    ASSERT_TRUE(MakeTwoDynamicBuffers(dynamicLayout, m_host));
    Core::DescriptorSet a;
    // Place gives the set an address without a descriptor pool. The high part, 0x40, never shows
    // in the address writes, which carry the low 32 bits.
    Core::DescriptorSetTestAccess::Place(a, &dynamicLayout, 0x0000004000AB0000ULL);
    Core::DescriptorSet b;
    Core::DescriptorSetTestAccess::Place(b, nullptr, 0x0000004000CD0040ULL);
    // Bases 0, 3 and 5: the packed table holds 3 and 5.
    DynamicPipelineLayout dynamic({3, 2, 4});
    const Core::PipelineLayout& layout = dynamic.Get();
    // Set b has no layout and so takes no dynamic offsets. Both offsets therefore go to set a in
    // slot 1, whose base is 3, and land in table entries 3 and 4.
    Core::DescriptorSet* sets[3] = {&b, &a, nullptr};
    const uint32_t offsets[2] = {0x100, 0x200};

    size_t before = Recorded().size();
    impl.BindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, &layout, 0, 3, sets, 2, offsets);
    std::vector<Instruction> all = Recorded();
    std::vector<Instruction> bind(all.begin() + static_cast<long>(before), all.end());
    std::vector<DescWrite> writes = DescWrites(bind);
    // A new layout: its two fields and one per set.
    ASSERT_EQ(writes.size(), 5u);
    // The packed bases take four bits each, set 1 lowest: 3 | 5 << 4 is 0x53. Set 0 needs no
    // entry, since its base is 0.
    EXPECT_EQ(LastWrite(writes, COMPUTE_BINDLESS + 224)->value, 0x53u);
    EXPECT_EQ(LastWrite(writes, COMPUTE_BINDLESS + 284)->value, 8u);   // nine entries, stored minus one
    EXPECT_EQ(LastWrite(writes, COMPUTE_BINDLESS + 0)->value, 0x00CD0040u);
    EXPECT_EQ(LastWrite(writes, COMPUTE_BINDLESS + 32)->value, 0x00AB0000u);
    EXPECT_EQ(LastWrite(writes, COMPUTE_BINDLESS + 64)->value, 0u);     // a null set
    const Core::BoundPipelineInfo& record = impl.GetPipelineInfo(Core::PIPELINE_KIND_COMPUTE);
    EXPECT_EQ(record.dynamicOffsets[3], 0x100u);
    EXPECT_EQ(record.dynamicOffsets[4], 0x200u);
    EXPECT_EQ(record.dynOffsetDirtyBits, Core::CommandAreaDirty::COMP_BINDLESS);
    // Bits 0 and 1 stand for the two real sets; the null set in slot 2 gets its zero address
    // written but is not marked as changed.
    EXPECT_EQ(record.setChangedMask, 0x3u);
    EXPECT_EQ(impl.GetErrorState(), EC_SUCCESS);

    // The same layout again: only the set fields.
    before = Recorded().size();
    // The array passed starts at the set for slot 1, not at slot 0. The offsets are given again
    // but go to the record, so the set's address is the one field recorded.
    impl.BindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, &layout, 1, 1, sets + 1, 2, offsets);
    EXPECT_EQ(WritesSince(impl, before).size(), 1u);

    // The next dispatch writes the offsets to memory and points the
    // compute bindless block at them.
    vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_COMPUTE, Handle(ComputePipeline()));
    // Counted after the pipeline bind, so the table pointer has to be the dispatch's write.
    before = Recorded().size();
    vkCmdDispatch(m_cb, 1, 1, 1);
    writes = WritesSince(impl, before);
    const std::optional<DescWrite> table = LastWrite(writes, COMPUTE_BINDLESS + 256);
    ASSERT_TRUE(table.has_value());
    // The pointer's 28 bits end at + 284, exactly where the entry count begins; a wider write
    // would overwrite the count.
    EXPECT_EQ(table->width, 28u);
    EXPECT_NE(table->value, 0u);
    EXPECT_EQ(impl.GetPipelineInfo(Core::PIPELINE_KIND_COMPUTE).dynOffsetDirtyBits, 0u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// The table has 12 entries, and how a bind fails depends on where it goes wrong. A copy that
// starts within the table or right at its end but runs over gives EC_RESERVED_4 and clears the
// entries from the base on; a base beyond the end, or too few offsets, gives EC_FAILURE and leaves
// the table as it was.
TEST_F(BindingStateTest, DynamicOffsetsOutsideTheTableOrTheArrayAreRefused)
{
    Core::DescriptorSetLayout dynamicLayout;
    ASSERT_TRUE(MakeTwoDynamicBuffers(dynamicLayout, m_host));
    Core::DescriptorSet set;
    Core::DescriptorSetTestAccess::Place(set, &dynamicLayout, 0x0000004000AB0000ULL);
    Core::DescriptorSet* sets[1] = {&set};
    struct Case {
        const char* name;
        uint32_t base;
        uint32_t given;
        ErrorCode error;
    };
    // With two offsets per set, base 10 fills entries 10 and 11, base 11 would need entry 12, base
    // 12 has no entry left, and base 13 starts beyond the end.
    const Case cases[] = {
        {"fits at the end", 10, 2, EC_SUCCESS},
        {"base past the table", 13, 2, EC_FAILURE},
        {"copy past the table", 11, 2, EC_RESERVED_4},
        {"base at the table's end", 12, 2, EC_RESERVED_4},
        {"fewer offsets than the set holds", 0, 1, EC_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Beginning again for each case clears the previous case's error, which would otherwise
        // show up in the checks below.
        ASSERT_EQ(Begin(), VK_SUCCESS);
        Core::CommandBufferInternal& impl = Impl();
        // Set 1's base is set 0's dynamic count.
        DynamicPipelineLayout dynamic({c.base, 2});
        // Confirms that the helper layout really gives the base under test, as the expectations
        // below are built on it.
        ASSERT_EQ(dynamic.Get().GetDynOffsetBase(1), c.base);
        // Exactly as many offsets as given: reading one more is a fault the
        // sanitizer sees.
        std::vector<uint32_t> offsets(c.given, 0x40);
        // The filler 0x77 tells the three outcomes apart: 0x40 was copied, 0 was cleared, and 0x77
        // was not touched.
        impl.GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS).dynamicOffsets.fill(0x77);
        const size_t before = Recorded().size();
        impl.BindDescriptorSets(VK_PIPELINE_BIND_POINT_GRAPHICS, &dynamic.Get(), 1, 1, sets, c.given,
                                offsets.data());
        EXPECT_EQ(impl.GetErrorState(), c.error);
        // The set's address is written whatever happened to its offsets.
        EXPECT_EQ(LastWrite(WritesSince(impl, before), GRAPHICS_BINDLESS + 32)->value, 0x00AB0000u);
        const auto& table = impl.GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS).dynamicOffsets;
        if (c.error == EC_SUCCESS) {
            // Literal indices are enough, since the one case that succeeds has base 10.
            EXPECT_EQ(table[10], 0x40u);
            EXPECT_EQ(table[11], 0x40u);
        } else if (c.error == EC_RESERVED_4 && c.base < 12) {
            // For base 11 this loop looks at entry 11 alone.
            for (uint32_t i = c.base; i < 12; ++i) {
                EXPECT_EQ(table[i], 0u) << i;   // cleared from the base on
            }
        } else {
            // Base 12 comes here too: its error is EC_RESERVED_4, but no entry lies at or after
            // the base, so nothing is cleared. Entry 0 matters for the case with too few offsets,
            // whose base is 0.
            EXPECT_EQ(table[0], 0x77u);
            EXPECT_EQ(table[11], 0x77u);
        }
        // The bind itself returns nothing; the stored error reaches the application when recording
        // ends.
        EXPECT_EQ(vkEndCommandBuffer(m_cb), Core::ConvertErrorCodeToVkResult(c.error));
    }
}

// A range that does not fit is dropped whole and silently: nothing is recorded, not even the part
// that would fit, and vkEndCommandBuffer still succeeds.
TEST_F(BindingStateTest, TheBindAndPushEntriesRecordOnlyWithinTheirRanges)
{
    // The buffer type is not dynamic, so the binds below can pass zero dynamic offsets.
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_ALL, nullptr};
    const VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1,
                                                     &binding};
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDescriptorSetLayout(m_device, &layoutInfo, nullptr, &setLayout), VK_SUCCESS);
    // Six sets of one uniform buffer each use up the pool exactly, in descriptors as well as in
    // sets.
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 6};
    const VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 6, 1, &size};
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDescriptorPool(m_device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    const VkDescriptorSetLayout layouts[6] = {setLayout, setLayout, setLayout, setLayout, setLayout, setLayout};
    const VkDescriptorSetAllocateInfo allocInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 6,
                                                layouts};
    VkDescriptorSet sets[6] = {};
    ASSERT_EQ(vkAllocateDescriptorSets(m_device, &allocInfo, sets), VK_SUCCESS);
    const VkPipelineLayoutCreateInfo pipelineInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 6, layouts,
                                                  0, nullptr};
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreatePipelineLayout(m_device, &pipelineInfo, nullptr, &pipelineLayout), VK_SUCCESS);

    struct BindCase {
        const char* name;
        uint32_t first;
        uint32_t count;
        bool records;
    };
    // Slots 0 to 5 exist. Sets 5-6 start in range but end outside it, and that refuses slot 5
    // along with slot 6.
    const BindCase binds[] = {
        {"sets 0-5", 0, 6, true}, {"set 5 alone", 5, 1, true}, {"sets 5-6", 5, 2, false},
        {"first set 6", 6, 1, false}, {"no set", 0, 0, false},
    };
    for (const BindCase& c : binds) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Begin(), VK_SUCCESS);
        Core::CommandBufferInternal& impl = Impl();
        const size_t before = Recorded().size();
        vkCmdBindDescriptorSets(m_cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipelineLayout, c.first, c.count, sets, 0,
                                nullptr);
        const std::vector<DescWrite> writes = WritesSince(impl, before);
        EXPECT_EQ(!writes.empty(), c.records);
        if (c.records) {
            // The array's first set goes to the first slot named.
            const auto* set = reinterpret_cast<const Core::DescriptorSet*>(sets[0]);
            // Slots are 32 bits apart, so for set 5 alone sets[0] is expected at COMPUTE_BINDLESS
            // + 160.
            EXPECT_EQ(LastWrite(writes, COMPUTE_BINDLESS + 32 * c.first)->value,
                      static_cast<uint32_t>(set->GetAddress()));
        }
        EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    }

    struct PushCase {
        const char* name;
        uint32_t offset;
        uint32_t size;
        bool records;
    };
    // The store holds 256 bytes: 252 + 4 just fits, while 252 + 8 would end at 260.
    const PushCase pushes[] = {
        {"last word", 252, 4, true}, {"past the end", 252, 8, false}, {"no bytes", 0, 0, false},
        {"offset past the store", 260, 4, false},
    };
    const uint8_t values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const PushCase& c : pushes) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Begin(), VK_SUCCESS);
        Core::CommandBufferInternal& impl = Impl();
        std::vector<uint8_t> zero(256, 0);
        // Zeroing the whole store first means that a 1 in byte 252, the first of the values, can
        // only come from the push under test. A push cut short at the end instead of refused would
        // leave that 1 as well.
        impl.PushConstants(0, 256, zero.data());
        vkCmdPushConstants(m_cb, pipelineLayout, VK_SHADER_STAGE_ALL, c.offset, c.size, values);
        EXPECT_EQ(impl.GetPushConstants()[252] == 1, c.records);
        EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    }
    // The six sets are not freed one by one, since destroying their pool frees them.
    vkDestroyPipelineLayout(m_device, pipelineLayout, nullptr);
    vkDestroyDescriptorPool(m_device, pool, nullptr);
    vkDestroyDescriptorSetLayout(m_device, setLayout, nullptr);
}

// In this mode the thread storage descriptor is made at dispatch rather than at bind, and it is
// kept for as long as its word stays the same.
TEST_F(BindingStateTest, ComputeApiDispatchWritesAWholeTsdWithItsSlots)
{
    // A command buffer of the compute-API mode, made as its front end
    // would, on the same device and pool.
    Core::Device* device = Core::ApiObjectCast<Core::Device*>(m_device);
    Core::CommandBuffer cb(*device, m_host, Core::ApiMode::COMPUTE);
    ASSERT_EQ(cb.Init(Core::CommandBufferAllocateInfo{Core::ApiObjectCast<Core::CommandPool*>(m_pool), true}),
              EC_SUCCESS);
    ASSERT_EQ(cb.Begin(Core::CommandBufferBeginInfo{}), EC_SUCCESS);
    Core::CommandBufferInternal& impl = cb.GetImpl();
    Core::Program& program = ComputeProgram();
    // The word is set before the bind and the dispatch, because the dispatch builds the descriptor
    // from it.
    program.variants[0].tsdWord = 0x1234000000ULL;   // no WLS: W = 0
    cb.BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &ComputePipeline());
    // This mode writes no TSD at bind.
    EXPECT_EQ(impl.GetPipelineInfo(Core::PIPELINE_KIND_COMPUTE).tsd, nullptr);
    // This command buffer is not the fixture's m_cb, so the instructions are counted in its own
    // list pool.
    const size_t before = Instructions(*impl.GetCommandListPool()).size();
    cb.Dispatch(0, 0, 0, 2, 2, 1);
    const GpuTsd* tsd = impl.GetPipelineInfo(Core::PIPELINE_KIND_COMPUTE).tsd;
    ASSERT_NE(tsd, nullptr);
    // The pointer field holds the low 32 bits of the descriptor's address, hence the mask in the
    // comparison below.
    const std::optional<DescWrite> pointer = LastWrite(WritesSince(impl, before), 5632 + 416);
    ASSERT_TRUE(pointer.has_value());
    EXPECT_EQ(pointer->value, reinterpret_cast<uint64_t>(tsd) & 0xFFFFFFFFu);
    // One slot and no core limit without workgroup memory; the program's
    // own bits are kept.
    EXPECT_EQ(DescLayout::Load<DescLayout::Tsd::WlsSlots>(tsd), 0u);   // 1, stored minus one
    EXPECT_EQ(DescLayout::Load<DescLayout::Tsd::MaxSmInLsc>(tsd), 0u);
    // The mask keeps bits 8 to 39, so the low byte of the word is left out of the comparison.
    EXPECT_EQ(DescLayout::Load<DescLayout::Tsd::FirstWord>(tsd) & 0xFFFFFFFF00ULL, 0x1234000000ULL & 0xFFFFFFFF00ULL);
    // The same word again: the descriptor is kept.
    cb.Dispatch(0, 0, 0, 2, 2, 1);
    // An equal pointer shows that the second dispatch reused the descriptor instead of allocating
    // another.
    EXPECT_EQ(impl.GetPipelineInfo(Core::PIPELINE_KIND_COMPUTE).tsd, tsd);
    EXPECT_EQ(cb.End(), EC_SUCCESS);
}
