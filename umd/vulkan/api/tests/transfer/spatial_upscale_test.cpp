// The spatial upscaler through libkrel's exported interface, on a device,
// views and a command buffer made with the driver's own commands (no
// loader, so no layer wraps what the upscaler receives): each render is
// one render pass cleared to white with its 20 bytes of fragment push
// constants, uploaded for the draw, and one draw of three vertices, the
// caches keep what they should, and a creation that fails returns its
// error.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/desc/bjd.h"
#include "umd/desc/jdh.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/rtd.h"
#include "umd/upscale/nbr_spatial_upscale.h"
#include "umd/upscale/spatial_upscale.h"
#include "umd/upscale/vulkan_base.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/loaded_drivers.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/api/tests/test_device.h"
#include "umd/vulkan/renderpass/render_pass_instance.h"
#include "umd/vulkan/resource/format_query.h"

namespace SpatialUpscaleTests {

// 20 * 10^9 nanoseconds is 20 seconds, in the unit vkWaitForFences takes. The ull suffix makes the
// product 64-bit; 20,000,000,000 would not fit in 32 bits. It is an upper bound, as the wait
// returns once the fence signals.
constexpr uint64_t kUpscaleFenceNs = 20ull * 1000 * 1000 * 1000;
// One format serves the images, their views, the upscaler's colorFormat and the packing of the
// expected clear color. They have to agree: a framebuffer's view must have the format its render
// pass declares.
constexpr VkFormat kUpscaleFormat = VK_FORMAT_R8G8B8A8_UNORM;

// Fixture that owns what a test makes. MakeImage and MakeView append each handle to a vector,
// m_upscale and m_fence hold at most one object each, and TearDown releases them all, so a test
// may stop at a failed ASSERT without cleaning up.
class SpatialUpscaleTest : public RecordingTest {
protected:
    // Destruction runs from users to used: the recording, the upscaler, the views, the images,
    // their memory, and the device last through the base class. Each vkDestroy call here needs
    // m_device, so the base class TearDown has to stay at the end.
    void TearDown() override
    {
        // Nothing recorded may outlive the pipeline it names.
        vkResetCommandBuffer(m_cb, 0);
        // Null when the test made no upscaler, or destroyed its own and cleared the pointer.
        if (m_upscale != nullptr) {
            nbrDestroySpatialUpscale(m_upscale);
        }
        // The upscaler's cached framebuffers name these views, so the views go after it. A
        // creation that failed leaves VK_NULL_HANDLE in the list, which the Vulkan destroy and
        // free commands ignore.
        for (VkImageView view : m_views) {
            vkDestroyImageView(m_device, view, nullptr);
        }
        for (VkImage image : m_images) {
            vkDestroyImage(m_device, image, nullptr);
        }
        // Freed after the images and buffers bound to it are gone, so nothing is left bound to
        // freed memory.
        for (VkDeviceMemory memory : m_memory) {
            vkFreeMemory(m_device, memory, nullptr);
        }
        if (m_fence != VK_NULL_HANDLE) {
            vkDestroyFence(m_device, m_fence, nullptr);
        }
        RecordingTest::TearDown();
    }

    // A bound 2D image of the upscaler's format.
    VkImage MakeImage(uint32_t width, uint32_t height, VkImageUsageFlags usage)
    {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = kUpscaleFormat;
        info.extent = {width, height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        VkImage image = VK_NULL_HANDLE;
        // EXPECT and not ASSERT: gtest's ASSERT macros return without a value and so cannot be
        // used in a function that returns one. Callers test HasFailure() afterwards where they
        // need to stop.
        EXPECT_EQ(vkCreateImage(m_device, &info, nullptr, &image), VK_SUCCESS);
        // Recorded before memory is allocated and bound, so TearDown destroys the image even when
        // one of the later steps fails.
        m_images.push_back(image);
        VkMemoryRequirements needs{};
        vkGetImageMemoryRequirements(m_device, image, &needs);
        uint32_t type = 0;
        // Finds the lowest memory type the image accepts: with memoryTypeBits 0b0110, bit 0 is
        // clear and bit 1 is set, so type ends as 1. The bound is tested first because shifting a
        // 32-bit value by 32 is undefined.
        while (type < 32 && (needs.memoryTypeBits & (1U << type)) == 0) {
            ++type;
        }
        const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, type};
        VkDeviceMemory memory = VK_NULL_HANDLE;
        EXPECT_EQ(vkAllocateMemory(m_device, &alloc, nullptr, &memory), VK_SUCCESS);
        m_memory.push_back(memory);
        EXPECT_EQ(vkBindImageMemory(m_device, image, memory, 0), VK_SUCCESS);
        return image;
    }

    // Views the single mip level and layer that MakeImage gives an image. Each call creates
    // another view, even for the same image, which the cache tests use to get many keys from one
    // image.
    VkImageView MakeView(VkImage image)
    {
        VkImageViewCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        info.image = image;
        info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        info.format = kUpscaleFormat;
        info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateImageView(m_device, &info, nullptr, &view), VK_SUCCESS);
        m_views.push_back(view);
        return view;
    }

    // Parameters shared by the fixture's tests; only the sharpness varies. They suit a 32x32
    // source and a 64x64 target.
    static NBRSpatialUpscaleCreateInfo CreateInfo(float sharpness)
    {
        NBRSpatialUpscaleCreateInfo info{};
        // Four different numbers, so a mixed-up order would show when the pushed words are
        // compared with {2, 3, 28, 27, 1}.
        info.textureRegion[0] = 2;
        info.textureRegion[1] = 3;
        info.textureRegion[2] = 28;
        info.textureRegion[3] = 27;
        info.outputWidth = 64;
        info.outputHeight = 64;
        // The viewport is smaller than the output: 4 + 56 = 60, which leaves a border of 4 pixels
        // on each side of the 64x64 target.
        info.viewportX = 4;
        info.viewportY = 4;
        info.viewportWidth = 56;
        info.viewportHeight = 56;
        info.colorFormat = kUpscaleFormat;
        info.sharpness = sharpness;
        return info;
    }

    // The exported handle is the address of the C++ object, so a cast reaches the caches and
    // constants that the C interface does not show. Valid only between a successful creation and
    // the matching destroy.
    Nimbrel::UpScale::NBRVulkanSpatialUpscale& Object()
    {
        return *reinterpret_cast<Nimbrel::UpScale::NBRVulkanSpatialUpscale*>(m_upscale);
    }

    // The first 20 bytes of the command buffer's push constants.
    std::vector<uint32_t> LastPushedWords()
    {
        // Five 32-bit words make the 20 bytes. They are read from the command buffer's own state,
        // so they show the latest push and have to be read before the buffer is reset.
        std::vector<uint32_t> words(5);
        memcpy(words.data(), Impl().GetPushConstants(), 20);
        return words;
    }

    // Handle of the upscaler under test. A test that destroys it itself must set it back to null,
    // or TearDown would destroy it a second time.
    NBRSpatialUpscale_T* m_upscale = nullptr;
    VkFence m_fence = VK_NULL_HANDLE;
    std::vector<VkImage> m_images;
    std::vector<VkImageView> m_views;
    std::vector<VkDeviceMemory> m_memory;
};

// Records two renders to two destinations in one command buffer and checks the push constants
// after each. It then submits the buffer and looks through the jobs the kernel-driver model kept
// for the clear color and the vertex count.
TEST_F(SpatialUpscaleTest, EachRenderIsOnePassClearedToWhiteWithOneTriangle)
{
    VkQueue queue = VK_NULL_HANDLE;
    Base::TriQueue* triple = nullptr;
    uint32_t queueId = 0;
    // An ASSERT that fails inside a helper returns from the helper alone; this wrapper makes the
    // test stop as well. The queue is needed for the submit, and queueId for the model's fault and
    // job queries.
    ASSERT_NO_FATAL_FAILURE(OpenFirstQueue(queue, triple, queueId));
    const VkImageView source = MakeView(MakeImage(32, 32, VK_IMAGE_USAGE_SAMPLED_BIT));
    const VkImageView first = MakeView(MakeImage(64, 64, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT));
    const VkImageView second = MakeView(MakeImage(64, 64, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT));
    // The image and view helpers report failures without stopping the test, so it stops here
    // before using null views.
    ASSERT_FALSE(HasFailure());
    const NBRSpatialUpscaleCreateInfo info = CreateInfo(0.5F);
    ASSERT_EQ(nbrCreateSpatialUpscale(m_device, &info, &m_upscale), VK_SUCCESS);
    ASSERT_NE(m_upscale, nullptr);
    const VkPushConstantRange range = Object().GetPushConstantRange();
    EXPECT_EQ(range.stageFlags, static_cast<VkShaderStageFlags>(VK_SHADER_STAGE_FRAGMENT_BIT));
    EXPECT_EQ(range.size, 20u);

    // The four textureRegion values in order, then the sharpening switch, which is 1 because 0.5
    // is positive.
    const std::vector<uint32_t> pushed = {2, 3, 28, 27, 1};
    // The source stays the same and the destination changes, so the second pass needs a
    // framebuffer of its own.
    for (VkImageView destination : {first, second}) {
        const NBRSpatialUpscaleRenderInfo render{source, destination};
        ASSERT_EQ(nbrCmdRenderSpatialUpscale(m_cb, &render, m_upscale), VK_SUCCESS);
        EXPECT_EQ(LastPushedWords(), pushed);
        // The draw uploaded them for the fragment stage: entry 1 of the
        // command buffer's URT names a block that starts with those bytes.
        const Core::UrtRecord& urt = Impl().GetUrt();
        // Both addresses are read through as host pointers below, so a zero has to end the test
        // here.
        ASSERT_NE(urt.current, 0u);
        ASSERT_NE(urt.targets[1], 0u);
        const auto* entries = reinterpret_cast<const uint8_t*>(urt.current);
        // Entry 1 starts one descriptor, Csharp::BYTES, past the start of the table. The address
        // stored in it must equal the one the command buffer tracks for that entry, otherwise the
        // shader would read another block than the one checked next.
        EXPECT_EQ(DescLayout::Load<DescLayout::Csharp::Address>(entries + DescLayout::Csharp::BYTES), urt.targets[1]);
        std::vector<uint32_t> uploaded(5);
        memcpy(uploaded.data(), reinterpret_cast<const void*>(urt.targets[1]), 20);
        EXPECT_EQ(uploaded, pushed);
        // The draw has taken the pushed values and cleared the flag. The next render must push
        // again and set it for its own draw to upload them.
        EXPECT_FALSE(Impl().GetPushConstantDirty());
        // The fragment stage's register table is filled from that block.
        bool copied = false;
        for (const Instruction& inst : Recorded()) {
            // Only the five-word form of the copy is of interest, since words 3 and 4 are read
            // below.
            if (inst.opCode != Core::CQ::Cmd::M2M::opCode || inst.words.size() != 5) {
                continue;
            }
            // The source address is split over two words. A low part of 0x1000 and a high part of
            // 0x2 give 0x200001000. The high part is widened to 64 bits before the shift, as
            // shifting a 32-bit value by 32 is undefined.
            const uint64_t from = Core::CQ::GetField<Core::CQ::Cmd::M2M::SrcMemAddrLow>(inst.words[3]) |
                                  uint64_t{Core::CQ::GetField<Core::CQ::Cmd::M2M::SrcMemAddrHigh>(inst.words[4])}
                                      << 32;
            // One matching copy is enough; copies from other addresses are expected among the
            // recorded instructions and are passed over.
            copied = copied || from == urt.targets[1];
        }
        EXPECT_TRUE(copied);
    }
    // One framebuffer for each of the two destination views.
    EXPECT_EQ(Object().GetFramebufferCache().GetCount(), 2u);
    ASSERT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);

    const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    ASSERT_EQ(vkCreateFence(m_device, &fenceInfo, nullptr, &m_fence), VK_SUCCESS);
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &m_cb, 0, nullptr};
    ASSERT_EQ(vkQueueSubmit(queue, 1, &submit, m_fence), VK_SUCCESS);
    // An EXPECT, so that after a timeout the test goes on to the fault query below, which can name
    // the record that stopped the queue.
    EXPECT_EQ(vkWaitForFences(m_device, 1, &m_fence, VK_TRUE, kUpscaleFenceNs), VK_SUCCESS);
    uint32_t pointer = 0;
    // Zero means the command processor met no fault. On failure the message prints the position
    // that the model wrote to pointer.
    ASSERT_EQ(KmdModelQueueLastCpFault(queueId, &pointer), 0u) << "record " << pointer;

    Core::ClearValue white = {};
    for (uint32_t c = 0; c < 4; ++c) {
        white.float32[c] = 1.0F;
    }
    unsigned packed[4] = {};
    // The expected clear words come from the driver's own packing for this format, so the test
    // does not repeat the bit layout of white. The first two of the four words are compared below.
    Core::FormatQuery::PopulateClearColor(kUpscaleFormat, white, true, packed);
    std::vector<KmdModelJob> jobs(256);
    // The vector starts with room for 256 jobs and is then cut to the number the model returned,
    // so the loop does not visit unused entries.
    jobs.resize(KmdModelQueueJobs(queueId, jobs.data(), jobs.size()));
    size_t whiteRenders = 0;
    size_t triangles = 0;
    for (const KmdModelJob& job : jobs) {
        if (job.type == GPU_JDH_JOB_TYPE_RENDER) {
            // job.value points FRAME_BUFFER_OFFSET bytes into the render's command area.
            // Subtracting that gives the start of the area, and adding RENDER_TARGET_OFFSET gives
            // the render target descriptor that holds the clear value.
            const auto* rtd = reinterpret_cast<const uint8_t*>(job.value - Core::CommandAreaRender::FRAME_BUFFER_OFFSET +
                                                               Core::CommandAreaRender::RENDER_TARGET_OFFSET);
            // A render counts only if both clear words match, so a pass cleared to another color
            // leaves the total below 2.
            whiteRenders += DescLayout::Load<DescLayout::Rtd::ColorClearValue0>(rtd) == packed[0] &&
                                    DescLayout::Load<DescLayout::Rtd::ColorClearValue1>(rtd) == packed[1]
                                ? 1
                                : 0;
        } else if (job.type == GPU_JDH_JOB_TYPE_BINNING) {
            // A binning job's address leads to its descriptor. Three vertices are one triangle, so
            // two such jobs match the two renders.
            triangles += DescLayout::Load<DescLayout::Bjd::VertexCount>(reinterpret_cast<const void*>(job.address)) == 3
                             ? 1
                             : 0;
        }
    }
    EXPECT_EQ(whiteRenders, 2u);
    EXPECT_EQ(triangles, 2u);
}

// Word 4 of the push constants is an integer switch; the uniform buffer
// holds the sharpness itself.
TEST_F(SpatialUpscaleTest, SharpeningIsOnOnlyForAPositiveSharpness)
{
    const VkImageView source = MakeView(MakeImage(32, 32, VK_IMAGE_USAGE_SAMPLED_BIT));
    const VkImageView target = MakeView(MakeImage(64, 64, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT));
    // A positive value, the boundary at zero, and a negative value. The last shows that the switch
    // tests for greater than zero and not for nonzero: -1.0 gives 0.
    const struct {
        float sharpness;
        uint32_t word4;
    } cases[] = {{0.5F, 1}, {0.0F, 0}, {-1.0F, 0}};
    // Each case creates, renders, checks and destroys an upscaler of its own, because the
    // sharpness is fixed at creation.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sharpness);
        const NBRSpatialUpscaleCreateInfo info = CreateInfo(c.sharpness);
        ASSERT_EQ(nbrCreateSpatialUpscale(m_device, &info, &m_upscale), VK_SUCCESS);
        const NBRSpatialUpscaleRenderInfo render{source, target};
        ASSERT_EQ(nbrCmdRenderSpatialUpscale(m_cb, &render, m_upscale), VK_SUCCESS);
        // The switch is checked twice: in the constants the object keeps, and in the word that
        // reached the command buffer.
        EXPECT_EQ(Object().GetConstants().sharpOn, c.word4);
        EXPECT_EQ(LastPushedWords()[4], c.word4);
        void* mapped = nullptr;
        const VkDeviceMemory memory = Object().GetUniformBuffer().GetMemory();
        ASSERT_EQ(vkMapMemory(m_device, memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
        // The sharpness is the first float in the buffer. An exact comparison works because the
        // value is stored unchanged, so -1.0 is expected back even though its switch is 0.
        float stored = 2.0F;
        memcpy(&stored, mapped, sizeof(stored));
        vkUnmapMemory(m_device, memory);
        EXPECT_EQ(stored, c.sharpness);
        // The recording names this upscaler's pipeline, so it is reset before the upscaler is
        // destroyed. Begin then opens the buffer again for the next case.
        ASSERT_EQ(vkResetCommandBuffer(m_cb, 0), VK_SUCCESS);
        ASSERT_EQ(Begin(), VK_SUCCESS);
        nbrDestroySpatialUpscale(m_upscale);
        // Keeps TearDown from destroying the same upscaler again. If an ASSERT above ends the test
        // early, the handle is still set and TearDown releases it.
        m_upscale = nullptr;
    }
}

// With 20 entries, V1..V20 then V21 evicts V1's framebuffer; V2 rendered
// again before the next new view, V22, makes V3 the one evicted.  A view
// rendered again keeps its framebuffer.
TEST_F(SpatialUpscaleTest, TheFramebufferCacheEvictsTheLeastRecentlyUsedView)
{
    const VkImageView source = MakeView(MakeImage(32, 32, VK_IMAGE_USAGE_SAMPLED_BIT));
    // All 22 views look at one image, so the cache has to tell them apart by view and not by
    // image.
    const VkImage target = MakeImage(64, 64, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    std::vector<VkImageView> views;
    for (uint32_t i = 0; i < 22; ++i) {
        views.push_back(MakeView(target));
    }
    ASSERT_FALSE(HasFailure());
    const NBRSpatialUpscaleCreateInfo info = CreateInfo(0.0F);
    ASSERT_EQ(nbrCreateSpatialUpscale(m_device, &info, &m_upscale), VK_SUCCESS);
    // Renders to a view and returns the framebuffer that render used, so that a later render to
    // the same view can be compared with it.
    const auto render = [&](VkImageView view) {
        const NBRSpatialUpscaleRenderInfo each{source, view};
        EXPECT_EQ(nbrCmdRenderSpatialUpscale(m_cb, &each, m_upscale), VK_SUCCESS);
        return Object().GetCurrentFramebuffer();
    };
    // Looks through the cache without rendering, since a render would itself change which view was
    // used last.
    const auto cached = [&](VkImageView view) {
        const Nimbrel::VulkanBase::FramebufferCache& cache = Object().GetFramebufferCache();
        for (uint32_t i = 0; i < cache.GetCount(); ++i) {
            if (cache.GetView(i) == view) {
                return true;
            }
        }
        return false;
    };
    std::vector<VkFramebuffer> made;
    for (uint32_t i = 0; i < 20; ++i) {
        // Fills the cache: made[i] is the framebuffer of view i, so made[0] belongs to V1.
        made.push_back(render(views[i]));
    }
    // Rendering to the newest view again must return its framebuffer and add no entry.
    EXPECT_EQ(render(views[19]), made[19]);
    const struct {
        const char* name;
        int again;  // rendered again first, -1 none
        uint32_t added;
        uint32_t evicted;
    } steps[] = {{"V21 after V1..V20", -1, 20, 0}, {"V2 again, then V22", 1, 21, 2}};
    // The numbers are indices from 0, so 20 is V21. After step one the order from oldest to newest
    // is V2 to V21. Rendering V2 again leaves V3 the oldest, so adding V22 evicts index 2. Step
    // two depends on the state step one leaves.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.again >= 0) {
            EXPECT_EQ(render(views[static_cast<uint32_t>(step.again)]), made[static_cast<uint32_t>(step.again)]);
        }
        render(views[step.added]);
        EXPECT_EQ(Object().GetFramebufferCache().GetCount(), 20u);
        // Slot 0 holds the view used last.
        EXPECT_EQ(Object().GetFramebufferCache().GetView(0), views[step.added]);
        EXPECT_FALSE(cached(views[step.evicted]));
        // Step one checks indices 1 to 20, which is all twenty entries. Step two checks 3 to 21,
        // which is nineteen; the remaining entry is V2, just rendered again.
        for (uint32_t i = step.evicted + 1; i <= step.added; ++i) {
            EXPECT_TRUE(cached(views[i])) << i;
        }
    }
}

// The pool holds as many sets as the cache: a 21st source finds none, and
// the render records nothing and says so; an earlier source keeps its set.
TEST_F(SpatialUpscaleTest, ASourceWithNoSetLeftRecordsNothing)
{
    // One image with 21 views is enough, as a different source view already calls for a different
    // descriptor set.
    const VkImage image = MakeImage(32, 32, VK_IMAGE_USAGE_SAMPLED_BIT);
    std::vector<VkImageView> sources;
    for (uint32_t i = 0; i < 21; ++i) {
        sources.push_back(MakeView(image));
    }
    // With a single destination the framebuffer cache holds one entry, so running out of sets is
    // the only limit this test meets.
    const VkImageView target = MakeView(MakeImage(64, 64, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT));
    ASSERT_FALSE(HasFailure());
    const NBRSpatialUpscaleCreateInfo info = CreateInfo(0.0F);
    ASSERT_EQ(nbrCreateSpatialUpscale(m_device, &info, &m_upscale), VK_SUCCESS);
    // Each new source takes one set, and the twentieth uses up the pool.
    for (uint32_t i = 0; i < 20; ++i) {
        const NBRSpatialUpscaleRenderInfo render{sources[i], target};
        ASSERT_EQ(nbrCmdRenderSpatialUpscale(m_cb, &render, m_upscale), VK_SUCCESS);
    }
    const size_t before = Recorded().size();
    const NBRSpatialUpscaleRenderInfo extra{sources[20], target};
    EXPECT_EQ(nbrCmdRenderSpatialUpscale(m_cb, &extra, m_upscale), VK_ERROR_OUT_OF_POOL_MEMORY);
    // The same instruction count shows that the set is looked for before the render pass begins;
    // otherwise the refused render would leave a begun pass in the buffer.
    EXPECT_EQ(Recorded().size(), before);
    const NBRSpatialUpscaleRenderInfo earlier{sources[3], target};
    // This source's set was cached by the fourth render, so the spent pool does not matter.
    EXPECT_EQ(nbrCmdRenderSpatialUpscale(m_cb, &earlier, m_upscale), VK_SUCCESS);
    // Ending the buffer succeeds, so the refused render did not leave it in an error state.
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// The set cache on the driver's own sets: binding what is bound costs
// nothing, another sampler is another set, an earlier combination gets its
// set back, and a set the pool cannot give is not cached, so the next call
// asks again.
TEST_F(SpatialUpscaleTest, TheSetCacheKeysEveryBoundResourceItsSamplerIncluded)
{
    namespace Base = Nimbrel::VulkanBase;
    const VkImageView view = MakeView(MakeImage(32, 32, VK_IMAGE_USAGE_SAMPLED_BIT));
    const VkImageView other = MakeView(MakeImage(32, 32, VK_IMAGE_USAGE_SAMPLED_BIT));
    VkSamplerCreateInfo samplerInfo{};
    samplerInfo.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    VkSampler samplers[2] = {};
    // Both samplers have the same settings and differ only in their handles, so the cache must
    // compare handles to tell them apart.
    for (VkSampler& sampler : samplers) {
        ASSERT_EQ(vkCreateSampler(m_device, &samplerInfo, nullptr, &sampler), VK_SUCCESS);
    }
    const VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,      nullptr, 0, 16,
                                        VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateBuffer(m_device, &bufferInfo, nullptr, &buffer), VK_SUCCESS);
    VkMemoryRequirements needs{};
    vkGetBufferMemoryRequirements(m_device, buffer, &needs);
    uint32_t type = 0;
    while (type < 32 && (needs.memoryTypeBits & (1U << type)) == 0) {
        ++type;
    }
    const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, type};
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(vkAllocateMemory(m_device, &alloc, nullptr, &memory), VK_SUCCESS);
    // Handed to the fixture, whose TearDown frees it after this test has destroyed the buffer
    // bound to it.
    m_memory.push_back(memory);
    ASSERT_EQ(vkBindBufferMemory(m_device, buffer, memory, 0), VK_SUCCESS);
    // Binding 0 is the uniform buffer and binding 1 the sampled image; the BindBuffer and
    // BindImage calls below use the same numbers.
    const VkDescriptorSetLayoutBinding bindings[2] = {
        {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
    const VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 2,
                                                     bindings};
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDescriptorSetLayout(m_device, &layoutInfo, nullptr, &layout), VK_SUCCESS);
    // Room for two sets.
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2},
                                           {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2}};
    // At most two sets. The flags are 0, so single sets cannot be freed back to the pool, and once
    // both are allocated it stays empty.
    const VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 2, 2, sizes};
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDescriptorPool(m_device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    ASSERT_FALSE(HasFailure());

    Base::VulkanEntries vk{};
    // The container is given the driver's own allocate and update commands; the other entries stay
    // null.
    vk.allocateDescriptorSets = vkAllocateDescriptorSets;
    vk.updateDescriptorSets = vkUpdateDescriptorSets;
    Base::DescriptorSetContainer sets(2);
    sets.Initialize(vk, m_device, layout, pool);
    const Base::BufferInfo uniform{buffer, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 0, 16};
    // Type and layout stay fixed, so a difference between two of these comes from the view or the
    // sampler alone.
    const auto image = [](VkImageView v, VkSampler sampler) {
        return Base::ImageInfo{v, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                               sampler};
    };
    sets.BindBuffer(0, uniform);
    sets.BindImage(1, image(view, samplers[0]));
    const VkDescriptorSet first = sets.GetDescriptorSet();
    ASSERT_NE(first, VK_NULL_HANDLE);
    sets.BindBuffer(0, uniform);
    sets.BindImage(1, image(view, samplers[0]));
    // Binding equal values again leaves the container clean, so the call below returns the same
    // set without asking the pool.
    EXPECT_FALSE(sets.IsDirty());
    EXPECT_EQ(sets.GetDescriptorSet(), first);

    // Only the sampler changes, which must be enough to need another set.
    sets.BindImage(1, image(view, samplers[1]));
    EXPECT_TRUE(sets.IsDirty());
    const VkDescriptorSet second = sets.GetDescriptorSet();
    EXPECT_NE(second, VK_NULL_HANDLE);
    EXPECT_NE(second, first);
    sets.BindImage(1, image(view, samplers[0]));
    // The second set was the current one, so the first has to be found among the cached sets. The
    // count of 2 below shows that no new set was made for it.
    EXPECT_EQ(sets.GetDescriptorSet(), first);
    EXPECT_EQ(sets.GetSetCount(), 2u);

    // The pool is spent: nothing for a third combination, and nothing kept.
    sets.BindImage(1, image(other, samplers[0]));
    EXPECT_EQ(sets.GetDescriptorSet(), VK_NULL_HANDLE);
    // Still dirty after the failure, so the next call tries again and does not return the set of
    // an earlier combination.
    EXPECT_TRUE(sets.IsDirty());
    EXPECT_EQ(sets.GetSetCount(), 2u);
    EXPECT_EQ(sets.GetDescriptorSet(), VK_NULL_HANDLE);
    sets.BindImage(1, image(view, samplers[1]));
    // A combination cached earlier is still found after the failed ones.
    EXPECT_EQ(sets.GetDescriptorSet(), second);

    // Destroying the pool frees the sets allocated from it, so they are not freed one by one.
    vkDestroyDescriptorPool(m_device, pool, nullptr);
    vkDestroyDescriptorSetLayout(m_device, layout, nullptr);
    vkDestroyBuffer(m_device, buffer, nullptr);
    for (VkSampler sampler : samplers) {
        vkDestroySampler(m_device, sampler, nullptr);
    }
}

// A render missing one of its parts reports an error and records nothing;
// the upscaler still renders afterwards, and destroying nothing is harmless.
TEST_F(SpatialUpscaleTest, ARenderMissingAPartRecordsNothing)
{
    const VkImageView source = MakeView(MakeImage(32, 32, VK_IMAGE_USAGE_SAMPLED_BIT));
    const VkImageView target = MakeView(MakeImage(64, 64, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT));
    ASSERT_FALSE(HasFailure());
    const NBRSpatialUpscaleCreateInfo info = CreateInfo(0.5F);
    ASSERT_EQ(nbrCreateSpatialUpscale(m_device, &info, &m_upscale), VK_SUCCESS);
    // The complete render info. Each case below takes away exactly one part, so a refusal can be
    // put down to that part.
    const NBRSpatialUpscaleRenderInfo whole{source, target};
    const NBRSpatialUpscaleRenderInfo noSource{VK_NULL_HANDLE, target};
    const NBRSpatialUpscaleRenderInfo noDestination{source, VK_NULL_HANDLE};
    const struct {
        const char* name;
        VkCommandBuffer cb;
        const NBRSpatialUpscaleRenderInfo* render;
        NBRSpatialUpscale_T* upscale;
    } cases[] = {
        {"no command buffer", VK_NULL_HANDLE, &whole, m_upscale},
        {"no render info", m_cb, nullptr, m_upscale},
        {"no upscaler", m_cb, &whole, nullptr},
        {"no source view", m_cb, &noSource, m_upscale},
        {"no destination view", m_cb, &noDestination, m_upscale},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The count is that of m_cb, so in the case with no command buffer it shows that the
        // fixture's own buffer was left alone.
        const size_t before = Recorded().size();
        // Any error will do; the test does not fix which code each case returns.
        EXPECT_NE(nbrCmdRenderSpatialUpscale(c.cb, c.render, c.upscale), VK_SUCCESS);
        EXPECT_EQ(Recorded().size(), before);
    }
    // No refused render left a framebuffer behind, not even the one without a source, whose
    // destination was valid.
    EXPECT_EQ(Object().GetFramebufferCache().GetCount(), 0u);
    nbrDestroySpatialUpscale(nullptr);
    EXPECT_EQ(nbrCmdRenderSpatialUpscale(m_cb, &whole, m_upscale), VK_SUCCESS);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// Each of the creation's allocations failing in turn: every failure is
// returned with no handle, logs the step that failed, and leaves nothing of
// what was made behind.
TEST(SpatialUpscaleCreation, AFailedCreationReturnsItsErrorAndFreesWhatItMade)
{
    // Counts the allocations made through its callbacks and can make a chosen one fail. The device
    // is created with these callbacks, because nbrCreateSpatialUpscale has no allocator parameter
    // of its own.
    TestSupport::HostAllocator host;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(CreateEmulatedDevice(&host.callbacks, instance, gpu, device));
    NBRSpatialUpscaleCreateInfo info{};
    info.textureRegion[2] = info.textureRegion[3] = 16;
    info.outputWidth = info.outputHeight = 32;
    info.viewportWidth = info.viewportHeight = 32;
    info.colorFormat = kUpscaleFormat;
    // The device's own allocations are already live here, so later checks compare with this number
    // and not with zero.
    const int live = host.Live();
    const uint64_t before = host.Allocations();
    NBRSpatialUpscale_T* upscale = nullptr;
    ASSERT_EQ(nbrCreateSpatialUpscale(device, &info, &upscale), VK_SUCCESS);
    // A successful trial run measures how many allocations one creation makes. If it makes 40, the
    // loop below runs 40 times and fails a different one each time.
    const uint64_t used = host.Allocations() - before;
    nbrDestroySpatialUpscale(upscale);
    EXPECT_EQ(host.Live(), live);
    // With zero the loop would not run and no failure would be tested.
    ASSERT_GT(used, 0u);
    // A failed step logs its own line under NIMBREL at ERROR, once; over
    // all the failures every step's line shows up.
    const char* const messages[] = {
        "Nimbrel Spatial Upscale Create vsModule failed.",
        "Nimbrel Spatial Upscale Create fsModule Failed.",
        "Nimbrel Spatial Upscale  CreateRenderPass Failed",
        "Nimbrel Spatial Upscale CreateDescriptorPool Failed.",
        "Nimbrel Spatial Upscale CreateDescriptorSetLayout Failed.",
        "Nimbrel Spatial Upscale CreatePipelineLayout Failed.",
        "Nimbrel Spatial Upscale CreateGraphicsPipelines Failed.",
        "vkCreateSampler failed",
    };
    // A set, because several allocations can fail within the same step and its message should then
    // count once.
    std::set<std::string> logged;
    size_t failures = 0;
    for (uint64_t n = 1; n <= used; ++n) {
        SCOPED_TRACE(n);
        // A value that is not null, so that the check after a failure proves the creation wrote
        // null and did not just leave the variable alone. It is never dereferenced.
        upscale = reinterpret_cast<NBRSpatialUpscale_T*>(0x1);
        TestSupport::LogLines lines;
        host.FailOnly(n);
        const VkResult result = nbrCreateSpatialUpscale(device, &info, &upscale);
        // Turned off straight after the call, so the injected failure cannot reach the checks and
        // the destroy below.
        host.FailNone();
        int steps = 0;
        for (const char* message : messages) {
            const int count = lines.Count("NIMBREL", "ERROR", message);
            if (count != 0) {
                logged.insert(message);
            }
            steps += count;
        }
        // Some failed allocations may be survived. The creation must then have logged none of
        // these lines and returned a usable handle, which is destroyed so that the live count can
        // be compared.
        if (result == VK_SUCCESS) {
            EXPECT_EQ(steps, 0);
            ASSERT_NE(upscale, nullptr);
            nbrDestroySpatialUpscale(upscale);
        } else {
            ++failures;
            // At most one and not exactly one: a failure may come without any of the listed
            // messages, but two would mean the creation went on after its first failed step.
            EXPECT_LE(steps, 1);
            EXPECT_EQ(upscale, nullptr);
        }
        // Holds for both outcomes: the destroy above or the creation's own clean-up must return
        // the count to where it started.
        EXPECT_EQ(host.Live(), live);
    }
    EXPECT_GT(failures, 0u);
    // Every listed message was seen at least once, so each of these steps was made to fail.
    EXPECT_EQ(logged.size(), std::size(messages));
    // Nothing to make it from.
    EXPECT_NE(nbrCreateSpatialUpscale(VK_NULL_HANDLE, &info, &upscale), VK_SUCCESS);
    EXPECT_NE(nbrCreateSpatialUpscale(device, nullptr, &upscale), VK_SUCCESS);
    // The last loop pass may have left the handle of a destroyed upscaler here, so null shows that
    // the refused call cleared it.
    EXPECT_EQ(upscale, nullptr);
    // Vulkan requires a device created with allocation callbacks to be destroyed with compatible
    // ones.
    vkDestroyDevice(device, &host.callbacks);
    vkDestroyInstance(instance, nullptr);
}

// The upscaler as an application finds it in libkrel.so: the three nbr*
// exports, on a device, views and a command buffer made through the
// library's own commands (reached through its ICD entry point, with no
// loader in between), one render recorded, submitted and waited for.
class ExportedUpscaleTest : public TestSupport::VulkanLoaderTest {};

TEST_F(ExportedUpscaleTest, TheLibrarysExportsRenderOnItsOwnDevice)
{
    ASSERT_NE(s_driver, nullptr);
    const auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(s_driver, "vk_icdGetInstanceProcAddr"));
    // The type comes from the header's declaration and the address from the library. Inside
    // decltype the function is not evaluated, so the calls below go to the library's export and
    // not to a copy linked into the test.
    const auto create = reinterpret_cast<decltype(&nbrCreateSpatialUpscale)>(dlsym(s_driver, "nbrCreateSpatialUpscale"));
    const auto render =
        reinterpret_cast<decltype(&nbrCmdRenderSpatialUpscale)>(dlsym(s_driver, "nbrCmdRenderSpatialUpscale"));
    const auto destroy =
        reinterpret_cast<decltype(&nbrDestroySpatialUpscale)>(dlsym(s_driver, "nbrDestroySpatialUpscale"));
    ASSERT_NE(gipa, nullptr);
    ASSERT_NE(create, nullptr);
    ASSERT_NE(render, nullptr);
    ASSERT_NE(destroy, nullptr);

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "upscale", 1, nullptr, 0, VK_API_VERSION_1_2};
    const VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 0,
                                            nullptr};
    VkInstance instance = VK_NULL_HANDLE;
    // vkCreateInstance is looked up with a null instance, as none exists yet; the commands after
    // it are looked up with the new one.
    ASSERT_EQ(reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"))(&instanceInfo, nullptr,
                                                                                             &instance),
              VK_SUCCESS);
    const auto fn = [&](const char* name) {
        const PFN_vkVoidFunction f = gipa(instance, name);
        EXPECT_NE(f, nullptr) << name;
        return f;
    };
// Builds the type and the lookup string from one name: KREL_EXPORTED(vkCreateDevice) becomes
// reinterpret_cast<PFN_vkCreateDevice>(fn("vkCreateDevice")), so the two cannot disagree.
#define KREL_EXPORTED(name) reinterpret_cast<PFN_##name>(fn(#name))
    uint32_t count = 1;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    // Room for one device is offered. With more present the result is VK_INCOMPLETE, which is
    // positive and fine here; Vulkan's error codes are negative and fail the comparison.
    ASSERT_GE(KREL_EXPORTED(vkEnumeratePhysicalDevices)(instance, &count, &gpu), VK_SUCCESS);
    ASSERT_NE(gpu, VK_NULL_HANDLE);
    const float priority = 1.0F;
    // One queue from family 0. The vkGetDeviceQueue call and the command pool below use the same
    // family, as a buffer can only be submitted to a queue of its pool's family.
    const VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &priority};
    const VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &queueInfo, 0, nullptr,
                                        0, nullptr, nullptr};
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_EXPORTED(vkCreateDevice)(gpu, &deviceInfo, nullptr, &device), VK_SUCCESS);
    VkQueue queue = VK_NULL_HANDLE;
    KREL_EXPORTED(vkGetDeviceQueue)(device, 0, 0, &queue);

    // A bound 2D image of the upscaler's format and a view of it.
    std::vector<VkImage> images;
    std::vector<VkDeviceMemory> memories;
    // Does the work of MakeImage and MakeView, but through the library's commands, since the
    // handles belong to the library's own device. Images and memory are collected for the
    // clean-up; the views are returned to the caller.
    const auto view = [&](uint32_t extent, VkImageUsageFlags usage) {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = kUpscaleFormat;
        info.extent = {extent, extent, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        VkImage image = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_EXPORTED(vkCreateImage)(device, &info, nullptr, &image), VK_SUCCESS);
        images.push_back(image);
        VkMemoryRequirements needs{};
        KREL_EXPORTED(vkGetImageMemoryRequirements)(device, image, &needs);
        uint32_t type = 0;
        while (type < 32 && (needs.memoryTypeBits & (1U << type)) == 0) {
            ++type;
        }
        const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, type};
        VkDeviceMemory memory = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_EXPORTED(vkAllocateMemory)(device, &alloc, nullptr, &memory), VK_SUCCESS);
        memories.push_back(memory);
        EXPECT_EQ(KREL_EXPORTED(vkBindImageMemory)(device, image, memory, 0), VK_SUCCESS);
        // The empty braces are the component mapping; zero is the identity swizzle, so the
        // channels are not reordered.
        const VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                                             nullptr,
                                             0,
                                             image,
                                             VK_IMAGE_VIEW_TYPE_2D,
                                             kUpscaleFormat,
                                             {},
                                             {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
        VkImageView out = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_EXPORTED(vkCreateImageView)(device, &viewInfo, nullptr, &out), VK_SUCCESS);
        return out;
    };
    const VkImageView source = view(32, VK_IMAGE_USAGE_SAMPLED_BIT);
    const VkImageView target = view(64, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_EXPORTED(vkCreateCommandPool)(device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    const VkCommandBufferAllocateInfo cbInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                             VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_EXPORTED(vkAllocateCommandBuffers)(device, &cbInfo, &cb), VK_SUCCESS);
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
    ASSERT_EQ(KREL_EXPORTED(vkBeginCommandBuffer)(cb, &begin), VK_SUCCESS);
    // The lambdas above report failures without stopping, so the test stops here before it passes
    // null handles to the upscaler.
    ASSERT_FALSE(HasFailure());

    NBRSpatialUpscaleCreateInfo info{};
    info.textureRegion[2] = info.textureRegion[3] = 32;
    info.outputWidth = info.outputHeight = 64;
    info.viewportWidth = info.viewportHeight = 64;
    info.colorFormat = kUpscaleFormat;
    info.sharpness = 0.25F;
    NBRSpatialUpscale_T* upscale = nullptr;
    ASSERT_EQ(create(device, &info, &upscale), VK_SUCCESS);
    const NBRSpatialUpscaleRenderInfo pass{source, target};
    EXPECT_EQ(render(cb, &pass, upscale), VK_SUCCESS);
    EXPECT_EQ(KREL_EXPORTED(vkEndCommandBuffer)(cb), VK_SUCCESS);
    const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    VkFence fence = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_EXPORTED(vkCreateFence)(device, &fenceInfo, nullptr, &fence), VK_SUCCESS);
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
    EXPECT_EQ(KREL_EXPORTED(vkQueueSubmit)(queue, 1, &submit, fence), VK_SUCCESS);
    // The clean-up below depends on this wait: the command buffer, the pipeline and the images may
    // not be destroyed while the device still uses them.
    EXPECT_EQ(KREL_EXPORTED(vkWaitForFences)(device, 1, &fence, VK_TRUE, kUpscaleFenceNs), VK_SUCCESS);

    // What was recorded goes before the pipeline it names.
    KREL_EXPORTED(vkDestroyFence)(device, fence, nullptr);
    // Destroying the pool also frees the command buffer allocated from it.
    KREL_EXPORTED(vkDestroyCommandPool)(device, pool, nullptr);
    // Before the views, because the upscaler may still hold framebuffers that name them.
    destroy(upscale);
    KREL_EXPORTED(vkDestroyImageView)(device, source, nullptr);
    KREL_EXPORTED(vkDestroyImageView)(device, target, nullptr);
    for (VkImage image : images) {
        KREL_EXPORTED(vkDestroyImage)(device, image, nullptr);
    }
    for (VkDeviceMemory memory : memories) {
        KREL_EXPORTED(vkFreeMemory)(device, memory, nullptr);
    }
    // The device goes after everything made from it, and the instance after the device.
    KREL_EXPORTED(vkDestroyDevice)(device, nullptr);
    KREL_EXPORTED(vkDestroyInstance)(instance, nullptr);
#undef KREL_EXPORTED
}

}  // namespace SpatialUpscaleTests
