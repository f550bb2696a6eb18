#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "umd/mmngr/memory_hoard.h"
#include "umd/mmngr/memory_region_context.h"
#include "umd/mmngr/tests/mmngr_test_device.h"
#include "umd/mmngr/tests/purge_records.h"

using namespace Mmngr;

// Threads take regions of a few sizes from the host context, hold some of
// them for a while and put them back, while a consumer runs release passes
// (keeping the last record and not), refresh passes and the policy, as the
// purge thread would.  A region handed to two holders at once, or released
// under its holder, shows as a stamp overwritten in its memory (or, under
// the sanitizers, as a use of a freed record); afterwards every hoarded
// region still has its record and the totals come back to zero.
TEST(HoardChurn, RegionsMoveWhilePassesReleaseThem)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    ctx.ReleaseMemoryRegion(ctx.AcquireMemRegion(0, 0, 0, 4096));
    ctx.TermPurgeThread();
    MemoryRegionPurge& purge = ctx.GetPurge();

    constexpr int kThreads = 6;
    constexpr int kRounds = 3000;
    const uint64_t sizes[] = {4096, 8192, 12288, 65536, 102400};
    std::atomic<int> running{kThreads};
    std::atomic<uint64_t> clobbered{0};
    std::atomic<uint64_t> failed{0};

    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t + 1));
            std::vector<std::pair<MemoryRegion*, uint64_t>> held;
            for (int i = 0; i < kRounds; ++i) {
                uint64_t size = sizes[rng() % 5];
                MemoryRegion* r = ctx.AcquireMemRegion(0, 0, 0, size);
                if (r == nullptr) {
                    ++failed;
                    continue;
                }
                uint64_t stamp = (static_cast<uint64_t>(t) << 32) | static_cast<uint64_t>(i);
                auto* words = reinterpret_cast<uint64_t*>(r->baseAddr);
                words[0] = stamp;
                words[r->committedSize / 8 - 1] = stamp;
                if (r->purgeableSize != 0) {
                    ++clobbered;
                }
                held.emplace_back(r, stamp);
                while (!held.empty() && (held.size() > 4 || rng() % 2 == 0)) {
                    size_t k = rng() % held.size();
                    auto [region, mark] = held[k];
                    held[k] = held.back();
                    held.pop_back();
                    auto* w = reinterpret_cast<uint64_t*>(region->baseAddr);
                    if (w[0] != mark || w[region->committedSize / 8 - 1] != mark) {
                        ++clobbered;
                    }
                    ctx.ReleaseMemoryRegion(region);
                }
            }
            for (auto& [region, mark] : held) {
                ctx.ReleaseMemoryRegion(region);
            }
            --running;
        });
    }
    // The one consumer of the purge list.
    uint32_t pass = 0;
    while (running.load() > 0) {
        switch (pass++ % 4) {
        case 0:
            purge.PurgeRegion(64 << 10, false);
            break;
        case 1:
            purge.PurgeRefreshNode();
            break;
        case 2:
            purge.PurgeRegion(16 << 10, true);
            break;
        default:
            purge.PurgeHandlePolicy(pass % 8 == 3);
            break;
        }
    }
    for (std::thread& w : workers) {
        w.join();
    }
    EXPECT_EQ(clobbered.load(), 0u);
    EXPECT_EQ(failed.load(), 0u);

    // Every region is back in the hoard, each with a record the purge can
    // release it through.
    uint64_t hoardedBytes = 0;
    for (uint32_t k = 0; k < HOARD_SIZE_CLASSES; ++k) {
        MemoryRegionHoard::SizeClassArray& array = ctx.GetHoard(0).GetSizeClassArray(k);
        for (uint32_t s = 0; s < 64; ++s) {
            if (array.GetStatus(s) != MemoryRegionHoard::SizeClassArray::SLOT_VALID) {
                continue;
            }
            MemoryRegion* r = ctx.GetSlabs().GetMemoryRegion(array[s]);
            ASSERT_NE(r, nullptr);
            hoardedBytes += r->committedSize;
            EXPECT_TRUE(HasRecord(purge.GetPurgeList(), k, s, array[s])) << "class " << k << " slot " << s;
        }
    }
    EXPECT_EQ(purge.GetPurgeableTotal(), hoardedBytes);
    EXPECT_EQ(purge.GetTotalRegion(), hoardedBytes);

    // Idle passes return all of it through the records alone.
    for (int i = 0; i < 200 && purge.GetTotalRegion() != 0; ++i) {
        purge.PurgeHandlePolicy(false);
    }
    EXPECT_EQ(purge.GetPurgeableTotal(), 0u);
    EXPECT_EQ(purge.GetTotalRegion(), 0u);
    uint32_t live = 0;
    (void)ctx.GetSlabs().GetOneMemoryRegion([&](MemoryRegion*&) {
        ++live;
        return false;
    });
    EXPECT_EQ(live, 0u);
}

namespace {
// One region taken from a host context whose purge thread is stopped, so
// that the test plays the purge itself.
struct HoardedLater {
    HostMemRegionContext ctx{GetHostMemBackend(), 0};
    MemoryRegion* region = nullptr;

    HoardedLater()
    {
        region = ctx.AcquireMemRegion(0, 0, 0, 4096);
        ctx.TermPurgeThread();
    }
};
}  // namespace

// A region's owner finds the record of its region waiting in the slot and
// appends none; a pass that found the region out of its slot a moment
// earlier goes on to drop that record, while the owner of another region,
// which left the slot before and shares the slot's word, notes its own
// record late and takes the word over.  The region in the slot must keep
// its record.
TEST(HoardChurn, ARecordStaysForARegionBackInItsSlotWhenALateRecordTakesItsWord)
{
    HoardedLater f;
    MemoryRegion* r = f.region;
    MemoryRegionHoard& hoard = f.ctx.GetHoard(0);
    MemoryRegionPurge& purge = f.ctx.GetPurge();
    const uint32_t s0 = MemoryRegionHoard::ThreadFirstSlot();
    const HoardInfo info{0, 0, static_cast<int32_t>(s0), static_cast<uint32_t>(r->slabSlot)};
    f.ctx.ReleaseMemoryRegion(r);  // the thread's first slot, one record
    const uint64_t tag = hoard.GetRecordTag(0, s0, info.regionSlot);
    ASSERT_NE(tag, 0u);
    ASSERT_EQ(f.ctx.AcquireMemRegion(0, 0, 0, 4096), r);  // the pass finds it out here
    f.ctx.ReleaseMemoryRegion(r);                         // back: the record waits, none appended
    ASSERT_EQ(purge.GetPurgeList().CountRecords(), 1u);
    // The late note of a region that was in that slot before and shares the
    // word.
    uint64_t lateTag = 0;
    const HoardInfo late{0, 0, static_cast<int32_t>(s0), info.regionSlot + MemoryRegionHoard::RECORD_TAG_WAYS};
    ASSERT_TRUE(hoard.NoteRecord(late, lateTag));
    EXPECT_FALSE(hoard.DropRecord(info, tag));
    // Through the purge's own walks as well: the refresh keeps the record,
    // and a release pass frees the region through it.
    purge.PurgeRefreshNode();
    ASSERT_EQ(purge.GetPurgeList().CountRecords(), 1u);
    purge.PurgeRegion(4096, false);
    EXPECT_EQ(purge.GetPurgeList().CountRecords(), 0u);
    EXPECT_EQ(purge.GetTotalRegion(), 0u);
}

// A release pass meets the slot of its record's region while another
// thread holds that slot busy for a moment, looking at the region for a
// request it does not fit.  The region stays in the hoard, so the pass must
// still release it through its record, not drop the record as if the
// region had been taken.  A device context, whose records carry no tag.
TEST(HoardChurn, ARegionLookedAtByAnotherThreadIsStillReleasedByThePass)
{
    using DevContext = MemoryRegionContext<DevMemBackend, RawMetadata>;
    TestDevice dev;
    DevMemBackend backend{&dev.memory};
    DevContext ctx(&backend, 0);
    MemoryRegion* r = ctx.AcquireMemRegion(0, 0, 0, 4096);
    ASSERT_NE(r, nullptr);
    ctx.TermPurgeThread();
    ctx.ReleaseMemoryRegion(r);
    MemoryRegionPurge& purge = ctx.GetPurge();
    ASSERT_EQ(purge.GetPurgeList().CountRecords(), 1u);
    ASSERT_EQ(purge.GetTotalRegion(), 4096u);

    std::atomic<bool> looking{false};
    std::atomic<bool> done{false};
    std::thread other([&] {
        (void)ctx.GetHoard(0).GetSizeClassArray(0).SearchForValidSlot([&](unsigned int&) {
            looking = true;
            for (int i = 0; i < 200 && !done.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return false;  // not the size it looks for
        });
    });
    while (!looking.load()) {
        std::this_thread::yield();
    }
    std::thread pass([&] {
        purge.PurgeRegion(1 << 20, false);
        done = true;
    });
    pass.join();
    other.join();
    EXPECT_EQ(purge.GetPurgeList().CountRecords(), 0u);
    EXPECT_EQ(purge.GetTotalRegion(), 0u);
    EXPECT_EQ(purge.GetPurgeableTotal(), 0u);
}

// Threads alive at the same time fill and search the size classes from
// groups of their own while there are enough groups, also when threads that
// had groups have ended meanwhile.
TEST(HoardChurn, LiveThreadsStartFromGroupsOfTheirOwn)
{
    using Array = MemoryRegionHoard::SizeClassArray;
    std::set<uint32_t> firstSlots{MemoryRegionHoard::ThreadFirstSlot()};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<uint32_t> slots(Array::GROUPS - 1);
        std::atomic<uint32_t> arrived{0};
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t + 1 < Array::GROUPS; ++t) {
            threads.emplace_back([&, t] {
                slots[t] = MemoryRegionHoard::ThreadFirstSlot();
                ++arrived;
                // All alive at once.
                while (arrived.load() < Array::GROUPS - 1) {
                    std::this_thread::yield();
                }
            });
        }
        for (std::thread& th : threads) {
            th.join();
        }
        std::set<uint32_t> seen(firstSlots);
        for (uint32_t s : slots) {
            EXPECT_EQ(s % Array::GROUP, 0u);
            EXPECT_TRUE(seen.insert(s).second) << "slot " << s << " taken twice";
        }
    }
}
