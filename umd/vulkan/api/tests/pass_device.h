// A loader device with what a draw test renders with: attachment images and
// their views, render passes over them (or over none) with their
// framebuffers, shader modules of GLSL or SPIR-V, pipeline layouts,
// graphics pipelines, host-visible buffers, a command pool, and the jobs
// the emulated device ran for one submission with the records they
// followed.  Everything made here is destroyed in TearDown, after the
// device has finished with it.
#ifndef UMD_VULKAN_API_TESTS_PASS_DEVICE_H
#define UMD_VULKAN_API_TESTS_PASS_DEVICE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/jdh.h"
#include "umd/vulkan/renderpass/tests/colour_pass_info.h"
#include "umd/vulkan/api/tests/glsl_words.h"
#include "umd/vulkan/api/tests/kernel_queue_id.h"
#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/api/tests/pass_pipeline_info.h"

// The jobs of one type among `jobs`, in their order.
inline std::vector<KmdModelJob> JobsOfType(const std::vector<KmdModelJob>& jobs, uint32_t type)
{
    std::vector<KmdModelJob> found;
    for (const KmdModelJob& job : jobs) {
        if (job.type == type) {
            found.push_back(job);
        }
    }
    return found;
}

// The addresses of the records of kind `what` a job followed, in the order
// it followed them.
inline std::vector<uint64_t> FollowedAddresses(const KmdModelJob& job, uint32_t what)
{
    std::vector<uint64_t> addresses;
    for (uint32_t p = 0; p < job.followedCount && p < KMD_MODEL_JOB_POINTERS; ++p) {
        if (job.followed[p].what == what) {
            addresses.push_back(job.followed[p].address);
        }
    }
    return addresses;
}

// The address of the first record of kind `what` a job followed, 0 when
// it followed none.
inline uint64_t FollowedAddress(const KmdModelJob& job, uint32_t what)
{
    const std::vector<uint64_t> addresses = FollowedAddresses(job, what);
    return addresses.empty() ? 0 : addresses.front();
}

// The last binning job among `jobs` that followed vertex-buffer tables:
// the last draw that read vertices; null when there is none.
inline const KmdModelJob* LastVertexDraw(const std::vector<KmdModelJob>& jobs)
{
    const KmdModelJob* draw = nullptr;
    for (const KmdModelJob& job : jobs) {
        if (job.type == GPU_JDH_JOB_TYPE_BINNING && FollowedAddress(job, Kmd::CP_POINTER_BINNING_VERTEX_BUFFERS) != 0) {
            draw = &job;
        }
    }
    return draw;
}

class PassDevice : public LoaderDevice {
protected:
    void SetUp() override
    {
        LoaderDevice::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        const VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &pool, nullptr, &m_pool), VK_SUCCESS);
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            (void)KREL_LOADER_FN(vkDeviceWaitIdle)(m_device);
            for (VkPipeline p : m_pipelines) {
                KREL_LOADER_FN(vkDestroyPipeline)(m_device, p, nullptr);
            }
            for (VkShaderModule m : m_modules) {
                KREL_LOADER_FN(vkDestroyShaderModule)(m_device, m, nullptr);
            }
            KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, m_layout, nullptr);
            for (VkPipelineLayout l : m_layouts) {
                KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, l, nullptr);
            }
            for (VkDescriptorSetLayout s : m_setLayouts) {
                KREL_LOADER_FN(vkDestroyDescriptorSetLayout)(m_device, s, nullptr);
            }
            for (const PassRecord& p : m_passes) {
                KREL_LOADER_FN(vkDestroyFramebuffer)(m_device, p.framebuffer, nullptr);
                KREL_LOADER_FN(vkDestroyRenderPass)(m_device, p.pass, nullptr);
            }
            for (const HostBufferRecord& b : m_buffers) {
                KREL_LOADER_FN(vkDestroyBuffer)(m_device, b.buffer, nullptr);
                KREL_LOADER_FN(vkFreeMemory)(m_device, b.memory, nullptr);
            }
            for (const Attachment& a : m_attachments) {
                KREL_LOADER_FN(vkDestroyImageView)(m_device, a.view, nullptr);
                KREL_LOADER_FN(vkDestroyImage)(m_device, a.image, nullptr);
                KREL_LOADER_FN(vkFreeMemory)(m_device, a.memory, nullptr);
            }
            KREL_LOADER_FN(vkDestroyCommandPool)(m_device, m_pool, nullptr);
        }
        LoaderDevice::TearDown();
    }

    // What the fixture keeps of each attachment it made, in the order it
    // made them.
    struct Attachment {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkImageAspectFlags aspects = 0;
        uint32_t layers = 1;
    };
    const std::vector<Attachment>& Attachments() const { return m_attachments; }

    // An attachment of its own: a 2D image of one level and `layers`
    // layers in device memory of its own and its view of `aspects` over
    // every layer (an array view when there are several), kept until
    // TearDown.  The view, or null after a failure (the test has failed
    // then); the image through *image when asked.
    VkImageView AttachmentView(VkFormat format, VkExtent2D extent, VkImageUsageFlags usage,
                               VkImageAspectFlags aspects, VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT,
                               VkImage* image = nullptr, uint32_t layers = 1)
    {
        Attachment* kept = BoundImage(format, extent, usage, aspects, samples, layers);
        if (kept == nullptr) {
            return VK_NULL_HANDLE;
        }
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = kept->image;
        view.viewType = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
        view.format = format;
        view.subresourceRange = {aspects, 0, 1, 0, layers};
        EXPECT_EQ(KREL_LOADER_FN(vkCreateImageView)(m_device, &view, nullptr, &kept->view), VK_SUCCESS);
        if (image != nullptr) {
            *image = kept->image;
        }
        return kept->view;
    }

    // A colour image of one level and layer, in device memory of its own,
    // that transfers read and write without a view, kept until TearDown;
    // null after a failure (the test has failed then).
    VkImage TransferImage(VkFormat format, VkExtent2D extent, VkImageUsageFlags usage)
    {
        const Attachment* kept =
            BoundImage(format, extent, usage, VK_IMAGE_ASPECT_COLOR_BIT, VK_SAMPLE_COUNT_1_BIT, 1);
        return kept != nullptr ? kept->image : VK_NULL_HANDLE;
    }

private:
    // A 2D image of one level bound to memory of its own, kept among the
    // attachments: its record, or null after a failure.
    Attachment* BoundImage(VkFormat format, VkExtent2D extent, VkImageUsageFlags usage, VkImageAspectFlags aspects,
                           VkSampleCountFlagBits samples, uint32_t layers)
    {
        Attachment a;
        a.aspects = aspects;
        a.layers = layers;
        const VkImageCreateInfo info = ImageInfo2D(format, extent, usage, layers, samples);
        EXPECT_EQ(KREL_LOADER_FN(vkCreateImage)(m_device, &info, nullptr, &a.image), VK_SUCCESS);
        if (a.image == VK_NULL_HANDLE) {
            return nullptr;
        }
        m_attachments.push_back(a);
        Attachment& kept = m_attachments.back();
        VkMemoryRequirements needs{};
        KREL_LOADER_FN(vkGetImageMemoryRequirements)(m_device, kept.image, &needs);
        const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, 0};
        EXPECT_EQ(KREL_LOADER_FN(vkAllocateMemory)(m_device, &alloc, nullptr, &kept.memory), VK_SUCCESS);
        if (kept.memory == VK_NULL_HANDLE ||
            KREL_LOADER_FN(vkBindImageMemory)(m_device, kept.image, kept.memory, 0) != VK_SUCCESS) {
            ADD_FAILURE() << "the image's memory";
            return nullptr;
        }
        return &kept;
    }

protected:

    // The target: an attachment (as above) that m_image and m_view name,
    // which the one-attachment passes below draw into.  Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void MakeTarget(VkFormat format, VkExtent2D extent, VkImageUsageFlags usage, VkImageAspectFlags aspects)
    {
        m_format = format;
        m_extent = extent;
        m_view = AttachmentView(format, extent, usage, aspects, VK_SAMPLE_COUNT_1_BIT, &m_image);
        ASSERT_NE(m_view, VK_NULL_HANDLE);
    }

    // A pass the fixture made, with its framebuffer and what beginning it
    // takes.
    struct PassRecord {
        VkRenderPass pass = VK_NULL_HANDLE;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        uint32_t attachments = 0;
        VkExtent2D extent{};
        // Begins the pass over the whole framebuffer with one clear value
        // for each attachment (`clears`, which the caller keeps alive).
        VkRenderPassBeginInfo Begin(std::vector<VkClearValue>& clears) const
        {
            clears.resize(attachments);
            return {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
                    nullptr,
                    pass,
                    framebuffer,
                    {{0, 0}, extent},
                    static_cast<uint32_t>(clears.size()),
                    clears.data()};
        }
    };
    const std::vector<PassRecord>& Passes() const { return m_passes; }

    // The pass of `info` and its framebuffer of `views` over `extent`, both
    // kept until TearDown.  Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void MakePass(const VkRenderPassCreateInfo& info, const std::vector<VkImageView>& views, VkExtent2D extent,
                  VkRenderPass& pass, VkFramebuffer& framebuffer)
    {
        pass = VK_NULL_HANDLE;
        framebuffer = VK_NULL_HANDLE;
        PassRecord record;
        record.attachments = info.attachmentCount;
        record.extent = extent;
        ASSERT_EQ(KREL_LOADER_FN(vkCreateRenderPass)(m_device, &info, nullptr, &record.pass), VK_SUCCESS);
        m_passes.push_back(record);
        PassRecord& kept = m_passes.back();
        const VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
                                         nullptr,
                                         0,
                                         kept.pass,
                                         static_cast<uint32_t>(views.size()),
                                         views.data(),
                                         extent.width,
                                         extent.height,
                                         1};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateFramebuffer)(m_device, &fb, nullptr, &kept.framebuffer), VK_SUCCESS);
        pass = kept.pass;
        framebuffer = kept.framebuffer;
    }
    // The same, for a caller that reaches the pass through Passes().
    void MakePass(const VkRenderPassCreateInfo& info, const std::vector<VkImageView>& views, VkExtent2D extent)
    {
        VkRenderPass pass = VK_NULL_HANDLE;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        MakePass(info, views, extent, pass, framebuffer);
    }

    // A pass of `subpasses` graphics subpasses without attachments and its
    // framebuffer of `extent`, kept until TearDown.  Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void MakeEmptyPass(VkExtent2D extent, VkRenderPass& pass, VkFramebuffer& framebuffer, uint32_t subpasses = 1)
    {
        const EmptyPassInfo info(subpasses);
        MakePass(info.info, {}, extent, pass, framebuffer);
    }

    // A pass of two RGBA8 colour attachments of `extent`, both cleared,
    // stored and left for shader reads: subpass 0 writes attachment 0;
    // subpass 1, bound at `second`, reads it as an input attachment by
    // region and writes attachment 1.  Its framebuffer is over two
    // attachments of its own.  Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void MakeInputChainPass(VkExtent2D extent, VkRenderPass& pass, VkFramebuffer& framebuffer,
                            VkPipelineBindPoint second = VK_PIPELINE_BIND_POINT_GRAPHICS)
    {
        VkAttachmentDescription attachments[2] = {};
        for (VkAttachmentDescription& a : attachments) {
            a.format = VK_FORMAT_R8G8B8A8_UNORM;
            a.samples = VK_SAMPLE_COUNT_1_BIT;
            a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
            a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            a.finalLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        }
        const VkAttachmentReference first{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        const VkAttachmentReference written{1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        const VkAttachmentReference input{0, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkSubpassDescription subpasses[2] = {};
        subpasses[0].pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpasses[0].colorAttachmentCount = 1;
        subpasses[0].pColorAttachments = &first;
        subpasses[1].pipelineBindPoint = second;
        subpasses[1].colorAttachmentCount = 1;
        subpasses[1].pColorAttachments = &written;
        subpasses[1].inputAttachmentCount = 1;
        subpasses[1].pInputAttachments = &input;
        const VkSubpassDependency dependency{0,
                                             1,
                                             VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                             VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                             VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                                             VK_ACCESS_INPUT_ATTACHMENT_READ_BIT,
                                             VK_DEPENDENCY_BY_REGION_BIT};
        const VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 2, attachments, 2,
                                          subpasses, 1, &dependency};
        std::vector<VkImageView> views;
        for (uint32_t i = 0; i < 2; ++i) {
            views.push_back(AttachmentView(VK_FORMAT_R8G8B8A8_UNORM, extent,
                                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT |
                                               VK_IMAGE_USAGE_SAMPLED_BIT,
                                           VK_IMAGE_ASPECT_COLOR_BIT));
            ASSERT_NE(views.back(), VK_NULL_HANDLE);
        }
        ASSERT_NO_FATAL_FAILURE(MakePass(info, views, extent, pass, framebuffer));
    }

    // Brings the attachments from `first` on out of undefined contents
    // into the layouts a pass that loads them names (one a target, in
    // order; an undefined one is left alone), with one barrier before the
    // pass's attachment stages.
    void PrepareLoaded(VkCommandBuffer cb, size_t first, const std::vector<VkImageLayout>& layouts)
    {
        std::vector<VkImageMemoryBarrier> barriers;
        for (size_t t = first; t < m_attachments.size() && t - first < layouts.size(); ++t) {
            if (layouts[t - first] == VK_IMAGE_LAYOUT_UNDEFINED) {
                continue;
            }
            const bool depth = (m_attachments[t].aspects & VK_IMAGE_ASPECT_DEPTH_BIT) != 0;
            VkImageMemoryBarrier b{};
            b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            b.dstAccessMask = depth ? VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT : VK_ACCESS_COLOR_ATTACHMENT_READ_BIT;
            b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            b.newLayout = layouts[t - first];
            b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = m_attachments[t].image;
            b.subresourceRange = {m_attachments[t].aspects, 0, 1, 0, m_attachments[t].layers};
            barriers.push_back(b);
        }
        if (!barriers.empty()) {
            KREL_LOADER_FN(vkCmdPipelineBarrier)
            (cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
             VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT, 0, 0, nullptr,
             0, nullptr, static_cast<uint32_t>(barriers.size()), barriers.data());
        }
    }

    // A one-subpass pass whose one attachment is the target, as its colour
    // attachment or (when `depth`) its depth/stencil attachment, stored at
    // the end and left in `finalLayout`; the attachment's stencil is not
    // kept.  The subpass uses it in `subpassLayout`, by default the
    // attachment layout of its kind.  The pass and its framebuffer over the
    // whole target.
    void MakePass(bool depth, VkAttachmentLoadOp load, VkImageLayout initialLayout, VkImageLayout finalLayout,
                  VkRenderPass& pass, VkFramebuffer& framebuffer,
                  VkImageLayout subpassLayout = VK_IMAGE_LAYOUT_UNDEFINED)
    {
        if (subpassLayout == VK_IMAGE_LAYOUT_UNDEFINED) {
            subpassLayout = depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                  : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        }
        ColourPassInfo info(m_format, load, initialLayout, finalLayout);
        if (depth) {
            info.AsDepth(subpassLayout);
        } else {
            info.target.layout = subpassLayout;
        }
        MakePass(info.info, {m_view}, m_extent, pass, framebuffer);
    }

    // A shader module of GLSL text, compiled here to SPIR-V.
    VkShaderModule GlslModule(const char* glsl, glslang_stage_t stage)
    {
        const std::vector<uint32_t> words = GlslWords(glsl, stage);
        EXPECT_FALSE(words.empty());
        if (words.empty()) {
            return VK_NULL_HANDLE;
        }
        return SpirvModule(words.data(), words.size());
    }

    // A shader module of `count` SPIR-V words.
    VkShaderModule SpirvModule(const uint32_t* words, size_t count)
    {
        const VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, count * 4,
                                            words};
        VkShaderModule module = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateShaderModule)(m_device, &info, nullptr, &module), VK_SUCCESS);
        m_modules.push_back(module);
        return module;
    }

    // A pipeline layout of `sets` with one push-constant range of
    // `pushBytes` for `stages` (none when 0), kept until TearDown.
    VkPipelineLayout Layout(const std::vector<VkDescriptorSetLayout>& sets, uint32_t pushBytes,
                            VkShaderStageFlags stages)
    {
        const VkPushConstantRange push{stages, 0, pushBytes};
        VkPipelineLayoutCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        info.setLayoutCount = static_cast<uint32_t>(sets.size());
        info.pSetLayouts = sets.data();
        info.pushConstantRangeCount = pushBytes != 0 ? 1 : 0;
        info.pPushConstantRanges = &push;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &info, nullptr, &layout), VK_SUCCESS);
        m_layouts.push_back(layout);
        return layout;
    }

    // A descriptor set layout of `bindings`, kept until TearDown.
    VkDescriptorSetLayout SetLayout(const std::vector<VkDescriptorSetLayoutBinding>& bindings)
    {
        const VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0,
                                                   static_cast<uint32_t>(bindings.size()), bindings.data()};
        VkDescriptorSetLayout layout = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateDescriptorSetLayout)(m_device, &info, nullptr, &layout), VK_SUCCESS);
        m_setLayouts.push_back(layout);
        return layout;
    }

    // A buffer of `usage` in host-visible memory of its own holding
    // `words`, kept until TearDown; its memory (not left mapped) through
    // *memory when asked.
    VkBuffer HostBuffer(VkBufferUsageFlags usage, const std::vector<uint32_t>& words,
                        VkDeviceMemory* memory = nullptr)
    {
        HostBufferRecord record;
        BoundHostBuffer(words.size() * 4, usage, record.buffer, record.memory);
        m_buffers.push_back(record);
        void* mapped = nullptr;
        EXPECT_EQ(KREL_LOADER_FN(vkMapMemory)(m_device, record.memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
        if (mapped != nullptr) {
            std::memcpy(mapped, words.data(), words.size() * 4);
            KREL_LOADER_FN(vkUnmapMemory)(m_device, record.memory);
        }
        if (memory != nullptr) {
            *memory = record.memory;
        }
        return record.buffer;
    }

    // The pipeline of `create` (a pass pipeline over the target, its
    // stages and state set by the caller) for `pass`, with the layout the
    // caller set or else an empty one.
    VkPipeline MakePipeline(PassPipelineInfo& create, VkRenderPass pass)
    {
        if (create.info.layout == VK_NULL_HANDLE) {
            if (m_layout == VK_NULL_HANDLE) {
                VkPipelineLayoutCreateInfo layout{};
                layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
                EXPECT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layout, nullptr, &m_layout),
                          VK_SUCCESS);
            }
            create.info.layout = m_layout;
        }
        create.info.renderPass = pass;
        VkPipeline pipeline = VK_NULL_HANDLE;
        EXPECT_EQ(
            KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &create.info, nullptr, &pipeline),
            VK_SUCCESS);
        m_pipelines.push_back(pipeline);
        return pipeline;
    }

    // A compute pipeline of `module`'s "main" with `layout`, kept until
    // TearDown.
    VkPipeline MakeComputePipeline(VkShaderModule module, VkPipelineLayout layout)
    {
        VkPipeline pipeline = VK_NULL_HANDLE;
        EXPECT_EQ(CreateComputePipeline(module, layout, nullptr, &pipeline), VK_SUCCESS);
        m_pipelines.push_back(pipeline);
        return pipeline;
    }

    // A primary command buffer of the fixture's pool, begun, or null after
    // a failure (the test has failed then).
    VkCommandBuffer BeginCommands()
    {
        VkCommandBuffer cb = VK_NULL_HANDLE;
        BeginPrimary(m_pool, cb);
        return cb;
    }

    // The emulated kernel's number of the first queue, which RunJobs
    // submits to.
    uint32_t QueueId() const { return KernelQueueId(m_queues[0]); }

    // Every job the device ran on the first queue so far, of `type`.
    std::vector<KmdModelJob> QueueJobsOfType(uint32_t type) const
    {
        std::vector<KmdModelJob> jobs(8192);
        jobs.resize(KmdModelQueueJobs(QueueId(), jobs.data(), jobs.size()));
        return JobsOfType(jobs, type);
    }

    // Submits the ended cb alone and waits for it; the jobs the device ran
    // for it, in the order it ran them, and no CP fault.  The buffer goes
    // back to the pool unless the caller keeps it (so that later buffers
    // get command memory of their own).
    std::vector<KmdModelJob> RunJobs(VkCommandBuffer cb, uint64_t timeout = kBound, bool keep = false)
    {
        const uint32_t queue = KernelQueueId(m_queues[0]);
        std::vector<KmdModelJob> jobs(8192);
        // Only this submission's jobs count.
        const size_t before = KmdModelQueueJobs(queue, jobs.data(), jobs.size());
        EXPECT_EQ(SubmitAndWait(cb, Fence(), timeout), VK_SUCCESS);
        EXPECT_EQ(KmdModelQueueCpFault(queue), 0u);
        jobs.resize(KmdModelQueueJobs(queue, jobs.data(), jobs.size()));
        if (!keep) {
            KREL_LOADER_FN(vkFreeCommandBuffers)(m_device, m_pool, 1, &cb);
        }
        if (jobs.size() < before) {
            ADD_FAILURE() << "the device forgot jobs";
            return {};
        }
        return std::vector<KmdModelJob>(jobs.begin() + static_cast<std::ptrdiff_t>(before), jobs.end());
    }

    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkFormat m_format = VK_FORMAT_UNDEFINED;
    VkExtent2D m_extent = {};
    VkImage m_image = VK_NULL_HANDLE;
    VkImageView m_view = VK_NULL_HANDLE;
    VkPipelineLayout m_layout = VK_NULL_HANDLE;

private:
    struct HostBufferRecord {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
    };
    std::vector<Attachment> m_attachments;
    std::vector<PassRecord> m_passes;
    std::vector<VkShaderModule> m_modules;
    std::vector<VkPipelineLayout> m_layouts;
    std::vector<VkDescriptorSetLayout> m_setLayouts;
    std::vector<HostBufferRecord> m_buffers;
    std::vector<VkPipeline> m_pipelines;
};

#endif
