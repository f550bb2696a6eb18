// The result dump of render passes on the emulated device, with its switch
// turned on in this binary's copy of the driver: the files a pass's stored
// attachments become, their names and their bytes, and a dump written once
// however often its command buffer runs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "umd/vulkan/api/tests/test_device.h"
#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/utils/config/mdc.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/renderpass/jobs/result_dump.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"

namespace {

// The ull suffix keeps the product in 64 bits: 20 seconds is 20,000,000,000 ns, more than 32 bits
// can hold.
constexpr uint64_t kDumpFenceNs = 20ull * 1000 * 1000 * 1000;
// A bound of its own, because a signalled fence does not mean the files are complete.
constexpr auto kDumpFileBound = std::chrono::seconds(20);
// Thirteen bytes without the terminating null: 3 for "P6", 3 for the width, 3 for the height and 4
// for the maximum, each with its newline. The literal 13 in the expected file sizes is this
// length.
constexpr char kDumpPpmHeader64x32[] = "P6\n64\n32\n255\n";

// A file that cannot be opened gives an empty vector, so a comparison with expected bytes fails
// instead of crashing.
std::vector<uint8_t> ReadDumpFile(const std::string& path)
{
    // Binary mode and stream buffer iterators hand over each byte as stored; formatted extraction
    // would skip bytes that look like white space.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// File name -> size of every file in a folder.
std::map<std::string, uint64_t> DumpListing(const std::string& folder)
{
    std::map<std::string, uint64_t> out;
    DIR* dir = opendir(folder.c_str());
    // A folder that does not exist lists the same as an empty one, which lets TearDown call this
    // for tests that never produced a dump.
    if (dir == nullptr) {
        return out;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st {};
        // An entry that vanishes between readdir and stat is left out rather than listed with a
        // size of zero.
        if (name != "." && name != ".." && stat((folder + "/" + name).c_str(), &st) == 0) {
            out[name] = static_cast<uint64_t>(st.st_size);
        }
    }
    closedir(dir);
    return out;
}

// Bytes the memory histogram counts under one usage of the Vulkan channel.
uint64_t DumpUsageBytes(uint32_t usage)
{
    Mmngr::ContextMemoryHistogram* histogram = Mmngr::GetContextMemoryHistogram();
    if (histogram == nullptr) {
        return 0;
    }
    const Mmngr::HistogramBucket* buckets = histogram->GetCell(0, usage).GetHistogramRecord();
    uint64_t bytes = 0;
    // Adding up all the buckets makes the result independent of the bucket an allocation was
    // counted in. Each bucket is loaded separately, so the sum is exact only while nothing else
    // allocates.
    for (uint32_t k = 0; k < Mmngr::HISTOGRAM_BUCKETS; ++k) {
        bytes += buckets[k].bytes.load();
    }
    return bytes;
}

// The handles of one image with memory of its own. The fixture keeps a copy of each and destroys
// them in the order view, image, memory.
struct DumpAttachment {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
};

// Gives each test an emulated device and a fresh temporary folder, and points the dump at a
// subfolder that does not exist yet. The tests go either through a whole pass (MakePass,
// RecordPass, SubmitAndWait, WaitForFile) or straight to the dump's writer with a buffer they
// filled. Objects made through the Make helpers are remembered in the vectors and destroyed by
// TearDown, so a test may stop at any assertion without cleaning up.
class ResultDumpTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure inside the helper returns only from the helper; the wrapper makes SetUp
        // stop too, and googletest then skips the test body but still runs TearDown.
        ASSERT_NO_FATAL_FAILURE(CreateEmulatedDevice(nullptr, m_instance, m_gpu, m_device));
        vkGetDeviceQueue(m_device, 0, 0, &m_queue);
        const VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(vkCreateCommandPool(m_device, &pool, nullptr, &m_pool), VK_SUCCESS);
        const VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        ASSERT_EQ(vkCreateFence(m_device, &fence, nullptr, &m_fence), VK_SUCCESS);
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char folder[] = "/tmp/krel_result_dump_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_parent = folder;
        // The dump makes its folder itself.
        m_results = m_parent + "/results";
        // The pointer is into a member string that stays unchanged until TearDown sets the
        // directory back to null, so it remains valid for the whole test.
        Core::ResultDumpDfx::SetResultsDirectoryForTest(m_results.c_str());
    }
    void TearDown() override
    {
        // Stands outside the device check so that it runs even when SetUp stopped before there was
        // a device.
        Rirar::MdcOverrideFeatureForTest(nullptr, false);
        // Null when SetUp failed early. The pool and the fence need no such check, since Vulkan
        // ignores a null handle in its destroy calls.
        if (m_device != VK_NULL_HANDLE) {
            (void)vkDeviceWaitIdle(m_device);
            // Framebuffers go before the passes and views they were made from, and only after the
            // wait above, as Vulkan forbids destroying objects that pending work still uses.
            for (VkFramebuffer f : m_framebuffers) {
                vkDestroyFramebuffer(m_device, f, nullptr);
            }
            for (VkRenderPass r : m_passes) {
                vkDestroyRenderPass(m_device, r, nullptr);
            }
            for (const DumpAttachment& a : m_attachments) {
                vkDestroyImageView(m_device, a.view, nullptr);
                vkDestroyImage(m_device, a.image, nullptr);
                vkFreeMemory(m_device, a.memory, nullptr);
            }
            vkDestroyFence(m_device, m_fence, nullptr);
            // Destroying the pool also frees the command buffers RecordPass allocated from it,
            // which is why none is freed singly.
            vkDestroyCommandPool(m_device, m_pool, nullptr);
            vkDestroyDevice(m_device, nullptr);
        }
        if (m_instance != VK_NULL_HANDLE) {
            vkDestroyInstance(m_instance, nullptr);
        }
        Core::ResultDumpDfx::SetResultsDirectoryForTest(nullptr);
        // The listing is complete before the first unlink, so files are not removed from a
        // directory still being read. The folders must be emptied first because rmdir refuses one
        // that has entries.
        for (const auto& file : DumpListing(m_results)) {
            (void)unlink((m_results + "/" + file.first).c_str());
        }
        (void)rmdir(m_results.c_str());
        (void)rmdir(m_parent.c_str());
    }

    // Creates the image, backs it with memory of exactly the required size at offset 0, and adds a
    // view. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value; after a failure the caller gets handles that may be null.
    DumpAttachment MakeAttachment(VkFormat format, uint32_t width, uint32_t height, uint32_t levels = 1)
    {
        // D24S8 is the one format treated as depth here; another depth format would get colour
        // usage and a colour aspect.
        const bool depth = format == VK_FORMAT_D24_UNORM_S8_UINT;
        DumpAttachment a;
        VkImageCreateInfo image{};
        image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image.imageType = VK_IMAGE_TYPE_2D;
        image.format = format;
        image.extent = {width, height, 1};
        image.mipLevels = levels;
        image.arrayLayers = 1;
        image.samples = VK_SAMPLE_COUNT_1_BIT;
        image.tiling = VK_IMAGE_TILING_OPTIMAL;
        image.usage = (depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) |
                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        EXPECT_EQ(vkCreateImage(m_device, &image, nullptr, &a.image), VK_SUCCESS);
        VkMemoryRequirements requirements{};
        vkGetImageMemoryRequirements(m_device, a.image, &requirements);
        const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, requirements.size, 0};
        EXPECT_EQ(vkAllocateMemory(m_device, &alloc, nullptr, &a.memory), VK_SUCCESS);
        EXPECT_EQ(vkBindImageMemory(m_device, a.image, a.memory, 0), VK_SUCCESS);
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = a.image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = format;
        // The view covers level 0 and layer 0 even when the image has more levels. A test that
        // dumps another level passes that level separately.
        view.subresourceRange = {depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                                       : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
                                 0, 1, 0, 1};
        EXPECT_EQ(vkCreateImageView(m_device, &view, nullptr, &a.view), VK_SUCCESS);
        // Recorded even after a failed step, so whatever was created is still destroyed. The
        // return value is a copy, unaffected when the vector grows later.
        m_attachments.push_back(a);
        return m_attachments.back();
    }

    // A 64 x 32 pass of one subpass: a stored RGBA8 colour, an RGBA8 colour
    // whose contents are dropped, and a D24S8 whose depth is stored.
    void MakePass(VkRenderPass& pass, VkFramebuffer& framebuffer)
    {
        // Zeroing leaves initialLayout at UNDEFINED, which is allowed because no attachment loads
        // its old contents.
        VkAttachmentDescription attachments[3] = {};
        const VkFormat formats[3] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_D24_UNORM_S8_UINT};
        // These decide which files a dump should have: attachments 0 and 2 are stored and get one
        // each, attachment 1 gets none.
        const VkAttachmentStoreOp stores[3] = {VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                               VK_ATTACHMENT_STORE_OP_STORE};
        VkImageView views[3] = {};
        for (uint32_t i = 0; i < 3; ++i) {
            attachments[i].format = formats[i];
            attachments[i].samples = VK_SAMPLE_COUNT_1_BIT;
            attachments[i].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            attachments[i].storeOp = stores[i];
            attachments[i].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            // Stencil is dropped although depth is stored. The file expected for attachment 2
            // still has 5 bytes for each texel.
            attachments[i].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
            attachments[i].finalLayout = i < 2 ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                                               : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
            views[i] = MakeAttachment(formats[i], 64, 32).view;
        }
        // The subpass renders to both colours, so the two differ only in their store operation,
        // and that alone accounts for the missing file of attachment 1.
        const VkAttachmentReference colors[2] = {{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL},
                                                 {1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL}};
        const VkAttachmentReference depth{2, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 2;
        subpass.pColorAttachments = colors;
        subpass.pDepthStencilAttachment = &depth;
        VkRenderPassCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        info.attachmentCount = 3;
        info.pAttachments = attachments;
        info.subpassCount = 1;
        info.pSubpasses = &subpass;
        ASSERT_EQ(vkCreateRenderPass(m_device, &info, nullptr, &pass), VK_SUCCESS);
        m_passes.push_back(pass);
        // The views are in the order of the attachment descriptions, as Vulkan requires, and 64 x
        // 32 is the size that later shows up in the file names.
        const VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, pass, 3, views,
                                         64, 32, 1};
        ASSERT_EQ(vkCreateFramebuffer(m_device, &fb, nullptr, &framebuffer), VK_SUCCESS);
        m_framebuffers.push_back(framebuffer);
    }

    // One command buffer that runs the pass once; simultaneous use lets it
    // be submitted again.
    VkCommandBuffer RecordPass(VkRenderPass pass, VkFramebuffer framebuffer)
    {
        // Each call allocates a new buffer that the pool owns. With the dump switched on,
        // recording is also what takes a dump number, so callers read the counter before calling
        // this.
        VkCommandBuffer cb = VK_NULL_HANDLE;
        const VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        EXPECT_EQ(vkAllocateCommandBuffers(m_device, &alloc, &cb), VK_SUCCESS);
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                             VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT, nullptr};
        EXPECT_EQ(vkBeginCommandBuffer(cb, &begin), VK_SUCCESS);
        VkClearValue clears[3] = {};
        // Clear values are matched by attachment index. Entry 2 uses the depth member of the
        // union, while the colours keep their zeros.
        clears[2].depthStencil = {1.0F, 0};
        VkRenderPassBeginInfo info{};
        info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        info.renderPass = pass;
        info.framebuffer = framebuffer;
        info.renderArea = {{0, 0}, {64, 32}};
        info.clearValueCount = 3;
        info.pClearValues = clears;
        // No draw is recorded: the pass only clears and stores, and a dump is expected from that
        // alone.
        vkCmdBeginRenderPass(cb, &info, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdEndRenderPass(cb);
        EXPECT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
        return cb;
    }

    // Uses the fixture's single fence, so one submission is in flight at a time. The fence is
    // reset at the end because vkQueueSubmit needs an unsignalled one; callers wrap the call so
    // that a fatal failure here ends their test as well.
    void SubmitAndWait(VkCommandBuffer cb)
    {
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        ASSERT_EQ(vkQueueSubmit(m_queue, 1, &submit, m_fence), VK_SUCCESS);
        ASSERT_EQ(vkWaitForFences(m_device, 1, &m_fence, VK_TRUE, kDumpFenceNs), VK_SUCCESS);
        ASSERT_EQ(vkResetFences(m_device, 1, &m_fence), VK_SUCCESS);
    }

    // The files are written on the completion thread after the pass's
    // transfers: wait, within a bound, until the file has its full size.
    bool WaitForFile(const std::string& name, uint64_t size)
    {
        // The steady clock cannot be set back or forward, so the bound holds even if the system
        // time changes during the wait.
        const auto deadline = std::chrono::steady_clock::now() + kDumpFileBound;
        struct stat st {};
        while (std::chrono::steady_clock::now() < deadline) {
            // Existence is not enough: a file still being written shows up with a smaller size,
            // and reading it then would give a truncated result.
            if (stat((m_results + "/" + name).c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size) {
                return true;
            }
            std::this_thread::yield();
        }
        return false;
    }

    // Builds the expected name; kind brings its own underscores on both sides, while framebuffer,
    // layer and depth are fixed at 0. For example, counter 7, attachment 3, "_color_", RGBA8
    // (format 37), level 1 and 32 x 16 give
    // render_7_fbo_0_attch_3_color_37_miplevel_1_layer_0_depth_0_32x16.ppm.
    static std::string Name(uint32_t counter, uint32_t attachment, const char* kind, uint32_t format,
                            uint32_t level, uint32_t width, uint32_t height, const char* extension)
    {
        return "render_" + std::to_string(counter) + "_fbo_0_attch_" + std::to_string(attachment) + kind +
               std::to_string(format) + "_miplevel_" + std::to_string(level) + "_layer_0_depth_0_" +
               std::to_string(width) + "x" + std::to_string(height) + "." + extension;
    }

    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    VkQueue m_queue = VK_NULL_HANDLE;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkFence m_fence = VK_NULL_HANDLE;
    std::vector<DumpAttachment> m_attachments;
    std::vector<VkRenderPass> m_passes;
    std::vector<VkFramebuffer> m_framebuffers;
    // The folder mkdtemp created; m_results is the path below it that the dump writes to. Both are
    // removed by TearDown.
    std::string m_parent;
    std::string m_results;
};

}  // namespace

// Runs the same pass with the switch off, on, resubmitted and recorded anew, and ends by comparing
// the whole folder with the four files that should be in it.
TEST_F(ResultDumpTest, StoredAttachmentsBecomeOneFileEachAndADumpIsWrittenOnce)
{
    VkRenderPass pass = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(MakePass(pass, framebuffer));

    // Off, the default: nothing is numbered and no folder appears.
    const uint32_t before = Core::ResultDumpDfx::GetDumpCounter();
    ASSERT_NO_FATAL_FAILURE(SubmitAndWait(RecordPass(pass, framebuffer)));
    EXPECT_EQ(Core::ResultDumpDfx::GetDumpCounter(), before);

    Rirar::MdcOverrideFeatureForTest("Dump.EnableResultDump", true);
    // Read before recording: the current value is the number the next dump carries in its file
    // names, and the counter moves on afterwards.
    const uint32_t counter = Core::ResultDumpDfx::GetDumpCounter();
    const VkCommandBuffer twice = RecordPass(pass, framebuffer);
    // Checked before the submission, which pins the numbering to recording and not to execution.
    EXPECT_EQ(Core::ResultDumpDfx::GetDumpCounter(), counter + 1);
    ASSERT_NO_FATAL_FAILURE(SubmitAndWait(twice));
    const std::string color = Name(counter, 0, "_color_", VK_FORMAT_R8G8B8A8_UNORM, 0, 64, 32, "ppm");
    const std::string depth = Name(counter, 2, "_depth_stencil_", VK_FORMAT_D24_UNORM_S8_UINT, 0, 64, 32, "bin");
    // 13 header bytes and 3 bytes for each of 2048 texels: 6157 bytes.
    ASSERT_TRUE(WaitForFile(color, 13 + 64 * 32 * 3)) << color;
    // 5 bytes for each of 2048 texels and no header: 10240 bytes.
    ASSERT_TRUE(WaitForFile(depth, 5 * 64 * 32)) << depth;
    // The emulated device runs no conversion shader: the buffers stay as
    // the dump made them, zeroed.
    std::vector<uint8_t> expected(kDumpPpmHeader64x32, kDumpPpmHeader64x32 + strlen(kDumpPpmHeader64x32));
    // Growing from the 13 header bytes to 6157 appends 6144 zeros, the black pixels of the
    // untouched buffer.
    expected.resize(13 + 64 * 32 * 3, 0);
    EXPECT_EQ(ReadDumpFile(m_results + "/" + color), expected);
    struct stat st {};
    ASSERT_EQ(stat((m_results + "/" + color).c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same buffer again, then another pass: the first buffer's dump is
    // gone once written, and the next pass is the only new one.
    ASSERT_NO_FATAL_FAILURE(SubmitAndWait(twice));
    // Read after the resubmission and right before the new recording, so it is the number that
    // recording takes.
    const uint32_t next = Core::ResultDumpDfx::GetDumpCounter();
    ASSERT_NO_FATAL_FAILURE(SubmitAndWait(RecordPass(pass, framebuffer)));
    const std::string nextColor = Name(next, 0, "_color_", VK_FORMAT_R8G8B8A8_UNORM, 0, 64, 32, "ppm");
    const std::string nextDepth = Name(next, 2, "_depth_stencil_", VK_FORMAT_D24_UNORM_S8_UINT, 0, 64, 32, "bin");
    // The listing below needs the new colour file complete too, so waiting for attachment 2 alone
    // counts on attachment 0 being written before it.
    ASSERT_TRUE(WaitForFile(nextDepth, 5 * 64 * 32)) << nextDepth;
    // The dropped colour attachment 1 never appears.
    const std::map<std::string, uint64_t> files = DumpListing(m_results);
    const std::map<std::string, uint64_t> want = {{color, 13 + 64 * 32 * 3},
                                                  {depth, 5 * 64 * 32},
                                                  {nextColor, 13 + 64 * 32 * 3},
                                                  {nextDepth, 5 * 64 * 32}};
    // Compares names and sizes as whole maps, so an additional file fails the test just as a
    // missing one does.
    EXPECT_EQ(files, want);
}

// Calls the dump's writer directly, without a pass or a queue, so the buffer contents are known
// and the file can be checked byte for byte.
TEST_F(ResultDumpTest, ColourKeepsRgbOfEachTexelAndDepthStencilEveryByteOfALevel)
{
    // Buffers filled as the conversion would leave them, written by hand:
    // level 1 of a 3-level RGBA8 image, and a D24S8 image.
    Rirar::MdcOverrideFeatureForTest("Dump.EnableResultDump", true);
    // Three levels of 64 x 32, 32 x 16 and 16 x 8. Dumping the middle one shows that the size in
    // name and header is the level's and not the image's.
    const DumpAttachment rgba = MakeAttachment(VK_FORMAT_R8G8B8A8_UNORM, 64, 32, 3);
    const DumpAttachment ds = MakeAttachment(VK_FORMAT_D24_UNORM_S8_UINT, 8, 4);
    const auto* device = Core::ApiObjectCast<Core::Device*>(m_device);
    // The test makes the folder itself because it skips the recording and submission of a pass.
    // The call would fail if the folder were already there.
    ASSERT_EQ(mkdir(m_results.c_str(), 0700), 0);
    // Allocates the buffer objects and is also passed to WriteConversion, which takes the buffer
    // over; the test never releases it.
    Core::HostMemAllocator host;
    struct Case {
        const char* name;
        const DumpAttachment* attachment;
        uint32_t format;
        uint32_t level;
        // The exact size of the level in the dump buffer: 4 x 32 x 16 = 2048 bytes for the colour
        // and 5 x 8 x 4 = 160 for depth and stencil.
        uint64_t bytes;
        std::string file;
    } cases[] = {
        {"RGBA8 level 1", &rgba, VK_FORMAT_R8G8B8A8_UNORM, 1, 4 * 32 * 16,
         Name(7, 3, "_color_", VK_FORMAT_R8G8B8A8_UNORM, 1, 32, 16, "ppm")},
        {"D24S8", &ds, VK_FORMAT_D24_UNORM_S8_UINT, 0, 5 * 8 * 4,
         Name(7, 3, "_depth_stencil_", VK_FORMAT_D24_UNORM_S8_UINT, 0, 8, 4, "bin")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A dump buffer's memory leaves the histogram as it came in.
        const uint64_t defaultBytes = DumpUsageBytes(Mmngr::MEM_USAGE_DEFAULT);
        const uint64_t bufferBytes = DumpUsageBytes(Mmngr::MEM_USAGE_BUFFER);
        const Core::DevMemAllocator* allocator = device->GetDevMemAllocator();
        Core::DeviceMemory* memory = nullptr;
        ASSERT_EQ(allocator->Alloc(Core::DEV_MEM_TYPE_GPU_WRITTEN, c.bytes, 4096, memory), EC_SUCCESS);
        void* mapped = nullptr;
        ASSERT_EQ(allocator->Map(memory, 0, c.bytes, &mapped), EC_SUCCESS);
        std::vector<uint8_t> pattern(c.bytes);
        for (uint64_t i = 0; i < c.bytes; ++i) {
            // The values run 1, 8, 15, 22 and so on, modulo 256. As 7 is odd, 256 consecutive
            // bytes all differ, so a shifted or wrongly dropped byte changes the result.
            pattern[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        memcpy(mapped, pattern.data(), pattern.size());
        // Done after the last write and while the range is still mapped.
        allocator->SyncToGpu(memory, 0, c.bytes);
        allocator->UnMap(memory);
        auto* buffer = host.NewObject<Core::Buffer>();
        ASSERT_NE(buffer, nullptr);
        ASSERT_EQ(buffer->BindBufferMemory(memory->GetGpuAddr(), 0, memory), EC_SUCCESS);
        const auto* view = Core::ApiObjectCast<Core::ImageView*>(c.attachment->view);
        // The attachment index 3 belongs to no pass; it only has to reappear in the file name. The
        // level comes from the case, since the view itself covers level 0.
        Core::ResultDumpDfxAttachmentInfo conversion = {3, view->GetImage(), view, c.format, c.level, buffer};
        Core::ResultDumpDfx::WriteConversion(*device, host, 7, 0, conversion);
        // The pointer is cleared in the caller's structure, so the released buffer cannot be used
        // or freed again through it.
        EXPECT_EQ(conversion.buffer, nullptr);
        EXPECT_EQ(DumpUsageBytes(Mmngr::MEM_USAGE_DEFAULT), defaultBytes);
        EXPECT_EQ(DumpUsageBytes(Mmngr::MEM_USAGE_BUFFER), bufferBytes);

        std::vector<uint8_t> expected;
        if (c.format == VK_FORMAT_R8G8B8A8_UNORM) {
            // Again 13 bytes, now with the size of level 1; with 512 texels of 3 bytes the file
            // has 1549.
            const char header[] = "P6\n32\n16\n255\n";
            expected.assign(header, header + strlen(header));
            for (uint64_t t = 0; t < 32 * 16; ++t) {
                // Copies the first three of every four bytes: texel 0 gives bytes 0 to 2, texel 1
                // gives 4 to 6, and bytes 3 and 7, the alphas, are left out.
                expected.insert(expected.end(), pattern.begin() + 4 * t, pattern.begin() + 4 * t + 3);
            }
        } else {
            // Depth and stencil are written raw, without a header or any reordering.
            expected = pattern;
        }
        // Read at once without WaitForFile, because WriteConversion runs on this thread and the
        // file is complete when it returns.
        EXPECT_EQ(ReadDumpFile(m_results + "/" + c.file), expected) << c.file;
    }
}

// Gives the writer no buffer and then one that is too small. Each must log its reason, clear the
// buffer pointer and create nothing, not even a partial file.
TEST_F(ResultDumpTest, AConversionThatCannotBeWrittenIsLoggedAndLeavesNoFile)
{
    Rirar::MdcOverrideFeatureForTest("Dump.EnableResultDump", true);
    const DumpAttachment rgba = MakeAttachment(VK_FORMAT_R8G8B8A8_UNORM, 64, 32);
    const auto* device = Core::ApiObjectCast<Core::Device*>(m_device);
    const auto* view = Core::ApiObjectCast<Core::ImageView*>(rgba.view);
    ASSERT_EQ(mkdir(m_results.c_str(), 0700), 0);
    Core::HostMemAllocator host;
    struct Case {
        const char* name;
        uint64_t bytes;   // 0: no buffer
        // Searched for literally in the log, so the spelling must match the driver's. The 8192 is
        // 64 x 32 texels of 4 bytes, and the 4096 is the size allocated for the case.
        const char* message;
    } cases[] = {
        {"no buffer", 0, "Result Dump: Buffer is null."},
        {"half a level", 4096, "Result Dump: Buffer size(4096) is less then single image(8192)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::Buffer* buffer = nullptr;
        if (c.bytes != 0) {
            Core::DeviceMemory* memory = nullptr;
            ASSERT_EQ(device->GetDevMemAllocator()->Alloc(Core::DEV_MEM_TYPE_GPU_WRITTEN, c.bytes, 4096, memory),
                      EC_SUCCESS);
            // The message quotes the buffer size, so an allocation rounded up from 4096 would
            // change the text or even be large enough to be written.
            ASSERT_EQ(memory->GetAllocationSize(), c.bytes);
            buffer = host.NewObject<Core::Buffer>();
            ASSERT_NE(buffer, nullptr);
            ASSERT_EQ(buffer->BindBufferMemory(memory->GetGpuAddr(), 0, memory), EC_SUCCESS);
        }
        Core::ResultDumpDfxAttachmentInfo conversion = {0, view->GetImage(), view, VK_FORMAT_R8G8B8A8_UNORM, 0,
                                                         buffer};
        // Starts after the buffer is set up, so messages from the allocation and the bind are not
        // in the searched text.
        TestSupport::LogLines log;
        Core::ResultDumpDfx::WriteConversion(*device, host, 9, 0, conversion);
        EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
        // Holds on failure too: the half-sized buffer is given up just like one that was written.
        EXPECT_EQ(conversion.buffer, nullptr);
        // Checked inside the loop, so a file left by one case is reported under that case.
        EXPECT_TRUE(DumpListing(m_results).empty());
    }
}
