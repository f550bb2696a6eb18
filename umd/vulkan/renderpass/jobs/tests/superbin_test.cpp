// The recording half of a superbin: the tile size a group may use, the ring
// its frame buffers are strung into and the values every member shares,
// the rendering job pointed at the first, and the JIT blocks of the members
// handed to the head's binning list and the tail's rendering list.
#include <gtest/gtest.h>

#include <vector>

#include "umd/vulkan/cmdlist/tests/pool_fixture.h"
#include "umd/utils/config/mdc.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/renderpass/jobs/superbin.h"
#include "umd/vulkan/resource/format_query.h"

namespace {

using Core::Superbin;

// Widens a descriptor field to 64 bits, so that fields of different widths compare against the
// same kind of expectation.
template <typename L>
uint64_t Get(const void* record)
{
    return DescLayout::Load<L>(record);
}

// Gives each test a command pool from the base fixture and an initialised superbin, and helps
// build frame buffers and predict the links between them.
class SuperbinTest : public PoolFixture {
protected:
    void SetUp() override
    {
        PoolFixture::SetUp();
        ASSERT_EQ(superbin.Init(), EC_SUCCESS);
    }

    // Frame buffers in same-address command memory, as subpasses place
    // them, zeroed.
    std::vector<GpuFbd*> Fbds(uint32_t n)
    {
        std::vector<GpuFbd*> fbds;
        for (uint32_t i = 0; i < n; ++i) {
            // The 64-byte alignment matters to LinkTo, which drops the low six address bits. A
            // failed allocation is reported with EXPECT, since a gtest ASSERT cannot be used in a
            // function that returns a value.
            const uint64_t address = cmd.AllocSameVa(sizeof(GpuFbd), 64, Core::DEV_MEM_TYPE_CMD_SAME_VA);
            EXPECT_NE(address, 0u);
            auto* fbd = reinterpret_cast<GpuFbd*>(address);
            // Fields a test does not set must read as zero, so that a nonzero value afterwards can
            // only come from the superbin.
            memset(fbd, 0, sizeof(GpuFbd));
            fbds.push_back(fbd);
        }
        return fbds;
    }

    // Computes the link expected in a predecessor: the target's low 32 address bits without the
    // lowest six, moved up to bit 9, with the target's render target number from bit 1 and its VRS
    // flag in bit 0. A low address of 0x1040, number 3 and the flag set give 0x41 << 9 | 6 | 1 =
    // 0x8207.
    static uint64_t LinkTo(const GpuFbd* target)
    {
        const uint64_t low = reinterpret_cast<uint64_t>(target) & 0xFFFFFFFFu;
        return (low >> 6) << 9 | Get<DescLayout::Fbd::RtNumber>(target) << 1 |
               Get<DescLayout::Fbd::VrsImageBound>(target);
    }

    // Declared before the superbin, whose initialiser takes its allocator; members are built in
    // this order and destroyed in reverse.
    TestSupport::HostAllocator host;
    Superbin superbin{host.Allocator()};
};

// The expected values fit a budget per slot of 32768 bytes for 1-2 slots, 16384 for 3-4 and 8192
// for 5-8, divided by the bytes of a pixel over all its samples. Three slots of 32 bits on 4
// samples give 16384 / 16 = 1024 pixels. The code is the base-2 logarithm of the pixels minus 6,
// here 4.
TEST_F(SuperbinTest, TheTileSizeFollowsSlotsBitsSamplesAndDepth)
{
    // The depth rows rely on this size: 64 bits on 4 samples take 32 bytes a pixel, and 32768 / 32
    // = 1024 is code 4.
    ASSERT_EQ(Core::FormatQuery::GetBitsPerPixel(VK_FORMAT_D32_SFLOAT_S8_UINT), 64u);
    struct Case {
        uint32_t slots;
        uint32_t bpp;
        uint32_t samples;
        uint32_t depthStencil;
        uint32_t attachmentSize;
        uint32_t tileCode;
    };
    const Case cases[] = {
        {2, 32, 1, 0, 2, 7},                             // 8192 pixels: 128 x 64
        {2, 32, 4, 0, 2, 5},                             // 2048: 64 x 32
        {3, 32, 4, 0, 1, 4},                             // 1024
        {8, 64, 4, 0, 0, 2},                             // 256
        {2, 32, 4, VK_FORMAT_D32_SFLOAT_S8_UINT, 2, 4},  // min(5, 4)
        {4, 32, 4, VK_FORMAT_D32_SFLOAT_S8_UINT, 1, 4},  // depth counts only with 1-2 slots
        {1, 0, 1, 0, 2, 7},                              // no colour: the largest tile
        {2, 128, 4, 0, 2, 3},                            // 512
        {5, 128, 4, 0, 0, 1},                            // 128: 16 x 8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slots << " slots, " << c.bpp << " bits, " << c.samples << " samples, ds "
                                        << c.depthStencil);
        // The attachment index only rises, so without this reset the eight slots of one case would
        // carry over into the smaller cases after it.
        superbin.Cleanup();
        superbin.UpdateOutputAttachmentIndex(c.slots - 1);
        superbin.UpdateOutputAttachmentIndex(0);  // never lowers it
        superbin.ReserveSummary(2, c.samples, c.depthStencil, Superbin::Position(), c.bpp, 7);
        EXPECT_EQ(superbin.GetAttachmentSize(), c.attachmentSize);
        EXPECT_EQ(superbin.GetEffectiveTileSize(), c.tileCode);
        EXPECT_EQ(superbin.GetHeadSubpassIdx(), 7u);
        EXPECT_EQ(superbin.GetAmount(), 2u);
    }
}

// The members start with deliberately different values, so that each expectation shows which
// member a shared value was taken from, or how the members' flags were combined.
TEST_F(SuperbinTest, AThreeMemberGroupBecomesOneRingStartedByTheRenderingJob)
{
    std::vector<GpuFbd*> fbds = Fbds(3);
    const uint64_t maps[] = {0, 0xE00000000ull, 0xE000000F1ull};
    for (uint32_t i = 0; i < 3; ++i) {
        GpuFbdSetRtNumber(fbds[i], GpuFbdRtNumber{i + 1});
        GpuFbdSetOneBinEnable(fbds[i], GpuFbdOneBinEnable{1});
        // Member 1 alone lacks variable rate and member 0 alone lacks depth. The group then loses
        // the first, which every member must have, but keeps depth, which one member is enough to
        // bring.
        GpuFbdSetVrEnable(fbds[i], GpuFbdVrEnable{i == 1 ? 0u : 1u});
        GpuFbdSetNoDepth(fbds[i], GpuFbdNoDepth{i == 0 ? 1u : 0u});
        // Distinct clear values identify their source: 0x3F000001 and 0x41 belong to member 1, the
        // first one with depth, and not to the head.
        GpuFbdSetDepthClearValue(fbds[i], 0x3F000000u + i);
        GpuFbdSetStencilClearValue(fbds[i], 0x40u + i);
    }
    // Only the link from member 1 to member 2 may carry the VRS bit, since a link describes its
    // target and not its holder.
    GpuFbdSetVrsImageBound(fbds[2], GpuFbdVrsImageBound{1});
    // In pixels, both ends included. In 64 x 64 tiles this becomes 64 / 64 = 1 to 255 / 64 = 3
    // across, and 1 to 127 / 64 = 1 down.
    DescLayout::Store<DescLayout::Fbd::BboxMinX>(fbds[0], 64u);
    DescLayout::Store<DescLayout::Fbd::BboxMinY>(fbds[0], 64u);
    DescLayout::Store<DescLayout::Fbd::BboxMaxX>(fbds[0], 255u);
    DescLayout::Store<DescLayout::Fbd::BboxMaxY>(fbds[0], 127u);

    superbin.UpdateOutputAttachmentIndex(2);
    superbin.ReserveSummary(3, 1, VK_FORMAT_D24_UNORM_S8_UINT, Superbin::Position(), 32, 4);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(superbin.ReserveInEachRun(maps[i], fbds[i], nullptr), EC_SUCCESS);
    }
    superbin.SetSubpassDependency(0x2);
    GpuRjd rjd{};
    superbin.WrapUp(nullptr, &rjd);

    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const GpuFbd* f = fbds[i];
        EXPECT_EQ(Get<DescLayout::Fbd::NextFbdPointer>(f), LinkTo(fbds[(i + 1) % 3])) << "0 -> 1 -> 2 -> 0";
        EXPECT_EQ(Get<DescLayout::Fbd::LdAttachmentEnable>(f), 1u);
        EXPECT_EQ(Get<DescLayout::Fbd::SubPassNumber>(f), 2u) << "3 members, stored minus one";
        EXPECT_EQ(Get<DescLayout::Fbd::SubpassDependency>(f), 0x2u);
        EXPECT_EQ(Get<DescLayout::Fbd::AttachmentSize>(f), 1u) << "3 slots";
        EXPECT_EQ(Get<DescLayout::Fbd::InputAttachmentMap>(f), maps[i]);
        EXPECT_EQ(Get<DescLayout::Fbd::DepthInternalFormat>(f),
                  Core::FormatQuery::GetDepthInternalFormat(VK_FORMAT_D24_UNORM_S8_UINT));
        EXPECT_EQ(Get<DescLayout::Fbd::DepthWriteFormat>(f),
                  Core::FormatQuery::GetDepthWriteFormat(VK_FORMAT_D24_UNORM_S8_UINT));
        EXPECT_EQ(Get<DescLayout::Fbd::DepthClearValue>(f), 0x3F000001u) << "the first with depth";
        EXPECT_EQ(Get<DescLayout::Fbd::StencilClearValue>(f), 0x41u);
        EXPECT_EQ(Get<DescLayout::Fbd::OneBinEnable>(f), 1u) << "every member has it";
        EXPECT_EQ(Get<DescLayout::Fbd::VrEnable>(f), 0u) << "member 1 lacks it";
        EXPECT_EQ(Get<DescLayout::Fbd::NoDepth>(f), 0u);
    }
    EXPECT_EQ(Get<DescLayout::Rjd::FbdPtr>(&rjd), reinterpret_cast<uint64_t>(fbds[0]) & 0xFFFFFFFFu);
    EXPECT_EQ(Get<DescLayout::Rjd::RtNumber>(&rjd), 1u);
    // The bounds count tiles of the group's size: 3 slots of 32 bits on one
    // sample take 64 x 64 tiles.
    EXPECT_EQ(Get<DescLayout::Fbd::EffectiveTileSize>(fbds[0]), static_cast<uint64_t>(GPU_FBD_TILE_64X64));
    EXPECT_EQ(Get<DescLayout::Rjd::BoundMinX>(&rjd), 1u);
    EXPECT_EQ(Get<DescLayout::Rjd::BoundMinY>(&rjd), 1u);
    EXPECT_EQ(Get<DescLayout::Rjd::BoundMaxX>(&rjd), 3u);
    EXPECT_EQ(Get<DescLayout::Rjd::BoundMaxY>(&rjd), 1u);

    // Wrapped up: empty for the next group, the head index kept.
    EXPECT_EQ(superbin.GetAmount(), 0u);
    EXPECT_EQ(superbin.GetReservedCount(), 0u);
    // Back to the value of an empty group, one above 7, the largest code the tile size test
    // expects; the attachment size likewise returns from 1 to 2.
    EXPECT_EQ(superbin.GetEffectiveTileSize(), 8u);
    EXPECT_EQ(superbin.GetAttachmentSize(), 2u);
    EXPECT_EQ(superbin.GetHeadSubpassIdx(), 4u);
}

// Member 0 supplies the buffer, member 1 matches it, member 2 stores the other bound and member 3
// has coarse Z off, so each outcome is seen once.
TEST_F(SuperbinTest, MembersShareTheFirstCoarseZBufferOnlyWhenTheyStoreTheSameBound)
{
    std::vector<GpuFbd*> fbds = Fbds(4);
    for (GpuFbd* f : fbds) {
        GpuFbdSetCzEnable(f, GpuFbdCzEnable{1});
        GpuFbdSetDzEnable(f, GpuFbdDzEnable{1});
        GpuFbdSetCzWriteAddress(f, reinterpret_cast<uint64_t>(f) + 0x1000);
        GpuFbdSetCzWriteRowStride(f, 16);
        GpuFbdSetCzWriteSurfaceStride(f, 256);
    }
    GpuFbdSetCzStoreZminAsMajor(fbds[2], GpuFbdCzStoreZminAsMajor{1});
    GpuFbdSetCzEnable(fbds[3], GpuFbdCzEnable{0});
    superbin.ReserveSummary(4, 1, 0, Superbin::Position(), 32, 0);
    for (GpuFbd* f : fbds) {
        ASSERT_EQ(superbin.ReserveInEachRun(0, f, nullptr), EC_SUCCESS);
    }
    // Taken from the address set above, before WrapUp rewrites the members.
    const uint64_t firstCz = reinterpret_cast<uint64_t>(fbds[0]) + 0x1000;
    superbin.WrapUp(nullptr, nullptr);
    EXPECT_EQ(GpuFbdGetCzWriteAddress(fbds[1]), firstCz);
    EXPECT_EQ(GpuFbdGetCzEnable(fbds[1]), 1u);
    EXPECT_EQ(GpuFbdGetCzEnable(fbds[2]), 0u) << "the other bound";
    // A member that cannot share is stripped of address, stride and both enables, while member 3,
    // which never had coarse Z on, keeps its address as it was.
    EXPECT_EQ(GpuFbdGetCzWriteAddress(fbds[2]), 0u);
    EXPECT_EQ(GpuFbdGetCzWriteRowStride(fbds[2]), 0u);
    EXPECT_EQ(Get<DescLayout::Fbd::DzEnable>(fbds[2]), 0u);
    EXPECT_EQ(GpuFbdGetCzWriteAddress(fbds[3]), reinterpret_cast<uint64_t>(fbds[3]) + 0x1000) << "no coarse Z";
    EXPECT_EQ(Get<DescLayout::Fbd::NoDepth>(fbds[0]), 1u) << "no depth-stencil format";
    EXPECT_EQ(Get<DescLayout::Fbd::DepthWriteFormat>(fbds[0]), GPU_FBD_DEPTH_WRITE_PACKED32);
}

// The switch replaces the recorded dependencies with a plain chain: 0 to 1 is 0x1, 1 to 2 adds 0x2
// and 2 to 3 adds 0x8, so four members give 0xB.
TEST_F(SuperbinTest, TheDependencySwitchChainsEachMemberToItsPredecessor)
{
    const struct {
        uint32_t amount;
        uint64_t dependency;
    } cases[] = {{2, 0x1}, {3, 0x3}, {4, 0xB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amount);
        std::vector<GpuFbd*> fbds = Fbds(c.amount);
        superbin.ReserveSummary(c.amount, 1, 0, Superbin::Position(), 32, 0);
        for (GpuFbd* f : fbds) {
            ASSERT_EQ(superbin.ReserveInEachRun(0, f, nullptr), EC_SUCCESS);
        }
        // This is the bit for 0 to 3, which is in none of the expected masks, so a value merged in
        // instead of replaced would show.
        superbin.SetSubpassDependency(0x20);
        Rirar::MdcOverrideFeatureForTest("Optimization.DisableSubpassDependency", true);
        superbin.WrapUp(nullptr, nullptr);
        Rirar::MdcOverrideFeatureForTest(nullptr, false);
        EXPECT_EQ(Get<DescLayout::Fbd::SubpassDependency>(fbds[0]), c.dependency);
    }
}

TEST_F(SuperbinTest, JitBlocksOfEveryMemberAndSliceAreEnteredOnceAndAnOverflowFailsThePool)
{
    Superbin::Position head;
    ASSERT_EQ(pool.PrepareNewCommandList(head, Gpu::EMIT_CHANNEL_BINNING), EC_SUCCESS);
    // Opened after the binning list, so the pool's current list is the rendering one, which serves
    // as the tail.
    ASSERT_EQ(pool.PrepareNewCommandList(Gpu::EMIT_CHANNEL_RENDER), EC_SUCCESS);
    Core::CommandListImpl* tail = pool.GetCurrentNormal();
    ASSERT_NE(tail, nullptr);
    std::vector<GpuFbd*> fbds = Fbds(8);
    Core::JitMem* blocks[5];
    for (uint32_t m = 0; m < 5; ++m) {
        // Made-up addresses that serve only as identities to compare.
        blocks[m] = reinterpret_cast<Core::JitMem*>(0x1000 * (m + 1));
    }
    // Four members on a two-layer framebuffer: each member's block comes
    // with both of its slices.
    superbin.ReserveSummary(4, 1, 0, head, 32, 0);
    for (uint32_t i = 0; i < 8; ++i) {
        // Reservations 0 and 1 carry block 0, and 6 and 7 carry block 3. Eight reservations
        // against an amount of four must still enter four blocks in each list.
        ASSERT_EQ(superbin.ReserveInEachRun(0, fbds[i], blocks[i / 2]), EC_SUCCESS);
    }
    superbin.WrapUp(&pool, nullptr);
    EXPECT_FALSE(pool.HasError());
    EXPECT_EQ(head->GetJitMemCount(), 4u);
    // The head allocates before its work and the tail frees after its own, so a block lives across
    // the whole group.
    EXPECT_EQ(head->GetJitMemMask(), 1u << Core::JIT_MEM_ALLOC_BEFORE);
    EXPECT_EQ(tail->GetJitMemCount(), 4u);
    EXPECT_EQ(tail->GetJitMemMask(), 1u << Core::JIT_MEM_FREE_AFTER);
    for (uint32_t m = 0; m < 4; ++m) {
        EXPECT_EQ(head->GetJitMemInfo(m).mem, blocks[m]);
        EXPECT_EQ(tail->GetJitMemInfo(m).mem, blocks[m]);
    }

    // A fifth block has no room in the head's table: the recording fails
    // instead of writing past it.
    superbin.ReserveSummary(1, 1, 0, head, 32, 0);
    // The same head position is used again, so its table still holds the four blocks from the
    // first group.
    ASSERT_EQ(superbin.ReserveInEachRun(0, fbds[0], blocks[4]), EC_SUCCESS);
    superbin.WrapUp(&pool, nullptr);
    EXPECT_TRUE(pool.HasError());
    EXPECT_EQ(head->GetJitMemCount(), 4u);
}

TEST_F(SuperbinTest, TheFirstRenderTargetOfASlotIsKeptAndFailedReservationsKeepTheVectorsInStep)
{
    GpuRtd a{}, b{};
    // The second registration for slot 3 must be ignored, and Cleanup must forget the first as
    // well.
    superbin.RegisterRtd(3, &a);
    superbin.RegisterRtd(3, &b);
    EXPECT_EQ(superbin.FindRegisteredRtd(3), &a);
    EXPECT_EQ(superbin.FindRegisteredRtd(2), nullptr);
    superbin.Cleanup();
    EXPECT_EQ(superbin.FindRegisteredRtd(3), nullptr);

    std::vector<GpuFbd*> fbds = Fbds(1);
    Superbin refused{host.Allocator()};
    ASSERT_EQ(refused.Init(), EC_SUCCESS);
    // Armed only after Init has succeeded, so the refused allocation is one that the reservation
    // itself makes.
    host.FailNext(1);
    EXPECT_EQ(refused.ReserveInEachRun(0, fbds[0], reinterpret_cast<Core::JitMem*>(0x1000)), EC_OUT_OF_HOST_MEMORY);
    host.FailNone();
    // A reservation stores a map, a frame buffer and a JIT block together; after a failure none of
    // them may remain counted.
    EXPECT_EQ(refused.GetReservedCount(), 0u);
}

}  // namespace
