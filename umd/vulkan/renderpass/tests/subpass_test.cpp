// Subpass initialisation from the three description forms and the queries
// of the render-pass model.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model_fixture.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/renderpass/render_pass.h"

namespace {

using namespace RenderPassTest;

// Taking the array by reference to exactly eight entries makes a pointer or a table of another
// length fail to compile, so row + 8 is the true end. The copy lets a whole map be compared and
// printed at once.
std::vector<uint8_t> Bytes(const uint8_t (&row)[8])
{
    return std::vector<uint8_t>(row, row + 8);
}

TEST(SubpassInitTest, ColorOutputMapOfEachFlavour)
{
    // Vulkan: trailing unused references are dropped and keep their 0.
    Model vk;
    vk.AddAttachment({});
    // Three references go in and one is recorded, yet the first three map entries read 0; just the
    // five past the given count read 255. A 0 in this map therefore does not prove that attachment
    // 0 is written at that location.
    ASSERT_EQ(vk.AddSubpass({{0, UNUSED, UNUSED}}), EC_SUCCESS);
    EXPECT_EQ(ToStd(vk.subpasses[0].colorAttachments.attachments), (std::vector<uint32_t>{0}));
    EXPECT_EQ(Bytes(vk.subpasses[0].attachmentMap.colorOutputMap),
              (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));

    // GLES: every location is kept.
    Model gles;
    gles.AddAttachment({});
    // The unused references sit at the end, where the Vulkan form drops them. Here all three stay,
    // their layouts {2, 0, 0} stay parallel to them, and the map marks the two unused locations
    // with 255 instead of 0.
    const Core::AttachmentReference refs[3] = {{0, 2}, {UNUSED, 0}, {UNUSED, 0}};
    Core::SubpassDescription d{};
    d.colorAttachmentCount = 3;
    d.pColorAttachments = refs;
    d.apiMode = Core::ApiMode::GLES;
    // Initialize fills a subpass that already exists, so an empty one has to be put in the vector
    // before subpasses[0] can be named.
    ASSERT_TRUE(gles.subpasses.EmplaceBack(gles.allocator));
    ASSERT_EQ(gles.subpasses[0].Initialize(gles.allocator, d, 0, UNUSED, gles.attachments), EC_SUCCESS);
    EXPECT_EQ(ToStd(gles.subpasses[0].colorAttachments.attachments), (std::vector<uint32_t>{0, UNUSED, UNUSED}));
    EXPECT_EQ(ToStd(gles.subpasses[0].colorAttachments.layouts), (std::vector<uint32_t>{2, 0, 0}));
    EXPECT_EQ(Bytes(gles.subpasses[0].attachmentMap.colorOutputMap),
              (std::vector<uint8_t>{0, 255, 255, 255, 255, 255, 255, 255}));
    EXPECT_EQ(gles.subpasses[0].apiMode, Core::ApiMode::GLES);

    // Ten references: only eight are recorded.
    Model many;
    // Ten attachments make all the references 0 to 9 valid. References 8 and 9 are thus lost to
    // the limit of eight and not to the range check, which would have failed the call.
    for (int i = 0; i < 10; ++i) {
        many.AddAttachment({});
    }
    ASSERT_EQ(many.AddSubpass({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}), EC_SUCCESS);
    EXPECT_EQ(many.subpasses[0].colorAttachments.attachments.Size(), 8u);
    EXPECT_EQ(Bytes(many.subpasses[0].attachmentMap.colorOutputMap),
              (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(many.attachments[8].firstUse[0], UNUSED) << "a reference past the eighth is not a use";
}

TEST(SubpassInitTest, OutOfRangeReferencesFailWithTheirMessages)
{
    struct Case {
        const char* name;
        SubpassRefs refs;
        const char* message;
    };
    // Each model gets three attachments, so 0 to 2 are valid and the 3 of the resolve row is the
    // smallest index that has to fail. Each row holds one bad index, and the valid ones before it
    // must pass first. The texts are matched as logged, so rewording a message means changing its
    // row.
    const Case cases[] = {
        {"colour", {{0, 5}}, "ERROR: invalid color attachment(5)."},
        {"resolve", {{0}, {3}}, "ERROR: invalid resolve color attachment(3)."},
        {"input", {{}, {}, {1, 7}}, "ERROR: invalid input attachment(7)."},
        {"depth-stencil", {{}, {}, {}, 4}, "ERROR: invalid depthstecil attachment(4)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model;
        for (int i = 0; i < 3; ++i) {
            model.AddAttachment({});
        }
        LogLines log;
        // The result code is the same for all four kinds of reference. Only the message tells
        // which check refused the subpass, so both are tested.
        EXPECT_EQ(model.AddSubpass(c.refs), EC_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(log.Count("ERROR", c.message), 1) << log.Text();
    }

    // Out-of-range preserve references are skipped without a word.
    Model model;
    model.AddAttachment({});
    model.AddAttachment({});
    LogLines log;
    SubpassRefs refs;
    // With two attachments, 9 is past the end and UNUSED names nothing. What remains is closed up
    // in its given order, so {1, 9, UNUSED, 0} becomes {1, 0}.
    refs.preserves = {1, 9, UNUSED, 0};
    ASSERT_EQ(model.AddSubpass(refs), EC_SUCCESS);
    EXPECT_EQ(ToStd(model.subpasses[0].preserveAttachments), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(model.attachments[1].firstUse[0], UNUSED) << "preserving is not a use";
    EXPECT_EQ(log.Text().find("CORE"), std::string::npos);
}

TEST(SubpassInitTest, InputSourcesColourIndicesAndChannelMasks)
{
    Model model;
    model.AddAttachment({RGBA8});                        // 0
    model.AddAttachment({VK_FORMAT_R8G8_UNORM});         // 1
    model.AddAttachment({D24S8});                        // 2
    model.AddAttachment({VK_FORMAT_R32_SFLOAT});         // 3
    SubpassRefs refs;
    // Attachment 3 lands at colour location 0 and attachment 1 at location 2, with a hole between
    // them. The input list then meets each case once: written at a location above 0, the
    // depth-stencil attachment, not written, unused, and written at location 0.
    refs.colors = {3, UNUSED, 1};
    refs.depthStencil = 2;
    refs.inputs = {1, 2, 0, UNUSED, 3};
    ASSERT_EQ(model.AddSubpass(refs), EC_SUCCESS);
    const Core::SubpassAttachmentMap& map = model.subpasses[0].attachmentMap;
    struct Row {
        uint8_t source, colorIndex, channelMask;
    };
    // The mask has one bit for each colour channel of the format: two for R8G8 (0x3), four for
    // RGBA8 (0xF), one for R32 (0x1), and none for depth-stencil or unused. A colorIndex of 0 is a
    // real location only beside source 251, as in the last row; beside 254 or 255 it means
    // nothing.
    const Row expected[5] = {
        {251, 2, 0x3},  // also colour location 2
        {255, 0, 0x0},  // the subpass's own depth-stencil attachment
        {254, 0, 0xF},  // not written here
        {255, 0, 0x0},  // unused
        {251, 0, 0x1},  // colour location 0
    };
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(map.inputSource[i], expected[i].source);
        EXPECT_EQ(map.inputColorIndex[i], expected[i].colorIndex);
        EXPECT_EQ(map.inputChannelMask[i], expected[i].channelMask);
    }
    // The unused reference keeps its place in the middle of the list, so position i here and entry
    // i of the input tables above describe the same input.
    EXPECT_EQ(ToStd(model.subpasses[0].inputAttachments.attachments), (std::vector<uint32_t>{1, 2, 0, UNUSED, 3}));
    EXPECT_TRUE(model.subpasses[0].inputAttachments.layouts.Empty()) << "input layouts are not kept";
    // Attachment 0 appears in no colour, resolve or depth-stencil reference of this subpass, so
    // this entry can only come from the input reference.
    EXPECT_EQ(model.attachments[0].firstUse[0], 0u) << "an input is a use";
}

TEST(SubpassInitTest, ViewsAndPerViewUse)
{
    // Bit 6 names no view.
    Model model(Core::MAX_VIEWS);
    model.AddAttachment({});
    model.AddAttachment({});
    // The second list holds one view mask per subpass. 0x45 is bits 0, 2 and 6, and 0x6 is bits 1
    // and 2, so view 2 is the one that both subpasses share.
    ASSERT_EQ(model.AddSubpass({{0}}, {0x45, 0x6}), EC_SUCCESS);
    ASSERT_EQ(model.AddSubpass({{0, 1}}, {0x45, 0x6}), EC_SUCCESS);
    // The mask is kept as it was given, bit 6 included, while the list of views holds just 0 and
    // 2. Code that walks the bits of viewMask itself can meet a view that the list leaves out.
    EXPECT_EQ(model.subpasses[0].multiviewInfo.viewMask, 0x45);
    EXPECT_EQ(std::vector<uint8_t>(model.subpasses[0].multiviewInfo.views.Begin(),
                                   model.subpasses[0].multiviewInfo.views.End()),
              (std::vector<uint8_t>{0, 2}));
    // Views 0 and 2 start in subpass 0 and view 1 in subpass 1; view 2 is used again in subpass 1,
    // so its last use moves there while its first use stays.
    EXPECT_EQ(ToStd(model.attachments[0].firstUse), (std::vector<uint32_t>{0, 1, 0, UNUSED, UNUSED, UNUSED}));
    // A view that never uses the attachment has firstUse UNUSED but lastUse 0, the same value as a
    // last use in subpass 0. Test firstUse before trusting lastUse.
    EXPECT_EQ(ToStd(model.attachments[0].lastUse), (std::vector<uint32_t>{0, 1, 1, 0, 0, 0}));
    EXPECT_EQ(ToStd(model.attachments[1].firstUse), (std::vector<uint32_t>{UNUSED, 1, 1, UNUSED, UNUSED, UNUSED}));

    // Two subpasses writing one attachment without multiview.
    Model plain;
    for (int i = 0; i < 3; ++i) {
        plain.AddAttachment({});
    }
    ASSERT_EQ(plain.AddSubpass({{2}}), EC_SUCCESS);
    ASSERT_EQ(plain.AddSubpass({{2}}), EC_SUCCESS);
    // Without multiview the tables have a single entry that stands for the whole attachment: first
    // used in subpass 0, last used in subpass 1.
    EXPECT_EQ(ToStd(plain.attachments[2].firstUse), (std::vector<uint32_t>{0}));
    EXPECT_EQ(ToStd(plain.attachments[2].lastUse), (std::vector<uint32_t>{1}));

    // A view past one-entry tables is reported and nothing is recorded.
    Model narrow(1);
    narrow.AddAttachment({});
    LogLines log;
    // 0x9 names views 0 and 3. View 0 fits the one-entry tables and is recorded with subpass 0;
    // view 3 is turned away with a warning, and the subpass still initialises.
    ASSERT_EQ(narrow.AddSubpass({{0}}, {0x9}), EC_SUCCESS);
    EXPECT_EQ(log.Count("WARNING", "Invalid view(3) >= firstsubpass.size(1)."), 1) << log.Text();
    EXPECT_EQ(ToStd(narrow.attachments[0].firstUse), (std::vector<uint32_t>{0}));
    EXPECT_EQ(ToStd(narrow.attachments[0].lastUse), (std::vector<uint32_t>{0}));
}

TEST(SubpassInitTest, MultiviewRecordWithoutMasksOrTooFew)
{
    // A count of 0 means multiview is off, whatever the array.
    Model off(Core::MAX_VIEWS);
    off.AddAttachment({});
    VkAttachmentReference color{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription d{};
    d.colorAttachmentCount = 1;
    d.pColorAttachments = &color;
    // Zero initialisation leaves subpassCount at 0 and pViewMasks null, which is the state the
    // first part of the test needs.
    VkRenderPassMultiviewCreateInfo multiview{};
    multiview.sType = VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO;
    ASSERT_TRUE(off.subpasses.EmplaceBack(off.allocator));
    ASSERT_EQ(off.subpasses[0].Initialize(off.allocator, d, &multiview, off.attachments, 0), EC_SUCCESS);
    EXPECT_EQ(off.subpasses[0].multiviewInfo.viewMask, 0);
    // With multiview off the tables still have six entries, and the use is recorded in entry 0.
    EXPECT_EQ(off.attachments[0].firstUse[0], 0u);

    // A count without an array fails.
    multiview.subpassCount = 1;
    ASSERT_TRUE(off.subpasses.EmplaceBack(off.allocator));
    // Subpass 1 lies past the count of 1, so its own mask would not be read anyway. The null array
    // is refused all the same, for any subpass that is initialised with this record.
    EXPECT_EQ(off.subpasses[1].Initialize(off.allocator, d, &multiview, off.attachments, 1), EC_OUT_OF_HOST_MEMORY);

    // Masks are read only within the count (the sanitizer sees any read
    // past this one-element array).
    const std::vector<uint32_t> oneMask{0x3};
    multiview.pViewMasks = oneMask.data();
    ASSERT_TRUE(off.subpasses.EmplaceBack(off.allocator));
    // Index 2 is past the count of 1. The subpass gets mask 0 and no views instead of an error,
    // and it does not inherit the 0x3 of element 0.
    EXPECT_EQ(off.subpasses[2].Initialize(off.allocator, d, &multiview, off.attachments, 2), EC_SUCCESS);
    EXPECT_EQ(off.subpasses[2].multiviewInfo.viewMask, 0);
    EXPECT_TRUE(off.subpasses[2].multiviewInfo.views.Empty());
}

// A VkSubpassDescription2 with depth-stencil d and the resolve structure
// naming r.
struct Description2 {
    // The structures point at one another inside this object, so it must outlive every use of
    // description and must not be copied: the pointers of a copy would still lead into the source.
    Description2(uint32_t d, uint32_t r)
    {
        depth = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, d, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                 0};
        resolveRef = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, r, VK_IMAGE_LAYOUT_GENERAL, 0};
        resolve.sType = VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_DEPTH_STENCIL_RESOLVE;
        resolve.depthResolveMode = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
        resolve.pDepthStencilResolveAttachment = &resolveRef;
        description.sType = VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2;
        description.pNext = &resolve;
        // UNUSED gives a null pointer here, not a reference that names UNUSED. The last row of the
        // resolve test depends on that to reach the message about pDepthStencilAttachment.
        description.pDepthStencilAttachment = d == UNUSED ? nullptr : &depth;
    }
    VkAttachmentReference2 depth{};
    VkAttachmentReference2 resolveRef{};
    VkSubpassDescriptionDepthStencilResolve resolve{};
    // Zeroed, so the colour, input and preserve counts are 0 and the depth-stencil references are
    // the only ones that the subpass sees.
    VkSubpassDescription2 description{};
};

TEST(SubpassInitTest, DepthStencilResolveIsDroppedWhenWrong)
{
    struct Case {
        const char* name;
        uint32_t depthSamples, resolveSamples;
        uint32_t d, r;
        const char* message;  // null: accepted
    };
    // Resolving an attachment into itself needs more than one sample. Between two attachments the
    // source must be multisampled and the target must have one sample, so 4 into 1 passes while 4
    // into 4 and 1 into 1 do not. In the rows that resolve into itself, resolveSamples describes
    // attachment 1, which is not referenced. Index 5 is past the two attachments.
    const Case cases[] = {
        {"into itself, 4 samples", 4, 4, 0, 0, nullptr},
        {"into itself, 1 sample", 1, 1, 0, 0, "Wrong samples for gles msaa"},
        {"4 into 1", 4, 1, 0, 1, nullptr},
        {"4 into 4", 4, 4, 0, 1, "Wrong samples for depthstencil attachment."},
        {"1 into 1", 1, 1, 0, 1, "Wrong samples for depthstencil attachment."},
        {"resolve out of range", 4, 1, 0, 5, "Invalid depthStencilResolveAttachment(5)."},
        {"no depth-stencil reference", 4, 1, UNUSED, 1, "Invalid pDepthStencilAttachment."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model(Core::MAX_VIEWS);
        model.AddAttachment({D24S8, c.depthSamples});
        model.AddAttachment({D24S8, c.resolveSamples});
        Description2 d(c.d, c.r);
        ASSERT_TRUE(model.subpasses.EmplaceBack(model.allocator));
        LogLines log;
        // A wrong resolve costs only the resolve: Initialize succeeds in every row. The refused
        // rows show themselves through the log line and the cleared resolve fields.
        ASSERT_EQ(model.subpasses[0].Initialize(model.allocator, d.description, nullptr, model.attachments, 0),
                  EC_SUCCESS);
        const Core::Subpass& s = model.subpasses[0];
        if (c.message == nullptr) {
            EXPECT_EQ(s.depthStencilResolveAttachment, c.r);
            EXPECT_EQ(s.computedInfo.hasDepthStencilResolve, 1);
            EXPECT_TRUE(s.AllowDepthStencilAttachmentToResolve());
            // In the 4 into 1 row the target is attachment 1, which nothing else references, so
            // being resolved into counts as a use.
            EXPECT_EQ(model.attachments[c.r].firstUse[0], 0u);
        } else {
            EXPECT_EQ(log.Count("ERROR", c.message), 1) << log.Text();
            EXPECT_EQ(s.depthStencilResolveAttachment, UNUSED);
            EXPECT_EQ(s.computedInfo.hasDepthStencilResolve, 0);
            EXPECT_FALSE(s.AllowDepthStencilAttachmentToResolve());
        }
    }
}

TEST(SubpassInitTest, ShadingRateTexelSize)
{
    struct Case {
        VkExtent2D texel;
        uint32_t recorded;
    };
    // Square texels of 8, 16 and 32 are recorded unchanged. Every other row ends at 8: the {16, 8}
    // that is not square, and the squares {64, 64} and {4, 4} outside that range.
    const Case cases[] = {{{16, 16}, 16}, {{32, 32}, 32}, {{8, 8}, 8}, {{16, 8}, 8}, {{64, 64}, 8}, {{4, 4}, 8}};
    for (const Case& c : cases) {
        // Packs both sides into one number for the failure trace: {16, 8} shows as 1608 and {8, 8}
        // as 808.
        SCOPED_TRACE(c.texel.width * 100 + c.texel.height);
        Model model(Core::MAX_VIEWS);
        model.AddAttachment({VK_FORMAT_R8_UINT});
        VkAttachmentReference2 rate{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 0,
                                    VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR, 0};
        VkFragmentShadingRateAttachmentInfoKHR info{VK_STRUCTURE_TYPE_FRAGMENT_SHADING_RATE_ATTACHMENT_INFO_KHR,
                                                    nullptr, &rate, c.texel};
        VkSubpassDescription2 d{};
        d.sType = VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2;
        // The shading rate attachment reaches the subpass only through this chain; the description
        // itself has no other reference.
        d.pNext = &info;
        ASSERT_TRUE(model.subpasses.EmplaceBack(model.allocator));
        ASSERT_EQ(model.subpasses[0].Initialize(model.allocator, d, nullptr, model.attachments, 0), EC_SUCCESS);
        EXPECT_EQ(model.subpasses[0].shadingRateInfo.attachment, 0u);
        EXPECT_EQ(model.subpasses[0].shadingRateInfo.texelSize, c.recorded);
    }
}

TEST(SubpassInitTest, Version2TakesTheViewMaskOfItsOwnElement)
{
    Model model(Core::MAX_VIEWS);
    model.AddAttachment({});
    VkAttachmentReference2 color{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 0,
                                 VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0};
    VkSubpassDescription2 subpasses[2] = {};
    for (VkSubpassDescription2& s : subpasses) {
        s.sType = VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2;
        s.colorAttachmentCount = 1;
        s.pColorAttachments = &color;
    }
    subpasses[0].viewMask = 0x1;
    // 0x30 is bits 4 and 5, which shares no view with the 0x1 of subpass 0. If element 0 were read
    // for both subpasses, entries 4 and 5 of firstUse would stay UNUSED.
    subpasses[1].viewMask = 0x30;
    VkRenderPassCreateInfo2 info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2;
    info.subpassCount = 2;
    info.pSubpasses = subpasses;
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(model.subpasses.EmplaceBack(model.allocator));
        ASSERT_EQ(model.subpasses[i].Initialize(model.allocator, subpasses[i], &info, model.attachments, i),
                  EC_SUCCESS);
    }
    EXPECT_EQ(model.subpasses[1].multiviewInfo.viewMask, 0x30);
    EXPECT_EQ(ToStd(model.attachments[0].firstUse), (std::vector<uint32_t>{0, UNUSED, UNUSED, UNUSED, 1, 1}));

    // The count stays 2 and a complete description is still passed as its own argument, yet a
    // create info that promises subpasses without an array is refused.
    info.pSubpasses = nullptr;
    ASSERT_TRUE(model.subpasses.EmplaceBack(model.allocator));
    EXPECT_EQ(model.subpasses[2].Initialize(model.allocator, subpasses[0], &info, model.attachments, 2),
              EC_OUT_OF_HOST_MEMORY);
}

TEST(RenderPassModelTest, SubpassQueries)
{
    // The colour attachment of subpass 0 has 4 samples and the depth-stencil attachment of subpass
    // 1 has 2, so a returned sample count tells which attachment was consulted. Attachment 3 is
    // the only one given STORE explicitly.
    Model model;
    model.AddAttachment({RGBA8, 1, LOAD, DONT_STORE});     // 0
    model.AddAttachment({RGBA8, 4});                       // 1
    model.AddAttachment({D24S8, 2, LOAD, DONT_STORE});     // 2
    model.AddAttachment({RGBA8, 1, LOAD, STORE});          // 3
    // The four subpasses are: colour with a hole at location 0, depth-stencil only, nothing at
    // all, and colour 3 resolved into attachment 0.
    ASSERT_EQ(model.AddSubpass({{UNUSED, 1}}), EC_SUCCESS);
    SubpassRefs depthOnly;
    depthOnly.depthStencil = 2;
    ASSERT_EQ(model.AddSubpass(depthOnly), EC_SUCCESS);
    ASSERT_EQ(model.AddSubpass({}), EC_SUCCESS);
    ASSERT_EQ(model.AddSubpass({{3}, {0}}), EC_SUCCESS);
    model.Depend(1, 1);
    model.Depend(0, 3);

    // The vectors are moved into the render pass, so from here on the model must not be asked
    // about attachments or subpasses.
    Core::RenderPass renderPass(model.allocator, std::move(model.attachments), std::move(model.subpasses));
    ASSERT_EQ(renderPass.Init(model.allocator, false), EC_SUCCESS);
    EXPECT_EQ(renderPass.GetSubpassNumber(), 4u);
    EXPECT_TRUE(renderPass.GetLocalGroupSizeDict().Empty()) << "no local groups are formed yet";

    EXPECT_EQ(renderPass.GetSampleCountInSubpass(0), 4u) << "the first valid colour reference";
    EXPECT_EQ(renderPass.GetSampleCountInSubpass(1), 2u) << "else the depth-stencil attachment";
    EXPECT_EQ(renderPass.GetSampleCountInSubpass(2), 0u);
    // Attachment 3 has STORE. Subpass 1 has no colour attachment to store, and its depth-stencil
    // attachment was added with DONT_STORE, so both of its answers are false.
    EXPECT_TRUE(renderPass.HasStoreOpForColorAttachmentInSubpass(3));
    EXPECT_FALSE(renderPass.HasStoreOpForColorAttachmentInSubpass(1));
    EXPECT_FALSE(renderPass.HasStoreOpForDepthAttachmentInSubpass(1));
    EXPECT_TRUE(renderPass.HasDepthAttachmentInSubpass(1));
    EXPECT_TRUE(renderPass.HasStencilAttachmentInSubpass(1));
    EXPECT_FALSE(renderPass.HasDepthAttachmentInSubpass(0));
    EXPECT_TRUE(renderPass.HasSelfDependencyInSubpass(1));
    // Subpass 3 does have an incoming dependency, but from subpass 0. Only one whose two ends are
    // the same subpass counts.
    EXPECT_FALSE(renderPass.HasSelfDependencyInSubpass(3));
    // Subpass 0 gives two colour references, so location 2 lies past them and comes back as its
    // own number.
    EXPECT_EQ(renderPass.GetSubpass(0).GetOutputAttachmentIndex(2), 2u);
    for (uint32_t location = 0; location < 8; ++location) {
        // The location comes first and the subpass second in these queries. Both are plain
        // integers, so swapping them compiles and quietly asks about something else.
        EXPECT_EQ(renderPass.GetResolveAttachmentInSubpass(location, 0), UNUSED);
    }
    EXPECT_EQ(renderPass.GetResolveAttachmentInSubpass(0, 3), 0u);
    EXPECT_EQ(renderPass.GetColorAttachmentFormatInSubpass(0, 0), 0u) << "unused reference";
    EXPECT_EQ(renderPass.GetColorAttachmentFormatInSubpass(1, 0), RGBA8);
    EXPECT_EQ(renderPass.GetDepthStencilAttachmentFormatInSubpass(1), D24S8);
    EXPECT_FALSE(renderPass.IsInsideLocalGroup(0));
    EXPECT_TRUE(renderPass.GetSubpass(3).AllowColorAttachmentToResolve(0));
    // Subpass 3 pairs a resolve target with location 0 only; location 1 has neither a colour nor a
    // resolve reference.
    EXPECT_FALSE(renderPass.GetSubpass(3).AllowColorAttachmentToResolve(1));
    EXPECT_EQ(renderPass.GetSubpass(0).outgoingDependencies.Size(), 1u);
    EXPECT_EQ(renderPass.GetSubpass(0).outgoingDependencies[0].subpass, 3u);

    // Indices past the end are refused with an error line.
    LogLines log;
    // With four subpasses, 4 is the first index past the end. A refused query returns a neutral
    // value, UNUSED here and a description of format 0 below, so a caller that ignores the log
    // gets no failure.
    EXPECT_EQ(renderPass.GetColorAttachmentInSubpass(0, 4), UNUSED);
    EXPECT_EQ(renderPass.GetAttachmentDescription(9).format, 0u);
    EXPECT_EQ(log.Count("ERROR", "Invalid subpass index(4) >= subpass count(4)."), 1) << log.Text();
    EXPECT_EQ(log.Count("ERROR", "Invalid attachment index(9) >= attachment count(4)."), 1) << log.Text();
}

TEST(RenderPassModelTest, DependenciesAreChecked)
{
    struct Case {
        const char* name;
        uint32_t src, dst;
        ErrorCode result;
        size_t incoming0, outgoing0, incoming1, outgoing1;
    };
    // VK_SUBPASS_EXTERNAL is the largest 32-bit value. As a plain number it is past the end, and
    // as a source it is greater than any destination, so the range and order checks have to treat
    // it apart.
    const uint32_t EXT = VK_SUBPASS_EXTERNAL;
    // The source keeps an outgoing record and the destination an incoming one; a self-dependency
    // leaves both on one subpass. An external end has no subpass to hold its record, so just the
    // other side grows. Two subpasses make 2 the first index past the end. A refused dependency
    // leaves nothing behind on either side.
    const Case cases[] = {
        {"0 to 1", 0, 1, EC_SUCCESS, 0, 1, 1, 0},
        {"self", 0, 0, EC_SUCCESS, 1, 1, 0, 0},
        {"external to 1", EXT, 1, EC_SUCCESS, 0, 0, 1, 0},
        {"1 to external", 1, EXT, EC_SUCCESS, 0, 0, 0, 1},
        {"backwards", 1, 0, EC_OUT_OF_HOST_MEMORY, 0, 0, 0, 0},
        {"both external", EXT, EXT, EC_OUT_OF_HOST_MEMORY, 0, 0, 0, 0},
        {"source past the end", 2, 1, EC_OUT_OF_HOST_MEMORY, 0, 0, 0, 0},
        {"destination past the end", 0, 2, EC_OUT_OF_HOST_MEMORY, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model;
        ASSERT_EQ(model.AddSubpass({}), EC_SUCCESS);
        ASSERT_EQ(model.AddSubpass({}), EC_SUCCESS);
        // The masks all differ, so a swapped pair would show. The source access mask is bit 32,
        // which would be lost if it passed through a 32-bit field.
        const Core::DependencyInfo masks{0, 0x1, 0x2, 0x100000000ull, 0x8};
        EXPECT_EQ(Core::AddSubpassDependency(model.subpasses, masks, c.src, c.dst), c.result);
        EXPECT_EQ(model.subpasses[0].incomingDependencies.Size(), c.incoming0);
        EXPECT_EQ(model.subpasses[0].outgoingDependencies.Size(), c.outgoing0);
        EXPECT_EQ(model.subpasses[1].incomingDependencies.Size(), c.incoming1);
        EXPECT_EQ(model.subpasses[1].outgoingDependencies.Size(), c.outgoing1);
        // A record names the opposite end: the source in an incoming one, the destination in an
        // outgoing one. That index replaces the 0 passed in masks and may be the external value.
        for (const Core::Subpass& s : model.subpasses) {
            for (const Core::DependencyInfo& in : s.incomingDependencies) {
                EXPECT_EQ(in.subpass, c.src);
                EXPECT_EQ(in.srcAccessMask, 0x100000000ull);
                EXPECT_EQ(in.dstStageMask, 0x2u);
            }
            for (const Core::DependencyInfo& out : s.outgoingDependencies) {
                EXPECT_EQ(out.subpass, c.dst);
                EXPECT_EQ(out.dstAccessMask, 0x8u);
            }
        }
    }
}

TEST(RenderPassModelTest, SampleModesAndSubpassShadingCheck)
{
    {
        LogLines log;
        // An unsupported count gives the mode of one sample, so 0 alone does not tell 8 from 1;
        // the warning does.
        EXPECT_EQ(Core::MapSampleCountToMsaaMode(8), 0u);
        EXPECT_EQ(log.Count("WARNING", "Not supported sampleCount: 8, fallback to 1"), 1) << log.Text();
    }
    EXPECT_EQ(Core::MapSampleCountToMsaaMode(1), 0u);
    EXPECT_EQ(Core::MapSampleCountToMsaaMode(2), 1u);
    EXPECT_EQ(Core::MapSampleCountToMsaaMode(4), 2u);
    // The MSAA mode counts up 0, 1, 2 for 1, 2 and 4 samples, but the average mode is the same for
    // 2 and 4. The two results cannot stand in for each other.
    EXPECT_EQ(Core::MapSampleCountToAverageMode(1), 0u);
    EXPECT_EQ(Core::MapSampleCountToAverageMode(2), 3u);
    EXPECT_EQ(Core::MapSampleCountToAverageMode(4), 3u);
    {
        LogLines log;
        // 16 has a bit outside 1, 2 and 4 and is replaced by 4. 3 is 1 | 2, so it passes unchanged
        // although it is not a single sample count.
        EXPECT_EQ(Core::GetSupportedSamples(16), 4u);
        EXPECT_EQ(Core::GetSupportedSamples(3), 3u) << "no bit outside 1, 2 and 4";
        EXPECT_EQ(log.Count("WARNING", "Sample count 16 is not supported, fake to 4x"), 1) << log.Text();
    }

    Model model;
    ASSERT_EQ(model.AddSubpass({}), EC_SUCCESS);
    SubpassRefs shading;
    shading.bindPoint = VK_PIPELINE_BIND_POINT_SUBPASS_SHADING_QORVIX;
    ASSERT_EQ(model.AddSubpass(shading), EC_SUCCESS);
    EXPECT_TRUE(model.subpasses[1].HasSubpassShading());
    {
        LogLines log;
        // Subpass 0 has the default bind point of the helper and draws no complaint; the message
        // names subpass 1.
        EXPECT_FALSE(Core::PassSubpassShadingCheck(model.subpasses));
        EXPECT_EQ(log.Count("ERROR", "ERROR: Subpass shading not inside a local group for subpass 1 is NOT allowed"), 1)
            << log.Text();
    }
    // Grouping is the only change between the two checks, so membership of a local group is what
    // makes the second one pass.
    model.MakeGroup(0, 1);
    EXPECT_TRUE(Core::PassSubpassShadingCheck(model.subpasses));

    Core::Subpass empty(model.allocator);
    // This subpass never went through Initialize; the calls write the input map directly. The last
    // argument picks the entry, and the format decides the source: 252 for depth, 253 for colour.
    Core::UpdateAttachmentMapInput(empty, D16, 1);
    Core::UpdateAttachmentMapInput(empty, RGBA8, 2);
    EXPECT_EQ(empty.attachmentMap.inputSource[1], 252);
    EXPECT_EQ(empty.attachmentMap.inputSource[2], 253);
}

}  // namespace
