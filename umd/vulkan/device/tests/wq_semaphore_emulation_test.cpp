// The bracket that keeps executions of a simultaneous-use command buffer
// from overlapping: which pools get it, the exact command-ring and
// work-queue entries of one execution, and that every msync it takes is
// given back once the queue has run it.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/base/base_context.h"
#include "umd/base/dev_mem_allocator.h"
#include "umd/base/wq_ctx.h"
#include "umd/desc/cq_entry.h"
#include "umd/desc/cq_format.h"
#include "umd/desc/desc_field.h"
#include "umd/vulkan/device/cq_entries.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/tests/queue_ring_fixture.h"
#include "umd/vulkan/device/tests/sync_test_fixture.h"
#include "umd/vulkan/device/wq_semaphore_emulation.h"

namespace {

// What the emulation uses of a command-list pool: its usage flags, the
// channels its work uses and the shared msync counted per use.
class FakePool {
public:
    FakePool(uint32_t usage, uint32_t channels) : m_usage(usage), m_channels(channels) {}

    uint32_t GetUsageFlags() const { return m_usage; }
    uint32_t GetSyncChannelMask() const { return m_channels; }
    Base::Msync* CreateMsync(Base::BaseContext& context, Base::TriQueue* queue)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_msync == nullptr) {
            m_msync = Core::SyncManager::GetMsync(context, queue, 0);
            ++creates;
        }
        ++uses;
        return m_msync;
    }
    Base::Msync* GetMsync() const { return m_msync; }
    void ReleaseMsync()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (uses > 0) {
            --uses;
        }
        if (uses == 0 && m_msync != nullptr) {
            Base::MsyncManager::FreeMsyncCallback(m_msync);
            m_msync = nullptr;
        }
    }
    int Uses()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return uses;
    }

    int creates = 0;

private:
    uint32_t m_usage;
    uint32_t m_channels;
    std::mutex m_mutex;
    Base::Msync* m_msync = nullptr;
    int uses = 0;
};

// One command-ring entry, decoded.
struct CqEntry {
    bool command;
    uint32_t op;
    bool subFlag;
    uint32_t sub;
    uint32_t mode;
    uint64_t address;   // job chains: the chain's address
    bool notify;
    uint32_t token;
    uint64_t value;
};

CqEntry DecodeCq(const Gpu::CqCmdQEntry& e)
{
    using DescLayout::GetBits;
    if (GetBits(&e, 1, 1) == 0) {
        return {false, 0, false, 0, 0, (GetBits(&e, 2, 30) << 2) | (GetBits(&e, 32, 16) << 32), false, 0, 0};
    }
    return {true,
            static_cast<uint32_t>(GetBits(&e, 33, 10)),
            GetBits(&e, 44, 1) != 0,
            static_cast<uint32_t>(GetBits(&e, 45, 3)),
            static_cast<uint32_t>(GetBits(&e, 48, 3)),
            GetBits(&e, 64, 48),
            GetBits(&e, 112, 1) != 0,
            static_cast<uint32_t>(GetBits(&e, 114, 14)),
            GetBits(&e, 128, 64)};
}

// One work-queue slot: its operation and first three operand words.
struct WqSlot {
    uint32_t op;
    uint64_t w0, w1, w2;
};

class SimSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Core::SyncManager::SetHasWhitelistRenderAssemble(false);
        ASSERT_NO_FATAL_FAILURE(OpenEmulatedQueue(context, host, devMem, queue, id));
        // A job chain for the executions to run: NOPs closed, as every
        // list the device runs is, by an Emit (of a null job behind it).
        ASSERT_EQ(devMem->Alloc(Core::DEV_MEM_TYPE_INTERNAL_UNCACHED, 128, 64, chainMemory, nullptr), 0u);
        memset(reinterpret_cast<void*>(chainMemory->GetCpuAddr()), 0, 128);
        chain = chainMemory->GetGpuAddr();
        const auto emit = Core::CQ::EmitWords(0, chain + 64, true);
        memcpy(reinterpret_cast<uint32_t*>(chainMemory->GetCpuAddr()) + 5, emit.data(), sizeof(emit));
    }
    void TearDown() override
    {
        KmdModelPauseQueue(id, 0);
        EXPECT_EQ(KmdModelQueueCpFault(id), 0u);
        queue.reset();
        if (chainMemory != nullptr) {
            devMem->Free(*chainMemory, nullptr);
        }
        CloseEmulatedQueue(context, devMem, queue);
    }
    size_t FreeTokens() { return FreePoolTokens(context); }
    std::vector<CqEntry> DumpCq()
    {
        std::vector<Gpu::CqCmdQEntry> raw(256);
        uint32_t bytes = 0;
        const size_t n = KmdModelDumpRing(id, KMD_RING_COMMAND, raw.data(), raw.size(), &bytes);
        std::vector<CqEntry> out;
        for (size_t i = 0; i < n && i < raw.size(); ++i) {
            out.push_back(DecodeCq(raw[i]));
        }
        return out;
    }
    std::vector<std::vector<WqSlot>> DumpWq()
    {
        std::vector<wq_work_entry> raw(32);
        uint32_t bytes = 0;
        const size_t n = KmdModelDumpRing(id, KMD_RING_WORK, raw.data(), raw.size(), &bytes);
        EXPECT_EQ(bytes, Kmd::WQ_ENTRY_BYTES);
        std::vector<std::vector<WqSlot>> out;
        for (size_t i = 0; i < n && i < raw.size(); ++i) {
            std::vector<WqSlot> slots;
            for (const auto& slot : raw[i].slot) {
                uint64_t w[3];
                memcpy(w, slot.operands, sizeof(w));
                slots.push_back({slot.op, w[0], w[1], w[2]});
            }
            out.push_back(slots);
        }
        return out;
    }
    // The queued work made visible to the model.
    void Publish()
    {
        ASSERT_EQ(queue->Dispatch(), 0u);
    }

    Base::BaseContext context;
    Core::HostMemAllocator host;
    std::optional<Core::DevMemAllocator> devMem;
    std::unique_ptr<Core::QueueInternal> queue;
    uint32_t id = 0;
    Core::DeviceMemory* chainMemory = nullptr;
    uint64_t chain = 0;
    std::unique_ptr<FakePool> lostPool;
};

TEST_F(SimSyncTest, OnlySimultaneousUsePoolsWithWorkOnAChannelAreBracketed)
{
    struct Case {
        const char* name;
        uint32_t usage;
        uint32_t channels;
    } cases[] = {
        {"no usage flags", 0, 0x2},
        {"one-time submit", VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, 0x2},
        {"simultaneous use inside a render pass",
         VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT | VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT, 0x2},
        {"simultaneous use without work on a channel", VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT, 0},
    };
    const size_t tokens = FreeTokens();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePool pool(c.usage, c.channels);
        Base::Msync* x = nullptr;
        uint32_t mask = 0;
        EXPECT_EQ(queue->SimSyncPreProc(pool, x, mask), 0u);
        EXPECT_EQ(x, nullptr);
        EXPECT_EQ(mask, 0u);
        EXPECT_EQ(queue->SimSyncPostProc(pool, x, mask), 0u);
        EXPECT_EQ(pool.creates, 0);
    }
    uint64_t ring = 0;
    uint32_t index = 0;
    queue->GetTriQueue()->GetCqCmdQEntries(ring, index);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(FreeTokens(), tokens);
}

// One execution on channels 0x2 and 0x4 around one job chain, with the
// assemble channel 0x8: every entry of both rings, then the run.
TEST_F(SimSyncTest, OneExecutionQueuesTheBracketAndGivesEveryMsyncBack)
{
    const size_t tokens = FreeTokens();
    FakePool pool(VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT, 0x6);
    ASSERT_EQ(KmdModelPauseQueue(id, 1), 1);
    Base::Msync* x = nullptr;
    uint32_t mask = 0;
    ASSERT_EQ(queue->SimSyncPreProc(pool, x, mask), 0u);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(mask, 0x6u);
    ASSERT_EQ(Core::FillQEntry(*queue->GetTriQueue(), chain, 32), 0u);
    ASSERT_EQ(queue->SimSyncPostProc(pool, x, mask), 0u);
    Base::Msync* atomic = pool.GetMsync();
    ASSERT_NE(atomic, nullptr);
    EXPECT_EQ(pool.creates, 1);
    EXPECT_EQ(pool.Uses(), 1);
    Publish();

    const std::vector<CqEntry> cq = DumpCq();
    ASSERT_EQ(cq.size(), 9u);
    // Set W once channel 0x8 (sub-channel 3) gets there, notifying W.
    const CqEntry& setW = cq[0];
    EXPECT_TRUE(setW.command);
    EXPECT_EQ(setW.op, Gpu::CQ_ENTRY_SEM_SET);
    EXPECT_TRUE(setW.subFlag);
    EXPECT_EQ(setW.sub, 3u);
    EXPECT_EQ(setW.mode, Gpu::CQ_SET_WRITE);
    EXPECT_TRUE(setW.notify);
    EXPECT_NE(setW.token, 0u);
    const uint64_t wAddress = setW.address;
    // The buffer's channels wait for X, highest channel first.
    for (size_t i : {1, 2}) {
        EXPECT_EQ(cq[i].op, Gpu::CQ_ENTRY_SEM_WAIT);
        EXPECT_EQ(cq[i].address, x->GetSemAddress());
        EXPECT_EQ(cq[i].value, x->GetTarget());
        EXPECT_TRUE(cq[i].subFlag);
    }
    EXPECT_EQ(cq[1].sub, 2u);   // channel 0x4
    EXPECT_EQ(cq[2].sub, 0u);   // channel 0x2
    EXPECT_FALSE(cq[3].command);
    EXPECT_EQ(cq[3].address, chain);
    // The barrier on the buffer's channels: a group set per channel, the
    // assemble channel's wait for it and the notify that frees its msync.
    EXPECT_EQ(cq[4].op, Gpu::CQ_ENTRY_SEM_SET);
    EXPECT_EQ(cq[4].mode, Gpu::CQ_SET_GROUP);
    EXPECT_EQ(cq[5].mode, Gpu::CQ_SET_GROUP);
    EXPECT_EQ(cq[6].op, Gpu::CQ_ENTRY_SEM_WAIT);
    EXPECT_EQ(cq[6].address, cq[4].address);
    EXPECT_EQ(cq[6].sub, 3u);
    EXPECT_EQ(cq[7].op, Gpu::CQ_ENTRY_SEM_SET);
    EXPECT_EQ(cq[7].mode, Gpu::CQ_SET_NOTIFY_ONLY);
    // X drops back to 0 on the assemble channel, notifying X.
    const CqEntry& resetX = cq[8];
    EXPECT_EQ(resetX.op, Gpu::CQ_ENTRY_SEM_SET);
    EXPECT_EQ(resetX.sub, 3u);
    EXPECT_EQ(resetX.mode, Gpu::CQ_SET_WRITE);
    EXPECT_EQ(resetX.address, x->GetSemAddress());
    EXPECT_EQ(resetX.value, 0u);
    EXPECT_TRUE(resetX.notify);
    EXPECT_EQ(resetX.token, x->GetToken());

    const std::vector<std::vector<WqSlot>> wq = DumpWq();
    ASSERT_EQ(wq.size(), 5u);
    auto empty = [](const WqSlot& s) { return s.op == Kmd::WQ_OP_NONE; };
    // Wait for W.
    EXPECT_EQ(wq[0][0].op, Kmd::WQ_OP_WAIT_SEM);
    EXPECT_EQ(wq[0][0].w0, wAddress);
    EXPECT_EQ(wq[0][0].w1, setW.value);
    EXPECT_TRUE(empty(wq[0][1]) && empty(wq[0][2]) && empty(wq[0][3]));
    // Barrier.
    EXPECT_EQ(wq[1][0].op, Kmd::WQ_OP_BARRIER);
    EXPECT_TRUE(empty(wq[1][1]));
    // Take the atomic semaphore, set X, notify T1.
    EXPECT_EQ(wq[2][0].op, Kmd::WQ_OP_WAIT_ATOMIC_SEM);
    EXPECT_EQ(wq[2][0].w0, atomic->GetSemAddress());
    EXPECT_EQ(wq[2][0].w1, atomic->GetTarget());
    EXPECT_EQ(wq[2][0].w2, 0u);
    EXPECT_EQ(wq[2][1].op, Kmd::WQ_OP_SET_SEM);
    EXPECT_EQ(wq[2][1].w0, x->GetSemAddress());
    EXPECT_EQ(wq[2][1].w1, x->GetTarget());
    EXPECT_EQ(wq[2][2].op, Kmd::WQ_OP_SET_SEM_NOTIFY);
    EXPECT_TRUE(empty(wq[2][3]));
    // Wait until X is 0, notify T2, give the atomic semaphore back.
    EXPECT_EQ(wq[3][0].op, Kmd::WQ_OP_WAIT_SEM);
    EXPECT_EQ(wq[3][0].w0, x->GetSemAddress());
    EXPECT_EQ(wq[3][0].w1, 0u);
    EXPECT_EQ(wq[3][1].op, Kmd::WQ_OP_SET_SEM_NOTIFY);
    EXPECT_NE(wq[3][1].w0, wq[2][2].w0) << "T1 and T2 are two msyncs";
    EXPECT_EQ(wq[3][2].op, Kmd::WQ_OP_SET_ATOMIC_SEM_NOTIFY);
    EXPECT_EQ(wq[3][2].w0, atomic->GetSemAddress());
    EXPECT_EQ(wq[3][2].w1, 0u);
    EXPECT_TRUE(empty(wq[3][3]));
    EXPECT_EQ(wq[4][0].op, Kmd::WQ_OP_BARRIER);

    // Run: W, X, T1, T2, the barrier's msync and the pool's atomic msync
    // all go back.
    ASSERT_EQ(KmdModelPauseQueue(id, 0), 1);
    KmdModelPump();
    EXPECT_FALSE(queue->GetTriQueue()->IsFault());
    EXPECT_TRUE(Eventually([&] { return pool.Uses() == 0 && FreeTokens() == tokens; }))
        << pool.Uses() << " uses, " << tokens - FreeTokens() << " tokens held";
}

// The pool's msync is made by the first execution and shared by the next;
// both executions run through.
TEST_F(SimSyncTest, SecondExecutionSharesThePoolsMsyncAndRuns)
{
    FakePool pool(VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT, 0x2);
    ASSERT_EQ(KmdModelPauseQueue(id, 1), 1);
    Base::Msync* xs[2] = {};
    for (Base::Msync*& x : xs) {
        uint32_t mask = 0;
        ASSERT_EQ(queue->SimSyncPreProc(pool, x, mask), 0u);
        ASSERT_EQ(Core::FillQEntry(*queue->GetTriQueue(), chain, 32), 0u);
        ASSERT_EQ(queue->SimSyncPostProc(pool, x, mask), 0u);
    }
    EXPECT_NE(xs[0], xs[1]);
    EXPECT_EQ(pool.creates, 1);
    EXPECT_EQ(pool.Uses(), 2);
    Base::Msync* done = Core::SyncManager::GetMsync(context, queue->GetTriQueue(), 0);
    ASSERT_NE(done, nullptr);
    ASSERT_EQ(Core::WqSync::WaitWq(*queue->GetTriQueue(), *done), 0u);
    ASSERT_EQ(Core::SyncManager::Set(context, *queue->GetTriQueue(), 0x8, done->GetSemAddress(), true,
                                     done->GetTarget(), true, done->GetToken(), 0),
              0u);
    Publish();
    ASSERT_EQ(KmdModelPauseQueue(id, 0), 1);
    KmdModelPump();
    // Both executions' entries ran on both rings, the second after the
    // first gave the atomic semaphore back.
    EXPECT_EQ(done->Wait(5000000000ULL), 0u);
    uint64_t ring = 0;
    uint32_t index = 0;
    queue->GetTriQueue()->GetCqCmdQEntries(ring, index);
    EXPECT_EQ(KmdModelQueueConsumed(id), static_cast<uint64_t>(index));
    EXPECT_TRUE(Eventually([&] { return DumpWq().empty(); }));
    context.FreeMsync(done);
}

// The work entry that takes the atomic semaphore refused without a loss
// (the work queue full and its dispatch failing): T1's callback is taken
// back and T1 goes with it, once.  The work queue's wait for W and its
// barrier are queued, and the command ring's set of W may be notified
// before the work queue looks at that wait: here the notification is
// handled while the queue is held.  W is kept until the queue is seen
// idle, so that its word stays set and the wait passes; freed at its
// notification, its word is reset and the work queue waits for good.  What
// is left is the caller's: X and the pool's atomic msync.
TEST_F(SimSyncTest, ARefusedTakeOfTheAtomicSemaphoreKeepsWUntilTheWorkQueuePassedItsWait)
{
    FakePool pool(VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT, 0x2);
    ASSERT_EQ(KmdModelPauseQueue(id, 1), 1);
    Base::TriQueue& triQueue = *queue->GetTriQueue();
    // Room for the wait for W and the barrier only.
    const Base::TriQueue::EntryMark mark = triQueue.MarkEntries();
    uint32_t room = 0;
    wq_work_entry* entry = nullptr;
    while (triQueue.GetEntry(entry) == Base::TRIQ_SUCCESS) {
        ++room;
    }
    ASSERT_TRUE(triQueue.TakeBackEntries(mark));
    ASSERT_GE(room, 3u);
    for (uint32_t i = 0; i + 2 < room; ++i) {
        ASSERT_EQ(triQueue.GetEntry(entry), Base::TRIQ_SUCCESS);
    }
    const size_t tokens = FreeTokens();
    KmdModelFailCommand(Kmd::CMD_QUEUE_DISPATCH, 1, EIO);
    Base::Msync* x = nullptr;
    uint32_t mask = 0;
    EXPECT_EQ(queue->SimSyncPreProc(pool, x, mask), EC_OUT_OF_HOST_MEMORY);
    KmdModelFailCommand(Kmd::CMD_QUEUE_DISPATCH, 0, 0);
    ASSERT_NE(x, nullptr);
    Base::Msync* atomic = pool.GetMsync();
    ASSERT_NE(atomic, nullptr);
    Publish();
    const std::vector<CqEntry> cq = DumpCq();
    ASSERT_FALSE(cq.empty());
    const CqEntry& setW = cq[0];
    ASSERT_EQ(setW.op, Gpu::CQ_ENTRY_SEM_SET);
    ASSERT_TRUE(setW.notify);
    const uint32_t wToken = setW.token;
    ASSERT_FALSE(context.IsPoolObjectFree(wToken));
    Base::Msync* w = context.GetPoolObject(wToken);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(Eventually([&] { return FreeTokens() + 3 == tokens; }))
        << tokens - FreeTokens() << " tokens held";   // X, the atomic msync and W

    // W's notification as the command ring gives it, then a probe's: the
    // completion thread handles records in order, so once the probe's
    // callback has run, so has all of W's.
    Base::Msync* probe = Core::SyncManager::GetMsync(context, nullptr, 0);
    ASSERT_NE(probe, nullptr);
    std::atomic<bool> probed{false};
    ASSERT_TRUE(probe->RegisterCallback([](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); },
                                        &probed, false, 0));
    ASSERT_EQ(KmdModelSignal(setW.address, setW.value, wToken), 1);
    ASSERT_EQ(KmdModelSignal(probe->GetSemAddress(), probe->GetTarget(), probe->GetToken()), 1);
    ASSERT_TRUE(Eventually([&] { return probed.load(); }));
    context.FreeMsync(probe);
    EXPECT_FALSE(context.IsPoolObjectFree(wToken)) << "W went back while the work queue may still wait for it";
    EXPECT_TRUE(w->IsSet());

    // The queue runs what was queued: the work queue passes its wait for W
    // and drains; the next wait for idle lets W go.
    ASSERT_EQ(KmdModelPauseQueue(id, 0), 1);
    KmdModelPump();
    EXPECT_TRUE(Eventually([&] { return DumpWq().empty(); })) << DumpWq().size() << " work entries left";
    EXPECT_EQ(queue->WaitIdle(20000000000ULL), EC_SUCCESS);
    EXPECT_TRUE(Eventually([&] { return FreeTokens() + 2 == tokens; })) << tokens - FreeTokens() << " tokens held";
    atomic->UnRegisterAllCallbacks();
    pool.ReleaseMsync();
    context.FreeMsync(x);
    EXPECT_TRUE(Eventually([&] { return FreeTokens() == tokens; })) << tokens - FreeTokens() << " tokens held";
    EXPECT_FALSE(triQueue.IsLost());
}

TEST_F(SimSyncTest, LostDeviceStopsThePreProcessingWith13)
{
    // The lost device's error flow may run the pool's release at any time
    // until the context is gone: the pool outlives it.
    lostPool = std::make_unique<FakePool>(VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT, 0x2);
    ASSERT_EQ(KmdModelSetQueueFault(id, 1), 1);
    Base::Msync* x = nullptr;
    uint32_t mask = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(queue->SimSyncPreProc(*lostPool, x, mask), EC_DEVICE_LOST);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Set waitSemaMsync(for simu) fail."), std::string::npos) << log;
    ASSERT_EQ(KmdModelSetQueueFault(id, 0), 1);
}

}  // namespace
