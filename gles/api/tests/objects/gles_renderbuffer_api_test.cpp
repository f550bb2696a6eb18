// Renderbuffers as an application sees them: names, bindings, storage and
// its queries, the depth hint and compression, EGL images made from and
// into renderbuffers, across contexts of one share group, through the GL
// and EGL entry points of libzentgl.so on the emulated device.  The
// messages behind the errors are read from the context's error record.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <fcntl.h>
#include <libdrm/drm_fourcc.h>
#include <unistd.h>

#include <vector>

#include "gles/api/gles_qorvix.h"
#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/winsys/gbm_api.h"

namespace gles_renderbuffer_api_test {

using GlesApiTests::L;
using GlesApiTests::Symbol;

// Makes a member named after a GL entry point, typed from its global prototype and filled by a
// lookup of the same name as a string.
#define RB_GL_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)
// The EGL variant takes the pointer type as an argument, because these extension functions are
// declared here through their PFN types.
#define RB_EGL_FN(type, name) type name = Symbol<type>(#name)

// Filled at construction, before any context exists. The pointers carry no context of their own,
// so after a switch of the current context the same members act on the new one.
struct Gl {
    RB_GL_FN(glGenRenderbuffers);
    RB_GL_FN(glDeleteRenderbuffers);
    RB_GL_FN(glIsRenderbuffer);
    RB_GL_FN(glBindRenderbuffer);
    RB_GL_FN(glRenderbufferStorage);
    RB_GL_FN(glRenderbufferStorageMultisample);
    RB_GL_FN(glRenderbufferStorageMultisampleEXT);
    RB_GL_FN(glGetRenderbufferParameteriv);
    RB_GL_FN(glRenderbufferHintQX);
    RB_GL_FN(glEGLImageTargetRenderbufferStorageOES);
    RB_GL_FN(glGetIntegerv);
    RB_GL_FN(glObjectLabel);
    RB_GL_FN(glGetObjectLabel);
    RB_GL_FN(glGetError);
    RB_GL_FN(glBindFramebuffer);
    RB_GL_FN(glFramebufferRenderbuffer);
    RB_GL_FN(glGetFramebufferAttachmentParameteriv);
    RB_EGL_FN(PFNEGLCREATEIMAGEKHRPROC, eglCreateImageKHR);
    RB_EGL_FN(PFNEGLDESTROYIMAGEKHRPROC, eglDestroyImageKHR);
};
#undef RB_GL_FN
#undef RB_EGL_FN

// Lets tests hold several contexts at once. GL calls go to the current one, while the helpers
// taking a gles_context read the record they are given, current or not.
class GlesRenderbufferApi : public GlesApiTests::GlesApiContext {
protected:
    // An OpenGL ES 3.2 context sharing with `share`, current on a pbuffer.
    gles_context* MakeEs32(EGLContext share = EGL_NO_CONTEXT)
    {
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
        // Appends the new context to contexts and makes it current, so back() is the one just
        // made, and the position in that list is the index Use() takes.
        MakeCurrentWith(EGL_OPENGL_ES3_BIT, attributes, share);
        return contexts.empty() ? nullptr : Internal(contexts.back());
    }
    // surfaces and contexts run in parallel, in the order of creation: after two calls of
    // MakeEs32, Use(0) returns to the first context.
    void Use(size_t i) { ASSERT_EQ(L.MakeCurrent(dpy, surfaces[i], surfaces[i], contexts[i]), EGL_TRUE); }
    // An EGLContext handle is a pointer to the library's own egl_context, which leads to the GL
    // state.
    static gles_context* Internal(EGLContext context) { return static_cast<egl_context*>(context)->gles_context; }
    GLint Parameter(GLenum pname)
    {
        // No parameter is ever -1, so a query that failed without writing its output shows up in
        // the comparison.
        GLint value = -1;
        gl.glGetRenderbufferParameteriv(GL_RENDERBUFFER, pname, &value);
        return value;
    }
    // The GL error and the message behind it; both cleared.
    std::pair<GLenum, gles_message_id> Error(gles_context* context)
    {
        // Saved before glGetError, which resets it. The context passed must be the current one, or
        // the message and the error would come from different contexts.
        const gles_message_id message = context->error_message;
        return {gl.glGetError(), message};
    }
    // The surface body of the bound renderbuffer's storage in this
    // context, null without storage.  Read through the record's layout: the
    // library's functions are its own, not this binary's copies.
    static const cobj_surface_body* Bound(gles_context* context)
    {
        const gles_context_renderbuffer* bound = context->renderbuffers.binding;
        // A renderbuffer can be bound and still have no storage, for example before the first
        // storage call or after one of width 0.
        if (bound == nullptr || bound->image.primary == nullptr) {
            return nullptr;
        }
        // The result points into storage the renderbuffer owns and is not to be kept across a
        // later storage call, which may replace it.
        return &reinterpret_cast<const cobj_surface_instance_full*>(bound->image.primary->instance)->body;
    }
    static cobj_format BoundFormat(gles_context* context)
    {
        // 0 means no storage, and the storage tests compare against exactly that.
        return Bound(context) != nullptr ? Bound(context)->format : 0;
    }
    static uint32_t BoundLayers(gles_context* context)
    {
        return Bound(context) != nullptr ? Bound(context)->layers : 0;
    }
    static uint64_t BoundAddress(gles_context* context)
    {
        // The address of the first plane tells whether two renderbuffers lie over the same memory
        // or whether storage was replaced.
        return Bound(context) != nullptr ? Bound(context)->planes[0].memory.address : 0;
    }
    Gl gl;
};

using Pair = std::pair<GLenum, gles_message_id>;

// Follows names 1 and 7 through creation, labelling and a second context of the share group, then
// runs a table of errors in that second context.
TEST_F(GlesRenderbufferApi, NamesBindingsAndQueriesAcrossTheShareGroup)
{
    gles_context* a = MakeEs32();
    ASSERT_NE(a, nullptr);
    GLuint names[2] = {};
    gl.glGenRenderbuffers(2, names);
    // A new share group hands out names from 1. Generating only reserves the name; the object
    // comes into being with the first bind.
    EXPECT_EQ(names[0], 1u);
    EXPECT_EQ(gl.glIsRenderbuffer(names[0]), GL_FALSE) << "generated, never bound";
    // Binding creates the object, here under a name the application chose itself. The label, the
    // second context and the error rows below all use this object.
    gl.glBindRenderbuffer(GL_RENDERBUFFER, 7);
    EXPECT_EQ(Error(a), Pair(GL_NO_ERROR, GLES_MESSAGE_NO_ERROR)) << "a name never generated is accepted";
    GLint binding = 0;
    gl.glGetIntegerv(GL_RENDERBUFFER_BINDING, &binding);
    EXPECT_EQ(binding, 7);
    // A fresh object reports defaults: GL_RGBA4 as its format and a size of 0.
    EXPECT_EQ(Parameter(GL_RENDERBUFFER_INTERNAL_FORMAT), GL_RGBA4) << "before any storage";
    EXPECT_EQ(Parameter(GL_RENDERBUFFER_WIDTH), 0);

    // Length -1 means the label ends at its null character. The error read after both calls must
    // come from the second one; that this one worked is shown by reading the label back in the
    // other context.
    gl.glObjectLabel(GL_RENDERBUFFER, 7, -1, "depth");
    gl.glObjectLabel(GL_RENDERBUFFER, names[1], -1, "generated only");
    EXPECT_EQ(Error(a), Pair(GL_INVALID_VALUE, GLES_MESSAGE_NAME_NOT_ACCEPTED)) << "no object to label yet";

    // Shares with the first context and becomes current, so the GL calls from here on act on b.
    gles_context* b = MakeEs32(contexts.back());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(gl.glIsRenderbuffer(7), GL_TRUE) << "in every context of the share group";
    char label[16] = {};
    // The reported length leaves out the terminating null, hence 5 for "depth".
    GLsizei length = -1;
    gl.glGetObjectLabel(GL_RENDERBUFFER, 7, sizeof(label), &length, label);
    EXPECT_STREQ(label, "depth");
    EXPECT_EQ(length, 5);
    gl.glGetIntegerv(GL_RENDERBUFFER_BINDING, &binding);
    EXPECT_EQ(binding, 0) << "bindings are the context's own";

    struct Case {
        const char* what;
        void (*call)(const Gl& gl);
        Pair error;
    };
    // The first row needs a context with nothing bound, so it has to stay ahead of the row that
    // binds name 7. The last row relies on that binding to get as far as the check of the pname.
    const Case cases[] = {
        {"query without a binding",
         [](const Gl& g) {
             GLint v = 0;
             g.glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &v);
         },
         {GL_INVALID_OPERATION, GLES_MESSAGE_NO_RENDERBUFFER_BOUND}},
        {"bind to another target", [](const Gl& g) { g.glBindRenderbuffer(GL_FRAMEBUFFER, 7); },
         {GL_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED}},
        {"negative count", [](const Gl& g) { g.glGenRenderbuffers(-1, nullptr); },
         {GL_INVALID_VALUE, GLES_MESSAGE_N_NEGATIVE}},
        {"no names to delete", [](const Gl& g) { g.glDeleteRenderbuffers(1, nullptr); },
         {GL_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL}},
        {"no output", [](const Gl& g) {
             g.glBindRenderbuffer(GL_RENDERBUFFER, 7);
             g.glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, nullptr);
         },
         {GL_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL}},
        {"unknown pname", [](const Gl& g) {
             GLint v = 0;
             g.glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_TEXTURE_WIDTH, &v);
         },
         {GL_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.call(gl);
        // Reads b's record, since b is the current context and the rows raise their errors there.
        EXPECT_EQ(Error(b), c.error);
    }
}

// Several rows carry more than one fault, and the error reported shows which check runs first.
// Nothing is bound during the whole table, so each row also has that fault, and only the last row,
// valid otherwise, reaches it.
TEST_F(GlesRenderbufferApi, StorageChecksRunInOrder)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    struct Case {
        const char* what;
        // Selects the entry point. The plain form has no samples parameter, so the samples column
        // is ignored for variant 0.
        int variant;  // 0 plain, 1 multisample, 2 EXT
        GLenum target;
        GLsizei samples;
        GLenum format;
        GLsizei width;
        GLsizei height;
        Pair error;
    };
    // The first row has 5 samples, a wrong target and width -1, and reports the samples. The
    // second lowers them to 4, and the target is reported although the width is still -1. The two
    // multisample forms also differ in the error for 5 samples: an invalid operation for one, an
    // invalid value for the EXT form.
    const Case cases[] = {
        {"samples above the maximum come first", 1, GL_TEXTURE_2D, 5, GL_RGBA8, -1, 1,
         {GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_SAMPLES}},
        {"then the target", 1, GL_TEXTURE_2D, 4, GL_RGBA8, -1, 1, {GL_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED}},
        {"the EXT form's samples are a value", 2, GL_RENDERBUFFER, 5, GL_RGBA8, 4, 4,
         {GL_INVALID_VALUE, GLES_MESSAGE_INVALID_SAMPLES}},
        {"negative samples", 1, GL_RENDERBUFFER, -1, GL_RGBA8, 4, 4, {GL_INVALID_VALUE, GLES_MESSAGE_SAMPLES_NEGATIVE}},
        {"negative width", 0, GL_RENDERBUFFER, 0, GL_RGBA8, -1, 4, {GL_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE}},
        {"negative height", 0, GL_RENDERBUFFER, 0, GL_RGBA8, 4, -1, {GL_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NEGATIVE}},
        {"width 8193", 0, GL_RENDERBUFFER, 0, GL_RGBA8, 8193, 4, {GL_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS}},
        {"height 8193 before the format", 0, GL_RENDERBUFFER, 0, GL_RGB, 4, 8193,
         {GL_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS}},
        {"an unsized format", 0, GL_RENDERBUFFER, 0, GL_RGB, 4, 4, {GL_INVALID_ENUM, GLES_MESSAGE_FORMAT_NOT_ACCEPTED}},
        {"nothing bound, last", 0, GL_RENDERBUFFER, 0, GL_RGBA8, 4, 4,
         {GL_INVALID_OPERATION, GLES_MESSAGE_NO_RENDERBUFFER_BOUND}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.variant == 0) {
            gl.glRenderbufferStorage(k.target, k.format, k.width, k.height);
        } else if (k.variant == 1) {
            gl.glRenderbufferStorageMultisample(k.target, k.samples, k.format, k.width, k.height);
        } else {
            gl.glRenderbufferStorageMultisampleEXT(k.target, k.samples, k.format, k.width, k.height);
        }
        EXPECT_EQ(Error(c), k.error);
    }

    // Bound only after the table, whose last row depends on there being no binding.
    gl.glBindRenderbuffer(GL_RENDERBUFFER, 1);
    // The largest width accepted, one below the 8193 refused above.
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 8192, 8);
    EXPECT_EQ(Error(c), Pair(GL_NO_ERROR, GLES_MESSAGE_NO_ERROR)) << "8192 is allowed";
    EXPECT_NE(BoundFormat(c), 0u);
    // A width of 0 is no error. The size and format are recorded and can be queried, but the
    // storage of the call before is given up.
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGB565, 0, 8);
    EXPECT_EQ(Error(c), Pair(GL_NO_ERROR, GLES_MESSAGE_NO_ERROR));
    EXPECT_EQ(Parameter(GL_RENDERBUFFER_WIDTH), 0);
    EXPECT_EQ(Parameter(GL_RENDERBUFFER_HEIGHT), 8);
    EXPECT_EQ(Parameter(GL_RENDERBUFFER_INTERNAL_FORMAT), GL_RGB565);
    EXPECT_EQ(BoundFormat(c), 0u) << "width 0 leaves the renderbuffer without storage";
}

TEST_F(GlesRenderbufferApi, FormatsReportTheirChannelsAndSamplesRoundUp)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    gl.glBindRenderbuffer(GL_RENDERBUFFER, 1);
    // The channels stand in the same order as in the array of queried values below, which are
    // compared as a whole.
    struct Sizes {
        GLenum format;
        GLint red, green, blue, alpha, depth, stencil;
    };
    const Sizes formats[] = {
        {GL_RGBA8, 8, 8, 8, 8, 0, 0},           {GL_RGB565, 5, 6, 5, 0, 0, 0},
        // Stored in the 32-bit-per-pixel depth layout unless hinted.
        {GL_DEPTH_COMPONENT16, 0, 0, 0, 0, 24, 0}, {GL_DEPTH24_STENCIL8, 0, 0, 0, 0, 24, 8},
        {GL_STENCIL_INDEX8, 0, 0, 0, 0, 0, 8},  {GL_DEPTH32F_STENCIL8, 0, 0, 0, 0, 32, 8},
    };
    for (const Sizes& f : formats) {
        SCOPED_TRACE(testing::Message() << std::hex << f.format);
        // The same renderbuffer is given new storage on each pass, so the values must also follow
        // from one format to the next.
        gl.glRenderbufferStorage(GL_RENDERBUFFER, f.format, 8, 4);
        ASSERT_EQ(Error(c), Pair(GL_NO_ERROR, GLES_MESSAGE_NO_ERROR));
        const GLint got[] = {Parameter(GL_RENDERBUFFER_RED_SIZE),   Parameter(GL_RENDERBUFFER_GREEN_SIZE),
                             Parameter(GL_RENDERBUFFER_BLUE_SIZE),  Parameter(GL_RENDERBUFFER_ALPHA_SIZE),
                             Parameter(GL_RENDERBUFFER_DEPTH_SIZE), Parameter(GL_RENDERBUFFER_STENCIL_SIZE)};
        // Comparing vectors prints the six sizes together when one of them is wrong.
        EXPECT_EQ(std::vector<GLint>(got, got + 6),
                  (std::vector<GLint>{f.red, f.green, f.blue, f.alpha, f.depth, f.stencil}));
        // The format is reported as requested even where the stored layout differs:
        // GL_DEPTH_COMPONENT16 comes back unchanged while its depth size reads 24.
        EXPECT_EQ(Parameter(GL_RENDERBUFFER_INTERNAL_FORMAT), static_cast<GLint>(f.format));
        EXPECT_EQ(Parameter(GL_RENDERBUFFER_SAMPLES), 0);
        // With GL_DEPTH24_STENCIL8 and GL_STENCIL_INDEX8 the stencil lives in the primary surface,
        // so the separate stencil pointer stays null.
        EXPECT_EQ((c->renderbuffers.binding->image.stencil != nullptr), f.format == GL_DEPTH32F_STENCIL8)
            << "only the 32-bit float depth keeps its stencil apart";
    }
    struct Samples {
        GLsizei requested;
        GLint reported;
    };
    // Sample counts are rounded up to 2 or 4: 1 becomes 2 and 3 becomes 4, while 2 and 4 stay as
    // they are.
    for (const Samples s : {Samples{1, 2}, Samples{2, 2}, Samples{3, 4}, Samples{4, 4}}) {
        SCOPED_TRACE(s.requested);
        gl.glRenderbufferStorageMultisample(GL_RENDERBUFFER, s.requested, GL_RGBA8, 8, 4);
        EXPECT_EQ(Parameter(GL_RENDERBUFFER_SAMPLES), s.reported);
        // The surface has one layer for each sample here, so a request for 3 samples gives 4
        // layers.
        EXPECT_EQ(BoundLayers(c), static_cast<uint32_t>(s.reported)) << "stored with its samples";
        gl.glRenderbufferStorageMultisampleEXT(GL_RENDERBUFFER, s.requested, GL_RGBA8, 8, 4);
        EXPECT_EQ(Parameter(GL_RENDERBUFFER_SAMPLES), s.reported);
        // Both forms report the same sample count to the application; the difference shows only in
        // the layers and in the flag checked next.
        EXPECT_EQ(BoundLayers(c), 1u) << "rendered single-sampled, resolved implicitly";
        EXPECT_NE(c->renderbuffers.binding->flags & GLES_RENDERBUFFER_FLAG_IMPLICIT_RESOLVE, 0u);
    }
    // The last EXT call left the implicit resolve flag set, so this also checks that new storage
    // takes it away again.
    gl.glRenderbufferStorageMultisample(GL_RENDERBUFFER, 0, GL_RGBA8, 8, 4);
    EXPECT_EQ(Parameter(GL_RENDERBUFFER_SAMPLES), 0);
    EXPECT_EQ(c->renderbuffers.binding->flags & GLES_RENDERBUFFER_FLAG_IMPLICIT_RESOLVE, 0u);
    EXPECT_EQ(Error(c), Pair(GL_NO_ERROR, GLES_MESSAGE_NO_ERROR));
}

TEST_F(GlesRenderbufferApi, CompressionFromThirtyTwoAndTheDepthHint)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    gl.glBindRenderbuffer(GL_RENDERBUFFER, 1);
    struct Size {
        GLsizei width;
        GLsizei height;
        bool compressed;
    };
    // Both sides must reach 32. The 32x16 and 16x32 cases show that one long side is not enough.
    for (const Size s : {Size{16, 16, false}, Size{32, 16, false}, Size{16, 32, false}, Size{32, 32, true}}) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
        gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, s.width, s.height);
        EXPECT_EQ((BoundFormat(c) & COBJ_FORMAT_VRLC_BIT) != 0, s.compressed);
    }

    // Cuts the nine-bit format id out of the format word, so that other bits, such as the
    // compression bit, do not affect the comparison.
    const auto id = [](cobj_format word) { return static_cast<uint32_t>((word >> COBJ_FORMAT_ID_SHIFT) & 0x1FF); };
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, 8, 8);
    EXPECT_NE(id(BoundFormat(c)), GLES_RENDERBUFFER_DEPTH16_FORMAT_ID) << "the 32-bit depth layout without the hint";
    EXPECT_EQ(Parameter(GL_RENDERBUFFER_DEPTH_SIZE), 24);
    // A hint other than 1 is accepted without an error but has no effect on the layout. The hint
    // is observed through the storage made after it, so each hint is followed by a new storage
    // call.
    gl.glRenderbufferHintQX(GL_RENDERBUFFER, 2);
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, 8, 8);
    EXPECT_NE(id(BoundFormat(c)), GLES_RENDERBUFFER_DEPTH16_FORMAT_ID) << "only hint 1 asks for it";
    gl.glRenderbufferHintQX(GL_RENDERBUFFER, GLES_RENDERBUFFER_HINT_DEPTH16);
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, 8, 8);
    EXPECT_EQ(id(BoundFormat(c)), GLES_RENDERBUFFER_DEPTH16_FORMAT_ID);
    // With the 16-bit layout in use the reported depth drops from 24 to 16.
    EXPECT_EQ(Parameter(GL_RENDERBUFFER_DEPTH_SIZE), 16);
    // The hint is still set on this renderbuffer, which makes the colour format a real test of its
    // scope.
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 8, 8);
    EXPECT_NE(id(BoundFormat(c)), GLES_RENDERBUFFER_DEPTH16_FORMAT_ID) << "the hint touches 16-bit depth only";
    // One check covers the calls since the bind, because GL keeps the first error until it is
    // read.
    EXPECT_EQ(Error(c), Pair(GL_NO_ERROR, GLES_MESSAGE_NO_ERROR));

    // A renderbuffer is bound at this point, so the target is the only thing wrong; the next case
    // uses a valid target and removes the binding.
    gl.glRenderbufferHintQX(GL_TEXTURE_2D, 1);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED));
    gl.glBindRenderbuffer(GL_RENDERBUFFER, 0);
    gl.glRenderbufferHintQX(GL_RENDERBUFFER, 1);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_NO_RENDERBUFFER_BOUND));
}

// Each context keeps its own record of a shared renderbuffer and brings it up to date when it
// binds the name again. The test switches between context 0, which is a, and context 1, which is
// b.
TEST_F(GlesRenderbufferApi, OtherContextsSeeStorageWhenTheyUseTheRenderbufferAgain)
{
    gles_context* a = MakeEs32();
    ASSERT_NE(a, nullptr);
    gl.glBindRenderbuffer(GL_RENDERBUFFER, 3);
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 8, 4);
    gles_context* b = MakeEs32(contexts.back());
    ASSERT_NE(b, nullptr);
    gl.glBindRenderbuffer(GL_RENDERBUFFER, 3);
    // Sets a flag in b's record, to find out below whether it survives an update coming from the
    // other context.
    gl.glRenderbufferHintQX(GL_RENDERBUFFER, GLES_RENDERBUFFER_HINT_DEPTH16);
    EXPECT_EQ(Parameter(GL_RENDERBUFFER_WIDTH), 8);

    Use(0);
    // Replaces the storage from a while b still has the same name bound.
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGB565, 16, 2);
    Use(1);
    EXPECT_EQ(Parameter(GL_RENDERBUFFER_WIDTH), 8) << "not yet used again";
    // Binding the same name again is not a no-op: it makes b pick up the newer version, so the
    // width goes from 8 to 16.
    gl.glBindRenderbuffer(GL_RENDERBUFFER, 3);
    EXPECT_EQ(Parameter(GL_RENDERBUFFER_WIDTH), 16);
    EXPECT_EQ(Parameter(GL_RENDERBUFFER_INTERNAL_FORMAT), GL_RGB565);
    // Comparing the surface pointers shows that b refers to the very storage a made and did not
    // get a copy with the same size.
    EXPECT_EQ(b->renderbuffers.binding->image.primary, a->renderbuffers.binding->image.primary)
        << "one storage for the group";
    EXPECT_EQ(b->renderbuffers.binding->flags & GLES_RENDERBUFFER_FLAG_DEPTH16_HINT, 0u)
        << "the newer version replaces the flags with the hint";

    // Deleting in one context unbinds it there; the other keeps its
    // binding and the storage.
    const GLuint name = 3;
    // Runs in b, the current context. The name is gone for the group, but the object lives on as
    // long as a has it bound.
    gl.glDeleteRenderbuffers(1, &name);
    GLint binding = -1;
    gl.glGetIntegerv(GL_RENDERBUFFER_BINDING, &binding);
    EXPECT_EQ(binding, 0);
    EXPECT_EQ(gl.glIsRenderbuffer(3), GL_FALSE);
    Use(0);
    // The binding still reads 3 in a, although that name no longer counts as a renderbuffer.
    gl.glGetIntegerv(GL_RENDERBUFFER_BINDING, &binding);
    EXPECT_EQ(binding, 3);
    EXPECT_EQ(Parameter(GL_RENDERBUFFER_WIDTH), 16);
    EXPECT_EQ(Error(a), Pair(GL_NO_ERROR, GLES_MESSAGE_NO_ERROR));
}

// Goes through the life of an image: refused exports, an export, an import over the same memory,
// replacement by new storage, import errors, and an export from compressed storage.
TEST_F(GlesRenderbufferApi, EglImagesFromAndIntoRenderbuffers)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    const EGLContext egl = contexts.back();
    // EGL takes the GL name in the place of a pointer, so the 32-bit name is widened to pointer
    // size before the cast.
    const auto name_of = [](GLuint name) { return reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(name)); };
    GLuint names[3] = {};
    gl.glGenRenderbuffers(3, names);
    // The bind turns the generated name into an object, so the first export fails for lack of
    // storage. The second uses 99, which names no renderbuffer, and gets the same EGL error.
    gl.glBindRenderbuffer(GL_RENDERBUFFER, names[0]);
    EXPECT_EQ(gl.eglCreateImageKHR(dpy, egl, EGL_GL_RENDERBUFFER_KHR, name_of(names[0]), nullptr), EGL_NO_IMAGE_KHR)
        << "no storage to share";
    EXPECT_EQ(L.GetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(gl.eglCreateImageKHR(dpy, egl, EGL_GL_RENDERBUFFER_KHR, name_of(99), nullptr), EGL_NO_IMAGE_KHR);
    EXPECT_EQ(L.GetError(), EGL_BAD_PARAMETER);

    // 16x8 stays below the size at which compression starts, so this export leaves the format
    // alone; the compressed case comes at the end.
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 16, 8);
    // Noted before the export, so that the import can be checked against the original memory.
    const uint64_t address = BoundAddress(c);
    EGLImageKHR image = gl.eglCreateImageKHR(dpy, egl, EGL_GL_RENDERBUFFER_KHR, name_of(names[0]), nullptr);
    ASSERT_NE(image, EGL_NO_IMAGE_KHR) << std::hex << L.GetError();
    // Refers to the record of the renderbuffer bound now, and keeps doing so after another one is
    // bound below.
    const gles_image& source = c->renderbuffers.binding->image;
    EXPECT_NE(c->renderbuffers.binding->flags & GLES_RENDERBUFFER_FLAG_EGL_IMAGE, 0u);
    // An image normally uses the tracker it holds itself. Once exported it points at a shared one,
    // so that users of the same surface see each other's work.
    EXPECT_NE(source.active_tracker, &source.tracker) << "moved onto the shared surface's tracker";
    // A renderbuffer that is already part of an image cannot be exported a second time, and the
    // error is EGL_BAD_ACCESS rather than the bad parameter above.
    EXPECT_EQ(gl.eglCreateImageKHR(dpy, egl, EGL_GL_RENDERBUFFER_KHR, name_of(names[0]), nullptr), EGL_NO_IMAGE_KHR)
        << "already an image";
    EXPECT_EQ(L.GetError(), EGL_BAD_ACCESS);

    // The image imports back into another renderbuffer, over the same
    // memory.
    gl.glBindRenderbuffer(GL_RENDERBUFFER, names[1]);
    gl.glEGLImageTargetRenderbufferStorageOES(GL_RENDERBUFFER, image);
    EXPECT_EQ(Error(c), Pair(GL_NO_ERROR, GLES_MESSAGE_NO_ERROR));
    EXPECT_EQ(Parameter(GL_RENDERBUFFER_WIDTH), 16);
    EXPECT_EQ(Parameter(GL_RENDERBUFFER_HEIGHT), 8);
    EXPECT_EQ(Parameter(GL_RENDERBUFFER_INTERNAL_FORMAT), GL_RGBA8);
    EXPECT_EQ(Parameter(GL_RENDERBUFFER_SAMPLES), 0);
    // The same address means the import shares the memory and copies nothing.
    EXPECT_EQ(BoundAddress(c), address);
    const gles_image& imported = c->renderbuffers.binding->image;
    EXPECT_EQ(imported.primary, source.primary) << "the image gives the storage back";
    EXPECT_EQ(imported.active_tracker, source.active_tracker) << "work through either orders against the other";
    EXPECT_NE(c->renderbuffers.binding->flags & GLES_RENDERBUFFER_FLAG_EGL_IMAGE, 0u);

    // Later storage replaces the image.
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 4, 4);
    // New storage cuts the renderbuffer loose: the flag goes, the memory is different, and its
    // tracker is its own again, as seen through the reference taken earlier.
    EXPECT_EQ(c->renderbuffers.binding->flags & GLES_RENDERBUFFER_FLAG_EGL_IMAGE, 0u);
    EXPECT_NE(BoundAddress(c), address);
    EXPECT_EQ(imported.active_tracker, &imported.tracker);

    struct Case {
        const char* what;
        GLenum target;
        EGLImageKHR image;
        bool bound;
        Pair error;
    };
    // Its address is a valid pointer that EGL never returned as an image. The import has to turn
    // it down with an error.
    int not_an_image = 0;
    const Case cases[] = {
        {"another target", GL_TEXTURE_2D, image, true, {GL_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED}},
        {"not an image", GL_RENDERBUFFER, &not_an_image, true, {GL_INVALID_VALUE, GLES_MESSAGE_INVALID_EGL_IMAGE}},
        {"nothing bound", GL_RENDERBUFFER, image, false,
         {GL_INVALID_OPERATION, GLES_MESSAGE_NO_RENDERBUFFER_BOUND}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Binds again for each row, as the row without a binding would otherwise affect whatever
        // follows it.
        gl.glBindRenderbuffer(GL_RENDERBUFFER, k.bound ? names[2] : 0);
        gl.glEGLImageTargetRenderbufferStorageOES(k.target, k.image);
        EXPECT_EQ(Error(c), k.error);
    }
    // Compressed storage first leaves the compressed layout, then is
    // exported.
    gl.glBindRenderbuffer(GL_RENDERBUFFER, names[2]);
    // 32x32 is the smallest size in these tests that gets compressed. The assertion after it is
    // fatal because the export below would prove nothing without compression.
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 32, 32);
    ASSERT_NE(BoundFormat(c) & COBJ_FORMAT_VRLC_BIT, 0u);
    EGLImageKHR from_compressed = gl.eglCreateImageKHR(dpy, egl, EGL_GL_RENDERBUFFER_KHR, name_of(names[2]), nullptr);
    EXPECT_NE(from_compressed, EGL_NO_IMAGE_KHR);
    EXPECT_EQ(L.GetError(), EGL_SUCCESS);
    // Read from the renderbuffer itself, so its own storage gave up the compressed layout and not
    // merely the exported image.
    EXPECT_EQ(BoundFormat(c) & COBJ_FORMAT_VRLC_BIT, 0u);
    EXPECT_NE(c->renderbuffers.binding->flags & GLES_RENDERBUFFER_FLAG_EGL_IMAGE, 0u);
    EXPECT_EQ(Error(c), Pair(GL_NO_ERROR, GLES_MESSAGE_NO_ERROR));

    if (from_compressed != EGL_NO_IMAGE_KHR) {
        EXPECT_EQ(gl.eglDestroyImageKHR(dpy, from_compressed), EGL_TRUE);
    }
    EXPECT_EQ(gl.eglDestroyImageKHR(dpy, image), EGL_TRUE);
    gl.glDeleteRenderbuffers(3, names);
}

// A GBM buffer's dma-buf imported as an EGL image and taken as the storage
// of renderbuffers in two contexts of different share groups.
class GlesRenderbufferGbm : public GlesApiTests::GlesApi {
protected:
    void SetUp() override
    {
        // Each step needs the one before it: the render node, a GBM device on the node, an EGL
        // display on the device. TearDown undoes them in the opposite order.
        GlesApi::SetUp();
        ASSERT_NE(kmd_open, nullptr);
        node = kmd_open("/dev/dri/renderD128", O_RDWR | O_CLOEXEC);
        ASSERT_GE(node, 0);
        device = gbm_create_device_fn(node);
        ASSERT_NE(device, nullptr);
        // The platform display call is an extension, so its address is asked from EGL itself and
        // checked before use.
        const auto platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            L.GetProcAddress("eglGetPlatformDisplayEXT"));
        ASSERT_NE(platform_display, nullptr);
        dpy = platform_display(EGL_PLATFORM_GBM_KHR, device, nullptr);
        ASSERT_NE(dpy, EGL_NO_DISPLAY);
        ASSERT_EQ(L.Initialize(dpy, nullptr, nullptr), EGL_TRUE);
    }
    void TearDown() override
    {
        // Each part is guarded by its initial value, so a SetUp that stopped half way is cleaned
        // up as far as it got.
        if (dpy != EGL_NO_DISPLAY) {
            // EGL puts off destroying a context or surface that is current, so nothing may be
            // current when the loop starts.
            L.MakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            for (size_t i = 0; i < contexts.size(); ++i) {
                L.DestroySurface(dpy, surfaces[i]);
                L.DestroyContext(dpy, contexts[i]);
            }
            EXPECT_EQ(L.Terminate(dpy), EGL_TRUE);
        }
        if (device != nullptr) {
            // Comes after the display is terminated, since the display was made on this device,
            // and before the node under the device is closed.
            gbm_device_destroy_fn(device);
        }
        if (node >= 0) {
            kmd_close(node);
        }
    }
    // A new OpenGL ES 3.2 context of its own share group, current.
    gles_context* MakeEs32()
    {
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        EXPECT_EQ(L.ChooseConfig(dpy, want, &config, 1, &count), EGL_TRUE);
        const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
        const EGLint version[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
        EGLSurface surface = L.CreatePbufferSurface(dpy, config, size);
        // EGL_NO_CONTEXT as the share context gives every call a share group of its own, so equal
        // names in two contexts are separate objects.
        EGLContext context = L.CreateContext(dpy, config, EGL_NO_CONTEXT, version);
        if (surface == EGL_NO_SURFACE || context == EGL_NO_CONTEXT) {
            // Fatal assertions need a function that returns void. This one returns a pointer, so
            // it records a failure and hands back null for the caller to assert on.
            ADD_FAILURE() << std::hex << L.GetError();
            return nullptr;
        }
        surfaces.push_back(surface);
        contexts.push_back(context);
        EXPECT_EQ(L.MakeCurrent(dpy, surface, surface, context), EGL_TRUE);
        return static_cast<egl_context*>(context)->gles_context;
    }
    int (*kmd_open)(const char*, int) = Symbol<int (*)(const char*, int)>("KmdOpen");
    int (*kmd_close)(int) = Symbol<int (*)(int)>("KmdClose");
    decltype(&::gbm_create_device) gbm_create_device_fn = Symbol<decltype(&::gbm_create_device)>("gbm_create_device");
    decltype(&::gbm_device_destroy) gbm_device_destroy_fn =
        Symbol<decltype(&::gbm_device_destroy)>("gbm_device_destroy");
    // 0 is a valid descriptor, so -1 marks a node that is not open.
    int node = -1;
    gbm_device* device = nullptr;
    EGLDisplay dpy = EGL_NO_DISPLAY;
    // Filled together with contexts, one entry for each, so TearDown can walk both by one index.
    std::vector<EGLSurface> surfaces;
    std::vector<EGLContext> contexts;
    Gl gl;
};

TEST_F(GlesRenderbufferGbm, ADmaBufImageBacksRenderbuffersInTwoShareGroups)
{
    const auto bo_create = Symbol<decltype(&::gbm_bo_create)>("gbm_bo_create");
    const auto bo_get_fd = Symbol<decltype(&::gbm_bo_get_fd)>("gbm_bo_get_fd");
    const auto bo_stride = Symbol<decltype(&::gbm_bo_get_stride)>("gbm_bo_get_stride");
    const auto bo_destroy = Symbol<decltype(&::gbm_bo_destroy)>("gbm_bo_destroy");
    gbm_bo* bo = bo_create(device, 64, 32, DRM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(bo, nullptr);
    // The descriptor belongs to the caller and is closed at the end of the test, apart from
    // destroying the buffer.
    const int fd = bo_get_fd(bo);
    ASSERT_GE(fd, 0);
    const EGLint attributes[] = {EGL_WIDTH, 64, EGL_HEIGHT, 32, EGL_LINUX_DRM_FOURCC_EXT, DRM_FORMAT_XRGB8888,
                                 EGL_DMA_BUF_PLANE0_FD_EXT, fd, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0,
                                 EGL_DMA_BUF_PLANE0_PITCH_EXT, static_cast<EGLint>(bo_stride(bo)), EGL_NONE};
    // A dma-buf import takes neither a context nor a client buffer; the attributes alone describe
    // the memory.
    EGLImageKHR image = gl.eglCreateImageKHR(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attributes);
    ASSERT_NE(image, EGL_NO_IMAGE_KHR) << std::hex << L.GetError();

    // Ends up holding names 1 and 2 of the first context at indices 0 and 1, and those of the
    // second at 2 and 3. The pointers stay usable because both contexts live until TearDown.
    std::vector<const gles_context_renderbuffer*> objects;
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        gles_context* context = MakeEs32();
        ASSERT_NE(context, nullptr);
        // Neither name was generated; binding creates them, separately in each share group.
        for (GLuint name : {1u, 2u}) {
            gl.glBindRenderbuffer(GL_RENDERBUFFER, name);
            gl.glEGLImageTargetRenderbufferStorageOES(GL_RENDERBUFFER, image);
            EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
            GLint size[2] = {};
            gl.glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &size[0]);
            gl.glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &size[1]);
            EXPECT_EQ(size[0], 64);
            EXPECT_EQ(size[1], 32);
            objects.push_back(context->renderbuffers.binding);
        }
    }
    // Fatal because the comparisons below index up to 3.
    ASSERT_EQ(objects.size(), 4u);
    for (const gles_context_renderbuffer* object : objects) {
        // The storage is the same even across share groups, as all four renderbuffers were given
        // the one image.
        EXPECT_EQ(object->image.primary, objects[0]->image.primary) << "one storage over the dma-buf";
        EXPECT_NE(object->image.active_tracker, &object->image.tracker) << "on the shared surface's tracker";
    }
    // A context's tracker of a shared surface is its own: every image of
    // that context over the surface records into it.
    EXPECT_EQ(objects[0]->image.active_tracker, objects[1]->image.active_tracker);
    EXPECT_EQ(objects[2]->image.active_tracker, objects[3]->image.active_tracker);

    // Destroyed while the four renderbuffers still use the storage; their contexts go later, in
    // TearDown.
    EXPECT_EQ(gl.eglDestroyImageKHR(dpy, image), EGL_TRUE);
    close(fd);
    bo_destroy(bo);
}

TEST_F(GlesRenderbufferGbm, ATwoPlaneYuvRenderbufferFillsColoursOneAndTwo)
{
    const auto bo_create = Symbol<decltype(&::gbm_bo_create)>("gbm_bo_create");
    const auto bo_get_fd = Symbol<decltype(&::gbm_bo_get_fd)>("gbm_bo_get_fd");
    const auto bo_stride = Symbol<decltype(&::gbm_bo_get_stride)>("gbm_bo_get_stride");
    const auto bo_destroy = Symbol<decltype(&::gbm_bo_destroy)>("gbm_bo_destroy");
    // Memory enough for both planes of a 64 x 32 NV12 image, imported as
    // one.
    gbm_bo* bo = bo_create(device, 64, 32, DRM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(bo, nullptr);
    const int fd = bo_get_fd(bo);
    ASSERT_GE(fd, 0);
    // The buffer has 4 bytes for a pixel, the luma plane 1. With a stride of 256 the pitch is 64,
    // so luma takes 64 x 32 = 2048 bytes and the chroma plane, with 16 rows, another 1024, well
    // within the 8192 of the buffer.
    const EGLint pitch = static_cast<EGLint>(bo_stride(bo)) / 4;
    // Both planes name the same descriptor and differ in their offset: the second starts right
    // after the 32 rows of the first.
    const EGLint attributes[] = {EGL_WIDTH, 64, EGL_HEIGHT, 32, EGL_LINUX_DRM_FOURCC_EXT, DRM_FORMAT_NV12,
                                 EGL_DMA_BUF_PLANE0_FD_EXT, fd, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0,
                                 EGL_DMA_BUF_PLANE0_PITCH_EXT, pitch, EGL_DMA_BUF_PLANE1_FD_EXT, fd,
                                 EGL_DMA_BUF_PLANE1_OFFSET_EXT, pitch * 32, EGL_DMA_BUF_PLANE1_PITCH_EXT, pitch,
                                 EGL_NONE};
    EGLImageKHR image = gl.eglCreateImageKHR(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attributes);
    ASSERT_NE(image, EGL_NO_IMAGE_KHR) << std::hex << L.GetError();
    gles_context* context = MakeEs32();
    ASSERT_NE(context, nullptr);
    gl.glBindRenderbuffer(GL_RENDERBUFFER, 1);
    gl.glEGLImageTargetRenderbufferStorageOES(GL_RENDERBUFFER, image);
    ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    // The application attaches to colour 0 alone. The loop below finds the same renderbuffer on
    // colours 1 and 2 as well.
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 1);
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    for (const GLenum point : {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2}) {
        GLint name = -1;
        gl.glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, point, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
        EXPECT_EQ(name, 1) << std::hex << point;
    }
    GLint name = -1;
    // The point after the filled ones must be empty, which shows that the filling stops at colour
    // 2.
    gl.glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT3,
                                             GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
    EXPECT_EQ(name, 0);
    // 0x1C has bits 2, 3 and 4 set, as many as there are filled colour points, so the internal
    // mask agrees with what the queries reported.
    EXPECT_EQ(context->framebuffers.draw_framebuffer->attached_mask, 0x1Cu);
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    EXPECT_EQ(gl.eglDestroyImageKHR(dpy, image), EGL_TRUE);
    close(fd);
    bo_destroy(bo);
}

}  // namespace gles_renderbuffer_api_test
