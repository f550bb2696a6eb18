// The DRM buffer allocator on the emulated render node: linear strides and
// sizes, the compressed layout and its header, argument checks and the
// clean-up of every failing kernel request.
#include <errno.h>
#include <fcntl.h>
#include <libdrm/drm_fourcc.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/tests/kmd_counts.h"
#include "gles/egl/winsys/wsialloc.h"
#include "platform/kmd/kmd_command_log.h"
#include "platform/kmd/kmd_drm.h"
#include "platform/seam/kmd_seam.h"
#include "platform/uapi/drm_gem_abi.h"
#include "umd/utils/testsupport/buffer_sharing.h"

namespace {


// A failed fstat gives -1, which matches no expected size, so a bad descriptor shows up as a size
// mismatch in the caller.
off_t fd_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Every test starts with an open render node, an allocator made from it, and a list of the GEM
// handles that were live beforehand. A test may replace node and allocator, as the failure test
// does, because TearDown works on whatever the members hold at the end.
class Wsialloc : public testing::Test {
protected:
    // The render-node requests this test sends, counted from its fixture's
    // start.
    KmdDrmLog drmLog;

    void SetUp() override
    {
        setenv("KREL_DEVICE", "emulated", 1);
        KmdDrmResetLog();
        // The baseline is taken before the node is opened, so whatever the test adds counts as new
        // in TearDown.
        gems = egl_test::LiveGems();
        node = KmdOpen(KMD_DRM_RENDER_NODE, O_RDWR | O_CLOEXEC);
        ASSERT_GE(node, 0);
        ASSERT_EQ(wsialloc_init(node, &allocator), 0);
    }
    void TearDown() override
    {
        KmdDrmResetLog();
        // This check has to come before KmdClose: closing the node drops the handles it still owns
        // and would hide a leak.
        EXPECT_EQ(egl_test::GemsAddedSince(gems).size(), 0u) << "the allocator keeps no GEM handle";
        KmdClose(node);
    }
    int node = -1;
    wsialloc_allocator allocator = -1;
    std::vector<uint64_t> gems;  // the node's handles before the test
};

TEST_F(Wsialloc, LinearStridesAndRequestedSizes)
{
    // The expected strides are the row's bytes rounded up to a multiple of 512. 100 RGB565 pixels
    // take 200 bytes and give 512; 129 pixels of 4 bytes take 516 and give 1024; 128 such pixels
    // take exactly 512 and are not rounded further.
    struct Case {
        uint32_t fourcc;
        uint32_t width;
        uint32_t height;
        uint32_t stride;
    } cases[] = {
        {DRM_FORMAT_XRGB8888, 1, 1, 512},
        {DRM_FORMAT_RGB565, 100, 3, 512},
        {DRM_FORMAT_XRGB8888, 129, 2, 1024},
        {DRM_FORMAT_XRGB8888 | 0x80000000u, 128, 1, 512},  // the big-endian flag is ignored
        {DRM_FORMAT_XRGB8888, 8192, 8192, 32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.fourcc << std::dec << " " << c.width << "x" << c.height);
        uint32_t stride = 0;
        int32_t fd = -1;
        ASSERT_EQ(wsialloc_alloc(&allocator, c.fourcc, wsialloc_size(c.width, c.height), &stride, &fd), 0);
        EXPECT_EQ(stride, c.stride);
        ZentGemCreate sent = {};
        ASSERT_TRUE(drmLog.LastRecord(DRM_IOCTL_ZENT_GEM_CREATE, &sent, sizeof(sent)));
        // The requested size is height times stride with no rounding to pages: 129x2 asks for 2 *
        // 1024 = 2048 bytes, and 1x1 for only 512.
        EXPECT_EQ(sent.size, static_cast<uint64_t>(c.height) * c.stride);
        EXPECT_EQ(sent.flags, WSIALLOC_GEM_FLAGS);
        struct drm_prime_handle prime = {};
        ASSERT_TRUE(drmLog.LastRecord(DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime, sizeof(prime)));
        // DRM_RDWR lets whoever receives the descriptor map it for writing. The close-on-exec half
        // of the flags is checked again below on the descriptor itself.
        EXPECT_EQ(prime.flags, static_cast<uint32_t>(DRM_CLOEXEC | DRM_RDWR));
        EXPECT_EQ(fd_size(fd), static_cast<off_t>(c.height) * c.stride);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        // The descriptor belongs to the caller after a successful allocation, so each case closes
        // its own.
        close(fd);
    }
}

TEST_F(Wsialloc, RefusesBadArgumentsBeforeAnyRequest)
{
    uint32_t stride = 0;
    int32_t fd = -1;
    wsialloc_allocator bad = -1;
    // Each row spoils one argument and keeps the others valid, so a refusal can only come from
    // that argument. 8193 is one past the 8192 that the linear test allocates successfully in both
    // directions.
    struct Case {
        const char* what;
        const wsialloc_allocator* allocator;
        uint32_t fourcc;
        uint64_t size;
        uint32_t* stride;
        int32_t* fd;
    } cases[] = {
        {"no allocator", nullptr, DRM_FORMAT_XRGB8888, wsialloc_size(1, 1), &stride, &fd},
        {"negative allocator", &bad, DRM_FORMAT_XRGB8888, wsialloc_size(1, 1), &stride, &fd},
        {"no stride", &allocator, DRM_FORMAT_XRGB8888, wsialloc_size(1, 1), nullptr, &fd},
        {"no descriptor", &allocator, DRM_FORMAT_XRGB8888, wsialloc_size(1, 1), &stride, nullptr},
        {"zero width", &allocator, DRM_FORMAT_XRGB8888, wsialloc_size(0, 1), &stride, &fd},
        {"zero height", &allocator, DRM_FORMAT_XRGB8888, wsialloc_size(1, 0), &stride, &fd},
        {"too wide", &allocator, DRM_FORMAT_XRGB8888, wsialloc_size(8193, 1), &stride, &fd},
        {"too tall", &allocator, DRM_FORMAT_XRGB8888, wsialloc_size(1, 8193), &stride, &fd},
        {"NV12", &allocator, DRM_FORMAT_NV12, wsialloc_size(16, 16), &stride, &fd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(wsialloc_alloc(c.allocator, c.fourcc, c.size, c.stride, c.fd), -EINVAL);
    }
    // One count after the loop covers all the rows: had a single case got as far as creating a
    // buffer, it would not be zero.
    EXPECT_EQ(drmLog.Count(DRM_IOCTL_ZENT_GEM_CREATE), 0u);
    // The refused init must leave bad negative, because the wsialloc_term(&bad) check below relies
    // on it.
    EXPECT_EQ(wsialloc_init(-1, &bad), -EINVAL);
    EXPECT_EQ(wsialloc_init(node, nullptr), -EINVAL);
    EXPECT_EQ(wsialloc_term(nullptr), -EINVAL);
    EXPECT_EQ(wsialloc_term(&bad), -EINVAL);
    EXPECT_EQ(wsialloc_term(&allocator), 0);
}

TEST_F(Wsialloc, FailingRequestsReleaseWhatWasMade)
{
    // err is the errno injected into the request; linear and compressed are the results expected
    // from the two allocation calls. They differ only for a failing GEM close, where the linear
    // call gives -1 and the compressed one -EIO.
    struct Case {
        const char* what;
        unsigned long request;
        int err;
        int linear;
        int compressed;
    } cases[] = {
        {"GEM create", DRM_IOCTL_ZENT_GEM_CREATE, ENOMEM, -ENOMEM, -ENOMEM},
        // No handle exists when the create fails, whatever errno says.
        {"GEM create without errno", DRM_IOCTL_ZENT_GEM_CREATE, 0, -1, -1},
        {"PRIME export", DRM_IOCTL_PRIME_HANDLE_TO_FD, EINVAL, -1, -1},
        {"GEM close", DRM_IOCTL_GEM_CLOSE, EINVAL, -1, -EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int compressed = 0; compressed < 2; ++compressed) {
            KmdDrmResetLog();
            KmdDrmFailCommand(c.request, 1, c.err);
            // 77 is a marker: it is no multiple of 512, so no allocation could produce it. Finding
            // it and the -1 descriptor unchanged afterwards shows that a failed call writes
            // neither output.
            uint32_t stride = 77;
            int32_t fd = -1;
            int result;
            if (compressed) {
                wsialloc_request request = {DRM_FORMAT_ABGR8888, 77, -1};
                wsialloc_layout layout;
                result = wsialloc_alloc_vrlc(&allocator, wsialloc_size(64, 64), &request, &layout);
                fd = request.fd;
                stride = request.stride;
                EXPECT_EQ(result, c.compressed);
            } else {
                result = wsialloc_alloc(&allocator, DRM_FORMAT_XRGB8888, wsialloc_size(16, 16), &stride, &fd);
                EXPECT_EQ(result, c.linear);
            }
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(stride, 77u);
            // A failed close leaves its handle with the node; the exported
            // descriptor was closed by the allocator.
            EXPECT_EQ(egl_test::GemsAddedSince(gems).size(), c.request == DRM_IOCTL_GEM_CLOSE ? 1u : 0u);
            // Drop what a failed close left behind so cases stay independent.
            KmdClose(node);
            node = KmdOpen(KMD_DRM_RENDER_NODE, O_RDWR | O_CLOEXEC);
            ASSERT_GE(node, 0);
            // The reopened node may have a different descriptor number, and the old one is closed.
            // The allocator value is the node's descriptor, so a plain assignment is enough here
            // without another wsialloc_init.
            allocator = node;
        }
    }
}

TEST_F(Wsialloc, CompressedLayoutAndHeader)
{
    // The numbers follow from blocks of 32x4 pixels, each with 4 header bytes and 512 body bytes.
    // 64x64 is 2 columns by 16 rows, so 32 blocks. A header row of 8 bytes is rounded up to 32,
    // and 16 such rows make 512 bytes, rounded up to a 4096-byte page. A body row is 2 * 512 =
    // 1024 bytes, and 16 rows give 16384.
    wsialloc_layout layout;
    ASSERT_EQ(wsialloc_vrlc_layout(DRM_FORMAT_ABGR8888, 64, 64, &layout), 0);
    EXPECT_EQ(layout.plane_count, 2u);
    EXPECT_EQ(layout.offsets[0], 0u);
    EXPECT_EQ(layout.strides[0], 32u);
    EXPECT_EQ(layout.sizes[0], 4096u);
    EXPECT_EQ(layout.offsets[1], 4096u);
    EXPECT_EQ(layout.strides[1], 1024u);
    EXPECT_EQ(layout.sizes[1], 16384u);
    EXPECT_EQ(layout.aligned_width, 64u);
    EXPECT_EQ(layout.aligned_height, 64u);
    EXPECT_EQ(layout.block_count, 32u);

    // Both dimensions round up to whole blocks: 33 becomes 64 and 5 becomes 8, which is 2 columns
    // by 2 rows, or 4 blocks.
    ASSERT_EQ(wsialloc_vrlc_layout(DRM_FORMAT_XRGB8888, 33, 5, &layout), 0);
    EXPECT_EQ(layout.strides[0], 32u);
    EXPECT_EQ(layout.strides[1], 1024u);
    EXPECT_EQ(layout.aligned_width, 64u);
    EXPECT_EQ(layout.aligned_height, 8u);
    EXPECT_EQ(layout.block_count, 4u);

    ASSERT_EQ(wsialloc_vrlc_layout(DRM_FORMAT_ABGR8888, 300, 8, &layout), 0);  // 10 columns: 40 header bytes per row
    EXPECT_EQ(layout.strides[0], 64u);

    // The body is given whole pages on top of the shared layout: 33 x 5
    // has 2048 payload bytes, 1920 x 1080 exactly 2025 pages of them
    // after a 17-page header.
    ASSERT_EQ(wsialloc_vrlc_layout(DRM_FORMAT_XRGB8888, 33, 5, &layout), 0);
    EXPECT_EQ(layout.sizes[1], 4096u);
    // 1920x1080 is 60 columns by 270 rows. Header rows of 240 bytes round up to 256, and 270 * 256
    // = 69120 rounds up to 69632. Body rows are 60 * 512 = 30720 bytes.
    ASSERT_EQ(wsialloc_vrlc_layout(DRM_FORMAT_ABGR8888, 1920, 1080, &layout), 0);
    EXPECT_EQ(layout.strides[0], 256u);
    EXPECT_EQ(layout.sizes[0], 69632u);
    EXPECT_EQ(layout.offsets[1], 69632u);
    EXPECT_EQ(layout.strides[1], 30720u);
    EXPECT_EQ(layout.sizes[1], 8294400u);

    // A client's width whose body row passes 32 bits has no layout the
    // plane fields can carry; a wrapped stride would place every row wrong.
    EXPECT_EQ(wsialloc_vrlc_layout(DRM_FORMAT_ABGR8888, 0xFFFFFFFFu, 4, &layout), -EINVAL);
    // The body row fits here, at 2048 * 512 = 1048576 bytes, but 4096 rows of it come to exactly
    // 2^32 bytes, one more than 32 bits can hold.
    EXPECT_EQ(wsialloc_vrlc_layout(DRM_FORMAT_ABGR8888, 65536, 16384, &layout), -EINVAL);

    wsialloc_request request = {DRM_FORMAT_ABGR8888, 0, -1};
    ASSERT_EQ(wsialloc_alloc_vrlc(&allocator, wsialloc_size(64, 64), &request, &layout), 0);
    EXPECT_EQ(request.stride, 512u);  // 256 bytes of pixels per row, rounded as a linear row
    ASSERT_GE(request.fd, 0);
    // 4096 header bytes plus 16384 body bytes.
    EXPECT_EQ(fd_size(request.fd), 20480);
    auto* words = static_cast<uint32_t*>(mmap(nullptr, 20480, PROT_READ, MAP_SHARED, request.fd, 0));
    ASSERT_NE(words, MAP_FAILED);
    // The whole header page is checked, although 64x64 uses only its first 512 bytes, so the
    // padding must carry the header word too.
    for (size_t i = 0; i < 4096 / 4; ++i) {
        ASSERT_EQ(words[i], WSIALLOC_VRLC_HEADER_WORD) << i;
    }
    EXPECT_EQ(words[4096 / 4], 0u) << "the body is not written";
    munmap(words, 20480);

    egl_plane_import planes;
    // Both planes name the same descriptor and differ only in offset, so the single close at the
    // end releases it. The unused third plane must be marked with handle -1 and kind 0, since
    // planes starts out uninitialised.
    wsialloc_vrlc_plane_desc(&layout, request.fd, &planes);
    EXPECT_EQ(planes.offset[1], 4096);
    EXPECT_EQ(planes.stride[1], 1024);
    EXPECT_EQ(planes.handle[0], request.fd);
    EXPECT_EQ(planes.handle[1], request.fd);
    EXPECT_EQ(planes.kind[1], 2);
    EXPECT_EQ(planes.size[1], 16384);
    EXPECT_EQ(planes.handle[2], -1);
    EXPECT_EQ(planes.kind[2], 0);
    close(request.fd);
}

TEST_F(Wsialloc, HeaderSetUpFailuresCloseTheDescriptor)
{
    wsialloc_layout layout;
    wsialloc_vrlc_layout(DRM_FORMAT_ABGR8888, 64, 64, &layout);
    // Each function breaks one field of an otherwise valid 64x64 layout: 33 is no multiple of the
    // 32-pixel block width, 5 none of the 4-pixel height, and 2^62 bytes is more than can be
    // mapped.
    struct Case {
        const char* what;
        void (*spoil)(wsialloc_layout&);
    } cases[] = {
        {"no body", [](wsialloc_layout& l) { l.sizes[1] = 0; }},
        {"unaligned width", [](wsialloc_layout& l) { l.aligned_width = 33; }},
        {"unaligned height", [](wsialloc_layout& l) { l.aligned_height = 5; }},
        {"unaligned header", [](wsialloc_layout& l) { l.sizes[0] = 100; }},
        {"unmappable", [](wsialloc_layout& l) { l.sizes[1] = 1ull << 62; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = memfd_create("header", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The file is given the full size of the intact layout, so a short file cannot be the
        // cause of a failure.
        ASSERT_EQ(ftruncate(fd, 20480), 0);
        wsialloc_layout spoilt = layout;
        c.spoil(spoilt);
        EXPECT_LT(wsialloc_vrlc_header_init(fd, &spoilt), 0);
        // On failure wsialloc_vrlc_header_init takes care of closing the descriptor it was given;
        // a caller that closed it again could hit an unrelated file that had reused the number.
        EXPECT_FALSE(TestSupport::IsOpen(fd));
        if (TestSupport::IsOpen(fd)) {
            close(fd);
        }
    }
}

}  // namespace
