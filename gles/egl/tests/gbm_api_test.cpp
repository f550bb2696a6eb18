// The exported GBM functions through the built libzentgl.so, loaded as an
// application loads it, on a DRM descriptor of the emulated render node.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <libdrm/drm_fourcc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gles/egl/tests/kmd_counts.h"
#include "gles/egl/tests/zentgl_exports.h"
#include "gles/egl/winsys/gbm_api.h"
#include "umd/utils/testsupport/buffer_sharing.h"
#include "platform/kmd/kmd_drm.h"

namespace {

using TestSupport::kVrlc;

// Checks the library's GBM entry points one call at a time, through the function table L, with no
// EGL display involved. Before each test the fixture records the live GEM handles, opens the node
// and makes one device on it; the tests hang their buffers and surfaces on that device. Teardown
// destroys the device, then checks that the node is still open and that no handle was added since
// the record, and closes the node last. A test therefore has to destroy each buffer it makes, or
// it fails in teardown even when its own checks pass.
class GbmApi : public ZentglExportsTest {
protected:
    void SetUp() override
    {
        ZentglLibraryTest::SetUp();
        ASSERT_NE(L.KmdOpen, nullptr);
        // Taken before the node is opened and the device made, so a handle that device creation
        // itself left behind would count as added too.
        gems = egl_test::LiveGems();
        node = L.KmdOpen("/dev/dri/renderD128", O_RDWR | O_CLOEXEC);
        ASSERT_GE(node, 0);
        device = L.gbm_create_device(node);
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override
    {
        // The device goes first because the two checks below are about what its destruction
        // leaves: the node must survive it and the handles must not. The node is closed only after
        // both, since a closed node could not show either.
        L.gbm_device_destroy(device);
        EXPECT_TRUE(TestSupport::IsOpen(node)) << "the device's descriptor stays the application's";
        EXPECT_EQ(egl_test::GemsAddedSince(gems).size(), 0u) << "every GEM handle was closed";
        L.KmdClose(node);
    }

    // Passes a list of exactly one modifier, so the result either has that modifier or is null;
    // there is no second entry to fall back to. The list is the address of the by-value parameter,
    // which lives only for the duration of the call.
    gbm_bo* Create(uint32_t w, uint32_t h, uint32_t format, uint64_t modifier)
    {
        return L.gbm_bo_create_with_modifiers(device, w, h, format, &modifier, 1);
    }

    int node = -1;
    gbm_device* device = nullptr;
    std::vector<uint64_t> gems;  // the node's handles before the test
};

TEST_F(GbmApi, DeviceAnswers)
{
    EXPECT_EQ(L.gbm_create_device(-1), nullptr);
    // A valid, open descriptor that is no DRM node, so the refusal has to come from what the
    // descriptor is and not from its number, as with -1 above.
    int not_drm = memfd_create("plain", MFD_CLOEXEC);
    EXPECT_EQ(L.gbm_create_device(not_drm), nullptr) << "a descriptor that cannot share buffers";
    close(not_drm);

    EXPECT_STREQ(L.gbm_device_get_backend_name(device), "QORVIX");
    EXPECT_EQ(L.gbm_device_get_backend_name(nullptr), nullptr);
    EXPECT_STREQ(L.gbm_device_get_backend_name(device), "QORVIX") << "a null query changes nothing";

    // The answer is a new descriptor that the caller owns and closes. Closing it leaves the node
    // itself open, which teardown checks again.
    int dup_fd = L.gbm_device_get_fd(device);
    ASSERT_GE(dup_fd, 0);
    EXPECT_NE(dup_fd, node);
    // A plain dup() clears the close-on-exec flag, so the copy has to be made in a way that sets
    // it.
    EXPECT_NE(fcntl(dup_fd, F_GETFD) & FD_CLOEXEC, 0);
    close(dup_fd);
    EXPECT_EQ(L.gbm_device_get_fd(nullptr), -1);

    struct Case {
        uint32_t format;
        uint32_t usage;
        // Compared as an exact value: a supported pair answers 1, not just something non-zero.
        // XRGB8888 is refused with usage 0 or with write alone, while NV12 and R8 are refused with
        // the same rendering usage that ABGR8888 passes with.
        int supported;
    } cases[] = {
        {DRM_FORMAT_XRGB8888, GBM_BO_USE_SCANOUT, 1},
        {DRM_FORMAT_ABGR8888, GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING, 1},
        {DRM_FORMAT_XRGB8888, 0, 0},
        {DRM_FORMAT_XRGB8888, GBM_BO_USE_SCANOUT | GBM_BO_USE_LINEAR, 1},
        {DRM_FORMAT_XRGB8888, GBM_BO_USE_WRITE, 0},
        {DRM_FORMAT_NV12, GBM_BO_USE_RENDERING, 0},
        {DRM_FORMAT_R8, GBM_BO_USE_RENDERING, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.format << " usage " << c.usage);
        EXPECT_EQ(L.gbm_device_is_format_supported(device, c.format, c.usage), c.supported);
    }
    EXPECT_EQ(L.gbm_device_is_format_supported(nullptr, DRM_FORMAT_XRGB8888, GBM_BO_USE_SCANOUT), 0);
}

TEST_F(GbmApi, LinearBufferObject)
{
    gbm_bo* bo = L.gbm_bo_create(device, 1, 1, DRM_FORMAT_XRGB8888, GBM_BO_USE_SCANOUT);
    ASSERT_NE(bo, nullptr);
    // One pixel needs 4 bytes, and the 64-pixel rows further down need 256, yet both report 512.
    // Code that walks the rows must use the reported stride and not width times 4.
    EXPECT_EQ(L.gbm_bo_get_stride(bo), 512u);
    EXPECT_EQ(L.gbm_bo_get_modifier(bo), 0u);
    EXPECT_EQ(L.gbm_bo_get_plane_count(bo), 1);
    EXPECT_EQ(L.gbm_bo_get_format(bo), DRM_FORMAT_XRGB8888);
    EXPECT_EQ(L.gbm_bo_get_width(bo), 1u);
    EXPECT_EQ(L.gbm_bo_get_height(bo), 1u);
    EXPECT_EQ(L.gbm_bo_get_device(bo), device);
    EXPECT_EQ(L.gbm_bo_get_offset(bo, 0), 0u);
    EXPECT_NE(L.gbm_bo_get_handle(bo).u32, 0u);
    EXPECT_EQ(L.gbm_bo_get_handle_for_plane(bo, 0).u32, L.gbm_bo_get_handle(bo).u32);
    // A plane the buffer lacks answers 0, unlike a null buffer, which answers 0xFFFFFFFF to the
    // same call in NullArguments.
    EXPECT_EQ(L.gbm_bo_get_handle_for_plane(bo, 1).u32, 0u) << "no second plane";
    // Counted after the handle was asked for several times, so asking again must not add another
    // handle.
    EXPECT_EQ(egl_test::GemsAddedSince(gems).size(), 1u) << "the buffer is imported into the device once";
    L.gbm_bo_destroy(bo);

    // A linear buffer is what every buffer made without modifiers is.
    const uint32_t linear_flags[] = {GBM_BO_USE_RENDERING | GBM_BO_USE_LINEAR, GBM_BO_USE_LINEAR,
                                     GBM_BO_USE_SCANOUT | GBM_BO_USE_WRITE | GBM_BO_USE_LINEAR};
    for (uint32_t flags : linear_flags) {
        SCOPED_TRACE(flags);
        gbm_bo* linear = L.gbm_bo_create(device, 64, 64, DRM_FORMAT_XRGB8888, flags);
        ASSERT_NE(linear, nullptr);
        EXPECT_EQ(L.gbm_bo_get_modifier(linear), 0u);
        EXPECT_EQ(L.gbm_bo_get_format(linear), DRM_FORMAT_XRGB8888);
        EXPECT_EQ(L.gbm_bo_get_stride(linear), 512u);
        L.gbm_bo_destroy(linear);
    }
    // Flags outside scan-out, rendering, write and linear, or none, make
    // nothing.
    for (uint32_t flags : {0x0u, 0x2u, 0x3u, 0x20u, 0x14u | 0x40u}) {
        SCOPED_TRACE(flags);
        // One foreign bit is enough to refuse: 0x3 is scan-out plus 0x2, and 0x14 | 0x40 is
        // rendering with linear, which the loop above accepts, plus 0x40.
        EXPECT_EQ(L.gbm_bo_create(device, 16, 16, DRM_FORMAT_XRGB8888, flags), nullptr);
    }
    EXPECT_EQ(L.gbm_bo_create(nullptr, 16, 16, DRM_FORMAT_XRGB8888, GBM_BO_USE_SCANOUT), nullptr);
    EXPECT_EQ(L.gbm_bo_create(device, 16, 16, DRM_FORMAT_NV12, GBM_BO_USE_SCANOUT), nullptr);
    EXPECT_EQ(L.gbm_bo_create(device, 0, 16, DRM_FORMAT_XRGB8888, GBM_BO_USE_SCANOUT), nullptr);
    // The width alone is at fault here, as a height of 16 passes elsewhere. 8192 is not tried, so
    // this test does not pin the exact limit.
    EXPECT_EQ(L.gbm_bo_create(device, 8193, 16, DRM_FORMAT_XRGB8888, GBM_BO_USE_SCANOUT), nullptr);
}

TEST_F(GbmApi, CompressedBufferObject)
{
    gbm_bo* bo = Create(64, 64, DRM_FORMAT_ABGR8888, kVrlc);
    ASSERT_NE(bo, nullptr);
    EXPECT_EQ(L.gbm_bo_get_modifier(bo), kVrlc);
    EXPECT_EQ(L.gbm_bo_get_plane_count(bo), 2);
    EXPECT_EQ(L.gbm_bo_get_stride_for_plane(bo, 0), 32u);
    // A body row covers a row of 4 x 4 pixel blocks: 64 pixels x 4 rows x 4 bytes = 1024. The 64
    // pixel rows make 16 such rows, so the body is 16384 bytes, as large as the uncompressed
    // pixels.
    EXPECT_EQ(L.gbm_bo_get_stride_for_plane(bo, 1), 1024u);
    EXPECT_EQ(L.gbm_bo_get_offset(bo, 0), 0u);
    EXPECT_EQ(L.gbm_bo_get_offset(bo, 1), 4096u);
    EXPECT_EQ(L.gbm_bo_get_stride(bo), 0u) << "one stride cannot describe two planes";
    int fd = L.gbm_bo_get_fd(bo);
    ASSERT_GE(fd, 0);
    // Both planes share one descriptor: the header's 4096 bytes plus 16 x 1024 bytes of body make
    // 20480. The seek moves the file offset, which does not disturb the mmap below because that
    // names its own offset.
    EXPECT_EQ(lseek(fd, 0, SEEK_END), 20480);
    // The body starts at 4096, so this page is the whole header plane with its padding, 1024 words
    // in all. The mapping is shared, so it reads the buffer's own memory.
    auto* words = static_cast<uint32_t*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    ASSERT_NE(words, MAP_FAILED);
    int wrong = 0;
    for (size_t i = 0; i < 1024; ++i) {
        // Counts the mismatches, so that a bad header gives one failure with a total instead of up
        // to 1024 separate ones. A new buffer must have this word throughout its header before
        // anything is drawn.
        wrong += words[i] != 0x00006060u;
    }
    EXPECT_EQ(wrong, 0) << "every header word";
    munmap(words, 4096);
    close(fd);
    L.gbm_bo_destroy(bo);
    // Checked here as well as in teardown, so a handle leaked by the exported buffer is not blamed
    // on the cases below.
    EXPECT_EQ(egl_test::GemsAddedSince(gems).size(), 0u);

    struct Case {
        const char* what;
        uint32_t width;
        uint32_t height;
        uint32_t format;
        std::vector<uint64_t> modifiers;
        // May differ from the requested format, because a compressed buffer takes its family's
        // format: ARGB8888 comes back as ABGR8888 and XRGB8888 as XBGR8888. A linear buffer keeps
        // the format it was asked for.
        uint32_t result_format;  // 0: no buffer, errno EINVAL
        uint64_t modifier;
    } cases[] = {
        // The first modifier of the list a buffer can be laid out with
        // wins; a buffer never carries a modifier its caller did not list.
        // The compressed layout needs more than 32 pixels each way.
        {"32x32 with only the compressed modifier", 32, 32, DRM_FORMAT_ABGR8888, {kVrlc}, 0, 0},
        {"33x32 with only the compressed modifier", 33, 32, DRM_FORMAT_ABGR8888, {kVrlc}, 0, 0},
        {"32x32 with linear listed after it", 32, 32, DRM_FORMAT_ABGR8888, {kVrlc, 0}, DRM_FORMAT_ABGR8888, 0},
        {"33x33 compressed", 33, 33, DRM_FORMAT_ABGR8888, {kVrlc}, DRM_FORMAT_ABGR8888, kVrlc},
        {"a list leading with linear", 33, 33, DRM_FORMAT_ABGR8888, {0, kVrlc}, DRM_FORMAT_ABGR8888, 0},
        {"folded onto its family", 64, 64, DRM_FORMAT_ARGB8888, {kVrlc}, DRM_FORMAT_ABGR8888, kVrlc},
        {"XR24 family", 64, 64, DRM_FORMAT_XRGB8888, {kVrlc}, DRM_FORMAT_XBGR8888, kVrlc},
        {"linear keeps its format", 64, 64, DRM_FORMAT_XRGB8888, {0, kVrlc}, DRM_FORMAT_XRGB8888, 0},
        {"NV12 has no compressed family", 64, 64, DRM_FORMAT_NV12, {kVrlc}, 0, 0},
        {"only the invalid modifier", 64, 64, DRM_FORMAT_ABGR8888, {0x00FFFFFFFFFFFFFFull}, 0, 0},
        {"an unknown vendor modifier before the compressed one", 64, 64, DRM_FORMAT_ABGR8888,
         {0x0100000000000001ull, kVrlc}, DRM_FORMAT_ABGR8888, kVrlc},
        {"the invalid modifier before linear", 64, 64, DRM_FORMAT_ABGR8888, {0x00FFFFFFFFFFFFFFull, 0},
         DRM_FORMAT_ABGR8888, 0},
        {"only an unknown vendor modifier", 64, 64, DRM_FORMAT_ABGR8888, {0x0100000000000001ull}, 0, 0},
        {"only unknown modifiers, small", 16, 16, DRM_FORMAT_ABGR8888, {0x0100000000000001ull, 0x00FFFFFFFFFFFFFFull},
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Successful calls need not reset errno, so without this an EINVAL left by an earlier case
        // could pass for this one's.
        errno = 0;
        gbm_bo* made = L.gbm_bo_create_with_modifiers(device, c.width, c.height, c.format, c.modifiers.data(),
                                                      static_cast<unsigned>(c.modifiers.size()));
        if (c.result_format == 0) {
            EXPECT_EQ(made, nullptr);
            EXPECT_EQ(errno, EINVAL);
            continue;
        }
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(L.gbm_bo_get_format(made), c.result_format);
        EXPECT_EQ(L.gbm_bo_get_modifier(made), c.modifier);
        EXPECT_EQ(L.gbm_bo_get_plane_count(made), c.modifier != 0 ? 2 : 1);
        L.gbm_bo_destroy(made);
    }
    errno = 0;
    // A count of 1 with no list behind it is an error and must not be taken as a request for a
    // linear buffer.
    EXPECT_EQ(L.gbm_bo_create_with_modifiers(device, 64, 64, DRM_FORMAT_ABGR8888, nullptr, 1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(L.gbm_bo_create_with_modifiers(nullptr, 64, 64, DRM_FORMAT_ABGR8888, &kVrlc, 1), nullptr);
}

TEST_F(GbmApi, NullArguments)
{
    // The answers for null are not uniformly zero. Format and modifier give their invalid values,
    // since modifier 0 would mean linear; the descriptor gives -1; and the plain handle gives 0
    // where the per-plane one gives 0xFFFFFFFF.
    EXPECT_EQ(L.gbm_bo_get_format(nullptr), 0x49564C44u);
    EXPECT_EQ(L.gbm_bo_get_modifier(nullptr), 0x00FFFFFFFFFFFFFFull);
    EXPECT_EQ(L.gbm_bo_get_handle_for_plane(nullptr, 0).u32, 0xFFFFFFFFu);
    EXPECT_EQ(L.gbm_bo_get_handle(nullptr).u32, 0u);
    EXPECT_EQ(L.gbm_bo_get_fd(nullptr), -1);
    EXPECT_EQ(L.gbm_bo_get_width(nullptr), 0u);
    EXPECT_EQ(L.gbm_bo_get_height(nullptr), 0u);
    EXPECT_EQ(L.gbm_bo_get_stride(nullptr), 0u);
    EXPECT_EQ(L.gbm_bo_get_stride_for_plane(nullptr, 0), 0u);
    EXPECT_EQ(L.gbm_bo_get_offset(nullptr, 0), 0u);
    EXPECT_EQ(L.gbm_bo_get_plane_count(nullptr), 0);
    EXPECT_EQ(L.gbm_bo_get_device(nullptr), nullptr);
    EXPECT_EQ(L.gbm_bo_get_user_data(nullptr), nullptr);
    // These calls return nothing to compare, so the test is that they come back at all. The same
    // goes for the other void calls below.
    L.gbm_bo_set_user_data(nullptr, this, nullptr);
    L.gbm_bo_destroy(nullptr);
    L.gbm_device_destroy(nullptr);
    uint32_t stride = 0;
    void* data = nullptr;
    EXPECT_EQ(L.gbm_bo_map(nullptr, 0, 0, 1, 1, GBM_BO_TRANSFER_READ, &stride, &data), nullptr);
    EXPECT_EQ(L.gbm_bo_write(nullptr, &stride, 4), -1);
    // The stride variable only serves as a non-null pointer, so the missing device is what is
    // refused. The next line turns it round: a real device and no description.
    EXPECT_EQ(L.gbm_bo_import(nullptr, GBM_BO_IMPORT_FD, &stride, 0), nullptr);
    EXPECT_EQ(L.gbm_bo_import(device, GBM_BO_IMPORT_FD, nullptr, 0), nullptr);
    EXPECT_EQ(L.gbm_surface_create(nullptr, 1, 1, DRM_FORMAT_XRGB8888, GBM_BO_USE_SCANOUT), nullptr);
    EXPECT_EQ(L.gbm_surface_lock_front_buffer(nullptr), nullptr);
    EXPECT_EQ(L.gbm_surface_has_free_buffers(nullptr), 0);
    L.gbm_surface_release_buffer(nullptr, nullptr);
    L.gbm_surface_destroy(nullptr);
    L.gbm_bo_unmap(nullptr, nullptr);
}

TEST_F(GbmApi, ExportedBufferImportsWithTheSameBytes)
{
    // 40 pixels take 160 bytes, less than the stride, so each row has padding after it. That lets
    // the test tell the width from the stride, both in the copies and in the bounds checks.
    constexpr uint32_t W = 40;
    constexpr uint32_t H = 12;
    gbm_bo* bo = L.gbm_bo_create(device, W, H, DRM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING | GBM_BO_USE_WRITE);
    ASSERT_NE(bo, nullptr);
    const uint32_t stride = L.gbm_bo_get_stride(bo);
    std::vector<uint32_t> pixels(stride / 4 * H);
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < stride / 4; ++x) {
            // Each word holds its own row and column, padding included, so a read from the wrong
            // place shows where it came from. The pixel at x 3, y 5 holds 0x00050003.
            pixels[y * stride / 4 + x] = y << 16 | x;
        }
    }
    // The length is in bytes and covers the padding too, so the later memcmp over whole rows
    // compares only bytes that were written here.
    ASSERT_EQ(L.gbm_bo_write(bo, pixels.data(), pixels.size() * 4), 0);

    int fd = L.gbm_bo_get_fd(bo);
    ASSERT_GE(fd, 0);
    gbm_import_fd_data data = {fd, W, H, stride, DRM_FORMAT_XRGB8888};
    gbm_bo* imported = L.gbm_bo_import(device, GBM_BO_IMPORT_FD, &data, GBM_BO_USE_RENDERING);
    close(fd);  // the import holds its own descriptor
    ASSERT_NE(imported, nullptr);
    EXPECT_EQ(L.gbm_bo_get_stride(imported), stride);
    // DRM returns the same handle when one buffer is imported again on the same node, and a single
    // close ends it for both users. The library therefore has to count the users of a handle,
    // which the destroys at the end of this test check.
    EXPECT_EQ(L.gbm_bo_get_handle(imported).u32, L.gbm_bo_get_handle(bo).u32)
        << "one buffer has one handle on one device";

    uint32_t map_stride = 0;
    void* map_data = nullptr;
    auto* mapped = static_cast<uint8_t*>(
        L.gbm_bo_map(imported, 0, 0, W, H, GBM_BO_TRANSFER_READ, &map_stride, &map_data));
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(map_stride, stride);
    EXPECT_EQ(memcmp(mapped, pixels.data(), pixels.size() * 4), 0);
    // Unmapping takes the cookie that the map call stored in map_data, not the address it
    // returned.
    L.gbm_bo_unmap(imported, map_data);

    // The mapping starts at the pixel asked for.
    struct Case {
        uint32_t x, y, w, h;
    } regions[] = {{3, 5, 2, 2}, {0, H - 1, W, 1}, {W - 1, 0, 1, H}};
    for (const Case& r : regions) {
        SCOPED_TRACE(testing::Message() << r.x << "," << r.y << " " << r.w << "x" << r.h);
        auto* at = static_cast<uint8_t*>(
            L.gbm_bo_map(bo, r.x, r.y, r.w, r.h, GBM_BO_TRANSFER_READ_WRITE, &map_stride, &map_data));
        ASSERT_NE(at, nullptr);
        uint32_t first;
        memcpy(&first, at, 4);
        // For the region at 3,5 of 2 x 2 the first word is 0x00050003. The last one lies one
        // stride plus 4 bytes further on and is 0x00060004, which shows that the returned stride
        // steps whole buffer rows and not region rows.
        EXPECT_EQ(first, r.y << 16 | r.x);
        uint32_t last;
        memcpy(&last, at + (r.h - 1) * map_stride + (r.w - 1) * 4, 4);
        EXPECT_EQ(last, (r.y + r.h - 1) << 16 | (r.x + r.w - 1));
        L.gbm_bo_unmap(bo, map_data);
    }
    // The bounds are the buffer's width and height, not its memory: column 40 would still lie
    // inside the row's padding, yet a width of 41 is refused. A start at row H and an empty region
    // are refused as well.
    EXPECT_EQ(L.gbm_bo_map(bo, 0, 0, W + 1, 1, 0, &map_stride, &map_data), nullptr);
    EXPECT_EQ(L.gbm_bo_map(bo, 0, H, 1, 1, 0, &map_stride, &map_data), nullptr);
    EXPECT_EQ(L.gbm_bo_map(bo, 0, 0, 0, 1, 0, &map_stride, &map_data), nullptr);
    // Writing zero bytes is an error, not a success that does nothing.
    EXPECT_EQ(L.gbm_bo_write(bo, pixels.data(), 0), -1);

    // The import goes first while the exporter is still alive. If this destroy closed the shared
    // handle outright, the exporter would be left with a dead one.
    L.gbm_bo_destroy(imported);
    EXPECT_EQ(egl_test::GemsAddedSince(gems).size(), 1u) << "the handle both objects share stays open for the exporter";
    // The exporter's buffer still holds its bytes and its handle.
    auto* again = static_cast<uint8_t*>(L.gbm_bo_map(bo, 0, 0, W, H, 0, &map_stride, &map_data));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(memcmp(again, pixels.data(), pixels.size() * 4), 0);
    L.gbm_bo_unmap(bo, map_data);
    L.gbm_bo_destroy(bo);
    EXPECT_EQ(egl_test::GemsAddedSince(gems).size(), 0u) << "closed with its last user";
}

// A buffer is used as large as its description says: one smaller than
// that is refused, and the caller's descriptor is left as it was.
TEST_F(GbmApi, ImportRefusesADescriptorSmallerThanItsDescription)
{
    int small = memfd_create("small", MFD_CLOEXEC);
    ASSERT_GE(small, 0);
    ASSERT_EQ(ftruncate(small, 4096), 0);
    // Finding a descriptor's size with lseek moves its offset, and duplicates share that offset.
    // Starting at 100 rather than 0 makes a forgotten restore, or a plain rewind, visible.
    ASSERT_EQ(lseek(small, 100, SEEK_SET), 100);
    // 4096 rows of 16384 bytes need 64 MiB, while the file has 4096 bytes.
    gbm_import_fd_data described = {small, 4096, 4096, 16384, DRM_FORMAT_XRGB8888};
    EXPECT_EQ(L.gbm_bo_import(device, GBM_BO_IMPORT_FD, &described, 0), nullptr);
    EXPECT_EQ(lseek(small, 0, SEEK_CUR), 100) << "the caller's file offset is put back";
    EXPECT_TRUE(TestSupport::IsOpen(small));
    close(small);

    gbm_bo* bo = L.gbm_bo_create(device, 40, 12, DRM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(bo, nullptr);
    int fd = L.gbm_bo_get_fd(bo);
    ASSERT_GE(fd, 0);
    const uint32_t stride = L.gbm_bo_get_stride(bo);
    const off_t size = lseek(fd, 0, SEEK_END);
    ASSERT_GT(size, 0);
    // Taken from the real size, which may hold more than the 12 rows asked for. With 8192 bytes
    // and a stride of 512, for example, 16 rows would fit and 17 would need 8704.
    const uint32_t rows = static_cast<uint32_t>(size / stride);
    struct Case {
        uint32_t height;
        uint32_t stride;
        // The cases sit on the exact edge: the full size fits, and one row or 4 bytes more does
        // not. The last case guards the multiplication: UINT32_MAX times itself is 1 in 32 bits,
        // which would seem to fit, so the product needs 64 bits.
        bool fits;
    } cases[] = {{rows, stride, true}, {rows + 1, stride, false}, {1, static_cast<uint32_t>(size), true},
                 {1, static_cast<uint32_t>(size) + 4, false}, {UINT32_MAX, UINT32_MAX, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << " rows of " << c.stride << " bytes in " << size);
        gbm_import_fd_data data = {fd, 40, c.height, c.stride, DRM_FORMAT_XRGB8888};
        gbm_bo* imported = L.gbm_bo_import(device, GBM_BO_IMPORT_FD, &data, 0);
        EXPECT_EQ(imported != nullptr, c.fits);
        if (imported != nullptr) {
            L.gbm_bo_destroy(imported);
        }
        // Checked after accepted and refused imports alike; the next case uses the same descriptor
        // again.
        EXPECT_TRUE(TestSupport::IsOpen(fd));
    }
    close(fd);
    L.gbm_bo_destroy(bo);
}

TEST_F(GbmApi, ImportWithModifier)
{
    gbm_bo* header = L.gbm_bo_create(device, 8, 8, DRM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    // Big enough for the body of a 64 x 64 buffer (16 rows of blocks of
    // 1024 bytes) after the header's page.
    gbm_bo* body = L.gbm_bo_create(device, 64, 40, DRM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(header, nullptr);
    ASSERT_NE(body, nullptr);
    int fds[2] = {L.gbm_bo_get_fd(header), L.gbm_bo_get_fd(body)};
    const off_t bodySize = lseek(fds[1], 0, SEEK_END);
    // The body needs 4096 + 16 x 1024 = 20480 bytes, which 40 rows at a stride of 512 just reach.
    // Were the buffer smaller, the import below would be refused for its size and the test would
    // say nothing about modifiers.
    ASSERT_GE(bodySize, 4096 + 16 * 1024);
    gbm_import_fd_modifier_data data = {};
    data.width = 64;
    data.height = 64;
    data.format = DRM_FORMAT_ARGB8888;
    data.num_fds = 2;
    data.fds[0] = fds[0];
    data.fds[1] = fds[1];
    // The strides and the body offset are those CompressedBufferObject reads from a 64 x 64
    // buffer. The planes come from two separate buffers here, so the body's offset counts from the
    // start of its own descriptor.
    data.strides[0] = 32;
    data.strides[1] = 1024;
    data.offsets[1] = 4096;
    data.modifier = kVrlc;
    gbm_bo* bo = L.gbm_bo_import(device, GBM_BO_IMPORT_FD_MODIFIER, &data, 0);
    ASSERT_NE(bo, nullptr);
    EXPECT_EQ(L.gbm_bo_get_format(bo), DRM_FORMAT_ABGR8888) << "folded onto its family";
    EXPECT_EQ(L.gbm_bo_get_plane_count(bo), 2);
    EXPECT_EQ(L.gbm_bo_get_offset(bo, 1), 4096u);
    // Each plane answers with its own handle.
    EXPECT_EQ(L.gbm_bo_get_handle_for_plane(bo, 0).u32, L.gbm_bo_get_handle(header).u32);
    EXPECT_EQ(L.gbm_bo_get_handle_for_plane(bo, 1).u32, L.gbm_bo_get_handle(body).u32);
    EXPECT_NE(L.gbm_bo_get_handle_for_plane(bo, 1).u32, L.gbm_bo_get_handle_for_plane(bo, 0).u32);
    // Both handles are shared with header and body, which are still alive and must keep theirs.
    L.gbm_bo_destroy(bo);

    struct Case {
        const char* what;
        // Changes one field of a copy of the description that was just accepted, so that field
        // alone explains the refusal. A plain function pointer takes only lambdas without
        // captures, so these cannot use bodySize.
        void (*spoil)(gbm_import_fd_modifier_data&);
    } cases[] = {
        {"modifier 0", [](gbm_import_fd_modifier_data& d) { d.modifier = 0; }},
        {"one descriptor for two planes", [](gbm_import_fd_modifier_data& d) { d.num_fds = 1; }},
        {"a missing descriptor", [](gbm_import_fd_modifier_data& d) { d.fds[1] = -1; }},
        {"a zero stride", [](gbm_import_fd_modifier_data& d) { d.strides[1] = 0; }},
        {"zero width", [](gbm_import_fd_modifier_data& d) { d.width = 0; }},
        {"unknown format", [](gbm_import_fd_modifier_data& d) { d.format = DRM_FORMAT_NV12; }},
        // The body's rows of blocks would run past its descriptor's end.
        {"a body offset at its descriptor's end", [](gbm_import_fd_modifier_data& d) { d.offsets[1] = -1; }},
        {"a body that overruns its descriptor", [](gbm_import_fd_modifier_data& d) { d.offsets[1] = 0; }},
        {"a height that overruns both", [](gbm_import_fd_modifier_data& d) { d.height = 4096; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gbm_import_fd_modifier_data spoilt = data;
        c.spoil(spoilt);
        // Offsets -1 and 0 are marks that the table uses for values depending on bodySize; the
        // good description has 4096. The first becomes the end of the body, the second leaves room
        // for one of the 16 rows. A new case that really wants offset 0 would be rewritten here
        // too.
        if (spoilt.offsets[1] == -1) {
            spoilt.offsets[1] = static_cast<uint32_t>(bodySize);
        } else if (spoilt.offsets[1] == 0) {
            spoilt.offsets[1] = static_cast<uint32_t>(bodySize) - 1024;
        }
        EXPECT_EQ(L.gbm_bo_import(device, GBM_BO_IMPORT_FD_MODIFIER, &spoilt, 0), nullptr);
    }
    EXPECT_EQ(L.gbm_bo_import(device, GBM_BO_IMPORT_WL_BUFFER, &data, 0), nullptr);
    EXPECT_EQ(L.gbm_bo_import(device, 0x1234, &data, 0), nullptr);
    for (int fd : fds) {
        EXPECT_TRUE(TestSupport::IsOpen(fd)) << "the caller's descriptors stay the caller's";
        close(fd);
    }
    L.gbm_bo_destroy(header);
    L.gbm_bo_destroy(body);
}

TEST_F(GbmApi, UserDataAndReferences)
{
    gbm_bo* bo = L.gbm_bo_create(device, 4, 4, DRM_FORMAT_XRGB8888, GBM_BO_USE_SCANOUT);
    ASSERT_NE(bo, nullptr);
    struct Seen {
        gbm_bo* bo = nullptr;
        void* data = nullptr;
        int calls = 0;
    };
    // The callback is a plain function pointer and cannot capture, so what it saw goes through a
    // static. The static outlives the test, hence the reset below, which keeps a repeated run from
    // starting with old counts.
    static Seen seen;
    seen = Seen{};
    int token = 0;
    L.gbm_bo_set_user_data(bo, &token, [](gbm_bo* b, void* d) {
        seen.bo = b;
        seen.data = d;
        ++seen.calls;
    });
    EXPECT_EQ(L.gbm_bo_get_user_data(bo), &token);
    // The device outlives its destroy while a buffer holds it.
    gbm_device* second = L.gbm_create_device(node);
    ASSERT_NE(second, nullptr);
    gbm_bo* on_second = L.gbm_bo_create(second, 4, 4, DRM_FORMAT_XRGB8888, GBM_BO_USE_SCANOUT);
    ASSERT_NE(on_second, nullptr);
    L.gbm_device_destroy(second);
    // Asked after the device was destroyed by its application, when only the buffer still holds
    // it.
    EXPECT_EQ(L.gbm_bo_get_width(on_second), 4u);
    L.gbm_bo_destroy(on_second);
    L.gbm_bo_destroy(bo);
    // One call, made when the buffer is destroyed, with the buffer and the pointer that was set.
    // The buffer is gone by now, so the next check only compares its address.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.bo, bo);
    EXPECT_EQ(seen.data, &token);
}

TEST_F(GbmApi, SurfaceCreation)
{
    gbm_surface* surface =
        L.gbm_surface_create(device, 64, 32, DRM_FORMAT_XRGB8888, GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(L.gbm_surface_has_free_buffers(surface), 0) << "no buffer yet";
    EXPECT_EQ(L.gbm_surface_lock_front_buffer(surface), nullptr) << "nothing presented yet";
    gbm_bo* stranger = L.gbm_bo_create(device, 4, 4, DRM_FORMAT_XRGB8888, GBM_BO_USE_SCANOUT);
    L.gbm_surface_release_buffer(surface, stranger);  // not the surface's: nothing happens
    // Shows that the release did not destroy a buffer belonging to someone else.
    EXPECT_EQ(L.gbm_bo_get_width(stranger), 4u);
    L.gbm_bo_destroy(stranger);
    L.gbm_surface_destroy(surface);

    struct Case {
        const char* what;
        uint32_t w, h, format, flags;
    } refused[] = {
        {"zero width", 0, 32, DRM_FORMAT_XRGB8888, GBM_BO_USE_SCANOUT},
        {"invalid format", 64, 32, 0x49564C44u, GBM_BO_USE_SCANOUT},
        {"not a surface format", 64, 32, DRM_FORMAT_R8, GBM_BO_USE_SCANOUT},
        {"no flags", 64, 32, DRM_FORMAT_XRGB8888, 0},
        {"write flag", 64, 32, DRM_FORMAT_XRGB8888, GBM_BO_USE_WRITE},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(L.gbm_surface_create(device, c.w, c.h, c.format, c.flags), nullptr);
    }
    gbm_surface* linear =
        L.gbm_surface_create(device, 64, 32, DRM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING | GBM_BO_USE_LINEAR);
    ASSERT_NE(linear, nullptr);
    L.gbm_surface_destroy(linear);

    // A modifier list no buffer of the surface can be laid out with is
    // refused at creation, not at each buffer.
    const uint64_t invalid = 0x00FFFFFFFFFFFFFFull;
    const uint64_t vendor = 0x0100000000000001ull;
    struct ModifierCase {
        const char* what;
        // Used as both width and height. At 32 the compressed layout has too few pixels, and as
        // the list has no other entry the surface is refused.
        uint32_t size;
        uint32_t format;
        const uint64_t* modifiers;
        unsigned int count;
    } refused_lists[] = {
        {"only the invalid modifier", 64, DRM_FORMAT_ABGR8888, &invalid, 1},
        {"a count without a list", 64, DRM_FORMAT_ABGR8888, nullptr, 2},
        {"too small to compress", 32, DRM_FORMAT_ABGR8888, &kVrlc, 1},
        {"only an unknown vendor modifier", 64, DRM_FORMAT_ABGR8888, &vendor, 1},
    };
    for (const ModifierCase& c : refused_lists) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(L.gbm_surface_create_with_modifiers(device, c.size, c.size, c.format, c.modifiers, c.count),
                  nullptr);
        // As with buffers, an unusable list reports EINVAL; a caller can tell it apart and try
        // again with another list.
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(L.gbm_surface_create_with_modifiers(device, 64, 64, DRM_FORMAT_NV12, &kVrlc, 1), nullptr);
    // Without a list the surface's buffers are linear (GbmEgl allocates them).
    gbm_surface* with = L.gbm_surface_create_with_modifiers(device, 64, 64, DRM_FORMAT_ARGB8888, nullptr, 0);
    // A null list is accepted because its count is 0; the same null list with a count of 2 was
    // refused above.
    ASSERT_NE(with, nullptr);
    L.gbm_surface_destroy(with);
}

}  // namespace
