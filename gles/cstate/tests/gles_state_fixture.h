// GL contexts of both API versions over a driver context on the emulated
// device, for the state, query and string tests; the error checks read and
// clear the pending (kind, message) pair.
#ifndef GLES_CSTATE_TESTS_GLES_STATE_FIXTURE_H
#define GLES_CSTATE_TESTS_GLES_STATE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

#include "gles/base/cctx.h"
#include "gles/base/cctx_context.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_cpu.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cobj/gles_format.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_names.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/objects/texture/gles_texture.h"

class GlesStateTest : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("KREL_DEVICE", "emulated", 1);
        device = cctx_context_create_for_egl();
        ASSERT_NE(nullptr, device);
    }
    void TearDown() override
    {
        for (gles_context* context : contexts) {
            gles_context_destroy(context);
        }
        contexts.clear();
        for (cframe_manager* frame : frames) {
            cframe_manager_destroy(frame);
        }
        frames.clear();
        if (device != nullptr) {
            cctx_context_release(device);
        }
    }
    gles_context* Create(uint32_t major, gles_context* share = nullptr)
    {
        gles_context* context = gles_context_create(device, share, major, major == 3 ? 2 : (major == 1 ? 1 : 0),
                                                    0, 0, 0, 0, 0);
        EXPECT_NE(nullptr, context);
        if (context != nullptr) {
            contexts.push_back(context);
        }
        return context;
    }
    // Binds a window surface of config sizes {red, green, blue, alpha,
    // depth, stencil}, `samples` samples and a width x height render area
    // to both window-system framebuffers, as EGL's make-current does.
    void Surface(gles_context* context, std::array<int32_t, 6> sizes, int32_t samples = 0, uint32_t width = 64,
                 uint32_t height = 32)
    {
        cframe_manager* frame = cframe_manager_create(device, 0, 4);
        ASSERT_NE(nullptr, frame);
        frames.push_back(frame);
        ASSERT_EQ(0, cframe_manager_set_layout(frame, width, height, 1));
        gles_framebuffer_surface_desc desc{};
        desc.frame_manager = frame;
        for (size_t i = 0; i < sizes.size(); ++i) {
            desc.sizes[i] = sizes[i];
        }
        desc.samples = samples;
        desc.format = gles_format_to_pixel_format(&kRgba8);
        gles_default_framebuffers_attach_surfaces(context, &desc, &desc, 0);
    }
    // Unbinds the surfaces: the window-system framebuffers have none.
    static void NoSurface(gles_context* context)
    {
        const gles_framebuffer_surface_desc none{};
        gles_default_framebuffers_attach_surfaces(context, &none, &none, 0);
    }
    static inline const gles_format kRgba8 = gles_format_reference(gles_format_row_for_sized(GL_RGBA8));
    using ShaderStages = std::initializer_list<std::pair<GLenum, const char*>>;
    // Compiles each stage's text into a shader attached to the program.
    static void AttachStages(gles_context* context, GLuint program, ShaderStages stages)
    {
        for (auto [type, text] : stages) {
            const GLuint shader = gles_create_shader(context, type);
            gles_shader_source(context, shader, 1, &text, nullptr);
            gles_compile_shader(context, shader);
            gles_attach_shader(context, program, shader);
        }
    }
    // A program of the given stages, linked and made current.
    static GLuint LinkAndUse(gles_context* context, ShaderStages stages)
    {
        const GLuint program = gles_create_program(context);
        AttachStages(context, program, stages);
        gles_link_program(context, program);
        gles_use_program(context, program);
        EXPECT_NE(nullptr, context->programs.current.linked) << "the program links";
        return program;
    }
    // The pending error as (kind, message), cleared.
    static gles_error_pair TakeError(gles_context* context)
    {
        const gles_error_pair pair = gles_error_save(context);
        gles_get_error(context);
        return pair;
    }
    // The context's record of buffer `name`, bound to GL_COPY_WRITE_BUFFER
    // with a store of `size` bytes (none for 0); the binding holds it.
    static gles_context_buffer* StoredBuffer(gles_context* context, GLuint name, GLsizeiptr size,
                                             const void* data = nullptr)
    {
        gles_bind_buffer(context, GL_COPY_WRITE_BUFFER, name);
        if (size != 0) {
            gles_buffer_data(context, GL_COPY_WRITE_BUFFER, size, data, GL_STATIC_DRAW);
        }
        return gles_get_bound_buffer(context, GLES_BUFFER_COPY_WRITE);
    }
    // The bytes of a buffer instance, after writing `write` over all of
    // them when given.
    static std::vector<uint8_t> InstanceBytes(cobj_surface_instance* instance, const uint8_t* write = nullptr)
    {
        auto* memory = reinterpret_cast<cobj_buffer_instance*>(instance);
        cobj_memory_copy* map = nullptr;
        const cobj_memory_range range{&memory->memory, static_cast<int64_t>(memory->offset),
                                      static_cast<int64_t>(memory->size)};
        EXPECT_EQ(0, cobj_memory_copy_create(&map, instance, &range));
        if (map == nullptr) {
            return {};
        }
        if (write != nullptr) {
            EXPECT_EQ(0, cobj_buffer_write(map, write, memory->size));
        }
        std::vector<uint8_t> bytes(map->mapping.cpu, map->mapping.cpu + memory->size);
        cobj_memory_copy_release(map);
        return bytes;
    }
    // The RGBA8 texels of a level image of a texture, row by row.
    static std::vector<uint8_t> LevelTexels(gles_context* c, uint32_t name, uint32_t width, uint32_t height,
                                            uint32_t index = 0)
    {
        gles_texture* texture = gles_texture_lookup(c, name);
        EXPECT_NE(nullptr, texture);
        std::vector<uint8_t> out(width * height * 4, 0xEE);
        if (texture == nullptr) {
            return out;
        }
        gles_texture_image* image = gles_texture_image_at(texture, index);
        EXPECT_EQ(0, gles_resource_flush_and_wait(image->image.active_tracker));
        cobj_surface_instance* instance = cobj_surface_get_instance(image->image.primary);
        cobj_surface_view view{};
        cobj_surface_view_init(&view, instance);
        view.extent[0] = width;
        view.extent[1] = height;
        view.extent[2] = 1;
        cobj_cpu_image cpu{};
        cpu.base = reinterpret_cast<uint64_t>(out.data());
        cpu.x_step_bits = 32;
        cpu.x_step_bytes = 4;
        cpu.y_step_bits = static_cast<int32_t>(width * 32);
        cpu.z_step_bytes = width * height * 4;
        cpu.format = gles_format_client_word(gles_format_row_for_sized(GL_RGBA8));
        cpu.extent[0] = width;
        cpu.extent[1] = height;
        cpu.extent[2] = 1;
        EXPECT_EQ(0, cobj_surface_view_copy_to_memory(&cpu, &view));
        cobj_surface_instance_release(instance);
        gles_texture_release(texture);
        return out;
    }

    cctx_context* device = nullptr;
    std::vector<gles_context*> contexts;
    std::vector<cframe_manager*> frames;
};

#define EXPECT_GL_ERROR(ctx_, kind_, message_)                           \
    do {                                                                 \
        const gles_error_pair got_ = GlesStateTest::TakeError(ctx_);     \
        EXPECT_EQ(static_cast<uint32_t>(kind_), got_.kind);              \
        const gles_message_id want_message_ = (message_);                \
        EXPECT_EQ(want_message_, got_.message);                          \
    } while (0)

#define EXPECT_NO_GL_ERROR(context) EXPECT_GL_ERROR(context, 0, GLES_MESSAGE_NO_ERROR)

#endif
