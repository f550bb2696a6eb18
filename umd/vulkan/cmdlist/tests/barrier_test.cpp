// Barriers recorded through the sync manager into a command-list pool: which
// become sync command lists, which fold into the one before them, and the
// pool's shared msync.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "pool_fixture.h"
#include "umd/base/base_context.h"
#include "umd/vulkan/device/sync_manager.h"

using namespace Core;

namespace {

// Vulkan stage bits the cases name.
constexpr uint64_t TOP = 0x1, VERTEX = 0x8, FRAGMENT = 0x80, COMPUTE = 0x800, TRANSFER = 0x1000,
                   BOTTOM = 0x2000, HOST = 0x4000, COND_RENDERING = 0x40000;

// The parameters of the pool's sync command lists, in order.
std::vector<SyncParam> SyncLists(CommandListPool& pool)
{
    std::vector<SyncParam> params;
    for (auto it = pool.Begin(); it != pool.End(); ++it) {
        if ((*it).GetType() == CommandListBase::TYPE_SYNC) {
            params.push_back(*(*it).GetImpl<SyncCommandListImpl>()->GetSyncParam());
        }
    }
    return params;
}

void NoOp(void*, Base::Msync*) {}

class BarrierTest : public PoolFixture {};

TEST_F(BarrierTest, StageMasksBecomeChannelMasksAndEmptySidesRecordNothing)
{
    struct Case {
        uint64_t src, dst;
        bool recorded;
        uint32_t srcMask, dstMask;
    } cases[] = {
        {COMPUTE, FRAGMENT, true, 0x4, 0x2},
        {VERTEX, VERTEX, true, 0x2, 0x1},                 // vertex work waits on channel 0
        {TRANSFER, COMPUTE | COND_RENDERING, true, 0x8, 0x24},
        {BOTTOM, TOP, true, 0x1F, 0x1F},
        {TOP, COMPUTE, false, 0, 0},                       // top of pipe as source waits for nothing
        {COMPUTE, BOTTOM, false, 0, 0},                    // bottom of pipe as destination holds nothing
        {HOST, HOST, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.src << " -> " << c.dst);
        pool.Clear();
        SyncManager::PipelineStageSync(pool, c.src, c.dst);
        const std::vector<SyncParam> lists = SyncLists(pool);
        ASSERT_EQ(lists.size(), c.recorded ? 1u : 0u);
        EXPECT_EQ(pool.GetNumCommandList(), lists.size()) << "nothing else is recorded";
        if (c.recorded) {
            EXPECT_EQ(lists[0].srcMask, c.srcMask);
            EXPECT_EQ(lists[0].dstMask, c.dstMask);
            EXPECT_EQ(lists[0].msync, nullptr);
            EXPECT_EQ(lists[0].flags, 0u);
            EXPECT_EQ(lists[0].callback, nullptr);
        }
    }
    EXPECT_FALSE(pool.HasError());
}

// Back-to-back barriers collapse where the merge rule allows; anything
// recorded between them, or a command of another kind, keeps them apart.
TEST_F(BarrierTest, ConsecutiveBarriersMergeByTheRule)
{
    struct Barrier {
        uint32_t src, dst;
    };
    struct Case {
        const char* name;
        std::vector<Barrier> barriers;
        std::vector<Barrier> lists;
    } cases[] = {
        {"equal destinations join their sources", {{0x1, 0x4}, {0x2, 0x4}, {0x8, 0x4}}, {{0xB, 0x4}}},
        {"a covered barrier adds nothing", {{0x3, 0x6}, {0x1, 0x2}}, {{0x3, 0x6}}},
        {"a covering barrier replaces", {{0x1, 0x2}, {0x3, 0x6}}, {{0x3, 0x6}}},
        {"crossing barriers stay apart", {{0x1, 0x2}, {0x4, 0x8}, {0x4, 0x8}}, {{0x1, 0x2}, {0x4, 0x8}}},
        {"an empty side is dropped before merging", {{0x1, 0x2}, {0x0, 0x4}, {0x1, 0x2}}, {{0x1, 0x2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool.Clear();
        for (const Barrier& b : c.barriers) {
            SyncManager::PipelineStageSync(pool, b.src, b.dst, false);
        }
        const std::vector<SyncParam> lists = SyncLists(pool);
        ASSERT_EQ(lists.size(), c.lists.size());
        for (size_t i = 0; i < lists.size(); ++i) {
            EXPECT_EQ(lists[i].srcMask, c.lists[i].src) << i;
            EXPECT_EQ(lists[i].dstMask, c.lists[i].dst) << i;
        }
    }

    // A word between two equal barriers closes the first sync list.
    pool.Clear();
    SyncManager::PipelineStageSync(pool, 0x1U, 0x4U, false);
    const uint32_t nop = 0;
    pool.Put(&nop, 1);
    SyncManager::PipelineStageSync(pool, 0x1U, 0x4U, false);
    EXPECT_EQ(SyncLists(pool).size(), 2u);
}

// BuildSyncCommand never merges; it records a command that carries an
// msync or a callback even over empty masks, and one with neither only
// when both masks are set.  A barrier never folds into such a command.
TEST_F(BarrierTest, BuiltCommandsAreListsOfTheirOwn)
{
    auto* msync = reinterpret_cast<Base::Msync*>(0x1000);   // only compared, never used
    SyncParam withMsync;
    withMsync.srcMask = 0x4;
    withMsync.dstMask = 0x4;
    withMsync.msync = msync;
    withMsync.flags = SYNC_FLAG_NOTIFY;
    SyncParam callbackOnly;
    callbackOnly.callback = &NoOp;
    SyncParam flagsOnly;
    flagsOnly.flags = SYNC_FLAG_SET_WHEN_EMPTY;
    flagsOnly.srcMask = 0x1;
    SyncParam plain;
    plain.srcMask = 0x2;
    plain.dstMask = 0x4;

    SyncManager::BuildSyncCommand(pool, plain);
    SyncManager::BuildSyncCommand(pool, plain);        // equal, still its own list
    SyncManager::BuildSyncCommand(pool, withMsync);
    SyncManager::PipelineStageSync(pool, 0x4U, 0x4U, false);   // differs in msync and flags
    SyncManager::BuildSyncCommand(pool, callbackOnly);
    SyncManager::BuildSyncCommand(pool, flagsOnly);     // nothing to wait on and nothing to tell

    const std::vector<SyncParam> lists = SyncLists(pool);
    ASSERT_EQ(lists.size(), 5u);
    EXPECT_EQ(lists[0].srcMask, 0x2u);
    EXPECT_EQ(lists[1].dstMask, 0x4u);
    EXPECT_EQ(lists[2].msync, msync);
    EXPECT_EQ(lists[2].flags, static_cast<uint32_t>(SYNC_FLAG_NOTIFY));
    EXPECT_EQ(lists[3].msync, nullptr);
    EXPECT_EQ(lists[3].srcMask, 0x4u);
    EXPECT_EQ(lists[4].callback, &NoOp);
    EXPECT_EQ(lists[4].srcMask | lists[4].dstMask, 0u);
}

// The pool's shared msync comes from the sync manager: one msync for all
// users, freed when the last one lets go; a clear meanwhile keeps it.
TEST_F(BarrierTest, SharedMsyncLivesUntilItsLastUser)
{
    setenv("KREL_DEVICE", "emulated", 1);
    Base::BaseContext baseContext;
    Base::DriverConfig config{0x300000000ULL, {0x8000000, 6, 0x2000000, 64, 0x80000, 128}, 7};
    ASSERT_EQ(baseContext.Init("/dev/krel0", config), 0u);
    const std::string warning = "CommandListPool atomicMsync is not nullptr when clear.";
    // A clear with none held has nothing to warn about.
    testing::internal::CaptureStderr();
    pool.Clear();
    EXPECT_EQ(testing::internal::GetCapturedStderr().find(warning), std::string::npos);
    Base::Msync* first = pool.CreateMsync(baseContext, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pool.CreateMsync(baseContext, nullptr), first);
    EXPECT_EQ(pool.GetMsync(), first);
    const uint32_t token = first->GetToken();
    // A clear while users hold it warns and keeps it for them.
    testing::internal::CaptureStderr();
    pool.Clear();
    EXPECT_NE(testing::internal::GetCapturedStderr().find(warning), std::string::npos);
    EXPECT_EQ(pool.GetMsync(), first);
    pool.ReleaseMsync();
    EXPECT_EQ(pool.GetMsync(), first);
    EXPECT_FALSE(baseContext.IsPoolObjectFree(token));
    pool.ReleaseMsync();
    EXPECT_EQ(pool.GetMsync(), nullptr);
    EXPECT_TRUE(baseContext.IsPoolObjectFree(token));
    testing::internal::CaptureStderr();
    pool.Clear();
    EXPECT_EQ(testing::internal::GetCapturedStderr().find(warning), std::string::npos);
    baseContext.Destroy();
}

// A pool that goes while a user still holds its msync gives it back itself.
TEST_F(BarrierTest, DestroyedPoolGivesBackTheMsyncItStillHolds)
{
    setenv("KREL_DEVICE", "emulated", 1);
    Base::BaseContext baseContext;
    Base::DriverConfig config{0x300000000ULL, {0x8000000, 6, 0x2000000, 64, 0x80000, 128}, 7};
    ASSERT_EQ(baseContext.Init("/dev/krel0", config), 0u);
    uint32_t token = 0;
    {
        CommandListPool held(host, NULL_JOB, nullptr);
        Base::Msync* msync = held.CreateMsync(baseContext, nullptr);
        ASSERT_NE(msync, nullptr);
        EXPECT_EQ(held.CreateMsync(baseContext, nullptr), msync);
        token = msync->GetToken();
        held.ReleaseMsync();
        EXPECT_FALSE(baseContext.IsPoolObjectFree(token)) << "one user is left";
    }
    EXPECT_TRUE(baseContext.IsPoolObjectFree(token));
    baseContext.Destroy();
}

// The pool's lock, for a test that stands for the queue's release callback.
class BarrierTestLockablePool : public CommandListPool {
public:
    using CommandListPool::CommandListPool;
    std::mutex& Lock() { return m_mutex; }
};

// The queue's release callback empties the pool's msync pointer under the
// pool's lock and still holds the lock a moment after: a pool that ever
// held an msync and is destroyed then must wait for the lock, not destroy
// it (and the pool's memory) under the callback.
TEST_F(BarrierTest, DestroyedPoolWaitsForAReleaseStillUnderItsLock)
{
    setenv("KREL_DEVICE", "emulated", 1);
    Base::BaseContext baseContext;
    Base::DriverConfig config{0x300000000ULL, {0x8000000, 6, 0x2000000, 64, 0x80000, 128}, 7};
    ASSERT_EQ(baseContext.Init("/dev/krel0", config), 0u);
    // Storage that outlives the pool, so that a wrong destruction under the
    // lock below frees nothing the test still touches.
    alignas(BarrierTestLockablePool) unsigned char storage[sizeof(BarrierTestLockablePool)];
    auto* pool = new (storage) BarrierTestLockablePool(host, NULL_JOB, nullptr);
    ASSERT_NE(pool->CreateMsync(baseContext, nullptr), nullptr);
    pool->ReleaseMsync();
    ASSERT_EQ(pool->GetMsync(), nullptr);

    std::unique_lock<std::mutex> releasing(pool->Lock());
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        pool->~BarrierTestLockablePool();
        destroyed.store(true);
    });
    // With the lock held the destruction cannot end; give a wrong one
    // the time to show itself.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!destroyed.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(destroyed.load()) << "the pool went while its lock was held";
    releasing.unlock();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    baseContext.Destroy();
}

}  // namespace
