// Sync command lists run by a queue of the emulated device: the exact ring
// entries each kind of synchronisation parameter becomes, and msyncs the
// queue takes for a command that go back only once the GPU is done with
// them.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/base/base_context.h"
#include "umd/base/dev_mem_allocator.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/sync_command_list.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/tests/sync_test_fixture.h"

namespace {

using Raw = std::array<uint64_t, 4>;

// Entries as the ring holds them, from the field positions of a command
// entry: header in bits 32-63, semaphore address and token in word 1,
// value in word 2.
Raw Command(uint32_t opCode2, bool subFlag, uint32_t subChannel, uint64_t high16, uint64_t word1, uint64_t value)
{
    return {(1ULL << 1) | (uint64_t{opCode2} << 33) | (1ULL << 43) | (uint64_t{subFlag} << 44) |
                (uint64_t{subChannel} << 45) | (high16 << 48),
            word1, value, 0};
}
uint64_t Address(uint64_t address)
{
    return (address & 0xFFFFFFFFULL) | (((address >> 32) & 0xFFFFULL) << 32);
}
Raw SetEntry(uint32_t subChannel, uint64_t address, uint64_t value, uint32_t mode, bool notify, uint32_t token)
{
    return Command(3, true, subChannel, mode,
                   Address(address) | (uint64_t{notify} << 48) | (uint64_t{token & 0x3FFFU} << 50), value);
}
Raw WaitEntry(uint32_t subChannel, uint64_t address, uint64_t value)
{
    return Command(1, true, subChannel, 0, Address(address), value);
}
Raw WfiEntry(uint32_t extraInfo)
{
    return Command(2, false, 0, extraInfo, 0, 0);
}

// Channel bit to the sub-channel the ring names it by.
constexpr uint32_t kSub1 = 1, kSub2 = 0, kSub4 = 2, kSub8 = 3;

// A parameter as a recorded list holds it.
struct TestSyncList {
    Core::SyncParam param;
    uint32_t type = 0;
    const Core::SyncParam* GetSyncParam() const { return &param; }
    uint32_t GetSyncCommandType() const { return type; }
};

class SyncCommandListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("KREL_DEVICE", "emulated", 1);
        KmdModelReset();
        Core::SyncManager::SetHasWhitelistRenderAssemble(false);   // assemble channel 0x8
        Base::DriverConfig config{0x300000000ULL, {0x8000000, 6, 0x2000000, 64, 0x80000, 128}, 7};
        ASSERT_EQ(context.Init("/dev/krel0", config), 0u);
        ASSERT_EQ(Base::InitDeviceMemory(devMem, host, context), 0u);
        queue = std::make_unique<Core::QueueInternal>(&context, reinterpret_cast<uint64_t>(devMem.GetDevMemCtx()),
                                                      &host, &devMem, 0);
        const Core::QueueCreateInfo record = {0, 0, 0, Core::QUEUE_GLOBAL_PRIORITY_MEDIUM, 1.0f};
        ASSERT_EQ(queue->Init(Core::QueueInitInfo{1, &record, 0, false, nullptr}), 0u);
        uint64_t page = 0;
        queue->GetTriQueue()->GetSWCtx(id, page);
        ASSERT_EQ(KmdModelPauseQueue(id, 1), 1);
    }
    void TearDown() override
    {
        KmdModelPauseQueue(id, 0);
        queue.reset();
        devMem.ClearMemoryPool();
        context.Destroy();
        KmdModelReset();
    }
    ErrorCode Submit(const Core::SyncParam& param, uint32_t type = 0)
    {
        TestSyncList list{param, type};
        return Core::SubmitSyncCommandList(*queue, list);
    }
    // Publishes what is queued (the queue stays held) and returns it.
    std::vector<Raw> Published()
    {
        EXPECT_EQ(queue->Dispatch(), 0u);
        std::vector<Raw> raw(64);
        uint32_t bytes = 0;
        const size_t n = KmdModelDumpRing(id, KMD_RING_COMMAND, raw.data(), raw.size(), &bytes);
        EXPECT_EQ(bytes, 32u);
        raw.resize(n < raw.size() ? n : raw.size());
        return raw;
    }
    // Lets the queue run everything published; true once it has.
    bool RunAll()
    {
        if (KmdModelPauseQueue(id, 0) != 1 || queue->Dispatch() != 0) {
            return false;
        }
        uint32_t read = 0, write = 0;
        return Eventually([&] {
            KmdModelPump();
            return KmdModelQueueIndices(id, &read, &write) == 1 && read == write;
        });
    }
    size_t FreeTokens()
    {
        size_t n = 0;
        for (unsigned token = 1; token < 4096; ++token) {
            n += context.IsPoolObjectFree(token) ? 1 : 0;
        }
        return n;
    }

    Base::BaseContext context;
    Core::HostMemAllocator host;
    Core::DevMemAllocator devMem{0};
    std::unique_ptr<Core::QueueInternal> queue;
    uint32_t id = 0;
};

Core::SyncParam Param(uint32_t src, uint32_t dst, Base::Msync* msync = nullptr, uint32_t flags = 0)
{
    Core::SyncParam param;
    param.srcMask = src;
    param.dstMask = dst;
    param.msync = msync;
    param.flags = flags;
    return param;
}

TEST_F(SyncCommandListTest, ConditionalRenderingDestinationIsOneWaitForIdleOnTheSourceChannels)
{
    ASSERT_EQ(Submit(Param(0x2, 0x20)), 0u);
    const std::vector<Raw> ring = Published();
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring[0], WfiEntry(0x10)) << "the only channel bit is bit 52 (channel 0x2)";
    EXPECT_EQ(ring[0][0] & (0xFFFFULL << 48), 1ULL << 52);
}

// The owner's msync (an event's) is written on the assemble channel after
// the source channels drain; the set happens even for an empty source mask
// with the always-set flag, whose drain queues nothing.
TEST_F(SyncCommandListTest, OwnersMsyncIsSetOnTheAssembleChannelAndAWriteZeroStillWaitsForTheTarget)
{
    Base::Msync* event = context.AllocMsync(2, 0);
    ASSERT_NE(event, nullptr);
    const uint64_t word = event->GetSemAddress();
    const uint64_t target = event->GetTarget();

    ASSERT_EQ(Submit(Param(0, 0, event, Core::SYNC_FLAG_SET_WHEN_EMPTY)), 0u);
    std::vector<Raw> ring = Published();
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring[0], SetEntry(kSub8, word, target, 1, false, 0));

    // A reset after compute, then a wait on channel 0x1: the drain of the
    // source (set, wait, notify on the assemble channel), the write of 0,
    // and the wait for the target value.
    ASSERT_EQ(Submit(Param(0x4, 0x1, event, Core::SYNC_FLAG_WRITE_ZERO)), 0u);
    ring = Published();
    ASSERT_EQ(ring.size(), 1u + 3u + 2u);
    EXPECT_EQ(ring[4], SetEntry(kSub8, word, 0, 1, false, 0));
    EXPECT_EQ(ring[5], WaitEntry(kSub1, word, target));
    // The queue runs up to the wait, which holds with the word at 0 until
    // the host sets the target value.
    ASSERT_EQ(KmdModelPauseQueue(id, 0), 1);
    ASSERT_EQ(queue->Dispatch(), 0u);
    uint32_t read = 0, write = 0;
    EXPECT_TRUE(Eventually([&] {
        KmdModelPump();
        return KmdModelQueueIndices(id, &read, &write) == 1 && read + 1 == write && *event->GetSemaphore() == 0;
    }));
    ASSERT_TRUE(event->Set());
    EXPECT_TRUE(RunAll());
    context.FreeMsync(event);
}

// Without msync or callback the queue takes a token-less msync, sets it on
// the source channels, waits on the destination channels and frees it
// once the GPU reports that they have passed.
TEST_F(SyncCommandListTest, BarrierTakesItsOwnMsyncAndFreesItOnlyAfterTheWaitChannels)
{
    const size_t tokens = FreeTokens();
    ASSERT_EQ(Submit(Param(0x2, 0x1)), 0u);
    const std::vector<Raw> ring = Published();
    ASSERT_EQ(ring.size(), 3u);
    const uint64_t word = ring[0][1] & 0xFFFFFFFFFFFFULL;
    const uint64_t target = ring[0][2];
    EXPECT_NE(word, 0u);
    EXPECT_EQ(ring[0], SetEntry(kSub2, word, target, 1, false, 0));
    EXPECT_EQ(ring[1], WaitEntry(kSub1, word, target));
    const uint32_t freeToken = static_cast<uint32_t>(ring[2][1] >> 50);
    EXPECT_EQ(ring[2], SetEntry(kSub1, 0, 0, 0, true, freeToken)) << "notify from the one wait channel";
    EXPECT_EQ(FreeTokens(), tokens - 1) << "the free notification's token is held";
    ASSERT_TRUE(RunAll());
    EXPECT_TRUE(Eventually([&] { return FreeTokens() == tokens; }));
}

// A set that nothing waits on: the msync goes back once the channel that
// writes it has passed, not after the assemble channel, which may run
// ahead of it.
TEST_F(SyncCommandListTest, SetWithoutWaitFreesItsMsyncAfterTheSetChannel)
{
    ASSERT_EQ(Submit(Param(0x4, 0, nullptr, Core::SYNC_FLAG_SET_WHEN_EMPTY)), 0u);
    const std::vector<Raw> ring = Published();
    ASSERT_EQ(ring.size(), 2u);
    const uint64_t word = ring[0][1] & 0xFFFFFFFFFFFFULL;
    EXPECT_EQ(ring[0], SetEntry(kSub4, word, ring[0][2], 1, false, 0));
    const uint32_t freeToken = static_cast<uint32_t>(ring[1][1] >> 50);
    EXPECT_EQ(ring[1], SetEntry(kSub4, 0, 0, 0, true, freeToken));
}

struct CallbackSeen {
    std::atomic<int> calls{0};
    Base::Msync* msync = nullptr;
    uint32_t token = 0;
};
void RecordCallback(void* data, Base::Msync* msync)
{
    auto* seen = static_cast<CallbackSeen*>(data);
    if (msync != nullptr) {
        seen->msync = msync;
        seen->token = msync->GetToken();
    }
    seen->calls.fetch_add(1);
}

// The callback sees its token msync at submission; the token stays taken
// while the GPU still has to write it and comes back after.
TEST_F(SyncCommandListTest, CallbackMsyncTokenIsNotReusedBeforeTheGpuHasWrittenIt)
{
    const size_t tokens = FreeTokens();
    CallbackSeen seen;
    Core::SyncParam param = Param(0x4, 0, nullptr, Core::SYNC_FLAG_NOTIFY);
    param.callback = &RecordCallback;
    param.userData = &seen;
    ASSERT_EQ(Submit(param), 0u);
    EXPECT_EQ(seen.calls.load(), 1);
    ASSERT_NE(seen.msync, nullptr);
    const std::vector<Raw> ring = Published();
    ASSERT_GE(ring.size(), 1u);
    EXPECT_EQ(ring[0], SetEntry(kSub4, seen.msync->GetSemAddress(), seen.msync->GetTarget(), 1, true, seen.token));

    EXPECT_FALSE(context.IsPoolObjectFree(seen.token)) << "released while its set is still queued";
    // Every token the pool can give out now is another one.
    std::vector<Base::Msync*> taken;
    for (Base::Msync* m = context.AllocMsync(0, 0); m != nullptr; m = context.AllocMsync(0, 0)) {
        EXPECT_NE(m->GetToken(), seen.token);
        taken.push_back(m);
    }
    for (Base::Msync* m : taken) {
        context.FreeMsync(m);
    }
    ASSERT_TRUE(RunAll());
    EXPECT_TRUE(Eventually([&] { return FreeTokens() == tokens; }));
}

// The diagnostic callback runs on the completion thread, with no msync,
// once the GPU reports the token: also when the set is a group of
// channels, whose conditional write reports no token of its own.
TEST_F(SyncCommandListTest, DiagnosticCallbackRunsOnceTheSetChannelsHavePassed)
{
    const size_t tokens = FreeTokens();
    struct Case {
        uint32_t src;
        size_t entries;
    } cases[] = {{0x4, 1}, {0x3, 4}, {0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src);
        ASSERT_EQ(KmdModelPauseQueue(id, 1), 1);
        CallbackSeen seen;
        Core::SyncParam param = Param(c.src, 0, nullptr, Core::SYNC_FLAG_DIAG_CALLBACK);
        param.callback = &RecordCallback;
        param.userData = &seen;
        ASSERT_EQ(Submit(param), 0u);
        const std::vector<Raw> ring = Published();
        ASSERT_EQ(ring.size(), c.entries);
        const Raw& last = ring.back();
        EXPECT_EQ(last[1] >> 48 & 1, 1u) << "the last set reports the token";
        EXPECT_EQ(seen.calls.load(), 0);
        ASSERT_TRUE(RunAll());
        EXPECT_TRUE(Eventually([&] { return seen.calls.load() == 1; }));
        EXPECT_EQ(seen.msync, nullptr);
        EXPECT_TRUE(Eventually([&] { return FreeTokens() == tokens; }));
    }
}

TEST_F(SyncCommandListTest, DiagnosticKindsAndForeignListTypes)
{
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t flags;
        ErrorCode result;
        std::vector<Raw> entries;
    } cases[] = {
        {"lifecycle begin", 0, Core::SYNC_FLAG_DIAG_CHAIN_BEGIN, EC_SUCCESS, {}},
        {"lifecycle end", 0, Core::SYNC_FLAG_DIAG_CHAIN_END, EC_SUCCESS, {}},
        {"trace", 0, Core::SYNC_FLAG_DIAG_TRACE_2, EC_SUCCESS, {}},
        {"wait for idle on the destination", 0, Core::SYNC_FLAG_DIAG_WAIT_IDLE, EC_SUCCESS, {WfiEntry(0x1 << 3)}},
        {"system cache", 1, 0, EC_FAILURE, {}},
        {"hardware timeline semaphore", 2, 0, EC_FAILURE, {}},
        {"unknown", 7, 0, EC_FAILURE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Submit(Param(0x2, 0x4, nullptr, c.flags), c.type), c.result);
        const std::vector<Raw> ring = Published();
        EXPECT_EQ(ring, c.entries);
        ASSERT_TRUE(RunAll());
        ASSERT_EQ(KmdModelPauseQueue(id, 1), 1);
    }
}

}  // namespace
