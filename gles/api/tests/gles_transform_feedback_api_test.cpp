// Transform feedback objects as an application sees them: GL entry points
// of libzentgl.so on an OpenGL ES 3.2 context made current through EGL on
// the emulated device, with the messages behind the errors read from the
// context's error record.  Programs that capture are not built yet, so the
// capture a begin works with is described to the object's begin directly,
// as the program side will describe it; everything after is the entry
// points' own.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <string.h>

#include <array>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cstate/gles_buffer.h"
#include "gles/cstate/gles_context.h"
#include "gles/cstate/gles_transform_feedback.h"
#include "gles/egl/egl_context.h"

namespace gles_transform_feedback_api_test {

using GlesApiTests::Symbol;

// Declares a member with the command's own name and type, filled in by looking the command up as
// the struct is constructed. The `::` picks the header's declaration, as the member hides the
// plain name.
#define XF_GL_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)

// The fixture holds one of these by value, so the lookups below run while the fixture is
// constructed, before SetUp makes a context current.
struct Gl {
    XF_GL_FN(glGenTransformFeedbacks);
    XF_GL_FN(glDeleteTransformFeedbacks);
    XF_GL_FN(glIsTransformFeedback);
    XF_GL_FN(glBindTransformFeedback);
    XF_GL_FN(glBeginTransformFeedback);
    XF_GL_FN(glEndTransformFeedback);
    XF_GL_FN(glPauseTransformFeedback);
    XF_GL_FN(glResumeTransformFeedback);
    XF_GL_FN(glGenBuffers);
    XF_GL_FN(glDeleteBuffers);
    XF_GL_FN(glBindBuffer);
    XF_GL_FN(glBindBufferBase);
    XF_GL_FN(glBindBufferRange);
    XF_GL_FN(glBufferData);
    XF_GL_FN(glGetIntegerv);
    XF_GL_FN(glGetIntegeri_v);
    XF_GL_FN(glGetInteger64i_v);
    XF_GL_FN(glGetError);
};
#undef XF_GL_FN

using Pair = std::pair<GLenum, gles_message_id>;
// Comparing Error() with this asks for two things: no pending GL error, and a message record that
// reads GLES_MESSAGE_NO_ERROR. A message left behind by an earlier refusal fails the comparison
// even when glGetError has nothing to report.
const Pair kNoError{GL_NO_ERROR, GLES_MESSAGE_NO_ERROR};

class GlesTransformFeedbackApi : public GlesApiTests::GlesApiContext {
protected:
    // A fatal assertion only leaves the function it is in, so each step is followed by a
    // HasFatalFailure check before its results are used. When SetUp fails, googletest skips the
    // test body but still runs TearDown, which is why c starts as null and is tested there.
    void SetUp() override
    {
        GlesApiContext::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        MakeCurrentEs32();
        ASSERT_FALSE(HasFatalFailure());
        c = static_cast<egl_context*>(contexts.back())->gles_context;
        ASSERT_NE(c, nullptr);
    }
    Pair Error()
    {
        // The message is copied before glGetError takes the pending error, so both halves of the
        // pair describe the same error. Each call consumes what it reports, and the next check
        // starts fresh.
        const gles_message_id message = c->error_message;
        return {gl.glGetError(), message};
    }
    // A buffer of `size` bytes (no storage for 0), bound to capture index i.
    GLuint CaptureBuffer(GLuint index, GLsizeiptr size)
    {
        // With size 0 the name is still bound, which makes it a buffer object, but glBufferData is
        // never called on it. The new buffer also stays on the general
        // GL_TRANSFORM_FEEDBACK_BUFFER target, so a later glBufferData there reaches the buffer
        // made last. The indexed binding goes to whichever transform feedback object is bound at
        // the time.
        GLuint name = 0;
        gl.glGenBuffers(1, &name);
        gl.glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, name);
        if (size != 0) {
            gl.glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, size, nullptr, GL_DYNAMIC_COPY);
        }
        gl.glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, index, name);
        buffers.push_back(name);
        return name;
    }
    // A capture as a linked program with `buffers` capture buffers gives it.
    static gles_xfb_capture Capture(uint32_t buffer_count, void* program)
    {
        // Fields not set here stay zero. Each buffer gets one varying, so a count of 0 describes a
        // program that captures nothing at all.
        gles_xfb_capture capture{};
        capture.has_vertex_stage = 1;
        capture.program = program;
        capture.program_version = 1;
        capture.varying_count = buffer_count;
        capture.buffer_count = buffer_count;
        return capture;
    }
    void TearDown() override
    {
        // A test that stops at a failed assertion can leave its capture running. It is ended
        // first, so that the buffers are no longer held by a capture when they are deleted, and
        // both happen while the base class still has the context.
        if (c != nullptr && c->xfb.bound != nullptr && c->xfb.bound->active != 0) {
            gl.glEndTransformFeedback();
        }
        if (!buffers.empty()) {
            gl.glDeleteBuffers(static_cast<GLsizei>(buffers.size()), buffers.data());
        }
        GlesApiContext::TearDown();
    }

    Gl gl;
    gles_context* c = nullptr;
    std::vector<GLuint> buffers;
    // Only the address is used, as the program pointer of a capture; the value is not read here.
    int program = 0;
};

TEST_F(GlesTransformFeedbackApi, ObjectsAreNamedBoundAndDeleted)
{
    GLuint names[2] = {};
    gl.glGenTransformFeedbacks(2, names);
    // Generating only reserves the name; the first bind creates the object.
    EXPECT_EQ(gl.glIsTransformFeedback(names[0]), GL_FALSE) << "generated, never bound";
    gl.glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, names[0]);
    EXPECT_EQ(Error(), kNoError);
    EXPECT_EQ(gl.glIsTransformFeedback(names[0]), GL_TRUE);
    GLint bound = 0;
    gl.glGetIntegerv(GL_TRANSFORM_FEEDBACK_BINDING, &bound);
    EXPECT_EQ(bound, static_cast<GLint>(names[0]));

    // The rows share one state: names[0] bound, inactive, and no program. Two of them also fix the
    // order of checks: GL_LINE_STRIP gets the mode error although there is no program either, and
    // a count of -1 gets the count error although the output is null. The lambdas capture nothing,
    // so they convert to plain function pointers and take the commands as an argument.
    const struct {
        const char* what;
        void (*run)(const Gl&);
        Pair expected;
    } rows[] = {
        {"another target", [](const Gl& g) { g.glBindTransformFeedback(GL_TRANSFORM_FEEDBACK_BUFFER, 0); },
         {GL_INVALID_ENUM, GLES_MESSAGE_XFB_TARGET}},
        {"a name never generated", [](const Gl& g) { g.glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, 4242); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_NAME_NOT_GENERATED}},
        {"a mode that is not a capture mode", [](const Gl& g) { g.glBeginTransformFeedback(GL_LINE_STRIP); },
         {GL_INVALID_ENUM, GLES_MESSAGE_INVALID_PRIMITIVE_MODE}},
        {"begin without a program to capture from", [](const Gl& g) { g.glBeginTransformFeedback(GL_POINTS); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_XFB_NO_VERTEX_SHADER}},
        {"end while inactive", [](const Gl& g) { g.glEndTransformFeedback(); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_XFB_ALREADY_INACTIVE}},
        {"pause while inactive", [](const Gl& g) { g.glPauseTransformFeedback(); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_XFB_NOT_ACTIVE_OR_PAUSED}},
        {"resume while inactive", [](const Gl& g) { g.glResumeTransformFeedback(); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_XFB_NOT_PAUSED}},
        {"negative count", [](const Gl& g) { g.glGenTransformFeedbacks(-1, nullptr); },
         {GL_INVALID_VALUE, GLES_MESSAGE_N_NEGATIVE}},
        {"no output", [](const Gl& g) { g.glGenTransformFeedbacks(1, nullptr); },
         {GL_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL}},
        {"no input", [](const Gl& g) { g.glDeleteTransformFeedbacks(1, nullptr); },
         {GL_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.run(gl);
        EXPECT_EQ(Error(), row.expected);
    }
    // Deleting the bound object binds the default one.
    gl.glDeleteTransformFeedbacks(2, names);
    // names[1] was never bound, and deleting it in the same call is no error either.
    EXPECT_EQ(Error(), kNoError);
    gl.glGetIntegerv(GL_TRANSFORM_FEEDBACK_BINDING, &bound);
    EXPECT_EQ(bound, 0);
    EXPECT_EQ(gl.glIsTransformFeedback(names[0]), GL_FALSE);
}

// The indexed capture bindings belong to the bound object: a base binding
// answers size 0, a range binding its size, and each object keeps its own.
TEST_F(GlesTransformFeedbackApi, CaptureBindingsBelongToTheBoundObject)
{
    const GLuint whole = CaptureBuffer(0, 256);
    const GLuint ranged = CaptureBuffer(1, 512);
    // Replaces the base binding that CaptureBuffer made at index 1 with bytes 64 to 191 of the
    // 512.
    gl.glBindBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 1, ranged, 64, 128);
    EXPECT_EQ(Error(), kNoError);
    // Starting from -1 keeps a query that writes nothing from passing where 0 is expected.
    GLint value = -1;
    gl.glGetIntegeri_v(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 0, &value);
    EXPECT_EQ(value, static_cast<GLint>(whole));
    GLint64 size = -1;
    gl.glGetInteger64i_v(GL_TRANSFORM_FEEDBACK_BUFFER_SIZE, 0, &size);
    EXPECT_EQ(size, 0);
    gl.glGetInteger64i_v(GL_TRANSFORM_FEEDBACK_BUFFER_SIZE, 1, &size);
    EXPECT_EQ(size, 128);
    gl.glGetInteger64i_v(GL_TRANSFORM_FEEDBACK_BUFFER_START, 1, &size);
    EXPECT_EQ(size, 64);

    GLuint object = 0;
    gl.glGenTransformFeedbacks(1, &object);
    gl.glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, object);
    gl.glGetIntegeri_v(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 0, &value);
    EXPECT_EQ(value, 0) << "a new object has no bindings";
    gl.glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, 0);
    gl.glGetIntegeri_v(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 1, &value);
    EXPECT_EQ(value, static_cast<GLint>(ranged)) << "the default object kept its own";
    // A whole binding follows its buffer's storage.
    EXPECT_EQ(c->xfb.bound->bindings[0].size, 256u);
    // The general target still holds `ranged`, so without this bind glBufferData would resize the
    // wrong buffer. Index 0 is not bound again: its recorded size has to follow the new storage by
    // itself.
    gl.glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, whole);
    gl.glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, 1024, nullptr, GL_DYNAMIC_COPY);
    EXPECT_EQ(c->xfb.bound->bindings[0].size, 1024u);
    gl.glDeleteTransformFeedbacks(1, &object);
    EXPECT_EQ(Error(), kNoError);
}

// Begin checks each capture buffer the program writes: a missing binding,
// and a bound buffer that never got storage, are refused and leave the
// object inactive with nothing held.
TEST_F(GlesTransformFeedbackApi, BeginRefusesBindingsItCannotCaptureInto)
{
    CaptureBuffer(0, 256);
    // The capture wants two buffers while only index 0 has one, so begin finds a usable binding
    // before the missing one and has to undo what it took.
    const gles_xfb_capture two = Capture(2, &program);
    gles_transform_feedback_begin(c, GL_POINTS, &two);
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_XFB_BINDING_NO_BUFFER)) << "binding 1 is empty";
    EXPECT_EQ(c->xfb.bound->active, 0);
    EXPECT_EQ(c->xfb.bound->captured[0], nullptr) << "what binding 0 took was dropped";

    CaptureBuffer(1, 0);
    gles_transform_feedback_begin(c, GL_POINTS, &two);
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_XFB_BINDING_NO_BUFFER)) << "binding 1 has no storage";
    EXPECT_EQ(c->xfb.bound->active, 0);
    EXPECT_EQ(c->draw_state.flags & GLES_DRAW_FLAG_XFB, 0u);

    // Binding 0 is usable here, so the refusal comes from the capture having no varyings and no
    // buffers.
    gles_xfb_capture none = Capture(0, &program);
    gles_transform_feedback_begin(c, GL_POINTS, &none);
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_XFB_NO_ATTRIB));
}

// A begun capture: the parameter record holds each capture buffer's
// address (binding offset included) and usable size, draws are checked
// against the capture mode, the object cannot be rebound or deleted while
// it captures, and end releases everything.
TEST_F(GlesTransformFeedbackApi, ACaptureRunsFromBeginToEnd)
{
    CaptureBuffer(0, 256);
    const GLuint ranged = CaptureBuffer(1, 512);
    // The range would end at 128 + 1024 = 1152, past the 512-byte buffer. Binding it is accepted;
    // the size is cut only when the capture begins, to 512 - 128 = 384.
    gl.glBindBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 1, ranged, 128, 1024);
    GLuint object = 0;
    gl.glGenTransformFeedbacks(1, &object);
    ASSERT_EQ(Error(), kNoError);
    const gles_xfb_capture two = Capture(2, &program);
    gles_transform_feedback_begin(c, GL_TRIANGLES, &two);
    ASSERT_EQ(Error(), kNoError);
    // Kept because c->xfb.bound changes when another object is bound below, while the later checks
    // are about this object.
    gles_transform_feedback* bound = c->xfb.bound;
    ASSERT_EQ(bound->active, 1);
    EXPECT_EQ(c->draw_state.flags & GLES_DRAW_FLAG_XFB, GLES_DRAW_FLAG_XFB);
    EXPECT_EQ(c->draw_state.xfb_current_stream, &bound->stream);
    ASSERT_NE(c->draw_state.xfb_parameters_address, 0u);
    ASSERT_NE(bound->captured[0], nullptr);
    ASSERT_NE(bound->captured[1], nullptr);
    EXPECT_NE(bound->stream.address[0], 0u);
    EXPECT_EQ(bound->stream.size[0], 256u);
    EXPECT_EQ(bound->stream.size[1], 512u - 128u) << "the range is cut to the buffer";
    // The record packs 12 bytes per buffer with no padding: an 8-byte address, then a 4-byte size.
    // Buffer 1 therefore has its address at bytes 12 to 19 and its size, 384, at 20 to 23. A plain
    // struct would be padded to 16 bytes, hence the memcpy calls. Bytes after the two entries must
    // be zero, since the whole record is compared.
    std::array<uint8_t, GLES_XFB_PARAMETERS_BYTES> expected{};
    for (uint32_t j = 0; j < 2; ++j) {
        const uint64_t address = bound->stream.address[j];
        const uint32_t usable = static_cast<uint32_t>(bound->stream.size[j]);
        memcpy(expected.data() + j * 12, &address, 8);
        memcpy(expected.data() + j * 12 + 8, &usable, 4);
    }
    std::array<uint8_t, GLES_XFB_PARAMETERS_BYTES> record{};
    memcpy(record.data(), reinterpret_cast<const void*>(c->draw_state.xfb_parameters_address), record.size());
    EXPECT_EQ(record, expected);

    // Strips and fans break down into triangles, so they match a GL_TRIANGLES capture; lines and
    // points do not.
    const struct {
        GLenum mode;
        int accepted;
    } draws[] = {{GL_TRIANGLES, 1}, {GL_TRIANGLE_FAN, 1}, {GL_TRIANGLE_STRIP, 1}, {GL_LINES, 0}, {GL_POINTS, 0}};
    for (const auto& draw : draws) {
        SCOPED_TRACE(draw.mode);
        // The check both returns its verdict and records the error, so the two are tested
        // together.
        EXPECT_EQ(gles_transform_feedback_check_draw(c, draw.mode, 3), draw.accepted);
        EXPECT_EQ(Error(), draw.accepted != 0 ? kNoError : Pair(GL_INVALID_OPERATION, GLES_MESSAGE_XFB_MODE_MISMATCH));
    }

    gl.glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, object);
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_XFB_BIND_ACTIVE));
    // Index 2 is not one the capture writes, yet it is refused as well.
    gl.glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 2, ranged);
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_XFB_BIND_BUFFER_ACTIVE));
    gl.glPauseTransformFeedback();
    EXPECT_EQ(Error(), kNoError);
    // Pausing takes the stream out of the draw state, while the object itself stays active.
    EXPECT_EQ(c->draw_state.flags & GLES_DRAW_FLAG_XFB, 0u);
    EXPECT_EQ(c->draw_state.xfb_current_stream, nullptr);
    gl.glPauseTransformFeedback();
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_XFB_NOT_ACTIVE_OR_PAUSED));
    gl.glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, object);
    EXPECT_EQ(Error(), kNoError) << "a paused capture lets another object be bound";
    // glEndTransformFeedback acts on the bound object, so the paused one has to be bound again
    // first.
    gl.glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, 0);
    // Name 0 is skipped silently, even with the default object bound and its capture only paused.
    GLuint names[] = {0};
    gl.glDeleteTransformFeedbacks(1, names);
    EXPECT_EQ(Error(), kNoError);

    // Ends straight from the paused state, with no resume before it.
    gl.glEndTransformFeedback();
    EXPECT_EQ(Error(), kNoError);
    EXPECT_EQ(bound->active, 0);
    EXPECT_EQ(bound->paused, 0);
    EXPECT_EQ(bound->captured[0], nullptr);
    EXPECT_EQ(bound->captured[1], nullptr);
    EXPECT_EQ(c->draw_state.flags & GLES_DRAW_FLAG_XFB, 0u);
    gl.glDeleteTransformFeedbacks(1, &object);
    EXPECT_EQ(Error(), kNoError);
}

// glDeleteTransformFeedbacks naming an active object deletes none of the
// names it lists.
TEST_F(GlesTransformFeedbackApi, DeletingAnActiveObjectDeletesNothing)
{
    GLuint names[2] = {};
    gl.glGenTransformFeedbacks(2, names);
    // Binding names[1] once makes it a real object, so glIsTransformFeedback can show whether it
    // survives. names[0] is bound last because the buffer binding and the begin below go to the
    // bound object.
    gl.glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, names[1]);
    gl.glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, names[0]);
    CaptureBuffer(0, 64);
    const gles_xfb_capture one = Capture(1, &program);
    gles_transform_feedback_begin(c, GL_POINTS, &one);
    ASSERT_EQ(Error(), kNoError);
    // The inactive name comes first on purpose: deleting while walking the list would already have
    // removed names[1] on reaching the active names[0]. The whole list has to be checked before
    // anything is deleted.
    const GLuint listed[] = {names[1], names[0]};
    gl.glDeleteTransformFeedbacks(2, listed);
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_XFB_DELETE_ACTIVE));
    EXPECT_EQ(gl.glIsTransformFeedback(names[1]), GL_TRUE);
    EXPECT_EQ(gl.glIsTransformFeedback(names[0]), GL_TRUE);
    gl.glEndTransformFeedback();
    // The same list is accepted once the capture has ended, so the active capture was the only
    // obstacle.
    gl.glDeleteTransformFeedbacks(2, listed);
    EXPECT_EQ(Error(), kNoError);
    EXPECT_EQ(gl.glIsTransformFeedback(names[1]), GL_FALSE);
}

}  // namespace gles_transform_feedback_api_test
