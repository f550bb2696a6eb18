// Draws of an ES 3.2 context through the GL entry points, with the real
// program, vertex-stream and buffer layers: client-memory data lands in the
// frame's pools, and every buffer the draw reads or writes reaches the
// frame's intake.  The layers behind the draw record that are not built yet
// (descriptor builders, the frame's intake, texture feedback, built-in
// uniforms) record what they receive.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <string.h>

#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gles/api/gles_entry_rows.h"
#include "gles/api/tests/gles_draw_fixture.h"
#include "gles/api/tests/gles_test_current.h"
#include "gles/base/cmem_chunk.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/objects/gles_vertex_array.h"
#include "umd/utils/core/layout.h"

namespace gles_draw_vertex_test {
namespace {

using Current = GlesTestCurrent;

struct Recorder {
    std::vector<gles_draw_resource> reads;
    std::vector<gles_draw_resource> writes;
    uint32_t jobs = 0;
};
Recorder* g_recorder = nullptr;

int NoBuild(cstate_draw_state*, const cstate_job_request*, cstate_draw_record*)
{
    return 0;
}

const gles_draw_ops& Recording()
{
    static gles_draw_ops ops = [] {
        gles_draw_ops_register(nullptr);
        gles_draw_ops o = gles_draw_ops_current();
        o.draw_check_texture_feedback = [](gles_context*, gles_draw_call*, int) { return 1; };
        o.prepare_builtin_uniforms = [](gles_context*, gles_draw_call*, const gles_program_view*, uint32_t) {
            return 1;
        };
        o.build_job = NoBuild;
        o.prepare_program_draw = NoBuild;
        o.add_writes = [](cframe_manager*, const gles_draw_resource* entries, uint32_t count) {
            g_recorder->writes.assign(entries, entries + count);
            return 0;
        };
        o.add_reads = [](cframe_manager*, const gles_draw_resource* entries, uint32_t count) {
            g_recorder->reads.assign(entries, entries + count);
            return 0;
        };
        o.add_waits = [](cframe_manager*, void* const*, uint32_t) { return 0; };
        o.add_job = [](cframe_manager*, cstate_draw_record*) {
            ++g_recorder->jobs;
            return 0;
        };
        return o;
    }();
    return ops;
}

const char kVertex[] =
    "#version 310 es\n"
    "layout(location = 0) in vec4 position;\n"
    "layout(location = 1) in vec4 colour;\n"
    "layout(std140, binding = 3) uniform Tint { vec4 tint; };\n"
    "out vec4 shade;\n"
    "void main() { gl_Position = position; shade = colour * tint; }\n";
const char kFragment[] =
    "#version 310 es\n"
    "precision highp float;\n"
    "in vec4 shade;\n"
    "out vec4 color;\n"
    "void main() { color = shade; }\n";
class GlesDrawVertex : public GlesCurrentDrawTest {
protected:
    void SetUp() override
    {
        GlesCurrentDrawTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        recorder = std::make_unique<Recorder>();
        g_recorder = recorder.get();
        gles_draw_ops_register(&Recording());
        ASSERT_NO_FATAL_FAILURE(MakeCurrentContext());
    }
    void TearDown() override
    {
        GlesCurrentDrawTest::TearDown();
        gles_draw_ops_register(nullptr);
        g_recorder = nullptr;
    }
    void UseProgram(const char* fragment)
    {
        LinkAndUse(context, {{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, fragment}});
        ASSERT_NE(nullptr, context->programs.current.linked) << "the program links";
        ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));
        // The vertex stage reads its two inputs at locations 0 and 1.
        ASSERT_EQ(0x3u, context->programs.current.linked->linked->active_attributes);
    }
    // A buffer bound at a target with `size` bytes of store.
    GLuint Buffer(GLenum target, GLsizeiptr size, const void* data = nullptr)
    {
        GLuint name = 0;
        gles_gen_buffers(context, 1, &name);
        gles_bind_buffer(context, target, name);
        gles_buffer_data(context, target, size, data, GL_STATIC_DRAW);
        return name;
    }
    gles_context_buffer* Record(GLuint name)
    {
        gles_context_buffer* record = gles_buffer_lookup(context, name, 0, 0);
        if (record != nullptr) {
            gles_context_buffer_release(record);  // the bindings hold it
        }
        return record;
    }
    cframe_frame* Frame()
    {
        return cframe_manager_current_frame(context->framebuffers.draw_framebuffer->frame_manager);
    }
    // Whether [address, address + size) lies in memory the pool's arena
    // handed out in its newest chunk.
    static bool InPool(const cframe_pool* pool, uint64_t address, uint64_t size)
    {
        const cmem_chunk_list* list = pool->frame->arenas.uses[pool->use].list;
        const cutils_list_node* head = list->pool.current->chunks.first;
        if (head == nullptr) {
            return false;
        }
        const auto* chunk = CONTAINER_OF(head, cmem_chunk, set_link);
        const uint64_t base = chunk->region->address;
        return address >= base && address + size <= base + chunk->used;
    }
    std::unique_ptr<Recorder> recorder;
};

bool Lists(const std::vector<gles_draw_resource>& list, const gles_context_buffer* buffer, uint32_t access)
{
    for (const gles_draw_resource& entry : list) {
        if (entry.resource == buffer->instance && entry.tracker == &buffer->tracker && entry.access == access) {
            return true;
        }
    }
    return false;
}

// Client attributes and client indices: the frame's pools take the index
// bytes and the vertices the indices reach, and the stream block points
// the draw at them.
TEST_F(GlesDrawVertex, ClientArraysAndIndicesLandInTheFramesPools)
{
    ASSERT_NO_FATAL_FAILURE(UseProgram(kFragment));
    const GLuint tint = Buffer(GL_UNIFORM_BUFFER, 16);
    gles_bind_buffer_base(context, GL_UNIFORM_BUFFER, 3, tint);
    float vertices[6][8];
    for (uint32_t v = 0; v < 6; ++v) {
        for (uint32_t i = 0; i < 8; ++i) {
            vertices[v][i] = static_cast<float>(v * 10 + i);
        }
    }
    gles_bind_buffer(context, GL_ARRAY_BUFFER, 0);
    gles_vertex_attrib_pointer(context, 0, 4, GL_FLOAT, GL_FALSE, 32, &vertices[0][0]);
    gles_vertex_attrib_pointer(context, 1, 4, GL_FLOAT, GL_FALSE, 32, &vertices[0][4]);
    gles_enable_vertex_attrib_array(context, 0);
    gles_enable_vertex_attrib_array(context, 1);
    const uint16_t indices[3] = {4, 2, 3};

    gles_entry_glDrawElements<Current>(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, indices);
    EXPECT_NO_GL_ERROR(context);
    EXPECT_EQ(1u, recorder->jobs);

    cframe_frame* frame = Frame();
    ASSERT_NE(nullptr, frame);
    EXPECT_EQ(&frame->pools[CFRAME_POOL_A], context->draw_state.frame_pool_a);
    EXPECT_EQ(&frame->pools[CFRAME_POOL_B], context->draw_state.frame_pool_b);
    const gles_vertex_stream_block& block = *context->vertex_arrays.stream_block;
    ASSERT_NE(0u, block.index_address);
    EXPECT_EQ(0u, block.index_address % 64);
    EXPECT_EQ(sizeof(indices), block.index_size);
    EXPECT_TRUE(InPool(&frame->pools[CFRAME_POOL_A], block.index_address, sizeof(indices)));
    EXPECT_EQ(0, memcmp(reinterpret_cast<const void*>(block.index_address), indices, sizeof(indices)));

    // Both attributes read one interleaved stream; its slot is addressed so
    // that element 2, the lowest index, is the start of the copy.
    const uint32_t slot = block.descriptors[0].slot;
    ASSERT_EQ(slot, block.descriptors[1].slot);
    const uint64_t first = block.slots[slot].address + 2 * sizeof(vertices[0]);
    EXPECT_TRUE(InPool(&frame->pools[CFRAME_POOL_B], first, 3 * sizeof(vertices[0])));
    EXPECT_EQ(0, memcmp(reinterpret_cast<const void*>(first), vertices[2], 3 * sizeof(vertices[0])));

    // The uniform block a vertex stage reads is read by both job sides.
    EXPECT_TRUE(Lists(recorder->reads, Record(tint), 1));
    EXPECT_TRUE(Lists(recorder->reads, Record(tint), 2));
    EXPECT_TRUE(recorder->writes.empty());
}

// A buffer the draw reads while it is mapped without persistent storage
// refuses the draw before any job exists; a persistent mapping does not.
TEST_F(GlesDrawVertex, MappedBuffersRefuseTheDraw)
{
    ASSERT_NO_FATAL_FAILURE(UseProgram(kFragment));
    const GLuint tint = Buffer(GL_UNIFORM_BUFFER, 16);
    gles_bind_buffer_base(context, GL_UNIFORM_BUFFER, 3, tint);
    struct Case {
        const char* name;
        GLenum mapped_target;
        bool persistent;
        bool indexed;
    } cases[] = {
        {"vertex buffer", GL_ARRAY_BUFFER, false, false},
        {"element buffer", GL_ELEMENT_ARRAY_BUFFER, false, true},
        {"uniform buffer", GL_UNIFORM_BUFFER, false, false},
        {"persistent vertex buffer", GL_ARRAY_BUFFER, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        recorder->jobs = 0;
        GLuint array = 0;
        gles_gen_vertex_arrays(context, 1, &array);
        gles_bind_vertex_array(context, array);
        GLuint vertices = 0;
        gles_gen_buffers(context, 1, &vertices);
        gles_bind_buffer(context, GL_ARRAY_BUFFER, vertices);
        if (k.persistent) {
            gles_buffer_storage(context, GL_ARRAY_BUFFER, 256, nullptr,
                                GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT_EXT);
        } else {
            gles_buffer_data(context, GL_ARRAY_BUFFER, 256, nullptr, GL_STATIC_DRAW);
        }
        gles_vertex_attrib_pointer(context, 0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        gles_enable_vertex_attrib_array(context, 0);
        const uint16_t indices[3] = {0, 1, 2};
        Buffer(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices);
        const GLbitfield access = GL_MAP_READ_BIT | (k.persistent ? GL_MAP_PERSISTENT_BIT_EXT : 0);
        ASSERT_NE(nullptr, gles_map_buffer_range(context, k.mapped_target, 0, 4, access));
        auto draw = [&] {
            if (k.indexed) {
                gles_entry_glDrawElements<Current>(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, nullptr);
            } else {
                gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
            }
            // Draws from buffers may wait to merge with the next one or
            // to become its instances.
            gles_draw_flush_merged(context);
            gles_draw_flush_deferred(context);
        };
        draw();
        if (k.persistent) {
            EXPECT_NO_GL_ERROR(context);
            EXPECT_EQ(1u, recorder->jobs);
        } else {
            EXPECT_GL_ERROR(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
            EXPECT_EQ(0u, recorder->jobs);
            gles_unmap_buffer(context, k.mapped_target);
            draw();
            EXPECT_NO_GL_ERROR(context);
            EXPECT_EQ(1u, recorder->jobs) << "unmapped, the same draw goes through";
        }
    }
}

}  // namespace
}  // namespace gles_draw_vertex_test
