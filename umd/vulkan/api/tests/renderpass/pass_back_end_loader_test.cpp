// Three render passes one application records into one command buffer,
// the validation layer watching: a local group (subpass 1 reads subpass
// 0's colour as an input attachment), a four-sample pass resolving into a
// single-sample image, and a pass loading three colour targets and a
// depth-stencil target.  The device runs them all from one submission and
// follows every frame-shader draw each frame buffer names.
#include <gtest/gtest.h>

#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/pass_device.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/fbd.h"
#include "umd/desc/jdh.h"
#include "umd/desc/rtd.h"
#include "umd/vulkan/renderpass/damage_region.h"

namespace {
namespace pass_back_end {

// Every view and frame buffer made through View and MakePass is this many pixels square, so the
// 8x8 clear in Record stays inside the render area.
constexpr uint32_t kExtent = 64;
// Twenty seconds in nanoseconds. The ull suffix on the first factor keeps the whole product in 64
// bits, since 20,000,000,000 does not fit in 32.
constexpr uint64_t kWaitNs = 20ull * 1000 * 1000 * 1000;

// Reads a device address as a pointer of this process, which holds only while the memory behind it
// is mapped here at the same address. The tests pass it the value of a rendering job, which is the
// address of a frame buffer descriptor.
const uint8_t* Bytes(uint64_t address)
{
    return reinterpret_cast<const uint8_t*>(address);
}

// Turns the link word stored in one frame buffer descriptor into the address of the next. The word
// carries a shifted, partial address, so the holder's own address is needed to place the result in
// the right window.
uint64_t LinkTarget(uint64_t holder, uint64_t link)
{
    // Only the address field is taken from the word, so whatever else it carries cannot disturb
    // the result. Shifting left puts back the low bits that the field leaves out.
    const uint64_t low = DescLayout::GetBits(&link, DescLayout::FbdPointer::AddressBits::offset,
                                             DescLayout::FbdPointer::AddressBits::width)
                         << DescLayout::FbdPointer::ADDRESS_SHIFT;
    return Kmd::InWindowOf(holder, low);
}

// Builds render passes on top of PassDevice, records them and reads back the descriptors of the
// jobs that ran. Passes() and Attachments() grow in the order the passes are made, and the tests
// index them by that order, so making passes in another order changes what each index means.
class PassBackEndLoaderTest : public PassDevice {
protected:
    void SetUp() override
    {
        // Set before the base set-up runs, so that the choice is already in place while the device
        // is being created. The tests end by expecting m_validationMessages to be empty.
        m_validation = true;
        PassDevice::SetUp();
    }

    // Knows the single depth format these tests use. Any other depth format would be handled as a
    // colour by View and Attachment, so extend this check before adding one.
    static bool IsDepth(VkFormat format) { return format == VK_FORMAT_D24_UNORM_S8_UINT; }

    VkImageView View(VkFormat format, VkSampleCountFlagBits samples, VkImageUsageFlags usage)
    {
        // The aspects follow from the format: the depth-stencil format gets both its aspects,
        // anything else gets colour alone.
        const VkImageAspectFlags aspects = IsDepth(format)
                                               ? VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT |
                                                                    VK_IMAGE_ASPECT_STENCIL_BIT}
                                               : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT};
        return AttachmentView(format, {kExtent, kExtent}, usage, aspects, samples);
    }

    // Fixes the extent for the base method of the same name. This declaration hides that one,
    // hence the qualified call inside. The views must come in the order of the attachments in
    // info, because a frame buffer pairs them by index.
    void MakePass(const VkRenderPassCreateInfo& info, const std::vector<VkImageView>& views)
    {
        PassDevice::MakePass(info, views, {kExtent, kExtent});
    }

    // Describes one attachment with a single load and store choice. For the depth-stencil format
    // that choice covers both aspects: LOAD and STORE give a stencil that is loaded and stored as
    // well. For a colour format the stencil operations mean nothing and are set to DONT_CARE.
    static VkAttachmentDescription Attachment(VkFormat format, VkSampleCountFlagBits samples, VkAttachmentLoadOp load,
                                              VkAttachmentStoreOp store, VkImageLayout initial, VkImageLayout final)
    {
        VkAttachmentDescription a{};
        a.format = format;
        a.samples = samples;
        a.loadOp = load;
        a.storeOp = store;
        a.stencilLoadOp = IsDepth(format) ? load : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a.stencilStoreOp = IsDepth(format) ? store : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        a.initialLayout = initial;
        a.finalLayout = final;
        return a;
    }

    // Pass 0: subpass 1 reads subpass 0's colour through an input attachment.
    void MakeGroupPass()
    {
        // The call needs somewhere to put its two handles, but nothing here uses them afterwards.
        // The test reaches this pass as Passes()[0].
        VkRenderPass pass = VK_NULL_HANDLE;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        MakeInputChainPass({kExtent, kExtent}, pass, framebuffer);
    }

    // Pass 1: a four-sample colour, not kept, resolved into a one-sample
    // image.
    void MakeResolvePass()
    {
        const VkImageLayout color = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // Both attachments start from UNDEFINED and neither is loaded, so this pass needs no
        // barrier before it begins. The second one's old contents can be dropped because the
        // resolve writes it.
        const VkAttachmentDescription attachments[2] = {
            Attachment(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR,
                       VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED, color),
            Attachment(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                       VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_UNDEFINED, color)};
        const VkAttachmentReference multisampled{0, color};
        const VkAttachmentReference resolved{1, color};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &multisampled;
        // The resolve array has no count of its own: Vulkan reads colorAttachmentCount entries
        // from it, one for each colour reference. Raising that count means extending both arrays.
        subpass.pResolveAttachments = &resolved;
        const VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 2, attachments, 1,
                                          &subpass, 0, nullptr};
        // Same order and sample counts as the attachments above: index 0 has four samples, index 1
        // has one.
        const std::vector<VkImageView> views = {
            View(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT),
            View(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)};
        // View returns a value, so it cannot use gtest's fatal assertions, which need a void
        // function. A failure while making the views is caught here, before they reach the frame
        // buffer.
        ASSERT_FALSE(HasFailure());
        ASSERT_NO_FATAL_FAILURE(MakePass(info, views));
    }

    // Pass 2: three colour targets and a depth-stencil target, all loaded.
    void MakeLoadPass()
    {
        const VkImageLayout color = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        const VkImageLayout depth = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        std::vector<VkAttachmentDescription> attachments;
        std::vector<VkAttachmentReference> colors;
        std::vector<VkImageView> views;
        // LOAD needs contents to keep, so the initial layout is the real attachment layout and not
        // UNDEFINED. The images must therefore be brought into that layout before the pass begins,
        // which PrepareLoadedTargets does.
        for (uint32_t i = 0; i < 3; ++i) {
            attachments.push_back(Attachment(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
                                             VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE, color, color));
            colors.push_back({i, color});
            views.push_back(View(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT));
        }
        attachments.push_back(Attachment(VK_FORMAT_D24_UNORM_S8_UINT, VK_SAMPLE_COUNT_1_BIT,
                                         VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE, depth, depth));
        views.push_back(
            View(VK_FORMAT_D24_UNORM_S8_UINT, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT));
        // The depth-stencil attachment was pushed after colours 0, 1 and 2, so its index is 3.
        // This index and the attachment count of 4 below must change together with the loop bound.
        const VkAttachmentReference depthStencil{3, depth};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 3;
        // Taken after the loop is done, since a later push_back could move the vector's storage
        // and leave this pointer dangling.
        subpass.pColorAttachments = colors.data();
        subpass.pDepthStencilAttachment = &depthStencil;
        const VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 4, attachments.data(),
                                          1, &subpass, 0, nullptr};
        ASSERT_FALSE(HasFailure());
        ASSERT_NO_FATAL_FAILURE(MakePass(info, views));
    }

    // The loaded targets come into the layouts the load pass names.
    void PrepareLoadedTargets(VkCommandBuffer cb, size_t firstTarget)
    {
        std::vector<VkImageLayout> layouts;
        // Covers every attachment from firstTarget to the end of the list, so the load pass has to
        // be the last one made. Entry k of layouts belongs to attachment firstTarget + k; for the
        // first test that gives three colour layouts and then the depth-stencil one. They must
        // match the initial layouts in the pass description.
        for (size_t t = firstTarget; t < Attachments().size(); ++t) {
            const bool depth = (Attachments()[t].aspects & VK_IMAGE_ASPECT_DEPTH_BIT) != 0;
            layouts.push_back(depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                    : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        }
        PrepareLoaded(cb, firstTarget, layouts);
    }

    // Records one whole pass into cb. The subpasses argument must equal the number the pass was
    // made with, because Vulkan allows a pass to end only in its last subpass: with 2, the loop
    // records clear, next subpass, clear.
    void Record(VkCommandBuffer cb, const PassRecord& pass, uint32_t subpasses)
    {
        // VkRenderPassBeginInfo only points at its clear values, so they are kept in a local that
        // lives past the begin call.
        std::vector<VkClearValue> clears;
        const VkRenderPassBeginInfo begin = pass.Begin(clears);
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        for (uint32_t s = 0; s < subpasses; ++s) {
            if (s != 0) {
                KREL_LOADER_FN(vkCmdNextSubpass)(cb, VK_SUBPASS_CONTENTS_INLINE);
            }
            // Some work in each subpass, so that none is dropped as empty.
            const VkClearAttachment clear{VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
            // The top left 8x8 pixels of layer 0, one layer deep. The 0 in the clear above counts
            // among the current subpass's colour attachments, not the pass's attachments, so the
            // same clear works in each subpass.
            const VkClearRect rect{{{0, 0}, {8, 8}}, 0, 1};
            KREL_LOADER_FN(vkCmdClearAttachments)(cb, 1, &clear, 1, &rect);
        }
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
    }

    // The addresses the device model followed as frame-shader draw pointers while running this
    // job. An empty result means that it followed none.
    static std::vector<uint64_t> FrameShaderDraws(const KmdModelJob& job)
    {
        return FollowedAddresses(job, Kmd::CP_POINTER_FRAME_SHADER_DCD);
    }
};

// Makes the passes in the order group, resolve, load, and records them in that order, so
// renders[0], [1] and [2] can be matched to them by position.
TEST_F(PassBackEndLoaderTest, AGroupAResolveAndALoadRunFromOneCommandBuffer)
{
    ASSERT_NO_FATAL_FAILURE(MakeGroupPass());
    ASSERT_NO_FATAL_FAILURE(MakeResolvePass());
    // Taken between making the resolve pass and the load pass, so it is the index of the load
    // pass's first attachment. Moved earlier, it would make the barriers cover attachments of the
    // other passes too.
    const size_t loaded = Attachments().size();
    ASSERT_NO_FATAL_FAILURE(MakeLoadPass());

    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    // Recorded before the first pass begins, outside any render pass, while still ahead of the
    // pass that loads these targets.
    PrepareLoadedTargets(cb, loaded);
    Record(cb, Passes()[0], 2);
    Record(cb, Passes()[1], 1);
    Record(cb, Passes()[2], 1);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    const std::vector<KmdModelJob> jobs = RunJobs(cb, kWaitNs);
    std::vector<KmdModelJob> renders;
    size_t tilers = 0;
    // Keeps the rendering jobs in the order they ran and counts the tiling jobs. Jobs of other
    // types are passed over, so the barriers' work, if it makes jobs, does not upset the counts.
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].type == GPU_JDH_JOB_TYPE_RENDER) {
            renders.push_back(jobs[i]);
        } else if (jobs[i].type == GPU_JDH_JOB_TYPE_TILING) {
            ++tilers;
        }
    }
    // Two for the group's subpasses, one for the resolve pass and one for the load pass: 2 + 1 + 1
    // = 4. The group saves a rendering job, not a tiling job.
    EXPECT_EQ(tilers, 4u) << "both members of the group, then one subpass per pass";
    // Fatal, because the checks below index renders up to 2.
    ASSERT_EQ(renders.size(), 3u) << "one rendering job per pass";

    // The group: one rendering job over the ring of both members' frame
    // buffers.
    const uint64_t head = renders[0].value;
    // The job names only the head; the tail is found through the head's link. The tail must differ
    // from the head and link back to it, which together prove a ring of exactly two.
    const uint64_t tail = LinkTarget(head, DescLayout::Load<DescLayout::Fbd::NextFbdPointer>(Bytes(head)));
    ASSERT_NE(tail, head);
    EXPECT_EQ(LinkTarget(tail, DescLayout::Load<DescLayout::Fbd::NextFbdPointer>(Bytes(tail))), head);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::LdAttachmentEnable>(Bytes(head)), 1u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::InputAttachmentMap>(Bytes(tail)), 0xE00000000ull);

    // The resolve: natively, as the tile is written back to the resolve
    // view, with sample averaging; no frame shader.
    const uint8_t* resolving = Bytes(renders[1].value);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::LdAttachmentEnable>(resolving), 0u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PreFrame>(resolving), 0u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PostFrame>(resolving), 0u);
    // Both offsets count from the start of the same command area, so their difference leads from
    // the frame buffer descriptor to the first render target descriptor beside it.
    const uint8_t* rtd =
        resolving + (Core::CommandAreaRender::RENDER_TARGET_OFFSET - Core::CommandAreaRender::FRAME_BUFFER_OFFSET);
    EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::WritebackEnable>(rtd), 1u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::WriteSampleAveragingMode>(rtd), 1u);
    EXPECT_TRUE(FrameShaderDraws(renders[1]).empty());

    // The load: the bypass pre-frame draw the device follows, from the
    // area the frame buffer names.
    const uint8_t* loading = Bytes(renders[2].value);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PreFrame>(loading), 2u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PostFrame>(loading), 0u);
    // The descriptor holds only part of the draw's address. It is checked against zero first, so
    // that an unset pointer is not completed into an address that looks real.
    const uint64_t low = DescLayout::Load<DescLayout::Fbd::FrameShaderDcdPtr>(loading);
    ASSERT_NE(low, 0u);
    // Comparing whole vectors checks the count as well as the address: exactly one draw was
    // followed, and it is the one this frame buffer names.
    EXPECT_EQ(FrameShaderDraws(renders[2]), std::vector<uint64_t>{Kmd::InWindowOf(renders[2].value, low)});
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
}


// Eight colour targets and a depth-stencil target loaded: nine fetches are
// more than the frame shader makes, so the colours come back through a
// readback draw binned before the subpass's own work, and only the depth
// through the pre-frame draw.
TEST_F(PassBackEndLoaderTest, NineLoadedTargetsReadTheColoursBackInABinningJob)
{
    const VkImageLayout color = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    const VkImageLayout depth = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    std::vector<VkAttachmentDescription> attachments;
    std::vector<VkAttachmentReference> colors;
    std::vector<VkImageView> views;
    for (uint32_t i = 0; i < 8; ++i) {
        attachments.push_back(Attachment(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_LOAD,
                                         VK_ATTACHMENT_STORE_OP_STORE, color, color));
        colors.push_back({i, color});
        views.push_back(View(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
                             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT));
    }
    attachments.push_back(Attachment(VK_FORMAT_D24_UNORM_S8_UINT, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_LOAD,
                                     VK_ATTACHMENT_STORE_OP_STORE, depth, depth));
    views.push_back(
        View(VK_FORMAT_D24_UNORM_S8_UINT, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT));
    // The depth-stencil attachment comes after the eight colours, 0 to 7, so its index is 8 and
    // the pass has 9 attachments.
    const VkAttachmentReference depthStencil{8, depth};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 8;
    subpass.pColorAttachments = colors.data();
    subpass.pDepthStencilAttachment = &depthStencil;
    const VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 9, attachments.data(), 1,
                                      &subpass, 0, nullptr};
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(MakePass(info, views));

    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    // This test makes a single pass and loads all of its attachments, so the barriers start at
    // index 0.
    PrepareLoadedTargets(cb, 0);
    Record(cb, Passes()[0], 1);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    const std::vector<KmdModelJob> jobs = RunJobs(cb, kWaitNs);
    std::vector<KmdModelJob> renders;
    size_t binning = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].type == GPU_JDH_JOB_TYPE_BINNING) {
            // Checked at each binning job as the list is walked: if a rendering job had already
            // been seen, renders would not be empty and the order would be wrong.
            EXPECT_TRUE(renders.empty()) << "binned before the frame";
            ++binning;
        } else if (jobs[i].type == GPU_JDH_JOB_TYPE_RENDER) {
            renders.push_back(jobs[i]);
        }
    }
    // One for the readback and one for the clear that Record puts into the single subpass. The
    // work is binned here, where the first test counts tiling jobs.
    EXPECT_EQ(binning, 2u) << "the colours' readback draw and the clear";
    ASSERT_EQ(renders.size(), 1u);
    const uint8_t* fbd = Bytes(renders[0].value);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PreFrame>(fbd), 2u) << "the depth, by the pre-frame draw";
    const uint64_t low = DescLayout::Load<DescLayout::Fbd::FrameShaderDcdPtr>(fbd);
    ASSERT_NE(low, 0u);
    EXPECT_EQ(FrameShaderDraws(renders[0]), std::vector<uint64_t>{Kmd::InWindowOf(renders[0].value, low)});
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
}

// A local group whose head loads its four-sample colour and whose two
// members resolve it and their own: the head reads back through the
// pre-frame draw, and both stored resolves run as jobs of their own after
// the group's rendering job, behind one barrier.
TEST_F(PassBackEndLoaderTest, ALoadingGroupResolvesAfterItsRendering)
{
    const VkImageLayout color = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    const VkImageLayout general = VK_IMAGE_LAYOUT_GENERAL;
    // The members write formats of their own, so that each resolve job
    // shows whose attachment it resolves.
    const VkFormat kTailFormat = VK_FORMAT_R16G16B16A16_SFLOAT;
    // Index 0 is the head's four-sample colour and 1 the tail's; 2 and 3 are their resolve targets
    // in the same order. Both four-sample images are stored as well as resolved, unlike the one in
    // MakeResolvePass, whose resolve is expected within its own rendering job.
    const VkAttachmentDescription attachments[4] = {
        Attachment(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT, VK_ATTACHMENT_LOAD_OP_LOAD,
                   VK_ATTACHMENT_STORE_OP_STORE, general, general),
        Attachment(kTailFormat, VK_SAMPLE_COUNT_4_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE,
                   VK_IMAGE_LAYOUT_UNDEFINED, general),
        Attachment(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                   VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_UNDEFINED, general),
        Attachment(kTailFormat, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_STORE,
                   VK_IMAGE_LAYOUT_UNDEFINED, general)};
    // Attachment 0 is the colour target of subpass 0 and the input of subpass 1, and both
    // references name GENERAL, so it needs no layout change between the two.
    const VkAttachmentReference first{0, general};
    const VkAttachmentReference second{1, color};
    const VkAttachmentReference firstResolve{2, color};
    const VkAttachmentReference secondResolve{3, color};
    const VkAttachmentReference input{0, general};
    VkSubpassDescription subpasses[2] = {};
    subpasses[0].pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpasses[0].colorAttachmentCount = 1;
    subpasses[0].pColorAttachments = &first;
    subpasses[0].pResolveAttachments = &firstResolve;
    subpasses[1].pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpasses[1].colorAttachmentCount = 1;
    subpasses[1].pColorAttachments = &second;
    subpasses[1].pResolveAttachments = &secondResolve;
    subpasses[1].inputAttachmentCount = 1;
    subpasses[1].pInputAttachments = &input;
    // Subpass 1's fragment shader waits for subpass 0's colour writes. BY_REGION limits the wait
    // to the same part of the frame buffer, which is what lets a tiling device keep both subpasses
    // on one tile.
    const VkSubpassDependency dependency{0,
                                         1,
                                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                         VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                                         VK_ACCESS_INPUT_ATTACHMENT_READ_BIT,
                                         VK_DEPENDENCY_BY_REGION_BIT};
    const VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 4, attachments, 2,
                                      subpasses, 1, &dependency};
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
    const std::vector<VkImageView> views = {View(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT, usage),
                                            View(kTailFormat, VK_SAMPLE_COUNT_4_BIT, usage),
                                            View(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, usage),
                                            View(kTailFormat, VK_SAMPLE_COUNT_1_BIT, usage)};
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(MakePass(info, views));

    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    // Only attachment 0 is loaded, and in GENERAL, so PrepareLoadedTargets, which picks the
    // optimal layouts and covers whole ranges, does not fit here. The load is a colour attachment
    // read in the colour output stage, hence the destination access and stage.
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT;
    // Coming from UNDEFINED, the image's contents are not preserved. That is enough here, since
    // the test checks jobs and descriptors and never the pixels.
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = general;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = Attachments()[0].image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    KREL_LOADER_FN(vkCmdPipelineBarrier)
    (cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0, nullptr, 0, nullptr,
     1, &b);
    Record(cb, Passes()[0], 2);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    // The resolves run as jobs of the rendering type too, so the filter keeps them: one for the
    // group and two resolves, three in all.
    const std::vector<KmdModelJob> renders = JobsOfType(RunJobs(cb, kWaitNs), GPU_JDH_JOB_TYPE_RENDER);
    ASSERT_EQ(renders.size(), 3u) << "the group's rendering job, then one resolve per member";
    const uint8_t* group = Bytes(renders[0].value);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::LdAttachmentEnable>(group), 1u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PreFrame>(group), 1u) << "a readback inside a local group";
    const uint64_t low = DescLayout::Load<DescLayout::Fbd::FrameShaderDcdPtr>(group);
    ASSERT_NE(low, 0u);
    EXPECT_EQ(FrameShaderDraws(renders[0]), std::vector<uint64_t>{Kmd::InWindowOf(renders[0].value, low)});
    const uint64_t rtdFromFbd =
        Core::CommandAreaRender::RENDER_TARGET_OFFSET - Core::CommandAreaRender::FRAME_BUFFER_OFFSET;
    // Reads the colour write format of target rt beside the frame buffer descriptor at fbd. The
    // targets lie RENDER_TARGET_BYTES apart, so rt 0 is the first one after the fixed offset.
    const auto format = [rtdFromFbd](uint64_t fbd, uint32_t rt) {
        return static_cast<uint32_t>(DescLayout::Load<DescLayout::Rtd::ColorWriteFormat>(
            Bytes(fbd) + rtdFromFbd + rt * Core::CommandAreaRender::RENDER_TARGET_BYTES));
    };
    // The group's ring starts at the head's frame buffer; the tail's
    // follows it, its first target the tail's own colour.
    const uint64_t tail = LinkTarget(renders[0].value, DescLayout::Load<DescLayout::Fbd::NextFbdPointer>(group));
    // Without this the two checks below would prove nothing: with equal formats they would pass
    // whichever resolve ran first.
    ASSERT_NE(format(renders[0].value, 0), format(tail, 0)) << "the members' formats tell them apart";
    EXPECT_EQ(format(renders[1].value, 0), format(renders[0].value, 0)) << "the head's resolve first";
    EXPECT_EQ(format(renders[2].value, 0), format(tail, 0)) << "then the tail's";
    // Starts at 1 to skip the group's own job, which does have the flag set. The resolve jobs
    // stand outside the local group and must not carry it.
    for (size_t r = 1; r < renders.size(); ++r) {
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::LdAttachmentEnable>(Bytes(renders[r].value)), 0u);
    }
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
}

}  // namespace pass_back_end
}  // namespace
