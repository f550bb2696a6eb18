// Framebuffer attachments as an application sees them: renderbuffers
// attached at every point and what glGetFramebufferAttachmentParameteriv
// answers about them, the window-system framebuffer's answers, the
// argument errors of every attach command in their order, and deleted
// renderbuffers leaving the bound framebuffers, through the GL entry
// points of libzentgl.so on the emulated device.  The messages behind the
// errors are read from the context's error record.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>

#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/objects/framebuffer/gles_renderbuffer.h"
#include "gles/egl/egl_context.h"

namespace gles_framebuffer_attach_api_test {

using GlesApiTests::L;
using GlesApiTests::Symbol;

// The member takes its type from the header's prototype, so a call with the wrong arguments fails
// to compile although the address is found by name at run time.
#define FA_GL_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)

// One table serves both kinds of context: the core, EXT and OVR commands are used under OpenGL ES
// 3.2 and the OES forms under 1.1. Which of them may be called depends on the context the test has
// made.
struct Gl {
    FA_GL_FN(glGenRenderbuffers);
    FA_GL_FN(glDeleteRenderbuffers);
    FA_GL_FN(glBindRenderbuffer);
    FA_GL_FN(glRenderbufferStorage);
    FA_GL_FN(glRenderbufferStorageMultisampleEXT);
    FA_GL_FN(glBindFramebuffer);
    FA_GL_FN(glDeleteFramebuffers);
    FA_GL_FN(glFramebufferRenderbuffer);
    FA_GL_FN(glFramebufferTexture2D);
    FA_GL_FN(glFramebufferTexture2DMultisampleEXT);
    FA_GL_FN(glFramebufferTexture);
    FA_GL_FN(glFramebufferTextureLayer);
    FA_GL_FN(glFramebufferTexture3DOES);
    FA_GL_FN(glFramebufferTextureMultiviewOVR);
    FA_GL_FN(glFramebufferTextureMultisampleMultiviewOVR);
    FA_GL_FN(glGetFramebufferAttachmentParameteriv);
    FA_GL_FN(glGetIntegerv);
    FA_GL_FN(glEnable);
    FA_GL_FN(glDisable);
    FA_GL_FN(glGetError);
    FA_GL_FN(glGenFramebuffers);
    FA_GL_FN(glObjectLabel);
    FA_GL_FN(glGetObjectLabel);
    FA_GL_FN(glClear);
    FA_GL_FN(glFlush);
    FA_GL_FN(glFinish);
    // OpenGL ES 1.1 forms.
    FA_GL_FN(glBindFramebufferOES);
    FA_GL_FN(glBindRenderbufferOES);
    FA_GL_FN(glRenderbufferStorageOES);
    FA_GL_FN(glFramebufferRenderbufferOES);
    FA_GL_FN(glGetFramebufferAttachmentParameterivOES);
};
#undef FA_GL_FN

using Pair = std::pair<GLenum, gles_message_id>;
// Used as the expected value of Error: no GL error and no message recorded behind it.
const Pair kNoError{GL_NO_ERROR, GLES_MESSAGE_NO_ERROR};

// The tests combine GL calls with direct reads of the context's structures, and a few write to
// those structures to reach a state without drawing. They therefore depend on the structure
// layouts being the same here as in the library.
class GlesFramebufferAttachApi : public GlesApiTests::GlesApiContext {
protected:
    // Null when no context was made, so callers assert before dereferencing it. MakeEs1 follows
    // the same rule.
    gles_context* MakeEs32()
    {
        MakeCurrentEs32();
        return contexts.empty() ? nullptr : Internal(contexts.back());
    }
    gles_context* MakeEs1()
    {
        MakeCurrent(1);
        return contexts.empty() ? nullptr : Internal(contexts.back());
    }
    static gles_context* Internal(EGLContext context) { return static_cast<egl_context*>(context)->gles_context; }
    // The GL error and the message behind it; both cleared.
    Pair Error(gles_context* context)
    {
        // Must be read before glGetError, which clears it together with the error.
        const gles_message_id message = context->error_message;
        return {gl.glGetError(), message};
    }
    // Renderbuffer `name` with storage of the format.
    void Storage(GLuint name, GLenum format, GLsizei width = 8, GLsizei height = 4)
    {
        // The renderbuffer stays bound on return. Several tests rely on this when they call
        // glRenderbufferStorage again without binding.
        gl.glBindRenderbuffer(GL_RENDERBUFFER, name);
        gl.glRenderbufferStorage(GL_RENDERBUFFER, format, width, height);
    }
    GLint Query(GLenum target, GLenum attachment, GLenum pname)
    {
        // -1 remains when the query is refused, so tests can expect it as the sign of no answer;
        // the valid answers used here are never negative. The error is left pending, and the
        // caller has to consume it with Error.
        GLint value = -1;
        gl.glGetFramebufferAttachmentParameteriv(target, attachment, pname, &value);
        return value;
    }
    // The number of framebuffer points registered with a renderbuffer's
    // image in this context.
    static size_t Registrations(gles_context* context, GLuint name)
    {
        const gles_framebuffer* fb = context->framebuffers.draw_framebuffer;
        // Looks at depth, stencil and colour attachment 0 of the draw framebuffer only. The points
        // serve to find the object; the count comes from the image's own list. The first point
        // that holds the name is therefore enough, and a packed depth-stencil renderbuffer at two
        // points counts 2 from its depth point.
        for (const gles_framebuffer_attachment* point : {&fb->depth, &fb->stencil, &fb->color[0]}) {
            // The type has to be checked before the cast below, since `object` is a renderbuffer
            // record only for this kind of attachment.
            if (point->type != GLES_ATTACH_RENDERBUFFER) {
                continue;
            }
            auto* object = static_cast<const gles_context_renderbuffer*>(point->object);
            if (object->base.object->name != name) {
                continue;
            }
            size_t count = 0;
            for (const cutils_list_node* node = object->image.framebuffers.first; node != nullptr; node = node->next) {
                ++count;
            }
            return count;
        }
        // Reached when none of the three points holds the name, which includes a renderbuffer
        // attached solely at colour 1 or above.
        return 0;
    }
    Gl gl;
};

// Attaches a renderbuffer of a different format at each of seven points, then collects the answers
// of ten pnames for a point into one vector and compares it with that point's row. A mismatch thus
// shows the whole set of answers at once.
TEST_F(GlesFramebufferAttachApi, RenderbuffersAtEveryPointAnswerEveryPname)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    struct Attached {
        GLuint name;
        GLenum format;
        GLenum attachment;
    };
    // Colour points 4 to 6 are left empty on purpose; point 4 is queried below as the empty case.
    const Attached attached[] = {
        {1, GL_RGBA8, GL_COLOR_ATTACHMENT0},      {2, GL_RGB565, GL_COLOR_ATTACHMENT1},
        {3, GL_SRGB8_ALPHA8, GL_COLOR_ATTACHMENT2}, {4, GL_RGBA8UI, GL_COLOR_ATTACHMENT3},
        {5, GL_R16F, GL_COLOR_ATTACHMENT7},       {6, GL_DEPTH_COMPONENT16, GL_DEPTH_ATTACHMENT},
        {7, GL_STENCIL_INDEX8, GL_STENCIL_ATTACHMENT},
    };
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    for (const Attached& a : attached) {
        Storage(a.name, a.format);
        gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, a.attachment, GL_RENDERBUFFER, a.name);
        ASSERT_EQ(Error(c), kNoError) << std::hex << a.format;
    }

    // The members after `attachment` are the expected answers in the order of the pnames array,
    // and -1 stands for a refused query.
    struct Row {
        GLenum attachment;
        GLint type, name, red, green, blue, alpha, depth, stencil;
        GLint component_type, encoding;
    };
    // Sizes describe the storage and not the requested format, so GL_DEPTH_COMPONENT16 answers 24
    // depth bits. Channels that a format lacks answer 0: GL_R16F has 16 red bits and nothing else.
    const Row rows[] = {
        {GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 1, 8, 8, 8, 8, 0, 0, GL_UNSIGNED_NORMALIZED, GL_LINEAR},
        {GL_COLOR_ATTACHMENT1, GL_RENDERBUFFER, 2, 5, 6, 5, 0, 0, 0, GL_UNSIGNED_NORMALIZED, GL_LINEAR},
        {GL_COLOR_ATTACHMENT2, GL_RENDERBUFFER, 3, 8, 8, 8, 8, 0, 0, GL_UNSIGNED_NORMALIZED, GL_SRGB},
        {GL_COLOR_ATTACHMENT3, GL_RENDERBUFFER, 4, 8, 8, 8, 8, 0, 0, GL_UNSIGNED_INT, GL_LINEAR},
        {GL_COLOR_ATTACHMENT7, GL_RENDERBUFFER, 5, 16, 0, 0, 0, 0, 0, GL_FLOAT, GL_LINEAR},
        // Stored in the 32-bit-per-pixel depth layout.
        {GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 6, 0, 0, 0, 0, 24, 0, GL_UNSIGNED_NORMALIZED, GL_LINEAR},
        {GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, 7, 0, 0, 0, 0, 0, 8, GL_UNSIGNED_INT, GL_LINEAR},
        // An empty point has a type and no name.
        {GL_COLOR_ATTACHMENT4, GL_NONE, 0, -1, -1, -1, -1, -1, -1, -1, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.attachment);
        // The order must match the vector built from the row below; the comparison has no other
        // link between a pname and its answer.
        const GLenum pnames[] = {
            GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,    GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME,
            GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE,       GL_FRAMEBUFFER_ATTACHMENT_GREEN_SIZE,
            GL_FRAMEBUFFER_ATTACHMENT_BLUE_SIZE,      GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE,
            GL_FRAMEBUFFER_ATTACHMENT_DEPTH_SIZE,     GL_FRAMEBUFFER_ATTACHMENT_STENCIL_SIZE,
            GL_FRAMEBUFFER_ATTACHMENT_COMPONENT_TYPE, GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING,
        };
        std::vector<GLint> got;
        for (const GLenum pname : pnames) {
            got.push_back(Query(GL_FRAMEBUFFER, r.attachment, pname));
            // At an empty point only the type and the name are answered. Each of the other eight
            // pnames raises its own error, which is consumed here so that the next query starts
            // without one.
            if (r.type == GL_NONE && pname != GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE &&
                pname != GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME) {
                EXPECT_EQ(Error(c), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_ATTACHMENT_PNAME)) << pname;
            }
        }
        EXPECT_EQ(got, (std::vector<GLint>{r.type, r.name, r.red, r.green, r.blue, r.alpha, r.depth, r.stencil,
                                           r.component_type, r.encoding}));
        EXPECT_EQ(Query(GL_FRAMEBUFFER, r.attachment, GL_FRAMEBUFFER_ATTACHMENT_LAYERED), r.type == GL_NONE ? -1 : 0);
        // The layered query above is refused at the empty point, so its error is dropped here and
        // cannot reach a later check.
        Error(c);
        // Texture pnames have no answer for a renderbuffer.
        if (r.type == GL_RENDERBUFFER) {
            // The message is the same as for an empty point, but the GL error is GL_INVALID_ENUM
            // here and GL_INVALID_OPERATION there.
            EXPECT_EQ(Query(GL_FRAMEBUFFER, r.attachment, GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LEVEL), -1);
            EXPECT_EQ(Error(c), Pair(GL_INVALID_ENUM, GLES_MESSAGE_INVALID_ATTACHMENT_PNAME));
        }
    }
    // Every context answers through its read point too.
    EXPECT_EQ(Query(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME), 1);
    // Framebuffer 1 was bound with GL_FRAMEBUFFER, so the draw and read targets both reach the
    // same object and its attachments.
    EXPECT_EQ(Query(GL_DRAW_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME), 6);
    EXPECT_EQ(Error(c), kNoError);
}

// Follows a packed renderbuffer through the combined point, then splits the two points between
// objects, and finally detaches both. After each step the queries must agree with what the
// individual points hold.
TEST_F(GlesFramebufferAttachApi, DepthStencilAttachmentsAndTheirQuery)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    Storage(1, GL_DEPTH24_STENCIL8);
    Storage(2, GL_DEPTH32F_STENCIL8);
    Storage(3, GL_DEPTH_COMPONENT16);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    const GLenum ds = GL_DEPTH_STENCIL_ATTACHMENT;

    // The second pass attaches renderbuffer 2 over renderbuffer 1, so it also checks that both
    // points are replaced and not just one.
    for (const GLuint name : {1u, 2u}) {
        SCOPED_TRACE(name);
        gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, ds, GL_RENDERBUFFER, name);
        ASSERT_EQ(Error(c), kNoError);
        EXPECT_EQ(Query(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME),
                  static_cast<GLint>(name));
        EXPECT_EQ(Query(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME),
                  static_cast<GLint>(name));
        EXPECT_EQ(Query(GL_FRAMEBUFFER, ds, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME), static_cast<GLint>(name));
        // The name selects the expected depth size: renderbuffer 1 is GL_DEPTH24_STENCIL8 and
        // renderbuffer 2 is GL_DEPTH32F_STENCIL8.
        EXPECT_EQ(Query(GL_FRAMEBUFFER, ds, GL_FRAMEBUFFER_ATTACHMENT_DEPTH_SIZE), name == 1 ? 24 : 32);
        EXPECT_EQ(Query(GL_FRAMEBUFFER, ds, GL_FRAMEBUFFER_ATTACHMENT_STENCIL_SIZE), 8);
        EXPECT_EQ(Query(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_STENCIL_SIZE), 8);
        EXPECT_EQ(Error(c), kNoError);
        // Depth and stencil have different component types, so the combined point has no single
        // answer, even with one object at both.
        EXPECT_EQ(Query(GL_FRAMEBUFFER, ds, GL_FRAMEBUFFER_ATTACHMENT_COMPONENT_TYPE), -1);
        EXPECT_EQ(Error(c), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_ATTACHMENT_PNAME));
        // The object holds one reference per point and one registration
        // in its image's list per point.
        EXPECT_EQ(Registrations(c, name), 2u);
    }

    // Different objects at depth and stencil cannot be asked about as one.
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 3);
    EXPECT_EQ(Query(GL_FRAMEBUFFER, ds, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME), -1);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_DEPTH_STENCIL_NOT_SAME));
    // Replacing the depth attachment leaves the stencil point with renderbuffer 2; the two points
    // are tracked separately.
    EXPECT_EQ(Query(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME), 2);

    // A packed depth-stencil renderbuffer attached as depth only stays
    // there when another point changes.
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, 0);
    // Renderbuffer 1 has stencil bits too, but only its depth is attached. The checks below make
    // sure that the stencil point is not filled in from the packed format.
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 1);
    Storage(4, GL_RGBA8);
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 4);
    EXPECT_EQ(Error(c), kNoError);
    EXPECT_EQ(Query(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME), 1);
    EXPECT_EQ(Query(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE), GL_NONE);
    // The mask names attached points and not the contents of the formats, so the stencil bit stays
    // clear despite the packed storage at depth.
    EXPECT_EQ(c->framebuffers.draw_framebuffer->attached_mask, GLES_ATTACHMENT_DEPTH | GLES_ATTACHMENT_COLOUR(0));

    // Renderbuffer 0 detaches, whatever the renderbuffer target says.
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, ds, GL_TEXTURE_2D, 0);
    EXPECT_EQ(Error(c), kNoError);
    EXPECT_EQ(Query(GL_FRAMEBUFFER, ds, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE), GL_NONE);
    // An empty combined point counts as having the same object, none, at both points. The query
    // therefore answers 0 where two different objects would be refused.
    EXPECT_EQ(Query(GL_FRAMEBUFFER, ds, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME), 0);
    EXPECT_EQ(c->framebuffers.draw_framebuffer->attached_mask, GLES_ATTACHMENT_COLOUR(0));
    EXPECT_EQ(Error(c), kNoError);
}

// Attaching what is already attached takes a short cut on the draw target but not on the read
// target. The test tells them apart by the dirty flag, the registration count and the context's
// change counter.
TEST_F(GlesFramebufferAttachApi, IdenticalReattachToTheDrawTargetChangesNothing)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    Storage(1, GL_RGBA8);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    gl.glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 1);
    gles_framebuffer* fb = c->framebuffers.draw_framebuffer;
    fb->dirty = 0;  // as if the completeness test had run
    // Sampled after the first attach, so that the differences below belong to the repeated calls
    // alone.
    const uint32_t values = c->state.counters[GLES_COUNTER_VALUES];
    gl.glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 1);
    EXPECT_EQ(fb->dirty, 0) << "the same renderbuffer again";
    EXPECT_EQ(Registrations(c, 1), 1u);
    EXPECT_EQ(c->state.counters[GLES_COUNTER_VALUES], values + 1) << "a colour attach without depth counts";

    // Framebuffer 1 is bound to both targets, so this reaches the same object by the other route.
    // Its old registration has to go before the new one is made, or the count below would be 2.
    gl.glFramebufferRenderbuffer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 1);
    EXPECT_EQ(fb->dirty, 1) << "the read target attaches again";
    EXPECT_EQ(Registrations(c, 1), 1u) << "and registers once";
    EXPECT_EQ(c->state.counters[GLES_COUNTER_VALUES], values + 1) << "the read target counts nothing";
    EXPECT_EQ(Error(c), kNoError);
}

// A depth clear restarts the framebuffer's coarse Z; under a depth
// function whose restart must be counted, the framebuffer's context counts
// one more change of its values than under another.
TEST_F(GlesFramebufferAttachApi, ADepthClearCountsTheCoarseZRestartInItsContext)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    Storage(1, GL_RGBA8);
    Storage(2, GL_DEPTH_COMPONENT16);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 1);
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 2);
    gles_framebuffer* fb = c->framebuffers.draw_framebuffer;
    ASSERT_NE(fb, nullptr);
    ASSERT_NE(fb->frame_manager, nullptr);
    // Puts the function straight into the frame manager, runs a single depth clear and returns how
    // far the counter moved. The unsigned subtraction gives the right difference even if the
    // counter wraps.
    auto counted = [&](uint8_t func) {
        fb->frame_manager->cz_state.cz_func = func;
        const uint32_t before = c->state.counters[GLES_COUNTER_VALUES];
        gl.glClear(GL_DEPTH_BUFFER_BIT);
        return c->state.counters[GLES_COUNTER_VALUES] - before;
    };
    counted(2);  // the first clear judges the framebuffer, which counts too
    // The baseline is measured and not written down as a number, so the comparisons below depend
    // only on the extra count that functions 1 and 6 bring.
    const uint32_t plain = counted(2);
    EXPECT_EQ(counted(1), plain + 1);
    EXPECT_EQ(counted(6), plain + 1);
    // Function 5 comes after two that do count, which shows that the extra count follows the
    // current function and does not stick.
    EXPECT_EQ(counted(5), plain);
    EXPECT_EQ(Error(c), kNoError);
}

// A point refers to the renderbuffer, so new storage has to update the framebuffer without another
// attach. The test checks the dirty flag, the implicit resolve, the channel sizes and the reported
// dimensions.
TEST_F(GlesFramebufferAttachApi, StorageOfAnAttachedRenderbufferReachesItsPoints)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    Storage(1, GL_RGBA8);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 1);
    gles_framebuffer* fb = c->framebuffers.draw_framebuffer;
    EXPECT_EQ(fb->color[0].implicit_resolve, 0);
    // The attach made the framebuffer dirty, so the flag is cleared here; finding it set
    // afterwards can then be put down to the storage call.
    fb->dirty = 0;
    // Acts on renderbuffer 1, which the Storage helper left bound. The extension's sample count
    // makes the attached point resolve implicitly, unlike the single-sampled storage before it.
    gl.glRenderbufferStorageMultisampleEXT(GL_RENDERBUFFER, 4, GL_RGB565, 16, 8);
    EXPECT_EQ(fb->dirty, 1);
    EXPECT_EQ(fb->color[0].implicit_resolve, 1);
    // Green has 8 bits in the old format and 6 in the new one, so the answer shows that the query
    // reads the current storage.
    EXPECT_EQ(Query(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_GREEN_SIZE), 6);
    int32_t width = 0;
    int32_t height = 0;
    gles_framebuffer_attachment_size(fb, &fb->color[0], &width, &height);
    EXPECT_EQ(width, 16);
    EXPECT_EQ(height, 8);
    // `width` still holds 16 from the call above, so a 0 proves that the function writes its
    // output for an empty point and does not leave it as it was.
    gles_framebuffer_attachment_size(fb, &fb->color[1], &width, &height);
    EXPECT_EQ(width, 0) << "an empty point has no size";
    EXPECT_EQ(Error(c), kNoError);
}

// The two identical storage calls differ only in the dirty flag before them. The first finds the
// framebuffer dirty and leaves the invalid mask alone; the second finds it clean and marks the
// attachment's contents as discarded.
TEST_F(GlesFramebufferAttachApi, NewStorageDiscardsTheAttachedContentsOfAValidatedDrawFramebuffer)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    Storage(1, GL_RGBA8);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    // Uses colour 2 so that the bits checked below depend on the attachment index; a mark that
    // always went to colour 0 would fail both checks.
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT2, GL_RENDERBUFFER, 1);
    gles_framebuffer* fb = c->framebuffers.draw_framebuffer;
    ASSERT_NE(fb->frame_manager, nullptr);
    const uint64_t before = fb->frame_manager->invalid_mask;
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 8, 8);
    EXPECT_EQ(fb->frame_manager->invalid_mask, before) << "a dirty framebuffer is judged again anyway";
    fb->dirty = 0;  // as if the completeness test had run
    // Size and format are the same as in the call before, so the discard does not depend on the
    // storage actually changing.
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 8, 8);
    EXPECT_EQ(fb->frame_manager->invalid_mask & CFRAME_COLOUR_BITS(2), CFRAME_COLOUR_BITS(2));
    EXPECT_EQ(fb->frame_manager->invalid_mask & CFRAME_COLOUR_BITS(0), 0u);
    EXPECT_EQ(fb->dirty, 1) << "and the new storage makes it dirty";
    EXPECT_EQ(Error(c), kNoError);
}

// Deleting a renderbuffer detaches it from the framebuffers bound at that moment and from no
// others. Three framebuffers with the same two attachments cover the draw binding, the read
// binding and no binding.
TEST_F(GlesFramebufferAttachApi, DeletedRenderbuffersLeaveOnlyTheBoundFramebuffers)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    Storage(1, GL_RGBA8);
    Storage(2, GL_DEPTH24_STENCIL8);
    // Framebuffer 2 attaches both and is left unbound; framebuffer 1 is
    // bound to draw, framebuffer 3 to read.
    for (const GLuint fb : {2u, 3u, 1u}) {
        gl.glBindFramebuffer(GL_FRAMEBUFFER, fb);
        gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 1);
        gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, 2);
    }
    // The loop ended with framebuffer 1 at both targets. Moving the read target to 3 leaves 1 at
    // the draw target, and 2 at neither.
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 3);
    ASSERT_EQ(Error(c), kNoError);

    const GLuint names[] = {1, 2};
    gl.glDeleteRenderbuffers(2, names);
    EXPECT_EQ(Error(c), kNoError);
    // The combined attachment is checked at its depth and stencil points separately, since each
    // must have been emptied.
    for (const GLenum target : {GL_DRAW_FRAMEBUFFER, GL_READ_FRAMEBUFFER}) {
        SCOPED_TRACE(target);
        for (const GLenum point : {GL_COLOR_ATTACHMENT0, GL_DEPTH_ATTACHMENT, GL_STENCIL_ATTACHMENT}) {
            EXPECT_EQ(Query(target, point, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE), GL_NONE) << point;
        }
    }
    // The masks are checked next to the queries because they are kept separately from the points
    // and must agree with them.
    EXPECT_EQ(c->framebuffers.draw_framebuffer->attached_mask, 0u);
    EXPECT_EQ(c->framebuffers.read_framebuffer->attached_mask, 0u);

    // The name has already been deleted, yet the attachment holds a reference to the object, so
    // its name and storage can still be queried here.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 2);
    EXPECT_EQ(Query(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME), 1)
        << "an unbound framebuffer keeps what it attached";
    EXPECT_EQ(Query(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_DEPTH_SIZE), 24)
        << "and the storage with it";
    EXPECT_EQ(Error(c), kNoError);
    // Deleting the framebuffer lets the last references go (the leak check
    // of the run sees any that stays).
    const GLuint fbs[] = {1, 2, 3};
    // Framebuffer 2 is bound while it is deleted, and GL then returns the binding to the
    // window-system framebuffer.
    gl.glDeleteFramebuffers(3, fbs);
    EXPECT_EQ(Error(c), kNoError);
}

// Framebuffer 0 has buffers and no attachment points, so it is asked about with GL_BACK and
// GL_DEPTH. The test compares its answers with glGetIntegerv and checks the errors for names that
// do not apply.
TEST_F(GlesFramebufferAttachApi, TheWindowSystemFramebufferAnswersForItsBuffers)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    GLint red_bits = 0;
    GLint depth_bits = 0;
    // The bit counts depend on the chosen configuration, so they are queried and not assumed. With
    // no framebuffer object bound, they describe the window.
    gl.glGetIntegerv(GL_RED_BITS, &red_bits);
    gl.glGetIntegerv(GL_DEPTH_BITS, &depth_bits);
    ASSERT_EQ(Error(c), kNoError);
    EXPECT_EQ(Query(GL_FRAMEBUFFER, GL_BACK, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE), GL_FRAMEBUFFER_DEFAULT);
    EXPECT_EQ(Query(GL_FRAMEBUFFER, GL_BACK, GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE), red_bits);
    EXPECT_EQ(Error(c), kNoError);
    // A configuration may come without a depth buffer, in which case there is nothing to compare.
    if (depth_bits > 0) {
        EXPECT_EQ(Query(GL_FRAMEBUFFER, GL_DEPTH, GL_FRAMEBUFFER_ATTACHMENT_DEPTH_SIZE), depth_bits);
        EXPECT_EQ(Error(c), kNoError);
    }
    // The window's buffers are not named objects, so the pname itself is refused, whereas the two
    // queries below fail on the attachment.
    EXPECT_EQ(Query(GL_FRAMEBUFFER, GL_BACK, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME), -1);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_ENUM, GLES_MESSAGE_INVALID_ATTACHMENT_PNAME));
    EXPECT_EQ(Query(GL_FRAMEBUFFER, GL_COLOR, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE), -1);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_ATTACHMENT));
    EXPECT_EQ(Query(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE), -1);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_ATTACHMENT));
}

// Each row breaks one rule, and some break a later one as well, so the expected error shows which
// check comes first. The message matters as much as the GL code, as several rules share the same
// code.
TEST_F(GlesFramebufferAttachApi, ArgumentErrorsInTheirOrder)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    Storage(1, GL_RGBA8);
    // A plain function pointer is enough because none of the lambdas captures anything.
    struct Case {
        const char* what;
        GLuint framebuffer;  // bound to both points before the call
        void (*call)(const Gl& gl);
        Pair error;
    };
    // Shared by the rows that get as far as looking up texture 5, which this test never creates.
    const Pair no_texture{GL_INVALID_OPERATION, GLES_MESSAGE_TEXTURE_NOT_ACCEPTED};
    // Texture 5 and renderbuffer 9 do not exist. A row that passes texture 5 but expects a
    // textarget, level, layer or view error therefore proves that this argument is judged before
    // the texture is looked up. Inserting a valid texture would hide that order.
    const Case cases[] = {
        // glFramebufferRenderbuffer.
        {"target", 1,
         [](const Gl& g) { g.glFramebufferRenderbuffer(GL_TEXTURE_2D, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 1); },
         {GL_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED}},
        {"window-system framebuffer", 0,
         [](const Gl& g) { g.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 1); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER}},
        {"colour 8", 1,
         [](const Gl& g) { g.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT8, GL_RENDERBUFFER, 1); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_ATTACHMENT}},
        {"unknown attachment", 1,
         [](const Gl& g) { g.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_BACK, GL_RENDERBUFFER, 1); },
         {GL_INVALID_ENUM, GLES_MESSAGE_INVALID_ATTACHMENT}},
        {"renderbuffer target", 1,
         [](const Gl& g) { g.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 1); },
         {GL_INVALID_ENUM, GLES_MESSAGE_INVALID_RENDERBUFFER_TARGET}},
        {"no renderbuffer of the name", 1,
         [](const Gl& g) { g.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 9); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_RENDERBUFFER_NOT_ACCEPTED}},
        // glFramebufferTexture2D and its multisampled form.
        {"2D: window-system framebuffer, texture 0", 0,
         [](const Gl& g) { g.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER}},
        {"2D: textarget", 1,
         [](const Gl& g) { g.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_3D, 5, 0); },
         {GL_INVALID_ENUM, GLES_MESSAGE_INVALID_TEXTARGET}},
        {"2D: level 14", 1,
         [](const Gl& g) { g.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 5, 14); },
         {GL_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED}},
        {"2D: multisample level 1", 1,
         [](const Gl& g) {
             // A multisample texture has level 0 only, so level 1 is refused, and this happens
             // before the missing texture is noticed.
             g.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D_MULTISAMPLE, 5, 1);
         },
         {GL_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED}},
        {"2D: no texture of the name", 1,
         [](const Gl& g) { g.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 5, 0); },
         no_texture},
        {"2D MSRTT: multisample textarget", 1,
         [](const Gl& g) {
             // This command supplies multisampling for a single-sampled texture, so a textarget
             // that is multisampled already is refused.
             g.glFramebufferTexture2DMultisampleEXT(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D_MULTISAMPLE,
                                                     5, 0, 4);
         },
         {GL_INVALID_ENUM, GLES_MESSAGE_INVALID_TEXTARGET}},
        {"2D MSRTT: samples of a detach", 1,
         [](const Gl& g) {
             // Texture 0 asks for a detach, yet the sample count is still checked.
             g.glFramebufferTexture2DMultisampleEXT(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0, 5);
         },
         {GL_INVALID_VALUE, GLES_MESSAGE_INVALID_SAMPLES}},
        {"2D MSRTT: negative samples", 1,
         [](const Gl& g) {
             // The GL error equals that of a count which is too high; only the message separates
             // the two.
             g.glFramebufferTexture2DMultisampleEXT(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0, -1);
         },
         {GL_INVALID_VALUE, GLES_MESSAGE_SAMPLES_NEGATIVE}},
        // The OpenGL ES 3.x and OVR commands.
        {"Texture: level", 1,
         [](const Gl& g) { g.glFramebufferTexture(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, 5, -1); },
         {GL_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED}},
        {"Texture: no texture is a value error", 1,
         [](const Gl& g) { g.glFramebufferTexture(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, 5, 0); },
         {GL_INVALID_VALUE, GLES_MESSAGE_TEXTURE_NOT_ACCEPTED}},
        {"Layer: no texture is an operation error", 1,
         [](const Gl& g) { g.glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, 5, 0, 0); },
         no_texture},
        {"3DOES: depth-stencil is not an attachment here", 1,
         [](const Gl& g) {
             // Texture 0 would be a detach, but the attachment is judged first and the combined
             // point is not accepted by this command.
             g.glFramebufferTexture3DOES(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_3D_OES, 0, 0, 0);
         },
         {GL_INVALID_ENUM, GLES_MESSAGE_INVALID_ATTACHMENT}},
        {"3DOES: textarget", 1,
         [](const Gl& g) {
             // A wrong textarget is GL_INVALID_OPERATION in this command and GL_INVALID_ENUM in
             // glFramebufferTexture2D, with the same message.
             g.glFramebufferTexture3DOES(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 5, 0, 0);
         },
         {GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_TEXTARGET}},
        {"3DOES: zoffset", 1,
         [](const Gl& g) {
             g.glFramebufferTexture3DOES(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_3D_OES, 5, 0, 2048);
         },
         {GL_INVALID_VALUE, GLES_MESSAGE_LAYER_NOT_ACCEPTED}},
        {"multiview: 7 views", 1,
         [](const Gl& g) { g.glFramebufferTextureMultiviewOVR(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, 5, 0, 0, 7); },
         {GL_INVALID_VALUE, GLES_MESSAGE_NUM_VIEWS_NOT_ACCEPTED}},
        {"multiview: read target", 1,
         [](const Gl& g) {
             // The arguments equal those of the next row except for the target. That row reaches
             // the texture lookup, so the target alone is what fails here.
             g.glFramebufferTextureMultiviewOVR(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, 5, 0, 0, 2);
         },
         {GL_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED}},
        {"multiview: no texture", 1,
         [](const Gl& g) { g.glFramebufferTextureMultiviewOVR(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, 5, 0, 0, 2); },
         no_texture},
        {"multisample multiview: samples of a detach", 1,
         [](const Gl& g) {
             // The arguments after the attachment are texture 0, level 0, 5 samples, first view 0
             // and 2 views, so this is a detach with a sample count that is refused.
             g.glFramebufferTextureMultisampleMultiviewOVR(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, 0, 0, 5, 0, 2);
         },
         {GL_INVALID_VALUE, GLES_MESSAGE_INVALID_SAMPLES}},
        // The query.
        {"query: no output", 1,
         [](const Gl& g) {
             g.glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                                     GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, nullptr);
         },
         {GL_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL}},
        {"query: colour 8", 1,
         [](const Gl& g) {
             GLint v = 0;
             // GL_COLOR_ATTACHMENT8 is a known enum beyond the supported points, hence
             // GL_INVALID_OPERATION. The attach command answers the same way, while an enum that
             // is no attachment at all gives GL_INVALID_ENUM.
             g.glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT8,
                                                     GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &v);
         },
         {GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_ATTACHMENT}},
        {"query: back buffer of an application framebuffer", 1,
         [](const Gl& g) {
             GLint v = 0;
             // GL_BACK is accepted for the window-system framebuffer, so the same enum is valid or
             // not depending on what is bound.
             g.glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_BACK, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                                                     &v);
         },
         {GL_INVALID_ENUM, GLES_MESSAGE_INVALID_ATTACHMENT}},
        {"query: target", 1,
         [](const Gl& g) {
             GLint v = 0;
             g.glGetFramebufferAttachmentParameteriv(GL_RENDERBUFFER, GL_COLOR_ATTACHMENT0,
                                                     GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &v);
         },
         {GL_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Bound again for every row, because the rows switch between the window-system framebuffer
        // and framebuffer 1.
        gl.glBindFramebuffer(GL_FRAMEBUFFER, k.framebuffer);
        k.call(gl);
        EXPECT_EQ(Error(c), k.error);
    }
    // Nothing of that attached anything.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    // No row changes an attachment of framebuffer 1, so its mask must still be empty after the
    // whole table, including after the refused detaches.
    EXPECT_EQ(c->framebuffers.draw_framebuffer->attached_mask, 0u);

}

// While pixel local storage is enabled, both changing a point of the draw framebuffer and giving
// new storage to a renderbuffer attached there are refused. The read framebuffer serves as the
// counterpart where the same calls succeed.
TEST_F(GlesFramebufferAttachApi, PixelLocalStorageFreezesTheDrawFramebuffersPoints)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    Storage(1, GL_RGBA8);
    Storage(2, GL_RGBA8);
    gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 1);
    gl.glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 1);
    // The two targets need different framebuffers; with one object at both, the calls through the
    // read target could not be told from changes to the draw framebuffer.
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 2);
    ASSERT_EQ(Error(c), kNoError);
    // GL has no command that enables the storage: the shader does.
    c->state.enable_bits |= GLES_BIT_PIXEL_LOCAL_STORAGE;
    gl.glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_RENDERBUFFER, 2);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_PLS_MODIFY_ATTACHMENTS));
    gl.glFramebufferRenderbuffer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 2);
    EXPECT_EQ(Error(c), kNoError) << "the read framebuffer is not the one the shader writes";
    // Renderbuffer 1 is attached to the draw framebuffer and renderbuffer 2 by now to the read
    // framebuffer, so the two storage calls differ only in which framebuffer is affected.
    gl.glBindRenderbuffer(GL_RENDERBUFFER, 1);
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGB565, 4, 4);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_PLS_MODIFY_ATTACHMENTS))
        << "storage of a renderbuffer the draw framebuffer attaches";
    gl.glBindRenderbuffer(GL_RENDERBUFFER, 2);
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGB565, 4, 4);
    EXPECT_EQ(Error(c), kNoError) << "one only the read framebuffer attaches";
    // The bit was set by hand and is cleared by hand, so the queries below and the end of the test
    // run in the ordinary state.
    c->state.enable_bits &= ~GLES_BIT_PIXEL_LOCAL_STORAGE;
    // The refused attach must leave the point empty and not half changed.
    EXPECT_EQ(Query(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE), GL_NONE);
    EXPECT_EQ(Error(c), kNoError);
}

// OpenGL ES 1.1 has fewer points and fewer pnames, and reports some errors differently from 3.2.
// The calls go through the OES entry points, since the context is of version 1.
TEST_F(GlesFramebufferAttachApi, Es1AttachesAndAsksOnlyAboutItsPoints)
{
    gles_context* c = MakeEs1();
    ASSERT_NE(c, nullptr);
    gl.glBindRenderbufferOES(GL_RENDERBUFFER_OES, 1);
    gl.glRenderbufferStorageOES(GL_RENDERBUFFER_OES, GL_RGB565_OES, 8, 8);
    GLint v = -1;
    // No framebuffer object is bound yet, and the window-system framebuffer cannot be asked about
    // here, unlike in an OpenGL ES 3.2 context.
    gl.glGetFramebufferAttachmentParameterivOES(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES,
                                                GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE_OES, &v);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_DEFAULT_FRAMEBUFFER_OPERATION));

    gl.glBindFramebufferOES(GL_FRAMEBUFFER_OES, 1);
    gl.glFramebufferRenderbufferOES(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES, GL_RENDERBUFFER_OES, 1);
    ASSERT_EQ(Error(c), kNoError);
    gl.glGetFramebufferAttachmentParameterivOES(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES,
                                                GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE_OES, &v);
    EXPECT_EQ(v, GL_RENDERBUFFER_OES);
    gl.glGetFramebufferAttachmentParameterivOES(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES,
                                                GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME_OES, &v);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(Error(c), kNoError);

    struct Case {
        GLenum attachment;
        GLenum pname;
        Pair error;
    };
    // The depth point is empty, and asking for its name is an error here although 3.2 answers 0.
    // Colour 1 is GL_INVALID_ENUM because this version has a single colour point.
    const Case cases[] = {
        // The format pnames are OpenGL ES 3.0's.
        {GL_COLOR_ATTACHMENT0_OES, GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE,
         {GL_INVALID_ENUM, GLES_MESSAGE_INVALID_ATTACHMENT_PNAME}},
        {GL_DEPTH_ATTACHMENT_OES, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME_OES,
         {GL_INVALID_ENUM, GLES_MESSAGE_INVALID_ATTACHMENT_PNAME}},
        {GL_COLOR_ATTACHMENT0_OES + 1, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE_OES,
         {GL_INVALID_ENUM, GLES_MESSAGE_INVALID_ATTACHMENT}},
        {GL_DEPTH_STENCIL_OES, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE_OES,
         {GL_INVALID_ENUM, GLES_MESSAGE_INVALID_ATTACHMENT}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.attachment << " " << k.pname);
        gl.glGetFramebufferAttachmentParameterivOES(GL_FRAMEBUFFER_OES, k.attachment, k.pname, &v);
        EXPECT_EQ(Error(c), k.error);
    }
    // The type is the one question an empty point does answer, so the refusal of its name above
    // comes from the pname and not from the point.
    gl.glGetFramebufferAttachmentParameterivOES(GL_FRAMEBUFFER_OES, GL_DEPTH_ATTACHMENT_OES,
                                                GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE_OES, &v);
    EXPECT_EQ(v, GL_NONE);
    EXPECT_EQ(Error(c), kNoError);
}

}  // namespace gles_framebuffer_attach_api_test

namespace gles_framebuffer_attach_api_test {

// Framebuffer objects carry labels once a bind has made them; the default
// framebuffer and names without an object have none to carry.
TEST_F(GlesFramebufferAttachApi, FramebufferObjectsCarryDebugLabels)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    GLuint names[2] = {};
    // Generating reserves the names without creating objects. Only names[0] is bound below, so
    // names[1] remains a name without an object for the loop further down.
    gl.glGenFramebuffers(2, names);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, names[0]);
    // An explicit length takes that many characters and needs no terminator, so "offscreen target"
    // is stored as "offsc".
    gl.glObjectLabel(GL_FRAMEBUFFER, names[0], 5, "offscreen target");
    ASSERT_EQ(Error(c), kNoError);
    char label[32] = {};
    GLsizei length = -1;
    gl.glGetObjectLabel(GL_FRAMEBUFFER, names[0], sizeof(label), &length, label);
    EXPECT_STREQ(label, "offsc");
    EXPECT_EQ(length, 5);
    // The buffer size includes the terminator: of 3 bytes, 2 hold characters, giving "of". The
    // returned length leaves the terminator out.
    gl.glGetObjectLabel(GL_FRAMEBUFFER, names[0], 3, &length, label);
    EXPECT_STREQ(label, "of");
    EXPECT_EQ(length, 2);
    gl.glObjectLabel(GL_FRAMEBUFFER, names[0], 0, nullptr);
    gl.glGetObjectLabel(GL_FRAMEBUFFER, names[0], sizeof(label), &length, label);
    EXPECT_STREQ(label, "") << "a null label removes it";
    EXPECT_EQ(length, 0);
    EXPECT_EQ(Error(c), kNoError);

    // The three names are the default framebuffer, a generated name that was never bound and a
    // name that was never generated.
    for (GLuint name : {0u, names[1], 77u}) {
        SCOPED_TRACE(name);
        // A negative length means that the label ends at its terminator.
        gl.glObjectLabel(GL_FRAMEBUFFER, name, -1, "none");
        EXPECT_EQ(Error(c), Pair(GL_INVALID_VALUE, GLES_MESSAGE_NAME_NOT_ACCEPTED));
        gl.glGetObjectLabel(GL_FRAMEBUFFER, name, sizeof(label), &length, label);
        EXPECT_EQ(Error(c), Pair(GL_INVALID_VALUE, GLES_MESSAGE_NAME_NOT_ACCEPTED));
    }
    gl.glObjectLabel(GL_FRAMEBUFFER, names[0], -1, "kept until the object goes");
    // names[0] is still bound here. Deleting it must remove the object from the name table at
    // once, so the lookup below finds nothing to take a label from.
    gl.glDeleteFramebuffers(1, names);
    gl.glGetObjectLabel(GL_FRAMEBUFFER, names[0], sizeof(label), &length, label);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_VALUE, GLES_MESSAGE_NAME_NOT_ACCEPTED)) << "deleted with its object";
}

// A flush of a frame that draws into compressed colour storage hands the
// storage the frame's event, so that a later CPU access waits for it.
TEST_F(GlesFramebufferAttachApi, AFlushTellsCompressedColourStorageWhichFrameWritesIt)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    // Larger than the helper's default of 8 by 4, because the test needs storage that the library
    // compresses; the assertion on the format below confirms that it did.
    Storage(1, GL_RGBA8, 64, 64);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 1);
    ASSERT_EQ(Error(c), kNoError);
    gles_framebuffer* fb = c->framebuffers.draw_framebuffer;
    auto* object = static_cast<gles_context_renderbuffer*>(fb->color[0].object);
    // The per-context record leads to the shared object through its base, so this cast depends on
    // the base being the first member of gles_renderbuffer.
    auto* shared = reinterpret_cast<gles_renderbuffer*>(object->base.object);
    ASSERT_NE(object->image.primary, nullptr);
    // Read through the record's layout: the library's functions are its
    // own, not this binary's copies.
    const cobj_format format =
        reinterpret_cast<const cobj_surface_instance_full*>(object->image.primary->instance)->body.format;
    ASSERT_NE(format & COBJ_FORMAT_VRLC_BIT, 0u) << "64x64 RGBA8 storage is compressed";
    // No event may be present before the flush, or finding one afterwards would prove nothing.
    EXPECT_EQ(shared->level.event, nullptr);
    // As if the completeness test had passed and a draw had recorded work.
    fb->dirty = 0;
    // Cleared together with the dirty flag so that the flush finds a framebuffer that counts as
    // already judged; has_work then gives it a frame to submit.
    c->framebuffers.draw_framebuffer_changed = 0;
    fb->frame_manager->has_work = 1;
    gl.glFlush();
    EXPECT_EQ(Error(c), kNoError);
    EXPECT_NE(shared->level.event, nullptr) << "the frame's event";
    // Waits for the submitted frame, so that it has ended before the test's objects go away.
    gl.glFinish();
    EXPECT_EQ(Error(c), kNoError);
}

// An EGL fence follows the GL work before it: making one flushes that
// work, and a wait on the fence returns once the frame has run.
TEST_F(GlesFramebufferAttachApi, AnEglFenceMadeAfterAClearFollowsItsFrame)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    // The EGL extension functions are used by this test alone, so they are looked up here and not
    // in the Gl table.
    auto create = Symbol<PFNEGLCREATESYNCKHRPROC>("eglCreateSyncKHR");
    auto wait = Symbol<PFNEGLCLIENTWAITSYNCKHRPROC>("eglClientWaitSyncKHR");
    auto destroy = Symbol<PFNEGLDESTROYSYNCKHRPROC>("eglDestroySyncKHR");
    ASSERT_TRUE(create && wait && destroy);
    // Gives the window-system framebuffer's frame some work; without it there might be nothing for
    // the fence to flush.
    gl.glClear(GL_COLOR_BUFFER_BIT);
    const uint32_t serial = c->framebuffers.flush_serial;
    EGLSyncKHR fence = create(dpy, EGL_SYNC_FENCE_KHR, nullptr);
    ASSERT_NE(fence, EGL_NO_SYNC_KHR);
    // Exactly one flush is expected. It comes from making the fence, as the test calls neither
    // glFlush nor glFinish.
    EXPECT_EQ(c->framebuffers.flush_serial, serial + 1) << "the frame was flushed";
    // The flags are 0 because the work has already been flushed, so the wait does not have to do
    // it. With EGL_FOREVER_KHR there is no time limit, and a timeout cannot be the answer.
    EXPECT_EQ(wait(dpy, fence, 0, EGL_FOREVER_KHR), EGL_CONDITION_SATISFIED_KHR);
    EXPECT_EQ(destroy(dpy, fence), EGL_TRUE);
    EXPECT_EQ(Error(c), kNoError);
}

}  // namespace gles_framebuffer_attach_api_test
