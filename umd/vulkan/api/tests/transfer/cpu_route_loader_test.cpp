// The CPU route of buffer/image copies, turned on for this process through
// the configuration centre's test hook and reached only through the system
// loader: for every colour format and tiling the device offers for
// transfers (each plane of a multi-planar one), a copy buffer -> image ->
// buffer over whole levels and sub-rectangles (row length, image height,
// mips and layers) gives back the source bytes exactly, and the same commands on Mesa's lavapipe (run
// in a child process of this test) give the same bytes.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/testsupport/loaded_drivers.h"

namespace {

std::atomic<bool> g_cpuRoute{false};

}  // namespace

// The hook every copy of the configuration centre in this process asks,
// the driver the loader maps included.
extern "C" __attribute__((visibility("default"))) bool KrelMdcTestSwitch(const char* key, bool* on)
{
    if (g_cpuRoute.load(std::memory_order_acquire) &&
        strcmp(key, Rirar::kSwitchTransferCopyBufferToImageWithCpu.name) == 0) {
        *on = true;
        return true;
    }
    return false;
}

namespace cpu_route_loader_test {

constexpr char kLavapipeManifest[] = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// Texel block of a format: width and height in texels, bytes.
struct Block {
    uint32_t width, height, bytes;
};

// The colour formats with their blocks; depth and stencil formats and the
// formats no table row names give {0, 0, 0}.
Block BlockOf(VkFormat format)
{
    const auto f = static_cast<uint32_t>(format);
    struct Range {
        uint32_t first, last, bytes;
    };
    constexpr Range kPlain[] = {{1, 1, 1},     {2, 8, 2},     {9, 15, 1},    {16, 22, 2},   {23, 36, 3},
                                {37, 69, 4},   {70, 76, 2},   {77, 83, 4},   {84, 90, 6},   {91, 97, 8},
                                {98, 100, 4},  {101, 103, 8}, {104, 106, 12}, {107, 109, 16}, {110, 112, 8},
                                {113, 115, 16}, {116, 118, 24}, {119, 121, 32}, {122, 123, 4}};
    for (const Range& r : kPlain) {
        if (f >= r.first && f <= r.last) {
            return {1, 1, r.bytes};
        }
    }
    constexpr Range kFourByFour[] = {{131, 134, 8},  {135, 138, 16}, {139, 140, 8},  {141, 146, 16},
                                     {147, 150, 8},  {151, 152, 16}, {153, 154, 8},  {155, 156, 16}};
    for (const Range& r : kFourByFour) {
        if (f >= r.first && f <= r.last) {
            return {4, 4, r.bytes};
        }
    }
    constexpr Block kAstc[] = {{4, 4, 16}, {5, 4, 16}, {5, 5, 16},  {6, 5, 16},   {6, 6, 16},   {8, 5, 16},  {8, 6, 16},
                               {8, 8, 16}, {10, 5, 16}, {10, 6, 16}, {10, 8, 16}, {10, 10, 16}, {12, 10, 16}, {12, 12, 16}};
    if (f >= 157 && f <= 184) {
        return kAstc[(f - 157) / 2];
    }
    // The HDR forms of the ASTC blocks, in the same order.
    constexpr uint32_t kAstcHdr = 1000066000;
    if (f >= kAstcHdr && f < kAstcHdr + 14) {
        return kAstc[f - kAstcHdr];
    }
    // The single-plane Y'CbCr formats: padded 10- and 12-bit texels, and
    // the 4:2:2 pairs, two texels a block.
    constexpr uint32_t kYcbcr = 1000156000;
    struct Ycbcr {
        uint32_t offset;
        Block block;
    };
    constexpr Ycbcr kSinglePlane[] = {{0, {2, 1, 4}},  {1, {2, 1, 4}},  {7, {1, 1, 2}},  {8, {1, 1, 4}},
                                      {9, {1, 1, 8}},  {10, {2, 1, 8}}, {11, {2, 1, 8}}, {17, {1, 1, 2}},
                                      {18, {1, 1, 4}}, {19, {1, 1, 8}}, {20, {2, 1, 8}}, {21, {2, 1, 8}},
                                      {27, {2, 1, 8}}, {28, {2, 1, 8}}};
    for (const Ycbcr& y : kSinglePlane) {
        if (f == kYcbcr + y.offset) {
            return y.block;
        }
    }
    return {0, 0, 0};
}

// A multi-planar Y'CbCr format: its planes, the texel bytes of plane 0
// and of the others, and how many image texels one texel of planes 1 and
// 2 covers across and down.
struct Planar {
    uint32_t format, planes, lumaBytes, chromaBytes, subX, subY;
};
constexpr uint32_t kYcbcrBase = 1000156000;
constexpr uint32_t kYcbcr444Base = 1000330000;
constexpr Planar kPlanar[] = {
    {kYcbcrBase + 2, 3, 1, 1, 2, 2},    {kYcbcrBase + 3, 2, 1, 2, 2, 2},    {kYcbcrBase + 4, 3, 1, 1, 2, 1},
    {kYcbcrBase + 5, 2, 1, 2, 2, 1},    {kYcbcrBase + 6, 3, 1, 1, 1, 1},    {kYcbcrBase + 12, 3, 2, 2, 2, 2},
    {kYcbcrBase + 13, 2, 2, 4, 2, 2},   {kYcbcrBase + 14, 3, 2, 2, 2, 1},   {kYcbcrBase + 15, 2, 2, 4, 2, 1},
    {kYcbcrBase + 16, 3, 2, 2, 1, 1},   {kYcbcrBase + 22, 3, 2, 2, 2, 2},   {kYcbcrBase + 23, 2, 2, 4, 2, 2},
    {kYcbcrBase + 24, 3, 2, 2, 2, 1},   {kYcbcrBase + 25, 2, 2, 4, 2, 1},   {kYcbcrBase + 26, 3, 2, 2, 1, 1},
    {kYcbcrBase + 29, 3, 2, 2, 2, 2},   {kYcbcrBase + 30, 2, 2, 4, 2, 2},   {kYcbcrBase + 31, 3, 2, 2, 2, 1},
    {kYcbcrBase + 32, 2, 2, 4, 2, 1},   {kYcbcrBase + 33, 3, 2, 2, 1, 1},   {kYcbcr444Base + 0, 2, 1, 2, 1, 1},
    {kYcbcr444Base + 1, 2, 2, 4, 1, 1}, {kYcbcr444Base + 2, 2, 2, 4, 1, 1}, {kYcbcr444Base + 3, 2, 2, 4, 1, 1},
};

const Planar* PlanarOf(VkFormat format)
{
    for (const Planar& p : kPlanar) {
        if (p.format == static_cast<uint32_t>(format)) {
            return &p;
        }
    }
    return nullptr;
}

// The formats the table tries: the core ones and those of the extensions
// the device may offer for transfers with a colour aspect.  Multi-planar
// formats are copied plane by plane, one case a plane.
std::vector<VkFormat> CandidateFormats()
{
    std::vector<VkFormat> out;
    for (uint32_t f = 1; f <= 184; ++f) {
        out.push_back(static_cast<VkFormat>(f));
    }
    for (uint32_t i = 0; i < 14; ++i) {
        out.push_back(static_cast<VkFormat>(1000066000 + i));
    }
    for (const uint32_t offset : {0U, 1U, 7U, 8U, 9U, 10U, 11U, 17U, 18U, 19U, 20U, 21U, 27U, 28U}) {
        out.push_back(static_cast<VkFormat>(1000156000 + offset));
    }
    for (const Planar& p : kPlanar) {
        out.push_back(static_cast<VkFormat>(p.format));
    }
    return out;
}

// One format and tiling with the levels and layers its images get; for a
// multi-planar format, the plane the copies name.
struct Case {
    VkFormat format;
    VkImageTiling tiling;
    uint32_t mips, layers;
    uint32_t plane = 0;
};

// The texel block of what a case copies: the plane's texels for a
// multi-planar format.
Block BlockOf(const Case& c)
{
    const Planar* p = PlanarOf(c.format);
    if (p == nullptr) {
        return BlockOf(c.format);
    }
    return {1, 1, c.plane == 0 ? p->lumaBytes : p->chromaBytes};
}

VkImageAspectFlags AspectOf(const Case& c)
{
    return PlanarOf(c.format) == nullptr ? VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT}
                                         : static_cast<VkImageAspectFlags>(VK_IMAGE_ASPECT_PLANE_0_BIT << c.plane);
}

// The image extent: 8 by 6 blocks of what the case copies.
VkExtent3D ImageExtentOf(const Case& c)
{
    const Block b = BlockOf(c);
    const Planar* p = PlanarOf(c.format);
    const uint32_t subX = p != nullptr && c.plane > 0 ? p->subX : 1;
    const uint32_t subY = p != nullptr && c.plane > 0 ? p->subY : 1;
    return {8 * b.width * subX, 6 * b.height * subY, 1};
}

// The two regions of a case, in the buffer the application fills and in
// the buffer the copy back fills.
struct Regions {
    VkBufferImageCopy up[2];
    VkBufferImageCopy back[2];
    VkDeviceSize bytes;  // of each buffer
};

Regions RegionsOf(const Case& c)
{
    const Block b = BlockOf(c);
    const VkImageAspectFlags aspect = AspectOf(c);
    const uint32_t w = 8 * b.width;
    const uint32_t h = 6 * b.height;
    const VkDeviceSize level0 = VkDeviceSize{8} * 6 * b.bytes;
    const uint32_t mip = c.mips > 1 ? 1 : 0;
    Regions r{};
    // A whole level 0 over every layer, rows tightly packed.
    r.up[0] = {0, 0, 0, {aspect, 0, 0, c.layers}, {0, 0, 0}, {w, h, 1}};
    r.back[0] = r.up[0];
    // Two blocks by two inside the last layer of level 1 (or 0), read from
    // rows three blocks long and layers three blocks high, written back
    // tightly after the whole level.
    const VkOffset3D at{static_cast<int32_t>(b.width), static_cast<int32_t>(b.height), 0};
    const VkExtent3D extent{2 * b.width, 2 * b.height, 1};
    r.up[1] = {VkDeviceSize{4} * b.bytes, 3 * b.width, 3 * b.height,
               {aspect, mip, c.layers - 1, 1}, at, extent};
    r.back[1] = {level0 * c.layers + VkDeviceSize{4} * b.bytes, 0, 0,
                 {aspect, mip, c.layers - 1, 1}, at, extent};
    r.bytes = level0 * c.layers * 2 + 64 * b.bytes;
    return r;
}

// What the copy back must hold: the source bytes of both regions at their
// places, the fill everywhere else.
constexpr uint8_t kFill = 0xEE;

uint8_t SourceByte(VkDeviceSize i)
{
    return static_cast<uint8_t>(i * 7 + i / 251);
}

std::vector<uint8_t> Expected(const Case& c, const Regions& r)
{
    const Block b = BlockOf(c);
    std::vector<uint8_t> out(r.bytes, kFill);
    const VkDeviceSize level0 = VkDeviceSize{8} * 6 * b.bytes * c.layers;
    for (VkDeviceSize i = 0; i < level0; ++i) {
        out[i] = SourceByte(i);
    }
    for (uint32_t row = 0; row < 2; ++row) {
        for (uint32_t i = 0; i < 2 * b.bytes; ++i) {
            out[r.back[1].bufferOffset + row * 2 * b.bytes + i] = SourceByte(r.up[1].bufferOffset + row * 3 * b.bytes + i);
        }
    }
    return out;
}

// One driver through the system loader: an instance, its first GPU and a
// device with one queue of family 0.
class Side {
public:
    // False, with the reason, when the driver the loader sees cannot run
    // the cases.
    bool Open(PFN_vkGetInstanceProcAddr gipa, std::string& why)
    {
        m_gipa = gipa;
        const VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "cpu route", 1, nullptr, 0,
                                    VK_API_VERSION_1_1};
        const VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 0,
                                        nullptr};
        auto create = reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"));
        if (create == nullptr || create(&info, nullptr, &m_instance) != VK_SUCCESS) {
            why = "no instance";
            return false;
        }
        uint32_t count = 1;
        if (Fn<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices")(m_instance, &count, &m_gpu) < 0 ||
            count == 0) {
            why = "no GPU";
            return false;
        }
        const float priority = 1.0F;
        const VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &priority};
        const VkDeviceCreateInfo device{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &queue, 0, nullptr, 0,
                                        nullptr, nullptr};
        if (Fn<PFN_vkCreateDevice>("vkCreateDevice")(m_gpu, &device, nullptr, &m_device) != VK_SUCCESS) {
            why = "no device";
            return false;
        }
        Fn<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(m_device, 0, 0, &m_queue);
        const VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        if (Fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(m_device, &pool, nullptr, &m_pool) != VK_SUCCESS) {
            why = "no command pool";
            return false;
        }
        return true;
    }

    void Close()
    {
        if (m_device != VK_NULL_HANDLE) {
            Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            if (m_pool != VK_NULL_HANDLE) {
                Fn<PFN_vkDestroyCommandPool>("vkDestroyCommandPool")(m_device, m_pool, nullptr);
            }
            Fn<PFN_vkDestroyDevice>("vkDestroyDevice")(m_device, nullptr);
        }
        if (m_instance != VK_NULL_HANDLE) {
            Fn<PFN_vkDestroyInstance>("vkDestroyInstance")(m_instance, nullptr);
        }
        m_device = VK_NULL_HANDLE;
        m_instance = VK_NULL_HANDLE;
    }

    // The levels and layers (at most two of each) an image of the format
    // and tiling gets for copies both ways; false when it is not offered.
    bool Offers(VkFormat format, VkImageTiling tiling, uint32_t& mips, uint32_t& layers)
    {
        VkFormatProperties props{};
        Fn<PFN_vkGetPhysicalDeviceFormatProperties>("vkGetPhysicalDeviceFormatProperties")(m_gpu, format, &props);
        const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
        const VkFormatFeatureFlags has =
            tiling == VK_IMAGE_TILING_LINEAR ? props.linearTilingFeatures : props.optimalTilingFeatures;
        if ((has & need) != need) {
            return false;
        }
        VkImageFormatProperties limits{};
        if (Fn<PFN_vkGetPhysicalDeviceImageFormatProperties>("vkGetPhysicalDeviceImageFormatProperties")(
                m_gpu, format, VK_IMAGE_TYPE_2D, tiling, kUsage, 0, &limits) != VK_SUCCESS) {
            return false;
        }
        mips = std::min(limits.maxMipLevels, 2U);
        layers = std::min(limits.maxArrayLayers, 2U);
        return mips > 0 && layers > 0;
    }

    // The copy back of a case's commands, or empty with the reason.
    std::vector<uint8_t> Run(const Case& c, std::string& why)
    {
        const Regions r = RegionsOf(c);
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = c.format;
        info.extent = ImageExtentOf(c);
        info.mipLevels = c.mips;
        info.arrayLayers = c.layers;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = c.tiling;
        info.usage = kUsage;
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory imageMemory = VK_NULL_HANDLE;
        VkBuffer up = VK_NULL_HANDLE;
        VkBuffer back = VK_NULL_HANDLE;
        VkDeviceMemory upMemory = VK_NULL_HANDLE;
        VkDeviceMemory backMemory = VK_NULL_HANDLE;
        VkCommandBuffer cb = VK_NULL_HANDLE;
        std::vector<uint8_t> out;
        void* upBytes = nullptr;
        void* backBytes = nullptr;
        VkMemoryRequirements needs{};
        if (Fn<PFN_vkCreateImage>("vkCreateImage")(m_device, &info, nullptr, &image) != VK_SUCCESS) {
            why = "no image";
            goto done;
        }
        Fn<PFN_vkGetImageMemoryRequirements>("vkGetImageMemoryRequirements")(m_device, image, &needs);
        imageMemory = Allocate(needs, 0);
        if (imageMemory == VK_NULL_HANDLE ||
            Fn<PFN_vkBindImageMemory>("vkBindImageMemory")(m_device, image, imageMemory, 0) != VK_SUCCESS) {
            why = "no image memory";
            goto done;
        }
        up = HostBuffer(r.bytes, upMemory, upBytes);
        back = HostBuffer(r.bytes, backMemory, backBytes);
        if (upBytes == nullptr || backBytes == nullptr) {
            why = "no host buffer";
            goto done;
        }
        for (VkDeviceSize i = 0; i < r.bytes; ++i) {
            static_cast<uint8_t*>(upBytes)[i] = SourceByte(i);
        }
        memset(backBytes, kFill, r.bytes);
        {
            const VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                    VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
            const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                                 VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
            if (Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(m_device, &alloc, &cb) != VK_SUCCESS ||
                Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(cb, &begin) != VK_SUCCESS) {
                why = "no command buffer";
                goto done;
            }
            VkImageMemoryBarrier toGeneral{};
            toGeneral.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            toGeneral.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            toGeneral.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            toGeneral.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            toGeneral.srcQueueFamilyIndex = toGeneral.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            toGeneral.image = image;
            toGeneral.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, c.mips, 0, c.layers};
            const auto barrier = Fn<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier");
            barrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                    1, &toGeneral);
            const VkMemoryBarrier between{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                                          VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT};
            for (int i = 0; i < 2; ++i) {
                Fn<PFN_vkCmdCopyBufferToImage>("vkCmdCopyBufferToImage")(cb, up, image, VK_IMAGE_LAYOUT_GENERAL, 1,
                                                                         &r.up[i]);
                barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &between, 0, nullptr,
                        0, nullptr);
                Fn<PFN_vkCmdCopyImageToBuffer>("vkCmdCopyImageToBuffer")(cb, image, VK_IMAGE_LAYOUT_GENERAL, back, 1,
                                                                         &r.back[i]);
                barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &between, 0, nullptr,
                        0, nullptr);
            }
            const VkMemoryBarrier toHost{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                                         VK_ACCESS_HOST_READ_BIT};
            barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost, 0, nullptr, 0,
                    nullptr);
            const VkResult ended = Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb);
            if (ended != VK_SUCCESS) {
                why = "recording ended with " + std::to_string(ended);
                goto done;
            }
            const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
            if (Fn<PFN_vkQueueSubmit>("vkQueueSubmit")(m_queue, 1, &submit, VK_NULL_HANDLE) != VK_SUCCESS ||
                Fn<PFN_vkQueueWaitIdle>("vkQueueWaitIdle")(m_queue) != VK_SUCCESS) {
                why = "the submission failed";
                goto done;
            }
        }
        out.assign(static_cast<const uint8_t*>(backBytes), static_cast<const uint8_t*>(backBytes) + r.bytes);
    done:
        if (cb != VK_NULL_HANDLE) {
            Fn<PFN_vkFreeCommandBuffers>("vkFreeCommandBuffers")(m_device, m_pool, 1, &cb);
        }
        for (VkBuffer buffer : {up, back}) {
            if (buffer != VK_NULL_HANDLE) {
                Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(m_device, buffer, nullptr);
            }
        }
        if (image != VK_NULL_HANDLE) {
            Fn<PFN_vkDestroyImage>("vkDestroyImage")(m_device, image, nullptr);
        }
        for (VkDeviceMemory memory : {imageMemory, upMemory, backMemory}) {
            if (memory != VK_NULL_HANDLE) {
                Fn<PFN_vkFreeMemory>("vkFreeMemory")(m_device, memory, nullptr);
            }
        }
        return out;
    }

private:
    static constexpr VkImageUsageFlags kUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;

    template <typename F>
    F Fn(const char* name) const
    {
        return reinterpret_cast<F>(m_gipa(m_instance, name));
    }

    VkDeviceMemory Allocate(const VkMemoryRequirements& needs, VkMemoryPropertyFlags flags)
    {
        VkPhysicalDeviceMemoryProperties props{};
        Fn<PFN_vkGetPhysicalDeviceMemoryProperties>("vkGetPhysicalDeviceMemoryProperties")(m_gpu, &props);
        for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
            if ((needs.memoryTypeBits & (1U << i)) != 0 && (props.memoryTypes[i].propertyFlags & flags) == flags) {
                const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, i};
                VkDeviceMemory memory = VK_NULL_HANDLE;
                if (Fn<PFN_vkAllocateMemory>("vkAllocateMemory")(m_device, &alloc, nullptr, &memory) == VK_SUCCESS) {
                    return memory;
                }
                return VK_NULL_HANDLE;
            }
        }
        return VK_NULL_HANDLE;
    }

    VkBuffer HostBuffer(VkDeviceSize size, VkDeviceMemory& memory, void*& bytes)
    {
        const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                      nullptr,
                                      0,
                                      size,
                                      VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                      VK_SHARING_MODE_EXCLUSIVE,
                                      0,
                                      nullptr};
        VkBuffer buffer = VK_NULL_HANDLE;
        if (Fn<PFN_vkCreateBuffer>("vkCreateBuffer")(m_device, &info, nullptr, &buffer) != VK_SUCCESS) {
            return VK_NULL_HANDLE;
        }
        VkMemoryRequirements needs{};
        Fn<PFN_vkGetBufferMemoryRequirements>("vkGetBufferMemoryRequirements")(m_device, buffer, &needs);
        memory = Allocate(needs, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        if (memory == VK_NULL_HANDLE ||
            Fn<PFN_vkBindBufferMemory>("vkBindBufferMemory")(m_device, buffer, memory, 0) != VK_SUCCESS ||
            Fn<PFN_vkMapMemory>("vkMapMemory")(m_device, memory, 0, VK_WHOLE_SIZE, 0, &bytes) != VK_SUCCESS) {
            bytes = nullptr;
        }
        return buffer;
    }

    PFN_vkGetInstanceProcAddr m_gipa = nullptr;
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    VkQueue m_queue = VK_NULL_HANDLE;
    VkCommandPool m_pool = VK_NULL_HANDLE;
};

// Lavapipe's answer for one case, as the child process sends it.
struct Answer {
    enum : uint32_t { NOT_OFFERED, BYTES, FAILED } kind = NOT_OFFERED;
    std::vector<uint8_t> bytes;
    std::string why;
};

bool WriteAll(int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A child forked from this many-threaded process can stop for good on a
// lock another thread held at the fork (the loader's, the allocator's):
// each read waits a bounded time, and the caller kills a child that did not
// answer and forks again.
constexpr int kChildAnswerMs = 60 * 1000;

bool ReadAll(int fd, void* data, size_t size)
{
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, kChildAnswerMs) != 1) {
            return false;
        }
        const ssize_t n = read(fd, p, size);
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The cases on lavapipe, in a child process whose loader sees lavapipe's
// manifest alone; one answer per case, or none when lavapipe is missing.
std::vector<Answer> OnLavapipeOnce(PFN_vkGetInstanceProcAddr gipa, const std::vector<Case>& cases, std::string& why)
{
    if (access(kLavapipeManifest, R_OK) != 0) {
        why = std::string("lavapipe is not installed (") + kLavapipeManifest + ")";
        return {};
    }
    int fds[2];
    if (pipe(fds) != 0) {
        why = "no pipe";
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        setenv("VK_DRIVER_FILES", kLavapipeManifest, 1);
        setenv("VK_ICD_FILENAMES", kLavapipeManifest, 1);
        Side side;
        std::string reason;
        const bool open = side.Open(gipa, reason);
        for (const Case& c : cases) {
            uint32_t mips = 0;
            uint32_t layers = 0;
            Answer a;
            if (open && side.Offers(c.format, c.tiling, mips, layers) && mips >= c.mips && layers >= c.layers) {
                a.bytes = side.Run(c, a.why);
                a.kind = a.bytes.empty() ? Answer::FAILED : Answer::BYTES;
            }
            const uint64_t size = a.kind == Answer::BYTES ? a.bytes.size() : a.why.size();
            if (!WriteAll(fds[1], &a.kind, sizeof a.kind) || !WriteAll(fds[1], &size, sizeof size) ||
                !WriteAll(fds[1], a.kind == Answer::BYTES ? static_cast<const void*>(a.bytes.data()) : a.why.data(),
                          size)) {
                _exit(2);
            }
        }
        side.Close();
        _exit(open ? 0 : 3);
    }
    close(fds[1]);
    std::vector<Answer> answers(cases.size());
    bool complete = child > 0;
    for (size_t i = 0; complete && i < cases.size(); ++i) {
        uint64_t size = 0;
        complete = ReadAll(fds[0], &answers[i].kind, sizeof answers[i].kind) && ReadAll(fds[0], &size, sizeof size);
        std::vector<uint8_t> data(complete ? size : 0);
        complete = complete && ReadAll(fds[0], data.data(), data.size());
        if (answers[i].kind == Answer::BYTES) {
            answers[i].bytes = std::move(data);
        } else {
            answers[i].why.assign(data.begin(), data.end());
        }
    }
    close(fds[0]);
    int status = 0;
    if (child > 0) {
        if (!complete) {
            kill(child, SIGKILL);
        }
        waitpid(child, &status, 0);
    }
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "the lavapipe process ended with status " + std::to_string(status);
        return {};
    }
    return answers;
}

// The draws on lavapipe, forked again when a child stopped before it
// answered (see ReadAll).
std::vector<Answer> OnLavapipe(PFN_vkGetInstanceProcAddr gipa, const std::vector<Case>& cases, std::string& why)
{
    std::vector<Answer> answers;
    for (int attempt = 0; attempt < 3; ++attempt) {
        why.clear();
        answers = OnLavapipeOnce(gipa, cases, why);
        if (why != "the lavapipe process ended with status 9") {
            break;
        }
    }
    return answers;
}

std::string NameOf(const Case& c)
{
    return "format " + std::to_string(c.format) + (c.tiling == VK_IMAGE_TILING_LINEAR ? " linear" : " optimal") +
           ", " + std::to_string(c.mips) + " levels, " + std::to_string(c.layers) + " layers" +
           (PlanarOf(c.format) != nullptr ? ", plane " + std::to_string(c.plane) : std::string());
}

class CpuRouteThroughLoader : public TestSupport::VulkanLoaderTest {
protected:
    void TearDown() override { g_cpuRoute.store(false, std::memory_order_release); }
};

TEST_F(CpuRouteThroughLoader, EveryTransferFormatComesBackByteForByteAndMatchesLavapipe)
{
    Side ours;
    std::string why;
    ASSERT_TRUE(ours.Open(s_gipa, why)) << why;
    std::vector<Case> cases;
    for (const VkFormat format : CandidateFormats()) {
        const Planar* planar = PlanarOf(format);
        if (planar == nullptr && BlockOf(format).bytes == 0) {
            continue;  // depth and stencil: the CPU route leaves them to the GPU
        }
        for (VkImageTiling tiling : {VK_IMAGE_TILING_LINEAR, VK_IMAGE_TILING_OPTIMAL}) {
            Case c{format, tiling, 0, 0};
            if (ours.Offers(format, tiling, c.mips, c.layers)) {
                for (c.plane = 0; c.plane < (planar != nullptr ? planar->planes : 1); ++c.plane) {
                    cases.push_back(c);
                }
            }
        }
    }
    ASSERT_FALSE(cases.empty());
    std::string noLavapipe;
    const std::vector<Answer> lavapipe = OnLavapipe(s_gipa, cases, noLavapipe);
    if (lavapipe.empty()) {
        std::printf("[ NOTE     ] no comparison with lavapipe: %s\n", noLavapipe.c_str());
    }

    g_cpuRoute.store(true, std::memory_order_release);
    size_t compared = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(NameOf(c));
        std::string failed;
        const std::vector<uint8_t> got = ours.Run(c, failed);
        ASSERT_FALSE(got.empty()) << failed;
        const std::vector<uint8_t> expected = Expected(c, RegionsOf(c));
        size_t first = 0;
        while (first < got.size() && got[first] == expected[first]) {
            ++first;
        }
        EXPECT_EQ(first, got.size()) << "first wrong byte";
        if (!lavapipe.empty()) {
            const Answer& a = lavapipe[i];
            EXPECT_NE(a.kind, Answer::FAILED) << "lavapipe: " << a.why;
            if (a.kind == Answer::BYTES) {
                EXPECT_EQ(a.bytes, got) << "lavapipe's bytes differ";
                ++compared;
            }
        }
    }
    g_cpuRoute.store(false, std::memory_order_release);
    ours.Close();
    std::printf("[ NOTE     ] %zu format and tiling cases, %zu compared with lavapipe\n", cases.size(), compared);
}

}  // namespace cpu_route_loader_test
