// Buffer objects and debug output as an application sees them: GL entry
// points of libzentgl.so on OpenGL ES 3.2 contexts made current through
// EGL on the emulated device.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <ios>
#include <string>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/api/tests/gles_debug_messages.h"

namespace gles_buffer_debug_api_test {

using GlesApiTests::L;
using GlesApiTests::Symbol;

// Declares a local pointer that hides the header's prototype of the same name, so calls in the
// test body go through the symbol looked up by Symbol. The :: is required because the name on the
// left is already in scope within its own initialiser.
#define GL_FN(name) const auto name = Symbol<decltype(&::name)>(#name)

using Message = GlesApiTests::DebugMessage;
constexpr auto Collect = &GlesApiTests::CollectDebugMessage;

// Each test makes its contexts with MakeEs32, checks HasFatalFailure, and then looks up its entry
// points with GL_FN. The check is needed because a fatal assertion inside a helper ends that
// helper and not the test. Tests with several contexts switch between them with Use.
class GlesBufferApi : public GlesApiTests::GlesApiContext {
protected:
    // An OpenGL ES 3.2 context sharing with `share`, current on a pbuffer.
    EGLContext MakeEs32(EGLContext share = EGL_NO_CONTEXT)
    {
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
        MakeCurrentWith(EGL_OPENGL_ES3_BIT, attributes, share);
        // The newest context is the last in the list; the empty check covers a setup that failed
        // before adding one.
        return contexts.empty() ? EGL_NO_CONTEXT : contexts.back();
    }
    // The index follows the order of the MakeEs32 calls, with surfaces and contexts used as
    // parallel lists.
    void Use(size_t i) { ASSERT_EQ(L.MakeCurrent(dpy, surfaces[i], surfaces[i], contexts[i]), EGL_TRUE); }
};

// Within a block of 256 bytes the values do not repeat, since 13 is odd, and i >> 8 shifts each
// further block by one, so data misplaced by 256 bytes still differs. With seed 7, byte 0 is 7,
// byte 1 is 20 and byte 256 is 8 (7 + 3328 + 1, modulo 256).
std::vector<uint8_t> Pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    }
    return bytes;
}

TEST_F(GlesBufferApi, DataSubDataCopiesAndMappingsReadBack)
{
    MakeEs32();
    ASSERT_FALSE(HasFatalFailure());
    GL_FN(glGenBuffers);
    GL_FN(glBindBuffer);
    GL_FN(glBufferData);
    GL_FN(glBufferSubData);
    GL_FN(glMapBufferRange);
    GL_FN(glUnmapBuffer);
    GL_FN(glCopyBufferSubData);
    GL_FN(glGetBufferPointerv);
    GL_FN(glGetBufferParameteriv);
    GL_FN(glGetError);
    GL_FN(glGetString);
    // The version string goes on with text of the driver's own, so just the first 13 characters,
    // the length of "OpenGL ES 3.2", are compared.
    ASSERT_STREQ("OpenGL ES 3.2", std::string(reinterpret_cast<const char*>(glGetString(GL_VERSION))).substr(0, 13).c_str());
    // Copies the range out and unmaps before returning, because a buffer left mapped would make
    // the following data commands fail. A failed map yields an empty vector, which then also fails
    // the caller's comparison.
    auto read_back = [&](GLenum target, GLintptr offset, GLsizeiptr length) {
        const auto* bytes = static_cast<const uint8_t*>(glMapBufferRange(target, offset, length, GL_MAP_READ_BIT));
        EXPECT_NE(bytes, nullptr);
        std::vector<uint8_t> out;
        if (bytes != nullptr) {
            out.assign(bytes, bytes + length);
        }
        EXPECT_EQ(glUnmapBuffer(target), GL_TRUE);
        return out;
    };

    GLuint names[2] = {};
    glGenBuffers(2, names);
    std::vector<uint8_t> expected = Pattern(4096, 7);
    glBindBuffer(GL_COPY_READ_BUFFER, names[0]);
    glBufferData(GL_COPY_READ_BUFFER, 4096, expected.data(), GL_STATIC_DRAW);
    EXPECT_EQ(read_back(GL_COPY_READ_BUFFER, 0, 4096), expected);

    const std::vector<uint8_t> patch = Pattern(24, 200);
    glBufferSubData(GL_COPY_READ_BUFFER, 1000, 24, patch.data());
    // The local model gets the same change as the buffer, so the full read that follows also shows
    // that bytes outside 1000 to 1023 were left alone.
    std::copy(patch.begin(), patch.end(), expected.begin() + 1000);
    EXPECT_EQ(read_back(GL_COPY_READ_BUFFER, 0, 4096), expected);

    glBindBuffer(GL_COPY_WRITE_BUFFER, names[1]);
    glBufferData(GL_COPY_WRITE_BUFFER, 2048, nullptr, GL_DYNAMIC_COPY);
    // The source range 990 to 1053 straddles the patch: 10 original bytes, the 24 patched ones,
    // then 30 original ones. A copy that missed the sub-data update would differ in the middle.
    glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 990, 100, 64);
    EXPECT_EQ(read_back(GL_COPY_WRITE_BUFFER, 100, 64),
              std::vector<uint8_t>(expected.begin() + 990, expected.begin() + 990 + 64));

    auto* ranged = static_cast<uint8_t*>(glMapBufferRange(GL_COPY_WRITE_BUFFER, 16, 16, GL_MAP_WRITE_BIT));
    ASSERT_NE(ranged, nullptr);
    void* pointer = nullptr;
    // The query has to give the pointer of the mapped range, which starts at byte 16, and not the
    // start of the store.
    glGetBufferPointerv(GL_COPY_WRITE_BUFFER, GL_BUFFER_MAP_POINTER, &pointer);
    EXPECT_EQ(pointer, ranged);
    GLint mapped = -1;
    glGetBufferParameteriv(GL_COPY_WRITE_BUFFER, GL_BUFFER_MAPPED, &mapped);
    EXPECT_EQ(mapped, GL_TRUE);
    for (int i = 0; i < 16; ++i) {
        ranged[i] = static_cast<uint8_t>(0xA0 + i);
    }
    EXPECT_EQ(glUnmapBuffer(GL_COPY_WRITE_BUFFER), GL_TRUE);
    glGetBufferPointerv(GL_COPY_WRITE_BUFFER, GL_BUFFER_MAP_POINTER, &pointer);
    EXPECT_EQ(pointer, nullptr);
    // Bytes 0 to 15 have had no data written since the store was made from a null pointer, and the
    // test expects them to be zero; bytes 16 to 31 hold 0xA0 to 0xAF.
    const std::vector<uint8_t> written = read_back(GL_COPY_WRITE_BUFFER, 0, 32);
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 16), std::vector<uint8_t>(16, 0))
        << "the bytes before the range are the store's own";
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(written[16 + i], 0xA0 + i) << "the pointer is the range's start";
    }

    // Checked after the last unmap, so the mapped flag must have gone back to false, while size
    // and usage are those given to glBufferData.
    const struct {
        GLenum pname;
        GLint value;
    } parameters[] = {{GL_BUFFER_SIZE, 2048}, {GL_BUFFER_USAGE, GL_DYNAMIC_COPY}, {GL_BUFFER_MAPPED, GL_FALSE}};
    for (const auto& p : parameters) {
        GLint value = -1;
        glGetBufferParameteriv(GL_COPY_WRITE_BUFFER, p.pname, &value);
        EXPECT_EQ(value, p.value) << std::hex << p.pname;
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GlesBufferApi, AnotherContextOfTheShareGroupReadsTheNewBytes)
{
    EGLContext first = MakeEs32();
    // The second context becomes current as it is made, which is why Use(0) comes before the first
    // buffer command.
    MakeEs32(first);
    ASSERT_FALSE(HasFatalFailure());
    GL_FN(glBindBuffer);
    GL_FN(glBufferData);
    GL_FN(glBufferSubData);
    GL_FN(glMapBufferRange);
    GL_FN(glUnmapBuffer);
    GL_FN(glGetError);
    Use(0);
    std::vector<uint8_t> expected = Pattern(512, 3);
    // Name 9 was not generated first; in OpenGL ES binding an unused name creates the object. The
    // name and its store belong to the share group, while the binding belongs to one context, so
    // the second context binds 9 for itself.
    glBindBuffer(GL_ARRAY_BUFFER, 9);
    glBufferData(GL_ARRAY_BUFFER, 512, expected.data(), GL_STATIC_DRAW);
    Use(1);
    // Binding here, before the update, means the second context already refers to the buffer when
    // its bytes change.
    glBindBuffer(GL_ARRAY_BUFFER, 9);
    Use(0);
    const std::vector<uint8_t> patch(32, 0x5C);
    glBufferSubData(GL_ARRAY_BUFFER, 64, 32, patch.data());
    std::copy(patch.begin(), patch.end(), expected.begin() + 64);
    Use(1);
    // There is no new bind after the switch, so the read goes through the earlier binding and must
    // still see the 32 bytes of 0x5C at 64 to 95.
    const auto* bytes = static_cast<const uint8_t*>(glMapBufferRange(GL_ARRAY_BUFFER, 0, 512, GL_MAP_READ_BIT));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 512), expected);
    EXPECT_EQ(glUnmapBuffer(GL_ARRAY_BUFFER), GL_TRUE);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GlesBufferApi, ErrorsReachTheCallbackWithTheCommandInTheirText)
{
    MakeEs32();
    ASSERT_FALSE(HasFatalFailure());
    GL_FN(glEnable);
    GL_FN(glDebugMessageCallback);
    GL_FN(glDebugMessageControl);
    GL_FN(glDebugMessageInsert);
    GL_FN(glBindBuffer);
    GL_FN(glGetError);
    std::vector<Message> messages;
    // The vector is the callback's user parameter, so it has to stay alive while the callback is
    // registered.
    glDebugMessageCallback(Collect, &messages);
    glEnable(GL_DEBUG_OUTPUT);
    // 0x1234 is no buffer target, which makes this an easy way to raise GL_INVALID_ENUM. The count
    // is read straight after it, so the message must be delivered before the command returns.
    glBindBuffer(0x1234, 1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].source, static_cast<GLenum>(GL_DEBUG_SOURCE_API));
    EXPECT_EQ(messages[0].type, static_cast<GLenum>(GL_DEBUG_TYPE_ERROR));
    EXPECT_EQ(messages[0].id, 53u);
    EXPECT_EQ(messages[0].severity, static_cast<GLenum>(GL_DEBUG_SEVERITY_HIGH));
    EXPECT_EQ(messages[0].text, "Error:glBindBuffer::<target> is not an accepted value");
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));

    // Each source's ids are its own, below 320 too: the application's
    // id 53 and the driver's API message 53 are controlled apart.
    const GLuint id = 53;
    // Filtering by id needs one definite source and type, with severity left at GL_DONT_CARE; the
    // last control call of this test shows the error otherwise.
    glDebugMessageControl(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_ERROR, GL_DONT_CARE, 1, &id, GL_FALSE);
    glBindBuffer(0x1234, 1);
    ASSERT_EQ(messages.size(), 2u) << "the API message 53 still passes";
    EXPECT_EQ(messages[1].id, 53u);
    // Length -1 tells the driver that the text is null-terminated.
    glDebugMessageInsert(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_ERROR, 53, GL_DEBUG_SEVERITY_HIGH, -1, "off");
    EXPECT_EQ(messages.size(), 2u) << "the application's 53 is off";
    glDebugMessageControl(GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_ERROR, GL_DONT_CARE, 1, &id, GL_FALSE);
    glBindBuffer(0x1234, 1);
    EXPECT_EQ(messages.size(), 2u) << "the API message 53 is off";
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_ENUM)) << "the error is kept all the same";
    glDebugMessageControl(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_ERROR, GL_DONT_CARE, 1, &id, GL_TRUE);
    glDebugMessageInsert(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_ERROR, 53, GL_DEBUG_SEVERITY_HIGH, -1, "on");
    ASSERT_EQ(messages.size(), 3u) << "the application's 53 is on again, the API's still off";
    EXPECT_EQ(messages[2].source, static_cast<GLenum>(GL_DEBUG_SOURCE_APPLICATION));
    EXPECT_EQ(messages[2].text, "on");
    glBindBuffer(0x1234, 1);
    EXPECT_EQ(messages.size(), 3u);
    // The previous glGetError cleared the flag, so this error comes from the bind just above,
    // whose message was filtered out: filters silence messages and leave error recording alone.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    messages.clear();

    // Low severity is off by default; an id enabled for its type passes.
    glDebugMessageInsert(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_OTHER, 1000, GL_DEBUG_SEVERITY_LOW, -1, "quiet");
    EXPECT_EQ(messages.size(), 0u);
    const GLuint app = 1000;
    glDebugMessageControl(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_OTHER, GL_DONT_CARE, 1, &app, GL_TRUE);
    glDebugMessageInsert(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_OTHER, 1000, GL_DEBUG_SEVERITY_LOW, -1, "heard");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "heard");
    EXPECT_EQ(messages[0].severity, static_cast<GLenum>(GL_DEBUG_SEVERITY_LOW));
    // An id list with GL_DONT_CARE as the type is refused, because an id has meaning just within
    // one source and type.
    glDebugMessageControl(GL_DEBUG_SOURCE_API, GL_DONT_CARE, GL_DONT_CARE, 1, &app, GL_TRUE);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
    // Unregisters the callback while messages still exists; the context outlives this vector, and
    // a later message would otherwise write through a dangling pointer.
    glDebugMessageCallback(nullptr, nullptr);
}

TEST_F(GlesBufferApi, TheLogHoldsTwoHundredFiftySixMessages)
{
    MakeEs32();
    ASSERT_FALSE(HasFatalFailure());
    GL_FN(glEnable);
    GL_FN(glDisable);
    GL_FN(glDebugMessageInsert);
    GL_FN(glGetDebugMessageLog);
    GL_FN(glGetIntegerv);
    GL_FN(glGetError);
    glEnable(GL_DEBUG_OUTPUT);
    // With no callback registered, messages go to the log. The ids run from 0 to 256, and a full
    // log drops the newcomer and keeps the oldest, so message 0 is still first in line.
    for (int i = 0; i < 257; ++i) {
        const std::string text = "message " + std::to_string(i);
        glDebugMessageInsert(GL_DEBUG_SOURCE_THIRD_PARTY, GL_DEBUG_TYPE_MARKER, static_cast<GLuint>(i),
                             GL_DEBUG_SEVERITY_HIGH, -1, text.c_str());
    }
    GLint logged = -1;
    glGetIntegerv(GL_DEBUG_LOGGED_MESSAGES, &logged);
    EXPECT_EQ(logged, 256) << "the 257th was dropped";
    GLint next = -1;
    glGetIntegerv(GL_DEBUG_NEXT_LOGGED_MESSAGE_LENGTH, &next);
    // The reported length counts the terminator: nine characters and a null make 10, the same as
    // sizeof of the literal.
    EXPECT_EQ(next, static_cast<GLint>(sizeof("message 0")));

    GLenum source = 0;
    GLenum type = 0;
    GLuint id = 99;
    GLenum severity = 0;
    GLsizei length = 0;
    char text[64] = {};
    // Reading removes the message from the log, oldest first, which frees one slot for the insert
    // below.
    ASSERT_EQ(glGetDebugMessageLog(1, sizeof(text), &source, &type, &id, &severity, &length, text), 1u);
    EXPECT_EQ(source, static_cast<GLenum>(GL_DEBUG_SOURCE_THIRD_PARTY));
    EXPECT_EQ(type, static_cast<GLenum>(GL_DEBUG_TYPE_MARKER));
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(severity, static_cast<GLenum>(GL_DEBUG_SEVERITY_HIGH));
    EXPECT_EQ(length, static_cast<GLsizei>(sizeof("message 0")));
    EXPECT_STREQ(text, "message 0");
    glDebugMessageInsert(GL_DEBUG_SOURCE_THIRD_PARTY, GL_DEBUG_TYPE_MARKER, 999, GL_DEBUG_SEVERITY_HIGH, -1, "last");
    glGetIntegerv(GL_DEBUG_LOGGED_MESSAGES, &logged);
    EXPECT_EQ(logged, 256) << "reading one made room for one";
    // With a null text buffer the size of 0 does not limit the read, so a request for 300 returns
    // the 256 held and empties the log.
    EXPECT_EQ(glGetDebugMessageLog(300, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 256u);
    glGetIntegerv(GL_DEBUG_LOGGED_MESSAGES, &logged);
    EXPECT_EQ(logged, 0);

    // With output off the arguments are checked all the same; nothing is
    // logged.
    glDisable(GL_DEBUG_OUTPUT);
    GLint longest = 0;
    glGetIntegerv(GL_MAX_DEBUG_MESSAGE_LENGTH, &longest);
    ASSERT_GT(longest, 1);
    // The limit includes the terminator, so a text of exactly that many characters is one too
    // long, whether its length is passed or found from the null.
    const std::string too_long(static_cast<size_t>(longest), 'z');
    struct Insert {
        const char* what;
        GLenum source;
        GLsizei length;
        const char* text;
        GLenum error;
    } const inserts[] = {
        {"bad source", 0x1234, -1, "ignored", GL_INVALID_ENUM},
        {"length of the limit", GL_DEBUG_SOURCE_APPLICATION, static_cast<GLsizei>(longest), too_long.c_str(),
         GL_INVALID_VALUE},
        {"terminated text of the limit", GL_DEBUG_SOURCE_APPLICATION, -1, too_long.c_str(), GL_INVALID_VALUE},
        {"one below the limit", GL_DEBUG_SOURCE_APPLICATION, static_cast<GLsizei>(longest - 1), too_long.c_str(),
         GL_NO_ERROR},
    };
    // The last case passes the same long text with a length one below the limit and is accepted,
    // since an explicit length decides and not the terminator. The log stays empty even then,
    // because output is off.
    for (const Insert& insert : inserts) {
        SCOPED_TRACE(insert.what);
        glDebugMessageInsert(insert.source, GL_DEBUG_TYPE_MARKER, 1, GL_DEBUG_SEVERITY_HIGH, insert.length,
                             insert.text);
        EXPECT_EQ(glGetError(), insert.error);
        glGetIntegerv(GL_DEBUG_LOGGED_MESSAGES, &logged);
        EXPECT_EQ(logged, 0);
    }
}

TEST_F(GlesBufferApi, DebugGroupsAndLabels)
{
    MakeEs32();
    ASSERT_FALSE(HasFatalFailure());
    GL_FN(glPushDebugGroup);
    GL_FN(glPopDebugGroup);
    GL_FN(glObjectLabel);
    GL_FN(glGetObjectLabel);
    GL_FN(glBindBuffer);
    GL_FN(glGenBuffers);
    GL_FN(glGetIntegerv);
    GL_FN(glGetError);
    // The default group at the bottom cannot be popped, so a pop with nothing pushed underflows.
    glPopDebugGroup();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_STACK_UNDERFLOW));
    // The default group counts towards the depth: 63 pushes give 64, which is the most this test
    // expects the stack to hold.
    for (int i = 0; i < 63; ++i) {
        glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, static_cast<GLuint>(i), -1, "group");
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    GLint depth = 0;
    glGetIntegerv(GL_DEBUG_GROUP_STACK_DEPTH, &depth);
    EXPECT_EQ(depth, 64);
    glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 64, -1, "one too many");
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_STACK_OVERFLOW));
    // The refused push added nothing, so these 63 pops match the 63 successful pushes and end at
    // the default group without an underflow.
    for (int i = 0; i < 63; ++i) {
        glPopDebugGroup();
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // Groups may be pushed with the application or third-party source; the other sources are for
    // messages the implementation produces.
    glPushDebugGroup(GL_DEBUG_SOURCE_API, 1, -1, "not the application's");
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));

    GLuint name = 0;
    glGenBuffers(1, &name);
    const std::string longest(255, 'x');
    // glGenBuffers just reserves the name. The object comes into being at its first bind, after
    // which the same label is accepted.
    glObjectLabel(GL_BUFFER, name, -1, longest.c_str());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_VALUE)) << "generated, but no object yet";
    glBindBuffer(GL_ARRAY_BUFFER, name);
    glObjectLabel(GL_BUFFER, name, -1, longest.c_str());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    char text[300] = {};
    GLsizei length = 0;
    glGetObjectLabel(GL_BUFFER, name, sizeof(text), &length, text);
    EXPECT_EQ(length, 255);
    EXPECT_EQ(std::string(text), longest);
    // The buffer size includes the terminator while the returned length does not, so 4 bytes hold
    // three characters and a null.
    glGetObjectLabel(GL_BUFFER, name, 4, &length, text);
    EXPECT_EQ(length, 3);
    EXPECT_STREQ(text, "xxx");
    const std::string too_long(256, 'y');
    // One character more than the longest accepted label. A refused label must leave the old one
    // in place, which the next query checks by its length of 255.
    glObjectLabel(GL_BUFFER, name, static_cast<GLsizei>(too_long.size()), too_long.c_str());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
    glGetObjectLabel(GL_BUFFER, name, sizeof(text), &length, text);
    EXPECT_EQ(length, 255) << "the label stays";
    // A null label removes the stored one, leaving an empty string of length 0.
    glObjectLabel(GL_BUFFER, name, 0, nullptr);
    glGetObjectLabel(GL_BUFFER, name, sizeof(text), &length, text);
    EXPECT_EQ(length, 0);
    EXPECT_STREQ(text, "");
    glObjectLabel(0x1234, name, -1, "x");
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
}

// A pushed group starts with the filters of the group below and takes them
// away when popped; the pop message passes the filters of the group it
// returns to.
TEST_F(GlesBufferApi, GroupMessagesAndFiltersFollowTheStack)
{
    MakeEs32();
    ASSERT_FALSE(HasFatalFailure());
    GL_FN(glEnable);
    GL_FN(glDisable);
    GL_FN(glDebugMessageCallback);
    GL_FN(glDebugMessageControl);
    GL_FN(glDebugMessageInsert);
    GL_FN(glPushDebugGroup);
    GL_FN(glPopDebugGroup);
    GL_FN(glBindBuffer);
    GL_FN(glGetError);
    GL_FN(glGetPointerv);
    std::vector<Message> messages;
    glDebugMessageCallback(Collect, &messages);
    void* pointer = nullptr;
    glGetPointerv(GL_DEBUG_CALLBACK_USER_PARAM, &pointer);
    EXPECT_EQ(pointer, &messages);
    glEnable(GL_DEBUG_OUTPUT);

    // The explicit length of 5 cuts the text to "outer", and both the push message and the later
    // pop message carry that shortened text.
    glPushDebugGroup(GL_DEBUG_SOURCE_THIRD_PARTY, 7, 5, "outer and more");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].source, static_cast<GLenum>(GL_DEBUG_SOURCE_THIRD_PARTY));
    EXPECT_EQ(messages[0].type, static_cast<GLenum>(GL_DEBUG_TYPE_PUSH_GROUP));
    EXPECT_EQ(messages[0].id, 7u);
    EXPECT_EQ(messages[0].severity, static_cast<GLenum>(GL_DEBUG_SEVERITY_NOTIFICATION));
    EXPECT_EQ(messages[0].text, "outer");
    // Three GL_DONT_CARE values and no ids match every message, so this turns all of them off, but
    // just for the group on top of the stack.
    glDebugMessageControl(GL_DONT_CARE, GL_DONT_CARE, GL_DONT_CARE, 0, nullptr, GL_FALSE);
    glBindBuffer(0x1234, 1);
    glDebugMessageInsert(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_MARKER, 1, GL_DEBUG_SEVERITY_HIGH, -1, "m");
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    EXPECT_EQ(messages.size(), 1u) << "everything is off in the pushed group";
    // The pop message repeats the source, id and text given at the push, so the driver has to keep
    // them with the group.
    glPopDebugGroup();
    ASSERT_EQ(messages.size(), 2u) << "the pop message passes the filters of the group below";
    EXPECT_EQ(messages[1].type, static_cast<GLenum>(GL_DEBUG_TYPE_POP_GROUP));
    EXPECT_EQ(messages[1].source, static_cast<GLenum>(GL_DEBUG_SOURCE_THIRD_PARTY));
    EXPECT_EQ(messages[1].id, 7u);
    EXPECT_EQ(messages[1].text, "outer");

    glBindBuffer(0x1234, 1);
    ASSERT_EQ(messages.size(), 3u) << "the filters below come back";
    EXPECT_EQ(messages[2].id, 53u);
    // A pushed group that turns its own pop message off still reports it,
    // with the filters it returns to.
    glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 8, -1, "inner");
    glDebugMessageControl(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_POP_GROUP, GL_DONT_CARE, 0, nullptr, GL_FALSE);
    glPopDebugGroup();
    // The count goes from 3 to 5: the push of "inner" is the fourth message and its pop the fifth.
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[4].type, static_cast<GLenum>(GL_DEBUG_TYPE_POP_GROUP));
    EXPECT_EQ(messages[4].source, static_cast<GLenum>(GL_DEBUG_SOURCE_APPLICATION));
    EXPECT_EQ(messages[4].id, 8u);
    EXPECT_EQ(messages[4].text, "inner");
    // And one the group below turns off is not heard.
    glDebugMessageControl(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_POP_GROUP, GL_DONT_CARE, 0, nullptr, GL_FALSE);
    glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 9, -1, "quiet");
    // This enables pop messages in the inner group, whose filters are discarded by the pop. The
    // setting below still has them off, so the count rises by one, for the push alone.
    glDebugMessageControl(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_POP_GROUP, GL_DONT_CARE, 0, nullptr, GL_TRUE);
    glPopDebugGroup();
    ASSERT_EQ(messages.size(), 6u) << "the push message only";
    EXPECT_EQ(messages[5].type, static_cast<GLenum>(GL_DEBUG_TYPE_PUSH_GROUP));
    // Reads the error left by the last bad bind, so that the table below starts with a clean flag.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));

    // Checks of the control command, in their order.
    struct Case {
        GLenum source, type, severity;
        GLsizei count;
        GLenum error;
    } const cases[] = {
        {0x1234, 0x1234, 0x1234, -1, GL_INVALID_VALUE},
        {0x1234, GL_DONT_CARE, GL_DONT_CARE, 0, GL_INVALID_ENUM},
        {GL_DONT_CARE, 0x1234, GL_DONT_CARE, 0, GL_INVALID_ENUM},
        {GL_DONT_CARE, GL_DONT_CARE, 0x1234, 0, GL_INVALID_ENUM},
        {GL_DONT_CARE, GL_DEBUG_TYPE_OTHER, GL_DONT_CARE, 1, GL_INVALID_OPERATION},
        {GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_OTHER, GL_DEBUG_SEVERITY_LOW, 1, GL_INVALID_OPERATION},
        {GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_OTHER, GL_DONT_CARE, 1, GL_NO_ERROR},
    };
    const GLuint id = 2000;
    for (const Case& c : cases) {
        glDebugMessageControl(c.source, c.type, c.severity, c.count, &id, GL_TRUE);
        EXPECT_EQ(glGetError(), c.error) << std::hex << c.source << " " << c.type << " " << c.severity;
    }

    // With output off an insert is checked and then discarded.
    const size_t delivered = messages.size();
    glDisable(GL_DEBUG_OUTPUT);
    glDebugMessageInsert(0x1234, GL_DEBUG_TYPE_OTHER, 1, GL_DEBUG_SEVERITY_HIGH, -1, "x");
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    glDebugMessageInsert(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_OTHER, 1, GL_DEBUG_SEVERITY_HIGH, -1, "x");
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    glBindBuffer(0x1234, 1);
    EXPECT_EQ(messages.size(), delivered);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    glDebugMessageCallback(nullptr, nullptr);
}

// The offset checks of uploads from a pixel-unpack buffer, and reads of a
// renderbuffer into a pixel-pack buffer at offsets: each writes the same
// bytes a read into client memory gives, and only its own range.
TEST_F(GlesBufferApi, PixelBuffersTakeOffsetsAndKeepWhatTheyDoNotCover)
{
    MakeEs32();
    ASSERT_FALSE(HasFatalFailure());
    GL_FN(glGenBuffers);
    GL_FN(glBindBuffer);
    GL_FN(glBufferData);
    GL_FN(glMapBufferRange);
    GL_FN(glUnmapBuffer);
    GL_FN(glGenTextures);
    GL_FN(glBindTexture);
    GL_FN(glTexImage2D);
    GL_FN(glTexSubImage2D);
    GL_FN(glGenFramebuffers);
    GL_FN(glBindFramebuffer);
    GL_FN(glGenRenderbuffers);
    GL_FN(glBindRenderbuffer);
    GL_FN(glRenderbufferStorage);
    GL_FN(glFramebufferRenderbuffer);
    GL_FN(glCheckFramebufferStatus);
    GL_FN(glReadPixels);
    GL_FN(glGetError);
    GLuint buffers[3] = {};
    glGenBuffers(3, buffers);
    // 4 spare bytes and one 4 by 4 RGBA image of 64 bytes, 68 in all, so the image fits at offsets
    // 0 to 4 and no further.
    const std::vector<uint8_t> source = Pattern(4 + 4 * 4 * 4, 9);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // This name gets no glBufferData, so it has no store to read. While an unpack buffer is bound,
    // the null pointer in the upload means offset 0 and not "no data".
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffers[2]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION)) << "a buffer without store";
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffers[0]);
    glBufferData(GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(source.size()), source.data(), GL_STATIC_DRAW);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(4));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // An upload passes when offset plus size is at most 68: 4 + 64 is 68 and passes, 8 + 64 is 72
    // and fails. For a single pixel of 4 bytes, 64 + 4 passes, while 65 + 4 and 68 + 4 fail.
    struct Case {
        uintptr_t offset;
        GLsizei width;
        GLenum error;
    } const cases[] = {
        {0, 4, GL_NO_ERROR},
        {4, 4, GL_NO_ERROR},
        {8, 4, GL_INVALID_OPERATION},
        {source.size() - 4, 1, GL_NO_ERROR},
        {source.size() - 3, 1, GL_INVALID_OPERATION},
        {source.size(), 1, GL_INVALID_OPERATION},
    };
    for (const Case& c : cases) {
        // The width also serves as the height, so the cases upload either 4 by 4 or 1 by 1 pixels.
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, c.width, c.width, GL_RGBA, GL_UNSIGNED_BYTE,
                        reinterpret_cast<void*>(c.offset));
        EXPECT_EQ(glGetError(), c.error) << c.offset << " " << c.width;
    }
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);

    GLuint framebuffer = 0;
    GLuint renderbuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glGenRenderbuffers(1, &renderbuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 4, 4);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    // What the renderbuffer holds, read into client memory first.
    std::vector<uint8_t> expected(4 * 4 * 4, 0x11);
    // The renderbuffer is not cleared or drawn to, so its contents are not assumed; this read
    // records them as the reference for the buffer reads. It has to come before the pack buffer is
    // bound, as the pointer would then be taken as an offset.
    glReadPixels(0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, expected.data());
    ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // 8 guard bytes and 64 for the image, 72 in all, filled with one known value so that untouched
    // bytes can be recognised.
    const std::vector<uint8_t> poison(8 + expected.size(), 0x5A);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers[1]);
    glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(poison.size()), poison.data(), GL_STREAM_READ);
    glReadPixels(0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(8));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // 12 + 64 is 76 and exceeds the 72 bytes, so the read must be refused; the image written at
    // offset 8 is compared afterwards and must be intact.
    glReadPixels(0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(12));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION)) << "output buffer is too small";
    // One pixel at offset 2 covers bytes 2 to 5, inside the 8 guard bytes and clear of the image.
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(2));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "bytes need no alignment";
    const auto* mapped = static_cast<const uint8_t*>(
        glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(poison.size()), GL_MAP_READ_BIT));
    ASSERT_NE(mapped, nullptr);
    // Bytes 0, 1, 6 and 7 keep the fill value, and bytes 2 to 5 hold the first pixel of the
    // reference, since both reads start at (0, 0).
    const std::vector<uint8_t> head = {0x5A, 0x5A, expected[0], expected[1], expected[2], expected[3], 0x5A, 0x5A};
    EXPECT_EQ(std::vector<uint8_t>(mapped, mapped + 8), head);
    // Rows of four RGBA pixels are 16 bytes, so the default pack alignment of 4 adds no padding
    // and the two copies can be compared byte for byte.
    EXPECT_EQ(std::vector<uint8_t>(mapped + 8, mapped + poison.size()), expected);
    EXPECT_EQ(glUnmapBuffer(GL_PIXEL_PACK_BUFFER), GL_TRUE);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
}

}  // namespace gles_buffer_debug_api_test
