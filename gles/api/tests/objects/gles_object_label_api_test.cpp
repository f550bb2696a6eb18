// Labels of textures, queries, transform feedback objects, samplers and
// fence syncs as an application sees them: GL entry points of
// libzentgl.so on OpenGL ES 3.2 contexts made current through EGL on the
// emulated device.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <functional>
#include <string>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"

namespace gles_object_label_api_test {

using GlesApiTests::L;
using GlesApiTests::Symbol;

// Declares a local constant with the entry point's own name, so calls in that scope go through the
// looked-up pointer and not the global prototype. Use it inside a function body; the lambdas
// capture these locals by reference.
#define GL_FN(name) const auto name = Symbol<decltype(&::name)>(#name)

// Compared with what Take returns, so it holds only the part of the message after the command
// prefix.
constexpr const char* kNameNotAccepted = "<name> is not an accepted value";

// Debug callback that appends each message to the vector passed as the user pointer. GL hands that
// pointer back as const, and the cast is valid because MakeEs32 registers a non-const vector.
void GL_APIENTRY Collect(GLenum, GLenum, GLuint, GLenum, GLsizei length, const GLchar* text, const void* user)
{
    auto* messages = static_cast<std::vector<std::string>*>(const_cast<void*>(user));
    messages->emplace_back(text, static_cast<size_t>(length));
}

// The contexts a test makes all report into the one messages vector, while each keeps its own GL
// error flag. Take therefore has to run before switching contexts if an error is to be matched
// with its text.
class GlesObjectLabelApi : public GlesApiTests::GlesApiContext {
protected:
    // An OpenGL ES 3.2 context sharing with `share`, current on a pbuffer,
    // its debug messages collected.
    void MakeEs32(EGLContext share = EGL_NO_CONTEXT)
    {
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
        MakeCurrentWith(EGL_OPENGL_ES3_BIT, attributes, share);
        // A fatal assertion in a called function returns from that function only, so it has to be
        // tested for here and again in each caller.
        if (HasFatalFailure()) {
            return;
        }
        GL_FN(glDebugMessageCallback);
        GL_FN(glEnable);
        // Callback and enable are state of the current context, so this runs for every context
        // made, after it has become current.
        glDebugMessageCallback(Collect, &messages);
        glEnable(GL_DEBUG_OUTPUT);
    }
    // Surface and context of the same index belong together, counted in order of creation.
    // MakeEs32 leaves the newest one current, so tests with two contexts call this to pick one.
    void Use(size_t i) { ASSERT_EQ(L.MakeCurrent(dpy, surfaces[i], surfaces[i], contexts[i]), EGL_TRUE); }
    // The pending error and the text after "Error:<command>::" of the last
    // debug message since the previous call; both cleared.
    std::pair<GLenum, std::string> Take()
    {
        GL_FN(glGetError);
        const GLenum error = glGetError();
        std::string text = messages.empty() ? std::string() : messages.back();
        // The first "::" ends the prefix: "Error:<command>::<bufSize> is less than 0" becomes
        // "<bufSize> is less than 0". Text without the separator is returned whole.
        const size_t split = text.find("::");
        if (split != std::string::npos) {
            text = text.substr(split + 2);
        }
        // Keeps an old message from being matched with a later error.
        messages.clear();
        return {error, text};
    }
    std::string Label(GLenum identifier, GLuint name)
    {
        GL_FN(glGetObjectLabel);
        // Room for the longest label the tests set, 255 characters, plus its terminator.
        char text[300] = {};
        GLsizei length = -1;
        glGetObjectLabel(identifier, name, sizeof(text), &length, text);
        return length < 0 ? std::string("<none>") : std::string(text, static_cast<size_t>(length));
    }
    std::vector<std::string> messages;
};

// Every kind keeps a label on a name that has an object, refuses one on a
// name without an object (generated only, or deleted), and forgets it with
// the object.
TEST_F(GlesObjectLabelApi, KindsKeepLabelsOnlyWhileTheirObjectLives)
{
    MakeEs32();
    ASSERT_FALSE(HasFatalFailure());
    GL_FN(glObjectLabel);
    GL_FN(glGetObjectLabel);
    GL_FN(glGenTextures);
    GL_FN(glBindTexture);
    GL_FN(glDeleteTextures);
    GL_FN(glGenQueries);
    GL_FN(glBeginQuery);
    GL_FN(glEndQuery);
    GL_FN(glDeleteQueries);
    GL_FN(glGenTransformFeedbacks);
    GL_FN(glBindTransformFeedback);
    GL_FN(glDeleteTransformFeedbacks);

    // Reserving a name and giving it an object are separate steps, because the test checks the
    // label calls in the state between them.
    struct Row {
        const char* kind;
        GLenum identifier;
        std::function<GLuint()> generate;      // a name without an object
        std::function<void(GLuint)> create;    // gives the name an object
        std::function<void(GLuint)> remove;
    };
    const Row rows[] = {
        {"texture", GL_TEXTURE,
         [&] {
             GLuint name = 0;
             glGenTextures(1, &name);
             return name;
         },
         [&](GLuint name) { glBindTexture(GL_TEXTURE_2D, name); },
         [&](GLuint name) { glDeleteTextures(1, &name); }},
        {"query", GL_QUERY,
         [&] {
             GLuint name = 0;
             glGenQueries(1, &name);
             return name;
         },
         [&](GLuint name) {
             // A query name gets its object when it is first begun, so an empty begin and end pair
             // is enough.
             glBeginQuery(GL_ANY_SAMPLES_PASSED, name);
             glEndQuery(GL_ANY_SAMPLES_PASSED);
         },
         [&](GLuint name) { glDeleteQueries(1, &name); }},
        {"transform feedback", GL_TRANSFORM_FEEDBACK,
         [&] {
             GLuint name = 0;
             glGenTransformFeedbacks(1, &name);
             return name;
         },
         [&](GLuint name) {
             // The first bind creates the object. Binding 0 afterwards leaves it unbound when it
             // is deleted.
             glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, name);
             glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, 0);
         },
         [&](GLuint name) { glDeleteTransformFeedbacks(1, &name); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        const GLuint name = row.generate();
        ASSERT_NE(name, 0u);
        // A negative length means the text runs to its terminator.
        glObjectLabel(row.identifier, name, -1, "early");
        EXPECT_EQ(Take(), std::make_pair(static_cast<GLenum>(GL_INVALID_VALUE), std::string(kNameNotAccepted)))
            << "generated, but no object yet";
        // This refused query raises an error of its own, which the next line takes so that it does
        // not reach the checks after create.
        EXPECT_EQ(Label(row.identifier, name), "<none>");
        EXPECT_EQ(Take().first, static_cast<GLenum>(GL_INVALID_VALUE));

        row.create(name);
        EXPECT_EQ(Take().first, static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_EQ(Label(row.identifier, name), "") << "an object starts without a label";
        // 255 characters is the longest label these tests expect to be accepted; the sync test has
        // 256 refused.
        const std::string longest(255, 'k');
        glObjectLabel(row.identifier, name, -1, longest.c_str());
        EXPECT_EQ(Label(row.identifier, name), longest);
        // Takes the first 5 characters, "named", and replaces the 255-character label completely.
        glObjectLabel(row.identifier, name, 5, "named object");
        EXPECT_EQ(Label(row.identifier, name), "named") << "an explicit length counts";
        char small[4] = {};
        GLsizei length = 0;
        // The buffer size includes the terminator: 4 bytes hold "nam" and a zero, and the reported
        // length is the 3 characters written, not the 5 stored.
        glGetObjectLabel(row.identifier, name, sizeof(small), &length, small);
        EXPECT_EQ(length, 3);
        EXPECT_STREQ(small, "nam");
        // Covers every call since create, as an error from any of them would still be pending.
        EXPECT_EQ(Take().first, static_cast<GLenum>(GL_NO_ERROR));

        row.remove(name);
        glObjectLabel(row.identifier, name, -1, "late");
        EXPECT_EQ(Take(), std::make_pair(static_cast<GLenum>(GL_INVALID_VALUE), std::string(kNameNotAccepted)))
            << "deleted";
        const GLuint again = row.generate();
        // The check for a leftover label below depends on getting the same name back.
        EXPECT_EQ(again, name) << "the deleted name is handed out again";
        row.create(again);
        EXPECT_EQ(Label(row.identifier, again), "") << "a new object under a reused name has no label";
        row.remove(again);
        EXPECT_EQ(Take().first, static_cast<GLenum>(GL_NO_ERROR));
    }

    // No sampler object exists under a name never generated.
    glObjectLabel(GL_SAMPLER, 77, -1, "none");
    EXPECT_EQ(Take(), std::make_pair(static_cast<GLenum>(GL_INVALID_VALUE), std::string(kNameNotAccepted)));
    EXPECT_EQ(Label(GL_SAMPLER, 77), "<none>");
    EXPECT_EQ(Take().first, static_cast<GLenum>(GL_INVALID_VALUE));
}

// A query begun again with another target of its class gets a new record
// under the same name; the label stays with the name.
TEST_F(GlesObjectLabelApi, QueryLabelSurvivesANewRecordUnderItsName)
{
    MakeEs32();
    ASSERT_FALSE(HasFatalFailure());
    GL_FN(glObjectLabel);
    GL_FN(glGenQueries);
    GL_FN(glBeginQuery);
    GL_FN(glEndQuery);
    GLuint name = 0;
    glGenQueries(1, &name);
    glBeginQuery(GL_ANY_SAMPLES_PASSED, name);
    glEndQuery(GL_ANY_SAMPLES_PASSED);
    // Set only after the first begin and end, since a name without an object refuses labels.
    glObjectLabel(GL_QUERY, name, -1, "occlusion");
    glBeginQuery(GL_ANY_SAMPLES_PASSED_CONSERVATIVE, name);
    glEndQuery(GL_ANY_SAMPLES_PASSED_CONSERVATIVE);
    // Shows that both begins and the label call were accepted, so the label read next is not the
    // result of a refused second begin.
    EXPECT_EQ(Take().first, static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(Label(GL_QUERY, name), "occlusion");
}

// Textures and fence syncs are shared: a label set in one context reads
// back in another of the share group.  A GLsync handle that does not name
// a live sync, above 32 bits included, has no label.
TEST_F(GlesObjectLabelApi, SharedKindsAndSyncPointerLabels)
{
    MakeEs32();
    ASSERT_FALSE(HasFatalFailure());
    // The argument is the first context, read before the second one is made, so indexes 0 and 1
    // form one share group.
    MakeEs32(contexts.back());
    ASSERT_FALSE(HasFatalFailure());
    GL_FN(glObjectLabel);
    GL_FN(glObjectPtrLabel);
    GL_FN(glGetObjectPtrLabel);
    GL_FN(glGenTextures);
    GL_FN(glBindTexture);
    GL_FN(glFenceSync);
    GL_FN(glDeleteSync);

    Use(0);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glObjectLabel(GL_TEXTURE, texture, -1, "albedo");
    GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(sync, nullptr);
    glObjectPtrLabel(sync, -1, "frame fence");
    EXPECT_EQ(Take().first, static_cast<GLenum>(GL_NO_ERROR));

    Use(1);
    EXPECT_EQ(Label(GL_TEXTURE, texture), "albedo");
    char text[64] = {};
    GLsizei length = -1;
    glGetObjectPtrLabel(sync, sizeof(text), &length, text);
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)), "frame fence");
    // 6 bytes hold the 5 characters of "frame" and the terminator.
    glGetObjectPtrLabel(sync, 6, &length, text);
    EXPECT_EQ(length, 5);
    EXPECT_STREQ(text, "frame");
    // With no buffer the full length is reported, 5 + 1 + 5 = 11, where the call above reported
    // only what it wrote.
    glGetObjectPtrLabel(sync, 0, &length, nullptr);
    EXPECT_EQ(length, 11) << "without a buffer only the length is written";
    EXPECT_EQ(Take().first, static_cast<GLenum>(GL_NO_ERROR));

    glGetObjectPtrLabel(sync, -1, &length, text);
    EXPECT_EQ(Take(), std::make_pair(static_cast<GLenum>(GL_INVALID_VALUE), std::string("<bufSize> is less than 0")));

    // On a 64-bit build this sets bit 32 and keeps the low half: a handle of 0x5 would become
    // 0x100000005. A lookup that cut the handle to 32 bits would find the live sync.
    const auto wide = reinterpret_cast<GLsync>(static_cast<uintptr_t>(0x100000000ull) |
                                               reinterpret_cast<uintptr_t>(sync));
    glObjectPtrLabel(wide, -1, "wide");
    EXPECT_EQ(Take(), std::make_pair(static_cast<GLenum>(GL_INVALID_VALUE), std::string(kNameNotAccepted)))
        << "only the low 32 bits would name the sync";
    glGetObjectPtrLabel(sync, sizeof(text), &length, text);
    EXPECT_STREQ(text, "frame fence") << "the refused label changed nothing";

    const std::string too_long(256, 's');
    // One character over the 255 accepted above. The length is passed explicitly, so the limit is
    // checked against a given count and not a measured string.
    glObjectPtrLabel(sync, static_cast<GLsizei>(too_long.size()), too_long.c_str());
    EXPECT_EQ(Take().first, static_cast<GLenum>(GL_INVALID_VALUE));
    glObjectPtrLabel(sync, 0, nullptr);
    glGetObjectPtrLabel(sync, sizeof(text), &length, text);
    EXPECT_EQ(length, 0) << "a null label removes it";
    EXPECT_EQ(Take().first, static_cast<GLenum>(GL_NO_ERROR));

    // Nothing waits on the fence, so it is deleted at once and the handle no longer names a sync.
    glDeleteSync(sync);
    glObjectPtrLabel(sync, -1, "gone");
    EXPECT_EQ(Take(), std::make_pair(static_cast<GLenum>(GL_INVALID_VALUE), std::string(kNameNotAccepted)));
    glObjectPtrLabel(nullptr, -1, "none");
    EXPECT_EQ(Take().first, static_cast<GLenum>(GL_INVALID_VALUE));
}

}  // namespace gles_object_label_api_test
