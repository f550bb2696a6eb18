// Shareable buffers on the emulated DRM render node: window-system layouts,
// size-only buffers for device memory, adoption of imported descriptors and
// the release of everything a failed step took.
#include <errno.h>
#include <fcntl.h>
#include <libdrm/drm.h>
#include <libdrm/drm_fourcc.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/kmd/kmd_command_log.h"
#include "platform/kmd/kmd_drm.h"
#include "platform/seam/kmd_seam.h"
#include "platform/uapi/drm_gem_abi.h"
#include "umd/mmngr/graphic_buffer_allocator.h"
#include "umd/mmngr/tests/mmngr_test_helpers.h"
#include "umd/mmngr/tests/mmngr_test_host.h"
#include "umd/utils/testsupport/environment.h"

using namespace Core;

namespace {

constexpr unsigned long GEM_CREATE = DRM_IOCTL_ZENT_GEM_CREATE;

// Asks the descriptor itself for its size, as a check independent of what the buffer record
// claims.
uint64_t FileSize(int fd)
{
    struct stat st = {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return static_cast<uint64_t>(st.st_size);
}

// Checks after each test that no GEM handle and no host allocation is left. The allocators are
// locals of the test bodies, so their render nodes are already closed by then. The descriptor
// count is only recorded here; tests that care compare it themselves.
class GraphicBufferTest : public ::testing::Test {
protected:
    // The render-node requests this test sends, counted from its fixture's
    // start.
    KmdDrmLog drmLog;

    void SetUp() override
    {
        KmdDrmResetLog();
        gems = KmdDrmLiveGemCount();
        fds = OpenDescriptorCount();
    }
    void TearDown() override
    {
        KmdDrmResetLog();
        EXPECT_EQ(KmdDrmLiveGemCount(), gems);
        EXPECT_EQ(host.Live(), 0);
    }
    CountingHost host;
    size_t gems = 0;
    int fds = 0;
};

TEST_F(GraphicBufferTest, WindowSystemLayouts)
{
    struct Case {
        DrmBufferAllocInfo info;
        uint32_t stride, size;  // linear stride and size, or VRLC header stride and size
        uint32_t payloadStride, payloadSize;
        uint64_t memorySize;
    };
    // Linear strides are width times bytes per pixel, rounded up to 512: 129 * 4 = 516 becomes
    // 1024. The compressed rows agree with blocks of 32x4 pixels taking 512 bytes each: 33x5 needs
    // two blocks across (1024) and two rows (2048), and with the 4096-byte header that makes 6144.
    const Case cases[] = {
        {{100, 10, VK_FORMAT_R8G8B8A8_UNORM, false}, 512, 5120, 0, 0, 5120},
        {{129, 1, VK_FORMAT_R8G8B8A8_UNORM, false}, 1024, 1024, 0, 0, 1024},
        {{100, 3, VK_FORMAT_R5G6B5_UNORM_PACK16, false}, 512, 1536, 0, 0, 1536},
        // 16 bits a pixel, as GBM and the Wayland servers measure RG16.
        {{200, 2, VK_FORMAT_R5G6B5_UNORM_PACK16, false}, 512, 1024, 0, 0, 1024},
        {{300, 2, VK_FORMAT_R5G6B5_UNORM_PACK16, false}, 1024, 2048, 0, 0, 2048},
        {{64, 8, VK_FORMAT_B8G8R8A8_UNORM, true}, 32, 4096, 1024, 2048, 6144},
        {{1, 1, VK_FORMAT_B8G8R8A8_UNORM, true}, 32, 4096, 512, 512, 4608},
        {{33, 5, VK_FORMAT_A2B10G10R10_UNORM_PACK32, true}, 32, 4096, 1024, 2048, 6144},
    };
    // A descriptor of -1 makes the allocator open the render node itself. That is the one extra
    // descriptor in the count at the end, where the allocator is still alive.
    GraphicBufferAllocator gba(host.allocator, -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.info.width << "x" << c.info.height << " vrlc " << c.info.compressed);
        // Allocate takes a pointer to non-const data, so it gets a copy and the table row stays as
        // written.
        DrmBufferAllocInfo info = c.info;
        void* out = nullptr;
        ASSERT_EQ(gba.Allocate(static_cast<void*>(&info), &out), 0u);
        const DrmBuffer* b = static_cast<const DrmBuffer*>(out);
        EXPECT_EQ(b->vrlcFlag, c.info.compressed);
        EXPECT_EQ(b->memorySize, c.memorySize);
        EXPECT_EQ(FileSize(b->bufferFd), c.memorySize);
        if (c.info.compressed) {
            EXPECT_EQ(b->vrlcHeaderStride, c.stride);
            EXPECT_EQ(b->vrlcHeaderSize, c.size);
            EXPECT_EQ(b->vrlcHeaderOffset, 0u);
            EXPECT_EQ(b->vrlcPayloadStride, c.payloadStride);
            EXPECT_EQ(b->vrlcPayloadSize, c.payloadSize);
            // The payload follows the header directly, so its offset equals the header size, 4096
            // in each compressed row.
            EXPECT_EQ(b->vrlcPayloadOffset, c.size);
            EXPECT_EQ(b->modifier, TestSupport::kVrlc);
            EXPECT_EQ(b->imageLayout, 3u);
        } else {
            EXPECT_EQ(b->linearStride, c.stride);
            EXPECT_EQ(b->linearSize, c.size);
            EXPECT_EQ(b->modifier, 0u);
            EXPECT_EQ(b->imageLayout, 0u);
        }
        gba.DestroyGraphicHwBuffer(out);
    }
    EXPECT_EQ(OpenDescriptorCount(), fds + 1);  // the render node only
}

TEST_F(GraphicBufferTest, FormatMap)
{
    // DRM names channels from the highest bit down in a little-endian word, so R8G8B8A8, with R in
    // the first byte, maps to AB24. The SRGB formats share the code of their UNORM twins, as a
    // fourcc says nothing about the transfer function. Formats without a mapping give 0.
    const struct {
        uint32_t format;
        uint32_t fourcc;
    } cases[] = {
        // R in bits 11-15: RGB565, the layout GBM reads RG16 buffers with.
        {VK_FORMAT_R5G6B5_UNORM_PACK16, fourcc_code('R', 'G', '1', '6')},
        {VK_FORMAT_R8G8B8A8_UNORM, fourcc_code('A', 'B', '2', '4')},
        {VK_FORMAT_R8G8B8A8_SRGB, fourcc_code('A', 'B', '2', '4')},
        {VK_FORMAT_B8G8R8A8_UNORM, fourcc_code('A', 'R', '2', '4')},
        {VK_FORMAT_B8G8R8A8_SRGB, fourcc_code('A', 'R', '2', '4')},
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, fourcc_code('A', 'B', '3', '0')},
        {VK_FORMAT_A2R10G10B10_UNORM_PACK32, fourcc_code('A', 'R', '3', '0')},
        {VK_FORMAT_R16G16B16A16_SFLOAT, 0},
        {VK_FORMAT_UNDEFINED, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConvertVkToDrmFormat(c.format), c.fourcc) << c.format;
    }

    GraphicBufferAllocator gba(host.allocator, -1);
    DrmBufferAllocInfo info = {16, 16, VK_FORMAT_R16G16B16A16_SFLOAT, false};
    DrmBuffer record = {};
    LogCapture log;
    // Called directly because the specific code, 18, is visible only here; Allocate below reports
    // the same failure as 1.
    EXPECT_EQ(gba.GetImpl().CalculateLayout(info, record), 18u);
    void* out = nullptr;
    EXPECT_EQ(gba.Allocate(static_cast<void*>(&info), &out), 1u);
    EXPECT_NE(log.Take().find("[GraphicBufferAllocatorImpl] format 97 is not supported."), std::string::npos);
    EXPECT_EQ(out, nullptr);
    // The layout is worked out before the render node is asked for anything, so an unsupported
    // format costs no request.
    EXPECT_EQ(drmLog.Count(GEM_CREATE), 0u);
}

TEST_F(GraphicBufferTest, SizesAreSixtyFourBitEndToEnd)
{
    GraphicBufferAllocator gba(host.allocator, -1);
    // Sizes of 2 GiB and more are kept whole, never wrapped to 32 bits.
    for (uint64_t size : {0x80000000ULL, 0xC0001000ULL, 0x100000000ULL}) {
        void* out = nullptr;
        // In 32 bits 0x80000000 would turn negative if signed, and 0x100000000 would become 0.
        // Both the record and the file are checked, so a cut at either end shows.
        ASSERT_EQ(gba.Allocate(size, &out), 0u) << size;
        EXPECT_EQ(static_cast<DrmBuffer*>(out)->memorySize, size);
        EXPECT_EQ(FileSize(static_cast<DrmBuffer*>(out)->bufferFd), size);
        gba.DestroyGraphicHwBuffer(out);
    }
    VkExportMemoryAllocateInfo exportInfo = {VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO, nullptr,
                                             VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT};
    // The same rule on the Vulkan path: 0x90000000 is above 2 GiB and must reach both the reported
    // size and the file unchanged.
    VkMemoryAllocateInfo info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &exportInfo, 0x90000000ULL, 0};
    int fd = -1;
    uint64_t size = 0;
    void* record = nullptr;
    ASSERT_EQ(gba.CreateGraphicsHwBuf(info, fd, size, record), 0u);
    EXPECT_EQ(size, 0x90000000ULL);
    EXPECT_EQ(FileSize(fd), 0x90000000ULL);
    gba.DestroyGraphicHwBuffer(record);
    EXPECT_FALSE(IsOpen(fd));

    // A layout whose strides or sizes do not fit their 32-bit fields is
    // refused rather than cut down.
    for (DrmBufferAllocInfo big : {DrmBufferAllocInfo{0x40000000u, 1, VK_FORMAT_R8G8B8A8_UNORM, false},
                                   DrmBufferAllocInfo{65536, 65536, VK_FORMAT_R8G8B8A8_UNORM, false},
                                   DrmBufferAllocInfo{0xFFFFFFFFu, 0xFFFFFFFFu, VK_FORMAT_B8G8R8A8_UNORM, true}}) {
        // The first case has a stride of 0x40000000 * 4 = 2^32, one more than 32 bits can hold. In
        // the second the stride of 262144 fits, but times 65536 rows it gives 2^34 bytes. The
        // third takes the compressed path with the largest possible dimensions.
        void* out = nullptr;
        EXPECT_EQ(gba.Allocate(static_cast<void*>(&big), &out), 1u) << big.width << "x" << big.height;
    }
    // Three plain sizes and one exported allocation. The refused layouts did not reach the node.
    EXPECT_EQ(drmLog.Count(GEM_CREATE), 4u);
}

TEST_F(GraphicBufferTest, RecordsSentToTheRenderNode)
{
    GraphicBufferAllocator gba(host.allocator, -1);
    void* out = nullptr;
    // Each byte of this size that is not zero is different (00 60 45 23 in little-endian order),
    // so a swapped or shortened field would show in the record.
    ASSERT_EQ(gba.Allocate(uint64_t{0x23456000}, &out), 0u);
    gba.DestroyGraphicHwBuffer(out);

    // Create: 64-bit size, flags 5, handle 0 on input.
    unsigned char create[16] = {};
    ASSERT_TRUE(drmLog.LastRecord(GEM_CREATE, create, sizeof(create)));
    const unsigned char createBytes[16] = {0x00, 0x60, 0x45, 0x23, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(create, createBytes, sizeof(create)), 0);

    // PRIME export of the new handle with DRM_CLOEXEC | DRM_RDWR, fd 0 on
    // input; then the close of that same handle with zero padding.
    unsigned char prime[12] = {};
    ASSERT_TRUE(drmLog.LastRecord(DRM_IOCTL_PRIME_HANDLE_TO_FD, prime, sizeof(prime)));
    // The node picks the handle, so its value cannot be written into the test. It is read from the
    // export record and then used to build the expected close record.
    uint32_t handle = 0;
    memcpy(&handle, prime, 4);
    EXPECT_NE(handle, 0u);
    // The flags are 0x00080002 in little-endian order: 0x80000 for close-on-exec and 2 for read
    // and write. The last four bytes are the descriptor field.
    const unsigned char primeTail[8] = {0x02, 0x00, 0x08, 0x00, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(prime + 4, primeTail, sizeof(primeTail)), 0);
    unsigned char close[8] = {};
    ASSERT_TRUE(drmLog.LastRecord(DRM_IOCTL_GEM_CLOSE, close, sizeof(close)));
    unsigned char closeBytes[8] = {};
    memcpy(closeBytes, &handle, 4);
    EXPECT_EQ(memcmp(close, closeBytes, sizeof(close)), 0);
}

TEST_F(GraphicBufferTest, FailedStepsReleaseHandleRecordAndDescriptor)
{
    GraphicBufferAllocator gba(host.allocator, -1);
    // Taken after the allocator has opened its render node, so that descriptor is included, unlike
    // in the fixture's count.
    int base = OpenDescriptorCount();
    struct Case {
        unsigned long request;
        const char* message;
        const char* commandMessage;  // logged by the failing command itself
    };
    // The order matters: a failed GEM close leaves a handle and its descriptor behind while the
    // node is open, so that case has to come last or the counts of a later case would be one too
    // high.
    const Case cases[] = {
        {GEM_CREATE, "[GraphicBufferAllocatorImpl] Couldn't create drm buffer.",
         "[GraphicBufferAllocatorImpl] Couldn't create zent gem(ret=-1)."},
        {DRM_IOCTL_PRIME_HANDLE_TO_FD, "[GraphicBufferAllocatorImpl] Couldn't convert handle to fd.",
         "[GraphicBufferAllocatorImpl] Couldn't convert handle to fd."},
        {DRM_IOCTL_GEM_CLOSE, "[GraphicBufferAllocatorImpl] Couldn't close gem.",
         "[GraphicBufferAllocatorImpl] Couldn't close zent gem."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Armed for a single request, so each case fails in exactly one step and the next case
        // starts with a working node.
        KmdDrmFailCommand(c.request, 1, EIO);
        void* out = nullptr;
        LogCapture log;
        EXPECT_EQ(gba.Allocate(uint64_t{65536}, &out), 1u);
        std::string text = log.Take();
        size_t first = text.find(c.commandMessage);
        ASSERT_NE(first, std::string::npos);
        // The search goes on behind the first hit because both messages must appear, the command's
        // own and then the step's. For the export they are the same text, and starting from 0
        // would find one line twice.
        EXPECT_NE(text.find(c.message, first + 1), std::string::npos);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(host.Live(), 0);
        if (c.request == DRM_IOCTL_GEM_CLOSE) {
            // A handle whose close failed stays the kernel's (one memfd of
            // the emulated node) until the node is closed; the exported
            // descriptor is gone.
            EXPECT_EQ(KmdDrmLiveGemCount(), gems + 1);
            EXPECT_EQ(OpenDescriptorCount(), base + 1);
        } else {
            EXPECT_EQ(KmdDrmLiveGemCount(), gems);
            EXPECT_EQ(OpenDescriptorCount(), base);
        }
    }
}

TEST_F(GraphicBufferTest, ImportAdoptsTheDescriptorAndItsSize)
{
    GraphicBufferAllocator gba(host.allocator, -1);
    int memfd = memfd_create("imported", MFD_CLOEXEC);
    ASSERT_GE(memfd, 0);
    // The file is 8388608 bytes while the allocation asks for only 4096. The reported size must be
    // the file's, not the requested one.
    ASSERT_EQ(ftruncate(memfd, 8 << 20), 0);
    VkImportMemoryFdInfoKHR import = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, nullptr,
                                      VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, memfd};
    VkMemoryAllocateInfo info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &import, 4096, 0};
    EXPECT_TRUE(GraphicBufferAllocator::IsGraphicsHwBufAllocation(info));
    int fd = -1;
    uint64_t size = 0;
    void* record = nullptr;
    ASSERT_EQ(gba.CreateGraphicsHwBuf(info, fd, size, record), 0u);
    EXPECT_EQ(fd, memfd);
    EXPECT_EQ(size, 8388608u);
    EXPECT_EQ(static_cast<DrmBuffer*>(record)->bufferFd, memfd);
    EXPECT_EQ(drmLog.Count(GEM_CREATE), 0u);
    // The import took over the caller's descriptor instead of duplicating it, so destroying the
    // record closes memfd. The test must not close it again.
    gba.DestroyGraphicHwBuffer(record);
    EXPECT_FALSE(IsOpen(memfd));

    // Export and import together: the export wins and makes a new buffer.
    int other = memfd_create("ignored", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(other, 4096), 0);
    import.fd = other;
    VkExportMemoryAllocateInfo exportInfo = {VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO, &import,
                                             VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT};
    // Both structures are now on the chain: info points to the export, which points to the import.
    info.pNext = &exportInfo;
    ASSERT_EQ(gba.CreateGraphicsHwBuf(info, fd, size, record), 0u);
    // The ignored file is 4096 bytes too, so the size cannot tell the two buffers apart; the
    // descriptor and the create count do.
    EXPECT_NE(fd, other);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(drmLog.Count(GEM_CREATE), 1u);
    gba.DestroyGraphicHwBuffer(record);
    EXPECT_TRUE(IsOpen(other));
    close(other);

    // Neither structure: no buffer.
    info.pNext = nullptr;
    EXPECT_EQ(gba.CreateGraphicsHwBuf(info, fd, size, record), 1u);
}

TEST_F(GraphicBufferTest, ImportSmallerThanTheAllocationFailsAndLeavesItToTheCaller)
{
    GraphicBufferAllocator gba(host.allocator, -1);
    int memfd = memfd_create("small", MFD_CLOEXEC);
    ASSERT_GE(memfd, 0);
    ASSERT_EQ(ftruncate(memfd, 4096), 0);
    VkImportMemoryFdInfoKHR import = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, nullptr,
                                      VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT, memfd};
    // One byte more than the file holds, the smallest request that has to be refused.
    VkMemoryAllocateInfo info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &import, 4097, 0};
    int fd = 77;
    uint64_t size = 99;
    void* record = nullptr;
    LogCapture log;
    EXPECT_EQ(gba.CreateGraphicsHwBuf(info, fd, size, record), 12u);
    EXPECT_NE(log.Take().find("Import buffer is smaller than the allocation(fd=" + std::to_string(memfd) +
                              ", size=4096, want=4097)."),
              std::string::npos);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(host.Live(), 0);
    EXPECT_TRUE(IsOpen(memfd));

    // The whole descriptor, or less of it, imports.
    for (VkDeviceSize wanted : {VkDeviceSize{4096}, VkDeviceSize{1}}) {
        info.allocationSize = wanted;
        // A successful import takes the descriptor and closes it on destroy, so each round hands
        // over a duplicate and memfd lives on for the next one.
        int again = dup(memfd);
        import.fd = again;
        ASSERT_EQ(gba.CreateGraphicsHwBuf(info, fd, size, record), 0u) << wanted;
        // Asking for 1 byte still reports the full 4096.
        EXPECT_EQ(size, 4096u);
        gba.DestroyGraphicHwBuffer(record);
        EXPECT_FALSE(IsOpen(again));
    }
    close(memfd);
}

TEST_F(GraphicBufferTest, ImportOfAnUnsizableDescriptorFailsAndLeavesItToTheCaller)
{
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    int empty = memfd_create("empty", MFD_CLOEXEC);
    ASSERT_GE(empty, 0);
    // Three ways to have no usable size: a pipe, a file of length 0 and a number that is no
    // descriptor.
    for (int fd : {pipeFds[0], empty, -1}) {
        VkImportMemoryFdInfoKHR import = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, nullptr,
                                          VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT, fd};
        int outFd = 77;
        uint64_t size = 99;
        void* record = nullptr;
        EXPECT_EQ(GetMemorysizeByImportFd(import, host.allocator, outFd, size, record), 12u) << fd;
        EXPECT_EQ(record, nullptr);
        // A failed import leaves the caller's size as it was, which the marker value 99 shows.
        EXPECT_EQ(size, 99u);
        EXPECT_EQ(host.Live(), 0);
    }
    EXPECT_TRUE(IsOpen(pipeFds[0]));
    EXPECT_TRUE(IsOpen(empty));
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(empty);

    // The file used here is empty as well, yet the result is 2 and not 12: the record is allocated
    // before the descriptor is sized. That is also why the loop above checks that no host memory
    // stays live, since the record has to be given back when sizing fails.
    host.FailNext(1);
    int memfd = memfd_create("imported", MFD_CLOEXEC);
    VkImportMemoryFdInfoKHR import = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, nullptr,
                                      VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT, memfd};
    int outFd = -1;
    uint64_t size = 0;
    void* record = nullptr;
    LogCapture log;
    EXPECT_EQ(GetMemorysizeByImportFd(import, host.allocator, outFd, size, record), 2u);
    EXPECT_NE(log.Take().find("Alloc import buffer handle failed."), std::string::npos);
    close(memfd);
}

TEST_F(GraphicBufferTest, ShareableAllocationsAreRecognisedByHandleType)
{
    const struct {
        bool exportStruct;
        uint32_t types;
        bool expected;
    } cases[] = {
        {true, VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT, true},
        {true, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, true},
        {true, VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_BIT, false},
        {false, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, true},
        {false, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, false},
    };
    for (const auto& c : cases) {
        VkExportMemoryAllocateInfo exportInfo = {VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO, nullptr, c.types};
        VkImportMemoryFdInfoKHR import = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, nullptr,
                                          static_cast<VkExternalMemoryHandleTypeFlagBits>(c.types), -1};
        // Both structures are filled in each round, but only the selected one is chained. The
        // import carries descriptor -1 and is still recognised, so the answer rests on the handle
        // type alone.
        VkMemoryAllocateInfo info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                                     c.exportStruct ? static_cast<const void*>(&exportInfo) : &import, 4096, 0};
        EXPECT_EQ(GraphicBufferAllocator::IsGraphicsHwBufAllocation(info), c.expected) << c.types;
    }
    VkMemoryAllocateInfo plain = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 4096, 0};
    EXPECT_FALSE(GraphicBufferAllocator::IsGraphicsHwBufAllocation(plain));
}

TEST_F(GraphicBufferTest, RenderNodeOwnership)
{
    int own = -1;
    // Open files of the emulated node are counted because the node's descriptor number could be
    // reused after a close, while this count must return to its start.
    size_t files = KmdDrmOpenFileCount();
    {
        GraphicBufferAllocator gba(host.allocator, -1);
        own = gba.GetImpl().GetDrmFd();
        ASSERT_GE(own, 0);
        EXPECT_FALSE(gba.GetImpl().IsFdBorrowed());
    }
    EXPECT_EQ(KmdDrmOpenFileCount(), files);

    // A node passed in is only borrowed: the allocator uses it, but it must still be open after
    // the allocator is gone, and the test closes it.
    int given = KmdOpen(KMD_DRM_RENDER_NODE, O_RDWR | O_CLOEXEC);
    ASSERT_GE(given, 0);
    {
        GraphicBufferAllocator gba(host.allocator, given);
        EXPECT_TRUE(gba.GetImpl().IsFdBorrowed());
        void* out = nullptr;
        ASSERT_EQ(gba.Allocate(uint64_t{4096}, &out), 0u);
        gba.DestroyGraphicHwBuffer(out);
    }
    EXPECT_TRUE(IsOpen(given));
    EXPECT_EQ(KmdClose(given), 0);

    // Without the emulated device the real node is asked; where there is
    // none the allocator only warns and its buffer requests fail.
    if (access(KMD_DRM_RENDER_NODE, F_OK) == 0) {
        return;
    }
    {
        // Takes the emulated device away for this scope only. The capture below has to exist
        // before the allocator, because the warning is logged while it is constructed.
        const TestSupport::ScopedKrelDevice noDevice(nullptr);
        LogCapture log;
        GraphicBufferAllocator gba(host.allocator, -1);
        EXPECT_NE(log.Take().find("[DrmBufferAllocator] Get default devFd failed."), std::string::npos);
        EXPECT_LT(gba.GetImpl().GetDrmFd(), 0);
        void* out = nullptr;
        // Construction succeeds without a node, so the missing descriptor shows up only here, as
        // an ordinary failure with a null output.
        EXPECT_EQ(gba.Allocate(uint64_t{4096}, &out), 1u);
        EXPECT_EQ(out, nullptr);
    }
}

}  // namespace
