// GL contexts of both API versions over a driver context on the emulated
// device, for the state, query and string tests; the error checks read and
// clear the pending (kind, message) pair.
#ifndef GLES_CSTATE_TESTS_GLES_STATE_FIXTURE_H
#define GLES_CSTATE_TESTS_GLES_STATE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "gles/base/cctx.h"
#include "gles/base/cctx_context.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/gles_buffer.h"
#include "gles/cstate/gles_context.h"
#include "gles/cstate/gles_error.h"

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
        if (device != nullptr) {
            cctx_context_release(device);
        }
    }
    gles_context* Create(uint32_t major)
    {
        gles_context* context = gles_context_create(device, nullptr, major, major == 3 ? 2 : (major == 1 ? 1 : 0),
                                                    0, 0, 0, 0, 0);
        EXPECT_NE(nullptr, context);
        if (context != nullptr) {
            contexts.push_back(context);
        }
        return context;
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
    cctx_context* device = nullptr;
    std::vector<gles_context*> contexts;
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
