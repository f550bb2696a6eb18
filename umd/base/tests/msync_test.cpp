// Msync objects, the msync manager and its pool, soft queues and the
// completion thread, against the emulated kernel device.
#include <errno.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/uapi/kmd_abi.h"
#include "umd/base/msync_manager.h"
#include "umd/base/soft_queue.h"
#include "umd/utils/testsupport/thread_names.h"
#include "umd/utils/testsupport/workers.h"
#include "kernel_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Records the callbacks that ran and on which thread.
struct CallbackLog {
    std::mutex lock;
    std::condition_variable cond;
    std::vector<std::pair<uintptr_t, pid_t>> calls;

    static void Run(void* arg)
    {
        auto* entry = static_cast<std::pair<CallbackLog*, uintptr_t>*>(arg);
        std::lock_guard<std::mutex> guard(entry->first->lock);
        entry->first->calls.push_back({entry->second, static_cast<pid_t>(syscall(SYS_gettid))});
        entry->first->cond.notify_all();
    }
    bool WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> guard(lock);
        return cond.wait_for(guard, std::chrono::seconds(5), [&] { return calls.size() >= n; });
    }
};

class MsyncFixture : public KernelFixture {
protected:
    void SetUp() override
    {
        KernelFixture::SetUp();
        manager = new Base::MsyncManager(device, memorySlot);
        ASSERT_TRUE(manager->Init());
    }
    void TearDown() override
    {
        if (manager != nullptr) {
            manager->Destroy();
            delete manager;
        }
        KernelFixture::TearDown();
    }
    Base::MsyncManager* manager = nullptr;
};

TEST_F(MsyncFixture, PoolHandsOutTokensInOrderAndTakesThemBack)
{
    Base::Msync* first = manager->AllocMsync(0, 0);
    Base::Msync* second = manager->AllocMsync(0, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->GetToken(), 1u);
    EXPECT_EQ(second->GetToken(), 2u);
    uint64_t area = reinterpret_cast<uint64_t>(manager->GetArea());
    EXPECT_EQ(first->GetSemAddress(), area + 32);
    EXPECT_EQ(second->GetSemAddress(), area + 64);
    EXPECT_EQ(second->GetTarget(), first->GetTarget() + 1);
    EXPECT_EQ(first->GetRefCount(), 1);

    uint64_t oldTarget = first->GetTarget();
    unsigned oldGeneration = first->GetGeneration();
    first->Set();
    manager->FreeMsync(first);
    EXPECT_TRUE(manager->IsPoolObjectFree(1));
    EXPECT_EQ(*first->GetSemaphore(), 0u);   // reset on release
    Base::Msync* again = manager->AllocMsync(0, 0);
    ASSERT_EQ(again, first);
    EXPECT_GT(again->GetTarget(), oldTarget);
    EXPECT_NE(again->GetGeneration(), oldGeneration);
    EXPECT_FALSE(again->SyncSignaled());
    manager->FreeMsync(again);
    manager->FreeMsync(second);
}

// Pool objects are built when first handed out: the whole pool still comes
// out once, each token with its own word, and tokens never handed out are
// free to the completion path and the device-loss flow.
TEST_F(MsyncFixture, WholePoolComesOutOnceWithEachTokensOwnWord)
{
    Kmd::CompletionRecord late = {Kmd::COMPLETION_KIND_SIGNAL, 4095, 0};
    EXPECT_FALSE(Base::MsyncManager::MsyncDoCallBack(manager, &late)) << "no object handed out yet";

    const uint64_t area = reinterpret_cast<uint64_t>(manager->GetArea());
    std::vector<Base::Msync*> all;
    std::set<uint64_t> targets;
    for (uint32_t i = 1; i <= 4095; ++i) {
        Base::Msync* msync = manager->AllocMsync(0, 0);
        ASSERT_NE(msync, nullptr) << "allocation " << i;
        ASSERT_EQ(msync->GetToken(), i);
        ASSERT_EQ(msync->GetSemAddress(), area + 32ULL * i);
        ASSERT_EQ(*msync->GetSemaphore(), 0u);
        ASSERT_FALSE(msync->SyncSignaled());
        targets.insert(msync->GetTarget());
        all.push_back(msync);
    }
    EXPECT_EQ(targets.size(), 4095u);
    EXPECT_EQ(manager->AllocMsync(0, 0), nullptr) << "the pool holds 4095 objects";

    // Device loss with the last object released again: the ones in use are
    // set, the released one (and its word) is left alone.
    manager->FreeMsync(all.back());
    EXPECT_TRUE(Base::MsyncManager::MsyncDoErrFlow(manager));
    EXPECT_TRUE(all.front()->IsSet());
    EXPECT_TRUE(all[4093]->IsSet());
    EXPECT_EQ(*all.back()->GetSemaphore(), 0u);
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        manager->FreeMsync(all[i]);
    }
    EXPECT_TRUE(manager->IsPoolObjectFree(1));
    EXPECT_TRUE(manager->IsPoolObjectFree(4095));
}

// After a loss, freed tokens stay out of the pool until every queue is
// reset and the records posted before have been read; that holds for the
// tokens a ring not yet reset may name: those handed out before the loss,
// and one freed without its record (forced).  A token handed out after the
// loss goes back at once, until the next loss makes it one of that loss's.
TEST_F(MsyncFixture, ALossKeepsOnlyTheTokensItsRingsMayName)
{
    const uint64_t queueEpochs[2] = {manager->AttachQueue(), manager->AttachQueue()};
    Base::Msync* before = manager->AllocMsync(0, 0);
    ASSERT_NE(before, nullptr);
    EXPECT_TRUE(Base::MsyncManager::MsyncDoErrFlow(manager));
    ASSERT_TRUE(manager->KeepsFreedTokens());
    Base::Msync* after = manager->AllocMsync(0, 0);
    Base::Msync* forced = manager->AllocMsync(0, 0);
    Base::Msync* nextLoss = manager->AllocMsync(0, 0);
    ASSERT_NE(after, nullptr);
    ASSERT_NE(forced, nullptr);
    ASSERT_NE(nextLoss, nullptr);
    const unsigned tokens[4] = {before->GetToken(), after->GetToken(), forced->GetToken(), nextLoss->GetToken()};
    manager->FreeMsync(before);
    manager->FreeMsync(after);
    manager->KeepTokenOnFree(tokens[2]);
    manager->FreeMsync(forced);
    EXPECT_FALSE(manager->IsPoolObjectFree(tokens[0])) << "handed out before the loss";
    EXPECT_TRUE(manager->IsPoolObjectFree(tokens[1])) << "handed out after the loss";
    EXPECT_FALSE(manager->IsPoolObjectFree(tokens[2])) << "freed without its record";
    // A second loss while one is in use: it is that loss's now.
    EXPECT_TRUE(Base::MsyncManager::MsyncDoErrFlow(manager));
    manager->FreeMsync(nextLoss);
    EXPECT_FALSE(manager->IsPoolObjectFree(tokens[3])) << "in use at the second loss";

    // Both queues reset, then a whole read pass: all of them are back.
    for (uint64_t from : queueEpochs) {
        manager->QueueRecovered(from, manager->LossEpoch());
    }
    EXPECT_FALSE(manager->IsPoolObjectFree(tokens[0])) << "records posted before the resets are still unread";
    Base::MsyncManager::CompletionReadPhase(manager, false);
    Base::MsyncManager::CompletionReadPhase(manager, true);
    EXPECT_FALSE(manager->KeepsFreedTokens());
    for (unsigned token : tokens) {
        EXPECT_TRUE(manager->IsPoolObjectFree(token)) << "token " << token;
    }
    manager->DetachQueue(manager->LossEpoch());
    manager->DetachQueue(manager->LossEpoch());
}

// A token handed out while a loss flow still walks the pool (here by a
// callback the walk runs, as a submitter on another thread may) is forced by
// that walk, and its own callback frees it while its taker still holds it
// and goes on to use it: it stays out of the pool as the loss's tokens do,
// or the taker's use would reach the token's next user.
TEST_F(MsyncFixture, ATokenHandedOutWhileALossWalksThePoolStaysOutOfIt)
{
    const uint64_t queueEpoch = manager->AttachQueue();
    struct Taker {
        Base::MsyncManager* manager;
        Base::Msync* taken;
        unsigned token;
        bool freed;
    } taker{manager, nullptr, 0, false};
    Base::Msync* pending = manager->AllocMsync(0, 0);
    ASSERT_NE(pending, nullptr);
    auto take = [](void* arg) {
        auto* self = static_cast<Taker*>(arg);
        self->taken = self->manager->AllocMsync(0, 0);
        if (self->taken == nullptr) {
            return;
        }
        self->token = self->taken->GetToken();
        auto freeItself = [](void* arg) {
            auto* owner = static_cast<Taker*>(arg);
            owner->freed = true;
            Base::MsyncManager::FreeMsyncCallback(owner->taken);
        };
        (void)self->taken->RegisterCallback(freeItself, self, false, 0);
    };
    ASSERT_TRUE(pending->RegisterCallback(take, &taker, false, 0));
    EXPECT_TRUE(Base::MsyncManager::MsyncDoErrFlow(manager));
    ASSERT_NE(taker.taken, nullptr);
    const unsigned token = taker.token;
    ASSERT_GT(token, pending->GetToken()) << "the walk reaches it after the token whose callback took it";
    ASSERT_TRUE(taker.freed) << "forced by the walk, it freed itself";
    EXPECT_FALSE(manager->IsPoolObjectFree(token)) << "back in the pool while its taker holds it";
    Base::Msync* next = manager->AllocMsync(0, 0);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next->GetToken(), token);

    manager->FreeMsync(next);
    manager->FreeMsync(pending);
    manager->QueueRecovered(queueEpoch, manager->LossEpoch());
    Base::MsyncManager::CompletionReadPhase(manager, false);
    Base::MsyncManager::CompletionReadPhase(manager, true);
    EXPECT_TRUE(manager->IsPoolObjectFree(token));
    manager->DetachQueue(manager->LossEpoch());
}

// Only the faulted queue halts: a ring not yet reset goes on running the
// work it holds and writes the words of msyncs the loss forced and their
// owners freed.  Those tokens are kept out of the pool for that; once every
// ring is reset they go back unset, or their next user would start from
// the old work's value (and the allocation would find the word written).
TEST_F(MsyncFixture, AKeptTokenWrittenByItsRingAfterTheLossGoesBackUnset)
{
    const uint64_t queueEpoch = manager->AttachQueue();
    Base::Msync* pending = manager->AllocMsync(0, 0);
    ASSERT_NE(pending, nullptr);
    const unsigned token = pending->GetToken();
    const uint64_t oldTarget = pending->GetTarget();
    uint64_t* word = pending->GetSemaphore();
    EXPECT_TRUE(Base::MsyncManager::MsyncDoErrFlow(manager));
    manager->FreeMsync(pending);
    ASSERT_FALSE(manager->IsPoolObjectFree(token));
    // The set the other queue's ring held for it, run after the loss.
    __atomic_store_n(word, oldTarget, __ATOMIC_RELEASE);

    manager->QueueRecovered(queueEpoch, manager->LossEpoch());
    Base::MsyncManager::CompletionReadPhase(manager, false);
    Base::MsyncManager::CompletionReadPhase(manager, true);
    ASSERT_TRUE(manager->IsPoolObjectFree(token));
    EXPECT_EQ(__atomic_load_n(word, __ATOMIC_ACQUIRE), 0u) << "free with the old work's value";
    ::testing::internal::CaptureStderr();
    Base::Msync* next = manager->AllocMsync(0, 0);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("status error")));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->GetToken(), token);
    EXPECT_FALSE(next->IsSet());
    manager->FreeMsync(next);
    manager->DetachQueue(manager->LossEpoch());
}

// The semaphore area is not cleared by the driver: it is new kernel memory
// with every context, even where a used one was given back before.
TEST_F(MsyncFixture, AreaMadeAfterAUsedOneWasDestroyedStartsZeroFilled)
{
    memset(manager->GetArea(), 0xA5, Kmd::SEM_AREA_SIZE);
    manager->Destroy();
    delete manager;
    manager = new Base::MsyncManager(device, memorySlot);
    ASSERT_TRUE(manager->Init());
    const auto* words = manager->GetArea();
    ASSERT_NE(words, nullptr);
    size_t nonZero = 0;
    for (size_t i = 0; i < Kmd::SEM_AREA_SIZE / sizeof(uint64_t); ++i) {
        nonZero += words[i] != 0 ? 1 : 0;
    }
    EXPECT_EQ(nonZero, 0u);
}

TEST_F(MsyncFixture, OnDemandObjectsUseBlocksAndGoAway)
{
    Base::Msync* msync = manager->AllocMsync(Base::MSYNC_FLAG_ON_DEMAND | Base::MSYNC_FLAG_CHECK, 0);
    ASSERT_NE(msync, nullptr);
    EXPECT_EQ(msync->GetToken(), 0u);
    EXPECT_NE(msync->GetSemaphore(), nullptr);
    EXPECT_EQ(*msync->GetSemaphore(), 0u);
    EXPECT_EQ(msync->GetSemaphoreMemory().GetSize(), 64u);
    msync->Set();
    EXPECT_TRUE(msync->IsSet());
    manager->FreeMsync(msync);   // deletes it
}

TEST_F(MsyncFixture, TargetValuesAreDistinctAcrossThreads)
{
    constexpr int kPerThread = 20000;
    std::vector<uint64_t> values[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        threads[t] = std::thread([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                values[t].push_back(manager->GetGrowingSemValue());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::set<uint64_t> all(values[0].begin(), values[0].end());
    all.insert(values[1].begin(), values[1].end());
    EXPECT_EQ(all.size(), 2u * kPerThread);
    EXPECT_EQ(all.count(UINT64_MAX), 0u);
}

// Users take pool objects and give them back at once while another thread
// delivers to the same tokens, by completion record or by the device-loss
// flow.  A delivery that lands between the last user's release and the
// object's return to the pool must not release it a second time: the pool
// would then hand one object to two users.
TEST_F(MsyncFixture, DeliveryRacingTheLastReleaseNeverHandsAnObjectOutTwice)
{
    struct Case {
        const char* name;
        bool deviceLoss;
    };
    for (const Case& c : {Case{"completion record", false}, Case{"device-loss flow", true}}) {
        SCOPED_TRACE(c.name);
        constexpr int kUsers = 3;
        constexpr uint32_t kTokens = 8;
        std::atomic<int> holders[kTokens + 1] = {};
        std::atomic<int> handedOutTwice{0};
        std::atomic<long> handOuts{0};
        std::atomic<bool> stop{false};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);

        std::vector<std::thread> users;
        for (int u = 0; u < kUsers; ++u) {
            users.emplace_back([&] {
                while (!stop.load(std::memory_order_relaxed)) {
                    Base::Msync* msync = manager->AllocMsync(0, 0);
                    if (msync == nullptr) {
                        std::this_thread::yield();
                        continue;
                    }
                    uint32_t token = msync->GetToken();
                    bool tracked = token <= kTokens;
                    if (tracked && holders[token].exchange(1) != 0) {
                        ++handedOutTwice;
                        stop = true;
                    }
                    ++handOuts;
                    if (tracked) {
                        holders[token].store(0);
                    }
                    manager->FreeMsync(msync);
                }
            });
        }
        // Two deliverers: the device-loss flow walks the whole pool, records
        // name the tokens the users hold.
        std::vector<std::thread> deliverers;
        for (int d = 0; d < 2; ++d) {
            deliverers.emplace_back([&, d] {
                uint32_t token = 1 + d;
                while (!stop.load(std::memory_order_relaxed)) {
                    if (c.deviceLoss) {
                        (void)Base::MsyncManager::MsyncDoErrFlow(manager);
                    } else {
                        Kmd::CompletionRecord record = {Kmd::COMPLETION_KIND_SIGNAL, token, 0};
                        (void)Base::MsyncManager::MsyncDoCallBack(manager, &record);
                        token = token % kUsers + 1;
                    }
                }
            });
        }
        while (std::chrono::steady_clock::now() < deadline && !stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop = true;
        for (auto& t : users) {
            t.join();
        }
        for (auto& t : deliverers) {
            t.join();
        }
        EXPECT_EQ(handedOutTwice.load(), 0);
        EXPECT_GT(handOuts.load(), 0);
        for (uint32_t token = 1; token <= kTokens; ++token) {
            SCOPED_TRACE(token);
            EXPECT_TRUE(manager->IsPoolObjectFree(token));
            // Tokens no user ever took have no object built.
            if (Base::Msync* msync = manager->GetPoolObject(token)) {
                EXPECT_EQ(msync->GetRefCount(), 0);
            }
        }
    }
}

// A registration that lands after a delivery ran the callbacks it found but
// before the signalled flag is up is either run by that delivery or refused:
// accepted and never run, its waiter would sleep to its time-out and its
// reference would keep the object out of the pool.  The hook holds the
// delivery in exactly that window while a second thread registers.
struct LateRegistration {
    Base::Msync* msync = nullptr;
    CallbackLog* log = nullptr;
    std::pair<CallbackLog*, uintptr_t>* late = nullptr;
    std::atomic<int> accepted{-1};
};
LateRegistration* g_lateRegistration = nullptr;

TEST_F(MsyncFixture, RegistrationWhileADeliveryEndsIsRunOrRefused)
{
    CallbackLog log;
    std::pair<CallbackLog*, uintptr_t> first{&log, 1};
    std::pair<CallbackLog*, uintptr_t> late{&log, 2};
    Base::Msync* msync = manager->AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    ASSERT_TRUE(msync->RegisterCallback(&CallbackLog::Run, &first, false, 0));
    LateRegistration state;
    state.msync = msync;
    state.log = &log;
    state.late = &late;
    g_lateRegistration = &state;
    Base::Msync::SetDeliveryHook([](Base::Msync* delivering) {
        LateRegistration* s = g_lateRegistration;
        if (s == nullptr || delivering != s->msync || s->accepted.load() != -1) {
            return;
        }
        // Another thread, as a waiter would: the delivering thread holds
        // nothing it needs.
        std::thread waiter([s] { s->accepted = s->msync->RegisterCallback(&CallbackLog::Run, s->late, false, 0); });
        waiter.join();
    });
    msync->Set();
    Base::Msync::SetDeliveryHook(nullptr);
    g_lateRegistration = nullptr;
    ASSERT_NE(state.accepted.load(), -1) << "the hook never ran";
    EXPECT_TRUE(msync->SyncSignaled());
    if (state.accepted.load() == 1) {
        ASSERT_EQ(log.calls.size(), 2u) << "accepted, so it must have run";
        EXPECT_EQ(log.calls[1].first, 2u);
    } else {
        EXPECT_EQ(log.calls.size(), 1u);
    }
    EXPECT_EQ(msync->GetRefCount(), 1) << "every callback gave its reference back";
    // Once the flag is up the object refuses, so a waiter takes it as run.
    EXPECT_FALSE(msync->RegisterCallback(&CallbackLog::Run, &late, false, 0));
    const unsigned token = msync->GetToken();
    manager->FreeMsync(msync);
    EXPECT_TRUE(manager->IsPoolObjectFree(token));
}

// Callbacks run with no lock of the delivering object held: one that takes
// a lock whose holder meanwhile registers on (or resets) the same object
// finishes, where run under the object's callback mutex the two would wait
// for each other for ever (as the completion thread freeing a command
// buffer's msync did against the thread destroying the buffer).
TEST_F(MsyncFixture, CallbackTakingALockItsHolderMeetsOnTheObjectFinishes)
{
    struct Shared {
        Base::Msync* msync = nullptr;
        std::mutex owner;   // the lock of the object the callback frees
        std::atomic<bool> inCallback{false};
        std::atomic<bool> ownerHeld{false};
        std::atomic<bool> callbackGotLock{false};
        std::atomic<int> ran{0};
    } shared;
    shared.msync = manager->AllocMsync(0, 0);
    ASSERT_NE(shared.msync, nullptr);
    auto callback = [](void* arg) {
        auto* sh = static_cast<Shared*>(arg);
        if (sh->ran.fetch_add(1) != 0) {
            return;   // the registration made by the holder below
        }
        sh->inCallback = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!sh->ownerHeld.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        const auto lockDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool locked = false;
        while (!(locked = sh->owner.try_lock()) && std::chrono::steady_clock::now() < lockDeadline) {
            std::this_thread::yield();
        }
        if (locked) {
            sh->callbackGotLock = true;
            sh->owner.unlock();
        }
    };
    ASSERT_TRUE(shared.msync->RegisterCallback(callback, &shared, false, 0));
    std::thread holder([&shared, callback] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!shared.inCallback.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        std::lock_guard<std::mutex> guard(shared.owner);
        shared.ownerHeld = true;
        // Needs the object's callback mutex while holding the owner's lock.
        (void)shared.msync->RegisterCallback(callback, &shared, false, 0);
    });
    shared.msync->Set();
    holder.join();
    EXPECT_TRUE(shared.callbackGotLock.load());
    EXPECT_EQ(shared.ran.load(), 2) << "the holder's registration ran in the same delivery";
    EXPECT_EQ(shared.msync->GetRefCount(), 1);
    manager->FreeMsync(shared.msync);
}

TEST_F(MsyncFixture, ObjectStatesAndCallbackRegistration)
{
    CallbackLog log;
    std::pair<CallbackLog*, uintptr_t> a{&log, 1};
    Base::Msync* msync = manager->AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    uint64_t target = msync->GetTarget();

    ASSERT_TRUE(msync->RegisterCallback(&CallbackLog::Run, &a, false, msync->GetGeneration()));
    EXPECT_EQ(msync->GetRefCount(), 2);
    msync->Set(target - 1);   // below the target: no callbacks
    EXPECT_TRUE(log.calls.empty());
    msync->Set(target);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(msync->GetRefCount(), 1);
    EXPECT_TRUE(msync->SyncSignaled());
    // Signalled and set: nothing is added, the caller acts as if it ran.
    EXPECT_FALSE(msync->RegisterCallback(&CallbackLog::Run, &a, false, 0));
    EXPECT_EQ(msync->GetRefCount(), 1);
    // A second delivery does not run or release the callback again.
    msync->SignaledHandle();
    EXPECT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(msync->GetRefCount(), 1);

    unsigned stale = msync->GetGeneration();
    msync->Reset();
    EXPECT_FALSE(msync->RegisterCallback(&CallbackLog::Run, &a, false, stale));
    EXPECT_FALSE(msync->RegisterCallback(nullptr, &a, false, 0));
    // "once" with a callback present adds nothing and keeps no reference.
    ASSERT_TRUE(msync->RegisterCallback(&CallbackLog::Run, &a, false, 0));
    EXPECT_TRUE(msync->RegisterCallback(&CallbackLog::Run, &a, true, 0));
    EXPECT_EQ(msync->GetRefCount(), 2);
    msync->UnRegisterAllCallbacks();
    EXPECT_EQ(msync->GetRefCount(), 1);
    manager->FreeMsync(msync);
}

// Set takes no lock when no callback is listed; a registration racing it
// must then either be refused (the object is signalled and set: the caller
// acts as if its callback ran) or be run by that Set.  Round after round,
// one thread sets while another registers, both let go at the same moment;
// a registration accepted and never run is a lost wake-up.  Every wait is
// bounded: a side that stops coming ends the test with a failure, not a
// hang.  Reset races registrations the same way: a registration it neither
// drops nor sees must carry a stale generation and be refused.
namespace {

// Spins (the race needs both sides running, not waking from a sleep) until
// pred holds or the test's wait limit has passed; false then.
template <typename Pred>
bool SpinUntil(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + TestSupport::WAIT_LIMIT;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

TEST_F(MsyncFixture, ARegistrationRacingSetIsRefusedOrRun)
{
    Base::Msync* msync = manager->AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    const uint64_t target = msync->GetTarget();
    std::atomic<int> ran{0};
    const auto count = [](void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); };
    constexpr int kRounds = 2000;
    std::atomic<int> round{-1};
    std::atomic<int> setterDone{-1};
    std::atomic<bool> abandoned{false};
    int accepted = 0;
    std::thread setter([&] {
        for (int r = 0; r < kRounds; ++r) {
            if (!SpinUntil([&] { return round.load() >= r || abandoned.load(); }) || abandoned.load()) {
                return;
            }
            msync->Set(target);
            setterDone.store(r);
        }
    });
    for (int r = 0; r < kRounds; ++r) {
        const int before = ran.load();
        const unsigned generation = msync->GetGeneration();
        round.store(r);
        const bool added = msync->RegisterCallback(count, &ran, false, generation);
        if (!SpinUntil([&] { return setterDone.load() >= r; })) {
            ADD_FAILURE() << "the Set of round " << r << " did not return";
            abandoned.store(true);
            break;
        }
        // Once the Set has returned, an accepted callback has run.
        EXPECT_EQ(ran.load() - before, added ? 1 : 0) << "round " << r;
        EXPECT_TRUE(msync->SyncSignaled()) << "round " << r;
        accepted += added ? 1 : 0;
        msync->Reset();
        EXPECT_FALSE(msync->SyncSignaled());
    }
    setter.join();
    EXPECT_EQ(ran.load(), accepted);
    EXPECT_EQ(msync->GetRefCount(), 1);
    manager->FreeMsync(msync);
}

TEST_F(MsyncFixture, ARegistrationRacingResetIsRefusedOrDropped)
{
    Base::Msync* msync = manager->AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    std::atomic<int> ran{0};
    const auto count = [](void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); };
    constexpr int kRounds = 2000;
    std::atomic<int> round{-1};
    std::atomic<int> resetDone{-1};
    std::atomic<bool> abandoned{false};
    std::thread resetter([&] {
        for (int r = 0; r < kRounds; ++r) {
            if (!SpinUntil([&] { return round.load() >= r || abandoned.load(); }) || abandoned.load()) {
                return;
            }
            msync->Reset();
            resetDone.store(r);
        }
    });
    for (int r = 0; r < kRounds; ++r) {
        const unsigned generation = msync->GetGeneration();
        round.store(r);
        (void)msync->RegisterCallback(count, &ran, false, generation);
        if (!SpinUntil([&] { return resetDone.load() >= r; })) {
            ADD_FAILURE() << "the Reset of round " << r << " did not return";
            abandoned.store(true);
            break;
        }
        // The registration of the previous use is gone: dropped by the
        // reset with its reference, or refused.
        EXPECT_EQ(msync->GetRefCount(), 1) << "round " << r;
        EXPECT_NE(msync->GetGeneration(), generation);
    }
    resetter.join();
    EXPECT_EQ(ran.load(), 0);
    manager->FreeMsync(msync);
}

// Work a callback puts off with AfterSignal runs once, after every callback
// of its delivery and with the flag up, so that a thread it wakes finds the
// object signalled; a delivery nested in a callback gives its own work when
// it ends; outside any delivery the work runs at once.
struct AfterSignalProbe {
    Base::Msync* msync = nullptr;
    Base::Msync* nested = nullptr;   // signalled from the callback when set
    int* callbacksRun = nullptr;
    int callbacksSeen = -1;          // by the work, when it ran
    bool flagSeen = false;
    bool outerFlagSeen = true;
    int runs = 0;
    AfterSignalProbe* outer = nullptr;

    static void Work(void* arg)
    {
        auto* p = static_cast<AfterSignalProbe*>(arg);
        ++p->runs;
        p->callbacksSeen = *p->callbacksRun;
        p->flagSeen = p->msync->SyncSignaled();
        if (p->outer != nullptr) {
            p->outerFlagSeen = p->outer->msync->SyncSignaled();
        }
    }
    static void Callback(void* arg)
    {
        auto* p = static_cast<AfterSignalProbe*>(arg);
        ++*p->callbacksRun;
        Base::Msync::AfterSignal(&Work, p);
        if (p->nested != nullptr) {
            p->nested->Set();
        }
    }
};

TEST_F(MsyncFixture, WorkPutOffByACallbackRunsOnceTheFlagIsUp)
{
    int callbacksRun = 0;
    Base::Msync* msync = manager->AllocMsync(0, 0);
    Base::Msync* inner = manager->AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    ASSERT_NE(inner, nullptr);
    // More callbacks putting work off than a delivery keeps aside.
    AfterSignalProbe probes[6];
    for (AfterSignalProbe& p : probes) {
        p.msync = msync;
        p.callbacksRun = &callbacksRun;
        ASSERT_TRUE(msync->RegisterCallback(&AfterSignalProbe::Callback, &p, false, 0));
    }
    AfterSignalProbe innerProbe;
    innerProbe.msync = inner;
    innerProbe.callbacksRun = &callbacksRun;
    innerProbe.outer = &probes[0];
    ASSERT_TRUE(inner->RegisterCallback(&AfterSignalProbe::Callback, &innerProbe, false, 0));
    probes[0].nested = inner;

    msync->Set();
    EXPECT_EQ(callbacksRun, 7);
    EXPECT_EQ(innerProbe.runs, 1);
    EXPECT_TRUE(innerProbe.flagSeen) << "the nested delivery raised its own flag first";
    EXPECT_FALSE(innerProbe.outerFlagSeen) << "given when the nested delivery ended";
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(probes[i].runs, 1);
        EXPECT_TRUE(probes[i].flagSeen);
        EXPECT_EQ(probes[i].callbacksSeen, 7) << "after every callback of the delivery";
    }
    for (size_t i = 4; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(probes[i].runs, 1) << "beyond what the delivery keeps: run at once, never lost";
    }

    AfterSignalProbe outside;
    outside.msync = inner;
    outside.callbacksRun = &callbacksRun;
    Base::Msync::AfterSignal(&AfterSignalProbe::Work, &outside);
    EXPECT_EQ(outside.runs, 1) << "outside a delivery: at once";
    manager->FreeMsync(inner);
    manager->FreeMsync(msync);
}

// A reset drops the callbacks that have not run and gives back the
// references they held, so the object still returns to the pool when its
// holder releases it; a callback that ran keeps nothing.
TEST_F(MsyncFixture, ResetGivesBackTheReferencesOfDroppedCallbacks)
{
    CallbackLog log;
    std::pair<CallbackLog*, uintptr_t> a{&log, 1};
    Base::Msync* msync = manager->AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    const unsigned token = msync->GetToken();
    ASSERT_TRUE(msync->RegisterCallback(&CallbackLog::Run, &a, false, 0));
    msync->RefMsyc();   // a second holder keeps the ran callback listed
    msync->Set();
    ASSERT_EQ(log.calls.size(), 1u);
    msync->Set(msync->GetTarget() - 1);   // below the target again: waits register
    ASSERT_TRUE(msync->RegisterCallback(&CallbackLog::Run, &a, false, 0));
    ASSERT_TRUE(msync->RegisterCallback(&CallbackLog::Run, &a, false, 0));
    EXPECT_EQ(msync->GetRefCount(), 4);
    msync->Reset();
    EXPECT_EQ(msync->GetRefCount(), 2);
    EXPECT_EQ(log.calls.size(), 1u) << "dropped, not run";
    msync->Set();
    EXPECT_EQ(log.calls.size(), 1u);
    msync->DeRefMsync();
    manager->FreeMsync(msync);
    EXPECT_TRUE(manager->IsPoolObjectFree(token));

    // The callbacks' references may be all that keeps it: the reset then
    // sends it back to the pool.
    msync = manager->AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    ASSERT_TRUE(msync->RegisterCallback(&CallbackLog::Run, &a, false, 0));
    manager->FreeMsync(msync);
    EXPECT_FALSE(manager->IsPoolObjectFree(msync->GetToken()));
    msync->Reset();
    EXPECT_TRUE(manager->IsPoolObjectFree(msync->GetToken()));
}

// A callback taken back never runs and gives back its reference; the
// others keep their order, and one registered after the last was taken
// back still runs (the list's tail moved with it).  One that ran, or that
// was never listed, cannot be taken back.
TEST_F(MsyncFixture, TakenBackCallbackNeverRunsAndGivesBackItsReference)
{
    CallbackLog log;
    std::pair<CallbackLog*, uintptr_t> a{&log, 1};
    std::pair<CallbackLog*, uintptr_t> b{&log, 2};
    std::pair<CallbackLog*, uintptr_t> c{&log, 3};
    Base::Msync* msync = manager->AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    // Three records: two inline, one from the host allocator.
    ASSERT_TRUE(msync->RegisterCallback(&CallbackLog::Run, &a, false, 0));
    ASSERT_TRUE(msync->RegisterCallback(&CallbackLog::Run, &b, false, 0));
    ASSERT_TRUE(msync->RegisterCallback(&CallbackLog::Run, &a, false, 0));
    EXPECT_EQ(msync->GetRefCount(), 4);
    EXPECT_TRUE(msync->UnregisterCallback(&CallbackLog::Run, &a)) << "the head";
    EXPECT_EQ(msync->GetRefCount(), 3);
    EXPECT_TRUE(msync->UnregisterCallback(&CallbackLog::Run, &a)) << "the tail";
    EXPECT_FALSE(msync->UnregisterCallback(&CallbackLog::Run, &a)) << "none left";
    EXPECT_FALSE(msync->UnregisterCallback(&CallbackLog::Run, &c)) << "never listed";
    EXPECT_EQ(msync->GetRefCount(), 2);
    ASSERT_TRUE(msync->RegisterCallback(&CallbackLog::Run, &c, false, 0));
    msync->Set();
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0].first, 2u);
    EXPECT_EQ(log.calls[1].first, 3u);
    EXPECT_EQ(msync->GetRefCount(), 1);
    EXPECT_FALSE(msync->UnregisterCallback(&CallbackLog::Run, &c)) << "it ran";
    manager->FreeMsync(msync);
}

TEST_F(MsyncFixture, LongBacktraceIsCutWithALogLine)
{
    Base::Msync* msync = manager->AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    const std::string fits(255, 'a');
    ::testing::internal::CaptureStderr();
    msync->SetBacktrace(fits.c_str());
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("backtrace")));
    EXPECT_EQ(std::string(msync->GetBacktrace()), fits);

    const std::string longer = std::string(255, 'b') + "cdef";
    ::testing::internal::CaptureStderr();
    msync->SetBacktrace(longer.c_str());
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("Msync " + std::to_string(msync->GetToken()) +
                          " backtrace of 259 characters cut to its first 255."));
    EXPECT_EQ(std::string(msync->GetBacktrace()), longer.substr(0, 255));

    msync->SetBacktrace(nullptr);
    EXPECT_STREQ(msync->GetBacktrace(), "");
    manager->FreeMsync(msync);
}

TEST_F(MsyncFixture, OnceCallbackIsAddedWhenTheCallbacksPresentHaveRun)
{
    CallbackLog log;
    std::pair<CallbackLog*, uintptr_t> a{&log, 1};
    std::pair<CallbackLog*, uintptr_t> b{&log, 2};
    Base::Msync* msync = manager->AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    uint64_t target = msync->GetTarget();
    // A second holder keeps the delivered callback on the list.
    msync->RefMsyc();
    ASSERT_TRUE(msync->RegisterCallback(&CallbackLog::Run, &a, false, 0));
    msync->Set(target);
    ASSERT_EQ(log.calls.size(), 1u);
    // Signalled, but the word went back below the target: a new wait is
    // registered, and it must run at the next delivery.
    msync->Set(target - 1);
    ASSERT_TRUE(msync->RegisterCallback(&CallbackLog::Run, &b, true, 0));
    msync->Set(target);
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[1].first, 2u);
    EXPECT_EQ(msync->GetRefCount(), 2);
    msync->DeRefMsync();
    manager->FreeMsync(msync);
}

TEST_F(MsyncFixture, WaitResults)
{
    Base::Msync* msync = manager->AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    EXPECT_EQ(msync->Wait(0), Base::MSYNC_WAIT_TIMEOUT);
    EXPECT_EQ(msync->Wait(1000000), Base::MSYNC_WAIT_TIMEOUT);
    // Signalled on the CPU side before the wait (the word not written): that
    // is a completion, never a time-out.
    msync->SyncNotifyAll();
    EXPECT_EQ(msync->Wait(0), Base::MSYNC_WAIT_SUCCESS);
    EXPECT_EQ(msync->Wait(1000000), Base::MSYNC_WAIT_SUCCESS);
    msync->Set();
    EXPECT_EQ(msync->Wait(Base::MSYNC_WAIT_FOREVER), Base::MSYNC_WAIT_SUCCESS);
    EXPECT_EQ(msync->WaitFd(0), Base::MSYNC_WAIT_FAILURE);   // no fence
    manager->FreeMsync(msync);
}

// Set and reset raise and lower the flag without a lock; a thread that
// sleeps on the flag must still be woken by every set, whether it arrives
// before the sleeper looks, while it looks or once it sleeps.  A lost
// wake-up shows as a time-out of the long wait.
TEST_F(MsyncFixture, EverySetWakesTheThreadsWaitingOnIt)
{
    Base::Msync* msync = manager->AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    constexpr int kRounds = 300;
    constexpr int kWaiters = 2;
    std::atomic<int> round{0};
    std::atomic<int> arrived{0};
    std::atomic<int> timeouts{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w) {
        waiters.emplace_back([&, w] {
            for (int r = 1; r <= kRounds; ++r) {
                while (round.load() < r) {
                    std::this_thread::yield();
                }
                // One waits without a bound, the other with one.
                const uint64_t limit = w == 0 ? Base::MSYNC_WAIT_FOREVER : 20000000000ULL;
                if (msync->Wait(limit) != Base::MSYNC_WAIT_SUCCESS) {
                    timeouts.fetch_add(1);
                }
                arrived.fetch_add(1);
            }
        });
    }
    for (int r = 1; r <= kRounds; ++r) {
        ASSERT_TRUE(msync->Reset());
        ASSERT_FALSE(msync->SyncSignaled());
        round.store(r);
        ASSERT_TRUE(msync->Set());
        // A waiter that missed its wake-up is counted and woken again, so
        // that the test fails instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (arrived.load() < r * kWaiters) {
            if (std::chrono::steady_clock::now() > deadline) {
                timeouts.fetch_add(1);
                msync->SyncNotifyAll();
            }
            std::this_thread::yield();
        }
    }
    for (std::thread& t : waiters) {
        t.join();
    }
    EXPECT_EQ(timeouts.load(), 0);
    manager->FreeMsync(msync);
}

TEST_F(MsyncFixture, FenceCommandsAndRecords)
{
    Base::Msync* msync = manager->AllocMsync(0, 0);
    Base::Msync* other = manager->AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    ASSERT_NE(other, nullptr);

    int fd = msync->TriggerFence(nullptr, true);
    ASSERT_GT(fd, 2);
    Kmd::FenceTrigger sent;
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_FENCE_TRIGGER, &sent, sizeof(sent)));
    EXPECT_EQ(sent.semAddress, msync->GetSemAddress());
    EXPECT_EQ(sent.target, msync->GetTarget());
    EXPECT_EQ(sent.otherToken, msync->GetToken());
    EXPECT_EQ(sent.token, 0xFFFFFFFFu);
    EXPECT_EQ(sent.flag, 1u);
    for (uint8_t padding : sent.zero) {
        EXPECT_EQ(padding, 0u);
    }
    EXPECT_EQ(msync->TriggerFence(nullptr, true), fd);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_FENCE_TRIGGER), 1u);
    EXPECT_EQ(msync->GetRefCount(), 2);   // the open fence holds one

    Base::Msync* chained = manager->AllocMsync(0, 0);
    ASSERT_NE(chained, nullptr);
    int chainedFd = chained->TriggerFence(other, false);
    ASSERT_GT(chainedFd, 2);
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_FENCE_TRIGGER_CHAINED, &sent, sizeof(sent)));
    EXPECT_EQ(sent.semAddress, other->GetSemAddress());
    EXPECT_EQ(sent.otherToken, other->GetToken());
    EXPECT_EQ(sent.token, chained->GetToken());
    EXPECT_EQ(chained->GetLinked(), other);
    EXPECT_EQ(other->GetRefCount(), 2);

    EXPECT_EQ(msync->WaitFence(0), Base::MSYNC_WAIT_BAD_ARGUMENT);
    EXPECT_EQ(msync->WaitFence(fd), Base::MSYNC_WAIT_BAD_ARGUMENT);   // already has one

    // The delivery drops the fence's reference once, however often it runs.
    msync->Set();
    msync->DoCallback();
    msync->DoCallback();
    EXPECT_EQ(msync->GetRefCount(), 1);
    KmdModelPump();
    EXPECT_EQ(msync->WaitFd(1000), Base::MSYNC_WAIT_SUCCESS);   // the model fired the sync file

    ASSERT_EQ(other->SetHoldEnToken(Base::PROTECT_FLAG_ENABLE), 0u);
    Kmd::TokenProtect protect;
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_TOKEN_PROTECT, &protect, sizeof(protect)));
    EXPECT_EQ(protect.token, other->GetToken());
    EXPECT_EQ(protect.flag, 1u);
    ASSERT_EQ(other->SetTopNotify(), 0u);
    KmdModelFailCommand(Kmd::CMD_TOP_NOTIFY, 1, EIO);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(other->SetTopNotify(), 1u);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("SetTopNotify set top notify error=1."));

    msync->CloseFd();
    chained->CloseFd();
    manager->FreeMsync(msync);
    chained->DoCallback();         // its fence's reference goes with the delivery
    manager->FreeMsync(chained);   // and the last one releases the link on other
    EXPECT_EQ(other->GetRefCount(), 1);
    manager->FreeMsync(other);
}

TEST_F(MsyncFixture, ImportedSyncFileSetsTheWordWhenReadable)
{
    Base::Msync* msync = manager->AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    int sync = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(sync, 0);
    ASSERT_EQ(msync->WaitFence(sync), Base::MSYNC_WAIT_SUCCESS);
    Kmd::FenceWait sent;
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_FENCE_WAIT, &sent, sizeof(sent)));
    EXPECT_EQ(sent.semAddress, msync->GetSemAddress());
    EXPECT_EQ(sent.target, msync->GetTarget());
    EXPECT_EQ(sent.token, msync->GetToken());
    EXPECT_EQ(sent.syncFd, sync);
    EXPECT_FALSE(msync->IsSet());
    uint64_t one = 1;
    ASSERT_EQ(write(sync, &one, sizeof(one)), 8);
    KmdModelPump();
    EXPECT_TRUE(msync->IsSet());
    msync->DoCallback();
    EXPECT_EQ(msync->GetRefCount(), 1);
    msync->CloseFd();
    manager->FreeMsync(msync);

    Base::Msync* failing = manager->AllocMsync(0, 0);
    KmdModelFailCommand(Kmd::CMD_FENCE_WAIT, 1, EIO);
    int sync2 = eventfd(0, EFD_CLOEXEC);
    EXPECT_EQ(failing->WaitFence(sync2), Base::MSYNC_WAIT_FAILURE);
    EXPECT_EQ(failing->GetFenceFd(), -1);
    EXPECT_EQ(failing->GetRefCount(), 1);
    close(sync2);
    manager->FreeMsync(failing);
}

// An imported sync file that becomes readable releases its object on its
// own: no further call into the model is needed, as with a real kernel.
TEST_F(MsyncFixture, ImportedSyncFileReleasesTheObjectWithoutAnotherCall)
{
    Base::Msync* msync = manager->AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    int sync = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(sync, 0);
    ASSERT_EQ(msync->WaitFence(sync), Base::MSYNC_WAIT_SUCCESS);
    EXPECT_FALSE(msync->IsSet());
    uint64_t one = 1;
    ASSERT_EQ(write(sync, &one, sizeof(one)), 8);
    for (int i = 0; i < 2000 && !msync->IsSet(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(msync->IsSet());
    msync->DoCallback();
    msync->CloseFd();
    manager->FreeMsync(msync);
}

TEST_F(MsyncFixture, HostWaitSleepsInPpollUntilTheModelSignals)
{
    Base::Msync* msync = manager->AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    ASSERT_GT(msync->TriggerFence(nullptr, false), 2);
    std::atomic<pid_t> waiter{0};
    std::atomic<uint32_t> result{99};
    std::thread th([&] {
        waiter = static_cast<pid_t>(syscall(SYS_gettid));
        result = msync->Wait(Base::MSYNC_WAIT_FOREVER);
    });
    // Wait until the thread sits in ppoll, asleep.
    bool sleeping = false;
    for (int i = 0; i < 500 && !sleeping; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pid_t tid = waiter.load();
        sleeping = tid != 0 && TestSupport::ThreadSyscall(tid) == SYS_ppoll && TestSupport::ThreadState(tid) == 'S';
    }
    EXPECT_TRUE(sleeping);
    EXPECT_EQ(result.load(), 99u);
    ASSERT_TRUE(KmdModelSignal(msync->GetSemAddress(), msync->GetTarget(), 0));
    th.join();
    EXPECT_EQ(result.load(), Base::MSYNC_WAIT_SUCCESS);
    EXPECT_TRUE(msync->IsSet());
    msync->DoCallback();
    msync->CloseFd();
    manager->FreeMsync(msync);
}

TEST_F(KernelFixture, UnmappableSemaphoreAreaFailsTheManager)
{
    Base::MsyncManager manager(device, memorySlot);
    KmdModelFailMmap(1);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(manager.Init());
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Alloc memory mmap FAIL. err = 0"));
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_SEM_AREA_DESTROY), 1u);   // given back
    EXPECT_EQ(manager.AllocMsync(0, 0), nullptr);
    manager.Destroy();
}

// The free-word and token stacks start full without writing their arrays.
// Against a plain stack: fills, pops into the unwritten part, pushes of the
// value an entry started with and of other values, in a long mixed run.
TEST(MsyncParts, FreshStackBehavesAsAPlainStack)
{
    constexpr uint32_t kSize = 256;
    Base::FreshStack<uint64_t, kSize> stack;
    std::vector<uint64_t> plain;
    std::mt19937 random(7);
    auto refill = [&](uint32_t count) {
        stack.Fill(count, 0x1000, 32);
        plain.clear();
        for (uint32_t i = 0; i < count; ++i) {
            plain.push_back(0x1000 + 32ULL * i);
        }
    };
    refill(kSize);
    for (int step = 0; step < 20000; ++step) {
        SCOPED_TRACE(step);
        uint32_t what = random() % 16;
        if (what == 0) {
            refill(random() % (kSize + 1));
        } else if (what < 8) {
            uint64_t got = 0;
            ASSERT_EQ(stack.Pop(got), !plain.empty());
            if (!plain.empty()) {
                ASSERT_EQ(got, plain.back());
                plain.pop_back();
            }
        } else {
            // Mostly the value the next entry started with, so that the
            // unwritten part grows back; sometimes any value.
            uint64_t value = what < 13 ? 0x1000 + 32ULL * plain.size() : 0x1000 + 32ULL * (random() % kSize);
            ASSERT_EQ(stack.Push(value), plain.size() < kSize);
            if (plain.size() < kSize) {
                plain.push_back(value);
            }
        }
        ASSERT_EQ(stack.Size(), plain.size());
    }
}

TEST(MsyncParts, TokensIdsAndRecoveryTable)
{
    Base::MsyncToken tokens;
    ASSERT_TRUE(tokens.Init());
    EXPECT_FALSE(tokens.Init());
    unsigned token = 0;
    ASSERT_TRUE(tokens.AllocToken(token));
    EXPECT_EQ(token, 4095u);
    tokens.FreeToken(0);
    tokens.FreeToken(4096);
    tokens.FreeToken(token);
    ASSERT_TRUE(tokens.AllocToken(token));
    EXPECT_EQ(token, 4095u);

    Base::EntryIdMap ids;
    EXPECT_EQ(ids.FreeIdCount(), 4093);
    unsigned id = 0;
    ASSERT_TRUE(ids.FfsAndClrBit(0, id));
    EXPECT_EQ(id, 1u);   // 0 is reserved
    ids.PutEntryId(12);  // reserved: ignored
    ids.PutEntryId(5000);
    EXPECT_EQ(ids.FreeIdCount(), 4092);
    ids.PutEntryId(1);
    EXPECT_EQ(ids.FreeIdCount(), 4093);
    ASSERT_TRUE(ids.GetNextSetBit(id));
    EXPECT_EQ(id, 1u);

    Base::BaseDevice* none = nullptr;
    Base::BaseMemory* noMemory = nullptr;
    Base::MsyncManager manager(none, noMemory);
    EXPECT_EQ(manager.AllocMsync(0, 0), nullptr);   // no device
    EXPECT_FALSE(manager.GetMsyncsErrorClear(3));
    manager.SetMsyncsErrorClear(3, true);
    EXPECT_TRUE(manager.GetMsyncsErrorClear(3));

    static std::vector<void*> recovered;
    recovered.clear();
    auto proc = +[](void* queue) { recovered.push_back(queue); };
    int queues[10];
    manager.RegisterExceptionRecoveryProc(reinterpret_cast<void*>(proc), &queues[0]);
    manager.RegisterExceptionRecoveryProc(reinterpret_cast<void*>(proc), &queues[0]);
    for (int i = 1; i < 10; ++i) {
        manager.RegisterExceptionRecoveryProc(reinterpret_cast<void*>(proc), &queues[i]);
    }
    manager.UnregisterExceptionRecoveryProc(&queues[3]);
    EXPECT_TRUE(Base::MsyncManager::MsyncDoErrFlow(&manager));
    std::vector<void*> expected = {&queues[0], &queues[1], &queues[2], &queues[4], &queues[5], &queues[6],
                                   &queues[7]};
    EXPECT_EQ(recovered, expected);
}

// The completion queue and thread of a context, over the manager.
class CompletionFixture : public MsyncFixture {
protected:
    void SetUp() override
    {
        MsyncFixture::SetUp();
        creator = new Base::SoftQCreate(device, memorySlot);
        completion = creator->NewSoftQ(Kmd::SOFTQ_DIR_TO_DRIVER, 12, 4096, &Base::MsyncManager::MsyncDoCallBack,
                                       manager, Base::SOFTQ_READ_MODE_DEVICE);
        ASSERT_NE(completion, nullptr);
        ASSERT_TRUE(creator->IsHandlerRunning());
    }
    void TearDown() override
    {
        if (creator != nullptr) {
            creator->FreeSoftQ(completion);
            delete creator;
        }
        MsyncFixture::TearDown();
    }
    Base::SoftQCreate* creator = nullptr;
    Base::SoftQ* completion = nullptr;
};

TEST_F(CompletionFixture, RecordRunsCallbacksOnTheCompletionThread)
{
    CallbackLog log;
    std::pair<CallbackLog*, uintptr_t> a{&log, 1};
    std::pair<CallbackLog*, uintptr_t> b{&log, 2};
    Base::Msync* msync = manager->AllocMsync(0, 0);
    ASSERT_NE(msync, nullptr);
    ASSERT_TRUE(msync->RegisterCallback(&CallbackLog::Run, &a, false, 0));
    ASSERT_TRUE(msync->RegisterCallback(&CallbackLog::Run, &b, false, 0));
    ASSERT_TRUE(KmdModelSignal(msync->GetSemAddress(), msync->GetTarget(), msync->GetToken()));
    ASSERT_TRUE(log.WaitFor(2));
    pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    EXPECT_EQ(log.calls[0].first, 1u);
    EXPECT_EQ(log.calls[1].first, 2u);
    EXPECT_NE(log.calls[0].second, self);
    EXPECT_EQ(log.calls[0].second, log.calls[1].second);
    EXPECT_EQ(msync->Wait(Base::MSYNC_WAIT_FOREVER), Base::MSYNC_WAIT_SUCCESS);
    manager->FreeMsync(msync);

    // Records for free tokens or tokens out of range are dropped.
    Kmd::CompletionRecord freeToken = {1, 77, 0};
    Kmd::CompletionRecord outOfRange = {4, 0xFFFFFFFF, 0};
    EXPECT_FALSE(Base::MsyncManager::MsyncDoCallBack(manager, &freeToken));
    EXPECT_FALSE(Base::MsyncManager::MsyncDoCallBack(manager, &outOfRange));
}

TEST_F(CompletionFixture, OneReadDeliversEveryRecord)
{
    // A queue of its own, read by hand, so that the three records arrive in
    // one read.
    Base::SoftQ queue(device, memorySlot);
    ASSERT_TRUE(queue.Init(Kmd::SOFTQ_DIR_TO_DRIVER, 12, 64, Base::SOFTQ_READ_MODE_DEVICE));
    static std::vector<uint32_t> tokens;
    tokens.clear();
    auto collect = +[](void*, void* record) {
        tokens.push_back(static_cast<Kmd::CompletionRecord*>(record)->token);
        return true;
    };
    ASSERT_TRUE(queue.RegisterCallback(collect, nullptr));
    EXPECT_FALSE(Base::SoftQ(device, memorySlot).RegisterCallback(nullptr, nullptr));
    // Stop the context's thread from taking the records first.
    creator->FreeSoftQ(completion);
    completion = nullptr;
    EXPECT_FALSE(creator->IsHandlerRunning());
    for (uint32_t token : {5u, 6u, 7u}) {
        ASSERT_TRUE(KmdModelPostRecord(device->GetFd(), 1, token));
    }
    queue.DoCallBack();
    EXPECT_EQ(tokens, (std::vector<uint32_t>{5, 6, 7}));
    queue.Term();
}

TEST_F(CompletionFixture, DeviceLostRecordSetsWaitersAndFlagsQueues)
{
    CallbackLog log;
    std::pair<CallbackLog*, uintptr_t> a{&log, 1};
    Base::Msync* waiting = manager->AllocMsync(Base::MSYNC_FLAG_CHECK, 0);
    Base::Msync* alsoWaiting = manager->AllocMsync(0, 0);
    ASSERT_NE(waiting, nullptr);
    ASSERT_NE(alsoWaiting, nullptr);
    ASSERT_TRUE(waiting->RegisterCallback(&CallbackLog::Run, &a, false, 0));
    manager->SetMsyncsErrorClear(4, false);
    manager->SetMsyncsErrorClear(9, false);
    static std::atomic<int> recoveries{0};
    recoveries = 0;
    int queue = 0;
    manager->RegisterExceptionRecoveryProc(reinterpret_cast<void*>(+[](void*) { ++recoveries; }), &queue);

    std::atomic<uint32_t> result{99};
    std::thread waiter([&] { result = alsoWaiting->Wait(Base::MSYNC_WAIT_FOREVER); });
    ASSERT_TRUE(KmdModelPostRecord(device->GetFd(), Kmd::COMPLETION_KIND_DEVICE_ERROR, 0xFFFFFFFFu));
    waiter.join();
    EXPECT_EQ(result.load(), Base::MSYNC_WAIT_SUCCESS);
    ASSERT_TRUE(log.WaitFor(1));
    EXPECT_TRUE(waiting->IsSet());
    EXPECT_TRUE(alsoWaiting->IsSet());
    for (int i = 0; i < 500 && recoveries.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(recoveries.load(), 1);
    EXPECT_TRUE(manager->GetMsyncsErrorClear(4));
    EXPECT_TRUE(manager->GetMsyncsErrorClear(9));
    manager->FreeMsync(waiting);
    manager->FreeMsync(alsoWaiting);
}

TEST_F(CompletionFixture, FreeingTheLastQueueStopsTheThreadInOrder)
{
    // A work queue is not in the table: freeing it leaves the thread alone.
    Base::SoftQ* work = creator->NewSoftQ(Kmd::SOFTQ_DIR_TO_KERNEL, 552, 512, Base::SOFTQ_READ_MODE_ENTRIES);
    ASSERT_NE(work, nullptr);
    creator->FreeSoftQ(work);
    EXPECT_TRUE(creator->IsHandlerRunning());
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_HANDLER_CONTROL), 0u);

    creator->FreeSoftQ(completion);
    completion = nullptr;
    EXPECT_FALSE(creator->IsHandlerRunning());
    EXPECT_FALSE(creator->IsHandlerJoinable());
    uint32_t cmd = 0;
    uint32_t value = 0;
    ASSERT_TRUE(kmdLog.Recent(0, &cmd, &value));
    EXPECT_EQ(cmd, Kmd::CMD_HANDLER_CONTROL);
    EXPECT_EQ(value, Kmd::HANDLER_JOINED);
    ASSERT_TRUE(kmdLog.Recent(1, &cmd, &value));
    EXPECT_EQ(cmd, Kmd::CMD_HANDLER_CONTROL);
    EXPECT_EQ(value, Kmd::HANDLER_WAKE);
}

TEST_F(KernelFixture, WorkQueueFillsToOneBelowItsCountAndCallbacksNeedDirectionTwo)
{
    Base::SoftQCreate creator(device, memorySlot);
    Base::SoftQ* work = creator.NewSoftQ(Kmd::SOFTQ_DIR_TO_KERNEL, 552, 512, Base::SOFTQ_READ_MODE_ENTRIES);
    ASSERT_NE(work, nullptr);
    int taken = 0;
    while (work->AllocEntry() != nullptr) {
        ++taken;
    }
    EXPECT_EQ(taken, 511);
    EXPECT_TRUE(work->Flush(false));
    work->RecoverSqError();
    EXPECT_NE(work->AllocEntry(), nullptr);
    creator.FreeSoftQ(work);

    auto callback = +[](void*, void*) { return true; };
    EXPECT_EQ(creator.NewSoftQ(Kmd::SOFTQ_DIR_TO_KERNEL, 552, 512, callback, nullptr, 0), nullptr);
    EXPECT_FALSE(creator.IsHandlerRunning());

    KmdModelFailCommand(Kmd::CMD_SOFTQ_CREATE, 1, EIO);
    EXPECT_EQ(creator.NewSoftQ(Kmd::SOFTQ_DIR_TO_DRIVER, 12, 4096, callback, nullptr, 1), nullptr);
    KmdModelFailMmap(1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(creator.NewSoftQ(Kmd::SOFTQ_DIR_TO_DRIVER, 12, 4096, callback, nullptr, 1), nullptr);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Alloc ctrl_addr mmap FAIL."));
    EXPECT_FALSE(creator.IsHandlerRunning());
}

TEST_F(KernelFixture, QueueWithAnIdBeyondTheTableLeavesNoThreadBehind)
{
    Base::SoftQCreate creator(device, memorySlot);
    std::vector<Base::SoftQ*> work;
    for (int i = 0; i < 8; ++i) {
        work.push_back(creator.NewSoftQ(Kmd::SOFTQ_DIR_TO_KERNEL, 552, 512, Base::SOFTQ_READ_MODE_ENTRIES));
        ASSERT_NE(work.back(), nullptr);
    }
    // Ids 0-7 are taken: the completion queue gets 8 and is refused, and the
    // thread started for it is stopped again as for the last queue.
    auto callback = +[](void*, void*) { return true; };
    EXPECT_EQ(creator.NewSoftQ(Kmd::SOFTQ_DIR_TO_DRIVER, 12, 4096, callback, nullptr, 1), nullptr);
    EXPECT_FALSE(creator.IsHandlerRunning());
    EXPECT_FALSE(creator.IsHandlerJoinable());
    uint32_t cmd = 0;
    uint32_t value = 0;
    ASSERT_TRUE(kmdLog.Recent(0, &cmd, &value));
    EXPECT_EQ(cmd, Kmd::CMD_HANDLER_CONTROL);
    EXPECT_EQ(value, Kmd::HANDLER_JOINED);
    for (Base::SoftQ* queue : work) {
        creator.FreeSoftQ(queue);
    }
    // Unmapped queues give their ids back.
    Base::SoftQ* completion = creator.NewSoftQ(Kmd::SOFTQ_DIR_TO_DRIVER, 12, 4096, callback, nullptr, 1);
    ASSERT_NE(completion, nullptr);
    EXPECT_LT(completion->GetId(), 8u);
    EXPECT_TRUE(creator.IsHandlerRunning());
    creator.FreeSoftQ(completion);
    EXPECT_FALSE(creator.IsHandlerRunning());
}

TEST_F(KernelFixture, ResubmitTableRunsForRegisteredQueues)
{
    Base::SoftQCreate creator(device, memorySlot);
    static std::vector<void*> seen;
    seen.clear();
    auto proc = reinterpret_cast<void*>(+[](void* queue, bool) { seen.push_back(queue); });
    int q[9];
    for (int i = 0; i < 9; ++i) {
        creator.RegisterResubmitInfo(proc, &q[i]);
    }
    creator.RegisterResubmitInfo(proc, &q[0]);
    creator.UnregisterResubmitInfo(&q[1]);
    creator.BaseTryResubmit();
    EXPECT_EQ(seen, (std::vector<void*>{&q[0], &q[2], &q[3], &q[4], &q[5], &q[6], &q[7]}));
}

}  // namespace
