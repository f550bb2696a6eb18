// The built-ins a draw or dispatch refreshes: the emulation buffers' sizes,
// the transform-feedback capacity, which linked states a draw visits, and
// through a real ES 3.2 context the scratch buffer and the dispatch
// counts.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gles/cframe/cframe_manager.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/draw/gles_builtin.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/objects/gles_transform_feedback.h"
#include "gles/cstate/program/gles_uniform.h"
#include "gles/cstate/objects/gles_vertex_array.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_builtin_draw_test {
namespace {

// Vertex output 64, control output 32, evaluation output 48 and
// patch-constant 16 bytes; 300 vertices in patches of 3 (100 patches) and
// 4 control output vertices.
TEST(GlesBuiltinEmulation, TessellationBufferSizesFollowTheDrawAndCapIndirectDraws)
{
    // Bit i of the flags asks for buffer i, in the order listed beside want. 0x3F asks for all
    // six, 0x01 for the vertex output alone, and 0x3D clears bit 1, so the patch-constant buffer
    // gets size 0 even in an indirect draw.
    constexpr uint8_t kAll = 0x3F;
    const struct {
        const char* what;
        uint8_t flags;
        uint32_t patch_vertices;
        int indirect;
        uint64_t want[GLES_TESS_BUFFERS];  // vertex, patch constant, control, count, raster, geometry
        // The evaluated total comes from the CPU's counts and is not capped: 300 / 3 = 100 patches
        // at 24576 each give 2457600, also in the indirect cases, while a patch size of 0 gives 0
        // rather than a division by zero. The raster buffer follows from the patches as well: 100
        // * 491520 + 4096 = 49156096. An indirect draw replaces each requested size by 0x8001000,
        // which is 128 MiB plus 4096 bytes.
        uint64_t evaluated;
    } kCases[] = {
        {"direct", kAll, 3, 0, {8192, 4096, 4096, 4096, 49156096, 29495296}, 2457600},
        {"no patch size", kAll, 0, 0, {8192, 4096, 4096, 4096, 4096, 4096}, 0},
        {"indirect", kAll, 3, 1, {0x8001000, 0x8001000, 0x8001000, 0x8001000, 0x8001000, 0x8001000}, 2457600},
        {"only the vertex output", 0x01, 3, 0, {8192, 0, 0, 0, 0, 0}, 2457600},
        {"indirect without patch constants", 0x3D, 3, 1, {0x8001000, 0, 0x8001000, 0x8001000, 0x8001000, 0x8001000},
         2457600},
    };
    for (const auto& c : kCases) {
        // The record starts zeroed for each case, so a size or flag from the row before cannot
        // leak into the next one.
        gles_tess_record record{};
        record.flags = c.flags;
        record.vertex_output_size = 64;
        record.control_output_size = 32;
        record.evaluation_output_size = 48;
        record.patch_constant_size = 16;
        uint64_t sizes[GLES_TESS_BUFFERS] = {};
        uint64_t evaluated = 0;
        gles_tess_buffer_sizes(&record, 300, c.patch_vertices, 4, c.indirect, sizes, &evaluated);
        for (uint32_t i = 0; i < GLES_TESS_BUFFERS; ++i) {
            EXPECT_EQ(c.want[i], sizes[i]) << c.what << " buffer " << i;
        }
        EXPECT_EQ(c.evaluated, evaluated) << c.what;
    }
}

// The sizes are products rounded up to whole 4096-byte pages. In the first row, 10 primitives * 2
// invocations * 6 vertices * 64 bytes = 7680, which becomes 8192, and the smaller products each
// take one page. Tessellated input needs no input vertex buffer, so that size is 0 whether the
// draw is direct or indirect.
TEST(GlesBuiltinEmulation, GeometryBuffersAreRoundedAndAnIndirectDrawTakesTheCaps)
{
    const struct {
        const char* what;
        uint64_t index_source, vertices;
        uint32_t invocations;
        uint64_t primitives;
        uint32_t max_vertices;
        int tessellation, indirect;
        gles_gs_sizes want;
        // Unlike the four buffers, the lane size of a direct draw has no cap. It is 4 bytes for
        // each primitive of each invocation plus 260, rounded up: 2 * 10 * 4 + 260 = 340 becomes
        // 4096. The large row comes to about 12.8 billion bytes, so the product must be computed
        // in 64 bits.
        uint64_t lanes;
    } kCases[] = {
        // 20 vertices of 16 input words, 10 primitives run twice, 6
        // output vertices of 64 bytes each.
        {"direct", 20, 20, 2, 10, 6, 0, 0, {4096, 4096, 4096, 8192}, 4096},
        {"direct, tessellated input", 20, 20, 2, 10, 6, 1, 0, {4096, 0, 4096, 8192}, 4096},
        {"direct beyond the caps", 100000000, 100000000, 32, 100000000, 256, 0, 0,
         {GLES_GS_INPUT_INDEX_MAX, GLES_GS_INPUT_VERTEX_MAX, GLES_GS_OUTPUT_MAX, GLES_GS_OUTPUT_MAX},
         (uint64_t(32) * 100000000 * 4 + 4355) & ~uint64_t{4095}},
        // The device reads an indirect draw's counts: whatever the CPU
        // counts say, the buffers are the largest ones.
        {"indirect, no counts", 0, 0, 1, 0, 1, 0, 1,
         {GLES_GS_INPUT_INDEX_MAX, GLES_GS_INPUT_VERTEX_MAX, GLES_GS_OUTPUT_MAX, GLES_GS_OUTPUT_MAX},
         GLES_GS_LANE_INDIRECT_SIZE},
        {"indirect, large counts", 100000000, 100000000, 32, 100000000, 256, 0, 1,
         {GLES_GS_INPUT_INDEX_MAX, GLES_GS_INPUT_VERTEX_MAX, GLES_GS_OUTPUT_MAX, GLES_GS_OUTPUT_MAX},
         GLES_GS_LANE_INDIRECT_SIZE},
        {"indirect, tessellated", 3, 3, 1, 1, 3, 1, 1,
         {GLES_GS_INPUT_INDEX_MAX, 0, GLES_GS_OUTPUT_MAX, GLES_GS_OUTPUT_MAX}, GLES_GS_LANE_INDIRECT_SIZE},
    };
    for (const auto& c : kCases) {
        gles_gs_sizes sizes{};
        // Only the lane size is a separate function. It takes neither the vertex counts nor the
        // tessellation flag, which is why the table can give it a single expected value beside the
        // four buffer sizes.
        gles_gs_buffer_sizes(c.index_source, c.vertices, 16, 64, c.invocations, c.primitives, c.max_vertices,
                             c.tessellation, c.indirect, &sizes);
        EXPECT_EQ(c.want.input_index, sizes.input_index) << c.what;
        EXPECT_EQ(c.want.input_vertex, sizes.input_vertex) << c.what;
        EXPECT_EQ(c.want.output_index, sizes.output_index) << c.what;
        EXPECT_EQ(c.want.output_vertex, sizes.output_vertex) << c.what;
        EXPECT_EQ(c.lanes, gles_gs_lane_size(c.invocations, c.primitives, c.indirect)) << c.what;
    }
}

// Each buffer holds size / stride vertices, the smallest of these wins, and the result is rounded
// down to whole primitives of v vertices. For 1600 and 960 bytes at stride 16 that is min(100, 60)
// = 60 vertices, or 20 triangles; for 1200 bytes at stride 12 it is 100, cut to 99, or 33
// triangles.
TEST(GlesBuiltinValues, TransformFeedbackCapacityIsTheFewestWholePrimitives)
{
    const struct {
        const char* what;
        uint32_t count;
        uint64_t sizes[4];
        uint32_t strides[4];
        uint32_t v;
        uint32_t capacity;
        // Zero capacity has two meanings that only this count tells apart. An empty buffer gives 0
        // primitives, so nothing may be captured, while a capture with no stride at all gives
        // UINT32_MAX, which sets no limit.
        uint32_t primitives;
    } kCases[] = {
        {"100 and 60 vertices of triangles", 2, {1600, 960}, {16, 16}, 3, 60, 20},
        {"the smaller buffer first", 2, {960, 1600}, {16, 16}, 3, 60, 20},
        {"rounded down to whole triangles", 1, {100 * 12}, {12}, 3, 99, 33},
        {"lines", 1, {101 * 8}, {8}, 2, 100, 50},
        {"points", 1, {7 * 4}, {4}, 1, 7, 7},
        {"buffers past the count are not read", 1, {1600, 16}, {16, 16}, 3, 99, 33},
        {"an empty buffer holds nothing", 2, {1600, 0}, {16, 16}, 3, 0, 0},
        {"no stride set", 2, {1600, 960}, {0, 0}, 3, 0, UINT32_MAX},
        {"a buffer without stride is skipped", 2, {16, 960}, {0, 16}, 3, 60, 20},
    };
    for (const auto& c : kCases) {
        // The primitive count comes back through the pointer, the capacity as the return value;
        // both are checked because callers use them for different things.
        uint32_t primitives = 0;
        EXPECT_EQ(c.capacity, gles_builtin_xfb_capacity(c.count, c.sizes, c.strides, c.v, &primitives)) << c.what;
        EXPECT_EQ(c.primitives, primitives) << c.what;
    }
}

// Slots 0 (the whole program, a pipeline's active one) to 5 (fragment):
// every distinct linked state is refreshed once; a program that is not
// separable serves the whole draw.
TEST(GlesBuiltinRefresh, EachDistinctLinkedStateOnceAndAProgramThatIsNotSeparableEndsTheWalk)
{
    // The walk tells states apart by address, so four otherwise empty objects are enough. Only the
    // separable flag matters to it, and n is the one state with that flag clear.
    gles_linked_state a{};
    gles_linked_state b{};
    gles_linked_state c{};
    gles_linked_state n{};
    a.separable = b.separable = c.separable = 1;
    n.separable = 0;
    using Slots = std::vector<gles_linked_state*>;
    // Expected lists follow the order of first appearance, not the order of stages. With slots b,
    // a, then b again in the fragment slot, the result is b, a, since slot 0 already brought in b.
    // In the row with a, a, n, n, null, c the walk ends at n, so c is not visited although it is a
    // different state.
    const struct {
        const char* what;
        Slots slots;
        Slots want;
    } kCases[] = {
        {"vertex and fragment programs, the active one the fragment's", {&b, &a, nullptr, nullptr, nullptr, &b},
         {&b, &a}},
        {"no active program", {nullptr, &a, nullptr, nullptr, nullptr, &b}, {&a, &b}},
        {"one separable program for every stage", {&a, &a, &a, &a, &a, &a}, {&a}},
        {"tessellation pair and geometry in one program", {&a, &a, &b, &b, &b, &c}, {&a, &b, &c}},
        {"fragment shares the evaluation stage's program", {&a, &a, &b, &c, nullptr, &c}, {&a, &b, &c}},
        {"a program that is not separable", {&n, &n, nullptr, nullptr, nullptr, &n}, {&n}},
        {"after a separable one", {&a, &a, &n, &n, nullptr, &c}, {&a, &n}},
        {"the whole program not separable", {&n, &a, nullptr, nullptr, &n, &c}, {&n}},
        {"evaluation and geometry in one program", {&a, &a, &b, &c, &c, &a}, {&a, &b, &c}},
    };
    for (const auto& k : kCases) {
        // The function takes a plain array of six pointers, and null marks an empty slot. The
        // output needs the same six places, since all six slots could in principle hold different
        // states.
        gles_linked_state* slots[6];
        for (uint32_t s = 0; s < 6; ++s) {
            slots[s] = k.slots[s];
        }
        gles_linked_state* out[6] = {};
        const uint32_t count = gles_builtin_refresh_order(slots, out);
        EXPECT_EQ(k.want, Slots(out, out + count)) << k.what;
    }
}

// Emulation buffers come from the draw's frame.
class GlesBuiltinFrame : public GlesStateTest {
protected:
    // A fatal assertion in the base SetUp only returns from that function, so its failure has to
    // be tested here before the context is used. The same check follows every call to a helper
    // that asserts in this way.
    void SetUp() override
    {
        GlesStateTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        context = Create(3);
        ASSERT_NE(nullptr, context);
        Surface(context, {8, 8, 8, 8, 24, 8});
        path = gles_draw_path_get(context);
        ASSERT_NE(nullptr, path);
        // These tests call the allocators directly, without a draw to fill in the call record, so
        // the frame that the buffers are carved from is put there by hand.
        path->call.frame_manager = context->framebuffers.draw_framebuffer->frame_manager;
        ASSERT_NE(nullptr, path->call.frame_manager);
        // The allocator finds the number of control output vertices by going from the view to the
        // control state to its program. All three are members of the fixture, so the pointers
        // between them stay valid for the whole test.
        control_program.tess_vertices = 4;
        control.linked = &control_program;
        view.tess_control = &control;
        view.has_tess_control = 1;
        view.has_tess_evaluation = 1;
    }
    gles_context* context = nullptr;
    gles_draw_path* path = nullptr;
    cpom_linked_program control_program{};
    gles_linked_state control{};
    gles_program_view view{};
};

TEST_F(GlesBuiltinFrame, TessellationBuffersAreCarvedAtTheirSizesAndAFailureIsOutOfMemory)
{
    gles_patch_parameteri(context, GL_PATCH_VERTICES, 3);
    // 150 vertices in 2 instances make the 300 vertices that the expected sizes are computed from
    // below.
    path->call.vertex_count = 150;
    path->call.instance_count = 2;
    // This is a reference to the path's own record, so the allocator's results show through it,
    // and so does the later reset of path->tess.
    gles_tess_record& tess = path->tess;
    tess.flags = 0x1F;  // rasterised: every buffer but the geometry-fed one
    tess.vertex_output_size = 64;
    tess.control_output_size = 32;
    tess.evaluation_output_size = 48;
    tess.patch_constant_size = 16;
    ASSERT_EQ(1, gles_tess_alloc_buffers(context, &view, 0));
    EXPECT_NO_GL_ERROR(context);
    uint64_t want[GLES_TESS_BUFFERS];
    uint64_t evaluated = 0;
    // The expected sizes come from the pure size function, which has its own test, so this test
    // checks only that the allocator passes it the right counts and stores what it returns. The 3
    // is the patch size set above and the 4 is the fixture's control output vertices.
    gles_tess_buffer_sizes(&tess, 300, 3, 4, 0, want, &evaluated);
    for (uint32_t i = 0; i < GLES_TESS_BUFFERS; ++i) {
        EXPECT_EQ(want[i], tess.size[i]) << i;
        // A buffer that was not asked for must have neither size nor address. With flags 0x1F,
        // that is the last one, fed to a geometry stage.
        EXPECT_EQ(want[i] != 0, tess.address[i] != 0) << i;
    }
    for (uint32_t i = 0; i < GLES_TESS_BUFFERS; ++i) {
        for (uint32_t j = i + 1; j < GLES_TESS_BUFFERS; ++j) {
            if (tess.address[i] != 0 && tess.address[j] != 0) {
                // Zero addresses are left out of the comparison, since buffers that were not
                // carved may share that value.
                EXPECT_NE(tess.address[i], tess.address[j]);
            }
        }
    }

    // Vertices past what one frame block holds.
    path->tess = gles_tess_record{};
    tess.flags = 0x01;
    tess.vertex_output_size = 1024;
    // The product of the two counts is about 137 billion vertices, which no longer fits in 32
    // bits, so the size has to be worked out in 64 bits for the request to be refused.
    path->call.vertex_count = 0x7FFFFFFF;
    path->call.instance_count = 64;
    EXPECT_EQ(0, gles_tess_alloc_buffers(context, &view, 0));
    // Subtracting 0x4FF maps the GL error codes to small numbers starting at 1 for
    // GL_INVALID_ENUM; GL_OUT_OF_MEMORY, 0x505, becomes 6.
    EXPECT_GL_ERROR(context, GL_OUT_OF_MEMORY - 0x4FF, GLES_MESSAGE_CPU_MEMORY);
    // The record was cleared before this call, so a zero here means that the failed allocation
    // left no address behind for a later step to use.
    EXPECT_EQ(0u, tess.address[GLES_TESS_VERTEX_OUTPUT]);
}

TEST_F(GlesBuiltinFrame, GeometryInputsAreSharedByTheFramesDrawsAndOutputsAreEachDraws)
{
    cpom_linked_program geometry_program{};
    // Each of the 10 primitives runs in 2 invocations that emit up to 6 vertices of 64 bytes,
    // which gives 7680 bytes of output, rounded up to the 8192 expected below.
    geometry_program.geometry_vertices = 6;
    cpom_program_instance geometry{};
    geometry.program = &geometry_program;
    path->geometry = gles_geometry_record{};
    path->geometry.primitive_kind = 8;  // triangles
    path->geometry.invocations = 2;
    path->call.vertex_count = 30;
    path->call.instance_count = 1;
    path->call.primitive_total = 10;
    ASSERT_EQ(1, gles_gs_alloc_buffers(context, &geometry, 16, 64, 0));
    // A copy, not a reference: each further call overwrites the path's record, and the checks
    // below compare against the addresses of this first call.
    const gles_geometry_record first = path->geometry;
    EXPECT_NE(0u, first.input_index_address);
    EXPECT_NE(0u, first.input_vertex_address);
    EXPECT_EQ(4096u, first.input_vertex_size);
    EXPECT_NE(0u, first.output_index_address);
    EXPECT_EQ(8192u, first.output_vertex_size);
    // The input buffers are kept in a cache on the draw path, and this flag marks it as filled.
    // The next call can then reuse them if they are large enough.
    EXPECT_EQ(1, path->geometry_cache.in_use);

    // An identical request shows the two lifetimes. Inputs can be shared, but outputs cannot,
    // because a second draw writing to the first draw's output would overwrite data that the frame
    // still has to read.
    ASSERT_EQ(1, gles_gs_alloc_buffers(context, &geometry, 16, 64, 0));
    EXPECT_EQ(first.input_index_address, path->geometry.input_index_address) << "large enough: reused";
    EXPECT_EQ(first.input_vertex_address, path->geometry.input_vertex_address);
    EXPECT_NE(first.output_index_address, path->geometry.output_index_address) << "outputs are the draw's own";
    EXPECT_NE(first.output_vertex_address, path->geometry.output_vertex_address);

    // More vertices than the cached input holds.
    path->call.vertex_count = 3000;
    // 3000 vertices at 16 bytes are 48000 bytes, more than the 4096 held by the cached buffer, so
    // a new one of 49152 bytes, twelve pages, takes its place.
    ASSERT_EQ(1, gles_gs_alloc_buffers(context, &geometry, 16, 64, 0));
    EXPECT_NE(first.input_vertex_address, path->geometry.input_vertex_address);
    EXPECT_EQ(49152u, path->geometry.input_vertex_size);

    // With tessellation the stage reads the tessellator's primitives: the
    // count becomes whole input primitives.
    path->call.primitive_total = 30;
    // The last argument turns tessellation on. The allocator then writes the converted count back
    // into the call record: 30 vertices at 3 for each triangle leave 10 primitives, so code that
    // runs after it sees the new value and not the one set above.
    ASSERT_EQ(1, gles_gs_alloc_buffers(context, &geometry, 16, 64, 1));
    EXPECT_EQ(10u, path->call.primitive_total);
    EXPECT_NO_GL_ERROR(context);
}

// A real ES 3.2 context drawing and dispatching with linked programs.
class GlesBuiltinDraw : public GlesStateTest {
protected:
    // The viewport of 64 by 32 set here is what the state-block tests further down count on when
    // they expect scales of 32 and 16 at their first draw.
    void SetUp() override
    {
        GlesStateTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        gles_draw_ops_register(nullptr);
        context = Create(3);
        ASSERT_NE(nullptr, context);
        Surface(context, {8, 8, 8, 8, 24, 8});
        gles_viewport(context, 0, 0, 64, 32);
    }
    // Links the stages and makes the program current, so tests read the linked state from
    // context->programs.current afterwards. The returned name is needed only by tests that install
    // or link the program again.
    GLuint Link(ShaderStages stages) { return LinkAndUse(context, stages); }
    gles_context* context = nullptr;
};

// Positions come from gl_VertexID alone, so the draws need no vertex arrays or attribute buffers.
const char kVertex[] =
    "#version 310 es\n"
    "void main() { gl_Position = vec4(float(gl_VertexID), 0.0, 0.0, 1.0); }\n";
// Writing a colour output matters here: it is what gives the fragment stage the blend-start
// built-in that one of the tests looks up.
const char kFragment[] =
    "#version 310 es\n"
    "precision highp float;\n"
    "uniform vec4 tint;\n"
    "out vec4 color;\n"
    "void main() { color = tint; }\n";
// The uniform is copied to shared memory so that it stays active and keeps a storage of its own,
// which the test can then treat as the work-group count. The array has one element for each of the
// 4 local invocations.
const char kCompute[] =
    "#version 310 es\n"
    "layout(local_size_x = 4) in;\n"
    "uniform uvec3 counts;\n"
    "shared uvec3 s[4];\n"
    "void main() { s[gl_LocalInvocationIndex] = counts; }\n";

TEST_F(GlesBuiltinDraw, ADrawRefreshesItsBuiltinsAndPointsTheScratchBindingAtTheDrawsOwnBuffer)
{
    Link({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kFragment}});
    gles_linked_state* state = context->programs.current.linked;
    ASSERT_NE(nullptr, state);
    ASSERT_NE(nullptr, state->uniforms);
    // As if the compiler had added the scratch block at binding 3.
    gles_builtin_indices& builtins = state->uniforms->builtins;
    builtins.scratch_block = 1;
    builtins.scratch_binding = 3;
    cframe_manager* frame = context->framebuffers.draw_framebuffer->frame_manager;

    gles_draw_arrays_instanced(context, GL_TRIANGLES, 0, 3, 1);
    EXPECT_NO_GL_ERROR(context);
    EXPECT_NE(0, cframe_manager_has_pending_work(frame)) << "the draw reached its frame";
    // Copied by value, because the second draw rewrites the same cache entry at binding 3.
    const gles_binding_cache_entry first = context->state.uniform_cache[3];
    EXPECT_NE(0u, first.address);
    EXPECT_EQ(0u, first.address % 16);
    EXPECT_EQ(128u, first.size);
    // The draw's view and the binding cache must name the same buffer. If only one were updated,
    // the shader would use a different scratch area from the one the draw path knows.
    EXPECT_EQ(first.address, context->draw_path->view.scratch_address);

    gles_draw_arrays_instanced(context, GL_TRIANGLES, 0, 3, 1);
    EXPECT_NO_GL_ERROR(context);
    const gles_binding_cache_entry second = context->state.uniform_cache[3];
    EXPECT_NE(first.address, second.address) << "each draw has its own scratch buffer";
    // Different addresses alone would still allow the two 128-byte ranges to overlap, for example
    // when 16 bytes apart. Either order is accepted, since nothing here fixes the direction in
    // which the frame hands out memory.
    EXPECT_TRUE(second.address >= first.address + 128 || second.address + 128 <= first.address);
}

// A program whose fragment stage writes colour has the built-in of the
// blend shaders' jump distances in its fragment record, and the setter by
// selector 8 stores the draw's eight words there.
TEST_F(GlesBuiltinDraw, TheBlendStartWordsReachTheFragmentStagesBuiltin)
{
    Link({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kFragment}});
    gles_linked_state* state = context->programs.current.linked;
    ASSERT_NE(nullptr, state);
    // The index is found once through the built-in records and once by symbol name. Agreement of
    // the two shows that the record table points at the intended symbol before anything is written
    // through it.
    const int32_t index = gles_builtin_index(state, GLES_BUILTIN_FRAGMENT, GLES_BUILTIN_FRAGMENT_BS_START_RT0);
    ASSERT_GE(index, 0);
    ASSERT_EQ(index, gles_program_symbol_index(&state->linked->symbols, "gl_orvanta_bs_start_rt_0"));
    // Neighbouring words differ nearly throughout, and one has its high bits set, so a shifted,
    // shortened or sign-changed copy fails the comparison.
    const uint32_t values[8] = {2, 0x1234, 2, 0xFFFFFFF0u, 2, 2, 7, 2};
    gles_set_builtin_uniform_by_name(state, nullptr, 8, values, sizeof(values));
    cpom_storage_view storage{};
    // The view starts at the record of target 0, yet all 32 bytes are compared from there. The
    // words of the later targets must therefore lie directly behind the first in the stage's
    // storage.
    ASSERT_NE(0, cpom_uniform_get_storage_view(state->instance, &state->linked->symbols.uniforms.records[index], &storage));
    EXPECT_EQ(0, memcmp(storage.address, values, sizeof(values)));
}

TEST_F(GlesBuiltinDraw, AnIndirectDispatchDoesNotKeepThePreviousDispatchsCounts)
{
    Link({{GL_COMPUTE_SHADER, kCompute}});
    gles_linked_state* state = context->programs.current.linked;
    ASSERT_NE(nullptr, state);
    ASSERT_NE(nullptr, state->uniforms);
    // The work-group built-in, as if declared, lands in "counts".
    const cpom_symbol_table* symbols = &state->linked->symbols;
    const int32_t index = gles_program_symbol_index(symbols, "counts");
    ASSERT_GE(index, 0);
    // From here on, a dispatch that refreshes its built-ins writes the group counts over the
    // storage of the ordinary uniform, where the test can read them.
    state->uniforms->builtins.records[GLES_BUILTIN_COMPUTE][GLES_BUILTIN_COMPUTE_NUM_WORK_GROUPS] = index;
    cpom_storage_view storage{};
    ASSERT_NE(0, cpom_uniform_get_storage_view(state->instance, &symbols->uniforms.records[index], &storage));
    // Three 32-bit words are read below, so the view must cover at least 12 bytes.
    ASSERT_GE(storage.size, 12u);
    // Copies the words out on each call, so every check sees what the latest dispatch left and not
    // an earlier snapshot.
    const auto counts = [&] {
        std::vector<uint32_t> words(3);
        memcpy(words.data(), storage.address, 12);
        return words;
    };

    gles_dispatch_compute(context, 4, 5, 6);
    EXPECT_NO_GL_ERROR(context);
    EXPECT_EQ((std::vector<uint32_t>{4, 5, 6}), counts());

    const uint32_t command[3] = {7, 8, 9};
    // OpenGL ES lets a name that was not generated first be bound, and the bind creates the buffer
    // object.
    gles_bind_buffer(context, GL_DISPATCH_INDIRECT_BUFFER, 1);
    gles_buffer_data(context, GL_DISPATCH_INDIRECT_BUFFER, sizeof(command), command, GL_STATIC_DRAW);
    gles_dispatch_compute_indirect(context, 0);
    EXPECT_NO_GL_ERROR(context);
    // Ones are neither the 4, 5, 6 of the direct dispatch nor the 7, 8, 9 in the buffer. The first
    // would mean that stale counts were kept, the second that the CPU had read the command.
    EXPECT_EQ((std::vector<uint32_t>{1, 1, 1}), counts()) << "the device reads the counts from the buffer";
}

// Both uniforms feed the position so that they stay active and have storage; their values have no
// other use.
const char kVertexWords[] =
    "#version 310 es\n"
    "uniform uint cap;\n"
    "uniform uint depth;\n"
    "void main() { gl_Position = vec4(float(cap + depth), 0.0, 0.0, 1.0); }\n";

// The vertex stage's storage of one of its uniforms, which the tests
// point a built-in at as if the compiler had declared it there.
class GlesBuiltinVertexWords : public GlesBuiltinDraw {
protected:
    void SetUp() override
    {
        GlesBuiltinDraw::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        // Linking comes first because the linked state, its uniforms and its storage are what
        // Point works on.
        Link({{GL_VERTEX_SHADER, kVertexWords}, {GL_FRAGMENT_SHADER, kFragment}});
        state = context->programs.current.linked;
        ASSERT_NE(nullptr, state);
        ASSERT_NE(nullptr, state->uniforms);
    }
    // The word the built-in at `slot` of the vertex record now writes.
    const uint32_t* Point(uint32_t slot, const char* name)
    {
        const cpom_symbol_table* symbols = &state->linked->symbols;
        const int32_t index = gles_program_symbol_index(symbols, name);
        // Fatal assertions can only be used in functions that return void, so this one records the
        // failure and returns null by hand. Callers assert on the pointer before reading through
        // it.
        EXPECT_GE(index, 0) << name;
        if (index < 0) {
            return nullptr;
        }
        state->uniforms->builtins.records[GLES_BUILTIN_VERTEX][slot] = index;
        cpom_storage_view storage{};
        EXPECT_NE(0, cpom_uniform_get_storage_view(state->instance, &symbols->uniforms.records[index], &storage));
        // The pointer leads into the program's live storage, so a test can call a setter and read
        // the new word through it without asking for the view again.
        return reinterpret_cast<const uint32_t*>(storage.address);
    }
    gles_linked_state* state = nullptr;
};

// The comparison is by exact value, not by bits or with a tolerance. Minus zero equals zero and
// gives 1, while 0.99999994, the largest float below one, and 1.0e-45, the smallest positive one,
// both give 0. The second also fails if tiny values are flushed to zero.
TEST_F(GlesBuiltinVertexWords, DepthRangeIsOneOnlyForExactlyZeroToOne)
{
    const uint32_t* word = Point(GLES_BUILTIN_VERTEX_DEPTH_RANGE, "depth");
    ASSERT_NE(nullptr, word);
    const struct {
        float near_value, far_value;
        uint32_t want;
    } kCases[] = {
        {0.0f, 1.0f, 1}, {0.0f, 0.5f, 0}, {0.25f, 1.0f, 0}, {-0.0f, 1.0f, 1},
        {1.0f, 0.0f, 0}, {0.0f, 0.99999994f, 0}, {1.0e-45f, 1.0f, 0},
    };
    for (const auto& c : kCases) {
        gles_driver_state_block block{};
        block.depth_near = c.near_value;
        block.depth_far = c.far_value;
        gles_builtin_set_depth_range(&block, state);
        EXPECT_EQ(c.want, *word) << c.near_value << " " << c.far_value;
    }
    // A program that does not declare it keeps what its storage holds.
    state->uniforms->builtins.records[GLES_BUILTIN_VERTEX][GLES_BUILTIN_VERTEX_DEPTH_RANGE] = -1;
    // This block would store 1, near being zero from the initialiser. The last row of the table
    // left 0 in the word, so an unchanged 0 shows that index -1 suppresses the store; a new last
    // row that wants 1 would break this check.
    gles_driver_state_block exact{};
    exact.depth_far = 1.0f;
    gles_builtin_set_depth_range(&exact, state);
    EXPECT_EQ(0u, *word);
}

// Two buffers of 100 and 60 vertices (16-byte strides) capturing
// triangles: 60 vertices fit, 20 whole primitives.
TEST_F(GlesBuiltinVertexWords, TransformFeedbackCapacityIsStoredAndItsPrimitivesKeptForTheDraw)
{
    const uint32_t* capacity = Point(GLES_BUILTIN_VERTEX_XFB_CAPACITY, "cap");
    ASSERT_NE(nullptr, capacity);
    gles_draw_path* path = gles_draw_path_get(context);
    ASSERT_NE(nullptr, path);
    // The shaders capture nothing themselves, so the linked program is made to look like one with
    // two capture buffers of 16-byte stride. The strides are read from this list, the sizes from
    // the feedback object.
    state->linked->has_xfb_varyings = 1;
    cpom_xfb_varying_list& xfb = state->linked->symbols.xfb;
    xfb.buffer_count = 2;
    xfb.buffers[0].stride = 16;
    xfb.buffers[1].stride = 16;
    gles_transform_feedback* feedback = gles_get_transform_feedback(context);
    ASSERT_NE(nullptr, feedback);
    gles_context_buffer* hundred = StoredBuffer(context, 1, 1600);
    gles_context_buffer* sixty = StoredBuffer(context, 2, 1000);
    ASSERT_NE(nullptr, hundred);
    ASSERT_NE(nullptr, sixty);
    // The whole first buffer; a range on the second that asks for more
    // than the buffer holds past its offset (960 bytes).
    gles_transform_feedback_set_binding(context, hundred, 0, 0, 0, 1);
    // Offset 40 into 1000 bytes leaves 960, although the range asks for 4000. At 16 bytes per
    // vertex this gives 60, where the unclipped range would give 250 and let the first buffer's
    // 100 decide.
    gles_transform_feedback_set_binding(context, sixty, 1, 40, 4000, 0);
    gles_xfb_capture capture{};
    capture.has_vertex_stage = 1;
    capture.varying_count = 2;
    capture.buffer_count = 2;
    // The object is started directly with a description of the capture, so the test does not
    // depend on what the linked program could really capture.
    gles_transform_feedback_begin(context, GL_TRIANGLES, &capture);
    ASSERT_EQ(1, feedback->active);
    EXPECT_NO_GL_ERROR(context);

    ASSERT_EQ(1, gles_builtin_refresh_linked_state(context, &path->call, &path->view, state));
    EXPECT_EQ(60u, *capacity);
    // The capacity goes to the shader's storage, while the primitive limit is kept on the draw
    // path: 60 vertices in triangles make 20.
    EXPECT_EQ(20u, path->state.xfb_primitive_limit);
    // The capture writes where begin fixed it, whatever the bindings have
    // become since.
    const uint64_t first = feedback->stream.buffers[0].address;
    EXPECT_NE(0u, first);
    // Begin recorded the addresses and sizes in the stream, and the refresh must read those.
    // Looking at the bindings instead would find the first one gone and yield a different
    // capacity.
    gles_transform_feedback_unbind_buffer(context, hundred);
    ASSERT_EQ(1, gles_builtin_refresh_linked_state(context, &path->call, &path->view, state));
    EXPECT_EQ(60u, *capacity) << "the removed buffer's storage is still captured into";

    gles_end_transform_feedback(context);
    // After the end the refresh has to store 0 explicitly; otherwise the 60 of the finished
    // capture would remain in the program's storage.
    ASSERT_EQ(1, gles_builtin_refresh_linked_state(context, &path->call, &path->view, state));
    EXPECT_EQ(0u, *capacity) << "no capture: nothing fits";
    EXPECT_NO_GL_ERROR(context);
}

// ES 3.10 with the extension, as the vertex and fragment stages it links
// with: stages of one program share their language version.
const char kTessControl[] =
    "#version 310 es\n"
    "#extension GL_EXT_tessellation_shader : require\n"
    "layout(vertices = 4) out;\n"
    "void main() {\n"
    "  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
    "  gl_TessLevelOuter[0] = 1.0; gl_TessLevelOuter[1] = 1.0; gl_TessLevelOuter[2] = 1.0;\n"
    "  gl_TessLevelInner[0] = 1.0;\n"
    "}\n";
// A triangle domain uses three outer levels and one inner level, which are exactly the ones the
// control shader writes.
const char kTessEval[] =
    "#version 310 es\n"
    "#extension GL_EXT_tessellation_shader : require\n"
    "layout(triangles) in;\n"
    "void main() { gl_Position = gl_in[0].gl_Position * gl_TessCoord.x; }\n";

// 300 vertices in patches of 3, twice: 200 patches whose evaluated
// primitives are rasterised.
TEST_F(GlesBuiltinDraw, APatchesDrawCarvesItsTessellationBuffersAndTooManyPatchesAreOutOfMemory)
{
    // The control shader emits 4 vertices per patch although the patches set below have 3. The two
    // counts are independent, and the size function takes them as separate arguments.
    Link({{GL_VERTEX_SHADER, kVertex},
          {GL_TESS_CONTROL_SHADER, kTessControl},
          {GL_TESS_EVALUATION_SHADER, kTessEval},
          {GL_FRAGMENT_SHADER, kFragment}});
    gles_patch_parameteri(context, GL_PATCH_VERTICES, 3);
    cframe_manager* frame = context->framebuffers.draw_framebuffer->frame_manager;
    gles_draw_arrays_instanced(context, GL_PATCHES, 0, 300, 2);
    EXPECT_NO_GL_ERROR(context);
    EXPECT_NE(0, cframe_manager_has_pending_work(frame)) << "the draw reached its frame";
    const gles_tess_record& tess = context->draw_path->tess;
    // Whether this program has patch constants is up to the compiler, so the expected flag is
    // taken from the recorded size. The remaining 0x1D stands for the vertex output, control
    // output, count and raster buffers, bits 0, 2, 3 and 4.
    const uint8_t patch_constants = tess.patch_constant_size != 0 ? 0x02 : 0x00;
    EXPECT_EQ(0x1D | patch_constants, tess.flags) << "rasterised: no buffer for a geometry stage";
    uint64_t want[GLES_TESS_BUFFERS];
    uint64_t evaluated = 0;
    // 300 vertices in 2 instances are 600, and patches of 3 make 200 of them. The raster buffer
    // then takes 200 * 491520 + 4096 = 98308096 bytes.
    gles_tess_buffer_sizes(&tess, 600, 3, 4, 0, want, &evaluated);
    EXPECT_EQ(200u * 0x78000 + 4096, want[GLES_TESS_EVAL_RASTER]);
    for (uint32_t i = 0; i < GLES_TESS_BUFFERS; ++i) {
        EXPECT_EQ(want[i], tess.size[i]) << i;
        EXPECT_EQ(want[i] != 0, tess.address[i] != 0) << i;
    }

    // Ten million patches' evaluated primitives are more than any frame
    // block holds.
    gles_draw_arrays_instanced(context, GL_PATCHES, 0, 300, 100000);
    // 300 * 100000 / 3 patches at 491520 bytes each would need almost 5 terabytes, so the carving
    // fails and the draw reports it as a GL error.
    EXPECT_GL_ERROR(context, GL_OUT_OF_MEMORY - 0x4FF, GLES_MESSAGE_CPU_MEMORY);
}

// The colour depends on the uniform so that it stays active and offers a word for the layer flag
// to land in.
const char kFragmentWord[] =
    "#version 310 es\n"
    "precision highp float;\n"
    "uniform uint layered;\n"
    "out vec4 color;\n"
    "void main() { color = vec4(float(layered)); }\n";

TEST_F(GlesBuiltinDraw, TheLayerFlagNeedsAGeometryStageAndALayeredFramebuffer)
{
    Link({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kFragmentWord}});
    gles_linked_state* state = context->programs.current.linked;
    ASSERT_NE(nullptr, state);
    const cpom_symbol_table* symbols = &state->linked->symbols;
    const int32_t index = gles_program_symbol_index(symbols, "layered");
    ASSERT_GE(index, 0);
    state->uniforms->builtins.records[GLES_BUILTIN_FRAGMENT][GLES_BUILTIN_FRAGMENT_LAYER_ACTIVE] = index;
    cpom_storage_view storage{};
    ASSERT_NE(0, cpom_uniform_get_storage_view(state->instance, &symbols->uniforms.records[index], &storage));
    gles_draw_path* path = gles_draw_path_get(context);
    ASSERT_NE(nullptr, path);
    // The mask is kept so that every row starts from the program's real stages and the last line
    // can put them back; the program has no geometry stage, and later users of the state must not
    // see one.
    const uint16_t stages = state->linked->stage_mask;
    // The flag needs both conditions: a geometry stage and more than one layer. Six layers without
    // the stage give 0, as does the stage with 1 layer, and a layer count of 0 counts as not
    // layered.
    const struct {
        bool geometry;
        uint32_t layers;
        uint32_t want;
    } kCases[] = {{false, 1, 0}, {false, 6, 0}, {true, 1, 0}, {true, 6, 1}, {true, 0, 0}};
    for (const auto& c : kCases) {
        // As if the program had a geometry stage.
        state->linked->stage_mask =
            static_cast<uint16_t>(c.geometry ? stages | (1u << CPOM_STAGE_GEOMETRY) : stages);
        path->state.layer_count = c.layers;
        gles_builtin_layer_active(context, state);
        // Read through memcpy because the storage is a byte pointer; the copy works without
        // assuming alignment or type.
        uint32_t value = 0;
        memcpy(&value, storage.address, sizeof(value));
        EXPECT_EQ(c.want, value) << c.geometry << " " << c.layers;
    }
    state->linked->stage_mask = stages;
}

// The types matter. A plain uint has an element stride of 4 and an array of uvec4 one of 16, so
// the two stride built-ins get different values. The uvec2 has room for a 64-bit buffer address.
const char kVertexLanes[] =
    "#version 310 es\n"
    "uniform uint index_stride;\n"
    "uniform uvec4 vertex_stride[2];\n"
    "uniform uint rounds;\n"
    "uniform uvec2 counter;\n"
    "void main() {\n"
    "  gl_Position = vec4(float(index_stride + vertex_stride[0].x + vertex_stride[1].y + rounds + counter.x),\n"
    "                     0.0, 0.0, 1.0);\n"
    "}\n";

// The geometry stage's lane built-ins, pointed at the vertex stage's own
// uniforms as if the compiler had declared them there.  A program whose
// geometry stage counts per lane gets each lane stride as the element
// stride of the uniform it lands in, and no lane counter buffers; one that
// does not (every program the compiler builds today) gets the counter
// buffers and the round count, and no strides.
TEST_F(GlesBuiltinDraw, LaneStridesAreTheirUniformsElementStridesAndOnlyInLaneMode)
{
    Link({{GL_VERTEX_SHADER, kVertexLanes}, {GL_FRAGMENT_SHADER, kFragment}});
    gles_linked_state* state = context->programs.current.linked;
    ASSERT_NE(nullptr, state);
    ASSERT_NE(nullptr, state->uniforms);
    const cpom_symbol_table* symbols = &state->linked->symbols;
    // The order of these rows is the index used by word and clear below: 0 is the index stride, 1
    // the vertex stride, 2 the counter address and 3 the round count.
    const struct {
        uint32_t slot;
        const char* name;
    } kPoints[] = {{11, "index_stride"}, {12, "vertex_stride"}, {13, "counter"}, {15, "rounds"}};
    std::vector<uint8_t*> storage;
    for (const auto& point : kPoints) {
        const int32_t index = gles_program_symbol_index(symbols, point.name);
        ASSERT_GE(index, 0) << point.name;
        state->uniforms->builtins.records[GLES_BUILTIN_GEOMETRY][point.slot] = index;
        cpom_storage_view view{};
        ASSERT_NE(0, cpom_uniform_get_storage_view(state->instance, &symbols->uniforms.records[index], &view));
        storage.push_back(view.address);
    }
    // The second argument is an offset in bytes, not in words, so word(2, 4) is the upper half of
    // the counter address.
    const auto word = [&](size_t point, size_t at = 0) {
        uint32_t value = 0;
        memcpy(&value, storage[point] + at, sizeof(value));
        return value;
    };
    // Both halves of the test start from zeroed words, so a value left by the first mode cannot
    // pass for one written by the second. The counter takes 8 bytes because it holds an address.
    const auto clear = [&] {
        memset(storage[0], 0, 4);
        memset(storage[1], 0, 4);
        memset(storage[2], 0, 8);
        memset(storage[3], 0, 4);
    };
    gles_draw_path* path = gles_draw_path_get(context);
    ASSERT_NE(nullptr, path);
    // The built-in is refreshed without a draw, so the frame that supplies the counter buffer and
    // the primitive count that sizes it are set by hand.
    path->call.frame_manager = context->framebuffers.draw_framebuffer->frame_manager;
    path->call.primitive_total = 3;
    path->geometry = gles_geometry_record{};
    path->geometry.invocations = 1;

    ASSERT_EQ(0u, state->linked->geometry_lane_word) << "what every link leaves";
    clear();
    ASSERT_EQ(1, gles_builtin_geometry(context, state));
    EXPECT_EQ(0u, word(0));
    EXPECT_EQ(0u, word(1));
    EXPECT_NE(0u, word(2)) << "the lane vertex counter buffer";
    // The address is stored low word first. The shift binds more tightly than the or, so only the
    // second word is moved up by 32 bits.
    EXPECT_EQ(path->geometry.lane_vertex_counter_address, word(2) | uint64_t{word(2, 4)} << 32);
    EXPECT_EQ(1u, word(3)) << "one round";

    state->linked->geometry_lane_word = 1;
    clear();
    // Resetting the record drops the counter address of the first half; without that, the check
    // for a zero address below would see the old one.
    path->geometry = gles_geometry_record{};
    path->geometry.invocations = 1;
    ASSERT_EQ(1, gles_builtin_geometry(context, state));
    EXPECT_EQ(4u, word(0)) << "a uint";
    EXPECT_EQ(word(1, 0), 16u) << "a uvec4 array's elements lie 16 bytes apart";
    EXPECT_EQ(0u, word(2)) << "no lane counter buffer";
    EXPECT_EQ(0u, path->geometry.lane_vertex_counter_address);
    EXPECT_EQ(0u, word(3)) << "nor a round count";
    // Puts back the value that linking left, since the linked state belongs to the context and
    // outlives this test body.
    state->linked->geometry_lane_word = 0;
}

// Every uniform contributes to the position, which keeps all of them active. The viewport
// transform is split into two vec4s, so each half of its 32 bytes gets a plan of its own.
const char kVertexState[] =
    "#version 310 es\n"
    "uniform vec4 transform0;\n"
    "uniform vec4 transform1;\n"
    "uniform vec4 rotation;\n"
    "uniform float near_value;\n"
    "uniform float far_value;\n"
    "uniform float difference;\n"
    "uniform uint exact;\n"
    "void main() {\n"
    "  gl_Position = transform0 + transform1 + rotation +\n"
    "                vec4(near_value, far_value, difference, float(exact));\n"
    "}\n";

// The driver-state built-ins as if the compiler had declared them in
// place of the vertex stage's own uniforms: store plans over those
// uniforms, the depth-range flag pointed at "exact".
class GlesBuiltinStateBlock : public GlesBuiltinDraw {
protected:
    void SetUp() override
    {
        GlesBuiltinDraw::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        program = Link({{GL_VERTEX_SHADER, kVertexState}, {GL_FRAGMENT_SHADER, kFragment}});
        Plan();
    }
    // Points the plans of a linked state (the current one by default) at
    // the stand-in uniforms.
    void Plan(gles_linked_state* target = nullptr)
    {
        // Plan can run more than once in a test, after a relink or for a pipeline's program. The
        // old rows point at records of another symbol table and have to go first.
        rows.clear();
        state = target != nullptr ? target : context->programs.current.linked;
        ASSERT_NE(nullptr, state);
        ASSERT_NE(nullptr, state->uniforms);
        symbols = &state->linked->symbols;
        // Each row copies bytes from the given offset in the driver's state block to one uniform.
        // The order is relied on elsewhere: one test reaches near_value as plan 3.
        const struct {
            const char* name;
            uint32_t element, bytes, offset;
        } kRows[] = {
            {"transform0", 0, 16, offsetof(gles_driver_state_block, viewport_transform)},
            {"transform1", 0, 16, offsetof(gles_driver_state_block, viewport_transform) + 16},
            {"rotation", 0, 16, offsetof(gles_driver_state_block, rotation)},
            {"near_value", 0, 4, offsetof(gles_driver_state_block, depth_near)},
            {"far_value", 0, 4, offsetof(gles_driver_state_block, depth_far)},
            {"difference", 0, 4, offsetof(gles_driver_state_block, depth_difference)},
        };
        gles_builtin_indices& builtins = state->uniforms->builtins;
        ASSERT_EQ(0u, builtins.plan_count) << "the stand-in declares none of the driver's names";
        // There is room for eight plans, of which the rows fill six. The array must come from the
        // C allocator, because the uniforms' plan array is released with free, as the one it
        // replaces is just below.
        auto* plans = static_cast<gles_builtin_plan*>(calloc(8, sizeof(gles_builtin_plan)));
        ASSERT_NE(nullptr, plans);
        free(builtins.plans);
        builtins.plans = plans;
        for (const auto& row : kRows) {
            const cpom_uniform* record = Record(row.name, row.element);
            ASSERT_NE(nullptr, record) << row.name;
            // There is space for a second store in case more than one stage used the uniform.
            // Exactly one is expected, because each plan entry holds a single destination.
            cpom_store_descriptor store[2] = {};
            ASSERT_EQ(1u, cpom_uniform_store_plan(store, state->instance, record, row.bytes, 0, row.bytes))
                << row.name << ": the vertex stage alone uses it";
            ASSERT_NE(nullptr, store[0].destination) << row.name;
            plans[builtins.plan_count].store = store[0];
            plans[builtins.plan_count].source_offset = row.offset;
            // The row is added in step with the plan, so rows[i] describes plans[i]. Floats
            // depends on this to find the destination for a record.
            rows.push_back({record});
            ++builtins.plan_count;
        }
        const int32_t exact = gles_program_symbol_index(symbols, "exact");
        ASSERT_GE(exact, 0);
        builtins.records[GLES_BUILTIN_VERTEX][GLES_BUILTIN_VERTEX_DEPTH_RANGE] = exact;
        // A store through a plan bumps the change counter of the storage it writes. All plans must
        // share one counter, because Draw watches only this pointer to count the stores.
        counter = plans[0].store.change_counter;
        ASSERT_NE(nullptr, counter);
        for (uint32_t i = 0; i < builtins.plan_count; ++i) {
            ASSERT_EQ(counter, plans[i].store.change_counter) << "one vertex storage";
        }
    }
    const cpom_uniform* Record(const char* name, uint32_t element)
    {
        const int32_t index = gles_program_symbol_index(symbols, name);
        // The elements of an array are taken to be consecutive records, so the element number is
        // added to the index of the first. A missing name gives null, not a record before the
        // table.
        return index < 0 ? nullptr : &symbols->uniforms.records[index + static_cast<int32_t>(element)];
    }
    // What the plan of a row wrote: the row's stage storage.
    std::vector<float> Floats(const char* name, uint32_t element, uint32_t count)
    {
        std::vector<float> out(count);
        const cpom_uniform* record = Record(name, element);
        const gles_builtin_indices& builtins = state->uniforms->builtins;
        for (uint32_t i = 0; i < builtins.plan_count; ++i) {
            // Records are matched by address, which works because both sides point into the same
            // symbol table. A lookup made before Plan moved to another linked state would not
            // match.
            if (Rows()[i].record == record) {
                memcpy(out.data(), builtins.plans[i].store.destination, count * sizeof(float));
                return out;
            }
        }
        ADD_FAILURE() << name << " has no plan";
        return out;
    }
    uint32_t Exact()
    {
        cpom_storage_view storage{};
        // The start value is neither 0 nor 1, so a failed lookup of the storage cannot satisfy a
        // check for either.
        uint32_t value = 0xDEAD;
        if (cpom_uniform_get_storage_view(state->instance, Record("exact", 0), &storage) != 0) {
            memcpy(&value, storage.address, sizeof(value));
        }
        return value;
    }
    // Draws once; the number of state-block stores the draw made.
    uint32_t Draw()
    {
        const uint32_t before = *counter;
        gles_draw_arrays_instanced(context, GL_TRIANGLES, 0, 3, 1);
        EXPECT_NO_GL_ERROR(context);
        // The difference is unsigned, so it stays right even if the counter wraps. With six plans
        // and the depth-range flag, a full refresh counts 7, and a draw without a change counts 0.
        return *counter - before;
    }
    struct Row {
        const cpom_uniform* record;
    };
    const std::vector<Row>& Rows() const { return rows; }
    GLuint program = 0;
    gles_linked_state* state = nullptr;
    const cpom_symbol_table* symbols = nullptr;
    // Points into the storage of the linked state chosen by Plan. Once a test moves to another
    // linked state, Plan has to run again before the next Draw, or the wrong storage is counted.
    uint32_t* counter = nullptr;
    std::vector<Row> rows;
};

TEST_F(GlesBuiltinStateBlock, ViewportAndDepthRangeReachTheProgramAtTheNextDraw)
{
    // Every plan stores once, and the depth-range flag once.
    const uint32_t stores = state->uniforms->builtins.plan_count + 1;
    // A 64 x 32 viewport on the 64 x 32 surface, depth 0 to 1.
    EXPECT_EQ(stores, Draw());
    std::vector<float> transform = Floats("transform0", 0, 4);
    // The scales are half the extents: 64 / 2 = 32 and 32 / 2 = 16, with (1 - 0) / 2 = 0.5 for
    // depth. The sign of y depends on the surface's orientation, so only its size is checked here.
    EXPECT_FLOAT_EQ(32.0f, transform[0]) << "x scale: half the width";
    EXPECT_FLOAT_EQ(16.0f, fabsf(transform[1])) << "y scale: half the height";
    EXPECT_FLOAT_EQ(0.5f, transform[2]) << "depth scale";
    EXPECT_FLOAT_EQ(0.0f, transform[3]) << "unrotated: no x-from-y term";
    EXPECT_FLOAT_EQ(0.0f, Floats("transform1", 0, 1)[0]) << "nor a y-from-x term";
    const std::vector<float> rotation = Floats("rotation", 0, 4);
    EXPECT_FLOAT_EQ(1.0f, rotation[0]);
    EXPECT_FLOAT_EQ(0.0f, rotation[1]);
    EXPECT_FLOAT_EQ(0.0f, rotation[2]);
    EXPECT_FLOAT_EQ(1.0f, fabsf(rotation[3]));
    EXPECT_EQ((std::vector<float>{0.0f}), Floats("near_value", 0, 1));
    EXPECT_EQ((std::vector<float>{1.0f}), Floats("far_value", 0, 1));
    EXPECT_EQ((std::vector<float>{1.0f}), Floats("difference", 0, 1));
    EXPECT_EQ(1u, Exact());

    gles_depth_rangef(context, 0.25f, 0.75f);
    // One changed value causes all seven stores again, because the block is copied as a whole and
    // not field by field. The depth scale becomes (0.75 - 0.25) / 2 = 0.25.
    EXPECT_EQ(stores, Draw());
    EXPECT_EQ((std::vector<float>{0.25f}), Floats("near_value", 0, 1));
    EXPECT_EQ((std::vector<float>{0.75f}), Floats("far_value", 0, 1));
    EXPECT_EQ((std::vector<float>{0.5f}), Floats("difference", 0, 1));
    EXPECT_FLOAT_EQ(0.25f, Floats("transform0", 0, 4)[2]);
    EXPECT_EQ(0u, Exact());

    gles_viewport(context, 0, 0, 100, 50);
    EXPECT_EQ(stores, Draw());
    transform = Floats("transform0", 0, 4);
    EXPECT_FLOAT_EQ(50.0f, transform[0]);
    // The sign is kept this time, so that the flip after the change of clip origin can be checked
    // without knowing which sign the surface gives.
    const float y_scale = transform[1];
    EXPECT_FLOAT_EQ(25.0f, fabsf(y_scale));

    // An upper-left origin turns y over; zero-to-one depth scales by the
    // whole range.
    gles_clip_control(context, GL_UPPER_LEFT_EXT, GL_ZERO_TO_ONE_EXT);
    EXPECT_EQ(stores, Draw());
    transform = Floats("transform0", 0, 4);
    EXPECT_FLOAT_EQ(-y_scale, transform[1]);
    // The depth range is still 0.25 to 0.75. Its full length of 0.5 is now the scale, where the
    // default clip depth of minus one to one used half of it.
    EXPECT_FLOAT_EQ(0.5f, transform[2]);

    gles_depth_rangef(context, 0.0f, 1.0f);
    EXPECT_EQ(stores, Draw());
    EXPECT_EQ(1u, Exact());
}

TEST_F(GlesBuiltinStateBlock, AppliedOncePerChangeAndAgainWhenTheProgramIsInstalledAgain)
{
    // Every plan stores once, and the depth-range flag once.
    const uint32_t stores = state->uniforms->builtins.plan_count + 1;
    EXPECT_EQ(stores, Draw());
    // What the program holds now is not written again without a change:
    // a value put there stays.
    const float poked = 99.0f;
    // Plan 3 is near_value. Writing straight to its destination does not touch the change counter,
    // so the next draws still report 0 stores unless they really copy the block.
    memcpy(state->uniforms->builtins.plans[3].store.destination, &poked, sizeof(poked));
    EXPECT_EQ(0u, Draw());
    EXPECT_EQ(0u, Draw());
    EXPECT_EQ((std::vector<float>{99.0f}), Floats("near_value", 0, 1));

    // Installing the same program again copies the block at the next draw.
    gles_use_program(context, program);
    EXPECT_EQ(stores, Draw());
    // The 99 is gone, which shows that the block was really copied again and not merely counted.
    EXPECT_EQ((std::vector<float>{0.0f}), Floats("near_value", 0, 1));
    EXPECT_EQ(0u, Draw());

    // The same depth range again is no change.
    gles_depth_rangef(context, 0.0f, 1.0f);
    // The setter compares with the current range, so repeating 0 to 1 starts no new generation and
    // the draw copies nothing.
    EXPECT_EQ(0u, Draw());
    gles_depth_rangef(context, 0.0f, 0.5f);
    EXPECT_EQ(stores, Draw());
    EXPECT_EQ(0u, Draw());
}

// A relink swaps the current program's linked state without a new
// driver-state generation: its fresh storage still gets the block.
TEST_F(GlesBuiltinStateBlock, ARelinkedProgramGetsTheBlockAtItsFirstDraw)
{
    // The count is taken before the relink and used after it. It still holds because Plan builds
    // the same six rows for the new linked state.
    const uint32_t stores = state->uniforms->builtins.plan_count + 1;
    gles_depth_rangef(context, 0.25f, 0.75f);
    EXPECT_EQ(stores, Draw());
    // Kept only to compare addresses. It must not be followed after the relink, which may have
    // released the old state.
    const gles_linked_state* before = state;
    gles_link_program(context, program);
    ASSERT_NE(before, context->programs.current.linked) << "the relink made a new linked state";
    Plan();
    ASSERT_FALSE(HasFatalFailure());
    // No driver state has changed since the last draw, so a refresh keyed to the state's
    // generation alone would store nothing here and leave the new storage without the depth range.
    EXPECT_EQ(stores, Draw());
    EXPECT_EQ((std::vector<float>{0.25f}), Floats("near_value", 0, 1));
    EXPECT_EQ(0u, Exact());
    EXPECT_EQ(0u, Draw());
}

// A pipeline's vertex program gets the block and the depth-range flag
// from its own slot binding, once per change as a current program does.
TEST_F(GlesBuiltinStateBlock, APipelinesVertexProgramGetsTheBlockOncePerChange)
{
    // A current program takes precedence over a bound pipeline, so the one installed by the
    // fixture has to be removed for the pipeline to be used.
    gles_use_program(context, 0);
    // The call takes an array of string pointers, and the address of a char array has the wrong
    // type for that, so each text gets a pointer variable.
    const char* vertex_text = kVertexState;
    const char* fragment_text = kFragment;
    const GLuint vertex = gles_create_shader_programv(context, GL_VERTEX_SHADER, 1, &vertex_text);
    const GLuint fragment = gles_create_shader_programv(context, GL_FRAGMENT_SHADER, 1, &fragment_text);
    ASSERT_NE(0u, vertex);
    ASSERT_NE(0u, fragment);
    GLuint pipeline = 0;
    gles_gen_program_pipelines(context, 1, &pipeline);
    gles_use_program_stages(context, pipeline, GL_VERTEX_SHADER_BIT, vertex);
    gles_use_program_stages(context, pipeline, GL_FRAGMENT_SHADER_BIT, fragment);
    gles_bind_program_pipeline(context, pipeline);
    EXPECT_NO_GL_ERROR(context);
    gles_program_pipeline* object = context->programs.bound_pipeline;
    ASSERT_NE(nullptr, object);
    // With no current program the default target would be null, so the state from the pipeline's
    // vertex slot is passed in. It is the one that uses the planned uniforms.
    Plan(object->slots[CPOM_STAGE_VERTEX].linked);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t stores = state->uniforms->builtins.plan_count + 1;

    gles_depth_rangef(context, 0.25f, 0.75f);
    EXPECT_EQ(stores, Draw());
    EXPECT_EQ((std::vector<float>{0.25f}), Floats("near_value", 0, 1));
    // The viewport was set by the fixture before this pipeline existed, and its scale of 64 / 2 =
    // 32 still arrives: the first draw copies the whole block, not just the depth range changed
    // above.
    EXPECT_FLOAT_EQ(32.0f, Floats("transform0", 0, 1)[0]);
    EXPECT_EQ(0u, Exact());
    EXPECT_EQ(0u, Draw());

    gles_viewport(context, 0, 0, 100, 50);
    EXPECT_EQ(stores, Draw());
    EXPECT_FLOAT_EQ(50.0f, Floats("transform0", 0, 1)[0]);
    EXPECT_EQ(0u, Draw());
}

}  // namespace
}  // namespace gles_builtin_draw_test
