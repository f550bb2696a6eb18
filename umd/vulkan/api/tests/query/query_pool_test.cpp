// Query pools on the host, linked in: the per-type tables, the outputs
// vkGetQueryPoolResults writes from the slot words the GPU would write
// (clamping, availability, partial results, multiview timestamps, stream
// and primitives queries), its argument checks, host resets, and device
// copies that cannot be recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/query_pool_fixture.h"
#include "umd/desc/tests/job_decoder.h"
#include "umd/utils/testsupport/log_lines.h"

namespace {

// Result buffers are filled with this byte before a call, so bytes the call left alone can be told
// from bytes it wrote. The next two constants are the same fill read as one 64-bit or one 32-bit
// word.
constexpr uint8_t QP_FILL = 0xAB;
constexpr uint64_t QP_FILL64 = 0xABABABABABABABABULL;
constexpr uint64_t QP_FILL32 = 0xABABABABULL;
constexpr VkQueryType QP_STREAM = VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT;
constexpr VkQueryType QP_PRIMITIVES = VK_QUERY_TYPE_PRIMITIVES_GENERATED_EXT;
constexpr VkQueryResultFlags QP_AVAIL = VK_QUERY_RESULT_WITH_AVAILABILITY_BIT;
constexpr VkQueryResultFlags QP_BIT64 = VK_QUERY_RESULT_64_BIT;

class QueryPoolTest : public QueryPoolFixture {
protected:
    // The buffer goes first, while the base still holds the device it was created on.
    void TearDown() override
    {
        if (m_buffer != VK_NULL_HANDLE) {
            vkDestroyBuffer(m_device, m_buffer, nullptr);
        }
        QueryPoolFixture::TearDown();
    }

    // The slot words of a query, as the GPU writes them.
    static uint64_t* Slot(VkQueryPool pool, uint32_t index)
    {
        // The result address is used directly as a host pointer, so a test can play the GPU's
        // part. For an occlusion query word 0 is the value and word 1 the availability; stream and
        // primitives queries have the availability in word 2.
        return reinterpret_cast<uint64_t*>(QueryOf(pool, index)->GetResultAddr());
    }

    // Contains an ASSERT, which only leaves this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. No memory is bound, as copies into this buffer are recorded but
    // never submitted. Call it once per test: TearDown destroys only the last handle.
    void MakeBuffer(VkDeviceSize size)
    {
        const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size,
                                      VK_BUFFER_USAGE_TRANSFER_DST_BIT, VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
        ASSERT_EQ(vkCreateBuffer(m_device, &info, nullptr, &m_buffer), VK_SUCCESS);
    }

    // What recording a 64-bit copy with availability into m_buffer left,
    // in a command buffer of its own.
    struct Copy {
        // Counted before the command buffer is ended, so 0 means the copy itself recorded nothing.
        size_t instructions;
        // Counts only program jobs, leaving out the null job and other emitted types.
        uint32_t programJobs;
        ErrorCode error;
        VkResult ended;
    };
    // The fixture's helpers work on m_cb, so a new command buffer takes its place for the duration
    // of the call. A failed copy then spoils only that buffer, and each case starts without an
    // earlier error.
    Copy RecordCopy(VkQueryPool pool, uint32_t first, uint32_t count, VkDeviceSize offset, VkDeviceSize stride)
    {
        Copy out{};
        const VkCommandBuffer kept = m_cb;
        const VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        EXPECT_EQ(vkAllocateCommandBuffers(m_device, &alloc, &m_cb), VK_SUCCESS);
        EXPECT_EQ(Begin(), VK_SUCCESS);
        const size_t before = Recorded().size();
        vkCmdCopyQueryPoolResults(m_cb, pool, first, count, m_buffer, offset, stride, QP_BIT64 | QP_AVAIL);
        const std::vector<Instruction> recorded = Recorded();
        out.instructions = recorded.size() - before;
        for (size_t i = before; i < recorded.size(); ++i) {
            // The order of the conditions matters: only an Emit carries a job address, and the
            // null job is ruled out before the address is read as a program job.
            if (recorded[i].opCode == OP_EMIT && EmitAddress(recorded[i]) != Impl().GetNullJob() &&
                JobDecoder::ReadFcp(EmitAddress(recorded[i])).type == GPU_FCP_CMD_PROGRAM) {
                ++out.programJobs;
            }
        }
        // Read before the command buffer is ended and freed, because Impl() refers to the buffer
        // in m_cb.
        out.error = Impl().GetErrorState();
        out.ended = vkEndCommandBuffer(m_cb);
        vkFreeCommandBuffers(m_device, m_pool, 1, &m_cb);
        // Without this, m_cb would go on naming the command buffer just freed.
        m_cb = kept;
        return out;
    }

    VkBuffer m_buffer = VK_NULL_HANDLE;
};

// The outputs of `count` words of `width` bytes from `data`.
std::vector<uint64_t> OutputWords(const std::vector<uint8_t>& data, size_t width)
{
    std::vector<uint64_t> out(data.size() / width);
    for (size_t i = 0; i < out.size(); ++i) {
        // Cleared for each word because a 4-byte copy fills only the low half on a little-endian
        // host: 05 00 00 00 becomes 5, and four fill bytes become QP_FILL32.
        uint64_t value = 0;
        memcpy(&value, data.data() + i * width, width);
        out[i] = value;
    }
    return out;
}

}  // namespace

TEST(QueryTypeTables, ValuesAndWordsPerTypeAndViewCounts)
{
    // Here values is how many result words come before the availability in the output, while words
    // is what a query takes in its slot. The two need not differ by one: primitives generated puts
    // out 1 value but reads 3 slot words.
    struct Row {
        uint32_t type;
        uint32_t values;
        uint32_t words;
    };
    const Row rows[] = {
        {VK_QUERY_TYPE_OCCLUSION, 1, 2},
        {QP_STREAM, 2, 3},
        {QP_PRIMITIVES, 1, 3},
        // Types no row names.
        {VK_QUERY_TYPE_TIMESTAMP, 1, 1},
        {VK_QUERY_TYPE_PIPELINE_STATISTICS, 1, 1},
        {VK_QUERY_TYPE_ACCELERATION_STRUCTURE_COMPACTED_SIZE_KHR, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        EXPECT_EQ(Core::GetQueryResultOutAvaStateIndex(static_cast<Core::QueryType>(row.type)), row.values);
        EXPECT_EQ(Core::GetQueryResultBufferSize(static_cast<Core::QueryType>(row.type)), row.words);
    }
    // The count is the number of set bits, not the highest view: 0b1011 has bits 0, 1 and 3 set
    // and gives 3.
    const uint32_t masks[][2] = {{0, 0}, {0b1011, 3}, {0x80000000U, 1}, {0xFFFFFFFFU, 32}};
    for (const auto& mask : masks) {
        EXPECT_EQ(Core::GetMultiviewCount(mask[0]), mask[1]) << mask[0];
    }
}

// Query 0 of a pool of `count` gets the slot words (the others stay as the
// reset left them, 0) and, for timestamps, a view count; the outputs are
// read into a buffer filled with 0xAB.
TEST_F(QueryPoolTest, HostResultsFollowTheSlotWords)
{
    struct Case {
        const char* name;
        VkQueryType type;
        uint32_t count;
        std::vector<uint64_t> slot;
        uint32_t views;
        VkQueryResultFlags flags;
        uint32_t stride;
        VkResult result;
        std::vector<uint64_t> outputs;   // in the width the flags select
    };
    // The clamping row uses 0x100000005, which plain truncation would turn into 5 instead of the
    // maximum. In the timestamp rows with availability, the views after the first read 0 and
    // available although their own slots hold nothing.
    const Case cases[] = {
        {"32-bit values clamp", VK_QUERY_TYPE_OCCLUSION, 1, {0x100000005ULL, 1}, 1, QP_AVAIL, 8, VK_SUCCESS,
         {0xFFFFFFFFULL, 1}},
        {"64-bit values are whole", VK_QUERY_TYPE_OCCLUSION, 1, {0x100000005ULL, 1}, 1, QP_AVAIL | QP_BIT64, 16, VK_SUCCESS,
         {0x100000005ULL, 1}},
        {"64-bit maximum", VK_QUERY_TYPE_OCCLUSION, 1, {UINT64_MAX, 1}, 1, QP_BIT64, 8, VK_SUCCESS, {UINT64_MAX}},
        {"unavailable: values untouched, availability 0", VK_QUERY_TYPE_OCCLUSION, 1, {7, 0}, 1, QP_AVAIL, 8,
         VK_NOT_READY, {QP_FILL32, 0}},
        {"unavailable without availability", VK_QUERY_TYPE_OCCLUSION, 1, {7, 0}, 1, QP_BIT64, 8, VK_NOT_READY,
         {QP_FILL64}},
        {"unavailable, partial results", VK_QUERY_TYPE_OCCLUSION, 1, {7, 0}, 1, QP_AVAIL | VK_QUERY_RESULT_PARTIAL_BIT,
         8, VK_SUCCESS, {7, 0}},
        {"three-view timestamp", VK_QUERY_TYPE_TIMESTAMP, 3, {1234}, 3, QP_AVAIL, 8, VK_SUCCESS,
         {1234, 1, 0, 1, 0, 1}},
        {"three-view timestamp, 64-bit", VK_QUERY_TYPE_TIMESTAMP, 3, {1234}, 3, QP_AVAIL | QP_BIT64, 16, VK_SUCCESS,
         {1234, 1, 0, 1, 0, 1}},
        // Without availability the further views are read from their own
        // slots, which nothing wrote.
        {"three-view timestamp without availability", VK_QUERY_TYPE_TIMESTAMP, 3, {1234}, 3, 0, 4, VK_NOT_READY,
         {1234, QP_FILL32, QP_FILL32}},
        // A view count reaching past the range read stops at its end.
        {"three-view timestamp, two read", VK_QUERY_TYPE_TIMESTAMP, 2, {1234}, 3, QP_AVAIL, 8, VK_SUCCESS,
         {1234, 1, 0, 1}},
        {"stream: written, needed, availability", QP_STREAM, 1, {5, 9, 1}, 1, QP_AVAIL | QP_BIT64, 24, VK_SUCCESS, {5, 9, 1}},
        {"stream unavailable", QP_STREAM, 1, {5, 9, 0}, 1, QP_AVAIL, 12, VK_NOT_READY, {QP_FILL32, QP_FILL32, 0}},
        {"primitives generated: one value", QP_PRIMITIVES, 1, {5, 9, 1}, 1, QP_AVAIL | QP_BIT64, 16, VK_SUCCESS, {5, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VkQueryPool pool = MakePool(c.type, c.count);
        // Has to come before the two writes below: a reset clears the slots and also sets the view
        // count back to one.
        vkResetQueryPool(m_device, pool, 0, c.count);
        memcpy(Slot(pool, 0), c.slot.data(), c.slot.size() * 8);
        QueryOf(pool, 0)->SetMultiViewNum(c.views);
        const size_t width = (c.flags & QP_BIT64) != 0 ? 8 : 4;
        // Exactly as large as the expected outputs, with nothing to spare. Three 64-bit timestamps
        // with availability give 6 words of 8 bytes, 48 in all, which is three strides of 16.
        std::vector<uint8_t> data(c.outputs.size() * width, QP_FILL);
        EXPECT_EQ(vkGetQueryPoolResults(m_device, pool, 0, c.count, data.size(), data.data(), c.stride, c.flags),
                  c.result);
        EXPECT_EQ(OutputWords(data, width), c.outputs);
    }
}

TEST_F(QueryPoolTest, ResultArgumentsAreCheckedBeforeAnythingIsRead)
{
    const VkQueryPool pool = MakePool(VK_QUERY_TYPE_OCCLUSION, 2);
    vkResetQueryPool(m_device, pool, 0, 2);
    // Word 1 is the availability. With both queries available no case can end in VK_NOT_READY, so
    // each failure comes from the arguments.
    Slot(pool, 0)[1] = 1;
    Slot(pool, 1)[1] = 1;
    struct Case {
        const char* name;
        uint32_t first;
        uint32_t count;
        size_t dataSize;
        VkDeviceSize stride;
        VkQueryResultFlags flags;
        VkResult result;
        const char* warning;   // null: none
    };
    // A 64-bit value with availability takes 16 bytes, so stride 8 is too small, and two such
    // queries need 32 bytes of data, not 16. The range from query 1 with count 2 ends at 3 in a
    // pool of 2. A count of 0 succeeds even with no data and no stride.
    const Case cases[] = {
        {"64-bit with availability, stride 8", 0, 1, 64, 8, QP_BIT64 | QP_AVAIL, VK_ERROR_OUT_OF_HOST_MEMORY,
         "Stride is too small"},
        {"64-bit with availability, stride 16", 0, 1, 64, 16, QP_BIT64 | QP_AVAIL, VK_SUCCESS, nullptr},
        {"32-bit with availability, stride 4", 0, 1, 64, 4, QP_AVAIL, VK_ERROR_OUT_OF_HOST_MEMORY,
         "Stride is too small"},
        {"64-bit, stride 4", 0, 1, 64, 4, QP_BIT64, VK_ERROR_OUT_OF_HOST_MEMORY, "Stride is too small"},
        {"data for one of two queries", 0, 2, 16, 16, QP_BIT64 | QP_AVAIL, VK_ERROR_OUT_OF_HOST_MEMORY,
         "Data Size is too small"},
        {"no query", 0, 0, 0, 0, 0, VK_SUCCESS, nullptr},
        {"past the pool", 1, 2, 64, 8, 0, VK_ERROR_OUT_OF_HOST_MEMORY, nullptr},
        {"first past the pool", 3, 1, 64, 8, 0, VK_ERROR_OUT_OF_HOST_MEMORY, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The real buffer is 64 bytes in every case, whatever dataSize tells the call, so a write
        // beyond the stated size would still be seen in the comparison below.
        std::vector<uint8_t> data(64, QP_FILL);
        // Made anew for each case, so that the expected count of 1 refers to this call alone.
        TestSupport::LogLines log;
        EXPECT_EQ(vkGetQueryPoolResults(m_device, pool, c.first, c.count, c.dataSize, data.data(), c.stride, c.flags),
                  c.result);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.Count("VK", "WARNING", c.warning), 1) << log.Text();
        }
        if (c.result != VK_SUCCESS || c.count == 0) {
            EXPECT_EQ(data, std::vector<uint8_t>(64, QP_FILL)) << "nothing is written";
        }
    }
    uint64_t data = 0;
    EXPECT_EQ(vkGetQueryPoolResults(m_device, VK_NULL_HANDLE, 0, 1, 8, &data, 8, QP_BIT64), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(vkGetQueryPoolResults(m_device, pool, 0, 1, 8, nullptr, 8, QP_BIT64), VK_ERROR_OUT_OF_HOST_MEMORY);
}

// A host reset zeroes the slots and partial areas of its range only, and
// brings every query of the pool back to one view; a range outside the
// pool changes nothing.
TEST_F(QueryPoolTest, AHostResetZeroesItsRangeAndEveryViewCount)
{
    const VkQueryPool pool = MakePool(VK_QUERY_TYPE_OCCLUSION, 4);
    const uint64_t partialBytes = 256;   // one GPC rounds up to 256 bytes
    // All four queries are made dirty in every respect: values 10 to 13, available, partial bytes
    // 0x11 and three views. Whatever a reset touches or spares can then be seen.
    for (uint32_t i = 0; i < 4; ++i) {
        Slot(pool, i)[0] = 10 + i;
        Slot(pool, i)[1] = 1;
        memset(reinterpret_cast<void*>(QueryOf(pool, i)->GetPartialResultAddr()), 0x11, partialBytes);
        QueryOf(pool, i)->SetMultiViewNum(3);
    }
    // In a pool of 4, {4, 1} starts at the end, {0, 0} is empty and {3, 2} ends at 5. For
    // {UINT32_MAX, 2} a 32-bit sum wraps round to 1, which a plain test of first + count against 4
    // would accept.
    const uint32_t ignored[][2] = {{4, 1}, {0, 0}, {3, 2}, {UINT32_MAX, 2}};
    for (const auto& range : ignored) {
        vkResetQueryPool(m_device, pool, range[0], range[1]);
    }
    // Query 3 is the one the range {3, 2} would have cleared had it been cut to the pool, and 13
    // is the value the loop gave it.
    EXPECT_EQ(Slot(pool, 3)[0], 13u);
    EXPECT_EQ(QueryOf(pool, 0)->GetMultiViewNum(), 3u);

    vkResetQueryPool(m_device, pool, 2, 2);
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const bool reset = i >= 2;
        EXPECT_EQ(Slot(pool, i)[0], reset ? 0u : 10u + i);
        EXPECT_EQ(Slot(pool, i)[1], reset ? 0u : 1u);
        const auto* partial = reinterpret_cast<const uint8_t*>(QueryOf(pool, i)->GetPartialResultAddr());
        EXPECT_EQ(std::vector<uint8_t>(partial, partial + partialBytes),
                  std::vector<uint8_t>(partialBytes, reset ? 0 : 0x11));
        // Expected of queries 0 and 1 too, although their slots were outside the range.
        EXPECT_EQ(QueryOf(pool, i)->GetMultiViewNum(), 1u);
    }
    uint32_t data[2] = {};
    EXPECT_EQ(vkGetQueryPoolResults(m_device, pool, 2, 1, sizeof(data), data, 8, QP_AVAIL), VK_NOT_READY);
    EXPECT_EQ(data[1], 0u);
}

TEST_F(QueryPoolTest, PhysicalDeviceOffersHostQueryReset)
{
    VkPhysicalDeviceHostQueryResetFeatures hostReset{};
    hostReset.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_HOST_QUERY_RESET_FEATURES;
    VkPhysicalDeviceVulkan12Features vulkan12{};
    vulkan12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    // Both structures are chained in one query, because the same feature is reported through each
    // and the two answers must agree.
    hostReset.pNext = &vulkan12;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &hostReset;
    vkGetPhysicalDeviceFeatures2(m_gpu, &features);
    EXPECT_EQ(hostReset.hostQueryReset, VK_TRUE);
    EXPECT_EQ(vulkan12.hostQueryReset, VK_TRUE);
    // The first call returns the number of extensions, the second fills a vector of that size.
    uint32_t count = 0;
    ASSERT_EQ(vkEnumerateDeviceExtensionProperties(m_gpu, nullptr, &count, nullptr), VK_SUCCESS);
    std::vector<VkExtensionProperties> extensions(count);
    ASSERT_EQ(vkEnumerateDeviceExtensionProperties(m_gpu, nullptr, &count, extensions.data()), VK_SUCCESS);
    bool offered = false;
    for (const VkExtensionProperties& e : extensions) {
        // Converted to a string so that the characters are compared and not two pointers.
        offered = offered || std::string(e.extensionName) == "VK_EXT_host_query_reset";
    }
    EXPECT_TRUE(offered);
}

// A stream query's output is three words with availability: where the
// minimum stride passes, the last output must still fit in the data.
TEST_F(QueryPoolTest, AStreamQuerysLastOutputMustFitTheData)
{
    const VkQueryPool pool = MakePool(QP_STREAM, 2);
    vkResetQueryPool(m_device, pool, 0, 2);
    // Each stream slot is filled with its three read words, 24 bytes; the slots are addressed one
    // by one because they need not follow each other at 24 bytes.
    memcpy(Slot(pool, 0), std::vector<uint64_t>{5, 9, 1}.data(), 24);
    memcpy(Slot(pool, 1), std::vector<uint64_t>{6, 8, 1}.data(), 24);
    struct Case {
        const char* name;
        uint32_t count;
        size_t dataSize;
        VkDeviceSize stride;
        VkResult result;
        std::vector<uint64_t> outputs;   // of the 48 bytes given
    };
    // The size needed is (count - 1) * stride + 24: 24 bytes for one query, 40 for two at stride
    // 16. There the second output starts at byte 16, over the first one's availability, which
    // leaves 5, 9, 6, 8, 1.
    const Case cases[] = {
        {"one query, 16 bytes", 1, 16, 16, VK_ERROR_OUT_OF_HOST_MEMORY,
         {QP_FILL64, QP_FILL64, QP_FILL64, QP_FILL64, QP_FILL64, QP_FILL64}},
        {"one query, 24 bytes", 1, 24, 16, VK_SUCCESS, {5, 9, 1, QP_FILL64, QP_FILL64, QP_FILL64}},
        {"two overlapping, 32 bytes", 2, 32, 16, VK_ERROR_OUT_OF_HOST_MEMORY,
         {QP_FILL64, QP_FILL64, QP_FILL64, QP_FILL64, QP_FILL64, QP_FILL64}},
        {"two overlapping, 40 bytes", 2, 40, 16, VK_SUCCESS, {5, 9, 6, 8, 1, QP_FILL64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Larger than any dataSize in the table, so that the words after the stated size can be
        // checked for the fill.
        std::vector<uint8_t> data(48, QP_FILL);
        TestSupport::LogLines log;
        EXPECT_EQ(vkGetQueryPoolResults(m_device, pool, 0, c.count, c.dataSize, data.data(), c.stride,
                                        QP_BIT64 | QP_AVAIL),
                  c.result);
        EXPECT_EQ(log.Count("VK", "WARNING", "Data Size is too small"), c.result == VK_SUCCESS ? 0 : 1) << log.Text();
        EXPECT_EQ(OutputWords(data, 8), c.outputs);
    }
}

// A copy whose range leaves the pool, whose destination offset is at or
// past the buffer's end, or whose last output would end past it records
// nothing and fails the recording with 2.
TEST_F(QueryPoolTest, ACopyOutsideThePoolOrTheBufferRecordsNothing)
{
    const VkQueryPool pool = MakePool(VK_QUERY_TYPE_OCCLUSION, 4);
    ASSERT_NO_FATAL_FAILURE(MakeBuffer(256));
    struct Case {
        const char* name;
        uint32_t first;
        uint32_t count;
        VkDeviceSize offset;
    };
    // Stride and output are both 16 bytes in a buffer of 256. Four outputs from 200 end at 200 + 3
    // * 16 + 16 = 264, and one from 248 also ends at 264, each 8 bytes too far. Queries 2 to 4
    // leave a pool of 4.
    const Case cases[] = {
        {"offset at the buffer's end", 0, 1, 256},
        {"offset past the buffer's end", 0, 1, 1024},
        {"range past the pool", 2, 3, 0},
        {"first query past the pool", 4, 1, 0},
        {"the last output 8 bytes past the end", 0, 4, 200},
        {"one output 8 bytes past the end", 0, 1, 248},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Copy copy = RecordCopy(pool, c.first, c.count, c.offset, 16);
        EXPECT_EQ(copy.instructions, 0u);
        EXPECT_EQ(copy.error, EC_OUT_OF_HOST_MEMORY);
        // The error kept during recording is what vkEndCommandBuffer returns to the application.
        EXPECT_EQ(copy.ended, VK_ERROR_OUT_OF_HOST_MEMORY);
    }
    // Ending exactly at the buffer's end is a copy like any other.
    const Copy last = RecordCopy(pool, 0, 4, 192, 16);
    // Four outputs of 16 bytes from 192 end at 256. They are packed, so one program job copies
    // them all.
    EXPECT_EQ(last.programJobs, 1u);
    EXPECT_EQ(last.ended, VK_SUCCESS);
}

// Outputs packed one after the other let one job copy many queries; any
// other stride takes a job per query.
TEST_F(QueryPoolTest, ACopyOfAHundredQueriesRunsInJobsOfItsShape)
{
    const VkQueryPool pool = MakePool(VK_QUERY_TYPE_OCCLUSION, 100);
    // Large enough for both shapes: 100 * 16 = 1600 bytes packed, and 99 * 24 + 16 = 2392 bytes at
    // stride 24. The bounds check is not what decides here.
    ASSERT_NO_FATAL_FAILURE(MakeBuffer(4096));
    // Each row is {stride, program jobs}. At 16 bytes the value and availability of one query
    // touch the next and 4 jobs do; at 24 there is a gap after each output and every query gets
    // its own job.
    const uint32_t cases[][2] = {{16, 4}, {24, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        const Copy copy = RecordCopy(pool, 0, 100, 0, c[0]);
        EXPECT_EQ(copy.programJobs, c[1]);
        EXPECT_EQ(copy.ended, VK_SUCCESS);
    }
}

// The device copy steps through the source by the pool's slot stride: a
// primitives-generated slot is 32 bytes, its fourth word never read, so
// the second query's value comes from 32 bytes on, not from the 24 bytes
// its three read words take.
TEST_F(QueryPoolTest, ADeviceCopyStepsThroughThePoolBySlotStride)
{
    const VkQueryPool pool = MakePool(QP_PRIMITIVES, 2);
    // The pointers are to 64-bit words, so 4 words are the 32 bytes of a slot. The block written
    // below depends on it, as it covers both slots in one copy.
    ASSERT_EQ(Slot(pool, 1), Slot(pool, 0) + 4);
    // Each slot holds the value, a count that is not put out, the availability and a marker.
    // Stepping by 24 bytes would start the second query at the first marker and put 0xDEAD in the
    // output.
    const uint64_t slots[8] = {7, 99, 1, 0xDEAD, 8, 98, 1, 0xDEAD};
    memcpy(Slot(pool, 0), slots, sizeof(slots));
    // The same address is bound to the destination buffer and read through a host pointer after
    // the submission.
    const uint64_t block = Impl().GetCommandMemAllocator()->AllocSameVa(64, 16, Core::DEV_MEM_TYPE_CMD_STATE);
    ASSERT_NE(block, 0u);
    memset(reinterpret_cast<void*>(block), QP_FILL, 64);
    Core::Buffer destination;
    destination.BindBufferMemoryInternal(block, 64);
    vkCmdCopyQueryPoolResults(m_cb, pool, 0, 2, reinterpret_cast<VkBuffer>(&destination), 0, 16, QP_BIT64 | QP_AVAIL);
    ASSERT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);

    VkQueue queue = VK_NULL_HANDLE;
    Base::TriQueue* triple = nullptr;
    uint32_t queueId = 0;
    ASSERT_NO_FATAL_FAILURE(OpenFirstQueue(queue, triple, queueId));
    const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    VkFence fence = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFence(m_device, &fenceInfo, nullptr, &fence), VK_SUCCESS);
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &m_cb, 0, nullptr};
    EXPECT_EQ(vkQueueSubmit(queue, 1, &submit, fence), VK_SUCCESS);
    // The timeout is 20 seconds in nanoseconds, so a copy that never finishes fails the test and
    // does not hang it.
    EXPECT_EQ(vkWaitForFences(m_device, 1, &fence, VK_TRUE, 20ULL * 1000 * 1000 * 1000), VK_SUCCESS);
    vkDestroyFence(m_device, fence, nullptr);
    EXPECT_EQ(KmdModelQueueCpFault(queueId), 0u);
    uint64_t copied[4] = {};
    memcpy(copied, reinterpret_cast<const void*>(block), sizeof(copied));
    // Neither 99 nor 98 may appear: only word 0 and the availability of each slot are copied.
    EXPECT_EQ(std::vector<uint64_t>(copied, copied + 4), std::vector<uint64_t>({7, 1, 8, 1}));
    // Word 4 starts at byte 32, right after two outputs of 16 bytes.
    EXPECT_EQ(reinterpret_cast<const uint64_t*>(block)[4], QP_FILL64) << "nothing written past the outputs";
}

// ---- the GLES flavour ---------------------------------------------------------------------------

// A GLES stream or primitives-generated pool has no result slots: its
// binning jobs count into primitive-count buffers the pool hands out, the
// host sums them (saturating at the output's maximum), and availability
// has a 32-byte slot per query that the no-draws job writes.
class GlesQueryPoolTest : public QueryPoolTest {
protected:
    void SetUp() override
    {
        QueryPoolTest::SetUp();
        m_vulkan = Core::ApiObjectCast<Core::Device*>(m_device);
        // The GLES device is built on top of the fixture's Vulkan device, so the base SetUp has to
        // run first.
        m_gles = std::make_unique<Core::Device>(Core::ApiMode::GLES, m_vulkan);
        ASSERT_EQ(m_gles->GetApiMode(), Core::ApiMode::GLES);
    }
    void TearDown() override
    {
        // Released in reverse order of creation: the pools refer to the GLES device, which in turn
        // was made from the Vulkan device the base takes down.
        m_pools.clear();
        m_gles.reset();
        QueryPoolTest::TearDown();
    }
    // The reference stays valid when later pools are added, because the vector holds pointers and
    // the pools themselves do not move. TearDown destroys them.
    Core::QueryPool& MakeGlesPool(uint32_t type, uint32_t count)
    {
        m_pools.push_back(std::make_unique<Core::QueryPool>(*m_gles, m_host, *m_vulkan->GetDevMemAllocator()));
        EXPECT_EQ(m_pools.back()->Init(Core::QueryPoolCreateInfo{0, type, count, 0}), EC_SUCCESS);
        return *m_pools.back();
    }
    // Where the no-draws job of the query writes its availability.
    uint64_t AvailabilityTarget(Core::Query& query)
    {
        // The address is learnt by recording the job into m_cb and decoding it, not by running it.
        // Only instructions after this count are searched, so the job found belongs to this query
        // and not to an earlier call.
        const size_t before = Recorded().size();
        EXPECT_EQ(query.BuildNoDrawsJob(*Impl().GetCommandListPool(), *Impl().GetCommandMemAllocator(), 0),
                  EC_SUCCESS);
        const std::vector<Instruction> all = Recorded();
        for (size_t i = before; i < all.size(); ++i) {
            if (all[i].opCode == OP_EMIT) {
                return JobDecoder::ReadSetValue(EmitAddress(all[i])).writePointer;
            }
        }
        // The failure is recorded here, and the 0 returned also trips the caller's check that the
        // first address is not null.
        ADD_FAILURE() << "no job recorded";
        return 0;
    }
    // The order within a buffer is generated first, then written; the counts in the table below
    // follow it.
    static void PutCounts(uint64_t buffer, uint64_t generated, uint64_t written)
    {
        const uint64_t words[2] = {generated, written};
        memcpy(reinterpret_cast<void*>(buffer), words, sizeof(words));
    }

    // Does not own the device: it is the object behind m_device, which the base fixture destroys.
    Core::Device* m_vulkan = nullptr;
    std::unique_ptr<Core::Device> m_gles;
    std::vector<std::unique_ptr<Core::QueryPool>> m_pools;
};

TEST_F(GlesQueryPoolTest, CountsAreSummedOverThePrimitiveBuffersOnceAvailable)
{
    struct Case {
        const char* name;
        uint32_t type;
        uint64_t counts[2][2];   // per buffer {generated, written}
        VkQueryResultFlags flags;
        std::vector<uint64_t> outputs;
    };
    // Primitives generated sums the first counts, 5 + 7 = 12, and the stream query the second
    // ones, 3 + 4 = 7. 0xFFFFFFF0 + 0x20 is 0x100000010, which does not fit 32 bits and so becomes
    // 0xFFFFFFFF there.
    const Case cases[] = {
        {"primitives generated", QP_PRIMITIVES, {{5, 3}, {7, 4}}, QP_AVAIL | QP_BIT64, {12, 1}},
        {"stream: primitives written", QP_STREAM, {{5, 3}, {7, 4}}, QP_AVAIL | QP_BIT64, {7, 1}},
        {"a 32-bit sum saturates", QP_PRIMITIVES, {{0xFFFFFFF0ULL, 0}, {0x20, 0}}, QP_AVAIL, {0xFFFFFFFFULL, 1}},
        {"a 64-bit sum is whole", QP_PRIMITIVES, {{0xFFFFFFF0ULL, 0}, {0x20, 0}}, QP_BIT64, {0x100000010ULL}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two queries, although only the first is read: the second shows the 32-byte distance
        // between the availability slots.
        Core::QueryPool& pool = MakeGlesPool(c.type, 2);
        EXPECT_EQ(pool.GetQueryAt(0)->GetResultAddr(), 0u) << "no result slots";
        uint64_t availability[2] = {AvailabilityTarget(*pool.GetQueryAt(0)), AvailabilityTarget(*pool.GetQueryAt(1))};
        ASSERT_NE(availability[0], 0u);
        EXPECT_EQ(availability[1], availability[0] + 32);
        // Clears both slots, 2 * 32 bytes, so that the first read finds the query unavailable
        // whatever the memory held.
        memset(reinterpret_cast<void*>(availability[0]), 0, 64);

        // Not yet available: nothing but the availability 0.
        const size_t width = (c.flags & QP_BIT64) != 0 ? 8 : 4;
        std::vector<uint8_t> data(c.outputs.size() * width, QP_FILL);
        Core::QueryPoolResultsFormat format{};
        format.resultIs32Bit = width == 4;
        format.withoutAvailability = (c.flags & QP_AVAIL) == 0;
        format.queryCount = 1;
        // One query is read, so the whole buffer is its stride.
        format.stride = static_cast<uint32_t>(data.size());
        EXPECT_EQ(pool.HostGetResults(data.data(), format, false), EC_NOT_READY);

        for (const auto& counts : c.counts) {
            uint64_t address = 0;
            ASSERT_EQ(pool.AllocPrimitiveQueryResultBuffer(address), EC_SUCCESS);
            ASSERT_NE(address, 0u);
            // The host adds up whatever the buffers hold, so one that did not start at 0 would
            // falsify the sum.
            EXPECT_EQ(reinterpret_cast<const uint64_t*>(address)[0], 0u) << "a buffer starts at 0";
            PutCounts(address, counts[0], counts[1]);
        }
        // Each allocation above added one buffer to the pool's list, the list the sum goes over.
        EXPECT_EQ(pool.GetPqueryResultsHandles().Size(), 2u);
        // What the no-draws job writes when the device runs it.
        *reinterpret_cast<uint64_t*>(availability[0]) = 1;
        // Filled again because the first read may already have written its availability 0 into the
        // data.
        std::fill(data.begin(), data.end(), QP_FILL);
        EXPECT_EQ(pool.HostGetResults(data.data(), format, false), EC_SUCCESS);
        EXPECT_EQ(OutputWords(data, width), c.outputs);
    }
    // All the no-draws jobs of the loop were recorded into this one command buffer. It is ended
    // but not submitted, which is why the test sets the availability by hand.
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// Pools of other types keep their slots and get no primitive-count
// buffers; a counting pool has no slots a device copy or reset could
// name, so a copy is refused and a reset clears nothing.
TEST_F(GlesQueryPoolTest, WhatPoolsWithoutSlotsRefuse)
{
    uint64_t address = 0;
    Core::QueryPool& occlusion = MakeGlesPool(VK_QUERY_TYPE_OCCLUSION, 2);
    EXPECT_NE(occlusion.GetQueryAt(0)->GetResultAddr(), 0u);
    // Only counting pools hand out these buffers; for an occlusion pool the call fails and the
    // list stays empty.
    EXPECT_EQ(occlusion.AllocPrimitiveQueryResultBuffer(address), EC_FAILURE);
    EXPECT_EQ(occlusion.GetPqueryResultsHandles().Size(), 0u);

    Core::QueryPool& primitives = MakeGlesPool(QP_PRIMITIVES, 2);
    Core::Buffer destination;
    // An arbitrary address will do, since the copy is refused before anything could be written
    // there.
    destination.BindBufferMemoryInternal(0x100000, 256);
    // Two outputs at stride 16 fit easily into the 256 bytes, so the refusal comes from the kind
    // of pool and not from the sizes.
    Core::QueryPoolResultsFormat format{};
    format.queryCount = 2;
    format.stride = 16;
    const size_t before = Recorded().size();
    EXPECT_EQ(primitives.DeviceCopyResults(*Impl().GetCommandListPool(), *Impl().GetCommandMemAllocator(),
                                           destination, format, false),
              EC_FAILURE);
    EXPECT_EQ(Recorded().size(), before) << "a refused copy records nothing";
    // Unlike the copy, a reset with nothing to clear counts as a success.
    EXPECT_EQ(primitives.DeviceReset(*Impl().GetCommandListPool(), *Impl().GetCommandMemAllocator(), 0, 2),
              EC_SUCCESS);
    EXPECT_EQ(Recorded().size(), before) << "no slots to clear";
    // The refused copy was called on the pool directly and reported only through its return value;
    // the command buffer still ends without error.
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}
