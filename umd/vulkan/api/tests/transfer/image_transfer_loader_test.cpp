// Image clears, an image copy, an attachment clear, blits and a resolve
// through the system loader with the validation layer on, on the emulated
// device: the fence signals, the device ran the rendering and binning jobs
// each operation asks for without a fault (renderings ending their chains,
// draws not), each colour clear's render targets carry the packed clear
// colour, one target per cleared subresource, and each blit samples with
// the filter it was given; and a VRLC-compressed colour target written by a
// pass and copied out of.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/renderpass/tests/colour_pass_info.h"
#include "umd/vulkan/api/tests/loader_device.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/bindless.h"
#include "umd/desc/bjd.h"
#include "umd/desc/jdh.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/rtd.h"
#include "umd/utils/config/mdc_switches.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/renderpass/render_pass_instance.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/transfer/buffer_image_copy.h"
#include "umd/vulkan/transfer/transfer_mode.h"

namespace ImageTransferLoaderTests {

// Side of the square images that do not ask for another size. The expected counts are worked from
// it: 32 halves to 1 in five steps, so a full mip chain has six levels, and one layer of a
// four-byte format takes 32 * 32 * 4 = 4096 bytes. Changing it moves the numbers the tests compare
// against.
constexpr uint32_t kExtent = 32;
// Twenty seconds in nanoseconds, the unit Vulkan fence timeouts use. The bound turns a submission
// that does not finish into a failed expectation, where an unbounded wait would hang the run.
constexpr uint64_t kFenceNs = 20'000'000'000ULL;
// Four bytes a texel. The buffer sizes, row offsets and byte comparisons below multiply by a
// literal 4, so a format of another size cannot be put here without changing those too.
constexpr VkFormat kColorFormat = VK_FORMAT_R8G8B8A8_UNORM;

// The emulated device works in this process's address space, so an address found in a job or
// descriptor can be read as a host pointer once cast. Nothing is checked here: a zero address
// gives a null pointer, which is why callers that build an address from a descriptor field first
// assert that the field is not zero. The command memory behind it has to be alive, so jobs are
// decoded before TearDown destroys the pool.
const uint8_t* LoaderJobBytes(uint64_t address)
{
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

// Shared frame of the loader tests. A test makes its images, which the fixture keeps for
// destruction, records into one primary buffer from m_pool, hands it to RunClean and then judges
// the driver by the jobs in the device's log. The descriptors those jobs point at are read back
// from memory, so the checks cover what the device was given and not merely that it finished.
class ImageTransferLoaderTest : public LoaderDevice {
protected:
    // A plain pair of handles with no destructor. Copies are handed out freely; the entry in
    // m_images is the one TearDown destroys from, so a test must not destroy its own copy.
    struct BoundImage {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
    };

    // Set in the constructor because gtest constructs the whole fixture before it calls SetUp. The
    // constructors of derived fixtures run after this one, so their false replaces this true
    // before any device is made.
    ImageTransferLoaderTest() { m_validation = true; }

    // The device and the command pool every test records from.
    void SetUp() override
    {
        // An ASSERT that fails inside the base SetUp returns from that function alone. Without the
        // check after it, this one would carry on and make a pool on a device that may not exist.
        LoaderDevice::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The reset flag lets a test call vkResetCommandBuffer on a single buffer, as the table of
        // invalid regions does between its cases. Vulkan does not allow that call on buffers from
        // a pool made without it.
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                               VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
        ASSERT_EQ(Fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(m_device, &poolInfo, nullptr, &m_pool),
                  VK_SUCCESS);
    }

    // Ends cb and runs it alone on an emptied job log: it completes
    // without a fault and the validation layer found nothing.  Callers
    // wrap it in ASSERT_NO_FATAL_FAILURE and read the jobs with Jobs().
    void RunClean(VkCommandBuffer cb)
    {
        // Ending is asserted, since a buffer that did not end cannot be submitted. What follows is
        // only expected, so that one run reports the fence, the fault state and the validation
        // messages together. Being an ASSERT in a helper, the first line returns from the helper
        // alone, which is why callers need the no-fatal-failure wrapper.
        ASSERT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);
        // Emptied after recording and just before the submission, so that Jobs() afterwards holds
        // the work of this buffer and exact counts can be expected of it.
        KmdModelResetLog();
        EXPECT_EQ(SubmitAndWait(cb, Fence(), kFenceNs), VK_SUCCESS);
        EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);
        // The message list is not cleared here, so anything it gathered earlier in the test, while
        // creating images or recording, fails at this point too. The call to front() is reached
        // only when the expectation fails, because gtest evaluates the streamed text on its
        // failure branch; an empty list is therefore not dereferenced.
        EXPECT_TRUE(m_validationMessages.empty()) << m_validationMessages.front();
    }

    // Runs after failed tests as well, so each handle may still be null; the Vulkan destroy and
    // free calls ignore null handles. The device goes idle first, since nothing may be destroyed
    // while submitted work uses it. Users go before what they use: the framebuffer before its pass
    // and view, the view before its image, each image before its memory, and everything before the
    // base class tears down the device.
    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            if (m_pool != VK_NULL_HANDLE) {
                Fn<PFN_vkDestroyCommandPool>("vkDestroyCommandPool")(m_device, m_pool, nullptr);
            }
            Fn<PFN_vkDestroyFramebuffer>("vkDestroyFramebuffer")(m_device, m_framebuffer, nullptr);
            Fn<PFN_vkDestroyRenderPass>("vkDestroyRenderPass")(m_device, m_pass, nullptr);
            Fn<PFN_vkDestroyImageView>("vkDestroyImageView")(m_device, m_view, nullptr);
            // The list may hold entries whose creation failed halfway, because MakeImage adds its
            // result whatever happened. Their missing handles are null and are skipped by the
            // calls.
            for (BoundImage& b : m_images) {
                Fn<PFN_vkDestroyImage>("vkDestroyImage")(m_device, b.image, nullptr);
                Fn<PFN_vkFreeMemory>("vkFreeMemory")(m_device, b.memory, nullptr);
            }
        }
        LoaderDevice::TearDown();
    }

    // Finds the identifier under which the device model keeps this queue's jobs, emits and fault
    // state. The queue handle is cast to the driver's own object, and the context call fills in
    // both an id and a page, of which the page is not needed. The model's per-queue lookups in
    // these tests go through this id, so they all look at the first queue, m_queues[0].
    uint32_t QueueId()
    {
        uint32_t id = 0;
        uint64_t page = 0;
        Core::ApiObjectCast<Core::Queue*>(m_queues[0])->GetTriQueue()->GetSWCtx(id, page);
        return id;
    }

    // Square two-dimensional form: it fills in the usual create info, overrides the level count
    // and leaves creation to the other overload. The level count has to fit the extent, at most
    // six for a side of 32.
    BoundImage MakeImage(VkFormat format, uint32_t levels, uint32_t layers, VkImageUsageFlags usage,
                         uint32_t extent = kExtent)
    {
        VkImageCreateInfo info = ImageInfo2D(format, {extent, extent}, usage, layers);
        info.mipLevels = levels;
        return MakeImage(info);
    }

    // Creates, allocates and binds one image at offset zero of its own memory. The function
    // returns a value, so it cannot use ASSERT, which returns nothing; it records failures with
    // EXPECT and goes on. Callers therefore check ASSERT_FALSE(HasFailure()) after making their
    // images and before using any handle.
    BoundImage MakeImage(const VkImageCreateInfo& info)
    {
        BoundImage out;
        EXPECT_EQ(Fn<PFN_vkCreateImage>("vkCreateImage")(m_device, &info, nullptr, &out.image), VK_SUCCESS);
        VkMemoryRequirements needs{};
        Fn<PFN_vkGetImageMemoryRequirements>("vkGetImageMemoryRequirements")(m_device, out.image, &needs);
        uint32_t type = 0;
        // Takes the lowest memory type the image allows: bits 0b0110 stop the loop at type 1. The
        // bound is tested before the shift, so a shift by 32, which is undefined for a 32-bit
        // value, is not reached. With no bit set the loop ends at 32 and the expectation below
        // fails.
        while (type < 32 && (needs.memoryTypeBits & (1U << type)) == 0) {
            ++type;
        }
        EXPECT_LT(type, 32u);
        const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, type};
        EXPECT_EQ(Fn<PFN_vkAllocateMemory>("vkAllocateMemory")(m_device, &alloc, nullptr, &out.memory), VK_SUCCESS);
        EXPECT_EQ(Fn<PFN_vkBindImageMemory>("vkBindImageMemory")(m_device, out.image, out.memory, 0), VK_SUCCESS);
        // Registered whether or not the calls above succeeded, so that whatever was created is
        // still released by TearDown.
        m_images.push_back(out);
        return out;
    }

    // Records one barrier over every level and layer of the image, with all commands on both
    // sides, so a test need not reason about stages. Passing UNDEFINED as the old layout lets the
    // contents go, which is fine for an image about to be written. For a format with depth and
    // stencil the aspect must name both, even where the next command touches one. No queue family
    // ownership changes hands.
    void ToLayout(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, VkImageLayout from, VkImageLayout to,
                  VkAccessFlags srcAccess, VkAccessFlags dstAccess)
    {
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = srcAccess;
        barrier.dstAccessMask = dstAccess;
        barrier.oldLayout = from;
        barrier.newLayout = to;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
        Fn<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier")(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                                                             nullptr, 1, &barrier);
    }

    // A four-sample colour image the transfers may also render to.
    static VkImageCreateInfo FourSampleColour(uint32_t layers, VkImageUsageFlags usage)
    {
        // The attachment bit is added to the caller's usage, so the tests that clear and copy
        // multisampled images need only name their transfer bits.
        return ImageInfo2D(kColorFormat, {kExtent, kExtent}, usage | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, layers,
                           VK_SAMPLE_COUNT_4_BIT);
    }

    // A pass over a colour image (three layers unless told) whose one
    // subpass writes it.
    void MakePass(VkImage image, uint32_t layers = 3, VkAttachmentLoadOp load = VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                  uint32_t side = kExtent)
    {
        // Fills m_view, m_pass and m_framebuffer in that order, since the framebuffer names the
        // other two. There is one slot for each, so a second call in a test would overwrite
        // handles that TearDown still has to destroy. The side and layer count have to match the
        // image given. With the clear load operation the caller must also pass a clear value when
        // it begins the pass; the default load needs none.
        const VkImageViewCreateInfo view = ColourViewInfo(image, kColorFormat, layers);
        ASSERT_EQ(Fn<PFN_vkCreateImageView>("vkCreateImageView")(m_device, &view, nullptr, &m_view), VK_SUCCESS);
        const ColourPassInfo pass(kColorFormat, load);
        ASSERT_EQ(Fn<PFN_vkCreateRenderPass>("vkCreateRenderPass")(m_device, &pass.info, nullptr, &m_pass), VK_SUCCESS);
        const VkFramebufferCreateInfo framebuffer{
            VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, m_pass, 1, &m_view, side, side, layers};
        ASSERT_EQ(Fn<PFN_vkCreateFramebuffer>("vkCreateFramebuffer")(m_device, &framebuffer, nullptr, &m_framebuffer),
                  VK_SUCCESS);
    }

    // Every job the device ran since the log was emptied.
    std::vector<KmdModelJob> Jobs()
    {
        // Offers room for 1024 jobs and then shrinks the vector to the number the model reports.
        // The log is not emptied by this function: RunClean does that before it submits, while the
        // misuse tests let it grow and compare counts taken before and after.
        std::vector<KmdModelJob> jobs(1024);
        jobs.resize(KmdModelQueueJobs(QueueId(), jobs.data(), jobs.size()));
        return jobs;
    }

    // Made in SetUp, so it stays null when the base SetUp fails. Destroying it also frees the
    // command buffers allocated from it, which is why no test frees one itself.
    VkCommandPool m_pool = VK_NULL_HANDLE;
    // This and the two handles below stay null in tests that do not call MakePass, and TearDown
    // hands them to the destroy calls either way.
    VkRenderPass m_pass = VK_NULL_HANDLE;
    VkFramebuffer m_framebuffer = VK_NULL_HANDLE;
    VkImageView m_view = VK_NULL_HANDLE;
    // Owns the images and memories for the length of the test. The BoundImage values held by tests
    // are copies of these handles.
    std::vector<BoundImage> m_images;
};

// Records every kind of operation into one buffer, so the jobs come back mixed and have to be told
// apart by their contents. Renderings are split by whether they end their chain, clears are
// recognised by their packed colour, and draws by their vertex count: four for a copy's quad, six
// for an attachment clear's rectangle.
TEST_F(ImageTransferLoaderTest, ClearsCopiesAndAttachmentClearsRunTheirJobs)
{
    VkFormatProperties depthProps{};
    InstanceFn<PFN_vkGetPhysicalDeviceFormatProperties>("vkGetPhysicalDeviceFormatProperties")(
        m_gpu, VK_FORMAT_D24_UNORM_S8_UINT, &depthProps);
    // The depth clear below needs this format as a transfer destination. Asserted up front, so
    // that a device without it fails here with a plain cause and not later in the job counts.
    ASSERT_NE(depthProps.optimalTilingFeatures & VK_FORMAT_FEATURE_TRANSFER_DST_BIT, 0u);

    const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // Two levels of three layers give six subresources, the number of red renderings and of
    // distinct targets expected at the end.
    const BoundImage cleared = MakeImage(kColorFormat, 2, 3, usage);
    const BoundImage depth = MakeImage(VK_FORMAT_D24_UNORM_S8_UINT, 1, 1, VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    const BoundImage source = MakeImage(kColorFormat, 1, 1, usage);
    const BoundImage copied = MakeImage(kColorFormat, 1, 1, usage);
    const BoundImage attachment = MakeImage(kColorFormat, 1, 3, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(MakePass(attachment.image));

    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    constexpr VkImageLayout DST = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    constexpr VkImageLayout SRC = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    constexpr VkImageAspectFlags COLOR = VK_IMAGE_ASPECT_COLOR_BIT;
    ToLayout(cb, cleared.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, DST, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
    ToLayout(cb, depth.image, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, VK_IMAGE_LAYOUT_UNDEFINED, DST,
             0, VK_ACCESS_TRANSFER_WRITE_BIT);
    ToLayout(cb, source.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, DST, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
    ToLayout(cb, copied.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, DST, 0, VK_ACCESS_TRANSFER_WRITE_BIT);

    const VkClearColorValue red = {{1.0F, 0.0F, 0.0F, 1.0F}};
    const VkImageSubresourceRange all = {COLOR, 0, 2, 0, 3};
    Fn<PFN_vkCmdClearColorImage>("vkCmdClearColorImage")(cb, cleared.image, DST, &red, 1, &all);
    const VkClearDepthStencilValue half = {0.5F, 0};
    // The range names depth alone although the barrier above moved both aspects. The layout change
    // covers the packed image as a whole, while the clear is limited to the aspect asked for.
    const VkImageSubresourceRange depthOnly = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    Fn<PFN_vkCmdClearDepthStencilImage>("vkCmdClearDepthStencilImage")(cb, depth.image, DST, &half, 1, &depthOnly);
    const VkImageSubresourceRange one = {COLOR, 0, 1, 0, 1};
    const VkClearColorValue green = {{0.0F, 1.0F, 0.0F, 1.0F}};
    Fn<PFN_vkCmdClearColorImage>("vkCmdClearColorImage")(cb, source.image, DST, &green, 1, &one);
    // The source has just been cleared and is read next. The barrier moves it to the source layout
    // and makes the clear's write available to the copy's read.
    ToLayout(cb, source.image, COLOR, DST, SRC, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    // Two regions chosen to take different paths. The first covers the whole surface; the second
    // moves 8 by 8 texels from (4, 4) to (8, 8), cuts into the destination, and is the one that
    // leads to the quads counted below.
    const VkImageCopy regions[2] = {
        {{COLOR, 0, 0, 1}, {0, 0, 0}, {COLOR, 0, 0, 1}, {0, 0, 0}, {kExtent, kExtent, 1}},
        {{COLOR, 0, 0, 1}, {4, 4, 0}, {COLOR, 0, 0, 1}, {8, 8, 0}, {8, 8, 1}},
    };
    Fn<PFN_vkCmdCopyImage>("vkCmdCopyImage")(cb, source.image, SRC, copied.image, DST, 2, regions);

    const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
                                      nullptr,
                                      m_pass,
                                      m_framebuffer,
                                      {{0, 0}, {kExtent, kExtent}},
                                      0,
                                      nullptr};
    Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    VkClearAttachment clear{};
    clear.aspectMask = COLOR;
    clear.colorAttachment = 0;
    clear.clearValue.color = {{0.0F, 0.0F, 1.0F, 1.0F}};
    // One rectangle on layer 0 and one on layer 2, skipping layer 1, so two draws of six vertices
    // are expected although the attachment has three layers.
    const VkClearRect rects[2] = {{{{0, 0}, {8, 8}}, 0, 1}, {{{8, 8}, {8, 8}}, 2, 1}};
    Fn<PFN_vkCmdClearAttachments>("vkCmdClearAttachments")(cb, 1, &clear, 2, rects);
    Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(cb);
    ASSERT_NO_FATAL_FAILURE(RunClean(cb));

    const std::vector<KmdModelJob> jobs = Jobs();
    // Where each emitted job ended its chain, by channel.
    std::map<std::pair<uint32_t, uint64_t>, bool> chainEnds;
    // Renderings are expected on channel 0 and binning and tiling work on channel 1, so those two
    // are asked for their emits. The two arrays are filled in parallel; only the addresses are
    // shrunk to the returned count, and the loop is bounded by them, so the unused tail of the
    // other array is not read.
    for (uint32_t channel : {0U, 1U}) {
        std::vector<uint64_t> addresses(1024);
        std::vector<int> ends(1024);
        addresses.resize(KmdModelQueueEmits(QueueId(), channel, addresses.data(), ends.data(), addresses.size()));
        for (size_t i = 0; i < addresses.size(); ++i) {
            // Keyed by channel as well as address, so that emits of the two channels are kept
            // apart and each job in the loop below finds the entry of its own channel.
            chainEnds[{channel, addresses[i]}] = ends[i] != 0;
        }
    }
    // The expected words come from the driver's own packing function. The comparison therefore
    // shows that the red asked for reached the render target descriptor in the right place, and
    // says nothing about whether the packing itself is right.
    unsigned packed[4] = {};
    Core::ClearValue redValue = {};
    redValue.float32[0] = 1.0F;
    redValue.float32[3] = 1.0F;
    Core::FormatQuery::PopulateClearColor(kColorFormat, redValue, true, packed);
    size_t clearRenders = 0;
    // Addresses are gathered in a set beside the plain count. Six renderings that wrote one
    // subresource twice would still count six, but the set would then hold five.
    std::set<uint64_t> targets;
    size_t renders = 0;
    size_t passRenders = 0;
    size_t quads = 0;
    size_t clearDraws = 0;
    size_t tiling = 0;
    // The source's address is where its green clear wrote; the copy's quad
    // samples there.
    unsigned packedGreen[4] = {};
    Core::ClearValue greenValue = {};
    greenValue.float32[1] = 1.0F;
    greenValue.float32[3] = 1.0F;
    Core::FormatQuery::PopulateClearColor(kColorFormat, greenValue, true, packedGreen);
    std::vector<uint64_t> greenTargets;
    std::vector<uint64_t> sampled;
    for (const KmdModelJob& job : jobs) {
        // Looked up before the job type is known, so the result may be the end iterator. Both
        // branches that use it assert against that before they read the flag.
        const auto end = chainEnds.find({job.channel, job.address});
        if (job.type == GPU_JDH_JOB_TYPE_RENDER) {
            EXPECT_EQ(job.channel, 0u);
            // Each transfer's rendering ends its chain; the pass's own
            // renderings leave that to the flush behind them.
            ASSERT_NE(end, chainEnds.end());
            // A rendering that leaves its chain open belongs to the render pass. It is counted
            // apart and skipped, since its render target is not one of the transfers being
            // checked.
            if (!end->second) {
                ++passRenders;
                continue;
            }
            ++renders;
            // The frame the job drew; its first render target follows it.
            const uint8_t* rtd = LoaderJobBytes(job.value - Core::CommandAreaRender::FRAME_BUFFER_OFFSET +
                                       Core::CommandAreaRender::RENDER_TARGET_OFFSET);
            // Two clear words are compared, and a match adds the written address to the set. The
            // green comparison below works the same way but keeps a list, because there the number
            // of matches matters: one clear of the source must give exactly one address.
            if (DescLayout::Load<DescLayout::Rtd::ColorClearValue0>(rtd) == packed[0] &&
                DescLayout::Load<DescLayout::Rtd::ColorClearValue1>(rtd) == packed[1]) {
                ++clearRenders;
                targets.insert(DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(rtd));
            }
            if (DescLayout::Load<DescLayout::Rtd::ColorClearValue0>(rtd) == packedGreen[0] &&
                DescLayout::Load<DescLayout::Rtd::ColorClearValue1>(rtd) == packedGreen[1]) {
                greenTargets.push_back(DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(rtd));
            }
        } else if (job.type == GPU_JDH_JOB_TYPE_BINNING) {
            EXPECT_EQ(job.channel, 1u);
            // A draw never ends its chain: the binning chain's cache flush
            // does.
            ASSERT_NE(end, chainEnds.end());
            EXPECT_FALSE(end->second);
            const uint32_t vertices = DescLayout::Load<DescLayout::Bjd::VertexCount>(LoaderJobBytes(job.address));
            // The draw is identified by the vertex count in its own job descriptor. Any other
            // count is left out of both totals, so an unrelated draw on the channel would not
            // disturb them.
            quads += vertices == 4 ? 1 : 0;
            clearDraws += vertices == 6 ? 1 : 0;
            if (vertices == 4) {
                // The textures the quad samples, in the set its bindless
                // block names: the copy's names the source image.
                const uint64_t low = DescLayout::Load<DescLayout::Bindless::BindlessSet0BaseAddr>(
                    LoaderJobBytes(job.address + Core::BinningCommandArea::BINDLESS));
                // The bindless block holds only the low half of the set's address, and zero would
                // mean there is no set to read. Asserted, because the address built from it is
                // dereferenced next.
                ASSERT_NE(low, 0u);
                // The upper 32 bits come from the job's own address, which works while the set
                // lies in the same 4 GiB window as the job. For a job at 0x7F1234567800 and a low
                // half of 0x34569000, the mask leaves 0x7F1200000000 and the result is
                // 0x7F1234569000.
                const uint64_t set = (job.address & ~0xFFFFFFFFULL) | low;
                // Collects the surface address of each texture slot in the first 256 bytes of the
                // set, without asking which slots the draw uses. That is enough here, because the
                // list is only searched for the one address the green clear wrote.
                for (uint64_t at = set; at < set + 256; at += GPU_TSHARP_BYTES) {
                    sampled.push_back(DescLayout::Load<DescLayout::Tsharp::SurfaceAddress>(LoaderJobBytes(at)));
                }
            }
        } else if (job.type == GPU_JDH_JOB_TYPE_TILING) {
            EXPECT_EQ(job.channel, 1u);
            ++tiling;
        }
    }
    // Two levels of three layers, one render each, each at its own
    // subresource.
    EXPECT_EQ(clearRenders, 6u);
    // Together with the count above this shows one rendering for each subresource: six in number
    // and no address repeated.
    EXPECT_EQ(targets.size(), 6u);
    // Colour clears 6 + 1, depth clear 1, copies 2.
    EXPECT_GE(renders, 10u);
    // The pass holds binning work (its attachment clear), so it renders.
    EXPECT_GE(passRenders, 1u);
    // The partial copy draws one quad behind its tiling job, and, its
    // destination being VRLC-compressed, one more that reads back the
    // blocks the region cuts; the attachment clear one rectangle of six
    // vertices on each of layers 0 and 2.
    EXPECT_EQ(quads, 2u);
    // Asserted and not merely expected, because the next line indexes the first element. That line
    // then wants the address once among everything the two quads sample: the copy's quad reads the
    // source, while the other reads back the destination.
    ASSERT_EQ(greenTargets.size(), 1u);
    EXPECT_EQ(std::count(sampled.begin(), sampled.end(), greenTargets[0]), 1);
    EXPECT_EQ(clearDraws, 2u);
    EXPECT_GE(tiling, 1u);
}

// Everything is recorded into one buffer, then the draws are sorted by the filter in their
// samplers. Each operation has a known number of destination slices and a known filter, so the
// totals follow by addition. The texels are not looked at, which is why sources can go straight
// from the undefined layout to the source layout.
TEST_F(ImageTransferLoaderTest, BlitsAndAResolveRunOneDrawPerSliceWithTheirFilter)
{
    constexpr VkImageLayout DST = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    constexpr VkImageLayout SRC = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    constexpr VkImageAspectFlags COLOR = VK_IMAGE_ASPECT_COLOR_BIT;
    // The full chain of a 32-texel image: 32, 16, 8, 4, 2, 1. The loop below starts at level 1 and
    // so blits five times.
    constexpr uint32_t kLevels = 6;
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    const BoundImage source = MakeImage(kColorFormat, 1, 1, usage);
    const BoundImage scaled = MakeImage(kColorFormat, 1, 1, usage);
    const BoundImage chain = MakeImage(kColorFormat, kLevels, 1, usage);
    VkImageCreateInfo volume{};
    volume.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    volume.imageType = VK_IMAGE_TYPE_3D;
    volume.format = kColorFormat;
    volume.extent = {8, 8, 4};
    volume.mipLevels = 1;
    volume.arrayLayers = 1;
    volume.samples = VK_SAMPLE_COUNT_1_BIT;
    volume.tiling = VK_IMAGE_TILING_OPTIMAL;
    volume.usage = usage;
    const BoundImage deep = MakeImage(volume);
    // The same create info serves the second volume with its depth halved. Creation reads the
    // structure during the call, so changing it afterwards does not affect the first image.
    volume.extent.depth = 2;
    const BoundImage shallow = MakeImage(volume);
    // Copied from the volume after its depth was set to 2, so the type, extent, sample count and
    // usage all have to be replaced. What stays is the format, the single level and layer, and the
    // optimal tiling.
    VkImageCreateInfo multi = volume;
    multi.imageType = VK_IMAGE_TYPE_2D;
    multi.extent = {kExtent, kExtent, 1};
    multi.samples = VK_SAMPLE_COUNT_4_BIT;
    multi.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    const BoundImage sampled4 = MakeImage(multi);
    const BoundImage resolved = MakeImage(kColorFormat, 1, 1, usage);
    ASSERT_FALSE(HasFailure());

    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    const VkAccessFlags write = VK_ACCESS_TRANSFER_WRITE_BIT;
    const VkAccessFlags read = VK_ACCESS_TRANSFER_READ_BIT;
    ToLayout(cb, source.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, SRC, 0, read);
    ToLayout(cb, scaled.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, DST, 0, write);
    ToLayout(cb, deep.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, SRC, 0, read);
    ToLayout(cb, shallow.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, DST, 0, write);
    ToLayout(cb, sampled4.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, SRC, 0, read);
    ToLayout(cb, resolved.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, DST, 0, write);
    // The whole chain starts in the destination layout. The loop then moves one level at a time to
    // the source layout, just before that level is read.
    ToLayout(cb, chain.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, DST, 0, write);

    const auto blit = Fn<PFN_vkCmdBlitImage>("vkCmdBlitImage");
    const int32_t e = static_cast<int32_t>(kExtent);
    // Scaled down with a linear filter, then mirrored in x with nearest.
    const VkImageBlit down = {{COLOR, 0, 0, 1}, {{0, 0, 0}, {e, e, 1}}, {COLOR, 0, 0, 1}, {{0, 0, 0}, {e / 2, e / 2, 1}}};
    blit(cb, source.image, SRC, scaled.image, DST, 1, &down, VK_FILTER_LINEAR);
    // The source corners run from x = 32 to x = 0 while the destination runs from 0 to 32, which
    // is how a blit states a mirror. It covers the result of the scaled blit before it; both are
    // still counted, because the test looks at jobs.
    const VkImageBlit mirror = {{COLOR, 0, 0, 1}, {{e, 0, 0}, {0, e, 1}}, {COLOR, 0, 0, 1}, {{0, 0, 0}, {e, e, 1}}};
    blit(cb, source.image, SRC, scaled.image, DST, 1, &mirror, VK_FILTER_NEAREST);
    // Four slices into two: one draw per destination slice.
    const VkImageBlit slices = {{COLOR, 0, 0, 1}, {{0, 0, 0}, {8, 8, 4}}, {COLOR, 0, 0, 1}, {{0, 0, 0}, {8, 8, 2}}};
    // The source depth of 4 maps onto a destination depth of 2, so each destination slice stands
    // for two source slices. The draw count follows the destination, giving two.
    blit(cb, deep.image, SRC, shallow.image, DST, 1, &slices, VK_FILTER_LINEAR);
    const VkImageResolve resolve = {{COLOR, 0, 0, 1}, {0, 0, 0}, {COLOR, 0, 0, 1}, {0, 0, 0}, {kExtent, kExtent, 1}};
    Fn<PFN_vkCmdResolveImage>("vkCmdResolveImage")(cb, sampled4.image, SRC, resolved.image, DST, 1, &resolve);
    // A mip chain, each level blitted from the one above it.
    for (uint32_t level = 1; level < kLevels; ++level) {
        // Built by hand because ToLayout moves every level, and here source and destination levels
        // of one image must be in different layouts at once. It covers only level - 1, waits for
        // the blit that wrote it and makes that write readable. Without it the next blit could
        // read the level before it was finished.
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = write;
        barrier.dstAccessMask = read;
        barrier.oldLayout = DST;
        barrier.newLayout = SRC;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = chain.image;
        barrier.subresourceRange = {COLOR, level - 1, 1, 0, 1};
        Fn<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier")(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                                                             nullptr, 1, &barrier);
        const int32_t from = e >> (level - 1);
        const int32_t to = e >> level;
        const VkImageBlit step = {{COLOR, level - 1, 0, 1}, {{0, 0, 0}, {from, from, 1}}, {COLOR, level, 0, 1},
                                  {{0, 0, 0}, {to, to, 1}}};
        blit(cb, chain.image, SRC, chain.image, DST, 1, &step, VK_FILTER_LINEAR);
    }
    ASSERT_NO_FATAL_FAILURE(RunClean(cb));

    size_t renders = 0;
    size_t quads = 0;
    size_t linearDraws = 0;
    size_t nearestDraws = 0;
    for (const KmdModelJob& job : Jobs()) {
        if (job.type == GPU_JDH_JOB_TYPE_RENDER) {
            ++renders;
        } else if (job.type == GPU_JDH_JOB_TYPE_BINNING &&
                   DescLayout::Load<DescLayout::Bjd::VertexCount>(LoaderJobBytes(job.address)) == 4) {
            // Reached only for binning jobs of four vertices, so these are the blit and resolve
            // quads. Textures are read through set 0 in the test above; the sampler is read
            // through set 1 here.
            ++quads;
            // The draw's sampler, named by the bindless block of its area.
            const uint64_t low = DescLayout::Load<DescLayout::Bindless::BindlessSet1BaseAddr>(
                LoaderJobBytes(job.address + Core::BinningCommandArea::BINDLESS));
            // Zero would leave no sampler to read, so the test stops before the address is put
            // together and dereferenced. The upper half of that address again comes from the job.
            ASSERT_NE(low, 0u);
            const uint8_t* sampler = LoaderJobBytes((job.address & ~0xFFFFFFFFULL) | low);
            const uint64_t mag = DescLayout::Load<DescLayout::Ssharp::MagFilter>(sampler);
            const uint64_t min = DescLayout::Load<DescLayout::Ssharp::MinFilter>(sampler);
            // A blit takes a single filter, so both directions of the sampler must agree. That
            // also makes it enough to sort the draws by the magnifying one.
            EXPECT_EQ(mag, min);
            linearDraws += mag == GPU_SSHARP_FILTER_LINEAR ? 1 : 0;
            nearestDraws += mag == GPU_SSHARP_FILTER_NEAREST ? 1 : 0;
        }
    }
    // Scaled 1, mirrored 1, 3D 2, resolve 1, chain 5: one rendering job
    // and one quad each.
    EXPECT_EQ(renders, 10u);
    EXPECT_EQ(quads, 10u);
    // Linear: one scaled blit, two slices and five chain levels make 8. Nearest: the mirrored blit
    // and the resolve make 2, which shows that a resolve's draw samples with nearest although no
    // filter is given to it.
    EXPECT_EQ(linearDraws, 8u);
    EXPECT_EQ(nearestDraws, 2u);
}

// What an application would try next: depth and depth/stencil blits of
// every depth format the device can blit, a scaled blit mirrored on both
// axes, and a 3D blit mirrored in depth.  Validation stays silent and the
// device runs one rendering job per pass and slice without a fault.
TEST_F(ImageTransferLoaderTest, DepthAndDoublyMirroredBlitsRunSilently)
{
    // The depth part is driven by a table and adapts to the device: a format that cannot be
    // blitted is left out and its quads are not added to the expected sum. The colour and volume
    // blits after it are fixed, and together the parts give one total to compare with the log.
    constexpr VkImageLayout DST = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    constexpr VkImageLayout SRC = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    constexpr VkImageAspectFlags COLOR = VK_IMAGE_ASPECT_COLOR_BIT;
    constexpr VkImageAspectFlags DEPTH = VK_IMAGE_ASPECT_DEPTH_BIT;
    constexpr VkImageAspectFlags BOTH = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    const VkAccessFlags write = VK_ACCESS_TRANSFER_WRITE_BIT;
    const VkAccessFlags read = VK_ACCESS_TRANSFER_READ_BIT;
    const int32_t e = static_cast<int32_t>(kExtent);
    // The quads each blit draws: D32S8 keeps its stencil apart, so a
    // depth+stencil blit of it is two passes; writing only the depth of
    // packed D24S8 first reads the texels back to keep their stencil.
    const struct {
        VkFormat format;
        VkImageAspectFlags aspects;
        // Quads expected of one blit of this format and these aspects. The packed format appears
        // twice in the table because the answer depends on the aspects: one quad when both are
        // written, two when only the depth is.
        size_t quads;
    } depthCases[] = {
        {VK_FORMAT_D32_SFLOAT, DEPTH, 1},
        {VK_FORMAT_D24_UNORM_S8_UINT, BOTH, 1},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, BOTH, 2},
        {VK_FORMAT_D24_UNORM_S8_UINT, DEPTH, 2},
    };
    const auto formatProps =
        InstanceFn<PFN_vkGetPhysicalDeviceFormatProperties>("vkGetPhysicalDeviceFormatProperties");
    const VkFormatFeatureFlags blits = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    struct DepthBlit {
        BoundImage src;
        BoundImage dst;
        VkImageAspectFlags aspects;
        // Whether the format has a stencil aspect at all, which can differ from the aspects being
        // blitted. The layout barriers go by this flag and the blit by the aspects.
        bool stencil;
    };
    std::vector<DepthBlit> depthBlits;
    size_t expected = 0;
    for (const auto& c : depthCases) {
        VkFormatProperties props{};
        formatProps(m_gpu, c.format, &props);
        // Both bits are needed, as the format serves as source and destination. Comparing with the
        // full mask rejects a format that has just one of them.
        if ((props.optimalTilingFeatures & blits) != blits) {
            continue;
        }
        // The stencil flag is taken as true for every format but the pure 32-bit depth one. That
        // holds for this table; another depth-only format added to it would need its own answer
        // here.
        depthBlits.push_back({MakeImage(c.format, 1, 1, usage), MakeImage(c.format, 1, 1, usage), c.aspects,
                              c.format != VK_FORMAT_D32_SFLOAT});
        // With all four cases supported the sum is 1 + 1 + 2 + 2 = 6, and the final count expects
        // 6 + 1 + 2 = 9 quads.
        expected += c.quads;
    }
    // Guards against an empty pass: if every format were skipped, the loops below would do nothing
    // and the depth half of the test would succeed without having tested anything.
    ASSERT_FALSE(depthBlits.empty()) << "no depth format can be blitted";
    // Half the side of its destination, 16 against 32, which gives the doubly mirrored blit below
    // its factor of two.
    const BoundImage source = MakeImage(kColorFormat, 1, 1, usage, kExtent / 2);
    const BoundImage scaled = MakeImage(kColorFormat, 1, 1, usage);
    VkImageCreateInfo volume{};
    volume.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    volume.imageType = VK_IMAGE_TYPE_3D;
    volume.format = kColorFormat;
    volume.extent = {8, 8, 4};
    volume.mipLevels = 1;
    volume.arrayLayers = 1;
    volume.samples = VK_SAMPLE_COUNT_1_BIT;
    volume.tiling = VK_IMAGE_TILING_OPTIMAL;
    volume.usage = usage;
    const BoundImage deep = MakeImage(volume);
    volume.extent.depth = 2;
    const BoundImage shallow = MakeImage(volume);
    ASSERT_FALSE(HasFailure());

    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    const auto blit = Fn<PFN_vkCmdBlitImage>("vkCmdBlitImage");
    for (const DepthBlit& d : depthBlits) {
        // Layouts move for every aspect the format has.
        const VkImageAspectFlags all = d.stencil ? BOTH : DEPTH;
        ToLayout(cb, d.src.image, all, VK_IMAGE_LAYOUT_UNDEFINED, SRC, 0, read);
        ToLayout(cb, d.dst.image, all, VK_IMAGE_LAYOUT_UNDEFINED, DST, 0, write);
        // Depth blits filter nearest only; scaled down to a quarter.
        const VkImageBlit region = {{d.aspects, 0, 0, 1}, {{0, 0, 0}, {e, e, 1}}, {d.aspects, 0, 0, 1},
                                    {{0, 0, 0}, {e / 2, e / 2, 1}}};
        blit(cb, d.src.image, SRC, d.dst.image, DST, 1, &region, VK_FILTER_NEAREST);
    }
    ToLayout(cb, source.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, SRC, 0, read);
    ToLayout(cb, scaled.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, DST, 0, write);
    ToLayout(cb, deep.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, SRC, 0, read);
    ToLayout(cb, shallow.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, DST, 0, write);
    // Mirrored in x and y and scaled up twice.
    const VkImageBlit both = {{COLOR, 0, 0, 1}, {{e / 2, e / 2, 0}, {0, 0, 1}}, {COLOR, 0, 0, 1},
                              {{0, 0, 0}, {e, e, 1}}};
    // The source corners run from (16, 16) to (0, 0) and the destination from (0, 0) to (32, 32),
    // so both axes are reversed while the size doubles. One slice, hence one quad.
    blit(cb, source.image, SRC, scaled.image, DST, 1, &both, VK_FILTER_LINEAR);
    // The destination given back to front: drawn front to back, the
    // source depth pair swapped.
    const VkImageBlit backwards = {{COLOR, 0, 0, 1}, {{0, 0, 0}, {8, 8, 4}}, {COLOR, 0, 0, 1}, {{0, 0, 2}, {8, 8, 0}}};
    // The destination depth runs from 2 to 0, and the number of slices is the distance between the
    // two, still 2. A count taken as end minus start without care for the sign would not give the
    // two quads expected here.
    blit(cb, deep.image, SRC, shallow.image, DST, 1, &backwards, VK_FILTER_LINEAR);
    ASSERT_NO_FATAL_FAILURE(RunClean(cb));
    size_t renders = 0;
    size_t quads = 0;
    for (const KmdModelJob& job : Jobs()) {
        renders += job.type == GPU_JDH_JOB_TYPE_RENDER ? 1 : 0;
        quads += job.type == GPU_JDH_JOB_TYPE_BINNING &&
                         DescLayout::Load<DescLayout::Bjd::VertexCount>(LoaderJobBytes(job.address)) == 4
                     ? 1
                     : 0;
    }
    // The depth blits' quads, the mirrored blit, two slices; each draw in a
    // rendering job of its own (decompressions of packed depth add more).
    EXPECT_EQ(quads, expected + 1 + 2);
    // A lower bound only. The draws' own renderings are sure to be there, while preparatory ones
    // that draw no quad may come on top, so equality would be too strict.
    EXPECT_GE(renders, quads);
}

// The same device without the validation layer, given what Vulkan's valid
// usage forbids: each command records into a buffer of its own, which
// either ends with an error or runs to its fence without a device fault,
// drawing nothing for a region that names no texel of its images.
class ImageTransferMisuseTest : public ImageTransferLoaderTest {
protected:
    // Runs after the base constructor and so overrides its true before SetUp makes the device. The
    // commands below break valid usage on purpose, and the driver itself is meant to see them.
    ImageTransferMisuseTest() { m_validation = false; }
    // The rendering jobs the queue has run so far.
    int Renders()
    {
        // Counts over the whole log, which these tests do not empty between cases, so a caller
        // takes the number before and after a submission and uses the difference. Signed, because
        // the table it is compared with uses -1 for a case that is not counted.
        int renders = 0;
        for (const KmdModelJob& job : Jobs()) {
            renders += job.type == GPU_JDH_JOB_TYPE_RENDER ? 1 : 0;
        }
        return renders;
    }
};

// Two tables of invalid blits and resolves and a handful of null or empty calls go through one
// helper. Each gets a fresh buffer, so an error left behind by one case cannot leak into the next.
// The requirement is graded: cases marked as drawing nothing must end successfully and add no
// rendering, while the others may fail at the end of recording but must not fault the device.
TEST_F(ImageTransferMisuseTest, BadBlitsAndResolvesNeitherCrashNorFault)
{
    constexpr VkImageLayout DST = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    constexpr VkImageLayout SRC = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    constexpr VkImageAspectFlags COLOR = VK_IMAGE_ASPECT_COLOR_BIT;
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    const BoundImage a = MakeImage(kColorFormat, 1, 1, usage);
    const BoundImage b = MakeImage(kColorFormat, 1, 1, usage);
    const VkImageCreateInfo multi =
        ImageInfo2D(kColorFormat, {kExtent, kExtent},
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 1, VK_SAMPLE_COUNT_4_BIT);
    const BoundImage sampled4 = MakeImage(multi);
    ASSERT_FALSE(HasFailure());

    const int32_t e = static_cast<int32_t>(kExtent);
    const VkImageSubresourceLayers one = {COLOR, 0, 0, 1};
    const VkOffset3D zero = {0, 0, 0};
    const VkOffset3D whole = {e, e, 1};
    // Puts the six values of a blit in the order the structure wants, so that each row of the
    // table reads as source layers and corners followed by destination layers and corners.
    const auto blitOf = [&](VkImageSubresourceLayers src, VkOffset3D s0, VkOffset3D s1, VkImageSubresourceLayers dst,
                            VkOffset3D d0, VkOffset3D d1) { return VkImageBlit{src, {s0, s1}, dst, {d0, d1}}; };
    const struct {
        const char* name;
        VkImageBlit blit;
        // False for a region that reaches past the image but still overlaps it. What is drawn then
        // is left open, and only the fence and the fault state are checked.
        bool nothingDrawn;  // the region names no texel of its images
    } blits[] = {
        {"zero-width source", blitOf(one, {4, 0, 0}, {4, e, 1}, one, zero, whole), true},
        {"zero-height destination", blitOf(one, zero, whole, one, {0, 7, 0}, {e, 7, 1}), true},
        {"source mip past the image", blitOf({COLOR, 5, 0, 1}, zero, whole, one, zero, whole), true},
        {"destination layer past the image", blitOf(one, zero, whole, {COLOR, 0, 3, 1}, zero, whole), true},
        {"no layers", blitOf({COLOR, 0, 0, 0}, zero, whole, {COLOR, 0, 0, 0}, zero, whole), true},
        {"offsets beyond the image", blitOf(one, {-8, -8, 0}, {4 * e, 4 * e, 1}, one, {e, e, 0}, {3 * e, -e, 1}),
         false},
    };
    const VkExtent3D full = {kExtent, kExtent, 1};
    const struct {
        const char* name;
        VkImageResolve resolve;
        // The same meaning as in the blit table: true demands a successful end and no new
        // rendering. The last row, 32 texels starting at 16, still covers part of the image and so
        // is false.
        bool nothingDrawn;
    } resolves[] = {
        {"empty extent", {one, zero, one, zero, {0, 0, 1}}, true},
        {"offset past the hardware's reach", {one, {9000, 0, 0}, one, zero, full}, true},
        {"destination mip past the image", {one, zero, {COLOR, 3, 0, 1}, zero, full}, true},
        {"source layer past the image", {{COLOR, 0, 2, 1}, zero, one, zero, full}, true},
        {"extent beyond the image", {one, {16, 16, 0}, one, zero, full}, false},
    };

    // Records one case, ends it and, if that worked, submits it. The ASSERT inside returns from
    // the lambda and not from the test, so a case that fails to begin does not keep the remaining
    // ones from running. The trace adds the case's name to every failure reported from here.
    const auto run = [&](const char* name, bool nothingDrawn, const std::function<void(VkCommandBuffer)>& record) {
        SCOPED_TRACE(name);
        VkCommandBuffer cb = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
        record(cb);
        const VkResult ended = Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb);
        if (nothingDrawn) {
            EXPECT_EQ(ended, VK_SUCCESS);
        }
        // An error at the end is an allowed outcome for the cases that may draw. A buffer that
        // ended with one is not executable, so the case is over and nothing is submitted.
        if (ended != VK_SUCCESS) {
            return;
        }
        const auto renders = [this] {
            size_t n = 0;
            for (const KmdModelJob& job : Jobs()) {
                n += job.type == GPU_JDH_JOB_TYPE_RENDER ? 1 : 0;
            }
            return n;
        };
        // Taken after recording and before the submission, as the log carries the renderings of
        // all earlier cases. Only the difference belongs to this one.
        const size_t before = renders();
        EXPECT_EQ(SubmitAndWait(cb, Fence(), kFenceNs), VK_SUCCESS);
        EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);
        if (nothingDrawn) {
            EXPECT_EQ(renders(), before);
        }
    };
    // Fetched once and captured by reference in the lambdas below. That is sound because the
    // helper calls each of them before it returns.
    const auto blit = Fn<PFN_vkCmdBlitImage>("vkCmdBlitImage");
    for (const auto& c : blits) {
        run(c.name, c.nothingDrawn,
            [&](VkCommandBuffer cb) { blit(cb, a.image, SRC, b.image, DST, 1, &c.blit, VK_FILTER_LINEAR); });
    }
    const auto resolve = Fn<PFN_vkCmdResolveImage>("vkCmdResolveImage");
    for (const auto& c : resolves) {
        run(c.name, c.nothingDrawn,
            [&](VkCommandBuffer cb) { resolve(cb, sampled4.image, SRC, b.image, DST, 1, &c.resolve); });
    }
    // Null handles and empty lists: the commands return at once.
    const VkImageBlit fine = blitOf(one, zero, whole, one, zero, whole);
    const VkImageResolve fineResolve = {one, zero, one, zero, full};
    run("null blit destination", true,
        [&](VkCommandBuffer cb) { blit(cb, a.image, SRC, VK_NULL_HANDLE, DST, 1, &fine, VK_FILTER_LINEAR); });
    run("null blit regions", true,
        [&](VkCommandBuffer cb) { blit(cb, a.image, SRC, b.image, DST, 1, nullptr, VK_FILTER_LINEAR); });
    run("no blit regions", true,
        [&](VkCommandBuffer cb) { blit(cb, a.image, SRC, b.image, DST, 0, &fine, VK_FILTER_LINEAR); });
    run("null resolve source", true,
        [&](VkCommandBuffer cb) { resolve(cb, VK_NULL_HANDLE, SRC, b.image, DST, 1, &fineResolve); });
    run("null resolve regions", true,
        [&](VkCommandBuffer cb) { resolve(cb, sampled4.image, SRC, b.image, DST, 1, nullptr); });
}

}  // namespace ImageTransferLoaderTests

namespace ImageTransferLoaderTests {

// A compressed colour target through the loader: the pass writes it
// compressed and marks its tile CRCs valid, the barriers to shader-read
// and transfer-source keep them valid, and a partial copy out of it first
// decompresses it, after which it reads as plain.
TEST_F(ImageTransferLoaderTest, ACompressedTargetIsRenderedCompressedThenDecompressedForACopy)
{
    // Follows one image through its whole life: cleared by a pass, taken through two barriers,
    // then partly copied. The proof is in the log: two renderings to the same address, the first
    // compressed and the second in raw mode, and exactly two writes of the flag that says whether
    // the tile CRCs hold.
    constexpr uint32_t kSide = 64;
    const BoundImage target = MakeImage(
        kColorFormat, 1, 1,
        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, kSide);
    // A copy into another format of the size class reads the source through
    // a view of that format, which cannot decode VRLC.
    const BoundImage copy = MakeImage(VK_FORMAT_R32_UINT, 1, 1, VK_IMAGE_USAGE_TRANSFER_DST_BIT, kSide);
    ASSERT_FALSE(HasFailure());
    // The clear load operation matters: the pass below contains no draw, so the load's clear is
    // what gives it something to write. The side is passed too, as the framebuffer must match the
    // 64-texel image and not the default of 32.
    ASSERT_NO_FATAL_FAILURE(MakePass(target.image, 1, VK_ATTACHMENT_LOAD_OP_CLEAR, kSide));

    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    VkClearValue clear{};
    clear.color = {{0.0F, 0.0F, 1.0F, 1.0F}};
    // One clear value is supplied because the attachment is loaded with a clear. The render area
    // is the whole image, on which the valid flag checked at the end depends.
    const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
                                      nullptr,
                                      m_pass,
                                      m_framebuffer,
                                      {{0, 0}, {kSide, kSide}},
                                      1,
                                      &clear};
    Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(cb);
    constexpr VkImageAspectFlags COLOR = VK_IMAGE_ASPECT_COLOR_BIT;
    // The old layout named here has to be the one the pass leaves its attachment in. The two
    // barriers run in sequence so that the image passes through the shader-read layout on its way
    // to being a copy source.
    ToLayout(cb, target.image, COLOR, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
    ToLayout(cb, target.image, COLOR, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
             VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    ToLayout(cb, copy.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
             VK_ACCESS_TRANSFER_WRITE_BIT);
    // A 16 by 16 piece at (8, 8) of a 64 by 64 image, deliberately partial, between two formats
    // that are both four bytes a texel.
    const VkImageCopy region = {{COLOR, 0, 0, 1}, {8, 8, 0}, {COLOR, 0, 0, 1}, {8, 8, 0}, {16, 16, 1}};
    Fn<PFN_vkCmdCopyImage>("vkCmdCopyImage")(cb, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, copy.image,
                                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    ASSERT_NO_FATAL_FAILURE(RunClean(cb));

    // The renderings that wrote the target (the layer wraps the handles, so
    // it is known by the pass's own rendering, the first): the pass's,
    // compressed with a header the driver filled, then the decompression's,
    // which writes the same surface in raw mode.
    std::vector<const uint8_t*> renders;
    // Collects, in log order, the values written by the set-value jobs of channel 4. The order is
    // kept because the test cares that the flag was cleared first and set afterwards.
    std::vector<uint64_t> flagWrites;
    for (const KmdModelJob& job : Jobs()) {
        if (job.type == GPU_JDH_JOB_TYPE_RENDER) {
            renders.push_back(LoaderJobBytes(job.value - Core::CommandAreaRender::FRAME_BUFFER_OFFSET +
                                             Core::CommandAreaRender::RENDER_TARGET_OFFSET));
        } else if (job.type == GPU_JDH_JOB_TYPE_SET_VALUE && job.channel == 4) {
            flagWrites.push_back(job.value);
        }
    }
    ASSERT_GE(renders.size(), 2u);
    // Takes the first rendering in the log as the pass's. This relies on the pass being the first
    // command recorded that renders, so a rendering added ahead of it in this test would pick the
    // wrong surface.
    const uint64_t address = DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(renders[0]);
    std::vector<const uint8_t*> targets;
    for (const uint8_t* rtd : renders) {
        // Keeps the renderings that wrote the same surface. The copy's own rendering goes to the
        // destination image at another address and falls out here.
        if (DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(rtd) == address) {
            targets.push_back(rtd);
        }
    }
    // Exactly two: the pass and the decompression. A third would mean the surface was rendered
    // again, and with one the copy would have read it while still compressed. Asserted because
    // both entries are indexed below.
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::CompressionEnable>(targets[0]), 1u);
    const uint64_t header = DescLayout::Load<DescLayout::Rtd::HeaderAddress>(targets[0]);
    ASSERT_NE(header, 0u);
    // Reads the first header byte straight from memory and expects the driver's fill value there.
    // The volatile access keeps the compiler from assuming anything about memory this code did not
    // write.
    EXPECT_EQ(*reinterpret_cast<const volatile uint8_t*>(header), Core::VRLC_HEADER_FILL);
    EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::VrlcRawModeEn>(targets[0]), 0u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::VrlcRawModeEn>(targets[1]), 1u);
    // The decompression has to name the same header as the pass, since it is the header that
    // belongs to the surface being rewritten.
    EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::HeaderAddress>(targets[1]), header);
    // Invalidated before the pass (its attachment comes from UNDEFINED),
    // valid after the whole-area cleared pass; the barriers between CRC-valid
    // layouts write nothing.
    const uint64_t crc = DescLayout::Load<DescLayout::Rtd::CrcAddress>(targets[0]);
    ASSERT_NE(crc, 0u);
    // The flag lies a fixed distance before the CRC data, so its address is found by stepping back
    // from the address the render target carries. That address is asserted to be nonzero first, as
    // the flag is read through it below.
    const uint64_t flag = crc - Core::CRC_DATA_OFFSET;
    // Compares the whole sequence and so also the number of writes. An extra write by one of the
    // barriers would make the list longer and fail, even if it wrote the same value.
    EXPECT_EQ(flagWrites, (std::vector<uint64_t>{0, 1}));
    // The list above shows what the jobs were told to write; this reads what is in memory after
    // the fence. The flag is a 64-bit value and is left at one.
    EXPECT_EQ(*reinterpret_cast<const volatile uint64_t*>(flag), 1u);
}

}  // namespace ImageTransferLoaderTests

namespace ImageTransferLoaderTests {

// Three copies from one buffer into one image, differing in which path they should take. A region
// covering whole layers needs one rendering a layer and no draw; a region covering part of them
// needs a tiling job and a quad for each layer. The quads' texture addresses then show where in
// the buffer each layer was read from.
TEST_F(ImageTransferLoaderTest, BufferToImageCopiesRunAFrameShaderRenderOrBinningAndRendering)
{
    constexpr VkImageLayout DST = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    constexpr VkImageAspectFlags COLOR = VK_IMAGE_ASPECT_COLOR_BIT;
    constexpr VkDeviceSize kLayerBytes = kExtent * kExtent * 4;
    // A multiple of the four-byte texel but not of 256. The texel views start on a 256-byte
    // boundary, so this offset makes the rounding visible in the addresses compared at the end.
    constexpr VkDeviceSize kOffset = 100;
    const BoundImage image = MakeImage(kColorFormat, 1, 3, VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BoundHostBuffer(3 * kLayerBytes + kOffset, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, buffer, memory));
    // The buffer's GPU address is where its memory is mapped.
    void* mapped = nullptr;
    ASSERT_EQ(Fn<PFN_vkMapMemory>("vkMapMemory")(m_device, memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
    // Kept as a number so that the expected texture addresses can be computed from it. The mapping
    // stays in place until the comparison is done.
    const uint64_t address = reinterpret_cast<uint64_t>(mapped);

    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    ToLayout(cb, image.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, DST, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
    const VkBufferImageCopy whole = {kOffset, 0, 0, {COLOR, 0, 0, 1}, {0, 0, 0}, {kExtent, kExtent, 1}};
    // Sixteen texels wide, but with a row length of 32, so rows are 128 bytes apart in the buffer.
    // The image height of zero means rows are packed by the region's height of 32, which puts the
    // three layers 4096 bytes apart, the same spacing as in the full-width copies.
    const VkBufferImageCopy half = {kOffset, kExtent, 0, {COLOR, 0, 0, 3}, {0, 0, 0}, {kExtent / 2, kExtent, 1}};
    const VkBufferImageCopy layers = {kOffset, 0, 0, {COLOR, 0, 0, 3}, {0, 0, 0}, {kExtent, kExtent, 1}};
    Fn<PFN_vkCmdCopyBufferToImage>("vkCmdCopyBufferToImage")(cb, buffer, image.image, DST, 1, &whole);
    Fn<PFN_vkCmdCopyBufferToImage>("vkCmdCopyBufferToImage")(cb, buffer, image.image, DST, 1, &half);
    Fn<PFN_vkCmdCopyBufferToImage>("vkCmdCopyBufferToImage")(cb, buffer, image.image, DST, 1, &layers);
    ASSERT_NO_FATAL_FAILURE(RunClean(cb));
    size_t renders = 0;
    size_t tiling = 0;
    std::vector<uint64_t> viewBases;
    for (const KmdModelJob& job : Jobs()) {
        if (job.type == GPU_JDH_JOB_TYPE_RENDER) {
            ++renders;
        } else if (job.type == GPU_JDH_JOB_TYPE_TILING) {
            ++tiling;
        } else if (job.type == GPU_JDH_JOB_TYPE_BINNING &&
                   DescLayout::Load<DescLayout::Bjd::VertexCount>(LoaderJobBytes(job.address)) == 4) {
            // The texel view the draw read, in the set its bindless block
            // names.
            for (uint32_t k = 0; k < job.followedCount; ++k) {
                if (job.followed[k].what != Kmd::CP_POINTER_BINDLESS) {
                    continue;
                }
                const uint64_t low = DescLayout::Load<DescLayout::Bindless::BindlessSet0BaseAddr>(
                    LoaderJobBytes(job.followed[k].address));
                const uint64_t set = (job.followed[k].address & ~0xFFFFFFFFULL) | low;
                for (uint64_t at = set; at < set + 256; at += GPU_TSHARP_BYTES) {
                    const uint64_t base = DescLayout::Load<DescLayout::Tsharp::SurfaceAddress>(LoaderJobBytes(at));
                    // Empty slots of the set read as zero and are dropped, so the list holds just
                    // the views actually filled in, in the order the draws ran.
                    if (base != 0) {
                        viewBases.push_back(base);
                    }
                }
            }
        }
    }
    // The whole surface: one frame-shader render, nothing binned; half the
    // width of three layers: three quads, each reading from the 256-byte
    // boundary below its layer's first texel; three whole layers: three
    // frame-shader renders.
    EXPECT_EQ(renders, 1u + 3u + 3u);
    EXPECT_EQ(tiling, 3u);
    std::vector<uint64_t> expected;
    for (uint64_t i = 0; i < 3; ++i) {
        // For a mapping that starts on a 256-byte boundary the three layers begin at 100, 4196 and
        // 8292 bytes, which round down to 0, 4096 and 8192.
        expected.push_back((address + kOffset + i * kLayerBytes) & ~uint64_t{255});
    }
    // An ordered comparison of the whole list: three views, one a layer, from first layer to last.
    // A view left over from the full-width copies would make it longer.
    EXPECT_EQ(viewBases, expected);
    // The buffer and its memory are locals of this test and are not in m_images, so they are
    // released here, with the device idle and before the fixture destroys it.
    Fn<PFN_vkUnmapMemory>("vkUnmapMemory")(m_device, memory);
    Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
    Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(m_device, buffer, nullptr);
    Fn<PFN_vkFreeMemory>("vkFreeMemory")(m_device, memory, nullptr);
}

}  // namespace ImageTransferLoaderTests

namespace ImageTransferLoaderTests {

// The buffer is the render target in this direction. Two copies show how its placement decides the
// number of draws: rows that start on the target's alignment go in one, while rows that start
// elsewhere have to be drawn in pieces.
TEST_F(ImageTransferLoaderTest, ImageToBufferCopiesRenderIntoTheBufferRows)
{
    constexpr VkImageLayout SRC = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    constexpr VkImageAspectFlags COLOR = VK_IMAGE_ASPECT_COLOR_BIT;
    constexpr uint32_t kWide = 128;
    const BoundImage image = MakeImage(kColorFormat, 1, 1, VK_IMAGE_USAGE_TRANSFER_SRC_BIT, kWide);
    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // The full copy needs 128 * 128 * 4 = 65536 bytes, to which 1024 are added. The second region
    // writes inside the same range, so both fit.
    bufferInfo.size = kWide * kWide * 4 + 1024;
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(Fn<PFN_vkCreateBuffer>("vkCreateBuffer")(m_device, &bufferInfo, nullptr, &buffer), VK_SUCCESS);
    VkMemoryRequirements needs{};
    Fn<PFN_vkGetBufferMemoryRequirements>("vkGetBufferMemoryRequirements")(m_device, buffer, &needs);
    uint32_t type = 0;
    // The same search for the lowest allowed memory type as in MakeImage. Here the result can be
    // asserted, since this is the test body itself and may return early.
    while (type < 32 && (needs.memoryTypeBits & (1U << type)) == 0) {
        ++type;
    }
    ASSERT_LT(type, 32u);
    const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, type};
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(Fn<PFN_vkAllocateMemory>("vkAllocateMemory")(m_device, &alloc, nullptr, &memory), VK_SUCCESS);
    ASSERT_EQ(Fn<PFN_vkBindBufferMemory>("vkBindBufferMemory")(m_device, buffer, memory, 0), VK_SUCCESS);

    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    ToLayout(cb, image.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, SRC, 0, VK_ACCESS_TRANSFER_READ_BIT);
    const VkBufferImageCopy aligned = {0, 0, 0, {COLOR, 0, 0, 1}, {0, 0, 0}, {kWide, kWide, 1}};
    // Rows of 64 texels are 256 bytes, and four of them from offset 100 cover bytes 100 to 1124.
    // Neither end lies on a 256-byte boundary, which is what splits the copy into three draws.
    const VkBufferImageCopy unaligned = {100, 0, 0, {COLOR, 0, 0, 1}, {0, 0, 0}, {64, 4, 1}};
    Fn<PFN_vkCmdCopyImageToBuffer>("vkCmdCopyImageToBuffer")(cb, image.image, SRC, buffer, 1, &aligned);
    Fn<PFN_vkCmdCopyImageToBuffer>("vkCmdCopyImageToBuffer")(cb, image.image, SRC, buffer, 1, &unaligned);
    ASSERT_NO_FATAL_FAILURE(RunClean(cb));
    size_t renders = 0;
    size_t quads = 0;
    for (const KmdModelJob& job : Jobs()) {
        if (job.type == GPU_JDH_JOB_TYPE_RENDER) {
            ++renders;
        } else if (job.type == GPU_JDH_JOB_TYPE_BINNING) {
            quads += DescLayout::Load<DescLayout::Bjd::VertexCount>(LoaderJobBytes(job.address)) == 4 ? 1 : 0;
        }
    }
    // The aligned layer in one draw; the unaligned one as its narrow first
    // row, one whole row and the tail.
    EXPECT_EQ(renders, 1u + 3u);
    EXPECT_EQ(quads, 1u + 3u);
    // These objects were made by hand in this test, so they are released here. The wait comes
    // first, as a buffer must not be destroyed while the device may still use it.
    Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
    Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(m_device, buffer, nullptr);
    Fn<PFN_vkFreeMemory>("vkFreeMemory")(m_device, memory, nullptr);
}

}  // namespace ImageTransferLoaderTests

namespace ImageTransferLoaderTests {

// The CPU route, switched on in this process's copy of the driver's
// transfers (the configuration of the loaded driver is fixed), over
// resources the loader made: the texels land at the image's real row
// pitch, read from the buffer at the caller's row length and image height,
// with nothing outside the region touched; the image-to-buffer CPU form
// reads them back.
class CpuRouteLoaderTest : public ImageTransferLoaderTest {
protected:
    // Side of the image, which leaves a border of at least two texels above and four to the left
    // of the region copied into it. The tests use that border to detect writes outside the region.
    static constexpr uint32_t kSide = 32;
    // Wider than the 24 texels copied, so rows lie 160 bytes apart in the buffer and not 96. A
    // copy that ignored the row length would read the wrong texels from the second row on.
    static constexpr uint32_t kRowLength = 40;
    // Taller than the 16 rows copied. It sets the distance between layers, and the region it is
    // used with has just one, so no texel of that copy moves because of it.
    static constexpr uint32_t kImageHeight = 20;
    // Not zero, so that a copy which forgot the buffer offset would show up as wrong texels.
    static constexpr VkDeviceSize kOffset = 100;

    // The fronts are handed the driver's own objects, which the
    // validation layer's handle wrapping would hide.
    CpuRouteLoaderTest() { m_validation = false; }

    // Builds what the CPU route needs and the shared helper does not give: a linear image in
    // host-visible memory, whose row pitch can be queried and whose texels can be read through a
    // mapping. It is filled with one known byte and the buffer with a changing pattern, so both
    // copied and untouched texels can be recognised.
    void SetUp() override
    {
        ImageTransferLoaderTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        VkImageCreateInfo info = ImageInfo2D(kColorFormat, {kSide, kSide},
                                             VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        // Linear tiling makes the offset and row pitch returned below meaningful. The
        // preinitialized layout is the one that keeps what the host writes before first use.
        info.tiling = VK_IMAGE_TILING_LINEAR;
        info.initialLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
        ASSERT_EQ(Fn<PFN_vkCreateImage>("vkCreateImage")(m_device, &info, nullptr, &m_image.image), VK_SUCCESS);
        VkMemoryRequirements needs{};
        Fn<PFN_vkGetImageMemoryRequirements>("vkGetImageMemoryRequirements")(m_device, m_image.image, &needs);
        ASSERT_NE(needs.memoryTypeBits & (1U << kHostVisibleType), 0u);
        const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size,
                                         kHostVisibleType};
        ASSERT_EQ(Fn<PFN_vkAllocateMemory>("vkAllocateMemory")(m_device, &alloc, nullptr, &m_image.memory),
                  VK_SUCCESS);
        // Registered as soon as the memory exists and before the bind is asserted, so that
        // TearDown releases both handles even if the bind fails.
        m_images.push_back(m_image);
        ASSERT_EQ(Fn<PFN_vkBindImageMemory>("vkBindImageMemory")(m_device, m_image.image, m_image.memory, 0),
                  VK_SUCCESS);
        const VkImageSubresource subresource{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
        Fn<PFN_vkGetImageSubresourceLayout>("vkGetImageSubresourceLayout")(m_device, m_image.image, &subresource,
                                                                          &m_layout);
        // The pitch may be larger than the 128 bytes a row of texels needs. The tests address rows
        // by it and do not assume tight packing.
        ASSERT_GE(m_layout.rowPitch, kSide * 4u);
        // The image starts as 0xCD everywhere, the source buffer as a
        // pattern no two texels share.
        ASSERT_EQ(Fn<PFN_vkMapMemory>("vkMapMemory")(m_device, m_image.memory, 0, VK_WHOLE_SIZE, 0, &m_pixels),
                  VK_SUCCESS);
        std::memset(static_cast<uint8_t*>(m_pixels) + m_layout.offset, 0xCD, m_layout.size);
        // Unmapped again, so the driver is not relying on a mapping held by the application when
        // the copy runs. The pointer is set back to null because Texel would otherwise compute
        // addresses in a mapping that is gone.
        Fn<PFN_vkUnmapMemory>("vkUnmapMemory")(m_device, m_image.memory);
        m_pixels = nullptr;
        ASSERT_NO_FATAL_FAILURE(BoundHostBuffer(kBufferBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                                                  VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                                m_buffer, m_bufferMemory));
        // The application keeps its own mapping of the buffer throughout.
        ASSERT_EQ(Fn<PFN_vkMapMemory>("vkMapMemory")(m_device, m_bufferMemory, 0, VK_WHOLE_SIZE, 0, &m_bytes),
                  VK_SUCCESS);
        for (VkDeviceSize i = 0; i < kBufferBytes; ++i) {
            // The factor of 7 alone would repeat every 256 bytes. The second term breaks that:
            // byte 0 is 0, while byte 256 is 1792 + 1, which leaves 1. Rows read from the wrong
            // place therefore do not match by accident of the period.
            static_cast<uint8_t*>(m_bytes)[i] = static_cast<uint8_t>(i * 7 + i / 251);
        }
    }

    // Releases the buffer first, because the base version also ends the device. The wait is needed
    // here as well, since the base waits only after this point.
    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE && m_buffer != VK_NULL_HANDLE) {
            Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(m_device, m_buffer, nullptr);
            Fn<PFN_vkFreeMemory>("vkFreeMemory")(m_device, m_bufferMemory, nullptr);
        }
        // The switch is state of the process and not of the fixture. A test that returns early
        // from an ASSERT may leave it on, so it is cleared here, outside the check for a device,
        // to keep later tests off the CPU route.
        Rirar::MdcOverrideFeatureForTest(nullptr, false);
        ImageTransferLoaderTest::TearDown();
    }

    // The recording objects of cb, as the transfer fronts take them.
    template <typename Op>
    Op Front(VkCommandBuffer cb)
    {
        // Any transfer front with this constructor can be made, from the device, the host
        // allocator and the two pools of the command buffer. The front works on the state of cb,
        // so it has to be used while cb is recording; the tests that end the buffer let the front
        // go out of scope first.
        Core::CommandBufferInternal& impl = Core::ApiObjectCast<Core::CommandBuffer*>(cb)->GetImpl();
        return Op(impl.GetDevice(), impl.GetHostMemAllocator(), *impl.GetCommandMemAllocator(),
                  *impl.GetCommandListPool());
    }
    // A plain cast of the handle, valid because the fixture runs without the layer that would put
    // its own values in place of the driver's pointers. The same holds for the buffer below.
    const Core::Image& CoreImage() const { return *reinterpret_cast<const Core::Image*>(m_image.image); }
    const Core::Buffer& CoreBuffer() const { return *reinterpret_cast<const Core::Buffer*>(m_buffer); }

    // The image's texel (x, y) as the application maps it.
    const uint8_t* Texel(uint32_t x, uint32_t y) const
    {
        // Valid only while m_pixels is mapped. Rows are stepped by the image's own pitch: texel
        // (4, 2) lies at the subresource offset plus two pitches plus 16 bytes.
        return static_cast<const uint8_t*>(m_pixels) + m_layout.offset + y * m_layout.rowPitch + x * 4;
    }
    const uint8_t* BufferTexel(VkDeviceSize offset, uint32_t rowLength, uint32_t x, uint32_t y) const
    {
        // Rows are stepped by the caller's row length, given in texels. With offset 100 and a row
        // length of 40, texel (1, 2) is at 100 + (2 * 40 + 1) * 4 = 424.
        return static_cast<const uint8_t*>(m_bytes) + offset + (y * rowLength + x) * 4;
    }

    // Room for the source rows, which end at 100 + (15 * 40 + 24) * 4 = 2596, and for the packed
    // rows read back from 8228 to 9764. The two ranges do not meet, so the read-back cannot
    // overwrite what it is compared with.
    static constexpr VkDeviceSize kBufferBytes = 16384;
    BoundImage m_image;
    VkSubresourceLayout m_layout{};
    // Null except while a test has the image mapped. Each user maps it, reads and sets it back to
    // null.
    void* m_pixels = nullptr;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    VkDeviceMemory m_bufferMemory = VK_NULL_HANDLE;
    // Mapped in SetUp and left so for the whole test; the checks read the buffer through it
    // directly after a copy.
    void* m_bytes = nullptr;
};

TEST_F(CpuRouteLoaderTest, BufferRowsLandAtTheImagesPitchAndReadBack)
{
    // Repeats the image offset of the region below. The checks subtract it to turn an image
    // position into a position in the copied rows, so the two have to be changed together.
    constexpr struct {
        uint32_t x, y;
    } origin{4, 2};
    const VkBufferImageCopy region = {kOffset, kRowLength, kImageHeight, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                      {4, 2, 0}, {24, 16, 1}};
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    // On for exactly the one Build call that should choose the CPU route, and cleared right after
    // it. Leaving it on would affect every later transfer made through this copy of the driver
    // code.
    Rirar::MdcOverrideFeatureForTest(Rirar::kSwitchTransferCopyBufferToImageWithCpu.name, true);
    {
        auto copy = Front<Core::TransferType::CopyBufferToImage>(cb);
        // Called on the front directly and not through the Vulkan entry point, because the switch
        // affects the code linked into this test and not the driver the loader loaded.
        ASSERT_EQ(copy.Build(CoreBuffer(), CoreImage(), 1, &region), EC_SUCCESS);
    }
    Rirar::MdcOverrideFeatureForTest(nullptr, false);
    // Nothing for the GPU to do but the syncs around the command.
    ASSERT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);
    KmdModelResetLog();
    ASSERT_EQ(SubmitAndWait(cb, Fence(), kFenceNs), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);

    ASSERT_EQ(Fn<PFN_vkMapMemory>("vkMapMemory")(m_device, m_image.memory, 0, VK_WHOLE_SIZE, 0, &m_pixels),
              VK_SUCCESS);
    // Mismatches are counted and reported as two totals: texels inside the region that differ from
    // the buffer, and texels outside it that lost their fill. One expectation for each of the 1024
    // texels would bury the result.
    size_t wrong = 0;
    size_t touched = 0;
    for (uint32_t y = 0; y < kSide; ++y) {
        for (uint32_t x = 0; x < kSide; ++x) {
            const bool inside = x >= origin.x && x < origin.x + 24 && y >= origin.y && y < origin.y + 16;
            if (inside) {
                wrong += std::memcmp(Texel(x, y), BufferTexel(kOffset, kRowLength, x - origin.x, y - origin.y), 4) != 0;
            } else {
                const uint8_t untouched[4] = {0xCD, 0xCD, 0xCD, 0xCD};
                touched += std::memcmp(Texel(x, y), untouched, 4) != 0;
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(touched, 0u);
    Fn<PFN_vkUnmapMemory>("vkUnmapMemory")(m_device, m_image.memory);
    m_pixels = nullptr;

    // Read back into tightly packed rows at another offset: every byte
    // around the rows keeps its contents.
    constexpr VkDeviceSize kBack = 8192 + 36;
    // A snapshot of the whole buffer. It gives both the texels that should come back and the
    // contents that should stay as they were around them.
    std::vector<uint8_t> before(static_cast<const uint8_t*>(m_bytes),
                                static_cast<const uint8_t*>(m_bytes) + kBufferBytes);
    // A row length of zero means rows as wide as the region, 24 texels or 96 bytes. The texels
    // thus leave the image at its pitch and land at a different one from the 160 bytes they came
    // from.
    const VkBufferImageCopy back = {kBack, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {4, 2, 0}, {24, 16, 1}};
    const Core::ConvertExtraInfo packed{kColorFormat, 32, 24 * 32, 4, 24 * 16 * 4};
    VkCommandBuffer reader = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, reader));
    {
        auto read = Front<Core::TransferType::CopyImageToBuffer>(reader);
        const Core::Device& device = Core::ApiObjectCast<Core::CommandBuffer*>(reader)->GetImpl().GetDevice();
        // Does its writing during the call: the buffer is ended afterwards but not submitted, and
        // the bytes are compared straight away.
        ASSERT_EQ(read.BuildWithCpu(device, CoreImage(), back, CoreBuffer(), packed), EC_SUCCESS);
    }
    ASSERT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(reader), VK_SUCCESS);
    const uint8_t* now = static_cast<const uint8_t*>(m_bytes);
    for (uint32_t y = 0; y < 16; ++y) {
        SCOPED_TRACE(y);
        for (uint32_t x = 0; x < 24; ++x) {
            // The original texel in the snapshot, at the first copy's offset and row length.
            // Comparing with it checks the round trip through the image, with the two layouts of
            // the buffer on either side.
            const uint8_t* expected = &before[kOffset + ((y * kRowLength) + x) * 4];
            ASSERT_EQ(std::memcmp(now + kBack + (y * 24 + x) * 4, expected, 4), 0) << x;
        }
    }
    // Everything before the rows, then everything after them: 24 * 16 * 4 = 1536 bytes are
    // skipped, which leaves 16384 - 9764 = 6620 to compare at the end.
    EXPECT_EQ(std::memcmp(now, before.data(), kBack), 0);
    EXPECT_EQ(std::memcmp(now + kBack + 24 * 16 * 4, before.data() + kBack + 24 * 16 * 4,
                          kBufferBytes - kBack - 24 * 16 * 4),
              0);
}

// What the CPU routes cannot do safely they refuse before writing a texel:
// rows past the buffer's end, a region past the image's edge.
TEST_F(CpuRouteLoaderTest, RegionsReachingPastTheBufferOrImageAreRefusedUntouched)
{
    // Each case breaks a single limit. The first starts at 15384 and would read up to 15384 + 2496
    // = 17880, past the 16384 bytes of the buffer, while fitting the image. The second needs only
    // 1536 bytes of the buffer but spans x from 16 to 40 in an image 32 wide.
    const struct {
        const char* name;
        VkBufferImageCopy region;
    } cases[] = {
        {"rows past the buffer's end",
         {kBufferBytes - 1000, kRowLength, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {24, 16, 1}}},
        {"past the image's right edge",
         {0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {16, 0, 0}, {24, 16, 1}}},
    };
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    Rirar::MdcOverrideFeatureForTest(Rirar::kSwitchTransferCopyBufferToImageWithCpu.name, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new front for each case on the same recording buffer. That buffer is not submitted, so
        // what the refused calls might have left in it is not run.
        auto copy = Front<Core::TransferType::CopyBufferToImage>(cb);
        EXPECT_EQ(copy.Build(CoreBuffer(), CoreImage(), 1, &c.region), EC_FAILURE);
    }
    Rirar::MdcOverrideFeatureForTest(nullptr, false);
    ASSERT_EQ(Fn<PFN_vkMapMemory>("vkMapMemory")(m_device, m_image.memory, 0, VK_WHOLE_SIZE, 0, &m_pixels),
              VK_SUCCESS);
    // Compared over the full size of the subresource, padding between rows included. A refusal
    // that came after the first rows were written would show here.
    const std::vector<uint8_t> untouched(m_layout.size, 0xCD);
    EXPECT_EQ(std::memcmp(static_cast<const uint8_t*>(m_pixels) + m_layout.offset, untouched.data(), m_layout.size),
              0);
    Fn<PFN_vkUnmapMemory>("vkUnmapMemory")(m_device, m_image.memory);
    m_pixels = nullptr;

    // Reading back rows that would end past the buffer writes nothing.
    const std::vector<uint8_t> before(static_cast<const uint8_t*>(m_bytes),
                                      static_cast<const uint8_t*>(m_bytes) + kBufferBytes);
    // Starts at 16384 - 1536 + 4 = 14852, so the last texel would end four bytes past the buffer.
    // One texel too many is the smallest step over the limit the format allows.
    const VkBufferImageCopy back = {kBufferBytes - 24 * 16 * 4 + 4, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                    {0, 0, 0}, {24, 16, 1}};
    const Core::ConvertExtraInfo packed{kColorFormat, 32, 24 * 32, 4, 24 * 16 * 4};
    auto read = Front<Core::TransferType::CopyImageToBuffer>(cb);
    const Core::Device& device = Core::ApiObjectCast<Core::CommandBuffer*>(cb)->GetImpl().GetDevice();
    EXPECT_EQ(read.BuildWithCpu(device, CoreImage(), back, CoreBuffer(), packed), EC_FAILURE);
    // The whole buffer must be as before, which shows that the rows which would have fitted were
    // not written either.
    EXPECT_EQ(std::memcmp(m_bytes, before.data(), kBufferBytes), 0);
}

// A plane of a 4:2:0 image is copied at the plane's own extent: a region
// that fits the image but not its half-sized chroma plane would have the
// engine write past the plane, and is refused.  The CPU route is called
// directly, past the command's own region checks.
TEST_F(CpuRouteLoaderTest, PlaneRegionsAreBoundByThePlanesOwnExtent)
{
    // The luma plane of this format is 32 by 32 and the chroma plane 16 by 16, so the same region
    // can be valid for one and not for the other. The regions go straight to BuildWithCpu, which
    // needs no switch.
    const BoundImage planar = MakeImage(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 1, 1,
                                        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    ASSERT_FALSE(HasFailure());
    const auto& image = *reinterpret_cast<const Core::Image*>(planar.image);
    // Side of the chroma plane, half the image's in both directions as 4:2:0 defines.
    constexpr uint32_t kHalf = kExtent / 2;
    constexpr VkImageAspectFlags kLuma = VK_IMAGE_ASPECT_PLANE_0_BIT;
    constexpr VkImageAspectFlags kChroma = VK_IMAGE_ASPECT_PLANE_1_BIT;
    // Row lengths are byte pitches here: one byte a luma texel, two a
    // chroma pair.
    const struct {
        const char* name;
        VkBufferImageCopy region;
        Core::Format bufferFormat;
        // The two whole-plane rows must succeed, which shows that the refusals are due to the
        // plane's limits. The failing ones ask for x from 2 to 18 and for 18 rows in a plane of
        // 16, and both would still fit inside the 32-texel image.
        ErrorCode result;
    } cases[] = {
        {"the whole luma plane", {0, kExtent, kExtent, {kLuma, 0, 0, 1}, {0, 0, 0}, {kExtent, kExtent, 1}},
         VK_FORMAT_R8_UNORM, EC_SUCCESS},
        {"the whole chroma plane", {0, 2 * kHalf, kHalf, {kChroma, 0, 0, 1}, {0, 0, 0}, {kHalf, kHalf, 1}},
         VK_FORMAT_R8G8_UNORM, EC_SUCCESS},
        {"chroma past the plane's right edge", {0, 2 * kHalf, kHalf, {kChroma, 0, 0, 1}, {2, 0, 0}, {kHalf, kHalf, 1}},
         VK_FORMAT_R8G8_UNORM, EC_FAILURE},
        {"chroma past the plane's bottom edge",
         {0, 2 * kHalf, kHalf + 2, {kChroma, 0, 0, 1}, {0, 0, 0}, {kHalf, kHalf + 2, 1}}, VK_FORMAT_R8G8_UNORM,
         EC_FAILURE},
    };
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    const Core::Device& device = Core::ApiObjectCast<Core::CommandBuffer*>(cb)->GetImpl().GetDevice();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh front each time, so a refused case leaves no state in the front used by the
        // next. The format passed with the region describes the buffer's side of the copy: one
        // byte a texel for luma, a two-byte pair for chroma.
        auto copy = Front<Core::TransferType::CopyBufferToImage>(cb);
        const Core::ConvertExtraInfo extra{c.bufferFormat, 0, 0, 0, 0};
        EXPECT_EQ(copy.BuildWithCpu(device, image, c.region, CoreBuffer(), extra), c.result);
    }
}

}  // namespace ImageTransferLoaderTests

namespace ImageTransferLoaderTests {

// What an application meets at the edges of valid use: ranges to the end
// of the image, a stencil-only clear of a packed image, multisampled
// clears and copies, a copy of several layers and an attachment clear of a
// layer range, all recorded without a word from the validation layer and
// run without a fault.
TEST_F(ImageTransferLoaderTest, EdgesOfValidUseRecordSilentlyAndRun)
{
    // Everything is recorded into a single buffer under the validation layer, and RunClean checks
    // the layer's silence. The job counts afterwards show that each open-ended range was resolved
    // to the right number of levels and layers.
    constexpr VkImageLayout DST = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    constexpr VkImageLayout SRC = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    constexpr VkImageAspectFlags COLOR = VK_IMAGE_ASPECT_COLOR_BIT;
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    const BoundImage levels = MakeImage(kColorFormat, 3, 4, usage);
    const BoundImage packed = MakeImage(VK_FORMAT_D24_UNORM_S8_UINT, 1, 2, usage);
    const BoundImage layersFrom = MakeImage(kColorFormat, 1, 3, usage);
    const BoundImage layersTo = MakeImage(kColorFormat, 1, 3, usage);
    const VkImageCreateInfo multi = FourSampleColour(2, usage);
    const BoundImage multiFrom = MakeImage(multi);
    const BoundImage multiTo = MakeImage(multi);
    const BoundImage attachment = MakeImage(kColorFormat, 1, 3, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(MakePass(attachment.image));

    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    const VkAccessFlags write = VK_ACCESS_TRANSFER_WRITE_BIT;
    const VkAccessFlags read = VK_ACCESS_TRANSFER_READ_BIT;
    ToLayout(cb, levels.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, DST, 0, write);
    ToLayout(cb, packed.image, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, VK_IMAGE_LAYOUT_UNDEFINED, DST,
             0, write);
    ToLayout(cb, layersFrom.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, DST, 0, write);
    ToLayout(cb, layersTo.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, DST, 0, write);
    ToLayout(cb, multiFrom.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, DST, 0, write);
    ToLayout(cb, multiTo.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, DST, 0, write);

    const auto clearColor = Fn<PFN_vkCmdClearColorImage>("vkCmdClearColorImage");
    const VkClearColorValue grey = {{0.5F, 0.5F, 0.5F, 1.0F}};
    // Levels 1-2 of layers 2-3.
    const VkImageSubresourceRange rest = {COLOR, 1, VK_REMAINING_MIP_LEVELS, 2, VK_REMAINING_ARRAY_LAYERS};
    clearColor(cb, levels.image, DST, &grey, 1, &rest);
    // Only the stencil value of 7 is meant to land, as the range below names that aspect alone.
    // The depth value has to be given but is not used.
    const VkClearDepthStencilValue stencil = {0.0F, 7};
    const VkImageSubresourceRange stencilOnly = {VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS};
    Fn<PFN_vkCmdClearDepthStencilImage>("vkCmdClearDepthStencilImage")(cb, packed.image, DST, &stencil, 1,
                                                                       &stencilOnly);
    // One range serves two images, with three layers and with two. The remaining counts are
    // resolved against the image it is used on.
    const VkImageSubresourceRange all = {COLOR, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    clearColor(cb, layersFrom.image, DST, &grey, 1, &all);
    clearColor(cb, multiFrom.image, DST, &grey, 1, &all);
    // Both images were just cleared and are read next, so each clear's write has to be made
    // visible to the copy and the layout changed before it is recorded.
    ToLayout(cb, layersFrom.image, COLOR, DST, SRC, write, read);
    ToLayout(cb, multiFrom.image, COLOR, DST, SRC, write, read);
    const auto copy = Fn<PFN_vkCmdCopyImage>("vkCmdCopyImage");
    // Layers 1-2 into layers 0-1, part of each; then both 4-sample layers
    // whole.
    const VkImageCopy twoLayers = {{COLOR, 0, 1, 2}, {2, 2, 0}, {COLOR, 0, 0, 2}, {6, 6, 0}, {16, 16, 1}};
    copy(cb, layersFrom.image, SRC, layersTo.image, DST, 1, &twoLayers);
    const VkImageCopy multiWhole = {{COLOR, 0, 0, 2}, {0, 0, 0}, {COLOR, 0, 0, 2}, {0, 0, 0}, {kExtent, kExtent, 1}};
    copy(cb, multiFrom.image, SRC, multiTo.image, DST, 1, &multiWhole);

    const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
                                      nullptr,
                                      m_pass,
                                      m_framebuffer,
                                      {{0, 0}, {kExtent, kExtent}},
                                      0,
                                      nullptr};
    Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    VkClearAttachment clear{};
    clear.aspectMask = COLOR;
    clear.clearValue.color = {{0.0F, 1.0F, 1.0F, 1.0F}};
    // Base layer 1 with two layers, leaving layer 0 of the attachment alone.
    const VkClearRect layerRange = {{{0, 0}, {kExtent, kExtent}}, 1, 2};
    Fn<PFN_vkCmdClearAttachments>("vkCmdClearAttachments")(cb, 1, &clear, 1, &layerRange);
    Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(cb);
    ASSERT_NO_FATAL_FAILURE(RunClean(cb));
    size_t renders = 0;
    size_t clearDraws = 0;
    for (const KmdModelJob& job : Jobs()) {
        if (job.type == GPU_JDH_JOB_TYPE_RENDER) {
            ++renders;
        } else if (job.type == GPU_JDH_JOB_TYPE_BINNING) {
            // Six vertices mark an attachment clear. Draws made for the partial copy have another
            // count and are not added.
            clearDraws += DescLayout::Load<DescLayout::Bjd::VertexCount>(LoaderJobBytes(job.address)) == 6 ? 1 : 0;
        }
    }
    // Clears: 2 levels x 2 layers, 2 stencil layers, 3 layers, 2
    // multisampled layers; copies: 2 + 2 layers; the pass at least once.
    EXPECT_GE(renders, 4u + 2u + 3u + 2u + 2u + 2u + 1u);
    // One job of six vertices on each of layers 1 and 2.
    EXPECT_EQ(clearDraws, 2u);
}

// A table of commands with the number of renderings each may cause. One buffer is reset and reused
// for all of them. In contrast to the blit table, every case has to end, submit and signal
// successfully, so these inputs must be dropped or cut to size without leaving an error in the
// command buffer.
TEST_F(ImageTransferMisuseTest, InvalidRegionsRangesAndRectanglesRecordNothingHarmful)
{
    constexpr VkImageLayout DST = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    constexpr VkImageLayout SRC = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    constexpr VkImageAspectFlags COLOR = VK_IMAGE_ASPECT_COLOR_BIT;
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    const BoundImage from = MakeImage(kColorFormat, 2, 2, usage);
    const BoundImage to = MakeImage(kColorFormat, 2, 2, usage);
    const VkImageCreateInfo multi = FourSampleColour(1, usage);
    const BoundImage multiFrom = MakeImage(multi);
    const BoundImage attachment = MakeImage(kColorFormat, 1, 3, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(MakePass(attachment.image));

    const auto clearColor = Fn<PFN_vkCmdClearColorImage>("vkCmdClearColorImage");
    const auto copy = Fn<PFN_vkCmdCopyImage>("vkCmdCopyImage");
    const auto clearAttachments = Fn<PFN_vkCmdClearAttachments>("vkCmdClearAttachments");
    const VkClearColorValue grey = {{0.5F, 0.5F, 0.5F, 1.0F}};
    // The returned lambda runs long after this call, from the table, so it takes copies. Capturing
    // the range by reference would leave it pointing at a parameter that no longer exists. The two
    // helpers below copy for the same reason.
    const auto clearRange = [&](VkImageSubresourceRange range) {
        return [=](VkCommandBuffer cb) { clearColor(cb, to.image, DST, &grey, 1, &range); };
    };
    const auto copyRegion = [&](VkImageCopy region) {
        return [=](VkCommandBuffer cb) { copy(cb, from.image, SRC, to.image, DST, 1, &region); };
    };
    const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
                                      nullptr,
                                      m_pass,
                                      m_framebuffer,
                                      {{0, 0}, {kExtent, kExtent}},
                                      0,
                                      nullptr};
    const auto beginPass = Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass");
    const auto endPass = Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass");
    // The clear needs a pass around it, so this helper records all three calls. The pass renders
    // for itself as well, which is why its cases are not given an exact count.
    const auto clearIn = [&](VkClearAttachment clear, VkClearRect rect) {
        return [=](VkCommandBuffer cb) {
            beginPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
            clearAttachments(cb, 1, &clear, 1, &rect);
            endPass(cb);
        };
    };
    VkClearAttachment colour{};
    colour.aspectMask = COLOR;
    VkClearAttachment noSuchColour = colour;
    // The pass has a single colour attachment, index 0, so index 3 names none.
    noSuchColour.colorAttachment = 3;
    VkClearAttachment noDepth{};
    noDepth.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    const VkClearRect rect = {{{0, 0}, {8, 8}}, 0, 1};
    // A valid copy that the cases start from. Each changes one thing, so the expected count can be
    // traced to that change.
    const VkImageCopy good = {{COLOR, 0, 0, 1}, {0, 0, 0}, {COLOR, 0, 0, 1}, {0, 0, 0}, {8, 8, 1}};
    // Hands a copy of the valid region to the caller's lambda to alter. The original is untouched,
    // so cases do not build on each other.
    const auto with = [&](auto change) {
        VkImageCopy region = good;
        change(region);
        return region;
    };
    const struct {
        const char* name;
        std::function<void(VkCommandBuffer)> record;
        // The expected number shows which inputs are cut and which are dropped. A clear from level
        // 1 and layer 1 with huge counts is cut to the one subresource left in a two by two image,
        // giving 1. A base equal to the count leaves nothing, giving 0. A copy to (28, 28) of 8
        // texels would reach 36 in a 32-texel image and still renders once.
        int renders;  // rendering jobs run, -1: not counted (a pass renders as it likes)
    } cases[] = {
        {"clear of no level", clearRange({COLOR, 0, 0, 0, 1}), 0},
        {"clear of no layer", clearRange({COLOR, 0, 1, 0, 0}), 0},
        {"clear from base level = level count", clearRange({COLOR, 2, 1, 0, 1}), 0},
        {"clear from base layer = layer count", clearRange({COLOR, 0, 1, 2, VK_REMAINING_ARRAY_LAYERS}), 0},
        {"clear counts far past the image", clearRange({COLOR, 1, 0xFFFFFFF0U, 1, 0xFFFFFFF0U}), 1},
        {"clear from base level all ones", clearRange({COLOR, 0xFFFFFFFFU, VK_REMAINING_MIP_LEVELS, 0, 1}), 0},
        {"copy of no width", copyRegion(with([](VkImageCopy& r) { r.extent.width = 0; })), 0},
        {"copy of no height", copyRegion(with([](VkImageCopy& r) { r.extent.height = 0; })), 0},
        {"copy of no depth", copyRegion(with([](VkImageCopy& r) { r.extent.depth = 0; })), 1},
        {"copy of no layer",
         copyRegion(with([](VkImageCopy& r) { r.srcSubresource.layerCount = r.dstSubresource.layerCount = 0; })), 0},
        {"copy of layers past both images",
         copyRegion(with([](VkImageCopy& r) { r.srcSubresource.layerCount = r.dstSubresource.layerCount = 5; })), 0},
        {"copy of the remaining layers",
         copyRegion(with([](VkImageCopy& r) {
             // The special remaining-layers count is understood by clears, but in this copy it is
             // expected to draw nothing, although layer 1 exists in both images.
             r.srcSubresource.baseArrayLayer = r.dstSubresource.baseArrayLayer = 1;
             r.srcSubresource.layerCount = r.dstSubresource.layerCount = VK_REMAINING_ARRAY_LAYERS;
         })), 0},
        {"copy from a layer past the source",
         copyRegion(with([](VkImageCopy& r) { r.srcSubresource.baseArrayLayer = 3; })), 0},
        {"copy into a layer past the target",
         copyRegion(with([](VkImageCopy& r) { r.dstSubresource.baseArrayLayer = 2; })), 0},
        {"copy from a level past the source",
         copyRegion(with([](VkImageCopy& r) { r.srcSubresource.mipLevel = 2; })), 0},
        {"copy into a level past the target",
         copyRegion(with([](VkImageCopy& r) { r.dstSubresource.mipLevel = 7; })), 0},
        {"copy from a negative offset", copyRegion(with([](VkImageCopy& r) { r.srcOffset.x = -4; })), 0},
        {"copy past the target's edge", copyRegion(with([](VkImageCopy& r) { r.dstOffset = {28, 28, 0}; })), 1},
        {"copy from 4 samples into 1",
         [&](VkCommandBuffer cb) {
             // Covers the whole of both images, so the differing sample counts are the one thing
             // that can stop it.
             const VkImageCopy whole = {
                 {COLOR, 0, 0, 1}, {0, 0, 0}, {COLOR, 0, 0, 1}, {0, 0, 0}, {kExtent, kExtent, 1}};
             copy(cb, multiFrom.image, SRC, to.image, DST, 1, &whole);
         }, 0},
        {"clear of an attachment the pass lacks", clearIn(noSuchColour, rect), -1},
        {"clear of depth in a pass without", clearIn(noDepth, rect), -1},
        {"clear of a rectangle of no width", clearIn(colour, {{{0, 0}, {0, 8}}, 0, 1}), -1},
        {"clear of no layer", clearIn(colour, {{{0, 0}, {8, 8}}, 0, 0}), -1},
        {"clear of the remaining layers", clearIn(colour, {{{0, 0}, {8, 8}}, 1, VK_REMAINING_ARRAY_LAYERS}), -1},
        {"clear of a layer past the framebuffer's", clearIn(colour, {{{0, 0}, {8, 8}}, 5, 1}), -1},
        {"clear at a negative offset", clearIn(colour, {{{-8, 0}, {8, 8}}, 0, 1}), -1},
        {"clear past the render area", clearIn(colour, {{{16, 16}, {64, 64}}, 0, 1}), -1},
    };
    // A first submission moves the two images to the layouts the cases name. It runs once and is
    // waited for, so the cases record no barriers of their own and their rendering counts stay
    // free of them.
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    ToLayout(cb, from.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, SRC, 0, VK_ACCESS_TRANSFER_READ_BIT);
    ToLayout(cb, to.image, COLOR, VK_IMAGE_LAYOUT_UNDEFINED, DST, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
    ASSERT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);
    ASSERT_EQ(SubmitAndWait(cb, Fence(), kFenceNs), VK_SUCCESS);
    // The trace names the case, and the ASSERTs end the whole test at the first one that fails.
    // All cases share one buffer and one queue, so going on after a failure would blame later
    // cases for it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Allowed because the wait at the end of the previous round means the buffer is no longer
        // in use, and because the pool was made with the reset flag.
        ASSERT_EQ(Fn<PFN_vkResetCommandBuffer>("vkResetCommandBuffer")(cb, 0), VK_SUCCESS);
        const VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        ASSERT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(cb, &beginInfo), VK_SUCCESS);
        c.record(cb);
        // Recording runs nothing on the device, so the count may be taken after it. It has to be
        // taken before the submission, as the log still holds every earlier case.
        const int before = Renders();
        ASSERT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);
        ASSERT_EQ(SubmitAndWait(cb, Fence(), kFenceNs), VK_SUCCESS);
        ASSERT_EQ(KmdModelQueueCpFault(QueueId()), 0u);
        // Negative means the case only has to run without a fault; otherwise the difference must
        // match exactly, so one rendering too many fails as surely as one too few.
        if (c.renders >= 0) {
            EXPECT_EQ(Renders() - before, c.renders);
        }
    }
}

}  // namespace ImageTransferLoaderTests
