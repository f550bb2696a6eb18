// The draw path through the GL entry points of an ES 3.2 (and an ES 1.1)
// context on the emulated device.  A recording set registered in place of
// the operations the draw hands its work to keeps the job requests the
// builders would receive and the jobs the frame would take.
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "gles/api/gles_entry_rows.h"
#include "gles/api/tests/gles_test_current.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_draw_test {
namespace {

// The entry points over the fixture's context.
using Current = GlesTestCurrent;

// What the recording layers answer and what they saw.
struct Recorder {
    // Copied into the draw's program view by the first operation, so a test picks the stages of
    // the "current program" by setting fields here before it draws.
    gles_program_view view{};
    // While false the compute view carries a null program, which a dispatch answers with
    // GLES_MESSAGE_NO_COMPUTE_SHADER.
    bool compute = false;
    // The compute view points here, so the driver writes the work-group counts of a dispatch
    // straight into the recorder, where a test can read them back.
    uint32_t group_counts[3] = {};
    // Name of the bound vertex array object as the draw sees it; 0 is the default array, on which
    // indirect draws are refused.
    uint32_t vertex_array = 0;
    // Whether the attributes all read from buffers. With 0 a draw counts as reading client memory,
    // so it is refused when indirect and never held when direct.
    int attribs_in_buffers = 0;
    // Gates the uniform state: while false the operation returns null and no draw is held as a
    // repeat, whatever the uniforms field says.
    bool uniforms_present = false;
    gles_program_uniform_state uniforms{};
    // Steps from one held repeat to the next, one fewer than the instances drawn: 16 repeats give
    // 15.
    uint32_t next_instance_calls = 0;
    // Masks of enabled texture units for glDrawTex; bit n of the first word is unit n, so 0x5
    // enables units 0 and 2.
    uint32_t units[3] = {};
    int geometry_without_tess = 0;
    // Nonzero makes registering the writes of a draw or dispatch fail, which surfaces as
    // GL_OUT_OF_MEMORY.
    int write_status = 0;
    // Nonzero makes the frame refuse the finished job after its request was built; the refused job
    // is not counted in jobs.
    int job_status = 0;
    // Input words and output size of the latest geometry allocation only: each call replaces the
    // pair.
    std::vector<uint32_t> geometry_sizes;
    // Requests in the order the builders got them, draws and dispatches together. They are kept
    // before the frame accepts the job, so an entry here does not prove that a job went out.
    std::vector<cstate_job_request> requests;
    // One entry for each job the frame accepted, unlike requests, which can hold several entries
    // for one job.
    std::vector<uint32_t> vertex_totals;
    // Copies of the vertex floats of internal draws, since a request holds only a pointer to them.
    std::vector<std::vector<float>> drawtex_vertices;
    uint32_t jobs = 0;
    uint32_t barrier_jobs = 0;
};
// The operations are plain function pointers with no room for a test's state, so they reach the
// recorder through this pointer. The fixture owns the object and the pointer is valid only between
// SetUp and TearDown.
Recorder* g_recorder = nullptr;
Recorder& R()
{
    return *g_recorder;
}

int Ok(gles_context*)
{
    return 1;
}

// Stands in both builder slots of the table, so draws and dispatches land in one list in call
// order. The request is copied by value but what its pointers name is not, and 0 reports success.
int Record(cstate_draw_state*, const cstate_job_request* request, cstate_draw_record*)
{
    R().requests.push_back(*request);
    if (request->kind == CSTATE_JOB_INTERNAL_DRAW) {
        // An internal draw's first vertex buffer entry is read as two 64-bit words, an address and
        // a size in bytes. The floats are copied now because nothing here guarantees that the
        // memory outlives the call. With two texture units the size is 128 bytes, which gives 32
        // floats.
        const auto* buffer = static_cast<const uint64_t*>(request->vertex_buffer);
        const auto* floats = reinterpret_cast<const float*>(static_cast<uintptr_t>(buffer[0]));
        R().drawtex_vertices.emplace_back(floats, floats + buffer[1] / sizeof(float));
    }
    return 0;
}

// The entries are positional: each must stand in the same place as its member of gles_draw_ops,
// and a new member there needs an entry at the matching place here. The lambdas capture nothing,
// which is what lets them convert to function pointers. Entries that return 1 let the draw go on,
// while the builder and frame entries near the end report success with 0.
const gles_draw_ops kRecording = {
    [](gles_context*, gles_program_view* view) { *view = R().view; },
    [](gles_context*, const gles_program_view*) { return 1; },
    [](gles_context*, gles_draw_call*) { return 1; },
    [](gles_context*, gles_draw_call*) { return 1; },
    [](gles_context*, gles_compute_view* view) {
        // The recorder's own address serves as a non-null program pointer; it is a marker of
        // presence and must not be read as a program.
        view->compute = R().compute ? &R() : nullptr;
        view->group_counts = R().group_counts;
    },
    [](gles_context*, gles_draw_call*) { return 1; },
    [](gles_context*) { return 0; },
    [](gles_context*) { return R().geometry_without_tess; },
    [](gles_context*, void*, uint32_t stage) { return stage * 16u; },
    [](gles_context*, void*) { return 8u; },
    [](gles_context*, const gles_program_view*, int) { return 1; },
    [](gles_context*, void*, uint32_t input_words, uint32_t output_size) {
        // Assignment, not appending: a test that draws several times sees the sizes of the last
        // draw.
        R().geometry_sizes = {input_words, output_size};
        return 1;
    },
    [](gles_context*) { return R().uniforms_present ? &R().uniforms : nullptr; },
    [](gles_program_uniform_state*) { ++R().next_instance_calls; },
    [](gles_program_uniform_state*) {},
    Ok,
    [](gles_context*, uint32_t units[3], uint32_t external[3]) {
        for (uint32_t i = 0; i < 3; ++i) {
            units[i] = R().units[i];
            external[i] = 0;
        }
    },
    [](gles_context*, uint32_t, uint32_t unit, float coords[8]) {
        // Each coordinate encodes its unit and place: unit 2 starts at 2.0 and its fourth value is
        // 2.375. Eighths are exact in binary floating point, so tests can tell from one value
        // which unit wrote it.
        for (uint32_t i = 0; i < 8; ++i) {
            coords[i] = static_cast<float>(unit) + static_cast<float>(i) / 8.0f;
        }
    },
    [](gles_context*) { return R().vertex_array; },
    [](gles_context*) { return R().attribs_in_buffers; },
    [](gles_context*, gles_draw_call* call, const void*, uint32_t count, uint32_t, uint32_t*, uint32_t*, int,
       uint32_t, uint8_t*, int32_t, int) {
        // Takes the place of scanning the indices: the draw is treated as naming vertices 0 to
        // count - 1, so 3 indices give the range 0 to 2 without any index memory being read.
        call->index_min = 0;
        call->index_max = count - 1;
        return 1;
    },
    [](gles_context*, gles_draw_call*, uint32_t, uint32_t, uint32_t, uint8_t*, int) { return 1; },
    [](gles_context*, gles_draw_call*, int) { return 1; },
    [](gles_context_buffer*, gles_draw_call*, uint32_t, uint32_t) { return 1; },
    [](gles_context*, gles_draw_call*, const gles_program_view*, uint32_t) { return 1; },
    Record,
    Record,
    [](cstate_draw_state*, cstate_draw_record*, int) {
        // Counted when the barrier job is built, not when the frame takes it, so a dispatch that
        // the frame refuses later can still raise the count.
        ++R().barrier_jobs;
        return 0;
    },
    [](cframe_manager*, const gles_draw_resource*, uint32_t) { return R().write_status; },
    [](cframe_manager*, const gles_draw_resource*, uint32_t) { return 0; },
    [](cframe_manager*, void* const*, uint32_t) { return 0; },
    [](cframe_manager*, cstate_draw_record* record) {
        // Checked before anything is counted, so jobs and vertex_totals describe accepted jobs
        // only and stay the same length.
        if (R().job_status != 0) {
            return R().job_status;
        }
        ++R().jobs;
        R().vertex_totals.push_back(record->vertex_total);
        return 0;
    },
    [](const cstate_draw_state*) { return ~0u; },
};

// Runs each test against the emulated device with the recording operations registered and a
// program that has a vertex stage only. Tests shape the answers through R(), issue commands
// through the entry points and then look at what was recorded.
class GlesDraw : public GlesStateTest {
protected:
    void SetUp() override
    {
        GlesStateTest::SetUp();
        // A fatal assertion inside the base SetUp only returns from that function; without this
        // check the lines below would go on with a half-built fixture.
        ASSERT_FALSE(HasFatalFailure());
        recorder = std::make_unique<Recorder>();
        // The least a program needs for a plain draw to reach the builders. The error test wipes
        // the recorder for each case and has to set these two fields again.
        recorder->view.has_vertex = 1;
        recorder->view.declared_views = 1;
        // Set before the operations are registered, since every one that looks at the recorder
        // goes through this pointer.
        g_recorder = recorder.get();
        gles_draw_ops_register(&kRecording);
    }
    // The recorder and its operations stay in place while the base class tears the contexts down,
    // so a draw submitted at that point still finds them. Only then are the operations taken out,
    // and the pointer is cleared last.
    void TearDown() override
    {
        Current::context = nullptr;
        GlesStateTest::TearDown();
        gles_draw_ops_register(nullptr);
        g_recorder = nullptr;
    }
    // Creates a new context on every call and makes it the current one; the former one is no
    // longer current but is not destroyed here. Returns null when creation fails, which callers
    // must check before using the context.
    gles_context* Use(uint32_t major)
    {
        gles_context* context = Create(major);
        if (context != nullptr) {
            Surface(context, {8, 8, 8, 8, 24, 8});
            // Must come before glViewport, because the entry points act on whatever context is
            // current.
            Current::context = context;
            // What the first make-current sets: the surface's viewport.
            gles_entry_glViewport<Current>(0, 0, 64, 32);
        }
        return context;
    }
    // A vertex array object whose attributes all read from buffers.
    void BufferBackedArray()
    {
        // Both answers are needed: a named array with client attributes is still refused for
        // indirect draws, and a draw from client memory is never merged or held.
        R().vertex_array = 1;
        R().attribs_in_buffers = 1;
    }
    // Leaves the buffer bound to the target with storage of the given size. The data pointer is
    // null, so the contents are undefined and tests rely on the size and the binding only.
    void BindStored(GLenum target, GLuint name, GLsizeiptr size)
    {
        gles_entry_glBindBuffer<Current>(target, name);
        gles_entry_glBufferData<Current>(target, size, nullptr, GL_STATIC_DRAW);
    }
    // Allocated anew for each test, so no answer or count carries over from one test to the next.
    std::unique_ptr<Recorder> recorder;
};

// One refused or empty command and the error it must leave. The functions are captureless lambdas,
// so a setup can change only what it reaches through R() or the current context.
struct ErrorCase {
    const char* name;
    void (*setup)();
    void (*call)();
    uint32_t kind;
    gles_message_id message;
};

// Lets the loop call setup without testing it for null.
void NoSetup()
{
}

TEST_F(GlesDraw, EntryPointErrorsInTheirOrder)
{
    // Some rows carry two faults at once to fix which check comes first. GL_PATCHES with GL_FLOAT
    // indices, no indirect buffer and no tessellation reports the index type, and groups of 65536
    // in both y and z report y alone.
    const ErrorCase cases[] = {
        {"first -1", NoSetup, [] { gles_entry_glDrawArrays<Current>(GL_TRIANGLES, -1, 3); }, GLES_ERROR_INVALID_VALUE,
         GLES_MESSAGE_FIRST_NEGATIVE},
        {"count -1", NoSetup, [] { gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, -1); }, GLES_ERROR_INVALID_VALUE,
         GLES_MESSAGE_COUNT_NEGATIVE},
        {"float indices", NoSetup,
         [] { gles_entry_glDrawElements<Current>(GL_TRIANGLES, 3, GL_FLOAT, nullptr); }, GLES_ERROR_INVALID_ENUM,
         GLES_MESSAGE_TYPE_NOT_ACCEPTED},
        {"float indices before the indirect checks", NoSetup,
         [] { gles_entry_glDrawElementsIndirect<Current>(GL_PATCHES, GL_FLOAT, nullptr); }, GLES_ERROR_INVALID_ENUM,
         GLES_MESSAGE_TYPE_NOT_ACCEPTED},
        {"unknown mode", NoSetup, [] { gles_entry_glDrawArrays<Current>(0x20, 0, 3); }, GLES_ERROR_INVALID_ENUM,
         GLES_MESSAGE_MODE_NOT_ACCEPTED},
        {"indirect on the default array, no buffer", NoSetup,
         [] { gles_entry_glDrawArraysIndirect<Current>(GL_TRIANGLES, nullptr); }, GLES_ERROR_INVALID_OPERATION,
         GLES_MESSAGE_DEFAULT_VAO_INDIRECT},
        {"indirect offset 2",
         [] {
             // An array name and buffer-backed attributes get the call past the earlier checks,
             // and the 64-byte buffer has room for a command at offset 2. That leaves alignment as
             // the fault, as 2 is not a multiple of 4.
             R().vertex_array = 1;
             R().attribs_in_buffers = 1;
             gles_entry_glBindBuffer<Current>(GL_DRAW_INDIRECT_BUFFER, 7);
             gles_entry_glBufferData<Current>(GL_DRAW_INDIRECT_BUFFER, 64, nullptr, GL_STATIC_DRAW);
         },
         [] { gles_entry_glDrawArraysIndirect<Current>(GL_TRIANGLES, reinterpret_cast<const void*>(2)); },
         GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUFFER_OFFSET_ALIGNMENT},
        {"indirect command past the buffer",
         [] {
             // An array command is four 32-bit words, 16 bytes. At the aligned offset 52 it would
             // end at byte 68 of a 64-byte buffer; offset 48 is the last that fits.
             R().vertex_array = 1;
             R().attribs_in_buffers = 1;
             gles_entry_glBindBuffer<Current>(GL_DRAW_INDIRECT_BUFFER, 7);
             gles_entry_glBufferData<Current>(GL_DRAW_INDIRECT_BUFFER, 64, nullptr, GL_STATIC_DRAW);
         },
         [] { gles_entry_glDrawArraysIndirect<Current>(GL_TRIANGLES, reinterpret_cast<const void*>(52)); },
         GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_RANGE_BEYOND_BUFFER},
        {"client attributes", [] { R().vertex_array = 1; },
         [] { gles_entry_glDrawArraysIndirect<Current>(GL_TRIANGLES, nullptr); }, GLES_ERROR_INVALID_OPERATION,
         GLES_MESSAGE_ATTRIBS_WITHOUT_BUFFERS},
        {"patches without tessellation", NoSetup, [] { gles_entry_glDrawArrays<Current>(GL_PATCHES, 0, 3); },
         GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_MODE_TESSELLATION_DISABLED},
        {"triangles with tessellation",
         [] {
             // With both tessellation stages present only GL_PATCHES is accepted, the mirror of
             // the case above, where patches meet a program without them.
             R().view.has_tess_control = 1;
             R().view.has_tess_evaluation = 1;
         },
         [] { gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3); }, GLES_ERROR_INVALID_OPERATION,
         GLES_MESSAGE_MODE_TESSELLATION_ENABLED},
        {"points into a triangle geometry stage",
         [] {
             // Input kind 4 is triangles, so GL_POINTS cannot feed the stage.
             R().view.has_geometry = 1;
             R().view.geometry_input = 4;
         },
         [] { gles_entry_glDrawArrays<Current>(GL_POINTS, 0, 3); }, GLES_ERROR_INVALID_OPERATION,
         GLES_MESSAGE_GS_INPUT_MODE},
        {"range end before start", NoSetup,
         [] { gles_entry_glDrawRangeElements<Current>(GL_TRIANGLES, 5, 4, 3, GL_UNSIGNED_SHORT, nullptr); },
         GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_END_BEFORE_START},
        {"negative instances", NoSetup,
         [] { gles_entry_glDrawArraysInstanced<Current>(GL_TRIANGLES, 0, 3, -1); }, GLES_ERROR_INVALID_VALUE,
         GLES_MESSAGE_PRIMCOUNT_NEGATIVE},
        {"multi-draw stride 6", NoSetup,
         [] { gles_entry_glMultiDrawArraysIndirectEXT<Current>(GL_TRIANGLES, nullptr, 2, 6); },
         GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED},
        {"groups x 65536", NoSetup, [] { gles_entry_glDispatchCompute<Current>(65536, 1, 1); },
         GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WORK_GROUPS_X},
        {"groups y and z 65536: y only", NoSetup, [] { gles_entry_glDispatchCompute<Current>(1, 65536, 65536); },
         GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WORK_GROUPS_Y},
        {"no groups, no program", NoSetup, [] { gles_entry_glDispatchCompute<Current>(0, 5, 5); }, GLES_ERROR_NONE,
         GLES_MESSAGE_NO_ERROR},
        {"no compute program", NoSetup, [] { gles_entry_glDispatchCompute<Current>(1, 1, 1); },
         GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NO_COMPUTE_SHADER},
        {"indirect dispatch offset -4", [] { R().compute = true; },
         [] { gles_entry_glDispatchComputeIndirect<Current>(-4); }, GLES_ERROR_INVALID_VALUE,
         GLES_MESSAGE_OFFSET_NEGATIVE},
        {"indirect dispatch offset 2", [] { R().compute = true; },
         [] { gles_entry_glDispatchComputeIndirect<Current>(2); }, GLES_ERROR_INVALID_VALUE,
         GLES_MESSAGE_BUFFER_OFFSET_ALIGNMENT},
        {"indirect dispatch without a buffer", [] { R().compute = true; },
         [] { gles_entry_glDispatchComputeIndirect<Current>(0); }, GLES_ERROR_INVALID_OPERATION,
         GLES_MESSAGE_NO_INDIRECT_BUFFER},
        {"indirect dispatch at size - 8",
         [] {
             // A dispatch command is three 32-bit words, 12 bytes, so offset 56 ends at byte 68 of
             // 64. Offset 52 would end exactly at 64, which DispatchRequestsAndTheBarrierJob uses
             // as the valid edge.
             R().compute = true;
             gles_entry_glBindBuffer<Current>(GL_DISPATCH_INDIRECT_BUFFER, 9);
             gles_entry_glBufferData<Current>(GL_DISPATCH_INDIRECT_BUFFER, 64, nullptr, GL_STATIC_DRAW);
         },
         [] { gles_entry_glDispatchComputeIndirect<Current>(56); }, GLES_ERROR_INVALID_OPERATION,
         GLES_MESSAGE_RANGE_BEYOND_BUFFER},
        {"barrier 0x10", NoSetup, [] { gles_entry_glMemoryBarrier<Current>(0x10); }, GLES_ERROR_INVALID_VALUE,
         GLES_MESSAGE_INVALID_BARRIER_BITS},
        {"barrier of every bit", NoSetup, [] { gles_entry_glMemoryBarrier<Current>(GL_ALL_BARRIER_BITS); },
         GLES_ERROR_NONE, GLES_MESSAGE_NO_ERROR},
        {"barrier of no bit", NoSetup, [] { gles_entry_glMemoryBarrier<Current>(0); }, GLES_ERROR_NONE,
         GLES_MESSAGE_NO_ERROR},
        {"region barrier of no bit", NoSetup, [] { gles_entry_glMemoryBarrierByRegion<Current>(0); }, GLES_ERROR_NONE,
         GLES_MESSAGE_NO_ERROR},
        {"region barrier of a texture update", NoSetup,
         [] { gles_entry_glMemoryBarrierByRegion<Current>(GL_TEXTURE_UPDATE_BARRIER_BIT); }, GLES_ERROR_INVALID_VALUE,
         GLES_MESSAGE_INVALID_BARRIER_BITS},
    };
    for (const ErrorCase& k : cases) {
        SCOPED_TRACE(k.name);
        *g_recorder = Recorder{};
        // The fresh recorder above has dropped the defaults of SetUp, so they are set again before
        // the context is used. The assignment is made in place, which keeps g_recorder and the
        // fixture's pointer valid.
        R().view.has_vertex = 1;
        R().view.declared_views = 1;
        // A new context for each case keeps bindings and errors of one case out of the next.
        gles_context* c = Use(3);
        ASSERT_NE(nullptr, c);
        k.setup();
        // GL keeps the first error until it is fetched, so one raised by the setup would hide the
        // error of the call under test.
        ASSERT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
        k.call();
        const gles_error_pair error = TakeError(c);
        EXPECT_EQ(k.kind, error.kind);
        EXPECT_EQ(k.message, error.message);
        EXPECT_EQ(0u, R().jobs) << "a refused or empty command records no job";
    }
}

TEST_F(GlesDraw, DrawTextureErrorsDrawNothing)
{
    // glDrawTex belongs to an ES 1.1 extension, hence the major version 1 below. The float and
    // fixed-point vector forms are both given null, since each has its own entry point.
    const ErrorCase cases[] = {
        {"width 0", NoSetup, [] { gles_entry_glDrawTexfOES<Current>(0, 0, 0, 0, 10); }, GLES_ERROR_INVALID_VALUE,
         GLES_MESSAGE_WIDTH_NOT_POSITIVE},
        {"height -1", NoSetup, [] { gles_entry_glDrawTexfOES<Current>(0, 0, 0, 10, -1); }, GLES_ERROR_INVALID_VALUE,
         GLES_MESSAGE_HEIGHT_NOT_POSITIVE},
        {"no coordinates", NoSetup, [] { gles_entry_glDrawTexfvOES<Current>(nullptr); }, GLES_ERROR_INVALID_VALUE,
         GLES_MESSAGE_INPUT_NULL},
        {"no fixed-point coordinates", NoSetup, [] { gles_entry_glDrawTexxvOES<Current>(nullptr); },
         GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL},
    };
    // The recorder is not reset between cases, as none of them changes its answers. The counts
    // therefore add up, and a draw let through by one case would fail the later ones as well.
    for (const ErrorCase& k : cases) {
        SCOPED_TRACE(k.name);
        gles_context* c = Use(1);
        ASSERT_NE(nullptr, c);
        k.call();
        const gles_error_pair error = TakeError(c);
        EXPECT_EQ(k.kind, error.kind);
        EXPECT_EQ(k.message, error.message);
        EXPECT_EQ(0u, R().jobs);
        EXPECT_TRUE(R().requests.empty());
    }
}

// Direct array draws are trimmed to whole primitives; element counts are
// the application's.
TEST_F(GlesDraw, RequestsCarryTrimmedCounts)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    // Two vertices round down to zero whole triangles, so the command ends without a request and
    // without an error.
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 2);
    EXPECT_EQ(0u, TakeError(c).kind);
    EXPECT_TRUE(R().requests.empty()) << "two vertices make no triangle";
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 4, 7);
    // 64 bytes hold 32 two-byte indices, well over the 7 that the draw reads.
    BindStored(GL_ELEMENT_ARRAY_BUFFER, 3, 64);
    gles_entry_glDrawElements<Current>(GL_TRIANGLES, 7, GL_UNSIGNED_SHORT, nullptr);
    EXPECT_EQ(0u, TakeError(c).kind);
    // Both draws went out at once because the recorder still answers with the default array and
    // client attributes, so nothing is held.
    ASSERT_EQ(2u, R().requests.size());
    // A reference into the vector, good only until another request is recorded, since growth may
    // move the elements.
    const cstate_job_request& arrays = R().requests[0];
    EXPECT_EQ(CSTATE_JOB_APPLICATION_DRAW, arrays.kind);
    EXPECT_EQ(8u, arrays.topology);
    EXPECT_EQ(4u, arrays.first);
    // The last vertex is inclusive: 7 is trimmed to 6, and 4 + 6 - 1 = 9.
    EXPECT_EQ(9u, arrays.last) << "7 vertices draw as 6";
    EXPECT_EQ(1, arrays.direct_arrays);
    EXPECT_EQ(1u, arrays.instance_count);
    const cstate_job_request& elements = R().requests[1];
    // The count keeps its odd seventh index, where an array draw of 7 was cut to 6.
    EXPECT_EQ(7u, elements.index_count);
    EXPECT_EQ(2u, elements.index_size);
    EXPECT_EQ(1, elements.indexed);
    EXPECT_EQ((std::vector<uint32_t>{6, 7}), R().vertex_totals);
}

// Draws over an unbroken run of one command go out as one multi-draw from
// the context's own indirect buffer; the application's binding is kept.
TEST_F(GlesDraw, MergedArraysBecomeOneMultiDraw)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    BufferBackedArray();
    // Gives the application a binding of its own, so that the query below can show that the
    // merging has not replaced it.
    BindStored(GL_DRAW_INDIRECT_BUFFER, 5, 16);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 3, 6);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 9, 3);
    ASSERT_EQ(1u, R().requests.size()) << "the first draw of a run goes out alone; the next two wait";
    EXPECT_EQ(0, R().requests[0].indirect);
    GLint bound = 0;
    gles_entry_glGetIntegerv<Current>(GL_DRAW_INDIRECT_BUFFER_BINDING, &bound);
    EXPECT_EQ(5, bound);
    // By this point the two waiting draws have been submitted, so the second request can be
    // examined.
    EXPECT_EQ(0u, TakeError(c).kind);
    ASSERT_EQ(2u, R().requests.size());
    const cstate_job_request& multi = R().requests[1];
    EXPECT_EQ(1, multi.indirect);
    // The stride of tightly packed array commands, four 32-bit words each.
    EXPECT_EQ(16u, multi.indirect_params[0]);
    EXPECT_EQ(2u, multi.indirect_params[1]) << "one multi-draw of two commands";
    EXPECT_NE(0u, multi.indirect_address);
    // Submitting the batch must empty it, or the same draws would go out again with the next one.
    EXPECT_EQ(0u, c->merged_count);
}

// Merged draws keep their commands in a buffer of the context's own: the
// application's buffer 2, generated before the run, keeps its bytes, and
// names generated after it continue the application's own sequence.
TEST_F(GlesDraw, MergedDrawsTakeNoApplicationBufferName)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    BufferBackedArray();
    GLuint before[2] = {};
    gles_entry_glGenBuffers<Current>(2, before);
    // Names are handed out from 1 in a new context. The checks on 3, 4 and 5 further down depend
    // on this start.
    ASSERT_EQ(1u, before[0]);
    ASSERT_EQ(2u, before[1]);
    uint8_t bytes[64];
    for (size_t i = 0; i < sizeof(bytes); ++i) {
        // The pattern runs from 0xA0 to 0xDF with no zero and no repeat, so cleared, shifted or
        // overwritten bytes all show up in the comparison.
        bytes[i] = static_cast<uint8_t>(0xA0 + i);
    }
    gles_entry_glBindBuffer<Current>(GL_COPY_WRITE_BUFFER, 2);
    gles_entry_glBufferData<Current>(GL_COPY_WRITE_BUFFER, sizeof(bytes), bytes, GL_STATIC_DRAW);
    // In each round the first draw goes out alone and the next two wait until glFlush submits
    // them. Repeating it shows that later batches take no buffer name either, not just the first.
    for (int round = 0; round < 3; ++round) {
        gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
        gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 3, 6);
        gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 9, 3);
        gles_entry_glFlush<Current>();
    }
    EXPECT_EQ(0u, TakeError(c).kind);
    // Guards the test itself: if no draw had been merged, the name and content checks below would
    // pass without proving anything.
    bool merged = false;
    for (const cstate_job_request& request : R().requests) {
        merged = merged || request.indirect != 0;
    }
    EXPECT_TRUE(merged) << "the runs went out as multi-draws";
    GLuint after[2] = {};
    gles_entry_glGenBuffers<Current>(2, after);
    EXPECT_EQ(3u, after[0]);
    EXPECT_EQ(4u, after[1]);
    EXPECT_EQ(GL_FALSE, gles_entry_glIsBuffer<Current>(5)) << "no name beyond the application's";
    GLint size = 0;
    gles_entry_glGetBufferParameteriv<Current>(GL_COPY_WRITE_BUFFER, GL_BUFFER_SIZE, &size);
    EXPECT_EQ(static_cast<GLint>(sizeof(bytes)), size);
    // Maps the buffer through the same binding the upload used, so the bytes compared are those
    // the buffer holds after all three rounds.
    const auto* mapped = static_cast<const uint8_t*>(
        gles_entry_glMapBufferRange<Current>(GL_COPY_WRITE_BUFFER, 0, sizeof(bytes), GL_MAP_READ_BIT));
    ASSERT_NE(nullptr, mapped);
    EXPECT_EQ(0, memcmp(bytes, mapped, sizeof(bytes)));
    EXPECT_EQ(GL_TRUE, gles_entry_glUnmapBuffer<Current>(GL_COPY_WRITE_BUFFER));
    // Starts at -1 so that a query that writes nothing cannot pass for the expected 0, which means
    // that no indirect buffer is bound.
    GLint bound = -1;
    gles_entry_glGetIntegerv<Current>(GL_DRAW_INDIRECT_BUFFER_BINDING, &bound);
    EXPECT_EQ(0, bound);
    EXPECT_EQ(0u, TakeError(c).kind);
}

// A run ends at a mode change and at a draw of another command: each
// batch holds one command kind and one mode.
TEST_F(GlesDraw, RunsEndAtModeAndCommandChanges)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    BufferBackedArray();
    BindStored(GL_ELEMENT_ARRAY_BUFFER, 3, 64);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);  // alone: the run starts
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    gles_entry_glDrawArrays<Current>(GL_LINES, 0, 4);  // flushes two, holds one
    // The mode change ended the batch but not the run, as the command is still glDrawArrays. The
    // line draw is therefore held and not sent out alone like the first draw of a run.
    EXPECT_EQ(1u, c->merged_count);
    gles_entry_glDrawElements<Current>(GL_LINES, 4, GL_UNSIGNED_BYTE, nullptr);  // another command: flushes
    gles_entry_glDrawElements<Current>(GL_LINES, 4, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_EQ(1u, c->merged_count);
    EXPECT_EQ(151, c->merged_api_id) << "an element batch";
    // Any held batch goes out here, which adds the second element draw as the fifth request.
    gles_entry_glGetError<Current>();
    ASSERT_EQ(5u, R().requests.size());
    EXPECT_EQ(0, R().requests[0].indirect);
    // The first triangle draw went alone, so the batch holds only the second and third.
    EXPECT_EQ(2u, R().requests[1].indirect_params[1]);
    EXPECT_EQ(8u, R().requests[1].topology);
    EXPECT_EQ(0, R().requests[2].indirect) << "a batch of one is a plain draw";
    EXPECT_EQ(2u, R().requests[2].topology);
    EXPECT_EQ(1, R().requests[3].indexed) << "the element run's first draw, alone";
    EXPECT_EQ(1, R().requests[4].indexed);
    EXPECT_EQ(0, R().requests[4].indirect);
    EXPECT_EQ(0u, TakeError(c).kind);
}

// The 100th merged draw submits the batch at once; the next starts a new
// one.
TEST_F(GlesDraw, HundredthMergedElementDrawSubmits)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    BufferBackedArray();
    BindStored(GL_ELEMENT_ARRAY_BUFFER, 3, 64);
    // The first draw of the run goes out alone, so the hundred merged draws are counted from the
    // next one.
    gles_entry_glDrawElements<Current>(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, nullptr);
    for (int i = 0; i < 99; ++i) {
        // With a buffer bound the pointer is a byte offset: 6 bytes skip three two-byte indices.
        gles_entry_glDrawElements<Current>(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, reinterpret_cast<const void*>(6));
    }
    // Still the lone first draw: 99 held draws are one short of the limit.
    EXPECT_EQ(1u, R().requests.size());
    gles_entry_glDrawElements<Current>(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, reinterpret_cast<const void*>(6));
    ASSERT_EQ(2u, R().requests.size());
    EXPECT_EQ(100u, R().requests[1].indirect_params[1]);
    // An element command has five 32-bit words, 20 bytes, against 16 for an array command.
    EXPECT_EQ(20u, R().requests[1].indirect_params[0]);
    gles_entry_glDrawElements<Current>(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, nullptr);
    // The draw after a full batch is held as the first of a new one; it does not go out alone,
    // because the run of commands was not broken.
    EXPECT_EQ(1u, c->merged_count);
    EXPECT_EQ(0u, TakeError(c).kind);
}

// Repeats under a program that allows it are held and drawn as instances
// of one draw; the 16th submits.
TEST_F(GlesDraw, SixteenRepeatsBecomeSixteenInstances)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    BufferBackedArray();
    // Both are needed for holding repeats: a uniform state to step through and its permission to
    // coalesce.
    R().uniforms_present = true;
    R().uniforms.coalescing_allowed = 1;
    for (int i = 0; i < 15; ++i) {
        gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
        // The call in between breaks the run of draw commands, which keeps the draws from being
        // merged into a multi-draw. Held repeats survive it, and even the first of them waits,
        // unlike the first draw of a merged run.
        gles_entry_glGetError<Current>();  // a uniform changes between repeats
    }
    EXPECT_TRUE(R().requests.empty()) << "15 repeats are held";
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    ASSERT_EQ(1u, R().requests.size());
    EXPECT_EQ(16u, R().requests[0].instance_count);
    EXPECT_EQ(1, R().requests[0].multi_instance);
    // The uniforms are stepped between instances only, so 16 instances take 15 steps.
    EXPECT_EQ(15u, R().next_instance_calls);
    EXPECT_EQ(0u, R().uniforms.instance_counter);
    // A 17th starts a new run, and a state change submits what is held.
    gles_entry_glGetError<Current>();
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    gles_entry_glGetError<Current>();
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    gles_entry_glEnable<Current>(GL_DEPTH_TEST);
    // glEnable changes state the held draws depend on, so the two repeats had to go out under the
    // old state before it took effect.
    ASSERT_EQ(2u, R().requests.size());
    EXPECT_EQ(2u, R().requests[1].instance_count);
}

// A draw reading client memory is never held: it is submitted at once,
// and what was held goes out before it.
TEST_F(GlesDraw, ClientMemoryDrawsAreNeverHeld)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    R().uniforms_present = true;
    R().uniforms.coalescing_allowed = 1;
    // The program allows coalescing and the attributes are in buffers, so the first draw is held.
    // That gives the later client-memory draw something to push out.
    BufferBackedArray();
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_TRUE(R().requests.empty());
    // From here on the same draw counts as reading client memory, which the application may change
    // as soon as the call returns. It cannot wait.
    R().attribs_in_buffers = 0;
    gles_entry_glGetError<Current>();
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    // Order matters: the held draw was issued first and has to reach the frame first.
    ASSERT_EQ(2u, R().requests.size());
    EXPECT_EQ(1u, R().requests[0].instance_count) << "the held draw";
    EXPECT_EQ(1u, R().requests[1].instance_count) << "the client-memory draw, at once";
    EXPECT_EQ(0, R().requests[1].multi_instance);
}

// A held draw reads its buffers when it is submitted: a command that
// changes a buffer's contents submits it first, so it draws what the
// application had stored when it issued it.
TEST_F(GlesDraw, BufferContentChangesSubmitTheHeldDraw)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    R().uniforms_present = true;
    R().uniforms.coalescing_allowed = 1;
    BufferBackedArray();
    // Buffer 5 is what the cases change; buffer 6 is only the source of the copy.
    BindStored(GL_ARRAY_BUFFER, 5, 64);
    BindStored(GL_COPY_WRITE_BUFFER, 6, 64);
    // Static storage lets the captureless lambdas name the array. It is 16 bytes long, so after
    // the glBufferData case has shrunk buffer 5 to that size, the later copy and map of 16 bytes
    // still fit exactly.
    static const float kData[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    struct Case {
        const char* name;
        void (*change)();
    };
    const Case cases[] = {
        {"glBufferSubData", [] { gles_entry_glBufferSubData<Current>(GL_ARRAY_BUFFER, 0, sizeof kData, kData); }},
        {"glBufferData",
         [] { gles_entry_glBufferData<Current>(GL_ARRAY_BUFFER, sizeof kData, kData, GL_STATIC_DRAW); }},
        {"glCopyBufferSubData",
         [] { gles_entry_glCopyBufferSubData<Current>(GL_COPY_WRITE_BUFFER, GL_ARRAY_BUFFER, 0, 0, 16); }},
        {"glMapBufferRange",
         [] {
             gles_entry_glMapBufferRange<Current>(GL_ARRAY_BUFFER, 0, 16, GL_MAP_WRITE_BIT);
             gles_entry_glUnmapBuffer<Current>(GL_ARRAY_BUFFER);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The cases share one context and one recorder, so the requests of the former case are
        // dropped first.
        R().requests.clear();
        gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
        // Without this check a draw that was never held would satisfy the count below and the case
        // would prove nothing.
        ASSERT_TRUE(R().requests.empty()) << "the draw is held";
        k.change();
        ASSERT_EQ(1u, R().requests.size()) << "the held draw went out before the change";
        EXPECT_EQ(1u, R().requests[0].instance_count);
        EXPECT_EQ(0u, TakeError(c).kind);
    }
}

// Two contexts keep their own indirect parameters.
TEST_F(GlesDraw, IndirectParametersArePerContext)
{
    // Both contexts exist before either draws. The second call leaves b current, so the context is
    // switched by hand from here on.
    gles_context* a = Use(3);
    gles_context* b = Use(3);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    BufferBackedArray();
    Current::context = a;
    BindStored(GL_DRAW_INDIRECT_BUFFER, 5, 256);
    Current::context = b;
    BindStored(GL_DRAW_INDIRECT_BUFFER, 5, 256);
    Current::context = a;
    // Four commands at stride 32 take 3 x 32 + 16 = 112 bytes, inside the 256 stored.
    gles_entry_glMultiDrawArraysIndirectEXT<Current>(GL_TRIANGLES, nullptr, 4, 32);
    Current::context = b;
    gles_entry_glDrawArraysIndirect<Current>(GL_TRIANGLES, nullptr);
    ASSERT_EQ(2u, R().requests.size());
    EXPECT_EQ(32u, R().requests[0].indirect_params[0]);
    EXPECT_EQ(4u, R().requests[0].indirect_params[1]);
    // A single indirect draw gets the packed stride of 16 and a count of 1, not the 32 and 4 that
    // a had just used.
    EXPECT_EQ(16u, R().requests[1].indirect_params[0]);
    EXPECT_EQ(1u, R().requests[1].indirect_params[1]);
    ASSERT_NE(nullptr, a->draw_path);
    EXPECT_EQ(32u, a->draw_path->indirect_stride) << "b's draw left a's parameters alone";
}

TEST_F(GlesDraw, DispatchRequestsAndTheBarrierJob)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    R().compute = true;
    gles_entry_glDispatchCompute<Current>(2, 3, 4);
    ASSERT_EQ(1u, R().requests.size());
    // Read completely before the next dispatch, which may move the vector's elements.
    const cstate_job_request& first = R().requests[0];
    EXPECT_EQ(CSTATE_JOB_COMPUTE_DISPATCH, first.kind);
    EXPECT_EQ(2u, first.groups[0]);
    EXPECT_EQ(3u, first.groups[1]);
    EXPECT_EQ(4u, first.groups[2]);
    EXPECT_EQ(2u, R().group_counts[0]) << "the work-group-count built-in";
    EXPECT_EQ(0u, R().barrier_jobs);
    // The barrier only leaves a request in the compute frame; the job is built by the next
    // dispatch. That dispatch uses up the request, so the one after it adds no second barrier job.
    gles_entry_glMemoryBarrier<Current>(GL_TEXTURE_FETCH_BARRIER_BIT);
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    EXPECT_EQ(1u, R().barrier_jobs) << "the dispatch after the barrier waits behind a barrier job";
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    EXPECT_EQ(1u, R().barrier_jobs);
    BindStored(GL_DISPATCH_INDIRECT_BUFFER, 9, 64);
    // 52 + 12 = 64, so the command ends exactly at the end of the buffer and is accepted.
    gles_entry_glDispatchComputeIndirect<Current>(52);
    ASSERT_EQ(4u, R().requests.size());
    EXPECT_EQ(1, R().requests[3].indirect);
    EXPECT_EQ(1u, R().group_counts[0]);
    EXPECT_EQ(0u, TakeError(c).kind);
    // Three direct dispatches and one indirect; the barrier job is counted apart.
    EXPECT_EQ(4u, R().jobs);
}

// A dispatch whose job the frame cannot take drops its barrier job with
// it: the request stays for the next dispatch, which must still wait
// behind the barrier the application asked for.
TEST_F(GlesDraw, ABarrierRequestOutlivesADispatchTheFrameDropped)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    R().compute = true;
    // A dispatch without a barrier comes first, and compute_frame is read after it. It is also the
    // first of the three jobs counted at the end.
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    gles_entry_glMemoryBarrier<Current>(GL_TEXTURE_FETCH_BARRIER_BIT);
    cframe_manager* compute = static_cast<cframe_manager*>(c->compute_frame);
    ASSERT_NE(nullptr, compute);
    // The frame now refuses the job after the builders have run, which is the latest point at
    // which a dispatch can fail here.
    R().job_status = 2;
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    EXPECT_EQ(GLES_ERROR_OUT_OF_MEMORY, TakeError(c).kind);
    EXPECT_EQ(1, cframe_manager_barrier_requested(compute)) << "the dropped dispatch met no barrier";
    R().job_status = 0;
    // The refused dispatch may have built a barrier job already, and the recorder counts at
    // building. Zeroing the count makes the next check speak of the retry alone.
    R().barrier_jobs = 0;
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    EXPECT_EQ(1u, R().barrier_jobs);
    EXPECT_EQ(0, cframe_manager_barrier_requested(compute));
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    EXPECT_EQ(1u, R().barrier_jobs) << "one barrier job per request";
    // The first dispatch, the retry and the last one; the refused dispatch is not among them.
    EXPECT_EQ(3u, R().jobs);
    EXPECT_EQ(0u, TakeError(c).kind);
}

// A device that flushes on texture barriers: while the draw framebuffer
// has a frame manager, glMemoryBarrier with a texture bit flushes the
// context (as glFlush) and the compute frame's next job carries no
// barrier job; barriers without a texture bit do neither.
TEST_F(GlesDraw, TextureBarriersFlushTheContextWhereTheDeviceAsks)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    ASSERT_NE(nullptr, c->framebuffers.draw_framebuffer);
    ASSERT_NE(nullptr, c->framebuffers.draw_framebuffer->frame_manager);
    R().compute = true;
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    // Each row sets the device switch, issues one barrier and gives the barrier jobs of the next
    // dispatch and the rendering mark that must remain. A mark of 0 means that the context was
    // flushed.
    struct Case {
        uint8_t flushes;
        GLbitfield barriers;
        uint32_t barrier_jobs;
        uint8_t rendering_after;
    };
    // The first two rows flush, so the dispatch needs no barrier job. In the third the switch is
    // on but the bit is not a texture one, so there is no flush and no barrier job either. In the
    // fourth the switch is off, and the texture barrier falls back to a barrier job.
    const Case cases[] = {
        {1, GL_TEXTURE_FETCH_BARRIER_BIT, 0, 0},
        {1, GL_TEXTURE_UPDATE_BARRIER_BIT, 0, 0},
        {1, GL_SHADER_STORAGE_BARRIER_BIT, 0, 1},
        {0, GL_TEXTURE_FETCH_BARRIER_BIT, 1, 1},
    };
    for (const Case& k : cases) {
        // The setting is a uint8_t, which a stream would print as a character, hence the
        // conversion to int.
        SCOPED_TRACE(testing::Message() << "setting " << int{k.flushes} << ", barriers 0x" << std::hex << k.barriers);
        c->driver_context->gl.texture_barrier_flushes = k.flushes;
        // Marked by hand, as no draw takes place. Only a flush clears it, so its value after the
        // barrier tells whether one happened.
        c->framebuffers.default_frame_has_rendering = 1;
        R().barrier_jobs = 0;
        gles_entry_glMemoryBarrier<Current>(k.barriers);
        EXPECT_EQ(k.rendering_after, c->framebuffers.default_frame_has_rendering) << "the context was flushed";
        gles_entry_glDispatchCompute<Current>(1, 1, 1);
        EXPECT_EQ(k.barrier_jobs, R().barrier_jobs);
        EXPECT_EQ(0u, TakeError(c).kind);
    }
    // The switch is in the driver context, not in this GL context, so it is put back to 0 when the
    // cases are done.
    c->driver_context->gl.texture_barrier_flushes = 0;
}

// A barrier that flushes the draw framebuffer's frame clears the
// context's pending-barrier byte once the flush succeeds; a barrier with
// nothing to flush leaves it, and the compute frame's barrier request
// outlives the graphics flush.
TEST_F(GlesDraw, ABarrierThatFlushesTheFrameClearsThePendingBarrier)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    R().compute = true;
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    gles_draw_path* path = gles_draw_path_get(c);
    ASSERT_NE(nullptr, path);
    // A texture fetch barrier leaves a request in the compute frame. The storage barriers below
    // then act on the graphics side only.
    gles_entry_glMemoryBarrier<Current>(GL_TEXTURE_FETCH_BARRIER_BIT);
    cframe_manager* compute = static_cast<cframe_manager*>(c->compute_frame);
    ASSERT_EQ(1, cframe_manager_barrier_requested(compute));
    // Set by hand so that a later 0 can come only from the barrier under test.
    path->barrier_pending = 1;
    gles_entry_glMemoryBarrier<Current>(GL_SHADER_STORAGE_BARRIER_BIT);
    EXPECT_EQ(1, path->barrier_pending) << "no frame to flush";
    cframe_manager* manager = c->framebuffers.draw_framebuffer->frame_manager;
    ASSERT_NE(nullptr, manager);
    // Makes the manager report something to flush without a real draw. It is put back right after
    // the barrier, because the frame holds no such work.
    manager->has_work = 1;  // the frame holds work
    gles_entry_glMemoryBarrier<Current>(GL_SHADER_STORAGE_BARRIER_BIT);
    manager->has_work = 0;
    EXPECT_EQ(0, path->barrier_pending);
    // The flush concerned the graphics frame; the compute frame has not run a job since the
    // request, so the next dispatch must still wait.
    EXPECT_EQ(1, cframe_manager_barrier_requested(compute));
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    EXPECT_EQ(1u, R().barrier_jobs);
    EXPECT_EQ(0u, TakeError(c).kind);
}

// The frame word the builders gather in the draw state starts empty with
// each frame's first draw and goes to the frame manager after every draw.
TEST_F(GlesDraw, TheFrameWordStartsEmptyWithEachFrame)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    cframe_manager* manager = c->framebuffers.draw_framebuffer->frame_manager;
    ASSERT_NE(nullptr, manager);
    gles_draw_path* path = gles_draw_path_get(c);
    ASSERT_NE(nullptr, path);
    ASSERT_EQ(1, cframe_manager_get_fresh_frame(manager));
    // Stale values go into both the draw state and the manager, so the 0 after the draw shows that
    // the word was emptied first and then handed over.
    path->state.frame_word = 0x55;  // what the last frame gathered
    manager->frame_word_flag = 0x55;
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(0u, manager->frame_word_flag);
    EXPECT_EQ(0, cframe_manager_get_fresh_frame(manager));
    // The builders are replaced by recorders and gather nothing, so the test writes the word in
    // their place.
    path->state.frame_word = 0x30;  // gathered by this frame's draws
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(0x30u, manager->frame_word_flag) << "a later draw of the frame keeps it";
    gles_entry_glClear<Current>(GL_COLOR_BUFFER_BIT);  // work the flush submits
    gles_entry_glFlush<Current>();
    ASSERT_EQ(1, cframe_manager_get_fresh_frame(manager)) << "the flush started a new frame";
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(0u, manager->frame_word_flag);
    // Only the three draws pass through the recording builders; the clear adds no request.
    EXPECT_EQ(3u, R().requests.size());
    EXPECT_EQ(0u, TakeError(c).kind);
}

// Every draw hands the context's dithering to its frame manager, whose one
// switch it is: a context left as created dithers, and the switch follows
// glDisable(GL_DITHER) and glEnable(GL_DITHER) at the next draw.
TEST_F(GlesDraw, TheFrameDithersAsTheContextDidAtItsLastDraw)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    cframe_manager* manager = c->framebuffers.draw_framebuffer->frame_manager;
    ASSERT_NE(nullptr, manager);
    // Switched off first, so the 1 after the draw must have come from the context and not from the
    // manager's starting value.
    cframe_manager_set_flag(manager, 0);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(1, cframe_manager_is_enabled(manager)) << "GL_DITHER is on in a new context";
    gles_entry_glDisable<Current>(GL_DITHER);
    // glDisable changes the context only. The manager keeps the setting of the last draw until
    // another draw hands over the new one.
    EXPECT_EQ(1, cframe_manager_is_enabled(manager)) << "not before the next draw";
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(0, cframe_manager_is_enabled(manager));
    gles_entry_glEnable<Current>(GL_DITHER);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(1, cframe_manager_is_enabled(manager));
    EXPECT_EQ(3u, R().requests.size());
    EXPECT_EQ(0u, TakeError(c).kind);
}

// A draw whose depth range turns degenerate (zero-to-one clip depth, near
// equal to far) or back closes the frame built under the other range; the
// frame manager's degenerate-depth flag follows the range of the frame
// being built.
TEST_F(GlesDraw, ADegenerateDepthRangeChangeClosesTheFrame)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    cframe_manager* manager = c->framebuffers.draw_framebuffer->frame_manager;
    ASSERT_NE(nullptr, manager);
    gles_draw_path* path = gles_draw_path_get(c);
    ASSERT_NE(nullptr, path);
    // With the other clip depth, near equal to far would not count as degenerate, so no case below
    // would see a change.
    gles_entry_glClipControlEXT<Current>(GL_LOWER_LEFT_EXT, GL_ZERO_TO_ONE_EXT);
    struct Case {
        const char* name;
        float near_value;
        float far_value;
        // In these rows 1 stands for a normal range and 2 for a degenerate one; the loop sets it
        // back to 0 between cases.
        uint32_t built_mode;  // the range the frame's viewports were built for
        bool closes;
        uint8_t flag_after;
    };
    // The flag follows the requested range, and the frame closes only where this differs from the
    // built one. In the first row 0.5 to 0.5 meets a frame built as normal, so one flush follows
    // and the flag becomes 1. In the last row the same range meets a frame already built as
    // degenerate, so nothing is flushed and the flag stays 1.
    const Case cases[] = {
        {"normal to degenerate", 0.5f, 0.5f, 1, true, 1},
        {"degenerate to normal", 0.0f, 1.0f, 2, true, 0},
        {"normal again", 0.25f, 0.75f, 1, false, 0},
        {"degenerate again", 0.5f, 0.5f, 2, false, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        gles_entry_glDepthRangef<Current>(k.near_value, k.far_value);
        gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);  // rendering the frame holds
        // Overrides what the first draw left, so each row chooses the range the frame counts as
        // built under. The manager's flag is set to match, as the two describe the same frame.
        path->state.viewport_depth_mode = k.built_mode;
        manager->degenerate_depth = k.built_mode != 1 ? 1 : 0;
        // Read after the first draw, so that only a flush caused by the second is counted.
        const uint32_t flushes = c->framebuffers.flush_serial;
        gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
        EXPECT_EQ(0u, TakeError(c).kind);
        EXPECT_EQ(flushes + (k.closes ? 1u : 0u), c->framebuffers.flush_serial);
        EXPECT_EQ(k.flag_after, manager->degenerate_depth);
        // Keeps this case's range from being compared with the first draw of the next case.
        path->state.viewport_depth_mode = 0;
    }
}

TEST_F(GlesDraw, DrawTextureCorners)
{
    gles_context* c = Use(1);
    ASSERT_NE(nullptr, c);
    gles_entry_glViewport<Current>(0, 0, 100, 50);
    gles_entry_glDepthRangef<Current>(0.25f, 0.75f);
    R().units[0] = 0x5;  // units 0 and 2
    gles_entry_glDrawTexfOES<Current>(25, 10, 0.5f, 50, 20);
    EXPECT_EQ(0u, TakeError(c).kind);
    ASSERT_EQ(1u, R().drawtex_vertices.size());
    const std::vector<float>& v = R().drawtex_vertices[0];
    ASSERT_EQ(16u + 16u, v.size()) << "positions, then two units of coordinates";
    // Window positions map to clip space as 2 x position / extent - 1. In a 100 x 50 viewport x
    // runs from 25 to 75, giving -0.5 and 0.5, and y from 10 to 30, giving -0.6 and 0.2. The order
    // is bottom left, top left, bottom right, top right.
    const float corners[4][2] = {{-0.5f, -0.6f}, {-0.5f, 0.2f}, {0.5f, -0.6f}, {0.5f, 0.2f}};
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(corners[i][0], v[4 * i], 1e-6);
        EXPECT_NEAR(corners[i][1], v[4 * i + 1], 1e-6);
        // The depth range is 0.25 to 0.75, so z = 0.5 gives 0.25 + 0.5 x 0.5 = 0.5.
        EXPECT_FLOAT_EQ(0.5f, v[4 * i + 2]) << "near + 0.5 x (far - near)";
        EXPECT_FLOAT_EQ(1.0f, v[4 * i + 3]);
    }
    // Sixteen position floats and eight of unit 0 come first, so unit 2 starts at float 24. The
    // recorder gives that unit 2.0 as its first value.
    EXPECT_FLOAT_EQ(2.0f, v[24]) << "unit 2's coordinates follow unit 0's";
    const cstate_job_request& request = R().requests[0];
    EXPECT_EQ(CSTATE_JOB_INTERNAL_DRAW, request.kind);
    EXPECT_EQ(4u, request.vertex_buffer_count) << "position and units 0..2";
    EXPECT_EQ(0x58000010ull, request.vertex_inputs[0]);
    // The offset sits from bit 12 up. Unit 0 starts after the positions, 4 corners x 16 bytes =
    // 64, and unit 2 after another 4 x 8 = 32 bytes, at 96. Unit 1 keeps an input without an
    // offset, so the inputs stay in unit order.
    EXPECT_EQ(0x48000008ull | (64ull << 12), request.vertex_inputs[1]);
    EXPECT_EQ(0x48000008ull, request.vertex_inputs[2]) << "unit 1 is not enabled";
    EXPECT_EQ(0x48000008ull | (96ull << 12), request.vertex_inputs[3]);
    EXPECT_EQ(4, request.internal_mode);
    EXPECT_EQ(std::vector<uint32_t>{4}, R().vertex_totals);
}

// A geometry stage splits the draw into a geometry pass and a rendering
// draw of its output.
TEST_F(GlesDraw, GeometryDrawsTakeTwoPasses)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    R().view.has_geometry = 1;
    R().view.geometry_input = 4;   // triangles
    R().view.geometry_output = 3;  // triangle strip
    R().view.geometry_max_vertices = 3;
    R().view.geometry_invocations = 1;
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 6);
    EXPECT_EQ(0u, TakeError(c).kind);
    // The vertex work, the geometry pass over its output and the draw of the result, in that
    // order, since each reads what the one before it wrote.
    ASSERT_EQ(3u, R().requests.size());
    EXPECT_EQ(CSTATE_JOB_APPLICATION_DRAW, R().requests[0].kind);
    EXPECT_EQ(CSTATE_JOB_GEOMETRY_PASS, R().requests[1].kind);
    const cstate_job_request& rendering = R().requests[2];
    EXPECT_EQ(CSTATE_JOB_APPLICATION_DRAW, rendering.kind);
    EXPECT_EQ(10u, rendering.topology);
    EXPECT_EQ(3u, rendering.index_size);
    EXPECT_EQ(2u, rendering.restart_mode);
    EXPECT_EQ(12u, rendering.index_count) << "3 vertices x 2 x 1 invocation x 2 triangles";
    EXPECT_EQ(1u, R().jobs) << "one record holds both passes";
    // The recorder answers an output size of 16 bytes per stage number. The vertex stage's 16
    // bytes make 4 words of input, and the geometry stage's size is 64.
    EXPECT_EQ((std::vector<uint32_t>{4, 64}), R().geometry_sizes) << "vertex output / 4, geometry output";
}

// A geometry executable with a layout record (layout kind 1) sizes the
// rendering draw by the record's layout count in place of two per
// invocation, and the draw state's geometry record keeps it.
TEST_F(GlesDraw, AGeometryLayoutRecordSizesTheRenderingDraw)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    R().view.has_geometry = 1;
    R().view.geometry_input = 4;
    R().view.geometry_output = 3;
    R().view.geometry_max_vertices = 3;
    // Two invocations keep the two formulas apart: without a layout record the count has a factor
    // 2 x 2, and with one that factor is the layout count.
    R().view.geometry_invocations = 2;
    struct Case {
        uint32_t kind;
        uint32_t count;
        uint32_t index_count;
        uint32_t has_layout;
    };
    // With kind 1 and count 5 the draw has 3 x 5 x 2 = 30 indices. For other kinds the count is
    // ignored and the result is 3 x 2 x 2 x 2 = 24. The last row shows that a layout count of 1 is
    // used as given and yields 6.
    const Case cases[] = {
        {1, 5, 3 * 5 * 2, 1},  // max vertices x layout count x 2 triangles
        {0, 5, 3 * 2 * 2 * 2, 0},  // no record: x 2 x invocations
        {2, 5, 3 * 2 * 2 * 2, 0},  // another kind has no record
        {1, 1, 3 * 1 * 2, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << k.kind << " count " << k.count);
        R().requests.clear();
        R().view.geometry_layout_kind = k.kind;
        R().view.geometry_layout_count = k.count;
        gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 6);
        EXPECT_EQ(0u, TakeError(c).kind);
        ASSERT_EQ(3u, R().requests.size());
        EXPECT_EQ(k.index_count, R().requests[2].index_count);
        // The draw state keeps the record as an integer address, which has to be read again after
        // each draw because it belongs to the latest one.
        const auto* record = reinterpret_cast<const cstate_geometry_indices*>(c->draw_path->state.geometry_record);
        ASSERT_NE(nullptr, record);
        EXPECT_EQ(k.has_layout, record->has_layout);
        // The view still says 5 in the rows without a record, but the record must then hold 0 and
        // not that stray count.
        EXPECT_EQ(k.has_layout != 0 ? k.count : 0u, record->layout_count);
    }
}

// With a geometry stage but no tessellation, a multi-draw of N commands
// goes out as N indirect draws of one command each.
TEST_F(GlesDraw, GeometryMultiDrawsGoOneByOne)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    BufferBackedArray();
    // This answer alone selects the splitting; the view itself has no geometry stage, so each
    // command makes one request and not three.
    R().geometry_without_tess = 1;
    BindStored(GL_DRAW_INDIRECT_BUFFER, 5, 256);
    // The commands lie at offsets 16, 32 and 48, as a stride of 0 means tightly packed.
    gles_entry_glMultiDrawArraysIndirectEXT<Current>(GL_TRIANGLES, reinterpret_cast<const void*>(16), 3, 0);
    EXPECT_EQ(0u, TakeError(c).kind);
    ASSERT_EQ(3u, R().requests.size());
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(1u, R().requests[i].indirect_params[1]);
        EXPECT_EQ(16u, R().requests[i].indirect_params[0]) << "stride 0 is 16";
        // Each draw must point at its own command; repeating the first address would draw command
        // 0 three times.
        EXPECT_EQ(R().requests[0].indirect_address + 16u * i, R().requests[i].indirect_address);
    }
}

// A range naming every index is valid: nothing is recorded and the draw
// goes out.
TEST_F(GlesDraw, WholeIndexRangeIsValid)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    BindStored(GL_ELEMENT_ARRAY_BUFFER, 3, 64);
    // The number of indices in this range, end - start + 1, is 2 to the 32nd and wraps to 0 in 32
    // bits. The second call starts at 1 and covers the largest count that does not wrap.
    gles_entry_glDrawRangeElements<Current>(GL_TRIANGLES, 0, 0xFFFFFFFFu, 3, GL_UNSIGNED_SHORT, nullptr);
    gles_entry_glDrawRangeElementsBaseVertex<Current>(GL_TRIANGLES, 1, 0xFFFFFFFFu, 3, GL_UNSIGNED_SHORT, nullptr, 2);
    EXPECT_EQ(0u, TakeError(c).kind);
    EXPECT_EQ(2u, R().jobs);
}

// A commit whose writes cannot be registered records GL_OUT_OF_MEMORY and
// leaves no job, barrier or not.
TEST_F(GlesDraw, FailedCommitLeavesNoJob)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    // Fails the commit at the registration of writes, a step before the job would be handed to the
    // frame.
    R().write_status = 2;
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(GLES_ERROR_OUT_OF_MEMORY, TakeError(c).kind);
    R().compute = true;
    // One dispatch is let through first, so the failing one later has a compute frame and a
    // pending barrier request.
    R().write_status = 0;
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    gles_entry_glMemoryBarrier<Current>(GL_TEXTURE_UPDATE_BARRIER_BIT);
    R().write_status = 2;
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    EXPECT_EQ(GLES_ERROR_OUT_OF_MEMORY, TakeError(c).kind);
    EXPECT_EQ(1u, R().jobs) << "only the first dispatch";
    // The recorder counts barrier jobs at building, so 0 shows that the writes are registered
    // before the barrier job is built.
    EXPECT_EQ(0u, R().barrier_jobs);
}

// With the driver's own operations (no recording set) and no current
// program or pipeline, a draw draws nothing and a dispatch has no compute
// shader.
TEST_F(GlesDraw, TheDriversOwnOperationsDrawNothingWithoutAProgram)
{
    gles_context* c = Use(3);
    ASSERT_NE(nullptr, c);
    // Null puts the driver's own operations back. From here the recorder sees nothing, so the
    // checks rest on the errors alone.
    gles_draw_ops_register(nullptr);
    // Without a current program or pipeline the program layer drops the
    // draw: nothing is drawn, nothing said.
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    const gles_error_pair error = TakeError(c);
    EXPECT_EQ(GLES_ERROR_NONE, error.kind);
    gles_entry_glDispatchCompute<Current>(1, 1, 1);
    EXPECT_EQ(GLES_MESSAGE_NO_COMPUTE_SHADER, TakeError(c).message) << "no program can be current";
}

// Calls the corner computation directly, so it needs neither the fixture nor a context.
TEST(GlesDrawTexture, CornersFollowRotationAndFlip)
{
    const float viewport[4] = {0, 0, 100, 50};
    // Corners 0 and 3 are opposite ends of the rectangle, so the two together fix its place, its
    // size and the direction of both axes.
    struct Case {
        uint32_t rotation;
        uint32_t flip;
        float corner0[2];
        float corner3[2];
    } cases[] = {
        {0, 0, {-0.5f, -0.6f}, {0.5f, 0.2f}},
        {0, 1, {-0.5f, 0.6f}, {0.5f, -0.2f}},
        {2, 0, {0.5f, 0.6f}, {-0.5f, -0.2f}},
        // Turned a quarter: the extents swap their divisors.
        {1, 0, {0.6f, -0.5f}, {0.2f, 1.5f}},
        {3, 1, {-0.6f, -0.5f}, {-0.2f, 1.5f}},
        {4, 0, {0.0f, 0.0f}, {0.0f, 0.0f}},
    };
    // Unturned, the rectangle starts at (-0.5, -0.6); a flip negates y and a half turn negates
    // both. A quarter turn starts at (0.6, -0.5), and the height then spans 2 x 20 / 100 = 0.4
    // along x and the width 2 x 50 / 50 = 2 along y, which ends at (0.2, 1.5). Rotation 4 is
    // outside the four turns and gives zeros.
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.rotation << " " << k.flip);
        // Left uninitialized on purpose of the last row: its zeros have to be written by the
        // function, also for a rotation it does not know.
        float corners[4][2];
        gles_drawtex_corners(25, 10, 50, 20, viewport, k.rotation, k.flip, corners);
        EXPECT_NEAR(k.corner0[0], corners[0][0], 1e-6);
        EXPECT_NEAR(k.corner0[1], corners[0][1], 1e-6);
        EXPECT_NEAR(k.corner3[0], corners[3][0], 1e-6);
        EXPECT_NEAR(k.corner3[1], corners[3][1], 1e-6);
    }
}

}  // namespace
}  // namespace gles_draw_test
