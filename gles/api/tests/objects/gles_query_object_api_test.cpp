// Query objects as an application sees them: GL entry points of
// libzentgl.so on an OpenGL ES 3.2 context made current through EGL on the
// emulated device.  The errors in their order with the messages behind
// them (read from the context's error record), the counter bits, results
// combined from the counter chunks that draws hand the device, and timer
// queries around frames the device runs.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <string.h>
#include <time.h>

#include <chrono>
#include <thread>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/base/cctx_context.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/gles_query_object.h"
#include "gles/egl/egl_context.h"
#include "platform/kmd/kmd_model.h"

namespace gles_query_object_api_test {

using GlesApiTests::Symbol;

// Declares a member with the name and exact pointer type of a GL entry point and fills it by
// looking that name up as a string. QO_GL_FN(glClear) gives a member glClear initialised from
// Symbol("glClear"); the leading :: reaches the global prototype, which the member of the same
// name would otherwise hide.
#define QO_GL_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)

// The lookups are default member initialisers, so they run when a Gl is constructed. The pointers
// are bound to no context: a call acts on whichever context is current on the calling thread.
struct Gl {
    QO_GL_FN(glGenQueries);
    QO_GL_FN(glDeleteQueries);
    QO_GL_FN(glIsQuery);
    QO_GL_FN(glBeginQuery);
    QO_GL_FN(glEndQuery);
    QO_GL_FN(glGetQueryiv);
    QO_GL_FN(glGetQueryObjectuiv);
    QO_GL_FN(glGetQueryObjectui64vEXT);
    QO_GL_FN(glGetQueryObjecti64vEXT);
    QO_GL_FN(glQueryCounterEXT);
    QO_GL_FN(glGetError);
    QO_GL_FN(glClear);
    QO_GL_FN(glFinish);
    QO_GL_FN(glGenRenderbuffers);
    QO_GL_FN(glBindRenderbuffer);
    QO_GL_FN(glRenderbufferStorage);
    QO_GL_FN(glDeleteRenderbuffers);
    QO_GL_FN(glGenFramebuffers);
    QO_GL_FN(glBindFramebuffer);
    QO_GL_FN(glFramebufferRenderbuffer);
    QO_GL_FN(glDeleteFramebuffers);
};
#undef QO_GL_FN

using Pair = std::pair<GLenum, gles_message_id>;
// What Error() returns when neither a GL error nor a message is recorded. Both halves must match,
// so a message left behind without an error also fails the comparison.
const Pair kNoError{GL_NO_ERROR, GLES_MESSAGE_NO_ERROR};

// The fine wall clock the timestamps are taken from: time() reads a coarse
// clock that may still show the last second when a timestamp shows the next.
uint64_t RealtimeNs()
{
    // Seconds are widened to 64 bits before the multiplication, so the product cannot overflow a
    // narrower type: 5 s and 20 ns give 5000000020.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Drives the library through its entry points and also reads its internal context record through
// c, so a test can check state that GL does not report.
class GlesQueryObjectApi : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        // A fatal assertion in a called function returns from that function only. HasFatalFailure
        // is therefore asked after each step, or the lines below would run on a context that was
        // never made.
        GlesApiContext::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        MakeCurrentEs32();
        ASSERT_FALSE(HasFatalFailure());
        c = static_cast<egl_context*>(contexts.back())->gles_context;
        ASSERT_NE(c, nullptr);
    }
    void TearDown() override
    {
        // The test framework runs TearDown even when a test stopped at a fatal assertion, so
        // queues the test still held are released before the base class takes the contexts down.
        HoldDevice(0);
        GlesApiContext::TearDown();
    }
    Pair Error()
    {
        // The message is copied first because glGetError clears it along with the error. Swapping
        // the two would pair each error with an empty message.
        const gles_message_id message = c->error_message;
        return {gl.glGetError(), message};
    }
    void HoldDevice(int held)
    {
        // c is still null when SetUp stopped early, and TearDown calls this all the same.
        if (c == nullptr) {
            return;
        }
        // Slots of the queue array can be null. Pausing goes by queue id, with held 1 to stop a
        // queue and 0 to let it run.
        for (cq_queue* queue : c->driver_context->cq.queues) {
            if (queue != nullptr) {
                EXPECT_TRUE(KmdModelPauseQueue(queue->queue_id, held));
            }
        }
    }
    GLuint Gen()
    {
        GLuint name = 0;
        gl.glGenQueries(1, &name);
        return name;
    }
    // Polls availability, as an application does, until it is reported or
    // the bound passes.
    bool PollAvailable(GLuint name)
    {
        // The bound is taken from the steady clock, so a change of the wall clock can neither
        // shorten nor lengthen the 20 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Starting from GL_FALSE means a call that fails and writes nothing reads as not
        // available, and the loop ends at the deadline instead of succeeding by accident.
        GLuint available = GL_FALSE;
        while (std::chrono::steady_clock::now() < deadline) {
            gl.glGetQueryObjectuiv(name, GL_QUERY_RESULT_AVAILABLE, &available);
            if (available == GL_TRUE) {
                return true;
            }
            std::this_thread::yield();
        }
        return false;
    }

    Gl gl;
    // Borrowed from the EGL context that SetUp made current; it stays usable only as long as that
    // context does.
    gles_context* c = nullptr;
};

// The rows share three names and one context, so their order is part of the test. The fourth row
// begins the occlusion query, the next two need it active, and the seventh ends it. Moving or
// removing a row changes what later rows see.
TEST_F(GlesQueryObjectApi, CommandErrorsInTheirOrder)
{
    const GLuint occlusion = Gen();
    const GLuint other = Gen();
    const GLuint timer = Gen();
    EXPECT_EQ(gl.glIsQuery(occlusion), GL_FALSE) << "generated, never begun";
    // Lies well away from the three names generated above, to serve as one that glGenQueries has
    // not returned.
    GLuint never = occlusion + 1000;

    const struct {
        const char* what;
        // A plain function pointer, so the lambdas cannot capture; the entry points and the three
        // names are passed in instead.
        void (*run)(const Gl&, GLuint, GLuint, GLuint);
        Pair expected;
    } rows[] = {
        {"unknown target", [](const Gl& g, GLuint q, GLuint, GLuint) { g.glBeginQuery(GL_TEXTURE_2D, q); },
         {GL_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED}},
        {"name 0", [](const Gl& g, GLuint, GLuint, GLuint) { g.glBeginQuery(GL_ANY_SAMPLES_PASSED, 0); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_QUERY_NAME_ZERO}},
        {"no query of the target active", [](const Gl& g, GLuint, GLuint, GLuint) { g.glEndQuery(GL_PRIMITIVES_GENERATED); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_QUERY_NAME_ZERO}},
        {"the other occlusion target while one runs",
         [](const Gl& g, GLuint q, GLuint o, GLuint) {
             // This begin is meant to succeed and leaves the query running. Reading the error
             // after it drops any earlier record, so the row judges the second begin alone.
             g.glBeginQuery(GL_ANY_SAMPLES_PASSED, q);
             g.glGetError();
             g.glBeginQuery(GL_ANY_SAMPLES_PASSED_CONSERVATIVE, o);
         },
         {GL_INVALID_OPERATION, GLES_MESSAGE_ANY_QUERY_ACTIVE}},
        {"a result of the active query",
         [](const Gl& g, GLuint q, GLuint, GLuint) {
             // No begin is needed here, as the query started by the previous row is still active.
             GLuint value = 0;
             g.glGetQueryObjectuiv(q, GL_QUERY_RESULT, &value);
         },
         {GL_INVALID_OPERATION, GLES_MESSAGE_QUERY_ACTIVE}},
        {"no output", [](const Gl& g, GLuint q, GLuint, GLuint) { g.glGetQueryObjectuiv(q, GL_QUERY_RESULT, nullptr); },
         {GL_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL}},
        {"ended", [](const Gl& g, GLuint, GLuint, GLuint) { g.glEndQuery(GL_ANY_SAMPLES_PASSED); }, kNoError},
        {"a timer name used for a timestamp",
         [](const Gl& g, GLuint, GLuint, GLuint t) {
             // One begin and end fixes the name as a timer query. The timestamp request that
             // follows must then be refused, since a name keeps the type of its first use.
             g.glBeginQuery(GL_TIME_ELAPSED_EXT, t);
             g.glEndQuery(GL_TIME_ELAPSED_EXT);
             g.glGetError();
             g.glQueryCounterEXT(t, GL_TIMESTAMP_EXT);
         },
         {GL_INVALID_OPERATION, GLES_MESSAGE_QUERY_TYPE_MISMATCH}},
        {"an occlusion name used for a timer", [](const Gl& g, GLuint q, GLuint, GLuint) { g.glBeginQuery(GL_TIME_ELAPSED_EXT, q); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_QUERY_TYPE_MISMATCH}},
        {"the conservative target on an any-samples name",
         [](const Gl& g, GLuint q, GLuint, GLuint) {
             // The two occlusion targets exclude each other while one runs, yet they count as the
             // same type. A name first used with one can therefore be begun later with the other.
             g.glBeginQuery(GL_ANY_SAMPLES_PASSED_CONSERVATIVE, q);
             g.glEndQuery(GL_ANY_SAMPLES_PASSED_CONSERVATIVE);
         },
         kNoError},
        {"glQueryCounterEXT of another target",
         [](const Gl& g, GLuint, GLuint o, GLuint) { g.glQueryCounterEXT(o, GL_TIME_ELAPSED_EXT); },
         {GL_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED}},
        {"negative count", [](const Gl& g, GLuint, GLuint, GLuint) { g.glGenQueries(-1, nullptr); },
         {GL_INVALID_VALUE, GLES_MESSAGE_N_NEGATIVE}},
        {"no input", [](const Gl& g, GLuint, GLuint, GLuint) { g.glDeleteQueries(1, nullptr); },
         {GL_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL}},
        {"an unknown pname",
         [](const Gl& g, GLuint q, GLuint, GLuint) {
             // The counter bits belong to a target and are asked through glGetQueryiv; for a query
             // object the same pname is unknown.
             GLuint value = 0;
             g.glGetQueryObjectuiv(q, GL_QUERY_COUNTER_BITS_EXT, &value);
         },
         {GL_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Error() clears the record after each row, so a row starts without an error from the one
        // before, although it does inherit the queries' state.
        row.run(gl, occlusion, other, timer);
        EXPECT_EQ(Error(), row.expected);
    }
    gl.glBeginQuery(GL_ANY_SAMPLES_PASSED, never);
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_NAME_NOT_GENERATED));
    EXPECT_EQ(gl.glIsQuery(occlusion), GL_TRUE);
    GLuint value = 7;
    // This name was passed to two calls in the table, but both failed before making it a query. It
    // is still a generated name without an object.
    gl.glGetQueryObjectuiv(other, GL_QUERY_RESULT, &value);
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_QUERY)) << "never begun";
    const GLuint names[] = {occlusion, other, timer};
    // The names include one that never became a query, and deleting it together with the others
    // raises no error.
    gl.glDeleteQueries(3, names);
    EXPECT_EQ(gl.glIsQuery(occlusion), GL_FALSE);
    EXPECT_EQ(Error(), kNoError);
}

// Asks the per-target queries first with nothing active and then with a primitives query running,
// and ends with the two errors of glGetQueryiv.
TEST_F(GlesQueryObjectApi, TargetsAnswerTheirCounterBitsAndCurrentQuery)
{
    const struct {
        GLenum target;
        GLint bits;
    } rows[] = {
        {GL_ANY_SAMPLES_PASSED, 32},         {GL_ANY_SAMPLES_PASSED_CONSERVATIVE, 32},
        {GL_PRIMITIVES_GENERATED, 32},       {GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, 32},
        {GL_TIME_ELAPSED_EXT, 64},           {GL_TIMESTAMP_EXT, 64},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        // Neither expected answer is -1, so a call that leaves the output untouched is noticed.
        // The reset before the second query serves the same end.
        GLint value = -1;
        gl.glGetQueryiv(row.target, GL_QUERY_COUNTER_BITS_EXT, &value);
        EXPECT_EQ(value, row.bits);
        value = -1;
        gl.glGetQueryiv(row.target, GL_CURRENT_QUERY, &value);
        EXPECT_EQ(value, 0);
        EXPECT_EQ(Error(), kNoError);
    }
    const GLuint name = Gen();
    gl.glBeginQuery(GL_PRIMITIVES_GENERATED, name);
    GLint current = 0;
    gl.glGetQueryiv(GL_PRIMITIVES_GENERATED, GL_CURRENT_QUERY, &current);
    EXPECT_EQ(current, static_cast<GLint>(name));
    // The pname is a valid one, which leaves the null output as the sole fault of the call.
    gl.glGetQueryiv(GL_PRIMITIVES_GENERATED, GL_QUERY_COUNTER_BITS_EXT, nullptr);
    EXPECT_EQ(Error(), Pair(GL_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL));
    // GL_QUERY_RESULT belongs to query objects, so it is refused here even though the target has
    // an active query.
    gl.glGetQueryiv(GL_PRIMITIVES_GENERATED, GL_QUERY_RESULT, &current);
    EXPECT_EQ(Error(), Pair(GL_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED));
    gl.glEndQuery(GL_PRIMITIVES_GENERATED);
    gl.glDeleteQueries(1, &name);
    EXPECT_EQ(Error(), kNoError);
}

// Each draw hands the device one primitive chunk for both primitive
// queries and one occlusion chunk; the finalisers combine what the device
// wrote once the frame has completed: occlusion as whether any low word is
// set, primitives as sums of word 0 (generated) and word 1 (written).
TEST_F(GlesQueryObjectApi, ResultsCombineTheCountersOfEveryDraw)
{
    // One draw's worth of counters as the test pretends the device wrote them. The array sizes
    // also set how much the copies below write into each chunk.
    struct Draw {
        uint64_t occlusion[8];
        uint64_t primitives[2];
    };
    // In the third row the primitives add up as 3 + 4 = 7 generated and 1 + 2 = 3 written. In the
    // fourth, bit 40 leaves the low 32 bits of its word zero, so no sample counts. In the last,
    // 0xFFFFFFF0 + 0x20 = 0x100000010, which needs more than 32 bits.
    const struct {
        const char* what;
        std::vector<Draw> draws;
        GLuint any_samples;
        uint64_t generated;
        uint64_t written;
    } rows[] = {
        {"no draws", {}, GL_FALSE, 0, 0},
        {"draws whose counters stay zero", {{{}, {}}, {{}, {}}}, GL_FALSE, 0, 0},
        {"one sample in one draw's last word", {{{}, {3, 1}}, {{0, 0, 0, 0, 0, 0, 0, 9}, {4, 2}}}, GL_TRUE, 7, 3},
        {"only high halves set", {{{uint64_t{1} << 40}, {0, 0}}}, GL_FALSE, 0, 0},
        {"sums past 32 bits", {{{1}, {0xFFFFFFF0u, 0}}, {{}, {0x20, 5}}}, GL_TRUE, 0x100000010ull, 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        GLuint names[3] = {};
        gl.glGenQueries(3, names);
        // Three queries of different groups may run at once, and each draw then has to feed them
        // together.
        gl.glBeginQuery(GL_ANY_SAMPLES_PASSED, names[0]);
        gl.glBeginQuery(GL_PRIMITIVES_GENERATED, names[1]);
        gl.glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, names[2]);
        // 0x19 is bits 0, 3 and 4. They must be set while the three queries run and be clear again
        // after the three ends below.
        EXPECT_EQ(c->draw_state.flags & 0x19u, 0x19u) << "the draw path counts all three groups";
        EXPECT_EQ(c->draw_state.occlusion_mode, 1);
        for (const Draw& draw : row.draws) {
            gles_query_draw_counters counters{};
            // Stands where a real draw would: it reserves the chunks and returns the CPU pointers
            // to them. The null checks are fatal because the copies write straight through these
            // pointers.
            ASSERT_EQ(gles_query_prepare_draw(c, &counters), 0);
            ASSERT_NE(counters.occlusion_cpu, nullptr);
            ASSERT_NE(counters.primitives_cpu, nullptr);
            // What the device writes for the draw.
            memcpy(counters.occlusion_cpu, draw.occlusion, sizeof(draw.occlusion));
            memcpy(counters.primitives_cpu, draw.primitives, sizeof(draw.primitives));
        }
        gl.glClear(GL_COLOR_BUFFER_BIT);
        gl.glEndQuery(GL_ANY_SAMPLES_PASSED);
        gl.glEndQuery(GL_PRIMITIVES_GENERATED);
        gl.glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
        EXPECT_EQ(c->draw_state.flags & 0x19u, 0u);
        EXPECT_EQ(c->draw_state.occlusion_mode, 0);
        GLuint any = 7;
        // Asking for the result waits until it is ready, so no polling is needed. The starting
        // value 7 is neither GL_TRUE nor GL_FALSE and would show an output never written.
        gl.glGetQueryObjectuiv(names[0], GL_QUERY_RESULT, &any);
        EXPECT_EQ(any, row.any_samples);
        GLuint64 generated = 0;
        gl.glGetQueryObjectui64vEXT(names[1], GL_QUERY_RESULT, &generated);
        EXPECT_EQ(generated, row.generated);
        GLuint narrow = 0;
        gl.glGetQueryObjectuiv(names[1], GL_QUERY_RESULT, &narrow);
        // The 32-bit read saturates instead of dropping the high half: 0x100000010 must read as
        // 0xFFFFFFFF, not as 0x10.
        EXPECT_EQ(narrow, generated >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<GLuint>(generated));
        GLint64 written = -1;
        gl.glGetQueryObjecti64vEXT(names[2], GL_QUERY_RESULT, &written);
        EXPECT_EQ(static_cast<uint64_t>(written), row.written);
        gl.glDeleteQueries(3, names);
        EXPECT_EQ(Error(), kNoError);
    }
}

// A query over a frame the device holds is not available; once the device
// runs it, polling alone reports the result available.  An elapsed time
// covers the frame, and a timestamp is a wall-clock time.
TEST_F(GlesQueryObjectApi, QueriesAroundAFrameBecomeAvailableAfterItCompletes)
{
    GLuint names[3] = {};
    gl.glGenQueries(3, names);
    // The hold comes before the first begin, so no part of the frame can complete before
    // availability is checked.
    HoldDevice(1);
    gl.glBeginQuery(GL_TIME_ELAPSED_EXT, names[0]);
    gl.glBeginQuery(GL_ANY_SAMPLES_PASSED, names[1]);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    gl.glEndQuery(GL_ANY_SAMPLES_PASSED);
    gl.glEndQuery(GL_TIME_ELAPSED_EXT);
    // Taken before the timestamp is requested, and matched by a second reading once the result is
    // in hand, so the stamp must fall between the two.
    const uint64_t before = RealtimeNs();
    gl.glQueryCounterEXT(names[2], GL_TIMESTAMP_EXT);
    EXPECT_EQ(Error(), kNoError);
    for (GLuint name : names) {
        GLuint available = 7;
        gl.glGetQueryObjectuiv(name, GL_QUERY_RESULT_AVAILABLE, &available);
        EXPECT_EQ(available, static_cast<GLuint>(GL_FALSE)) << name;
    }
    // Must come before the polling, which would otherwise run into its deadline for each name.
    HoldDevice(0);
    for (GLuint name : names) {
        EXPECT_TRUE(PollAvailable(name)) << name;
    }
    // Starts at the largest value, so an unwritten output fails the check below. So does an end
    // earlier than its start, whose unsigned difference wraps to nearly 2^64, far above the 60
    // seconds allowed.
    GLuint64 elapsed = ~0ull;
    gl.glGetQueryObjectui64vEXT(names[0], GL_QUERY_RESULT, &elapsed);
    EXPECT_LT(elapsed, 60'000'000'000ull) << "a time, not a wrapped difference";
    GLuint any = 7;
    gl.glGetQueryObjectuiv(names[1], GL_QUERY_RESULT, &any);
    EXPECT_EQ(any, static_cast<GLuint>(GL_FALSE)) << "the emulated device writes no samples";
    GLuint64 stamp = 0;
    gl.glGetQueryObjectui64vEXT(names[2], GL_QUERY_RESULT, &stamp);
    const uint64_t after = RealtimeNs();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    gl.glDeleteQueries(3, names);
    EXPECT_EQ(Error(), kNoError);
}

// A query whose frame was never flushed: reading availability flushes it,
// whether or not anything was recorded into the frame.
TEST_F(GlesQueryObjectApi, PollingAloneFlushesTheQuerysFrame)
{
    for (const bool cleared : {true, false}) {
        SCOPED_TRACE(cleared ? "with a clear" : "with nothing recorded");
        for (const GLenum target : {GL_PRIMITIVES_GENERATED, GL_ANY_SAMPLES_PASSED, GL_TIME_ELAPSED_EXT}) {
            SCOPED_TRACE(target);
            const GLuint name = Gen();
            gl.glBeginQuery(target, name);
            if (cleared) {
                gl.glClear(GL_COLOR_BUFFER_BIT);
            }
            gl.glEndQuery(target);
            // Nothing before this flushes or finishes explicitly, so the polling itself has to get
            // the frame submitted.
            EXPECT_TRUE(PollAvailable(name));
            GLuint result = 7;
            gl.glGetQueryObjectuiv(name, GL_QUERY_RESULT, &result);
            // No draw ran, so the counting targets must give 0, while an elapsed time has no fixed
            // value to compare with.
            if (target != GL_TIME_ELAPSED_EXT) {
                EXPECT_EQ(result, 0u);
            }
            gl.glDeleteQueries(1, &name);
            EXPECT_EQ(Error(), kNoError);
        }
    }
}

// A timer begun on an application framebuffer whose attachment changed
// since its last completeness check: the framebuffer is checked again and,
// complete, the timer runs over its frame.
TEST_F(GlesQueryObjectApi, ATimerOnAChangedFramebufferChecksItAgain)
{
    GLuint colours[2] = {};
    gl.glGenRenderbuffers(2, colours);
    // Both renderbuffers get the same format and size, so exchanging one for the other changes the
    // attachment but leaves the framebuffer complete.
    for (GLuint colour : colours) {
        gl.glBindRenderbuffer(GL_RENDERBUFFER, colour);
        gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 16, 16);
    }
    GLuint framebuffer = 0;
    gl.glGenFramebuffers(1, &framebuffer);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colours[0]);
    // Drawing once gets the framebuffer checked with its first attachment; the exchange on the
    // next line then marks it changed again.
    gl.glClear(GL_COLOR_BUFFER_BIT);
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colours[1]);
    ASSERT_EQ(Error(), kNoError);
    // Fatal, since without a pending change the rest would pass without exercising the second
    // check.
    ASSERT_NE(c->framebuffers.draw_framebuffer->dirty, 0) << "the change awaits a check";

    const GLuint name = Gen();
    gl.glBeginQuery(GL_TIME_ELAPSED_EXT, name);
    EXPECT_EQ(Error(), kNoError);
    // Read before the next clear, which shows that beginning the timer did the check and not the
    // drawing after it.
    EXPECT_EQ(c->framebuffers.draw_framebuffer->dirty, 0);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    gl.glEndQuery(GL_TIME_ELAPSED_EXT);
    EXPECT_EQ(Error(), kNoError);
    EXPECT_TRUE(PollAvailable(name));
    GLuint64 elapsed = ~0ull;
    gl.glGetQueryObjectui64vEXT(name, GL_QUERY_RESULT, &elapsed);
    EXPECT_LT(elapsed, 60'000'000'000ull);

    // Goes back to the default framebuffer first, so the objects deleted next are no longer in use
    // by this context.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.glDeleteFramebuffers(1, &framebuffer);
    gl.glDeleteRenderbuffers(2, colours);
    gl.glDeleteQueries(1, &name);
    EXPECT_EQ(Error(), kNoError);
}

}  // namespace gles_query_object_api_test
