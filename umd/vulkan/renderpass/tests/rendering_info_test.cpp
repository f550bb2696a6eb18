// Rendering information: structural and use-tracking queries, the effective
// load and store operations, the readback, resolve and clear plans, and the
// local-group queries they rely on.
#include <gtest/gtest.h>

#include <vector>

#include "model_fixture.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/renderpass/pixel_local_operation.h"
#include "umd/vulkan/renderpass/rendering_info.h"
#include "umd/vulkan/resource/image_view.h"

namespace {

using namespace RenderPassTest;
using Core::PixelLocalOperation;

// The info refers to the model's own attachments and subpasses: tests that edit the model after
// this call see their edits in later queries. The model therefore has to outlive whatever is
// returned here.
Core::RenderingInfo InfoOver(const Model& model)
{
    Core::RenderingInfo info;
    info.SetAttachments(model.attachments);
    info.SetSubpasses(model.subpasses);
    return info;
}

TEST(RenderingInfoTest, StructuralQueries)
{
    Model model(Core::MAX_VIEWS);
    model.AddAttachment({RGBA8});       // 0
    model.AddAttachment({RGBA16F});     // 1
    model.AddAttachment({D24S8});       // 2
    model.AddAttachment({RGBA8});       // 3
    SubpassRefs refs;
    refs.colors = {UNUSED, 3};
    refs.depthStencil = 2;
    // One view mask per subpass is passed, and the subpass being added picks the entry at its own
    // index. Subpass 1 gets 0xA, which is views 1 and 3, while the others get 0x0. The call that
    // adds subpass 3 needs a fourth entry for that reason.
    ASSERT_EQ(model.AddSubpass(refs, {0x0, 0xA, 0x0}), EC_SUCCESS);
    ASSERT_EQ(model.AddSubpass({{UNUSED, 0}}, {0x0, 0xA, 0x0}), EC_SUCCESS);
    ASSERT_EQ(model.AddSubpass({}, {0x0, 0xA, 0x0}), EC_SUCCESS);
    ASSERT_EQ(model.AddSubpass({{1, 0}}, {0x0, 0xA, 0x0, 0x0}), EC_SUCCESS);
    Core::RenderingInfo info = InfoOver(model);
    const Core::RenderingInfoCommon& common = info.GetCommon();

    // Location 0 of subpass 0 is unused, so the first valid location is 1, and the attachment
    // referenced there is 3. The two queries answer different questions: one gives a location, the
    // other an attachment index. Subpass 2 has no colours and gives UNUSED for both.
    EXPECT_EQ(common.FindFirstValidRtIndexInSubpass(0), 1u);
    EXPECT_EQ(common.FindFirstValidColorAttachmentIndexInSubpass(0), 3u);
    EXPECT_EQ(common.FindFirstValidRtIndexInSubpass(2), UNUSED);
    EXPECT_EQ(common.FindFirstValidColorAttachmentIndexInSubpass(2), UNUSED);
    // The maximum runs over the valid references only: RGBA8 has 32 bits and RGBA16F has 64, so
    // subpass 3 gives 64 whatever the order of its colours.
    EXPECT_EQ(info.GetMaxColorBppInSubpass(1), 32u) << "{unused, RGBA8}";
    EXPECT_EQ(info.GetMaxColorBppInSubpass(3), 64u) << "{RGBA16F, RGBA8}";
    EXPECT_EQ(info.GetMaxColorBppInSubpass(2), 0u) << "no colour references";
    // Subpass 0 was added without resolve references, so all eight locations have to read as
    // unused, including the ones past its two colours.
    for (uint32_t location = 0; location < 8; ++location) {
        EXPECT_EQ(info.GetResolveAttachmentInSubpass(location, 0), UNUSED);
    }
    EXPECT_EQ(info.GetColorAttachmentLayoutInSubpass(1, 0),
              static_cast<uint32_t>(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL));
    EXPECT_TRUE(info.HasDepthStencilAttachmentInSubpass(0));
    EXPECT_FALSE(info.HasDepthStencilAttachmentInSubpass(1));

    // View slot 1 of views {1, 3} compares entry 3 of the use tables.
    EXPECT_EQ(info.GetSubpassMultiviewViewMaskInSubpass(1), 0xAu);
    EXPECT_TRUE(common.IsAttachmentFirstUsed(0, 1, 1));
    EXPECT_TRUE(common.IsAttachmentFirstUsed(0, 1, 0));
    // Only the entry for view 3 is moved to subpass 3. Slot 1 of subpass 1 maps to view 3 and
    // stops being a first use, whereas slot 0 maps to view 1 and still is one. That one slot is
    // enough for the any-view query to stay true.
    model.attachments[0].firstUse[3] = 3;
    EXPECT_FALSE(common.IsAttachmentFirstUsed(0, 1, 1));
    EXPECT_TRUE(common.IsAttachmentFirstUsed(0, 1, 0));
    EXPECT_TRUE(info.IsAttachmentFirstUsedInAnyView(0, 1));
    EXPECT_FALSE(common.IsAttachmentFirstUsed(0, 1, 2)) << "a slot past the subpass's views";
    EXPECT_TRUE(common.IsAttachmentLastUsed(1, 3, 0));

    struct Mask {
        uint32_t mask, count;
    };
    // The count is the highest set bit plus one, not the number of set bits, and only the low six
    // bits take part. 0x5 has bit 2 on top and gives 3; 0x40 has nothing below bit 6 and gives 0;
    // 0x7F is cut to 0x3F and gives 6.
    for (const Mask& m : {Mask{0x0, 0}, Mask{0x5, 3}, Mask{0x40, 0}, Mask{0x20, 6}, Mask{0x1, 1}, Mask{0x7F, 6}}) {
        SCOPED_TRACE(m.mask);
        EXPECT_EQ(Core::RenderingInfoCommon::GetSubpassMultiviewFullViewCountInSubpass(m.mask), m.count);
    }

    // Indices past the end are refused.
    LogLines log;
    // Argument order differs between these queries: the colour query takes the location and then
    // the subpass, so 7 is the subpass here, while the use query below takes the subpass and then
    // the attachment, so 11 is the attachment.
    EXPECT_EQ(info.GetColorAttachmentInSubpass(0, 7), UNUSED);
    EXPECT_FALSE(common.IsAttachmentUsedInSubpass(0, 11));
    // Four subpasses exist, so 4 is the first index out of range. Its log line names another index
    // than the one for 7, which is why the count below stays at exactly one.
    EXPECT_EQ(info.GetSampleCountInSubpass(4), 0u);
    EXPECT_EQ(log.Count("ERROR", "Invalid subpass index(7) >= subpass count(4)."), 1) << log.Text();
    EXPECT_EQ(log.Count("ERROR", "Invalid attachment index(11) >= attachment count(4)."), 1) << log.Text();
    // The common part is held by reference into info, so it shows the cleared state as well.
    info.ClearRenderingInfo();
    EXPECT_EQ(info.GetSubpasses(), nullptr);
    EXPECT_EQ(common.GetSubpassCount(), 0u);
}

// An aspect is present when the format has it and its absent flag is zero. The flags can only take
// away: D24S8 with depthAbsent set reports stencil alone, and D16 reports no stencil even though
// its stencil flag is zero.
TEST(RenderingInfoTest, AspectPresenceHonoursDynamicRenderingFlags)
{
    struct Case {
        const char* name;
        uint32_t format;
        uint8_t depthAbsent, stencilAbsent;
        bool depth, stencil;
    };
    const Case cases[] = {
        {"D24S8 with both", D24S8, 0, 0, true, true},
        {"D24S8 given with stencil information only", D24S8, 1, 0, false, true},
        {"D24S8 given with depth information only", D24S8, 0, 1, true, false},
        {"D16", D16, 0, 0, true, false},
        {"S8", S8, 0, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model;
        model.AddAttachment({c.format});
        // The flags are written straight into the attachment, since the fixture's initialiser is
        // given only the format here.
        model.attachments[0].depthAspectAbsent = c.depthAbsent;
        model.attachments[0].stencilAspectAbsent = c.stencilAbsent;
        SubpassRefs refs;
        refs.depthStencil = 0;
        ASSERT_EQ(model.AddSubpass(refs), EC_SUCCESS);
        const Core::RenderingInfo info = InfoOver(model);
        EXPECT_EQ(info.HasDepthAttachmentInSubpass(0), c.depth);
        EXPECT_EQ(info.HasStencilAttachmentInSubpass(0), c.stencil);
    }
}

TEST(RenderingInfoTest, IsAttachmentUsedInSubpassByKind)
{
    Model model;
    model.AddAttachment({RGBA8});  // 0 colour
    model.AddAttachment({RGBA8});  // 1 resolve
    model.AddAttachment({D16});    // 2 depth-stencil
    model.AddAttachment({RGBA8});  // 3 input
    model.AddAttachment({RGBA8});  // 4 preserve
    model.AddAttachment({RGBA8});  // 5 untouched
    model.AddAttachment({D16});    // 6 depth format read as input
    SubpassRefs refs;
    refs.colors = {0};
    refs.resolves = {1};
    refs.depthStencil = 2;
    refs.inputs = {3, 6};
    refs.preserves = {4};
    ASSERT_EQ(model.AddSubpass(refs), EC_SUCCESS);
    const Core::RenderingInfo info = InfoOver(model);
    // Indexed by attachment. Being preserved counts as use, so 4 is true, and a depth format
    // reached through an input reference counts like a colour one, so 6 is true. Only 5, which no
    // reference names, is false.
    const bool expected[7] = {true, true, true, true, true, false, true};
    for (uint32_t a = 0; a < 7; ++a) {
        SCOPED_TRACE(a);
        EXPECT_EQ(info.GetCommon().IsAttachmentUsedInSubpass(0, a), expected[a]);
    }
}

// The load and store edge cases of the render-pass machinery, one model
// each, one query per row.
TEST(LoadStoreTest, ComputeLoadOpAndStoreOp)
{
    struct Case {
        const char* name;
        uint32_t subpass, attachment, viewSlot;
        bool stencil;
        bool readBack;  // load: depth-stencil readback
        // The low bits stand for colour locations and bits 8 and 9 for depth-stencil. ~0u writes
        // everything back, so it leaves the store operation to the other rules.
        uint32_t writeBack;  // store: write-back mask
        uint32_t loadOp, storeOp;
    };

    // Colour attachment 0 written in subpass 0, read as colour in 1.
    {
        Model model;
        model.AddAttachment({RGBA8, 1, CLEAR, STORE});
        ASSERT_EQ(model.AddSubpass({{0}}), EC_SUCCESS);
        ASSERT_EQ(model.AddSubpass({{0}}), EC_SUCCESS);
        // The common part is copied because the info is a temporary that dies at the end of this
        // statement; a reference to its part would dangle.
        const Core::RenderingInfoCommon common = InfoOver(model).GetCommon();
        // Subpass 1 must not repeat the attachment's clear, as that would wipe what subpass 0
        // wrote; its effective operation becomes a load instead.
        const Case cases[] = {
            {"first use keeps clear; not last use: store", 0, 0, 0, false, false, ~0u, CLEAR, STORE},
            {"written earlier: load; last use keeps its store", 1, 0, 0, false, false, ~0u, LOAD, STORE},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(common.ComputeLoadOpInSubpass(c.subpass, c.attachment, c.viewSlot, c.stencil, c.readBack),
                      c.loadOp);
            EXPECT_EQ(common.ComputeStoreOpInSubpass(c.subpass, c.attachment, c.viewSlot, c.stencil, c.writeBack),
                      c.storeOp);
        }

        // The same two subpasses as one local group keep it in the tile.
        model.MakeGroup(0, 1);
        EXPECT_EQ(common.ComputeStoreOpInSubpass(0, 0, 0, false, ~0u), DONT_STORE);
        EXPECT_EQ(common.ComputeLoadOpInSubpass(1, 0, 0, false, false), DONT_LOAD);
    }

    // An input in 0, colour in 2, with a dependency 0 -> 2: load through the
    // dependency although 0 does not write it; without it, don't care.
    for (bool dependency : {true, false}) {
        SCOPED_TRACE(dependency ? "with the dependency" : "without");
        Model model;
        model.AddAttachment({RGBA8, 1, DONT_LOAD, STORE});
        model.AddAttachment({RGBA8});
        SubpassRefs reader;
        reader.inputs = {0};
        ASSERT_EQ(model.AddSubpass(reader), EC_SUCCESS);
        ASSERT_EQ(model.AddSubpass({{1}}), EC_SUCCESS);
        ASSERT_EQ(model.AddSubpass({{0}}), EC_SUCCESS);
        if (dependency) {
            model.Depend(0, 2);
        }
        // The external and the self dependency are present in both rounds. The round without 0 ->
        // 2 still expects don't care, which shows that neither of them counts as an earlier
        // subpass whose contents must be loaded.
        model.Depend(VK_SUBPASS_EXTERNAL, 2);
        model.Depend(2, 2);
        const Core::RenderingInfoCommon common = InfoOver(model).GetCommon();
        // The attachment's own load operation is don't care, so a load here can come only from the
        // dependency.
        EXPECT_EQ(common.ComputeLoadOpInSubpass(2, 0, 0, false, false), dependency ? LOAD : DONT_LOAD);
    }

    // Depth-stencil: without readback only a first use's own clear or don't
    // care survives; with readback the application's operations apply.
    {
        Model model;
        // The values are format, samples, depth load and store, then stencil load and store. The
        // two aspects get different operations so that a query reading the wrong pair gives a
        // wrong answer.
        model.AddAttachment({D24S8, 1, LOAD, STORE, CLEAR, DONT_STORE});
        SubpassRefs refs;
        refs.depthStencil = 0;
        ASSERT_EQ(model.AddSubpass(refs), EC_SUCCESS);
        ASSERT_EQ(model.AddSubpass(refs), EC_SUCCESS);
        const Core::RenderingInfoCommon common = InfoOver(model).GetCommon();
        // In subpass 0 the stencil is stored although its own operation is don't store, because
        // subpass 1 still uses the attachment; the own operation returns only at the last use. In
        // subpass 1 the stencil clear has turned into a load, since the clear belongs to the first
        // use.
        const Case cases[] = {
            {"depth load, no readback", 0, 0, 0, false, false, ~0u, DONT_LOAD, STORE},
            {"depth load, readback", 0, 0, 0, false, true, ~0u, LOAD, STORE},
            {"stencil clear, no readback", 0, 0, 0, true, false, ~0u, CLEAR, STORE},
            {"later subpass, no readback", 1, 0, 0, false, false, ~0u, DONT_LOAD, STORE},
            {"later subpass, readback", 1, 0, 0, false, true, ~0u, LOAD, STORE},
            {"last use, stencil keeps don't care", 1, 0, 0, true, true, ~0u, LOAD, DONT_STORE},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(common.ComputeLoadOpInSubpass(c.subpass, c.attachment, c.viewSlot, c.stencil, c.readBack),
                      c.loadOp);
            EXPECT_EQ(common.ComputeStoreOpInSubpass(c.subpass, c.attachment, c.viewSlot, c.stencil, c.writeBack),
                      c.storeOp);
        }
    }

    // Write-back mask 0x1 for colours {3, 4} and a depth-stencil attachment.
    {
        Model model;
        for (int i = 0; i < 5; ++i) {
            // Attachment 2 is the depth one and attachment 3 is the only one not stored. As
            // colours are {3, 4}, attachment 3 sits at location 0 and attachment 4 at location 1,
            // and the mask bits below follow those locations, not the attachment indices.
            model.AddAttachment({i == 2 ? D16 : RGBA8, 1, LOAD, i == 3 ? DONT_STORE : STORE});
        }
        SubpassRefs refs;
        refs.colors = {3, 4};
        refs.depthStencil = 2;
        ASSERT_EQ(model.AddSubpass(refs), EC_SUCCESS);
        const Core::RenderingInfoCommon common = InfoOver(model).GetCommon();
        struct Store {
            const char* name;
            uint32_t attachment, mask, op;
        };
        // The mask can only suppress a store, never create one. Mask 0x1 keeps location 0, yet
        // attachment 3 is still not stored because of its own operation. Attachment 4 wants a
        // store but loses it, as bit 1 is clear. 0x101 adds bit 8, which lets the D16 attachment
        // through.
        const Store stores[] = {
            {"location 1 outside the mask", 4, 0x1, DONT_STORE},
            {"location 0 keeps its own operation", 3, 0x1, DONT_STORE},
            {"depth-stencil without bits 8 and 9", 2, 0x1, DONT_STORE},
            {"depth-stencil with bit 8", 2, 0x101, STORE},
            {"everything written back", 4, ~0u, STORE},
        };
        for (const Store& s : stores) {
            SCOPED_TRACE(s.name);
            EXPECT_EQ(common.ComputeStoreOpInSubpass(0, s.attachment, 0, false, s.mask), s.op);
        }
        // This query is true when the mask leaves the attachment out: location 0 is in 0x1,
        // location 1 is not, and ~0u includes the depth-stencil bits.
        EXPECT_FALSE(common.IsStoreOpOptimizationEnable(0, 3, 0x1));
        EXPECT_TRUE(common.IsStoreOpOptimizationEnable(0, 4, 0x1));
        EXPECT_FALSE(common.IsStoreOpOptimizationEnable(0, 2, ~0u));
    }
}

TEST(LoadStoreTest, ResolveCounts)
{
    struct Case {
        const char* name;
        uint32_t resolveInto;  // attachment the colour at location 0 resolves into
        uint32_t storeOp;      // of the colour attachment
        uint32_t count, mask;
    };
    // The count and the mask are separate results. A resolve into another attachment is counted
    // whether or not the multisampled source is stored, and the mask bit tells whether that source
    // is stored too. A resolve into the source itself has no other target, so without a store
    // nothing is left to do and both are zero.
    const Case cases[] = {
        {"into another, stored", 1, STORE, 1, 0x1},
        {"into another, not stored", 1, DONT_STORE, 1, 0x0},
        {"into itself, not stored", 0, DONT_STORE, 0, 0x0},
        {"into itself, stored", 0, STORE, 1, 0x1},
        {"no resolve at this location", UNUSED, STORE, 0, 0x0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model;
        model.AddAttachment({RGBA8, 4, CLEAR, c.storeOp});
        model.AddAttachment({RGBA8, 1});
        ASSERT_EQ(model.AddSubpass({{0}, {c.resolveInto}}), EC_SUCCESS);
        const Core::RenderingInfoCommon common = InfoOver(model).GetCommon();
        uint32_t mask = 0;
        EXPECT_EQ(common.GetNumColorResolveInSubpass(0, 0, mask), c.count);
        EXPECT_EQ(mask, c.mask);
    }

    // Inside a local group a superseded resolve is skipped.
    Model grouped;
    grouped.AddAttachment({RGBA8, 4});
    grouped.AddAttachment({RGBA8, 1});
    ASSERT_EQ(grouped.AddSubpass({{0}, {1}}), EC_SUCCESS);
    ASSERT_EQ(grouped.AddSubpass({{0}, {1}}), EC_SUCCESS);
    grouped.MakeGroup(0, 1);
    // The flag is cleared by hand for location 0 of subpass 0. Subpass 1 resolves the same colour
    // into the same attachment later, so the group loses nothing: subpass 0 counts no resolve and
    // subpass 1 still counts one.
    grouped.subpasses[0].resolveAttachments.allowResolve[0] = false;
    uint32_t mask = 0;
    EXPECT_EQ(InfoOver(grouped).GetCommon().GetNumColorResolveInSubpass(0, 0, mask), 0u);
    EXPECT_EQ(InfoOver(grouped).GetCommon().GetNumColorResolveInSubpass(1, 0, mask), 1u);
    EXPECT_EQ(mask, 0x1u);
}

TEST(LoadStoreTest, DepthStencilAndYuvResolveCounts)
{
    struct Case {
        const char* name;
        uint32_t from, to;  // formats of the two views
        uint32_t count;
    };
    // The count is the number of aspects that both formats have. D24S8 into D16 shares only depth
    // and D32S8 into S8 only stencil, so each gives 1, while D24S8 into itself shares both and
    // gives 2.
    const Case cases[] = {
        {"D24S8 into D24S8", D24S8, D24S8, 2},
        {"D24S8 into D16", D24S8, D16, 1},
        {"D32S8 into S8", D32S8, S8, 1},
        {"D16 into D16", D16, D16, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model(Core::MAX_VIEWS);
        model.AddAttachment({c.from, 4, LOAD, STORE});
        model.AddAttachment({c.to, 1});
        Core::AttachmentReference depth{0, 0};
        Core::SubpassDescription d{};
        d.pDepthStencilAttachment = &depth;
        ASSERT_TRUE(model.subpasses.EmplaceBack(model.allocator));
        ASSERT_EQ(model.subpasses[0].Initialize(model.allocator, d, 0, 1, model.attachments), EC_SUCCESS);
        Core::ImageView fromView(c.from, 4), toView(c.to, 1);
        Core::ImageViewVector views(model.allocator);
        ASSERT_TRUE(views.PushBack(&fromView));
        ASSERT_TRUE(views.PushBack(&toView));
        const Core::RenderingInfoCommon common = InfoOver(model).GetCommon();
        uint32_t mask = 0;
        EXPECT_EQ(common.GetNumDepthStencilResolveInSubpass(0, 0, mask, views), c.count);
        // Bits 8 and 9 are expected together in all rows, even for D16, which has no stencil. The
        // mask therefore can't be used to tell which aspects exist.
        EXPECT_EQ(mask, 0x300u) << "the depth is stored";
        mask = 0;
        // The subpass has no colour references, so the total over all resolves equals the
        // depth-stencil count alone.
        EXPECT_EQ(common.GetNumResolveRtInSubpass(0, 0, mask, views), c.count);

        // A Y'CbCr view makes the whole resolve one pass.
        Core::ImageView yuv(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 1);
        // The null entry stands before the Y'CbCr view, so the search has to step over it and go
        // on. After that the count drops to 1 and the mask stays empty, even for D24S8 into D24S8,
        // which counted 2 above.
        ASSERT_TRUE(views.PushBack(nullptr));
        ASSERT_TRUE(views.PushBack(&yuv));
        EXPECT_TRUE(Core::Yuv::IsYuvOutput(views));
        mask = 0;
        EXPECT_EQ(common.GetNumResolveRtInSubpass(0, 0, mask, views), 1u);
        EXPECT_EQ(mask, 0u);
    }
    Model none;
    const Core::ImageViewVector empty(none.allocator);
    EXPECT_FALSE(Core::Yuv::IsYuvOutput(empty));
}

TEST(LoadStoreTest, ReadbackCountsAndMasks)
{
    struct Case {
        const char* name;
        uint32_t format;
        uint32_t loadOp, stencilLoadOp;
        uint8_t depthAbsent, stencilAbsent;
        uint32_t rtMask, count, dsLoadOpMask;
    };
    // In rtMask, bit 8 is depth and bit 9 stencil. D24S8 keeps both in one texel, so loading one
    // aspect reads both with one target, while D32S8 counts a target per plane. An absent stencil
    // also forces a readback of the packed texel, although the depth beside it is cleared. For D16
    // the stencil load operation is ignored.
    const Case cases[] = {
        {"D24S8 depth load, stencil clear: the packed texel whole", D24S8, LOAD, CLEAR, 0, 0, 0x300, 1, 0x3},
        {"D32S8 both loaded: two planes", D32S8, LOAD, LOAD, 0, 0, 0x300, 2, 0x1},
        {"D32S8 depth only", D32S8, LOAD, CLEAR, 0, 0, 0x100, 1, 0x3},
        {"D24S8 both cleared", D24S8, CLEAR, CLEAR, 0, 0, 0x0, 0, 0x2},
        {"D24S8 stencil absent, depth clear", D24S8, CLEAR, DONT_LOAD, 0, 1, 0x300, 1, 0x6},
        {"D24S8 both don't care", D24S8, DONT_LOAD, DONT_LOAD, 0, 0, 0x0, 0, 0x4},
        {"D16 load", D16, LOAD, LOAD, 0, 0, 0x100, 1, 0x1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model;
        model.AddAttachment({RGBA8, 1, LOAD});   // 0: loaded colour
        model.AddAttachment({RGBA8, 1, CLEAR});  // 1: cleared colour
        model.AddAttachment({c.format, 1, c.loadOp, STORE, c.stencilLoadOp, STORE});
        model.attachments[2].depthAspectAbsent = c.depthAbsent;
        model.attachments[2].stencilAspectAbsent = c.stencilAbsent;
        SubpassRefs refs;
        // Location 0 is cleared, location 1 unused and location 2 loaded, so colour adds only bit
        // 2, the 0x4 below, and one target to the count.
        refs.colors = {1, UNUSED, 0};
        refs.depthStencil = 2;
        ASSERT_EQ(model.AddSubpass(refs), EC_SUCCESS);
        const Core::RenderingInfo info = InfoOver(model);
        uint32_t rtMask = 0, colorMask = 0, dsMask = 0;
        const uint32_t count = info.GetNumReadbackRtInSubpass({0, 0, true}, rtMask, colorMask, dsMask);
        EXPECT_EQ(rtMask, 0x4u | c.rtMask);
        EXPECT_EQ(count, 1 + c.count);
        // The load operation masks collect which operations occur: bit 0 for load, bit 1 for
        // clear, bit 2 for don't care. One loaded and one cleared colour give 0x3, and the unused
        // location adds nothing.
        EXPECT_EQ(colorMask, 0x3u);
        EXPECT_EQ(dsMask, c.dsLoadOpMask);
    }

    uint32_t mask = 0;
    // The calls accumulate into the same mask: 0x1, 0x2 and 0x4 make 0x7. The value 7 is none of
    // the three operations and must add no bit.
    for (uint32_t op : {LOAD, CLEAR, DONT_LOAD, 7u}) {
        Core::RenderingInfoCommon::FormulateColorLoadOpMask(op, mask);
    }
    EXPECT_EQ(mask, 0x7u);
    mask = 0;
    Core::RenderingInfoCommon::FormulateDepthOrStencilLoadOpMask(CLEAR, DONT_LOAD, mask);
    EXPECT_EQ(mask, 0x6u);
}

// A clear counts only when the subpass is the attachment's first use and the same aspect is also
// stored. For S8 the stencil pair of operations decides: the last row stores depth but not
// stencil, so it expects false.
TEST(LoadStoreTest, ClearReachingMemory)
{
    struct Case {
        const char* name;
        Attachment color, depth;
        bool colorFirstHere;  // the colour is not used in an earlier subpass
        bool expected;
    };
    const Case cases[] = {
        {"colour cleared and stored", {RGBA8, 1, CLEAR, STORE}, {D16, 1, LOAD, STORE}, true, true},
        {"colour cleared, not stored", {RGBA8, 1, CLEAR, DONT_STORE}, {D16, 1, LOAD, STORE}, true, false},
        {"colour cleared but used before", {RGBA8, 1, CLEAR, STORE}, {D16, 1, LOAD, STORE}, false, false},
        {"depth cleared and stored", {RGBA8, 1, LOAD, STORE}, {D16, 1, CLEAR, STORE}, true, true},
        {"stencil cleared and stored", {RGBA8, 1, LOAD, STORE}, {S8, 1, DONT_LOAD, DONT_STORE, CLEAR, STORE}, true,
         true},
        {"stencil cleared, not stored", {RGBA8, 1, LOAD, STORE}, {S8, 1, DONT_LOAD, STORE, CLEAR, DONT_STORE}, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model;
        model.AddAttachment(c.color);
        model.AddAttachment(c.depth);
        // An extra subpass in front takes the first use of the colour. The subpass under test then
        // has index 1 and gets no depth-stencil, so the colour alone decides the answer.
        if (!c.colorFirstHere) {
            ASSERT_EQ(model.AddSubpass({{0}}), EC_SUCCESS);
        }
        SubpassRefs refs;
        refs.colors = {0};
        refs.depthStencil = c.colorFirstHere ? 1 : UNUSED;
        ASSERT_EQ(model.AddSubpass(refs), EC_SUCCESS);
        EXPECT_EQ(InfoOver(model).HasAttachmentToClearInSubpass(c.colorFirstHere ? 0 : 1), c.expected);
    }
}

TEST(LocalGroupTest, WrittenEarlierOrLaterAndLastUse)
{
    Model model;
    for (int i = 0; i < 6; ++i) {
        model.AddAttachment({});
    }
    ASSERT_EQ(model.AddSubpass({{0}}), EC_SUCCESS);  // 0: outside
    ASSERT_EQ(model.AddSubpass({{5}}), EC_SUCCESS);  // 1: head of {1, 2, 3}
    ASSERT_EQ(model.AddSubpass({{1}}), EC_SUCCESS);  // 2
    ASSERT_EQ(model.AddSubpass({{2}}), EC_SUCCESS);  // 3: tail
    ASSERT_EQ(model.AddSubpass({{5}}), EC_SUCCESS);  // 4: outside, writes 5 again
    // Both bounds belong to the group, so it holds subpasses 1, 2 and 3. Attachment 5 is written
    // by the head and again outside by subpass 4, which lets the cases tell a write in the group
    // from one after it.
    model.MakeGroup(1, 3);
    const Core::SubpassVector& s = model.subpasses;

    struct Case {
        const char* name;
        bool (*query)(const Core::SubpassVector&, uint32_t, uint32_t);
        // For the two written queries the second number is an attachment. For the last-use query
        // it is the index of the subpass that uses the attachment last, so {lastUse, 2, 4} asks
        // subpass 2 about a last use in subpass 4.
        uint32_t subpass, attachment;
        bool expected;
    };
    const auto previously = &PixelLocalOperation::IsAttachmentWrittenPreviouslyInLocalGroup;
    const auto subsequently = &PixelLocalOperation::IsAttachmentWrittenSubsequentlyInLocalGroup;
    const auto lastUse = &PixelLocalOperation::IsAttachmentLastUsedInThisLocalGroup;
    // Writes are looked for strictly before or after the asking subpass and only among members of
    // its group. That is why the head and the tail don't see their own writes, and why the head
    // doesn't see subpass 4 writing 5. Index 9 is past the five subpasses and must give false
    // without being read.
    const Case cases[] = {
        {"written by the head, asked at the tail", previously, 3, 5, true},
        {"the head itself", previously, 1, 5, false},
        {"outside the group", previously, 4, 5, false},
        {"not written before in the group (subpass 0 is outside)", previously, 2, 0, false},
        {"later members do not write 5", subsequently, 1, 5, false},
        {"written by the tail", subsequently, 1, 2, true},
        {"the tail itself", subsequently, 3, 2, false},
        {"outside", subsequently, 0, 5, false},
        {"last use at the asking subpass", lastUse, 2, 2, true},
        {"last use later in the group", lastUse, 1, 3, true},
        {"last use after the group", lastUse, 2, 4, false},
        {"the tail, last use later", lastUse, 3, 4, false},
        {"outside", lastUse, 0, 0, false},
        {"subpass past the end", lastUse, 9, 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.query(s, c.subpass, c.attachment), c.expected);
    }
    EXPECT_TRUE(PixelLocalOperation::IsHeadSubpassInLocalGroup(s[1]));
    EXPECT_TRUE(PixelLocalOperation::IsTailSubpassInLocalGroup(s[3]));
    EXPECT_TRUE(PixelLocalOperation::IsInsideLocalGroup(s[2]));
    EXPECT_FALSE(PixelLocalOperation::IsInsideLocalGroup(s[4]));

    // Group {2, 3} on its own: last use 3 is in it, 4 is not.
    Model pair;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(pair.AddSubpass({}), EC_SUCCESS);
    }
    pair.MakeGroup(2, 3);
    EXPECT_TRUE(PixelLocalOperation::IsAttachmentLastUsedInThisLocalGroup(pair.subpasses, 2, 3));
    EXPECT_FALSE(PixelLocalOperation::IsAttachmentLastUsedInThisLocalGroup(pair.subpasses, 2, 4));

    // The rendering info reads the sizes the orchestration stores.
    Core::LocalGroupSizeDict dict(model.allocator);
    ASSERT_TRUE(dict.Init(10));
    // The size 3 is stored under the head and again under the tail, so it can be looked up from
    // either end of the group.
    ASSERT_TRUE(dict.Emplace(1u, 3u).second);
    ASSERT_TRUE(dict.Emplace(3u, 3u).second);
    Core::RenderingInfo info = InfoOver(model);
    EXPECT_EQ(info.GetCommon().GetSubpassAmountInLocalGroup(1), 0u) << "no dictionary yet";
    info.SetLocalGroupSizeDict(dict);
    EXPECT_EQ(info.GetCommon().GetSubpassAmountInLocalGroup(1), 3u);
    EXPECT_EQ(info.GetCommon().GetSubpassAmountInLocalGroup(3), 3u);
    // The tail answers with the marker 255 rather than with a position, so callers can't use the
    // value as an index without checking for it.
    EXPECT_EQ(info.GetCommon().GetLocalOperationOrderOfSubpass(3), 255u);
    EXPECT_EQ(info.GetCommon().GetLocalOperationOrderOfSubpass(2), 2u);
}

TEST(LocalGroupTest, DependencyMask)
{
    constexpr uint64_t READ = VK_ACCESS_SHADER_READ_BIT;
    constexpr uint64_t WRITE = VK_ACCESS_SHADER_WRITE_BIT;
    struct Dep {
        uint32_t src, dst;
        uint64_t srcAccess, dstAccess;
    };
    struct Case {
        const char* name;
        uint32_t head, tail;
        int shadingSubpass;  // -1: none
        std::vector<Dep> deps;
        uint32_t mask;
    };
    const uint32_t EXT = VK_SUBPASS_EXTERNAL;
    // Pairs are numbered relative to the head: 4 -> 6 in {4,5,6} is member 0 to member 2 and takes
    // bit 2, while 0 -> 1 takes bit 0. Four members have six forward pairs, hence 0x3F. A pair
    // counts if either side writes, or if the destination is a subpass shading one, even with no
    // access flags at all.
    const Case cases[] = {
        {"{4,5,6}, 6 subpass shading, 4 -> 6", 4, 6, 6, {{4, 6, 0, 0}}, 0x4},
        {"{4,5,6}, 4 -> 6 write then read", 4, 6, -1, {{4, 6, WRITE, READ}}, 0x4},
        {"{4,5,6}, 4 -> 6 read then write", 4, 6, -1, {{4, 6, READ, WRITE}}, 0x4},
        {"{4,5,6}, 4 -> 6 read then read", 4, 6, -1, {{4, 6, READ, READ}}, 0x0},
        {"{4,5,6}, 4 -> 7 is beyond the tail", 4, 6, 6, {{4, 7, WRITE, READ}}, 0x0},
        {"{0,1}, 1 subpass shading, 0 -> 1", 0, 1, 1, {{0, 1, 0, 0}}, 0x1},
        {"to outside the render pass", 0, 1, 1, {{0, EXT, WRITE, READ}}, 0x0},
        {"every pair of four", 0, 3, -1,
         {{0, 1, WRITE, READ}, {1, 2, WRITE, READ}, {0, 2, WRITE, READ}, {2, 3, WRITE, READ}, {1, 3, WRITE, READ},
          {0, 3, WRITE, READ}},
         0x3F},
        {"self dependency has no bit", 0, 1, 0, {{0, 0, WRITE, READ}}, 0x0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model;
        // Eight subpasses are made for all cases so that 4 -> 7 names a real subpass outside the
        // group.
        for (uint32_t i = 0; i < 8; ++i) {
            SubpassRefs refs;
            // The cast lets -1 mean none: compared as signed, it equals no index.
            if (static_cast<int>(i) == c.shadingSubpass) {
                refs.bindPoint = VK_PIPELINE_BIND_POINT_SUBPASS_SHADING_QORVIX;
            }
            ASSERT_EQ(model.AddSubpass(refs), EC_SUCCESS);
        }
        for (const Dep& d : c.deps) {
            model.Depend(d.src, d.dst, d.srcAccess, d.dstAccess);
        }
        model.MakeGroup(c.head, c.tail);
        // The query takes the tail and the number of members, from which the head follows: tail 6
        // with 3 members starts at 4.
        EXPECT_EQ(PixelLocalOperation::GetSubpassDenendencyInLocalGroup(model.subpasses, c.tail, c.tail - c.head + 1),
                  c.mask);
    }
}

}  // namespace
