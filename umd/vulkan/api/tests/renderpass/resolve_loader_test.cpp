// Resolves of a subpass as the driver sorts them (in the tile, by a frame
// shader, by a second tile pass or by a job after the rendering), over
// views made as an application makes them, and the separate resolve jobs
// a recorded pass leaves after its rendering job.
#include <gtest/gtest.h>

#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/pass_device.h"
#include "umd/vulkan/api/tests/resolving_subpass_group.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/fbd.h"
#include "umd/desc/jdh.h"
#include "umd/desc/rtd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/config/mdc.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/renderpass/jobs/resolve_instance.h"
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/renderpass/damage_region.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/transfer/image_resolve.h"

namespace {

// Width and height of every view in these tests. The area cases further down write the last texel
// as the literal 63, that is kExtent - 1, so the two change together.
constexpr uint32_t kExtent = 64;
// Twenty seconds in nanoseconds. The ull keeps the product in 64 bits, since 20,000,000,000 does
// not fit in 32.
constexpr uint64_t kWaitNs = 20ull * 1000 * 1000 * 1000;
constexpr uint32_t NONE = VK_ATTACHMENT_UNUSED;

// PassDevice supplies the device, the command pool, the lists of attachments and passes, and the
// running of jobs. This fixture adds only the step from a Vulkan view handle to the driver object,
// which the tests on ResolveInstanceInternal need.
class ResolveLoaderTest : public PassDevice {
protected:
    // An attachment image of the format and samples, with its view, in the
    // driver's own form.
    Core::ImageView* View(VkFormat format, VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT,
                          uint32_t layers = 1)
    {
        // Only these two formats count as depth. A test that uses another depth format has to add
        // it here, or its image gets colour usage and a colour aspect.
        const bool depth = format == VK_FORMAT_D24_UNORM_S8_UINT || format == VK_FORMAT_D32_SFLOAT_S8_UINT;
        const VkImageUsageFlags usage =
            depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        // A depth view carries both aspects, so one view can serve as source or target for depth
        // and stencil alike.
        const VkImageAspectFlags aspects = depth ? VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT |
                                                                      VK_IMAGE_ASPECT_STENCIL_BIT}
                                                 : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT};
        // The helper also leaves a record at the end of Attachments(), from which the tests that
        // build a framebuffer take the handle instead of the returned object.
        return Core::ApiObjectCast<Core::ImageView*>(
            AttachmentView(format, {kExtent, kExtent}, usage, aspects, samples, nullptr, layers));
    }
};

// Locations 0..n-1 use attachments 0..n-1; their resolves 8..8+n-1.
struct Sorted {
    // Indexed by ResolveMode: in the tile, by a frame shader, by a second tile pass, by a separate
    // job. Bit n of a mask is colour location n.
    uint32_t masks[Core::RESOLVE_MODE_COUNT];
    // What Analyze returns: the number of locations to resolve over all modes together, so it
    // equals the number of bits set in the four masks.
    uint32_t count;
};

TEST_F(ResolveLoaderTest, ColourResolvesAreSortedByStoreFormatAndCount)
{
    TestSupport::HostAllocator host;
    Core::ImageViewVector views(host.Allocator());
    // All sixteen slots exist from the start because the sources (0 to 7) and their targets (8 to
    // 15) are filled out of order.
    ASSERT_TRUE(views.Assign(16, nullptr));
    // Five stored multisampled RGBA8 attachments with resolve views that
    // match them, and three more formats at locations 5 to 7.
    for (uint32_t i = 0; i < 5; ++i) {
        views[i] = View(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT);
        views[8 + i] = View(VK_FORMAT_R8G8B8A8_UNORM);
    }
    views[5] = View(VK_FORMAT_R16G16B16A16_SFLOAT, VK_SAMPLE_COUNT_4_BIT);
    views[13] = View(VK_FORMAT_R16G16B16A16_SFLOAT);
    views[6] = View(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT);
    views[14] = View(VK_FORMAT_R8G8B8A8_UNORM);
    views[7] = View(VK_FORMAT_R8_UINT, VK_SAMPLE_COUNT_4_BIT);
    views[15] = View(VK_FORMAT_R8_UINT);
    // A failure recorded while the views were being made does not end this body by itself, so the
    // test stops here before any view is read.
    ASSERT_FALSE(HasFailure());
    // Checks the premise of the first case on its own: if formats or layouts differed, a wrong
    // mask there would say nothing about the limit on the count.
    ASSERT_TRUE(Core::ResolveInstanceInternal::CheckAttachmentCompatibility(views[0], views[8], false))
        << "a multisampled RGBA8 attachment and its resolve view share format and layout";

    const uint32_t colors[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    const uint32_t resolves[8] = {8, 9, 10, 11, 12, 13, 14, 15};
    struct Case {
        const char* name;
        uint32_t count;
        // One bit per colour location whose multisampled contents must also be kept in memory. A
        // location with its bit clear may give up its samples once it is resolved.
        uint32_t storeMask;
        bool vr;
        bool inGroup;
        // Turns on the feature that disables the superbin resolve, so true here means that the
        // second tile pass is not available.
        bool switchOn;
        Sorted expected;
    };
    // The choice falls on the stored locations as a set: with four, 0xF goes to the second tile
    // pass, with five the whole 0x1F goes to separate jobs, not just the fifth. In the last case
    // location 5 is the float one, so the shader gets 0x20 and the tile the other seven bits, 0xFF
    // - 0x20 = 0xDF.
    const Case cases[] = {
        {"four stored: a second tile pass", 4, 0xF, false, false, false, {{0, 0, 0xF, 0}, 4}},
        {"five stored: more than a superbin takes", 5, 0x1F, false, false, false, {{0, 0, 0, 0x1F}, 5}},
        {"stored inside a local group", 2, 0x3, false, true, false, {{0, 0, 0, 0x3}, 2}},
        {"stored under multiview VR", 1, 0x1, true, false, false, {{0, 0, 0, 0x1}, 1}},
        {"stored with the superbin switch on", 1, 0x1, false, false, true, {{0, 0, 0, 0x1}, 1}},
        {"unstored: float by shader, RGBA8 and R8_UINT natively", 8, 0x0, false, false, false,
         {{0xDF, 0x20, 0, 0}, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the instance is built and analysed, so that the override is in force wherever
        // the feature is read.
        if (c.switchOn) {
            Rirar::MdcOverrideFeatureForTest("Optimization.DisableSuperbinResolve", true);
        }
        // A new instance for each case, so no mask from an earlier Analyze can show up in a later
        // one.
        Core::ResolveInstanceInternal resolve(&views, colors, c.count, resolves, 1);
        const uint32_t count = resolve.Analyze(c.storeMask, c.vr, c.inGroup);
        // Clears the override right after Analyze, also in cases that set none. Left in place, it
        // would turn the second tile pass off for whatever runs next.
        Rirar::MdcOverrideFeatureForTest(nullptr, false);
        EXPECT_EQ(count, c.expected.count);
        // The masks expected to be zero are compared as well, which catches a location that is
        // sorted into two modes at once.
        for (uint32_t m = 0; m < Core::RESOLVE_MODE_COUNT; ++m) {
            EXPECT_EQ(resolve.GetModeMask(static_cast<Core::ResolveMode>(m)), c.expected.masks[m]) << "mode " << m;
        }
    }

    // A location resolving into itself is only resolved when stored; a
    // location without a resolve attachment never.
    const uint32_t self[2] = {0, NONE};
    // Location 0 names its own attachment as target and location 1 names none. With no store bit,
    // neither asks for any work.
    Core::ResolveInstanceInternal unstored(&views, colors, 2, self, 4);
    EXPECT_EQ(unstored.Analyze(0x0, false, false), 0u);
    Core::ResolveInstanceInternal stored(&views, colors, 2, self, 4);
    // Both store bits are set, yet the count is 1: storing location 1 does not make up for its
    // missing resolve attachment.
    EXPECT_EQ(stored.Analyze(0x3, false, false), 1u);
    // Stored and multisampled, but still resolved in the tile, unlike the stored cases above whose
    // target is a different view.
    EXPECT_EQ(stored.GetModeMask(Core::RESOLVE_MODE_NATIVE), 0x1u);
    // Four channels of 8 bits make 32 for the RGBA8 view at location 0.
    EXPECT_EQ(stored.GetMaxColorBpp(), 32u);
}

TEST_F(ResolveLoaderTest, DepthAndStencilResolveNativelyUnlessBothAreStored)
{
    TestSupport::HostAllocator host;
    Core::ImageViewVector views(host.Allocator());
    ASSERT_TRUE(views.PushBack(View(VK_FORMAT_D24_UNORM_S8_UINT, VK_SAMPLE_COUNT_4_BIT)));
    ASSERT_TRUE(views.PushBack(View(VK_FORMAT_D24_UNORM_S8_UINT)));
    ASSERT_FALSE(HasFailure());
    // Depth and stencil take the two bits above the eight colour locations, 0x100 and 0x200. With
    // both stored, 0x300 becomes a separate job; with neither stored, the tile does it.
    const struct {
        uint32_t storeMask;
        Core::ResolveMode mode;
    } cases[] = {{0x300, Core::RESOLVE_MODE_SEPARATE}, {0x0, Core::RESOLVE_MODE_NATIVE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.storeMask);
        // There are no colour locations, hence the zero count and null arrays. View 0 is the
        // multisampled depth and stencil attachment and view 1 its resolve target.
        Core::ResolveInstanceInternal resolve(&views, nullptr, 0, nullptr, 0, 1, 4);
        // Depth and stencil count as one resolve each although they share a view, so the result is
        // 2 in either mode.
        EXPECT_EQ(resolve.Analyze(c.storeMask, false, false), 2u);
        EXPECT_EQ(resolve.GetModeMask(c.mode), 0x300u);
    }
}

// An unstored attachment resolves in the tile: its render target writes
// back to the resolve view, averaging the samples for normalised and sRGB
// formats and keeping one for integer ones; depth and stencil write back
// to the resolve view through the frame buffer, a packed format once.
TEST_F(ResolveLoaderTest, NativeResolvesWriteBackToTheResolveViews)
{
    TestSupport::HostAllocator host;
    Core::ImageViewVector views(host.Allocator());
    // The order matters: it matches the rows of expected below, with the integer format in the
    // middle.
    const VkFormat colours[3] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8_UINT, VK_FORMAT_R8G8B8A8_SRGB};
    for (VkFormat f : colours) {
        ASSERT_TRUE(views.PushBack(View(f, VK_SAMPLE_COUNT_4_BIT)));
    }
    // A second loop rather than a second push in the first one, so that sources are views 0 to 2
    // and the target of location i is view 3 + i.
    for (VkFormat f : colours) {
        ASSERT_TRUE(views.PushBack(View(f)));
    }
    ASSERT_FALSE(HasFailure());
    // View 4 is the R8_UINT target. The averaging of 0 expected for it must come from its format,
    // so a layout that brings averaging with it would spoil the check.
    const uint32_t layout = views[4]->GetSurfaceLayout(VK_IMAGE_ASPECT_COLOR_BIT);
    ASSERT_TRUE(layout != 3 && layout != 4) << "the integer target must not average by its layout";
    const uint32_t colors[3] = {0, 1, 2};
    const uint32_t resolves[3] = {3, 4, 5};
    Core::ResolveInstanceInternal resolve(&views, colors, 3, resolves, 4);
    // Nothing is stored, so all three locations have to land in the native mask; the descriptor
    // checks below rest on that.
    ASSERT_EQ(resolve.Analyze(0, false, false), 3u);
    ASSERT_EQ(resolve.GetModeMask(Core::RESOLVE_MODE_NATIVE), 0x7u);
    // Filled with zeros, so a field that reads non-zero afterwards was written by
    // ConfigNativeResolve. The size allows for three render targets.
    std::vector<uint8_t> area(Core::CommandAreaRender::GetCommandAreaRenderSize(3, 0), 0);
    auto* render = reinterpret_cast<Core::CommandAreaRender*>(area.data());
    resolve.ConfigNativeResolve(render, 3);
    // One row per location: UNORM averages its samples, UINT keeps one, and sRGB averages with the
    // sRGB flag set as well.
    const struct {
        uint32_t averaging;
        uint32_t srgb;
    } expected[3] = {{1, 0}, {0, 0}, {1, 1}};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Render target descriptors lie 64 bytes apart, so location 2 starts 128 bytes after
        // RENDER_TARGET_OFFSET.
        const uint8_t* rtd = area.data() + Core::CommandAreaRender::RENDER_TARGET_OFFSET + 64 * i;
        const Core::ImageView& target = *views[3 + i];
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::WriteSampleAveragingMode>(rtd), expected[i].averaging);
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::SrgbAveraging>(rtd), expected[i].srgb);
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::WritebackEnable>(rtd), 1u);
        // Tiles that no draw touched are written too. The resolve view is a different image from
        // the attachment, so it does not already hold what those tiles should show.
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorCleanTileWriteEnable>(rtd), 1u);
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::WriteInterleaveMode>(rtd),
                  target.GetSurfaceLayout(VK_IMAGE_ASPECT_COLOR_BIT));
        // Address, layout and row stride all come from the single-sampled target; the multisampled
        // source is never the one written back here.
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(rtd),
                  target.GetImageAddress(VK_IMAGE_ASPECT_COLOR_BIT));
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorWriteRowStride>(rtd),
                  target.GetLineRowStride(VK_IMAGE_ASPECT_COLOR_BIT));
    }
    // This range is given in plain numbers, while the depth cases below use FRAME_BUFFER_OFFSET. A
    // change to the layout of the command area has to be carried over here by hand.
    EXPECT_EQ(std::vector<uint8_t>(area.begin() + 128, area.begin() + 256), std::vector<uint8_t>(128, 0))
        << "no depth or stencil to resolve: the frame buffer is left alone";

    // stencilWriteback stands for three expectations: the write-back bit, the clean tile bit, and
    // whether a stencil address is set. For the packed format all three stay zero, because the
    // depth write carries the stencil.
    const struct {
        const char* name;
        VkFormat format;
        uint32_t stencilWriteback;
        uint32_t stencilWriteFormat;
    } depthCases[] = {{"packed D24S8: one write-back carries both", VK_FORMAT_D24_UNORM_S8_UINT, 0, 3},
                      {"D32S8: depth and stencil apart", VK_FORMAT_D32_SFLOAT_S8_UINT, 1, 0}};
    for (const auto& c : depthCases) {
        SCOPED_TRACE(c.name);
        Core::ImageViewVector ds(host.Allocator());
        ASSERT_TRUE(ds.PushBack(View(c.format, VK_SAMPLE_COUNT_4_BIT)));
        ASSERT_TRUE(ds.PushBack(View(c.format)));
        ASSERT_FALSE(HasFailure());
        Core::ResolveInstanceInternal instance(&ds, nullptr, 0, nullptr, 0, 1, 4);
        ASSERT_EQ(instance.Analyze(0, false, false), 2u);
        ASSERT_EQ(instance.GetModeMask(Core::RESOLVE_MODE_NATIVE), 0x300u);
        std::vector<uint8_t> bytes(Core::CommandAreaRender::GetCommandAreaRenderSize(1, 0), 0);
        // Called with no render targets, so only the frame buffer part matters and the result is
        // read from there.
        instance.ConfigNativeResolve(reinterpret_cast<Core::CommandAreaRender*>(bytes.data()), 0);
        const uint8_t* fbd = bytes.data() + Core::CommandAreaRender::FRAME_BUFFER_OFFSET;
        const Core::ImageView& target = *ds[1];
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::DepthWritebackEnable>(fbd), 1u);
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::DepthWriteAddress>(fbd),
                  target.GetImageAddress(VK_IMAGE_ASPECT_DEPTH_BIT));
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::DepthCleanTileWriteEnable>(fbd), 1u);
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::StencilWritebackEnable>(fbd), c.stencilWriteback);
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::StencilWriteFormat>(fbd), c.stencilWriteFormat);
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::StencilCleanTileWriteEnable>(fbd), c.stencilWriteback);
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::StencilWriteAddress>(fbd),
                  c.stencilWriteback != 0 ? target.GetImageAddress(VK_IMAGE_ASPECT_STENCIL_BIT) : 0u);
        // The single-sample resolve view keeps one sample.
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::DepthWriteAverageMode>(fbd), 0u);
    }
}

// The regions the separate resolves of a subpass ask for, as the resolve
// transfer makes them of the area it is handed.
std::vector<VkImageResolve> g_resolveRegions;

// Stands in for the transfer's resolve hook and has its signature, which leaves no room for a test
// object, so results go to the global vector. The regions still come from the driver's own
// ConstructRegion, so the driver's arithmetic is what gets checked. No job is recorded.
ErrorCode CaptureResolveRegions(const Core::Device&, Core::HostMemAllocator&, Core::CommandMemAllocator&,
                                      Core::CommandListPool&, const Core::ImageView* const* sources,
                                      const Core::ImageView* const* targets, uint32_t count,
                                      const Core::Range2D& area, uint32_t layer, uint32_t aspect)
{
    // sources and targets run in parallel: entry i of one resolves into entry i of the other, over
    // the same area, layer and aspect.
    for (uint32_t i = 0; i < count; ++i) {
        g_resolveRegions.push_back(
            Core::TransferType::ResolveImage::ConstructRegion(*sources[i], *targets[i], area, layer, aspect));
    }
    return EC_SUCCESS;
}

// The render area ends before its far corner; the resolve jobs cover it
// exactly, never a texel past it, whether it reaches the image's edge or
// not.
TEST_F(ResolveLoaderTest, SeparateResolvesCoverTheRenderAreaExactly)
{
    TestSupport::HostAllocator host;
    Core::ImageViewVector views(host.Allocator());
    // A stored float colour attachment and a packed depth and stencil one, each followed by its
    // target. When stored, both are sorted into separate jobs, the only kind that reaches the
    // hook.
    ASSERT_TRUE(views.PushBack(View(VK_FORMAT_R16G16B16A16_SFLOAT, VK_SAMPLE_COUNT_4_BIT)));
    ASSERT_TRUE(views.PushBack(View(VK_FORMAT_R16G16B16A16_SFLOAT)));
    ASSERT_TRUE(views.PushBack(View(VK_FORMAT_D24_UNORM_S8_UINT, VK_SAMPLE_COUNT_4_BIT)));
    ASSERT_TRUE(views.PushBack(View(VK_FORMAT_D24_UNORM_S8_UINT)));
    ASSERT_FALSE(HasFailure());
    // This binary's own copy of the recording code may have no table yet;
    // whatever it had is put back however the test ends.
    struct Restore {
        const Core::TransferHooks* before = Core::GetTransferHooks();
        // Runs on an early return from a failed ASSERT as well. Being declared first, restore is
        // destroyed after the pool and the allocator below, so the capturing table stays
        // registered until they are gone.
        ~Restore() { Core::RegisterTransferHooks(before); }
    } restore;
    // Starts from a copy of the current table so that the other hooks keep working; only the
    // attachment resolve is replaced.
    Core::TransferHooks hooks = restore.before != nullptr ? *restore.before : Core::TransferHooks{};
    hooks.resolveAttachments = CaptureResolveRegions;
    Core::RegisterTransferHooks(&hooks);
    Core::CommandListPool pool(host.Allocator(), 0);
    // Only the address of this variable is used, as a distinct non-zero handle for the command
    // allocator.
    int context = 0;
    Core::CommandMemAllocator memory(reinterpret_cast<uint64_t>(&context), Core::ApiMode::VULKAN);
    const Core::Device* device = Core::ApiObjectCast<Core::Device*>(m_device);
    Core::HostMemAllocator allocator = host.Allocator();

    // An area is given as its near corner and a far corner that lies outside it. {8, 4, 40, 20}
    // therefore starts at (8, 4) and spans 40 - 8 = 32 by 20 - 4 = 16, and {63, 63, 64, 64} is a
    // single texel.
    const struct {
        const char* name;
        Core::Range2D area;
        VkOffset3D offset;
        VkExtent3D extent;
    } cases[] = {
        {"the whole image", {0, 0, kExtent, kExtent}, {0, 0, 0}, {kExtent, kExtent, 1}},
        {"inside the image", {8, 4, 40, 20}, {8, 4, 0}, {32, 16, 1}},
        {"the last texel", {kExtent - 1, kExtent - 1, kExtent, kExtent}, {63, 63, 0}, {1, 1, 1}},
    };
    const uint32_t color = 0;
    const uint32_t resolve = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The vector is global and the hook only appends, so without this the second case would
        // find four regions instead of two.
        g_resolveRegions.clear();
        Core::ResolveInstanceInternal instance(&views, &color, 1, &resolve, 2, 3, 4);
        // 0x301 stores colour location 0 together with depth and stencil. That makes three
        // resolves by count, but only two regions below, since depth and stencil go out in one.
        ASSERT_EQ(instance.Analyze(0x301, false, false), 3u);
        ASSERT_EQ(instance.GetModeMask(Core::RESOLVE_MODE_SEPARATE), 0x301u);
        // Has to come before ConfigSeparateResolve, which makes its regions from the area set
        // here.
        instance.SetRenderArea(c.area);
        ASSERT_EQ(instance.ConfigSeparateResolve(pool, memory, 0, device, allocator), EC_SUCCESS);
        // Must end the test on a mismatch, because the next lines index both entries.
        ASSERT_EQ(g_resolveRegions.size(), 2u) << "colour, then depth and stencil together";
        EXPECT_EQ(g_resolveRegions[0].srcSubresource.aspectMask, VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT});
        EXPECT_EQ(g_resolveRegions[1].srcSubresource.aspectMask,
                  VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT});
        // The Vulkan structs have no equality operator, so their members are compared as vectors,
        // which also prints the values on failure.
        for (const VkImageResolve& r : g_resolveRegions) {
            EXPECT_EQ(std::vector<int32_t>({r.srcOffset.x, r.srcOffset.y, r.srcOffset.z}),
                      std::vector<int32_t>({c.offset.x, c.offset.y, c.offset.z}));
            EXPECT_EQ(std::vector<uint32_t>({r.extent.width, r.extent.height, r.extent.depth}),
                      std::vector<uint32_t>({c.extent.width, c.extent.height, c.extent.depth}));
        }
    }

    // An empty area leaves nothing to resolve, on either axis.
    const Core::Range2D empty[] = {{8, 4, 8, 20}, {8, 4, 40, 4}};
    // The first area has no width (8 to 8), the second no height (4 to 4).
    for (const Core::Range2D& area : empty) {
        g_resolveRegions.clear();
        Core::ResolveInstanceInternal instance(&views, &color, 1, &resolve, 2, 3, 4);
        // Analyze still counts three resolves: it sorts by attachments alone, and the empty area
        // takes effect only in the next step.
        ASSERT_EQ(instance.Analyze(0x301, false, false), 3u);
        instance.SetRenderArea(area);
        // Having nothing to do is a success, not an error, and no region reaches the hook.
        EXPECT_EQ(instance.ConfigSeparateResolve(pool, memory, 0, device, allocator), EC_SUCCESS);
        EXPECT_TRUE(g_resolveRegions.empty());
    }
}

// A stored multisampled attachment whose resolve may not use a second tile
// pass (a floating-point one) is resolved by a job after the rendering:
// one per view of a multiview subpass, and the device runs them all.
TEST_F(ResolveLoaderTest, SeparateResolvesFollowTheRenderingJobOfEachView)
{
    // Mask 0x5 has bits 0 and 2 set, so two slices are rendered. The rows without a resolve
    // attachment are the control: they show that the extra frames come from the resolve and not
    // from the pass.
    const struct {
        const char* name;
        uint32_t viewMask;
        uint32_t slices;
        bool resolved;
    } cases[] = {{"one layer, no resolve attachment", 0, 1, false},
                 {"one layer", 0, 1, true},
                 {"views 0 and 2, no resolve attachment", 0x5, 2, false},
                 {"views 0 and 2", 0x5, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool resolved = c.resolved;
        // The highest view is 2, which needs layer index 2 and so three layers, although only two
        // of them are rendered.
        const uint32_t layers = c.viewMask == 0 ? 1 : 3;
        VkAttachmentDescription attachments[2] = {};
        // initialLayout stays zero, which is VK_IMAGE_LAYOUT_UNDEFINED. That is allowed because
        // neither attachment loads its old contents.
        for (VkAttachmentDescription& a : attachments) {
            a.format = VK_FORMAT_R16G16B16A16_SFLOAT;
            a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
            a.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        }
        attachments[0].samples = VK_SAMPLE_COUNT_4_BIT;
        attachments[1].samples = VK_SAMPLE_COUNT_1_BIT;
        attachments[1].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        const VkAttachmentReference color{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        const VkAttachmentReference resolve{1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &color;
        // Only this pointer differs between the two variants. Attachment 1 stays in the pass
        // either way, so the framebuffer has the same two views.
        subpass.pResolveAttachments = resolved ? &resolve : nullptr;
        // Chained only when there is a view mask. It points at c.viewMask, which outlives the
        // creation of the pass.
        const VkRenderPassMultiviewCreateInfo multiview{VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO,
                                                        nullptr, 1, &c.viewMask, 0, nullptr, 0, nullptr};
        const VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO,
                                          c.viewMask == 0 ? nullptr : &multiview,
                                          0,
                                          2,
                                          attachments,
                                          1,
                                          &subpass,
                                          0,
                                          nullptr};
        (void)View(VK_FORMAT_R16G16B16A16_SFLOAT, VK_SAMPLE_COUNT_4_BIT, layers);
        (void)View(VK_FORMAT_R16G16B16A16_SFLOAT, VK_SAMPLE_COUNT_1_BIT, layers);
        // Attachments() grows with each case, so the two views just made are the last two entries,
        // the multisampled one first.
        const std::vector<VkImageView> fbViews = {Attachments()[Attachments().size() - 2].view,
                                                  Attachments().back().view};
        ASSERT_NO_FATAL_FAILURE(MakePass(info, fbViews, {kExtent, kExtent}));

        VkCommandBuffer cb = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
        // Declared outside the call because begin may refer to its storage, which has to last
        // until vkCmdBeginRenderPass has read it.
        std::vector<VkClearValue> clears;
        const VkRenderPassBeginInfo begin = Passes().back().Begin(clears);
        // No draw is recorded. The clear and the store are enough to make the pass produce its
        // rendering jobs.
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
        ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
        const std::vector<KmdModelJob> jobs = RunJobs(cb, kWaitNs);
        // The pass's rendering jobs are numbered from 10; a transfer's
        // frame has job index 4 and runs after them.
        uint32_t passFrames = 0;
        uint32_t resolveFrames = 0;
        for (size_t i = 0; i < jobs.size(); ++i) {
            if (jobs[i].type != GPU_JDH_JOB_TYPE_RENDER) {
                continue;
            }
            // The list is in the order the jobs ran, so a pass frame found after any resolve fails
            // here. For views 0 and 2 this demands both pass frames first, then both resolves.
            if (jobs[i].index >= 10) {
                EXPECT_EQ(resolveFrames, 0u) << "a resolve ran before the pass's frames";
                ++passFrames;
            } else {
                ++resolveFrames;
            }
        }
        // One frame per rendered view, not per layer: mask 0x5 over three layers gives 2.
        EXPECT_EQ(passFrames, c.slices);
        EXPECT_EQ(resolveFrames, resolved ? c.slices : 0u);
    }
}

// Members of a local group keep their multisampled attachments in the
// tile; their resolves all wait for the tail, which records them after the
// group's one rendering job, the head's first.
TEST_F(ResolveLoaderTest, AGroupOfThreeResolvesAtItsTail)
{
    // Kept alive past MakePass, since a create info refers to its subpasses and attachments by
    // pointer.
    const ResolvingSubpassGroup group;
    std::vector<VkImageView> fbViews;
    // Attachments 0 to 2 are the multisampled ones of the three members, and 3 to 5 the
    // single-sampled views they resolve into.
    for (uint32_t a = 0; a < 6; ++a) {
        (void)View(VK_FORMAT_R8G8B8A8_UNORM, a < 3 ? VK_SAMPLE_COUNT_4_BIT : VK_SAMPLE_COUNT_1_BIT);
        fbViews.push_back(Attachments().back().view);
    }
    ASSERT_NO_FATAL_FAILURE(MakePass(group.info, fbViews, {kExtent, kExtent}));

    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    std::vector<VkClearValue> clears;
    const VkRenderPassBeginInfo begin = Passes().back().Begin(clears);
    KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    // Two steps lead through the second and third subpass. Nothing is drawn in any of them, so the
    // frames counted below come from the pass and its resolves alone.
    KREL_LOADER_FN(vkCmdNextSubpass)(cb, VK_SUBPASS_CONTENTS_INLINE);
    KREL_LOADER_FN(vkCmdNextSubpass)(cb, VK_SUBPASS_CONTENTS_INLINE);
    KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    std::vector<uint64_t> frames;
    for (const KmdModelJob& job : JobsOfType(RunJobs(cb, kWaitNs), GPU_JDH_JOB_TYPE_RENDER)) {
        frames.push_back(job.value);
    }
    // 1 + 3 = 4. Members rendered apart would add jobs and change this number. It also guards the
    // indexing below.
    ASSERT_EQ(frames.size(), 4u) << "the group's rendering job, then one resolve per member";
    // The value of a rendering job is the address of its frame buffer descriptor, read here
    // directly as host memory.
    const auto superbin = [](uint64_t fbd) {
        return DescLayout::Load<DescLayout::Fbd::LdAttachmentEnable>(reinterpret_cast<const uint8_t*>(fbd));
    };
    // The group's own frame comes first and is the only one with this bit set. Since each later
    // frame must have it clear, the check also proves that no resolve ran ahead of the rendering.
    EXPECT_EQ(superbin(frames[0]), 1u);
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(superbin(frames[i]), 0u) << "resolve " << i;
    }
}

}  // namespace
