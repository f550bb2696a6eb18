// The base context, hardware queue triples, work-queue entries and the job
// time line, against the emulated kernel device.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/kmd/kmd_command_log.h"
#include "platform/kmd/kmd_model.h"
#include "platform/seam/kmd_seam.h"
#include "umd/base/base_context.h"
#include "umd/basedev/base_device.h"
#include "umd/base/dev_mem_allocator.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/base/tests/counting_host.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/utils/testsupport/workers.h"

namespace {

using ::testing::HasSubstr;

template <typename T>
T PageRead(uint64_t page, uint32_t offset)
{
    T value;
    memcpy(&value, reinterpret_cast<const uint8_t*>(page) + offset, sizeof(T));
    return value;
}

bool AllZero(const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

class ContextTest : public ::testing::Test {
protected:
    // The commands this test sends, counted from its fixture's start.
    KmdCommandLog kmdLog;

    void SetUp() override
    {
        setenv("KREL_DEVICE", "emulated", 1);
        KmdModelReset();
    }
    void TearDown() override { KmdModelReset(); }
    Base::DriverConfig DeviceConfig()
    {
        return Base::DriverConfig{0x300000000ULL, {0x8000000, 6, 0x2000000, 64, 0x80000, 128}, 7};
    }
};

TEST_F(ContextTest, InitConfiguresTheKernelAndBuildsAllocatorAndPool)
{
    Base::BaseContext context;
    Base::DriverConfig config = DeviceConfig();
    ASSERT_EQ(context.Init("/dev/krel0", config), 0u);
    EXPECT_EQ(config.lastWord, 16u);
    EXPECT_FALSE(context.HasZeroRef());

    Kmd::ContextConfig sent;
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_CONTEXT_CONFIG, &sent, sizeof(sent)));
    const uint8_t expected[48] = {
        0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,   // word 0
        0x00, 0x00, 0x00, 0x08, 0x06, 0x00, 0x00, 0x00,   // 0x8000000, 6
        0x00, 0x00, 0x00, 0x02, 0x40, 0x00, 0x00, 0x00,   // 0x2000000, 64
        0x00, 0x00, 0x08, 0x00, 0x80, 0x00, 0x00, 0x00,   // 0x80000, 128
        0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,   // reserved, last word 16
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(memcmp(&sent, expected, sizeof(expected)), 0);

    const Base::BaseDriverInfo* info = context.GetDriverInfo();
    EXPECT_EQ(info->majorRevision, 1u);
    EXPECT_EQ(info->minorRevision, 0u);
    EXPECT_EQ(info->gpuId, 0x10001000u);
    EXPECT_EQ(info->compilerWord, 2u);
    EXPECT_EQ(info->constant31, 31u);
    EXPECT_EQ(info->constant130a, 130u);
    EXPECT_EQ(info->constant130b, 130u);
    EXPECT_EQ(info->word2Low, 0x04u);
    EXPECT_EQ(info->word2High, 0x10u);
    EXPECT_EQ(info->word5Low, 0x08u);
    EXPECT_EQ(info->euNums, 0x800u);
    EXPECT_EQ(info->coreMask, 0x400u);
    EXPECT_EQ(info->word7, 0x10u);
    EXPECT_EQ(info->registerBudget, 0x1000u);
    EXPECT_EQ(info->memorySize, 0x100000000ULL);
    EXPECT_EQ(info->zero, 0u);

    ASSERT_NE(context.GetMemoryAllocator(), nullptr);
    // The device-memory side of the Vulkan device builds on these two.
    Mmngr::DevMemBackend* backend = context.GetMemoryAllocator()->GetDevMemBackend();
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->GetBaseContext(), &context);
    EXPECT_EQ(backend->GetBaseMemory(), static_cast<Base::BaseMemory*>(&context));
    ASSERT_NE(context.GetMemoryAllocator()->GetDevMemCtx(), nullptr);
    EXPECT_EQ(context.GetMemoryAllocator()->GetDevMemCtx()->GetBackend(), backend);
    EXPECT_EQ(context.GetDevice()->GetDevMemAllocator(), context.GetMemoryAllocator());
    EXPECT_NE(context.GetDevice()->BaseDeviceGetRsv4g(), nullptr);
    Base::Msync* pooled = context.AllocMsync(0, 0);
    ASSERT_NE(pooled, nullptr);
    EXPECT_EQ(pooled->GetToken(), 1u);
    Base::Msync* onDemand = context.AllocMsync(Base::MSYNC_FLAG_ON_DEMAND, 0);
    ASSERT_NE(onDemand, nullptr);
    EXPECT_EQ(onDemand->GetToken(), 0u);
    context.FreeMsync(onDemand);
    context.FreeMsync(pooled);

    context.DecRef();
    EXPECT_TRUE(context.HasZeroRef());
    context.Destroy();
    EXPECT_EQ(context.GetDevice(), nullptr);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_CONTEXT_TEARDOWN), 1u);
    int64_t users = -1;
    EXPECT_EQ(KmdModelWindow(&users), nullptr);
    EXPECT_EQ(users, 0);
    EXPECT_EQ(KmdModelAllocationCount(), 0u);
}

TEST_F(ContextTest, BadPathsFailBeforeAnyCommand)
{
    Base::BaseContext nullPath;
    Base::DriverConfig config = DeviceConfig();
    EXPECT_EQ(nullPath.Init(nullptr, config), 3u);
    EXPECT_EQ(nullPath.GetDevice(), nullptr);

    Base::BaseContext longPath;
    std::string path(4097, 'a');
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(longPath.Init(path.c_str(), config), 1u);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("Open device name " + path + " FAIL: File name too long (errno 36).\n"));
    EXPECT_EQ(longPath.GetDevice(), nullptr);

    // The line says which node and why.
    Base::BaseContext missing;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(missing.Init("/nonexistent/krel0", config), 1u);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("Open device name /nonexistent/krel0 FAIL: No such file or directory (errno 2).\n"));
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_DRIVER_INFO), 0u);
}

TEST_F(ContextTest, FailuresAfterJoiningLeaveTheWindow)
{
    struct Case {
        const char* what;
        uint32_t failingCommand;
        bool failMmapOnce;
    } cases[] = {
        {"configuration refused", Kmd::CMD_CONTEXT_CONFIG, false},
        {"semaphore area refused", Kmd::CMD_SEM_AREA_CREATE, false},
        {"window cannot be mapped", 0, true},
    };
    for (const Case& c : cases) {
        KmdModelReset();
        kmdLog.Restart();
        if (c.failingCommand != 0) {
            KmdModelFailCommand(c.failingCommand, 1, EIO);
        }
        if (c.failMmapOnce) {
            KmdModelFailMmap(1);
        }
        Base::BaseContext context;
        Base::DriverConfig config = DeviceConfig();
        EXPECT_EQ(context.Init("/dev/krel0", config), 1u) << c.what;
        EXPECT_EQ(context.GetDevice(), nullptr) << c.what;
        int64_t users = -1;
        EXPECT_EQ(KmdModelWindow(&users), nullptr) << c.what;
        EXPECT_EQ(users, 0) << c.what;
        EXPECT_EQ(KmdModelAllocationCount(), 0u) << c.what;
    }
}

TEST_F(ContextTest, RefusedJoinLeavesTheOtherContextsWindowAlone)
{
    Base::BaseContext first;
    Base::DriverConfig config = DeviceConfig();
    ASSERT_EQ(first.Init("/dev/krel0", config), 0u);
    void* window = first.GetDevice()->BaseDeviceGetRsv4g();

    KmdModelFailCommand(Kmd::CMD_ADDRESS_WINDOW, 1, EIO);
    Base::BaseContext second;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(second.Init("/dev/krel0", config), 1u);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("process query rsv add fail."));
    EXPECT_THAT(out, HasSubstr("Create 4g FAIL."));
    int64_t users = -1;
    EXPECT_EQ(KmdModelWindow(&users), window);
    EXPECT_EQ(users, 1);

    // A third context still shares the window, and the first one's leave
    // is not the last.
    Base::BaseContext third;
    ASSERT_EQ(third.Init("/dev/krel0", config), 0u);
    EXPECT_EQ(third.GetDevice()->BaseDeviceGetRsv4g(), window);
    first.Destroy();
    EXPECT_EQ(KmdModelWindow(&users), window);
    EXPECT_EQ(users, 1);
    third.Destroy();
    EXPECT_EQ(KmdModelWindow(&users), nullptr);
    EXPECT_EQ(users, 0);
}

TEST_F(ContextTest, ObjectsComeFromTheContextsHostAllocator)
{
    CountingHost host;
    {
        Base::BaseContext context(host.allocator);
        Base::DriverConfig config = DeviceConfig();
        ASSERT_EQ(context.Init("/dev/krel0", config), 0u);
        // Device, allocator with its backend, region context and pool, and
        // the pooled msync objects, all in one block.
        EXPECT_EQ(host.Live(), 2 + 3 + 1);
        const int afterInit = host.Live();

        // An on-demand object; its first two callback records live in it,
        // a third comes from the allocator.
        Base::Msync* onDemand = context.AllocMsync(Base::MSYNC_FLAG_ON_DEMAND, 0);
        ASSERT_NE(onDemand, nullptr);
        EXPECT_EQ(host.Live(), afterInit + 1);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(onDemand->RegisterCallback([](void*) {}, nullptr, false, 0));
        }
        EXPECT_EQ(host.Live(), afterInit + 2);
        // A triple, its work queue and the shared completion queue.
        Base::TriQueue* triple = context.AllocTriQueue(2, 0);
        ASSERT_NE(triple, nullptr);
        EXPECT_EQ(host.Live(), afterInit + 2 + 3);

        context.FreeTriQueue(triple);
        onDemand->UnRegisterAllCallbacks();
        EXPECT_EQ(host.Live(), afterInit + 1);
        // Given back, the object stays as a spare: the next on-demand
        // request takes it, with a new target, and no new block.
        const uint64_t oldTarget = onDemand->GetTarget();
        context.FreeMsync(onDemand);
        EXPECT_EQ(host.Live(), afterInit + 1);
        Base::Msync* again = context.AllocMsync(Base::MSYNC_FLAG_ON_DEMAND, 0);
        EXPECT_EQ(again, onDemand);
        EXPECT_EQ(host.Live(), afterInit + 1);
        EXPECT_GT(again->GetTarget(), oldTarget);
        EXPECT_EQ(*again->GetSemaphore(), 0u);
        EXPECT_FALSE(again->IsSet());
        context.FreeMsync(again);
        context.DecRef();
        context.Destroy();
        EXPECT_EQ(host.Live(), 0);
    }
    EXPECT_EQ(host.Live(), 0);
}

TEST_F(ContextTest, HostMemoryRefusedDuringInitLeavesNothing)
{
    // Requests in order: allocator object, device object, then the
    // allocator's backend, region context and pool once the device is
    // configured, then the msync pool's block.
    for (int refused = 0; refused < 6; ++refused) {
        KmdModelReset();
        kmdLog.Restart();
        CountingHost host;
        {
            Base::BaseContext context(host.allocator);
            Base::DriverConfig config = DeviceConfig();
            host.FailAfter(refused);
            EXPECT_EQ(context.Init("/dev/krel0", config), 1u) << refused;
            EXPECT_EQ(context.GetDevice(), nullptr) << refused;
            EXPECT_EQ(context.GetMemoryAllocator(), nullptr) << refused;
            EXPECT_EQ(host.Live(), 0) << refused;
            EXPECT_EQ(kmdLog.Count(Kmd::CMD_DRIVER_INFO), refused < 2 ? 0u : 1u) << refused;
            int64_t users = -1;
            EXPECT_EQ(KmdModelWindow(&users), nullptr) << refused;
            EXPECT_EQ(users, 0) << refused;
            EXPECT_EQ(KmdModelAllocationCount(), 0u) << refused;
        }
        EXPECT_EQ(host.Live(), 0) << refused;
    }
}

// The driver information alone: the same facts as a whole context reads,
// from one command, with no window, configuration or memory behind them.
TEST_F(ContextTest, DriverInfoQueryAloneSendsOnlyTheQuery)
{
    Base::BaseDriverInfo alone{};
    ASSERT_EQ(Base::BaseContext::QueryDriverInfo("/dev/krel0", alone), 0u);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_DRIVER_INFO), 1u);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_CONTEXT_CONFIG), 0u);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_MEM_ALLOC), 0u);
    int64_t users = -1;
    EXPECT_EQ(KmdModelWindow(&users), nullptr);
    EXPECT_EQ(users, 0);

    Base::BaseContext context;
    Base::DriverConfig config = DeviceConfig();
    ASSERT_EQ(context.Init("/dev/krel0", config), 0u);
    EXPECT_EQ(memcmp(&alone, context.GetDriverInfo(), sizeof(alone)), 0);
    context.DecRef();
    context.Destroy();

    Base::BaseDriverInfo untouched{};
    untouched.gpuId = 77;
    testing::internal::CaptureStderr();
    EXPECT_NE(Base::BaseContext::QueryDriverInfo("/dev/krel-none", untouched), 0u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(untouched.gpuId, 77u);
    EXPECT_NE(Base::BaseContext::QueryDriverInfo(nullptr, untouched), 0u);
}

TEST_F(ContextTest, HintsProfilingAndPolicyRecords)
{
    Base::BaseContext context;
    Base::DriverConfig config = DeviceConfig();
    Base::CqSetfreqhint hint = {3, 7, 9};
    EXPECT_FALSE(context.SetCqfreqhint(hint));   // no device yet
    ASSERT_EQ(context.Init("/dev/krel0", config), 0u);

    ASSERT_TRUE(context.SetCqfreqhint(hint));
    Kmd::FreqHint sentHint;
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_FREQ_HINT, &sentHint, sizeof(sentHint)));
    EXPECT_EQ(memcmp(&sentHint, &hint, sizeof(hint)), 0);

    Base::ClSetProfiling profiling = {0x1000, 0x1018, 0x2000, 5, 11, 12};
    ASSERT_TRUE(context.SetClProfiling(profiling));
    Kmd::ProfilingConfig sentProfiling;
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_PROFILING_CONFIG, &sentProfiling, sizeof(sentProfiling)));
    EXPECT_EQ(memcmp(&sentProfiling, &profiling, sizeof(profiling)), 0);

    Base::ScUpdatePolicyInfo policy = {{1, 2, 3, 4, 5}, {6, 7, 8}};
    ASSERT_TRUE(context.UpdateScPolicy(policy));
    Kmd::ScPolicyUpdate sentPolicy;
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_SC_POLICY_UPDATE, &sentPolicy, sizeof(sentPolicy)));
    EXPECT_EQ(sentPolicy.wide[4], 5u);
    EXPECT_EQ(sentPolicy.words[2], 8u);
    EXPECT_EQ(sentPolicy.zero, 0u);

    KmdModelFailCommand(Kmd::CMD_FREQ_HINT, 1, EIO);
    EXPECT_FALSE(context.SetCqfreqhint(hint));
    context.Destroy();
}

TEST_F(ContextTest, JobTimeLineCommands)
{
    Base::BaseContext context;
    Base::DriverConfig config = DeviceConfig();
    ASSERT_EQ(context.Init("/dev/krel0", config), 0u);

    ASSERT_EQ(context.JobTimeLineVkSubmit(0x11, 0x22), 0u);
    Kmd::TimelineEvent event;
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_TIMELINE_EVENT, &event, sizeof(event)));
    EXPECT_EQ(event.kind, 5u);
    EXPECT_EQ(event.first, 0x11u);
    EXPECT_EQ(event.second, 0x22u);
    EXPECT_TRUE(AllZero(event.reserved, sizeof(event.reserved)));
    ASSERT_EQ(context.JobTimeLineCmdBufBuild(0x33, 0x44), 0u);
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_TIMELINE_EVENT, &event, sizeof(event)));
    EXPECT_EQ(event.kind, 6u);
    ASSERT_EQ(context.JobTimeInitConfig(true), 0u);
    uint8_t enable = 0;
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_TIMELINE_ENABLE, &enable, 1));
    EXPECT_EQ(enable, 1u);

    size_t before = kmdLog.Count(Kmd::CMD_TIMELINE_BUFFER);
    EXPECT_EQ(context.JobTimeGetTimelineBuf(nullptr, 64), 1u);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_TIMELINE_BUFFER), before);
    uint8_t buffer[64];
    memset(buffer, 0xFF, sizeof(buffer));
    ASSERT_EQ(context.JobTimeGetTimelineBuf(buffer, sizeof(buffer)), 0u);
    EXPECT_TRUE(AllZero(buffer, sizeof(buffer)));

    uint64_t a = 1;
    uint64_t b = 2;
    uint64_t c = 3;
    KmdModelFailCommand(Kmd::CMD_CHAIN_ID_BUFFERS, 1, EIO);
    EXPECT_EQ(context.JobTimeGetChainIdBuffer(a, b, c), 1u);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    ASSERT_EQ(context.JobTimeGetChainIdBuffer(a, b, c), 0u);
    EXPECT_EQ(a, 0x1000u);
    EXPECT_EQ(b, 0x2000u);
    EXPECT_EQ(c, 0x3000u);
    context.Destroy();
}

// A context with one hardware queue triple.
class TripleTest : public ContextTest {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        Base::DriverConfig config = DeviceConfig();
        ASSERT_EQ(context.Init("/dev/krel0", config), 0u);
        triple = context.AllocTriQueue(2, 5);
        ASSERT_NE(triple, nullptr);
        triple->GetSWCtx(queueId, page);
    }
    void TearDown() override
    {
        context.FreeTriQueue(triple);
        context.Destroy();
        ContextTest::TearDown();
    }
    uint32_t TakeOne()
    {
        Gpu::CqCmdQEntry* entry = nullptr;
        return triple->GetEntry(&entry, 1);
    }
    // One work-queue entry filled by fill and handed to the kernel.
    void PublishWork(const std::function<bool(wq_work_entry*)>& fill)
    {
        wq_work_entry* work = nullptr;
        ASSERT_EQ(triple->GetEntry(work), 0u);
        ASSERT_TRUE(fill(work));
        ASSERT_TRUE(triple->Lock());
        EXPECT_EQ(triple->Dispatch(), 0u);
        triple->Unlock();
    }
    Base::BaseContext context;
    Base::TriQueue* triple = nullptr;
    uint32_t queueId = 0;
    uint64_t page = 0;
};

TEST_F(TripleTest, DriverPageHoldsRingIndicesAndTheFiveAreas)
{
    Kmd::QueueCreate sent;
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_QUEUE_CREATE, &sent, sizeof(sent)));
    EXPECT_EQ(sent.in.priority, 2u);
    EXPECT_EQ(sent.in.flags, 5u);
    EXPECT_EQ(sent.in.ringSize, 0x20000u);
    EXPECT_EQ(sent.in.workSoftQueueId, triple->GetWorkQueue()->GetId());
    EXPECT_EQ(sent.in.zero0, 0u);
    EXPECT_EQ(sent.in.zero1, 0u);
    EXPECT_EQ(sent.in.zero2, 0u);
    Kmd::CompletionQueueRegister reg;
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_COMPLETION_REGISTER, &reg, sizeof(reg)));
    EXPECT_EQ(reg.softQueueId, context.GetCompletionQueue()->GetId());

    uint64_t writeCtx = PageRead<uint64_t>(page, 0);
    uint64_t ring = PageRead<uint64_t>(page, 8);
    uint64_t buffer = 0;
    uint32_t writeIndex = 99;
    triple->GetCqCmdQEntries(buffer, writeIndex);
    EXPECT_NE(writeCtx, 0u);
    EXPECT_EQ(ring, buffer);
    EXPECT_EQ(writeIndex, 0u);
    EXPECT_EQ(PageRead<uint32_t>(page, 16), 4096u);
    EXPECT_EQ(PageRead<uint32_t>(page, 20), 0u);
    EXPECT_EQ(PageRead<uint32_t>(page, 24), 0u);
    EXPECT_EQ(PageRead<uint32_t>(page, 28), 2u);
    EXPECT_TRUE(AllZero(reinterpret_cast<const uint8_t*>(page) + 32, 32));
    uint64_t hwRing = PageRead<uint64_t>(page, 64);
    const struct {
        uint64_t offset;
        uint32_t slotSize;
    } areas[5] = {{0, 0x20050}, {0x80140, 0x2050}, {0x88280, 0x450}, {0x893C0, 0x450}, {0x8A500, 0x10050}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(PageRead<uint64_t>(page, 64 + 16 * i), hwRing + areas[i].offset) << i;
        EXPECT_EQ(PageRead<uint32_t>(page, 72 + 16 * i), areas[i].slotSize) << i;
        EXPECT_EQ(PageRead<uint32_t>(page, 76 + 16 * i), 0u) << i;
    }
    uint32_t readIndex = 1;
    uint32_t count = 0;
    triple->GetEntryLenAndGetIdx(readIndex, count);
    EXPECT_EQ(readIndex, 0u);
    EXPECT_EQ(count, 4096u);
    // GPU memory of the queue: CPU address = GPU address, in the window.
    uint64_t window = reinterpret_cast<uint64_t>(context.GetDevice()->BaseDeviceGetRsv4g());
    EXPECT_GE(hwRing, window);
    EXPECT_LT(hwRing, window + Kmd::WINDOW_SIZE);
}

TEST_F(TripleTest, RingHandsOut4095EntriesThenWaitsForTheReadIndex)
{
    for (int i = 0; i < 4095; ++i) {
        ASSERT_EQ(TakeOne(), 0u) << i;
    }
    EXPECT_EQ(TakeOne(), 4u);
    EXPECT_EQ(TakeOne(), 4u);
    ASSERT_TRUE(triple->Lock());
    EXPECT_EQ(triple->Dispatch(), 0u);
    triple->Unlock();
    KmdModelPump();   // the queue's executor has run what was dispatched
    uint32_t readIndex = 0;
    uint32_t writeIndex = 0;
    ASSERT_TRUE(KmdModelQueueIndices(queueId, &readIndex, &writeIndex));
    EXPECT_EQ(writeIndex, 4095u);
    EXPECT_EQ(readIndex, 4095u);
    EXPECT_EQ(KmdModelQueueConsumed(queueId), 4095u);
    EXPECT_EQ(TakeOne(), 0u);
}

TEST_F(TripleTest, RequestsForSeveralEntriesNeverPassTheReadIndex)
{
    // Move both indices to 100.
    Gpu::CqCmdQEntry* entries[4096];
    ASSERT_EQ(triple->GetEntry(entries, 100), 0u);
    ASSERT_EQ(triple->Dispatch(), 0u);
    KmdModelPump();   // the executor has consumed them
    struct Case {
        unsigned n;
        uint32_t result;
    } cases[] = {
        {0, 0},
        {4095 + 4096, 4},   // wraps twice: the plain index test would let it pass
        {4096, 4},
        {4095, 0},          // exactly the free entries
    };
    for (const Case& c : cases) {
        uint64_t buffer = 0;
        uint32_t before = 0;
        triple->GetCqCmdQEntries(buffer, before);
        static Gpu::CqCmdQEntry* out[8192];
        EXPECT_EQ(triple->GetEntry(out, c.n), c.result) << c.n;
        uint32_t after = 0;
        triple->GetCqCmdQEntries(buffer, after);
        if (c.result != 0) {
            EXPECT_EQ(after, before) << c.n;
        } else if (c.n == 4095) {
            EXPECT_EQ(after, 99u);
            EXPECT_EQ(out[0], reinterpret_cast<Gpu::CqCmdQEntry*>(buffer) + 100);
            EXPECT_EQ(out[4094], reinterpret_cast<Gpu::CqCmdQEntry*>(buffer) + 98);   // wrapped after 4095
        }
    }
    EXPECT_EQ(TakeOne(), 4u);
}

TEST_F(TripleTest, DispatchPublishesWorkBeforeTheWriteIndexAndRunsIt)
{
    Base::Msync* msync = context.AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    wq_work_entry* work = nullptr;
    ASSERT_EQ(triple->GetEntry(work), 0u);
    ASSERT_TRUE(Base::WqCtx::SetWqSetSemaphoreAndNotify(work, 0, *msync, msync->GetTarget()));
    ASSERT_EQ(TakeOne(), 0u);
    ASSERT_TRUE(triple->Lock());
    ASSERT_EQ(triple->Dispatch(), 0u);
    triple->Unlock();

    uint32_t cmd = 0;
    uint32_t first = 0;
    ASSERT_TRUE(kmdLog.Recent(0, &cmd, &first));
    EXPECT_EQ(cmd, Kmd::CMD_QUEUE_DISPATCH);
    EXPECT_EQ(first, queueId);
    ASSERT_TRUE(kmdLog.Recent(1, &cmd, &first));
    EXPECT_EQ(cmd, Kmd::CMD_SOFTQ_NOTIFY);
    EXPECT_EQ(first, triple->GetWorkQueue()->GetId());
    EXPECT_EQ(PageRead<uint32_t>(page, 20), 1u);
    // The queue's executor carried out the work entry: the word reached the
    // target and the completion thread delivered the token.
    EXPECT_EQ(msync->Wait(5000000000ULL), Base::MSYNC_WAIT_SUCCESS);
    EXPECT_TRUE(msync->IsSet());
    context.FreeMsync(msync);
}

// The kernel hears of a ring only when there is something new on it: an
// empty submission dispatches the queue without a kernel call, while a
// dispatch whose call failed is made again by the next one.
TEST_F(TripleTest, DispatchCallsTheKernelOnlyForNewEntries)
{
    struct Step {
        const char* what;
        bool commandEntry;
        bool workEntry;
        bool failDispatch;
        size_t dispatches;
        size_t notifies;
        uint32_t result;
    };
    const Step steps[] = {
        {"a command entry", true, false, false, 1, 0, 0},
        {"nothing new", false, false, false, 0, 0, 0},
        {"a work entry", false, true, false, 0, 1, 0},
        {"nothing new after work", false, false, false, 0, 0, 0},
        {"both", true, true, false, 1, 1, 0},
        {"a command entry whose call fails", true, false, true, 1, 0, 1},
        {"nothing new after the failure", false, false, false, 1, 0, 0},
        {"nothing new once the kernel has it", false, false, false, 0, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.commandEntry) {
            ASSERT_EQ(TakeOne(), 0u);
        }
        if (step.workEntry) {
            wq_work_entry* work = nullptr;
            ASSERT_EQ(triple->GetEntry(work), 0u);
            ASSERT_TRUE(Base::WqCtx::SetWqBarrier(work, 0));
        }
        if (step.failDispatch) {
            KmdModelFailCommand(Kmd::CMD_QUEUE_DISPATCH, 1, EIO);
        }
        const size_t dispatches = kmdLog.Count(Kmd::CMD_QUEUE_DISPATCH);
        const size_t notifies = kmdLog.Count(Kmd::CMD_SOFTQ_NOTIFY);
        ASSERT_TRUE(triple->Lock());
        EXPECT_EQ(triple->Dispatch(), step.result);
        triple->Unlock();
        EXPECT_EQ(kmdLog.Count(Kmd::CMD_QUEUE_DISPATCH) - dispatches, step.dispatches);
        EXPECT_EQ(kmdLog.Count(Kmd::CMD_SOFTQ_NOTIFY) - notifies, step.notifies);
    }
    // Everything handed over ran, the entries of the failed call included.
    KmdModelPump();
    uint32_t readIndex = 0;
    uint32_t writeIndex = 0;
    ASSERT_TRUE(KmdModelQueueIndices(queueId, &readIndex, &writeIndex));
    EXPECT_EQ(writeIndex, 3u);
    EXPECT_EQ(readIndex, 3u);
}

// Plain sets (codes 8 and 12) write their word and post nothing; only the
// notifying forms (9 and 13) post a completion record.  The model posts in
// slot order, so by the time the last notifying set is delivered a record of
// a plain set would have been delivered before it.
TEST_F(TripleTest, OnlyNotifyingSetsPostCompletionRecords)
{
    std::atomic<int> deliveries[4] = {};
    Base::Msync* objects[4] = {};
    for (int i = 0; i < 4; ++i) {
        objects[i] = context.AllocMsync(0, 0);
        ASSERT_NE(objects[i], nullptr);
        ASSERT_TRUE(objects[i]->RegisterCallback(+[](void* count) { ++*static_cast<std::atomic<int>*>(count); },
                                                 &deliveries[i], false, 0));
    }
    wq_work_entry* work = nullptr;
    ASSERT_EQ(triple->GetEntry(work), 0u);
    ASSERT_TRUE(Base::WqCtx::SetWqSetSemaphore(work, 0, *objects[0], objects[0]->GetTarget()));
    ASSERT_TRUE(Base::WqCtx::SetWqSetAtomicSemaphore(work, 1, *objects[1], objects[1]->GetTarget()));
    ASSERT_TRUE(Base::WqCtx::SetWqSetSemaphoreAndNotify(work, 2, *objects[2], objects[2]->GetTarget()));
    ASSERT_TRUE(Base::WqCtx::SetWqSetASAndNotify(work, 3, *objects[3], objects[3]->GetTarget()));
    ASSERT_EQ(TakeOne(), 0u);
    ASSERT_TRUE(triple->Lock());
    ASSERT_EQ(triple->Dispatch(), 0u);
    triple->Unlock();
    ASSERT_EQ(objects[3]->Wait(5000000000ULL), Base::MSYNC_WAIT_SUCCESS);
    EXPECT_EQ(objects[2]->Wait(5000000000ULL), Base::MSYNC_WAIT_SUCCESS);
    const struct {
        const char* what;
        int deliveries;
    } expected[4] = {{"set", 0}, {"atomic set", 0}, {"set and notify", 1}, {"atomic set and notify", 1}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].what);
        EXPECT_TRUE(objects[i]->IsSet()) << "every form writes its word";
        EXPECT_EQ(deliveries[i].load(), expected[i].deliveries);
    }
    for (Base::Msync* msync : objects) {
        context.FreeMsync(msync);
    }
}

// A work entry waits on a word that the host writes later, with no call into
// the model after the dispatch: the queue's executor notices the write on
// its own, as the GPU would, and runs the rest of the entry.
TEST_F(TripleTest, StalledWaitIsReleasedByAHostWriteAlone)
{
    Base::Msync* gate = context.AllocMsync(0, 0);
    Base::Msync* done = context.AllocMsync(0, 0);
    ASSERT_NE(gate, nullptr);
    ASSERT_NE(done, nullptr);
    wq_work_entry* work = nullptr;
    ASSERT_EQ(triple->GetEntry(work), 0u);
    ASSERT_TRUE(Base::WqCtx::SetWqWaitSemaphore(work, 0, *gate, gate->GetTarget()));
    ASSERT_TRUE(Base::WqCtx::SetWqSetSemaphoreAndNotify(work, 1, *done, done->GetTarget()));
    ASSERT_EQ(TakeOne(), 0u);
    ASSERT_TRUE(triple->Lock());
    ASSERT_EQ(triple->Dispatch(), 0u);
    triple->Unlock();
    KmdModelPump();
    EXPECT_FALSE(done->IsSet()) << "stalled on the wait";

    __atomic_store_n(gate->GetSemaphore(), gate->GetTarget(), __ATOMIC_RELEASE);
    EXPECT_EQ(done->Wait(2000000000ULL), Base::MSYNC_WAIT_SUCCESS);
    EXPECT_TRUE(done->IsSet());
    context.FreeMsync(gate);
    context.FreeMsync(done);
}

// A context whose completion queue went with its last triple gets no
// records: the kernel keeps none for a queue to come.
TEST_F(TripleTest, RecordsWithoutARegisteredCompletionQueueAreDropped)
{
    Base::Msync* msync = context.AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    context.FreeTriQueue(triple);
    triple = nullptr;
    ASSERT_EQ(context.GetCompletionQueue(), nullptr);
    ASSERT_TRUE(KmdModelSignal(msync->GetSemAddress(), msync->GetTarget(), msync->GetToken()));
    EXPECT_TRUE(msync->IsSet()) << "the word is still written";
    Kmd::CompletionRecord record;
    errno = 0;
    EXPECT_EQ(KmdRead(context.GetDevice()->GetFd(), &record, sizeof(record)), -1);
    EXPECT_EQ(errno, EAGAIN);
    context.FreeMsync(msync);
}

// The kernel carries out the work queue's semaphore writes, resets and
// sparse binding, and a wait holds the entries behind it until its word is
// written.  Each step's word differs from the one before, so waiting for it
// proves the operation ran; no step asserts on timing.
TEST_F(TripleTest, WorkQueueRunsSemaphoreSparseAndWaitOperations)
{
    Base::Msync* word = context.AllocMsync(0, 0);
    Base::Msync* gate = context.AllocMsync(0, 0);
    Base::Msync* atomicGate = context.AllocMsync(0, 0);
    ASSERT_NE(word, nullptr);
    ASSERT_NE(gate, nullptr);
    ASSERT_NE(atomicGate, nullptr);
    auto value = [](Base::Msync* m) { return __atomic_load_n(m->GetSemaphore(), __ATOMIC_ACQUIRE); };
    auto address = [](Base::Msync* m) { return reinterpret_cast<uint64_t>(m->GetSemaphore()); };

    struct Step {
        const char* name;
        std::function<bool(wq_work_entry*)> fill;
        uint64_t expected;
    } steps[] = {
        {"set", [&](wq_work_entry* w) { return Base::WqCtx::SetWqSetSemaphore(w, 0, *word, 5); }, 5},
        {"set and notify", [&](wq_work_entry* w) { return Base::WqCtx::SetWqSetSemaphoreAndNotify(w, 0, *word, 6); },
         6},
        {"atomic set", [&](wq_work_entry* w) { return Base::WqCtx::SetWqSetAtomicSemaphore(w, 0, *word, 7); }, 7},
        {"atomic set and notify", [&](wq_work_entry* w) { return Base::WqCtx::SetWqSetASAndNotify(w, 0, *word, 8); },
         8},
        {"reset", [&](wq_work_entry* w) { return Base::WqCtx::SetWqResetSemaphore(w, 0, *word); }, 0},
        // Later slots of one entry run after earlier ones.
        {"slots in order",
         [&](wq_work_entry* w) {
             return Base::WqCtx::SetWqSetSemaphore(w, 0, *word, 9) && Base::WqCtx::SetWqBarrier(w, 1) &&
                    Base::WqCtx::SetWqSetAtomicSemaphore(w, 3, *word, 10);
         },
         10},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        PublishWork(step.fill);
        EXPECT_TRUE(TestSupport::WaitUntil([&] { return value(word) == step.expected; })) << value(word);
    }

    // Waits: each holds its entry's later slots and every later entry until
    // the host writes the awaited word.
    struct Wait {
        const char* name;
        Base::Msync* gate;
        std::function<bool(wq_work_entry*)> wait;
        uint64_t release;
        uint64_t after;
        uint64_t gateAfter;
    } waits[] = {
        {"wait", gate, [&](wq_work_entry* w) { return Base::WqCtx::SetWqWaitSemaphore(w, 0, *gate, 3); }, 3, 21, 3},
        // Free at 1: taken by writing 4.
        {"atomic wait", atomicGate,
         [&](wq_work_entry* w) { return Base::WqCtx::SetWqWaitAtomicSemaphore(w, 0, *atomicGate, 1, 4); }, 1, 22, 4},
    };
    for (const Wait& w : waits) {
        SCOPED_TRACE(w.name);
        PublishWork(
            [&](wq_work_entry* e) { return w.wait(e) && Base::WqCtx::SetWqSetSemaphore(e, 1, *word, w.after); });
        PublishWork([&](wq_work_entry* e) { return Base::WqCtx::SetWqSetSemaphore(e, 0, *word, w.after + 100); });
        EXPECT_NE(value(word), w.after);  // held: nothing behind the wait ran
        EXPECT_NE(value(word), w.after + 100);
        ASSERT_TRUE(KmdModelSignal(address(w.gate), w.release, 0));
        KmdModelPump();  // what a dispatch or the completion path would do next
        EXPECT_TRUE(TestSupport::WaitUntil([&] { return value(word) == w.after + 100; })) << value(word);
        EXPECT_EQ(value(w.gate), w.gateAfter);
    }

    // Sparse binding shows the backing page at the sparse address; unbinding
    // gives the sparse range its own (zero) page back.
    int fd = context.GetDevice()->GetFd();
    Kmd::MemAlloc sparse = {0, 3, {{0, 4}}, 0, 0, 0};
    Kmd::MemAlloc backing = {0, 3, {{1, 1}}, 0, 0, 0};
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_ALLOC, &sparse), 0);
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_ALLOC, &backing), 0);
    auto* bound = reinterpret_cast<volatile uint8_t*>(sparse.u.gpuAddress + 8192);
    reinterpret_cast<uint8_t*>(backing.u.gpuAddress)[0] = 0x5A;
    PublishWork([&](wq_work_entry* e) {
        return Base::WqCtx::SetWqBindSparseMemory(e, 0, sparse.u.gpuAddress + 8192, backing.u.gpuAddress, 1) &&
               Base::WqCtx::SetWqSetSemaphore(e, 1, *word, 31);
    });
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return value(word) == 31; }));
    // The word is seen through the driver's mapping and the page was mapped
    // through the model's view of the same memory, an alias that
    // ThreadSanitizer cannot pair: the model's lock orders the two for it.
    KmdModelPump();
    EXPECT_EQ(bound[0], 0x5A);
    PublishWork([&](wq_work_entry* e) {
        return Base::WqCtx::SetWqUnbindSparseMemory(e, 0, sparse.u.gpuAddress + 8192, 1) &&
               Base::WqCtx::SetWqSetSemaphore(e, 1, *word, 32);
    });
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return value(word) == 32; }));
    KmdModelPump();
    EXPECT_EQ(bound[0], 0);
    for (uint64_t gpu : {sparse.u.gpuAddress, backing.u.gpuAddress}) {
        Kmd::MemFree f = {gpu};
        EXPECT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_FREE, &f), 0);
    }
    for (Base::Msync* m : {word, gate, atomicGate}) {
        context.FreeMsync(m);
    }
}

// An atomic wait takes a free semaphore in the same step, so a second one
// holds its queue until the semaphore is given back; a wait stalled behind
// a take goes on from where it stood instead of taking again.  A wait for
// the value 0 waits for the word to drop back to 0.
TEST_F(TripleTest, AtomicWaitTakesTheSemaphoreAndWaitForZeroWaitsForZero)
{
    Base::Msync* atomic = context.AllocMsync(0, 0);
    Base::Msync* gate = context.AllocMsync(0, 0);
    Base::Msync* word = context.AllocMsync(0, 0);
    ASSERT_NE(atomic, nullptr);
    ASSERT_NE(gate, nullptr);
    ASSERT_NE(word, nullptr);
    auto value = [](Base::Msync* m) { return __atomic_load_n(m->GetSemaphore(), __ATOMIC_ACQUIRE); };
    const uint64_t taken = atomic->GetTarget();
    ASSERT_EQ(value(atomic), 0u);
    PublishWork([&](wq_work_entry* e) {
        return Base::WqCtx::SetWqWaitAtomicSemaphore(e, 0, *atomic, 0, taken) &&
               Base::WqCtx::SetWqWaitSemaphore(e, 1, *gate, gate->GetTarget()) &&
               Base::WqCtx::SetWqSetSemaphore(e, 2, *word, 1);
    });
    PublishWork([&](wq_work_entry* e) {
        return Base::WqCtx::SetWqWaitAtomicSemaphore(e, 0, *atomic, 0, taken) &&
               Base::WqCtx::SetWqSetSemaphore(e, 1, *word, 2);
    });
    KmdModelPump();
    EXPECT_EQ(value(atomic), taken);
    EXPECT_EQ(value(word), 0u) << "held by the gate";

    ASSERT_TRUE(KmdModelSignal(gate->GetSemAddress(), gate->GetTarget(), 0));
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return value(word) == 1; })) << value(word);
    KmdModelPump();
    EXPECT_EQ(value(word), 1u) << "the second take waits for the semaphore";
    ASSERT_TRUE(KmdModelSignal(atomic->GetSemAddress(), 0, 0));
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return value(word) == 2; })) << value(word);
    EXPECT_EQ(value(atomic), taken);

    ASSERT_TRUE(KmdModelSignal(gate->GetSemAddress(), 5, 0));
    PublishWork([&](wq_work_entry* e) {
        return Base::WqCtx::SetWqWaitSemaphore(e, 0, *gate, 0) && Base::WqCtx::SetWqSetSemaphore(e, 1, *word, 3);
    });
    KmdModelPump();
    EXPECT_EQ(value(word), 2u) << "5 is not 0";
    ASSERT_TRUE(KmdModelSignal(gate->GetSemAddress(), 0, 0));
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return value(word) == 3; })) << value(word);
    for (Base::Msync* m : {atomic, gate, word}) {
        context.FreeMsync(m);
    }
}

TEST_F(TripleTest, FaultStopsTheQueueUntilRecovery)
{
    ASSERT_EQ(TakeOne(), 0u);
    wq_work_entry* work = nullptr;
    ASSERT_EQ(triple->GetEntry(work), 0u);
    ASSERT_TRUE(Base::WqCtx::SetWqBarrier(work, 0));
    memset(reinterpret_cast<void*>(PageRead<uint64_t>(page, 0)), 0x5A, 64);
    context.SetMsyncsErrorClear(queueId, false);

    ASSERT_TRUE(KmdModelSetQueueFault(queueId, 1));
    size_t notifies = kmdLog.Count(Kmd::CMD_SOFTQ_NOTIFY);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(triple->Dispatch(), 6u);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Dispatch gpu fault happend."));
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_SOFTQ_NOTIFY), notifies);   // work queue untouched
    EXPECT_EQ(TakeOne(), 6u);
    EXPECT_EQ(triple->GetEntry(work), 6u);
    // The device-error record reaches the msync manager on the completion thread.
    for (int i = 0; i < 1000 && !context.GetMsyncsErrorClear(queueId); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(context.GetMsyncsErrorClear(queueId));

    ::testing::internal::CaptureStderr();
    triple->RecoverError();
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("RecoverCqError clear qid=" + std::to_string(queueId) + " error finish."));
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_QUEUE_RECOVER), 1u);
    EXPECT_EQ(PageRead<uint32_t>(page, 20), 0u);
    EXPECT_EQ(PageRead<uint32_t>(page, 24), 0u);
    uint64_t buffer = 0;
    uint32_t writeIndex = 9;
    triple->GetCqCmdQEntries(buffer, writeIndex);
    EXPECT_EQ(writeIndex, 0u);
    EXPECT_TRUE(AllZero(reinterpret_cast<void*>(buffer), Kmd::CMD_RING_SIZE));
    EXPECT_TRUE(AllZero(reinterpret_cast<void*>(PageRead<uint64_t>(page, 0)), Base::CQ_WRITE_CTX_BYTES));
    EXPECT_TRUE(AllZero(reinterpret_cast<void*>(PageRead<uint64_t>(page, 64)), Base::CQ_HW_RING_BYTES));
    // The kernel cleared the flag: the queue works again.
    EXPECT_EQ(TakeOne(), 0u);
    EXPECT_EQ(triple->Dispatch(), 0u);
    // Without a fault, recovery does nothing.
    triple->RecoverError();
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_QUEUE_RECOVER), 1u);
}

TEST_F(TripleTest, RecoveryDropsUnpublishedWorkAndRestartsBothSidesAtZero)
{
    Base::Msync* msync = context.AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    auto setWord = [&](uint64_t value) {
        wq_work_entry* work = nullptr;
        ASSERT_EQ(triple->GetEntry(work), 0u);
        ASSERT_TRUE(Base::WqCtx::SetWqSetSemaphore(work, 0, *msync, value));
    };
    // The kernel has run three entries when the queue faults; a fourth is
    // written but never published.
    for (int i = 0; i < 3; ++i) {
        setWord(1);
    }
    ASSERT_EQ(triple->Dispatch(), 0u);
    KmdModelPump();
    ASSERT_EQ(*msync->GetSemaphore(), 1u);
    setWord(0x77);
    context.SetMsyncsErrorClear(queueId, false);
    ASSERT_TRUE(KmdModelSetQueueFault(queueId, 1));
    // The device-loss flow sets the word of every object in use.
    for (int i = 0; i < 1000 && !context.GetMsyncsErrorClear(queueId); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(context.GetMsyncsErrorClear(queueId));
    EXPECT_EQ(*msync->GetSemaphore(), msync->GetTarget());
    triple->RecoverError();
    KmdModelPump();
    EXPECT_EQ(*msync->GetSemaphore(), msync->GetTarget());   // the unpublished entry never ran

    // Both sides start again at entry 0: the whole queue is free, and what the
    // driver publishes now is what the kernel runs.
    for (int i = 0; i < 510; ++i) {
        wq_work_entry* work = nullptr;
        ASSERT_EQ(triple->GetEntry(work), 0u) << i;
    }
    setWord(2);
    wq_work_entry* none = nullptr;
    EXPECT_EQ(triple->GetEntry(none), 4u);
    ASSERT_EQ(triple->Dispatch(), 0u);
    KmdModelPump();
    EXPECT_EQ(*msync->GetSemaphore(), 2u);
    context.FreeMsync(msync);
}

TEST_F(TripleTest, TriplesCanBeMadeAndFreedAgainAndAgain)
{
    // Each round frees the completion queue and the work queue and makes new
    // ones: the kernel gives their ids back when the driver lets them go.
    for (int round = 0; round < 12; ++round) {
        context.FreeTriQueue(triple);
        triple = context.AllocTriQueue(2, 5);
        ASSERT_NE(triple, nullptr) << round;
        ASSERT_NE(context.GetCompletionQueue(), nullptr);
        EXPECT_LT(context.GetCompletionQueue()->GetId(), 8u) << round;
        EXPECT_TRUE(context.IsHandlerRunning()) << round;
    }
}

TEST_F(TripleTest, CompletionQueueLivesWithTheTriples)
{
    Base::SoftQ* shared = context.GetCompletionQueue();
    ASSERT_NE(shared, nullptr);
    Base::TriQueue* second = context.AllocTriQueue(1, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(context.GetCompletionQueue(), shared);
    EXPECT_EQ(context.GetLiveQueues(), 2);

    KmdModelFailCommand(Kmd::CMD_QUEUE_CREATE, 1, EIO);
    EXPECT_EQ(context.AllocTriQueue(1, 0), nullptr);
    EXPECT_EQ(context.GetCompletionQueue(), shared);   // others still use it

    context.FreeTriQueue(triple);
    triple = nullptr;
    EXPECT_EQ(context.GetCompletionQueue(), shared);
    EXPECT_TRUE(context.IsHandlerRunning());
    context.FreeTriQueue(second);
    EXPECT_EQ(context.GetCompletionQueue(), nullptr);
    EXPECT_FALSE(context.IsHandlerRunning());
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_QUEUE_DESTROY), 2u);

    // The first triple of a context whose creation fails leaves nothing behind.
    KmdModelFailCommand(Kmd::CMD_QUEUE_CREATE, 1, EIO);
    EXPECT_EQ(context.AllocTriQueue(1, 0), nullptr);
    EXPECT_EQ(context.GetCompletionQueue(), nullptr);
    EXPECT_FALSE(context.IsHandlerRunning());
    triple = context.AllocTriQueue(2, 5);
    ASSERT_NE(triple, nullptr);
}

TEST_F(ContextTest, DestroyWithAQueueLeftStopsTheCompletionThread)
{
    Base::BaseContext context;
    Base::DriverConfig config = DeviceConfig();
    ASSERT_EQ(context.Init("/dev/krel0", config), 0u);
    Base::TriQueue* triple = context.AllocTriQueue(1, 0);
    ASSERT_NE(triple, nullptr);
    ASSERT_TRUE(context.IsHandlerRunning());
    context.Destroy();   // returns instead of joining a thread asleep in poll
    EXPECT_FALSE(context.IsHandlerRunning());
    EXPECT_FALSE(context.IsHandlerJoinable());
    context.FreeTriQueue(triple);
}

// A record delivered while the context goes away: the completion thread is
// stopped before the msync pool and the allocator are taken down, so the
// delivery finishes on live objects.  The callback holds the thread until
// the thread has been told to stop (bounded, so a wrong order fails instead
// of hanging).
TEST_F(ContextTest, DestroyStopsTheCompletionThreadBeforeTakingDownThePool)
{
    Base::BaseContext context;
    Base::DriverConfig config = DeviceConfig();
    ASSERT_EQ(context.Init("/dev/krel0", config), 0u);
    Base::TriQueue* triple = context.AllocTriQueue(1, 0);
    ASSERT_NE(triple, nullptr);
    Base::Msync* msync = context.AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    uint32_t token = msync->GetToken();

    struct Probe {
        Base::BaseContext* context;
        Base::Msync* msync;
        uint32_t token;
        size_t wakesBefore;
        std::atomic<bool> entered{false};
        bool stopSeen = false;
        bool poolLive = false;
        size_t areaDestroys = 99;
        const KmdCommandLog* log = nullptr;
    } probe{&context, msync, token, kmdLog.Count(Kmd::CMD_HANDLER_CONTROL)};
    probe.log = &kmdLog;
    auto hold = +[](void* arg) {
        auto* p = static_cast<Probe*>(arg);
        p->entered = true;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (p->log->Count(Kmd::CMD_HANDLER_CONTROL) == p->wakesBefore &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        p->stopSeen = p->log->Count(Kmd::CMD_HANDLER_CONTROL) > p->wakesBefore;
        p->poolLive = p->context->GetPoolObject(p->token) == p->msync;
        p->areaDestroys = p->log->Count(Kmd::CMD_SEM_AREA_DESTROY);
    };
    ASSERT_TRUE(msync->RegisterCallback(hold, &probe, false, 0));
    ASSERT_TRUE(KmdModelSignal(msync->GetSemAddress(), msync->GetTarget(), token));
    for (int i = 0; i < 5000 && !probe.entered.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(probe.entered.load());
    context.Destroy();
    EXPECT_TRUE(probe.stopSeen);
    EXPECT_TRUE(probe.poolLive);
    EXPECT_EQ(probe.areaDestroys, 0u);
    EXPECT_FALSE(context.IsHandlerRunning());
    context.FreeTriQueue(triple);
}

// Bytes of kernel-interface memory in the process histogram.
uint64_t KernelMemoryBytes()
{
    Mmngr::ContextMemoryHistogram* histogram = Mmngr::GetContextMemoryHistogram();
    if (histogram == nullptr) {
        return 0;
    }
    const Mmngr::HistogramBucket* buckets = histogram->GetCell(0, Mmngr::MEM_USAGE_CQ).GetHistogramRecord();
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < Mmngr::HISTOGRAM_BUCKETS; ++i) {
        bytes += buckets[i].bytes.load();
    }
    return bytes;
}

TEST_F(ContextTest, KernelMemoryIsAccountedAndGivenBack)
{
    uint64_t start = KernelMemoryBytes();
    Base::BaseContext context;
    Base::DriverConfig config = DeviceConfig();
    ASSERT_EQ(context.Init("/dev/krel0", config), 0u);
    EXPECT_EQ(KernelMemoryBytes() - start, 0x20000u);   // the semaphore area
    Base::TriQueue* triple = context.AllocTriQueue(1, 0);
    ASSERT_NE(triple, nullptr);
    // Ring, write context, hardware ring memory, work queue, completion queue.
    EXPECT_EQ(KernelMemoryBytes() - start, 0x20000u + 0x20000u + 8192u + 828992u + 552u * 512u + 12u * 4096u);
    Base::Msync* onDemand = context.AllocMsync(Base::MSYNC_FLAG_ON_DEMAND, 0);
    ASSERT_NE(onDemand, nullptr);
    EXPECT_EQ(KernelMemoryBytes() - start, 0x20000u + 0x20000u + 8192u + 828992u + 552u * 512u + 12u * 4096u + 64u);
    context.FreeMsync(onDemand);
    context.FreeTriQueue(triple);
    // The on-demand object keeps its word among the spares until the
    // context goes.
    EXPECT_EQ(KernelMemoryBytes() - start, 0x20000u + 64u);
    context.Destroy();
    EXPECT_EQ(KernelMemoryBytes(), start);
}

TEST_F(TripleTest, MappingFailureReleasesTheKernelQueue)
{
    size_t allocations = KmdModelAllocationCount();
    KmdModelFailMmapAfter(3, 1);   // the work queue's three mappings succeed, the ring's fails
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(context.AllocTriQueue(1, 0), nullptr);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Alloc memory mmap FAIL. err = 0"));
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_QUEUE_DESTROY), 1u);
    EXPECT_EQ(KmdModelAllocationCount(), allocations);
    EXPECT_EQ(context.GetLiveQueues(), 1);
}

// A queue's rings are not cleared by the driver at creation: they are new
// kernel memory.  One made where a used queue was freed (the kernel gives
// the same offsets and addresses out again) still starts all zero.
TEST_F(TripleTest, QueueMadeWhereAUsedOneWasFreedStartsZeroFilled)
{
    uint64_t buffer = 0;
    uint32_t writeIndex = 0;
    triple->GetCqCmdQEntries(buffer, writeIndex);
    const uint64_t oldWriteCtx = PageRead<uint64_t>(page, 0);
    const uint64_t oldHwRing = PageRead<uint64_t>(page, 64);
    memset(reinterpret_cast<void*>(buffer), 0x5A, Kmd::CMD_RING_SIZE);
    memset(reinterpret_cast<void*>(oldWriteCtx), 0x5A, Base::CQ_WRITE_CTX_BYTES);
    memset(reinterpret_cast<void*>(oldHwRing), 0x5A, Base::CQ_HW_RING_BYTES);
    context.FreeTriQueue(triple);

    triple = context.AllocTriQueue(2, 5);
    ASSERT_NE(triple, nullptr);
    triple->GetSWCtx(queueId, page);
    triple->GetCqCmdQEntries(buffer, writeIndex);
    EXPECT_EQ(PageRead<uint64_t>(page, 0), oldWriteCtx) << "the same memory was given out again";
    EXPECT_TRUE(AllZero(reinterpret_cast<void*>(buffer), Kmd::CMD_RING_SIZE));
    EXPECT_TRUE(AllZero(reinterpret_cast<void*>(PageRead<uint64_t>(page, 0)), Base::CQ_WRITE_CTX_BYTES));
    EXPECT_TRUE(AllZero(reinterpret_cast<void*>(PageRead<uint64_t>(page, 64)), Base::CQ_HW_RING_BYTES));
}

TEST_F(TripleTest, WorkEntriesComeBackZeroFilledAfterWrapping)
{
    // 511 entries fill the work queue; the queue's executor takes them after
    // the dispatch.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 511; ++i) {
            wq_work_entry* work = nullptr;
            ASSERT_EQ(triple->GetEntry(work), 0u) << round << " " << i;
            ASSERT_TRUE(AllZero(work, sizeof(*work))) << round << " " << i;
            ASSERT_TRUE(Base::WqCtx::SetWqBarrier(work, 3));
            work->head = 0xFFFFFFFFFFFFFFFFULL;
        }
        wq_work_entry* none = nullptr;
        EXPECT_EQ(triple->GetEntry(none), 4u);
        ASSERT_EQ(triple->Dispatch(), 0u);
        KmdModelPump();
    }
}

TEST(WorkEntries, OperandLayouts)
{
    Base::BaseDevice* none = nullptr;
    const Core::HostMemAllocator host;
    Base::Msync msync(none, 77, 0x123456780ULL, host);
    msync.SetTarget(0xABCDEF);
    wq_work_entry entry;
    auto u32At = [&](unsigned slot, unsigned offset) {
        uint32_t v;
        memcpy(&v, entry.slot[slot].operands + offset, 4);
        return v;
    };
    auto u64At = [&](unsigned slot, unsigned offset) {
        uint64_t v;
        memcpy(&v, entry.slot[slot].operands + offset, 8);
        return v;
    };

    memset(&entry, 0, sizeof(entry));
    ASSERT_TRUE(Base::WqCtx::SetWqWaitSemaphore(&entry, 1, msync, 42));
    EXPECT_EQ(entry.slot[1].op, 7u);
    EXPECT_EQ(u64At(1, 0), 0x123456780ULL);
    EXPECT_EQ(u64At(1, 8), 42u);
    EXPECT_EQ(u32At(1, 16), 77u);
    ASSERT_TRUE(Base::WqCtx::SetWqSetAtomicSemaphore(&entry, 2, msync, 43));
    EXPECT_EQ(entry.slot[2].op, 12u);
    EXPECT_EQ(u64At(2, 8), 43u);
    EXPECT_EQ(u32At(2, 16), 0u);
    EXPECT_EQ(u32At(2, 24), 77u);
    ASSERT_TRUE(Base::WqCtx::SetWqWaitAtomicSemaphore(&entry, 3, msync, 44, 45));
    EXPECT_EQ(entry.slot[3].op, 14u);
    EXPECT_EQ(u64At(3, 8), 45u);
    EXPECT_EQ(u64At(3, 16), 44u);
    EXPECT_EQ(u32At(3, 24), 77u);
    ASSERT_TRUE(Base::WqCtx::SetWqResetSemaphore(&entry, 0, msync));
    EXPECT_EQ(entry.slot[0].op, 10u);
    EXPECT_EQ(u64At(0, 8), 0xABCDEFu);

    // Each setter on a fresh entry: its code and where it puts the word,
    // value and token (the notifying forms share their plain form's layout).
    struct OpCase {
        const char* what;
        bool (*set)(wq_work_entry*, Base::Msync&);
        uint32_t op;
        uint32_t tokenOffset;   // 0: no operands
    };
    const OpCase ops[] = {
        {"set", [](wq_work_entry* e, Base::Msync& m) { return Base::WqCtx::SetWqSetSemaphore(e, 2, m, 91); }, 8, 16},
        {"set and notify",
         [](wq_work_entry* e, Base::Msync& m) { return Base::WqCtx::SetWqSetSemaphoreAndNotify(e, 2, m, 91); }, 9,
         16},
        {"atomic set",
         [](wq_work_entry* e, Base::Msync& m) { return Base::WqCtx::SetWqSetAtomicSemaphore(e, 2, m, 91); }, 12, 24},
        {"atomic set and notify",
         [](wq_work_entry* e, Base::Msync& m) { return Base::WqCtx::SetWqSetASAndNotify(e, 2, m, 91); }, 13, 24},
        {"barrier", [](wq_work_entry* e, Base::Msync&) { return Base::WqCtx::SetWqBarrier(e, 2); }, 11, 0},
    };
    for (const OpCase& c : ops) {
        SCOPED_TRACE(c.what);
        memset(&entry, 0, sizeof(entry));
        ASSERT_TRUE(c.set(&entry, msync));
        EXPECT_EQ(entry.slot[2].op, c.op);
        EXPECT_EQ(entry.slot[0].op, 0u);
        uint8_t expected[sizeof(entry.slot[2].operands)] = {};
        if (c.tokenOffset != 0) {
            const uint64_t address = 0x123456780ULL;
            const uint64_t value = 91;
            const uint32_t token = 77;
            memcpy(expected + 0, &address, 8);
            memcpy(expected + 8, &value, 8);
            memcpy(expected + c.tokenOffset, &token, 4);
        }
        EXPECT_EQ(memcmp(entry.slot[2].operands, expected, sizeof(expected)), 0);
    }

    uint64_t first[7] = {1, 2, 3, 4, 5, 6, 7};
    uint64_t second[7] = {11, 12, 13, 14, 15, 16, 17};
    uint32_t third[7] = {21, 22, 23, 24, 25, 26, 27};
    memset(&entry, 0, sizeof(entry));
    ASSERT_TRUE(Base::WqCtx::SetWqAllocJitMemory(&entry, 0, first, second, third, 6));
    EXPECT_EQ(entry.slot[0].op, 1u);
    EXPECT_EQ(u32At(0, 0), 6u);
    EXPECT_EQ(u64At(0, 8 + 8 * 5), 6u);
    EXPECT_EQ(u64At(0, 56 + 8 * 5), 16u);
    EXPECT_EQ(u32At(0, 104 + 4 * 5), 26u);

    uint64_t values[16] = {};
    for (int i = 0; i < 16; ++i) {
        values[i] = 100 + i;
    }
    ASSERT_TRUE(Base::WqCtx::SetWqFreeJitMemory(&entry, 1, values, 15));
    EXPECT_EQ(entry.slot[1].op, 2u);
    EXPECT_EQ(u64At(1, 8 + 8 * 14), 114u);

    // Refused requests leave the entry as it was.
    wq_work_entry before;
    memcpy(&before, &entry, sizeof(entry));
    EXPECT_FALSE(Base::WqCtx::SetWqAllocJitMemory(&entry, 2, first, second, third, 7));
    EXPECT_FALSE(Base::WqCtx::SetWqFreeJitMemory(&entry, 2, values, 16));
    EXPECT_FALSE(Base::WqCtx::SetWqWaitSemaphore(&entry, 4, msync, 1));
    EXPECT_FALSE(Base::WqCtx::SetWqBarrier(&entry, 4));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(Base::WqCtx::SetWqBindSparseMemory(&entry, 2, 0x1000, 0, 1));
    EXPECT_FALSE(Base::WqCtx::SetWqUnbindSparseMemory(&entry, 4, 0x1000, 1));
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("wq bind sparse input error, 2, 1000, 0, 1"));
    EXPECT_THAT(out, HasSubstr("wq unbind sparse input error, 4, 1000, 1"));
    EXPECT_EQ(memcmp(&before, &entry, sizeof(entry)), 0);

    ASSERT_TRUE(Base::WqCtx::SetWqBindSparseMemory(&entry, 2, 0x1000, 0x2000, 3));
    EXPECT_EQ(entry.slot[2].op, 3u);
    EXPECT_EQ(u64At(2, 16), 3u);
    ASSERT_TRUE(Base::WqCtx::SetWqUnbindSparseMemory(&entry, 3, 0x1000, 3));
    EXPECT_EQ(entry.slot[3].op, 4u);
    EXPECT_EQ(u64At(3, 8), 0u);
    EXPECT_EQ(u64At(3, 16), 3u);
    EXPECT_EQ(Base::WqCtx::GetWqOptNums(), 4u);
}

}  // namespace
