// Transform feedback objects as an application sees them: GL entry points
// of libzentgl.so on an OpenGL ES 3.2 context made current through EGL on
// the emulated device, with the messages behind the errors read from the
// context's error record.  The programs that capture are linked through
// the entry points with the varyings glTransformFeedbackVaryings names.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/objects/gles_transform_feedback.h"
#include "gles/egl/egl_context.h"

namespace gles_transform_feedback_api_test {

using GlesApiTests::Symbol;

// The type is taken from the GL header's declaration and the value from a lookup by name, so
// signature and name cannot drift apart. decltype does not evaluate its operand, so no call goes
// straight to the header's symbol. The leading :: is needed because the member carries the same
// name as the function it points to.
#define XF_GL_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)

// The initialisers look the entry points up while the struct is being constructed, so for the
// fixture's member this happens before SetUp runs. A call a new test needs has to be added here
// first.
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
    XF_GL_FN(glCreateShader);
    XF_GL_FN(glShaderSource);
    XF_GL_FN(glCompileShader);
    XF_GL_FN(glDeleteShader);
    XF_GL_FN(glCreateProgram);
    XF_GL_FN(glAttachShader);
    XF_GL_FN(glProgramParameteri);
    XF_GL_FN(glTransformFeedbackVaryings);
    XF_GL_FN(glLinkProgram);
    XF_GL_FN(glGetProgramiv);
    XF_GL_FN(glUseProgram);
    XF_GL_FN(glDeleteProgram);
    XF_GL_FN(glGenProgramPipelines);
    XF_GL_FN(glBindProgramPipeline);
    XF_GL_FN(glUseProgramStages);
    XF_GL_FN(glDeleteProgramPipelines);
    XF_GL_FN(glDrawArrays);
    XF_GL_FN(glPatchParameteri);
};
#undef XF_GL_FN

using Pair = std::pair<GLenum, gles_message_id>;
// Both halves have to match. After an earlier error, a comparison with this pair therefore also
// demands that the message has gone back to its empty value, not just that the GL error flag is
// clear.
const Pair kNoError{GL_NO_ERROR, GLES_MESSAGE_NO_ERROR};

// The fixture pairs GL calls with a look into the context's own records. Names made by the helpers
// go into the two vectors and are deleted in TearDown, so a test that stops at a failed assertion
// still gives them back.
class GlesTransformFeedbackApi : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        // A fatal assertion inside a called helper leaves that helper and not its caller, so the
        // result is checked after each step. Without these checks a failed setup would carry on
        // and read a context that was not created.
        GlesApiContext::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        MakeCurrentEs32();
        ASSERT_FALSE(HasFatalFailure());
        c = static_cast<egl_context*>(contexts.back())->gles_context;
        ASSERT_NE(c, nullptr);
    }
    Pair Error()
    {
        // The message has to be copied before glGetError, because that call takes the pending
        // error and resets it. The order also means one Error() call consumes the error, so a
        // second one reports the state after it.
        const gles_message_id message = c->error_message;
        return {gl.glGetError(), message};
    }
    // A buffer of `size` bytes (no storage for 0), bound to capture index i.
    GLuint CaptureBuffer(GLuint index, GLsizeiptr size)
    {
        GLuint name = 0;
        gl.glGenBuffers(1, &name);
        // A name from glGenBuffers becomes a buffer object at its first bind, so this is needed
        // even when no storage follows. glBufferData then works on whatever is bound to this
        // target.
        gl.glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, name);
        // Size 0 skips the allocation altogether, which leaves an existing buffer without storage,
        // the case a begin has to refuse.
        if (size != 0) {
            gl.glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, size, nullptr, GL_DYNAMIC_COPY);
        }
        gl.glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, index, name);
        // A test may delete the buffer itself and leave the name in this list: glDeleteBuffers
        // silently ignores names that no longer exist.
        buffers.push_back(name);
        return name;
    }
    // A linked program whose vertex stage writes `tint` and `spot`, with
    // `names` captured in `mode` (none: no varyings); a separable one has
    // only the vertex stage.
    GLuint Program(std::vector<const char*> names, GLenum mode = GL_SEPARATE_ATTRIBS, bool separable = false)
    {
        static const char* const kVertex =
            "#version 300 es\n"
            "in vec4 position;\n"
            "out vec4 tint;\n"
            "out vec2 spot;\n"
            "void main() { gl_Position = position; tint = position.wzyx; spot = position.xy; }\n";
        // The fragment stage reads both outputs, so the ordinary program has a consumer for `tint`
        // and for `spot` whichever of them is captured.
        static const char* const kFragment =
            "#version 300 es\n"
            "precision mediump float;\n"
            "in vec4 tint;\n"
            "in vec2 spot;\n"
            "out vec4 colour;\n"
            "void main() { colour = tint + spot.xyxy; }\n";
        const GLuint program = gl.glCreateProgram();
        for (const auto& [type, source] :
             {std::pair<GLenum, const char*>{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kFragment}}) {
            if (separable && type == GL_FRAGMENT_SHADER) {
                continue;
            }
            const GLuint shader = gl.glCreateShader(type);
            gl.glShaderSource(shader, 1, &source, nullptr);
            gl.glCompileShader(shader);
            gl.glAttachShader(program, shader);
            // Deleting an attached shader just marks it. It lives on until the program lets go of
            // it, so the link below still has its stages and nothing is left over for TearDown.
            gl.glDeleteShader(shader);
        }
        if (separable) {
            // Separability and the list of captured varyings are both link-time settings, so they
            // have to be in place before glLinkProgram. Set afterwards, they would wait for the
            // next link.
            gl.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
        }
        if (!names.empty()) {
            gl.glTransformFeedbackVaryings(program, static_cast<GLsizei>(names.size()), names.data(), mode);
        }
        gl.glLinkProgram(program);
        GLint linked = 0;
        gl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
        // An EXPECT is used because a fatal ASSERT cannot stand in a function that returns a
        // value. A failed link is reported, and the name is still recorded and returned.
        EXPECT_EQ(linked, GL_TRUE);
        programs.push_back(program);
        return program;
    }
    // The count of capturing objects the program keeps.
    int32_t Users(GLuint name)
    {
        // The lookup hands back a reference that the release below returns. The count is read
        // before that release, since the object must not be touched afterwards. A name with no
        // program gives -1, which cannot be mistaken for the 0 of a program nobody captures from.
        gles_program_object* program = gles_object_lookup(c, name, GLES_OBJECT_PROGRAM, 0);
        if (program == nullptr) {
            return -1;
        }
        const int32_t users = __atomic_load_n(&program->xfb_users, __ATOMIC_ACQUIRE);
        gles_program_object_release(program);
        return users;
    }
    void TearDown() override
    {
        // The capture is ended first because glUseProgram is refused while one runs, and the calls
        // below would then leave the program in use. The null checks matter when SetUp failed part
        // of the way, as TearDown runs even then. Just the bound object is looked at, so a test
        // that parks a paused capture on another object has to end it itself.
        if (c != nullptr && c->xfb.bound != nullptr && c->xfb.bound->active != 0) {
            gl.glEndTransformFeedback();
        }
        if (!buffers.empty()) {
            gl.glDeleteBuffers(static_cast<GLsizei>(buffers.size()), buffers.data());
        }
        // With nothing in use, the deletions below can take effect at once instead of being put
        // off until the programs are no longer current. The base TearDown comes last because these
        // calls need the context.
        if (c != nullptr) {
            gl.glUseProgram(0);
            gl.glBindProgramPipeline(0);
        }
        for (GLuint program : programs) {
            gl.glDeleteProgram(program);
        }
        GlesApiContext::TearDown();
    }

    Gl gl;
    gles_context* c = nullptr;
    std::vector<GLuint> buffers;
    std::vector<GLuint> programs;
};

// The state of a name is followed through its life: reserved by the generate call, an object from
// its first bind, and unknown again after the delete. In between, a table of refused calls runs on
// the same context.
TEST_F(GlesTransformFeedbackApi, ObjectsAreNamedBoundAndDeleted)
{
    GLuint names[2] = {};
    gl.glGenTransformFeedbacks(2, names);
    EXPECT_EQ(gl.glIsTransformFeedback(names[0]), GL_FALSE) << "generated, never bound";
    gl.glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, names[0]);
    EXPECT_EQ(Error(), kNoError);
    EXPECT_EQ(gl.glIsTransformFeedback(names[0]), GL_TRUE);
    GLint bound = 0;
    gl.glGetIntegerv(GL_TRANSFORM_FEEDBACK_BINDING, &bound);
    EXPECT_EQ(bound, static_cast<GLint>(names[0]));

    // The lambdas capture nothing, so they convert to plain function pointers and receive the
    // entry points as an argument. The rows count on the state set up above: names[0] is bound and
    // inactive, no program is in use, and 4242 is not one of the two names generated.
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
    // Every row expects a refusal, so no row should change what the next one starts from, and
    // Error() empties the error flag between them.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.run(gl);
        EXPECT_EQ(Error(), row.expected);
    }
    // Deleting the bound object binds the default one.
    gl.glDeleteTransformFeedbacks(2, names);
    EXPECT_EQ(Error(), kNoError);
    gl.glGetIntegerv(GL_TRANSFORM_FEEDBACK_BINDING, &bound);
    // names[1] was in the same delete call without having been bound. A reserved name is accepted
    // there like a real object.
    EXPECT_EQ(bound, 0);
    EXPECT_EQ(gl.glIsTransformFeedback(names[0]), GL_FALSE);
}

// The indexed capture bindings belong to the bound object: a base binding
// answers size 0, a range binding its size, and each object keeps its own.
TEST_F(GlesTransformFeedbackApi, CaptureBindingsBelongToTheBoundObject)
{
    const GLuint whole = CaptureBuffer(0, 256);
    const GLuint ranged = CaptureBuffer(1, 512);
    // This replaces the whole-buffer binding the helper made at index 1 with bytes 64 to 191 of
    // the 512, so the two indices now hold one binding of each kind.
    gl.glBindBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 1, ranged, 64, 128);
    EXPECT_EQ(Error(), kNoError);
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
    // The first bind creates the object, and from here the indexed queries answer for it and not
    // for the default object.
    gl.glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, object);
    gl.glGetIntegeri_v(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 0, &value);
    EXPECT_EQ(value, 0) << "a new object has no bindings";
    gl.glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, 0);
    gl.glGetIntegeri_v(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 1, &value);
    EXPECT_EQ(value, static_cast<GLint>(ranged)) << "the default object kept its own";
    // A whole binding follows its buffer's storage.
    EXPECT_EQ(c->xfb.bound->bindings[0].size, 256u);
    // The buffer target still holds `ranged`, bound last, so `whole` has to be put back first.
    // Otherwise glBufferData would replace the storage of the wrong buffer and index 0 would stay
    // at 256.
    gl.glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, whole);
    gl.glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, 1024, nullptr, GL_DYNAMIC_COPY);
    // The record went from 256 to 1024 without a new bind. It keeps the size actually in effect,
    // although the GL query above answered 0 for the same binding.
    EXPECT_EQ(c->xfb.bound->bindings[0].size, 1024u);
    gl.glDeleteTransformFeedbacks(1, &object);
    EXPECT_EQ(Error(), kNoError);
}

// Begin checks each capture buffer the program writes: a missing binding,
// and a bound buffer that never got storage, are refused and leave the
// object inactive with nothing held; a program without varyings has
// nothing to capture.
TEST_F(GlesTransformFeedbackApi, BeginRefusesBindingsItCannotCaptureInto)
{
    // Separate mode gives each varying its own binding, so this program needs index 0 for `tint`
    // and index 1 for `spot`.
    const GLuint two = Program({"tint", "spot"});
    gl.glUseProgram(two);
    CaptureBuffer(0, 256);
    gl.glBeginTransformFeedback(GL_POINTS);
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_XFB_BINDING_NO_BUFFER)) << "binding 1 is empty";
    // Index 0 is good and index 1 is not, so the failure comes after a usable buffer has been
    // seen. These checks make sure a refused begin holds neither the buffer nor the program.
    EXPECT_EQ(c->xfb.bound->active, 0);
    EXPECT_EQ(c->xfb.bound->captured[0], nullptr) << "what binding 0 took was dropped";
    EXPECT_EQ(Users(two), 0);

    CaptureBuffer(1, 0);
    gl.glBeginTransformFeedback(GL_POINTS);
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_XFB_BINDING_NO_BUFFER)) << "binding 1 has no storage";
    EXPECT_EQ(c->xfb.bound->active, 0);
    EXPECT_EQ(c->draw_state.flags & GLES_DRAW_FLAG_XFB, 0u);

    // Interleaved capture writes binding 0 alone, which has storage.
    gl.glUseProgram(Program({"tint", "spot"}, GL_INTERLEAVED_ATTRIBS));
    gl.glBeginTransformFeedback(GL_POINTS);
    EXPECT_EQ(Error(), kNoError);
    // The buffer without storage is still bound at index 1, which shows that bindings outside the
    // program's needs do not stop a begin.
    EXPECT_EQ(c->xfb.bound->active, 1);
    // The capture has to end here, since the switch to the next program would be refused while it
    // runs.
    gl.glEndTransformFeedback();

    gl.glUseProgram(Program({}));
    gl.glBeginTransformFeedback(GL_POINTS);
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
    // Offset 128 plus size 1024 runs past the end of the 512-byte buffer. The bind is accepted all
    // the same, and the usable size is worked out when the capture begins.
    gl.glBindBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 1, ranged, 128, 1024);
    GLuint object = 0;
    gl.glGenTransformFeedbacks(1, &object);
    gl.glUseProgram(Program({"tint", "spot"}));
    ASSERT_EQ(Error(), kNoError);
    gl.glBeginTransformFeedback(GL_TRIANGLES);
    ASSERT_EQ(Error(), kNoError);
    // `object` has been generated but not bound, so this is the default object. The pointer is
    // kept for the rest of the test, and the checks below go on reading the default object after
    // others have been bound.
    gles_transform_feedback* bound = c->xfb.bound;
    ASSERT_EQ(bound->active, 1);
    EXPECT_EQ(c->draw_state.flags & GLES_DRAW_FLAG_XFB, GLES_DRAW_FLAG_XFB);
    EXPECT_EQ(c->draw_state.xfb_current_stream, &bound->stream);
    ASSERT_NE(c->draw_state.xfb_parameters_address, 0u);
    ASSERT_NE(bound->captured[0], nullptr);
    ASSERT_NE(bound->captured[1], nullptr);
    EXPECT_NE(bound->stream.buffers[0].address, 0u);
    EXPECT_EQ(bound->stream.buffers[0].size, 256u);
    EXPECT_EQ(bound->stream.buffers[1].size, 512u - 128u) << "the range is cut to the buffer";
    // An entry takes 12 bytes: the 8-byte address, then the size as 4 bytes. Buffer 0 fills bytes
    // 0 to 11 and buffer 1 bytes 12 to 23. The rest stays zero and is compared too, so stale data
    // in unused entries would fail. memcpy is used because offset 12 is not aligned for a 64-bit
    // value.
    std::array<uint8_t, GLES_XFB_PARAMETERS_BYTES> expected{};
    for (uint32_t j = 0; j < 2; ++j) {
        const uint64_t address = bound->stream.buffers[j].address;
        const uint32_t usable = static_cast<uint32_t>(bound->stream.buffers[j].size);
        memcpy(expected.data() + j * 12, &address, 8);
        memcpy(expected.data() + j * 12 + 8, &usable, 4);
    }
    std::array<uint8_t, GLES_XFB_PARAMETERS_BYTES> record{};
    // The address in the draw state is read directly as a pointer, which relies on the emulated
    // device's memory being readable at the same address from this process.
    memcpy(record.data(), reinterpret_cast<const void*>(c->draw_state.xfb_parameters_address), record.size());
    EXPECT_EQ(record, expected);

    // Draws are checked against the capture mode, and one that captures
    // writes the captured storages.
    const struct {
        // Fans and strips break down into separate triangles, so they match a GL_TRIANGLES
        // capture. Lines and points do not.
        GLenum mode;
        bool accepted;
    } draws[] = {{GL_TRIANGLES, true}, {GL_TRIANGLE_FAN, true}, {GL_TRIANGLE_STRIP, true}, {GL_LINES, false},
                 {GL_LINE_STRIP, false}, {GL_POINTS, false}};
    for (const auto& draw : draws) {
        SCOPED_TRACE(draw.mode);
        gl.glDrawArrays(draw.mode, 0, 3);
        EXPECT_EQ(Error(), draw.accepted ? kNoError : Pair(GL_INVALID_OPERATION, GLES_MESSAGE_XFB_MODE_MISMATCH));
        if (draw.accepted) {
            const gles_draw_call& call = c->draw_path->call;
            for (uint32_t j = 0; j < 2; ++j) {
                // The storage and the buffer's tracker have to appear in the same entry. Finding
                // them in two different entries would not show that the draw's write is tracked
                // against the right buffer. The position in the list does not matter.
                const bool written = std::any_of(call.writes, call.writes + call.write_count,
                                                 [&](const gles_draw_resource& entry) {
                                                     return entry.resource == bound->captured[j] &&
                                                            entry.tracker == &bound->bindings[j].buffer->tracker;
                                                 });
                EXPECT_TRUE(written) << "capture buffer " << j;
            }
        }
    }
    // The draw path counts into the object's stream and names the
    // context's parameter record in its overflow descriptors.
    EXPECT_EQ(c->draw_path->state.xfb_streams, &bound->stream);
    EXPECT_EQ(c->draw_path->state.xfb_state_block, c->draw_state.xfb_parameters_address);
    gl.glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, object);
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_XFB_BIND_ACTIVE));
    // Index 2 is not one of the two captured buffers. The refusal covers the indexed target as a
    // whole while the capture runs, not just the indices in use.
    gl.glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 2, ranged);
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_XFB_BIND_BUFFER_ACTIVE));
    // A capture buffer deleted while capture runs leaves the draws
    // unchecked until the next begin; the capture keeps its storage.
    gl.glDeleteBuffers(1, &ranged);
    EXPECT_EQ(bound->bindings_valid, 0);
    ASSERT_NE(bound->captured[1], nullptr);
    // The same mode was refused in the table above. It passes now because the draw check is
    // skipped while the bindings are marked as not valid.
    gl.glDrawArrays(GL_LINES, 0, 2);
    EXPECT_EQ(Error(), kNoError);
    gl.glPauseTransformFeedback();
    EXPECT_EQ(Error(), kNoError);
    EXPECT_EQ(c->draw_state.flags & GLES_DRAW_FLAG_XFB, 0u);
    // Pausing has to take the stream away from both the context's draw state and the draw path's
    // state. If one kept it, later draws would still count into the paused capture.
    EXPECT_EQ(c->draw_state.xfb_current_stream, nullptr);
    EXPECT_EQ(c->draw_path->state.xfb_streams, nullptr);
    gl.glPauseTransformFeedback();
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_XFB_NOT_ACTIVE_OR_PAUSED));
    gl.glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, object);
    EXPECT_EQ(Error(), kNoError) << "a paused capture lets another object be bound";
    // Ending acts on the bound object, and the paused capture belongs to the default one, so that
    // has to be bound again before the end below.
    gl.glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, 0);
    // Name 0 is ignored by the delete call, so this is no error even though the default object
    // still has a capture open.
    GLuint names[] = {0};
    gl.glDeleteTransformFeedbacks(1, names);
    EXPECT_EQ(Error(), kNoError);

    // A paused capture can be ended without resuming it. The end has to clear the paused mark as
    // well, or the next capture on this object would start with it set.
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

// A tessellated draw captures what its evaluation stage emits, so its
// GL_PATCHES is checked against the capture mode as points in point mode,
// lines for isolines and triangles otherwise.
TEST_F(GlesTransformFeedbackApi, ATessellatedDrawIsCheckedByItsEvaluationStagesPrimitives)
{
    static const char* const kVertex =
        "#version 320 es\n"
        "in vec4 position;\n"
        "void main() { gl_Position = position; }\n";
    static const char* const kControl =
        "#version 320 es\n"
        "layout(vertices = 3) out;\n"
        "void main() {\n"
        "    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
        "    gl_TessLevelInner[0] = 1.0;\n"
        "    gl_TessLevelOuter[0] = 1.0; gl_TessLevelOuter[1] = 1.0; gl_TessLevelOuter[2] = 1.0;\n"
        "}\n";
    static const char* const kFragment =
        "#version 320 es\n"
        "precision mediump float;\n"
        "out vec4 colour;\n"
        "void main() { colour = vec4(1.0); }\n";
    // Quads are cut into triangles by the tessellator, so they expect the same capture mode as the
    // triangles layout. With point_mode the domain is still triangles, yet points come out.
    const struct {
        const char* layout;
        GLenum emitted;
    } evaluations[] = {{"triangles", GL_TRIANGLES}, {"quads", GL_TRIANGLES}, {"isolines", GL_LINES},
                       {"triangles, point_mode", GL_POINTS}};
    CaptureBuffer(0, 4096);
    for (const auto& evaluation : evaluations) {
        SCOPED_TRACE(evaluation.layout);
        const std::string source = std::string("#version 320 es\nlayout(") + evaluation.layout +
                                   ") in;\nout highp vec4 spot;\n"
                                   "void main() { spot = vec4(gl_TessCoord, 1.0); gl_Position = spot; }\n";
        // The program is put together here because the fixture's helper knows just a vertex and a
        // fragment stage. `source` outlives the loop below, so the pointer taken from it stays
        // valid while the shaders are made.
        const GLuint program = gl.glCreateProgram();
        programs.push_back(program);
        for (const auto& [type, text] : {std::pair<GLenum, const char*>{GL_VERTEX_SHADER, kVertex},
                                         {GL_TESS_CONTROL_SHADER, kControl},
                                         {GL_TESS_EVALUATION_SHADER, source.c_str()},
                                         {GL_FRAGMENT_SHADER, kFragment}}) {
            const GLuint shader = gl.glCreateShader(type);
            gl.glShaderSource(shader, 1, &text, nullptr);
            gl.glCompileShader(shader);
            gl.glAttachShader(program, shader);
            gl.glDeleteShader(shader);
        }
        const char* const captured[] = {"spot"};
        gl.glTransformFeedbackVaryings(program, 1, captured, GL_INTERLEAVED_ATTRIBS);
        gl.glLinkProgram(program);
        GLint linked = 0;
        gl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
        ASSERT_EQ(linked, GL_TRUE);
        gl.glUseProgram(program);
        // Three vertices per patch agree with the three the draw passes, so each draw submits
        // exactly one patch.
        gl.glPatchParameteri(GL_PATCH_VERTICES, 3);
        ASSERT_EQ(Error(), kNoError);
        // The begin accepts all three modes for every layout, and the mismatch shows up at the
        // draw. For isolines, GL_LINES passes while GL_POINTS and GL_TRIANGLES are refused, so 4
        // of the 12 draws are accepted.
        for (const GLenum capture : {GL_POINTS, GL_LINES, GL_TRIANGLES}) {
            SCOPED_TRACE(capture);
            gl.glBeginTransformFeedback(capture);
            ASSERT_EQ(Error(), kNoError);
            gl.glDrawArrays(GL_PATCHES, 0, 3);
            EXPECT_EQ(Error(), capture == evaluation.emitted
                                   ? kNoError
                                   : Pair(GL_INVALID_OPERATION, GLES_MESSAGE_XFB_MODE_MISMATCH));
            gl.glEndTransformFeedback();
            ASSERT_EQ(Error(), kNoError);
        }
        gl.glUseProgram(0);
    }
}

// The capturing program is held from begin to end: no context may relink
// it (paused, or no longer in use, all the same), glUseProgram is refused
// while capture runs, and a resume checks the program, or the pipeline
// when the capture began with one, is the one it began with.
TEST_F(GlesTransformFeedbackApi, TheCapturingProgramIsHeldFromBeginToEnd)
{
    CaptureBuffer(0, 256);
    // Both programs capture the same varying, so the refusals below rest on which program it is
    // and not on a different capture layout.
    const GLuint first = Program({"tint"});
    const GLuint second = Program({"tint"});
    gl.glUseProgram(first);
    gl.glBeginTransformFeedback(GL_POINTS);
    ASSERT_EQ(Error(), kNoError);
    EXPECT_EQ(Users(first), 1);
    EXPECT_EQ(Users(second), 0);

    // The rows form a script and cannot be reordered. The second program can be used and relinked
    // because the pause came before, and the resume fails because that program is still in use at
    // that point. The lambdas refer to local variables, hence std::function instead of a plain
    // function pointer.
    const struct {
        const char* what;
        std::function<void()> run;
        Pair expected;
    } rows[] = {
        {"another program while capturing", [&] { gl.glUseProgram(second); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_XFB_PROGRAM_CHANGE}},
        {"relink while capturing", [&] { gl.glLinkProgram(first); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_XFB_PROGRAM_LINK}},
        {"pause", [&] { gl.glPauseTransformFeedback(); }, kNoError},
        {"another program while paused", [&] { gl.glUseProgram(second); }, kNoError},
        {"relink while paused and not in use", [&] { gl.glLinkProgram(first); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_XFB_PROGRAM_LINK}},
        {"relink of the program in use", [&] { gl.glLinkProgram(second); }, kNoError},
        {"resume with another program", [&] { gl.glResumeTransformFeedback(); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_XFB_PROGRAM_CHANGED}},
        {"back to the first", [&] { gl.glUseProgram(first); }, kNoError},
        {"resume with it", [&] { gl.glResumeTransformFeedback(); }, kNoError},
        {"end", [&] { gl.glEndTransformFeedback(); }, kNoError},
        {"relink once ended", [&] { gl.glLinkProgram(first); }, kNoError},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.run();
        EXPECT_EQ(Error(), row.expected);
    }
    EXPECT_EQ(Users(first), 0);

    // A capture begun with a pipeline's vertex stage.
    gl.glUseProgram(0);
    // A program in use takes precedence over a bound pipeline, so it was cleared just above. The
    // stage has to be linked as separable before a pipeline accepts it.
    const GLuint stage = Program({"tint"}, GL_SEPARATE_ATTRIBS, true);
    GLuint pipelines[2] = {};
    gl.glGenProgramPipelines(2, pipelines);
    // Both pipelines hold the same vertex stage, so the refused resume below can come only from
    // the change of pipeline, not from a change of program.
    for (GLuint pipeline : pipelines) {
        gl.glUseProgramStages(pipeline, GL_VERTEX_SHADER_BIT, stage);
    }
    gl.glBindProgramPipeline(pipelines[0]);
    gl.glBeginTransformFeedback(GL_POINTS);
    ASSERT_EQ(Error(), kNoError);
    // Two pipelines refer to the program and the count is still 1: it counts captures, not users
    // of the stage.
    EXPECT_EQ(Users(stage), 1);
    gl.glPauseTransformFeedback();
    gl.glBindProgramPipeline(pipelines[1]);
    EXPECT_EQ(Error(), kNoError);
    gl.glResumeTransformFeedback();
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_XFB_PIPELINE_CHANGED));
    // The refused resume left the capture paused, so the pipeline can still be switched back and
    // the second resume goes through.
    gl.glBindProgramPipeline(pipelines[0]);
    gl.glResumeTransformFeedback();
    EXPECT_EQ(Error(), kNoError);
    gl.glEndTransformFeedback();
    EXPECT_EQ(Users(stage), 0);
    gl.glBindProgramPipeline(0);
    gl.glDeleteProgramPipelines(2, pipelines);
    EXPECT_EQ(Error(), kNoError);
}

// glDeleteTransformFeedbacks naming an active object deletes none of the
// names it lists.
TEST_F(GlesTransformFeedbackApi, DeletingAnActiveObjectDeletesNothing)
{
    GLuint names[2] = {};
    gl.glGenTransformFeedbacks(2, names);
    // Binding names[1] once turns the reserved name into an object, without which
    // glIsTransformFeedback would answer false from the start. names[0] is bound last so that it
    // receives the capture buffer and the capture.
    gl.glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, names[1]);
    gl.glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, names[0]);
    CaptureBuffer(0, 64);
    gl.glUseProgram(Program({"tint"}));
    gl.glBeginTransformFeedback(GL_POINTS);
    ASSERT_EQ(Error(), kNoError);
    // The inactive object is listed first on purpose. Code that deleted while walking the list
    // would have removed names[1] before it met the active names[0], and the check below would
    // catch it.
    const GLuint listed[] = {names[1], names[0]};
    gl.glDeleteTransformFeedbacks(2, listed);
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_XFB_DELETE_ACTIVE));
    EXPECT_EQ(gl.glIsTransformFeedback(names[1]), GL_TRUE);
    EXPECT_EQ(gl.glIsTransformFeedback(names[0]), GL_TRUE);
    gl.glEndTransformFeedback();
    // The same list goes through once the capture has ended, so the earlier refusal was due to the
    // active object alone.
    gl.glDeleteTransformFeedbacks(2, listed);
    EXPECT_EQ(Error(), kNoError);
    EXPECT_EQ(gl.glIsTransformFeedback(names[1]), GL_FALSE);
}

}  // namespace gles_transform_feedback_api_test
