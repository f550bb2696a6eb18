// Pixel reads of a framebuffer object's colour renderbuffer on contexts of
// the emulated device: the bytes come back row for row on the CPU, the
// destination follows the pack state, and pixels outside the framebuffer
// are left alone.  The renderbuffer's bytes go in through the CPU copy
// engine, in place of the texture uploads that would otherwise fill it.
#include <gtest/gtest.h>

#include <vector>

#include "gles/cframe/cmar/cmar.h"
#include "gles/cobj/cobj_cpu.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/objects/framebuffer/gles_read_pixels.h"
#include "gles/cstate/objects/framebuffer/gles_renderbuffer.h"
#include "gles/cstate/objects/framebuffer/gles_frame_target_state.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_read_pixels_test {

constexpr uint8_t kPoison = 0xA5;

class GlesReadPixels : public GlesStateTest {
protected:
    // Framebuffer object 1 with a width x height renderbuffer of the format
    // as colour attachment 0, holding `bytes`: tightly packed rows of
    // `texel` bytes.
    void ColourFramebuffer(gles_context* c, GLenum internal, uint32_t width, uint32_t height, uint32_t texel,
                           const std::vector<uint8_t>& bytes)
    {
        gles_bind_framebuffer(c, GL_FRAMEBUFFER, 1);
        gles_bind_renderbuffer(c, GL_RENDERBUFFER, 1);
        gles_renderbuffer_storage(c, GL_RENDERBUFFER, internal, static_cast<GLsizei>(width),
                                  static_cast<GLsizei>(height));
        gles_framebuffer_renderbuffer(c, GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 1);
        ASSERT_EQ(static_cast<uint32_t>(GL_FRAMEBUFFER_COMPLETE), gles_check_framebuffer_status(c, GL_FRAMEBUFFER));
        gles_context_renderbuffer* object = gles_context_renderbuffer_binding(c);
        ASSERT_NE(nullptr, object);
        cobj_cpu_image image{};
        image.base = reinterpret_cast<uint64_t>(bytes.data());
        image.x_step_bits = static_cast<int32_t>(texel * 8);
        image.x_step_bytes = texel;
        image.y_step_bits = static_cast<int32_t>(width * texel * 8);
        image.z_step_bytes = static_cast<uint64_t>(width) * height * texel;
        image.format = gles_format_client_word(gles_format_row_for_sized(internal));
        image.extent[0] = width;
        image.extent[1] = height;
        image.extent[2] = 1;
        cobj_surface_view view{};
        view.instance = cobj_surface_get_instance(object->image.primary);
        ASSERT_NE(nullptr, view.instance);
        view.extent[0] = width;
        view.extent[1] = height;
        view.extent[2] = 1;
        EXPECT_EQ(0, cobj_surface_view_copy_from_memory(&view, &image));
        cobj_surface_instance_release(view.instance);
    }
    static std::vector<uint8_t> Pattern(size_t size)
    {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        return bytes;
    }
    // The offsets of the bytes that are not the poison.
    static std::vector<size_t> Written(const std::vector<uint8_t>& bytes)
    {
        std::vector<size_t> at;
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] != kPoison) {
                at.push_back(i);
            }
        }
        return at;
    }
    // Two rows of `count` bytes, `stride` apart, from `first`.
    static std::vector<size_t> TwoRows(size_t first, size_t count, size_t stride)
    {
        std::vector<size_t> at;
        for (size_t row = 0; row < 2; ++row) {
            for (size_t i = 0; i < count; ++i) {
                at.push_back(first + row * stride + i);
            }
        }
        return at;
    }
    static std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t at, size_t count)
    {
        return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(at),
                                    bytes.begin() + static_cast<ptrdiff_t>(at + count));
    }
};

TEST_F(GlesReadPixels, ARenderbufferReadsBackItsBytes)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    const std::vector<uint8_t> pattern = Pattern(16 * 16 * 4);
    ColourFramebuffer(c, GL_RGBA8, 16, 16, 4, pattern);
    std::vector<uint8_t> out(pattern.size(), kPoison);
    gles_read_pixels(c, 0, 0, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    EXPECT_NO_GL_ERROR(c);
    EXPECT_EQ(pattern, out);

    // Partly outside: the pixels left of the framebuffer are not written,
    // the first written one is two pixels into each 16-byte row.
    out.assign(64, kPoison);
    gles_read_pixels(c, -2, 3, 4, 2, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    EXPECT_NO_GL_ERROR(c);
    EXPECT_EQ(TwoRows(8, 8, 16), Written(out));
    for (size_t row = 0; row < 2; ++row) {
        EXPECT_EQ(Slice(pattern, (3 + row) * 16 * 4, 8), Slice(out, 16 * row + 8, 8)) << row;
    }
    // Wholly outside: success, nothing written.
    out.assign(64, kPoison);
    gles_read_pixels(c, 16, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    EXPECT_NO_GL_ERROR(c);
    EXPECT_EQ(std::vector<size_t>{}, Written(out));
}

// Rows at the pack alignment, the skip offset before them, and
// glReadnPixels asking for (h - 1) * S + D * w bytes past the skip offset,
// not h * S.
TEST_F(GlesReadPixels, ReadSizesFollowThePackState)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    const std::vector<uint8_t> pattern = Pattern(4 * 4 * 3);
    ColourFramebuffer(c, GL_RGB8, 4, 4, 3, pattern);
    struct Row {
        const char* what;
        GLint alignment, skip_rows, skip_pixels;
        GLsizei buf_size;  // 0: glReadPixels
        bool fits;
        size_t stride;  // of the written rows
        size_t first;   // the first written byte
    };
    // Three RGB pixels in two rows: D = 3, w = 3, h = 2.
    const Row rows[] = {
        {"alignment 8 gives a 16-byte stride", 8, 0, 0, 0, true, 16, 0},
        {"alignment 1", 1, 0, 0, 0, true, 9, 0},
        {"exactly (h - 1) * S + D * w", 8, 0, 0, 16 + 9, true, 16, 0},
        {"one byte less", 8, 0, 0, 16 + 8, false, 0, 0},
        {"two skipped rows need 2 * S more", 8, 2, 0, 16 + 9, false, 0, 0},
        {"and have them", 8, 2, 0, 2 * 16 + 16 + 9, true, 16, 32},
        {"a skipped pixel", 4, 0, 1, 3 + 12 + 9, true, 12, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        gles_pixel_storei(c, GL_PACK_ALIGNMENT, row.alignment);
        gles_pixel_storei(c, GL_PACK_SKIP_ROWS, row.skip_rows);
        gles_pixel_storei(c, GL_PACK_SKIP_PIXELS, row.skip_pixels);
        std::vector<uint8_t> out(128, kPoison);
        if (row.buf_size == 0) {
            gles_read_pixels(c, 0, 0, 3, 2, GL_RGB, GL_UNSIGNED_BYTE, out.data());
        } else {
            gles_readn_pixels(c, 0, 0, 3, 2, GL_RGB, GL_UNSIGNED_BYTE, row.buf_size, out.data());
        }
        if (!row.fits) {
            EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_OUTPUT_TOO_SMALL);
            EXPECT_EQ(std::vector<size_t>{}, Written(out));
            continue;
        }
        EXPECT_NO_GL_ERROR(c);
        EXPECT_EQ(TwoRows(row.first, 9, row.stride), Written(out));
        EXPECT_EQ(Slice(pattern, 0, 9), Slice(out, row.first, 9));
        EXPECT_EQ(Slice(pattern, 12, 9), Slice(out, row.first + row.stride, 9)) << "the framebuffer's second row";
    }
}

// The pack buffer is measured as the share group last left it: a store
// another context has grown takes the read.
TEST_F(GlesReadPixels, APackBufferGrownByAnotherContextTakesTheRead)
{
    gles_context* a = Create(3);
    ASSERT_NE(nullptr, a);
    gles_context* b = gles_context_create(device, a, 3, 2, 0, 0, 0, 0, 0);
    ASSERT_NE(nullptr, b);
    contexts.push_back(b);
    const std::vector<uint8_t> pattern = Pattern(4 * 4 * 4);
    ColourFramebuffer(a, GL_RGBA8, 4, 4, 4, pattern);
    gles_bind_buffer(a, GL_PIXEL_PACK_BUFFER, 1);
    const std::vector<uint8_t> poison(64, kPoison);
    gles_buffer_data(a, GL_PIXEL_PACK_BUFFER, 8, poison.data(), GL_STREAM_READ);
    gles_bind_buffer(b, GL_PIXEL_PACK_BUFFER, 1);
    gles_buffer_data(b, GL_PIXEL_PACK_BUFFER, 64, poison.data(), GL_STREAM_READ);
    gles_finish(b, 0);
    gles_read_pixels(a, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_NO_GL_ERROR(a);
    const void* mapped = gles_map_buffer_range(a, GL_PIXEL_PACK_BUFFER, 0, 64, GL_MAP_READ_BIT);
    ASSERT_NE(nullptr, mapped);
    EXPECT_EQ(pattern, std::vector<uint8_t>(static_cast<const uint8_t*>(mapped),
                                            static_cast<const uint8_t*>(mapped) + 64));
    EXPECT_EQ(GL_TRUE, gles_unmap_buffer(a, GL_PIXEL_PACK_BUFFER));
    gles_bind_buffer(a, GL_PIXEL_PACK_BUFFER, 0);
    gles_bind_buffer(b, GL_PIXEL_PACK_BUFFER, 0);
}

// With a buffer bound to GL_PIXEL_PACK_BUFFER the pixel pointer is an
// offset into it: the read lands there through a CPU job and every other
// byte of the buffer keeps its value.  A mapped buffer refuses the read
// and stays as it was.
TEST_F(GlesReadPixels, APackBufferTakesTheReadAtItsOffset)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    const std::vector<uint8_t> pattern = Pattern(4 * 4 * 4);
    ColourFramebuffer(c, GL_RGBA8, 4, 4, 4, pattern);
    GLuint name = 0;
    gles_gen_buffers(c, 1, &name);
    gles_bind_buffer(c, GL_PIXEL_PACK_BUFFER, name);
    const std::vector<uint8_t> poison(128, kPoison);
    gles_buffer_data(c, GL_PIXEL_PACK_BUFFER, 128, poison.data(), GL_STREAM_READ);
    EXPECT_NO_GL_ERROR(c);
    const auto read_back = [&] {
        const void* mapped = gles_map_buffer_range(c, GL_PIXEL_PACK_BUFFER, 0, 128, GL_MAP_READ_BIT);
        std::vector<uint8_t> bytes;
        if (mapped != nullptr) {
            bytes.assign(static_cast<const uint8_t*>(mapped), static_cast<const uint8_t*>(mapped) + 128);
        }
        EXPECT_EQ(GL_TRUE, gles_unmap_buffer(c, GL_PIXEL_PACK_BUFFER));
        return bytes;
    };

    // Two pixels of rows 1 and 2 from pixel 1, at offset 40 with 12-byte
    // rows (alignment 4, row length 3).
    gles_pixel_storei(c, GL_PACK_ROW_LENGTH, 3);
    gles_read_pixels(c, 1, 1, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(40));
    EXPECT_NO_GL_ERROR(c);
    gles_pixel_storei(c, GL_PACK_ROW_LENGTH, 0);
    std::vector<uint8_t> bytes = read_back();
    ASSERT_EQ(128u, bytes.size());
    EXPECT_EQ(TwoRows(40, 8, 12), Written(bytes));
    EXPECT_EQ(Slice(pattern, (4 + 1) * 4, 8), Slice(bytes, 40, 8));
    EXPECT_EQ(Slice(pattern, (8 + 1) * 4, 8), Slice(bytes, 52, 8));

    // The whole store at once replaces every byte.
    gles_buffer_data(c, GL_PIXEL_PACK_BUFFER, 64, poison.data(), GL_STREAM_READ);
    gles_read_pixels(c, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_NO_GL_ERROR(c);
    const void* mapped = gles_map_buffer_range(c, GL_PIXEL_PACK_BUFFER, 0, 64, GL_MAP_READ_BIT);
    ASSERT_NE(nullptr, mapped);
    EXPECT_EQ(pattern, std::vector<uint8_t>(static_cast<const uint8_t*>(mapped),
                                            static_cast<const uint8_t*>(mapped) + 64));

    // Still mapped: refused, and the job never runs.
    gles_read_pixels(c, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(60));
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
    EXPECT_EQ(Slice(pattern, 60, 4),
              std::vector<uint8_t>(static_cast<const uint8_t*>(mapped) + 60, static_cast<const uint8_t*>(mapped) + 64));
    EXPECT_EQ(GL_TRUE, gles_unmap_buffer(c, GL_PIXEL_PACK_BUFFER));

    // Past the end: refused before anything is written.
    gles_read_pixels(c, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(61));
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_OUTPUT_TOO_SMALL);
    gles_bind_buffer(c, GL_PIXEL_PACK_BUFFER, 0);
}

// A read that spans the whole store of a buffer the GPU still reads, but
// leaves the padding of its rows alone: the new instance keeps the old
// padding bytes, and the reader's instance keeps all of its bytes.
TEST_F(GlesReadPixels, APaddedReadIntoABusyPackBufferKeepsTheBytesBetweenItsRows)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    const std::vector<uint8_t> pattern = Pattern(4 * 4 * 4);
    ColourFramebuffer(c, GL_RGBA8, 4, 4, 4, pattern);
    GLuint name = 0;
    gles_gen_buffers(c, 1, &name);
    gles_bind_buffer(c, GL_PIXEL_PACK_BUFFER, name);
    // Two rows of two pixels, 12 bytes apart: exactly 20 bytes.
    const std::vector<uint8_t> poison(20, kPoison);
    gles_buffer_data(c, GL_PIXEL_PACK_BUFFER, 20, poison.data(), GL_STREAM_READ);
    gles_context_buffer* record = gles_get_bound_buffer(c, GLES_BUFFER_PIXEL_PACK);
    ASSERT_NE(nullptr, record);
    cobj_surface_instance* held = record->instance;
    cobj_surface_instance_retain(held);
    cmar_event* reader = cmar_event_create(device);
    ASSERT_NE(nullptr, reader);
    ASSERT_EQ(0, cdeps_add_reader(&record->tracker, reader, nullptr, CDEPS_ACCESS_OUTSIDE));

    gles_pixel_storei(c, GL_PACK_ROW_LENGTH, 3);
    gles_read_pixels(c, 0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gles_pixel_storei(c, GL_PACK_ROW_LENGTH, 0);
    EXPECT_NO_GL_ERROR(c);
    EXPECT_NE(held, record->instance) << "the read went into a new instance";

    const void* mapped = gles_map_buffer_range(c, GL_PIXEL_PACK_BUFFER, 0, 20, GL_MAP_READ_BIT);
    ASSERT_NE(nullptr, mapped);
    const std::vector<uint8_t> bytes(static_cast<const uint8_t*>(mapped), static_cast<const uint8_t*>(mapped) + 20);
    EXPECT_EQ(GL_TRUE, gles_unmap_buffer(c, GL_PIXEL_PACK_BUFFER));
    EXPECT_EQ(Slice(pattern, 0, 8), Slice(bytes, 0, 8));
    EXPECT_EQ(std::vector<uint8_t>(4, kPoison), Slice(bytes, 8, 4)) << "the row padding keeps its bytes";
    EXPECT_EQ(Slice(pattern, 16, 8), Slice(bytes, 12, 8));

    cobj_memory_copy* old = nullptr;
    ASSERT_EQ(0, gles_buffer_instance_map(held, 0, 20, &old));
    EXPECT_EQ(poison, std::vector<uint8_t>(old->mapping.cpu, old->mapping.cpu + 20)) << "the reader's bytes";
    cobj_memory_copy_release(old);
    cmar_event_set_status(reader, CMAR_EVENT_COMPLETE);
    cmar_event_release(reader);
    cobj_surface_instance_release(held);
    gles_bind_buffer(c, GL_PIXEL_PACK_BUFFER, 0);
}

// Which depth targets a draw takes out of the compressed layout, by the
// frame manager's render-target state: binding modes other than 1 and 2
// always; kind code 0 and kind 5 under four samples (kind 5 only when its
// secondary record is bound or missing); kinds 1 to 4 never; 6 and above
// always.  Nothing for an entry that is not bound.
TEST(GlesDepthPreparation, FollowsTheTargetState)
{
    struct Row {
        const char* what;
        uint32_t entries;
        uint8_t bound;
        uint32_t binding_mode, kind, samples_mode, secondary_count, secondary_bound;
        int prepare;
    };
    const Row rows[] = {
        {"no depth entry", 0, 0, 1, 6, 2, 0, 0, 0},
        {"an entry not bound", 1, 0, 1, 6, 2, 0, 0, 0},
        {"binding mode 0", 1, 1, 0, 1, 0, 0, 0, 1},
        {"binding mode 3", 1, 1, 3, 1, 0, 0, 0, 1},
        {"kind 6", 1, 1, 1, 6, 0, 0, 0, 1},
        {"kind 9", 1, 1, 2, 9, 0, 0, 0, 1},
        {"kind 0, four samples", 1, 1, 1, 0, 2, 0, 0, 1},
        {"kind 0, two samples", 1, 1, 1, 0, 1, 0, 0, 0},
        {"kind 1, four samples", 1, 1, 2, 1, 2, 0, 0, 0},
        {"kind 4, four samples", 1, 1, 1, 4, 2, 0, 0, 0},
        {"kind 5, four samples, no secondary record", 1, 1, 1, 5, 2, 0, 0, 1},
        {"kind 5, four samples, secondary bound", 1, 1, 1, 5, 2, 1, 1, 1},
        {"kind 5, four samples, secondary unbound", 1, 1, 1, 5, 2, 1, 0, 0},
        {"kind 5, single sample", 1, 1, 1, 5, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        gles_frame_target_state state{};
        state.depth_entries = row.entries;
        state.depth_bound = row.bound;
        state.depth_binding_mode = row.binding_mode;
        state.depth_kind = row.kind;
        state.sample_mode = row.samples_mode;
        state.secondary_count = row.secondary_count;
        state.secondary_bound = row.secondary_bound;
        EXPECT_EQ(row.prepare, gles_frame_depth_needs_prepare(&state, 0));
    }
}

}  // namespace gles_read_pixels_test
