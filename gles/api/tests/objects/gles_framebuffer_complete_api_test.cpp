// Framebuffer objects as an application uses them, through the GL entry
// points of libzentgl.so on the emulated device: the completeness statuses
// and their precedence, what a complete framebuffer binds in its frame
// manager, the draw and read buffers, the default parameters and sample
// positions, and the glClearBuffer commands down to a completed frame.
// The messages behind the errors are read from the context's error record.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/objects/framebuffer/gles_renderbuffer.h"
#include "gles/egl/egl_context.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "platform/kmd/kmd_model.h"

namespace gles_framebuffer_complete_api_test {

using GlesApiTests::Symbol;

// Declares a member with the entry point's own name and fills it by looking that name up as a
// string. The type comes from the header prototype, so a signature mismatch fails to compile. The
// leading :: is needed because the member hides the global function of the same name inside the
// struct.
#define FC_GL_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)

// The lookups are default member initialisers, so they run whenever a Gl is constructed, which
// happens once for each fixture object. A new entry point needs one line here and a prototype in
// one of the GL headers above.
struct Gl {
    FC_GL_FN(glBindRenderbuffer);
    FC_GL_FN(glDeleteRenderbuffers);
    FC_GL_FN(glRenderbufferStorage);
    FC_GL_FN(glRenderbufferStorageMultisample);
    FC_GL_FN(glBindFramebuffer);
    FC_GL_FN(glDeleteFramebuffers);
    FC_GL_FN(glFramebufferRenderbuffer);
    FC_GL_FN(glCheckFramebufferStatus);
    FC_GL_FN(glDrawBuffers);
    FC_GL_FN(glReadBuffer);
    FC_GL_FN(glFramebufferParameteri);
    FC_GL_FN(glGetFramebufferParameteriv);
    FC_GL_FN(glGetMultisamplefv);
    FC_GL_FN(glClearBufferfv);
    FC_GL_FN(glClearBufferiv);
    FC_GL_FN(glClearBufferuiv);
    FC_GL_FN(glClearBufferfi);
    FC_GL_FN(glInvalidateFramebuffer);
    FC_GL_FN(glBlitFramebuffer);
    FC_GL_FN(glScissor);
    FC_GL_FN(glEnable);
    FC_GL_FN(glDisable);
    FC_GL_FN(glFinish);
    FC_GL_FN(glGetError);
    FC_GL_FN(glBindTexture);
    FC_GL_FN(glTexImage2D);
    FC_GL_FN(glTexParameteri);
    FC_GL_FN(glFramebufferTexture2DMultisampleEXT);
    // OpenGL ES 1.1 forms.
    FC_GL_FN(glBindFramebufferOES);
    FC_GL_FN(glBindRenderbufferOES);
    FC_GL_FN(glRenderbufferStorageOES);
    FC_GL_FN(glFramebufferRenderbufferOES);
    FC_GL_FN(glCheckFramebufferStatusOES);
    FC_GL_FN(glClearColorx);
    FC_GL_FN(glClearDepthx);
    FC_GL_FN(glGetFloatv);
};
#undef FC_GL_FN

using Pair = std::pair<GLenum, gles_message_id>;
// A passing call must show both halves: no GL error code and no message left in the context's
// record. Comparing pairs also catches a right code raised for the wrong reason.
const Pair kNoError{GL_NO_ERROR, GLES_MESSAGE_NO_ERROR};

// Public access matters to the language here: the table lambdas reach these members through a
// reference to this class rather than to the class TEST_F derives from it, and protected members
// could not be used that way.
class GlesFramebufferCompleteApi : public GlesApiTests::GlesApiContext {
public:  // the table rows build through the fixture
    // Makes a context current through the base fixture and returns the driver's own object for it.
    // The newest context is the last one in the list. An empty list gives null, so callers assert
    // on the result before they use it.
    gles_context* MakeEs32()
    {
        MakeCurrentEs32();
        return contexts.empty() ? nullptr : Internal(contexts.back());
    }
    // The same for an OpenGL ES 1.1 context, where the OES-suffixed and fixed-point entry points
    // are exercised.
    gles_context* MakeEs1()
    {
        MakeCurrent(1);
        return contexts.empty() ? nullptr : Internal(contexts.back());
    }
    // An EGLContext is an opaque pointer; the cast holds because the driver hands out its
    // egl_context as the handle. This is how tests read state that GL has no query for.
    static gles_context* Internal(EGLContext context) { return static_cast<egl_context*>(context)->gles_context; }
    // Takes the current error and empties it, so the next comparison starts from a clean state.
    // Calling it twice in a row therefore reports the error the first time only.
    Pair Error(gles_context* context)
    {
        // The message has to be read before glGetError, which resets the recorded error; in the
        // other order the message could no longer be matched to its code.
        const gles_message_id message = context->error_message;
        return {gl.glGetError(), message};
    }
    // Renderbuffer `name` with storage; samples 0 for a single-sample one.
    void Storage(GLuint name, GLenum format, GLsizei width, GLsizei height, GLsizei samples = 0)
    {
        // Binding a name that is not yet in use creates the renderbuffer, so tests pick small
        // numbers without generating names. The renderbuffer stays bound afterwards.
        gl.glBindRenderbuffer(GL_RENDERBUFFER, name);
        // Zero selects the plain storage command instead of a multisample request for zero
        // samples, so both entry points get used by the tables.
        if (samples == 0) {
            gl.glRenderbufferStorage(GL_RENDERBUFFER, format, width, height);
        } else {
            gl.glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, format, width, height);
        }
    }
    // Acts on the draw framebuffer, which is what GL_FRAMEBUFFER means for attachment commands.
    // Name 0 detaches whatever is at the point.
    void Attach(GLenum attachment, GLuint name)
    {
        gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, attachment, GL_RENDERBUFFER, name);
    }
    // The framebuffer at the draw point at this moment. The result must be fetched again after a
    // bind that changes the draw point.
    static gles_framebuffer* Draw(gles_context* c) { return c->framebuffers.draw_framebuffer; }
    // The instance bound as a frame-manager target, none when unbound.
    static void* Target(gles_framebuffer* fb, uint32_t kind, uint32_t index)
    {
        // The index counts for colour only. A kind that is neither colour nor depth reads the
        // stencil entry, so callers pass 0 as the index for depth and stencil.
        const cframe_attachment_set& set = fb->frame_manager->attachments;
        const cframe_attachment_entry& entry =
            kind == GLES_POINT_COLOUR ? set.colour[index] : (kind == GLES_POINT_DEPTH ? set.depth : set.stencil);
        // The view count decides whether the entry is bound; the instance pointer is looked at
        // only when the count is not zero.
        return entry.view_count != 0 ? entry.view.instance : nullptr;
    }
    Gl gl;
};

// Each row builds framebuffer object 1 in a fresh ES 3.2 context and asks
// twice: a status is the same on every query.
TEST_F(GlesFramebufferCompleteApi, StatusesAndTheirPrecedence)
{
    // The build step receives the context as well as the fixture, because one row has to alter an
    // image behind the API's back. The other rows ignore that argument.
    struct Row {
        const char* what;
        std::function<void(GlesFramebufferCompleteApi&, gles_context*)> build;
        GLenum status;
    };
    using T = GlesFramebufferCompleteApi;
    // Each failing row breaks one rule, except the one that mixes depth and stencil images: it
    // breaks two, and so shows which check comes first.
    const Row rows[] = {
        {"no attachments, default width 0", [](T&, gles_context*) {}, GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT},
        {"no attachments, default size set",
         [](T& t, gles_context*) {
             // With nothing attached the size comes from the default parameters, so width and
             // height must both be non-zero. The row before this one leaves them at 0 and is told
             // that an attachment is missing.
             t.gl.glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, 16);
             t.gl.glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_HEIGHT, 8);
         },
         GL_FRAMEBUFFER_COMPLETE},
        {"one colour renderbuffer",
         [](T& t, gles_context*) {
             t.Storage(1, GL_RGBA8, 8, 4);
             t.Attach(GL_COLOR_ATTACHMENT0, 1);
         },
         GL_FRAMEBUFFER_COMPLETE},
        {"depth and stencil from different renderbuffers; the colour point is not looked at",
         [](T& t, gles_context*) {
             // Colour 0 holds a depth format, which by itself gives INCOMPLETE_ATTACHMENT, as a
             // later row shows. Here the answer is UNSUPPORTED, so the comparison of the depth and
             // stencil images must run before the colour points are examined.
             t.Storage(1, GL_DEPTH_COMPONENT16, 8, 4);
             t.Storage(2, GL_STENCIL_INDEX8, 8, 4);
             t.Storage(3, GL_DEPTH_COMPONENT16, 8, 4);
             t.Attach(GL_DEPTH_ATTACHMENT, 1);
             t.Attach(GL_STENCIL_ATTACHMENT, 2);
             t.Attach(GL_COLOR_ATTACHMENT0, 3);
         },
         GL_FRAMEBUFFER_UNSUPPORTED},
        {"one packed depth-stencil renderbuffer at both points",
         [](T& t, gles_context*) {
             // The combined attachment point sets depth and stencil to the same renderbuffer,
             // which satisfies the rule that the row above breaks.
             t.Storage(1, GL_DEPTH24_STENCIL8, 8, 4);
             t.Attach(GL_DEPTH_STENCIL_ATTACHMENT, 1);
         },
         GL_FRAMEBUFFER_COMPLETE},
        {"a colour point holding a depth format",
         [](T& t, gles_context*) {
             t.Storage(1, GL_DEPTH_COMPONENT16, 8, 4);
             t.Attach(GL_COLOR_ATTACHMENT0, 1);
         },
         GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT},
        {"a depth point holding a colour format",
         [](T& t, gles_context*) {
             t.Storage(1, GL_RGBA8, 8, 4);
             t.Attach(GL_DEPTH_ATTACHMENT, 1);
         },
         GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT},
        {"a renderbuffer without storage",
         [](T& t, gles_context*) {
             // The bind creates the object, so attaching it raises no error. It still has no
             // storage, and that shows up in the status alone.
             t.gl.glBindRenderbuffer(GL_RENDERBUFFER, 1);
             t.Attach(GL_COLOR_ATTACHMENT0, 1);
         },
         GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT},
        {"attachments of different sizes",
         [](T& t, gles_context*) {
             // ES 3.2 accepts unequal sizes, and the gap at colour points 1 and 2 does no harm
             // either. The ES 1.1 test below expects the opposite for sizes.
             t.Storage(1, GL_RGBA8, 8, 16);
             t.Storage(2, GL_RGBA8, 32, 4);
             t.Attach(GL_COLOR_ATTACHMENT0, 1);
             t.Attach(GL_COLOR_ATTACHMENT3, 2);
         },
         GL_FRAMEBUFFER_COMPLETE},
        {"a 4-sample renderbuffer beside a single-sample one",
         [](T& t, gles_context*) {
             // Sample counts of 4 and 0 cannot be mixed, although format and size agree.
             t.Storage(1, GL_RGBA8, 8, 4, 4);
             t.Storage(2, GL_RGBA8, 8, 4);
             t.Attach(GL_COLOR_ATTACHMENT0, 1);
             t.Attach(GL_COLOR_ATTACHMENT1, 2);
         },
         GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE},
        {"two 4-sample renderbuffers",
         [](T& t, gles_context*) {
             // Equal sample counts pass across colour and depth; the formats play no part in the
             // comparison.
             t.Storage(1, GL_RGBA8, 8, 4, 4);
             t.Storage(2, GL_DEPTH_COMPONENT16, 8, 4, 4);
             t.Attach(GL_COLOR_ATTACHMENT0, 1);
             t.Attach(GL_DEPTH_ATTACHMENT, 2);
         },
         GL_FRAMEBUFFER_COMPLETE},
        {"an attachment 8193 texels wide",
         [](T& t, gles_context* c) {
             // The width starts at the largest value the storage command accepts, so the
             // attachment is valid until the image is widened. The height stays at 4, which leaves
             // the width as the one possible cause of the failure.
             t.Storage(1, GL_RGBA8, 8192, 4);
             t.Attach(GL_COLOR_ATTACHMENT0, 1);
             // The storage commands stop at 8192: the image is widened in
             // place, as an image of another origin could be.
             static_cast<gles_context_renderbuffer*>(Draw(c)->color[0].object)->image.size[0] = 8193;
         },
         GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A context per row keeps the rows independent: names 1 to 3 are reused, and attachments
        // left from an earlier row would change the status.
        gles_context* c = MakeEs32();
        ASSERT_NE(c, nullptr);
        // Binds both the draw and the read point. That is why the second query below can go
        // through GL_READ_FRAMEBUFFER and still ask about the same object.
        gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
        row.build(*this, c);
        // The build must raise no GL error, since an incomplete framebuffer is a status and not an
        // error. Without this check a refused attach could pass for the expected incompleteness.
        ASSERT_EQ(Error(c), kNoError);
        EXPECT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), row.status);
        EXPECT_EQ(gl.glCheckFramebufferStatus(GL_READ_FRAMEBUFFER), row.status) << "asked again";
        // A pass clears the dirty flag, so its result can be kept. A failure leaves the flag at 1,
        // and the next query has to work the status out again instead of relying on a remembered
        // one.
        EXPECT_EQ(Draw(c)->dirty, row.status == GL_FRAMEBUFFER_COMPLETE ? 0 : 1)
            << "judged afresh until it passes";
        EXPECT_EQ(Error(c), kNoError);
    }
}

// A framebuffer that passed binds its attachments in the frame manager
// and lays it out; the render area is the smallest attachment.
TEST_F(GlesFramebufferCompleteApi, ACompleteFramebufferBindsItsTargets)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    // Three different sizes, 8x16, 32x4 and 16x16, so that no single attachment supplies both the
    // smallest width and the smallest height.
    Storage(1, GL_RGBA8, 8, 16);
    Storage(2, GL_RGBA8, 32, 4);
    Storage(3, GL_DEPTH24_STENCIL8, 16, 16);
    Attach(GL_COLOR_ATTACHMENT0, 1);
    Attach(GL_COLOR_ATTACHMENT2, 2);
    // Attached to the depth point alone, although the format carries stencil too; the stencil
    // target checked below is therefore the driver's doing and not the test's.
    Attach(GL_DEPTH_ATTACHMENT, 3);
    gles_framebuffer* fb = Draw(c);
    EXPECT_EQ(Target(fb, GLES_POINT_COLOUR, 0), nullptr) << "attaching binds nothing";
    ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    EXPECT_EQ(fb->dirty, 0);
    // The minimum is taken per axis: width min(8, 32, 16) = 8 and height min(16, 4, 16) = 4. The
    // render area 8x4 is thus the size of none of the attachments. The maxima that follow work the
    // same way and give 32 and 16.
    EXPECT_EQ(fb->width, 8);
    EXPECT_EQ(fb->height, 4);
    EXPECT_EQ(fb->max_width, 32);
    EXPECT_EQ(fb->max_height, 16);
    EXPECT_EQ(fb->layers, 1);
    // Single-sample storage counts as 0 samples here, not 1.
    EXPECT_EQ(fb->samples, 0);
    EXPECT_EQ(fb->view_count, 0u);
    // Each bound target must be the very instance of the attached image, compared by pointer, and
    // each used colour point records its own status.
    for (const uint32_t index : {0u, 2u}) {
        auto* object = static_cast<gles_context_renderbuffer*>(fb->color[index].object);
        EXPECT_EQ(Target(fb, GLES_POINT_COLOUR, index), object->image.primary->instance) << index;
        EXPECT_EQ(fb->color[index].status, static_cast<int32_t>(GL_FRAMEBUFFER_COMPLETE));
    }
    // The unused colour point between two used ones stays unbound; targets keep their attachment
    // index and are not packed together.
    EXPECT_EQ(Target(fb, GLES_POINT_COLOUR, 1), nullptr);
    // A packed depth-stencil image attached only as depth is the stencil
    // target too.
    auto* depth = static_cast<gles_context_renderbuffer*>(fb->depth.object);
    EXPECT_EQ(Target(fb, GLES_POINT_DEPTH, 0), depth->image.primary->instance);
    EXPECT_EQ(Target(fb, GLES_POINT_STENCIL, 0), depth->image.primary->instance);

    // A depth-only format is not mirrored.
    Storage(4, GL_DEPTH_COMPONENT16, 16, 16);
    // Replacing the packed image has to undo the mirrored stencil target as well. If only the
    // depth target were updated, the stencil entry would go on pointing at the old image.
    Attach(GL_DEPTH_ATTACHMENT, 4);
    ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    EXPECT_NE(Target(fb, GLES_POINT_DEPTH, 0), nullptr);
    EXPECT_EQ(Target(fb, GLES_POINT_STENCIL, 0), nullptr);
    EXPECT_EQ(Error(c), kNoError);
}

// What a passed test hands the frame manager, by value: per colour
// attachment option 0 single-sampled, 1 implicitly resolved, 3 true
// multisample; sample mode 1 for two samples and 2 for four; resolve kind
// 0, 1 (some attachment resolves implicitly) or 3; options (1, 1); and the
// bind flag 2 of an implicitly resolved target.
TEST_F(GlesFramebufferCompleteApi, APassedTestProgramsTheFrameManager)
{
    using T = GlesFramebufferCompleteApi;
    // The build step takes just the fixture here, because these rows need nothing beyond GL calls.
    // The remaining members are the values expected in the frame manager after the status query.
    struct Row {
        const char* what;
        std::function<void(T&)> build;
        uint8_t option;  // of colour 0
        uint32_t mode, resolve;
        uint8_t bind_flag;  // of colour 0
    };
    const Row rows[] = {
        {"single-sampled",
         [](T& t) {
             t.Storage(1, GL_RGBA8, 8, 4);
             t.Attach(GL_COLOR_ATTACHMENT0, 1);
         },
         0, 0, 0, 0},
        {"two samples",
         [](T& t) {
             // Real two-sample storage: option 3 for the attachment, sample mode 1 and resolve
             // kind 3.
             t.Storage(1, GL_RGBA8, 8, 4, 2);
             t.Attach(GL_COLOR_ATTACHMENT0, 1);
         },
         3, 1, 3, 0},
        {"four samples, colour and depth",
         [](T& t) {
             // Depth has the same four samples as colour, which completeness requires. The mode
             // rises to 2, while the attachment option and the resolve kind stay as for two
             // samples.
             t.Storage(1, GL_RGBA8, 8, 4, 4);
             t.Storage(2, GL_DEPTH_COMPONENT16, 8, 4, 4);
             t.Attach(GL_COLOR_ATTACHMENT0, 1);
             t.Attach(GL_DEPTH_ATTACHMENT, 2);
         },
         3, 2, 3, 0},
        {"a texture rendered with four samples and resolved",
         [](T& t) {
             // The null pixel pointer allocates the level without uploading data. The texture
             // itself remains single-sampled; the four samples are requested at the attach.
             t.gl.glBindTexture(GL_TEXTURE_2D, 1);
             t.gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
             // Only level 0 exists and the default minification filter expects mipmaps, so a
             // filter without them is set to make the texture complete.
             t.gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
             // The last two arguments are level 0 and four samples. Sample mode 2 matches real
             // four-sample storage, but option and resolve kind are 1, because the samples are
             // resolved into the texture implicitly.
             t.gl.glFramebufferTexture2DMultisampleEXT(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 1, 0, 4);
         },
         1, 2, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        gles_context* c = MakeEs32();
        ASSERT_NE(c, nullptr);
        gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
        row.build(*this);
        ASSERT_EQ(Error(c), kNoError);
        // The status query is what programs the frame manager, so it has to come before the values
        // below are read.
        ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        cframe_manager* m = Draw(c)->frame_manager;
        EXPECT_EQ(cframe_get_attachment_option(m, GLES_POINT_COLOUR, 0), row.option);
        EXPECT_EQ(cframe_manager_get_target_mode(m), row.mode);
        EXPECT_EQ(cframe_manager_get_target_flag(m), row.resolve);
        EXPECT_EQ(m->attachments.colour[0].bind_flag, row.bind_flag);
        EXPECT_EQ(m->surface_option, 1);
        EXPECT_EQ(m->full_dirty_check, 1);
    }
}

// OpenGL ES 1.1 asks every attachment for the size of the first.
TEST_F(GlesFramebufferCompleteApi, Es1AttachmentsOfDifferentSizesAreIncomplete)
{
    gles_context* c = MakeEs1();
    ASSERT_NE(c, nullptr);
    gl.glBindFramebufferOES(GL_FRAMEBUFFER_OES, 1);
    struct Size {
        GLsizei width, height;
        GLenum status;
    };
    // The colour image is 8x4 in both rounds. The first depth image matches it, the second is 16x4
    // and differs in width alone.
    const Size sizes[] = {{8, 4, GL_FRAMEBUFFER_COMPLETE_OES}, {16, 4, GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS_OES}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(size.width);
        // Both rounds use the same objects. The second gives them new storage and attaches them
        // again after the framebuffer has already passed, so the earlier COMPLETE must not be
        // carried over.
        gl.glBindRenderbufferOES(GL_RENDERBUFFER_OES, 1);
        gl.glRenderbufferStorageOES(GL_RENDERBUFFER_OES, GL_RGB565_OES, 8, 4);
        gl.glBindRenderbufferOES(GL_RENDERBUFFER_OES, 2);
        gl.glRenderbufferStorageOES(GL_RENDERBUFFER_OES, GL_DEPTH_COMPONENT16_OES, size.width, size.height);
        gl.glFramebufferRenderbufferOES(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES, GL_RENDERBUFFER_OES, 1);
        gl.glFramebufferRenderbufferOES(GL_FRAMEBUFFER_OES, GL_DEPTH_ATTACHMENT_OES, GL_RENDERBUFFER_OES, 2);
        EXPECT_EQ(gl.glCheckFramebufferStatusOES(GL_FRAMEBUFFER_OES), size.status);
        EXPECT_EQ(Error(c), kNoError);
    }
}

// Draw-buffer masks put colour i at bit 2 + i: 4 is colour 0 or GL_BACK, 8 is colour 1, and 0x3FC
// is all eight. A refused call must leave the mask as it was, which is why the failing rows expect
// the starting value 4.
TEST_F(GlesFramebufferCompleteApi, DrawBuffersAndReadBufferErrors)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    // The window-system framebuffer takes exactly one entry, so both two entries and none at all
    // end in this error.
    const Pair invalid_op_n{GL_INVALID_OPERATION, GLES_MESSAGE_DEFAULT_FRAMEBUFFER_N};
    struct Row {
        const char* what;
        GLuint framebuffer;
        std::vector<GLenum> bufs;
        // Kept apart from an empty list, because the data pointer of an empty vector need not be
        // null.
        bool null_bufs;
        // When the row passes null, -1 is handed on as it stands; that is how the negative count
        // is tested.
        GLsizei n;  // -1: the size of bufs
        Pair error;
        uint32_t mask;  // the draw-buffer mask afterwards
    };
    // Several rows fix the order of the checks. On the default framebuffer a count of 0 with a
    // null list reports the count, not the null. On an object, attachment 8 is a known enum beyond
    // the eight supported and gives INVALID_OPERATION, while attachment 16 is refused as an enum.
    const Row rows[] = {
        {"default: GL_BACK", 0, {GL_BACK}, false, -1, kNoError, 4},
        {"default: GL_NONE", 0, {GL_NONE}, false, -1, kNoError, 0},
        {"default: two entries", 0, {GL_BACK, GL_NONE}, false, -1, invalid_op_n, 4},
        {"default: none at all", 0, {}, true, 0, invalid_op_n, 4},
        {"default: null", 0, {}, true, 1, {GL_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL}, 4},
        {"default: numbered attachment",
         0,
         {GL_COLOR_ATTACHMENT0},
         false,
         -1,
         {GL_INVALID_OPERATION, GLES_MESSAGE_DEFAULT_FRAMEBUFFER_COLOR_ATTACHMENTS},
         4},
        {"default: other enum", 0, {GL_FRONT}, false, -1, {GL_INVALID_OPERATION, GLES_MESSAGE_MODE_NOT_ACCEPTED}, 4},
        {"object: 0 and none", 1, {GL_COLOR_ATTACHMENT0, GL_NONE}, false, -1, kNoError, 4},
        {"object: none and 1", 1, {GL_NONE, GL_COLOR_ATTACHMENT1}, false, -1, kNoError, 8},
        {"object: out of order",
         1,
         {GL_COLOR_ATTACHMENT1},
         false,
         -1,
         {GL_INVALID_OPERATION, GLES_MESSAGE_COLOR_ATTACHMENTS_ORDER},
         4},
        {"object: attachment 8",
         1,
         {GL_COLOR_ATTACHMENT8},
         false,
         -1,
         {GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_ATTACHMENT},
         4},
        {"object: attachment 16",
         1,
         {GL_COLOR_ATTACHMENT0 + 16},
         false,
         -1,
         {GL_INVALID_ENUM, GLES_MESSAGE_MODE_NOT_ACCEPTED},
         4},
        {"object: GL_BACK", 1, {GL_BACK}, false, -1, {GL_INVALID_OPERATION, GLES_MESSAGE_NO_BACK_BUFFER}, 4},
        {"object: n negative", 1, {}, true, -1, {GL_INVALID_VALUE, GLES_MESSAGE_N_NEGATIVE}, 4},
        {"object: n 9", 1, {}, true, 9, {GL_INVALID_VALUE, GLES_MESSAGE_N_EXCEEDS_DRAW_BUFFERS}, 4},
        {"object: null with n 1", 1, {}, true, 1, {GL_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL}, 4},
        {"object: n 0 disables every draw buffer", 1, {}, true, 0, kNoError, 0},
        {"object: all eight",
         1,
         {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2, GL_COLOR_ATTACHMENT3,
          GL_COLOR_ATTACHMENT4, GL_COLOR_ATTACHMENT5, GL_COLOR_ATTACHMENT6, GL_COLOR_ATTACHMENT7},
         false,
         -1,
         kNoError,
         0x3FC},
    };
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        gl.glBindFramebuffer(GL_FRAMEBUFFER, row.framebuffer);
        // Fetched after the bind, since the rows switch between the window-system framebuffer and
        // object 1.
        gles_framebuffer* fb = Draw(c);
        // Every row starts from colour 0 (GL_BACK) alone.
        const GLenum first = row.framebuffer == 0 ? GL_BACK : GL_COLOR_ATTACHMENT0;
        gl.glDrawBuffers(1, &first);
        ASSERT_EQ(Error(c), kNoError);
        // The list's size replaces -1 only for rows that have a list. The row for a negative count
        // has none, so -1 reaches the driver.
        const GLsizei n = row.n == -1 && !row.null_bufs ? static_cast<GLsizei>(row.bufs.size()) : row.n;
        gl.glDrawBuffers(n, row.null_bufs ? nullptr : row.bufs.data());
        EXPECT_EQ(Error(c), row.error);
        EXPECT_EQ(fb->draw_buffer_mask, row.mask);
        // The expected companions of the mask are rebuilt from it: four channel bits and one
        // enable bit per colour. For mask 8, i = 1 matches 4 << 1, giving write mask 0xF0 and bits
        // 2. For 0x3FC the results are 0xFFFFFFFF and 0xFF.
        uint64_t write_mask = 0;
        uint32_t bits = 0;
        for (uint32_t i = 0; i < 8; ++i) {
            if ((row.mask & (4u << i)) != 0) {
                write_mask |= 0xFull << (4 * i);
                bits |= 1u << i;
            }
        }
        // These fields are derived from the draw-buffer mask and must change with it. Checking
        // them in the failing rows too shows that a refused call updates none of them halfway.
        EXPECT_EQ(fb->color_write_mask, write_mask);
        EXPECT_EQ(fb->draw_buffer_bits, bits);
        EXPECT_EQ(c->draw_state.active_draw_buffers, bits) << "the draw state's copy";
    }

    // An unchanged list is accepted while pixel local storage is enabled; a
    // changed one is not.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    // This is already the list in force after the call below, which makes the repeat under pixel
    // local storage a call without a change.
    const GLenum zero = GL_COLOR_ATTACHMENT0;
    gl.glDrawBuffers(1, &zero);
    // The enable bit is set directly in the state, so the test needs no set-up for pixel local
    // storage itself. It has to be cleared again before the read-buffer rows.
    c->state.enable_bits |= GLES_BIT_PIXEL_LOCAL_STORAGE;
    gl.glDrawBuffers(1, &zero);
    EXPECT_EQ(Error(c), kNoError);
    // A count of 0 would turn the mask from 4 to 0, so it counts as a change and is refused; the
    // mask checked below is still 4.
    gl.glDrawBuffers(0, nullptr);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_PLS_MODIFY_DRAW_BUFFERS));
    EXPECT_EQ(Draw(c)->draw_buffer_mask, 4u);
    c->state.enable_bits &= ~GLES_BIT_PIXEL_LOCAL_STORAGE;

    struct ReadRow {
        GLuint framebuffer;
        GLenum src;
        Pair error;
        uint32_t bit;
    };
    // The bits are laid out as for draw buffers, so attachment 3 gives 4u << 3 = 32. GL_FRONT on
    // the window-system framebuffer is an INVALID_ENUM here, but an INVALID_OPERATION for
    // glDrawBuffers above. GL_COLOR_ATTACHMENT0 + 32 has the value of GL_DEPTH_ATTACHMENT and is
    // no colour attachment.
    const ReadRow reads[] = {
        {1, GL_COLOR_ATTACHMENT3, kNoError, 4u << 3},
        {1, GL_NONE, kNoError, 0},
        {1, GL_BACK, {GL_INVALID_OPERATION, GLES_MESSAGE_NO_BACK_BUFFER}, 4},
        {1, GL_COLOR_ATTACHMENT8, {GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_ATTACHMENT}, 4},
        {1, GL_COLOR_ATTACHMENT0 + 32, {GL_INVALID_ENUM, GLES_MESSAGE_MODE_NOT_ACCEPTED}, 4},
        {0, GL_BACK, kNoError, 4},
        {0, GL_NONE, kNoError, 0},
        {0, GL_COLOR_ATTACHMENT0,
         {GL_INVALID_OPERATION, GLES_MESSAGE_DEFAULT_FRAMEBUFFER_COLOR_ATTACHMENTS}, 4},
        {0, GL_FRONT, {GL_INVALID_ENUM, GLES_MESSAGE_MODE_NOT_ACCEPTED}, 4},
    };
    for (const ReadRow& row : reads) {
        SCOPED_TRACE(testing::Message() << row.framebuffer << " " << std::hex << row.src);
        // Moves the read point alone, so the framebuffer has to be taken from the read side below
        // and not through Draw.
        gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, row.framebuffer);
        // Gives each row the starting bit 4, which is also what the failing rows expect to find
        // afterwards.
        gl.glReadBuffer(row.framebuffer == 0 ? GL_BACK : GL_COLOR_ATTACHMENT0);
        ASSERT_EQ(Error(c), kNoError);
        gles_framebuffer* fb = c->framebuffers.read_framebuffer;
        // The call above has already cleared the flag, so it is set by hand. An accepted call must
        // clear it again and a refused one must leave it at 1.
        fb->read_buffer_default = 1;
        gl.glReadBuffer(row.src);
        EXPECT_EQ(Error(c), row.error);
        EXPECT_EQ(fb->read_buffer, row.bit);
        EXPECT_EQ(fb->read_buffer_default, row.error == kNoError ? 0 : 1);
    }
}

// Switching the draw point flushes an outgoing framebuffer object; the
// window-system frame is left to the swap.
TEST_F(GlesFramebufferCompleteApi, BindingAnotherFramebufferFlushesTheOutgoingObject)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    const GLfloat red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    // Gives both objects a colour image of their own. The loop ends with object 2 bound, hence the
    // bind of object 1 that follows.
    for (const GLuint name : {1u, 2u}) {
        gl.glBindFramebuffer(GL_FRAMEBUFFER, name);
        Storage(name, GL_RGBA8, 8, 4);
        Attach(GL_COLOR_ATTACHMENT0, name);
    }
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    gles_framebuffer* first = Draw(c);
    // The old contents are not wanted (loading them is another pass's
    // work), and a draw's work is marked as a draw would.
    const GLenum colour = GL_COLOR_ATTACHMENT0;
    gl.glInvalidateFramebuffer(GL_FRAMEBUFFER, 1, &colour);
    ASSERT_EQ(Error(c), kNoError);
    // Stands in for a draw call. The assertion after it makes sure there is pending work to flush,
    // without which the later check for no pending work would prove nothing.
    first->frame_manager->has_work = 1;
    ASSERT_NE(cframe_manager_has_pending_work(first->frame_manager), 0);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    EXPECT_NE(cframe_manager_has_pending_work(first->frame_manager), 0) << "rebinding the bound one does nothing";
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 2);
    EXPECT_EQ(cframe_manager_has_pending_work(first->frame_manager), 0) << "flushed on the way out";

    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Kept in a variable because the framebuffer is inspected after the draw point has moved on to
    // object 2.
    gles_framebuffer* window = Draw(c);
    // The clear gives the window-system frame pending work, which must survive the bind that
    // follows.
    gl.glClearBufferfv(GL_COLOR, 0, red);
    ASSERT_EQ(Error(c), kNoError);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 2);
    EXPECT_NE(cframe_manager_has_pending_work(window->frame_manager), 0) << "the swap flushes it";
    gl.glFinish();
    EXPECT_EQ(Error(c), kNoError);
}

TEST_F(GlesFramebufferCompleteApi, DefaultParameters)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    const Pair invalid_dimensions{GL_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS};
    struct Row {
        GLenum pname;
        GLint param;
        Pair error;
        // A refused value leaves the stored one alone, so the failing rows expect the last
        // accepted value. In the final row the query refuses the name as well and the variable
        // keeps its initial -1.
        GLint read;  // the value read back afterwards
    };
    // The rows run in order on one framebuffer and build on each other: width 8193 and width -1
    // both read back the 8192 set first. The upper limits shown are 8192 for width and height, 256
    // for layers and 4 for samples.
    const Row rows[] = {
        {GL_FRAMEBUFFER_DEFAULT_WIDTH, 8192, kNoError, 8192},
        {GL_FRAMEBUFFER_DEFAULT_WIDTH, 8193, invalid_dimensions, 8192},
        {GL_FRAMEBUFFER_DEFAULT_WIDTH, -1, {GL_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE}, 8192},
        {GL_FRAMEBUFFER_DEFAULT_HEIGHT, 8193, invalid_dimensions, 0},
        {GL_FRAMEBUFFER_DEFAULT_HEIGHT, -1, {GL_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NEGATIVE}, 0},
        {GL_FRAMEBUFFER_DEFAULT_HEIGHT, 16, kNoError, 16},
        {GL_FRAMEBUFFER_DEFAULT_LAYERS, 256, kNoError, 256},
        {GL_FRAMEBUFFER_DEFAULT_LAYERS, 257, {GL_INVALID_VALUE, GLES_MESSAGE_INVALID_LAYERS}, 256},
        {GL_FRAMEBUFFER_DEFAULT_LAYERS, -1, {GL_INVALID_VALUE, GLES_MESSAGE_LAYERS_NEGATIVE}, 256},
        {GL_FRAMEBUFFER_DEFAULT_LAYERS, 0, kNoError, 0},
        {GL_FRAMEBUFFER_DEFAULT_SAMPLES, 3, kNoError, 3},
        {GL_FRAMEBUFFER_DEFAULT_SAMPLES, 5, {GL_INVALID_VALUE, GLES_MESSAGE_INVALID_SAMPLES}, 3},
        {GL_FRAMEBUFFER_DEFAULT_FIXED_SAMPLE_LOCATIONS, 2, {GL_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED}, 0},
        {GL_FRAMEBUFFER_DEFAULT_FIXED_SAMPLE_LOCATIONS, 1, kNoError, 1},
        {GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, 1, {GL_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED}, -1},
    };
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.pname << std::dec << " " << row.param);
        gl.glFramebufferParameteri(GL_FRAMEBUFFER, row.pname, row.param);
        // Taken before the read-back, so that the error belongs to the setter and not to the
        // query.
        EXPECT_EQ(Error(c), row.error);
        GLint read = -1;
        gl.glGetFramebufferParameteriv(GL_DRAW_FRAMEBUFFER, row.pname, &read);
        EXPECT_EQ(read, row.read);
    }
    // The requested 3 is what the query returned, while the count used for rendering is rounded up
    // to a supported one. The two are therefore stored separately.
    EXPECT_EQ(Draw(c)->defaults.samples, 4) << "three samples render as four";
    // Discards the error that the last row's read-back left behind; otherwise it would be reported
    // in place of the one tested next.
    gl.glGetError();

    // The queries' own errors, in order: the window-system framebuffer,
    // then a null output before the name.
    gl.glGetFramebufferParameteriv(GL_FRAMEBUFFER, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, nullptr);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL));
    // The window-system framebuffer has no default parameters, so the query and the setter both
    // refuse it, and the query leaves its output untouched.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    GLint value = -1;
    gl.glGetFramebufferParameteriv(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, &value);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER_OBJECT));
    gl.glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, 4);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER_OBJECT));
    EXPECT_EQ(value, -1);
    // The window-system framebuffer is still bound, so this call has two things wrong. The target
    // is the one reported, which puts its check first.
    gl.glFramebufferParameteri(GL_RENDERBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, 4);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED));
}

// A size change of a judged attachment-less framebuffer flushes its frame
// and has it judged again; the fixed-sample-locations flag does neither.
TEST_F(GlesFramebufferCompleteApi, ADefaultSizeChangeLaysTheFrameOutAgain)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    // Without attachments, these parameters are the one source of the frame's size and layer
    // count, as the checks after the status query show.
    gl.glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, 16);
    gl.glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_HEIGHT, 8);
    gl.glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_LAYERS, 3);
    ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    gles_framebuffer* fb = Draw(c);
    EXPECT_EQ(cframe_manager_get_width(fb->frame_manager), 16u);
    EXPECT_EQ(cframe_manager_get_height(fb->frame_manager), 8u);
    EXPECT_EQ(fb->layers, 3);
    // The flag has no part in the layout, so the framebuffer stays judged and dirty remains 0.
    gl.glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_FIXED_SAMPLE_LOCATIONS, 1);
    EXPECT_EQ(fb->dirty, 0);
    // The driver does not compare old and new: setting 16 over 16 marks the framebuffer for
    // another judgement.
    gl.glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, 16);
    EXPECT_EQ(fb->dirty, 1) << "even an unchanged value";
    // The new width reaches the frame manager through the next status query, so that query has to
    // come before the width is read.
    gl.glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, 32);
    ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    EXPECT_EQ(cframe_manager_get_width(fb->frame_manager), 32u);
    EXPECT_EQ(Error(c), kNoError);
}

TEST_F(GlesFramebufferCompleteApi, SamplePositions)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    GLfloat position[2] = {-1.0f, -1.0f};
    // Nothing is attached and the default size is 0, so the framebuffer is incomplete and has no
    // sample to ask for; even index 0 is out of range. The output keeps its -1.
    gl.glGetMultisamplefv(GL_SAMPLE_POSITION, 0, position);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX)) << "incomplete";
    EXPECT_EQ(position[0], -1.0f);

    Storage(1, GL_RGBA8, 8, 4, 4);
    Attach(GL_COLOR_ATTACHMENT0, 1);
    gles_framebuffer* fb = Draw(c);
    struct Row {
        GLuint index;
        uint8_t flip;
        uint32_t orientation;
        GLfloat x, y;
    };
    // The flip comes first, turning y into 1 - y; then orientation 1 maps (x, y) to (y, 1 - x), 2
    // to (1 - x, 1 - y) and 3 to (1 - y, x). The last row takes (0.375, 0.125) to (0.375, 0.875)
    // and then to (0.875, 0.625). Rotating first would give (0.125, 0.375) instead.
    const Row rows[] = {
        {0, 0, 0, 0.375f, 0.125f}, {0, 1, 0, 0.375f, 0.875f}, {1, 0, 0, 0.875f, 0.375f},
        {2, 0, 0, 0.125f, 0.625f}, {3, 0, 0, 0.625f, 0.875f}, {0, 0, 1, 0.125f, 0.625f},
        {0, 0, 2, 0.625f, 0.875f}, {0, 0, 3, 0.875f, 0.375f}, {0, 1, 1, 0.875f, 0.625f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.index << " flip " << int(row.flip) << " at " << row.orientation);
        // Written straight into the framebuffer, since both values are inputs to the position
        // query. They are put back to 0 after the loop.
        fb->y_flip = row.flip;
        fb->orientation = row.orientation;
        position[0] = position[1] = -1.0f;
        gl.glGetMultisamplefv(GL_SAMPLE_POSITION, row.index, position);
        EXPECT_EQ(Error(c), kNoError);
        // Exact comparison is fine: the positions are multiples of 1/8, which a float holds
        // without rounding.
        EXPECT_EQ(position[0], row.x);
        EXPECT_EQ(position[1], row.y);
    }
    fb->y_flip = 0;
    fb->orientation = 0;
    // Four samples have the indices 0 to 3, so 4 is the first one refused.
    gl.glGetMultisamplefv(GL_SAMPLE_POSITION, 4, position);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX));
    // GL_SAMPLES is a real enum, but not one this query takes.
    gl.glGetMultisamplefv(GL_SAMPLES, 0, position);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED));

    // Two samples from the default parameters of an attachment-less one.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 2);
    gl.glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, 4);
    gl.glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_HEIGHT, 4);
    gl.glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_SAMPLES, 2);
    // No status query comes first; the count of two is available from the default parameters as
    // soon as the position is asked for. Sample 1 of two lies at (0.25, 0.25).
    gl.glGetMultisamplefv(GL_SAMPLE_POSITION, 1, position);
    EXPECT_EQ(Error(c), kNoError);
    EXPECT_EQ(position[0], 0.25f);
    EXPECT_EQ(position[1], 0.25f);
}

// No framebuffer object is bound, so the calls go to the window-system framebuffer. Colour indices
// are checked against the limit of eight draw buffers and not against what is present, which is
// why index 7 is accepted here.
TEST_F(GlesFramebufferCompleteApi, ClearBufferErrors)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    // Four components, as a colour clear reads them; a depth or stencil clear needs just the
    // first.
    const GLfloat f[4] = {};
    const GLint i[4] = {};
    const GLuint u[4] = {};
    const Pair invalid_buffer{GL_INVALID_ENUM, GLES_MESSAGE_INVALID_BUFFER};
    const Pair invalid_drawbuffer{GL_INVALID_VALUE, GLES_MESSAGE_INVALID_DRAWBUFFER};
    const Pair null{GL_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL};
    struct Row {
        const char* what;
        std::function<void(Gl&)> call;
        Pair error;
    };
    // Rows with two faults fix the order. A null value with a wrong buffer reports the null, and a
    // wrong buffer with a wrong draw buffer reports the buffer. The float form takes colour and
    // depth, the signed form colour and stencil, the unsigned form colour alone.
    const Row rows[] = {
        {"fv colour 7", [&](Gl& g) { g.glClearBufferfv(GL_COLOR, 7, f); }, kNoError},
        {"fv colour 8", [&](Gl& g) { g.glClearBufferfv(GL_COLOR, 8, f); }, invalid_drawbuffer},
        {"fv colour -1", [&](Gl& g) { g.glClearBufferfv(GL_COLOR, -1, f); }, invalid_drawbuffer},
        {"fv depth 0", [&](Gl& g) { g.glClearBufferfv(GL_DEPTH, 0, f); }, kNoError},
        {"fv depth 1", [&](Gl& g) { g.glClearBufferfv(GL_DEPTH, 1, f); }, invalid_drawbuffer},
        {"fv stencil", [&](Gl& g) { g.glClearBufferfv(GL_STENCIL, 0, f); }, invalid_buffer},
        {"fv depth-stencil", [&](Gl& g) { g.glClearBufferfv(GL_DEPTH_STENCIL, 0, f); }, invalid_buffer},
        {"fv null before the buffer", [&](Gl& g) { g.glClearBufferfv(GL_STENCIL, 0, nullptr); }, null},
        {"iv stencil 0", [&](Gl& g) { g.glClearBufferiv(GL_STENCIL, 0, i); }, kNoError},
        {"iv stencil 1", [&](Gl& g) { g.glClearBufferiv(GL_STENCIL, 1, i); }, invalid_drawbuffer},
        {"iv depth", [&](Gl& g) { g.glClearBufferiv(GL_DEPTH, 0, i); }, invalid_buffer},
        {"iv colour 8", [&](Gl& g) { g.glClearBufferiv(GL_COLOR, 8, i); }, invalid_drawbuffer},
        {"uiv colour 0", [&](Gl& g) { g.glClearBufferuiv(GL_COLOR, 0, u); }, kNoError},
        {"uiv stencil", [&](Gl& g) { g.glClearBufferuiv(GL_STENCIL, 0, u); }, invalid_buffer},
        {"uiv null", [&](Gl& g) { g.glClearBufferuiv(GL_COLOR, 0, nullptr); }, null},
        {"fi buffer before drawbuffer", [&](Gl& g) { g.glClearBufferfi(GL_COLOR, 1, 0.0f, 0); }, invalid_buffer},
        {"fi drawbuffer 1", [&](Gl& g) { g.glClearBufferfi(GL_DEPTH_STENCIL, 1, 0.0f, 0); }, invalid_drawbuffer},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.call(gl);
        EXPECT_EQ(Error(c), row.error);
    }
}

// What a clear-buffer command asks of the frame manager: its draw
// buffer's colour channels only while that draw buffer is enabled, the low
// eight bits of a stencil value; nothing under rasterizer discard.
TEST_F(GlesFramebufferCompleteApi, ClearBufferClearsTheEnabledDrawBufferOnly)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    Storage(1, GL_RGBA8, 8, 4);
    Storage(2, GL_RGBA8, 8, 4);
    Storage(3, GL_STENCIL_INDEX8, 8, 4);
    Attach(GL_COLOR_ATTACHMENT0, 1);
    Attach(GL_COLOR_ATTACHMENT1, 2);
    Attach(GL_STENCIL_ATTACHMENT, 3);
    // In an object's list, entry i must be GL_NONE or colour attachment i, so skipping attachment
    // 0 takes an explicit GL_NONE in front.
    const GLenum second_only[2] = {GL_NONE, GL_COLOR_ATTACHMENT1};
    gl.glDrawBuffers(2, second_only);
    gles_framebuffer* fb = Draw(c);
    const GLfloat green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    // A requested clear may sit in either mask, depending on whether the frame has taken it up
    // yet, so the two are combined. The masks are read anew on each call.
    auto cleared = [&]() {
        const cframe_manager* m = fb->frame_manager;
        return m->pending_clear_mask | m->frame_clear_mask;
    };

    // Tested before the first clear that takes effect: the masks accumulate, and an empty one
    // could not be expected later.
    gl.glEnable(GL_RASTERIZER_DISCARD);
    gl.glClearBufferfv(GL_COLOR, 1, green);
    EXPECT_EQ(Error(c), kNoError);
    EXPECT_EQ(cleared(), 0u) << "discarded";
    gl.glDisable(GL_RASTERIZER_DISCARD);

    // A disabled draw buffer makes the clear do nothing, but it is no error.
    gl.glClearBufferfv(GL_COLOR, 0, green);
    EXPECT_EQ(Error(c), kNoError);
    EXPECT_EQ(cleared(), 0u) << "draw buffer 0 is disabled";
    gl.glClearBufferfv(GL_COLOR, 1, green);
    EXPECT_EQ(Error(c), kNoError);
    // Each colour has four channel bits starting at 4 * index, so colour 1 occupies bits 4 to 7.
    EXPECT_EQ(cleared(), 0xF0u) << "colour attachment 1's channels";
    // The value is stored as raw bits: 0x3F800000 is 1.0f, the green component of colour 1.
    EXPECT_EQ(fb->frame_manager->clear_values.colour[1][1], 0x3F800000u);
    // 0x1FF is wider than an 8-bit stencil; the low eight bits, 0xFF, are what must be stored.
    const GLint stencil[4] = {0x1FF, 0, 0, 0};
    gl.glClearBufferiv(GL_STENCIL, 0, stencil);
    EXPECT_EQ(Error(c), kNoError);
    // Stencil takes the eight bits from 32 up, and the earlier colour clear is still there beside
    // it.
    EXPECT_EQ(cleared(), 0xF0u | (0xFFull << 32));
    EXPECT_EQ(fb->frame_manager->clear_values.stencil, 0xFF);
}

// With GL_DITHER on (its default) a clear hands the dither bit on and the
// frame keeps the value as given; with it off the value is rounded to the
// target's bits (red 0.3 on a 5-bit channel: 9 / 31).  Both clear
// commands end in the same body.
TEST_F(GlesFramebufferCompleteApi, ClearsKeepTheirValuesWhileDithering)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    Storage(1, GL_RGB565, 8, 4);
    Attach(GL_COLOR_ATTACHMENT0, 1);
    const cframe_manager* m = Draw(c)->frame_manager;
    const GLfloat value[4] = {0.3f, 0.0f, 0.0f, 1.0f};
    // 0.3 * 31 is 9.3, which rounds to 9, so the stored value becomes 9 / 31, about 0.290. The
    // difference from 0.3 is large enough for an exact comparison to tell the two cases apart.
    const float rounded = 9.0f / 31.0f;
    struct Row {
        bool dither;
        bool clear_buffer;
        float red;
    };
    // Each dither setting is tried with both clear commands. Rows with the same setting expect the
    // same value, which would not hold if one command skipped the rounding.
    const Row rows[] = {{true, true, 0.3f}, {true, false, 0.3f}, {false, true, rounded}, {false, false, rounded}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "dither " << row.dither << " clear-buffer " << row.clear_buffer);
        if (row.dither) {
            gl.glEnable(GL_DITHER);
        } else {
            gl.glDisable(GL_DITHER);
        }
        if (row.clear_buffer) {
            gl.glClearBufferfv(GL_COLOR, 0, value);
        } else {
            // These two entry points are not in the Gl table, so they are looked up where they are
            // used.
            Symbol<decltype(&::glClearColor)>("glClearColor")(value[0], value[1], value[2], value[3]);
            Symbol<decltype(&::glClear)>("glClear")(GL_COLOR_BUFFER_BIT);
        }
        ASSERT_EQ(Error(c), kNoError);
        float red = 0.0f;
        // The stored component is raw 32-bit data; copying the bytes reinterprets it as a float
        // without breaking the aliasing rules.
        memcpy(&red, &m->clear_values.colour[0][0], sizeof(red));
        EXPECT_EQ(red, row.red);
    }
}

// A clear-buffer command on the window surface, then glFinish: the frame
// is submitted and glFinish returns once the emulated device completed it.
TEST_F(GlesFramebufferCompleteApi, ClearBufferThenFinishCompletesAFrame)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    const GLfloat green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    size_t kept = 0;
    // Called with no buffer, just to take the running total of jobs, against which the total after
    // glFinish is compared.
    const uint64_t before = KmdModelGlesJobs(nullptr, 0, &kept);
    gl.glClearBufferfv(GL_COLOR, 0, green);
    EXPECT_EQ(Error(c), kNoError);
    // Read after the clear and before glFinish, so a change can only be due to the flush that
    // glFinish makes.
    const uint32_t serial = c->framebuffers.flush_serial;
    gl.glFinish();
    EXPECT_EQ(Error(c), kNoError);
    EXPECT_NE(c->framebuffers.flush_serial, serial) << "the frame was flushed";
    std::vector<KmdModelJob> jobs(1024);
    EXPECT_GT(KmdModelGlesJobs(jobs.data(), jobs.size(), &kept), before) << "the device ran the frame's jobs";
    ASSERT_GT(kept, 0u);
    // The last kept entry is the newest job. The assertion above guards the index, since with kept
    // at 0 the subtraction would wrap around.
    EXPECT_EQ(jobs[kept - 1].type, 5u) << "ending with its render job";
    // Read atomically because completions may be counted outside this thread. glFinish must not
    // return before the counter is back at 0.
    EXPECT_EQ(__atomic_load_n(&c->framebuffers.completion_count, __ATOMIC_ACQUIRE), 0) << "nothing in flight";
    EXPECT_EQ(__atomic_load_n(&c->framebuffers.completion_error, __ATOMIC_ACQUIRE), 0);
}

// Attaching, detaching and deleting keep no registration and no reference
// behind: the leak check at exit sees what a round left.
TEST_F(GlesFramebufferCompleteApi, AttachDetachDeleteRoundsLeaveNothing)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    // The same names are created and destroyed each time, so a reference left behind in one round
    // would add up over a thousand of them.
    for (int round = 0; round < 1000; ++round) {
        gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
        Storage(1, GL_RGBA8, 8, 4);
        Storage(2, GL_DEPTH24_STENCIL8, 8, 4);
        Attach(GL_COLOR_ATTACHMENT0, 1);
        Attach(GL_DEPTH_STENCIL_ATTACHMENT, 2);
        // Stops at the first failure, so one defect does not produce a thousand reports.
        if (gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            ADD_FAILURE() << "round " << round;
            break;
        }
        // Colour is detached by hand, while the depth-stencil renderbuffer is still attached at
        // both points when it is deleted. This covers both ways of ending an attachment.
        Attach(GL_COLOR_ATTACHMENT0, 0);
        const GLuint names[2] = {1, 2};
        gl.glDeleteRenderbuffers(2, names);
        // Deletes names[0], which is framebuffer 1 while it is bound. The draw point then falls
        // back to the window-system framebuffer, as the last check confirms.
        gl.glDeleteFramebuffers(1, names);
    }
    // GL keeps an error until it is read, so one check after the loop covers the calls of the
    // whole run.
    EXPECT_EQ(Error(c), kNoError);
    EXPECT_EQ(Draw(c), c->framebuffers.default_draw_framebuffer);
}

// The fixed-point clear values of OpenGL ES 1.1.
TEST_F(GlesFramebufferCompleteApi, FixedPointClearValues)
{
    gles_context* c = MakeEs1();
    ASSERT_NE(c, nullptr);
    // Values are 16.16 fixed point, where 0x10000 is 1.0: 0x8000 is 0.5, 0x20000 is 2.0 and is
    // clamped to 1, and -0x10000 is -1.0 and is clamped to 0.
    gl.glClearColorx(0x8000, 0x10000, 0x20000, -0x10000);
    // 0x4000 / 0x10000 = 0.25, which a float holds exactly.
    gl.glClearDepthx(0x4000);
    EXPECT_EQ(Error(c), kNoError);
    GLfloat colour[4] = {};
    gl.glGetFloatv(GL_COLOR_CLEAR_VALUE, colour);
    EXPECT_EQ(colour[0], 0.5f);
    EXPECT_EQ(colour[1], 1.0f);
    EXPECT_EQ(colour[2], 1.0f) << "clamped";
    EXPECT_EQ(colour[3], 0.0f) << "clamped";
    GLfloat depth = -1.0f;
    gl.glGetFloatv(GL_DEPTH_CLEAR_VALUE, &depth);
    EXPECT_EQ(depth, 0.25f);
}

// glBlitFramebuffer's checks in their order.  Framebuffer 1 is read and
// framebuffer 2 drawn; each row attaches what it needs to both.
TEST_F(GlesFramebufferCompleteApi, BlitChecksInTheirOrder)
{
    using T = GlesFramebufferCompleteApi;
    // One sample count serves both images of a side, because unequal counts would make the
    // framebuffer incomplete and hide the check being tested.
    struct Side {
        GLenum colour;  // GL_NONE: no colour attachment
        GLsizei colour_samples;
        GLenum depth;   // GL_NONE: no depth attachment
    };
    struct Row {
        const char* what;
        Side read, draw;
        GLbitfield mask;
        GLenum filter;
        GLint src[4], dst[4];
        Pair error;
    };
    const Side rgba{GL_RGBA8, 0, GL_NONE};
    // The first row has a bad filter as well as a bad mask bit, so its error proves that the mask
    // is checked first. The resolving row meant to pass uses rectangles of height 0, which are
    // equal and still copy nothing. Depth that exists on one side only is dropped from the mask
    // without an error.
    const Row rows[] = {
        {"a bit outside the buffers", rgba, rgba, GL_COLOR_BUFFER_BIT | 0x1, GL_NEAREST_MIPMAP_NEAREST,
         {0, 0, 8, 4}, {0, 0, 8, 4}, {GL_INVALID_VALUE, GLES_MESSAGE_CLEAR_MASK_BITS}},
        {"the filter next", rgba, rgba, GL_COLOR_BUFFER_BIT, GL_NEAREST_MIPMAP_NEAREST, {0, 0, 8, 4}, {0, 0, 8, 4},
         {GL_INVALID_ENUM, GLES_MESSAGE_INVALID_FILTER}},
        {"an incomplete read framebuffer", {GL_DEPTH_COMPONENT16, 0, GL_NONE}, rgba, GL_COLOR_BUFFER_BIT,
         GL_LINEAR, {0, 0, 8, 4}, {0, 0, 8, 4}, {GL_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER}},
        {"linear depth", {GL_RGBA8, 0, GL_DEPTH_COMPONENT16}, {GL_RGBA8, 0, GL_DEPTH_COMPONENT16},
         GL_DEPTH_BUFFER_BIT, GL_LINEAR, {0, 0, 8, 4}, {0, 0, 8, 4},
         {GL_INVALID_OPERATION, GLES_MESSAGE_LINEAR_FILTER_DEPTH_STENCIL}},
        {"linear integer colour", {GL_RGBA8UI, 0, GL_NONE}, {GL_RGBA8UI, 0, GL_NONE}, GL_COLOR_BUFFER_BIT,
         GL_LINEAR, {0, 0, 8, 4}, {0, 0, 8, 4}, {GL_INVALID_OPERATION, GLES_MESSAGE_LINEAR_FILTER_INTEGER}},
        // Rows that pass every check end at an empty source: the copy's
        // passes are not what this table is about.
        {"nearest integer colour", {GL_RGBA8UI, 0, GL_NONE}, {GL_RGBA8UI, 0, GL_NONE}, GL_COLOR_BUFFER_BIT,
         GL_NEAREST, {0, 0, 0, 4}, {0, 0, 8, 4}, kNoError},
        {"integer into fixed point", {GL_RGBA8UI, 0, GL_NONE}, rgba, GL_COLOR_BUFFER_BIT, GL_NEAREST,
         {0, 0, 8, 4}, {0, 0, 8, 4}, {GL_INVALID_OPERATION, GLES_MESSAGE_COLOR_INTEGER_TYPES_DIFFER}},
        {"depth formats differ", {GL_RGBA8, 0, GL_DEPTH_COMPONENT16}, {GL_RGBA8, 0, GL_DEPTH_COMPONENT24},
         GL_DEPTH_BUFFER_BIT, GL_NEAREST, {0, 0, 8, 4}, {0, 0, 8, 4},
         {GL_INVALID_OPERATION, GLES_MESSAGE_DEPTH_FORMATS_DIFFER}},
        {"depth missing on one side is dropped", {GL_RGBA8, 0, GL_DEPTH_COMPONENT16}, rgba, GL_DEPTH_BUFFER_BIT,
         GL_NEAREST, {0, 0, 8, 4}, {0, 0, 8, 4}, kNoError},
        {"resolving equal rectangles", {GL_RGBA8, 4, GL_NONE}, rgba, GL_COLOR_BUFFER_BIT, GL_NEAREST,
         {0, 0, 8, 0}, {0, 0, 8, 0}, kNoError},
        {"resolving formats differ", {GL_RGBA8, 4, GL_NONE}, {GL_RGB565, 0, GL_NONE}, GL_COLOR_BUFFER_BIT,
         GL_NEAREST, {0, 0, 8, 4}, {0, 0, 8, 4}, {GL_INVALID_OPERATION, GLES_MESSAGE_RESOLVE_FORMATS_DIFFER}},
        {"resolving rectangles differ", {GL_RGBA8, 4, GL_NONE}, rgba, GL_COLOR_BUFFER_BIT, GL_NEAREST,
         {0, 0, 8, 4}, {0, 0, 4, 4}, {GL_INVALID_OPERATION, GLES_MESSAGE_RESOLVE_RECTANGLES_DIFFER}},
        {"a multisampled draw framebuffer", rgba, {GL_RGBA8, 4, GL_NONE}, GL_COLOR_BUFFER_BIT, GL_NEAREST,
         {0, 0, 8, 4}, {0, 0, 8, 4}, {GL_INVALID_OPERATION, GLES_MESSAGE_DRAW_FRAMEBUFFER_MULTISAMPLED}},
        {"empty rectangles", rgba, rgba, GL_COLOR_BUFFER_BIT, GL_LINEAR, {0, 0, 0, 4}, {0, 0, 8, 4}, kNoError},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        gles_context* c = MakeEs32();
        ASSERT_NE(c, nullptr);
        // Counts on across both framebuffers, so they never share an image; a shared one would
        // trigger the refusal tested further down. In the linear depth row the read side gets
        // names 1 and 2 and the draw side 3 and 4.
        GLuint next = 1;
        auto build = [&](T& t, GLuint framebuffer, const Side& side) {
            t.gl.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
            if (side.colour != GL_NONE) {
                t.Storage(next, side.colour, 8, 4, side.colour_samples);
                t.Attach(GL_COLOR_ATTACHMENT0, next++);
            }
            if (side.depth != GL_NONE) {
                t.Storage(next, side.depth, 8, 4, side.colour_samples);
                t.Attach(GL_DEPTH_ATTACHMENT, next++);
            }
        };
        build(*this, 1, row.read);
        build(*this, 2, row.draw);
        // The build steps leave framebuffer 2 at both points, so the read point has to be moved
        // back to 1 before the blit.
        gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 1);
        gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 2);
        // Ensures that the error compared below comes from the blit and not from the set-up.
        ASSERT_EQ(Error(c), kNoError);
        gl.glBlitFramebuffer(row.src[0], row.src[1], row.src[2], row.src[3], row.dst[0], row.dst[1], row.dst[2],
                             row.dst[3], row.mask, row.filter);
        EXPECT_EQ(Error(c), row.error);
    }
}

// Reading from and drawing to one image is refused; with the read buffer
// GL_NONE a colour blit has nothing to copy and is no error.
TEST_F(GlesFramebufferCompleteApi, BlitSameImageAndNoReadBuffer)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    Storage(1, GL_RGBA8, 8, 4);
    Attach(GL_COLOR_ATTACHMENT0, 1);
    // The rectangles, x from 0 to 4 and x from 4 to 8, do not overlap. The blit is refused all the
    // same, because the image is compared and not the region.
    gl.glBlitFramebuffer(0, 0, 4, 4, 4, 0, 8, 4, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_SAME_READ_DRAW_BUFFER));
    // The same call then passes: without a read buffer there is no source image left to compare
    // with the destination.
    gl.glReadBuffer(GL_NONE);
    gl.glBlitFramebuffer(0, 0, 4, 4, 4, 0, 8, 4, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    EXPECT_EQ(Error(c), kNoError);
    EXPECT_EQ(Draw(c)->frame_manager->has_work, 0) << "nothing copied";
}

// Blits as an application makes them, down to the device: between two
// framebuffer objects, from the window-system framebuffer (the context's
// pbuffer), and a resolve of a 4-sample framebuffer.  Each draws its pass
// into the destination's frame, which glFinish renders.  A resolve stops
// at the frame's copy of a multisampled region, whose program preload the
// frame builder does not have yet: the application is told, nothing is
// drawn, and the read framebuffer keeps its target.
TEST_F(GlesFramebufferCompleteApi, BlitsDrawTheirPassesOnTheDevice)
{
    struct Row {
        const char* what;
        GLuint read;  // 0: the window-system framebuffer
        GLsizei samples;
        GLint src[4], dst[4];
    };
    // The first row gives the source x edges in reverse, from 16 to 0, which mirrors the image,
    // and it also scales 16x16 down to 8x8. The other two copy at equal size, as a resolve
    // requires.
    const Row rows[] = {
        {"object to object, mirrored", 1, 0, {16, 0, 0, 16}, {0, 0, 8, 8}},
        {"the window to an object", 0, 0, {0, 0, 16, 16}, {0, 0, 16, 16}},
        {"a four-sample object resolved", 1, 4, {0, 0, 16, 16}, {0, 0, 16, 16}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        gles_context* c = MakeEs32();
        ASSERT_NE(c, nullptr);
        // A read name of 0 means the window-system framebuffer, which needs no storage or
        // attachment from the test.
        if (row.read != 0) {
            gl.glBindFramebuffer(GL_FRAMEBUFFER, row.read);
            Storage(1, GL_RGBA8, 16, 16, row.samples);
            Attach(GL_COLOR_ATTACHMENT0, 1);
        }
        gl.glBindFramebuffer(GL_FRAMEBUFFER, 2);
        Storage(2, GL_RGBA8, 16, 16);
        Attach(GL_COLOR_ATTACHMENT0, 2);
        // The bind before this moved both points to framebuffer 2. Only the read point goes back,
        // so the destination stays at the draw point.
        gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, row.read);
        // Drains earlier work before the job total is taken, so that the jobs counted afterwards
        // stem from the blit and its flush.
        gl.glFinish();
        ASSERT_EQ(Error(c), kNoError);
        size_t kept = 0;
        const uint64_t before = KmdModelGlesJobs(nullptr, 0, &kept);
        gl.glBlitFramebuffer(row.src[0], row.src[1], row.src[2], row.src[3], row.dst[0], row.dst[1], row.dst[2],
                             row.dst[3], GL_COLOR_BUFFER_BIT, GL_NEAREST);
        EXPECT_EQ(Error(c), kNoError);
        // The blit is recorded like a draw and not yet run; the glFinish that follows is what
        // sends it to the device.
        EXPECT_NE(Draw(c)->frame_manager->has_work, 0) << "the pass is in the destination's frame";
        gl.glFinish();
        EXPECT_EQ(Error(c), kNoError);
        std::vector<KmdModelJob> jobs(1024);
        const uint64_t total = KmdModelGlesJobs(jobs.data(), jobs.size(), &kept);
        ASSERT_GT(total, before);
        jobs.resize(kept);
        // Keeps the newest total - before jobs. With before 9, total 12 and kept 12, the first 9
        // are erased and 3 remain. The minimum matters when fewer jobs were kept than are new:
        // without it the end iterator would be moved back past the beginning.
        jobs.erase(jobs.begin(), jobs.end() - static_cast<ptrdiff_t>(std::min<uint64_t>(total - before, kept)));
        size_t draws = 0;
        for (const KmdModelJob& job : jobs) {
            // The blit's draw shows up as a binning job, so at least one must be among the new
            // jobs, ahead of the render job that ends the frame.
            draws += job.type == CSTATE_JOB_TYPE_BINNING ? 1 : 0;
        }
        EXPECT_GE(draws, 1u) << "the blit's draw ran";
        EXPECT_EQ(jobs.back().type, 5u) << "then the destination's frame";
    }
}

}  // namespace gles_framebuffer_complete_api_test
