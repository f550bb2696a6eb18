/*
 * Checks, without a device, how synchronisation requests become 256-bit command-ring entries. Fill
 * functions are run on a bare entry, while Reserve, Set and Wait run against FakeRing, whose slots
 * are then decoded bit by bit. Set and Wait turn a channel mask into sub-channel numbers, and the
 * stage tests at the end cover how such masks are derived from pipeline stages. The last test
 * changes a setting that outlives it and has to put it back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "umd/vulkan/device/sync_manager.h"

namespace {

using Gpu::CqCmdQEntry;

// Bits are numbered through the whole entry from bit 0 of word 0, so bit 32 starts word 1 and a
// 64-bit field at 128 spans words 4 and 5.
uint64_t Bits(const CqCmdQEntry& entry, unsigned bit, unsigned width)
{
    return DescLayout::GetBits(&entry, bit, width);
}

// The set bit numbers of a whole entry, lowest first.
std::vector<unsigned> SetBitsOf(const CqCmdQEntry& entry)
{
    std::vector<unsigned> bits;
    for (unsigned bit = 0; bit < 256; ++bit) {
        // Bit 43, for example, is bit 11 of word 1.
        if (((entry.words[bit / 32] >> (bit % 32)) & 1U) != 0) {
            bits.push_back(bit);
        }
    }
    return bits;
}

// A command ring the reservation loop can be driven through: full for a
// given number of requests, optionally reporting a fault after some polls.
struct FakeRing {
    // Slots are handed out once and never reused, so one ring serves at most eight entries.
    CqCmdQEntry slots[8] = {};
    unsigned used = 0;
    unsigned fullFor = 0;         // requests answered "full" before room appears
    // With -1 no fault ever occurs; with 0 the ring is lost before its first request.
    int faultAfterRequests = -1;  // the fault status turns on after this many requests
    bool dispatchFails = false;
    unsigned requests = 0;
    unsigned dispatches = 0;

    // A fault outranks a full ring, and a request is met in full or not at all: when n entries do
    // not fit, no slot is taken.
    uint32_t GetEntry(CqCmdQEntry** entries, unsigned n)
    {
        ++requests;
        // The count already includes this request, so with a limit of 3 the first three are
        // answered normally and the fourth would report the fault.
        if (faultAfterRequests >= 0 && requests > static_cast<unsigned>(faultAfterRequests)) {
            return Base::TRIQ_GPU_FAULT;
        }
        if (fullFor > 0 || used + n > 8) {
            if (fullFor > 0) {
                --fullFor;
            }
            return Base::TRIQ_FULL;
        }
        for (unsigned i = 0; i < n; ++i) {
            entries[i] = &slots[used++];
        }
        return Base::TRIQ_SUCCESS;
    }
    // Turns true as soon as the limit is reached, one request before GetEntry reports the fault,
    // so a poller that checks it can stop without asking again.
    bool IsLost() const { return faultAfterRequests >= 0 && requests >= static_cast<unsigned>(faultAfterRequests); }
    // Only counts the call. Room appears through fullFor running down, not through dispatching.
    uint32_t Dispatch()
    {
        ++dispatches;
        return dispatchFails ? 1U : 0U;
    }
};

TEST(CqEntryFill, JobChainEntryHoldsAddressAndWordCount)
{
    CqCmdQEntry entry;
    // Starting from all ones exposes any bit the fill leaves unwritten.
    std::memset(&entry, 0xFF, sizeof(entry));
    // Bits above 47 of the address are dropped.
    Gpu::CqCmdQueueFillQEntry(&entry, 0xAB0001'2345'6780UL, 64);
    // The 0xAB sits in bits 48 to 55 and is lost. Of the remaining 0x000123456780, the low 32 bits
    // go to word 0 and the next 16 to word 1.
    EXPECT_EQ(entry.words[0], 0x23456780U);
    EXPECT_EQ(entry.words[1], 0x0001U);
    // The size is passed in bytes and stored in 32-bit words: 64 / 4 = 16.
    EXPECT_EQ(entry.words[2], 16U);
    for (unsigned word = 3; word < 8; ++word) {
        EXPECT_EQ(entry.words[word], 0U) << word;
    }
}

TEST(CqEntryFill, WaitForIdleSetsExactlyTheChannelBits)
{
    struct Case {
        uint32_t mask;
        std::vector<unsigned> bits;
    };
    // Bits 1, 34 and 43 are set whatever the mask. Channels 0x10, 0x8, 0x4, 0x2 and 0x1 add bits
    // 48, 49, 51, 52 and 53; bit 50 stays clear even for the full mask 31.
    const Case cases[] = {
        {31, {1, 34, 43, 48, 49, 51, 52, 53}},
        {0x2, {1, 34, 43, 52}},
        {0x1, {1, 34, 43, 53}},
        {0x10, {1, 34, 43, 48}},
        {0x8 | 0x4, {1, 34, 43, 49, 51}},
        {0x20, {1, 34, 43}},   // the conditional-rendering bit drains nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        CqCmdQEntry entry;
        std::memset(&entry, 0xFF, sizeof(entry));
        Core::CqEntry::FillWfi(&entry, c.mask);
        EXPECT_EQ(SetBitsOf(entry), c.bits);
    }
}

TEST(CqEntryFill, SyncChannelsMapToSubChannels)
{
    // The two lowest channels are swapped: 0x1 is sub-channel 1 and 0x2 is sub-channel 0. From 0x4
    // on, the number equals the bit position.
    const uint32_t expected[][2] = {{0x1, 1}, {0x2, 0}, {0x4, 2}, {0x8, 3}, {0x10, 4}};
    for (const auto& row : expected) {
        SCOPED_TRACE(row[0]);
        // 99 is no sub-channel number, so an output left unwritten fails the comparison.
        uint32_t sub = 99;
        ASSERT_TRUE(Gpu::SubChannelOf(row[0], sub));
        EXPECT_EQ(sub, row[1]);
    }
    uint32_t sub = 0;
    // Exactly one of the five channel bits is accepted: 0x20 has no sub-channel and 0x3 names two.
    EXPECT_FALSE(Gpu::SubChannelOf(0x20, sub));
    EXPECT_FALSE(Gpu::SubChannelOf(0x3, sub));
}

TEST(CqReserve, FullRingIsDispatchedOnceThenPolledUntilRoom)
{
    FakeRing ring;
    // Four requests are refused and the fifth gets slot 0. The single dispatch shows that later
    // polls do not submit again.
    ring.fullFor = 4;
    CqCmdQEntry* entry = nullptr;
    EXPECT_EQ(Core::CqEntry::Reserve(ring, &entry, 1), EC_SUCCESS);
    EXPECT_EQ(entry, &ring.slots[0]);
    EXPECT_EQ(ring.dispatches, 1U);
    EXPECT_EQ(ring.requests, 5U);
}

TEST(CqReserve, FaultsAndFailuresGiveDeviceLostOrFailure)
{
    struct Case {
        const char* name;
        int faultAfterRequests;
        bool dispatchFails;
        uint32_t attempts;
        ErrorCode expected;
        // An upper bound, not an exact count. With three attempts, 4 leaves room for the first
        // request and one per attempt.
        unsigned maxRequests;
    };
    const Case cases[] = {
        // Faulted before the first request: no dispatch.
        {"fault at once", 0, false, 100, EC_DEVICE_LOST, 1},
        // Fault reported while polling ends the wait within one attempt.
        {"fault while polling", 3, false, 100000, EC_DEVICE_LOST, 3},
        {"dispatch fails", -1, true, 100, EC_OUT_OF_HOST_MEMORY, 1},
        {"never frees", -1, false, 3, EC_OUT_OF_HOST_MEMORY, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRing ring;
        // Large enough that room never appears in any case, so each one has to end through a
        // fault, a failed dispatch or the attempt limit.
        ring.fullFor = 1000000;
        ring.faultAfterRequests = c.faultAfterRequests;
        ring.dispatchFails = c.dispatchFails;
        CqCmdQEntry* entry = nullptr;
        EXPECT_EQ(Core::CqEntry::Reserve(ring, &entry, 1, c.attempts), c.expected);
        EXPECT_EQ(entry, nullptr);
        EXPECT_LE(ring.requests, c.maxRequests);
    }
}

TEST(SyncManagerSet, OneChannelWritesOrNotifies)
{
    FakeRing ring;
    // The arguments are channel mask, address, write flag, value, notify flag and token. Address
    // 0x100001000 is split into 0x1000 in word 2 and 1 in the 16 bits from bit 96.
    ASSERT_EQ(Core::SyncManagerInternal::Set(ring, 0x4, 0x1'0000'1000ULL, true, 7, true, 0x4005), 0U);
    const CqCmdQEntry& e = ring.slots[0];
    EXPECT_EQ(Bits(e, 0, 2), 2U);         // command entry
    EXPECT_EQ(Bits(e, 32, 1), 0U);        // OpCode1
    EXPECT_EQ(Bits(e, 33, 10), 3U);       // semaphore set
    EXPECT_EQ(Bits(e, 43, 1), 1U);        // Imm
    EXPECT_EQ(Bits(e, 44, 1), 1U);
    EXPECT_EQ(Bits(e, 45, 3), 2U);        // channel 0x4
    EXPECT_EQ(Bits(e, 48, 3), 1U);        // write
    EXPECT_EQ(Bits(e, 51, 13), 0U);
    EXPECT_EQ(e.words[2], 0x1000U);
    EXPECT_EQ(Bits(e, 96, 16), 1U);
    EXPECT_EQ(Bits(e, 112, 1), 1U);       // notify
    EXPECT_EQ(Bits(e, 113, 1), 0U);
    EXPECT_EQ(Bits(e, 114, 14), 5U);      // token & 0x3FFF
    EXPECT_EQ(Bits(e, 128, 64), 7U);
    EXPECT_EQ(Bits(e, 192, 64), 0U);

    ASSERT_EQ(Core::SyncManagerInternal::Set(ring, 0x1, 0, false, 0, true, 9), 0U);
    EXPECT_EQ(Bits(ring.slots[1], 45, 3), 1U);
    EXPECT_EQ(Bits(ring.slots[1], 48, 3), 0U);   // notify only
}

TEST(SyncManagerSet, MasksWithoutOneChannel)
{
    FakeRing ring;
    // A mask without a usable channel is refused before the ring is asked for a slot, so the
    // request count stays 0.
    EXPECT_EQ(Core::SyncManagerInternal::Set(ring, 0x20, 0x1000, true, 1, false, 0), EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(ring.requests, 0U);
    EXPECT_EQ(Core::SyncManagerInternal::Set(ring, 0, 0x1000, true, 1, false, 0), 0U);
    EXPECT_EQ(ring.used, 0U) << "an empty group writes nothing";
    FakeRing lost;
    lost.faultAfterRequests = 0;
    // An empty mask needs no slot, yet the loss is still reported; success for mask 0 therefore
    // also means the ring was not lost.
    EXPECT_EQ(Core::SyncManagerInternal::Set(lost, 0, 0x1000, true, 1, false, 0), EC_DEVICE_LOST);

    // Two channels plus a notification take four slots: one conditional write per channel, then a
    // wait and a notify-only set. The calls above used no slot, so the group starts at slot 0.
    ASSERT_EQ(Core::SyncManagerInternal::Set(ring, 0x3, 0x2000, true, 5, true, 77), 0U);
    ASSERT_EQ(ring.used, 4U);
    // Highest channel first: 0x2 (sub-channel 0), then 0x1 (sub-channel 1).
    const uint32_t subs[] = {0, 1};
    for (unsigned i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const CqCmdQEntry& e = ring.slots[i];
        EXPECT_EQ(Bits(e, 33, 10), 3U);
        EXPECT_EQ(Bits(e, 44, 1), 1U);
        EXPECT_EQ(Bits(e, 45, 3), subs[i]);
        EXPECT_EQ(Bits(e, 48, 3), 2U);     // conditional group write
        EXPECT_EQ(Bits(e, 51, 13), 1U);    // group size minus one
        EXPECT_EQ(Bits(e, 112, 16), 0U);   // no notify, no token
        EXPECT_EQ(e.words[2], 0x2000U);
        EXPECT_EQ(Bits(e, 128, 64), 5U);
    }
    // The group carries no notification, so the assemble channel sends it
    // once the word is written: a wait for the value, then a notify-only set
    // with the token.
    const CqCmdQEntry& wait = ring.slots[2];
    // Operation 1 is a wait, against 3 for a set. It uses the group's address and value, so the
    // notification cannot overtake the write.
    EXPECT_EQ(Bits(wait, 33, 10), 1U);
    EXPECT_EQ(wait.words[2], 0x2000U);
    EXPECT_EQ(Bits(wait, 128, 64), 5U);
    const CqCmdQEntry& notify = ring.slots[3];
    EXPECT_EQ(Bits(notify, 33, 10), 3U);
    EXPECT_EQ(Bits(notify, 48, 3), 0U);     // notify only, no write
    EXPECT_EQ(Bits(notify, 112, 1), 1U);
    EXPECT_EQ(Bits(notify, 114, 14), 77U);

    // Without a notification the group stands alone.
    FakeRing quiet;
    ASSERT_EQ(Core::SyncManagerInternal::Set(quiet, 0x3, 0x2000, true, 5, false, 0), 0U);
    EXPECT_EQ(quiet.used, 2U);
}

TEST(SyncManagerWait, PerChannelHighestFirstOrOnceForConditionalRendering)
{
    FakeRing ring;
    // Mask 0x23 contains the conditional-rendering bit 0x20, which collapses the wait into one
    // entry that names no sub-channel, although 0x1 and 0x2 are set too.
    ASSERT_EQ(Core::SyncManagerInternal::Wait(ring, 0x23, 0x3000, 4, Gpu::CQ_SEM_OP_TIMELINE), 0U);
    ASSERT_EQ(ring.used, 1U);
    EXPECT_EQ(Bits(ring.slots[0], 33, 10), 1U);
    EXPECT_EQ(Bits(ring.slots[0], 44, 4), 0U);
    EXPECT_EQ(Bits(ring.slots[0], 112, 3), 1U);
    EXPECT_EQ(Bits(ring.slots[0], 128, 64), 4U);

    ASSERT_EQ(Core::SyncManagerInternal::Wait(ring, 0x14, 0x3000, 4, Gpu::CQ_SEM_OP_GE), 0U);
    ASSERT_EQ(ring.used, 3U);
    // The four bits hold an enable flag with the sub-channel number above it: channel 0x10 is
    // sub-channel 4 and gives 9, channel 0x4 is sub-channel 2 and gives 5.
    EXPECT_EQ(Bits(ring.slots[1], 44, 4), 1U | (4U << 1));   // channel 0x10
    EXPECT_EQ(Bits(ring.slots[2], 44, 4), 1U | (2U << 1));   // channel 0x4
    EXPECT_EQ(Bits(ring.slots[2], 112, 3), 0U);

    FakeRing lost;
    lost.faultAfterRequests = 0;
    EXPECT_EQ(Core::SyncManagerInternal::Wait(lost, 0x3, 0, 0, Gpu::CQ_SEM_OP_GE), EC_DEVICE_LOST);
}

TEST(SyncManagerStages, VulkanStageMasks)
{
    struct Case {
        uint64_t stages;
        // The two directions can differ for the same stage: vertex work is waited for on channel
        // 0x2 as a source but holds back channel 0x1 as a destination.
        uint32_t asSource;
        uint32_t asDestination;
    };
    // Combined stages merge their channels, as 0x1000 and 0x80 give 0x8 | 0x2 = 0xA. Conditional
    // rendering (0x40000) adds 0x20 only as a destination, and not where the other stage already
    // yields 0x1F.
    const Case cases[] = {
        {0x1, 0, 0x1F},             // top of pipe
        {0x2000, 0x1F, 0},          // bottom of pipe
        {0x4000, 0, 0},             // host
        {0x4, 0x2, 0x1},            // vertex input
        {0x8, 0x2, 0x1},            // vertex shader
        {0x2, 0x15, 0x15},          // draw indirect
        {0x8000, 0x3, 0x3},         // all graphics
        {0x40000 | 0x800, 0x4, 0x24},
        {0x40000 | 0x10000, 0x1F, 0x1F},
        {0x40000 | 0x1, 0, 0x1F},
        {0x1000 | 0x80, 0xA, 0xA},
        {3ULL << 36, 0x2, 0x1},
        {1ULL << 40, 0x1F, 0x1F},
        {1ULL << 33, 0x8, 0x8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stages);
        EXPECT_EQ(Core::SyncManager::VulkanStageMaskToSyncChannelMask(c.stages, false), c.asSource);
        EXPECT_EQ(Core::SyncManager::VulkanStageMaskToSyncChannelMask(c.stages, true), c.asDestination);
    }
}

TEST(SyncManagerStages, InternalStagesAndAssembleChannel)
{
    // The setting is shared state, so the test fixes it before relying on it instead of assuming a
    // default.
    Core::SyncManager::SetHasWhitelistRenderAssemble(false);
    EXPECT_EQ(Core::SyncManager::CommonStageMaskToSyncChannelMask(0x8, false), 0x8U);
    EXPECT_EQ(Core::SyncManager::CommonStageMaskToSyncChannelMask(0x8, true), 0x3U);
    EXPECT_EQ(Core::SyncManager::CommonStageMaskToSyncChannelMask(0x5, false), 0x5U);
    EXPECT_EQ(Core::SyncManager::GetWsiWaitStage(), 1ULL << 25);
    Core::SyncManager::SetHasWhitelistRenderAssemble(true);
    // With the setting on, 0x8 and 0x4 together become the single channel 0x2, where 0x8 alone
    // gave 0x8 with it off.
    EXPECT_EQ(Core::SyncManager::CommonStageMaskToSyncChannelMask(0x8 | 0x4, false), 0x2U);
    EXPECT_EQ(Core::SyncManager::GetWsiWaitStage(), 0x400ULL);
    // The wait stage and the assemble channel both depend on the setting and have to agree:
    // translating the stage as a destination must give exactly that channel.
    EXPECT_EQ(Core::SyncManager::VulkanStageMaskToSyncChannelMask(Core::SyncManager::GetWsiWaitStage(), true),
              Core::SyncManager::GetAssembleSyncChannel());
    // Restored because the setting would otherwise carry over into tests that run later in the
    // same process.
    Core::SyncManager::SetHasWhitelistRenderAssemble(false);

    const uint32_t constants[] = {Core::SYNC_CHANNEL_MASK_0,  Core::SYNC_CHANNEL_MASK_1,  Core::SYNC_CHANNEL_MASK_2,
                                  Core::SYNC_CHANNEL_MASK_3,  Core::SYNC_CHANNEL_MASK_4,  Core::SYNC_CHANNEL_MASK_5,
                                  Core::SYNC_CHANNEL_MASK_6,  Core::SYNC_CHANNEL_MASK_7,  Core::SYNC_CHANNEL_MASK_8,
                                  Core::SYNC_CHANNEL_MASK_9,  Core::SYNC_CHANNEL_MASK_10, Core::SYNC_CHANNEL_MASK_11,
                                  Core::SYNC_CHANNEL_MASK_12, Core::SYNC_CHANNEL_MASK_13};
    // Matched to the constants by position, so the two lists must keep the same order and length.
    // Several constants share a value, which is why a failure prints the index.
    const uint32_t expected[] = {0x1, 0x2, 0x4, 0x10, 0x4, 0x10, 0x8, 0x1, 0x2, 0x4, 0x8, 0x8, 0x1F, 0};
    for (unsigned i = 0; i < 14; ++i) {
        EXPECT_EQ(constants[i], expected[i]) << i;
    }
    EXPECT_EQ(Core::SyncManager::GetSyncChannelMask(7, 0x10), 0x10U) << "the kind does not change the mask";
    EXPECT_EQ(Core::SyncManager::GetEmptySyncChannelMask(), 0U);
}

}  // namespace
