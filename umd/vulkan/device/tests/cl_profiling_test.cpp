// Command-list profiling: dispatch counters converted into CPU times from
// the submission's two samples, when its first signal semaphore signals.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sync_test_fixture.h"
#include "umd/base/dev_mem_allocator.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/vulkan/device/cl_profiling.h"
#include "umd/vulkan/device/queue_submit_info.h"
#include "umd/vulkan/device/semaphore.h"
#include "umd/vulkan/device/tests/device_memory_rig.h"

namespace {

using Core::ClProfiling;
using Core::ClProfilingCallbackInfo;
using Core::ClProfilingInfo;

// All fields but the signal list stay zero. The record borrows the array, so signals must outlive
// it; a count of 0 with a null array describes a submission that signals nothing.
Core::QueueSubmitInfo Signalling(uint32_t count, Core::Semaphore** signals)
{
    Core::QueueSubmitInfo record = {};
    record.signalSemaphoreCount = count;
    record.signalSemaphores = signals;
    return record;
}

// What the profiling reads of a command buffer.
struct FakeCommandBuffer {
    // A null counters pointer marks a buffer that wants no profiling, and NeedClProfiling reads
    // just that.
    ClProfilingInfo info;
    bool NeedClProfiling() const { return info.counters != nullptr; }
    ClProfilingInfo GetProfilingInfo() const { return info; }
};

// Adds device memory to the fixture's context. Teardown runs backwards: counter blocks first, then
// the allocator they came from, then the base fixture, because the allocator gives its chunks back
// to the context.
class ClProfilingTest : public SyncObjectTest {
protected:
    void SetUp() override
    {
        SyncObjectTest::SetUp();
        ASSERT_EQ(OpenDeviceMemory(context, host, devMem), 0u);
    }
    void TearDown() override
    {
        for (Core::DeviceMemory* block : blocks) {
            devMem->Free(*block);
        }
        ReleaseDeviceMemory(devMem);
        SyncObjectTest::TearDown();
    }
    // A 16-byte counter block holding the dispatch's start and end counters.
    Core::DeviceMemory* Counters(uint64_t start, uint64_t end)
    {
        Core::DeviceMemory* block = nullptr;
        EXPECT_EQ(devMem->Alloc(Core::DEV_MEM_TYPE_INTERNAL_COHERENT, 16, 8, block), 0u);
        auto* words = reinterpret_cast<uint64_t*>(block->GetCpuAddr());
        words[0] = start;
        words[1] = end;
        blocks.push_back(block);
        return block;
    }
    // Starts with no sample block, no records and a count of 0, the state Reset returns to. It
    // points at the allocator inside devMem, so the result must not be used after TearDown.
    ClProfilingCallbackInfo Info() { return ClProfilingCallbackInfo{nullptr, nullptr, 0, &host, &*devMem}; }
    // Writes sample n as a pair, CPU time first and GPU counter next to it, kSampleWords apart
    // from the following sample. ClProfiling::Init must have run before, since baseTime is null
    // until then.
    static void Sample(ClProfilingCallbackInfo& info, unsigned n, uint64_t cpu, uint64_t gpu)
    {
        auto* words = reinterpret_cast<uint64_t*>(info.baseTime->GetCpuAddr());
        words[n * ClProfiling::kSampleWords] = cpu;
        words[n * ClProfiling::kSampleWords + 1] = gpu;
    }
    Core::HostMemAllocator host;
    std::optional<Core::DevMemAllocator> devMem;
    std::vector<Core::DeviceMemory*> blocks;
};

TEST(ClProfilingConversion, TickLengthAndCounterToTime)
{
    struct Case {
        // The tick is (c1 - c0) / (g1 - g0) in whole numbers: 2000 / 100 = 20, and 999 / 100 = 9.
        // Swapped samples must give 0, although two negative differences would also divide to 20.
        uint64_t c0, g0, c1, g1, tick;
    } cases[] = {
        {1000, 100, 3000, 200, 20},
        {1000, 100, 1999, 200, 9},   // integer division
        {1000, 100, 1000, 200, 0},   // CPU time did not move
        {1000, 100, 3000, 100, 0},   // counter did not move
        {3000, 200, 1000, 100, 0},   // samples the wrong way round
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.c1);
        EXPECT_EQ(ClProfiling::TickLength(c.c0, c.g0, c.c1, c.g1), c.tick);
    }
    // The time is c0 + (counter - g0) * tick, here 1000 + 50 * 20. A counter of 90 lies 10 ticks
    // before the sample and gives 1000 - 200.
    EXPECT_EQ(ClProfiling::CounterToTime(1000, 100, 20, 150), 2000u);
    EXPECT_EQ(ClProfiling::CounterToTime(1000, 100, 20, 90), 800u) << "a counter before the first sample";
    EXPECT_EQ(ClProfiling::CounterToTime(1000, 100, 0, 5000), 1000u) << "tick 0: every time is c0";
    EXPECT_EQ(ClProfiling::CounterToTime(10, 100, 20, 90), static_cast<uint64_t>(10) - 200u) << "wraps around";
}

// Synthetic samples through the whole path: records gathered at
// submission, the callback on the first signal semaphore, the conversion
// when it signals.
TEST_F(ClProfilingTest, DispatchTimesAreWrittenWhenTheSignalSemaphoreSignals)
{
    // Zero until the callback writes them, which lets the test tell "not yet converted" from a
    // result. The third buffer's counters, 90 and 100, lie before and exactly on the first
    // sample's counter of 100.
    uint64_t start0 = 0, end0 = 0, start2 = 0, end2 = 0;
    FakeCommandBuffer profiled{{&start0, &end0, Counters(150, 180)}};
    FakeCommandBuffer plain{{nullptr, nullptr, nullptr}};
    FakeCommandBuffer early{{&start2, &end2, Counters(90, 100)}};
    FakeCommandBuffer* none[] = {&plain};
    EXPECT_FALSE(ClProfiling::NeedProfiling(none, 1));
    FakeCommandBuffer* buffers[] = {&profiled, &plain, &early};
    ASSERT_TRUE(ClProfiling::NeedProfiling(buffers, 3));

    ClProfilingCallbackInfo info = Info();
    ASSERT_EQ(ClProfiling::Init(buffers, 3, info), 0u);
    ASSERT_NE(info.baseTime, nullptr);
    // The unprofiled buffer is counted too: it keeps a record, which the callback later has to
    // skip.
    EXPECT_EQ(info.count, 3u);
    const auto* cleared = reinterpret_cast<const uint64_t*>(info.baseTime->GetCpuAddr());
    for (unsigned i = 0; i < 6; ++i) {
        EXPECT_EQ(cleared[i], 0u) << i;
    }
    // Both samples are set by hand before the signal; together they give a tick of (3000 - 1000) /
    // (200 - 100) = 20.
    Sample(info, 0, 1000, 100);
    Sample(info, 1, 3000, 200);

    Core::Semaphore signal(&context, &host);
    // A timeline semaphore can be signalled from the host, so the callback fires without any queue
    // work.
    ASSERT_EQ(signal.Init(Core::SemaphoreInitInfo{Core::SEMAPHORE_TYPE_TIMELINE, 0, 0}), 0u);
    Core::Semaphore* signals[] = {&signal};
    Core::ClProfilingCallbackInfo* registered = nullptr;
    ASSERT_EQ(ClProfiling::BuildNotifyCallback(Signalling(1, signals), info, &registered), 0u);
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->baseTime, info.baseTime) << "the callback owns the block now; info still names it";
    EXPECT_EQ(start0, 0u);

    testing::internal::CaptureStderr();
    // The times are read right after this call with no wait, so the conversion must be done by the
    // time HostSignal returns.
    ASSERT_EQ(signal.HostSignal(1), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    // With tick 20, counters 150 and 180 become 1000 + 50 * 20 and 1000 + 80 * 20; counters 90 and
    // 100 become 1000 - 10 * 20 and 1000.
    EXPECT_EQ(start0, 2000u);
    EXPECT_EQ(end0, 2600u);
    EXPECT_EQ(start2, 800u);
    EXPECT_EQ(end2, 1000u);
    EXPECT_NE(log.find("Time stamp data is invalid."), std::string::npos) << "the unprofiled record is skipped";
}

TEST_F(ClProfilingTest, WithoutSignalSemaphoreNothingIsRegistered)
{
    uint64_t start = 0, end = 0;
    FakeCommandBuffer profiled{{&start, &end, Counters(1, 2)}};
    FakeCommandBuffer* buffers[] = {&profiled};
    ClProfilingCallbackInfo info = Info();
    ASSERT_EQ(ClProfiling::Init(buffers, 1, info), 0u);
    Core::Semaphore* nullFirst[] = {nullptr};
    // Preset to a non-null pointer, so that the null check below proves BuildNotifyCallback clears
    // it when it registers nothing.
    Core::ClProfilingCallbackInfo* registered = &info;
    EXPECT_EQ(ClProfiling::BuildNotifyCallback(Signalling(0, nullptr), info, &registered), 0u);
    EXPECT_EQ(registered, nullptr);
    // A count of 1 whose first entry is null is no error either, and the output argument may be
    // left out.
    EXPECT_EQ(ClProfiling::BuildNotifyCallback(Signalling(1, nullFirst), info), 0u);
    EXPECT_NE(info.baseTime, nullptr) << "the block stays with the queue";
    // No callback took the block, so whoever holds info has to reset it, and has to do so while
    // devMem still exists.
    ClProfiling::Reset(info);
    EXPECT_EQ(info.baseTime, nullptr);
    EXPECT_EQ(info.array, nullptr);
    EXPECT_EQ(info.count, 0u);
}

}  // namespace
