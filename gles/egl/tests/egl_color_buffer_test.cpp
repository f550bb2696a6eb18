// Colour buffers on the emulated device: allocation through the kernel
// memory layer, mapping, dma-buf import, the compressed-layout minimums,
// two-stage destruction and the sRGB switch; and the format tables.
#include <fcntl.h>
#include <libdrm/drm.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gles/base/cctx.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_config.h"
#include "gles/egl/egl_display.h"
#include "gles/cobj/cobj_format.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/egl/tests/kmd_counts.h"
#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_model.h"
#include "platform/seam/kmd_seam.h"
#include "platform/uapi/drm_gem_abi.h"

namespace {

// In these words the format number sits from bit 12 up: 0x25688 >> 12 is 0x25 (37), 0x4A0A >> 12
// is 4. The compressed variant keeps the low part and adds bit 33 and the value 3 in bits 24 to
// 27.
constexpr uint64_t RGBA8888 = 0x25688;             // AB24
constexpr uint64_t RGB565 = 0x4A0A;                 // RG16
constexpr uint64_t RGBA8888_VRLC = 0x203025688;     // AB24 with the compressed layout
constexpr uint64_t YUV203_VRLC = (203ull << 12) | (1ull << 33);

// The callback receives only the buffer, so the count has to live in a global; SetUp clears it for
// each test. It goes up when a buffer is finally destroyed, not when it is created.
int g_creator_runs;
void creator(egl_color_buffer*)
{
    ++g_creator_runs;
}

// Gives each test a real driver context on the emulated device, a display holding just that
// context, and two allocation snapshots. A test compares against the later snapshot to check its
// own buffers, and TearDown against the earlier one once the context is gone.
class ColorBuffer : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("KREL_DEVICE", "emulated", 1);
        KmdModelReset();
        // Taken before the context exists, so that after its release every allocation, the
        // context's own included, must be gone again. The second snapshot below already contains
        // the context's allocations and so isolates those of the buffers.
        before_context = egl_test::LiveAllocations();
        context = cctx_context_create_for_egl();
        ASSERT_NE(context, nullptr);
        with_context = egl_test::LiveAllocations();
        display.driver_context = context;
        g_creator_runs = 0;
        drm = KmdOpen(KMD_DRM_RENDER_NODE, O_RDWR | O_CLOEXEC);
        ASSERT_GE(drm, 0);
    }
    void TearDown() override
    {
        for (int fd : exported) {
            close(fd);
        }
        KmdClose(drm);
        // The heap planes' regions may stay with the memory manager for
        // reuse until its context goes.
        cctx_context_release(context);
        // The memory-report thread may hold the context a moment longer.
        EXPECT_EQ(egl_test::AllocationsLeftSince(before_context), std::vector<uint64_t>{})
            << "plane memory left behind";
        KmdModelReset();
    }
    // A dma-buf of `size` bytes from the emulated render node.
    int DmaBuf(uint64_t size)
    {
        // Creates a buffer object, exports it as a file descriptor and drops the handle. The
        // checks are EXPECTs because gtest's ASSERT macros return without a value and cannot be
        // used in a function that returns an int.
        ZentGemCreate create = {size, 5, 0};
        EXPECT_EQ(KmdIoctl(drm, DRM_IOCTL_ZENT_GEM_CREATE, &create), 0);
        struct drm_prime_handle prime = {create.handle, DRM_CLOEXEC | DRM_RDWR, -1};
        EXPECT_EQ(KmdIoctl(drm, DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime), 0);
        // The exported dma-buf holds its own reference to the object, so the memory lives on until
        // the descriptor and its importers are gone. TearDown closes the descriptor; callers must
        // not.
        struct drm_gem_close gem_close = {create.handle, 0};
        KmdIoctl(drm, DRM_IOCTL_GEM_CLOSE, &gem_close);
        exported.push_back(prime.fd);
        return prime.fd;
    }
    // A stride of 0 is what the allocating tests pass, since there the layout is computed. Imports
    // of linear buffers give the real stride of the memory they bring.
    static egl_color_buffer_desc Desc(uint32_t w, uint32_t h, uint64_t format, int32_t stride = 0)
    {
        egl_color_buffer_desc desc = {};
        desc.width = w;
        desc.height = h;
        desc.format = format;
        desc.y_inverted = 1;
        desc.stride = stride;
        return desc;
    }
    cctx_context* context = nullptr;
    egl_display display = {};
    std::vector<uint64_t> before_context;
    // The context's memory pool may give its regions back to the kernel at
    // any moment, so leaks are found as allocations that are new since.
    std::vector<uint64_t> with_context;
    int drm = -1;
    std::vector<int> exported;
};

// Runs the whole life of a buffer twice, once for each way of allocating its planes, and expects
// the same visible behaviour from both.
TEST_F(ColorBuffer, CreatedBuffersMapAndKeepTheirBytes)
{
    for (int dedicated : {1, 0}) {
        SCOPED_TRACE(dedicated ? "dedicated" : "heap");
        egl_color_buffer_desc desc = Desc(64, 16, RGBA8888);
        egl_color_buffer* buffer = egl_color_buffer_create(&display, &desc, dedicated, creator);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(egl_color_buffer_get_width(buffer), 64u);
        EXPECT_EQ(egl_color_buffer_get_format(buffer), RGBA8888);
        EXPECT_EQ(CDEPS_STATE_DEFINED, egl_color_buffer_get_tracker(buffer)->state);
        EXPECT_EQ(egl_color_buffer_get_fence(buffer), -1);
        EXPECT_EQ(egl_color_buffer_is_y_inverted(buffer), 1u);
        EXPECT_EQ(buffer->surface_usage, 41u);
        int32_t crop[4];
        egl_color_buffer_get_crop(buffer, crop);
        EXPECT_EQ(crop[2], 64);
        EXPECT_EQ(crop[3], 16);
        // A lower bound only: 64 pixels of 4 bytes by 16 rows is 4096 bytes, and the layout may
        // pad rows or round up the size.
        EXPECT_GE(egl_color_buffer_total_size(buffer), 64u * 4 * 16);
        EXPECT_EQ(cobj_surface_is_shared(buffer->surface), 1);

        ASSERT_EQ(egl_color_buffer_map(buffer), EGL_SUCCESS);
        uint8_t* pixels = egl_color_buffer_plane_address(buffer, 0);
        ASSERT_NE(pixels, nullptr);
        for (uint32_t i = 0; i < 64 * 4 * 16; ++i) {
            // The pattern wraps at 256, so neighbouring bytes differ. Byte 1000, read back below,
            // must hold 7000 mod 256 = 88.
            pixels[i] = static_cast<uint8_t>(i * 7);
        }
        egl_color_buffer_flush(buffer);
        egl_color_buffer_unmap(buffer);
        // Unmapping clears the plane address, so the old pointer must not be used again; it has to
        // be fetched anew after the next map.
        EXPECT_EQ(egl_color_buffer_plane_address(buffer, 0), nullptr);
        ASSERT_EQ(egl_color_buffer_map(buffer), EGL_SUCCESS);
        pixels = egl_color_buffer_plane_address(buffer, 0);
        EXPECT_EQ(pixels[1000], static_cast<uint8_t>(1000 * 7));

        int key_value = 5;
        // The property stores the pointer itself, not the integer behind it: the getter must
        // return the same address. The object pointed to therefore has to outlive its use through
        // the buffer.
        EXPECT_EQ(egl_color_buffer_set_property(buffer, EGL_COLOR_BUFFER_PROPERTY_BACKEND, &key_value), 1);
        EXPECT_EQ(egl_color_buffer_get_property(buffer, EGL_COLOR_BUFFER_PROPERTY_BACKEND), &key_value);
        EXPECT_EQ(egl_color_buffer_get_property(buffer, 3), nullptr);
        egl_color_buffer_release(buffer);
        // Only the dedicated planes must be gone as soon as the buffer is. A heap plane's region
        // can stay behind for reuse, so that run is left to the check in TearDown.
        if (dedicated) {
            EXPECT_EQ(egl_test::AllocationsAddedSince(with_context), std::vector<uint64_t>{});
        }
    }
    EXPECT_EQ(g_creator_runs, 2);
}

TEST_F(ColorBuffer, ExtentsAndFormatsAreChecked)
{
    // Both extents may reach 65536 inclusive, and zero is refused. The last two cases have a legal
    // size and fail on the format alone: number 511 (0x1FF000 >> 12) and the word 0.
    struct Case {
        uint32_t w, h;
        uint64_t format;
        bool accepted;
    } cases[] = {
        {65536, 1, RGBA8888, true}, {65537, 1, RGBA8888, false}, {0, 16, RGBA8888, false},
        {1, 65537, RGBA8888, false}, {16, 16, 0x1FF000, false},   {16, 16, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        egl_color_buffer_desc desc = Desc(c.w, c.h, c.format);
        egl_color_buffer* buffer = egl_color_buffer_create(&display, &desc, 1, creator);
        EXPECT_EQ(buffer != nullptr, c.accepted);
        // Reached for the refused cases too, where the pointer is null, so release must accept
        // null. Only the one accepted buffer adds to the creator count checked after the loop.
        egl_color_buffer_release(buffer);
    }
    EXPECT_EQ(g_creator_runs, 1);
}

TEST_F(ColorBuffer, AFailedAllocationLeavesNothingAndSkipsTheCreator)
{
    // Armed after SetUp, so the context has already made its own mappings and the failure falls on
    // the plane allocation of the buffer created next.
    KmdModelFailMmap(1);
    egl_color_buffer_desc desc = Desc(64, 64, RGBA8888);
    EXPECT_EQ(egl_color_buffer_create(&display, &desc, 1, creator), nullptr);
    EXPECT_EQ(g_creator_runs, 0);
    // The failed create must undo whatever it had already obtained from the kernel. The callback
    // stays unused because no finished buffer existed to be destroyed.
    EXPECT_EQ(egl_test::AllocationsAddedSince(with_context), std::vector<uint64_t>{});
}

TEST_F(ColorBuffer, ImportOfAnotherBuffersDmaBufSharesItsBytes)
{
    // The stride is exactly 64 pixels of 4 bytes, so the 256 x 16 = 4096 bytes of the dma-buf are
    // covered with no padding and the whole range can be compared.
    const uint32_t w = 64, h = 16, stride = 256;
    int fd = DmaBuf(stride * h);
    egl_color_buffer_desc desc = Desc(w, h, RGBA8888, stride);
    egl_color_buffer* first = egl_color_buffer_import_single(&display, 2, &fd, &desc, creator);
    ASSERT_NE(first, nullptr);
    // The buffer remembers how its first plane was imported: the kind given to the import, and a
    // pointer to the descriptor number it was given.
    EXPECT_EQ(egl_color_buffer_plane0_memory_kind(first), 2u);
    ASSERT_NE(egl_color_buffer_plane0_memory_data(first), nullptr);
    EXPECT_EQ(*egl_color_buffer_plane0_memory_data(first), static_cast<uint32_t>(fd));
    ASSERT_EQ(egl_color_buffer_map(first), EGL_SUCCESS);
    uint8_t* a = egl_color_buffer_plane_address(first, 0);
    for (uint32_t i = 0; i < stride * h; ++i) {
        a[i] = static_cast<uint8_t>(i ^ 0x5A);
    }
    egl_color_buffer_flush(first);

    // Imports the same descriptor while the first buffer is still mapped, so two independent
    // mappings of one piece of memory exist side by side.
    egl_color_buffer* second = egl_color_buffer_import_single(&display, 2, &fd, &desc, creator);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(egl_color_buffer_map(second), EGL_SUCCESS);
    uint8_t* b = egl_color_buffer_plane_address(second, 0);
    EXPECT_EQ(memcmp(a, b, stride * h), 0);
    // This byte held 3 ^ 0x5A = 0x59. Seeing 0xEE through the first mapping shows that the import
    // shares the memory; a copy would have passed the comparison above but not this check.
    b[3] = 0xEE;
    egl_color_buffer_flush(second);
    EXPECT_EQ(a[3], 0xEE);
    egl_color_buffer_release(first);
    egl_color_buffer_release(second);
    EXPECT_EQ(g_creator_runs, 2);
}

TEST_F(ColorBuffer, ImportsWithBadPlanesAreRefused)
{
    int fd = DmaBuf(4096);
    // The memory is 4096 bytes and a row is 256, so 16 rows just fit. With 17 rows the plane would
    // need 4352 bytes, and a single row at offset 4096 would also end at 4352.
    struct Case {
        const char* name;
        int32_t kind;
        int32_t stride;
        int32_t offset;
        uint32_t height;
    } cases[] = {
        {"no import kind", 0, 256, 0, 16},
        {"negative stride", 2, -256, 0, 16},
        {"negative offset", 2, 256, -4096, 16},
        {"larger than the memory", 2, 256, 0, 17},
        {"offset past the memory", 2, 256, 4096, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        egl_color_buffer_desc desc = Desc(64, c.height, RGBA8888, c.stride);
        desc.offset = c.offset;
        EXPECT_EQ(egl_color_buffer_import_single(&display, c.kind, &fd, &desc, creator), nullptr);
    }
    EXPECT_EQ(g_creator_runs, 0);
}

// The strides passed in are deliberately useless: for this format they are replaced by computed
// ones. Two blocks a row need 2 x 4 = 8 header bytes, aligned to 32, and 2 x 512 = 1024 body
// bytes.
TEST_F(ColorBuffer, CompressedImportReplacesHeaderAndBodyPlanes)
{
    // Width 33 on 32x4 blocks: two blocks per row.
    int fd = DmaBuf(2 * 4096);
    egl_plane_import planes = {};
    planes.kind[0] = planes.kind[1] = 2;
    // Both planes come from one descriptor and are told apart by offset: the header at 0, the body
    // one 4096-byte page later.
    planes.handle[0] = planes.handle[1] = fd;
    planes.offset[1] = 4096;
    planes.stride[0] = 1;
    planes.stride[1] = 1;
    planes.shared_handle = 1;
    egl_color_buffer_desc desc = Desc(33, 4, RGBA8888_VRLC);
    egl_color_buffer* buffer = egl_color_buffer_import_planes(&display, &planes, &desc, creator);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->plane_count, 2u);
    EXPECT_EQ(buffer->views[0].stride, 32u);
    EXPECT_EQ(buffer->views[1].stride, 1024u);
    EXPECT_EQ(buffer->plane_size[0], 4096u);
    EXPECT_EQ(buffer->plane_size[1], 4096u);
    egl_color_buffer_release(buffer);

    // Swaps the 3 in bits 24 to 27 for a 5 and leaves the rest of the word alone, so the refusal
    // is due to the layout value. The format is restored before the negative size is tried, so
    // that each attempt has one fault.
    desc.format = (RGBA8888_VRLC & ~(0xFull << 24)) | (5ull << 24);
    EXPECT_EQ(egl_color_buffer_import_planes(&display, &planes, &desc, creator), nullptr);
    planes.size[1] = -1;
    desc.format = RGBA8888_VRLC;
    EXPECT_EQ(egl_color_buffer_import_planes(&display, &planes, &desc, creator), nullptr);
}

// Here, unlike in the RGBA import, the given strides and sizes are checked, not replaced. The
// planes are ordered luma header, chroma header, luma body, chroma body.
TEST_F(ColorBuffer, CompressedYuvImportNeedsTheMinimumStridesAndSizes)
{
    int fd = DmaBuf(4 * 4096);
    egl_plane_import good = {};
    for (int p = 0; p < 4; ++p) {
        good.kind[p] = 2;
        good.handle[p] = fd;
        good.offset[p] = p * 4096;
        good.size[p] = 4096;
    }
    good.stride[0] = 64;
    good.stride[1] = 64;
    good.stride[2] = 512;
    good.stride[3] = 512;
    good.shared_handle = 1;
    egl_color_buffer_desc desc = Desc(64, 8, YUV203_VRLC);

    // Each case spoils one plane of the good set. Three of them sit one below an accepted value:
    // 63 against 64, 511 against 512 and 4095 against 4096.
    struct Case {
        const char* name;
        int plane;
        int32_t stride;
        int32_t size;
    } refused[] = {
        {"luma header stride", 0, 32, 4096}, {"chroma header stride", 1, 63, 4096}, {"luma body stride", 2, 511, 4096},
        {"chroma body stride", 3, 256, 4096}, {"luma body size", 2, 512, 4095},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        egl_plane_import planes = good;
        planes.stride[c.plane] = c.stride;
        planes.size[c.plane] = c.size;
        EXPECT_EQ(egl_color_buffer_import_planes(&display, &planes, &desc, creator), nullptr);
    }
    // The untouched set must pass, which shows that each refusal above came from its one changed
    // value. It is also the only buffer made, hence a creator count of 1.
    egl_color_buffer* buffer = egl_color_buffer_import_planes(&display, &good, &desc, creator);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->plane_count, 4u);
    egl_color_buffer_release(buffer);
    EXPECT_EQ(g_creator_runs, 1);
}

TEST_F(ColorBuffer, TheSurfaceKeepsTheBufferUntilItGoes)
{
    egl_color_buffer_desc desc = Desc(32, 32, RGBA8888);
    egl_color_buffer* buffer = egl_color_buffer_create(&display, &desc, 1, creator);
    ASSERT_NE(buffer, nullptr);
    // The getter hands out a reference of its own that must be given back with
    // cobj_surface_release. That reference keeps the planes alive past the buffer's release.
    cobj_surface* surface = egl_color_buffer_get_surface(buffer);
    ASSERT_NE(surface, nullptr);
    const std::vector<uint64_t> planes = egl_test::AllocationsAddedSince(with_context);
    EXPECT_FALSE(planes.empty());
    egl_color_buffer_release(buffer);
    // A texture still samples the surface: the planes stay.
    EXPECT_EQ(g_creator_runs, 0);
    // Compares the allocations themselves and not their number, so planes that were freed and
    // replaced by others would be noticed.
    EXPECT_EQ(egl_test::AllocationsAddedSince(with_context), planes);
    cobj_surface_release(surface);
    EXPECT_EQ(g_creator_runs, 1);
    EXPECT_EQ(egl_test::AllocationsAddedSince(with_context), std::vector<uint64_t>{});
}

TEST_F(ColorBuffer, SrgbSwitchReplacesTheSurfaceOnlyForEightBitFormats)
{
    egl_color_buffer_desc desc = Desc(16, 16, RGBA8888);
    egl_color_buffer* buffer = egl_color_buffer_create(&display, &desc, 1, creator);
    ASSERT_NE(buffer, nullptr);
    // Holding a reference keeps the old surface alive across the switch. Otherwise the new surface
    // could land at the same address and the comparison of pointers would prove nothing.
    cobj_surface* old_surface = egl_color_buffer_get_surface(buffer);
    EXPECT_EQ(egl_color_buffer_set_srgb(buffer, 1), 0);
    // The switch moves the format number from 37 to 43, that is 0x25688 to 0x2B688, and the new
    // surface must carry the same word as the buffer.
    EXPECT_EQ(cobj_format_id(egl_color_buffer_get_format(buffer)), 43u);
    EXPECT_NE(buffer->surface, old_surface);
    EXPECT_EQ(cobj_surface_get_format(buffer->surface), 0x2B688u);
    EXPECT_EQ(egl_color_buffer_set_srgb(buffer, 1), 0);  // already sRGB
    cobj_surface_release(old_surface);
    egl_color_buffer_release(buffer);
    EXPECT_EQ(g_creator_runs, 1);

    desc = Desc(16, 16, RGB565);
    buffer = egl_color_buffer_create(&display, &desc, 1, creator);
    ASSERT_NE(buffer, nullptr);
    // Read straight from the field, without taking a reference, so there is nothing to release.
    // RGB565 has no sRGB form here: the call still returns 0 and leaves format and surface as they
    // were.
    cobj_surface* surface = buffer->surface;
    EXPECT_EQ(egl_color_buffer_set_srgb(buffer, 1), 0);
    EXPECT_EQ(egl_color_buffer_get_format(buffer), RGB565);
    EXPECT_EQ(buffer->surface, surface);
    egl_color_buffer_release(buffer);
}

// A buffer's planes are laid out as the surface layer lays out a surface
// of the buffers' usage: linear YUV rows on 16 bytes, chroma planes with
// the subsampling of their format (halved across and down for 4:2:0,
// across only for 4:2:2, not at all for 4:4:4), linear RGB rows on 128
// bytes, and whole 4 KiB pages of tiles for the tiled layouts.
TEST_F(ColorBuffer, PlanesTakeTheSurfaceLayersLayout)
{
    // For width 100 and height 30: YUYV needs 200 bytes a row, rounded to 208; YV12 chroma is 50,
    // rounded to 64, by 15 rows. Linear AB24 needs 400, rounded to 512, and 512 x 30 = 15360 grows
    // to 16384. The compressed body is 4 x 512 = 2048 bytes for each of 8 block rows.
    const struct {
        const char* name;
        uint64_t word;
        uint32_t planes;
        uint32_t stride[3];
        uint64_t size[3];
    } cases[] = {
        {"YUYV", 200ull << 12, 1, {208, 0, 0}, {208 * 30, 0, 0}},
        {"YV12", 202ull << 12, 3, {112, 64, 64}, {112 * 30, 64 * 15, 64 * 15}},
        {"NV12", 203ull << 12, 2, {112, 112, 0}, {112 * 30, 112 * 15, 0}},
        {"YU16", 204ull << 12, 3, {112, 64, 64}, {112 * 30, 64 * 30, 64 * 30}},
        {"NV16", 205ull << 12, 2, {112, 112, 0}, {112 * 30, 112 * 30, 0}},
        {"YU24", 206ull << 12, 3, {112, 112, 112}, {112 * 30, 112 * 30, 112 * 30}},
        {"YU24 10-bit", 216ull << 12, 3, {208, 208, 208}, {208 * 30, 208 * 30, 208 * 30}},
        {"AB24 linear", RGBA8888, 1, {512, 0, 0}, {16384, 0, 0}},
        {"RG16 linear", RGB565, 1, {256, 0, 0}, {8192, 0, 0}},
        {"AB24 tiled 16", RGBA8888 | (1ull << 24), 1, {8192, 0, 0}, {16384, 0, 0}},
        {"AB24 adaptive", RGBA8888 | (2ull << 24), 1, {8192, 0, 0}, {16384, 0, 0}},
        // Four 32 x 4 blocks a row: 4-byte headers on 32, 512-byte bodies.
        {"AB24 compressed 32x4", RGBA8888_VRLC, 2, {32, 2048, 0}, {4096, 16384, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        egl_color_buffer_desc desc = Desc(100, 30, c.word);
        // No callback is given: creation and release must both work with a null creator.
        egl_color_buffer* buffer = egl_color_buffer_create(&display, &desc, 1, nullptr);
        ASSERT_NE(buffer, nullptr);
        ASSERT_EQ(buffer->plane_count, c.planes);
        for (uint32_t p = 0; p < c.planes; ++p) {
            EXPECT_EQ(buffer->views[p].stride, c.stride[p]) << "plane " << p;
            EXPECT_EQ(buffer->plane_size[p], c.size[p]) << "plane " << p;
        }
        egl_color_buffer_release(buffer);
    }
}

TEST(EglFormat, SrgbBitsAndTables)
{
    // Where an sRGB form exists the format number rises by 6, as from 37 to 43, and the layout
    // bits above it stay. Words without such a form, and calls with apply 0, come back unchanged.
    struct Srgb {
        uint64_t word;
        int apply;
        uint64_t result;
    } srgb[] = {
        {0x25688, 1, 0x2B688}, {0x17A88, 1, 0x1DA88}, {0x2C60A, 1, 0x3260A}, {0x203025688, 1, 0x20302B688},
        {0x25688, 0, 0x25688}, {RGB565, 1, RGB565},   {0x40688, 1, 0x40688}, {203ull << 12, 1, 203ull << 12},
    };
    for (const Srgb& c : srgb) {
        SCOPED_TRACE(c.word);
        uint64_t word = c.word;
        egl_format_to_srgb(&word, c.apply);
        EXPECT_EQ(word, c.result);
    }
    struct Bits {
        uint64_t word;
        uint32_t bits;
    } bits[] = {{RGB565, 16}, {0x25688, 32}, {0x203025688, 32}, {0x9B20, 8}, {203ull << 12, 0}, {0x1FF000, 0}};
    for (const Bits& c : bits) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(egl_format_bits_per_pixel(c.word), c.bits);
    }
    // Bits outside the format number decide too: 0x2C60A passes with layout 3 or 4 in bits 24 to
    // 27 but not with 5 or 0 when bit 33 is set, and 0x25689 fails for one low bit.
    struct Window {
        uint64_t word;
        bool window;
    } window[] = {
        {0x25688, true},      {0x10000017A88, true}, {0x2B688, true},      {0x204040688, true},
        {0x20302C60A, true},  {0x20402C60A, true},   {0x20502C60A, false}, {0x20002C60A, false},
        {0x1DA88, false},     {0x10B08, false},      {0x25689, false},
        // What no table gives: AR30, the compressed sRGB forms, and sRGB of id 44 (id 50).
        {0x3A60A, false},     {0x20302B688, false},  {0x3260A, false},
    };
    // Every window word the DRM, GBM and surface tables give, and their
    // linear sRGB forms.
    const uint64_t window_words[] = {
        0x2688,      0x360A,      0x20D1,      0x2053,      0x4A0A,      0x5A88,      0x8688,      0x860A,
        0x60D1,      0x6053,      0x9B20,      0x9A00,      0x17A88,     0x17A0A,     0x203017A88, 0x203017A0A,
        0x204017A88, 0x204017A0A, 0x25688,     0x250D1,     0x25053,     0x25AD1,     0x25A53,     0x25A0A,
        0x25A88,     0x203025688, 0x204025688, 0x2B688,     0x2B0D1,     0x2B053,     0x2BAD1,     0x2BA53,
        0x2BA0A,     0x2BA88,     0x2C60A,     0x20302C60A, 0x20402C60A, 0x2CA0A,     0x40688,     0x203040688,
        0x204040688,
    };
    for (uint64_t word : window_words) {
        SCOPED_TRACE(word);
        // The function returns the word itself when it is accepted and 0 when it is not, so the
        // result can serve both as a test and as a value.
        EXPECT_EQ(egl_format_is_window_format(word), word);
    }
    for (const Window& c : window) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(egl_format_is_window_format(c.word), c.window ? c.word : 0u);
    }
    uint32_t sizes[4] = {9, 9, 9, 9};
    EXPECT_EQ(egl_format_rgba_sizes(0x40688, sizes), 1);
    // Packs two results into one check: red 10 and alpha 2 give 10002. The preset 9s would show up
    // if an entry were not written.
    EXPECT_EQ(sizes[0] * 1000 + sizes[3], 10002u);
    EXPECT_EQ(egl_format_rgba_sizes(EGL_FORMAT_WORD_NO_WINDOW, sizes), 1);
    EXPECT_EQ(sizes[0] + sizes[1] + sizes[2] + sizes[3], 0u);
    // A return of 0 means this function does not describe the word, which is not an error: 0x25688
    // still matches a config in the next test.
    EXPECT_EQ(egl_format_rgba_sizes(0x25688, sizes), 0);
}

// YUV buffers back surfaces of configs whose colour sizes are the YUV
// samples' (8 or 10 bits) and that ask for no alpha.
TEST(EglFormat, YuvWordsMatchConfigsBySampleSize)
{
    const struct {
        const char* name;
        // From bit 12 these words carry 0xCB (203), 0xCA (202) and 0xD5 (213), with further bits
        // set above. They must be recognised in spite of those higher bits.
        uint64_t word;
        EGLint rgb;
        EGLint alpha;
        int match;
    } cases[] = {
        {"NV12, 8-bit config", 0x30008CB000, 8, 0, 1},
        {"YV12, 8-bit config", 0x34008CA000, 8, 0, 1},
        {"NV12 cannot give alpha", 0x30008CB000, 8, 8, 0},
        {"NV12, 10-bit config", 0x30008CB000, 10, 0, 0},
        {"10-bit NV12, 10-bit config", 0x30008D5000, 10, 0, 1},
        {"10-bit NV12, 8-bit config", 0x30008D5000, 8, 0, 0},
        {"RGBA8888 still described", 0x25688, 8, 8, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        egl_config config{};
        // The three colour sizes are set alike because the match compares them with the sample
        // size. Any alpha request rules out a YUV word, even at the right depth.
        config.red_size = config.green_size = config.blue_size = c.rgb;
        config.alpha_size = c.alpha;
        EXPECT_EQ(c.match, egl_config_matches_pixel_format(&config, c.word));
    }
    uint32_t sizes[4] = {9, 9, 9, 9};
    EXPECT_EQ(egl_format_rgba_sizes(0x34008CA000, sizes), 1);
    EXPECT_EQ(8u, sizes[0]);
    EXPECT_EQ(0u, sizes[3]);
}

}  // namespace
