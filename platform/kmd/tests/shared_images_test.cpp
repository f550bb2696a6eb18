// Images shared between the two drivers through dma-buf descriptors, as a
// GL and a Vulkan application in one system share them: for every format
// both offer, an image one driver exports is imported by the other, the
// texels each driver's CPU mapping reads back are the ones written through
// the other's, and GL reads the channels Vulkan wrote as the same colours.  Both libraries are reached through their public entry
// points only (the Vulkan loader, GBM's exports).
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <libdrm/drm_fourcc.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include "platform/kmd/tests/run_in_child.h"
#include "umd/utils/testsupport/loaded_drivers.h"
#include "umd/utils/testsupport/vulkan_setup.h"

namespace shared_images {

// GBM's public interface, as a GBM client declares it.
struct gbm_device;
struct gbm_bo;
struct GbmImportFd {
    int fd;
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    uint32_t format;
};
constexpr uint32_t kGbmUseLinear = 1u << 4;
constexpr uint32_t kGbmImportFd = 0x5503;
constexpr uint32_t kGbmTransferRead = 1u << 0;
constexpr uint32_t kGbmTransferWrite = 1u << 1;

struct Gbm {
    int (*KmdOpen)(const char*, int);
    int (*KmdClose)(int);
    gbm_device* (*create_device)(int);
    void (*device_destroy)(gbm_device*);
    gbm_bo* (*bo_create)(gbm_device*, uint32_t, uint32_t, uint32_t, uint32_t);
    gbm_bo* (*bo_import)(gbm_device*, uint32_t, void*, uint32_t);
    uint32_t (*bo_get_stride)(gbm_bo*);
    int (*bo_get_fd)(gbm_bo*);
    void* (*bo_map)(gbm_bo*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*, void**);
    void (*bo_unmap)(gbm_bo*, void*);
    void (*bo_destroy)(gbm_bo*);
};

// GL's view of a shared image: an EGL display on GBM, a context current on
// a small pbuffer, and the entry points that read an imported image's
// texels through GL's own description of its format.
struct Gl {
    EGLDisplay (*GetPlatformDisplay)(EGLenum, void*, const EGLint*);
    EGLBoolean (*Initialize)(EGLDisplay, EGLint*, EGLint*);
    EGLBoolean (*Terminate)(EGLDisplay);
    EGLBoolean (*BindAPI)(EGLenum);
    EGLBoolean (*ChooseConfig)(EGLDisplay, const EGLint*, EGLConfig*, EGLint, EGLint*);
    EGLContext (*CreateContext)(EGLDisplay, EGLConfig, EGLContext, const EGLint*);
    EGLBoolean (*DestroyContext)(EGLDisplay, EGLContext);
    EGLSurface (*CreatePbufferSurface)(EGLDisplay, EGLConfig, const EGLint*);
    EGLBoolean (*DestroySurface)(EGLDisplay, EGLSurface);
    EGLBoolean (*MakeCurrent)(EGLDisplay, EGLSurface, EGLSurface, EGLContext);
    EGLImageKHR (*CreateImage)(EGLDisplay, EGLContext, EGLenum, EGLClientBuffer, const EGLint*);
    EGLBoolean (*DestroyImage)(EGLDisplay, EGLImageKHR);
    EGLint (*GetError)();
    void (*GenTextures)(GLsizei, GLuint*);
    void (*DeleteTextures)(GLsizei, const GLuint*);
    void (*BindTexture)(GLenum, GLuint);
    void (*ImageTargetTexture)(GLenum, GLeglImageOES);
    void (*GenFramebuffers)(GLsizei, GLuint*);
    void (*DeleteFramebuffers)(GLsizei, const GLuint*);
    void (*BindFramebuffer)(GLenum, GLuint);
    void (*FramebufferTexture2D)(GLenum, GLenum, GLenum, GLuint, GLint);
    GLenum (*CheckFramebufferStatus)(GLenum);
    void (*ReadPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*);
    GLenum (*GlGetError)();
};

// A format both drivers offer for shared images: the Vulkan format, the
// DRM format GBM names the same layout with, the bytes of one texel, and
// one texel of pure red in each one's own definition (Vulkan's packed or
// byte order, DRM's little-endian bit fields).
struct SharedFormat {
    const char* name;
    VkFormat format;
    uint32_t fourcc;
    uint32_t bytes;
    uint32_t red;
};

const SharedFormat kFormats[] = {
    {"R5G6B5 / RG16", VK_FORMAT_R5G6B5_UNORM_PACK16, DRM_FORMAT_RGB565, 2, 0xF800},
    {"R8G8B8A8 / AB24", VK_FORMAT_R8G8B8A8_UNORM, DRM_FORMAT_ABGR8888, 4, 0x000000FF},
    {"R8G8B8A8 sRGB / AB24", VK_FORMAT_R8G8B8A8_SRGB, DRM_FORMAT_ABGR8888, 4, 0x000000FF},
    {"B8G8R8A8 / AR24", VK_FORMAT_B8G8R8A8_UNORM, DRM_FORMAT_ARGB8888, 4, 0x00FF0000},
    {"B8G8R8A8 sRGB / AR24", VK_FORMAT_B8G8R8A8_SRGB, DRM_FORMAT_ARGB8888, 4, 0x00FF0000},
    {"A2B10G10R10 / AB30", VK_FORMAT_A2B10G10R10_UNORM_PACK32, DRM_FORMAT_ABGR2101010, 4, 0x000003FF},
};

// Extents whose rows fill whole alignment units, and ones that do not.
struct Extent {
    uint32_t width;
    uint32_t height;
};
const Extent kExtents[] = {{96, 20}, {33, 7}, {1, 1}, {130, 3}};

// The texel the pattern puts at (x, y): red in the first column, otherwise
// a value that differs between neighbours in both directions.
uint32_t Texel(const SharedFormat& f, uint32_t x, uint32_t y)
{
    if (x == 0) {
        return f.red;
    }
    const uint32_t v = (x * 0x9E3779B1u) ^ (y * 0x85EBCA77u) ^ (x << 16 | y);
    return f.bytes == 2 ? v & 0xFFFF : v;
}

void Store(uint8_t* at, uint32_t value, uint32_t bytes)
{
    memcpy(at, &value, bytes);  // little-endian, as both the formats' definitions
}

uint32_t Load(const uint8_t* at, uint32_t bytes)
{
    uint32_t value = 0;
    memcpy(&value, at, bytes);
    return value;
}

// Both drivers stay loaded once a test has used them, with their threads
// and their users of the emulated kernel: each test runs in a process of
// its own (KMD_TEST_IN_OWN_PROCESS), so that the tests after it find the
// kernel as they would alone.
using KmdTests::InChild;

std::vector<std::pair<SharedFormat, Extent>> Cases()
{
    std::vector<std::pair<SharedFormat, Extent>> cases;
    for (const SharedFormat& f : kFormats) {
        for (const Extent& e : kExtents) {
            cases.emplace_back(f, e);
        }
    }
    return cases;
}

class SharedImages : public TestSupport::VulkanLoaderTest {
protected:
    static void SetUpTestSuite()
    {
        if (!InChild()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(VulkanLoaderTest::SetUpTestSuite());
        void* gl = TestSupport::ZentglLibrary();
        ASSERT_NE(gl, nullptr) << dlerror();
        const auto resolve = [gl](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(gl, name));
            return slot != nullptr;
        };
        ASSERT_TRUE(resolve(s_gbm.KmdOpen, "KmdOpen") && resolve(s_gbm.KmdClose, "KmdClose") &&
                    resolve(s_gbm.create_device, "gbm_create_device") &&
                    resolve(s_gbm.device_destroy, "gbm_device_destroy") &&
                    resolve(s_gbm.bo_create, "gbm_bo_create") && resolve(s_gbm.bo_import, "gbm_bo_import") &&
                    resolve(s_gbm.bo_get_stride, "gbm_bo_get_stride") &&
                    resolve(s_gbm.bo_get_fd, "gbm_bo_get_fd") && resolve(s_gbm.bo_map, "gbm_bo_map") &&
                    resolve(s_gbm.bo_unmap, "gbm_bo_unmap") && resolve(s_gbm.bo_destroy, "gbm_bo_destroy"));
    }

    void SetUp() override
    {
        if (!InChild()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(VulkanLoaderTest::SetUp());
        node = s_gbm.KmdOpen("/dev/dri/renderD128", O_RDWR | O_CLOEXEC);
        ASSERT_GE(node, 0);
        gbm = s_gbm.create_device(node);
        ASSERT_NE(gbm, nullptr);

        TestSupport::InstanceCreateInfo instanceInfo;
        ASSERT_NO_FATAL_FAILURE(CreateInstance(instance, gpu, &instanceInfo.info));
        TestSupport::DeviceCreateInfo deviceInfo;
        const std::vector<const char*> extensions = {"VK_KHR_external_memory_fd"};
        deviceInfo.Extensions(extensions);
        ASSERT_EQ(Get<PFN_vkCreateDevice>(instance, "vkCreateDevice")(gpu, &deviceInfo.info, nullptr, &device),
                  VK_SUCCESS);
        const auto gdpa = Get<PFN_vkGetDeviceProcAddr>(instance, "vkGetDeviceProcAddr");
        const auto dev = [&](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(gdpa(device, name));
            ASSERT_NE(slot, nullptr) << name;
        };
        ASSERT_NO_FATAL_FAILURE(dev(vk.CreateImage, "vkCreateImage"));
        ASSERT_NO_FATAL_FAILURE(dev(vk.DestroyImage, "vkDestroyImage"));
        ASSERT_NO_FATAL_FAILURE(dev(vk.GetImageMemoryRequirements, "vkGetImageMemoryRequirements"));
        ASSERT_NO_FATAL_FAILURE(dev(vk.GetImageSubresourceLayout, "vkGetImageSubresourceLayout"));
        ASSERT_NO_FATAL_FAILURE(dev(vk.AllocateMemory, "vkAllocateMemory"));
        ASSERT_NO_FATAL_FAILURE(dev(vk.FreeMemory, "vkFreeMemory"));
        ASSERT_NO_FATAL_FAILURE(dev(vk.BindImageMemory, "vkBindImageMemory"));
        ASSERT_NO_FATAL_FAILURE(dev(vk.MapMemory, "vkMapMemory"));
        ASSERT_NO_FATAL_FAILURE(dev(vk.UnmapMemory, "vkUnmapMemory"));
        ASSERT_NO_FATAL_FAILURE(dev(vk.GetMemoryFdKHR, "vkGetMemoryFdKHR"));
    }

    void TearDown() override
    {
        if (device != VK_NULL_HANDLE) {
            Get<PFN_vkDestroyDevice>(instance, "vkDestroyDevice")(device, nullptr);
        }
        if (instance != VK_NULL_HANDLE) {
            Get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
        }
        if (gbm != nullptr) {
            s_gbm.device_destroy(gbm);
        }
        if (node >= 0) {
            s_gbm.KmdClose(node);
        }
    }

    // A linear image of the format whose memory is exported (fd -1) or
    // imports fd; its layout in rowPitch and offset.  An exported image
    // may be bound `bindOffset` bytes into its memory: the descriptor then
    // holds the image that far in (memoryOffset).
    struct VkShared {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkSubresourceLayout layout{};
        VkDeviceSize memoryOffset = 0;
    };
    void MakeImage(VkFormat format, Extent e, int importFd, VkShared& out, VkDeviceSize bindOffset = 0)
    {
        VkExternalMemoryImageCreateInfo external{};
        external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
        external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.pNext = &external;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {e.width, e.height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_LINEAR;
        info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        info.initialLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
        ASSERT_EQ(vk.CreateImage(device, &info, nullptr, &out.image), VK_SUCCESS);
        VkMemoryRequirements needs{};
        vk.GetImageMemoryRequirements(device, out.image, &needs);
        VkExportMemoryAllocateInfo exporting{};
        exporting.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
        exporting.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
        VkImportMemoryFdInfoKHR importing{};
        importing.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR;
        importing.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
        importing.fd = importFd;
        VkMemoryAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.pNext = importFd >= 0 ? static_cast<const void*>(&importing) : &exporting;
        // An import takes the buffer's own size, as a client learns it from
        // the descriptor.
        allocate.allocationSize =
            importFd >= 0 ? static_cast<VkDeviceSize>(lseek(importFd, 0, SEEK_END)) : bindOffset + needs.size;
        allocate.memoryTypeIndex = HostVisibleType(needs.memoryTypeBits);
        ASSERT_EQ(bindOffset % needs.alignment, 0u);
        ASSERT_EQ(vk.AllocateMemory(device, &allocate, nullptr, &out.memory), VK_SUCCESS);
        ASSERT_EQ(vk.BindImageMemory(device, out.image, out.memory, bindOffset), VK_SUCCESS);
        out.memoryOffset = bindOffset;
        const VkImageSubresource color{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
        vk.GetImageSubresourceLayout(device, out.image, &color, &out.layout);
    }
    void Release(VkShared& shared)
    {
        vk.DestroyImage(device, shared.image, nullptr);
        vk.FreeMemory(device, shared.memory, nullptr);
    }

    uint32_t HostVisibleType(uint32_t bits)
    {
        VkPhysicalDeviceMemoryProperties props{};
        Get<PFN_vkGetPhysicalDeviceMemoryProperties>(instance, "vkGetPhysicalDeviceMemoryProperties")(gpu, &props);
        for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
            if ((bits & (1u << i)) != 0 &&
                (props.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0) {
                return i;
            }
        }
        ADD_FAILURE() << "no host-visible memory type in " << bits;
        return 0;
    }

    static inline Gbm s_gbm{};
    int node = -1;
    gbm_device* gbm = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    struct {
        PFN_vkCreateImage CreateImage;
        PFN_vkDestroyImage DestroyImage;
        PFN_vkGetImageMemoryRequirements GetImageMemoryRequirements;
        PFN_vkGetImageSubresourceLayout GetImageSubresourceLayout;
        PFN_vkAllocateMemory AllocateMemory;
        PFN_vkFreeMemory FreeMemory;
        PFN_vkBindImageMemory BindImageMemory;
        PFN_vkMapMemory MapMemory;
        PFN_vkUnmapMemory UnmapMemory;
        PFN_vkGetMemoryFdKHR GetMemoryFdKHR;
    } vk{};
};

// Vulkan writes the texels through its mapping of an exported image; GBM
// imports the descriptor with the image's row pitch and reads them through
// its own mapping.
TEST_F(SharedImages, VulkanImageReadThroughGbm)
{
    KMD_TEST_IN_OWN_PROCESS();
    for (const auto& [f, e] : Cases()) {
        SCOPED_TRACE(testing::Message() << f.name << ", " << e.width << "x" << e.height);
        const uint32_t width = e.width;
        const uint32_t height = e.height;
        VkShared image;
        ASSERT_NO_FATAL_FAILURE(MakeImage(f.format, e, -1, image));
        void* cpu = nullptr;
        ASSERT_EQ(vk.MapMemory(device, image.memory, 0, VK_WHOLE_SIZE, 0, &cpu), VK_SUCCESS);
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                Store(static_cast<uint8_t*>(cpu) + image.layout.offset + y * image.layout.rowPitch + x * f.bytes,
                    Texel(f, x, y), f.bytes);
            }
        }
        vk.UnmapMemory(device, image.memory);
        VkMemoryGetFdInfoKHR get{};
        get.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
        get.memory = image.memory;
        get.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
        int fd = -1;
        ASSERT_EQ(vk.GetMemoryFdKHR(device, &get, &fd), VK_SUCCESS);

        GbmImportFd import{fd, width, height, static_cast<uint32_t>(image.layout.rowPitch), f.fourcc};
        ASSERT_EQ(image.layout.offset, 0u) << "GBM imports a plane at offset 0";
        gbm_bo* bo = s_gbm.bo_import(gbm, kGbmImportFd, &import, 0);
        close(fd);
        ASSERT_NE(bo, nullptr);
        uint32_t stride = 0;
        void* mapping = nullptr;
        auto* texels = static_cast<const uint8_t*>(
            s_gbm.bo_map(bo, 0, 0, width, height, kGbmTransferRead, &stride, &mapping));
        ASSERT_NE(texels, nullptr);
        EXPECT_EQ(stride, image.layout.rowPitch);
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                wrong += Load(texels + y * stride + x * f.bytes, f.bytes) != Texel(f, x, y) ? 1 : 0;
            }
        }
        EXPECT_EQ(wrong, 0u) << "texels that differ";
        EXPECT_EQ(Load(texels, f.bytes), f.red);
        s_gbm.bo_unmap(bo, mapping);
        s_gbm.bo_destroy(bo);
        Release(image);
    }
}

// GBM allocates and writes a linear buffer; Vulkan imports its descriptor
// into a linear image of the same format and reads the texels at the
// places its own layout gives them.
TEST_F(SharedImages, GbmBufferReadThroughVulkan)
{
    KMD_TEST_IN_OWN_PROCESS();
    for (const auto& [f, e] : Cases()) {
        SCOPED_TRACE(testing::Message() << f.name << ", " << e.width << "x" << e.height);
        const uint32_t width = e.width;
        const uint32_t height = e.height;
        gbm_bo* bo = s_gbm.bo_create(gbm, width, height, f.fourcc, kGbmUseLinear);
        ASSERT_NE(bo, nullptr);
        uint32_t stride = 0;
        void* mapping = nullptr;
        auto* texels = static_cast<uint8_t*>(
            s_gbm.bo_map(bo, 0, 0, width, height, kGbmTransferWrite, &stride, &mapping));
        ASSERT_NE(texels, nullptr);
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                Store(texels + y * stride + x * f.bytes, Texel(f, x, y), f.bytes);
            }
        }
        s_gbm.bo_unmap(bo, mapping);
        const int fd = s_gbm.bo_get_fd(bo);
        ASSERT_GE(fd, 0);

        VkShared image;
        ASSERT_NO_FATAL_FAILURE(MakeImage(f.format, e, fd, image));
        EXPECT_EQ(image.layout.rowPitch, stride);
        void* cpu = nullptr;
        ASSERT_EQ(vk.MapMemory(device, image.memory, 0, VK_WHOLE_SIZE, 0, &cpu), VK_SUCCESS);
        const auto* read = static_cast<const uint8_t*>(cpu) + image.layout.offset;
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                wrong += Load(read + y * image.layout.rowPitch + x * f.bytes, f.bytes) != Texel(f, x, y) ? 1 : 0;
            }
        }
        EXPECT_EQ(wrong, 0u) << "texels that differ";
        EXPECT_EQ(Load(read, f.bytes), f.red);
        vk.UnmapMemory(device, image.memory);
        Release(image);
        s_gbm.bo_destroy(bo);
    }
}

// One texel of pure colour in a shared format's own definition: each of R,
// G, B and A either zero or at its largest value.
uint32_t Colour(const SharedFormat& f, bool r, bool g, bool b, bool a)
{
    switch (f.format) {
    case VK_FORMAT_R5G6B5_UNORM_PACK16:
        return (r ? 0xF800u : 0) | (g ? 0x07E0u : 0) | (b ? 0x001Fu : 0);
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB:
        return (b ? 0xFFu : 0) | (g ? 0xFF00u : 0) | (r ? 0xFF0000u : 0) | (a ? 0xFF000000u : 0);
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
        return (r ? 0x3FFu : 0) | (g ? 0x3FFu << 10 : 0) | (b ? 0x3FFu << 20 : 0) | (a ? 3u << 30 : 0);
    default:  // R8G8B8A8
        return (r ? 0xFFu : 0) | (g ? 0xFF00u : 0) | (b ? 0xFF0000u : 0) | (a ? 0xFF000000u : 0);
    }
}

// The channels of a shared image as GL reads them: Vulkan writes pure
// colours into an exported image, GL imports the descriptor as an EGL
// image of the DRM format of the same layout, and glReadPixels through a
// framebuffer on that image gives back each texel's R, G, B and A as the
// Vulkan format put them (a format without alpha reads alpha as one).
// The image lies at the start of its memory, or two pages into it,
// where GL finds it at the plane offset the import names.
TEST_F(SharedImages, VulkanColoursReadThroughGl)
{
    KMD_TEST_IN_OWN_PROCESS();
    Gl gl{};
    void* library = TestSupport::ZentglLibrary();
    // Core entry points are exports; extension ones come from
    // eglGetProcAddress, as a client finds them.
    const auto getProcAddress =
        reinterpret_cast<void (*(*)(const char*))()>(dlsym(library, "eglGetProcAddress"));
    ASSERT_NE(getProcAddress, nullptr);
    const auto resolve = [library, getProcAddress](auto& slot, const char* name) {
        void* address = dlsym(library, name);
        if (address == nullptr) {
            address = reinterpret_cast<void*>(getProcAddress(name));
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
        ASSERT_NE(slot, nullptr) << name;
    };
    ASSERT_NO_FATAL_FAILURE(resolve(gl.GetPlatformDisplay, "eglGetPlatformDisplayEXT"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.Initialize, "eglInitialize"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.Terminate, "eglTerminate"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.BindAPI, "eglBindAPI"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.ChooseConfig, "eglChooseConfig"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.CreateContext, "eglCreateContext"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.DestroyContext, "eglDestroyContext"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.CreatePbufferSurface, "eglCreatePbufferSurface"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.DestroySurface, "eglDestroySurface"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.MakeCurrent, "eglMakeCurrent"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.CreateImage, "eglCreateImageKHR"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.DestroyImage, "eglDestroyImageKHR"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.GetError, "eglGetError"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.GenTextures, "glGenTextures"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.DeleteTextures, "glDeleteTextures"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.BindTexture, "glBindTexture"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.ImageTargetTexture, "glEGLImageTargetTexture2DOES"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.GenFramebuffers, "glGenFramebuffers"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.DeleteFramebuffers, "glDeleteFramebuffers"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.BindFramebuffer, "glBindFramebuffer"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.FramebufferTexture2D, "glFramebufferTexture2D"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.CheckFramebufferStatus, "glCheckFramebufferStatus"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.ReadPixels, "glReadPixels"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.GlGetError, "glGetError"));

    EGLDisplay dpy = gl.GetPlatformDisplay(EGL_PLATFORM_GBM_KHR, gbm, nullptr);
    ASSERT_NE(dpy, EGL_NO_DISPLAY);
    ASSERT_EQ(gl.Initialize(dpy, nullptr, nullptr), EGL_TRUE) << std::hex << gl.GetError();
    ASSERT_EQ(gl.BindAPI(EGL_OPENGL_ES_API), EGL_TRUE);
    const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    ASSERT_EQ(gl.ChooseConfig(dpy, want, &config, 1, &configs), EGL_TRUE);
    ASSERT_EQ(configs, 1);
    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = gl.CreateContext(dpy, config, EGL_NO_CONTEXT, version);
    ASSERT_NE(context, EGL_NO_CONTEXT) << std::hex << gl.GetError();
    const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    EGLSurface pbuffer = gl.CreatePbufferSurface(dpy, config, size);
    ASSERT_NE(pbuffer, EGL_NO_SURFACE) << std::hex << gl.GetError();
    ASSERT_EQ(gl.MakeCurrent(dpy, pbuffer, pbuffer, context), EGL_TRUE) << std::hex << gl.GetError();

    constexpr Extent e{8, 3};
    for (const auto& [f, bindOffset] :
         [] {
             std::vector<std::pair<SharedFormat, VkDeviceSize>> cases;
             for (const SharedFormat& f : kFormats) {
                 for (VkDeviceSize offset : {VkDeviceSize{0}, VkDeviceSize{8192}}) {
                     cases.emplace_back(f, offset);
                 }
             }
             return cases;
         }()) {
        SCOPED_TRACE(testing::Message() << f.name << " at " << bindOffset);
        const bool hasAlpha = f.format != VK_FORMAT_R5G6B5_UNORM_PACK16;
        // Texel (x, y) is colour x: the eight mixes of R, G and B; alpha
        // is cleared on the middle row.
        const auto colour = [](uint32_t x, uint32_t y, uint32_t channel) {
            return channel < 3 ? ((x >> channel) & 1) != 0 : y != 1;
        };
        VkShared image;
        ASSERT_NO_FATAL_FAILURE(MakeImage(f.format, e, -1, image, bindOffset));
        const VkDeviceSize start = image.memoryOffset + image.layout.offset;
        void* cpu = nullptr;
        ASSERT_EQ(vk.MapMemory(device, image.memory, 0, VK_WHOLE_SIZE, 0, &cpu), VK_SUCCESS);
        for (uint32_t y = 0; y < e.height; ++y) {
            for (uint32_t x = 0; x < e.width; ++x) {
                Store(static_cast<uint8_t*>(cpu) + start + y * image.layout.rowPitch + x * f.bytes,
                      Colour(f, colour(x, y, 0), colour(x, y, 1), colour(x, y, 2), colour(x, y, 3)), f.bytes);
            }
        }
        vk.UnmapMemory(device, image.memory);
        VkMemoryGetFdInfoKHR get{};
        get.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
        get.memory = image.memory;
        get.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
        int fd = -1;
        ASSERT_EQ(vk.GetMemoryFdKHR(device, &get, &fd), VK_SUCCESS);
        const EGLint attributes[] = {EGL_WIDTH, static_cast<EGLint>(e.width), EGL_HEIGHT,
                                     static_cast<EGLint>(e.height), EGL_LINUX_DRM_FOURCC_EXT,
                                     static_cast<EGLint>(f.fourcc), EGL_DMA_BUF_PLANE0_FD_EXT, fd,
                                     EGL_DMA_BUF_PLANE0_OFFSET_EXT, static_cast<EGLint>(start),
                                     EGL_DMA_BUF_PLANE0_PITCH_EXT, static_cast<EGLint>(image.layout.rowPitch),
                                     EGL_NONE};
        EGLImageKHR eglImage = gl.CreateImage(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attributes);
        close(fd);
        ASSERT_NE(eglImage, EGL_NO_IMAGE_KHR) << std::hex << gl.GetError();
        GLuint texture = 0;
        GLuint framebuffer = 0;
        gl.GenTextures(1, &texture);
        gl.BindTexture(GL_TEXTURE_2D, texture);
        gl.ImageTargetTexture(GL_TEXTURE_2D, eglImage);
        gl.GenFramebuffers(1, &framebuffer);
        gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        EXPECT_EQ(gl.CheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        std::vector<uint8_t> rgba(e.width * e.height * 4, 0x5A);
        gl.ReadPixels(0, 0, e.width, e.height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        EXPECT_EQ(gl.GlGetError(), static_cast<GLenum>(GL_NO_ERROR));
        for (uint32_t y = 0; y < e.height; ++y) {
            for (uint32_t x = 0; x < e.width; ++x) {
                for (uint32_t c = 0; c < 4; ++c) {
                    const bool full = c == 3 && !hasAlpha ? true : colour(x, y, c);
                    EXPECT_EQ(rgba[(y * e.width + x) * 4 + c], full ? 0xFF : 0x00)
                        << "texel " << x << "," << y << " channel " << c;
                }
            }
        }
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.DeleteFramebuffers(1, &framebuffer);
        gl.DeleteTextures(1, &texture);
        gl.DestroyImage(dpy, eglImage);
        Release(image);
    }
    gl.MakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    gl.DestroySurface(dpy, pbuffer);
    gl.DestroyContext(dpy, context);
    gl.Terminate(dpy);
}

}  // namespace shared_images
