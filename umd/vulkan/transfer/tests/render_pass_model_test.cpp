// Render passes recorded on the driver's own command buffer and run by the
// emulated device: the tiling job (or the null job it became), one
// rendering job per slice on the rendering channel, and the heap the queue
// allocated patched into the tiling job and every frame-buffer descriptor;
// a job header the device cannot read loses the device instead of
// completing; and the jobs compressed attachments need around a pass,
// which the transfers build.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "platform/kmd/kmd_model.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/desc/rjd_tjd.h"
#include "umd/desc/rtd.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/tests/pass_recording_fixture.h"
#include "umd/vulkan/draw/enhance/enhance_job_builder.h"
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"
#include "umd/vulkan/renderpass/render_target_state.h"
#include "umd/vulkan/renderpass/tests/colour_pass_info.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/transfer/tests/transfer_recording_fixture.h"
#include "umd/vulkan/transfer/transfer_routing.h"

namespace {

constexpr uint64_t TJD_HEAP_BYTE = 40;
constexpr uint64_t FBD_HEAP_BYTE = Core::CommandAreaRender::FRAME_BUFFER_OFFSET + 112;

uint64_t Word64(const Core::CommandAreaRender* area, uint64_t byte)
{
    uint64_t v = 0;
    memcpy(&v, area->bytes + byte, sizeof(v));
    return v;
}

// The create info of a one-level 2-D image as an application gives it.
Core::ImageCreateInfo AttachmentImage(VkFormat format, uint32_t size, uint32_t layers, VkImageUsageFlags usage)
{
    Core::ImageCreateInfo info = {};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.width = size;
    info.height = size;
    info.depth = 1;
    info.mipLevels = 1;
    info.arrayLayers = layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.apiCreated = 1;
    return info;
}

// A view of one level of a 2-D image (its image filled in when made).
Core::ImageViewCreateInfo AttachmentView(VkImageViewType type, VkFormat format, uint32_t aspects, uint32_t firstLayer,
                                         uint32_t layers)
{
    Core::ImageViewCreateInfo info = {};
    info.viewType = type;
    info.format = format;
    info.subresourceRange = {aspects, 0, 1, firstLayer, layers};
    return info;
}

// A colour attachment of a dynamic rendering over view, cleared and
// stored, as the entry points take it from the application's.
Core::RenderingAttachmentInfo ClearedColour(Core::ImageView* view)
{
    Core::RenderingAttachmentInfo color = {};
    color.imageView = view;
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    return color;
}

// A dynamic rendering of one layer and that one colour attachment over
// area, as the entry points make it of the application's.
Core::SinglePassRenderingInfo Rendering(const Core::RenderingAttachmentInfo& color, VkRect2D area)
{
    Core::SinglePassRenderingInfo rendering = {};
    rendering.renderArea = area;
    rendering.layerCount = 1;
    rendering.sampleCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &color;
    return rendering;
}

using PassOnDevice = PassRecording<TransferRecordingTest>;

class RenderPassModelTest : public PassOnDevice {
protected:
    void SetUp() override
    {
        PassOnDevice::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        Base::TriQueue* triple = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenFirstQueue(m_queue, triple, m_queueId));
        ASSERT_NO_FATAL_FAILURE(MakeRenderPass());
        KmdModelResetLog();
    }
    void TearDown() override
    {
        if (m_device) {
            // A lost device answers its first idle wait with the loss.
            (void)Device().WaitIdle();
        }
        PassOnDevice::TearDown();
    }

    // One RGBA8 colour attachment, cleared (unless told) and stored.
    void MakeRenderPass(VkAttachmentLoadOp load = VK_ATTACHMENT_LOAD_OP_CLEAR,
                        VkImageLayout initial = VK_IMAGE_LAYOUT_UNDEFINED)
    {
        const ColourPassInfo pass(VK_FORMAT_R8G8B8A8_UNORM, load, initial);
        m_renderPass = Passes().MakeRenderPass(pass.info);
        ASSERT_NE(m_renderPass, nullptr);
    }

    // A frame buffer of `layers` layers over a 256 x 256 RGBA8 attachment
    // of as many layers, made as an application makes it.
    Core::Framebuffer* MakeFramebuffer(uint32_t layers) { return MakeFramebuffer(layers, 0, layers, layers); }

    // A frame buffer of `framebufferLayers` layers over a view of
    // `viewLayers` layers from `firstViewLayer` of a 256 x 256 RGBA8
    // attachment of `imageLayers` layers.
    Core::Framebuffer* MakeFramebuffer(uint32_t imageLayers, uint32_t firstViewLayer, uint32_t viewLayers,
                                       uint32_t framebufferLayers)
    {
        const PassObjects::Attachment a = Passes().MakeAttachment(
            AttachmentImage(VK_FORMAT_R8G8B8A8_UNORM, 256, imageLayers, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT),
            AttachmentView(viewLayers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D,
                           VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, firstViewLayer, viewLayers));
        m_attachments.push_back(a);
        return Passes().MakeFramebuffer({256, 256}, framebufferLayers, {a.view});
    }

    // Records one pass over the frame buffer; with `binned` the subpass
    // counts as holding a draw's binning work (what a draw leaves in the
    // command buffer), so its tiling job runs and a heap is allocated.
    // Returns the pass's render command areas.
    std::vector<Core::CommandAreaRender*> RecordPass(Core::Framebuffer* framebuffer, bool binned)
    {
        std::vector<VkClearValue> clear(1);
        clear[0].color.float32[0] = 1.0F;
        const VkRenderPassBeginInfo begin =
            PassObjects::BeginInfo(m_renderPass, framebuffer, {{0, 0}, {256, 256}}, &clear);
        Front().BeginRenderPass(&begin);
        const auto& areas = Impl().GetRenderPassInstance().GetImpl().GetRenderCommandAreas();
        std::vector<Core::CommandAreaRender*> out(areas.Begin(), areas.End());
        if (binned) {
            Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING) = 11;
        }
        Front().EndRenderPass();
        return out;
    }

    ErrorCode SubmitAndWait()
    {
        EXPECT_EQ(Front().End(), EC_SUCCESS);
        return SubmitAndWaitFor(m_queue, {m_cbObject});
    }

    // The command buffer emptied and begun again, as a reset of its pool
    // and a begin leave it.  Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void Restart()
    {
        m_pool->Reset(0);
        ASSERT_EQ(Begin(), EC_SUCCESS);
    }

    // The jobs the queue completed that did work or stood for a job the
    // passes emitted: every job but the null jobs closing the lists.
    std::vector<KmdModelJob> Jobs(const std::vector<Core::CommandAreaRender*>& areas)
    {
        std::vector<KmdModelJob> all(256);
        all.resize(KmdModelQueueJobs(m_queueId, all.data(), all.size()));
        std::vector<KmdModelJob> out;
        for (const KmdModelJob& job : all) {
            bool ours = job.type != GPU_JDH_JOB_TYPE_NULL || job.fcpCommand != UINT32_MAX;
            for (const Core::CommandAreaRender* area : areas) {
                ours = ours || job.address == reinterpret_cast<uint64_t>(area);
            }
            if (ours) {
                out.push_back(job);
            }
        }
        return out;
    }

    VkQueue m_queue = VK_NULL_HANDLE;
    uint32_t m_queueId = 0;
    Core::RenderPass* m_renderPass = nullptr;
    std::vector<PassObjects::Attachment> m_attachments;
};

TEST_F(RenderPassModelTest, AClearedPassAndATwoLayerPassRunOnTheDevice)
{
    Core::Framebuffer* const one = MakeFramebuffer(1);
    Core::Framebuffer* const two = MakeFramebuffer(2);
    const std::vector<Core::CommandAreaRender*> cleared = RecordPass(one, false);
    const std::vector<Core::CommandAreaRender*> layered = RecordPass(two, true);
    ASSERT_EQ(cleared.size(), 1u);
    ASSERT_EQ(layered.size(), 2u);
    ASSERT_EQ(SubmitAndWait(), EC_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(m_queueId), 0u);

    std::vector<Core::CommandAreaRender*> areas = cleared;
    areas.insert(areas.end(), layered.begin(), layered.end());
    struct Expected {
        uint64_t address;
        uint32_t channel;
        uint32_t type;
        uint32_t index;
    };
    const uint64_t rjd = Core::CommandAreaRender::RENDERING_JOB_OFFSET;
    const auto at = [](const Core::CommandAreaRender* area, uint64_t offset) {
        return reinterpret_cast<uint64_t>(area) + offset;
    };
    // The pass without draws: its heap patch, its tiling job run as a null
    // job, its rendering job.  The two-layer pass: its heap patch, the
    // tiling job, the device's binning-to-rendering cache flush closing
    // the binning work, one rendering job per layer numbered from 10 again.
    // (The flush lies in the device's own records: that job is known by its
    // flag word.)
    constexpr uint64_t deviceJob = UINT64_MAX;
    const std::vector<Expected> expected = {
        {0, 1, GPU_JDH_JOB_TYPE_NULL, 0},
        {at(cleared[0], 0), 1, GPU_JDH_JOB_TYPE_NULL, 2},
        {at(cleared[0], rjd), 0, GPU_JDH_JOB_TYPE_RENDER, 10},
        {0, 1, GPU_JDH_JOB_TYPE_NULL, 0},
        {at(layered[0], 0), 1, GPU_JDH_JOB_TYPE_TILING, 2},
        {deviceJob, 1, GPU_JDH_JOB_TYPE_CACHE_FLUSH, 3},
        {at(layered[0], rjd), 0, GPU_JDH_JOB_TYPE_RENDER, 10},
        {at(layered[1], rjd), 0, GPU_JDH_JOB_TYPE_RENDER, 11},
    };
    // The single-layer attachment keeps tile CRCs: before its pass its flag
    // is invalidated and the CRC words of its target set up, and the
    // whole-area cleared pass then marks them valid, all on channel 4.
    std::vector<KmdModelJob> jobs;
    std::vector<KmdModelJob> crcJobs;
    for (const KmdModelJob& job : Jobs(areas)) {
        (job.channel == 4 ? crcJobs : jobs).push_back(job);
    }
    ASSERT_EQ(crcJobs.size(), 3u);
    EXPECT_EQ(crcJobs[0].type, GPU_JDH_JOB_TYPE_SET_VALUE);
    EXPECT_EQ(crcJobs[0].value, 0u);
    EXPECT_EQ(crcJobs[1].fcpProgram, static_cast<uint32_t>(GPU_FCP_TYPE_CRC_FLAG));
    EXPECT_EQ(crcJobs[2].type, GPU_JDH_JOB_TYPE_SET_VALUE);
    EXPECT_EQ(crcJobs[2].value, 1u);
    ASSERT_EQ(jobs.size(), expected.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(i);
        if (expected[i].address == deviceJob) {
            EXPECT_EQ(jobs[i].cacheFlushFlags, 0x673u);
        } else if (expected[i].address != 0) {
            EXPECT_EQ(jobs[i].address, expected[i].address);
        } else {
            EXPECT_EQ(jobs[i].fcpCommand, static_cast<uint32_t>(GPU_FCP_CMD_DMA));
        }
        EXPECT_EQ(jobs[i].channel, expected[i].channel);
        EXPECT_EQ(jobs[i].type, expected[i].type);
        EXPECT_EQ(jobs[i].index, expected[i].index);
    }
    // The heap the queue allocated reached the tiling job and both frame
    // buffers before the tiler ran; the pass without draws has none.
    const uint64_t heap = jobs[4].value;
    EXPECT_NE(heap, 0u);
    EXPECT_EQ(Word64(layered[0], TJD_HEAP_BYTE), heap);
    EXPECT_EQ(Word64(layered[0], FBD_HEAP_BYTE), heap);
    EXPECT_EQ(Word64(layered[1], FBD_HEAP_BYTE), heap);
    EXPECT_EQ(Word64(cleared[0], TJD_HEAP_BYTE), 0u);
    EXPECT_EQ(Word64(cleared[0], FBD_HEAP_BYTE), 0u);
}

// A dynamic rendering suspended in one command buffer and resumed in the
// next, submitted together: at submission the resuming buffer's own areas
// receive the suspended part's tiling and rendering jobs, so the resumed
// rendering draws the frame buffer the suspended part configured.
TEST_F(RenderPassModelTest, ARenderingSuspendedInOneBufferResumesInTheNext)
{
    (void)MakeFramebuffer(1);
    Core::CommandBuffer* next = nullptr;
    Core::CommandPoolCommon::CommandBufferObject* nextObject = nullptr;
    ASSERT_NO_FATAL_FAILURE(AllocatePrimary(*m_pool, next, nextObject));
    Core::CommandBufferInternal& nextImpl = next->GetImpl();

    const Core::RenderingAttachmentInfo color = ClearedColour(m_attachments[0].view);
    Core::SinglePassRenderingInfo rendering = Rendering(color, {{0, 0}, {256, 256}});

    // Both parts hold binning work, as a draw leaves it.
    rendering.flags = VK_RENDERING_SUSPENDING_BIT;
    Front().BeginRendering(rendering);
    Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING) = 11;
    Front().EndRendering();
    ASSERT_EQ(Front().End(), EC_SUCCESS);
    const Core::RenderingHandle suspended = Impl().GetRenderPassInstance().GetRenderingHandle();
    ASSERT_NE(suspended.area, nullptr);

    ASSERT_EQ(next->Begin(Core::CommandBufferBeginInfo{}), EC_SUCCESS);
    rendering.flags = VK_RENDERING_RESUMING_BIT;
    next->BeginRendering(rendering);
    nextImpl.JobIndex(Gpu::EMIT_CHANNEL_BINNING) = 11;
    next->EndRendering();
    ASSERT_EQ(next->End(), EC_SUCCESS);
    ASSERT_TRUE(nextImpl.NeedResumeRenderPass());
    const Core::RenderingHandle resumed = nextImpl.GetRenderPassInstance().GetResumeHandle();
    ASSERT_NE(resumed.area, nullptr);
    ASSERT_NE(resumed.area, suspended.area);
    ASSERT_EQ(resumed.count, 1u);
    // Recorded without jobs of its own: only the patch fills them in.
    EXPECT_EQ(Word64(resumed.area, 0), 0u);

    ASSERT_EQ(SubmitAndWaitFor(m_queue, {m_cbObject, nextObject}), EC_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(m_queueId), 0u);

    EXPECT_EQ(memcmp(resumed.area->bytes, suspended.area->bytes, 128), 0);
    const uint64_t rjd = Core::CommandAreaRender::RENDERING_JOB_OFFSET;
    const uint64_t suspendedFbd = reinterpret_cast<uint64_t>(suspended.area) + Core::CommandAreaRender::FRAME_BUFFER_OFFSET;
    bool flushed = false;
    bool copied = false;
    int renderings = 0;
    for (const KmdModelJob& job : Jobs({suspended.area, resumed.area})) {
        // The one 128-byte copy ran before the flush that closes the patch.
        copied = copied || (!flushed && job.channel == 1 && job.fcpCommand == static_cast<uint32_t>(GPU_FCP_CMD_DMA));
        flushed = flushed || (copied && job.type == GPU_JDH_JOB_TYPE_CACHE_FLUSH && job.cacheFlushFlags == 0x673u);
        if (job.type == GPU_JDH_JOB_TYPE_RENDER) {
            ++renderings;
            // Rendered once, from the resuming buffer's area, into the
            // suspended part's frame buffer.
            EXPECT_EQ(job.address, reinterpret_cast<uint64_t>(resumed.area) + rjd);
            EXPECT_EQ(job.value, suspendedFbd);
        }
    }
    EXPECT_TRUE(copied);
    EXPECT_TRUE(flushed);
    EXPECT_EQ(renderings, 1);
    FreeCommandBuffer(*m_pool, nextObject);
}

// Each case corrupts one recorded job before submission.
class RenderPassModelLossTest : public RenderPassModelTest {
protected:
    void ExpectLoss(bool binned, uint64_t jobOffset, void (*corrupt)(uint8_t* job))
    {
        Core::Framebuffer* const one = MakeFramebuffer(1);
        const std::vector<Core::CommandAreaRender*> areas = RecordPass(one, binned);
        ASSERT_EQ(areas.size(), 1u);
        corrupt(areas[0]->bytes + jobOffset);
        // The same pass unharmed completes (the test above); the queue
        // the loss reset has its fault cleared again.
        EXPECT_EQ(SubmitAndWait(), EC_DEVICE_LOST);
        // Nothing after the bad job completed: no rendering job ran.
        for (const KmdModelJob& job : Jobs(areas)) {
            EXPECT_NE(job.type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_RENDER));
        }
    }
};

TEST_F(RenderPassModelLossTest, ARenderingJobOfAnUnknownType)
{
    ExpectLoss(false, Core::CommandAreaRender::RENDERING_JOB_OFFSET, [](uint8_t* job) {
        DescLayout::Store<DescLayout::Jdh::JobType>(job, static_cast<GpuJdhJobType>(6));
    });
}

TEST_F(RenderPassModelLossTest, ATilingJobWithoutItsBarrier)
{
    ExpectLoss(true, Core::CommandAreaRender::TILING_JOB_OFFSET, [](uint8_t* job) {
        DescLayout::Store<DescLayout::Jdh::JobBarrier>(job, GPU_JDH_JOB_BARRIER_NONE);
    });
}


// A target a pass had to write raw (reverse flag 3) is decompressed before
// the pass's rendering and compressed again after it, each a whole-image
// rendering of its own between synchronisations, and its flag is clear
// after the pass.
TEST_F(RenderPassModelTest, ARawModeTargetIsDecompressedBeforeAndRecompressedAfter)
{
    Core::Framebuffer* const one = MakeFramebuffer(1);
    ASSERT_NE(m_attachments.back().image, nullptr);
    Core::Image& image = *m_attachments.back().image;
    ASSERT_TRUE(image.IsVrlcCompress());
    const uint64_t address = image.GetAddress(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 0);
    image.SetEnhanceInfo<uint8_t>(Core::ENHANCE_FLAG_VRLC_REVERSE, Core::VRLC_REVERSE_BOTH);
    const std::vector<Core::CommandAreaRender*> areas = RecordPass(one, false);
    EXPECT_EQ((image.GetEnhanceInfo<uint8_t>(Core::ENHANCE_FLAG_VRLC_REVERSE, 0, 0)), 0u);
    ASSERT_EQ(SubmitAndWait(), EC_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(m_queueId), 0u);

    std::vector<KmdModelJob> renders;
    std::vector<KmdModelJob> all(512);
    all.resize(KmdModelQueueJobs(m_queueId, all.data(), all.size()));
    for (const KmdModelJob& job : all) {
        const uint8_t* rtd = reinterpret_cast<const uint8_t*>(job.value - Core::CommandAreaRender::FRAME_BUFFER_OFFSET +
                                                              Core::CommandAreaRender::RENDER_TARGET_OFFSET);
        if (job.type == GPU_JDH_JOB_TYPE_RENDER && DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(rtd) == address) {
            renders.push_back(job);
        }
    }
    ASSERT_EQ(renders.size(), 3u);
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(renders[1].address, reinterpret_cast<uint64_t>(areas[0]) + Core::CommandAreaRender::RENDERING_JOB_OFFSET)
        << "the pass's own rendering lies between the two";
}

}  // namespace

namespace {

// A pass over the compressed RGBA8 attachment (16 x 8 blocks) that loads it
// with a given operation.
class CompressedPassStartTest : public RenderPassModelTest {
protected:
    // The pass again, loading as told from an attachment already in use
    // (the earlier one kept until TearDown).
    void RemakeRenderPass(VkAttachmentLoadOp load)
    {
        m_renderPass = nullptr;
        MakeRenderPass(load, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    }

    void BeginPass(Core::Framebuffer* framebuffer, VkRect2D area)
    {
        std::vector<VkClearValue> clear(1);
        clear[0].color.float32[0] = 0.25F;
        clear[0].color.float32[3] = 1.0F;
        const VkRenderPassBeginInfo begin = PassObjects::BeginInfo(m_renderPass, framebuffer, area, &clear);
        Front().BeginRenderPass(&begin);
    }

    // A one-layer frame buffer over a view of `count` layers from `layer`
    // of an image that has just those.
    Core::Framebuffer* MakeFramebufferOnLayers(uint32_t layer, uint32_t count)
    {
        return MakeFramebuffer(layer + count, layer, count, 1);
    }

    Core::EnhanceJobBuilder Builder()
    {
        Core::CommandBufferInternal& impl = Impl();
        return Core::EnhanceJobBuilder(impl.GetDevice(), *impl.GetCommandListPool(), *impl.GetCommandMemAllocator(),
                                       impl.GetHostMemAllocator(), impl.GetRenderPassInstance().GetImageViews());
    }

    uint64_t PoolWords()
    {
        uint64_t words = 0;
        for (auto it = Impl().GetCommandListPool()->Begin(); it != Impl().GetCommandListPool()->End(); ++it) {
            words += (*it).GetType() == Core::CommandListBase::TYPE_NORMAL ? (*it).GetImpl<Core::CommandListImpl>()->GetCount() : 1;
        }
        return words;
    }

    size_t BinningJobs()
    {
        std::vector<KmdModelJob> all(512);
        all.resize(KmdModelQueueJobs(m_queueId, all.data(), all.size()));
        size_t n = 0;
        for (const KmdModelJob& job : all) {
            n += job.type == GPU_JDH_JOB_TYPE_BINNING ? 1 : 0;
        }
        return n;
    }
};

}  // namespace

// A compressed attachment that a pass does not load, over a render area
// that cuts through its blocks, is read back over the enlarged area before
// the subpass (once per layer, counted as one job); one it clears also gets
// a clear job over the area itself.  Loaded attachments and aligned areas
// need neither.  The jobs run on the device as the pass's binning work.
TEST_F(CompressedPassStartTest, UnalignedAreasOfCompressedAttachmentsAreReadBackAndCleared)
{
    const VkRect2D unaligned = {{10, 10}, {40, 40}};
    const VkRect2D aligned = {{16, 8}, {48, 24}};
    const struct {
        const char* name;
        VkAttachmentLoadOp load;
        VkRect2D area;
        uint32_t layers;
        uint32_t viewLayer;     // with viewLayers: a view of its own in a one-layer frame
        uint32_t viewLayers;
        uint32_t readback;
        uint32_t clear;
        uint32_t jobs;          // counted at the begin
        size_t binningJobs;     // run by the device
    } cases[] = {
        {"DONT_CARE, 10..50", VK_ATTACHMENT_LOAD_OP_DONT_CARE, unaligned, 1, 0, 0, 1, 0, 1, 1},
        {"CLEAR, 10..50", VK_ATTACHMENT_LOAD_OP_CLEAR, unaligned, 1, 0, 0, 1, 1, 2, 2},
        {"LOAD, 10..50", VK_ATTACHMENT_LOAD_OP_LOAD, unaligned, 1, 0, 0, 0, 0, 0, 0},
        {"DONT_CARE, on blocks", VK_ATTACHMENT_LOAD_OP_DONT_CARE, aligned, 1, 0, 0, 0, 0, 0, 0},
        {"CLEAR, on blocks", VK_ATTACHMENT_LOAD_OP_CLEAR, aligned, 1, 0, 0, 0, 0, 0, 0},
        {"DONT_CARE, two layers", VK_ATTACHMENT_LOAD_OP_DONT_CARE, unaligned, 2, 0, 0, 1, 0, 1, 2},
        // The clear draws into the frame's one layer, whatever layer of its
        // image the view starts at and however many the view holds.
        {"CLEAR, view of layer 1", VK_ATTACHMENT_LOAD_OP_CLEAR, unaligned, 1, 1, 1, 1, 1, 2, 2},
        {"CLEAR, two-layer view", VK_ATTACHMENT_LOAD_OP_CLEAR, unaligned, 1, 0, 2, 1, 1, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(RemakeRenderPass(c.load));
        Core::Framebuffer* const framebuffer =
            c.viewLayers != 0 ? MakeFramebufferOnLayers(c.viewLayer, c.viewLayers) : MakeFramebuffer(c.layers);
        ASSERT_NE(m_attachments.back().image, nullptr);
        ASSERT_TRUE(m_attachments.back().image->IsVrlcCompress());
        BeginPass(framebuffer, c.area);
        EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING) - Core::JOB_INDEX_START, c.jobs);

        const Core::RenderPassInstance& instance = Impl().GetRenderPassInstance();
        Utils::Vector<Core::AttachmentClear> clears(Impl().GetHostMemAllocator());
        Utils::Vector<ClearRect> rects(Impl().GetHostMemAllocator());
        uint32_t readback = 0;
        uint32_t clear = 0;
        ASSERT_EQ(Builder().GetReadbackRtMaskAndClearRtMask(instance.GetRenderingInfo(), 0, instance.GetBoundBox(),
                                                            instance.GetClearValues(), readback, clear, clears, rects),
                  EC_SUCCESS);
        EXPECT_EQ(readback, c.readback);
        EXPECT_EQ(clear, c.clear);
        ASSERT_EQ(clears.Size(), uint64_t{c.clear});
        ASSERT_EQ(rects.Size(), uint64_t{c.clear});
        if (c.clear != 0) {
            EXPECT_EQ(clears[0].aspectMask, uint32_t{VK_IMAGE_ASPECT_COLOR_BIT});
            EXPECT_EQ(clears[0].colorAttachment, 0u);
            EXPECT_EQ(clears[0].clearValue.float32[0], 0.25F);
            EXPECT_EQ(rects[0].rect.offset.x, 10);
            EXPECT_EQ(rects[0].rect.offset.y, 10);
            EXPECT_EQ(rects[0].rect.extent.width, 40u);
            EXPECT_EQ(rects[0].rect.extent.height, 40u);
            EXPECT_EQ(rects[0].baseArrayLayer, 0u);
            EXPECT_EQ(rects[0].layerCount, 1u);
        }

        Front().EndRenderPass();
        const size_t before = BinningJobs();
        ASSERT_EQ(SubmitAndWait(), EC_SUCCESS);
        EXPECT_EQ(KmdModelQueueCpFault(m_queueId), 0u);
        EXPECT_EQ(BinningJobs() - before, c.binningJobs);
        ASSERT_NO_FATAL_FAILURE(Restart());
    }
}

namespace {

// The areas the readback of a compressed attachment's blocks is asked for.
std::vector<Core::Range2D> g_blockReadbacks;

ErrorCode CaptureBlockReadback(const Core::Device&, Core::HostMemAllocator&, Core::CommandMemAllocator&,
                               Core::CommandListPool&, const Core::Range2D& area,
                               Core::ImageView* (&)[Core::TRANSFER_VIEW_SLOTS], uint32_t, uint32_t, uint32_t, uint32_t)
{
    g_blockReadbacks.push_back(area);
    return EC_SUCCESS;
}

}  // namespace

// The blocks an unaligned render area cuts through are read back whole,
// up to the image's edge and never past it: the enlarged area ends before
// its far corner, the readback draw's rectangle on it.
TEST_F(CompressedPassStartTest, TheBlockReadbackEndsAtTheEnlargedAreasLastTexel)
{
    const struct {
        const char* name;
        VkRect2D area;
        std::vector<uint32_t> drawn;
    } cases[] = {
        {"inside the image", {{10, 10}, {40, 40}}, {0, 0, 63, 63}},
        {"up to the image's edge", {{200, 200}, {56, 56}}, {192, 192, 255, 255}},
    };
    Core::TransferHooks hooks = Core::RecordingTransferHooks();
    hooks.readbackAttachments = CaptureBlockReadback;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(RemakeRenderPass(VK_ATTACHMENT_LOAD_OP_DONT_CARE));
        Core::Framebuffer* const framebuffer = MakeFramebuffer(1);
        BeginPass(framebuffer, c.area);
        const Core::RenderPassInstance& instance = Impl().GetRenderPassInstance();
        g_blockReadbacks.clear();
        Core::RegisterTransferHooks(&hooks);
        uint32_t jobs = 0;
        const ErrorCode result = Builder().BuildReadbackAndClearAttachment(
            instance.GetRenderingInfo(), 0, 0, instance.GetBoundBox(), instance.GetClearValues(), jobs);
        Core::RegisterTransferHooks(&Core::RecordingTransferHooks());
        ASSERT_EQ(result, EC_SUCCESS);
        ASSERT_EQ(g_blockReadbacks.size(), 1u);
        const Core::Range2D& a = g_blockReadbacks[0];
        EXPECT_EQ(std::vector<uint32_t>({a.x0, a.y0, a.x1, a.y1}), c.drawn);
        Front().EndRenderPass();
        (void)Front().End();
        ASSERT_NO_FATAL_FAILURE(Restart());
    }
}

// A resumed rendering continues the tiles its suspended part left: the
// same unaligned, cleared attachment gets nothing recorded then, while a
// rendering that starts (suspending or not) gets the readback and the clear.
TEST_F(CompressedPassStartTest, AResumedRenderingReadsNothingBack)
{
    (void)MakeFramebuffer(1);
    const Core::RenderingAttachmentInfo color = ClearedColour(m_attachments[0].view);
    Core::SinglePassRenderingInfo rendering = Rendering(color, {{10, 10}, {40, 40}});
    const struct {
        VkRenderingFlags flags;
        uint32_t jobs;
    } cases[] = {{0, 2}, {VK_RENDERING_SUSPENDING_BIT, 2}, {VK_RENDERING_RESUMING_BIT, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        rendering.flags = c.flags;
        Front().BeginRendering(rendering);
        EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING) - Core::JOB_INDEX_START, c.jobs);
        Front().EndRendering();
        (void)Front().End();
        ASSERT_NO_FATAL_FAILURE(Restart());
    }
}

namespace {

// The lists a pool holds from list `from` on: synchronisations with their
// masks, and runs of lists holding words.
struct PoolEntry {
    bool sync;
    uint32_t srcMask;
    uint32_t dstMask;
};

std::vector<PoolEntry> PoolShape(Core::CommandListPool& pool, size_t from)
{
    std::vector<PoolEntry> shape;
    size_t i = 0;
    for (auto it = pool.Begin(); it != pool.End(); ++it, ++i) {
        if (i < from) {
            continue;
        }
        if ((*it).GetType() == Core::CommandListBase::TYPE_SYNC) {
            const Core::SyncParam* sync = (*it).GetImpl<Core::SyncCommandList>()->GetSyncParam();
            shape.push_back({true, sync->srcMask, sync->dstMask});
        } else if ((*it).GetImpl<Core::CommandListImpl>()->GetCount() != 0 && (shape.empty() || shape.back().sync)) {
            shape.push_back({false, 0, 0});
        }
    }
    return shape;
}

// One conversion, given the pool from the list before the call on: a
// synchronisation that orders it after rendering (it may fold into one
// recorded just before), its jobs, and one that orders rendering after it.
void ExpectBetweenTwoSyncs(std::vector<PoolEntry> shape)
{
    // The list that was open before the call holds earlier words.
    if (!shape.empty() && !shape.front().sync) {
        shape.erase(shape.begin());
    }
    ASSERT_EQ(shape.size(), 3u);
    EXPECT_TRUE(shape[0].sync);
    EXPECT_NE(shape[0].srcMask & 2, 0u);
    EXPECT_NE(shape[0].dstMask & 2, 0u);
    EXPECT_FALSE(shape[1].sync);
    EXPECT_TRUE(shape[2].sync);
    EXPECT_EQ(shape[2].srcMask, 2u);
    EXPECT_EQ(shape[2].dstMask, 2u);
}

size_t PoolLists(Core::CommandListPool& pool)
{
    size_t n = 0;
    for (auto it = pool.Begin(); it != pool.End(); ++it) {
        ++n;
    }
    return n;
}

}  // namespace

// A target written raw asks for both conversions: the decompression before
// the pass and the recompression after it each lie between two
// synchronisations and clear their bit (2, then 0); with no bit pending
// nothing is recorded, not even a synchronisation.
TEST_F(CompressedPassStartTest, EachConversionOfARawTargetLiesBetweenTwoSynchronisations)
{
    ASSERT_NO_FATAL_FAILURE(RemakeRenderPass(VK_ATTACHMENT_LOAD_OP_CLEAR));
    Core::Framebuffer* const framebuffer = MakeFramebuffer(1);
    ASSERT_NE(m_attachments.back().image, nullptr);
    Core::Image& image = *m_attachments.back().image;
    BeginPass(framebuffer, {{0, 0}, {256, 256}});
    const Core::RenderPassInstance& instance = Impl().GetRenderPassInstance();
    Core::CommandListPool& pool = *Impl().GetCommandListPool();
    image.SetEnhanceInfo<uint8_t>(Core::ENHANCE_FLAG_VRLC_REVERSE, Core::VRLC_REVERSE_BOTH);

    size_t mark = PoolLists(pool);
    ASSERT_EQ(Builder().BuildDecompress(instance.GetRenderingInfo(), 0), EC_SUCCESS);
    ExpectBetweenTwoSyncs(PoolShape(pool, mark - 1));
    EXPECT_EQ((image.GetEnhanceInfo<uint8_t>(Core::ENHANCE_FLAG_VRLC_REVERSE, 0, 0)), Core::VRLC_REVERSE_RECOMPRESS);

    mark = PoolLists(pool);
    uint64_t words = PoolWords();
    ASSERT_EQ(Builder().BuildDecompress(instance.GetRenderingInfo(), 0), EC_SUCCESS);
    EXPECT_EQ(PoolLists(pool), mark);
    EXPECT_EQ(PoolWords(), words);

    ASSERT_EQ(Builder().BuildRecompress(instance.GetRenderingInfo(), 0), EC_SUCCESS);
    ExpectBetweenTwoSyncs(PoolShape(pool, mark - 1));
    EXPECT_EQ((image.GetEnhanceInfo<uint8_t>(Core::ENHANCE_FLAG_VRLC_REVERSE, 0, 0)), 0u);

    mark = PoolLists(pool);
    words = PoolWords();
    ASSERT_EQ(Builder().BuildRecompress(instance.GetRenderingInfo(), 0), EC_SUCCESS);
    EXPECT_EQ(PoolLists(pool), mark);
    EXPECT_EQ(PoolWords(), words);
    Front().EndRenderPass();
}

// One aspect of a D24_UNORM_S8_UINT attachment cleared while the other is
// loaded needs a clear job of its own, compressed or not (this one, 16 x 16,
// is too small to be); with the other aspect undefined the frame clears it.
TEST_F(CompressedPassStartTest, AOneAspectClearOfD24S8BesideALoadedAspectGetsAClearJob)
{
    const struct {
        const char* name;
        VkAttachmentLoadOp depth;
        VkAttachmentLoadOp stencil;
        uint32_t clearMask;
        uint32_t aspect;
    } cases[] = {
        {"depth CLEAR, stencil LOAD", VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_LOAD_OP_LOAD, 1U << 8,
         VK_IMAGE_ASPECT_DEPTH_BIT},
        {"stencil CLEAR, depth LOAD", VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_LOAD_OP_CLEAR, 1U << 9,
         VK_IMAGE_ASPECT_STENCIL_BIT},
        {"depth CLEAR, stencil DONT_CARE", VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_LOAD_OP_DONT_CARE, 0, 0},
    };
    const PassObjects::Attachment a = Passes().MakeAttachment(
        AttachmentImage(VK_FORMAT_D24_UNORM_S8_UINT, 16, 1, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT),
        AttachmentView(VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_D24_UNORM_S8_UINT,
                       VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1));
    ASSERT_NE(a.view, nullptr);
    m_attachments.push_back(a);
    ASSERT_FALSE(a.image->IsVrlcCompress());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ColourPassInfo depth(VK_FORMAT_D24_UNORM_S8_UINT, c.depth, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                             VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
        depth.attachment.stencilLoadOp = c.stencil;
        depth.attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
        depth.AsDepth(VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
        m_renderPass = Passes().MakeRenderPass(depth.info);
        ASSERT_NE(m_renderPass, nullptr);
        Core::Framebuffer* const framebuffer = Passes().MakeFramebuffer({16, 16}, 1, {a.view});
        ASSERT_NE(framebuffer, nullptr);

        std::vector<VkClearValue> clear(1);
        clear[0].depthStencil = {0.5F, 7};
        const VkRenderPassBeginInfo pass = PassObjects::BeginInfo(m_renderPass, framebuffer, {{0, 0}, {16, 16}}, &clear);
        Front().BeginRenderPass(&pass);
        EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING) - Core::JOB_INDEX_START, c.clearMask != 0 ? 1u : 0u);

        const Core::RenderPassInstance& instance = Impl().GetRenderPassInstance();
        Utils::Vector<Core::AttachmentClear> clears(Impl().GetHostMemAllocator());
        Utils::Vector<ClearRect> rects(Impl().GetHostMemAllocator());
        uint32_t readback = 0;
        uint32_t clearMask = 0;
        ASSERT_EQ(Builder().GetReadbackRtMaskAndClearRtMask(instance.GetRenderingInfo(), 0, instance.GetBoundBox(),
                                                            instance.GetClearValues(), readback, clearMask, clears,
                                                            rects),
                  EC_SUCCESS);
        EXPECT_EQ(readback, 0u);
        EXPECT_EQ(clearMask, c.clearMask);
        ASSERT_EQ(clears.Size(), c.clearMask != 0 ? 1u : 0u);
        if (c.clearMask != 0) {
            EXPECT_EQ(clears[0].aspectMask, c.aspect);
            EXPECT_EQ(clears[0].colorAttachment, c.aspect == VK_IMAGE_ASPECT_DEPTH_BIT ? 8u : 9u);
            EXPECT_EQ(clears[0].clearValue.float32[0], 0.5F);
            EXPECT_EQ(clears[0].clearValue.uint32[1], 7u);
            EXPECT_EQ(rects[0].rect.extent.width, 16u);
            EXPECT_EQ(rects[0].rect.extent.height, 16u);
        }
        Front().EndRenderPass();
        ASSERT_EQ(SubmitAndWait(), EC_SUCCESS);
        EXPECT_EQ(KmdModelQueueCpFault(m_queueId), 0u);
        ASSERT_NO_FATAL_FAILURE(Restart());
    }
}
