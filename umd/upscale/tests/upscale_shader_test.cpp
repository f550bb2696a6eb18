// The upscaler's shaders run on Mesa's lavapipe (the system loader with
// lavapipe as its only driver) and compared pixel for pixel with a CPU
// reference of the same steps: a flat source gives its own colour, an edge
// gives the edge-adaptive colour clamped to its four centre texels, and
// sharpening moves luma only.  Lavapipe runs in a child process: its
// threads and caches outlive what this binary's leak check can tell apart.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/upscale/upscale_shaders.h"

namespace UpscaleShaderTests {

// Open puts this path into the loader's environment variables. On a machine without the file the
// instance cannot be made, and the test ends as skipped rather than failed.
constexpr char kLavapipeManifest[] = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
// Run uploads kSrc * kSrc texels whatever Image::size says, so each source must be exactly 8 by 8.
// The 16 by 16 target gives two pixels per texel when the region is the whole source.
constexpr uint32_t kSrc = 8;
constexpr uint32_t kDst = 16;
// Sixteen bytes a texel, which the buffer sizes and copy strides in Run rely on. Float storage
// also keeps rounding out of the comparison: one step of an 8-bit format is about 0.0039, coarser
// than the test's 2e-3 tolerance.
constexpr VkFormat kFloat4 = VK_FORMAT_R32G32B32A32_SFLOAT;

using Vec3 = std::array<float, 3>;

// ---- the CPU reference ---------------------------------------------------------------

struct Image {
    uint32_t size;
    std::vector<Vec3> texels;
    // Coordinates outside the image are pulled to the nearest edge texel, matching the
    // clamp-to-edge sampler in Run: for size 8, x = -1 reads column 0 and x = 8 reads column 7.
    // The size must not be 0, since the upper bound would then fall below the lower one.
    Vec3 At(int x, int y) const
    {
        x = std::clamp(x, 0, static_cast<int>(size) - 1);
        y = std::clamp(y, 0, static_cast<int>(size) - 1);
        return texels[static_cast<size_t>(y) * size + static_cast<size_t>(x)];
    }
};

// The weights add up to 2, not 1, so white has a luma of 2.0. The sharpening step in Reference
// builds its y with the same weights.
float Luma(const Vec3& c)
{
    return 0.5F * c[0] + c[1] + 0.5F * c[2];
}

// Texel centres lie at half coordinates, hence the 0.5 taken off. With size 8 and u = 1/32, px is
// -0.25, x is -1 and fx is 0.75; both columns then clamp to column 0. The floor matters here,
// because a plain cast would round -0.25 to 0 and leave a negative fraction.
Vec3 Bilinear(const Image& image, float u, float v)
{
    const float px = u * image.size - 0.5F;
    const float py = v * image.size - 0.5F;
    const int x = static_cast<int>(std::floor(px));
    const int y = static_cast<int>(std::floor(py));
    const float fx = px - x;
    const float fy = py - y;
    Vec3 out{};
    for (int c = 0; c < 3; ++c) {
        out[c] = (image.At(x, y)[c] * (1 - fx) + image.At(x + 1, y)[c] * fx) * (1 - fy) +
                 (image.At(x, y + 1)[c] * (1 - fx) + image.At(x + 1, y + 1)[c] * fx) * fy;
    }
    return out;
}

// In a neighbourhood without any difference both arguments are 0. Returning 0 there keeps a NaN
// out of the edge strength.
float Ratio(float n, float d)
{
    return d > 0.0F ? n / d : 0.0F;
}

// Computes one target pixel on the CPU: map the target coordinate into the region, return a
// bilinear sample if the area is flat, otherwise estimate an edge direction, filter twelve texels
// with a kernel shaped to it, clamp, and optionally sharpen. tu and tv run from 0 to 1 over the
// target, and region is x, y, width, height in source texels.
Vec3 Reference(const Image& image, const int (&region)[4], bool sharpOn, float sharpness, float tu, float tv)
{
    const float s = static_cast<float>(image.size);
    const float r = 1.0F / s;
    // With region {2, 1, 4, 5} and the first pixel, tu is 0.03125, so u = 0.03125 * 0.5 + 0.25 =
    // 0.265625. That makes px 1.625, fx0 1 and fx 0.625. The taps around it may lie outside the
    // region, because clamping happens at the edges of the image, not of the region.
    const float u = tu * (region[2] * r) + region[0] * r;
    const float v = tv * (region[3] * r) + region[1] * r;
    const float px = u * s - 0.5F;
    const float py = v * s - 0.5F;
    const int fx0 = static_cast<int>(std::floor(px));
    const int fy0 = static_cast<int>(std::floor(py));
    const float fx = px - fx0;
    const float fy = py - fy0;
    const auto tap = [&](int dx, int dy) { return image.At(fx0 + dx, fy0 + dy); };
    // The flat-area test over the four centre texels.
    const auto spread = [](const Vec3& c) { return c[0] + 2.0F * c[1] + c[2]; };
    const float cx = spread(tap(0, 1));
    const float cy = spread(tap(1, 1));
    const float cz = spread(tap(1, 0));
    const float cw = spread(tap(0, 0));
    // The two differences run along the diagonals of the 2 by 2 centre block. The weights are
    // twice those of Luma, so 0.06 here is 0.03 in luma. Returning at this point also skips
    // sharpening, which is why sharpOn has no effect on a flat source.
    if (std::max(std::fabs(cx - cz), std::fabs(cy - cw)) < 0.06F) {
        return Bilinear(image, u, v);
    }
    struct Tap {
        int dx, dy;
    };
    // A 4 by 4 block around the sample without its corners. The order is free for the weighted sum
    // but not for the sharpening step, which picks the weights of the four centre texels out of w
    // by index.
    const Tap taps[12] = {{0, -1}, {1, -1}, {-1, 1}, {0, 1}, {0, 0}, {-1, 0},
                          {1, 1},  {2, 1},  {2, 0},  {1, 0}, {1, 2}, {0, 2}};
    const auto L = [&](int dx, int dy) { return Luma(tap(dx, dy)); };
    float dirX = 0.0F;
    float dirY = 0.0F;
    float len = 0.0F;
    // Adds one centre texel's share to the gradient and to the edge strength, from the cross of
    // five lumas around it. The caller passes bilinear weights that sum to 1, so the result
    // changes smoothly as the sample moves between texels.
    const auto add = [&](int cxo, int cyo, float w) {
        const float a = L(cxo, cyo - 1);
        const float b = L(cxo - 1, cyo);
        const float c = L(cxo, cyo);
        const float d = L(cxo + 1, cyo);
        const float e = L(cxo, cyo + 1);
        const float dx = d - b;
        dirX += dx * w;
        // The ratio tells an edge from a thin line. Lumas 0.2, 0.2, 1.0 give 0.8 / 0.8 = 1, a full
        // edge; 0.2, 1.0, 0.2 give 0 / 0.8 = 0. An even ramp would give 2 and is cut to 1.
        const float lx = std::clamp(Ratio(std::fabs(dx), std::max(std::fabs(d - c), std::fabs(c - b))), 0.0F, 1.0F);
        len += lx * lx * w;
        const float dy = e - a;
        dirY += dy * w;
        const float ly = std::clamp(Ratio(std::fabs(dy), std::max(std::fabs(e - c), std::fabs(c - a))), 0.0F, 1.0F);
        len += ly * ly * w;
    };
    // One call for each texel of the centre block, weighted by its closeness to the sample. As x
    // and y can each add up to 1, len ends between 0 and 2.
    add(0, 0, (1 - fx) * (1 - fy));
    add(1, 0, fx * (1 - fy));
    add(0, 1, (1 - fx) * fy);
    add(1, 1, fx * fy);
    const float d2 = dirX * dirX + dirY * dirY;
    float scale = 1.0F;
    // A gradient shorter than about 0.0055 has no usable direction, so the x axis stands in for
    // it. Without this branch a zero gradient would be multiplied by an infinite scale and turn
    // into NaN. It also keeps the divisor of stretch away from 0.
    if (d2 < 1.0F / 32768.0F) {
        dirX = 1.0F;
    } else {
        scale = 1.0F / std::sqrt(d2);
    }
    dirX *= scale;
    dirY *= scale;
    // Brings the strength from 0..2 to 0..1 and then squares it, so that weak edges shape the
    // kernel less: a sum of 1 becomes 0.5 and then 0.25.
    len = 0.5F * len;
    len *= len;
    // For a unit direction this is 1 over its larger component: 1 along an axis and about 1.414 on
    // a diagonal. It makes up for diagonal neighbours lying farther apart.
    const float stretch = (dirX * dirX + dirY * dirY) / std::max(std::fabs(dirX), std::fabs(dirY));
    // The two factors scale distances across and along the edge. At full strength the distance
    // along the edge is halved, so texels farther along it still count, while the distance across
    // it grows by up to stretch. At strength 0 both are 1 and the kernel is round.
    const float len2x = 1.0F + (stretch - 1.0F) * len;
    const float len2y = 1.0F - 0.5F * len;
    // Goes from 0.71 on no edge to 0.21 on a full one, which moves the cut-off clp from about 1.41
    // to about 4.76 in squared distance and so widens the kernel.
    const float lob = 0.71F - 0.5F * len;
    const float clp = 1.0F / lob;
    Vec3 sum{};
    float weights = 0.0F;
    float w[12];
    for (int i = 0; i < 12; ++i) {
        const float ox = taps[i].dx - fx;
        const float oy = taps[i].dy - fy;
        // Rotates the tap's offset so that vx lies along the gradient and vy along the edge, then
        // applies the stretch to each.
        const float vx = (ox * dirX + oy * dirY) * len2x;
        const float vy = (-ox * dirY + oy * dirX) * len2y;
        // At d = clp the factor lob * d - 1 is 0, so each tap at or beyond the cut-off weighs
        // nothing. Without the minimum the squared window would rise again past that point and let
        // far texels back in.
        const float d = std::min(vx * vx + vy * vy, clp);
        // Together with the next two lines this is a windowed kernel in squared distance, free of
        // square roots and sines. At d = 0 the weight is 1. At d = 1 the base term is 1.5625 *
        // 0.36 - 0.5625 = 0, and past that it is negative, as long as the window has not yet
        // closed.
        const float wb = (0.4F * d - 1.0F) * (0.4F * d - 1.0F);
        const float wa = (lob * d - 1.0F) * (lob * d - 1.0F);
        w[i] = (1.5625F * wb - 0.5625F) * wa;
        const Vec3 c = tap(taps[i].dx, taps[i].dy);
        for (int k = 0; k < 3; ++k) {
            sum[k] += c[k] * w[i];
        }
        weights += w[i];
    }
    Vec3 color{};
    for (int k = 0; k < 3; ++k) {
        // The negative weights can push the filtered colour beyond its surroundings and show as a
        // halo next to an edge. Bounding each channel by the four centre texels removes that
        // overshoot.
        const float lo = std::min({tap(0, 0)[k], tap(1, 0)[k], tap(0, 1)[k], tap(1, 1)[k]});
        const float hi = std::max({tap(0, 0)[k], tap(1, 0)[k], tap(0, 1)[k], tap(1, 1)[k]});
        color[k] = std::clamp(sum[k] / weights, lo, hi);
    }
    if (sharpOn) {
        // The sum of the four neighbours minus four times the centre: 0 on flat or evenly sloping
        // luma, negative on a texel brighter than its surroundings. Its neighbours for the four
        // centre texels all belong to the twelve taps.
        const auto lap = [&](int x, int y) { return L(x, y - 1) + L(x - 1, y) + L(x + 1, y) + L(x, y + 1) - 4 * L(x, y); };
        // Taps f (0, 0), g (1, 0), j (0, 1), k (1, 1) are entries 4, 9, 3, 6.
        const float sharp = w[4] * lap(0, 0) + w[9] * lap(1, 0) + w[3] * lap(0, 1) + w[6] * lap(1, 1);
        // Splits the colour into y and two differences so that sharpening can change y alone. The
        // colour 0.3, 0.6, 0.9 gives y = 1.2, uu = 0 and vv = -0.6, and the last line turns these
        // back into the same three values when y is unchanged.
        float y = color[1] + 0.5F * (color[0] + color[2]);
        const float uu = color[1] - 0.5F * (color[0] + color[2]);
        const float vv = color[0] - color[2];
        // A bright detail has a negative sharp value, so subtracting it raises y further. This
        // runs after the clamp, so a sharpened colour may leave the range of the centre texels. A
        // change in y adds half of itself to each channel.
        y -= 0.5F * sharpness * sharp;
        color = {0.5F * ((y - uu) + vv), 0.5F * (y + uu), 0.5F * ((y - uu) - vv)};
    }
    return color;
}

// ---- lavapipe -------------------------------------------------------------------------

#define UPSCALE_VK_FUNCTIONS(X)                                                                                    \
    X(vkEnumeratePhysicalDevices) X(vkGetPhysicalDeviceMemoryProperties) X(vkCreateDevice) X(vkDestroyDevice)      \
    X(vkGetDeviceQueue) X(vkCreateImage) X(vkDestroyImage) X(vkGetImageMemoryRequirements) X(vkAllocateMemory)      \
    X(vkFreeMemory) X(vkBindImageMemory) X(vkCreateBuffer) X(vkDestroyBuffer) X(vkGetBufferMemoryRequirements)     \
    X(vkBindBufferMemory) X(vkMapMemory) X(vkUnmapMemory) X(vkCreateImageView) X(vkDestroyImageView)                \
    X(vkCreateSampler) X(vkDestroySampler) X(vkCreateShaderModule) X(vkDestroyShaderModule)                         \
    X(vkCreateDescriptorSetLayout) X(vkDestroyDescriptorSetLayout) X(vkCreatePipelineLayout)                        \
    X(vkDestroyPipelineLayout) X(vkCreateDescriptorPool) X(vkDestroyDescriptorPool) X(vkAllocateDescriptorSets)     \
    X(vkUpdateDescriptorSets) X(vkCreateRenderPass) X(vkDestroyRenderPass) X(vkCreateFramebuffer)                   \
    X(vkDestroyFramebuffer) X(vkCreateGraphicsPipelines) X(vkDestroyPipeline) X(vkCreateCommandPool)                \
    X(vkDestroyCommandPool) X(vkAllocateCommandBuffers) X(vkBeginCommandBuffer) X(vkEndCommandBuffer)               \
    X(vkCmdPipelineBarrier) X(vkCmdCopyBufferToImage) X(vkCmdCopyImageToBuffer) X(vkCmdBeginRenderPass)             \
    X(vkCmdEndRenderPass) X(vkCmdSetViewport) X(vkCmdSetScissor) X(vkCmdBindDescriptorSets) X(vkCmdBindPipeline)    \
    X(vkCmdPushConstants) X(vkCmdDraw) X(vkQueueSubmit) X(vkQueueWaitIdle)

// Open, Run and Close are called in the child that RunInChild forks, so the Vulkan handles get
// their values there and stay null in the parent. Open must return 0 before Run is called, while
// Close also copes with an Open that stopped early.
class UpscaleShaderTest : public testing::Test {
protected:
    // 0, or why lavapipe cannot be used (SKIP_EXIT).
    int Open()
    {
        // The second variable is the older name of the first, so loaders of either age pick the
        // same driver. Both replace values set by the user and must be in place before the
        // instance is created, when the loader looks for drivers. As this runs in the child, the
        // parent's environment is unchanged.
        setenv("VK_DRIVER_FILES", kLavapipeManifest, 1);
        setenv("VK_ICD_FILENAMES", kLavapipeManifest, 1);
        m_loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
        if (m_loader == nullptr) {
            return SKIP_EXIT;
        }
        auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(m_loader, "vkGetInstanceProcAddr"));
        if (gipa == nullptr) {
            return SKIP_EXIT;
        }
        // vkCreateInstance can be looked up without an instance. The commands in the list need
        // m_instance, so they are loaded after it exists.
        auto createInstance = reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"));
        m_destroyInstance = nullptr;
        const VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "upscale", 1, nullptr, 0,
                                    VK_API_VERSION_1_1};
        const VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 0,
                                        nullptr};
        if (createInstance == nullptr || createInstance(&info, nullptr, &m_instance) != VK_SUCCESS) {
            return SKIP_EXIT;
        }
        m_destroyInstance = reinterpret_cast<PFN_vkDestroyInstance>(gipa(m_instance, "vkDestroyInstance"));
#define UPSCALE_LOAD(name) name = reinterpret_cast<PFN_##name>(gipa(m_instance, #name));
        // The same list declares the members and fills them, so a command added to
        // UPSCALE_VK_FUNCTIONS is ready for use in the fixture. Inside the class these members
        // hide the header's functions of the same names, and calls go to the loader opened above.
        UPSCALE_VK_FUNCTIONS(UPSCALE_LOAD)
#undef UPSCALE_LOAD
        uint32_t count = 1;
        // With count set to 1 the call returns the first device. If there are more it reports
        // VK_INCOMPLETE, a positive value, so the check looks for negative results instead of
        // comparing with VK_SUCCESS.
        if (vkEnumeratePhysicalDevices(m_instance, &count, &m_gpu) < 0 || count == 0) {
            return SKIP_EXIT;
        }
        const float priority = 1.0F;
        // One queue from family 0. The command pool in Run names the same family, and the two must
        // stay equal for the submit to be valid.
        const VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &priority};
        const VkDeviceCreateInfo device{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &queue, 0, nullptr, 0,
                                        nullptr, nullptr};
        if (vkCreateDevice(m_gpu, &device, nullptr, &m_device) != VK_SUCCESS) {
            // By now a driver has been found, so a device that cannot be made counts as a failure
            // of the test and not as a reason to skip it.
            return FAIL_EXIT;
        }
        vkGetDeviceQueue(m_device, 0, 0, &m_queue);
        return 0;
    }

    void Close()
    {
        // The device goes before the instance it came from. Both checks matter because Open may
        // return before either object, or just the device, was made.
        if (m_device != VK_NULL_HANDLE) {
            vkDestroyDevice(m_device, nullptr);
        }
        if (m_destroyInstance != nullptr) {
            m_destroyInstance(m_instance, nullptr);
        }
    }

    // Finds the first memory type that the resource allows in bits and that has each of the wanted
    // flags. With bits 0b110 and flags 0 the answer is 1, since type 0 is not allowed and no
    // property is demanded.
    uint32_t MemoryType(uint32_t bits, VkMemoryPropertyFlags flags)
    {
        VkPhysicalDeviceMemoryProperties props{};
        vkGetPhysicalDeviceMemoryProperties(m_gpu, &props);
        for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
            if ((bits & (1U << i)) != 0 && (props.memoryTypes[i].propertyFlags & flags) == flags) {
                return i;
            }
        }
        return 0;
    }

    // Gives the image an allocation of its own. The size comes from the driver's requirements, as
    // an optimally tiled image may need more than its texels add up to. The caller owns the
    // returned memory and has to free it.
    VkDeviceMemory Bind(VkImage image)
    {
        VkMemoryRequirements needs{};
        vkGetImageMemoryRequirements(m_device, image, &needs);
        const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size,
                                         MemoryType(needs.memoryTypeBits, 0)};
        VkDeviceMemory memory = VK_NULL_HANDLE;
        EXPECT_EQ(vkAllocateMemory(m_device, &alloc, nullptr, &memory), VK_SUCCESS);
        EXPECT_EQ(vkBindImageMemory(m_device, image, memory, 0), VK_SUCCESS);
        return memory;
    }

    // The caller owns both the returned buffer and the memory handed back by reference.
    // Host-coherent memory lets Run write and read through a mapping without explicit flushes or
    // invalidations.
    VkBuffer HostBuffer(VkDeviceSize size, VkBufferUsageFlags usage, VkDeviceMemory& memory)
    {
        const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size, usage,
                                      VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
        VkBuffer buffer = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateBuffer(m_device, &info, nullptr, &buffer), VK_SUCCESS);
        VkMemoryRequirements needs{};
        vkGetBufferMemoryRequirements(m_device, buffer, &needs);
        const VkMemoryAllocateInfo alloc{
            VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size,
            MemoryType(needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)};
        EXPECT_EQ(vkAllocateMemory(m_device, &alloc, nullptr, &memory), VK_SUCCESS);
        EXPECT_EQ(vkBindBufferMemory(m_device, buffer, memory, 0), VK_SUCCESS);
        return buffer;
    }

    // The masks cover every stage and access, so one helper serves each layout change Run asks
    // for, at a cost in speed that does not matter here. Passing VK_IMAGE_LAYOUT_UNDEFINED as from
    // lets the driver drop the image's contents.
    void Barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to)
    {
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        barrier.oldLayout = from;
        barrier.newLayout = to;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &barrier);
    }

    // The upscaler's pass on lavapipe, with the upscaler's shaders and
    // pipeline state: the destination's RGB, row by row.
    std::vector<Vec3> Run(const Image& source, const int (&region)[4], bool sharpOn, float sharpness);

    struct Case {
        const char* name;
        Image source;
        int region[4];
        bool sharpOn;
        float sharpness;
    };
    // These pass through the child's exit status, which keeps just eight bits, so they have to
    // stay below 256, differ from each other and not be 0.
    static constexpr int SKIP_EXIT = 77;
    static constexpr int FAIL_EXIT = 1;
    // Every case's pass, run by a child process: its exit status (0, or
    // SKIP_EXIT or FAIL_EXIT) and, on 0, the pixels of each case.
    int RunInChild(const std::vector<Case>& cases, std::vector<std::vector<Vec3>>& out);

    void* m_loader = nullptr;
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    VkQueue m_queue = VK_NULL_HANDLE;
    PFN_vkDestroyInstance m_destroyInstance = nullptr;
#define UPSCALE_MEMBER(name) PFN_##name name = nullptr;
    UPSCALE_VK_FUNCTIONS(UPSCALE_MEMBER)
#undef UPSCALE_MEMBER
};

// Builds each object it needs, draws once, reads the result back and destroys them all, so cases
// share just the device and queue. Checks use EXPECT because the ASSERT macros need a void
// function; a failed one does not stop the run, and RunInChild asks HasFailure afterwards.
std::vector<Vec3> UpscaleShaderTest::Run(const Image& source, const int (&region)[4], bool sharpOn, float sharpness)
{
    VkImageCreateInfo imageInfo{};
    imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    imageInfo.imageType = VK_IMAGE_TYPE_2D;
    imageInfo.format = kFloat4;
    imageInfo.extent = {kSrc, kSrc, 1};
    imageInfo.mipLevels = 1;
    imageInfo.arrayLayers = 1;
    imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
    imageInfo.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImage src = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateImage(m_device, &imageInfo, nullptr, &src), VK_SUCCESS);
    const VkDeviceMemory srcMemory = Bind(src);
    // The structure is reused for the target: the format and the rest stay as they were, and just
    // size and usage change.
    imageInfo.extent = {kDst, kDst, 1};
    imageInfo.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VkImage dst = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateImage(m_device, &imageInfo, nullptr, &dst), VK_SUCCESS);
    const VkDeviceMemory dstMemory = Bind(dst);

    VkDeviceMemory uploadMemory = VK_NULL_HANDLE;
    VkDeviceMemory readMemory = VK_NULL_HANDLE;
    VkDeviceMemory uniformMemory = VK_NULL_HANDLE;
    // Each texel is four floats, so the upload takes 8 * 8 * 16 = 1024 bytes and the readback 16 *
    // 16 * 16 = 4096.
    const VkBuffer upload = HostBuffer(kSrc * kSrc * 16, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, uploadMemory);
    const VkBuffer readback = HostBuffer(kDst * kDst * 16, VK_BUFFER_USAGE_TRANSFER_DST_BIT, readMemory);
    const VkBuffer uniform = HostBuffer(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, uniformMemory);
    void* mapped = nullptr;
    EXPECT_EQ(vkMapMemory(m_device, uploadMemory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
    for (uint32_t i = 0; i < kSrc * kSrc; ++i) {
        // The source has three channels but the image format has four, so each texel is widened
        // with an alpha of 1 before it is copied.
        const float texel[4] = {source.texels[i][0], source.texels[i][1], source.texels[i][2], 1.0F};
        memcpy(static_cast<uint8_t*>(mapped) + i * 16, texel, 16);
    }
    vkUnmapMemory(m_device, uploadMemory);
    EXPECT_EQ(vkMapMemory(m_device, uniformMemory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
    // The sharpness sits in the first four bytes of the uniform buffer, the same four bytes that
    // the descriptor exposes further down.
    memcpy(mapped, &sharpness, sizeof(float));
    vkUnmapMemory(m_device, uniformMemory);

    VkImageViewCreateInfo viewInfo{};
    viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    viewInfo.image = src;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = kFloat4;
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView srcView = VK_NULL_HANDLE;
    VkImageView dstView = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateImageView(m_device, &viewInfo, nullptr, &srcView), VK_SUCCESS);
    viewInfo.image = dst;
    EXPECT_EQ(vkCreateImageView(m_device, &viewInfo, nullptr, &dstView), VK_SUCCESS);

    // The upscaler's sampler, layouts, pass and pipeline.
    VkSamplerCreateInfo samplerInfo{};
    samplerInfo.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // Linear filtering and edge clamping have to agree with Bilinear and Image::At, or pixels at
    // the border and in flat areas would differ from the reference.
    samplerInfo.magFilter = samplerInfo.minFilter = VK_FILTER_LINEAR;
    samplerInfo.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    samplerInfo.addressModeU = samplerInfo.addressModeV = samplerInfo.addressModeW =
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    samplerInfo.maxAnisotropy = 1.0F;
    samplerInfo.compareOp = VK_COMPARE_OP_ALWAYS;
    samplerInfo.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    VkSampler sampler = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateSampler(m_device, &samplerInfo, nullptr, &sampler), VK_SUCCESS);
    // Binding 0 is the sharpness and binding 1 the source image with its sampler. The pool sizes
    // and the descriptor writes below repeat these numbers and types and must change along with
    // them.
    const VkDescriptorSetLayoutBinding bindings[2] = {
        {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
    const VkDescriptorSetLayoutCreateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 2,
                                                  bindings};
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateDescriptorSetLayout(m_device, &setInfo, nullptr, &setLayout), VK_SUCCESS);
    // Four 32-bit region values and one 32-bit flag make 20 bytes, the size of ContantsInfo. The
    // push command below has to stay within this range and stage.
    const VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 20};
    const VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1,
                                                &setLayout, 1, &range};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreatePipelineLayout(m_device, &layoutInfo, nullptr, &layout), VK_SUCCESS);
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                           {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1}};
    const VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1, 2, sizes};
    VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateDescriptorPool(m_device, &poolInfo, nullptr, &descriptorPool), VK_SUCCESS);
    const VkDescriptorSetAllocateInfo setAlloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr,
                                               descriptorPool, 1, &setLayout};
    VkDescriptorSet set = VK_NULL_HANDLE;
    EXPECT_EQ(vkAllocateDescriptorSets(m_device, &setAlloc, &set), VK_SUCCESS);
    const VkDescriptorBufferInfo bufferWrite{uniform, 0, 4};
    // Names the layout the source will have at draw time, not the one it has now. The second
    // barrier in the command buffer puts it there.
    const VkDescriptorImageInfo imageWrite{sampler, srcView, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet writes[2] = {};
    writes[0] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 0, 0, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
                 nullptr, &bufferWrite, nullptr};
    writes[1] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 1, 0, 1,
                 VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &imageWrite, nullptr, nullptr};
    vkUpdateDescriptorSets(m_device, 2, writes, 0, nullptr);

    VkAttachmentDescription attachment{};
    attachment.format = kFloat4;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The render pass leaves the target in this layout when it ends, which is the one the copy to
    // the readback buffer names, so no separate barrier changes it.
    attachment.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    const VkAttachmentReference target{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &target;
    const VkRenderPassCreateInfo passInfo{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 1, &attachment, 1,
                                          &subpass, 0, nullptr};
    VkRenderPass pass = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateRenderPass(m_device, &passInfo, nullptr, &pass), VK_SUCCESS);
    const VkFramebufferCreateInfo fbInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, pass, 1, &dstView,
                                         kDst, kDst, 1};
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateFramebuffer(m_device, &fbInfo, nullptr, &framebuffer), VK_SUCCESS);

    VkShaderModule modules[2] = {};
    const VkShaderModuleCreateInfo vertex{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                          Nimbrel::UpScale::kSpatialUpscaleVertexCodeBytes,
                                          Nimbrel::UpScale::kSpatialUpscaleVertexCode};
    const VkShaderModuleCreateInfo fragment{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                            Nimbrel::UpScale::kSpatialUpscaleFragmentCodeBytes,
                                            Nimbrel::UpScale::kSpatialUpscaleFragmentCode};
    EXPECT_EQ(vkCreateShaderModule(m_device, &vertex, nullptr, &modules[0]), VK_SUCCESS);
    EXPECT_EQ(vkCreateShaderModule(m_device, &fragment, nullptr, &modules[1]), VK_SUCCESS);
    VkPipelineShaderStageCreateInfo stages[2] = {};
    stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT,
                 modules[0], "main", nullptr};
    stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
                 modules[1], "main", nullptr};
    VkPipelineVertexInputStateCreateInfo vertexInput{};
    // With no bindings or attributes, the vertex shader has no buffer to read and must derive its
    // three positions by itself.
    vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewportState{};
    viewportState.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    viewportState.viewportCount = viewportState.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Front faces, here the counter-clockwise ones, are dropped, so the shader's triangle has to
    // wind clockwise on the target. With the other winding nothing would be drawn and the target
    // would keep its clear colour.
    raster.cullMode = VK_CULL_MODE_FRONT_BIT;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0F;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blendAttachment{};
    // A mask left at 0 would discard the output. Blending stays off through the zeroed structure,
    // so the shader's value is stored as it is.
    blendAttachment.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo blend{};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = 1;
    blend.pAttachments = &blendAttachment;
    // Both are left out of the viewport state, which gives just their count, and must therefore be
    // set in the command buffer before the draw.
    const VkDynamicState dynamics[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    const VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0,
                                                   2, dynamics};
    VkGraphicsPipelineCreateInfo pipelineInfo{};
    pipelineInfo.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    pipelineInfo.stageCount = 2;
    pipelineInfo.pStages = stages;
    pipelineInfo.pVertexInputState = &vertexInput;
    pipelineInfo.pInputAssemblyState = &assembly;
    pipelineInfo.pViewportState = &viewportState;
    pipelineInfo.pRasterizationState = &raster;
    pipelineInfo.pMultisampleState = &multisample;
    pipelineInfo.pColorBlendState = &blend;
    pipelineInfo.pDynamicState = &dynamic;
    pipelineInfo.layout = layout;
    pipelineInfo.renderPass = pass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateGraphicsPipelines(m_device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &pipeline), VK_SUCCESS);

    const VkCommandPoolCreateInfo cmdPoolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    VkCommandPool cmdPool = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateCommandPool(m_device, &cmdPoolInfo, nullptr, &cmdPool), VK_SUCCESS);
    const VkCommandBufferAllocateInfo cbInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, cmdPool,
                                             VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb = VK_NULL_HANDLE;
    EXPECT_EQ(vkAllocateCommandBuffers(m_device, &cbInfo, &cb), VK_SUCCESS);
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
    EXPECT_EQ(vkBeginCommandBuffer(cb, &begin), VK_SUCCESS);
    Barrier(cb, src, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // The zero row length and image height mean tightly packed rows, which fits the way the texels
    // were copied into the buffer.
    const VkBufferImageCopy whole{0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {kSrc, kSrc, 1}};
    vkCmdCopyBufferToImage(cb, upload, src, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &whole);
    Barrier(cb, src, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    VkClearValue clear{};
    // White occurs in neither source, so a pixel the triangle fails to cover stands out against
    // the reference.
    clear.color = {{1.0F, 1.0F, 1.0F, 1.0F}};
    const VkRenderPassBeginInfo passBegin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, pass, framebuffer,
                                          {{0, 0}, {kDst, kDst}}, 1, &clear};
    vkCmdBeginRenderPass(cb, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
    const VkViewport viewport{0.0F, 0.0F, static_cast<float>(kDst), static_cast<float>(kDst), 0.0F, 1.0F};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    const VkRect2D scissor{{0, 0}, {kDst, kDst}};
    vkCmdSetScissor(cb, 0, 1, &scissor);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // The same order as ContantsInfo: x, y, width, height, then the sharpening flag.
    const uint32_t constants[5] = {static_cast<uint32_t>(region[0]), static_cast<uint32_t>(region[1]),
                                   static_cast<uint32_t>(region[2]), static_cast<uint32_t>(region[3]),
                                   sharpOn ? 1U : 0U};
    vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 20, constants);
    vkCmdDraw(cb, 3, 1, 0, 0);
    vkCmdEndRenderPass(cb);
    const VkBufferImageCopy out{0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {kDst, kDst, 1}};
    vkCmdCopyImageToBuffer(cb, dst, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &out);
    EXPECT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
    EXPECT_EQ(vkQueueSubmit(m_queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    // Waiting here has two purposes: the readback must be complete before it is mapped, and no
    // object below may be destroyed while the queue still uses it.
    EXPECT_EQ(vkQueueWaitIdle(m_queue), VK_SUCCESS);

    std::vector<Vec3> result(kDst * kDst);
    EXPECT_EQ(vkMapMemory(m_device, readMemory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
    for (uint32_t i = 0; i < kDst * kDst; ++i) {
        float texel[4];
        memcpy(texel, static_cast<const uint8_t*>(mapped) + i * 16, 16);
        result[i] = {texel[0], texel[1], texel[2]};
    }
    vkUnmapMemory(m_device, readMemory);

    // Destroying the pool also frees the command buffer allocated from it; the descriptor pool
    // below does the same for its set.
    vkDestroyCommandPool(m_device, cmdPool, nullptr);
    vkDestroyPipeline(m_device, pipeline, nullptr);
    vkDestroyShaderModule(m_device, modules[0], nullptr);
    vkDestroyShaderModule(m_device, modules[1], nullptr);
    vkDestroyFramebuffer(m_device, framebuffer, nullptr);
    vkDestroyRenderPass(m_device, pass, nullptr);
    vkDestroyDescriptorPool(m_device, descriptorPool, nullptr);
    vkDestroyPipelineLayout(m_device, layout, nullptr);
    vkDestroyDescriptorSetLayout(m_device, setLayout, nullptr);
    vkDestroySampler(m_device, sampler, nullptr);
    vkDestroyImageView(m_device, srcView, nullptr);
    vkDestroyImageView(m_device, dstView, nullptr);
    for (VkBuffer b : {upload, readback, uniform}) {
        vkDestroyBuffer(m_device, b, nullptr);
    }
    for (VkDeviceMemory m : {uploadMemory, readMemory, uniformMemory, srcMemory, dstMemory}) {
        vkFreeMemory(m_device, m, nullptr);
    }
    vkDestroyImage(m_device, src, nullptr);
    vkDestroyImage(m_device, dst, nullptr);
    return result;
}

// The child sends raw pixels through a pipe, 16 * 16 * 12 = 3072 bytes per case in the order of
// cases. As the size is fixed, no header is needed. The pixels in out mean something just when the
// returned status is 0.
int UpscaleShaderTest::RunInChild(const std::vector<Case>& cases, std::vector<std::vector<Vec3>>& out)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return FAIL_EXIT;
    }
    const pid_t child = fork();
    if (child < 0) {
        return FAIL_EXIT;
    }
    if (child == 0) {
        close(fds[0]);
        int status = Open();
        // Stops at the first case that goes wrong. If Open did not return 0, nothing is drawn and
        // its status becomes the exit status.
        for (size_t i = 0; status == 0 && i < cases.size(); ++i) {
            const std::vector<Vec3> pixels = Run(cases[i].source, cases[i].region, cases[i].sharpOn,
                                                 cases[i].sharpness);
            const size_t bytes = pixels.size() * sizeof(Vec3);
            // A failed EXPECT inside Run is recorded in the child's copy of the test state, which
            // the parent cannot see, so it is turned into an exit status here. A short write
            // counts as a failure too, since it would shift the pixels that follow.
            if (HasFailure() || write(fds[1], pixels.data(), bytes) != static_cast<ssize_t>(bytes)) {
                status = FAIL_EXIT;
            }
        }
        Close();
        close(fds[1]);
        // Ends the child without returning into the test body, which would otherwise run a second
        // time, and without the exit handlers, among them the leak check.
        _exit(status);
    }
    // The parent has to close its copy of the write end. While it stays open, read would wait for
    // more data after the child is gone instead of reporting the end.
    close(fds[1]);
    out.assign(cases.size(), std::vector<Vec3>(kDst * kDst));
    for (std::vector<Vec3>& pixels : out) {
        uint8_t* at = reinterpret_cast<uint8_t*>(pixels.data());
        size_t left = pixels.size() * sizeof(Vec3);
        // A read from a pipe may return less than was asked for, so each case is gathered piece by
        // piece. If the child stops early, read returns 0 and the remaining pixels keep their
        // zeros.
        while (left > 0) {
            const ssize_t got = read(fds[0], at, left);
            if (got <= 0) {
                break;
            }
            at += got;
            left -= static_cast<size_t>(got);
        }
    }
    close(fds[0]);
    int status = 0;
    // Repeats the wait when a signal interrupts it. It comes after the reading on purpose: a child
    // blocked on a full pipe would never exit.
    while (waitpid(child, &status, 0) < 0) {
    }
    // A child killed by a signal, for instance by a crash in the driver, has no exit status and is
    // reported as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : FAIL_EXIT;
}

Image Uniform()
{
    // All lumas are equal, so Reference takes its flat path for every pixel and gives back this
    // colour.
    return {kSrc, std::vector<Vec3>(kSrc * kSrc, Vec3{0.3F, 0.6F, 0.9F})};
}

// A vertical edge, a horizontal ramp in green and a diagonal in blue.
Image Edges()
{
    Image image{kSrc, std::vector<Vec3>(kSrc * kSrc)};
    for (uint32_t y = 0; y < kSrc; ++y) {
        for (uint32_t x = 0; x < kSrc; ++x) {
            // Red steps between columns 3 and 4, green grows by 0.125 per row, and blue steps
            // where x + y reaches 8; texel (4, 4) is {0.9, 0.5, 0.7}. The mix gives the edge
            // estimate gradients in several directions.
            image.texels[y * kSrc + x] = {x < 4 ? 0.1F : 0.9F, static_cast<float>(y) / kSrc,
                                          x + y < 8 ? 0.2F : 0.7F};
        }
    }
    return image;
}

TEST_F(UpscaleShaderTest, EveryPixelFollowsTheReferenceSteps)
{
    // The last region starts away from the origin and has unequal sides, so mixing up x with y, or
    // offset with size, would show up in the comparison.
    const std::vector<Case> cases = {
        {"flat source, sharpening asked", Uniform(), {0, 0, 8, 8}, true, 0.5F},
        {"edges, no sharpening", Edges(), {0, 0, 8, 8}, false, 0.0F},
        {"edges, sharpened", Edges(), {0, 0, 8, 8}, true, 0.5F},
        {"a region of the edges", Edges(), {2, 1, 4, 5}, false, 0.0F},
    };
    std::vector<std::vector<Vec3>> results;
    const int status = RunInChild(cases, results);
    // Has to come before the assertion below, which would report a missing driver as a failure.
    if (status == SKIP_EXIT) {
        GTEST_SKIP() << "lavapipe is not available";
    }
    ASSERT_EQ(status, 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        size_t off = 0;
        for (uint32_t y = 0; y < kDst; ++y) {
            for (uint32_t x = 0; x < kDst; ++x) {
                // The half added to x and y picks the pixel's centre, where the rasterizer
                // evaluates the shader: the first of 16 pixels lies at 0.03125.
                const Vec3 want = Reference(c.source, c.region, c.sharpOn, c.sharpness, (x + 0.5F) / kDst,
                                            (y + 0.5F) / kDst);
                const Vec3& have = results[i][y * kDst + x];
                for (int k = 0; k < 3; ++k) {
                    // The counter goes up just for channels outside the tolerance, because the
                    // second operand is not evaluated otherwise. It counts all of them but lets
                    // the first eight print, which keeps the log readable when a whole image is
                    // off.
                    if (std::fabs(have[k] - want[k]) > 2e-3F && off++ < 8) {
                        ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << k << ": " << have[k]
                                      << " against " << want[k];
                    }
                }
            }
        }
        // Reports the total for the case, including the mismatches that were not printed.
        EXPECT_EQ(off, 0u);
    }
}

}  // namespace UpscaleShaderTests
