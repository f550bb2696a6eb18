// The recording entry points' own checks: the calls they drop, the three
// messages they log, the buffer arrays they build on the command buffer's
// allocator and the VK_TRUE-only booleans.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/vulkan/common/vulkan_qorvix.h"

namespace {

// A command buffer whose pool allocates through counting callbacks that a
// test can make fail.
class RecordingEntryTest : public RecordingTest {
protected:
    // The base fixture goes first because the second pool is made on its device. The pool keeps
    // using m_counted's callbacks after this returns, and m_countedCb comes back already
    // recording, so a test can record into it at once and has to end it before beginning it again.
    void SetUp() override
    {
        RecordingTest::SetUp();
        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(vkCreateCommandPool(m_device, &poolInfo, &m_counted.callbacks, &m_countedPool), VK_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_device, m_countedPool, m_countedCb));
    }
    // A test that stopped early may have left the allocator failing, so that is switched off
    // before anything is torn down. The counted pool goes before the base TearDown, which destroys
    // the device it belongs to.
    void TearDown() override
    {
        m_counted.FailAll(false);
        vkDestroyCommandPool(m_device, m_countedPool, nullptr);
        RecordingTest::TearDown();
    }

    // Runs the call with stderr captured and returns what was written meanwhile. Googletest allows
    // one stderr capture at a time, so the call must not capture stderr itself, nor call Logged
    // again.
    static std::string Logged(const std::function<void()>& call)
    {
        testing::internal::CaptureStderr();
        call();
        return testing::internal::GetCapturedStderr();
    }

    // Handed to the pool by the address of its callbacks, so it has to outlive the pool; TearDown
    // destroys the pool while this member still exists.
    CountingAllocator m_counted;
    VkCommandPool m_countedPool = VK_NULL_HANDLE;
    VkCommandBuffer m_countedCb = VK_NULL_HANDLE;
};

bool Contains(const std::string& text, const char* what)
{
    return text.find(what) != std::string::npos;
}

}  // namespace

// Both entry points get the same four cases. A count of 0 or 1 with an array is silent, a count of
// 2 logs, and a count of 1 without an array logs. There is one viewport and one rectangle behind
// the pointers, so the count of 2 has to be refused before a second element is read.
TEST_F(RecordingEntryTest, ViewportAndScissorWithCountTakeAtMostOne)
{
    const VkViewport viewport{0, 0, 16, 16, 0, 1};
    const VkRect2D rect{{0, 0}, {16, 16}};
    struct Case {
        uint32_t count;
        bool pointer;
        bool logs;
    };
    const Case cases[] = {{0, true, false}, {1, true, false}, {2, true, true}, {1, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + (c.pointer ? " with array" : " without array"));
        std::string out = Logged([&] { vkCmdSetViewportWithCount(m_cb, c.count, c.pointer ? &viewport : nullptr); });
        EXPECT_EQ(Contains(out, "Invalid parameter."), c.logs) << out;
        out = Logged([&] { vkCmdSetScissorWithCountEXT(m_cb, c.count, c.pointer ? &rect : nullptr); });
        EXPECT_EQ(Contains(out, "Invalid parameter."), c.logs) << out;
    }
    // The calls the checks let through record their viewport and scissor.
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// The cases fix the order of the checks by making two of them fail at once. Nine without an array
// must complain of the count, not the pointer, and nine on a null command buffer must still
// complain of the count. Eight is the largest count let through. A null array matters only with a
// count above 0, and a null command buffer with a good count and array is dropped without either
// message.
TEST_F(RecordingEntryTest, OpaqueRegionChecksCountBeforePointerAndHandle)
{
    std::vector<VkRect2D> rects(8, VkRect2D{{0, 0}, {4, 4}});
    struct Case {
        VkCommandBuffer cb;
        uint32_t count;
        const VkRect2D* pointer;
        const char* message;
    };
    const Case cases[] = {
        {m_cb, 9, nullptr, "The scissorCount is invalied"},
        {VK_NULL_HANDLE, 9, rects.data(), "The scissorCount is invalied"},
        {m_cb, 8, nullptr, "The pScissors is nullptr"},
        {m_cb, 8, rects.data(), nullptr},
        {m_cb, 0, nullptr, nullptr},
        {VK_NULL_HANDLE, 1, rects.data(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        const std::string out = Logged([&] { vkCmdSetOpaqueRegionQORVIX(c.cb, c.count, c.pointer); });
        // A case without a message rules out just the two texts of this entry point, so another
        // log line would not fail it.
        if (c.message != nullptr) {
            EXPECT_TRUE(Contains(out, c.message)) << out;
        } else {
            EXPECT_FALSE(Contains(out, "The scissorCount is invalied") || Contains(out, "The pScissors is nullptr"))
                << out;
        }
    }
    // The regions the checks let through are a hint the GPU has no use
    // for: nothing is recorded, and nothing fails.
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// Sixteen and seventeen stand on either side of the size at which the temporary array leaves its
// inline storage. The first half runs sixteen with the allocator failing; the second runs
// seventeen twice for each entry point, once with the allocator working and once with it failing.
TEST_F(RecordingEntryTest, BufferArraysUseTheCommandBuffersAllocatorOnlyPastSixteen)
{
    // The handles are plain addresses of these default-made objects. The vector gets its full size
    // here and must not grow afterwards, or the handles would dangle.
    std::vector<Core::Buffer> objects(17);
    std::vector<VkBuffer> buffers;
    for (Core::Buffer& b : objects) {
        buffers.push_back(reinterpret_cast<VkBuffer>(&b));
    }
    const std::vector<VkDeviceSize> offsets(17, 0);
    // Sixteen buffers live inside the array: no allocation to fail.
    m_counted.FailAll(true);
    const size_t calls = m_counted.LiveCount();
    vkCmdBindVertexBuffers(m_countedCb, 0, 16, buffers.data(), offsets.data());
    vkCmdBindTransformFeedbackBuffersEXT(m_countedCb, 0, 16, buffers.data(), offsets.data(), nullptr);
    EXPECT_EQ(m_counted.LiveCount(), calls);
    // The allocator works again before End, so the error End returns was left by the recording and
    // not by an allocation End might make.
    m_counted.FailAll(false);
    // The recording itself refuses more than four transform-feedback
    // bindings.
    EXPECT_EQ(vkEndCommandBuffer(m_countedCb), VK_ERROR_OUT_OF_HOST_MEMORY);

    // Seventeen need the allocator; when it fails the buffer keeps the
    // host-memory error and End reports it.  Once the array is had, the
    // vertex-buffer bindings refuse the range past the table without
    // failing the recording.
    struct Case {
        const char* name;
        std::function<void(VkCommandBuffer)> call;
        // The error state right after the first call. Where it is EC_SUCCESS, the error End
        // reports later must come from the second call, the one made while allocation fails.
        ErrorCode recorded;   // with the allocator working
    };
    const Case cases[] = {
        {"vertex buffers",
         [&](VkCommandBuffer cb) { vkCmdBindVertexBuffers(cb, 0, 17, buffers.data(), offsets.data()); },
         EC_SUCCESS},
        {"vertex buffers 2",
         [&](VkCommandBuffer cb) {
             vkCmdBindVertexBuffers2(cb, 0, 17, buffers.data(), offsets.data(), nullptr, nullptr);
         },
         EC_SUCCESS},
        {"transform feedback",
         [&](VkCommandBuffer cb) {
             vkCmdBindTransformFeedbackBuffersEXT(cb, 0, 17, buffers.data(), offsets.data(), nullptr);
         },
         EC_OUT_OF_HOST_MEMORY},
        {"transform feedback begin",
         [&](VkCommandBuffer cb) { vkCmdBeginTransformFeedbackEXT(cb, 0, 17, buffers.data(), offsets.data()); },
         EC_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        // Every case but the last leaves the buffer ended with an error for the next one.
        // Beginning again has to clear it, otherwise the rows that expect EC_SUCCESS would still
        // see the old error.
        ASSERT_EQ(vkBeginCommandBuffer(m_countedCb, &begin), VK_SUCCESS);
        // With the allocator working the temporary array is given back.
        const size_t live = m_counted.LiveCount();
        c.call(m_countedCb);
        EXPECT_EQ(m_counted.LiveCount(), live);
        EXPECT_EQ(Core::ApiObjectCast<Core::CommandBuffer*>(m_countedCb)->GetImpl().GetErrorState(), c.recorded);
        m_counted.FailAll(true);
        c.call(m_countedCb);
        m_counted.FailAll(false);
        EXPECT_EQ(vkEndCommandBuffer(m_countedCb), VK_ERROR_OUT_OF_HOST_MEMORY);
    }
}

// Each case is judged by what vkEndCommandBuffer returns. A missing argument either puts the
// buffer in its error state, which End turns into the host-memory error, or is passed over and End
// succeeds. Vertex buffers 2 shows both sides: a count of 1 with no buffers is an error, a count
// of 0 with no buffers is not.
TEST_F(RecordingEntryTest, MissingArgumentsAreDroppedOrPutTheBufferInErrorState)
{
    Core::Buffer buffer;
    const VkBuffer handle = reinterpret_cast<VkBuffer>(&buffer);
    const VkDeviceSize offset = 0;
    struct Case {
        const char* name;
        std::function<void(VkCommandBuffer)> call;
        VkResult end;
    };
    const Case cases[] = {
        {"vertex buffers 2: a count without buffers",
         [](VkCommandBuffer cb) { vkCmdBindVertexBuffers2(cb, 0, 1, nullptr, nullptr, nullptr, nullptr); },
         VK_ERROR_OUT_OF_HOST_MEMORY},
        // Passes the checks and reaches the binding, which binds nothing.
        {"vertex buffers 2: no buffers and no count",
         [](VkCommandBuffer cb) { vkCmdBindVertexBuffers2(cb, 0, 0, nullptr, nullptr, nullptr, nullptr); },
         VK_SUCCESS},
        {"conditional rendering without info",
         [](VkCommandBuffer cb) { vkCmdBeginConditionalRenderingEXT(cb, nullptr); }, VK_ERROR_OUT_OF_HOST_MEMORY},
        {"conditional rendering without buffer",
         [](VkCommandBuffer cb) {
             // The structure itself is in order apart from the null buffer, so the error can be
             // put down to that alone.
             VkConditionalRenderingBeginInfoEXT info{VK_STRUCTURE_TYPE_CONDITIONAL_RENDERING_BEGIN_INFO_EXT, nullptr,
                                                     VK_NULL_HANDLE, 0, 0};
             vkCmdBeginConditionalRenderingEXT(cb, &info);
         },
         VK_ERROR_OUT_OF_HOST_MEMORY},
        {"transform feedback: one counter buffer without offsets",
         [&](VkCommandBuffer cb) { vkCmdBeginTransformFeedbackEXT(cb, 0, 1, &handle, nullptr); }, VK_SUCCESS},
        {"transform feedback end with no counter buffers",
         [](VkCommandBuffer cb) { vkCmdEndTransformFeedbackEXT(cb, 0, 0, nullptr, nullptr); }, VK_SUCCESS},
        {"vertex buffers: no count", [&](VkCommandBuffer cb) { vkCmdBindVertexBuffers(cb, 0, 0, &handle, &offset); },
         VK_SUCCESS},
        {"sample locations: nine",
         [](VkCommandBuffer cb) {
             // The array really has nine elements, so the count matches what is behind the
             // pointer. A 1 x 1 grid at 4 samples needs only 1 * 1 * 4 = 4 of them; the surplus
             // must not fail the recording.
             VkSampleLocationEXT locations[9] = {};
             VkSampleLocationsInfoEXT info{VK_STRUCTURE_TYPE_SAMPLE_LOCATIONS_INFO_EXT, nullptr,
                                           VK_SAMPLE_COUNT_4_BIT, {1, 1}, 9, locations};
             vkCmdSetSampleLocationsEXT(cb, &info);
         },
         VK_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp left m_cb recording, so the first case begins it over again; the later ones begin
        // it after an End, and an error from the case before must not survive.
        ASSERT_EQ(Begin(), VK_SUCCESS);
        c.call(m_cb);
        EXPECT_EQ(vkEndCommandBuffer(m_cb), c.end);
    }
    // Calls on a null command buffer are dropped without a fault.
    vkCmdDispatch(VK_NULL_HANDLE, 1, 1, 1);
    vkCmdSetLineWidth(VK_NULL_HANDLE, 1.0f);
    vkCmdSetCullMode(VK_NULL_HANDLE, VK_CULL_MODE_NONE);
    // The same arguments as the first case above, which put a live buffer in its error state. Here
    // there is no buffer to hold an error, so the null handle has to be dealt with before the
    // error is set.
    vkCmdBindVertexBuffers2(VK_NULL_HANDLE, 0, 1, nullptr, nullptr, nullptr, nullptr);
    vkCmdSetPatchControlPointsEXT(VK_NULL_HANDLE, 3);
    vkCmdSetLogicOpEXT(VK_NULL_HANDLE, VK_LOGIC_OP_AND);
}

// The byte-count draw is a command of its own: the calls its entry drops
// (no command buffer, no counter buffer, no instances) log no placeholder
// line and leave the recording able to end.
TEST_F(RecordingEntryTest, DroppedByteCountDrawsLogNothingAndTheRecordingEnds)
{
    ASSERT_EQ(Begin(), VK_SUCCESS);
    // One capture spans all four calls, so a placeholder line from any of them fails the check
    // below. The query on a null pool is held to the same rule as the draws.
    const std::string out = Logged([&] {
        vkCmdDrawIndirectByteCountEXT(VK_NULL_HANDLE, 1, 0, VK_NULL_HANDLE, 0, 0, 4);
        vkCmdDrawIndirectByteCountEXT(m_cb, 1, 0, VK_NULL_HANDLE, 0, 0, 4);
        vkCmdDrawIndirectByteCountEXT(m_cb, 0, 0, VK_NULL_HANDLE, 0, 0, 4);
        vkCmdBeginQuery(m_cb, VK_NULL_HANDLE, 0, 0);
    });
    EXPECT_FALSE(Contains(out, "is not implemented yet.")) << out;
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(RecordingEntryTest, OnlyVkTrueIsTrue)
{
    Core::DynamicValues& values = Impl().GetDynamicValues();
    struct Case {
        VkBool32 given;
        bool recorded;
    };
    const Case cases[] = {{VK_TRUE, true}, {VK_FALSE, false}, {2, false}, {0xFFFFFFFFu, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        // Sets the flag first, so that the cases expecting false see a real change. With 2, for
        // example, the flag goes from true to false, which shows the value was written as false
        // and not merely ignored.
        vkCmdSetPrimitiveRestartEnable(m_cb, VK_TRUE);
        vkCmdSetPrimitiveRestartEnableEXT(m_cb, c.given);
        EXPECT_EQ(values.dynstate.primitiveRestartEnable, c.recorded);
    }
    vkCmdSetPrimitiveTopologyEXT(m_cb, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP);
    EXPECT_EQ(values.dynstate.topology, static_cast<uint32_t>(VK_PRIMITIVE_TOPOLOGY_LINE_STRIP));
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(RecordingEntryTest, FragmentShadingRateWritesTheRateAndTheSecondCombiner)
{
    struct Case {
        VkExtent2D size;
        // The first operation varies between the cases and leaves no trace in the two expected
        // values; the second one decides merge.
        VkFragmentShadingRateCombinerOpKHR ops[2];
        uint64_t rate;
        // The numeric value of the second operation: MUL is 4 and MIN is 2. The value 5 lies one
        // past MUL and comes out as 0, which is KEEP.
        uint64_t merge;
    };
    const Case cases[] = {
        {{2, 2}, {VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR, VK_FRAGMENT_SHADING_RATE_COMBINER_OP_MUL_KHR}, 8, 4},
        {{4, 8}, {VK_FRAGMENT_SHADING_RATE_COMBINER_OP_MAX_KHR, VK_FRAGMENT_SHADING_RATE_COMBINER_OP_MIN_KHR}, 11, 2},
        // An operation past the last one is taken as KEEP.
        {{3, 3}, {VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR, static_cast<VkFragmentShadingRateCombinerOpKHR>(5)}, 5,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height));
        // Recorded() returns the whole recording so far. With 10 instructions before the call,
        // decoding starts at index 10, so writes of earlier cases are left out.
        const size_t before = Recorded().size();
        vkCmdSetFragmentShadingRateKHR(m_cb, &c.size, c.ops);
        const std::vector<Instruction> all = Recorded();
        const std::vector<DescWrite> writes =
            DescWrites(std::vector<Instruction>(all.begin() + static_cast<long>(before), all.end()));
        // Fatal, because the lines below index both writes. The rate has to come first and the
        // combiner second, at bits 4720 and 4725.
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].bit, 4096u + 624u);
        EXPECT_EQ(writes[0].value, c.rate);
        EXPECT_EQ(writes[1].bit, 4096u + 629u);
        EXPECT_EQ(writes[1].value, c.merge);
    }
    // Without the operations, or without both arguments, the call is dropped whole: the
    // instruction count must not move, and End must still succeed.
    const VkExtent2D size{1, 1};
    const size_t before = Recorded().size();
    vkCmdSetFragmentShadingRateKHR(m_cb, &size, nullptr);
    vkCmdSetFragmentShadingRateKHR(m_cb, nullptr, nullptr);
    EXPECT_EQ(Recorded().size(), before);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}
